/*
 * Copies a table and its nested tables into new target tables through record mappers, then puts
 * the target in place or deletes it. Each table has a node: Copy walks the source in record-engine
 * order, maps and validates each record, and stores it with its keys and fulltext entries in one
 * transaction on the target's context, committed at the end. The container builds the nodes (root
 * first, then nested tables depth first), copies the root's table streams, and runs the nodes in
 * order until the first error. Finish then renames, swaps or settles the target on success, or
 * deletes it on failure. Progress counts add up across nodes through base counts. The task info
 * runs the container on its thread; when the container reads through the caller's transaction, it
 * first takes the session's lock.
 */
#include "server/maintenance/server_restructure_tasks.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "dictionary/validation_engines.h"
#include "engine/abstract_session.h"
#include "engine/session_lock.h"
#include "fieldmap/record_mapper_engine.h"
#include "index/bulk_build.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/fulltext_token_indices.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "storage/engines/sub_engines.h"
#include "storage/files.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Progress is reported every 10 records read: records 10, 20 and 30 each call MakeSnapshot, and a
// true answer stops the walk with nxeUpdateAborted.
constexpr uint32_t kReportEvery = 10;

// The node's share of the task's total. The record engine's return value is not checked, so count
// stays 0 if the call never sets it.
uint32_t TotalRecords(TnxServerTableCursor& aCursor) {
  uint32_t count = 0;
  aCursor.Table()->RecordEngine()->GetRecordCount(nullptr, count);
  return count;
}

// The clean-up after a failure keeps the failure's message.
template <class F>
void KeepingError(uint32_t aError, F&& aCleanUp) {
  // code and message hold the last converted exception from before the clean-up. Exceptions from
  // the clean-up are swallowed. aError is then restored, with the old message only when the stored
  // code still equals aError. With aError 5 and stored code 5 the message stays; with a stored
  // code of 7 it goes back empty.
  uint32_t code = aError;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  try {
    aCleanUp();
  } catch (const std::exception&) {
    // What is left is finished by the folder's next opening.
  }
  EnxBaseException::SetLastConvertedException(aError, code == aError ? message : std::u16string());
}

// The root's name, even for a nested cursor; nested names are built from it with ':' paths.
std::u16string ScopedName(TnxServerTableCursor& aCursor) { return aCursor.Table()->Root()->Name(); }

// Only cursors of a server database can take part; any other database raises nxeInvalidParameter.
TnxServerDatabase& DatabaseOf(TnxServerTableCursor& aCursor) {
  auto* database = dynamic_cast<TnxServerDatabase*>(aCursor.Database());
  if (!database) throw EnxServerException(nxeInvalidParameter, u"A task needs a cursor of a server database", {});
  return *database;
}

}  // namespace

// ---- one table ----

TnxServerRestructureNode::TnxServerRestructureNode(TnxServerRestructureContainer& aOwner,
                                                   TnxServerObjectPtr<TnxServerTableCursor> aSource,
                                                   TnxServerObjectPtr<TnxServerTableCursor> aTarget,
                                                   TnxBaseRecordMapperDescriptor* aMapperDesc)
    : srnOwner(aOwner),
      srnSourceCursor(std::move(aSource)),
      srnTargetCursor(std::move(aTarget)),
      srnMapperDesc(aMapperDesc) {
  // A node without a mapper descriptor adds 0 to the total, and its Execute returns at once.
  if (srnMapperDesc) srnRecordCount = TotalRecords(*srnSourceCursor);
}

TnxServerRestructureNode::~TnxServerRestructureNode() {
  // The mapper and the builder were made for these cursors, so they go before them.
  RecordMapper.reset();
  srnBulkBuilder.reset();
  // The target goes first: the source may be the table it was made from.
  srnTargetCursor.reset();
  srnSourceCursor.reset();
}

// Lets go of both cursors without freeing them, for when the caller's pointers still own them.
void TnxServerRestructureNode::ReleaseCursors() noexcept {
  (void)srnSourceCursor.release();
  (void)srnTargetCursor.release();
}

// The container adds the totals of the nodes already run.
bool TnxServerRestructureNode::MakeSnapshot(uint32_t aErrorCode) {
  return srnOwner.MakeSnapshot(RecordsRead, RecordsWritten, aErrorCode);
}

