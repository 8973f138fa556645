// Content locks under threads: readers of two sessions on four threads take
// shared and exclusive content locks in and out of transactions while a
// third session commits keys into both indices of the table; no reader ever
// sees one index ahead of the other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "storage/deadline.h"
#include "support/table_ops_fixture.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

// One thread's handles: a transaction context, the database opened through it and a cursor on
// table M. MakeParty fills all three, and the fixture's destructor frees them.
struct TParty {
  TnxServerTransContext* Context = nullptr;
  TnxServerDatabase* Database = nullptr;
  TnxServerTableCursor* Cursor = nullptr;
};

class TableCursorLocksThreadsTest : public TableOpsFixture {
protected:
  // Rolls back every open transaction level before freeing, so a test that stops at a failed
  // assertion still lets go of its levels. The cursor is freed before the database, and the
  // database before the context, which is the reverse of the order MakeParty opens them.
  ~TableCursorLocksThreadsTest() override {
    for (TParty& p : parties) {
      while (p.Context && p.Context->stcTransaction()) p.Context->TransactionRollback();
      if (p.Cursor) p.Cursor->Free();
      if (p.Database) p.Database->Free();
      if (p.Context) p.Context->Free();
    }
  }

  // Opens context, database and cursor in that order, each with a 10000 timeout. Failures are
  // recorded with EXPECT, so the caller checks HasFailure once all parties exist. The returned
  // reference stays valid only while parties does not reallocate, which is why the test reserves
  // first.
  TParty& MakeParty(TnxServerSession* aSession) {
    TParty& p = parties.emplace_back();
    TnxAbstractTransContext* context = nullptr;
    EXPECT_EQ(aSession->TransContextCreate(context, 10000), 0u);
    p.Context = static_cast<TnxServerTransContext*>(context);
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", Path(), context, omReadWrite, smShared, 10000), 0u)
        << LastMessage();
    p.Database = static_cast<TnxServerDatabase*>(database);
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->CursorOpen(cursor, u"M", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr),
              0u)
        << LastMessage();
    p.Cursor = static_cast<TnxServerTableCursor*>(cursor);
    return p;
  }

  std::vector<TParty> parties;
};

// A context call that another thread of the same session may hold off.
template <class F>
uint32_t Retried(F&& aCall) {
  // Repeats the call while it answers nxeIllegalReentry, yielding between tries. Any other code,
  // success included, returns at once. After 100000 refusals the last code is returned.
  uint32_t result = 0;
  for (int i = 0; i < 100000; ++i) {
    result = aCall();
    if (result != nxeIllegalReentry) return result;
    std::this_thread::yield();
  }
  return result;
}

// The codes a lock request may end with under contention; the threads count any other failure as
// unexpected.
bool IsLockRefusal(uint32_t aCode) {
  return aCode == nxeLockTimeOut || aCode == nxeLockConflict || aCode == nxeDeadlock;
}

