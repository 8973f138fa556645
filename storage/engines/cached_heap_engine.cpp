/*
 * Keeps variable-size segments in data blocks of a block file, and records in a chain of map
 * blocks which data blocks still have room, each map block holding a counted array of (block
 * number, free space) entries. The chain is mirrored in memory: heManagmentBlocks holds each map
 * block's entries, heByBlockNumber gives a data block's (map, entry) position, and heByFreeSpace
 * orders blocks by (free space, number) with the greatest held apart. Allocation takes the block
 * with the most room or opens a new one, and every change the block heap engine makes comes back
 * through BlockHeapChanged, which rewrites, adds or removes that block's entry on disk and in the
 * mirror. heCurrentTrans must name the changing transaction before a block changes.
 * Per-transaction kept blocks and hot caches let repeated changes skip fetches and lookups, and
 * rolling back that transaction drops the mirror until it is loaded again.
 */
#include "storage/engines/cached_heap_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "dictionary/descriptors/storage_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/engines/block_heap_engine.h"
#include "storage/header_access.h"
#include "storage/transactions.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;

namespace {

// Written at byte 0 of every block this heap makes; IsHeapBlock tells data blocks from map blocks
// by these bytes.
constexpr TnxBlockSignature kCachedHeapEngineDataBlockSig{'N', 'X', 'H', 'D'};
constexpr TnxBlockSignature kMapBlockSig{'N', 'X', 'H', 'M'};

// Used while the map chain loads, to refuse an entry whose block number the file does not accept.
bool ValidBlockFor(TnxBlockAccess& aAccess, TnxBlockNumber aBlock, TnxBaseTransaction* aTrans) {
  return aAccess.ValidBlock(aBlock, aTrans);
}

// Four bytes at once: the array's own compare is a library call.
bool SameSignature(const TnxBlockSignature& aLeft, const TnxBlockSignature& aRight) noexcept {
  // Equal words mean equal bytes whatever the byte order, since both sides are loaded the same
  // way.
  uint32_t left, right;
  std::memcpy(&left, aLeft.data(), 4);
  std::memcpy(&right, aRight.data(), 4);
  return left == right;
}

// The check of every block the heap fetches: its kind and its own number.
bool IsHeapBlock(const uint8_t* aBlock, TnxBlockNumber aBlockNumber, const TnxBlockSignature& aSignature) noexcept {
  // A block passes only if both its kind and the number it records match, so a block of the other
  // kind or a block read from the wrong place is refused.
  const TnxBlockCommonHeader header = nxLoadBlockCommonHeader(aBlock);
  return SameSignature(header.bchSignature, aSignature) && header.bchThisBlock == aBlockNumber;
}

// The block's own number from its common header, without the call that
// loads all of it: every allocation needs it twice.
TnxBlockNumber BlockNumberOf(const uint8_t* aBlock) noexcept { return LoadU32(aBlock + 4); }

// What a kept block is handed out with: the transaction holds its pin.
void KeptRelease(void*, PnxBlock& aBlock) noexcept { aBlock = nullptr; }

// Entry aIndex starts aIndex whole entries into the entry area; its block number is the 32-bit
// word at +0 and its free space the 16-bit word at +4, so entry 2 starts at nxhmEntries + 2 *
// nxhmEntrySize.
uint32_t EntryAt(uint32_t aIndex) { return nxhmEntries + nxhmEntrySize * aIndex; }

// Added in 64 bits and clamped: two parts of 0xFFFFFFFF give 0x1FFFFFFFE, reported as 0xFFFFFFFF,
// so a huge request cannot wrap round to a small total.
uint32_t SumSizes(std::span<const uint32_t> aSizes) {
  uint64_t total = 0;
  for (uint32_t size : aSizes) total += size;
  return static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu));
}

// Copies the parts in order into a segment of aSize bytes; a part without
// a pointer comes from the same offset of aOld (when there is one and it
// reaches that far) or is left as it is.
void CopyParts(uint8_t* aTarget, uint32_t aSize, std::span<const void* const> aPointers,
               std::span<const uint32_t> aSizes, const uint8_t* aOld, uint32_t aOldSize) {
  uint32_t at = 0;
  for (size_t i = 0; i < aSizes.size() && at < aSize; ++i) {
    // Each part is clipped to the room left: aSize 10 with parts {6, 6} copies 6, then only 4, and
    // the loop ends at 10.
    const uint32_t part = std::min(aSizes[i], aSize - at);
    const void* from = i < aPointers.size() ? aPointers[i] : nullptr;
    if (from) {
      if (part > 0) std::memmove(aTarget + at, from, part);
    } else if (aOld && aOldSize > at) {
      // With aOldSize 8 and a pointerless part at offset 6, at most 2 bytes come from the old
      // segment; the rest of the part keeps whatever the target held.
      const uint32_t kept = std::min(part, aOldSize - at);
      if (kept > 0) std::memmove(aTarget + at, aOld + at, kept);
    }
    at += part;
  }
}

}  // namespace

void TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::Clear() noexcept {
  trRuns.clear();
  trMax.clear();
  trCount = 0;
}

// The runs hold the sorted keys in order and trMax[r] is run r's greatest, so the first run whose
// greatest is not below aKey is where aKey is or belongs; trRuns.size() means above every key.
size_t TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::RunFor(uint64_t aKey) const noexcept {
  return static_cast<size_t>(std::lower_bound(trMax.begin(), trMax.end(), aKey) - trMax.begin());
}

// trRuns and trMax are parallel and must lose the same index.
void TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::DropRun(size_t aRun) noexcept {
  trRuns.erase(trRuns.begin() + static_cast<ptrdiff_t>(aRun));
  trMax.erase(trMax.begin() + static_cast<ptrdiff_t>(aRun));
}

void TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::Insert(TKey aKey, TRef aRef) {
  // Keys are kept and compared in their packed 64-bit form throughout the runs.
  const uint64_t key = Pack(aKey);
  size_t r = RunFor(key);
  if (r == trRuns.size()) {
    // Past the greatest: onto the last run, or a new one when it is full,
    // so that keys coming in order fill their runs.
    if (trRuns.empty() || trRuns.back()->Count == kRun) {
      // Both vectors reserve before either grows, so the second push_back cannot fail after the
      // first and leave them out of step.
      trRuns.reserve(trRuns.size() + 1);
      trMax.reserve(trMax.size() + 1);
      trRuns.push_back(std::make_unique<Run>());
      // A provisional greatest; it is set again from the run once the key is in.
      trMax.push_back(key);
    }
    r = trRuns.size() - 1;
  } else if (trRuns[r]->Count == kRun) {
    // Full: its upper half becomes a run of its own.
    auto upper = std::make_unique<Run>();
    // The new run is already allocated and both vectors reserve before the full run is split, so
    // no step after the split can fail halfway.
    trRuns.reserve(trRuns.size() + 1);
    trMax.reserve(trMax.size() + 1);
    Run& full = *trRuns[r];
    constexpr uint32_t kHalf = kRun / 2;
    std::copy(full.Items.begin() + kHalf, full.Items.end(), upper->Items.begin());
    upper->Count = kRun - kHalf;
    full.Count = kHalf;
    trRuns.insert(trRuns.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
    // The lower half's greatest goes in at r; the old greatest slides to r + 1, where it is still
    // right for the upper half.
    trMax.insert(trMax.begin() + static_cast<ptrdiff_t>(r), full.Items[kHalf - 1].Key);
    // With a kRun of 8, items 0 to 3 stay and 4 to 7 move; a key above item 3 belongs to the upper
    // run.
    if (key > trMax[r]) ++r;
  }
  Run& run = *trRuns[r];
  Item* const first = run.Items.data();
  Item* const last = first + run.Count;
  Item* const at = std::lower_bound(first, last, key, [](const Item& aItem, uint64_t aKey) { return aItem.Key < aKey; });
  // There is room for one more, as a run reaching here holds fewer than kRun items.
  std::move_backward(at, last, last + 1);
  *at = {key, aRef};
  ++run.Count;
  ++trCount;
  trMax[r] = run.Items[run.Count - 1].Key;
}

bool TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::Erase(TKey aKey) noexcept {
  const uint64_t key = Pack(aKey);
  const size_t r = RunFor(key);
  // Above every run's greatest means the key is absent.
  if (r == trRuns.size()) return false;
  Run& run = *trRuns[r];
  Item* const first = run.Items.data();
  Item* const last = first + run.Count;
  Item* const at = std::lower_bound(first, last, key, [](const Item& aItem, uint64_t aKey) { return aItem.Key < aKey; });
  // An absent key returns false and changes nothing.
  if (at == last || at->Key != key) return false;
  std::move(at + 1, last, at);
  --run.Count;
  --trCount;
  if (run.Count == 0) {
    DropRun(r);
    return true;
  }
  trMax[r] = run.Items[run.Count - 1].Key;
  // Runs thinned out by erasing are joined, so that their number stays in
  // step with the keys.
  if (r + 1 < trRuns.size() && run.Count + trRuns[r + 1]->Count <= kRun / 2) {
    // Together they hold at most half a run, so the join always fits: with a kRun of 8, runs of 3
    // and 1 become one of 4. The next run is tried before the previous one.
    Run& next = *trRuns[r + 1];
    std::copy(next.Items.begin(), next.Items.begin() + next.Count, run.Items.begin() + run.Count);
    run.Count += next.Count;
    trMax[r] = trMax[r + 1];
    DropRun(r + 1);
  } else if (r > 0 && run.Count + trRuns[r - 1]->Count <= kRun / 2) {
    Run& previous = *trRuns[r - 1];
    std::copy(run.Items.begin(), run.Items.begin() + run.Count, previous.Items.begin() + previous.Count);
    previous.Count += run.Count;
    trMax[r - 1] = trMax[r];
    DropRun(r);
  }
  return true;
}

// Needs a non-empty order; its callers check Empty first or have just inserted a key.
std::pair<TnxCachedHeapEngine::TFreeSpaceOrder::TKey, TnxCachedHeapEngine::TFreeSpaceOrder::TRef>
TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::PopMax() noexcept {
  Run& run = *trRuns.back();
  const Item item = run.Items[--run.Count];
  --trCount;
  if (run.Count == 0)
    DropRun(trRuns.size() - 1);
  else
    trMax.back() = run.Items[run.Count - 1].Key;
  return {Unpack(item.Key), item.Ref};
}

// Keys come out ascending, run by run.
std::vector<TnxCachedHeapEngine::TFreeSpaceOrder::TKey> TnxCachedHeapEngine::TFreeSpaceOrder::TRuns::Keys() const {
  std::vector<TKey> keys;
  keys.reserve(trCount);
  for (const auto& run : trRuns)
    for (uint32_t i = 0; i < run->Count; ++i) keys.push_back(Unpack(run->Items[i].Key));
  return keys;
}

// Hands out nodes of the size fixed by the first request; any other size goes straight to the
// global heap, and Give sends it back there.
void* TnxCachedHeapEngine::TNodePool::Take(size_t aSize) {
  if (npSize == 0) npSize = aSize;
  if (aSize != npSize) return ::operator new(aSize);
  // Freed nodes are reused last in, first out.
  if (Free* node = npFree) {
    npFree = node->Next;
    return node;
  }
  // Cut at the heap's own alignment.
  constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  // The stride rounds the node size up to the alignment: a 40-byte node with 16-byte alignment
  // takes 48 bytes.
  const size_t stride = (npSize + kAlign - 1) / kAlign * kAlign;
  // A new chunk of kChunkNodes nodes is made whenever the last one has been carved up; chunks stay
  // until the pool goes.
  if (npCarved == kChunkNodes) {
    npChunks.reserve(npChunks.size() + 1);
    npChunks.push_back(std::make_unique_for_overwrite<std::byte[]>(stride * kChunkNodes));
    npCarved = 0;
  }
  return npChunks.back().get() + stride * npCarved++;
}

void TnxCachedHeapEngine::TNodePool::Give(void* aNode, size_t aSize) noexcept {
  if (aSize != npSize) {
    ::operator delete(aNode);
    return;
  }
  // The freed node's own bytes hold the link to the previous free node.
  npFree = ::new (aNode) Free{npFree};
}

// The order keeps its greatest key in foTop, apart from the runs in foRest, so Max is read without
// a search.
void TnxCachedHeapEngine::TFreeSpaceOrder::Clear() noexcept {
  foRest.Clear();
  foTop.reset();
  foTopRef = {};
}

void TnxCachedHeapEngine::TFreeSpaceOrder::Assign(std::map<TKey, TRef> aKeys) {
  // Built apart: a failure leaves the order as it was.
  TRuns rest;
  // aKeys arrives ascending, so each Insert goes past the greatest and fills the last run before
  // opening another.
  for (const auto& [key, ref] : aKeys) rest.Insert(key, ref);
  Clear();
  foRest = std::move(rest);
  // The greatest key then moves from the runs to foTop.
  PullTop();
}

void TnxCachedHeapEngine::TFreeSpaceOrder::PullTop() noexcept {
  if (foRest.Empty()) return;
  std::tie(foTop, foTopRef) = foRest.PopMax();
  RestChanged();
}

void TnxCachedHeapEngine::TFreeSpaceOrder::Insert(TKey aKey, TRef aRef) {
  // An empty top takes the key; a key above the top replaces it and the old top goes into the
  // runs; anything else goes into the runs.
  if (!foTop) {
    foTop = aKey;
    foTopRef = aRef;
  } else if (*foTop < aKey) {
    foRest.Insert(*foTop, foTopRef);
    foTop = aKey;
    foTopRef = aRef;
  } else {
    foRest.Insert(aKey, aRef);
  }
  RestChanged();
}

void TnxCachedHeapEngine::TFreeSpaceOrder::Erase(TKey aKey) noexcept {
  // Removing the top promotes the runs' greatest to foTop.
  if (foTop && *foTop == aKey) {
    foTop.reset();
    foTopRef = {};
    PullTop();
  } else {
    foRest.Erase(aKey);
    RestChanged();
  }
}

void TnxCachedHeapEngine::TFreeSpaceOrder::ChangeBehind(TKey aOld, uint16_t aFree, TRef aRef) {
  // Only the free space changes; the block number keeps the key unique.
  const TKey key{aFree, aOld.second};
  if (key == aOld) return;
  // The new key goes in before the old one leaves: a failed insertion then
  // leaves the order as it was.
  if (foTop && *foTop == aOld) {
    // It falls behind the rest's greatest, which takes its place.
    foRest.Insert(key, foTopRef);
    // If the new key is still the greatest, PopMax hands it straight back; either way the top's
    // ref travels with its key.
    std::tie(foTop, foTopRef) = foRest.PopMax();
    RestChanged();
    return;
  }
  // Insert may demote the top into the runs, but aOld is not the top here, so it is found and
  // erased among the runs.
  Insert(key, aRef);
  foRest.Erase(aOld);
  RestChanged();
}

// Block stays null until ChooseTarget picks a block; Guard holds that block's pin.
struct TnxCachedHeapEngine::TTarget {
  TnxBlockGuard Guard;
  PnxBlock Block = nullptr;
};

TnxCachedHeapEngine::TnxCachedHeapEngine(TnxBaseHeapDescriptor& aDescriptor,
                                         std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler,
                                         TnxBlockAccess& aDataFile)
    : TnxBaseHeapEngine(aDescriptor, std::move(aHeaderHandler), aDataFile) {
  // Counts the map entries that fit after the entry area, capped to the 16-bit count: if entries
  // began at byte 16 and took 6 bytes, a 4096-byte block would hold (4096 - 16) / 6 = 680.
  heMaxEntries = static_cast<uint16_t>(std::min<uint32_t>((aDataFile.fiBlockSizeBytes() - nxhmEntries) / nxhmEntrySize,
                                                          0xFFFF));
  // With counted refs the mask keeps the high 32 bits and the block heap engine's segment bits.
  if (nxHeapRefsCounted(bseTableVersion))
    bheHeapRefMask = static_cast<TnxHeapRef>(0xFFFFFFFF00000000ull | bheBlockHeapEngine->bbheSegmentRefMask);
  // Only the exact class, not a subclass, gets the unreported allocation path in FillSegment.
  if (&bheBlockHeapEngine->ClassType() == &TnxNonfragmentingBlockHeapEngine::ClassInfo())
    heDefaultBlockHeap = static_cast<TnxNonfragmentingBlockHeapEngine*>(bheBlockHeapEngine.get());
  // This class has no subclass to tell: the call is a direct one.
  bheBlockHeapEngine->bbheOnChanged = [this](PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                             uint16_t aRecoverableSpace) {
    BlockHeapChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
  };
}

TnxCachedHeapEngine::~TnxCachedHeapEngine() = default;

std::unique_ptr<TnxBaseHeapEngine> TnxCachedHeapEngine::CreateFromDescriptor(
    TnxBaseHeapDescriptor& aDescriptor, std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler,
    TnxBlockAccess& aDataFile) {
  return std::make_unique<TnxCachedHeapEngine>(aDescriptor, std::move(aHeaderHandler), aDataFile);
}

// Registered as the default storage engine; the shutdown call undoes it.
void nxCachedHeapEngineStartup() { TnxCachedHeapEngine::ClassInfo().Register(nxDefaultStorageEngine); }
void nxCachedHeapEngineShutdown() noexcept { TnxCachedHeapEngine::ClassInfo().Unregister(); }

TnxBlockSignature TnxCachedHeapEngine::SigDataBlock() const { return kCachedHeapEngineDataBlockSig; }

bool TnxCachedHeapEngine::IsDataBlock(const uint8_t* aBlock, TnxBlockNumber aBlockNumber) noexcept {
  return IsHeapBlock(aBlock, aBlockNumber, kCachedHeapEngineDataBlockSig);
}

// Raised for any inconsistency in the map chain, and for a block that refused a segment its
// tracked room said would fit.
void TnxCachedHeapEngine::RaiseDamagedMap(TnxBlockNumber aBlockNumber) const {
  throw EnxCachedHeapEngineException(nxeCorruptFile, u"Damaged heap management block [%s, block %d]",
                                     {bheDataFile->fiName(), static_cast<int64_t>(aBlockNumber)});
}

PnxBlock TnxCachedHeapEngine::KeptBlock(const TnxBaseTransaction& aTrans, TnxBlockNumber aBlockNumber,
                                        bool aMap) const noexcept {
  // A kept block counts only for the same transaction at the same Copies value, so a change of
  // copy level makes every earlier kept block miss.
  const uint64_t copies = aTrans.Copies();
  // Data blocks use the slots below kKeptData, map blocks the rest of heKept.
  for (uint32_t i = aMap ? kKeptData : 0, end = aMap ? heKept.size() : kKeptData; i < end; ++i) {
    const TKeptBlock& kept = heKept[i];
    if (kept.Block && kept.Number == aBlockNumber && kept.Trans == &aTrans && kept.Copies == copies) return kept.Block;
  }
  return nullptr;
}

void TnxCachedHeapEngine::KeepBlock(TnxBaseTransaction& aTrans, TnxBlockNumber aBlockNumber, bool aMap,
                                    PnxBlock aBlock, TnxReleaseMethod& aReleaseMethod) noexcept {
  const uint64_t copies = aTrans.Copies();
  const uint32_t first = aMap ? kKeptData : 0;
  const uint32_t count = aMap ? static_cast<uint32_t>(heKept.size()) - kKeptData : kKeptData;
  // A slot the transaction has let go already, else the next in turn,
  // whose block is let go now.
  uint32_t slot = first + heKeptNext[aMap]++ % count;
  // A free or stale slot in the group wins over the round-robin choice.
  for (uint32_t i = first; i < first + count; ++i) {
    const TKeptBlock& kept = heKept[i];
    if (!kept.Block || kept.Trans != &aTrans || kept.Copies != copies) {
      slot = i;
      break;
    }
  }
  TKeptBlock& kept = heKept[slot];
  // The hot caches point at kept blocks, so they are cleared along with the slot's block.
  if (kept.Block && kept.Block == heHotData.Block) heHotData = {};
  if (kept.Block && kept.Block == heHotEntry.MapBlock) heHotEntry = {};
  // Only a pin still current for this transaction and copy level is released here.
  if (kept.Block && kept.Trans == &aTrans && kept.Copies == copies) aTrans.ReleaseKeptBlock(kept.Block);
  kept = {};
  // If the transaction will not keep the block, the slot stays empty and the caller keeps its own
  // release method.
  if (!aTrans.KeepBlock(aBlock, aReleaseMethod)) return;
  kept = {&aTrans, copies, aBlockNumber, aBlock};
  // The transaction now owns the pin; the caller's release only clears its pointer.
  aReleaseMethod = TnxReleaseMethod(&KeptRelease, nullptr);
}

inline PnxBlock TnxCachedHeapEngine::ReadHeapBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                                            TnxReleaseMethod& aReleaseMethod, bool aMarkDirty,
                                            const TnxBlockSignature& aSignature, bool aFromMirror) {
  // Changing a tracked block again and again within one transaction level
  // is what filling a heap does; the block kept from the last time is
  // still the transaction's copy, checked when it was fetched.
  const bool keep = aFromMirror && aMarkDirty && aTrans;
  // The signature tells which group of kept slots to search.
  const bool map = SameSignature(aSignature, kMapBlockSig);
  if (keep) {
    // Found: no fetch happens, and the caller's release touches nothing.
    if (const PnxBlock kept = KeptBlock(*aTrans, aBlockNumber, map)) {
      aReleaseMethod = TnxReleaseMethod(&KeptRelease, nullptr);
      return kept;
    }
  }
  return FetchHeapBlock(aTrans, aBlockNumber, aReleaseMethod, aMarkDirty, aSignature, aFromMirror, keep, map);
}

