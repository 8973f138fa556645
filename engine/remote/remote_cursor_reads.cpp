// TnxRemoteCursor: record reads and positioning. With a local record cache
// a read names the cached record it expects ($821-$823); without, a queued
// "cache is valid" answer is followed by a plain read.
#include <cstring>

#include "engine/remote/record_reply.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_dictionary.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

// Every request whose reply is read as one block goes through here. The reply block passes to
// aReply, which frees it. With no aReply no block is asked for, and *aReplyLen is set to 0.
uint32_t TnxRemoteCursor::rcRequestBlock(TnxMsgID aMsgID, const void* aData, int32_t aLen,
                                         TnxRecordBufferPtr* aReply, int32_t* aReplyLen,
                                         bool aCanSkipCantSkip) noexcept {
  // A pending delayed SetToBookmark is sent ahead of this request, so the server positions the
  // cursor before it handles this message.
  if (rcDelayedSetToBookmarkSize != 0) rcFlushDelayedSetToBookmark(aCanSkipCantSkip);
  void* block = nullptr;
  int32_t len = 0;
  // aCanSkipCantSkip goes to ProcessRequest unchanged and to the flush above. The reads and the
  // table requests pass false; the positionings pass true.
  const uint32_t result =
      rcSession.ProcessRequest(rcSource.Token(), rcRemoteThreadPriority, aMsgID, Timeout(), aData, aLen,
                               aReply ? &block : nullptr, &len, nmdByteArray, aCanSkipCantSkip, nullptr);
  if (aReply) aReply->reset(static_cast<uint8_t*>(block));
  if (aReplyLen) *aReplyLen = aReply ? len : 0;
  return result;
}

// Sets the bit 1 << aKind in rcExpectedMultiPartReplies, so that the next read of that kind first
// looks for a queued reply. Under acoFlipOrder a next becomes a prior and a prior a next; a plain
// get is never swapped.
void TnxRemoteCursor::rcExpectMultiPartReply(uint8_t aKind) noexcept {
  if (aKind != emprRecordGet && HasAnyCursorOptions(nxCursorOption(acoFlipOrder)))
    aKind = aKind == emprRecordGetNext ? emprRecordGetPrior : emprRecordGetNext;
  rcExpectedMultiPartReplies |= uint8_t(1u << aKind);
}

// The three reads differ only in the kind they pass. rcRecordGet adds the kind to
// nxnmCursorRecordGet or nxnmCursorRecordGetCached to choose the message.
uint32_t TnxRemoteCursor::RecordGet(TnxLockType aLockType, PnxRecordBuffer aData) {
  return rcRecordGet(emprRecordGet, aLockType, aData);
}

uint32_t TnxRemoteCursor::RecordGetNext(TnxLockType aLockType, PnxRecordBuffer aData) {
  return rcRecordGet(emprRecordGetNext, aLockType, aData);
}

uint32_t TnxRemoteCursor::RecordGetPrior(TnxLockType aLockType, PnxRecordBuffer aData) {
  return rcRecordGet(emprRecordGetPrior, aLockType, aData);
}

