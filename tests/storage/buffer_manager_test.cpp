#include "storage/cache/block_scopes.h"
#include "storage/cache/buffer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/session_stats.h"
#include "lowlevel/components/component_settings.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/temp_storage.h"
#include "storage/transactions.h"
#include "support/concat.h"
#include "support/exception_message.h"
#include "support/recording_file_ops.h"
#include "support/storage_fixture.h"

namespace revurov {
namespace {

using testing::TFileOp;
using testing::TStorageFixture;

// Checks a data block of the fixture's table: its own number and pattern.
::testing::AssertionResult IsTableBlock(const TnxBaseFile& aFile, TnxBlockNumber aNumber, const uint8_t* aBlock) {
  if (!aBlock) return ::testing::AssertionFailure() << "no block";
  const TnxBlockCommonHeader header = nxLoadBlockCommonHeader(aBlock);
  if (header.bchThisBlock != aNumber)
    return ::testing::AssertionFailure() << "block " << aNumber << " says " << header.bchThisBlock;
  for (uint32_t i = nxBlockCommonHeaderSize; i < aFile.fiBlockSizeBytes; ++i)
    if (aBlock[i] != TStorageFixture::Pattern(aNumber, i))
      return ::testing::AssertionFailure() << "block " << aNumber << " differs at " << i;
  return ::testing::AssertionSuccess();
}

using testing::ErrorCodeOf;

class BufferManagerTest : public ::testing::Test {
protected:
  // Reads block n through a guard and checks it.
  void ReadAndCheck(TnxBaseFile& aFile, TnxBlockNumber aNumber) {
    TnxBlockGuard guard;
    guard.Hold(fx_.BufMgr().GetBlock(aFile, nullptr, aNumber, guard.ReleaseMethod()));
    EXPECT_TRUE(IsTableBlock(aFile, aNumber, guard.Block()));
  }

  TStorageFixture fx_;
};

// ---- reading ----

TEST_F(BufferManagerTest, ReadsEachBlockFromDiskOnceWhileCached) {
  const struct {
    TnxBlockSize size;
    uint32_t blocks;
  } cases[] = {{nxbs4k, 6}, {nxbs16k, 4}, {nxbs64k, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.size));
    TnxBaseFile& file =
        fx_.Open(fx_.MakeTable(testing::Concat({"t", std::to_string(c.size), ".nx1"}), c.size, c.blocks));
    const int before = fx_.Ops().Calls(TFileOp::ReadAt);
    for (int round = 0; round < 3; ++round)
      for (TnxBlockNumber n = 1; n < c.blocks; ++n) ReadAndCheck(file, n);
    EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, static_cast<int>(c.blocks - 1));
    EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), static_cast<int32_t>(c.blocks));
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
  }
}

TEST_F(BufferManagerTest, PointerStaysValidUntilReleasedAndCountsEachHandOut) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 4));
  TnxReleaseMethod first, second;
  PnxBlock a = fx_.BufMgr().GetBlock(file, nullptr, 2, first);
  PnxBlock b = fx_.BufMgr().GetBlock(file, nullptr, 2, second);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 2);
  first(a);
  EXPECT_EQ(a, nullptr);
  EXPECT_TRUE(IsTableBlock(file, 2, b));
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 1);
  second(b);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
}

// Asking ahead for blocks reads, takes and changes nothing, whatever the
// numbers: cached or not, block 0, past the file, more than it looks at, or
// of a file that is not attached.
TEST_F(BufferManagerTest, PrefetchReadsTakesAndChangesNothing) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 6));
  TnxBaseFile& detached = fx_.OpenOnly(fx_.MakeTable("u.nx1", nxbs4k, 3));
  for (TnxBlockNumber n = 1; n <= 3; ++n) ReadAndCheck(file, n);
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  const int32_t cached = fx_.BufMgr().CachedBlocks(file);
  std::vector<TnxBlockNumber> numbers{0, 1, 2, 3, 4, 5, 6, 999, 0xFFFFFFFF};
  for (int i = 0; i < 40; ++i) numbers.push_back(1 + i % 3);
  fx_.BufMgr().PrefetchBlocks(file, numbers);
  fx_.BufMgr().PrefetchBlocks(file, {});
  // Byte ranges past the block or wrapping, and fewer ranges than blocks.
  const std::vector<TnxBlockBytes> bytes{{0, 0},          {0, 4096},         {4095, 0xFFFFFFFF},
                                         {4096, 64},      {0xFFFFFFFF, 2},   {0xFFFFFFC0, 0xFFFFFFFF},
                                         {100, 0x7FFFFFFF}};
  fx_.BufMgr().PrefetchBlocks(file, numbers, bytes);
  fx_.BufMgr().PrefetchBlocks(file, std::span(numbers.data(), 3), bytes);
  fx_.BufMgr().PrefetchBlocks(detached, numbers);
  TnxBufferManager other(u"");
  other.PrefetchBlocks(file, numbers);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads);
  EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), cached);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
  for (TnxBlockNumber n = 1; n <= 5; ++n) ReadAndCheck(file, n);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads + 2);
}

// A run pinned at once hands out what GetUsedBlock would for a plain read;
// every block it cannot hand out so is left for the ordinary fetch, which
// reads, copies or refuses it.
TEST_F(BufferManagerTest, PinningARunTakesOnlyWhatAPlainReadFindsInMemory) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 8));
  for (TnxBlockNumber n = 1; n <= 4; ++n) ReadAndCheck(file, n);
  TnxBaseTransaction writer(bm, nullptr, false, false);
  {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(file, &writer, 3, true, guard.ReleaseMethod()));
    guard.Block()[100] ^= 0xFF;
  }
  TnxBaseTransaction snapshot(bm, nullptr, true, false);
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  // Block 0, 8 (the used count) and 999 are no data blocks, 5 is not
  // cached, 2 comes twice.
  const std::vector<TnxBlockNumber> numbers{0, 1, 2, 3, 4, 5, 8, 999, 2};
  struct Case {
    const char* name;
    TnxBaseTransaction* trans;
    std::vector<bool> pinned;
  };
  const Case cases[] = {
      {"without a transaction", nullptr, {false, true, true, true, true, false, false, false, true}},
      {"the writer, whose own copy is not the cached image", &writer,
       {false, true, true, false, true, false, false, false, true}},
      {"a snapshot, which may need an older image", &snapshot, std::vector<bool>(numbers.size(), false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TnxBlockGuard> pins(numbers.size());
    // A trail is written for each block pinned, and only for those.
    const uint8_t untouched = 0;
    std::vector<TnxBlockTrail> trails(numbers.size(), TnxBlockTrail{&untouched, &untouched, &untouched});
    bm.PinCachedBlocks(file, c.trans, numbers, {}, pins, trails);
    int held = 0;
    for (size_t k = 0; k < numbers.size(); ++k) {
      ASSERT_EQ(pins[k].Block() != nullptr, c.pinned[k]) << k;
      ASSERT_EQ(static_cast<bool>(pins[k]), c.pinned[k]) << k;
      if (!c.pinned[k]) {
        EXPECT_TRUE(trails[k].Slot == &untouched && trails[k].HitLine == &untouched && trails[k].Image == &untouched)
            << k;
        continue;
      }
      ++held;
      EXPECT_EQ(trails[k].Image, pins[k].Block()) << k;
      EXPECT_TRUE(trails[k].Slot && trails[k].HitLine && trails[k].Slot != &untouched &&
                  trails[k].HitLine != &untouched)
          << k;
      EXPECT_TRUE(IsTableBlock(file, numbers[k], pins[k].Block()));
      TnxBlockGuard same;
      same.Hold(bm.GetUsedBlock(file, c.trans, numbers[k], false, same.ReleaseMethod()));
      EXPECT_EQ(same.Block(), pins[k].Block()) << k;
    }
    EXPECT_EQ(bm.HandedOut(file), held);
  }
  EXPECT_EQ(bm.HandedOut(file), 0);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads) << "pinning reads nothing";
  // A reuse scope answers its own fetches: nothing is pinned past it.
  {
    TnxBlockReuseScope scope(bm);
    std::vector<TnxBlockGuard> pins(numbers.size());
    bm.PinCachedBlocks(file, nullptr, numbers, {}, pins);
    for (const TnxBlockGuard& pin : pins) EXPECT_FALSE(pin.Block());
  }
  // Another manager's file, and fewer guards than numbers.
  TnxBufferManager other(u"");
  std::vector<TnxBlockGuard> two(2);
  other.PinCachedBlocks(file, nullptr, numbers, {}, two);
  EXPECT_FALSE(two[0].Block() || two[1].Block());
  bm.PinCachedBlocks(file, nullptr, numbers, {}, two);
  EXPECT_FALSE(two[0].Block());
  EXPECT_TRUE(IsTableBlock(file, 1, two[1].Block()));
  two.clear();
  EXPECT_EQ(bm.HandedOut(file), 0);
  bm.RollbackTransaction(&writer);
}

