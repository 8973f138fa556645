// The dataset's editing, posting, record and table locks, batch append,
// copying and deleting all records, auto-increment values, table streams
// and the provider operations.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "client/database.h"
#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "dictionary/default_value_engines.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/shared_infos.h"
#include "dictionary/validation_engines.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

namespace {

constexpr char16_t SOptimisticNeedsField[] = u"A RecRev or LSN field is required for optimistic locking";
constexpr char16_t SRecordDeletedOrMoved[] =
    u"Couldn't perform the edit because another user deleted or moved the record.";
constexpr char16_t SBatchAppendNotBegun[] = u"BeginBatchAppend was not called";
constexpr char16_t SBatchEntryTooLarge[] = u"The record with its BLOBs does not fit into a batch-append entry";
constexpr char16_t SDifferentSessions[] = u"Objects are not owned by the same session.";

// Category 34: at either end, deleted, no current record, not found.
bool IsPositionResult(uint32_t aResult) noexcept { return aResult >= 8704 && aResult <= 8959; }

// One cursor option for one call, taken off again however the call ends.
class TCursorOptionScope {
public:
  // With aSet false no cursor is kept, so neither the constructor nor the destructor touches any
  // option. With it true the option is taken off when the scope ends, also when the guarded call
  // throws.
  TCursorOptionScope(TnxAbstractCursor* aCursor, TnxAbstractCursorOption aOption, bool aSet) noexcept
      : osCursor(aSet ? aCursor : nullptr), osOption(aOption) {
    if (osCursor) osCursor->AddCursorOption(osOption);
  }
  ~TCursorOptionScope() {
    if (osCursor) osCursor->RemoveCursorOption(osOption);
  }
  TCursorOptionScope(const TCursorOptionScope&) = delete;
  TCursorOptionScope& operator=(const TCursorOptionScope&) = delete;

private:
  TnxAbstractCursor* osCursor;
  TnxAbstractCursorOption osOption;
};

// Header of a batch-append stream: the record count is kept little-endian at byte 4, and the
// header is zeroed when a stream starts. Entries begin at byte 8.
constexpr int64_t kBatchHeaderSize = 8;
// The stream's capacity follows the cut-off, within reason: a huge cut-off
// must not reserve memory the batch may never use.
constexpr int64_t kMaxInitialBatchCapacity = 64 << 20;

}  // namespace

// ---- editing ----

void TnxDataset::InternalEdit() {
  // A write-only dataset reads no records, so there is no current record to edit.
  if (dsInternalWriteOnly) throw EnxDatabaseError(this, nxeNoCurrentRecord);
  // Optimistic locking reads the record without a lock and relies on a RecRev or ModifyLSN field
  // (index below zero means absent) to detect later changes. Otherwise the reread takes a write
  // lock that lasts until post or cancel.
  if (OptimisticLocks()) {
    if (!dsSFI || (dsSFI->sfiFields[sftRecRev] < 0 && dsSFI->sfiFields[sftModifyLSN] < 0))
      throw EnxDatabaseError(this, nxeCapabilityNotSupported, SOptimisticNeedsField);
    Check(CursorRecordGet(nxltNoLock, ActiveBuffer()));
  } else {
    Check(CursorRecordGet(nxltWriteLock, ActiveBuffer()));
  }
}

void TnxDataset::InternalPost() { PostRecordEx(false); }

// aKeepLock keeps a write lock after posting: an edit passes !aKeepLock as the release flag to
// RecordModify, and an insert asks for nxltWriteLock.
void TnxDataset::PostRecordEx(bool aKeepLock) {
  // The base post runs first; if it throws, nothing is sent to the cursor.
  TDataSet::InternalPost();
  TRecordBuffer buffer = ActiveBuffer();
  if (State() == dsEdit) {
    // Modify-time defaults are filled in before validation, so the validator sees them along with
    // the old values saved at edit time.
    if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesModify(buffer);
    if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(dsOldValuesBuffer, buffer);
    uint32_t result = 0;
    {
      // The scope closes before the result is checked, so the option is gone even when Check
      // throws.
      TCursorOptionScope sync(dsAbstractCursor.get(), acoRecordModifyFollowedBySync, ClientMessageReduction());
      result = dsAbstractCursor->RecordModify(buffer, !aKeepLock, nullptr);
    }
    // Under optimistic locking, a record deleted or lost since it was read is reported as
    // deleted-or-moved, with its own message.
    if (OptimisticLocks() && (result == nxeRecordDeleted || result == nxeNoCurrentRecord))
      throw EnxDatabaseError(this, nxeRecordDeletedOrMoved, SRecordDeletedOrMoved);
    Check(result);
  } else if (State() == dsInsert) {
    if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(nullptr, buffer);
    {
      // A write-only dataset skips the record read that would follow the insert.
      TCursorOptionScope get(dsAbstractCursor.get(), acoRecordInsertFollowedByRecordGet, !dsInternalWriteOnly);
      Check(dsAbstractCursor->RecordInsert(aKeepLock ? nxltWriteLock : nxltNoLock, buffer, nullptr));
    }
    IncludeState(dsiInsertSuccessful);
  }
  MarkBlobFieldsUnmodified();
}

