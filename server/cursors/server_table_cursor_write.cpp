// The table cursor's single-record writes: insert, modify and delete, the
// graveyard of deleted records, extender notification, the next LSN and
// the transaction-state check every write runs first.
//
// Each write runs in a fixed order under a transaction (its own when the
// caller has none), with the table's exclusive content lock. What a
// failure leaves: an own transaction is rolled back; inside the caller's
// transaction the record write is undone by hand, and a failure past the
// last undo point marks that transaction corrupted. The index path is put
// back from the copy taken before the keys were written.
#include <cstring>
#include <memory>
#include <utility>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/diff_compressor.h"
#include "dictionary/filters/filter_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "server/blobs/blob_handler.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "server/table_lock_container.h"
#include "storage/cache/buffer_manager.h"
#include "storage/engines/sub_engines.h"
#include "storage/files.h"

namespace revurov {

namespace {

// Insert, modify and delete each run the same chain: cheap checks on the cursor, then a TWrite
// frame that takes the writer lock, the record lock, any own transaction and the content lock, and
// gives them back in its destructor. Next comes the stored record, read into the cursor's record
// buffer, and the before-notification of extenders and the blob handler. The record engine then
// writes, followed by keys, fulltext and graveyard; after-notification and commit come last. The
// copy in sbcRecordBuffer is what a hand undo writes back, and the frame's path copy is what a
// failure restores. The graveyard keeps two indices, LSN to RefNr and RefNr to LSN; delete adds to
// both and insert removes a reused RefNr from both.
bool TableCursorWriteHas(TnxInsertOptions aOptions, TnxInsertOption aOption) noexcept { return (aOptions >> aOption) & 1; }
// Options are bit positions, as in TableCursorWriteHas: with aOption 3 the mask clears bit 3, so
// 0b1010 becomes 0b0010.
TnxInsertOptions Without(TnxInsertOptions aOptions, TnxInsertOption aOption) noexcept {
  return static_cast<TnxInsertOptions>(aOptions & ~(1u << aOption));
}

// Any other lock result, including every conflict, counts as a refusal.
bool CursorWriteGranted(TnxLockResult aResult) noexcept { return aResult == lrGrantedNew || aResult == lrGrantedExisting; }

uint32_t NoCurrentRecord() { return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record."); }

// 10258 with the code's own text followed by aText.
uint32_t NotInserted(std::u16string_view aText) {
  // Each text below starts with a space so that it reads on from the tag's message.
  return EnxBaseException::nxSetMessage(nxeRecordLockFailed, nxOriginalMessageTag() + std::u16string(aText));
}

constexpr std::u16string_view kConditionalFilterText =
    u" Record does not match filter on conditional index. Record not inserted";
constexpr std::u16string_view kOutsideRangeText = u" Record outside current range. Record not inserted";
constexpr std::u16string_view kFilterText = u" Record does not match active filter. Record not inserted";
constexpr std::u16string_view kKeyFilterText = u" Record does not match active key filter. Record not inserted";

// The field must fit in eight bytes, the size of value. Zeroing the buffer first leaves the unused
// bytes of a shorter field at zero, and a null field yields 0 whatever was read, so callers cannot
// tell null from a stored 0 by the value alone.
int64_t FieldValue(const TnxFieldsDescriptor& aFields, int32_t aField, const uint8_t* aRecord, bool& aIsNull) {
  uint8_t value[8] = {};
  aFields.GetRecordField(aField, aRecord, aIsNull, value);
  int64_t result = 0;
  std::memcpy(&result, value, sizeof result);
  return aIsNull ? 0 : result;
}

}  // namespace

// ---- the frame of one write ----

// What one write took and must give back: the writer lock, a record lock,
// its own transaction, the content lock and the copy of the index path.
class TnxServerTableCursor::TWrite {
public:
  // The cursor must have a table and a transaction context: both are dereferenced here and held by
  // reference for the frame's whole life.
  explicit TWrite(TnxServerTableCursor& aCursor)
      : wCursor(aCursor), wLocks(aCursor.stcTable->Locks()), wContext(*aCursor.TransContext()) {}
  // Whatever way the write left: an own transaction still open is rolled
  // back, then the locks go.
  ~TWrite() {
    // Rollback runs first so that ReleaseTrans sees wRolledBack and the record lock is released
    // without a link to a transaction that no longer exists.
    Rollback();
    ReleaseLocks();
  }
  TWrite(const TWrite&) = delete;
  TWrite& operator=(const TWrite&) = delete;

  // The writer lock on a shared table; 10245 through the cursor's lock
  // failure result.
  uint32_t WriterLock() {
    // An exclusively opened table needs no writer lock. On a shared table the cursor's own self
    // RefNr is the key the writer lock is taken on.
    if (wCursor.stcShareMode == smExclusive) return 0;
    const TnxLockResult granted = wLocks.GetRecordLock(wCursor.ActiveTrans(), &wCursor, wCursor.stcSelfRefNr, false,
                                                       &wCursor.LockFailureReason());
    if (!CursorWriteGranted(granted)) return wCursor.sbcLockFailureResult(nxeFileIsLocked);
    // Only a newly granted lock belongs to this frame and is released by it; an existing grant
    // stays with whoever held it before.
    wWriterLock = granted == lrGrantedNew;
    return 0;
  }

  // A lock on aRefNr (not conditional); aCode through the cursor's lock
  // failure result when refused.
  uint32_t RecordLock(TnxRefNr aRefNr, uint32_t aCode) {
    const TnxLockResult granted =
        wLocks.GetRecordLock(wCursor.ActiveTrans(), &wCursor, aRefNr, false, &wCursor.LockFailureReason());
    if (!CursorWriteGranted(granted)) return wCursor.sbcLockFailureResult(aCode);
    // As with the writer lock, only a new grant is released by the frame; wRecordLock keeps the
    // RefNr even after the release.
    if (granted == lrGrantedNew) {
      wRecordLock = aRefNr;
      wRecordLockTaken = true;
    }
    return 0;
  }
  bool RecordLockTaken() const noexcept { return wRecordLockTaken; }
  TnxRefNr RecordLockRefNr() const noexcept { return wRecordLock; }

