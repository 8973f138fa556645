/*
 * Tests a reentrant per-session lock that lets one thread in at a time, counts nesting depth, and
 * turns failure reports into timeout results, permanent refusals and a single clean-up callback.
 * The fixture builds each lock with a callback that counts clean-ups and records the thread it ran
 * on. A fake engine clock and a test cancel flag let tests read the lock's timestamps, its
 * recorded waits and the per-thread flag it sets on the owner. Directed tests pin single cases, a
 * sequential model driven by four turn-taking threads checks random operation sequences step by
 * step, and free-running stress tests check exclusion, single consumption of reports and single
 * clean-up under real races.
 */
#include "engine/session_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/deadline_hooks.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/startup.h"
#include "platform/os_thread.h"
#include "support/fake_engine_clock.h"
#include "support/test_cancel_flag.h"

namespace revurov {
namespace {

using testing::TFakeEngineClock;
using testing::TTestCancelFlag;

// The code a call raised, 0 when it returned.
uint32_t CodeOf(const std::function<void()>& aCall) {
  // Only the engine's exception type is turned into a code; any other exception propagates and
  // fails the test.
  try {
    aCall();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A fresh thread gives the lock a different thread identity from the test's own; joining keeps the
// steps in order.
template <class F>
void OnOtherThread(F&& aCall) {
  std::thread t(std::forward<F>(aCall));
  t.join();
}

class SessionLockTest : public ::testing::Test {
protected:
  // The fatal flag is process-wide, so a test that sets it and then fails an assertion must not
  // leave it set for later tests.
  void TearDown() override { nxFatalErrorFlag.store(false); }

  // The clean-up counts itself, records its thread and reports itself done; the permanent-failure
  // tests show that a reporter waiting for clean-up returns once it is signalled.
  platform::TInterfacePtr<TnxSimpleLock> MakeLock() {
    return platform::TInterfacePtr<TnxSimpleLock>(nxCreate<TnxSimpleLock>(
        [this](TnxSimpleLock& aLock) {
          cleanups.fetch_add(1);
          cleanupThread = std::this_thread::get_id();
          aLock.SetFailedCleanupDone();
        },
        TnxSessionStatsRef()));
  }

  // Unlock reports through an in-out parameter; returning it lets tests compare inline, e.g. 9999
  // passed in with a pending failure comes back 9999.
  uint32_t UnlockResult(TnxSimpleLock& aLock, uint32_t aResult = 0) {
    aLock.Unlock(aResult);
    return aResult;
  }

  TnxLowLevelStartupGuard library;
  TTestCancelFlag cancel;
  TFakeEngineClock clock;
  std::atomic<int> cleanups{0};
  std::thread::id cleanupThread;
};

TEST_F(SessionLockTest, ReentryFreesOnlyOnTheLastUnlockAndStampsLastLocked) {
  auto lock = MakeLock();
  EXPECT_EQ(lock->LastLocked(), 0u);
  lock->Lock();
  lock->Lock();
  TFakeEngineClock::Advance(7);
  EXPECT_EQ(UnlockResult(*lock), 0u);
  // While held, LastLocked reports the current time; after the last exit it keeps the time of that
  // exit, even 50 ticks later.
  EXPECT_EQ(lock->LastLocked(), TFakeEngineClock::Now()) << "still held: now";
  uint64_t inside = TFakeEngineClock::Now();
  // At depth 1 the lock is still held, so another thread is refused.
  OnOtherThread([&] { EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeIllegalReentry); });
  EXPECT_EQ(UnlockResult(*lock), 0u);
  TFakeEngineClock::Advance(50);
  EXPECT_EQ(lock->LastLocked(), inside);
  OnOtherThread([&] {
    lock->Lock();
    EXPECT_EQ(UnlockResult(*lock), 0u);
  });
}

TEST_F(SessionLockTest, SecondThreadIsRefusedAndLeavesTheOwnerUntouched) {
  auto lock = MakeLock();
  lock->Lock();
  OnOtherThread([&] {
    // A foreign Unlock is refused as well and must leave no exception hook info on that thread.
    EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeIllegalReentry);
    uint32_t result = 0;
    EXPECT_EQ(CodeOf([&] { lock->Unlock(result); }), nxeIllegalReentry);
    EXPECT_EQ(nxGetThreadExceptionHookInfo(), nullptr);
  });
  // The refused calls changed neither owner nor depth, so two unlocks are needed.
  lock->Lock();  // still the owner, one level deeper
  EXPECT_EQ(UnlockResult(*lock), 0u);
  EXPECT_EQ(UnlockResult(*lock), 0u);
}

TEST_F(SessionLockTest, UnlockWithoutLockIsRefused) {
  auto lock = MakeLock();
  uint32_t result = 0;
  EXPECT_EQ(CodeOf([&] { lock->Unlock(result); }), nxeIllegalReentry);
}

TEST_F(SessionLockTest, FailureWhileIdleRefusesTheNextLockOnceAndGivesTheLevelBack) {
  auto lock = MakeLock();
  // A report while idle stays pending until the next first entry consumes it as a timeout; the
  // refused entry holds nothing.
  lock->Failed(false, false);
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTimeout);
  EXPECT_FALSE(TTestCancelFlag::Flag()->load()) << "cancel flag restored";
  // The refused Lock holds nothing: another thread gets in.
  OnOtherThread([&] {
    lock->Lock();
    EXPECT_EQ(UnlockResult(*lock), 0u);
  });
  lock->Lock();
  EXPECT_EQ(UnlockResult(*lock), 0u);
  // An ordinary failure never runs the clean-up.
  EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(SessionLockTest, FailureWhileInsideCancelsTheOwnerAndTurnsItsResult) {
  struct Case {
    const char* name;
    bool flagBefore;
    uint32_t result;
    uint32_t expected;
  };
  // A pending failure turns a success result into nxeTimeout but leaves an existing error code,
  // and the owner's cancel flag returns to its value from before Lock.
  const Case cases[] = {
      {"success becomes cancelled", false, 0, nxeTimeout},
      {"an error result stays", false, 9999, 9999},
      {"a set cancel flag comes back set", true, 0, nxeTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = MakeLock();
    TTestCancelFlag::Flag()->store(c.flagBefore);
    lock->Lock();
    // Lock saves the entering thread's cancel flag and clears it; the last Unlock restores the
    // saved value.
    EXPECT_FALSE(TTestCancelFlag::Flag()->load()) << "inside, the flag shows the session's failure";
    OnOtherThread([&] { lock->Failed(false, false); });
    EXPECT_TRUE(TTestCancelFlag::Flag()->load());
    EXPECT_EQ(UnlockResult(*lock, c.result), c.expected);
    EXPECT_EQ(TTestCancelFlag::Flag()->load(), c.flagBefore);
    // The Unlock consumed the failure, so this Lock succeeds.
    lock->Lock();  // consumed by the Unlock
    EXPECT_EQ(UnlockResult(*lock), 0u);
    TTestCancelFlag::Flag()->store(false);
  }
  uint32_t code = 0;
  std::u16string message;
  // The last conversion comes from the final case's timeout.
  EnxBaseException::GetLastConvertedException(code, message);
  EXPECT_EQ(code, nxeTimeout);
  EXPECT_EQ(message, u"Processing cancelled. Operation may have partially or fully succeeded");
}

TEST_F(SessionLockTest, RefusedSecondThreadDoesNotConsumeTheOwnersFailure) {
  auto lock = MakeLock();
  lock->Lock();
  OnOtherThread([&] {
    // The report is recorded even though this thread's own Lock is then refused; the refusal must
    // not consume it.
    lock->Failed(false, false);
    EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeIllegalReentry);
  });
  EXPECT_EQ(UnlockResult(*lock), nxeTimeout);
}

TEST_F(SessionLockTest, ReentryDoesNotConsumeAFailure) {
  auto lock = MakeLock();
  lock->Lock();
  lock->Failed(false, false);
  lock->Lock();
  // Only the last exit consumes the failure; at depth 2 the reentry and the inner exit leave it
  // pending.
  EXPECT_EQ(UnlockResult(*lock), 0u);
  EXPECT_EQ(UnlockResult(*lock), nxeTimeout);
}

TEST_F(SessionLockTest, PermanentFailureWhileIdleCleansUpOnTheReporterOnce) {
  auto lock = MakeLock();
  std::thread::id reporter;
  OnOtherThread([&] {
    reporter = std::this_thread::get_id();
    // With nobody inside, the reporter runs the clean-up itself and returns after one wait.
    lock->Failed(true, true);
  });
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(cleanupThread, reporter);
  auto waits = TFakeEngineClock::Waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_TRUE(waits[0].Signalled) << "the reporter returns once the clean-up signalled";
  EXPECT_TRUE(lock->IsFailedPermanent());
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeInvalidHandle);
  // Later reports, permanent or not, must not run the clean-up again.
  lock->Failed(true, false);
  lock->Failed(false, false);
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(SessionLockTest, PermanentFailureWhileInsideCleansUpOnTheLastExit) {
  auto lock = MakeLock();
  lock->Lock();
  lock->Lock();
  OnOtherThread([&] {
    lock->Failed(true, true);
    // The owner is still inside, so the reporter's single wait of kFailedCleanupWait ends
    // unsignalled and no clean-up has run.
    EXPECT_EQ(cleanups.load(), 0);
    auto waits = TFakeEngineClock::Waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].Milliseconds, kFailedCleanupWait);
    EXPECT_FALSE(waits[0].Signalled);
    EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeInvalidHandle);
  });
  EXPECT_TRUE(TTestCancelFlag::Flag()->load());
  EXPECT_EQ(UnlockResult(*lock), 0u);
  EXPECT_EQ(cleanups.load(), 0);
  // Clean-up runs at the owner's last exit, on the owner's thread, and the exit reports success
  // rather than a timeout.
  EXPECT_EQ(UnlockResult(*lock), 0u) << "a permanent failure reports no cancel";
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(cleanupThread, std::this_thread::get_id());
  EXPECT_FALSE(TTestCancelFlag::Flag()->load());
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeInvalidHandle);
}

