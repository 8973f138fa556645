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
// - A read whose filter, evaluated here, times out goes on in batches of
//   8, 16, ... up to FilterClientBlockReadCount records; the engine cursor
//   is then set on the record found.
// - A batch entry is read only when it holds the record and a whole
//   bookmark (the record alone when a block read asks for no bookmarks);
//   a shorter one gives 15522, and a block read that meets one ends.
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

#include "client/component_ptr.h"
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

class TBlobField;
class TnxAbstractCursor;
class TnxBaseBlobStream;
class TnxFastStringListIC;
enum TnxAbstractCursorOption : uint8_t;
class TnxAbstractTaskInfo;
class TnxBaseSimpleExpressionFilterDescriptor;
class TnxBaseSqlFilterDescriptor;
class TnxBaseSession;
class TnxBaseTableDescriptor;
class TnxCursor;
class TnxDataDictionary;
class TnxDatabase;
class TnxDefaultValueHandler;
enum class TnxKeyByte : uint8_t;
class TnxFieldsDescriptor;
class TnxQuery;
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

// How a filter text reads: the framework's expression syntax, or an SQL
// condition.
enum TnxFilterType : uint8_t { ftSimple, ftSqlWhere };

// Make the descriptor a filter text becomes; nil when it cannot.
using TnxSimpleExpressionFilterClass = std::unique_ptr<TnxBaseSimpleExpressionFilterDescriptor> (*)(
    std::vector<uint8_t> aExpression, std::u16string aFilterText, int32_t aCodePage);
using TnxSqlFilterClass = std::unique_ptr<TnxBaseSqlFilterDescriptor> (*)(std::u16string aSqlText);
// Make the stream a dataset hands out for a blob field of its current
// record, by mode of the dataset: the normal one, one over a block-read
// batch, one collecting a record appended in batch, and the memo wrapper
// that takes the stream made for the field.
using TnxBlobStreamClass = std::unique_ptr<TnxBaseBlobStream> (*)(TField& aField, TBlobStreamMode aMode,
                                                                  bool aReadOrg, bool aCached);
using TnxBlockModeBlobStreamClass = std::unique_ptr<TnxBaseBlobStream> (*)(TField& aField, TBlobStreamMode aMode);
using TnxBatchAppendBlobStreamClass = std::unique_ptr<TnxBaseBlobStream> (*)(TField& aField, TBlobStreamMode aMode);
using TnxMemoBlobStreamClass = std::unique_ptr<TnxBaseBlobStream> (*)(
    TField& aField, std::unique_ptr<TnxBaseBlobStream> aStream, TBlobStreamMode aMode);
// The classes every dataset without its own uses (nil: the library's).
void nxSetDefaultSimpleExpressionFilterClass(TnxSimpleExpressionFilterClass aClass) noexcept;
void nxSetDefaultSqlFilterClass(TnxSqlFilterClass aClass) noexcept;

