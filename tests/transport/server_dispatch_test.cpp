// The listening side over the socket-pair medium: a real server with the
// test command handler, reached by the pooled client or by raw frames.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/cipher/blowfish_rc4.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/events.h"
#include "platform/os_thread.h"
#include "platform/rtl/endian.h"
#include "platform/socket.h"
#include "support/named_component.h"
#include "support/recording_log.h"
#include "support/test_command_handler.h"
#include "support/within.h"
#include "transport/login_block.h"
#include "transport/pooled_transport.h"
#include "transport/remote_objects.h"
#include "transport/support/raw_client.h"
#include "transport/support/scripted_peer.h"
#include "transport/support/socket_pair_transport.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::Make;
using testing::EncipheredLogin;
using testing::TPeerFrame;
using Frame = std::vector<uint8_t>;

// The name the listening transport takes and every client connects to.
constexpr char16_t kServerDispatchServerName[] = u"DispatchServer";

// A raw client always aimed at the dispatch server's name.
struct TDispatchRawClient : testing::TRawClient {
  TDispatchRawClient() : testing::TRawClient(kServerDispatchServerName) {}
};
// kBlockMsg is held by TBlockingHandler until Release. kNiceMsg answers with the serving thread's
// nice value. kEchoMsg goes to the test handler, whose reply repeats the payload.
constexpr TnxMsgID kBlockMsg = 0x77;
constexpr TnxMsgID kEchoMsg = 0x10;
constexpr TnxMsgID kNiceMsg = 0x55;

using testing::Within;

// Requests kBlockMsg wait until released (at most 30 s), after asking the
// pool for breath; every other request is the test handler's.
class TBlockingHandler : public testing::TTestCommandHandler {
  REVUROV_COMPONENT_CLASS(TBlockingHandler, testing::TTestCommandHandler)
  using TTestCommandHandler::TTestCommandHandler;

  // Handles the two messages itself and passes every other one to the test handler.
  void bchHandleMessage(const TnxDataMessage& aMessage) override {
    if (aMessage.dmMsg == kNiceMsg) {
      int nice = 0;
      uint8_t reply[4];
      // Replies with the thread's nice value as four bytes, or 99 when it cannot be read; the
      // priority test treats 99 as failure.
      platform::StoreU32(reply, platform::GetThreadNice(platform::CurrentThreadId(), nice) ? uint32_t(nice) : 99);
      TnxBaseTransport::Reply(aMessage.dmMsg, 0, reply, sizeof reply);
      return;
    }
    if (aMessage.dmMsg != kBlockMsg) return TTestCommandHandler::bchHandleMessage(aMessage);
    nxThreadBreath();
    {
      std::unique_lock lock(bhLock);
      // The blocked count rises and wakes WaitBlocked before the wait. The wait gives up after 30
      // s so a missing Release cannot hang the run.
      ++bhBlocked;
      bhSignal.notify_all();
      bhSignal.wait_for(lock, 30s, [&] { return bhReleased; });
      --bhBlocked;
    }
    // A block message is answered with code 0 and no data once released or timed out.
    TnxBaseTransport::Reply(aMessage.dmMsg, 0, nullptr, 0);
  }
  // True once aCount handler threads are blocked at the same time, false after 20 s.
  bool WaitBlocked(int aCount) {
    std::unique_lock lock(bhLock);
    return bhSignal.wait_for(lock, 20s, [&] { return bhBlocked >= aCount; });
  }
  int Blocked() {
    std::lock_guard lock(bhLock);
    return bhBlocked;
  }
  // The flag is never cleared, so every block message after this returns at once.
  void Release() {
    std::lock_guard lock(bhLock);
    bhReleased = true;
    bhSignal.notify_all();
  }

private:
  std::mutex bhLock;
  std::condition_variable bhSignal;
  int bhBlocked = 0;
  bool bhReleased = false;
};