// Through a file's access, a pinned block that the header format refuses
// for the accessor's owner ID is let go; the ordinary fetch refuses it.
TEST_F(BufferManagerTest, PinningThroughAnAccessLetsGoOfBlocksOfAnotherOwner) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 6));
  for (TnxBlockNumber n = 1; n <= 3; ++n) ReadAndCheck(file, n);
  const std::vector<TnxBlockNumber> numbers{1, 2, 3};
  for (const int32_t id : {TStorageFixture::kOwnerID, TStorageFixture::kOwnerID + 1}) {
    SCOPED_TRACE(id);
    TnxBlockAccess access(file, nullptr, u"", id);
    std::vector<TnxBlockGuard> pins(numbers.size());
    access.PinCachedBlocks(nullptr, numbers, id, {}, pins);
    const bool own = id == TStorageFixture::kOwnerID;
    for (size_t k = 0; k < numbers.size(); ++k) {
      EXPECT_EQ(pins[k].Block() != nullptr, own) << k;
      const uint32_t code = ErrorCodeOf([&] {
        TnxBlockGuard guard;
        guard.Hold(access.GetUsedBlock(nullptr, numbers[k], id, false, guard.ReleaseMethod()));
      });
      EXPECT_EQ(code, own ? 0u : uint32_t{nxeCorruptFile}) << k;
    }
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), own ? 3 : 0);
  }
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
}

TEST_F(BufferManagerTest, RefusesAFileThatIsNotAttached) {
  TnxBaseFile& file = fx_.OpenOnly(fx_.MakeTable("t.nx1", nxbs4k, 3));
  TnxReleaseMethod release;
  EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, 1, release); }), nxeInvalidParameter);
  EXPECT_FALSE(release);
  TnxBufferManager other(u"");
  TnxBaseFile& attached = fx_.Open(fx_.MakeTable("u.nx1", nxbs4k, 3));
  EXPECT_EQ(ErrorCodeOf([&] { other.GetBlock(attached, nullptr, 1, release); }), nxeInvalidParameter);
}

// A block past the end of the file fails like any other read and is read
// again next time.
TEST_F(BufferManagerTest, FailedReadLeavesNothingBehindAndIsReadAgain) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 5));
  const int before = fx_.Ops().Calls(TFileOp::ReadAt);
  fx_.Ops().FailCall(TFileOp::ReadAt, before + 1, EIO);
  TnxReleaseMethod release;
  EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, 3, release); }), nxeReadFailure);
  EXPECT_FALSE(release);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
  EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), 1) << "only the header";
  ReadAndCheck(file, 3);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, 2);
  // Past the end: a short read, which leaves no block object behind.
  for (TnxBlockNumber n = 5; n < 50; ++n)
    EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, n, release); }), nxeReadFailure) << n;
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
  EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), 2);
}

TEST_F(BufferManagerTest, DamagedImageIsNeverCachedAsGood) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs8k, 5, {.Misnumbered = 3}));
  const int before = fx_.Ops().Calls(TFileOp::ReadAt);
  TnxReleaseMethod release;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, 3, release); }), nxeCorruptFile);
    EXPECT_FALSE(release);
    EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, attempt) << "read again, not served from the cache";
  }
  ReadAndCheck(file, 4);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
}

// ---- reading ahead ----

// A walk through the file, block after block, reads what lies ahead of it
// in few calls; reads in any other order, or outside a walk's scope, stay
// one block each. Either way every block is read once and is the file's.
TEST_F(BufferManagerTest, AWalkOfMissesReadsTheBlocksAheadInFewCallsAndEachOnce) {
  const struct {
    const char* name;
    TnxBlockSize size;
    bool ascending;
    bool scope;
    bool gathered;
  } cases[] = {{"4 KB, a walk", nxbs4k, true, true, true},
               {"16 KB, a walk", nxbs16k, true, true, true},
               {"64 KB, a walk (one block is all a read takes)", nxbs64k, true, true, false},
               {"4 KB, random order", nxbs4k, false, true, false},
               {"4 KB, in order but no walk", nxbs4k, true, false, false}};
  constexpr TnxBlockNumber kBlocks = 120;
  int table = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TnxBaseFile& file =
        fx_.Open(fx_.MakeTable(testing::Concat({"t", std::to_string(table++), ".nx1"}), c.size, kBlocks));
    std::vector<TnxBlockNumber> order;
    for (TnxBlockNumber n = 1; n < kBlocks; ++n) order.push_back(n);
    if (!c.ascending) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
    const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
    {
      std::optional<TnxReadAheadScope> walk;
      if (c.scope) walk.emplace();
      for (int round = 0; round < 2; ++round)
        for (const TnxBlockNumber n : order) ReadAndCheck(file, n);
    }
    EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - reads, static_cast<int>(kBlocks - 1)) << "each block read once";
    const int calls = fx_.Ops().Calls(TFileOp::ReadVectorAt) - gathered;
    if (c.gathered) {
      EXPECT_GT(calls, 0);
      EXPECT_LT(calls, static_cast<int>(kBlocks) / 3);
    } else {
      EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), static_cast<int32_t>(kBlocks));
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
    // The next case's blocks get the whole cache.
    fx_.BufMgr().RemoveFile(file);
  }
}

// A block the walk finds cached already (an index block read on its own)
// does not end the run that passes it: it is read over, and the blocks after
// it come in the same call, as they would with nothing cached.
TEST_F(BufferManagerTest, AWalkReadsOverACachedBlockInItsWay) {
  constexpr TnxBlockNumber kBlocks = 120, kCached = 30;
  struct Counts {
    int reads;
    int gathered;
    int32_t cachedAtIt;  // once the walk has got to kCached
  };
  const auto walk = [&](const std::string& aName, bool aCacheOne) {
    TnxBaseFile& file = fx_.Open(fx_.MakeTable(aName, nxbs4k, kBlocks));
    if (aCacheOne) ReadAndCheck(file, kCached);
    const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
    const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
    int32_t cachedAtIt = 0;
    {
      const TnxReadAheadScope scope;
      for (TnxBlockNumber n = 1; n < kBlocks; ++n) {
        ReadAndCheck(file, n);
        if (n == kCached) cachedAtIt = fx_.BufMgr().CachedBlocks(file);
      }
    }
    EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), static_cast<int32_t>(kBlocks));
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
    fx_.BufMgr().RemoveFile(file);
    return Counts{fx_.Ops().Calls(TFileOp::ReadAt) - reads, fx_.Ops().Calls(TFileOp::ReadVectorAt) - gathered,
                  cachedAtIt};
  };
  const Counts plain = walk("plain.nx1", false);
  const Counts passing = walk("passing.nx1", true);
  ASSERT_GT(plain.cachedAtIt, static_cast<int32_t>(kCached) + 1) << "the walk reads ahead past the block";
  EXPECT_EQ(passing.cachedAtIt, plain.cachedAtIt);
  EXPECT_EQ(passing.gathered, plain.gathered);
  // The walk reads the cached block once more, into scratch memory.
  EXPECT_EQ(passing.reads, plain.reads);
}

