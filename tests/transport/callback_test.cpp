// Requests from a server to its clients: callback connections, session
// callbacks on both sides, broadcasts, and the watchdog that drops silent
// clients, over the socket-pair medium.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/fake_transport_clock.h"
#include "support/named_component.h"
#include "support/test_command_handler.h"
#include "support/within.h"
#include "transport/pooled_transport.h"
#include "transport/remote_objects.h"
#include "transport/session_callbacks.h"
#include "transport/support/raw_client.h"
#include "transport/support/socket_pair_transport.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::EncipheredLogin;
using testing::Make;
using testing::TPeerFrame;
using Frame = std::vector<uint8_t>;

// Name the server is entered under in the socket-pair directory; every client these tests start
// reaches it by setting the same name.
constexpr char16_t kServerName[] = u"CallbackServer";
// Server requests: ask the client back (Request, ProcessRequest into a
// stream, Post) and keep the session callback for later.
constexpr TnxMsgID kAskBack = 0x40;
constexpr TnxMsgID kAskBackStream = 0x41;
constexpr TnxMsgID kPostBack = 0x42;
constexpr TnxMsgID kKeepCallback = 0x43;
// Client request: asks the server on its own session.
constexpr TnxMsgID kAskServer = 0x50;
// Not handled by TCallingHandler itself: it falls through to the test handler, and the tests
// expect its answer to carry the request's own data back.
constexpr TnxMsgID kEcho = 0x10;

using testing::Within;

// Collects the single answer of one request through a plain function callback whose cookie is this
// object. code starts at 0xFFFFFFFF so an answer that never came cannot pass for success 0, and
// calls lets tests check that exactly one answer arrived.
struct TReply {
  uint32_t code = 0xFFFFFFFF;
  Frame data;
  int calls = 0;
  // The cookie is cast back to the TReply passed with the request; a null data pointer yields an
  // empty frame whatever aLen says.
  static void Callback(TnxMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TReply*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->code = aCode;
    self->data = bytes ? Frame(bytes, bytes + aLen) : Frame{};
    ++self->calls;
  }
};

// Copies the message's dmDataLen bytes into a frame, or gives an empty frame when the message
// carries no data pointer.
Frame CallbackDataOf(const TnxDataMessage& aMessage) {
  const uint8_t* data = aMessage.dmData.get();
  return data ? Frame(data, data + aMessage.dmDataLen) : Frame{};
}

// The reply carries the code of the call back as u32, then its data.
void ReplyWith(TnxMsgID aMsgID, uint32_t aCode, const Frame& aData) {
  // Four zeroed bytes are reserved first and StoreU32 fills them with the code, then the data
  // follows; code 0 with "hello" gives a 9-byte reply that Ask splits back at offset 4.
  Frame reply(4);
  platform::StoreU32(reply.data(), aCode);
  reply.insert(reply.end(), aData.begin(), aData.end());
  // The transport-level reply code is always 0; the handler's own outcome travels inside the
  // payload, which is why Ask checks the two codes separately.
  TnxBaseTransport::Reply(aMsgID, 0, reply.data(), static_cast<int32_t>(reply.size()));
}

// Both sides' handler: the server's calls back into the requesting
// session, the client's calls its server on the session of the server's
// request; everything else is the test handler's.
class TCallingHandler : public testing::TTestCommandHandler {
  REVUROV_COMPONENT_CLASS(TCallingHandler, testing::TTestCommandHandler)
  using TTestCommandHandler::TTestCommandHandler;

  // The payload is copied once up front because several branches forward it.
  void bchHandleMessage(const TnxDataMessage& aMessage) override {
    const Frame data = CallbackDataOf(aMessage);
    switch (aMessage.dmMsg) {
      case kAskBack:
      case kAskServer: {
        TReply reply;
        auto callback = TnxBaseTransport::GetSessionCallback();
        // With no session callback at all the handler answers 0xDEAD inside the payload, which
        // tells that case apart from a callback that exists but fails.
        if (!callback) return ReplyWith(aMessage.dmMsg, 0xDEAD, {});
        // The reply is read right after the call, so this relies on Request having run
        // TReply::Callback before it returns; otherwise the forwarded code would still be
        // 0xFFFFFFFF.
        callback->Request(0, kEcho, 1000, data.data(), static_cast<int32_t>(data.size()), &TReply::Callback, &reply);
        return ReplyWith(aMessage.dmMsg, reply.code, reply.data);
      }
      case kAskBackStream: {
        auto callback = TnxBaseTransport::GetSessionCallback();
        // ProcessRequest exists only on the concrete requests class, so the callback must both
        // cast to it and support InxSessionRequests; otherwise the answer is 0xDEAD.
        auto* requests = dynamic_cast<TnxSessionRequestsBase*>(callback.Get());
        if (!requests || !platform::Supports<InxSessionRequests>(callback.Get()))
          return ReplyWith(aMessage.dmMsg, 0xDEAD, {});
        TnxMemoryStream stream;
        // The stream goes in by pointer-to-pointer together with nmdStream, and the client's reply
        // bytes are read back from the stream's memory afterwards.
        platform::TStream* target = &stream;
        const uint32_t code = requests->ProcessRequest(nullptr, 0, kEcho, 1000, data.data(),
                                                       static_cast<int32_t>(data.size()), &target, nullptr, nmdStream,
                                                       false, nullptr);
        // An empty stream may have no memory block, so a null pointer becomes an empty frame
        // rather than a range from null.
        const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
        return ReplyWith(aMessage.dmMsg, code, bytes ? Frame(bytes, bytes + stream.GetSize()) : Frame{});
      }
      // Post does not wait for the client's answer, so this request always answers 0; the test
      // learns of delivery only by waiting for the client handler's echo count.
      case kPostBack: {
        if (auto callback = TnxBaseTransport::GetSessionCallback())
          callback->Post(0, kEcho, data.data(), static_cast<int32_t>(data.size()), 1000);
        return ReplyWith(aMessage.dmMsg, 0, {});
      }
      case kKeepCallback: {
        // Kept is written here on the transport's side and taken by TakeKept from the test's
        // thread, hence the lock.
        std::lock_guard guard(chLock);
        Kept = TnxBaseTransport::GetSessionCallback();
        return ReplyWith(aMessage.dmMsg, Kept ? 0 : 0xDEAD, {});
      }
      default:
        TTestCommandHandler::bchHandleMessage(aMessage);
    }
  }

