/*
 * Exercises the static-key B*-tree index engine through a table with one index over its byte-array
 * field. TreeWorld builds that table, creates the indices engine, commits, and then offers key
 * building, insert, delete and a structural check. Fixed cases pin down the node geometry, the
 * exact leaf contents after splits, borrows and merges, the refusal of duplicate and absent keys,
 * index-path updates, node freeing and reuse, rollback after a split that fails, refusal of
 * damaged blocks, key iteration, renumbering after an earlier index is removed, and change-counter
 * randomisation. A parameterised test drives random runs of inserts and deletes against
 * TTreeModel, commits or rolls back every 1000 steps, and compares each answer and the whole tree
 * with the model.
 */
#include "index/static_key_bstar_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_path.h"
#include "index/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "storage/cache/buffer_manager.h"
#include "storage/header_access.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/bstar_tree_checker.h"
#include "support/bstar_tree_model.h"
#include "support/exception_message.h"
#include "support/table_fixture.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ErrorCodeOf;
using testing::TTableFixture;
using testing::TTableShape;
using testing::TTreeChecker;
using testing::TTreeEntry;
using testing::TTreeModel;
using testing::TTreeReport;

// Table shape for TreeWorld: the field length, the duplicate rule of the index, and the smallest
// block size of the file.
struct TStaticTreeShape {
  int32_t DataBytes;  // the key is a null-flag byte and these bytes
  // Decides which equal keys may coexist. The cases below show that idNone refuses any second
  // entry, idAll accepts a different RefNr, and idNull accepts a different RefNr only when the key
  // holds a NULL.
  TnxIndexDups Dups;
  TnxBlockSize MinBlockSize = nxbs4k;
};

// A table with one index over its byte-array field, on the tree engine.
// A key of value v holds v big-endian in its first 8 bytes (fewer: the low ones) and a pattern
// of v after them, so keys order as their values.
class TreeWorld {
public:
  // The order matters. Every existing index is removed first so that the new one becomes index 0,
  // which is what Tree() casts. The base descriptor is validated before the engine is created from
  // it. The final commit makes a later Rollback return to an empty tree rather than to no index at
  // all.
  explicit TreeWorld(const TStaticTreeShape& aShape)
      : fx_(TTableShape{.DataBytes = aShape.DataBytes, .MinBlockSize = aShape.MinBlockSize}) {
    auto* indices = fx_.Dict().EnsureIndicesDescriptor();
    while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
    TnxIndexDescriptor* d = indices->AddIndex(u"Tree", 0, aShape.Dups, u"", &TnxCompKeyDescriptor::ClassInfo());
    // The key is made of field 0 alone.
    static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(0);
    TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), &fx_.Records(), &fx_.Trans(), false);
    fx_.Commit();
  }

  // The downcast relies on the constructor having left this tree as the only index.
  TnxStaticKeyBstarTreeIndexEngine& Tree() {
    return static_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine_->Indices(0));
  }
  TTableFixture& Fx() { return fx_; }
  TnxBaseIndicesEngine& Engine() { return *engine_; }

  // Builds a record whose field carries aValue, then lets the key engine turn it into a key. With
  // a 7-byte field and value 0x0102, high is 7, so the bytes are 00 00 00 00 00 01 02. With a
  // 400-byte field, the first 8 bytes hold the value big-endian and byte i from 8 on holds the low
  // byte of value*31+i. The field bytes are filled even when aNull sets the NULL flag.
  std::vector<uint8_t> Key(int64_t aValue, bool aNull = false) {
    std::vector<uint8_t> record(fx_.RecordLength(), 0);
    const auto& fields = fx_.Dict().FieldsDescriptor();
    uint8_t* data = record.data() + fields.FieldDescriptor(0)->Offset();
    const int32_t bytes = fields.FieldDescriptor(0)->Length();
    const int32_t high = std::min(bytes, 8);
    for (int32_t i = 0; i < bytes; ++i)
      data[i] = i < high ? static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * (high - 1 - i)))
                         : static_cast<uint8_t>(aValue * 31 + i);
    fields.SetRecordFieldNull(0, record.data(), aNull);
    std::vector<uint8_t> key(Tree().KeyEngine().KeyLength(), 0);
    // BuildKey must answer 0 here. Otherwise the key handed to the tree would not be a built one.
    EXPECT_EQ(Tree().KeyEngine().BuildKey(record.data(), key.data(), 1, false), 0u);
    return key;
  }
  // Answers whether the tree accepted the entry. aPath, when given, is the path the engine may
  // reposition.
  bool Insert(const std::vector<uint8_t>& aKey, TnxRefNr aRefNr, TnxBaseIndexPath* aPath = nullptr) {
    return Tree().InsertKey(fx_.Trans(), aKey.data(), aRefNr, 0, aPath);
  }
  bool Delete(const std::vector<uint8_t>& aKey, TnxRefNr aRefNr, TnxBaseIndexPath* aPath = nullptr) {
    return Tree().DeleteKey(fx_.Trans(), aKey.data(), aRefNr, 0, aPath);
  }
  // Walks the whole tree inside the fixture's transaction. The report gives an Error text, which
  // is empty when the tree is sound, along with the leaves, the entries in order, the page count
  // and the depth.
  TTreeReport Check() { return TTreeChecker(Tree(), &fx_.Trans()).Check(); }