PnxBlock TnxCachedHeapEngine::FetchHeapBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                                             TnxReleaseMethod& aReleaseMethod, bool aMarkDirty,
                                             const TnxBlockSignature& aSignature, bool aFromMirror, bool aKeep,
                                             bool aMap) {
  // The mirror's numbers were checked when it was loaded or are blocks
  // this heap made since; any rollback drops it. The block itself is still
  // checked below.
  TnxBlockGuard guard;
  // Blocks named by the mirror are fetched directly; any other number must be a used block of this
  // heap's file.
  if (aFromMirror)
    guard.Hold(bheDataFile->GetBlock(aTrans, aBlockNumber, bseID, aMarkDirty, guard.ReleaseMethod()));
  else
    guard.Hold(bheDataFile->GetUsedBlock(aTrans, aBlockNumber, bseID, aMarkDirty, guard.ReleaseMethod()));
  // A null block means the number is out of range.
  if (!guard.Block())
    throw EnxCachedHeapEngineException(nxeInvalidBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {bheDataFile->fiName(), static_cast<int64_t>(aBlockNumber)});
  if (!IsHeapBlock(guard.Block(), aBlockNumber, aSignature))
    throw EnxCachedHeapEngineException(nxeNotAHeapBlock,
                                       u"Block just read from file is not a valid heap block [%s, block %d]",
                                       {bheDataFile->fiName(), static_cast<int64_t>(aBlockNumber)});
  const PnxBlock block = guard.Block();
  // The pin passes to the caller only after both checks; if either throws, the guard still
  // releases it.
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  if (aKeep) KeepBlock(*aTrans, aBlockNumber, aMap, block, aReleaseMethod);
  return block;
}