void TnxDataset::InternalAddRecord(TRecordBuffer aBuffer, bool) {
  TCursorOptionScope get(dsAbstractCursor.get(), acoRecordInsertFollowedByRecordGet, !dsInternalWriteOnly);
  Check(dsAbstractCursor->RecordInsert(nxltNoLock, aBuffer, nullptr));
}

// Only an edit holds a lock on the cursor; cancelling an insert or a key edit sends nothing.
void TnxDataset::InternalCancel() {
  if (State() != dsEdit || !dsAbstractCursor) return;
  uint32_t result = 0;
  // Blobs written during the edit are dropped with the lock.
  const bool cancelBlobs =
      (dsAbstractCursor->Capabilities() & (1u << accCancelBlobs)) && !ModifiedBlobFields().empty();
  {
    // The read that follows the release is skipped while the dataset is being destroyed.
    TCursorOptionScope get(dsAbstractCursor.get(), acoLockReleaseFollowedByRecordGet,
                           ClientMessageReduction() && !IsDestroying());
    result = dsAbstractCursor->RecordLockRelease(false, cancelBlobs);
  }
  MarkBlobFieldsUnmodified();
  // Optimistic edits held no lock, so a record that is already gone is not an error on cancel.
  if (OptimisticLocks() && (result == nxeRecordDeleted || result == nxeNoCurrentRecord)) result = 0;
  // While deactivating, a failed release is dropped so the close can go on.
  if (!dsDeactivating) Check(result);
}

void TnxDataset::InternalDelete() {
  if (dsInternalWriteOnly) return;
  uint32_t result = 0;
  {
    TCursorOptionScope sync(dsAbstractCursor.get(), acoRecordDeleteFollowedBySync, ClientMessageReduction());
    result = dsAbstractCursor->RecordDelete(nullptr, 0);
  }
  // Someone else deleted it already: what the caller wanted.
  if (result != 0 && !IsPositionResult(result)) Check(result);
  // If the dataset is still in edit state, the active buffer is reset to an empty record.
  if (State() == dsEdit && ActiveBuffer()) InternalInitRecord(ActiveBuffer());
}

// During a batch append, inserts are collected in the batch stream; edits still post through the
// base path.
void TnxDataset::Post() {
  if (dsBatchAppend > 0 && State() != dsEdit)
    BatchPost();
  else
    TDataSet::Post();
}

// Posts and stays in edit on the same record. It does nothing during a batch append or in browse
// mode, and in set-key state it only writes the fields into the record.
void TnxDataset::PostAndEdit() {
  if (dsBatchAppend > 0) return;
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey) return;
  UpdateRecord();
  if (state == dsSetKey) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // Both exits reset dsInOperation and remove the chained cursor options, whether the post
  // succeeds or throws.
  dsInOperation = dioPostAndEdit;
  try {
    CheckOperation([this] { PostRecord(); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsEdit);
    // Rereads the posted record, so the window shows what was stored, including server-side
    // changes.
    Resync(rmExact);
    DoAfterPost();
    DoBeforeEdit();
    RemoveChainedCursorOptions();
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    // The record as it now stands is what later changes compare with.
    if (!dsOldValuesBuffer) dsOldValuesBuffer = AllocRecordBuffer();
    // The whole buffer size is copied, not only the record length, so everything kept after the
    // record is saved as well.
    std::memcpy(dsOldValuesBuffer, ActiveBuffer(), static_cast<size_t>(dsRecordBufferSize));
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
  } catch (...) {
    dsInOperation = dioNone;
    RemoveChainedCursorOptions();
    throw;
  }
  dsInOperation = dioNone;
  RemoveChainedCursorOptions();
}

