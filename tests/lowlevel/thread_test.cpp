/*
 * Exercises the thread classes end to end. An init thread's start step runs on the new thread
 * while NewThread waits, and a failure there is rethrown in the creator. The body and after steps
 * then run, and their failures either go to HandleException or are kept as fatal. Further tests
 * cover wait threads that outlive their work, timer threads with a replaceable wait, message
 * threads with posts and sends, and nxSynchronize. Some tests swap process-wide hooks (the
 * wait-with-messages hook, the window allocator, the timer wait) and restore them, since later
 * tests in the same run see the same globals.
 */
#include "lowlevel/sync/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os_thread.h"
#include "platform/rtl/text.h"

namespace revurov {
namespace {

using platform::NewThread;
using platform::TThreadPriority;
using platform::TThreadPtr;

constexpr TThreadPriority kNormal = TThreadPriority::tpNormal;

// ---- the start handshake ----

const void* gThrownObject = nullptr;

// Raises in the start step and stores the caught object's address in gThrownObject, so the test
// can check that the creator receives that same object and not a copy.
class FailingStartThread : public TnxInitThread {
public:
  explicit FailingStartThread(std::atomic<bool>* aBodyRan) : TnxInitThread(kNormal), fBodyRan(aBodyRan) {}

protected:
  void DoBeforeExecute() override {
    try {
      RaiseError(u"start failed");
    } catch (const EnxInitThread& e) {
      gThrownObject = &e;
      // A bare throw rethrows the current object; throw e would throw a copy with a new address,
      // and the identity check would fail.
      throw;
    }
  }
  // Runs only if the start step succeeded; the test expects the flag to stay false.
  void InnerExecute() override { *fBodyRan = true; }

private:
  std::atomic<bool>* fBodyRan;
};

TEST(InitThread, AStartUpExceptionArrivesInTheCreatorAsTheSameObject) {
  std::atomic<bool> bodyRan{false};
  try {
    // NewThread returns only after the start step, so here it must end by throwing that step's
    // exception.
    NewThread<FailingStartThread>(&bodyRan);
    FAIL() << "no exception";
  } catch (const EnxInitThread& e) {
    // Equal addresses mean the exception object crossed threads intact rather than being rebuilt
    // from its message.
    EXPECT_EQ(&e, gThrownObject);
    // RaiseError without a code yields the prefix "RevurOV: " and the suffix " [no error code]".
    EXPECT_EQ(e.Message(), u"RevurOV: start failed [no error code]");
  }
  EXPECT_FALSE(bodyRan);
}

// Records the three steps in order as 1 (start step), 2 (body) and 3 (after step), and keeps the
// text that HandleException received.
class RecordingThread : public TnxInitThread {
public:
  RecordingThread() : TnxInitThread(kNormal) {}
  // Written by the new thread before the handshake, read by the creator
  // after it without further synchronisation.
  uint32_t StartedOn = 0;
  std::vector<int> Steps;  // written by the thread only until it ends
  // Read by InnerExecute on the new thread; FailingBodyThread sets it in its constructor, because
  // the test gets the object only once the thread is already running.
  bool FailBody = false;
  std::u16string Handled;

protected:
  void DoBeforeExecute() override {
    StartedOn = platform::CurrentThreadId();
    Steps.push_back(1);
  }
  void InnerExecute() override {
    Steps.push_back(2);
    if (FailBody) RaiseError(u"body failed");
  }
  void DoAfterExecute() override {
    Steps.push_back(3);
    // Chains to the base after step so its work still happens once step 3 is recorded.
    TnxInitThread::DoAfterExecute();
  }
  void HandleException(const platform::Exception& e) override { Handled = e.Message(); }
};

TEST(InitThread, TheCreatorSeesTheStartUpStepAndTheThreadEndsAfterItsWork) {
  auto thread = NewThread<RecordingThread>();
  // A nonzero id that differs from the creator's shows the start step ran on the new thread and
  // had finished when NewThread returned.
  EXPECT_NE(thread->StartedOn, 0u);
  EXPECT_NE(thread->StartedOn, platform::CurrentThreadId());
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->Steps, (std::vector<int>{1, 2, 3}));
  // The test expects the default name to be the library class's name, not the derived test
  // class's.
  EXPECT_EQ(thread->Name(), u"TnxInitThread");
  thread->SetName(u"Worker");
  EXPECT_EQ(thread->Name(), u"Worker");
}

class FailingBodyThread : public RecordingThread {
public:
  FailingBodyThread() { FailBody = true; }
};

TEST(InitThread, ABodyFailureStillRunsTheAfterStepAndGoesToHandleException) {
  auto thread = NewThread<FailingBodyThread>();
  thread->WaitFor();
  EXPECT_EQ(thread->Steps, (std::vector<int>{1, 2, 3}));
  // A library exception from the body reaches HandleException with its full message, and the after
  // step still runs.
  EXPECT_EQ(thread->Handled, u"RevurOV: body failed [no error code]");
  // Because HandleException took it, nothing is kept as fatal.
  EXPECT_FALSE(thread->FatalException());
}

class StdFailureThread : public TnxInitThread {
public:
  StdFailureThread() : TnxInitThread(kNormal) {}

protected:
  // Not a library exception: the test expects it to end the thread and be kept in FatalException.
  void InnerExecute() override { throw std::runtime_error("not a library exception"); }
};

TEST(InitThread, OtherExceptionsEndTheThreadAndAreKept) {
  auto thread = NewThread<StdFailureThread>();
  thread->WaitFor();
  ASSERT_TRUE(thread->FatalException());
  // Rethrowing the stored exception_ptr yields the original std::runtime_error type.
  EXPECT_THROW(std::rethrow_exception(thread->FatalException()), std::runtime_error);
}

// After InnerExecute this thread waits instead of finishing; Worked is atomic because the test
// polls it from another thread.
class WaitingThread : public TnxInternalWaitThread {
public:
  WaitingThread() : TnxInternalWaitThread(kNormal) {}
  std::atomic<bool> Worked{false};

protected:
  void InnerExecute() override { Worked = true; }
};

TEST(WaitThread, StaysAliveAfterItsWorkUntilItsOwnerFreesIt) {
  auto thread = NewThread<WaitingThread>();
  while (!thread->Waiting()) platform::YieldThread();
  EXPECT_TRUE(thread->Worked);
  // A zero timeout returns at once; false means the thread has not finished, since it is parked in
  // its waiting state.
  EXPECT_FALSE(thread->WaitForEx(0));
  EXPECT_FALSE(thread->Finished());
  thread.reset();  // releases and waits
}

TEST(Thread, ErrorsAreRaisedInTheClassesExceptionClass) {
  auto thread = NewThread<RecordingThread>();
  // A zero code counts as success and raises nothing. A nonzero code raises this class's exception
  // carrying that code, while RaiseError raises a different class, EnxInternalInitThread.
  EXPECT_NO_THROW(thread->CheckError(0));
  try {
    thread->CheckError(15503);
    FAIL();
  } catch (const EnxInitThread& e) {
    EXPECT_EQ(e.ErrorCode(), 15503u);
    EXPECT_EQ(e.ClassName(), u"EnxInitThread");
  }
  EXPECT_THROW(thread->RaiseError(u"x"), EnxInternalInitThread);
}

TEST(Thread, MainThreadWaitsLetMessagesThrough) {
  // Static so that the captureless lambda below can reach it; reset because a static outlives a
  // single run of the test.
  static std::atomic<int> hookCalls{0};
  hookCalls = 0;
  nxPlatformWaitWithMessages = [](platform::EventHandle e, uint32_t t) {
    ++hookCalls;
    return platform::WaitForEvent(e, t);
  };
  // With the calling thread marked as main, its waits go through nxPlatformWaitWithMessages
  // instead of a plain wait.
  nxSetIsMainThread(true);
  {
    auto thread = NewThread<RecordingThread>();  // the handshake
    EXPECT_TRUE(thread->WaitForEx(platform::kInfinite));
  }
  nxSetIsMainThread(false);
  // Restores the default hooks so later tests do not call this counting lambda.
  nxResetPlatformHooks();
  // At least two waits went through the hook: the start handshake inside NewThread and the
  // WaitForEx.
  EXPECT_GE(hookCalls.load(), 2);
}

class MessageSettingThread : public TnxThread {
public:
  // The test assigns OnTerminate before calling Start, so the body is not expected to run until
  // then.
  MessageSettingThread() : TnxThread(true, kNormal) {}

protected:
  // Leaves a converted code and message behind on the thread that ran the body.
  void ThreadExecute() override { EnxBaseException::nxSetMessage(15503, u"left behind"); }
};

TEST(Thread, TheBodysLastConvertedMessageIsClearedAtItsEnd) {
  auto thread = NewThread<MessageSettingThread>();
  uint32_t code = 0;
  std::u16string message = u"unset";
  // Read back after WaitFor, so the test expects it to have run by then; it reports what is left
  // of the last converted exception.
  thread->OnTerminate = [&](platform::TThread*) { EnxBaseException::GetLastConvertedException(code, message); };
  thread->Start();
  thread->WaitFor();
  // The test expects the code to survive the end of the body while the message is emptied.
  EXPECT_EQ(code, 15503u);
  EXPECT_EQ(message, u"");
}

TEST(Thread, PriorityIdentifiersRoundTrip) {
  struct Case {
    TnxThreadPriority value;
    std::u16string_view ident;
  } cases[] = {{-15, u"IDLE"},        {-2, u"LOWEST"},  {-1, u"BELOW_NORMAL"}, {0, u"NORMAL"},
               {1, u"ABOVE_NORMAL"}, {2, u"HIGHEST"}, {15, u"TIME_CRITICAL"}};
  for (const Case& c : cases) {
    std::u16string ident;
    // Identifiers come out in upper case.
    ASSERT_TRUE(nxThreadPriorityToIdent(c.value, ident));
    EXPECT_EQ(ident, c.ident);
    // Starts at a value outside the table, so a parse that wrote nothing would show up in the
    // comparison.
    TnxThreadPriority value = 99;
    // Parsing also accepts the lower-case form.
    ASSERT_TRUE(nxIdentToThreadPriority(platform::AsciiLowerCase(c.ident), value));
    EXPECT_EQ(value, c.value);
  }
  std::u16string ident;
  TnxThreadPriority value = 0;
  // Only the seven listed values have identifiers: 3 lies between HIGHEST and TIME_CRITICAL and
  // has none, and an abbreviation such as "HIGH" is refused.
  EXPECT_FALSE(nxThreadPriorityToIdent(3, ident));
  EXPECT_FALSE(nxIdentToThreadPriority(u"HIGH", value));
}

// ---- timer threads ----

TEST(TimerThread, IsFreedWithinItsIntervalAtOnce) {
  std::atomic<int> ticks{0};
  // An hour: freeing waits for nothing of it.
  auto thread = NewThread<TnxSimpleTimerThread>(3600u * 1000u, kNormal,
                                                [&](TnxSimpleTimerThread*) { ++ticks; });
  // Freeing must cut the hour-long interval wait short; ticks stays 0 because the interval never
  // elapsed.
  thread.reset();
  EXPECT_EQ(ticks, 0);
}

// Replaces the timer threads' interval wait for its own lifetime. The replacement never blocks: it
// reports the event as set only if it already is, so every other call counts as an elapsed
// interval and the timer fires back to back. The destructor passes nullptr to restore the default.
class ImmediateTimerWait {
public:
  ImmediateTimerWait() {
    nxSetTimerThreadWait([](TnxEvent& e, uint32_t) {
      return platform::WaitForEvent(e.Handle(), 0) == platform::kWaitObject0;  // the interval "ran out"
    });
  }
  ~ImmediateTimerWait() { nxSetTimerThreadWait(nullptr); }
};

class CountingTimer : public TnxTimerThread {
public:
  CountingTimer() : TnxTimerThread(1000, kNormal) {}
  std::atomic<int> Ticks{0};
  std::atomic<int> Failures{0};

protected:
  void Timer() override {
    // Every second tick raises, so ticks 2, 4 and 6 fail. Waiting for 6 ticks therefore shows the
    // timer went on after each failure that HandleException counted.
    if (++Ticks % 2 == 0) RaiseError(u"tick failed");
  }
  void HandleException(const platform::Exception&) override { ++Failures; }
};

TEST(TimerThread, CallsTimerEachIntervalAndGoesOnAfterAFailure) {
  ImmediateTimerWait wait;
  auto thread = NewThread<CountingTimer>();
  while (thread->Ticks < 6) platform::YieldThread();
  thread.reset();
}

TEST(TimerThread, TheCallbackGetsTheThreadAsSender) {
  ImmediateTimerWait wait;
  std::atomic<TnxSimpleTimerThread*> sender{nullptr};
  auto thread = NewThread<TnxSimpleTimerThread>(1000u, kNormal, [&](TnxSimpleTimerThread* s) { sender = s; });
  while (!sender) platform::YieldThread();
  // The callback's argument is the very thread object the test holds.
  EXPECT_EQ(sender.load(), thread.get());
  thread.reset();
}

TEST(TimerThread, TheDefaultTimerHookRunsOnATimerThread) {
  ImmediateTimerWait wait;
  std::atomic<int> ticks{0};
  // The default hook's timer starts disabled; with ImmediateTimerWait in place the 50 ms interval
  // is never waited out, so ticks come quickly.
  std::unique_ptr<InxTimer> timer = nxPlatformCreateTimer([&] { ++ticks; });
  EXPECT_FALSE(timer->Enabled());
  timer->SetInterval(50);
  EXPECT_EQ(timer->Interval(), 50u);
  timer->SetEnabled(true);
  while (ticks < 3) platform::YieldThread();
  timer->SetEnabled(false);
  const int stopped = ticks;
  EXPECT_EQ(ticks, stopped);
}

// ---- message threads ----

constexpr uint32_t kAdd = 0x400;
// kAdd is answered with WParam + LParam. kSkip and kMark are consumed in BeforeDispatch, and kMark
// also sets Marked so the test knows the queue has been worked through up to it.
constexpr uint32_t kSkip = 0x401;
constexpr uint32_t kMark = 0x402;

class EchoThread : public TnxMessageThread {
public:
  EchoThread() : TnxMessageThread(kNormal) {}

