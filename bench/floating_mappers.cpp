// 10^6 Doubles through the Double -> Int32 checking routine and the
// Double -> ShortString[30] routine, against nearbyint with the same range
// and fraction test, and std::to_chars with 15 significant digits.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/field_mapper_base.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"

namespace {

using namespace revurov;

// Each timed pass maps 10^6 values.
constexpr int kValues = 1'000'000;

// Half of them whole, some outside Int32.
const std::vector<double>& Values() {
  // The values are uniform in [-3e9, 3e9], so about (3e9 − 2147483648) × 2 / 6e9 ≈ 28% lie outside
  // Int32. For each value, one generator draw picks whether it is truncated to a whole number or
  // kept with its fraction, which makes about half of them whole.
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(1210);
    std::uniform_real_distribution<double> d(-3e9, 3e9);
    std::vector<double> v(kValues);
    for (auto& x : v) x = (rng() & 1) ? std::trunc(d(rng)) : d(rng);
    return v;
  }();
  return values;
}

// Keeps the descriptors alongside the mapper and its routine, so that they live as long as Method
// is called.
struct Mapping {
  std::unique_ptr<TnxFieldDescriptor> Source, Target;
  std::unique_ptr<TnxBaseFieldMapper> Mapper;
  TnxMappingMethod Method;
};

Mapping SetUp(TnxFieldType aTarget, int32_t aUnits) {
  Mapping m;
  // The source field is a Double; SetUp chooses the target type and size.
  m.Source = std::make_unique<TnxFieldDescriptor>(nullptr, u"S", u"", nxtDouble, 0, 0, false);
  m.Target = std::make_unique<TnxFieldDescriptor>(nullptr, u"T", u"", aTarget, aUnits, 0, false);
  const TnxFieldMapperDescriptor desc(u"S", u"T", dlaFail);
  m.Mapper = TnxBaseFieldMapper::CreateMapper(*m.Source, nullptr, *m.Target, nullptr, &desc, m.Method);
  return m;
}

void Int32Ours(benchmark::State& state) {
  // The startup guard stays alive until after the last Method call.
  TnxFieldMapStartupGuard fieldMap;
  const Mapping m = SetUp(nxtInt32, 0);
  const auto& values = Values();
  int32_t out = 0;
  for (auto _ : state) {
    uint32_t lost = 0;
    for (const double& v : values) {
      lost += m.Method(&v, &out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void Int32Nearbyint(benchmark::State& state) {
  const auto& values = Values();
  int32_t out = 0;
  for (auto _ : state) {
    uint32_t lost = 0;
    for (const double& v : values) {
      double x;
      std::memcpy(&x, &v, 8);
      // The negated range test also rejects NaN, because every comparison with NaN is false. For
      // example, 3e9 fails the range test, and 2.5 fails because trunc gives 2.
      if (!(x >= -2147483648.0 && x <= 2147483647.0) || x != std::trunc(x)) {
        lost += 10002;
      } else {
        // Only whole values inside the range get here, so nearbyint returns the value unchanged
        // before the cast.
        const int32_t y = static_cast<int32_t>(std::nearbyint(x));
        std::memcpy(&out, &y, 4);
      }
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void TextOurs(benchmark::State& state) {
  TnxFieldMapStartupGuard fieldMap;
  // A ShortString of 30 characters; the 32-byte buffer holds a length byte, 30 characters and one
  // spare byte.
  const Mapping m = SetUp(nxtShortString, 30);
  const auto& values = Values();
  uint8_t out[32];
  for (auto _ : state) {
    uint32_t lost = 0;
    for (const double& v : values) {
      lost += m.Method(&v, out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void TextToChars(benchmark::State& state) {
  const auto& values = Values();
  uint8_t out[32];
  for (auto _ : state) {
    for (const double& v : values) {
      char text[32];
      const int n = static_cast<int>(
          std::to_chars(text, text + sizeof text, v, std::chars_format::general, 15).ptr - text);
      // The length goes in byte 0 and the characters follow from byte 1, without a terminator.
      out[0] = static_cast<uint8_t>(n);
      std::memcpy(out + 1, text, n);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

// Results are reported in milliseconds per pass over the 10^6 values.
BENCHMARK(Int32Ours)->Name("double_to_int32_check/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Int32Nearbyint)->Name("double_to_int32_check/peer:nearbyint")->Unit(benchmark::kMillisecond);
BENCHMARK(TextOurs)->Name("double_to_shortstring30/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(TextToChars)->Name("double_to_shortstring30/peer:to_chars")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
