// The server database's table maintenance that works through a cursor:
// password change, field and index changes, and the index rebuild and
// checksum check that run as tasks.
#include <string>
#include <utility>

#include "dictionary/data_dictionary.h"
#include "dictionary/keys/key_engine.h"
#include "engine/name_rules.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/lock_guard.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_database_tasks.h"
#include "server/maintenance/server_recover_task.h"
#include "server/maintenance/server_task_info.h"
#include "server/maintenance/server_tasks.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/table_file_moves.h"
#include "storage/files.h"

namespace revurov {

namespace {

using TCursorPtr = TnxServerTableCursorPtr;

// Records the read-only message and returns its code, for the entries that check the open mode
// first.
uint32_t DatabaseMaintenanceDatabaseReadOnly() {
  return EnxBaseException::nxSetMessage(nxeDatabaseReadOnly, u"Database is read only.");
}

// Used when a descriptor pointer is null, or when the table's descriptor is not a data dictionary.
uint32_t NoDescriptor() { return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No descriptor given"); }

// 0 for an identifier or an empty name, else 10022.
uint32_t ValidateIndexName(std::u16string_view aIndexName) {
  if (nxCheckIdentifier(aIndexName, nxeInvalidIndexName, true, true) == 0) return 0;
  return EnxBaseException::nxSetMessage(nxeInvalidIndexName, u"Invalid index name.");
}

// A name holding the child separator names a child table, which has no files of its own.
bool IsChildPath(std::u16string_view aTableName) {
  return aTableName.find(nxChildNameSeparator) != std::u16string_view::npos;
}

// Read-write and exclusive, so no other cursor holds the table while its fields or indices change
// or a rebuild runs.
uint32_t OpenExclusive(TnxServerDatabase& aDatabase, std::u16string_view aTableName, std::u16string_view aPassword,
                       TCursorPtr& aCursor) {
  return sdtOpenTableCursor(aDatabase, aTableName, aPassword, omReadWrite, smExclusive, aCursor);
}

// Asked before aWork; told after its success, the folder's last.
template <class F>
uint32_t AroundExtenders(TnxServerFolder& aFolder, TnxServerDatabase& aDatabase, TnxEngineAction aAction,
                         TnxEngineArgs aArgs, F&& aWork) {
  // A nonzero answer from the extenders is returned unchanged, and aWork never runs.
  if (const uint32_t veto = sdtAskExtenders(aFolder, aDatabase, aAction, aArgs)) return veto;
  const uint32_t result = aWork();
  if (result == 0) {
    // The results of these notices are ignored, because the work has already succeeded.
    aDatabase.NotifyExtenders(aAction, false, aArgs);
    aFolder.NotifyExtenders(aAction, false, aArgs);
  }
  return result;
}

}  // namespace

// Opens a second database on the same alias and folder, with this one's open mode, share mode and
// timeout. A task can then keep its own database and cursors after the caller's call returns.
// aTransContext is handed to the session's open; a backup passes its transaction here.
uint32_t TnxServerDatabase::sdOpenPrivateDatabase(TnxServerObjectPtr<TnxServerDatabase>& aDatabase,
                                                  TnxAbstractTransContext* aTransContext) {
  if (!sdSession) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The database has no session");
  TnxAbstractDatabase* opened = nullptr;
  const uint32_t result =
      sdSession->ssDatabaseOpen(opened, sdAlias, aTransContext, sdFolder, OpenMode(), ShareMode(), true, Timeout());
  if (result != 0) return result;
  // The session's open yields an abstract database, which is taken here as a server database.
  aDatabase.reset(static_cast<TnxServerDatabase*>(opened));
  // The task reaches the database-scope tables of its caller.
  aDatabase->sdTables = sdTables;
  return 0;
}

// ---- password ----

uint32_t TnxServerDatabase::TableChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                                std::u16string_view aNewPassword) {
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  return Entry([&]() -> uint32_t {
    // The change rewrites every block of the table.
    if (OpenMode() == omReadOnly) return DatabaseMaintenanceDatabaseReadOnly();
    TCursorPtr cursor;
    // The old password opens the cursor, so a wrong one fails here. The share mode is shared,
    // unlike the exclusive open used by the field and index changes.
    if (const uint32_t result = sdtOpenTableCursor(*this, aTableName, aOldPassword, omReadWrite, smShared, cursor))
      return result;
    return cursor->sbcChangePassword(aNewPassword);
  });
}

// ---- fields and indices ----

uint32_t TnxServerDatabase::TableAddField(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxFieldDescriptor* aFieldDesc) {
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  if (!aFieldDesc) return NoDescriptor();
  return Entry([&]() -> uint32_t {
    TCursorPtr cursor;
    if (const uint32_t result = OpenExclusive(*this, aTableName, aPassword, cursor)) return result;
    TnxServerRootTable* root = cursor->Table()->Root();
    // Only persistent tables take new fields; the check reads the root, so a child path is judged
    // by its root table.
    if (root->TableScope() != tsPersistent)
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported,
                                            u"Fields can be added only to persistent tables, not to \"%s\"",
                                            {std::u16string(aTableName)});
    // The padlock is declared before closing, so it is still held when closing's destructor closes
    // the table.
    TnxPadlockGuard tables(sdFolder->TablesPadlock());
    // Copied because the destructor looks the table up by name after the cursor is gone.
    const std::u16string rootName = root->Name();
    // Whatever the change did, the table goes, and its next open reads the
    // layout from its files.
    struct CloseTable {
      TnxServerFolder& Folder;
      TCursorPtr& Cursor;
      TnxServerRootTable* Root;
      const std::u16string& Name;
      ~CloseTable() {
        Cursor.reset();
        // Only the root this call opened is closed; another table now found under the name is left
        // open.
        if (Folder.FindTable(Name) == Root) Folder.sfCloseIfClosable(Root, true, true, 1);
      }
    } closing{*sdFolder, cursor, root, rootName};
    // The descriptor reaches the extenders as an untyped pointer beside the table name.
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(aFieldDesc)};
    return AroundExtenders(*sdFolder, *this, eaTableAddField, args,
                           [&] { return cursor->stcAddField(aFieldDesc); });
  });
}

