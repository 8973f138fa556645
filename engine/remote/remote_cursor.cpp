/*
 * Implements the client side of a server cursor: building it, closing it, sending its requests,
 * positioning it by bookmark, timing its local filter scans and duplicating it. The constructor
 * resolves the table descriptor from the "alias:table" name, checks the server's index ID against
 * that table, and builds a key engine and bookmark handler per index. AfterConstruction then sets
 * the record layout, capabilities and local cache. Every request passes through rcRequest, which
 * first sends or drops a held-back SetToBookmark and then hands the message to the session under
 * the cursor's source token. The destructor disconnects the filters, closes the server cursor,
 * drops the cache and releases the dictionary, in that order.
 */
#include "engine/remote/remote_cursor.h"

#include <algorithm>
#include <cstring>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/keys/key_engine.h"
#include "engine/batch_stream.h"
#include "engine/engine_clock.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_dictionary.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

// Yields 0 when either the table or its indices descriptor is null, so a table without indices
// leaves -1 as the only index ID the constructor accepts.
int32_t IndexCountOf(const TnxBaseTableDescriptor* aTable) noexcept {
  const TnxMainIndicesDescriptor* indices = aTable ? aTable->IndicesDescriptor() : nullptr;
  return indices ? indices->IndexCount() : 0;
}

}  // namespace

TnxRemoteCursor::TnxRemoteCursor(TnxRemoteDatabase* aDatabase, uint32_t aTimeout, TnxCursorID aCursorID,
                                 int32_t aIndexID, TnxRemoteDataDictionary* aShared,
                                 std::unique_ptr<TnxDataDictionary> aOwned, std::u16string_view aTableName,
                                 int64_t aAutoInc)
    : TnxAbstractRemoteCursor(aDatabase, aTimeout),
      rcDatabase(aDatabase),
      rcSession(aDatabase->Session()),
      rcSource(aDatabase->Session()),
      rcRemoteThreadPriority(aDatabase->RemoteThreadPriority()),
      rcServerVersion(aDatabase->ServerVersion()),
      rcCursorID(aCursorID),
      rcIndexID(aIndexID),
      rcOwned(std::move(aOwned)),
      rcTableName(aTableName) {
  // Without cfAutoIncCache the value is -1 (unknown), whatever the open reply carried.
  rcCachedAutoInc = nxClientFeatureOn(cfAutoIncCache) ? aAutoInc : -1;
  // Picks the shared dictionary when it is given, else the owned one; with neither, it throws
  // before any reference is taken.
  rc_Dictionary = aShared ? aShared : rcOwned.get();
  if (!rc_Dictionary) throw EnxBaseException(nxeInvalidParameter);
  // "alias:table" names a nested table; none is the root.
  const size_t colon = rcTableName.find(u':');
  // A name without a colon, or one ending in it, uses the root: "orders" and "orders:" both take
  // the dictionary itself, while "orders:lines" searches for "lines".
  if (colon == std::u16string::npos || colon + 1 == rcTableName.size()) {
    rcTableDescriptor = rc_Dictionary;
  } else {
    const std::u16string_view nested = std::u16string_view(rcTableName).substr(colon + 1);
    const TnxTablesDescriptor& tables = rc_Dictionary->TablesDescriptor();
    // Stops at the first nested table whose name matches exactly; no match throws.
    for (int32_t i = 0; i < tables.TableCount() && !rcTableDescriptor; ++i)
      if (tables.TableDescriptor(i)->Name() == nested) rcTableDescriptor = tables.TableDescriptor(i);
    if (!rcTableDescriptor) throw EnxBaseException(nxeMessageUnrecognized);
  }
  // The server's word picks the bookmark layout: checked, not trusted.
  if (rcIndexID < -1 || rcIndexID >= IndexCountOf(rcTableDescriptor)) throw EnxBaseException(nxeMessageUnrecognized);
  // Keys and bookmarks are built and checked here where an engine exists;
  // without one the server does that work.
  const int32_t indexCount = IndexCountOf(rcTableDescriptor);
  // One slot per index; a slot stays null when its index has no key descriptor or TryCreateFor
  // fails.
  rcKeyEngines.resize(static_cast<size_t>(indexCount));
  // Slots are offset by one so index ID -1 maps to slot 0; with 3 indices, index 2 uses slot 3.
  rcBookmarkHandlers.resize(static_cast<size_t>(indexCount) + 1);
  // Sequential access: bookmarks by reference number alone.
  rcBookmarkHandlers[0] = std::make_unique<TnxBookmarkHandler>(-1, nullptr);
  for (int32_t i = 0; i < indexCount; ++i) {
    TnxBaseKeyDescriptor* key = rcTableDescriptor->IndicesDescriptor()->IndexDescriptor(i)->KeyDescriptor();
    // An index without an engine keeps a null handler, which leaves its keys and bookmarks to the
    // server.
    if (!key || TnxBaseKeyEngine::TryCreateFor(*key, rcKeyEngines[static_cast<size_t>(i)]) != 0) continue;
    rcBookmarkHandlers[static_cast<size_t>(i) + 1] =
        std::make_unique<TnxBookmarkHandler>(i, rcKeyEngines[static_cast<size_t>(i)].get());
  }
  // Runs before the next line, which reads rcBookmarkSize.
  rcUpdateBookmarkHandler();
  // The buffers take the larger of the table's maximum and the current size; SetToBookmark rejects
  // anything larger, which keeps its memcpy within rcDelayedSetToBookmark.
  rcMaxBookmarkSize = std::max(rcTableDescriptor->GetMaxBookmarkSize(), rcBookmarkSize);
  rcBookmarkCache.assign(rcMaxBookmarkSize, 0);
  rcDelayedSetToBookmark.assign(rcMaxBookmarkSize, 0);
  // The reference is taken only after every check that can throw, so a failed construction leaves
  // the shared dictionary's count untouched; an owned copy is made read-only instead.
  if (aShared) {
    aShared->_AddRef();
    rcShared = aShared;
  } else {
    rcOwned->MakeReadOnly();
  }
}

