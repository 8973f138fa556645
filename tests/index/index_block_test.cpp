/*
 * Tests reading index blocks through nxReadIndexBlock. The fixture creates a fresh block whose
 * first four bytes hold a chosen signature and whose change counter holds a chosen value. It reads
 * the counter back either plainly or marked for change. The tests check that only reads marked for
 * change bump the counter, and that foreign, mis-numbered or out-of-range blocks are refused with
 * their own codes. A separate test checks that the index startup guard registers the indices
 * family for exactly its lifetime.
 */
#include "index/index_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "index/index_engines.h"
#include "index/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/header_access.h"
#include "storage/startup.h"
#include "support/exception_message.h"
#include "support/table_fixture.h"

namespace revurov {
namespace {

using platform::LoadU64;
using platform::StoreU32;
using platform::StoreU64;
using testing::TTableFixture;

// The same owner goes to GetNewBlock and to nxReadIndexBlock, so every block read here is read as
// its creator's.
constexpr int32_t kOwner = 7;

class IndexBlockTest : public ::testing::Test {
protected:
  // A new block of the transaction signed as aSig with its own number.
  TnxBlockNumber NewBlock(const TnxBlockSignature& aSig, uint64_t aCounter = 0x0102030400000000) {
    auto header = fx_.Access().HeaderAccess(&fx_.Trans(), true);
    TnxBlockGuard block;
    block.Hold(header->GetNewBlock(fx_.Trans(), kOwner, block.ReleaseMethod()));
    // Only the signature is overwritten, so the block's own number at offset 4 stays as
    // GetNewBlock wrote it; NewBlock returns that number.
    std::memcpy(block.Block(), aSig.data(), 4);
    StoreU64(block.Block() + nxihChangeCounter, aCounter);
    return platform::LoadU32(block.Block() + 4);
  }

  uint64_t ReadCounter(TnxBlockNumber aBlock, bool aMarkDirty) {
    auto header = fx_.Access().HeaderAccess(&fx_.Trans(), false);
    TnxBlockGuard block;
    // With aMarkDirty the read counts as a change, which is what makes the counter move in the
    // first test.
    block.Hold(nxReadIndexBlock(&fx_.Trans(), *header, kOwner, aMarkDirty, aBlock, block.ReleaseMethod()));
    return LoadU64(block.Block() + nxihChangeCounter);
  }

  TnxStorageStartupGuard startup_;
  TTableFixture fx_;
};

TEST_F(IndexBlockTest, ReadingForChangeCountsTheChangeReadingOnlyDoesNot) {
  const TnxBlockNumber n = NewBlock(nxIndexBlockSignature, UINT64_MAX);
  EXPECT_EQ(ReadCounter(n, false), UINT64_MAX);
  // Starting from UINT64_MAX, one marked read gives 0, the next gives 1, and a plain read after
  // them leaves 1.
  EXPECT_EQ(ReadCounter(n, true), 0u) << "the counter is a 64-bit add that wraps";
  EXPECT_EQ(ReadCounter(n, true), 1u);
  EXPECT_EQ(ReadCounter(n, false), 1u);
}

TEST_F(IndexBlockTest, BlocksThatAreNotIndexNodesAreRefused) {
  const TnxBlockNumber foreign = NewBlock({'N', 'X', 'S', 'H'});
  const TnxBlockNumber wrongNumber = NewBlock(nxIndexBlockSignature);
  {
    TnxReleaseMethod release;
    // Goes around the index layer to the block layer, writing a false own number (its real number
    // plus 100), then releases the block so nothing stays held.
    PnxBlock b = fx_.Access().GetBlock(&fx_.Trans(), wrongNumber, kOwner, true, release);
    StoreU32(b + 4, wrongNumber + 100);
    release(b);
  }
  const struct {
    const char* Name;
    TnxBlockNumber Block;
    uint32_t Code;
  } cases[] = {
      {"other signature", foreign, nxeNotAnIndexBlock},
      {"other own number (the block layer sees it first)", wrongNumber, nxeCorruptFile},
      {"header block", 0, nxeInvalidBlockNumber},
      {"past the file", wrongNumber + 1, nxeInvalidBlockNumber},
      {"far past the file", 0xFFFFFFFF, nxeInvalidBlockNumber},
  };
  // Each bad block is read both plainly and marked for change, and both ways must throw the same
  // code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool dirty : {false, true}) {
      try {
        ReadCounter(c.Block, dirty);
        ADD_FAILURE() << "no error";
      } catch (const EnxBaseException& e) {
        EXPECT_EQ(e.ErrorCode(), c.Code);
        // A wrong own number is caught by the block layer, so its exception is not an index engine
        // one and carries no block tail; the remaining checks are skipped for it.
        if (c.Code == nxeCorruptFile) continue;
        EXPECT_NE(dynamic_cast<const EnxBaseIndexEngineException*>(&e), nullptr);
        // Index engine errors end their message with the offending block number in brackets, for
        // example "block 4294967295]".
        const std::string tail = "block " + std::to_string(c.Block) + "]";
        EXPECT_HAS_TEXT(e.Message(), std::u16string(tail.begin(), tail.end()));
      }
    }
  }
  // Nothing was left held: the transaction still rolls back.
  EXPECT_NO_THROW(fx_.Rollback());
}

TEST(IndexStartupTest, StartsStorageBelowAndAddsTheIndicesFamily) {
  const auto hasFamily = [] {
    for (const TnxSubEngineClass* f : TnxBaseSubEngine::Families())
      if (f == &TnxBaseIndicesEngine::ClassInfo()) return true;
    return false;
  };
  // The family must be absent before the guard so that its presence inside the guard proves the
  // guard added it.
  ASSERT_FALSE(hasFamily());
  {
    TnxIndexStartupGuard guard;
    EXPECT_TRUE(hasFamily());
    EXPECT_EQ(nxIndexStartupCount(), 1);
  }
  EXPECT_FALSE(hasFamily());
  EXPECT_EQ(nxIndexStartupCount(), 0);
}

}  // namespace
}  // namespace revurov
