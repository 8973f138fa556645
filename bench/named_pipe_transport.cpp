// A 64-byte request through the named-pipe transport (our pooled client
// against our listener, whose handler echoes it as it is) against a blocking
// ping-pong of the same frames over a plain local stream socket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/echo_handler.h"
#include "lowlevel/startup.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/rtl/endian.h"
#include "platform/socket.h"
#include "transport/named_pipe/named_pipe_transport.h"
#include "transport/wire_header.h"

namespace {

using namespace revurov;

// Measures round trips of a request through the named-pipe transport, from a client connected to a
// listening server whose echo handler returns the request. The comparison is a hand-written echo
// over a local stream socket that reads and writes whole frames. OurPair owns the server, client
// and handler, and connects once before the timed loop. RawUnix starts an echo thread and
// connects, then in each iteration sends a request frame and reads back the reply header and body.
// The body size is the benchmark argument.
constexpr TnxMsgID kEcho = 0x10;

// Loops because a socket read may return fewer bytes than asked. End of stream or an error returns
// false, which ends the echo thread or aborts the client.
bool ReadExactly(int aFd, void* aBuffer, size_t aCount) {
  auto* bytes = static_cast<uint8_t*>(aBuffer);
  while (aCount > 0) {
    const int64_t n = platform::SocketRead(aFd, bytes, aCount);
    if (n <= 0) return false;
    bytes += n;
    aCount -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int aFd, const void* aBuffer, size_t aCount) {
  const platform::TSocketBuffer buffer{aBuffer, aCount};
  return platform::SocketWriteAll(aFd, &buffer, 1);
}

// A frame is the header plus aBody bytes of 0x5A, and bhLength covers the whole frame; for aBody
// 64 that is nxHeaderSize + 64.
std::vector<uint8_t> RequestFrame(uint32_t aBody) {
  std::vector<uint8_t> frame(nxHeaderSize + aBody, 0x5A);
  TnxBaseHeader h;
  h.bhSessionID = 7;
  h.bhVersion = nxClientMessageVersion;
  h.bhMsgID = kEcho;
  h.bhLength = static_cast<uint32_t>(frame.size());
  h.bhParts = nxPipeParts(h.bhLength);
  h.bhMsgType = nxmtRequest;
  nxStoreHeader(h, frame.data());
  return frame;
}

// Maps the process id into 1024..61023, so processes whose ids differ modulo 60000 use different
// ports.
uint16_t BenchPort() { return static_cast<uint16_t>(1024 + platform::CurrentProcessId() % 60000); }

class OurPair {
public:
  // The server is activated before the client connects, and the session comes from
  // EstablishConnection; a non-zero result aborts.
  OurPair() {
    nxLowLevelStartup();
    handler_ = new bench::TEchoHandler(nullptr);
    server_ = new TnxNamedPipeTransport(nullptr);
    server_->SetName(u"BenchServer");
    server_->SetServerName(u"BenchServer");
    server_->SetMode(nxtmListen);
    server_->SetPort(BenchPort());
    server_->SetHeartbeatInterval(0);
    server_->SetCommandHandler(handler_);
    server_->SetActive(true);
    client_ = new TnxNamedPipeTransport(nullptr);
    client_->SetName(u"BenchClient");
    client_->SetServerName(u"BenchServer");
    client_->SetPort(BenchPort());
    client_->SetHeartbeatInterval(0);
    client_->SetActive(true);
    int32_t version = 0;
    if (client_->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session_) != 0) std::abort();
  }
  // Frees the client, then the server, then the handler, and only then shuts down the low-level
  // layer.
  ~OurPair() {
    platform::TComponent::Free(client_);
    platform::TComponent::Free(server_);
    platform::TComponent::Free(handler_);
    nxLowLevelShutdown();
  }
  // Request reports the reply through Received, which stores its length in size. A reply length
  // unlike the request's aborts, and so does a size left at -1.
  void Request(const std::vector<uint8_t>& aData) {
    int64_t size = -1;
    client_->Request(0, session_, 0, kEcho, 0, aData.data(), static_cast<int32_t>(aData.size()), &Received, &size);
    if (size != static_cast<int64_t>(aData.size())) std::abort();
  }

private:
  // The cookie is the address of Request's size variable; a non-zero reply code aborts.
  static void Received(TnxMsgID, uint32_t aCode, const void*, int32_t aLen, void* aCookie) {
    if (aCode != 0) std::abort();
    *static_cast<int64_t*>(aCookie) = aLen;
  }

  bench::TEchoHandler* handler_;
  TnxNamedPipeTransport* server_;
  TnxNamedPipeTransport* client_;
  TnxSessionID session_ = 0;
};

void Ours(benchmark::State& state) {
  OurPair pair;
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) pair.Request(data);
}

// One echo thread on one accepted local stream socket.
void RawUnix(benchmark::State& state) {
  const std::string name = "bench-raw-unix-" + std::to_string(platform::CurrentProcessId());
  const int listener = platform::LocalListen(name, 1);
  if (listener < 0) std::abort();
  std::thread echo([listener] {
    const int fd = platform::LocalAccept(listener);
    std::vector<uint8_t> frame;
    for (;;) {
      uint8_t header[nxHeaderSize];
      if (!ReadExactly(fd, header, sizeof header)) break;
      TnxBaseHeader h = nxLoadHeader(header);
      // The frame is sized from bhLength, and the body is read in after the header slot, where the
      // reply header is then stored.
      frame.resize(h.bhLength);
      if (!ReadExactly(fd, frame.data() + nxHeaderSize, h.bhLength - nxHeaderSize)) break;
      h.bhMsgType = nxmtReply;
      nxStoreHeader(h, frame.data());
      if (!WriteAll(fd, frame.data(), frame.size())) break;
    }
    platform::CloseSocket(fd);
  });
  const int fd = platform::LocalConnect(name);
  if (fd < 0) std::abort();
  const auto request = RequestFrame(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    uint8_t header[nxHeaderSize];
    if (!WriteAll(fd, request.data(), request.size())) std::abort();
    if (!ReadExactly(fd, header, sizeof header)) std::abort();
    // Takes the word at byte 16 of the reply header as the whole frame's length and subtracts the
    // header size to get the body length.
    reply.resize(platform::LoadU32(header + 16) - nxHeaderSize);
    if (!ReadExactly(fd, reply.data(), reply.size())) std::abort();
    benchmark::DoNotOptimize(reply.data());
  }
  // Shutting down the client side makes the echo thread's next read fail, so it leaves its loop
  // and join returns.
  platform::ShutdownSocket(fd);
  echo.join();
  platform::CloseSocket(fd);
  platform::CloseSocket(listener);
}

}  // namespace

BENCHMARK(Ours)->Name("round_trip_64/ours")->Arg(64)->UseRealTime();
BENCHMARK(RawUnix)->Name("round_trip_64/peer:raw_unix")->Arg(64)->UseRealTime();

BENCHMARK_MAIN();
