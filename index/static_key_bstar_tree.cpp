/*
 * Implements a B*-tree index whose leaf and internal nodes are blocks of the index file, holding
 * fixed-size pairs sized in the constructor; the keyless variant stores only RefNrs. Leaves keep
 * their keys in a window (First, Count) that may start anywhere in the node. Internal nodes
 * alternate pointers and keys from the start of the body. Each insert, delete or delete-all runs
 * inside a TOperation, which holds the header accessor and releases every node fetched. An insert
 * descends, recording each level's block and slot, then fills the leaf or splits it and pushes
 * separators up, possibly to a new root. A delete removes the key, refreshes separators and
 * borrows or merges up the recorded path. Within a delete run, a delete may reuse the last run
 * delete's leaf and header accessor instead of descending.
 */
#include "index/static_key_bstar_tree.h"

#include <algorithm>
#include <cstring>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/bstar_node.h"
#include "index/index_path.h"
#include "index/static_key_bstar_tree_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/random.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/deadline.h"
#include "storage/header_access.h"
#include "storage/transactions.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU16;
using platform::StoreU32;
using platform::StoreU64;
using namespace bstar_node;

namespace {

// The only index name allowed on cache tables.
constexpr std::u16string_view kStaticKeyBstarTreeSeqAccessIndex = u"Sequential Access Index";

// Sizes of a key as stored: DescKeyLength is the padded key, NodeKeyLength is what internal nodes
// store, and the pairs are the per-slot strides.
struct TGeometry {
  uint32_t DescKeyLength;
  bool AddKeyRefsToKeys;
  uint32_t NodeKeyLength;
  uint32_t InternalPair;
  uint32_t LeafPair;
  // Bytes a block must hold for four internal and three leaf pairs.
  uint32_t Needed() const { return std::max(44 + 4 * InternalPair, 40 + 3 * LeafPair); }
};

TGeometry GeometryOf(uint32_t aKeyLength, bool aDups, bool aKeysAreRefs) {
  TGeometry g;
  // Keys longer than 32 bytes are rounded up to a multiple of 4: 33 gives 36, while 32 stays 32.
  g.DescKeyLength = aKeyLength > 32 ? (aKeyLength + 3) & ~3u : aKeyLength;
  // With duplicates, and keys that are not RefNrs themselves, an 8-byte RefNr follows each key so
  // every node key is unique.
  g.AddKeyRefsToKeys = aDups && !aKeysAreRefs;
  g.NodeKeyLength = g.DescKeyLength + (g.AddKeyRefsToKeys ? 8 : 0);
  g.InternalPair = g.NodeKeyLength + 4;
  // A leaf slot already has its RefNr after the key, so its pair does not grow with
  // AddKeyRefsToKeys. For a 36-byte key with dups: node key 44, internal pair 48, leaf pair 44,
  // and Needed() is max(236, 172) = 236.
  g.LeafPair = aKeysAreRefs ? g.DescKeyLength : g.DescKeyLength + 8;
  return g;
}

// Only RefNrs in the nodes; the descriptor's key length still sizes the
// search key (key, RefNr).
TGeometry KeylessGeometryOf(uint32_t aKeyLength, bool aDups, bool aKeysAreRefs) {
  TGeometry g;
  g.DescKeyLength = aKeyLength > 32 ? (aKeyLength + 3) & ~3u : aKeyLength;
  g.AddKeyRefsToKeys = aDups && !aKeysAreRefs;
  // An 8-byte RefNr, which with a 4-byte pointer makes the 12-byte internal pair.
  g.NodeKeyLength = 8;
  g.InternalPair = 12;
  g.LeafPair = 8;
  return g;
}

[[noreturn]] void RaiseKeyTooLarge(int32_t aNumber, const std::u16string& aName) {
  throw EnxStaticKeyBstarTreeIndexEngineException(nxeKeyTooLarge, u"Maximum key size has been exceeded. Index: #%d %s",
                                                  {aNumber, aName});
}

// Climbs DirectParent links to the first data dictionary. It gives null when the chain ends or
// meets something that is not a dictionary item.
TnxDataDictionary* RootDictionary(TnxPersistent* aItem) {
  for (TnxPersistent* p = aItem; p;) {
    if (auto* dict = dynamic_cast<TnxDataDictionary*>(p)) return dict;
    auto* item = dynamic_cast<TnxDictionaryItem*>(p);
    p = item ? item->DirectParent() : nullptr;
  }
  return nullptr;
}


}  // namespace

// One insert, delete or read: its header accessor, and the nodes it
// fetched, all released when it ends however it ends. A delete of a delete
// run takes the accessor the run's last one kept, and keeps its own for the
// next when it got to its end (Keep) without a change of the transaction's
// copies (a level begun or ended, a copy discarded), so the blocks the
// accessor holds are still the ones a fresh one would fetch.
class TnxStaticKeyBstarTreeIndexEngine::TOperation {
public:
  TOperation(TnxStaticKeyBstarTreeIndexEngine& aEngine, TnxBaseTransaction* aTrans, bool aWriter,
             bool aRunDelete = false)
      : opEngine(aEngine), Trans(aTrans) {
    // A kept accessor is taken only for the same run, with the transaction's copies unchanged and
    // a successful Renew.
    if (aRunDelete && aTrans) {
      opRun = aEngine.IndicesEngine().DeleteRun(*aTrans);
      opCopies = aTrans->Copies();
      TRunHeader& kept = aEngine.ieRunHeader;
      if (opRun != 0 && kept.Header && kept.Run == opRun && kept.Copies == opCopies && kept.Header->Renew())
        opHeader = std::move(kept.Header);
      // Always cleared, so a kept accessor is offered to at most one later operation.
      kept = TRunHeader{};
    }
    // Writers mark both the file and the index dirty.
    if (!opHeader) opHeader = aEngine.CreateHeaderAccess(aTrans, aWriter, aWriter, 0, 0);
  }
  ~TOperation() {
    // Nodes are released before the accessor may be kept, whether the operation returned or threw.
    opEngine.ieReleaseList.Release();
    // Keeps the accessor only when the operation called Keep and nothing invalidated it meanwhile.
    // opRun is non-zero only when a transaction was given, so Trans is set here.
    if (opKeep && opRun != 0 && Trans->Copies() == opCopies && opEngine.IndicesEngine().DeleteRun(*Trans) == opRun)
      opEngine.ieRunHeader = TRunHeader{opRun, opCopies, std::move(opHeader)};
  }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

  TnxBaseIndexHeaderAccess& H() { return *opHeader; }
  TnxBaseFileHeaderAccess& File() { return opHeader->FileHeader(); }
  void Keep() noexcept { opKeep = true; }
  // A linear search through the blocks this operation freed.
  bool WasFreed(uint32_t aBlock) const { return std::find(Freed.begin(), Freed.end(), aBlock) != Freed.end(); }

private:
  TnxStaticKeyBstarTreeIndexEngine& opEngine;
  uint64_t opRun = 0;
  uint64_t opCopies = 0;
  bool opKeep = false;

public:
  TnxBaseTransaction* Trans;
  std::vector<uint32_t> Freed;

private:
  std::unique_ptr<TnxBaseIndexHeaderAccess> opHeader;
};

// ---- construction and checks ----

TnxStaticKeyBstarTreeIndexEngine::TnxStaticKeyBstarTreeIndexEngine(const TnxSubEngineArgs& aArgs)
    : TnxStaticKeyBstarTreeIndexEngine(aArgs, false) {}

