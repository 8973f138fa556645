// The client's callback and heartbeat threads and the server's watchdog,
// owned by their pooled transport from its start to its stop.
//
// Contract:
// - A callback thread takes a pooled connection and registers it as a
//   callback connection (type 30, acknowledged by 31) before NewThread
//   returns: a refusal raises there, in the transport's start. Then it
//   serves the server's requests on that connection, one at a time, until
//   Shutdown, which terminates it and shuts the connection down so that
//   its blocked read ends. The thread frees its connection at its end.
// - Heartbeat: the first keep-alive of a start goes with the first
//   request's new connection; the heartbeat writes it itself only when no
//   request took it within a short grace (at most the interval). Then one
//   per interval, counted from the start, until Shutdown; it ends by itself
//   after its eleventh failed keep-alive.
// - Watchdog: one pass per interval until Shutdown (see
//   TnxBasePooledTransport::btWatchdogStep).
// - Heartbeat and watchdog threads have no start-up step: NewThread returns
//   as soon as the thread exists, without waiting for it to be scheduled
//   (on a busy machine that wait cost the transport's start milliseconds).
// - Steps run under the thread's lock, so Signal, which sets the shutdown
//   flag under it, returns once no step runs and none will: the thread no
//   longer touches its transport, though it may not have ended yet.
// - Shutdown signals and waits for the thread's end, also when the thread
//   has not run yet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lowlevel/sync/thread.h"

namespace revurov {

class TnxBasePooledTransport;
class TnxBaseClientConnection;

// An init thread that waits on a shutdown signal between steps.
class TnxIntervalThread : public TnxInitThread {
public:
  TnxIntervalThread(TnxBasePooledTransport* aTransport, uint32_t aInterval, platform::TThreadPriority aPriority);
  // Starts the thread without waiting for it to run: it has nothing to set
  // up that could fail.
  void AfterConstruction() override;
  void Signal();
  // As Signal, but the thread waits up to aLingerMs for Resume before it
  // ends: a transport started again soon after its stop needs no new thread.
  void Park(uint32_t aLingerMs);
  // A parked thread runs again as a new one would (first step, no failures,
  // aInterval); false when it no longer waits.
  bool Resume(uint32_t aInterval);
  void Shutdown();
  void BeforeDestruction() override;
  int32_t Failures() const noexcept { return itFailures.load(std::memory_order_acquire); }

protected:
  void InnerExecute() override;
  // One step; a raise counts as a failure.
  virtual void Step() = 0;
  // Steps before the first wait.
  virtual bool StepFirst() const { return false; }
  // How long that first step waits; it counts toward the first interval.
  virtual uint32_t FirstStepDelay() const { return 0; }
  // On the thread, under its lock, when Resume took it up again.
  virtual void Resumed() {}

  TnxBasePooledTransport* itTransport;  // owner

private:
  // True when the signal came before aMs ran out.
  bool WaitShutdown(std::unique_lock<std::mutex>& aLock, uint32_t aMs);
  // True when resumed before the linger ran out.
  bool WaitResume(std::unique_lock<std::mutex>& aLock);

  std::mutex itLock;
  std::condition_variable itSignal;
  uint32_t itInterval;      // under itLock
  bool itShutdown = false;  // under itLock
  bool itParked = false;    // under itLock
  bool itResumed = false;   // under itLock
  bool itGone = false;      // under itLock: the steps have ended for good
  uint32_t itLinger = 0;    // under itLock
  std::atomic<int32_t> itFailures{0};
};

class TnxHeartbeatThread : public TnxIntervalThread {
public:
  explicit TnxHeartbeatThread(TnxBasePooledTransport* aTransport);
  std::u16string_view ClassName() const noexcept override { return u"TnxHeartbeatThread"; }

protected:
  void Step() override;
  bool StepFirst() const override { return true; }
  uint32_t FirstStepDelay() const override;
  void Resumed() override;

private:
  bool hbtFirst = true;  // this thread only
};

class TnxWatchdogThread : public TnxIntervalThread {
public:
  explicit TnxWatchdogThread(TnxBasePooledTransport* aTransport);
  std::u16string_view ClassName() const noexcept override { return u"TnxWatchdogThread"; }

protected:
  void Step() override;
};

class TnxBaseCallbackThread : public TnxInitThread {
public:
  explicit TnxBaseCallbackThread(TnxBasePooledTransport* aTransport);
  std::u16string_view ClassName() const noexcept override { return u"TnxBaseCallbackThread"; }
  // Terminates the thread, ends its read and waits for its end.
  void Shutdown();
  void BeforeDestruction() override;

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;

private:
  TnxBasePooledTransport* bctTransport;  // owner
  std::mutex bctLock;
  TnxBaseClientConnection* bctConnection = nullptr;  // under bctLock; freed by the thread
};

}  // namespace revurov
