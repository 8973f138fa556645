/*
 * Checks nxMove and its libc, SSE and AVX variants against memmove, and every fill routine against
 * memset. The cases cover sizes, alignments, overlaps, non-positive counts, streaming thresholds
 * and ranges that end just before an inaccessible page. The wider x86 variants are tried only
 * where the processor supports them. The suite starts the move/fill unit once before all tests and
 * shuts it down once after, so nxMove, nxFillChar and nxMoveStreamThreshold keep their start-up
 * values. Results are compared byte for byte against a reference that includes guard bytes on both
 * sides, so a stray write outside the range fails like a wrong byte inside it.
 */
#include "lowlevel/heap/move_fill.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace revurov {
namespace {

// Pairs a routine with the name printed in failure messages.
struct MoveVariant {
  const char* name;
  TnxMoveProc proc;
};
struct FillVariant {
  const char* name;
  TnxFillCharProc proc;
};

#ifdef __x86_64__
// AVX-512 variants are listed only when both the AVX-512 byte/word set and BMI2 are present.
bool HasAvx512() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
}
#endif

std::vector<MoveVariant> MoveVariants() {
  // nxMove is called through a lambda so each call uses whatever routine nxMove points to at that
  // moment, which is the one chosen at start-up.
  std::vector<MoveVariant> v{{"nxMove", [](const void* s, void* d, int32_t n) { nxMove(s, d, n); }},
                             {"libc", nxMoveLibc}};
#ifdef __x86_64__
  v.push_back({"SSE2", nxMoveSSE2});
  v.push_back({"SSE3", nxMoveSSE3});
  if (__builtin_cpu_supports("avx")) v.push_back({"libc AVX", nxMoveLibcAVX});
  if (HasAvx512()) v.push_back({"libc AVX-512", nxMoveLibcAVX512});
#endif
  return v;
}

std::vector<FillVariant> FillVariants() {
  std::vector<FillVariant> v{
      {"nxFillChar", [](void* d, int32_t n, uint8_t b) { nxFillChar(d, n, b); }},
      {"libc", nxFillCharLibc}};
#ifdef __x86_64__
  v.push_back({"SSE2", nxFillCharSSE2});
  if (__builtin_cpu_supports("avx")) v.push_back({"libc AVX", nxFillCharLibcAVX});
  if (HasAvx512()) v.push_back({"libc AVX-512", nxFillCharLibcAVX512});
#endif
  return v;
}

// Sizes where the variants change their way of working.
const std::vector<int> kEdgeSizes = {0,  1,  2,   3,   4,   7,   8,   9,    15,   16,   17,   31,
                                     32, 33, 35,  36,  37,  39,  40,  63,   64,   65,   127,  128,
                                     129, 191, 255, 256, 257, 511, 512,  513,  2047, 2048, 2049,
                                     2175, 4095, 4096};

// One linear congruential step per byte, keeping bits 16 to 23 of the new state; the same seed
// always yields the same bytes, so a failure repeats exactly.
void FillPattern(std::vector<uint8_t>& b, uint32_t seed) {
  for (auto& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<uint8_t>(seed >> 16);
  }
}

class MoveFillTest : public ::testing::Test {
protected:
  // Start-up picks the routines and the streaming threshold; pairing it with shutdown around the
  // whole suite keeps them fixed for every test.
  static void SetUpTestSuite() { nxMoveFillStartup(); }
  static void TearDownTestSuite() { nxMoveFillShutdown(); }
};

// Two 16 KiB pools of fixed noise, made on first use with seeds 1 and 2; sources and backgrounds
// are read at offsets into them so neighbouring sizes see different data.
const std::vector<uint8_t>& Noise(int which) {
  static std::vector<uint8_t> pools[2] = {std::vector<uint8_t>(16384), std::vector<uint8_t>(16384)};
  static bool ready = false;
  if (!ready) {
    FillPattern(pools[0], 1);
    FillPattern(pools[1], 2);
    ready = true;
  }
  return pools[which];
}

