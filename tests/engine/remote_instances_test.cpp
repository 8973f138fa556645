// Instances the server makes for a remote engine object, over loopback TCP:
// the request each object sends, the class proxy that reaches the server's
// object over a channel of the session, and the failures that build
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "engine/abstract_database.h"
#include "engine/remote/remotable_interfaces.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_instances.h"
#include "engine/remote/remote_statement.h"
#include "engine/remote/remote_task_info.h"
#include "engine/remote/remote_trans_context.h"
#include "engine/remote/startup.h"
#include "engine/security_interfaces.h"
#include "lowlevel/components/component_info.h"
#include "lowlevel/components/log.h"
#include "lowlevel/components/state_component.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "remoting/support/echo_pair.h"
#include "support/instance_server.h"
#include "support/remote_cursor_fixture.h"
#include "support/tagged_bytes.h"
#include "support/within.h"
#include "transport/remoting/call_context.h"
#include "transport/remoting/class_proxies.h"
#include "transport/remoting/invoke_registry.h"
#include "transport/remoting/startup.h"

namespace revurov::testing {
namespace {

using platform::HRESULT;
using platform::TGUID;
using platform::TInterfacePtr;

// kOtherProxy is never offered by the client and is used only inside a scripted reply;
// kUnknownClass is a class the server's factory turns down and also fills reply fields.
constexpr TGUID kOtherProxy = platform::nxGuid("{5C0F1E2D-3B4A-4968-8776-A5B4C3D2E1F0}");
constexpr TGUID kUnknownClass = platform::nxGuid("{5C0F1E2D-3B4A-4968-8776-A5B4C3D2E1F1}");

// Every test builds on an open remote cursor from RemoteCursorFixture, plus a live TInstanceServer
// that makes echo objects on request.
class RemoteInstancesTest : public RemoteCursorFixture {
protected:
  // Remoting is started once for the whole suite, so the stub and proxy registrations made in each
  // constructor have a running library to register with.
  static void SetUpTestSuite() { nxRemotingStartup(); }
  static void TearDownTestSuite() { nxRemotingShutdown(); }