// The base runs first, and InitRecordLayout precedes SFI() and rcSetUpCache, which rely on the
// layout.
void TnxRemoteCursor::AfterConstruction() {
  TnxAbstractRemoteCursor::AfterConstruction();
  InitRecordLayout();
  // Servers from 47005 drop a record's blob changes on request.
  const TnxSpecialFieldsInfo* sfi = SFI();
  // Adds accCancelBlobs only for servers at or above nxBlobSnapshotReadMinServer whose table has
  // blob fields.
  if (rcServerVersion >= nxBlobSnapshotReadMinServer && sfi && !sfi->sfiBlobFields.empty())
    SetCapabilities(Capabilities() | TnxAbstractCursorCapabilities(1u << accCancelBlobs));
  rcSetUpCache();
}

TnxRemoteCursor::~TnxRemoteCursor() {
  // Closing the cursor drops its server filters: no removes one by one.
  for (std::unique_ptr<TnxBaseFilterEngine>* filter : {&rcFilter, &rcKeyFilter}) {
    if (!*filter) continue;
    (*filter)->Disconnect();
    filter->reset();
  }
  uint8_t payload[4];
  platform::StoreU32(payload, rcCursorID);
  // The close is can-skip, so rcRequest drops a held-back bookmark instead of sending it; the
  // result is ignored.
  rcRequest(nxnmCursorClose, payload, 4, nullptr, true);
  rcCursorID = 0;
  rcDisableCache();
  rcReleaseDictionary();
}

