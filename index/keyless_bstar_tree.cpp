/*
 * Runs a B*-tree index whose node slots hold only 64-bit record numbers and no key bytes, so each
 * comparison fetches an entry's key by its record number. That key comes from the indices engine's
 * current key when the record is in flight in the same transaction, and otherwise from the key
 * cache of the path in ieCachePath. Each public operation wraps the base-class operation in a
 * TKeyCacheUse, which opens a path's key cache, points ieCachePath at it and sets the walk flag,
 * then restores both when the operation ends. Insertion also records the key being inserted, so
 * CopySlotKey can return it for that record number.
 */
#include "index/keyless_bstar_tree.h"

#include <string>

#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/keys/key_engine.h"
#include "index/bstar_node.h"
#include "index/bulk_build_keyless.h"
#include "index/keyless_bstar_tree_path.h"
#include "index/keyless_key_cache.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

using platform::LoadU64;
using namespace bstar_node;

namespace {

// Climbs the descriptor's parents to the first table descriptor and returns its class name, or an
// empty string when no parent is a table.
std::u16string TableClassOf(TnxBaseIndicesDescriptor& aDescriptor) {
  for (TnxDictionaryItem* item = aDescriptor.ParentItem(); item; item = item->ParentItem())
    if (auto* table = dynamic_cast<TnxBaseTableDescriptor*>(item)) return std::u16string(table->ClassName());
  return u"";
}

// Reduces a key engine comparison to -1, 0 or 1, the range the record-number comparison also
// returns.
int BstarTreeSign(int aValue) { return aValue < 0 ? -1 : (aValue > 0 ? 1 : 0); }

}  // namespace

// Leaves and internal nodes keep their slots at different offsets, so the leaf flag picks the
// offset table; the bytes at that offset are the record number.
TnxRefNr TnxKeylessBstarTreeIndexEngine::SlotRefNr(const uint8_t* aNode, bool aLeaf, uint32_t aSlot) const noexcept {
  return static_cast<TnxRefNr>(
      LoadU64(aNode + (aLeaf ? ieLeafNodeKeyOffset[aSlot] : ieInternalNodeKeyOffset[aSlot])));
}

// The key cache of one operation's path, open while the operation runs and
// emptied when it ends, however it ends. Without a path of this engine the
// engine's own path serves, or a fresh one when that is busy.
class TnxKeylessBstarTreeIndexEngine::TKeyCacheUse {
public:
  // The previous cache path and walk flag are saved so a nested operation gives its caller's
  // setting back when it ends.
  TKeyCacheUse(TnxKeylessBstarTreeIndexEngine& aEngine, TnxBaseIndexPath* aPath, TnxBaseTransaction* aTrans,
               bool aWalk)
      : kuEngine(aEngine), kuSavedPath(aEngine.ieCachePath), kuSavedWalk(aEngine.ieWalk) {
    TnxKeylessBstarTreeIndexPath* path = nullptr;
    // A given path is used only when it belongs to this engine and is of the keyless path class;
    // any other falls back to the engine's own path.
    if (aPath && aPath->IndexEngine() == &aEngine) path = dynamic_cast<TnxKeylessBstarTreeIndexPath*>(aPath);
    if (!path) {
      // The engine's own path is made on first need and kept for later operations.
      if (!aEngine.ieOwnPath) aEngine.ieOwnPath = NewPath(aEngine);
      // A nonzero depth means the own path's cache is already open for an outer operation, so a
      // temporary path owned by this object serves instead and is freed with it.
      if (aEngine.ieOwnPath->KeyCacheDepth() == 0) {
        path = aEngine.ieOwnPath.get();
      } else {
        kuTemp = NewPath(aEngine);
        path = kuTemp.get();
      }
    }
    path->BeginKeyCache(aTrans);
    kuPath = path;
    aEngine.ieCachePath = path;
    aEngine.ieWalk = aWalk;
  }
  ~TKeyCacheUse() {
    // This runs in the destructor body, before kuTemp is destroyed, so a temporary path is still
    // alive when its cache is closed.
    kuPath->EndKeyCache();
    kuEngine.ieCachePath = kuSavedPath;
    kuEngine.ieWalk = kuSavedWalk;
  }
  TKeyCacheUse(const TKeyCacheUse&) = delete;
  // A path of the engine's own class.
  static std::unique_ptr<TnxKeylessBstarTreeIndexPath> NewPath(TnxKeylessBstarTreeIndexEngine& aEngine) {
    // The static_cast holds because this class's CreateIndexPath makes a
    // TnxKeylessBstarTreeIndexPath.
    return std::unique_ptr<TnxKeylessBstarTreeIndexPath>(
        static_cast<TnxKeylessBstarTreeIndexPath*>(aEngine.CreateIndexPath().release()));
  }
  TKeyCacheUse& operator=(const TKeyCacheUse&) = delete;

private:
  TnxKeylessBstarTreeIndexEngine& kuEngine;
  TnxKeylessBstarTreeIndexPath* kuSavedPath;
  bool kuSavedWalk;
  std::unique_ptr<TnxKeylessBstarTreeIndexPath> kuTemp;
  TnxKeylessBstarTreeIndexPath* kuPath = nullptr;
};

