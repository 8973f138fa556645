// Scenarios every medium of the pooled transports runs: each real transport
// adds its row to kTransportMediumMedia.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/cipher/blowfish_rc4.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "support/exception_message.h"
#include "support/fake_transport_clock.h"
#include "support/named_component.h"
#include "support/within.h"
#include "transport/connection.h"
#include "transport/payload_compression.h"
#include "transport/pooled_transport.h"
#include "transport/reply_sink.h"
#include "transport/support/pipe_medium.h"
#include "transport/support/scripted_peer.h"
#include "transport/support/socket_pair_transport.h"
#include "transport/support/tcp_medium.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using testing::Make;

// Runs the same pooled-transport tests over three media: a socket pair, loopback TCP and a named
// pipe, one row of `kTransportMediumMedia` each. Each row supplies lambdas that build a transport,
// dial it, count bytes the listener read, read without a limit, and register a scripted peer under
// a server name. `Medium` starts listeners and senders and checks connection counts and shutdown.
// `ClientMedium` adds a `TScriptedPeer` driven by `ServerScript`, so the client's frames are
// recorded and answered by type. `Serve` must run before `Ask` or `LogIn`, and `Close` ends the
// client, the registration token and the peer, in that order.
struct TMediumUnderTest {
  const char* name;
  // What clients dial.
  std::u16string serverName;
  std::function<TnxBasePooledTransport*(std::u16string aName)> make;
  // A client connection of a started sending transport; null when none.
  std::function<TnxBaseConnection*(TnxBasePooledTransport&)> connect;
  // Bytes the listener has read so far.
  std::function<int64_t(TnxBasePooledTransport&)> received;
  // Reads on the client end without a time limit: >0 bytes, 0 at the end.
  std::function<int64_t(TnxBaseConnection&)> blockingRead;
  // Makes a scripted peer answer connections to a server name until the
  // token goes.
  std::function<std::shared_ptr<void>(testing::TScriptedPeer&, const std::u16string&)> serve;
  // A scripted peer's refusal fails the connect itself; over TCP the
  // kernel has accepted by then (a port nobody listens on is TCP's case).
  bool refusesConnects = true;
  // Its client connections receive a large reply into the thread's sink.
  bool receivesInPlace = true;
};

// GoogleTest calls this overload to print a parameter, so failure messages name the medium row
// instead of dumping the struct's bytes.
void PrintTo(const TMediumUnderTest& aMedium, std::ostream* aOut) { *aOut << aMedium.name; }

// The rows differ in their last two flags. The socket pair refuses connects but does not receive
// into a sink, TCP cannot refuse a connect, and the named pipe keeps both defaults.
const TMediumUnderTest kTransportMediumMedia[] = {
    {"socket_pair", u"MediumServer",
     [](std::u16string aName) -> TnxBasePooledTransport* { return Make<testing::TSocketPairTransport>(aName); },
     [](TnxBasePooledTransport& t) -> TnxBaseConnection* {
       // The cast holds only because this row's `make` builds a `TSocketPairTransport`; each row's
       // lambdas assume the type their own `make` returns.
       return static_cast<testing::TSocketPairTransport&>(t).Connect();
     },
     [](TnxBasePooledTransport& t) { return static_cast<testing::TSocketPairTransport&>(t).BytesReceived.load(); },
     [](TnxBaseConnection& c) {
       char buffer[16];
       return platform::SocketRead(static_cast<testing::TSocketPairConnection&>(c).Fd(), buffer, sizeof buffer);
     },
     [](testing::TScriptedPeer& aPeer, const std::u16string& aName) -> std::shared_ptr<void> {
       // Registers the peer under the server name, keyed by the peer's address, so that a client
       // dialling that name has its end of the pair handed to `aPeer.Accept`.
       testing::TSocketPairDirectory::Enter(aName, &aPeer, [&aPeer](int aFd) { return aPeer.Accept(aFd); });
       // The `shared_ptr` does not own the peer: its deleter only calls `Leave`, so dropping the
       // token ends the registration while the test still owns `*peer`.
       return std::shared_ptr<void>(&aPeer, [aName](void* aOwner) { testing::TSocketPairDirectory::Leave(aName, aOwner); });
     },
     true, false},
    {"tcp", u"MediumServer@127.0.0.1",
     [](std::u16string aName) -> TnxBasePooledTransport* { return Make<testing::TTcpMediumTransport>(aName); },
     [](TnxBasePooledTransport& t) -> TnxBaseConnection* {
       // Dials the loopback port the TCP listener of `serve` last published; without a prior
       // `serve` the port is whatever `TcpMediumPort` held before.
       const int fd = platform::TcpConnect({platform::kInet4Loopback, testing::TcpMediumPort().load()}, 3000);
       // A negative descriptor means the dial failed, which the tests expect as a null connection
       // once a listener has stopped.
       return fd < 0 ? nullptr : new testing::TSocketPairConnection(&t, fd);
     },
     [](TnxBasePooledTransport& t) { return static_cast<TnxWinsockTransport&>(t).BytesRead(); },
     [](TnxBaseConnection& c) {
       char buffer[16];
       return platform::SocketRead(static_cast<testing::TSocketPairConnection&>(c).Fd(), buffer, sizeof buffer);
     },
     [](testing::TScriptedPeer& aPeer, const std::u16string&) -> std::shared_ptr<void> {
       // Here the listener object itself is the token, so the listener lives exactly as long as
       // `served` in `ClientMedium`. The name argument is ignored because TCP uses the port.
       auto listener = std::make_shared<testing::TTcpTestListener>([&aPeer](int aFd) { aPeer.Accept(aFd); });
       // Publishes the port so that both the transport and the `connect` lambda above reach this
       // listener.
       testing::TcpMediumPort() = listener->port;
       return listener;
     },
     false},
    {"named_pipe", u"MediumServer",
     [](std::u16string aName) -> TnxBasePooledTransport* { return Make<testing::TPipeMediumTransport>(aName); },
     [](TnxBasePooledTransport& t) -> TnxBaseConnection* {
       // Always dials the fixed name, which matches the `serverName` of this row and the name
       // `ClientMedium::Serve` registers.
       const int fd = testing::DialPipe(u"MediumServer");
       return fd < 0 ? nullptr : new testing::TSocketPairConnection(&t, fd);
     },
     [](TnxBasePooledTransport& t) { return static_cast<TnxNamedPipeTransport&>(t).BytesRead(); },
     [](TnxBaseConnection& c) {
       char buffer[16];
       return platform::SocketRead(static_cast<testing::TSocketPairConnection&>(c).Fd(), buffer, sizeof buffer);
     },
     [](testing::TScriptedPeer& aPeer, const std::u16string& aName) -> std::shared_ptr<void> {
       // The peer checks the parts field of the frames it receives on this medium, which is why
       // frames built in these tests set `mfParts`.
       aPeer.CountsParts = true;
       return std::make_shared<testing::TPipeTestListener>(aName, [&aPeer](int aFd) {
         // A turned-down client hears no greeting, as with a server out of
         // instances.
         if (!aPeer.Refuse.load()) platform::SocketWrite(aFd, "\1", 1);
         // `Accept` runs after the optional greeting, so the client can read the greeting before
         // any answer the script sends.
         aPeer.Accept(aFd);
       });
     }},
};

// The transports are components, so they are released through `TComponent::Free` and not through
// `delete`; `MediumTransport` pairs this deleter with `unique_ptr`.
struct TransportMediumFreed {
  void operator()(TnxBasePooledTransport* aTransport) const { platform::TComponent::Free(aTransport); }
};
using MediumTransport = std::unique_ptr<TnxBasePooledTransport, TransportMediumFreed>;

// The fixture inherits the library start-up from `LibraryStarted` and takes the medium row through
// `GetParam`; `ClientMedium` builds on it.
class Medium : public testing::LibraryStarted, public ::testing::WithParamInterface<TMediumUnderTest> {
protected:
  // Name, server name and mode are set before the caller activates the transport; a test changes
  // other settings between this call and `SetActive(true)`.
  MediumTransport MakeTransport(TnxTransportMode aMode, std::u16string aName) {
    MediumTransport t(GetParam().make(aName));
    t->SetServerName(GetParam().serverName);
    t->SetMode(aMode);
    // A heartbeat would connect at the start and add frames of its own.
    t->SetHeartbeatInterval(0);
    return t;
  }
};

using testing::Within;

