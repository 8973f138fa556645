// Reads of the server workloads, on one table of 10^6 records of about 100
// bytes (a unique Int32 key and 96 bytes of data), loaded once per peer.
//
// W2: 10^6 random point reads by key. Ours: the cursor's public key read
// (RecordGetForKey, first match). SQLite: a prepared lookup by the indexed
// key. LMDB: mdb_get in one read transaction.
// W3: 10^4 range reads of 100 records from a random key. Ours: SetToKey
// then one RecordGetBatch of at most 100 records. SQLite: k >= ? ORDER BY k
// LIMIT 100. LMDB: a cursor set on the key, then 99 steps.
// W4: a full scan. Ours: RecordGetBatch in batches of 512 KB from the
// start to the end. SQLite: a full SELECT. LMDB: a cursor walk.
//
// SQLite's and LMDB's reads of one run share one read transaction, as a
// user would write them; "peer:sqlite-autocommit" reads without it.
//
// The table and its index take over 100 MB. LMDB maps the whole file, so
// ours and SQLite get a 512 MB cache each: all three read from memory, and
// the comparison is of the read paths, not of cache sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/keyed_workload_table.h"
#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "bench/workload_peers.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/batch_stream.h"
#include "server/buffer_calls.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "storage/engines/sub_engines.h"
#include "storage/transactions.h"

