// The library's dataset: record buffers laid out over an engine record
// layout, field definitions and fields derived from it, and field values
// moved between a dataset field and the engine record through the field
// mappers.
//
// Buffer layout: engine record (RecordLength bytes, field bytes and null
// bitmap), bookmark (FBookmarkSize), calculated fields (FCalcFieldsSize: a
// flag byte and DataSize bytes per field), record info (a zero word and the
// bookmark-flag byte).
//
// Wiring: a dataset reads through a database, set directly or made by its
// session for AliasName; its cursor component (Cursor) links the two, so
// the database lists the dataset and closes it when it closes or goes.
//
// Contract:
// - A descendant's OpenCursor opens its engine cursor (SetAbstractCursor)
//   and loads the dictionary (LoadDictionary); a descendant without an
//   engine cursor sets the fields descriptor itself and answers the
//   bookmark size through CalcBookmarkSize.
// - Fetches read one record per request from the engine cursor into the
//   framework's window; with client message reduction a window fill or a
//   move past the window on a remote cursor reads its records in one batch
//   (at most 10,485,760 bytes), and a positioning announces its follow-up
//   read through chained cursor options that end with the call. An engine
//   error other than the table's ends is raised with its code when the
//   framework checks; a lock error or a timeout is raised always.
// - A batch entry is read only when it holds the record and a whole
//   bookmark; a shorter one gives 15522.
// - A conversion into the engine record runs on a copy of the field's
//   bytes: a failing one leaves null flag and bytes as they were.
// - A data field without a converter (no client access) reads as null and
//   refuses writes with 10502.
// - A bookmark's RefNr counts for the record ID only when its key length
//   keeps the hashed bytes inside the bookmark area; in block reading only
//   when the batch entry carries a whole bookmark.
// Not thread-safe: one thread at a time per dataset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/dataset_base/dataset.h"
#include "client/vcl_field_mappers.h"
#include "dictionary/engine_records.h"
#include "engine/batch_stream.h"
#include "engine/server_object.h"
#include "lowlevel/streams/memory_stream.h"

namespace revurov {

namespace platform {
class TStringList;
}  // namespace platform

class TnxAbstractCursor;
enum TnxAbstractCursorOption : uint8_t;
class TnxBaseSession;
class TnxBaseTableDescriptor;
class TnxCursor;
class TnxDataDictionary;
class TnxDatabase;
class TnxDefaultValueHandler;
class TnxFieldsDescriptor;
class TnxValidationsHandler;
struct TnxSpecialFieldsInfo;

enum TnxDataSetOption : uint8_t {
  dsoOptimisticLocks, dsoAddKeyAsVariantField, dsoRecNoSupport, dsoSetKeyFieldCountForPSSetParams,
  dsoKeepExistingRangeForPSSetParams, dsoAllowPartialMatchIndexedLocateForIntegers,
  dsoDisableClientMessageReduction, dsoSwitchToIndexImplicitFirst, dsoBuildKeyOnQueue, dsoCachedBlobStreams,
  dsoPreCacheMarkedBlobs, dsoAutoMarkBlobsOnReadAccess,
};
// Bit n stands for option n.
using TnxDataSetOptions = uint16_t;
constexpr TnxDataSetOptions nxDataSetOption(TnxDataSetOption aOption) noexcept {
  return static_cast<TnxDataSetOptions>(1u << aOption);
}

enum TnxDataSetInternalState : uint8_t {
  disClosing, disShutdownFromCursor, disIndexInvalid, disJustOpenedCursor, disFirstRecordGetNextPriorAfterOpen,
  disGetBookmarkAfterFirst, disGetBookmarkNotNeeded, disInGetRecords, disInMoveBy, disInFilterClientBlockRead,
  disDelayedBufferFillingOnOpen, dsiBlockReadNeedsFirst, dsiInGotoQueuedKeys, dsiInsertSuccessful,
};
// Bit n stands for state n.
using TnxDataSetInternalStates = uint16_t;
constexpr TnxDataSetInternalStates nxInternalState(TnxDataSetInternalState aState) noexcept {
  return static_cast<TnxDataSetInternalStates>(1u << aState);
}

enum TnxDataSetInOperation : uint8_t {
  dioNone, dioCancel, dioClose, dioDelete, dioEdit, dioInsert, dioOpen, dioPost, dioPostAndEdit, dioRefresh, dioScroll,
};

class TnxDataset : public TDataSet {
  REVUROV_COMPONENT_CLASS(TnxDataset, TDataSet)

