// The table cursor's position: index switch, key searches, ranges, another
// cursor's position, bookmarks, record numbers, filter positioning, saved
// positions and keys.
#include <utility>

#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/keys/int64_key_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/variant.h"
#include "server/cursors/key_fields_source.h"
#include "server/cursors/server_table_cursor.h"
#include "server/cursors/table_cursor_frames.h"
#include "server/server_table.h"
#include "storage/engines/sub_engines.h"

namespace revurov {

namespace {

// Text sent with nxeHigherTableLevelRequired when sbcSwitchToIndex is asked for an index whose key
// engine reports a changed NLS version.
constexpr std::u16string_view kIndexNLSChangedText =
    u"Current NLS version differs from NLS version of stored keys. Table must be packed before index can be used";

// Codes in this closed range, both ends included, are passed through as they are by
// sbcSwitchToIndex, where any other failure to read the current record becomes nxeNoCurrentRecord.
bool IsLockError(uint32_t aCode) noexcept { return aCode >= 10240 && aCode <= 10495; }

// What porTry forgives: no record to stay on.
bool NoRecordToStayOn(uint32_t aCode) noexcept {
  // These four codes are the only ones that porTry turns into a start at the beginning of the new
  // index.
  return aCode == nxeAtBeginningOfTable || aCode == nxeAtEndOfTable || aCode == nxeRecordDeleted ||
         aCode == nxeNoCurrentRecord;
}

// The search actions that look toward smaller keys. sbcSetToKey uses them to pick the crack after
// a found key, or the beginning of the table on a miss.
bool IsBackward(TnxSearchKeyAction aAction) noexcept {
  return aAction == skaEqualLast || aAction == skaSmallerEqual || aAction == skaSmaller;
}

// Sets the message and returns its code, so callers can write "return CursorPositionNoIndex();".
uint32_t CursorPositionNoIndex() { return EnxBaseException::nxSetMessage(nxeNoAssociatedIndex, u"No associated index."); }

// Used for every bookmark refusal, including nxeBookmarkMismatch codes from the path, so all of
// them carry the same message.
uint32_t BadBookmark() { return EnxBaseException::nxSetMessage(nxeBookmarkMismatch, u"Invalid bookmark."); }

// A key of aKeys for one operation, freed through the same engine.
class TTempKey {
public:
  // A null engine gives a null key and no free. Once the key has been handed out by Release, the
  // destructor passes FreeKey a null pointer instead of that key.
  explicit TTempKey(const TnxBaseKeyEngine* aKeys) : tkKeys(aKeys), tkKey(aKeys ? aKeys->AllocKey() : nullptr) {}
  ~TTempKey() {
    if (tkKeys) tkKeys->FreeKey(tkKey);
  }
  // Not copyable, so each allocated key has exactly one owner that frees it.
  TTempKey(const TTempKey&) = delete;
  TTempKey& operator=(const TTempKey&) = delete;
  uint8_t* Get() const noexcept { return tkKey; }
  uint8_t* Release() noexcept { return std::exchange(tkKey, nullptr); }

private:
  const TnxBaseKeyEngine* tkKeys;
  uint8_t* tkKey;
};

// Folds any comparison value into -1, 0 or 1. For example, 7 gives 1 and -3 gives -1, which
// matches the TValueRelationship results.
int Sign(int aValue) noexcept { return aValue < 0 ? -1 : aValue > 0 ? 1 : 0; }

}  // namespace

// ---- index switch ----

uint32_t TnxServerTableCursor::sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID,
                                                TnxPosnOnRec aPosnOnRec) {
  // Switches the cursor to another index, or to record order for ID -1. All checks and allocations
  // happen before the first change to the cursor, so a refusal leaves the old index, path, keys
  // and ranges in place.
  try {
    TnxBaseIndicesEngine* indices = stcTable ? stcTable->IndicesEngine() : nullptr;
    TnxBaseIndexEngine* engine = nullptr;
    if (indices) {
      // A name takes precedence over the ID. A name that is not found gives nxeIndexDoesNotExist
      // even if the ID would be valid.
      if (!aIndexName.empty()) {
        aIndexID = indices->Descriptor().GetIndexFromName(aIndexName);
        if (aIndexID < 0) return EnxBaseException::nxSetMessage(nxeIndexDoesNotExist, u"Index does not exist.");
      }
      // -1 selects record order (no engine). Any other value must be below IndexCount.
      if (aIndexID < -1 || aIndexID >= indices->IndexCount())
        return EnxBaseException::nxSetMessage(nxeIndexDoesNotExist, u"Index does not exist.");
      if (aIndexID >= 0) engine = &indices->Indices(aIndexID);
    } else if (!aIndexName.empty() || (aIndexID != -1 && aIndexID != 0)) {
      return EnxBaseException::nxSetMessage(nxeIndexDoesNotExist, u"Index does not exist.");
    }
    // Refused before any change: keys stored under another NLS version cannot be searched by this
    // engine.
    if (engine && engine->KeyEngine().NLSVersionChanged())
      return EnxBaseException::nxSetMessage(nxeHigherTableLevelRequired, kIndexNLSChangedText);

    uint32_t result = 0;
    // To stay on the current record, the record is first read into sbcRecordBuffer. With no path
    // there is no record to read.
    bool position = aPosnOnRec != porFalse;
    if (position) {
      result = stcIndexPath ? sbcRecordGet(nxltNoLock, sbcRecordBuffer)
                            : EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
      // Lock errors and timeouts are reported as they are. Any other read failure is reported as
      // "no current record".
      if (result != 0 && !IsLockError(result) && result != nxeTimeout) result = nxeNoCurrentRecord;
      if (result != 0) {
        // With porTry, only a missing record is forgiven: the switch goes on without positioning.
        // Every other mode returns the error unchanged.
        if (aPosnOnRec != porTry || !NoRecordToStayOn(result)) return result;
        result = 0;
        position = false;
      }
    }
    // The new path is built for the target engine, or standalone for record order, so the old path
    // stays valid until the switch is committed.
    std::unique_ptr<TnxBaseIndexPath> path =
        engine ? engine->CreateIndexPath() : TnxBaseIndexPath::CreateStandalone();
    // The new key engine's buffers are taken before anything changes: a
    // failed allocation leaves the cursor on its old index.
    const TnxBaseKeyEngine* keys = engine ? &engine->KeyEngine() : nullptr;
    // Three keys: the search buffer, the range start and the range end. All are null in record
    // order.
    TTempKey key(keys), startKey(keys), endKey(keys);
    if (position) {
      // The new path finds the same record by its contents and RefNr. On an index it is then
      // validated under a shared content lock against the active transaction.
      result = path->SetToRecord(sbcRecordBuffer, stcIndexPath->RefNr);
      if (result == 0 && engine) {
        TnxSharedContentLock lock(*this);
        result = lock.Result();
        if (result == 0) {
          engine->ValidateIndexPath(ActiveTrans(), *path);
          result = path->CheckCurrentState();
        }
      }
      // A result of 1 from positioning or the state check means the path is not on a record.
      if (result == 1) result = nxeNoCurrentRecord;
      // Under porTry, losing the record while positioning still succeeds, starting at the
      // beginning of the table.
      if (aPosnOnRec == porTry && NoRecordToStayOn(result)) {
        path->SetToBof();
        result = 0;
      }
    } else {
      path->SetToBof();
    }
    // The key filter is turned off whether or not the switch goes on, because it belongs to the
    // old key layout.
    if (KeyFilter()) sbcKeyFilterDeactivate(0);
    if (result != 0) return result;
    // From here the switch is committed. The old keys are freed, and the saved and temp paths are
    // dropped because they belong to the old engine. Both ranges are cleared and tied to the new
    // key buffers.
    stcFreeKeys();
    stcIndexEngine = engine;
    stcSavePath.reset();
    stcTempPath.reset();
    stcIndexPath = std::move(path);
    stcKeyBuffer = key.Release();
    stcRangeStartKey = startKey.Release();
    stcRangeEndKey = endKey.Release();
    stcRangeStart = TnxRangeInfo{};
    stcRangeEnd = TnxRangeInfo{};
    stcRangeStart.riKey = stcRangeStartKey;
    stcRangeEnd.riKey = stcRangeEndKey;
    return 0;
  } catch (const std::exception& e) {
    // A thrown exception also turns the key filter off, matching the non-throwing path.
    if (KeyFilter()) sbcKeyFilterDeactivate(0);
    return asoConvertException(e);
  }
}

