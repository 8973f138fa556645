// The block file's ordered flush of 10^4 dirty 8 KB blocks at random
// numbers of a 1 GB file against pwrite of the same blocks in arrival order
// and one fdatasync; and a validated block read against a bare pread.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "storage/file_header.h"
#include "storage/startup.h"

namespace {

using namespace revurov;

constexpr uint32_t kBlock = 8192;
// 2^30 / 8192 = 131072 blocks of 8 KB make the 1 GB file.
constexpr uint32_t kFileBlocks = (1u << 30) / kBlock;
constexpr int kDirty = 10000;

// The function-local static is built on the first call and lives until exit, so every benchmark
// can call this.
void StartLibrary() { static TnxStorageStartupGuard storage; }

// Uses TMPDIR when it is set and not empty, else /tmp; the trailing slash lets callers append a
// file name.
std::string Folder() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/";
}

// A queued block held in memory: an 8 KB image filled with 0x5A, with a 4-byte tag, then the block
// number at bytes 4..7 and the owner in the last 4 bytes. LSN 0 and no-op pin, unpin and unwritten
// hooks leave only the write itself to measure.
class TBlock final : public TnxQueuedBlock {
public:
  TBlock(TnxBlockNumber aNumber, int32_t aOwner) : number_(aNumber), image_(kBlock, 0x5A) {
    std::memcpy(image_.data(), "NXDH", 4);
    std::memcpy(image_.data() + 4, &number_, 4);
    std::memcpy(image_.data() + kBlock - 4, &aOwner, 4);
  }
  TnxBlockNumber BlockNumber() const noexcept override { return number_; }
  TnxLSN LastLSN() const noexcept override { return 0; }
  uint8_t* PinImage() override { return image_.data(); }
  void Unpin() noexcept override {}
  std::vector<uint8_t>& EncryptionCookie() noexcept override { return cookie_; }
  void SetUnwritten(bool) noexcept override {}
  void RollbackUnwritten() override {}
  const uint8_t* Data() const { return image_.data(); }

private:
  TnxBlockNumber number_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> cookie_;
};

// A 1 GB "NX!2" file of 8 KB blocks, opened with its header read.
std::unique_ptr<TnxBaseFile> MakeTable(const std::string& aName) {
  const std::u16string name = platform::Utf8ToUtf16(Folder() + aName);
  auto file = std::make_unique<TnxOverlappedLinuxFile>(name);
  file->fiBlockSize = nxbs8k;
  file->OpenFile(omReadWrite, smExclusive, false, true);
  std::vector<uint8_t> header(kBlock);
  // The factory forms a header block with the four-byte signature, and the same bytes are written
  // at block 0 and at the last block.
  TnxBaseFileHeaderAccessFactory::CreateFactory({'N', 'X', '!', '2'}, header.data(), *file);
  file->WriteFileExactAt(0, kBlock, header.data());
  // The last block ends at 131071 * 8192 + 8192 = 2^30 bytes.
  file->WriteFileExactAt(int64_t{kFileBlocks - 1} * kBlock, kBlock, header.data());  // sparse up to 1 GB
  bool readOnly = false;
  // Reads back the header just written, so the file is set for block I/O.
  file->ReadHeader({}, readOnly);
  return file;
}

// Seed 62 gives both flush benchmarks the same 10000 blocks in the same order. Numbers fall in
// 1..131070, never the header block 0 or the last block; repeats can occur.
std::vector<std::unique_ptr<TBlock>> DirtyBlocks() {
  std::mt19937 random(62);
  std::vector<std::unique_ptr<TBlock>> blocks;
  for (int i = 0; i < kDirty; ++i)
    blocks.push_back(std::make_unique<TBlock>(1 + random() % (kFileBlocks - 2), 0));
  return blocks;
}

// Each of the five iterations queues all 10000 blocks through WriteBlock, then prepares and runs
// the flush.
void FlushOurs(benchmark::State& state) {
  StartLibrary();
  auto file = MakeTable("bench_flush_ours.nx1");
  const auto blocks = DirtyBlocks();
  for (auto _ : state) {
    for (const auto& b : blocks) file->WriteBlock(*b);
    file->PrepareFlushFile();
    file->FlushFile(true);
  }
  // Five iterations count 5 * 10000 * 8192 bytes, about 410 MB.
  state.SetBytesProcessed(int64_t(state.iterations()) * kDirty * kBlock);
  file->CloseFile();
  unlink((Folder() + "bench_flush_ours.nx1").c_str());
}

void FlushPwrite(benchmark::State& state) {
  StartLibrary();
  const std::string path = Folder() + "bench_flush_peer.nx1";
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  // ftruncate gives the peer a 1 GB file like MakeTable's, so the offsets match; otherwise it is
  // skipped with an error.
  if (fd < 0 || ftruncate(fd, off_t(kFileBlocks) * kBlock) != 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const auto blocks = DirtyBlocks();
  for (auto _ : state) {
    for (const auto& b : blocks)
      benchmark::DoNotOptimize(pwrite(fd, b->Data(), kBlock, off_t(b->BlockNumber()) * kBlock));
    fdatasync(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDirty * kBlock);
  close(fd);
  unlink(path.c_str());
}

constexpr uint32_t kReadBlocks = 256;  // a file that stays in the page cache

void ReadOurs(benchmark::State& state) {
  StartLibrary();
  auto file = MakeTable("bench_read_ours.nx1");
  // Writes blocks 1..255 with owner 1 and leaves block 0 as the header.
  for (uint32_t n = 1; n < kReadBlocks; ++n) file->WriteFileExactAt(int64_t{n} * kBlock, kBlock, TBlock(n, 1).Data());
  std::vector<uint8_t> buffer(kBlock);
  std::vector<uint8_t> cookie;
  // Reads cycle over blocks 1..255 and skip the header; after 255 comes 1.
  uint32_t n = 1;
  for (auto _ : state) {
    // Reads block n with an empty cookie, then checks it against the expected number n.
    file->ReadDecryptFileExactAt(int64_t{n} * kBlock, kBlock, buffer.data(), cookie);
    file->fiHeaderAccessFactory->ValidateBlock(buffer.data(), n);
    n = n + 1 < kReadBlocks ? n + 1 : 1;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
  file->CloseFile();
  unlink((Folder() + "bench_read_ours.nx1").c_str());
}

void ReadPread(benchmark::State& state) {
  StartLibrary();
  const std::string path = Folder() + "bench_read_peer.nx1";
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  // Writes blocks 0..255 so the file has the same size as ours; reading again starts at block 1.
  for (uint32_t n = 0; n < kReadBlocks; ++n)
    benchmark::DoNotOptimize(pwrite(fd, TBlock(n, 1).Data(), kBlock, off_t(n) * kBlock));
  std::vector<uint8_t> buffer(kBlock);
  uint32_t n = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pread(fd, buffer.data(), kBlock, off_t(n) * kBlock));
    n = n + 1 < kReadBlocks ? n + 1 : 1;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
  close(fd);
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(FlushOurs)->Name("flush_10k_random/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(FlushPwrite)->Name("flush_10k_random/peer:pwrite_arrival_order")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOurs)->Name("validated_read/ours");
BENCHMARK(ReadPread)->Name("validated_read/peer:pread");
BENCHMARK_MAIN();
