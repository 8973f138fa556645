/*
 * Salvages the records found in a table's blocks into a target table, and stores records the
 * target refuses in a failed table. A container builds one node for the root table and one for
 * each nested table, each holding source, target and failed cursors. It maps each file number and
 * recover ID to a node, walks the blocks of those files, and hands each block to the node whose ID
 * its header carries. Nodes store a block's records in one nested transaction level, falling back
 * to one record at a time. Where possible, a node checks keys in memory and bulk-builds the
 * indices later. A task info runs the container on a thread.
 */
#include "server/maintenance/server_recover_task.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/keys/int64_key_engines.h"
#include "dictionary/keys/key_engine.h"
#include "engine/abstract_session.h"
#include "index/bulk_build.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/recover_key_set.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "server/table_file_moves.h"
#include "storage/deadline.h"
#include "storage/engines/sub_engines.h"
#include "storage/file_header.h"
#include "storage/files.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Deadline that Execute hands to nxSetTimeout for the whole run.
constexpr uint32_t kRecoverDeadline = 86'400'000;

// Memory the deferred key sets of one node may hold before their keys are built in the middle of
// the walk; 256 << 20 is 268,435,456 bytes. Zero turns deferral off, as BeginDeferral checks.
std::atomic<size_t> gKeyBudget{size_t(256) << 20};

// Throws aCode as a server exception and keeps the last converted message only when it belongs to
// that same code, so a stale message from an earlier error is not attached.
[[noreturn]] void RaiseCode(uint32_t aCode) {
  uint32_t code = 0;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  if (code != aCode || message.empty()) message = u"The recovery could not open its tables";
  throw EnxServerException(aCode, u"%s", {message});
}

// Opens aName exclusively through the database and accepts only a server table cursor; every
// failure throws, so callers never get a null cursor.
TnxRecoverCursorPtr OpenCursor(TnxServerDatabase& aDatabase, const std::u16string& aName,
                               std::u16string_view aPassword, TnxOpenMode aMode) {
  TnxAbstractCursor* opened = nullptr;
  const uint32_t result = aDatabase.sdCursorOpen(opened, aName, aPassword, false, aMode, smExclusive, false,
                                                 aDatabase.Timeout(), u"", -1, false, false);
  if (result != 0) RaiseCode(result);
  // Frees the opened cursor if the cast below fails and the exception leaves.
  TnxServerObjectPtr<TnxAbstractCursor> owned(opened);
  auto* cursor = dynamic_cast<TnxServerTableCursor*>(opened);
  if (!cursor) throw EnxServerException(nxeInvalidParameter, u"\"%s\" is no table of this database", {aName});
  (void)owned.release();
  return TnxRecoverCursorPtr(cursor);
}

// The new tables' commits reach the disk before they count.
void WriteThrough(TnxServerTableCursor& aCursor) {
  // Marks each file of the root, not only the main one; temporary and in-memory tables are left as
  // they are.
  TnxServerRootTable* root = aCursor.Table()->Root();
  TnxBaseFile* main = root->MainFile();
  if (!main || (main->fiAttributes & (nxfaTemporary | nxfaMemTable)) != 0) return;
  for (int32_t i = 0; i < root->FileCount(); ++i)
    if (TnxBaseFile* file = root->File(i)) file->fiAttributes |= nxfaTransWriteThrough;
}

}  // namespace

// Read at each BeginDeferral and after each block, so a change also applies to later checks of a
// running recovery.
void nxSetRecoverKeyBudget(size_t aBytes) noexcept { gKeyBudget.store(aBytes); }

// The target's indices while their keys wait for the bulk build.
class TnxServerRecoverKeySets {
public:
  // Builds one scratch key per index and a key set only for the indices that may refuse a key;
  // SetOf keeps the position per index. Example: indices unique, repeats allowed, unique give 3
  // Keys, 2 Sets and SetOf {set 0, nullptr, set 1}.
  TnxServerRecoverKeySets(TnxBaseIndicesEngine& aIndices, std::unique_ptr<TnxBaseBulkBuilder> aBuilder)
      : Indices(aIndices), Builder(std::move(aBuilder)) {
    for (int32_t i = 0; i < aIndices.IndexCount(); ++i) {
      TnxBaseIndexEngine& index = aIndices.Indices(i);
      Keys.push_back(std::make_unique<TnxScratchKey>(index.KeyEngine()));
      if (!NeedsSet(index)) {
        SetOf.push_back(nullptr);
        continue;
      }
      Sets.push_back(std::make_unique<TnxRecoverKeySet>(index));
      SetOf.push_back(Sets.back().get());
    }
    // Valid has one entry per index, Marks one per set.
    Valid.assign(Keys.size(), 0);
    Marks.assign(Sets.size(), 0);
  }