// Returns 0 or the first error. TransactionStarted and Committed tell Execute whether to roll back
// or to mark the transaction corrupted.
uint32_t TnxServerRestructureNode::Copy() {
  TnxServerTableCursor& source = *srnSourceCursor;
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  // Records come in the record engine's own order.
  if (const uint32_t result = source.sbcSwitchToIndex(u"", -1, porFalse)) return result;
  RecordMapper = TnxBaseRecordMapperEngine::CreateFor(*srnMapperDesc, &source, &target);
  // No mapper could be made: nothing is copied and 0 is returned. Both counts stay 0, so Execute's
  // count check passes.
  if (!RecordMapper) return 0;

  uint32_t result = context.stcTransactionStart(false, false, false, true, false, target.IsResultSet);
  // Set only on success, so Execute rolls back only a transaction that exists.
  TransactionStarted = result == 0;
  if (result != 0) return result;
  // Inside the transaction the lock lasts to its end.
  if ((result = target.sbcBeginContentLock(true, false, false)) != 0) return result;
  target.sbcEndContentLock();
  if ((result = target.stcCreateBulkBuilder(srnBulkBuilder)) != 0) return result;
  // Frees the builder on every way out of Copy, exceptions included; by then Finalize has run or
  // the transaction is abandoned.
  struct FreeBuilder {
    std::unique_ptr<TnxBaseBulkBuilder>& Builder;
    ~FreeBuilder() { Builder.reset(); }
  } freeBuilder{srnBulkBuilder};

  RecordMapper->BeforeFirstRecord();
  source.sbcSetToBegin();
  srnBuffer = nullptr;
  srnError = 0;

  TnxServerBaseTable& table = *target.Table();
  TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  TnxBaseRecordEngine& records = *table.RecordEngine();
  auto* buffer = static_cast<uint8_t*>(target.sbcRecordBuffer);
  // Runs once per source record. Any nonzero srnError makes the iterator stop, and the code stays
  // in srnError because the iterator only sees rirStop.
  const TnxStorageRecordIterator copy = [&](void*, TnxRefNr, PnxRecordBuffer aRecord) {
    nxCallTaskRecordHook(RecordsRead);
    // Checked before ++RecordsRead, so a record met after the caller's transaction ended is not
    // counted.
    if (srnOwner.ReadersMustStop()) {
      srnError = EnxBaseException::nxSetMessage(nxeNoTransaction, u"The transaction the task reads through has ended");
      return rirStop;
    }
    ++RecordsRead;
    TnxServerTransaction& trans = *context.stcTransaction();
    fields.InitRecord(buffer);
    srnError = RecordMapper->MapRecord(static_cast<const uint8_t*>(aRecord), buffer);
    if (srnError == 0 && target.ValidationsHandler()) {
      try {
        target.ValidationsHandler()->ValidateRecord(nullptr, buffer);
      } catch (const std::exception& e) {
        srnError = target.asoConvertException(e);
      }
    }
    if (srnError == 0) {
      int64_t next = 0;
      // When no next LSN can be had, the LSN fields start at 1.
      if (!target.GetNextLSN(next)) next = 1;
      table.sbtInitRecRev(buffer);
      // A fresh revision and a cleared ref number make AddRecord treat the mapped buffer as a new
      // record. AddRecord fills refNr, and the builder and the fulltext engine then use it.
      table.sbtClearRefNr(buffer);
      table.sbtInitLSNFields(next, buffer);
      TnxRefNr refNr = 0;
      records.AddRecord(trans, refNr, buffer);
      if (srnBulkBuilder) srnError = srnBulkBuilder->InsertKey(refNr, buffer, trans);
      if (srnError == 0) srnError = nxFulltextRecordCopied(target.FulltextEngine(), trans, buffer, refNr);
      if (srnError == 0) ++RecordsWritten;
    }
    // Reports only while error-free, on every 10th record: RecordsRead 20 reports, 21 does not.
    if (srnError == 0 && RecordsRead % kReportEvery == 0 && MakeSnapshot(0)) srnError = nxeUpdateAborted;
    return srnError != 0 ? rirStop : rirContinue;
  };
  try {
    // The end-of-table exception ends the walk normally; any other exception goes to Execute.
    source.stcIterate(&srnBuffer, {}, copy, false, nullptr, false, nullptr, nullptr);
  } catch (const EnxBaseException& e) {
    if (e.ErrorCode() != nxeAtEndOfTable) throw;
  }
  srnBuffer = nullptr;
  if (srnError != 0) return srnError;

  TnxServerTransaction& trans = *context.stcTransaction();
  // The keys reach the indices before the commit. A failure returns with TransactionStarted still
  // true, so Execute rolls back.
  if (srnBulkBuilder && (result = srnBulkBuilder->Finalize(trans)) != 0) return result;
  RecordMapper->BeforeCommit();
  // The flags change before the commit. A thrown commit leaves Committed true, so Execute marks
  // the transaction corrupted; a failed result clears it, so Execute does neither.
  TransactionStarted = false;
  Committed = true;
  if ((result = context.stcTransactionCommit()) != 0) {
    Committed = false;
    return result;
  }
  return 0;
}

