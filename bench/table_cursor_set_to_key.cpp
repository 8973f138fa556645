// Random key searches on a unique Int32 index: ours SetToKey with
// skaEqualFirst through a table cursor's public operation (deadline,
// session lock, shared content lock, FindKey, range check), given the key
// as a direct key; SQLite a prepared "SELECT rowid FROM t WHERE k = ?"
// stepped once on an indexed column; LMDB mdb_cursor_get with
// MDB_SET_RANGE in one read transaction. Each side is built once (not
// timed) and warmed by one untimed pass; every run searches the same keys.
// Quick size 2 x 10^5 records and searches; REVUROV_LONG_TESTS=1 takes
// 10^6 of each.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/temp_folder.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "platform/rtl/rtl_component.h"
#include "platform/rtl/text.h"
#include "server/buffer_calls.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/startup.h"
#include "storage/transactions.h"
#include "support/test_size.h"

namespace {

using namespace revurov;

// Cache budget shared by both stores: the engine gets it through SetMaxRAM, and SQLite gets it as
// a negative cache_size, which means KiB, so 256 becomes "-262144", or 256 MiB.
constexpr int32_t kCacheMB = 256;
// Byte width of each record's Data field and of the SQLite blob; LMDB stores only the 8-byte
// reference instead.
constexpr int kData = 16;

// Serves both as the number of records loaded and as the number of searches; it is called many
// times, so it must keep returning the same value within one run.
int Records() { return revurov::testing::TestSize(200'000, 1'000'000); }

// Record i has key 2i + 1 (so the table is not simply 1..n); the searches
// hit present keys in a random order, the same for every peer.
int32_t KeyOf(int aIndex) { return 2 * aIndex + 1; }
// Built on first call and then shared by all three stores, so each store searches the same keys in
// the same order. The fixed seed 92 repeats that order in every run.
const std::vector<int32_t>& Searches() {
  static const std::vector<int32_t> keys = [] {
    std::mt19937 random(92);
    std::vector<int32_t> k(static_cast<size_t>(Records()));
    // Draws an index in [0, Records()) and maps it through KeyOf, so every key is odd and present
    // in the table; repeats can occur. For example, a draw whose remainder is 5 searches key 11.
    for (int32_t& key : k) key = KeyOf(int(random() % uint32_t(Records())));
    return k;
  }();
  return keys;
}

// Engine side: starts the server, opens a session and a read-write database in the temporary
// folder, builds table T with an Int32 K and a Data byte array, indexed only by K through ByK,
// then opens one cursor on ByK, loads the records and prebuilds the search keys.
struct TOurs {
  TOurs() {
    // Must run before the engine is created; the destructor undoes it last.
    nxServerStartup();
    engine = new TnxServerEngine(nullptr);
    engine->SetMaxRAM(kCacheMB);
    engine->SetTempStoreSize(0);
    engine->SetActive(true);
    TnxAbstractServerObject* session = nullptr;
    // The session and database results are not checked here; a failure shows up at TableBuild or
    // CursorOpen, which abort.
    engine->SessionOpen(session, u"bench", u"", u"", 10000);
    static_cast<TnxServerSession*>(session)->DatabaseOpen(
        database, u"Path", revurov::platform::Utf8ToUtf16(folder.path.string()), nullptr, omReadWrite, smShared, 10000);
    TnxDataDictionary dict;
    dict.FieldsDescriptor().AddField(u"K", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"Data", u"", nxtByteArray, kData, 0, false);
    dict.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* indices = dict.EnsureIndicesDescriptor();
    // The new index's key descriptor is treated as a composite key, and field 0 (K) becomes its
    // only part, so the index orders records by K.
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByK", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
    indices->SetDefaultIndex(indices->GetIndexFromName(u"ByK"));
    if (database->TableBuild(false, u"T", u"", &dict, tsPersistent, false) != 0) std::abort();
    TnxAbstractCursor* opened = nullptr;
    if (database->CursorOpen(opened, u"T", u"", omReadWrite, smShared, 100000, u"ByK", -1, false, 0, 500, nullptr) !=
        0)
      std::abort();
    cursor = static_cast<TnxServerTableCursor*>(opened);
    // Loads before keys are built, because key building needs the cursor's key engine and loading
    // needs its table.
    Load();
    const TnxBaseKeyEngine& keys = cursor->IndexEngine()->KeyEngine();
    // Bytes in one built key; directKeys holds key i at offset i * keyLength.
    keyLength = keys.KeyLength();
    std::vector<uint8_t> record(size_t(cursor->TableDescriptor()->FieldsDescriptor().RecordLength()) + 8, 0);
    directKeys.resize(Searches().size() * keyLength);
    // Builds every search key here, outside timing, so that a timed Search only hands a ready key
    // to SetToKey; any BuildKey failure aborts.
    for (size_t i = 0; i < Searches().size(); ++i) {
      cursor->TableDescriptor()->FieldsDescriptor().SetRecordField(0, record.data(), &Searches()[i]);
      if (keys.BuildKey(record.data(), &directKeys[i * keyLength], 0, true) != 0) std::abort();
    }
  }
  // Frees in reverse order of creation and shuts the server down last; only after this body runs
  // is folder destroyed, so the files outlive the engine.
  ~TOurs() {
    cursor->Free();
    database->Free();
    revurov::platform::TComponent::Free(engine);
    nxServerShutdown();
  }
  // Writes records 0..Records()-1 in transactions of 10000, committing each. For 200000 records
  // that makes 20 commits, and std::min trims the last batch when the count is not a multiple of
  // 10000.
  void Load() {
    TnxServerBaseTable* table = cursor->Table();
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 8, 0);
    fields.InitRecord(record.data());
    // Aggregate initialisation sets the first byte to 7 and the other 15 to zero; every record
    // gets the same Data.
    uint8_t data[kData] = {7};
    fields.SetRecordField(1, record.data(), data);
    TnxBufferManager& bm = *engine->BufferManager();
    for (int i = 0; i < Records(); i += 10000) {
      TnxBaseTransaction trans(bm, nullptr, false, false);
      for (int j = i; j < std::min(Records(), i + 10000); ++j) {
        const int32_t key = KeyOf(j);
        fields.SetRecordField(0, record.data(), &key);
        TnxRefNr refNr = 0;
        // AddRecord fills refNr, and InsertKeys stores that number under the record's key; a
        // non-zero InsertKeys result aborts.
        table->RecordEngine()->AddRecord(trans, refNr, record.data());
        if (table->IndicesEngine()->InsertKeys(trans, refNr, record.data(), nullptr) != 0) std::abort();
      }
      nxsrCommit(bm, trans);
    }
  }
  // Positions the cursor on the first index entry equal to the prebuilt key and returns the record
  // number there, so the caller can sum it. Any non-zero result aborts, because every key searched
  // is present.
  int64_t Search(size_t aIndex) {
    if (cursor->SetToKey(skaEqualFirst, 0, 0, true, &directKeys[aIndex * keyLength]) != 0) std::abort();
    return int64_t(cursor->IndexPath()->RefNr);
  }

  bench::TempFolder folder;
  TnxServerEngine* engine = nullptr;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* cursor = nullptr;
  std::vector<uint8_t> directKeys;
  size_t keyLength = 0;
};

// SQLite side: a file database in the temporary folder with a unique index on k, loaded once, and
// one prepared SELECT reused for every search.
struct TSqlite {
  TSqlite() {
    sqlite3_open((folder.path / "bench.db").string().c_str(), &db);
    // Page size 4096, a cache equal to the engine's, and synchronous and journal off, all set
    // before the table exists; the index is unique like ByK.
    const std::string setup = "PRAGMA page_size=4096; PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024) +
                              "; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"
                              "CREATE TABLE t(k INTEGER, data BLOB); CREATE UNIQUE INDEX tk ON t(k)";
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, data) VALUES(?, ?)", -1, &insert, nullptr);
    std::vector<uint8_t> data(kData, 7);
    // All inserts run in one transaction, so the load commits once.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < Records(); ++i) {
      sqlite3_bind_int(insert, 1, KeyOf(i));
      // SQLITE_STATIC leaves the blob uncopied; data stays alive through every step.
      sqlite3_bind_blob(insert, 2, data.data(), kData, SQLITE_STATIC);
      sqlite3_step(insert);
      // Reset makes the statement ready to step again, and the next row rebinds both values.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE k = ?", -1, &select, nullptr);
  }
  ~TSqlite() {
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  // Binds key i and steps once; a lookup that finds no row aborts. Resetting before returning
  // frees the statement for the next bind. Rowids are 1..n in insert order.
  int64_t Search(size_t aIndex) {
    sqlite3_bind_int(select, 1, Searches()[aIndex]);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    const int64_t rowid = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
    return rowid;
  }
  bench::TempFolder folder;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
};

// Keys big-endian, so that LMDB's byte order is the numbers' order.
void StoreBigEndian(int32_t aValue, uint8_t* aTo) {
  // Flipping the sign bit before writing big-endian makes byte order match signed order: 1 becomes
  // 80 00 00 01 and -1 becomes 7F FF FF FF, which sorts first.
  const auto v = uint32_t(aValue) ^ 0x80000000u;
  aTo[0] = uint8_t(v >> 24);
  aTo[1] = uint8_t(v >> 16);
  aTo[2] = uint8_t(v >> 8);
  aTo[3] = uint8_t(v);
}

// LMDB side: the main database maps the 4-byte ordered key to an 8-byte reference, written in one
// transaction; afterwards one read transaction and one cursor serve every search.
struct TLmdb {
  TLmdb() {
    mdb_env_create(&env);
    // 1 GiB of map, enough for the records at either size; put results are not checked.
    mdb_env_set_mapsize(env, size_t{1} << 30);
    mdb_env_open(env, folder.path.string().c_str(), MDB_NOSYNC, 0644);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < Records(); ++i) {
      uint8_t key[4];
      StoreBigEndian(KeyOf(i), key);
      // Stores i + 1, the same number that record i gets as its SQLite rowid in the fresh table,
      // so both sides return comparable values.
      int64_t ref = i + 1;
      MDB_val k{sizeof key, key};
      MDB_val v{sizeof ref, &ref};
      // MDB_APPEND needs keys in ascending order; KeyOf rises with i and StoreBigEndian keeps
      // order, so each put lands at the end.
      mdb_put(txn, dbi, &k, &v, MDB_APPEND);
    }
    mdb_txn_commit(txn);
    // The read transaction stays open until the destructor, so no search pays for beginning one.
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &read);
    mdb_cursor_open(read, dbi, &cursor);
    keys.resize(Searches().size() * 4);
    for (size_t i = 0; i < Searches().size(); ++i) StoreBigEndian(Searches()[i], &keys[i * 4]);
  }
  ~TLmdb() {
    mdb_cursor_close(cursor);
    mdb_txn_abort(read);
    mdb_env_close(env);
  }
  // MDB_SET_RANGE moves to the first key at or above the given one; every searched key is present,
  // so it stops on that exact key. A non-zero result aborts. memcpy reads the value because
  // mv_data has no guaranteed alignment.
  int64_t Search(size_t aIndex) {
    MDB_val k{4, &keys[aIndex * 4]};
    MDB_val v;
    if (mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE) != 0) std::abort();
    int64_t ref = 0;
    std::memcpy(&ref, v.mv_data, sizeof ref);
    return ref;
  }
  bench::TempFolder folder;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* read = nullptr;
  MDB_cursor* cursor = nullptr;
  std::vector<uint8_t> keys;
};

