// TnxRemoteCursor: keys, ranges, index switches, bookmarks and record
// numbers. Keys are built and compared locally where the index's key
// engine allows it; bookmarks are checked and compared by the index's
// bookmark handler.
#include <cstring>
#include <optional>

#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/keys/key_engine.h"
#include "engine/remote/record_reply.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// WireBool maps true to this byte and false to 0; every flag built with it goes on the wire as one
// byte.
constexpr uint8_t kCursorKeysTrue = 0xFF;

uint8_t WireBool(bool aValue) noexcept { return aValue ? kCursorKeysTrue : 0; }

// Under message reduction a record-form key travels as the key built from
// it; the built key is given back when the operation ends.
void ReduceKey(const TnxBaseKeyEngine* aEngine, bool& aDirect, PnxKeyOrRecordBuffer& aData,
               std::optional<TnxScratchKey>& aBuilt) {
  // Nothing changes when the key is already in key form, is null, the index has no local key
  // engine, or message reduction is off; the server then gets the data exactly as the caller gave
  // it.
  if (aDirect || !aData || !aEngine || !nxClientFeatureOn(cfMessageReduction)) return;
  // The scratch key lives in the caller's optional, so aData may point into it only while that
  // optional lives; each caller declares it at the top of its try block.
  aBuilt.emplace(*aEngine);
  // The key is built with the filter ignored. A build that fails drops the scratch key and leaves
  // the record form in place, so the server still gets something it can use.
  if (aEngine->BuildKey(static_cast<const uint8_t*>(aData), aBuilt->Get(), 0, true) != 0) {
    aBuilt.reset();
    return;
  }
  aData = aBuilt->Get();
  aDirect = true;
}

// Writes the record's reference number at +0 and its modify LSN at +8, both little-endian, filling
// 16 bytes. Callers pass nxNullRecordCacheInfo to name no record.
void PutCacheInfo(uint8_t* aAt, const TnxRecordCacheInfo& aInfo) noexcept {
  platform::StoreLE<int64_t>(aAt, aInfo.rciRefNr);
  platform::StoreLE<int64_t>(aAt + 8, aInfo.rciModifyLSN);
}

// These results mean a switch that tried to keep the current record could not. SwitchToIndex then
// retries without keeping it.
bool IsPositionLost(uint32_t aResult) noexcept {
  return aResult == nxeAtBeginningOfTable || aResult == nxeAtEndOfTable || aResult == nxeRecordDeleted ||
         aResult == nxeNoCurrentRecord;
}

}  // namespace

// ---- local key work ----

const TnxBaseKeyEngine* TnxRemoteCursor::rcKeyEngine() const noexcept {
  // There is one engine slot per index id. No index (-1) or an id past the vector gives null, and
  // callers take null as "no local key work".
  if (rcIndexID < 0 || static_cast<size_t>(rcIndexID) >= rcKeyEngines.size()) return nullptr;
  return rcKeyEngines[static_cast<size_t>(rcIndexID)].get();
}

// Sets how many bytes of key data go on the wire. A null key sends 0, a record-form key sends the
// whole record, and a key-form key sends the index's key length. For example, an index whose key
// length is 24 sends 24 bytes, and with no index a key-form key sends 0.
uint32_t TnxRemoteCursor::rcKeyLength(bool aDirect, const void* aKeyData) const {
  if (!aKeyData) return 0;
  if (!aDirect) return RecordLength();
  return rcIndexID < 0 ? 0 : rcTableDescriptor->tdGetKeyLen(rcIndexID);
}

void TnxRemoteCursor::rcUpdateBookmarkHandler() {
  // With no index the bookmark is only nxBookmarkOverhead bytes long; otherwise the table
  // descriptor gives the size for that index.
  rcBookmarkSize = rcIndexID < 0 ? nxBookmarkOverhead : rcTableDescriptor->tdGetBookmarkSize(rcIndexID);
  // Handler slots are shifted by one, so slot 0 serves the no-index case (-1). This must run after
  // rcIndexID changes, because both the size and the slot read it.
  const size_t slot = static_cast<size_t>(rcIndexID + 1);
  rcBookmarkHandler = slot < rcBookmarkHandlers.size() ? rcBookmarkHandlers[slot].get() : nullptr;
}

