// Reading a static-key B*-tree: positioning, steps, validating a path,
// ranged iteration, record numbers and estimates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dictionary/filters/filter_engines.h"
#include "index/bstar_node.h"
#include "index/static_key_bstar_tree.h"
#include "index/static_key_bstar_tree_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/cache/block_scopes.h"
#include "storage/cache/buffer_manager.h"
#include "storage/cache/held_record_block.h"
#include "storage/deadline.h"
#include "storage/engines/static_record_engine.h"
#include "storage/header_access.h"
#include "storage/transactions.h"

namespace revurov {

using platform::LoadU64;
using namespace bstar_node;
using TPath = TnxStaticKeyBstarTreeIndexPath;

namespace {

// The filter only when one is given and switched on; callers then test a single pointer, so an
// inactive filter acts exactly as none.
TnxBaseFilterEngine* Active(TnxBaseFilterEngine* aFilter) { return aFilter && aFilter->GetActive() ? aFilter : nullptr; }

// The actions that, on a miss, move forward to the next key; FindKeyIn answers them on an empty
// tree with Eof and true.
bool IsGreaterAction(TnxSearchKeyAction a) {
  return a == skaGreaterEqual || a == skaGreater || a == skaAnyGreaterEqual || a == skaAnyGreater;
}
// The actions that, on a miss, move back to the key before; FindKeyIn answers them on an empty
// tree with Bof and true.
bool IsSmallerAction(TnxSearchKeyAction a) {
  return a == skaSmallerEqual || a == skaSmaller || a == skaAnySmallerEqual || a == skaAnySmaller;
}

// The transaction stays locked while a walk runs, however it ends.
class TTransLock {
public:
  // A null transaction takes no lock, so a walk with no transaction runs unlocked.
  explicit TTransLock(TnxBaseTransaction* aTrans) : tlTrans(aTrans) {
    if (tlTrans) tlTrans->Lock();
  }
  // The unlock runs on every way out of the walk that holds this guard, a raise included.
  ~TTransLock() {
    if (tlTrans) tlTrans->Unlock();
  }
  TTransLock(const TTransLock&) = delete;
  TTransLock& operator=(const TTransLock&) = delete;

private:
  TnxBaseTransaction* tlTrans;
};

// A key filter's time-out check belongs to stepping a cursor: walks run
// without it and give it back when they end.
class TTimeOutPause {
public:
  // std::exchange leaves the filter with no callback, so Step's time-out test never runs during
  // the walk; a null filter makes the guard do nothing.
  explicit TTimeOutPause(TnxBaseFilterEngine* aFilter) : tpFilter(aFilter) {
    if (tpFilter) tpSaved = std::exchange(tpFilter->kfCheckTimeOut, nullptr);
  }
  ~TTimeOutPause() {
    // The saved callback goes back by move, also when the walk raises.
    if (tpFilter) tpFilter->kfCheckTimeOut = std::move(tpSaved);
  }
  TTimeOutPause(const TTimeOutPause&) = delete;
  TTimeOutPause& operator=(const TTimeOutPause&) = delete;

private:
  TnxBaseFilterEngine* tpFilter;
  std::function<bool(uint32_t&)> tpSaved;
};

// A bound that claims a key must carry one.
void CheckBounds(const TnxRangeInfo& aStart, const TnxRangeInfo& aEnd) {
  // Run before any bound reaches EdgeOfRange or CompareBound, both of which read riKey of every
  // valid bound.
  if ((aStart.riValid && !aStart.riKey) || (aEnd.riValid && !aEnd.riKey))
    throw EnxStaticKeyBstarTreeIndexEngineException(nxeInvalidParameter, u"A valid range bound without a key");
}

}  // namespace

// One reading operation: its header accessor and the one node it holds.
class TnxStaticKeyBstarTreeIndexEngine::TReader {
public:
  // aSeen: a path whose lookups may keep the root and used-block count
  // between calls instead of fetching both headers each time.
  TReader(TnxStaticKeyBstarTreeIndexEngine& aEngine, TnxBaseTransaction* aTrans, TPath* aSeen = nullptr)
      : Trans(aTrans), rEngine(aEngine), rSeen(aSeen) {}

  // Without kept values, read from the held headers on every call: an
  // iterator's callbacks may grow the file or move the root meanwhile.
  uint32_t Root() { return Kept() ? rRoot : Header().GetIndexRoot(); }
  // The used-block count bounds every block number Read accepts and gives NextLeaf its cycle
  // limit.
  uint32_t UsedBlocks() { return Kept() ? rUsedBlocks : File().UsedBlocks(); }
  // Made on first use with the field count and partial length SetDepth gave so far; one accessor
  // serves the whole reading operation.
  TnxBaseIndexHeaderAccess& Header() {
    if (!rHeader) rHeader = rEngine.CreateHeaderAccess(Trans, false, false, rFieldCount, rPartialLen);
    return *rHeader;
  }
  // The file header comes through the index header accessor, so it too is made at most once per
  // reader.
  TnxBaseFileHeaderAccess& File() { return Header().FileHeader(); }
  // Kept so that a header made only later still gets them; an existing one is told at once.
  void SetDepth(int32_t aFieldCount, int32_t aPartialLen) {
    rFieldCount = aFieldCount;
    rPartialLen = aPartialLen;
    if (rHeader) rHeader->SetCompareDate(aFieldCount, aPartialLen);
  }

  // A checked node; the one held before is released.
  const uint8_t* Read(uint32_t aBlock) {
    // The block still held is answered without a fetch and without checking its shape again.
    if (aBlock == rBlock && rGuard) return rGuard.Block();
    // The reader holds at most one node: the one before is let go before the next is fetched.
    rGuard.Release();
    // Reset before the fetch, so a fetch that raises leaves no block number for Held to match.
    rBlock = nxNoNode;
    // The used-block count bounds the block number: a child or chain number beyond the file is
    // refused here.
    rGuard.Hold(nxReadIndexBlock(Trans, rEngine.IndexFile(), UsedBlocks(), rEngine.IndicesEngine().bseID, false,
                                 aBlock, rGuard.ReleaseMethod()));
    rBlock = aBlock;
    // Kind, index byte and slot window are checked before any caller reads a slot.
    if (!rEngine.NodeShapeOk(rGuard.Block())) rEngine.RaiseDamaged(aBlock);
    return rGuard.Block();
  }
  // The node held, when it is aBlock's; nil otherwise.
  const uint8_t* Held(uint32_t aBlock) const noexcept { return aBlock == rBlock && rGuard ? rGuard.Block() : nullptr; }
  // Descents and leaf chains reach only leaves in a sound tree, so any other kind here is damage.
  const uint8_t* ReadLeaf(uint32_t aBlock) {
    const uint8_t* node = Read(aBlock);
    if (Kind(node) != nxnkLeaf) rEngine.RaiseDamaged(aBlock);
    return node;
  }
  // Moving to another leaf of a chain: a chain longer than the file goes
  // round a cycle; walks test the deadline here.
  void NextLeaf(uint32_t aBlock, bool aWalk) {
    // The limit is taken once, at the first move: with 100 used blocks the 101st chain move of
    // this reader raises.
    if (rLimit == 0) rLimit = UsedBlocks();
    if (++rLeaves > rLimit) rEngine.RaiseDamaged(aBlock);
    // Only walks test the deadline; single steps of a cursor do not.
    if (aWalk) nxCheckTimeout();
  }

  // Public so engine methods that take the reader (CompletePath, CopyRun) use its transaction.
  TnxBaseTransaction* Trans;

private:
  // A view with copies of its own may change them without a new fetch
  // (kept accessors and blocks), so only a view of committed images is
  // kept: those change only through the buffer manager, which moves
  // Contents() first.
  bool Kept() {
    // Once values are kept they stay for the reader's life.
    if (rKept) return true;
    // Without a path to remember them in, the headers are read on every call.
    if (!rSeen) return false;
    TPath::THeadersSeen& seen = rSeen->bpipHeadersSeen;
    // Cleared at once, so the choice is made a single time per reader; a later call that finds
    // neither kept values nor a path reads the headers.
    rSeen = nullptr;
    TnxBufferManager& bm = rEngine.IndexFile().BufferManager();
    // A transaction with copies of its own may change them without a new fetch: the values are not
    // kept and the path's record is dropped.
    if (Trans && HasCopies(bm, *Trans)) {
      seen.Valid = false;
      return false;
    }
    // A transaction-less read compares 0 as its copy count.
    const uint64_t copies = Trans ? Trans->Copies() : 0;
    const uint64_t contents = bm.Contents();
    // The record is good only for the same transaction, the same copy count and the same
    // buffer-manager contents count; any change refetches both values.
    if (!seen.Valid || seen.Trans != Trans || seen.Copies != copies || seen.Contents != contents) {
      // Invalid before the fetch, so a header read that raises leaves no half-written record
      // behind.
      seen.Valid = false;
      const uint32_t root = Header().GetIndexRoot();
      seen = {Trans, copies, contents, root, File().UsedBlocks(), true};
    }
    rRoot = seen.Root;
    rUsedBlocks = seen.UsedBlocks;
    rKept = true;
    return true;
  }

