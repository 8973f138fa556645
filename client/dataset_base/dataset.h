// The dataset framework's dataset: a window of record buffers over a
// cursor that a descendant provides, its states, navigation, bookmarks,
// editing, calculated and lookup fields and the data events its data
// sources pass on to their links.
//
// Contract:
// - The window: FBuffers holds FBufferCount + 1 buffers while the cursor is
//   open; entries 0 ... FRecordCount - 1 hold records, the entry at
//   FRecordCount is the spare buffer every fetch goes to first. The active
//   record is FActiveRecord; FCurrentRecord is the entry the descendant's
//   cursor stands on (-1: not known). Buffers come and go only through
//   AllocRecordBuffer and FreeRecordBuffer. Descendants read and write these
//   members directly.
// - The window size is the largest BufferCount of the linked data links (1
//   without any); a unidirectional dataset keeps one buffer.
// - Every failing hook or event handler leaves the state, the window
//   bookkeeping and the disable counter as the framework's contract says:
//   temporary states are restored, a failed open closes the cursor again,
//   a failed insert goes back to browsing.
// - Edit, post and delete run their hook through the error event: daFail
//   passes the error on, daAbort turns it into the silent EAbort, daRetry
//   runs the hook again.
// - A dataset closes in its before-destruction step (free it with
//   TComponent::Free); closing there reports a failure to the application's
//   exception display instead of throwing.
// Not thread-safe: one thread at a time per dataset.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/field_defs.h"
#include "client/dataset_base/fields.h"
#include "client/dataset_base/filter_expression.h"
#include "client/dataset_base/index_defs.h"
#include "platform/rtl/rtl_component.h"
#include "platform/rtl/variant.h"

namespace revurov {

class EDatabaseError;
class EUpdateError;
class TDataSource;
class TDataLink;
class TParams;

enum TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter,
  dsNewValue, dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening,
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
  deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange, deFocusControl,
  deParentScroll, deConnectChange, deReconcileError, deDisabledStateChange,
};

enum TDataAction : uint8_t { daFail, daAbort, daRetry };

using TResyncMode = uint8_t;
inline constexpr TResyncMode rmExact = 0x01;
inline constexpr TResyncMode rmCenter = 0x02;

using TLocateOptions = uint8_t;
inline constexpr TLocateOptions loCaseInsensitive = 0x01;
inline constexpr TLocateOptions loPartialKey = 0x02;

using TRecordBuffer = uint8_t*;
using TBookmark = TBytes;

class TDataSet : public platform::TComponent, public TFieldDataAccess {
  REVUROV_COMPONENT_CLASS(TDataSet, platform::TComponent)

  using TNotifyEvent = std::function<void(TDataSet&)>;
  using TErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;

  explicit TDataSet(platform::TComponent* aOwner);
  ~TDataSet() override;
  void BeforeDestruction() override;

  // ---- state ----
  TDataSetState State() const noexcept { return FState; }
  bool Active() const noexcept { return FState != dsInactive && FState != dsOpening; }
  // While loading the value is kept and applied by Loaded.
  virtual void SetActive(bool aValue);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Modified() const noexcept { return FModified; }
  bool IsEmpty() const noexcept { return FActiveRecord >= FRecordCount; }
  bool Bof() const noexcept { return FBOF; }
  bool Eof() const noexcept { return FEOF; }
  int32_t BufferCount() const noexcept { return FBufferCount; }
  bool IsUniDirectional() const noexcept { return FIsUniDirectional; }
  // Only while inactive.
  void SetUniDirectional(bool aValue);
  bool DefaultFields() const noexcept { return FDefaultFields; }
  bool AutoCalcFields() const noexcept { return FAutoCalcFields; }
  void SetAutoCalcFields(bool aValue) noexcept { FAutoCalcFields = aValue; }
  virtual bool CanModify() { return true; }

  void CheckActive() const;
  void CheckInactive() const;
  void CheckBiDirectional() const;
  // Posts or cancels a pending edit (posting only when modified).
  void CheckBrowseMode();
  // Moves the descendant's cursor onto the active record.
  void UpdateCursorPos();
  // Asks the data links to hand their edits to the record.
  void UpdateRecord();

  // ---- navigation ----
  virtual void First();
  void Last();
  void Next();
  void Prior();
  virtual int32_t MoveBy(int32_t aDistance);
  // Refills the window around the cursor's record; rmExact raises
  // SRecordNotFound when the cursor has no record.
  virtual void Resync(TResyncMode aMode);
  void Refresh();
  virtual int32_t RecNo();
  virtual void SetRecNo(int32_t aValue);
  virtual int32_t RecordCount();
  virtual bool IsSequenced() { return false; }