PnxBlock TnxCachedHeapEngine::ReadBlockHeap(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                                            TnxReleaseMethod& aReleaseMethod) {
  // Not from the mirror, so nothing is kept and the number is checked as a used block.
  return ReadHeapBlock(aTrans, aBlockNumber, aReleaseMethod, aMarkDirty, kCachedHeapEngineDataBlockSig);
}

void TnxCachedHeapEngine::DropMirror() noexcept {
  // ForgetTracked comes first wherever heByBlockNumber is emptied or loses an element.
  ForgetTracked();
  heManagmentBlocks.clear();
  heByBlockNumber.clear();
  heByFreeSpace.Clear();
  heManagmentBlocksLoaded = false;
  // 0xFFFF means no map block has a free entry.
  heFirstNonFullIndex = 0xFFFF;
}

void TnxCachedHeapEngine::LoadManagmentBlocks(TnxBaseTransaction* aTrans) {
  // The walk fills locals only; until it succeeds the mirror stays dropped and marked unloaded.
  DropMirror();
  std::vector<TnxHeapManagmentBlockInfo> blocks;
  TByBlockNumber byBlock(heByBlockNumber.get_allocator());
  std::set<uint32_t> seen;
  {
    auto header = bheDataFile->HeaderAccess(aTrans, false);
    TnxBlockNumber number = GetFirstMapBlock(*header);
    while (number != 0) {
      // A chain that comes back to a block would never end.
      if (!seen.insert(number).second || blocks.size() >= 0xFFFF) RaiseDamagedMap(number);
      TnxBlockGuard guard;
      guard.Hold(ReadHeapBlock(aTrans, number, guard.ReleaseMethod(), false, kMapBlockSig));
      const uint8_t* b = guard.Block();
      const uint32_t count = LoadU16(b + nxhmCount);
      // A count beyond what fits would read past the entry area.
      if (count > heMaxEntries) RaiseDamagedMap(number);
      TnxHeapManagmentBlockInfo info;
      info.hmpiBlockNumber = number;
      info.hmpiBlockInfos.resize(count);
      for (uint32_t e = 0; e < count; ++e) {
        TnxHeapDataBlockInfo& entry = info.hmpiBlockInfos[e];
        entry.hdbiBlockNumber = LoadU32(b + EntryAt(e));
        entry.hdbiFreeSpace = LoadU16(b + EntryAt(e) + 4);
        // Each data block must be valid and listed only once across the whole chain; byBlock
        // records its map index and entry index.
        if (!ValidBlockFor(*bheDataFile, entry.hdbiBlockNumber, aTrans) ||
            !byBlock.emplace(entry.hdbiBlockNumber, std::pair{static_cast<uint32_t>(blocks.size()), e}).second)
          RaiseDamagedMap(number);
      }
      blocks.push_back(std::move(info));
      number = LoadU32(b + nxhmNext);
    }
  }
  heManagmentBlocks = std::move(blocks);
  ForgetTracked();
  heByBlockNumber = std::move(byBlock);
  // Keys are (free space, block number), each pointing at its heByBlockNumber node; built after
  // the move, so the iterators refer to the member map.
  std::map<TFreeSpaceOrder::TKey, TFreeSpaceOrder::TRef> byFree;
  for (auto it = heByBlockNumber.begin(); it != heByBlockNumber.end(); ++it)
    byFree.emplace(std::pair{heManagmentBlocks[it->second.first].hmpiBlockInfos[it->second.second].hdbiFreeSpace,
                             it->first},
                   it);
  heByFreeSpace.Assign(std::move(byFree));
  // The first map block with a free entry receives new entries.
  for (size_t m = 0; m < heManagmentBlocks.size(); ++m) {
    if (heManagmentBlocks[m].hmpiBlockInfos.size() < heMaxEntries) {
      heFirstNonFullIndex = static_cast<uint16_t>(m);
      break;
    }
  }
  heManagmentBlocksLoaded = true;
}

