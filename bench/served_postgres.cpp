// The served table (48 Int32 fields, 10^5 rows, a unique key on the first
// field) read and written through the remote engine, loopback TCP and the
// test command handler serving a real server engine, against PostgreSQL with
// the same table and primary key, through libpq on 127.0.0.1:
// - full read: one RecordGetBatch of every record, against COPY ... TO
//   STDOUT (FORMAT binary) and a prepared SELECT * with binary results;
// - point lookup: RecordGetForKey on the key, against a prepared
//   SELECT * ... WHERE f0 = $1 (binary parameter and results);
// - durable insert: one record inserted and committed fail-safe, against an
//   autocommitted prepared INSERT (synchronous_commit=on, fsync=on).
// PostgreSQL is the cluster bench.sh starts; REVUROV_PG holds its connection
// string, and without it the PostgreSQL runs are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/raw_batch_read.h"
#include "bench/remote_cursor_road.h"
#include "engine/batch_stream.h"
#include "support/in_process_server.h"

namespace {

using namespace revurov;
using namespace revurov::testing;
using namespace revurov::bench;

constexpr int kRecords = 100000;
constexpr int kFields = 48;
// A negative cutoff puts no limit on the batch, so one call returns every record.
constexpr int32_t kNoCutoff = -1;
constexpr int32_t kMaxRAM = 64;
// Number of keys drawn for the point lookups; the lookup loops cycle through them when the
// iterations exceed it.
constexpr int kLookups = 10000;
// Fixed iteration count for both durable insert runs, so each run inserts the same number of rows.
constexpr int kInserts = 200;

struct ServedEngine {
  TInProcessServer served{{}, kMaxRAM};
};

// ServedEngine is listed first, so its server is built before TCursorRoad's constructor receives
// &served, and it is destroyed after the road.
struct KeyedRoad : ServedEngine, TCursorRoad {
  KeyedRoad() : TCursorRoad(kRecords, &served, true) {}
  // Frees the batch stream access that the last RecordGetBatch left in access.
  ~KeyedRoad() { delete access; }
  TnxBatchStreamAccess* access = nullptr;
};

// Reads four bytes in network order, as binary int4 results arrive; memcpy avoids assuming that
// the result pointer is aligned. The bytes 00 00 01 02 give 258.
int32_t BigEndianInt32(const char* aBytes) {
  uint32_t wire;
  std::memcpy(&wire, aBytes, sizeof wire);
  return int32_t(ntohl(wire));
}

std::vector<int32_t> LookupKeys() {
  // The fixed seed gives both lookup benchmarks the same 10,000 keys in the same order, each
  // between 0 and kRecords - 1, so each key is present in both tables.
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> pick(0, kRecords - 1);
  std::vector<int32_t> keys(kLookups);
  for (auto& k : keys) k = pick(random);
  return keys;
}

void FullRead_Ours(benchmark::State& aState) {
  KeyedRoad road;
  if (!road.cursor) {
    aState.SkipWithError("no cursor");
    return;
  }
  // Counts as success only when the call returns 0 and the batch holds every one of the kRecords
  // records.
  const auto read = [&] {
    return road.cursor->RecordGetBatch(kNoCutoff, kBatchFromTheStart, road.access, 0, true) == 0 &&
           road.access->Count() == kRecords;
  };
  // One untimed round runs before the loop, so a failure is reported before timing starts and the
  // first call's cost stays out of the timings.
  if (!read()) {
    aState.SkipWithError("RecordGetBatch failed");
    return;
  }
  for (auto _ : aState)
    if (!read()) {
      aState.SkipWithError("RecordGetBatch failed");
      break;
    }
  // The bytes per iteration are taken from the size of the batch the last call produced.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(road.access->Size()));
}

void PointLookup_Ours(benchmark::State& aState) {
  KeyedRoad road;
  if (!road.cursor) {
    aState.SkipWithError("no cursor");
    return;
  }
  const TnxFieldsDescriptor& fields = road.dictionary->FieldsDescriptor();
  // The key buffer starts as the image of record 0; only field 0 is rewritten for each lookup.
  std::vector<uint8_t> key = KeyedRoadRecord(*road.dictionary, 0);
  std::vector<uint8_t> record(key.size() + 4);
  const std::vector<int32_t> keys = LookupKeys();
  size_t next = 0;
  for (auto _ : aState) {
    const int32_t k = keys[next++ % keys.size()];
    // Writes the drawn key into field 0 of the key buffer.
    fields.SetRecordField(0, key.data(), &k);
    int32_t got = -1;
    bool isNull = true;
    // The comma operator reads field 0 of the returned record only after RecordGetForKey returned
    // 0; the lookup fails if that field is null or differs from k.
    if (road.cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true) != 0 ||
        (fields.GetRecordField(0, record.data(), isNull, &got), isNull || got != k)) {
      aState.SkipWithError("RecordGetForKey failed");
      break;
    }
  }
}

