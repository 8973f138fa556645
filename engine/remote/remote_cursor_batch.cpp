// TnxRemoteCursor: batch reads. The server's batch stream lands in the
// caller's TnxBatchStreamAccess, whose walk checks every entry. With a
// local record cache the cache cursor reads the same batch first and the
// request names the versions it holds ($885); the server answers "cache is
// valid" for the whole batch, or per entry, and the client fills in from
// its own batch. A server that answers "cache is valid" to a request that
// named nothing confirms a cache it was never told of: 15522.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dictionary/keys/key_engine.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/batch_stream.h"
#include "engine/remote/cache_transaction.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

constexpr TnxRecordGetBatchExOptions RemoteCursorBatchBit(TnxRecordGetBatchExOption aOption) noexcept {
  return TnxRecordGetBatchExOptions(1u << aOption);
}
constexpr bool Has(TnxRecordGetBatchExOptions aOptions, TnxRecordGetBatchExOption aOption) noexcept {
  return (aOptions & RemoteCursorBatchBit(aOption)) != 0;
}
constexpr TnxRecordGetBatchExOptions Direction(TnxRecordGetBatchExOptions aOptions, bool aForward) noexcept {
  return aForward ? TnxRecordGetBatchExOptions(aOptions & ~RemoteCursorBatchBit(gboBackwards))
                  : TnxRecordGetBatchExOptions(aOptions | RemoteCursorBatchBit(gboBackwards));
}

// The fixed part of $381, of $385 and of $885.
constexpr size_t kBatchHeader = 9;
constexpr size_t kBatchLimitedHeader = 13;
constexpr size_t kBatchCachedHeader = 21;

// Gives a cursor another timeout for one call and its own back after.
class TCacheReadTimeout {
public:
  TCacheReadTimeout(TnxAbstractCursor& aCursor, uint32_t aTimeout) : crtCursor(aCursor), crtSaved(aCursor.Timeout()) {
    crtCursor.SetTimeout(aTimeout);
  }
  ~TCacheReadTimeout() {
    try {
      crtCursor.SetTimeout(crtSaved);
    } catch (...) {
    }
  }
  TCacheReadTimeout(const TCacheReadTimeout&) = delete;
  TCacheReadTimeout& operator=(const TCacheReadTimeout&) = delete;

private:
  TnxAbstractCursor& crtCursor;
  const uint32_t crtSaved;
};

// The cache cursor reads the marked blobs for one batch: marked as the
// remote cursor's are, and only their numbers when they are read ahead
// (the server's batch brings the values).
class TCacheBlobReading {
public:
  TCacheBlobReading(TnxAbstractCursor& aCursor, bool aSkipData, bool aOnlyMarked, const TnxMarkedBlobsRef& aMarked)
      : cbrCursor(aCursor), cbrSkipData(aSkipData && aCursor.AddCursorOption(acoSkipReadingBlobDataForBatch)) {
    if (aOnlyMarked && aMarked) cbrCursor.BlobsSetMarked(aMarked);
  }
  ~TCacheBlobReading() {
    if (cbrSkipData) cbrCursor.RemoveCursorOption(acoSkipReadingBlobDataForBatch);
  }
  TCacheBlobReading(const TCacheBlobReading&) = delete;
  TCacheBlobReading& operator=(const TCacheBlobReading&) = delete;

private:
  TnxAbstractCursor& cbrCursor;
  const bool cbrSkipData;
};

}  // namespace

bool TnxRemoteCursor::rcPreCachesMarkedBatchBlobs(TnxRecordGetBatchExOptions aOptions,
                                                  const TnxBatchStreamAccess* aAccess) noexcept {
  // An access made for a batch without blobs cannot read one with them.
  return !Has(aOptions, gboBlobs) && rcHasBlobFields() && rcServerVersion >= nxBlobsOnlyMarkedMinServer &&
         (!aAccess || Has(aAccess->Options(), gboBlobs)) && rcPreCachesMarkedBlobs();
}