TnxKeylessBstarTreeIndexEngine::TnxKeylessBstarTreeIndexEngine(const TnxSubEngineArgs& aArgs)
    : TnxStaticKeyBstarTreeIndexEngine(aArgs, true) {
  // Without a record engine, or for a cache table, construction throws nxeCapabilityNotSupported;
  // the cache-table message names the table's class from TableClassOf.
  if (!ieRecordEngine)
    throw EnxKeylessBstarTreeIndexEngineException(nxeCapabilityNotSupported, u"%s requires a RecordEngine",
                                                  {std::u16string(ClassName())});
  if (IndicesEngine().IsCache())
    throw EnxKeylessBstarTreeIndexEngineException(nxeCapabilityNotSupported, u"%s is not supported for cache tables",
                                                  {TableClassOf(IndicesEngine().Descriptor())});
}

// The tag form skips both checks above.
TnxKeylessBstarTreeIndexEngine::TnxKeylessBstarTreeIndexEngine(const TnxSubEngineArgs& aArgs, TForCacheTables)
    : TnxStaticKeyBstarTreeIndexEngine(aArgs, true) {}

TnxKeylessBstarTreeIndexEngine::~TnxKeylessBstarTreeIndexEngine() = default;

// Always throws, with aCode and the record number in the message.
void TnxKeylessBstarTreeIndexEngine::RaiseKeyNotBuilt(uint32_t aCode, TnxRefNr aRefNr) const {
  throw EnxKeylessBstarTreeIndexEngineException(aCode, u"The key of record %d cannot be built", {aRefNr});
}

// Accepts every descriptor; nothing is checked.
void TnxKeylessBstarTreeIndexEngine::CheckValidFromDescriptor(TnxDictionaryItem& /*aDescriptor*/) {}

// ---- entry keys ----

int TnxKeylessBstarTreeIndexEngine::CompareEntryRefs(TnxRefNr aSearch, TnxRefNr aEntry) const {
  return aSearch < aEntry ? -1 : (aSearch > aEntry ? 1 : 0);
}

TnxKeylessBstarTreeIndexPath& TnxKeylessBstarTreeIndexEngine::CachePath() const {
  // Entry keys exist only inside an operation that opened a key cache, so a lookup outside one
  // throws nxeInvalidParameter.
  if (!ieCachePath)
    throw EnxKeylessBstarTreeIndexEngineException(nxeInvalidParameter, u"An entry key is needed outside an operation");
  return *ieCachePath;
}

bool TnxKeylessBstarTreeIndexEngine::InFlight(TnxRefNr aRefNr) const noexcept {
  const TnxBaseIndicesEngine& indices = IndicesEngine();
  // In flight means the indices engine holds a current key for exactly this record number, in the
  // transaction the cache path was opened for; that key is then used instead of the cache.
  return indices.CurrentKey() && indices.CurrentRefNr() == aRefNr && ieCachePath &&
         indices.CurrentTrans() == ieCachePath->KeyCacheTrans();
}

int TnxKeylessBstarTreeIndexEngine::CompareKeyToEntry(const uint8_t* aKey, int32_t aFieldCount, int32_t aPartialLen,
                                                      TnxRefNr aRefNr) const {
  // The in-flight key is compared directly and reduced to a sign, matching what the cached
  // comparisons return.
  if (InFlight(aRefNr))
    return BstarTreeSign(KeyEngine().CompareKey(aKey, IndicesEngine().CurrentKey(), aFieldCount, aPartialLen));
  // A field count and partial length of 0 both mean the whole key, which the path compares without
  // the partial form.
  if (aFieldCount == 0 && aPartialLen == 0) return CachePath().CompareKeyToRef(aKey, aRefNr);
  return CachePath().CompareKeyToRefPartial(aKey, aFieldCount, aPartialLen, aRefNr);
}