// Blocks read ahead never stand for a newer image: a committed image not
// yet written, or another transaction's copy, is what its readers see after
// a walk over the file; the walk's blocks are the file's.
TEST_F(BufferManagerTest, ReadingAheadKeepsNewerImagesAndCopies) {
  TnxBufferManager& bm = fx_.BufMgr();
  constexpr TnxBlockNumber kBlocks = 80, kCommitted = 30, kCopied = 34;
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, kBlocks));
  const auto change = [&](TnxBaseTransaction& aTrans, TnxBlockNumber aNumber, uint8_t aValue) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(file, &aTrans, aNumber, true, guard.ReleaseMethod()));
    guard.Block()[nxBlockCommonHeaderSize] = aValue;
  };
  const auto first = [&](TnxBaseTransaction* aTrans, TnxBlockNumber aNumber) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(file, aTrans, aNumber, false, guard.ReleaseMethod()));
    return guard.Block()[nxBlockCommonHeaderSize];
  };
  TnxFlushList flush;
  {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    change(trans, kCommitted, 0xA5);
    bm.CommitTransaction(&trans, &flush, false);
  }
  TnxBaseTransaction writer(bm, nullptr, false, false);
  change(writer, kCopied, 0x5A);
  // Only the two changed blocks are cached: the walk misses all around them.
  const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
  const TnxReadAheadScope walk;
  for (TnxBlockNumber n = 1; n < kBlocks; ++n) {
    SCOPED_TRACE(n);
    if (n == kCommitted) {
      EXPECT_EQ(first(nullptr, n), 0xA5);
    } else {
      ReadAndCheck(file, n);
    }
  }
  EXPECT_GT(fx_.Ops().Calls(TFileOp::ReadVectorAt), gathered);
  EXPECT_EQ(first(&writer, kCopied), 0x5A);
  EXPECT_EQ(first(&writer, kCommitted), 0xA5);
  EXPECT_EQ(first(nullptr, kCommitted), 0xA5);
  bm.RollbackTransaction(&writer);
  ReadAndCheck(file, kCopied);
  flush.Flush(false);
  EXPECT_EQ(first(nullptr, kCommitted), 0xA5);
  EXPECT_EQ(bm.HandedOut(file), 0);
}

// With a cache far smaller than the file, walks read ahead into memory that
// eviction takes back: the cache stays within its target, and every block,
// evicted and read again, is the file's.
TEST_F(BufferManagerTest, ReadingAheadStaysWithinTheTargetAndEvictedBlocksComeBackRight) {
  TnxBufferManager& bm = fx_.BufMgr();
  bm.SetMaxRAM(1);
  const TnxBlockNumber blocks = static_cast<TnxBlockNumber>(bm.TargetPages() * 3);
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, blocks));
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
  const TnxReadAheadScope walk;
  for (int round = 0; round < 2; ++round) {
    for (TnxBlockNumber n = 1; n < blocks; ++n) {
      ReadAndCheck(file, n);
      // Over it at the most by one run's blocks (64 KB).
      ASSERT_LE(bm.ResidentPages(), bm.TargetPages() + 16) << n;
    }
    // Backwards: each miss on its own.
    for (TnxBlockNumber n = blocks - 1; n > 0; --n) ReadAndCheck(file, n);
  }
  EXPECT_GT(fx_.Ops().Calls(TFileOp::ReadVectorAt), gathered);
  EXPECT_GT(fx_.Ops().Calls(TFileOp::ReadAt) - reads, 2 * static_cast<int>(blocks)) << "blocks were evicted";
  EXPECT_EQ(bm.HandedOut(file), 0);
}

// A block read ahead takes its place among the others when it is first
// used, as its own miss would have placed it then: eviction takes blocks in
// the order of their use, not of their read.
TEST_F(BufferManagerTest, ABlockReadAheadIsEvictedInTheOrderOfItsFirstUse) {
  TnxBufferManager& bm = fx_.BufMgr();
  bm.SetMaxRAM(1);
  const TnxBlockNumber target = static_cast<TnxBlockNumber>(bm.TargetPages());
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 3 * target));
  const TnxBlockNumber far = 2 * target;
  TnxBlockNumber ahead = 0;  // the first block of the first run read ahead
  constexpr TnxBlockNumber kUsed = 4;
  int32_t older = 0;  // pages cached before `far`
  {
    const TnxReadAheadScope walk;
    for (TnxBlockNumber n = 1; ahead == 0 && n < 64; ++n) {
      const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
      ReadAndCheck(file, n);
      if (fx_.Ops().Calls(TFileOp::ReadVectorAt) > gathered) ahead = n + 1;
    }
    ASSERT_NE(ahead, 0u);
    // Read on its own between the run's read and the use of its blocks.
    older = bm.ResidentPages();
    ReadAndCheck(file, far);
    const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
    for (TnxBlockNumber n = ahead; n < ahead + kUsed; ++n) ReadAndCheck(file, n);
    ASSERT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads) << "read ahead";
  }
  // Newer blocks, one at a time, fill the cache; then each evicts the
  // oldest: all that was cached before `far` but the blocks used after it,
  // then `far`.
  const int32_t resident = bm.ResidentPages();
  ASSERT_LT(resident, static_cast<int32_t>(target));
  TnxBlockNumber next = far + 1;
  for (int32_t k = resident; k < static_cast<int32_t>(target); ++k) ReadAndCheck(file, next++);
  for (int32_t k = 0; k < older - static_cast<int32_t>(kUsed) + 1; ++k) ReadAndCheck(file, next++);
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  ReadAndCheck(file, ahead);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads) << "used after far: still cached";
  ReadAndCheck(file, far);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads + 1) << "used before the run's blocks: gone first";
}

// A block ahead that comes damaged, or whose part of the read fails, is not
// cached: the walk's own read of it fails as it would have (damaged) or
// reads it again (failed part); the blocks around it are the file's.
TEST_F(BufferManagerTest, ABlockAheadThatFailsIsReadAgainWhenItsTurnComes) {
  constexpr TnxBlockNumber kBlocks = 80;
  const TnxReadAheadScope walk;
  // Where the walk's first run falls, learned on a copy of the file.
  int runStart = 0, runParts = 0;
  TnxBlockNumber runFirst = 0;
  {
    TnxBaseFile& copy = fx_.Open(fx_.MakeTable("copy.nx1", nxbs4k, kBlocks));
    const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
    for (TnxBlockNumber n = 1; n < kBlocks && runParts == 0; ++n) {
      const int before = fx_.Ops().Calls(TFileOp::ReadAt);
      const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
      ReadAndCheck(copy, n);
      if (fx_.Ops().Calls(TFileOp::ReadVectorAt) > gathered) {
        runStart = before - reads;
        runParts = fx_.Ops().Calls(TFileOp::ReadAt) - before;
        runFirst = n;
      }
    }
  }
  ASSERT_GE(runParts, 8);
  // Damaged: a block in the middle of the second run.
  const TnxBlockNumber damaged = runFirst + static_cast<TnxBlockNumber>(runParts + runParts / 2);
  ASSERT_LT(damaged, kBlocks);
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, kBlocks, {.Misnumbered = damaged}));
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  // Each part of a scattered read is a ReadAt of the seam: the first run's
  // third part fails.
  fx_.Ops().FailCall(TFileOp::ReadAt, reads + runStart + 3, EIO);
  TnxReleaseMethod release;
  for (TnxBlockNumber n = 1; n < kBlocks; ++n) {
    SCOPED_TRACE(n);
    if (n == damaged) {
      for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, n, release); }), nxeCorruptFile);
      EXPECT_FALSE(release);
      continue;
    }
    ReadAndCheck(file, n);
  }
  // Once each, and again: the failed part's block, and the damaged block
  // (read ahead, then by each attempt).
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - reads, static_cast<int>(kBlocks - 1) + 1 + 2);
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
}