  // The own transaction when one is needed, then the exclusive content
  // lock. aAskBlob: whether the blob handler's wish for a nested level
  // counts.
  uint32_t Start(bool aAskBlob) {
    try {
      return StartOwnAndLock(aAskBlob);
    } catch (...) {
      // A converted code of zero still becomes nxeTransactionCorrupt, so an exception here never
      // reads as success. The transaction is marked corrupted only once the content lock had been
      // asked for.
      const uint32_t result = wCursor.asoConvertCurrentException();
      if (wContentRequested) MarkCorrupted();
      return result != 0 ? result : nxeTransactionCorrupt;
    }
  }

  bool HasOwn() const noexcept { return wOwn != nullptr; }
  bool ContentRequested() const noexcept { return wContentRequested; }
  TnxServerTransaction& Trans() const { return *wCursor.ActiveTrans(); }

private:
  uint32_t StartOwnAndLock(bool aAskBlob) {
    TnxServerTransaction* active = wCursor.ActiveTrans();
    // An own level is started when the cursor demands nesting, when there is no active
    // transaction, or when the active one forces nesting. It is also started when the blob handler
    // wants one, but that counts only for aAskBlob; delete passes false.
    const bool own = wCursor.sbcUseNestedTransaction || !active || active->stForceNested > 0 ||
                     (aAskBlob && wCursor.stcBlobHandler && wCursor.stcBlobHandler->NeedNested());
    if (own) {
      const uint32_t result = wContext.stcTransactionStart(false, false, false, !wCursor.sbcUseNestedTransaction,
                                                           false, wCursor.IsResultSet || wCursor.IsUnnamed);
      if (result != 0) return result;
      // wOwn remembers the level just started so that Rollback can later check it is still the
      // current server level.
      wOwn = wContext.stcTransaction()->ServerLevel();
    }
    // Set before the call so that a throw from sbcBeginContentLock is treated in Start as past the
    // content request and marks the transaction corrupted.
    wContentRequested = true;
    const uint32_t result = wCursor.sbcBeginContentLock(true, false, false);
    if (result != 0) return result;
    // Inside a transaction the lock is a link that lasts to the level's
    // end; the end only balances the begin.
    wCursor.sbcEndContentLock();
    // wContentLocked decides, in ReleaseTrans, whether released locks stay linked to the active
    // transaction.
    wContentLocked = true;
    return 0;
  }

public:

  // Commits the own transaction; a failing commit is the result (the
  // transaction is gone then).
  uint32_t Commit() {
    if (!wOwn) return 0;
    // Cleared before committing so that the destructor never rolls back a level that has already
    // been handed to commit, even when the commit throws.
    wOwn = nullptr;
    try {
      return wContext.stcTransactionCommit();
    } catch (...) {
      return wCursor.asoConvertCurrentException();
    }
  }

  // Rolls the own transaction back when it is still open.
  void Rollback() noexcept {
    if (!wOwn) return;
    // Clearing wOwn first makes a second call, such as the destructor's after an explicit
    // Rollback, do nothing.
    TnxServerTransactionLevel* own = std::exchange(wOwn, nullptr);
    try {
      // If the current level is no longer the one this frame started, nothing is rolled back and
      // wRolledBack stays false.
      if (wContext.stcTransaction() && wContext.stcTransaction()->ServerLevel() == own) {
        wContext.stcTransactionRollback();
        wRolledBack = true;
      }
    } catch (...) {
      // The level's rollback frees what it held also when it reports.
      wRolledBack = true;
    }
  }

  void MarkCorrupted() noexcept {
    try {
      // Without a transaction there is nothing to mark, and the call does nothing.
      if (wContext.stcTransaction()) wContext.stcTransactionMarkCorrupted();
    } catch (...) {
      // Marking sets bits; nothing to undo.
    }
  }

  // An exception past the content lock: its code, and the transaction
  // marked corrupted. Only inside a catch block.
  uint32_t Escaped() {
    uint32_t result = wCursor.asoConvertCurrentException();
    if (result == 0) result = nxeTransactionCorrupt;
    MarkCorrupted();
    return result;
  }

  // The copy of the index path taken before the keys change.
  void KeepPath() {
    // Only the first call copies. Insert calls this before the modify-if-found search and again
    // before the keys, so RestorePath returns to the path as it was before the search moved it.
    if (!wPath) wPath = wCursor.stcIndexPath->Duplicate();
  }
  void RestorePath() noexcept {
    // Without a copy the path is left as it is.
    if (wPath) wCursor.stcIndexPath->Assign(wPath.get());
  }
  TnxBaseIndexPath* PathCopy() const noexcept { return wPath.get(); }

  // A record lock this call took goes; with the table linked to the active
  // transaction the container keeps the table for it.
  void ReleaseRecordLock() noexcept {
    if (!wRecordLockTaken) return;
    // Cleared before the release, so a second call, for example from ReleaseLocks in the
    // destructor, does nothing.
    wRecordLockTaken = false;
    try {
      wLocks.ReleaseRecordLock(&wCursor, wRecord(), ReleaseTrans());
    } catch (...) {
      // Only allocation raises in the container, and a release allocates nothing.
    }
  }
  // Forgets the record lock: it stays with the cursor.
  void KeepRecordLock() noexcept { wRecordLockTaken = false; }

  void ReleaseLocks() noexcept {
    // The record lock goes first, then the writer lock; the writer lock is always released without
    // a transaction link.
    ReleaseRecordLock();
    if (wWriterLock) {
      wWriterLock = false;
      try {
        wLocks.ReleaseRecordLock(&wCursor, wCursor.stcSelfRefNr, nullptr);
      } catch (...) {
        // As above.
      }
    }
  }

  TnxBaseTransaction* ReleaseTrans() const noexcept {
    // Example: a write whose own level was rolled back gets nullptr here, so its record lock is
    // dropped outright instead of being kept for a transaction that no longer exists.
    return wContentLocked && !wRolledBack ? wCursor.ActiveTrans() : nullptr;
  }

private:
  TnxRefNr wRecord() const noexcept { return wRecordLock; }