class TnxDataset;
// Asked when the engine gave up scanning for a filter; Cancel true ends
// the read with 15444, false scans on.
using TnxServerFilterTimeoutEvent = std::function<void(TnxDataset& aSender, bool& aCancel)>;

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
  // Starts the engine counting; aTaskInfo reports on the count and owns
  // the task. A failure to start raises.
  void RecordCountAsync(TnxServerObjectPtr<TnxAbstractTaskInfo>& aTaskInfo);
  // With message reduction no chained cursor option outlives the call,
  // also when it fails.
  void Resync(TResyncMode aMode) override;

  // ---- batch reads ----
  // With a filter evaluated here, the most records one client-filter read
  // asks for: batches start at up to 8 and double up to it; 0 or less
  // reads one record per request.
  int32_t FilterClientBlockReadCount() const noexcept { return dsFilterClientBlockReadCountMx; }
  void SetFilterClientBlockReadCount(int32_t aValue) noexcept;
  // Block reading: a positive size reads forward only, field access
  // straight from batches of about that many bytes; the size survives a
  // close. Set before opening, the open reads nothing and block reading
  // starts after it; set back to 0, the dataset goes to its first record.
  void SetBlockReadSize(int32_t aValue) override;
  // In block reading: the batches start again at the first record.
  void First() override;
  // What block reading asks for (blobs and bookmarks by default); True
  // when the set changed.
  TnxRecordGetBatchExOptions BlockReadOptions() const noexcept { return dsBlockReadOptions; }
  bool AddBlockReadOption(TnxRecordGetBatchExOption aOption) noexcept;
  bool RemoveBlockReadOption(TnxRecordGetBatchExOption aOption) noexcept;
  bool AddBlockReadOptions(TnxRecordGetBatchExOptions aOptions) noexcept;
  bool RemoveBlockReadOptions(TnxRecordGetBatchExOptions aOptions) noexcept;
  bool HasAnyBlockReadOptions(TnxRecordGetBatchExOptions aOptions) const noexcept {
    return (dsBlockReadOptions & aOptions) != 0;
  }
  bool HasAllBlockReadOptions(TnxRecordGetBatchExOptions aOptions) const noexcept {
    return (dsBlockReadOptions & aOptions) == aOptions;
  }
  // The storage code page of engine field aFieldNo (1-based); 0 without one.
  uint16_t FieldStorageCodePage(int32_t aFieldNo) const;

  // ---- filters and searches ----
  // Filter text, options, type and OnFilterRecord become filters of the
  // engine cursor, which evaluates them. Contract:
  // - A change on an active dataset posts a pending edit first and, when
  //   filtered with FilterResync, moves to the first record (or stays on
  //   the current one without FilterResyncDoesFirst); with message
  //   reduction the filter change and that read travel in one request.
  // - The same text, options and type again send nothing.
  // - A filter text that does not parse, or that the engine refuses, leaves
  //   the dataset filtered as it was.
  // - OnFilterRecord runs inside the engine's read in dsFilter, field reads
  //   coming from the record judged; an exception there ends that read
  //   with its code, and state and record are restored.
  // - A type other than ftSimple and ftSqlWhere, or a class that makes no
  //   descriptor, raises 12289 "FilterType not supported".
  TnxFilterType FilterType() const noexcept { return dsFilterType; }
  void SetFilterType(TnxFilterType aValue);
  void SetFilterText(std::u16string aValue) override;
  void SetFilterOptions(TFilterOptions aValue) override;
  void SetFiltered(bool aValue) override;
  void SetOnFilterRecord(TFilterRecordEvent aValue) override;
  bool FilterResync() const noexcept { return dsFilterResync; }
  void SetFilterResync(bool aValue) noexcept { dsFilterResync = aValue; }
  bool FilterResyncDoesFirst() const noexcept { return dsFilterResyncDoesFirst; }
  void SetFilterResyncDoesFirst(bool aValue) noexcept { dsFilterResyncDoesFirst = aValue; }
  // Milliseconds the engine scans for a filter before it asks
  // OnServerFilterTimeout.
  uint32_t FilterTimeout() const noexcept { return dsFilterTimeout; }
  void SetFilterTimeout(uint32_t aValue);
  const TnxServerFilterTimeoutEvent& OnServerFilterTimeout() const noexcept { return dsOnServerFilterTimeout; }
  void SetOnServerFilterTimeout(TnxServerFilterTimeoutEvent aValue) { dsOnServerFilterTimeout = std::move(aValue); }
  TnxSimpleExpressionFilterClass SimpleExpressionFilterClass() const noexcept { return dsSimpleExpressionFilterClass; }
  void SetSimpleExpressionFilterClass(TnxSimpleExpressionFilterClass aValue) noexcept {
    dsSimpleExpressionFilterClass = aValue;
  }
  TnxSqlFilterClass SqlFilterClass() const noexcept { return dsSqlFilterClass; }
  void SetSqlFilterClass(TnxSqlFilterClass aValue) noexcept { dsSqlFilterClass = aValue; }
  TLocateOptions LookupOptions() const noexcept { return dsLookupOptions; }
  void SetLookupOptions(TLocateOptions aValue) noexcept { dsLookupOptions = aValue; }
  // The engine's first record with those values (by the filter path, so
  // any field will do); a record deleted before it is read is searched
  // again, at most 100 times.
  bool Locate(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
              TLocateOptions aOptions) override;
  // The value of aResultFields (";" list: an array of values) in that
  // record, Null without one; the dataset does not move.
  platform::TnxVariant Lookup(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                              std::u16string_view aResultFields) override;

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

  // ---- blobs ----
  // Contract:
  // - A blob field is a data field of class TBlobField whose engine type is
  //   a blob type (10753 else); a nil argument is 9986.
  // - In block reading a blob that came with the batch is read from it: its
  //   number is an offset into the batch, and it and the length word before
  //   the content must lie inside the batch (15522 else).
  // - Marks by field name survive closing; the cursor gets the marks as a
  //   bitmap over the blob fields whenever they change or fields are bound.
  // - Open blob streams are detached before cancel, close and delete, and
  //   refused before edit, insert, post, refresh and scroll.
  std::unique_ptr<platform::TStream> CreateBlobStream(TField& aField, TBlobStreamMode aMode) override;
  void AddFileBlob(TField* aField, const std::u16string& aFileName);
  uint32_t AddFileBlobEx(TField* aField, const std::u16string& aFileName);
  // The whole blob in chunks of 524,288 bytes; a memory stream grows once
  // to the length the first chunk reports.
  void ReadBlobIntoStream(TField* aField, platform::TStream* aStream, bool aSnapshot, bool aReadOrg);
  uint32_t ReadBlobIntoStreamEx(TField* aField, platform::TStream* aStream, bool aSnapshot, bool aReadOrg);
  std::unique_ptr<TnxMemoryStream> ReadBlobAsStream(TField* aField, bool aSnapshot, bool aReadOrg);
  bool BlobMarked(TField& aField) const { return dsGetBlobMarked(aField); }
  void SetBlobMarked(TField& aField, bool aValue) { dsSetBlobMarked(aField, aValue); }
  bool dsGetBlobMarked(TField& aField) const;
  void dsSetBlobMarked(TField& aField, bool aValue);
  void MarkAllBlobs();
  void ClearMarkedBlobs();

  // Record-level blob operations for the blob streams and field classes.
  // A stored 0 counts as null.
  uint32_t GetBlobNr(TRecordBuffer aBuffer, TField& aField, TnxRecID& aRecID, TnxBlobNr& aBlobNr, bool& aIsNull);
  void SetBlobNr(TRecordBuffer aBuffer, TField& aField, TnxBlobNr aBlobNr);
  uint32_t EnsureBlob(TRecordBuffer aBuffer, TField& aField, TnxRecID& aRecID, TnxBlobNr& aBlobNr);
  // 9998 for a length outside the engine's 32-bit range, or a non-zero
  // length of a null field.
  uint32_t TruncateBlob(TRecordBuffer aBuffer, TField& aField, int64_t aLength);
  uint32_t FreeBlob(TRecordBuffer aBuffer, TField& aField);
  int32_t GetBlobFieldIndex(const TField& aField) const noexcept;
  // Raises a non-zero result for the field.
  void CheckFieldResult(const TField& aField, uint32_t aResult) const;
  bool IsBlobField(const TField& aField) const noexcept;
  // In block reading: whether the batch in hand carries aField's blob.
  bool BlobInBatch(const TField& aField) const noexcept;
  // The content of a blob that came with the batch, checked against the
  // batch's bounds: 15522 when it does not lie inside.
  uint32_t BatchBlob(TnxBlobNr aOffset, const uint8_t*& aData, int32_t& aLength) const noexcept;
  // Re-reads the record of aBuffer without a lock into aTarget.
  uint32_t RereadRecord(TRecordBuffer aBuffer, TRecordBuffer aTarget);

  // ---- provider ----
  static constexpr char16_t PSGetQuoteChar() noexcept { return u'"'; }
  // A query on this dataset's database runs aSQL with each "?" outside
  // quoted sections and comments numbered as :P1, :P2, ... and given the
  // values of aParams; the answer is its rows affected. The forms with a
  // result set hand the open query to the caller (aResultSet may be nil:
  // the query is freed).
  int32_t PSExecuteStatement(std::u16string_view aSQL, const TParams& aParams);
  int32_t PSExecuteStatement(std::u16string_view aSQL, const TParams& aParams,
                             TnxComponentPtr<TnxQuery>* aResultSet);
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() { return true; }
  // The database is active and in a transaction.
  bool PSInTransaction();
  void PSStartTransaction();
  void PSEndTransaction(bool aCommit);
  // Then First when active.
  void PSReset() override;
  // A library error keeps its code in the update error.
  std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception_ptr& aError,
                                                     const EUpdateError* aPrev) override;

  // While positive, read-only fields may be written.
  int32_t dsIgnoreReadOnly = 0;