private:
  // Members are built in declaration order and destroyed in reverse. Both startup guards therefore
  // outlive the fixture, and engine_ is destroyed before the fixture it was created over.
  TnxStorageStartupGuard storage_;
  TnxIndexStartupGuard startup_;
  TTableFixture fx_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
};

// ---- geometry and checks ----

TEST(StaticKeyBstarTreeTest, GeometryFollowsKeyLengthAndDuplicates) {
  // Expected geometry per shape. The descriptor key is the null-flag byte plus the data bytes,
  // rounded up to a multiple of 4: 7+1=8, 32+1=33→36, 31+1=32. Node keys add the 8-byte RefNr when
  // duplicates are possible, so 36+8=44. A leaf entry is the descriptor key plus 8 after a 40-byte
  // header. An internal entry is the node key plus a 4-byte pointer after a 44-byte header. For
  // example, (4092-40)/16 gives 253 leaf entries.
  struct TCase {
    const char* Name;
    TStaticTreeShape Shape;
    uint16_t DescKey, NodeKey, MaxLeaf, MaxInternal;
  } cases[] = {
      // 4 KB "NX!2" blocks hold 4092 usable bytes.
      {"short unique key", {7, idNone}, 8, 8, (4092 - 40) / 16, (4092 - 44) / 12},
      {"33 bytes round up to 36", {32, idNone}, 36, 36, (4092 - 40) / 44, (4092 - 44) / 40},
      {"duplicates carry the RefNr", {32, idAll}, 36, 44, (4092 - 40) / 44, (4092 - 44) / 48},
      {"NULL-only duplicates too", {32, idNull}, 36, 44, (4092 - 40) / 44, (4092 - 44) / 48},
      {"32 bytes stay", {31, idNone}, 32, 32, (4092 - 40) / 40, (4092 - 44) / 36},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TreeWorld w(c.Shape);
    EXPECT_EQ(w.Tree().DescKeyLength(), c.DescKey);
    EXPECT_EQ(w.Tree().NodeKeyLength(), c.NodeKey);
    EXPECT_EQ(w.Tree().MaxLeaf(), c.MaxLeaf);
    EXPECT_EQ(w.Tree().MaxInternal(), c.MaxInternal);
    // Leaf entries are packed from offset 40 with stride DescKey+8. For an 8-byte key, slot 2
    // starts at 40+2*16=72.
    EXPECT_EQ(w.Tree().LeafKeyOffset(2), 40u + 2u * (c.DescKey + 8u));
    // In internal nodes, pointer i sits at 40+i*(NodeKey+4) and key i sits 4 bytes later, at
    // 44+i*(NodeKey+4), so pointers and keys alternate.
    EXPECT_EQ(w.Tree().TreePointerOffset(1), 40u + c.NodeKey + 4u);
    EXPECT_EQ(w.Tree().InternalKeyOffset(1), 44u + c.NodeKey + 4u);
  }
}

// ---- splits and merges ----