// The fake clock records every sleep the transport asks for, so an empty list proves stopping a
// sender with no connections did not wait.
TEST_P(Medium, StopOfAClientThatNeverConnectedReturnsAtOnce) {
  testing::TFakeTransportClock clock;
  auto client = MakeTransport(nxtmSend, u"C");
  client->SetActive(true);
  ASSERT_EQ(client->State(), nxsStarted);
  client->SetActive(false);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_FALSE(client->IsConnected());
}

// Four 3000-byte frames go out on one client connection, and the listener's byte count must reach
// exactly 12000, so each frame is read whole.
TEST_P(Medium, BytesOfAClientReachTheListener) {
  auto server = MakeTransport(nxtmListen, u"S");
  server->SetActive(true);
  ASSERT_EQ(server->State(), nxsStarted);
  auto client = MakeTransport(nxtmSend, u"C");
  client->SetActive(true);
  TnxBaseConnection* connection = GetParam().connect(*client);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] { return server->ServerConnectionCount() == 1; }));
  // Keep-alives of 3000 bytes each: the listener reads whole messages.
  TnxMessageFields fields;
  fields.mfMsgType = nxmtKeepAlive;
  fields.mfParts = 1;  // the pipe medium checks it
  // The payload is sized so that header plus payload make exactly 3000 bytes, the length passed to
  // `DoWrite` below.
  const std::vector<uint8_t> payload(3000 - nxHeaderSize, 0x5A);
  TnxHeapBuffer frame;
  nxBuildFrame(fields, 0, payload, frame);
  for (int i = 0; i < 4; ++i) connection->DoWrite(0, 0, 0, 0, 0, 0, 0, 0, frame.Data(), 3000);
  // The failure message streams the count last read, which shows how far the listener got when the
  // wait timed out.
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] { return GetParam().received(*server) == 12000; }))
      << GetParam().received(*server);
  client->SetActive(false);
  // The client's end closed: the listener frees its end.
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] { return server->ServerConnectionCount() == 0; }));
  server->SetActive(false);
}

// Stopping the listener must close three live server connections even while a client thread is
// blocked reading one of them.
TEST_P(Medium, StopWithConnectionsServerThreadsAndABlockedReaderReturns) {
  auto server = MakeTransport(nxtmListen, u"S");
  server->SetActive(true);
  auto client = MakeTransport(nxtmSend, u"C");
  client->SetActive(true);
  std::vector<TnxBaseConnection*> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(GetParam().connect(*client));
    ASSERT_NE(connections.back(), nullptr);
  }
  ASSERT_TRUE(Within(std::chrono::seconds(20), [&] { return server->ServerConnectionCount() == 3; }));
  // Waits for a reply that never comes.
  std::atomic<int64_t> readResult{-2};
  // `readResult` starts at -2, a value the read never returns, so a result still at -2 after the
  // join would show the read did not run.
  std::thread reader([&] { readResult = GetParam().blockingRead(*connections[0]); });

  // `SetActive(false)` returns only after the server connections are gone, which is why the count
  // is checked at once without `Within`.
  server->SetActive(false);
  EXPECT_EQ(server->ServerConnectionCount(), 0);
  reader.join();
  // A result of 0 means the blocked read ended at the end of the stream, not with an error,
  // because the listener closed its end.
  EXPECT_EQ(readResult.load(), 0) << "the reader saw the end of the stream";
  // A listener that stopped takes no new connections.
  EXPECT_EQ(GetParam().connect(*client), nullptr);
  client->SetActive(false);
  EXPECT_EQ(client->ClientConnectionCount(), 0);
}

// The test names take the row's `name`, for example
// `Media/Medium.BytesOfAClientReachTheListener/tcp`.
INSTANTIATE_TEST_SUITE_P(Media, Medium, ::testing::ValuesIn(kTransportMediumMedia),
                         [](const ::testing::TestParamInfo<TMediumUnderTest>& aInfo) { return std::string(aInfo.param.name); });

// ---- the client side: pool, request path and log-in against a scripted server ----

using testing::Hex;
using testing::TPeerFrame;
using testing::TScriptedPeer;
using Frame = std::vector<uint8_t>;

// The transport ID the scripted server assigns when it opens a transport. Request frames that
// follow carry it, as the expected headers below show.
constexpr TnxTransportID kServerTransportID = 0x11223344;
// The server returns `kMarker` in its open reply; a later connection's attach must send these four
// bytes back to be accepted.
constexpr uint32_t kMarker = 0xCAFEBABE;
constexpr TnxSessionID kServerSession = 0x0A0B0C0D;
constexpr int32_t kServerVersion = 47600;
// The compress type the tests select on the client and set in the peer's compressed frames.
constexpr uint8_t kLz4 = 11;

// Both helpers assume `aFrame` holds at least a whole header; the peer's frames and requests built
// in these tests always do.
TnxBaseHeader MediumHeaderOf(const Frame& aFrame) { return nxLoadHeader(aFrame.data()); }
Frame MediumPayloadOf(const Frame& aFrame) { return Frame(aFrame.begin() + nxHeaderSize, aFrame.end()); }

// What the scripted server answers to each message type; an empty answer
// sends nothing. Handshake and log-in answer as a server would by default,
// a request gets its payload back.
struct TServerAnswers {
  using TAnswer = std::function<Frame(TScriptedPeer::TEnd&, const Frame&)>;
  // The default open answer returns the marker as payload; the client must keep it for its later
  // attaches.
  TAnswer open = [](TScriptedPeer::TEnd&, const Frame&) {
    return TPeerFrame{.Type = nxmtTransportReply, .TransportID = kServerTransportID,
                      .Payload = testing::U32Bytes(kMarker)}.Bytes();
  };
  TAnswer attach = [](TScriptedPeer::TEnd&, const Frame& aFrame) {
    // The attach is accepted only if its payload equals the marker from the open reply; any other
    // payload gets `nxeInvalidHandle`.
    const bool known = MediumPayloadOf(aFrame) == testing::U32Bytes(kMarker);
    return TPeerFrame{.Type = nxmtTransportReply, .TransportID = kServerTransportID,
                      .ErrorCode = uint16_t(known ? 0 : nxeInvalidHandle), .Payload = {}}.Bytes();
  };
  // A request is echoed: the reply copies the request's transport, session and message IDs, so the
  // client matches it to the waiting request.
  TAnswer request = [](TScriptedPeer::TEnd&, const Frame& aFrame) {
    const TnxBaseHeader h = MediumHeaderOf(aFrame);
    return TPeerFrame{.Type = nxmtReply, .TransportID = h.bhTransportID, .SessionID = h.bhSessionID,
                      .MsgID = h.bhMsgID, .Payload = MediumPayloadOf(aFrame)}.Bytes();
  };
  // A log-in reply carries 8 bytes, the session then the server version.
  // `LoginAnswersThatAreNotASessionGiveTheirCode` shortens this payload to test the checks.
  TAnswer login = [](TScriptedPeer::TEnd&, const Frame&) {
    Frame payload = testing::U32Bytes(kServerSession);
    const Frame version = testing::U32Bytes(kServerVersion);
    payload.insert(payload.end(), version.begin(), version.end());
    return TPeerFrame{.Type = nxmtLoginReply, .SessionID = kServerSession, .MsgID = 1, .Payload = payload}.Bytes();
  };
  // The peer ends the connection after its answer to a request or log-in.
  bool endAfterAnswer = false;
};

// The script runs per accepted connection and reads frames until `Receive` fails, which is taken
// to mean the client closed its end.
TScriptedPeer::TScript ServerScript(TServerAnswers aAnswers) {
  return [aAnswers](TScriptedPeer::TEnd& aEnd) {
    Frame frame;
    while (aEnd.Receive(frame)) {
      Frame answer;
      switch (MediumHeaderOf(frame).bhMsgType) {
        case nxmtOpenTransport: answer = aAnswers.open(aEnd, frame); break;
        case nxmtAttachTransport: answer = aAnswers.attach(aEnd, frame); break;
        case nxmtRequest: answer = aAnswers.request(aEnd, frame); break;
        case nxmtLogin: answer = aAnswers.login(aEnd, frame); break;
        // `continue` also skips the `endAfterAnswer` check below, so a post or termination never
        // ends the connection.
        default: continue;  // posts and terminations are never answered
      }
      // An empty answer sends nothing. Tests use this to stay silent or to send bytes themselves
      // through `aEnd`.
      if (!answer.empty()) aEnd.Send(answer);
      // Returning from the script ends this connection after the answer, so the client sees the
      // end of the stream right behind it.
      if (aAnswers.endAfterAnswer && (MediumHeaderOf(frame).bhMsgType == nxmtRequest || MediumHeaderOf(frame).bhMsgType == nxmtLogin))
        return;
    }
  };
}