TnxStaticKeyBstarTreeIndexEngine::TnxStaticKeyBstarTreeIndexEngine(const TnxSubEngineArgs& aArgs, bool aKeyless)
    : TnxBaseIndexEngine(aArgs), ieRecordEngine(IndicesEngine().RecordEngine()), ieKeyless(aKeyless) {
  // Cache tables accept this engine only for the sequential access index, which then has its own
  // key handling. The keyless variant skips the check.
  if (!aKeyless && IndicesEngine().IsCache()) {
    if (!platform::AsciiSameText(IndexName(), kStaticKeyBstarTreeSeqAccessIndex))
      throw EnxStaticKeyBstarTreeIndexEngineException(nxeCapabilityNotSupported, u"%s is not supported for cache tables",
                                                      {std::u16string(ClassName())});
    ieIsCacheSeqAccess = true;
  }
  const TGeometry g = aKeyless ? KeylessGeometryOf(KeyEngine().KeyLength(), Dups(), KeysAreRefs())
                               : GeometryOf(KeyEngine().KeyLength(), Dups(), KeysAreRefs());
  const uint32_t usable = IndexFile().fiBlockSizeBytes();
  // A block must fit four internal and three leaf pairs, else the key is too large for this file.
  if (usable < g.Needed()) RaiseKeyTooLarge(IndexNumber(), IndexName());
  ieDescKeyLength = static_cast<uint16_t>(g.DescKeyLength);
  ieAddKeyRefsToKeys = g.AddKeyRefsToKeys;
  ieNodeKeyLength = static_cast<uint16_t>(g.NodeKeyLength);
  ieSizeOfInternalNodeKeyPair = static_cast<uint16_t>(g.InternalPair);
  ieSizeOfLeafNodeKeyPair = static_cast<uint16_t>(g.LeafPair);
  // Counts are stored in 16 bits.
  ieMaxInternalNodeKeyCount = static_cast<uint16_t>(std::min<uint32_t>((usable - 44) / g.InternalPair, 0xFFFE));
  ieMaxLeafNodeKeyCount = static_cast<uint16_t>(std::min<uint32_t>((usable - 40) / g.LeafPair, 0xFFFE));
  // Where the RefNr sits inside a pair. It is 0 when the key is the RefNr or the node holds only
  // RefNrs.
  const uint32_t refPart = KeysAreRefs() || aKeyless ? 0 : g.DescKeyLength;
  // Pointer i is at 40 + i × pair and key i at 44 + i × pair, so key i lies between pointers i and
  // i + 1. Each (key i, pointer i + 1) pair is therefore contiguous.
  ieInternalNodeKeyOffset = {44, g.InternalPair};
  ieInternalNodeKeyRefOffset = {44 + refPart, g.InternalPair};
  ieTreePointerOffset = {40, g.InternalPair};
  ieLeafNodeKeyOffset = {40, g.LeafPair};
  ieLeafNodeKeyRefOffset = {40 + refPart, g.LeafPair};
  ieTempInsertKey.assign(g.NodeKeyLength, 0);
  // Large enough for both a node key and a padded key with an appended RefNr.
  ieSearchKey.assign(std::max<uint32_t>(g.NodeKeyLength, g.DescKeyLength + 8), 0);
  // One full body plus one extra pair, for the split of a full internal node.
  ieScratchBytes = usable + g.InternalPair;
}

TnxStaticKeyBstarTreeIndexEngine::~TnxStaticKeyBstarTreeIndexEngine() = default;

// Checks a descriptor before any engine exists, using the keyed geometry. It has a side effect: it
// may raise the file's block size to the first one that fits the key.
void TnxStaticKeyBstarTreeIndexEngine::CheckValidFromDescriptor(TnxDictionaryItem& aDescriptor) {
  auto& index = dynamic_cast<TnxIndexDescriptor&>(aDescriptor);
  TnxBaseKeyDescriptor* key = index.KeyDescriptor();
  if (!key) return;
  const bool keysAreRefs = dynamic_cast<TnxRefKeyDescriptor*>(key) != nullptr;
  const bool dups = index.Dups() == idAll || (index.Dups() == idNull && key->CanContainNulls());
  const uint32_t needed = GeometryOf(key->KeyLen(), dups, keysAreRefs).Needed();
  TnxDataDictionary* root = RootDictionary(&index);
  // Without a file to grow, the key must fit in the largest block size.
  if (!root || index.FileNumber() < 0 || index.FileNumber() >= root->FilesDescriptor().FileCount()) {
    if (needed > nxBlockSizeBytes(nxbs64k)) RaiseKeyTooLarge(index.Number(), index.Name());
    return;
  }
  TnxFileDescriptor& file = *root->FilesDescriptor().FileDescriptor(index.FileNumber());
  const TnxBlockSize original = file.BlockSize();
  for (int size = original; size <= nxbs64k; ++size) {
    if (file.BlockSize() != size) file.SetBlockSize(static_cast<TnxBlockSize>(size));
    if (file.UsableBlockSize() >= needed) return;
  }
  // The block size is restored if no size fits, before the error.
  file.SetBlockSize(original);
  RaiseKeyTooLarge(index.Number(), index.Name());
}

// ---- nodes ----

void TnxStaticKeyBstarTreeIndexEngine::RaiseDamaged(uint32_t aBlock) const {
  throw EnxStaticKeyBstarTreeIndexEngineException(
      nxeNotAnIndexBlock, u"Block just read from file is not a valid index block [%s, block %d]",
      {IndexFile().fiName(), aBlock});
}

// A block this operation freed, or one whose header does not look like one of this index's nodes,
// is reported as damage. Every fetched node joins the release list, emptied when the operation
// ends.
PnxBlock TnxStaticKeyBstarTreeIndexEngine::Node(TOperation& aOp, uint32_t aBlock, bool aMarkDirty) {
  if (aOp.WasFreed(aBlock)) RaiseDamaged(aBlock);
  TnxReleaseMethod release;
  PnxBlock node = nxReadIndexBlock(aOp.Trans, aOp.File(), IndicesEngine().bseID, aMarkDirty, aBlock, release);
  ieReleaseList.Add(node, release);
  if (!NodeShapeOk(node)) RaiseDamaged(aBlock);
  return node;
}

bool TnxStaticKeyBstarTreeIndexEngine::NodeShapeOk(const uint8_t* aNode) const noexcept {
  const uint8_t kind = Kind(aNode);
  // Index numbers only go down (a removed index renumbers the later ones),
  // so a node may carry the number its index had when it was made.
  return aNode[nxihIndexNumber] >= (IndexNumber() & 0xFF) &&
         ((kind == nxnkLeaf && uint32_t{First(aNode)} + Count(aNode) <= ieMaxLeafNodeKeyCount) ||
          (kind == nxnkInternal && Count(aNode) <= ieMaxInternalNodeKeyCount));
}

// The top 16 bits hold a random value below 65535, bits 32 to 47 hold the low 16 bits of the LSN,
// and the low 32 bits are zero. Random 0x1234 with an LSN ending in 0x0042 gives
// 0x1234004200000000.
uint64_t TnxStaticKeyBstarTreeIndexEngine::NewChangeCounter(TnxBaseTransaction& aTrans) {
  // Random values are drawn in batches and used from the end until the batch runs out.
  if (ieRandomLeft == 0) {
    if (!platform::FillRandom(ieRandom.data(), sizeof(ieRandom))) {
      // The source failed: keep drawing from what it gave last time.
      for (uint16_t& r : ieRandom) r = static_cast<uint16_t>(r * 40503u + 0x9E37u);
    }
    ieRandomLeft = static_cast<uint32_t>(ieRandom.size());
  }
  const uint64_t random = ieRandom[--ieRandomLeft] % 65535u;
  return (random << 48) | ((static_cast<uint64_t>(aTrans.LSN()) & 0xFFFF) << 32);
}

