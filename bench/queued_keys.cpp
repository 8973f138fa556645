// 10^4 keys of an Int32 index over a table of 10^4 records, each found
// once, in a shuffled order, over the remote engine, TCP on 127.0.0.1 and
// the test command handler answering through a real server engine on table
// files. Ours queues the keys (QueueKey with values), reads every queued
// key's record with GotoQueuedKeys (batches of up to 1 MiB) and walks the
// block read; the peer calls FindKey once per key on the same dataset, one
// round trip each. Both check once that every key is found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/index_dataset.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/in_process_server.h"
#include "support/index_dataset.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

// Serves a 10,000-record table over TCP on the loopback address through a test command handler and
// a remote engine, and opens it as an index dataset on ByID. It times finding every ID once, in a
// shuffled order, in two ways: queuing all keys and fetching their records in batches, or calling
// FindKey per key. Road sets up the whole chain in its constructor and closes the dataset in its
// destructor. Each benchmark builds its own Road, so setup stays outside the timed loop. Each
// benchmark first runs one untimed round and skips with an error unless that round found all keys.
constexpr int32_t kRecords = 10000;
constexpr int32_t kBatchBytes = 1 << 20;

struct Served {
  // Served is a base class, so the server object is constructed before Road's members and outlives
  // them, which lets the handler serve from it.
  TInProcessServer served{{}, 64};
};

struct Road : Served {
  Road() {
    TnxFieldsDescriptor& fields = items.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtNullString, 20, 0, false);
    items.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* byID = static_cast<TnxCompKeyDescriptor*>(
        items.EnsureIndicesDescriptor()
            ->AddIndex(u"ByID", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())
            ->KeyDescriptor());
    byID->Add(0);
    // The dictionary is written in the remote client version's format, and the handler receives a
    // copy of those bytes.
    TnxMemoryStream bytes(-1);
    items.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    TTestCommandHandler::TCursorRows rows;
    // Record i holds ID i and the same name, so each ID from 0 to 9999 occurs once.
    for (int32_t i = 0; i < kRecords; ++i) {
      std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
      fields.InitRecord(record.data());
      fields.SetRecordField(0, record.data(), &i);
      char name[21] = "some name";
      fields.SetRecordField(1, record.data(), name);
      rows.records.push_back(std::move(record));
    }
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Items"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), items.Guid(),
                                  items.CurrentID(), -1, -1};
      h.CursorRows[u"Items"] = std::move(rows);
      h.Recording = false;
    });
    handler->ServeFrom(&served);
    server->SetCommandHandler(handler.get());
    // Order of activation: the server with its handler, then the client aimed at the server's
    // listening port, then the engine, session and dataset that sit on top.
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    dataset->SetName(u"Items1");
    dataset->TableName = u"Items";
    dataset->SetSession(session.get());
    dataset->SetAliasName(u"Alpha");
    dataset->SetIndexName(u"ByID");
    dataset->Open();
    // A fixed seed gives both benchmarks the same shuffled order.
    std::mt19937 random(148);
    for (int32_t i = 0; i < kRecords; ++i) order.push_back(i);
    std::shuffle(order.begin(), order.end(), random);
  }
  ~Road() { dataset->Close(); }

  // The startup guards come before the components, so they are constructed first and destroyed
  // last.
  TnxEngineStartupGuard library;
  TnxClientStartupGuard clientLibrary;
  TnxDataDictionary items;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTestIndexDataSet> dataset{new TTestIndexDataSet(nullptr)};
  std::vector<int32_t> order;
};

void QueuedKeys_Ours(benchmark::State& aState) {
  Road road;
  TTestIndexDataSet& ds = *road.dataset;
  // Clears any earlier queue, so each round queues exactly the 10,000 keys. A record counts only
  // if its key was found and its ID matches the key queued at the same position, so records are
  // taken to arrive in queue order.
  auto round = [&] {
    ds.ClearQueuedKeys();
    for (int32_t i : road.order) ds.QueueKey({i});
    int32_t found = 0;
    if (!ds.GotoQueuedKeys(kBatchBytes)) return found;
    TField* id = ds.FieldByName(u"ID");
    size_t at = 0;
    for (; !ds.Eof() && at < road.order.size(); ds.Next(), ++at)
      if (ds.QueuedKeyFound() && id->AsInteger() == road.order[at]) ++found;
    ds.SetBlockReadSize(0);
    return found;
  };
  // An untimed check that every key is found; if any is missing, the benchmark skips rather than
  // timing a broken round.
  if (round() != kRecords) {
    aState.SkipWithError("a key was not found");
    return;
  }
  for (auto _ : aState) benchmark::DoNotOptimize(round());
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRecords);
}

void QueuedKeys_FindKey(benchmark::State& aState) {
  Road road;
  TTestIndexDataSet& ds = *road.dataset;
  TField* id = ds.FieldByName(u"ID");
  auto round = [&] {
    int32_t found = 0;
    for (int32_t i : road.order)
      if (ds.FindKey({i}) && id->AsInteger() == i) ++found;
    return found;
  };
  if (round() != kRecords) {
    aState.SkipWithError("a key was not found");
    return;
  }
  for (auto _ : aState) benchmark::DoNotOptimize(round());
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRecords);
}

}  // namespace

BENCHMARK(QueuedKeys_Ours)->Name("QueuedKeys10k/ours")->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(QueuedKeys_FindKey)
    ->Name("QueuedKeys10k/peer:FindKey")
    ->UseRealTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