  // A RefNr key is the fresh RefNr of the record just stored: no live
  // record has it, so that index never refuses one.
  static bool NeedsSet(const TnxBaseIndexEngine& aIndex) {
    // An index needs a set when it takes no repeated keys or when DupsNullOnly holds; which keys a
    // set actually refuses is left to Refuses.
    return (!aIndex.Dups() || aIndex.DupsNullOnly()) && !dynamic_cast<const TnxRefKeyEngine*>(&aIndex.KeyEngine());
  }
  // Every index that may refuse a key can be checked from a set.
  static bool Checkable(const TnxBaseIndicesEngine& aIndices) {
    for (int32_t i = 0; i < aIndices.IndexCount(); ++i)
      if (NeedsSet(aIndices.Indices(i)) && !TnxRecoverKeySet::Usable(aIndices.Indices(i))) return false;
    return true;
  }

  // Records each set's size before a batch or record, so Undo can drop exactly the keys added
  // since if that level rolls back.
  void Mark() {
    for (size_t i = 0; i < Sets.size(); ++i) Marks[i] = Sets[i]->Size();
  }
  void Undo() noexcept {
    for (size_t i = 0; i < Sets.size(); ++i) Sets[i]->Truncate(Marks[i]);
  }
  // Summed over the sets and compared with gKeyBudget after each block.
  size_t Bytes() const noexcept {
    size_t bytes = 0;
    for (const auto& set : Sets) bytes += set->Bytes();
    return bytes;
  }

  // As the indices engine's InsertKeys would answer for aRecord stored at
  // aRefNr; its keys join the sets when it would store them.
  uint32_t Check(const uint8_t* aRecord, TnxRefNr aRefNr) {
    // Three passes: every key is built first, so a build error (a result above 1) returns before
    // any set changes; then all indices are checked for a refused repeat; only if none is found
    // are the keys added, so a refused record leaves every set as it was.
    const int32_t n = Indices.IndexCount();
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t r = Indices.Indices(i).KeyEngine().BuildKey(aRecord, Keys[size_t(i)]->Get(), aRefNr, false);
      if (r > 1) return r;
      // A result of 1 leaves this index's key out of the checks and the sets; only 0 counts as a
      // key.
      Valid[size_t(i)] = r == 0;
    }
    for (int32_t i = 0; i < n; ++i) {
      TnxRecoverKeySet* set = SetOf[size_t(i)];
      const uint8_t* key = Keys[size_t(i)]->Get();
      // Contains finds an earlier key equal to this one; the index itself then builds the error
      // its insert would raise.
      if (set && Valid[size_t(i)] && set->Refuses(key) && set->Contains(key))
        return Indices.Indices(i).GetKeyError(etInsert, key, aRefNr);
    }
    for (int32_t i = 0; i < n; ++i) {
      TnxRecoverKeySet* set = SetOf[size_t(i)];
      const uint8_t* key = Keys[size_t(i)]->Get();
      if (set && Valid[size_t(i)] && set->Refuses(key)) set->Add(key);
    }
    return 0;
  }

  TnxBaseIndicesEngine& Indices;
  std::unique_ptr<TnxBaseBulkBuilder> Builder;
  // Reused for every record; each index's key is rebuilt into it by Check.
  std::vector<std::unique_ptr<TnxScratchKey>> Keys;  // per index
  // Only the sets of indices that need one; Marks runs parallel to it.
  std::vector<std::unique_ptr<TnxRecoverKeySet>> Sets;
  std::vector<TnxRecoverKeySet*> SetOf;  // per index; nil: repeats allowed
  // Per index, whether the last Check built a key that counts.
  std::vector<uint8_t> Valid;
  std::vector<size_t> Marks;
};

// Sets the opening flag for the scope's lifetime and restores the previous value afterwards, so
// nested scopes unwind correctly.
TnxRecoverOpeningScope::TnxRecoverOpeningScope() : roBefore(nxRecoverOpening()) { nxRecoverOpening() = true; }

TnxRecoverOpeningScope::~TnxRecoverOpeningScope() { nxRecoverOpening() = roBefore; }

// ---- node ----

TnxServerRecoverNode::TnxServerRecoverNode(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget,
                                           TnxRecoverCursorPtr aFailed)
    : srnSourceCursor(std::move(aSource)), srnTargetCursor(std::move(aTarget)), srnFailedCursor(std::move(aFailed)) {
  // The container maps blocks to this node by the source record engine's recover ID and the record
  // file number.
  TnxServerBaseTable& source = *srnSourceCursor->Table();
  srnID = source.RecordEngine()->GetRecoverID();
  const TnxBaseRecordDescriptor* record = source.TableDescriptor()->RecordDescriptor();
  srnFileNumber = record ? record->FileNumber() : 0;
  // The return value is not used; what is left in srnBlobFields decides whether this node may
  // batch or defer keys.
  srnTargetCursor->Table()->FieldsDescriptor()->HasSameFields(*source.FieldsDescriptor(), &srnBlobFields);
  // Target and failed tables continue from the source's auto-increment value.
  // nxeCapabilityNotSupported is let pass, and any other failure throws.
  const uint32_t autoInc = srnSourceCursor->sbcAutoIncGet();
  for (TnxServerTableCursor* into : {srnTargetCursor.get(), srnFailedCursor.get()}) {
    const uint32_t result = into->sbcAutoIncSet(autoInc);
    if (result != 0 && result != nxeCapabilityNotSupported) RaiseCode(result);
  }
}

