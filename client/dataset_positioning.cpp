// The library dataset's window with client message reduction beyond single
// fetches: the open's delayed fill, resynchronising with the prior records
// in one batch, and the engine's asynchronous count.
#include <cstdint>

#include "client/dataset.h"
#include "client/dataset_scopes.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_task_info.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov {

bool TnxDataset::DelayFillOnOpen() noexcept {
  if (!ClientMessageReduction() || !dsAbstractCursor || !dsAbstractCursor->IsRemote()) return false;
  if (State() == dsInactive || State() == dsOpening) {
    // While opening the dataset is not browsing, so the fill would go one
    // request per record; the first real state fills it instead.
    IncludeState(disDelayedBufferFillingOnOpen);
    ClearBuffers();
    return true;
  }
  if (HasInternalState(disDelayedBufferFillingOnOpen)) {
    ExcludeState(disDelayedBufferFillingOnOpen);
    ClearBuffers();
  }
  return false;
}

void TnxDataset::FillDelayedOnOpen() {
  if (!HasInternalState(disDelayedBufferFillingOnOpen) || State() == dsInactive || State() == dsOpening) return;
  ExcludeState(disDelayedBufferFillingOnOpen);
  ClearBuffers();
  // The framework recounts the window from nothing and fills it.
  FBufferCount = 0;
  try {
    UpdateBufferCount();
  } catch (...) {
    dsFillFailedOnOpen = true;
    throw;
  }
  // This is the open's fill: the dataset stands at its beginning, as after
  // an undelayed open.
  FBOF = true;
  DataEvent(deLayoutChange, 0);
}

void TnxDataset::CloseAfterFailedFill() noexcept {
  if (!dsFillFailedOnOpen) return;
  dsFillFailedOnOpen = false;
  // As the framework's open does on failure: no close notifications for an
  // open that never completed.
  try {
    SetState(dsInactive);
  } catch (...) {
  }
  try {
    CloseCursor();
  } catch (...) {
    // the fill's failure is the one to report
  }
}

int32_t TnxDataset::DoMoveBy(int32_t aCount) {
  if (ClientMessageReduction() && dsAbstractCursor && dsAbstractCursor->IsRemote() && State() == dsBrowse &&
      !dsBlockReadAccess && FBufferCount - FRecordCount >= 2)
    IncludeState(disInMoveBy);
  dsMoveByDistance = aCount;
  int32_t count = 0;
  try {
    while (aCount > 0 && GetPriorRecord()) {
      --aCount;
      --dsMoveByDistance;
      ++count;
    }
  } catch (...) {
    EndMultiRecordRead();
    throw;
  }
  EndMultiRecordRead();
  return count;
}

void TnxDataset::Resync(TResyncMode aMode) {
  if (!ClientMessageReduction() || !dsAbstractCursor) {
    TDataSet::Resync(aMode);
    return;
  }
  // A sync announced before (a refresh's) ends here even when the resync
  // fails and no after-notification follows.
  TChainedCursorOptions chained(dsAbstractCursor.get(), 0);
  TDataSet::Resync(aMode);
}

void TnxDataset::RecordCountAsync(TnxServerObjectPtr<TnxAbstractTaskInfo>& aTaskInfo) {
  aTaskInfo.reset();
  CheckActive();
  // A descendant that lays out records without an engine cursor counts none.
  if (!dsAbstractCursor) Check(nxeCapabilityNotSupported);
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result = dsAbstractCursor->GetRecordCountAsync(task);
  // A task handed out with a failure is still ours to free.
  aTaskInfo.reset(task);
  if (result != 0) {
    aTaskInfo.reset();
    Check(result);
  }
}

}  // namespace revurov
