// TnxRemoteCursor: inserting, modifying and deleting records, record locks,
// the auto-increment value, batch inserts, server-side copies and deleting
// all records. With a local record cache the blob changes it holds travel
// with the record as a blob batch, and what the server stored is cached.
#include <cstring>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/batch_stream.h"
#include "engine/remote/cache_transaction.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

// The byte written for true in the hand-built payloads below.
constexpr uint8_t kCursorChangesTrue = 0xFF;
// The fixed part of $834: the chained read's and the deleted record's
// cache info with the counts between.
constexpr size_t kCachedDeleteHeader = 48;
// The reply names a stale cached record: 16 bytes, code 0x2200-0x220F.
constexpr uint32_t kStaleRecordFirst = 0x22F0;
constexpr uint32_t kStaleRecordLast = 0x22FF;
constexpr uint32_t kStaleRecordCodeMask = 0xFF0F;

}  // namespace

// The TRemoveOption guard clears acoRecordInsertFollowedByRecordGet on every exit, exceptions
// included. With a cache, blobs the cache holds go along as a blob batch and the stored record
// comes back to be cached. The message grows from the plain insert through the auto-increment and
// extended forms; each adds fields to the payload.
uint32_t TnxRemoteCursor::RecordInsert(TnxLockType aLockType, PnxRecordBuffer aData, int64_t* aAutoInc) {
  // Holds for this call only, whatever happens.
  struct TRemoveOption {
    TnxRemoteCursor& cursor;
    ~TRemoveOption() { cursor.RemoveCursorOption(acoRecordInsertFollowedByRecordGet); }
  } removeOption{*this};
  try {
    if (aAutoInc) *aAutoInc = -1;
    if (!aData) return nxeInvalidParameter;
    // A locked insert must produce a record the client-side filter accepts; otherwise the lock is
    // refused before anything is sent.
    if (aLockType != nxltNoLock && rcFilterActive() && !FilterMatchesBuffer(aData)) return nxeRecordLockFailed;
    {
      const TnxEngineArg args[] = {int32_t(aLockType), int64_t(reinterpret_cast<intptr_t>(aData)), int64_t(0)};
      if (const uint32_t refused = NotifyExtenders(eaRecordInsert, true, args)) return refused;
    }
    const bool reduction = nxClientFeatureOn(cfMessageReduction);
    const bool autoIncCache = nxClientFeatureOn(cfAutoIncCache);
    bool toCache = false;
    TnxBlobBatchRequest blobs;
    if (HasCache()) {
      // nxeOperationNotApplicable just means the cache has nothing to add; any other error aborts
      // the insert.
      const uint32_t flushed = rcFlushCachedBlobs(aData, true, blobs);
      if (flushed != 0 && flushed != nxeOperationNotApplicable) return flushed;
      toCache = flushed == 0;
    }
    const bool withBlobs = nxBlobBatchRequestIsAssigned(blobs);
    TnxMsgID msgID = nxnmCursorRecordInsert;
    int64_t localAutoInc = -1;
    int64_t* autoInc = aAutoInc;
    uint32_t sendBackLength = 0;
    if (rcServerVersion > nxChainedReadsMinServer) {
      // With the cache on the value always comes back.
      if (autoIncCache && !autoInc) autoInc = &localAutoInc;
      if (autoInc) msgID = nxnmCursorRecordInsertAutoInc;
    }
    if (rcServerVersion > nxDelayedBookmarkMinServer) {
      sendBackLength = RecordLength();
      // With message reduction and no follow-up read, the server need not send the record back. A
      // send-back length of 0 selects the extended message.
      if (reduction && !HasAnyCursorOptions(nxCursorOption(acoRecordInsertFollowedByRecordGet))) sendBackLength = 0;
      if (sendBackLength == 0) msgID = nxnmCursorRecordInsertEx;
    }
    // Only the extended message carries the toCache flag and the blob batch.
    if (toCache) msgID = nxnmCursorRecordInsertEx;
    const bool wantAutoInc = autoInc != nullptr && msgID != nxnmCursorRecordInsert;
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(int32_t(aLockType));
      w.WriteInteger(static_cast<int32_t>(RecordLength()));
      w.WriteListBegin();
      w.Write(aData, RecordLength());
      w.WriteListEnd();
      w.WriteInteger(static_cast<int32_t>(rcBookmarkSize));
      // The plain insert ends after the bookmark size. Next comes the auto-increment flag, then
      // the extended message's send-back length, flip-order flag, cache flag and blobs.
      if (msgID == nxnmCursorRecordInsert) return;
      w.WriteBoolean(msgID == nxnmCursorRecordInsertAutoInc || wantAutoInc);
      if (msgID != nxnmCursorRecordInsertEx) return;
      w.WriteInteger(static_cast<int32_t>(sendBackLength));
      w.WriteBoolean(HasAnyCursorOptions(nxCursorOption(acoFlipOrder)));
      w.WriteBoolean(toCache);
      nxWriteBlobBatchRequest(blobs, w);
    });
    TnxMemoryStream reply(-1);
    const uint32_t result =
        rcRequest(msgID, payload.data(), static_cast<int32_t>(payload.size()), &reply, false);
    // Any insert, successful or not, may move the server cursor, so the held bookmark no longer
    // holds.
    rcBookmarkCacheValid = false;
    reply.SetPosition(0);
    // The server's numbers for the blobs come first, whatever the code.
    if (withBlobs && (result == 0 || reply.GetSize() > 0))
      if (const uint32_t unapplied = rcApplyReplyBlobBatch(aData, blobs, reply); result == 0 && unapplied != 0)
        return unapplied;
    if (result != 0) return result;
    int64_t received = -1;
    if (toCache) {
      // The record as the server stored it, with its RefNr and version.
      if (const uint32_t unread = rcReadStoredRecord(reply, aData)) return unread;
      const TnxSpecialFieldsInfo* sfi = SFI();
      const int32_t field = sfi ? sfi->sfiFields[sftAutoInc] : -1;
      // The auto-increment comes from the record's auto-increment field, as the special-fields
      // info names it. Without such a field nothing is reported.
      if (wantAutoInc && field >= 0) {
        bool isNull = false;
        uint32_t value = 0;
        FieldsDescriptor()->GetRecordField(field, rcRecordBuffer.data(), isNull, &value);
        received = int64_t(value);
        *autoInc = received;
      }
    } else if (wantAutoInc) {
      // Without the cache, the reply starts with the value as an unsigned 64-bit number.
      if (reply.GetSize() < 8) return nxeMessageUnrecognized;
      received = static_cast<int64_t>(platform::LoadU64(reply.Memory()));
      *autoInc = received;
    }
    // -1 marks no cached value, so AutoIncGet asks the server. A wanted but unreceived value
    // leaves the earlier one in place.
    if (!autoIncCache || !wantAutoInc)
      rcCachedAutoInc = -1;
    else if (received >= 0)
      rcCachedAutoInc = received;
    const TnxEngineArg args[] = {int32_t(aLockType), int64_t(reinterpret_cast<intptr_t>(aData)), int64_t(0)};
    NotifyExtenders(eaRecordInsert, false, args);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Sends a modified record to the server. It refuses a diff argument outright. When the cache holds
