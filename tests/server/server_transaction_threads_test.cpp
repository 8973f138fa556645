// Table transaction locks across threads: a waiter blocks on its own event
// and is woken by the grant, a waiter whose deadline passes gives up with
// 10249, and sessions that lock, upgrade, commit and roll back at random
// leave every table free (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/text.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "storage/deadline.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_size.h"
#include "support/trans_link_request.h"

namespace revurov::testing {
namespace {

// Fixture that starts the server and opens four sessions. Through session 0 it opens one
// read-write database in a temporary directory with shared access. It then creates three
// persistent tables, W1 to W3, each with one Int32 field. The destructor frees every context made
// through Context.
class TransactionThreadsTest : public ServerFixture {
protected:
  TransactionThreadsTest() {
    Start();
    for (auto& session : sessions) session = Open();
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(sessions[0]->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(dir.Dir()), nullptr, omReadWrite,
                                        smShared, 1000),
              0u);
    db = static_cast<TnxServerDatabase*>(database);
    auto dict = std::make_unique<TnxDataDictionary>();
    dict->FieldsDescriptor().AddField(u"Value", u"", nxtInt32, 0, 0, false);
    for (int i = 0; i < 3; ++i) {
      // For i = 0, 1 and 2 this builds the names W1, W2 and W3.
      const std::u16string name = u"W" + std::u16string(1, char16_t(u'1' + i));
      EXPECT_EQ(db->Folder()->sfTableCreate(name, u"", false, *dict, tsPersistent, tables[i]), 0u);
    }
  }
  ~TransactionThreadsTest() override {
    // The fixture frees the contexts rather than the tests, so a test stopped by a failed ASSERT
    // still releases them.
    for (auto* context : contexts) context->Free();
  }
  // Creates a context on the given session with the given timeout, keeps it for the destructor and
  // hands it back as the server type.
  TnxServerTransContext* Context(int aSession, uint32_t aTimeout) {
    TnxAbstractTransContext* context = nullptr;
    EXPECT_EQ(sessions[aSession]->TransContextCreate(context, aTimeout), 0u);
    contexts.push_back(static_cast<TnxServerTransContext*>(context));
    return contexts.back();
  }
  // Reads both pending fields while holding the table's link padlock, so the check does not race
  // with the thread that is queuing. It is true while a request waits for a new link or for an
  // upgrade.
  bool HasPending(TnxServerRootTable& aTable) {
    TnxPadlockGuard guard(aTable.TransLinksPadlock());
    return aTable.TransLinksPendingHead() || aTable.TransLinksPendingUpgrade();
  }