// Holds the reads of one offset until opened (bounded: a stuck test fails
// instead of hanging).
class TReadGate {
public:
  TReadGate(testing::TFaultFileOps& aOps, int64_t aOffset) : ops_(aOps) {
    aOps.OnReadAt([this, aOffset](int64_t aAt) {
      if (aAt != aOffset) return;
      entered_.fetch_add(1);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    });
  }
  ~TReadGate() { ops_.OnReadAt(nullptr); }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Whether a read has reached the gate.
  bool Entered() const { return entered_.load() > 0; }

private:
  testing::TFaultFileOps& ops_;
  std::atomic<int> entered_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls a condition a bounded number of times.
template <class F>
bool Eventually(F&& aCondition) {
  for (int i = 0; i < 10000; ++i) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return aCondition();
}

TEST_F(BufferManagerTest, FailedReadWakesEveryWaiterWithTheErrorAndALaterReadSucceeds) {
  constexpr int kWaiters = 4;
  constexpr TnxBlockNumber kBlock = 3;
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 5));
  TnxBufferManager& bm = fx_.BufMgr();
  TReadGate gate(fx_.Ops(), int64_t{kBlock} * 4096);
  fx_.Ops().FailCall(TFileOp::ReadAt, fx_.Ops().Calls(TFileOp::ReadAt) + 1, EIO);

  // What each thread caught: the file's own exception class and text.
  std::vector<std::u16string> caught(kWaiters + 1);
  std::vector<std::thread> threads;
  auto reader = [&](int aIndex) {
    caught[aIndex] = testing::MessageOf<EnxBaseFileException>([&] {
      TnxBlockGuard guard;
      guard.Hold(bm.GetBlock(file, nullptr, kBlock, guard.ReleaseMethod()));
    });
  };
  threads.emplace_back(reader, 0);
  const bool loading = Eventually([&] { return bm.CachedBlocks(file) == 2; });
  if (loading)
    for (int i = 1; i <= kWaiters; ++i) threads.emplace_back(reader, i);
  const bool allWaiting = loading && Eventually([&] { return bm.LoadWaiters(file, kBlock) == kWaiters; });
  gate.Open();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(allWaiting);
  EXPECT_TRUE(testing::Contains(caught[0], u"Error when reading from file")) << platform::Utf16ToUtf8(caught[0]);
  for (int i = 1; i <= kWaiters; ++i) EXPECT_EQ(caught[i], caught[0]) << "thread " << i;

  EXPECT_EQ(bm.HandedOut(file), 0);
  const int before = fx_.Ops().Calls(TFileOp::ReadAt);
  ReadAndCheck(file, kBlock);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, 1);
}

TEST_F(BufferManagerTest, SixteenReadersRacingTheirLoadsReadEachBlockOnce) {
  constexpr uint32_t kBlocks = 64;
  constexpr int kThreads = 16;
  constexpr int kReadsPerThread = 300;
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, kBlocks));
  const int before = fx_.Ops().Calls(TFileOp::ReadAt);
  std::vector<std::set<TnxBlockNumber>> touched(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      for (int i = 0; i < kReadsPerThread; ++i) {
        const TnxBlockNumber n = 1 + random() % (kBlocks - 1);
        touched[t].insert(n);
        TnxBlockGuard guard;
        guard.Hold(fx_.BufMgr().GetBlock(file, nullptr, n, guard.ReleaseMethod()));
        if (!IsTableBlock(file, n, guard.Block())) ++bad;
      }
    });
  for (std::thread& t : threads) t.join();
  std::set<TnxBlockNumber> all;
  for (const auto& s : touched) all.insert(s.begin(), s.end());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, static_cast<int>(all.size()));
  EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
}

// An eviction pass run by a miss may commit a write-through transaction,
// and that commit may have to read back an image a snapshot still needs,
// letting the padlock go. A block another thread made for the same number
// meanwhile is the one the miss must get: a second object for it would hide
// the first, and with it every change committed through the first.
TEST_F(BufferManagerTest, AMissWhosePassLetsThePadlockGoTakesTheBlockMadeMeanwhile) {
  TnxBufferManager& bm = fx_.BufMgr();
  constexpr TnxBlockNumber kBlocks = 1200, kWritten = 2, kHeld = 3, kFirstRead = 10, kMissed = 1100;
  constexpr uint32_t kBody = nxBlockCommonHeaderSize;
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, kBlocks));
  file.fiAttributes = nxfaTransWriteThrough;
  const uint32_t body = file.fiBlockSizeBytes - kBody;
  const auto bodyIs = [&](const uint8_t* aBlock, uint8_t aValue) {
    return std::all_of(aBlock + kBody, aBlock + file.fiBlockSizeBytes, [&](uint8_t b) { return b == aValue; });
  };
  bm.SetMaxRAM(2);
  TnxBaseTransaction through(bm, nullptr, false, false);
  {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(file, &through, kWritten, true, guard.ReleaseMethod()));
    std::memset(guard.Block() + kBody, 0x5A, body);
  }
  // While one of its blocks is held, no pass commits the transaction through.
  std::optional<TnxBlockGuard> held(std::in_place);
  held->Hold(bm.GetBlock(file, &through, kHeld, true, held->ReleaseMethod()));
  std::memset(held->Block() + kBody, 0x3C, body);
  // A snapshot of the file: it needs the committed image of kWritten.
  TnxBaseTransaction snapshot(bm, nullptr, true, false);
  {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(file, &snapshot, 5, guard.ReleaseMethod()));
  }
  // Enough reads to evict that image; the copy stays.
  const TnxBlockNumber end = kFirstRead + static_cast<TnxBlockNumber>(bm.TargetPages()) * 3 / 2;
  ASSERT_LT(end, kMissed);
  for (TnxBlockNumber n = kFirstRead; n < end; ++n) ReadAndCheck(file, n);
  held.reset();
  // Over the target now: the miss's pass commits through, and reading the
  // evicted image for the snapshot stops at the gate.
  bm.SetMaxRAM(1);
  TReadGate gate(fx_.Ops(), int64_t{kWritten} * 4096);
  std::thread miss([&] { ReadAndCheck(file, kMissed); });
  const bool passWaits = Eventually([&] { return gate.Entered(); });
  TnxBaseTransaction writer(bm, nullptr, false, false);
  std::optional<TnxBlockGuard> changed;
  if (passWaits) {
    changed.emplace();
    changed->Hold(bm.GetBlock(file, &writer, kMissed, true, changed->ReleaseMethod()));
    std::memset(changed->Block() + kBody, 0x77, body);
  }
  gate.Open();
  miss.join();
  ASSERT_TRUE(passWaits) << "the pass never read the image back";
  changed.reset();
  EXPECT_EQ(through.BlockCount(), 0) << "committed through by the pass";
  bm.CommitTransaction(&writer, nullptr, false);

  const struct {
    TnxBlockNumber number;
    TnxBaseTransaction* trans;
    uint8_t value;  // 0: the table's own
  } cases[] = {{kMissed, nullptr, 0x77}, {kWritten, nullptr, 0x5A}, {kHeld, nullptr, 0x3C},
               {kWritten, &snapshot, 0},  {kMissed, &snapshot, 0}};
  // Twice: the second time after the cache was emptied of what it may drop.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.number);
      TnxBlockGuard guard;
      guard.Hold(bm.GetBlock(file, c.trans, c.number, guard.ReleaseMethod()));
      if (c.value)
        EXPECT_TRUE(bodyIs(guard.Block(), c.value));
      else
        EXPECT_TRUE(IsTableBlock(file, c.number, guard.Block()));
    }
    for (TnxBlockNumber n = kFirstRead; n < end; ++n) ReadAndCheck(file, n);
  }
  EXPECT_EQ(bm.HandedOut(file), 0);
  const std::string disk = fx_.Dir().Read("t.nx1");
  for (const TnxBlockNumber n : {kMissed, kWritten, kHeld}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(bodyIs(reinterpret_cast<const uint8_t*>(disk.data()) + size_t{n} * 4096,
                       n == kMissed ? 0x77 : n == kWritten ? 0x5A : 0x3C));
  }
}

// A miss while the cache is over its target (its budget just cut) makes
// room before it reads, with the padlock held for it, not only once its read
// is done: the lookup that found the block absent must not stand for a pass.
TEST_F(BufferManagerTest, AMissOverTheTargetMakesRoomBeforeItsRead) {
  TnxBufferManager& bm = fx_.BufMgr();
  bm.SetMaxRAM(2);
  const TnxBlockNumber filled = static_cast<TnxBlockNumber>(bm.TargetPages());
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, filled + 2));
  for (TnxBlockNumber n = 1; n <= filled; ++n) ReadAndCheck(file, n);
  bm.SetMaxRAM(1);
  ASSERT_GT(bm.ResidentPages(), bm.TargetPages());
  const TnxBlockNumber missed = filled + 1;
  TReadGate gate(fx_.Ops(), int64_t{missed} * 4096);
  std::thread miss([&] { ReadAndCheck(file, missed); });
  const bool reading = Eventually([&] { return gate.Entered(); });
  const int32_t resident = bm.ResidentPages();
  gate.Open();
  miss.join();
  ASSERT_TRUE(reading) << "the miss never read";
  EXPECT_LE(resident, bm.TargetPages());
  EXPECT_LE(bm.ResidentPages(), bm.TargetPages());
}

// ---- attaching files ----

