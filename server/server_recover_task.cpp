/*
 * Salvages the records of a table and its nested tables into two new tables, a target and a failed
 * one, by reading the source's files block by block. The container turns each source/target/failed
 * cursor triple into a node and maps the nodes by file number and record-engine recover ID. Walk
 * then feeds every physical block to the node whose ID the block header carries. A node gathers
 * the block's records from the record engine and inserts them in a nested transaction, or one
 * record at a time when that fails, all inside one outer transaction that Execute opens and
 * commits. The task info runs the container's Execute and receives progress and the final code
 * through MakeSnapshot. The container's destructor keeps the new tables after a run and deletes
 * them otherwise.
 */
#include "server/server_recover_task.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dictionary/fields_descriptor.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "engine/abstract_session.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_table_cursor.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "server/table_file_moves.h"
#include "storage/deadline.h"
#include "storage/file_header.h"
#include "storage/files.h"
#include "storage/server_exceptions.h"
#include "storage/sub_engines.h"

namespace revurov {

namespace {

constexpr uint32_t kRecoverDeadline = 86'400'000;

// Never returns. It throws aCode with the message of the last converted exception only when that
// exception has the same code and a non-empty message, and with a fixed text otherwise, so a stale
// message from an earlier error is not attached to this one.
[[noreturn]] void RaiseCode(uint32_t aCode) {
  uint32_t code = 0;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  if (code != aCode || message.empty()) message = u"The recovery could not open its tables";
  throw EnxServerException(aCode, u"%s", {message});
}

// Opens aName exclusively with the database's timeout and hands back a table cursor; any non-zero
// open result is raised through RaiseCode.
TnxRecoverCursorPtr OpenCursor(TnxServerDatabase& aDatabase, const std::u16string& aName,
                               std::u16string_view aPassword, TnxOpenMode aMode) {
  TnxAbstractCursor* opened = nullptr;
  const uint32_t result = aDatabase.sdCursorOpen(opened, aName, aPassword, false, aMode, smExclusive, false,
                                                 aDatabase.Timeout(), u"", -1, false, false);
  if (result != 0) RaiseCode(result);
  // The opened object is held here first so that, when it is not a TnxServerTableCursor, the throw
  // below frees it; ownership passes to the returned pointer only after the cast succeeded.
  TnxServerObjectPtr<TnxAbstractCursor> owned(opened);
  auto* cursor = dynamic_cast<TnxServerTableCursor*>(opened);
  if (!cursor) throw EnxServerException(nxeInvalidParameter, u"\"%s\" is no table of this database", {aName});
  (void)owned.release();
  return TnxRecoverCursorPtr(cursor);
}

// The new tables' commits reach the disk before they count.
void WriteThrough(TnxServerTableCursor& aCursor) {
  TnxServerRootTable* root = aCursor.Table()->Root();
  TnxBaseFile* main = root->MainFile();
  // Temporary and in-memory tables are left alone; otherwise every file of the root table, not
  // just the main one, gets nxfaTransWriteThrough.
  if (!main || (main->fiAttributes & (nxfaTemporary | nxfaMemTable)) != 0) return;
  for (int32_t i = 0; i < root->FileCount(); ++i)
    if (TnxBaseFile* file = root->File(i)) file->fiAttributes |= nxfaTransWriteThrough;
}

}  // namespace

// Sets the global nxRecoverOpening flag for the scope's lifetime and remembers its previous value;
// the destructor restores that value, so a nested scope leaves an outer one's setting intact.
TnxRecoverOpeningScope::TnxRecoverOpeningScope() : roBefore(nxRecoverOpening()) { nxRecoverOpening() = true; }

TnxRecoverOpeningScope::~TnxRecoverOpeningScope() { nxRecoverOpening() = roBefore; }

// ---- node ----

TnxServerRecoverNode::TnxServerRecoverNode(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget,
                                           TnxRecoverCursorPtr aFailed)
    : srnSourceCursor(std::move(aSource)), srnTargetCursor(std::move(aTarget)), srnFailedCursor(std::move(aFailed)) {
  // srnID and srnFileNumber decide which blocks reach this node: the container maps the node under
  // them, and OnBlock looks up the block header's ID in the file being walked. A table without a
  // record descriptor gets file number 0.
  TnxServerBaseTable& source = *srnSourceCursor->Table();
  srnID = source.RecordEngine()->GetRecoverID();
  const TnxBaseRecordDescriptor* record = source.TableDescriptor()->RecordDescriptor();
  srnFileNumber = record ? record->FileNumber() : 0;
  // The comparison's result is not used; the call is made for the srnBlobFields it is given, whose
  // emptiness later decides whether records may be inserted in batches.
  srnTargetCursor->Table()->FieldsDescriptor()->HasSameFields(*source.FieldsDescriptor(), &srnBlobFields);
  // Both new tables continue from the source's auto-increment value; engines without
  // auto-increment answer nxeCapabilityNotSupported, which is not treated as an error.
  const uint32_t autoInc = srnSourceCursor->sbcAutoIncGet();
  for (TnxServerTableCursor* into : {srnTargetCursor.get(), srnFailedCursor.get()}) {
    const uint32_t result = into->sbcAutoIncSet(autoInc);
    if (result != 0 && result != nxeCapabilityNotSupported) RaiseCode(result);
  }
}

// Closes the failed and target cursors before the source one.
TnxServerRecoverNode::~TnxServerRecoverNode() {
  srnFailedCursor.reset();
  srnTargetCursor.reset();
  srnSourceCursor.reset();
}

TnxBlockIteratorResult TnxServerRecoverNode::IterateBlock(TnxRecoverContext& aContext, TnxBlockNumber aBlockNr,
                                                          PnxBlock aBlock) {
  // Points the shared context at this node's tables before the engine sees the block; rcBlobFields
  // stays null for tables without blob fields, which is what lets InsertRecords batch.
  aContext.rcRecord = nullptr;
  aContext.rcTarget = srnTargetCursor.get();
  aContext.rcFailed = srnFailedCursor.get();
  aContext.rcBlobFields = srnBlobFields.empty() ? nullptr : &srnBlobFields;
  aContext.rcBlockNumber = aBlockNr;
  TnxServerTableCursor& source = *srnSourceCursor;
  const size_t length = size_t(source.Table()->FieldsDescriptor()->RecordLength());
  // srnBatch holds the block's records back to back, each length bytes in the source layout; with
  // a record length of 100 and three records found it ends at 300 bytes and count is 3.
  srnBatch.clear();
  size_t count = 0;
  TnxRecordIteratorResult answer = rirContinue;
  uint32_t raised = 0;
  std::u16string raisedMessage;
  try {
    answer = source.Table()->RecordEngine()->RecoverIterate(
        static_cast<const uint8_t*>(aBlock), aBlockNr, &aContext.rcRecord,
        [&](void*, TnxRefNr, PnxRecordBuffer aRecord) {
          // When the engine passes no buffer, the record is taken from aContext.rcRecord, which
          // RecoverIterate was given to fill; both are copied the same way.
          const auto* record = static_cast<const uint8_t*>(aRecord ? aRecord : aContext.rcRecord);
          srnBatch.insert(srnBatch.end(), record, record + length);
          ++count;
          return rirContinue;
        },
        &aContext);
  } catch (const std::exception& e) {
    // A conversion that yields 0 still counts as a failure. The last converted message is kept
    // only if it belongs to this code, because inserting the salvaged records below may convert
    // other exceptions and replace it.
    raised = source.asoConvertException(e);
    if (raised == 0) raised = nxeRecoveryFailed;
    uint32_t code = 0;
    EnxBaseException::GetLastConvertedException(code, raisedMessage);
    if (code != raised) raisedMessage.clear();
  }
  // The records found before the engine raised are still salvaged.
  InsertRecords(aContext, count, length);
  // The engine's error is recorded only when inserting did not fail first, and its message is
  // restored as the last converted exception because InsertRecords may have overwritten it.
  if (raised != 0 && aContext.rcResult == 0) {
    aContext.rcResult = raised;
    EnxBaseException::SetLastConvertedException(raised, raisedMessage);
  }
  // Either a failure or the engine asking to stop ends the walk of this file.
  return aContext.rcResult != 0 || answer == rirStop ? birStop : birContinue;
}

void TnxServerRecoverNode::InsertRecords(TnxRecoverContext& aContext, size_t aCount, size_t aLength) {
  // A blob is copied in a nested transaction of its own per record: no
  // batch for those tables.
  if (aCount > 1 && !aContext.rcBlobFields && InsertBatch(aContext, aCount, aLength)) return;
  TnxServerTableCursor& source = *srnSourceCursor;
  // The loop stops at the first record that fails; later records of the block are not tried, and
  // the failure becomes the context's result.
  for (size_t i = 0; i < aCount && aContext.rcResult == 0; ++i) {
    try {
      // Record i starts at i * aLength in srnBatch: with 100-byte records, record 2 starts at byte
      // 200.
      source.stcRecoverRecord(aContext, 0, srnBatch.data() + i * aLength);
    } catch (const std::exception& e) {
      aContext.rcResult = source.asoConvertException(e);
      if (aContext.rcResult == 0) aContext.rcResult = nxeRecoveryFailed;
    }
  }
}

// Inserts the whole batch into the target inside a nested transaction and answers true only when
// every insert and the commit succeeded; on false the batch's level is gone and the caller repeats
// the records singly.
bool TnxServerRecoverNode::InsertBatch(TnxRecoverContext& aContext, size_t aCount, size_t aLength) {
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  // The outer level is remembered so the rollback below can tell whether the batch's own level is
  // still open.
  const TnxBaseTransactionLevel* outer = context.stcTransaction() ? context.stcTransaction()->TransLevel() : nullptr;
  try {
    // A level that cannot be started leaves nothing to undo, so the records go singly.
    if (context.stcTransactionStart(false, false, false, false, false, target.IsResultSet) != 0) return false;
  } catch (...) {
    return false;
  }
  // rcTransLevels counts the open levels so that Execute can roll back any level a failure leaves
  // open; each return path below lowers it again.
  ++aContext.rcTransLevels;
  const size_t targetLength = size_t(target.Table()->FieldsDescriptor()->RecordLength());
  // srnRecord has the target's record length and is zero-filled only when that length changes.
  // Only the shorter length is copied: a 120-byte source record loses its last 20 bytes in a
  // 100-byte target, and an 80-byte one leaves the target's last 20 bytes at zero.
  if (srnRecord.size() != targetLength) srnRecord.assign(targetLength, 0);
  const size_t copied = std::min(aLength, targetLength);
  try {
    bool stored = true;
    // The first insert that does not answer 0 ends the loop; every insert asks for validation
    // through ioValidate.
    for (size_t i = 0; i < aCount && stored; ++i) {
      std::memcpy(srnRecord.data(), srnBatch.data() + i * aLength, copied);
      stored = target.sbcRecordInsert(nxltNoLock, TnxInsertOptions(1u << ioValidate), srnRecord.data(), nullptr) == 0;
    }
    if (stored && context.stcTransactionCommit() == 0) {
      --aContext.rcTransLevels;
      return true;
    }
  } catch (...) {
    // The records go one by one; each meets its failure again there.
  }
  // Only the batch's level goes, never the outer one: a failed commit may
  // have ended it already.
  try {
    if (context.stcTransaction() && context.stcTransaction()->TransLevel() != outer) context.stcTransactionRollback();
  } catch (...) {
  }
  --aContext.rcTransLevels;
  return false;
}

// ---- container ----

TnxServerRecoverContainer::TnxServerRecoverContainer(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget,
                                                     TnxRecoverCursorPtr aFailed, TnxServerDatabase& aDatabase)
    : srcSourceDatabase(&aDatabase) {
  // The source's password and the three root names are kept for opening the nested tables and,
  // when no run happened, for deleting the new ones.
  if (!aSource || !aTarget || !aFailed)
    throw EnxServerException(nxeInvalidParameter, u"A recovery needs three table cursors and their database", {});
  TnxServerTableCursor& source = *aSource;
  srcPassword = source.Table()->Root()->ExtractPassword();
  srcSourceName = source.sbcGetRootName();
  srcTargetName = aTarget->sbcGetRootName();
  srcFailedName = aFailed->sbcGetRootName();
  WriteThrough(*aTarget);
  WriteThrough(*aFailed);
  TnxServerRootTable* root = source.Table()->Root();
  // Taken before the move below empties aSource, so AddNested can still reach the source cursor.
  TnxServerTableCursor* sourceCursor = aSource.get();
  srcNodes.push_back(
      std::make_unique<TnxServerRecoverNode>(std::move(aSource), std::move(aTarget), std::move(aFailed)));
  // The root's node is first in srcNodes and nested tables follow depth first, so Execute and
  // CopyStreams find the root tables at front().
  AddNested(u"", *sourceCursor);

  for (const auto& node : srcNodes) {
    const int32_t file = node->FileNumber();
    // Nodes whose file number lies outside the root's files, or whose ID is negative, get no map
    // entry and never see a block. Two nodes with the same ID in one file leave only the later one
    // mapped.
    if (file < 0 || file >= root->FileCount() || node->ID() < 0) continue;
    if (srcIDMap.size() <= size_t(file)) srcIDMap.resize(size_t(file) + 1);
    srcIDMap[size_t(file)][node->ID()] = node.get();
  }
  // srcFiles holds only files with at least one mapped node, null elsewhere, at the same index as
  // srcIDMap; Walk and GetTotalBlockCount skip the nulls.
  srcFiles.assign(srcIDMap.size(), nullptr);
  for (size_t i = 0; i < srcIDMap.size(); ++i)
    if (!srcIDMap[i].empty()) srcFiles[i] = root->File(int32_t(i));
}

// Gives the container the database it keeps open and the file-move intent that KeepTables or
// DropTables settles; without a database, DropTables deletes nothing.
void TnxServerRecoverContainer::Take(TnxServerObjectPtr<TnxServerDatabase> aDatabase,
                                     std::unique_ptr<TnxFileMoves> aIntent) {
  srcDatabase = std::move(aDatabase);
  srcIntent = std::move(aIntent);
}

TnxServerRecoverContainer::~TnxServerRecoverContainer() {
  // Once Execute has begun the new tables stay; otherwise they are deleted. The nodes and their
  // cursors are closed before the folder is asked to close its inactive tables.
  if (srcRan) KeepTables();
  else DropTables();
  srcNodes.clear();
  if (srcDatabase) {
    if (TnxServerFolder* folder = srcDatabase->Folder()) folder->sfCloseInactiveTables();
    srcDatabase.reset();
  }
}

// Opens one node per nested table of aSource and recurses into each. Paths grow from the parent's:
// a table B nested in A is opened as each root name followed by ":A:B".
void TnxServerRecoverContainer::AddNested(const std::u16string& aPath, TnxServerTableCursor& aSource) {
  const TnxTablesDescriptor& tables = aSource.TableDescriptor()->TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    const std::u16string path = aPath + u":" + tables.TableDescriptor(i)->Name();
    TnxRecoverCursorPtr source;
    {
      // Only the source is opened with the recovery-opening flag set; the scope ends before the
      // two new tables are opened read-write.
      TnxRecoverOpeningScope opening;
      source = OpenCursor(*srcSourceDatabase, srcSourceName + path, srcPassword, omReadOnly);
    }
    TnxRecoverCursorPtr target = OpenCursor(*srcSourceDatabase, srcTargetName + path, srcPassword, omReadWrite);
    TnxRecoverCursorPtr failed = OpenCursor(*srcSourceDatabase, srcFailedName + path, srcPassword, omReadWrite);
    TnxServerTableCursor* nested = source.get();
    srcNodes.push_back(
        std::make_unique<TnxServerRecoverNode>(std::move(source), std::move(target), std::move(failed)));
    AddNested(path, *nested);
  }
}

