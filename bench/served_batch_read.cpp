// RecordGetBatch of 10^5 records of about 200 bytes over the whole road:
// remote engine, TCP on 127.0.0.1, the test command handler answering
// through a real server engine on table files. Peers in the same run: the
// same call on a server cursor of that engine in this process, and plain
// sockets moving the same request and batch stream bytes, once from a
// stream built beforehand and once building it on that cursor for each
// request. Every side makes one untimed round first (the first fill of
// fresh memory).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "bench/raw_batch_read.h"
#include "bench/remote_cursor_road.h"
#include "engine/batch_stream.h"
#include "platform/rtl/endian.h"
#include "platform/socket.h"
#include "transport/message_frame.h"
#include "support/in_process_server.h"

namespace {

using namespace revurov;
using namespace revurov::testing;
using namespace revurov::bench;

constexpr int kRecords = 100000;
// A cutoff of 0 ends the batch after one record; a negative one has no limit.
constexpr int32_t kNoCutoff = -1;

// A cache that holds the table, as the server workloads' engine has.
constexpr int32_t kMaxRAM = 64;

// The served engine outlives the road that serves from it.
struct ServedEngine {
  TInProcessServer served{{}, kMaxRAM};
};

struct ServedRoad : ServedEngine, TCursorRoad {
  ServedRoad() : TCursorRoad(kRecords, &served) {}
  ~ServedRoad() { delete access; }
  TnxBatchStreamAccess* access = nullptr;
};

template <class Read>
void Loop(benchmark::State& aState, Read aRead) {
  if (!aRead()) {
    aState.SkipWithError("RecordGetBatch failed");
    return;
  }
  for (auto _ : aState) {
    if (!aRead()) {
      aState.SkipWithError("RecordGetBatch failed");
      break;
    }
  }
}

void ServedBatch_Ours(benchmark::State& aState) {
  ServedRoad road;
  if (!road.cursor) {
    aState.SkipWithError("no cursor");
    return;
  }
  Loop(aState, [&] {
    return road.cursor->RecordGetBatch(kNoCutoff, kBatchFromTheStart, road.access, 0, true) == 0 &&
           road.access->Count() == kRecords;
  });
  if (road.access) aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(road.access->Size()));
}

void ServedBatch_InProcessCursor(benchmark::State& aState) {
  // Built through the road so the table files are the same as ours.
  ServedRoad road;
  TnxAbstractDatabase* db = road.served.Direct(u"Alpha");
  TnxAbstractCursor* cursor = nullptr;
  if (!road.cursor || !db ||
      db->CursorOpen(cursor, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false, 0, 500, nullptr) != 0) {
    aState.SkipWithError("no cursor");
    return;
  }
  TnxBatchStreamAccess* access = nullptr;
  Loop(aState, [&] {
    return cursor->RecordGetBatch(kNoCutoff, kBatchFromTheStart, access, 0, true) == 0 && access->Count() == kRecords;
  });
  if (access) aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(access->Size()));
  delete access;
  cursor->Free();
}

void ServedBatch_RawSockets(benchmark::State& aState) { RunRawRecordGetBatch(aState, kRecords); }

// Plain sockets whose serving thread builds each reply's batch stream on
// the in-process cursor before writing it, as a server must: what a
// served read costs without our transport, engine and handler between.
void ServedBatch_RawSocketsBuilding(benchmark::State& aState) {
  ServedRoad road;
  TnxAbstractDatabase* db = road.served.Direct(u"Alpha");
  TnxAbstractCursor* cursor = nullptr;
  if (!road.cursor || !db ||
      db->CursorOpen(cursor, u"Orders", u"", omReadOnly, smShared, 5000, u"", -1, false, 0, 500, nullptr) != 0) {
    aState.SkipWithError("no cursor");
    return;
  }
  std::vector<uint8_t> payload(9, 0);
  platform::StoreU32(payload.data(), 102);
  payload[8] = kBatchFromTheStart;
  const std::vector<uint8_t> request = Frame(0x381, 1, payload);
  const int listener = platform::TcpListen({platform::kInet4Loopback, 0}, 4);
  platform::TInet4Address local;
  platform::SocketLocalAddress(listener, local);
  std::thread peer([&] {
    platform::TInet4Address remote;
    const int fd = platform::TcpAccept(listener, remote);
    std::vector<uint8_t> in(request.size());
    TnxBatchStreamAccess* access = nullptr;
    TnxMessageFields fields;
    fields.mfMsgID = 0x381;
    fields.mfMsgType = 2;
    TnxHeapBuffer head;
    while (fd >= 0 && ReadAll(fd, in.data(), in.size()) &&
           cursor->RecordGetBatch(kNoCutoff, kBatchFromTheStart, access, 0, true) == 0) {
      TnxMemoryStream& stream = access->Stream();
      nxBuildFrameHead(fields, 0, static_cast<size_t>(stream.GetSize()), head);
      const platform::TSocketBuffer out[] = {{head.Data(), head.Size()},
                                             {stream.Memory(), static_cast<size_t>(stream.GetSize())}};
      if (!platform::SocketWriteAll(fd, out, 2)) break;
    }
    delete access;
    if (fd >= 0) platform::CloseSocket(fd);
  });
  const int fd = platform::TcpConnect(local, 3000);
  std::vector<uint8_t> reply;
  int64_t bytes = 0;
  const auto round = [&] {
    const platform::TSocketBuffer out{request.data(), request.size()};
    uint8_t header[nxHeaderSize];
    if (!platform::SocketWriteAll(fd, &out, 1) || !ReadAll(fd, header, sizeof header)) return false;
    const TnxBaseHeader loaded = nxLoadHeader(header);
    if (nxCheckHeader(loaded) != 0) return false;
    reply.resize(loaded.bhLength - nxHeaderSize);
    bytes = static_cast<int64_t>(reply.size());
    return ReadAll(fd, reply.data(), reply.size());
  };
  Loop(aState, round);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * bytes);
  platform::CloseSocket(fd);
  peer.join();
  platform::CloseSocket(listener);
  cursor->Free();
}

}  // namespace

BENCHMARK(ServedBatch_Ours)->Name("ServedRecordGetBatch100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ServedBatch_InProcessCursor)
    ->Name("ServedRecordGetBatch100k/peer:in_process_cursor")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ServedBatch_RawSockets)
    ->Name("ServedRecordGetBatch100k/peer:raw_sockets")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ServedBatch_RawSocketsBuilding)
    ->Name("ServedRecordGetBatch100k/peer:raw_sockets_building")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