protected:
  using TDataSet::OpenCursor;
  // The descendant opens its engine cursor and loads the dictionary.
  virtual void OpenCursor() = 0;
  // Frees the engine cursor and forgets the dictionary.
  virtual void CloseEngineCursor();
  virtual void AfterCloseCursor() {}
  // The index dataset's key buffers, allocated after the record layout and
  // freed at the close; nothing here.
  virtual void AllocKeyBuffers() {}
  virtual void FreeKeyBuffers() noexcept {}
  // Puts the master's range in force at the open; false: none here.
  virtual bool ApplyMasterRange(bool) { return false; }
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
  // A filter timeout's handler: True ends the read.
  virtual bool DoServerFilterTimeout();
  // ---- filters ----
  virtual void ActivateFilters();
  virtual void DeactivateFilters();
  virtual TnxSimpleExpressionFilterClass GetSimpleExpressionFilterDescriptorClass();
  virtual TnxSqlFilterClass GetSqlFilterDescriptorClass();
  // Positions the engine cursor on the first record with the values; with
  // aSyncCursor false the record is also read into the spare buffer. False
  // when there is none.
  virtual bool LocateRecord(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                            bool aSyncCursor, TLocateOptions aOptions);
  bool FindRecord(bool aRestart, bool aGoForward) override;
  // At opening, after the record layout.
  void InstallFiltersOnOpen();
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
  // With message reduction the prior records come in one batch when at
  // least two window places are free.
  int32_t DoMoveBy(int32_t aCount) override;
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
  // The keys a queued-key block read sends next, from queue position
  // aFrom on; false for a dataset without a key queue.
  virtual bool QueuedKeysForBatch(int32_t /*aFrom*/, std::vector<TnxKeyByte*>& /*aKeys*/) { return false; }
  // The queue position of the block-read entry in hand; -1 outside a
  // queued-key block read.
  int32_t BlockReadQueuedKeyIndex() const noexcept;
  TnxRecID RecIDOfBuffer(TRecordBuffer aBuffer);
  // The next record of a block read: from the batch in hand, else from a
  // new batch; the window is cleared at the end.
  void BlockReadNext() override;
  // Ends the batch and, in block reading, reads again from the start.
  void BlockReadRestart();
  // Where a buffer's bookmark lies; in block reading the entry's, nil when
  // the batch has none or it is short.
  const uint8_t* BookmarkOfBuffer(TRecordBuffer aBuffer) const noexcept;

  // ---- blobs ----
  // The stream classes CreateBlobStream makes; a transliterating memo
  // field's stream is wrapped in the memo class.
  virtual TnxBlobStreamClass GetBlobStreamClass();
  virtual TnxBlockModeBlobStreamClass GetBlockModeBlobStreamClass();
  virtual TnxBatchAppendBlobStreamClass GetBatchAppendBlobStreamClass();
  virtual TnxMemoBlobStreamClass GetMemoBlobStreamClass();

  // ---- editing ----
  virtual void PostRecord() { PostRecordEx(true); }
  virtual void PostRecordEx(bool aKeepLock);
  virtual void DoTableLock(TnxLockType aLockType, bool aAcquire);
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) override;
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
  // The block-read size asked for, kept while closed.
  int32_t dsBlockReadSize = 0;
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
  // A queued-key block read: the keys sent so far, and the queue position
  // of the batch in hand's first entry (-1: the batch came otherwise).
  int32_t dsBlockReadQueuedKeyPos = 0;
  int32_t dsBlockReadQueuedKeyBase = -1;
  // The options the batch in hand (or the spare) was asked with.
  TnxRecordGetBatchExOptions dsBlockReadAsked = 0;
  // An ended batch's access, whose memory takes the next batch asked with
  // the same options: no fresh pages per batch. Freed with the cursor.
  std::unique_ptr<TnxBatchStreamAccess> dsSpareBatchAccess;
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
  bool dsFillFailedOnOpen = false;
  bool dsFilterResync = true;
  bool dsFilterResyncDoesFirst = true;
  TnxFilterType dsFilterType = ftSimple;
  TnxSimpleExpressionFilterClass dsSimpleExpressionFilterClass = nullptr;
  TnxSqlFilterClass dsSqlFilterClass = nullptr;
  // The engine's handles of the expression and the callback filter; 0:
  // none.
  TnxFilterID dsExprFilter = 0;
  TnxFilterID dsFuncFilter = 0;
  uint32_t dsFilterTimeout = 500;
  TnxServerFilterTimeoutEvent dsOnServerFilterTimeout;
  TLocateOptions dsLookupOptions = 0;
  // A filter change read the first record with it: the next positioning
  // on first is done.
  bool dsFilterChainPositioned = false;
  // Within Locate: a record deleted before its exact read raises 8708.
  bool dsLocating = false;
  // Client-filter reads: the largest batch, and the next batch's size.
  int32_t dsFilterClientBlockReadCountMx = 0;
  int32_t dsFilterClientBlockReadCountCr = 0;
  bool dsInsertSuccessful = false;
  // The open blob streams, linked through the streams.
  TnxBaseBlobStream* dsBlobStreamsHead = nullptr;
  TnxBaseBlobStream* dsBlobStreamsTail = nullptr;
  std::vector<TBlobField*> dsBlobFields;
  std::unique_ptr<TnxFastStringListIC> dsMarkedBlobsByFieldName;
  std::shared_ptr<TnxMarkedBlobsByBlobIdx> dsMarkedBlobsByBlobIdx;

  // The blob cancel when an edit ends: the blob fields written since.
  std::vector<TBlobField*> ModifiedBlobFields() const;
  void MarkBlobFieldsUnmodified() noexcept;
  void CloseBlob(TField& aField) override;
  void FreeFieldBuffers() override;
  void CollectBlobFields(bool aBinding);
  void DetachBlobStreams() noexcept;
  // "All BLOB streams must be freed before executing this operation".
  void CheckNoBlobStreams() const;
  void SendMarkedBlobs();