  TnxServerTableCursor& wCursor;
  TnxTableLockContainer& wLocks;
  TnxServerTransContext& wContext;
  bool wWriterLock = false;
  TnxRefNr wRecordLock = 0;
  bool wRecordLockTaken = false;
  TnxServerTransactionLevel* wOwn = nullptr;
  bool wRolledBack = false;
  bool wContentRequested = false;
  bool wContentLocked = false;
  std::unique_ptr<TnxBaseIndexPath> wPath;
};

// ---- small workers ----

uint32_t TnxServerTableCursor::sbcCheckTransactionState() {
  TnxServerTransaction* trans = ActiveTrans();
  // A snapshot transaction may write only where the table's main file has the temporary attribute.
  // A cursor without a table counts as not temporary and gets the read-only result.
  if (trans && (trans->State() & nxStateBit(tsSnapshot)) != 0) {
    TnxBaseFile* main = stcTable ? stcTable->Root()->MainFile() : nullptr;
    if (!main || main->fiAttributes != nxfaTemporary)
      return EnxBaseException::nxSetMessage(nxeTableReadOnly, u"Table is read only.");
  }
  // The base class's checks run after this one, and also for transactions that are not snapshots.
  return TnxServerBaseCursor::sbcCheckTransactionState();
}

bool TnxServerTableCursor::GetNextLSN(int64_t& aLSN) {
  TnxServerTransaction* trans = ActiveTrans();
  // Without a transaction aLSN is left as the caller set it; callers pass a fallback value for
  // that case.
  if (!trans) return false;
  aLSN = trans->TransBufferManager().NextLSN();
  // The transaction's LSN is raised to the value just taken, so later writes in it see at least
  // this LSN.
  trans->RaiseLSN(aLSN);
  return true;
}

void TnxServerTableCursor::sbcAutoIncSetDirect(uint32_t aAutoInc) {
  TnxBaseAutoIncEngine* engine = stcTable ? stcTable->AutoIncEngine() : nullptr;
  TnxServerTransaction* trans = ActiveTrans();
  // Nothing happens without an auto-inc engine or an active transaction.
  if (engine && trans) engine->SetAutoIncValue(*trans, aAutoInc);
}

bool TnxServerTableCursor::stcMatchesKeyFilter(const uint8_t* aRecord, TnxRefNr aRefNr) {
  // With no index engine or no active key filter, every record passes.
  if (!stcIndexEngine || !sbcKeyFilter || !sbcKeyFilter->GetActive()) return true;
  // The key is built into the shared stcKeyBuffer, overwriting whatever it held. A record whose
  // key cannot be built is refused.
  if (stcIndexEngine->KeyEngine().BuildKey(aRecord, stcKeyBuffer, aRefNr, false) != 0) return false;
  return sbcKeyFilter->MatchesBuffer(stcKeyBuffer);
}

bool TnxServerTableCursor::stcFilterAccepts(const uint8_t* aRecord) {
  if (!sbcFilter || !sbcFilter->GetActive()) return true;
  // The override brackets only the match. On an exception it is ended and the exception rethrown,
  // so the override never outlives this call.
  sbcBeginReadOrgOverride();
  try {
    const bool accepted = sbcFilter->MatchesBuffer(aRecord);
    sbcEndReadOrgOverride();
    return accepted;
  } catch (...) {
    sbcEndReadOrgOverride();
    throw;
  }
}

uint32_t TnxServerTableCursor::stcStartPathWrite(TWrite& aWrite, bool aMayNest, uint32_t aLockCode,
                                                 TnxRefNr& aLockedRefNr) {
  // A path already on a record gets its lock before the transaction starts. A RefNr of 0 defers
  // the lock to stcCheckPathRecord, which takes it after validation.
  aLockedRefNr = stcIndexPath->RefNr;
  if (aLockedRefNr != 0) {
    if (uint32_t result = aWrite.RecordLock(aLockedRefNr, aLockCode)) return result;
  }
  uint32_t result = aWrite.Start(aMayNest);
  // Start may have opened an own level before the content lock failed, so that level is rolled
  // back here.
  if (result != 0) aWrite.Rollback();
  return result;
}

uint32_t TnxServerTableCursor::stcCheckPathRecord(TWrite& aWrite, TnxRefNr aLockedRefNr, uint32_t aLockCode,
                                                  TnxRefNr& aRefNr) {
  uint32_t result = stcValidatePath();
  // aRefNr is set even when validation fails; callers build their record IDs from it.
  aRefNr = stcIndexPath->RefNr;
  if (result != 0) return result;
  // If validation moved the path off the record locked earlier, the write has no current record to
  // work on.
  if (aLockedRefNr != 0) return aRefNr == aLockedRefNr ? 0 : NoCurrentRecord();
  if (aRefNr == 0) return NoCurrentRecord();
  return aWrite.RecordLock(aRefNr, aLockCode);
}

bool TnxServerTableCursor::stcKeyFilterAcceptsPath() {
  if (!sbcKeyFilter || !sbcKeyFilter->GetActive()) return true;
  // When a key filter is active, a path without a valid key is refused.
  return stcIndexPath->KeyValid && sbcKeyFilter->MatchesBuffer(stcIndexPath->KeyBuffer());
}

uint32_t TnxServerTableCursor::stcCheckNewRecord(const uint8_t* aData, TnxRefNr aRefNr) {
  int range = 0;
  // A result of 1 from the range check is read as the conditional-index filter refusing the
  // record; any other non-zero result passes through as an error. After that come the range, then
  // the filter, then the key filter, and the first refusal picks the message.
  const uint32_t built = stcCheckRecordRange(aData, 0, range);
  if (built == 1) return NotInserted(kConditionalFilterText);
  if (built != 0) return built;
  if (range != 0) return NotInserted(kOutsideRangeText);
  if (!stcFilterAccepts(aData)) return NotInserted(kFilterText);
  if (!stcMatchesKeyFilter(aData, aRefNr)) return NotInserted(kKeyFilterText);
  return 0;
}

// The path's key lies outside the range, or the record or its key is
// refused by an active filter: the written record is not one to stand on.
bool TnxServerTableCursor::stcPathLeavesView(const uint8_t* aData) {
  // Any non-zero range result counts as leaving the view. The filters are consulted only while the
  // path stands on a key.
  if (stcIndexPath->KeyValid && stcCheckRange(stcIndexPath->KeyBuffer()) != 0) return true;
  if (!stcIndexPath->IsOnKey()) return false;
  return !stcFilterAccepts(aData) || !stcKeyFilterAcceptsPath();
}

// ---- graveyard ----

uint32_t TnxServerTableCursor::stcRecordBury(TnxRefNr aRefNr, PnxRecordBuffer) {
  // A cursor without both graveyard paths keeps no graveyard, and burying succeeds without doing
  // anything.
  if (!stcGraveyardLSNIndexPath || !stcGraveyardRefNrIndexPath) return 0;
  TnxServerTransaction* trans = ActiveTrans();
  int64_t lsn = 0;
  if (!trans || !GetNextLSN(lsn))
    return EnxBaseException::nxSetMessage(nxeTransactionCorrupt,
                                          u"The graveyard is corrupted. Could not add deleted RefNr and LSN to "
                                          u"graveyard.");
  const int64_t refNr = aRefNr;
  // Each index stores the other value as its ref: the LSN index maps lsn to refNr, and the RefNr
  // index maps refNr to lsn. Keys are the raw bytes of the int64 values. If either insert fails
  // the result is the corrupted code, and delete then marks the transaction corrupted.
  if (!stcGraveyardLSNIndexEngine->InsertKey(*trans, reinterpret_cast<const uint8_t*>(&lsn), refNr, 0,
                                             stcGraveyardLSNIndexPath.get()) ||
      !stcGraveyardRefNrIndexEngine->InsertKey(*trans, reinterpret_cast<const uint8_t*>(&refNr), lsn, 0,
                                               stcGraveyardRefNrIndexPath.get()))
    return EnxBaseException::nxSetMessage(
        nxeTransactionCorrupt,
        u"The graveyard is corrupted. Could not add deleted RefNr and LSN to graveyard.");
  return 0;
}

uint32_t TnxServerTableCursor::stcRecordResurrect(TnxRefNr aRefNr, PnxRecordBuffer) {
  if (!stcGraveyardLSNIndexPath || !stcGraveyardRefNrIndexPath) return 0;
  TnxServerTransaction* trans = ActiveTrans();
  const auto corrupted = [] {
    return EnxBaseException::nxSetMessage(
        nxeTransactionCorrupt,
        u"The graveyard is corrupted. Could not remove previously deleted RefNr and LSN from graveyard.");
  };
  if (!trans) return corrupted();
  const int64_t refNr = aRefNr;
  TnxBaseIndexPath& byRefNr = *stcGraveyardRefNrIndexPath;
  // A RefNr not in the graveyard was never buried, which is no error.
  if (!stcGraveyardRefNrIndexEngine->FindKey(trans, reinterpret_cast<const uint8_t*>(&refNr), 0, 0, 0, byRefNr,
                                             skaAnyEqual, nullptr))
    return 0;
  // The RefNr index's entry carries the LSN as its ref, as written by stcRecordBury.
  const int64_t lsn = byRefNr.RefNr;
  if (!stcGraveyardRefNrIndexEngine->DeleteKey(*trans, reinterpret_cast<const uint8_t*>(&refNr), lsn, 0, &byRefNr))
    return corrupted();
  TnxBaseIndexPath& byLSN = *stcGraveyardLSNIndexPath;
  // The LSN entry found this way carries the RefNr as its ref, and that is what the delete passes
  // back.
  if (!stcGraveyardLSNIndexEngine->FindKey(trans, reinterpret_cast<const uint8_t*>(&lsn), 0, 0, 0, byLSN,
                                           skaAnyEqual, nullptr) ||
      !stcGraveyardLSNIndexEngine->DeleteKey(*trans, reinterpret_cast<const uint8_t*>(&lsn), byLSN.RefNr, 0,
                                             &byLSN))
    return corrupted();
  return 0;
}

// ---- insert ----

uint32_t TnxServerTableCursor::sbcRecordInsert(TnxLockType aLockType, TnxInsertOptions aInsertOptions,
                                               PnxRecordBuffer aData, int64_t* aAutoInc) {
  // -1 means no auto-inc value is given back; a failure resets it to -1 again.
  if (aAutoInc) *aAutoInc = -1;
  if (IsReadOnly()) return sbcGetReadOnlyResult();
  if (!aData) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No record given");
  if (uint32_t result = sbcCheckTransactionState()) return result;

  TnxBaseTableDescriptor* descriptor = stcTable->TableDescriptor();
  TnxFieldsDescriptor& fields = descriptor->FieldsDescriptor();
  uint8_t* data = static_cast<uint8_t*>(aData);
  // For modify-if-found, this cursor buffer receives the found record, and a hand undo writes it
  // back from here.
  uint8_t* stored = static_cast<uint8_t*>(sbcRecordBuffer);
  const bool isCache = IsCache();

  TWrite write(*this);
  uint32_t result = write.WriterLock();
  if (result != 0) return result;
  // Passing true lets the blob handler's wish for a nested level count.
  result = write.Start(true);
  if (result != 0) {
    write.Rollback();
    return result;
  }

  bool modify = false;
  bool cacheUnchanged = false;
  bool autoIncAssigned = false;
  uint32_t autoIncBefore = 0;
  int32_t autoIncField = -1;
  bool newRecordLocked = false;
  TnxRefNr refNr = 0;
  TnxRecID recID;
  try {
    // Defaults first: the key of a modify-if-found may depend on them.
    if (TableCursorWriteHas(aInsertOptions, ioSetDefault) && sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesInsert(data);

    // Searching makes sense only when a key names at most one record: either the index has no
    // duplicates, or it allows duplicates only for null keys and the built key has no nulls.
    if (TableCursorWriteHas(aInsertOptions, ioModifyIfFound) && stcIndexEngine &&
        (!stcIndexEngine->Dups() || stcIndexEngine->DupsNullOnly())) {
      const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
      if (keys.BuildKey(data, stcKeyBuffer, 0, true) == 0 &&
          !(stcIndexEngine->DupsNullOnly() && keys.KeyContainsNulls(stcKeyBuffer))) {
        // Taken before FindKey, which moves stcIndexPath, so that a failure can put the cursor
        // back where it stood.
        write.KeepPath();
        modify = stcIndexEngine->FindKey(&write.Trans(), stcKeyBuffer, 0, 0, 0, *stcIndexPath, skaAnyEqual, nullptr);
      }
    }
    if (modify) {
      // A found record keeps its auto-inc value, so the option is cleared and no new value is
      // assigned below.
      aInsertOptions = Without(aInsertOptions, ioSetAutoInc);
      refNr = stcIndexPath->RefNr;
      result = write.RecordLock(refNr, nxeRecordLockFailed);
      // Cache cursors identify the record by the path's CacheRefNr, not by the table's RefNr.
      recID.ridRefNr = isCache ? stcIndexPath->CacheRefNr : refNr;
      if (result == 0 && !stcKeyFilterAcceptsPath()) result = NoCurrentRecord();
      if (result == 0) {
        // Later steps run only when the lock was granted and the key filter passed.
        stcTable->RecordEngine()->ReadRecord(&write.Trans(), refNr, sbcRecordBuffer);
        if (!stcFilterAccepts(stored)) result = NoCurrentRecord();
      }
      if (result == 0) {
        if (isCache) {
          TnxRecordCacheInfo storedInfo, newInfo;
          // Example: the given record carries the same RefNr and modify LSN as the stored one.
          // cacheUnchanged then skips every write, and the end of the call rolls back and returns
          // the result, normally 0.
          if (ExtractCacheInfo(stored, storedInfo) == 0 && ExtractCacheInfo(data, newInfo) == 0 &&
              storedInfo.rciRefNr == newInfo.rciRefNr && storedInfo.rciModifyLSN == newInfo.rciModifyLSN)
            cacheUnchanged = true;
        } else {
          int64_t next = 0;
          // Without a transaction the LSN checks run against 0. The true argument selects the
          // insert variant of each check, where modify passes false.
          if (!GetNextLSN(next)) next = 0;
          result = stcTable->sbtCheckRefNr(stored, data, true, refNr);
          if (result == 0) result = stcTable->sbtCheckRecRev(stored, data, true);
          if (result == 0) result = stcTable->sbtCheckLSNFields(next, stored, true, data);
        }
      }
    }

    if (result == 0 && !cacheUnchanged) {
      if (!modify && !isCache && TableCursorWriteHas(aInsertOptions, ioSetAutoInc) && fields.HasAutoIncField(autoIncField) &&
          stcTable->AutoIncEngine()) {
        bool isNull = true;
        // A value is assigned only when the field is null or 0; FieldValue gives 0 for both. A
        // field holding 42 keeps 42, while a 0 gets the engine's next value. autoIncBefore holds
        // the counter as it was before, for the reset on failure.
        if (FieldValue(fields, autoIncField, data, isNull) == 0) {
          const uint32_t value = stcTable->AutoIncEngine()->NextAutoIncValue(write.Trans(), &autoIncBefore);
          fields.SetRecordField(autoIncField, data, &value);
          if (aAutoInc) *aAutoInc = int64_t(value);
          autoIncAssigned = true;
        }
      }

      if (modify) {
        const TnxEngineArg args[] = {static_cast<void*>(data), static_cast<void*>(stored), aLockType == nxltNoLock,
                                     int64_t(refNr)};
        // Extenders are told once with true before the write and once with false after it. The
        // insert variant passes RefNr 0 before, since none is assigned yet.
        result = NotifyExtenders(eaRecordModify, true, args);
      } else {
        const TnxEngineArg args[] = {int32_t(aLockType), static_cast<void*>(data), int64_t(0)};
        result = NotifyExtenders(eaRecordInsert, true, args);
      }

      if (result == 0 && stcBlobHandler) {
        if (modify) {
          // For modify the record ID takes the insert LSN of the stored record; for insert it is
          // set further down, once the LSN fields are initialized.
          recID.ridInsertLSN = stcInsertLSNOf(stored);
          result = stcBlobHandler->BeforeModify(&write.Trans(), recID, stored, data);
        } else {
          result = stcBlobHandler->BeforeInsert(&write.Trans(), data);
        }
      }

      if (result == 0 && !modify) {
        int64_t next = 0;
        // Without a transaction a new record's LSN fields start from 1.
        if (!GetNextLSN(next)) next = 1;
        stcTable->sbtClearRefNr(data);
        stcTable->sbtInitRecRev(data);
        stcTable->sbtInitLSNFields(next, data);
        recID.ridInsertLSN = stcInsertLSNOf(data);
      }

      if (result == 0 && TableCursorWriteHas(aInsertOptions, ioValidate) && sbcValidationsHandler) {
        try {
          sbcValidationsHandler->ValidateRecord(modify ? stored : nullptr, data);
        } catch (...) {
          // A validation exception becomes the write's result instead of leaving the call.
          result = asoConvertCurrentException();
        }
      }

      // Range and filter checks run only when a lock is asked for. With nxltNoLock, a record
      // outside the cursor's view is still written.
      if (result == 0 && aLockType != nxltNoLock) result = stcCheckNewRecord(data, 0);

      if (result == 0) {
        if (modify) {
          stcTable->RecordEngine()->UpdateRecord(write.Trans(), refNr, aData, nullptr);
        } else {
          // AddRecord fills refNr with the new record's number.
          stcTable->RecordEngine()->AddRecord(write.Trans(), refNr, aData);
          if (!isCache) recID.ridRefNr = refNr;
        }
        // This does nothing if the copy was already taken before the modify-if-found search.
        write.KeepPath();

        // Keys, fulltext and the graveyard: a failure here is undone by
        // hand inside the caller's transaction.
        bool keysWritten = false;
        try {
          if (TnxBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
            // The indices engine moves stcIndexPath onto the written key. A table without one gets
            // the path set to the new record directly, and only on insert.
            result = modify ? indices->UpdateKeys(write.Trans(), refNr, stored, refNr, data, stcIndexPath.get())
                            : indices->InsertKeys(write.Trans(), refNr, data, stcIndexPath.get());
            // Only a complete success counts as keys written, so the hand undo reverses only keys
            // that this call wrote.
            keysWritten = result == 0;
          } else if (!modify) {
            result = stcIndexPath->SetToRecord(data, refNr);
          }
        } catch (...) {
          result = asoConvertCurrentException();
        }
        if (result == 0 && stcFulltextEngine) {
          try {
            result = modify ? stcFulltextEngine->UpdateIndex(write.Trans(), stored, refNr, data, refNr)
                            : stcFulltextEngine->UpdateIndex(write.Trans(), nullptr, 0, data, refNr);
          } catch (...) {
            result = asoConvertCurrentException();
          }
          // Token entries written before the failure cannot be undone by
          // hand: only a rollback of the caller's transaction takes them.
          if (result != 0 && !write.HasOwn()) write.MarkCorrupted();
        }
        if (result == 0 && !modify) {
          // A RefNr taken again leaves the graveyard; its answer is not the insert's.
          try {
            // Any failure or exception here is swallowed, and result stays as it was.
            stcRecordResurrect(refNr, nullptr);
          } catch (...) {
            asoConvertCurrentException();
          }
        }
        // With an own transaction, the rollback at the end undoes everything. Only inside the
        // caller's transaction is the record put back by hand.
        if (result != 0 && !write.HasOwn()) {
          // Keys written before a later step failed go too: an index must
          // not name a record that is not there.
          if (keysWritten && stcUndoKeys(modify, refNr, stored, data) != 0) write.MarkCorrupted();
          if (modify) {
            // Modify writes the stored copy in sbcRecordBuffer back; insert deletes the record it
            // added.
            stcTable->RecordEngine()->UpdateRecord(write.Trans(), refNr, sbcRecordBuffer, nullptr);
          } else {
            stcTable->RecordEngine()->DeleteRecord(write.Trans(), refNr);
          }
        }
      }

      if (result == 0) {
        if (modify) {
          // A written record that left the cursor's view puts the path back on the pre-write copy
          // and marks it deleted.
          if (stcPathLeavesView(data)) {
            write.RestorePath();
            stcIndexPath->SetToDeleted();
          }
          // Unless no lock was asked, the path's record is locked again, conditionally. A path
          // that is not on a key counts as not locked.
          const bool locked = aLockType == nxltNoLock ||
                              (stcIndexPath->IsOnKey() &&
                               CursorWriteGranted(stcTable->Locks().GetRecordLock(ActiveTrans(), this, stcIndexPath->RefNr, true,
                                                                       &LockFailureReason())));
          if (locked) {
            const TnxEngineArg args[] = {static_cast<void*>(data), static_cast<void*>(stored),
                                         aLockType == nxltNoLock, int64_t(refNr)};
            result = NotifyExtenders(eaRecordModify, false, args);
            if (result == 0 && stcBlobHandler)
              result = stcBlobHandler->AfterModify(&write.Trans(), recID, stored, data);
            // A failure at this point comes after the data was written, so the transaction is
            // marked corrupted and not committed; an own level is then rolled back at the end.
            if (result != 0)
              write.MarkCorrupted();
            else
              result = write.Commit();
            // The found record's lock goes to the cursor when it asked for one.
            if (result == 0 && aLockType != nxltNoLock && write.RecordLockRefNr() == stcIndexPath->RefNr)
              write.KeepRecordLock();
          } else {
            result = sbcLockFailureResult(nxeRecordLockFailed);
            write.MarkCorrupted();
          }
        } else {
          TnxLockResult granted = lrConflictUnknown;
          // lrConflictUnknown stays when no lock is asked or the path is off key; it counts as a
          // grant only under nxltNoLock.
          if (aLockType != nxltNoLock && stcIndexPath->IsOnKey())
            granted = stcTable->Locks().GetRecordLock(ActiveTrans(), this, refNr, true, &LockFailureReason());
          // Remembered so that a later failure releases this lock.
          newRecordLocked = granted == lrGrantedNew;
          const bool locked = aLockType == nxltNoLock || CursorWriteGranted(granted);
          if (locked) {
            const TnxEngineArg args[] = {int32_t(aLockType), static_cast<void*>(data), int64_t(refNr)};
            result = NotifyExtenders(eaRecordInsert, false, args);
            if (result != 0)
              write.MarkCorrupted();
            else
              result = write.Commit();
            if (result == 0 && stcIndexPath->KeyValid) {
              const int range = stcCheckRange(stcIndexPath->KeyBuffer());
              // After the commit, a new key below the range puts the path at BOF, and one above it
              // at EOF.
              if (range < 0)
                stcIndexPath->SetToBof();
              else if (range > 0)
                stcIndexPath->SetToEof();
            }
          } else {
            result = sbcLockFailureResult(nxeRecordLockFailed);
            write.MarkCorrupted();
          }
        }
      }
    }
  } catch (...) {
    // Escaped converts the exception and marks the transaction corrupted, whether the level is own
    // or the caller's.
    result = write.Escaped();
  }

  if (cacheUnchanged) {
    write.Rollback();
    return result;
  }
  if (result != 0) {
    // Inside the caller's transaction nobody else moved the counter: the
    // table is locked exclusively for it.
    if (autoIncAssigned && !write.HasOwn()) {
      try {
        sbcAutoIncSetDirect(autoIncBefore);
      } catch (...) {
        write.MarkCorrupted();
      }
    }
    // Released without a transaction link, as it was taken for the new record only.
    if (newRecordLocked) stcTable->Locks().ReleaseRecordLock(this, refNr, nullptr);
    write.Rollback();
    write.RestorePath();
    // The auto-inc field goes back to null in the caller's buffer, so a retry draws a fresh value.
    // Example: an assigned 17 becomes null again.
    if (autoIncAssigned && !isCache && autoIncField >= 0) fields.SetRecordFieldNull(autoIncField, data, true);
    if (aAutoInc) *aAutoInc = -1;
  }
  return result;
}

uint32_t TnxServerTableCursor::stcUndoKeys(bool aModify, TnxRefNr aRefNr, const uint8_t* aStored,
                                          const uint8_t* aData) {
  // Only called after keys were written, which needs an indices engine, and with an active
  // transaction.
  TnxBaseIndicesEngine* indices = stcTable->IndicesEngine();
  TnxBaseTransaction& trans = *ActiveTrans();
  try {
    // Modify swaps the records, taking the keys from data back to stored; insert deletes data's
    // keys. A nullptr path leaves the cursor's path alone.
    return aModify ? indices->UpdateKeys(trans, aRefNr, aData, aRefNr, aStored, nullptr)
                   : indices->DeleteKeys(trans, aRefNr, aData, nullptr);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

TnxLSN TnxServerTableCursor::stcInsertLSNOf(const uint8_t* aRecord) const {
  TnxFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  int32_t field = -1;
  // 0 comes back with no fields descriptor, no insert LSN field, or a null field.
  if (!fields || !fields->HasInsertLSNField(field)) return 0;
  bool isNull = true;
  return FieldValue(*fields, field, aRecord, isNull);
}

// ---- modify ----

uint32_t TnxServerTableCursor::stcCheckModified(const uint8_t* aData, bool aReleaseLock) {
  // Defaults are written into the record itself, despite the const parameter, before any check
  // looks at it.
  if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesModify(const_cast<uint8_t*>(aData));
  // With aReleaseLock, the record is not checked against range or filters.
  if (aReleaseLock) return 0;
  int range = 0;
  const uint32_t built = stcCheckRecordRange(aData, 0, range);
  // A range refusal, a filter refusal or a conditional-index refusal (result 1) all report a
  // failed record lock. Any other non-zero range result passes through unchanged.
  if (built == 1 || (built == 0 && (range != 0 || !stcFilterAccepts(aData) ||
                                    !stcMatchesKeyFilter(aData, stcIndexPath->RefNr))))
    return EnxBaseException::nxSetMessage(nxeRecordLockFailed, u"Record lock failed.");
  return built;
}

uint32_t TnxServerTableCursor::sbcRecordModify(PnxRecordBuffer aData, bool aReleaseLock, TnxRecordDiff* aDataDiff) {
  // A diff is accepted only on a cursor whose states include acsIsCacheable.
  if (aDataDiff && !((States() >> acsIsCacheable) & 1))
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"Invalid parameter.");
  if (IsReadOnly()) return sbcGetReadOnlyResult();
  if (!aData || (aDataDiff && !aDataDiff->rdDiff))
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No record given");
  if (uint32_t result = sbcCheckTransactionState()) return result;

  uint8_t* data = static_cast<uint8_t*>(aData);
  uint8_t* stored = static_cast<uint8_t*>(sbcRecordBuffer);
  // With a diff, the full record exists only after decompression, so the check runs there instead.
  if (!aDataDiff) {
    try {
      if (uint32_t result = stcCheckModified(data, aReleaseLock)) return result;
    } catch (...) {
      return asoConvertCurrentException();
    }
  }
  if (uint32_t result = stcIndexPath->CheckCurrentState()) return result;

  TWrite write(*this);
  TnxRefNr lockedRefNr = 0;
  // Passing true lets the blob handler ask for a nested level; lock refusals report
  // nxeRecordLockFailed.
  uint32_t result = stcStartPathWrite(write, true, nxeRecordLockFailed, lockedRefNr);
  if (result != 0) return result;

  TnxRefNr refNr = 0;
  try {
    result = stcCheckPathRecord(write, lockedRefNr, nxeRecordLockFailed, refNr);
    // When the path check failed, refNr may be 0, but recID is used only on later success.
    TnxRecID recID{IsCache() ? stcIndexPath->CacheRefNr : refNr, 0};
    if (result == 0 && !stcKeyFilterAcceptsPath()) result = NoCurrentRecord();
    if (result == 0) {
      stcTable->RecordEngine()->ReadRecord(&write.Trans(), refNr, sbcRecordBuffer);
      if (!stcFilterAccepts(stored)) result = NoCurrentRecord();
    }
    if (result == 0 && aDataDiff) {
      TnxDiffCompressorInfo* info = nullptr;
      stcTable->FieldsDescriptor()->GetDiffCompressionInfo(info);
      const TnxDiffCompressorInfoRef infoRef = TnxDiffCompressorInfoRef::Adopt(info);
      // The stored record plus the diff yields the full new record, written into the caller's
      // buffer.
      nxDiffDecompress(*info, stored, aDataDiff->rdDiff, data);
      // A blob batch is applied only when both request and reply are present.
      if (aDataDiff->rdBlobBatch.rdbbRequest && aDataDiff->rdBlobBatch.rdbbReply)
        result = BlobBatchApply(aData, *aDataDiff->rdBlobBatch.rdbbRequest, *aDataDiff->rdBlobBatch.rdbbReply);
      if (result == 0 && aDataDiff->rdFull)
        std::memcpy(aDataDiff->rdFull, data, size_t(stcTable->FieldsDescriptor()->RecordLength()));
      if (result == 0) result = stcCheckModified(data, aReleaseLock);
    }
    // false selects the modify variant of these checks, where insert passes true.
    if (result == 0) result = stcTable->sbtCheckRefNr(stored, data, false, refNr);
    if (result == 0) result = stcTable->sbtCheckRecRev(stored, data, false);
    if (result == 0) {
      int64_t next = 0;
      if (!GetNextLSN(next)) next = 0;
      result = stcTable->sbtCheckLSNFields(next, stored, false, data);
    }
    if (result == 0) {
      const TnxEngineArg args[] = {static_cast<void*>(data), static_cast<void*>(stored), aReleaseLock,
                                   int64_t(refNr)};
      result = NotifyExtenders(eaRecordModify, true, args);
    }
    if (result == 0 && stcBlobHandler) {
      // Here the record ID's insert LSN comes from the new record, where insert's modify path
      // takes the stored one.
      recID.ridInsertLSN = stcInsertLSNOf(data);
      result = stcBlobHandler->BeforeModify(&write.Trans(), recID, stored, data);
    }
    if (result == 0) {
      // The record is written before validation, so a validation failure is undone with the rest
      // below.
      stcTable->RecordEngine()->UpdateRecord(write.Trans(), refNr, aData, nullptr);
      if (sbcValidationsHandler) {
        try {
          sbcValidationsHandler->ValidateRecord(stored, data);
        } catch (...) {
          result = asoConvertCurrentException();
        }
      }
      // Taken even when validation failed; keys are then skipped and only the record is put back.
      write.KeepPath();
      bool keysWritten = false;
      if (result == 0) {
        try {
          if (TnxBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
            result = indices->UpdateKeys(write.Trans(), refNr, stored, refNr, data, stcIndexPath.get());
            keysWritten = result == 0;
          }
        } catch (...) {
          result = asoConvertCurrentException();
        }
      }
      if (result == 0 && stcFulltextEngine) {
        try {
          result = stcFulltextEngine->UpdateIndex(write.Trans(), stored, refNr, data, refNr);
        } catch (...) {
          result = asoConvertCurrentException();
        }
        // As in insert, token entries cannot be undone by hand, so the caller's transaction is
        // marked corrupted.
        if (result != 0 && !write.HasOwn()) write.MarkCorrupted();
      }
      if (result != 0 && !write.HasOwn()) {
        if (keysWritten && stcUndoKeys(true, refNr, stored, data) != 0) write.MarkCorrupted();
        stcTable->RecordEngine()->UpdateRecord(write.Trans(), refNr, sbcRecordBuffer, nullptr);
      }
    }
    if (result == 0) {
      if (stcPathLeavesView(data)) {
        write.RestorePath();
        stcIndexPath->SetToDeleted();
      }
      // aReleaseLock skips locking the path's record again.
      const bool locked =
          aReleaseLock || (stcIndexPath->IsOnKey() && CursorWriteGranted(stcTable->Locks().GetRecordLock(
                                                         ActiveTrans(), this, stcIndexPath->RefNr, true,
                                                         &LockFailureReason())));
      if (locked) {
        const TnxEngineArg args[] = {static_cast<void*>(data), static_cast<void*>(stored), aReleaseLock,
                                     int64_t(refNr)};
        result = NotifyExtenders(eaRecordModify, false, args);
        if (result == 0 && stcBlobHandler) result = stcBlobHandler->AfterModify(&write.Trans(), recID, stored, data);
        if (result != 0)
          write.MarkCorrupted();
        else
          result = write.Commit();
      } else {
        result = sbcLockFailureResult(nxeRecordLockFailed);
        write.MarkCorrupted();
      }
    }
  } catch (...) {
    result = write.Escaped();
  }

  if (result != 0) {
    write.Rollback();
    write.RestorePath();
  } else if (aReleaseLock && !write.RecordLockTaken()) {
    // Released whoever took it; one taken here goes with the frame.
    stcTable->Locks().ReleaseRecordLock(this, refNr, write.ReleaseTrans());
  }
  return result;
}

// ---- delete ----

uint32_t TnxServerTableCursor::sbcRecordDelete(PnxRecordBuffer aData, TnxLSN aLSN) {
  TnxFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  int32_t modifyLSNField = -1;
  // Checking against aLSN needs a modify LSN field on the table.
  if (aLSN != 0 && !fields->HasModifyLSNField(modifyLSNField))
    return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Capability not supported.");
  // Without a buffer the record is read into the cursor's own buffer, overwriting it.
  if (!aData) aData = sbcRecordBuffer;
  if (IsReadOnly()) return sbcGetReadOnlyResult();
  if (uint32_t result = sbcCheckTransactionState()) return result;
  if (uint32_t result = stcIndexPath->CheckCurrentState()) return result;

  uint8_t* data = static_cast<uint8_t*>(aData);
  TWrite write(*this);
  TnxRefNr lockedRefNr = 0;
  // false ignores the blob handler's wish for a nested level; lock refusals report
  // nxeRecordLocked.
  uint32_t result = stcStartPathWrite(write, false, nxeRecordLocked, lockedRefNr);
  if (result != 0) return result;

  TnxRefNr refNr = 0;
  try {
    result = stcCheckPathRecord(write, lockedRefNr, nxeRecordLocked, refNr);
    if (result == 0 && !stcKeyFilterAcceptsPath()) result = NoCurrentRecord();
    if (result == 0) stcTable->RecordEngine()->ReadRecord(&write.Trans(), refNr, aData);
    if (result == 0 && aLSN != 0) {
      bool isNull = true;
      const int64_t stored = FieldValue(*fields, modifyLSNField, data, isNull);
      // A stored modify LSN of 0 matches any aLSN. Otherwise the two must be equal: aLSN 7 against
      // a stored 9 is refused, while a stored 0 goes on.
      if (stored != 0 && stored != aLSN) result = NoCurrentRecord();
    }
    // The insert LSN is read only after a successful read; otherwise it is 0.
    const TnxRecID recID{IsCache() ? stcIndexPath->CacheRefNr : refNr, result == 0 ? stcInsertLSNOf(data) : 0};
    if (result == 0 && !stcFilterAccepts(data)) result = NoCurrentRecord();
    if (result == 0) {
      const TnxEngineArg args[] = {static_cast<void*>(data), int64_t(refNr)};
      result = NotifyExtenders(eaRecordDelete, true, args);
    }
    if (result == 0) {
      write.KeepPath();
      try {
        if (TnxBaseIndicesEngine* indices = stcTable->IndicesEngine())
          result = indices->DeleteKeys(write.Trans(), refNr, data, stcIndexPath.get());
      } catch (...) {
        result = asoConvertCurrentException();
      }
    }
    if (result == 0 && stcFulltextEngine) {
      try {
        result = stcFulltextEngine->UpdateIndex(write.Trans(), data, refNr, nullptr, 0);
      } catch (...) {
        result = asoConvertCurrentException();
      }
      // Unlike insert and modify, a fulltext failure here marks the transaction corrupted even
      // with an own level.
      if (result != 0) write.MarkCorrupted();
    }
    if (result == 0) {
      try {
        // The record goes only after its keys and fulltext entries are gone.
        stcTable->RecordEngine()->DeleteRecord(write.Trans(), refNr);
      } catch (...) {
        result = asoConvertCurrentException();
      }
      if (result == 0) {
        // A cursor with an index engine has its path handled through the keys; without one, the
        // path is marked deleted here.
        if (!stcIndexEngine) stcIndexPath->SetToDeleted();
        const TnxEngineArg args[] = {static_cast<void*>(data), int64_t(refNr)};
        result = NotifyExtenders(eaRecordDelete, false, args);
        if (result == 0 && stcBlobHandler) result = stcBlobHandler->AfterDelete(&write.Trans(), recID, data);
        if (result == 0) result = stcRecordBury(refNr, nullptr);
      }
      // Any failure once the record is deleted marks the transaction corrupted; an own level is
      // then rolled back.
      if (result != 0)
        write.MarkCorrupted();
      else
        result = write.Commit();
    }
  } catch (...) {
    result = write.Escaped();
  }

  if (result != 0) {
    write.Rollback();
    write.RestorePath();
  } else if (!write.RecordLockTaken()) {
    // After a successful delete the cursor holds no lock on the gone record: one it already held
    // is released here, and one this frame took goes in the destructor.
    stcTable->Locks().ReleaseRecordLock(this, refNr, write.ReleaseTrans());
  }
  return result;
}

}  // namespace revurov