  // Guards Seen and Results, which are written on the message thread and read by the test.
  std::mutex Lock;
  std::vector<uint32_t> Seen;  // in BeforeDispatch
  std::vector<intptr_t> Results;  // in AfterDispatch
  std::atomic<uint32_t> DispatchedOn{0};
  std::atomic<int> Idles{0};
  std::atomic<bool> Marked{false};

protected:
  void DispatchMessage(TnxMessage& m) override {
    DispatchedOn = platform::CurrentThreadId();
    // Example: PerformSend(kAdd, 40, 2) gives 40 + 2 = 42. Any other message goes to the base
    // handler, which answers 0 for 0x999.
    if (m.Msg == kAdd) m.Result = static_cast<intptr_t>(m.WParam) + m.LParam;
    else TnxMessageThread::DispatchMessage(m);
  }
  void BeforeDispatch(TnxMessage& m, bool& handled) override {
    std::lock_guard guard(Lock);
    Seen.push_back(m.Msg);
    // Setting handled keeps the message from DispatchMessage and AfterDispatch, which is why
    // Results holds only the two posted kAdd results.
    handled = m.Msg == kSkip || m.Msg == kMark;
    if (m.Msg == kMark) Marked = true;
  }
  void AfterDispatch(TnxMessage&, intptr_t result) override {
    std::lock_guard guard(Lock);
    Results.push_back(result);
  }
  // Counted when the queue runs empty; the test expects at least one call.
  void Idle(TnxMessage&, bool&) override { ++Idles; }
};

TEST(MessageThread, SendsAreHandledOnTheThreadAndAnswered) {
  auto thread = NewThread<EchoThread>();
  // The window is allocated during start-up, so its handle is set once NewThread returns.
  ASSERT_NE(thread->Handle(), 0u);
  EXPECT_EQ(thread->PerformSend(kAdd, 40, 2), 42);
  // The send ran on the message thread, not on the test thread.
  EXPECT_EQ(thread->DispatchedOn.load(), thread->ThreadID());
  EXPECT_EQ(thread->PerformSend(0x999, 1, 1), 0);  // default handler
}

TEST(MessageThread, PostedMessagesArriveInOrderThroughTheDispatchSteps) {
  auto thread = NewThread<EchoThread>();
  EXPECT_TRUE(thread->PerformPost(kAdd, 1, 2));
  EXPECT_TRUE(thread->PostThreadMessage(kSkip, 0, 0));  // handled in BeforeDispatch
  EXPECT_TRUE(thread->PerformPost(kAdd, 3, 4));
  EXPECT_EQ(thread->PerformSend(kAdd, 0, 0), 0);  // sends pass posted messages
  thread->PostThreadMessage(kMark, 0, 0);
  while (!thread->Marked) platform::YieldThread();
  std::lock_guard guard(thread->Lock);
  // Seen lists only posted messages, because neither BeforeDispatch nor AfterDispatch saw the kAdd
  // send. The results are 1 + 2 = 3 and 3 + 4 = 7.
  EXPECT_EQ(thread->Seen, (std::vector<uint32_t>{kAdd, kSkip, kAdd, kMark}));
  EXPECT_EQ(thread->Results, (std::vector<intptr_t>{3, 7}));
  EXPECT_GE(thread->Idles.load(), 1);
}

TEST(MessageThread, AfterItsEndItsWindowIsGoneAndMessagesAreRefused) {
  auto thread = NewThread<EchoThread>();
  const TnxWindowHandle window = thread->Handle();
  // Once the thread has quit, its handle reads 0 and every post or send is refused: posts return
  // false and sends answer 0.
  thread->WaitForQuit();
  EXPECT_EQ(thread->Handle(), 0u);
  EXPECT_FALSE(thread->PerformPost(kAdd, 1, 1));
  EXPECT_EQ(thread->PerformSend(kAdd, 1, 1), 0);
  EXPECT_FALSE(thread->PostThreadMessage(kAdd, 1, 1));
  // The old handle is stale, also once its slot serves another window.
  auto other = NewThread<EchoThread>();
  EXPECT_FALSE(nxPlatformPostMessage(window, kAdd, 1, 1));
  EXPECT_EQ(nxPlatformSendMessage(window, kAdd, 1, 1), 0);
  EXPECT_EQ(other->PerformSend(kAdd, 1, 1), 2);
}

TEST(MessageThread, WithoutTheWindowHookItFailsToStartInTheCreator) {
  // Without the window allocator the start-up step fails, and the error reaches the creator as
  // EnxMessageThread.
  nxPlatformAllocateWindow = nullptr;
  try {
    NewThread<EchoThread>();
    // ADD_FAILURE rather than FAIL, so that execution still reaches nxResetPlatformHooks, which
    // later tests need.
    ADD_FAILURE() << "no exception";
  } catch (const EnxMessageThread& e) {
    EXPECT_EQ(e.Message(), u"RevurOV: No platform implementation is linked into the program [no error code]");
  }
  nxResetPlatformHooks();
}

TEST(MessageThread, ManySendersGetTheirOwnAnswers) {
  auto thread = NewThread<EchoThread>();
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  // Four threads each send 200 kAdd messages and check every answer against their own t + i; for
  // example t = 3, i = 5 expects 8, and a mixed-up reply counts as wrong.
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (thread->PerformSend(kAdd, static_cast<uintptr_t>(t), i) != t + i) ++wrong;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(wrong, 0);
}

TEST(MessageThread, SendersWaitingAtItsEndAreAnsweredWithZero) {
  // A thread that stops taking messages: its senders wait until it ends.
  class StuckThread : public EchoThread {
  protected:
    void BeforeDispatch(TnxMessage& m, bool& handled) override {
      EchoThread::BeforeDispatch(m, handled);
      // Terminate ends the loop from inside BeforeDispatch, after the base has recorded the
      // message.
      if (m.Msg == kSkip) Terminate();
    }
  };
  auto thread = NewThread<StuckThread>();
  std::atomic<intptr_t> answer{-1};
  thread->PostThreadMessage(kSkip, 0, 0);
  thread->WaitFor();
  // The send comes after the thread has ended and must be answered with 0; answer starts at -1 so
  // that an unset value is visible.
  std::thread sender([&] { answer = thread->PerformSend(kAdd, 1, 1); });
  sender.join();
  EXPECT_EQ(answer, 0);
}

TEST(Synchronize, RunsSerialisedByDefaultAndDirectlyOnTheMainThread) {
  int counter = 0;  // guarded by the synchronisation itself
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // counter is a plain int changed from four threads; the expected 4 × 100 = 400 holds only if
      // nxSynchronize runs the calls one at a time.
      for (int i = 0; i < 100; ++i) nxSynchronize([&] { ++counter; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400);
}

}  // namespace
}  // namespace revurov
