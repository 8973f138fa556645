/*
 * Checks the component tree: owned components freed with their owner, insert and remove
 * notifications, free-notification links, loading and designing flags that spread to owned
 * components, and class records kept in a registry looked up by name. TTestComponent writes each
 * notification, Loaded call and destruction to gEvents, and the fixture clears it before each
 * test, so tests can compare exact event sequences. Make builds a named test component under an
 * owner, or under none when given null.
 */
#include "platform/rtl/rtl_component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace revurov::platform {
namespace {

// One ordered log for the whole process, so each test relies on the fixture's SetUp to start it
// empty.
std::vector<std::string> gEvents;

// Copies each code unit into a char, so only the plain ASCII names used here come out unchanged.
std::string Utf8(std::u16string_view s) { return std::string(s.begin(), s.end()); }

class TTestComponent : public TComponent {
  REVUROV_COMPONENT_CLASS(TTestComponent, TComponent)
  explicit TTestComponent(TComponent* aOwner) : TComponent(aOwner) {}
  // Logs the name at destruction, so tests can see when owned components go and in what order.
  ~TTestComponent() override { gEvents.push_back("destroy " + Utf8(Name())); }

  // A component this one tracks for a test; Notification sets it back to null when that component
  // is removed.
  TComponent* watched = nullptr;
  bool failLoaded = false;

protected:
  // Clears watched before logging, so a removed component is never left referenced here, then
  // hands on to the base class.
  void Notification(TComponent* aComponent, TOperation aOperation) override {
    if (aOperation == opRemove && aComponent == watched) watched = nullptr;
    gEvents.push_back(Utf8(Name()) + (aOperation == opInsert ? " insert " : " remove ") +
                      Utf8(aComponent->Name()));
    TComponent::Notification(aComponent, aOperation);
  }
  // The base runs first, and the log entry and the optional throw come after it.
  void Loaded() override {
    TComponent::Loaded();
    gEvents.push_back("loaded " + Utf8(Name()));
    if (failLoaded) throw std::runtime_error("loaded failed");
  }
};

// The pure method makes the class abstract, so its class record must carry no factory.
class TAbstractComponent : public TComponent {
  REVUROV_COMPONENT_CLASS(TAbstractComponent, TComponent)
  using TComponent::TComponent;
  virtual void Pure() = 0;
};

TTestComponent* Make(TComponent* aOwner, std::u16string aName) {
  auto* c = new TTestComponent(aOwner);
  c->SetName(std::move(aName));
  return c;
}

class ComponentTest : public ::testing::Test {
protected:
  void SetUp() override { gEvents.clear(); }
};

TEST_F(ComponentTest, OwnerFreesOwnedComponentsAndChildLeavesOwnerWhenFreedFirst) {
  auto* owner = Make(nullptr, u"owner");
  auto* a = Make(owner, u"a");
  auto* b = Make(owner, u"b");
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), owner);
  gEvents.clear();
  // Freeing an owned component first takes it out of its owner's list, leaving b alone at index 0.
  TComponent::Free(a);
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), b);
  // The owner and every component it owns, the leaving one too, hear of it.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"owner remove a", "b remove a", "a remove a", "destroy a"}));
  gEvents.clear();
  // Only b is left; the expected order has b destroyed before the owner's destructor body logs,
  // and no remove entry appears for it.
  TComponent::Free(owner);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"destroy b", "destroy owner"}));
}

TEST_F(ComponentTest, FreeNotificationTellsEitherSideAndPlainDeleteStillUnlinks) {
  auto* a = Make(nullptr, u"a");
  auto* b = Make(nullptr, u"b");
  a->watched = b;
  // Links a to b, so a is told when b is removed and clears watched.
  a->FreeNotification(b);
  delete b;  // without BeforeDestruction: the link must still go
  EXPECT_EQ(a->watched, nullptr);
  auto* c = Make(nullptr, u"c");
  c->watched = a;
  // After this link is removed again, c is not told when a is freed and keeps its stale pointer.
  a->FreeNotification(c);
  a->RemoveFreeNotification(c);
  TComponent::Free(a);
  EXPECT_EQ(c->watched, a);  // unlinked before, so not told
  TComponent::Free(c);
}