  // Both factories are registered under the same kEchoStubID for ITestEcho, and their controls are
  // kept so the destructor can unregister them.
  RemoteInstancesTest() {
    const TInterfacePtr<InxInterfaceStubFactory> stubs(nxCreate<TnxInterfaceStubFactoryOf<TestEchoStub>>());
    EXPECT_EQ(nxInterfaceStubFactoryRegistry()->RegisterInterfaceStubFactory(kEchoStubID, stubs.Get(), stubControl),
              platform::S_OK);
    stubControl->RegisterForInterface(0, ITestEcho::IID);
    const TInterfacePtr<InxInterfaceProxyFactory> proxies(nxCreate<TnxInterfaceProxyFactoryOf<TestEchoProxy>>());
    EXPECT_EQ(
        nxInterfaceProxyFactoryRegistry()->RegisterInterfaceProxyFactory(kEchoStubID, proxies.Get(), proxyControl),
        platform::S_OK);
    proxyControl->RegisterForInterface(0, ITestEcho::IID);
    // Baseline counts taken here are what the destructor waits to see again, so objects from other
    // suites do not count against this one.
    startObjects = gLiveEchoObjects.load();
    startProxies = nxLiveClassProxyCount();
    // The table list maps u"Alpha" to Orders, which the first test packs through TablePack.
    handler->Configure([](TTestCommandHandler& h) { h.Tables[u"Alpha"] = {u"Orders"}; });
  }
  ~RemoteInstancesTest() override {
    // Proxies and server objects may go away after the test body ends, so the check polls for up
    // to five seconds instead of comparing once.
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
      return gLiveEchoObjects.load() == startObjects && nxLiveClassProxyCount() == startProxies;
    })) << "every proxy and server object is gone";
    // Unregistering comes after the wait, so the factories stay registered while the last objects
    // are still being released.
    stubControl->Unregister();
    proxyControl->Unregister();
  }

  // The call context a request starts with: its class, version and route
  // (this process alone, under a context ID of its own).
  static TaggedBytes Context() {
    TInterfacePtr<InxCallContext> context;
    nxGetCallContext(context);
    TnxRoutingPath route;
    context->GetRoutingPath(route);
    // One route entry means the context names this process alone, which is the layout Written
    // reproduces below.
    EXPECT_EQ(route.size(), 1u);
    return Written([&](TnxWriter& w) {
      w.WriteGuid(InxCallContext::IID);
      w.WriteInteger(nxCallContextVersion);
      w.WriteListBegin();
      w.WriteInteger(int32_t(route.size()));
      for (const TnxObjectIdentity& entry : route) {
        w.WriteGuid(entry.oiServerID);
        w.WriteGuid(entry.oiInstanceID);
      }
      w.WriteListEnd();
    });
  }
  // What follows the context: the object's ID (none for a session), the
  // offered class proxies, the name, the class, the interface and this
  // process's identity.
  static TaggedBytes Request(const TnxBaseID* aID, const std::vector<TGUID>& aOffered, std::u16string_view aName) {
    return Written([&](TnxWriter& w) {
      if (aID) w.WriteInteger(int32_t(*aID));
      w.WriteInteger(int32_t(aOffered.size()));
      // The offered GUIDs travel as one binary blob of 16 bytes each, e.g. two offered proxies
      // give a 32-byte blob.
      std::vector<uint8_t> raw(16 * aOffered.size());
      for (size_t i = 0; i < aOffered.size(); ++i) platform::GUIDToBytes(aOffered[i], raw.data() + 16 * i);
      w.WriteBinary(raw.data(), int32_t(raw.size()));
      w.WriteString(aName);
      w.WriteGuid(kEchoClassID);
      w.WriteGuid(ITestEcho::IID);
      w.WriteGuid(nxProcessID());
    });
  }
  // aPayload as context and request; the context's ID is left out (each
  // context has a new one).
  static void ExpectRequest(const TaggedBytes& aPayload, const TaggedBytes& aRequest) {
    const TaggedBytes context = Context();
    ASSERT_EQ(aPayload.size(), context.size() + aRequest.size());
    // The code takes the context's last byte as the list end and the 16 bytes before it as the
    // route entry's instance ID, so comparing up to idAt skips exactly that ID. For a 60-byte
    // context, idAt is 43 and bytes 43–58 are skipped.
    const size_t idAt = context.size() - 1 - 16;
    EXPECT_EQ(TaggedBytes(aPayload.begin(), aPayload.begin() + idAt), TaggedBytes(context.begin(), context.begin() + idAt));
    // Everything after the context must match the request byte for byte.
    EXPECT_EQ(TaggedBytes(aPayload.begin() + context.size(), aPayload.end()), aRequest);
  }

  // Only kEchoClassID yields an object; any other class gets null, which the failure test expects
  // to read as E_NOINTERFACE.
  TInstanceServer server{*handler, [](const TGUID& aClassID) -> TInterfacePtr<platform::IInterface> {
                           if (!(aClassID == kEchoClassID)) return nullptr;
                           const TInterfacePtr<TestEchoObject> made(nxCreate<TestEchoObject>());
                           // The cast makes the returned IInterface point through the ITestEcho
                           // part of the object.
                           return TInterfacePtr<platform::IInterface>(static_cast<ITestEcho*>(made.Get()));
                         }};
  TInterfacePtr<InxInterfaceStubFactoryControl> stubControl;
  TInterfacePtr<InxInterfaceProxyFactoryControl> proxyControl;
  int32_t startObjects = 0;
  int32_t startProxies = 0;
};