  // Moving out leaves Kept empty, so the handler no longer holds a reference once the test has
  // taken the callback; a second call returns an empty pointer.
  platform::TInterfacePtr<InxSessionCallback> TakeKept() {
    std::lock_guard guard(chLock);
    return std::move(Kept);
  }
  // Requests of aMsgID the handler received.
  int Count(TnxMsgID aMsgID) const {
    // Scans every request the base handler recorded, of all sessions, adding one for each whose
    // msgID matches.
    int count = 0;
    for (const auto& r : Received()) count += r.msgID == aMsgID;
    return count;
  }

private:
  std::mutex chLock;
  platform::TInterfacePtr<InxSessionCallback> Kept;  // under chLock
};

// Deleter for unique_ptr that releases components through TComponent::Free instead of delete.
struct CallbackFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
template <class T>
using CallbackOwned = std::unique_ptr<T, CallbackFreed>;

// Fixture holding one listening server and its handler; each test starts its own clients and must
// stop them before TearDown counts remote objects.
class Callbacks : public testing::LibraryStarted {
protected:
  // One client: its own handler and socket-pair transport, plus the session its log-in produced (0
  // when StartClient was told not to log in).
  struct TClient {
    CallbackOwned<TCallingHandler> handler;
    CallbackOwned<testing::TSocketPairTransport> transport;
    TnxSessionID session = 0;
    // The server's answer to aMsgID: code of the call back and its data.
    std::pair<uint32_t, Frame> Ask(TnxMsgID aMsgID, const Frame& aData) {
      // Asks the server on this client's session and expects exactly one answer with transport
      // code 0, then splits the payload that ReplyWith built.
      TReply reply;
      transport->Request(0, session, 0, aMsgID, 1000, aData.data(), static_cast<int32_t>(aData.size()),
                         &TReply::Callback, &reply);
      EXPECT_EQ(reply.calls, 1);
      EXPECT_EQ(reply.code, 0u);
      // A payload shorter than the four code bytes gives the sentinel code 0xFFFFFFFF and no data.
      if (reply.data.size() < 4) return {0xFFFFFFFF, {}};
      return {platform::LoadU32(reply.data.data()), Frame(reply.data.begin() + 4, reply.data.end())};
    }
  };

  // The default watchdog interval 0 leaves lost-connection checks to explicit
  // btCheckLostConnections calls. The handler is attached before SetActive so no request arrives
  // unhandled, and the ASSERT ends the calling test if the server did not start.
  void StartServer(uint32_t aWatchdogInterval = 0) {
    serverHandler.reset(Make<TCallingHandler>(u"SH"));
    server.reset(Make<testing::TSocketPairTransport>(u"S"));
    server->SetServerName(kServerName);
    server->SetMode(nxtmListen);
    server->SetWatchdogInterval(aWatchdogInterval);
    server->SetCommandHandler(serverHandler.get());
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
  }
  // A heartbeat interval of 0 keeps keep-alives off these connections. aCallbackThreads is the
  // number of callback threads the client runs, and aLogIn false leaves session at 0 for the
  // reverse log-in test.
  TClient StartClient(uint8_t aCallbackThreads, bool aLogIn = true) {
    TClient client;
    client.handler.reset(Make<TCallingHandler>(u"CH"));
    client.transport.reset(Make<testing::TSocketPairTransport>(u"C"));
    client.transport->SetServerName(kServerName);
    client.transport->SetHeartbeatInterval(0);
    client.transport->SetCallbackThreadCount(aCallbackThreads);
    client.transport->SetCommandHandler(client.handler.get());
    client.transport->SetActive(true);
    EXPECT_EQ(client.transport->State(), nxsStarted);
    int32_t version = 0;
    if (aLogIn) {
      // The version reported by the log-in is not checked here; only the result code and the
      // session written into client.session matter.
      EXPECT_EQ(client.transport->EstablishConnection(0, u"admin", u"secret", 1000, 47501, version, client.session), 0u);
    }
    return client;
  }
  // The test body's clients have already been destroyed when this runs; the server is stopped
  // before it is freed, then no remote object may remain alive.
  void TearDown() override {
    if (server) server->SetActive(false);
    server.reset();
    serverHandler.reset();
    EXPECT_EQ(nxLiveRemoteObjectCount(), 0);
    LibraryStarted::TearDown();
  }

  CallbackOwned<TCallingHandler> serverHandler;
  CallbackOwned<testing::TSocketPairTransport> server;
};

// Two callback threads are asked for, and the first check confirms both run before any call back.
TEST_F(Callbacks, AServerHandlerCallsBackIntoItsClientSessionAndGetsTheClientsAnswer) {
  StartServer();
  TClient client = StartClient(2);
  EXPECT_EQ(client.transport->CallbackThreadsRunning(), 2);
  const Frame hello{'h', 'e', 'l', 'l', 'o'};

  // The server's handler calls back kEcho into this session and forwards the client handler's
  // answer inside its own reply.
  auto [code, data] = client.Ask(kAskBack, hello);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(data, hello) << "the client handler's echo";
  // The client's handler saw the server's request on the client's session.
  ASSERT_EQ(client.handler->Count(kEcho), 1);
  // The call back is delivered on the client's own session ID, not on a new one.
  EXPECT_EQ(client.handler->Received().back().sessionID, client.session);

  std::tie(code, data) = client.Ask(kAskBackStream, hello);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(data, hello) << "ProcessRequest wrote the reply into the stream";

  std::tie(code, data) = client.Ask(kPostBack, hello);
  EXPECT_EQ(code, 0u);
  // Three echoes in all: one each from kAskBack, kAskBackStream and kPostBack; the last arrives
  // asynchronously, hence the wait.
  EXPECT_TRUE(Within(20s, [&] { return client.handler->Count(kEcho) == 3; })) << "the post arrived";
  client.transport->SetActive(false);
}

