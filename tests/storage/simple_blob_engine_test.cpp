/*
 * Tests the simple BLOB engine through a TBlobTable fixture, which supplies the table, its
 * transaction and the Add, Write, ReadRange, ReadAll and Length helpers. The fixture also reads
 * the stored chain directly: each BLOB is a linked list of blocks whose headers hold a used count
 * at nxbbUsed and the next block at nxbbNext. Chain walks that list, and Patch edits one block in
 * place. The tests check how writes fill blocks, how truncation and freeing work, which blob kinds
 * refuse changes, how bad numbers are refused, and that damaged chains raise error codes. The
 * damage tests commit first and roll back after each case, so every case starts from a sound file.
 */
#include "storage/engines/simple_blob_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/header_access.h"
#include "support/blob_table.h"

namespace revurov {
namespace {

using platform::LoadU16;
using platform::LoadU32;
using testing::ErrorCodeOf;
using testing::TBlobTable;

class SimpleBlobTest : public ::testing::Test {
protected:
  // Every test table gets this name and the 96. aVersion defaults to 0; OldSimpleBlobTest passes
  // 47000 instead.
  explicit SimpleBlobTest(int32_t aVersion = 0) : b_(u"nx1xSimple", 96, aVersion) {}

  TnxSimpleBlobEngine& Engine() { return static_cast<TnxSimpleBlobEngine&>(b_.Engine()); }
  // Data bytes one chain block holds. BlocksFillBeforeTheNextIsTaken shows a block is full at
  // exactly this many bytes, and the next byte starts a second block.
  uint32_t Data() { return b_.UsableBlockSize() - nxbbData; }
  // Read from the file header within the transaction. Tests compare it before and after an
  // operation to see whether blocks were taken.
  uint32_t UsedBlocks() {
    auto header = b_.Table().Access().HeaderAccess(&b_.Trans(), false);
    return header->UsedBlocks();
  }
  // (number, used count) of each block of the chain.
  std::vector<std::pair<uint32_t, uint32_t>> Chain(TnxBlobNr aNr) {
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    uint32_t n = static_cast<uint32_t>(aNr);
    // The low 32 bits of the BLOB number are its first block, and 0xFFFFFFFF in nxbbNext ends the
    // chain. The 10000 cap keeps a looped chain from hanging the helper.
    while (n != 0xFFFFFFFFu && chain.size() < 10000) {
      TnxBlockGuard guard;
      guard.Hold(b_.Table().Access().GetBlock(&b_.Trans(), n, 0, false, guard.ReleaseMethod()));
      chain.emplace_back(n, LoadU16(guard.Block() + nxbbUsed));
      n = LoadU32(guard.Block() + nxbbNext);
    }
    return chain;
  }
  // Opens the block with true rather than Chain's false, the form used where a block's bytes are
  // changed. aChange then edits them in place while the guard holds the block.
  void Patch(uint32_t aBlock, const std::function<void(uint8_t*)>& aChange) {
    TnxBlockGuard guard;
    guard.Hold(b_.Table().Access().GetBlock(&b_.Trans(), aBlock, 0, true, guard.ReleaseMethod()));
    aChange(guard.Block());
  }
  static std::string Bytes(size_t aLen, char aSeed = 'a') {
    std::string s(aLen, '\0');
    // The % binds before +, so byte i is aSeed + (7i mod 53). For i = 8 that is 56 mod 53 = 3,
    // giving 'd' from 'a'. The pattern repeats only every 53 bytes, so a piece landing at a wrong
    // offset shows.
    for (size_t i = 0; i < aLen; ++i) s[i] = static_cast<char>(aSeed + i * 7 % 53);
    return s;
  }

