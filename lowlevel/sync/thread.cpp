/*
 * Thread classes built on the runtime's TThread, each level adding one phase. An init thread runs
 * DoBeforeExecute on the new thread while its creator blocks in AfterConstruction; any failure
 * there is rethrown in the creator. A wait thread parks after DoAfterExecute until ReleaseWait,
 * which TnxInitThread calls right after construction. A message thread allocates a window, drains
 * its own queue and idles between messages. A timer thread calls a replaceable wait hook and then
 * Timer. nxSynchronize runs a callable through the platform's synchronise hook.
 */
#include "lowlevel/sync/thread.h"

#include <atomic>
#include <exception>
#include <utility>
#include <mutex>

#include "lowlevel/heap/memory_manager.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::TThreadPriority;

namespace {

struct PriorityIdent {
  TnxThreadPriority Value;
  std::u16string_view Ident;
};
// One identifier per priority, which serves both lookups. Names compare by ASCII case when parsed.
constexpr PriorityIdent kPriorityIdents[] = {
    {nxtpIdle, u"IDLE"},           {nxtpLowest, u"LOWEST"},   {nxtpBelowNormal, u"BELOW_NORMAL"},
    {nxtpNormal, u"NORMAL"},       {nxtpAboveNormal, u"ABOVE_NORMAL"}, {nxtpHighest, u"HIGHEST"},
    {nxtpTimeCritical, u"TIME_CRITICAL"},
};

uint32_t WaitHere(platform::EventHandle aEvent, uint32_t aTimeoutMs) {
  // On the main thread, the message-aware wait hook is used when one is linked in. Other threads,
  // or a program without the hook, use a plain event wait.
  if (nxIsMainThread() && nxPlatformWaitWithMessages) return nxPlatformWaitWithMessages(aEvent, aTimeoutMs);
  return platform::WaitForEvent(aEvent, aTimeoutMs);
}

bool DefaultTimerWait(TnxEvent& aEvent, uint32_t aIntervalMs) {
  // The answer is true when the event fired before the interval ran out. InnerExecute ignores it
  // and tests Terminated itself.
  return aEvent.WaitForQuietly(aIntervalMs) == platform::kWaitObject0;
}
// A function pointer held atomically, so nxSetTimerThreadWait may swap it while timer threads are
// reading it.
std::atomic<TnxTimerWait> gTimerWait{&DefaultTimerWait};

}  // namespace

bool nxThreadPriorityToIdent(TnxThreadPriority aValue, std::u16string& aIdent) {
  for (const PriorityIdent& p : kPriorityIdents)
    if (p.Value == aValue) {
      aIdent = p.Ident;
      return true;
    }
  return false;
}

bool nxIdentToThreadPriority(std::u16string_view aIdent, TnxThreadPriority& aValue) {
  for (const PriorityIdent& p : kPriorityIdents)
    if (platform::AsciiSameText(p.Ident, aIdent)) {
      aValue = p.Value;
      return true;
    }
  return false;
}

// ---- TnxThread ----

TnxThread::TnxThread(bool aCreateSuspended, TThreadPriority aPriority) : TThread(aCreateSuspended) {
  // The priority is applied after the base thread object exists.
  SetPriority(aPriority);
}

void* TnxThread::operator new(std::size_t aSize) { return nxGetMem(aSize); }
void TnxThread::operator delete(void* aPointer) noexcept { nxFreeMem(aPointer); }

const TnxThreadExceptionClass& TnxThread::GetExceptionClass() const { return nxThreadExceptionClass<EnxThread>(); }

void TnxThread::CheckError(uint32_t aErrorCode) const {
  // Zero means success. Any other code is raised with the thread's exception class.
  if (aErrorCode != 0) RaiseError(static_cast<int64_t>(aErrorCode));
}
// The raisers throw; a class record whose raiser returned would be a fault.
void TnxThread::RaiseError(int64_t aErrorCode) const {
  GetExceptionClass().RaiseCode(aErrorCode);
  std::terminate();
}
void TnxThread::RaiseError(std::u16string_view aMessage) const {
  GetExceptionClass().RaiseMessage(aMessage);
  std::terminate();
}

bool TnxThread::WaitForEx(uint32_t aTimeoutMs) {
  // A thread that never started has nothing to wait for, so the wait counts as finished.
  if (!Started()) return true;
  return WaitHere(FinishedEvent(), aTimeoutMs) == platform::kWaitObject0;
}

void TnxThread::Execute() {
  try {
    ThreadExecute();
  } catch (const platform::Exception& e) {
    HandleException(e);
  }
  uint32_t code = 0;
  std::u16string message;
  // The last converted exception keeps its code but loses its message.
  EnxBaseException::GetLastConvertedException(code, message);
  EnxBaseException::SetLastConvertedException(code, u"");
}

// ---- TnxInternalInitThread ----