// The callback thread gives a large receive buffer back after its message:
// the next one, of any size, must still arrive whole.
TEST_F(Callbacks, CallbackRequestsOfEverySizeArriveWholeInAnyOrder) {
  StartServer();
  TClient client = StartClient(1);
  // Small sizes follow large ones, among them 1 << 20 = 1048576 bytes and the 65536 and 70000 pair
  // around a 64 KiB boundary, so a buffer left over from a large message would show up on the next
  // one.
  for (size_t size : {size_t{5}, size_t{200000}, size_t{10}, size_t{1} << 20, size_t{70000}, size_t{65536}}) {
    SCOPED_TRACE(size);
    Frame data(size);
    // Each byte is the low eight bits of i * 13 + i / 509, so neighbouring bytes differ and the
    // pattern also shifts every 509 bytes, which exposes reordered or lost chunks.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
    auto [code, echoed] = client.Ask(kAskBack, data);
    EXPECT_EQ(code, 0u);
    // Compared with EXPECT_TRUE so a failure prints only the size, not megabyte frames.
    EXPECT_TRUE(echoed == data) << echoed.size();
  }
  client.transport->SetActive(false);
}

TEST_F(Callbacks, AClientServingItsServersRequestCallsTheServerOnTheSameSession) {
  StartServer();
  TClient client = StartClient(1);
  // Server asks the client back (kAskBack on the client's session), the
  // client's handler asks the server (kAskServer handled client-side calls
  // the server's echo through a local session callback).
  TReply reply;
  const Frame nested{'n'};
  // The server requests kAskServer on the client's session; the client's handler then asks the
  // server's echo through its own session callback and forwards that answer, wrapped once more by
  // ReplyWith.
  auto callbackOfServer = [&] {
    // Sent by the server on the client's session: the client handler's
    // kAskServer goes back to the server's echo.
    TReply inner;
    server->Request(0, *serverHandler->Sessions().begin(), 0, kAskServer, 1000, nested.data(), 1, &TReply::Callback,
                    &inner);
    return inner;
  };
  const TReply inner = callbackOfServer();
  ASSERT_EQ(inner.calls, 1);
  EXPECT_EQ(inner.code, 0u);
  // Five bytes: the four-byte code that ReplyWith prepends, then the one echoed byte 'n'.
  ASSERT_EQ(inner.data.size(), 5u);
  EXPECT_EQ(platform::LoadU32(inner.data.data()), 0u);
  EXPECT_EQ(inner.data.back(), 'n');
  // Exactly one echo reached the server handler, and it came on the same session the server had
  // used.
  EXPECT_EQ(serverHandler->Count(kEcho), 1) << "the client's local callback reached the server";
  EXPECT_EQ(serverHandler->Received().back().sessionID, *serverHandler->Sessions().begin());
  client.transport->SetActive(false);
}

// b logs in a second time, so the server has three sessions: one of a, two of b; a broadcast must
// therefore reach a once and b twice.
TEST_F(Callbacks, ABroadcastReachesEverySession) {
  StartServer();
  TClient a = StartClient(1);
  TClient b = StartClient(1);
  TnxSessionID second = 0;
  int32_t version = 0;
  ASSERT_EQ(b.transport->EstablishConnection(0, u"admin", u"secret", 1000, 47501, version, second), 0u);
  // Three is the count the broadcast's fan-out is checked against.
  ASSERT_EQ(serverHandler->Sessions().size(), 3u);
  const Frame news{'n', 'e', 'w', 's'};
  server->Broadcast(kEcho, 0, news.data(), 4, 1000);
  EXPECT_TRUE(Within(20s, [&] { return a.handler->Count(kEcho) == 1 && b.handler->Count(kEcho) == 2; }));
  // Every request b's handler recorded must carry the broadcast's four bytes.
  for (const auto& r : b.handler->Received()) EXPECT_EQ(r.data, news);
  a.transport->SetActive(false);
  b.transport->SetActive(false);
}

TEST_F(Callbacks, WithoutCallbackConnectionsOrAfterTheSessionEndedACallbackAnswers11276WithoutAFrame) {
  StartServer();
  // A client with no callback threads: the server handler still gets a session callback (otherwise
  // the code would be 0xDEAD), but its requests answer nxeLostConnection.
  TClient none = StartClient(0);
  auto [code, data] = none.Ask(kAskBack, {'x'});
  EXPECT_EQ(code, nxeLostConnection) << "no callback connection was ever offered";
  std::tie(code, data) = none.Ask(kAskBackStream, {'x'});
  EXPECT_EQ(code, nxeLostConnection);

  TClient client = StartClient(1);
  std::tie(code, data) = client.Ask(kKeepCallback, {});
  ASSERT_EQ(code, 0u);
  // The server handler kept the callback of the newer client's session; the test expects that
  // session to be last in Sessions().
  auto kept = serverHandler->TakeKept();
  auto info = platform::Supports<InxSessionInfo>(kept.Get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SessionID(), *serverHandler->Sessions().rbegin());

  // Type 22 ends the session: its callback is cut off.
  client.transport->TerminateConnection(0, client.session, 1000);
  ASSERT_TRUE(Within(20s, [&] { return serverHandler->Sessions().size() == 1; }));
  // MessagesSent is read before the Post so the comparison below proves the Post put nothing on
  // the wire.
  const int64_t sent = server->MessagesSent();
  TReply reply;
  kept->Request(0, kEcho, 1000, "y", 1, &TReply::Callback, &reply);
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.code, nxeLostConnection);
  kept->Post(0, kEcho, "y", 1, 1000);
  EXPECT_EQ(server->MessagesSent(), sent) << "nothing went out";
  EXPECT_EQ(client.handler->Count(kEcho), 0);
  // Once cut off, the callback's session info reports 0.
  EXPECT_EQ(info->SessionID(), 0u);
  // Both references are dropped before the clients stop, so the kept callback cannot count against
  // the live-object check in TearDown.
  info.Reset();
  kept.Reset();
  none.transport->SetActive(false);
  client.transport->SetActive(false);
}

