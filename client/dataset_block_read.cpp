// The library's dataset: reads of several records per request. A filter
// evaluated here that rejects most records reads growing batches instead
// of one record per request; block reading walks batches forward only and
// gives field access straight from their entries.
#include <algorithm>
#include <cstring>
#include <memory>

#include "client/dataset.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_session.h"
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

// ---- block reading ----

namespace {

constexpr TnxRecordGetBatchExOptions BlockReadBit(TnxRecordGetBatchExOption aOption) noexcept {
  return static_cast<TnxRecordGetBatchExOptions>(1u << aOption);
}

// The remote engine's process-wide switch for filters evaluated on the
// client inside a batch.
constexpr TnxClientFeatures kClientFilterInBatch = 0x20;

}  // namespace

bool TnxDataset::AddBlockReadOptions(TnxRecordGetBatchExOptions aOptions) noexcept {
  const TnxRecordGetBatchExOptions old = dsBlockReadOptions;
  dsBlockReadOptions |= aOptions;
  return dsBlockReadOptions != old;
}

bool TnxDataset::RemoveBlockReadOptions(TnxRecordGetBatchExOptions aOptions) noexcept {
  const TnxRecordGetBatchExOptions old = dsBlockReadOptions;
  dsBlockReadOptions &= static_cast<TnxRecordGetBatchExOptions>(~aOptions);
  return dsBlockReadOptions != old;
}

bool TnxDataset::AddBlockReadOption(TnxRecordGetBatchExOption aOption) noexcept {
  return AddBlockReadOptions(BlockReadBit(aOption));
}

bool TnxDataset::RemoveBlockReadOption(TnxRecordGetBatchExOption aOption) noexcept {
  return RemoveBlockReadOptions(BlockReadBit(aOption));
}

void TnxDataset::SetBlockReadSize(int32_t aValue) {
  const bool wasReading = State() == dsBlockRead;
  const int32_t oldSize = dsBlockReadSize;
  const bool oldUniDirectional = IsUniDirectional();
  dsBlockReadSize = aValue;
  SetUniDirectionalOpen(aValue > 0);
  if (aValue <= 0) ExcludeState(dsiInGotoQueuedKeys);
  if (!Active()) {
    // Kept for the open, which applies it afterwards.
    KeepBlockReadSize(std::max(aValue, 0));
    return;
  }
  try {
    // A pending edit is posted first; if that fails nothing changes.
    TDataSet::SetBlockReadSize(aValue);
  } catch (...) {
    dsBlockReadSize = oldSize;
    SetUniDirectionalOpen(oldUniDirectional);
    throw;
  }
  BlockReadRestart();
  if (!wasReading || aValue > 0) return;
  // Bidirectional again: the window takes the size its controls ask for.
  UpdateBufferCount();
  if (ClientMessageReduction())
    First();
  else
    Resync(0);
}