// Resets the node's state, so each run starts from zero. It turns exceptions into codes, undoes
// the transaction on error, checks the counts, reports, and raises through nxCheckError so the
// container stops.
void TnxServerRestructureNode::Execute() {
  if (!srnMapperDesc) return;
  RecordMapper.reset();
  srnError = 0;
  RecordsRead = 0;
  RecordsWritten = 0;
  TransactionStarted = false;
  Committed = false;
  TnxServerRestructureTaskInfo* task = srnOwner.Owner();
  auto convert = [&](const std::exception& e) {
    const uint32_t code = task ? task->asoConvertException(e) : srnTargetCursor->asoConvertException(e);
    // A thrown failure whose conversion gives 0 becomes nxeTransactionCorrupt, so it never reads
    // as success.
    return code != 0 ? code : uint32_t(nxeTransactionCorrupt);
  };
  try {
    srnError = Copy();
  } catch (const std::exception& e) {
    srnError = convert(e);
  }
  if (srnError != 0) {
    TnxServerTransContext& context = *srnTargetCursor->TransContext();
    try {
      if (TransactionStarted)
        context.stcTransactionRollback();
      else if (Committed)
        context.stcTransactionMarkCorrupted();
    } catch (const std::exception& e) {
      // The clean-up's own code is dropped; srnError keeps the copy's failure.
      convert(e);
    }
    TransactionStarted = false;
  }
  // The records the walk handed over are what the target must hold; the
  // live counts of two tables say nothing when the source had records
  // another transaction deleted meanwhile.
  if (srnError == 0 && RecordsWritten != RecordsRead)
    srnError = EnxBaseException::nxSetMessage(nxeCorruptFile, u"Corrupt file - other than header.");
  // A cancel that arrives after the last record still aborts the copy. The final MakeSnapshot then
  // reports the resulting code.
  if (srnError == 0 && MakeSnapshot(0)) srnError = EnxBaseException::nxSetMessage(nxeUpdateAborted, u"Update aborted.");
  MakeSnapshot(srnError);
  RecordMapper.reset();
  nxCheckError(srnError);
}

// ---- the container ----

