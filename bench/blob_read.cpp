// A 64 MiB blob read through a remote cursor: the whole road over loopback
// TCP (1 MiB chunks under a server snapshot, the test handler serving the
// blob from memory), against a plain blocking socket moving the same 64 MiB
// in one bulk transfer per request, with one thread writing on the far
// side. Both run in the same process, one after the other.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/socket.h"
#include "support/engine_fixture.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

// 64 MiB, or 67,108,864 bytes, both served by the handler and expected back by each benchmark.
constexpr uint32_t kBlobSize = 64u << 20;
// The number under which the handler holds the blob data, and which BlobRead asks for.
constexpr TnxBlobNr kBlob = 500;

// A single SocketRead may return fewer bytes than asked, so the read loops until aCount bytes have
// arrived. It returns false on the first zero or negative result.
bool ReadAll(int aFd, uint8_t* aInto, size_t aCount) {
  while (aCount > 0) {
    const int64_t n = platform::SocketRead(aFd, aInto, aCount);
    if (n <= 0) return false;
    aInto += n;
    aCount -= static_cast<size_t>(n);
  }
  return true;
}

// Brings up the whole loopback chain in this order: handler, listening server, client transport on
// the server's port, remote engine over that transport, then session, database and cursor. Any
// failed open returns early and leaves cursor null.
struct Road {
  Road() {
    auto dictionary = std::make_shared<TnxDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    dictionary->FieldsDescriptor().AddField(u"Memo", u"", nxtBlob, 0, 0, false);
    // The handler serves the alias Alpha, the table Orders from the serialized dictionary, and the
    // blob from memory, with recording off.
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      TnxMemoryStream bytes;
      // Serialized at nxRemoteClientVersion, the same version SessionOpenEx passes below.
      dictionary->WriteToStream(bytes, nxRemoteClientVersion);
      const auto* data = static_cast<const uint8_t*>(bytes.Memory());
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary->Guid(),
                                   dictionary->CurrentID(), -1, -1};
      h.Blobs[kBlob] = std::vector<uint8_t>(kBlobSize, 0x5A);
      h.Recording = false;
    });
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    // Read after SetActive, so the port the client dials is the one actually listening.
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
    if (engine->SessionOpenEx(session, u"admin", u"secret", u"bench", 5000, nxRemoteClientVersion) != 0) return;
    if (static_cast<TnxRemoteSession*>(session)->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadOnly,
                                                              smShared, 5000) != 0)
      return;
    database->CursorOpen(cursor, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false, 0, 500, nullptr);
  }
  // The cursor is freed before the session.
  ~Road() {
    if (cursor) cursor->Free();
    if (session) session->Free();
  }

  // Declared first, so it is constructed before the components and destroyed after them.
  TnxEngineStartupGuard library;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  // These out-parameters of the open calls stay null until each call succeeds.
  TnxAbstractServerObject* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
  TnxAbstractCursor* cursor = nullptr;
};

// Each iteration empties the stream and asks for the whole blob in one BlobRead call. A nonzero
// result and a short stream both count as failure.
void BlobRead_Ours(benchmark::State& aState) {
  Road road;
  if (!road.cursor) {
    aState.SkipWithError("no cursor");
    return;
  }
  TnxMemoryStream stream(-1);
  for (auto _ : aState) {
    // Position and size go back to zero, so this read fills the stream from the start and the size
    // check sees only this iteration.
    stream.SetPosition(0);
    stream.SetSize(0);
    if (road.cursor->BlobRead({0, 0}, 1, kBlob, 0, kBlobSize, stream, false, nullptr) != 0 ||
        stream.GetSize() != kBlobSize) {
      aState.SkipWithError("BlobRead failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
}

// The peer listens on a loopback port, answers each 16-byte request with the whole blob in one
// write, and has the benchmark thread read back the 64 MiB for every request.
void BlobRead_RawSockets(benchmark::State& aState) {
  const std::vector<uint8_t> blob(kBlobSize, 0x5A);
  // Port 0 lets the system pick a free port, and SocketLocalAddress reads back the address the
  // client dials.
  const int listener = platform::TcpListen({platform::kInet4Loopback, 0}, 4);
  platform::TInet4Address local;
  platform::SocketLocalAddress(listener, local);
  std::thread peer([&] {
    platform::TInet4Address remote;
    const int fd = platform::TcpAccept(listener, remote);
    uint8_t request[16];
    const platform::TSocketBuffer reply{blob.data(), blob.size()};
    // The loop ends when ReadAll fails, for example when the client closes its socket, and the
    // thread then closes its own side.
    while (fd >= 0 && ReadAll(fd, request, sizeof(request)) && platform::SocketWriteAll(fd, &reply, 1)) {
    }
    if (fd >= 0) platform::CloseSocket(fd);
  });
  const int fd = platform::TcpConnect(local, 3000);
  std::vector<uint8_t> into(kBlobSize);
  const uint8_t request[16] = {};
  const platform::TSocketBuffer ask{request, sizeof(request)};
  for (auto _ : aState) {
    // Each timed iteration is one request followed by a full 64 MiB read.
    if (!platform::SocketWriteAll(fd, &ask, 1) || !ReadAll(fd, into.data(), into.size())) {
      aState.SkipWithError("bulk transfer failed");
      break;
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * kBlobSize);
  // The client socket is closed before the join, which ends the peer's read loop so the join can
  // return. The listener is closed last.
  platform::CloseSocket(fd);
  peer.join();
  platform::CloseSocket(listener);
}

}  // namespace

// Both sides report milliseconds on the wall clock under the same group name.
BENCHMARK(BlobRead_Ours)->Name("BlobRead64MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BlobRead_RawSockets)->Name("BlobRead64MiB/peer:raw_socket")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