  // ---- bookmarks ----
  bool BookmarkAvailable();
  // Empty without a current record.
  virtual TBookmark GetBookmark();
  // The bookmark's bytes as a string.
  virtual std::string GetBookmarkStr();
  void GotoBookmark(const TBookmark& aBookmark);
  virtual bool BookmarkValid(const TBookmark&) { return false; }
  virtual int32_t CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2);

  // ---- editing ----
  void Edit();
  void Insert();
  void Append();
  // A descendant may collect posts instead of sending each.
  virtual void Post();
  // A descendant ends its own edit states too.
  virtual void Cancel();
  void Delete();
  void CheckRequiredFields();

  // Reads the active record afresh into aBuffer; false when it cannot.
  virtual bool GetCurrentRecord(TRecordBuffer) { return false; }

  // ---- searching ----
  virtual bool Locate(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                      TLocateOptions aOptions);
  // The value of aResultField in the first record whose key fields hold
  // aKeyValues; Null when there is none.
  virtual platform::TnxVariant Lookup(std::u16string_view aKeyFields,
                                      const std::vector<platform::TnxVariant>& aKeyValues,
                                      std::u16string_view aResultField);

  // ---- filters and finds ----
  // Descendants hand filters to their cursor; the framework only keeps
  // text, switch, options and handler, through hooks a descendant extends.
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& aAccept)>;
  const std::u16string& Filter() const noexcept { return FFilterText; }
  void SetFilter(std::u16string aValue) { SetFilterText(std::move(aValue)); }
  bool Filtered() const noexcept { return FFiltered; }
  TFilterOptions FilterOptions() const noexcept { return FFilterOptions; }
  const TFilterRecordEvent& OnFilterRecord() const noexcept { return FOnFilterRecord; }
  // Active and filtered: a pending edit is posted first.
  virtual void SetFilterText(std::u16string aValue);
  virtual void SetFiltered(bool aValue);
  // Bidirectional datasets only.
  virtual void SetFilterOptions(TFilterOptions aValue);
  virtual void SetOnFilterRecord(TFilterRecordEvent aValue);
  // The first, last, next or prior record that passes the filter, whether
  // filtered or not; false when there is none.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const noexcept { return FFound; }
  // A filter text or a locate's fields and values as the expression tree
  // over this dataset's fields; EDatabaseError for what cannot be built.
  // One field takes the first element of an array value.
  std::vector<uint8_t> FilterExpression(std::u16string_view aText, TFilterOptions aOptions) const;
  std::vector<uint8_t> LocateExpression(std::u16string_view aKeyFields,
                                        const std::vector<platform::TnxVariant>& aKeyValues,
                                        TLocateOptions aOptions) const;

  // ---- provider support ----
  // Neutral answers; datasets with statements, keys or indices override.
  virtual TParams* PSGetParams() { return nullptr; }
  virtual void PSSetParams(const TParams&) {}
  virtual std::u16string PSGetKeyFields() { return {}; }
  virtual std::u16string PSGetTableName() { return {}; }
  // The caller owns the copy.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  virtual std::vector<TIndexDef> PSGetIndexDefs(TIndexOptions) { return {}; }
  virtual bool PSIsSQLBased() { return false; }
  virtual void PSExecute() {}
  virtual void PSReset() {}
  // The update error for aError, which a resolver caught; aPrev is the
  // update error before it (nil: none). The caller owns the answer.
  virtual std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception_ptr& aError,
                                                             const EUpdateError* aPrev);

  // ---- block reading ----
  int32_t BlockReadSize() const noexcept { return FBlockReadSize; }
  // A positive size reads in dsBlockRead, where the data sources hear
  // nothing; 0 ends it.
  virtual void SetBlockReadSize(int32_t aValue);

  // ---- fields ----
  TFields& GetFields() noexcept override { return FFields; }
  platform::TComponent* DataSetComponent() noexcept override { return this; }
  TFields& Fields() noexcept { return FFields; }
  TFieldDefs& FieldDefs() noexcept { return FFieldDefs; }
  TField* FindField(std::u16string_view aName) const { return FFields.FindField(aName); }
  TField* FieldByName(std::u16string_view aName) const { return FFields.FieldByName(aName); }
  // The fields of a ";" list, in its order; SFieldNotFound for a name
  // without a field.
  std::vector<TField*> GetFieldList(std::u16string_view aFieldNames) const;
  // Byte-array forms over the pointer forms.
  virtual bool GetFieldData(TField& aField, TBytes& aBuffer);
  virtual void SetFieldData(TField& aField, const TBytes& aBuffer);
  using TFieldDataAccess::GetFieldData;
  using TFieldDataAccess::SetFieldData;
  std::unique_ptr<platform::TStream> CreateBlobStream(TField& aField, TBlobStreamMode aMode) override;

  // ---- temporary states ----
  // Switches to aValue for a read of another buffer (calculations, old
  // values); controls hear nothing meanwhile. Pair with RestoreState.
  TDataSetState SetTempState(TDataSetState aValue);
  void RestoreState(TDataSetState aValue);

  // ---- controls ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const noexcept { return FDisableCount != 0; }
  // Passes a data event to the data sources (unless controls are disabled
  // or block reading runs). For deFieldChange and deFocusControl aInfo is
  // the TField*, for deDataSetScroll the distance.
  virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);
  // The datasets whose master links hang on this dataset's data sources.
  std::vector<TDataSet*> GetDetailDataSets() const;
  // The data source of the master this dataset follows; none here.
  virtual TDataSource* GetDataSource() const { return nullptr; }

  // ---- events ----
  TNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete,
      BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TErrorEvent OnEditError, OnPostError, OnDeleteError;

