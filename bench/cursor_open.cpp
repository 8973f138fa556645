// CursorOpen of a remote database on a 40-field table whose dictionary the
// database holds already, so the server answers $234 without it, and the
// close ($3FF) of the cursor: the whole road over loopback TCP, against a
// plain blocking-socket ping-pong that moves the same request and reply
// frames (same sizes) for both steps with one thread echoing on the far
// side. Both run in the same process, one after the other.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "platform/socket.h"
#include "support/engine_fixture.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/message_frame.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

// Fields with i % 3 == 0 are Int32 and the rest Int64: for 0..39 that is 14 Int32 and 26 Int64
// fields.
constexpr int kFields = 40;

std::shared_ptr<TnxDataDictionary> Table() {
  auto dictionary = std::make_shared<TnxDataDictionary>();
  for (int i = 0; i < kFields; ++i)
    dictionary->FieldsDescriptor().AddField(u"Field" + platform::Utf8ToUtf16(std::to_string(i)), u"",
                                            i % 3 == 0 ? nxtInt32 : nxtInt64, 0, 0, false);
  // One index, keyed on Field0 alone.
  auto* index = dictionary->IndicesDescriptor()->AddIndex(u"ByField0", 0, idNone);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"Field0");
  return dictionary;
}

// Runs aWrite against a tagged writer on a memory stream and returns the bytes. The writer's scope
// closes after FlushBuffer, so the stream holds every byte before it is copied.
template <class F>
std::vector<uint8_t> Tagged(F&& aWrite) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    aWrite(writer);
    writer.FlushBuffer();
  }
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
}

// Builds the frame head for a payload of this size with the given message ID and type, then
// appends the payload. Type 1 is used below for both requests and 2 for both replies.
std::vector<uint8_t> Frame(TnxMsgID aMsgID, uint8_t aType, const std::vector<uint8_t>& aPayload) {
  TnxMessageFields fields;
  fields.mfMsgID = aMsgID;
  fields.mfMsgType = aType;
  TnxHeapBuffer head;
  nxBuildFrameHead(fields, 0, aPayload.size(), head);
  std::vector<uint8_t> frame(head.Data(), head.Data() + head.Size());
  frame.insert(frame.end(), aPayload.begin(), aPayload.end());
  return frame;
}

// A socket read can return fewer bytes than asked, so this loops until aCount is read; a zero or
// negative read (closed or failed) returns false.
bool ReadAll(int aFd, uint8_t* aInto, size_t aCount) {
  while (aCount > 0) {
    const int64_t n = platform::SocketRead(aFd, aInto, aCount);
    if (n <= 0) return false;
    aInto += n;
    aCount -= static_cast<size_t>(n);
  }
  return true;
}

// The handler serves alias Alpha and the "Orders" dictionary bytes, GUID and current ID. The
// client engine opens one session and one database over loopback TCP to the test server.
struct Road {
  Road() {
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      TnxMemoryStream bytes;
      dictionary->WriteToStream(bytes, nxRemoteClientVersion);
      const auto* data = static_cast<const uint8_t*>(bytes.Memory());
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary->Guid(),
                                   dictionary->CurrentID(), 1, 7};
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
    // If the session or database open fails, database stays null and CursorOpen_Ours skips.
    if (engine->SessionOpenEx(session, u"admin", u"secret", u"bench", 5000, nxRemoteClientVersion) == 0)
      static_cast<TnxRemoteSession*>(session)->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadOnly,
                                                            smShared, 5000);
  }
  // Only the session is freed; the database is not freed separately here.
  ~Road() {
    if (session) session->Free();
  }
  // One round trip pair: the open, then Free of the cursor, which closes it. The result is the
  // open's error code, and a cursor is freed whenever one came back.
  uint32_t OpenAndClose() {
    TnxAbstractCursor* cursor = nullptr;
    const uint32_t result = database->CursorOpen(cursor, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false,
                                                 0, 500, nullptr);
    if (cursor) cursor->Free();
    return result;
  }

  TnxEngineStartupGuard library;
  std::shared_ptr<TnxDataDictionary> dictionary = Table();
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  TnxAbstractServerObject* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