// The key sets go first, while the target table whose indices they refer to is still open; then
// the cursors go in the reverse order of their construction.
TnxServerRecoverNode::~TnxServerRecoverNode() {
  srnKeys.reset();
  srnFailedCursor.reset();
  srnTargetCursor.reset();
  srnSourceCursor.reset();
}

// Copies every record the engine finds in the block into srnBatch, back to back at the source's
// record length, and stores them all through InsertRecords. Example: a record length of 120 and 5
// records make srnBatch 600 bytes and count 5.
TnxBlockIteratorResult TnxServerRecoverNode::IterateBlock(TnxRecoverContext& aContext, TnxBlockNumber aBlockNr,
                                                          PnxBlock aBlock) {
  aContext.rcRecord = nullptr;
  aContext.rcTarget = srnTargetCursor.get();
  aContext.rcFailed = srnFailedCursor.get();
  aContext.rcBlobFields = srnBlobFields.empty() ? nullptr : &srnBlobFields;
  aContext.rcBlockNumber = aBlockNr;
  TnxServerTableCursor& source = *srnSourceCursor;
  const size_t length = size_t(source.Table()->FieldsDescriptor()->RecordLength());
  srnBatch.clear();
  size_t count = 0;
  TnxRecordIteratorResult answer = rirContinue;
  uint32_t raised = 0;
  std::u16string raisedMessage;
  try {
    answer = source.Table()->RecordEngine()->RecoverIterate(
        static_cast<const uint8_t*>(aBlock), aBlockNr, &aContext.rcRecord,
        [&](void*, TnxRefNr, PnxRecordBuffer aRecord) {
          // With no buffer given, the record is read from aContext.rcRecord, whose address the
          // engine received above.
          const auto* record = static_cast<const uint8_t*>(aRecord ? aRecord : aContext.rcRecord);
          srnBatch.insert(srnBatch.end(), record, record + length);
          ++count;
          return rirContinue;
        },
        &aContext);
  } catch (const std::exception& e) {
    // The exception becomes a code that is never zero. Its message is kept only if it is the last
    // converted one for that code, and the error is reported after the salvage below.
    raised = source.asoConvertException(e);
    if (raised == 0) raised = nxeRecoveryFailed;
    uint32_t code = 0;
    EnxBaseException::GetLastConvertedException(code, raisedMessage);
    if (code != raised) raisedMessage.clear();
  }
  // The records found before the engine raised are still salvaged.
  InsertRecords(aContext, count, length);
  // Keys that outgrow the budget are built now; the node then stores its records per record
  // without deferral, since EndDeferral lets go of srnKeys.
  if (srnKeys && aContext.rcResult == 0 && srnKeys->Bytes() > gKeyBudget.load()) {
    // Only the outer level is open between blocks: the build goes there.
    if (const uint32_t built = EndDeferral()) aContext.rcResult = built;
  }
  // The engine's error counts only if the inserts did not fail first; its message is restored
  // because InsertRecords may have converted others since.
  if (raised != 0 && aContext.rcResult == 0) {
    aContext.rcResult = raised;
    EnxBaseException::SetLastConvertedException(raised, raisedMessage);
  }
  // Stops the file's walk on any error or when the engine asked to stop.
  return aContext.rcResult != 0 || answer == rirStop ? birStop : birContinue;
}

// With deferral, a batch is tried first and a failed batch goes record by record; without
// deferral, the cursor's own recovery stores each record. Both loops stop at the first error in
// rcResult.
void TnxServerRecoverNode::InsertRecords(TnxRecoverContext& aContext, size_t aCount, size_t aLength) {
  if (srnKeys) {
    if (aCount > 1 && InsertBatchDeferred(aContext, aCount, aLength)) return;
    for (size_t i = 0; i < aCount && aContext.rcResult == 0; ++i)
      InsertOneDeferred(aContext, srnBatch.data() + i * aLength, aLength);
    return;
  }
  // A blob is copied in a nested transaction of its own per record: no
  // batch for those tables.
  if (aCount > 1 && !aContext.rcBlobFields && InsertBatch(aContext, aCount, aLength)) return;
  TnxServerTableCursor& source = *srnSourceCursor;
  for (size_t i = 0; i < aCount && aContext.rcResult == 0; ++i) {
    try {
      source.stcRecoverRecord(aContext, 0, srnBatch.data() + i * aLength);
    } catch (const std::exception& e) {
      // A conversion that yields zero still counts as a failure, so the loop stops.
      aContext.rcResult = source.asoConvertException(e);
      if (aContext.rcResult == 0) aContext.rcResult = nxeRecoveryFailed;
    }
  }
}

// Remembers the level open before the batch so a later rollback can tell whether the batch's level
// still stands. A start that fails or throws only declines the batch. rcTransLevels counts the
// open levels, 1 being Execute's outer one.
bool TnxServerRecoverNode::StartBatchLevel(TnxRecoverContext& aContext, const TnxBaseTransactionLevel*& aOuter) {
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  aOuter = context.stcTransaction() ? context.stcTransaction()->TransLevel() : nullptr;
  try {
    if (context.stcTransactionStart(false, false, false, false, false, target.IsResultSet) != 0) return false;
  } catch (...) {
    return false;
  }
  ++aContext.rcTransLevels;
  return true;
}