PnxBlock TnxStaticKeyBstarTreeIndexEngine::NewNode(TOperation& aOp, uint8_t aKind) {
  TnxReleaseMethod release;
  PnxBlock node = aOp.File().GetNewBlock(*aOp.Trans, IndicesEngine().bseID, release);
  ieReleaseList.Add(node, release);
  const uint32_t block = BlockOf(node);
  // A block reused within the operation is no longer treated as freed.
  std::erase(aOp.Freed, block);
  std::memcpy(node, nxIndexBlockSignature.data(), 4);
  std::memset(node + nxihChangeCounter, 0, IndexFile().fiBlockSizeBytes() - nxihChangeCounter);
  StoreU64(node + nxihChangeCounter, NewChangeCounter(*aOp.Trans));
  SetPrev(node, nxNoNode);
  SetNext(node, nxNoNode);
  node[nxihNodeKind] = aKind;
  node[nxihIndexNumber] = static_cast<uint8_t>(IndexNumber() & 0xFF);
  // Every new node, leaf or internal, counts as a page.
  aOp.H().SetIndexPageCount(aOp.H().GetIndexPageCount() + 1);
  return node;
}

void TnxStaticKeyBstarTreeIndexEngine::FreeNode(TOperation& aOp, PnxBlock aNode) {
  const uint32_t block = BlockOf(aNode);
  aOp.File().DeleteBlock(*aOp.Trans, aNode);
  // Remembered so a later Node call on this block raises damage.
  aOp.Freed.push_back(block);
}

int TnxStaticKeyBstarTreeIndexEngine::CompareNodeKeys(const uint8_t* aKey1, const uint8_t* aKey2) const {
  const int c = KeyEngine().CompareKey(aKey1, aKey2, 0, 0);
  // Ties are broken by the appended RefNrs only when the keys carry them.
  if (c != 0 || !ieAddKeyRefsToKeys) return c;
  const auto r1 = static_cast<TnxRefNr>(LoadU64(aKey1 + ieDescKeyLength));
  const auto r2 = static_cast<TnxRefNr>(LoadU64(aKey2 + ieDescKeyLength));
  return r1 < r2 ? -1 : (r1 > r2 ? 1 : 0);
}

// ---- searching ----

void TnxStaticKeyBstarTreeIndexEngine::MakeSearchKey(const uint8_t* aKey, TnxRefNr aRefNr) {
  // Builds the search key in node key layout: the key, zero padding, and the RefNr at
  // DescKeyLength. One comparison then serves every search mode.
  const uint16_t length = KeyEngine().KeyLength();
  std::memcpy(ieSearchKey.data(), aKey, length);
  std::memset(ieSearchKey.data() + length, 0, ieSearchKey.size() - length);
  StoreU64(ieSearchKey.data() + ieDescKeyLength, static_cast<uint64_t>(aRefNr));
}

bool TnxStaticKeyBstarTreeIndexEngine::SearchNode(const uint8_t* aNode, TSearch aSearch, uint32_t& aSlot) const {
  const bool leaf = Kind(aNode) == nxnkLeaf;
  const uint8_t* search = ieSearchKey.data();
  const auto searchRef = static_cast<TnxRefNr>(LoadU64(search + ieDescKeyLength));
  // A leaf is searched within its window and an internal node from slot 0. With Count 0 the range
  // is empty.
  const int64_t lo = leaf ? First(aNode) : 0;
  return SearchSlots(lo, lo + Count(aNode) - 1, TEqualGoes::Stop, [&](uint32_t aAt) {
    const uint8_t* key = aNode + (leaf ? ieLeafNodeKeyOffset[aAt] : ieInternalNodeKeyOffset[aAt]);
    int c = KeyEngine().CompareKey(search, key, 0, 0);
    // ByKey never looks at RefNrs. NullOnly breaks ties by RefNr only for keys containing nulls,
    // so an equal key without nulls counts as found, meaning a duplicate.
    if (c == 0 && aSearch != TSearch::ByKey && !(aSearch == TSearch::NullOnly && !KeyEngine().KeyContainsNulls(key))) {
      const auto ref =
          static_cast<TnxRefNr>(leaf ? LeafRefNr(aNode, aAt) : LoadU64(aNode + ieInternalNodeKeyRefOffset[aAt]));
      c = searchRef < ref ? -1 : (searchRef > ref ? 1 : 0);
    }
    return c;
  }, aSlot);
}

void TnxStaticKeyBstarTreeIndexEngine::Descend(TOperation& aOp, uint32_t aRoot, TDescent& aDescent) {
  const TSearch search = ieAddKeyRefsToKeys ? TSearch::ByKeyAndRef : TSearch::ByKey;
  aDescent.Depth = 0;
  uint32_t block = aRoot;
  for (;;) {
    const uint8_t* node = Node(aOp, block, false);
    if (Kind(node) == nxnkLeaf) {
      aDescent.Leaf = block;
      aDescent.LeafNode = node;
      return;
    }
    // The depth limit stops a cycle of pointers from looping forever.
    if (aDescent.Depth >= nxMaxTreeDepth) RaiseDamaged(block);
    uint32_t slot;
    SearchNode(node, search, slot);
    aDescent.Levels[static_cast<size_t>(aDescent.Depth++)] = {block, slot};
    // The slot from SearchNode picks the pointer to follow, and it is recorded for the way back
    // up.
    block = LoadU32(node + ieTreePointerOffset[slot]);
  }
}

bool TnxStaticKeyBstarTreeIndexEngine::NullOnlyDuplicateInNeighbour(TOperation& aOp, uint32_t aBlock) {
  const uint8_t* node = Node(aOp, aBlock, false);
  // Only used on leaf neighbours through Prev and Next, so anything else is damage.
  if (Kind(node) != nxnkLeaf) RaiseDamaged(aBlock);
  uint32_t slot;
  return SearchNode(node, TSearch::NullOnly, slot);
}

// ---- inserting ----

void TnxStaticKeyBstarTreeIndexEngine::WriteLeafSlot(PnxBlock aLeaf, uint32_t aSlot, const uint8_t* aKey,
                                                     TnxRefNr aRefNr) {
  uint8_t* slot = aLeaf + ieLeafNodeKeyOffset[aSlot];
  const uint16_t length = KeyEngine().KeyLength();
  std::memcpy(slot, aKey, length);
  // The bytes between the key and DescKeyLength are zeroed, so padded keys compare and copy the
  // same every time.
  std::memset(slot + length, 0, ieDescKeyLength - length);
  if (!KeysAreRefs()) StoreU64(slot + ieDescKeyLength, static_cast<uint64_t>(aRefNr));
}

// Requires room (Count below the maximum). It opens a gap at aSlot by moving the shorter side, or
// by recentring the window when that side cannot move, and returns the slot the key went to.
uint32_t TnxStaticKeyBstarTreeIndexEngine::InsertIntoLeaf(PnxBlock aLeaf, uint32_t aSlot, const uint8_t* aKey,
                                                      TnxRefNr aRefNr) {
  const uint32_t pair = ieSizeOfLeafNodeKeyPair;
  const uint32_t max = ieMaxLeafNodeKeyCount;
  uint32_t first = First(aLeaf);
  const uint32_t count = Count(aLeaf);
  const auto move = [&](uint32_t aFrom, uint32_t aTo, uint32_t aKeys) {
    if (aKeys > 0 && aFrom != aTo)
      std::memmove(aLeaf + ieLeafNodeKeyOffset[aTo], aLeaf + ieLeafNodeKeyOffset[aFrom], aKeys * pair);
  };
  uint32_t target;
  if (aSlot <= first + count / 2) {
    if (first > 0) {
      move(first, first - 1, aSlot - first);
      --first;
      target = aSlot - 1;
    } else {
      // Recentres: with max 10, First 0, Count 4 and slot 1, gap is 2. Keys 1 to 3 move to 4 to 6
      // and key 0 moves to 2, so the new key goes in slot 3 and First becomes 2.
      const uint32_t gap = (max - count - 1) / 2;
      move(aSlot, aSlot + gap + 1, count - aSlot);
      move(0, gap, aSlot);
      first = gap;
      target = aSlot + gap;
    }
  } else if (first + count < max) {
    move(aSlot, aSlot + 1, first + count - aSlot);
    target = aSlot;
  } else {
    // A full right end: with max 10, First 3, Count 7 and slot 8, gap is 1. Keys 3 to 7 move to 1
    // to 5 and keys 8 to 9 move to 7 to 8, so the key goes in slot 6 and First becomes 1.
    const uint32_t gap = (max - count - 1) / 2;
    move(first, gap, aSlot - first);
    move(aSlot, aSlot - (first - gap - 1), max - aSlot);
    target = gap + aSlot - first;
    first = gap;
  }
  WriteLeafSlot(aLeaf, target, aKey, aRefNr);
  SetFirst(aLeaf, first);
  SetCount(aLeaf, count + 1);
  return target;
}