uint32_t TnxServerTableCursor::sbcGetIndexID(int32_t& aIndexID) {
  // -1 means record order.
  aIndexID = stcIndexEngine ? stcIndexEngine->IndexNumber() : -1;
  return 0;
}

TnxIndexPathPosition TnxServerTableCursor::sbcGetPosition() {
  // ippUnknown when the cursor has no path.
  return stcIndexPath ? stcIndexPath->Position : ippUnknown;
}

void TnxServerTableCursor::sbcSetToBegin() {
  if (stcIndexPath) stcIndexPath->SetToBof();
}

void TnxServerTableCursor::sbcSetToEnd() {
  if (stcIndexPath) stcIndexPath->SetToEof();
}

// ---- ranges ----

int TnxServerTableCursor::stcCheckRange(const uint8_t* aKey) const {
  // Returns -1 if the key lies before the range start, 1 if it lies after the range end, and 0 if
  // it is inside. With no index or no key, everything counts as inside. Example: with an inclusive
  // start of "B", key "A" makes CompareKey(start, key) positive, so the result is -1. Key "B"
  // gives 0, which is -1 only when the start is exclusive.
  if (!stcIndexEngine || !aKey) return 0;
  const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
  if (stcRangeStart.riValid) {
    const int c = keys.CompareKey(stcRangeStart.riKey, aKey, stcRangeStart.riFieldCount, stcRangeStart.riPartitial);
    if (c > 0 || (c == 0 && stcRangeStart.riExclusive)) return -1;
  }
  if (stcRangeEnd.riValid) {
    const int c = keys.CompareKey(stcRangeEnd.riKey, aKey, stcRangeEnd.riFieldCount, stcRangeEnd.riPartitial);
    if (c < 0 || (c == 0 && stcRangeEnd.riExclusive)) return 1;
  }
  return 0;
}