void TnxServerRecoverNode::RollbackBatchLevel(TnxRecoverContext& aContext, const TnxBaseTransactionLevel* aOuter) {
  // Only the batch's level goes, never the outer one: a failed commit may
  // have ended it already.
  TnxServerTransContext& context = *srnTargetCursor->TransContext();
  try {
    if (context.stcTransaction() && context.stcTransaction()->TransLevel() != aOuter) context.stcTransactionRollback();
  } catch (...) {
  }
  // Counted down whether or not a rollback ran, since the batch's level is gone either way.
  --aContext.rcTransLevels;
}

// Stores all of a block's records in one nested level. The first refused insert or a failed commit
// rolls the whole level back and returns false, and the caller then tries each record alone.
bool TnxServerRecoverNode::InsertBatch(TnxRecoverContext& aContext, size_t aCount, size_t aLength) {
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  const TnxBaseTransactionLevel* outer = nullptr;
  if (!StartBatchLevel(aContext, outer)) return false;
  const size_t targetLength = size_t(target.Table()->FieldsDescriptor()->RecordLength());
  if (srnRecord.size() != targetLength) srnRecord.assign(targetLength, 0);
  // At most the target's record length is copied from each source record.
  const size_t copied = std::min(aLength, targetLength);
  try {
    bool stored = true;
    for (size_t i = 0; i < aCount && stored; ++i) {
      std::memcpy(srnRecord.data(), srnBatch.data() + i * aLength, copied);
      // Inserted with no lock and validation as the only option.
      stored = target.sbcRecordInsert(nxltNoLock, TnxInsertOptions(1u << ioValidate), srnRecord.data(), nullptr) == 0;
    }
    // A commit ends the nested level, so the count goes down here; after a failure
    // RollbackBatchLevel does it.
    if (stored && context.stcTransactionCommit() == 0) {
      --aContext.rcTransLevels;
      return true;
    }
  } catch (...) {
    // The records go one by one; each meets its failure again there.
  }
  RollbackBatchLevel(aContext, outer);
  return false;
}

// ---- keys built after the walk ----

void TnxServerRecoverNode::BeginDeferral() {
  // Any earlier deferral is dropped without a build.
  srnKeys.reset();
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerBaseTable& table = *target.Table();
  TnxBaseIndicesEngine* indices = table.IndicesEngine();
  // Anything the insert does besides validation, the record and its keys
  // keeps the insert per record.
  if (gKeyBudget.load() == 0 || !indices || indices->IndexCount() == 0 || !srnBlobFields.empty() ||
      target.IsCache() || target.FulltextEngine() || target.RefIntEngine() ||
      target.ExtendersActions().Contains(eaRecordInsert) || !TnxServerRecoverKeySets::Checkable(*indices))
    return;
  // Taken inside the transaction, the content lock lasts to its end, as
  // the first insert per record would have taken it.
  if (target.sbcBeginContentLock(true, false, false) != 0) return;
  target.sbcEndContentLock();
  std::unique_ptr<TnxBaseBulkBuilder> builder;
  // Without a bulk builder there is no deferral, and the node keeps inserting keys per record.
  if (target.stcCreateBulkBuilder(builder) != 0 || !builder) return;
  srnKeys = std::make_unique<TnxServerRecoverKeySets>(*indices, std::move(builder));
}

// Builds the deferred keys once, through the open transaction. srnKeys is moved out first, so the
// node goes on without deferral whatever the result. A failed build sets srnKeysLost; later calls
// then build nothing, and Execute will not commit.
uint32_t TnxServerRecoverNode::EndDeferral() {
  if (!srnKeys || srnKeysLost) {
    srnKeys.reset();
    return 0;
  }
  const std::unique_ptr<TnxServerRecoverKeySets> keys = std::move(srnKeys);
  TnxServerTableCursor& target = *srnTargetCursor;
  uint32_t result = 0;
  try {
    TnxServerTransaction* trans = target.TransContext()->stcTransaction();
    result = trans ? keys->Builder->Finalize(*trans)
                   : EnxBaseException::nxSetMessage(nxeNoTransaction, u"No transaction active");
  } catch (...) {
    result = target.asoConvertCurrentException();
    if (result == 0) result = nxeTransactionCorrupt;
  }
  if (result != 0) srnKeysLost = true;
  return result;
}