// Collects what the client's reply callback receives, one `TReply` per call, so a test can check
// the callback ran exactly once.
struct TMediumReplies {
  struct TReply {
    TnxMsgID msgID;
    uint32_t code;
    Frame data;
  };
  std::vector<TReply> list;
  // When set, the callback throws after recording the reply, to test that the transport survives a
  // failing requester.
  bool raise = false;

  // `aCookie` is the `TMediumReplies` handed to `Request`. A null `aData` is stored as an empty
  // frame, so "no data" and zero-length data compare the same.
  static void Callback(TnxMsgID aMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TMediumReplies*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->list.push_back({aMsgID, aCode, bytes ? Frame(bytes, bytes + aLen) : Frame{}});
    // The throw comes after the `push_back`, so the test can still see that the reply was
    // delivered once.
    if (self->raise) throw std::runtime_error("the requester fails on its reply");
  }
};

// Each test builds its own answers, calls `Serve` and drives the client. `TearDown` closes
// whatever is still open, so rows in a loop call `Close` themselves between runs.
class ClientMedium : public Medium {
protected:
  // The peer must exist and be registered before the client starts, or the client's first dial
  // would find nobody serving the name.
  void Serve(TServerAnswers aAnswers = {}) {
    peer = std::make_unique<TScriptedPeer>(ServerScript(std::move(aAnswers)));
    // The name registered here matches the `serverName` the pipe and socket-pair rows dial; the
    // TCP row ignores it.
    served = GetParam().serve(*peer, u"MediumServer");
    client = MakeTransport(nxtmSend, u"C");
    client->SetActive(true);
    ASSERT_EQ(client->State(), nxsStarted);
  }
  // Ends the client, then the peer, as a test does between rows.
  void Close() {
    client.reset();
    served.reset();
    peer.reset();
  }
  // Closing before the base teardown keeps every transport and peer from outliving the library
  // that `LibraryStarted` set up.
  void TearDown() override {
    Close();
    Medium::TearDown();
  }
  // The callback has run before `Request` returns, since the tests read `replies` right after
  // `Ask`. An empty `aData` is passed as a null pointer with length 0.
  TMediumReplies Ask(TnxMsgID aMsgID, const Frame& aData, TnxSessionID aSession = 0x55, TnxThreadPriority aPriority = 0,
               bool aRaise = false) {
    TMediumReplies replies;
    replies.raise = aRaise;
    client->Request(0, aSession, aPriority, aMsgID, 0, aData.empty() ? nullptr : aData.data(),
                    static_cast<int32_t>(aData.size()), &TMediumReplies::Callback, &replies);
    return replies;
  }
  uint32_t LogIn(const std::u16string& aUser, const std::u16string& aPassword, TnxSessionID& aSession,
                 int32_t& aServerVersion) {
    // The log-in is sent with a timeout of 5000 and client version 47501;
    // `TheLoginBlockTravelsEncipheredWithZeroFillAndCutTexts` finds both values inside the
    // enciphered block.
    return client->EstablishConnection(0, aUser, aPassword, 5000, 47501, aServerVersion, aSession);
  }

  // Declared before `served` and `client`, so on destruction the members go in reverse order:
  // client, token, then peer, the same order as `Close`.
  std::unique_ptr<TScriptedPeer> peer;
  std::shared_ptr<void> served;
  MediumTransport client;
};

// The first request makes the client open a transport, then the request goes out on the same
// connection; the second request reuses that idle connection.
TEST_P(ClientMedium, TheFirstConnectionRegistersTheTransportAndCarriesTheRequests) {
  Serve();
  client->SetThreadPriorityMin(-2);
  client->SetThreadPriorityMax(2);
  // Priority 9 is above the maximum of 2 set just before; the expected request header below shows
  // the clamped value.
  TMediumReplies replies = Ask(0x1234, {'A', 'B', 'C', 'D'}, 0x55, 9);
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].msgID, 0x1234u);
  EXPECT_EQ(replies.list[0].code, 0u);
  EXPECT_EQ(replies.list[0].data, (Frame{'A', 'B', 'C', 'D'}));
  EXPECT_EQ(client->TransportID(), kServerTransportID);

  // An empty request gives an empty echo, which reaches the callback as empty data.
  replies = Ask(7, {});
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].code, 0u);
  EXPECT_TRUE(replies.list[0].data.empty());

  // Three frames on one connection, in the order the client wrote them: open, first request,
  // second request.
  const auto frames = peer->Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Type 10 with the heartbeat interval (none).
  EXPECT_EQ(frames[0].bytes, Hex("00000000 00000000 02000000 00000000 24000000 00000000 0000 0A 00 00000000 00000000"));
  // The priority is clamped to 2.
  EXPECT_EQ(frames[1].bytes, Hex("44332211 55000000 02020000 34120000 24000000 00000000 0000 01 00 00000000 41424344"));
  // No data: the header alone.
  EXPECT_EQ(frames[2].bytes, Hex("44332211 55000000 02000000 07000000 20000000 00000000 0000 01 00 00000000"));
  EXPECT_EQ(peer->Connections(), 1) << "the idle connection is reused";
}

// A 600-byte request of repeating "xyz" compresses below its size, and the peer answers with an
// LZ4-packed reply that the client must unpack.
TEST_P(ClientMedium, LargeRequestsAndRepliesTravelCompressed) {
  Frame data(600);
  // `"xyz"[i % 3]` indexes the literal, so for example `data[4]` is `'y'`.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t("xyz"[i % 3]);
  TServerAnswers answers;
  // The reply is packed with the same compressor, and `uncompressed` receives the size the frame
  // must declare.
  answers.request = [](TScriptedPeer::TEnd&, const Frame& aFrame) {
    Frame reply(600, 'q');
    std::vector<uint8_t> packed(nxCompressScratchSize(reply.size()));
    uint32_t uncompressed = 0;
    packed.resize(nxCompressPayload(kLz4, 0, reply, packed.data(), uncompressed));
    return TPeerFrame{.Type = nxmtReply, .MsgID = MediumHeaderOf(aFrame).bhMsgID, .CompressType = kLz4,
                      .UncompressedSize = uncompressed, .Payload = packed}.Bytes();
  };
  Serve(answers);
  client->SetCompressType(kLz4);
  // Compression is set after `Serve` starts the client and before the first request, so this
  // request is the first one sent compressed.
  TMediumReplies replies = Ask(0x300, data, 0x55, 1);
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].code, 0u);
  EXPECT_EQ(replies.list[0].data, Frame(600, 'q'));

  const auto requests = peer->FramesOfType(nxmtRequest);
  ASSERT_EQ(requests.size(), 1u);
  const Frame& sent = requests[0].bytes;
  // If the client had sent the raw 600 bytes, the frame would be at least `nxHeaderSize + 600`.
  ASSERT_LT(sent.size(), nxHeaderSize + 600) << "sent compressed";
  Frame expected = Hex("44332211 55000000 02010000 00030000 00000000 00000000 0000 01 0B 58020000");
  // The expected header is all fixed except the length at offset 16, which depends on the
  // compressor's output, so the real frame size is stored there before comparing.
  platform::StoreU32(expected.data() + 16, static_cast<uint32_t>(sent.size()));
  EXPECT_EQ(Frame(sent.begin(), sent.begin() + nxHeaderSize), expected);
  TnxHeapBuffer unpacked;
  // Unpacking what the peer received must give back the original 600 bytes.
  ASSERT_TRUE(nxDecompressPayload(kLz4, MediumPayloadOf(sent), 600, unpacked));
  EXPECT_EQ(Frame(unpacked.Data(), unpacked.Data() + unpacked.Size()), data);
}