// Requires a full leaf, whose window is then 0 to max − 1. The leaf keeps slots 0 to split − 1,
// and a new right leaf takes the rest starting at split / 2 so it can grow both ways. The key is
// then inserted into whichever side its slot falls on.
PnxBlock TnxStaticKeyBstarTreeIndexEngine::SplitLeafAndInsert(TOperation& aOp, PnxBlock aLeaf, uint32_t& aSlot,
                                                              const uint8_t* aKey, TnxRefNr aRefNr) {
  const uint32_t max = ieMaxLeafNodeKeyCount;
  const uint32_t pair = ieSizeOfLeafNodeKeyPair;
  PnxBlock right = NewNode(aOp, nxnkLeaf);
  const uint32_t rightBlock = BlockOf(right);
  const uint32_t leftBlock = BlockOf(aLeaf);
  // With max 10 the split is 5. With max 11 and slot 8 it is 6, so the side getting the key starts
  // smaller.
  const uint32_t split = max / 2 + ((max & 1) != 0 && aSlot > max / 2 ? 1 : 0);
  const uint32_t rightFirst = split / 2;
  const uint32_t rightCount = max - split;
  std::memcpy(right + ieLeafNodeKeyOffset[rightFirst], aLeaf + ieLeafNodeKeyOffset[split], rightCount * pair);
  SetFirst(right, rightFirst);
  SetCount(right, rightCount);
  SetFirst(aLeaf, 0);
  SetCount(aLeaf, split);
  const uint32_t oldNext = Next(aLeaf);
  SetNext(right, oldNext);
  SetPrev(right, leftBlock);
  SetNext(aLeaf, rightBlock);
  if (oldNext != nxNoNode) {
    PnxBlock next = Node(aOp, oldNext, true);
    if (Kind(next) != nxnkLeaf) RaiseDamaged(oldNext);
    SetPrev(next, rightBlock);
  }
  PnxBlock target = aLeaf;
  // With max 10 and slot 7 the key goes to the right leaf at 7 − 5 + 2 = 4.
  if (aSlot > split) {
    target = right;
    aSlot = InsertIntoLeaf(right, aSlot - split + rightFirst, aKey, aRefNr);
  } else if (aSlot == split && split >= rightCount) {
    target = right;
    aSlot = InsertIntoLeaf(right, rightFirst, aKey, aRefNr);
  } else {
    aSlot = InsertIntoLeaf(aLeaf, aSlot, aKey, aRefNr);
  }
  const uint32_t last = uint32_t{First(aLeaf)} + Count(aLeaf) - 1;
  // The left leaf's last key, with its RefNr, is the separator to add above the new right leaf.
  std::memcpy(ieTempInsertKey.data(), aLeaf + ieLeafNodeKeyOffset[last], ieNodeKeyLength);
  ieTempInsertBlock = rightBlock;
  return target;
}

// Adds the separator and new right pointer just after the recorded slot at each level, from the
// deepest up. It stops at the first node with room. A full node splits and passes its middle key
// up instead.
void TnxStaticKeyBstarTreeIndexEngine::InsertSeparators(TOperation& aOp, const TDescent& aDescent) {
  const uint32_t pair = ieSizeOfInternalNodeKeyPair;
  const uint32_t max = ieMaxInternalNodeKeyCount;
  const uint32_t keyLength = ieNodeKeyLength;
  if (ieScratch.size() < ieScratchBytes) ieScratch.assign(ieScratchBytes, 0);
  for (int32_t level = aDescent.Depth - 1; level >= 0; --level) {
    const TLevel& at = aDescent.Levels[static_cast<size_t>(level)];
    PnxBlock parent = Node(aOp, at.Block, true);
    const uint32_t count = Count(parent);
    const uint32_t s = at.Slot;
    if (Kind(parent) != nxnkInternal || s > count) RaiseDamaged(at.Block);
    if (count < max) {
      // Moves the (key, pointer) pairs from key s onward up one pair, making room for key s and
      // pointer s + 1.
      std::memmove(parent + ieInternalNodeKeyOffset[s + 1], parent + ieInternalNodeKeyOffset[s], (count - s) * pair);
      std::memcpy(parent + ieInternalNodeKeyOffset[s], ieTempInsertKey.data(), keyLength);
      StoreU32(parent + ieTreePointerOffset[s + 1], ieTempInsertBlock);
      SetCount(parent, count + 1);
      return;
    }
    // Full: the pointers and keys with the new pair go through the scratch
    // buffer (pointer i at i × pair, key i 4 bytes after it).
    uint8_t* scratch = ieScratch.data();
    std::memcpy(scratch, parent + nxihBody, max * pair + 4);
    std::memmove(scratch + 4 + (s + 1) * pair, scratch + 4 + s * pair, (max - s) * pair);
    std::memcpy(scratch + 4 + s * pair, ieTempInsertKey.data(), keyLength);
    StoreU32(scratch + (s + 1) * pair, ieTempInsertBlock);
    PnxBlock right = NewNode(aOp, nxnkInternal);
    // With max 4 and s = 1, the scratch holds 5 keys and 6 pointers. The left keeps pointers 0 to
    // 2 and keys 0 to 1, key 2 goes up, and the right gets pointers 3 to 5 and keys 3 to 4.
    const uint32_t half = max / 2;
    std::memcpy(parent + nxihBody, scratch, half * pair + 4);
    SetCount(parent, half);
    std::memcpy(right + nxihBody, scratch + (half + 1) * pair, (max - half) * pair + 4);
    SetCount(right, max - half);
    std::memcpy(ieTempInsertKey.data(), scratch + 4 + half * pair, keyLength);
    ieTempInsertBlock = BlockOf(right);
  }
  // Every level split, or there was none: a new root gets the old root on its left and the last
  // right node on its right.
  const uint32_t oldRoot = aDescent.Depth > 0 ? aDescent.Levels[0].Block : aDescent.Leaf;
  PnxBlock root = NewNode(aOp, nxnkInternal);
  StoreU32(root + ieTreePointerOffset[0], oldRoot);
  std::memcpy(root + ieInternalNodeKeyOffset[0], ieTempInsertKey.data(), keyLength);
  StoreU32(root + ieTreePointerOffset[1], ieTempInsertBlock);
  SetCount(root, 1);
  aOp.H().SetIndexRoot(BlockOf(root));
}

bool TnxStaticKeyBstarTreeIndexEngine::OwnPath(const TnxBaseIndexPath* aPath) const noexcept {
  return aPath && aPath->IndexEngine() == this;
}

void TnxStaticKeyBstarTreeIndexEngine::SetPathOnKey(TnxBaseIndexPath* aPath, const uint8_t* aNode,
                                                    uint32_t aSlot) const {
  // Paths of another engine are left alone.
  if (!OwnPath(aPath)) return;
  if (auto* own = dynamic_cast<TnxStaticKeyBstarTreeIndexPath*>(aPath)) return SetOnSlot(*own, aNode, aSlot);
  aPath->Clear();
  // A path of this engine that is not a tree path gets a copy of the key and RefNr, positioned on
  // the key.
  aPath->RefNr = LeafRefNr(aNode, aSlot);
  CopySlotKey(*aPath, aNode, aSlot);
  aPath->KeyValid = true;
  aPath->Position = ippOnKey;
}

