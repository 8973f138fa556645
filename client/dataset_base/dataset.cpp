/*
 * Implements the common dataset behaviour: its state, a window of record buffers, navigation,
 * editing, bookmarks, calculated fields and the data events sent to its data sources. FBuffers
 * holds FBufferCount+1 buffers. Records occupy slots 0 to FRecordCount-1, and the spare slot at
 * FRecordCount receives each fetch through GetRecord before MoveBuffer rotates it into place.
 * FActiveRecord indexes the record being shown or edited; FCurrentRecord indexes the buffer the
 * underlying cursor sits on, or is -1. Virtual Internal* hooks and GetRecord do the storage work.
 * Each step is announced through DataEvent unless controls are disabled or the dataset is block
 * reading.
 */
#include "client/dataset_base/dataset.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "client/dataset_base/data_source.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Only dsEdit and dsInsert; dsSetKey is checked for separately where it matters.
bool IsEditState(TDataSetState aState) noexcept { return aState == dsEdit || aState == dsInsert; }

}  // namespace

TDataSet::TDataSet(platform::TComponent* aOwner)
    : platform::TComponent(aOwner), FFields(this), FFieldDefs(this, [this](TFieldDefs&) { InitFieldDefs(); }) {}

TDataSet::~TDataSet() {
  // Normally emptied by BeforeDestruction; a plain delete only unlinks.
  for (TDataSource* source : FDataSources) source->FDataSet = nullptr;
}

void TDataSet::BeforeDestruction() {
  // Marking the dataset as destroying first makes SetActive(false) skip BeforeClose and
  // AfterClose.
  Destroying();
  try {
    SetActive(false);
  } catch (...) {
    // A destructor path must not throw: the failure goes to the display.
    InternalHandleException();
  }
  while (!FDataSources.empty()) FDataSources.back()->SetDataSet(nullptr);
  platform::TComponent::BeforeDestruction();
}

// ---------------------------------------------------------------- state

void TDataSet::SetActive(bool aValue) {
  // While streaming, the value is only remembered; Loaded applies it.
  if (IsLoading()) {
    FStreamedActive = aValue;
    return;
  }
  if (Active() == aValue) return;
  if (aValue) {
    DoBeforeOpen();
    try {
      OpenCursor(false);
    } catch (...) {
      // The state is set directly, without a DataEvent, because the links never heard of an open.
      FState = dsInactive;
      try {
        CloseCursor();
      } catch (...) {
        // the open's failure is the one to report
      }
      throw;
    }
    SetState(dsBrowse);
    DoAfterOpen();
    // AfterScroll runs only when there is a first record.
    if (!IsEmpty()) DoAfterScroll();
  } else {
    if (!IsDestroying()) DoBeforeClose();
    // The state goes inactive, and the links deactivate, before CloseCursor frees the buffers.
    SetState(dsInactive);
    CloseCursor();
    if (!IsDestroying()) DoAfterClose();
  }
}

void TDataSet::SetUniDirectional(bool aValue) {
  // The direction can change only while the dataset is closed.
  CheckInactive();
  FIsUniDirectional = aValue;
}