// A termination before any connection sends nothing, while a post and a termination on a live
// connection are written and left unanswered.
TEST_P(ClientMedium, PostsAndTerminationsAreWrittenAndNeverAnswered) {
  Serve();
  // With no pooled connection yet, this termination makes no connect attempt at all.
  client->TerminateConnection(0, 0x77, 0);
  EXPECT_EQ(peer->Attempts.load(), 0) << "a transport without a connection sends nothing";

  const Frame wxyz{'W', 'X', 'Y', 'Z'};
  // The post opens the transport first, so the frames below run open, post, termination, request.
  client->Post(0, 0x66, 1, 0x4321, wxyz.data(), 4, 0);
  client->TerminateConnection(0, 0x77, 0);
  // The request's reply arrives in order behind the unanswered post and termination, which shows
  // no stray reply was waiting on the connection.
  ASSERT_EQ(Ask(1, {}).list.at(0).code, 0u) << "the connection is still in step";
  const auto frames = peer->Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].Type(), nxmtOpenTransport);
  EXPECT_EQ(frames[1].bytes, Hex("44332211 66000000 02010000 21430000 24000000 00000000 0000 03 00 00000000 5758595A"));
  EXPECT_EQ(frames[2].bytes, Hex("44332211 77000000 02000000 00000000 20000000 00000000 0000 16 00 00000000"));
  EXPECT_EQ(peer->Connections(), 1);

  // Posting on a stopped transport must throw; `MessageOf` returns "(no exception)" when the call
  // does not throw.
  client->SetActive(false);
  EXPECT_NE(testing::MessageOf<EnxBaseException>([&] { client->Post(0, 1, 0, 1, wxyz.data(), 4, 0); }),
            u"(no exception)");
}

// Two threads that request at once on a fresh transport need two connections: one opens the
// transport, the other attaches with the marker from the open reply.
TEST_P(ClientMedium, TwoThreadsOnAFreshTransportRegisterOnceAndAttachWithTheMarker) {
  TServerAnswers answers;
  const TServerAnswers defaults;
  // No reply before both connections exist, so neither thread can reuse
  // the other's connection.
  answers.request = [defaults](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) {
    // Each request's answer waits until the peer has seen two requests, so neither connection can
    // go back to the pool and be reused by the other thread.
    aEnd.Peer().WaitFor([](const std::vector<TScriptedPeer::TReceived>& aFrames) {
      int requests = 0;
      for (auto& f : aFrames) requests += f.Type() == nxmtRequest;
      return requests == 2;
    });
    return defaults.request(aEnd, aFrame);
  };
  Serve(answers);
  TMediumReplies first, second;
  // Each thread writes only its own `TMediumReplies`, and both are read after the joins.
  std::thread a([&] { first = Ask(1, {'a'}); });
  std::thread b([&] { second = Ask(2, {'b'}); });
  a.join();
  b.join();
  ASSERT_EQ(first.list.size(), 1u);
  ASSERT_EQ(second.list.size(), 1u);
  EXPECT_EQ(first.list[0].code, 0u);
  EXPECT_EQ(second.list[0].code, 0u);
  // Exactly one open and one attach prove that the two threads shared a single registration.
  EXPECT_EQ(peer->FramesOfType(nxmtOpenTransport).size(), 1u);
  const auto attaches = peer->FramesOfType(nxmtAttachTransport);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].bytes, Hex("44332211 00000000 02000000 00000000 24000000 00000000 0000 0C 00 00000000 BEBAFECA"));
  EXPECT_EQ(peer->Connections(), 2);
}

// When the server refuses a new connection's marker, the transport is marked failed. Until it is
// restarted, every call fails without connecting or sending.
TEST_P(ClientMedium, ARefusedMarkerFailsTheTransportUntilItIsStartedAgain) {
  TServerAnswers answers;
  // Every attach is refused, while the open and request answers keep their defaults.
  answers.attach = [](TScriptedPeer::TEnd&, const Frame&) {
    return TPeerFrame{.Type = nxmtTransportReply, .TransportID = kServerTransportID, .ErrorCode = nxeInvalidHandle,
                      .Payload = {}}
        .Bytes();
  };
  Serve(answers);
  // The first request opens the transport, so its connection needs no attach.
  ASSERT_EQ(Ask(1, {'a'}).list.at(0).code, 0u);
  // Kept busy, so the next request needs a connection of its own.
  ASSERT_NE(client->PopAvailableConnection(), nullptr);
  // With the pooled connection taken out, the next request must dial a new connection, which
  // attaches and is refused.
  TMediumReplies refused = Ask(2, {'b'});
  ASSERT_EQ(refused.list.size(), 1u);
  EXPECT_EQ(refused.list[0].msgID, 2u);
  EXPECT_EQ(refused.list[0].code, nxeLostConnection);
  EXPECT_TRUE(refused.list[0].data.empty());
  EXPECT_TRUE(client->Failed());
  // Only the connection taken out of the pool stays counted; the refused one is not.
  EXPECT_EQ(client->ClientConnectionCount(), 1) << "the refused connection is freed";

  // Frame and attempt counts are taken here, so the calls below can be checked to send and dial
  // nothing.
  const size_t frames = peer->Frames().size();
  const int attempts = peer->Attempts.load();
  // Requests, log-ins, posts and terminations all fail at once on a failed transport; the request
  // and log-in report `nxeLostConnection`.
  EXPECT_EQ(Ask(3, {'c'}).list.at(0).code, nxeLostConnection);
  TnxSessionID session = 9;
  int32_t version = 0;
  EXPECT_EQ(LogIn(u"u", u"p", session, version), nxeLostConnection);
  client->Post(0, 1, 0, 4, "d", 1, 0);
  client->TerminateConnection(0, 1, 0);
  EXPECT_EQ(peer->Frames().size(), frames) << "a failed transport sends nothing";
  EXPECT_EQ(peer->Attempts.load(), attempts);

  // Stopping and starting again clears the failed state, and the next request opens the transport
  // anew, giving two opens.
  client->SetActive(false);
  client->SetActive(true);
  EXPECT_FALSE(client->Failed());
  EXPECT_EQ(Ask(5, {'e'}).list.at(0).code, 0u);
  EXPECT_EQ(peer->FramesOfType(nxmtOpenTransport).size(), 2u) << "registered anew after the restart";
}

// A requester callback that throws must see the reply once and must not fail the transport.
TEST_P(ClientMedium, ACallbackThatRaisesAfterDeliveryIsCalledOnce) {
  Serve();
  TMediumReplies replies;
  // `Ask` itself must not throw, because the exception the callback raises stays inside the
  // transport.
  EXPECT_NO_THROW(replies = Ask(1, {'a'}, 0x55, 0, true));
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].code, 0u);
  EXPECT_EQ(replies.list[0].data, Frame{'a'});
  // The connection that carried the failed exchange is closed instead of pooled, so the client
  // holds no connections.
  EXPECT_EQ(client->ClientConnectionCount(), 0) << "the connection of the failed exchange is freed";
  EXPECT_FALSE(client->Failed());
  EXPECT_EQ(Ask(2, {'b'}).list.at(0).code, 0u);
  // With the first connection gone, the next request dials again, and that new connection attaches
  // instead of opening.
  EXPECT_EQ(peer->FramesOfType(nxmtAttachTransport).size(), 1u) << "a new connection proves membership";
}

// A request whose first argument is nonzero is answered with `nxeInvalidHandle` before any connect
// attempt.
TEST_P(ClientMedium, ARequestNamingATransportAnswers9990WithoutConnecting) {
  Serve();
  TMediumReplies replies;
  // The callback is called even though nothing is sent, so `replies` still holds exactly one
  // entry.
  client->Request(5, 0x55, 0, 3, 0, "x", 1, &TMediumReplies::Callback, &replies);
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].code, nxeInvalidHandle);
  EXPECT_EQ(peer->Attempts.load(), 0);
}