void TnxStaticKeyBstarTreeIndexEngine::CopySlotKey(TnxBaseIndexPath& aPath, const uint8_t* aNode,
                                                   uint32_t aSlot) const {
  KeyEngine().CopyKey(aNode + ieLeafNodeKeyOffset[aSlot], aPath.KeyBuffer());
  // For the cache sequential index, the first 8 bytes of the key are the cache RefNr.
  if (ieIsCacheSeqAccess) aPath.CacheRefNr = static_cast<TnxRefNr>(LoadU64(aPath.KeyBuffer()));
}

// Returns false and changes nothing when the key already exists under the index's duplicate rule.
bool TnxStaticKeyBstarTreeIndexEngine::InsertKey(TnxBaseTransaction& aTrans, const uint8_t* aKey, TnxRefNr aRefNr,
                                                 TnxRefNr aCacheRefNr, TnxBaseIndexPath* aPath) {
  TOperation op(*this, &aTrans, true);
  MakeSearchKey(aKey, TieRef(aRefNr, aCacheRefNr));
  const uint32_t root = op.H().GetIndexRoot();
  if (root == nxNoNode) {
    PnxBlock leaf = NewNode(op, nxnkLeaf);
    op.H().SetIndexRoot(BlockOf(leaf));
    // The first key goes in the middle slot, so the window can grow either way.
    WriteLeafSlot(leaf, ieMaxLeafNodeKeyCount / 2, aKey, aRefNr);
    SetFirst(leaf, ieMaxLeafNodeKeyCount / 2);
    SetCount(leaf, 1);
    op.H().SetIndexKeyCount(1);
    SetPathOnKey(aPath, leaf, ieMaxLeafNodeKeyCount / 2);
    return true;
  }
  TDescent descent;
  Descend(op, root, descent);
  const uint8_t* leaf = descent.LeafNode;
  const TSearch search =
      DupsNullOnly() ? TSearch::NullOnly : (ieAddKeyRefsToKeys ? TSearch::ByKeyAndRef : TSearch::ByKey);
  uint32_t slot;
  if (SearchNode(leaf, search, slot)) return false;
  // A key without nulls in a null-only index must be unique. An equal key may sit just outside
  // this leaf, where the search reports the window's edge.
  if (DupsNullOnly() && !KeyEngine().KeyContainsNulls(aKey)) {
    // The one equal key may end the previous leaf or start the next.
    const uint32_t first = First(leaf), count = Count(leaf);
    if (slot == first && Prev(leaf) != nxNoNode && NullOnlyDuplicateInNeighbour(op, Prev(leaf))) return false;
    if (slot == first + count && Next(leaf) != nxNoNode && NullOnlyDuplicateInNeighbour(op, Next(leaf)))
      return false;
  }
  // Fetched again to change it, since the descent read it without marking it dirty.
  PnxBlock changed = Node(op, descent.Leaf, true);
  if (Kind(changed) != nxnkLeaf) RaiseDamaged(descent.Leaf);
  PnxBlock target = changed;
  if (Count(changed) < ieMaxLeafNodeKeyCount) {
    slot = InsertIntoLeaf(changed, slot, aKey, aRefNr);
  } else {
    target = SplitLeafAndInsert(op, changed, slot, aKey, aRefNr);
    InsertSeparators(op, descent);
  }
  op.H().SetIndexKeyCount(op.H().GetIndexKeyCount() + 1);
  SetPathOnKey(aPath, target, slot);
  return true;
}

// ---- deleting ----

void TnxStaticKeyBstarTreeIndexEngine::RemoveFromLeaf(PnxBlock aLeaf, uint32_t aSlot) {
  // Moves the shorter side over the removed slot: with First 2, Count 6 and slot 3, key 2 moves to
  // 3 and First becomes 3. Removing the last slot only lowers Count.
  const uint32_t pair = ieSizeOfLeafNodeKeyPair;
  const uint32_t first = First(aLeaf);
  const uint32_t count = Count(aLeaf);
  const uint32_t last = first + count - 1;
  if (aSlot != last) {
    if (aSlot < first + count / 2) {
      std::memmove(aLeaf + ieLeafNodeKeyOffset[first + 1], aLeaf + ieLeafNodeKeyOffset[first],
                   (aSlot - first) * pair);
      SetFirst(aLeaf, first + 1);
    } else {
      std::memmove(aLeaf + ieLeafNodeKeyOffset[aSlot], aLeaf + ieLeafNodeKeyOffset[aSlot + 1], (last - aSlot) * pair);
    }
  }
  SetCount(aLeaf, count - 1);
}

// Removes key aSlot together with pointer aSlot + 1, shifting the later (key, pointer) pairs down
// one.
void TnxStaticKeyBstarTreeIndexEngine::RemoveFromInternal(PnxBlock aNode, uint32_t aSlot) {
  const uint32_t count = Count(aNode);
  std::memmove(aNode + ieInternalNodeKeyOffset[aSlot], aNode + ieInternalNodeKeyOffset[aSlot + 1],
               (count - 1 - aSlot) * ieSizeOfInternalNodeKeyPair);
  SetCount(aNode, count - 1);
}

void TnxStaticKeyBstarTreeIndexEngine::SetSeparatorFor(TOperation& aOp, const TDescent& aDescent, int32_t aLevel,
                                                       uint32_t aChild, const uint8_t* aKey) {
  std::memcpy(ieTempInsertKey.data(), aKey, ieNodeKeyLength);
  // The separator of a subtree's last leaf lives where the way down last
  // took a pointer other than the last one.
  for (int32_t level = aLevel; level >= 0; --level) {
    const TLevel& at = aDescent.Levels[static_cast<size_t>(level)];
    // A slot at or beyond Count is the node's last pointer, which has no key, so the search goes
    // one level up. If every level took its last pointer, no separator exists and nothing is
    // written.
    const uint32_t slot = level == aLevel ? aChild : at.Slot;
    // Checked through a read-only fetch first, so a level without the separator is not marked
    // dirty.
    if (slot >= Count(Node(aOp, at.Block, false))) continue;
    PnxBlock node = Node(aOp, at.Block, true);
    if (slot >= Count(node)) RaiseDamaged(at.Block);
    std::memcpy(node + ieInternalNodeKeyOffset[slot], ieTempInsertKey.data(), ieNodeKeyLength);
    return;
  }
}

void TnxStaticKeyBstarTreeIndexEngine::Rebalance(TOperation& aOp, TDescent& aDescent, PnxBlock aNode,
                                                 uint32_t aBlock, int32_t aLevel) {
  const uint32_t count = Count(aNode);
  const bool leaf = Kind(aNode) == nxnkLeaf;
  // At the root only emptiness matters. An empty leaf root empties the tree. An internal root with
  // no keys hands the root to its only child.
  if (aLevel == 0) {
    if (count > 0) return;
    if (leaf) {
      FreeNode(aOp, aNode);
      aOp.H().SetIndexRoot(nxNoNode);
      aOp.H().SetIndexPageCount(0);
      return;
    }
    const uint32_t child = LoadU32(aNode + ieTreePointerOffset[0]);
    FreeNode(aOp, aNode);
    aOp.H().SetIndexPageCount(aOp.H().GetIndexPageCount() - 1);
    aOp.H().SetIndexRoot(child);
    PnxBlock root = Node(aOp, child, true);
    // The new root is alone at its level, so it links to no neighbour.
    SetPrev(root, nxNoNode);
    SetNext(root, nxNoNode);
    return;
  }
  // Non-root nodes rebalance below half their maximum, rounded up: with 92 that is 46.
  const uint32_t half = ((leaf ? ieMaxLeafNodeKeyCount : ieMaxInternalNodeKeyCount) + 1u) / 2;
  if (count >= half) return;
  if (leaf)
    RebalanceLeaf(aOp, aDescent, aNode, aBlock, aLevel);
  else
    RebalanceInternal(aOp, aDescent, aNode, aBlock, aLevel);
}