  TBlobTable b_;
};

TEST_F(SimpleBlobTest, ANewBlobIsOneEmptyBlock) {
  const TnxBlobNr nr = b_.Add();
  // A new BLOB's number has zero high 32 bits, and its low 32 bits name its one block.
  EXPECT_EQ(nr >> 32, 0);
  EXPECT_EQ(Chain(nr), (std::vector<std::pair<uint32_t, uint32_t>>{{static_cast<uint32_t>(nr), 0}}));
  EXPECT_EQ(b_.Length(nr), 0u);
  uint32_t result = 1;
  // result starts at 1 so the next check proves ReadRange wrote the count of bytes read.
  EXPECT_EQ(b_.ReadRange(nr, 0, 10, &result), "");
  EXPECT_EQ(result, 0u);
}

TEST_F(SimpleBlobTest, BlocksFillBeforeTheNextIsTaken) {
  const TnxBlobNr nr = b_.Add();
  const std::string full = Bytes(Data());
  b_.Write(nr, 0, full);
  ASSERT_EQ(Chain(nr).size(), 1u);
  EXPECT_EQ(Chain(nr)[0].second, Data());
  // Offset Data() is the current length, so this appends one byte, which goes into a new second
  // block.
  b_.Write(nr, Data(), "z");
  const auto chain = Chain(nr);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].second, 1u);
  EXPECT_EQ(b_.Length(nr), Data() + 1);
  // A read across the block boundary: the last 2 bytes of the first block plus the 1 byte of the
  // second. Asking for 10 returns only the 3 there are.
  EXPECT_EQ(b_.ReadRange(nr, Data() - 2, 10), full.substr(Data() - 2) + "z");
  // Reading at the length or past it returns nothing rather than raising.
  EXPECT_EQ(b_.ReadRange(nr, Data() + 1, 10), "");
  EXPECT_EQ(b_.ReadRange(nr, Data() + 50, 10), "");
}

// Writes that end before the BLOB does keep the bytes after them.
TEST_F(SimpleBlobTest, WritesInsideLandAtTheirOffsetsAndKeepTheRest) {
  const TnxBlobNr nr = b_.Add();
  std::string expected = Bytes(3 * Data() + 100);
  b_.Write(nr, 0, expected);
  struct Case {
    uint32_t Offset;
    uint32_t Len;
  } cases[] = {{0, 5}, {10, 20}, {Data() - 3, 6}, {Data(), 1}, {Data() + 7, 2 * Data()}, {3 * Data() + 90, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offset);
    const std::string piece = Bytes(c.Len, 'Q');
    b_.Write(nr, c.Offset, piece);
    // The last case, 30 bytes at 3*Data()+90, ends 20 bytes past the BLOB, so the model grows
    // before the replace.
    if (c.Offset + c.Len > expected.size()) expected.resize(c.Offset + c.Len);
    expected.replace(c.Offset, c.Len, piece);
    EXPECT_EQ(b_.Length(nr), expected.size());
    EXPECT_EQ(b_.ReadAll(nr), expected);
  }
}

TEST_F(SimpleBlobTest, TruncatingKeepsTheBlocksThatHoldTheRest) {
  const TnxBlobNr nr = b_.Add();
  const std::string bytes = Bytes(3 * Data() + 5);
  b_.Write(nr, 0, bytes);
  const uint32_t used = UsedBlocks();
  // 3*Data()+5 bytes fill three blocks and 5 bytes of a fourth. Truncating to that same length
  // keeps all four.
  Engine().Truncate(b_.Trans(), nr, static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(Chain(nr).size(), 4u);
  // Cutting at exactly 2*Data() leaves two full blocks and no empty third block.
  Engine().Truncate(b_.Trans(), nr, 2 * Data());
  auto chain = Chain(nr);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].second, Data());
  EXPECT_EQ(b_.ReadAll(nr), bytes.substr(0, 2 * Data()));
  Engine().Truncate(b_.Trans(), nr, 0);
  EXPECT_EQ(Chain(nr).size(), 1u);
  EXPECT_EQ(b_.Length(nr), 0u);
  // The file's used block count ends equal to what it was right after the write.
  EXPECT_EQ(UsedBlocks(), used);
  // A length above the current one is refused: an empty BLOB cannot be truncated to 1 byte.
  EXPECT_EQ(ErrorCodeOf([&] { Engine().Truncate(b_.Trans(), nr, 1); }), nxeInvalidBlobLength);
  b_.Write(nr, 0, "again");
  EXPECT_EQ(b_.ReadAll(nr), "again");
}

