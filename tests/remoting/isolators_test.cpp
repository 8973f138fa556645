// The class activator isolator in front of a remoting engine and the
// session notifier isolator in front of a channel's owner: what passes
// while the object behind lives, what answers once it went, and the races
// of going away against calls from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/objects/session_notifications.h"
#include "remoting_test_support.h"
#include "transport/remoting/isolators.h"
#include "transport/remoting/remoting_base.h"

namespace revurov {
namespace {

using platform::HRESULT;
using platform::IInterface;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;

// Fixed class and interface IDs that the tests pass through the activator, so the engine's
// recorded arguments can be compared for equality.
const TGUID kIsolatorsClass = platform::nxGuid("{6A0F4E1C-2B3D-4C5E-8F90-A1B2C3D4E5F6}");
const TGUID kInterface = platform::nxGuid("{0D1C2B3A-4958-6776-8594-A3B2C1D0E0F1}");

// Records in order what happened, from any thread.
struct CallLog {
  // Appends under the mutex because the held call and the engine's destructor can log from
  // different threads; the vector's order is the order in which they took the lock.
  void Add(const std::string& aWhat) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(aWhat);
  }
  // Returns a copy taken under the lock, so a test can compare it after its threads have joined
  // without holding the mutex.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::string> events;
};

// What the engine makes.
class MadeObject final : public TnxInterfacedObject {};

// A remoting engine whose CreateInstance records its arguments and can be
// held inside the call until the test lets it go.
class TestRemoting final : public TnxRemotingBase {
  REVUROV_COMPONENT_CLASS(TestRemoting, TnxRemotingBase)
  TestRemoting(platform::TComponent* aOwner, CallLog& aLog) : TnxRemotingBase(aOwner), callLog(aLog) {}
  // Logging "host gone" here lets a test see whether the engine was destroyed before or after a
  // held call logged "call end".
  ~TestRemoting() override { callLog.Add("host gone"); }