void TnxStaticKeyBstarTreeIndexEngine::RebalanceLeaf(TOperation& aOp, TDescent& aDescent, PnxBlock aNode,
                                                     uint32_t aBlock, int32_t aLevel) {
  const uint32_t pair = ieSizeOfLeafNodeKeyPair;
  const uint32_t max = ieMaxLeafNodeKeyCount;
  const TLevel& up = aDescent.Levels[static_cast<size_t>(aLevel - 1)];
  PnxBlock parent = Node(aOp, up.Block, true);
  const uint32_t c = up.Slot;
  const uint32_t parentCount = Count(parent);
  if (Kind(parent) != nxnkInternal || c > parentCount) RaiseDamaged(up.Block);
  // A parent with a single child offers no sibling to borrow from or merge with.
  if (parentCount == 0) return;
  // The left sibling is used whenever one exists, else the right one.
  const bool fromLeft = c > 0;
  const uint32_t siblingBlock = LoadU32(parent + ieTreePointerOffset[fromLeft ? c - 1 : c + 1]);
  if (siblingBlock == aBlock) RaiseDamaged(up.Block);
  PnxBlock sibling = Node(aOp, siblingBlock, true);
  if (Kind(sibling) != nxnkLeaf) RaiseDamaged(siblingBlock);
  uint32_t first = First(aNode), count = Count(aNode);
  uint32_t sFirst = First(sibling), sCount = Count(sibling);
  // When the sibling has more than half, keys move to even the two out: sCount 60 with count 40
  // moves 10.
  if (sCount > (max + 1) / 2) {
    const uint32_t moved = (sCount + count) / 2 - count;
    if (fromLeft) {
      // Makes room in front of the window when it starts too close to slot 0.
      if (first < moved) {
        std::memmove(aNode + ieLeafNodeKeyOffset[moved], aNode + ieLeafNodeKeyOffset[first], count * pair);
        first = moved;
      }
      std::memcpy(aNode + ieLeafNodeKeyOffset[first - moved], sibling + ieLeafNodeKeyOffset[sFirst + sCount - moved],
                  moved * pair);
      const bool wasEmpty = count == 0;
      first -= moved;
      count += moved;
      sCount -= moved;
      SetFirst(aNode, first);
      SetCount(aNode, count);
      SetCount(sibling, sCount);
      // The parent's key before this node now names the sibling's new last key.
      std::memcpy(parent + ieInternalNodeKeyOffset[c - 1], sibling + ieLeafNodeKeyOffset[sFirst + sCount - 1],
                  ieNodeKeyLength);
      // An emptied leaf's separator still names the key deleted from it.
      if (wasEmpty) SetSeparatorFor(aOp, aDescent, aLevel - 1, c, aNode + ieLeafNodeKeyOffset[first + count - 1]);
    } else {
      // Recentres first when the appended keys would run past the end of the node.
      if (first + count + moved > max) {
        const uint32_t centred = (max - moved - count) / 2;
        std::memmove(aNode + ieLeafNodeKeyOffset[centred], aNode + ieLeafNodeKeyOffset[first], count * pair);
        first = centred;
      }
      std::memcpy(aNode + ieLeafNodeKeyOffset[first + count], sibling + ieLeafNodeKeyOffset[sFirst], moved * pair);
      count += moved;
      SetFirst(aNode, first);
      SetCount(aNode, count);
      SetFirst(sibling, sFirst + moved);
      SetCount(sibling, sCount - moved);
      // After appending, this node's last key becomes its separator in the parent.
      std::memcpy(parent + ieInternalNodeKeyOffset[c], aNode + ieLeafNodeKeyOffset[first + count - 1],
                  ieNodeKeyLength);
    }
    return;
  }
  // Merge the right one of the pair into the left one.
  PnxBlock left = fromLeft ? sibling : aNode;
  PnxBlock right = fromLeft ? aNode : sibling;
  const uint32_t rightChild = fromLeft ? c : c + 1;
  uint32_t lFirst = First(left), lCount = Count(left);
  const uint32_t rFirst = First(right), rCount = Count(right);
  // A pair that cannot fit in one node is left as it is, with the node below half.
  if (lCount + rCount > max) return;
  if (lFirst + lCount + rCount > max) {
    const uint32_t centred = (max - rCount - lCount) / 2;
    std::memmove(left + ieLeafNodeKeyOffset[centred], left + ieLeafNodeKeyOffset[lFirst], lCount * pair);
    lFirst = centred;
  }
  std::memcpy(left + ieLeafNodeKeyOffset[lFirst + lCount], right + ieLeafNodeKeyOffset[rFirst], rCount * pair);
  lCount += rCount;
  SetFirst(left, lFirst);
  SetCount(left, lCount);
  const uint32_t leftBlock = BlockOf(left);
  const uint32_t rightNext = Next(right);
  SetNext(left, rightNext);
  if (rightNext != nxNoNode) {
    PnxBlock next = Node(aOp, rightNext, true);
    if (Kind(next) != nxnkLeaf) RaiseDamaged(rightNext);
    SetPrev(next, leftBlock);
  }
  // Drops the separator between the two, plus the pointer to the right node. The left node then
  // inherits the right node's old separator, which SetSeparatorFor sets to its actual last key.
  RemoveFromInternal(parent, rightChild - 1);
  FreeNode(aOp, right);
  aOp.H().SetIndexPageCount(aOp.H().GetIndexPageCount() - 1);
  if (lCount > 0)
    SetSeparatorFor(aOp, aDescent, aLevel - 1, rightChild - 1, left + ieLeafNodeKeyOffset[lFirst + lCount - 1]);
  // The parent lost a key and may now need rebalancing itself, up to the root.
  Rebalance(aOp, aDescent, parent, up.Block, aLevel - 1);
}