struct ServerDispatchFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
template <class T>
using ServerDispatchOwned = std::unique_ptr<T, ServerDispatchFreed>;

// Decodes the header from the first bytes of a frame.
TnxBaseHeader HeaderOf(const Frame& aFrame) { return nxLoadHeader(aFrame.data()); }
// Everything after the header. The frame must be at least nxHeaderSize long.
Frame DispatchPayloadOf(const Frame& aFrame) { return Frame(aFrame.begin() + nxHeaderSize, aFrame.end()); }

struct TReplies {
  struct TReply {
    TnxMsgID msgID;
    uint32_t code;
    Frame data;
  };
  std::vector<TReply> list;
  // aCookie is the TReplies passed to Request. Each reply is appended, with empty data when none
  // came.
  static void Callback(TnxMsgID aMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    const auto* bytes = static_cast<const uint8_t*>(aData);
    static_cast<TReplies*>(aCookie)->list.push_back({aMsgID, aCode, bytes ? Frame(bytes, bytes + aLen) : Frame{}});
  }
};

class ServerDispatch : public testing::LibraryStarted {
protected:
  // aThreads is the starting pool size and aCap its ceiling. Without the handler, the server has
  // nothing to log users in with.
  void StartServer(int32_t aThreads = 2, int32_t aCap = nxDefaultMaxServerThreads, bool aWithHandler = true) {
    handler.reset(Make<TBlockingHandler>(u"H"));
    server.reset(Make<testing::TSocketPairTransport>(u"S"));
    server->SetServerName(kServerDispatchServerName);
    server->SetMode(nxtmListen);
    server->ServerThreads = aThreads;
    server->SetMaxServerThreads(aCap);
    if (aWithHandler) server->SetCommandHandler(handler.get());
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
  }
  ServerDispatchOwned<testing::TSocketPairTransport> StartClient() {
    // The client finds the server by name, with a heartbeat interval of 0.
    ServerDispatchOwned<testing::TSocketPairTransport> client(Make<testing::TSocketPairTransport>(u"C"));
    client->SetServerName(kServerDispatchServerName);
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    return client;
  }
  // A raw client registered and logged in: its session handle.
  TnxSessionID LoggedIn(TDispatchRawClient& aClient) {
    aClient.Open();
    const Frame answer = aClient.Login(EncipheredLogin(u"admin", u"secret"), aClient.Transport);
    EXPECT_EQ(HeaderOf(answer).bhErrorCode, 0);
    return HeaderOf(answer).bhSessionID;
  }
  // Release comes first, so no handler thread is left waiting out its 30 s while the server stops.
  // The server stops before it is freed, and the handler is freed after the server that calls it.
  // After that, no remote object may remain.
  void TearDown() override {
    if (handler) handler->Release();
    if (server) server->SetActive(false);
    server.reset();
    handler.reset();
    EXPECT_EQ(nxLiveRemoteObjectCount(), 0);
    LibraryStarted::TearDown();
  }

  ServerDispatchOwned<TBlockingHandler> handler;
  ServerDispatchOwned<testing::TSocketPairTransport> server;
};