// MaxLeaf 7 (500-byte keys in 4 KB blocks), so every case fits a leaf or two.
TEST(StaticKeyBstarTreeTest, LeavesSplitBorrowAndMergeAsLaidDown) {
  // Each case lists the leaves from left to right with their keys, and each entry's RefNr equals
  // its value. After the eighth insert into a full leaf of 7, the result is two leaves of 4
  // whatever the slot. When a delete leaves a leaf with 3 keys, it takes a key from a neighbour
  // that holds more than 4: {10,15,20,25,30,40} lends 40. If the neighbour holds only 4, the two
  // leaves merge, as with {10,20,30,40}+{50,55,70}.
  struct TCase {
    const char* Name;
    std::vector<int64_t> Inserts;
    std::vector<int64_t> Deletes;
    std::vector<std::vector<int64_t>> Leaves;
  } cases[] = {
      {"first key", {10}, {}, {{10}}},
      {"split at 4 for slot 5", {10, 20, 30, 40, 50, 60, 70, 55}, {}, {{10, 20, 30, 40}, {50, 55, 60, 70}}},
      {"split at 3 for slot 2", {10, 20, 30, 40, 50, 60, 70, 25}, {}, {{10, 20, 25, 30}, {40, 50, 60, 70}}},
      {"slot 3 = split: the shorter left", {10, 20, 30, 40, 50, 60, 70, 35}, {}, {{10, 20, 30, 35}, {40, 50, 60, 70}}},
      {"slot 4 = split: the right", {10, 20, 30, 40, 50, 60, 70, 45}, {}, {{10, 20, 30, 40}, {45, 50, 60, 70}}},
      {"slot 0", {10, 20, 30, 40, 50, 60, 70, 5}, {}, {{5, 10, 20, 30}, {40, 50, 60, 70}}},
      {"past the end", {10, 20, 30, 40, 50, 60, 70, 75}, {}, {{10, 20, 30, 40}, {50, 60, 70, 75}}},
      {"descending fill", {70, 60, 50, 40, 30, 20, 10, 5}, {}, {{5, 10, 20, 30}, {40, 50, 60, 70}}},
      {"borrow from the left",
       {10, 20, 30, 40, 50, 60, 70, 55, 15, 25},
       {60},
       {{10, 15, 20, 25, 30}, {40, 50, 55, 70}}},
      {"borrow from the right", {10, 20, 30, 40, 50, 60, 70, 55, 65}, {20}, {{10, 30, 40, 50}, {55, 60, 65, 70}}},
      {"merge into the left", {10, 20, 30, 40, 50, 60, 70, 55}, {60}, {{10, 20, 30, 40, 50, 55, 70}}},
      {"merge the right into the first", {10, 20, 30, 40, 50, 60, 70, 55}, {20}, {{10, 30, 40, 50, 55, 60, 70}}},
      {"last key of a leaf: separator follows", {10, 20, 30, 40, 50, 60, 70, 55, 35}, {40},
       {{10, 20, 30, 35}, {50, 55, 60, 70}}},
      {"last key of the index", {10}, {10}, {}},
      {"all keys, ascending", {10, 20, 30, 40, 50, 60, 70, 55}, {10, 20, 30, 40, 50, 55, 60, 70}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // 499 data bytes plus the flag byte give a 500-byte key. A leaf entry is then 508 bytes, and
    // (4092-40)/508 rounds down to 7.
    TreeWorld w({499, idNone});
    ASSERT_EQ(w.Tree().MaxLeaf(), 7);
    for (int64_t v : c.Inserts) ASSERT_TRUE(w.Insert(w.Key(v), v));
    for (int64_t v : c.Deletes) ASSERT_TRUE(w.Delete(w.Key(v), v));
    const TTreeReport r = w.Check();
    ASSERT_EQ(r.Error, "");
    std::vector<std::vector<TTreeEntry>> expected;
    for (const auto& leaf : c.Leaves) {
      expected.emplace_back();
      for (int64_t v : leaf) expected.back().emplace_back(w.Key(v), v);
    }
    EXPECT_EQ(r.Leaves, expected);
    // One leaf is the root; two hang under a root of their own.
    EXPECT_EQ(r.Pages, c.Leaves.size() > 1 ? c.Leaves.size() + 1 : c.Leaves.size());
  }
}

// The first key is placed in the middle of the root leaf, at slot MaxLeaf/2, which is 126 for 253
// slots. The node header's first-slot field records that position.
TEST(StaticKeyBstarTreeTest, TheFirstKeyLandsInTheMiddleOfTheRootLeaf) {
  TreeWorld w({7, idNone});
  ASSERT_TRUE(w.Insert(w.Key(1), 9));
  auto header = w.Tree().CreateHeaderAccess(&w.Fx().Trans(), false, false, 0, 0);
  EXPECT_EQ(header->GetIndexKeyCount(), 1u);
  EXPECT_EQ(header->GetIndexPageCount(), 1u);
  TnxBlockGuard root;
  root.Hold(w.Fx().Access().GetBlock(&w.Fx().Trans(), header->GetIndexRoot(), 0, false, root.ReleaseMethod()));
  EXPECT_EQ(platform::LoadU16(root.Block() + nxihFirstSlot), w.Tree().MaxLeaf() / 2);
  EXPECT_EQ(root.Block()[nxihNodeKind], nxnkLeaf);
  // The RefNr 9 is read 8 bytes into the entry at that slot.
  EXPECT_EQ(platform::LoadU64(root.Block() + w.Tree().LeafKeyOffset(w.Tree().MaxLeaf() / 2) + 8), 9u);
}

// Refused changes answer false and leave counters and nodes alone.
TEST(StaticKeyBstarTreeTest, DuplicatesAndMissingKeysChangeNothing) {
  // Each case inserts key 5 with RefNr 1, then repeats the insert with SecondRef. An entry with
  // the same key and the same RefNr is refused under every rule.
  struct TCase {
    const char* Name;
    TnxIndexDups Dups;
    bool Null;            // the keys hold a NULL
    TnxRefNr SecondRef;   // RefNr of the second insert of the same key
    bool SecondAccepted;
  } cases[] = {
      {"unique, other RefNr", idNone, false, 2, false},
      {"unique NULL key twice", idNone, true, 2, false},
      {"duplicates, other RefNr", idAll, false, 2, true},
      {"duplicates, same RefNr", idAll, false, 1, false},
      {"NULL-only, without NULL", idNull, false, 2, false},
      {"NULL-only, with NULL", idNull, true, 2, true},
      {"NULL-only, with NULL, same RefNr", idNull, true, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TreeWorld w({7, c.Dups});
    ASSERT_TRUE(w.Insert(w.Key(5, c.Null), 1));
    auto header = w.Tree().CreateHeaderAccess(&w.Fx().Trans(), false, false, 0, 0);
    const uint32_t root = header->GetIndexRoot();
    header.reset();
    // The root's change counter is read before the second insert, so that a refused insert can be
    // shown to leave the node untouched.
    TnxBlockGuard before;
    before.Hold(w.Fx().Access().GetBlock(&w.Fx().Trans(), root, 0, false, before.ReleaseMethod()));
    const uint64_t counter = platform::LoadU64(before.Block() + nxihChangeCounter);
    before.Release();
    EXPECT_EQ(w.Insert(w.Key(5, c.Null), c.SecondRef), c.SecondAccepted);
    // Key 6 was never inserted, so this delete must answer false in every case.
    EXPECT_FALSE(w.Delete(w.Key(6), 1));
    const TTreeReport r = w.Check();
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Entries.size(), c.SecondAccepted ? 2u : 1u);
    // An accepted insert rewrites the root, so the counter is compared only when the insert was
    // refused.
    if (!c.SecondAccepted) {
      TnxBlockGuard after;
      after.Hold(w.Fx().Access().GetBlock(&w.Fx().Trans(), root, 0, false, after.ReleaseMethod()));
      EXPECT_EQ(platform::LoadU64(after.Block() + nxihChangeCounter), counter);
    }
  }
}

// With NULL-only duplicates the one equal key may sit at the end of the
// previous leaf or the start of the next one.
TEST(StaticKeyBstarTreeTest, NullOnlyDuplicatesAreFoundInTheNeighbouringLeaf) {
  // 21 non-NULL keys, all with RefNr 1000, fill at least three leaves of 7. Because the keys are
  // not NULL, the idNull rule makes them unique.
  TreeWorld w({499, idNull});  // MaxLeaf 7
  const int64_t n = w.Tree().MaxLeaf() * 3;
  for (int64_t v = 0; v < n; ++v) ASSERT_TRUE(w.Insert(w.Key(v * 10), 1000));
  TTreeReport r = w.Check();
  ASSERT_EQ(r.Error, "");
  ASSERT_GE(r.Leaves.size(), 3u);
  for (size_t leaf = 0; leaf < r.Leaves.size(); ++leaf) {
    SCOPED_TRACE(leaf);
    const TTreeEntry& last = r.Leaves[leaf].back();
    const TTreeEntry& first = r.Leaves[leaf].front();
    // A larger RefNr descends right of the last key; a smaller one left of the first.
    EXPECT_FALSE(w.Tree().InsertKey(w.Fx().Trans(), last.first.data(), last.second + 1, 0, nullptr));
    EXPECT_FALSE(w.Tree().InsertKey(w.Fx().Trans(), first.first.data(), first.second - 1, 0, nullptr));
  }
  // None of the refused inserts may have changed the entries.
  EXPECT_EQ(w.Check().Entries, r.Entries);
}

// Only a path made by this tree's CreateIndexPath is moved by insert and delete. A standalone path
// keeps ippUnknown. After the delete of key 4, the own path stands in the crack after the removed
// entry and reports it as deleted. Deleting the last remaining entry leaves it at the beginning.
TEST(StaticKeyBstarTreeTest, AnOwnPathIsSetOnInsertAndDeleteAndOthersAreLeftAlone) {
  TreeWorld w({7, idAll});
  auto path = w.Tree().CreateIndexPath();
  auto foreign = TnxBaseIndexPath::CreateStandalone();
  ASSERT_TRUE(w.Insert(w.Key(3), 77, path.get()));
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, 77);
  EXPECT_EQ(std::memcmp(path->KeyBuffer(), w.Key(3).data(), w.Key(3).size()), 0);
  ASSERT_TRUE(w.Insert(w.Key(4), 78, foreign.get()));
  EXPECT_EQ(foreign->Position, ippUnknown);
  ASSERT_TRUE(w.Delete(w.Key(4), 78, path.get()));
  EXPECT_EQ(path->Position, ippOnCrackAfter);
  EXPECT_TRUE(path->IsDeleted());
  ASSERT_TRUE(w.Delete(w.Key(3), 77, path.get()));
  EXPECT_TRUE(path->IsBof());
}