uint32_t TnxServerTableCursor::stcCheckRecordRange(const uint8_t* aRecord, TnxRefNr aRefNr, int& aRange) {
  aRange = 0;
  if (!stcIndexEngine) return 0;
  // Builds the key into stcKeyBuffer, overwriting any search key left there. The range is checked
  // only when the build succeeds.
  const uint32_t result = stcIndexEngine->KeyEngine().BuildKey(aRecord, stcKeyBuffer, aRefNr, false);
  if (result == 0) aRange = stcCheckRange(stcKeyBuffer);
  return result;
}

void TnxServerTableCursor::stcApplyRange() {
  // The path is left alone when it has no valid key. Otherwise a key outside the range moves it to
  // the matching end: BOF if before, EOF if after.
  if (!stcIndexPath->KeyValid) return;
  const int range = stcCheckRange(stcIndexPath->KeyBuffer());
  if (range < 0)
    stcIndexPath->SetToBof();
  else if (range > 0)
    stcIndexPath->SetToEof();
}

// Brings the path up to date with the active transaction and clamps it to the range. Then it
// reports whether the path still stands on a record.
uint32_t TnxServerTableCursor::stcValidatePath() {
  if (stcIndexEngine) {
    stcIndexEngine->ValidateIndexPath(ActiveTrans(), *stcIndexPath);
    stcApplyRange();
  }
  return stcIndexPath->CheckCurrentState();
}

