/*
 * Exercises the notifier list a session keeps. Registering returns a sixteen-byte cookie and takes
 * one reference on the notifier, unregistering with that cookie drops it, and Disconnected tells
 * every registered notifier once and releases it. TestNotifier counts references and calls in
 * atomics so each step can be read back, and it can run a callback or throw inside its call. The
 * cookie tests reach the cookie's bytes through its four-word view to build foreign, altered and
 * stale values. The last test aggregates the list in a session object, so the reference count
 * moves to the session.
 */
#include "lowlevel/objects/session_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/rtl/interface.h"

namespace revurov {

using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;
namespace {

// The list as its session holds it: made once, ended with Free.
struct List {
  // Created with no outer object, so the list counts for itself; Free in the destructor also
  // notifies whatever is still registered, as TheEndOfTheListDisconnects checks.
  TnxSessionNotifications* p = nxCreate<TnxSessionNotifications>(nullptr);
  ~List() {
    if (p) p->Free();
  }
  TnxSessionNotifications* operator->() const { return p; }
};

using Words = std::array<uint32_t, 4>;

// Lives on the stack, and AddRef and Release only count and never delete, so Refs reads the list's
// net references directly: 1 while registered, 0 after.
class TestNotifier final : public InxSessionNotifier {
public:
  // Refuses every interface; the tests need only the counting and the disconnect call.
  platform::HRESULT QueryInterface(const TGUID&, void** obj) noexcept override {
    *obj = nullptr;
    return platform::E_NOINTERFACE;
  }
  int32_t AddRef() noexcept override { return ++Refs; }
  int32_t Release() noexcept override { return --Refs; }
  // Counts first, then runs OnCall, then may throw, so a throwing notifier still records its call
  // and its place in the order.
  void SessionDisconnected() override {
    ++Calls;
    if (OnCall) OnCall();
    if (ThrowOnCall) throw std::runtime_error("call");
  }
  std::atomic<int> Refs{0};
  std::atomic<int> Calls{0};
  bool ThrowOnCall = false;
  std::function<void()> OnCall;
};

// Unregistering the same cookie twice releases once; the second call and the later Disconnected
// find nothing left to act on.
TEST(SessionNotifications, RegisteringHoldsAReferenceUntilUnregisteredOnce) {
  List list;
  TestNotifier n;
  TnxSessionNotifierCookie cookie = list->RegisterNotifier(&n);
  EXPECT_EQ(n.Refs, 1);
  EXPECT_EQ(list->Count(), 1);
  list->UnregisterNotifier(cookie);
  EXPECT_EQ(n.Refs, 0);
  EXPECT_EQ(list->Count(), 0);
  list->UnregisterNotifier(cookie);  // twice: dropped once
  EXPECT_EQ(n.Refs, 0);
  list->Disconnected();
  EXPECT_EQ(n.Calls, 0);
}

// Registering nullptr stores nothing and returns GUID_NULL, and handing GUID_NULL back to
// UnregisterNotifier is accepted without effect.
TEST(SessionNotifications, ANullNotifierGetsTheZeroCookie) {
  List list;
  TnxSessionNotifierCookie zero = platform::GUID_NULL;
  EXPECT_EQ(list->RegisterNotifier(nullptr), zero);
  EXPECT_EQ(list->Count(), 0);
  list->UnregisterNotifier(zero);
}

// Only the exact cookie a list issued releases its registration: one from another list, any single
// word altered, a hand-built cookie and an old cookie whose slot was reused all leave the
// references as they were.
TEST(SessionNotifications, ForeignAlteredAndStaleCookiesAreIgnored) {
  List list, other;
  TestNotifier n, m, reuse;
  TnxSessionNotifierCookie cookie = list->RegisterNotifier(&n);
  TnxSessionNotifierCookie otherCookie = other->RegisterNotifier(&m);

  list->UnregisterNotifier(otherCookie);  // another session's cookie
  EXPECT_EQ(m.Refs, 1);
  // Any one word changed, by one bit or altogether.
  const Words words = nxSessionNotifierCookieWords(cookie);
  // Twelve forgeries, each of the four words XORed with the low bit, the high bit or all bits;
  // ASSERT stops at the first one accepted and names the word and flip.
  for (int word = 0; word < 4; ++word)
    for (uint32_t flip : {1u, 0x80000000u, 0xFFFFFFFFu}) {
      Words forged = words;
      forged[word] ^= flip;
      list->UnregisterNotifier(nxSessionNotifierCookieFromWords(forged));
      ASSERT_EQ(n.Refs, 1) << "word " << word << " flip " << flip;
    }
  // Made up: the right list and slot, a guessed generation and the check
  // word the unsalted scheme would give.
  Words guessed = {words[0], words[1], words[2], words[0] ^ words[1] ^ words[2]};
  list->UnregisterNotifier(nxSessionNotifierCookieFromWords(guessed));
  EXPECT_EQ(n.Refs, 1);

  // Stale: the registration is gone and its slot serves another notifier.
  list->UnregisterNotifier(cookie);
  // The freed slot goes to the next registration; word 1 matching shows the stale cookie's slot is
  // live again, and the next unregister shows it is still refused.
  TnxSessionNotifierCookie reused = list->RegisterNotifier(&reuse);
  EXPECT_EQ(nxSessionNotifierCookieWords(reused)[1], words[1]);  // same slot
  list->UnregisterNotifier(cookie);
  EXPECT_EQ(reuse.Refs, 1);
  list->UnregisterNotifier(reused);
  EXPECT_EQ(reuse.Refs, 0);
  other->UnregisterNotifier(otherCookie);
  EXPECT_EQ(m.Refs, 0);
}

// Calls run in registration order and go on past b's throw; every notifier is released and the
// list emptied, so a cookie from before no longer matches and a later registration waits for the
// next Disconnected.
TEST(SessionNotifications, DisconnectedTellsEachNotifierOnceInOrderAndDropsThem) {
  List list;
  list->Disconnected();  // empty: nothing
  std::vector<int> order;
  TestNotifier a, b, c;
  a.OnCall = [&] { order.push_back(1); };
  b.OnCall = [&] { order.push_back(2); };
  c.OnCall = [&] { order.push_back(3); };
  b.ThrowOnCall = true;     // ignored
  list->RegisterNotifier(&a);
  TnxSessionNotifierCookie cb = list->RegisterNotifier(&b);
  list->RegisterNotifier(&c);
  list->Disconnected();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The sum is zero only if all three were released, including b, whose call threw.
  EXPECT_EQ(a.Refs + b.Refs + c.Refs, 0);
  EXPECT_EQ(list->Count(), 0);
  list->UnregisterNotifier(cb);  // after the drop: nothing
  EXPECT_EQ(b.Refs, 0);

  // Registered after it: told at the next one.
  TestNotifier late;
  list->RegisterNotifier(&late);
  EXPECT_EQ(late.Calls, 0);
  list->Disconnected();
  EXPECT_EQ(late.Calls, 1);
  EXPECT_EQ(late.Refs, 0);
}

// Inside its call a notifier unregisters itself, which finds nothing, and registers another;
// Disconnected keeps draining until the list is empty, so the added one is told in the same call.
TEST(SessionNotifications, ANotifierMayUnregisterOrRegisterDuringItsCall) {
  List list;
  TestNotifier self, added;
  TnxSessionNotifierCookie selfCookie{};
  self.OnCall = [&] {
    list->UnregisterNotifier(selfCookie);  // its item is already out
    list->RegisterNotifier(&added);
  };
  selfCookie = list->RegisterNotifier(&self);
  list->Disconnected();
  EXPECT_EQ(self.Calls, 1);
  EXPECT_EQ(self.Refs, 0);
  // Registered during the walk: the walk goes on until the list is empty.
  EXPECT_EQ(added.Calls, 1);
  EXPECT_EQ(added.Refs, 0);
}

TEST(SessionNotifications, TheEndOfTheListDisconnects) {
  TestNotifier n;
  {
    List list;
    list->RegisterNotifier(&n);
  }
  EXPECT_EQ(n.Calls, 1);
  EXPECT_EQ(n.Refs, 0);
}

// Unregister and Disconnected race over 64 registrations for 20 rounds; whichever wins each
// registration, its reference is dropped exactly once and its notifier told at most once.
TEST(SessionNotifications, ConcurrentUnregisterAndDisconnectDropEachRegistrationOnce) {
  for (int round = 0; round < 20; ++round) {
    List list;
    constexpr int kCount = 64;
    // Atomics make TestNotifier immovable, so the vector is built in place and never resized,
    // keeping the registered pointers valid.
    std::vector<TestNotifier> notifiers(kCount);
    std::vector<TnxSessionNotifierCookie> cookies;
    for (auto& n : notifiers) cookies.push_back(list->RegisterNotifier(&n));
    std::thread unregisterer([&] {
      for (const auto& c : cookies) list->UnregisterNotifier(c);
    });
    std::thread disconnecter([&] { list->Disconnected(); });
    unregisterer.join();
    disconnecter.join();
    for (auto& n : notifiers) {
      ASSERT_EQ(n.Refs, 0);
      ASSERT_LE(n.Calls, 1);
    }
    EXPECT_EQ(list->Count(), 0);
  }
}

// Word 0 is D1, word 2's low byte lands in D4[0] and word 3's high byte in D4[7], so 0xDEADBEEF
// gives 0xEF there and 0x00FF00FF gives 0x00.
TEST(SessionNotifications, CookieWordsRoundTripThroughTheSixteenBytes) {
  const Words words = {0x01020304u, 0xA1B2C3D4u, 0xDEADBEEFu, 0x00FF00FFu};
  const TnxSessionNotifierCookie cookie = nxSessionNotifierCookieFromWords(words);
  EXPECT_EQ(nxSessionNotifierCookieWords(cookie), words);
  EXPECT_EQ(cookie.D1, 0x01020304u);
  EXPECT_EQ(cookie.D4[0], 0xEF);
  EXPECT_EQ(cookie.D4[7], 0x00);
}

// A session that aggregates the list: counting is the session's.
class TestSession : public TnxInterfacedObject {
public:
  TestSession() : TnxInterfacedObject(true) {}
  TnxSessionNotifications* Notifications = nullptr;

protected:
  // Hands out the list's interface with an AddRef; with the list aggregated, that AddRef shows on
  // the session's count, which reads 1 after the query.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    if (iid == InxSessionNotifications::IID && Notifications) {
      InxSessionNotifications* i = Notifications;
      i->AddRef();
      *obj = i;
      return true;
    }
    return TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// Querying the session yields the list at a session count of 1, the list answers queries as the
// session does, and resetting the pointer brings the count back to 0; freeing the list still
// disconnects n.
TEST(SessionNotifications, AnAggregatedListCountsItsSession) {
  TestSession* session = nxCreate<TestSession>();
  session->Notifications = nxCreate<TnxSessionNotifications>(static_cast<IInterface*>(session));
  {
    TInterfacePtr<InxSessionNotifications> list =
        platform::Supports<InxSessionNotifications>(static_cast<IInterface*>(session));
    ASSERT_TRUE(list);
    EXPECT_EQ(session->RefCount(), 1);
    TestNotifier n;
    list->RegisterNotifier(&n);
    EXPECT_EQ(n.Refs, 1);
    // Asked through the list, the session answers.
    EXPECT_TRUE(platform::Supports<InxSessionNotifications>(list));
    list.Reset();
    EXPECT_EQ(session->RefCount(), 0);
    // Freed and nulled before the session, so GetInterface can no longer hand out the freed list.
    session->Notifications->Free();
    session->Notifications = nullptr;
    EXPECT_EQ(n.Calls, 1);
    EXPECT_EQ(n.Refs, 0);
  }
  session->Free();
}

}  // namespace
}  // namespace revurov