TEST_F(ServerDispatch, APooledClientLogsInAndItsRequestsComeBackThroughTheHandler) {
  StartServer();
  auto client = StartClient();
  int32_t serverVersion = 0;
  TnxSessionID session = 0;
  ASSERT_EQ(client->EstablishConnection(0, u"admin", u"secret", 1000, 47501, serverVersion, session), 0u);
  // The version a client learns comes from the handler.
  EXPECT_EQ(serverVersion, handler->ServerVersion);
  // 0 and FFFFFFFF are handles that lookups refuse, so a granted session is neither.
  EXPECT_NE(session, 0u);
  EXPECT_NE(session, 0xFFFFFFFFu);

  // Small, and large enough to travel compressed both ways.
  client->SetCompressType(11);
  // One reply per request, carrying the same bytes, at 5 bytes and at 20000.
  for (size_t size : {size_t{5}, size_t{20000}}) {
    const Frame data(size, 0x42);
    TReplies replies;
    client->Request(0, session, 0, kEchoMsg, 1000, data.data(), static_cast<int32_t>(size), &TReplies::Callback,
                    &replies);
    // Request returns with the callback already run exactly once.
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].code, 0u);
    EXPECT_EQ(replies.list[0].data, data);
  }
  // The handler saw the engine's session ID, not the wire handle.
  ASSERT_FALSE(handler->Received().empty());
  EXPECT_EQ(handler->Received().back().sessionID, *handler->Sessions().begin());

  // Type 22 ends the session: the engine hears of it.
  client->TerminateConnection(0, session, 1000);
  // The engine learns of the end on the server's side, so this polls for up to 20 s.
  EXPECT_TRUE(Within(20s, [&] { return handler->Sessions().empty(); }));
  client->SetActive(false);
}

TEST_F(ServerDispatch, EveryFailureOfAMessageHasItsAnswer) {
  StartServer();
  TDispatchRawClient raw;
  const TnxSessionID session = LoggedIn(raw);
  // Each scripted reply carries the data 1, 2, 3. The rows below check only type, code and message
  // number.
  auto script = [&](TnxMsgID aMsgID, testing::TReplyKind aKind, uint32_t aCode) {
    testing::TScriptedReply reply;
    reply.kind = aKind;
    reply.code = aCode;
    reply.data = {1, 2, 3};
    handler->Script(aMsgID, reply);
  };
  script(0x21, testing::TReplyKind::rkRaise, nxeInvalidParameter);
  script(0x22, testing::TReplyKind::rkNoReply, 0);
  script(0x23, testing::TReplyKind::rkReplyTwice, 7);

  // The base request; each row changes one field of it. Its payload is empty.
  const TPeerFrame request{.Type = nxmtRequest, .TransportID = raw.Transport, .SessionID = session, .MsgID = kEchoMsg, .Payload = {}};
  Frame version3 = request.Bytes();
  // Byte 8 of a frame is the header version, as in niceFor below.
  version3[8] = 3;
  TPeerFrame brokenText = request;
  // The error-message flag with a one-byte payload the server cannot read as error text.
  brokenText.Flags = mhfErrorMessage;
  brokenText.Payload = {0xFF};

  struct Row {
    const char* name;
    Frame sent;
    uint8_t type;
    uint16_t code;
  };
  // Copies the base request, lets aChange alter it and returns its bytes.
  auto with = [&](auto aChange) {
    TPeerFrame f = request;
    aChange(f);
    return f.Bytes();
  };
  // Header faults are answered with an error frame. Faults of handles or of the handler come back
  // as a reply carrying the code.
  const Row rows[] = {
      {"header version above 2", version3, nxmtError, nxeIncompatibleVersion},
      {"broken error text", brokenText.Bytes(), nxmtError, nxeLostConnection},
      {"unknown message type", with([](TPeerFrame& f) { f.Type = 99; }), nxmtError, nxeCapabilityNotSupported},
      {"unknown session", with([](TPeerFrame& f) { f.SessionID = 0x12345; }), nxmtReply, nxeInvalidHandle},
      {"session handle 0", with([](TPeerFrame& f) { f.SessionID = 0; }), nxmtReply, nxeInvalidHandle},
      {"session handle FFFFFFFF", with([](TPeerFrame& f) { f.SessionID = 0xFFFFFFFF; }), nxmtReply,
       nxeInvalidHandle},
      {"transport handle as session", with([&](TPeerFrame& f) { f.SessionID = raw.Transport; }), nxmtReply,
       nxeInvalidHandle},
      {"unknown transport", with([](TPeerFrame& f) { f.TransportID = 0x7; }), nxmtReply, nxeInvalidHandle},
      {"handler raises", with([](TPeerFrame& f) { f.MsgID = 0x21; }), nxmtReply, nxeInvalidParameter},
      {"handler does not reply", with([](TPeerFrame& f) { f.MsgID = 0x22; }), nxmtReply, nxeMessageUnrecognized},
      {"handler replies twice", with([](TPeerFrame& f) { f.MsgID = 0x23; }), nxmtReply, 7},
  };
  // Each answer also echoes the sent message number.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    raw.Send(row.sent);
    const Frame answer = raw.Receive();
    ASSERT_GE(answer.size(), nxHeaderSize);
    const TnxBaseHeader h = HeaderOf(answer);
    EXPECT_EQ(h.bhMsgType, row.type);
    EXPECT_EQ(h.bhErrorCode, row.code);
    EXPECT_EQ(h.bhMsgID, HeaderOf(row.sent).bhMsgID);
  }
  // A raising post and a second reply send nothing more: the next answer
  // is the one to the next request.
  raw.Send(with([](TPeerFrame& f) {
    f.Type = nxmtPost;
    f.MsgID = 0x21;
  }));
  // Exchange sends a frame and returns the next one received.
  const Frame echo = raw.Exchange({.Type = nxmtRequest, .TransportID = raw.Transport, .SessionID = session,
                                   .MsgID = kEchoMsg, .Payload = {9, 8}});
  EXPECT_EQ(HeaderOf(echo).bhMsgType, nxmtReply);
  EXPECT_EQ(HeaderOf(echo).bhMsgID, kEchoMsg);
  // The echo repeats the payload.
  EXPECT_EQ(DispatchPayloadOf(echo), (Frame{9, 8}));
}

