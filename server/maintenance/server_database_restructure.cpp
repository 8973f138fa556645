// The server database's pack, restructure and backup: each prepares a
// target table and a task that copies the records into it.
#include <memory>
#include <string>
#include <utility>

#include "dictionary/data_dictionary.h"
#include "engine/name_rules.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/lock_guard.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_database_tasks.h"
#include "server/maintenance/server_restructure_tasks.h"
#include "server/server_data_dict.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/table_file_moves.h"

namespace revurov {

namespace {

using TCursorPtr = TnxServerTableCursorPtr;
using TDatabasePtr = TnxServerObjectPtr<TnxServerDatabase>;

// The same read-only message as the maintenance entries, used by the restructure and backup
// checks.
uint32_t DatabaseRestructureDatabaseReadOnly() {
  return EnxBaseException::nxSetMessage(nxeDatabaseReadOnly, u"Database is read only.");
}

// The target built so far goes again unless the task took it over.
struct TargetGuard {
  TnxServerDatabase* Database = nullptr;
  std::u16string Name;
  std::u16string Password;
  std::u16string Intent;
  TCursorPtr* Cursor = nullptr;
  bool Kept = false;
  // Does nothing once the task has taken the target, or when there is no database; otherwise it
  // keeps the pending error across its own calls.
  ~TargetGuard() {
    if (Kept || !Database) return;
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    // The target cursor closes before its table is deleted.
    if (Cursor) Cursor->reset();
    // An empty name means the build never succeeded, so no table is deleted.
    if (!Name.empty()) Database->sdTableDelete(Name, Password);
    // The task intent is dropped in every case, whether or not a table was built.
    Database->Folder()->sfDropTaskIntent(Intent);
    EnxBaseException::SetLastConvertedException(code, message);
  }
};

}  // namespace

// With a null dictionary the call packs: the target copies the source's dictionary, and fields map
// by name. Otherwise it restructures into aDictionary through aMapperDesc. Either way, the source
// is opened exclusively in a private database, a uniquely named target is built beside it, and
// both go into a restructure task.
uint32_t TnxServerDatabase::sdTableCopyTask(std::u16string_view aTableName, std::u16string_view aPassword,
                                            TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc,
                                            TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  const bool pack = aDictionary == nullptr;
  // Only a restructure refuses a child path; a pack lets it through.
  if (!pack && aTableName.find(nxChildNameSeparator) != std::u16string_view::npos)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The child table \"%s\" cannot be restructured",
                                          {std::u16string(aTableName)});
  if (OpenMode() == omReadOnly) return DatabaseRestructureDatabaseReadOnly();
  if (!pack && !aMapperDesc) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No mapping given");
  TDatabasePtr database;
  if (const uint32_t result = sdOpenPrivateDatabase(database)) return result;
  // Whoever watches the restructure's own database sees the caller's right
  // to system tables.
  if (!pack && ExplicitAllowSystem())
    if (const uint32_t result = database->OptionSet(nxAllowSystemTableAccessOption, u"1")) return result;
  TCursorPtr source;
  // Read-only and exclusive: the source is only read, yet nobody may change it while it is copied.
  if (const uint32_t result = sdtOpenTableCursor(*database, aTableName, aPassword, omReadOnly, smExclusive, source))
    return result;
  TnxServerRootTable& root = *source->Table()->Root();
  TnxTableScope scope = root.TableScope();
  // Pack and restructure ask the extenders under different actions, passing either the scope or
  // the new dictionary and mapping.
  if (pack) {
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(&scope)};
    if (const uint32_t veto = sdtAskExtenders(*sdFolder, *this, eaTablePack, args)) return veto;
  } else {
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(aDictionary), static_cast<void*>(aMapperDesc)};
    if (const uint32_t veto = sdtAskExtenders(*sdFolder, *this, eaTableRestructure, args)) return veto;
  }
  const std::u16string password = root.ExtractPassword();
  // Only a restructure refuses a table with snapshot blocks.
  if (!pack && root.SnapshotBlockCount().load() > 0)
    return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open.");
  // A linked table file is refused by both pack and restructure.
  if (root.FileIsLink()) return EnxBaseException::nxSetMessage(nxeTableReadOnly, u"Table is read only.");

  TnxDataDictionary dict;
  // A pack copies the root's own dictionary; a restructure copies the caller's.
  dict.Assign(pack ? static_cast<TnxDataDictionary*>(&root.Dictionary()) : aDictionary);
  dict.CheckValid(true);
  // A password would give the new table an engine its dictionary does not
  // name.
  const std::u16string targetPassword = dict.EncryptionEngine().empty() ? std::u16string() : password;
  // The guard starts with no name, so a failure before the build deletes no table.
  TargetGuard guard{database.get(), {}, targetPassword, {}, nullptr};
  TCursorPtr target;
  guard.Cursor = &target;
  {
    // The padlock spans naming, announcing, building and opening the target, so no other table
    // takes the name in between.
    TnxPadlockGuard tables(sdFolder->TablesPadlock());
    std::u16string name;
    // The prefix tells a pack target from a restructure target.
    if (const uint32_t result = sdFolder->sfTableMakeUniqueName(pack ? u"$PACK" : u"$REST", name)) return result;
    if (scope == tsPersistent) {
      // Only persistent targets get an intent, named after the target.
      guard.Intent = nxTaskIntentName(name);
      if (const uint32_t result = sdFolder->sfAnnounceTaskTarget(guard.Intent, name, dict)) return result;
    }
    if (const uint32_t result = database->sdTableBuild(false, name, targetPassword, dict, scope)) return result;
    // Set only after the build, so the guard deletes only a table that exists.
    guard.Name = name;
    if (const uint32_t result =
            sdtOpenTableCursor(*database, name, targetPassword, omReadWrite, smExclusive, target))
      return result;
  }
  std::unique_ptr<TnxTableMapperDescriptor> byName;
  if (pack) {
    // A pack maps every field by name onto its copy of the same dictionary, passing dlaFail.
    byName = std::make_unique<TnxTableMapperDescriptor>();
    byName->MapAllTablesAndFieldsByName(root.Dictionary(), dict, dlaFail);
  }
  // The target lives in the same private database as the source, so no separate target database is
  // passed.
  TDatabasePtr none;
  // The container is given the intent name along with the cursors and the mapping.
  auto container = std::make_unique<TnxServerRestructureContainer>(
      source, target, pack ? *byName : *aMapperDesc, database, none, guard.Intent);
  // Kept only once the container exists; if building it throws, the guard still removes the
  // target.
  guard.Kept = true;
  aTaskInfo = nxCreateServerObject<TnxServerRestructureTaskInfo>(std::move(container)).release();
  return 0;
}