TnxInternalInitThread::TnxInternalInitThread(TThreadPriority aPriority) : TnxThread(false, aPriority) {
  itInitSemaphore = platform::CreateEvent(false, false);
  // The event is auto-reset and starts unsignalled. Start-up cannot proceed without it, so a
  // failed creation raises the OS error.
  if (!itInitSemaphore) nxRaiseLastOSError(u"TnxInternalInitThread.Create/CreateSemaphore", 0);
}

TnxInternalInitThread::~TnxInternalInitThread() { platform::CloseEvent(itInitSemaphore); }

const TnxThreadExceptionClass& TnxInternalInitThread::GetExceptionClass() const {
  return nxThreadExceptionClass<EnxInternalInitThread>();
}

void TnxInternalInitThread::AfterConstruction() {
  TnxThread::AfterConstruction();
  // The creator blocks here until ThreadExecute has run DoBeforeExecute and signalled the event.
  WaitHere(itInitSemaphore, platform::kInfinite);
  platform::CloseEvent(itInitSemaphore);
  itInitSemaphore = nullptr;
  // std::exchange clears the member, so the start-up failure is thrown once in the creator and not
  // kept by the object.
  if (itInitException) std::rethrow_exception(std::exchange(itInitException, nullptr));
}

void TnxInternalInitThread::ThreadExecute() {
  bool started = true;
  try {
    DoBeforeExecute();
  } catch (...) {
    // A failed start-up marks the thread terminated and skips both InnerExecute and
    // DoAfterExecute.
    Terminate();
    itInitException = std::current_exception();
    started = false;
  }
  // From here the creator may go on (and free this object once the thread
  // has ended): touch nothing of the start-up state after the signal.
  platform::SetEvent(itInitSemaphore);
  if (!started) return;
  std::exception_ptr failure;
  try {
    InnerExecute();
  } catch (...) {
    failure = std::current_exception();
  }
  // DoAfterExecute runs even when InnerExecute threw. The held failure is rethrown afterwards,
  // where Execute hands a platform::Exception to HandleException.
  DoAfterExecute();
  if (failure) std::rethrow_exception(failure);
}

// ---- TnxInternalWaitThread ----

TnxInternalWaitThread::TnxInternalWaitThread(TThreadPriority aPriority) : TnxInternalInitThread(aPriority) {
  wtWaitSemaphore = platform::CreateEvent(false, false);
  if (!wtWaitSemaphore) nxRaiseLastOSError(u"TnxInternalWaitThread.Create/CreateSemaphore", 0);
}

TnxInternalWaitThread::~TnxInternalWaitThread() { platform::CloseEvent(wtWaitSemaphore); }

const TnxThreadExceptionClass& TnxInternalWaitThread::GetExceptionClass() const {
  return nxThreadExceptionClass<EnxInternalWaitThread>();
}

void TnxInternalWaitThread::DoAfterExecute() {
  wtWaiting.store(true, std::memory_order_release);
  // The thread stays alive here until ReleaseWait sets the event.
  WaitHere(wtWaitSemaphore, platform::kInfinite);
}

void TnxInternalWaitThread::ReleaseWait() noexcept { platform::SetEvent(wtWaitSemaphore); }

void TnxInternalWaitThread::BeforeDestruction() {
  // Releasing first lets the parked thread finish, so base destruction does not wait for a thread
  // that is still blocked in DoAfterExecute.
  ReleaseWait();
  TnxInternalInitThread::BeforeDestruction();
}

// ---- TnxInitThread ----

const TnxThreadExceptionClass& TnxInitThread::GetExceptionClass() const {
  return nxThreadExceptionClass<EnxInitThread>();
}

void TnxInitThread::AfterConstruction() {
  TnxInternalWaitThread::AfterConstruction();
  // The event is auto-reset and stays set until a wait takes it, so a release that comes before
  // DoAfterExecute still lets that wait return at once.
  ReleaseWait();
}

// ---- TnxMessageThread ----

const TnxThreadExceptionClass& TnxMessageThread::GetExceptionClass() const {
  return nxThreadExceptionClass<EnxMessageThread>();
}

void TnxMessageThread::BeforeDestruction() {
  // WaitForQuit ends the loop and joins the thread before the base class is torn down.
  WaitForQuit();
  TnxInitThread::BeforeDestruction();
}

void TnxMessageThread::ThreadExecute() {
  mtQueue.Attach();
  try {
    TnxInitThread::ThreadExecute();
  } catch (...) {
    // exchange(0) makes sure the window handle is freed only once. The queue is closed and
    // detached on the error path too.
    if (TnxWindowHandle handle = mtHandle.exchange(0); handle && nxPlatformDeallocateWindow)
      nxPlatformDeallocateWindow(handle);
    mtQueue.Close();
    mtQueue.Detach();
    throw;
  }
  if (TnxWindowHandle handle = mtHandle.exchange(0); handle && nxPlatformDeallocateWindow)
    nxPlatformDeallocateWindow(handle);
  // Senders still waiting get their answer (0) now, not never.
  mtQueue.Close();
  mtQueue.Detach();
}