void TnxServerTableCursor::sbcRangeReset() {
  // Only the flags are cleared. The key buffers stay allocated for the next sbcRangeSet.
  stcRangeStart.riValid = false;
  stcRangeEnd.riValid = false;
}

uint32_t TnxServerTableCursor::stcCheckKeyArgs(int32_t aFieldCount, int32_t aPartialLen) const {
  // A field count of zero is accepted. The upper bound is the key engine's maximum field count.
  if (aFieldCount < 0 || aPartialLen < 0 || aFieldCount > stcIndexEngine->KeyEngine().GetMaxFieldCount())
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"Field count %d or partial length %d is invalid",
                                          {aFieldCount, aPartialLen});
  return 0;
}

uint32_t TnxServerTableCursor::stcKeyFromClient(bool aDirectKey, PnxKeyOrRecordBuffer aKeyData,
                                                uint8_t* aKey) const {
  // A direct key is copied as it is. Otherwise the key is built from a record buffer with RefNr 0
  // and the ignore-filter flag set.
  if (!aKeyData) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No key or record given");
  const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
  if (aDirectKey) {
    keys.CopyKey(static_cast<const uint8_t*>(aKeyData), aKey);
    return 0;
  }
  return keys.BuildKey(static_cast<const uint8_t*>(aKeyData), aKey, 0, true);
}

uint32_t TnxServerTableCursor::sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                           PnxKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                           int32_t aPartialLen2, bool aDirectKey2, PnxKeyOrRecordBuffer aKeyData2,
                                           bool aKeyIncl2) {
  // The range is reset first, so a failure on either side leaves no range at all. A side with null
  // key data stays open: with only a start given, just the lower bound applies.
  sbcRangeReset();
  if (!stcIndexEngine) return CursorPositionNoIndex();
  auto side = [&](int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PnxKeyOrRecordBuffer aKeyData,
                  bool aKeyIncl, TnxRangeInfo& aRange, uint8_t* aKey) -> uint32_t {
    if (!aKeyData) return 0;
    if (uint32_t result = stcCheckKeyArgs(aFieldCount, aPartialLen)) return result;
    if (uint32_t result = stcKeyFromClient(aDirectKey, aKeyData, aKey)) return result;
    aRange.riFieldCount = aFieldCount;
    aRange.riPartitial = aPartialLen;
    // The client's inclusive flag is stored inverted, as riExclusive, which is the form
    // stcCheckRange tests.
    aRange.riExclusive = !aKeyIncl;
    aRange.riValid = true;
    return 0;
  };
  uint32_t result = side(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, stcRangeStart, stcRangeStartKey);
  if (result == 0)
    result = side(aFieldCount2, aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2, stcRangeEnd, stcRangeEndKey);
  if (result != 0) {
    sbcRangeReset();
    return result;
  }
  // A new range always restarts the cursor at the beginning.
  stcIndexPath->SetToBof();
  return 0;
}

// ---- key search ----