// ---- batch append ----

void TnxDataset::BeginBatchAppend(int32_t aCutoffSize) {
  CheckBiDirectional();
  // Batch appends nest. Each level saves the stream size and record count at its start so
  // CancelBatchAppend can roll back to them. Example: starting a level with a 120-byte stream
  // holding 3 records stores 120 and 3.
  ++dsBatchAppend;
  dsBatchAppendStartOffset.resize(static_cast<size_t>(dsBatchAppend), 0);
  dsBatchAppendRecordCount.resize(static_cast<size_t>(dsBatchAppend), 0);
  if (dsBatchAppendData) {
    dsBatchAppendStartOffset.back() = dsBatchAppendData->GetSize();
    dsBatchAppendRecordCount.back() = platform::LoadLE<int32_t>(dsBatchAppendData->ByteArray() + 4);
  }
  // One cut-off serves all levels; the latest BeginBatchAppend sets it.
  dsBatchAppendCutoff = aCutoffSize;
  // A smaller cut-off than the data already collected sends it at once.
  if (dsBatchAppendData && dsBatchAppendData->GetSize() > dsBatchAppendCutoff) FlushBatchAppend();
}

// Gives a lazily created stream for the field, filled by the caller, which AddToBatch copies after
// the record.
TnxMemoryStream& TnxDataset::BatchAppendBlob(int32_t aField) {
  if (aField < 0 || !dsFieldsDescriptor || aField >= dsFieldsDescriptor->FieldCount())
    throw EnxDatabaseError(this, nxeInvalidParameter);
  if (dsBatchAppendBlobs.size() < static_cast<size_t>(dsFieldsDescriptor->FieldCount()))
    dsBatchAppendBlobs.resize(static_cast<size_t>(dsFieldsDescriptor->FieldCount()));
  std::unique_ptr<TnxMemoryStream>& blob = dsBatchAppendBlobs[static_cast<size_t>(aField)];
  if (!blob) blob = std::make_unique<TnxMemoryStream>();
  return *blob;
}

// Entry layout: a 4-byte length, the record bytes, then a 4-byte length and data for each
// non-empty blob. Each blob field in the copied record gets the 64-bit stream offset of its length
// prefix.
void TnxDataset::AddToBatch(TRecordBuffer aBuffer) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  const int64_t recordLength = dsRecordLength;
  // Every size is checked before a byte is written: a refused record leaves
  // the collected batch as it was.
  int64_t entrySize = recordLength;
  for (const auto& blob : dsBatchAppendBlobs) {
    if (!blob || blob->GetSize() == 0) continue;
    if (blob->GetSize() > kInt32Max) throw EnxDatabaseError(this, nxeBlobTooLarge, SBatchEntryTooLarge);
    entrySize += 4 + blob->GetSize();
  }
  // With no stream yet, the first entry will follow the 8-byte header. Example: record length 100
  // and one 10-byte blob give entrySize 114; the entry starts at 8, the blob prefix at 112, and
  // the stream ends at 126.
  const int64_t start = dsBatchAppendData ? dsBatchAppendData->GetSize() : kBatchHeaderSize;
  const int32_t count = dsBatchAppendData ? platform::LoadLE<int32_t>(dsBatchAppendData->ByteArray() + 4) : 0;
  // Blob offsets are read as 32-bit values by the server, and the whole
  // stream travels as one request.
  if (entrySize > kInt32Max || start + 4 + entrySize > kInt32Max || count == std::numeric_limits<int32_t>::max())
    throw EnxDatabaseError(this, nxeRecordTooLarge, SBatchEntryTooLarge);

  if (!dsBatchAppendData) {
    // The stream is sent once an entry takes it past the cut-off: room for
    // that entry too spares a copy of the whole batch.
    const int64_t wanted = std::clamp<int64_t>(int64_t(dsBatchAppendCutoff) + 4 + entrySize,
                                               kBatchHeaderSize + 4 + entrySize, kMaxInitialBatchCapacity);
    // The stream kept by the last flush is reused when there is one.
    std::unique_ptr<TnxMemoryStream> stream = std::move(dsBatchAppendSpare);
    if (!stream) stream = std::make_unique<TnxMemoryStream>();
    stream->SetSize(0);
    if (stream->Capacity() < wanted) stream->SetCapacity(wanted);
    // The zeroed header starts the record count at 0.
    std::memset(stream->WriteSpace(kBatchHeaderSize), 0, kBatchHeaderSize);
    dsBatchAppendData = std::move(stream);
  }
  TnxMemoryStream& stream = *dsBatchAppendData;
  // Growing by what one entry needs would copy the batch for every entry.
  if (stream.GetSize() + 4 + entrySize > stream.Capacity())
    stream.SetCapacity(std::max(2 * stream.Capacity(), stream.GetSize() + 4 + entrySize));
  uint8_t* entry = stream.WriteSpace(4 + entrySize);
  platform::StoreLE<int32_t>(entry, static_cast<int32_t>(entrySize));
  uint8_t* record = entry + 4;
  std::memcpy(record, aBuffer, static_cast<size_t>(recordLength));
  int64_t at = start + 4 + recordLength;
  uint8_t* part = record + recordLength;
  for (size_t field = 0; field < dsBatchAppendBlobs.size(); ++field) {
    const auto& blob = dsBatchAppendBlobs[field];
    if (!blob || blob->GetSize() == 0) continue;
    const auto fieldNo = static_cast<int32_t>(field);
    // The offset is written into the copy in the stream; the caller's buffer is left unchanged.
    platform::StoreLE<uint64_t>(record + dsFieldsDescriptor->FieldDescriptor(fieldNo)->Offset(),
                                static_cast<uint64_t>(at));
    dsFieldsDescriptor->SetRecordFieldNull(fieldNo, record, false);
    const int64_t length = blob->GetSize();
    platform::StoreLE<int32_t>(part, static_cast<int32_t>(length));
    std::memcpy(part + 4, blob->Memory(), static_cast<size_t>(length));
    part += 4 + length;
    at += 4 + length;
  }
  // The count goes up only after the whole entry is in place.
  platform::StoreLE<int32_t>(stream.ByteArray() + 4, count + 1);
}