TEST_F(TableCursorLocksThreadsTest, ReadersNeverSeeOneIndexAheadOfTheOther) {
  auto dict = TwoIndexDictionary();
  ASSERT_EQ(db->TableBuild(false, u"M", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
  TnxServerSession* sessions[3] = {Open(), Open(), Open()};
  // Five parties are reserved up front, so the references MakeParty hands back, and the lambdas'
  // parties[t], stay valid.
  parties.reserve(5);
  // Through t / 2, threads 0 and 1 share the first session and threads 2 and 3 the second, so two
  // threads of one session contend for it. The writer has a session of its own.
  for (int t = 0; t < 4; ++t) MakeParty(sessions[t / 2]);
  TParty& writer = MakeParty(sessions[2]);
  ASSERT_FALSE(HasFailure());

  const bool longRun = LongTests();
  const int readerOps = longRun ? 40000 : 2000;
  const int commits = longRun ? 5000 : 250;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, unexpected{0}, outsideReads{0}, committed{0};

  std::thread writing([&] {
    TnxServerRootTable& root = *writer.Cursor->Table()->Root();
    TnxBaseIndicesEngine& indices = *root.IndicesEngine();
    const TnxFieldsDescriptor& fields = *root.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    // Ids start at 1 and advance on every attempt, rolled back or not, so each insert carries a
    // fresh key. The loop ends after commits commits, or once stop is set.
    for (int32_t id = 1; committed.load() < commits && !stop.load(); ++id) {
      nxSetTimeout(2000, false);
      if (writer.Context->TransactionStart(false, false) != 0) {
        ++unexpected;
        break;
      }
      // The exclusive content lock is asked for inside the transaction before both indices get
      // their key under that same transaction.
      uint32_t result = writer.Cursor->sbcBeginContentLock(true, false, false);
      if (result == 0) {
        writer.Cursor->sbcEndContentLock();
        fields.InitRecord(record.data());
        fields.SetRecordField(0, record.data(), &id);
        result = indices.InsertKeys(*writer.Context->stcTransaction(), TnxRefNr(id), record.data(), nullptr);
        if (result == 0) {
          result = writer.Context->TransactionCommit();
          if (result == 0) ++committed;
          continue;
        }
      }
      // Lock refusals only roll back; any other failure of the lock, the insert or the commit path
      // counts as unexpected.
      if (!IsLockRefusal(result)) ++unexpected;
      writer.Context->TransactionRollback();
    }
    // Setting stop here ends the readers early if the writer finishes first.
    stop = true;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      TParty& p = parties[static_cast<size_t>(t)];
      TnxServerRootTable& root = *p.Cursor->Table()->Root();
      TnxBaseIndicesEngine& indices = *root.IndicesEngine();
      std::mt19937 rng(static_cast<uint32_t>(1234 + t));
      // Compares the key counts of both indices. A null transaction reads outside any transaction.
      auto counts = [&](TnxBaseTransaction* aTrans) {
        uint32_t first = 0, second = 0;
        indices.Indices(0).GetKeyCount(aTrans, first);
        indices.Indices(1).GetKeyCount(aTrans, second);
        if (first != second) ++mismatches;
      };
      for (int op = 0; op < readerOps && !stop.load(); ++op) {
        nxSetTimeout(1000, false);
        // Two reads in three take a shared content lock outside any transaction, and each of those
        // is expected to succeed. The rest go through a transaction.
        if (rng() % 3 != 0) {
          if (p.Cursor->sbcBeginContentLock(false, false, false) != 0) {
            ++unexpected;
            continue;
          }
          counts(nullptr);
          p.Cursor->sbcEndContentLock();
          ++outsideReads;
          continue;
        }
        // The sibling thread of the same session may hold the context, so the start is retried.
        if (Retried([&] { return p.Context->TransactionStart(false, false); }) != 0) {
          ++unexpected;
          continue;
        }
        uint32_t result = p.Cursor->sbcBeginContentLock(false, false, false);
        if (result == 0) {
          p.Cursor->sbcEndContentLock();
          counts(p.Context->stcTransaction());
          if (rng() % 2 == 0) {
            // Half of the transactional reads then ask for an exclusive lock as well, with a
            // random second argument.
            result = p.Cursor->sbcBeginContentLock(true, rng() % 2 == 0, false);
            if (result == 0) p.Cursor->sbcEndContentLock();
          }
        }
        if (result != 0 && !IsLockRefusal(result)) ++unexpected;
        // A refused request may have cost the level: only a rollback then.
        if (result == 0 && rng() % 3 != 0) {
          if (Retried([&] { return p.Context->TransactionCommit(); }) != 0) ++unexpected;
        } else {
          if (Retried([&] { return p.Context->TransactionRollback(); }) != 0) ++unexpected;
        }
      }
    });
  }
  // Readers are joined first; stop then ends the writer if it is still short of its commits.
  for (std::thread& r : readers) r.join();
  stop = true;
  writing.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(outsideReads.load(), 0);
  EXPECT_GT(committed.load(), 0);
  TnxServerRootTable& root = *writer.Cursor->Table()->Root();
  uint32_t first = 0, second = 0;
  root.IndicesEngine()->Indices(0).GetKeyCount(nullptr, first);
  root.IndicesEngine()->Indices(1).GetKeyCount(nullptr, second);
  // Each commit added exactly one key per index and each rollback left none, so both counts equal
  // committed.
  EXPECT_EQ(first, static_cast<uint32_t>(committed.load()));
  EXPECT_EQ(second, first);
  // With every thread done, the content portal must be idle and no transaction links may remain.
  EXPECT_EQ(root.ContentPortal().PortalCount(), TnxInternalReadWritePortal::kIdle);
  TnxPadlockGuard guard(root.TransLinksPadlock());
  EXPECT_FALSE(root.srtHasTransLinks());
}

}  // namespace
}  // namespace revurov::testing