TEST_F(SessionLockTest, ReporterWaitsInRealTimeUntilTheLastExitSignals) {
  // With the clock hooks cleared, the reporter blocks until the owner's last exit signals the
  // clean-up.
  nxSetEngineClock(nullptr, nullptr, nullptr);
  auto lock = MakeLock();
  std::atomic<bool> inside{false};
  std::thread owner([&] {
    lock->Lock();
    inside.store(true);
    // The report shows in this thread's cancel flag; bounded in time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!TTestCancelFlag::Flag()->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(UnlockResult(*lock), 0u);
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!inside.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  lock->Failed(true, true);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "woken, not timed out";
  owner.join();
  // The clean-up ran on the owner at its exit, not on the reporter.
  EXPECT_NE(cleanupThread, std::this_thread::get_id());
}

// A throwing clean-up must not escape Unlock: the exit returns 0 and the callback ran once.
TEST_F(SessionLockTest, CleanupExceptionsStayInside) {
  auto lock = platform::TInterfacePtr<TnxSimpleLock>(nxCreate<TnxSimpleLock>(
      [this](TnxSimpleLock&) {
        cleanups.fetch_add(1);
        throw std::runtime_error("clean-up failed");
      },
      TnxSessionStatsRef()));
  lock->Lock();
  lock->Failed(true, false);
  EXPECT_EQ(UnlockResult(*lock), 0u);
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(SessionLockTest, FatalErrorFlagRefusesBeforeAnythingElse) {
  auto lock = MakeLock();
  lock->Lock();
  nxFatalErrorFlag.store(true);
  // The fatal flag is checked before ownership, so even the owner's reentry is refused and the
  // depth stays 1.
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTransactionCorrupt) << "even for the owner";
  OnOtherThread([&] { EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTransactionCorrupt); });
  lock->Failed(true, false);
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTransactionCorrupt);
  nxFatalErrorFlag.store(false);
  // This is the last exit, so the pending permanent failure is cleaned up here and later entries
  // see nxeInvalidHandle.
  EXPECT_EQ(UnlockResult(*lock), 0u);
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeInvalidHandle);
}

