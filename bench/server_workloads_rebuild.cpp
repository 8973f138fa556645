// W8: rebuilding the unique Int32 index of a table of 10^6 records of 100
// bytes (an Int32 key and 96 bytes of data). Ours: an index rebuild task on
// a private database and cursor, started and followed through its task
// info until it reports finished (one fail-safe transaction). SQLite:
// REINDEX of the same index.
// SQLite runs in three settings: "peer:sqlite-wal" and "peer:sqlite-delete"
// (synchronous=FULL with WAL and with the rollback journal) and
// "peer:sqlite-sync-off" (synchronous=OFF); ours has no setting to choose.
// The table is loaded once per peer; only the rebuilds are timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/keyed_workload_table.h"
#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "bench/workload_peers.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_tasks.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

constexpr int kW8Records = 1000000;
constexpr int kW8Batch = 1000;
constexpr int kW8Data = 96;

[[noreturn]] void Fail(const char* aStep, uint32_t aCode) {
  std::fprintf(stderr, "W8/ours: %s answered %u\n", aStep, unsigned(aCode));
  std::abort();
}

struct TW8Ours {
  explicit TW8Ours(int) {
    database = server.OpenFolder(folder.path);
    if (!database) std::abort();
    if (uint32_t result = bench::BuildKeyedTable(*database, kW8Data, omReadWrite, 600000, cursor))
      Fail("BuildKeyedTable", result);
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    const int32_t length = fields.RecordLength();
    std::vector<uint8_t> record(size_t(length), 0);
    fields.InitRecord(record.data());
    uint8_t data[kW8Data];
    std::memset(data, 7, sizeof data);
    fields.SetRecordField(1, record.data(), data);
    const int32_t zero = 0;
    fields.SetRecordField(0, record.data(), &zero);
    const int32_t keyOffset = fields.FieldDescriptor(0)->Offset();
    TnxMemoryStream stream;
    uint8_t header[8] = {};
    platform::StoreLE<int32_t>(header + 4, kW8Batch);
    stream.Write(header, sizeof header);
    uint8_t size[4];
    platform::StoreLE<int32_t>(size, length);
    std::vector<int64_t> records;
    for (int i = 0; i < kW8Batch; ++i) {
      records.push_back(stream.GetSize() + 4);
      stream.Write(size, sizeof size);
      stream.Write(record.data(), length);
    }
    if (uint32_t result = database->TransactionStart(false, false)) Fail("TransactionStart", result);
    // Keys in a scattered order, so the rebuild has to sort.
    uint32_t key = 0;
    for (int b = 0; b < kW8Records / kW8Batch; ++b) {
      for (const int64_t at : records) {
        const int32_t k = int32_t((uint64_t(key++) * 2654435761u) % kW8Records);
        std::memcpy(stream.ByteArray() + at + keyOffset, &k, sizeof k);
      }
      if (uint32_t result = cursor->RecordInsertBatch(stream)) Fail("RecordInsertBatch", result);
    }
    if (uint32_t result = database->TransactionCommit()) Fail("TransactionCommit", result);
  }
  ~TW8Ours() {
    cursor->Free();
    database->Free();
  }
  void Rebuild() {
    TnxAbstractDatabase* own = nullptr;
    if (uint32_t result = server.OpenDatabase(platform::Utf8ToUtf16(folder.path.string()), own))
      Fail("OpenDatabase", result);
    TnxServerObjectPtr<TnxServerDatabase> ownDatabase(static_cast<TnxServerDatabase*>(own));
    TnxAbstractCursor* opened = nullptr;
    if (uint32_t result =
            own->CursorOpen(opened, u"T", u"", omReadWrite, smShared, 600000, u"", -1, false, 0, 500, nullptr))
      Fail("CursorOpen", result);
    auto task = nxCreateServerObject<TnxServerRebuildIndexTaskInfo>(
        TnxServerObjectPtr<TnxServerTableCursor>(static_cast<TnxServerTableCursor*>(opened)),
        std::move(ownDatabase), 0);
    task->StartThread();
    TnxTaskStatus status;
    bool completed = false;
    for (;;) {
      task->GetStatus(completed, status);
      if (completed) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (status.tsErrorCode != 0 || status.tsRecsWritten != uint32_t(kW8Records)) Fail("rebuild", status.tsErrorCode);
  }

  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* cursor = nullptr;
};

struct TW8Sqlite {
  explicit TW8Sqlite(const char* aPragmas) : peer(aPragmas) {
    sqlite3_stmt* insert = peer.Prepare("INSERT INTO t(k, data) VALUES(?, ?)");
    uint8_t data[kW8Data];
    std::memset(data, 7, sizeof data);
    peer.Exec("BEGIN");
    for (uint32_t key = 0; key < uint32_t(kW8Records); ++key) {
      sqlite3_bind_int(insert, 1, int32_t((uint64_t(key) * 2654435761u) % kW8Records));
      sqlite3_bind_blob(insert, 2, data, kW8Data, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    peer.Exec("COMMIT");
  }
  void Rebuild() { peer.Exec("REINDEX tk"); }
  bench::TSqlitePeer peer;
};

std::unique_ptr<TW8Ours> gW8Ours;
// One per SQLite setting.
std::unique_ptr<TW8Sqlite> gW8Sqlite[3];

void FreeW8() {
  gW8Ours.reset();
  for (auto& peer : gW8Sqlite) peer.reset();
}

// Loaded once for all runs; freed at exit, before whatever the load made.
template <class T, class A>
void RunW8(benchmark::State& state, std::unique_ptr<T>* aPeer, A aSetting) {
  if (!*aPeer) {
    *aPeer = std::make_unique<T>(aSetting);
    static const bool registered = std::atexit(&FreeW8) == 0;
    (void)registered;
  }
  for (auto _ : state) (*aPeer)->Rebuild();
  state.SetItemsProcessed(int64_t(kW8Records) * state.iterations());
}

[[maybe_unused]] const bool gW8Rows = [] {
  bench::Row("W8/ours", &RunW8<TW8Ours, int>, &gW8Ours, 0);
  bench::Row("W8/peer:sqlite-wal", &RunW8<TW8Sqlite, const char*>, &gW8Sqlite[0], bench::kSqliteWalFull);
  bench::Row("W8/peer:sqlite-delete", &RunW8<TW8Sqlite, const char*>, &gW8Sqlite[1], bench::kSqliteDeleteFull);
  bench::Row("W8/peer:sqlite-sync-off", &RunW8<TW8Sqlite, const char*>, &gW8Sqlite[2], bench::kSqliteSyncOff);
  return true;
}();

}  // namespace