// Every reply the client cannot take reaches the requester once, as 11276
// without data.
// However its bytes arrive, a reply is read whole; bytes that come past it
// are the next reply's.
TEST_P(ClientMedium, RepliesAreTakenWholeHoweverTheirBytesArrive) {
  // Each row fixes the payload size and how the peer splits the reply's bytes or joins two replies
  // into one send.
  struct Row {
    const char* name;
    size_t payload;
    size_t split;     // the bytes sent before a pause (0: none)
    bool twoAtOnce;   // the first answer carries the second request's reply too
  };
  const Row rows[] = {
      {"header and body at once", 200, 0, false},
      {"the header alone, the body later", 200, nxHeaderSize, false},
      {"a pause inside the header", 200, 10, false},
      {"larger than a read-ahead, a pause inside the body", 100000, 5000, false},
      {"a pause right after a read-ahead's worth", 10000, 4096, false},
      {"two replies in one send", 200, 0, true},
      {"two large replies in one send", 30000, 0, true},
  };
  // The rows share the fixture, so each row runs its own `Serve` and ends with `Close`; `answered`
  // counts per row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The payload depends only on the size and the seed, not on the header, so the check below can
    // rebuild it from an empty header.
    auto replyTo = [&row](const TnxBaseHeader& h, uint8_t aSeed) {
      Frame payload(row.payload);
      // `(i >> 8)` shifts the pattern every 256 bytes, so a block landing 256 bytes off would not
      // match.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(aSeed + i * 13 + (i >> 8));
      return TPeerFrame{.Type = nxmtReply, .TransportID = h.bhTransportID, .SessionID = h.bhSessionID,
                        .MsgID = h.bhMsgID, .Payload = payload}
          .Bytes();
    };
    int answered = 0;
    TServerAnswers answers;
    answers.request = [&](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) -> Frame {
      const TnxBaseHeader h = MediumHeaderOf(aFrame);
      if (row.twoAtOnce) {
        // For a joined row, the first request gets both replies in one send and the second gets
        // nothing, because its reply is already on the wire.
        if (answered++ > 0) return {};  // sent already
        Frame both = replyTo(h, 1);
        const Frame second = replyTo(h, 2);
        both.insert(both.end(), second.begin(), second.end());
        return both;
      }
      Frame reply = replyTo(h, static_cast<uint8_t>(1 + answered++));
      if (row.split == 0) return reply;
      // The reply's first `split` bytes go out, then a 30 ms pause, then the rest, so the client
      // sees them in separate reads.
      aEnd.Send(Frame(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(row.split)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return Frame(reply.begin() + static_cast<std::ptrdiff_t>(row.split), reply.end());
    };
    Serve(answers);
    // With a timeout the reply is read without blocking after its first
    // receive: a receive that finds the socket empty must wait, not fail.
    for (uint8_t seed : {1, 2}) {
      // The first request waits without a limit and the second with a 5000 limit, so both ways of
      // reading cover every row.
      const uint32_t timeout = seed == 1 ? 0 : 5000;
      TMediumReplies replies;
      client->Request(0, 0x55, 0, 0x42, timeout, "r", 1, &TMediumReplies::Callback, &replies);
      ASSERT_EQ(replies.list.size(), 1u);
      EXPECT_EQ(replies.list[0].code, 0u) << "timeout " << timeout;
      EXPECT_TRUE(replies.list[0].data == MediumPayloadOf(replyTo({}, seed))) << "reply " << int(seed);
    }
    Close();
  }
}

// Each reply reaches the callback whole and alone, whatever the reply
// before it on the connection was (smaller, larger, above the standard
// input size) and wherever its bytes are cut: at every byte of small
// replies, around the header and the read-ahead's sizes of larger ones.
TEST_P(ClientMedium, RepliesOfChangingSizesAreTakenWholeWhereverTheyAreCut) {
  // Each reply's bytes differ from the last one's, so that stale bytes of
  // the last are not taken for the reply's.
  const auto payloadOf = [](uint32_t aSize, uint32_t aSeed) {
    // Seeds grow by one per request, and `(i >> 7)` shifts the pattern every 128 bytes, so
    // consecutive payloads differ at almost every offset.
    Frame payload(aSize);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(aSeed + i * 31 + (i >> 7));
    return payload;
  };
  TServerAnswers answers;
  // The request names the reply's payload size and seed, and where its
  // frame is cut.
  answers.request = [&](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) -> Frame {
    const TnxBaseHeader h = MediumHeaderOf(aFrame);
    const Frame asked = MediumPayloadOf(aFrame);
    // The request's 12 bytes are read in order: payload size, cut offset within the whole frame,
    // and seed.
    const uint32_t size = platform::LoadU32(asked.data());
    const size_t cut = platform::LoadU32(asked.data() + 4);
    const uint32_t seed = platform::LoadU32(asked.data() + 8);
    const Frame reply = TPeerFrame{.Type = nxmtReply, .TransportID = h.bhTransportID, .SessionID = h.bhSessionID,
                                   .MsgID = h.bhMsgID, .Payload = payloadOf(size, seed)}
                            .Bytes();
    // Cut 0, or a cut at or past the frame's end, sends the reply in one piece.
    if (cut == 0 || cut >= reply.size()) return reply;
    aEnd.Send(Frame(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut)));
    // The 200-microsecond pause is short, keeping the thousands of requests fast, but it is meant
    // to let the first piece arrive alone.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return Frame(reply.begin() + static_cast<std::ptrdiff_t>(cut), reply.end());
  };
  Serve(answers);
  // For a payload of 40, the cuts run from 1 to `40 + nxHeaderSize - 1`, every point inside that
  // frame.
  const auto everyByte = [](uint32_t aSize) {
    std::vector<uint32_t> cuts;
    for (uint32_t cut = 1; cut < aSize + nxHeaderSize; ++cut) cuts.push_back(cut);
    return cuts;
  };
  constexpr uint32_t kStd = static_cast<uint32_t>(nxStdInBufferSize);
  constexpr uint32_t kHead = nxHeaderSize;
  struct Step {
    uint32_t size;
    std::vector<uint32_t> cuts;  // besides the reply in one piece
  };
  // Sizes alternate between smaller and larger than the last reply, and the cuts fall around the
  // header size, 4096, the previous reply's size and `nxStdInBufferSize`.
  const Step steps[] = {
      {40, everyByte(40)},
      {300, everyByte(300)},  // larger than the last
      {40, everyByte(40)},    // smaller
      {5000, {1, kHead - 1, kHead, kHead + 1, 4095, 4096, 4097, 4096 + kHead, 5000 + kHead - 1}},
      {9000, {kHead, 4096, 5000 + kHead - 1, 5000 + kHead, 5000 + kHead + 1, 9000 + kHead - 1}},
      {kStd, {kHead, 4096, 9000 + kHead, kStd + kHead - 1}},
      {kStd + 1, {kHead - 1, kHead, 4096, kStd + kHead - 1, kStd + kHead}},
      {kStd, {kHead, 4096, kStd}},
      {100, everyByte(100)},
      {kStd + 1, {kHead + 1}},
      {200000, {kHead, 4096 + kHead, kStd + kHead + 1, 150000}},
      {7, everyByte(7)},
  };
  // `request` keeps counting across steps, giving each request a new seed and payload.
  int request = 0;
  for (const Step& step : steps) {
    std::vector<uint32_t> cuts = step.cuts;
    // Cut 0 is placed first, so every step also checks the reply sent in one piece.
    cuts.insert(cuts.begin(), 0);
    for (const uint32_t cut : cuts) {
      SCOPED_TRACE(::testing::Message() << "payload " << step.size << ", cut at " << cut);
      const uint32_t seed = request++;
      Frame asked(12);
      platform::StoreU32(asked.data(), step.size);
      platform::StoreU32(asked.data() + 4, cut);
      platform::StoreU32(asked.data() + 8, seed);
      // Both ways of waiting: without a timeout, and bounded by one.
      const uint32_t timeout = seed % 2 ? 5000 : 0;
      // The message ID alternates between 0x42 and 0x43 with the seed's parity, so a reply matched
      // to the wrong request would fail the ID check.
      TMediumReplies replies;
      client->Request(0, 0x55, 0, 0x42 + seed % 2, timeout, asked.data(), static_cast<int32_t>(asked.size()),
                      &TMediumReplies::Callback, &replies);
      ASSERT_EQ(replies.list.size(), 1u);
      ASSERT_EQ(replies.list[0].msgID, 0x42 + seed % 2);
      ASSERT_EQ(replies.list[0].code, 0u);
      ASSERT_TRUE(replies.list[0].data == payloadOf(step.size, seed));
    }
  }
}

// A sink that hands out memory of its own and keeps what it was asked.
struct TTestReplySink final : TnxReplySink {
  // When `decline` is set, the sink is still asked but returns null, and the reply must then be
  // delivered through the transport's own buffer.
  bool decline = false;
  int asked = 0;
  TnxMsgID askedID = 0;
  Frame memory;
  uint8_t* ReplyMemory(TnxMsgID aMsgID, size_t aSize) noexcept override {
    ++asked;
    askedID = aMsgID;
    if (decline) return nullptr;
    // The memory is prefilled with 0xEE, so a payload that was not written into it would not
    // compare equal.
    memory.assign(aSize, 0xEE);
    return memory.data();
  }
};