TnxRecordGetBatchExOptions TnxRemoteCursor::rcCleanBatchOptions(TnxRecordGetBatchExOptions aOptions) const noexcept {
  TnxRecordGetBatchExOptions options = aOptions & ~RemoteCursorBatchBit(gboAllowClientFilter);
  if (!rcHasBlobFields()) options &= ~RemoteCursorBatchBit(gboBlobs);
  if (rcServerVersion < nxBlobsOnlyMarkedMinServer) options &= ~RemoteCursorBatchBit(gboBlobsOnlyMarked);
  const bool marked = MarkedBlobs() && !MarkedBlobs()->empty();
  if (Has(options, gboBlobsOnlyMarked) && !marked) options &= ~RemoteCursorBatchBit(gboBlobs);
  if (!Has(options, gboBlobs)) options &= ~(RemoteCursorBatchBit(gboBlobsOnlyMarked) | RemoteCursorBatchBit(gboBlobNrs));
  return options;
}

uint32_t TnxRemoteCursor::rcPrepareBatchAccess(TnxBatchStreamAccess*& aAccess, TnxRecordGetBatchExOptions aOptions) {
  if (aAccess) {
    aAccess->Clear(false);
    return 0;
  }
  aAccess = CreateBatchStreamAccess(nullptr, aOptions).release();
  return 0;
}

uint32_t TnxRemoteCursor::rcReceiveBatch(TnxMsgID aMsgID, const std::vector<uint8_t>& aPayload,
                                         TnxBatchStreamAccess& aAccess, bool aCanSkip, bool aCacheDescribed) {
  TnxMemoryStream& stream = aAccess.Stream();
  uint32_t result = rcRequest(aMsgID, aPayload.data(), static_cast<int32_t>(aPayload.size()), &stream, aCanSkip);
  rcBookmarkCacheValid = false;
  if (result == nxBatchCacheIsValid) return aCacheDescribed ? result : nxeMessageUnrecognized;
  // A batch has at least its inner error and count.
  if (result == 0 && aAccess.Size() < nxBatchStreamHeaderSize) result = nxeMessageUnrecognized;
  if (result == nxeMessageUnrecognized) aAccess.Clear(false);
  return result;
}

uint8_t TnxRemoteCursor::rcBatchCacheInfos(TnxBatchStreamAccess& aCache, bool aKeepFailed, bool aBlobLists,
                                          std::vector<TnxBatchStreamEntry>& aEntries,
                                          std::vector<TnxRecordCacheInfo>& aInfos, std::vector<uint8_t>& aBlobInfo) {
  aEntries.clear();
  aInfos.clear();
  aBlobInfo.clear();
  if (!HasCache() || !aCache.Reset(false)) return 0;
  const size_t total = size_t(aCache.Count());
  aEntries.reserve(total);
  aInfos.reserve(total);
  size_t covered = 0;
  TnxBatchStreamEntry entry;
  TnxBatchBlobAccesses blobs;
  while (aCache.Next(entry)) {
    TnxRecordCacheInfo info;
    const bool has = entry.bseResult == 0 && entry.bseRecord && ExtractCacheInfo(entry.Record(), info) == 0 &&
                     !nxRecordCacheInfoIsEmpty(info);
    if (!has && !aKeepFailed) continue;
    if (has) ++covered;
    aEntries.push_back(entry);
    aInfos.push_back(has ? info : TnxRecordCacheInfo{});
    if (!aBlobLists) continue;
    // The blob values the cache table holds for the record.
    blobs.clear();
    if (has) aCache.GetBlobAccesses(entry, blobs, false);
    const size_t countAt = aBlobInfo.size();
    aBlobInfo.resize(countAt + 2, 0);
    uint16_t count = 0;
    for (const TnxBatchBlobAccess& blob : blobs) {
      if (blob.bbaBlobNr == 0 || blob.bbaResult != 0 || !blob.bbaBlobData) continue;
      uint8_t nr[8];
      platform::StoreLE<int64_t>(nr, blob.bbaBlobNr);
      aBlobInfo.insert(aBlobInfo.end(), nr, nr + 8);
      ++count;
    }
    platform::StoreU16(aBlobInfo.data() + countAt, count);
  }
  aCache.Reset(false);
  if (covered == 0) {
    aEntries.clear();
    aInfos.clear();
    aBlobInfo.clear();
    return 0;
  }
  return covered == total ? 2 : 1;
}

