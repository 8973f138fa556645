/*
 * Runs a POSIX thread behind a TThread object whose Execute, OnTerminate and priority are supplied
 * by the user of the class. Start creates the thread once under tStartLock. ThreadProc records the
 * thread id, runs Execute and then DoTerminate, keeps the first exception, and signals
 * tFinishedEvent. WaitFor waits on that event, Join reaps the thread at most once, and destruction
 * terminates and joins before the event is closed.
 */
#include "platform/rtl_thread.h"

#include <pthread.h>

#include <cerrno>

#include "platform/os_thread.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov::platform {

namespace {

// tHandle keeps the pthread_t as a uintptr_t; equal sizes let Start and Join convert between them
// without losing bits.
static_assert(sizeof(pthread_t) == sizeof(uintptr_t));

// Lower priorities get higher nice values, from 19 for tpIdle down to -20 for tpTimeCritical;
// tpHigher, for example, gives -5.
int NiceOf(TThreadPriority aPriority) noexcept {
  switch (aPriority) {
    case TThreadPriority::tpIdle: return 19;
    case TThreadPriority::tpLowest: return 10;
    case TThreadPriority::tpLower: return 5;
    case TThreadPriority::tpNormal: return 0;
    case TThreadPriority::tpHigher: return -5;
    case TThreadPriority::tpHighest: return -10;
    case TThreadPriority::tpTimeCritical: return -20;
  }
  return 0;
}

}  // namespace

TThread::TThread(bool aCreateSuspended) : tCreateSuspended(aCreateSuspended) {
  tFinishedEvent = CreateEvent(true, false);
  if (!tFinishedEvent) throw EOSError(u"CreateEvent", static_cast<uint32_t>(errno));
}

// The join must come before CloseEvent because ThreadProc still calls SetEvent on tFinishedEvent
// at its end.
TThread::~TThread() {
  Terminate();
  Join();
  CloseEvent(tFinishedEvent);
}

// A null pointer is ignored. The thread is stopped and joined while the whole object still exists;
// the destructor's own Join then does nothing because tJoined is set.
void TThread::Free(TThread* aThread) {
  if (!aThread) return;
  aThread->BeforeDestruction();
  delete aThread;
}

void TThread::AfterConstruction() {
  if (!tCreateSuspended) Start();
}

void TThread::BeforeDestruction() {
  Terminate();
  Join();
}

// tStarted is set only after pthread_create succeeds, so a failed Start leaves the thread
// unstarted and a later call tries again.
void TThread::Start() {
  std::lock_guard guard(tStartLock);
  if (tStarted.load(std::memory_order_relaxed)) return;
  pthread_t handle;
  const int rc = pthread_create(&handle, nullptr, &ThreadProc, this);
  if (rc != 0) throw EOSError(u"pthread_create", static_cast<uint32_t>(rc));
  tHandle = static_cast<uintptr_t>(handle);
  tStarted.store(true, std::memory_order_release);
}

// Sets the flag and calls TerminatedSet; nothing here interrupts Execute, so the thread ends only
// when Execute returns.
void TThread::Terminate() {
  tTerminated.store(true, std::memory_order_release);
  TerminatedSet();
}

// A thread that never started returns tReturnValue at once, without waiting.
int32_t TThread::WaitFor() {
  if (Started()) WaitForEvent(tFinishedEvent, kInfinite);
  return tReturnValue;
}

// A thread that never started counts as finished.
bool TThread::WaitForTimeout(uint32_t aTimeoutMs) {
  if (!Started()) return true;
  return WaitForEvent(tFinishedEvent, aTimeoutMs) == kWaitObject0;
}

// Before ThreadProc has stored the id, the priority is only kept; ThreadProc applies it when the
// thread starts.
void TThread::SetPriority(TThreadPriority aPriority) {
  tPriority = aPriority;
  if (ThreadID()) ApplyPriority();
}

void SetCurrentThreadPriority(TThreadPriority aPriority) noexcept {
  SetThreadNice(CurrentThreadId(), NiceOf(aPriority));
}

void TThread::ApplyPriority() noexcept {
  // Per-thread nice values; refused without privileges, then left as is.
  SetThreadNice(ThreadID(), NiceOf(tPriority));
}

void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

// The id is stored first so that SetPriority from another thread can act. An exception from
// OnTerminate is kept only if Execute raised none. The event is set last, after tFinished.
void* TThread::ThreadProc(void* aSelf) {
  auto* self = static_cast<TThread*>(aSelf);
  self->tThreadID.store(CurrentThreadId(), std::memory_order_release);
  if (self->tPriority != TThreadPriority::tpNormal) self->ApplyPriority();
  try {
    self->Execute();
  } catch (...) {
    self->tFatalException = std::current_exception();
  }
  try {
    self->DoTerminate();
  } catch (...) {
    if (!self->tFatalException) self->tFatalException = std::current_exception();
  }
  self->tFinished.store(true, std::memory_order_release);
  SetEvent(self->tFinishedEvent);
  return nullptr;
}

// Holding tStartLock keeps Join from racing Start; a thread that never started is not joined.
void TThread::Join() noexcept {
  std::lock_guard guard(tStartLock);
  if (!tStarted.load(std::memory_order_relaxed) || tJoined) return;
  pthread_join(static_cast<pthread_t>(tHandle), nullptr);
  tJoined = true;
}

}  // namespace revurov::platform