// Each store is built on its first benchmark run and kept for later runs; main destroys them
// explicitly.
std::unique_ptr<TOurs> gOurs;
std::unique_ptr<TSqlite> gSqlite;
std::unique_ptr<TLmdb> gLmdb;

// Builds the store on first use and makes one full untimed pass of the searches to warm it. The
// sum goes to DoNotOptimize so the pass is not removed.
template <class T>
T& Peer(std::unique_ptr<T>& aPeer) {
  if (!aPeer) {
    aPeer = std::make_unique<T>();
    int64_t sink = 0;
    for (size_t i = 0; i < Searches().size(); ++i) sink += aPeer->Search(i);
    benchmark::DoNotOptimize(sink);
  }
  return *aPeer;
}

template <class T>
void RunSearches(benchmark::State& state, std::unique_ptr<T>& aPeer) {
  for (auto _ : state) {
    // Timing is paused so that construction and warming count for nothing; after the first run,
    // Peer only returns the existing store.
    state.PauseTiming();
    T& peer = Peer(aPeer);
    state.ResumeTiming();
    int64_t sink = 0;
    for (size_t i = 0; i < Searches().size(); ++i) sink += peer.Search(i);
    benchmark::DoNotOptimize(sink);
  }
  // With Iterations(1) the timed loop runs once, so the searches of that single pass are the whole
  // item count.
  state.SetItemsProcessed(int64_t(Searches().size()));
}

void SearchOurs(benchmark::State& s) { RunSearches(s, gOurs); }
void SearchSqlite(benchmark::State& s) { RunSearches(s, gSqlite); }
void SearchLmdb(benchmark::State& s) { RunSearches(s, gLmdb); }

}  // namespace

// One iteration on the wall clock, reported in milliseconds.
BENCHMARK(SearchOurs)->Name("set_to_key/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SearchSqlite)->Name("set_to_key/peer:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SearchLmdb)->Name("set_to_key/peer:lmdb")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Tears the stores down before main returns, which shuts the engine down and closes SQLite and
  // LMDB before static destruction.
  gOurs.reset();
  gSqlite.reset();
  gLmdb.reset();
  return 0;
}