  explicit TnxDataset(platform::TComponent* aOwner);
  ~TnxDataset() override;
  void BeforeDestruction() override;

  // ---- wiring ----
  // The attached database's session (adopted when it differs), else the
  // one set.
  TnxBaseSession* GetSession();
  // Needs an inactive dataset unless it is the attached database's.
  void SetSession(TnxBaseSession* aValue);
  // Attaches the alias database first when an alias is set.
  TnxDatabase* GetDatabase();
  // Needs an inactive dataset; AliasName follows an implicit database.
  virtual void SetDatabase(TnxDatabase* aValue);
  const std::u16string& AliasName() const noexcept { return dsAliasName; }
  // Trimmed; a change beyond letter case needs an inactive dataset and
  // detaches the database.
  void SetAliasName(std::u16string_view aValue);
  // The default session, then (without an alias) its default database.
  virtual void CheckSessionAndDatabase();
  TnxCursor* Cursor() const noexcept { return dsCursor.get(); }
  TnxAbstractCursor* AbstractCursor() const noexcept { return dsAbstractCursor.get(); }

  // Milliseconds; -1 takes the database's, else the session's, else 10000.
  int32_t Timeout() const noexcept { return dsTimeout; }
  void SetTimeout(int32_t aValue);
  uint32_t GetEffectiveTimeout();
  // Passes the effective timeout to an open engine cursor.
  virtual void ApplyTimeout();

  // The Active value kept for run time and for design time; a setter
  // applies its value in its own mode, not while loading.
  bool ActiveRuntime() const noexcept { return dsActiveRuntime; }
  void SetActiveRuntime(bool aValue);
  bool ActiveDesigntime() const noexcept { return dsActiveDesigntime; }
  void SetActiveDesigntime(bool aValue);
  void SetActive(bool aValue) override;
  // Which wiring properties a form file keeps.
  bool AliasNameStored() const noexcept { return !dsAliasName.empty(); }
  bool DatabaseStored() const;
  bool SessionStored() const;

  // The cursor component is named after the dataset, with "_Cursor".
  void SetName(std::u16string aName) override;

  // Whether fetches may chain requests: the remote engine's switch, unless
  // the dataset opts out.
  bool ClientMessageReduction() const noexcept;
  TnxDataSetInternalStates InternalState() const noexcept { return dsInternalState; }
  // The operation whose before-notification ran and whose after-notification
  // has not yet.
  TnxDataSetInOperation InOperation() const noexcept { return dsInOperation; }

  // For the cursor component.
  virtual void CheckPropertyChange() { CheckInactive(); }
  virtual void CursorShutdown();
  void AttachAliasDatabase();
  [[noreturn]] void RaiseCannotOpenDatabase() const;

  // Reads the active record afresh; false in write-only mode, without a
  // current record or when the engine refuses.
  bool GetCurrentRecord(TRecordBuffer aBuffer) override;

  // Byte array forms from the framework, pointer forms here.
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(TField& aField, void* aBuffer) override;
  void SetFieldData(TField& aField, const void* aBuffer) override;

  // ---- options ----
  TnxDataSetOptions Options() const noexcept { return dsOptions; }
  // Changing dsoOptimisticLocks while editing is refused ("DataSet in
  // editing mode"); changing dsoAddKeyAsVariantField needs an inactive dataset.
  void SetOptions(TnxDataSetOptions aValue);
  // True when the set changed.
  bool AddDataSetOption(TnxDataSetOption aOption);
  bool RemoveDataSetOption(TnxDataSetOption aOption);
  bool AddDataSetOptions(TnxDataSetOptions aOptions);
  bool RemoveDataSetOptions(TnxDataSetOptions aOptions);
  bool HasAnyDataSetOptions(TnxDataSetOptions aOptions) const noexcept { return (dsOptions & aOptions) != 0; }
  bool HasAllDataSetOptions(TnxDataSetOptions aOptions) const noexcept { return (dsOptions & aOptions) == aOptions; }

  bool Exists() const noexcept { return Active(); }
  // The library version and build, e.g. "4.7501 RevurOV (Linux x86-64)".
  std::u16string Version() const;

