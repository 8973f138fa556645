// A 64 MiB memo in code page 1252 converted into a memo in 1250: through
// the BLOB mapper (read, convert and write in pieces through the cursors,
// inside a transaction that is rolled back between runs, as a restructure
// writes its target), against two raw ucnv_convertEx calls over the same
// bytes held in memory.
#include <benchmark/benchmark.h>

#include <unicode/ucnv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "fieldmap/blob_mappers.h"
#include "fieldmap/field_mapper_base.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "platform/code_page.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

// 64 MiB is 67,108,864 bytes. Both benchmarks report this many bytes per iteration, and the set-up
// writes the memo in nxBlobMapperChunkSize steps up to this size.
constexpr uint32_t kMemoSize = 64u << 20;

// 1252 text with accented letters, the euro sign and one letter 1250 lacks.
const std::string& Memo() {
  // The memo is built once, on first call, and shared by both benchmarks, so the peer converts
  // exactly the bytes the mapper reads back from the source blob.
  static const std::string memo = [] {
    // The UTF-16 pattern is converted lossily into 1252 bytes once. The loop below then repeats
    // those bytes until they reach the target size.
    const std::string pattern = platform::UnicodeToCodePageLossy(u"Grüße aus Köln, café crème, € 5, Æther. ", 1252);
    std::string m;
    m.reserve(kMemoSize);
    while (m.size() < kMemoSize) m += pattern;
    // Cuts the last repeat short, so the memo is exactly kMemoSize bytes whatever the length of
    // the pattern.
    m.resize(kMemoSize);
    return m;
  }();
  return memo;
}

// Owns the whole set-up: a database in a temporary folder, a 1252 source table holding one memo
// blob, a 1250 target table, and the mapper between their memo fields. A failed step returns early
// and leaves the later members at their defaults.
struct Tables {
  Tables() {
    database = server.OpenFolder(folder.path);
    // On each early return, source stays 0 or method stays unassigned, and MapperOurs checks both.
    if (!database) return;
    from = Open(u"From", 1252);
    to = Open(u"To", 1250);
    if (!from || !to) return;
    TnxBlobNr nr = 0;
    // The blob is created through the source cursor with nxNullRecID, and its number comes back in
    // nr.
    if (from->sbcBlobCreate(nxNullRecID, 0, nr) != 0) return;
    const std::string& memo = Memo();
    for (uint32_t at = 0; at < kMemoSize; at += nxBlobMapperChunkSize)
      if (from->sbcBlobWrite(nxNullRecID, 0, nr, at, nxBlobMapperChunkSize, memo.data() + at) != 0) return;
    // Set only after every chunk write returned 0, so a nonzero source means the whole memo is
    // stored.
    source = nr;
    // Field 0 is M, the only field Open adds to each table.
    TnxFieldDescriptor& s = *from->TableDescriptor()->FieldsDescriptor().FieldDescriptor(0);
    TnxFieldDescriptor& t = *to->TableDescriptor()->FieldsDescriptor().FieldDescriptor(0);
    const TnxFieldMapperDescriptor desc(u"M", u"M", dlaFail);
    // Fills method, which MapperOurs checks with Assigned() and then calls with raw source and
    // target field buffers.
    mapper = TnxBaseFieldMapper::CreateMapper(s, from, t, to, &desc, method);
  }
  // The mapper built over the two cursors is released first, then the cursors, then the database.
  ~Tables() {
    mapper.reset();
    if (from) from->Free();
    if (to) to->Free();
    if (database) database->Free();
  }