TnxServerRestructureContainer::TnxServerRestructureContainer(
    TnxServerObjectPtr<TnxServerTableCursor>& aSourceCursor, TnxServerObjectPtr<TnxServerTableCursor>& aTargetCursor,
    const TnxBaseTableMapperDescriptor& aMapperDesc, TnxServerObjectPtr<TnxServerDatabase>& aSourceDatabase,
    TnxServerObjectPtr<TnxServerDatabase>& aTargetDatabase, std::u16string_view aTargetIntent)
    : srcMapperDesc(aMapperDesc.Duplicate()), srcTargetIntent(aTargetIntent) {
  TnxServerTableCursor& source = *aSourceCursor;
  TnxServerTableCursor& target = *aTargetCursor;
  // The root's password is also used to open the nested tables and, in Finish, to delete, rename
  // or swap the tables.
  srcPassword = source.Table()->Root()->ExtractPassword();
  srcSourceName = ScopedName(source);
  srcTargetName = ScopedName(target);
  TnxServerDatabase& sourceDatabase = DatabaseOf(source);
  TnxServerDatabase& targetDatabase = DatabaseOf(target);
  TnxServerRootTable& targetRoot = *target.Table()->Root();
  // A long copy lets the buffer manager write the open transaction's
  // blocks through instead of holding them all.
  if (targetRoot.FileCount() > 0 && !(targetRoot.File(0)->fiAttributes & (nxfaTemporary | nxfaMemTable)))
    for (int32_t i = 0; i < targetRoot.FileCount(); ++i) targetRoot.File(i)->fiAttributes |= nxfaTransWriteThrough;

  // The root node is always srcNodes[0]; GetSession, CopyStreams and Finish rely on it.
  srcNodes.push_back(std::make_unique<TnxServerRestructureNode>(
      *this, TnxServerObjectPtr<TnxServerTableCursor>(&source), TnxServerObjectPtr<TnxServerTableCursor>(&target),
      srcMapperDesc->RecordMapper()));
  try {
    // Opened in the databases given, before they are taken over.
    struct Nested {
      TnxServerRestructureContainer& Self;
      TnxServerDatabase& From;
      TnxServerDatabase& To;
      // Depth first: each nested table's own nested tables follow it. With source "S", target "T"
      // and nested "A" at the top, the path is ":A" and the source is "S:A". An empty MapTo gives
      // "T:A"; a MapTo of "B" gives "T:B".
      void Add(const TnxBaseTableMapperDescriptor& aDesc, const std::u16string& aPath) {
        for (int32_t i = 0; i < aDesc.TableCount(); ++i) {
          const TnxBaseTableMapperDescriptor& nested = *aDesc.TableDescriptor(i);
          const std::u16string path = aPath + u":" + nested.Name();
          const std::u16string sourceName = Self.srcSourceName + path;
          std::u16string mapTo = nested.MapTo().empty() ? u"." : nested.MapTo();
          const std::u16string targetName = mapTo.front() == u'.'
                                                ? Self.srcTargetName + path + (mapTo == u"." ? u"" : u":" + mapTo)
                                                : Self.srcTargetName + u":" + mapTo;
          TnxServerObjectPtr<TnxServerTableCursor> sourceCursor = Open(From, sourceName, omReadOnly);
          TnxServerObjectPtr<TnxServerTableCursor> targetCursor = Open(To, targetName, omReadWrite);
          Self.srcNodes.push_back(std::make_unique<TnxServerRestructureNode>(
              Self, std::move(sourceCursor), std::move(targetCursor), nested.RecordMapper()));
          Add(nested, path);
        }
      }
      TnxServerObjectPtr<TnxServerTableCursor> Open(TnxServerDatabase& aDatabase, const std::u16string& aName,
                                                    TnxOpenMode aMode) {
        TnxAbstractCursor* opened = nullptr;
        // Opened exclusively. owned frees the cursor if the open failed or the cursor is of
        // another kind.
        const uint32_t result = aDatabase.sdCursorOpen(opened, aName, Self.srcPassword, false, aMode, smExclusive,
                                                       false, aDatabase.Timeout(), u"", -1, false, false);
        TnxServerObjectPtr<TnxAbstractCursor> owned(opened);
        if (result != 0) nxCheckError(result);
        auto* cursor = dynamic_cast<TnxServerTableCursor*>(opened);
        if (!cursor) throw EnxServerException(nxeInvalidParameter, u"\"%s\" is no table of this engine", {aName});
        (void)owned.release();
        return TnxServerObjectPtr<TnxServerTableCursor>(cursor);
      }
    } nested{*this, sourceDatabase, targetDatabase};
    nested.Add(*srcMapperDesc, std::u16string());
  } catch (...) {
    // The root cursors still belong to the caller's pointers, so the root node lets them go rather
    // than freeing them. The nested nodes free their own cursors.
    srcNodes.front()->ReleaseCursors();
    srcNodes.clear();
    throw;
  }
  (void)aSourceCursor.release();
  (void)aTargetCursor.release();
  srcSourceDatabase = std::move(aSourceDatabase);
  // When source and target share a database, it is held only once, in srcSourceDatabase.
  if (aTargetDatabase.get() != srcSourceDatabase.get()) srcTargetDatabase = std::move(aTargetDatabase);
}

TnxServerRestructureContainer::~TnxServerRestructureContainer() {
  // The nodes and their cursors go before the databases they were opened in.
  srcNodes.clear();
  srcTargetDatabase.reset();
  srcSourceDatabase.reset();
}

void TnxServerRestructureContainer::ReleaseSource() noexcept {
  // The source's cursors, database and read pin go before ExecuteThrough unlocks the session.
  srcNodes.clear();
  srcSourceDatabase.reset();
  srcReadPin.Release();
}

InxSimpleLock* TnxServerRestructureContainer::SessionLock() const { return srcSourceDatabase->SessionLock(); }

uint32_t TnxServerRestructureContainer::SourceTimeout() const { return srcSourceDatabase->Timeout(); }

uint32_t TnxServerRestructureContainer::GetRecordCount() const noexcept {
  uint32_t total = 0;
  // The task's total: the sum of the nodes' counts, with 0 for nodes without a mapper.
  for (const auto& node : srcNodes) total += node->RecordCount();
  return total;
}