void TnxDataset::BatchPost() {
  CheckBiDirectional();
  CheckActive();
  if (dsBatchAppend <= 0) throw EnxDatabaseError(this, SBatchAppendNotBegun);
  if (State() != dsInsert) {
    TDataSet::Post();
    return;
  }
  UpdateRecord();
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  TRecordBuffer buffer = ActiveBuffer();
  if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(nullptr, buffer);
  AddToBatch(buffer);
  // The new record leaves the window without a read: the records around
  // it stay as they were shown.
  if (FRecordCount > 0) {
    // The inserted buffer is moved to the end and dropped by lowering the count. Example: 5
    // records with active 2 leave 4, and active stays 2; with active 4, it becomes 3.
    MoveBuffer(FActiveRecord, FRecordCount - 1);
    --FRecordCount;
    if (FActiveRecord >= FRecordCount) FActiveRecord = FRecordCount > 0 ? FRecordCount - 1 : 0;
  }
  CursorPosChanged();
  if (FRecordCount == 0) {
    FBOF = true;
    FEOF = true;
  }
  FreeFieldBuffers();
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
  DoAfterPost();
  // The check runs after the record is added, so a sent batch can pass the cut-off by one entry.
  if (dsBatchAppendData && dsBatchAppendData->GetSize() > dsBatchAppendCutoff) FlushBatchAppend();
}

void TnxDataset::FlushBatchAppend() {
  CheckBiDirectional();
  if (!dsBatchAppendData) return;
  // Kept for a later flush while there is no cursor to take it.
  CheckActive();
  // The batch leaves the dataset before it is sent, so after a failed send its records are no
  // longer held.
  std::unique_ptr<TnxMemoryStream> batch = std::move(dsBatchAppendData);
  // Zeroed start offsets mark every open level as starting with nothing collected, so a later
  // cancel drops the whole new stream.
  std::fill(dsBatchAppendStartOffset.begin(), dsBatchAppendStartOffset.end(), 0);
  std::fill(dsBatchAppendRecordCount.begin(), dsBatchAppendRecordCount.end(), 0);
  batch->SetPosition(0);
  const uint32_t result = dsAbstractCursor->RecordInsertBatch(*batch);
  // Its memory serves the next batch of this batch append: fresh pages for
  // every batch cost more than the copy of its records.
  if (dsBatchAppend > 0) dsBatchAppendSpare = std::move(batch);
  Check(result);
}