TEST_F(ServerDispatch, ARequestRunsAtItsPriorityAndTheThreadGetsItsOwnBack) {
  // One thread and a cap of one, so every request runs on the same thread. A priority left on it
  // would show in the next answer.
  StartServer(1, 1);
  TDispatchRawClient raw;
  const TnxSessionID session = LoggedIn(raw);
  // Byte 8 is the header version and byte 9 the signed priority. The answer's payload is the nice
  // value the handler saw.
  auto niceFor = [&](uint8_t aVersion, int8_t aPriority) {
    TPeerFrame request{.Type = nxmtRequest, .TransportID = raw.Transport, .SessionID = session, .MsgID = kNiceMsg,
                       .Payload = {}};
    Frame bytes = request.Bytes();
    bytes[8] = aVersion;
    bytes[9] = static_cast<uint8_t>(aPriority);
    raw.Send(bytes);
    return static_cast<int32_t>(platform::LoadU32(DispatchPayloadOf(raw.Receive()).data()));
  };
  // Priority 0 gives the thread's own nice value, the baseline for the rest.
  const int32_t own = niceFor(2, 0);
  ASSERT_NE(own, 99);
  // Version 0 ignores the priority; a lowering is undone afterwards.
  EXPECT_EQ(niceFor(0, -2), own);
  // Without the right to raise, the thread keeps its own value throughout.
  int mine = 0;
  const uint32_t self = platform::CurrentThreadId();
  ASSERT_TRUE(platform::GetThreadNice(self, mine));
  // Checks whether this process may lower its nice value by one and put it back. Only then does
  // the server change a thread's priority.
  const bool privileged = platform::SetThreadNice(self, mine - 1) && platform::SetThreadNice(self, mine);
  // Priority -2 raises nice by 10, capped at 19, and priority 1 lowers it by 5, floored at -20;
  // with own 0 that gives 10 and -5. Each priority-0 request after them shows the value restored.
  EXPECT_EQ(niceFor(2, -2), privileged ? std::min(own + 10, 19) : own);
  EXPECT_EQ(niceFor(2, 0), own);
  EXPECT_EQ(niceFor(2, 1), privileged ? std::max(own - 5, -20) : own);
  EXPECT_EQ(niceFor(2, 0), own);
}