  // Eviction on another thread may commit a write-through transaction's
  // copies, so its list is read under the padlock.
  static bool HasCopies(TnxBufferManager& aBm, const TnxBaseTransaction& aTrans) {
    // Held for the count read alone and released when the function returns.
    TnxLockGuard<TnxBufferManager, &TnxBufferManager::Lock, &TnxBufferManager::Unlock> lock(aBm);
    return aTrans.BlockCount() != 0;
  }

  TnxStaticKeyBstarTreeIndexEngine& rEngine;
  TPath* rSeen;
  // Made lazily by Header(), with the compare depth of SetDepth.
  std::unique_ptr<TnxBaseIndexHeaderAccess> rHeader;
  int32_t rFieldCount = 0;
  int32_t rPartialLen = 0;
  bool rKept = false;
  uint32_t rRoot = nxNoNode;
  uint32_t rUsedBlocks = 0;
  // The single node this reader holds; Read replaces it and the reader's end releases it.
  TnxBlockGuard rGuard;
  uint32_t rBlock = nxNoNode;
  // Zero until the first chain move sets it from the used-block count.
  uint32_t rLimit = 0;
  // Chain moves so far in this reader, across every walk it serves.
  uint32_t rLeaves = 0;
};

// The path names this engine; OwnPathOf refuses it for any other engine instance.
std::unique_ptr<TnxBaseIndexPath> TnxStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
  return std::make_unique<TPath>(this);
}

// Every public reading method passes its path through here before touching it.
TPath& TnxStaticKeyBstarTreeIndexEngine::OwnPathOf(TnxBaseIndexPath& aPath) const {
  // Nearly every call brings a path of exactly this class: its type is
  // told by one comparison, sparing the cast's walk of the hierarchy.
  auto* own = typeid(aPath) == typeid(TPath) ? static_cast<TPath*>(&aPath) : dynamic_cast<TPath*>(&aPath);
  // A path of another class, or of this class but made by another engine, is refused with the
  // error below.
  if (!own || own->IndexEngine() != this)
    throw EnxStaticKeyBstarTreeIndexEngineException(nxeInvalidParameter, u"Index path of another index engine: %s",
                                                    {std::u16string(aPath.ClassName())});
  return *own;
}

// Clear first, so nothing of the old position survives; page, slot, change counter and the eight
// bytes at offset 8 read as the LSN are what FastCheck later compares.
void TnxStaticKeyBstarTreeIndexEngine::SetOnSlot(TPath& aPath, const uint8_t* aNode, uint32_t aSlot) const {
  aPath.Clear();
  aPath.RefNr = LeafRefNr(aNode, aSlot);
  CopySlotKey(aPath, aNode, aSlot);
  aPath.KeyValid = true;
  aPath.Position = ippOnKey;
  aPath.bpipPage = BlockOf(aNode);
  aPath.bpipItem = static_cast<int32_t>(aSlot);
  aPath.bpipIdentCounter = ChangeCounter(aNode);
  aPath.bpipLSN = static_cast<TnxLSN>(LoadU64(aNode + 8));
}

// ---- searching ----

bool TnxStaticKeyBstarTreeIndexEngine::SearchNav(const uint8_t* aNode, const TNavSearch& aSearch,
                                                 uint32_t& aSlot) const {
  // A leaf's keys start at its window's first slot; an internal node's keys start at 0.
  const bool leaf = Kind(aNode) == nxnkLeaf;
  const int64_t lo = leaf ? First(aNode) : 0;
  const TnxBaseKeyEngine& keys = KeyEngine();
  // A search over every field of the key orders as the whole-key compare,
  // which key engines answer without the per-field walk.
  const bool wholeKey = aSearch.PartialLen == 0 &&
                        (aSearch.FieldCount == 0 || aSearch.FieldCount >= keys.GetMaxFieldCount());
  // Searches slots lo to lo + Count - 1; the first callback compares the search with a slot, the
  // second hints the slot before it is compared.
  return SearchSlots(lo, lo + Count(aNode) - 1, aSearch.Goes(), [&](uint32_t aAt) {
    // Leaf and internal slots have different offsets and steps.
    const uint8_t* key = aNode + (leaf ? ieLeafNodeKeyOffset[aAt] : ieInternalNodeKeyOffset[aAt]);
    int c = wholeKey ? keys.CompareKey(aSearch.Key, key)
                     : keys.CompareKey(aSearch.Key, key, aSearch.FieldCount, aSearch.PartialLen);
    // Equal keys are ordered by RefNr only in this mode: a search RefNr of 7 against a slot
    // holding 9 gives -1, going left.
    if (c == 0 && aSearch.Mode == TNavSearch::TMode::ByKeyAndRef) {
      // Separators carry their RefNr at their own offset; a leaf slot's comes from LeafRefNr.
      const auto ref =
          static_cast<TnxRefNr>(leaf ? LeafRefNr(aNode, aAt) : LoadU64(aNode + ieInternalNodeKeyRefOffset[aAt]));
      c = aSearch.RefNr < ref ? -1 : (aSearch.RefNr > ref ? 1 : 0);
    }
    return c;
  }, [&](uint32_t aAt) {
    // Only a prefetch hint; it reads nothing the search depends on.
    __builtin_prefetch(aNode + (leaf ? ieLeafNodeKeyOffset[aAt] : ieInternalNodeKeyOffset[aAt]));
  }, aSlot);
}

// The search decides at each internal node which child to follow, down to a leaf.
uint32_t TnxStaticKeyBstarTreeIndexEngine::DescendNav(TReader& aReader, const TNavSearch& aSearch,
                                                      std::vector<TNodeEntry>* aLevels) {
  // The reader's root may be a kept value; see TReader::Kept.
  uint32_t block = aReader.Root();
  for (int32_t depth = 0;; ++depth) {
    const uint8_t* node = aReader.Read(block);
    // The leaf test comes before the depth test, so a root leaf passes at depth 0.
    if (Kind(node) == nxnkLeaf) return block;
    // After 32 internal levels a 33rd internal node is taken for damage, which also stops a child
    // cycle.
    if (depth >= nxMaxTreeDepth) RaiseDamaged(block);
    uint32_t slot;
    SearchNav(node, aSearch, slot);
    // An internal node of Count keys has Count + 1 child pointers: its entries run from 0 to
    // Count.
    if (aLevels) aLevels->push_back({block, 0, Count(node) + 1u, slot});  // entries: the pointers
    // The child for the slot the search chose; a number outside the file is caught by the next
    // Read.
    block = platform::LoadU32(node + ieTreePointerOffset[slot]);
  }
}

// The first or last leaf of the tree, by following the first or last child pointer at each level.
uint32_t TnxStaticKeyBstarTreeIndexEngine::EdgeLeaf(TReader& aReader, bool aRightmost) {
  uint32_t block = aReader.Root();
  for (int32_t depth = 0;; ++depth) {
    const uint8_t* node = aReader.Read(block);
    if (Kind(node) == nxnkLeaf) return block;
    if (depth >= nxMaxTreeDepth) RaiseDamaged(block);
    // The last pointer of a node with Count keys is at index Count.
    block = platform::LoadU32(node + ieTreePointerOffset[aRightmost ? Count(node) : 0]);
  }
}

// ---- stepping ----

bool TnxStaticKeyBstarTreeIndexEngine::Step(TReader& aReader, TPath& aPath, TnxBaseFilterEngine* aKeyFilter,
                                            bool aBack, bool aWalk) {
  // A path already at the end it steps toward stays there and answers false.
  if (aPath.Position == (aBack ? ippBof : ippEof)) return false;
  uint32_t block;
  int64_t item;
  bool advance;
  const uint8_t* node;
  // From the opposite end: the edge leaf's first (back: last) key is itself the answer, so no
  // advance.
  if (aPath.Position == (aBack ? ippEof : ippBof)) {
    // An empty tree sets the end in the stepping direction.
    if (aReader.Root() == nxNoNode) {
      aBack ? aPath.SetToBof() : aPath.SetToEof();
      return false;
    }
    block = EdgeLeaf(aReader, aBack);
    node = aReader.ReadLeaf(block);
    // Back starts at the last slot, First + Count - 1.
    item = aBack ? int64_t{First(node)} + Count(node) - 1 : First(node);
    advance = false;
  } else {
    // From a key or a crack: the leaf is read again and checked, since the path may be stale.
    block = aPath.bpipPage;
    node = aReader.ReadLeaf(block);
    item = aPath.bpipItem;
    // A crack before the next key forward, or after the previous key backward, answers that key
    // itself: from crack-before slot 5 forward the answer is slot 5; on key slot 5 it is 6.
    advance = aPath.Position != (aBack ? ippOnCrackAfter : ippOnCrackBefore);
  }
  for (;;) {
    // Every later round moves by one slot, whatever the first did.
    if (advance) item += aBack ? -1 : 1;
    advance = true;
    for (;;) {
      // The window is read again on each leaf the chain leads to.
      const int64_t first = First(node), last = first + Count(node) - 1;
      // A slot past the window on the side being left toward is pulled into it; keys may have gone
      // since the path was set.
      if (aBack && item > last) item = last;
      if (!aBack && item < first) item = first;
      if (item >= first && item <= last) break;
      // Only a slot beyond the window in the stepping direction follows the chain.
      const uint32_t to = aBack ? Prev(node) : Next(node);
      // No neighbour: the index end in the stepping direction, and false.
      if (to == nxNoNode) {
        aBack ? aPath.SetToBof() : aPath.SetToEof();
        return false;
      }
      // Counts the move and, in a walk, tests the deadline before the next leaf is read.
      aReader.NextLeaf(to, aWalk);
      block = to;
      node = aReader.ReadLeaf(block);
      // A new leaf starts at its first (back: last) slot without a further advance.
      item = aBack ? int64_t{First(node)} + Count(node) - 1 : First(node);
    }
    // The path is set on every slot tried, so a filter judges the path's own key buffer.
    SetOnSlot(aPath, node, static_cast<uint32_t>(item));
    // No filter or a passing key answers true.
    if (!aKeyFilter || aKeyFilter->MatchesKey(aPath.KeyBuffer())) return true;
    // When the filter's time-out callback answers true, the step stops on this non-passing key and
    // answers true; a null kfResult gets a local to write into.
    if (aKeyFilter->kfCheckTimeOut) {
      uint32_t local = 0;
      if (aKeyFilter->kfCheckTimeOut(aKeyFilter->kfResult ? *aKeyFilter->kfResult : local)) return true;
    }
    // The filter may have read other blocks: the node is fetched again.
    node = aReader.ReadLeaf(block);
  }
}

