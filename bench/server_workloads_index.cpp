// W6: an index added on an Int32 field of a table holding 10^6 records of
// 40 bytes (Int32 key K, indexed; Int32 V, a permutation of the keys; 32
// bytes of data). Ours: the table cursor's structure change, which fills
// the index from the records and commits fail-safe. SQLite: CREATE INDEX
// on v. LMDB: a second database filled with every V as key (K as value) in
// one write transaction, synced at commit.
// SQLite runs in three settings: "peer:sqlite-wal" and "peer:sqlite-delete"
// (synchronous=FULL with WAL and with the rollback journal) and
// "peer:sqlite-sync-off" (synchronous=OFF); ours has no setting to choose. The load of each repetition's new table is not timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "bench/workload_peers.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

constexpr int kW6Records = 1000000;
constexpr int kW6Batch = 1000;
constexpr int kW6Data = 32;

int32_t ValueOf(int32_t aKey) { return int32_t((int64_t(aKey) * 7919) % kW6Records); }

[[noreturn]] void Fail(const char* aStep, uint32_t aCode) {
  std::fprintf(stderr, "W6/ours: %s answered %u\n", aStep, unsigned(aCode));
  std::abort();
}

struct TW6Ours {
  // The int is ignored; it exists only so RunW6 can hand every peer one setting.
  explicit TW6Ours(int) {
    database = server.OpenFolder(folder.path);
    if (!database) std::abort();
    TnxDataDictionary dict;
    // K is field 0, V field 1 and Data field 2; the keys below name them by these numbers.
    dict.FieldsDescriptor().AddField(u"K", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"V", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"Data", u"", nxtByteArray, kW6Data, 0, false);
    auto* indices = dict.EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByK", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
    if (uint32_t result = database->TableBuild(false, u"T", u"", &dict, tsPersistent, false))
      Fail("TableBuild", result);
    TnxAbstractCursor* opened = nullptr;
    if (uint32_t result = database->CursorOpen(opened, u"T", u"", omReadWrite, smExclusive, 600000, u"", -1, false,
                                               0, 500, nullptr))
      Fail("CursorOpen", result);
    cursor = static_cast<TnxServerTableCursor*>(opened);
    // The table is full before the new index exists, so AddIndex must fill it from the stored
    // records.
    Load();
    // The new index, held by a dictionary of the same layout.
    newIndex = std::make_unique<TnxDataDictionary>();
    // Clears the index set and makes a fresh one holding only ByV, keyed on field 1 (V).
    newIndex->RemoveIndicesDescriptor();
    TnxIndexDescriptor* index = newIndex->EnsureIndicesDescriptor()->AddIndex(u"ByV", 0, idAll, u"",
                                                                              &TnxCompKeyDescriptor::ClassInfo());
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(1);
    // descriptor points into newIndex, which owns it, so newIndex must outlive every call to
    // AddIndex.
    descriptor = index;
  }
  ~TW6Ours() {
    cursor->Free();
    database->Free();
  }
  // One 1000-record batch stream is built once and reused. K and V are patched in place before
  // each send.
  void Load() {
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    const int32_t length = fields.RecordLength();
    std::vector<uint8_t> record(size_t(length), 0);
    fields.InitRecord(record.data());
    uint8_t data[kW6Data];
    std::memset(data, 7, sizeof data);
    fields.SetRecordField(2, record.data(), data);
    // K and V get a value once in the template; the real numbers are copied over them for each
    // batch.
    const int32_t zero = 0;
    fields.SetRecordField(0, record.data(), &zero);
    fields.SetRecordField(1, record.data(), &zero);
    const int32_t keyOffset = fields.FieldDescriptor(0)->Offset();
    const int32_t valueOffset = fields.FieldDescriptor(1)->Offset();
    TnxMemoryStream stream;
    std::vector<int64_t> records;
    uint8_t header[8] = {};
    revurov::platform::StoreLE<int32_t>(header + 4, kW6Batch);
    stream.Write(header, sizeof header);
    uint8_t size[4];
    revurov::platform::StoreLE<int32_t>(size, length);
    for (int i = 0; i < kW6Batch; ++i) {
      // Records where each record's bytes start, just past its 4-byte size. The first starts at 8
      // + 4 = 12, the next at 12 + length + 4.
      records.push_back(stream.GetSize() + 4);
      stream.Write(size, sizeof size);
      stream.Write(record.data(), length);
    }
    // The load commits not fail-safe and is never timed.
    if (uint32_t result = database->TransactionStart(false, false)) Fail("TransactionStart", result);
    int32_t key = 0;
    // 1000 batches of 1000 give keys 0 to 999999 in ascending order.
    for (int b = 0; b < kW6Records / kW6Batch; ++b) {
      for (const int64_t at : records) {
        const int32_t k = key++;
        const int32_t v = ValueOf(k);
        // The numbers are copied in host byte order, straight into the record image.
        std::memcpy(stream.ByteArray() + at + keyOffset, &k, sizeof k);
        std::memcpy(stream.ByteArray() + at + valueOffset, &v, sizeof v);
      }
      if (uint32_t result = cursor->RecordInsertBatch(stream)) Fail("RecordInsertBatch", result);
    }
    if (uint32_t result = database->TransactionCommit()) Fail("TransactionCommit", result);
  }
  void AddIndex() {
    if (uint32_t result = cursor->stcAddIndex(descriptor, false)) Fail("stcAddIndex", result);
  }

  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* cursor = nullptr;
  std::unique_ptr<TnxDataDictionary> newIndex;
  TnxIndexDescriptor* descriptor = nullptr;
};