void TnxRemoteCursor::rcReleaseDictionary() noexcept {
  rc_Dictionary = nullptr;
  // std::exchange clears rcShared before the release, so a second call releases nothing.
  if (TnxRemoteDataDictionary* shared = std::exchange(rcShared, nullptr)) shared->_Release();
  rcOwned.reset();
}

// Bypasses the held-back bookmark; the reply stream is passed by address only when one is wanted.
uint32_t TnxRemoteCursor::rcSend(TnxMsgID aMsgID, const void* aData, int32_t aLen, TnxMemoryStream* aReply,
                                 bool aCanSkipCantSkip) noexcept {
  platform::TStream* reply = aReply;
  return rcSession.ProcessRequest(rcSource.Token(), rcRemoteThreadPriority, aMsgID, Timeout(), aData, aLen,
                                  aReply ? &reply : nullptr, nullptr, nmdStream, aCanSkipCantSkip, nullptr);
}

uint32_t TnxRemoteCursor::rcRequest(TnxMsgID aMsgID, const void* aData, int32_t aLen, TnxMemoryStream* aReply,
                                    bool aCanSkipCantSkip) noexcept {
  // A pending bookmark is dropped when this request can skip and sent first otherwise.
  if (rcDelayedSetToBookmarkSize != 0) rcFlushDelayedSetToBookmark(aCanSkipCantSkip);
  return rcSend(aMsgID, aData, aLen, aReply, aCanSkipCantSkip);
}

void TnxRemoteCursor::rcFlushDelayedSetToBookmark(bool aDrop) noexcept {
  // Zeroes the size before sending, so a failed send leaves nothing pending.
  const uint32_t size = std::exchange(rcDelayedSetToBookmarkSize, 0);
  // Its result has nobody to go to: the request it preceded answers.
  if (!aDrop && size != 0) rcSetToBookmarkInner(rcDelayedSetToBookmark.data(), size);
}

