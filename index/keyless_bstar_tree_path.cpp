/*
 * Keeps B*-tree index paths working when the nodes hold only RefNrs: every key is rebuilt from its
 * record through the record engine and the key engine. A comparison between a search key and a
 * RefNr uses the key cache when a cache scope is open and the RefNr already has a node there.
 * Otherwise it reads the record and compares against it directly. BeginKeyCache and EndKeyCache
 * nest by a counter. The transaction the outermost BeginKeyCache records is the one every record
 * read uses, until the matching EndKeyCache clears it.
 */
#include "index/keyless_bstar_tree_path.h"

#include <functional>

#include "dictionary/keys/key_engine.h"
#include "index/index_engines.h"
#include "index/keyless_key_cache.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "storage/engines/sub_engines.h"

namespace revurov {

namespace {
// Reduces a key engine comparison to -1, 0 or 1, so callers see only the sign: -37 gives -1 and 12
// gives 1.
int TreePathSign(int aValue) { return aValue < 0 ? -1 : (aValue > 0 ? 1 : 0); }
}  // namespace

TnxKeylessBstarTreeIndexPath::TnxKeylessBstarTreeIndexPath(TnxBaseIndexEngine* aIndexEngine)
    : TnxStaticKeyBstarTreeIndexPath(aIndexEngine),
      bpipKeyEngine(&aIndexEngine->KeyEngine()),
      bpipRecordEngine(aIndexEngine->IndicesEngine().RecordEngine()) {
  // The shared fallback key buffer, filled whenever a RefNr has no cache node; it lives as long as
  // the path.
  bpipTempKey = bpipKeyEngine->AllocKey();
}

TnxKeylessBstarTreeIndexPath::~TnxKeylessBstarTreeIndexPath() {
  // The cache goes first, before the temporary key is given back to the same key engine that
  // allocated it.
  bpipCache.reset();
  bpipKeyEngine->FreeKey(bpipTempKey);
}

std::unique_ptr<TnxBaseIndexPath> TnxKeylessBstarTreeIndexPath::NewPath(TnxBaseIndexEngine* aIndexEngine) const {
  return std::make_unique<TnxKeylessBstarTreeIndexPath>(aIndexEngine);
}

void TnxKeylessBstarTreeIndexPath::BeginKeyCache(TnxBaseTransaction* aTrans) {
  // The cache object is made once and kept after EndKeyCache, which only empties it.
  if (!bpipCache) bpipCache = std::make_unique<TnxKeylessBstarTreeIndexKeyCache>(bpipKeyEngine);
  // Only the outermost call records the transaction; a nested call made with another transaction
  // does not replace it.
  if (bpipCacheCount == 0) bpipTrans = aTrans;
  ++bpipCacheCount;
}

void TnxKeylessBstarTreeIndexPath::EndKeyCache() noexcept {
  // An unmatched end (count already 0) is ignored, and inner ends only decrement. Only the last
  // end clears the transaction and frees the cached nodes and keys.
  if (bpipCacheCount == 0 || --bpipCacheCount > 0) return;
  bpipTrans = nullptr;
  if (bpipCache) bpipCache->Clear();
}

void TnxKeylessBstarTreeIndexPath::ReadEntryRecord(TnxRefNr aRefNr,
                                                   const std::function<bool(const uint8_t*)>& aIterator) {
  // Adapts the bool callback to the storage iterator: true continues and false stops.
  const TnxStorageRecordIterator iterator = [&aIterator](void*, TnxRefNr, PnxRecordBuffer aRecord) {
    return aIterator(aRecord) ? rirContinue : rirStop;
  };
  // Engines that cannot hand a record over in place read it into a buffer
  // of their own.
  PnxRecordBuffer buffer = nullptr;
  // A stop means the callback refused the record, for example because BuildKey failed, and it
  // becomes an exception.
  if (bpipRecordEngine->ReadRecordForIterate(bpipTrans, aRefNr, &buffer, iterator, nullptr, nullptr) == rirStop)
    nxCheckError(nxeExceptionWithoutCode);
}

void TnxKeylessBstarTreeIndexPath::LoadKeyForRef(uint8_t*& aKey, TnxRefNr aRefNr) {
  // A null key is allocated here and stays with the caller's pointer, for a cache node until the
  // cache is cleared.
  if (!aKey) aKey = bpipKeyEngine->AllocKey();
  uint8_t* key = aKey;
  // BuildKey returning non-zero makes the callback refuse the record, so a key that cannot be
  // built raises instead of leaving aKey half filled.
  ReadEntryRecord(aRefNr, [&](const uint8_t* aRecord) { return bpipKeyEngine->BuildKey(aRecord, key, aRefNr, true) == 0; });
}

void TnxKeylessBstarTreeIndexPath::LoadNodeKey(TnxCacheNode& aNode) { LoadKeyForRef(aNode.cnKey, aNode.cnKeyRef); }

int TnxKeylessBstarTreeIndexPath::CompareKeyToRef(const uint8_t* aKey, TnxRefNr aRefNr) {
  // Passing true only finds existing nodes, so comparisons never grow the cache. A RefNr not yet
  // cached is compared against its record on every call.
  if (PnxCacheNode node = bpipCache ? bpipCache->GetNodeForRef(aRefNr, true) : nullptr) {
    // A node may exist without its key; the key is loaded once and then reused by later
    // comparisons.
    if (!node->cnKey) LoadNodeKey(*node);
    return TreePathSign(bpipKeyEngine->CompareKey(aKey, node->cnKey));
  }
  int result = 0;
  ReadEntryRecord(aRefNr, [&](const uint8_t* aRecord) {
    result = bpipKeyEngine->CompareKeyToRecord(aKey, aRecord, aRefNr);
    return true;
  });
  return TreePathSign(result);
}

int TnxKeylessBstarTreeIndexPath::CompareKeyToRefPartial(const uint8_t* aKey, int32_t aFieldCount,
                                                         int32_t aPartialLen, TnxRefNr aRefNr) {
  // Same two routes as CompareKeyToRef, limited to aFieldCount fields and aPartialLen of the last
  // one.
  if (PnxCacheNode node = bpipCache ? bpipCache->GetNodeForRef(aRefNr, true) : nullptr) {
    if (!node->cnKey) LoadNodeKey(*node);
    return TreePathSign(bpipKeyEngine->CompareKey(aKey, node->cnKey, aFieldCount, aPartialLen));
  }
  int result = 0;
  ReadEntryRecord(aRefNr, [&](const uint8_t* aRecord) {
    result = bpipKeyEngine->CompareKeyToRecord(aKey, aRecord, aRefNr, aFieldCount, aPartialLen);
    return true;
  });
  return TreePathSign(result);
}

uint8_t* TnxKeylessBstarTreeIndexPath::KeyForRef(bool aDontCreate, TnxRefNr aRefNr) {
  // With aDontCreate false and a cache open, a node is added, and its key stays valid until the
  // outermost EndKeyCache.
  if (PnxCacheNode node = bpipCache ? bpipCache->GetNodeForRef(aRefNr, aDontCreate) : nullptr) {
    if (!node->cnKey) LoadNodeKey(*node);
    return node->cnKey;
  }
  // Without a cache node the key lands in bpipTempKey. The returned pointer then holds only until
  // the next uncached call overwrites it.
  LoadKeyForRef(bpipTempKey, aRefNr);
  return bpipTempKey;
}

void TnxKeylessBstarTreeIndexPath::CopyKeyForRef(uint8_t* aKey, TnxRefNr aRefNr) {
  // Passes false, so inside a cache scope the key is also cached for later lookups.
  bpipKeyEngine->CopyKey(KeyForRef(false, aRefNr), aKey);
}

}  // namespace revurov