void DurableInsert_Ours(benchmark::State& aState) {
  KeyedRoad road;
  if (!road.cursor) {
    aState.SkipWithError("no cursor");
    return;
  }
  // Keys start at kRecords, past the loaded rows 0 to kRecords - 1, so with kInserts iterations
  // the rows take keys 100000 to 100199 and none collides with the unique key.
  int32_t key = kRecords;
  for (auto _ : aState) {
    std::vector<uint8_t> record = KeyedRoadRecord(*road.dictionary, key++);
    // Each row gets its own transaction, which is started, inserted into and committed, so the
    // loop times one commit per row.
    if (road.database->TransactionStart(true, false) != 0 ||
        road.cursor->RecordInsert(nxltNoLock, record.data(), nullptr) != 0 ||
        road.database->TransactionCommit() != 0) {
      aState.SkipWithError("fail-safe insert failed");
      break;
    }
  }
}

// A connection to the cluster with table t(f0 .. f47 integer, primary key
// f0) holding the same 10^5 rows; nil, and the run skipped, without one.
class PgTable {
public:
  explicit PgTable(benchmark::State& aState) {
    // On failure the reason becomes the skip message and ok_ stays false, so each caller returns
    // at once.
    if (const char* error = Open()) {
      aState.SkipWithError(error);
      return;
    }
    ok_ = true;
  }
  ~PgTable() {
    // Runs whenever PQconnectdb returned a connection, even one whose connection attempt failed,
    // and frees it.
    if (conn_) PQfinish(conn_);
  }
  PgTable(const PgTable&) = delete;
  PgTable& operator=(const PgTable&) = delete;

  bool Ok() const { return ok_; }
  PGconn* Conn() const { return conn_; }
  bool Prepare(const char* aName, const char* aSql, int aParams) {
    // Prepared statements belong to this connection; the callers use the names all, one and add.
    PGresult* result = PQprepare(conn_, aName, aSql, aParams, nullptr);
    const bool prepared = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return prepared;
  }

private:
  // Why the table is not there, or nil.
  const char* Open() {
    const char* info = std::getenv("REVUROV_PG");
    if (!info) return "no PostgreSQL cluster (REVUROV_PG unset)";
    conn_ = PQconnectdb(info);
    if (PQstatus(conn_) != CONNECTION_OK) return "PostgreSQL connection failed";
    // Dropping and recreating the table gives every benchmark the same 10^5 rows, with none of the
    // rows that an earlier insert run added.
    std::string create = "DROP TABLE IF EXISTS t; CREATE TABLE t(";
    // For f = 0 this appends f0 integer NOT NULL; each later field adds a comma and the next name,
    // giving f0 to f47.
    for (int f = 0; f < kFields; ++f) create += (f ? ", f" : "f") + std::to_string(f) + " integer NOT NULL";
    create += ", PRIMARY KEY (f0))";
    if (!Command(create.c_str())) return "CREATE TABLE failed";
    // The rows come in through COPY, as PostgreSQL loads fastest.
    PGresult* copy = PQexec(conn_, "COPY t FROM STDIN");
    const bool copying = PQresultStatus(copy) == PGRES_COPY_IN;
    PQclear(copy);
    if (!copying) return "COPY FROM failed";
    std::string rows;
    // Row r holds r + f in field f, in COPY text format with tabs between fields and a newline
    // after each row; row 2 is 2, 3, ..., 49, and f0 = r keeps the key unique.
    for (int r = 0; r < kRecords; ++r) {
      for (int f = 0; f < kFields; ++f) {
        rows += std::to_string(r + f);
        rows += f + 1 < kFields ? '\t' : '\n';
      }
      // The text is sent whenever it passes 1 MiB and after the last row, so the buffer stays
      // bounded.
      if (rows.size() > (1 << 20) || r + 1 == kRecords) {
        if (PQputCopyData(conn_, rows.data(), int(rows.size())) != 1) return "COPY data failed";
        rows.clear();
      }
    }
    if (PQputCopyEnd(conn_, nullptr) != 1) return "COPY end failed";
    // After PQputCopyEnd, the command's outcome comes from PQgetResult.
    PGresult* done = PQgetResult(conn_);
    const bool loaded = PQresultStatus(done) == PGRES_COMMAND_OK;
    PQclear(done);
    // VACUUM ANALYZE after the load gives the planner statistics on the table before any run.
    if (!loaded || !Command("VACUUM ANALYZE t")) return "COPY failed";
    return nullptr;
  }
  bool Command(const char* aSql) {
    PGresult* result = PQexec(conn_, aSql);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return done;
  }

  PGconn* conn_ = nullptr;
  bool ok_ = false;
};
// Every row of the binary COPY, kept in buffers the caller reuses.
bool CopyAll(PGconn* aConn, int64_t& aBytes) {
  // Starts the copy; any status other than PGRES_COPY_OUT fails without reading.
  PGresult* start = PQexec(aConn, "COPY t TO STDOUT (FORMAT binary)");
  const bool copying = PQresultStatus(start) == PGRES_COPY_OUT;
  PQclear(start);
  if (!copying) return false;
  aBytes = 0;
  char* row = nullptr;
  int n;
  // With async set to 0, each call blocks for one row and returns its length; -1 ends the copy and
  // -2 reports an error, so only -1 counts as success. aBytes sums the row lengths.
  while ((n = PQgetCopyData(aConn, &row, 0)) > 0) {
    aBytes += n;
    PQfreemem(row);
  }
  PGresult* done = PQgetResult(aConn);
  const bool ok = n == -1 && PQresultStatus(done) == PGRES_COMMAND_OK;
  PQclear(done);
  return ok;
}

