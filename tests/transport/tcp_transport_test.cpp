/*
 * Exercises the TCP transport from outside: a listening transport on an ephemeral loopback port is
 * fed raw, broken, split, oversized and concurrent frames by raw clients, then checked for
 * connection counts, thread counts and replies. TcpEndToEnd adds a command handler and a pooled
 * client so echoes, spare buffers, callback requests and lost connections can be observed end to
 * end, and forked or spawned child processes are killed to test dropped peers and servers. The
 * remaining fixtures cover the socket library use count, configuration keys, the settings list and
 * the settings stream versions. Throughout, a transport's settings are changed only between
 * SetActive(false) and SetActive(true).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/os_thread.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/named_component.h"
#include "support/spawned_child.h"
#include "support/test_command_handler.h"
#include "support/within.h"
#include "transport/support/map_configuration.h"
#include "transport/support/raw_client.h"
#include "transport/tcp/tcp_transport.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::Make;
using testing::TPeerFrame;
using testing::TRawClient;

using testing::Within;

// Transports are components, so the smart pointer releases them through TComponent::Free instead
// of plain delete.
struct TcpTransportFreed {
  void operator()(TnxWinsockTransport* aTransport) const { platform::TComponent::Free(aTransport); }
};
using WinsockTransport = std::unique_ptr<TnxWinsockTransport, TcpTransportFreed>;

// Builds a string list from literals in the order given, including blank entries, which some tests
// pass on purpose.
platform::TStringList TcpTransportLines(std::initializer_list<const char16_t*> aLines) {
  platform::TStringList list;
  for (const auto* line : aLines) list.Add(line);
  return list;
}

class TcpListener : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    server.reset(Make<TnxIPv4Transport>(u"S"));
    server->SetServerName(u"TcpServer");
    server->SetMode(nxtmListen);
    server->SetPort(0);
    server->SetHeartbeatInterval(0);
    server->SetListenAddresses(TcpTransportLines({u"127.0.0.1"}));
    server->SetActive(true);
    // Both assertions stop the test early if the listener did not start or got no real port, since
    // every Dial depends on it.
    ASSERT_EQ(server->State(), nxsStarted);
    ASSERT_NE(server->ListeningPort(), 0);
  }
  void TearDown() override {
    server.reset();
    LibraryStarted::TearDown();
  }
  // Connects a raw client to the listener with a 3000 timeout; a failed connect is recorded by
  // EXPECT_GE, but the raw client is still built around the negative descriptor.
  std::unique_ptr<TRawClient> Dial() {
    const int fd = platform::TcpConnect({platform::kInet4Loopback, server->ListeningPort()}, 3000);
    EXPECT_GE(fd, 0);
    return std::make_unique<TRawClient>(fd);
  }
  // A connection made before the hostile ones still registers afterwards.
  void ExpectServed(TRawClient& aBystander) {
    // Open registers the connection with the server, and a nonzero Transport in the answer shows
    // the server still handles this peer.
    aBystander.Open();
    EXPECT_NE(aBystander.Transport, 0u);
  }

  WinsockTransport server;
};

// Binds a listener on an ephemeral loopback port, reads back the port, then closes the socket, so
// the returned port had nothing listening on it when the call returned.
uint16_t AClosedPortForTests() {
  const int fd = platform::TcpListen({platform::kInet4Loopback, 0}, 1);
  platform::TInet4Address address;
  platform::SocketLocalAddress(fd, address);
  platform::CloseSocket(fd);
  return address.port;
}

// Only the header fields under test are set; with an empty payload the serialized frame is just
// the header, carrying whatever Length and UncompressedSize the row claims.
Frame HeaderWith(uint32_t aLength, uint32_t aUncompressedSize) {
  return TPeerFrame{.Type = nxmtOpenTransport, .UncompressedSize = aUncompressedSize, .Length = aLength, .Payload = {}}.Bytes();
}

TEST_F(TcpListener, ABrokenHeaderDropsOnlyItsConnection) {
  const struct {
    const char* name;
    Frame bytes;
  } rows[] = {
      {"length 2^32 - 1", HeaderWith(0xFFFFFFFF, 0)},
      {"length below the header", HeaderWith(31, 0)},
      {"length above the limit", HeaderWith(nxMaxMessageSize + 1, 0)},
      {"uncompressed size above the limit", HeaderWith(0, nxMaxMessageSize + 1)},
  };
  // The bystander connects first and must stay counted while each hostile connection in turn is
  // opened and dropped, so the count returns to 1 after every row.
  auto bystander = Dial();
  ASSERT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto hostile = Dial();
    hostile->Send(row.bytes);
    // An empty Receive means the server closed the hostile connection without writing any reply.
    EXPECT_TRUE(hostile->Receive().empty()) << "dropped without an answer";
    EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  }
  ExpectServed(*bystander);
}

TEST_F(TcpListener, AMessageInPiecesIsCollected) {
  // An empty open-transport request; each row splits it at the cut offsets and sends the last
  // piece from the final cut to the end of the frame.
  const Frame open = TPeerFrame{.Type = nxmtOpenTransport, .Payload = {}}.Bytes();
  const struct {
    const char* name;
    std::vector<size_t> cuts;  // where the pieces end
  } rows[] = {
      {"the header in two", {20}},
      {"a byte at a time", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                            26, 27, 28, 29, 30, 31}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Dial();
    size_t from = 0;
    for (size_t cut : row.cuts) {
      client->Send(Frame(open.begin() + from, open.begin() + cut));
      from = cut;
      std::this_thread::sleep_for(2ms);  // each piece its own readiness
    }
    client->Send(Frame(open.begin() + from, open.end()));
    const Frame answer = client->Receive();
    // The reply must hold at least a header plus four more bytes and be typed as a transport
    // reply, showing the pieces were joined into one request.
    ASSERT_GE(answer.size(), nxHeaderSize + 4);
    EXPECT_EQ(nxLoadHeader(answer.data()).bhMsgType, nxmtTransportReply);
  }
}

TEST_F(TcpListener, LargeMessagesNeedARegisteredTransport) {
  auto bystander = Dial();
  // A 100000-byte keep-alive in total, since the payload is sized as 100000 minus the header.
  TPeerFrame large{.Type = nxmtKeepAlive, .Payload = Frame(100000 - nxHeaderSize, 0x42)};
  {
    // An unregistered connection, which never called Open, sends the large frame first and must be
    // closed without any answer.
    auto stranger = Dial();
    stranger->Send(large);
    EXPECT_TRUE(stranger->Receive().empty()) << "dropped before type 10";
  }
  auto registered = Dial();
  registered->Open();
  // BytesRead is sampled after Open so the later checks count only the large frame, 100000 bytes,
  // and then one empty keep-alive of nxHeaderSize bytes.
  const int64_t before = server->BytesRead();
  large.TransportID = registered->Transport;
  registered->Send(large);
  EXPECT_TRUE(Within(20s, [&] { return server->BytesRead() == before + 100000; }));
  // The same connection is still served.
  registered->Send(TPeerFrame{.Type = nxmtKeepAlive, .TransportID = registered->Transport, .Payload = {}});
  EXPECT_TRUE(Within(20s, [&] { return server->BytesRead() == before + 100000 + nxHeaderSize; }));
  // Two connections remain, the bystander and the registered one, because only the stranger was
  // dropped.
  EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 2; }));
  ExpectServed(*bystander);
}

TEST_F(TcpListener, APeerThatLiesAboutItsSizeLosesOnlyItsConnection) {
  auto bystander = Dial();
  ASSERT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  {
    SCOPED_TRACE("announces more than it sends, then closes");
    auto liar = Dial();
    // The header claims 1000 bytes but only 100 payload bytes follow before the close, so the
    // server is left waiting on a body that never arrives.
    liar->Send(TPeerFrame{.Type = nxmtKeepAlive, .Length = 1000, .Payload = Frame(100, 1)});
    liar->Close();
    EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  }
  {
    SCOPED_TRACE("sends more than it announces: the rest is a broken header");
    auto liar = Dial();
    // Builds a frame with 68 payload bytes of 0xFF, then rewrites its header to announce only 4,
    // so the server takes 4 bytes as the body and reads the remaining 64 bytes of 0xFF as the next
    // header.
    Frame bytes = TPeerFrame{.Type = nxmtKeepAlive, .Payload = Frame(68, 0xFF)}.Bytes();
    nxStoreHeader(TnxBaseHeader{.bhLength = nxHeaderSize + 4, .bhMsgType = nxmtKeepAlive}, bytes.data());
    liar->Send(bytes);
    EXPECT_TRUE(liar->Receive().empty());
    EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 1; }));
  }
  ExpectServed(*bystander);
}

TEST_F(TcpListener, AThousandConnectionsAreServedByBoundedThreads) {
  constexpr int kConnections = 1000;
  constexpr int32_t kThreads = 8;
  // Both ends of each loopback connection live in this process, so 1000 connections need about
  // 2000 descriptors, plus 256 to spare.
  ASSERT_TRUE(platform::RaiseDescriptorLimit(2 * kConnections + 256));
  // The thread limit is changed only while the listener is inactive, so it is stopped, set to 8
  // threads and started again.
  server->SetActive(false);
  server->SetMaxServerThreads(kThreads);
  server->SetActive(true);
  std::vector<std::unique_ptr<TRawClient>> clients;
  // All 1000 clients connect before any sends, so the server holds every one of them at once while
  // limited to 8 threads.
  for (int i = 0; i < kConnections; ++i) clients.push_back(Dial());
  ASSERT_TRUE(Within(60s, [&] { return server->ServerConnectionCount() == kConnections; }))
      << server->ServerConnectionCount();
  // Every one is served, in turn and then all at once.
  for (auto& client : clients) client->Send(TPeerFrame{.Type = nxmtOpenTransport, .Payload = {}});
  for (auto& client : clients) {
    const Frame answer = client->Receive();
    ASSERT_GE(answer.size(), nxHeaderSize + 4);
    EXPECT_EQ(nxLoadHeader(answer.data()).bhMsgType, nxmtTransportReply);
  }
  // The thread count must not exceed the limit even after 1000 connections have each been
  // answered.
  EXPECT_LE(server->ServerThreadCount(), kThreads);
  clients.clear();
  // Dropping every client must bring the server's count back to zero.
  EXPECT_TRUE(Within(60s, [&] { return server->ServerConnectionCount() == 0; }));
}

// Test filter that records what it was asked and answers with Allow, so a test can see whether,
// where and by whom the listener consulted it.
class TRecordingFilter : public TnxBaseConnectionFilter {
  REVUROV_COMPONENT_CLASS(TRecordingFilter, TnxBaseConnectionFilter)
  using TnxBaseConnectionFilter::TnxBaseConnectionFilter;

  bool Allow = true;
  // Atomic because AllowConnection runs on the listener's thread while the test thread reads the
  // count.
  std::atomic<int> Asked{0};
  platform::TInet4Address Local;
  platform::TInet4Address Remote;
  int AskerNice = 0;  // the nice value of the thread that asked

  bool AllowConnection(TnxWinsockTransport&, const platform::TInet4Address& aLocal,
                       const platform::TInet4Address& aRemote) override {
    Local = aLocal;
    Remote = aRemote;
    // 99 marks a failed lookup of the thread's nice value, so a later check against the expected
    // value fails instead of passing by accident.
    if (!platform::GetThreadNice(platform::CurrentThreadId(), AskerNice)) AskerNice = 99;
    Asked.fetch_add(1);
    return Allow;
  }
};

// Rows cover an inactive filter that must not be asked, an active one that allows, and an active
// one that refuses; a refused connection must be closed at once.
TEST_F(TcpListener, TheConnectionFilterDecidesOnlyWhileActive) {
  const struct {
    const char* name;
    bool active;
    bool allow;
    int asked;
    bool served;
  } rows[] = {
      {"inactive: not asked", false, false, 0, true},
      {"active and allowing", true, true, 1, true},
      {"active and refusing", true, false, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh filter per row, freed through TComponent::Free when the row's scope ends, after the
    // server has already been unlinked from it below.
    std::unique_ptr<TRecordingFilter, void (*)(TRecordingFilter*)> filter(
        Make<TRecordingFilter>(u"F"), [](TRecordingFilter* f) { platform::TComponent::Free(f); });
    filter->Allow = row.allow;
    if (row.active) filter->SetActive(true);
    // The filter is linked only while the server is stopped, then the server is started again so
    // the new filter takes effect.
    server->SetActive(false);
    server->SetConnectionFilter(filter.get());
    server->SetActive(true);
    auto client = Dial();
    if (row.served) {
      ExpectServed(*client);
    } else {
      EXPECT_TRUE(client->Receive().empty()) << "closed at once";
    }
    EXPECT_EQ(filter->Asked.load(), row.asked);
    if (row.asked) {
      // Both recorded ends are loopback, and the local port must be the listener's, showing the
      // filter sees the accepted socket's real addresses.
      EXPECT_EQ(filter->Local.address, platform::kInet4Loopback);
      EXPECT_EQ(filter->Local.port, server->ListeningPort());
      EXPECT_EQ(filter->Remote.address, platform::kInet4Loopback);
    }
    client.reset();
    // Unlinking the filter before it is freed at the end of the row keeps the server from holding
    // a pointer to a freed component.
    server->SetActive(false);
    server->SetConnectionFilter(nullptr);
    server->SetActive(true);
  }
}

TEST_F(TcpListener, TheListenThreadRunsAtTheListenThreadPriority) {
  // The filter is asked on the listen thread.
  std::unique_ptr<TRecordingFilter, void (*)(TRecordingFilter*)> filter(
      Make<TRecordingFilter>(u"F"), [](TRecordingFilter* f) { platform::TComponent::Free(f); });
  filter->SetActive(true);
  server->SetActive(false);
  server->SetConnectionFilter(filter.get());
  // tpLowest is set while the listener is stopped; the test then expects the filter, which runs on
  // the listen thread, to report a nice value of 10.
  server->SetListenThreadPriority(platform::TThreadPriority::tpLowest);
  server->SetActive(true);
  auto client = Dial();
  ExpectServed(*client);
  ASSERT_EQ(filter->Asked.load(), 1);
  EXPECT_EQ(filter->AskerNice, 10);
  client.reset();
  server->SetActive(false);
  server->SetConnectionFilter(nullptr);
}

TEST_F(TcpListener, DestroyingTheConnectionFilterDeactivatesTheTransport) {
  // A raw filter pointer, freed by hand below while still linked to the running server.
  auto* filter = Make<TRecordingFilter>(u"F");
  filter->SetActive(true);
  server->SetActive(false);
  server->SetConnectionFilter(filter);
  server->SetActive(true);
  ASSERT_EQ(server->State(), nxsStarted);
  // Freeing the linked filter must stop the server, clear its link and close the listener, since
  // ListeningPort() drops back to 0.
  platform::TComponent::Free(filter);
  EXPECT_FALSE(server->GetActive());
  EXPECT_EQ(server->ConnectionFilter(), nullptr);
  EXPECT_EQ(server->ListeningPort(), 0) << "nothing listens any more";

  // A filter replaced before it goes away is no longer linked.
  auto* first = Make<TRecordingFilter>(u"F1");
  auto* second = Make<TRecordingFilter>(u"F2");
  // Both filters are set while the server is stopped; only the second stays linked, so freeing the
  // first must leave the server running with the second.
  server->SetConnectionFilter(first);
  server->SetConnectionFilter(second);
  server->SetActive(true);
  platform::TComponent::Free(first);
  EXPECT_TRUE(server->GetActive());
  EXPECT_EQ(server->ConnectionFilter(), second);
  // The server is stopped before the second filter is freed, and the link is still cleared when
  // that filter goes away.
  server->SetActive(false);
  platform::TComponent::Free(second);
  EXPECT_EQ(server->ConnectionFilter(), nullptr);
}

TEST_F(TcpListener, EveryListenAddressGetsItsListenerAndABadOneUndoesTheStart) {
  server->SetActive(false);
  // The blank middle entry is skipped, so exactly two listeners are bound, one per real address,
  // in list order.
  server->SetListenAddresses(TcpTransportLines({u"127.0.0.1", u"", u"127.0.0.2"}));
  server->SetActive(true);
  ASSERT_EQ(server->State(), nxsStarted);
  platform::TStringList bound;
  server->GetBoundAddresses(bound);
  ASSERT_EQ(bound.Count(), 2);
  EXPECT_EQ(bound[0], u"127.0.0.1");
  EXPECT_EQ(bound[1], u"127.0.0.2");
  for (size_t i = 0; i < 2; ++i) {
    const int fd = platform::TcpConnect({platform::kInet4Loopback + static_cast<uint32_t>(i), server->ListeningPort(i)},
                                        3000);
    ASSERT_GE(fd, 0) << i;
    TRawClient client(fd);
    ExpectServed(client);
  }
  server->SetActive(false);

  // Each row has a good address first and a bad one after it, so the start fails only after the
  // first listener is already bound.
  const struct {
    const char* name;
    platform::TStringList addresses;
  } rows[] = {
      {"not an address", TcpTransportLines({u"127.0.0.1", u"not-an-address"})},
      {"an address in use", TcpTransportLines({u"127.0.0.1", u"127.0.0.1"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server->SetListenAddresses(row.addresses);
    // A fixed, closed port is used so that after the failed start the test can check that nothing
    // listens on it, which shows the first listener was undone too.
    server->SetPort(AClosedPortForTests());
    EXPECT_ANY_THROW(server->SetActive(true));
    EXPECT_EQ(server->ListeningPort(), 0);
    // A failed connect to the configured port proves the partial start was rolled back and not
    // left listening on 127.0.0.1.
    EXPECT_LT(platform::TcpConnect({platform::kInet4Loopback, server->Port()}, 3000), 0) << "nothing listens";
    server->SetActive(false);
  }
}

class TcpSender : public testing::LibraryStarted {};

TEST_F(TcpSender, BoundAddressesAreTheUpInterfaces) {
  // A transport that is never activated, queried only for the interface addresses it reports.
  WinsockTransport sender(Make<TnxIPv4Transport>(u"C"));
  platform::TStringList all;
  sender->GetBoundAddresses(all);
  EXPECT_GE(all.IndexOf(u"127.0.0.1"), 0) << "loopback is up";
  sender->SetLoopbackOnly(true);
  platform::TStringList loopback;
  sender->GetBoundAddresses(loopback);
  ASSERT_GE(loopback.Count(), 1);
  // rfind with position 0 only matches at the start, so this checks that each address begins with
  // "127.".
  for (int i = 0; i < loopback.Count(); ++i) EXPECT_EQ(loopback[i].rfind(u"127.", 0), 0u) << i;
}

TEST_F(TcpSender, AStopEndsTheFirstKeepAliveOfAServerThatNeverAnswers) {
  // The listener takes the heartbeat's connection and reads nothing back:
  // without the stop closing it, the stop would wait out the Timeout.
  const int listener = platform::TcpListen({platform::kInet4Loopback, 0}, 4);
  ASSERT_GE(listener, 0);
  platform::TInet4Address bound;
  ASSERT_TRUE(platform::SocketLocalAddress(listener, bound));
  WinsockTransport sender(Make<TnxIPv4Transport>(u"C"));
  sender->SetServerName(u"127.0.0.1");
  sender->SetPort(bound.port);
  // The Timeout is 30000 and the heartbeat interval 600000, far beyond the 10s the test allows the
  // stop, so only the stop closing the socket can end the wait in time.
  sender->SetTimeout(30'000);
  sender->SetHeartbeatInterval(600'000);
  sender->SetActive(true);
  ASSERT_EQ(sender->State(), nxsStarted);
  ASSERT_TRUE(platform::WaitReadable(listener, 20'000));
  platform::TInet4Address remote;
  const int accepted = platform::TcpAccept(listener, remote);
  ASSERT_GE(accepted, 0);
  // The accepted socket becoming readable shows the sender wrote its registration before the test
  // starts the stop.
  EXPECT_TRUE(platform::WaitReadable(accepted, 20'000)) << "the registration was written";

  std::atomic<bool> stopped{false};
  // The stop runs on its own thread so the test thread can time it and, if it hangs, shut down the
  // accepted socket to release it.
  std::thread stop([&] {
    sender->SetActive(false);
    stopped = true;
  });
  const bool prompt = Within(10s, [&] { return stopped.load(); });
  EXPECT_TRUE(prompt) << "the stop waited for the silent server";
  // Should the stop hang, the listener's side ends the wait.
  if (!prompt) platform::ShutdownSocket(accepted);
  // Joining is safe either way, since a hung stop has by now been released by the shutdown above.
  stop.join();
  EXPECT_FALSE(sender->HeartbeatRunning());
  // The stop closed the heartbeat's end: the listener reads its bytes, then
  // the end of the stream.
  uint8_t drain[256];
  // Reads up to 100 chunks; the loop ends on the first read of zero, the end of the stream, or on
  // an error, and got keeps that last result.
  int64_t got = 0;
  for (int i = 0; i < 100 && platform::WaitReadable(accepted, 20'000); ++i)
    if ((got = platform::SocketReadNow(accepted, drain, sizeof drain)) <= 0) break;
  EXPECT_EQ(got, 0) << "the connection was closed";
  platform::CloseSocket(accepted);
  platform::CloseSocket(listener);
}

// ---- a pooled client against a listener over TCP ----

constexpr TnxMsgID kTcpTransportEcho = 0x10;

// Holds the last reply passed to Callback; code starts at 0xFFFFFFFF so a callback that never ran
// cannot be mistaken for success, which is 0.
struct TTcpTransportReply {
  uint32_t code = 0xFFFFFFFF;
  Frame data;
  static void Callback(TnxMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TTcpTransportReply*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->code = aCode;
    // A null data pointer gives an empty frame, so replies without data compare equal to an empty
    // payload.
    self->data = bytes ? Frame(bytes, bytes + aLen) : Frame{};
  }
};

class TcpEndToEnd : public TcpListener {
protected:
  // The handler exists before the listener starts, then the listener is restarted with it so every
  // connection is served by this handler.
  void SetUp() override {
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    TcpListener::SetUp();
    server->SetActive(false);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
  }
  // The client and server go before the handler, because the server keeps a pointer to the handler
  // it serves with.
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    TcpListener::TearDown();
  }
  void StartClient(const std::u16string& aServerName, uint16_t aPort) {
    client.reset(Make<TnxIPv4Transport>(u"C"));
    client->SetServerName(aServerName);
    client->SetPort(aPort);
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
  }
  // Returns the error code of EstablishConnection, 0 on success, and fills aSession; the version
  // is reported through a local and not checked.
  uint32_t LogIn(TnxSessionID& aSession) {
    int32_t version = 0;
    return client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, aSession);
  }
  // Reads the reply right after Request returns, so it relies on Request having called the
  // callback by then.
  TTcpTransportReply Echo(TnxSessionID aSession, const Frame& aData) {
    TTcpTransportReply reply;
    client->Request(0, aSession, 0, kTcpTransportEcho, 0, aData.data(), static_cast<int32_t>(aData.size()), &TTcpTransportReply::Callback,
                    &reply);
    return reply;
  }

  // Registers aClient and logs it in: its session.
  TnxSessionID LogInRaw(TRawClient& aClient) {
    aClient.Open();
    const Frame answer = aClient.Login(testing::EncipheredLogin(u"admin", u"secret"), aClient.Transport);
    EXPECT_GE(answer.size(), nxHeaderSize);
    // A reply shorter than a header yields session 0 instead of reading past the end of the
    // answer.
    return answer.size() >= nxHeaderSize ? nxLoadHeader(answer.data()).bhSessionID : 0;
  }

  struct FreedHandler {
    void operator()(testing::TTestCommandHandler* aHandler) const { platform::TComponent::Free(aHandler); }
  };
  std::unique_ptr<testing::TTestCommandHandler, FreedHandler> handler;
  WinsockTransport client;
};

// Byte i is i*7 + i/251 truncated to eight bits: i=1 gives 7, i=37 gives 259, stored as 3, and
// i=251 gives 1757 + 1 = 1758, stored as 222, so the pattern shifts every 251 bytes and repeats do
// not line up with a 256-byte period.
Frame TcpTransportPattern(size_t aSize) {
  Frame data(aSize);
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

TEST_F(TcpEndToEnd, ALoggedInClientGetsEverySizeEchoed) {
  StartClient(u"TcpServer@127.0.0.1", server->ListeningPort());
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(session), 0u);
  // Each size is echoed both with compression type 0 and with type 11, set on the client between
  // rounds.
  for (uint8_t compress : {uint8_t{0}, uint8_t{11}}) {
    client->SetCompressType(compress);
    // Sizes from empty to 16 MiB, including values just below and just above 65536.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536 - 32}, size_t{65537}, size_t{1} << 20, size_t{16} << 20}) {
      SCOPED_TRACE(::testing::Message() << "compression " << int(compress) << ", " << size << " bytes");
      const Frame data = TcpTransportPattern(size);
      const TTcpTransportReply reply = Echo(session, data);
      EXPECT_EQ(reply.code, 0u);
      EXPECT_TRUE(reply.data == data) << reply.data.size();
    }
  }
  // Every echo in both compression rounds went over the single pooled client connection.
  EXPECT_EQ(client->ClientConnectionCount(), 1) << "one pooled connection carried them all";
}

// A pooled client connection does not keep a buffer grown for one large
// reply: it goes back to the transport, where the next large reply of any
// connection finds it.
TEST_F(TcpEndToEnd, AClientGivesALargeReplyBufferBackToItsTransport) {
  StartClient(u"TcpServer@127.0.0.1", server->ListeningPort());
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(session), 0u);
  const struct {
    size_t size;
    bool kept;  // a spare of at least that size afterwards
  } rows[] = {{100, false}, {size_t{1} << 20, true}, {size_t{1} << 20, true}, {200000, true}, {100, true}};
  size_t first = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const Frame data = TcpTransportPattern(row.size);
    const TTcpTransportReply reply = Echo(session, data);
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(reply.data == data);
    // Checked after each echo, once the client connection has handed its buffer back to the
    // transport.
    const size_t spare = client->SpareBodyBytes();
    if (!row.kept) {
      EXPECT_EQ(spare, 0u);
      continue;
    }
    EXPECT_GE(spare, size_t{1} << 20);
    if (first == 0) first = spare;
    // The first spare's size is recorded, and each later spare must have the same size, so the one
    // buffer is reused and never joined by a second.
    EXPECT_EQ(spare, first) << "the spare is taken again, not joined by a second one";
  }
}

// The server hands a request's body to the handler in the connection's own
// buffer, and large bodies move between connections through spare buffers:
// each request must still reach the handler as exactly its payload.
TEST_F(TcpEndToEnd, EveryRequestReachesTheHandlerAsExactlyItsPayload) {
  // Two registered and logged-in connections, so large bodies can move between them through the
  // spare buffers.
  std::unique_ptr<TRawClient> clients[] = {Dial(), Dial()};
  TnxSessionID sessions[2] = {};
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(sessions[i] = LogInRaw(*clients[i]));
  // Prepended to the payload in the rows marked errorText, with mhfErrorMessage set, and the
  // handler must still see only the payload.
  Frame text = {3, 0, 0, 0, 'a', 'b', 'c'};
  const struct {
    const char* name;
    int client;
    size_t size;
    bool errorText;  // the payload follows an error text
  } rows[] = {
      {"small", 0, 100, false},
      {"small after an error text", 0, 100, true},
      {"large", 0, 1 << 20, false},
      {"smaller large one on the other connection", 1, 200000, false},
      {"larger than every spare", 0, 3 << 20, false},
      {"large after an error text", 1, 300000, true},
      {"small again", 1, 10, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TRawClient& client = *clients[row.client];
    const Frame payload = TcpTransportPattern(row.size);
    TPeerFrame request{.Type = nxmtRequest, .TransportID = client.Transport, .SessionID = sessions[row.client],
                       .MsgID = kTcpTransportEcho, .Payload = payload};
    if (row.errorText) {
      request.Flags = mhfErrorMessage;
      request.Payload.insert(request.Payload.begin(), text.begin(), text.end());
    }
    const Frame answer = client.Exchange(request);
    ASSERT_GE(answer.size(), nxHeaderSize);
    EXPECT_EQ(nxLoadHeader(answer.data()).bhErrorCode, 0u);
    EXPECT_TRUE(Frame(answer.begin() + nxHeaderSize, answer.end()) == payload) << "echo of " << answer.size();
    // The handler's last message must equal the payload byte for byte, neither longer from a
    // reused buffer nor cut short.
    EXPECT_TRUE(handler->Received().back().data == payload);
  }
}

// Messages already there are served without waiting for the queue, a
// limited number per turn, and one read may take several of them and part
// of the next: back-to-back requests in one write, more than one turn takes
// and more than one read holds, must each be answered once, in order.
TEST_F(TcpEndToEnd, RequestsWrittenBackToBackAreAnsweredInOrder) {
  // From 1 up to 300 requests written in one send, so the server must take several messages from
  // one read and keep parts that belong to the next.
  for (TnxMsgID count : {1u, 3u, 40u, 300u}) {
    SCOPED_TRACE(count);
    auto client = Dial();
    const TnxSessionID session = LogInRaw(*client);
    Frame burst;
    for (TnxMsgID i = 0; i < count; ++i) {
      // Request i carries 1 + i bytes, so each reply's size tells which request it answers and
      // shows any reordering.
      const Frame one = TPeerFrame{.Type = nxmtRequest, .TransportID = client->Transport, .SessionID = session,
                                   .MsgID = kTcpTransportEcho, .Payload = TcpTransportPattern(1 + i)}
                            .Bytes();
      burst.insert(burst.end(), one.begin(), one.end());
    }
    client->Send(burst);
    for (TnxMsgID i = 0; i < count; ++i) {
      ASSERT_TRUE(platform::WaitReadable(client->Fd(), 20000)) << "stalled before reply " << i;
      const Frame answer = client->Receive();
      // Reply i must be exactly header plus 1 + i bytes, which fails if a reply is missing,
      // duplicated or out of order.
      ASSERT_EQ(answer.size(), nxHeaderSize + 1 + i) << "reply " << i;
      EXPECT_EQ(nxLoadHeader(answer.data()).bhMsgType, nxmtReply);
      EXPECT_TRUE(Frame(answer.begin() + nxHeaderSize, answer.end()) == TcpTransportPattern(1 + i));
    }
  }
}

// The thread that answered a request waits a moment on its connection for
// the next one before it hands the socket back to the queue: whatever the
// peer does after a reply (asks at once, later, in pieces, or goes away)
// must be served or end the connection as it would without that wait.
TEST_F(TcpEndToEnd, AnAnsweredConnectionIsServedWhateverItsPeerDoesNext) {
  // How the peer behaves after each reply, covering asking at once, after a pause, in two pieces,
  // closing, closing mid-header, and the server stopping.
  enum class Then { Ask, AskLater, AskInPieces, Close, CloseInHeader, Stop };
  const struct {
    const char* name;
    Then then;
  } rows[] = {
      {"asks again at once", Then::Ask},
      {"asks again after the wait is over", Then::AskLater},
      {"asks again in pieces with a pause", Then::AskInPieces},
      {"closes", Then::Close},
      {"sends part of a header and closes", Then::CloseInHeader},
      {"the server stops", Then::Stop},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Dial();
    const TnxSessionID session = LogInRaw(*client);
    // The size is at most 105 here (100 plus a round of up to 5), so uint8_t holds it.
    const auto request = [&](uint8_t aSize) {
      return TPeerFrame{.Type = nxmtRequest, .TransportID = client->Transport, .SessionID = session,
                        .MsgID = kTcpTransportEcho, .Payload = TcpTransportPattern(aSize)}
          .Bytes();
    };
    const auto expectEcho = [&](uint8_t aSize) {
      ASSERT_TRUE(platform::WaitReadable(client->Fd(), 20000)) << "no reply";
      const Frame answer = client->Receive();
      ASSERT_EQ(answer.size(), nxHeaderSize + aSize);
      EXPECT_TRUE(Frame(answer.begin() + nxHeaderSize, answer.end()) == TcpTransportPattern(aSize));
    };
    // Up to five rounds; the asking rows echo both requests each round, while the closing and
    // stopping rows end after their first round.
    for (uint8_t round = 1; round <= 5; ++round) {
      client->Send(request(round));
      ASSERT_NO_FATAL_FAILURE(expectEcho(round));
      const Frame next = request(100 + round);
      switch (row.then) {
        case Then::Ask:
          client->Send(next);
          break;
        case Then::AskLater:
          std::this_thread::sleep_for(20ms);
          client->Send(next);
          break;
        case Then::AskInPieces:
          // Seven bytes, only part of the header, then a pause of 5ms before the rest arrives.
          client->Send(Frame(next.begin(), next.begin() + 7));
          std::this_thread::sleep_for(5ms);
          client->Send(Frame(next.begin() + 7, next.end()));
          break;
        case Then::Close:
          client->Close();
          break;
        case Then::CloseInHeader:
          client->Send(Frame(next.begin(), next.begin() + 7));
          client->Close();
          break;
        case Then::Stop:
          // Stopping must drop this connection at once, so the count is zero right away and the
          // client reads the end of the stream before the listener is started again.
          server->SetActive(false);
          EXPECT_EQ(server->ServerConnectionCount(), 0);
          EXPECT_TRUE(client->Receive().empty()) << "the end of the stream";
          server->SetActive(true);
          ASSERT_EQ(server->State(), nxsStarted);
          break;
      }
      if (row.then == Then::Ask || row.then == Then::AskLater || row.then == Then::AskInPieces) {
        ASSERT_NO_FATAL_FAILURE(expectEcho(100 + round));
        continue;
      }
      // The closing rows, and the stop row once it has restarted, must end with no server
      // connections left.
      EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 0; }));
      break;
    }
  }
}

// Clients asking at the same time, more of them than server threads: a
// thread waiting on the connection it just answered must never keep the
// others waiting, also with a single thread.
TEST_F(TcpEndToEnd, ConnectionsAskingAtOnceAreAllServed) {
  // Six clients each ask 200 times, more clients than server threads in every row.
  constexpr int kClients = 6;
  constexpr int kRounds = 200;
  for (int32_t threads : {1, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " server threads");
    // The listener is restarted with each thread limit, 1, 2 and 8, while the same test body runs.
    server->SetActive(false);
    server->SetMaxServerThreads(threads);
    server->SetActive(true);
    ASSERT_EQ(server->State(), nxsStarted);
    std::vector<std::unique_ptr<TRawClient>> clients;
    std::vector<TnxSessionID> sessions;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(Dial());
      ASSERT_NO_FATAL_FAILURE(sessions.push_back(LogInRaw(*clients.back())));
    }
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kClients; ++i) {
      // Each asker stops at its first failure, adding one to wrong, so a stalled or bad reply does
      // not hang the other threads.
      askers.emplace_back([&, i] {
        TRawClient& client = *clients[i];
        for (int round = 0; round < kRounds; ++round) {
          // Sizes run from 1 to 200: client 2 in round 5 sends 1 + (62 + 5) % 200 = 68 bytes.
          const Frame payload = TcpTransportPattern(1 + (i * 31 + round) % 200);
          client.Send(TPeerFrame{.Type = nxmtRequest, .TransportID = client.Transport, .SessionID = sessions[i],
                                 .MsgID = kTcpTransportEcho, .Payload = payload});
          if (!platform::WaitReadable(client.Fd(), 20000)) {
            wrong.fetch_add(1);
            return;
          }
          const Frame answer = client.Receive();
          if (answer.size() < nxHeaderSize || Frame(answer.begin() + nxHeaderSize, answer.end()) != payload) {
            wrong.fetch_add(1);
            return;
          }
          answered.fetch_add(1);
        }
      });
    }
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRounds);
    // The server never used more threads than the current limit, even while threads wait on the
    // connections they just answered.
    EXPECT_LE(server->ServerThreadCount(), threads);
  }
}

// The server's handler asks the requesting client back on its callback
// connection and answers with what the client answered.
class TAskingBackHandler : public testing::TTestCommandHandler {
  REVUROV_COMPONENT_CLASS(TAskingBackHandler, testing::TTestCommandHandler)
  using TTestCommandHandler::TTestCommandHandler;

  // Message id that this handler answers by asking the client back; any other id goes to the base
  // test handler.
  static constexpr TnxMsgID kAskBack = 0x40;

  void bchHandleMessage(const TnxDataMessage& aMessage) override {
    if (aMessage.dmMsg != kAskBack) return TTestCommandHandler::bchHandleMessage(aMessage);
    TTcpTransportReply reply;
    // Without a callback connection for the current session, a reply with a nonzero error code and
    // no data is sent instead.
    auto callback = TnxBaseTransport::GetSessionCallback();
    if (!callback) return TnxBaseTransport::Reply(aMessage.dmMsg, 0xDEAD, nullptr, 0);
    // The incoming data is sent back to the client as an echo request with a timeout of 5000, and
    // the client's answer code and data are relayed as this message's reply.
    callback->Request(0, kTcpTransportEcho, 5000, aMessage.dmData.get(), static_cast<int32_t>(aMessage.dmDataLen),
                      &TTcpTransportReply::Callback, &reply);
    TnxBaseTransport::Reply(aMessage.dmMsg, reply.code, reply.data.data(), static_cast<int32_t>(reply.data.size()));
  }
};

// A server connection waits only briefly for a client's next request after
// a reply; the answer to a request of the server on a callback connection
// is awaited as long as the request allows.
TEST_F(TcpEndToEnd, AClientsLateAnswerOnItsCallbackConnectionReachesTheServer) {
  // The asking handler is a component too, freed through TComponent::Free at the end of the test.
  struct FreedAsking {
    void operator()(TAskingBackHandler* aHandler) const { platform::TComponent::Free(aHandler); }
  };
  std::unique_ptr<TAskingBackHandler, FreedAsking> asking(Make<TAskingBackHandler>(u"A"));
  server->SetActive(false);
  server->SetCommandHandler(asking.get());
  server->SetActive(true);
  ASSERT_EQ(server->State(), nxsStarted);
  client.reset(Make<TnxIPv4Transport>(u"C"));
  client->SetServerName(u"127.0.0.1");
  client->SetPort(server->ListeningPort());
  client->SetHeartbeatInterval(0);
  // One callback thread and the fixture's handler let the client answer the server's echo
  // requests, scripted below to answer at once or late.
  client->SetCallbackThreadCount(1);
  client->SetCommandHandler(handler.get());
  client->SetActive(true);
  ASSERT_EQ(client->State(), nxsStarted);
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(session), 0u);
  const Frame data = TcpTransportPattern(300);
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "answered late" : "answered at once");
    handler->Script(kTcpTransportEcho, testing::Injected(late ? testing::TReplyKind::rkLate : testing::TReplyKind::rkEcho));
    TTcpTransportReply reply;
    // The request runs on its own thread because in the late row the test must release the held
    // answer while it is outstanding.
    std::thread asker([&] {
      client->Request(0, session, 0, TAskingBackHandler::kAskBack, 10000, data.data(),
                      static_cast<int32_t>(data.size()), &TTcpTransportReply::Callback, &reply);
    });
    if (late) {
      // Waits until the handler holds exactly one late answer before the pause, so the delay is
      // measured from when the request actually arrived.
      EXPECT_TRUE(Within(20s, [&] { return handler->LateHeld() == 1; }));
      std::this_thread::sleep_for(50ms);  // far beyond the server's wait after a reply
      handler->ReleaseLate();
    }
    asker.join();
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(reply.data == data) << reply.data.size();
  }
  // The client goes first, then the server is stopped and set back to the fixture's handler, so
  // nothing points at the asking handler when it is freed at the end of the scope.
  client.reset();
  server->SetActive(false);
  server->SetCommandHandler(handler.get());
}

TEST_F(TcpEndToEnd, TheHostIsWhatFollowsTheLastAt) {
  const struct {
    const char16_t* name;
    bool toTheServer;  // else to a port nobody listens on
    // Log-in result per name: the host is the text after the last '@', so an empty host or an
    // unresolvable one gives nxeServerNotFound, as does the right name on a closed port.
    uint32_t result;
  } rows[] = {
      {u"TcpServer@127.0.0.1", true, 0},
      {u"127.0.0.1", true, 0},
      {u"Tcp@Server@127.0.0.1", true, 0},
      {u"localhost", true, 0},
      {u"127.0.0.1@no-such-host.invalid", true, nxeServerNotFound},
      {u"TcpServer@", true, nxeServerNotFound},
      {u"TcpServer@127.0.0.1", false, nxeServerNotFound},
  };
  for (const auto& row : rows) {
    // The char16_t name is narrowed one unit at a time for the trace, which is enough for these
    // ASCII names.
    SCOPED_TRACE(std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)));
    StartClient(row.name, row.toTheServer ? server->ListeningPort() : AClosedPortForTests());
    TnxSessionID session = 0;
    EXPECT_EQ(LogIn(session), row.result);
    client.reset();
  }
}

TEST_F(TcpEndToEnd, AStoppedServerFailsTheNextRequestWith11276) {
  StartClient(u"127.0.0.1", server->ListeningPort());
  TnxSessionID session = 0;
  ASSERT_EQ(LogIn(session), 0u);
  // One echo succeeds first, so the later failure comes from the stop and not from a bad session.
  ASSERT_EQ(Echo(session, TcpTransportPattern(10)).code, 0u);
  server->SetActive(false);
  // After the server stops, the client's next request must fail with nxeLostConnection instead of
  // waiting.
  EXPECT_EQ(Echo(session, TcpTransportPattern(10)).code, nxeLostConnection);
}

TEST_F(TcpEndToEnd, APeerThatStopsReadingIsDroppedAfterTheLostConnectionTimeout) {
  server->SetActive(false);
  // A short lost-connection timeout and only two threads, so a thread stuck sending to this peer
  // would leave just one to serve others.
  server->SetLostConnectionTimeout(200);
  server->SetMaxServerThreads(2);
  server->SetActive(true);
  auto reader = Dial();
  reader->Open();
  const Frame login = reader->Login(testing::EncipheredLogin(u"admin", u"secret"), reader->Transport);
  const TnxSessionID session = nxLoadHeader(login.data()).bhSessionID;
  // 16 MiB to echo, and the answer is never read.
  reader->Send(TPeerFrame{.Type = nxmtRequest, .TransportID = reader->Transport, .SessionID = session, .MsgID = kTcpTransportEcho,
                          .Payload = TcpTransportPattern(16 << 20)});
  // The server must give up on the unread reply and drop the connection once the lost-connection
  // timeout passes.
  EXPECT_TRUE(Within(20s, [&] { return server->ServerConnectionCount() == 0; }));
  // The thread that was sending serves others again.
  StartClient(u"127.0.0.1", server->ListeningPort());
  TnxSessionID other = 0;
  ASSERT_EQ(LogIn(other), 0u);
  EXPECT_EQ(Echo(other, TcpTransportPattern(1000)).code, 0u);
}

// ---- processes that are killed ----

// The child lives until it is killed, but never longer than this.
[[noreturn]] void LingerThenExit() {
  // Sleeps 60s, then ends the process at once with code 0, so a child that is never killed still
  // goes away.
  std::this_thread::sleep_for(60s);
  platform::ExitProcessNow(0);
}

TEST_F(TcpListener, AKilledClientProcessIsDroppedWithinTheLostConnectionTimeout) {
  server->SetActive(false);
  server->SetLostConnectionTimeout(2000);
  server->SetActive(true);
  const uint16_t port = server->ListeningPort();
  // After the fork the child connects on its own; pid 0 marks the child, and any other
  // non-negative pid marks the parent.
  const int32_t pid = platform::ForkProcess();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the raw peer here: the child has none of the server's threads.
    const int fd = platform::TcpConnect({platform::kInet4Loopback, port}, 3000);
    TRawClient peer(fd);
    // A failed Open in the child is ignored so the child still reaches the linger and never
    // returns into the test framework.
    try {
      if (fd >= 0) peer.Open();
    } catch (...) {
    }
    LingerThenExit();  // inside the peer's scope: the kill closes its socket
  }
  testing::TChildProcess child(pid);
  // The child's connection must be counted before the kill, or the later drop to zero would prove
  // nothing.
  ASSERT_TRUE(Within(10s, [&] { return server->ServerConnectionCount() == 1; }));
  child.Kill();
  // Must be dropped within 3s, a margin over the 2000 lost-connection timeout set above.
  EXPECT_TRUE(Within(3s, [&] { return server->ServerConnectionCount() == 0; }));
  // The listener goes on serving others.
  auto bystander = Dial();
  ExpectServed(*bystander);
}

// The child's server, on the port its one argument names.
int TcpServerChildEntry(const std::vector<std::string>& aArgs) {
  // Returns 2 for a wrong argument count and 1 if the server fails to start; otherwise it never
  // returns.
  if (aArgs.size() != 1) return 2;
  // The spawned process starts the low-level library itself, since none of the parent's start-up
  // carries over.
  nxLowLevelStartup();
  // The handler is declared before the server, so the server, which points at it, is destroyed
  // first.
  std::unique_ptr<testing::TTestCommandHandler, void (*)(testing::TTestCommandHandler*)> handler(
      nullptr, [](testing::TTestCommandHandler* h) { platform::TComponent::Free(h); });
  WinsockTransport server;
  try {
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    server.reset(Make<TnxIPv4Transport>(u"S"));
    server->SetServerName(u"TcpServer");
    server->SetMode(nxtmListen);
    server->SetPort(static_cast<uint16_t>(std::stoi(aArgs[0])));
    server->SetHeartbeatInterval(0);
    server->SetListenAddresses(TcpTransportLines({u"127.0.0.1"}));
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
  } catch (...) {
    return 1;
  }
  LingerThenExit();  // inside the server's scope: it runs until the kill
}
// Registers the entry under the name that SpawnChild uses below to start the child.
REVUROV_CHILD_ENTRY("tcp-server", TcpServerChildEntry);

class TcpKilledServer : public testing::LibraryStarted {};

TEST_F(TcpKilledServer, AKilledServerProcessFailsTheNextRequestWith11276) {
  // The child is told to listen on a port that was closed when picked, so the client knows the
  // port before the child binds it.
  const uint16_t port = AClosedPortForTests();
  const int32_t pid = testing::SpawnChild("tcp-server", {std::to_string(port)});
  ASSERT_GT(pid, 0);
  testing::TChildProcess child(pid);
  WinsockTransport client(Make<TnxIPv4Transport>(u"C"));
  client->SetServerName(u"127.0.0.1");
  client->SetPort(port);
  client->SetHeartbeatInterval(0);
  client->SetActive(true);
  TnxSessionID session = 0;
  int32_t version = 0;
  // The child may still be starting to listen.
  ASSERT_TRUE(Within(10s, [&] {
    const int fd = platform::TcpConnect({platform::kInet4Loopback, port}, 1000);
    platform::CloseSocket(fd);
    return fd >= 0;
  }));
  ASSERT_EQ(client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session), 0u);
  const Frame data{1, 2, 3};
  TTcpTransportReply reply;
  client->Request(0, session, 0, kTcpTransportEcho, 0, data.data(), 3, &TTcpTransportReply::Callback, &reply);
  ASSERT_EQ(reply.code, 0u);
  // After the kill, the next request must fail with nxeLostConnection instead of hanging.
  child.Kill();
  reply = TTcpTransportReply{};
  client->Request(0, session, 0, kTcpTransportEcho, 0, data.data(), 3, &TTcpTransportReply::Callback, &reply);
  EXPECT_EQ(reply.code, nxeLostConnection);
}

class TcpSocketUse : public testing::LibraryStarted {};

TEST_F(TcpSocketUse, EveryTransportHoldsOneCountFromInitialisationToDeactivation) {
  // Requires the count to start at zero, so every change below is caused by these two transports
  // alone.
  const int32_t before = nxWinsockUseCount();
  ASSERT_EQ(before, 0) << "no transport of another test is alive";
  WinsockTransport first(Make<TnxIPv4Transport>(u"A"));
  WinsockTransport second(Make<TnxIPv4Transport>(u"B"));
  for (auto* transport : {first.get(), second.get()}) {
    transport->SetServerName(u"TcpServer");
    transport->SetMode(nxtmListen);
    transport->SetPort(0);
    transport->SetListenAddresses(TcpTransportLines({u"127.0.0.1"}));
  }
  // Creating and configuring a transport takes no count; only activation does.
  EXPECT_EQ(nxWinsockUseCount(), before) << "created, not initialised";
  first->SetActive(true);
  EXPECT_EQ(nxWinsockUseCount(), before + 1);
  second->SetActive(true);
  EXPECT_EQ(nxWinsockUseCount(), before + 2);
  first->SetActive(false);
  EXPECT_EQ(nxWinsockUseCount(), before + 1);
  // A second deactivation of an already stopped transport must not give back a count it no longer
  // holds.
  first->SetActive(false);
  EXPECT_EQ(nxWinsockUseCount(), before + 1) << "a second deactivation gives nothing back";
  // Destroying a transport that is still started releases its count.
  second.reset();
  EXPECT_EQ(nxWinsockUseCount(), before) << "destroyed while started";

  // A listener without a server name fails its initialisation and keeps
  // no count.
  first->SetServerName(u"");
  EXPECT_THROW(first->SetActive(true), EnxBaseException);
  EXPECT_EQ(nxWinsockUseCount(), before);

  // Cleanup with no count held does nothing, then Startup takes one and Cleanup gives it back, so
  // the count ends where it began.
  nxWinsockCleanup();
  nxWinsockStartup();
  nxWinsockCleanup();
  EXPECT_EQ(nxWinsockUseCount(), before) << "a give without a take changes nothing";
}

class TcpSettings : public testing::LibraryStarted {
 protected:
  // A fresh, inactive transport per test, freed when the fixture goes away.
  WinsockTransport transport{Make<TnxIPv4Transport>(u"T")};
};

TEST_F(TcpSettings, CreatedWithNormalPrioritiesAndNoListenAddresses) {
  EXPECT_EQ(transport->ListenThreadPriority(), platform::TThreadPriority::tpNormal);
  EXPECT_EQ(transport->BroadcastThreadPriority(), platform::TThreadPriority::tpNormal);
  EXPECT_EQ(transport->ListenAddresses().Count(), 0);
  EXPECT_EQ(transport->ConnectionFilter(), nullptr);
}

TEST_F(TcpSettings, ConfigurationKeys) {
  const struct {
    const char* name;
    std::vector<std::pair<const char16_t* , platform::TnxVariant>> values;
    platform::TThreadPriority listen, broadcast;
    std::vector<std::u16string> addresses;
  } rows[] = {
      {"missing keys keep the priorities; addresses become *",
       {},
       platform::TThreadPriority::tpLower,
       platform::TThreadPriority::tpHigher,
       {u"*"}},
      {"ordinals and comma text",
       {{u"ListenThreadPriority", platform::TnxVariant::FromInteger(0)},
        {u"BroadcastThreadPriority", platform::TnxVariant::FromInteger(6)},
        {u"ListenAddresses", platform::TnxVariant::FromString(u"127.0.0.1,10.1.2.3")}},
       platform::TThreadPriority::tpIdle,
       platform::TThreadPriority::tpTimeCritical,
       {u"127.0.0.1", u"10.1.2.3"}},
      {"an ordinal out of range keeps the value",
       {{u"ListenThreadPriority", platform::TnxVariant::FromInteger(7)},
        {u"BroadcastThreadPriority", platform::TnxVariant::FromInteger(-1)},
        {u"ListenAddresses", platform::TnxVariant::FromString(u"*")}},
       platform::TThreadPriority::tpLower,
       platform::TThreadPriority::tpHigher,
       {u"*"}},
  };
  // Missing or out-of-range priority keys keep the earlier values, ordinals 0 and 6 map to tpIdle
  // and tpTimeCritical, and a missing address key resets the list to "*".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport->SetListenThreadPriority(platform::TThreadPriority::tpLower);
    transport->SetBroadcastThreadPriority(platform::TThreadPriority::tpHigher);
    transport->SetListenAddresses(TcpTransportLines({u"1.2.3.4"}));
    testing::TMapConfiguration config;
    for (const auto& [key, value] : row.values) config.values[key] = value;
    transport->LoadConfig(config);
    EXPECT_EQ(transport->ListenThreadPriority(), row.listen);
    EXPECT_EQ(transport->BroadcastThreadPriority(), row.broadcast);
    std::vector<std::u16string> addresses;
    // ListenAddresses() is called on each pass, so the copy reflects the list as loaded by
    // LoadConfig.
    for (int i = 0; i < transport->ListenAddresses().Count(); ++i) addresses.push_back(transport->ListenAddresses()[i]);
    EXPECT_EQ(addresses, row.addresses);
  }

  // An empty list saves as "*", and several addresses join as comma text in their order.
  const struct {
    const char* name;
    std::initializer_list<const char16_t* > addresses;
    const char16_t* saved;
  } saves[] = {{"an empty list saves *", {}, u"*"},
               {"one address", {u"127.0.0.1"}, u"127.0.0.1"},
               {"comma text", {u"127.0.0.1", u"127.0.0.2"}, u"127.0.0.1,127.0.0.2"}};
  for (const auto& row : saves) {
    SCOPED_TRACE(row.name);
    transport->SetListenThreadPriority(platform::TThreadPriority::tpLowest);
    transport->SetBroadcastThreadPriority(platform::TThreadPriority::tpHighest);
    transport->SetListenAddresses(TcpTransportLines(row.addresses));
    testing::TMapConfiguration saved;
    transport->SaveConfig(saved);
    // tpLowest saves as ordinal 1 and tpHighest as 5.
    EXPECT_EQ(saved.values.at(u"ListenThreadPriority").AsInt64(), 1);
    EXPECT_EQ(saved.values.at(u"BroadcastThreadPriority").AsInt64(), 5);
    EXPECT_EQ(saved.values.at(u"ListenAddresses").AsString(), row.saved);
    // The Port key comes from the pooled part of the settings, saved along with the transport's
    // own keys.
    EXPECT_EQ(saved.values.count(u"Port"), 1u) << "the pooled keys come first";
  }
}

TEST_F(TcpSettings, SettingsListEndsWithTheTransportsOwn) {
  testing::TListedSettings list;
  transport->GetConfigSettings(list);
  ASSERT_GE(list.items.size(), 3u);
  const struct {
    const char16_t* name;
    TnxSettingType type;
    const char16_t* def;
  } rows[] = {{u"ListenThreadPriority", nxstThreadPriority, u"tpNormal"},
              {u"BroadCastThreadPriority", nxstThreadPriority, u"tpNormal"},
              {u"ListenAddresses", nxstString, u"*"}};
  // Only the last three listed items are checked; those before them come from the pooled part.
  const size_t first = list.items.size() - 3;
  for (size_t i = 0; i < 3; ++i) {
    const TnxBaseSetting& setting = *list.items[first + i];
    EXPECT_EQ(setting.fName, rows[i].name);
    EXPECT_EQ(setting.fPropertyName, rows[i].name);
    EXPECT_EQ(setting.fSettingType, rows[i].type);
    EXPECT_EQ(setting.fDefaultValue.AsString(), rows[i].def);
  }
}

TEST_F(TcpSettings, SettingsStreamRoundTrip) {
  TnxMemoryStream stream;
  {
    // The source writes its settings within this scope and is freed before the stream is read
    // back.
    WinsockTransport source{Make<TnxIPv4Transport>(u"S")};
    source->SetPort(18001);
    source->SetListenThreadPriority(platform::TThreadPriority::tpHighest);
    source->SetBroadcastThreadPriority(platform::TThreadPriority::tpIdle);
    TnxWriter writer(stream);
    source->SaveSettingsToStream(writer);
  }
  stream.SetPosition(0);
  TnxReader reader(stream);
  transport->LoadSettingsFromStream(reader);
  EXPECT_EQ(transport->Port(), 18001);
  EXPECT_EQ(transport->ListenThreadPriority(), platform::TThreadPriority::tpHighest);
  EXPECT_EQ(transport->BroadcastThreadPriority(), platform::TThreadPriority::tpIdle);
}

TEST_F(TcpSettings, SettingsStreamVersions) {
  const struct {
    const char* name;
    int32_t version;
    std::vector<std::u16string> strings;
    // An error of 0 means the stream is accepted; other rows expect that error code from the
    // thrown exception.
    uint32_t error;  // 0: taken
    uint16_t port;
    platform::TThreadPriority listen, broadcast;
  } rows[] = {
      {"1: the port follows", 1, {}, 0, 17002, platform::TThreadPriority::tpLower, platform::TThreadPriority::tpHigher},
      {"2: both priorities by name",
       2,
       {u"tpLowest", u"tpTimeCritical"},
       0,
       16000,
       platform::TThreadPriority::tpLowest,
       platform::TThreadPriority::tpTimeCritical},
      {"2: names match without regard to case",
       2,
       {u"TPIDLE", u"tphighest"},
       0,
       16000,
       platform::TThreadPriority::tpIdle,
       platform::TThreadPriority::tpHighest},
      {"2: an unknown name", 2, {u"tpNormal", u"tpFastest"}, nxeIncompatibleStream, 0, {}, {}},
      {"3 is unknown", 3, {}, nxeIncompatibleStream, 0, {}, {}},
      {"0 is unknown", 0, {}, nxeIncompatibleStream, 0, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxMemoryStream stream;
    {
      WinsockTransport source{Make<TnxIPv4Transport>(u"S")};
      TnxWriter writer(stream);
      // Writes only the pooled base part, then hand-writes the version and whatever that version
      // is meant to carry after it.
      source->TnxBasePooledTransport::SaveSettingsToStream(writer);
      writer.WriteInteger(row.version);
      // Version 1 carries only a port, 17002, which replaces the base part's, while the priorities
      // stay as the target set them.
      if (row.version == 1) writer.WriteInteger(int32_t{17002});
      for (const auto& text : row.strings) writer.WriteString(text);
    }
    stream.SetPosition(0);
    WinsockTransport target{Make<TnxIPv4Transport>(u"T")};
    // tpLower and tpHigher stay in place when the stream carries no priorities, as in version 1.
    target->SetListenThreadPriority(platform::TThreadPriority::tpLower);
    target->SetBroadcastThreadPriority(platform::TThreadPriority::tpHigher);
    TnxReader reader(stream);
    // Rows with an unknown version or priority name must throw nxeIncompatibleStream; reaching
    // ADD_FAILURE means the stream was wrongly accepted.
    if (row.error) {
      try {
        target->LoadSettingsFromStream(reader);
        ADD_FAILURE() << "taken";
      } catch (const EnxBaseException& e) {
        EXPECT_EQ(e.ErrorCode(), row.error);
      }
      continue;
    }
    target->LoadSettingsFromStream(reader);
    // In the version 2 rows, 16000 is the port the base part carried from the freshly made source.
    EXPECT_EQ(target->Port(), row.port);
    EXPECT_EQ(target->ListenThreadPriority(), row.listen);
    EXPECT_EQ(target->BroadcastThreadPriority(), row.broadcast);
  }
}

TEST_F(TcpSettings, PrioritiesChangeOnlyWhileInactive) {
  transport->SetServerName(u"TcpServer");
  transport->SetMode(nxtmListen);
  transport->SetPort(0);
  transport->SetHeartbeatInterval(0);
  transport->SetListenAddresses(TcpTransportLines({u"127.0.0.1"}));
  transport->SetActive(true);
  // While the transport is active, both priority setters must throw.
  EXPECT_ANY_THROW(transport->SetListenThreadPriority(platform::TThreadPriority::tpHighest));
  EXPECT_ANY_THROW(transport->SetBroadcastThreadPriority(platform::TThreadPriority::tpHighest));
  transport->SetActive(false);
  // Once inactive, the same setter succeeds and its value sticks.
  transport->SetListenThreadPriority(platform::TThreadPriority::tpHighest);
  EXPECT_EQ(transport->ListenThreadPriority(), platform::TThreadPriority::tpHighest);
}

// A "*" anywhere wins over the addresses with it, blank entries are skipped, an empty result
// becomes "*", and each address is trimmed of surrounding spaces.
TEST(TcpNames, EffectiveListenAddresses) {
  const struct {
    const char* name;
    std::vector<const char16_t*> list;
    std::vector<std::u16string> effective;
  } rows[] = {
      {"none", {}, {u"*"}},
      {"an address, a blank entry and a star", {u"127.0.0.1", u"  ", u"*"}, {u"*"}},
      {"blank entries only", {u"", u" "}, {u"*"}},
      {"two addresses, trimmed", {u" 127.0.0.1", u"127.0.0.2 "}, {u"127.0.0.1", u"127.0.0.2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::TStringList list;
    for (const auto* entry : row.list) list.Add(entry);
    EXPECT_EQ(nxEffectiveListenAddresses(list), row.effective);
  }
}

}  // namespace
}  // namespace revurov