// Walks on several threads at once, each from its own start, meet blocks
// that another walk is reading ahead: they wait for that read instead of
// reading again, and with a cache smaller than the file every block any of
// them gets is the file's.
TEST_F(BufferManagerTest, WalksRacingTheirReadsAheadGetTheFilesBlocks) {
  TnxBufferManager& bm = fx_.BufMgr();
  bm.SetMaxRAM(1);
  constexpr int kThreads = 8;
  const TnxBlockNumber blocks = static_cast<TnxBlockNumber>(bm.TargetPages() * 2);
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, blocks));
  const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const TnxReadAheadScope walk;
      const TnxBlockNumber from = 1 + static_cast<TnxBlockNumber>(t) * 7;
      for (TnxBlockNumber n = from; n < blocks; ++n) {
        TnxBlockGuard guard;
        guard.Hold(bm.GetBlock(file, nullptr, n, guard.ReleaseMethod()));
        if (!IsTableBlock(file, n, guard.Block())) ++bad;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(fx_.Ops().Calls(TFileOp::ReadVectorAt), gathered);
  EXPECT_EQ(bm.HandedOut(file), 0);
}

// Readers that wait for blocks a walk reads ahead get what their own reads
// would give: the block, or the error of a damaged one, which the walk
// drops and the waiter reads again itself.
TEST_F(BufferManagerTest, ReadersWaitingForBlocksReadAheadGetTheBlockOrItsError) {
  TnxBufferManager& bm = fx_.BufMgr();
  constexpr TnxBlockNumber kBlocks = 60;
  const TnxReadAheadScope walk;
  // Where the walk's first run falls, learned on a copy of the file.
  TnxBlockNumber runFirst = 0;
  int runParts = 0;
  {
    TnxBaseFile& copy = fx_.Open(fx_.MakeTable("copy.nx1", nxbs4k, kBlocks));
    for (TnxBlockNumber n = 1; n < kBlocks && runParts == 0; ++n) {
      const int before = fx_.Ops().Calls(TFileOp::ReadAt);
      const int gathered = fx_.Ops().Calls(TFileOp::ReadVectorAt);
      ReadAndCheck(copy, n);
      if (fx_.Ops().Calls(TFileOp::ReadVectorAt) > gathered) {
        runFirst = n;
        runParts = fx_.Ops().Calls(TFileOp::ReadAt) - before;
      }
    }
  }
  ASSERT_GE(runParts, 5);
  const TnxBlockNumber damaged = runFirst + 2, whole = runFirst + 3;
  const TnxBlockNumber last = runFirst + static_cast<TnxBlockNumber>(runParts) - 1;
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, kBlocks, {.Misnumbered = damaged}));
  for (TnxBlockNumber n = 1; n < runFirst; ++n) ReadAndCheck(file, n);
  const int32_t cached = bm.CachedBlocks(file);
  // The run's read stops at its last block until the waiters wait.
  TReadGate gate(fx_.Ops(), int64_t{last} * 4096);
  std::thread walker([&] {
    const TnxReadAheadScope own;
    ReadAndCheck(file, runFirst);
  });
  ASSERT_TRUE(Eventually([&] { return bm.CachedBlocks(file) == cached + runParts; }));
  uint32_t damagedCode = 0;
  std::thread damagedReader([&] {
    TnxReleaseMethod release;
    damagedCode = ErrorCodeOf([&] { bm.GetBlock(file, nullptr, damaged, release); });
  });
  std::thread wholeReader([&] { ReadAndCheck(file, whole); });
  const bool waiting =
      Eventually([&] { return bm.LoadWaiters(file, damaged) == 1 && bm.LoadWaiters(file, whole) == 1; });
  gate.Open();
  walker.join();
  damagedReader.join();
  wholeReader.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(damagedCode, nxeCorruptFile);
  // The rest of the run is cached: read no more.
  const int reads = fx_.Ops().Calls(TFileOp::ReadAt);
  for (TnxBlockNumber n = runFirst; n <= last; ++n)
    if (n != damaged) ReadAndCheck(file, n);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), reads);
  EXPECT_EQ(bm.HandedOut(file), 0);
}

// A file shorter than its header says: a walk reads what it holds and fails
// on the rest as single reads would, leaving no block object behind for
// what it could not read.
TEST_F(BufferManagerTest, AWalkOverAShortFileFailsPastItsEndAsSingleReadsDo) {
  constexpr TnxBlockNumber kBlocks = 60, kHeld = 40;
  const struct {
    const char* name;
    int64_t cut;
    bool scope;
  } cases[] = {{"ends at a block, a walk", int64_t{kHeld} * 4096, true},
               {"ends inside a block, a walk", int64_t{kHeld} * 4096 + 100, true},
               {"ends at a block, no walk", int64_t{kHeld} * 4096, false}};
  int table = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = fx_.MakeTable(testing::Concat({"s", std::to_string(table++), ".nx1"}), nxbs4k, kBlocks);
    std::filesystem::resize_file(platform::Utf16ToUtf8(path), static_cast<uintmax_t>(c.cut));
    TnxBaseFile& file = fx_.Open(path);
    std::optional<TnxReadAheadScope> walk;
    if (c.scope) walk.emplace();
    TnxReleaseMethod release;
    for (TnxBlockNumber n = 1; n < kBlocks; ++n) {
      SCOPED_TRACE(n);
      if (n < kHeld)
        ReadAndCheck(file, n);
      else
        EXPECT_EQ(ErrorCodeOf([&] { fx_.BufMgr().GetBlock(file, nullptr, n, release); }), nxeReadFailure);
    }
    EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), static_cast<int32_t>(kHeld));
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
    fx_.BufMgr().RemoveFile(file);
  }
}

TEST_F(BufferManagerTest, AddFileHandsOutTheHeaderAndRaisesTheCurrentLSN) {
  TnxBufferManager& bm = fx_.BufMgr();
  EXPECT_EQ(bm.NextLSN(), 1);
  TnxBaseFile& file = fx_.OpenOnly(fx_.MakeTable("t.nx1", nxbs4k, 3, {.HeaderLSN = 1000}));
  const auto attached = fx_.AddFile(file);
  ASSERT_EQ(attached.Result, 0u);
  EXPECT_FALSE(attached.ReadOnly);
  EXPECT_EQ(nxLoadBlockCommonHeader(attached.Header.Block()).bchLSN, 1000);
  EXPECT_EQ(TnxBufferManager::OwnerOf(file), &bm);
  EXPECT_EQ(bm.FileLSN(file), 1000);
  EXPECT_EQ(bm.NextLSN(), 1001);
  bm.SetNextLSN(5);
  EXPECT_EQ(bm.CurrentLSN(), 1001);
  bm.SetNextLSN(2000);
  EXPECT_EQ(bm.NextLSN(), 2001);

  // A file with an older header lowers nothing.
  TnxBaseFile& older = fx_.OpenOnly(fx_.MakeTable("u.nx1", nxbs4k, 3, {.HeaderLSN = 7}));
  ASSERT_EQ(fx_.AddFile(older).Result, 0u);
  EXPECT_EQ(bm.CurrentLSN(), 2001);
}

TEST_F(BufferManagerTest, SecondAddFileUsesTheCachedHeader) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 3));
  const int before = fx_.Ops().Calls(TFileOp::ReadAt);
  const auto attached = fx_.AddFile(file);
  ASSERT_EQ(attached.Result, 0u);
  EXPECT_FALSE(attached.ReadOnly);
  EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt), before);
  EXPECT_EQ(bm.CachedBlocks(file), 1);
}

TEST_F(BufferManagerTest, AddFileOfAReadOnlyOpenSaysSo) {
  const std::u16string path = fx_.MakeTable("t.nx1", nxbs4k, 3);
  TnxBaseFile file(path, fx_.Ops());
  file.OpenFile(omReadOnly, smShared, false, false);
  auto attached = fx_.AddFile(file);
  ASSERT_EQ(attached.Result, 0u);
  EXPECT_TRUE(attached.ReadOnly);
  attached.Header.Release();
  fx_.BufMgr().RemoveFile(file);
}

