// Building a unique 16-byte index over records that are already stored,
// once over random keys and once over keys stored in key order:
// - ours: the records' table file with an empty index; one transaction
//   walks the records, feeds the bulk builder, finalizes and commits
//   through the journal;
// - SQLite: CREATE UNIQUE INDEX on a table holding the same rows, 4 KB
//   pages, the same cache, synchronous=FULL, journal_mode=DELETE.
// 2 * 10^5 records by default, 10^6 with REVUROV_LONG_TESTS=1.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/bulk_build.h"
#include "index/index_engines.h"
#include "index/startup.h"
#include "platform/rtl/text.h"
#include "storage/journal/journal_engine.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/table_fixture.h"
#include "support/test_size.h"

namespace {

using namespace revurov;

// Cache budget in MB for both sides: the table fixture takes it as is, and SQLite gets
// cache_size=-262144, where a negative count means KiB, so 256 * 1024 KiB is the same 256 MB.
constexpr int32_t kCacheMB = 256;
constexpr int kKey = 16;
// Our record holds 100 - 16 - 4 = 80 data bytes after the key; the SQLite row's data blob holds
// 100 - 16 = 84.
constexpr int kLength = 100;
// Records are loaded in commits of this many; 2 * 10^5 records make 20 commits, the last of which
// may be shorter.
constexpr int kPerTransaction = 10000;

int Records() { return testing::TestSize(200000, 1000000); }

// The fixed seed gives the same key set to the random and the sorted runs; sorting orders whole
// keys bytewise as unsigned values.
std::vector<uint8_t> Keys(bool aSorted) {
  std::mt19937_64 random(42);
  std::vector<std::array<uint8_t, kKey>> keys(static_cast<size_t>(Records()));
  for (auto& key : keys)
    for (auto& b : key) b = static_cast<uint8_t>(random());
  if (aSorted)
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), kKey) < 0; });
  // Flattened so that record j's key starts at byte j * kKey.
  std::vector<uint8_t> flat;
  for (const auto& key : keys) flat.insert(flat.end(), key.begin(), key.end());
  return flat;
}

// The constructor is the untimed setup (records, an empty index, the engine); only Build is timed.
struct TOurs {
  explicit TOurs(const std::vector<uint8_t>& aKeys)
      : table(testing::TTableShape{.DataBytes = kLength - kKey - 4, .KeyBytes = kKey}, kCacheMB) {
    std::vector<uint8_t> record(table.RecordLength(), 7);
    const int n = Records();
    for (int i = 0; i < n; i += kPerTransaction) {
      for (int j = i; j < std::min(n, i + kPerTransaction); ++j) {
        // Only the first kKey bytes change per record, so the key sits at offset 0, the field the
        // index is built on below.
        std::memcpy(record.data(), &aKeys[size_t(j) * kKey], kKey);
        TnxRefNr ref = 0;
        table.Records().AddRecord(table.Trans(), ref, record.data());
      }
      table.Commit();
    }
    auto* indices = table.Dict().EnsureIndicesDescriptor();
    while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
    TnxIndexDescriptor* d = indices->AddIndex(u"Key", 0, idNone, u"", &TnxNoNullCompKeyDescriptor::ClassInfo());
    static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(0);
    // The engine is created after the descriptor changes, so it knows the new index while no key
    // has been filed yet.
    engine = TnxBaseIndicesEngine::CreateEngine(table.Dict(), table.Files(), &table.Records(), &table.Trans(), false);
    table.Commit();
  }
  void Build() {
    const std::u16string journal = revurov::platform::Utf8ToUtf16(table.Storage().Dir().Path("bench.n$2"));
    TnxBaseTransaction trans(table.Storage().BufMgr(), nullptr, false, true);
    std::unique_ptr<TnxBaseBulkBuilder> builder = engine->CreateBulkBuilder(trans);
    TnxRefNr ref = 0;
    PnxRecordBuffer data = nullptr;
    uint32_t result = 0;
    // Each record goes to the builder; a nonzero result returns rirStop, which ends the walk and
    // keeps that result for the check below.
    table.Records().Iterate(
        &trans, ref, &data,
        [&](void*, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
          result = builder->InsertKey(aRefNr, aRecord, trans);
          return result == 0 ? rirContinue : rirStop;
        },
        nullptr, nullptr, false, false);
    // Finalize runs only when every insert succeeded, and any failure aborts, so a broken build is
    // never timed as a result.
    if (result == 0) result = builder->Finalize(trans);
    if (result != 0) std::abort();
    builder.reset();
    // The commit goes through a journal file in the storage directory, as the header describes.
    trans.SetJournal(std::make_unique<Tnx1xJournalEngine>(journal));
    table.Storage().BufMgr().CommitTransaction(&trans, nullptr, false);
  }
  // Declared before the table, so both guards are constructed before it and destroyed after it.
  TnxStorageStartupGuard storage;
  TnxIndexStartupGuard startup;
  testing::TTableFixture table;
  // Declared after the table, so the engine is destroyed first.
  std::unique_ptr<TnxBaseIndicesEngine> engine;
};

struct TSqlite {
  explicit TSqlite(const std::vector<uint8_t>& aKeys) {
    const std::string name = dir.Path("bench.db");
    sqlite3_open(name.c_str(), &db);
    const std::string setup = "PRAGMA page_size=4096; PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024) +
                              "; PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;"
                              "CREATE TABLE t(k BLOB, data BLOB)";
    // The row inserts below run with the page, cache, sync and journal settings given here.
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    std::vector<uint8_t> data(kLength - kKey, 7);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, data) VALUES(?, ?)", -1, &insert, nullptr);
    // All rows go in one transaction, so setup pays for a single commit.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < Records(); ++i) {
      // SQLITE_STATIC makes SQLite use the caller's bytes without copying, so aKeys and data must
      // outlive each step; both live through the loop.
      sqlite3_bind_blob(insert, 1, &aKeys[size_t(i) * kKey], kKey, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, data.data(), kLength - kKey, SQLITE_STATIC);
      sqlite3_step(insert);
      // Reset lets the one prepared statement run again; both parameters are bound anew each time.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
  }
  ~TSqlite() { sqlite3_close(db); }
  void Build() {
    // Fails and aborts if two rows share a key, since the index is UNIQUE.
    if (sqlite3_exec(db, "CREATE UNIQUE INDEX tk ON t(k)", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  testing::TempDir dir;
  sqlite3* db = nullptr;
};

// Keys are made once per benchmark; in each iteration, building the store and destroying it
// (closing files) are untimed, so only Build counts.
template <class T, bool Sorted>
void Run(benchmark::State& state) {
  const std::vector<uint8_t> keys = Keys(Sorted);
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<T>(keys);
    state.ResumeTiming();
    peer->Build();
    state.PauseTiming();
    peer.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = Records();
}

}  // namespace

// A fixed 3 iterations in wall time, since the builds wait on disk.
BENCHMARK(Run<TOurs, false>)->Name("random/ours")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Run<TSqlite, false>)
    ->Name("random/peer:sqlite")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Run<TOurs, true>)->Name("sorted/ours")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Run<TSqlite, true>)
    ->Name("sorted/peer:sqlite")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
