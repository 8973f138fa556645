/*
 * Carries a dataset's data events to the data sources attached to it and from each source to its
 * data links. A dataset calls DataEvent on each source; the source forwards the event to its links
 * and then runs its own handlers. A source follows its dataset's state only while it is enabled.
 * Each link derives Active and Editing from its source's state, and keeps a view of BufferCount
 * records that starts at FFirstRecord inside the dataset's window. Linking or unlinking a link
 * calls UpdateBufferCount, so the window grows to the widest view. Master data links look up their
 * fields on the master dataset and tell their detail dataset about master changes.
 */
#include "client/dataset_base/data_source.h"

#include <algorithm>

#include "client/dataset_base/db_errors.h"

namespace revurov {

namespace {

// For links, dsSetKey counts as editing as well as dsEdit and dsInsert.
bool IsEditMode(TDataSetState aState) noexcept { return aState == dsEdit || aState == dsInsert || aState == dsSetKey; }

}  // namespace

// ---------------------------------------------------------------- TDataSource

TDataSource::TDataSource(platform::TComponent* aOwner) : platform::TComponent(aOwner) {}

TDataSource::~TDataSource() {
  // Normally emptied by BeforeDestruction; a plain delete only unlinks.
  for (TDataLink* link : FDataLinks) {
    // The fields are cleared directly, so no ActiveChanged or EditingChanged handler runs from
    // here.
    link->FDataSource = nullptr;
    link->FActive = false;
    link->FEditing = false;
  }
  if (FDataSet)
    FDataSet->FDataSources.erase(std::remove(FDataSet->FDataSources.begin(), FDataSet->FDataSources.end(), this),
                                 FDataSet->FDataSources.end());
}

void TDataSource::BeforeDestruction() {
  // Marking the source as destroying first makes SetState skip OnStateChange and OnDataChange
  // while the links are detached; the handlers are also cleared.
  Destroying();
  OnStateChange = nullptr;
  OnDataChange = nullptr;
  while (!FDataLinks.empty()) FDataLinks.back()->SetDataSource(nullptr);
  SetDataSet(nullptr);
  platform::TComponent::BeforeDestruction();
}

void TDataSource::SetDataSet(TDataSet* aDataSet) {
  if (aDataSet == FDataSet) return;
  // For example, take a detail dataset whose master link uses this source. Attaching this source
  // to that detail would close a loop, so it is refused.
  if (aDataSet && IsLinkedTo(aDataSet)) DatabaseError(SCircularDataLink, this);
  // RemoveDataSource clears FDataSet and calls UpdateState, so the links see dsInactive before the
  // new dataset is attached.
  if (FDataSet) FDataSet->RemoveDataSource(this);
  if (aDataSet) aDataSet->AddDataSource(this);
}

bool TDataSource::IsLinkedTo(const TDataSet* aDataSet) const {
  // Walks the master chain starting at aDataSet; bounded by the number of
  // distinct data sources met, so a chain that is already circular ends.
  std::vector<const TDataSource*> seen;
  while (aDataSet) {
    const TDataSource* master = aDataSet->GetDataSource();
    if (!master) break;
    if (master == this) return true;
    // A master that comes up a second time without reaching this source means the chain loops
    // somewhere else; the walk stops and returns false.
    if (std::find(seen.begin(), seen.end(), master) != seen.end()) break;
    seen.push_back(master);
    aDataSet = master->DataSet();
  }
  return false;
}

void TDataSource::SetEnabled(bool aValue) {
  FEnabled = aValue;
  UpdateState();
}

void TDataSource::Edit() {
  if (FAutoEdit && FState == dsBrowse && FDataSet) FDataSet->Edit();
}

// A disabled source, or one with no dataset, reports dsInactive whatever state the dataset is in.
void TDataSource::UpdateState() { SetState(FEnabled && FDataSet ? FDataSet->State() : dsInactive); }

void TDataSource::SetState(TDataSetState aValue) {
  if (FState == aValue) return;
  const TDataSetState prior = FState;
  FState = aValue;
  NotifyDataLinks(deUpdateState, 0);
  // During destruction the links still hear the state change; only the source's own handlers are
  // skipped.
  if (IsDestroying()) return;
  if (OnStateChange) OnStateChange(*this);
  // Leaving dsInactive also fires OnDataChange with no field, because the records have just become
  // visible.
  if (prior == dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::NotifyDataLinks(TDataEvent aEvent, intptr_t aInfo) {
  // A handler may unlink a link meanwhile.
  const std::vector<TDataLink*> links = FDataLinks;
  for (TDataLink* link : links)
    if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end()) link->DataEvent(aEvent, aInfo);
}

void TDataSource::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  if (aEvent == deUpdateState) {
    UpdateState();
    return;
  }
  // While the source is inactive, only deUpdateState gets through.
  if (FState == dsInactive) return;
  NotifyDataLinks(aEvent, aInfo);
  switch (aEvent) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      // Only for deFieldChange does aInfo carry the TField pointer; the other events pass null.
      if (OnDataChange) OnDataChange(*this, aEvent == deFieldChange ? reinterpret_cast<TField*>(aInfo) : nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TDataSource::AddDataLink(TDataLink* aLink) {
  FDataLinks.push_back(aLink);
  aLink->FDataSource = this;
  // The window is widened before the link's UpdateState, so UpdateRange works against the new
  // buffer count.
  if (FDataSet) FDataSet->UpdateBufferCount();
  aLink->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* aLink) noexcept {
  // The link's Active and Editing flags are left as they are; the callers follow up with
  // UpdateState.
  aLink->FDataSource = nullptr;
  FDataLinks.erase(std::remove(FDataLinks.begin(), FDataLinks.end(), aLink), FDataLinks.end());
}

// ---------------------------------------------------------------- TDataLink

TDataLink::~TDataLink() {
  if (!FDataSource) return;
  // The dataset is read before unlinking, because DataSet() goes through FDataSource.
  TDataSet* dataSet = FDataSource->DataSet();
  FDataSource->RemoveDataLink(this);
  if (dataSet) {
    try {
      dataSet->UpdateBufferCount();
    } catch (...) {
      // A smaller window only drops records; a failed refill leaves it so.
    }
  }
}

void TDataLink::SetDataSource(TDataSource* aDataSource) {
  if (aDataSource == FDataSource) return;
  if (FDataSource) {
    TDataSource* old = FDataSource;
    old->RemoveDataLink(this);
    // FDataSource is already null here, so UpdateState turns the link inactive, calling
    // ActiveChanged, before the old window shrinks.
    UpdateState();
    if (old->DataSet()) old->DataSet()->UpdateBufferCount();
  }
  if (aDataSource) aDataSource->AddDataLink(this);
}

void TDataLink::SetReadOnly(bool aValue) {
  if (FReadOnly == aValue) return;
  FReadOnly = aValue;
  UpdateState();
}

void TDataLink::SetBufferCount(int32_t aValue) {
  // For example, 0 or -5 both become 1.
  aValue = std::max(aValue, 1);
  if (FBufferCount == aValue) return;
  FBufferCount = aValue;
  if (FActive) UpdateRange();
  // UpdateBufferCount returns early when the cursor is closed, and may leave the window size
  // unchanged. The second UpdateRange fits the view to whatever window results.
  if (TDataSet* dataSet = DataSet()) dataSet->UpdateBufferCount();
  if (FActive) UpdateRange();
}

int32_t TDataLink::ActiveRecord() const noexcept {
  if (!FActive) return -1;
  // In dsSetKey the link sees one key record, at place 0.
  if (FDataSource->State() == dsSetKey) return 0;
  // For example, with the dataset's active record at 5 and the view starting at 3, the result is
  // 2.
  return DataSet()->FActiveRecord - FFirstRecord;
}

void TDataLink::SetActiveRecord(int32_t aValue) {
  if (!FActive || FDataSource->State() == dsSetKey) return;
  // The valid range is 0 to RecordCount()-1. With RecordCount 4, an aValue of 4 raises the error.
  if (aValue < 0 || aValue >= RecordCount()) DatabaseErrorFmt(SRecordIndexError, {aValue}, FDataSource);
  DataSet()->FActiveRecord = aValue + FFirstRecord;
}

int32_t TDataLink::RecordCount() const noexcept {
  if (!FActive) return 0;
  if (FDataSource->State() == dsSetKey) return 1;
  // For example, with 10 records in the window, a view starting at 8 and BufferCount 5, the result
  // is clamp(2, 0, 5) = 2.
  return std::clamp(DataSet()->FRecordCount - FFirstRecord, 0, FBufferCount);
}

bool TDataLink::Edit() {
  if (!FReadOnly && FDataSource) FDataSource->Edit();
  // The result is the editing state the link reached through deUpdateState. If the edit was
  // skipped or refused, it stays false unless editing was already on.
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // While FUpdating is set, the deFieldChange events raised by UpdateData's writes do not come
  // back into this link's RecordChanged. The flag is reset on both the normal and the exception
  // path.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::UpdateState() {
  SetActive(FDataSource && FDataSource->State() != dsInactive);
  // A read-only link does not report editing, even in dsEdit.
  SetEditing(FDataSource && IsEditMode(FDataSource->State()) && !FReadOnly);
}

void TDataLink::SetActive(bool aValue) {
  if (FActive == aValue) return;
  FActive = aValue;
  if (aValue)
    UpdateRange();
  else
    FFirstRecord = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool aValue) {
  if (FEditing == aValue) return;
  FEditing = aValue;
  EditingChanged();
}

void TDataLink::UpdateRange() noexcept {
  const TDataSet* dataSet = DataSet();
  if (!dataSet) return;
  // The view holds the active record and lies inside the window.
  const int32_t active = dataSet->FActiveRecord;
  // For example, with the active record at 6, this link's BufferCount 3 and a window of 10, low is
  // 4 and high is min(6, 7) = 6, so FFirstRecord is clamped into 4..6.
  const int32_t low = std::max(0, active - FBufferCount + 1);
  const int32_t high = std::min(active, std::max(0, dataSet->FBufferCount - FBufferCount));
  FFirstRecord = std::clamp(FFirstRecord, low, std::max(low, high));
}

void TDataLink::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  if (aEvent == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (aEvent) {
    case deFieldChange:
    case deRecordChange:
      // RecordChanged is held back while UpdateRecord is writing this link's own edits.
      if (!FUpdating) RecordChanged(aEvent == deFieldChange ? reinterpret_cast<TField*>(aInfo) : nullptr);
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int32_t count = 0;
      // In dsSetKey the view stays where it is and count stays 0.
      if (FDataSource->State() != dsSetKey) {
        // The window scrolled by aInfo places; the view follows so that it
        // still holds the active record.
        const int32_t active = DataSet()->FActiveRecord;
        const int32_t first = FFirstRecord + static_cast<int32_t>(aInfo);
        const int32_t last = first + FBufferCount - 1;
        if (active > last)
          count = active - last;
        else if (active < first)
          count = active - first;
        // For example, take FFirstRecord 2, BufferCount 3 and aInfo -1. Then first is 1 and last
        // is 3. An active record at 4 gives count 1, so the view now starts at 2, and
        // DataSetScrolled receives 1.
        FFirstRecord = first + count;
        UpdateRange();
      }
      if (aEvent == deDataSetChange)
        DataSetChanged();
      else if (aEvent == deDataSetScroll)
        DataSetScrolled(count);
      else
        LayoutChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(aInfo));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- TMasterDataLink

void TMasterDataLink::SetFieldNames(std::u16string aNames) {
  mdlFieldNames = std::move(aNames);
  // The fields are looked up again under the new names.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  mdlFields.clear();
  // The field list is filled only while the link is active; an inactive link keeps it empty.
  if (Active()) mdlFields = DataSet()->GetFieldList(mdlFieldNames);
  // The detail dataset is not told anything when it is missing, closed or being destroyed.
  if (!mdlDataSet || !mdlDataSet->Active() || mdlDataSet->IsDestroying()) return;
  // An active link with fields reports a master change. A link that is inactive, or has no fields,
  // calls OnMasterDisable.
  if (Active() && !mdlFields.empty()) {
    if (OnMasterChange) OnMasterChange(*this);
  } else if (OnMasterDisable) {
    OnMasterDisable(*this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // When the master checks browse mode, the open detail dataset also posts or cancels its pending
  // edits.
  if (mdlDataSet && mdlDataSet->Active()) mdlDataSet->CheckBrowseMode();
}

// A layout change can rename or remove fields, so the field list is rebuilt and the detail is told
// again.
void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* aField) {
  if (DataSource()->State() == dsSetKey || !mdlDataSet || !mdlDataSet->Active() || mdlFields.empty()) return;
  // A change to a single field matters only if that field is one of the linked ones. A null
  // aField, meaning a whole record change, always goes through.
  if (aField && std::find(mdlFields.begin(), mdlFields.end(), aField) == mdlFields.end()) return;
  if (OnMasterChange) OnMasterChange(*this);
}

}  // namespace revurov