TEST_F(BufferManagerTest, AddFileWhoseHeaderLoadFailsLeavesTheFileDetached) {
  TnxBufferManager& bm = fx_.BufMgr();
  const std::u16string path = fx_.MakeTable("t.nx1", nxbs4k, 3);
  // A header the header check takes but whose block number is wrong: the
  // cached image's own check refuses it once the file is attached.
  const auto setOwnNumber = [&](uint32_t aNumber) {
    std::fstream raw(platform::Utf16ToUtf8(path), std::ios::in | std::ios::out | std::ios::binary);
    raw.seekp(4);
    raw.write(reinterpret_cast<const char*>(&aNumber), sizeof aNumber);
  };
  setOwnNumber(1);
  TnxBaseFile& file = fx_.OpenOnly(path);
  TnxReleaseMethod release;
  PnxBlock block = nullptr;
  bool readOnly = false;
  EXPECT_EQ(ErrorCodeOf([&] { bm.AddFile(file, {}, release, block, readOnly); }), nxeCorruptFile);
  EXPECT_FALSE(release);
  EXPECT_EQ(TnxBufferManager::OwnerOf(file), nullptr);
  // The refused image is not kept: mended on disk, the header is read anew.
  setOwnNumber(0);
  const auto attached = fx_.AddFile(file);
  ASSERT_EQ(attached.Result, 0u);
  EXPECT_EQ(nxLoadBlockCommonHeader(attached.Header.Block()).bchThisBlock, 0u);
}

TEST_F(BufferManagerTest, AttachedFilesAreReadWithoutReadAheadExceptDuringAScan) {
  using enum platform::TAccessHint;
  using THints = std::vector<platform::TAccessHint>;
  testing::TRecordingFileOps ops(fx_.Ops());
  TnxBaseFile file(fx_.MakeTable("t.nx1", nxbs4k, 3), ops);
  file.OpenFile(omReadWrite, smShared, false, false);
  TnxBufferManager& bm = fx_.BufMgr();
  // Hinted before the header is read; a failed attach takes it back.
  fx_.Ops().FailCall(TFileOp::ReadAt, fx_.Ops().Calls(TFileOp::ReadAt) + 1, EIO);
  TnxReleaseMethod release;
  PnxBlock block = nullptr;
  bool readOnly = false;
  EXPECT_EQ(ErrorCodeOf([&] { bm.AddFile(file, {}, release, block, readOnly); }), nxeReadFailure);
  EXPECT_EQ(ops.Hints, (THints{ahRandom, ahNormal}));
  ops.Hints.clear();
  {
    const auto attached = fx_.AddFile(file);
    ASSERT_EQ(attached.Result, 0u);
  }
  EXPECT_EQ(ops.Hints, THints{ahRandom});
  int scanned = 0;
  file.IterateBlocksRaw(nullptr, [&](void*, TnxBlockNumber, PnxBlock) {
    ++scanned;
    return birContinue;
  });
  EXPECT_EQ(scanned, 3);
  EXPECT_EQ(ops.Hints, (THints{ahRandom, ahSequential, ahRandom}));
  // A new descriptor gets the hint again.
  ops.Hints.clear();
  file.CloseFile();
  file.OpenFile(omReadWrite, smShared, false, false);
  EXPECT_EQ(ops.Hints, THints{ahRandom});
  bm.RemoveFile(file);
  EXPECT_EQ(ops.Hints, (THints{ahRandom, ahNormal}));
  ops.Hints.clear();
  file.IterateBlocksRaw(nullptr, [](void*, TnxBlockNumber, PnxBlock) { return birContinue; });
  EXPECT_EQ(ops.Hints, (THints{ahSequential, ahNormal}));
  file.CloseFile();
}

// Attaching reads the header for its checks and caches that very image;
// a file removed and attached again reads it from the disk once more.
TEST_F(BufferManagerTest, AttachingReadsTheHeaderFromTheDiskOnce) {
  for (const TnxBlockSize size : {nxbs4k, nxbs16k}) {
    TnxBaseFile file(fx_.MakeTable(size == nxbs4k ? "h4.nx1" : "h16.nx1", size, 3), fx_.Ops());
    file.OpenFile(omReadWrite, smShared, false, false);
    // A block size above 4 KB needs a second read for the whole header.
    const int expected = size == nxbs4k ? 1 : 2;
    for (int round = 0; round < 2; ++round) {
      const int before = fx_.Ops().Calls(TFileOp::ReadAt);
      {
        const auto attached = fx_.AddFile(file);
        ASSERT_EQ(attached.Result, 0u);
        EXPECT_EQ(nxLoadBlockCommonHeader(attached.Header.Block()).bchThisBlock, 0u);
      }
      EXPECT_EQ(fx_.Ops().Calls(TFileOp::ReadAt) - before, expected) << size << " round " << round;
      fx_.BufMgr().RemoveFile(file);
    }
    file.CloseFile();
  }
}

// A file removed just before it is closed keeps the kernel's hint: the
// advice ends with the descriptor anyway.
TEST_F(BufferManagerTest, RemovingAFileAboutToCloseGivesNoHint) {
  using enum platform::TAccessHint;
  using THints = std::vector<platform::TAccessHint>;
  testing::TRecordingFileOps ops(fx_.Ops());
  TnxBaseFile file(fx_.MakeTable("c.nx1", nxbs4k, 3), ops);
  file.OpenFile(omReadWrite, smShared, false, false);
  ASSERT_EQ(fx_.AddFile(file).Result, 0u);
  EXPECT_EQ(ops.Hints, THints{ahRandom});
  fx_.BufMgr().RemoveFile(file, true);
  EXPECT_EQ(ops.Hints, THints{ahRandom});
  file.CloseFile();
  // Opened again, the file starts from the normal hint.
  file.OpenFile(omReadWrite, smShared, false, false);
  EXPECT_EQ(ops.Hints, THints{ahRandom});
  file.CloseFile();
}

TEST_F(BufferManagerTest, RemoveFileDropsEveryBlockAndAllowsAttachingAgain) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 300));
  // Numbers far apart fill several containers of the index.
  for (TnxBlockNumber n : {1u, 2u, 255u, 256u, 257u, 299u}) ReadAndCheck(file, n);
  EXPECT_EQ(bm.CachedBlocks(file), 7);
  bm.RemoveFile(file);
  EXPECT_EQ(TnxBufferManager::OwnerOf(file), nullptr);
  bm.RemoveFile(file);  // a second time does nothing
  const auto attached = fx_.AddFile(file);
  ASSERT_EQ(attached.Result, 0u);
  EXPECT_EQ(bm.CachedBlocks(file), 1);
  ReadAndCheck(file, 256);
}

// Memory freed by the cache is used again for later images; each shows
// only its own block: read from the file, or zeros for a block new to it.
TEST_F(BufferManagerTest, ReusedBlockMemoryNeverShowsAnEarlierImage) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& first = fx_.Open(fx_.MakeTable("a.nx1", nxbs4k, 9));
  std::set<const uint8_t*> freed;
  for (TnxBlockNumber n = 1; n < 9; ++n) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(first, nullptr, n, guard.ReleaseMethod()));
    freed.insert(guard.Block());
  }
  bm.RemoveFile(first);
  TnxBaseFile& second = fx_.Open(fx_.MakeTable("b.nx1", nxbs4k, 20));
  int reused = 0;
  for (TnxBlockNumber n = 12; n < 20; ++n) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(second, nullptr, n, guard.ReleaseMethod()));
    reused += freed.count(guard.Block()) ? 1 : 0;
    EXPECT_TRUE(IsTableBlock(second, n, guard.Block()));
  }
  EXPECT_GT(reused, 0) << "freed memory was not used again";
  // A failed read into such memory leaves no image behind.
  bm.RemoveFile(second);
  TnxBaseFile& third = fx_.Open(fx_.MakeTable("c.nx1", nxbs4k, 4));
  fx_.Ops().FailCall(TFileOp::ReadAt, fx_.Ops().Calls(TFileOp::ReadAt) + 1, EIO);
  TnxReleaseMethod release;
  EXPECT_EQ(ErrorCodeOf([&] { bm.GetBlock(third, nullptr, 2, release); }), nxeReadFailure);
  ReadAndCheck(third, 2);
  // A block new to the file starts from zeros in a transaction's copy.
  TnxBaseTransaction trans(bm, nullptr, false, false);
  TnxBlockGuard added;
  added.Hold(bm.AddBlock(third, &trans, 4, added.ReleaseMethod()));
  for (uint32_t i = nxBlockCommonHeaderSize; i < third.BlockBytes(); ++i)
    ASSERT_EQ(added.Block()[i], 0) << "at " << i;
  added.Release();
  bm.RollbackTransaction(&trans);
}