TnxBaseFileHeaderAccess& TnxCachedHeapEngine::NewBlockHeader(TnxBaseTransaction& aTrans,
                                                               std::unique_ptr<TnxBaseFileHeaderAccess>& aOwn) {
  // Past a change of the copies the kept pin is gone and the image may be
  // another level's: the accessor is not touched again.
  if (heNewHeader && heNewHeaderTrans == &aTrans && heNewHeaderCopies == aTrans.Copies()) return *heNewHeader;
  // A stale accessor is dropped without being used.
  heNewHeader.reset();
  auto header = bheDataFile->HeaderAccess(&aTrans, true);
  // When the header cannot be kept, the caller's aOwn holds it for this call only.
  if (!header->KeepHeader(aTrans)) {
    aOwn = std::move(header);
    return *aOwn;
  }
  heNewHeader = std::move(header);
  heNewHeaderTrans = &aTrans;
  heNewHeaderCopies = aTrans.Copies();
  return *heNewHeader;
}

PnxBlock TnxCachedHeapEngine::NewDataBlock(TnxBaseTransaction& aTrans, TnxReleaseMethod& aReleaseMethod) {
  std::unique_ptr<TnxBaseFileHeaderAccess> own;
  TnxBaseFileHeaderAccess& header = NewBlockHeader(aTrans, own);
  TnxBlockGuard guard;
  guard.Hold(header.GetNewBlock(aTrans, bseID, guard.ReleaseMethod()));
  // The data signature goes in before the block is set up and linked; any failure in either step
  // deletes the new block again.
  std::memcpy(guard.Block(), kCachedHeapEngineDataBlockSig.data(), 4);
  try {
    bheBlockHeapEngine->InitBlock(guard.Block());
    LinkDataBlock(aTrans, header, guard.Block());
  } catch (...) {
    header.DeleteBlock(aTrans, guard.Block());
    throw;
  }
  const PnxBlock block = guard.Block();
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  // Made to change at the current level: the next allocations go here.
  const TnxBlockNumber number = BlockNumberOf(block);
  // Kept at once, and made the hot data block only if the transaction agreed to keep it.
  KeepBlock(aTrans, number, false, block, aReleaseMethod);
  if (KeptBlock(aTrans, number, false) == block) heHotData = {&aTrans, aTrans.Copies(), number, block};
  return block;
}

PnxBlock TnxCachedHeapEngine::NewManagmentBlock(TnxBaseTransaction& aTrans, TnxReleaseMethod& aReleaseMethod) {
  auto header = bheDataFile->HeaderAccess(&aTrans, true);
  TnxBlockGuard guard;
  guard.Hold(header->GetNewBlock(aTrans, bseID, guard.ReleaseMethod()));
  const TnxBlockNumber number = BlockNumberOf(guard.Block());
  std::memcpy(guard.Block(), kMapBlockSig.data(), 4);
  try {
    // A new map block ends the chain and starts with no entries.
    StoreU32(guard.Block() + nxhmNext, 0);
    StoreU16(guard.Block() + nxhmCount, 0);
    // Entries beyond the count read as zero.
    std::memset(guard.Block() + nxhmEntries, 0, static_cast<size_t>(heMaxEntries) * nxhmEntrySize);
    // Linked from the file header when it is the first map block, else from the previous last one.
    if (heManagmentBlocks.empty()) {
      SetFirstMapBlock(*header, number);
    } else {
      TnxBlockGuard last;
      last.Hold(ReadHeapBlock(&aTrans, heManagmentBlocks.back().hmpiBlockNumber, last.ReleaseMethod(), true,
                              kMapBlockSig, true));
      StoreU32(last.Block() + nxhmNext, number);
    }
    TnxHeapManagmentBlockInfo info;
    info.hmpiBlockNumber = number;
    heManagmentBlocks.push_back(std::move(info));
  } catch (...) {
    header->DeleteBlock(aTrans, guard.Block());
    throw;
  }
  // If every map block was full, the new one becomes the first with room.
  if (heFirstNonFullIndex == 0xFFFF) heFirstNonFullIndex = static_cast<uint16_t>(heManagmentBlocks.size() - 1);
  const PnxBlock block = guard.Block();
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  return block;
}

void TnxCachedHeapEngine::DeleteDataBlock(TnxBaseTransaction& aTrans, PnxBlock aBlock) {
  // Both hot caches may point at the block being deleted or at its map entry.
  heHotData = {};
  heHotEntry = {};
  auto header = bheDataFile->HeaderAccess(&aTrans, true);
  UnlinkDataBlock(aTrans, *header, aBlock);
  header->DeleteBlock(aTrans, aBlock);
}

void TnxCachedHeapEngine::FreeEmptyManagmentBlocks(TnxBaseTransaction& aTrans) {
  bool deleted = false;
  auto header = bheDataFile->HeaderAccess(&aTrans, true);
  // Only trailing empty map blocks are deleted, so the chain stays a prefix of what it was; an
  // empty one in the middle stays.
  while (!heManagmentBlocks.empty() && heManagmentBlocks.back().hmpiBlockInfos.empty()) {
    TnxBlockGuard guard;
    guard.Hold(ReadHeapBlock(&aTrans, heManagmentBlocks.back().hmpiBlockNumber, guard.ReleaseMethod(), true,
                             kMapBlockSig, true));
    header->DeleteBlock(aTrans, guard.Block());
    heManagmentBlocks.pop_back();
    deleted = true;
  }
  if (!deleted) return;
  // The new last map block, or the file header when none is left, now ends the chain.
  if (heManagmentBlocks.empty()) {
    SetFirstMapBlock(*header, 0);
  } else {
    TnxBlockGuard last;
    last.Hold(ReadHeapBlock(&aTrans, heManagmentBlocks.back().hmpiBlockNumber, last.ReleaseMethod(), true,
                            kMapBlockSig, true));
    StoreU32(last.Block() + nxhmNext, 0);
  }
  // An index past the end would name a deleted map block.
  if (heFirstNonFullIndex != 0xFFFF && heFirstNonFullIndex >= heManagmentBlocks.size()) heFirstNonFullIndex = 0xFFFF;
}