TEST_F(SessionLockTest, WorksWithoutACancelFlag) {
  // Without the deadline hooks there is no cancel flag, yet failures still surface as timeouts on
  // exit and on entry.
  nxResetDeadlineHooks();
  auto lock = MakeLock();
  lock->Lock();
  lock->Failed(false, false);
  EXPECT_EQ(UnlockResult(*lock), nxeTimeout);
  lock->Failed(false, false);
  EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTimeout);
}

TEST_F(SessionLockTest, StatisticsCountEntriesAndTheRecordClosesWithTheLock) {
  auto stats = TnxSessionStats::Create(u"user", u"here");
  {
    // A null clean-up is accepted when no permanent failure is reported.
    auto lock = platform::TInterfacePtr<TnxSimpleLock>(nxCreate<TnxSimpleLock>(nullptr, stats));
    lock->Lock();
    lock->Lock();
    EXPECT_EQ(TnxSessionStats::Current().get(), stats.get());
    EXPECT_EQ(UnlockResult(*lock), 0u);
    EXPECT_EQ(TnxSessionStats::Current().get(), stats.get());
    EXPECT_EQ(UnlockResult(*lock), 0u);
    // The session's current record is set while the lock is held and cleared at the last exit.
    EXPECT_FALSE(TnxSessionStats::Current());
    lock->Failed(false, false);
    EXPECT_EQ(CodeOf([&] { lock->Lock(); }), nxeTimeout);
    EXPECT_FALSE(TnxSessionStats::Current()) << "a refused Lock starts no period";
    EXPECT_EQ(stats->Closed(), 0.0);
  }
  TnxSessionStatsCounters counters{};
  stats->Update(counters);
  // Two nested entries in one hold count as a single call; the refused entry adds none.
  EXPECT_EQ(counters[sscCalls], 1);
  // The record is closed only when the lock is destroyed at the end of the inner scope.
  EXPECT_NE(stats->Closed(), 0.0);
}