TEST_F(SimpleBlobTest, FreeBlobDeletesOnlyEmptyBlobs) {
  const TnxBlobNr empty = b_.Add();
  const TnxBlobNr written = b_.Add();
  b_.Write(written, 0, "x");
  // FreeBlob returns false and keeps the BLOB when it holds data; only the empty BLOB below is
  // deleted.
  EXPECT_FALSE(Engine().FreeBlob(&b_.Trans(), written));
  EXPECT_EQ(b_.ReadAll(written), "x");
  EXPECT_TRUE(Engine().FreeBlob(&b_.Trans(), empty));
  // After freeing, the number no longer names a BLOB, so Length raises some error.
  EXPECT_NE(ErrorCodeOf([&] { b_.Length(empty); }), 0u);
}

TEST_F(SimpleBlobTest, FileBlobsAndLinksRefuseChangesAndLongNames) {
  TnxBlobNr file = 0;
  TnxBlobNr link = 0;
  Engine().AddFileBlob(b_.Trans(), u"pic.bin", file);
  Engine().AddBlobLink(b_.Trans(), u"Orders", 99, link);
  std::u16string name;
  TnxBlobNr source = 0;
  EXPECT_TRUE(Engine().IsFileBlob(&b_.Trans(), file, name));
  EXPECT_EQ(name, u"pic.bin");
  EXPECT_TRUE(Engine().IsBlobLink(&b_.Trans(), link, name, source));
  EXPECT_EQ(name, u"Orders");
  EXPECT_EQ(source, 99);
  for (TnxBlobNr nr : {file, link}) {
    // Both kinds refuse Write and Truncate with nxeReadOnlyField, and FreeBlob returns false for
    // them.
    EXPECT_EQ(ErrorCodeOf([&] { b_.Write(nr, 0, "x"); }), nxeReadOnlyField);
    EXPECT_EQ(ErrorCodeOf([&] { Engine().Truncate(b_.Trans(), nr, 0); }), nxeReadOnlyField);
    EXPECT_FALSE(Engine().FreeBlob(&b_.Trans(), nr));
  }
  // The link's name and number are unchanged.
  EXPECT_TRUE(Engine().IsBlobLink(&b_.Trans(), link, name, source));
  EXPECT_EQ(name, u"Orders");
  EXPECT_EQ(source, 99);

  const uint32_t used = UsedBlocks();
  TnxBlobNr nr = 0;
  // A file name of Data()-1 characters is refused, while Data()-2 (below) fits. A link name is
  // refused already at Data()-11 characters.
  EXPECT_EQ(ErrorCodeOf([&] { Engine().AddFileBlob(b_.Trans(), std::u16string(Data() - 1, u'f'), nr); }),
            nxeInvalidParameter);
  EXPECT_EQ(ErrorCodeOf([&] { Engine().AddBlobLink(b_.Trans(), std::u16string(Data() - 11, u't'), 1, nr); }),
            nxeInvalidParameter);
  // The refused adds took no blocks.
  EXPECT_EQ(UsedBlocks(), used);
  Engine().AddFileBlob(b_.Trans(), std::u16string(Data() - 2, u'f'), nr);
  EXPECT_TRUE(Engine().IsFileBlob(&b_.Trans(), nr, name));
  EXPECT_EQ(name.size(), Data() - 2);
}