  // Builds a persistent table with one memo field whose storage code page is overridden to
  // aCodePage, with its blobs in a separate file of 4k blocks. It then opens a shared read-write
  // cursor on it and returns nullptr when TableBuild fails.
  TnxServerTableCursor* Open(std::u16string_view aName, uint16_t aCodePage) {
    TnxDataDictionary dict;
    dict.FieldsDescriptor().AddField(u"M", u"", nxtBlobMemo, 0, 0, false)->AddLocaleDescriptor()
        ->SetOverrideStorageCodepage(aCodePage);
    dict.FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
    dict.AddBlobDescriptor()->SetFileNumber(1);
    if (database->TableBuild(false, aName, u"", &dict, tsPersistent, false) != 0) return nullptr;
    TnxAbstractCursor* cursor = nullptr;
    database->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr);
    return static_cast<TnxServerTableCursor*>(cursor);
  }

  // Declared first, so it is constructed before every other member and destroyed after all of
  // them.
  TnxFieldMapStartupGuard fieldMap;
  // Room for both memos: the target's blocks stay dirty until the rollback.
  bench::TServerBenchEngine server{512};
  bench::TempFolder folder;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* from = nullptr;
  TnxServerTableCursor* to = nullptr;
  TnxBlobNr source = 0;
  std::unique_ptr<TnxBaseFieldMapper> mapper;
  // Filled by CreateMapper. It stays unassigned when the set-up stops before that call.
  TnxMappingMethod method;
};

// Only the mapping call is timed. Starting the transaction and rolling it back are both paused out
// of each iteration.
void MapperOurs(benchmark::State& state) {
  Tables t;
  if (!t.method.Assigned() || t.source == 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The source field holds the blob number as 8 raw bytes, and the target field receives whatever
  // the mapper writes.
  uint8_t sourceField[8], targetField[8];
  std::memcpy(sourceField, &t.source, 8);
  for (auto _ : state) {
    state.PauseTiming();
    if (t.database->TransactionStart(false, false) != 0) {
      state.SkipWithError("no transaction");
      break;
    }
    state.ResumeTiming();
    const uint32_t result = t.method(sourceField, targetField);
    state.PauseTiming();
    // The rollback discards the written target, so every iteration maps into the same empty
    // target.
    t.database->TransactionRollback();
    state.ResumeTiming();
    // The result is checked only after the rollback, so a failed run still leaves no transaction
    // open.
    if (result != 0) {
      state.SkipWithError("mapping failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMemoSize});
}

void ConvertExPeer(benchmark::State& state) {
  const std::string& memo = Memo();
  // ICU open calls do nothing once err already holds a failure, so this one check covers all three
  // opens.
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open("windows-1252", &err);
  UConverter* utf16 = ucnv_open("UTF-16LE", &err);
  UConverter* to = ucnv_open("windows-1250", &err);
  if (U_FAILURE(err)) {
    state.SkipWithError("no converter");
    return;
  }
  // Each 1252 byte becomes one UTF-16 code unit, so wide needs 2 bytes per input byte (128 MiB for
  // the 64 MiB memo) and out needs one byte per unit. Both buffers get 16 spare bytes.
  std::vector<char> wide(size_t{kMemoSize} * 2 + 16), out(size_t{kMemoSize} + 16);
  for (auto _ : state) {
    err = U_ZERO_ERROR;
    char* w = wide.data();
    const char* in = memo.data();
    // Both reset and flush are true, so no converter state carries over between iterations. w ends
    // where the UTF-16 output stops.
    ucnv_convertEx(utf16, from, &w, wide.data() + wide.size(), &in, memo.data() + memo.size(), nullptr, nullptr,
                   nullptr, nullptr, true, true, &err);
    char* o = out.data();
    const char* win = wide.data();
    // The second pass reads wide only up to w, the end the first pass left.
    ucnv_convertEx(to, utf16, &o, out.data() + out.size(), &win, w, nullptr, nullptr, nullptr, nullptr, true, true,
                   &err);
    benchmark::DoNotOptimize(o);
    if (U_FAILURE(err)) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  ucnv_close(from);
  ucnv_close(utf16);
  ucnv_close(to);
  state.SetBytesProcessed(state.iterations() * int64_t{kMemoSize});
}

// Both sides are named under one group, report milliseconds, and are timed on the wall clock.
BENCHMARK(MapperOurs)->Name("memo_1252_to_1250_64mib/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConvertExPeer)->Name("memo_1252_to_1250_64mib/peer:ucnv_convertEx")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
