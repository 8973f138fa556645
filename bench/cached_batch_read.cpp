// RecordGetBatch over a cacheable table of 10^5 records of 1 KiB, positioned
// at the start inside the request. Ours: a cursor whose cache table holds
// every record (filled by one untimed read), so the request names them all
// and the test command handler answers "cache is valid" with the batch
// header only; the records come from the cache database of a client-side
// in-process engine. Peer in the same run and session: the same batch read
// by a cursor whose database has no cache, so nothing is cached and the
// whole batch travels over loopback TCP. Both make one untimed round first.
// The cache cursor reads with the cache table's timeout: a cache read that
// runs past it is a silent cache failure, and the plain request follows
// (then the figure is the plain read plus storing the batch again).
// A third run, without a peer, reads the filled cache table alone: the
// floor that the cached read cannot go below.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/remote_cursor_road.h"
#include "bench/temp_folder.h"
#include "engine/batch_stream.h"
#include "support/cache_folder.h"

namespace {

using namespace revurov;
using namespace revurov::testing;
using namespace revurov::bench;

constexpr int kRecords = 100000;
constexpr int32_t kPayload = 1000;  // with ID, RefNr, ModifyLSN and nulls: about 1 KiB
constexpr int32_t kNoCutoff = -1;
constexpr TnxRecordGetBatchExOptions kFromTheStart = TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd);
// The cache engine's memory holds the whole cache table.
constexpr int32_t kCacheMaxRAM = 256;

std::shared_ptr<TnxDataDictionary> CachedTable() {
  auto dictionary = std::make_shared<TnxDataDictionary>();
  dictionary->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  dictionary->FieldsDescriptor().AddField(u"Payload", u"", nxtByteArray, kPayload, 0, false);
  dictionary->MakeCacheable(true);
  return dictionary;
}

// One server model, one session; a database with a cache and one without,
// a cursor on "Orders" in each.
struct Road {
  Road() {
    const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    const int32_t refNr = fields.GetFieldFromName(u"$RefNr");
    const int32_t lsn = fields.GetFieldFromName(u"$ModifyLSN");
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      TnxMemoryStream bytes;
      dictionary->WriteToStream(bytes, nxRemoteClientVersion);
      const auto* data = static_cast<const uint8_t*>(bytes.Memory());
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary->Guid(),
                                   dictionary->CurrentID(), -1, -1};
      TTestCommandHandler::TCursorRows rows;
      rows.refNrOffset = fields.FieldDescriptor(refNr)->Offset();
      rows.modifyLSNOffset = fields.FieldDescriptor(lsn)->Offset();
      for (int32_t i = 0; i < kRecords; ++i) {
        std::vector<uint8_t> record(size_t(fields.RecordLength()), 0);
        fields.InitRecord(record.data());
        fields.SetRecordField(0, record.data(), &i);
        std::vector<uint8_t> payload(kPayload, uint8_t(i));
        fields.SetRecordField(1, record.data(), payload.data());
        const int64_t ref = i + 1, version = 1;
        fields.SetRecordField(refNr, record.data(), &ref);
        fields.SetRecordField(lsn, record.data(), &version);
        rows.records.push_back(std::move(record));
      }
      h.CursorRows[u"Orders"] = std::move(rows);
      h.Recording = false;
    });
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
    if (engine->SessionOpenEx(session, u"admin", u"secret", u"bench", 5000, nxRemoteClientVersion) != 0) return;
    auto* remote = static_cast<TnxRemoteSession*>(session);
    TnxAbstractDatabase* withCache = nullptr;
    TnxAbstractDatabase* withoutCache = nullptr;
    if (remote->DatabaseOpen(withCache, u"Name", u"Alpha", nullptr, omReadOnly, smShared, 5000) != 0 ||
        remote->DatabaseOpen(withoutCache, u"Name", u"Alpha", nullptr, omReadOnly, smShared, 5000) != 0 ||
        !cache.database || static_cast<TnxRemoteDatabase*>(withCache)->SetCacheDatabase(cache.database) != 0)
      return;
    withCache->CursorOpen(cached, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false, 0, 500, nullptr);
    withoutCache->CursorOpen(plain, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false, 0, 500, nullptr);
  }
  ~Road() {
    delete access;
    // The session frees its databases and their cursors before the cache.
    if (session) session->Free();
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // A cursor of the client-side engine on the cache table itself, in the
  // index of the cached cursor, as the remote cursor's cache cursor is
  // opened; nullptr when it cannot be.
  TnxAbstractCursor* OpenCacheTable() {
    if (!cache.database || !cached) return nullptr;
    std::u16string password;
    if (cache.database->OptionGetEffective(u"CachePassword", password) != 0) password.clear();
    TnxAbstractCursor* cursor = nullptr;
    int32_t index = -1;
    if (cache.database->CursorCacheOpen(cursor, u"Orders", password, omReadOnly, smShared, 5000,
                                        nxSequentialAccessIndexName, -1, false, 0, 500) != 0)
      return nullptr;
    if (cached->GetIndexID(index) != 0 || cursor->SwitchToIndex(u"", index, porFalse) != 0) {
      cursor->Free();
      return nullptr;
    }
    return cursor;
  }

  bool Read(TnxAbstractCursor* aCursor) {
    return aCursor && aCursor->RecordGetBatch(kNoCutoff, kFromTheStart, access, 0, true) == 0 &&
           access->Count() == kRecords;
  }

  TnxEngineStartupGuard library;
  TempFolder folder;
  CacheFolder cache{folder.path.string(), kCacheMaxRAM};
  std::shared_ptr<TnxDataDictionary> dictionary = CachedTable();
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  TnxAbstractServerObject* session = nullptr;
  TnxAbstractCursor* cached = nullptr;
  TnxAbstractCursor* plain = nullptr;
  TnxBatchStreamAccess* access = nullptr;
};

