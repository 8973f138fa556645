// Record forms of a table with mixed fields (integers, a float, a date,
// a flag, short, null-terminated and wide strings each half full, a few
// nulls): 10^6 records compressed and decompressed.
// - smart/ours: the "Smart" engine.
// - smart/peer:lz4: the "Compressor" engine with LZ4 (compress type 11),
//   i.e. the library's compressor on the whole record.
// stored_bytes counts what each keeps per record; record_bytes the whole.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/field_types.h"
#include "storage/engines/record_compression.h"
#include "storage/startup.h"

namespace {

using namespace revurov;

// Each iteration runs this many round trips, cycling through the kDistinct prepared records, so
// each one is used about 977 times per pass.
constexpr int kRecords = 1'000'000;
constexpr int kDistinct = 1024;

// Builds the nine-field layout, both engines from one compression descriptor, and the kDistinct
// sample records; World() constructs it once for both benchmarks.
struct TWorld {
  TWorld() {
    TnxFieldsDescriptor& f = dict.FieldsDescriptor();
    f.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    f.AddField(u"Count", u"", nxtInt64, 0, 0, false);
    f.AddField(u"Price", u"", nxtDouble, 0, 0, false);
    f.AddField(u"Stamp", u"", nxtDateTime, 0, 0, false);
    f.AddField(u"Flag", u"", nxtBoolean, 0, 0, false);
    f.AddField(u"Code", u"", nxtShortString, 40, 0, false);
    f.AddField(u"Name", u"", nxtNullString, 60, 0, false);
    f.AddField(u"Note", u"", nxtWideString, 40, 0, false);
    f.AddField(u"Extra", u"", nxtInt32, 0, 0, false);
    auto* record = static_cast<TnxHeapRecordDescriptor*>(dict.AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    // One descriptor serves both engines: smart is created while it names "Smart", and only
    // afterwards is it switched to "Compressor" with type 11 and lz4 created.
    smartDesc = record->AddRecordCompressionDescriptor();
    smartDesc->SetRecordCompressionEngine(u"Smart");
    smart = TnxBaseRecordCompressionEngine::CreateEngine(smartDesc, 47005);
    smartDesc->SetRecordCompressionEngine(u"Compressor");
    smartDesc->SetCompressType(11);
    lz4 = TnxBaseRecordCompressionEngine::CreateEngine(smartDesc, 47005);
    // Read after every field is added, so the length covers the whole layout; every buffer below
    // is sized from it.
    length = static_cast<size_t>(f.RecordLength());
    // A fixed seed makes every run build the same records.
    std::mt19937 random(127);
    // Writes aChars random lowercase letters at a stride of aUnit bytes; with aUnit 2 only the
    // first byte of each two-byte unit is set and the other keeps its zero.
    auto text = [&](uint8_t* aAt, size_t aChars, size_t aUnit) {
      for (size_t i = 0; i < aChars; ++i) aAt[i * aUnit] = static_cast<uint8_t>('a' + random() % 26);
    };
    for (int r = 0; r < kDistinct; ++r) {
      std::vector<uint8_t> rec(length);
      f.InitRecord(rec.data());
      int32_t id = r;
      int64_t count = random();
      double price = random() / 100.0;
      double stamp = 45000 + random() % 1000;
      uint8_t flag = random() & 1;
      f.SetRecordField(0, rec.data(), &id);
      f.SetRecordField(1, rec.data(), &count);
      f.SetRecordField(2, rec.data(), &price);
      f.SetRecordField(3, rec.data(), &stamp);
      f.SetRecordField(4, rec.data(), &flag);
      // code[0] is the short string's length byte (20 of 40), the rest starts at zero and the
      // letters go from code + 1.
      uint8_t code[41] = {20};
      text(code + 1, 20, 1);
      f.SetRecordField(5, rec.data(), code);
      // Zero-filled, so the 30 letters are followed by a terminator within the 61 bytes.
      uint8_t name[61] = {};
      text(name, 30, 1);
      f.SetRecordField(6, rec.data(), name);
      // 41 two-byte units; 20 letters at stride 2 fill 40 bytes and leave the rest zero.
      uint8_t note[82] = {};
      text(note, 20, 2);
      f.SetRecordField(7, rec.data(), note);
      // The last field is null in every other record.
      if (r % 2) {
        // Only odd records get a value; even ones keep the null that InitRecord left.
        int32_t extra = r * 3;
        f.SetRecordField(8, rec.data(), &extra);
      }
      records.push_back(std::move(rec));
    }
  }
  TnxStorageStartupGuard storage;
  TnxDataDictionary dict;
  TnxBaseRecordCompressionDescriptor* smartDesc = nullptr;
  std::unique_ptr<TnxBaseRecordCompressionEngine> smart, lz4;
  size_t length = 0;
  std::vector<std::vector<uint8_t>> records;
};

// The function-local static is built on the first call, which comes before the timed loop of the
// first benchmark to run.
TWorld& World() {
  static TWorld world;
  return world;
}

// RoundTrips runs kRecords compress-then-decompress round trips per iteration, taking the prepared
// records in turn, and reports the average stored size per record alongside the full record
// length.
void RoundTrips(benchmark::State& state, TnxBaseRecordCompressionEngine& aEngine) {
  TWorld& w = World();
  // form receives the compressed bytes and back the restored record; both are sized to the full
  // record length.
  std::vector<uint8_t> form(w.length), back(w.length);
  uint64_t stored = 0;
  for (auto _ : state) {
    // Reset each iteration, so the counter averages over the last iteration only.
    stored = 0;
    for (int i = 0; i < kRecords; ++i) {
      const std::vector<uint8_t>& rec = w.records[static_cast<size_t>(i % kDistinct)];
      uint16_t size = aEngine.CompressRecord(rec.data(), form.data());
      // 0: kept as it is, as the record engine would.
      if (size == 0) {
        std::memcpy(back.data(), rec.data(), w.length);
        size = static_cast<uint16_t>(w.length);
      } else {
        aEngine.DecompressRecord(form.data(), size, back.data());
      }
      stored += size;
      // Keeps the restored record live so the decompression is not optimized away.
      benchmark::DoNotOptimize(back.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // Bytes kept per record on average, to compare with record_bytes.
  state.counters["stored_bytes"] = static_cast<double>(stored) / kRecords;
  state.counters["record_bytes"] = static_cast<double>(w.length);
}

void SmartOurs(benchmark::State& state) { RoundTrips(state, *World().smart); }
void SmartLz4(benchmark::State& state) { RoundTrips(state, *World().lz4); }

BENCHMARK(SmartOurs)->Name("smart/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(SmartLz4)->Name("smart/peer:lz4")->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