// the exact version being changed, only the compressed difference travels. The cached message form
// also carries the cache flag, the blob batch and any held-back bookmark.
uint32_t TnxRemoteCursor::RecordModify(PnxRecordBuffer aData, bool aReleaseLock, TnxRecordDiff* aDataDiff) {
  if (aDataDiff) return nxeInvalidParameter;
  try {
    if (!aData) return nxeInvalidParameter;
    // As with inserts, keeping the lock requires the new record to pass the local filter.
    if (!aReleaseLock && rcFilterActive() && !FilterMatchesBuffer(aData)) return nxeRecordLockFailed;
    {
      const TnxEngineArg args[] = {int64_t(reinterpret_cast<intptr_t>(aData)), aReleaseLock};
      if (const uint32_t refused = NotifyExtenders(eaRecordModify, true, args)) return refused;
    }
    bool toCache = false;
    TnxBlobBatchRequest blobs;
    // The changed words only, when the cache holds the version changed.
    uint32_t diffLength = 0;
    if (HasCache()) {
      const uint32_t flushed = rcFlushCachedBlobs(aData, false, blobs);
      if (flushed != 0 && flushed != nxeOperationNotApplicable) return flushed;
      toCache = flushed == 0;
      TnxRecordCacheInfo info;
      TnxDiffCompressorInfo* dci = DCI();
      uint8_t named[nxRecordCacheInfoSize];
      // The cache info inside the new record names the version it was read as. That version's
      // RefNr and ModifyLSN are rebuilt into the 16-byte key for rcLoadCacheRecord.
      if (dci && ExtractCacheInfo(aData, info) == 0 && !nxRecordCacheInfoIsEmpty(info)) {
        platform::StoreLE<int64_t>(named, info.rciRefNr);
        platform::StoreLE<int64_t>(named + 8, info.rciModifyLSN);
        if (rcLoadCacheRecord(named, rcRecordBuffer.data())) {
          // The diff is taken between the cached version in rcRecordBuffer and aData, and written
          // to rcRecordBuffer2. It is kept only when it beats the full record length.
          const uint32_t n = nxDiffCompress(*dci, rcRecordBuffer.data(), aData, rcRecordBuffer2.data());
          if (n != nxDiffNotSmaller) diffLength = n;
        }
      }
    }
    TnxMsgID msgID = nxnmCursorRecordModify;
    if (nxClientFeatureOn(cfMessageReduction) && rcServerVersion > nxChainedReadsMinServer)
      msgID = nxnmCursorRecordModifyEx;
    const bool withBlobs = nxBlobBatchRequestIsAssigned(blobs);
    if (toCache || withBlobs || diffLength != 0) msgID = nxnmCursorRecordModifyCached;
    // The held-back bookmark travels inside rather than as a request of its own.
    if (rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer)
      msgID = nxnmCursorRecordModifyCached;
    const bool sync = HasAnyCursorOptions(nxCursorOption(acoRecordModifyFollowedBySync));
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteBoolean(aReleaseLock);
      // An unchanged record (diff length 0) travels whole.
      w.WriteInteger(static_cast<int32_t>(diffLength ? diffLength : RecordLength()));
      w.WriteListBegin();
      if (diffLength)
        w.Write(rcRecordBuffer2.data(), diffLength);
      else
        w.Write(aData, RecordLength());
      w.WriteListEnd();
      // The flag tells the server whether the list above holds a diff or a whole record.
      if (msgID == nxnmCursorRecordModifyCached) w.WriteBoolean(diffLength != 0);
      if (msgID == nxnmCursorRecordModify) {
        w.WriteInteger(static_cast<int32_t>(rcBookmarkSize));
        return;
      }
      // The multipart reply mask is armed here, while the payload is built, and only for the forms
      // that ask for a following read.
      if (sync) rcExpectedMultiPartReplies = 0x7;
      w.WriteInteger(static_cast<int32_t>(sync ? RecordLength() : 0));
      w.WriteInteger(static_cast<int32_t>(
          HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)) ? rcBookmarkSize : 0));
      w.WriteBoolean(HasAnyCursorOptions(nxCursorOption(acoFlipOrder)));
      if (msgID != nxnmCursorRecordModifyCached) return;
      w.WriteBoolean(toCache);
      nxWriteBlobBatchRequest(blobs, w);
      // The held-back bookmark is consumed: its size is zeroed as it is written, so it is sent
      // once.
      const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
      w.WriteInteger(static_cast<int32_t>(size));
      if (size != 0) w.Write(rcDelayedSetToBookmark.data(), size);
    });
    TnxMemoryStream reply(-1);
    const uint32_t result =
        rcRequest(msgID, payload.data(), static_cast<int32_t>(payload.size()),
                  toCache || withBlobs ? &reply : nullptr, false);
    rcBookmarkCacheValid = false;
    reply.SetPosition(0);
    if (withBlobs && (result == 0 || reply.GetSize() > 0))
      if (const uint32_t unapplied = rcApplyReplyBlobBatch(aData, blobs, reply); result == 0 && unapplied != 0)
        return unapplied;
    if (result != 0) return result;
    if (toCache)
      if (const uint32_t unread = rcReadStoredRecord(reply, aData)) return unread;
    const TnxEngineArg args[] = {int64_t(reinterpret_cast<intptr_t>(aData)), aReleaseLock};
    NotifyExtenders(eaRecordModify, false, args);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}