void TnxDataset::EndBatchAppend() {
  CheckBiDirectional();
  // An inner level just drops its saved start; only the outermost end sends the batch.
  --dsBatchAppend;
  if (dsBatchAppend > 0) {
    dsBatchAppendStartOffset.resize(static_cast<size_t>(dsBatchAppend));
    dsBatchAppendRecordCount.resize(static_cast<size_t>(dsBatchAppend));
    return;
  }
  dsBatchAppend = 0;
  dsBatchAppendStartOffset.clear();
  dsBatchAppendRecordCount.clear();
  // The spare goes first, and with dsBatchAppend at zero the flush keeps none.
  dsBatchAppendSpare.reset();
  FlushBatchAppend();
}

// The outermost cancel drops everything not yet sent; an inner one cuts the stream back to its
// saved start. Records already flushed stay inserted.
void TnxDataset::CancelBatchAppend() {
  --dsBatchAppend;
  if (dsBatchAppend <= 0) {
    dsBatchAppend = 0;
    dsBatchAppendData.reset();
    dsBatchAppendSpare.reset();
    dsBatchAppendStartOffset.clear();
    dsBatchAppendRecordCount.clear();
    return;
  }
  // After the decrement, the level count indexes the saved entry of the level being cancelled.
  // Example: with two levels, index 1 is read and the vectors shrink to 1.
  const auto level = static_cast<size_t>(dsBatchAppend);
  const int64_t start = dsBatchAppendStartOffset[level];
  const int32_t count = dsBatchAppendRecordCount[level];
  dsBatchAppendStartOffset.resize(level);
  dsBatchAppendRecordCount.resize(level);
  if (!dsBatchAppendData) return;
  // A level that began with nothing collected (none yet, or just flushed)
  // owns the whole stream: it goes, header and all.
  if (start < kBatchHeaderSize) {
    dsBatchAppendData.reset();
    return;
  }
  dsBatchAppendData->SetSize(start);
  platform::StoreLE<int32_t>(dsBatchAppendData->ByteArray() + 4, count);
}

// ---- copying and deleting all records ----

void TnxDataset::CopyRecords(TnxDataset& aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize) {
  CheckBiDirectional();
  CheckBrowseMode();
  aSrcTable.CheckBrowseMode();
  // The source cursor copies straight into this one, which needs both datasets in one session.
  if (aSrcTable.GetSession() != GetSession())
    throw EnxDatabaseError(this, nxeDifferentSessions, SDifferentSessions);
  Check(aSrcTable.dsAbstractCursor->CopyRecords(dsAbstractCursor.get(), aCopyBLOBs ? nxbcmCopyFull : nxbcmNoCopy,
                                                aMaxTransSize));
  // Resync shows the copied records in the window.
  Resync(0);
}

void TnxDataset::CopyRecordsEx(TnxDataset& aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize,
                               bool aCheckValFields) {
  CheckBiDirectional();
  CheckBrowseMode();
  aSrcTable.CheckBrowseMode();
  if (aSrcTable.GetSession() != GetSession())
    throw EnxDatabaseError(this, nxeDifferentSessions, SDifferentSessions);
  Check(aSrcTable.dsAbstractCursor->CopyRecordsEx(
      dsAbstractCursor.get(), aCopyBLOBs ? nxbcmCopyFull : nxbcmNoCopy, aMaxTransSize, aCheckValFields));
  Resync(0);
}

void TnxDataset::DeleteRecords() {
  // A pending insert or key edit is abandoned rather than posted.
  if (State() == dsInsert || State() == dsSetKey) Cancel();
  CheckBiDirectional();
  CheckBrowseMode();
  if (dsInternalWriteOnly) return;
  DoBeforeScroll();
  try {
    Check(dsAbstractCursor->DeleteRecords());
    ClearBuffers();
    // The window is refilled from the first record, and BOF is set.
    InternalFirst();
    if (GetNextRecord()) GetNextRecords();
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
  } catch (...) {
    // dsInsideScroll is cleared on both paths.
    dsInsideScroll = false;
    throw;
  }
  dsInsideScroll = false;
}

// ---- locks ----

void TnxDataset::DoTableLock(TnxLockType aLockType, bool aAcquire) {
  Check(aAcquire ? dsAbstractCursor->TableLockAcquire(aLockType)
                 : dsAbstractCursor->TableLockRelease(aLockType, false));
}

