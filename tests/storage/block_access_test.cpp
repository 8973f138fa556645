/*
 * Checks TnxBlockAccess over tables built by the storage fixture. GetBlock hands out only blocks
 * whose owner matches the requested id, and returns a release method that must be called once.
 * ValidBlock admits numbers from 1 up to below the used count, plus blocks a transaction added and
 * has not rolled back. The accessors report the file, the parent access, the id and the header
 * LSN. Constructing an access on a file that was opened but not attached throws.
 */
#include "storage/cache/block_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "lowlevel/errors/error_codes.h"
#include "storage/header_access.h"
#include "storage/transactions.h"
#include "support/storage_fixture.h"

namespace revurov {
namespace {

using testing::TStorageFixture;

using testing::ErrorCodeOf;

class BlockAccessTest : public ::testing::Test {
protected:
  // Builds, opens and owns the table files, and the buffer manager whose handed-out count shows
  // blocks not yet released.
  TStorageFixture fx_;
};

TEST_F(BlockAccessTest, GetBlockHandsOutOnlyBlocksOfItsLogicalFile) {
  // Six blocks, with block 4 built through the Misnumbered option, which the last check of this
  // test expects to be refused.
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs8k, 6, {.Misnumbered = 4}));
  TnxBlockAccess access(file, nullptr, u"t", 0);
  // Each case gives the block asked for, the owner id passed, and the expected error code, where 0
  // means the block is handed out.
  const struct {
    TnxBlockNumber block;
    int32_t id;
    uint32_t code;
  } cases[] = {
      {2, TStorageFixture::kOwnerID, 0},
      {2, 0, 0},  // the root file reads any block
      {2, TStorageFixture::kOwnerID + 1, nxeCorruptFile},
      {5, 7, nxeCorruptFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.block << " id " << c.id);
    TnxReleaseMethod release;
    PnxBlock block = nullptr;
    // ErrorCodeOf gives the code of the error the call throws, or 0 when it returns normally.
    EXPECT_EQ(ErrorCodeOf([&] { block = access.GetBlock(nullptr, c.block, c.id, release); }), c.code);
    // A release method comes back only together with a block.
    EXPECT_EQ(static_cast<bool>(release), c.code == 0);
    if (release) {
      // The block handed out carries its own number in its common header.
      EXPECT_EQ(nxLoadBlockCommonHeader(block).bchThisBlock, c.block);
      release(block);
    }
    // Released exactly once: a second release would show as -1.
    EXPECT_EQ(fx_.BufMgr().HandedOut(file), 0);
  }
  // A block the format refuses as damaged is not handed out either.
  TnxReleaseMethod release;
  // Id 0 reads any block, so this refusal comes from block 4 itself and not from its owner.
  EXPECT_EQ(ErrorCodeOf([&] { access.GetBlock(nullptr, 4, 0, release); }), nxeCorruptFile);
  EXPECT_FALSE(release);
}

TEST_F(BlockAccessTest, ValidBlockIsBelowTheUsedCountAndNeverTheHeader) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 5));
  TnxBlockAccess access(file, nullptr, u"t", 0);
  const struct {
    TnxBlockNumber block;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {4, true}, {5, false}, {0xFFFFFFFF, false}};
  // Block 0 is the header, and five used blocks make only 1 to 4 valid.
  for (const auto& c : cases) EXPECT_EQ(access.ValidBlock(c.block, nullptr), c.valid) << c.block;
}

// The blocks a transaction added are valid for it alone, and only while
// the level that added them stands.
TEST_F(BlockAccessTest, ValidBlockCountsWhatTheTransactionAdded) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs4k, 3));
  TnxBlockAccess access(file, nullptr, u"t", 0);
  TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
  TnxBaseTransaction other(fx_.BufMgr(), nullptr, false, false);
  // Takes the file header through this access for trans, allocates one block owned by kOwnerID and
  // returns its number.
  const auto add = [&] {
    auto header = access.HeaderAccess(&trans, true);
    TnxBlockGuard block;
    block.Hold(header->GetNewBlock(trans, TStorageFixture::kOwnerID, block.ReleaseMethod()));
    return nxLoadBlockCommonHeader(block.Block()).bchThisBlock;
  };
  // The table has blocks 0 to 2, so the first new block is 3.
  ASSERT_EQ(add(), 3u);
  EXPECT_TRUE(access.ValidBlock(3, &trans));
  EXPECT_FALSE(access.ValidBlock(3, &other));
  EXPECT_FALSE(access.ValidBlock(3, nullptr));
  trans.StartNested(false);
  ASSERT_EQ(add(), 4u);
  EXPECT_TRUE(access.ValidBlock(4, &trans));
  // Rolling back the nested level drops block 4, while block 3, added at the outer level, stays.
  fx_.BufMgr().RollbackTransaction(&trans);
  trans.EndLevel();
  EXPECT_FALSE(access.ValidBlock(4, &trans)) << "rolled back with its level";
  EXPECT_TRUE(access.ValidBlock(3, &trans));
  EXPECT_FALSE(access.ValidBlock(0, &trans));
  // After the commit, block 3 is valid without a transaction and for the other one too.
  fx_.BufMgr().CommitTransaction(&trans, nullptr, false);
  EXPECT_TRUE(access.ValidBlock(3, nullptr));
  EXPECT_TRUE(access.ValidBlock(3, &other));
  EXPECT_FALSE(access.ValidBlock(4, &other));
}

TEST_F(BlockAccessTest, ShowsTheFileAndTheHeaderLSN) {
  TnxBaseFile& file = fx_.Open(fx_.MakeTable("t.nx1", nxbs16k, 3, {.HeaderLSN = 4711}));
  TnxBlockAccess root(file, nullptr, u"t", 0);
  TnxBlockAccess child(file, &root, u"t_blobs", 3);
  EXPECT_EQ(root.CurrentLSN(), 4711);
  EXPECT_EQ(child.Main(), &root);
  EXPECT_EQ(child.ID(), 3);
  EXPECT_EQ(child.BaseName(), u"t_blobs");
  EXPECT_EQ(child.fiName(), file.fiName);
  // A 16k block reports 4 bytes less than its size.
  EXPECT_EQ(child.fiBlockSizeBytes(), 16384u - 4);
  EXPECT_EQ(&root.BufferManager(), &fx_.BufMgr());
}

TEST_F(BlockAccessTest, RefusesAFileNotAttached) {
  // OpenOnly opens the file without attaching it.
  TnxBaseFile& file = fx_.OpenOnly(fx_.MakeTable("t.nx1", nxbs4k, 3));
  EXPECT_EQ(ErrorCodeOf([&] { TnxBlockAccess access(file, nullptr, u"t", 0); }), nxeInvalidParameter);
}

}  // namespace
}  // namespace revurov