// A read takes one of three paths: a queued reply left by a chained positioning, a cache-aware
// request that names the cached version of the record, or a plain request. It decodes the reply,
// moves trailing blobs and stale versions in or out of the cache, and loops while a filter rejects
// the records.
uint32_t TnxRemoteCursor::rcRecordGet(uint8_t aKind, TnxLockType aLockType, PnxRecordBuffer aData) {
  try {
    const bool filtered = rcFilterActive();
    // The filter needs the record even when the caller does not.
    const uint32_t asked = (aData || filtered) ? RecordLength() : 0;
    // The plain header holds the cursor ID in bytes 0-3, the lock type in byte 4, the asked length
    // in bytes 5-6 and, only when acoRecordGetFollowedByGetBookmark is set, the bookmark size in
    // bytes 7-8.
    uint8_t header[nxRecordGetPlainHeader] = {};
    platform::StoreU32(header, rcCursorID);
    header[4] = aLockType;
    platform::StoreU16(header + 5, static_cast<uint16_t>(asked));
    if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
      platform::StoreU16(header + 7, static_cast<uint16_t>(rcBookmarkSize));
    const TnxMsgID plainID = nxnmCursorRecordGet + aKind;
    const TnxSpecialFieldsInfo* sfi = SFI();
    // nxDecodeRecordReply gets the blob field list for every reply. With no special-fields info
    // the list is empty.
    const std::span<const int32_t> blobFields =
        sfi ? std::span<const int32_t>(sfi->sfiBlobFields) : std::span<const int32_t>();
    if (filtered) rcFilterTimeoutStart();
    // Ends at a match, the server's end of the table or the filter's deadline.
    for (;;) {
      TnxRecordBufferPtr reply;
      int32_t replyLen = 0;
      uint32_t code = nxeNoMessageQueued;
      const uint8_t bit = uint8_t(1u << aKind);
      // If nothing is queued, no chained reply is pending, so every expectation is dropped.
      // Otherwise only this kind's bit is cleared, so the same kind's next read sends a request.
      if (rcExpectedMultiPartReplies & bit) {
        void* block = nullptr;
        code = rcSession.CheckQueuedReply(rcSource.Token(), plainID, &block, &replyLen, nmdByteArray, false, nullptr);
        reply.reset(static_cast<uint8_t*>(block));
        if (code == nxeNoMessageQueued)
          rcExpectedMultiPartReplies = 0;
        else
          rcExpectedMultiPartReplies &= uint8_t(~bit);
      }
      const bool queued = code != nxeNoMessageQueued;
      uint32_t recordLen = 0;
      uint32_t result;
      // Where the record is once the reply is read.
      uint8_t* record = nullptr;
      // The cached version the request named (cache-aware form only).
      uint8_t named[nxRecordCacheInfoSize] = {};
      bool cacheAware = false;
      // The cache path is taken only without a queued reply; a queued reply has already been
      // answered by the server.
      if (!queued && HasCache()) {
        // The cache cursor moves as the server's does; the record it finds
        // is named, and the server says whether it is still current.
        PnxRecordBuffer into = aData;
        // A read that wants no record still needs a buffer when asked is non-zero, so the cache
        // read goes into rcRecordBuffer.
        if (!into && asked != 0) into = rcRecordBuffer.data();
        uint32_t cacheRead = nxeNoCurrentRecord;
        // A plain get with no buffer reads nothing from the cache. cacheRead then stays
        // nxeNoCurrentRecord, and no record is named.
        if (aKind == emprRecordGetNext)
          cacheRead = rcCacheCursor->RecordGetNext(nxltNoLock, into);
        else if (aKind == emprRecordGetPrior)
          cacheRead = rcCacheCursor->RecordGetPrior(nxltNoLock, into);
        else if (into)
          cacheRead = rcCacheCursor->RecordGet(nxltNoLock, into);
        TnxRecordCacheInfo info;
        const bool haveInfo = into && cacheRead == 0 && ExtractCacheInfo(into, info) == 0;
        // Marked blobs to read ahead need the cache-aware form, a record
        // named or not.
        const bool preCache = rcPreCachesMarkedBlobs();
        if (haveInfo || preCache) {
          if (haveInfo) {
            platform::StoreLE<int64_t>(named, info.rciRefNr);
            platform::StoreLE<int64_t>(named + 8, info.rciModifyLSN);
          }
          uint8_t cacheHeader[nxRecordGetCacheHeader] = {};
          std::memcpy(cacheHeader, header, nxRecordGetPlainHeader);
          // The named version goes at offset 14 of the cache header. It stays all zero when the
          // cache held no record, which is the form used only to pre-cache blobs.
          std::memcpy(cacheHeader + 14, named, nxRecordCacheInfoSize);
          cacheAware = true;
          if (preCache) {
            std::vector<uint8_t> request(cacheHeader, cacheHeader + nxRecordGetCacheHeader);
            // The marked-blob counts are written at offset 11. Blobs already held are listed only
            // for a named record, since only then does into hold the cached record.
            rcAppendMarkedBlobs(request, 11, rcHeldMarkedBlobs(haveInfo ? into : nullptr));
            code = rcRequestBlock(nxnmCursorRecordGetCached + aKind, request.data(),
                                  static_cast<int32_t>(request.size()), &reply, &replyLen, false);
          } else {
            code = rcRequestBlock(nxnmCursorRecordGetCached + aKind, cacheHeader, nxRecordGetCacheHeader, &reply,
                                  &replyLen, false);
          }
          result = nxDecodeRecordReply(code, reply.get(), replyLen, asked, RecordLength(), blobFields, recordLen);
          record = reply.get();
          // "Cache is valid" is taken as the answer only when the version the reply names equals
          // the one this request named. Any other version is handled below.
          if (result == nxRecordReplyCacheValid && std::memcmp(reply.get(), named, nxRecordCacheInfoSize) == 0) {
            // Still current: the record read from the cache is the answer.
            result = 0;
            record = into;
            recordLen = asked;
          }
        }
      }
      if (cacheAware) {
        // Decoded above.
      } else if (!queued && !filtered) {
        // Checked and copied to the caller where the reply lies: no block
        // per read, no queued message.
        auto view = [&](uint32_t aCode, std::span<const uint8_t> aReply) -> uint32_t {
          const uint32_t decoded = nxDecodeRecordReply(aCode, aReply.data(), static_cast<int32_t>(aReply.size()),
                                                       asked, RecordLength(), blobFields, recordLen);
          if (decoded == 0 && aData && recordLen == RecordLength() && recordLen != 0)
            std::memcpy(aData, aReply.data(), recordLen);
          return decoded;
        };
        result = rcRequestInPlace(plainID, header, nxRecordGetPlainHeader, view);
        record = aData;
      } else {
        // A queued reply already holds its code and block. Otherwise a filtered read asks for a
        // block, because the record must outlive the request to be tested against the filter.
        if (!queued) code = rcRequestBlock(plainID, header, nxRecordGetPlainHeader, &reply, &replyLen, false);
        result = nxDecodeRecordReply(code, reply.get(), replyLen, asked, RecordLength(), blobFields, recordLen);
        record = reply.get();
      }
      // Blobs after the record go into the cache table.
      if ((queued || cacheAware) && reply && (result == 0 || result == nxRecordReplyCacheValid)) {
        // The blob trailer starts where the decoded data ends. A cache-valid reply holds only the
        // version info. A cache-invalid reply holds the record and then the info, so with
        // recordLen 100 the trailer starts at 100 plus the info size. Any other reply holds the
        // record alone.
        const uint64_t trailerAt = code == nxRecordReplyCacheValid     ? nxRecordCacheInfoSize
                                   : code == nxRecordReplyCacheInvalid ? uint64_t{recordLen} + nxRecordCacheInfoSize
                                                                       : uint64_t{recordLen};
        if (uint64_t(replyLen) > trailerAt)
          rcApplyReplyBlobs(reply.get(), static_cast<uint32_t>(replyLen), trailerAt);
      }
      // A stale cached version named by the reply goes from the cache.
      if ((queued || cacheAware) && reply && replyLen >= int32_t(nxRecordCacheInfoSize)) {
        // When the result is the 0x2200-block counterpart of a 0x22F0-block code, the stale
        // version sits at the reply's start. After a successful cache-invalid reply it follows the
        // record.
        if ((code & 0xFFF0u) == 0x22F0u && result == (0x2200u | (code & 0xFu)))
          rcUncacheRecord(reply.get());
        else if (code == nxRecordReplyCacheInvalid && result == 0)
          rcUncacheRecord(reply.get() + recordLen);
      }
      if (result == nxRecordReplyCacheValid) {
        // A caller that asked for no record loses nothing when the server answers "cache is
        // valid", so that answer counts as success.
        if (asked == 0 && (queued || cacheAware)) {
          result = 0;
        } else if ((queued || cacheAware) && rcLoadCacheRecord(reply.get(), rcRecordBuffer.data())) {
          // The server stands on another record the cache holds as current.
          rcCacheCursorToLoaded();
          result = 0;
          record = rcRecordBuffer.data();
          recordLen = asked;
        } else if (!queued && !cacheAware) {
          // Only a request that named a cached record may hear "cache is
          // valid".
          result = nxeMessageUnrecognized;
        } else {
          // The cache lacks the version the server names, so the read is sent again in the plain
          // form. A second "cache is valid" answer to a plain request is refused.
          reply.reset();
          code = rcRequestBlock(nxnmCursorRecordGet, header, nxRecordGetPlainHeader, &reply, &replyLen, false);
          result = nxDecodeRecordReply(code, reply.get(), replyLen, asked, RecordLength(), blobFields, recordLen);
          record = reply.get();
          if (result == nxRecordReplyCacheValid) result = nxeMessageUnrecognized;
        }
      }
      // A whole record the server sent goes into the cache.
      if (result == 0 && record && record != rcRecordBuffer.data() && !(cacheAware && record == aData && code == 2) &&
          recordLen == RecordLength() && recordLen != 0 && HasCache())
        rcCacheRecord(record);
      if (result != 0) return result;
      // A rejected record releases any lock taken on it. A plain get ends with nxeNoCurrentRecord;
      // a next or prior read moves on until the filter's deadline.
      if (filtered && recordLen == RecordLength() && !FilterMatchesBuffer(record)) {
        result = nxeNoCurrentRecord;
        if (aLockType != nxltNoLock) RecordLockRelease(false, false);
        if (aKind == emprRecordGet || rcFilterTimedOut(result)) return result;
        continue;
      }
      // The record is copied to the caller unless it was read straight into aData.
      if (aData && record != aData && recordLen == RecordLength() && recordLen != 0)
        std::memcpy(aData, record, recordLen);
      const TnxEngineArg args[] = {int32_t(aLockType), int64_t(reinterpret_cast<intptr_t>(aData)), int64_t(0)};
      NotifyExtenders(eaRecordGet, false, args);
      return 0;
    }
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::SetToBegin() { return rcSetToBeginOrEnd(false); }

uint32_t TnxRemoteCursor::SetToEnd() { return rcSetToBeginOrEnd(true); }

// One positioning consumes the chaining option. It is removed before the request and on an
// exception, so the next SetToBegin or SetToEnd is plain unless the option is set again.
uint32_t TnxRemoteCursor::rcSetToBeginOrEnd(bool aEnd) {
  const TnxAbstractCursorOption chained = aEnd ? acoSetToEndFollowedByRecordGetPrior : acoSetToBeginFollowedByRecordGetNext;
  // The cache cursor goes the same way, so that it finds the record the
  // server reads next.
  const uint32_t cacheResult =
      nxCacheCall(HasCache(), [&] { return aEnd ? rcCacheCursor->SetToEnd() : rcCacheCursor->SetToBegin(); });
  try {
    // The buffer is sized for the cached form, but len decides how much is sent. The ID uses bytes
    // 0-3, the record length 4-5, the bookmark size 6-7, the cached version 8-23, and the
    // marked-blob counts start at 24.
    std::vector<uint8_t> payload(nxSetToBeginCacheHeader, 0);
    platform::StoreU32(payload.data(), rcCursorID);
    TnxMsgID msgID = aEnd ? nxnmCursorSetToEnd : nxnmCursorSetToBegin;
    size_t len = 4;
    // The chained form needs message reduction, a server newer than nxChainedReadsMinServer and
    // the chaining option. Otherwise only the 4-byte ID is sent.
    if (nxClientFeatureOn(cfMessageReduction) && rcServerVersion > nxChainedReadsMinServer &&
        HasAnyCursorOptions(nxCursorOption(chained))) {
      msgID = aEnd ? nxnmCursorSetToEndGetPrior : nxnmCursorSetToBeginGetNext;
      len = 8;
      platform::StoreU16(payload.data() + 4, static_cast<uint16_t>(RecordLength()));
      // Not swapped by acoFlipOrder: the server reads in the table's order.
      rcExpectedMultiPartReplies = uint8_t(1u << (aEnd ? emprRecordGetPrior : emprRecordGetNext));
      if (HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)))
        platform::StoreU16(payload.data() + 6, static_cast<uint16_t>(rcBookmarkSize));
      TnxRecordCacheInfo info;
      const bool named =
          cacheResult == 0 && rcReadCacheRecordInfo(nxnmCursorRecordGet + (aEnd ? 2 : 1), false, info);
      const bool preCache = rcPreCachesMarkedBlobs();
      if (named || preCache) {
        msgID = aEnd ? nxnmCursorSetToEndCached : nxnmCursorSetToBeginCached;
        len = nxSetToBeginCacheHeader;
        if (named) {
          platform::StoreLE<int64_t>(payload.data() + 8, info.rciRefNr);
          platform::StoreLE<int64_t>(payload.data() + 16, info.rciModifyLSN);
        }
        if (preCache) {
          // The marked blobs grow the payload, so len follows its size rather than the fixed
          // header.
          rcAppendMarkedBlobs(payload, 24, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
          len = payload.size();
        }
      }
    }
    RemoveCursorOption(chained);
    const uint32_t result =
        rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(len), nullptr, nullptr, true);
    // After any move, the cached bookmark no longer describes the current record.
    rcBookmarkCacheValid = false;
    return result;
  } catch (const std::exception& e) {
    RemoveCursorOption(chained);
    return asoConvertException(e);
  }
}

