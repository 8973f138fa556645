// W11: deleting 1,000 masters with 100 details each in one transaction,
// the details following through the masters' cascade. Ours: table M (ID,
// unique index) whose reference deletes the records of D (ID, MID; index
// on MID) with the master's ID, all masters deleted through one
// DeleteRecords. SQLite: DELETE FROM m with PRAGMA foreign_keys=ON and
// d.mid REFERENCES m(id) ON DELETE CASCADE, an index on d(mid). Two rows,
// as W1: "W11/fail-safe" (our delete fail-safe, SQLite synchronous=FULL
// with WAL and with the rollback journal) and "W11/not-fail-safe" (ours
// not fail-safe, SQLite synchronous=OFF). Each run loads the rows
// afresh, untimed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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
#include "dictionary/descriptors/referential_integrity.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

// 1,000 masters with 100 details each: 100,000 details and 101,000 records per run.
constexpr int32_t kW11Masters = 1000;
constexpr int32_t kW11Details = 100;

[[noreturn]] void Fail(const char* aStep, uint32_t aCode) {
  std::fprintf(stderr, "W11/ours: %s answered %u\n", aStep, unsigned(aCode));
  std::abort();
}

void Check(const char* aStep, uint32_t aCode) {
  if (aCode != 0) Fail(aStep, aCode);
}

