// Routing paths of three entries written and read through InxWriter and
// InxReader, against the same calls made on TnxWriter and TnxReader
// directly: what the interfaces cost.
#include <benchmark/benchmark.h>

#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/rtl_exception.h"
#include "transport/remoting/interfaced_filer.h"
#include "transport/remoting/remoting_types.h"
#include "transport/remoting/startup.h"

namespace {

using namespace revurov;

const TnxRoutingPath& ThreeEntries() {
  // Built once on first use inside a function-local static, so the timed loops only take a
  // reference and never pay for building the path.
  static const TnxRoutingPath path = [] {
    TnxRoutingPath p;
    for (uint32_t i = 1; i <= 3; ++i) {
      platform::TGUID server = platform::nxGuid("{5E5E5E5E-0000-4000-8000-0123456789AB}");
      platform::TGUID instance = platform::nxGuid("{1A1A1A1A-0000-4000-8000-BA9876543210}");
      // Adding i to the server's D1 and setting the instance's D2 to i makes the three entries
      // differ, for i = 1, 2 and 3.
      server.D1 += i;
      instance.D2 = static_cast<uint16_t>(i);
      p.push_back({server, instance});
    }
    return p;
  }();
  return path;
}

// The routine's calls, made on the tagged writer itself.
void WriteDirect(TnxWriter& w, const TnxRoutingPath& path) {
  // An empty path is written as a single vaNil value rather than as an empty list; ReadDirect
  // tests for that marker first.
  if (path.empty()) {
    w.WriteValue(vaNil);
    return;
  }
  w.WriteListBegin();
  w.WriteInteger(static_cast<int64_t>(path.size()));
  for (const TnxObjectIdentity& e : path) {
    w.WriteGuid(e.oiServerID);
    w.WriteGuid(e.oiInstanceID);
  }
  w.WriteListEnd();
}

void ReadDirect(TnxReader& r, TnxRoutingPath& path) {
  // Cleared first because the read benchmarks pass the same vector every iteration; it keeps its
  // capacity, so reserve allocates only on the first read.
  path.clear();
  if (r.NextValue() == vaNil) {
    // Consumes the nil marker that NextValue reported, leaving the path empty.
    r.ReadValue();
    return;
  }
  r.ReadListBegin();
  const int32_t count = r.ReadInteger();
  // The count is checked before reserve, so a negative or oversized count from the stream throws
  // EReadError instead of reserving; the product is taken in 64 bits so it cannot overflow.
  if (count < 0 || int64_t{count} * 42 > r.BytesLeft()) throw platform::EReadError(u"count");
  path.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TnxObjectIdentity e;
    e.oiServerID = r.ReadGuid();
    e.oiInstanceID = r.ReadGuid();
    path.push_back(e);
  }
  r.ReadListEnd();
}

// Encoded once with WriteDirect and never freed, so both read benchmarks decode the very same
// bytes.
TnxMemoryStream& Encoded() {
  static TnxMemoryStream* s = [] {
    auto* m = new TnxMemoryStream(-1);
    TnxWriter w(*m);
    WriteDirect(w, ThreeEntries());
    w.FlushBuffer();
    return m;
  }();
  return *s;
}

void BM_WriteOurs(benchmark::State& state) {
  TnxMemoryStream s(-1);
  for (auto _ : state) {
    // Rewinding each iteration overwrites the same bytes, so the stream does not grow with the
    // iteration count.
    s.SetPosition(0);
    TnxWriter w(s);
    TnxInterfacedWriter writer(w);
    nxWriteRoutingPath(writer, ThreeEntries());
    w.FlushBuffer();
  }
}

void BM_WriteDirect(benchmark::State& state) {
  TnxMemoryStream s(-1);
  for (auto _ : state) {
    s.SetPosition(0);
    TnxWriter w(s);
    WriteDirect(w, ThreeEntries());
    w.FlushBuffer();
  }
}

void BM_ReadOurs(benchmark::State& state) {
  TnxMemoryStream& s = Encoded();
  TnxRoutingPath path;
  for (auto _ : state) {
    // Each iteration reads from the start of the shared encoded stream.
    s.SetPosition(0);
    TnxReader r(s);
    TnxInterfacedReader reader(r);
    nxReadRoutingPath(reader, path);
    // Keeps the compiler from dropping the decoded path as unused.
    benchmark::DoNotOptimize(path.data());
  }
}

void BM_ReadDirect(benchmark::State& state) {
  TnxMemoryStream& s = Encoded();
  TnxRoutingPath path;
  for (auto _ : state) {
    s.SetPosition(0);
    TnxReader r(s);
    ReadDirect(r, path);
    benchmark::DoNotOptimize(path.data());
  }
}

BENCHMARK(BM_WriteOurs)->Name("write/ours");
BENCHMARK(BM_WriteDirect)->Name("write/peer:direct");
BENCHMARK(BM_ReadOurs)->Name("read/ours");
BENCHMARK(BM_ReadDirect)->Name("read/peer:direct");

}  // namespace

int main(int argc, char** argv) {
  // The guard lives until main returns, so every benchmark runs inside it.
  revurov::TnxRemotingStartupGuard remoting;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