// Inserting 50 keys with 6 RefNrs each, 300 entries of about 400 bytes, needs more than 30 nodes.
// After DeleteAllKeys, the same fill must fit in no more blocks than were in use before, so the
// freed nodes are reused.
TEST(StaticKeyBstarTreeTest, DeleteAllKeysFreesEveryNode) {
  TreeWorld w({400, idAll});
  for (int64_t v = 0; v < 300; ++v) ASSERT_TRUE(w.Insert(w.Key(v % 50), v));
  const uint32_t pages = w.Check().Pages;
  ASSERT_GT(pages, 30u);
  auto header = w.Fx().Access().HeaderAccess(&w.Fx().Trans(), false);
  const uint32_t used = header->UsedBlocks();
  header.reset();
  w.Tree().DeleteAllKeys(w.Fx().Trans());
  EXPECT_EQ(w.Check().Error, "");
  EXPECT_EQ(w.Tree().bieGetKeyCount(&w.Fx().Trans()), 0u);
  // The freed nodes come back before the file grows.
  for (int64_t v = 0; v < 300; ++v) ASSERT_TRUE(w.Insert(w.Key(v % 50), v));
  header = w.Fx().Access().HeaderAccess(&w.Fx().Trans(), false);
  EXPECT_LE(header->UsedBlocks(), used);
  EXPECT_EQ(w.Check().Error, "");
}