// Copies between separate buffers; every byte around Dest must stay as it was.
void CheckSeparate(const MoveVariant& v, int size, int srcOff, int dstOff) {
  // Static so the buffers are allocated once; each call rewrites only the first len bytes, which
  // leaves 64 guard bytes before Dest and at least 65 after it even at the largest offset of 63.
  static std::vector<uint8_t> dst(4096 + 192), want(4096 + 192);
  const size_t len = size + 192;
  // The source start moves with the size (size & 511) so consecutive sizes copy different bytes;
  // even at size 4096 the read ends well inside the 16 KiB pool.
  const uint8_t* src = Noise(0).data() + (size & 511);
  std::memcpy(dst.data(), Noise(1).data() + srcOff, len);
  std::memcpy(want.data(), dst.data(), len);
  // want is the expected result built with memcpy, and the variant then writes into dst at the
  // same place.
  std::memcpy(want.data() + 64 + dstOff, src + 64 + srcOff, size);
  v.proc(src + 64 + srcOff, dst.data() + 64 + dstOff, size);
  // On a mismatch the first differing index is reported relative to the start of the copy, so a
  // negative value means a write before Dest and a value at or past size means a write after it.
  if (std::memcmp(dst.data(), want.data(), len) != 0) {
    size_t at = 0;
    while (dst[at] == want[at]) ++at;
    ADD_FAILURE() << v.name << " size " << size << " src+" << srcOff << " dst+" << dstOff
                  << ": first wrong byte at " << int(at) - 64 - dstOff;
  }
}

TEST_F(MoveFillTest, MoveEverySizeUpTo4096) {
  // Offsets follow the size: for size 100 the source sits 36 bytes in and the destination
  // (100*7+3)%64 = 63 bytes in, so sizes and alignments both vary across the run.
  for (const auto& v : MoveVariants())
    for (int size = 0; size <= 4096; ++size)
      CheckSeparate(v, size, size % 64, (size * 7 + 3) % 64);
}

TEST_F(MoveFillTest, MoveEdgeSizesAtEveryMisalignment) {
  // Above 256 bytes the destination offset steps by 5 (0, 5, ..., 60) to keep the run short;
  // smaller sizes get all 64 by 64 pairs.
  for (const auto& v : MoveVariants())
    for (int size : kEdgeSizes)
      for (int so = 0; so < 64; ++so)
        for (int d = 0; d < 64; d += (size > 256 ? 5 : 1)) CheckSeparate(v, size, so, d);
}

// Copies within one buffer at every distance near the ends of the range.
TEST_F(MoveFillTest, MoveOverlappingRangesAsMemmoveDoes) {
  std::vector<uint8_t> buf(2 * 5200), want;
  std::vector<int> sizes = kEdgeSizes;
  sizes.push_back(5000);
  for (const auto& v : MoveVariants())
    for (int size : sizes) {
      std::vector<int> deltas;
      for (int k = -70; k <= 70; ++k) deltas.push_back(k);
      // Besides every delta from -70 to 70, the deltas size-1, size and size+1 (and their
      // negatives) give ranges that overlap by one byte, just touch, or have a one-byte gap.
      for (int k : {size - 1, size, size + 1}) {
        deltas.push_back(k);
        deltas.push_back(-k);
      }
      for (int delta : deltas)
        for (int align : {0, 5, 11}) {
          int src = 2600 - size / 2 + align;
          int dst = src + delta;
          // Destinations outside the buffer are skipped: for size 5000 at align 0, src is 100, so
          // delta 4999 (dst 5099, ending at 10099) runs while delta -4999 is skipped.
          if (dst < 0 || dst + size > int(buf.size())) continue;
          // The parity of delta picks the pool; delta & 1 is 0 or 1 for negative deltas too.
          std::memcpy(buf.data(), Noise((delta & 1)).data() + (size & 1023), buf.size());
          want = buf;
          // memmove on the copy gives the expected result for any overlap.
          std::memmove(want.data() + dst, want.data() + src, size);
          v.proc(buf.data() + src, buf.data() + dst, size);
          ASSERT_EQ(buf, want) << v.name << " size " << size << " delta " << delta << " align " << align;
        }
    }
}

