// Opening a table from its files and closing it again, on a started
// in-process engine with its database open: a table of 20 fields, 5
// indices and its BLOBs in a file of their own. The peer opens an SQLite
// database whose one table has the same shape (20 columns, one a BLOB, 5
// indices), prepares a SELECT on it and closes; both in the same run, on
// files in a fresh temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "engine/abstract_database.h"
#include "platform/rtl/text.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"

namespace {

using namespace revurov;

// Both sides build the same shape from these: 19 plain columns plus one BLOB, and five
// single-column indices.
constexpr int kFields = 20;
constexpr int kIndices = 5;

// Fields F0 to F18 alternate: even numbers are wide strings of size 20 and odd ones Int32; Picture
// is the twentieth field.
void Shape(TnxDataDictionary& aDict) {
  TnxFieldsDescriptor& fields = aDict.FieldsDescriptor();
  for (int i = 0; i < kFields - 1; ++i)
    fields.AddField(u"F" + platform::Utf8ToUtf16(std::to_string(i)), u"", i % 2 ? nxtInt32 : nxtWideString, 20, 0,
                    false);
  fields.AddField(u"Picture", u"", nxtBlob, 0, 0, false);
  // The BLOB descriptor's file number 1 points into this added file, which is why the open loop
  // expects FileCount() of 2.
  aDict.FilesDescriptor().AddFile(u"nxb", nxbs4k, u"BLOBs");
  auto* blob = static_cast<TnxHeapBlobDescriptor*>(aDict.AddBlobDescriptor());
  blob->SetFileNumber(1);
  blob->AddHeapDescriptor()->AddBlockHeapDescriptor();
  auto* indices = aDict.EnsureIndicesDescriptor();
  // Index Ii is a composite key over field i alone, so I0 to I4 cover F0 to F4, as the SQLite
  // indices do.
  for (int i = 0; i < kIndices; ++i)
    static_cast<TnxCompKeyDescriptor*>(indices
                                           ->AddIndex(u"I" + platform::Utf8ToUtf16(std::to_string(i)), 0, idAll,
                                                      u"", &TnxCompKeyDescriptor::ClassInfo())
                                           ->KeyDescriptor())
        ->Add(i);
}

void TableOpen_Ours(benchmark::State& state) {
  bench::TempFolder folder;
  // Declared after the folder, so the engine stops before the temporary folder is removed.
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = server.OpenFolder(folder.path);
  TnxServerFolder& tables = *static_cast<TnxServerDatabase*>(database)->Folder();
  {
    TnxDataDictionary dict;
    Shape(dict);
    TnxServerRootTable* table = nullptr;
    // The table is created once outside the timed loop and freed at once, so every timed open
    // reads it back from its files; if an error is set here, the timed loop does not run.
    if (tables.sfTableCreate(u"Shaped", u"", false, dict, tsPersistent, table) != 0) {
      state.SkipWithError("create failed");
    } else {
      table->Free();
    }
  }
  for (auto _ : state) {
    TnxServerRootTable* table = nullptr;
    bool readOnly = false;
    // A table opened with only one file counts as a failure, since the BLOBs must have come from
    // their own file.
    if (tables.sfTableOpen(u"Shaped", {}, omReadWrite, smShared, true, table, readOnly) != 0 ||
        table->FileCount() != 2) {
      state.SkipWithError("open failed");
      break;
    }
    table->Free();
  }
  // Freed here because the engine's destructor does not free databases.
  database->Free();
}

void TableOpen_Sqlite(benchmark::State& state) {
  bench::TempFolder folder;
  const std::string file = (folder.path / "shaped.db").string();
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::string create = "CREATE TABLE Shaped (";
    for (int i = 0; i < kFields - 1; ++i) {
      create += "F";
      create += std::to_string(i);
      // The same alternation as Shape: odd columns INTEGER, even ones TEXT.
      create += i % 2 ? " INTEGER, " : " TEXT, ";
    }
    create += "Picture BLOB)";
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    // Index Ii is on column Fi, i from 0 to 4.
    for (int i = 0; i < kIndices; ++i) {
      std::string index = "CREATE INDEX I";
      index += std::to_string(i);
      index += " ON Shaped (F";
      index += std::to_string(i);
      index += ")";
      sqlite3_exec(db, index.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, so a missing file fails instead of being created empty.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("sqlite3_open_v2 failed");
      break;
    }
    sqlite3_stmt* statement = nullptr;
    // Preparing a statement on the table makes SQLite read the schema, which the open alone does
    // not.
    if (sqlite3_prepare_v2(db, "SELECT * FROM Shaped", -1, &statement, nullptr) != SQLITE_OK) {
      state.SkipWithError("prepare failed");
      // The connection is closed before breaking, so a failed prepare leaks nothing.
      sqlite3_close(db);
      break;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
}

BENCHMARK(TableOpen_Ours)->Name("table_open_close/ours");
BENCHMARK(TableOpen_Sqlite)->Name("table_open_close/peer:sqlite");

}  // namespace

BENCHMARK_MAIN();
