// The library dataset's window with client message reduction beyond single
// fetches: the open's delayed fill.
#include <cstdint>

#include "client/dataset.h"
#include "engine/abstract_cursor.h"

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
  UpdateBufferCount();
  // This is the open's fill: the dataset stands at its beginning, as after
  // an undelayed open.
  FBOF = true;
  DataEvent(deLayoutChange, 0);
}

}  // namespace revurov