uint32_t TnxServerTableCursor::sbcSetToKey(TnxSearchKeyAction aSearchAction, int32_t aFieldCount,
                                           int32_t aPartialLen, bool aDirectKey, PnxKeyOrRecordBuffer aKeyData) {
  // The key is built into stcKeyBuffer before the shared content lock is taken, so the argument
  // checks never wait for the lock.
  if (!stcIndexEngine) return CursorPositionNoIndex();
  if (aSearchAction > skaAnySmaller)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"Unknown search action");
  if (uint32_t result = stcCheckKeyArgs(aFieldCount, aPartialLen)) return result;
  if (uint32_t result = stcKeyFromClient(aDirectKey, aKeyData, stcKeyBuffer)) return result;
  TnxSharedContentLock lock(*this);
  if (lock.Result() != 0) return lock.Result();
  const bool backward = IsBackward(aSearchAction);
  const bool exact = aSearchAction == skaEqualFirst || aSearchAction == skaEqualLast;
  TnxBaseIndexPath& path = *stcIndexPath;
  // If a found key falls outside the range, stcApplyRange moves the path to BOF or EOF. The search
  // then counts as a miss.
  if (stcIndexEngine->FindKey(ActiveTrans(), stcKeyBuffer, aFieldCount, aPartialLen, 0, path, aSearchAction,
                              sbcKeyFilter.get())) {
    stcApplyRange();
    if (path.IsOnKey()) {
      // The path is left at the crack beside the found key: after it for backward actions, before
      // it for forward ones.
      if (backward)
        path.SetToCrackAfter();
      else
        path.SetToCrackBefore();
      return 0;
    }
  } else if (backward) {
    path.SetToBof();
  } else {
    path.SetToEof();
  }
  // Only the exact actions, skaEqualFirst and skaEqualLast, report a miss. The others return 0
  // with the path at BOF or EOF.
  return exact ? EnxBaseException::nxSetMessage(nxeRecordNotFound, u"Could not find record.") : 0;
}

// ---- another cursor's position ----

uint32_t TnxServerTableCursor::sbcSetToCursor(TnxAbstractCursor* aCursor) {
  // The other cursor must be a table cursor with a path, on the same table and in the same
  // session.
  auto* other = dynamic_cast<TnxServerTableCursor*>(aCursor);
  if (!other || !other->stcIndexPath)
    return EnxBaseException::nxSetMessage(nxeInvalidHandle, u"Invalid handle to the function.");
  if (other->stcTable != stcTable)
    return EnxBaseException::nxSetMessage(nxeDifferentTable, u"Cannot set cursor of one table to another.");
  if (other->SessionLock() != SessionLock())
    return EnxBaseException::nxSetMessage(nxeDifferentSessions, u"Objects are not owned by the same session.");
  // On the same index the path is copied directly. On another index the other cursor's record is
  // read and then located in this cursor's order by contents and RefNr.
  if (other->stcIndexEngine == stcIndexEngine) {
    stcIndexPath->Assign(other->stcIndexPath.get());
  } else {
    if (uint32_t result = other->sbcRecordGet(nxltNoLock, sbcRecordBuffer)) return result;
    uint32_t result = stcIndexPath->SetToRecord(sbcRecordBuffer, other->stcIndexPath->RefNr);
    if (result == 1) result = EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
    if (result != 0) return result;
  }
  // The copied position is clamped to this cursor's own range, which may differ from the other
  // cursor's range.
  stcApplyRange();
  return 0;
}

// ---- bookmarks ----

uint32_t TnxServerTableCursor::sbcGetBookmarkSize(uint32_t& aSize) {
  // Without a path, only the overhead size is reported.
  aSize = stcIndexPath ? stcIndexPath->BookmarkSize() : nxBookmarkOverhead;
  return 0;
}

uint32_t TnxServerTableCursor::sbcGetBookmark(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  if (!stcIndexPath) return BadBookmark();
  return stcIndexPath->GetBookmark(static_cast<uint8_t*>(aBookmark), aSize, false);
}

uint32_t TnxServerTableCursor::sbcGetBookmarkCache(PnxBookmarkBuffer aBookmark, uint32_t aSize) {
  // Non-cache cursors, and cursors without a path, use the base class behaviour.
  if (!IsCache() || !stcIndexPath) return TnxServerBaseCursor::sbcGetBookmarkCache(aBookmark, aSize);
  return stcIndexPath->GetBookmark(static_cast<uint8_t*>(aBookmark), aSize, true);
}

