/*
 * Tests the named-pipe transport itself. Pure helpers for part counts and local pipe names are
 * checked first. A PipeListener fixture then exercises echo round trips, part counts in reply
 * headers, malformed frames, names local to this computer, statistics, the instance limit,
 * security descriptors and broadcast-listener priority. TRawClient writes frames directly to the
 * pipe, so tests can forge headers the transport would never send. The last test runs the server
 * in a spawned child and kills it, checking that waiting reads return and that the next request
 * fails promptly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "platform/security_descriptor.h"
#include "platform/socket.h"
#include "support/exception_message.h"
#include "support/named_component.h"
#include "support/spawned_child.h"
#include "support/test_command_handler.h"
#include "support/within.h"
#include "transport/named_pipe/named_pipe_transport.h"
#include "transport/support/pipe_medium.h"
#include "transport/support/raw_client.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::Make;
using testing::TPeerFrame;
using testing::TRawClient;
using testing::Within;

// Deleter that releases components through TComponent::Free, so a unique_ptr can own what Make
// creates.
struct NamedPipeTransportFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
using PipeTransport = std::unique_ptr<TnxNamedPipeTransport, NamedPipeTransportFreed>;

// Message ID for echo requests. Every test here expects the reply payload to equal the request
// payload.
constexpr TnxMsgID kNamedPipeTransportEcho = 0x10;

// Holds the result of one Request. code starts at 0xFFFFFFFF, so a callback that never ran fails a
// comparison with 0.
struct TNamedPipeTransportReply {
  uint32_t code = 0xFFFFFFFF;
  Frame data;
  // Matches the Request callback signature, and the cookie is the reply object. Null data is
  // stored as an empty frame.
  static void Callback(TnxMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TNamedPipeTransportReply*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->code = aCode;
    self->data = bytes ? Frame(bytes, bytes + aLen) : Frame{};
  }
};

// Deterministic bytes: byte i is i*7 + i/251 cut to 8 bits. For example, i = 251 gives 1758, which
// stores as 222. The i/251 term keeps the sequence from simply repeating every 256 bytes, so a
// misplaced part would show.
Frame Pattern(size_t aSize) {
  Frame data(aSize);
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

std::string PipeNarrow(const std::u16string& aText) { return platform::Utf16ToUtf8(aText); }

// Parts are the length divided by 65504, rounded up. 131008 is exactly two parts and 131009 needs
// three. For 0xFFFFFFFF, 65568 parts hold 4294966272 bytes, one short of enough, so the answer is
// 65569 with no overflow.
TEST(PipeParts, ALengthTakesWholePartsOf65504Bytes) {
  const struct {
    uint32_t length;
    uint32_t parts;
  } rows[] = {{32, 1}, {65503, 1}, {65504, 1}, {65505, 2}, {131008, 2}, {131009, 3}, {0xFFFFFFFF, 65569}};
  for (const auto& row : rows) EXPECT_EQ(nxPipeParts(row.length), row.parts) << row.length;
}

// The name is trimmed of spaces. The text after the last @ must be empty, "." or the computer name
// in any ASCII case. Everything before that @ ends the pipe name, so "S@x@." gives "S@x", while
// computer@other-host fails because only the last @ counts.
TEST(PipeNames, TheHostBehindTheLastAtMustBeThisComputer) {
  const std::u16string computer = nxGetComputerName();
  ASSERT_FALSE(computer.empty());
  const struct {
    std::u16string serverName;
    bool local;
    std::u16string server;  // as the pipe name ends
  } rows[] = {
      {u"S", true, u"S"},
      {u" S ", true, u"S"},
      {u"S@", true, u"S"},
      {u"S@.", true, u"S"},
      {u"S @ " + platform::AsciiUpperCase(computer), true, u"S"},
      {u"S@" + platform::AsciiLowerCase(computer), true, u"S"},
      {u"S@x@.", true, u"S@x"},
      {u"S@other-host", false, {}},
      {u"S@" + computer + u"@other-host", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(PipeNarrow(row.serverName));
    std::u16string pipe;
    // Port 16000 becomes a component of the pipe path checked below.
    ASSERT_EQ(nxLocalPipeName(row.serverName, 16000, pipe), row.local);
    if (row.local) {
      EXPECT_EQ(pipe, u"\\\\.\\pipe\\RevurOV\\1.0\\16000\\" + row.server);
    }
  }
}

// Fixture with the server kServer listening on PipeMediumPort with its heartbeat off. No client
// exists until a test calls StartClient.
class PipeListener : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    server.reset(Make<TnxNamedPipeTransport>(u"S"));
    server->SetServerName(kServer);
    server->SetMode(nxtmListen);
    server->SetPort(testing::PipeMediumPort());
    server->SetHeartbeatInterval(0);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
  }
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    LibraryStarted::TearDown();
  }
  // Dials the server pipe directly. EXPECT rather than ASSERT means a failed dial still returns a
  // TRawClient, holding a negative descriptor.
  std::unique_ptr<TRawClient> Dial() {
    const int fd = testing::DialPipe(kServer);
    EXPECT_GE(fd, 0);
    return std::make_unique<TRawClient>(fd);
  }
  // A bystander counts as served when opening gives it a nonzero transport ID.
  void ExpectServed(TRawClient& aBystander) {
    aBystander.Open();
    EXPECT_NE(aBystander.Transport, 0u);
  }
  // Replaces any earlier client, which frees the earlier client's connection.
  void StartClient(const std::u16string& aServerName, uint16_t aPort = testing::PipeMediumPort()) {
    client.reset(Make<TnxNamedPipeTransport>(u"C"));
    client->SetServerName(aServerName);
    client->SetPort(aPort);
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
  }
  // Returns the EstablishConnection result: 0 on success, an error code otherwise.
  uint32_t LogIn(TnxSessionID& aSession) {
    int32_t version = 0;
    return client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, aSession);
  }
  // The reply is read as soon as Request returns, so the callback is expected to have run by then.
  TNamedPipeTransportReply Echo(TnxSessionID aSession, const Frame& aData) {
    TNamedPipeTransportReply reply;
    client->Request(0, aSession, 0, kNamedPipeTransportEcho, 0, aData.data(), static_cast<int32_t>(aData.size()), &TNamedPipeTransportReply::Callback,
                    &reply);
    return reply;
  }

  static constexpr const char16_t* kServer = u"PipeServer";
  std::unique_ptr<testing::TTestCommandHandler, NamedPipeTransportFreed> handler;
  PipeTransport server;
  PipeTransport client;
};

// Sizes straddle the part boundary. With the 32-byte header, 65472 fills one part exactly and
// 65473 spills into a second; 131009 and 1 MiB take more parts. Every size is run uncompressed and
// with compression 11.
TEST_F(PipeListener, ALoggedInClientGetsEverySizeEchoed) {
  StartClient(kServer);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(session), 0u);
  for (uint8_t compress : {uint8_t{0}, uint8_t{11}}) {
    client->SetCompressType(compress);
    for (size_t size : {size_t{0}, size_t{1}, size_t{65472}, size_t{65473}, size_t{131009}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "compression " << int(compress) << ", " << size << " bytes");
      const Frame data = Pattern(size);
      const TNamedPipeTransportReply reply = Echo(session, data);
      EXPECT_EQ(reply.code, 0u);
      EXPECT_TRUE(reply.data == data) << reply.data.size();
    }
  }
  EXPECT_EQ(client->ClientConnectionCount(), 1) << "one pooled connection carried them all";
}

// The reply header's part count follows header plus payload. For example, a payload of 65505 - 32
// makes 65505 bytes in all, so 2 parts.
TEST_F(PipeListener, RepliesCarryTheirPartCount) {
  auto raw = Dial();
  raw->Open();
  // The login reply's header carries the session ID used by the requests below.
  const Frame login = raw->Login(testing::EncipheredLogin(u"admin", u"secret"), raw->Transport);
  ASSERT_GE(login.size(), nxHeaderSize);
  const TnxSessionID session = nxLoadHeader(login.data()).bhSessionID;
  const struct {
    uint32_t payload;
    uint32_t parts;
  } rows[] = {{0, 1}, {65504 - 32, 1}, {65505 - 32, 2}, {2 * 65504 + 1 - 32, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Frame reply = raw->Exchange({.Type = nxmtRequest, .TransportID = raw->Transport, .SessionID = session,
                                       .MsgID = kNamedPipeTransportEcho, .Payload = Pattern(row.payload)});
    ASSERT_EQ(reply.size(), nxHeaderSize + row.payload);
    EXPECT_EQ(nxLoadHeader(reply.data()).bhParts, row.parts);
  }
}

// Overwrites only the 32-bit part count at byte 20 of the header and leaves the length as it is,
// forging a count that disagrees with the length.
Frame WithParts(Frame aBytes, uint32_t aParts) {
  platform::StoreU32(aBytes.data() + 20, aParts);
  return aBytes;
}

// Each hostile frame uses its own connection and must be dropped with no reply. The connection
// count returns to 1, and the bystander is still served at the end.
TEST_F(PipeListener, ABrokenHeaderOrAWrongPartCountDropsOnlyItsConnection) {
  const Frame open = TPeerFrame{.Type = nxmtOpenTransport, .Payload = {}}.Bytes();
  const struct {
    const char* name;
    Frame bytes;
  } rows[] = {
      {"length below the header", TPeerFrame{.Type = nxmtOpenTransport, .Length = 31, .Payload = {}}.Bytes()},
      {"length above the limit",
       TPeerFrame{.Type = nxmtOpenTransport, .Length = nxMaxMessageSize + 1, .Payload = {}}.Bytes()},
      {"no parts", WithParts(open, 0)},
      {"two parts for 32 bytes", WithParts(open, 2)},
      {"parts 2^32 - 1", WithParts(open, 0xFFFFFFFF)},
      {"one part for 65505 bytes",
       WithParts(TPeerFrame{.Type = nxmtKeepAlive, .Payload = Frame(65505 - 32, 1)}.Bytes(), 1)},
  };
  auto bystander = Dial();
  // Waits until the bystander is counted, so a later count of 1 means every hostile connection is
  // gone.
  ASSERT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto hostile = Dial();
    // A header already refused may be dropped before the rest is written.
    hostile->TrySend(row.bytes);
    EXPECT_TRUE(hostile->Receive().empty()) << "dropped without an answer";
    EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  }
  ExpectServed(*bystander);
}

// Messages already in the read-ahead are served before the queue watches
// again, and their part count is checked there too: every request of one
// write, more than one turn takes and more than one read holds, is answered
// once and in order, and a lying count behind them drops the connection.
TEST_F(PipeListener, RequestsWrittenBackToBackAreAnsweredInOrderUpToALyingPartCount) {
  // For each count, the test writes that many echo requests plus one with a forged part count in a
  // single Send. Replies must come back in order with payload sizes 1 + i, and then the stream
  // must end.
  for (TnxMsgID count : {1u, 40u, 300u}) {
    SCOPED_TRACE(count);
    auto raw = Dial();
    raw->Open();
    const Frame login = raw->Login(testing::EncipheredLogin(u"admin", u"secret"), raw->Transport);
    ASSERT_GE(login.size(), nxHeaderSize);
    const TnxSessionID session = nxLoadHeader(login.data()).bhSessionID;
    Frame burst;
    // The loop runs count + 1 times. Only the last frame, where i == count, gets the part count 2.
    for (TnxMsgID i = 0; i <= count; ++i) {
      Frame one = TPeerFrame{.Type = nxmtRequest, .TransportID = raw->Transport, .SessionID = session,
                             .MsgID = kNamedPipeTransportEcho, .Payload = Pattern(1 + i)}
                      .Bytes();
      if (i == count) one = WithParts(one, 2);
      burst.insert(burst.end(), one.begin(), one.end());
    }
    raw->Send(burst);
    for (TnxMsgID i = 0; i < count; ++i) {
      // Allows 20 seconds per reply; a stall here would mean a request left unserved in the
      // read-ahead.
      ASSERT_TRUE(platform::WaitReadable(raw->Fd(), 20000)) << "stalled before reply " << i;
      const Frame answer = raw->Receive();
      ASSERT_EQ(answer.size(), nxHeaderSize + 1 + i) << "reply " << i;
      EXPECT_EQ(nxLoadHeader(answer.data()).bhParts, 1u);
      EXPECT_TRUE(Frame(answer.begin() + nxHeaderSize, answer.end()) == Pattern(1 + i));
    }
    ASSERT_TRUE(platform::WaitReadable(raw->Fd(), 20000));
    // Readable but empty means the stream ended, with no answer to the forged frame.
    EXPECT_TRUE(raw->Receive().empty()) << "dropped without an answer to the lying frame";
  }
}

// Activation succeeds for every row, and the failures show up at login as nxeServerNotFound. The
// rows that fail are: another host, an unknown name, an unused port, and a 100-character name
// whose pipe path no longer fits a local address.
TEST_F(PipeListener, ClientsReachOnlyAServerOnThisComputer) {
  const std::u16string computer = nxGetComputerName();
  const struct {
    std::u16string serverName;
    uint16_t port;
    uint32_t result;
  } rows[] = {
      {kServer, testing::PipeMediumPort(), 0},
      {std::u16string(kServer) + u"@" + platform::AsciiUpperCase(computer), testing::PipeMediumPort(), 0},
      {std::u16string(kServer) + u"@other-host", testing::PipeMediumPort(), nxeServerNotFound},
      {u"NoSuchServer", testing::PipeMediumPort(), nxeServerNotFound},
      {kServer, testing::kPipePortOfNobody, nxeServerNotFound},
      // The pipe name no longer fits a local address.
      {std::u16string(100, u'x'), testing::PipeMediumPort(), nxeServerNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(PipeNarrow(row.serverName));
    StartClient(row.serverName, row.port);
    TnxSessionID session = 0;
    EXPECT_EQ(LogIn(session), row.result);
    // Resetting the client after each row gives every row a fresh client.
    client.reset();
  }
}

// Only the last @ separates the host, so "Pipe@Server@." reaches the server named "Pipe@Server".
TEST_F(PipeListener, AServerNameWithAtIsServed) {
  server->SetActive(false);
  server->SetServerName(u"Pipe@Server");
  server->SetActive(true);
  StartClient(u"Pipe@Server@.");
  TnxSessionID session = 0;
  EXPECT_EQ(LogIn(session), 0u);
}

// Statistic 2 is "Idle NamedPipes": "1" while started and "0" after the stop. The only bound
// address reported is the computer name.
TEST_F(PipeListener, OneIdlePipeWhileStartedAndTheComputerAsAddress) {
  platform::TStringList captions, values;
  server->GetStatsCaptions(captions);
  server->GetStatsValues(values);
  ASSERT_EQ(captions.Count(), values.Count());
  ASSERT_GE(captions.Count(), 3);
  EXPECT_EQ(captions[2], u"Idle NamedPipes");
  EXPECT_EQ(values[2], u"1");
  EXPECT_GE(captions.IndexOf(u"Total NamedPipes"), 0);
  platform::TStringList bound;
  server->GetBoundAddresses(bound);
  ASSERT_EQ(bound.Count(), 1);
  EXPECT_EQ(bound[0], nxGetComputerName());
  server->SetActive(false);
  server->GetStatsValues(values);
  EXPECT_EQ(values[2], u"0");
}

TEST_F(PipeListener, BeyondTheInstanceLimitAClientIsTurnedDown) {
  // Raises the descriptor limit well above kMaxPipeInstances clients, leaving room for the
  // server's own descriptors as well.
  ASSERT_TRUE(platform::RaiseDescriptorLimit(4 * kMaxPipeInstances + 256));
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < kMaxPipeInstances; ++i) {
    clients.push_back(Dial());
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  for (auto& c : clients) ExpectServed(*c);
  EXPECT_EQ(server->PipeInstances(), kMaxPipeInstances);
  // With every instance taken, a new dial is closed at once, and a full client login fails with
  // nxeServerNotFound.
  EXPECT_EQ(testing::DialPipe(kServer), -1) << "closed at once, without the greeting";
  StartClient(kServer);
  TnxSessionID session = 0;
  EXPECT_EQ(LogIn(session), nxeServerNotFound);
  client.reset();
  // An instance that is let go takes the next client.
  clients.pop_back();
  // The server notices the freed instance asynchronously, so the test waits before logging in
  // again.
  ASSERT_TRUE(Within(20s, [&] { return server->PipeInstances() == kMaxPipeInstances - 1; }));
  StartClient(kServer);
  EXPECT_EQ(LogIn(session), 0u);
}

TEST_F(PipeListener, TheSecurityDescriptorDecidesWhoIsServed) {
  // SetSecurityDescriptor is refused while the server is active, with a message containing "must
  // be inactive".
  EXPECT_HAS_TEXT(testing::MessageOf<platform::Exception>([&] { server->SetSecurityDescriptor(u"D:"); }),
                  u"must be inactive");
  server->SetActive(false);
  // The current uid and uid + 1 give one identity that is this process and one that is not.
  const std::u16string self = platform::Utf8ToUtf16(std::to_string(platform::CurrentIdentity().uid));
  const std::u16string stranger = platform::Utf8ToUtf16(std::to_string(platform::CurrentIdentity().uid + 1));
  const struct {
    std::u16string text;
    bool served;
  } rows[] = {
      {u"", true},
      {u"D:(A;;GA;;;WD)", true},
      {u"D:(D;;GA;;;WD)(A;;GA;;;WD)", false},
      {u"D:(A;;GA;;;S-1-22-1-" + self + u")", true},
      {u"D:(A;;GA;;;S-1-22-1-" + stranger + u")", false},
      {u"D:(A;;GR;;;CO)", false},
      {u"D:(A;;GRGW;;;CO)", true},
      {u"D:", false},
  };
  // Each row restarts the server with its descriptor and checks both a raw dial and a full login.
  // The rows refused are: deny-before-allow, the other uid, CO with read only, and the bare "D:".
  for (const auto& row : rows) {
    SCOPED_TRACE(PipeNarrow(row.text));
    server->SetSecurityDescriptor(row.text);
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
    const int fd = testing::DialPipe(kServer);
    EXPECT_EQ(fd >= 0, row.served);
    if (fd >= 0) platform::CloseSocket(fd);
    StartClient(kServer);
    TnxSessionID session = 0;
    EXPECT_EQ(LogIn(session), row.served ? 0u : uint32_t(nxeServerNotFound));
    client.reset();
    server->SetActive(false);
  }
  // A text that cannot be read stops the start, and the server is not there.
  server->SetSecurityDescriptor(u"D:(A;;GA;;;WD");
  const std::u16string message = testing::MessageOf<platform::Exception>([&] { server->SetActive(true); });
  EXPECT_HAS_TEXT(message, u"TnxNamedPipeTransport");
  EXPECT_NE(server->State(), nxsStarted);
  EXPECT_EQ(testing::DialPipe(kServer), -1);
  server->SetSecurityDescriptor(u"D:(A;;GA;;;WD)");
  server->SetActive(true);
  EXPECT_EQ(server->State(), nxsStarted);
}

TEST_F(PipeListener, DiscoveryIsAnsweredAtTheBroadcastListenerPriority) {
  // The default is tpNormal. A value set while inactive is kept after a restart with broadcasts
  // on.
  EXPECT_EQ(server->BroadcastListenerPriority(), platform::TThreadPriority::tpNormal);
  server->SetActive(false);
  server->SetBroadcastListenerPriority(platform::TThreadPriority::tpLowest);
  server->SetRespondToBroadcasts(true);
  server->SetActive(true);
  ASSERT_EQ(server->State(), nxsStarted);
  EXPECT_EQ(server->BroadcastListenerPriority(), platform::TThreadPriority::tpLowest);
}

// ---- a server process that is killed ----

// The child's server: its arguments are the pipe name and the port.
int PipeServerChildEntry(const std::vector<std::string>& aArgs) {
  // Exits with 2 unless given exactly two arguments, and with 1 if setup throws. Otherwise it
  // sleeps until the parent kills it.
  if (aArgs.size() != 2) return 2;
  // The child starts the low-level library itself, since no fixture runs in this process.
  nxLowLevelStartup();
  std::unique_ptr<testing::TTestCommandHandler, NamedPipeTransportFreed> handler;
  PipeTransport server;
  try {
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    server.reset(Make<TnxNamedPipeTransport>(u"S"));
    server->SetServerName(platform::Utf8ToUtf16(aArgs[0]));
    server->SetMode(nxtmListen);
    server->SetPort(static_cast<uint16_t>(std::stoi(aArgs[1])));
    server->SetHeartbeatInterval(0);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
  } catch (...) {
    return 1;
  }
  std::this_thread::sleep_for(60s);  // until the kill, never longer
  return 0;
}
// Registers the entry under "pipe-server", the name SpawnChild is given below.
REVUROV_CHILD_ENTRY("pipe-server", PipeServerChildEntry);

class PipeKilledServer : public testing::LibraryStarted {};

// A client with one callback thread logs in and echoes once, while a raw reader waits on its own
// connection. After the kill, the reader must see end of stream, the callback thread must stop,
// and the next request must fail with nxeLostConnection within 2 seconds.
TEST_F(PipeKilledServer, TheNextRequestFailsWith11276AtOnceAndWaitingReadsReturn) {
  const std::u16string name = u"KilledServer";
  // Taken here: the child's process id differs.
  const uint16_t port = testing::PipeMediumPort();
  testing::TChildProcess child(testing::SpawnChild("pipe-server", {platform::Utf16ToUtf8(name), std::to_string(port)}));
  ASSERT_TRUE(child.Started());
  // Polls for up to 10 seconds until the child's pipe accepts a dial, closing each probe.
  ASSERT_TRUE(Within(10s, [&] {
    const int fd = testing::DialPipe(name);
    platform::CloseSocket(fd);
    return fd >= 0;
  }));
  std::unique_ptr<testing::TTestCommandHandler, NamedPipeTransportFreed> clientHandler(Make<testing::TTestCommandHandler>(u"CH"));
  PipeTransport client(Make<TnxNamedPipeTransport>(u"C"));
  client->SetServerName(name);
  client->SetPort(port);
  client->SetHeartbeatInterval(0);
  // Its thread waits in a read on its callback connection.
  client->SetCallbackThreadCount(1);
  client->SetCommandHandler(clientHandler.get());
  client->SetActive(true);
  ASSERT_EQ(client->State(), nxsStarted);
  TnxSessionID session = 0;
  int32_t version = 0;
  ASSERT_EQ(client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session), 0u);
  const Frame data{1, 2, 3};
  TNamedPipeTransportReply reply;
  client->Request(0, session, 0, kNamedPipeTransportEcho, 0, data.data(), 3, &TNamedPipeTransportReply::Callback, &reply);
  ASSERT_EQ(reply.code, 0u);
  // A reader waiting on a served connection of its own.
  auto waiting = std::make_unique<TRawClient>(testing::DialPipe(name));
  ASSERT_TRUE(waiting->Connected());
  waiting->Open();
  // Starts non-empty, so an empty result proves Receive returned end of stream.
  Frame received{1};
  std::thread reader([&] { received = waiting->Receive(); });
  // Checked before the kill, so the later drop to 0 can only come from the lost server.
  ASSERT_EQ(client->CallbackThreadsRunning(), 1);
  child.Kill();
  reader.join();
  EXPECT_TRUE(received.empty()) << "the end of the stream";
  EXPECT_TRUE(Within(20s, [&] { return client->CallbackThreadsRunning() == 0; })) << "its read returned";
  const auto before = std::chrono::steady_clock::now();
  // Reset so the code starts unset again before the second request.
  reply = TNamedPipeTransportReply{};
  client->Request(0, session, 0, kNamedPipeTransportEcho, 0, data.data(), 3, &TNamedPipeTransportReply::Callback, &reply);
  EXPECT_EQ(reply.code, nxeLostConnection);
  // Less than 2 seconds elapsed shows the failure came from the broken connection, not from the
  // 5000 time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "not after a time-out";
}

}  // namespace
}  // namespace revurov