// Removing a file frees its blocks oldest first, so that its newest images'
// memory, the likeliest to be in the processor's caches still, is the
// first that later reads take; every view moves on with the removal.
TEST_F(BufferManagerTest, RemoveFileLeavesTheNewestImagesMemoryToBeTakenFirst) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& first = fx_.Open(fx_.MakeTable("a.nx1", nxbs4k, 9));
  std::vector<const uint8_t*> images;  // of blocks 1 .. 8, in read order
  for (TnxBlockNumber n = 1; n < 9; ++n) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(first, nullptr, n, guard.ReleaseMethod()));
    images.push_back(guard.Block());
  }
  const uint64_t views = bm.Views();
  const uint64_t contents = bm.Contents();
  bm.RemoveFile(first);
  EXPECT_NE(bm.Views(), views);
  EXPECT_NE(bm.Contents(), contents);
  // The second file's header, read as it is attached, takes block 8's.
  TnxBaseFile& second = fx_.Open(fx_.MakeTable("b.nx1", nxbs4k, 9));
  for (TnxBlockNumber n = 1; n < 8; ++n) {
    TnxBlockGuard guard;
    guard.Hold(bm.GetBlock(second, nullptr, n, guard.ReleaseMethod()));
    EXPECT_EQ(guard.Block(), images[images.size() - 1 - n]) << "read " << n;
    EXPECT_TRUE(IsTableBlock(second, n, guard.Block()));
  }
}

TEST_F(BufferManagerTest, BlockObjectsMadeInTheMemoryOfFreedOnesStartFresh) {
  TnxBufferManager& bm = fx_.BufMgr();
  TnxBaseFile& first = fx_.Open(fx_.MakeTable("a.nx1", nxbs4k, 9));
  for (TnxBlockNumber n = 1; n < 9; ++n) ReadAndCheck(first, n);
  const size_t kept = bm.KeptBlockObjects();
  const size_t cached = static_cast<size_t>(bm.CachedBlocks(first));
  bm.RemoveFile(first);
  EXPECT_EQ(bm.KeptBlockObjects(), kept + cached);

  TnxBaseFile& second = fx_.Open(fx_.MakeTable("b.nx1", nxbs4k, 20));
  const size_t opened = bm.KeptBlockObjects();
  ASSERT_GT(opened, 2u);
  // A new block rolled back leaves its object's memory on top: the next
  // block made there is read from the file, not taken as new.
  {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    TnxBlockGuard added;
    added.Hold(bm.AddBlock(second, &trans, 20, added.ReleaseMethod()));
    EXPECT_EQ(bm.KeptBlockObjects(), opened - 1);
    added.Release();
    bm.RollbackTransaction(&trans);
    EXPECT_EQ(bm.KeptBlockObjects(), opened);
  }
  for (TnxBlockNumber n = 12; n < 20; ++n) ReadAndCheck(second, n);
  EXPECT_EQ(bm.KeptBlockObjects(), opened - 8);
  // A changed block in such memory is the transaction's own.
  TnxBaseTransaction trans(bm, nullptr, false, false);
  TnxBlockGuard changed;
  changed.Hold(bm.GetBlock(second, &trans, 5, true, changed.ReleaseMethod()));
  EXPECT_TRUE(IsTableBlock(second, 5, changed.Block()));
  changed.Block()[nxBlockCommonHeaderSize] ^= 0xFF;
  changed.Release();
  bm.RollbackTransaction(&trans);
  ReadAndCheck(second, 5);
}

TEST_F(BufferManagerTest, KeptObjectMemoryStaysWithinTheCacheTarget) {
  TnxBufferManager& bm = fx_.BufMgr();
  bm.SetMaxRAM(4);
  const int32_t wide = bm.TargetPages();
  const TnxBlockNumber blocks = static_cast<TnxBlockNumber>(wide / 2);
  TnxBaseFile& changed = fx_.Open(fx_.MakeTable("a.nx1", nxbs4k, blocks + 1));
  {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    for (TnxBlockNumber n = 1; n <= blocks; ++n) {
      TnxBlockGuard guard;
      guard.Hold(bm.GetBlock(changed, &trans, n, true, guard.ReleaseMethod()));
      guard.Block()[nxBlockCommonHeaderSize] ^= 0xFF;
    }
    bm.RollbackTransaction(&trans);
  }
  EXPECT_GE(bm.KeptCopies(), blocks);
  TnxBaseFile& read = fx_.Open(fx_.MakeTable("b.nx1", nxbs4k, blocks + 1));
  for (TnxBlockNumber n = 1; n <= blocks; ++n) ReadAndCheck(read, n);
  bm.RemoveFile(read);
  EXPECT_GE(bm.KeptBlockObjects(), blocks);
  // A smaller target gives back what is kept past it, and keeps no more.
  bm.SetMaxRAM(1);
  const int32_t narrow = bm.TargetPages();
  ASSERT_LT(narrow, static_cast<int32_t>(blocks));
  EXPECT_LE(bm.KeptBlockObjects(), static_cast<size_t>(narrow));
  EXPECT_LE(bm.KeptCopies(), static_cast<size_t>(narrow));
  for (TnxBlockNumber n = 1; n <= blocks; ++n) ReadAndCheck(changed, n);
  bm.RemoveFile(changed);
  EXPECT_LE(bm.KeptBlockObjects(), static_cast<size_t>(narrow));
  EXPECT_GT(bm.KeptBlockObjects(), 0u);
}

#ifndef NDEBUG
TEST_F(BufferManagerTest, RemoveFileWithABlockStillHandedOutIsCaughtInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TStorageFixture fx;
        TnxBaseFile& file = fx.Open(fx.MakeTable("t.nx1", nxbs4k, 3));
        TnxReleaseMethod release;
        fx.BufMgr().GetBlock(file, nullptr, 1, release);
        fx.BufMgr().RemoveFile(file);
      },
      "still in use");
}
#endif

// ---- snapshot IDs ----

TEST_F(BufferManagerTest, SnapShotIDsAreReusedLowestFirst) {
  TnxBufferManager& bm = fx_.BufMgr();
  // Stand-ins: the IDs only remember the transaction's address.
  auto& trans = *reinterpret_cast<TnxBaseTransaction*>(&bm);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 0u);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 1u);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 2u);
  bm.UnregisterSnapShot(1);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 1u);
  for (uint32_t id = 3; id < 10; ++id) EXPECT_EQ(bm.RegisterSnapShot(trans), id);
  EXPECT_EQ(bm.SnapShotFlagBytes(), 2u);
  bm.UnregisterSnapShot(9);
  bm.UnregisterSnapShot(8);
  EXPECT_EQ(bm.SnapShotFlagBytes(), 1u) << "trailing empty bytes are dropped";
  bm.UnregisterSnapShot(4);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 4u);
  for (uint32_t id = 0; id < 8; ++id) bm.UnregisterSnapShot(id);
  EXPECT_EQ(bm.SnapShotFlagBytes(), 0u);
  EXPECT_EQ(bm.ActiveSnapShotCount(), 0);
  EXPECT_EQ(bm.RegisterSnapShot(trans), 0u);
}

TEST_F(BufferManagerTest, UnregisteringAnIDNotInUseIsRefused) {
  TnxBufferManager& bm = fx_.BufMgr();
  auto& trans = *reinterpret_cast<TnxBaseTransaction*>(&bm);
  EXPECT_EQ(ErrorCodeOf([&] { bm.UnregisterSnapShot(0); }), nxeInvalidParameter);
  bm.RegisterSnapShot(trans);
  bm.RegisterSnapShot(trans);
  bm.UnregisterSnapShot(0);
  for (uint32_t id : {0u, 5u, 100u}) EXPECT_EQ(ErrorCodeOf([&] { bm.UnregisterSnapShot(id); }), nxeInvalidParameter) << id;
  EXPECT_EQ(bm.ActiveSnapShotCount(), 1);
}

// ---- scratch blocks ----

TEST_F(BufferManagerTest, ScratchBlockKeepsItsContentBetweenLocks) {
  TnxBufferManager& bm = fx_.BufMgr();
  const TnxScratchBlockHandle handle = bm.CreateScratchBlock(mm::nxbs16k);
  auto* p = static_cast<uint8_t*>(bm.LockScratchBlock(handle));
  p[0] = 0x5A;
  p[16383] = 0xA5;
  bm.UnlockScratchBlock(handle, p);
  p = static_cast<uint8_t*>(bm.LockScratchBlock(handle));
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[16383], 0xA5);
  bm.UnlockScratchBlock(handle, p);
  bm.FreeScratchBlock(handle);
}