TnxCachedHeapEngine::TByBlockNumber::iterator TnxCachedHeapEngine::FindTracked(uint32_t aBlockNumber) {
  // Mostly the block just chosen for an allocation.
  if (!heByFreeSpace.Empty() && heByFreeSpace.Max().second == aBlockNumber) return heByFreeSpace.MaxRef();
  // A ring of the last kRecentTracked successful finds is tried next.
  for (uint32_t i = 0; i < heRecentCount; ++i)
    if (heRecentNumbers[i] == aBlockNumber) return heRecentTracked[i];
  // Else mostly a block just made, numbered past every tracked one: the
  // walk down to the tree's end would only miss.
  if (heByBlockNumber.empty() || heByBlockNumber.rbegin()->first < aBlockNumber) return heByBlockNumber.end();
  const auto found = heByBlockNumber.find(aBlockNumber);
  if (found != heByBlockNumber.end()) {
    // A successful find replaces the oldest ring slot: with a ring of 4, the fifth find overwrites
    // the first.
    heRecentTracked[heRecentNext] = found;
    heRecentNumbers[heRecentNext] = aBlockNumber;
    heRecentNext = (heRecentNext + 1) % kRecentTracked;
    heRecentCount = std::min(heRecentCount + 1, kRecentTracked);
  }
  return found;
}

