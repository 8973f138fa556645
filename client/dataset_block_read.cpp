// The library's dataset: reads of several records per request. A filter
// evaluated here that rejects most records reads growing batches instead
// of one record per request.
#include <algorithm>

#include "client/dataset.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov {

namespace {

// Client-filter batches start small: the next record may pass at once.
constexpr int32_t kFirstClientFilterBatch = 8;

// Takes acoFailClientFilterFast off again when the call that set it ends.
class TFailFastOption {
public:
  explicit TFailFastOption(TnxAbstractCursor& aCursor) noexcept : foCursor(aCursor) {}
  ~TFailFastOption() {
    if (foAdded) foCursor.RemoveCursorOption(acoFailClientFilterFast);
  }
  TFailFastOption(const TFailFastOption&) = delete;
  TFailFastOption& operator=(const TFailFastOption&) = delete;

  void Add() {
    if (foCursor.HasAnyCursorOptions(nxCursorOption(acoFailClientFilterFast))) return;
    foCursor.AddCursorOption(acoFailClientFilterFast);
    foAdded = true;
  }
  void Remove() noexcept { foCursor.RemoveCursorOption(acoFailClientFilterFast); }

private:
  TnxAbstractCursor& foCursor;
  bool foAdded = false;
};

}  // namespace

void TnxDataset::SetFilterClientBlockReadCount(int32_t aValue) noexcept {
  dsFilterClientBlockReadCountMx = aValue;
  dsFilterClientBlockReadCountCr = aValue <= 0 ? 0 : std::min(aValue, kFirstClientFilterBatch);
}

void TnxDataset::ResetClientFilterBatchSize() noexcept {
  dsFilterClientBlockReadCountCr =
      dsFilterClientBlockReadCountMx <= 0 ? 0 : std::min(dsFilterClientBlockReadCountMx, kFirstClientFilterBatch);
}

bool TnxDataset::ClientFilterApplies() {
  return dsFilterClientBlockReadCountMx > 0 && dsAbstractCursor && dsAbstractCursor->HasActiveLocalFilter();
}

uint32_t TnxDataset::CursorGetSingleRecord(bool aFlipOrder, TnxLockType aLockType, TRecordBuffer aBuffer) {
  TFailFastOption failFast(*dsAbstractCursor);
  // The engine gives up on the first rejected record instead of scanning
  // on: then batches find the next record faster.
  if (aLockType == nxltNoLock && (ClientFilterApplies() || HasInternalState(disFirstRecordGetNextPriorAfterOpen)))
    failFast.Add();
  uint32_t result = 0;
  for (;;) {
    if (result == nxeFilterTimeout && aLockType == nxltNoLock && ClientFilterApplies()) {
      failFast.Remove();
      result = ClientFilterRead(aFlipOrder, aBuffer);
    } else {
      result = aFlipOrder ? dsAbstractCursor->RecordGetPrior(aLockType, aBuffer)
                          : dsAbstractCursor->RecordGetNext(aLockType, aBuffer);
      if (HasInternalState(disFirstRecordGetNextPriorAfterOpen)) {
        if (result == 0 || result == nxeFilterTimeout || aFlipOrder != dsFlipOrder)
          ExcludeState(disFirstRecordGetNextPriorAfterOpen);
        if (result == nxeFilterTimeout && aBuffer && InMultiRecordRead()) {
          failFast.Remove();
          if (CursorGetBatchRecord(aFlipOrder, aBuffer, result)) return result;
          continue;
        }
        if (result == 0) IncludeState(disGetBookmarkAfterFirst);
      }
    }
    // The server stopped scanning for a filter; it goes on unless the
    // application's handler ends the read.
    if (result != nxeFilterTimeout || DoServerFilterTimeout()) return result;
  }
}

uint32_t TnxDataset::ClientFilterRead(bool aFlipOrder, TRecordBuffer aBuffer) {
  TRecordBuffer buffer = aBuffer ? aBuffer : FBuffers[static_cast<size_t>(FRecordCount)];
  IncludeState(disInFilterClientBlockRead);
  struct TEnd {
    TnxDataset& ds;
    // Entries read past the record found are dropped: the engine cursor is
    // set on that record.
    ~TEnd() {
      ds.ExcludeState(disInFilterClientBlockRead);
      ds.EndBatch();
    }
  } end{*this};
  ResetClientFilterBatchSize();
  uint32_t result = 0;
  if (!CursorGetBatchRecord(aFlipOrder, buffer, result))
    return aFlipOrder ? dsAbstractCursor->RecordGetPrior(nxltNoLock, buffer)
                      : dsAbstractCursor->RecordGetNext(nxltNoLock, buffer);
  if (result != 0) return result;
  InternalSetToRecord(buffer);
  // The batch gave the bookmark with the record.
  IncludeState(disGetBookmarkNotNeeded);
  return 0;
}

}  // namespace revurov
