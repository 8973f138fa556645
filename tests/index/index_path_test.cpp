/*
 * Tests index paths made by an index engine over the test multiset engine. They cover position
 * changes and the state each position reports, and keying a path from a record. They also cover
 * bookmarks: writing, reading, copying, refusing damaged ones, and renumbering after an earlier
 * index goes away. The fixture's indices are ByRef (number 0) and ByValue (number 1), and Index()
 * always returns ByValue.
 */
#include "index/index_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/engine_records.h"
#include "index/index_engines.h"
#include "index/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/rtl/endian.h"
#include "storage/startup.h"
#include "support/multiset_index_engine.h"
#include "support/table_fixture.h"

namespace revurov {
namespace {

using L = TnxBookmarkLayout;
using testing::kMultisetIndexEngine;
using testing::TMultisetIndexRegistration;
using testing::TTableFixture;
using testing::TTableShape;

class IndexPathTest : public ::testing::Test {
protected:
  // The constructor body runs after every member, so storage, the index startup and the multiset
  // registration are already in place when CreateEngine reads the descriptor.
  IndexPathTest() : fx_(TTableShape{8}) {
    auto* d = fx_.Dict().EnsureIndicesDescriptor();
    while (d->IndexCount() > 0) d->RemoveIndex(d->IndexCount() - 1);
    // Any indices the fixture's dictionary already held are removed first, so these two are
    // numbers 0 and 1.
    d->AddIndex(u"ByRef", 0, idNone, u"", &TnxRefKeyDescriptor::ClassInfo())->SetIndexEngine(kMultisetIndexEngine);
    d->AddIndex(u"ByValue", 0, idNone, u"", &TnxInt64KeyDescriptor::ClassInfo())
        ->SetIndexEngine(kMultisetIndexEngine);
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), nullptr, &fx_.Trans(), false);
  }
  TnxBaseIndexEngine& Index() { return engine_->Indices(1); }
  std::vector<uint8_t> Rec(int64_t aValue) {
    std::vector<uint8_t> r(fx_.RecordLength(), 0);
    // The ByValue key is the record's first 8 bytes, so Rec(42) yields key 42.
    platform::StoreU64(r.data(), static_cast<uint64_t>(aValue));
    return r;
  }
  std::vector<uint8_t> Bookmark(const TnxBaseIndexPath& aPath) {
    std::vector<uint8_t> b(aPath.BookmarkSize());
    // GetBookmark returns 0 on success; a buffer of exactly BookmarkSize bytes must be accepted.
    EXPECT_EQ(aPath.GetBookmark(b.data(), static_cast<uint32_t>(b.size()), false), 0u);
    return b;
  }
  // Recomputes the ELF hash over everything from the index ID to the end and stores it, so a field
  // edited after that passes the hash check and only the field's own validation can refuse it.
  static void Rehash(std::vector<uint8_t>& aBookmark) {
    platform::StoreU32(aBookmark.data() + L::bmHash,
                       nxHashElf(aBookmark.data() + L::bmIndexID, aBookmark.size() - L::bmIndexID));
  }

  TnxStorageStartupGuard storage_;
  TTableFixture fx_;
  TnxIndexStartupGuard startup_;
  TMultisetIndexRegistration registration_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
};