TEST_F(SessionLockTest, QueryInterfaceAnswersTheLockInterface) {
  auto lock = MakeLock();
  void* obj = nullptr;
  ASSERT_EQ(lock->QueryInterface(InxSimpleLock::IID, &obj), platform::S_OK);
  auto* intf = static_cast<InxSimpleLock*>(obj);
  EXPECT_FALSE(intf->IsFailedPermanent());
  intf->Release();
}

// Four threads take turns at random operations; after each, the lock must
// answer as a plain sequential model of it does.
class LockModel {
public:
  static constexpr int kThreads = 4;
  int owner = -1;
  int depth = 0;
  bool failed = false;
  bool permanent = false;
  bool cleaned = false;
  bool fatal = false;
  bool cancel[kThreads] = {};
  bool orig[kThreads] = {};
  int cleanupOn = -1;

  // Checks in this order: fatal flag, permanent failure, foreign owner, reentry, pending failure,
  // then a fresh first entry.
  uint32_t Lock(int t) {
    if (fatal) return nxeTransactionCorrupt;
    if (permanent) return nxeInvalidHandle;
    if (owner >= 0 && owner != t) return nxeIllegalReentry;
    if (owner == t) {
      ++depth;
      return 0;
    }
    if (failed) {
      failed = false;
      return nxeTimeout;
    }
    // Saves and clears the entering thread's cancel flag; the last exit restores it.
    orig[t] = cancel[t];
    cancel[t] = false;
    owner = t;
    depth = 1;
    return 0;
  }
  uint32_t Unlock(int t) {
    if (owner != t) return nxeIllegalReentry;
    if (--depth > 0) return 0;
    uint32_t result = 0;
    cancel[t] = orig[t];
    owner = -1;
    // A permanent failure is cleaned up once by the last exit and reports no timeout; an ordinary
    // one is consumed as nxeTimeout.
    if (permanent) {
      if (!cleaned) cleaned = true, cleanupOn = t;
    } else if (failed) {
      failed = false;
      result = nxeTimeout;
    }
    return result;
  }
  // A report acts only when none is pending or a permanent one still needs clean-up; it marks the
  // owner's cancel flag, and with nobody inside a permanent report is cleaned up by the reporter
  // at once. Two ordinary reports while idle leave one pending failure, so only one Lock returns
  // nxeTimeout.
  void Failed(int t, bool aPermanent) {
    if (aPermanent) permanent = true;
    if (!failed || (permanent && !cleaned)) {
      failed = true;
      if (owner >= 0) cancel[owner] = true;
      if (permanent && !cleaned && owner < 0) cleaned = true, cleanupOn = t;
    }
  }
};