TEST_F(Callbacks, RegistrationOfACallbackConnectionNeedsAConnectionOfThatClient) {
  StartServer();
  // owner opens its transport; stranger never opens, so it has a connection of no client; other
  // opens a transport of its own.
  testing::TRawClient owner(kServerName);
  owner.Open();
  testing::TRawClient stranger(kServerName);
  struct Row {
    const char* name;
    testing::TRawClient* client;
    TnxTransportID transport;
    uint16_t code;
  };
  testing::TRawClient other(kServerName);
  other.Open();
  // Each row registers a callback connection for a transport from some connection: only owner's
  // own connection, naming its own transport, is accepted.
  const Row rows[] = {
      {"a connection of no client", &stranger, owner.Transport, nxeInvalidParameter},
      {"a connection of another client", &other, owner.Transport, nxeInvalidParameter},
      {"an unknown transport", &stranger, 0x12345678, nxeInvalidHandle},
      {"its own client", &owner, owner.Transport, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every answer, accepted or not, must come back as nxmtCallbackRegistered, with the outcome in
    // the header's error code.
    const Frame answer = row.client->Exchange({.Type = nxmtRegisterCallback, .TransportID = row.transport,
                                               .MsgID = 0, .Payload = {}});
    ASSERT_GE(answer.size(), nxHeaderSize);
    EXPECT_EQ(nxLoadHeader(answer.data()).bhMsgType, nxmtCallbackRegistered);
    EXPECT_EQ(nxLoadHeader(answer.data()).bhErrorCode, row.code);
  }
  TnxBaseRemoteTransport* remote = nullptr;
  // LookupByID returns 0 on success and hands back the remote transport locked, hence the Unlock
  // after each use.
  ASSERT_EQ(TnxBaseRemoteTransport::LookupByID(owner.Transport, remote), 0u);
  // Offered right after its acknowledgement went out.
  EXPECT_TRUE(Within(20s, [&] { return remote->IdleCallbackCount() == 1; }));
  remote->Unlock();
  ASSERT_EQ(TnxBaseRemoteTransport::LookupByID(other.Transport, remote), 0u);
  EXPECT_EQ(remote->IdleCallbackCount(), 0) << "the refused connection was not lent to the owner";
  // other's transport never registered a callback connection of its own, so it offers none.
  EXPECT_FALSE(remote->SupportsCallbacks());
  remote->Unlock();
}

TEST_F(Callbacks, StopsReturnWithCallbackThreadsBlockedInTheirReads) {
  StartServer();
  // first runs three callback threads and second two, all blocked reading their callback
  // connections.
  TClient first = StartClient(3);
  TClient second = StartClient(2);
  // The client's stop ends its blocked reads.
  first.transport->SetActive(false);
  // The client's own stop returns only after its callback threads ended, so both counts are
  // already 0 right after it.
  EXPECT_EQ(first.transport->CallbackThreadsRunning(), 0);
  EXPECT_EQ(first.transport->ClientConnectionCount(), 0);
  // The server's stop closes the other's callback connections: its threads
  // end by themselves.
  server->SetActive(false);
  // After the server's stop, second's threads notice their closed connections on their own, so
  // this is awaited rather than read at once.
  EXPECT_TRUE(Within(20s, [&] { return second.transport->CallbackThreadsRunning() == 0; }));
  second.transport->SetActive(false);
}

TEST_F(Callbacks, ARefusedRegistrationFailsTheClientsStart) {
  // A server that answers type 30 with another type: the start fails with
  // 11276 and leaves no thread behind.
  testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
    // The scripted server gives transport ID 7 on open but answers the callback registration with
    // nxmtReply instead of nxmtCallbackRegistered.
    Frame frame;
    while (aEnd.Receive(frame)) {
      const TnxBaseHeader h = nxLoadHeader(frame.data());
      if (h.bhMsgType == nxmtOpenTransport)
        aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
      else if (h.bhMsgType == nxmtRegisterCallback)
        aEnd.Send(TPeerFrame{.Type = nxmtReply, .Payload = {}}.Bytes());
    }
  });
  // Registers the peer under this name with an accept function; the client is freed before Leave
  // removes it.
  testing::TSocketPairDirectory::Enter(u"Refusing", &peer, [&peer](int aFd) { return peer.Accept(aFd); });
  CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
  client->SetServerName(u"Refusing");
  client->SetHeartbeatInterval(0);
  client->SetCallbackThreadCount(1);
  // The failed start throws out of SetActive, and the checks below expect no state, thread or
  // connection to be left behind.
  EXPECT_ANY_THROW(client->SetActive(true));
  EXPECT_NE(client->State(), nxsStarted);
  EXPECT_EQ(client->CallbackThreadsRunning(), 0);
  EXPECT_EQ(client->ClientConnectionCount(), 0);
  client.reset();
  testing::TSocketPairDirectory::Leave(u"Refusing", &peer);
}

