// The table cursor's content locks (portal reads outside a transaction,
// transaction links inside one: joined, upgraded, waited for, refused).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "engine/deadline_hooks.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/file_ops.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "storage/deadline.h"
#include "support/concat.h"
#include "support/fault_file_ops.h"
#include "support/table_ops_fixture.h"
#include "support/trans_link_request.h"

namespace revurov::testing {
namespace {

// Fixture that builds table T and gives it four parties, each with its own database handle and a
// cursor on T. Parties 0 and 1 share one transaction context, so they share one transaction.
// Parties 2 and 3 each have a context of their own session. Tests add party 4 at index 4 when they
// need another table, share mode or open mode.
class TableCursorLocksTest : public TableOpsFixture {
protected:
  // Parties 0 and 1: one context of session 0 (one transaction); party 2:
  // session 1; party 3: session 2.
  TableCursorLocksTest() {
    // T must exist before any party opens a cursor on it, so the table is built before the
    // sessions are opened.
    EXPECT_EQ(Build(u"T"), 0u) << LastMessage();
    // All four session slots are filled, but the constructor uses only three; tests that add party
    // 4 use sessions[3].
    for (auto& s : sessions) s = Open();
    Party(0, sessions[0], nullptr);
    // contexts[0] is the context that Party(0) created just above, so the order of these two calls
    // matters.
    Party(1, sessions[0], contexts[0]);
    Party(2, sessions[1], nullptr);
    Party(3, sessions[2], nullptr);
    // Every party's cursor on T reaches the same root table, so the root of party 0 serves the
    // lock and portal checks for all of them.
    root = C(0).Table()->Root();
  }
  // The order of teardown matters. The async requests are awaited first, so no worker thread still
  // calls into a cursor. Each context's levels are then rolled back, looping for nested ones.
  // Cursors are freed before their databases, and contexts last.
  ~TableCursorLocksTest() override {
    // A null entry means a test freed that cursor itself.
    for (auto& pending : async)
      if (pending.valid()) pending.wait();
    for (TnxServerTransContext* context : contexts)
      while (context->stcTransaction()) context->TransactionRollback();
    for (TnxServerTableCursor* cursor : cursors)
      if (cursor) cursor->Free();
    for (TnxServerDatabase* database : databases) database->Free();
    for (TnxServerTransContext* context : contexts) context->Free();
  }

  // Creates a context unless aShared is given, opens a database through that context, and opens a
  // cursor on aTable. Both cursor and context are stored at aIndex. Only contexts created here are
  // recorded in contexts, so a shared context is freed once.
  void Party(int aIndex, TnxServerSession* aSession, TnxServerTransContext* aShared,
             std::u16string_view aTable = u"T", TnxShareMode aShareMode = smShared,
             TnxOpenMode aOpenMode = omReadWrite) {
    TnxServerTransContext* context = aShared;
    if (!context) {
      TnxAbstractTransContext* made = nullptr;
      EXPECT_EQ(aSession->TransContextCreate(made, 10000), 0u);
      context = static_cast<TnxServerTransContext*>(made);
      contexts.push_back(context);
    }
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", Path(), context, omReadWrite, smShared, 10000), 0u)
        << LastMessage();
    databases.push_back(static_cast<TnxServerDatabase*>(database));
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->CursorOpen(cursor, aTable, u"", aOpenMode, aShareMode, 10000, u"", -1, false, 0, 500,
                                   nullptr),
              0u)
        << LastMessage();
    // Resizing lets a party be placed at an index beyond the current end, such as 4, and
    // partyContext is kept the same length as cursors.
    if (static_cast<size_t>(aIndex) >= cursors.size()) cursors.resize(static_cast<size_t>(aIndex) + 1);
    cursors[static_cast<size_t>(aIndex)] = static_cast<TnxServerTableCursor*>(cursor);
    partyContext.resize(cursors.size());
    partyContext[static_cast<size_t>(aIndex)] = context;
  }

  TnxServerTableCursor& C(int aParty) { return *cursors[static_cast<size_t>(aParty)]; }
  TnxServerTransContext& X(int aParty) { return *partyContext[static_cast<size_t>(aParty)]; }
  TnxServerRootTable& Root() { return *root; }
  // Null when the cursor's place holds no transaction link, for example outside a transaction or
  // after its transaction ended.
  TnxServerTransactionLevelTableLink* LinkOf(int aParty) { return C(aParty).TransLinkPlace().TransLink(); }
  bool PortalIdle() { return Root().ContentPortal().PortalCount() == TnxInternalReadWritePortal::kIdle; }
  bool UpgradePending() {
    // The pending upgrade and the granted list can change from an async worker thread, so they are
    // read only under the table's transaction-links padlock.
    TnxPadlockGuard guard(Root().TransLinksPadlock());
    return Root().TransLinksPendingUpgrade() != nullptr;
  }
  int GrantedCount() {
    TnxPadlockGuard guard(Root().TransLinksPadlock());
    int count = 0;
    // Walks the table's granted list through TableNext and counts the links, so a granted link
    // shared by several cursors counts once.
    for (auto* l = Root().TransLinksGrantedHead(); l; l = l->TableNext()) ++count;
    return count;
  }