// The other cursor must share this session and a dictionary with the same Guid and CurrentID;
// otherwise nxeDifferentTable is returned. Setting a cursor to itself does nothing.
uint32_t TnxRemoteCursor::SetToCursor(TnxAbstractCursor* aCursor) {
  if (aCursor == this) return 0;
  auto* other = dynamic_cast<TnxRemoteCursor*>(aCursor);
  if (!other || &other->rcSession != &rcSession || !other->rc_Dictionary || !rc_Dictionary ||
      !(other->rc_Dictionary->Guid() == rc_Dictionary->Guid()) ||
      other->rc_Dictionary->CurrentID() != rc_Dictionary->CurrentID())
    return EnxBaseException::nxSetMessage(nxeDifferentTable, u"Cannot set cursor of one table to another.");
  try {
    // The cache cursor goes where the other's stands.
    const uint32_t cacheResult = nxCacheCall(HasCache() && other->HasCache(),
                                             [&] { return rcCacheCursor->SetToCursor(other->rcCacheCursor); });
    const bool syncExact = HasAnyCursorOptions(nxCursorOption(acoSetToCursorFollowedBySyncExact));
    const bool flip = HasAnyCursorOptions(nxCursorOption(acoFlipOrder));
    TnxMsgID msgID = nxnmCursorSetToCursor;
    if (nxClientFeatureOn(cfMessageReduction) && syncExact && rcServerVersion > nxChainedReadsMinServer)
      msgID = nxnmCursorSetToCursorSync;
    // A delayed bookmark pending on the other cursor rides inside a cached-form request, so the
    // other cursor's position reaches the server with this one.
    if (other->rcDelayedSetToBookmarkSize != 0 && rcServerVersion > nxDelayedBookmarkMinServer)
      msgID = nxnmCursorSetToCursorCached;
    // The record the synced read will bring, when the cache holds it.
    TnxRecordCacheInfo info;
    const bool named = msgID != nxnmCursorSetToCursor && syncExact && cacheResult == 0 &&
                       rcReadCacheRecordInfo(nxnmCursorRecordGet, flip, info);
    const bool preCache = msgID != nxnmCursorSetToCursor && rcPreCachesMarkedBlobs();
    if (named || preCache) msgID = nxnmCursorSetToCursorCached;
    uint32_t result = 0;
    if (msgID == nxnmCursorSetToCursor) {
      // In the plain form the other cursor's delayed bookmark is sent first, so the server copies
      // the position it should have.
      other->rcFlushDelayedSetToBookmark(false);
      uint8_t payload[8];
      platform::StoreU32(payload, rcCursorID);
      platform::StoreU32(payload + 4, other->rcCursorID);
      result = rcRequestBlock(msgID, payload, 8, nullptr, nullptr, true);
    } else {
      // The tagged payload holds the other cursor's ID, the flip flag, the record length and
      // bookmark size (both zero without a synced read) and, for the cached form, the version, the
      // delayed bookmark and the marked blobs.
      const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
        w.WriteInteger(static_cast<int32_t>(other->rcCursorID));
        w.WriteBoolean(flip);
        if (syncExact) {
          rcExpectedMultiPartReplies = uint8_t(1u << emprRecordGet);
          w.WriteInteger(static_cast<int32_t>(RecordLength()));
          w.WriteInteger(static_cast<int32_t>(
              HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)) ? rcBookmarkSize : 0));
        } else {
          w.WriteInteger(int32_t(0));
          w.WriteInteger(int32_t(0));
        }
        if (msgID == nxnmCursorSetToCursorCached) {
          nxWriteRecordCacheInfo(named ? info : nxNullRecordCacheInfo, w);
          other->rcWriteDelayedBookmark(w);
          rcWriteMarkedBlobs(w, preCache, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
        }
      });
      // When the cached form took the delayed bookmark, rcWriteDelayedBookmark already set its
      // size to 0.
      other->rcFlushDelayedSetToBookmark(false);
      result = rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), nullptr, nullptr, true);
    }
    rcBookmarkCacheValid = false;
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// The size is taken and zeroed in one step, so a delayed bookmark is written at most once. A size
// of 0 writes just the integer.
void TnxRemoteCursor::rcWriteDelayedBookmark(TnxWriter& aWriter) {
  const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
  aWriter.WriteInteger(static_cast<int32_t>(size));
  if (size != 0) aWriter.WriteBinary(rcDelayedSetToBookmark.data(), static_cast<int32_t>(size));
}

// The bytes from the stream's position to its end are rebuilt against aSent into rcRecordBuffer
// and cached. With RecordLength() 200, a remainder of 250 bytes is refused as
// nxeMessageUnrecognized.
uint32_t TnxRemoteCursor::rcReadStoredRecord(TnxMemoryStream& aReply, const uint8_t* aSent) {
  TnxDiffCompressorInfo* dci = DCI();
  const int64_t at = aReply.Position();
  const int64_t size = aReply.GetSize() - at;
  if (!dci || size < 0 || size > int64_t(RecordLength())) return nxeMessageUnrecognized;
  const uint32_t read = nxReadStoredRecord(*dci, static_cast<const uint8_t*>(aReply.Memory()) + at,
                                           static_cast<uint32_t>(size), aSent, rcRecordBuffer.data());
  if (read != 0) return read;
  rcCacheRecord(rcRecordBuffer.data());
  return 0;
}

}  // namespace revurov