namespace {

using namespace revurov;

// Key range, number of W2 lookups, number of W3 ranges and their length, and the data width, all
// shared by the three peers. kCacheMB sizes both our engine's cache and SQLite's: 512 gives a
// cache_size of -524288 KiB.
constexpr int32_t kRecords = 1000000;
constexpr int kPointReads = 1000000;
constexpr int kRanges = 10000;
constexpr int kRangeLength = 100;
constexpr int kData = 96;
constexpr int32_t kCacheMB = 512;

// Draws aCount keys in [0, aBelow) from a Mersenne Twister with a fixed seed, so every peer of a
// workload looks up the same keys in the same order; keys may repeat. Example: W3 passes aBelow =
// 999900, so even the highest start, 999899, has 100 keys up to 999998 from it on.
std::vector<int32_t> Keys(int aCount, int32_t aBelow, unsigned aSeed) {
  std::mt19937 random(aSeed);
  std::vector<int32_t> keys(static_cast<size_t>(aCount));
  for (int32_t& k : keys) k = int32_t(random() % uint32_t(aBelow));
  return keys;
}

// Our peer: a server database in a temporary folder holding the keyed table, filled directly
// through the table's record and index engines and read through one table cursor. record carries
// the search key (and each new record while loading); read receives what a point read finds.
struct TReadOurs {
  TReadOurs() {
    database = static_cast<TnxServerDatabase*>(server.OpenFolder(folder.path));
    if (!database) std::abort();
    if (bench::BuildKeyedTable(*database, kData, omReadOnly, 100000, cursor) != 0) std::abort();
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    record.assign(size_t(fields.RecordLength()) + 8, 0);
    fields.InitRecord(record.data());
    // Copying after InitRecord gives read the same length and initial field values as record.
    read = record;
    // Loaded through the engines, in one transaction.
    TnxServerBaseTable* table = cursor->Table();
    TnxBufferManager& bm = *database->Folder()->Engine().BufferManager();
    TnxBaseTransaction trans(bm, nullptr, false, false);
    uint8_t data[kData];
    // Field 0 takes the key and field 1 the 96 data bytes, all equal to k & 0xFF (k = 300 gives
    // 44); the SQLite and LMDB peers store the same bytes, so all three tables hold equal data.
    for (int32_t k = 0; k < kRecords; ++k) {
      fields.SetRecordField(0, record.data(), &k);
      std::memset(data, k & 0xFF, kData);
      fields.SetRecordField(1, record.data(), data);
      // AddRecord hands back the new record's reference number, which InsertKeys needs to tie the
      // index entry to that record; a failed index insert aborts.
      TnxRefNr refNr = 0;
      table->RecordEngine()->AddRecord(trans, refNr, record.data());
      if (table->IndicesEngine()->InsertKeys(trans, refNr, record.data(), nullptr) != 0) std::abort();
    }
    // A single commit covers all 10^6 records.
    nxsrCommit(bm, trans);
  }
  // Frees in reverse order of use: the batch access, then the cursor, then the database.
  ~TReadOurs() {
    delete access;
    cursor->Free();
    database->Free();
  }
  // Writes aKey into record's key field and asks for the first match; any nonzero answer, a
  // missing key included, aborts. Returning a byte of read keeps the lookup's result in use for
  // the sum.
  int64_t PointRead(int32_t aKey) {
    cursor->TableDescriptor()->FieldsDescriptor().SetRecordField(0, record.data(), &aKey);
    if (cursor->RecordGetForKey(1, 0, false, record.data(), read.data(), true, true) != 0) std::abort();
    return read[5];
  }
  // After SetToKey places the cursor on the first key at or above aKey, the batch is read from
  // there and access->Count() gives how many records came back.
  int64_t Range(int32_t aKey) {
    cursor->TableDescriptor()->FieldsDescriptor().SetRecordField(0, record.data(), &aKey);
    if (cursor->SetToKey(skaGreaterEqual, 1, 0, false, record.data()) != 0) std::abort();
    if (cursor->RecordGetBatch(-1, 0, access, kRangeLength, true) != 0) std::abort();
    return access->Count();
  }
  // Starts at the first record and fetches batches of 0x80000 bytes (512 KB) until InnerError
  // reports the end; each batch's count is added before that check, so the batch that ends the
  // scan is counted too.
  int64_t Scan() {
    int64_t count = 0;
    cursor->SetToBegin();
    for (;;) {
      if (cursor->RecordGetBatch(0x80000, 0, access, 0, true) != 0) std::abort();
      count += access->Count();
      if (access->InnerError() != 0) return count;
    }
  }
  // Declared first, so the folder is built before and destroyed after the engine that opens its
  // path.
  bench::TempFolder folder;
  // The engine gets the same kCacheMB that SQLite's cache_size uses.
  bench::TServerBenchEngine server{kCacheMB};
  TnxServerDatabase* database = nullptr;
  TnxServerTableCursor* cursor = nullptr;
  // Owned here: deleted in the destructor.
  TnxBatchStreamAccess* access = nullptr;
  std::vector<uint8_t> record;
  std::vector<uint8_t> read;
};

// SQLite peer: loads every row inside one explicit transaction with a prepared insert, then
// prepares the three read statements once, so timed runs only bind, step and reset.
struct TReadSqlite {
  TReadSqlite() {
    peer.Exec("BEGIN");
    sqlite3_stmt* insert = peer.Prepare("INSERT INTO t(k, data) VALUES(?, ?)");
    uint8_t data[kData];
    for (int32_t k = 0; k < kRecords; ++k) {
      std::memset(data, k & 0xFF, kData);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_blob(insert, 2, data, kData, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    peer.Exec("COMMIT");
    lookup = peer.Prepare("SELECT data FROM t WHERE k = ?");
    range = peer.Prepare("SELECT k, data FROM t WHERE k >= ? ORDER BY k LIMIT 100");
    scan = peer.Prepare("SELECT k, data FROM t");
  }
  int64_t PointRead(int32_t aKey) {
    sqlite3_bind_int(lookup, 1, aKey);
    // A missing key gives SQLITE_DONE rather than SQLITE_ROW and aborts. The byte is copied out
    // before sqlite3_reset, since a column blob pointer is valid only until the statement is
    // stepped again, reset or finalized.
    if (sqlite3_step(lookup) != SQLITE_ROW) std::abort();
    const int64_t v = static_cast<const uint8_t*>(sqlite3_column_blob(lookup, 0))[1];
    sqlite3_reset(lookup);
    return v;
  }
  // Steps a range or scan statement to its end, touching the key and the first data byte of each
  // row so both columns are read; the count only feeds the sum. The reset lets the statement be
  // bound and run again.
  int64_t Walk(sqlite3_stmt* aStatement) {
    int64_t count = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW) {
      count += sqlite3_column_int(aStatement, 0) & 1;
      count += static_cast<const uint8_t*>(sqlite3_column_blob(aStatement, 1))[0] != 0;
    }
    sqlite3_reset(aStatement);
    return count;
  }
  // Binding replaces the previous run's start key; the statement's LIMIT 100 bounds the rows.
  int64_t Range(int32_t aKey) {
    sqlite3_bind_int(range, 1, aKey);
    return Walk(range);
  }
  int64_t Scan() { return Walk(scan); }
  // A negative cache_size is in KiB.
  bench::TSqlitePeer peer{"PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; "
                          "PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024)};
  // Prepared in the constructor and reused by every run.
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* range = nullptr;
  sqlite3_stmt* scan = nullptr;
};

// LMDB peer: loads in one write transaction; each timed run then reads under the read-only txn
// that Begin opens and End closes.
struct TReadLmdb {
  TReadLmdb() {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(peer.Env(), nullptr, 0, &txn) != 0) std::abort();
    uint8_t data[kData];
    for (int32_t k = 0; k < kRecords; ++k) {
      std::memset(data, k & 0xFF, kData);
      uint8_t key[4];
      bench::TLmdbPeer::Key(k, key);
      MDB_val mk{sizeof key, key};
      MDB_val mv{kData, data};
      // MDB_APPEND needs each key to sort after the last one stored, so the load runs in ascending
      // k; a failed mdb_put aborts.
      if (mdb_put(txn, peer.Dbi(), &mk, &mv, MDB_APPEND) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  // One read transaction per timed run.
  void Begin() {
    if (mdb_txn_begin(peer.Env(), nullptr, MDB_RDONLY, &txn) != 0) std::abort();
  }
  // A read-only transaction is ended with mdb_txn_abort, as it has nothing to commit.
  void End() { mdb_txn_abort(txn); }
  // Must run between Begin and End, since txn is only valid there; mv points into the memory map
  // and is readable only while that transaction is open.
  int64_t PointRead(int32_t aKey) {
    uint8_t key[4];
    bench::TLmdbPeer::Key(aKey, key);
    MDB_val mk{sizeof key, key};
    MDB_val mv;
    if (mdb_get(txn, peer.Dbi(), &mk, &mv) != 0) std::abort();
    return static_cast<const uint8_t*>(mv.mv_data)[1];
  }
  int64_t Range(int32_t aKey) {
    uint8_t key[4];
    bench::TLmdbPeer::Key(aKey, key);
    MDB_val mk{sizeof key, key};
    MDB_val mv;
    MDB_cursor* cursor = nullptr;
    // A cursor per range, opened and closed inside the run's transaction; MDB_SET_RANGE places it
    // on the first key at or after aKey, then MDB_NEXT steps forward.
    if (mdb_cursor_open(txn, peer.Dbi(), &cursor) != 0) std::abort();
    int64_t count = 0;
    for (int rc = mdb_cursor_get(cursor, &mk, &mv, MDB_SET_RANGE); rc == 0 && count < kRangeLength;
         rc = mdb_cursor_get(cursor, &mk, &mv, MDB_NEXT))
      count += 1 + (static_cast<const uint8_t*>(mv.mv_data)[0] == 0xFF);
    mdb_cursor_close(cursor);
    return count;
  }
  int64_t Scan() {
    MDB_val mk, mv;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, peer.Dbi(), &cursor) != 0) std::abort();
    int64_t count = 0;
    // Walks from MDB_FIRST until mdb_cursor_get answers nonzero at the end, touching each value's
    // first byte.
    for (int rc = mdb_cursor_get(cursor, &mk, &mv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &mk, &mv, MDB_NEXT))
      count += 1 + (static_cast<const uint8_t*>(mv.mv_data)[0] == 0xFF);
    mdb_cursor_close(cursor);
    return count;
  }
  bench::TLmdbPeer peer{MDB_NOSYNC, size_t{1} << 31};
  MDB_txn* txn = nullptr;
};

// One loaded peer per kind, shared by every workload and by both SQLite rows.
std::unique_ptr<TReadOurs> gOurs;
std::unique_ptr<TReadSqlite> gSqlite;
std::unique_ptr<TReadLmdb> gLmdb;

// Resetting an empty pointer does nothing, so FreeAll may run more than once.
void FreeAll() {
  gOurs.reset();
  gSqlite.reset();
  gLmdb.reset();
}

// Loaded once for all runs; freed at exit, before whatever the load made.
template <class T>
T& Peer(std::unique_ptr<T>& aPeer) {
  if (!aPeer) {
    aPeer = std::make_unique<T>();
    // The static is per instantiation of Peer, so FreeAll is registered once for each peer type
    // built; the later calls find the pointers already empty.
    static const bool registered = std::atexit(&FreeAll) == 0;
    (void)registered;
  }
  return *aPeer;
}

// Begin and End do nothing for our peer. For SQLite with aAutocommit set, no BEGIN is issued and
// each statement runs in its own implicit transaction.
template <class T>
void Begin(T& aPeer, bool aAutocommit) {
  if constexpr (std::is_same_v<T, TReadLmdb>) aPeer.Begin();
  if constexpr (std::is_same_v<T, TReadSqlite>)
    if (!aAutocommit) aPeer.peer.Exec("BEGIN");
}
template <class T>
void End(T& aPeer, bool aAutocommit) {
  if constexpr (std::is_same_v<T, TReadLmdb>) aPeer.End();
  if constexpr (std::is_same_v<T, TReadSqlite>)
    if (!aAutocommit) aPeer.peer.Exec("COMMIT");
}

template <class T>
void RunW2(benchmark::State& state, std::unique_ptr<T>& aPeer, bool aAutocommit = false) {
  T& peer = Peer(aPeer);
  // Drawn before the timed loop, so key generation is not measured; seed 2 gives every peer the
  // same keys.
  const std::vector<int32_t> keys = Keys(kPointReads, kRecords, 2);
  int64_t sum = 0;
  for (auto _ : state) {
    Begin(peer, aAutocommit);
    for (int32_t k : keys) sum += peer.PointRead(k);
    End(peer, aAutocommit);
  }
  benchmark::DoNotOptimize(sum);
  // Items are lookups: 10^6 per iteration.
  state.SetItemsProcessed(int64_t(kPointReads) * state.iterations());
}

template <class T>
void RunW3(benchmark::State& state, std::unique_ptr<T>& aPeer, bool aAutocommit = false) {
  T& peer = Peer(aPeer);
  // Seed 3 and the bound 999900 give every peer the same starts, each with 100 keys after it.
  const std::vector<int32_t> keys = Keys(kRanges, kRecords - kRangeLength, 3);
  int64_t sum = 0;
  for (auto _ : state) {
    Begin(peer, aAutocommit);
    for (int32_t k : keys) sum += peer.Range(k);
    End(peer, aAutocommit);
  }
  benchmark::DoNotOptimize(sum);
  // Items are ranges, not records: 10^4 per iteration.
  state.SetItemsProcessed(int64_t(kRanges) * state.iterations());
}

template <class T>
void RunW4(benchmark::State& state, std::unique_ptr<T>& aPeer, bool aAutocommit = false) {
  T& peer = Peer(aPeer);
  int64_t sum = 0;
  for (auto _ : state) {
    Begin(peer, aAutocommit);
    sum += peer.Scan();
    End(peer, aAutocommit);
  }
  benchmark::DoNotOptimize(sum);
  // Items are the records scanned: 10^6 per iteration.
  state.SetItemsProcessed(int64_t(kRecords) * state.iterations());
}

void W2Ours(benchmark::State& s) { RunW2(s, gOurs); }
void W2Sqlite(benchmark::State& s) { RunW2(s, gSqlite); }
// Shares gSqlite with W2Sqlite, so one loaded table serves both rows and only the transaction
// setting differs.
void W2SqliteAutocommit(benchmark::State& s) { RunW2(s, gSqlite, true); }
void W2Lmdb(benchmark::State& s) { RunW2(s, gLmdb); }
void W3Ours(benchmark::State& s) { RunW3(s, gOurs); }
void W3Sqlite(benchmark::State& s) { RunW3(s, gSqlite); }
void W3SqliteAutocommit(benchmark::State& s) { RunW3(s, gSqlite, true); }
void W3Lmdb(benchmark::State& s) { RunW3(s, gLmdb); }
void W4Ours(benchmark::State& s) { RunW4(s, gOurs); }
void W4Sqlite(benchmark::State& s) { RunW4(s, gSqlite); }
void W4SqliteAutocommit(benchmark::State& s) { RunW4(s, gSqlite, true); }
void W4Lmdb(benchmark::State& s) { RunW4(s, gLmdb); }

}  // namespace

// One iteration each, timed in wall-clock milliseconds; a single run already covers 10^6 lookups,
// 10^4 ranges or a full scan.
BENCHMARK(W2Ours)->Name("W2/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W2Sqlite)->Name("W2/peer:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W2SqliteAutocommit)
    ->Name("W2/peer:sqlite-autocommit")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(W2Lmdb)->Name("W2/peer:lmdb")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W3Ours)->Name("W3/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W3Sqlite)->Name("W3/peer:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W3SqliteAutocommit)
    ->Name("W3/peer:sqlite-autocommit")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(W3Lmdb)->Name("W3/peer:lmdb")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W4Ours)->Name("W4/ours")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W4Sqlite)->Name("W4/peer:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(W4SqliteAutocommit)
    ->Name("W4/peer:sqlite-autocommit")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(W4Lmdb)->Name("W4/peer:lmdb")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
