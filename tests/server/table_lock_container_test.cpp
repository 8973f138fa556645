/*
 * Tests TnxTableLockContainer, which keeps for one table the cursors' nested read locks, a single
 * write lock, record locks keyed by signed RefNr, an owning transaction and a queue of waiting
 * requests. Table-driven cases are Step lists run by Run against LockWorld's sessions, cursors and
 * lazily made transactions, on one container reused from case to case. Other tests check the sort
 * order of the lists, very deep nesting counts, racing threads, the refusal texts written into a
 * TnxLockFailureReason, and queue hand-over through a scripted InxLockWaitHook. A replaced global
 * operator new fails on demand on one thread, which drives a queued request out by an exception.
 */
#include "server/table_lock_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/exception_data.h"
#include "storage/deadline.h"
#include "storage/server_exceptions.h"
#include "support/lock_world.h"

// Allocation failures on demand, for this thread only: the next allocation
// after tlsFailAfter others fails.
namespace {
// Set to -1, it is disabled. Set to n, it lets n allocations pass and fails the next. For example,
// 2 passes two calls (2→1, 1→0), and the third sees 0, throws and leaves -1, which disables it
// again.
thread_local int tlsFailAfter = -1;
}  // namespace

// Only this throwing single-object form can fail on demand. A zero size asks malloc for one byte,
// so each call still gets its own block.
void* operator new(std::size_t aSize) {
  if (tlsFailAfter >= 0 && tlsFailAfter-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(aSize ? aSize : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms never fail on demand; they only share malloc, so every block is released by
// the free calls below.
void* operator new(std::size_t aSize, const std::nothrow_t&) noexcept { return std::malloc(aSize ? aSize : 1); }
void* operator new[](std::size_t aSize, const std::nothrow_t&) noexcept { return std::malloc(aSize ? aSize : 1); }
// gcc 12 at -O2 inlines these into the standard allocators and, knowing
// operator new only as the library's, takes free() of its block for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* aPointer) noexcept { std::free(aPointer); }
// The sized delete ignores the size and frees as the unsized one does.
void operator delete(void* aPointer, std::size_t) noexcept { std::free(aPointer); }
#pragma GCC diagnostic pop

namespace revurov {
namespace {

using testing::LockWorld;

// Each value maps to exactly one container call in Run. The Is values report presence, and Corrupt
// marks the step's transaction as corrupted.
enum class LockOp {
  Read, Write, Record, ReleaseRead, ReleaseWrite, ReleaseRecord, ClearCursor, ClearRecords, ClearAll, EndTrans,
  IsRead, IsWrite, IsRecord, Corrupt,
};

// One call: the cursor (session, index), the RefNr, the transaction
// (1..3 owned by session 0..2, 4 by no session, 0 none) and what it answers
// (a TnxLockResult, a TnxLockPresent or a Boolean).
struct Step {
  LockOp op;
  int session = 0;
  int cursor = 0;
  TnxRefNr refNr = 0;
  int trans = 0;
  int expect = 0;
  // Passed only to the three Get calls. It defaults to false, so most rows leave it out.
  bool conditional = false;
};

// A named list of steps run in order against a container cleared of the earlier case's locks.
struct EdgeCase {
  const char* name;
  std::vector<Step> steps;
};

class TableLockContainerTest : public ::testing::Test {
protected:
  // Index 0 means no transaction. Index n makes transactions up to n if they are missing and
  // returns transactions[n-1]. Transaction k is made for session k-1 while k-1 is below kSessions,
  // and for no session after that. Asking for 2 first therefore makes 1 and 2 for sessions 0 and
  // 1.
  TnxBaseTransaction* Trans(int aIndex) {
    if (aIndex == 0) return nullptr;
    while (int(transactions.size()) < aIndex) {
      int next = int(transactions.size());
      transactions.push_back(world.NewTransaction(next < LockWorld::kSessions ? world.Sessions[size_t(next)] : nullptr));
    }
    return transactions[size_t(aIndex - 1)];
  }
  // Returns every answer as an int so that one Step::expect field fits every op. Lock results and
  // presence values pass through, release Booleans become 1 or 0, and the void calls give 0.
  int Run(const Step& aStep) {
    TnxAbstractCursor* cursor = world.Cursor(aStep.session, aStep.cursor);
    TnxBaseTransaction* trans = Trans(aStep.trans);
    switch (aStep.op) {
      case LockOp::Read: return container.GetReadLock(trans, cursor, aStep.conditional, &reason);
      case LockOp::Write: return container.GetWriteLock(trans, cursor, aStep.conditional, &reason);
      case LockOp::Record: return container.GetRecordLock(trans, cursor, aStep.refNr, aStep.conditional, &reason);
      case LockOp::ReleaseRead: return container.ReleaseReadLock(cursor);
      case LockOp::ReleaseWrite: return container.ReleaseWriteLock(cursor);
      case LockOp::ReleaseRecord: return container.ReleaseRecordLock(cursor, aStep.refNr, trans);
      case LockOp::ClearCursor: container.ClearCursorLocks(cursor); return 0;
      case LockOp::ClearRecords: container.ClearRecordLocks(cursor); return 0;
      case LockOp::ClearAll: container.ClearAllLocks(cursor); return 0;
      case LockOp::EndTrans: container.EndTransaction(trans); return 0;
      case LockOp::IsRead: return container.IsReadLocked(cursor);
      case LockOp::IsWrite: return container.IsWriteLocked(cursor);
      case LockOp::IsRecord: return container.IsRecordLocked(cursor, aStep.refNr);
      case LockOp::Corrupt: trans->MarkCorrupted(); return 0;
    }
    // Reached only by a value outside LockOp.
    return -1;
  }

  LockWorld world;
  std::vector<TnxBaseTransaction*> transactions;
  TnxTableLockContainer container;
  // Passed to every Get call made through Run. It is shared across steps and cases, so the tests
  // that read it set it up first.
  TnxLockFailureReason reason;
};

// These match the 1 and 0 that Run makes of the release Booleans.
constexpr int kTrue = 1, kFalse = 0;

// The calling thread has no deadline: a conflict answers at once.
const EdgeCase kEdgeCases[] = {
    {"RecordLockHolderGetsNoReadLock",
     {{LockOp::Record, 0, 0, 5, 0, lrGrantedNew}, {LockOp::Read, 0, 0, 0, 0, lrConflictCursorRecordLockSingle},
      {LockOp::Record, 0, 0, 6, 0, lrGrantedNew}, {LockOp::Read, 1, 0, 0, 0, lrConflictCursorRecordLockMultiple},
      {LockOp::IsRead, 0, 0, 0, 0, lpNotAtAll}}},
    {"WriteLockIsReentrant",
     {{LockOp::Write, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Write, 0, 0, 0, 0, lrGrantedExisting},
      {LockOp::ReleaseWrite, 0, 0, 0, 0, kTrue}, {LockOp::IsWrite, 0, 0, 0, 0, lpYesByUs},
      {LockOp::IsWrite, 1, 0, 0, 0, lpYesByAnother}, {LockOp::ReleaseWrite, 0, 0, 0, 0, kTrue},
      {LockOp::IsWrite, 0, 0, 0, 0, lpNotAtAll}, {LockOp::ReleaseWrite, 0, 0, 0, 0, kFalse}}},
    {"ClearCursorLocksDropsTheWholeWriteLock",
     {{LockOp::Write, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Write, 0, 0, 0, 0, lrGrantedExisting},
      {LockOp::Read, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Read, 0, 0, 0, 0, lrGrantedExisting},
      {LockOp::ClearCursor, 0, 0}, {LockOp::IsWrite, 0, 0, 0, 0, lpNotAtAll}, {LockOp::IsRead, 0, 0, 0, 0, lpNotAtAll},
      {LockOp::Write, 1, 0, 0, 0, lrGrantedNew}}},
    {"OnlyTheHolderReleasesTheWriteLock",
     {{LockOp::Write, 0, 0, 0, 0, lrGrantedNew}, {LockOp::ReleaseWrite, 0, 1, 0, 0, kFalse},
      {LockOp::Write, 0, 1, 0, 0, lrConflictCursorWriteLock}, {LockOp::Read, 1, 0, 0, 0, lrConflictCursorWriteLock},
      {LockOp::Record, 1, 0, 1, 0, lrConflictCursorWriteLock}, {LockOp::Record, 0, 0, 1, 0, lrGrantedNew}}},
    {"RecordLockTwiceNeedsOneRelease",
     {{LockOp::Record, 0, 0, 5, 0, lrGrantedNew}, {LockOp::Record, 0, 0, 5, 0, lrGrantedExisting},
      {LockOp::IsRecord, 1, 0, 5, 0, lpYesByAnother}, {LockOp::ReleaseRecord, 1, 0, 5, 0, kFalse},
      {LockOp::ReleaseRecord, 0, 0, 5, 0, kTrue}, {LockOp::IsRecord, 0, 0, 5, 0, lpNotAtAll},
      {LockOp::ReleaseRecord, 0, 0, 5, 0, kFalse}}},
    {"ConflictWithoutDeadlineAnswersAtOnce",
     {{LockOp::Write, 1, 0, 0, 0, lrGrantedNew}, {LockOp::Read, 0, 0, 0, 0, lrConflictCursorWriteLock},
      {LockOp::Record, 2, 0, 9, 0, lrConflictCursorWriteLock}}},
    {"ReadLocksBlockWritesAndRecords",
     {{LockOp::Read, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Write, 0, 0, 0, 0, lrGrantedNew},
      {LockOp::ReleaseWrite, 0, 0, 0, 0, kTrue}, {LockOp::Write, 1, 0, 0, 0, lrConflictCursorReadLockSingle},
      {LockOp::Read, 1, 0, 0, 0, lrGrantedNew}, {LockOp::Write, 2, 0, 0, 0, lrConflictCursorReadLockMultiple},
      {LockOp::Write, 0, 0, 0, 0, lrConflictCursorReadLockSingle}, {LockOp::Record, 0, 0, 1, 0, lrConflictCursorReadLockMultiple},
      {LockOp::IsRead, 2, 0, 0, 0, lpYesByAnother}, {LockOp::IsRead, 1, 0, 0, 0, lpYesByUs},
      {LockOp::ReleaseRead, 2, 0, 0, 0, kFalse}, {LockOp::ReleaseRead, 1, 0, 0, 0, kTrue},
      {LockOp::Record, 2, 0, 1, 0, lrConflictCursorReadLockSingle}}},
    {"WriteLockAgainstRecordLocks",
     {{LockOp::Record, 0, 0, 1, 0, lrGrantedNew}, {LockOp::Record, 0, 0, 2, 0, lrGrantedNew},
      {LockOp::Write, 0, 0, 0, 0, lrGrantedNew}, {LockOp::ReleaseWrite, 0, 0, 0, 0, kTrue},
      {LockOp::Write, 1, 0, 0, 0, lrConflictCursorRecordLockMultiple}, {LockOp::ClearRecords, 0, 0},
      {LockOp::Record, 2, 0, 7, 0, lrGrantedNew}, {LockOp::Write, 1, 0, 0, 0, lrConflictCursorRecordLockSingle},
      {LockOp::IsRecord, 0, 0, 1, 0, lpNotAtAll}}},
    {"ReadLockNestsAndClearAllEndsEverything",
     {{LockOp::Read, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Read, 0, 0, 0, 0, lrGrantedExisting},
      {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue}, {LockOp::IsRead, 0, 0, 0, 0, lpYesByUs},
      {LockOp::ClearAll, 0, 0}, {LockOp::IsRead, 0, 0, 0, 0, lpNotAtAll}, {LockOp::ReleaseRead, 0, 0, 0, 0, kFalse}}},
    {"TransactionOwnsTheTableUntilItEnds",
     {{LockOp::Record, 0, 0, 1, 1, lrGrantedNew}, {LockOp::ReleaseRecord, 0, 0, 1, 1, kTrue},
      {LockOp::Record, 1, 0, 2, 2, lrConflictTransaction}, {LockOp::Read, 1, 0, 0, 2, lrConflictTransaction},
      {LockOp::Write, 1, 0, 0, 2, lrConflictTransaction}, {LockOp::Record, 1, 0, 2, 0, lrConflictTransaction},
      {LockOp::Record, 0, 0, 2, 1, lrGrantedNew}, {LockOp::Record, 1, 0, 2, 2, lrConflictCursorRecordLockSingle},
      {LockOp::EndTrans, 0, 0, 0, 2}, {LockOp::Record, 1, 0, 3, 2, lrConflictTransaction},
      {LockOp::EndTrans, 0, 0, 0, 1}, {LockOp::Record, 1, 0, 3, 2, lrGrantedNew}}},
    {"ReleaseByAnotherCursorStillAdoptsTheTransaction",
     {{LockOp::Record, 0, 0, 1, 0, lrGrantedNew}, {LockOp::ReleaseRecord, 1, 0, 1, 2, kFalse},
      {LockOp::Record, 0, 0, 3, 1, lrConflictTransaction}, {LockOp::ReleaseRecord, 0, 0, 9, 1, kFalse},
      {LockOp::Record, 0, 0, 3, 1, lrConflictTransaction}}},
    {"BrokenTransactionIsNotAdopted",
     {{LockOp::Corrupt, 0, 0, 0, 1}, {LockOp::Record, 0, 0, 1, 1, lrGrantedNew}, {LockOp::ReleaseRecord, 0, 0, 1, 1, kTrue},
      {LockOp::Record, 1, 0, 2, 2, lrGrantedNew}}},
    {"ReadCountsSurviveASecondReader",
     {{LockOp::Read, 0, 0, 0, 0, lrGrantedNew}, {LockOp::Read, 0, 0, 0, 0, lrGrantedExisting},
      {LockOp::Read, 0, 0, 0, 0, lrGrantedExisting}, {LockOp::Read, 1, 0, 0, 0, lrGrantedNew},
      {LockOp::ReleaseRead, 1, 0, 0, 0, kTrue}, {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue},
      {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue}, {LockOp::IsRead, 1, 0, 0, 0, lpYesByAnother},
      {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue}, {LockOp::ReleaseRead, 0, 0, 0, 0, kFalse},
      {LockOp::IsRead, 0, 0, 0, 0, lpNotAtAll}, {LockOp::Read, 0, 0, 0, 0, lrGrantedNew}}},
    {"OnlyTheReaderReleasesItsReadLock",
     {{LockOp::Read, 0, 0, 0, 0, lrGrantedNew}, {LockOp::ReleaseRead, 0, 1, 0, 0, kFalse},
      {LockOp::ReleaseRead, 1, 0, 0, 0, kFalse}, {LockOp::IsRead, 0, 0, 0, 0, lpYesByUs},
      {LockOp::IsRead, 0, 1, 0, 0, lpYesByAnother}, {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue},
      {LockOp::ReleaseRead, 0, 0, 0, 0, kFalse}}},
    {"ReadLockAfterTheTransactionEnded",
     {{LockOp::Record, 0, 0, 1, 2, lrGrantedNew}, {LockOp::ReleaseRecord, 0, 0, 1, 2, kTrue},
      {LockOp::Read, 0, 0, 0, 3, lrConflictTransaction}, {LockOp::Read, 0, 0, 0, 2, lrGrantedNew},
      {LockOp::ReleaseRead, 0, 0, 0, 0, kTrue}, {LockOp::EndTrans, 0, 0, 0, 2},
      {LockOp::Read, 0, 0, 0, 3, lrGrantedNew}, {LockOp::Record, 1, 0, 1, 0, lrConflictCursorReadLockSingle}}},
    {"ConditionalConflictAnswersAtOnce",
     {{LockOp::Record, 1, 0, 4, 0, lrGrantedNew}, {LockOp::Record, 0, 0, 4, 0, lrConflictCursorRecordLockSingle, true},
      {LockOp::Record, 0, 0, -4, 0, lrGrantedNew, true}}},
};

// The container and the transactions outlive each case. Each case therefore begins by clearing
// every cursor's locks and ending every transaction made so far. With no deadline no step waits,
// so the queue must be empty after every case.
TEST_F(TableLockContainerTest, EdgeCases) {
  for (const EdgeCase& edge : kEdgeCases) {
    SCOPED_TRACE(edge.name);
    for (auto& session : world.Cursors)
      for (TnxAbstractCursor* cursor : session) container.ClearAllLocks(cursor);
    for (TnxBaseTransaction* trans : transactions) container.EndTransaction(trans);
    for (size_t i = 0; i < edge.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(Run(edge.steps[i]), edge.steps[i].expect);
    }
    EXPECT_TRUE(container.State().Queue.empty());
  }
}

TEST_F(TableLockContainerTest, ReadLocksAreOrderedByHandleAndRecordLocksBySignedRefNr) {
  // Locks are taken from the last session and cursor down, so they arrive in reverse. The list
  // must still end up sorted by handle, and each handle must equal its cursor's RemoteID.
  for (int s = LockWorld::kSessions - 1; s >= 0; --s)
    for (int c = 1; c >= 0; --c) ASSERT_EQ(container.GetReadLock(nullptr, world.Cursor(s, c), true, nullptr), lrGrantedNew);
  TnxLockContainerState state = container.State();
  ASSERT_EQ(state.ReadLocks.size(), 6u);
  for (size_t i = 0; i < state.ReadLocks.size(); ++i) {
    EXPECT_EQ(state.ReadLocks[i].clHandle, state.ReadLocks[i].clCursor->RemoteID());
    if (i) {
      EXPECT_LT(state.ReadLocks[i - 1].clHandle, state.ReadLocks[i].clHandle);
    }
  }
  for (auto& session : world.Cursors)
    for (TnxAbstractCursor* cursor : session) container.ClearAllLocks(cursor);
  // The values cover zero, the sign and both extremes. A signed order puts INT64_MIN first and
  // 0x7FFFFFFF00000001 last; an unsigned order would put the negative ones after it.
  for (TnxRefNr refNr : {TnxRefNr(5), TnxRefNr(-3), TnxRefNr(INT64_MIN), TnxRefNr(0x7FFFFFFF00000001), TnxRefNr(0)})
    ASSERT_EQ(container.GetRecordLock(nullptr, world.Cursor(0), refNr, true, nullptr), lrGrantedNew);
  std::vector<TnxRefNr> order;
  for (const TnxRecordLock& lock : container.State().RecordLocks) order.push_back(lock.rlRefNr);
  EXPECT_EQ(order, (std::vector<TnxRefNr>{INT64_MIN, -3, 0, 5, 0x7FFFFFFF00000001}));
}

TEST_F(TableLockContainerTest, ManyRecordLocksGrowTheListAndStaySorted) {
  // Inserting 200 down to 1 makes every new lock the lowest so far. Even RefNrs go to cursor 0 and
  // odd ones to cursor 1.
  for (TnxRefNr refNr = 200; refNr > 0; --refNr)
    ASSERT_EQ(container.GetRecordLock(nullptr, world.Cursor(int(refNr % 2)), refNr, true, nullptr), lrGrantedNew);
  TnxLockContainerState state = container.State();
  ASSERT_EQ(state.RecordLocks.size(), 200u);
  for (size_t i = 0; i < state.RecordLocks.size(); ++i) EXPECT_EQ(state.RecordLocks[i].rlRefNr, TnxRefNr(i + 1));
  // Clearing cursor 1 removes the odd RefNrs, so 2, 4 … 200 remain and index i holds 2i + 2.
  container.ClearRecordLocks(world.Cursor(1));
  state = container.State();
  ASSERT_EQ(state.RecordLocks.size(), 100u);
  for (size_t i = 0; i < state.RecordLocks.size(); ++i) EXPECT_EQ(state.RecordLocks[i].rlRefNr, TnxRefNr(2 * i + 2));
}

// Beyond what fits beside the cursor in one word the counts carry on in
// the list.
TEST_F(TableLockContainerTest, DeeplyNestedReadLocksKeepEveryCount) {
  // Every request after the first must answer lrGrantedExisting while the list keeps a single
  // entry. Exactly 70000 releases must succeed before one reports false.
  constexpr int kDepth = 70000;
  TnxAbstractCursor* cursor = world.Cursor(0);
  for (int i = 0; i < kDepth; ++i)
    ASSERT_EQ(container.GetReadLock(nullptr, cursor, false, nullptr), i ? lrGrantedExisting : lrGrantedNew) << i;
  TnxLockContainerState state = container.State();
  ASSERT_EQ(state.ReadLocks.size(), 1u);
  EXPECT_EQ(state.ReadLocks[0].clCount, kDepth);
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(container.ReleaseReadLock(cursor)) << i;
  EXPECT_FALSE(container.ReleaseReadLock(cursor));
  EXPECT_EQ(container.IsReadLocked(cursor), lpNotAtAll);
}

// Readers that pass without the gate race writers and record lockers that
// take it: no grant ever overlaps a conflicting one, and what a writer
// wrote is seen by the next reader (ThreadSanitizer checks the ordering).
TEST_F(TableLockContainerTest, ReadersRacingWritersNeverOverlap) {
  constexpr int kRounds = 3000;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false}, wrongAnswer{false};
  // A plain int written only under the write lock and read only under a read lock. ThreadSanitizer
  // reports a race on it if the container ever lets a reader in without ordering it after the last
  // writer.
  int table = 0;
  // Requests are conditional, so a conflict answers at once. The only refusals allowed are the
  // writer's write lock and the record locker's single record lock. Every third round also nests a
  // second read lock, which must answer lrGrantedExisting and needs its own release.
  auto reader = [&](TnxAbstractCursor* aCursor) {
    for (int i = 0; i < kRounds; ++i) {
      TnxLockResult first = container.GetReadLock(nullptr, aCursor, true, nullptr);
      if (first != lrGrantedNew) {
        if (first != lrConflictCursorWriteLock && first != lrConflictCursorRecordLockSingle) wrongAnswer = true;
        continue;
      }
      // Before the counters, whose own ordering would hide a missing one.
      volatile int seen = table;
      (void)seen;
      readers.fetch_add(1);
      // Any write or record lock counted while this read lock is held means two conflicting grants
      // overlapped.
      if (writers.load() != 0) overlap = true;
      const bool nested = i % 3 == 0;
      if (nested && container.GetReadLock(nullptr, aCursor, true, nullptr) != lrGrantedExisting) wrongAnswer = true;
      readers.fetch_sub(1);
      if (nested && !container.ReleaseReadLock(aCursor)) wrongAnswer = true;
      if (!container.ReleaseReadLock(aCursor)) wrongAnswer = true;
    }
  };
  // One writer takes the write lock and bumps table. The other takes record lock 1 and does not
  // touch table. Both are checked only against readers, and any refusal just skips the round.
  auto writer = [&](TnxAbstractCursor* aCursor, bool aRecord) {
    for (int i = 0; i < kRounds; ++i) {
      TnxLockResult result = aRecord ? container.GetRecordLock(nullptr, aCursor, 1, true, nullptr)
                                     : container.GetWriteLock(nullptr, aCursor, true, nullptr);
      if (result != lrGrantedNew) continue;
      if (!aRecord) ++table;
      writers.fetch_add(1);
      if (readers.load() != 0) overlap = true;
      writers.fetch_sub(1);
      if (!(aRecord ? container.ReleaseRecordLock(aCursor, 1, nullptr) : container.ReleaseWriteLock(aCursor)))
        wrongAnswer = true;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader, world.Cursor(0, 0));
  threads.emplace_back(reader, world.Cursor(1, 0));
  threads.emplace_back(writer, world.Cursor(2, 0), false);
  threads.emplace_back(writer, world.Cursor(2, 1), true);
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(wrongAnswer);
  // Once all threads have joined, every lock must be gone: no read or record entries and no write
  // holder.
  TnxLockContainerState state = container.State();
  EXPECT_TRUE(state.ReadLocks.empty());
  EXPECT_TRUE(state.RecordLocks.empty());
  EXPECT_EQ(state.WriteLockCursor, nullptr);
}

// ---- refusal texts ----

std::u16string Tags(std::u16string_view aRequest, std::u16string_view aResult) {
  // Builds the three tags that follow a refusal's first line: the lock type (content), the request
  // kind and the result name.
  return nxMessageTag(u"LockError.Type", u"content") + nxMessageTag(u"LockError.Request", aRequest) +
         nxMessageTag(u"LockError.Result", aResult);
}

// LowerHandle: of the read locks of sessions 1 and 2, the list keeps the one
// with the lower cursor handle first, and that is the one named.
enum class Who { Session1, Session2, Unknown, Same, LowerHandle };

// The setup steps run first. The request, which defaults to session 0's cursor 0 with no
// transaction, must be refused. The expected text is firstLine, a blank line, and then a part
// chosen by who.
struct ReasonCase {
  const char* name;
  std::vector<Step> setup;
  Step request;
  std::u16string firstLine;
  Who who;
};

TEST_F(TableLockContainerTest, RefusalTexts) {
  const ReasonCase cases[] = {
      {"WriteLock", {{LockOp::Write, 1}}, {LockOp::Read},
       u"The requested content read lock could not be granted due to a write lock conflict." +
           Tags(u"lrtReadLock", u"lrConflictCursorWriteLock"),
       Who::Session1},
      {"ReadLockSingle", {{LockOp::Read, 1}}, {LockOp::Write},
       u"The requested content write lock could not be granted due to a read lock conflict." +
           Tags(u"lrtWriteLock", u"lrConflictCursorReadLockSingle"),
       Who::Session1},
      {"ReadLockMultiple", {{LockOp::Read, 1}, {LockOp::Read, 2}}, {LockOp::Record, 0, 0, 1},
       u"The requested content record lock could not be granted due to multiple read lock conflicts." +
           Tags(u"lrtRecordLock", u"lrConflictCursorReadLockMultiple"),
       Who::LowerHandle},
      {"RecordLockSingle", {{LockOp::Record, 2, 0, 1}}, {LockOp::Record, 0, 0, 1},
       u"The requested content record lock could not be granted due to a record lock conflict." +
           Tags(u"lrtRecordLock", u"lrConflictCursorRecordLockSingle"),
       Who::Session2},
      {"RecordLockMultiple", {{LockOp::Record, 1, 0, 1}, {LockOp::Record, 2, 0, 2}}, {LockOp::Write},
       u"The requested content write lock could not be granted due to multiple record lock conflicts." +
           Tags(u"lrtWriteLock", u"lrConflictCursorRecordLockMultiple"),
       Who::Session2},
      {"Transaction", {{LockOp::Record, 1, 0, 1, 2}, {LockOp::ReleaseRecord, 1, 0, 1, 2}}, {LockOp::Record, 0, 0, 5, 1},
       u"The requested content record lock could not be granted due to a transaction conflict." +
           Tags(u"lrtRecordLock", u"lrConflictTransaction"),
       Who::Session1},
      {"TransactionOfNoSession", {{LockOp::Record, 1, 0, 1, 4}, {LockOp::ReleaseRecord, 1, 0, 1, 4}}, {LockOp::Read, 0, 0, 0, 1},
       u"The requested content read lock could not be granted due to a transaction conflict." +
           Tags(u"lrtReadLock", u"lrConflictTransaction"),
       Who::Unknown},
      {"SameSession", {{LockOp::Record, 0, 1, 1}}, {LockOp::Read},
       u"The requested content read lock could not be granted due to a record lock conflict." +
           Tags(u"lrtReadLock", u"lrConflictCursorRecordLockSingle"),
       Who::Same},
      {"SameSessionTransaction", {{LockOp::Record, 0, 1, 1, 1}, {LockOp::ReleaseRecord, 0, 1, 1, 1}}, {LockOp::Write, 0, 0, 0, 2},
       u"The requested content write lock could not be granted due to a transaction conflict." +
           Tags(u"lrtWriteLock", u"lrConflictTransaction"),
       Who::Same},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& session : world.Cursors)
      for (TnxAbstractCursor* cursor : session) container.ClearAllLocks(cursor);
    // Trans makes transactions 1 to 4 if they are missing. Ending each one leaves no transaction
    // owning the table.
    for (int t = 1; t <= 4; ++t) container.EndTransaction(Trans(t));
    for (const Step& step : c.setup) Run(step);
    // The reason is preloaded with a stray line and SameSession set to true. Because the expected
    // text lacks that line and the flag is compared afterwards, the refusal must replace the text
    // and set the flag in both directions.
    reason.Add(u"left over");
    reason.SameSession = true;
    // Every refusal result compares at or above lrConflictUnknown; the test relies on that order.
    EXPECT_GE(Run(c.request), int(lrConflictUnknown));

    platform::TStringList expected;
    expected.Add(c.firstLine);
    expected.Add(u"");
    switch (c.who) {
      case Who::Session1:
      case Who::Session2:
        expected.Add(u"The conflict occurred with the following session:");
        world.Sessions[c.who == Who::Session1 ? 1 : 2]->GetUserInfo(expected);
        break;
      case Who::LowerHandle:
        expected.Add(u"The conflict occurred with the following session:");
        // With two conflicting readers, the session named is the one whose cursor 0 has the lower
        // RemoteID.
        world.Sessions[world.Cursor(1)->RemoteID() < world.Cursor(2)->RemoteID() ? 1 : 2]->GetUserInfo(expected);
        break;
      case Who::Unknown:
        // Transaction 4 belongs to no session, so the conflict names no user and adds the
        // unknown-session tag.
        expected.Add(u"The conflict occurred with an unknown session." +
                     nxMessageTag(u"LockError.UnknownSession", u"1"));
        break;
      // A conflict within the requester's own session adds only the same-session tag and no user
      // details.
      case Who::Same: expected.Add(nxMessageTag(u"LockError.SameSession", u"1")); break;
    }
    EXPECT_EQ(reason.Text(), expected.Text());
    EXPECT_EQ(reason.SameSession, c.who == Who::Same);
  }
}

// A grant leaves the earlier text in place; the trailing CRLF is what Text puts after the only
// line. A refusal with a null reason is still answered normally.
TEST_F(TableLockContainerTest, GrantsLeaveTheReasonAlone) {
  reason.Add(u"untouched");
  EXPECT_EQ(container.GetWriteLock(nullptr, world.Cursor(0), false, &reason), lrGrantedNew);
  EXPECT_EQ(reason.Text(), u"untouched\r\n");
  EXPECT_EQ(container.GetReadLock(nullptr, world.Cursor(1), false, nullptr), lrConflictCursorWriteLock);
}

// A cursor freed with its session conflicts with its own session's locks
// as with a stranger's: it must not be waved through as "same session".
TEST_F(TableLockContainerTest, CursorOfASessionBeingFreedCountsAsAnotherSession) {
  // Makes a cursor on database 0 outside LockWorld's cursor grid, which takes record lock 1 with
  // no transaction.
  auto cursor = nxCreateServerObject<testing::MemorySqlCursor>(world.Databases[0], 0, *world.engine,
                                                              std::u16string(u"Customers"), nullptr);
  ASSERT_EQ(container.GetRecordLock(nullptr, cursor.get(), 1, false, nullptr), lrGrantedNew);
  TnxLockResult result = lrGrantedNew;
  bool sessionDying = false;
  int calls = 0;
  // Runs while session 0 is being freed. Only the first call acts. It requests a read lock on the
  // dying cursor, which must conflict with the cursor's own record lock as if another session held
  // it. It then clears that cursor's locks, so the container is empty afterwards.
  cursor->DuringPrepareDestroy = [&](testing::MemorySqlCursor& aCursor) {
    if (calls++) return;  // the session prepares its children more than once
    sessionDying = aCursor.Database()->Session()->Destroying();
    result = container.GetReadLock(nullptr, &aCursor, false, &reason);
    container.ClearAllLocks(&aCursor);
  };
  // Ownership passes to the session, whose Free reaches the cursor's destroy preparation and so
  // the hook above.
  cursor.release();
  platform::TStringList userInfo;
  world.Sessions[0]->GetUserInfo(userInfo);
  world.Sessions[0]->Free();
  ASSERT_TRUE(sessionDying);
  EXPECT_EQ(result, lrConflictCursorRecordLockSingle);
  EXPECT_FALSE(reason.SameSession);
  // Index 2 is the line after the first line and the blank line, where the session header must
  // appear.
  ASSERT_GE(reason.Count(), 3);
  EXPECT_EQ(reason[2], u"The conflict occurred with the following session:");
  EXPECT_TRUE(container.State().RecordLocks.empty());
}

TEST_F(TableLockContainerTest, ExceptionDataDescribesLocksAndQueue) {
  // Cursor 0 holds a read lock nested twice and cursor 1 holds one. The dump is checked only for
  // each part appearing somewhere in the text.
  ASSERT_EQ(container.GetReadLock(nullptr, world.Cursor(0), false, nullptr), lrGrantedNew);
  ASSERT_EQ(container.GetReadLock(nullptr, world.Cursor(0), false, nullptr), lrGrantedExisting);
  ASSERT_EQ(container.GetReadLock(nullptr, world.Cursor(1), false, nullptr), lrGrantedNew);
  TnxExceptionDataRef data = nxCreateExceptionDataContainer(u"ExceptionData");
  container.GetExceptionData(*data);
  std::u16string text = data->ToString();
  for (std::u16string_view part : {u"ActiveLocks", u"TableLocks", u"WriteLock", u"ReadLocks", u"[1]",
                                   u"RecordLocks", u"WaitingLockRequest"})
    EXPECT_NE(text.find(part), std::u16string::npos) << std::string(part.begin(), part.end());
}

// ---- waiting ----

class TableLockContainerWaitTest : public TableLockContainerTest {
protected:
  // Bounded: the queue reaches the length within two seconds.
  bool AwaitQueueLength(size_t aLength) {
    // Up to 2000 tries, 1 ms apart.
    for (int i = 0; i < 2000; ++i) {
      if (container.State().Queue.size() == aLength) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Cursor 0 of sessions 0, 1 and 2.
  TnxAbstractCursor* A() { return world.Cursor(0); }
  TnxAbstractCursor* B() { return world.Cursor(1); }
  TnxAbstractCursor* C() { return world.Cursor(2); }
};

TEST_F(TableLockContainerWaitTest, WaitersAreGrantedInArrivalOrderAfterTheRelease) {
  // A holds the write lock. B queues first, and C starts only after B is seen in the queue. Each
  // waiter records id × 10 + result, so the expected 10 then 20 means B and then C were each
  // granted new.
  ASSERT_EQ(container.GetWriteLock(nullptr, A(), false, nullptr), lrGrantedNew);
  std::mutex mutex;
  std::vector<int> order;
  auto waiter = [&](TnxAbstractCursor* aCursor, int aId) {
    nxSetTimeout(20000, true);
    TnxLockResult result = container.GetWriteLock(nullptr, aCursor, false, nullptr);
    {
      std::lock_guard lock(mutex);
      order.push_back(aId * 10 + result);
    }
    // Each waiter releases at once, so the next one in the queue can be granted.
    container.ReleaseWriteLock(aCursor);
  };
  std::thread first(waiter, B(), 1);
  ASSERT_TRUE(AwaitQueueLength(1));
  std::thread second(waiter, C(), 2);
  // The queue length is checked only after the release and the joins, so a failed check cannot
  // leave both threads blocked behind A's lock.
  bool queued = AwaitQueueLength(2);
  container.ReleaseWriteLock(A());
  first.join();
  second.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(order, (std::vector<int>{10, 20}));
  EXPECT_TRUE(container.State().Queue.empty());
}

TEST_F(TableLockContainerWaitTest, WaitEndsAtTheDeadlineWithTheConflict) {
  // A never releases. B's wait of 30 runs out, it answers with the write-lock conflict, its reason
  // names A's session, and it leaves the queue.
  ASSERT_EQ(container.GetWriteLock(nullptr, A(), false, nullptr), lrGrantedNew);
  TnxLockResult result = lrGrantedNew;
  std::thread waiter([&] {
    nxSetTimeout(30, true);
    result = container.GetReadLock(nullptr, B(), false, &reason);
  });
  waiter.join();
  EXPECT_EQ(result, lrConflictCursorWriteLock);
  ASSERT_GE(reason.Count(), 3);
  EXPECT_EQ(reason[2], u"The conflict occurred with the following session:");
  EXPECT_TRUE(container.State().Queue.empty());
}

// Stands in for the waits of chosen cursors and counts the signals each
// cursor's requests got.
class ScriptedHook : public InxLockWaitHook {
public:
  // Wait calls the script stored for the waiting cursor; at() throws if a cursor waits without a
  // script.
  std::map<const TnxAbstractCursor*, std::function<bool()>> OnWait;

  // Counts one signal for the request's cursor and wakes any AwaitSignal.
  void Signalled(const TnxWaitingLockRequest& aRequest) noexcept override {
    std::lock_guard lock(mutex);
    ++signals[aRequest.Cursor()];
    cv.notify_all();
  }
  // The script's Boolean is the wait's outcome, and the second argument is ignored. In the tests
  // below, false stands for a wait that ran out.
  bool Wait(const TnxWaitingLockRequest& aRequest, uint32_t) override { return OnWait.at(aRequest.Cursor())(); }
  // At most five seconds; takes the signal.
  bool AwaitSignal(const TnxAbstractCursor* aCursor) {
    // Gives up after five seconds. A signal that arrives is consumed, so each wait needs its own
    // signal.
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return signals[aCursor] > 0; })) return false;
    --signals[aCursor];
    return true;
  }

private:
  std::mutex mutex;
  std::condition_variable cv;
  std::map<const TnxAbstractCursor*, int> signals;
};

// The head's wait runs out just as the lock comes free: it takes the lock
// as a conditional request and must still pass the turn on.
TEST_F(TableLockContainerWaitTest, HeadThatTimesOutPassesTheTurnOn) {
  ScriptedHook hook;
  container.SetWaitHook(&hook);
  ASSERT_EQ(container.GetWriteLock(nullptr, A(), false, nullptr), lrGrantedNew);
  // Once B and C are both queued, B's script frees A's write lock and then reports that its wait
  // ran out. B still gets the lock and must signal C.
  hook.OnWait[B()] = [&] {
    if (AwaitQueueLength(2)) container.ReleaseWriteLock(A());
    return false;
  };
  std::atomic<int> secondWoken{-1};
  // C's wait succeeds only if B's hand-over signals it; secondWoken records 1 or 0.
  hook.OnWait[C()] = [&] {
    bool woken = hook.AwaitSignal(C());
    secondWoken = woken;
    return woken;
  };
  TnxLockResult first = lrConflictUnknown, second = lrConflictUnknown;
  std::thread head([&] {
    nxSetTimeout(60000, true);
    first = container.GetReadLock(nullptr, B(), false, nullptr);
  });
  bool headQueued = AwaitQueueLength(1);
  std::thread behind([&] {
    nxSetTimeout(60000, true);
    second = container.GetReadLock(nullptr, C(), false, nullptr);
  });
  head.join();
  behind.join();
  // The hook is detached before it goes out of scope.
  container.SetWaitHook(nullptr);
  ASSERT_TRUE(headQueued);
  EXPECT_EQ(first, lrGrantedNew);
  EXPECT_EQ(secondWoken, 1);
  EXPECT_EQ(second, lrGrantedNew);
}

// A queued request whose retry cannot grow the record list leaves with the
// exception, takes its entry out of the queue and wakes the next waiter.
TEST_F(TableLockContainerWaitTest, RequestLeavingByAnExceptionFreesItsEntryAndWakesTheNext) {
  ScriptedHook hook;
  container.SetWaitHook(&hook);
  // A takes record locks 1 to 64, which fill the list.
  for (TnxRefNr refNr = 1; refNr <= 64; ++refNr)
    ASSERT_EQ(container.GetRecordLock(nullptr, A(), refNr, false, nullptr), lrGrantedNew);
  // Once both are queued, B's script frees record 1, takes 500 conditionally so the list is full
  // again, and arms a failure for the next allocation. B's retry of record 1 must then grow the
  // list and throws.
  hook.OnWait[B()] = [&] {
    if (AwaitQueueLength(2)) {
      // Record 1 comes free, the list is full again: the retry must grow it.
      container.ReleaseRecordLock(A(), 1, nullptr);
      container.GetRecordLock(nullptr, A(), 500, true, nullptr);
      // The counter is per thread, and this script runs on B's thread, so only B's retry fails.
      tlsFailAfter = 0;
    }
    return true;
  };
  std::atomic<int> secondWoken{-1};
  // C is signalled by B's exit and then reports that its wait ran out. It answers with the
  // conflict against A's many record locks.
  hook.OnWait[C()] = [&] {
    secondWoken = hook.AwaitSignal(C());
    return false;
  };
  bool raised = false;
  TnxLockResult second = lrGrantedNew;
  std::thread head([&] {
    nxSetTimeout(60000, true);
    try {
      container.GetRecordLock(nullptr, B(), 1, false, nullptr);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    // Disarms the failure in case no allocation used it up.
    tlsFailAfter = -1;
  });
  bool headQueued = AwaitQueueLength(1);
  std::thread behind([&] {
    nxSetTimeout(60000, true);
    second = container.GetWriteLock(nullptr, C(), false, nullptr);
  });
  head.join();
  behind.join();
  container.SetWaitHook(nullptr);
  ASSERT_TRUE(headQueued);
  EXPECT_TRUE(raised);
  EXPECT_EQ(secondWoken, 1);
  EXPECT_EQ(second, lrConflictCursorRecordLockMultiple);
  TnxLockContainerState state = container.State();
  EXPECT_TRUE(state.Queue.empty());
  // A keeps 2 to 64 and 500, which is 64 locks again, so the failed growth lost none.
  ASSERT_EQ(state.RecordLocks.size(), 64u);
  EXPECT_EQ(state.RecordLocks.front().rlRefNr, 2);
  EXPECT_EQ(state.RecordLocks.back().rlRefNr, 500);
}

// Transactions that never owned the table end on other threads while one
// hands the table over and takes it back (the race detector watches).
TEST_F(TableLockContainerWaitTest, EndTransactionRacesWithHandOver) {
  // Only owner ever locks. other never owns the table and is ended over and over on a second
  // thread.
  TnxBaseTransaction* owner = Trans(1);
  TnxBaseTransaction* other = Trans(2);
  std::atomic<bool> done{false};
  std::thread ender([&] {
    // Stops once the main loop is done or after 20000 calls.
    for (int i = 0; i < 20000 && !done; ++i) container.EndTransaction(other);
  });
  // In each round, owner takes and releases record 1 and stays the table's transaction until its
  // own EndTransaction. The racing EndTransaction(other) must never clear that ownership.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(container.GetRecordLock(owner, A(), 1, false, nullptr), lrGrantedNew);
    ASSERT_TRUE(container.ReleaseRecordLock(A(), 1, owner));
    ASSERT_EQ(container.State().Trans, owner);
    container.EndTransaction(owner);
  }
  done = true;
  ender.join();
  EXPECT_EQ(container.State().Trans, nullptr);
}

}  // namespace
}  // namespace revurov