// A split that cannot get its second node raises half-way: the
// transaction's copies are all it changed, and the rollback restores the
// tree of the last commit.
TEST(StaticKeyBstarTreeTest, ASplitFailingHalfWayRollsBackToTheCommittedTree) {
  // A 404-byte descriptor key gives 412-byte leaf entries, and 4052/412 rounds down to 9. With the
  // RefNr, internal entries are 416 bytes, and 4048/416 also gives 9.
  TreeWorld w({400, idAll});  // 9 keys a node
  std::vector<TTreeEntry> committed;
  int failed = 0;
  for (int64_t v = 0; v < 400; ++v) {
    SCOPED_TRACE(v);
    // The file is capped at one block more than is in use. An insert that needs two new blocks, as
    // a split does, therefore runs out of room part-way.
    const uint32_t used = w.Fx().Access().HeaderAccess(&w.Fx().Trans(), false)->UsedBlocks();
    w.Fx().File().fiMaxBlocks = used + 1;
    // ErrorCodeOf answers the code of the exception the lambda raised, or 0 when it raised none.
    const uint32_t code = ErrorCodeOf([&] { ASSERT_TRUE(w.Insert(w.Key(v), v)); });
    // The cap is lifted before the rollback, the check and the retry.
    w.Fx().File().fiMaxBlocks = 0;
    if (code != 0) {
      ASSERT_EQ(code, nxeTableIsFull);
      ++failed;
      w.Fx().Rollback();
      const TTreeReport r = w.Check();
      ASSERT_EQ(r.Error, "");
      // After the rollback, the tree must hold exactly the entries committed so far. The same
      // insert must then succeed without the cap.
      ASSERT_EQ(r.Entries, committed);
      ASSERT_TRUE(w.Insert(w.Key(v), v));
    }
    w.Fx().Commit();
    committed.emplace_back(w.Key(v), v);
  }
  // Over 400 capped inserts of 9-entry nodes, several splits must have hit the cap, or the
  // rollback path would go untested.
  EXPECT_GT(failed, 3);
  const TTreeReport r = w.Check();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Entries, committed);
}