int TnxKeylessBstarTreeIndexEngine::CompareToEntryByRef(const uint8_t* aKey, int32_t aFieldCount, int32_t aPartialLen,
                                                        TnxRefNr aRefNr, TnxRefNr aSearchRef) const {
  const int c = CompareKeyToEntry(aKey, aFieldCount, aPartialLen, aRefNr);
  // Record numbers break ties only between equal keys; for example, equal keys with aSearchRef 7
  // against entry 9 give -1, ordering the search before that entry.
  return c != 0 ? c : CompareEntryRefs(aSearchRef, aRefNr);
}

const uint8_t* TnxKeylessBstarTreeIndexEngine::EntryKey(bool aDontCreate, TnxRefNr aRefNr) const {
  if (InFlight(aRefNr)) return IndicesEngine().CurrentKey();
  return CachePath().KeyForRef(aDontCreate, aRefNr);
}

void TnxKeylessBstarTreeIndexEngine::CopyEntryKey(TnxRefNr aRefNr, uint8_t* aKey) const {
  if (InFlight(aRefNr)) return KeyEngine().CopyKey(IndicesEngine().CurrentKey(), aKey);
  CachePath().CopyKeyForRef(aKey, aRefNr);
}

// ---- node hooks ----

bool TnxKeylessBstarTreeIndexEngine::SearchNode(const uint8_t* aNode, TSearch aSearch, uint32_t& aSlot) const {
  const bool leaf = Kind(aNode) == nxnkLeaf;
  const uint8_t* search = ieSearchKey.data();
  // The search key's record number sits right after its ieDescKeyLength key bytes in ieSearchKey.
  const auto searchRef = static_cast<TnxRefNr>(LoadU64(search + ieDescKeyLength));
  // Leaf entries start at First(aNode), internal ones at 0; lo is signed so an empty node gives
  // the empty range lo to lo - 1.
  const int64_t lo = leaf ? First(aNode) : 0;
  return SearchSlots(lo, lo + Count(aNode) - 1, TEqualGoes::Stop, [&](uint32_t aAt) {
    const TnxRefNr ref = SlotRefNr(aNode, leaf, aAt);
    if (aSearch == TSearch::ByKeyAndRef) return CompareToEntryByRef(search, 0, 0, ref, searchRef);
    int c = CompareKeyToEntry(search, 0, 0, ref);
    // ByKey compares keys only; NullOnly adds the record number only when the entry's key holds a
    // null, so equal keys without nulls stop the search; the remaining modes break ties by record
    // number.
    if (c == 0 && aSearch != TSearch::ByKey &&
        !(aSearch == TSearch::NullOnly && !KeyEngine().KeyContainsNulls(EntryKey(true, ref))))
      c = CompareEntryRefs(searchRef, ref);
    return c;
  }, aSlot);
}

bool TnxKeylessBstarTreeIndexEngine::SearchNav(const uint8_t* aNode, const TNavSearch& aSearch,
                                               uint32_t& aSlot) const {
  const bool leaf = Kind(aNode) == nxnkLeaf;
  const int64_t lo = leaf ? First(aNode) : 0;
  // Equal entries go the way the search asks, and only ByKeyAndRef uses the record number; the
  // other modes may compare part of a key.
  return SearchSlots(lo, lo + Count(aNode) - 1, aSearch.Goes(), [&](uint32_t aAt) {
    const TnxRefNr ref = SlotRefNr(aNode, leaf, aAt);
    if (aSearch.Mode == TNavSearch::TMode::ByKeyAndRef)
      return CompareToEntryByRef(aSearch.Key, aSearch.FieldCount, aSearch.PartialLen, ref, aSearch.RefNr);
    return CompareKeyToEntry(aSearch.Key, aSearch.FieldCount, aSearch.PartialLen, ref);
  }, aSlot);
}

void TnxKeylessBstarTreeIndexEngine::CopySlotKey(TnxBaseIndexPath& aPath, const uint8_t* /*aNode*/,
                                                 uint32_t /*aSlot*/) const {
  // Node and slot are unused because the path's RefNr names the entry; during an insert, the entry
  // with the inserting record number gets the key passed to InsertKey.
  if (ieInsertKey && aPath.RefNr == ieInsertRefNr) return KeyEngine().CopyKey(ieInsertKey, aPath.KeyBuffer());
  // A walk needs no key of the entries it has left: one cached key at a
  // time, however long the walk.
  if (ieWalk && CachePath().KeyCache()) CachePath().KeyCache()->Clear();
  CopyEntryKey(aPath.RefNr, aPath.KeyBuffer());
}