struct TW6Sqlite {
  explicit TW6Sqlite(const char* aPragmas) : peer(aPragmas) {
    // The table, its unique index on k and all 10^6 rows are made in the constructor, so none of
    // it is timed.
    peer.Exec("CREATE TABLE t2(k INTEGER NOT NULL, v INTEGER NOT NULL, data BLOB); CREATE UNIQUE INDEX t2k ON t2(k)");
    sqlite3_stmt* insert = peer.Prepare("INSERT INTO t2(k, v, data) VALUES(?, ?, ?)");
    uint8_t data[kW6Data];
    std::memset(data, 7, sizeof data);
    peer.Exec("BEGIN");
    for (int32_t k = 0; k < kW6Records; ++k) {
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_int(insert, 2, ValueOf(k));
      sqlite3_bind_blob(insert, 3, data, kW6Data, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    peer.Exec("COMMIT");
  }
  void AddIndex() { peer.Exec("CREATE INDEX t2v ON t2(v)"); }
  bench::TSqlitePeer peer;
};

struct TW6Lmdb {
  // Each value is V as 4 little-endian bytes followed by the rest of the buffer filled with 7s.
  explicit TW6Lmdb(int) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(peer.Env(), nullptr, 0, &txn) != 0) std::abort();
    uint8_t value[4 + kW6Data];
    std::memset(value, 7, sizeof value);
    for (int32_t k = 0; k < kW6Records; ++k) {
      uint8_t key[4];
      bench::TLmdbPeer::Key(k, key);
      revurov::platform::StoreLE<int32_t>(value, ValueOf(k));
      MDB_val kv{sizeof key, key};
      MDB_val v{sizeof value, value};
      // MDB_APPEND needs every key to sort after the last one. Keys are put from 0 upward; if one
      // sorted lower, the put would fail and abort.
      if (mdb_put(txn, peer.Dbi(), &kv, &v, MDB_APPEND) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  // The second database reads every record of the first, as an index
  // build does.
  void AddIndex() {
    MDB_txn* txn = nullptr;
    MDB_dbi second = 0;
    MDB_cursor* cursor = nullptr;
    // The second database is created inside the same write transaction that fills it, so both
    // appear at commit together.
    if (mdb_txn_begin(peer.Env(), nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, "byv", MDB_CREATE, &second) != 0 ||
        mdb_cursor_open(txn, peer.Dbi(), &cursor) != 0)
      std::abort();
    MDB_val kv, v;
    for (int rc = mdb_cursor_get(cursor, &kv, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &kv, &v, MDB_NEXT)) {
      uint8_t key[4];
      // V is read from the first 4 bytes of the stored value and becomes the new key; K's key
      // bytes become the value.
      bench::TLmdbPeer::Key(revurov::platform::LoadLE<int32_t>(static_cast<const uint8_t*>(v.mv_data)), key);
      MDB_val sk{sizeof key, key};
      MDB_val sv{kv.mv_size, kv.mv_data};
      if (mdb_put(txn, second, &sk, &sv, 0) != 0) std::abort();
    }
    mdb_cursor_close(cursor);
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  bench::TLmdbPeer peer{0, size_t{1} << 31};
};

template <class T, class A>
void RunW6(benchmark::State& state, A aSetting) {
  // Only AddIndex is timed; building, loading and tearing down each table are paused.
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<T>(aSetting);
    state.ResumeTiming();
    peer->AddIndex();
    state.PauseTiming();
    peer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(kW6Records) * state.iterations());
}

[[maybe_unused]] const bool gW6Rows = [] {
  // TW6Ours and TW6Lmdb ignore their setting, so 0 is passed.
  bench::Row("W6/ours", &RunW6<TW6Ours, int>, 0);
  bench::Row("W6/peer:sqlite-wal", &RunW6<TW6Sqlite, const char*>, bench::kSqliteWalFull);
  bench::Row("W6/peer:sqlite-delete", &RunW6<TW6Sqlite, const char*>, bench::kSqliteDeleteFull);
  bench::Row("W6/peer:sqlite-sync-off", &RunW6<TW6Sqlite, const char*>, bench::kSqliteSyncOff);
  bench::Row("W6/peer:lmdb", &RunW6<TW6Lmdb, int>, 0);
  return true;
}();

}  // namespace