// Deletes the current record on the server, and on a cached cursor first from the cache, inside a
// cache transaction. The payload is laid out by hand. Bytes 0-3 hold the cursor ID and 4-5 the
// send-back length. 6-9 hold the follow-up read's record and bookmark sizes, 10 the flip flag, and
// 11-12 the held-back bookmark size. The bookmark itself starts at 13, or at 48 after the cache
// info at 32-47.
uint32_t TnxRemoteCursor::RecordDelete(PnxRecordBuffer aData, TnxLSN aLSN) {
  struct TRemoveOption {
    TnxRemoteCursor& cursor;
    ~TRemoveOption() { cursor.RemoveCursorOption(acoRecordDeleteFollowedBySync); }
  } removeOption{*this};
  // Deleting a given version is refused here; only the cache cursor is asked with a version, in
  // rcUncacheRecord.
  if (aLSN != 0) return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Capability not supported.");
  try {
    uint32_t sendBackLength = aData ? RecordLength() : 0;
    if (rcFilterActive()) {
      // The filter decides on the record as it is now; the caller gets it
      // from this read and need not ask again.
      std::vector<uint8_t> scratch;
      PnxRecordBuffer into = aData;
      if (!into) {
        scratch.assign(RecordLength(), 0);
        into = scratch.data();
      }
      if (const uint32_t read = RecordGet(nxltWriteLock, into)) return read;
      // The record is already in aData, so the server need not send it back.
      sendBackLength = 0;
    }
    // The record goes from the cache first, in a transaction of the cache
    // database that only a success commits: a veto, a refusal, a request
    // that never went out or a reply that does not fit all bring it back.
    TnxCacheTransaction cacheDelete;
    uint8_t deleted[nxRecordCacheInfoSize] = {};
    bool namesDeleted = false;
    if (HasCache() && cacheDelete.Start(*rcCacheCursor)) {
      // Without a caller buffer, the deleted cached record lands in rcRecordBuffer2 so that its
      // cache info can be read.
      PnxRecordBuffer into = aData ? aData : rcRecordBuffer2.data();
      TnxRecordCacheInfo info;
      if (rcCacheCursor->RecordDelete(into, 0) != 0) {
        cacheDelete.Rollback();
      } else if (ExtractCacheInfo(into, info) == 0) {
        platform::StoreLE<int64_t>(deleted, info.rciRefNr);
        platform::StoreLE<int64_t>(deleted + 8, info.rciModifyLSN);
        namesDeleted = true;
      }
    }
    {
      const TnxEngineArg args[] = {int64_t(reinterpret_cast<intptr_t>(aData)), int64_t(0)};
      if (const uint32_t refused = NotifyExtenders(eaRecordDelete, true, args)) return refused;
    }
    // Sized for the largest layout, the cached one, plus the bookmark.
    std::vector<uint8_t> payload(kCachedDeleteHeader + rcDelayedSetToBookmarkSize, 0);
    platform::StoreU32(payload.data(), rcCursorID);
    platform::StoreU16(payload.data() + 4, static_cast<uint16_t>(sendBackLength));
    TnxMsgID msgID = nxnmCursorRecordDelete;
    size_t length = 6;
    if (nxClientFeatureOn(cfMessageReduction) && rcServerVersion > nxChainedReadsMinServer &&
        HasAnyCursorOptions(nxCursorOption(acoRecordDeleteFollowedBySync))) {
      msgID = nxnmCursorRecordDeleteSync;
      // The sync form sends 11 bytes: the header through the flip flag.
      length = 11;
      payload[10] = HasAnyCursorOptions(nxCursorOption(acoFlipOrder)) ? kCursorChangesTrue : 0;
      rcExpectedMultiPartReplies = 0x7;
      platform::StoreU16(payload.data() + 6, static_cast<uint16_t>(RecordLength()));
      if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
        platform::StoreU16(payload.data() + 8, static_cast<uint16_t>(rcBookmarkSize));
    }
    if (rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer)
      msgID = nxnmCursorRecordDeleteDelayed;
    // The server is told which version went from the cache.
    if (namesDeleted) {
      msgID = nxnmCursorRecordDeleteCached;
      std::memcpy(payload.data() + 32, deleted, nxRecordCacheInfoSize);
    }
    if (msgID == nxnmCursorRecordDeleteDelayed || msgID == nxnmCursorRecordDeleteCached) {
      // For example, a 20-byte held-back bookmark makes a delayed request of 13 + 20 = 33 bytes,
      // or a cached one of 48 + 20 = 68.
      const size_t fixed = msgID == nxnmCursorRecordDeleteCached ? kCachedDeleteHeader : 13;
      const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
      platform::StoreU16(payload.data() + 11, static_cast<uint16_t>(size));
      std::memcpy(payload.data() + fixed, rcDelayedSetToBookmark.data(), size);
      length = fixed + size;
    }
    TnxRecordBufferPtr reply;
    int32_t replyLen = 0;
    uint32_t code = rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(length), &reply, &replyLen, false);
    rcBookmarkCacheValid = false;
    const auto have = static_cast<uint32_t>(replyLen);
    // A stale-record reply must be exactly one cache info.
    if (code >= kStaleRecordFirst && code <= kStaleRecordLast) {
      if (have != nxRecordCacheInfoSize) return nxeMessageUnrecognized;
      // The delete failed: the local one comes back before the stale
      // record goes for good.
      cacheDelete.Rollback();
      rcUncacheRecord(reply.get());
      // The mask folds the stale codes back into the ordinary error code that is returned.
      code &= kStaleRecordCodeMask;
    } else if (code == 3 || code == 4) {
      // The record, then a cached record to forget; 4: the server deleted
      // another record than the one the cache gave up.
      if (have != sendBackLength + nxRecordCacheInfoSize) return nxeMessageUnrecognized;
      if (aData && sendBackLength) std::memcpy(aData, reply.get(), sendBackLength);
      if (code == 4) cacheDelete.Rollback();
      rcUncacheRecord(reply.get() + sendBackLength);
      code = 0;
    } else if (code == nxBatchCacheIsValid) {
      // Only a request naming the version deleted may hear this.
      if (have != nxRecordCacheInfoSize) return nxeMessageUnrecognized;
      // Success only if the server echoes the very version this delete removed from the cache.
      // Otherwise the code is returned as an error.
      if (namesDeleted && std::memcmp(reply.get(), deleted, nxRecordCacheInfoSize) == 0) code = 0;
    } else if (code == 0 && have != 0) {
      // A plain reply, when present, is the whole record.
      if (have != RecordLength()) return nxeMessageUnrecognized;
      if (aData && sendBackLength) std::memcpy(aData, reply.get(), have);
    }
    if (code != 0) return code;
    cacheDelete.Commit();
    const TnxEngineArg args[] = {int64_t(reinterpret_cast<intptr_t>(aData)), int64_t(0)};
    NotifyExtenders(eaRecordDelete, false, args);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Asks the server whether the current record is locked. A reply byte above lpYesByAnother is
// treated as an unknown message. aLockPresent stays lpNotAtAll on any error.
uint32_t TnxRemoteCursor::RecordIsLocked(TnxLockType aLockType, TnxLockPresent& aLockPresent) {
  aLockPresent = lpNotAtAll;
  uint8_t payload[5];
  platform::StoreU32(payload, rcCursorID);
  payload[4] = aLockType;
  TnxRecordBufferPtr reply;
  int32_t replyLen = 0;
  const uint32_t result = rcRequestBlock(nxnmCursorRecordIsLocked, payload, 5, &reply, &replyLen, false);
  if (result != 0) return result;
  if (replyLen < 1 || reply.get()[0] > lpYesByAnother) return nxeMessageUnrecognized;
  aLockPresent = static_cast<TnxLockPresent>(reply.get()[0]);
  return 0;
}

// Releases one or all record locks, optionally cancelling blob changes. The payload is laid out by
// hand. Bytes 0-3 hold the cursor ID and 4 the all-locks flag. 5-8 hold the following read's
// record and bookmark sizes, and 9 the flip flag. 10 is the cancel-blobs flag, 11-12 the held-back
// bookmark size, and 13 on the bookmark itself.
uint32_t TnxRemoteCursor::RecordLockRelease(bool aAllLocks, bool aCancelBlobs) {
  // Without blob fields, there are no blob changes to cancel.
  if (!rcHasBlobFields()) aCancelBlobs = false;
  try {
    std::vector<uint8_t> payload(13 + rcDelayedSetToBookmarkSize, 0);
    platform::StoreU32(payload.data(), rcCursorID);
    payload[4] = aAllLocks ? kCursorChangesTrue : 0;
    TnxMsgID msgID = nxnmCursorRecordLockRelease;
    size_t length = 5;
    // Set only once the request goes out.
    uint8_t expected = 0;
    if (nxClientFeatureOn(cfMessageReduction) && HasAnyCursorOptions(nxCursorOption(acoLockReleaseFollowedByRecordGet))) {
      // The option is used up here even if the request below is refused.
      RemoveCursorOption(acoLockReleaseFollowedByRecordGet);
      if (rcServerVersion > nxChainedReadsMinServer) {
        msgID = nxnmCursorRecordLockReleaseGet;
        length = 9;
        // The get form expects a multipart reply holding the record read.
        expected = uint8_t(1u << emprRecordGet);
        platform::StoreU16(payload.data() + 5, static_cast<uint16_t>(RecordLength()));
        if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
          platform::StoreU16(payload.data() + 7, static_cast<uint16_t>(rcBookmarkSize));
      }
      if (rcServerVersion > nxDelayedBookmarkMinServer) {
        msgID = nxnmCursorRecordLockReleaseSync;
        expected = 0x7;
        payload[9] = HasAnyCursorOptions(nxCursorOption(acoFlipOrder)) ? kCursorChangesTrue : 0;
      }
    }
    if (aCancelBlobs && !(Capabilities() & (1u << accCancelBlobs)))
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Capability not supported.");
    // Cancelling blobs or sending a held-back bookmark needs the sync form, whatever was chosen
    // above.
    if (aCancelBlobs || (rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer))
      msgID = nxnmCursorRecordLockReleaseSync;
    if (msgID == nxnmCursorRecordLockReleaseSync) {
      payload[10] = aCancelBlobs ? kCursorChangesTrue : 0;
      const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
      platform::StoreU16(payload.data() + 11, static_cast<uint16_t>(size));
      std::memcpy(payload.data() + 13, rcDelayedSetToBookmark.data(), size);
      length = 13 + size;
    }
    if (expected) rcExpectedMultiPartReplies = expected;
    return rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(length), nullptr, nullptr, false);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Serves the cached auto-increment value only when the feature is on, the caller allows it, and a
// value is held. Otherwise the server is asked, and its 4-byte reply refreshes the cache.
uint32_t TnxRemoteCursor::AutoIncGet(uint32_t& aValue, bool aAllowCached) {
  const bool cache = nxClientFeatureOn(cfAutoIncCache);
  if (cache && aAllowCached && rcCachedAutoInc >= 0) {
    aValue = static_cast<uint32_t>(rcCachedAutoInc);
    return 0;
  }
  aValue = 0;
  uint8_t payload[4];
  platform::StoreU32(payload, rcCursorID);
  TnxRecordBufferPtr reply;
  int32_t replyLen = 0;
  const uint32_t result = rcRequestBlock(nxnmCursorAutoIncGet, payload, 4, &reply, &replyLen, false);
  if (result != 0) return result;
  if (replyLen < 4) return nxeMessageUnrecognized;
  aValue = platform::LoadU32(reply.get());
  rcCachedAutoInc = cache ? int64_t(aValue) : -1;
  return 0;
}

// The cache is updated only after the server accepts the value.
uint32_t TnxRemoteCursor::AutoIncSet(uint32_t aValue) {
  uint8_t payload[8];
  platform::StoreU32(payload, rcCursorID);
  platform::StoreU32(payload + 4, aValue);
  const uint32_t result = rcRequestBlock(nxnmCursorAutoIncSet, payload, 8, nullptr, nullptr, false);
  if (result == 0) rcCachedAutoInc = nxClientFeatureOn(cfAutoIncCache) ? int64_t(aValue) : -1;
  return result;
}

uint32_t TnxRemoteCursor::RecordInsertBatch(TnxCustomMemoryStream& aStream) {
  // The caller keeps the first 4 bytes free for the cursor ID.
  if (aStream.GetSize() < 4 || !aStream.Memory()) return nxeInvalidParameter;
  // The request length travels as a 32-bit signed value.
  if (aStream.GetSize() > INT32_MAX) return nxeInvalidParameter;
  platform::StoreU32(aStream.ByteArray(), rcCursorID);
  // The batch may have taken any number of values.
  rcCachedAutoInc = -1;
  return rcRequestBlock(nxnmCursorRecordInsertBatch, aStream.Memory(), static_cast<int32_t>(aStream.GetSize()),
                        nullptr, nullptr, true);
}

// Copies records on the server into another remote cursor of the same session. Both cursors must
// share the session object itself. The payload holds the source and destination IDs in bytes 0-7,
// the blob mode at 8, and the maximum transaction size at 9-12. The 14th byte, the validation
// flag, is sent only for the extended form.
uint32_t TnxRemoteCursor::rcCopyRecords(std::u16string_view aOperation, TnxAbstractCursor* aDestCursor,
                                        TnxBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                                        const bool* aCheckValFields) {
  if (aBlobCopyMode == nxbcmCreateLink)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter,
                                          u"nxbcmCreateLink is not a valid BlobCopyMode for TnxRemoteCursor");
  // The server cannot apply a client-side filter, so a filtered copy is refused.
  if (rcFilterActive()) return rcLocalFilterRefuses(aOperation);
  auto* dest = dynamic_cast<TnxRemoteCursor*>(aDestCursor);
  if (!dest || &dest->rcSession != &rcSession)
    return EnxBaseException::nxSetMessage(nxeDifferentSessions, u"Objects are not owned by the same session.");
  uint8_t payload[14];
  platform::StoreU32(payload, rcCursorID);
  platform::StoreU32(payload + 4, dest->rcCursorID);
  payload[8] = aBlobCopyMode;
  platform::StoreU32(payload + 9, static_cast<uint32_t>(aMaxTransSize));
  if (!aCheckValFields) return rcRequestBlock(nxnmCursorCopyRecords, payload, 13, nullptr, nullptr, false);
  payload[13] = *aCheckValFields ? kCursorChangesTrue : 0;
  return rcRequestBlock(nxnmCursorCopyRecordsEx, payload, 14, nullptr, nullptr, false);
}

uint32_t TnxRemoteCursor::CopyRecords(TnxAbstractCursor* aDestCursor, TnxBlobCopyMode aBlobCopyMode,
                                      int32_t aMaxTransSize) {
  return rcCopyRecords(u"CopyRecords", aDestCursor, aBlobCopyMode, aMaxTransSize, nullptr);
}

uint32_t TnxRemoteCursor::CopyRecordsEx(TnxAbstractCursor* aDestCursor, TnxBlobCopyMode aBlobCopyMode,
                                        int32_t aMaxTransSize, bool aCheckValFields) {
  return rcCopyRecords(u"CopyRecordsEx", aDestCursor, aBlobCopyMode, aMaxTransSize, &aCheckValFields);
}

// Without a filter, one request deletes everything on the server. With a filter, the client walks
// the table and deletes each record the filter yields, inside one database transaction. The
// transaction commits only if the walk reaches the end with no error.
uint32_t TnxRemoteCursor::DeleteRecords() {
  if (!rcFilterActive()) {
    uint8_t payload[4];
    platform::StoreU32(payload, rcCursorID);
    return rcRequestBlock(nxnmCursorDeleteRecords, payload, 4, nullptr, nullptr, true);
  }
  // Only the client knows which records its filter lets through.
  bool started = false;
  uint32_t result = 0;
  try {
    std::vector<uint8_t> buffer(RecordLength() + 4, 0);
    result = SetToBegin();
    if (result != 0) return result;
    result = rcDatabase->TransactionStart(false, false);
    started = result == 0;
    auto readNext = [&] {
      uint32_t r = 0;
      // A filter scan that runs out of time is tried again.
      do r = RecordGetNext(nxltWriteLock, buffer.data());
      while (r == nxeFilterTimeout);
      return r;
    };
    if (started) result = readNext();
    while (started && result == 0) {
      const uint32_t deleted = RecordDelete(nullptr, 0);
      // These codes mean the record had already gone, so the walk goes on.
      if (deleted != 0 && deleted != nxeRecordDeleted && deleted != nxeNoCurrentRecord && deleted != nxeRecordNotFound) {
        result = deleted;
        break;
      }
      result = readNext();
    }
    // Running off the end is how the walk finishes, so it counts as success.
    if (result == nxeAtEndOfTable) result = 0;
  } catch (...) {
    result = nxeUnknownException;
  }
  // When the transaction never started, there is nothing to commit or roll back.
  if (!started) return result;
  if (result == 0) return rcDatabase->TransactionCommit();
  rcDatabase->TransactionRollback();
  return result;
}

}  // namespace revurov