uint32_t TnxServerDatabase::TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result =
      Entry([&]() -> uint32_t { return sdTableCopyTask(aTableName, aPassword, nullptr, nullptr, task); });
  return sdtStartTask(result, task, aTaskInfo);
}

// A null dictionary must be refused here, because sdTableCopyTask reads it as a pack.
uint32_t TnxServerDatabase::sdTableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TnxDataDictionary* aDictionary,
                                               TnxBaseTableMapperDescriptor* aMapperDesc,
                                               TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (!aDictionary) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No dictionary given");
  return sdTableCopyTask(aTableName, aPassword, aDictionary, aMapperDesc, aTaskInfo);
}

uint32_t TnxServerDatabase::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TnxDataDictionary* aDictionary,
                                             TnxBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                                             TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, false, aAllowSystem)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result = Entry(
      [&]() -> uint32_t { return sdTableRestructure(aTableName, aPassword, aDictionary, aMapperDesc, task); });
  return sdtStartTask(result, task, aTaskInfo);
}

uint32_t TnxServerDatabase::sdTableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxAbstractDatabase* aTargetDatabase, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // The target must be a server database of the same session in another folder. The target table
  // takes the source's root name, so in the same folder it would name the source itself.
  auto* targetDatabase = dynamic_cast<TnxServerDatabase*>(aTargetDatabase);
  if (!targetDatabase)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The target is no database of this engine");
  if (targetDatabase->sdSession != sdSession)
    return EnxBaseException::nxSetMessage(nxeDifferentSessions, u"Objects are not owned by the same session.");
  if (targetDatabase->sdFolder == sdFolder)
    return EnxBaseException::nxSetMessage(nxeSameTable,
                                          u"The cursors may not reference the same table for this operation.");
  if (targetDatabase->OpenMode() == omReadOnly) return DatabaseRestructureDatabaseReadOnly();
  {
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(aTargetDatabase)};
    if (const uint32_t veto = NotifyExtenders(eaTableBackup, true, args)) return veto;
  }
  // Inside a transaction the source is read as that transaction sees it.
  auto* context = dynamic_cast<TnxServerTransContext*>(TransContext());
  // Without an active transaction, or when its readers must stop, the source is read outside any
  // transaction.
  if (context && (!context->stcTransaction() || context->stcReadersMustStop())) context = nullptr;
  TDatabasePtr sourceDatabase;
  if (const uint32_t result = sdOpenPrivateDatabase(sourceDatabase, context)) return result;
  TCursorPtr source;
  // Shared, unlike pack and restructure: a backup only reads, and it leaves the table open to
  // others.
  if (const uint32_t result = sdtOpenTableCursor(*sourceDatabase, aTableName, aPassword, omReadOnly, smShared, source))
    return result;
  TnxServerRootTable& root = *source->Table()->Root();
  const std::u16string password = root.ExtractPassword();
  TDatabasePtr database;
  // The target gets a private database of its own too, and the container keeps both.
  if (const uint32_t result = targetDatabase->sdOpenPrivateDatabase(database)) return result;
  TnxServerFolder& folder = *targetDatabase->sdFolder;

  TnxDataDictionary dict;
  // Only the field definitions are copied into the target dictionary.
  dict.AssignOnlyFields(root.Dictionary());
  dict.CheckValid(true);
  const std::u16string name = source->sbcGetRootName();
  const TnxTableScope scope = root.TableScope();
  TargetGuard guard{database.get(), {}, password, {}, nullptr};
  TCursorPtr target;
  guard.Cursor = &target;
  {
    // The target folder's padlock covers the intent, the existence check, the build and the open.
    TnxPadlockGuard tables(folder.TablesPadlock());
    if (scope == tsPersistent) {
      guard.Intent = nxTaskIntentName(name);
      if (const uint32_t result = folder.sfAnnounceTaskTarget(guard.Intent, name, dict)) return result;
    }
    // Zero means a table of that name already exists in the target; the guard then drops the
    // announced intent.
    if (database->sdTableExists(name) == 0)
      return EnxBaseException::nxSetMessage(nxeTableAlreadyExists, u"Table already exists.");
    if (const uint32_t result = database->sdTableBuild(false, name, password, dict, scope)) return result;
    guard.Name = name;
    if (const uint32_t result = sdtOpenTableCursor(*database, name, password, omReadWrite, smExclusive, target))
      return result;
  }
  TnxTableMapperDescriptor byName;
  byName.MapAllTablesAndFieldsByName(root.Dictionary(), dict, dlaFail);
  auto container =
      std::make_unique<TnxServerRestructureContainer>(source, target, byName, sourceDatabase, database, guard.Intent);
  // When the transaction ends before the task can read through it, the guard removes the target.
  if (context && !container->ReadThrough(*context))
    return EnxBaseException::nxSetMessage(nxeNoTransaction, u"The transaction the backup would read through has ended");
  guard.Kept = true;
  aTaskInfo = nxCreateServerObject<TnxServerRestructureTaskInfo>(std::move(container)).release();
  return 0;
}

uint32_t TnxServerDatabase::TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TnxAbstractDatabase* aTargetDatabase, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result =
      Entry([&]() -> uint32_t { return sdTableBackup(aTableName, aPassword, aTargetDatabase, task); });
  return sdtStartTask(result, task, aTaskInfo);
}

}  // namespace revurov