void TnxRemoteCursor::rcSetToCacheRecord(const TnxRecordCacheInfo& aInfo) noexcept {
  if (nxRecordCacheInfoIsEmpty(aInfo) || !HasCache()) return;
  try {
    uint8_t key[nxRecordCacheInfoSize];
    platform::StoreLE<int64_t>(key, aInfo.rciRefNr);
    platform::StoreLE<int64_t>(key + 8, aInfo.rciModifyLSN);
    if (rcCacheCursorSAI->RecordGetForKey(0, 0, true, key, nullptr, true, true) == 0)
      rcCacheCursor->SetToCursor(rcCacheCursorSAI);
  } catch (...) {
  }
}

void TnxRemoteCursor::rcCacheBatch(TnxBatchStreamAccess& aAccess, const std::vector<TnxBatchStreamEntry>& aEntries,
                                   const std::vector<TnxRecordCacheInfo>& aInfos, bool aIndexed) noexcept {
  if (!HasCache()) return;
  try {
    TnxCacheTransaction transaction;
    // The record the server's cursor ends on; the cache cursor goes there.
    TnxRecordCacheInfo last;
    TnxBatchStreamEntry entry;
    TnxBatchBlobAccesses blobs;
    int32_t position = -1;
    aAccess.Reset(false);
    while (aAccess.Next(entry)) {
      ++position;
      if (entry.bseResult == 0 && entry.bseRecord) {
        if (!transaction.Start(*rcCacheCursor)) return;
        // The cache table may change what it is given (its own fields).
        std::memcpy(rcRecordBuffer2.data(), entry.Record(), RecordLength());
        // A blob that came along is named by its place in the stream: the
        // cached record names it by the server's number, kept with its value.
        aAccess.GetBlobAccesses(entry, blobs, false);
        for (const TnxBatchBlobAccess& blob : blobs)
          if (blob.bbaBlobData != 0 && blob.bbaBlobNr != 0)
            FieldsDescriptor()->SetRecordField(blob.bbaFieldNo, rcRecordBuffer2.data(), &blob.bbaBlobNr);
        if (rcCacheCursorSAI->RecordInsert(nxltNoLock, rcRecordBuffer2.data(), nullptr) != 0) return;
        rcAddBatchBlobsToCache(acGetRecID(rcRecordBuffer2.data()), aAccess, blobs);
        ExtractCacheInfo(entry.Record(), last);
      } else if (entry.bseResult == nxBatchCacheIsValid) {
        TnxIndexedRecordCacheInfo named;
        if (!entry.CacheInfo(named)) continue;
        const int64_t at = aIndexed ? named.irciIndex : position;
        if (at < 0 || uint64_t(at) >= aInfos.size()) continue;
        const TnxRecordCacheInfo& held = aInfos[size_t(at)];
        if (nxRecordCacheInfoIsEmpty(held) || held.rciRefNr != named.irciRefNr ||
            held.rciModifyLSN != named.irciModifyLSN)
          continue;
        TnxBatchStreamEntry source = aEntries[size_t(at)];
        if (aAccess.OverwriteEntry(entry, source, blobs, false) != 0) continue;
        last = held;
      }
    }
    // A batch that does not read through is taken as it came; the cache
    // keeps nothing of it.
    if (aAccess.Error() != 0) return;
    for (const TnxRecordCacheInfo& gone : aAccess.InvalidInfos()) {
      if (!transaction.Start(*rcCacheCursor)) return;
      uint8_t named[nxRecordCacheInfoSize];
      platform::StoreLE<int64_t>(named, gone.rciRefNr);
      platform::StoreLE<int64_t>(named + 8, gone.rciModifyLSN);
      rcUncacheRecord(named);
    }
    transaction.Commit();
    rcSetToCacheRecord(last);
  } catch (...) {
  }
}

