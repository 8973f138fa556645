// A caching cursor keeps a blob change in a private copy until the record
// is posted, then copies it back; a passthrough cursor writes straight into
// the table's blob. Both walk a table of 10^4 records, each with a 1 KiB
// blob, write 1 KiB at offset 0 into the record's blob and post the record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "platform/rtl/endian.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

// Each pass walks and posts this many records, and Pass reports failure unless exactly this many
// come back.
constexpr int kRecords = 10000;
// Every blob is filled at this size and each pass rewrites all of it from offset 0, so no write
// changes a blob's length.
constexpr uint32_t kBlobSize = 1024;

// Builds table "T" with an Int32 ID and one blob field, then inserts kRecords rows. A failed build
// leaves keeper null and a failed fill leaves ok false, and Run checks both.
struct Table {
  Table() {
    database = server.OpenFolder(folder.path);
    TnxDataDictionary dict;
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"Data", u"", nxtBlob, 0, 0, false);
    dict.FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
    dict.AddBlobDescriptor()->SetFileNumber(1);
    if (!database || database->TableBuild(false, u"T", u"", &dict, tsPersistent, false) != 0) return;
    // keeper stays open for the Table's whole life: Cursor reaches the server table through it,
    // and the destructor frees it.
    database->CursorOpen(keeper, u"T", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr);
    if (!keeper) return;
    TnxServerTableCursor* filler = Cursor(false);
    TnxFieldsDescriptor& fields = filler->TableDescriptor()->FieldsDescriptor();
    // One record buffer with 16 spare bytes, shared by the fill loop and by every Pass.
    record.assign(size_t(fields.RecordLength()) + 16, 0);
    const std::vector<uint8_t> blob(kBlobSize, 0x11);
    // The loop stops at the first failed blob write or insert, with ok false.
    for (int32_t i = 0; i < kRecords && ok; ++i) {
      TnxBlobNr nr = 0;
      // The blob is written before its record exists, and nr then holds the blob number that field
      // 1 stores.
      ok = filler->BlobReplace(nxNullRecID, 1, nr, kBlobSize, blob.data()) == 0;
      fields.InitRecord(record.data());
      fields.SetRecordField(0, record.data(), &i);
      fields.SetRecordField(1, record.data(), &nr);
      // The insert is skipped once the blob write has failed.
      ok = ok && filler->RecordInsert(nxltNoLock, record.data(), nullptr) == 0;
    }
    // The filling cursor is freed before any timing starts.
    filler->Free();
  }
  // The cursor is freed before the database it was opened on.
  ~Table() {
    if (keeper) keeper->Free();
    if (database) database->Free();
  }

  // Makes a new server cursor directly on keeper's table so that aBlobCache can choose between the
  // caching and passthrough behaviour; the caller owns it and must Free it.
  TnxServerTableCursor* Cursor(bool aBlobCache) {
    auto* table = static_cast<TnxServerTableCursor*>(keeper)->Table();
    return nxCreateServerObject<TnxServerTableCursor>(static_cast<TnxServerDatabase*>(database), table, 10000u,
                                                      omReadWrite, smShared, u"", -1, aBlobCache, false)
        .release();
  }

  // One pass: every record's blob overwritten and the record posted.
  bool Pass(TnxServerTableCursor* aCursor, uint8_t aFill) {
    // A new fill byte each pass makes every write change the blob's content.
    const std::vector<uint8_t> data(kBlobSize, aFill);
    TnxFieldsDescriptor& fields = aCursor->TableDescriptor()->FieldsDescriptor();
    // The blob number is read from the raw record as a little-endian int64 at field 1's offset.
    const uint32_t offset = uint32_t(fields.FieldDescriptor(1)->Offset());
    // Rewinding makes each pass cover the whole table.
    if (aCursor->SetToBegin() != 0) return false;
    int count = 0;
    while (aCursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      const TnxBlobNr nr = platform::LoadLE<int64_t>(record.data() + offset);
      // The record ID is built from the cursor's current RefNr, with 0 as its second part.
      const TnxRecID rec{aCursor->sacGetRefNr(), 0};
      if (aCursor->BlobWrite(rec, 1, nr, 0, kBlobSize, data.data()) != 0) return false;
      // Posting the record is the step where a caching cursor copies its private blob copy back.
      if (aCursor->RecordModify(record.data(), true, nullptr) != 0) return false;
      ++count;
    }
    // A short walk counts as failure, so a pass cannot be timed over only part of the table.
    return count == kRecords;
  }

  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = nullptr;
  TnxAbstractCursor* keeper = nullptr;
  std::vector<uint8_t> record;
  bool ok = true;
};

// A fresh table per benchmark gives both cursors the same 10^4 rows, and the set-up stays outside
// the timed loop.
void Run(benchmark::State& state, bool aBlobCache) {
  Table table;
  if (!table.keeper || !table.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  TnxServerTableCursor* cursor = table.Cursor(aBlobCache);
  uint8_t fill = 0;
  for (auto _ : state) {
    if (!table.Pass(cursor, ++fill)) {
      state.SkipWithError("pass failed");
      break;
    }
  }
  // The cursor is freed before table goes out of scope, because table's destructor frees the
  // database.
  cursor->Free();
}

void CachingBlobWrite_Ours(benchmark::State& state) { Run(state, true); }
void CachingBlobWrite_Passthrough(benchmark::State& state) { Run(state, false); }

// A single iteration: one timed pass of 10^4 blob writes and posts, using fill byte 1.
BENCHMARK(CachingBlobWrite_Ours)->Name("caching_blob_write/ours")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CachingBlobWrite_Passthrough)
    ->Name("caching_blob_write/peer:passthrough_cursor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