TEST_F(ServerDispatch, AListenerNotStartedAnswers11276) {
  // Never activated, so the listener is not started.
  ServerDispatchOwned<testing::TSocketPairTransport> idle(Make<testing::TSocketPairTransport>(u"Idle"));
  idle->SetMode(nxtmListen);
  // The test reads fds[0]; fds[1] is handed to a server connection built by hand.
  int fds[2];
  ASSERT_TRUE(platform::CreateSocketPair(fds));
  std::atomic<int64_t> received{0};
  auto* connection = new testing::TSocketPairServerConnection(idle.get(), fds[1], received);
  TnxBaseHeader header;
  // A request header for transport 5 and message 9 with no payload.
  header.bhTransportID = 5;
  header.bhMsgID = 9;
  header.bhVersion = nxClientMessageVersion;
  header.bhLength = nxHeaderSize;
  header.bhMsgType = nxmtRequest;
  // Fed straight to header dispatch without any socket read.
  idle->btProcessHeader(*connection, header, {});
  Frame answer(nxHeaderSize);
  ASSERT_TRUE(testing::ReadExactly(fds[0], answer.data(), answer.size()));
  // A listener that is not started answers with an error frame carrying nxeLostConnection, keeping
  // the caller's transport and message numbers.
  EXPECT_EQ(HeaderOf(answer).bhMsgType, nxmtError);
  EXPECT_EQ(HeaderOf(answer).bhErrorCode, nxeLostConnection);
  EXPECT_EQ(HeaderOf(answer).bhTransportID, 5u);
  EXPECT_EQ(HeaderOf(answer).bhMsgID, 9u);
  // The connection is a component and is ended with Free.
  connection->Free();
  platform::CloseSocket(fds[0]);
}

TEST_F(ServerDispatch, AReceivedRequestIsLoggedWithItsHeader) {
  StartServer();
  ServerDispatchOwned<testing::TRecordingTransportLog> log(Make<testing::TRecordingTransportLog>(u"Log"));
  server->SetEventLog(log.get());
  server->SetEventLogEnabled(true);
  // Only requests are logged.
  server->SetEventLogOptions(nxtpLogRequests);
  TDispatchRawClient raw;
  const TnxSessionID session = LoggedIn(raw);
  // One request with three payload bytes.
  raw.Exchange({.Type = nxmtRequest, .TransportID = raw.Transport, .SessionID = session, .MsgID = 0x223,
                .Payload = {1, 2, 3}});
  // Detached before its blocks are read.
  server->SetEventLog(nullptr);
  std::vector<std::string> received;
  // Keeps the last block that starts with the received-request line.
  for (const auto& block : log->Blocks())
    if (block.lines.front().rfind("RecieveRequest", 0) == 0) received = block.lines;
  ASSERT_EQ(received.size(), 13u);
  EXPECT_EQ(received[0], "RecieveRequest [S: nxtmListen]");
  // 0x223 is shown as 547 in decimal, then in hex.
  EXPECT_EQ(received[5], "  bhMsgID:            [547/223]");
  // The buffer size is the three payload bytes.
  EXPECT_EQ(received[12], "  aBufferSize:        [3]");
}

TEST_F(ServerDispatch, AStoppedListenerRefusesNewConnections) {
  StartServer();
  server->SetActive(false);
  TDispatchRawClient raw;
  // With the listener stopped, the raw client never connects.
  EXPECT_FALSE(raw.Connected());
}