uint32_t TnxRemoteCursor::RecordGetBatch(int32_t aCutoffSize, TnxRecordGetBatchExOptions aOptions,
                                         TnxBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  if (rcFilterActive() && !Has(aOptions, gboAllowClientFilter)) return rcLocalFilterRefuses(u"RecordGetBatch");
  try {
    const bool clientFilter = Has(aOptions, gboAllowClientFilter);
    const bool cache = HasCache();
    TnxRecordGetBatchExOptions options = rcCleanBatchOptions(Direction(aOptions, aForward));
    // Marked blobs read ahead come with the batch only to fill the cache;
    // the caller's batch goes back without them.
    const bool stripBlobs = rcPreCachesMarkedBatchBlobs(options, aAccess);
    if (stripBlobs) options |= RemoteCursorBatchBit(gboBlobs) | RemoteCursorBatchBit(gboBlobNrs) | RemoteCursorBatchBit(gboBlobsOnlyMarked);
    // The cache names the blob values it holds by their numbers.
    if (cache && Has(options, gboBlobs)) options |= RemoteCursorBatchBit(gboBlobNrs);
    if (Has(options, gboSetToBeginOrEnd) &&
        (!nxClientFeatureOn(cfMessageReduction) || rcServerVersion < nxBatchPositioningMinServer)) {
      // The server cannot position inside the batch read: a request of its own.
      if (const uint32_t positioned = aForward ? SetToBegin() : SetToEnd()) return positioned;
      options &= ~RemoteCursorBatchBit(gboSetToBeginOrEnd);
    }
    const bool toBeginOrEnd = Has(options, gboSetToBeginOrEnd);
    rcPrepareBatchAccess(aAccess, TnxRecordGetBatchExOptions(options | (clientFilter ? RemoteCursorBatchBit(gboAllowClientFilter) : 0)));
    struct TResetOnReturn {
      TnxBatchStreamAccess* access;
      bool clientFilter;
      ~TResetOnReturn() { access->Reset(clientFilter); }
    } reset{aAccess, clientFilter};
    const TnxMarkedBlobsByBlobIdx noMarks;
    const TnxMarkedBlobsByBlobIdx& marked =
        Has(options, gboBlobsOnlyMarked) && MarkedBlobs() ? *MarkedBlobs() : noMarks;
    TnxMsgID msgID = aMaxRecords > 0 ? nxnmCursorRecordGetBatchLimited : nxnmCursorRecordGetBatch;

    // The cache reads the same batch first; what it holds is named. It
    // reads into the caller's stream, whose memory earlier batches already
    // touched (fresh pages cost more than the read), and the stream then
    // moves to cacheBatch while the server's reply comes.
    if (rcCacheBatchAccess && rcCacheBatchOptions != options) rcCacheBatchAccess.reset();
    std::unique_ptr<TnxBatchStreamAccess> cacheBatch = std::move(rcCacheBatchAccess);
    uint32_t cacheResult = nxeOperationNotApplicable;
    std::vector<TnxBatchStreamEntry> cacheEntries;
    std::vector<TnxRecordCacheInfo> cacheInfos;
    std::vector<uint8_t> blobLists;
    uint8_t coverage = 0;
    if (cache) {
      TnxBatchStreamAccess* read = aAccess;
      try {
        // A batch read from the cache does the work the server would do for
        // the whole batch, so it gets the time the caller gave this cursor;
        // the cache cursor's own short limit is meant for single look-ups.
        TCacheReadTimeout timeout(*rcCacheCursor, Timeout());
        TCacheBlobReading blobReading(*rcCacheCursor, stripBlobs, Has(options, gboBlobsOnlyMarked), MarkedBlobs());
        cacheResult = rcCacheCursor->RecordGetBatch(aCutoffSize, options, read, aMaxRecords, aForward);
      } catch (...) {
        cacheResult = nxeOperationNotApplicable;
      }
      if (!cacheBatch) cacheBatch = CreateBatchStreamAccess(nullptr, options);
      rcCacheBatchOptions = options;
      aAccess->SwapStreams(*cacheBatch);
      // A failed cache read only leaves the cache unnamed.
      if (read == aAccess && cacheResult == 0 && cacheBatch->Count() > 0)
        coverage = rcBatchCacheInfos(*cacheBatch, false, Has(options, gboBlobNrs), cacheEntries, cacheInfos,
                                     blobLists);
      if (coverage > 0) msgID = nxnmCursorRecordGetBatchCached;
    }
    if (rcServerVersion > nxDelayedBookmarkMinServer &&
        (Has(options, gboBlobsOnlyMarked) || (rcDelayedSetToBookmarkSize != 0 && !toBeginOrEnd)))
      msgID = nxnmCursorRecordGetBatchCached;
    std::vector<uint8_t> payload;
    uint32_t result = 0;
    if (msgID == nxnmCursorRecordGetBatch) {
      payload.assign(kBatchHeader, 0);
      platform::StoreU32(payload.data(), rcCursorID);
      platform::StoreU32(payload.data() + 4, static_cast<uint32_t>(aCutoffSize));
      payload[8] = options;
      result = rcReceiveBatch(msgID, payload, *aAccess, false);
    } else {
      const bool cached = msgID == nxnmCursorRecordGetBatchCached;
      // A positioning to the begin or end makes a held-back bookmark moot.
      const uint32_t bookmarkSize = cached && !toBeginOrEnd ? rcDelayedSetToBookmarkSize : 0;
      const size_t infosSize = nxRecordCacheInfoSize * cacheInfos.size();
      payload.assign((cached ? kBatchCachedHeader + infosSize + blobLists.size() : kBatchLimitedHeader) +
                         bookmarkSize + 4 * marked.size(),
                     0);
      uint8_t* p = payload.data();
      platform::StoreU32(p, rcCursorID);
      platform::StoreU32(p + 4, static_cast<uint32_t>(aCutoffSize));
      platform::StoreU32(p + 8, static_cast<uint32_t>(std::max(aMaxRecords, 0)));
      p[12] = options;
      if (cached) {
        platform::StoreU16(p + 13, static_cast<uint16_t>(bookmarkSize));
        p[15] = static_cast<uint8_t>(marked.size());
        p[16] = coverage;
        platform::StoreU32(p + 17, static_cast<uint32_t>(cacheInfos.size()));
        uint8_t* at = p + kBatchCachedHeader;
        for (const TnxRecordCacheInfo& info : cacheInfos) {
          platform::StoreLE<int64_t>(at, info.rciRefNr);
          platform::StoreLE<int64_t>(at + 8, info.rciModifyLSN);
          at += nxRecordCacheInfoSize;
        }
        if (!blobLists.empty()) std::memcpy(at, blobLists.data(), blobLists.size());
        at += blobLists.size();
        if (bookmarkSize) std::memcpy(at, rcDelayedSetToBookmark.data(), bookmarkSize);
        at += bookmarkSize;
        for (size_t i = 0; i < marked.size(); ++i) platform::StoreU32(at + 4 * i, static_cast<uint32_t>(marked[i]));
        rcDelayedSetToBookmarkSize = 0;
      }
      result = rcReceiveBatch(msgID, payload, *aAccess, toBeginOrEnd, coverage > 0);
    }
    if (result == nxBatchCacheIsValid) {
      // The whole batch as the cache read it; only the header travelled.
      aAccess->SwapStreams(*cacheBatch);
      result = cacheResult;
    } else if (result == 0 && cache) {
      rcCacheBatch(*aAccess, cacheEntries, cacheInfos, coverage > 0);
    }
    if (cacheBatch && HasCache()) rcCacheBatchAccess = std::move(cacheBatch);
    if (stripBlobs && result == 0) aAccess->FixupBlobs(Direction(aOptions, aForward));
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::RecordGetForKeyBatch(int32_t aCutoffSize, TnxRecordGetBatchExOptions aOptions,
                                               TnxBatchStreamAccess*& aAccess, TnxDataSetKeyBufferArray& aKeys,
                                               bool aMatchFirst, bool aFirstCall) {
  if (rcFilterActive() && !Has(aOptions, gboAllowClientFilter)) return rcLocalFilterRefuses(u"RecordGetForKeyBatch");
  if (rcServerVersion <= nxKeyBatchMinServer)
    return EnxBaseException::nxSetMessage(nxeIncompatibleVersion, u"Server is incompatible version.");
  if (aKeys.empty()) return aMatchFirst ? nxeAtEndOfTable : nxeAtBeginningOfTable;
  try {
    const bool clientFilter = Has(aOptions, gboAllowClientFilter);
    const bool cache = HasCache();
    TnxRecordGetBatchExOptions options =
        rcCleanBatchOptions(Direction(aOptions, aMatchFirst)) & ~RemoteCursorBatchBit(gboSetToBeginOrEnd);
    const bool stripBlobs = rcPreCachesMarkedBatchBlobs(options, aAccess);
    if (stripBlobs) options |= RemoteCursorBatchBit(gboBlobs) | RemoteCursorBatchBit(gboBlobNrs) | RemoteCursorBatchBit(gboBlobsOnlyMarked);
    // The cache names the blob values it holds by their numbers.
    if (cache && Has(options, gboBlobs)) options |= RemoteCursorBatchBit(gboBlobNrs);
    const uint32_t keyLength = rcKeyLength(true, aKeys.front());
    const TnxBaseKeyEngine* engine = nxClientFeatureOn(cfMessageReduction) ? rcKeyEngine() : nullptr;
    // One key buffer serves every key that is reduced from a record.
    std::optional<TnxScratchKey> built;
    if (engine) built.emplace(*engine);
    for (PnxKeyBuffer key : aKeys)
      if (!key) return nxeInvalidParameter;
    const TnxMarkedBlobsByBlobIdx noMarks;
    const TnxMarkedBlobsByBlobIdx& marked =
        Has(options, gboBlobsOnlyMarked) && MarkedBlobs() ? *MarkedBlobs() : noMarks;
    rcPrepareBatchAccess(aAccess, TnxRecordGetBatchExOptions(options | (clientFilter ? RemoteCursorBatchBit(gboAllowClientFilter) : 0)));
    // The same keys read from the cache first: the server is told which
    // versions the client holds (entries the cache lacks keep an empty
    // identity), and may confirm them instead of sending them again.
    std::unique_ptr<TnxBatchStreamAccess> cacheBatch;
    uint32_t cacheResult = nxeOperationNotApplicable;
    std::vector<TnxBatchStreamEntry> cacheEntries;
    std::vector<TnxRecordCacheInfo> cacheInfos;
    std::vector<uint8_t> blobLists;
    uint8_t coverage = 0;
    if (cache) {
      // The cache cursor makes an access of its own for a key batch.
      TnxBatchStreamAccess* read = nullptr;
      try {
        TCacheReadTimeout timeout(*rcCacheCursor, Timeout());
        TCacheBlobReading blobReading(*rcCacheCursor, stripBlobs, Has(options, gboBlobsOnlyMarked), MarkedBlobs());
        cacheResult = rcCacheCursor->RecordGetForKeyBatch(aCutoffSize, options, read, aKeys, aMatchFirst, true);
      } catch (...) {
        cacheResult = nxeOperationNotApplicable;
      }
      cacheBatch.reset(read);
      if (cacheBatch && cacheResult == 0 && cacheBatch->Count() > 0)
        coverage = rcBatchCacheInfos(*cacheBatch, true, Has(options, gboBlobNrs), cacheEntries, cacheInfos,
                                     blobLists);
      if (coverage == 0) {
        cacheEntries.clear();
        cacheInfos.clear();
        blobLists.clear();
      }
    }
    const TnxMsgID msgID = Has(options, gboBlobsOnlyMarked) || coverage > 0 ? nxnmCursorRecordGetForKeyBatchCached
                                                                             : nxnmCursorRecordGetForKeyBatch;
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(aCutoffSize);
      w.WriteInteger(int32_t(options));
      w.WriteInteger(static_cast<int32_t>(RecordLength()));
      w.WriteInteger(static_cast<int32_t>(keyLength));
      w.WriteInteger(static_cast<int32_t>(aKeys.size()));
      w.WriteListBegin();
      for (PnxKeyBuffer key : aKeys) {
        TnxDataSetKeyBuffer header;
        std::memcpy(static_cast<void*>(&header), key, nxDataSetKeyBufferHeader);
        const auto* data = reinterpret_cast<const uint8_t*>(key) + nxDataSetKeyBufferHeader;
        bool direct = header.kbDirectKey;
        if (!direct && built && engine->BuildKey(data, built->Get(), 0, true) == 0) {
          data = reinterpret_cast<const uint8_t*>(built->Get());
          direct = true;
        }
        w.WriteListBegin();
        w.WriteBoolean(direct);
        w.WriteInteger(header.kbFieldCount);
        w.WriteInteger(header.kbPartialLen);
        w.WriteBoolean(header.kbExclusive);
        w.Write(data, direct ? keyLength : RecordLength());
        w.WriteListEnd();
      }
      w.WriteListEnd();
      w.WriteBoolean(aMatchFirst);
      w.WriteBoolean(aFirstCall);
      if (msgID != nxnmCursorRecordGetForKeyBatchCached) return;
      std::vector<uint8_t> infos(nxRecordCacheInfoSize * cacheInfos.size());
      for (size_t i = 0; i < cacheInfos.size(); ++i) {
        platform::StoreLE<int64_t>(infos.data() + nxRecordCacheInfoSize * i, cacheInfos[i].rciRefNr);
        platform::StoreLE<int64_t>(infos.data() + nxRecordCacheInfoSize * i + 8, cacheInfos[i].rciModifyLSN);
      }
      w.WriteInteger(static_cast<int32_t>(cacheInfos.size()));
      if (!infos.empty()) w.WriteBinary(infos.data(), static_cast<int32_t>(infos.size()));
      w.WriteInteger(static_cast<int32_t>(blobLists.size()));
      if (!blobLists.empty()) w.WriteBinary(blobLists.data(), static_cast<int32_t>(blobLists.size()));
      w.WriteInteger(static_cast<int32_t>(marked.size()));
      for (int32_t blob : marked) w.WriteInteger(blob);
    });
    uint32_t result = rcReceiveBatch(msgID, payload, *aAccess, true, coverage > 0);
    if (result == nxBatchCacheIsValid && cacheBatch) {
      // Every record as the cache read it; only the header travelled.
      aAccess->SwapStreams(*cacheBatch);
      result = cacheResult;
    } else if (result == 0 && cache) {
      rcCacheBatch(*aAccess, cacheEntries, cacheInfos, false);
    }
    if (result == 0) {
      aAccess->Reset(false);
      aAccess->FixupBlobs(aOptions);
    }
    aAccess->Reset(clientFilter);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