// Only a large reply whose body is its payload is received into the
// thread's sink, however its bytes arrive; the payload reaches the callback
// at the sink's memory then, and the connection reads on as before.
TEST_P(ClientMedium, ALargeReplyIsReceivedIntoTheThreadsSinkWhenItsBodyIsItsPayload) {
  // Replies of 100000 bytes are above `nxStdInBufferSize`, which the in-place row "one byte above
  // the standard buffer" needs.
  constexpr size_t kLarge = 100000;
  struct Row {
    const char* name;
    size_t payload;
    std::vector<size_t> cuts;  // frame offsets the peer pauses at
    uint16_t code = 0;
    bool text = false;
    bool compressed = false;
    bool decline = false;
    bool inPlace = true;
  };
  // `inPlace` marks the rows whose payload should land in the sink. A reply at exactly the
  // standard size, one with an error text, a compressed one or a declined one must not.
  const std::vector<Row> rows = {
      {"at once", kLarge, {}},
      {"in pieces across read-ahead boundaries", kLarge, {nxHeaderSize, nxHeaderSize + 10, 4096 + 7, 70000}},
      {"the header in two pieces", kLarge, {9}},
      {"with an error code", kLarge, {}, 10025},
      {"one byte above the standard buffer", nxStdInBufferSize + 1, {}},
      {"at the standard buffer size", nxStdInBufferSize, {}, 0, false, false, false, false},
      {"with an error text", kLarge, {}, 10036, true, false, false, false},
      {"compressed", kLarge, {}, 0, false, true, false, false},
      {"declined", kLarge, {}, 0, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Frame payload(row.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    TServerAnswers answers;
    answers.request = [&](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) -> Frame {
      TPeerFrame f{.Type = nxmtReply, .MsgID = MediumHeaderOf(aFrame).bhMsgID, .ErrorCode = row.code, .Payload = payload};
      if (row.text) {
        Frame text = testing::U32Bytes(1);
        // The error text is a 4-byte count of 1, then one two-byte character, placed before the
        // payload; the client must strip it before the callback.
        text.insert(text.end(), {'x', 0});
        f.Flags = mhfErrorMessage | mhfErrorMessageIsUnicode;
        f.Payload.insert(f.Payload.begin(), text.begin(), text.end());
      }
      if (row.compressed) {
        f.Payload.resize(nxCompressScratchSize(payload.size()));
        // `UncompressedSize` receives the size the frame must declare; the `EXPECT_NE` just below
        // checks the payload really was compressed.
        f.Payload.resize(nxCompressPayload(kLz4, 0, payload, f.Payload.data(), f.UncompressedSize));
        f.CompressType = kLz4;
        EXPECT_NE(f.UncompressedSize, 0u) << "sent compressed";
      }
      const Frame bytes = f.Bytes();
      size_t sent = 0;
      // The peer sends the frame up to each listed offset, pausing 20 ms between pieces, and the
      // return value carries the remainder.
      for (size_t cut : row.cuts) {
        const auto at = [&](size_t aOffset) { return bytes.begin() + static_cast<std::ptrdiff_t>(aOffset); };
        aEnd.Send(Frame(at(sent), at(cut)));
        sent = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return Frame(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    };
    Serve(answers);
    TTestReplySink sink;
    sink.decline = row.decline;
    TMediumReplies replies;
    const void* delivered = nullptr;
    {
      // The scope installs the sink for this thread and removes it at the closing brace, so the
      // later `Ask` runs with no sink.
      const TnxReplySinkScope scope(&sink);
      struct Seen {
        TMediumReplies* replies;
        const void** at;
        // The wrapper records the pointer handed to the callback, which is compared with the
        // sink's memory below.
        static void Callback(TnxMsgID aMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
          auto* self = static_cast<Seen*>(aCookie);
          *self->at = aData;
          TMediumReplies::Callback(aMsgID, aCode, aData, aLen, self->replies);
        }
      } seen{&replies, &delivered};
      client->Request(0, 0x55, 0, 0x381, 0, "r", 1, &Seen::Callback, &seen);
    }
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].code, row.code);
    EXPECT_TRUE(replies.list[0].data == payload);
    // A medium that does not receive into a sink never asks it; then `asked` stays 0 and the
    // delivered data comes from the transport's own buffer.
    const bool inPlace = row.inPlace && GetParam().receivesInPlace;
    // The sink is asked once when the reply goes in place, and also when a declining sink is asked
    // and returns null.
    EXPECT_EQ(sink.asked, (inPlace || row.decline) && GetParam().receivesInPlace ? 1 : 0);
    if (sink.asked) {
      EXPECT_EQ(sink.askedID, 0x381u);
    }
    // The `!empty()` guard keeps a null `delivered` from matching the data pointer of an empty
    // sink.
    EXPECT_EQ(delivered == sink.memory.data() && !sink.memory.empty(), inPlace);
    // The next reply, without a sink, is read as ever.
    const TMediumReplies next = Ask(0x382, {'s'});
    ASSERT_EQ(next.list.size(), 1u);
    EXPECT_TRUE(next.list[0].data == payload);
    // The count is unchanged after the second request, which proves a reply made outside the scope
    // never reached the sink.
    EXPECT_EQ(sink.asked, (inPlace || row.decline) && GetParam().receivesInPlace ? 1 : 0);
    Close();
  }
}

// A connection lost in the middle of a reply received into the sink fails
// the request once, without data, and the next request connects anew.
TEST_P(ClientMedium, AReplyLostWhileReceivedIntoTheSinkFailsOnceWithoutData) {
  // The first request gets 90000 bytes of a 200000-byte reply, then the peer ends the connection;
  // later requests get the whole reply.
  Frame payload(200000, 'p');
  std::atomic<int> requests{0};
  TServerAnswers answers;
  answers.request = [&](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) -> Frame {
    const Frame bytes = TPeerFrame{.Type = nxmtReply, .MsgID = MediumHeaderOf(aFrame).bhMsgID, .Payload = payload}.Bytes();
    // `fetch_add` returns the old count, so only the first request gets the cut reply.
    if (requests.fetch_add(1) > 0) return bytes;
    aEnd.Send(Frame(bytes.begin(), bytes.begin() + 90000));
    return {};
  };
  answers.endAfterAnswer = true;
  Serve(answers);
  TTestReplySink sink;
  {
    const TnxReplySinkScope scope(&sink);
    // The lost exchange is reported once with `nxeLostConnection` and no data, even though the
    // sink had started receiving it.
    const TMediumReplies lost = Ask(0x381, {'r'});
    ASSERT_EQ(lost.list.size(), 1u);
    EXPECT_EQ(lost.list[0].code, nxeLostConnection);
    EXPECT_TRUE(lost.list[0].data.empty());
  }
  EXPECT_EQ(sink.asked, GetParam().receivesInPlace ? 1 : 0);
  // The next request must dial a new connection, because the old one ended mid-reply.
  const TMediumReplies next = Ask(0x381, {'r'});
  ASSERT_EQ(next.list.size(), 1u);
  EXPECT_EQ(next.list[0].code, 0u);
  EXPECT_TRUE(next.list[0].data == payload);
}

// The wait for a reply is bounded by the request's timeout plus a grace of
// a second, each request by its own, whatever the requests before it on
// the same connection waited.
TEST_P(ClientMedium, AReplyIsAwaitedForItsRequestsTimeoutAndAGraceAndNoLonger) {
  // The socket-pair row's reads wait without limit, so the bounds on waiting below would not hold
  // for it.
  if (std::string(GetParam().name) == "socket_pair") GTEST_SKIP() << "the test double's reads wait without limit";
  constexpr TnxMsgID kPrompt = 0x41, kNever = 0x42, kLate = 0x43, kHeaderOnly = 0x44, kPartOnly = 0x45,
                     kTrickle = 0x46;
  // 1500 ms is longer than a 200 ms timeout plus the grace of one second, but shorter than 3000
  // ms, and the no-limit case never times out.
  static constexpr int kLateMs = 1500;
  using Clock = std::chrono::steady_clock;
  struct Step {
    TnxMsgID msgID;
    uint32_t timeout;  // ms, 0: none
    uint32_t code;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // Rows that have two steps check that the second request's deadline does not depend on the first
  // request's.
  const Row rows[] = {
      {"never answered", {{kNever, 200, nxeLostConnection}}},
      {"the header, then nothing", {{kHeaderOnly, 200, nxeLostConnection}}},
      {"part of a large body, then nothing", {{kPartOnly, 200, nxeLostConnection}}},
      // Bytes keep coming, but the body is not whole by the deadline.
      {"a large body trickling in", {{kTrickle, 200, nxeLostConnection}}},
      {"a shorter timeout after a longer one", {{kPrompt, 3000, 0}, {kNever, 200, nxeLostConnection}}},
      {"no limit after a limit", {{kPrompt, 200, 0}, {kLate, 0, 0}}},
      {"a longer timeout after a shorter one", {{kPrompt, 200, 0}, {kLate, 3000, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TServerAnswers answers;
    answers.request = [](TScriptedPeer::TEnd& aEnd, const Frame& aFrame) -> Frame {
      const TnxBaseHeader h = MediumHeaderOf(aFrame);
      const Frame reply = TPeerFrame{.Type = nxmtReply, .TransportID = h.bhTransportID, .SessionID = h.bhSessionID,
                                     .MsgID = h.bhMsgID, .Payload = {1, 2, 3}}
                              .Bytes();
      const auto large = [&] {
        return TPeerFrame{.Type = nxmtReply, .TransportID = h.bhTransportID, .SessionID = h.bhSessionID,
                          .MsgID = h.bhMsgID, .Payload = Frame(200000, 9)}
            .Bytes();
      };
      switch (h.bhMsgID) {
        case kNever: return {};
        // Only the header goes out, so the client knows the body's length but never receives it.
        case kHeaderOnly: aEnd.Send(Frame(reply.begin(), reply.begin() + nxHeaderSize)); return {};
        case kPartOnly: {
          // Short reads that empty the socket, then a wait that must end.
          const Frame bytes = large();
          // 90000 bytes arrive in two sends 50 ms apart, then nothing more, so the client must
          // stop waiting on its deadline.
          aEnd.Send(Frame(bytes.begin(), bytes.begin() + 30000));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          aEnd.Send(Frame(bytes.begin() + 30000, bytes.begin() + 90000));
          return {};
        }
        case kTrickle: {
          const Frame bytes = large();
          aEnd.Send(Frame(bytes.begin(), bytes.begin() + 30000));
          // Eighty single bytes 50 ms apart take about four seconds, well past 200 ms plus the
          // grace, although bytes keep coming.
          for (size_t at = 30000; at < 30080; ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            aEnd.Send(Frame(bytes.begin() + at, bytes.begin() + at + 1));
          }
          return {};
        }
        case kLate: std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs)); return reply;
        default: return reply;
      }
    };
    Serve(answers);
    for (const Step& step : row.steps) {
      TMediumReplies replies;
      const auto start = Clock::now();
      client->Request(0, 0x55, 0, step.msgID, step.timeout, "r", 1, &TMediumReplies::Callback, &replies);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      ASSERT_EQ(replies.list.size(), 1u);
      EXPECT_EQ(replies.list[0].code, step.code) << "request " << std::hex << step.msgID;
      if (step.code != 0) {
        // For a 200 ms timeout, a failure must take at least 1180 ms and less than 3700 ms; the 20
        // ms allows for clock resolution.
        EXPECT_GE(took, step.timeout + 1000 - 20);
        EXPECT_LT(took, step.timeout + 1000 + 2500);
      }
    }
    Close();
  }
}

// Every malformed reply fails only its request, once and without data. The connection is not
// reused, and the transport stays usable.
TEST_P(ClientMedium, RepliesThatCannotBeTakenAnswer11276Once) {
  struct Row {
    const char* name;
    std::function<Frame(const TnxBaseHeader& aRequest)> reply;
    bool endAfter;
  };
  // The base frame is a valid empty reply to the request's message ID; each row changes one field
  // of it.
  auto reply = [](const TnxBaseHeader& h) { return TPeerFrame{.Type = nxmtReply, .MsgID = h.bhMsgID, .Payload = {}}; };
  const Row rows[] = {
      {"another type than a reply",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.Type = nxmtPost;
         return f.Bytes();
       },
       false},
      {"a length below the header",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.Length = 20;
         return f.Bytes();
       },
       false},
      {"a length above the limit",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.Length = nxMaxMessageSize + 1;
         return f.Bytes();
       },
       false},
      {"a length beyond what comes before the end",
       [&](const TnxBaseHeader& h) {
         // The frame declares 100 bytes but carries only the header and 4 payload bytes.
         // `endAfter` makes the peer close right behind it, so the client meets the end of the
         // stream.
         auto f = reply(h);
         f.Payload = {1, 2, 3, 4};
         f.Length = 100;
         return f.Bytes();
       },
       true},
      {"a payload that does not decompress",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.CompressType = kLz4;
         f.UncompressedSize = 100;
         f.Payload = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         return f.Bytes();
       },
       false},
      {"an unregistered compressor",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.CompressType = 200;
         f.UncompressedSize = 10;
         f.Payload = {1, 2, 3, 4};
         return f.Bytes();
       },
       false},
      {"an error text longer than the message",
       [&](const TnxBaseHeader& h) {
         auto f = reply(h);
         f.ErrorCode = 10036;
         f.Flags = mhfErrorMessage | mhfErrorMessageIsUnicode;
         // The count of 50 text characters is larger than the payload, which holds only the 4
         // count bytes.
         f.Payload = testing::U32Bytes(50);
         return f.Bytes();
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TServerAnswers answers;
    // `row` is captured by reference; it outlives the peer because `Close` ends the peer before
    // the loop moves on.
    answers.request = [&row](TScriptedPeer::TEnd&, const Frame& aFrame) { return row.reply(MediumHeaderOf(aFrame)); };
    answers.endAfterAnswer = row.endAfter;
    Serve(answers);
    TMediumReplies replies = Ask(0x42, {'r'});
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].code, nxeLostConnection);
    EXPECT_TRUE(replies.list[0].data.empty());
    EXPECT_FALSE(client->Failed()) << "a bad reply fails the request, not the transport";
    Close();
  }
}