  // An exclusive request on another thread that may wait (deadline 5 s).
  void LockAsync(int aParty) {
    // The cursor pointer is copied into the lambda so the worker does not depend on the fixture's
    // vector staying unchanged. The future is kept in async, where kJoin and the destructor wait
    // for it.
    TnxServerTableCursor* cursor = &C(aParty);
    async.push_back(std::async(std::launch::async, [cursor] {
      nxSetTimeout(5000, false);
      return cursor->sbcBeginContentLock(true, false, false);
    }));
  }
  // Polls every millisecond, at most 5000 times, so it gives up after at least five seconds and
  // returns false if no upgrade ever became pending.
  bool WaitUntilUpgradePending() {
    for (int i = 0; i < 5000; ++i) {
      if (UpgradePending()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  TnxServerSession* sessions[4] = {};
  std::vector<TnxServerTransContext*> contexts;
  std::vector<TnxServerDatabase*> databases;
  std::vector<TnxServerTableCursor*> cursors;
  std::vector<TnxServerTransContext*> partyContext;
  // Each future yields the code that sbcBeginContentLock returned on the worker thread.
  std::vector<std::future<uint32_t>> async;
  TnxServerRootTable* root = nullptr;
};

// One script step: what party `who` does, and the code or check expected.
enum TOp {
  // A second kStart on the same context nests a level inside the open transaction.
  kStart,      // TransactionStart of the party's context (again: nested)
  kSnapshot,   // a snapshot transaction
  kCommit,
  kRollback,
  kShared,     // sbcBeginContentLock(false, ...)
  kExclusive,  // sbcBeginContentLock(true, false, ...)
  kExclusiveIf,  // conditional
  kEnd,
  kExclusiveAsync,  // on another thread, may wait
  // Waits for the most recently started async request and compares its code with the step's code.
  kJoin,            // the async request's code
  kAwaitUpgrade,    // the table's pending upgrade is there
  kLinkShared,      // the party's link is granted and shared
  kLinkExclusive,
  kNoLink,
  // Here code holds a party index, not a result code.
  kSameLinkAs,  // the party's link is that of party `code`
  kPortalIdle,
  kPortalHeld,
  // Here code holds a count.
  kGranted,  // `code` links granted on the table
};
// code defaults to 0, so a lock step without a code expects success.
struct TStep {
  TOp op;
  int who;
  uint32_t code = 0;
};

struct TScenario {
  const char* name;
  std::vector<TStep> steps;
};

// The scenarios run one after another on the same fixture, so each one depends on the cleanup at
// the end of the loop to leave no transaction, link, pending upgrade or portal read. For example,
// in the second-upgrade case, party 2's exclusive request waits on the shared holders. Party 3's
// own exclusive request then answers nxeDeadlock and drops party 3's link. After party 3 rolls
// back and party 0 commits, party 2's waiter is granted. Party 3, now outside any transaction,
// takes a portal read until its kEnd.
const TScenario kScenarios[] = {
    {"two cursors of one transaction share one link",
     {{kStart, 0}, {kShared, 0}, {kShared, 1}, {kSameLinkAs, 1, 0}, {kExclusive, 1}, {kLinkExclusive, 0},
      {kExclusive, 0}, {kSameLinkAs, 0, 1}, {kGranted, 0, 1}, {kCommit, 0}, {kNoLink, 0}, {kNoLink, 1}}},
    {"the only granted link is upgraded in place",
     {{kStart, 2}, {kShared, 2}, {kLinkShared, 2}, {kExclusive, 2}, {kLinkExclusive, 2}, {kGranted, 2, 1},
      {kRollback, 2}, {kNoLink, 2}, {kPortalIdle, 0}}},
    {"an upgrade waits for another transaction and is granted when it ends",
     {{kStart, 0}, {kStart, 2}, {kShared, 0}, {kShared, 2}, {kExclusiveAsync, 2}, {kAwaitUpgrade, 2},
      {kLinkShared, 2}, {kCommit, 0}, {kJoin, 2, 0}, {kLinkExclusive, 2}, {kGranted, 2, 1}, {kCommit, 2}}},
    {"a conditional upgrade that would wait answers 10249 and keeps the shared link",
     {{kStart, 0}, {kStart, 2}, {kShared, 0}, {kShared, 2}, {kExclusiveIf, 2, nxeLockTimeOut}, {kLinkShared, 2},
      {kGranted, 2, 2}, {kShared, 2}, {kCommit, 0}, {kExclusiveIf, 2}, {kLinkExclusive, 2}}},
    {"a second upgrade answers 10255 and loses its level",
     {{kStart, 0}, {kStart, 2}, {kStart, 3}, {kShared, 0}, {kShared, 2}, {kShared, 3}, {kExclusiveAsync, 2},
      {kAwaitUpgrade, 2}, {kExclusive, 3, nxeDeadlock}, {kNoLink, 3}, {kShared, 3, nxeDeadlock},
      {kRollback, 3}, {kCommit, 0}, {kJoin, 2, 0}, {kLinkExclusive, 2}, {kShared, 3}, {kPortalHeld, 3},
      {kEnd, 3}, {kPortalIdle, 3}}},
    {"an exclusive request through a snapshot link answers 10763",
     {{kSnapshot, 2}, {kShared, 2}, {kExclusive, 2, nxeTableReadOnly}, {kLinkShared, 2}, {kGranted, 2, 0},
      {kRollback, 2}}},
    {"a snapshot's first request, exclusive, answers 10763 and never writes",
     {{kSnapshot, 2}, {kExclusive, 2, nxeTableReadOnly}, {kExclusive, 2, nxeTableReadOnly}, {kLinkShared, 2},
      {kRollback, 2}}},
    {"outside a transaction: exclusive 10257, shared a portal read for the operation",
     {{kExclusive, 2, nxeNoTransaction}, {kPortalIdle, 2}, {kShared, 2}, {kPortalHeld, 2}, {kNoLink, 2},
      {kShared, 2}, {kEnd, 2}, {kPortalHeld, 2}, {kEnd, 2}, {kPortalIdle, 2}, {kEnd, 2}, {kPortalIdle, 2}}},
    {"a nested upgrade rolled back gives the cursor its shared link again",
     {{kStart, 0}, {kShared, 0}, {kShared, 1}, {kStart, 0}, {kExclusive, 0}, {kLinkExclusive, 0},
      {kLinkShared, 1}, {kExclusive, 1}, {kSameLinkAs, 1, 0}, {kRollback, 0}, {kLinkShared, 0},
      {kSameLinkAs, 1, 0}, {kGranted, 0, 1}, {kCommit, 0}, {kNoLink, 0}, {kNoLink, 1}}},
    {"a nested upgrade committed stays exclusive in the outer level",
     {{kStart, 0}, {kShared, 0}, {kStart, 0}, {kExclusive, 0}, {kCommit, 0}, {kLinkExclusive, 0},
      {kGranted, 0, 1}, {kShared, 1}, {kSameLinkAs, 1, 0}, {kCommit, 0}, {kNoLink, 0}}},
    {"a read begun before the transaction is ended after it started",
     {{kShared, 2}, {kStart, 2}, {kShared, 2}, {kEnd, 2}, {kPortalHeld, 2}, {kEnd, 2}, {kPortalIdle, 2},
      {kCommit, 2}}},
    {"a link that ended with its transaction ends no portal read",
     {{kShared, 3}, {kStart, 2}, {kShared, 2}, {kCommit, 2}, {kNoLink, 2}, {kEnd, 2}, {kPortalHeld, 3},
      {kEnd, 3}, {kPortalIdle, 3}}},
};

TEST_F(TableCursorLocksTest, ContentLockScenarios) {
  // All scenarios share one fixture instance, so state left by one would show up in the next.
  for (const TScenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    int index = 0;
    for (const TStep& step : scenario.steps) {
      // The step index in the trace matches the position in the scenario's step list, counting
      // from 0.
      SCOPED_TRACE("step " + std::to_string(index++));
      // The cursor is looked up even for transaction steps, so every `who` must name an existing
      // party.
      TnxServerTableCursor& c = C(step.who);
      switch (step.op) {
        case kStart:
          ASSERT_EQ(X(step.who).TransactionStart(false, false), 0u) << LastMessage();
          break;
        case kSnapshot:
          ASSERT_EQ(X(step.who).TransactionStart(false, true), 0u) << LastMessage();
          break;
        case kCommit:
          ASSERT_EQ(X(step.who).TransactionCommit(), 0u) << LastMessage();
          break;
        case kRollback:
          ASSERT_EQ(X(step.who).TransactionRollback(), 0u) << LastMessage();
          break;
        case kShared:
          EXPECT_EQ(c.sbcBeginContentLock(false, false, false), step.code) << LastMessage();
          break;
        case kExclusive:
          EXPECT_EQ(c.sbcBeginContentLock(true, false, false), step.code) << LastMessage();
          break;
        case kExclusiveIf:
          EXPECT_EQ(c.sbcBeginContentLock(true, true, false), step.code) << LastMessage();
          // A timeout answer must also name the table in the last message.
          if (step.code == nxeLockTimeOut) {
            EXPECT_NE(LastMessage().find("TableName: "), std::string::npos);
          }
          break;
        case kEnd:
          // Ending a lock returns nothing, so later steps check its effect on the link or the
          // portal.
          c.sbcEndContentLock();
          break;
        case kExclusiveAsync:
          LockAsync(step.who);
          break;
        case kJoin: {
          // A kJoin without an earlier kExclusiveAsync would have no future to wait for.
          ASSERT_FALSE(async.empty());
          // Ten seconds is longer than the worker's five-second deadline, so a request that should
          // have been granted shows up as a failure here.
          ASSERT_EQ(async.back().wait_for(std::chrono::seconds(10)), std::future_status::ready);
          EXPECT_EQ(async.back().get(), step.code);
          async.pop_back();
          break;
        }
        case kAwaitUpgrade:
          ASSERT_TRUE(WaitUntilUpgradePending());
          break;
        case kLinkShared:
        case kLinkExclusive: {
          TnxServerTransactionLevelTableLink* link = LinkOf(step.who);
          ASSERT_NE(link, nullptr);
          // The link's state and mode are read under the padlock, the same way the lock code
          // changes them.
          TnxPadlockGuard guard(Root().TransLinksPadlock());
          EXPECT_EQ(link->State(), ttlsGranted);
          EXPECT_EQ(link->Exclusive(), step.op == kLinkExclusive);
          break;
        }
        case kNoLink:
          EXPECT_EQ(LinkOf(step.who), nullptr);
          break;
        case kSameLinkAs:
          EXPECT_EQ(LinkOf(step.who), LinkOf(static_cast<int>(step.code)));
          break;
        case kPortalIdle:
          EXPECT_TRUE(PortalIdle());
          break;
        case kPortalHeld:
          EXPECT_FALSE(PortalIdle());
          break;
        case kGranted:
          EXPECT_EQ(GrantedCount(), static_cast<int>(step.code));
          break;
      }
    }
    // Rolls back every level of every context, the nested ones included, before the checks that
    // follow.
    for (TnxServerTransContext* context : contexts)
      while (context->stcTransaction()) context->TransactionRollback();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(LinkOf(i), nullptr) << "party " << i;
      // Ends at most 70 times, more than the nesting limit of 64 shown in a later test. This
      // removes portal reads a scenario left behind, and stops as soon as the portal is idle.
      for (int n = 0; n < 70 && !PortalIdle(); ++n) C(i).sbcEndContentLock();
    }
    // Once every transaction is gone, no upgrade may still be waiting.
    EXPECT_FALSE(UpgradePending());
  }
}

TEST_F(TableCursorLocksTest, AnExclusivelyOpenedCursorTakesNoPortalReadAndHoldsNoCommitterUp) {
  // E gets its own table so the exclusive open does not collide with the cursors already open on
  // T.
  ASSERT_EQ(Build(u"E"), 0u) << LastMessage();
  Party(4, sessions[3], nullptr, u"E", smExclusive);
  TnxServerRootTable& table = *C(4).Table()->Root();
  // An exclusive opener's shared lock must not take a portal read, as the next check shows.
  ASSERT_EQ(C(4).sbcBeginContentLock(false, false, false), 0u) << LastMessage();
  EXPECT_EQ(table.ContentPortal().PortalCount(), TnxInternalReadWritePortal::kIdle);
  // A writer's commit on the table goes through while the lock is held.
  auto commit = std::async(std::launch::async, [&] {
    nxSetTimeout(5000, false);
    // The writer's transaction is built directly on the engine's buffer manager, outside any
    // session, and TableLink asks for an exclusive link on E.
    TnxServerTransaction* trans = new TnxServerTransaction(*engine->BufferManager(), nullptr, false, false, false);
    const uint32_t code = TableLink(*trans, table, true);
    trans->Commit();
    return code;
  });
  // Whether the commit finished is recorded while the lock is still held. The lock is then ended
  // before the assert, so a failing check does not leave the commit thread waiting on it.
  const bool done = commit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  C(4).sbcEndContentLock();
  ASSERT_TRUE(done);
  EXPECT_EQ(commit.get(), 0u);
  EXPECT_EQ(table.ContentPortal().PortalCount(), TnxInternalReadWritePortal::kIdle);
}

// Shared locks outside a transaction nest up to 64; one more is refused
// (9986) without a portal read, and the 64 ends leave the portal idle.
TEST_F(TableCursorLocksTest, SharedLocksOutsideATransactionNestToTheLimit) {
  TnxServerTableCursor& c = C(0);
  // Sixty-four nested shared begins outside a transaction all succeed and hold the portal.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(c.sbcBeginContentLock(false, false, false), 0u) << i << LastMessage();
  EXPECT_FALSE(PortalIdle());
  // The sixty-fifth begin is refused, and its message is checked on the next line.
  EXPECT_EQ(c.sbcBeginContentLock(false, false, false), nxeInvalidParameter);
  EXPECT_EQ(LastMessage(), "Content locks are nested too deeply.");
  // After 63 ends one level remains, so the portal read is still held.
  for (int i = 0; i < 63; ++i) c.sbcEndContentLock();
  EXPECT_FALSE(PortalIdle());
  c.sbcEndContentLock();
  EXPECT_TRUE(PortalIdle());
  c.sbcEndContentLock();  // one end too many takes nothing
  EXPECT_TRUE(PortalIdle());
  // The counter is not left broken by the extra end: a fresh begin takes the portal again.
  ASSERT_EQ(c.sbcBeginContentLock(false, false, false), 0u) << LastMessage();
  EXPECT_FALSE(PortalIdle());
  c.sbcEndContentLock();
  EXPECT_TRUE(PortalIdle());
}

TEST_F(TableCursorLocksTest, AReadOnlyCursorIsRefusedExclusiveUnlessInternal) {
  Party(4, sessions[3], nullptr, u"T", smShared, omReadOnly);
  TnxServerTableCursor& c = C(4);
  ASSERT_TRUE(c.IsReadOnly());
  ASSERT_EQ(X(4).TransactionStart(false, false), 0u);
  // A read-only cursor's exclusive request is refused and creates no link at all.
  EXPECT_EQ(c.sbcBeginContentLock(true, false, false), nxeTableReadOnly);
  EXPECT_EQ(LinkOf(4), nullptr);
  // With the third argument true, the internal request is granted exclusively despite the
  // read-only open.
  EXPECT_EQ(c.sbcBeginContentLock(true, false, true), 0u) << LastMessage();
  ASSERT_NE(LinkOf(4), nullptr);
  EXPECT_TRUE(LinkOf(4)->Exclusive());
  EXPECT_EQ(X(4).TransactionRollback(), 0u);
}

TEST_F(TableCursorLocksTest, AFreedCursorLeavesItsLinkAndTheLinkOutlivesIt) {
  ASSERT_EQ(X(0).TransactionStart(false, false), 0u);
  ASSERT_EQ(C(0).sbcBeginContentLock(false, false, false), 0u);
  ASSERT_EQ(C(1).sbcBeginContentLock(false, false, false), 0u);
  TnxServerTransactionLevelTableLink* link = LinkOf(0);
  ASSERT_NE(link, nullptr);
  // The slot is set to null so the fixture's destructor does not free the cursor a second time.
  cursors[0]->Free();
  cursors[0] = nullptr;
  {
    TnxPadlockGuard guard(Root().TransLinksPadlock());
    // After the free, cursor 1's place is the only entry in the link's cursor list, and the link
    // itself still exists.
    ASSERT_EQ(link->CursorsHead(), &C(1).TransLinkPlace());
    EXPECT_EQ(link->CursorsHead()->TransLinkNext(), nullptr);
  }
  ASSERT_EQ(X(0).TransactionCommit(), 0u);
  // The commit ends the link and clears the remaining cursor's place as well.
  EXPECT_EQ(LinkOf(1), nullptr);
}

TEST_F(TableCursorLocksTest, StartWithLocksEachCursorsTableForTheLevel) {
  TnxAbstractCursor* both[] = {&C(0), &C(1)};
  // Both cursors belong to context 0 and table T, so one exclusive link serves both and only one
  // is granted.
  ASSERT_EQ(X(0).TransactionStartWith(false, false, both), 0u) << LastMessage();
  ASSERT_NE(LinkOf(0), nullptr);
  EXPECT_EQ(LinkOf(0), LinkOf(1));
  EXPECT_TRUE(LinkOf(0)->Exclusive());
  EXPECT_EQ(GrantedCount(), 1);
  // Another session's transaction cannot read the table meanwhile.
  ASSERT_EQ(X(2).TransactionStart(false, false), 0u);
  // A conditional shared request from another session answers nxeLockTimeOut at once while T is
  // held exclusively.
  EXPECT_EQ(C(2).sbcBeginContentLock(false, true, false), nxeLockTimeOut);
  ASSERT_EQ(X(2).TransactionRollback(), 0u);
  ASSERT_EQ(X(0).TransactionCommit(), 0u);
  EXPECT_EQ(LinkOf(0), nullptr);
  EXPECT_EQ(GrantedCount(), 0);

  TnxAbstractCursor* one[] = {&C(0)};
  // The same call with the snapshot flag set takes a shared link instead.
  ASSERT_EQ(X(0).TransactionStartWith(false, true, one), 0u) << LastMessage();
  ASSERT_NE(LinkOf(0), nullptr);
  EXPECT_FALSE(LinkOf(0)->Exclusive()) << "a snapshot start shares";
  EXPECT_EQ(X(0).TransactionRollback(), 0u);
}

TEST_F(TableCursorLocksTest, StartWithACursorOfAnotherContextStartsNothing) {
  TnxAbstractCursor* mixed[] = {&C(0), &C(2)};
  // C(2) belongs to another context, so the call is refused before any level starts and no link is
  // left.
  EXPECT_EQ(X(0).TransactionStartWith(false, false, mixed), nxeInvalidHandle);
  EXPECT_EQ(X(0).stcTransaction(), nullptr);
  EXPECT_EQ(LinkOf(0), nullptr);
  TnxAbstractCursor* none[] = {nullptr};
  // A null entry in the list is refused the same way.
  EXPECT_EQ(X(0).TransactionStartWith(false, false, none), nxeInvalidHandle);
  EXPECT_EQ(X(0).stcTransaction(), nullptr);
}

TEST_F(TableCursorLocksTest, StartWithWhoseLockFailsRollsBackJustTheStartedLevel) {
  ASSERT_EQ(X(2).TransactionStart(false, false), 0u);
  // Party 2's shared link keeps party 0's exclusive request from being granted.
  ASSERT_EQ(C(2).sbcBeginContentLock(false, false, false), 0u);
  TnxAbstractCursor* one[] = {&C(0)};
  X(0).SetTimeout(50);  // the context's calls wait this long
  // The failed lock rolls back the level the call started, so the context has no transaction.
  EXPECT_EQ(X(0).TransactionStartWith(false, false, one), nxeLockTimeOut);
  EXPECT_EQ(X(0).stcTransaction(), nullptr);
  EXPECT_EQ(LinkOf(0), nullptr);

  ASSERT_EQ(X(0).TransactionStart(false, false), 0u);
  // Inside an open transaction only the nested level that StartWith added is rolled back, and the
  // outer level 0 stays without a link.
  EXPECT_EQ(X(0).TransactionStartWith(false, false, one), nxeLockTimeOut);
  int32_t level = -1;
  ASSERT_EQ(X(0).TransactionGetLevel(level), 0u);
  EXPECT_EQ(level, 0) << "the outer level stays";
  EXPECT_EQ(LinkOf(0), nullptr);
  EXPECT_EQ(X(0).TransactionRollback(), 0u);
  EXPECT_EQ(X(2).TransactionRollback(), 0u);
}

// The rows run in order on the same table, so each expected result depends on the locks the
// earlier rows left in place.
TEST_F(TableCursorLocksTest, TableLocksAsRows) {
  // Party 1 shares party 0's session; party 2 is another session's.
  struct Row {
    const char* what;
    int who;
    TnxLockType type;
    uint32_t expected;
  } rows[] = {
      {"a read lock", 0, nxltReadLock, 0},
      {"the read lock again", 0, nxltReadLock, 0},
      {"a write lock beside a reader of its own session", 1, nxltWriteLock, nxeLockConflict},
      {"readers share", 2, nxltReadLock, 0},
      {"no lock is refused like a conflict", 0, nxltNoLock, nxeFileIsLocked},
      {"a write lock beside another session's reader", 0, nxltWriteLock, nxeFileIsLocked},
  };
  // Conflicts answer at once instead of waiting out the deadline.
  nxSetTimeout(1, false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // After each attempt the table is queried for the lock type that row asked for.
    EXPECT_EQ(C(row.who).sbcTableLockAcquire(row.type), row.expected) << LastMessage();
    if (row.expected != 0) {
      EXPECT_NE(LastMessage().find("TableName: "), std::string::npos);
      // A refused request leaves that type not held by the party. In these rows only write and
      // no-lock requests fail, so the query reports lpNotAtAll.
      EXPECT_EQ(C(row.who).sbcTableIsLocked(row.type), row.type == nxltReadLock ? lpYesByUs : lpNotAtAll);
    } else {
      EXPECT_EQ(C(row.who).sbcTableIsLocked(row.type), lpYesByUs);
    }
  }
  EXPECT_EQ(C(0).sbcTableIsLocked(nxltNoLock), lpNotAtAll);
  // Party 3 is in another session from party 0, so the read locks of parties 0 and 2 appear as
  // held by another.
  EXPECT_EQ(C(3).sbcTableIsLocked(nxltReadLock), lpYesByAnother);
  // Two counts of party 0, one released: party 2 still shares.
  EXPECT_EQ(C(0).sbcTableLockRelease(nxltReadLock, false), 0u);
  EXPECT_EQ(C(0).sbcTableIsLocked(nxltReadLock), lpYesByUs);
  // With the second argument true, party 0's remaining read count goes too, so only party 2's read
  // lock is left.
  EXPECT_EQ(C(0).sbcTableLockRelease(nxltWriteLock, true), 0u);
  EXPECT_EQ(C(0).sbcTableIsLocked(nxltReadLock), lpYesByAnother);
  EXPECT_EQ(C(2).sbcTableLockRelease(nxltReadLock, false), 0u);
  // Once party 2 releases, no reader remains and party 3 gets the write lock.
  EXPECT_EQ(C(3).sbcTableLockAcquire(nxltWriteLock), 0u) << LastMessage();
  EXPECT_EQ(C(3).sbcTableIsLocked(nxltWriteLock), lpYesByUs);
  // A write through a cursor whose writer lock meets the table write lock.
  TnxBytesStream data;
  // A stream write needs a writer lock, which conflicts with party 3's table write lock and
  // answers nxeFileIsLocked.
  EXPECT_EQ(C(2).sbcTableStreamWrite(u"Notes", data, false), nxeFileIsLocked);
  EXPECT_NE(LastMessage().find("TableName: "), std::string::npos);
  EXPECT_EQ(C(3).sbcTableLockRelease(nxltWriteLock, false), 0u);
  EXPECT_EQ(C(2).sbcTableStreamWrite(u"Notes", data, false), 0u) << LastMessage();
  // The writer lock went with the write.
  EXPECT_EQ(C(3).sbcTableLockAcquire(nxltWriteLock), 0u) << LastMessage();
  EXPECT_EQ(C(3).sbcTableLockRelease(nxltWriteLock, true), 0u);
}

// Copies the stream's whole byte buffer, not just from the current position.
std::string StreamText(TnxBytesStream& aStream) {
  return std::string(aStream.Bytes().begin(), aStream.Bytes().end());
}

// Joins the names as UTF-8, each followed by a semicolon. For example, {DICT, Notes} gives
// "DICT;Notes;".
std::string CursorLocksNames(const platform::TStringList& aList) {
  std::string all;
  for (int i = 0; i < aList.Count(); ++i) all += platform::Utf16ToUtf8(aList[i]) + ";";
  return all;
}

TEST_F(TableCursorLocksTest, NamedStreamsAsRows) {
  // 129 characters, one over the 128 that the row for over-long names expects to be refused.
  const std::u16string kLongName(129, u'a');
  enum Kind { kWrite, kRead, kDelete, kList };
  struct Row {
    const char* what;
    Kind kind;
    const char16_t* name;
    bool internal;
    uint32_t expected;
    const char* value;  // written, or read back; the names listed
  } rows[] = {
      {"a plain name is written", kWrite, u"Notes", false, 0, "first"},
      {"and read back", kRead, u"Notes", false, 0, "first"},
      {"names are not case-sensitive", kRead, u"NOTES", false, 0, "first"},
      {"a rewrite replaces it", kWrite, u"Notes", false, 0, "second"},
      {"read again", kRead, u"Notes", false, 0, "second"},
      {"an internal name is written internally", kWrite, u"$Hidden", true, 0, "inner"},
      {"the listing hides the internal names", kList, u"", false, 0, "DICT;Notes;"},
      {"an internal listing shows them", kList, u"", true, 0, "$Hidden;$TableName;DICT;Notes;"},
      {"an internal name is not read from outside", kRead, u"$Hidden", false, nxeInvalidName, ""},
      {"nor written", kWrite, u"$Other", false, nxeInvalidName, "x"},
      {"nor deleted", kDelete, u"$Hidden", false, nxeInvalidName, ""},
      {"read internally", kRead, u"$Hidden", true, 0, "inner"},
      {"an empty name", kWrite, u"", false, nxeInvalidName, "x"},
      {"an empty name, internal", kRead, u"", true, nxeInvalidName, ""},
      {"a leading blank", kWrite, u" Notes", false, nxeInvalidName, "x"},
      {"a character outside identifiers", kRead, u"No/tes", false, nxeInvalidName, ""},
      {"a name longer than 128", kWrite, kLongName.c_str(), false, nxeInvalidName, "x"},
      {"the plain one deleted", kDelete, u"Notes", false, 0, ""},
      {"and gone from the list", kList, u"", false, 0, "DICT;"},
      {"a missing name is not found", kRead, u"Notes", false, nxeObjectNotFound, ""},
      {"the internal one deleted", kDelete, u"$Hidden", true, 0, ""},
      {"and gone from the internal list", kList, u"", true, 0, "$TableName;DICT;"},
  };
  TnxServerTableCursor& c = C(2);
  // The rows run in order on party 2's cursor, so the writes and deletes of earlier rows decide
  // what later reads and listings find.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TnxBytesStream stream;
    platform::TStringList list;
    uint32_t result = 0;
    switch (row.kind) {
      case kWrite:
        // The value is written, then the stream is rewound so the cursor's write reads it from the
        // first byte.
        stream.Write(row.value, std::strlen(row.value));
        stream.SetPosition(0);
        result = c.sbcTableStreamWrite(row.name, stream, row.internal);
        break;
      case kRead:
        result = c.sbcTableStreamRead(row.name, stream, row.internal);
        // Content is compared only after a successful read.
        if (result == 0) {
          EXPECT_EQ(StreamText(stream), row.value);
        }
        break;
      case kDelete:
        result = c.sbcTableStreamDelete(row.name, row.internal);
        break;
      case kList:
        // A stale entry is put in first, so a listing that matches exactly shows that the call
        // replaces the list's contents.
        list.Add(u"stale");
        result = c.sbcTableStreamGetList(list, row.internal);
        // Sorted before comparing, so the expected strings are written in sorted order.
        list.Sort();
        EXPECT_EQ(CursorLocksNames(list), row.value);
        break;
    }
    EXPECT_EQ(result, row.expected) << LastMessage();
    if (row.expected == nxeInvalidName) {
      EXPECT_NE(LastMessage().find("<[!Org!]> "), std::string::npos) << LastMessage();
    }
    // Each stream call outside a transaction must leave no portal read and no transaction behind.
    EXPECT_TRUE(PortalIdle());
    EXPECT_EQ(c.TransContext()->stcTransaction(), nullptr);
  }
}

TEST_F(TableCursorLocksTest, AStreamWriteIsALevelOfTheCallersTransaction) {
  TnxBytesStream stream;
  stream.Write("kept", 4);
  stream.SetPosition(0);
  ASSERT_EQ(X(2).TransactionStart(false, false), 0u);
  // Written inside party 2's open transaction, so the write belongs to that transaction.
  ASSERT_EQ(C(2).sbcTableStreamWrite(u"Draft", stream, false), 0u) << LastMessage();
  // Still the caller's one level, which now holds the table exclusively.
  ASSERT_NE(X(2).stcTransaction(), nullptr);
  // Level 0 means the write added no nested level.
  EXPECT_EQ(X(2).stcTransaction()->ServerLevel()->LevelNumber(), 0);
  ASSERT_NE(LinkOf(2), nullptr);
  EXPECT_TRUE(LinkOf(2)->Exclusive());
  TnxBytesStream seen;
  EXPECT_EQ(C(2).sbcTableStreamRead(u"Draft", seen, false), 0u);
  EXPECT_EQ(StreamText(seen), "kept");
  // Outside the transaction nothing is there yet.
  TnxBytesStream outside;
  // Another session cannot see the stream before the commit.
  EXPECT_EQ(C(3).sbcTableStreamRead(u"Draft", outside, false), nxeObjectNotFound);
  ASSERT_EQ(X(2).TransactionRollback(), 0u);
  // The rollback removes the stream for its writer as well.
  EXPECT_EQ(C(2).sbcTableStreamRead(u"Draft", seen, false), nxeObjectNotFound);
}

TEST_F(TableCursorLocksTest, AReadOnlyCursorWritesStreamsOnlyInternally) {
  Party(4, sessions[3], nullptr, u"T", smShared, omReadOnly);
  TnxBytesStream stream;
  stream.Write("x", 1);
  stream.SetPosition(0);
  // The public write, the non-internal write and the password change are all refused for a
  // read-only cursor.
  EXPECT_NE(C(4).TableStreamWrite(u"Notes", stream), 0u);
  EXPECT_NE(C(4).sbcTableStreamWrite(u"Notes", stream, false), 0u);
  EXPECT_NE(C(4).ChangePassword(u"new"), 0u);
  // The stream is rewound so the internal write starts from its first byte, whatever the refused
  // calls read.
  stream.SetPosition(0);
  EXPECT_EQ(C(4).sbcTableStreamWrite(u"Notes", stream, true), 0u) << LastMessage();
  TnxBytesStream seen;
  // Another party then reads the internally written stream.
  EXPECT_EQ(C(2).TableStreamRead(u"Notes", seen), 0u) << LastMessage();
  EXPECT_EQ(StreamText(seen), "x");
}

class TableCursorPasswordTest : public TableOpsFixture {
protected:
  TableCursorPasswordTest() {
    // P is built with the password "old", and a record with text "hello" is written through that
    // password.
    EXPECT_EQ(Build(u"P", u"A", 3, u"old"), 0u) << LastMessage();
    EXPECT_EQ(WriteRecord(u"P", u"hello", u"old"), 0u) << LastMessage();
  }
  // The fault test can set the fatal-error flag, so it is cleared before the next test.
  ~TableCursorPasswordTest() override { nxFatalErrorFlag.store(false); }