TEST_F(Callbacks, AReverseLogInOpensASessionOfTheServerOnTheClient) {
  StartServer();
  // This client does not log in, so the server's log-in below opens the client's only session.
  TClient client = StartClient(1, false);
  const TnxTransportID remote = client.transport->TransportID();
  int32_t version = 0;
  TnxSessionID session = 0;
  struct Row {
    const char* name;
    TnxTransportID transport;
    const char16_t* password;
    uint32_t code;
  };
  TClient without = StartClient(0);
  // Each row is one way the server's reverse log-in fails: a bad password, a transport ID no
  // client has, and a client that runs no callback threads.
  const Row rows[] = {
      {"wrong password", remote, u"wrong", nxeUnknownUserOrPassword},
      {"unknown client", 0x12345678, u"secret", nxeInvalidHandle},
      {"a client without callback connections", without.transport->TransportID(), u"secret",
       nxeCapabilityNotSupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(server->EstablishConnection(row.transport, u"admin", row.password, 1000, 47501, version, session),
              row.code);
  }
  // The session written here is the server's handle for the session on the client; the version
  // must equal the client handler's ServerVersion.
  ASSERT_EQ(server->EstablishConnection(remote, u"admin", u"secret", 1000, 47501, version, session), 0u);
  EXPECT_EQ(version, client.handler->ServerVersion);
  ASSERT_EQ(client.handler->Sessions().size(), 1u);

  // The server's requests on that session reach the client's handler with
  // the client's engine session ID.
  TReply reply;
  // The first argument names the client's transport, so the request goes to that client on this
  // session.
  server->Request(remote, session, 0, kEcho, 1000, "r", 1, &TReply::Callback, &reply);
  EXPECT_EQ(reply.code, 0u);
  EXPECT_EQ(reply.data, Frame{'r'});
  ASSERT_EQ(client.handler->Count(kEcho), 1);
  // The client handler sees its own engine session ID, taken from its Sessions(), not the handle
  // the server holds.
  EXPECT_EQ(client.handler->Received().back().sessionID, *client.handler->Sessions().begin());

  // Ending the session from the server removes it on the client, which is awaited because it
  // arrives asynchronously.
  server->TerminateConnection(remote, session, 1000);
  EXPECT_TRUE(Within(20s, [&] { return client.handler->Sessions().empty(); }));
  client.transport->SetActive(false);
  without.transport->SetActive(false);
}

// ---- the watchdog ----

TEST_F(Callbacks, TheWatchdogDropsSilentAndLostClientsOnTheTransportClock) {
  // Each row registers a raw client at start on the fake clock, then runs one watchdog pass at
  // start + keptAfter, where it must survive, and one at start + droppedAfter, where it must be
  // gone.
  struct Row {
    const char* name;
    uint64_t start;          // the clock at registration
    int64_t interval;        // the client's heartbeat interval; -1: none sent
    bool lost;               // the client's only connection closes
    uint64_t keptAfter;      // still there this long after its last message
    uint64_t droppedAfter;   // failed this long after
  };
  // A droppedAfter of 0 marks rows whose client must never be dropped; they are ended by hand
  // instead.
  constexpr uint64_t kNever = 0;
  // First row traced: registered at 1,000,000, it is still alive at 1,020,000 and dropped at
  // 1,020,001. The last row starts at 4,294,962,296, so its drop check at + 20001 lands past 2^32
  // ms.
  const Row rows[] = {
      {"heartbeat 10 s: dropped between 20 and 30 s", 1'000'000, 10000, false, 20000, 20001},
      {"no heartbeat: never dropped for silence", 1'000'000, 0, false, 100'000'000, kNever},
      {"no interval sent: never dropped for silence", 1'000'000, -1, false, 100'000'000, kNever},
      {"no heartbeat, lost: dropped after LostConnectionTimeout", 1'000'000, 0, true, 10000, 10001},
      {"stamped just before 2^32 ms: still dropped", (uint64_t{1} << 32) - 5000, 10000, false, 20000, 20001},
  };
  // The fake clock stays installed for every row, and the server runs no watchdog thread, so only
  // the explicit btCheckLostConnections passes drop anything.
  testing::TFakeTransportClock clock;
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.Set(row.start);
    auto raw = std::make_unique<testing::TRawClient>(kServerName);
    // A negative interval sends an empty open payload; any other sends the interval as four bytes.
    raw->Open(row.interval < 0 ? Frame{} : testing::U32Bytes(static_cast<uint32_t>(row.interval)));
    const TnxTransportID handle = raw->Transport;
    // A session keeps a lost client from being freed with its connection.
    ASSERT_EQ(nxLoadHeader(raw->Login(EncipheredLogin(u"admin", u"secret"), handle).data()).bhErrorCode, 0);
    if (row.lost) {
      // Closing the raw client's only connection makes the server mark the remote transport lost,
      // which is awaited before the clock moves.
      raw->Close();
      TnxBaseRemoteTransport* remote = nullptr;
      ASSERT_TRUE(Within(20s, [&] {
        const bool lost = TnxBaseRemoteTransport::LookupByID(handle, remote) == 0 && remote->IsLost();
        if (remote) remote->Unlock();
        return lost;
      }));
    }
    // Alive means the server still finds the transport by its ID; the Unlock releases the lock the
    // lookup took.
    auto alive = [&] {
      TnxBaseRemoteTransport* remote = nullptr;
      if (TnxBaseRemoteTransport::LookupByID(handle, remote) != 0) return false;
      remote->Unlock();
      return true;
    };
    clock.Set(row.start + row.keptAfter);
    server->btCheckLostConnections();
    EXPECT_TRUE(alive());
    if (row.droppedAfter != kNever) {
      clock.Set(row.start + row.droppedAfter);
      server->btCheckLostConnections();
      EXPECT_FALSE(alive());
      // Dropping the client also ends its session on the server.
      EXPECT_TRUE(Within(20s, [&] { return serverHandler->Sessions().empty(); })) << "its session failed with it";
    } else {
      // Rows that are never dropped must still be cleaned up: the connection is closed and the
      // remote is failed, so it is gone before the next row and before TearDown's count.
      raw->Close();
      // Ended by the test: the connection's end frees it once the session goes.
      TnxBaseRemoteTransport* remote = nullptr;
      if (TnxBaseRemoteTransport::LookupByID(handle, remote) == 0) {
        remote->Fail();
        remote->Unlock();
      }
    }
  }
}

