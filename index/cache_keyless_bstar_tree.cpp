/*
 * Adapts the keyless B*-tree index engine to cache tables, so entries with equal keys are ordered
 * by the cache RefNr stored in each record rather than by the local RefNr. The constructor refuses
 * a table that is not a cache, lacks a RefNr field, a sequential access index or a record engine,
 * and keeps the RefNr field's offset. Comparisons take an entry's cache RefNr from the path's node
 * cache, or from the indices engine while that entry is the one in flight. CompletePath turns a
 * path that knows only a cache RefNr into a local RefNr through the sequential index, then reads
 * the record for whatever key or cache RefNr it still lacks.
 */
#include "index/cache_keyless_bstar_tree.h"

#include <string>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/keys/key_engine.h"
#include "index/bulk_build.h"
#include "index/cache_keyless_bstar_tree_path.h"
#include "index/static_key_bstar_tree_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

// Walks up from the indices descriptor through its parent items and answers the nearest table
// descriptor, or null when no ancestor is one.
TnxBaseTableDescriptor* CacheKeylessBstarTreeTableOf(TnxBaseIndicesDescriptor& aDescriptor) {
  for (TnxDictionaryItem* item = aDescriptor.ParentItem(); item; item = item->ParentItem())
    if (auto* table = dynamic_cast<TnxBaseTableDescriptor*>(item)) return table;
  return nullptr;
}

// Raises capability-not-supported with aText, its %s filled with aName; it never returns, so each
// constructor check stays a single line.
[[noreturn]] void Refuse(std::u16string_view aText, std::u16string_view aName) {
  throw EnxCacheKeylessBstarTreeIndexEngineException(nxeCapabilityNotSupported, aText, {std::u16string(aName)});
}

}  // namespace

TnxCacheKeylessBstarTreeIndexEngine::TnxCacheKeylessBstarTreeIndexEngine(const TnxSubEngineArgs& aArgs)
    : TnxKeylessBstarTreeIndexEngine(aArgs, TForCacheTables{}) {
  // The checks run in order and the first failure raises; without a table the message gets an
  // empty class name instead of touching a null descriptor.
  TnxBaseTableDescriptor* table = CacheKeylessBstarTreeTableOf(IndicesEngine().Descriptor());
  const std::u16string tableClass = table ? std::u16string(table->ClassName()) : std::u16string();
  // The null test comes first, so CachingState is only asked of an existing table.
  if (!table || table->CachingState() != tcsIsCache) Refuse(u"%s is only supported for cache tables", tableClass);
  int32_t field = -1;
  // HasRefNrField writes the field's index into field; that field's offset is where the cache
  // RefNr is read from each record.
  if (!table->FieldsDescriptor().HasRefNrField(field)) Refuse(u"%s requires a RefNr field", tableClass);
  ieRefNrOffset = table->FieldsDescriptor().FieldDescriptor(field)->Offset();
  ieSeqIndexEngine = IndicesEngine().SeqIndexEngine();
  // CompletePath resolves cache RefNrs through this engine, so construction stops when the indices
  // engine has none.
  if (!ieSeqIndexEngine) Refuse(u"%s requires a Sequential Access Index Engine", ClassName());
  // ieRecordEngine comes from the base constructor; CompletePath reads records through it.
  if (!ieRecordEngine) Refuse(u"%s requires a RecordEngine", ClassName());
}

TnxCacheKeylessBstarTreeIndexEngine::~TnxCacheKeylessBstarTreeIndexEngine() = default;

// Raised when a record read for a path yields no key; the RefNr fills the message's %d.
void TnxCacheKeylessBstarTreeIndexEngine::RaiseKeyNotBuilt(uint32_t aCode, TnxRefNr aRefNr) const {
  throw EnxCacheKeylessBstarTreeIndexEngineException(aCode, u"The key of record %d cannot be built", {aRefNr});
}