inline void TnxCachedHeapEngine::TrackChange(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                             uint16_t aRecoverableSpace) {
  // The block being filled, staying the one with the most room: the common
  // change, kept apart from the general one so that it pays for no frame.
  if (const TnxBaseTransaction* trans = heCurrentTrans) {
    // Tracked room is free plus recoverable space, summed in 16 bits.
    const uint16_t free = static_cast<uint16_t>(aFreeSpaceSize + aRecoverableSpace);
    const uint32_t number = BlockNumberOf(aBlock);
    // The fast path needs the hot entry for this very block, transaction and copy level, a block
    // that is not empty, and room still at or above the cutoff.
    if (heHotEntry.Trans == trans && heHotEntry.Number == number && heHotEntry.Copies == trans->Copies() &&
        aSegmentCount != 0 && free >= heCutoffSize) {
      TnxHeapDataBlockInfo& entry = heManagmentBlocks[heHotEntry.Map].hmpiBlockInfos[heHotEntry.Entry];
      // Unchanged room needs no write.
      if (entry.hdbiFreeSpace == free) return;
      // Only if the free-space order takes the change at its top are the disk entry and mirror
      // entry rewritten; otherwise the general path decides.
      if (heByFreeSpace.ChangeTop({entry.hdbiFreeSpace, number}, free)) {
        StoreU16(heHotEntry.MapBlock + EntryAt(heHotEntry.Entry) + 4, free);
        entry.hdbiFreeSpace = free;
        return;
      }
    }
  }
  ChangeBlock(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

void TnxCachedHeapEngine::BlockHeapChanged(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                           uint16_t aRecoverableSpace) {
  TrackChange(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

void TnxCachedHeapEngine::ChangeBlock(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                      uint16_t aRecoverableSpace) {
  // Blocks change only under the heap's own changing calls, each of which
  // names its transaction; without one nothing can be written, and the
  // mirror is reloaded rather than trusted.
  if (!heCurrentTrans) {
    // Without a transaction the change cannot be written to the map, so the mirror is dropped
    // instead of kept out of step.
    DropMirror();
    return;
  }
  TnxBaseTransaction& trans = *heCurrentTrans;
  const uint16_t free = static_cast<uint16_t>(aFreeSpaceSize + aRecoverableSpace);
  const uint32_t number = BlockNumberOf(aBlock);
  EnsureLoaded(&trans);
  const auto tracked = FindTracked(number);
  if (tracked != heByBlockNumber.end()) {
    const auto [m, e] = tracked->second;
    std::vector<TnxHeapDataBlockInfo>& entries = heManagmentBlocks[m].hmpiBlockInfos;
    const uint16_t old = entries[e].hdbiFreeSpace;
    // Freeing a last segment of 1 or 2 bytes can leave the room as it was
    // (the reserve of 8 recoverable bytes takes it); the block must still go.
    if (old == free && aSegmentCount != 0) return;
    TnxBlockGuard map;
    // The map block is fetched for writing through the kept slots.
    map.Hold(
        ReadHeapBlock(&trans, heManagmentBlocks[m].hmpiBlockNumber, map.ReleaseMethod(), true, kMapBlockSig, true));
    uint8_t* b = map.Block();
    // Still worth tracking: the entry gets the new room on disk and in the mirror, and the hot
    // entry is set when the map block is kept, so the next change of this block can take the fast
    // path.
    if (aSegmentCount != 0 && free >= heCutoffSize) {
      heByFreeSpace.Change({old, number}, free, tracked);
      StoreU16(b + EntryAt(e) + 4, free);
      entries[e].hdbiFreeSpace = free;
      if (KeptBlock(trans, heManagmentBlocks[m].hmpiBlockNumber, true) == b)
        heHotEntry = {&trans, trans.Copies(), number, m, e, b, tracked};
      return;
    }
    // Otherwise the block leaves the map, being empty or below heCutoffSize.
    heByFreeSpace.Erase({old, number});
    ForgetTracked();
    heByBlockNumber.erase(tracked);
    // With five entries and entry 1 going, entry 4 moves to 1, slot 4 is zeroed and the count
    // becomes 4.
    const uint32_t last = static_cast<uint32_t>(entries.size() - 1);
    if (e != last) {
      // The last entry fills the gap, on disk and in the mirror.
      entries[e] = entries[last];
      heByBlockNumber[entries[e].hdbiBlockNumber] = {m, e};
      std::memmove(b + EntryAt(e), b + EntryAt(last), nxhmEntrySize);
    }
    std::memset(b + EntryAt(last), 0, nxhmEntrySize);
    // An empty data block is deleted from the file as well.
    if (aSegmentCount == 0) DeleteDataBlock(trans, aBlock);
    entries.pop_back();
    StoreU16(b + nxhmCount, static_cast<uint16_t>(entries.size()));
    // Released before FreeEmptyManagmentBlocks, which may delete this very map block.
    map.Release();
    if (entries.empty() && m + 1 == heManagmentBlocks.size()) {
      FreeEmptyManagmentBlocks(trans);
    } else if (!entries.empty() && m < heFirstNonFullIndex) {
      // A map block below the first non-full one that just gained a free entry becomes the first
      // non-full.
      heFirstNonFullIndex = static_cast<uint16_t>(m);
    }
    return;
  }
  // An untracked block that emptied is deleted; one below the cutoff stays untracked.
  if (aSegmentCount == 0) {
    DeleteDataBlock(trans, aBlock);
    return;
  }
  if (free < heCutoffSize) return;
  TnxBlockGuard map;
  // No map block has room: a new one is made, and NewManagmentBlock points heFirstNonFullIndex at
  // it.
  if (heFirstNonFullIndex == 0xFFFF) {
    map.Hold(NewManagmentBlock(trans, map.ReleaseMethod()));
  } else {
    map.Hold(ReadHeapBlock(&trans, heManagmentBlocks[heFirstNonFullIndex].hmpiBlockNumber, map.ReleaseMethod(), true,
                           kMapBlockSig, true));
  }
  const uint32_t m = heFirstNonFullIndex;
  std::vector<TnxHeapDataBlockInfo>& entries = heManagmentBlocks[m].hmpiBlockInfos;
  const uint32_t e = static_cast<uint32_t>(entries.size());
  uint8_t* b = map.Block();
  // The count and the new entry are written in the map block, then mirrored.
  StoreU16(b + nxhmCount, static_cast<uint16_t>(e + 1));
  StoreU32(b + EntryAt(e), number);
  StoreU16(b + EntryAt(e) + 4, free);
  entries.push_back({number, free});
  // Not tracked (looked for above); a new block has the greatest number so
  // far, and the hint saves the walk.
  const auto added = heByBlockNumber.emplace_hint(heByBlockNumber.end(), number, std::pair{m, e});
  heByFreeSpace.Insert({free, number}, added);
  if (KeptBlock(trans, heManagmentBlocks[m].hmpiBlockNumber, true) == b)
    heHotEntry = {&trans, trans.Copies(), number, m, e, b, added};
  // A full map block starts the search for the next one with room; 0xFFFF makes the next addition
  // open a new map block.
  if (entries.size() >= heMaxEntries) {
    heFirstNonFullIndex = 0xFFFF;
    for (size_t i = 0; i < heManagmentBlocks.size(); ++i) {
      if (heManagmentBlocks[i].hmpiBlockInfos.size() < heMaxEntries) {
        heFirstNonFullIndex = static_cast<uint16_t>(i);
        break;
      }
    }
  }
}

void TnxCachedHeapEngine::ChooseTarget(TnxBaseTransaction& aTrans, uint32_t& aTotal, uint16_t aMinSize,
                                       bool aNoSplit, TTarget& aTarget) {
  // Existing blocks are tried only when the whole request fits one segment.
  const uint16_t max = bheBlockHeapEngine->bbheMaxSegmentSize;
  if (!heByFreeSpace.Empty() && max >= aTotal) {
    const auto [free, number] = heByFreeSpace.Max();
    // The top block must take aMinSize, and all of aTotal when splitting is refused; the request
    // then shrinks to its room: aTotal 900, room 600, aMinSize 100 with splitting allowed gives
    // 600.
    if (free >= aMinSize && (free >= aTotal || !aNoSplit)) {
      aTotal = std::min<uint32_t>(aTotal, free);
      aTarget.Block = ReadHeapBlock(&aTrans, number, aTarget.Guard.ReleaseMethod(), true, kCachedHeapEngineDataBlockSig, true);
      aTarget.Guard.Hold(aTarget.Block);
      return;
    }
  }
  // A request larger than a block opens a new one and fills it.
  if (max >= aMinSize) {
    aTarget.Block = NewDataBlock(aTrans, aTarget.Guard.ReleaseMethod());
    aTarget.Guard.Hold(aTarget.Block);
    // The request is trimmed to one segment; if even aMinSize exceeds that, no block is chosen and
    // aTarget.Block stays null.
    aTotal = std::min<uint32_t>(aTotal, max);
  }
}

inline TnxHeapRef TnxCachedHeapEngine::FillSegment(PnxBlock aBlock, uint32_t aTotal,
                                                  std::span<const void* const> aPointers,
                                                  std::span<const uint16_t> aSizes) {
  const TnxBlockNumber number = BlockNumberOf(aBlock);
  TnxSegmentRef segment = 0;
  uint8_t* p;
  if (heDefaultBlockHeap) {
    // Its change event would only come back to BlockHeapChanged (the event
    // is ours): told here, the call takes no detour through it.
    TnxNonfragmentingBlockHeapEngine::TChange change;
    p = heDefaultBlockHeap->AllocSegmentUnreported(aBlock, static_cast<uint16_t>(aTotal), segment, change);
    // The tracked room said it fits.
    if (!p) RaiseDamagedMap(number);
    // Reported as the change event would report it, with up to 8 reserve bytes taken off the
    // recoverable room.
    TrackChange(aBlock, change.SegmentCount, change.FreeSpaceSize,
                TnxNonfragmentingBlockHeapEngine::ReportedRecoverable(change.RecoverableSpace));
  } else {
    // Here the engine's own change event updates the map through BlockHeapChanged.
    p = bheBlockHeapEngine->AllocSegment(aBlock, static_cast<uint16_t>(aTotal), segment);
    if (!p) RaiseDamagedMap(number);
  }
  // One part is the common call: no loop to set up.
  if (aSizes.size() == 1) {
    // A null pointer leaves the segment as allocated.
    if (!aPointers.empty() && aPointers[0]) std::memcpy(p, aPointers[0], aTotal);
    return nxMakeHeapRef(number, segment);
  }
  uint32_t at = 0;
  for (size_t i = 0; i < aSizes.size(); ++i) {
    const void* from = i < aPointers.size() ? aPointers[i] : nullptr;
    // Parts without a pointer are skipped but still take their place in the segment.
    if (from && aSizes[i] > 0) std::memcpy(p + at, from, aSizes[i]);
    at += aSizes[i];
  }
  return nxMakeHeapRef(number, segment);
}

TnxHeapRef TnxCachedHeapEngine::AllocSegment(TnxBaseTransaction& aTrans, std::span<const void* const> aPointers,
                                             std::span<const uint16_t> aSizes) {
  // The parts are added in 32 bits: in 16 they wrap, and a wrapped total
  // would get a segment the copy runs past.
  // One part is the common call; the loop's vector set-up costs more than
  // adding one size.
  uint32_t total = aSizes.size() == 1 ? aSizes[0] : 0;
  if (aSizes.size() > 1)
    for (uint16_t size : aSizes) total += size;
  // A total of 0, or one above the largest segment, gets the null reference 0.
  if (total == 0 || total > bheBlockHeapEngine->bbheMaxSegmentSize) return 0;
  // Set before any block changes, so change events know which transaction writes the map.
  heCurrentTrans = &aTrans;
  // An unloaded mirror is empty.
  if (!heByFreeSpace.Empty() && heByFreeSpace.Max().first >= total && heHotData.Trans == &aTrans &&
      heHotData.Number == heByFreeSpace.Max().second && heHotData.Copies == aTrans.Copies())
    return FillSegment(heHotData.Block, total, aPointers, aSizes);
  // Reached when the hot data block is not the one with the most room, lacks room for the total,
  // or belongs to another transaction or copy level.
  return AllocSegmentElsewhere(aTrans, total, aPointers, aSizes);
}

TnxHeapRef TnxCachedHeapEngine::AllocSegmentElsewhere(TnxBaseTransaction& aTrans, uint32_t aTotal,
                                                      std::span<const void* const> aPointers,
                                                      std::span<const uint16_t> aSizes) {
  EnsureLoaded(&aTrans);
  TnxBlockGuard guard;
  PnxBlock block;
  // The block with the most room if the total fits there, else a new block.
  if (!heByFreeSpace.Empty() && heByFreeSpace.Max().first >= aTotal) {
    const TnxBlockNumber top = heByFreeSpace.Max().second;
    block = ReadHeapBlock(&aTrans, top, guard.ReleaseMethod(), true, kCachedHeapEngineDataBlockSig, true);
    guard.Hold(block);
    // Made hot only if the transaction kept it.
    if (KeptBlock(aTrans, top, false) == block) heHotData = {&aTrans, aTrans.Copies(), top, block};
  } else {
    block = NewDataBlock(aTrans, guard.ReleaseMethod());
    guard.Hold(block);
  }
  return FillSegment(block, aTotal, aPointers, aSizes);
}

TnxHeapRef TnxCachedHeapEngine::AllocSegmentEx(TnxBaseTransaction& aTrans, std::span<const void* const> aPointers,
                                               std::span<const uint32_t> aSizes, uint16_t aMinSize, uint16_t& aSize,
                                               uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) {
  // aItemSize divides the total below, so 0 is refused.
  if (aItemSize == 0) throw EnxCachedHeapEngineException(nxeInvalidParameter, u"Invalid parameter.");
  // aMinSize raises the request: parts {10, 20} with aMinSize 50 ask for 50.
  uint32_t total = std::max<uint32_t>(SumSizes(aSizes), aMinSize);
  if (total == 0) return 0;
  heCurrentTrans = &aTrans;
  EnsureLoaded(&aTrans);
  TTarget target;
  ChooseTarget(aTrans, total, aMinSize, aNoSplit, target);
  // The null reference when no block can take even aMinSize.
  if (!target.Block) return 0;
  // Rounded down to the header plus whole items: header 4, item 10, total 57 gives 4 + 10 * 5 =
  // 54; a total below the header is kept as is.
  const uint32_t size =
      total < aHeaderSize ? total : aHeaderSize + aItemSize * ((total - aHeaderSize) / aItemSize);
  const TnxBlockNumber number = BlockNumberOf(target.Block);
  TnxSegmentRef segment = 0;
  uint8_t* p = bheBlockHeapEngine->AllocSegment(target.Block, static_cast<uint16_t>(size), segment);
  if (!p) RaiseDamagedMap(number);
  aSize = static_cast<uint16_t>(size);
  // Parts beyond the rounded size are cut off.
  CopyParts(p, size, aPointers, aSizes, nullptr, 0);
  return nxMakeHeapRef(number, segment);
}

TnxHeapRef TnxCachedHeapEngine::ReAllocSegmentEx(TnxBaseTransaction& aTrans, PnxBlock aBlock, TnxSegmentRef aSegment,
                                                 std::span<const void* const> aPointers,
                                                 std::span<const uint32_t> aSizes, uint16_t aMinSize, uint16_t& aSize,
                                                 uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) {
  if (aItemSize == 0) throw EnxCachedHeapEngineException(nxeInvalidParameter, u"Invalid parameter.");
  uint32_t total = std::max<uint32_t>(SumSizes(aSizes), aMinSize);
  if (total == 0) return 0;
  heCurrentTrans = &aTrans;
  EnsureLoaded(&aTrans);
  TnxBaseBlockHeapEngine& blocks = *bheBlockHeapEngine;
  // The in-place try is capped at the largest segment size.
  const uint32_t inPlaceSize = std::min<uint32_t>(total, blocks.bbheMaxSegmentSize);
  const TnxBlockNumber oldNumber = BlockNumberOf(aBlock);
  // A null result means the segment could not take the new size in its own block.
  uint8_t* p = blocks.ReAllocSegment(aBlock, static_cast<uint16_t>(inPlaceSize), aSegment);
  TTarget target;
  PnxBlock block = aBlock;
  if (p) {
    // In place, the rounding below works on the capped size.
    total = inPlaceSize;
  } else {
    ChooseTarget(aTrans, total, aMinSize, aNoSplit, target);
    if (!target.Block) return 0;
    // The block with the most room may be this one: work on the copy held.
    if (BlockNumberOf(target.Block) == oldNumber) target.Guard.Release();
    // After the release the guard is empty, so the segment goes into aBlock itself.
    block = target.Guard ? target.Block : aBlock;
  }
  const uint32_t size =
      total < aHeaderSize ? total : aHeaderSize + aItemSize * ((total - aHeaderSize) / aItemSize);
  const TnxBlockNumber number = BlockNumberOf(block);
  TnxSegmentRef segment = aSegment;
  if (p) {
    // Pointerless parts keep the bytes already at that offset of the resized segment.
    CopyParts(p, size, aPointers, aSizes, nullptr, 0);
  } else {
    p = blocks.AllocSegment(block, static_cast<uint16_t>(size), segment);
    if (!p) RaiseDamagedMap(number);
    // Fetched after the allocation, which may have packed this block.
    uint16_t oldSize = 0;
    const uint8_t* old = blocks.GetSegment(aBlock, aSegment, oldSize);
    CopyParts(p, size, aPointers, aSizes, old, oldSize);
    // The old segment is freed only after its bytes are copied; the new reference names the block
    // that holds the new segment.
    blocks.FreeSegment(aBlock, aSegment);
  }
  aSize = static_cast<uint16_t>(size);
  return nxMakeHeapRef(number, segment);
}

uint8_t* TnxCachedHeapEngine::GetSegment(TnxBaseTransaction* aTrans, TnxHeapRef aHeapRef, bool aMarkDirty,
                                         uint16_t& aSegmentSize, PnxBlock& aBlock, TnxReleaseMethod& aReleaseMethod) {
  // Stays zero unless the segment is found.
  aSegmentSize = 0;
  aBlock = ReadHeapBlock(aTrans, nxHeapRefBlock(aHeapRef), aReleaseMethod, aMarkDirty, kCachedHeapEngineDataBlockSig);
  // A caller that will write makes aTrans the transaction that later change events use.
  if (aMarkDirty) heCurrentTrans = aTrans;
  try {
    return bheBlockHeapEngine->GetSegment(aBlock, nxHeapRefSegment(aHeapRef), aSegmentSize);
  } catch (...) {
    // On failure the pin is released here and aBlock cleared, so the caller holds nothing.
    std::exchange(aReleaseMethod, {})(aBlock);
    aBlock = nullptr;
    throw;
  }
}

void TnxCachedHeapEngine::Rollback(TnxBaseTransaction& aTrans) {
  // Only the transaction last named in heCurrentTrans can have put changes into the mirror, and
  // rolling it back may undo them on disk, so the mirror goes.
  if (&aTrans == heCurrentTrans) DropMirror();
}

}  // namespace revurov