  // On a failed open the cursor stays null and the code is returned through aResult.
  TnxServerTableCursor* OpenP(std::u16string_view aPassword, uint32_t& aResult) {
    TnxAbstractCursor* cursor = nullptr;
    aResult = db->CursorOpen(cursor, u"P", aPassword, omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr);
    return static_cast<TnxServerTableCursor*>(cursor);
  }
  // Closes tables no cursor uses, so the next open reads the files again instead of reusing the
  // open table.
  void CloseTables() { Folder().sfCloseInactiveTables(); }
  // The open table's answer to a password.
  static uint32_t Admits(TnxServerTableCursor& aCursor, std::u16string_view aPassword) {
    // Asks the already open root, so the answer reflects its in-memory password state.
    return aCursor.Table()->Root()->srtAuthenticatePasswords({std::u16string(aPassword)});
  }
  // True only when reading the stream named "Rec" succeeds and yields at least one byte.
  static bool RecordReadable(TnxServerTableCursor& aCursor) {
    TnxBytesStream stream;
    return aCursor.sbcTableStreamRead(u"Rec", stream, false) == 0 && stream.GetSize() > 0;
  }
};

TEST_F(TableCursorPasswordTest, TheNewPasswordOpensTheTableAndTheOldOneNoLonger) {
  uint32_t result = 0;
  TnxServerTableCursor* cursor = OpenP(u"old", result);
  ASSERT_EQ(result, 0u) << LastMessage();
  EXPECT_EQ(cursor->ChangePassword(u"new"), 0u) << LastMessage();
  EXPECT_EQ(platform::Utf16ToUtf8(cursor->sbcExtractPassword()), "new");
  // While open, and after a close from the files.
  EXPECT_EQ(Admits(*cursor, u"new"), 0u);
  EXPECT_EQ(Admits(*cursor, u"old"), nxeInvalidPassword);
  EXPECT_TRUE(RecordReadable(*cursor));
  cursor->Free();
  // The table is closed so the checks below read the password from the files.
  CloseTables();
  // A failed ReadRecord gives "!" followed by the error code.
  EXPECT_EQ(ReadRecord(u"P", u"old"), Concat({"!", std::to_string(nxeInvalidPassword)}));
  EXPECT_EQ(ReadRecord(u"P", u"new"), "hello");
  TnxServerTableCursor* again = OpenP(u"old", result);
  EXPECT_EQ(result, nxeInvalidPassword);
  EXPECT_EQ(again, nullptr);
  again = OpenP(u"new", result);
  ASSERT_EQ(result, 0u) << LastMessage();
  again->Free();
}

TEST_F(TableCursorPasswordTest, AChangeStoppedAtAnyWriteKeepsTheOldPasswordAndTheRecords) {
  bool completed = false;
  // Each pass fails the k-th file write after the open, one write later each time, until a change
  // gets through without hitting the fault, for at most 64 passes.
  for (int k = 1; k <= 64 && !completed; ++k) {
    SCOPED_TRACE("failing write " + std::to_string(k));
    CloseTables();
    TFaultFileOps faults;
    uint32_t result = 0;
    TnxServerTableCursor* cursor = nullptr;
    {
      // Faults are counted only while the cursor opens, so the open itself never fails.
      platform::ScopedFileOps scoped(faults);
      cursor = OpenP(u"old", result);
    }
    ASSERT_EQ(result, 0u) << LastMessage();
    // Counting from the writes done so far, the k-th later write fails with EIO.
    faults.FailCall(TFileOp::WriteAt, faults.Calls(TFileOp::WriteAt) + k, EIO);
    result = cursor->ChangePassword(u"new");
    if (result == 0) {
      completed = true;
      // k greater than 1 shows the change made at least one write that the earlier passes cut
      // short.
      EXPECT_GT(k, 1) << "the change wrote nothing";
      EXPECT_EQ(Admits(*cursor, u"new"), 0u);
      cursor->Free();
      CloseTables();
      EXPECT_EQ(ReadRecord(u"P", u"new"), "hello");
      break;
    }
    EXPECT_EQ(platform::Utf16ToUtf8(cursor->sbcExtractPassword()), "old");
    EXPECT_EQ(Admits(*cursor, u"old"), 0u);
    EXPECT_EQ(Admits(*cursor, u"new"), nxeInvalidPassword);
    EXPECT_TRUE(RecordReadable(*cursor));
    // A failed change leaves no transaction open on the cursor's context.
    EXPECT_EQ(cursor->TransContext()->stcTransaction(), nullptr);
    cursor->Free();
    // The next start finds the files as they were.
    CloseAll();
    nxFatalErrorFlag.store(false);
    OpenAll();
    EXPECT_EQ(ReadRecord(u"P", u"old"), "hello") << LastMessage();
    // The new password must not have reached the files.
    EXPECT_EQ(ReadRecord(u"P", u"new"), Concat({"!", std::to_string(nxeInvalidPassword)}));
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace revurov::testing