void TnxMessageThread::DoBeforeExecute() {
  TnxInitThread::DoBeforeExecute();
  if (!nxPlatformAllocateWindow)
    RaiseError(u"No platform implementation is linked into the program");
  // This runs on the new thread, so the window belongs to it. A RaiseError here reaches the
  // creator through AfterConstruction.
  TnxWindowHandle handle = nxPlatformAllocateWindow([this](TnxMessage& aMessage) { DispatchMessage(aMessage); });
  if (!handle) RaiseError(u"The message window could not be created");
  mtHandle.store(handle, std::memory_order_release);
}

void TnxMessageThread::InnerExecute() {
  while (!Terminated()) {
    TnxMessage message;
    if (mtQueue.Peek(message)) {
      HandleMessage(message);
      continue;
    }
    bool done = true;
    try {
      // Idle runs only when the queue is empty. Leaving done false makes the loop come round again
      // instead of sleeping, and an exception from Idle forces a sleep.
      Idle(message, done);
    } catch (const platform::Exception& e) {
      HandleException(e);
      done = true;
    }
    if (done && !Terminated()) mtQueue.WaitMessage(platform::kInfinite);
  }
}

void TnxMessageThread::HandleMessage(TnxMessage& aMessage) {
  // Only a quit message without a window stops the loop. A quit message aimed at a window is
  // dispatched like any other message.
  if (aMessage.Msg == nxWM_QUIT && aMessage.Window == 0) {
    Terminate();
    return;
  }
  bool handled = false;
  try {
    BeforeDispatch(aMessage, handled);
  } catch (const platform::Exception& e) {
    HandleException(e);
  }
  if (handled) return;
  // BeforeDispatch can claim a message and so skip both dispatch and AfterDispatch. Thread
  // messages (Window 0) are not dispatched but still reach AfterDispatch.
  if (aMessage.Window) nxDispatchQueueMessage(aMessage);
  try {
    AfterDispatch(aMessage, aMessage.Result);
  } catch (const platform::Exception& e) {
    HandleException(e);
  }
}

// Wakes a WaitMessage blocked in InnerExecute, so the loop notices Terminated.
void TnxMessageThread::TerminatedSet() { mtQueue.Wake(); }

bool TnxMessageThread::PerformPost(uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  TnxWindowHandle handle = Handle();
  // Returns false when there is no window yet or no post hook is linked in. PerformSend returns 0
  // in the same cases.
  return handle && nxPlatformPostMessage && nxPlatformPostMessage(handle, aMsg, aWParam, aLParam);
}

intptr_t TnxMessageThread::PerformSend(uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  TnxWindowHandle handle = Handle();
  return handle && nxPlatformSendMessage ? nxPlatformSendMessage(handle, aMsg, aWParam, aLParam) : 0;
}

bool TnxMessageThread::PostThreadMessage(uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  // Window 0 makes this a queue message, which HandleMessage does not dispatch to any window.
  return mtQueue.Post(TnxMessage{aMsg, aWParam, aLParam, 0, 0});
}

bool TnxMessageThread::PostQuitMessage() { return PostThreadMessage(nxWM_QUIT, 0, 0); }

void TnxMessageThread::WaitForQuit() {
  // A suspended thread would never read the quit message, so the wait is skipped to avoid a
  // deadlock.
  if (Terminated() || Suspended()) return;
  PostQuitMessage();
  Terminate();
  WaitFor();
}

// ---- timer threads ----

void nxSetTimerThreadWait(TnxTimerWait aWait) noexcept {
  // Passing null restores the default event wait.
  gTimerWait.store(aWait ? aWait : &DefaultTimerWait, std::memory_order_release);
}

TnxTimerThread::TnxTimerThread(uint32_t aInterval, TThreadPriority aPriority)
    : TnxInitThread(aPriority), ttTimerInterval(aInterval) {}

void TnxTimerThread::BeforeDestruction() {
  Terminate();  // also signals the event
  TnxInitThread::BeforeDestruction();
}

void TnxTimerThread::TerminatedSet() { ttTimerEvent.SignalEvent(); }

void TnxTimerThread::InnerExecute() {
  while (!Terminated()) {
    // The hook is reloaded and Interval() is read on each pass, so a change takes effect from the
    // next wait.
    gTimerWait.load(std::memory_order_acquire)(ttTimerEvent, Interval());
    // A Terminate that arrives during the wait signals the event, and this check keeps it from
    // triggering one more Timer call.
    if (Terminated()) break;
    try {
      Timer();
    } catch (const platform::Exception& e) {
      HandleException(e);
    }
  }
}

// ---- synchronisation ----

void nxSynchronize(const std::function<void()>& aMethod) {
  // On the main thread, or without a synchronise hook, the callable runs inline.
  if (nxIsMainThread() || !nxPlatformSynchronize) {
    aMethod();
    return;
  }
  nxPlatformSynchronize(aMethod);
}

}  // namespace revurov