// An error reply that carries a text gives the callback only the bytes behind the text, and the
// text is stored as the thread's last converted exception.
TEST_P(ClientMedium, AnErrorTextOfTheServerBecomesTheThreadsLastConvertedException) {
  TServerAnswers answers;
  answers.request = [](TScriptedPeer::TEnd&, const Frame& aFrame) {
    // The text is a 4-byte character count of 3, then "abc" in little-endian UTF-16, then the
    // payload byte 'z'.
    Frame text = testing::U32Bytes(3);
    for (char16_t c : std::u16string(u"abc")) text.insert(text.end(), {uint8_t(c), uint8_t(c >> 8)});
    text.push_back('z');  // the payload behind the text
    return TPeerFrame{.Type = nxmtReply, .MsgID = MediumHeaderOf(aFrame).bhMsgID, .ErrorCode = 10036,
                      .Flags = mhfErrorMessage | mhfErrorMessageIsUnicode, .Payload = text}
        .Bytes();
  };
  Serve(answers);
  TMediumReplies replies = Ask(9, {'q'});
  ASSERT_EQ(replies.list.size(), 1u);
  EXPECT_EQ(replies.list[0].code, 10036u);
  EXPECT_EQ(replies.list[0].data, Frame{'z'});
  uint32_t code = 0;
  std::u16string text;
  // The code and text are read on this test thread, the thread that made the request.
  EnxBaseException::GetLastConvertedException(code, text);
  EXPECT_EQ(code, 10036u);
  EXPECT_EQ(text, u"abc");
}

