// 10^6 ShortString[40] values into ShortString[40]: in one code page
// against memcpy of the same bytes, and from 1252 into 1250 against the
// two raw ucnv calls that widen and narrow them. 10^6 NullString texts
// into Int32 against from_chars on the same bytes, and 10^6 German date
// texts into Date against strptime plus the day number.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "fieldmap/field_mapper_base.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"

namespace {

using namespace revurov;

// Each run maps this many values per iteration, and every items-processed figure counts them.
constexpr int kValues = 1'000'000;
constexpr int kUnits = 40;
// A slot holds a length byte and then up to 40 single-byte units, so value i starts at byte 41 * i
// of the shared buffer.
constexpr int kLength = kUnits + 1;

// Latin-1 letters of 1252 that 1250 partly lacks, 10 to 40 of them.
const std::vector<uint8_t>& Values() {
  // Built once, on first use, with a fixed seed, so every benchmark in the process maps the same
  // bytes.
  static const std::vector<uint8_t> values = [] {
    std::mt19937 rng(81);
    // Lengths run from 10 to 40 and bytes from 0x20 to 0xFF; the part of a slot past its length
    // stays zero from the vector's fill.
    std::uniform_int_distribution<int> len(10, kUnits);
    std::uniform_int_distribution<int> ch(0x20, 0xFF);
    std::vector<uint8_t> v(size_t{kValues} * kLength);
    for (int i = 0; i < kValues; ++i) {
      uint8_t* p = v.data() + size_t{kLength} * i;
      p[0] = static_cast<uint8_t>(len(rng));
      for (int j = 1; j <= p[0]; ++j) {
        const int c = ch(rng);
        // 0x7F is replaced by 'x', so no value carries that control byte.
        p[j] = static_cast<uint8_t>(c == 0x7F ? 'x' : c);
      }
    }
    return v;
  }();
  return values;
}

// Members are destroyed in reverse order, so Mapper goes before the Target and Source descriptors
// it was created from. Method is filled by CreateMapper through its last argument, and it is what
// the loops call.
struct Mapping {
  std::unique_ptr<TnxFieldDescriptor> Source, Target;
  std::unique_ptr<TnxBaseFieldMapper> Mapper;
  TnxMappingMethod Method;
};

// A ShortString field of 40 units whose locale descriptor overrides the storage code page with
// aCodePage.
std::unique_ptr<TnxFieldDescriptor> Field(const char16_t* aName, uint16_t aCodePage) {
  auto f = std::make_unique<TnxFieldDescriptor>(nullptr, aName, u"", nxtShortString, kUnits, 0, false);
  f->AddLocaleDescriptor()->SetOverrideStorageCodepage(aCodePage);
  return f;
}

Mapping SetUp(uint16_t aSourceCp, uint16_t aTargetCp) {
  Mapping m;
  m.Source = Field(u"S", aSourceCp);
  m.Target = Field(u"T", aTargetCp);
  const TnxFieldMapperDescriptor desc(u"S", u"T", dlaFail);
  // CreateMapper writes the mapping function into m.Method and returns the mapper object, which is
  // kept alongside it.
  m.Mapper = TnxBaseFieldMapper::CreateMapper(*m.Source, nullptr, *m.Target, nullptr, &desc, m.Method);
  return m;
}

void Run(benchmark::State& state, uint16_t aSourceCp, uint16_t aTargetCp) {
  // The startup guard lives for the whole run, around descriptor creation and every mapping call.
  TnxFieldMapStartupGuard fieldMap;
  const Mapping m = SetUp(aSourceCp, aTargetCp);
  const auto& values = Values();
  uint8_t out[kLength];
  for (auto _ : state) {
    // The return values are summed and passed to DoNotOptimize so the calls cannot be dropped; the
    // sum itself is never checked.
    uint32_t lost = 0;
    for (int i = 0; i < kValues; ++i) {
      // Each call reads one 41-byte slot and writes the mapped ShortString into out, which every
      // value reuses.
      lost += m.Method(values.data() + size_t{kLength} * i, out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  // Rates are reported per value, 10^6 items for each pass of the state loop.
  state.SetItemsProcessed(state.iterations() * kValues);
}

void SameOurs(benchmark::State& state) { Run(state, 1252, 1252); }

void SameMemcpy(benchmark::State& state) {
  const auto& values = Values();
  uint8_t out[kLength];
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      const uint8_t* p = values.data() + size_t{kLength} * i;
      // Copies only the length byte and the used units, p[0] + 1 bytes, which is 11 to 41.
      std::memcpy(out, p, size_t{p[0]} + 1);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void ChangeOurs(benchmark::State& state) { Run(state, 1252, 1250); }

void ChangeIcu(benchmark::State& state) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open("windows-1252", &err);
  UConverter* to = ucnv_open("windows-1250", &err);
  const auto& values = Values();
  uint8_t out[kLength];
  // Single-byte code pages give one UChar per byte, so 256 covers the 40 bytes a value has at
  // most.
  UChar wide[256];
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      const uint8_t* p = values.data() + size_t{kLength} * i;
      // ICU calls return at once when err already holds a failure, so it is cleared before each of
      // the two calls.
      err = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(from, wide, 256, reinterpret_cast<const char*>(p + 1), p[0], &err);
      err = U_ZERO_ERROR;
      // The bytes go after the length byte, with room for 40, and the count ucnv_fromUChars
      // returns becomes that length byte, as a ShortString stores it.
      out[0] = static_cast<uint8_t>(ucnv_fromUChars(to, reinterpret_cast<char*>(out + 1), kUnits, wide, n, &err));
      benchmark::DoNotOptimize(out);
    }
  }
  ucnv_close(from);
  ucnv_close(to);
  state.SetItemsProcessed(state.iterations() * kValues);
}

// ---- texts into numbers and dates ----

constexpr int kTextLength = 21;  // NullString[20]

// Int32 texts ("-123456", "42", ...) or German dates ("24.12.2023"), each
// in a NullString[20].
const std::vector<char>& Texts(bool aDates) {
  // Both vectors come from this lambda, each with its own generator seeded 82. Slots are
  // zero-filled, so each text ends in a NUL within its 21 bytes.
  static const auto make = [](bool dates) {
    std::mt19937 rng(82);
    std::vector<char> v(size_t{kValues} * kTextLength, 0);
    // For numbers, a random 32-bit value shifted right by 0 to 30 bits gives texts of 1 to 11
    // characters, from "-2147483648" down to "0" or "-1".
    for (int i = 0; i < kValues; ++i) {
      char* p = v.data() + size_t{kTextLength} * i;
      // Days stop at 28, so every day-month pair is a real date; years run from 1 to 9999, padded
      // to four digits, e.g. "07.03.0042".
      if (dates)
        std::snprintf(p, kTextLength, "%02d.%02d.%04d", int(1 + rng() % 28), int(1 + rng() % 12),
                      int(1 + rng() % 9999));
      else
        std::snprintf(p, kTextLength, "%d", static_cast<int32_t>(rng()) >> (rng() % 31));
    }
    return v;
  };
  // Both sets are built on the first call, whichever one is asked for, and later calls share them.
  static const std::vector<char> numbers = make(false), dates = make(true);
  return aDates ? dates : numbers;
}

void RunText(benchmark::State& state, TnxFieldType aTarget, bool aDates) {
  TnxFieldMapStartupGuard fieldMap;
  Mapping m;
  // A NullString of 20 characters, matching the 21-byte slots of Texts.
  m.Source = std::make_unique<TnxFieldDescriptor>(nullptr, u"S", u"", nxtNullString, kTextLength - 1, 0, false);
  // Only the date run sets a locale (1031) on the source; the number run adds no locale
  // descriptor.
  if (aDates) m.Source->AddLocaleDescriptor()->SetLocale(1031);
  // Both target types are written into the same int32_t out below.
  m.Target = std::make_unique<TnxFieldDescriptor>(nullptr, u"T", u"", aTarget, 0, 0, false);
  const TnxFieldMapperDescriptor desc(u"S", u"T", dlaFail);
  m.Mapper = TnxBaseFieldMapper::CreateMapper(*m.Source, nullptr, *m.Target, nullptr, &desc, m.Method);
  const auto& texts = Texts(aDates);
  int32_t out = 0;
  for (auto _ : state) {
    uint32_t lost = 0;
    for (int i = 0; i < kValues; ++i) {
      lost += m.Method(texts.data() + size_t{kTextLength} * i, &out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void Int32Ours(benchmark::State& state) { RunText(state, nxtInt32, false); }

void Int32FromChars(benchmark::State& state) {
  const auto& texts = Texts(false);
  int32_t out = 0;
  for (auto _ : state) {
    uint32_t lost = 0;
    for (int i = 0; i < kValues; ++i) {
      const char* p = texts.data() + size_t{kTextLength} * i;
      // strnlen stops at the slot's end, so end is the text's NUL and from_chars sees no trailing
      // bytes.
      const char* end = p + strnlen(p, kTextLength);
      const auto r = std::from_chars(p, end, out);
      // A text counts as lost when from_chars fails or stops before the end.
      lost += r.ec != std::errc() || r.ptr != end;
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void DateOurs(benchmark::State& state) { RunText(state, nxtDate, true); }

// Days from 0001-01-01 (day 1) of a proleptic Gregorian date.
int32_t DayNumber(int y, int m, int d) {
  // Years are counted from March, so the leap day ends a year. For 24.12.2023: y stays 2023, era
  // is 5, yoe is 23, doy is 298 and doe is 8698, and 5 * 146097 + 8698 - 305 gives 738878.
  y -= m <= 2;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 305 moves the March-based count so that 0001-01-01 gives 1: y becomes 0, doy is
  // 306, and 306 - 305 = 1.
  return era * 146097 + doe - 305;
}

void DateStrptime(benchmark::State& state) {
  const auto& texts = Texts(true);
  int32_t out = 0;
  for (auto _ : state) {
    uint32_t lost = 0;
    for (int i = 0; i < kValues; ++i) {
      // tm is zeroed for every text, so fields that strptime does not set hold no earlier values.
      std::tm tm{};
      const char* end = strptime(texts.data() + size_t{kTextLength} * i, "%d.%m.%Y", &tm);
      // A text is lost when strptime fails or leaves characters after the year.
      lost += end == nullptr || *end != 0;
      // tm_year counts from 1900 and tm_mon from 0, so both are moved back before DayNumber.
      out = DayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

// Benchmarks run in registration order: the text benchmarks run before the ShortString ones, each
// of ours next to its peer.
BENCHMARK(Int32Ours)->Name("nullstring_to_int32/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Int32FromChars)->Name("nullstring_to_int32/peer:from_chars")->Unit(benchmark::kMillisecond);
BENCHMARK(DateOurs)->Name("german_date_to_date/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(DateStrptime)->Name("german_date_to_date/peer:strptime")->Unit(benchmark::kMillisecond);

BENCHMARK(SameOurs)->Name("shortstring40_same_codepage/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(SameMemcpy)->Name("shortstring40_same_codepage/peer:memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(ChangeOurs)->Name("shortstring40_1252_to_1250/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ChangeIcu)->Name("shortstring40_1252_to_1250/peer:raw_ucnv")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