// With interval 0 no watchdog pass runs, so a client far past its heartbeat survives; with 5 the
// watchdog thread must drop it unaided.
TEST_F(Callbacks, TheWatchdogThreadRunsItsPassesOnlyWithAnInterval) {
  testing::TFakeTransportClock clock;
  for (uint32_t watchdog : {0u, 5u}) {
    SCOPED_TRACE(watchdog);
    StartServer(watchdog);
    testing::TRawClient raw(kServerName);
    // The client announces heartbeat interval 10, and the clock then jumps 1,000,000 ahead, far
    // past any silence limit.
    raw.Open(testing::U32Bytes(10));
    const TnxTransportID handle = raw.Transport;
    clock.Advance(1'000'000);
    auto alive = [&] {
      TnxBaseRemoteTransport* remote = nullptr;
      if (TnxBaseRemoteTransport::LookupByID(handle, remote) != 0) return false;
      remote->Unlock();
      return true;
    };
    if (watchdog == 0) {
      // A short sleep gives a watchdog thread, if one ran, time to act before the client is
      // checked.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(alive()) << "no watchdog, no drop";
    } else {
      // The server may stamp the client's last message after the advance
      // above; moving the clock on while waiting makes the drop independent
      // of that order.
      EXPECT_TRUE(Within(20s, [&] {
        clock.Advance(1'000'000);
        return !alive();
      }));
    }
    // The server is stopped each round; the next StartServer replaces both server and handler.
    server->SetActive(false);
  }
}

// ---- the heartbeat ----