// Prepares the record as an insert would: cleared RefNr, first revision, and LSN fields from the
// cursor's next LSN, or 1 when it gives none. It then validates the record and adds it through the
// record engine only. Its keys are checked in the sets instead of written to the indices, and the
// engine's RefNr comes back in aRefNr.
uint32_t TnxServerRecoverNode::StoreDeferred(uint8_t* aRecord, TnxRefNr& aRefNr) {
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerBaseTable& table = *target.Table();
  try {
    int64_t next = 0;
    if (!target.GetNextLSN(next)) next = 1;
    table.sbtClearRefNr(aRecord);
    table.sbtInitRecRev(aRecord);
    table.sbtInitLSNFields(next, aRecord);
    if (TnxValidationsHandler* validations = target.ValidationsHandler()) validations->ValidateRecord(nullptr, aRecord);
    table.RecordEngine()->AddRecord(*target.TransContext()->stcTransaction(), aRefNr, aRecord);
    return srnKeys->Check(aRecord, aRefNr);
  } catch (...) {
    const uint32_t code = target.asoConvertCurrentException();
    return code != 0 ? code : nxeTransactionCorrupt;
  }
}

// Hands each committed record's keys to the bulk builder with the RefNr saved in srnRefNrs. The
// first failure sets rcResult and marks the keys lost, since those records are already committed
// without index entries.
bool TnxServerRecoverNode::Feed(TnxRecoverContext& aContext, const uint8_t* aRecords, size_t aCount,
                                size_t aLength) {
  TnxServerTableCursor& target = *srnTargetCursor;
  uint32_t result = 0;
  try {
    TnxServerTransaction& trans = *target.TransContext()->stcTransaction();
    for (size_t i = 0; i < aCount && result == 0; ++i)
      result = srnKeys->Builder->InsertKey(srnRefNrs[i], aRecords + i * aLength, trans);
  } catch (...) {
    result = target.asoConvertCurrentException();
    if (result == 0) result = nxeTransactionCorrupt;
  }
  if (result == 0) return true;
  aContext.rcResult = result;
  srnKeysLost = true;
  return false;
}

// The deferred form of InsertBatch. Records lie one after another in srnRecord at the target's
// length, zero-filled past what the source gave, and each is stored and checked. Keys reach the
// builder only after the level commits, and a failure undoes the sets' new keys with the level.
// Example: 4 records of target length 100 need 400 bytes and 4 RefNrs.
bool TnxServerRecoverNode::InsertBatchDeferred(TnxRecoverContext& aContext, size_t aCount, size_t aLength) {
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  const TnxBaseTransactionLevel* outer = nullptr;
  if (!StartBatchLevel(aContext, outer)) return false;
  srnKeys->Mark();
  const size_t targetLength = size_t(target.Table()->FieldsDescriptor()->RecordLength());
  const size_t copied = std::min(aLength, targetLength);
  // Only grows, since it is reused for every block.
  if (srnRecord.size() < aCount * targetLength) srnRecord.resize(aCount * targetLength);
  srnRefNrs.assign(aCount, 0);
  try {
    bool stored = true;
    for (size_t i = 0; i < aCount && stored; ++i) {
      uint8_t* record = srnRecord.data() + i * targetLength;
      std::memcpy(record, srnBatch.data() + i * aLength, copied);
      std::memset(record + copied, 0, targetLength - copied);
      stored = StoreDeferred(record, srnRefNrs[i]) == 0;
    }
    if (stored && context.stcTransactionCommit() == 0) {
      --aContext.rcTransLevels;
      Feed(aContext, srnRecord.data(), aCount, targetLength);
      return true;
    }
  } catch (...) {
  }
  srnKeys->Undo();
  RollbackBatchLevel(aContext, outer);
  return false;
}