// Calls TnxBaseIndexEngine's version by qualified name, so any override in the keyless base class
// is passed over.
std::unique_ptr<TnxBaseBulkBuilder> TnxCacheKeylessBstarTreeIndexEngine::CreateBulkBuilder(TnxBaseTransaction& aTrans) {
  return TnxBaseIndexEngine::CreateBulkBuilder(aTrans);
}

// The engine's paths are cache paths, which carry the RefNr offset and a sequential access path of
// their own.
std::unique_ptr<TnxBaseIndexPath> TnxCacheKeylessBstarTreeIndexEngine::CreateIndexPath() {
  return std::make_unique<TnxCacheKeylessBstarTreeIndexPath>(this);
}

// Answers 0 whatever it is asked; CompletePath reads 0 from a sequential lookup as not found.
TnxRefNr TnxCacheKeylessBstarTreeIndexEngine::SeqAccessLookup(TnxBaseTransaction* /*aTrans*/,
                                                              TnxRefNr /*aCacheRefNr*/, TnxBaseIndexPath* /*aPath*/) {
  return 0;
}

// ---- ordering by cache RefNr ----

TnxRefNr TnxCacheKeylessBstarTreeIndexEngine::EntryCacheRefNr(TnxRefNr aRefNr) const {
  // For the entry in flight the indices engine's current cache RefNr (published by TCurrentKey) is
  // used instead of the path's node cache.
  if (InFlight(aRefNr)) return IndicesEngine().CurrentCacheRefNr();
  // Any other entry goes through the node cache, which reads the record if the node has no key
  // yet.
  return static_cast<TnxCacheKeylessBstarTreeIndexPath&>(CachePath()).CacheRefNrForRef(aRefNr);
}

int TnxCacheKeylessBstarTreeIndexEngine::CompareEntryRefs(TnxRefNr aSearch, TnxRefNr aEntry) const {
  const TnxRefNr entry = EntryCacheRefNr(aEntry);
  // Three-way comparison of cache RefNrs: search 7 against entry 9 gives -1.
  return aSearch < entry ? -1 : (aSearch > entry ? 1 : 0);
}

int TnxCacheKeylessBstarTreeIndexEngine::CompareToEntryByRef(const uint8_t* aKey, int32_t aFieldCount,
                                                             int32_t aPartialLen, TnxRefNr aRefNr,
                                                             TnxRefNr aSearchRef) const {
  // The in-flight entry is compared by the keyless base class.
  if (InFlight(aRefNr))
    return TnxKeylessBstarTreeIndexEngine::CompareToEntryByRef(aKey, aFieldCount, aPartialLen, aRefNr, aSearchRef);
  TnxRefNr entry = 0;
  // The key is compared first and entry is filled only for equal keys; the cache RefNr then breaks
  // the tie, so equal keys follow cache RefNr order.
  const int c = static_cast<TnxCacheKeylessBstarTreeIndexPath&>(CachePath())
                    .CompareKeyToRefTakingCacheRefNr(aKey, aFieldCount, aPartialLen, aRefNr, entry);
  if (c != 0) return c;
  return aSearchRef < entry ? -1 : (aSearchRef > entry ? 1 : 0);
}

TnxRefNr TnxCacheKeylessBstarTreeIndexEngine::TieRef(TnxRefNr /*aRefNr*/, TnxRefNr aCacheRefNr) const noexcept {
  // Equal keys are tied by the cache RefNr; the local RefNr plays no part.
  return aCacheRefNr;
}

TnxRefNr TnxCacheKeylessBstarTreeIndexEngine::PathTieRef(const TnxBaseIndexPath& aPath) const noexcept {
  // A path's place among equal keys is likewise its cache RefNr.
  return aPath.CacheRefNr;
}

