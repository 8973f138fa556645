// 10^4 FindKey calls of the index dataset on a composite index of two
// Int32 fields (A, B) of a table of 10^4 records, each key found once, in a
// shuffled order: the dataset fills its key buffer through its fields,
// searches with RecordGetForKey and reads the record found into its window,
// over the remote engine, TCP on 127.0.0.1 and the test command handler
// answering through a real server engine on table files. The peer asks the
// dataset's own cursor for the same keys with RecordGetForKey, the keys
// built by hand in record form before the timing starts, and the record
// returned with the answer. Both check once that every key is found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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
#include "engine/abstract_cursor.h"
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

constexpr int32_t kRecords = 10000;
// Record i gets A = i / 100 and B = i % 100, so the 10,000 records hold every pair with A and B in
// 0..99 exactly once; record 4217 has A = 42, B = 17.
constexpr int32_t kPerA = 100;

// Base of Road, so the in-process server is built before every member of Road and destroyed after
// them.
struct Served {
  TInProcessServer served{{}, 64};
};

struct Road : Served {
  Road() {
    TnxFieldsDescriptor& fields = pairs.FieldsDescriptor();
    fields.AddField(u"A", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"B", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtNullString, 20, 0, false);
    pairs.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    // Composite key on field 0 and then field 1, the A-then-B order that the two values given to
    // FindKey follow.
    auto* byAB = static_cast<TnxCompKeyDescriptor*>(pairs.EnsureIndicesDescriptor()
                                                        ->AddIndex(u"ByAB", 1, idNone, u"",
                                                                   &TnxCompKeyDescriptor::ClassInfo())
                                                        ->KeyDescriptor());
    byAB->Add(0);
    byAB->Add(1);
    // The dictionary is serialized for the remote client version, and its bytes are copied into
    // the handler's table entry along with its Guid and current ID.
    TnxMemoryStream bytes(-1);
    pairs.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    TTestCommandHandler::TCursorRows rows;
    for (int32_t i = 0; i < kRecords; ++i) {
      rows.records.push_back(Record(i / kPerA, i % kPerA));
      // Every record gets the same Name, so the rows differ only in A and B.
      char name[21] = "some name";
      fields.SetRecordField(2, rows.records.back().data(), name);
    }
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Pairs"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), pairs.Guid(),
                                  pairs.CurrentID(), -1, -1};
      h.CursorRows[u"Pairs"] = std::move(rows);
      h.Recording = false;
    });
    handler->ServeFrom(&served);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    // The port is read from the server after it has been made active, so the client connects to
    // the port actually being listened on.
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    // Transport, engine, session and dataset are switched on in this order, each handed to the
    // next, and the dataset opens last, through alias Alpha and index ByAB.
    engine->SetTransport(client.get());
    engine->SetActive(true);
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    dataset->SetName(u"Pairs1");
    dataset->TableName = u"Pairs";
    dataset->SetSession(session.get());
    dataset->SetAliasName(u"Alpha");
    dataset->SetIndexName(u"ByAB");
    dataset->Open();
    // With a fixed seed, both benchmarks look the keys up in the same shuffled order.
    std::mt19937 random(147);
    for (int32_t i = 0; i < kRecords; ++i) order.push_back(i);
    std::shuffle(order.begin(), order.end(), random);
  }
  // The dataset is closed in the destructor body, which runs before any member is destroyed, so
  // the session, engine and transport it works through still exist.
  ~Road() { dataset->Close(); }

  // Returns an initialized record buffer with only A and B set; the peer sends such buffers as its
  // search keys.
  std::vector<uint8_t> Record(int32_t aA, int32_t aB) {
    const TnxFieldsDescriptor& fields = pairs.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aA);
    fields.SetRecordField(1, record.data(), &aB);
    return record;
  }

  TnxEngineStartupGuard library;
  TnxClientStartupGuard clientLibrary;
  TnxDataDictionary pairs;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTestIndexDataSet> dataset{new TTestIndexDataSet(nullptr)};
  std::vector<int32_t> order;
};

void FindKey_Ours(benchmark::State& aState) {
  Road road;
  TTestIndexDataSet& ds = *road.dataset;
  TField* b = ds.FieldByName(u"B");
  auto round = [&] {
    int32_t found = 0;
    for (int32_t i : road.order)
      if (ds.FindKey({i / kPerA, i % kPerA}) && b->AsInteger() == i % kPerA) ++found;
    return found;
  };
  // One untimed round first confirms that all 10,000 keys are found; otherwise the benchmark is
  // skipped.
  if (round() != kRecords) {
    aState.SkipWithError("a key was not found");
    return;
  }
  for (auto _ : aState) benchmark::DoNotOptimize(round());
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRecords);
}

void FindKey_RecordGetForKey(benchmark::State& aState) {
  Road road;
  // The cursor beneath the dataset: the peer skips the dataset's fields and window but still goes
  // through the same remote engine and TCP.
  TnxAbstractCursor* cursor = road.dataset->AbstractCursor();
  std::vector<std::vector<uint8_t>> keys;
  for (int32_t i : road.order) keys.push_back(road.Record(i / kPerA, i % kPerA));
  // A single record buffer, sized by the record length, receives every answer.
  std::vector<uint8_t> record(static_cast<size_t>(road.pairs.FieldsDescriptor().RecordLength()));
  auto round = [&] {
    int32_t found = 0;
    for (std::vector<uint8_t>& key : keys)
      if (cursor->RecordGetForKey(2, 0, false, key.data(), record.data(), true, true) == 0) ++found;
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

// UseRealTime measures wall time, so time spent waiting on the TCP round trips is counted.
BENCHMARK(FindKey_Ours)->Name("FindKey10k/ours")->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(FindKey_RecordGetForKey)
    ->Name("FindKey10k/peer:RecordGetForKey")
    ->UseRealTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
