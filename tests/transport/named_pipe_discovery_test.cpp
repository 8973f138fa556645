/*
 * Tests discovery for the named-pipe transport. A standalone table first checks which mailslot
 * request names earn an answer. A fixture then starts a listening server that answers broadcasts,
 * plus an inactive client on the same port, and scans for that server. Requests travel as local
 * datagrams to the server's "Server" slot, and the answer goes to the reply slot the request
 * names. Some tests bind slots themselves, either to send hand-made requests or to occupy the
 * server slot, and they close those sockets before returning.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/rtl/text.h"
#include "platform/socket.h"
#include "support/named_component.h"
#include "support/test_command_handler.h"
#include "support/within.h"
#include "transport/named_pipe/named_pipe_discovery.h"
#include "transport/named_pipe/named_pipe_transport.h"
#include "transport/support/pipe_medium.h"
#include "transport/transport_exception.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using testing::Make;

// Deleter that releases components through TComponent::Free, so a unique_ptr can own what Make
// creates.
struct NamedPipeDiscoveryFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
using PipeDiscoveryTransport = std::unique_ptr<TnxNamedPipeTransport, NamedPipeDiscoveryFreed>;

// Converts UTF-16 text to UTF-8 so it can be compared with the std::string rows and shown in trace
// output.
std::string Narrow(const std::u16string& aText) { return platform::Utf16ToUtf8(aText); }

// A non-null slot is the local "\\.\" form expected back. The upper-cased computer name still
// matches, so the host comparison ignores ASCII case. The rows refused are: host ".", another
// host, port 16001, a Server tail, missing digits on either side of the underscore, a non-digit,
// an extra path part, a pipe path and the empty string.
TEST(PipeReplySlots, OnlyReplySlotsOfThisComputerAndPortAreAnswered) {
  const std::string computer = Narrow(nxGetComputerName());
  ASSERT_FALSE(computer.empty());
  // The 16000 here must match the port passed to nxReplySlotOfRequest below, or the first two rows
  // would be refused.
  const std::string base = "\\mailslot\\RevurOV\\1.0\\16000\\";
  const struct {
    std::string request;
    const char* slot;  // null: not answered
  } rows[] = {
      {"\\\\" + computer + base + "Client\\1234_1", "\\\\.\\mailslot\\RevurOV\\1.0\\16000\\Client\\1234_1"},
      {"\\\\" + Narrow(platform::AsciiUpperCase(platform::Utf8ToUtf16(computer))) + base + "Client\\7_99",
       "\\\\.\\mailslot\\RevurOV\\1.0\\16000\\Client\\7_99"},
      {"\\\\.\\" + base.substr(1) + "Client\\1234_1", nullptr},
      {"\\\\other-host" + base + "Client\\1234_1", nullptr},
      {"\\\\" + computer + "\\mailslot\\RevurOV\\1.0\\16001\\Client\\1234_1", nullptr},
      {"\\\\" + computer + base + "Server", nullptr},
      {"\\\\" + computer + base + "Client\\1234_", nullptr},
      {"\\\\" + computer + base + "Client\\_1", nullptr},
      {"\\\\" + computer + base + "Client\\12a4_1", nullptr},
      {"\\\\" + computer + base + "Client\\1234_1\\x", nullptr},
      {"\\\\" + computer + "\\pipe\\RevurOV\\1.0\\16000\\S", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    std::string slot;
    // The return value must equal whether a slot is expected. The slot text is compared only for
    // answered rows, so its content after a refusal is left unchecked.
    ASSERT_EQ(nxReplySlotOfRequest(row.request, 16000, slot), row.slot != nullptr);
    if (row.slot) {
      EXPECT_EQ(slot, row.slot);
    }
  }
}

// Records each broadcast reply. ReplyReceived can run on the scan's side while the test polls
// Seen, so both go through rhLock.
class TRecordingHandler : public TnxInterfacedObject, public InxBroadcastReplyHandler {
public:
  struct TSeen {
    std::u16string name;
    platform::TGUID id;
    int32_t version;
    int32_t port;
  };
  void ReplyReceived(InxBroadcastReply& aReply) override {
    std::lock_guard guard(rhLock);
    rhSeen.push_back({aReply.ServerName(), aReply.ServerID(), aReply.ServerVersion(), aReply.ServerPort()});
  }
  // Returns a copy taken under the lock, so the caller can read it while further replies arrive.
  std::vector<TSeen> Seen() {
    std::lock_guard guard(rhLock);
    return rhSeen;
  }

protected:
  // Offers InxBroadcastReplyHandler and hands every other interface ID to the base class.
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxBroadcastReplyHandler>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  std::mutex rhLock;
  std::vector<TSeen> rhSeen;
};

// Fixture with a server on PipeMediumPort that answers broadcasts and has its heartbeat off. The
// client is configured for the same port but left inactive, so each test decides when it starts.
class PipeDiscovery : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    server.reset(Make<TnxNamedPipeTransport>(u"S"));
    server->SetServerName(u"S");
    server->SetMode(nxtmListen);
    server->SetPort(testing::PipeMediumPort());
    server->SetHeartbeatInterval(0);
    server->SetRespondToBroadcasts(true);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
    client.reset(Make<TnxNamedPipeTransport>(u"C"));
    client->SetPort(testing::PipeMediumPort());
    client->SetHeartbeatInterval(0);
  }
  // Released in reverse order of creation: the client, then the server, then the handler the
  // server was given, and the library last.
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    LibraryStarted::TearDown();
  }
  // Builds the mailslot name for a host and tail on the fixture's port, narrowed for the
  // local-socket calls.
  std::string Slot(const std::u16string& aHost, const std::u16string& aTail) {
    return Narrow(nxMailslotName(aHost, testing::PipeMediumPort(), aTail));
  }

  std::unique_ptr<testing::TTestCommandHandler, NamedPipeDiscoveryFreed> handler;
  PipeDiscoveryTransport server;
  PipeDiscoveryTransport client;
};

TEST_F(PipeDiscovery, AScanListsTheServerAtThisComputer) {
  platform::TStringList names;
  // The only name listed is the fixture's server, written as name@computer.
  client->GetServerNames(names, 400);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], u"S@" + nxGetComputerName());
  // Connectable as it is listed.
  client->SetServerName(names[0]);
  // A listed name can be used unchanged as a server name. A result of 0 from EstablishConnection
  // means the login succeeded.
  client->SetActive(true);
  TnxSessionID session = 0;
  int32_t version = 0;
  EXPECT_EQ(client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session), 0u);
}

TEST_F(PipeDiscovery, TheAnswerCarriesTheServersIdentityAndVersion) {
  const platform::TInterfacePtr<TRecordingHandler> recorder(nxCreate<TRecordingHandler>());
  // The scan runs until Stop. The test polls for up to 20 seconds for the first recorded reply
  // before stopping it.
  auto scan = client->BeginBroadcast(recorder.Get(), 50);
  ASSERT_TRUE(testing::Within(std::chrono::seconds(20), [&] { return !recorder->Seen().empty(); }));
  scan->Stop();
  const auto seen = recorder->Seen();
  EXPECT_EQ(seen[0].name, u"S@" + nxGetComputerName());
  // The identity comes from the command handler's kServerGUID, so the answer reflects the handler
  // the server was given.
  EXPECT_EQ(seen[0].id, testing::TTestCommandHandler::kServerGUID);
  EXPECT_EQ(seen[0].version, 47501);
  EXPECT_EQ(seen[0].port, testing::PipeMediumPort());
}

// Binds a foreign "Other" slot and a well-formed client reply slot. It then sends three requests:
// Other on this computer, the foreign slot's local name, and finally the valid client slot.
TEST_F(PipeDiscovery, ARequestNamingAnotherSocketGetsNoAnswer) {
  const std::string foreign = Slot(u".", u"Other");
  const std::string reply = Slot(u".", u"Client\\1_1");
  const int foreignFd = platform::LocalDatagramBind(foreign);
  const int replyFd = platform::LocalDatagramBind(reply);
  ASSERT_GE(foreignFd, 0);
  ASSERT_GE(replyFd, 0);
  const std::string server = Slot(u".", u"Server");
  // Each request is sent with its terminating NUL, hence size + 1.
  for (const std::string& named : {Slot(nxGetComputerName(), u"Other"), foreign, Slot(nxGetComputerName(), u"Client\\1_1")})
    ASSERT_TRUE(platform::LocalDatagramSend(server, named.c_str(), named.size() + 1));
  // The server answers in order: once the reply slot has its answer, the
  // requests before it were turned down.
  char buffer[nxMailslotMessageSize];
  // Waits up to 20000 for the reply. The foreign slot is then read with a zero wait, which relies
  // on the in-order answering described above.
  EXPECT_GT(platform::LocalDatagramReceive(replyFd, buffer, sizeof buffer, 20000), 0);
  EXPECT_EQ(platform::LocalDatagramReceive(foreignFd, buffer, sizeof buffer, 0), -1);
  platform::CloseSocket(foreignFd);
  platform::CloseSocket(replyFd);
}

// The server slot accepts datagrams only while the server is started with RespondToBroadcasts on.
// The send fails after the stop and again after a restart with broadcasts off.
TEST_F(PipeDiscovery, NoServerSlotWithoutRespondToBroadcastsOrAfterTheStop) {
  const std::string request = "x";
  EXPECT_TRUE(platform::LocalDatagramSend(Slot(u".", u"Server"), request.data(), 1));
  server->SetActive(false);
  EXPECT_FALSE(platform::LocalDatagramSend(Slot(u".", u"Server"), request.data(), 1));
  server->SetRespondToBroadcasts(false);
  server->SetActive(true);
  EXPECT_FALSE(platform::LocalDatagramSend(Slot(u".", u"Server"), request.data(), 1));
}

// With the server gone, the test holds the server slot itself. A scan without a handler, started
// and stopped, leaves nothing in that slot.
TEST_F(PipeDiscovery, AScanWithoutAHandlerSendsNothing) {
  server.reset();
  const int slot = platform::LocalDatagramBind(Slot(u".", u"Server"));
  ASSERT_GE(slot, 0);
  auto scan = client->BeginBroadcast(nullptr, 1);
  scan->Stop();
  char buffer[nxMailslotMessageSize];
  EXPECT_EQ(platform::LocalDatagramReceive(slot, buffer, sizeof buffer, 0), -1);
  platform::CloseSocket(slot);
}

// Because the test holds the server slot, a second listener with broadcasts on throws when
// activated. Its pipe "T" is not left dialable either.
TEST_F(PipeDiscovery, AServerWhoseSlotIsTakenDoesNotStart) {
  server.reset();
  const int slot = platform::LocalDatagramBind(Slot(u".", u"Server"));
  ASSERT_GE(slot, 0);
  PipeDiscoveryTransport second(Make<TnxNamedPipeTransport>(u"T"));
  second->SetServerName(u"T");
  second->SetMode(nxtmListen);
  second->SetPort(testing::PipeMediumPort());
  second->SetRespondToBroadcasts(true);
  second->SetHeartbeatInterval(0);
  EXPECT_THROW(second->SetActive(true), EnxTransportException);
  EXPECT_NE(second->State(), nxsStarted) << "its server slot is in use";
  // Nor does it keep its pipe.
  EXPECT_EQ(testing::DialPipe(u"T"), -1);
  platform::CloseSocket(slot);
}

}  // namespace
}  // namespace revurov