TEST_F(IndexPathTest, PositionsFollowTheStateTable) {
  enum class TOp { CrackBefore, CrackAfter, Deleted };
  const struct {
    TnxIndexPathPosition From;
    TOp Op;
    TnxIndexPathPosition To;
    bool Deleted;
  } cases[] = {
      {ippOnKey, TOp::CrackBefore, ippOnCrackBefore, false},    {ippOnCrackAfter, TOp::CrackBefore, ippOnCrackBefore, false},
      {ippOnKey, TOp::CrackAfter, ippOnCrackAfter, false},      {ippUnknown, TOp::CrackBefore, ippUnknown, false},
      {ippBof, TOp::CrackAfter, ippBof, false},                 {ippEof, TOp::CrackBefore, ippEof, false},
      {ippOnKey, TOp::Deleted, ippOnCrackBefore, true},         {ippOnCrackAfter, TOp::Deleted, ippOnCrackAfter, false},
      {ippBof, TOp::Deleted, ippBof, false},
  };
  auto path = Index().CreateIndexPath();
  for (const auto& c : cases) {
    // Traces each case as From times ten plus Op.
    SCOPED_TRACE(static_cast<int>(c.From) * 10 + static_cast<int>(c.Op));
    // Clear before setting Position, so no Deleted mark from the previous case carries over.
    path->Clear();
    path->Position = c.From;
    switch (c.Op) {
      case TOp::CrackBefore: path->SetToCrackBefore(); break;
      case TOp::CrackAfter: path->SetToCrackAfter(); break;
      case TOp::Deleted: path->SetToDeleted(); break;
    }
    // Crack moves apply only from a key or a crack; Unknown, Bof and Eof stay put. Deleting on a
    // key leaves it on the crack before with the deleted mark, and elsewhere it sets no mark.
    EXPECT_EQ(path->Position, c.To);
    EXPECT_EQ(path->IsDeleted(), c.Deleted);
  }
  // A deleted mark wins over every position.
  const struct {
    TnxIndexPathPosition Pos;
    uint32_t State;
  } states[] = {{ippUnknown, nxeNoCurrentRecord}, {ippBof, nxeAtBeginningOfTable}, {ippOnCrackBefore, nxeNoCurrentRecord},
                {ippOnKey, 0},                    {ippEof, nxeAtEndOfTable}};
  for (const auto& s : states) {
    path->Clear();
    path->Position = s.Pos;
    EXPECT_EQ(path->CheckCurrentState(), s.State) << int{s.Pos};
    path->Deleted = true;
    // Whatever CheckCurrentState gave for the position, including 0 on a key, the Deleted mark
    // turns it into nxeRecordDeleted.
    EXPECT_EQ(path->CheckCurrentState(), nxeRecordDeleted) << int{s.Pos};
  }
}

TEST_F(IndexPathTest, SetToRecordBuildsTheKeyEvenWithoutARecordItStaysOnIt) {
  auto path = Index().CreateIndexPath();
  EXPECT_EQ(path->SetToRecord(Rec(42).data(), 7), 0u);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_TRUE(path->KeyValid);
  EXPECT_EQ(platform::LoadU64(path->KeyBuffer()), 42u);
  // A null record still moves the path onto RefNr 8, but the key can't be built, so KeyValid drops
  // while the path stays on the key.
  EXPECT_EQ(path->SetToRecord(nullptr, 8), 0u);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_FALSE(path->KeyValid);
  EXPECT_EQ(path->RefNr, 8);
}

TEST_F(IndexPathTest, BookmarksRoundTripAndCarryTheIndexNumber) {
  auto path = Index().CreateIndexPath();
  ASSERT_EQ(path->SetToRecord(Rec(42).data(), 7), 0u);
  const std::vector<uint8_t> b = Bookmark(*path);
  // ByValue is index 1, and that number is written at bmIndexID.
  EXPECT_EQ(platform::LoadU32(b.data() + L::bmIndexID), 1u);
  auto other = Index().CreateIndexPath();
  EXPECT_EQ(other->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), false), 0u);
  EXPECT_EQ(other->Position, ippOnKey);
  EXPECT_EQ(other->RefNr, 7);
  EXPECT_EQ(platform::LoadU64(other->KeyBuffer()), 42u);
  // As a cache bookmark the number goes to CacheRefNr.
  auto cache = Index().CreateIndexPath();
  // Read as a cache bookmark, the stored RefNr 7 goes to CacheRefNr and RefNr stays 0.
  EXPECT_EQ(cache->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), true), 0u);
  EXPECT_EQ(cache->RefNr, 0);
  EXPECT_EQ(cache->CacheRefNr, 7);
  // A bookmark of another index is refused.
  auto byRef = engine_->Indices(0).CreateIndexPath();
  // The same bytes carry index ID 1, so ByRef (index 0) refuses them.
  EXPECT_EQ(byRef->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), false), nxeBookmarkMismatch);
  // Duplicate stands where the original does.
  auto copy = path->Duplicate();
  EXPECT_EQ(Bookmark(*copy), b);
}

TEST_F(IndexPathTest, ABufferOneByteShortIsRefusedUntouched) {
  auto path = Index().CreateIndexPath();
  std::vector<uint8_t> b(path->BookmarkSize(), 0xAB);
  // One byte short gives nxeInvalidParameter, and the 0xAB fill shows nothing was written.
  EXPECT_EQ(path->GetBookmark(b.data(), static_cast<uint32_t>(b.size()) - 1, false), nxeInvalidParameter);
  EXPECT_EQ(b, std::vector<uint8_t>(b.size(), 0xAB));
  auto standalone = TnxBaseIndexPath::CreateStandalone();
  // A standalone path belongs to no index, so its bookmark is 24 bytes and carries index ID -1.
  EXPECT_EQ(standalone->BookmarkSize(), 24u);
  standalone->SetToBof();
  const std::vector<uint8_t> s = Bookmark(*standalone);
  EXPECT_EQ(static_cast<int32_t>(platform::LoadU32(s.data() + L::bmIndexID)), -1);
  auto back = TnxBaseIndexPath::CreateStandalone();
  EXPECT_EQ(back->SetToBookmark(s.data(), 24, false), 0u);
  EXPECT_TRUE(back->IsBof());
}