// Each row pairs a server object with the message ID its request must use and whether that request
// carries the object's remote ID; only the session's does not.
TEST_F(RemoteInstancesTest, EachObjectAsksTheServerAndTheProxyReachesTheServersObject) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  TnxAbstractStatement* statement = nullptr;
  handler->Configure([](TTestCommandHandler& h) { h.Statements[u"q"] = {}; });
  ASSERT_EQ(database->StatementAlloc(statement, 1000), 0u);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(database->TablePack(u"Orders", u"", task), 0u);
  TnxAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextCreate(context, 1000), 0u);

  const struct {
    const char* name;
    TnxAbstractServerObject* object;
    TnxMsgID msgID;
    bool withID;
  } rows[] = {{"session", session, 0x161, false},     {"database", database, 0x261, true},
              {"transaction context", context, 0x961, true}, {"cursor", cursor, 0x3E1, true},
              {"statement", statement, 0x4E1, true},  {"task info", task, 0x5E1, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.object, nullptr);
    // Counting before the call limits the check to messages this single request sends.
    const size_t before = SentCount(session);
    void* made = nullptr;
    ASSERT_EQ(row.object->CreateInstanceFor(u"Echo.One", kEchoClassID, nullptr, ITestEcho::IID, &made),
              platform::S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(SentBy(session, before), (std::vector<TnxMsgID>{row.msgID}));
    const TnxBaseID id = row.object->RemoteID();
    // server.Offered() gives the proxies the client actually offered, so the expected request is
    // built from what the server received.
    ExpectRequest(LastPayload(row.msgID), Request(row.withID ? &id : nullptr, server.Offered(), u"Echo.One"));
    EXPECT_EQ(server.LastName(), u"Echo.One");
    EXPECT_FALSE(server.Offered().empty());

    // Attach takes over the reference returned in made without adding one, so echo's destruction
    // is what releases the proxy.
    const TInterfacePtr<ITestEcho> echo = TInterfacePtr<ITestEcho>::Attach(static_cast<ITestEcho*>(made));
    // Exactly one extra server object stands behind this proxy while it is held.
    EXPECT_EQ(gLiveEchoObjects.load(), startObjects + 1);
    const std::vector<uint8_t> bytes{1, 2, 3, 250};
    // The echo goes through the proxy and the server's object and back, with a byte above 127
    // included.
    EXPECT_EQ(echo->Echo(bytes), bytes);
  }
  // Each proxy went with its last reference, and its channel with it.
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return gLiveEchoObjects.load() == startObjects; }));
  // These objects are freed only after the loop, because every row uses them.
  task->Free();
  statement->Free();
  context->Free();
}

TEST_F(RemoteInstancesTest, LocalPathsStayOnTheClient) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  const size_t before = SentCount(session);
  // Each path names an object the client already holds, so each request is answered without any
  // message to the server.
  for (const char16_t* path : {u"<Self>", u"<cursor>.<Self>", u"<Database>", u"<Session>.<Self>"}) {
    void* made = nullptr;
    EXPECT_EQ(cursor->CreateInstanceFor(path, nxServerObjectClassID, nullptr, InxAbstractServerObject41100::IID, &made),
              platform::S_OK);
    EXPECT_NE(made, nullptr);
  }
  // An unchanged count shows that none of the four paths reached the session.
  EXPECT_EQ(SentCount(session), before);
}