uint32_t TnxRemoteCursor::rcSetToBookmarkInner(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  if (aSize > rcMaxBookmarkSize) return nxeInvalidParameter;
  const uint32_t check = BookmarkCheckLocal(aBookmark, aSize);
  // nxeCapabilityNotSupported means no local handler can judge the bookmark, so the server
  // decides.
  if (check != 0 && check != nxeCapabilityNotSupported) return check;
  try {
    TnxMemoryStream request(-1);
    {
      // The writer's scope ends before request.Memory() is read, after FlushBuffer has written
      // everything out.
      TnxWriter writer(request);
      writer.WriteInteger(static_cast<int32_t>(rcCursorID));
      writer.WriteInteger(static_cast<int32_t>(aSize));
      writer.WriteListBegin();
      writer.Write(aBookmark, aSize);
      writer.WriteListEnd();
      writer.FlushBuffer();
    }
    return rcSend(nxnmCursorSetToBookmark, request.Memory(), static_cast<int32_t>(request.GetSize()), nullptr,
                  true);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::SetToBookmark(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  constexpr TnxAbstractCursorOptions kChaining =
      nxCursorOption(acoChainedRecordGetUsesWriteLock) | nxCursorOption(acoSetToBookmarkFollowedByNothing) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGet) | nxCursorOption(acoSetToBookmarkFollowedByRecordGetNext) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGetPrior) | nxCursorOption(acoSetToBookmarkFollowedBySync);
  const TnxAbstractCursorOptions options = CursorOptions();
  // The chaining options hold for this call only.
  RemoveCursorOptions(kChaining);
  auto has = [options](TnxAbstractCursorOption aOption) { return (options & nxCursorOption(aOption)) != 0; };
  // The delayed copy goes into a buffer of the largest bookmark.
  if (aSize > rcMaxBookmarkSize || (!aBookmark && aSize != 0)) return nxeInvalidParameter;
  const uint32_t check = BookmarkCheckLocal(aBookmark, aSize);
  if (check != 0 && check != nxeCapabilityNotSupported) return check;
  rcBookmarkCacheValid = false;
  // The cache cursor goes to the same record: a bookmark names it by the
  // server's RefNr, which the cache table keeps.
  const uint32_t cacheResult =
      nxCacheCall(HasCache(), [&] { return rcCacheCursor->SetToCacheBookmark(aBookmark, aSize); });
  // Chaining needs cfMessageReduction, a server above nxChainedReadsMinServer and one of the
  // follow-by-read or sync options.
  const bool chained = nxClientFeatureOn(cfMessageReduction) && rcServerVersion > nxChainedReadsMinServer &&
                       (has(acoSetToBookmarkFollowedByRecordGet) || has(acoSetToBookmarkFollowedByRecordGetNext) ||
                        has(acoSetToBookmarkFollowedByRecordGetPrior) || has(acoSetToBookmarkFollowedBySync));
  if (!chained) {
    // Without delay, an older held-back bookmark is dropped and this one is sent at once.
    if (!nxClientFeatureOn(cfDelayedSetToBookmark)) {
      if (rcDelayedSetToBookmarkSize != 0) rcFlushDelayedSetToBookmark(true);
      return rcSetToBookmarkInner(aBookmark, aSize);
    }
    // Held back: the bytes are copied, 0 is answered, and the next request sends or drops it.
    if (aSize != 0) std::memcpy(rcDelayedSetToBookmark.data(), aBookmark, aSize);
    rcDelayedSetToBookmarkSize = aSize;
    return 0;
  }
  try {
    const bool flip = has(acoFlipOrder);
    TnxMsgID chainedID = nxnmCursorRecordSync;
    if (has(acoSetToBookmarkFollowedBySync)) {
      // Sync expects every kind: 0x7 sets bits 0 to 2.
      rcExpectedMultiPartReplies = 0x7;
    } else if (has(acoSetToBookmarkFollowedByRecordGet)) {
      chainedID = nxnmCursorRecordGet;
      rcExpectedMultiPartReplies = uint8_t(1u << emprRecordGet);
    } else if (has(acoSetToBookmarkFollowedByRecordGetNext)) {
      // Next is RecordGet+1 and prior is RecordGet+2; under acoFlipOrder, a next expects the prior
      // reply and the reverse.
      chainedID = nxnmCursorRecordGet + 1;
      rcExpectedMultiPartReplies = uint8_t(1u << (flip ? emprRecordGetPrior : emprRecordGetNext));
    } else {
      chainedID = nxnmCursorRecordGet + 2;
      rcExpectedMultiPartReplies = uint8_t(1u << (flip ? emprRecordGetNext : emprRecordGetPrior));
    }
    // The record the chained read will bring, when the cache holds it.
    TnxRecordCacheInfo info;
    // The record is named only when the cache cursor found the bookmark and the cache holds the
    // record the chained read would bring.
    const bool named = cacheResult == 0 && rcReadCacheRecordInfo(chainedID, flip, info);
    const bool preCache = rcPreCachesMarkedBlobs();
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(static_cast<int32_t>(aSize));
      w.WriteListBegin();
      w.Write(aBookmark, aSize);
      w.WriteListEnd();
      w.WriteInteger(static_cast<int32_t>(chainedID));
      w.WriteInteger(static_cast<int32_t>(RecordLength()));
      w.WriteInteger(int32_t(has(acoChainedRecordGetUsesWriteLock) ? nxltWriteLock : nxltNoLock));
      w.WriteInteger(static_cast<int32_t>(has(acoRecordGetFollowedByGetBookmark) ? rcBookmarkSize : 0));
      w.WriteBoolean(flip);
      if (named || preCache) {
        nxWriteRecordCacheInfo(named ? info : nxNullRecordCacheInfo, w);
        rcWriteMarkedBlobs(w, preCache, rcHeldMarkedBlobs(named ? rcRecordBuffer.data() : nullptr));
      }
    });
    // The cached form is used when a record is named or marked blobs are read ahead; otherwise the
    // plain chained form goes.
    const TnxMsgID msgID = named || preCache ? nxnmCursorSetToBookmarkCached : nxnmCursorSetToBookmarkChained;
    return rcRequestBlock(msgID, payload.data(), static_cast<int32_t>(payload.size()), nullptr, nullptr, true);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::sbcGetBookmarkSize(uint32_t& aSize) {
  aSize = rcBookmarkSize;
  return 0;
}