// Builds the dictionary of M (aDetail false) or D (aDetail true). Both get an Int32 ID as field 0
// with index ByID on it as the default; D adds MID as field 1 with index ByMID. Only M carries the
// reference, which names table D and its index ByMID, so those names must match what TableBuild
// gives D.
std::unique_ptr<TnxDataDictionary> W11Dictionary(bool aDetail) {
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, true);
  if (aDetail) dict->FieldsDescriptor().AddField(u"MID", u"", nxtInt32, 0, 0, false);
  auto* indices = dict->EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor*>(
      indices->AddIndex(u"ByID", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
      ->Add(0);
  if (aDetail)
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByMID", 0, idAll, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(1);
  indices->SetDefaultIndex(0);
  if (!aDetail) {
    auto* ri = static_cast<TnxRefIntegrityDescriptor*>(
        dict->CustomDescsDescriptor().AddCustom(nxRefIntegrityName, &TnxRefIntegrityDescriptor::ClassInfo()));
    TnxReferenceDescriptor* ref = ri->AddReference();
    static_cast<TnxTableTargetCursorDescriptor&>(ref->TargetCursor()).SetTableName(u"D");
    ref->SetTargetIndex(u"ByMID");
    // The master's field 0 (ID) supplies the value looked up in ByMID; the action is a cascade
    // delete.
    static_cast<TnxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
    ref->AddAction(&TnxCascadeDeleteActionDescriptor::ClassInfo());
  }
  return dict;
}

struct TW11Ours {
  // Builds M before D and opens a read-write cursor on each; any nonzero answer aborts through
  // Check. Each dictionary lives only for its TableBuild call.
  explicit TW11Ours(bool aFailSafe) : failSafe(aFailSafe) {
    database = server.OpenFolder(folder.path);
    if (!database) std::abort();
    Check("TableBuild M", database->TableBuild(false, u"M", u"", W11Dictionary(false).get(), tsPersistent, false));
    Check("TableBuild D", database->TableBuild(false, u"D", u"", W11Dictionary(true).get(), tsPersistent, false));
    TnxAbstractCursor* opened = nullptr;
    Check("CursorOpen M",
          database->CursorOpen(opened, u"M", u"", omReadWrite, smShared, 600000, u"", -1, false, 0, 500, nullptr));
    masters = static_cast<TnxServerTableCursor*>(opened);
    Check("CursorOpen D",
          database->CursorOpen(opened, u"D", u"", omReadWrite, smShared, 600000, u"", -1, false, 0, 500, nullptr));
    details = static_cast<TnxServerTableCursor*>(opened);
  }
  // The cursors are freed before the database they were opened from.
  ~TW11Ours() {
    details->Free();
    masters->Free();
    database->Free();
  }
  // Fills both tables in one transaction started with false, unlike Delete's failSafe. Detail IDs
  // run on across masters: master 7 gets details 700 to 799, each with MID 7.
  void Load() {
    Check("TransactionStart", database->TransactionStart(false, false));
    TnxFieldsDescriptor& mf = masters->TableDescriptor()->FieldsDescriptor();
    TnxFieldsDescriptor& df = details->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> m(size_t(mf.RecordLength()) + 16), d(size_t(df.RecordLength()) + 16);
    int32_t detail = 0;
    for (int32_t id = 0; id < kW11Masters; ++id) {
      mf.InitRecord(m.data());
      mf.SetRecordField(0, m.data(), &id);
      Check("insert M", masters->RecordInsert(nxltNoLock, m.data(), nullptr));
      for (int32_t i = 0; i < kW11Details; ++i, ++detail) {
        df.InitRecord(d.data());
        df.SetRecordField(0, d.data(), &detail);
        df.SetRecordField(1, d.data(), &id);
        Check("insert D", details->RecordInsert(nxltNoLock, d.data(), nullptr));
      }
    }
    Check("TransactionCommit", database->TransactionCommit());
  }
  // Deleting from the first master on removes all of M; the cascade must remove every detail, and
  // any count left in D after the commit aborts with that count. The count is taken inside the
  // timed part.
  void Delete() {
    Check("TransactionStart", database->TransactionStart(failSafe, false));
    Check("SetToBegin", masters->SetToBegin());
    Check("DeleteRecords", masters->DeleteRecords());
    Check("TransactionCommit", database->TransactionCommit());
    uint32_t left = 0;
    Check("GetRecordCount", details->GetRecordCount(left, false));
    if (left != 0) Fail("cascade left details", left);
  }

  // Chooses the kind of transaction Delete starts.
  bool failSafe = false;
  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* masters = nullptr;
  TnxServerTableCursor* details = nullptr;
};

struct TW11Sqlite {
  explicit TW11Sqlite(const char* aPragmas) : peer(aPragmas) {
    // foreign_keys is off by default and set per connection, so without it the cascade would not
    // run. The index on d(mid) lets each cascading delete find its details without scanning d.
    peer.Exec(
        "PRAGMA foreign_keys=ON; CREATE TABLE m(id INTEGER PRIMARY KEY); "
        "CREATE TABLE d(id INTEGER PRIMARY KEY, mid INTEGER REFERENCES m(id) ON DELETE CASCADE); "
        "CREATE INDEX dm ON d(mid)");
    insertMaster = peer.Prepare("INSERT INTO m(id) VALUES(?)");
    insertDetail = peer.Prepare("INSERT INTO d(id, mid) VALUES(?, ?)");
  }
  void Load() {
    peer.Exec("BEGIN");
    int32_t detail = 0;
    for (int32_t id = 0; id < kW11Masters; ++id) {
      sqlite3_bind_int(insertMaster, 1, id);
      if (sqlite3_step(insertMaster) != SQLITE_DONE) std::abort();
      sqlite3_reset(insertMaster);
      for (int32_t i = 0; i < kW11Details; ++i, ++detail) {
        sqlite3_bind_int(insertDetail, 1, detail);
        sqlite3_bind_int(insertDetail, 2, id);
        if (sqlite3_step(insertDetail) != SQLITE_DONE) std::abort();
        sqlite3_reset(insertDetail);
      }
    }
    peer.Exec("COMMIT");
  }
  // The delete and its cascade run in one explicit transaction.
  void Delete() { peer.Exec("BEGIN; DELETE FROM m; COMMIT"); }

  bench::TSqlitePeer peer;
  sqlite3_stmt* insertMaster = nullptr;
  sqlite3_stmt* insertDetail = nullptr;
};

// One peer per run, built before the timed loop. Each iteration loads with timing paused and times
// only the delete, which leaves both tables empty for the next load. Items count masters and
// details: 101,000 per iteration.
template <class T, class A>
void RunW11(benchmark::State& state, A aSetting) {
  T peer(aSetting);
  for (auto _ : state) {
    state.PauseTiming();
    peer.Load();
    state.ResumeTiming();
    peer.Delete();
  }
  state.SetItemsProcessed(int64_t(kW11Masters) * (kW11Details + 1) * state.iterations());
}

[[maybe_unused]] const bool gW11Rows = [] {
  bench::Row("W11/fail-safe/ours", &RunW11<TW11Ours, bool>, true);
  bench::Row("W11/fail-safe/peer:sqlite-wal", &RunW11<TW11Sqlite, const char*>, bench::kSqliteWalFull);
  bench::Row("W11/fail-safe/peer:sqlite-delete", &RunW11<TW11Sqlite, const char*>, bench::kSqliteDeleteFull);
  bench::Row("W11/not-fail-safe/ours", &RunW11<TW11Ours, bool>, false);
  bench::Row("W11/not-fail-safe/peer:sqlite-sync-off", &RunW11<TW11Sqlite, const char*>, bench::kSqliteSyncOff);
  return true;
}();

}  // namespace