TEST_F(ServerDispatch, RegistrationAndAttachNeedTheMarker) {
  StartServer();
  TDispatchRawClient first;
  first.Open();
  EXPECT_NE(first.Transport, 0u);
  // Open fills both the transport handle and its marker.
  EXPECT_NE(first.Marker, 0u);
  // A second registration on the same connection names the first.
  const Frame again = first.Exchange({.Type = nxmtOpenTransport, .Payload = {}});
  EXPECT_EQ(HeaderOf(again).bhErrorCode, nxeInvalidHandle);
  EXPECT_EQ(HeaderOf(again).bhTransportID, first.Transport);

  // Attaching another connection to first's transport needs its exact four-byte marker. Flipping
  // the low bit, sending nothing or sending two bytes is refused.
  struct Row {
    const char* name;
    Frame payload;
    uint16_t code;
  } rows[] = {
      {"wrong marker", testing::U32Bytes(first.Marker ^ 1), nxeInvalidHandle},
      {"no marker", {}, nxeInvalidHandle},
      {"two bytes", {1, 2}, nxeInvalidHandle},
      {"the marker", testing::U32Bytes(first.Marker), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh connection per row, so each attach is tried on its own.
    TDispatchRawClient other;
    const Frame answer =
        other.Exchange({.Type = nxmtAttachTransport, .TransportID = first.Transport, .Payload = row.payload});
    EXPECT_EQ(HeaderOf(answer).bhMsgType, nxmtTransportReply);
    EXPECT_EQ(HeaderOf(answer).bhErrorCode, row.code);
  }
  // Two registrations never share a marker or a handle.
  TDispatchRawClient second;
  second.Open();
  EXPECT_NE(second.Transport, first.Transport);
}

TEST_F(ServerDispatch, LoginFailuresGiveTheirCodes) {
  StartServer();
  Frame flipped = EncipheredLogin(u"admin", u"secret");
  // One bit flipped inside the authentication part of the block.
  flipped[nxLoginAuthOffset + 3] ^= 0x10;
  Frame wrongPassword = EncipheredLogin(u"admin", u"wrong");
  Frame shortBlock = EncipheredLogin(u"admin", u"secret");
  // One byte short: 535 bytes, as the row's name says.
  shortBlock.pop_back();

  struct Row {
    const char* name;
    Frame block;
    TnxMsgID msgID;
    bool ownTransport;
    uint16_t code;
  } rows[] = {
      {"one bit of the authentication", flipped, 1, true, nxeUnknownUserOrPassword},
      {"wrong password", wrongPassword, 1, true, nxeUnknownUserOrPassword},
      {"535 bytes", shortBlock, 1, true, nxeInvalidParameter},
      {"request number 2", EncipheredLogin(u"admin", u"secret"), 2, true, nxeInvalidParameter},
      {"another client's transport", EncipheredLogin(u"admin", u"secret"), 1, false, nxeInvalidParameter},
  };
  // A second client kept open, so its transport exists for the row that borrows it.
  TDispatchRawClient other;
  other.Open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TDispatchRawClient raw;
    // A fresh registered client per row, so one refusal cannot affect the next.
    raw.Open();
    const Frame answer = raw.Login(row.block, row.ownTransport ? raw.Transport : other.Transport, row.msgID);
    EXPECT_EQ(HeaderOf(answer).bhMsgType, nxmtLoginReply);
    EXPECT_EQ(HeaderOf(answer).bhErrorCode, row.code);
    // Every refusal is a bare header with no payload.
    EXPECT_EQ(answer.size(), nxHeaderSize);
  }
  // No failed login left a session with the handler.
  EXPECT_TRUE(handler->Sessions().empty());
}

TEST_F(ServerDispatch, ALoginWithoutHandlerIs12289) {
  StartServer(2, nxDefaultMaxServerThreads, false);
  TDispatchRawClient raw;
  raw.Open();
  const Frame answer = raw.Login(EncipheredLogin(u"admin", u"secret"), raw.Transport);
  // Without a command handler, the server cannot serve the login.
  EXPECT_EQ(HeaderOf(answer).bhErrorCode, nxeCapabilityNotSupported);
}