TEST_F(SimpleBlobTest, EndsPastTheLargestLengthAreRefused) {
  const TnxBlobNr nr = b_.Add();
  b_.Write(nr, 0, "ab");
  // Offset 2 plus 2147483646 bytes would end at 2147483648, which is refused as too large.
  EXPECT_EQ(ErrorCodeOf([&] { Engine().Write(b_.Trans(), nr, 2, 2147483646u, "x"); }), nxeBlobTooLarge);
  // Here offset plus length passes 32 bits, and the code is still nxeBlobTooLarge.
  EXPECT_EQ(ErrorCodeOf([&] { Engine().Write(b_.Trans(), nr, 2, 0xFFFFFFFFu, "x"); }), nxeBlobTooLarge);
  // Offset 3 is past the length 2. A write may start at the end at most, so a gap is refused and
  // the BLOB stays "ab".
  EXPECT_EQ(ErrorCodeOf([&] { b_.Write(nr, 3, "x"); }), nxeInvalidBlobOffset);
  EXPECT_EQ(b_.ReadAll(nr), "ab");
}

TEST_F(SimpleBlobTest, NumbersWithoutABlockAreRefusedByEveryOperation) {
  // High part 5, low part 0: a number whose block part is zero.
  const TnxBlobNr zero = TnxBlobNr{5} << 32;
  std::u16string name;
  TnxBlobNr source = 0;
  uint32_t length = 0;
  const std::function<void()> calls[] = {
      [&] { Engine().GetBlobLength(&b_.Trans(), zero, {}, length); },
      [&] { b_.ReadRange(zero, 0, 1); },
      [&] { b_.Write(zero, 0, "x"); },
      [&] { Engine().Truncate(b_.Trans(), zero, 0); },
      [&] { Engine().DeleteBlob(b_.Trans(), zero); },
      [&] { Engine().FreeBlob(&b_.Trans(), zero); },
      [&] { Engine().IsFileBlob(&b_.Trans(), zero, name); },
      [&] { Engine().IsBlobLink(&b_.Trans(), zero, name, source); },
  };
  // Each operation raises nxeInvalidBlobHandle for it.
  for (const auto& call : calls) EXPECT_EQ(ErrorCodeOf(call), nxeInvalidBlobHandle);
  // A zero-length read is the exception: it returns without error.
  EXPECT_EQ(ErrorCodeOf([&] { b_.ReadRange(zero, 0, 0); }), 0u);
  // A block part beyond the file's blocks gives nxeInvalidBlockNumber instead.
  EXPECT_EQ(ErrorCodeOf([&] { b_.ReadRange(TnxBlobNr{0x7FFFFFFF}, 0, 1); }), nxeInvalidBlockNumber);
}

TEST_F(SimpleBlobTest, ARaisedNumberReachesTheSameBlob) {
  TnxBlobNr nr = b_.Add();
  b_.Write(nr, 0, "counted");
  const TnxBlobNr before = nr;
  // IncBlobNr adds 1 to the high 32 bits and keeps the block part, so the raised number reads the
  // same bytes.
  Engine().IncBlobNr(nr);
  EXPECT_EQ(nr, before + (TnxBlobNr{1} << 32));
  EXPECT_EQ(b_.ReadAll(nr), "counted");
  // With the high part all ones, one more increment wraps it to 0, giving back before, whose high
  // part was 0.
  nr = static_cast<TnxBlobNr>(0xFFFFFFFF00000000ull | static_cast<uint64_t>(before));
  Engine().IncBlobNr(nr);
  EXPECT_EQ(nr, before);
}

class OldSimpleBlobTest : public SimpleBlobTest {
protected:
  OldSimpleBlobTest() : SimpleBlobTest(47000) {}
};

TEST_F(OldSimpleBlobTest, OldFilesKeepTheNumber) {
  TnxBlobNr nr = b_.Add();
  Engine().IncBlobNr(nr);
  // With this fixture IncBlobNr leaves the high part at 0, and the engine's bbeBlobNrMask is -1.
  EXPECT_EQ(nr >> 32, 0);
  EXPECT_EQ(Engine().bbeBlobNrMask, -1);
}