// The path's check reads the bookmark's header before it looks at the
// size: a buffer shorter than the header is refused here.
uint32_t TnxServerTableCursor::sbcCompareBookmarks(PnxBookmarkBuffer aBookmark1, PnxBookmarkBuffer aBookmark2,
                                                   uint32_t aSize, TValueRelationship& aCompResult) {
  aCompResult = 0;
  // The relationship stays 0 on every refusal.
  if (!stcIndexPath || !aBookmark1 || !aBookmark2 || aSize < nxBookmarkOverhead) return BadBookmark();
  int result = 0;
  const uint32_t code = stcIndexPath->CompareBookmarks(static_cast<const uint8_t*>(aBookmark1),
                                                       static_cast<const uint8_t*>(aBookmark2), aSize, result);
  aCompResult = Sign(result);
  return code == nxeBookmarkMismatch ? BadBookmark() : code;
}

uint32_t TnxServerTableCursor::sbcSetToBookmark(PnxBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) {
  if (!stcIndexPath || !aBookmark || aSize < nxBookmarkOverhead) return BadBookmark();
  const uint32_t result = stcIndexPath->SetToBookmark(static_cast<const uint8_t*>(aBookmark), aSize, aIsCache);
  // On success the bookmarked position is clamped to the current range.
  if (result != 0) return result == nxeBookmarkMismatch ? BadBookmark() : result;
  stcApplyRange();
  return 0;
}

uint32_t TnxServerTableCursor::sbcBookmarkAsVariant(PnxBookmarkBuffer aBookmark, uint32_t aSize,
                                                    platform::TnxVariant& aVariant) {
  // The variant is cleared first, so every failure leaves it empty.
  aVariant = platform::TnxVariant();
  if (!stcIndexPath || !aBookmark || aSize < nxBookmarkOverhead) return BadBookmark();
  const uint32_t result = stcIndexPath->BookmarkAsVariant(static_cast<const uint8_t*>(aBookmark), aSize, aVariant);
  return result == nxeBookmarkMismatch ? BadBookmark() : result;
}

// ---- record numbers ----

uint32_t TnxServerTableCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
  aRecNo = 0;
  // With an index, the number is counted in key order within both ranges and both filters. In
  // record order only the record filter applies, counted from the path's RefNr.
  if (stcIndexEngine)
    return stcIndexEngine->RecNoGet(ActiveTrans(), *stcIndexPath, stcRangeStart, stcRangeEnd, sbcFilter.get(),
                                    sbcKeyFilter.get(), aRecNo, aFlipOrder);
  TnxBaseRecordEngine* records = stcTable ? stcTable->RecordEngine() : nullptr;
  if (!records) return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
  return records->RecNoGet(ActiveTrans(), stcIndexPath->RefNr, sbcFilter.get(), aRecNo, aFlipOrder);
}

uint32_t TnxServerTableCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) {
  if (stcIndexEngine)
    return stcIndexEngine->RecNoSet(ActiveTrans(), aRecNo, *stcIndexPath, stcRangeStart, stcRangeEnd,
                                    sbcFilter.get(), sbcKeyFilter.get(), aFlipOrder);
  TnxBaseRecordEngine* records = stcTable ? stcTable->RecordEngine() : nullptr;
  if (!records) return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
  TnxRefNr refNr = 0;
  const uint32_t result = records->RecNoSet(ActiveTrans(), aRecNo, refNr, sbcFilter.get(), aFlipOrder);
  // The record engine's answer is mapped onto the path: a RefNr on success, or BOF or EOF when the
  // number falls before or after the table.
  if (result == 0)
    stcIndexPath->SetToRecord(nullptr, refNr);
  else if (result == nxeAtBeginningOfTable)
    stcIndexPath->SetToBof();
  else if (result == nxeAtEndOfTable)
    stcIndexPath->SetToEof();
  return result;
}

// ---- filter positioning ----