void TnxKeylessBstarTreeIndexEngine::WriteLeafSlot(PnxBlock aLeaf, uint32_t aSlot, const uint8_t* /*aKey*/,
                                                   TnxRefNr aRefNr) {
  // Only the record number is written; the key is never stored in the tree.
  platform::StoreU64(aLeaf + ieLeafNodeKeyOffset[aSlot], static_cast<uint64_t>(aRefNr));
}

// ---- operations: each inside its path's key cache ----

bool TnxKeylessBstarTreeIndexEngine::InsertKey(TnxBaseTransaction& aTrans, const uint8_t* aKey, TnxRefNr aRefNr,
                                               TnxRefNr aCacheRefNr, TnxBaseIndexPath* aPath) {
  // The cache scope is declared before the guard, so it opens before ieInsertKey is set and closes
  // after the guard clears it.
  TKeyCacheUse use(*this, aPath, &aTrans, false);
  struct TInsertKey {
    TnxKeylessBstarTreeIndexEngine& Engine;
    // Clears ieInsertKey on every exit, a throw included, so later CopySlotKey calls cannot return
    // a stale key; ieInsertRefNr is read only while ieInsertKey is set.
    ~TInsertKey() { Engine.ieInsertKey = nullptr; }
  } insertKey{*this};
  ieInsertKey = aKey;
  ieInsertRefNr = aRefNr;
  return TnxStaticKeyBstarTreeIndexEngine::InsertKey(aTrans, aKey, aRefNr, aCacheRefNr, aPath);
}

bool TnxKeylessBstarTreeIndexEngine::DeleteKey(TnxBaseTransaction& aTrans, const uint8_t* aKey, TnxRefNr aRefNr,
                                               TnxRefNr aCacheRefNr, TnxBaseIndexPath* aPath) {
  // Without walk mode CopySlotKey leaves the cache alone, so keys loaded during the deletion stay
  // cached until it ends.
  TKeyCacheUse use(*this, aPath, &aTrans, false);
  return TnxStaticKeyBstarTreeIndexEngine::DeleteKey(aTrans, aKey, aRefNr, aCacheRefNr, aPath);
}

std::unique_ptr<TnxBaseBulkBuilder> TnxKeylessBstarTreeIndexEngine::CreateBulkBuilder(TnxBaseTransaction& aTrans) {
  return std::make_unique<TnxKeylessBstarTreeIndexBulkBuilder>(aTrans, *this);
}

std::unique_ptr<TnxBaseIndexPath> TnxKeylessBstarTreeIndexEngine::CreateIndexPath() {
  // Every path this engine makes is a keyless path, which TKeyCacheUse::NewPath relies on.
  return std::make_unique<TnxKeylessBstarTreeIndexPath>(this);
}

void TnxKeylessBstarTreeIndexEngine::ValidateIndexPath(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath) {
  TKeyCacheUse use(*this, &aPath, aTrans, false);
  TnxStaticKeyBstarTreeIndexEngine::ValidateIndexPath(aTrans, aPath);
}

bool TnxKeylessBstarTreeIndexEngine::FindKey(TnxBaseTransaction* aTrans, const uint8_t* aKey, int32_t aFieldCount,
                                             int32_t aPartialLen, TnxRefNr aRefNr, TnxBaseIndexPath& aPath,
                                             TnxSearchKeyAction aAction, TnxBaseFilterEngine* aKeyFilter) {
  TKeyCacheUse use(*this, &aPath, aTrans, false);
  return TnxStaticKeyBstarTreeIndexEngine::FindKey(aTrans, aKey, aFieldCount, aPartialLen, aRefNr, aPath, aAction,
                                                   aKeyFilter);
}

bool TnxKeylessBstarTreeIndexEngine::NextKey(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                             TnxBaseFilterEngine* aKeyFilter) {
  // Stepping runs as a walk: CopySlotKey empties the cache before each key it loads.
  TKeyCacheUse use(*this, &aPath, aTrans, true);
  return TnxStaticKeyBstarTreeIndexEngine::NextKey(aTrans, aPath, aKeyFilter);
}

bool TnxKeylessBstarTreeIndexEngine::PrevKey(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                             TnxBaseFilterEngine* aKeyFilter) {
  TKeyCacheUse use(*this, &aPath, aTrans, true);
  return TnxStaticKeyBstarTreeIndexEngine::PrevKey(aTrans, aPath, aKeyFilter);
}