uint32_t TnxRemoteCursor::BuildKey(PnxRecordBuffer aData, PnxKeyBuffer aKey, bool aIgnoreFilter) {
  // Purely local. No server request is made, so an index without an engine is reported as not
  // supported instead of being forwarded.
  if (rcIndexID < 0) return nxeNoAssociatedIndex;
  const TnxBaseKeyEngine* engine = rcKeyEngine();
  if (!engine) return NotSupported(u"BuildKey");
  try {
    // The built key starts at offset 0 of aKey. Exceptions from the engine become error codes
    // here.
    return engine->BuildKey(aData, reinterpret_cast<uint8_t*>(aKey), 0, aIgnoreFilter);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::KeyToRecord(PnxKeyBuffer aKey, PnxRecordBuffer aData) {
  // The inverse of BuildKey: it fills record fields from a key, also only through the local
  // engine.
  if (rcIndexID < 0) return nxeNoAssociatedIndex;
  const TnxBaseKeyEngine* engine = rcKeyEngine();
  if (!engine) return NotSupported(u"KeyToRecord");
  try {
    return engine->KeyToRecord(reinterpret_cast<const uint8_t*>(aKey), aData);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                      PnxKeyOrRecordBuffer aKey1, bool aDirectKey2, PnxKeyOrRecordBuffer aKey2,
                                      TValueRelationship& aResult) {
  // Cleared first so that any failure path leaves the relation at 0.
  aResult = 0;
  try {
    const TnxBaseKeyEngine* engine = rcKeyEngine();
    // Both scratch keys stay alive until the payload below has copied the bytes that aKey1 and
    // aKey2 may point to.
    std::optional<TnxScratchKey> built1;
    std::optional<TnxScratchKey> built2;
    ReduceKey(engine, aDirectKey1, aKey1, built1);
    ReduceKey(engine, aDirectKey2, aKey2, built2);
    // A null key is flagged as key form; rcKeyLength gives it 0 bytes, so the server sees an empty
    // key.
    if (!aKey1) aDirectKey1 = true;
    if (!aKey2) aDirectKey2 = true;
    // Local only where the collation is the index's own; a missing key is
    // the server's to judge.
    if (aDirectKey1 && aDirectKey2 && aKey1 && aKey2 && engine && !engine->NLSVersionChanged()) {
      // Any exception from the local compare falls through to the server request below, not to the
      // outer handler.
      try {
        aResult = engine->CompareKey(static_cast<const uint8_t*>(aKey1), static_cast<const uint8_t*>(aKey2),
                                     aFieldCount, aPartialLen);
        return 0;
      } catch (...) {
        // The server decides.
      }
    }
    // Each length is measured after ReduceKey, so a reduced key sends only its key length.
    const uint32_t len1 = rcKeyLength(aDirectKey1, aKey1);
    const uint32_t len2 = rcKeyLength(aDirectKey2, aKey2);
    // The layout is cursor id at 0, field count at 4, partial length at 8, first length at 12,
    // first form flag at 16, second length at 17, second form flag at 21, then both keys. For
    // example, a 24-byte key and a 100-byte record make a 146-byte payload.
    std::vector<uint8_t> payload(22 + size_t{len1} + len2);
    platform::StoreU32(payload.data(), rcCursorID);
    platform::StoreU32(payload.data() + 4, static_cast<uint32_t>(aFieldCount));
    platform::StoreU32(payload.data() + 8, static_cast<uint32_t>(aPartialLen));
    platform::StoreU32(payload.data() + 12, len1);
    payload[16] = WireBool(aDirectKey1);
    platform::StoreU32(payload.data() + 17, len2);
    payload[21] = WireBool(aDirectKey2);
    if (len1) std::memcpy(payload.data() + 22, aKey1, len1);
    if (len2) std::memcpy(payload.data() + 22 + len1, aKey2, len2);
    TnxRecordBufferPtr reply;
    int32_t replyLen = 0;
    const uint32_t result = rcRequestBlock(nxnmCursorCompareKeys, payload.data(), static_cast<int32_t>(payload.size()),
                                           &reply, &replyLen, false);
    if (result != 0) return result;
    // The reply must be exactly one byte, read as a signed relation, so 0xFF becomes -1.
    if (replyLen != 1) return nxeMessageUnrecognized;
    aResult = static_cast<int8_t>(reply.get()[0]);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- key searches and ranges ----

uint32_t TnxRemoteCursor::SetToKey(TnxSearchKeyAction aAction, int32_t aFieldCount, int32_t aPartialLen,
                                   bool aDirectKey, PnxKeyOrRecordBuffer aData) {
  try {
    std::optional<TnxScratchKey> built;
    ReduceKey(rcKeyEngine(), aDirectKey, aData, built);
    const uint32_t keyLen = rcKeyLength(aDirectKey, aData);
    // The flip-order option is sent in the sync form so that the server reads the following record
    // in the reversed order.
    const bool flip = HasAnyCursorOptions(nxCursorOption(acoFlipOrder));
    // The sync form needs message reduction, the set-to-key-then-sync option and a server newer
    // than nxChainedReadsMinServer; without all three, only the plain search is sent.
    const bool sync = nxClientFeatureOn(cfMessageReduction) &&
                      HasAnyCursorOptions(nxCursorOption(acoSetToKeyFollowedBySync)) &&
                      rcServerVersion > nxChainedReadsMinServer;
    // The cache cursor searches too, so that the synced read can name the
    // record it finds there.
    const uint32_t cacheResult = nxCacheCall(HasCache(), [&] {
      return rcCacheCursor->SetToKey(aAction, aFieldCount, aPartialLen, aDirectKey, aData);
    });
    TnxRecordCacheInfo info;
    // A record is named only when the sync form is used, the cache cursor's own search succeeded
    // and the cache can give the identity of the record the sync would read.
    const bool named = sync && cacheResult == 0 && rcReadCacheRecordInfo(nxnmCursorRecordSync, flip, info);
    const bool preCache = sync && rcPreCachesMarkedBlobs();
    // Header sizes are 14 for the plain form (id, field count, partial length, action, form flag)
    // and 19 for the sync form (adding record length at 14, bookmark size at 16 and flip at 18).
    // The cache-aware form uses 40 and adds the identity at 19 and the key length at 35. For
    // example, a sync request with a 24-byte key takes 43 bytes.
    const size_t fixed = named || preCache ? 40 : sync ? 19 : 14;
    std::vector<uint8_t> payload(fixed + keyLen);
    platform::StoreU32(payload.data(), rcCursorID);
    platform::StoreU32(payload.data() + 4, static_cast<uint32_t>(aFieldCount));
    platform::StoreU32(payload.data() + 8, static_cast<uint32_t>(aPartialLen));
    payload[12] = aAction;
    payload[13] = WireBool(aDirectKey);
    if (sync) {
      platform::StoreU16(payload.data() + 14, static_cast<uint16_t>(RecordLength()));
      // Bytes 16–17 stay zero unless the get-bookmark option is on, so no bookmark is asked for
      // otherwise.
      if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
        platform::StoreU16(payload.data() + 16, static_cast<uint16_t>(rcBookmarkSize));
      payload[18] = WireBool(flip);
      // Set to 0x7 before the request, as RangeReset and RecNoSet do for their sync forms.
      rcExpectedMultiPartReplies = 0x7;
    }
    if (named || preCache) {
      // Marked blobs without a named record still send the identity field, filled with the null
      // identity.
      PutCacheInfo(payload.data() + 19, named ? info : nxNullRecordCacheInfo);
      platform::StoreU16(payload.data() + 35, static_cast<uint16_t>(keyLen));
    }
    // The key always starts right after the fixed header, whatever form it is in.
    if (keyLen) std::memcpy(payload.data() + fixed, aData, keyLen);
    // The held marked blobs listed are those of the record just named, or none when no record was
    // named.
    if (preCache) rcAppendMarkedBlobs(payload, 37, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
    // The cache-aware form wins over the sync form, and the sync form wins over the plain one.
    const TnxMsgID msgID =
        named || preCache ? nxnmCursorSetToKeyCached : sync ? nxnmCursorSetToKeySync : nxnmCursorSetToKey;
    return rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), nullptr, nullptr, true);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                          PnxKeyOrRecordBuffer aKeyData, PnxRecordBuffer aData, bool aMatchFirst,
                                          bool aFirstCall) {
  try {
    std::optional<TnxScratchKey> built;
    ReduceKey(rcKeyEngine(), aDirectKey, aKeyData, built);
    // Chaining queues the record the server returns, so the next RecordGet can take it without a
    // round trip.
    const bool chained = nxClientFeatureOn(cfMessageReduction) &&
                         HasAnyCursorOptions(nxCursorOption(acoRecordGetForKeyFollowedByRecordGet));
    const bool filtered = rcFilterActive();
    const uint32_t keyLen = rcKeyLength(aDirectKey, aKeyData);
    // A record is asked for only when the caller wants one, the filter must check it, or it will
    // be queued. 0 asks the server to position only.
    const uint32_t asked = (aData || filtered || chained) ? RecordLength() : 0;
    const bool cache = HasCache();
    // The record the cache finds for the key goes here; its identity
    // travels at 19 ($874).
    PnxRecordBuffer candidate = aData;
    // With no caller buffer, the cursor's own record buffer holds the cache's find, so the request
    // can still name a record.
    if (cache && !candidate && asked != 0) candidate = rcRecordBuffer.data();
    // Searches the cache cursor into candidate and writes the found identity, or the null
    // identity, at aInfoAt. It returns whether a non-empty identity was found. It runs once before
    // the first request and again after each filtered-out record.
    auto findInCache = [&](bool aFirst, uint8_t* aInfoAt) {
      TnxRecordCacheInfo info;
      const bool found = candidate && nxCacheCall(cache, [&] {
                                         return rcCacheCursor->RecordGetForKey(aFieldCount, aPartialLen, aDirectKey,
                                                                               aKeyData, candidate, aMatchFirst,
                                                                               aFirst);
                                       }) == 0 &&
                         ExtractCacheInfo(candidate, info) == 0 && !nxRecordCacheInfoIsEmpty(info);
      PutCacheInfo(aInfoAt, found ? info : nxNullRecordCacheInfo);
      return found;
    };
    uint8_t named[nxRecordCacheInfoSize] = {};
    const bool found = findInCache(true, named);
    // Marked blobs to read ahead need the cache-aware form, a record named
    // or not.
    const bool preCache = rcPreCachesMarkedBlobs();
    const bool cached = found || preCache;
    // The key sits after the identity and its length (at 38) in the cache-aware form; otherwise it
    // follows the form flag at 18.
    const size_t keyAt = cached ? 40 : 19;
    std::vector<uint8_t> payload(keyAt + keyLen);
    platform::StoreU32(payload.data(), rcCursorID);
    platform::StoreU32(payload.data() + 4, static_cast<uint32_t>(aFieldCount));
    platform::StoreU32(payload.data() + 8, static_cast<uint32_t>(aPartialLen));
    // These flags are written as 0/1, not as WireBool. Byte 13 is cleared before every retry so
    // that the server goes on from its last find instead of starting again.
    payload[12] = aMatchFirst ? 1 : 0;
    payload[13] = aFirstCall ? 1 : 0;
    // With no record asked for, bytes 14–17 stay zero.
    if (asked != 0) {
      platform::StoreU16(payload.data() + 14, static_cast<uint16_t>(asked));
      if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
        platform::StoreU16(payload.data() + 16, static_cast<uint16_t>(rcBookmarkSize));
    }
    payload[18] = WireBool(aDirectKey);
    if (cached) {
      std::memcpy(payload.data() + 19, named, sizeof named);
      platform::StoreU16(payload.data() + 38, static_cast<uint16_t>(keyLen));
    }
    if (keyLen) std::memcpy(payload.data() + keyAt, aKeyData, keyLen);
    if (preCache) rcAppendMarkedBlobs(payload, 35, rcHeldMarkedBlobs(found ? candidate : nullptr));
    const TnxMsgID msgID = cached ? nxnmCursorRecordGetForKeyCached : nxnmCursorRecordGetForKey;
    const TnxSpecialFieldsInfo* sfi = SFI();
    const std::span<const int32_t> blobFields =
        sfi ? std::span<const int32_t>(sfi->sfiBlobFields) : std::span<const int32_t>();
    if (filtered) rcFilterTimeoutStart();
    // Ends at a match, a refusal of the server or the filter's deadline.
    for (;;) {
      TnxRecordBufferPtr reply;
      int32_t replyLen = 0;
      const uint32_t code =
          rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), &reply, &replyLen, true);
      // Every request moves the server's cursor, so a cached bookmark no longer matches it.
      rcBookmarkCacheValid = false;
      uint32_t recordLen = 0;
      uint32_t result = nxDecodeRecordReply(code, reply.get(), replyLen, asked, RecordLength(), blobFields, recordLen);
      // Where the record is once the reply is read.
      uint8_t* record = reply.get();
      if (cached) {
        // A stale version the reply names leaves the cache.
        if ((code & 0xFFF0u) == 0x22F0u && result == (0x2200u | (code & 0xFu)))
          rcUncacheRecord(reply.get());
        else if (code == nxRecordReplyCacheInvalid && result == 0)
          rcUncacheRecord(reply.get() + recordLen);
        // A cache-valid reply carries only an identity. If it equals the identity sent at byte 19,
        // the candidate is used as is. Otherwise the record it names is loaded from the cache into
        // the cursor buffer and the cache cursor moves there. A load that fails makes the reply
        // unrecognized.
        if (result == nxRecordReplyCacheValid) {
          result = 0;
          if (asked == 0) {
            recordLen = 0;
          } else if (std::memcmp(reply.get(), payload.data() + 19, nxRecordCacheInfoSize) == 0) {
            // Still current: the record the cache found is the answer.
            record = candidate;
            recordLen = asked;
          } else if (rcLoadCacheRecord(reply.get(), rcRecordBuffer.data())) {
            rcCacheCursorToLoaded();
            record = rcRecordBuffer.data();
            recordLen = asked;
          } else {
            result = nxeMessageUnrecognized;
          }
        }
      }
      // Blobs after the record go into the cache table.
      if (cached && reply && (result == 0 || result == nxRecordReplyCacheValid)) {
        // This is where any trailing blobs begin: right after the identity for cache-valid, after
        // record plus identity for cache-invalid, and after the record otherwise. For example,
        // cache-invalid with a 200-byte record starts at 200 + nxRecordCacheInfoSize. The 64-bit
        // sum cannot overflow.
        const uint64_t trailerAt = code == nxRecordReplyCacheValid     ? nxRecordCacheInfoSize
                                   : code == nxRecordReplyCacheInvalid ? uint64_t{recordLen} + nxRecordCacheInfoSize
                                                                       : uint64_t{recordLen};
        if (uint64_t(replyLen) > trailerAt)
          rcApplyReplyBlobs(reply.get(), static_cast<uint32_t>(replyLen), trailerAt);
      }
      // Only a request that named a cached record may hear "cache is valid".
      if (result == nxRecordReplyCacheValid) result = nxeMessageUnrecognized;
      // With the filter-timeout lock held and the deadline not yet reached, the search goes on
      // from the last find.
      if (result == nxeFilterTimeout && rcFilterTimeoutLock > 0 && !rcFilterTimedOut(result)) {
        payload[13] = 0;
        continue;
      }
      if (result != 0) return result;
      // Extenders see every record read, including ones the filter will then reject. The arguments
      // are no lock, the record's address and 0.
      const TnxEngineArg args[] = {int32_t(nxltNoLock), int64_t(reinterpret_cast<intptr_t>(record)), int64_t(0)};
      NotifyExtenders(eaRecordGet, false, args);
      // A request that positioned only ends here.
      if (recordLen == 0) return 0;
      // Only a full-length record is cached, filtered, copied or queued.
      const bool whole = recordLen == RecordLength();
      // Only a record taken from the server's reply is added to the cache; a candidate or a loaded
      // record already came from it.
      if (whole && record == reply.get() && cache) rcCacheRecord(record);
      if (filtered && whole && !FilterMatchesBuffer(record)) {
        if (rcFilterTimedOut(result)) return result;
        if (cached) {
          // The server goes on from the record it found; the cache names
          // what it finds next.
          if (platform::LoadU16(payload.data() + 16) != 0) rcGetBookmark(nullptr, 0, true);
          // The cache cursor searches on from its last find, and the identity at byte 19 is
          // rewritten to what it finds next.
          const bool next = findInCache(false, payload.data() + 19);
          if (preCache) {
            // The held blobs named are those of the record the cache now names.
            payload.resize(keyAt + keyLen);
            rcAppendMarkedBlobs(payload, 35, rcHeldMarkedBlobs(next ? candidate : nullptr));
          }
        }
        payload[13] = 0;
        continue;
      }
      // Copied only when the record is not already in the caller's buffer.
      if (aData && whole && record != aData) std::memcpy(aData, record, recordLen);
      if (chained && whole) {
        // The next RecordGet takes it from the queue.
        if (record == reply.get()) {
          // The reply block's ownership passes to the queue, so reply must be released, not freed.
          // Records held elsewhere are queued by copy instead.
          void* block = reply.release();
          rcSession.rsQueueMessageTakeOwnership(rcSource.Token(), nxnmCursorRecordGet, 0, block,
                                                static_cast<int32_t>(recordLen), true);
        } else {
          rcSession.rsQueueMessage(rcSource.Token(), nxnmCursorRecordGet, 0, record, static_cast<int32_t>(recordLen),
                                   true);
        }
        // Marks the RecordGet part as expected, alongside any bits already set.
        rcExpectedMultiPartReplies |= uint8_t(1u << emprRecordGet);
      }
      return 0;
    }
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                   PnxKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                   int32_t aPartialLen2, bool aDirectKey2, PnxKeyOrRecordBuffer aKeyData2,
                                   bool aKeyIncl2) {
  try {
    const TnxBaseKeyEngine* engine = rcKeyEngine();
    std::optional<TnxScratchKey> built1;
    std::optional<TnxScratchKey> built2;
    ReduceKey(engine, aDirectKey1, aKeyData1, built1);
    ReduceKey(engine, aDirectKey2, aKeyData2, built2);
    const uint32_t len1 = rcKeyLength(aDirectKey1, aKeyData1);
    const uint32_t len2 = rcKeyLength(aDirectKey2, aKeyData2);
    const bool flip = HasAnyCursorOptions(nxCursorOption(acoFlipOrder));
    const bool toBegin = HasAnyCursorOptions(nxCursorOption(acoRangeSetFollowedBySetToBegin));
    const bool getNext = HasAnyCursorOptions(nxCursorOption(acoRangeSetFollowedByRecordGetNext));
    // Chaining applies except when the options ask only to go to the beginning, with no flip and
    // no get-next. For example, flip false, toBegin true and getNext false send the plain form.
    const bool chained = nxClientFeatureOn(cfMessageReduction) && rcServerVersion > nxChainedReadsMinServer &&
                         !(!flip && toBegin && !getNext);
    // The cache cursor keeps the same range, so that it reads what the
    // server's cursor reads.
    const bool cache = HasCache();
    // The cache range is set first, so its result decides whether a record can be named and
    // whether it must be undone below.
    const uint32_t cacheResult = nxCacheCall(cache, [&] {
      return rcCacheCursor->RangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, aFieldCount2,
                                     aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
    });
    TnxRecordCacheInfo info;
    bool named = false;
    if (chained && cacheResult == 0) {
      // The cache cursor takes the same step to the start the server will take, to the end when
      // the order is flipped.
      if (toBegin) nxCacheCall(true, [&] { return flip ? rcCacheCursor->SetToEnd() : rcCacheCursor->SetToBegin(); });
      // Only a chained get-next can name a record: the identity of the cache's record for that
      // read.
      named = getNext && rcReadCacheRecordInfo(nxnmCursorRecordGet + 1, flip, info);
    }
    const bool preCache = chained && getNext && rcPreCachesMarkedBlobs();
    // Header sizes are 32 for the plain form (two key descriptions of 18 and 14 bytes) and 42 for
    // the chained form (adding flip at 32, to-begin at 33, record length at 34 and bookmark size
    // at 38). The cache-aware form uses 61, with the identity at 42 and blobs listed from 58. For
    // example, chained with two 24-byte keys takes 90 bytes.
    const size_t fixed = named || preCache ? 61 : chained ? 42 : 32;
    std::vector<uint8_t> payload(fixed + len1 + len2);
    uint8_t* p = payload.data();
    platform::StoreU32(p, rcCursorID);
    platform::StoreU32(p + 4, static_cast<uint32_t>(aFieldCount1));
    platform::StoreU32(p + 8, static_cast<uint32_t>(aPartialLen1));
    platform::StoreU32(p + 12, len1);
    p[16] = aKeyIncl1 ? 1 : 0;
    p[17] = WireBool(aDirectKey1);
    platform::StoreU32(p + 18, static_cast<uint32_t>(aFieldCount2));
    platform::StoreU32(p + 22, static_cast<uint32_t>(aPartialLen2));
    platform::StoreU32(p + 26, len2);
    p[30] = aKeyIncl2 ? 1 : 0;
    p[31] = WireBool(aDirectKey2);
    if (chained) {
      p[32] = flip ? 1 : 0;
      p[33] = toBegin ? 1 : 0;
      if (getNext) {
        rcExpectMultiPartReply(emprRecordGetNext);
        // Here the record length and bookmark size are 32-bit values, unlike the 16-bit ones in
        // the set-to-key forms.
        platform::StoreU32(p + 34, RecordLength());
        if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
          platform::StoreU32(p + 38, rcBookmarkSize);
      }
    }
    if (named) PutCacheInfo(p + 42, info);
    if (len1) std::memcpy(p + fixed, aKeyData1, len1);
    if (len2) std::memcpy(p + fixed + len1, aKeyData2, len2);
    if (preCache) rcAppendMarkedBlobs(payload, 58, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
    // The plain form and the to-begin chained form pass true as the request's last argument; other
    // chained forms pass false.
    const bool canSkip = !chained || toBegin;
    const TnxMsgID msgID =
        named || preCache ? nxnmCursorRangeSetCached : chained ? nxnmCursorRangeSetChained : nxnmCursorRangeSet;
    const uint32_t result =
        rcRequestBlock(msgID, p, static_cast<int32_t>(payload.size()), nullptr, nullptr, canSkip);
    rcBookmarkCacheValid = false;
    // The cache never keeps a range the server refused.
    if (result != 0 && cacheResult == 0) nxCacheCall(HasCache(), [&] { return rcCacheCursor->RangeReset(); });
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::RangeReset() {
  // A cursor id of 0 is refused before the cache is touched.
  if (rcCursorID == 0)
    return EnxBaseException::nxSetMessage(nxeInvalidHandle, u"Invalid handle to the function.");
  try {
    // The cache range is reset first, and only a successful reset lets the sync form name a
    // record.
    const uint32_t cacheResult = nxCacheCall(HasCache(), [&] { return rcCacheCursor->RangeReset(); });
    if (nxClientFeatureOn(cfMessageReduction) && HasAnyCursorOptions(nxCursorOption(acoRangeResetFollowedBySync)) &&
        rcServerVersion > nxChainedReadsMinServer) {
      const bool flip = HasAnyCursorOptions(nxCursorOption(acoFlipOrder));
      TnxRecordCacheInfo info;
      const bool named = cacheResult == 0 && rcReadCacheRecordInfo(nxnmCursorRecordSync, flip, info);
      // A held-back set-to-bookmark travels with the reset only when the server is newer than
      // nxDelayedBookmarkMinServer.
      const bool withBookmark = rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer;
      const bool preCache = rcPreCachesMarkedBlobs();
      // Any of the three needs the cache-aware message, which also writes the delayed bookmark,
      // the identity and the blob list.
      const bool cachedForm = named || withBookmark || preCache;
      rcExpectedMultiPartReplies = 0x7;
      const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
        w.WriteBoolean(flip);
        w.WriteInteger(static_cast<int32_t>(RecordLength()));
        w.WriteInteger(static_cast<int32_t>(
            HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)) ? rcBookmarkSize : 0));
        if (cachedForm) {
          rcWriteDelayedBookmark(w);
          nxWriteRecordCacheInfo(named ? info : nxNullRecordCacheInfo, w);
          rcWriteMarkedBlobs(w, preCache, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
        }
      });
      const uint32_t result = rcRequestBlock(cachedForm ? nxnmCursorRangeResetCached : nxnmCursorRangeResetSync,
                                             payload.data(), static_cast<int32_t>(payload.size()), nullptr, nullptr,
                                             false);
      rcBookmarkCacheValid = false;
      return result;
    }
    // The plain form is just the cursor id.
    uint8_t payload[4];
    platform::StoreU32(payload, rcCursorID);
    return rcRequestBlock(nxnmCursorRangeReset, payload, 4, nullptr, nullptr, false);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- indexes ----

uint32_t TnxRemoteCursor::SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, TnxPosnOnRec aPosnOnRec) {
  // The name is checked before any other work, and a nonzero check result is returned as is.
  if (const uint32_t check = nxCheckIdentifier(aIndexName, nxeInvalidIndexName, true, true)) return check;
  try {
    TnxMsgID msgID = nxnmCursorSwitchToIndex;
    if (aPosnOnRec == porTry) {
      if (!nxClientFeatureOn(cfMessageReduction) || rcServerVersion <= nxChainedReadsMinServer) {
        // An old server knows no "try": keep the record where it can be kept.
        uint32_t result = SwitchToIndex(aIndexName, -1, porTrue);
        if (IsPositionLost(result)) result = SwitchToIndex(aIndexName, -1, porFalse);
        return result;
      }
      msgID = nxnmCursorSwitchToIndexEx;
      // With an empty name the id picks the index. Asking for the index already current returns 0
      // without a request.
      const int32_t wanted = aIndexName.empty() ? aIndexID : rcTableDescriptor->GetIndexFromName(aIndexName);
      if (wanted == rcIndexID) return 0;
    }
    // A held-back bookmark is sent unless the caller gave up the position.
    const bool withBookmark = rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer &&
                              aPosnOnRec != porFalse;
    if (withBookmark) msgID = nxnmCursorSwitchToIndexDelayed;
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteString(aIndexName);
      w.WriteInteger(aIndexID);
      // The plain form sends keep-position as a boolean; the Ex and delayed forms send the
      // TnxPosnOnRec value as an integer.
      if (msgID == nxnmCursorSwitchToIndex)
        w.WriteBoolean(aPosnOnRec == porTrue);
      else
        w.WriteInteger(static_cast<int32_t>(aPosnOnRec));
      if (withBookmark) rcWriteDelayedBookmark(w);
    });
    TnxRecordBufferPtr reply;
    int32_t replyLen = 0;
    const uint32_t result = rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), &reply,
                                           &replyLen, aPosnOnRec == porFalse);
    if (result != 0) return result;
    int32_t newIndex = 0;
    try {
      // Any failure to read the index id makes the reply unrecognized.
      TnxStaticMemoryStream in(reply.get(), replyLen);
      TnxReader reader(in);
      newIndex = reader.ReadInteger();
    } catch (...) {
      return nxeMessageUnrecognized;
    }
    // The server's word picks the key engine and the bookmark layout.
    const TnxMainIndicesDescriptor* indices = rcTableDescriptor->IndicesDescriptor();
    // Accepted ids run from -1 (no index) to IndexCount - 1. For example, with 3 indexes, -1 to 2
    // are accepted.
    if (newIndex < -1 || newIndex >= (indices ? indices->IndexCount() : 0)) return nxeMessageUnrecognized;
    rcBookmarkCacheValid = false;
    // The id must be stored before rcUpdateBookmarkHandler, which reads it.
    rcIndexID = newIndex;
    rcUpdateBookmarkHandler();
    // The cache cursor is searched with this index's keys from now on; one
    // that cannot follow goes.
    if (HasCache()) {
      // This starts at -2, outside every valid id, so a cache cursor that reports nothing cannot
      // match.
      int32_t cacheIndex = -2;
      if (nxCacheCall(true, [&] {
            // porTrue becomes porTry for the cache cursor, so a cache that cannot keep its record
            // still switches instead of failing.
            return rcCacheCursor->SwitchToIndex(u"", newIndex, aPosnOnRec == porTrue ? porTry : aPosnOnRec);
          }) != 0 ||
          nxCacheCall(true, [&] { return rcCacheCursor->GetIndexID(cacheIndex); }) != 0 || cacheIndex != newIndex)
        rcDisableCache();
    }
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- bookmarks ----

uint32_t TnxRemoteCursor::BookmarkCheckLocal(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  // Without a handler for this index, the base class's check applies.
  if (!rcBookmarkHandler) return TnxAbstractRemoteCursor::BookmarkCheckLocal(aBookmark, aSize);
  return rcBookmarkHandler->CheckBookmark(static_cast<const uint8_t*>(aBookmark), aSize);
}

uint32_t TnxRemoteCursor::BookmarkAsVariant(PnxBookmarkBuffer aBookmark, uint32_t aSize,
                                            platform::TnxVariant& aVariant) {
  // Cleared first so that failures leave an empty variant.
  aVariant = platform::TnxVariant();
  if (!rcBookmarkHandler)
    return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"BookmarkAsVariant requires a BookmarkHandler");
  return rcBookmarkHandler->BookmarkAsVariant(static_cast<const uint8_t*>(aBookmark), aSize, aVariant);
}

uint32_t TnxRemoteCursor::CompareBookmarks(PnxBookmarkBuffer aBookmark1, PnxBookmarkBuffer aBookmark2,
                                           uint32_t aSize, TValueRelationship& aCompResult) {
  aCompResult = 0;
  // The handler answers first; only its not-supported result falls through to the server, and any
  // other result, error or not, is returned with its relation.
  if (rcBookmarkHandler) {
    int relation = 0;
    const uint32_t result = rcBookmarkHandler->CompareBookmarks(static_cast<const uint8_t*>(aBookmark1),
                                                                static_cast<const uint8_t*>(aBookmark2), aSize,
                                                                relation);
    if (result != nxeCapabilityNotSupported) {
      aCompResult = relation;
      return result;
    }
  }
  // A null bookmark is accepted only with size 0.
  if ((!aBookmark1 || !aBookmark2) && aSize != 0) return nxeInvalidParameter;
  try {
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(static_cast<int32_t>(aSize));
      // Each bookmark is written as a list of aSize bytes, first then second.
      for (const void* bookmark : {aBookmark1, aBookmark2}) {
        w.WriteListBegin();
        w.Write(bookmark, aSize);
        w.WriteListEnd();
      }
    });
    TnxRecordBufferPtr reply;
    int32_t replyLen = 0;
    const uint32_t result = rcRequestBlock(nxnmCursorCompareBookmarks, payload.data(),
                                           static_cast<int32_t>(payload.size()), &reply, &replyLen, false);
    if (result != 0) return result;
    // As with CompareKeys, one signed byte holds the relation.
    if (replyLen != 1) return nxeMessageUnrecognized;
    aCompResult = static_cast<int8_t>(reply.get()[0]);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::GetBookmark(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  return rcGetBookmark(aBookmark, aSize, false);
}

uint32_t TnxRemoteCursor::rcGetBookmark(PnxBookmarkBuffer aBookmark, uint32_t aSize, bool aQueued) {
  // A null buffer takes the current bookmark size, which is used only to refresh the bookmark
  // cache. A buffer must match that size exactly.
  if (!aBookmark)
    aSize = rcBookmarkSize;
  else if (aSize != rcBookmarkSize)
    return nxeInvalidParameter;
  TnxRecordBufferPtr reply;
  int32_t replyLen = 0;
  uint32_t result = nxeNoMessageQueued;
  // A queued call first takes the bookmark a chained request left in the queue; only
  // nxeNoMessageQueued leads to a server request.
  if (aQueued) {
    void* block = nullptr;
    result = rcSession.CheckQueuedReply(rcSource.Token(), nxnmCursorGetBookmark, &block, &replyLen, nmdByteArray,
                                        false, nullptr);
    reply.reset(static_cast<uint8_t*>(block));
  }
  if (result == nxeNoMessageQueued) {
    uint8_t payload[8];
    platform::StoreU32(payload, rcCursorID);
    platform::StoreU32(payload + 4, aSize);
    result = rcRequestBlock(nxnmCursorGetBookmark, payload, 8, &reply, &replyLen, false);
  }
  if (result != 0) return result;
  // The reply must have exactly the asked size and fit the bookmark cache.
  if (replyLen < 0 || static_cast<uint32_t>(replyLen) != aSize || aSize > rcBookmarkCache.size())
    return nxeInvalidParameter;
  if (aSize != 0) {
    if (aBookmark) std::memcpy(aBookmark, reply.get(), aSize);
    std::memcpy(rcBookmarkCache.data(), reply.get(), aSize);
  }
  // The cache is marked valid even for a zero-size bookmark.
  rcBookmarkCacheValid = true;
  return 0;
}

// ---- record numbers ----

uint32_t TnxRemoteCursor::rcLocalFilterRefuses(std::u16string_view aOperation) {
  return EnxBaseException::nxSetMessage(
      nxeCapabilityNotSupported,
      platform::Format(u"%s is not supported by %s when a local filter is active", {aOperation, ClassName()}));
}

// Returns 0 when record numbers can be used, which is whenever no local filter is active.
uint32_t TnxRemoteCursor::RecNoSupported() { return rcFilterActive() ? rcLocalFilterRefuses(u"RecNo") : 0; }

uint32_t TnxRemoteCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
  // Record numbers are refused while a local filter is active.
  if (rcFilterActive()) return rcLocalFilterRefuses(u"RecNoGet");
  try {
    std::vector<uint8_t> payload(5);
    platform::StoreU32(payload.data(), rcCursorID);
    payload[4] = WireBool(aFlipOrder);
    TnxMsgID msgID = nxnmCursorRecNoGet;
    if (rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer) {
      // The held-back bookmark travels inside.
      msgID = nxnmCursorRecNoGetDelayed;
      // std::exchange hands on the held bookmark once and clears its size, so it is not sent
      // again. The layout is id at 0, flip at 4, size at 5 and the bookmark at 7. For example, a
      // 12-byte bookmark makes 19 bytes.
      const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
      payload.resize(7 + size_t{size});
      platform::StoreU16(payload.data() + 5, static_cast<uint16_t>(size));
      std::memcpy(payload.data() + 7, rcDelayedSetToBookmark.data(), size);
    }
    TnxRecordBufferPtr reply;
    int32_t replyLen = 0;
    const uint32_t result =
        rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), &reply, &replyLen, false);
    if (result != 0) return result;
    // The reply must be exactly four bytes.
    if (replyLen != 4) return nxeMessageUnrecognized;
    aRecNo = platform::LoadU32(reply.get());
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder) {
  if (rcFilterActive()) return rcLocalFilterRefuses(u"RecNoSet");
  try {
    // The cache cursor moves first; only its success lets the sync form name a record.
    const uint32_t cacheResult = nxCacheCall(HasCache(), [&] { return rcCacheCursor->RecNoSet(aRecNo, aFlipOrder); });
    uint32_t result = 0;
    if (nxClientFeatureOn(cfMessageReduction) && HasAnyCursorOptions(nxCursorOption(acoRecNoSetFollowedBySync)) &&
        rcServerVersion > nxChainedReadsMinServer) {
      TnxRecordCacheInfo info;
      // Here the caller's flip argument, not the cursor's flip option, picks which record the
      // cache names.
      const bool named = cacheResult == 0 && rcReadCacheRecordInfo(nxnmCursorRecordSync, aFlipOrder, info);
      const bool preCache = rcPreCachesMarkedBlobs();
      rcExpectedMultiPartReplies = 0x7;
      const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
        w.WriteInteger(static_cast<int32_t>(aRecNo));
        w.WriteBoolean(aFlipOrder);
        w.WriteInteger(static_cast<int32_t>(RecordLength()));
        w.WriteInteger(static_cast<int32_t>(
            HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)) ? rcBookmarkSize : 0));
        if (named || preCache) {
          nxWriteRecordCacheInfo(named ? info : nxNullRecordCacheInfo, w);
          rcWriteMarkedBlobs(w, preCache, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
        }
      });
      result = rcRequestBlock(named || preCache ? nxnmCursorRecNoSetCached : nxnmCursorRecNoSetSync, payload.data(),
                              static_cast<int32_t>(payload.size()), nullptr, nullptr, true);
    } else {
      // The plain form is cursor id, record number and flip, nine bytes in all.
      uint8_t payload[9];
      platform::StoreU32(payload, rcCursorID);
      platform::StoreU32(payload + 4, aRecNo);
      payload[8] = WireBool(aFlipOrder);
      result = rcRequestBlock(nxnmCursorRecNoSet, payload, 9, nullptr, nullptr, true);
    }
    // Cleared whatever the result, since the request may have moved the server's cursor.
    rcBookmarkCacheValid = false;
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