TEST_F(RemoteInstancesTest, FailuresBuildNothingAndReadAsFailures) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  const int32_t exits = nxLiveChannelExitCount();
  const struct {
    const char* name;
    TScriptedReply reply;  // the server's answer; none: as it serves
    const TGUID* classID;
    // outer passes an echo object as the outer object of the request.
    bool outer;
    HRESULT result;
  } cases[] = {
      {"an outer object with another interface", {}, &kEchoClassID, true, platform::E_INVALIDARG},
      {"a class the server does not make", {}, &kUnknownClass, false, platform::E_NOINTERFACE},
      {"the server's error", Fixed(nxeInvalidHandle), &kEchoClassID, false, nxEngineResultHResult(nxeInvalidHandle)},
      {"a class proxy that was not offered",
       Fixed(0, Written([](TnxWriter& w) {
               // As the test writes it, a full reply has a zero, two GUIDs, the class proxy ID and
               // a nil value; kOtherProxy is not among the proxies offered.
               w.WriteInteger(0);
               w.WriteGuid(kUnknownClass);
               w.WriteGuid(kUnknownClass);
               w.WriteGuid(kOtherProxy);
               w.WriteValue(vaNil);
             })),
       &kEchoClassID, false, platform::E_INVALIDARG},
      {"a reply that ends early",
       Fixed(0, Written([](TnxWriter& w) {
               // Same start as the full reply, cut off after the first GUID.
               w.WriteInteger(0);
               w.WriteGuid(kUnknownClass);
             })),
       &kEchoClassID, false, platform::E_UNEXPECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x3E1 is the cursor's message ID from the first test; an empty reply leaves the server
    // answering as usual.
    handler->Script(0x3E1, c.reply);
    // Clearing first makes the later read reflect only this call.
    EnxBaseException::SetLastConvertedException(0, u"");
    const size_t before = SentCount(session);
    TestEchoObject outer;
    // made starts non-null so the null check proves a failure clears it.
    void* made = &outer;
    const HRESULT result = cursor->CreateInstanceFor(u"Echo", *c.classID, c.outer ? static_cast<ITestEcho*>(&outer) : nullptr,
                                                     ITestEcho::IID, &made);
    EXPECT_EQ(result, c.result);
    EXPECT_LT(result, 0) << "a caller testing for success sees the failure";
    EXPECT_EQ(made, nullptr);
    // The outer-object case is rejected before anything is sent; every other case sends one
    // request.
    EXPECT_EQ(SentCount(session) - before, c.outer ? 0u : 1u);
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    // Only the server-error case leaves its engine code behind; the others leave zero.
    EXPECT_EQ(code, c.result == nxEngineResultHResult(nxeInvalidHandle) ? nxeInvalidHandle : 0u);
  }
  // A channel exit would show that a channel was opened for a failed request and not closed.
  EXPECT_EQ(nxLiveChannelExitCount(), exits) << "no channel was left open";
}

// ---- the engine's remotable interfaces ----

class TCollectIDs final : public TnxInterfacedObject, public InxInvokeEnumCallback {
public:
  // Collects interface IDs in the order the registry enumerates them and always continues.
  HRESULT Found(const TnxIntfMetaData* aMetaData) override {
    ids.push_back(aMetaData->imdInterfaceID);
    return platform::S_OK;
  }
  std::vector<TGUID> ids;

protected:
  // Offering the callback interface lets the registry query this object, and every other IID falls
  // back to the base class.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeEnumCallback>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// The result is empty when the registry holds no interfaces.
std::vector<TGUID> RegisteredInterfaces() {
  const TInterfacePtr<TCollectIDs> collect(nxCreate<TCollectIDs>());
  EXPECT_EQ(nxInvokeRegistry()->Enumerate(collect.Get()), platform::S_OK);
  return collect->ids;
}

TEST(RemotableInterfaces, TheEngineRegistersThemInOrderAndTheTableGoesWithItsShutDown) {
  // The table's lifetime follows the startup count, so a remoting library started by another test
  // would keep it alive and break the checks.
  if (nxRemotingStartupCount() != 0) GTEST_SKIP() << "the remoting library is held by another test";
  {
    TnxEngineStartupGuard engine;
    EXPECT_EQ(RegisteredInterfaces(),
              (std::vector<TGUID>{InxComponentInfo31000::IID, InxLoggableComponentInfo31000::IID,
                                  InxStateComponentInfo31000::IID, InxLoggedInUser31000::IID,
                                  InxLoggedInUser46000::IID, InxModifyUser31000::IID, InxModifyUser46000::IID,
                                  InxLoggedInAdministrator31000::IID,
                                  InxAbstractSecurityMonitorComponentInfo31000::IID,
                                  InxSecurityExtender31000::IID, InxAbstractDatabase31000::IID,
                                  InxAbstractServerObject41100::IID}));
    // Registered once: a second start-up adds nothing.
    TnxEngineStartupGuard again;
    // Twelve is the length of the list above, so the second guard registered nothing new.
    EXPECT_EQ(RegisteredInterfaces().size(), 12u);
  }
  TnxRemotingStartupGuard remoting;
  // Once both engine guards leave scope the table is emptied, and starting remoting on its own
  // registers nothing.
  EXPECT_TRUE(RegisteredInterfaces().empty());
}

}  // namespace
}  // namespace revurov::testing