void TnxStaticKeyBstarTreeIndexEngine::RebalanceInternal(TOperation& aOp, TDescent& aDescent, PnxBlock aNode,
                                                         uint32_t aBlock, int32_t aLevel) {
  const uint32_t pair = ieSizeOfInternalNodeKeyPair;
  const uint32_t max = ieMaxInternalNodeKeyCount;
  const uint32_t keyLength = ieNodeKeyLength;
  const TLevel& up = aDescent.Levels[static_cast<size_t>(aLevel - 1)];
  PnxBlock parent = Node(aOp, up.Block, true);
  const uint32_t c = up.Slot;
  const uint32_t parentCount = Count(parent);
  if (Kind(parent) != nxnkInternal || c > parentCount) RaiseDamaged(up.Block);
  if (parentCount == 0) return;
  const bool fromLeft = c > 0;
  const uint32_t siblingBlock = LoadU32(parent + ieTreePointerOffset[fromLeft ? c - 1 : c + 1]);
  // A sibling that is this node or one of its ancestors is a damaged tree.
  if (siblingBlock == aBlock) RaiseDamaged(up.Block);
  for (int32_t level = 0; level < aLevel; ++level)
    if (aDescent.Levels[static_cast<size_t>(level)].Block == siblingBlock) RaiseDamaged(up.Block);
  PnxBlock sibling = Node(aOp, siblingBlock, true);
  if (Kind(sibling) != nxnkInternal) RaiseDamaged(siblingBlock);
  const uint32_t count = Count(aNode), sCount = Count(sibling);
  // Borrowing rotates one pointer through the parent: the parent's separator comes down into this
  // node and the sibling's edge key goes up.
  if (sCount > (max + 1) / 2) {
    if (fromLeft) {
      // Shifts every pointer and key of the node up one pair, freeing pointer 0 and key 0 for the
      // sibling's last pointer.
      std::memmove(aNode + nxihBody + pair, aNode + nxihBody, count * pair + 4);
      StoreU32(aNode + ieTreePointerOffset[0], LoadU32(sibling + ieTreePointerOffset[sCount]));
      std::memcpy(aNode + ieInternalNodeKeyOffset[0], parent + ieInternalNodeKeyOffset[c - 1], keyLength);
      std::memcpy(parent + ieInternalNodeKeyOffset[c - 1], sibling + ieInternalNodeKeyOffset[sCount - 1], keyLength);
    } else {
      StoreU32(aNode + ieTreePointerOffset[count + 1], LoadU32(sibling + ieTreePointerOffset[0]));
      std::memcpy(aNode + ieInternalNodeKeyOffset[count], parent + ieInternalNodeKeyOffset[c], keyLength);
      std::memcpy(parent + ieInternalNodeKeyOffset[c], sibling + ieInternalNodeKeyOffset[0], keyLength);
      std::memmove(sibling + nxihBody, sibling + nxihBody + pair, (sCount - 1) * pair + 4);
    }
    SetCount(aNode, count + 1);
    SetCount(sibling, sCount - 1);
    return;
  }
  PnxBlock left = fromLeft ? sibling : aNode;
  PnxBlock right = fromLeft ? aNode : sibling;
  const uint32_t rightChild = fromLeft ? c : c + 1;
  const uint32_t lCount = Count(left), rCount = Count(right);
  // A merge needs room for both nodes' keys plus the separator pulled down from the parent.
  if (lCount + rCount + 1 > max) return;
  std::memcpy(left + ieInternalNodeKeyOffset[lCount], parent + ieInternalNodeKeyOffset[rightChild - 1], keyLength);
  std::memcpy(left + ieTreePointerOffset[lCount + 1], right + nxihBody, rCount * pair + 4);
  SetCount(left, lCount + rCount + 1);
  RemoveFromInternal(parent, rightChild - 1);
  FreeNode(aOp, right);
  aOp.H().SetIndexPageCount(aOp.H().GetIndexPageCount() - 1);
  Rebalance(aOp, aDescent, parent, up.Block, aLevel - 1);
}

namespace {
// Where the key after slot aSlot of a leaf window (aFirst, aCount) is once
// RemoveFromLeaf took aSlot out: it moves the shorter side, the keys before
// or those after.
uint32_t SlotAfterRemoval(uint32_t aSlot, uint32_t aFirst, uint32_t aCount) noexcept {
  // With First 2, Count 6 and slot 3, the keys before moved up, so the next key is still at 4.
  // With slot 6 the later keys moved down, so it is at 6.
  return aSlot < aFirst + aCount / 2 ? aSlot + 1 : aSlot;
}
}  // namespace

// Returns the leaf the run's last delete changed, with aSlot and aLeaf set, when it can serve this
// delete without a descent. Otherwise it returns nxNoNode and the caller descends.
uint32_t TnxStaticKeyBstarTreeIndexEngine::RunLeafFor(TOperation& aOp, TSearch aSearch, uint32_t& aSlot,
                                                      PnxBlock& aLeaf) {
  const uint64_t run = IndicesEngine().DeleteRun(*aOp.Trans);
  if (run == 0 || ieRunLeaf.Run != run || ieRunLeaf.Copies != aOp.Trans->Copies()) return nxNoNode;
  const uint32_t block = ieRunLeaf.Block;
  TnxBlockAccess& access = IndexFile();
  if (block == nxNoNode || !access.ValidBlock(block, aOp.File())) return nxNoNode;
  TnxBlockGuard guard;
  // With the transaction's copies as they were (no level began or ended, no
  // copy discarded), the leaf the run's last delete changed is still the
  // transaction's copy at this level: fetching it to change makes no new
  // copy, and nothing in it changes unless it is taken. Owner 0: a block
  // freed since may have been reused. Equal counter and LSN say the leaf is
  // as that delete left it: every change moves the counter on, a reused
  // block gets a new one.
  guard.Hold(access.GetBlock(aOp.Trans, block, 0, true, guard.ReleaseMethod()));
  const PnxBlock node = guard.Block();
  if (std::memcmp(node, nxIndexBlockSignature.data(), 4) != 0 || BlockOf(node) != block || Kind(node) != nxnkLeaf ||
      !NodeShapeOk(node) || ChangeCounter(node) != ieRunLeaf.Counter ||
      static_cast<TnxLSN>(LoadU64(node + 8)) != ieRunLeaf.LSN)
    return nxNoNode;
  const uint32_t first = First(node), count = Count(node);
  // Neither the last key (its separator would change) nor a leaf that
  // would drop below half (it would be rebalanced).
  if (count < 2 || count - 1 < (ieMaxLeafNodeKeyCount + 1u) / 2) return nxNoNode;
  // Unique in the tree, the key found here is the one a descent would meet.
  if (ieRunLeaf.Next >= first && ieRunLeaf.Next < first + count && SlotHoldsSearchKey(node, aSearch, ieRunLeaf.Next))
    aSlot = ieRunLeaf.Next;
  else if (!SearchNode(node, aSearch, aSlot))
    return nxNoNode;
  // A key in the last slot would change the separator, so the delete falls back to a descent.
  if (aSlot < first || aSlot >= first + count - 1) return nxNoNode;
  // Taken: counted as a fetch for change (nxReadIndexBlock) counts it.
  StoreU64(node + nxihChangeCounter, ChangeCounter(node) + 1);
  // Ownership moves to the release list, and the guard is emptied so the block is released only
  // once.
  ieReleaseList.Add(node, guard.ReleaseMethod());
  guard.ReleaseMethod() = {};
  aLeaf = node;
  return block;
}

bool TnxStaticKeyBstarTreeIndexEngine::SlotHoldsSearchKey(const uint8_t* aLeaf, TSearch aSearch,
                                                          uint32_t aSlot) const {
  const uint8_t* search = ieSearchKey.data();
  if (KeyEngine().CompareKey(search, aLeaf + ieLeafNodeKeyOffset[aSlot], 0, 0) != 0) return false;
  // For ByKeyAndRef the slot's RefNr must also equal the one in the search key.
  return aSearch == TSearch::ByKey ||
         LeafRefNr(aLeaf, aSlot) == static_cast<TnxRefNr>(LoadU64(search + ieDescKeyLength));
}

void TnxStaticKeyBstarTreeIndexEngine::RememberRunLeaf(TOperation& aOp, uint32_t aBlock, const uint8_t* aLeaf,
                                                       uint32_t aNext) {
  const uint64_t run = IndicesEngine().DeleteRun(*aOp.Trans);
  // Keyless and cache sequential indexes do not take part in delete runs.
  if (run == 0 || ieKeyless || ieIsCacheSeqAccess) return;
  // A leaf freed by merging must not be offered to the next delete.
  if (aOp.WasFreed(aBlock)) {
    ieRunLeaf = TRunLeaf{};
    return;
  }
  // Stores the leaf's counter and LSN after this delete's change, so RunLeafFor can tell whether
  // anything touched the leaf since.
  ieRunLeaf = {run, aBlock, ChangeCounter(aLeaf), static_cast<TnxLSN>(LoadU64(aLeaf + 8)), aOp.Trans->Copies(), aNext};
}

void TnxStaticKeyBstarTreeIndexEngine::SetPathAfterRemoval(TnxBaseIndexPath* aPath, const uint8_t* aLeaf,
                                                           uint32_t aSlot, uint32_t aFirst, uint32_t aCount) const {
  // Records the leaf, the slot of the key after the deleted one, and the counter and LSN used to
  // check them later.
  auto* own = OwnPath(aPath) ? dynamic_cast<TnxStaticKeyBstarTreeIndexPath*>(aPath) : nullptr;
  if (!own) return;
  own->bpipPage = BlockOf(aLeaf);
  own->bpipItem = static_cast<int32_t>(SlotAfterRemoval(aSlot, aFirst, aCount));
  own->bpipIdentCounter = ChangeCounter(aLeaf);
  own->bpipLSN = static_cast<TnxLSN>(LoadU64(aLeaf + 8));
}