  // Keeps the first call's arguments. When holdCalls is set, it marks entered and then polls letGo
  // every 5 ms for up to 1000 rounds (about 5 s) before logging "call end". It always makes a
  // MadeObject and returns S_OK, so any other result a caller sees comes from whatever stands in
  // front of the engine.
  HRESULT CreateInstance(const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                         TInterfacePtr<IInterface>& aInterface) override {
    if (++calls == 1) {  // calls from several threads record nothing more
      lastClass = aClassID;
      lastOuter = aOuter;
      lastInterface = aInterfaceID;
    }
    if (holdCalls) {
      entered = true;
      // The 1000-round bound keeps a test that never sets letGo from hanging for good.
      for (int i = 0; i < 1000 && !letGo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      callLog.Add("call end");
    }
    aInterface = nxCreate<MadeObject>();
    return S_OK;
  }

  CallLog& callLog;
  // Atomic because the two-thread test increments it from both callers at once.
  std::atomic<int> calls{0};
  TGUID lastClass;
  IInterface* lastOuter = nullptr;
  TGUID lastInterface;
  // A plain bool, because it is set before any caller thread starts and is only read after that.
  bool holdCalls = false;
  // The test thread polls entered and stores letGo while the call runs on another thread, so both
  // flags are atomics.
  std::atomic<bool> entered{false};
  std::atomic<bool> letGo{false};
};

// Asks the engine for InxClassActivator through Supports instead of using the cast pointer
// directly; the tests expect this answer to be the isolator and not the engine. The EXPECT_TRUE
// flags an engine that gives no activator at all.
TInterfacePtr<InxClassActivator> ActivatorOf(TnxRemotingBase& aEngine) {
  auto activator = platform::Supports<InxClassActivator>(static_cast<InxClassActivator*>(&aEngine));
  EXPECT_TRUE(activator);
  return activator;
}

// A host that is no component, for the isolator on its own.
class PlainHost final : public InxClassActivator {
public:
  // Answers IInterface and InxClassActivator with its own activator pointer, and clears obj for
  // any other IID.
  HRESULT QueryInterface(const TGUID& iid, void** obj) noexcept override {
    if (iid == IInterface::IID || iid == InxClassActivator::IID) {
      *obj = static_cast<InxClassActivator*>(this);
      return S_OK;
    }
    *obj = nullptr;
    return platform::E_NOINTERFACE;
  }
  // AddRef and Release count nothing and return -1. The host lives on the test's stack, so no
  // release may delete it.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }
  HRESULT CreateInstance(const TGUID&, IInterface*, const TGUID&, TInterfacePtr<IInterface>&) override {
    ++calls;
    return S_OK;
  }
  // Counts the calls that reached the host, to show that the isolator stopped forwarding once it
  // was disconnected.
  int calls = 0;
};

// Two requests must give one and the same isolator, which is not the engine's own activator
// pointer. A call through it reaches the engine with the class, the outer pointer and the
// interface ID unchanged.
TEST(ClassActivatorIsolator, EngineHandsOutOneIsolatorThatForwardsWhileTheEngineLives) {
  CallLog log;
  auto* engine = new TestRemoting(nullptr, log);
  auto first = ActivatorOf(*engine);
  auto second = ActivatorOf(*engine);
  EXPECT_EQ(first, second);
  EXPECT_NE(static_cast<void*>(first.Get()), static_cast<void*>(static_cast<InxClassActivator*>(engine)));

  // The address of a local int goes in as the outer pointer only so that it can be compared;
  // TestRemoting never dereferences it.
  int outer = 0;
  TInterfacePtr<IInterface> made;
  EXPECT_EQ(first->CreateInstance(kIsolatorsClass, reinterpret_cast<IInterface*>(&outer), kInterface, made), S_OK);
  EXPECT_EQ(engine->calls, 1);
  EXPECT_EQ(engine->lastClass, kIsolatorsClass);
  EXPECT_EQ(engine->lastOuter, reinterpret_cast<IInterface*>(&outer));
  EXPECT_EQ(engine->lastInterface, kInterface);
  EXPECT_TRUE(dynamic_cast<MadeObject*>(made.Get()));

  // Other interfaces are the engine's answer.
  EXPECT_EQ(platform::Supports<IInterface>(first).Get(), static_cast<IInterface*>(engine));
  // obj starts non-null so that the check below proves the isolator clears it when it answers
  // E_NOINTERFACE.
  void* obj = &outer;
  EXPECT_EQ(first->QueryInterface(InxSessionNotifier::IID, &obj), platform::E_NOINTERFACE);
  EXPECT_EQ(obj, nullptr);
  // The made object is released before the engine is freed.
  made.Reset();
  platform::TComponent::Free(engine);
}

TEST(ClassActivatorIsolator, ActivatorKeptPastTheEngineAnswersDisconnected) {
  CallLog log;
  auto* engine = new TestRemoting(nullptr, log);
  auto activator = ActivatorOf(*engine);
  platform::TComponent::Free(engine);

  // made starts out holding a reference, so the EXPECT_FALSE below proves that a refused call
  // clears its output.
  TInterfacePtr<IInterface> made(activator.Get());
  EXPECT_EQ(activator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made), platform::RPC_E_DISCONNECTED);
  EXPECT_FALSE(made);

  struct Case {
    const char* what;
    TGUID iid;
    HRESULT answer;
  };
  // Only the isolator's own interfaces still answer S_OK once the engine is gone. Any other IID
  // gets RPC_E_DISCONNECTED, because there is no engine left to ask.
  const Case cases[] = {
      {"the activator", InxClassActivator::IID, S_OK},
      {"IInterface", IInterface::IID, S_OK},
      {"anything else", InxSessionNotifier::IID, platform::RPC_E_DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* obj = nullptr;
    EXPECT_EQ(activator->QueryInterface(c.iid, &obj), c.answer);
    if (c.answer == S_OK) {
      // The isolator itself, never the freed engine.
      auto* isolator = static_cast<TnxClassActivatorIsolator*>(activator.Get());
      EXPECT_TRUE(obj == static_cast<InxClassActivator*>(isolator) || obj == static_cast<IInterface*>(isolator));
      // Each S_OK from QueryInterface added a reference to the isolator. Releasing it through the
      // TnxInterfacedObject base brings the count back to the one that activator holds.
      static_cast<IInterface*>(static_cast<TnxInterfacedObject*>(isolator))->Release();
    } else {
      EXPECT_EQ(obj, nullptr);
    }
  }
}

// HostEntry hands out counted references. The isolator stays connected while any of them lives and
// disconnects when the last one is released. host.calls staying at 1 shows that the second call
// was never forwarded.
TEST(ClassActivatorIsolator, DisconnectsWithTheLastHostReferenceOnly) {
  PlainHost host;
  // PlainHost is not a component, so here disconnection can only come from releasing the
  // references HostEntry handed out.
  TInterfacePtr<TnxClassActivatorIsolator> isolator(nxCreate<TnxClassActivatorIsolator>(&host));
  TInterfacePtr<IInterface> ownerRef(isolator->HostEntry());
  TInterfacePtr<IInterface> secondRef(ownerRef);
  TInterfacePtr<IInterface> made;
  // One of the two references is dropped, and the isolator must stay connected.
  ownerRef.Reset();
  EXPECT_TRUE(isolator->Connected());
  EXPECT_EQ(isolator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made), S_OK);
  // Dropping the last host reference is what disconnects the isolator.
  secondRef.Reset();
  EXPECT_FALSE(isolator->Connected());
  EXPECT_EQ(isolator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made), platform::RPC_E_DISCONNECTED);
  EXPECT_EQ(host.calls, 1);
}

