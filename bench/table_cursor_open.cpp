// CursorOpen of a table that is already open (another cursor keeps it so),
// then the cursor freed, against preparing and finalizing a SELECT of one
// indexed SQLite table whose schema is already loaded.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/abstract_database.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

// Builds table T with an Int32 ID, a WideString Name and a default index ByID. It then opens a
// read-only keeper cursor that stays open, so every timed CursorOpen finds the table already open.
// Each iteration opens a read-write cursor and frees it.
void CursorOpen_Ours(benchmark::State& state) {
  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = server.OpenFolder(folder.path);
  {
    TnxDataDictionary dict;
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, false);
    dict.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* indices = dict.EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByID", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
    indices->SetDefaultIndex(indices->GetIndexFromName(u"ByID"));
    // Building T failing marks the benchmark as skipped.
    if (database->TableBuild(false, u"T", u"", &dict, tsPersistent, false) != 0) state.SkipWithError("build failed");
  }
  TnxAbstractCursor* keeper = nullptr;
  database->CursorOpen(keeper, u"T", u"", omReadOnly, smShared, 10000, u"", -1, false, 0, 500, nullptr);
  for (auto _ : state) {
    TnxAbstractCursor* cursor = nullptr;
    if (database->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr) !=
        0) {
      state.SkipWithError("open failed");
      break;
    }
    cursor->Free();
  }
  // The keeper stays null if its open failed.
  if (keeper) keeper->Free();
  database->Free();
}

// The table and its index are created before the loop, so the schema is loaded; each iteration
// only prepares and finalizes the statement without stepping it.
void CursorOpen_Sqlite(benchmark::State& state) {
  bench::TempFolder folder;
  const std::string file = (folder.path / "open.db").string();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "CREATE TABLE T (ID INTEGER, Name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE INDEX TID ON T (ID)", nullptr, nullptr, nullptr);
  const char* sql = "SELECT ID, Name FROM T ORDER BY ID";
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      state.SkipWithError("prepare failed");
      break;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

BENCHMARK(CursorOpen_Ours)->Name("table_cursor_open/ours");
BENCHMARK(CursorOpen_Sqlite)->Name("table_cursor_open/peer:sqlite_prepare_finalize");

}  // namespace

BENCHMARK_MAIN();
