// One ProcessRequest with a 64-byte payload and a 64-byte reply: through our
// TCP client to our listener on loopback, whose handler echoes the request,
// against a plain blocking-socket ping-pong of the same request and reply
// frames. "Request64_in_place" runs the session's side alone, answered on
// the calling thread. The counters report the standard-heap allocations per
// request (in place, the library heap takes the queued message's node,
// record and data: three per request).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench/echo_handler.h"
#include "bench/frame_ping_pong.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/heap/memory_manager.h"
#include "support/scripted_transport.h"
#include "transport/tcp/tcp_transport.h"

namespace {

std::atomic<long> gNews{0};

}  // namespace

void* operator new(std::size_t aSize) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(aSize ? aSize : 1)) return p;
  throw std::bad_alloc();
}
// gcc 12 at -O2 inlines these into the standard allocators and, knowing
// operator new only as the library's, takes free() of its block for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* aBlock) noexcept { std::free(aBlock); }
void operator delete(void* aBlock, std::size_t) noexcept { std::free(aBlock); }
#pragma GCC diagnostic pop

namespace {

using namespace revurov;
using namespace revurov::testing;

constexpr int kBytes = 64;

struct ComponentFree {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
template <class T>
using ComponentPtr = std::unique_ptr<T, ComponentFree>;

// Our TCP client logged in to our listener, whose handler echoes.
class WirePair {
public:
  WirePair() {
    server->SetServerName(u"BenchServer");
    server->SetMode(nxtmListen);
    server->SetPort(0);
    platform::TStringList addresses;
    addresses.Add(u"127.0.0.1");
    server->SetListenAddresses(addresses);
    server->SetHeartbeatInterval(0);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"BenchServer@127.0.0.1");
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    int32_t version = 0;
    if (client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session) != 0) std::abort();
  }
  ComponentPtr<bench::TEchoHandler> handler{new bench::TEchoHandler(nullptr)};
  ComponentPtr<TnxIPv4Transport> server{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  TnxSessionID session = 0;
};

// Answers on the calling thread, or, given a wire, sends each request over
// it and passes its reply on.
class EchoTransport : public ScriptedTransport {
  REVUROV_COMPONENT_CLASS(EchoTransport, ScriptedTransport)
  using ScriptedTransport::ScriptedTransport;

public:
  WirePair* Wire = nullptr;

  void Request(TnxTransportID, TnxSessionID, TnxThreadPriority aPriority, TnxMsgID aMsgID, uint32_t aTimeout,
               const void* aRequestData, int32_t aRequestDataLen, TnxReplyCallback aReplyCallback,
               void* aReplyCookie) override {
    if (!Wire) {
      aReplyCallback(aMsgID, 0, aRequestData, aRequestDataLen, aReplyCookie);
      return;
    }
    Wire->client->Request(0, Wire->session, aPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                          aReplyCallback, aReplyCookie);
  }
};

struct Setup {
  explicit Setup(bool aOverWire) {
    nxEngineStartup();
    if (aOverWire) {
      wire = std::make_unique<WirePair>();
      transport->Wire = wire.get();
    }
    engine->SetTransport(transport.get());
    transport->SetActive(true);
    engine->SetActive(true);
    TnxAbstractServerObject* opened = nullptr;
    engine->SessionOpenEx(opened, u"bench", u"", u"", 1000, nxRemoteClientVersion);
    session = static_cast<TnxRemoteSession*>(opened);
  }
  std::unique_ptr<WirePair> wire;
  ComponentPtr<EchoTransport> transport{new EchoTransport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  TnxRemoteSession* session = nullptr;
};

Setup& Shared(bool aOverWire) {
  // Live to the end of the process.
  static Setup* inPlace = new Setup(false);
  static Setup* overWire = new Setup(true);
  return aOverWire ? *overWire : *inPlace;
}

void Request(benchmark::State& state, bool aOverWire) {
  TnxRemoteSession& session = *Shared(aOverWire).session;
  const TnxMessageSource source = session.NewSource();
  char payload[kBytes] = {1, 2, 3};
  const long before = gNews.load();
  for (auto _ : state) {
    void* reply = nullptr;
    int32_t len = 0;
    const uint32_t result =
        session.ProcessRequest(source, 0, 0x210, 1000, payload, kBytes, &reply, &len, nmdByteArray, false, nullptr);
    if (result != 0 || len != kBytes) {
      state.SkipWithError("request failed");
      nxFreeMem(reply);
      break;
    }
    benchmark::DoNotOptimize(reply);
    nxFreeMem(reply);
  }
  state.counters["std_allocs_per_request"] =
      benchmark::Counter(static_cast<double>(gNews.load() - before) / static_cast<double>(state.iterations()));
}

void RequestOurs(benchmark::State& state) { Request(state, true); }
void RequestInPlace(benchmark::State& state) { Request(state, false); }

// The same 64 bytes each way, framed as our transport frames them.
void RequestPlainSocket(benchmark::State& state) {
  const std::vector<uint8_t> payload(kBytes, 1);
  bench::RunFramePingPong(state, bench::Frame(0x210, 1, payload), bench::Frame(0x210, 2, payload), 100);
}

BENCHMARK(RequestOurs)->Name("Request64/ours")->UseRealTime();
BENCHMARK(RequestPlainSocket)->Name("Request64/peer:plain_socket")->UseRealTime();
BENCHMARK(RequestInPlace)->Name("Request64_in_place")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