// The engine is freed on another thread while a call through its activator
// runs: the free waits, and the call ends before the engine goes.
TEST(ClassActivatorIsolator, CallRunningWhileTheEngineIsFreedEndsBeforeTheEngineGoes) {
  CallLog log;
  auto* engine = new TestRemoting(nullptr, log);
  // Set before any thread starts, so the caller's CreateInstance is sure to block on letGo.
  engine->holdCalls = true;
  auto activator = ActivatorOf(*engine);
  std::thread caller([&] {
    TInterfacePtr<IInterface> made;
    EXPECT_EQ(activator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made), S_OK);
  });
  // Waits up to about 5 s until the caller is inside CreateInstance, so that the Free below races
  // a running call and not one that has not begun yet.
  for (int i = 0; i < 1000 && !engine->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(engine->entered);
  std::atomic<bool> freed{false};
  // The pointer is taken while the engine is surely alive. The store below goes through this
  // pointer and not through engine.
  std::atomic<bool>* letGo = &engine->letGo;
  std::thread freer([&] {
    platform::TComponent::Free(engine);
    freed = true;
  });
  // 50 ms gives Free time to finish if it did not wait. freed still being false shows that Free is
  // blocked on the running call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed);
  // The engine is still whole until the call has ended.
  letGo->store(true);
  freer.join();
  caller.join();
  // "call end" coming before "host gone" proves that the engine's destructor ran only after the
  // held call had left it.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"call end", "host gone"}));
  TInterfacePtr<IInterface> made;
  // After the engine is gone, the same activator answers RPC_E_DISCONNECTED.
  EXPECT_EQ(activator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made), platform::RPC_E_DISCONNECTED);
}

