/*
 * Tests the event primitives. A manual event stays set until it is reset. An auto event's signal
 * is taken by exactly one successful wait. Each event exposes a descriptor that can be polled and
 * mirrors the state without consuming it. WaitForEvents reports the lowest signalled index and
 * takes only that event's signal. The tests also cover null handles, timeouts, descriptor
 * exhaustion and thread ids.
 */
#include "platform/os_event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os_thread.h"

namespace revurov::platform {
namespace {

// Closes the handle on scope exit, including when an ASSERT leaves the test early.
struct Owned {
  EventHandle h;
  explicit Owned(EventHandle e) : h(e) {}
  ~Owned() { CloseEvent(h); }
};

// Polls with zero timeout, so the result is 1 only if the descriptor is readable right now.
bool FdReadable(EventHandle e) {
  pollfd p{EventFd(e), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(Event, InitialStateAndResetForms) {
  // Each case makes two zero-time waits in a row. Only an auto event that starts set changes
  // between them, because the first wait takes its signal.
  struct Case {
    bool manual, initial;
    uint32_t first, second;  // results of two zero-time waits
  } cases[] = {
      {true, true, kWaitObject0, kWaitObject0},   // manual stays set
      {false, true, kWaitObject0, kWaitTimeout},  // auto is taken by the wait
      {true, false, kWaitTimeout, kWaitTimeout},
      {false, false, kWaitTimeout, kWaitTimeout},
  };
  for (const Case& c : cases) {
    Owned e(CreateEvent(c.manual, c.initial));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForEvent(e.h, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(WaitForEvent(e.h, 0), c.second) << c.manual << c.initial;
  }
}

// The in-line test follows set, reset and a taking wait, and never takes
// an auto event's signal itself; both kinds of event.
TEST(Event, SignalledTestFollowsTheStateAndTakesNothing) {
  for (bool manual : {true, false}) {
    Owned e(CreateEvent(manual, true));
    ASSERT_NE(e.h, nullptr);
    // The check is repeated to show that it does not consume an auto signal.
    EXPECT_TRUE(EventSignalled(e.h)) << manual;
    EXPECT_TRUE(EventSignalled(e.h)) << manual;
    EXPECT_EQ(WaitForEvent(e.h, 0), kWaitObject0) << manual;
    // After a successful wait, a manual event is still set but an auto event is not.
    EXPECT_EQ(EventSignalled(e.h), manual) << "only a wait takes the auto signal";
    ResetEvent(e.h);
    EXPECT_FALSE(EventSignalled(e.h)) << manual;
    std::thread t([&] { SetEvent(e.h); });
    // Joining first ensures the set from the other thread has finished before the check.
    t.join();
    EXPECT_TRUE(EventSignalled(e.h)) << manual;
  }
}

TEST(Event, DescriptorMirrorsTheState) {
  Owned e(CreateEvent(false, false));
  EXPECT_FALSE(FdReadable(e.h));
  SetEvent(e.h);
  // Sets do not accumulate: after two sets, one wait clears the event, as the checks below show.
  SetEvent(e.h);  // a second set is no second signal
  EXPECT_TRUE(FdReadable(e.h));
  EXPECT_TRUE(FdReadable(e.h));  // polling does not take the signal
  EXPECT_EQ(WaitForEvent(e.h, 0), kWaitObject0);
  EXPECT_FALSE(FdReadable(e.h));
  EXPECT_EQ(WaitForEvent(e.h, 0), kWaitTimeout);
  SetEvent(e.h);
  ResetEvent(e.h);
  EXPECT_FALSE(FdReadable(e.h));
}

TEST(Event, DescriptorTakenLateShowsAnEarlierSignal) {
  // The event is signalled before its descriptor is first asked for, yet poll still sees it.
  Owned e(CreateEvent(true, true));
  EXPECT_TRUE(FdReadable(e.h));
  ResetEvent(e.h);
  EXPECT_FALSE(FdReadable(e.h));
}

// A null handle makes each wait return kWaitFailed, set and reset return false, the descriptor
// come back as -1, and close do nothing.
TEST(Event, NullHandleFails) {
  EXPECT_EQ(WaitForEvent(nullptr, 0), kWaitFailed);
  EXPECT_EQ(WaitForEvent(nullptr, kInfinite), kWaitFailed);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(EventFd(nullptr), -1);
  CloseEvent(nullptr);
}

TEST(Event, TimedWaitRunsOutWithoutReturningEarly) {
  Owned e(CreateEvent(true, false));
  const auto start = std::chrono::steady_clock::now();
  // The steady clock checks that the 30 ms timeout is not cut short.
  EXPECT_EQ(WaitForEvent(e.h, 30), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Event, SignalFromAnotherThreadReleasesAnUnlimitedWait) {
  for (bool manual : {true, false}) {
    Owned e(CreateEvent(manual, false));
    // The set may land before or after the wait starts, and either order must release the wait.
    std::thread t([&] { SetEvent(e.h); });
    EXPECT_EQ(WaitForEvent(e.h, kInfinite), kWaitObject0);
    t.join();
  }
}

// Each signal of an auto event releases exactly one of the waiters.
TEST(Event, AutoEventReleasesOneWaiterPerSignal) {
  // The done event lets the main thread learn that exactly one waiter got through before it
  // signals again.
  Owned e(CreateEvent(false, false));
  Owned done(CreateEvent(false, false));
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      // ASSERT inside the lambda only returns from that thread's function.
      ASSERT_EQ(WaitForEvent(e.h, kInfinite), kWaitObject0);
      released.fetch_add(1);
      SetEvent(done.h);
    });
  for (int i = 1; i <= kWaiters; ++i) {
    // Round i signals once, waits for one release, checks that no signal is left over, and expects
    // exactly i releases in total.
    SetEvent(e.h);
    ASSERT_EQ(WaitForEvent(done.h, kInfinite), kWaitObject0);
    // The signal was taken: nobody else may pass on it.
    EXPECT_EQ(WaitForEvent(e.h, 0), kWaitTimeout);
    EXPECT_EQ(released.load(), i);
  }
  for (auto& t : waiters) t.join();
}

TEST(Event, ManualEventReleasesEveryWaiter) {
  Owned e(CreateEvent(true, false));
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForEvent(e.h, kInfinite), kWaitObject0);
      released.fetch_add(1);
    });
  // One set of a manual event is enough even for waiters that have not yet begun waiting, because
  // the event stays set.
  SetEvent(e.h);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

// A refused descriptor refuses the event, with errno set, rather than
// leaving waits that cannot block.
TEST(Event, ARefusedDescriptorRefusesTheEvent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // A soft limit of zero descriptors makes any new descriptor fail with EMFILE.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  errno = 0;
  const EventHandle refused = CreateEvent(false, false);
  // errno is copied right after CreateEvent, and the limit is restored before the assertions so
  // that a failure cannot leave the process without descriptors.
  const int error = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(error, EMFILE);
  // CloseEvent accepts the null result.
  CloseEvent(refused);
}

TEST(Events, AnswerTheLowestSignalledIndexAndTakeOnlyItsSignal) {
  // With both auto events set, index 0 is reported and only its signal is taken, so b stays set.
  struct Case {
    bool set0, set1;
    uint32_t result;
    bool left0, left1;  // still signalled afterwards (both auto events)
  } cases[] = {
      {false, false, kWaitTimeout, false, false},
      {true, false, kWaitObject0, false, false},
      {false, true, kWaitObject0 + 1, false, false},
      {true, true, kWaitObject0, false, true},
  };
  for (const Case& c : cases) {
    Owned a(CreateEvent(false, c.set0));
    Owned b(CreateEvent(false, c.set1));
    const EventHandle both[] = {a.h, b.h};
    // A signalled event is reported as kWaitObject0 plus its index in the array.
    EXPECT_EQ(WaitForEvents(both, 2, 0), c.result) << c.set0 << c.set1;
    EXPECT_EQ(WaitForEvent(a.h, 0) == kWaitObject0, c.left0) << c.set0 << c.set1;
    EXPECT_EQ(WaitForEvent(b.h, 0) == kWaitObject0, c.left1) << c.set0 << c.set1;
  }
}

TEST(Events, ASignalFromAnotherThreadEndsAnUnlimitedWaitAndTimeOutsRunOut) {
  Owned a(CreateEvent(false, false));
  Owned b(CreateEvent(true, false));
  const EventHandle both[] = {a.h, b.h};
  // With neither event set, the 20 ms wait runs out.
  EXPECT_EQ(WaitForEvents(both, 2, 20), kWaitTimeout);
  std::thread t([&] { SetEvent(b.h); });
  EXPECT_EQ(WaitForEvents(both, 2, kInfinite), kWaitObject0 + 1);
  t.join();
  EXPECT_EQ(WaitForEvent(b.h, 0), kWaitObject0);  // a manual event stays set
}

TEST(Events, BadArgumentsFail) {
  Owned a(CreateEvent(false, true));
  const EventHandle withNull[] = {a.h, nullptr};
  // The wait fails on a null entry, a count of zero, or nine handles.
  EXPECT_EQ(WaitForEvents(withNull, 2, 0), kWaitFailed);
  EXPECT_EQ(WaitForEvents(withNull, 0, 0), kWaitFailed);
  EventHandle many[9] = {a.h, a.h, a.h, a.h, a.h, a.h, a.h, a.h, a.h};
  EXPECT_EQ(WaitForEvents(many, 9, 0), kWaitFailed);
  // a was created set and is still set, so none of the failed calls consumed it.
  EXPECT_EQ(WaitForEvent(a.h, 0), kWaitObject0);  // a failed wait takes nothing
}

TEST(Thread, IdIsStablePerThreadAndDistinct) {
  // Ids are nonzero, stay the same on one thread, and differ between threads.
  const uint32_t mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace revurov::platform