TEST_F(MoveFillTest, MoveOneByteUpIsABackwardCopy) {
  for (const auto& v : MoveVariants()) {
    std::vector<uint8_t> buf(5002);
    FillPattern(buf, 9);
    std::vector<uint8_t> want = buf;
    // The reference is built from the top down, so each byte is read before it is overwritten; a
    // forward copy of an upward shift would smear the first byte instead.
    for (int i = 4999; i >= 0; --i) want[i + 1] = want[i];
    v.proc(buf.data(), buf.data() + 1, 5000);
    EXPECT_EQ(buf, want) << v.name;
    FillPattern(buf, 10);
    want = buf;
    // For a downward shift a forward byte loop is the correct reference.
    for (int i = 0; i < 5000; ++i) want[i] = want[i + 1];
    v.proc(buf.data() + 1, buf.data(), 5000);
    EXPECT_EQ(buf, want) << v.name;
  }
}

TEST_F(MoveFillTest, MoveOfNoBytesOrNegativeCountDoesNothing) {
  for (const auto& v : MoveVariants()) {
    std::vector<uint8_t> a(64, 1), b(64, 2);
    // INT32_MIN and the other negative counts must be treated as nothing to copy, not as huge
    // sizes.
    for (int32_t n : {0, -1, -37, INT32_MIN}) v.proc(a.data(), b.data(), n);
    EXPECT_EQ(b, std::vector<uint8_t>(64, 2)) << v.name;
    v.proc(a.data(), a.data(), 64);  // onto itself
    EXPECT_EQ(a, std::vector<uint8_t>(64, 1)) << v.name;
  }
}

#ifdef __x86_64__
// Block copies beyond the threshold use non-temporal stores; with the
// threshold at 0 every copy of 2048 bytes and more takes that road.
TEST_F(MoveFillTest, StreamingCopiesAreExact) {
  // The threshold is a shared global; it is saved here and written back after the loop.
  const int32_t saved = nxMoveStreamThreshold;
  for (int32_t threshold : {0, -4096}) {
    nxMoveStreamThreshold = threshold;
    for (const auto& v : MoveVariants()) {
      if (v.proc == nxMoveLibc) continue;
      for (int size : {2048, 2049, 4096 + 37, 100000})
        for (int so : {0, 3})
          for (int d : {0, 9}) {
            std::vector<uint8_t> src(size + 64), dst(size + 64);
            FillPattern(src, size + so);
            FillPattern(dst, size + d + 1);
            std::vector<uint8_t> want = dst;
            // Each copy is size - 32 bytes, starting 16 plus 0 or 3 bytes into the source and 16
            // plus 0 or 9 into the destination, so at least 16 untouched bytes lie before Dest and
            // 71 after it.
            std::memcpy(want.data() + 16 + d, src.data() + 16 + so, size - 32);
            v.proc(src.data() + 16 + so, dst.data() + 16 + d, size - 32);
            ASSERT_EQ(dst, want) << v.name << " size " << size << " threshold " << threshold;
          }
    }
  }
  nxMoveStreamThreshold = saved;
}
#endif

void CheckFill(const FillVariant& v, int size, int off, uint8_t value) {
  // Same layout as CheckSeparate: 64 guard bytes before the fill and at least 65 after it.
  static std::vector<uint8_t> buf(4096 + 192), want(4096 + 192);
  const size_t len = size + 192;
  std::memcpy(buf.data(), Noise(1).data() + off, len);
  std::memcpy(want.data(), buf.data(), len);
  std::memset(want.data() + 64 + off, value, size);
  v.proc(buf.data() + 64 + off, size, value);
  if (std::memcmp(buf.data(), want.data(), len) != 0) {
    size_t at = 0;
    while (buf[at] == want[at]) ++at;
    ADD_FAILURE() << v.name << " size " << size << " dst+" << off << " value " << int(value)
                  << ": first wrong byte at " << int(at) - 64 - off;
  }
}

TEST_F(MoveFillTest, FillEverySizeUpTo4096) {
  // The value is size*37 cut to a byte, so neighbouring sizes fill with different bytes; size 7
  // fills with 259 mod 256 = 3.
  for (const auto& v : FillVariants())
    for (int size = 0; size <= 4096; ++size) CheckFill(v, size, (size * 5) % 64, uint8_t(size * 37));
}

TEST_F(MoveFillTest, FillEdgeSizesAtEveryMisalignment) {
  for (const auto& v : FillVariants())
    for (int size : kEdgeSizes)
      for (int off = 0; off < 64; ++off)
        for (uint8_t value : {0x00, 0xA5, 0xFF}) CheckFill(v, size, off, value);
}

