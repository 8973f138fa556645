// The cache-keyless B*-tree, which orders equal keys by the cache RefNr in
// each record, on a cache table, against the keyless tree on a plain table
// holding the same 16-byte random keys (each key twice, so ties are met):
// - insert: every record's key filed into the empty index (the records are
//   written beforehand, untimed), in record order;
// - lookup: random point lookups of present keys, FindKey + the record read.
// Both tables keep their records alike (variable, compressed) and run on
// caches large enough for everything.
// Quick size 2 x 10^5 records; REVUROV_LONG_TESTS=1 takes 10^6.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "index/startup.h"
#include "platform/rtl/endian.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/table_fixture.h"
#include "support/test_size.h"

namespace {

using namespace revurov;

constexpr int32_t kCacheMB = 384;
constexpr int kKey = 16;

int Records() { return revurov::testing::TestSize(200'000, 1'000'000); }

// Record i holds key i / 2: every key twice.
const std::vector<uint8_t>& Keys() {
  // Built once and shared by both tables: Records() / 2 + 1 keys; for 200000 records that is
  // 100001 keys, and record 199999 uses key 99999.
  static const std::vector<uint8_t> keys = [] {
    std::mt19937_64 random(42);
    std::vector<uint8_t> k(size_t(Records() / 2 + 1) * kKey);
    for (auto& b : k) b = static_cast<uint8_t>(random());
    return k;
  }();
  return keys;
}
// Records 2k and 2k + 1 share key k; for record 5 that is key 2, at byte 32.
const uint8_t* KeyOf(int aRecord) { return &Keys()[size_t(aRecord / 2) * kKey]; }
const std::vector<int>& Order() {
  // Records() record numbers drawn with repeats from [0, Records()) with seed 7, so some records
  // are looked up twice and some never; both tables replay this same sequence.
  static const std::vector<int> order = [] {
    std::mt19937 random(7);
    std::vector<int> o(static_cast<size_t>(Records()));
    for (int& i : o) i = static_cast<int>(random() % uint32_t(Records()));
    return o;
  }();
  return order;
}

// The record store a cache table gets: variable records, compressed.
void SameRecordsAsACache(revurov::testing::TTestDataDictionary& aDict) {
  // Swaps the fixture's record store for a heap store with the Variable engine and the Compressor,
  // so both tables keep their records the same way.
  aDict.RemoveRecordDescriptor();
  auto* record =
      static_cast<TnxHeapRecordDescriptor*>(aDict.AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record->SetRecordEngine(u"Variable");
  TnxBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(11);
}

// One table whose "Key" index runs on aEngine; the records are written,
// the index is left empty.
struct TTable {
  // The Configure lambda shapes the dictionary: the cache side calls MakeCacheable before the
  // index is added and MakeCache after it, and the plain side names KeylessBStarTree itself and
  // gets the cache's record store.
  explicit TTable(bool aCache)
      : table(revurov::testing::TTableShape{.DataBytes = 80, .KeyBytes = kKey,
                                            .Configure =
                                                [aCache](revurov::testing::TTestDataDictionary& d) {
                                                  auto* indices = d.EnsureIndicesDescriptor();
                                                  if (aCache) d.MakeCacheable(true);
                                                  TnxIndexDescriptor* x = indices->AddIndex(
                                                      u"Key", 0, idAll, u"", &TnxCompKeyDescriptor::ClassInfo());
                                                  static_cast<TnxCompKeyDescriptor*>(x->KeyDescriptor())
                                                      ->Add(d.FieldsDescriptor().GetFieldFromName(u"Key"));
                                                  if (aCache) {
                                                    d.MakeCache(true);
                                                  } else {
                                                    x->SetIndexEngine(u"KeylessBStarTree");
                                                    SameRecordsAsACache(d);
                                                  }
                                                  // Null when the record descriptor is not a heap one;
                                                  // a block heap is added only where no heap exists
                                                  // yet.
                                                  auto* r = dynamic_cast<TnxHeapRecordDescriptor*>(d.RecordDescriptor());
                                                  if (r && !r->HeapDescriptor())
                                                    r->AddHeapDescriptor()->AddBlockHeapDescriptor();
                                                }},
              kCacheMB) {
    engine = TnxBaseIndicesEngine::CreateEngine(table.Dict(), table.Files(), &table.Records(), &table.Trans(), false);
    table.Commit();
    // Picks the index named "Key"; index stays null if no such index exists.
    for (int32_t i = 0; i < engine->IndexCount(); ++i)
      if (engine->Indices(i).IndexName() == u"Key") index = &engine->Indices(i);
    const auto& fields = table.Dict().FieldsDescriptor();
    keyOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"Key"))->Offset();
    int32_t refField = -1;
    // cacheOffset stays -1 when the table has no RefNr field, and later code reads that as the
    // plain table.
    if (fields.HasRefNrField(refField)) cacheOffset = fields.FieldDescriptor(refField)->Offset();
    std::vector<uint8_t> record(table.RecordLength(), 7);
    refs.reserve(static_cast<size_t>(Records()));
    // Each batch of 10000 records has its own transaction, committed through the buffer manager.
    for (int i = 0; i < Records(); i += 10000) {
      TnxBaseTransaction trans(table.Storage().BufMgr(), nullptr, false, false);
      for (int j = i; j < std::min(Records(), i + 10000); ++j) {
        std::memcpy(record.data() + keyOffset, KeyOf(j), kKey);
        // Cache RefNrs run against the record order.
        if (cacheOffset >= 0) revurov::platform::StoreU64(record.data() + cacheOffset, uint64_t(Records() - j));
        TnxRefNr ref = 0;
        table.Records().AddRecord(trans, ref, record.data());
        // refs[j] keeps record j's reference for InsertAll.
        refs.push_back(ref);
      }
      table.Storage().BufMgr().CommitTransaction(&trans, nullptr, false);
    }
    // One key buffer and one index path are allocated here and reused by every insert and lookup.
    key = index->KeyEngine().AllocKey();
    buffer.assign(table.RecordLength(), 0);
    probe.assign(table.RecordLength(), 7);
    path = index->CreateIndexPath();
  }
  ~TTable() {
    // Path and key are released while index, which belongs to engine, still exists; the members go
    // after the body.
    path.reset();
    index->KeyEngine().FreeKey(key);
  }

  // Sets filled so RunLookups does not insert again; each record's image is rebuilt to derive its
  // key.
  void InsertAll() {
    filled = true;
    std::vector<uint8_t> record(table.RecordLength(), 7);
    for (int i = 0; i < Records(); i += 10000) {
      TnxBaseTransaction trans(table.Storage().BufMgr(), nullptr, false, false);
      for (int j = i; j < std::min(Records(), i + 10000); ++j) {
        std::memcpy(record.data() + keyOffset, KeyOf(j), kKey);
        index->KeyEngine().BuildKey(record.data(), key, refs[size_t(j)], true);
        // Passes the same cache RefNr the record stores (Records() - j), or 0 on the plain table;
        // a failed insert aborts.
        if (!index->InsertKey(trans, key, refs[size_t(j)], cacheOffset >= 0 ? Records() - j : 0, nullptr))
          std::abort();
      }
      table.Storage().BufMgr().CommitTransaction(&trans, nullptr, false);
    }
  }
  // Builds the probe key with RefNr 0, places the path on the first entry equal to the key, and
  // reads that record.
  int64_t Lookup(int aRecord) {
    std::memcpy(probe.data() + keyOffset, KeyOf(aRecord), kKey);
    index->KeyEngine().BuildKey(probe.data(), key, 0, true);
    if (!index->FindKey(nullptr, key, 0, 0, 0, *path, skaEqualFirst, nullptr)) std::abort();
    table.Records().ReadRecord(nullptr, path->RefNr, buffer.data());
    // Returns a byte of the record that was read, so the read feeds the sink.
    return buffer[keyOffset];
  }

  TnxStorageStartupGuard storage;
  TnxIndexStartupGuard startup;
  revurov::testing::TTableFixture table;
  std::unique_ptr<TnxBaseIndicesEngine> engine;
  // Points into engine and is not owned.
  TnxBaseIndexEngine* index = nullptr;
  uint32_t keyOffset = 0;
  int32_t cacheOffset = -1;
  std::vector<TnxRefNr> refs;
  uint8_t* key = nullptr;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> probe;
  bool filled = false;
  std::unique_ptr<TnxBaseIndexPath> path;
};

// Made on first use and shared by the insert and lookup benchmarks of one kind; main resets them
// after the run.
std::unique_ptr<TTable> gCache;
std::unique_ptr<TTable> gKeyless;

TTable& Cache() {
  if (!gCache) gCache = std::make_unique<TTable>(true);
  return *gCache;
}
TTable& Keyless() {
  if (!gKeyless) gKeyless = std::make_unique<TTable>(false);
  return *gKeyless;
}

// The first call builds the table and writes its records before the timed loop, so only index
// filling is timed.
void RunInsert(benchmark::State& state, TTable& (*aTable)()) {
  TTable& t = aTable();
  for (auto _ : state) t.InsertAll();
  state.SetItemsProcessed(Records());
}

// Fills the index here when the insert benchmark did not run first; the warm pass is not timed.
void RunLookups(benchmark::State& state, TTable& (*aTable)()) {
  TTable& t = aTable();
  if (!t.filled) t.InsertAll();
  int64_t sink = 0;
  for (int i : Order()) sink += t.Lookup(i);  // warm, before the timed loop
  for (auto _ : state) {
    for (int i : Order()) sink += t.Lookup(i);
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(int64_t(Order().size()));
}

void InsertOurs(benchmark::State& s) { RunInsert(s, Cache); }
void InsertKeyless(benchmark::State& s) { RunInsert(s, Keyless); }
void LookupOurs(benchmark::State& s) { RunLookups(s, Cache); }
void LookupKeyless(benchmark::State& s) { RunLookups(s, Keyless); }

}  // namespace

// One iteration each, so InsertAll runs once per table and each lookup benchmark times one full
// pass over Order().
BENCHMARK(InsertOurs)->Name("insert/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InsertKeyless)->Name("insert/peer:keyless")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LookupOurs)->Name("lookup/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LookupKeyless)->Name("lookup/peer:keyless")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Written out rather than BENCHMARK_MAIN so the two tables are destroyed after benchmark::Shutdown
// and before main returns.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gCache.reset();
  gKeyless.reset();
  return 0;
}