// One damage case. Change edits the raw block and is given the first block's number, the edited
// block's own number and Data(). Read, Write and Delete are the codes the three operations must
// raise, with 0 meaning none.
struct DamageCase {
  const char* What;
  bool InFirst;  // the first block is changed, else the second
  std::function<void(uint8_t*, uint32_t aFirst, uint32_t aSelf, uint32_t aData)> Change;
  uint32_t Read, Write, Delete;
};

// Chains from disk are walked with bounds: each damage gives its code.
TEST_F(SimpleBlobTest, DamagedChainsGiveCodesNotLoops) {
  using platform::StoreU16;
  using platform::StoreU32;
  const DamageCase cases[] = {
      {"loop to itself", false, [](uint8_t* b, uint32_t, uint32_t self, uint32_t) { StoreU32(b + nxbbNext, self); },
       nxeCorruptFile, nxeCorruptFile, nxeCorruptFile},
      {"loop to the start", false,
       [](uint8_t* b, uint32_t first, uint32_t, uint32_t) { StoreU32(b + nxbbNext, first); }, nxeCorruptFile,
       nxeCorruptFile, nxeCorruptFile},
      {"next block 0", false, [](uint8_t* b, uint32_t, uint32_t, uint32_t) { StoreU32(b + nxbbNext, 0); },
       nxeCorruptFile, nxeCorruptFile, nxeCorruptFile},
      {"next outside the file", false,
       [](uint8_t* b, uint32_t, uint32_t, uint32_t) { StoreU32(b + nxbbNext, 999999); }, nxeInvalidBlockNumber,
       nxeInvalidBlockNumber, nxeInvalidBlockNumber},
      {"used count past the block", false,
       [](uint8_t* b, uint32_t, uint32_t, uint32_t d) { StoreU16(b + nxbbUsed, static_cast<uint16_t>(d + 1)); },
       nxeCorruptFile, nxeCorruptFile, nxeCorruptFile},
      {"signature", false, [](uint8_t* b, uint32_t, uint32_t, uint32_t) { b[0] = 'X'; }, nxeBlobError, nxeBlobError,
       nxeBlobError},
      // The used counts end before the length: reading misses bytes, while
      // appending where the counts end and deleting are still sound.
      {"length past the chain", true,
       [](uint8_t* b, uint32_t, uint32_t, uint32_t d) { StoreU32(b + nxbbLength, 9 * d); }, nxeCorruptFile, 0, 0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TnxBlobNr nr = b_.Add();
    // 2*Data()+3 bytes make a three-block chain, so the second block has a next link to damage.
    b_.Write(nr, 0, Bytes(2 * Data() + 3));
    // Committing here lets the Rollback at the end undo both the damage and the new BLOB.
    b_.Commit();
    const auto chain = Chain(nr);
    const uint32_t target = c.InFirst ? chain[0].first : chain[1].first;
    // The BLOB number cast to 32 bits is its first block, which the "loop to the start" case links
    // back to.
    Patch(target, [&](uint8_t* b) { c.Change(b, static_cast<uint32_t>(nr), target, Data()); });
    // Asks for 9*Data() bytes, far past the length, so the whole chain is walked.
    EXPECT_EQ(ErrorCodeOf([&] { b_.ReadRange(nr, 0, 9 * Data()); }), c.Read);
    // Appends exactly at the BLOB's length.
    EXPECT_EQ(ErrorCodeOf([&] { b_.Write(nr, 2 * Data() + 3, "x"); }), c.Write);
    EXPECT_EQ(ErrorCodeOf([&] { Engine().DeleteBlob(b_.Trans(), nr); }), c.Delete);
    b_.Rollback();
  }
}

}  // namespace
}  // namespace revurov