TEST_F(ComponentTest, DestroyingFlagReachesOwnedComponentsBeforeTheyGo) {
  struct TProbe : TComponent {
    using TComponent::TComponent;
    bool* seen = nullptr;
    // Records whether, by the time it is destroyed, it has left its owner and already sees the
    // destroying flag.
    ~TProbe() override { *seen = Owner() == nullptr && IsDestroying(); }
  };
  bool seen = false;
  auto* owner = Make(nullptr, u"owner");
  auto* probe = new TProbe(owner);
  probe->seen = &seen;
  TComponent::Free(owner);
  EXPECT_TRUE(seen);
}

TEST_F(ComponentTest, LoadingBracketRunsLoadedOnceForEveryLoadingComponent) {
  auto* owner = Make(nullptr, u"owner");
  auto* a = Make(owner, u"a");
  Make(a, u"a1");
  owner->BeginLoading();
  EXPECT_TRUE(a->IsLoading());
  gEvents.clear();
  // The expected log has Loaded running on the owner, then a, then a1, down the owned tree, with
  // every loading flag cleared afterwards.
  owner->EndLoading();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"loaded owner", "loaded a", "loaded a1"}));
  EXPECT_FALSE(owner->IsLoading());
  EXPECT_FALSE(a->IsLoading());
  // A failing Loaded stops the rest, yet no flag stays behind.
  a->BeginLoading();
  a->failLoaded = true;
  gEvents.clear();
  EXPECT_THROW(a->EndLoading(), std::runtime_error);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"loaded a"}));
  // Components(0) of a is a1, whose Loaded never ran.
  EXPECT_FALSE(a->Components(0)->IsLoading());
  TComponent::Free(owner);
}

TEST_F(ComponentTest, DesigningFlagFollowsOwnership) {
  auto* owner = Make(nullptr, u"owner");
  owner->SetDesigning(true);
  // Created after the owner was set to designing, a still takes the flag, and the later reset
  // reaches it too.
  auto* a = Make(owner, u"a");
  EXPECT_TRUE(a->IsDesigning());
  owner->SetDesigning(false);
  EXPECT_FALSE(a->IsDesigning());
  TComponent::Free(owner);
}

TEST_F(ComponentTest, ClassRecordsKnowNameParentAndFactory) {
  EXPECT_EQ(TTestComponent::ClassInfo().Name, u"TTestComponent");
  EXPECT_TRUE(TTestComponent::ClassInfo().InheritsFrom(TComponent::ClassInfo()));
  EXPECT_FALSE(TComponent::ClassInfo().InheritsFrom(TTestComponent::ClassInfo()));
  EXPECT_EQ(TAbstractComponent::ClassInfo().Create, nullptr);
  ASSERT_NE(TTestComponent::ClassInfo().Create, nullptr);

  ASSERT_TRUE(RegisterClass(TTestComponent::ClassInfo()));
  // Registering the same record a second time still succeeds.
  EXPECT_TRUE(RegisterClass(TTestComponent::ClassInfo()));
  // A different record whose name differs only in case is refused, so names are compared without
  // regard to case.
  EXPECT_FALSE(RegisterClass(TComponentClass{u"ttestcomponent", nullptr, nullptr}));
  const TComponentClass* found = GetClass(u"TTESTCOMPONENT");
  ASSERT_EQ(found, &TTestComponent::ClassInfo());
  // Create builds an instance with the given owner; with null, the test must free it itself.
  TComponent* made = found->Create(nullptr);
  EXPECT_EQ(made->ClassName(), u"TTestComponent");
  TComponent::Free(made);
  UnRegisterClass(TTestComponent::ClassInfo());
  EXPECT_EQ(GetClass(u"TTestComponent"), nullptr);
}

}  // namespace
}  // namespace revurov::platform