// Sums the physical blocks of each file that has mapped nodes; the task takes this as its amount
// of work.
uint32_t TnxServerRecoverContainer::GetTotalBlockCount() {
  uint32_t total = 0;
  for (TnxBaseFile* file : srcFiles)
    if (file) total += file->PhysicalBlockCount();
  return total;
}

TnxAbstractSession* TnxServerRecoverContainer::GetSession() const {
  return static_cast<TnxAbstractSession*>(srcSourceDatabase->Session());
}

// The owner sees counts for the whole walk: the blocks of finished files plus those of the current
// file. An answer of true asks to stop, which OnBlock turns into nxeUpdateAborted; without an
// owner the answer is false.
bool TnxServerRecoverContainer::MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode) {
  if (!srcOwner) return false;
  return srcOwner->MakeSnapshot(srcBaseBlocksRead + aBlocksRead, srcBaseBlocksWritten + aBlocksWritten, aErrorCode);
}

// Never answers 0: without an owner, or when the owner converts to 0, the code is
// nxeRecoveryFailed.
uint32_t TnxServerRecoverContainer::ConvertException(const std::exception& aException) {
  const uint32_t code = srcOwner ? srcOwner->asoConvertException(aException) : nxeRecoveryFailed;
  return code != 0 ? code : nxeRecoveryFailed;
}