TnxAbstractSession* TnxServerRestructureContainer::GetSession() const {
  // The session of the root's source cursor.
  return static_cast<TnxAbstractSession*>(srcNodes.front()->SourceCursor()->Session());
}

bool TnxServerRestructureContainer::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten,
                                                 uint32_t aErrorCode) {
  // Adds the finished nodes' totals. If the first node ended at 100 records read, the second
  // node's 30 are reported as 130.
  srcCurrentRecordsRead = srcBaseRecordsRead + aRecordsRead;
  srcCurrentRecordsWritten = srcBaseRecordsWritten + aRecordsWritten;
  return srcOwner && srcOwner->MakeSnapshot(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
}

uint32_t TnxServerRestructureContainer::Fail(const std::exception& aException) {
  // Without an owner, or when the conversion gives 0, the code is nxeExceptionWithoutCode.
  const uint32_t code = srcOwner ? srcOwner->asoConvertException(aException) : 0;
  return code != 0 ? code : uint32_t(nxeExceptionWithoutCode);
}

// A stream lost would be a table that differs from its source in what its
// users stored beside the records: a failed copy fails the task.
uint32_t TnxServerRestructureContainer::CopyStreams() {
  TnxServerTableCursor& source = *srcNodes.front()->SourceCursor();
  TnxServerTableCursor& target = *srcNodes.front()->TargetCursor();
  platform::TStringList streams;
  if (const uint32_t result = source.sbcTableStreamGetList(streams, true)) return result;
  for (int i = 0; i < streams.Count(); ++i) {
    const std::u16string& name = streams[i];
    // Streams named DICT or $TableName, in any letter case, are never copied.
    if (platform::AsciiSameText(name, u"DICT") || platform::AsciiSameText(name, u"$TableName")) continue;
    TnxBytesStream stream;
    if (const uint32_t result = source.sbcTableStreamRead(name, stream, true)) return result;
    // Rewound so the write starts at the first byte.
    stream.SetPosition(0);
    if (const uint32_t result = target.sbcTableStreamWrite(name, stream, true)) return result;
  }
  return 0;
}

// A nonzero aError (a failed session lock) skips the streams and the nodes, but Finish still runs
// and removes the target.
void TnxServerRestructureContainer::Execute(uint32_t aError) {
  uint32_t error = aError;
  try {
    if (error == 0) error = CopyStreams();
  } catch (const std::exception& e) {
    error = Fail(e);
  }
  // After each node, even a failed one, its counts become the base, so the reported totals include
  // a failed node's partial progress.
  srcBaseRecordsRead = srcBaseRecordsWritten = 0;
  for (size_t i = 0; error == 0 && i < srcNodes.size(); ++i) {
    try {
      srcNodes[i]->Execute();
    } catch (const std::exception& e) {
      error = Fail(e);
    }
    srcBaseRecordsRead = srcCurrentRecordsRead;
    srcBaseRecordsWritten = srcCurrentRecordsWritten;
  }
  try {
    // Runs on every path; it decides whether the target is kept or deleted.
    error = Finish(error);
  } catch (const std::exception& e) {
    error = Fail(e);
  }
  // Error() hands this code to the session unlock in ExecuteThrough.
  srcError = error;
  srcBaseRecordsRead = srcCurrentRecordsRead;
  srcBaseRecordsWritten = srcCurrentRecordsWritten;
  if (srcOwner) srcOwner->ReportResult(srcCurrentRecordsRead, srcCurrentRecordsWritten, error);
}

uint32_t TnxServerRestructureContainer::Finish(uint32_t aError) {
  TnxServerDatabase& sourceDatabase = *srcSourceDatabase;
  if (!SameDatabase()) {
    TnxServerDatabase& targetDatabase = *srcTargetDatabase;
    TnxServerFolder& folder = *targetDatabase.Folder();
    while (!srcNodes.empty()) srcNodes.pop_back();
    uint32_t error = aError;
    if (error == 0)
      error = folder.sfSettleTaskTarget(srcTargetIntent, srcTargetName,
                                        targetDatabase.sdBuildPasswords(srcTargetName, srcPassword));
    if (error != 0) {
      // A half-filled copy in the other database would pass for a backup.
      KeepingError(error, [&] {
        targetDatabase.sdTableDelete(srcTargetName, srcPassword);
        folder.sfDropTaskIntent(srcTargetIntent);
      });
    }
    // Runs on success and failure alike.
    folder.sfCloseInactiveTables();
    return error;
  }

  TnxServerFolder& folder = *sourceDatabase.Folder();
  // Read before the nodes, and with them the target cursor, are freed.
  const bool persistent = srcNodes.front()->TargetCursor()->Table()->Root()->TableScope() == tsPersistent;
  srcNodes.clear();
  // On failure the target is deleted and the intent dropped; the source is left as it was.
  if (aError != 0) {
    KeepingError(aError, [&] {
      sourceDatabase.sdTableDelete(srcTargetName, srcPassword);
      folder.sfDropTaskIntent(srcTargetIntent);
    });
    return aError;
  }
  // A delete that fails returns before the rename; otherwise the target takes the source's name.
  if (folder.InMemOnly() || !persistent) {
    if (const uint32_t result = sourceDatabase.sdTableDelete(srcSourceName, srcPassword)) return result;
    return sourceDatabase.sdTableRename(srcTargetName, srcSourceName, srcPassword);
  }
  const uint32_t result = folder.sfTableSwap(srcSourceName, srcTargetName,
                                             sourceDatabase.sdBuildPasswords(srcSourceName, srcPassword),
                                             srcTargetIntent);
  if (result != 0) {
    KeepingError(result, [&] {
      if (folder.sfTableExists(srcTargetName) == 0) sourceDatabase.sdTableDelete(srcTargetName, srcPassword);
      folder.sfDropTaskIntent(srcTargetIntent, true);
    });
    return result;
  }
  // Only a successful swap reports the changed structure.
  sourceDatabase.sdStructureChanged(true);
  return 0;
}

// ---- the task info ----

TnxServerRestructureTaskInfo::TnxServerRestructureTaskInfo(std::unique_ptr<TnxServerRestructureContainer> aContainer)
    : TnxServerTaskInfo(aContainer->GetSession(), aContainer->GetRecordCount(), platform::TThreadPriority::tpNormal),
      rtiContainer(std::move(aContainer)) {
  // The owner is set once the base is built, so the container's snapshots reach this task.
  rtiContainer->SetOwner(this);
}

TnxServerRestructureTaskInfo::~TnxServerRestructureTaskInfo() {
  // The thread stops before the container it runs is freed.
  StopThread();
  rtiContainer.reset();
}

void TnxServerRestructureTaskInfo::Execute() {
  if (rtiContainer->ReadsThrough()) return ExecuteThrough();
  BeginRun();
  try {
    rtiContainer->Execute();
  } catch (...) {
    // An exception that escapes becomes a final snapshot with its code and zero counts.
    MakeSnapshot(0, 0, asoConvertCurrentException());
  }
  EndRun();
}

// The caller's transaction is read from this thread: the session's lock
// keeps the caller out of it meanwhile. The caller may be inside for a
// moment (its call that started the task is on its way out), so the lock
// is tried until the database's timeout.
void TnxServerRestructureTaskInfo::ExecuteThrough() {
  // Retries every 1 ms only while the lock fails with nxeIllegalReentry and the task is neither
  // cancelled nor told to stop, up to the timeout. With a timeout of 5000 ms, that is at most
  // about 5000 tries.
  MarkExecuting();
  // A local reference: the lock must outlive a session that a clean-up
  // run by the unlock below may free.
  platform::TInterfacePtr<InxSimpleLock> lock = rtiContainer->SessionLock();
  const uint32_t timeout = rtiContainer->SourceTimeout();
  uint32_t result = 0;
  bool locked = false;
  for (const auto start = std::chrono::steady_clock::now();;) {
    try {
      lock->Lock();
      locked = true;
      break;
    } catch (...) {
      result = asoConvertCurrentException();
    }
    if (result != nxeIllegalReentry || Cancelled() || rtiContainer->ReadersMustStop() ||
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Getting the lock clears the code left by an earlier failed try.
  if (locked) result = 0;
  // Signalled whether or not the lock was taken; a lock failure reaches Execute as aError.
  SignalStart();
  try {
    rtiContainer->Execute(result);
  } catch (...) {
    MakeSnapshot(0, 0, asoConvertCurrentException());
  }
  // The source goes before the unlock, while the lock still keeps the caller out.
  rtiContainer->ReleaseSource();
  if (locked) {
    uint32_t unlockResult = rtiContainer->Error();
    lock->Unlock(unlockResult);
    // The last unlock of a failed session runs its clean-up here, which
    // may have freed this task info.
    if (!AliveOnTaskThread(this)) return;
  }
  // Reached only while this task info is still alive.
  EndRun();
}

}  // namespace revurov