// Both benchmarks run on one road: one run, one server model. main makes
// it and frees it before the library's start-up objects go.
Road* gRoad = nullptr;
Road& TheRoad() { return *gRoad; }

void Loop(benchmark::State& aState, TnxAbstractCursor* aCursor) {
  Road& road = TheRoad();
  // The untimed round; for the cached cursor it fills the cache table.
  if (!road.Read(aCursor)) {
    aState.SkipWithError("RecordGetBatch failed");
    return;
  }
  for (auto _ : aState) {
    if (!road.Read(aCursor)) {
      aState.SkipWithError("RecordGetBatch failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(road.access->Size()));
}

void CachedBatch_Ours(benchmark::State& aState) { Loop(aState, TheRoad().cached); }
void CachedBatch_EmptyCache(benchmark::State& aState) { Loop(aState, TheRoad().plain); }

// The floor under ours: the same batch read from the filled cache table
// alone, in process, its records decompressed; no request, no server.
void CachedBatch_CacheTableAlone(benchmark::State& aState) {
  Road& road = TheRoad();
  TnxAbstractCursor* table = nullptr;
  // The untimed round of the cached cursor fills the cache table.
  if (!road.Read(road.cached) || !(table = road.OpenCacheTable())) {
    aState.SkipWithError("the cache table cannot be read");
    return;
  }
  TnxBatchStreamAccess* access = nullptr;
  const auto read = [&] {
    return table->RecordGetBatch(kNoCutoff, kFromTheStart, access, 0, true) == 0 && access->Count() == kRecords;
  };
  if (!read()) aState.SkipWithError("RecordGetBatch of the cache table failed");
  for (auto _ : aState) {
    if (!read()) {
      aState.SkipWithError("RecordGetBatch of the cache table failed");
      break;
    }
  }
  if (access) aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(access->Size()));
  delete access;
  table->Free();
}

}  // namespace

BENCHMARK(CachedBatch_Ours)->Name("CachedBatch100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CachedBatch_EmptyCache)
    ->Name("CachedBatch100k/peer:empty_cache")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(CachedBatch_CacheTableAlone)
    ->Name("CachedBatch100k/floor_cache_table_alone")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Road road;
    gRoad = &road;
    benchmark::RunSpecifiedBenchmarks();
    gRoad = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