// Gives each index its own thread that runs one job at a time; Run blocks until the job finishes,
// so operations happen strictly in sequence yet on distinct threads.
class TurnTaker {
public:
  explicit TurnTaker(int aThreads) : ttWork(aThreads) {}
  // Runs aWork on thread aThread and waits for it.
  void Run(int aThread, std::function<void()> aWork) {
    std::unique_lock<std::mutex> guard(ttLock);
    ttWork[aThread] = std::move(aWork);
    ttChanged.notify_all();
    ttChanged.wait(guard, [&] { return !ttWork[aThread]; });
  }
  void Stop() {
    std::lock_guard<std::mutex> guard(ttLock);
    ttStop = true;
    ttChanged.notify_all();
  }
  void Serve(int aThread) {
    std::unique_lock<std::mutex> guard(ttLock);
    for (;;) {
      ttChanged.wait(guard, [&] { return ttStop || ttWork[aThread]; });
      // After Stop, a job still pending is run before the worker returns.
      if (!ttWork[aThread]) return;
      guard.unlock();
      ttWork[aThread]();
      guard.lock();
      // Clearing the job and notifying is what lets the waiting Run return.
      ttWork[aThread] = nullptr;
      ttChanged.notify_all();
    }
  }

private:
  std::mutex ttLock;
  std::condition_variable ttChanged;
  std::vector<std::function<void()>> ttWork;
  bool ttStop = false;
};

TEST_F(SessionLockTest, RandomInterleavingsOfFourThreadsFollowTheModel) {
  constexpr int kRuns = 200;
  constexpr int kSteps = 50;  // 10^4 operations in all
  // A fixed seed makes every failing step reproducible from the run and step printed.
  std::mt19937 random(4711);
  TurnTaker turns(LockModel::kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < LockModel::kThreads; ++t) workers.emplace_back([&turns, t] { turns.Serve(t); });

  // A failed assertion leaves the lambda; the workers are stopped after it.
  auto runs = [&] {
  for (int run = 0; run < kRuns; ++run) {
    cleanups.store(0);
    LockModel model;
    auto lock = MakeLock();
    for (int step = 0; step < kSteps; ++step) {
      // Operation mix: 0 to 44 Lock, 45 to 87 Unlock, 88 to 97 a report (one in eight permanent),
      // 98 and 99 toggle the fatal flag.
      int t = static_cast<int>(random() % LockModel::kThreads);
      int op = static_cast<int>(random() % 100);
      uint32_t got = 0;
      uint32_t want = 0;
      bool cancelNow = false;
      std::thread::id who;
      // The thread id is taken first so a clean-up during this step can be matched to the thread
      // that caused it.
      turns.Run(t, [&] { who = std::this_thread::get_id(); });
      int cleanedBefore = model.cleaned;
      if (op < 45) {
        want = model.Lock(t);
        turns.Run(t, [&] {
          got = CodeOf([&] { lock->Lock(); });
        });
      } else if (op < 88) {
        want = model.Unlock(t);
        turns.Run(t, [&] {
          got = CodeOf([&] {
            uint32_t r = 0;
            lock->Unlock(r);
            // A nonzero result becomes an exception, so CodeOf compares it with the model like a
            // Lock error.
            if (r) throw EnxBaseException(r, u"result");
          });
        });
      } else if (op < 98) {
        bool permanent = random() % 8 == 0;
        model.Failed(t, permanent);
        turns.Run(t, [&] {
          lock->Failed(permanent, false);
        });
      } else {
        model.fatal = !model.fatal;
        nxFatalErrorFlag.store(model.fatal);
      }
      // The cancel flag is per thread, so it is read on the same thread the model's entry
      // describes.
      turns.Run(t, [&] { cancelNow = TTestCancelFlag::Flag()->load(); });
      ASSERT_EQ(got, want) << "run " << run << " step " << step << " thread " << t << " op " << op;
      ASSERT_EQ(cancelNow, model.cancel[t]) << "run " << run << " step " << step << " thread " << t << " op " << op << " owner " << model.owner << " failed " << model.failed << " perm " << model.permanent;
      ASSERT_EQ(cleanups.load(), model.cleaned ? 1 : 0) << "run " << run << " step " << step;
      if (!cleanedBefore && model.cleaned) {
        EXPECT_EQ(cleanupThread, who);
      }
    }
    // Leave every thread outside again for the next run.
    nxFatalErrorFlag.store(false);
    model.fatal = false;
    // Draining the owner's depth through the real lock leaves it free for the next run.
    while (model.owner >= 0) {
      int t = model.owner;
      model.Unlock(t);
      turns.Run(t, [&] {
        uint32_t r = 0;
        lock->Unlock(r);
      });
    }
    for (int t = 0; t < LockModel::kThreads; ++t) turns.Run(t, [] { TTestCancelFlag::Flag()->store(false); });
  }
  };
  runs();
  turns.Stop();
  for (auto& w : workers) w.join();
}