// Dropping the kept accessor makes the next run start with a fresh one.
void TnxStaticKeyBstarTreeIndexEngine::DeleteRunEnded() noexcept { ieRunHeader = TRunHeader{}; }

bool TnxStaticKeyBstarTreeIndexEngine::DeleteKey(TnxBaseTransaction& aTrans, const uint8_t* aKey, TnxRefNr aRefNr,
                                                 TnxRefNr aCacheRefNr, TnxBaseIndexPath* aPath) {
  // Only indexes that keep their keys in the nodes reuse accessors across a run.
  TOperation op(*this, &aTrans, true, !ieKeyless && !ieIsCacheSeqAccess);
  const TSearch search = ieAddKeyRefsToKeys ? TSearch::ByKeyAndRef : TSearch::ByKey;
  MakeSearchKey(aKey, TieRef(aRefNr, aCacheRefNr));
  TDescent descent;
  uint32_t slot;
  PnxBlock leaf = nullptr;
  // Tries the run's leaf first; on success there is no descent, and Depth stays unset.
  descent.Leaf = RunLeafFor(op, search, slot, leaf);
  const bool fromRun = descent.Leaf != nxNoNode;
  if (!fromRun) {
    const uint32_t root = op.H().GetIndexRoot();
    if (root == nxNoNode) {
      // Nothing changed, so the accessor still matches a fresh one and may be kept.
      op.Keep();
      return false;
    }
    Descend(op, root, descent);
    if (!SearchNode(descent.LeafNode, search, slot)) {
      op.Keep();
      return false;
    }
    leaf = Node(op, descent.Leaf, true);
  }
  if (Kind(leaf) != nxnkLeaf) RaiseDamaged(descent.Leaf);
  const uint32_t first = First(leaf), count = Count(leaf);
  // A slot outside the window means the leaf does not hold what the search reported.
  if (slot < first || slot >= first + count) RaiseDamaged(descent.Leaf);
  const bool wasLast = slot == first + count - 1;
  RemoveFromLeaf(leaf, slot);
  op.H().SetIndexKeyCount(op.H().GetIndexKeyCount() - 1);
  if (OwnPath(aPath)) {
    // Borrowing and merging below may move the neighbours: the path keeps
    // the deleted key and finds its crack again by a search when next used.
    aPath->Clear();
    aPath->RefNr = aRefNr;
    KeyEngine().CopyKey(aKey, aPath->KeyBuffer());
    aPath->KeyValid = true;
    if (ieIsCacheSeqAccess) aPath->CacheRefNr = static_cast<TnxRefNr>(LoadU64(aKey));
    aPath->Position = wasLast ? ippOnCrackAfter : ippOnCrackBefore;
    aPath->Deleted = true;
    if (auto* own = dynamic_cast<TnxStaticKeyBstarTreeIndexPath*>(aPath)) own->bpipPage = nxNoNode;
  }
  // Nothing but the key moved when it was not the last and the leaf keeps
  // half its keys (a root leaf: any). Keyless trees find their keys through
  // the records and keep to the search.
  const bool onlyRemoved = !wasLast && !ieKeyless && !ieIsCacheSeqAccess &&
                           (descent.Depth == 0 ? count > 1 : count - 1 >= (ieMaxLeafNodeKeyCount + 1u) / 2);
  // Removing a leaf's last key leaves its separator naming a deleted key, so it is reset to the
  // new last key.
  if (descent.Depth > 0 && wasLast && Count(leaf) > 0) {
    const TLevel& up = descent.Levels[static_cast<size_t>(descent.Depth - 1)];
    SetSeparatorFor(op, descent, descent.Depth - 1, up.Slot,
                    leaf + ieLeafNodeKeyOffset[uint32_t{First(leaf)} + Count(leaf) - 1]);
  }
  // Taken from the run's leaf, the key was neither the last nor one the
  // leaf could spare: there is nothing to rebalance (and no descent).
  if (!fromRun) Rebalance(op, descent, leaf, descent.Leaf, descent.Depth);
  if (onlyRemoved) SetPathAfterRemoval(aPath, leaf, slot, first, count);
  // When more than the key moved, the next-slot hint is 0. RunLeafFor checks any hint against the
  // window and the search key before using it.
  RememberRunLeaf(op, descent.Leaf, leaf, onlyRemoved ? SlotAfterRemoval(slot, first, count) : 0);
  // An emptied tree leaves the path before the first key.
  if (OwnPath(aPath) && op.H().GetIndexRoot() == nxNoNode) aPath->SetToBof();
  op.Keep();
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::DeleteAllKeys(TnxBaseTransaction& aTrans) {
  TOperation op(*this, &aTrans, true);
  const uint32_t root = op.H().GetIndexRoot();
  // The header is reset first; the blocks are then freed bottom-up.
  op.H().SetIndexRoot(nxNoNode);
  op.H().SetIndexPageCount(0);
  op.H().SetIndexKeyCount(0);
  if (root == nxNoNode) return;
  // Each node is held only while it is read or freed, so a large index
  // does not pin all its nodes at once; a node met twice is a damaged tree.
  std::vector<bool> seen(op.File().UsedBlocks(), false);
  uint32_t tick = 0;
  const auto fetch = [&](uint32_t aBlock, bool aMarkDirty, TnxBlockGuard& aGuard) {
    aGuard.Hold(nxReadIndexBlock(op.Trans, op.File(), IndicesEngine().bseID, aMarkDirty, aBlock,
                                 aGuard.ReleaseMethod()));
    const uint8_t kind = Kind(aGuard.Block());
    if (kind != nxnkLeaf && kind != nxnkInternal) RaiseDamaged(aBlock);
  };
  const auto free = [&](auto& aSelf, uint32_t aBlock, int32_t aDepth) -> void {
    if (aDepth > nxMaxTreeDepth || aBlock >= seen.size() || seen[aBlock]) RaiseDamaged(aBlock);
    seen[aBlock] = true;
    // Checks the deadline once every 256 nodes.
    if (++tick % 256 == 0) nxCheckTimeout();
    std::vector<uint32_t> children;
    {
      TnxBlockGuard guard;
      fetch(aBlock, false, guard);
      const uint8_t* node = guard.Block();
      if (Kind(node) == nxnkInternal) {
        if (Count(node) > ieMaxInternalNodeKeyCount) RaiseDamaged(aBlock);
        // Children are collected and the node released before recursing, so only one node per
        // level is held at a time.
        for (uint32_t i = 0; i <= Count(node); ++i) children.push_back(LoadU32(node + ieTreePointerOffset[i]));
      }
    }
    for (uint32_t child : children) aSelf(aSelf, child, aDepth + 1);
    TnxBlockGuard guard;
    // Fetched again, marked dirty, to delete it after all its children are gone.
    fetch(aBlock, true, guard);
    op.File().DeleteBlock(*op.Trans, guard.Block());
  };
  free(free, root, 0);
}

void TnxStaticKeyBstarTreeIndexEngine::GetKeyCount(TnxBaseTransaction* aTrans, uint32_t& aCount) {
  // Answered from the key count kept in the index header.
  aCount = bieGetKeyCount(aTrans);
}

void nxStaticKeyBstarTreeStartup() {
  // Registers this engine under the default index engine name.
  TnxStaticKeyBstarTreeIndexEngine::ClassInfo().Register(nxDefaultIndexEngine);
}

void nxStaticKeyBstarTreeShutdown() noexcept { TnxStaticKeyBstarTreeIndexEngine::ClassInfo().Unregister(); }

}  // namespace revurov
