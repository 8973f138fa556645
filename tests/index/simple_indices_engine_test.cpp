/*
 * Tests the simple indices engine: creating it for a new table writes an indices block of a known
 * layout, and opening refuses a header whose index entries disagree with the dictionary or that
 * points to no indices block. The fixture starts each test with no indices. AddIndex adds them to
 * the dictionary, and Create builds the engine, creating storage when given a transaction and
 * opening it when given none. IndicesBlock reads the committed block, and Patch overwrites it.
 */
#include "index/simple_indices_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/header_access.h"
#include "storage/startup.h"
#include "support/exception_message.h"
#include "support/multiset_index_engine.h"
#include "support/table_fixture.h"

namespace revurov {
namespace {

using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;
using testing::ErrorCodeOf;
using testing::kMultisetIndexEngine;
using testing::TMultisetIndexRegistration;
using testing::TTableFixture;
using testing::TTableShape;

class SimpleIndicesEngineTest : public ::testing::Test {
protected:
  SimpleIndicesEngineTest() : fx_(TTableShape{8}) {
    // Removes every index the fixture's dictionary starts with, from the last down, so each test
    // sees only the ones it adds.
    auto* d = fx_.Dict().EnsureIndicesDescriptor();
    while (d->IndexCount() > 0) d->RemoveIndex(d->IndexCount() - 1);
  }

  // Each index is over field 0, allows no duplicates and uses the multiset engine registered by
  // the fixture's member.
  void AddIndex(std::u16string_view aName, const TnxKeyDescriptorClass& aKey) {
    fx_.Dict().IndicesDescriptor()->AddIndex(aName, 0, idNone, u"", &aKey)->SetIndexEngine(kMultisetIndexEngine);
  }
  std::unique_ptr<TnxBaseIndicesEngine> Create(TnxBaseTransaction* aTrans) {
    return TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), nullptr, aTrans, false);
  }
  // The section's block number and a copy of the indices block, committed.
  std::vector<uint8_t> IndicesBlock(uint32_t* aNumber = nullptr) {
    auto header = fx_.Access().HeaderAccess(nullptr, false);
    // The section holds a 4-byte block number; the returned offset locates it inside the header.
    const uint16_t at =
        header->RegisterHeaderSection(fx_.Dict().IndicesDescriptor()->HeaderSection(), 4, false, false);
    const uint32_t n = LoadU32(header->Header() + at);
    if (aNumber) *aNumber = n;
    TnxBlockGuard block;
    block.Hold(fx_.Access().GetBlock(nullptr, n, 0, false, block.ReleaseMethod()));
    // Only the first nxihIndicesEnd bytes are copied, so trailing block bytes never enter the
    // comparison.
    return {block.Block(), block.Block() + nxihIndicesEnd};
  }
  // Patch finds the block through a committed read, then writes the 16-bit value inside the
  // fixture's transaction and commits it.
  void Patch(uint32_t aOffset, uint16_t aValue) {
    uint32_t n = 0;
    IndicesBlock(&n);
    TnxBlockGuard block;
    block.Hold(fx_.Access().GetBlock(&fx_.Trans(), n, 0, true, block.ReleaseMethod()));
    StoreU16(block.Block() + aOffset, aValue);
    block.Release();
    fx_.Commit();
  }

  // Members are built in declaration order, so storage starts before the fixture and index startup
  // follows it; teardown runs in reverse.
  TnxStorageStartupGuard storage_;
  TTableFixture fx_;
  TnxIndexStartupGuard startup_;
  TMultisetIndexRegistration registration_;
};

TEST_F(SimpleIndicesEngineTest, ANewTableGetsOneIndicesBlockPerFile) {
  AddIndex(u"ByValue", TnxInt64KeyDescriptor::ClassInfo());
  AddIndex(u"ByRef", TnxRefKeyDescriptor::ClassInfo());
  // Creating with a transaction writes the block; the engine itself is dropped at once.
  Create(&fx_.Trans()).reset();
  fx_.Commit();
  uint32_t number = 0;
  const std::vector<uint8_t> got = IndicesBlock(&number);
  // Built by hand: signature, own number, kind 0, two key lengths of 8,
  // every root empty, all counts 0.
  std::vector<uint8_t> expected(nxihIndicesEnd, 0);
  std::memcpy(expected.data(), "NXIH", 4);
  StoreU32(expected.data() + 4, number);
  StoreU16(expected.data() + 40, 8);
  StoreU16(expected.data() + 42, 8);
  platform::StoreU64(expected.data() + 16, 2);  // changed once per index added
  // All 256 root slots from offset 1576 hold 0xFFFFFFFF, the empty marker.
  for (uint32_t n = 0; n < 256; ++n) StoreU32(expected.data() + 1576 + 4 * n, 0xFFFFFFFF);
  // The LSN belongs to the buffer manager.
  std::memcpy(expected.data() + 8, got.data() + 8, 8);
  EXPECT_EQ(got, expected);

  // With no transaction the engine only opens what the first Create wrote.
  auto engine = Create(nullptr);
  ASSERT_EQ(engine->IndexCount(), 2);
  auto a = engine->Indices(0).CreateHeaderAccess(nullptr, false, false, 0, 0);
  auto b = engine->Indices(1).CreateHeaderAccess(nullptr, false, false, 0, 0);
  // Both indices live in one block, so they report the same LSN.
  EXPECT_EQ(a->GetIndexLSN(), b->GetIndexLSN());
  EXPECT_EQ(a->GetIndexRoot(), nxNoNode);
}

TEST_F(SimpleIndicesEngineTest, OpeningChecksEveryIndexEntryFirst) {
  AddIndex(u"ByValue", TnxInt64KeyDescriptor::ClassInfo());
  AddIndex(u"ByRef", TnxRefKeyDescriptor::ClassInfo());
  Create(&fx_.Trans()).reset();
  fx_.Commit();
  ASSERT_NE(Create(nullptr), nullptr);
  // Index 0's key length sits at 40, index 1's at 42; 9 disagrees with the dictionary's 8.
  Patch(42, 9);  // index 1's stored key length
  EXPECT_HAS_TEXT(testing::MessageOf<EnxSimpleIndicesEngineException>([&] { Create(nullptr); }),
                  u"Corrupt table/index header.");
  Patch(42, 8);
  ASSERT_NE(Create(nullptr), nullptr);
  // A third index that the file never got.
  AddIndex(u"Late", TnxRefKeyDescriptor::ClassInfo());
  EXPECT_EQ(ErrorCodeOf([&] { Create(nullptr); }), nxeCorruptHeader);
}

TEST_F(SimpleIndicesEngineTest, OpeningATableWithoutIndicesBlockIsRefused) {
  AddIndex(u"ByValue", TnxInt64KeyDescriptor::ClassInfo());
  {
    auto header = fx_.Access().HeaderAccess(&fx_.Trans(), true);
    const uint16_t at =
        header->RegisterHeaderSection(fx_.Dict().IndicesDescriptor()->HeaderSection(), 4, true, false);
    // 0xFFFFFFFF in the section leaves the table with no indices block.
    StoreU32(header->Header() + at, 0xFFFFFFFF);
  }
  fx_.Commit();
  EXPECT_EQ(ErrorCodeOf([&] { Create(nullptr); }), nxeCorruptHeader);
}

}  // namespace
}  // namespace revurov