void TnxDataset::First() {
  if (State() != dsBlockRead) {
    TDataSet::First();
    return;
  }
  CheckBrowseMode();
  DoBeforeScroll();
  // A handler may have closed the dataset.
  if (State() != dsBlockRead) return;
  ClearBuffers();
  try {
    BlockReadRestart();
  } catch (...) {
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
    throw;
  }
  FBOF = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TnxDataset::BlockReadRestart() {
  ExcludeState(dsiBlockReadNeedsFirst);
  EndBatch();
  dsBlockReadQueuedKeyPos = 0;
  if (State() != dsBlockRead) return;
  try {
    ActivateBuffers();
    FBOF = true;
    if (!HasInternalState(dsiInGotoQueuedKeys) && !dsInternalWriteOnly) {
      if (ClientMessageReduction())
        IncludeState(dsiBlockReadNeedsFirst);  // the first batch asks for it
      else
        Check(dsFlipOrder ? dsAbstractCursor->SetToEnd() : dsAbstractCursor->SetToBegin());
    }
    BlockReadStep();
  } catch (...) {
    // The failure is the one to report; block reading ends.
    ClearBuffers();
    try {
      SetBlockReadSize(0);
      if (!ClientMessageReduction()) First();
    } catch (...) {
    }
    throw;
  }
}

int32_t TnxDataset::BlockReadQueuedKeyIndex() const noexcept {
  if (dsBlockReadQueuedKeyBase < 0 || !dsBlockReadAccess || !dsBlockReadEntry.IsCurrent()) return -1;
  return dsBlockReadQueuedKeyBase + dsBlockReadPos;
}

void TnxDataset::BlockReadNext() {
  if (FEOF || State() != dsBlockRead) return;
  BlockReadStep();
  if (!FEOF) FBOF = false;
}

void TnxDataset::BlockReadStep() {
  // Worked out only when a batch is asked for: most steps take an entry.
  const bool clientFilter = (nxClientFeatures() & kClientFilterInBatch) != 0;
  auto batchOptions = [&] {
    TnxRecordGetBatchExOptions options = dsBlockReadOptions;
    TnxBlobFields blobFields;
    if (ClientMessageReduction() && !dsFieldsDescriptor->HasBlobFields(blobFields)) options &= ~BlockReadBit(gboBlobs);
    if (!(options & BlockReadBit(gboBlobs))) options &= ~BlockReadBit(gboBlobsOnlyMarked);
    if (options & BlockReadBit(gboBlobsOnlyMarked)) {
      const TnxMarkedBlobsRef& marked = dsAbstractCursor->MarkedBlobs();
      const bool anyMarked = marked && std::any_of(marked->begin(), marked->end(), [](int32_t w) { return w != 0; });
      if (!anyMarked) options &= ~BlockReadBit(gboBlobs);
    }
    if (!(options & BlockReadBit(gboBlobs))) options &= ~(BlockReadBit(gboBlobNrs) | BlockReadBit(gboBlobsOnlyMarked));
    if (clientFilter) options |= BlockReadBit(gboAllowClientFilter);
    return options;
  };
  for (;;) {
    const bool fromTheStart = HasInternalState(dsiBlockReadNeedsFirst);
    if (fromTheStart) {
      ExcludeState(dsiBlockReadNeedsFirst);
      dsBlockReadEof = false;
    }
    if (dsBlockReadAccess && !fromTheStart) {
      if (dsBlockReadAccess->Next(dsBlockReadEntry)) {
        ++dsBlockReadPos;
        ++dsBlockReadTotalPos;
        break;
      }
      // A malformed entry ends the walk: never taken for the end.
      Check(dsBlockReadAccess->Error());
    }
    if (dsInternalWriteOnly || (dsBlockReadEof && !fromTheStart)) {
      ClearBuffers();
      return;
    }
    // Replaying queued keys: the keys not yet sent, all in one request.
    TnxDataSetKeyBufferArray keys;
    const bool keyBatch =
        HasInternalState(dsiInGotoQueuedKeys) && QueuedKeysForBatch(dsBlockReadQueuedKeyPos, keys);
    if (keyBatch && keys.empty()) {
      ClearBuffers();
      return;
    }
    const TnxRecordGetBatchExOptions options = batchOptions();
    EndBatch();
    std::unique_ptr<TnxBatchStreamAccess> batch = TakeSpareBatch(options);
    uint32_t result = 0;
    // A request repeated after a filter timeout goes on where the server
    // stopped: only the first one starts from the beginning.
    auto asked = static_cast<TnxRecordGetBatchExOptions>(fromTheStart ? options | BlockReadBit(gboSetToBeginOrEnd) : options);
    bool firstCall = true;
    do {
      TnxBatchStreamAccess* access = batch.release();
      if (keyBatch)
        result = dsAbstractCursor->RecordGetForKeyBatch(BlockReadSize(), asked, access, keys, !dsFlipOrder, firstCall);
      else
        result = dsAbstractCursor->RecordGetBatch(BlockReadSize(), asked, access, -1, !dsFlipOrder);
      asked = options;
      firstCall = false;
      batch.reset(access);
    } while (result == nxeFilterTimeout && !DoServerFilterTimeout());
    Check(result);
    if (!batch) Check(nxeMessageUnrecognized);
    batch->Reset(clientFilter);
    uint32_t inner = batch->InnerError();
    if (dsFlipOrder && (inner == nxeAtBeginningOfTable || inner == nxeAtEndOfTable))
      inner = inner == nxeAtEndOfTable ? nxeAtBeginningOfTable : nxeAtEndOfTable;
    dsBlockReadAccess = std::move(batch);
    dsBlockReadCount = dsBlockReadAccess->Count();
    dsBlockReadPos = 0;
    if (keyBatch) {
      // A batch answers at most the keys sent: a count beyond them is not
      // taken for consumed keys.
      dsBlockReadQueuedKeyBase = dsBlockReadQueuedKeyPos;
      dsBlockReadQueuedKeyPos += std::min(dsBlockReadCount, static_cast<int32_t>(keys.size()));
    }
    const bool got = dsBlockReadAccess->Next(dsBlockReadEntry);
    // A key batch's end is the end of the keys it carried: the queue may
    // hold more, and the next step asks for them.
    const bool keysDone = keyBatch && (inner == nxeAtBeginningOfTable || inner == nxeAtEndOfTable);
    if (keysDone) {
      if (!got && dsBlockReadAccess->Error() == 0) {
        ClearBuffers();
        return;
      }
    } else if (inner == nxeAtEndOfTable) {
      dsBlockReadEof = true;
    } else if (inner != 0 && inner != nxeFilterTimeout) {
      Check(inner);
    }
    if (dsBlockReadAccess->Error() != 0) Check(dsBlockReadAccess->Error());
    if (got) break;
    if (dsBlockReadEof) {
      ClearBuffers();
      return;
    }
    // Neither a record nor the end nor a filter timeout: the server sent
    // nothing to go on with.
    if (inner == 0) Check(nxeMessageUnrecognized);
  }
  // Nothing is read in place from an entry too short for it.
  Check(BlockReadEntryFits());
  if (FCalcFieldsSize > 0 && dsBlockReadEntry.bseResult == 0) {
    TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
    std::memcpy(spare, dsBlockReadEntry.Record(), static_cast<size_t>(dsRecordLength));
    GetCalcFields(spare);
  }
  DataEvent(deDataSetScroll, -1);
}

std::unique_ptr<TnxBatchStreamAccess> TnxDataset::TakeSpareBatch(TnxRecordGetBatchExOptions aOptions) noexcept {
  // An access keeps the options it was made for: only the same reuse it.
  std::unique_ptr<TnxBatchStreamAccess> spare = std::move(dsSpareBatchAccess);
  if (spare && dsBlockReadAsked != aOptions) spare.reset();
  dsBlockReadAsked = aOptions;
  return spare;
}

uint32_t TnxDataset::BlockReadEntryFits() const noexcept {
  const TnxBatchStreamEntry& entry = dsBlockReadEntry;
  if (!dsBlockReadAccess || !entry.IsCurrent()) return nxeMessageUnrecognized;
  if (entry.bseResult != 0) return 0;  // field access asks GetBlockReadBuffer
  uint64_t need = static_cast<uint64_t>(dsRecordLength);
  if (dsBlockReadAccess->Options() & BlockReadBit(gboBookmarks)) need += static_cast<uint64_t>(FBookmarkSize);
  if (!entry.Record() || entry.bseRecord + need > entry.End()) return nxeMessageUnrecognized;
  return 0;
}

}  // namespace revurov