// Free running: no turns, so the lock's own word is all that orders them.
TEST_F(SessionLockTest, FreeRunningThreadsCleanUpOnceAndRefuseAfterThePermanentFailure) {
  constexpr int kRounds = 20;
  constexpr int kOps = 500;
  for (int round = 0; round < kRounds; ++round) {
    cleanups.store(0);
    auto lock = MakeLock();
    std::atomic<bool> reported{false};
    std::atomic<int> wrongAfterPermanent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Seeds vary by round and thread so each round interleaves differently.
        std::mt19937 random(round * 10 + t);
        int depth = 0;
        for (int i = 0; i < kOps; ++i) {
          // Thread 0 reports a permanent failure halfway through its operations.
          if (t == 0 && i == kOps / 2) {
            lock->Failed(true, false);
            reported.store(true);
          }
          int op = static_cast<int>(random() % 10);
          if (op < 5 && depth < 3) {
            // Read before Lock, so an entry that raced the report is not judged.
            bool after = reported.load();
            uint32_t code = CodeOf([&] { lock->Lock(); });
            if (code == 0) ++depth;
            if (after && code != nxeInvalidHandle && code != nxeIllegalReentry && code != 0) wrongAfterPermanent++;
            // After the report only reentries may succeed; a depth of 1 means a new first entry
            // got in.
            if (after && code == 0 && depth == 1) wrongAfterPermanent++;  // a first entry after it
          } else if (op < 9 && depth > 0) {
            uint32_t r = 0;
            lock->Unlock(r);
            --depth;
          } else if (op == 9) {
            lock->Failed(false, false);
          }
        }
        while (depth-- > 0) {
          uint32_t r = 0;
          lock->Unlock(r);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongAfterPermanent.load(), 0);
    // However the threads race the report, exactly one clean-up must run.
    EXPECT_EQ(cleanups.load(), 1) << "round " << round;
  }
}


// A bounded wait for a condition another thread makes true.
template <class F>
bool WaitUntil(F&& aDone) {
  // Gives up after 30 seconds and returns false instead of hanging the test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(SessionLockTest, ThreadsRacingForTheLockAreLetInOneAtATime) {
  auto lock = MakeLock();
  {
    SCOPED_TRACE("two threads start together at a free lock");
    constexpr int kRounds = 2000;
    std::barrier sync(2);
    uint32_t codes[2][kRounds] = {};
    auto racer = [&](int aThread) {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        codes[aThread][round] = CodeOf([&] { lock->Lock(); });
        // The winner holds the lock until the loser has tried, so each round must yield exactly
        // one 0 and one nxeIllegalReentry.
        sync.arrive_and_wait();  // the winner stays inside until both answered
        if (codes[aThread][round] == 0) {
          uint32_t r = 0;
          lock->Unlock(r);
          // Storing the exit's result makes a nonzero Unlock fail the check as well.
          codes[aThread][round] = r;
        }
      }
    };
    std::thread other(racer, 1);
    racer(0);
    other.join();
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t a = codes[0][round];
      const uint32_t b = codes[1][round];
      ASSERT_TRUE((a == 0 && b == nxeIllegalReentry) || (a == nxeIllegalReentry && b == 0))
          << "round " << round << ": " << a << ", " << b;
    }
  }
  {
    SCOPED_TRACE("free running entries, re-entries and exits");
    constexpr int kThreads = 4;
    constexpr int kTries = 20000;
    std::atomic<int> inside{0};
    std::atomic<int> together{0};
    std::atomic<int> entered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < kTries; ++i) {
          if (CodeOf([&] { lock->Lock(); }) != 0) continue;
          // A nonzero count on entry means another thread was inside at the same time.
          if (inside.fetch_add(1) != 0) together++;
          entered++;
          const bool again = random() % 4 == 0;
          if (again) lock->Lock();
          for (int spin = static_cast<int>(random() % 16); spin > 0; --spin) platform::CpuRelax();
          // Decremented before the unlocks, so the count is back to zero before another thread can
          // enter.
          inside.fetch_sub(1);
          uint32_t r = 0;
          if (again) lock->Unlock(r);
          lock->Unlock(r);
          if (r != 0) together++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(together.load(), 0);
    EXPECT_GT(entered.load(), 0);
  }
}