  // The null ID without an active buffer.
  TnxRecID RecID();
  // The engine's value of the active record's bookmark; Empty without a
  // current record.
  platform::TnxVariant KeyAsVariant();
  // Empty bookmarks order after given ones; the engine orders two given
  // ones and its failure (10021 for a bookmark of another table or
  // length) is raised, never read as an order. Negated when flipped.
  int32_t CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2) override;
  // The records in the reverse of the engine's order: the engine's end is
  // the dataset's beginning. On an active dataset the current record stays
  // and the window is read afresh around it.
  bool FlipOrder() const noexcept { return dsFlipOrder; }
  void SetFlipOrder(bool aValue);
  // Moves to aDataSet's current record (another dataset of the same
  // session and table: 10020 otherwise; 8709 when it has no current
  // record), or just rereads the window when aDataSet is this one.
  void GotoCurrent(TnxDataset& aDataSet);
  // False for a bookmark of another length than the table's; moves the
  // engine cursor onto it otherwise.
  bool BookmarkValid(const TBookmark& aBookmark) override;
  // Record numbers need dsoRecNoSupport, a bidirectional dataset and an
  // engine cursor that numbers its records; RecNo is -1 otherwise or when
  // the engine fails, and a failing RecNo setter changes nothing.
  bool IsSequenced() override;
  int32_t RecNo() override;
  void SetRecNo(int32_t aValue) override;
  // The engine's exact count.
  int32_t RecordCount() override;
  // The storage code page of engine field aFieldNo (1-based); 0 without one.
  uint16_t FieldStorageCodePage(int32_t aFieldNo) const;

  int32_t RecordLength() const noexcept { return dsRecordLength; }
  int32_t OffsetBookmark() const noexcept { return dsOffsetBookmark; }
  int32_t OffsetCalcFlds() const noexcept { return dsOffsetCalcFlds; }
  int32_t OffsetRecInfos() const noexcept { return dsOffsetRecInfos; }
  int32_t RecordBufferSize() const noexcept { return dsRecordBufferSize; }
  bool CanModify() override { return false; }

  // ---- editing, batch append, locks ----
  // An edit reads the record again with a write lock, or, with
  // dsoOptimisticLocks, without one (the layout then needs a RecRev or
  // ModifyLSN field: 12289); its post fails with 10260 when the record went
  // meanwhile. Posting releases the lock; PostAndEdit keeps it and stays in
  // dsEdit with fresh old values. Deleting a record that is gone already
  // succeeds.
  // During batch append Post collects the inserted record (not an edit,
  // which posts as usual) and sends nothing until the cut-off, a flush or
  // the outermost EndBatchAppend; the record leaves the window at once.
  void Post() override;
  virtual void PostAndEdit();
  // Levels nest; a cancel discards what was collected since its level
  // began (everything, when the level began with nothing collected).
  void BeginBatchAppend(int32_t aCutoffSize);
  // "BeginBatchAppend was not called" outside batch append.
  void BatchPost();
  // Sends the collected records; a refused batch is dropped and raised.
  void FlushBatchAppend();
  void CancelBatchAppend();
  void EndBatchAppend();
  bool InBatchAppend() const noexcept { return dsBatchAppend > 0; }
  // The bytes collected so far; nil when none.
  const TnxMemoryStream* BatchAppendData() const noexcept { return dsBatchAppendData.get(); }
  // Into this dataset from aSrcTable, both of one session (10760 else).
  void CopyRecords(TnxDataset& aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize);
  void CopyRecordsEx(TnxDataset& aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize, bool aCheckValFields);
  void DeleteRecords();
  void LockTable(TnxLockType aLockType);
  void UnlockTable(TnxLockType aLockType);
  // Every table lock of the cursor, in one request.
  void UnlockTableAll();
  TnxLockPresent IsTableLocked(TnxLockType aLockType);
  // lpNotAtAll without a stored active record.
  TnxLockPresent IsRecordLocked();
  void GetAutoIncValue(uint32_t& aValue, bool aAllowCached);
  uint32_t GetAutoIncValue(bool aAllowCached = false);
  void SetAutoIncValue(uint32_t aValue);
  void GetStreamList(platform::TStringList& aStreams);
  void ReadStream(std::u16string_view aName, platform::TStream& aStream);
  // The engine's result instead of raising it.
  uint32_t ReadStreamEx(std::u16string_view aName, platform::TStream& aStream);
  void WriteStream(std::u16string_view aName, platform::TStream& aStream);
  void DeleteStream(std::u16string_view aName);