void FullRead_PgCopy(benchmark::State& aState) {
  PgTable pg(aState);
  if (!pg.Ok()) return;
  int64_t bytes = 0;
  // One untimed copy runs before the loop, which also sets bytes in case the loop runs no copy.
  if (!CopyAll(pg.Conn(), bytes)) return aState.SkipWithError("COPY TO failed");
  for (auto _ : aState)
    if (!CopyAll(pg.Conn(), bytes)) {
      aState.SkipWithError("COPY TO failed");
      break;
    }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * bytes);
}

bool SelectAll(PGconn* aConn) {
  // Runs the statement prepared as all, with result format 1 for binary results; the whole result
  // is held before the row count is checked.
  PGresult* result = PQexecPrepared(aConn, "all", 0, nullptr, nullptr, nullptr, 1);
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == kRecords;
  PQclear(result);
  return ok;
}

void FullRead_PgSelect(benchmark::State& aState) {
  PgTable pg(aState);
  if (!pg.Ok()) return;
  if (!pg.Prepare("all", "SELECT * FROM t", 0) || !SelectAll(pg.Conn()))
    return aState.SkipWithError("SELECT * failed");
  for (auto _ : aState)
    if (!SelectAll(pg.Conn())) {
      aState.SkipWithError("SELECT * failed");
      break;
    }
}

void PointLookup_Pg(benchmark::State& aState) {
  PgTable pg(aState);
  if (!pg.Ok()) return;
  if (!pg.Prepare("one", "SELECT * FROM t WHERE f0 = $1", 1)) return aState.SkipWithError("PREPARE failed");
  const std::vector<int32_t> keys = LookupKeys();
  size_t next = 0;
  for (auto _ : aState) {
    const int32_t k = keys[next++ % keys.size()];
    // The key is sent as a binary int4 parameter, four bytes in network order with format 1; the
    // result format is binary too.
    uint32_t wire = htonl(uint32_t(k));
    const char* values[] = {reinterpret_cast<const char*>(&wire)};
    const int lengths[] = {4};
    const int formats[] = {1};
    PGresult* result = PQexecPrepared(pg.Conn(), "one", 1, values, lengths, formats, 1);
    // Success needs exactly one row whose first column is four bytes that decode to k.
    const bool found = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                       PQgetlength(result, 0, 0) == 4 &&
                       BigEndianInt32(PQgetvalue(result, 0, 0)) == k;
    PQclear(result);
    if (!found) {
      aState.SkipWithError("lookup failed");
      break;
    }
  }
}

void DurableInsert_Pg(benchmark::State& aState) {
  PgTable pg(aState);
  if (!pg.Ok()) return;
  std::string sql = "INSERT INTO t VALUES (";
  // Builds the placeholders $1 to $48, one for each field.
  for (int f = 0; f < kFields; ++f) sql += (f ? ", $" : "$") + std::to_string(f + 1);
  sql += ")";
  if (!pg.Prepare("add", sql.c_str(), kFields)) return aState.SkipWithError("PREPARE failed");
  int32_t key = kRecords;
  uint32_t wire[kFields];
  const char* values[kFields];
  int lengths[kFields];
  int formats[kFields];
  // The pointers are set once and point into wire, so each iteration only refills wire.
  for (int f = 0; f < kFields; ++f) {
    values[f] = reinterpret_cast<const char*>(&wire[f]);
    lengths[f] = 4;
    formats[f] = 1;
  }
  for (auto _ : aState) {
    // Field f of the new row is key + f, the same pattern as the loaded rows; keys run upward from
    // kRecords.
    for (int f = 0; f < kFields; ++f) wire[f] = htonl(uint32_t(key + f));
    ++key;
    // Without an explicit transaction, each execution commits on its own, giving one durable
    // commit per row.
    PGresult* result = PQexecPrepared(pg.Conn(), "add", kFields, values, lengths, formats, 1);
    const bool added = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!added) {
      aState.SkipWithError("INSERT failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(FullRead_Ours)->Name("FullRead100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FullRead_PgCopy)->Name("FullRead100k/peer:pg_copy_binary")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FullRead_PgSelect)
    ->Name("FullRead100k/peer:pg_select_binary")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PointLookup_Ours)->Name("PointLookup/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PointLookup_Pg)->Name("PointLookup/peer:pg_prepared")->UseRealTime()->Unit(benchmark::kMicrosecond);
// Both insert runs are fixed at kInserts iterations, so their key ranges and row counts match.
BENCHMARK(DurableInsert_Ours)
    ->Name("DurableInsert/ours")
    ->Iterations(kInserts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(DurableInsert_Pg)
    ->Name("DurableInsert/peer:pg")
    ->Iterations(kInserts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
