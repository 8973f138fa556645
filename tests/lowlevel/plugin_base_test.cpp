/*
 * Tests the plugin engine base: its defaults, the checks made when a plugin that needs a session
 * is activated, and the start and stop order between plugin and session. It also covers what
 * happens when the session is changed or destroyed. Three session kinds cover one that answers the
 * session-request interface, one that answers no interface and one that is no interface object at
 * all. DoStart and DoStop append to gSteps so the order of calls can be compared.
 */
#include "lowlevel/components/plugin_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "support/named_component.h"

namespace revurov {

using platform::IInterface;
using platform::TGUID;
namespace {

// Cleared before each test; the lifecycle hooks append to it in call order.
std::vector<std::string> gSteps;

// Offers the request interface; owned as a component, so counting is moot.
class TTestSession : public TnxStateComponent, public virtual IInterface {
  REVUROV_COMPONENT_CLASS(TTestSession, TnxStateComponent)
  using TnxStateComponent::TnxStateComponent;
  // Answers only the session-request identifier and IInterface, which is what a session must offer
  // for the plugin to start.
  platform::HRESULT QueryInterface(const TGUID& iid, void** obj) noexcept override {
    if (iid == nxSessionRequestsIID || iid == IInterface::IID) {
      *obj = static_cast<IInterface*>(this);
      return platform::S_OK;
    }
    *obj = nullptr;
    return platform::E_NOINTERFACE;
  }
  // -1: no counting; the component's owner frees it.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

protected:
  void DoStart() override { gSteps.push_back("session start"); }
  void DoStop() override { gSteps.push_back("session stop"); }
};

// A session that offers interfaces, but not the request interface.
class TPlainSession : public TnxStateComponent, public virtual IInterface {
  REVUROV_COMPONENT_CLASS(TPlainSession, TnxStateComponent)
  using TnxStateComponent::TnxStateComponent;
  platform::HRESULT QueryInterface(const TGUID&, void** obj) noexcept override {
    *obj = nullptr;
    return platform::E_NOINTERFACE;
  }
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }
};

// A session that is no interface object at all.
class TBareSession : public TnxStateComponent {
  REVUROV_COMPONENT_CLASS(TBareSession, TnxStateComponent)
  using TnxStateComponent::TnxStateComponent;
};

class TTestPlugin : public TnxBasePluginEngine {
  REVUROV_COMPONENT_CLASS(TTestPlugin, TnxBasePluginEngine)
  using TnxBasePluginEngine::TnxBasePluginEngine;
  // Switch behind RequiresSession, so one plugin class covers both the needing and the non-needing
  // case.
  bool NeedsSession = true;
  bool RequiresSession() const override { return NeedsSession; }

protected:
  void DoStart() override { gSteps.push_back("plugin start"); }
  void DoStop() override { gSteps.push_back("plugin stop"); }
};

using testing::Make;

class PluginTest : public ::testing::Test {
protected:
  void SetUp() override { gSteps.clear(); }
  // The plugin is freed first, while the sessions it may depend on still exist.
  void TearDown() override {
    nxFreeAndNil(plugin);
    nxFreeAndNil(session);
    nxFreeAndNil(plain);
    nxFreeAndNil(bare);
  }
  // Each test gets fresh components, each made with its own name.
  TTestPlugin* plugin = Make<TTestPlugin>(u"Plugin");
  TTestSession* session = Make<TTestSession>(u"Session");
  TPlainSession* plain = Make<TPlainSession>(u"Plain");
  TBareSession* bare = Make<TBareSession>(u"Bare");
};

TEST_F(PluginTest, StartsWithDefaults) {
  EXPECT_EQ(plugin->Timeout(), 0u);
  EXPECT_EQ(plugin->DisplayCategory(), u"Plugins");
  EXPECT_EQ(plugin->Session(), nullptr);
  plugin->NeedsSession = false;
  // With no session needed, activation succeeds although none is set.
  plugin->SetActive(true);  // needs nothing
  EXPECT_TRUE(plugin->Active());
}

TEST_F(PluginTest, ANeededSessionMustBeThereAndOfferRequests) {
  struct Case {
    TnxStateComponent* session;
    std::u16string_view text;
  } cases[] = {
      {nullptr, u"No Session assigend"},
      {plain, u"The Session must support InxSessionRequests"},
      {bare, u"The Session must support InxSessionRequests"},
  };
  for (const Case& c : cases) {
    // Each failing case must leave the plugin inactive, and the message must name both the problem
    // and the plugin.
    plugin->SetSession(c.session);
    try {
      plugin->SetActive(true);
      ADD_FAILURE() << "no exception";
    } catch (const EnxPluginEngineException& e) {
      EXPECT_NE(e.Message().find(c.text), std::u16string::npos) << platform::Utf16ToUtf8(e.Message());
      EXPECT_NE(e.Message().find(u"Plugin"), std::u16string::npos);
    }
    EXPECT_FALSE(plugin->Active());
  }
}

TEST_F(PluginTest, StartsAfterItsSessionAndStopsBeforeIt) {
  // Setting the session links the two in both directions as a dependency.
  plugin->SetSession(session);
  EXPECT_TRUE(session->HasDependent(plugin));
  EXPECT_TRUE(plugin->IsDependentOn(session));
  // Activating the plugin starts its session first.
  plugin->SetActive(true);
  EXPECT_TRUE(session->Active());
  // Stopping the session stops the plugin first, which gives the order checked below.
  session->SetActive(false);
  EXPECT_FALSE(plugin->Active());
  EXPECT_EQ(gSteps, (std::vector<std::string>{"session start", "plugin start", "plugin stop", "session stop"}));

  plugin->NeedsSession = false;
  // The dependency follows RequiresSession, not only the stored session.
  EXPECT_FALSE(plugin->IsDependentOn(session));
}

TEST_F(PluginTest, TheSessionCanOnlyChangeWhileInactive) {
  plugin->SetSession(session);
  plugin->SetActive(true);
  // Changing the session while active raises and leaves the session as it was.
  EXPECT_THROW(plugin->SetSession(nullptr), EnxPluginEngineException);
  EXPECT_EQ(plugin->Session(), session);
  plugin->SetActive(false);
  plugin->SetSession(nullptr);
  // Clearing the session removes the plugin from the session's dependents.
  EXPECT_FALSE(session->HasDependent(plugin));
}

TEST_F(PluginTest, DestroyingTheSessionDeactivatesThePlugin) {
  plugin->SetSession(session);
  plugin->SetActive(true);
  // Freeing the session deactivates the plugin, clears its session and leaves no dependents.
  nxFreeAndNil(session);
  EXPECT_FALSE(plugin->Active());
  EXPECT_EQ(plugin->Session(), nullptr);
  EXPECT_EQ(plugin->DependentCount(), 0);
}

}  // namespace
}  // namespace revurov