TEST_F(BufferManagerTest, ScratchBlockMisuseIsRefused) {
  TnxBufferManager& bm = fx_.BufMgr();
  const TnxScratchBlockHandle handle = bm.CreateScratchBlock(mm::nxbs4k);
  void* p = bm.LockScratchBlock(handle);
  EXPECT_EQ(ErrorCodeOf([&] { bm.FreeScratchBlock(handle); }), nxeInvalidParameter) << "still locked";
  EXPECT_EQ(ErrorCodeOf([&] { bm.UnlockScratchBlock(handle, static_cast<uint8_t*>(p) + 1); }), nxeInvalidParameter);
  bm.UnlockScratchBlock(handle, p);
  EXPECT_EQ(ErrorCodeOf([&] { bm.UnlockScratchBlock(handle, p); }), nxeInvalidParameter) << "not locked";
  bm.FreeScratchBlock(handle);
  EXPECT_EQ(ErrorCodeOf([&] { bm.LockScratchBlock(handle); }), nxeInvalidParameter) << "freed";
  EXPECT_EQ(ErrorCodeOf([&] { bm.FreeScratchBlock(handle); }), nxeInvalidParameter);
  EXPECT_EQ(ErrorCodeOf([&] { bm.CreateScratchBlock(static_cast<TnxBlockSizeAll>(6)); }), nxeInvalidParameter);
}

// ---- statistics ----

std::vector<std::u16string> Rows(const platform::TStringList& aList) {
  std::vector<std::u16string> rows;
  for (int i = 0; i < aList.Count(); ++i) rows.push_back(aList[i]);
  return rows;
}

TEST_F(BufferManagerTest, StatisticsCaptionsAndValuesMatchRowForRow) {
  platform::TStringList captions, values, placeholders;
  TnxBufferManager::GetStatsCaptions(captions);
  fx_.BufMgr().GetStatsValues(values);
  TnxBufferManager::GetStatsValuesStatic(placeholders);
  const std::vector<std::u16string> expected = {
      u"AWE Edition", u"Block Cache Available", u"Block Cache Used", u"Block Cache Miss", u"Block Cache Hit ",
      u"Block Cache Eviction ", u"Transactions Commited", u"Transactions Commited Nested",
      u"Transactions Rolledback", u"Transactions Rolledback Nested", u"Transactions Deadlocked",
      u"Transactions Corrupted", u"Blocks Read", u"Blocks Written",
      // The installed class is the chunked store.
      u"Temporary Storage Total Size", u"Temporary Storage Used Size", u"Temporary Storage Total Written",
      u"Temporary Storage Total Read"};
  EXPECT_EQ(Rows(captions), expected);
  EXPECT_EQ(values.Count(), captions.Count());
  EXPECT_EQ(placeholders.Count(), captions.Count());
  EXPECT_EQ(values[0], u"No");
  EXPECT_EQ(Rows(placeholders)[1], u"0 kbyte");
  EXPECT_EQ(Rows(placeholders)[6], u"0");

  // With a store of the installed class the store's own values follow.
  fx_.BufMgr().SetTempStoreSize(1);
  platform::TStringList withStore;
  fx_.BufMgr().GetStatsValues(withStore);
  EXPECT_EQ(withStore.Count(), captions.Count());
}

TEST_F(BufferManagerTest, StatisticsValuesCountReadsHitsAndMemoryWithSeparators) {
  TStorageFixture fx(12);
  TnxBaseFile& file = fx.Open(fx.MakeTable("t.nx1", nxbs8k, 1005));
  TnxBufferManager& bm = fx.BufMgr();
  for (TnxBlockNumber n = 1; n < 1005; ++n) {
    TnxReleaseMethod release;
    PnxBlock block = bm.GetBlock(file, nullptr, n, release);
    release(block);
  }
  for (int i = 0; i < 3; ++i) {
    TnxReleaseMethod release;
    PnxBlock block = bm.GetBlock(file, nullptr, 1, release);
    release(block);
  }
  platform::TStringList values;
  bm.GetStatsValues(values);
  const std::u16string sep = nxFormatGrouped(1000).substr(1, 1);
  EXPECT_EQ(values[1], u"12" + sep + u"288 kbyte");  // 12 MB of 4 KB pages
  EXPECT_EQ(values[2], u"8" + sep + u"040 kbyte");   // 1005 blocks of 8 KB
  EXPECT_EQ(values[3], u"1" + sep + u"005");         // every block came from disk once
  EXPECT_EQ(values[4], u"4");  // the header handed out by AddFile, then block 1 three times
  EXPECT_EQ(values[12], u"1" + sep + u"005");
  EXPECT_EQ(values[13], u"0");
}

TEST_F(BufferManagerTest, TransactionCountersGoToTheirRowsAndToTheSession) {
  TnxBufferManager& bm = fx_.BufMgr();
  auto session = TnxSessionStats::Create(u"u", u"c");
  session->Enter();
  const struct {
    TnxTransCounter counter;
    int row;
    TnxSessionStatsCounter session;
  } cases[] = {{tcCommit, 6, sscTransCommit},           {tcNestedCommit, 7, sscTransNestedCommit},
               {tcRollback, 8, sscTransRollback},       {tcNestedRollback, 9, sscTransNestedRollback},
               {tcDeadlock, 10, sscTransDeadlock},      {tcCorrupted, 11, sscTransCorrupted}};
  int times = 1;
  for (const auto& c : cases) {
    for (int i = 0; i < times; ++i) bm.CountTrans(c.counter);
    ++times;
  }
  session->Leave();
  platform::TStringList values;
  bm.GetStatsValues(values);
  TnxSessionStatsCounters counters{};
  session->Update(counters);
  times = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(values[c.row], nxFormatGrouped(times)) << c.row;
    EXPECT_EQ(counters[c.session], times) << c.row;
    ++times;
  }
  session->Close();
}

// ---- temporary store ----

TEST_F(BufferManagerTest, TempStoreSizeSwitchesTheStoreOnAndOff) {
  TnxBufferManager& bm = fx_.BufMgr();
  EXPECT_EQ(bm.TempStoreSize(), 0);
  bm.SetTempStoreSize(64);
  EXPECT_EQ(bm.TempStoreSize(), 0) << "the store decides its own size";
  bm.SetTempStoreSize(0);
  EXPECT_EQ(bm.TempStoreSize(), 0);
}

TEST_F(BufferManagerTest, FailingTempStoreLeavesNoneAndRaises) {
  static const TnxTempStorageClass failing{
      u"TFailingStore",
      [](std::u16string_view) -> std::unique_ptr<TnxBaseTempStorage> {
        throw EnxBaseTempStorageException(nxeInvalidParameter, u"no store");
      },
      &TnxBaseTempStorage::GetStatsValuesStatic, &TnxBaseTempStorage::GetStatsCaptionsStatic};
  const TnxTempStorageClass* saved = nxDefaultTempStorageClass();
  nxSetDefaultTempStorageClass(&failing);
  TnxBufferManager& bm = fx_.BufMgr();
  EXPECT_EQ(ErrorCodeOf([&] { bm.SetTempStoreSize(10); }), nxeInvalidParameter);
  EXPECT_EQ(bm.TempStoreSize(), 0);
  platform::TStringList captions, values;
  TnxBufferManager::GetStatsCaptions(captions);
  bm.GetStatsValues(values);
  EXPECT_EQ(values.Count(), captions.Count());
  nxSetDefaultTempStorageClass(saved);
}

TEST_F(BufferManagerTest, MaxRAMRefusesABudgetBelowOneMB) {
  TnxBufferManager& bm = fx_.BufMgr();
  EXPECT_EQ(bm.MaxRAM(), 10);
  bm.SetMaxRAM(64);
  EXPECT_EQ(bm.MaxRAM(), 64);
  for (int32_t bad : {0, -1}) EXPECT_EQ(ErrorCodeOf([&] { bm.SetMaxRAM(bad); }), nxeInvalidParameter) << bad;
  EXPECT_EQ(bm.MaxRAM(), 64);
}

}  // namespace
}  // namespace revurov