void TDataSet::CheckActive() const {
  if (FState == dsInactive) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (FState != dsInactive) DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckBiDirectional() const {
  if (FIsUniDirectional) DatabaseError(SDataSetUnidirectional, this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      // An edit that changed nothing is cancelled rather than posted.
      if (FModified)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      // Post runs UpdateRecord and then returns, because IsEditState excludes dsSetKey; the
      // dataset stays in dsSetKey.
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::UpdateCursorPos() {
  // Puts the underlying cursor on the active record. An empty window is skipped.
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

void TDataSet::UpdateRecord() {
  if (!IsEditState(FState) && FState != dsSetKey) DatabaseError(SNotEditingGerman, this);
  // Links write their pending edits into the fields through UpdateData.
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::SetState(TDataSetState aValue) {
  if (FState == aValue) return;
  FState = aValue;
  // Every real state change clears Modified.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// Modified is left alone: a calculation during an edit must not lose it.
TDataSetState TDataSet::SetTempState(TDataSetState aValue) {
  const TDataSetState saved = FState;
  FState = aValue;
  // Sends no DataEvent, and raises the same counter DisableControls uses, so each SetTempState
  // must be paired with RestoreState.
  ++FDisableCount;
  return saved;
}

void TDataSet::RestoreState(TDataSetState aValue) {
  FState = aValue;
  // The counter is guarded so it stays non-negative.
  if (FDisableCount > 0) --FDisableCount;
}

// ---------------------------------------------------------------- opening

void TDataSet::OpenCursor(bool aInfoQuery) {
  if (aInfoQuery)
    InternalInitFieldDefs();
  else
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // When there are no persistent fields, the fields are marked as default ones.
  FDefaultFields = FFields.Count() == 0;
  ClearBuffers();
  InternalOpen();
  // UpdateBufferCount returns early until this flag is set, so the window is sized only after
  // InternalOpen.
  FInternalOpenComplete = true;
  UpdateBufferCount();
  // A newly opened dataset has an empty window and stands at BOF.
  FBOF = true;
}

void TDataSet::CloseCursor() {
  FBlockReadSize = 0;
  FInternalOpenComplete = false;
  ClearBuffers();
  // The record buffers go back through FreeRecordBuffer before InternalClose runs.
  SetBufListSize(0);
  FBufferCount = 0;
  FCalcBuffer = nullptr;
  InternalClose();
}

void TDataSet::InitFieldDefs() {
  // With an open cursor the defs are read directly. Otherwise the cursor is opened only for
  // information and closed again, on failure as well.
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    OpenCursor(true);
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  CloseCursor();
}

void TDataSet::InternalHandleException() {
  // Outside an exception handler there is nothing to report.
  if (!std::current_exception()) return;
  try {
    // The exception is rethrown so it can be sorted by type; exceptions not derived from
    // std::exception are dropped.
    throw;
  } catch (const std::exception& e) {
    platform::ApplicationShowException(e);
  } catch (...) {
  }
}

void TDataSet::Loaded() {
  platform::TComponent::Loaded();
  try {
    if (FStreamedActive) SetActive(true);
  } catch (...) {
    // A design environment shows the failure and carries on loading.
    if (!IsDesigning()) throw;
    InternalHandleException();
  }
}

void TDataSet::CreateFields() {
  for (int i = 0; i < FFieldDefs.Count(); ++i) {
    const TFieldDef* def = FFieldDefs.Items(i);
    // Defs of type ftUnknown get no field.
    if (def->DataType() != ftUnknown) def->CreateField(this, this, GetFieldClass(def->DataType()));
  }
}

const platform::TComponentClass* TDataSet::GetFieldClass(TFieldType aFieldType) {
  return DefaultFieldClass(aFieldType);
}

void TDataSet::DestroyFields() { FFields.Clear(); }

void TDataSet::CheckFieldCompatibility(TField& aField, const TFieldDef& aFieldDef) {
  if (aField.DataType() != aFieldDef.DataType())
    DatabaseErrorFmt(SFieldTypeMismatch,
                     {aField.DisplayName(), FieldTypeName(aField.DataType()), FieldTypeName(aFieldDef.DataType())},
                     this);
}

void TDataSet::BindFields(bool aBinding) {
  // Offsets into the calc area are worked out from zero on every bind.
  FCalcFieldsSize = 0;
  FInternalCalcFields = false;
  for (int i = 0; i < FFields.Count(); ++i) {
    TField& field = *FFields.Fields(i);
    if (aBinding) {
      if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup) {
        if (field.FieldKind() == fkLookup) {
          if (!field.LookupDataSet() || field.KeyFields().empty() || field.LookupKeyFields().empty() ||
              field.LookupResultField().empty())
            DatabaseErrorFmt(SLookupInfoError, {field.DisplayName()}, this);
          // A lookup into this same dataset would loop, so it is refused.
          if (field.LookupDataSet() == this) DatabaseError(SCircularDataLink, this);
        }
        // Calculated and lookup fields take no field number; each gets its own slot in the calc
        // area.
        field.SetFieldNo(-1);
        field.SetOffset(FCalcFieldsSize);
        // one flag byte before the value
        FCalcFieldsSize += field.DataSize() + 1;
      } else {
        const TFieldDef* def = FFieldDefs.Find(field.FieldName());
        CheckFieldCompatibility(field, *def);
        field.SetFieldNo(def->FieldNo());
        // One def marked as internal calc is enough to make UpdateCalcFields refresh the internal
        // calc fields.
        if (def->InternalCalcField()) FInternalCalcFields = true;
      }
    }
    field.Bind(aBinding);
  }
}

std::vector<TField*> TDataSet::GetFieldList(std::u16string_view aFieldNames) const {
  std::vector<TField*> list;
  size_t pos = 0;
  // Using <= lets the part after the last ";" be read. For example, "A; B;" gives A and B, and its
  // empty last part is skipped; an empty string gives an empty list.
  while (pos <= aFieldNames.size()) {
    size_t end = aFieldNames.find(u';', pos);
    if (end == std::u16string_view::npos) end = aFieldNames.size();
    std::u16string_view name = aFieldNames.substr(pos, end - pos);
    while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    if (!name.empty()) list.push_back(FFields.FieldByName(name));
    pos = end + 1;
  }
  return list;
}

bool TDataSet::GetFieldData(TField& aField, TBytes& aBuffer) {
  // A negative DataSize counts as 0.
  const size_t size = static_cast<size_t>(std::max(aField.DataSize(), 0));
  // The buffer only ever grows.
  if (aBuffer.size() < size) aBuffer.resize(size);
  // An empty buffer is passed on as a null pointer.
  return GetFieldData(aField, aBuffer.empty() ? nullptr : aBuffer.data());
}

void TDataSet::SetFieldData(TField& aField, const TBytes& aBuffer) {
  if (aBuffer.empty()) {
    // An empty array is handed on as a null pointer.
    SetFieldData(aField, static_cast<const void*>(nullptr));
    return;
  }
  // The pointer form reads DataSize bytes: a short array is padded.
  const size_t size = static_cast<size_t>(std::max(aField.DataSize(), 0));
  if (aBuffer.size() >= size) {
    SetFieldData(aField, static_cast<const void*>(aBuffer.data()));
  } else {
    TBytes padded(aBuffer);
    // The copy is resized to exactly DataSize bytes.
    padded.resize(size);
    SetFieldData(aField, static_cast<const void*>(padded.data()));
  }
}

// The base class returns no stream.
std::unique_ptr<platform::TStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) { return nullptr; }

// ---------------------------------------------------------------- the window

TRecordBuffer TDataSet::ActiveBuffer() const noexcept {
  // An index outside the list gives null, for example after CloseCursor has emptied FBuffers.
  if (FActiveRecord < 0 || static_cast<size_t>(FActiveRecord) >= FBuffers.size()) return nullptr;
  return FBuffers[static_cast<size_t>(FActiveRecord)];
}

void TDataSet::SetBufListSize(int32_t aValue) {
  // A negative size counts as 0.
  const size_t target = static_cast<size_t>(std::max(aValue, 0));
  while (FBuffers.size() > target) {
    FreeRecordBuffer(FBuffers.back());
    FBuffers.pop_back();
  }
  while (FBuffers.size() < target) {
    // An empty slot is pushed first, so the vector only holds allocated buffers; if the allocation
    // throws, that slot is removed.
    FBuffers.push_back(nullptr);
    try {
      FBuffers.back() = AllocRecordBuffer();
    } catch (...) {
      FBuffers.pop_back();
      throw;
    }
  }
}

void TDataSet::MoveBuffer(int32_t aCurIndex, int32_t aNewIndex) {
  if (aCurIndex == aNewIndex) return;
  auto first = FBuffers.begin();
  // For example, [A,B,C,D] with MoveBuffer(0,3) becomes [B,C,D,A], and with MoveBuffer(3,0) it
  // becomes [D,A,B,C].
  if (aCurIndex < aNewIndex)
    std::rotate(first + aCurIndex, first + aCurIndex + 1, first + aNewIndex + 1);
  else
    std::rotate(first + aNewIndex, first + aCurIndex, first + aCurIndex + 1);
}

void TDataSet::ActivateBuffers() {
  // One record, which is both active and current.
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  // -1 means the cursor is on none of the buffers.
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

void TDataSet::UpdateBufferCount() {
  // The window is not sized until InternalOpen has completed.
  if (!IsCursorOpen() || !FInternalOpenComplete) return;
  int32_t count = 1;
  // A unidirectional dataset keeps a window of one record.
  if (!FIsUniDirectional)
    for (const TDataSource* source : FDataSources)
      for (const TDataLink* link : source->DataLinks()) count = std::max(count, link->BufferCount());
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int32_t aValue) {
  if (aValue < 1) aValue = 1;
  if (FBufferCount == aValue) return;
  auto adjustFirstRecords = [this](int32_t aDelta) {
    for (const TDataSource* source : FDataSources)
      for (TDataLink* link : source->DataLinks())
        if (link->FActive) {
          link->FFirstRecord += aDelta;
          link->UpdateRange();
        }
  };
  if (FBufferCount > aValue && FRecordCount > 0) {
    // Keep the active record and what the links show of it in the smaller
    // window.
    int32_t delta = FActiveRecord;
    for (const TDataSource* source : FDataSources)
      for (const TDataLink* link : source->DataLinks())
        if (link->FActive) delta = std::min(delta, link->FFirstRecord);
    // For example, 5 records with the active one at 4, the views starting at 2 or later, and a new
    // size of 2: delta = max(min(4, 2), 4 - 2 + 1, 0) = 3. The active record moves to 1 and 2
    // records remain.
    delta = std::max({delta, FActiveRecord - aValue + 1, 0});
    std::rotate(FBuffers.begin(), FBuffers.begin() + delta, FBuffers.end());
    FActiveRecord -= delta;
    FRecordCount = std::min(FRecordCount - delta, aValue);
    if (FCurrentRecord != -1) {
      FCurrentRecord -= delta;
      if (FCurrentRecord < 0 || FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
    }
    adjustFirstRecords(-delta);
  }
  // One extra buffer serves as the spare fetch slot at index FBufferCount.
  SetBufListSize(aValue + 1);
  FBufferCount = aValue;
  if (!IsDestroying()) {
    GetNextRecords();
    // Records fetched before the start shift every active view up by their count.
    adjustFirstRecords(GetPriorRecords());
  } else {
    // Every view must fit the new window, also the links not asking.
    adjustFirstRecords(0);
  }
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (FRecordCount > 0) {
    // A new record last in the window stands before the record its cursor
    // position names: that record comes next, not the one after it.
    if (FState == dsInsert && FActiveRecord == FRecordCount - 1) {
      const TBookmarkFlag flag = GetBookmarkFlag(ActiveBuffer());
      if (flag == bfCurrent || flag == bfInserted) mode = gmCurrent;
    }
    // The underlying cursor is placed on the last record before fetching the one after it.
    PositionForFetch(FRecordCount - 1, mode);
  }
  // The new record is fetched into the spare slot at index FRecordCount.
  if (GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], mode, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0)
    ActivateBuffers();
  else if (FRecordCount < FBufferCount)
    ++FRecordCount;
  else
    MoveBuffer(0, FRecordCount);
  FCurrentRecord = FRecordCount - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  CheckBiDirectional();
  if (FRecordCount > 0) PositionForFetch(0, gmPrior);
  if (GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else {
    // The new record moves to the front. In a full window the last record falls into the spare
    // slot.
    MoveBuffer(FRecordCount, 0);
    if (FRecordCount < FBufferCount) {
      ++FRecordCount;
      // When the window grew, the active index moves along with its record.
      ++FActiveRecord;
    }
  }
  FCurrentRecord = 0;
  return true;
}

int32_t TDataSet::GetNextRecords() {
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++count;
  return count;
}

int32_t TDataSet::GetPriorRecords() {
  if (FIsUniDirectional) return 0;
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++count;
  return count;
}

void TDataSet::SetCurrentRecord(int32_t aIndex) {
  if (FCurrentRecord == aIndex) return;
  // A unidirectional cursor is not moved; only the index is recorded.
  if (!FIsUniDirectional) {
    TRecordBuffer buffer = FBuffers[static_cast<size_t>(aIndex)];
    switch (GetBookmarkFlag(buffer)) {
      case bfCurrent:
      case bfInserted: InternalSetToRecord(buffer); break;
      // A buffer flagged BOF or EOF puts the cursor at the matching end of the data.
      case bfBOF: InternalFirst(); break;
      case bfEOF: InternalLast(); break;
    }
  }
  FCurrentRecord = aIndex;
}

// ---------------------------------------------------------------- navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // The window is emptied and then refilled from the first record.
  ClearBuffers();
  try {
    InternalFirst();
    if (GetNextRecord()) GetNextRecords();
  } catch (...) {
    // On failure, the links are still told and AfterScroll still runs, so they match whatever was
    // fetched.
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
    throw;
  }
  // Set again after filling, because ActivateBuffers cleared it.
  FBOF = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    if (GetPriorRecord()) GetPriorRecords();
  } catch (...) {
    FEOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
    throw;
  }
  // Set again after filling, because ActivateBuffers cleared it.
  FEOF = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() {
  // In block read mode, Next goes through BlockReadNext, without MoveBy's browse check and scroll
  // events.
  if (FBlockReadSize > 0)
    BlockReadNext();
  else
    MoveBy(1);
}

void TDataSet::Prior() { MoveBy(-1); }

int32_t TDataSet::MoveBy(int32_t aDistance) {
  CheckBrowseMode();
  int32_t result = 0;
  DoBeforeScroll();
  // Nothing moves forward at EOF or backward at BOF, and the result stays 0.
  if ((aDistance > 0 && !FEOF) || (aDistance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    const int32_t oldRecordCount = FRecordCount;
    int32_t scrolled = 0;
    auto notify = [&] {
      // If the record count is unchanged, the window scrolled by `scrolled` places, negative going
      // forward. If the window grew, a full change is sent.
      if (FRecordCount == oldRecordCount)
        DataEvent(deDataSetScroll, scrolled);
      else
        DataEvent(deDataSetChange, 0);
      DoAfterScroll();
    };
    // Each direction's fetches end together, also on failure.
    struct TDirectionEnd {
      TDataSet& ds;
      ~TDirectionEnd() { ds.MoveByDirectionEnded(); }
    };
    try {
      {
        TDirectionEnd end{*this};
        while (aDistance > 0) {
          // Inside the window, only the index moves.
          if (FActiveRecord < FRecordCount - 1) {
            ++FActiveRecord;
          } else {
            const bool full = FRecordCount >= FBufferCount;
            MoveByFetching(aDistance);
            if (!GetNextRecord()) {
              FEOF = true;
              break;
            }
            // A full window dropped its first record, so each view must shift one place toward the
            // start.
            if (full) --scrolled;
            // A window that was not full grew instead of scrolling.
            if (FActiveRecord < FRecordCount - 1) ++FActiveRecord;
          }
          --aDistance;
          ++result;
        }
      }
      {
        TDirectionEnd end{*this};
        while (aDistance < 0) {
          if (FActiveRecord > 0) {
            --FActiveRecord;
          } else {
            const bool full = FRecordCount >= FBufferCount;
            MoveByFetching(aDistance);
            if (!GetPriorRecord()) {
              FBOF = true;
              break;
            }
            // A full window dropped its last record, so the views shift one place toward the end.
            if (full) ++scrolled;
            // GetPriorRecord kept the old record active when the window grew.
            if (FActiveRecord > 0) --FActiveRecord;
          }
          ++aDistance;
          --result;
        }
      }
    } catch (...) {
      // The links are told about the partial move before the exception goes on.
      notify();
      throw;
    }
    notify();
  }
  return result;
}

void TDataSet::BlockReadNext() {
  if (FEOF) return;
  if (FActiveRecord < FRecordCount - 1) {
    ++FActiveRecord;
  } else if (GetNextRecord()) {
    if (FActiveRecord < FRecordCount - 1) ++FActiveRecord;
  } else {
    FEOF = true;
    return;
  }
  FBOF = false;
  // While the state is dsBlockRead, DataEvent passes nothing to the data sources.
  DataEvent(deDataSetScroll, -1);
}

void TDataSet::SetBlockReadSize(int32_t aValue) {
  if (aValue > 0) {
    CheckActive();
    // A pending edit is posted or cancelled first, never dropped.
    if (FState != dsBlockRead) CheckBrowseMode();
    SetState(dsBlockRead);
    FBlockReadSize = aValue;
  } else {
    FBlockReadSize = 0;
    if (FState == dsBlockRead) {
      SetState(dsBrowse);
      // The links heard nothing while block reading.
      DataEvent(deDataSetChange, 0);
    }
  }
}

void TDataSet::Resync(TResyncMode aMode) {
  if (FIsUniDirectional || !IsCursorOpen()) return;
  // The spare slot is used to test where the cursor stands.
  TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
  if (aMode & rmExact) {
    CursorPosChanged();
    // rmExact requires the cursor's own record; otherwise the next or prior record is accepted. If
    // none is found, the window is shown as empty.
    if (GetRecord(spare, gmCurrent, false) != grOK) DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // rmCenter with BufferCount 7 asks for 3 records before the found one; otherwise its place in
  // the window is kept.
  int32_t before = (aMode & rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
  MoveBuffer(FRecordCount, 0);
  // The found record moves to slot 0 as the only record. Records are then fetched before it, after
  // it, and before it again to fill the window near the end of the data.
  ActivateBuffers();
  try {
    DoMoveBy(before);
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

int32_t TDataSet::DoMoveBy(int32_t aCount) {
  int32_t count = 0;
  while (count < aCount && GetPriorRecord()) ++count;
  return count;
}

void TDataSet::Refresh() {
  DoBeforeRefresh();
  CheckBrowseMode();
  UpdateCursorPos();
  InternalRefresh();
  // Resync(0) keeps the active record at the same place in the window.
  Resync(0);
  DoAfterRefresh();
}

// The base class reports -1 for both values and ignores SetRecNo.
int32_t TDataSet::RecNo() { return -1; }
void TDataSet::SetRecNo(int32_t) {}
int32_t TDataSet::RecordCount() { return -1; }

// ---------------------------------------------------------------- bookmarks

bool TDataSet::BookmarkAvailable() {
  // Only records flagged bfCurrent have bookmarks; inserted, BOF and EOF buffers do not.
  return Active() && !IsEmpty() && GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  if (BookmarkAvailable()) {
    bookmark.resize(static_cast<size_t>(FBookmarkSize));
    GetBookmarkData(ActiveBuffer(), bookmark.data());
  }
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& aBookmark) {
  // An empty bookmark does nothing.
  if (aBookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(aBookmark);
  // The bookmarked record must be found exactly, and it is centered in the window.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TDataSet::InternalGotoBookmark(const TBookmark& aBookmark) {
  // The size is checked before the pointer overload reads FBookmarkSize bytes.
  if (aBookmark.size() != static_cast<size_t>(FBookmarkSize)) DatabaseError(SBookmarkMismatch, this);
  InternalGotoBookmark(static_cast<const void*>(aBookmark.data()));
}

std::string TDataSet::GetBookmarkStr() {
  const TBookmark bookmark = GetBookmark();
  // The bookmark's bytes are copied unchanged; the string is empty when no bookmark is available.
  return std::string(bookmark.begin(), bookmark.end());
}

int32_t TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

// ---------------------------------------------------------------- editing

void TDataSet::InitRecord(TRecordBuffer aBuffer) {
  InternalInitRecord(aBuffer);
  ClearCalcFields(aBuffer);
  // Insert and Append may replace this flag afterwards.
  SetBookmarkFlag(aBuffer, bfInserted);
}

void TDataSet::CheckOperation(const std::function<void()>& aOperation, const TErrorEvent& aErrorEvent) {
  // Repeats the operation while the error handler asks for it. daFail rethrows, daAbort calls
  // platform::Abort, and any other action puts the cursor back on the active record and tries
  // again.
  for (;;) {
    try {
      UpdateCursorPos();
      aOperation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (aErrorEvent) aErrorEvent(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) platform::Abort();
    }
  }
}

void TDataSet::Edit() {
  if (IsEditState(FState)) return;
  // Editing an empty dataset starts an insert instead.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
  DoBeforeEdit();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  // The calc fields are refreshed before the state changes, so the links see current values.
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
  DoBeforeInsert();
  // An insert changes the active record, so it counts as a scroll.
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  DoOnNewRecord();
  FModified = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  const TBookmark oldCurrent = GetBookmark();
  // The spare buffer moves to the active place. For example, with the active record at 2 and 4
  // records, [A,B,C,D,S] becomes [A,B,S,C,D].
  MoveBuffer(FRecordCount, FActiveRecord);
  // The cursor's entry moved up with the records after the new one.
  if (FCurrentRecord >= FActiveRecord) ++FCurrentRecord;
  TRecordBuffer buffer = ActiveBuffer();
  try {
    InitRecord(buffer);
    // Into an empty dataset the new record goes with a BOF flag. Otherwise it carries the old
    // record's bookmark, so the cursor can be placed relative to that record.
    if (FRecordCount == 0)
      SetBookmarkFlag(buffer, bfBOF);
    else if (!oldCurrent.empty())
      SetBookmarkData(buffer, oldCurrent.data());
    // In a full window the last record is pushed past FRecordCount and dropped.
    if (FRecordCount < FBufferCount) ++FRecordCount;
    // If the cursor was on the dropped buffer, its position becomes unknown.
    if (FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
    InternalInsert();
    EndInsertAppend();
  } catch (...) {
    // Back to the record the insert started from; the new buffer's flags
    // may not have been written.
    CursorPosChanged();
    if (!oldCurrent.empty())
      InternalGotoBookmark(oldCurrent.data());
    else
      InternalFirst();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
}

void TDataSet::Append() {
  BeginInsertAppend();
  // The new record starts alone in slot 0 with an EOF flag; records before it are then fetched so
  // that it shows last.
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  try {
    InitRecord(buffer);
    SetBookmarkFlag(buffer, bfEOF);
    FRecordCount = 1;
    FBOF = false;
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
  } catch (...) {
    CursorPosChanged();
    InternalLast();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
}

// The base post only checks the required fields.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < FFields.Count(); ++i) {
    TField& field = *FFields.Fields(i);
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == fkData && field.IsNull()) {
      // Focus moves to the offending field's control before the error is raised.
      DataEvent(deFocusControl, reinterpret_cast<intptr_t>(&field));
      DatabaseErrorFmt(SFieldRequired, {field.DisplayName()}, this);
    }
  }
}

void TDataSet::Post() {
  UpdateRecord();
  // After UpdateRecord, dsSetKey returns here without posting.
  if (!IsEditState(FState)) return;
  // Links and detail datasets resolve their own pending edits first.
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { InternalPost(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (!IsEditState(FState)) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Only cancelling an insert removes a record, so only that case counts as a scroll.
  const bool scrolls = FState == dsInsert;
  if (scrolls) DoBeforeScroll();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
  if (scrolls) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record that was never posted just cancels it.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

// ---------------------------------------------------------------- searching

bool TDataSet::Locate(std::u16string_view, const std::vector<platform::TnxVariant>&, TLocateOptions) {
  // The base class finds nothing.
  return false;
}

// ---------------------------------------------------------------- filters and finds

void TDataSet::SetFilterText(std::u16string aValue) {
  // Changing an active filter resolves pending edits first.
  if (Active() && FFiltered) CheckBrowseMode();
  FFilterText = std::move(aValue);
}

void TDataSet::SetFiltered(bool aValue) {
  if (Active()) CheckBrowseMode();
  FFiltered = aValue;
}

void TDataSet::SetFilterOptions(TFilterOptions aValue) {
  // Filter options require a bidirectional dataset.
  CheckBiDirectional();
  if (Active() && FFiltered) CheckBrowseMode();
  FFilterOptions = aValue;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent aValue) {
  if (Active() && FFiltered) CheckBrowseMode();
  FOnFilterRecord = std::move(aValue);
}

namespace {

TFilterField FilterFieldOf(const TField& aField) { return {aField.FieldName(), aField.FieldNo(), aField.DataType()}; }

}  // namespace

std::vector<uint8_t> TDataSet::FilterExpression(std::u16string_view aText, TFilterOptions aOptions) const {
  return BuildFilterExpression(aText, aOptions, [this](std::u16string_view aName, TFilterField& aField) {
    const TField* field = FindField(aName);
    // An unknown field name returns false to the expression builder.
    if (!field) return false;
    aField = FilterFieldOf(*field);
    return true;
  });
}

std::vector<uint8_t> TDataSet::LocateExpression(std::u16string_view aKeyFields,
                                                const std::vector<platform::TnxVariant>& aKeyValues,
                                                TLocateOptions aOptions) const {
  std::vector<TFilterField> fields;
  for (const TField* f : GetFieldList(aKeyFields)) fields.push_back(FilterFieldOf(*f));
  std::vector<platform::TnxVariant> values = aKeyValues;
  // A single key given as an array is searched by its first element. For example, ID with [5, 7]
  // searches for 5.
  if (fields.size() == 1 && values.size() == 1 && values[0].IsArray() && values[0].VarArrayElementCount() > 0)
  {
    platform::TnxVariant first = values[0].ElementAt(0);
    values[0] = std::move(first);
  }
  return BuildLocateExpression(fields, values, (aOptions & loCaseInsensitive) != 0, (aOptions & loPartialKey) != 0);
}

platform::TnxVariant TDataSet::Lookup(std::u16string_view, const std::vector<platform::TnxVariant>&,
                                      std::u16string_view) {
  // The base class returns null.
  return platform::TnxVariant::Null();
}

// ---------------------------------------------------------------- calculated fields

void TDataSet::GetCalcFields(TRecordBuffer aBuffer) {
  // With no calc area and no internal calc fields, there is nothing to compute.
  if (FCalcFieldsSize == 0 && !FInternalCalcFields) return;
  // The fields are computed in dsCalcFields.
  TDataSetTempState calc(*this, dsCalcFields);
  CalculateFields(aBuffer);
}

void TDataSet::CalculateFields(TRecordBuffer aBuffer) {
  // Calculated field writes go to aBuffer through FCalcBuffer.
  FCalcBuffer = aBuffer;
  // In dsInternalCalc, only the handler runs; calc values are not cleared and lookups are not
  // redone.
  if (FState != dsInternalCalc) {
    ClearCalcFields(aBuffer);
    for (int i = 0; i < FFields.Count(); ++i) {
      TField& field = *FFields.Fields(i);
      if (field.FieldKind() == fkLookup) CalcLookupValue(field);
    }
  }
  DoOnCalcFields();
}

void TDataSet::DoOnCalcFields() {
  if (OnCalcFields) OnCalcFields(*this);
}

void TDataSet::CalcLookupValue(TField& aField) {
  TDataSet* lookup = aField.LookupDataSet();
  // A missing or closed lookup dataset leaves the field as it was cleared.
  if (!lookup || !lookup->Active()) return;
  std::vector<platform::TnxVariant> keys;
  // The key values come from this dataset's KeyFields, in list order, and are matched against
  // LookupKeyFields.
  for (TField* key : GetFieldList(aField.KeyFields())) keys.push_back(key->AsVariant());
  aField.SetValue(lookup->Lookup(aField.LookupKeyFields(), keys, aField.LookupResultField()));
}

void TDataSet::UpdateCalcFields(TField& aField) {
  if (FState == dsSetKey) return;
  // Only a change to a data field triggers recalculation; a calculated field's change does not
  // start another round.
  if (aField.FieldKind() == fkData) {
    if (FInternalCalcFields)
      RefreshInternalCalcFields(ActiveBuffer());
    else if (FCalcFieldsSize != 0 && FAutoCalcFields)
      GetCalcFields(ActiveBuffer());
  }
  // The field is told about its change after the recalculation.
  aField.Change();
}

// ---------------------------------------------------------------- data events

void TDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  const bool notify = !(ControlsDisabled() || FState == dsBlockRead);
  switch (aEvent) {
    case deFieldChange:
      if (auto* field = reinterpret_cast<TField*>(aInfo)) {
        // Only data and internal calc fields mark the record as modified.
        if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) FModified = true;
        UpdateCalcFields(*field);
      }
      break;
    case dePropertyChange:
      // A property change marks the field defs as out of date.
      FFieldDefs.SetUpdated(false);
      break;
    default:
      break;
  }
  if (notify) {
    // A source may leave while it is told: they are told from a copy,
    // made only when there is one (a dataset filled from code has none).
    if (!FDataSources.empty()) {
      const std::vector<TDataSource*> sources = FDataSources;
      for (TDataSource* source : sources) source->DataEvent(aEvent, aInfo);
    }
  } else if ((aEvent == deUpdateState && FState == dsInactive) || aEvent == deLayoutChange) {
    // While events are held back, closing or a layout change upgrades the event EnableControls
    // will send to deLayoutChange.
    FEnableEvent = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  if (FDisableCount == 0) {
    // The first disable remembers the state and sets deDataSetChange as the default event to
    // replay.
    FDisableState = FState;
    FEnableEvent = deDataSetChange;
  }
  ++FDisableCount;
}

void TDataSet::EnableControls() {
  if (FDisableCount == 0) return;
  if (--FDisableCount != 0) return;
  // A state difference is sent first, so the links' Active and Editing settle before the data
  // event.
  if (FDisableState != FState) DataEvent(deUpdateState, 0);
  // No data event is sent if the dataset was or is inactive.
  if (FDisableState != dsInactive && FState != dsInactive) DataEvent(FEnableEvent, 0);
}

std::vector<TDataSet*> TDataSet::GetDetailDataSets() const {
  std::vector<TDataSet*> list;
  for (const TDataSource* source : FDataSources)
    for (TDataLink* link : source->DataLinks())
      if (auto* detail = dynamic_cast<TDetailDataLink*>(link))
        if (TDataSet* ds = detail->DetailDataSet()) list.push_back(ds);
  return list;
}

void TDataSet::AddDataSource(TDataSource* aDataSource) {
  FDataSources.push_back(aDataSource);
  aDataSource->FDataSet = this;
  // The window widens for the source's links before the source reads the state.
  UpdateBufferCount();
  aDataSource->UpdateState();
}

void TDataSet::RemoveDataSource(TDataSource* aDataSource) {
  aDataSource->FDataSet = nullptr;
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), aDataSource), FDataSources.end());
  // The source goes inactive first, then the window shrinks to the remaining links.
  aDataSource->UpdateState();
  UpdateBufferCount();
}

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(const std::exception_ptr& aError,
                                                            const EUpdateError* aPrev) {
  if (!aError) return nullptr;
  std::u16string message;
  try {
    std::rethrow_exception(aError);
  } catch (const EUpdateError& e) {
    // An EUpdateError is copied as it is.
    return std::make_unique<EUpdateError>(e);
  } catch (const platform::Exception& e) {
    message = e.Message();
  } catch (const std::exception& e) {
    message = platform::Utf8ToUtf16(e.what());
  } catch (...) {
  }
  // The message comes from a platform exception or from what(), and is empty for other exceptions.
  // The error code is taken from aPrev, or is 0 without it.
  return std::make_unique<EUpdateError>(std::move(message), std::u16string(), 0, aPrev ? aPrev->ErrorCode() : 0,
                                        aError);
}

}  // namespace revurov