// Nodes come from disk: a damaged one is refused with the block error
// before anything outside it is read, by every operation that meets it.
TEST(StaticKeyBstarTreeTest, DamagedNodesAreRefusedByEveryOperation) {
  enum class TNode { Root, FirstLeaf };
  struct TCase {
    const char* Name;
    TNode Node;
    uint32_t Offset;
    uint32_t Width;  // 1, 2 or 4 bytes
    uint32_t Value;
    uint32_t Code;
  } cases[] = {
      {"root points at itself", TNode::Root, 40, 4, 0xFFFFFFFE, nxeNotAnIndexBlock},
      {"child beyond the file", TNode::Root, 40, 4, 0x00FFFFFF, nxeInvalidBlockNumber},
      {"internal count above the maximum", TNode::Root, nxihKeyCount, 2, 9, nxeNotAnIndexBlock},
      {"unknown node kind", TNode::FirstLeaf, nxihNodeKind, 1, 7, nxeNotAnIndexBlock},
      {"window past the node", TNode::FirstLeaf, nxihFirstSlot, 2, 5, nxeNotAnIndexBlock},
      {"not signed", TNode::FirstLeaf, 0, 4, 0, nxeNotAnIndexBlock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TreeWorld w({499, idNone});  // MaxLeaf 7, MaxInternal 8
    // Twelve keys of 7 per leaf give an internal root over at least two leaves. Both key 5 and key
    // 10 with RefNr 1 lead into the first leaf, so insert and delete each reach whichever node is
    // damaged.
    for (int64_t v = 1; v <= 12; ++v) ASSERT_TRUE(w.Insert(w.Key(v * 10), v));
    w.Fx().Commit();
    uint32_t root;
    {
      auto header = w.Tree().CreateHeaderAccess(&w.Fx().Trans(), false, false, 0, 0);
      root = header->GetIndexRoot();
    }
    // The damage is written through the buffer manager directly, past the tree engine, and then
    // committed, so later reads meet it as stored data.
    TnxBufferManager& bm = w.Fx().Storage().BufMgr();
    uint32_t block = root;
    if (c.Node == TNode::FirstLeaf) {
      TnxBlockGuard r;
      r.Hold(bm.GetBlock(w.Fx().File(), &w.Fx().Trans(), root, false, r.ReleaseMethod()));
      block = platform::LoadU32(r.Block() + w.Tree().TreePointerOffset(0));
    }
    {
      TnxBlockGuard b;
      b.Hold(bm.GetBlock(w.Fx().File(), &w.Fx().Trans(), block, true, b.ReleaseMethod()));
      const uint32_t value = c.Value == 0xFFFFFFFE ? block : c.Value;
      if (c.Width == 1) b.Block()[c.Offset] = static_cast<uint8_t>(value);
      if (c.Width == 2) platform::StoreU16(b.Block() + c.Offset, static_cast<uint16_t>(value));
      if (c.Width == 4) platform::StoreU32(b.Block() + c.Offset, value);
    }
    w.Fx().Commit();
    // Insert, delete and SaveAll must each raise the case's code.
    EXPECT_EQ(ErrorCodeOf([&] { w.Insert(w.Key(5), 99); }), c.Code);
    EXPECT_EQ(ErrorCodeOf([&] { w.Delete(w.Key(10), 1); }), c.Code);
    EXPECT_EQ(ErrorCodeOf([&] {
                platform::TStringList lines;
                w.Tree().SaveAll(&w.Fx().Trans(), lines);
              }),
              c.Code);
    // The raised message must also name the file the damaged block came from.
    EXPECT_HAS_TEXT(testing::MessageOf<EnxBaseIndexEngineException>([&] { w.Insert(w.Key(5), 99); }),
                    w.Fx().File().fiName);
    w.Fx().Rollback();
  }
}

// Inserts 60 entries over the 7 keys 0 to 6 with RefNrs 60 down to 1. The iterator stops itself
// after 50 entries by answering kirStop. The walk must match the first 50 entries in the checker's
// order.
TEST(StaticKeyBstarTreeTest, TheKeyWalkGivesEveryKeyInOrderAndRefusesWhatItCannotNarrow) {
  TreeWorld w({400, idAll});
  for (int64_t v = 60; v > 0; --v) ASSERT_TRUE(w.Insert(w.Key(v % 7), v));
  std::vector<TTreeEntry> walked;
  const TnxIndexKeyIterator collect = [&](void*, TnxRefNr aRefNr, const uint8_t* aKey) {
    walked.emplace_back(std::vector<uint8_t>(aKey, aKey + w.Tree().KeyEngine().KeyLength()), aRefNr);
    return walked.size() == 50 ? kirStop : kirContinue;
  };
  w.Tree().Iterate(&w.Fx().Trans(), nullptr, nullptr, collect, nullptr, nullptr, {}, {}, nullptr, nullptr, false);
  const TTreeReport r = w.Check();
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(walked, std::vector<TTreeEntry>(r.Entries.begin(), r.Entries.begin() + 50));
  // A bound that claims a key but carries none is refused.
  TnxRangeInfo bound;
  // riValid set without any key in the bound must be refused with nxeInvalidParameter.
  bound.riValid = true;
  EXPECT_EQ(ErrorCodeOf([&] {
              w.Tree().Iterate(&w.Fx().Trans(), nullptr, nullptr, collect, nullptr, nullptr, bound, {}, nullptr,
                               nullptr, false);
            }),
            nxeInvalidParameter);
}

// Nodes keep the index number they were made under; removing an earlier
// index lowers the number, and the tree must still be taken as its own.
TEST(StaticKeyBstarTreeTest, ATreeStaysUsableAfterAnEarlierIndexIsRemoved) {
  // Builds the table by hand with two indices, First and Second, both over field 0 with duplicates
  // allowed. Each record carries v in its first 8 bytes and RefNr v+1.
  TnxStorageStartupGuard storage;
  TnxIndexStartupGuard startup;
  TTableFixture fx(TTableShape{.DataBytes = 400});
  auto* indices = fx.Dict().EnsureIndicesDescriptor();
  while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
  for (const char16_t* name : {u"First", u"Second"})
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(name, 0, idAll, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
  auto engine = TnxBaseIndicesEngine::CreateEngine(fx.Dict(), fx.Files(), &fx.Records(), &fx.Trans(), false);
  std::vector<uint8_t> record(fx.RecordLength(), 0);
  const auto set = [&](int64_t v) { platform::StoreU64(record.data(), static_cast<uint64_t>(v)); };
  for (int64_t v = 0; v < 100; ++v) {
    set(v);
    ASSERT_EQ(engine->InsertKeys(fx.Trans(), v + 1, record.data(), nullptr), 0u);
  }
  // The index is removed from both the descriptor and the engine, so Second becomes index 0 while
  // its nodes were written under number 1.
  indices->RemoveIndex(0);
  engine->RemoveIndex(fx.Trans(), 0);
  auto& tree = static_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine->Indices(0));
  ASSERT_EQ(tree.IndexNumber(), 0);
  // Deletes the 50 even records and inserts 50 new ones, which leaves 100 entries. Each step must
  // find and change nodes made under the old number.
  for (int64_t v = 0; v < 100; v += 2) {
    set(v);
    ASSERT_EQ(engine->DeleteKeys(fx.Trans(), v + 1, record.data(), nullptr), 0u);
    set(v + 1000);
    ASSERT_EQ(engine->InsertKeys(fx.Trans(), v + 1001, record.data(), nullptr), 0u);
  }
  const TTreeReport r = TTreeChecker(tree, &fx.Trans()).Check();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Entries.size(), 100u);
}