uint32_t TnxServerDatabase::TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxIndexDescriptor* aIndexDesc, bool aNewDefault) {
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  if (!aIndexDesc) return NoDescriptor();
  return Entry([&]() -> uint32_t {
    TCursorPtr cursor;
    if (const uint32_t result = OpenExclusive(*this, aTableName, aPassword, cursor)) return result;
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(aIndexDesc), aNewDefault};
    return AroundExtenders(*sdFolder, *this, eaTableAddIndex, args,
                           [&] { return cursor->stcAddIndex(aIndexDesc, aNewDefault); });
  });
}

uint32_t TnxServerDatabase::TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aIndexName, int32_t aIndexID) {
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  // An empty name passes validation, and the ID then goes along with it to stcDropIndex.
  if (const uint32_t result = ValidateIndexName(aIndexName)) return result;
  return Entry([&]() -> uint32_t {
    TCursorPtr cursor;
    if (const uint32_t result = OpenExclusive(*this, aTableName, aPassword, cursor)) return result;
    const TnxEngineArg args[] = {aTableName, aIndexName, aIndexID};
    return AroundExtenders(*sdFolder, *this, eaTableDropIndex, args,
                           [&] { return cursor->stcDropIndex(aIndexName, aIndexID); });
  });
}

// ---- tasks ----

uint32_t TnxServerDatabase::sdTableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                                std::u16string_view aIndexName, int32_t aIndexID,
                                                TnxAbstractTaskInfo*& aTaskInfo) {
  // Cleared first so that every early return leaves the caller no task.
  aTaskInfo = nullptr;
  if (OpenMode() == omReadOnly) return DatabaseMaintenanceDatabaseReadOnly();
  TnxServerObjectPtr<TnxServerDatabase> database;
  // The task gets a private database and cursor of its own, and both are moved into the task info
  // below.
  if (const uint32_t result = sdOpenPrivateDatabase(database)) return result;
  TCursorPtr cursor;
  if (const uint32_t result = OpenExclusive(*database, aTableName, aPassword, cursor)) return result;
  TnxBaseIndicesEngine* indices = cursor->Table()->IndicesEngine();
  int32_t index = aIndexID;
  // A non-empty name overrides the ID. The loop keeps the last index whose name AsciiSameText
  // matches, and no match leaves -1, which the check below rejects.
  if (!aIndexName.empty()) {
    index = -1;
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
      if (platform::AsciiSameText(indices->Indices(i).IndexName(), aIndexName)) index = i;
  }
  // Null indices, a negative ID or one past the count all end here; an ID of 3 with three indices
  // is out of range.
  if (!indices || index < 0 || index >= indices->IndexCount())
    return EnxBaseException::nxSetMessage(nxeIndexDoesNotExist, u"Index does not exist.");
  if (!indices->Indices(index).KeyEngine().SupportsReindex())
    return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Rebuilding is not supported for this index");
  TnxTableScope scope = cursor->Table()->Root()->TableScope();
  // The scope goes to the extenders through a pointer to this local copy.
  const TnxEngineArg args[] = {aTableName, index, static_cast<void*>(&scope)};
  if (const uint32_t veto = sdtAskExtenders(*sdFolder, *this, eaTableRebuildIndex, args)) return veto;
  // release hands ownership to the raw out-pointer; the cursor and the private database now belong
  // to the task.
  aTaskInfo = nxCreateServerObject<TnxServerRebuildIndexTaskInfo>(std::move(cursor), std::move(database), index)
                  .release();
  return 0;
}