// A refused connect is retried once if the fake clock has not passed the connect timeout; past it,
// there is no second attempt.
TEST_P(ClientMedium, RefusedConnectsAreTriedTwiceWithinTheTimeout) {
  if (!GetParam().refusesConnects) GTEST_SKIP() << "the medium accepts before the peer can refuse";
  struct Row {
    const char* name;
    uint64_t clockStepPerAttempt;
    int attempts;
  };
  // Advancing the clock by 3001 on each attempt moves it past the 3000 the test treats as the
  // limit, so the first refusal is the last attempt.
  const Row rows[] = {{"within the timeout", 0, 2}, {"past the timeout", 3001, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TFakeTransportClock clock;
    Serve();
    peer->Refuse = true;
    // The handler runs on each connect attempt and moves the fake clock before the client decides
    // whether to retry.
    peer->OnAttempt = [&] { clock.Advance(row.clockStepPerAttempt); };
    TnxSessionID session = 0;
    int32_t version = 0;
    EXPECT_EQ(LogIn(u"u", u"p", session, version), nxeServerNotFound) << "never registered";
    EXPECT_EQ(peer->Attempts.load(), row.attempts);
    EXPECT_TRUE(client->Failed());
    // Once the transport has failed, a second log-in fails at once with `nxeLostConnection` and
    // makes no new attempt.
    EXPECT_EQ(LogIn(u"u", u"p", session, version), nxeLostConnection);
    EXPECT_EQ(peer->Attempts.load(), row.attempts);
    Close();
  }
}

// An open answer of the wrong type, or one carrying an error code, fails the log-in with
// `nxeServerNotFound`. It also leaves the transport failed with no connections and no transport
// ID.
TEST_P(ClientMedium, ARefusedRegistrationFailsWith11278) {
  const std::pair<const char*, Frame> rows[] = {
      {"another type", TPeerFrame{.Type = nxmtReply, .TransportID = kServerTransportID, .Payload = {}}.Bytes()},
      {"an error code", TPeerFrame{.Type = nxmtTransportReply, .ErrorCode = nxeCapabilityNotSupported, .Payload = {}}.Bytes()},
  };
  for (const auto& [name, answer] : rows) {
    SCOPED_TRACE(name);
    TServerAnswers answers;
    // The frame is copied into the lambda, because `answer` is a binding into `rows` that the
    // script would otherwise reference.
    answers.open = [frame = answer](TScriptedPeer::TEnd&, const Frame&) { return frame; };
    Serve(answers);
    TnxSessionID session = 0;
    int32_t version = 0;
    EXPECT_EQ(LogIn(u"u", u"p", session, version), nxeServerNotFound);
    EXPECT_TRUE(client->Failed());
    EXPECT_EQ(client->ClientConnectionCount(), 0);
    EXPECT_EQ(client->TransportID(), 0u);
    Close();
  }
}

// The message key as the servers of the system hold it.
const char kMessageKeyHex[] =
    "5a1c9e07b3d84f26e0a7c35b91d46f08a2e57c1930bd64f8e29a0c7d51b3f46e"
    "8c02d9a7e4b1365f07ac92d8e31b46f5a09c7e2d84b1f3605e9a27c4d8b01f63";

// The log-in payload is 536 bytes: 520 enciphered bytes, 8 bytes from offset 520 for
// `ResetIVBlock`, and an 8-byte block from offset 528 that must equal `Final` after decoding.
TEST_P(ClientMedium, TheLoginBlockTravelsEncipheredWithZeroFillAndCutTexts) {
  Serve();
  std::u16string password;
  // Each "é" takes two bytes in UTF-8, so the 300-byte password is longer than its field can hold.
  for (int i = 0; i < 150; ++i) password += u"\u00e9";  // 300 bytes of UTF-8
  TnxSessionID session = 0;
  int32_t version = 0;
  ASSERT_EQ(LogIn(u"M\u00fcller", password, session, version), 0u);
  EXPECT_EQ(session, kServerSession);
  EXPECT_EQ(version, kServerVersion);

  const auto logins = peer->FramesOfType(nxmtLogin);
  ASSERT_EQ(logins.size(), 1u);
  const Frame& sent = logins[0].bytes;
  ASSERT_EQ(sent.size(), nxHeaderSize + 536);
  EXPECT_EQ(Frame(sent.begin(), sent.begin() + nxHeaderSize),
            Hex("44332211 00000000 02000000 01000000 38020000 00000000 0000 14 00 00000000"));
  Frame block = MediumPayloadOf(sent);

  const Frame key = Hex(kMessageKeyHex);
  // The cipher is keyed with the raw bytes of `kMessageKeyHex`, so the test decodes exactly as a
  // server holding that key would.
  TnxBlowFishRC4 cipher(std::string(key.begin(), key.end()));
  cipher.ResetIVBlock(block.data() + 520);
  cipher.Decode(block.data(), 520);
  uint8_t mac[8];
  cipher.Final(mac);
  EXPECT_EQ(Frame(mac, mac + 8), Frame(block.begin() + 528, block.end())) << "the authentication block";

  // The user field is a length byte followed by the UTF-8 bytes of the name, then zero fill up to
  // 256 bytes.
  EXPECT_EQ(Frame(block.begin(), block.begin() + 8), Hex("07 4D C3BC 6C 6C 65 72"));
  EXPECT_EQ(Frame(block.begin() + 8, block.begin() + 256), Frame(248, 0));
  // 255 bytes would end inside the 128th character: 127 go.
  EXPECT_EQ(block[256], 254);
  Frame expected;
  for (int i = 0; i < 127; ++i) expected.insert(expected.end(), {0xC3, 0xA9});
  // The password field starts at 256 with its length byte, then 127 two-byte characters; offset
  // 511 is left zero.
  EXPECT_EQ(Frame(block.begin() + 257, block.begin() + 511), expected);
  EXPECT_EQ(block[511], 0);
  EXPECT_EQ(platform::LoadU32(block.data() + 512), 5000u);
  EXPECT_EQ(platform::LoadU32(block.data() + 516), 47501u);
  EXPECT_EQ(peer->Connections(), 1);
  // After a successful log-in the connection returns to the pool instead of staying held.
  EXPECT_EQ(client->AvailableConnectionCount(), 1) << "back in the pool";
}

TEST_P(ClientMedium, LoginAnswersThatAreNotASessionGiveTheirCode) {
  // `aPayload` cuts the 8 bytes of session and version, so 4 keeps only the session and 0 keeps
  // neither.
  auto login = [](TnxMsgID aMsgID, uint8_t aType, uint16_t aError, size_t aPayload) {
    Frame payload = testing::U32Bytes(kServerSession);
    const Frame version = testing::U32Bytes(kServerVersion);
    payload.insert(payload.end(), version.begin(), version.end());
    payload.resize(aPayload);
    return TPeerFrame{.Type = aType, .MsgID = aMsgID, .ErrorCode = aError, .Payload = payload}.Bytes();
  };
  struct Row {
    const char* name;
    Frame answer;
    bool endAfter;
    uint32_t result;
  };
  // Only a log-in reply with the same message ID, no error and the full 8 bytes yields a session;
  // a refusal passes its own error code through.
  const Row rows[] = {
      {"a session", login(1, nxmtLoginReply, 0, 8), false, 0},
      {"another type", login(1, nxmtReply, 0, 8), false, nxeLostConnection},
      {"another request number", login(2, nxmtLoginReply, 0, 8), false, nxeLostConnection},
      {"a refusal", login(1, nxmtLoginReply, 10036, 0), false, 10036},
      {"a success without the session", login(1, nxmtLoginReply, 0, 4), false, nxeLostConnection},
      {"the end of the stream", {}, true, nxeLostConnection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TServerAnswers answers;
    answers.login = [&row](TScriptedPeer::TEnd&, const Frame&) { return row.answer; };
    answers.endAfterAnswer = row.endAfter;
    Serve(answers);
    TnxSessionID session = 99;
    int32_t version = 0;
    EXPECT_EQ(LogIn(u"u", u"p", session, version), row.result);
    // On any failure the session comes back 0 and the version stays at the client's 47501, as the
    // row checks require.
    EXPECT_EQ(session, row.result == 0 ? kServerSession : 0u);
    EXPECT_EQ(version, row.result == 0 ? kServerVersion : 47501);
    // A bad log-in answer fails the log-in alone, never the transport.
    EXPECT_FALSE(client->Failed());
    Close();
  }
}

// `MessageOf` gives the text of the exception thrown by a log-in on a stopped transport, which
// must mention that it must be started.
TEST_P(ClientMedium, ALoginNeedsAStartedTransport) {
  Serve();
  client->SetActive(false);
  TnxSessionID session = 0;
  int32_t version = 0;
  EXPECT_TRUE(testing::Contains(testing::MessageOf<EnxBaseException>([&] { LogIn(u"u", u"p", session, version); }),
                                u"must be started"));
}

TEST_P(ClientMedium, ManyThreadsShareThePooledConnections) {
  Serve();
  constexpr int kThreads = 64;
  constexpr int kRequests = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const Frame data{uint8_t(t), uint8_t(i)};
        const TMediumReplies replies = Ask(static_cast<TnxMsgID>(t * 100 + i), data);
        // Mistakes are counted instead of asserted, because GoogleTest assertions in the worker
        // threads cannot end the test.
        if (replies.list.size() != 1 || replies.list[0].code != 0 || replies.list[0].data != data ||
            replies.list[0].msgID != static_cast<TnxMsgID>(t * 100 + i))
          wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peer->FramesOfType(nxmtRequest).size(), size_t{kThreads * kRequests});
  // Only one open among all the threads, so every other connection joined the transport by
  // attaching.
  EXPECT_EQ(peer->FramesOfType(nxmtOpenTransport).size(), 1u);
  EXPECT_LE(peer->Connections(), kThreads);
  // After the joins, each connection the peer accepted must be back in the client's pool.
  EXPECT_EQ(client->AvailableConnectionCount(), peer->Connections()) << "every connection back in the pool";
}

// The client tests run over the same media rows and use the same naming as the `Medium` suite.
INSTANTIATE_TEST_SUITE_P(Media, ClientMedium, ::testing::ValuesIn(kTransportMediumMedia),
                         [](const ::testing::TestParamInfo<TMediumUnderTest>& aInfo) { return std::string(aInfo.param.name); });

}  // namespace
}  // namespace revurov