TEST_F(Callbacks, TheHeartbeatSendsAKeepAliveAtOnceAndGivesUpAfterItsEleventhFailure) {
  // A long interval: the keep-alive at the start is the only one.
  testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
    // This peer answers only the open, with transport ID 7, and ignores every other frame.
    Frame frame;
    while (aEnd.Receive(frame))
      if (nxLoadHeader(frame.data()).bhMsgType == nxmtOpenTransport)
        aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
  });
  testing::TSocketPairDirectory::Enter(u"Beating", &peer, [&peer](int aFd) { return peer.Accept(aFd); });
  CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
  client->SetServerName(u"Beating");
  // With a 600,000 interval the keep-alive sent at the start is the only one within the test.
  client->SetHeartbeatInterval(600'000);
  client->SetActive(true);
  EXPECT_TRUE(Within(20s, [&] { return peer.FramesOfType(nxmtKeepAlive).size() == 1; }));
  const auto open = peer.FramesOfType(nxmtOpenTransport);
  ASSERT_EQ(open.size(), 1u);
  // The open payload is the heartbeat interval as four bytes.
  EXPECT_EQ(Frame(open[0].bytes.begin() + nxHeaderSize, open[0].bytes.end()), testing::U32Bytes(600'000))
      << "the interval is announced";
  const auto keepAlive = peer.FramesOfType(nxmtKeepAlive)[0].bytes;
  // The keep-alive is a bare header carrying the transport ID the peer handed out.
  EXPECT_EQ(nxLoadHeader(keepAlive.data()).bhTransportID, 7u);
  EXPECT_EQ(keepAlive.size(), nxHeaderSize);
  EXPECT_TRUE(client->HeartbeatRunning());
  client->SetActive(false);
  EXPECT_FALSE(client->HeartbeatRunning());
  testing::TSocketPairDirectory::Leave(u"Beating", &peer);

  // No server: every keep-alive fails; the thread ends by itself.
  CallbackOwned<testing::TSocketPairTransport> lonely(Make<testing::TSocketPairTransport>(u"L"));
  lonely->SetServerName(u"Nobody");
  lonely->SetHeartbeatInterval(1);
  lonely->SetActive(true);
  EXPECT_TRUE(Within(20s, [&] { return !lonely->HeartbeatRunning(); }));
  lonely->SetActive(false);
}

TEST_F(Callbacks, AStopRightAfterTheStartWaitsForTheHeartbeatEvenBeforeItHasRun) {
  // The start no longer waits for the heartbeat thread to be scheduled, so a
  // stop may find it not yet running, or inside its first keep-alive.
  testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
    Frame frame;
    while (aEnd.Receive(frame))
      if (nxLoadHeader(frame.data()).bhMsgType == nxmtOpenTransport)
        aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
  });
  testing::TSocketPairDirectory::Enter(u"Brief", &peer, [&peer](int aFd) { return peer.Accept(aFd); });
  CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
  client->SetServerName(u"Brief");
  client->SetHeartbeatInterval(600'000);
  // Fifty quick start and stop pairs, each checked to leave no heartbeat running.
  constexpr int kCycles = 50;
  for (int i = 0; i < kCycles; ++i) {
    client->SetActive(true);
    client->SetActive(false);
    ASSERT_FALSE(client->HeartbeatRunning()) << "cycle " << i;
  }
  // Each start may send its immediate keep-alive or may be stopped before it, so at most one per
  // cycle.
  EXPECT_LE(peer.FramesOfType(nxmtKeepAlive).size(), size_t{kCycles}) << "at most the one at each start";
  testing::TSocketPairDirectory::Leave(u"Brief", &peer);
}

TEST_F(Callbacks, AStoppedHeartbeatSendsNothingMore) {
  // A keep-alive every millisecond: a step after the stop would take a new
  // connection, which registers the transport again.
  testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
    Frame frame;
    while (aEnd.Receive(frame))
      if (nxLoadHeader(frame.data()).bhMsgType == nxmtOpenTransport)
        aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
  });
  testing::TSocketPairDirectory::Enter(u"Busy", &peer, [&peer](int aFd) { return peer.Accept(aFd); });
  CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
  client->SetServerName(u"Busy");
  // A keep-alive every millisecond makes any step after the stop show up quickly as an extra
  // frame.
  client->SetHeartbeatInterval(1);
  constexpr int kCycles = 5;
  for (int i = 0; i < kCycles; ++i) {
    const size_t before = peer.FramesOfType(nxmtKeepAlive).size();
    client->SetActive(true);
    // At least three keep-alives beyond the previous cycle's count prove the heartbeat is stepping
    // before it is stopped.
    EXPECT_TRUE(Within(20s, [&] { return peer.FramesOfType(nxmtKeepAlive).size() >= before + 3; })) << "cycle " << i;
    client->SetActive(false);
    ASSERT_FALSE(client->HeartbeatRunning()) << "cycle " << i;
    // What was written before the stop arrives; then nothing more.
    size_t settled = 0;
    // Frames already written before the stop may still arrive; the count is taken once it stays
    // unchanged over 20 ms.
    EXPECT_TRUE(Within(20s, [&] {
      const size_t now = peer.FramesOfType(nxmtKeepAlive).size();
      std::this_thread::sleep_for(20ms);
      settled = peer.FramesOfType(nxmtKeepAlive).size();
      return settled == now;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.FramesOfType(nxmtKeepAlive).size(), settled) << "cycle " << i;
    // One open per start and none more, so the heartbeat never opened a connection after a stop.
    EXPECT_EQ(peer.FramesOfType(nxmtOpenTransport).size(), size_t(i + 1)) << "cycle " << i;
  }
  testing::TSocketPairDirectory::Leave(u"Busy", &peer);
}

TEST_F(Callbacks, AHeartbeatThatGaveUpIsReplacedAtTheNextStartAndAStoppedOneEndsByItself) {
  // Counts the process's threads as the entries of /proc/self/task; an error ends the count early.
  auto threads = [] {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++count;
    return count;
  };
  CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
  client->SetServerName(u"Late");
  client->SetHeartbeatInterval(1);
  // Counted before the first start so the end can compare against it.
  const int before = threads();
  // No server yet: the heartbeat fails until it gives up.
  client->SetActive(true);
  // No peer is entered under this name yet, so the heartbeat fails until it gives up.
  ASSERT_TRUE(Within(20s, [&] { return !client->HeartbeatRunning(); }));
  client->SetActive(false);

  testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
    Frame frame;
    while (aEnd.Receive(frame))
      if (nxLoadHeader(frame.data()).bhMsgType == nxmtOpenTransport)
        aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
  });
  testing::TSocketPairDirectory::Enter(u"Late", &peer, [&peer](int aFd) { return peer.Accept(aFd); });
  // The restart must run a new heartbeat, now against the peer entered under the same name.
  client->SetActive(true);
  EXPECT_TRUE(Within(20s, [&] { return peer.FramesOfType(nxmtKeepAlive).size() >= 3; }));
  EXPECT_TRUE(client->HeartbeatRunning());
  client->SetActive(false);
  testing::TSocketPairDirectory::Leave(u"Late", &peer);
  // The peer's end of the closed connection and the heartbeat both end
  // with the stop.
  EXPECT_TRUE(Within(20s, [&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
}

TEST_F(Callbacks, AStopEndsAKeepAliveThatTheServerNeverAnswers) {
  // The first keep-alive waits for the server's answer to its connection's
  // registration; a stop must not wait for it up to the transport's
  // Timeout. Silent on the first connection, or only on the heartbeat's
  // second one while a callback thread holds the first.
  struct Case {
    const char* name;
    uint8_t callbackThreads;
    uint8_t unanswered;
  };
  // unanswered is the message type the silent end must receive: an open when no callback thread
  // runs, an attach when one holds the first connection.
  const Case cases[] = {{"open", 0, nxmtOpenTransport}, {"attach", 1, nxmtAttachTransport}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This peer answers both the open and the callback registration, with transport ID 7.
    testing::TScriptedPeer peer([](testing::TScriptedPeer::TEnd& aEnd) {
      Frame frame;
      while (aEnd.Receive(frame)) {
        const TnxBaseHeader h = nxLoadHeader(frame.data());
        if (h.bhMsgType == nxmtOpenTransport)
          aEnd.Send(TPeerFrame{.Type = nxmtTransportReply, .TransportID = 7, .Payload = testing::U32Bytes(1)}.Bytes());
        else if (h.bhMsgType == nxmtRegisterCallback)
          aEnd.Send(TPeerFrame{.Type = nxmtCallbackRegistered, .TransportID = 7, .Payload = {}}.Bytes());
      }
    });
    // With a callback thread the first connection is answered; without,
    // none of the open is.
    const bool answerFirst = c.callbackThreads > 0;
    // Ended by hand should the stop hang, so that the test still ends.
    auto silent = std::make_unique<testing::TScriptedPeer>([](testing::TScriptedPeer::TEnd& aEnd) {
      Frame frame;
      while (aEnd.Receive(frame)) {
      }
    });
    // Counts accepted connections: with answerFirst the first goes to peer and every later one to
    // silent; otherwise the first goes to silent and the later ones to peer.
    std::atomic<int> attempts{0};
    testing::TSocketPairDirectory::Enter(u"Silent", &peer, [&](int aFd) {
      const bool first = attempts.fetch_add(1) == 0;
      return first == answerFirst ? peer.Accept(aFd) : silent->Accept(aFd);
    });
    CallbackOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
    client->SetServerName(u"Silent");
    // A 30,000 timeout is far longer than the 10 s allowed below, so a stop that waited for it
    // would be caught.
    client->SetTimeout(30'000);
    client->SetHeartbeatInterval(600'000);
    client->SetCallbackThreadCount(c.callbackThreads);
    client->SetActive(true);
    ASSERT_EQ(client->State(), nxsStarted);
    // Waits until the silent end has received a frame of the case's type before the stop begins.
    ASSERT_TRUE(silent->WaitFor([&](const auto& aFrames) {
      for (const auto& f : aFrames)
        if (f.Type() == c.unanswered) return true;
      return false;
    })) << "the heartbeat's registration reached the silent end";

    std::atomic<bool> stopped{false};
    // The stop runs on its own thread so that a hang can be detected instead of blocking the test.
    std::thread stop([&] {
      client->SetActive(false);
      stopped = true;
    });
    const bool prompt = Within(10s, [&] { return stopped.load(); });
    EXPECT_TRUE(prompt) << "the stop waited for the silent server";
    // Freeing the silent peer ends its connection, so a hung stop can return and the join below
    // finishes.
    if (!prompt) silent.reset();
    stop.join();
    EXPECT_FALSE(client->HeartbeatRunning());
    EXPECT_EQ(client->ClientConnectionCount(), 0);
    client.reset();
    testing::TSocketPairDirectory::Leave(u"Silent", &peer);
  }
}

// ---- the remote session callback on its own ----

class TCounted : public TnxInterfacedObject {
public:
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// A session callback with transport and session IDs 0, used only for its data store.
TEST(RemoteSessionCallback, TheDataStoreKeepsTheFirstInterfaceOfAKeyAndOneReference) {
  auto callback = platform::TInterfacePtr<InxInternalSessionCallback>(
      nxCreate<TnxRemoteSessionCallback>(TnxTransportID{0}, TnxSessionID{0}));
  auto store = platform::Supports<InxSessionDataStore>(callback.Get());
  ASSERT_TRUE(store);
  // The raw pointer is kept to read RefCount; first holds one reference from here on, so the
  // store's reference shows as 2.
  auto* firstObject = nxCreate<TCounted>();
  auto first = platform::TInterfacePtr<platform::IInterface>(firstObject);
  auto second = platform::TInterfacePtr<platform::IInterface>(nxCreate<TCounted>());

  platform::TInterfacePtr<platform::IInterface> result;
  store->DataAdd(u"k", first.Get(), result);
  EXPECT_FALSE(result) << "a new key answers nothing";
  EXPECT_EQ(firstObject->RefCount(), 2) << "the test's and the store's";
  // Adding under an existing key leaves the stored object in place and returns it in result.
  store->DataAdd(u"k", second.Get(), result);
  EXPECT_EQ(result, first) << "the existing one stays";
  result.Reset();
  store->DataGet(u"k", result);
  EXPECT_EQ(result, first);
  store->DataGet(u"missing", result);
  EXPECT_FALSE(result);
  // Removing hands the stored object back in result and gives up the store's reference, so after
  // result's reset only the test's remains.
  store->DataRemove(u"k", result);
  EXPECT_EQ(result, first);
  result.Reset();
  EXPECT_EQ(firstObject->RefCount(), 1) << "the store's reference is gone";
  store->DataRemove(u"k", result);
  EXPECT_FALSE(result);

  // What the store holds goes with the callback.
  store->DataAdd(u"again", first.Get(), result);
  EXPECT_EQ(firstObject->RefCount(), 2) << "the test's and the store's";
  // Both the store's and the callback's references must go before the callback is freed and lets
  // go of what it stored.
  store.Reset();
  callback.Reset();
  EXPECT_EQ(firstObject->RefCount(), 1);
}

TEST(RemoteSessionCallback, OffersItsInterfacesAndItsNotifiersLearnOfTheDisconnect) {
  auto callback = platform::TInterfacePtr<InxInternalSessionCallback>(
      nxCreate<TnxRemoteSessionCallback>(TnxTransportID{0}, TnxSessionID{0}));
  EXPECT_TRUE(platform::Supports<InxSessionInfo>(callback.Get()));
  EXPECT_TRUE(platform::Supports<InxSessionRequests>(callback.Get()));
  EXPECT_TRUE(platform::Supports<InxSessionCallback>(callback.Get()));
  auto notifications = platform::Supports<InxSessionNotifications>(callback.Get());
  ASSERT_TRUE(notifications);
  // The notifier forwards QueryInterface, AddRef and Release to TnxInterfacedObject, so the
  // interface shares the object's reference count.
  struct TNotifier : TnxInterfacedObject, InxSessionNotifier {
    int told = 0;
    platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
      return TnxInterfacedObject::QueryInterface(iid, obj);
    }
    int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
    void SessionDisconnected() override { ++told; }
  };
  auto* notifierObject = nxCreate<TNotifier>();
  auto notifier = platform::TInterfacePtr<InxSessionNotifier>(notifierObject);
  notifications->RegisterNotifier(notifier.Get());
  // Disconnect must tell the registered notifier once, and requests made afterwards must answer
  // nxeLostConnection.
  callback->Disconnect();
  EXPECT_EQ(notifierObject->told, 1);
  TReply reply;
  // Message ID 1 with timeout 0 and no data: after the disconnect the answer is the
  // lost-connection code.
  callback->Request(0, 1, 0, nullptr, 0, &TReply::Callback, &reply);
  EXPECT_EQ(reply.code, nxeLostConnection);
  notifications.Reset();
}

}  // namespace
}  // namespace revurov
