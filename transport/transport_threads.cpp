/*
 * Runs a transport's background threads. Heartbeat and watchdog threads share one loop that calls
 * Step, then sleeps on a condition variable for the interval until Shutdown sets a flag and wakes
 * it. Raised steps are counted over the thread's whole life. The callback thread takes a pooled
 * connection before it runs, registers it, then reads and dispatches messages until it is
 * terminated or its connection is forced down. The connection pointer is kept under a lock so
 * Shutdown can break the blocking read.
 */
#include "transport/transport_threads.h"

#include <chrono>

#include "lowlevel/errors/error_codes.h"
#include "transport/connection.h"
#include "transport/pooled_transport.h"
#include "transport/transport_exception.h"

namespace revurov {

namespace {

// A thread gives up after this many failed steps in its life.
constexpr int32_t kMaxStepFailures = 10;

}  // namespace

// ---- interval threads ----

TnxIntervalThread::TnxIntervalThread(TnxBasePooledTransport* aTransport, uint32_t aInterval,
                                     platform::TThreadPriority aPriority)
    : TnxInitThread(aPriority), itTransport(aTransport), itInterval(aInterval) {}

void TnxIntervalThread::AfterConstruction() {
  // Skips the init thread's start handshake: with no start-up step there is
  // no failure to hand back. The thread's end-of-work wait is let go first,
  // as the handshake would have done.
  ReleaseWait();
  TnxThread::AfterConstruction();
}

void TnxIntervalThread::Shutdown() {
  {
    std::lock_guard guard(itLock);
    itShutdown = true;
  }
  itSignal.notify_all();
  // WaitFor is called only for a thread that has started and not yet ended.
  if (Started() && !Finished()) WaitFor();
}

void TnxIntervalThread::BeforeDestruction() {
  Shutdown();
  TnxInitThread::BeforeDestruction();
}

bool TnxIntervalThread::WaitShutdown() {
  std::unique_lock lock(itLock);
  // The predicate is checked before sleeping, so a shutdown flagged before the wait returns true
  // at once, and spurious wakeups do not end the wait early.
  return itSignal.wait_for(lock, std::chrono::milliseconds(itInterval), [this] { return itShutdown; });
}

void TnxIntervalThread::InnerExecute() {
  auto step = [this] {
    try {
      Step();
    } catch (...) {
      // The count never resets, so failures need not be consecutive. With the limit at 10, the
      // tenth failure still returns true and the eleventh returns false, which ends the loop.
      if (itFailures.fetch_add(1, std::memory_order_acq_rel) + 1 > kMaxStepFailures) return false;
    }
    return true;
  };
  // Only a thread whose StepFirst is true steps before its first wait. A false step result ends
  // the thread before it waits at all.
  if (StepFirst() && !step()) return;
  while (!WaitShutdown())
    if (!step()) return;
}

TnxHeartbeatThread::TnxHeartbeatThread(TnxBasePooledTransport* aTransport)
    : TnxIntervalThread(aTransport, aTransport->HeartbeatInterval(), aTransport->HeartbeatThreadPriority()) {
}

void TnxHeartbeatThread::Step() {
  // A refused keep-alive is turned into a raise so that it counts as a failed step.
  if (!itTransport->btSendKeepAlive()) throw EnxTransportException(nullptr, nxeLostConnection);
}

TnxWatchdogThread::TnxWatchdogThread(TnxBasePooledTransport* aTransport)
    : TnxIntervalThread(aTransport, aTransport->WatchdogInterval(), aTransport->WatchdogThreadPriority()) {
}

void TnxWatchdogThread::Step() { itTransport->btWatchdogStep(); }

// ---- callback threads ----

TnxBaseCallbackThread::TnxBaseCallbackThread(TnxBasePooledTransport* aTransport)
    : TnxInitThread(aTransport->CallbackThreadPriority()), bctTransport(aTransport) {
}

void TnxBaseCallbackThread::DoBeforeExecute() {
  // The connection is taken before the thread's loop starts. Any raise below frees it again before
  // rethrowing, so a failed registration does not hold a pooled connection.
  TnxBaseClientConnection* connection = bctTransport->btAcquireConnection();
  try {
    if (bctTransport->btCallbackNeedsAck()) {
      bctTransport->Write(connection, bctTransport->TransportID(), 0, 0, 0, nxmtRegisterCallback, 0, 0, 0, nullptr, 0);
      TnxBaseHeader answer;
      connection->Read(answer, nullptr, 0);
      if (answer.bhMsgType != nxmtCallbackRegistered) throw EnxTransportException(nullptr, nxeLostConnection);
      if (answer.bhErrorCode != 0) throw EnxTransportException(nullptr, answer.bhErrorCode);
    }
  } catch (...) {
    connection->Free();
    throw;
  }
  // The connection is published under the lock so that Shutdown can find it and force it down.
  std::lock_guard guard(bctLock);
  bctConnection = connection;
}

void TnxBaseCallbackThread::InnerExecute() {
  TnxBaseClientConnection* connection;
  {
    std::lock_guard guard(bctLock);
    connection = bctConnection;
  }
  try {
    // When no acknowledgement is needed, registration is sent here and no reply is awaited.
    if (!bctTransport->btCallbackNeedsAck())
      bctTransport->Write(connection, bctTransport->TransportID(), 0, 0, 0, nxmtRegisterCallback, 0, 0, 0, nullptr, 0);
    TnxBaseHeader header;
    TnxHeapBuffer body;
    while (!Terminated() && !connection->ForcedDisconnect()) {
      connection->ReadMessage(header, body);
      bctTransport->btProcessCallbackMessage(*connection, header, {body.Data(), body.Size()});
      // A callback connection idles most of its life: it keeps no more
      // than the standard buffer after a large message.
      body.ReleaseAbove(nxStdInBufferSize);
    }
  } catch (...) {
    // The connection is gone: the thread ends with it.
  }
  {
    std::lock_guard guard(bctLock);
    // The shared pointer is cleared under the lock before Free, so Shutdown never reaches a freed
    // connection.
    bctConnection = nullptr;
  }
  connection->ForceDisconnect();
  connection->Free();
}

void TnxBaseCallbackThread::Shutdown() {
  Terminate();
  {
    std::lock_guard guard(bctLock);
    // Forcing the connection down ends the thread's blocked read. Doing it under the lock keeps it
    // from racing with the thread freeing the connection.
    if (bctConnection) bctConnection->ForceDisconnect();
  }
  if (Started() && !Finished()) WaitFor();
}

void TnxBaseCallbackThread::BeforeDestruction() {
  Shutdown();
  TnxInitThread::BeforeDestruction();
}

}  // namespace revurov
