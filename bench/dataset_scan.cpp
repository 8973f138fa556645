// A scan of 10^5 records of about 200 bytes (48 Int32 fields) by the
// library's dataset, reading the first field of each, over the remote
// engine and loopback TCP to the test command handler, with client message
// reduction. Ours: Next under a window of 100 records, as a grid holds
// (the window fills with one batch; a record past it comes with its own
// request), the same window paged by MoveBy as a grid pages (each page
// read ahead in one batch), and block reading with blocks of 1 MiB. Peer
// in the same run
// and session: the raw remote cursor's RecordGetBatch of the same records
// with the same cut-off and bookmarks, walking the entries for the same
// field with its null flag. Each makes one untimed scan first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/remote_cursor_road.h"
#include "client/database.h"
#include "client/dataset_base/data_source.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/batch_stream.h"
#include "support/table_dataset.h"

namespace {

using namespace revurov;
using namespace revurov::testing;
using namespace revurov::bench;

constexpr int kRecords = 100000;
constexpr int32_t kBlock = 1 << 20;
constexpr int32_t kWindow = 100;

struct Road {
  Road() {
    // The dataset reads in the table's sequential index, and needs a
    // bookmark per record of that index's size.
    TnxBaseTableDescriptor* table = road.cursor ? road.cursor->TableDescriptor() : nullptr;
    const auto size = table ? static_cast<size_t>(table->tdGetBookmarkSize(0)) : 0;
    road.handler->Configure([&](TTestCommandHandler& h) {
      TTestCommandHandler::TCursorRows& rows = h.CursorRows[u"Orders"];
      rows.bookmarks.resize(rows.records.size());
      for (size_t i = 0; i < rows.records.size(); ++i) {
        rows.bookmarks[i].assign(size, 0);
        const auto n = static_cast<uint32_t>(i);
        std::memcpy(rows.bookmarks[i].data(), &n, std::min<size_t>(size, 4));
      }
    });
    session->SetServerEngine(road.engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    for (TTableDataSet* ds : {next.get(), paged.get(), block.get()}) {
      ds->TableName = u"Orders";
      ds->IndexID = 0;
      ds->SetSession(session.get());
      ds->SetAliasName(u"Alpha");
    }
    block->SetBlockReadSize(kBlock);
    source->SetDataSet(next.get());
    link.SetBufferCount(kWindow);
    link.SetDataSource(source.get());
    pagedSource->SetDataSet(paged.get());
    pagedLink.SetBufferCount(kWindow);
    pagedLink.SetDataSource(pagedSource.get());
  }
  ~Road() {
    link.SetDataSource(nullptr);
    pagedLink.SetDataSource(nullptr);
    delete access;
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // The records the scan saw; the sum keeps the reads from being dropped.
  static int Scan(TDataSet& aDataSet, int64_t& aSum) {
    if (!aDataSet.Active()) aDataSet.Open();
    aDataSet.First();
    TField* field = aDataSet.FieldByName(u"Field0");
    int seen = 0;
    for (; seen <= kRecords && !aDataSet.Eof(); ++seen) {
      aSum += field->AsInteger();
      aDataSet.Next();
    }
    return seen;
  }
  // As a grid pages: the records of a page through its link, then a move
  // past it, which reads the next page in one batch.
  int PagedScan(int64_t& aSum) {
    TDataSet& ds = *paged;
    if (!ds.Active()) ds.Open();
    ds.First();
    TField* field = ds.FieldByName(u"Field0");
    int seen = 0;
    int32_t fresh = pagedLink.RecordCount();
    for (int pages = 0; pages <= kRecords && fresh > 0; ++pages) {
      for (int32_t i = pagedLink.RecordCount() - fresh; i < pagedLink.RecordCount(); ++i) {
        pagedLink.SetActiveRecord(i);
        aSum += field->AsInteger();
        ++seen;
      }
      fresh = ds.MoveBy(kWindow);
    }
    return seen;
  }
  int RawScan(int64_t& aSum) {
    TnxAbstractCursor* cursor = road.cursor;
    const TnxFieldsDescriptor& fields = road.dictionary->FieldsDescriptor();
    const auto options = TnxRecordGetBatchExOptions((1u << gboBookmarks) | (1u << gboSetToBeginOrEnd));
    int seen = 0;
    TnxRecordGetBatchExOptions ask = options;
    // Bounded: each batch brings at least one record or the end.
    for (int batches = 0; batches <= kRecords; ++batches) {
      if (cursor->RecordGetBatch(kBlock, ask, access, -1, true) != 0 || !access) return -1;
      ask = TnxRecordGetBatchExOptions(1u << gboBookmarks);
      TnxBatchStreamEntry entry;
      while (access->Next(entry)) {
        // As an application reads a field: its null flag, then its value.
        int32_t value = 0;
        bool isNull = true;
        fields.GetRecordField(0, entry.Record(), isNull, &value);
        if (!isNull) aSum += value;
        ++seen;
      }
      if (access->InnerError() != 0 || access->Count() == 0) break;
    }
    return seen;
  }

  TCursorRoad road{kRecords};
  TnxClientStartupGuard client;
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTableDataSet> next{new TTableDataSet(nullptr)};
  ComponentPtr<TTableDataSet> paged{new TTableDataSet(nullptr)};
  ComponentPtr<TTableDataSet> block{new TTableDataSet(nullptr)};
  ComponentPtr<TDataSource> source{new TDataSource(nullptr)};
  TDataLink link;
  ComponentPtr<TDataSource> pagedSource{new TDataSource(nullptr)};
  TDataLink pagedLink;
  TnxBatchStreamAccess* access = nullptr;
};

Road* gRoad = nullptr;

template <class F>
void Loop(benchmark::State& aState, F aScan) {
  int64_t sum = 0;
  try {
    if (aScan(sum) != kRecords) {
      aState.SkipWithError("the scan missed records");
      return;
    }
    for (auto _ : aState) {
      if (aScan(sum) != kRecords) {
        aState.SkipWithError("the scan missed records");
        break;
      }
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
  }
  benchmark::DoNotOptimize(sum);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRecords);
}

void Scan_Next(benchmark::State& aState) {
  Loop(aState, [](int64_t& aSum) { return Road::Scan(*gRoad->next, aSum); });
}
void Scan_Paged(benchmark::State& aState) {
  Loop(aState, [](int64_t& aSum) { return gRoad->PagedScan(aSum); });
}
void Scan_Block(benchmark::State& aState) {
  Loop(aState, [](int64_t& aSum) { return Road::Scan(*gRoad->block, aSum); });
}
void Scan_RecordGetBatch(benchmark::State& aState) {
  Loop(aState, [](int64_t& aSum) { return gRoad->RawScan(aSum); });
}

}  // namespace

BENCHMARK(Scan_Next)->Name("DatasetScanNext100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_RecordGetBatch)
    ->Name("DatasetScanNext100k/peer:record_get_batch")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_Paged)->Name("DatasetScanPaged100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_RecordGetBatch)
    ->Name("DatasetScanPaged100k/peer:record_get_batch")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_Block)->Name("DatasetScanBlock100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_RecordGetBatch)
    ->Name("DatasetScanBlock100k/peer:record_get_batch")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gRoad = new Road;
  benchmark::RunSpecifiedBenchmarks();
  delete gRoad;
  benchmark::Shutdown();
  return 0;
}