// A freed and reused node starts with another random high half.
TEST(StaticKeyBstarTreeTest, NewNodesDrawTheirChangeCountersHighHalfAtRandom) {
  // Each round inserts the only key into an empty tree and deletes it again. Every round therefore
  // starts a new root node.
  TreeWorld w({7, idNone});
  std::set<uint64_t> highs;
  auto header = w.Tree().CreateHeaderAccess(&w.Fx().Trans(), false, false, 0, 0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.Insert(w.Key(1), 1));
    auto h = w.Tree().CreateHeaderAccess(&w.Fx().Trans(), false, false, 0, 0);
    TnxBlockGuard root;
    root.Hold(w.Fx().Access().GetBlock(&w.Fx().Trans(), h->GetIndexRoot(), 0, false, root.ReleaseMethod()));
    const uint64_t counter = platform::LoadU64(root.Block() + nxihChangeCounter);
    // A new node's counter has its low 32 bits at zero and a high 16-bit half that is not 0xFFFF.
    EXPECT_EQ(counter & 0xFFFFFFFF, 0u);
    EXPECT_NE(counter >> 48, 0xFFFFu);
    highs.insert(counter >> 48);
    root.Release();
    h.reset();
    ASSERT_TRUE(w.Delete(w.Key(1), 1));
  }
  // Eight new nodes must show more than four distinct high halves.
  EXPECT_GT(highs.size(), 4u);
}

// ---- the model ----

struct TStaticModelCase {
  const char* Name;
  TStaticTreeShape Shape;
  // Checked only in long runs, against the deepest depth any check observed.
  int32_t MinDepth;  // internal levels the tree must reach at full size
};

class StaticKeyBstarTreeModelTest : public ::testing::TestWithParam<TStaticModelCase> {};