private:
  friend class TnxBaseBlobStream;
  friend class TnxBlobStream;
  friend class TnxMemoBlobStream;
  friend class TnxMemoField;
  friend class TnxBlockModeBlobStream;
  friend class TnxBatchAppendBlobStream;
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
  // One record per request; a filter that times out here switches to a
  // client-filter read.
  uint32_t CursorGetSingleRecord(bool aFlipOrder, TnxLockType aLockType, TRecordBuffer aBuffer);
  // Reads batches until a record passes the filter and positions the
  // engine cursor on it.
  uint32_t ClientFilterRead(bool aFlipOrder, TRecordBuffer aBuffer);
  // A filter evaluated here and client-filter batches allowed.
  bool ClientFilterApplies();
  void ResetClientFilterBatchSize() noexcept;
  // One step of BlockReadNext.
  void BlockReadStep();
  // 0 when the block-read entry holds its record, and its bookmark when
  // the batch carries bookmarks; else 15522.
  uint32_t BlockReadEntryFits() const noexcept;
  // The batch path of CursorGetRecord; false when the read goes on one
  // record per request.
  bool CursorGetBatchRecord(bool aFlipOrder, TRecordBuffer aBuffer, uint32_t& aResult);
  // Record and bookmark of the current batch entry into aBuffer; 15522 for
  // an entry too short to hold them.
  uint32_t CopyBatchEntry(TRecordBuffer aBuffer) const noexcept;
  void EndBatch() noexcept;
  // The spare access when it was made for aOptions, else none; the next
  // batch is asked with aOptions.
  std::unique_ptr<TnxBatchStreamAccess> TakeSpareBatch(TnxRecordGetBatchExOptions aOptions) noexcept;
  // Ends the batch of a window fill or move; unused entries leave the
  // engine cursor past the window.
  void EndMultiRecordRead() noexcept;
  // True while an open's window fill waits for the first real state
  // (then a window of several records is read in one batch).
  bool DelayFillOnOpen() noexcept;
  void FillDelayedOnOpen();
  // A delayed fill fails after the framework's open: the open fails as a
  // whole, as an undelayed one does.
  void CloseAfterFailedFill() noexcept;


  // The expression filter for a text; an empty text removes it.
  void InstallExpressionFilter(TnxFilterType aType, const std::u16string& aText, TFilterOptions aOptions,
                               bool aActivate);
  void InstallCallbackFilter(bool aHandler, bool aActivate);
  static bool FilterRecordCallback(void* aCookie, const uint8_t* aRecord);
  bool FilterRecord(const uint8_t* aRecord);
  void ChangeFilter(TnxFilterType aType, std::u16string aText, TFilterOptions aOptions);
  // First or Resync with no mode, as FilterResyncDoesFirst says.
  void ResyncAfterFilterChange(bool aChained);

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