void TnxServerRecoverNode::InsertOneDeferred(TnxRecoverContext& aContext, const uint8_t* aRecord, size_t aLength) {
  // As the cursor's recovery of one record, the target's keys checked
  // instead of written.
  TnxServerTableCursor& target = *srnTargetCursor;
  TnxServerTransContext& context = *target.TransContext();
  const TnxBaseTransactionLevel* outer = context.stcTransaction() ? context.stcTransaction()->TransLevel() : nullptr;
  // Rolls back only when a level above the outer one is open, and counts the level down either
  // way.
  const auto rollbackRecord = [&] {
    if (context.stcTransaction() && context.stcTransaction()->TransLevel() != outer) context.stcTransactionRollback();
    --aContext.rcTransLevels;
  };
  const auto startRecordTrans = [&]() -> uint32_t {
    const uint32_t result = context.stcTransactionStart(false, false, false, false, false, target.IsResultSet);
    if (result == 0) ++aContext.rcTransLevels;
    return result;
  };
  // Counts a lost record and keeps the code, and a matching message, of the first one only;
  // Execute reports it if nothing worse happened.
  const auto lose = [&](uint32_t aCode) {
    if (aContext.rcLostRecords++ == 0) {
      uint32_t code = 0;
      EnxBaseException::GetLastConvertedException(code, aContext.rcFirstLossMessage);
      if (code != aCode) aContext.rcFirstLossMessage.clear();
      aContext.rcFirstLoss = aCode;
    }
  };
  const size_t targetLength = size_t(target.Table()->FieldsDescriptor()->RecordLength());
  srnKeys->Mark();
  try {
    uint32_t result = startRecordTrans();
    if (result != 0) {
      aContext.rcResult = result;
      return;
    }
    srnRecord.assign(targetLength, 0);
    std::memcpy(srnRecord.data(), aRecord, std::min(aLength, targetLength));
    srnRefNrs.assign(1, 0);
    result = StoreDeferred(srnRecord.data(), srnRefNrs[0]);
    if (result == 0) {
      result = context.stcTransactionCommit();
      if (result == 0) {
        --aContext.rcTransLevels;
        Feed(aContext, srnRecord.data(), 1, targetLength);
        return;
      }
      // One record lost must not end the salvage of the others.
      srnKeys->Undo();
      rollbackRecord();
      lose(result);
      return;
    }
    // A record the target refused goes to the failed table instead, in a new level of its own.
    srnKeys->Undo();
    context.stcTransactionRollback();
    --aContext.rcTransLevels;
    result = startRecordTrans();
    if (result == 0) {
      TnxServerTableCursor& failed = *srnFailedCursor;
      const size_t failedLength = size_t(failed.Table()->FieldsDescriptor()->RecordLength());
      // The failed table gets the source record as it came, at the source's full length,
      // zero-padded up to its own length.
      srnRecord.assign(std::max(failedLength, aLength), 0);
      std::memcpy(srnRecord.data(), aRecord, aLength);
      result = failed.sbcRecordInsert(nxltNoLock, 0, srnRecord.data(), nullptr);
      if (result == 0) {
        result = context.stcTransactionCommit();
        if (result == 0) --aContext.rcTransLevels;
      }
      // A record neither table took is counted as lost, and the salvage goes on with rcResult
      // zero.
      if (result != 0) {
        rollbackRecord();
        lose(result);
        result = 0;
      }
    }
    // Nonzero only when the failed table's level could not start, which ends the walk.
    aContext.rcResult = result;
  } catch (...) {
    srnKeys->Undo();
    aContext.rcResult = target.asoConvertCurrentException();
    if (aContext.rcResult == 0) aContext.rcResult = nxeTransactionCorrupt;
    // Unwinds every level this record opened, down to the outer one; a rollback that throws still
    // counts its level down, so the loop ends.
    while (aContext.rcTransLevels > 1) {
      try {
        rollbackRecord();
      } catch (...) {
        --aContext.rcTransLevels;
      }
    }
  }
}

// ---- container ----

TnxServerRecoverContainer::TnxServerRecoverContainer(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget,
                                                     TnxRecoverCursorPtr aFailed, TnxServerDatabase& aDatabase)
    : srcSourceDatabase(&aDatabase) {
  // The names and password taken from these cursors are used to open each nested table's three
  // cursors the same way.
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
  TnxServerTableCursor* sourceCursor = aSource.get();
  srcNodes.push_back(
      std::make_unique<TnxServerRecoverNode>(std::move(aSource), std::move(aTarget), std::move(aFailed)));
  // Nested tables follow the root depth first, each opened under its path of names joined by
  // colons, such as ":A:B".
  AddNested(u"", *sourceCursor);

  // Maps file number and recover ID to a node; a node with a file number out of range or a
  // negative ID gets no blocks. srcFiles then holds only the files some node reads, by file
  // number, and Walk visits just those.
  for (const auto& node : srcNodes) {
    const int32_t file = node->FileNumber();
    if (file < 0 || file >= root->FileCount() || node->ID() < 0) continue;
    if (srcIDMap.size() <= size_t(file)) srcIDMap.resize(size_t(file) + 1);
    srcIDMap[size_t(file)][node->ID()] = node.get();
  }
  srcFiles.assign(srcIDMap.size(), nullptr);
  for (size_t i = 0; i < srcIDMap.size(); ++i)
    if (!srcIDMap[i].empty()) srcFiles[i] = root->File(int32_t(i));
}

// Gives the container the database reference and the file-moves intent it settles when it ends.
void TnxServerRecoverContainer::Take(TnxServerObjectPtr<TnxServerDatabase> aDatabase,
                                     std::unique_ptr<TnxFileMoves> aIntent) {
  srcDatabase = std::move(aDatabase);
  srcIntent = std::move(aIntent);
}

// A run keeps the new tables, and a container that never ran deletes them. The nodes, and with
// them their cursors, are released before the folder closes its inactive tables.
TnxServerRecoverContainer::~TnxServerRecoverContainer() {
  if (srcRan) KeepTables();
  else DropTables();
  srcNodes.clear();
  if (srcDatabase) {
    if (TnxServerFolder* folder = srcDatabase->Folder()) folder->sfCloseInactiveTables();
    srcDatabase.reset();
  }
}