// Needs no chain, no header and no fetch: only the node the reader already holds for the path's
// page.
bool TnxStaticKeyBstarTreeIndexEngine::StepInLeaf(TReader& aReader, TPath& aPath, bool aBack) const {
  // Cracks and ends take Step's full rules.
  if (aPath.Position != ippOnKey) return false;
  const uint8_t* node = aReader.Held(aPath.bpipPage);
  // The reader may hold another block, or none.
  if (!node || Kind(node) != nxnkLeaf) return false;
  const int64_t item = int64_t{aPath.bpipItem} + (aBack ? -1 : 1);
  const int64_t first = First(node);
  // A neighbour slot outside the window leaves the chain move to Step.
  if (item < first || item > first + Count(node) - 1) return false;
  MoveInLeaf(aPath, node, static_cast<uint32_t>(item));
  return true;
}

// Used where the page stays the same and the position stays on a key.
void TnxStaticKeyBstarTreeIndexEngine::MoveInLeaf(TPath& aPath, const uint8_t* aNode, uint32_t aSlot) const {
  // SetOnSlot without the path's Clear: the page and the position stay,
  // the rest is set again.
  aPath.RefNr = LeafRefNr(aNode, aSlot);
  // The slot gives only the RefNr; a stale cache RefNr would name another record.
  aPath.CacheRefNr = 0;
  aPath.Deleted = false;
  CopySlotKey(aPath, aNode, aSlot);
  aPath.KeyValid = true;
  aPath.bpipItem = static_cast<int32_t>(aSlot);
  aPath.bpipIdentCounter = ChangeCounter(aNode);
  aPath.bpipLSN = static_cast<TnxLSN>(LoadU64(aNode + 8));
}

TnxStaticKeyBstarTreeIndexEngine::TRunEnd TnxStaticKeyBstarTreeIndexEngine::CopyRun(TReader& aReader, TPath& aPath,
                                                                                   bool aBack,
                                                                                   TnxRecordCopySink& aSink,
                                                                                   TnxHeldRecordBlock& aHeld,
                                                                                   int64_t aStop) {
  // IterateCopying lets a sink through only with a static record engine, which makes this cast
  // hold.
  auto& records = static_cast<TnxStaticRecordEngine&>(*ieRecordEngine);
  // Records are read with the reader's transaction.
  TnxBaseTransaction* const trans = aReader.Trans;
  const uint8_t* node = aReader.Held(aPath.bpipPage);
  // The reader holds another block than the path's page: only the path's own record is copied.
  if (!node || Kind(node) != nxnkLeaf) {
    // Not the walk's own leaf: this key alone, as the general walk reads it.
    records.CopyRecordHeld(trans, aPath.RefNr, aSink.Next(), aHeld, [] { return TnxRefNr{0}; });
    aSink.Done();
    if (aSink.Full()) return TRunEnd::Full;
    // The stop counts only when it is the path's own slot.
    return aStop == aPath.bpipItem ? TRunEnd::Stop : TRunEnd::Leaf;
  }
  // The path's slot, the first record of the run.
  const int64_t from = aPath.bpipItem;
  // The last slot of the run: the leaf's edge, or the range's stop when it
  // lies ahead in this leaf.
  int64_t edge = aBack ? int64_t{First(node)} : int64_t{First(node)} + Count(node) - 1;
  // The stop narrows the run only when it lies between from and the leaf's edge: forward from 3 in
  // slots 0 to 9, a stop at 6 ends the run at 6, a stop at 1 is ignored.
  if (aStop >= 0 && (aBack ? aStop >= edge && aStop <= from : aStop <= edge && aStop >= from)) edge = aStop;
  const int64_t step = aBack ? -1 : 1;
  int64_t slot = from;
  try {
    // The keys themselves are not needed on the way: only the last one
    // goes into the path.
    for (;;) {
      // Only RefNrs are read during the run; keys are left in the node.
      const TnxRefNr refNr = LeafRefNr(node, static_cast<uint32_t>(slot));
      // The run's first record in another block than this one's.
      const auto ahead = [&] {
        // Looks ahead from the current slot to the run's edge, at most.
        for (int64_t next = slot; next != edge;) {
          next += step;
          const TnxRefNr other = LeafRefNr(node, static_cast<uint32_t>(next));
          // The first record of the run in another data block than the current one; 0 when none is
          // left.
          if (nxRefNrBlock(other) != nxRefNrBlock(refNr)) return other;
        }
        return TnxRefNr{0};
      };
      // The held block carries a record block from one copy to the next.
      records.CopyRecordHeld(trans, refNr, aSink.Next(), aHeld, ahead);
      aSink.Done();
      // The slot last copied is where the path ends: the edge, or the slot that filled the sink.
      if (slot == edge || aSink.Full()) break;
      slot += step;
    }
  } catch (...) {
    // A raise leaves the path on the slot whose read raised, so it names where the walk stopped;
    // nothing moves when the first copy raised.
    if (slot != from) MoveInLeaf(aPath, node, static_cast<uint32_t>(slot));
    throw;
  }
  // A run of one leaves the path as it is.
  if (slot != from) MoveInLeaf(aPath, node, static_cast<uint32_t>(slot));
  if (aSink.Full()) return TRunEnd::Full;
  // A negative stop never equals a slot, so only a stop in this leaf ends the range.
  return slot == aStop ? TRunEnd::Stop : TRunEnd::Leaf;
}

bool TnxStaticKeyBstarTreeIndexEngine::NextKey(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                               TnxBaseFilterEngine* aKeyFilter) {
  TPath& path = OwnPathOf(aPath);
  // At Eof no read is made at all.
  if (path.IsEof()) return false;
  try {
    // A reader without a path to remember headers in reads them on every call.
    TReader reader(*this, aTrans);
    // A path nowhere yet starts at Bof, so the step answers the first key.
    if (path.Position == ippUnknown)
      path.SetToBof();
    else
      ValidateIn(reader, path);
    // Not a walk: no deadline test; a filter passed skips non-matching keys.
    if (!Step(reader, path, Active(aKeyFilter), false, false)) {
      path.SetToEof();
      return false;
    }
    return true;
  } catch (...) {
    // Any raise leaves the path at Eof before it goes on.
    path.SetToEof();
    throw;
  }
}

bool TnxStaticKeyBstarTreeIndexEngine::PrevKey(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                               TnxBaseFilterEngine* aKeyFilter) {
  TPath& path = OwnPathOf(aPath);
  // At Bof no read is made at all.
  if (path.IsBof()) return false;
  try {
    TReader reader(*this, aTrans);
    // A path nowhere yet starts at Eof, so the step answers the last key.
    if (path.Position == ippUnknown)
      path.SetToEof();
    else
      ValidateIn(reader, path);
    if (!Step(reader, path, Active(aKeyFilter), true, false)) {
      path.SetToBof();
      return false;
    }
    return true;
  } catch (...) {
    // Any raise leaves the path at Bof before it goes on.
    path.SetToBof();
    throw;
  }
}

// ---- positioning ----

bool TnxStaticKeyBstarTreeIndexEngine::FindKey(TnxBaseTransaction* aTrans, const uint8_t* aKey, int32_t aFieldCount,
                                               int32_t aPartialLen, TnxRefNr aRefNr, TnxBaseIndexPath& aPath,
                                               TnxSearchKeyAction aAction, TnxBaseFilterEngine* aKeyFilter) {
  // The path is checked before the try, so a foreign path raises without being touched.
  TPath& path = OwnPathOf(aPath);
  try {
    // The path lets the reader keep the root and used-block count between calls.
    TReader reader(*this, aTrans, &path);
    // The tie RefNr may differ from aRefNr in classes that order equal keys otherwise.
    return FindKeyIn(reader, aKey, aFieldCount, aPartialLen, aRefNr, TieRef(aRefNr, 0), path, aAction,
                     Active(aKeyFilter));
  } catch (...) {
    // A raise leaves the path at the end the action searches toward: Eof for forward actions and
    // skaEqualLast, Bof otherwise.
    const bool toEof = aAction == skaGreaterEqual || aAction == skaGreater || aAction == skaEqualLast ||
                       aAction == skaAnyGreaterEqual || aAction == skaAnyGreater;
    toEof ? path.SetToEof() : path.SetToBof();
    throw;
  }
}