// A report lands at any moment of an owner's busy round of entries and
// exits: each is consumed exactly once (by the exit it met, or by the next
// entry), and the leaving thread's cancel flag is never left marked.
TEST_F(SessionLockTest, AReportMeetingTheLastExitIsConsumedOnceAndLeavesNoMarkBehind) {
  constexpr int kReports = 400;
  auto lock = MakeLock();
  std::atomic<int> consumed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> marked{0};
  std::atomic<int> wrong{0};
  std::thread owner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const uint32_t code = CodeOf([&] { lock->Lock(); });
      if (code == 0) {
        uint32_t r = 0;
        lock->Unlock(r);
        if (r == nxeTimeout)
          consumed++;
        else if (r != 0)
          wrong++;
      } else if (code == nxeTimeout) {
        consumed++;
      } else {
        wrong++;
      }
      // exchange reads and clears the flag; one still set after the exit counts as a mark left
      // behind.
      if (TTestCancelFlag::Flag()->exchange(false)) marked++;
    }
  });
  std::mt19937 random(88);
  int reported = 0;
  for (; reported < kReports; ++reported) {
    // One report at a time, so that none merges into an unconsumed one.
    if (!WaitUntil([&] { return consumed.load() == reported; })) break;
    for (int spin = static_cast<int>(random() % 2000); spin > 0; --spin) platform::CpuRelax();
    lock->Failed(false, false);
  }
  // The last report must also be consumed before the owner stops.
  EXPECT_TRUE(WaitUntil([&] { return consumed.load() == reported; }));
  stop.store(true);
  owner.join();
  EXPECT_EQ(reported, kReports);
  EXPECT_EQ(consumed.load(), kReports);
  EXPECT_EQ(marked.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(SessionLockTest, APermanentReportMeetingTheLastExitCleansUpOnce) {
  constexpr int kRounds = 200;
  std::mt19937 random(4242);
  for (int round = 0; round < kRounds; ++round) {
    cleanups.store(0);
    auto lock = MakeLock();
    std::atomic<bool> running{false};
    std::atomic<int> marked{0};
    uint32_t last = 0;
    std::thread owner([&] {
      // Bounded: the report comes within the reporter's spin.
      for (int i = 0; i < 10000000; ++i) {
        running.store(true);
        last = CodeOf([&] { lock->Lock(); });
        if (last != 0) break;
        uint32_t r = 0;
        lock->Unlock(r);
        if (TTestCancelFlag::Flag()->exchange(false)) marked++;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    for (int spin = static_cast<int>(random() % 2000); spin > 0; --spin) platform::CpuRelax();
    lock->Failed(true, false);
    owner.join();
    // The refusal that ended the owner's loop must come from the permanent failure.
    ASSERT_EQ(last, nxeInvalidHandle) << "round " << round;
    // Whether the report met an exit or found the lock idle, the clean-up must run once.
    ASSERT_EQ(cleanups.load(), 1) << "round " << round;
    ASSERT_EQ(marked.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace revurov