TEST_F(ServerDispatch, AnotherClientsTransportAndSessionAreRefused) {
  StartServer();
  TDispatchRawClient a;
  const TnxSessionID sessionA = LoggedIn(a);
  TDispatchRawClient b;
  const TnxSessionID sessionB = LoggedIn(b);

  struct Row {
    const char* name;
    TnxTransportID transport;
    TnxSessionID session;
  } rows[] = {
      {"A's transport and session", a.Transport, sessionA},
      {"own transport, A's session", b.Transport, sessionA},
      {"A's transport, own session", a.Transport, sessionB},
  };
  // B's connection may not use A's transport or session in any mix.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Frame answer =
        b.Exchange({.Type = nxmtRequest, .TransportID = row.transport, .SessionID = row.session, .MsgID = kEchoMsg, .Payload = {}});
    EXPECT_EQ(HeaderOf(answer).bhErrorCode, nxeInvalidHandle);
  }
  // B ending A's session is ignored.
  b.Send({.Type = nxmtTerminateSession, .TransportID = a.Transport, .SessionID = sessionA, .Payload = {}});
  // The second terminate names B's own transport but A's session. Neither is answered, and A's
  // next request shows its session still served.
  b.Send({.Type = nxmtTerminateSession, .TransportID = b.Transport, .SessionID = sessionA, .Payload = {}});
  const Frame answer =
      a.Exchange({.Type = nxmtRequest, .TransportID = a.Transport, .SessionID = sessionA, .MsgID = kEchoMsg, .Payload = {}});
  EXPECT_EQ(HeaderOf(answer).bhErrorCode, 0);
  // Both sessions are still held by the handler.
  EXPECT_EQ(handler->Sessions().size(), 2u);
}

TEST_F(ServerDispatch, ASessionEndedWhileItsRequestRunsDiesWhenTheRequestLetsGo) {
  StartServer();
  TDispatchRawClient first;
  const TnxSessionID session = LoggedIn(first);
  TDispatchRawClient second;
  // The second connection attaches to the first's transport with its marker, so it may end the
  // first's session.
  ASSERT_EQ(HeaderOf(second.Exchange({.Type = nxmtAttachTransport, .TransportID = first.Transport,
                                      .Payload = testing::U32Bytes(first.Marker)}))
                .bhErrorCode,
            0);

  first.Send({.Type = nxmtRequest, .TransportID = first.Transport, .SessionID = session, .MsgID = kBlockMsg, .Payload = {}});
  // The request now holds the session on a handler thread.
  ASSERT_TRUE(handler->WaitBlocked(1));
  second.Send({.Type = nxmtTerminateSession, .TransportID = first.Transport, .SessionID = session, .Payload = {}});
  // Freed: no request finds it any more, but it lives while its request runs.
  EXPECT_TRUE(Within(20s, [&] {
    const Frame answer = second.Exchange(
        {.Type = nxmtRequest, .TransportID = first.Transport, .SessionID = session, .MsgID = kEchoMsg, .Payload = {}});
    return HeaderOf(answer).bhErrorCode == nxeInvalidHandle;
  }));
  // The session is still alive while its blocked request holds it.
  EXPECT_EQ(handler->Sessions().size(), 1u);

  handler->Release();
  const Frame reply = first.Receive();
  // After Release, the blocked request is answered normally.
  EXPECT_EQ(HeaderOf(reply).bhErrorCode, 0);
  // With the request's hold gone, the session dies and the handler hears of it.
  EXPECT_TRUE(Within(20s, [&] { return handler->Sessions().empty(); }));
}