uint32_t TnxServerTableCursor::sbcSetToFilter(TnxBaseFilterEngine* aFilter, TnxBaseFilterEngine* aKeyFilter,
                                              bool aForward) {
  try {
    // Everything runs under one shared content lock, so the iteration sees a consistent table.
    TnxSharedContentLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    TnxSetToFilterCookie cookie{aFilter, aKeyFilter};
    const bool refKeys =
        stcIndexEngine && dynamic_cast<const TnxRefKeyEngine*>(&stcIndexEngine->KeyEngine()) != nullptr;
    TnxBaseIndexPath& path = *stcIndexPath;
    PnxRecordBuffer data = sbcRecordBuffer;
    // Record order, and indices whose key engine is a TnxRefKeyEngine, are scanned through the
    // record engine with the record filter only. Ranges and the key filter do not take part.
    if (!stcIndexEngine || refKeys) {
      TnxBaseRecordEngine* records = stcTable ? stcTable->RecordEngine() : nullptr;
      if (!records) return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
      // The path is cleared to RefNr 0 first, and the iteration starts from refNr 0. If refNr is
      // still 0 afterwards, no record passed the filter.
      path.SetToRecord(nullptr, 0);
      TnxRefNr refNr = 0;
      if (aForward)
        records->Iterate(ActiveTrans(), refNr, &data, &sbcSetToFilterRecIterator, &cookie, sbcFilter.get(), false,
                         false);
      else
        records->IterateBackward(ActiveTrans(), refNr, &data, &sbcSetToFilterRecIterator, &cookie, sbcFilter.get(),
                                 false, false);
      if (refNr == 0) {
        path.SetToEof();
      } else {
        // Record order has no key to check: the record itself is the place.
        path.SetToRecord(nullptr, refNr);
        if (refKeys) stcValidatePath();
      }
    } else {
      // Keyed scans go through the index inside both ranges and both filters, moving the path
      // itself.
      if (aForward)
        stcIndexEngine->Iterate(ActiveTrans(), &path, &data, &sbcSetToFilterKeyIterator, &sbcSetToFilterRecIterator,
                                &cookie, stcRangeStart, stcRangeEnd, sbcFilter.get(), sbcKeyFilter.get(), false);
      else
        stcIndexEngine->IterateBackward(ActiveTrans(), &path, &data, &sbcSetToFilterKeyIterator,
                                        &sbcSetToFilterRecIterator, &cookie, stcRangeStart, stcRangeEnd,
                                        sbcFilter.get(), sbcKeyFilter.get(), false);
    }
    // The outcome is read from the path alone, not from what the iteration returned.
    return path.IsOnKey() ? 0 : EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- saved positions ----

uint32_t TnxServerTableCursor::SavePath() {
  // When there is no saved path, the path parked by RestorePath is reused as the save slot.
  if (!stcSavePath) stcSavePath = std::exchange(stcTempPath, nullptr);
  // A path of the same engine is overwritten in place. Otherwise a fresh duplicate replaces it.
  if (stcSavePath && stcSavePath->IndexEngine() == stcIndexPath->IndexEngine())
    stcSavePath->Assign(stcIndexPath.get());
  else
    stcSavePath = stcIndexPath->Duplicate();
  return 0;
}

uint32_t TnxServerTableCursor::RestorePath() {
  if (!stcSavePath) return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
  // Restore swaps objects without copying. The saved path becomes current, the old current is
  // parked in stcTempPath for reuse, and the save slot is emptied. A second RestorePath without a
  // new SavePath therefore fails.
  stcTempPath = std::exchange(stcIndexPath, std::exchange(stcSavePath, nullptr));
  return 0;
}

// ---- keys ----

uint32_t TnxServerTableCursor::BuildKey(PnxRecordBuffer aData, PnxKeyBuffer aKey, bool aIgnoreFilter) {
  // Unlike client search keys, the caller chooses whether the filter is ignored.
  if (!stcIndexEngine) return CursorPositionNoIndex();
  if (!aData || !aKey) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No record or key given");
  return stcIndexEngine->KeyEngine().BuildKey(aData, reinterpret_cast<uint8_t*>(aKey), 0, aIgnoreFilter);
}

uint32_t TnxServerTableCursor::KeyToRecord(PnxKeyBuffer aKey, PnxRecordBuffer aData) {
  if (!stcIndexEngine) return CursorPositionNoIndex();
  if (!aData || !aKey) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No record or key given");
  return stcIndexEngine->KeyEngine().KeyToRecord(reinterpret_cast<const uint8_t*>(aKey), aData);
}

uint32_t TnxServerTableCursor::sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                              PnxKeyOrRecordBuffer aKeyData1, bool aDirectKey2,
                                              PnxKeyOrRecordBuffer aKeyData2, TValueRelationship& aResult) {
  // The relationship stays 0 on every refusal.
  aResult = 0;
  if (!stcIndexEngine) return CursorPositionNoIndex();
  if (uint32_t result = stcCheckKeyArgs(aFieldCount, aPartialLen)) return result;
  if (!aKeyData1 || !aKeyData2)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No key or record given");
  const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
  // Client keys are copied: a key engine reads whole fields, never past
  // the key length it copies.
  TTempKey key1(&keys), key2(&keys);
  if (uint32_t result = stcKeyFromClient(aDirectKey1, aKeyData1, key1.Get())) return result;
  if (uint32_t result = stcKeyFromClient(aDirectKey2, aKeyData2, key2.Get())) return result;
  // The comparison uses the same field count and partial length rules as ranges and searches.
  aResult = Sign(keys.CompareKey(key1.Get(), key2.Get(), aFieldCount, aPartialLen));
  return 0;
}

// ---- record by number (SQL side) ----

void TnxServerTableCursor::sacSetRefNr(TnxRefNr aRefNr) {
  // Positions by RefNr alone, without record contents.
  if (stcIndexPath) stcIndexPath->SetToRecord(nullptr, aRefNr);
}

// 0 when the cursor has no path.
TnxRefNr TnxServerTableCursor::sacGetRefNr() { return stcIndexPath ? stcIndexPath->RefNr : 0; }

uint32_t TnxServerTableCursor::sacGetRecordByID(TnxRefNr aRefNr, PnxRecordBuffer aRecordBuffer) {
  if (!stcIndexPath) return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record.");
  // The record is read only when positioning succeeds and a buffer is given. The read's own result
  // is not returned.
  const uint32_t result = stcIndexPath->SetToRecord(nullptr, aRefNr);
  if (result == 0 && aRecordBuffer) sbcRecordGet(nxltNoLock, aRecordBuffer);
  return result;
}

// Writes aValue into field aIndex of the cursor's own record buffer, builds the key, then searches
// on the first key field with skaAnyEqual and no key filter. The cursor's path is moved by the
// search. Any failure along the way gives false.
bool TnxServerTableCursor::sacHasKey(int32_t aIndex, const platform::TnxVariant& aValue) {
  if (!stcIndexEngine) return false;
  try {
    SetFieldAsVariantSelf(sbcRecordBuffer, aIndex, aValue);
  } catch (const std::exception&) {
    return false;
  }
  if (stcIndexEngine->KeyEngine().BuildKey(sbcRecordBuffer, stcKeyBuffer, 0, true) != 0) return false;
  TnxSharedContentLock lock(*this);
  if (lock.Result() != 0) return false;
  return stcIndexEngine->FindKey(ActiveTrans(), stcKeyBuffer, 1, 0, 0, *stcIndexPath, skaAnyEqual, nullptr);
}

// ---- key fields source ----

const InxFieldsSource* TnxServerTableCursor::sbcGetKeyFieldsSource() {
  // Created on first request and kept for the cursor's lifetime. The returned pointer stays valid
  // as long as the cursor exists.
  if (!stcKeyFieldsSource) stcKeyFieldsSource = std::make_unique<TnxKeyFieldsSource>(*this);
  return stcKeyFieldsSource.get();
}

}  // namespace revurov
