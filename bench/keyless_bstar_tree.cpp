// The keyless B*-tree, whose nodes hold only RefNrs and whose comparisons
// read records, on one table of 100-byte records with a unique 16-byte
// random key indexed twice: by the keyless tree and by the static-key tree
// (built once, not timed; caches matched and warmed by one untimed pass).
// - lookup: random point lookups of present keys, FindKey + the record
//   read; peers the static-key tree and SQLite "SELECT data FROM t WHERE
//   k = ?" on an indexed column;
// - iterate: every entry in key order with its record; peer the static-key
//   tree.
// Counters: index_kib, the index's pages times the block size.
// Quick size 2 x 10^5 records and lookups; REVUROV_LONG_TESTS=1 takes 10^6.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/sqlite_keyed_table.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "index/startup.h"
#include "storage/cache/block_access.h"
#include "storage/transactions.h"
#include "support/table_fixture.h"
#include "support/temp_dir.h"
#include "support/test_size.h"

namespace {

using namespace revurov;

// Builds one table of 100-byte records, each with a random 16-byte key, and indexes every record
// through two B*-tree engines over the same field. It then times point lookups and full in-order
// walks through each index, and also runs the lookups against an SQLite table holding the same
// keys. The table, the two readers and the SQLite side are each made lazily by an accessor on
// first use. main tears them down after all benchmarks, readers and SQLite before the table they
// point into. Keys and lookup order come from fixed seeds, so every run and every peer sees the
// same inputs.
constexpr int32_t kCacheMB = 384;
constexpr int kKey = 16;
constexpr int kLength = 100;

int Records() { return revurov::testing::TestSize(200'000, 1'000'000); }
// Lookups match the record count, so a pass does one lookup per record on average.
int Lookups() { return Records(); }

const std::vector<uint8_t>& Keys() {
  // Built once: Records() * 16 random bytes from a fixed seed, with record j's key at offset j *
  // 16.
  static const std::vector<uint8_t> keys = [] {
    std::mt19937_64 random(42);
    std::vector<uint8_t> k(size_t(Records()) * kKey);
    for (auto& b : k) b = static_cast<uint8_t>(random());
    return k;
  }();
  return keys;
}
const uint8_t* KeyOf(int aIndex) { return &Keys()[size_t(aIndex) * kKey]; }
const std::vector<int>& Order() {
  static const std::vector<int> order = [] {
    std::mt19937 random(7);
    std::vector<int> o(static_cast<size_t>(Lookups()));
    // Indices are drawn with replacement, so some records are looked up several times and others
    // not at all.
    for (int& i : o) i = static_cast<int>(random() % uint32_t(Records()));
    return o;
  }();
  return order;
}

// One table, index 0 keyless, index 1 static-key, over the same field.
struct TTable {
  // The fixture's own indices are removed first, so index 0 is the keyless engine and index 1 the
  // static-key one, in the order of the list below; TTree(0) and TTree(1) depend on that order.
  TTable() : table(revurov::testing::TTableShape{.DataBytes = kLength - kKey - 4, .KeyBytes = kKey}, kCacheMB) {
    auto* indices = table.Dict().EnsureIndicesDescriptor();
    while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
    for (const char16_t* engineName : {u"KeylessBStarTree", u"nx1xDefault"}) {
      TnxIndexDescriptor* d = indices->AddIndex(std::u16string(u"Key") + engineName, 0, idNone, u"",
                                                &TnxNoNullCompKeyDescriptor::ClassInfo());
      static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(0);
      d->SetIndexEngine(engineName);
      TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
    }
    // The indices engine is created from the final descriptors, and the fixture commits before any
    // record is added.
    engine = TnxBaseIndicesEngine::CreateEngine(table.Dict(), table.Files(), &table.Records(), &table.Trans(), false);
    table.Commit();
    // Every record is filled with 7s, and only the key bytes change from record to record.
    record.assign(table.RecordLength(), 7);
    keyOffset = table.Dict().FieldsDescriptor().FieldDescriptor(0)->Offset();
    // Records go in 10,000 per transaction, and each AddRecord is followed by InsertKeys under the
    // same transaction. Any non-zero code aborts the run.
    for (int i = 0; i < Records(); i += 10000) {
      TnxBaseTransaction trans(table.Storage().BufMgr(), nullptr, false, false);
      for (int j = i; j < std::min(Records(), i + 10000); ++j) {
        std::memcpy(record.data() + keyOffset, KeyOf(j), kKey);
        TnxRefNr ref = 0;
        table.Records().AddRecord(trans, ref, record.data());
        if (engine->InsertKeys(trans, ref, record.data(), nullptr) != 0) std::abort();
      }
      table.Storage().BufMgr().CommitTransaction(&trans, nullptr, false);
    }
  }

  TnxIndexStartupGuard startup;
  revurov::testing::TTableFixture table;
  std::unique_ptr<TnxBaseIndicesEngine> engine;
  std::vector<uint8_t> record;
  uint32_t keyOffset = 0;
};

std::unique_ptr<TTable> gTable;

TTable& Table() {
  if (!gTable) gTable = std::make_unique<TTable>();
  return *gTable;
}

// Reads through one of the table's indices.
struct TTree {
  // Holds a path, a key buffer from the key engine and its own copy of the template record, so
  // each lookup reuses them.
  explicit TTree(int32_t aIndex) : index(&Table().engine->Indices(aIndex)) {
    path = index->CreateIndexPath();
    key = index->KeyEngine().AllocKey();
    buffer.assign(Table().table.RecordLength(), 0);
    record = Table().record;
  }
  // The key came from AllocKey on this same key engine, so it is freed there.
  ~TTree() { index->KeyEngine().FreeKey(key); }
  int64_t Lookup(const uint8_t* aKey) {
    // Builds the search key the way inserts did: the key bytes are placed into a full record, then
    // BuildKey runs over it.
    std::memcpy(record.data() + Table().keyOffset, aKey, kKey);
    index->KeyEngine().BuildKey(record.data(), key, 0, true);
    // Every looked-up key was inserted, so a miss aborts rather than skewing the timing.
    if (!index->FindKey(nullptr, key, 0, 0, 0, *path, skaEqualFirst, nullptr)) std::abort();
    Table().table.Records().ReadRecord(nullptr, path->RefNr, buffer.data());
    // Returns the record's first key byte, so the read has a use and cannot be dropped.
    return buffer[Table().keyOffset];
  }
  int64_t IterateAll() {
    int64_t sum = 0;
    const uint32_t offset = Table().keyOffset;
    // Adds the first key byte plus one for each record, so the sum also grows with the number of
    // records visited.
    const TnxStorageRecordIterator take = [&](void*, TnxRefNr, PnxRecordBuffer aRecord) {
      sum += aRecord[offset] + 1;
      return rirContinue;
    };
    index->Iterate(nullptr, path.get(), nullptr, nullptr, take, nullptr, {}, {}, nullptr, nullptr, false);
    return sum;
  }
  double IndexKiB() {
    auto header = index->CreateHeaderAccess(nullptr, false, false, 0, 0);
    // Pages times block size, in KiB; 1000 pages of 4096 bytes give 4000.
    return double(header->GetIndexPageCount()) * index->IndexFile().fiBlockSizeBytes() / 1024.0;
  }

  TnxBaseIndexEngine* index;
  std::unique_ptr<TnxBaseIndexPath> path;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> record;
  uint8_t* key = nullptr;
};

// The same keys in an SQLite table built with the same cache size, with the lookup statement
// prepared once and reused for every key.
struct TSqlite {
  TSqlite() {
    db = OpenKeyedSqliteTable(dir.Path("bench.db"), kCacheMB, Records(), kKey, kLength - kKey, KeyOf);
    sqlite3_prepare_v2(db, "SELECT data FROM t WHERE k = ?", -1, &lookup, nullptr);
  }
  ~TSqlite() {
    sqlite3_finalize(lookup);
    sqlite3_close(db);
  }
  int64_t Lookup(const uint8_t* aKey) {
    // SQLITE_STATIC is enough here because the key bytes live in Keys() for the whole program.
    sqlite3_bind_blob(lookup, 1, aKey, kKey, SQLITE_STATIC);
    if (sqlite3_step(lookup) != SQLITE_ROW) std::abort();
    // Reads byte kLength - kKey - 1, the last byte of a blob of the length given to
    // OpenKeyedSqliteTable, so the row's value is touched.
    const int64_t v = static_cast<const uint8_t*>(sqlite3_column_blob(lookup, 0))[kLength - kKey - 1];
    // Reset readies the statement for the next bind.
    sqlite3_reset(lookup);
    return v;
  }
  revurov::testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
};

std::unique_ptr<TTree> gKeyless;
std::unique_ptr<TTree> gStatic;
std::unique_ptr<TSqlite> gSqlite;

TTree& Keyless() {
  if (!gKeyless) gKeyless = std::make_unique<TTree>(0);
  return *gKeyless;
}
TTree& Static() {
  if (!gStatic) gStatic = std::make_unique<TTree>(1);
  return *gStatic;
}
TSqlite& Sqlite() {
  if (!gSqlite) gSqlite = std::make_unique<TSqlite>();
  return *gSqlite;
}

template <class F>
void RunLookups(benchmark::State& state, F aPeer) {
  auto& peer = aPeer();
  int64_t sink = 0;
  for (int i : Order()) sink += peer.Lookup(KeyOf(i));  // warm, before the timed loop
  for (auto _ : state) {
    for (int i : Order()) sink += peer.Lookup(KeyOf(i));
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(int64_t(Order().size()));
}

void RunIterate(benchmark::State& state, TTree& (*aTree)()) {
  TTree& tree = aTree();
  int64_t sink = tree.IterateAll();  // warm, before the timed loop
  for (auto _ : state) {
    sink += tree.IterateAll();
    benchmark::DoNotOptimize(sink);
  }
  // Set after the timed loop, from the index's header page count.
  state.counters["index_kib"] = tree.IndexKiB();
  state.SetItemsProcessed(Records());
}

void LookupOurs(benchmark::State& s) { RunLookups(s, Keyless); }
void LookupStatic(benchmark::State& s) { RunLookups(s, Static); }
void LookupSqlite(benchmark::State& s) { RunLookups(s, Sqlite); }
void IterateOurs(benchmark::State& s) { RunIterate(s, Keyless); }
void IterateStatic(benchmark::State& s) { RunIterate(s, Static); }

}  // namespace

// Each benchmark runs its timed loop once, in wall-clock time, after its untimed warm pass.
BENCHMARK(LookupOurs)->Name("lookup/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LookupStatic)->Name("lookup/peer:static_key")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LookupSqlite)->Name("lookup/peer:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IterateOurs)->Name("iterate/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IterateStatic)->Name("iterate/peer:static_key")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Readers and SQLite are destroyed before the table whose engine the readers point into, and all
  // before static destruction.
  gKeyless.reset();
  gStatic.reset();
  gSqlite.reset();
  gTable.reset();
  return 0;
}