TEST_F(ServerDispatch, WithEveryThreadBlockedANewConnectionIsStillServed) {
  // One starting thread, with a cap of 8.
  StartServer(1, 8);
  constexpr int kBlocked = 3;
  std::vector<std::unique_ptr<TDispatchRawClient>> clients;
  for (int i = 0; i < kBlocked; ++i) {
    clients.push_back(std::make_unique<TDispatchRawClient>());
    const TnxSessionID session = LoggedIn(*clients.back());
    clients.back()->Send(
        {.Type = nxmtRequest, .TransportID = clients.back()->Transport, .SessionID = session, .MsgID = kBlockMsg, .Payload = {}});
  }
  // Three handler threads are blocked at once, so the pool grew past its single starting thread.
  ASSERT_TRUE(handler->WaitBlocked(kBlocked));
  TDispatchRawClient late;
  late.Open();
  // Registration is still answered although every thread is busy.
  EXPECT_NE(late.Transport, 0u);
  EXPECT_LE(server->ServerThreadCount(), 8);
  handler->Release();
  // Released, each blocked request answers with code 0.
  for (auto& client : clients) EXPECT_EQ(HeaderOf(client->Receive()).bhErrorCode, 0);
}

TEST_F(ServerDispatch, AtTheCapCompletionsWaitForAFreeThread) {
  // One starting thread and a cap of 2, for three blocking requests.
  StartServer(1, 2);
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<TDispatchRawClient>> clients;
  std::vector<TnxSessionID> sessions;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TDispatchRawClient>());
    sessions.push_back(LoggedIn(*clients.back()));
  }
  for (int i = 0; i < kClients; ++i)
    clients[i]->Send(
        {.Type = nxmtRequest, .TransportID = clients[i]->Transport, .SessionID = sessions[i], .MsgID = kBlockMsg, .Payload = {}});
  ASSERT_TRUE(handler->WaitBlocked(2));
  // The third waits in the queue: the pool stays at its cap.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->Blocked(), 2);
  EXPECT_EQ(server->ServerThreadCount(), 2);
  handler->Release();
  // As threads come free, the third request runs too. Release stays set, so it returns at once.
  for (auto& client : clients) EXPECT_EQ(HeaderOf(client->Receive()).bhErrorCode, 0);
  EXPECT_LE(server->ServerThreadCount(), 2);
}

TEST_F(ServerDispatch, TheStopFailsAndFreesEveryRemoteObject) {
  StartServer();
  TDispatchRawClient a;
  LoggedIn(a);
  TDispatchRawClient b;
  LoggedIn(b);
  // One remote transport per logged-in client.
  EXPECT_EQ(server->ConnectionCount(), 2);
  // Stopping fails every remote transport and frees its sessions, so the handler loses both and
  // nothing remote is left.
  server->SetActive(false);
  EXPECT_EQ(server->ConnectionCount(), 0);
  EXPECT_TRUE(handler->Sessions().empty());
  EXPECT_EQ(nxLiveRemoteObjectCount(), 0);
  // The clients see their connections end.
  EXPECT_TRUE(a.Receive().empty());
}

TEST_F(ServerDispatch, AClientWhoseConnectionsAllCloseWithoutSessionsIsFreed) {
  StartServer();
  {
    // Registered, but with no session.
    TDispatchRawClient once;
    once.Open();
    EXPECT_EQ(server->ConnectionCount(), 1);
  }
  // Its only connection closed at the end of the scope, and its remote transport went with it.
  EXPECT_TRUE(Within(20s, [&] { return server->ConnectionCount() == 0; }));
  // With a session it is kept, lost.
  auto raw = std::make_unique<TDispatchRawClient>();
  LoggedIn(*raw);
  const TnxTransportID transport = raw->Transport;
  raw.reset();
  // Only the socket connection goes; the remote transport stays counted below.
  EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 0; }));
  EXPECT_EQ(server->ConnectionCount(), 1);
  TnxBaseRemoteTransport* remote = nullptr;
  ASSERT_EQ(TnxBaseRemoteTransport::LookupByID(transport, remote), 0u);
  EXPECT_TRUE(Within(20s, [&] { return remote->IsLost(); }));
  // Gives back the lookup's lock. The stop in TearDown ends the remote.
  remote->Unlock();
}

}  // namespace
}  // namespace revurov