// Two threads call in loops of up to 5000 while the engine is freed. Each thread stops at its
// first RPC_E_DISCONNECTED, and wrong counts any answer that is neither that nor S_OK.
TEST(ClassActivatorIsolator, CallsFromTwoThreadsWhileTheEngineGoesEachGetAnAnswer) {
  CallLog log;
  auto* engine = new TestRemoting(nullptr, log);
  auto activator = ActivatorOf(*engine);
  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&] {
      ++started;
      for (int i = 0; i < 5000; ++i) {
        TInterfacePtr<IInterface> made;
        const HRESULT hr = activator->CreateInstance(kIsolatorsClass, nullptr, kInterface, made);
        if (hr == platform::RPC_E_DISCONNECTED) break;
        if (hr != S_OK) ++wrong;
      }
    });
  // Waits up to about a second for both threads to start, so that Free is likely to land while
  // calls are running.
  for (int i = 0; i < 1000 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  platform::TComponent::Free(engine);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

// --- session notifier isolator ------------------------------------------------

// The list as its session holds it: made once, ended with Free.
struct List {
  // Each List makes its own notification list with no owner. Because the List is declared first in
  // each test, it is freed last, after the isolator and the owner.
  TnxSessionNotifications* p = nxCreate<TnxSessionNotifications>(nullptr);
  ~List() { p->Free(); }
  TnxSessionNotifications* operator->() const { return p; }
};

// Counts what it is told; fails when told after its owner said it detached.
class TestOwner final : public TnxInterfacedObject, public InxSessionNotifier {
public:
  // toldAfterDetach counts notices that arrive once the test has marked the owner detached.
  void SessionDisconnected() override {
    ++told;
    if (detached) ++toldAfterDetach;
  }
  std::atomic<int> told{0};
  // The test sets this only after Detach has returned, so anything counted in toldAfterDetach came
  // after that return.
  std::atomic<bool> detached{false};
  std::atomic<int> toldAfterDetach{0};
};

// A notifier list that records unregistrations.
class RecordingNotifications final : public TnxInterfacedObject, public InxSessionNotifications {
public:
  // Keeps the notifier and hands out testing::Id(42) as the cookie, so a test can compare the
  // unregistrations against it.
  TnxSessionNotifierCookie RegisterNotifier(InxSessionNotifier* aNotifier) override {
    notifier = aNotifier;
    return testing::Id(42);
  }
  // Records each cookie and drops the notifier it kept. The vector's size shows how many times
  // Detach unregistered.
  void UnregisterNotifier(const TnxSessionNotifierCookie& aCookie) override {
    unregistered.push_back(aCookie);
    notifier.Reset();
  }
  TInterfacePtr<InxSessionNotifier> notifier;
  std::vector<TnxSessionNotifierCookie> unregistered;
};

// Building the isolator registers it in the list. The session's end reaches the owner once, and a
// second SessionDisconnected followed by Detach tells the owner nothing more.
TEST(SessionNotifierIsolator, RegistersItselfAndPassesTheSessionsEndOnce) {
  List list;
  auto owner = testing::Make<TestOwner>();
  auto isolator = testing::Make<TnxSessionNotifierIsolator>(owner.Get(), list.p);
  EXPECT_EQ(list->Count(), 1);
  // The isolator's notifier interface also answers for InxSessionNotifierIsolator.
  EXPECT_TRUE(platform::Supports<InxSessionNotifierIsolator>(static_cast<InxSessionNotifier*>(isolator.Get())));
  list->Disconnected();
  EXPECT_EQ(owner->told, 1);
  isolator->SessionDisconnected();
  isolator->Detach();
  EXPECT_EQ(owner->told, 1);
}

// After Detach the isolator is out of the list, and neither the list's end nor a direct call
// reaches the owner.
TEST(SessionNotifierIsolator, SessionEndAfterDetachDoesNotReachTheOwner) {
  List list;
  auto owner = testing::Make<TestOwner>();
  auto isolator = testing::Make<TnxSessionNotifierIsolator>(owner.Get(), list.p);
  isolator->Detach();
  EXPECT_EQ(list->Count(), 0);
  list->Disconnected();
  isolator->SessionDisconnected();
  EXPECT_EQ(owner->told, 0);
}

TEST(SessionNotifierIsolator, DetachUnregistersOnceAndNotAfterTheSessionEnded) {
  auto owner = testing::Make<TestOwner>();
  {
    auto notifications = testing::Make<RecordingNotifications>();
    auto isolator = testing::Make<TnxSessionNotifierIsolator>(owner.Get(), notifications.Get());
    isolator->Detach();
    // A second Detach must not unregister again, so the vector holds a single cookie.
    isolator->Detach();
    EXPECT_EQ(notifications->unregistered, (std::vector<TnxSessionNotifierCookie>{testing::Id(42)}));
  }
  {
    auto notifications = testing::Make<RecordingNotifications>();
    auto isolator = testing::Make<TnxSessionNotifierIsolator>(owner.Get(), notifications.Get());
    // Once the session has ended, Detach does not unregister, so the vector stays empty.
    isolator->SessionDisconnected();
    isolator->Detach();
    EXPECT_TRUE(notifications->unregistered.empty());
    // UnregisterNotifier never ran in this block, so the recording list still holds the isolator.
    // Resetting notifier releases it before the block ends.
    notifications->notifier.Reset();
  }
  // Across both blocks the owner was told only once, by the SessionDisconnected in the second
  // block.
  EXPECT_EQ(owner->told, 1);
}

// The session ends on one thread while the owner detaches on another: the
// owner is told at most once and never after its Detach has returned.
TEST(SessionNotifierIsolator, SessionEndRacingDetachNeverReachesADetachedOwner) {
  // 300 rounds give the session thread and Detach many chances to interleave in different ways.
  for (int round = 0; round < 300; ++round) {
    List list;
    auto owner = testing::Make<TestOwner>();
    auto isolator = testing::Make<TnxSessionNotifierIsolator>(owner.Get(), list.p);
    std::thread session([&] { list->Disconnected(); });
    isolator->Detach();
    // Set only after Detach has returned, so any notice counted in toldAfterDetach arrived after
    // that return.
    owner->detached = true;
    session.join();
    EXPECT_LE(owner->told, 1);
    EXPECT_EQ(owner->toldAfterDetach, 0);
    // Whichever side wins the race, the isolator ends up out of the list.
    EXPECT_EQ(list->Count(), 0);
  }
}

}  // namespace
}  // namespace revurov