bool TnxStaticKeyBstarTreeIndexEngine::FindKeyIn(TReader& aReader, const uint8_t* aKey, int32_t aFieldCount,
                                                 int32_t aPartialLen, TnxRefNr aRefNr, TnxRefNr aTieRef, TPath& aPath,
                                                 TnxSearchKeyAction aAction, TnxBaseFilterEngine* aKeyFilter) {
  using TMode = TNavSearch::TMode;
  // Set before the root is read, because the header accessor made there takes the depth.
  aReader.SetDepth(aFieldCount, aPartialLen);
  // An empty tree: a forward action lands at Eof, a backward one at Bof, both true; equal actions
  // answer false.
  if (aReader.Root() == nxNoNode) {
    if (IsGreaterAction(aAction)) return aPath.SetToEof(), true;
    if (IsSmallerAction(aAction)) return aPath.SetToBof(), true;
    return false;
  }
  // Any field count or partial length is a depth-limited search.
  const bool depth = aFieldCount != 0 || aPartialLen != 0;
  // Exact only when keys carry RefNrs, a RefNr is given and the whole key counts: a RefNr of 0
  // never searches exactly.
  const bool exact = ieAddKeyRefsToKeys && aRefNr != 0 && !depth;
  // An exact search drops field count and partial length and compares whole keys with RefNr.
  TNavSearch search{aKey, aTieRef, exact ? 0 : aFieldCount, exact ? 0 : aPartialLen, TMode::Stop};
  // ByKeyAndRef finds the one (key, RefNr) entry.
  if (exact) {
    search.Mode = TMode::ByKeyAndRef;
  } else if (Dups() || aPartialLen != 0 || (aFieldCount != 0 && aFieldCount != KeyEngine().GetMaxFieldCount())) {
    switch (aAction) {
      case skaEqualFirst:
      case skaGreaterEqual:
      case skaGreater:
        search.Mode = TMode::Left;
        break;
      case skaEqualLast:
      case skaSmallerEqual:
      case skaSmaller:
        search.Mode = TMode::Right;
        break;
      default:
        break;
    }
  }
  // Descends with the search's mode, so a Left search reaches the leaf of the first equal key.
  const uint32_t leaf = DescendNav(aReader, search, nullptr);
  const uint8_t* node = aReader.ReadLeaf(leaf);
  // A descent that reaches an empty leaf in a non-empty tree means damage.
  if (Count(node) == 0) RaiseDamaged(leaf);
  uint32_t slot;
  // found: a slot compared equal; else slot is where the key would go.
  const bool found = SearchNav(node, search, slot);
  // The search key goes first: a partial length of "the first value's
  // length" (0x7FFFFFFE) is the length of the text searched for.
  const auto equal = [&](const TPath& aAt) {
    return KeyEngine().CompareKey(aKey, aAt.KeyBuffer(), aFieldCount, aPartialLen) == 0;
  };
  // Stays true unless the answer below shows no key fits.
  bool answer = true;
  // On an equal key the path is set there before any walk.
  if (found) {
    SetOnSlot(aPath, node, slot);
    // A search for a greater or smaller key that meets an equal one walks
    // past the equal run like skaGreater and skaSmaller, never answering
    // the equal key.
    const TnxSearchKeyAction action =
        aAction == skaAnyGreater ? skaGreater : (aAction == skaAnySmaller ? skaSmaller : aAction);
    // The Any equal actions answer the key found without walking its run.
    const bool stays = action == skaAnyEqual || action == skaAnyGreaterEqual || action == skaAnySmallerEqual;
    // A count naming every field compares whole keys: in a unique index
    // the equal run is the key found, with nothing to walk past.
    const bool wholeKey =
        aPartialLen == 0 && (aFieldCount == 0 || aFieldCount >= KeyEngine().GetMaxFieldCount());
    // The equal run is walked when the action passes keys, when duplicates may surround the key,
    // or when a partial compare may match neighbours.
    if (!stays && (action == skaGreater || action == skaSmaller || (!exact && Dups()) || (depth && !wholeKey))) {
      // Keys 5, 7, 7, 7, 9, search 7: skaGreater walks forward past the 7s to 9; skaGreaterEqual
      // walks back to 5 and then one step forward to the first 7.
      const bool back = action == skaEqualFirst || action == skaGreaterEqual || action == skaSmaller;
      // Unfiltered steps: the run's edge is found first, the filter applies only to the final
      // step.
      while (Step(aReader, aPath, nullptr, back, false) && equal(aPath)) {
      }
      // Back at the key before the run: one filtered step forward reaches the first equal, or a
      // later passing key.
      if (action == skaEqualFirst || action == skaGreaterEqual)
        Step(aReader, aPath, aKeyFilter, false, false);
      else if (action == skaEqualLast || action == skaSmallerEqual)
        Step(aReader, aPath, aKeyFilter, true, false);
      else if (aKeyFilter && aPath.IsOnKey() && !aKeyFilter->MatchesKey(aPath.KeyBuffer()))
        Step(aReader, aPath, aKeyFilter, back, false);
    } else if (aKeyFilter && !aKeyFilter->MatchesKey(aPath.KeyBuffer())) {
      // The key found does not pass: the next one that does, the way the
      // action looks.
      Step(aReader, aPath, aKeyFilter, IsSmallerAction(action) || action == skaEqualLast, false);
    }
  } else {
    // The leaf's last slot, First + Count - 1.
    const uint32_t last = uint32_t{First(node)} + Count(node) - 1;
    // A slot past the window sits on the last key with a crack after: slots 0 to 3 and slot 4 give
    // crack after slot 3.
    SetOnSlot(aPath, node, std::min(slot, last));
    // Inside the window the path sits on the crack before the slot the key would take.
    aPath.Position = slot <= last ? ippOnCrackBefore : ippOnCrackAfter;
    // Greater actions leave the crack forward, smaller ones back; a step from crack-before forward
    // answers that very slot.
    if (IsGreaterAction(aAction))
      Step(aReader, aPath, aKeyFilter, false, false);
    else if (IsSmallerAction(aAction))
      Step(aReader, aPath, aKeyFilter, true, false);
    // Equal actions take no step: the path stays on a crack and the answer is false.
    answer = !aPath.IsOnCrack();
  }
  // An equal action whose filtered step reached a non-equal key is set on a crack instead: after
  // it for skaEqualLast, before it otherwise.
  if (answer && aPath.IsOnKey() && (aAction == skaEqualFirst || aAction == skaEqualLast || aAction == skaAnyEqual) &&
      !equal(aPath)) {
    aPath.Position = aAction == skaEqualLast ? ippOnCrackAfter : ippOnCrackBefore;
    answer = false;
  }
  // An equal action that ended at Bof or Eof answers false too.
  if (answer && (aAction == skaEqualFirst || aAction == skaEqualLast || aAction == skaAnyEqual) && !aPath.IsOnKey())
    answer = false;
  return answer;
}

// ---- validating a path ----

void TnxStaticKeyBstarTreeIndexEngine::ValidateIndexPath(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath) {
  TPath& path = OwnPathOf(aPath);
  // A path nowhere or at an end has nothing to check.
  if (!path.IsOnCrack() && !path.IsOnKey()) return;
  TReader reader(*this, aTrans);
  ValidateIn(reader, path);
}

// Equal keys are ordered by the path's own RefNr here.
TnxRefNr TnxStaticKeyBstarTreeIndexEngine::PathTieRef(const TnxBaseIndexPath& aPath) const noexcept {
  return aPath.RefNr;
}

// Answers true in every case this version reaches; the result lets ValidateIn skip paths a class
// clears.
bool TnxStaticKeyBstarTreeIndexEngine::CompletePath(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath) {
  // Only a cache RefNr: the RefNr comes from the sequential-access lookup, 0 when not found.
  if (aPath.RefNr == 0 && aPath.CacheRefNr != 0) aPath.RefNr = SeqAccessLookup(aTrans, aPath.CacheRefNr, nullptr);
  // A key is rebuilt only with a record engine, for a live path whose key is missing, or whose
  // cache RefNr is missing under cache sequential access.
  if (ieRecordEngine && !aPath.Deleted && aPath.RefNr != 0 &&
      (!aPath.KeyValid || (ieIsCacheSeqAccess && aPath.CacheRefNr == 0))) {
    // A negative offset means the record carries no cache RefNr.
    const int32_t offset = IndicesEngine().RefNrOffset();
    bool rebuilt = false;
    const TnxStorageRecordIterator rebuild = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
      // The key is built into the path's own buffer; a non-zero result raises with that code.
      const uint32_t r = KeyEngine().BuildKey(aRecord, aPath.KeyBuffer(), aRefNr, true);
      if (r != 0) RaiseKeyNotBuilt(r, aRefNr);
      // The cache RefNr is read from the record only when the path has none.
      if (aPath.CacheRefNr == 0 && offset >= 0) aPath.CacheRefNr = static_cast<TnxRefNr>(LoadU64(aRecord + offset));
      rebuilt = true;
      return rirContinue;
    };
    PnxRecordBuffer slot = nullptr;  // engines that cannot hand over in place fill a buffer of their own
    ieRecordEngine->ReadRecordForIterate(aTrans, aPath.RefNr, &slot, rebuild, nullptr, nullptr);
    // A record never handed over leaves KeyValid false, and ValidateIn then clears the path.
    if (rebuilt) aPath.KeyValid = true;
  }
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::RaiseKeyNotBuilt(uint32_t aCode, TnxRefNr aRefNr) const {
  throw EnxStaticKeyBstarTreeIndexEngineException(aCode, u"The key of record %d cannot be built", {aRefNr});
}

