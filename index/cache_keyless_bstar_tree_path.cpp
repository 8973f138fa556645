/*
 * Path of the cache keyless B*-tree that also knows each entry's cache RefNr, read from the record
 * at the engine's RefNr field offset. Keys in the path's node cache are built from their records
 * on demand, and the same read stores the node's cache RefNr, so later ties between equal keys are
 * broken from the node without another read. Each path also owns a sequential access path for the
 * engine's cache RefNr lookups.
 */
#include "index/cache_keyless_bstar_tree_path.h"

#include "dictionary/keys/key_engine.h"
#include "index/cache_keyless_bstar_tree.h"
#include "index/keyless_key_cache.h"
#include "platform/rtl/endian.h"

namespace revurov {

TnxCacheKeylessBstarTreeIndexPath::TnxCacheKeylessBstarTreeIndexPath(TnxBaseIndexEngine* aIndexEngine)
    : TnxKeylessBstarTreeIndexPath(aIndexEngine),
      bpipRefNrOffset(static_cast<TnxCacheKeylessBstarTreeIndexEngine*>(aIndexEngine)->RefNrOffset()),
      bpipSeqAccessPath(static_cast<TnxCacheKeylessBstarTreeIndexEngine*>(aIndexEngine)->SeqIndexEngine()
                            .CreateIndexPath()) {}

TnxCacheKeylessBstarTreeIndexPath::~TnxCacheKeylessBstarTreeIndexPath() = default;

std::unique_ptr<TnxBaseIndexPath> TnxCacheKeylessBstarTreeIndexPath::NewPath(
    TnxBaseIndexEngine* aIndexEngine) const {
  return std::make_unique<TnxCacheKeylessBstarTreeIndexPath>(aIndexEngine);
}

void TnxCacheKeylessBstarTreeIndexPath::LoadNodeKey(TnxCacheNode& aNode) {
  // The node's key buffer is allocated once and reused on later loads.
  if (!aNode.cnKey) aNode.cnKey = bpipKeyEngine->AllocKey();
  uint8_t* key = aNode.cnKey;
  const TnxRefNr refNr = aNode.cnKeyRef;
  TnxRefNr cacheRefNr = 0;
  // The cache RefNr is stored even when BuildKey fails, and stays 0 when the record cannot be
  // read.
  ReadEntryRecord(refNr, [&](const uint8_t* aRecord) {
    cacheRefNr = static_cast<TnxRefNr>(platform::LoadU64(aRecord + bpipRefNrOffset));
    return bpipKeyEngine->BuildKey(aRecord, key, refNr, true) == 0;
  });
  aNode.cnCacheKeyRef = cacheRefNr;
}

int TnxCacheKeylessBstarTreeIndexPath::CompareKeyToRefTakingCacheRefNr(const uint8_t* aKey, int32_t aFieldCount,
                                                                       int32_t aPartialLen, TnxRefNr aRefNr,
                                                                       TnxRefNr& aCacheRefNr) {
  int result = 0;
  // Without a node cache, or with no node for the RefNr, the record is read and compared directly.
  if (PnxCacheNode node = bpipCache ? bpipCache->GetNodeForRef(aRefNr, true) : nullptr) {
    if (!node->cnKey) LoadNodeKey(*node);
    result = bpipKeyEngine->CompareKey(aKey, node->cnKey, aFieldCount, aPartialLen);
    // The cache RefNr is handed back only for equal keys, where the caller needs it as tie-break.
    if (result == 0) aCacheRefNr = node->cnCacheKeyRef;
  } else {
    ReadEntryRecord(aRefNr, [&](const uint8_t* aRecord) {
      // Field count and partial length both 0 choose the whole-key comparison.
      result = aFieldCount == 0 && aPartialLen == 0
                   ? bpipKeyEngine->CompareKeyToRecord(aKey, aRecord, aRefNr)
                   : bpipKeyEngine->CompareKeyToRecord(aKey, aRecord, aRefNr, aFieldCount, aPartialLen);
      if (result == 0) aCacheRefNr = static_cast<TnxRefNr>(platform::LoadU64(aRecord + bpipRefNrOffset));
      return true;
    });
  }
  // Normalised to -1, 0 or 1 whatever magnitude the key engine answers.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

TnxRefNr TnxCacheKeylessBstarTreeIndexPath::CacheRefNrForRef(TnxRefNr aRefNr) {
  // KeyForRef runs first so the node for aRefNr holds its key and cache RefNr before they are
  // read.
  KeyForRef(false, aRefNr);
  return bpipCache->GetNodeForRef(aRefNr, true)->cnCacheKeyRef;
}

}  // namespace revurov