void TnxDataset::LockTable(TnxLockType aLockType) {
  CheckActive();
  DoTableLock(aLockType, true);
}

void TnxDataset::UnlockTable(TnxLockType aLockType) {
  CheckActive();
  DoTableLock(aLockType, false);
}

// nxltNoLock together with the all flag releases every table lock this cursor holds.
void TnxDataset::UnlockTableAll() {
  CheckActive();
  Check(dsAbstractCursor->TableLockRelease(nxltNoLock, true));
}

TnxLockPresent TnxDataset::IsTableLocked(TnxLockType aLockType) {
  CheckActive();
  TnxLockPresent present = lpNotAtAll;
  Check(dsAbstractCursor->TableIsLocked(aLockType, present));
  return present;
}

TnxLockPresent TnxDataset::IsRecordLocked() {
  CheckBiDirectional();
  CheckActive();
  // An inserted record is not stored yet: nothing can lock it.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return lpNotAtAll;
  // The cursor is moved to the active record before asking about its lock.
  UpdateCursorPos();
  TnxLockPresent present = lpNotAtAll;
  Check(dsAbstractCursor->RecordIsLocked(nxltWriteLock, present));
  return present;
}

// ---- auto-increment and table streams ----

void TnxDataset::GetAutoIncValue(uint32_t& aValue, bool aAllowCached) {
  CheckActive();
  Check(dsAbstractCursor->AutoIncGet(aValue, aAllowCached));
}

// Throws on failure, so the returned value is always one the cursor gave.
uint32_t TnxDataset::GetAutoIncValue(bool aAllowCached) {
  uint32_t value = 0;
  GetAutoIncValue(value, aAllowCached);
  return value;
}

void TnxDataset::SetAutoIncValue(uint32_t aValue) {
  CheckActive();
  Check(dsAbstractCursor->AutoIncSet(aValue));
}

void TnxDataset::GetStreamList(platform::TStringList& aStreams) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamGetList(aStreams));
}

void TnxDataset::ReadStream(std::u16string_view aName, platform::TStream& aStream) {
  Check(ReadStreamEx(aName, aStream));
}

// Returns the cursor's error code instead of throwing; only an inactive dataset throws here.
uint32_t TnxDataset::ReadStreamEx(std::u16string_view aName, platform::TStream& aStream) {
  CheckActive();
  return dsAbstractCursor->TableStreamRead(aName, aStream);
}

void TnxDataset::WriteStream(std::u16string_view aName, platform::TStream& aStream) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamWrite(aName, aStream));
}

void TnxDataset::DeleteStream(std::u16string_view aName) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamDelete(aName));
}

// ---- provider ----

bool TnxDataset::PSInTransaction() {
  // False without a database or while it is inactive, so no connection is opened.
  TnxDatabase* database = GetDatabase();
  return database && database->Active() && database->InTransaction();
}

void TnxDataset::PSStartTransaction() {
  TnxDatabase* database = GetDatabase();
  if (!database) RaiseCannotOpenDatabase();
  database->StartTransaction();
}

void TnxDataset::PSEndTransaction(bool aCommit) {
  TnxDatabase* database = GetDatabase();
  if (!database) RaiseCannotOpenDatabase();
  if (aCommit)
    database->Commit();
  else
    database->Rollback();
}

// Rethrowing exposes the exception's type. A database error becomes an EUpdateError that carries
// its message and code, the previous error's code, and the original exception. Anything else goes
// to the base version.
std::unique_ptr<EUpdateError> TnxDataset::PSGetUpdateException(const std::exception_ptr& aError,
                                                              const EUpdateError* aPrev) {
  if (aError) {
    try {
      std::rethrow_exception(aError);
    } catch (const EnxDatabaseError& e) {
      return std::make_unique<EUpdateError>(static_cast<const platform::Exception&>(e).Message(), std::u16string(),
                                            static_cast<int32_t>(e.ErrorCode()), aPrev ? aPrev->ErrorCode() : 0,
                                            aError);
    } catch (...) {
    }
  }
  return TDataSet::PSGetUpdateException(aError, aPrev);
}

void TnxDataset::PSReset() {
  TDataSet::PSReset();
  // After the base reset, an open dataset moves back to its first record.
  if (Active()) First();
}

}  // namespace revurov