// Called by Execute and again by the destructor; the intent is reset after the first call, so the
// second returns at once.
void TnxServerRecoverContainer::KeepTables() noexcept {
  if (!srcIntent || !srcSourceDatabase->Folder()) return;
  try {
    TnxPadlockGuard tables(srcSourceDatabase->Folder()->TablesPadlock());
    srcIntent->Keep();
  } catch (...) {
    // A failed clear leaves the intent: the folder's next open then drops
    // the new tables, and the source is still whole.
  }
  srcIntent.reset();
}

// Clearing the nodes first closes the exclusively opened cursors on the target and failed tables
// before those tables are deleted.
void TnxServerRecoverContainer::DropTables() noexcept {
  // Empty tables left by a recovery that never ran would make the next
  // one answer 13060.
  srcNodes.clear();
  if (!srcDatabase || !srcSourceDatabase->Folder()) return;
  try {
    TnxPadlockGuard tables(srcSourceDatabase->Folder()->TablesPadlock());
    bool dropped = true;
    for (const std::u16string& name : {srcTargetName, srcFailedName}) {
      const uint32_t result = srcDatabase->sdTableDelete(name, srcPassword);
      // A table that is already missing counts as dropped.
      if (result != 0 && result != nxeTableDoesNotExist && result != nxeObjectNotFound) dropped = false;
    }
    // A table that would not go stays named in the intent: the folder's
    // next open removes it.
    if (dropped && srcIntent) srcIntent->Abandon();
  } catch (...) {
  }
  srcIntent.reset();
}