uint32_t TnxRemoteCursor::GetIndexID(int32_t& aIndexID) {
  aIndexID = rcIndexID;
  return 0;
}

void TnxRemoteCursor::rcFilterTimeoutStart() noexcept {
  if (rcFilterTimeoutLock > 0) return;
  // A timeout of 0 means no deadline; with 500 at tick 10000 the deadline is 10500. While
  // suspended, no deadline is started.
  rcFilterUntil = rcFilterTimeout == 0 ? 0 : nxEngineTickCount() + rcFilterTimeout;
}

bool TnxRemoteCursor::rcFilterTimedOut(uint32_t& aResult) noexcept {
  if ((rcFilterUntil != 0 && nxEngineTickCount() > rcFilterUntil) ||
      HasAnyCursorOptions(nxCursorOption(acoFailClientFilterFast))) {
    aResult = nxeFilterTimeout;
    return true;
  }
  return false;
}

void TnxRemoteCursor::rcFilterTimeoutSuspend() noexcept {
  // Suspensions nest; only the first clears the deadline, and resuming does not restore it.
  if (rcFilterTimeoutLock++ == 0) rcFilterUntil = 0;
}

void TnxRemoteCursor::rcFilterTimeoutResume() noexcept { --rcFilterTimeoutLock; }

uint32_t TnxRemoteCursor::Duplicate(TnxOpenMode aOpenMode, TnxAbstractCursor*& aNewCursor) {
  aNewCursor = nullptr;
  try {
    uint8_t payload[5];
    platform::StoreU32(payload, rcCursorID);
    payload[4] = static_cast<uint8_t>(aOpenMode);
    TnxMemoryStream reply(-1);
    // Not can-skip, so a held-back bookmark is sent ahead of the duplicate.
    const uint32_t result = rcRequest(nxnmCursorDuplicate, payload, 5, &reply, false);
    if (result != 0) return result;
    // The reply must hold the new cursor ID and its index ID, 4 bytes each.
    if (reply.GetSize() < 8) return nxeMessageUnrecognized;
    const auto* bytes = static_cast<const uint8_t*>(reply.Memory());
    const TnxCursorID newID = platform::LoadU32(bytes);
    const auto newIndex = static_cast<int32_t>(platform::LoadU32(bytes + 4));
    try {
      // The shared dictionary is reused only with cfDictionaryCache; otherwise the duplicate gets
      // its own copy.
      TnxRemoteDataDictionary* shared = nxClientFeatureOn(cfDictionaryCache) ? rcShared : nullptr;
      std::unique_ptr<TnxDataDictionary> copy;
      if (!shared) {
        copy = std::make_unique<TnxDataDictionary>();
        copy->Assign(rc_Dictionary);
      }
      // Construction rechecks newIndex and throws when it is out of range; the handler below then
      // closes the server's new cursor.
      auto created = nxCreateServerObject<TnxRemoteCursor>(rcDatabase, Timeout(), newID, newIndex, shared,
                                                            std::move(copy), rcTableName, rcCachedAutoInc);
      rcCopyLocalFilters(*created);
      aNewCursor = created.release();
      return 0;
    } catch (...) {
      // The server's new cursor has no client side: close it.
      platform::StoreU32(payload, newID);
      // Uses rcSend, so the close neither sends nor drops this cursor's held-back bookmark.
      rcSend(nxnmCursorClose, payload, 4, nullptr, true);
      throw;
    }
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