void TnxStaticKeyBstarTreeIndexEngine::ValidateIn(TReader& aReader, TPath& aPath) {
  if (!aPath.IsOnCrack() && !aPath.IsOnKey()) return;
  // The path may gain its RefNr or key here before any check.
  if (!CompletePath(aReader.Trans, aPath)) return;
  // A path still good in its remembered leaf needs no search.
  if (FastCheck(aReader, aPath)) return;
  // An empty tree holds no key or crack: the path goes to Bof.
  if (aReader.Root() == nxNoNode) return aPath.SetToBof();
  // No key to search for: the path can only be cleared.
  if (!aPath.KeyValid) return aPath.Clear();
  // Saved before FindKeyIn, which rewrites every field of the path.
  const TnxIndexPathPosition position = aPath.Position;
  const bool deleted = aPath.Deleted;
  const TnxRefNr refNr = aPath.RefNr;
  const TnxRefNr cacheRefNr = aPath.CacheRefNr;
  const TnxRefNr tieRef = PathTieRef(aPath);
  // A copy of KeyLength bytes: FindKeyIn writes into the path's own key buffer.
  const std::vector<uint8_t> key(aPath.KeyBuffer(), aPath.KeyBuffer() + KeyEngine().KeyLength());
  // The key with its tie RefNr, as the first equal entry.
  if (FindKeyIn(aReader, key.data(), 0, 0, refNr, tieRef, aPath, skaEqualFirst, nullptr)) {
    // Found: a crack or key position stays what it was, on the key's slot.
    aPath.Position = position;
    aPath.Deleted = deleted;
    return;
  }
  // The key has gone: the path stays on the crack where it was.
  if (position == ippOnCrackAfter) {
    if (aPath.Position == ippOnCrackBefore && !Step(aReader, aPath, nullptr, true, false)) return aPath.SetToBof();
    aPath.Position = ippOnCrackAfter;
  } else {
    // A crack before the gone key ends before the next key; no next key means Eof.
    if (aPath.Position == ippOnCrackAfter && !Step(aReader, aPath, nullptr, false, false)) return aPath.SetToEof();
    aPath.Position = ippOnCrackBefore;
  }
  // Deleted, RefNr, cache RefNr and key are set back, so a later check searches for the same key
  // again.
  aPath.Deleted = true;
  aPath.RefNr = refNr;
  aPath.CacheRefNr = cacheRefNr;
  KeyEngine().CopyKey(key.data(), aPath.KeyBuffer());
  aPath.KeyValid = true;
}

// The remembered leaf may have been freed and reused by now: only its
// header is trusted, and a slot only inside the window it states.
bool TnxStaticKeyBstarTreeIndexEngine::FastCheck(TReader& aReader, TPath& aPath) {
  // The leaf is read with its own guard, not the reader's held node.
  TnxBlockAccess& access = IndexFile();
  // A block out of the file cannot be the path's leaf.
  if (aPath.bpipPage == nxNoNode || !access.ValidBlock(aPath.bpipPage, aReader.File())) return false;
  TnxBlockGuard guard;
  // Owner 0: a freed block may have been discarded and read back as zeros.
  guard.Hold(access.GetBlock(aReader.Trans, aPath.bpipPage, 0, false, guard.ReleaseMethod()));
  const uint8_t* node = guard.Block();
  // A reused block must still be an index block naming itself, a sound leaf with keys.
  if (std::memcmp(node, nxIndexBlockSignature.data(), 4) != 0 || BlockOf(node) != aPath.bpipPage ||
      Kind(node) != nxnkLeaf || !NodeShapeOk(node) || Count(node) == 0)
    return false;
  const int64_t first = First(node), last = first + Count(node) - 1;
  const uint64_t counter = ChangeCounter(node);
  const auto lsn = static_cast<TnxLSN>(LoadU64(node + 8));
  // Same counter and LSN: the node is as the path saw it, so its slot is kept when inside the
  // window.
  if (counter == aPath.bpipIdentCounter && lsn == aPath.bpipLSN)
    return aPath.bpipItem >= first && aPath.bpipItem <= last;
  // A changed high half means another life of the block; a low half not above the path's means no
  // later change: high 5, low 10 against now high 5, low 12 is searched in place, high 6 is not.
  if (!aPath.KeyValid || (counter >> 32) != (aPath.bpipIdentCounter >> 32) ||
      static_cast<uint32_t>(counter) <= static_cast<uint32_t>(aPath.bpipIdentCounter))
    return false;
  // The key is searched in this leaf alone, with its RefNr when keys carry them.
  const TNavSearch search{aPath.KeyBuffer(), PathTieRef(aPath), 0, 0,
                          ieAddKeyRefsToKeys ? TNavSearch::TMode::ByKeyAndRef : TNavSearch::TMode::Stop};
  uint32_t slot;
  const bool found = SearchNav(node, search, slot);
  // Not found at the window's edge: the key may live in a neighbour.
  if (!found && !(slot > first && slot <= last)) return false;
  const TnxIndexPathPosition position = aPath.Position;
  const bool deleted = aPath.Deleted;
  // The key is still here: the path takes its new slot and keeps its position and Deleted flag.
  if (found) {
    SetOnSlot(aPath, node, slot);
    aPath.Position = position;
    aPath.Deleted = deleted;
    return true;
  }
  // The key is gone but its crack lies in this leaf; the path's key and RefNr stay for later
  // checks.
  aPath.bpipPage = BlockOf(node);
  aPath.bpipIdentCounter = counter;
  aPath.bpipLSN = lsn;
  aPath.Deleted = true;
  if (position == ippOnCrackAfter) {
    // A crack after the gone key sits after the key before it, one slot back.
    aPath.bpipItem = static_cast<int32_t>(slot - 1);
  } else {
    // Otherwise the crack lies before the key that took the gone one's place.
    aPath.bpipItem = static_cast<int32_t>(slot);
    aPath.Position = ippOnCrackBefore;
  }
  return true;
}

// ---- ranges ----

bool TnxStaticKeyBstarTreeIndexEngine::EdgeOfRange(TReader& aReader, const TnxRangeInfo& aBound, bool aLast,
                                                   TPath& aPath, TnxBaseFilterEngine* aKeyFilter) {
  // A bound looks for its first key with greater actions, its last with smaller ones; an exclusive
  // bound skips equal keys.
  if (aBound.riValid) {
    const TnxSearchKeyAction action =
        aLast ? (aBound.riExclusive ? skaSmaller : skaSmallerEqual) : (aBound.riExclusive ? skaGreater : skaGreaterEqual);
    // RefNr 0: never an exact search, so duplicates are walked by their first or last.
    if (!FindKeyIn(aReader, aBound.riKey, aBound.riFieldCount, aBound.riPartitial, 0, 0, aPath, action,
                   aKeyFilter))
      return false;
  } else {
    // No bound: the first or last key of the index, by a step from the opposite end.
    aLast ? aPath.SetToEof() : aPath.SetToBof();
    Step(aReader, aPath, aKeyFilter, aLast, false);
  }
  // A bound with no key on its side leaves the path off every key: false.
  return aPath.IsOnKey();
}

namespace {

int CompareBound(const TnxBaseKeyEngine& aKeys, const TnxRangeInfo& aBound, const uint8_t* aKey) {
  // The bound goes first: a positive result means the bound lies above the key.
  return aKeys.CompareKey(aBound.riKey, aKey, aBound.riFieldCount, aBound.riPartitial);
}
// aKey lies before a valid range start.
bool BeforeStart(const TnxBaseKeyEngine& aKeys, const TnxRangeInfo& aStart, const uint8_t* aKey) {
  if (!aStart.riValid) return false;
  const int c = CompareBound(aKeys, aStart, aKey);
  // Inclusive start 5: key 4 is before it, key 5 is not; with an exclusive start key 5 is before
  // it too.
  return c > 0 || (c == 0 && aStart.riExclusive);
}
// aKey lies after a valid range end.
bool AfterEnd(const TnxBaseKeyEngine& aKeys, const TnxRangeInfo& aEnd, const uint8_t* aKey) {
  if (!aEnd.riValid) return false;
  const int c = CompareBound(aKeys, aEnd, aKey);
  // Inclusive end 9: key 10 is after it, 9 is not; with an exclusive end 9 is after it too.
  return c < 0 || (c == 0 && aEnd.riExclusive);
}

}  // namespace

bool TnxStaticKeyBstarTreeIndexEngine::KeyCounts(TnxBaseTransaction* aTrans, const TPath& aPath,
                                                 TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter) {
  // The key filter is tested first, so a failing key reads no record.
  if (aKeyFilter && !aKeyFilter->MatchesKey(aPath.KeyBuffer())) return false;
  if (!aFilter) return true;
  // Set only when the record engine calls the iterator, to which aFilter is passed.
  bool counts = false;
  const TnxStorageRecordIterator count = [&counts](void*, TnxRefNr, PnxRecordBuffer) {
    counts = true;
    return rirContinue;
  };
  ieRecordEngine->ReadRecordForIterate(aTrans, aPath.RefNr, nullptr, count, nullptr, aFilter);
  return counts;
}