// Random bursts of ascending, descending and scattered inserts and deletes,
// in batches of which some roll back: every answer equals the model's, and
// the checker finds a sound tree holding exactly the model's entries.
TEST_P(StaticKeyBstarTreeModelTest, EveryAnswerAndTheWholeTreeEqualTheModel) {
  // The step count depends on TestSize, for example 30000 in short runs. The domain of values is
  // then 30000/4+10 = 7510. The seed mixes in the shape so that each shape gets its own repeatable
  // sequence.
  const TStaticModelCase& c = GetParam();
  TreeWorld w(c.Shape);
  TTreeModel model(w.Tree().KeyEngine(), c.Shape.Dups);
  // Six shapes: about 10^6 steps in all at full size.
  const int64_t steps = testing::TestSize(30000, 170000);
  const int64_t domain = steps / 4 + 10;
  std::mt19937_64 rnd(0x5eed + static_cast<uint64_t>(c.Shape.DataBytes) * 3 + c.Shape.Dups);
  const auto pick = [&](int64_t aBound) { return static_cast<int64_t>(rnd() % static_cast<uint64_t>(aBound)); };
  auto path = w.Tree().CreateIndexPath();
  // Values divisible by 11 carry a NULL, except under idNone, where every key stays non-NULL.
  const auto entry = [&](int64_t aValue, TnxRefNr aRefNr) {
    const bool null = aValue % 11 == 0 && c.Shape.Dups != idNone;
    return TTreeEntry{w.Key(aValue, null), aRefNr};
  };
  // One draw in four takes a RefNr from 1 to 20, which makes equal key-and-RefNr pairs likely. The
  // rest spread up to 2^40.
  const auto refNr = [&]() -> TnxRefNr { return pick(4) == 0 ? 1 + pick(20) : 1 + pick(int64_t{1} << 40); };
  int32_t deepest = 0;
  int64_t step = 0, batch = 0;
  // Each check requires a sound tree holding exactly the model's entries, and records the deepest
  // depth seen.
  const auto check = [&](const char* aWhen) {
    const TTreeReport r = w.Check();
    ASSERT_EQ(r.Error, "") << aWhen << " at step " << step;
    ASSERT_EQ(r.Entries, model.Contents()) << aWhen << " at step " << step;
    deepest = std::max(deepest, r.Depth);
  };
  while (step < steps) {
    // Kinds 0 and 1 run up to 200 steps, the others up to 40. Kinds 0 to 3 insert, kinds 4 to 6
    // delete, and 7 re-inserts an existing key.
    const int64_t kind = pick(8);
    const int64_t length = 1 + pick(kind < 2 ? 200 : 40);
    const int64_t start = pick(domain);
    for (int64_t i = 0; i < length && step < steps; ++i, ++step) {
      // Every third step passes the own path, so that its positioning is checked on accepted
      // inserts.
      TnxBaseIndexPath* p = step % 3 == 0 ? path.get() : nullptr;
      bool expected, answer;
      TTreeEntry e;
      switch (kind) {
        case 0:  // ascending run
        case 1:  // descending run
        {
          // Multiplying by 7919 spreads the start of each ordered run over the domain.
          const int64_t base = (step * 7919) % domain;
          e = entry(kind == 0 ? base + i : domain - base - i, refNr());
          expected = model.Insert(e);
          answer = w.Insert(e.first, e.second, p);
          break;
        }
        case 2:
        case 3:
          e = entry(pick(domain), refNr());
          expected = model.Insert(e);
          answer = w.Insert(e.first, e.second, p);
          break;
        case 4:  // existing entries from a point on, ascending
        case 5: {  // or below a point, descending
          const TTreeEntry* near = kind == 4 ? model.Near(entry(start, 0)) : model.Below(entry(start, 0));
          // continue still runs the loop header, so step advances even when no entry is near.
          if (!near) continue;
          e = *near;
          expected = model.Delete(e);
          answer = w.Delete(e.first, e.second, p);
          break;
        }
        case 6:  // mostly absent
          e = entry(pick(domain), refNr());
          expected = model.Delete(e);
          answer = w.Delete(e.first, e.second, p);
          break;
        default:  // a duplicate of an existing key
        {
          const TTreeEntry* near = model.Near(entry(pick(domain), 0));
          if (!near) continue;
          // Half the time the existing RefNr is reused, which every duplicate rule must refuse.
          e = {near->first, pick(2) == 0 ? near->second : refNr()};
          expected = model.Insert(e);
          answer = w.Insert(e.first, e.second, p);
          break;
        }
      }
      ASSERT_EQ(answer, expected) << "step " << step << " kind " << kind;
      // Only accepted inserts are checked here. After a delete, the path no longer stands on a
      // key.
      if (answer && kind != 4 && kind != 5 && kind != 6) {
        ASSERT_TRUE(p == nullptr || (p->IsOnKey() && p->RefNr == e.second));
      }
      if ((step + 1) % 1000 == 0) {
        // Every 1000 steps ends a batch, and every seventh batch is rolled back in both the tree
        // and the model.
        if (++batch % 7 == 0) {
          w.Fx().Rollback();
          model.Rollback();
          check("after a rollback");
        } else {
          w.Fx().Commit();
          model.Commit();
        }
      }
      if ((step + 1) % testing::TestSize(5000, 25000) == 0) check("during the run");
    }
  }
  check("at the end");
  w.Fx().Commit();
  if (testing::LongTests()) {
    EXPECT_GE(deepest, c.MinDepth);
  }
  // Emptying the tree frees every node.
  for (const TTreeEntry& e : model.Contents()) ASSERT_TRUE(w.Delete(e.first, e.second));
  const TTreeReport r = w.Check();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Pages, 0u);
}

// Each shape is named by its Name field. MinDepth rises with key length, because longer keys leave
// fewer entries per node.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StaticKeyBstarTreeModelTest,
    ::testing::Values(TStaticModelCase{"ShortUnique", {7, idNone}, 1}, TStaticModelCase{"ShortDuplicates", {7, idAll}, 1},
                      TStaticModelCase{"RoundedNullOnly", {40, idNull}, 2}, TStaticModelCase{"LongDuplicates", {400, idAll}, 4},
                      TStaticModelCase{"LongNullOnly", {300, idNull}, 4},
                      TStaticModelCase{"LongUnique8K", {700, idNone, nxbs8k}, 4}),
    [](const ::testing::TestParamInfo<TStaticModelCase>& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace revurov