// A new Road per benchmark, built outside the timed loop.
void CursorOpen_Ours(benchmark::State& aState) {
  Road road;
  // The first open brings the dictionary into the database's cache.
  if (!road.database || road.OpenAndClose() != 0) {
    aState.SkipWithError("no database");
    return;
  }
  for (auto _ : aState) {
    if (road.OpenAndClose() != 0) {
      aState.SkipWithError("CursorOpen failed");
      break;
    }
  }
}

void CursorOpen_RawSockets(benchmark::State& aState) {
  const auto dictionary = Table();
  // The request payload carries the table name, modes, timeout, and the dictionary's GUID and
  // current ID, so it is the same size as the engine's request for a dictionary the database
  // already holds.
  const std::vector<uint8_t> openRequest = Frame(nxnmDatabaseCursorOpenReduced, 1, Tagged([&](TnxWriter& w) {
    w.WriteInteger(int32_t(101));
    w.WriteString(u"Orders");
    w.WriteString(u"");
    w.WriteInteger(int32_t(omReadOnly));
    w.WriteInteger(int32_t(smShared));
    w.WriteInteger(int32_t(5000));
    w.WriteGuid(dictionary->Guid());
    w.WriteInteger(dictionary->CurrentID());
    w.WriteString(u"");
    w.WriteInteger(int32_t(-1));
    w.WriteInteger(int32_t(0));
    w.WriteInteger(int64_t(500));
  }));
  const std::vector<uint8_t> openReply = Frame(nxnmDatabaseCursorOpenReduced, 2, Tagged([&](TnxWriter& w) {
    w.WriteInteger(int32_t(102));
    w.WriteInteger(int32_t(1));
    w.WriteBoolean(false);
    w.WriteInteger(int64_t(7));
  }));
  // The close request carries a 4-byte payload; its reply has none.
  const std::vector<uint8_t> closeRequest = Frame(nxnmCursorClose, 1, {102, 0, 0, 0});
  const std::vector<uint8_t> closeReply = Frame(nxnmCursorClose, 2, {});
  // Port 0 lets the system pick a free port, which SocketLocalAddress reads back for the connect.
  const int listener = platform::TcpListen({platform::kInet4Loopback, 0}, 4);
  platform::TInet4Address local;
  platform::SocketLocalAddress(listener, local);
  // Accepts one connection, then answers each complete open request and close request with its
  // prebuilt reply until a read or write fails.
  std::thread peer([&] {
    platform::TInet4Address remote;
    const int fd = platform::TcpAccept(listener, remote);
    // Sized to hold either request; the bytes read are discarded.
    std::vector<uint8_t> in(openRequest.size() + closeRequest.size());
    const platform::TSocketBuffer open{openReply.data(), openReply.size()};
    const platform::TSocketBuffer close{closeReply.data(), closeReply.size()};
    while (fd >= 0 && ReadAll(fd, in.data(), openRequest.size()) && platform::SocketWriteAll(fd, &open, 1) &&
           ReadAll(fd, in.data(), closeRequest.size()) && platform::SocketWriteAll(fd, &close, 1)) {
    }
    if (fd >= 0) platform::CloseSocket(fd);
  });
  const int fd = platform::TcpConnect(local, 3000);
  std::vector<uint8_t> in(openReply.size() + closeReply.size());
  const platform::TSocketBuffer open{openRequest.data(), openRequest.size()};
  const platform::TSocketBuffer close{closeRequest.data(), closeRequest.size()};
  // Each iteration is two round trips, open then close, matching one OpenAndClose.
  for (auto _ : aState) {
    if (!platform::SocketWriteAll(fd, &open, 1) || !ReadAll(fd, in.data(), openReply.size()) ||
        !platform::SocketWriteAll(fd, &close, 1) || !ReadAll(fd, in.data(), closeReply.size())) {
      aState.SkipWithError("ping-pong failed");
      break;
    }
  }
  // Closing the client socket makes the peer's next ReadAll fail, which ends its loop so join
  // returns.
  platform::CloseSocket(fd);
  peer.join();
  platform::CloseSocket(listener);
}

}  // namespace

// Real time is used because each iteration waits on another thread or process that answers over
// the socket.
BENCHMARK(CursorOpen_Ours)->Name("CursorOpen40Cached/ours")->UseRealTime();
BENCHMARK(CursorOpen_RawSockets)->Name("CursorOpen40Cached/peer:raw_sockets")->UseRealTime();
BENCHMARK_MAIN();
