// DatabaseOpen by path plus TableGetList on a folder of 1,000 table files
// and freeing the database, on a started in-process engine, against
// sqlite3_open_v2 plus "SELECT name FROM sqlite_master" on a database of
// 1,000 tables and sqlite3_close; both in the same run, on files in a
// fresh temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "engine/abstract_database.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace {

using namespace revurov;

// Both benchmarks check their listing against this count (TableGetList count on ours, rows of
// sqlite_master on SQLite) and stop with an error on any mismatch.
constexpr int kTables = 1000;

// Zero-padded to four digits: 7 gives "T0007" and 999 gives "T0999"; the 16-byte buffer holds any
// int32 with the prefix.
std::string TableName(int aNumber) {
  char name[16];
  std::snprintf(name, sizeof name, "T%04d", aNumber);
  return name;
}

void DatabaseOpen_Ours(benchmark::State& state) {
  bench::TempFolder folder;
  std::filesystem::create_directories(folder.path / "tables");
  // Each table is an empty file T0000.nx1 to T0999.nx1; the temporary ofstream creates the file
  // and closes it at the end of the statement.
  for (int i = 0; i < kTables; ++i) std::ofstream(folder.path / "tables" / (TableName(i) + ".nx1"));
  // Declared after the folder, so the engine is destroyed before the temporary folder.
  bench::TServerBenchEngine server;
  const std::u16string path = platform::Utf8ToUtf16((folder.path / "tables").string());
  for (auto _ : state) {
    TnxAbstractDatabase* database = nullptr;
    platform::TStringList list;
    // The operands are evaluated left to right and stop at the first failure, so TableGetList is
    // called only on a database that opened.
    if (server.OpenDatabase(path, database) != 0 ||
        database->TableGetList(list) != 0 || list.Count() != kTables) {
      state.SkipWithError("DatabaseOpen or TableGetList failed");
      break;
    }
    // The engine frees its sessions but not databases, so each iteration frees the one it opened.
    database->Free();
  }
}

void DatabaseOpen_Sqlite(benchmark::State& state) {
  bench::TempFolder folder;
  std::filesystem::create_directories(folder.path / "tables");
  const std::string file = (folder.path / "tables.db").string();
  {
    sqlite3* db = nullptr;
    // Setup, outside the timed loop: one BEGIN/COMMIT around all 1,000 CREATE TABLE statements
    // makes them a single transaction.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kTables; ++i)
      sqlite3_exec(db, ("CREATE TABLE " + TableName(i) + " (a INTEGER)").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, a missing file fails here instead of opening an empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("sqlite3_open_v2 failed");
      break;
    }
    sqlite3_stmt* statement = nullptr;
    // The tables have no key or index, so sqlite_master holds exactly one row per table: 1,000.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master", -1, &statement, nullptr);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
      ++rows;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // The row count is checked after finalize and close, so both are released before the loop
    // breaks.
    if (rows != kTables) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}

BENCHMARK(DatabaseOpen_Ours)->Name("database_open_list/ours");
BENCHMARK(DatabaseOpen_Sqlite)->Name("database_open_list/peer:sqlite");

}  // namespace

BENCHMARK_MAIN();