uint32_t TnxServerDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                              std::u16string_view aIndexName, int32_t aIndexID,
                                              TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  if (const uint32_t result = ValidateIndexName(aIndexName)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  // Entry returns only the code; the task comes back through the local pointer.
  const uint32_t result =
      Entry([&]() -> uint32_t { return sdTableRebuildIndex(aTableName, aPassword, aIndexName, aIndexID, task); });
  // The task starts outside the session lock.
  return sdtStartTask(result, task, aTaskInfo);
}

uint32_t TnxServerDatabase::sdTableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                                  bool aRaw, bool aForceRecheck, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // Refused before any extender is asked or any database is opened.
  if (IsChildPath(aTableName))
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The child table \"%s\" has no files of its own",
                                          {std::u16string(aTableName)});
  const TnxEngineArg args[] = {aTableName, static_cast<void*>(&aRaw), static_cast<void*>(&aForceRecheck)};
  // Asked through NotifyExtenders with true, unlike the after-success notices; a nonzero answer is
  // returned as a veto.
  if (const uint32_t veto = NotifyExtenders(eaTableVerifyChecksum, true, args)) return veto;
  TnxServerObjectPtr<TnxServerDatabase> database;
  if (const uint32_t result = sdOpenPrivateDatabase(database)) return result;
  TCursorPtr cursor;
  // Read-only but exclusive: the check writes nothing, yet no one else may hold the table
  // meanwhile.
  if (const uint32_t result = sdtOpenTableCursor(*database, aTableName, aPassword, omReadOnly, smExclusive, cursor))
    return result;
  TnxServerRootTable* root = cursor->Table()->Root();
  // Only the first file's checksum size is read; a zero there, or no first file, means the table
  // cannot be checked.
  if (root->FileCount() == 0 || !root->File(0) || root->File(0)->fiCheckSumSize == 0)
    return EnxBaseException::nxSetMessage(
        nxeCapabilityNotSupported, u"Table %s is not using an encryption engine that supports file checksums.",
        {std::u16string(aTableName)});
  aTaskInfo = nxCreateServerObject<TnxServerVerifyChecksumTaskInfo>(std::move(cursor), aRaw, aForceRecheck,
                                                                    std::move(database))
                  .release();
  return 0;
}

uint32_t TnxServerDatabase::TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                                bool aRaw, bool aForceRecheck, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result = Entry(
      [&]() -> uint32_t { return sdTableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, task); });
  return sdtStartTask(result, task, aTaskInfo);
}