TEST_F(IndexPathTest, ABookmarkOfTheSamePlaceKeepsThePath) {
  auto path = Index().CreateIndexPath();
  ASSERT_EQ(path->SetToRecord(Rec(42).data(), 7), 0u);
  auto keyless = Index().CreateIndexPath();
  ASSERT_EQ(keyless->SetToRecord(nullptr, 7), 0u);
  const std::vector<uint8_t> b = Bookmark(*keyless);
  // The keyless bookmark names the same RefNr 7, so the path keeps its valid key 42 and doesn't
  // drop to keyless.
  EXPECT_EQ(path->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), false), 0u);
  EXPECT_TRUE(path->KeyValid);
  EXPECT_EQ(platform::LoadU64(path->KeyBuffer()), 42u);
  // The keyless path takes the key of a bookmark of its place.
  const std::vector<uint8_t> withKey = Bookmark(*path);
  // Going the other way, the keyless path picks up key 42 from the bookmark.
  EXPECT_EQ(keyless->SetToBookmark(withKey.data(), static_cast<uint32_t>(withKey.size()), false), 0u);
  EXPECT_TRUE(keyless->KeyValid);
  EXPECT_EQ(platform::LoadU64(keyless->KeyBuffer()), 42u);
}

TEST_F(IndexPathTest, DamagedBookmarksAreRefusedOrGiveAKnownPosition) {
  auto source = Index().CreateIndexPath();
  ASSERT_EQ(source->SetToRecord(Rec(42).data(), 7), 0u);
  const std::vector<uint8_t> good = Bookmark(*source);
  auto path = Index().CreateIndexPath();
  // Every byte is flipped by three masks. Each result must be either refused with
  // nxeBookmarkMismatch, leaving the path at Bof, or accepted with a position no greater than
  // ippEof.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> b = good;
      b[i] ^= mask;
      path->SetToBof();
      const uint32_t r = path->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), false);
      if (r == 0) {
        EXPECT_LE(int{path->Position}, int{ippEof}) << i;
      } else {
        EXPECT_EQ(r, nxeBookmarkMismatch) << i;
        EXPECT_TRUE(path->IsBof()) << "a refused bookmark changes nothing, byte " << i;
      }
    }
  }
  // Also with a hash that matches: a position past ippEof is refused.
  for (uint8_t pos : {uint8_t{6}, uint8_t{0x80}, uint8_t{0xFF}}) {
    std::vector<uint8_t> b = good;
    b[L::bmPos] = pos;
    Rehash(b);
    path->SetToBof();
    EXPECT_EQ(path->SetToBookmark(b.data(), static_cast<uint32_t>(b.size()), false), nxeBookmarkMismatch);
    EXPECT_TRUE(path->IsBof());
  }
  // Sizes short of a bookmark.
  for (uint32_t size : {0u, 23u, static_cast<uint32_t>(good.size()) - 1})
    EXPECT_EQ(path->SetToBookmark(good.data(), size, false), nxeBookmarkMismatch) << size;
  EXPECT_EQ(path->SetToBookmark(nullptr, static_cast<uint32_t>(good.size()), false), nxeBookmarkMismatch);
}

TEST_F(IndexPathTest, RemovingAnEarlierIndexRenumbersBookmarksOfLivePaths) {
  auto path = Index().CreateIndexPath();
  ASSERT_EQ(path->SetToRecord(Rec(42).data(), 7), 0u);
  // The descriptor must lose the index before the engine does; ByValue then becomes number 0.
  fx_.Dict().IndicesDescriptor()->RemoveIndex(0);
  engine_->RemoveIndex(fx_.Trans(), 0);
  const std::vector<uint8_t> b = Bookmark(*path);
  EXPECT_EQ(platform::LoadU32(b.data() + L::bmIndexID), 0u);
  // The live path's bookmark now carries 0 and CheckBookmark accepts it as this path's own.
  EXPECT_EQ(path->CheckBookmark(b.data(), static_cast<uint32_t>(b.size())), 0u);
}

}  // namespace
}  // namespace revurov