// Recurses through the table descriptors so every nested level gets a node; only the source is
// opened inside an opening scope, and read only.
void TnxServerRecoverContainer::AddNested(const std::u16string& aPath, TnxServerTableCursor& aSource) {
  const TnxTablesDescriptor& tables = aSource.TableDescriptor()->TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    const std::u16string path = aPath + u":" + tables.TableDescriptor(i)->Name();
    TnxRecoverCursorPtr source;
    {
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

// The progress total: physical blocks of the files Walk visits.
uint32_t TnxServerRecoverContainer::GetTotalBlockCount() {
  uint32_t total = 0;
  for (TnxBaseFile* file : srcFiles)
    if (file) total += file->PhysicalBlockCount();
  return total;
}

TnxAbstractSession* TnxServerRecoverContainer::GetSession() const {
  return static_cast<TnxAbstractSession*>(srcSourceDatabase->Session());
}

// Adds the blocks of files already walked to the current file's counts, so the owner sees running
// totals; a true answer makes OnBlock abort the walk.
bool TnxServerRecoverContainer::MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode) {
  if (!srcOwner) return false;
  return srcOwner->MakeSnapshot(srcBaseBlocksRead + aBlocksRead, srcBaseBlocksWritten + aBlocksWritten, aErrorCode);
}

// Never zero, so a converted exception always ends the walk.
uint32_t TnxServerRecoverContainer::ConvertException(const std::exception& aException) {
  const uint32_t code = srcOwner ? srcOwner->asoConvertException(aException) : nxeRecoveryFailed;
  return code != 0 ? code : nxeRecoveryFailed;
}

// Under the folder's tables lock the intent is told to keep the new tables. The intent is released
// whatever happens, so a second call does nothing.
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

void TnxServerRecoverContainer::DropTables() noexcept {
  // Empty tables left by a recovery that never ran would make the next
  // one answer 13060.
  srcNodes.clear();
  // The nodes are cleared first so their cursors no longer hold the tables open; without the
  // database reference from Take, nothing is deleted.
  if (!srcDatabase || !srcSourceDatabase->Folder()) return;
  try {
    TnxPadlockGuard tables(srcSourceDatabase->Folder()->TablesPadlock());
    bool dropped = true;
    for (const std::u16string& name : {srcTargetName, srcFailedName}) {
      const uint32_t result = srcDatabase->sdTableDelete(name, srcPassword);
      // A table that is already gone counts as dropped.
      if (result != 0 && result != nxeTableDoesNotExist && result != nxeObjectNotFound) dropped = false;
    }
    // A table that would not go stays named in the intent: the folder's
    // next open removes it.
    if (dropped && srcIntent) srcIntent->Abandon();
  } catch (...) {
  }
  srcIntent.reset();
}

// Copies the source's table streams to the target, skipping DICT and $TableName in any ASCII case;
// an unreadable list ends the copy, and an unreadable stream is skipped.
void TnxServerRecoverContainer::CopyStreams() {
  // Salvage: a stream that cannot be copied is left behind.
  try {
    TnxServerTableCursor& source = *srcNodes.front()->Source();
    TnxServerTableCursor& target = *srcNodes.front()->Target();
    platform::TStringList names;
    if (source.sbcTableStreamGetList(names, true) != 0) return;
    for (int i = 0; i < names.Count(); ++i) {
      const std::u16string& name = names[i];
      if (platform::AsciiSameText(name, u"DICT") || platform::AsciiSameText(name, u"$TableName")) continue;
      try {
        TnxBytesStream stream;
        if (source.sbcTableStreamRead(name, stream, true) != 0) continue;
        stream.SetPosition(0);
        target.sbcTableStreamWrite(name, stream, true);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// Counts every block read and every block handed over with contents. A block goes to the node
// mapped to its header ID in the current file; a block with no such node is skipped. The owner is
// asked for a snapshot after every block, and a true answer aborts the walk.
TnxBlockIteratorResult TnxServerRecoverContainer::OnBlock(TnxRecoverContext& aContext, TnxBaseFile& aFile,
                                                          TnxBlockNumber aBlockNr, PnxBlock aBlock) {
  ++srcBlocksRead;
  TnxBlockIteratorResult answer = birContinue;
  if (aBlock) {
    ++srcBlocksWritten;
    const int32_t id = aFile.fiHeaderAccessFactory ? aFile.fiHeaderAccessFactory->GetID(aBlock) : 0;
    const auto& nodes = srcIDMap[size_t(aContext.rcFileIndex)];
    if (id >= 0)
      if (const auto found = nodes.find(id); found != nodes.end())
        answer = found->second->IterateBlock(aContext, aBlockNr, aBlock);
  }
  if (MakeSnapshot(srcBlocksRead, srcBlocksWritten, 0)) {
    aContext.rcResult = EnxBaseException::nxSetMessage(nxeUpdateAborted, u"Update aborted.");
    return birStop;
  }
  return answer;
}

// Walks the mapped files in file-number order; a finished file's counts move into the base counts,
// so progress adds up across files. A stop without a code becomes nxeRecoveryFailed.
uint32_t TnxServerRecoverContainer::Walk(TnxRecoverContext& aContext) {
  srcBaseBlocksRead = 0;
  srcBaseBlocksWritten = 0;
  for (size_t i = 0; i < srcFiles.size(); ++i) {
    TnxBaseFile* file = srcFiles[i];
    if (!file) continue;
    srcBlocksRead = 0;
    srcBlocksWritten = 0;
    aContext.rcFileIndex = int32_t(i);
    try {
      const TnxBlockIteratorResult result =
          file->IterateBlocks(&aContext, [this, &aContext, file](void*, TnxBlockNumber aBlockNr, PnxBlock aBlock) {
            return OnBlock(aContext, *file, aBlockNr, aBlock);
          });
      if (result == birStop) {
        if (aContext.rcResult == 0)
          aContext.rcResult = EnxBaseException::nxSetMessage(nxeRecoveryFailed, u"Recovery failed.");
        break;
      }
    } catch (const std::exception& e) {
      aContext.rcResult = ConvertException(e);
      break;
    }
    srcBaseBlocksRead += srcBlocksRead;
    srcBaseBlocksWritten += srcBlocksWritten;
    srcBlocksRead = 0;
    srcBlocksWritten = 0;
  }
  return aContext.rcResult;
}

// Runs the salvage in one outer transaction on the root target's context. Streams are copied, the
// outer level starts, and each node tries deferral. After the walk, nested levels are rolled back
// and deferred keys are built. The commit happens only if no node lost its keys, and the outer
// level is rolled back otherwise. The tables are kept in every case, and the result goes to the
// owner.
uint32_t TnxServerRecoverContainer::Execute() {
  srcRan = true;
  srcLostRecords = 0;
  CopyStreams();
  TnxRecoverContext context;
  // The deadline is set and a timeout nesting entered for the run; the local struct leaves the
  // nesting on every return.
  nxSetTimeout(kRecoverDeadline, true);
  nxEnterTimeoutNesting();
  struct LeaveNesting {
    ~LeaveNesting() { nxLeaveTimeoutNesting(); }
  } leave;

  TnxServerTableCursor& target = *srcNodes.front()->Target();
  TnxServerTransContext& trans = *target.TransContext();
  uint32_t error = 0;
  try {
    error = trans.stcTransactionStart(false, false, false, false, false, target.IsResultSet || target.IsUnnamed);
  } catch (const std::exception& e) {
    error = ConvertException(e);
  }
  if (error == 0) {
    // 1 stands for the outer level just started.
    context.rcTransLevels = 1;
    for (const auto& node : srcNodes) {
      try {
        node->BeginDeferral();
      } catch (...) {
        // Its keys then go per record.
      }
    }
    // The walk's code and message are saved now, before key building converts other exceptions.
    const uint32_t walk = Walk(context);
    uint32_t walkCode = 0;
    std::u16string walkMessage;
    if (walk != 0) EnxBaseException::GetLastConvertedException(walkCode, walkMessage);
    uint32_t committed = 0;
    uint32_t built = 0;
    std::u16string builtMessage;
    bool keysLost = false;
    try {
      // A record's own level is gone already; only the outer one is open.
      while (context.rcTransLevels > 1) {
        trans.stcTransactionRollback();
        --context.rcTransLevels;
      }
      for (const auto& node : srcNodes) {
        const uint32_t result = node->EndDeferral();
        if (result != 0 && built == 0) {
          uint32_t code = 0;
          EnxBaseException::GetLastConvertedException(code, builtMessage);
          if (code != result) builtMessage.clear();
          built = result;
        }
        keysLost = keysLost || node->KeysLost();
      }
      // Records whose keys no index holds must not stay.
      if (!keysLost) {
        committed = trans.stcTransactionCommit();
        if (committed == 0) context.rcTransLevels = 0;
      }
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
    // Reported in this order: the walk's error, a failed build, lost keys, the first lost record,
    // then the commit's result.
    if (walk != 0) {
      error = walk;
      if (walkCode == walk) EnxBaseException::SetLastConvertedException(walkCode, walkMessage);
    } else if (built != 0) {
      error = built;
      EnxBaseException::SetLastConvertedException(built, builtMessage);
    } else if (keysLost) {
      error = EnxBaseException::nxSetMessage(nxeTransactionCorrupt, u"The recovered table's indices could not be built");
    } else if (context.rcFirstLoss != 0) {
      error = context.rcFirstLoss;
      EnxBaseException::SetLastConvertedException(error, context.rcFirstLossMessage);
    } else {
      error = committed;
    }
  }
  // Called after every run, so the destructor's later KeepTables finds no intent left.
  KeepTables();
  if (srcOwner) srcOwner->ReportResult(srcBaseBlocksRead, srcBaseBlocksWritten, error);
  return error;
}

// ---- task ----

TnxServerRecoverTaskInfo::TnxServerRecoverTaskInfo(std::unique_ptr<TnxServerRecoverContainer> aContainer)
    : TnxServerTaskInfo(aContainer->GetSession(), aContainer->GetTotalBlockCount(),
                        platform::TThreadPriority::tpNormal),
      rtiContainer(std::move(aContainer)) {
  // The container reports progress and its result through this owner.
  rtiContainer->SetOwner(this);
}

TnxServerRecoverTaskInfo::~TnxServerRecoverTaskInfo() {
  // The thread stops before the container it runs is freed.
  StopThread();
  rtiContainer.reset();
}

void TnxServerRecoverTaskInfo::Execute() {
  BeginRun();
  try {
    rtiContainer->Execute();
  } catch (const std::exception& e) {
    // An exception from the container becomes the error code of a final snapshot.
    MakeSnapshot(0, 0, asoConvertException(e));
  }
  EndRun();
}

}  // namespace revurov