void TnxKeylessBstarTreeIndexEngine::Iterate(TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                             PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                             const TnxStorageRecordIterator& aRecIterator, void* aCookie,
                                             const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                             TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                             bool aKeepPosition) {
  // aPath may be null here; the cache then runs on the engine's own path or on a temporary one.
  TKeyCacheUse use(*this, aPath, aTrans, true);
  TnxStaticKeyBstarTreeIndexEngine::Iterate(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart,
                                            aRangeEnd, aFilter, aKeyFilter, aKeepPosition);
}

void TnxKeylessBstarTreeIndexEngine::IterateBackward(TnxBaseTransaction* aTrans, TnxBaseIndexPath* aPath,
                                                     PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                                     const TnxStorageRecordIterator& aRecIterator, void* aCookie,
                                                     const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                     TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                                     bool aKeepPosition) {
  TKeyCacheUse use(*this, aPath, aTrans, true);
  TnxStaticKeyBstarTreeIndexEngine::IterateBackward(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie,
                                                    aRangeStart, aRangeEnd, aFilter, aKeyFilter, aKeepPosition);
}

uint32_t TnxKeylessBstarTreeIndexEngine::RecNoGet(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                                  const TnxRangeInfo& aRangeStart, const TnxRangeInfo& aRangeEnd,
                                                  TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                                  uint32_t& aRecNo, bool aFlipOrder) {
  TKeyCacheUse use(*this, &aPath, aTrans, true);
  return TnxStaticKeyBstarTreeIndexEngine::RecNoGet(aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter,
                                                    aRecNo, aFlipOrder);
}

uint32_t TnxKeylessBstarTreeIndexEngine::RecNoSet(TnxBaseTransaction* aTrans, uint32_t aRecNo,
                                                  TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                  const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                  TnxBaseFilterEngine* aKeyFilter, bool aFlipOrder) {
  TKeyCacheUse use(*this, &aPath, aTrans, true);
  return TnxStaticKeyBstarTreeIndexEngine::RecNoSet(aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter,
                                                    aKeyFilter, aFlipOrder);
}

uint32_t TnxKeylessBstarTreeIndexEngine::RecNoGetBackward(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath,
                                                          const TnxRangeInfo& aRangeStart,
                                                          const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                          TnxBaseFilterEngine* aKeyFilter, uint32_t& aRecNo) {
  // RecNoGet opens the cache scope itself, so none is opened here.
  return RecNoGet(aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, true);
}

uint32_t TnxKeylessBstarTreeIndexEngine::RecNoSetBackward(TnxBaseTransaction* aTrans, uint32_t aRecNo,
                                                          TnxBaseIndexPath& aPath, const TnxRangeInfo& aRangeStart,
                                                          const TnxRangeInfo& aRangeEnd, TnxBaseFilterEngine* aFilter,
                                                          TnxBaseFilterEngine* aKeyFilter) {
  return RecNoSet(aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, true);
}

uint32_t TnxKeylessBstarTreeIndexEngine::EstimateRecordCount(TnxBaseTransaction* aTrans,
                                                             const TnxRangeInfo& aRangeStart,
                                                             const TnxRangeInfo& aRangeEnd, uint32_t& aRecordCount,
                                                             bool aFlipOrder) {
  // No path is given, so the engine's own path or a temporary one carries the cache.
  TKeyCacheUse use(*this, nullptr, aTrans, false);
  return TnxStaticKeyBstarTreeIndexEngine::EstimateRecordCount(aTrans, aRangeStart, aRangeEnd, aRecordCount,
                                                               aFlipOrder);
}

TnxRefNr TnxKeylessBstarTreeIndexEngine::SeqAccessLookup(TnxBaseTransaction* /*aTrans*/, TnxRefNr /*aCacheRefNr*/,
                                                         TnxBaseIndexPath* /*aPath*/) {
  // Returns 0 for any input; no argument is read.
  return 0;
}

void nxKeylessBstarTreeStartup() {
  nxCacheNodePool();
  // The engine class becomes known under this name until nxKeylessBstarTreeShutdown unregisters
  // it.
  TnxKeylessBstarTreeIndexEngine::ClassInfo().Register(u"KeylessBStarTree");
}

void nxKeylessBstarTreeShutdown() noexcept { TnxKeylessBstarTreeIndexEngine::ClassInfo().Unregister(); }

}  // namespace revurov
