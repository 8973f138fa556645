// Batch append of 10^5 records of eight Int32 fields through the library
// dataset: Append, the fields set, Post, all inside one BeginBatchAppend
// (cut-off 8 MB) ... EndBatchAppend, over the whole road: remote engine,
// TCP on 127.0.0.1, the test command handler answering through a real
// server engine on table files. The peer sends the same stream, built by
// hand before the timing starts, with RecordInsertBatch on the dataset's
// own cursor, cut where the dataset cuts it. The table is emptied, untimed,
// before every round. The server's insert takes several rounds to settle
// (its cache and heap fill: the first rounds cost up to five times the
// later ones), so each side makes three untimed rounds first and runs for
// at least four seconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/dataset.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "support/in_process_server.h"
#include "support/table_dataset.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

constexpr int kRecords = 100000;
constexpr int kFields = 8;
constexpr int32_t kCutoff = 8 << 20;

std::shared_ptr<TnxDataDictionary> Table() {
  auto dictionary = std::make_shared<TnxDataDictionary>();
  for (int i = 0; i < kFields; ++i)
    dictionary->FieldsDescriptor().AddField(u"Field" + platform::Utf8ToUtf16(std::to_string(i)), u"", nxtInt32, 0, 0,
                                            false);
  return dictionary;
}

struct Served {
  TInProcessServer served{{}, 64};
};

struct Road : Served {
  Road() : dictionary(Table()) {
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      TnxMemoryStream bytes;
      dictionary->WriteToStream(bytes, nxRemoteClientVersion);
      const auto* data = static_cast<const uint8_t*>(bytes.Memory());
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary->Guid(),
                                   dictionary->CurrentID(), -1, -1};
      h.Recording = false;
    });
    handler->ServeFrom(&served);
    server->SetCommandHandler(handler.get());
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
    dataset->TableName = u"Orders";
    dataset->SetSession(session.get());
    dataset->SetAliasName(u"Alpha");
    dataset->Open();
  }
  ~Road() { dataset->Close(); }

  // What the dataset's fields get for record aNumber.
  static int32_t Value(int32_t aNumber, int32_t aField) { return aNumber * kFields + aField; }

  bool Empty() { return dataset->AbstractCursor()->DeleteRecords() == 0; }

  TnxEngineStartupGuard library;
  TnxClientStartupGuard clientLibrary;
  std::shared_ptr<TnxDataDictionary> dictionary;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTableDataSet> dataset{new TTableDataSet(nullptr)};
};

constexpr int kWarmUpRounds = 3;

template <class Round>
void Loop(benchmark::State& aState, Road& aRoad, Round aRound) {
  for (int i = 0; i < kWarmUpRounds; ++i)
    if (!aRoad.Empty() || !aRound()) {
      aState.SkipWithError("the batch failed");
      return;
    }
  for (auto _ : aState) {
    aState.PauseTiming();
    const bool emptied = aRoad.Empty();
    aState.ResumeTiming();
    if (!emptied || !aRound()) {
      aState.SkipWithError("the batch failed");
      break;
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRecords);
}

void BatchAppend_Ours(benchmark::State& aState) {
  Road road;
  TTableDataSet& ds = *road.dataset;
  std::vector<TField*> fields;
  for (int f = 0; f < kFields; ++f) fields.push_back(ds.Fields().Fields(f));
  Loop(aState, road, [&] {
    try {
      ds.BeginBatchAppend(kCutoff);
      for (int32_t i = 0; i < kRecords; ++i) {
        ds.Append();
        for (int32_t f = 0; f < kFields; ++f) fields[size_t(f)]->SetAsInteger(Road::Value(i, f));
        ds.Post();
      }
      ds.EndBatchAppend();
      return true;
    } catch (...) {
      return false;
    }
  });
}

void BatchAppend_ByHand(benchmark::State& aState) {
  Road road;
  const TnxFieldsDescriptor& layout = road.dictionary->FieldsDescriptor();
  const int32_t length = layout.RecordLength();
  // The streams the dataset sends: each cut once it passed the cut-off.
  std::vector<std::unique_ptr<TnxMemoryStream>> streams;
  std::vector<uint8_t> record(static_cast<size_t>(length));
  for (int32_t i = 0; i < kRecords; ++i) {
    if (streams.empty() || streams.back()->GetSize() > kCutoff) {
      streams.push_back(std::make_unique<TnxMemoryStream>());
      streams.back()->SetCapacity(kCutoff + 4 + length);
      std::memset(streams.back()->WriteSpace(8), 0, 8);
    }
    layout.InitRecord(record.data());
    for (int32_t f = 0; f < kFields; ++f) {
      const int32_t value = Road::Value(i, f);
      layout.SetRecordField(f, record.data(), &value);
    }
    TnxMemoryStream& stream = *streams.back();
    uint8_t* entry = stream.WriteSpace(4 + length);
    platform::StoreLE<int32_t>(entry, length);
    std::memcpy(entry + 4, record.data(), static_cast<size_t>(length));
    platform::StoreLE<int32_t>(stream.ByteArray() + 4, platform::LoadLE<int32_t>(stream.ByteArray() + 4) + 1);
  }
  TnxAbstractCursor* cursor = road.dataset->AbstractCursor();
  Loop(aState, road, [&] {
    for (auto& stream : streams) {
      // The remote cursor writes its ID over the first word.
      stream->SetPosition(0);
      if (cursor->RecordInsertBatch(*stream) != 0) return false;
    }
    return true;
  });
}

}  // namespace

BENCHMARK(BatchAppend_Ours)
    ->Name("BatchAppend100k/ours")
    ->UseRealTime()
    ->MinTime(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BatchAppend_ByHand)
    ->Name("BatchAppend100k/peer:RecordInsertBatch")
    ->UseRealTime()
    ->MinTime(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