// ---- iterating ----

void TnxStaticKeyBstarTreeIndexEngine::Iterate(TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                               PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                               const TnxStorageRecordIterator& aRecIterator, void* aCookie,
                                               const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                               TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                               bool aKeepPosition) {
  // Forward: the start bound is where the walk begins.
  IterateDir(false, aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter,
             aKeyFilter, aKeepPosition);
}

void TnxStaticKeyBstarTreeIndexEngine::IterateBackward(TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                                       PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                                       const TnxStorageRecordIterator& aRecIterator, void* aCookie,
                                                       const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                       TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                                       bool aKeepPosition) {
  // Backward: the end bound is where the walk begins.
  IterateDir(true, aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter,
             aKeyFilter, aKeepPosition);
}

bool TnxStaticKeyBstarTreeIndexEngine::IterateCopying(TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                                      TnxRecordCopySink& aSink, bool aBack,
                                                      const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                      bool aKeepPosition) {
  // Classes of their own may build keys, paths or records otherwise.
  if (typeid(*this) != typeid(TnxStaticKeyBstarTreeIndexEngine) || !ieRecordEngine ||
      typeid(*ieRecordEngine) != typeid(TnxStaticRecordEngine) || (aPath && typeid(*aPath) != typeid(TPath)) ||
      aSink.RecordLength() != ieRecordEngine->breRecordLength)
    return false;
  // No callbacks and no filters: the sink alone decides how many records to take.
  IterateDir(aBack, aTrans, aPath, nullptr, {}, {}, nullptr, aRangeStart, aRangeEnd, nullptr, nullptr, aKeepPosition,
             &aSink);
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::IterateDir(bool aBack, TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                                  PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                                  const TnxStorageRecordIterator& aRecIterator, void* aCookie,
                                                  const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                  TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                                  bool aKeepPosition, TnxRecordCopySink* aSink) {
  // A walk by keys alone needs no records.
  if (aRecIterator && !ieRecordEngine)
    throw EnxStaticKeyBstarTreeIndexEngineException(nxeCapabilityNotSupported, u"%s requires a RecordEngine",
                                                    {std::u16string(aBack ? u"IterateBackward" : u"Iterate")});
  // Checked before any lock is taken or any node is read.
  CheckBounds(aRangeStart, aRangeEnd);
  std::unique_ptr<TnxBaseIndexPath> own;
  // A walk without a path uses one of its own, gone when the walk returns.
  if (!aPath) {
    own = CreateIndexPath();
    aPath = own.get();
  }
  TPath& path = OwnPathOf(*aPath);
  // The key filter passed on is null when inactive, and so is the record filter.
  aFilter = Active(aFilter);
  aKeyFilter = Active(aKeyFilter);
  // Locked before the first header read and held until return.
  TTransLock lock(aTrans);
  TTimeOutPause pause(aKeyFilter);
  // Keys in order mostly lead to records in order: the walk reads many
  // records of one block in a row, and nodes again, without the padlock.
  TnxBlockReuseScope reuse(IndexFile().BufferManager());
  // No path given: headers are read on every call, since callbacks may change the file or the
  // root.
  TReader reader(*this, aTrans);
  // Records in key order mostly share their data block with the one before.
  TnxHeldRecordBlock held;
  // Ends the walk at the end it walks toward.
  const auto done = [&] { aBack ? path.SetToBof() : path.SetToEof(); };
  // An empty tree has nothing to visit.
  if (reader.Root() == nxNoNode) return done();
  const TnxBaseKeyEngine& keys = KeyEngine();
  // Forward the range's far end is its end; backward its start.
  const TnxRangeInfo& near = aBack ? aRangeEnd : aRangeStart;
  // Forward the stop comes from the range's end, backward from its start.
  const TnxRangeInfo& far = aBack ? aRangeStart : aRangeEnd;
  // A key past the stop side of the range.
  const auto beyondFar = [&](const uint8_t* aKey) {
    return aBack ? BeforeStart(keys, aRangeStart, aKey) : AfterEnd(keys, aRangeEnd, aKey);
  };
  // A key not yet inside the range on the starting side.
  const auto beforeNear = [&](const uint8_t* aKey) {
    return aBack ? AfterEnd(keys, aRangeEnd, aKey) : BeforeStart(keys, aRangeStart, aKey);
  };
  // Whether the walk goes on from where the path already is.
  bool keep = aKeepPosition;
  if (keep) {
    // A kept position at the walk's own end, or nowhere, has nothing left.
    if (path.Position == ippUnknown || path.Position == (aBack ? ippBof : ippEof)) return done();
    // Validation may move the path to an end, hence the second test.
    ValidateIn(reader, path);
    if (path.Position == ippUnknown || path.Position == (aBack ? ippBof : ippEof)) return done();
    // At the opposite end the walk starts over as if nothing were kept.
    if (path.Position == (aBack ? ippEof : ippBof)) keep = false;
  }
  // A path of its own, so finding the bounds does not move the caller's path.
  TPath scratch(this);
  bool hasStop = false;
  uint32_t stopPage = 0;
  int32_t stopItem = 0;
  // Forward to end 9 over keys 8, 9, 9, 12, the smaller-equal search finds the last 9: its page
  // and slot end the walk.
  if (far.riValid) {
    // No key on the stop side of the range: nothing to visit.
    if (!EdgeOfRange(reader, far, !aBack, scratch, nullptr)) return done();
    // The stop is where the far bound's key lies now, before the walk starts.
    hasStop = true;
    stopPage = scratch.bpipPage;
    stopItem = scratch.bpipItem;
    // A kept position already past the range has nothing left to visit.
    if (keep && path.KeyValid && beyondFar(path.KeyBuffer())) return done();
  }
  // The near bound sets where the walk starts.
  if (near.riValid) {
    // A kept key still before the range restarts the walk at the range's first key.
    if (keep && path.KeyValid && beforeNear(path.KeyBuffer())) keep = false;
    // The range's first key, found in the scratch path.
    if (!EdgeOfRange(reader, near, aBack, scratch, nullptr)) return done();
    // A first key already past the stop means an empty range.
    if (beyondFar(scratch.KeyBuffer())) return done();
    if (!keep) {
      // The crack before the first key makes the first step answer that key itself.
      path.Assign(&scratch);
      path.Position = aBack ? ippOnCrackAfter : ippOnCrackBefore;
    }
  } else if (!keep) {
    // No near bound: the walk starts from the index's edge.
    aBack ? path.SetToEof() : path.SetToBof();
  }
  // Page and slot are compared, not keys: among duplicates only the stop's own entry ends the
  // walk.
  const auto atStop = [&] { return hasStop && path.bpipPage == stopPage && path.bpipItem == stopItem; };
  // A path on the stop key, or on the crack past it, has nothing more to visit.
  if (path.Position == (aBack ? ippBof : ippEof) ||
      ((path.Position == ippOnKey || path.Position == (aBack ? ippOnCrackBefore : ippOnCrackAfter)) && atStop()))
    return done();
  // A class of path of its own may clear more than the slot sets again.
  const bool plainPath = typeid(path) == typeid(TPath);
  // The cheap in-leaf move first; otherwise a full step, which counts chain moves and tests the
  // deadline.
  while ((plainPath && StepInLeaf(reader, path, aBack)) || Step(reader, path, nullptr, aBack, true)) {
    if (aSink) {
      const TRunEnd end =
          CopyRun(reader, path, aBack, *aSink, held, hasStop && path.bpipPage == stopPage ? int64_t{stopItem} : -1);
      // A full sink returns without ending the path, so the next call goes on after the last
      // record copied.
      if (end == TRunEnd::Full) return;
      // The stop copied: the range is done.
      if (end == TRunEnd::Stop) return done();
      continue;
    }
    // Taken before callbacks that may change the path or the index.
    const bool last = atStop();
    if (!aKeyFilter || aKeyFilter->MatchesKey(path.KeyBuffer())) {
      TnxKeyIteratorResult k = kirContinue;
      // A key iterator result other than continue or stop skips this key's record but goes on.
      if (aKeyIterator) k = aKeyIterator(aCookie, path.RefNr, path.KeyBuffer());
      // kirStop returns with the path on the current key.
      if (k == kirStop) return;
      if (k == kirContinue && aRecIterator) {
        // A buffer of the caller's: the record is read into it and the record filter is applied
        // here.
        if (aData && *aData) {
          nxReadRecordHeld(*ieRecordEngine, aTrans, path.RefNr, *aData, held);
          if ((!aFilter || aFilter->MatchesBuffer(*aData)) && aRecIterator(aCookie, path.RefNr, *aData) == rirStop)
            return;
        } else if (ieRecordEngine->ReadRecordForIterate(aTrans, path.RefNr, aData, aRecIterator, aCookie, aFilter) ==
                   rirStop) {
          return;
        }
      }
    }
    // The stop key was visited: the walk ends at its end.
    if (last) return done();
  }
}

// ---- record numbers ----

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoGet(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                                    const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                    TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                                    uint32_t& aRecNo, bool aFlipOrder) {
  // aFlipOrder counts from the range's end.
  return RecNoGetDir(aFlipOrder, aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo);
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoGetBackward(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                                            const TnxRangeInfo& aRangeStart,
                                                            const TnxRangeInfo& aRangeEnd,
                                                            TnxBaseFilterEngine* aFilter,
                                                            TnxBaseFilterEngine* aKeyFilter, uint32_t& aRecNo) {
  return RecNoGetDir(true, aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo);
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoSet(TnxBaseTransaction* aTrans, uint32_t aRecNo,
                                                    TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                    const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                    TnxBaseFilterEngine* aKeyFilter, bool aFlipOrder) {
  return RecNoSetDir(aFlipOrder, aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter);
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoSetBackward(TnxBaseTransaction* aTrans, uint32_t aRecNo,
                                                            TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                            const TnxRangeInfo& aRangeEnd,
                                                            TnxBaseFilterEngine* aFilter,
                                                            TnxBaseFilterEngine* aKeyFilter) {
  return RecNoSetDir(true, aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter);
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoGetDir(bool aBack, TnxBaseTransaction* aTrans,
                                                       TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                       const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                       TnxBaseFilterEngine* aKeyFilter, uint32_t& aRecNo) {
  // Zero until a count is made, also for every early return.
  aRecNo = 0;
  CheckBounds(aRangeStart, aRangeEnd);
  aFilter = Active(aFilter);
  aKeyFilter = Active(aKeyFilter);
  // A record filter needs records to test.
  if (aFilter && !ieRecordEngine)
    throw EnxStaticKeyBstarTreeIndexEngineException(
        nxeCapabilityNotSupported, u"%s requires a RecordEngine if a filter is active", {std::u16string(u"RecNoGet")});
  // The path is checked as this engine's before any state is read.
  TPath& path = OwnPathOf(aPath);
  // Counting is not a cursor step: the filter's time-out check is paused.
  TTimeOutPause pause(aKeyFilter);
  TReader reader(*this, aTrans);
  // The count goes by the path's current leaf and slot, so it is validated first.
  ValidateIn(reader, path);
  // A path not on a record answers its state as the error.
  if (const uint32_t state = path.CheckCurrentState()) return state;
  // A path with no key cannot be placed against the range.
  if (!path.KeyValid) return nxeNoCurrentRecord;
  // A key outside the range counts as before its start or after its end.
  if (BeforeStart(KeyEngine(), aRangeStart, path.KeyBuffer())) return nxeAtBeginningOfTable;
  if (AfterEnd(KeyEngine(), aRangeEnd, path.KeyBuffer())) return nxeAtEndOfTable;
  TPath scratch(this);
  const TnxRangeInfo& near = aBack ? aRangeEnd : aRangeStart;
  // The count starts at the range's first key, on the crack before it so that key is counted.
  if (near.riValid) {
    // No key on the near side: the path cannot be in the range.
    if (!EdgeOfRange(reader, near, aBack, scratch, aKeyFilter)) return aBack ? nxeAtBeginningOfTable : nxeAtEndOfTable;
    scratch.Position = aBack ? ippOnCrackAfter : ippOnCrackBefore;
  } else {
    aBack ? scratch.SetToEof() : scratch.SetToBof();
  }
  uint32_t counted = 0;
  // With filters each key is stepped over and tested: keys a, b, c with the path on c and a, c
  // passing count 2.
  if (aFilter || aKeyFilter) {
    while (Step(reader, scratch, nullptr, aBack, true)) {
      if (KeyCounts(aTrans, scratch, aFilter, aKeyFilter)) ++counted;
      // Page and slot, so among duplicates only the path's own entry ends the count.
      if (scratch.bpipPage == path.bpipPage && scratch.bpipItem == path.bpipItem) break;
    }
  } else {
    // Whole leaves by their counts.
    uint32_t block;
    // The slot to count from in the current leaf.
    int64_t item;
    // From the index's edge, the edge leaf whole.
    if (scratch.Position == (aBack ? ippEof : ippBof)) {
      block = EdgeLeaf(reader, aBack);
      // INT64_MAX is pulled to the last slot by the min below.
      item = aBack ? INT64_MAX : 0;
    } else {
      block = scratch.bpipPage;
      item = scratch.bpipItem;
    }
    for (;;) {
      const uint8_t* node = reader.ReadLeaf(block);
      const int64_t first = First(node), last = first + Count(node) - 1;
      // Keys removed since may put the start outside the window; it is pulled into it.
      const int64_t from = aBack ? std::min(item, last) : std::max(item, first);
      // The path's leaf: only the slots up to the path are counted.
      if (block == path.bpipPage) {
        // Forward from slot 2 to a path on slot 6 counts 5.
        const int64_t n = aBack ? from - path.bpipItem + 1 : path.bpipItem - from + 1;
        if (n > 0) counted += static_cast<uint32_t>(n);
        break;
      }
      // Every slot of the window from the start onward.
      const int64_t n = aBack ? from - first + 1 : last - from + 1;
      if (n > 0) counted += static_cast<uint32_t>(n);
      const uint32_t to = aBack ? Prev(node) : Next(node);
      // A chain that ends before the path's leaf gives the count so far.
      if (to == nxNoNode) break;
      // Counts the move and tests the deadline, guarding against a chain cycle.
      reader.NextLeaf(to, true);
      block = to;
      item = aBack ? INT64_MAX : 0;
    }
  }
  // The count is 1 for the range's first key.
  aRecNo = counted;
  return 0;
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RecNoSetDir(bool aBack, TnxBaseTransaction* aTrans, uint32_t aRecNo,
                                                       TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                       const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                       TnxBaseFilterEngine* aKeyFilter) {
  // The path is checked as this engine's before anything else.
  TPath& path = OwnPathOf(aPath);
  CheckBounds(aRangeStart, aRangeEnd);
  const auto done = [&] { aBack ? path.SetToBof() : path.SetToEof(); };
  // Number 0 names no record: the path goes to Bof.
  if (aRecNo == 0) {
    path.SetToBof();
    return nxeAtBeginningOfTable;
  }
  aFilter = Active(aFilter);
  aKeyFilter = Active(aKeyFilter);
  // A record filter needs records to test.
  if (aFilter && !ieRecordEngine)
    throw EnxStaticKeyBstarTreeIndexEngineException(
        nxeCapabilityNotSupported, u"%s requires a RecordEngine if a filter is active", {std::u16string(u"RecNoSet")});
  try {
    TTimeOutPause pause(aKeyFilter);
    TReader reader(*this, aTrans);
    // An empty tree: the path at its end, and its state as the answer.
    if (reader.Root() == nxNoNode) {
      done();
      return path.CheckCurrentState();
    }
    const TnxRangeInfo& near = aBack ? aRangeEnd : aRangeStart;
    const TnxRangeInfo& far = aBack ? aRangeStart : aRangeEnd;
    bool hasStop = false;
    uint32_t stopPage = 0;
    int64_t stopItem = 0;
    // The path itself finds the stop key here; the near bound then moves it again.
    if (far.riValid) {
      // No key on the stop side: the range is empty.
      if (!EdgeOfRange(reader, far, !aBack, path, nullptr)) {
        done();
        return path.CheckCurrentState();
      }
      hasStop = true;
      stopPage = path.bpipPage;
      stopItem = path.bpipItem;
    }
    if (near.riValid) {
      // A range whose first key lies beyond its last one holds nothing.
      if (!EdgeOfRange(reader, near, aBack, path, aKeyFilter) ||
          (aBack ? BeforeStart(KeyEngine(), aRangeStart, path.KeyBuffer())
                 : AfterEnd(KeyEngine(), aRangeEnd, path.KeyBuffer()))) {
        done();
        return path.CheckCurrentState();
      }
      // On the crack before the first key, so the first step counts that key.
      path.Position = aBack ? ippOnCrackAfter : ippOnCrackBefore;
    } else {
      aBack ? path.SetToEof() : path.SetToBof();
    }
    // Counts down to zero on the key the number names.
    uint32_t remaining = aRecNo;
    if (aFilter || aKeyFilter) {
      // A class of path of its own may clear more than the slot sets again.
  const bool plainPath = typeid(path) == typeid(TPath);
  while ((plainPath && StepInLeaf(reader, path, aBack)) || Step(reader, path, nullptr, aBack, true)) {
        // Taken before the counting, so the stop key itself still counts.
        const bool last = hasStop && path.bpipPage == stopPage && path.bpipItem == stopItem;
        // The key reached by the count keeps the path and answers 0.
        if (KeyCounts(aTrans, path, aFilter, aKeyFilter) && --remaining == 0) return 0;
        // The stop key reached without the count done: past the range.
        if (last) break;
      }
      // The number exceeds the keys in range: the path at its end, with its state.
      done();
      return path.CheckCurrentState();
    }
    uint32_t block;
    int64_t item;
    // From the index's edge, the edge leaf whole.
    if (path.Position == (aBack ? ippEof : ippBof)) {
      block = EdgeLeaf(reader, aBack);
      // INT64_MAX is pulled to the last slot by the min below.
      item = aBack ? INT64_MAX : 0;
    } else {
      block = path.bpipPage;
      item = path.bpipItem;
    }
    for (;;) {
      const uint8_t* node = reader.ReadLeaf(block);
      const int64_t first = First(node), last = first + Count(node) - 1;
      // Keys removed since may put the start outside the window; it is pulled into it.
      const int64_t from = aBack ? std::min(item, last) : std::max(item, first);
      // The slots of this leaf still ahead, the start one included.
      const int64_t avail = aBack ? from - first + 1 : last - from + 1;
      const bool stopLeaf = hasStop && block == stopPage;
      if (avail > 0) {
        // Forward from slot 3 with 7 ahead and 4 left, the target is slot 6.
        const int64_t n = std::min<int64_t>(remaining, avail);
        const int64_t target = aBack ? from - n + 1 : from + n - 1;
        // A target past the stop lies outside the range.
        if (stopLeaf && (aBack ? target < stopItem : target > stopItem)) break;
        remaining -= static_cast<uint32_t>(n);
        if (remaining == 0) {
          // The counted slot; SetOnSlot leaves the path on that key.
          SetOnSlot(path, node, static_cast<uint32_t>(target));
          return 0;
        }
      }
      // The stop's leaf is the last; the chain is not followed past it.
      if (stopLeaf) break;
      const uint32_t to = aBack ? Prev(node) : Next(node);
      // The chain ends with the count not done.
      if (to == nxNoNode) break;
      reader.NextLeaf(to, true);
      block = to;
      // A new leaf starts from its own edge.
      item = aBack ? INT64_MAX : 0;
    }
    done();
    return path.CheckCurrentState();
  } catch (...) {
    // Any raise leaves the path at Bof before it goes on.
    path.SetToBof();
    throw;
  }
}

// ---- estimates ----

uint32_t TnxStaticKeyBstarTreeIndexEngine::EstimateRecordCount(TnxBaseTransaction* aTrans,
                                                               const TnxRangeInfo& aRangeStart,
                                                               const TnxRangeInfo& aRangeEnd, uint32_t& aRecordCount,
                                                               bool aFlipOrder) {
  // A flipped count is the same count with the bounds swapped.
  if (aFlipOrder) return EstimateRecordCount(aTrans, aRangeEnd, aRangeStart, aRecordCount, false);
  aRecordCount = 0;
  CheckBounds(aRangeStart, aRangeEnd);
  TReader reader(*this, aTrans);
  // One path on the range's first key, one on its last.
  TPath a(this), b(this);
  // No key from the start onward: nothing in range.
  if (!EdgeOfRange(reader, aRangeStart, false, a, nullptr)) return 0;
  if (!EdgeOfRange(reader, aRangeEnd, true, b, nullptr)) return 0;
  // Both in one leaf: slots 2 to 6 give exactly 5; ends crossed give 0.
  if (a.bpipPage == b.bpipPage) {
    const int64_t n = int64_t{b.bpipItem} - a.bpipItem + 1;
    aRecordCount = n > 0 ? static_cast<uint32_t>(n) : 0;
    return 0;
  }
  // Whole keys, then tie RefNrs, tell which path comes first.
  int c = KeyEngine().CompareKey(a.KeyBuffer(), b.KeyBuffer(), 0, 0);
  if (c == 0) {
    const TnxRefNr ra = PathTieRef(a), rb = PathTieRef(b);
    c = ra < rb ? -1 : (ra > rb ? 1 : 0);
  }
  // A first key after the last means an empty range.
  if (c > 0) return 0;
  // Both ways down, with every node's slot, first slot and count.
  std::vector<TNodeEntry> levelsA, levelsB;
  // Both keys are searched again, this time keeping every node passed.
  for (auto [path, levels] : {std::pair{&a, &levelsA}, std::pair{&b, &levelsB}}) {
    const TNavSearch search{path->KeyBuffer(), PathTieRef(*path), 0, 0,
                            ieAddKeyRefsToKeys ? TNavSearch::TMode::ByKeyAndRef : TNavSearch::TMode::Stop};
    const uint32_t leaf = DescendNav(reader, search, levels);
    const uint8_t* node = reader.ReadLeaf(leaf);
    uint32_t slot;
    SearchNav(node, search, slot);
    // The leaf's entry keeps its window and the key's slot.
    levels->push_back({leaf, First(node), Count(node), slot});
  }
  // Two ways down of different length cannot both belong to one sound tree.
  if (levelsA.size() != levelsB.size()) RaiseDamaged(levelsA.back().Block);
  // Key and page counts come from the index header.
  const double keys = reader.Header().GetIndexKeyCount();
  const double pages = reader.Header().GetIndexPageCount();
  const double maxLeaf = ieMaxLeafNodeKeyCount, maxInternal = ieMaxInternalNodeKeyCount;
  // The number of internal levels above the leaves.
  const size_t depth = levelsA.size() - 1;
  // The root's child pointers, Count + 1.
  const double children = levelsA.front().Count;
  // The average fill of the leaves, from the counts the header keeps. Small
  // or damaged counts give no usable figure: full leaves are assumed then.
  double fill = 1;
  const auto fillFrom = [&](double aDenominator) {
    if (aDenominator > 0) fill = keys / aDenominator;
  };
  // One leaf: its fill is keys over its capacity.
  if (depth == 0) {
    fillFrom(maxLeaf);
  } else if (depth == 1) {
    // A root over leaves: pages less the root are leaves; 300 keys in 4 pages with 100 per leaf
    // give fill 1.
    fillFrom((pages - 1) * maxLeaf);
  } else if (depth == 2) {
    // Root and its children are internal; the other pages are leaves.
    fillFrom((pages - 1 - children) * maxLeaf);
  } else {
    // Deeper trees: an internal fill is guessed, the internal nodes it implies are counted, and a
    // new guess comes from the pages left; at most 50 rounds.
    double cf = 0.5, next = 0.5, level = children;
    for (int round = 0; round < 50; ++round) {
      double nodes = children + 1;
      level = children + 1;
      for (size_t i = 0; i + 2 < depth; ++i) {
        level *= (maxInternal + 1) * cf;
        nodes += level;
      }
      next = std::pow((pages - nodes) / children, 1.0 / static_cast<double>(depth - 1)) / (maxInternal + 1);
      // A fill that is not a finite positive number stops the rounds.
      if (!std::isfinite(next) || next <= 0) break;
      // Two guesses within 0.0001 end the rounds.
      const bool converged = std::fabs(cf - next) < 0.0001;
      cf = next;
      if (converged) break;
    }
    // The leaf fill is keys over the leaf capacity of the level reached.
    if (std::isfinite(next) && next > 0) fillFrom(maxLeaf * level * next * (maxInternal + 1));
  }
  // A fill outside (0, 1] is taken as full leaves.
  if (!std::isfinite(fill) || fill <= 0 || fill > 1) fill = 1;
  // Entries between the two ways down and beside them, each weighted by
  // the keys under it. Above the leaves a slot names the subtree the way
  // down takes, which the level below has counted already.
  double between = 1, outside = 0, weight = 1;
  // From the leaves up, so each level's weight comes from the one below it.
  for (size_t i = levelsA.size(); i-- > 0;) {
    const TNodeEntry& ea = levelsA[i];
    const TNodeEntry& eb = levelsB[i];
    const bool leaf = i == depth;
    // The slots taken, converted to double for the weighting.
    const double sa = ea.Slot, sb = eb.Slot;
    // A leaf slot is one key: B itself is the 1 between starts with.
    const double own = leaf ? 1 : 0;
    // One node for both: entries strictly between the two slots, with the leaf level also counting
    // B's own key.
    if (ea.Block == eb.Block)
      between += std::max(0.0, sb - sa - 1 + own) * weight;
    else
      between += ((ea.First + ea.Count - sa - 1 + own) + (sb - eb.First)) * weight;
    // Entries before A's slot in its node and after B's slot in its node.
    outside += ((sa - ea.First) + (eb.First + eb.Count - 1 - sb)) * weight;
    // A leaf entry weighs one key; on the level above, maxLeaf × fill keys, 100 × 0.5 gives 50;
    // each level higher multiplies by maxInternal × fill.
    weight = leaf ? maxLeaf * fill : weight * maxInternal * fill;
  }
  // The range's share of the key count: between 60 and outside 140 over 1000 keys estimate 300.
  const double estimate = std::floor(between * keys / (between + outside));
  // Never below 0 nor above the key count.
  aRecordCount = static_cast<uint32_t>(std::clamp(estimate, 0.0, keys));
  return 0;
}

TnxRefNr TnxStaticKeyBstarTreeIndexEngine::SeqAccessLookup(TnxBaseTransaction* aTrans, TnxRefNr aCacheRefNr,
                                                           TnxBaseIndexPath* aPath) {
  // Only an index of cache sequential access, with a key of at least 8 bytes, is searched;
  // otherwise 0.
  if (!ieIsCacheSeqAccess || KeyEngine().KeyLength() < 8) return 0;
  // The cache RefNr fills the key's first eight bytes, the rest stays zero.
  std::vector<uint8_t> key(KeyEngine().KeyLength(), 0);
  platform::StoreU64(key.data(), static_cast<uint64_t>(aCacheRefNr));
  TPath scratch(this);
  TPath* path = &scratch;
  // The caller's path is moved only when it belongs to this engine; otherwise a scratch path
  // searches.
  if (aPath && aPath->IndexEngine() == this) path = &OwnPathOf(*aPath);
  // skaAnyEqual stops on an equal key; its RefNr answers, 0 when none.
  return FindKey(aTrans, key.data(), 0, 0, 0, *path, skaAnyEqual, nullptr) ? path->RefNr : 0;
}

}  // namespace revurov