void TnxServerRecoverContainer::CopyStreams() {
  // Salvage: a stream that cannot be copied is left behind.
  try {
    // Only the root tables' streams are copied; nested tables get none.
    TnxServerTableCursor& source = *srcNodes.front()->Source();
    TnxServerTableCursor& target = *srcNodes.front()->Target();
    platform::TStringList names;
    if (source.sbcTableStreamGetList(names, true) != 0) return;
    for (int i = 0; i < names.Count(); ++i) {
      const std::u16string& name = names[i];
      // Streams named DICT or $TableName, in any ASCII case, are not copied.
      if (platform::AsciiSameText(name, u"DICT") || platform::AsciiSameText(name, u"$TableName")) continue;
      try {
        TnxBytesStream stream;
        if (source.sbcTableStreamRead(name, stream, true) != 0) continue;
        // The stream is read into memory and rewound before writing; the write's result is not
        // checked.
        stream.SetPosition(0);
        target.sbcTableStreamWrite(name, stream, true);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

TnxBlockIteratorResult TnxServerRecoverContainer::OnBlock(TnxRecoverContext& aContext, TnxBaseFile& aFile,
                                                          TnxBlockNumber aBlockNr, PnxBlock aBlock) {
  // Every block counts as read, but only a block the file supplies, non-null, counts as written
  // and is looked at.
  ++srcBlocksRead;
  TnxBlockIteratorResult answer = birContinue;
  if (aBlock) {
    ++srcBlocksWritten;
    // A file without a header access factory gives every block ID 0.
    const int32_t id = aFile.fiHeaderAccessFactory ? aFile.fiHeaderAccessFactory->GetID(aBlock) : 0;
    // rcFileIndex is the index Walk set for this file, the same index as in srcIDMap; blocks whose
    // ID has no node there are skipped without error.
    const auto& nodes = srcIDMap[size_t(aContext.rcFileIndex)];
    if (id >= 0)
      if (const auto found = nodes.find(id); found != nodes.end())
        answer = found->second->IterateBlock(aContext, aBlockNr, aBlock);
  }
  // After each block the owner gets a progress snapshot; if it asks to stop, the walk ends with
  // nxeUpdateAborted even when the block succeeded.
  if (MakeSnapshot(srcBlocksRead, srcBlocksWritten, 0)) {
    aContext.rcResult = EnxBaseException::nxSetMessage(nxeUpdateAborted, u"Update aborted.");
    return birStop;
  }
  return answer;
}

uint32_t TnxServerRecoverContainer::Walk(TnxRecoverContext& aContext) {
  // Files are walked in file-number order, and the first failure ends the walk of all later files.
  srcBaseBlocksRead = 0;
  srcBaseBlocksWritten = 0;
  for (size_t i = 0; i < srcFiles.size(); ++i) {
    TnxBaseFile* file = srcFiles[i];
    if (!file) continue;
    // Counters restart per file: after a first file of 50 blocks, handling block 10 of the next
    // file reports 60 blocks read.
    srcBlocksRead = 0;
    srcBlocksWritten = 0;
    aContext.rcFileIndex = int32_t(i);
    try {
      const TnxBlockIteratorResult result =
          file->IterateBlocks(&aContext, [this, &aContext, file](void*, TnxBlockNumber aBlockNr, PnxBlock aBlock) {
            return OnBlock(aContext, *file, aBlockNr, aBlock);
          });
      if (result == birStop) {
        // A stop with no code recorded still fails the recovery.
        if (aContext.rcResult == 0)
          aContext.rcResult = EnxBaseException::nxSetMessage(nxeRecoveryFailed, u"Recovery failed.");
        break;
      }
    } catch (const std::exception& e) {
      aContext.rcResult = ConvertException(e);
      break;
    }
    // A finished file's counts move into the base totals; a failed file's do not, because the loop
    // breaks first.
    srcBaseBlocksRead += srcBlocksRead;
    srcBaseBlocksWritten += srcBlocksWritten;
    srcBlocksRead = 0;
    srcBlocksWritten = 0;
  }
  return aContext.rcResult;
}

uint32_t TnxServerRecoverContainer::Execute() {
  // Set first so the destructor keeps rather than deletes the new tables once a run has started,
  // whatever happens after.
  srcRan = true;
  srcLostRecords = 0;
  // Stream copying runs outside the outer transaction, and its failures never fail the run.
  CopyStreams();
  TnxRecoverContext context;
  // The recovery's timeout is set and a timeout nesting entered; LeaveNesting leaves it on every
  // exit path, including exceptions.
  nxSetTimeout(kRecoverDeadline, true);
  nxEnterTimeoutNesting();
  struct LeaveNesting {
    ~LeaveNesting() { nxLeaveTimeoutNesting(); }
  } leave;

  TnxServerTableCursor& target = *srcNodes.front()->Target();
  TnxServerTransContext& trans = *target.TransContext();
  uint32_t error = 0;
  try {
    // One outer transaction on the root target's context covers every insert of the walk; its last
    // argument is set when the target is a result set or unnamed.
    error = trans.stcTransactionStart(false, false, false, false, false, target.IsResultSet || target.IsUnnamed);
  } catch (const std::exception& e) {
    error = ConvertException(e);
  }
  if (error == 0) {
    // The outer level counts as one; InsertBatch raises and lowers the count around its nested
    // levels.
    context.rcTransLevels = 1;
    const uint32_t walk = Walk(context);
    uint32_t walkCode = 0;
    std::u16string walkMessage;
    // The walk's message is fetched now, before the commit can replace the last converted
    // exception.
    if (walk != 0) EnxBaseException::GetLastConvertedException(walkCode, walkMessage);
    uint32_t committed = 0;
    try {
      // A record's own level is gone already; only the outer one is open.
      while (context.rcTransLevels > 1) {
        trans.stcTransactionRollback();
        --context.rcTransLevels;
      }
      // Committed even when the walk failed, so the records salvaged before the failure are kept;
      // a commit that fails or throws leaves the level open for the rollback below.
      committed = trans.stcTransactionCommit();
      if (committed == 0) context.rcTransLevels = 0;
    } catch (const std::exception& e) {
      committed = ConvertException(e);
    }
    if (context.rcTransLevels > 0) {
      try {
        trans.stcTransactionRollback();
      } catch (...) {
      }
      context.rcTransLevels = 0;
    }
    srcLostRecords = context.rcLostRecords;
    // The reported code prefers the walk's failure, then the first lost record's code with its
    // message, and only then the commit's result. A walk ending in nxeUpdateAborted is reported as
    // that even after a successful commit.
    if (walk != 0) {
      error = walk;
      if (walkCode == walk) EnxBaseException::SetLastConvertedException(walkCode, walkMessage);
    } else if (context.rcFirstLoss != 0) {
      error = context.rcFirstLoss;
      EnxBaseException::SetLastConvertedException(error, context.rcFirstLossMessage);
    } else {
      error = committed;
    }
  }
  // Runs even when the outer transaction could not start; the final snapshot carries the code with
  // the finished files' block totals.
  KeepTables();
  MakeSnapshot(0, 0, error);
  return error;
}

// ---- task ----

TnxServerRecoverTaskInfo::TnxServerRecoverTaskInfo(std::unique_ptr<TnxServerRecoverContainer> aContainer)
    : TnxServerTaskInfo(aContainer->GetSession(), aContainer->GetTotalBlockCount(),
                        platform::TThreadPriority::tpNormal),
      rtiContainer(std::move(aContainer)) {
  // From here on, the container reports progress and converts exceptions through this task.
  rtiContainer->SetOwner(this);
}

TnxServerRecoverTaskInfo::~TnxServerRecoverTaskInfo() {
  // StopThread is called before the container is destroyed; that destructor keeps or deletes the
  // new tables and closes their cursors.
  StopThread();
  rtiContainer.reset();
}

void TnxServerRecoverTaskInfo::Execute() {
  BeginRun();
  try {
    // The container's return code is not used here because Execute reports it in its own final
    // snapshot; only an escaping exception is reported from here.
    rtiContainer->Execute();
  } catch (const std::exception& e) {
    MakeSnapshot(0, 0, asoConvertException(e));
  }
  EndRun();
}

}  // namespace revurov