uint32_t TnxServerDatabase::sdTableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                           TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // As with the checksum check, a child path is refused before any extender is asked.
  if (IsChildPath(aTableName))
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The child table \"%s\" has no files of its own",
                                          {std::u16string(aTableName)});
  if (OpenMode() == omReadOnly) return DatabaseMaintenanceDatabaseReadOnly();
  const TnxEngineArg args[] = {aTableName};
  if (const uint32_t veto = NotifyExtenders(eaTableRecover, true, args)) return veto;
  TnxServerObjectPtr<TnxServerDatabase> database;
  if (const uint32_t result = sdOpenPrivateDatabase(database)) return result;
  TCursorPtr source;
  {
    // The source cursor is opened while the scope object lives, and that scope ends before the
    // checks below.
    TnxRecoverOpeningScope opening;
    if (const uint32_t result = sdtOpenTableCursor(*database, aTableName, aPassword, omReadOnly, smExclusive, source))
      return result;
  }
  TnxServerRootTable* root = source->Table()->Root();
  // Recovery refuses a table that a snapshot still reads.
  if (root->SnapshotBlockCount() > 0)
    return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table \"%s\" is in use by a snapshot",
                                          {std::u16string(aTableName)});
  auto* sourceDict = dynamic_cast<TnxDataDictionary*>(source->TableDescriptor());
  if (!sourceDict) return NoDescriptor();
  // Both new tables take the source's password.
  const std::u16string password = root->ExtractPassword();
  const TnxTableScope scope = root->TableScope();
  // For a table Orders, the results are Orders_Recovered and Orders_Failed.
  const std::u16string names[] = {std::u16string(aTableName) + u"_Recovered", std::u16string(aTableName) + u"_Failed"};
  TnxDataDictionary dicts[2];
  // The recovered table copies the whole dictionary; the failed table gets the fields only.
  dicts[0].Assign(sourceDict);
  dicts[1].AssignOnlyFields(*sourceDict);

  // Held to the end of the call, so the existence checks, the builds and the opens all happen
  // under one lock.
  TnxPadlockGuard tables(sdFolder->TablesPadlock());
  // An earlier result or a user's table of either name stays as it is.
  for (const std::u16string& name : names) {
    const uint32_t exists = database->sdTableExists(name, password);
    // A zero result means the table exists. Only the two not-found codes let recovery go on, and
    // any other code is returned.
    if (exists == 0) return EnxBaseException::nxSetMessage(nxeTableAlreadyExists, u"Table already exists.");
    if (exists != nxeObjectNotFound && exists != nxeTableDoesNotExist) return exists;
  }
  std::unique_ptr<TnxFileMoves> intent;
  std::vector<std::u16string> built;
  TCursorPtr cursors[2];
  // A preparation that fails leaves neither table; the failure's message
  // outlives the clean-up.
  const auto fail = [&](uint32_t aResult) -> uint32_t {
    // The pending message is saved before the clean-up calls can replace it. It is put back only
    // when its code is the one returned, so an unrelated message is not revived.
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    // The cursors and the source close before the built tables are deleted.
    for (TCursorPtr& cursor : cursors) cursor.reset();
    source.reset();
    for (const std::u16string& name : built) sdTableDelete(name, password);
    try {
      if (intent) intent->Abandon();
    } catch (...) {
      // The intent stays; the folder's next open drops what it names.
    }
    if (code == aResult) EnxBaseException::SetLastConvertedException(code, message);
    return aResult;
  };
  try {
    // A crash from here on removes both tables at the folder's next open.
    if (!sdFolder->InMemOnly() && scope == tsPersistent) {
      std::vector<std::u16string> files;
      for (int i = 0; i < 2; ++i)
        for (std::u16string& file : sdFolder->TableFileNames(names[i], dicts[i])) files.push_back(std::move(file));
      // A file of its own: another table's operation meanwhile must not
      // replace this intent.
      intent = std::make_unique<TnxFileMoves>(sdFolder->Path(), std::vector<TnxFileMove>{}, std::move(files),
                                              std::vector<TnxFileCheck>{}, nxTaskIntentName(names[0]));
      intent->AnnounceDiscards();
    }
    for (int i = 0; i < 2; ++i) {
      // Each table is recorded in built as soon as it exists, so a failure of its open or of the
      // second table deletes it again.
      if (const uint32_t result = database->sdTableBuild(false, names[i], password, dicts[i], scope))
        return fail(result);
      built.push_back(names[i]);
      if (const uint32_t result = OpenExclusive(*database, names[i], password, cursors[i])) return fail(result);
    }
    // The container takes the source and both cursors. Take then hands it the private database and
    // the intent, which fail no longer reaches after the move.
    auto container = std::make_unique<TnxServerRecoverContainer>(std::move(source), std::move(cursors[0]),
                                                                 std::move(cursors[1]), *database);
    container->Take(std::move(database), std::move(intent));
    aTaskInfo = nxCreateServerObject<TnxServerRecoverTaskInfo>(std::move(container)).release();
  } catch (const std::exception& e) {
    // A thrown std::exception is turned into an error code and cleaned up like a returned failure.
    return fail(asoConvertException(e));
  }
  return 0;
}

uint32_t TnxServerDatabase::TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                         TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, true, true)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result = Entry([&]() -> uint32_t { return sdTableRecover(aTableName, aPassword, task); });
  return sdtStartTask(result, task, aTaskInfo);
}

}  // namespace revurov
