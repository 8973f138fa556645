// A 64 MiB blob read through a dataset over loopback TCP (the test handler
// serving it from memory): an uncached blob stream read in 64 KiB pieces,
// and a whole-blob read into a memory stream, each against the raw remote
// cursor reading the same pieces with BlobRead. All in one process, one
// after the other, on the same connection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "client/blob_stream.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/engine_fixture.h"
#include "support/table_dataset.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

// Kept in 64 bits so the offset loops stay in int64_t. kPiece is 65,536 bytes, so one blob is 1024
// pieces.
constexpr int64_t kBlobSize = int64_t{64} << 20;
constexpr int64_t kPiece = 64 << 10;
constexpr TnxBlobNr kBlob = 500;

// The loopback chain topped by a session and a TTableDataSet on table Docs. The handler holds one
// row whose blob field carries kBlob.
struct Road {
  Road() {
    TnxDataDictionary docs;
    docs.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    docs.FieldsDescriptor().AddField(u"Data", u"", nxtBlob, 0, 0, false);
    TnxMemoryStream bytes(-1);
    docs.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    // The dictionary initializes the record buffer, then sets field 0 (ID) to 1 and field 1 (Data)
    // to the blob number, so reading Data on the only row asks for kBlob.
    std::vector<uint8_t> record(static_cast<size_t>(docs.FieldsDescriptor().RecordLength()));
    docs.FieldsDescriptor().InitRecord(record.data());
    const int32_t id = 1;
    docs.FieldsDescriptor().SetRecordField(0, record.data(), &id);
    docs.FieldsDescriptor().SetRecordField(1, record.data(), &kBlob);
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Data", u"/srv/data"}};
      // The sequential access index, as a server answers.
      h.CursorTables[u"Docs"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), docs.Guid(), docs.CurrentID(),
                                 0, -1};
      h.CursorRows[u"Docs"].records = {record};
      // One bookmark of the size the dictionary gives for index 0, filled with the byte 1.
      h.CursorRows[u"Docs"].bookmarks = {std::vector<uint8_t>(docs.tdGetBookmarkSize(0), 1)};
      h.Blobs[kBlob] = std::vector<uint8_t>(static_cast<size_t>(kBlobSize), 0x5A);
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
    // The session and the dataset are wired by name, engine, credentials, table and alias. Open
    // comes only after all of them are set.
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    dataset->SetName(u"Docs1");
    dataset->TableName = u"Docs";
    dataset->SetSession(session.get());
    dataset->SetAliasName(u"Data");
    dataset->Open();
  }

  TnxEngineStartupGuard library;
  TnxClientStartupGuard clientLibrary;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTableDataSet> dataset{new TTableDataSet(nullptr)};
};

// A static, built on first use before any timed loop, so all four benchmarks share one connection
// and one open dataset.
Road& TheRoad() {
  static Road road;
  return road;
}

// The raw cursor reading kPiece bytes at a time, as the stream asks.
void CursorPieces(benchmark::State& aState) {
  Road& road = TheRoad();
  // The dataset's own cursor, so this peer reads over the same connection as the stream.
  TnxAbstractCursor& cursor = *road.dataset->AbstractCursor();
  std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
  for (auto _ : aState) {
    int64_t total = 0;
    for (int64_t at = 0; at < kBlobSize; at += kPiece) {
      // A fresh static stream over piece on each pass. Afterwards, its Position is the number of
      // bytes BlobRead wrote.
      TnxStaticMemoryStream into(piece.data(), kPiece);
      if (cursor.BlobRead({}, 1, kBlob, static_cast<uint32_t>(at), static_cast<uint32_t>(kPiece), into, false,
                          nullptr) != 0)
        break;
      total += into.Position();
    }
    // A failed BlobRead breaks the inner loop early, and the short total is how the failure is
    // caught.
    if (total != kBlobSize) {
      aState.SkipWithError("BlobRead failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
}

void BlobStreamPieces(benchmark::State& aState) {
  Road& road = TheRoad();
  TField& field = *road.dataset->FieldByName(u"Data");
  std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
  for (auto _ : aState) {
    // A new read stream on each pass. Reading stops at the first Read result that is not positive.
    TnxBlobStream stream(field, bmRead);
    int64_t total = 0;
    for (int64_t n; (n = stream.Read(piece.data(), kPiece)) > 0;) total += n;
    if (total != kBlobSize) {
      aState.SkipWithError("stream read failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
}

void ReadBlobIntoStream(benchmark::State& aState) {
  Road& road = TheRoad();
  TField* field = road.dataset->FieldByName(u"Data");
  for (auto _ : aState) {
    // Built inside the loop, so creating the stream and growing it while it fills are both timed.
    TnxMemoryStream stream;
    // A nonzero result or a size other than 64 MiB counts as failure.
    if (road.dataset->ReadBlobIntoStreamEx(field, &stream, false, false) != 0 || stream.GetSize() != kBlobSize) {
      aState.SkipWithError("ReadBlobIntoStream failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
}

// The raw cursor reading the whole blob into a fresh memory stream in the
// dataset's chunk size.
void CursorChunks(benchmark::State& aState) {
  Road& road = TheRoad();
  TnxAbstractCursor& cursor = *road.dataset->AbstractCursor();
  // Steps through the blob in TnxBlobStream::kChunkSize reads, each appended to the same stream.
  constexpr uint32_t kChunk = TnxBlobStream::kChunkSize;
  for (auto _ : aState) {
    TnxMemoryStream stream;
    // Capacity for the whole blob is reserved before the first read.
    stream.SetCapacity(kBlobSize);
    for (int64_t at = 0; at < kBlobSize; at += kChunk)
      if (cursor.BlobRead({}, 1, kBlob, static_cast<uint32_t>(at), kChunk, stream, false, nullptr) != 0) break;
    if (stream.GetSize() != kBlobSize) {
      aState.SkipWithError("BlobRead failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
}

}  // namespace

// Each pair of benchmarks reports under one group name, ours against the raw cursor.
BENCHMARK(BlobStreamPieces)->Name("BlobStream64KiBReads/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CursorPieces)->Name("BlobStream64KiBReads/peer:raw_cursor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlobIntoStream)->Name("ReadBlobIntoStream/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CursorChunks)->Name("ReadBlobIntoStream/peer:raw_cursor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