  TempDir dir;
  TnxServerSession* sessions[4] = {};
  TnxServerDatabase* db = nullptr;
  TnxServerRootTable* tables[3] = {};
  std::vector<TnxServerTransContext*> contexts;
};

TEST_F(TransactionThreadsTest, AWaiterIsWokenByTheGrant) {
  TnxServerRootTable& t = *tables[0];
  // The Exclusive check after the grant shows that a true third argument asks for an exclusive
  // link. Without an upgrade, the holder links exclusively and the waiter asks for exclusive. With
  // an upgrade, both take shared links first and the waiter then asks to upgrade.
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    TnxServerTransContext* holder = Context(0, 10000);
    TnxServerTransContext* waiter = Context(1, 10000);
    ASSERT_EQ(holder->TransactionStart(false, false), 0u);
    ASSERT_EQ(TableLink(*holder->stcTransaction(), t, !upgrade), 0u);
    ASSERT_EQ(waiter->TransactionStart(false, false), 0u);
    if (upgrade) {
      ASSERT_EQ(TableLink(*waiter->stcTransaction(), t, false), 0u);
    }
    // Starts at 1 so that a thread that never stores a result reads as a failure rather than as 0.
    std::atomic<uint32_t> result{1};
    std::thread thread([&] {
      // Gives the waiting thread a long deadline, so it blocks until the grant instead of giving
      // up.
      nxSetTimeout(10000, true);
      result = TableLink(*waiter->stcTransaction(), t, true);
    });
    // Polls up to 10000 times, 1 ms apart, until the waiter is queued. Committing earlier would
    // let the waiter get the lock without ever waiting.
    for (int i = 0; i < 10000 && !HasPending(t); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(HasPending(t));
    // The commit drops the holder's link, and the pending request is then granted on the waiter's
    // thread.
    EXPECT_EQ(holder->TransactionCommit(), 0u);
    thread.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_TRUE(waiter->stcTransaction()->stFindTableLink(t)->Exclusive());
    EXPECT_EQ(waiter->TransactionCommit(), 0u);
    // Once both have committed no link is left, so the second pass starts from a free table.
    EXPECT_FALSE(t.srtHasTransLinks());
  }
}

TEST_F(TransactionThreadsTest, AWaiterWhoseDeadlinePassesGivesUpWith10249) {
  TnxServerRootTable& t = *tables[0];
  TnxServerTransContext* holder = Context(0, 10000);
  TnxServerTransContext* waiter = Context(1, 10000);
  ASSERT_EQ(holder->TransactionStart(false, false), 0u);
  ASSERT_EQ(TableLink(*holder->stcTransaction(), t, true), 0u);
  ASSERT_EQ(waiter->TransactionStart(false, false), 0u);
  std::atomic<uint32_t> result{1};
  std::thread thread([&] {
    nxSetTimeout(60, true);
    result = TableLink(*waiter->stcTransaction(), t, false);
  });
  // Nothing releases the holder's exclusive link before the join, so the waiter can only return
  // through its short deadline.
  thread.join();
  EXPECT_EQ(result.load(), nxeLockTimeOut);
  // Giving up must withdraw the queued request and add no link to the waiter's transaction.
  EXPECT_FALSE(HasPending(t));
  EXPECT_EQ(waiter->stcTransaction()->stFindTableLink(t), nullptr);
  EXPECT_EQ(holder->TransactionCommit(), 0u);
  EXPECT_EQ(waiter->TransactionCommit(), 0u);
}

TEST_F(TransactionThreadsTest, SessionsLockingAtRandomLeaveEveryTableFree) {
  const int rounds = TestSize(300, 5000);
  std::vector<TnxServerTransContext*> mine;
  // A timeout of 15 on each context keeps conflicting waits short, so refusals come quickly.
  for (int s = 0; s < 4; ++s) mine.push_back(Context(s, 15));
  std::atomic<int> granted{0}, refused{0};
  // The latch lets all four threads start together, so their locking overlaps as much as possible.
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s)
    threads.emplace_back([&, s] {
      // Fixed seeds per thread (3, 7922, 15841, 23760) make each thread's choices repeat from run
      // to run; the interleaving of threads still varies.
      std::mt19937 random(static_cast<uint32_t>(s) * 7919u + 3u);
      TnxServerTransContext& context = *mine[static_cast<size_t>(s)];
      start.arrive_and_wait();
      // Threads that happen to run one after another meet no conflict:
      // they go on, bounded, until one was refused.
      for (int round = 0; round < rounds || (refused.load() == 0 && round < 20 * rounds); ++round) {
        // One start in eight passes true as the second argument. A start that fails is rolled
        // back, and the round is skipped.
        if (context.TransactionStart(false, random() % 8 == 0) != 0) {
          context.TransactionRollback();
          continue;
        }
        // Each round makes 1 to 4 link requests.
        const int requests = 1 + static_cast<int>(random() % 4);
        for (int r = 0; r < requests; ++r) {
          // One request in five first calls TransactionStart again, and its result is ignored. The
          // closing loop ends every level that remains open.
          if (random() % 5 == 0) context.TransactionStart(false, false);
          TnxServerTransaction* trans = context.stcTransaction();
          if (!trans) break;
          // The deadline is set again before each request, so every request waits for at most 15.
          nxSetTimeout(15, true);
          // Each request picks one of the three tables, asks for exclusive half the time and
          // passes true as the fourth argument one time in six. Whatever it answers is counted.
          const uint32_t code = TableLink(*trans, *tables[random() % 3], random() % 2 == 0, random() % 6 == 0);
          (code == 0 ? granted : refused).fetch_add(1);
        }
        // Closes each open level by commit or rollback, chosen at random. A commit that fails is
        // followed by a rollback, so that level still ends.
        while (context.stcTransaction()) {
          if (random() % 2 == 0 ? context.TransactionCommit() != 0 : context.TransactionRollback() != 0)
            context.TransactionRollback();
        }
      }
    });
  for (auto& thread : threads) thread.join();
  // Both counters must be non-zero, which proves that the threads really met conflicts and were
  // not only granted.
  EXPECT_GT(granted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // With the padlock held, no table may keep a link after every session has finished.
  for (auto* table : tables) {
    TnxPadlockGuard guard(table->TransLinksPadlock());
    EXPECT_FALSE(table->srtHasTransLinks());
  }
}

}  // namespace
}  // namespace revurov::testing
