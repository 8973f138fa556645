/*
 * Ties a dataset's cursor into the component state machine by forwarding calls to its dataset and
 * its database. The database link moves only while the cursor is inactive. A destroying database
 * stops the cursor and is cleared before the base step runs. Starting lets the dataset attach its
 * alias database, then raises when no database is linked. Stopping runs the base step before
 * telling the dataset, and every dataset call is skipped once the dataset pointer is null.
 */
#include "client/cursor.h"

#include "client/database.h"
#include "client/dataset.h"
#include "lowlevel/components/component_notifications.h"

namespace revurov {

TnxCursor::TnxCursor(TnxDataset* aDataSet) : TnxDataAccessStateComponent(nullptr), crDataSet(aDataSet) {}

TnxCursor::~TnxCursor() = default;

void TnxCursor::SetDatabase(TnxDatabase* aValue) {
  // An equal value returns before CheckInactive, so setting the same database again also works
  // while active.
  if (aValue == crDatabase) return;
  CheckInactive();
  if (crDatabase) UnlinkDependent(this, crDatabase);
  crDatabase = aValue;
  if (crDatabase) LinkDependent(this, crDatabase);
}

void TnxCursor::CheckInactive() {
  if (crDataSet) crDataSet->CheckPropertyChange();
  TnxDataAccessStateComponent::CheckInactive();
}

bool TnxCursor::IsDependentOn(TnxStateComponent* aOther) const {
  return (aOther && aOther == crDatabase) || TnxDataAccessStateComponent::IsDependentOn(aOther);
}

void TnxCursor::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  if (aOp == nxn_Destroying && aSender && aSender == crDatabase) {
    SetActive(false);
    // The base step below drops the link.
    crDatabase = nullptr;
  }
  TnxDataAccessStateComponent::DependentNotify(aSender, aOp, aData);
}

void TnxCursor::ApplyTimeout() {
  if (crDataSet) crDataSet->ApplyTimeout();
}

void TnxCursor::DoInitialize() {
  if (crDataSet) {
    crDataSet->AttachAliasDatabase();
    // crDatabase is read after the attach step, so a database linked by that step passes this
    // check.
    if (!crDatabase) crDataSet->RaiseCannotOpenDatabase();
  }
  TnxDataAccessStateComponent::DoInitialize();
}

void TnxCursor::DoStop() {
  TnxDataAccessStateComponent::DoStop();
  if (crDataSet) crDataSet->CursorShutdown();
}

}  // namespace revurov
