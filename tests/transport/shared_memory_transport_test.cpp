/*
 * Exercises the shared-memory transport from block arithmetic and channel-name parsing up to
 * servers in a killed child process. In between, a server and a client run in one process, and a
 * raw client writes headers into the channels by hand. Every request goes through Send, which
 * gives the transport a callback that fills a TSharedMemoryTransportReply before Request returns.
 * Fixtures tear down in the reverse of setup: the client before the server, the server before the
 * handler it was given, and raw channels before the owner thread they were built on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/shared_memory.h"
#include "support/within.h"
#include "transport/support/shm_medium.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::ShmClient;
using testing::ShmHandler;
using testing::ShmPort;
using testing::ShmServer;
using testing::ShmTransport;
using testing::ShmUnique;
using testing::NumberedText;
using testing::Within;
using Frame = std::vector<uint8_t>;

constexpr TnxMsgID kSharedMemoryTransportEcho = 0x10;
constexpr TnxMsgID kLarge = 0x11;
constexpr TnxMsgID kHang = 0x12;
constexpr TnxMsgID kLongText = 0x13;

// Holds what a reply callback delivers; code starts as all ones so that a callback which never ran
// is told apart from a success code of 0.
struct TSharedMemoryTransportReply {
  uint32_t code = 0xFFFFFFFF;
  Frame data;
  // aCookie is the reply object passed to Request. A null aData gives an empty frame whatever aLen
  // says; otherwise aLen bytes are copied.
  static void Callback(TnxMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TSharedMemoryTransportReply*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->code = aCode;
    self->data = bytes ? Frame(bytes, bytes + aLen) : Frame{};
  }
};

// Builds a deterministic payload where byte i is (i*7 + i/251) mod 256, so byte 1 is 7 and byte
// 251 is 222. The i/251 term keeps the sequence from repeating every 256 bytes, so a reply whose
// blocks are shifted by a multiple of 256 does not compare equal.
Frame SharedMemoryTransportPattern(size_t aSize) {
  Frame data(aSize);
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

// True when a shared-memory object of this name can be opened; used to check which names a server
// leaves behind or removes.
bool NameExists(const std::u16string& aObject) {
  platform::TSharedMemory memory;
  return memory.Open(platform::Utf16ToUtf8(aObject), false);
}

// Logs in with fixed credentials and returns the transport's result code, 0 on success. The
// session id comes back through aSession, and the reported version is dropped.
uint32_t LogIn(TnxSharedMemoryTransport& aClient, TnxSessionID& aSession) {
  int32_t version = 0;
  return aClient.EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, aSession);
}

// Returns the reply that the callback stored; this relies on Request calling back before it
// returns, since reply is a local.
TSharedMemoryTransportReply Send(TnxSharedMemoryTransport& aClient, TnxSessionID aSession, TnxMsgID aMsgID, const Frame& aData,
            uint32_t aTimeout = 0) {
  TSharedMemoryTransportReply reply;
  aClient.Request(0, aSession, 0, aMsgID, aTimeout, aData.data(), static_cast<int32_t>(aData.size()),
                  &TSharedMemoryTransportReply::Callback, &reply);
  return reply;
}

// A length takes ceil(length / 65536) blocks: 65537 needs 2 and 200032 needs 4. The 0xFFFFFFFF row
// must give 65536, so the rounding must not overflow 32 bits.
TEST(SharedMemoryParts, AMessageTakesWholeBlocksOf64KiB) {
  const struct {
    uint32_t length;
    uint32_t parts;
  } rows[] = {{32, 1}, {65535, 1}, {65536, 1}, {65537, 2}, {200032, 4}, {0xFFFFFFFF, 65536}};
  for (const auto& row : rows) EXPECT_EQ(nxSharedMemoryParts(row.length), row.parts) << row.length;
}

// A name is read up to its first zero and is taken only with 1 to 255 bytes. 255 'a' is taken, 256
// 'a' is refused, and a zero in the first byte gives an empty name, which is refused. Bytes after
// the zero, such as "rest", are ignored.
TEST(SharedMemoryNames, ChannelNamesAreTakenUpToTheirZeroWithin256Bytes) {
  const struct {
    std::string bytes;
    bool taken;
    std::u16string name;
  } rows[] = {
      {std::string("Local\\TnxSharedMemoryServer_1_2") + '\0' + "rest", true, u"Local\\TnxSharedMemoryServer_1_2"},
      {std::string(255, 'a') + '\0', true, std::u16string(255, u'a')},
      {std::string(256, 'a') + '\0', false, {}},
      {std::string(1, '\0'), false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    // The block is filled with 'x' so that the only zero in it is the one the row put there.
    std::vector<uint8_t> block(nxSharedMemoryBlockSize, 'x');
    std::memcpy(block.data(), row.bytes.data(), row.bytes.size());
    std::u16string name;
    ASSERT_EQ(nxReadChannelName(block.data(), nxSharedMemoryBlockSize, name), row.taken);
    if (row.taken) {
      EXPECT_EQ(name, row.name);
    }
  }
  // No zero anywhere in the block: nothing is read past it.
  std::vector<uint8_t> full(300, 'y');
  std::u16string name;
  // The bound here is the 300 passed in, so the search stops at the buffer's end and not at
  // nxSharedMemoryBlockSize.
  EXPECT_FALSE(nxReadChannelName(full.data(), 300, name));
}

// A new transport defaults to port 16000 and the global scope. smtsAuto yields the global prefix
// here, and every scope is reported as supported. The server object name joins the scope prefix,
// nxSharedMemoryTransport_, the port and the server name with underscores.
TEST(SharedMemoryNames, ThePrefixFollowsTheScope) {
  ShmTransport transport(testing::Make<TnxSharedMemoryTransport>(u"T"));
  EXPECT_EQ(transport->Port(), 16000);
  EXPECT_EQ(transport->TransportScope(), smtsGlobal);
  const struct {
    TnxSharedMemTransportScope scope;
    std::u16string prefix;
  } rows[] = {{smtsGlobal, u"Global\\"}, {smtsLocal, u"Local\\"}, {smtsAuto, u"Global\\"}};
  for (const auto& row : rows) {
    transport->SetTransportScope(row.scope);
    EXPECT_EQ(transport->GetNamePrefix(), row.prefix);
    EXPECT_TRUE(transport->Supported());
  }
  transport->SetServerName(u"S");
  transport->SetTransportScope(smtsLocal);
  EXPECT_EQ(transport->ServerObjectName(), u"Local\\nxSharedMemoryTransport_16000_S");
}

// Runs a started server under a fresh name with a scripted test handler. Tests wanting a plain
// client call StartClient; others build and configure client themselves. TearDown drops the
// client, then the server, then the handler, since the server was given only a raw pointer to the
// handler.
class SharedMemoryListener : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    name = ShmUnique(u"ShmServer");
    handler.reset(testing::Make<testing::TTestCommandHandler>(u"H"));
    server = ShmServer(name, handler.get());
    ASSERT_EQ(server->State(), nxsStarted);
  }
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    LibraryStarted::TearDown();
  }
  // Starts a default client for the fixture's server; the assertion fails the test unless
  // activation reached nxsStarted.
  void StartClient() {
    client = ShmClient(name);
    client->SetActive(true);
    ASSERT_EQ(client->State(), nxsStarted);
  }

  std::u16string name;
  ShmHandler handler;
  ShmTransport server;
  ShmTransport client;
};

// Echoes sizes around block edges with compression off and with type 11. Uncompressed, 65504 bytes
// plus the header exactly fill one block, 131040 exactly fill two, and 1 MiB needs 17, so the
// replies cross different block counts.
TEST_F(SharedMemoryListener, ALoggedInClientGetsEverySizeEchoed) {
  StartClient();
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  for (uint8_t compress : {uint8_t{0}, uint8_t{11}}) {
    client->SetCompressType(compress);
    // 65,504 payload bytes fill one block with the header; one more needs two.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65504}, size_t{65505}, size_t{131040}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "compression " << int(compress) << ", " << size << " bytes");
      const Frame data = SharedMemoryTransportPattern(size);
      const TSharedMemoryTransportReply reply = Send(*client, session, kSharedMemoryTransportEcho, data);
      EXPECT_EQ(reply.code, 0u);
      EXPECT_TRUE(reply.data == data) << reply.data.size();
    }
  }
  EXPECT_EQ(client->ClientConnectionCount(), 1) << "one pooled connection carried them all";
}

// kLarge answers 200000 bytes, four blocks once the header is added. kLarge + 1 answers code 12345
// with three bytes and an error text. In both cases the callback must see the code and the data
// unchanged.
TEST_F(SharedMemoryListener, ALargeReplyArrivesWholeWithItsCodeAndText) {
  const Frame large = SharedMemoryTransportPattern(200000);
  handler->Script(kLarge, testing::Fixed(0, large));
  handler->Script(kLarge + 1, testing::Fixed(12345, {1, 2, 3}, u"Failed here"));
  StartClient();
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  TSharedMemoryTransportReply reply = Send(*client, session, kLarge, {});
  EXPECT_EQ(reply.code, 0u);
  EXPECT_TRUE(reply.data == large) << reply.data.size();
  reply = Send(*client, session, kLarge + 1, {});
  EXPECT_EQ(reply.code, 12345u);
  EXPECT_EQ(reply.data, (Frame{1, 2, 3}));
}

// Four threads share one client and one session, each sending 20 echoes of t*30000 + i*17 bytes.
// Thread 0 stays under 324 bytes, while thread 3 sends about 90000 bytes across two blocks. A
// reply that does not match its own request counts as wrong, which catches answers handed to the
// wrong caller.
TEST_F(SharedMemoryListener, ClientsOnSeveralThreadsEachGetTheirOwnAnswers) {
  StartClient();
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Frame data = SharedMemoryTransportPattern(static_cast<size_t>(t * 30000 + i * 17));
        if (Send(*client, session, kSharedMemoryTransportEcho, data).data != data) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Building a second server under a live server's name throws. The failed start must not remove the
// first server's mutex and shared-memory objects, and the first server must still accept a login.
TEST_F(SharedMemoryListener, ASecondLiveServerOfTheNameIsRefusedAndItsNamesStay) {
  ShmHandler other(testing::Make<testing::TTestCommandHandler>(u"H2"));
  EXPECT_ANY_THROW(ShmServer(name, other.get()));
  const std::u16string base = u"Local\\nxSharedMemoryTransport_" + platform::Utf8ToUtf16(std::to_string(ShmPort())) +
                              u"_" + name;
  EXPECT_TRUE(NameExists(base + u"_Mutex"));
  EXPECT_TRUE(NameExists(base + u"_SharedMemory_SharedMemory"));
  StartClient();
  TnxSessionID session = 0;
  EXPECT_EQ(LogIn(*client, session), 0u) << "the first server still serves";
}

// A server caught between creating its connect object and sizing it: the
// client must not touch memory past the object's end (SIGBUS).
TEST(SharedMemoryConnect, AServerWhoseConnectObjectIsNotSizedYetIsNotFound) {
  // The name is the server's connect object, created with sizes 0 and 8 but no content; activation
  // must fail with nxeServerNotFound rather than start. Unlink removes the object so the next row
  // creates it afresh.
  const std::u16string name = ShmUnique(u"Unsized");
  const std::string object = platform::Utf16ToUtf8(u"Local\\" + nxSharedMemoryServerObjectName(ShmPort(), name) +
                                                    u"_Mutex");
  for (const uint64_t size : {uint64_t{0}, uint64_t{8}}) {
    SCOPED_TRACE(size);
    platform::TSharedMemory unsized;
    ASSERT_TRUE(unsized.Create(object));
    ASSERT_TRUE(unsized.Resize(size));
    ShmTransport client = ShmClient(name);
    try {
      client->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeServerNotFound);
    }
    platform::TSharedMemory::Unlink(object);
  }
}

// The server is local on ShmPort. A client that differs in name alone, in port alone or in scope
// alone must not find it, and each activation fails with nxeServerNotFound.
TEST_F(SharedMemoryListener, ServersOfOtherPortsOrScopesAreNotFound) {
  const struct {
    const char* what;
    std::u16string server;
    uint16_t port;
    TnxSharedMemTransportScope scope;
  } rows[] = {
      {"another name", name + u"x", ShmPort(), smtsLocal},
      {"another port", name, testing::kShmPortOfNobody, smtsLocal},
      {"the global scope", name, ShmPort(), smtsGlobal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ShmTransport other = ShmClient(row.server, row.port, row.scope);
    try {
      other->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeServerNotFound);
    }
  }
}

// One echo makes the server open a connection channel before both ends stop. Afterwards the
// server's mutex and shared-memory names are gone, and no connection channel of this process
// numbered 1 to 49 remains.
TEST_F(SharedMemoryListener, OrderlyStopsLeaveNoNamesBehind) {
  StartClient();
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  ASSERT_EQ(Send(*client, session, kSharedMemoryTransportEcho, {1}).code, 0u);
  const std::u16string base = u"Local\\nxSharedMemoryTransport_" + platform::Utf8ToUtf16(std::to_string(ShmPort())) +
                              u"_" + name;
  const std::u16string connection =
      u"Local\\TnxSharedMemoryServer_" + platform::Utf8ToUtf16(std::to_string(platform::CurrentProcessId())) + u"_";
  client.reset();
  server.reset();
  EXPECT_FALSE(NameExists(base + u"_Mutex"));
  EXPECT_FALSE(NameExists(base + u"_SharedMemory_SharedMemory"));
  // Connection channels went once their writers had written.
  for (int n = 1; n < 50; ++n)
    EXPECT_FALSE(NameExists(connection + platform::Utf8ToUtf16(std::to_string(n)) + u"_SharedMemory")) << n;
}

// The client gets a command handler and one callback thread, so after login the server can send
// requests back over that session. That session is the first one the server's handler recorded.
// Sizes 5, 200000 and 0 cover one block, several blocks and an empty payload.
TEST_F(SharedMemoryListener, TheServerCallsBackOverAConnectionTheClientLent) {
  ShmHandler clientHandler(testing::Make<testing::TTestCommandHandler>(u"CH"));
  client = ShmClient(name);
  client->SetCallbackThreadCount(1);
  client->SetCommandHandler(clientHandler.get());
  client->SetActive(true);
  ASSERT_EQ(client->State(), nxsStarted);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  ASSERT_EQ(client->CallbackThreadsRunning(), 1);
  for (size_t size : {size_t{5}, size_t{200000}, size_t{0}}) {
    SCOPED_TRACE(size);
    const Frame data = SharedMemoryTransportPattern(size);
    TSharedMemoryTransportReply reply;
    server->Request(0, *handler->Sessions().begin(), 0, kSharedMemoryTransportEcho, 5000, data.data(), static_cast<int32_t>(size),
                    &TSharedMemoryTransportReply::Callback, &reply);
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(reply.data == data) << reply.data.size();
  }
  // Its stop ends the callback thread blocked in its read.
  client->SetActive(false);
  EXPECT_EQ(client->CallbackThreadsRunning(), 0);
}

// The handler holds kHang until ReleaseLate. Meanwhile the overlapped client's wait calls the idle
// handler, and its third call releases the reply, so reply code 0 shows the handler ran.
// SetNetIdle is cleared afterwards so that later waits run without it.
TEST_F(SharedMemoryListener, AWaitingClientGivesItsThreadsIdleHandlerControl) {
  client = ShmClient(name);
  client->SetOverlappedClient(true);
  client->SetActive(true);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  handler->Script(kHang, testing::Injected(testing::TReplyKind::rkLate));
  int calls = 0;
  TnxBasePooledTransport::SetNetIdle(
      [&](void*, platform::EventHandle) {
        if (++calls == 3) handler->ReleaseLate();
      },
      5, 0);
  const TSharedMemoryTransportReply reply = Send(*client, session, kHang, {7});
  TnxBasePooledTransport::SetNetIdle(nullptr, 0, 0);
  EXPECT_EQ(reply.code, 0u);
  EXPECT_GE(calls, 3);
}

// Stopping the server must fail the next request with nxeLostConnection in under 2 seconds instead
// of leaving it waiting.
TEST_F(SharedMemoryListener, AStoppedServerFailsTheNextRequest) {
  StartClient();
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  server->SetActive(false);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(*client, session, kSharedMemoryTransportEcho, {1}).code, nxeLostConnection);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// ---- a raw client speaking the handshake by hand ----

class SharedMemoryRaw : public SharedMemoryListener {
protected:
  // The owner thread exists before any raw channel, since each reading channel is built on it.
  void SetUp() override {
    SharedMemoryListener::SetUp();
    owner = platform::NewThread<TnxSharedMemoryMutexOwner>(u"owner");
  }
  // The raw channels go before owner, which the reading channel holds by reference, and all of
  // them go before the fixture's server.
  void TearDown() override {
    reading.reset();
    writing.reset();
    owner.reset();
    SharedMemoryListener::TearDown();
  }
  // Writes aRequest into the listening channel as a client's connect
  // request would be.
  void Request(const std::string& aRequest) {
    // The listening channel is the server's object name plus _SharedMemory. The request bytes go
    // in exactly as given, with no zero added.
    TnxSharedMemoryClient listening(server->ServerObjectName() + u"_SharedMemory", false);
    listening.WriteBuffer(aRequest.data(), static_cast<uint32_t>(aRequest.size()));
  }
  // Performs the connect handshake by hand. A new reading channel's name, with its zero, is posted
  // to the listener. The server answers in that channel with the name of the channel it reads,
  // which becomes writing. The name is copied out and reading is linked with writing before Unlock
  // hands the block back.
  void Connect() {
    reading = std::make_unique<TnxSharedMemoryServer>([] { return std::u16string(u"Local\\"); }, *owner,
                                                      std::u16string());
    Request(platform::Utf16ToUtf8(reading->Name()) + '\0');
    const uint8_t* block = reading->Read(false, 10000);
    // A null block means the server sent no name within the 10000 wait.
    ASSERT_NE(block, nullptr);
    std::u16string name;
    ASSERT_TRUE(nxReadChannelName(block, nxSharedMemoryBlockSize, name));
    writing = std::make_unique<TnxSharedMemoryClient>(name, true);
    reading->LinkWith(*writing, nullptr);
    reading->Unlock();
  }
  // Sentinel for SendEcho: in place of a length or part count, it stands for the value a correct
  // header would carry.
  static constexpr uint32_t kAsItBelongs = 0xFFFFFFFF;
  // Sends the first block of an echo request of aPayload bytes with the
  // header's length and part count as given.
  void SendEcho(uint32_t aPayload, uint32_t aLength = kAsItBelongs, uint32_t aParts = kAsItBelongs) {
    TnxBaseHeader header{};
    header.bhSessionID = 0;
    header.bhVersion = nxClientMessageVersion;
    header.bhMsgID = kSharedMemoryTransportEcho;
    header.bhMsgType = nxmtRequest;
    // For a 5-byte payload the length is nxHeaderSize + 5, and the part count then comes from
    // nxSharedMemoryParts, 1 here.
    header.bhLength = aLength != kAsItBelongs ? aLength : nxHeaderSize + aPayload;
    header.bhParts = aParts != kAsItBelongs ? aParts : nxSharedMemoryParts(header.bhLength);
    uint8_t* block = writing->Write();
    nxStoreHeader(header, block);
    // Only the first block is ever written: the fill is capped at the room after the header, so a
    // 65505-byte payload writes 65504 bytes and no second block.
    std::memset(block + nxHeaderSize, 0x5A, std::min<uint32_t>(aPayload, nxSharedMemoryBlockSize - nxHeaderSize));
    writing->Unlock();
  }
  // The answer's header, or false when the channel ended instead.
  bool Answer(TnxBaseHeader& aHeader) {
    // A timeout returns false just as a disconnect does, so callers see a dropped channel and a
    // missing answer alike. The header is loaded before Unlock releases the block.
    try {
      const uint8_t* block = reading->Read(false, 10000);
      if (!block) return false;
      aHeader = nxLoadHeader(block);
      reading->Unlock();
      return true;
    } catch (const EnxSharedMemoryDisconnected&) {
      return false;
    }
  }

  platform::TThreadPtr<TnxSharedMemoryMutexOwner> owner;
  std::unique_ptr<TnxSharedMemoryServer> reading;
  std::unique_ptr<TnxSharedMemoryClient> writing;
};

// The raw peer never logged in and uses session 0, yet a one-block echo is still answered with a
// reply of one block.
TEST_F(SharedMemoryRaw, AnUnregisteredPeerIsAnsweredInOneBlock) {
  Connect();
  SendEcho(5);
  TnxBaseHeader answer{};
  ASSERT_TRUE(Answer(answer));
  EXPECT_EQ(answer.bhMsgType, nxmtReply);
  EXPECT_EQ(answer.bhParts, 1u);
}

// Each row connects afresh and sends a header that is wrong in one way, and the server must drop
// the channel rather than reply. Length 31 is under the header and nxMaxMessageSize + 1 is over
// the limit. Part counts 0, 2 and 1 contradict one- and two-block lengths, and a well-formed
// two-block request is refused while the peer has no session.
TEST_F(SharedMemoryRaw, ABrokenHeaderOrAWrongPartCountDropsTheConnection) {
  const struct {
    const char* what;
    uint32_t payload, length, parts;
  } rows[] = {
      {"length under the header", 0, 31, 1},
      {"length over the limit", 0, nxMaxMessageSize + 1, nxSharedMemoryParts(nxMaxMessageSize + 1)},
      {"no blocks", 5, kAsItBelongs, 0},
      {"two blocks for one", 5, kAsItBelongs, 2},
      {"one block for two", 65505, kAsItBelongs, 1},
      {"large before the peer registered", 65505, kAsItBelongs, kAsItBelongs},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Connect();
    SendEcho(row.payload, row.length, row.parts);
    TnxBaseHeader answer{};
    EXPECT_FALSE(Answer(answer)) << "answered instead of dropped";
    EXPECT_TRUE(reading->IsDisconnected());
  }
  // The server still serves.
  Connect();
  SendEcho(1);
  TnxBaseHeader answer{};
  EXPECT_TRUE(Answer(answer));
}

// Three broken connect requests come first: 300 bytes with no zero, a 256-byte name, and an empty
// name. The listener must skip them, so the later handshake works and only that one connection is
// counted.
TEST_F(SharedMemoryRaw, AConnectRequestWithoutItsZeroIsIgnored) {
  Request(std::string(300, 'L'));
  Request(std::string(256, 'L') + '\0');
  Request(std::string(1, '\0'));
  Connect();
  SendEcho(3);
  TnxBaseHeader answer{};
  EXPECT_TRUE(Answer(answer)) << "the listener goes on after broken requests";
  EXPECT_EQ(server->ServerConnectionCount(), 1);
}

TEST_F(SharedMemoryRaw, AClientWhoseServerNeverAnswersGivesUpAfterItsTimeout) {
  // A listener made by hand that takes connect requests and never answers.
  const std::u16string silent = ShmUnique(u"Silent");
  // The listener and connect object are built by hand at the names a client looks for under
  // ShmPort.
  const std::u16string base = u"Local\\" + nxSharedMemoryServerObjectName(ShmPort(), silent);
  TnxSharedMemoryServer listening([] { return std::u16string(u"Local\\"); }, *owner, base + u"_SharedMemory");
  platform::TSharedMemory mutexObject;
  ASSERT_TRUE(mutexObject.Create(platform::Utf16ToUtf8(base + u"_Mutex")));
  // Unlinked removes the connect object when the test ends, including when an ASSERT returns
  // early.
  struct Unlinked {
    std::string name;
    ~Unlinked() { platform::TSharedMemory::Unlink(name); }
  } unlinked{platform::Utf16ToUtf8(base + u"_Mutex")};
  // The connect object is laid out by hand: a ready flag in the first four bytes, the owner
  // identity at offset 16 and a shared mutex at offset 64. The flag is stored last, after the rest
  // is in place.
  ASSERT_TRUE(mutexObject.Resize(128));
  platform::TSharedView view;
  ASSERT_TRUE(view.Map(mutexObject, 128, true));
  ASSERT_TRUE(reinterpret_cast<platform::TSharedMutex*>(view.Data() + 64)->Init());
  platform::StoreOwner(view.Data() + 16, platform::CurrentProcessIdentity());
  reinterpret_cast<std::atomic<uint32_t>*>(view.Data())->store(nxSharedObjectReady);
  ShmTransport waiting = ShmClient(silent);
  // The 300 timeout is what must bound the login, which the check below allows under 3 seconds.
  waiting->SetTimeout(300);
  waiting->SetActive(true);
  std::atomic<int> requests{0};
  // Reads up to two connect requests, each waiting at most 1000, and counts those that arrive.
  // Exceptions are swallowed so that a failed read ends only that attempt. At least one request
  // must have reached the listener.
  std::thread reader([&] {
    // However often the pooled transport tries.
    for (int i = 0; i < 2; ++i) {
      try {
        if (listening.Read(false, 1000)) ++requests;
      } catch (...) {
      }
    }
  });
  const auto before = std::chrono::steady_clock::now();
  TnxSessionID session = 0;
  EXPECT_EQ(LogIn(*waiting, session), nxeLostConnection);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "bounded by the timeout, not endless";
  reader.join();
  EXPECT_GE(requests.load(), 1);
}

// ---- a server process that is killed ----

// The child's server: its handler answers kLarge with a large reply
// ("large"), kLongText with an error text longer than a block and a
// payload behind it ("long-text"), or hangs in kHang ("hang").
int ShmServerChildEntry(const std::vector<std::string>& aArgs) {
  // Runs in the child process. Its arguments are the server name, the port, a flag passed on as
  // ShmServer's last argument, and a script mode. It returns 2 for a wrong argument count and 1
  // when the server fails to start or throws; otherwise it sleeps so the parent can kill it.
  if (aArgs.size() != 4) return 2;
  nxLowLevelStartup();
  try {
    ShmHandler handler(testing::Make<testing::TTestCommandHandler>(u"H"));
    if (aArgs[3] == "large") handler->Script(kLarge, testing::Fixed(0, SharedMemoryTransportPattern(200000)));
    if (aArgs[3] == "hang") handler->Script(kHang, testing::Injected(testing::TReplyKind::rkLate));
    // The error text has 40000 numbered characters, more than a block holds, and the reply also
    // carries a 70000-byte payload.
    if (aArgs[3] == "long-text") handler->Script(kLongText, testing::Fixed(10036, SharedMemoryTransportPattern(70000), NumberedText(40000)));
    ShmTransport server = ShmServer(platform::Utf8ToUtf16(aArgs[0]), handler.get(),
                                    static_cast<uint16_t>(std::stoi(aArgs[1])), smtsLocal, aArgs[2] == "1");
    if (server->State() != nxsStarted) return 1;
    std::this_thread::sleep_for(60s);  // until the kill, never longer
  } catch (...) {
    return 1;
  }
  return 0;
}
REVUROV_CHILD_ENTRY("shm-server", ShmServerChildEntry);

class SharedMemoryKilledServer : public testing::LibraryStarted {
protected:
  // Retries activation up to 200 times, 50 ms apart, about 10 seconds in all, because the child
  // may not be listening yet. Any exception counts as "not yet", and nullptr is returned when the
  // client never started.
  static ShmTransport ConnectTo(const std::u16string& aName) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      ShmTransport client = ShmClient(aName);
      try {
        client->SetActive(true);
        return client;
      } catch (...) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
};

// The child answers echoes across block edges and its scripted 200000-byte kLarge reply over a
// channel between two processes.
TEST_F(SharedMemoryKilledServer, AServerInAnotherProcessAnswersEverySize) {
  const std::u16string name = ShmUnique(u"Child");
  const Frame large = SharedMemoryTransportPattern(200000);
  testing::TShmServerChild child(name, ShmPort(), false, "large");
  ASSERT_TRUE(child.Started());
  ShmTransport client = ConnectTo(name);
  ASSERT_TRUE(client);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  for (size_t size : {size_t{0}, size_t{65504}, size_t{65505}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Frame data = SharedMemoryTransportPattern(size);
    const TSharedMemoryTransportReply reply = Send(*client, session, kSharedMemoryTransportEcho, data);
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(reply.data == data) << reply.data.size();
  }
  const TSharedMemoryTransportReply reply = Send(*client, session, kLarge, {});
  EXPECT_TRUE(reply.data == large) << reply.data.size();
}

// The 40000-character text arrives cut to 32734 characters, still the start of the same numbered
// text, while code 10036 and the 70000-byte payload arrive whole. Two rounds and the final echo
// show the cut leaves the channel in step for the messages that follow.
TEST_F(SharedMemoryKilledServer, AnErrorTextLongerThanABlockArrivesCutFromAServerInAnotherProcess) {
  const std::u16string name = ShmUnique(u"LongText");
  testing::TShmServerChild child(name, ShmPort(), false, "long-text");
  ASSERT_TRUE(child.Started());
  ShmTransport client = ConnectTo(name);
  ASSERT_TRUE(client);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The last converted exception is reset first so that the text read afterwards can only have
    // come from this reply.
    EnxBaseException::SetLastConvertedException(0, u"");
    const TSharedMemoryTransportReply reply = Send(*client, session, kLongText, {});
    EXPECT_EQ(reply.code, 10036u);
    EXPECT_TRUE(reply.data == SharedMemoryTransportPattern(70000)) << reply.data.size();
    uint32_t code = 0;
    std::u16string text;
    EnxBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(text.size(), 32734u);
    EXPECT_TRUE(text == NumberedText(32734));
  }
  EnxBaseException::SetLastConvertedException(0, u"");
  const Frame data = SharedMemoryTransportPattern(1000);
  EXPECT_TRUE(Send(*client, session, kSharedMemoryTransportEcho, data).data == data) << "the channel kept its place";
}

// In the wait case the request itself hangs in the handler. In the write case a posted kHang
// occupies the server, so the next large request blocks writing its second block. Either way,
// killing the child must fail the request with nxeLostConnection within 2 seconds.
TEST_F(SharedMemoryKilledServer, AKillDuringAReplyWaitOrAWriteFailsTheClientAtOnce) {
  for (const bool inWrite : {false, true}) {
    SCOPED_TRACE(inWrite ? "in a write" : "in a reply wait");
    const std::u16string name = ShmUnique(inWrite ? u"KilledInWrite" : u"KilledInWait");
    testing::TShmServerChild child(name, ShmPort(), false, "hang");
    ASSERT_TRUE(child.Started());
    ShmTransport client = ConnectTo(name);
    ASSERT_TRUE(client);
    TnxSessionID session = 0;
    ASSERT_EQ(LogIn(*client, session), 0u);
    TSharedMemoryTransportReply reply;
    std::atomic<bool> sent{false};
    std::thread requester([&] {
      if (inWrite) {
        // The server thread hangs in the handler and reads no more: the
        // second block of the next request waits for a reader.
        client->Post(0, session, 0, kHang, nullptr, 0, 0);
        sent = true;
        reply = Send(*client, session, kSharedMemoryTransportEcho, SharedMemoryTransportPattern(200000));
      } else {
        sent = true;
        reply = Send(*client, session, kHang, {1});
      }
    });
    ASSERT_TRUE(Within(10s, [&] { return sent.load(); }));
    // The 200 ms sleep lets the requester get from setting sent into its blocking wait or write
    // before the kill.
    std::this_thread::sleep_for(200ms);  // into the wait
    const auto killed = std::chrono::steady_clock::now();
    child.Kill();
    requester.join();
    EXPECT_EQ(reply.code, nxeLostConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s) << "not after the 5,000 ms of a write";
  }
}

// A killed server leaves its names behind, yet a client must report nxeServerNotFound for it. A
// new server under the same name must start over those names and serve. The port's registry is
// unlinked at the end.
TEST_F(SharedMemoryKilledServer, ANewServerStartsOverItsKilledPredecessorsNames) {
  const std::u16string name = ShmUnique(u"Reborn");
  testing::TShmServerChild child(name, ShmPort(), true);
  {
    ASSERT_TRUE(child.Started());
    ShmTransport client = ConnectTo(name);
    ASSERT_TRUE(client);
    TnxSessionID session = 0;
    ASSERT_EQ(LogIn(*client, session), 0u);
    // The kill comes while client is still alive; client goes out of scope only afterwards.
    child.Kill();
  }
  const std::u16string base = u"Local\\" + nxSharedMemoryServerObjectName(ShmPort(), name);
  EXPECT_TRUE(NameExists(base + u"_Mutex")) << "the kill left the names";
  ShmTransport dead = ShmClient(name);
  try {
    dead->SetActive(true);
    ADD_FAILURE() << "a dead server was found";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeServerNotFound);
  }
  ShmHandler handler(testing::Make<testing::TTestCommandHandler>(u"H"));
  ShmTransport server = ShmServer(name, handler.get(), ShmPort(), smtsLocal, true);
  ASSERT_EQ(server->State(), nxsStarted);
  ShmTransport client = ShmClient(name);
  client->SetActive(true);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(*client, session), 0u);
  EXPECT_EQ(Send(*client, session, kSharedMemoryTransportEcho, {4, 5}).data, (Frame{4, 5}));
  client.reset();
  server.reset();
  testing::UnlinkShmRegistry(ShmPort());
}

// With the child and a local server both running, two names are listed; after the kill only the
// live server remains. The client with an empty name is used only to list names.
TEST_F(SharedMemoryKilledServer, AfterAKillTheRegistryListsOnlyLiveServers) {
  const std::u16string doomed = ShmUnique(u"Doomed");
  const std::u16string alive = ShmUnique(u"Alive");
  testing::TShmServerChild child(doomed, ShmPort(), true);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ConnectTo(doomed));
  ShmHandler handler(testing::Make<testing::TTestCommandHandler>(u"H"));
  ShmTransport server = ShmServer(alive, handler.get(), ShmPort(), smtsLocal, true);
  ShmTransport lister = ShmClient(u"");
  platform::TStringList names;
  lister->GetServerNames(names, 0);
  ASSERT_EQ(names.Count(), 2);
  child.Kill();
  names.Clear();
  lister->GetServerNames(names, 0);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], alive);
  server.reset();
  testing::UnlinkShmRegistry(ShmPort());
}

}  // namespace
}  // namespace revurov
