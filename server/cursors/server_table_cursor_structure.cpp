// Changes of an open table's structure through its cursor: adding a field,
// adding an index, dropping an index, handing out the bulk builder of the
// indices, and renaming a field of a result set.
//
// Each change writes the dictionary and the index blocks in one fail-safe
// transaction of its own, so that a crash leaves the old structure or the
// new one whole. A change that fails puts the dictionary and the indices
// engine in memory back as they were before its transaction rolls back.
// A change inside the caller's transaction is refused: the caller's later
// rollback would take back the files but not the structure in memory.
#include <memory>
#include <utility>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "index/bulk_build.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_data_dict.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "storage/engines/sub_engines.h"

namespace revurov {

namespace {

// The dictionary open for changes; read-only again on every way out.
class TDictionaryOpen {
public:
  // Opening is unconditional. When a second guard is nested inside a first, the inner guard's
  // destructor already makes the dictionary read-only again, and the outer one then finds nothing
  // left to do.
  explicit TDictionaryOpen(TnxServerDataDict& aDict) : doDict(aDict) { doDict.ForceOffReadOnly(); }
  ~TDictionaryOpen() {
    // The check skips a second ForceOnReadOnly when something inside the guard's scope has already
    // closed the dictionary.
    if (!doDict.ReadOnly()) doDict.ForceOnReadOnly();
  }
  TDictionaryOpen(const TDictionaryOpen&) = delete;
  TDictionaryOpen& operator=(const TDictionaryOpen&) = delete;

private:
  TnxServerDataDict& doDict;
};

// Dictionaries below version 3 refuse every structure change here with this error, and the code
// that nxSetMessage returns is handed back unchanged.
uint32_t LevelTooLow() {
  return EnxBaseException::nxSetMessage(nxeHigherTableLevelRequired, u"Higher table level required");
}

}  // namespace

// ---- the frame ----

uint32_t TnxServerTableCursor::stcStructureChange(const std::function<uint32_t(TnxServerTransaction&)>& aWork,
                                                  const std::function<void()>& aUndo) {
  // The check runs before anything is touched, so a refused change has nothing to undo and aUndo
  // is not called.
  if (ActiveTrans())
    return EnxBaseException::nxSetMessage(
        nxeTransactionActive, u"The table's structure changes in a transaction of its own; end the active one first");
  TnxServerTransContext& context = *TransContext();
  // own is the level that the end of this frame may roll back. It is cleared before the commit, so
  // once the commit has been called, whether it succeeds or fails, the frame leaves that level to
  // the commit.
  TnxServerTransactionLevel* own = nullptr;
  uint32_t result = 0;
  try {
    result = context.stcTransactionStart(true, false, false, true, false, IsResultSet || IsUnnamed);
    if (result == 0) {
      own = context.stcTransaction()->ServerLevel();
      result = sbcBeginContentLock(true, false, false);
      if (result == 0) {
        // A link lasts to the level's end; the end only balances the begin.
        sbcEndContentLock();
        // A nonzero result from aWork skips the commit and leads to the undo and the rollback
        // below.
        result = aWork(*context.stcTransaction());
      }
      if (result == 0) {
        own = nullptr;
        result = context.stcTransactionCommit();
      }
    }
  } catch (...) {
    result = asoConvertCurrentException();
    // An exception that converts to zero is still counted as a failure, so the undo and the
    // rollback run for it too.
    if (result == 0) result = nxeTransactionCorrupt;
  }
  // The undo runs before the frame's rollback. A caller whose undo needs the files rolled back
  // first does that rollback inside its undo, as stcDropIndex does, and the check below then finds
  // no level of its own left.
  if (result != 0) {
    try {
      aUndo();
    } catch (...) {
      // The undo changes memory only; it has nothing that fails.
    }
  }
  // Only the level this frame started is rolled back. If no transaction is left, or another level
  // is on top, the rollback is skipped.
  if (own && context.stcTransaction() && context.stcTransaction()->ServerLevel() == own)
    context.stcTransactionRollback();
  // The generations move only after a successful commit.
  if (result == 0) stcStructureChanged();
  return result;
}

void TnxServerTableCursor::stcStructureChanged() {
  // Unnamed temporary tables bump nothing. Persistent and temporary global tables also bump the
  // folder, and any other scope bumps only the database's counter.
  const TnxTableScope scope = stcTable->Root()->TableScope();
  if (scope == tsTempUnnamed) return;
  // A database that is not a TnxServerDatabase gets no bump.
  if (auto* database = dynamic_cast<TnxServerDatabase*>(Database()))
    database->sdStructureChanged(scope == tsPersistent || scope == tsTempGlobal);
}

// The database's counter always rises. The folder's value is then read back whether or not it was
// bumped here, so the database's copy matches whatever the folder holds now.
void TnxServerDatabase::sdStructureChanged(bool aBumpFolder) {
  ++sdStructureGeneration;
  if (aBumpFolder) sdFolder->BumpStructureGeneration();
  sdFolderStructureGeneration = sdFolder->StructureGeneration();
}

// The dictionary's ID rises before the write, so the file takes the new ID, and the files' maximum
// ID follows it. Each undo pairs this with RestoreID and srtUpdateFilesMaxID.
void TnxServerTableCursor::stcWriteDictionary(TnxServerTransaction& aTrans) {
  TnxServerRootTable& root = *stcTable->Root();
  root.Dictionary().IncID();
  root.srtUpdateFilesMaxID();
  root.Dictionary().WriteToFile(*root.StreamEngine(), aTrans);
}

// ---- fields ----

uint32_t TnxServerTableCursor::stcAddField(const TnxFieldDescriptor* aFieldDesc) {
  try {
    if (IsReadOnly()) return sbcGetReadOnlyResult();
    if (const uint32_t result = sbcCheckTransactionState()) return result;
    if (!aFieldDesc) return EnxBaseException::nxSetMessage(nxeInvalidFieldDescriptor, u"Invalid field descriptor.");
    TnxServerRootTable& root = *stcTable->Root();
    TnxServerDataDict& dict = root.Dictionary();
    TnxBaseRecordEngine* records = stcTable->RecordEngine();
    // Only the root table itself can take a field, and only when its record engine accepts this
    // descriptor.
    if (stcTable != &root || !records || !records->CanAddField(*aFieldDesc))
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Capability not supported.");
    if (dict.Version() < 3) return LevelTooLow();
    if (!dict.IsFieldDescValid(*aFieldDesc))
      return EnxBaseException::nxSetMessage(nxeInvalidFieldDescriptor, u"Invalid field descriptor.");
    TnxFieldsDescriptor& fields = dict.FieldsDescriptor();
    if (fields.GetFieldFromName(aFieldDesc->Name()) >= 0)
      return EnxBaseException::nxSetMessage(nxeNameNotUnique, u"Name not unique in this context.");
    // At most 255 fields may be added beyond the original count. With 10 original fields and 264
    // in all (254 added), one more is allowed; at 265 (255 added) the request is refused.
    if (fields.FieldCount() - fields.OriginalFieldCount() > 254)
      return EnxBaseException::nxSetMessage(nxeTooManyFields, u"Too many fields.");

    const int32_t oldID = dict.CurrentID();
    // The undo captures added by reference. It stays -1 until AddField has returned, so a failure
    // before that point removes no field.
    int32_t added = -1;
    const auto undo = [&] {
      TDictionaryOpen open(dict);
      if (added >= 0) fields.RemoveField(added);
      dict.RestoreID(oldID);
      root.srtUpdateFilesMaxID();
    };
    return stcStructureChange(
        [&](TnxServerTransaction& aTrans) -> uint32_t {
          TDictionaryOpen open(dict);
          fields.AddField(*aFieldDesc);
          // The new field is taken to be the last one in the descriptor.
          added = fields.FieldCount() - 1;
          // The dictionary must read back as it stands: a copy is checked
          // and compared before the file takes it.
          TnxServerDataDict copy;
          copy.Assign(&dict);
          copy.CheckValid(false);
          // On a mismatch nothing has been written yet, so the frame's undo removes the field and
          // the rollback has no file change to take back.
          if (!copy.IsEqual(&dict))
            return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Capability not supported.");
          stcWriteDictionary(aTrans);
          return 0;
        },
        undo);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

uint32_t TnxServerTableCursor::sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName) {
  try {
    TnxServerRootTable& root = *stcTable->Root();
    bool alone = false;
    {
      TnxPadlockGuard guard(stcTable->CursorsPadlock());
      // The table counts as alone only when this cursor heads the table's list with no next cursor
      // and the root counts a single cursor. The test is made under the padlock so that the list
      // cannot change while it is read.
      alone = stcTable->CursorsHead() == this && !stcTableNext && root.CursorCount() == 1;
    }
    // Only an unnamed temporary root table with this cursor alone is renamed in place. Every other
    // case goes to the base cursor.
    if (root.TableScope() != tsTempUnnamed || stcTable != &root || !alone)
      return TnxServerBaseCursor::sbcRenameField(aFieldNo, aNewName);
    TnxServerDataDict& dict = root.Dictionary();
    TnxFieldsDescriptor& fields = dict.FieldsDescriptor();
    if (aFieldNo < 0 || aFieldNo >= fields.FieldCount())
      return EnxBaseException::nxSetMessage(nxeInvalidDescriptorNumber, u"Invalid descriptor number.");
    // Renaming a field to the name it already has is also refused, because the lookup finds the
    // field itself.
    if (fields.GetFieldFromName(aNewName) >= 0)
      return EnxBaseException::nxSetMessage(nxeNameNotUnique, u"Name not unique in this context.");
    TDictionaryOpen open(dict);
    // The rename changes memory only: it starts no transaction, writes no dictionary and bumps no
    // generation.
    fields.FieldDescriptor(aFieldNo)->ChangeName(aNewName);
    return 0;
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// ---- indices ----

uint32_t TnxServerTableCursor::stcAddIndex(TnxIndexDescriptor* aIndexDesc, bool aIsNewDefault) {
  try {
    if (IsReadOnly()) return sbcGetReadOnlyResult();
    if (const uint32_t result = sbcCheckTransactionState()) return result;
    TnxServerRootTable& root = *stcTable->Root();
    TnxServerDataDict& dict = root.Dictionary();
    if (dict.Version() < 3) return LevelTooLow();
    if (!aIndexDesc || stcTable != &root || !dict.IsIndexDescValid(*aIndexDesc))
      return EnxBaseException::nxSetMessage(nxeInvalidIndexDescriptor, u"Invalid index descriptor.");
    TnxMainIndicesDescriptor* indices = dict.IndicesDescriptor();
    if (dict.GetIndexFromName(aIndexDesc->Name()) >= 0)
      return EnxBaseException::nxSetMessage(nxeIndexAlreadyExists, u"Index already exists.");
    // A table without an indices descriptor skips the count check.
    if (indices && indices->IndexCount() >= nxMaxIndices)
      return EnxBaseException::nxSetMessage(nxeTooManyIndexes, u"Too many indexes on table.");

    const int32_t oldID = dict.CurrentID();
    const int32_t oldDefault = indices ? indices->DefaultIndex() : -1;
    const bool hadDescriptor = indices != nullptr;
    // These four values record the state before the change, so the undo can tell what this call
    // created and what already existed.
    const bool hadEngine = stcTable->sbtIndicesEngine != nullptr;
    int32_t added = -1;
    bool engineAdded = false;
    const auto undo = [&] {
      // An engine that existed before loses only the index this call added to it. An engine
      // created here is dropped whole.
      if (hadEngine) {
        if (engineAdded) stcTable->sbtIndicesEngine->ForgetLastIndex();
      } else {
        stcTable->sbtIndicesEngine.reset();
      }
      TDictionaryOpen open(dict);
      TnxMainIndicesDescriptor* now = dict.IndicesDescriptor();
      if (now && added >= 0 && added < now->IndexCount()) now->RemoveIndex(added);
      // A descriptor that EnsureIndicesDescriptor created here is removed again only when it has
      // no indices left.
      if (now && !hadDescriptor && now->IndexCount() == 0) dict.RemoveIndicesDescriptor();
      // The old default is put back only when the descriptor existed before and the old number
      // still lies within range.
      if (now && hadDescriptor && oldDefault >= 0 && oldDefault < now->IndexCount()) now->SetDefaultIndex(oldDefault);
      dict.RestoreID(oldID);
      root.srtUpdateFilesMaxID();
    };
    return stcStructureChange(
        [&](TnxServerTransaction& aTrans) -> uint32_t {
          {
            TDictionaryOpen open(dict);
            TnxMainIndicesDescriptor* target = dict.EnsureIndicesDescriptor();
            target->AddIndex(*aIndexDesc);
            added = target->IndexCount() - 1;
            if (aIsNewDefault) target->SetDefaultIndex(added);
            // The dictionary is written inside the inner block, so the guard closes it again
            // before the engine work starts.
            stcWriteDictionary(aTrans);
          }
          if (hadEngine) {
            // A failed AddIndex takes its engine back itself.
            stcTable->sbtIndicesEngine->AddIndex(aTrans, added);
            // engineAdded is set only after AddIndex has returned, so the undo's ForgetLastIndex
            // runs only when the engine actually took the index.
            engineAdded = true;
          } else {
            stcTable->sbtIndicesEngine =
                TnxBaseIndicesEngine::CreateEngine(dict.IndicesDescriptor(), stcTable->BlockAccess(),
                                                   stcTable->RecordEngine(), &aTrans, true);
            // A freshly created engine builds keys for every index the descriptor lists, not only
            // for the one just added.
            for (int32_t i = 0; i < stcTable->sbtIndicesEngine->IndexCount(); ++i)
              stcTable->sbtIndicesEngine->BuildIndexKeys(aTrans, i);
          }
          return 0;
        },
        undo);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

uint32_t TnxServerTableCursor::stcDropIndex(std::u16string_view aIndexName, int32_t aIndexID) {
  try {
    if (IsReadOnly()) return sbcGetReadOnlyResult();
    if (const uint32_t result = sbcCheckTransactionState()) return result;
    TnxServerRootTable& root = *stcTable->Root();
    TnxServerDataDict& dict = root.Dictionary();
    // A name overrides the number. A name that is not found yields a negative number, which is
    // refused below as an index that does not exist.
    if (!aIndexName.empty()) aIndexID = dict.GetIndexFromName(aIndexName);
    if (dict.Version() < 3) return LevelTooLow();
    TnxMainIndicesDescriptor* indices = dict.IndicesDescriptor();
    if (!indices || stcTable != &root)
      return EnxBaseException::nxSetMessage(nxeTableIsNotIndexed, u"Table is not indexed.");
    if (aIndexID < 0 || aIndexID >= indices->IndexCount())
      return EnxBaseException::nxSetMessage(nxeIndexDoesNotExist, u"Index does not exist.");
    // The last remaining index cannot be dropped while the table has a fulltext engine.
    if (indices->IndexCount() == 1 && stcTable->FulltextEngine())
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported,
                                            u"The last index of a table with fulltext indices cannot be dropped");
    TnxBaseIndicesEngine* engine = stcTable->sbtIndicesEngine.get();
    // Without an indices engine, dropped stays null and the in-use check below finds nothing.
    TnxBaseIndexEngine* dropped = engine ? &engine->Indices(aIndexID) : nullptr;
    {
      // Another cursor standing on the index would keep its engine.
      TnxPadlockGuard guard(stcTable->CursorsPadlock());
      // An error returned from inside the loop releases the padlock through the guard.
      for (TnxServerTableCursor* c = stcTable->CursorsHead(); c; c = c->stcTableNext)
        if (c != this && dropped &&
            (c->stcIndexEngine == dropped || c->stcSeqAccessIndexEngine == dropped || c->stcLSNIndexEngine == dropped))
          return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Index %s is in use by another cursor",
                                                {dropped->IndexName()});
    }
    // The saved layout puts the index back when the change fails.
    TnxServerDataDict before;
    // The full copy keeps the dropped index's descriptor so the undo can insert it again.
    before.Assign(&dict);
    const int32_t oldID = dict.CurrentID();
    const int32_t oldDefault = indices->DefaultIndex();
    bool removed = false;
    bool engineChanged = false;
    // This cursor leaves its index before anything else is changed. A failure here returns before
    // any state has been altered.
    if (const uint32_t result = sbcSwitchToIndex(u"", -1, porFalse)) return result;
    if (stcSeqAccessIndexEngine == dropped) {
      // The sequential-access and RefNr engines are cleared together because stcTakeIndexEngines
      // binds them to the same engine.
      stcSeqAccessIndexEngine = stcRefNrIndexEngine = nullptr;
      stcSeqAccessIndexPath.reset();
      stcRefNrIndexPath.reset();
    }
    if (stcLSNIndexEngine == dropped) {
      stcLSNIndexEngine = nullptr;
      stcLSNIndexPath.reset();
    }
    const auto undo = [&] {
      {
        TDictionaryOpen open(dict);
        if (removed) {
          if (!dict.IndicesDescriptor()) dict.EnsureIndicesDescriptor();
          TnxMainIndicesDescriptor* now = dict.IndicesDescriptor();
          now->AddIndex(*before.IndicesDescriptor()->IndexDescriptor(aIndexID));
          // AddIndex appends, so the restored index is moved back to its old place. Dropping index
          // 1 of 3 leaves 2; the undo appends it at 2 and moves it to 1.
          now->MoveIndex(now->IndexCount() - 1, aIndexID);
          now->SetDefaultIndex(oldDefault);
        }
        dict.RestoreID(oldID);
        root.srtUpdateFilesMaxID();
      }
      // The rollback took the keys back; the engine is read again from
      // the files as they were.
      if (engineChanged) stcReloadIndicesEngine(aIndexID);
    };
    uint32_t result = stcStructureChange(
        [&](TnxServerTransaction& aTrans) -> uint32_t {
          // The engine changes last where it can: a failure before leaves
          // only the dictionary in memory to put back.
          TDictionaryOpen open(dict);
          indices->RemoveIndex(aIndexID);
          removed = true;
          const bool last = indices->IndexCount() == 0;
          // When the last index goes, the engine's keys are removed and the engine is released
          // before the dictionary loses its descriptor and is written.
          if (last) {
            if (engine) {
              engine->RemoveIndex(aTrans, aIndexID);
              engineChanged = true;
              stcTable->sbtIndicesEngine.reset();
            }
            dict.RemoveIndicesDescriptor();
          }
          stcWriteDictionary(aTrans);
          // When other indices remain, the engine is changed only after the dictionary has been
          // written.
          if (!last && engine) {
            engine->RemoveIndex(aTrans, aIndexID);
            engineChanged = true;
          }
          return 0;
        },
        [&] {
          // Rolled back first, so that a rebuilt engine reads the old files.
          TnxServerTransContext& context = *TransContext();
          // After this rollback, the frame's check on its own level finds no transaction and does
          // not roll back a second time.
          if (context.stcTransaction()) context.stcTransactionRollback();
          undo();
        });
    TnxMainIndicesDescriptor* now = dict.IndicesDescriptor();
    // The default is recomputed whether the change succeeded or failed. It is -1 when either the
    // descriptor or the engine is gone.
    stcDefaultIndex = now && stcTable->IndicesEngine() ? now->DefaultIndex() : -1;
    // The result of switching back is not checked, so the drop's own result is returned as it
    // stands.
    if (stcDefaultIndex >= 0) sbcSwitchToIndex(u"", stcDefaultIndex, porFalse);
    return result;
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// Drops the keys and every path, then clears all four engine pointers, so the cursor holds nothing
// on any engine that is about to be freed. It is called while the table's padlock is held.
void TnxServerTableCursor::stcLeaveIndexEngines() noexcept {
  stcFreeKeys();
  stcIndexPath.reset();
  stcSavePath.reset();
  stcTempPath.reset();
  stcSeqAccessIndexPath.reset();
  stcRefNrIndexPath.reset();
  stcLSNIndexPath.reset();
  stcIndexEngine = stcSeqAccessIndexEngine = stcRefNrIndexEngine = stcLSNIndexEngine = nullptr;
}

// Binds only the sequential, RefNr and LSN engines. stcIndexEngine is set afterwards through
// sbcSwitchToIndex.
void TnxServerTableCursor::stcTakeIndexEngines() {
  TnxBaseIndicesEngine* indices = stcTable->IndicesEngine();
  if (!indices) return;
  stcSeqAccessIndexEngine = stcRefNrIndexEngine = indices->SeqIndexEngine();
  if (stcSeqAccessIndexEngine) {
    stcSeqAccessIndexPath = stcSeqAccessIndexEngine->CreateIndexPath();
    stcRefNrIndexPath = stcRefNrIndexEngine->CreateIndexPath();
  }
  // An LSN index number outside the new engine's range leaves the LSN engine unset.
  if (stcModifyLSNIndex >= 0 && stcModifyLSNIndex < indices->IndexCount()) {
    stcLSNIndexEngine = &indices->Indices(stcModifyLSNIndex);
    stcLSNIndexPath = stcLSNIndexEngine->CreateIndexPath();
  }
}

void TnxServerTableCursor::stcReloadIndicesEngine(int32_t aDroppedIndex) {
  TnxServerBaseTable& table = *stcTable;
  // Every cursor leaves its paths on the old engines before they go; the
  // engines of the later indices were numbered one lower without the
  // dropped one.
  std::vector<std::pair<TnxServerTableCursor*, int32_t>> places;
  {
    TnxPadlockGuard guard(table.CursorsPadlock());
    for (TnxServerTableCursor* c = table.CursorsHead(); c; c = c->stcTableNext) {
      // Numbers are mapped back to the layout restored by the rollback. With index 1 dropped, a
      // cursor on engine 2 returns to 3, a cursor on 0 stays on 0, and a cursor with no engine
      // stays at -1.
      int32_t number = c->stcIndexEngine ? c->stcIndexEngine->IndexNumber() : -1;
      if (number >= aDroppedIndex) ++number;
      places.emplace_back(c, number);
      c->stcLeaveIndexEngines();
    }
  }
  // The old engine is freed only after every cursor has let go of it.
  table.sbtIndicesEngine.reset();
  table.sbtIndicesEngine = TnxBaseIndicesEngine::CreateEngine(table.Root()->Dictionary().IndicesDescriptor(),
                                                              table.BlockAccess(), table.RecordEngine(), nullptr,
                                                              false);
  for (auto& [cursor, number] : places) {
    cursor->stcTakeIndexEngines();
    // A cursor whose old index cannot be taken again falls back to no index.
    if (cursor->sbcSwitchToIndex(u"", number, porFalse) != 0) cursor->sbcSwitchToIndex(u"", -1, porFalse);
    // Every cursor ends with an index path, a standalone one if switching gave it none.
    if (!cursor->stcIndexPath) cursor->stcIndexPath = TnxBaseIndexPath::CreateStandalone();
  }
}

uint32_t TnxServerTableCursor::stcCreateBulkBuilder(std::unique_ptr<TnxBaseBulkBuilder>& aBulkBuilder) {
  // The output is cleared first, so every failure, and a table without indices, leaves it empty.
  aBulkBuilder.reset();
  try {
    TnxBaseIndicesEngine* engine = stcTable->IndicesEngine();
    // A table without an indices engine reports success with no builder.
    if (!engine) return 0;
    TnxServerTransaction* trans = ActiveTrans();
    // The builder works inside the caller's active transaction, so it is refused when there is
    // none.
    if (!trans) return EnxBaseException::nxSetMessage(nxeNoTransaction, u"No transaction active");
    aBulkBuilder = engine->CreateBulkBuilder(*trans);
    return 0;
  } catch (...) {
    return asoConvertCurrentException();
  }
}

}  // namespace revurov