protected:
  friend class TDataLink;
  friend class TDataSource;

  // ---- record buffers ----
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  // Frees the buffer and clears the reference.
  virtual void FreeRecordBuffer(TRecordBuffer& aBuffer) = 0;
  virtual int32_t GetRecordSize() { return 0; }
  // Reads the cursor's current, next or prior record into aBuffer. With
  // aDoCheck a failure other than the ends raises; without, it answers
  // grError.
  virtual TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) = 0;
  virtual void InternalInitRecord(TRecordBuffer) {}
  // A new record: engine part initialised, calculated fields cleared,
  // flagged as inserted.
  virtual void InitRecord(TRecordBuffer aBuffer);
  virtual void ClearCalcFields(TRecordBuffer) {}

  // ---- bookmarks in buffers ----
  virtual void GetBookmarkData(TRecordBuffer, void*) {}
  virtual void SetBookmarkData(TRecordBuffer, const void*) {}
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer) { return bfCurrent; }
  virtual void SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) {}

  // ---- cursor positioning ----
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const void* aBookmark) = 0;
  // The byte-array form: SBookmarkMismatch unless it has FBookmarkSize
  // bytes, since the raw form reads that many.
  virtual void InternalGotoBookmark(const TBookmark& aBookmark);
  virtual void InternalSetToRecord(TRecordBuffer aBuffer) = 0;

  // ---- opening and closing ----
  virtual bool IsCursorOpen() = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() {}
  // aInfoQuery: only the field definitions are wanted.
  virtual void OpenCursor(bool aInfoQuery);
  virtual void CloseCursor();
  virtual void InternalHandleException();
  void Loaded() override;
  // Creates the fields of the definitions (the default fields), each of
  // GetFieldClass of its type.
  virtual void CreateFields();
  virtual const platform::TComponentClass* GetFieldClass(TFieldType aFieldType);
  void DestroyFields();
  // Numbers data fields from their definitions and places calculated and
  // lookup fields in the calculated-fields area.
  virtual void BindFields(bool aBinding);
  // A persistent field must have its definition's type (SFieldTypeMismatch).
  virtual void CheckFieldCompatibility(TField& aField, const TFieldDef& aFieldDef);
  void InitFieldDefs();

  // ---- editing hooks ----
  virtual void InternalAddRecord(TRecordBuffer, bool) {}
  virtual void InternalDelete() {}
  // Checks the required fields.
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  // Releases what the fields hold for an edit that ends.
  virtual void FreeFieldBuffers() {}
  friend class TIndexDefs;
  // Fills the index definitions that ask for it; nothing here.
  virtual void UpdateIndexDefs() {}
  // Behind the finds; none here.
  virtual bool FindRecord(bool, bool) { return false; }
  void SetFound(bool aValue) noexcept { FFound = aValue; }
  // A blob field stops being read or written.
  virtual void CloseBlob(TField&) {}

  // ---- the window ----
  virtual bool GetNextRecord();
  virtual bool GetPriorRecord();
  virtual int32_t GetNextRecords();
  virtual int32_t GetPriorRecords();
  virtual void SetCurrentRecord(int32_t aIndex);
  // Puts the cursor on window entry aIndex before fetching past it with
  // aMode.
  virtual void PositionForFetch(int32_t aIndex, TGetMode) { SetCurrentRecord(aIndex); }
  // MoveBy is about to fetch past the window, with aRemaining places still
  // to go (negative backwards); each direction's fetches then end.
  virtual void MoveByFetching(int32_t) {}
  virtual void MoveByDirectionEnded() noexcept {}
  // Reads up to aCount records before the window's first into the window
  // (Resync keeps them before the current record); the number read.
  virtual int32_t DoMoveBy(int32_t aCount);
  virtual void SetBufferCount(int32_t aValue);
  void SetBufListSize(int32_t aValue);
  void UpdateBufferCount();
  void MoveBuffer(int32_t aCurIndex, int32_t aNewIndex);
  void ActivateBuffers();
  void ClearBuffers();
  // The cursor no longer matches any window entry.
  void CursorPosChanged() noexcept { FCurrentRecord = -1; }
  TRecordBuffer ActiveBuffer() const noexcept;
  virtual void BlockReadNext();
  // For a descendant whose block reading makes it unidirectional while
  // open, and whose block-read size outlives a close.
  void SetUniDirectionalOpen(bool aValue) noexcept { FIsUniDirectional = aValue; }
  void KeepBlockReadSize(int32_t aValue) noexcept { FBlockReadSize = aValue; }

  // ---- calculated fields ----
  // Computes the calculated and lookup fields of aBuffer in dsCalcFields.
  void GetCalcFields(TRecordBuffer aBuffer);
  virtual void CalculateFields(TRecordBuffer aBuffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer) {}
  virtual void DoOnCalcFields();
  bool HasCalcFields() const noexcept { return FCalcFieldsSize > 0; }
  bool HasInternalCalcFields() const noexcept { return FInternalCalcFields; }

  // ---- notifications ----
  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoAfterRefresh() { Fire(AfterRefresh); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  virtual void DoOnNewRecord() { Fire(OnNewRecord); }

  void SetState(TDataSetState aValue);
  void SetModified(bool aValue) noexcept { FModified = aValue; }
  // Runs aOperation with the cursor on the active record, through the error
  // event.
  void CheckOperation(const std::function<void()>& aOperation, const TErrorEvent& aErrorEvent);

  // The window. Descendants read and write these.
  std::vector<TRecordBuffer> FBuffers;
  int32_t FBufferCount = 0;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  TRecordBuffer FCalcBuffer = nullptr;
  bool FBOF = false;
  bool FEOF = false;
  int32_t FBookmarkSize = 0;
  int32_t FCalcFieldsSize = 0;

private:
  void Fire(const TNotifyEvent& aEvent) {
    if (aEvent) aEvent(*this);
  }
  void DoInternalOpen();
  void BeginInsertAppend();
  void EndInsertAppend();
  void CalcLookupValue(TField& aField);
  void UpdateCalcFields(TField& aField);
  void AddDataSource(TDataSource* aDataSource);
  void RemoveDataSource(TDataSource* aDataSource);

  TDataSetState FState = dsInactive;
  TDataSetState FDisableState = dsInactive;
  TDataEvent FEnableEvent = deDataSetChange;
  int32_t FDisableCount = 0;
  int32_t FBlockReadSize = 0;
  std::u16string FFilterText;
  bool FFiltered = false;
  TFilterOptions FFilterOptions = 0;
  TFilterRecordEvent FOnFilterRecord;
  bool FFound = false;
  bool FModified = false;
  bool FStreamedActive = false;
  bool FDefaultFields = false;
  bool FInternalCalcFields = false;
  bool FIsUniDirectional = false;
  bool FAutoCalcFields = true;
  bool FInternalOpenComplete = false;
  TFields FFields;
  TFieldDefs FFieldDefs;
  std::vector<TDataSource*> FDataSources;  // not owned
};

// Holds a temporary state for one scope; restores it also on failure.
class TDataSetTempState {
public:
  TDataSetTempState(TDataSet& aDataSet, TDataSetState aState)
      : tsDataSet(aDataSet), tsSaved(aDataSet.SetTempState(aState)) {}
  ~TDataSetTempState() { tsDataSet.RestoreState(tsSaved); }
  TDataSetTempState(const TDataSetTempState&) = delete;
  TDataSetTempState& operator=(const TDataSetTempState&) = delete;

private:
  TDataSet& tsDataSet;
  TDataSetState tsSaved;
};

}  // namespace revurov