  // ---- provider ----
  static constexpr char16_t PSGetQuoteChar() noexcept { return u'"'; }
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() { return true; }
  // The database is active and in a transaction.
  bool PSInTransaction();
  void PSStartTransaction();
  void PSEndTransaction(bool aCommit);
  // Then First when active.
  void PSReset() override;

  // While positive, read-only fields may be written.
  int32_t dsIgnoreReadOnly = 0;

protected:
  using TDataSet::OpenCursor;
  // The descendant opens its engine cursor and loads the dictionary.
  virtual void OpenCursor() = 0;
  // Frees the engine cursor and forgets the dictionary.
  virtual void CloseEngineCursor();
  virtual void AfterCloseCursor() {}
  // The table's bookmark size for the cursor's index.
  virtual int32_t CalcBookmarkSize();
  // The engine's record ID for a buffer; null when it has none.
  virtual TnxRecID CursorRecID(TRecordBuffer aBuffer);
  // The engine cursor's key of a bookmark; an engine result.
  virtual uint32_t CursorBookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize, platform::TnxVariant& aKey);
  void SetAbstractCursor(TnxServerObjectPtr<TnxAbstractCursor> aCursor);
  virtual void LoadDictionary();
  virtual void ClearDictionary() noexcept;

  // ---- fetching ----
  virtual uint32_t CursorRecordGet(TnxLockType aLockType, TRecordBuffer aBuffer);
  virtual uint32_t CursorGetRecord(bool aFlipOrder, TnxLockType aLockType, TRecordBuffer aBuffer);
  // A filter timeout's handler: True ends the read. None here.
  virtual bool DoServerFilterTimeout() { return false; }
  TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) override;
  // With message reduction: a positioning announces the read that follows
  // it (one round trip for both), and a window fill with more than one free
  // place on a remote cursor reads its records in one batch.
  void PositionForFetch(int32_t aIndex, TGetMode aMode) override;
  int32_t GetNextRecords() override;
  int32_t GetPriorRecords() override;
  void SetCurrentRecord(int32_t aIndex) override;
  // With message reduction a move of more than one record past the window
  // reads the records it needs in one batch.
  void MoveByFetching(int32_t aRemaining) override;
  void MoveByDirectionEnded() noexcept override;
  void InternalFirst() override;
  void InternalLast() override;
  // 10021 for a bookmark of another length than the table's.
  void InternalGotoBookmark(const TBookmark& aBookmark) override;
  void InternalGotoBookmark(const void* aBookmark) override;
  void InternalSetToRecord(TRecordBuffer aBuffer) override;
  void Loaded() override;
  void Notification(platform::TComponent* aComponent, platform::TOperation aOperation) override;
  void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;
  // Before and after notifications: the operation in progress, and the
  // chained cursor options of one positioning removed afterwards.
  void DoAfterOpen() override;
  void DoBeforeCancel() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;
  void DoBeforeScroll() override;
  void DoAfterCancel() override;
  void DoAfterClose() override;
  void DoAfterDelete() override;
  void DoAfterEdit() override;
  void DoAfterInsert() override;
  void DoAfterPost() override;
  void DoAfterRefresh() override;
  void DoAfterScroll() override;
  // Raised for the dataset with the engine's code.
  void Check(uint32_t aResult) const;
  bool HasInternalState(TnxDataSetInternalState aState) const noexcept {
    return (dsInternalState & nxInternalState(aState)) != 0;
  }
  void IncludeState(TnxDataSetInternalState aState) noexcept { dsInternalState |= nxInternalState(aState); }
  void ExcludeState(TnxDataSetInternalState aState) noexcept {
    dsInternalState &= static_cast<TnxDataSetInternalStates>(~nxInternalState(aState));
  }

  void SetFieldsDescriptor(TnxFieldsDescriptor* aFieldsDescriptor) noexcept { dsFieldsDescriptor = aFieldsDescriptor; }
  TnxFieldsDescriptor* FieldsDescriptor() const noexcept { return dsFieldsDescriptor; }

  virtual void CreateFieldMappers();
  virtual void FreeFieldMappers() noexcept;
  virtual void CalcRecordLayout();
  virtual void BindDataFields(bool aBinding);
  // The buffer field access works on, by state; sets dsBlockReadCurrentError.
  virtual bool GetActiveRecordBuffer(TRecordBuffer& aBuffer);
  // The key buffer in dsSetKey, and the buffer of a block-read entry that
  // carries an error; none here (the index dataset has key buffers).
  virtual bool GetSetKeyBuffer(TRecordBuffer& aBuffer) {
    aBuffer = nullptr;
    return false;
  }
  virtual bool GetBlockReadBuffer(TRecordBuffer& aBuffer) {
    aBuffer = nullptr;
    return false;
  }
  TnxRecID RecIDOfBuffer(TRecordBuffer aBuffer);
  // Where a buffer's bookmark lies; in block reading the entry's, nil when
  // the batch has none or it is short.
  const uint8_t* BookmarkOfBuffer(TRecordBuffer aBuffer) const noexcept;

  // ---- editing ----
  virtual void PostRecord() { PostRecordEx(true); }
  virtual void PostRecordEx(bool aKeepLock);
  virtual void DoTableLock(TnxLockType aLockType, bool aAcquire);
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) override;
  // Runs aOperation with the cursor on the active record until it
  // succeeds, asking aErrorEvent what to do after a database error.
  void RunWithErrorEvent(const std::function<void()>& aOperation, const TErrorEvent& aErrorEvent);
  bool OptimisticLocks() const noexcept { return (dsOptions & nxDataSetOption(dsoOptimisticLocks)) != 0; }
  // The blob content written for engine field aField (0-based) of the
  // record being appended in batch append.
  TnxMemoryStream& BatchAppendBlob(int32_t aField);
  void FreeBatchAppendBlobs() noexcept { dsBatchAppendBlobs.clear(); }

  // ---- framework hooks ----
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& aBuffer) override;
  int32_t GetRecordSize() override { return dsRecordLength; }
  void InternalInitRecord(TRecordBuffer aBuffer) override;
  void ClearCalcFields(TRecordBuffer aBuffer) override;
  void GetBookmarkData(TRecordBuffer aBuffer, void* aData) override;
  void SetBookmarkData(TRecordBuffer aBuffer, const void* aData) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override;
  void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) override;
  // Also true for a descendant that lays out records without an engine
  // cursor.
  bool IsCursorOpen() override { return dsAbstractCursor != nullptr || dsFieldsDescriptor != nullptr; }
  void OpenCursor(bool aInfoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  const platform::TComponentClass* GetFieldClass(TFieldType aFieldType) override;
  // With dsoAddKeyAsVariantField, "_Key" joins the default fields.
  void CreateFields() override;
  void BindFields(bool aBinding) override;
  // A bookmark of the wrong length zero-fills the area and marks the
  // buffer as at end.
  void SetBookmarkBytes(TRecordBuffer aBuffer, const TBookmark& aBookmark);

  bool dsActiveRuntime = false;
  bool dsActiveDesigntime = false;
  bool dsDeactivating = false;
  int32_t dsTimeout = -1;
  TnxBaseSession* dsSession = nullptr;  // not owned; free notification
  std::u16string dsAliasName;
  // A component goes through its before-destruction step.
  struct CursorFree {
    void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
  };
  std::unique_ptr<TnxCursor, CursorFree> dsCursor;
  TnxServerObjectPtr<TnxAbstractCursor> dsAbstractCursor;
  TnxDataDictionary* ds_Dictionary = nullptr;            // the cursor's
  TnxBaseTableDescriptor* dsTableDescriptor = nullptr;  // the cursor's
  bool dsWriteOnly = false;
  bool dsInternalWriteOnly = false;
  bool dsFlipOrder = false;
  TnxDataSetInternalStates dsInternalState = 0;
  TnxDataSetInOperation dsInOperation = dioNone;
  bool dsInsideScroll = false;
  TnxDataSetOptions dsOptions = 0;
  TnxFieldsDescriptor* dsFieldsDescriptor = nullptr;  // not owned
  std::vector<TnxVclMapperMethod> dsMapperZirezToVcl, dsMapperVclToZirez;
  std::vector<int32_t> dsMapperFieldOffset, dsMapperFieldLength;
  std::vector<TnxBaseVclFieldMapper*> dsMappers;  // owned by dsMapperList
  std::vector<std::unique_ptr<TnxBaseVclFieldMapper>> dsMapperList;
  int32_t dsRecordLength = 0;
  int32_t dsOffsetBookmark = 0;
  int32_t dsOffsetCalcFlds = 0;
  int32_t dsOffsetRecInfos = 0;
  int32_t dsRecordBufferSize = 0;
  TnxPoolHandle dsRecordBufferPool{};
  TRecordBuffer dsOldValuesBuffer = nullptr;
  // The record a filter is testing (dsFilter); not owned.
  TRecordBuffer dsRecordToFilter = nullptr;
  // Block reading: the batch in hand and its current entry, whose result
  // field access reports in dsBlockReadCurrentError.
  TnxRecordGetBatchExOptions dsBlockReadOptions =
      static_cast<TnxRecordGetBatchExOptions>((1u << gboBlobs) | (1u << gboBookmarks));
  std::unique_ptr<TnxBatchStreamAccess> dsBlockReadAccess;
  TnxBatchStreamEntry dsBlockReadEntry;
  uint32_t dsBlockReadCurrentError = nxeOperationNotApplicable;
  // The batch in hand: entries in it, index of the current one, and
  // whether the engine reported the end after it.
  int32_t dsBlockReadCount = 0;
  int32_t dsBlockReadPos = 0;
  int32_t dsBlockReadTotalPos = 0;
  bool dsBlockReadEof = false;
  // Client-side defaults and rules of the layout; nil when it has none.
  std::unique_ptr<TnxDefaultValueHandler> dsDefaultValueHandler;
  std::unique_ptr<TnxValidationsHandler> dsValidationsHandler;
  TnxSpecialFieldsInfo* dsSFI = nullptr;  // one reference held
  // Batch append: nesting level, cut-off, the stream collected and, per
  // level, the stream size and record count when it began.
  int32_t dsBatchAppend = 0;
  int32_t dsBatchAppendCutoff = 0;
  std::vector<std::unique_ptr<TnxMemoryStream>> dsBatchAppendBlobs;  // per engine field
  std::unique_ptr<TnxMemoryStream> dsBatchAppendData;
  std::unique_ptr<TnxMemoryStream> dsBatchAppendSpare;  // a sent batch's memory, kept while batch append lasts
  std::vector<int64_t> dsBatchAppendStartOffset;
  std::vector<int32_t> dsBatchAppendRecordCount;
  // The records a move by a distance still has to read.
  int32_t dsMoveByDistance = 0;
  bool dsInsertSuccessful = false;

private:
  // The active record as the next entry of the batch-append stream.
  void AddToBatch(TRecordBuffer aBuffer);
  // Drops a session reference and its free notification.
  void ForgetSession() noexcept;
  void UseSession(TnxBaseSession* aValue);
  void StoreActive() noexcept;
  void BeforeOperation(TnxDataSetInOperation aOperation) noexcept;
  void AfterOperation(bool aRemoveChainedOptions) noexcept;
  void RemoveChainedCursorOptions() noexcept;
  bool InMultiRecordRead() const noexcept;
  // Whether a positioning may announce the read after it: message
  // reduction, no multi-record read, and no chained option other than
  // aAccepted set.
  bool MayHint(TnxAbstractCursorOption aAccepted, bool aBrowseOnly) const noexcept;
  // The batch path of CursorGetRecord; false when the read goes on one
  // record per request.
  bool CursorGetBatchRecord(bool aFlipOrder, TRecordBuffer aBuffer, uint32_t& aResult);
  // Record and bookmark of the current batch entry into aBuffer; 15522 for
  // an entry too short to hold them.
  uint32_t CopyBatchEntry(TRecordBuffer aBuffer) const noexcept;
  void EndBatch() noexcept;
  // Ends the batch of a window fill or move; unused entries leave the
  // engine cursor past the window.
  void EndMultiRecordRead() noexcept;

  bool HasMapper(int32_t aFieldNo) const noexcept {
    return aFieldNo >= 1 && aFieldNo < static_cast<int32_t>(dsMapperZirezToVcl.size()) &&
           dsMapperZirezToVcl[static_cast<size_t>(aFieldNo)] && dsMapperVclToZirez[static_cast<size_t>(aFieldNo)];
  }
};

// A key value: an empty text clears a field that holds no text (so an
// empty key part means "no value" rather than a conversion error); every
// other value is assigned as it is.
void SetFieldValueForKey(TField& aField, const platform::TnxVariant& aValue);

}  // namespace revurov