// Every byte of a 512 KiB+17 or 1 MiB+100 fill and of the guard bytes around it is checked one at
// a time, so the first wrong index is reported.
TEST_F(MoveFillTest, FillAboveTheStreamingSizeIsExact) {
  for (const auto& v : FillVariants())
    for (int size : {512 * 1024 + 17, 1024 * 1024 + 100})
      for (int off : {0, 7}) {
        std::vector<uint8_t> buf(size + 64, 0x11);
        v.proc(buf.data() + 16 + off, size, 0xEE);
        for (int i = 0; i < int(buf.size()); ++i) {
          uint8_t want = (i >= 16 + off && i < 16 + off + size) ? 0xEE : 0x11;
          ASSERT_EQ(buf[i], want) << v.name << " size " << size << " at " << i;
        }
      }
}

TEST_F(MoveFillTest, FillOfNoBytesOrNegativeCountDoesNothing) {
  for (const auto& v : FillVariants()) {
    std::vector<uint8_t> a(16, 1);
    // Non-positive counts, including INT32_MIN, must leave the buffer as it was.
    for (int32_t n : {0, -1, INT32_MIN}) v.proc(a.data(), n, 9);
    EXPECT_EQ(a, std::vector<uint8_t>(16, 1)) << v.name;
  }
}

// Short counts may use masked wide loads and stores: with Source and Dest
// ending where a page that is neither readable nor writable begins, nothing
// may touch that page.
TEST_F(MoveFillTest, ShortCountsEndingBeforeAnUnmappedPageStayInside) {
  // Four pages: page 0 holds the source and page 2 the destination, while pages 1 and 3 are made
  // inaccessible. Any read past Source's end or write past Dest's end therefore faults and ends
  // the test.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(base + 3 * page, page, PROT_NONE), 0);
  uint8_t* srcEnd = base + page;
  uint8_t* dstEnd = base + 3 * page;
  // The source page gets a fixed pattern; the destination page is cleared to zero before each try.
  for (size_t i = 0; i < page; ++i) base[i] = uint8_t(i * 7 + 1);
  for (const auto& v : MoveVariants())
    for (int size = 0; size <= 600; ++size) {
      std::memset(dstEnd - page, 0, page);
      v.proc(srcEnd - size, dstEnd - size, size);
      ASSERT_EQ(std::memcmp(dstEnd - size, srcEnd - size, size), 0) << v.name << " size " << size;
      // The byte just before Dest must still be zero, so nothing was written below the range
      // either; for size 0 this is the last byte of page 2.
      ASSERT_EQ(dstEnd[-1 - size], 0) << v.name << " size " << size;
    }
  for (const auto& v : FillVariants())
    for (int size = 0; size <= 600; ++size) {
      std::memset(dstEnd - page, 0, page);
      v.proc(dstEnd - size, size, 0x3C);
      ASSERT_EQ(std::vector<uint8_t>(dstEnd - size, dstEnd), std::vector<uint8_t>(size, 0x3C))
          << v.name << " size " << size;
      ASSERT_EQ(dstEnd[-1 - size], 0) << v.name << " size " << size;
    }
  munmap(map, 4 * page);
}

TEST_F(MoveFillTest, StartUpChoosesByProcessorAndSetsTheThreshold) {
  // Start-up must have chosen exactly what nxMoveFor and nxFillCharFor pick for the detected
  // processor.
  EXPECT_EQ(nxMove, nxMoveFor(nxCpuInfo));
  EXPECT_EQ(nxFillChar, nxFillCharFor(nxCpuClass, nxCpuInfo));
  // The threshold is half the L2 cache in bytes, negated: with 1024 KB of L2 it is -1024*512 =
  // -524288.
  EXPECT_EQ(nxMoveStreamThreshold, -int32_t(nxCpuInfo.ciL2KB) * 512);
  nxMoveFillStartup();  // counted: a second start-up changes nothing
  EXPECT_EQ(nxMove, nxMoveFor(nxCpuInfo));
  // Balances the extra start-up, so the suite's own shutdown still comes last.
  nxMoveFillShutdown();
}

}  // namespace
}  // namespace revurov