void TnxCacheKeylessBstarTreeIndexEngine::CopySlotKey(TnxBaseIndexPath& aPath, const uint8_t* aNode,
                                                      uint32_t aSlot) const {
  TnxKeylessBstarTreeIndexEngine::CopySlotKey(aPath, aNode, aSlot);
  // A path set on the entry being inserted learns its cache RefNr later.
  if (!IsInsertedEntry(aPath.RefNr)) aPath.CacheRefNr = EntryCacheRefNr(aPath.RefNr);
}

// ---- paths ----

bool TnxCacheKeylessBstarTreeIndexEngine::CompletePath(TnxBaseTransaction* aTrans, TnxBaseIndexPath& aPath) {
  // A path that knows only the cache RefNr gets its local RefNr from the sequential index,
  // searched with the path's own sequential access path.
  if (aPath.RefNr == 0 && aPath.CacheRefNr != 0) {
    auto& path = static_cast<TnxCacheKeylessBstarTreeIndexPath&>(aPath);
    aPath.RefNr = ieSeqIndexEngine->SeqAccessLookup(aTrans, aPath.CacheRefNr, &path.SeqAccessPath());
    // Unknown to the sequential index: nowhere to stand, rather than on
    // RefNr 0.
    if (aPath.RefNr == 0) {
      aPath.Clear();
      return false;
    }
  }
  // Nothing to read: no entry, a deleted one, or key and cache RefNr both known. A valid key with
  // cache RefNr 0 still reads the record.
  if (aPath.RefNr == 0 || aPath.Deleted || (aPath.KeyValid && aPath.CacheRefNr != 0)) return true;
  // Taken before the read, so only a key built inside the callback can mark the path's key valid.
  const bool buildKey = !aPath.KeyValid;
  bool read = false;
  const TnxStorageRecordIterator complete = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
    if (buildKey) {
      const uint32_t r = KeyEngine().BuildKey(aRecord, aPath.KeyBuffer(), aRefNr, true);
      if (r != 0) RaiseKeyNotBuilt(r, aRefNr);
    }
    // A cache RefNr already on the path is kept; otherwise the record gives it as 8 bytes at the
    // RefNr field offset.
    if (aPath.CacheRefNr == 0) aPath.CacheRefNr = static_cast<TnxRefNr>(platform::LoadU64(aRecord + ieRefNrOffset));
    // read tells whether the callback ran at all, since the record engine may deliver nothing.
    read = true;
    return rirContinue;
  };
  PnxRecordBuffer slot = nullptr;  // engines that cannot hand over in place fill a buffer of their own
  ieRecordEngine->ReadRecordForIterate(aTrans, aPath.RefNr, &slot, complete, nullptr, nullptr);
  // When no record was delivered the path stays without a key, yet the call still answers true.
  if (read && buildKey) aPath.KeyValid = true;
  return true;
}

bool TnxCacheKeylessBstarTreeIndexEngine::DeleteKey(TnxBaseTransaction& aTrans, const uint8_t* aKey,
                                                    TnxRefNr aRefNr, TnxRefNr aCacheRefNr, TnxBaseIndexPath* aPath) {
  // Base deletion first; when it fails the path is left as the base left it.
  if (!TnxKeylessBstarTreeIndexEngine::DeleteKey(aTrans, aKey, aRefNr, aCacheRefNr, aPath)) return false;
  // The path keeps the deleted entry's place in the order for its next
  // validation.
  if (aPath && aPath->IndexEngine() == this && aPath->Deleted) aPath->CacheRefNr = aCacheRefNr;
  return true;
}

void nxCacheKeylessBstarTreeStartup() {
  // Registers the class under the engine name that descriptors select it by; the shutdown function
  // below unregisters it.
  TnxCacheKeylessBstarTreeIndexEngine::ClassInfo().Register(u"CacheKeylessBstarTree");
}

void nxCacheKeylessBstarTreeShutdown() noexcept { TnxCacheKeylessBstarTreeIndexEngine::ClassInfo().Unregister(); }

}  // namespace revurov
