// The plain-socket peer of the RecordGetBatch benchmarks: the $381 request
// frame and a reply frame of the batch stream the road brings for aRecords
// records of the road's table, moved over a blocking TCP connection.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/frame_ping_pong.h"
#include "bench/remote_cursor_road.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov::bench {

constexpr TnxRecordGetBatchExOptions kBatchFromTheStart = TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd);

inline void RunRawRecordGetBatch(benchmark::State& aState, int aRecords) {
  const auto dictionary = CursorRoadTable();
  const auto length = static_cast<size_t>(dictionary->FieldsDescriptor().RecordLength());
  const auto records = static_cast<size_t>(aRecords);
  std::vector<uint8_t> request(9, 0);
  platform::StoreU32(request.data(), 102);
  request[8] = kBatchFromTheStart;
  // The same stream: inner error, count, then a size word and a record each.
  std::vector<uint8_t> stream(8 + records * (4 + length), 7);
  platform::StoreU32(stream.data(), nxeAtEndOfTable);
  platform::StoreU32(stream.data() + 4, uint32_t(records));
  for (size_t i = 0; i < records; ++i) platform::StoreU32(stream.data() + 8 + i * (4 + length), uint32_t(length));
  // One untimed round: the first fill of fresh memory would be the figure.
  RunFramePingPong(aState, Frame(0x381, 1, request), Frame(0x381, 2, stream), 1);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(stream.size()));
}

}  // namespace revurov::bench
