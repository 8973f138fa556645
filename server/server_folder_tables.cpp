/*
 * Carries out the folder's file-level table operations: reading a dictionary, building, replacing,
 * deleting, emptying and renaming tables, and writing the name and file IDs stored inside a table.
 * Each public operation checks the folder's read-only flag early, and most first offer the call to
 * the extenders so they can veto it; all but sfTableWriteName, which has no extender step, tell
 * the extenders again after success. Each then takes the tables padlock and reads the dictionary
 * from the open table or from the table's files. Files are changed only through TnxFileMoves plans
 * or nxRunFileMoves. Exceptions are caught and returned as codes through asoConvertException, and
 * the little helpers below set the message and return the matching code.
 */
#include "server/server_folder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "engine/deadline_hooks.h"
#include "engine/name_rules.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/strings/utils_text.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/rtl/text.h"
#include "server/buffer_calls.h"
#include "server/server_data_dict.h"
#include "server/server_engine.h"
#include "server/server_table.h"
#include "server/server_transaction_mgr.h"
#include "server/table_file_moves.h"
#include "storage/engines/stream_engines.h"
#include "storage/file_management.h"
#include "storage/files.h"
#include "storage/journal/journal_engine.h"
#include "storage/transactions.h"

namespace revurov {

// ---- table operations ----

namespace {

// The name replaces "%s" in the message, after the tag for the original message;
// sfTableGetDictionary uses this both for a missing main file and for any name in an in-memory
// folder.
uint32_t RootNotFound(std::u16string_view aName) {
  return EnxBaseException::nxSetMessage(nxeTableDoesNotExist, nxOriginalMessageTag() + u" Root table \"%s\" not found",
                                        {std::u16string(aName)});
}

// Each helper records its message and returns its code, so a caller can write "return
// InvalidName();" and the message goes with it.
uint32_t InvalidName() { return EnxBaseException::nxSetMessage(nxeInvalidTableName, u"Invalid table name."); }
uint32_t FolderTablesTableIsOpen() { return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open."); }
uint32_t TableReadOnly() { return EnxBaseException::nxSetMessage(nxeTableReadOnly, u"Table is read only."); }
uint32_t AlreadyExists() { return EnxBaseException::nxSetMessage(nxeTableAlreadyExists, u"Table already exists."); }
uint32_t FolderTablesFolderReadOnly() { return EnxBaseException::nxSetMessage(nxeDatabaseReadOnly, u"Database is read only."); }

// Copies the dictionary; the password and link flag are written only when the caller passes
// somewhere to put them.
void TakeDictionary(TnxServerRootTable& aTable, TnxDataDictionary& aDict, bool* aFileIsLink,
                    std::u16string* aPassword) {
  aDict.Assign(&aTable.Dictionary());
  if (aPassword) *aPassword = aTable.ExtractPassword();
  if (aFileIsLink) *aFileIsLink = aTable.FileIsLink();
}

// A refused password is the caller's answer; anything else may be damage.
bool PasswordRefused(uint32_t aResult) {
  // ReplaceTable and sfTableDelete stop on these codes; any other read failure is handled as a
  // damaged dictionary.
  return aResult == nxeInvalidPassword || aResult == nxeUnknownUserOrPassword;
}

// Any scope other than tsPersistent counts here, so a database-scope table is treated like a
// temporary one: its delete and rename change no files.
bool IsTemporary(TnxTableScope aScope) { return aScope != tsPersistent; }

}  // namespace

// Index 0 is skipped in the loop because the main file takes the engine's table extension, not its
// descriptor's; every further descriptor adds aStem plus its own extension, so a dictionary with
// three file descriptors gives three names.
std::vector<std::u16string> TnxServerFolder::TableFileNames(std::u16string_view aStem,
                                                            const TnxDataDictionary& aDict) const {
  std::vector<std::u16string> names{nxAddExtension(aStem, sfServerEngine.TableExtension())};
  const TnxFilesDescriptor& files = aDict.FilesDescriptor();
  for (int32_t i = 1; i < files.FileCount(); ++i) names.push_back(nxAddExtension(aStem, files.FileDescriptor(i)->Extension()));
  return names;
}

// The in-scope name and the dictionary's base name are set together so the two stay the same.
void TnxServerFolder::sfSetNameInScope(TnxServerRootTable& aTable, std::u16string_view aName) {
  aTable.sbtNameInScope = aName;
  aTable.Dictionary().SetBaseName(aName);
}

std::u16string TnxServerFolder::DiskStem(std::u16string_view aName) {
  std::u16string fileName;
  // With no main file, or two that match, the name is kept as given; otherwise the stem is taken
  // from the file, so "orders" finding "Orders" plus the extension gives "Orders".
  if (FindMainFile(aName, fileName) != 0) return std::u16string(aName);
  std::u16string base = platform::ExtractFileName(fileName);
  return StripTableExtension(base);
}

// The IDs the files will carry under aNewStem (path, then the same device,
// inode and birth time). Written before the files move, a first opening
// under the new name finds them current and never rewrites the dictionary
// of a live table in place, where a torn write would lose it.
void TnxServerFolder::TakeFileIDsOf(TnxServerRootTable& aTable, std::u16string_view aNewStem,
                                    TnxBaseTransaction& aTrans) {
  TnxServerDataDict& dict = aTable.Dictionary();
  TnxFilesDescriptor& files = dict.FilesDescriptor();
  const std::vector<std::u16string> names = TableFileNames(aNewStem, dict);
  // The IDs can only be changed on a writable dictionary; it is set read-only again once the write
  // has succeeded.
  dict.ForceOffReadOnly();
  // Bounded by both counts, so a table with fewer open files than descriptors only updates the
  // files it has.
  for (int32_t i = 0; i < aTable.FileCount() && i < files.FileCount(); ++i) {
    const TnxBaseFile& file = *aTable.File(i);
    const std::u16string id = file.GetFileID();
    const std::u16string now = file.FileName();
    // An ID that does not begin with the file's current name is left as it is.
    if (id.compare(0, now.size(), now) != 0) continue;
    // Example: an ID made of FileName() followed by S becomes fiPath, then the file's name under
    // aNewStem, then the same S.
    files.FileDescriptor(i)->SetFileID(file.fiPath + names[static_cast<size_t>(i)] + id.substr(now.size()));
  }
  dict.RecreateGuid();
  // nxCheckError raises on a failed write, so the caller's handler decides what happens to aTrans.
  nxCheckError(aTable.srtWriteDictionary(&aTrans));
  dict.ForceOnReadOnly();
}

uint32_t TnxServerFolder::sfTableWriteName(std::u16string_view aTableName,
                                           const std::vector<std::u16string>& aPasswords, bool aForServer,
                                           std::u16string_view aStoredName) {
  try {
    // sfTableRename calls this while it already holds this padlock.
    TnxPadlockGuard guard(sfTablesPadlock);
    TnxServerRootTable* table = nullptr;
    bool readOnly = false;
    if (const uint32_t result =
            sfTableOpen(aTableName, aPasswords, omReadWrite, smExclusive, aForServer, table, readOnly))
      return result;
    // A read-only or non-persistent table gets nothing written and the call still reports success.
    if (readOnly || table->TableScope() != tsPersistent) {
      sfCloseIfClosable(table, false, false, 1);
      return 0;
    }
    uint32_t result = 0;
    TnxBufferManager& bufMgr = *sfServerEngine.BufferManager();
    TnxBaseTransaction trans(bufMgr, nullptr, false, false);
    try {
      TnxBytesStream stream;
      {
        TnxWriter writer(stream);
        // With aStoredName the stored name wins over the name the table was opened under.
        writer.WriteString(aStoredName.empty() ? aTableName : aStoredName);
        writer.FlushBuffer();
      }
      stream.SetPosition(0);
      nxCheckError(table->StreamEngine()->WriteNamedStream(trans, u"$TableName", stream));
      // The name and the new file IDs go into one transaction, so they are committed or rolled
      // back together.
      if (!aStoredName.empty()) TakeFileIDsOf(*table, DiskStem(aStoredName), trans);
      nxsrCommit(bufMgr, trans);
    } catch (const std::exception& e) {
      result = asoConvertException(e);
      try {
        // A rollback failure is converted but dropped; result keeps the code of the first failure.
        nxsrRollback(bufMgr, trans);
      } catch (const std::exception& inner) {
        asoConvertException(inner);
      }
    }
    // The table is released on success and on failure alike; 1 is the guard count expected from a
    // caller that holds no guard of its own.
    sfCloseIfClosable(table, false, false, 1);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Takes no padlock itself; sfTableRename calls it with the tables padlock held.
uint32_t TnxServerFolder::WriteFileIDsFor(std::u16string_view aTableName, const std::vector<std::u16string>& aPasswords,
                                          bool aForServer, std::u16string_view aNewStem) {
  TnxServerRootTable* table = nullptr;
  bool readOnly = false;
  if (const uint32_t result = sfTableOpen(aTableName, aPasswords, omReadWrite, smExclusive, aForServer, table, readOnly))
    return result;
  std::unique_ptr<TnxBaseJournalEngine> journal;
  // Only a writable persistent table gets a journal; every other table closes again below with
  // nothing written.
  if (!readOnly && table->TableScope() == tsPersistent) journal = TransManager().CreateJournal();
  // Without a journal the opening under the new name takes the IDs itself.
  if (!journal) {
    sfCloseIfClosable(table, false, false, 1);
    return 0;
  }
  TnxBufferManager& bufMgr = *sfServerEngine.BufferManager();
  TnxBaseTransaction trans(bufMgr, nullptr, false, false);
  trans.SetJournal(std::move(journal));
  // The table is ours alone, so a failed flush is ours to put right.
  trans.KeepFailedJournal();
  uint32_t result = 0;
  try {
    TakeFileIDsOf(*table, aNewStem, trans);
    nxsrCommit(bufMgr, trans);
  } catch (const std::exception& e) {
    result = asoConvertException(e);
    std::unique_ptr<TnxBaseJournalEngine> failed = trans.TakeFailedJournal();
    // Without a failed journal nothing reached the files, so a plain rollback is enough.
    if (!failed) {
      try {
        nxsrRollback(bufMgr, trans);
      } catch (const std::exception&) {
        // The failure reported is the commit's.
      }
    } else {
      // The cache holds the commit and the files part of it: the cached
      // blocks go with the table, the journal puts the files back. When
      // either cannot be done, the journal stays for the next folder check
      // and no later write may build on what is cached.
      const bool dropped = sfCloseIfClosable(table, false, false, 1);
      // Cleared so the close at the end does not release the table a second time.
      table = nullptr;
      bool undone = false;
      if (dropped) {
        try {
          // Undo runs only after the cached blocks went with the table, so the cache cannot hold
          // what the journal puts back.
          failed->Undo();
          undone = true;
        } catch (const std::exception&) {
          // Reported below through the fatal flag.
        }
      }
      // restoreIDs in sfTableRename checks this flag and writes nothing more once it is set.
      if (!undone) nxFatalErrorFlag.store(true, std::memory_order_release);
    }
  }
  if (table) sfCloseIfClosable(table, false, false, 1);
  return result;
}

uint32_t TnxServerFolder::sfTableGetDictionary(std::u16string_view aTableName,
                                               const std::vector<std::u16string>& aPasswords, bool aForServer,
                                               TnxDataDictionary& aDict, bool* aFileIsLink,
                                               std::u16string* aPassword) {
  // The optional outputs are reset first, so a failure never leaves values from an earlier call in
  // them.
  if (aFileIsLink) *aFileIsLink = false;
  if (aPassword) aPassword->clear();
  uint32_t result = 0;
  try {
    const std::u16string name = StripTableExtension(aTableName);
    TnxPadlockGuard guard(sfTablesPadlock);
    // An open table answers from memory after checking the passwords; no file is read.
    if (TnxServerRootTable* open = FindTable(name)) {
      result = open->srtAuthenticatePasswords(aPasswords);
      if (result == 0) TakeDictionary(*open, aDict, aFileIsLink, aPassword);
    } else if (sfInMemOnly) {
      result = RootNotFound(name);
    } else if (!nxIsValidTableName(name)) {
      result = InvalidName();
    } else {
      std::u16string fileName;
      result = FindMainFile(name, fileName);
      // Only "not found" is turned into the root-table message; two matching files keep
      // FindMainFile's own code and text.
      if (result == nxeObjectNotFound) result = RootNotFound(name);
      if (result == 0) {
        // A short-lived read-only, share-read table is opened only to read its dictionary and is
        // freed again at once.
        TnxServerRootTable* table =
            nxCreateServerObject<TnxServerRootTable>(*this, name, omReadOnly, smShareRead, tsPersistent).release();
        bool readOnly = false;
        result = table->srtOpenTable(nullptr, aPasswords, aForServer, 0, readOnly);
        if (result == 0) {
          try {
            TakeDictionary(*table, aDict, aFileIsLink, aPassword);
          } catch (...) {
            table->Free();
            throw;
          }
        }
        // Reached both after a successful copy and after a failed open, so the short-lived table
        // does not stay behind.
        table->Free();
      }
    }
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  if (result != 0) {
    try {
      // Any failure leaves aDict empty rather than half filled.
      aDict.ClearContents(false, false);
    } catch (const std::exception&) {
      // The failure reported is the lookup's.
    }
  }
  return result;
}

uint32_t TnxServerFolder::sfTableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                       bool aForServer, const TnxDataDictionary& aDictionary,
                                       TnxTableScope aTableScope) {
  try {
    TnxTableScope scope = aTableScope;
    const TnxEngineArg args[] = {aOverWrite, aTableName, static_cast<void*>(const_cast<TnxDataDictionary*>(&aDictionary)),
                                 static_cast<void*>(&scope)};
    // Extenders see the overwrite flag, the name, the dictionary and a pointer to a copy of the
    // scope, and any code they return stops the build.
    if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, args)) return veto;
    if (ReadOnly()) return FolderTablesFolderReadOnly();
    const std::u16string name = StripTableExtension(aTableName);
    uint32_t result = 0;
    {
      TnxPadlockGuard guard(sfTablesPadlock);
      if (TnxServerRootTable* open = FindTable(name))
        if (!sfCloseIfClosable(open, true, true, 1)) return FolderTablesTableIsOpen();
      // Only a persistent name must pass nxIsValidTableName; other scopes need only a name that is
      // not empty.
      if (name.empty() || (aTableScope == tsPersistent && !nxIsValidTableName(name))) return InvalidName();
      if (sfTableExists(name) == 0) {
        if (!aOverWrite) return AlreadyExists();
        if (aTableScope == tsPersistent && !sfInMemOnly) {
          // A persistent table on disk is rebuilt beside the old one and swapped in, so the old
          // table is not deleted before the new one exists.
          result = ReplaceTable(name, aPassword, aForServer, aDictionary);
        } else {
          // In-memory and non-persistent tables are deleted first and then made fresh; the delete
          // is given aPassword as its only password.
          if (sfTableDelete(name, {std::u16string(aPassword)}, aForServer) != 0) return TableReadOnly();
          result = nxeObjectNotFound;
        }
      } else {
        result = nxeObjectNotFound;
      }
      // nxeObjectNotFound here only means "create a fresh table": a new name, or an old one that
      // has just been deleted.
      if (result == nxeObjectNotFound) {
        TnxServerRootTable* table = nullptr;
        result = sfTableCreate(aTableName, aPassword, aForServer, aDictionary, aTableScope, table);
        // The new table is closed at once; a later open finds it again.
        if (result == 0) sfCloseIfClosable(table, false, false, 1);
      }
    }
    if (result == 0) NotifyExtenders(eaTableBuild, false, args);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerFolder::ReplaceTable(std::u16string_view aName, std::u16string_view aPassword, bool aForServer,
                                       const TnxDataDictionary& aDictionary) {
  TnxDataDictionary oldDict;
  // The old table is read with aPassword alone.
  const uint32_t read = sfTableGetDictionary(aName, {std::u16string(aPassword)}, false, oldDict);
  // A refused password or an invalid name stops the build before any file is touched.
  if (PasswordRefused(read) || read == nxeInvalidTableName) return TableReadOnly();
  const std::u16string stem = DiskStem(aName);
  // A damaged old table still loses at least its main file.
  std::vector<std::u16string> oldFiles =
      read == 0 ? TableFileNames(stem, oldDict) : std::vector<std::u16string>{TableFileNames(stem, oldDict).front()};
  // Example: stem "Orders" builds its new files under "$BUILD_Orders".
  const std::u16string newStem = u"$BUILD_" + stem;
  const std::vector<std::u16string> newFiles = TableFileNames(newStem, aDictionary);
  std::vector<TnxFileMove> moves;
  std::vector<std::u16string> aside;
  for (const std::u16string& file : oldFiles) {
    // Each old file moves to "$OLD_" plus its name; these moves come first, so the old table still
    // exists until the new one has taken its names.
    aside.push_back(u"$OLD_" + file);
    moves.push_back({file, aside.back()});
  }
  // Cutting off the seven characters of "$BUILD_" gives each new file its final name, the same as
  // the old file it replaces.
  for (const std::u16string& file : newFiles) moves.push_back({file, file.substr(std::u16string_view(u"$BUILD_").size())});
  // An empty target deletes the file; the set-aside old files go last.
  for (const std::u16string& file : aside) moves.push_back({file, {}});
  TnxFileMoves plan(sfPath, std::move(moves), newFiles,
                    {{aside.front(), true}, {newFiles.front(), false}});
  // Build files left behind by an earlier run are removed so the new table can be created under
  // those names.
  for (const std::u16string& file : newFiles)
    if (platform::FileExists(platform::ToOsPath(nxCombinePath(sfPath, file))))
      DeleteFileChecked(nxCombinePath(sfPath, file));
  plan.AnnounceDiscards();
  TnxServerRootTable* table = nullptr;
  // aName is given as the stored name, so the dictionary built under "$BUILD_" already carries the
  // final name.
  uint32_t result = CreateTableAs(newStem, aName, aPassword, aForServer, aDictionary, tsPersistent, table);
  if (result != 0) {
    // On a failed build the plan is given up and the old table stays as it was.
    plan.Abandon();
    return result;
  }
  // The built table is released before the plan is announced and its files are moved.
  table->Free();
  plan.Announce();
  plan.Run();
  return 0;
}

uint32_t TnxServerFolder::sfTableDelete(std::u16string_view aTableName, const std::vector<std::u16string>& aPasswords,
                                        bool aForServer) {
  try {
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTableDelete, true, args)) return veto;
    if (ReadOnly()) return FolderTablesFolderReadOnly();
    const std::u16string name = StripTableExtension(aTableName);
    if (name.empty()) return InvalidName();
    TnxPadlockGuard guard(sfTablesPadlock);
    TnxDataDictionary dict;
    bool isLink = false;
    uint32_t read = 0;
    if (TnxServerRootTable* open = FindTable(name)) {
      // A refused password returns here, before anything is closed or deleted.
      read = open->srtAuthenticatePasswords(aPasswords);
      if (read != 0) return read;
      const bool temporary = IsTemporary(open->TableScope());
      // A persistent table's dictionary is copied before closing, because the files to delete are
      // named from it.
      if (!temporary) TakeDictionary(*open, dict, &isLink, nullptr);
      if (!sfCloseIfClosable(open, true, true, 1)) return FolderTablesTableIsOpen();
      // Closing a temporary table removes it; it has no files to delete.
      if (temporary) return 0;
    } else {
      read = sfTableGetDictionary(name, aPasswords, aForServer, dict, &isLink, nullptr);
    }
    if (isLink) return TableReadOnly();
    // These codes return with no file deleted; every other read failure still goes on to delete
    // the main file.
    if (read == nxeInvalidTableName || read == nxeTableDoesNotExist || PasswordRefused(read)) return read;
    const std::u16string stem = DiskStem(name);
    std::vector<std::u16string> files = TableFileNames(stem, dict);
    // A dictionary that cannot be read names no further file.
    if (read != 0) files.resize(1);
    std::vector<TnxFileMove> moves;
    // Empty targets make each move a deletion, and nxRunFileMoves carries them out as one step.
    for (std::u16string& file : files) moves.push_back({std::move(file), {}});
    nxRunFileMoves(sfPath, std::move(moves));
    // A change in the folder's tables raises the structure generation that StructureGeneration
    // reports.
    BumpStructureGeneration();
    NotifyExtenders(eaTableDelete, false, args);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerFolder::sfTableEmpty(std::u16string_view aTableName, const std::vector<std::u16string>& aPasswords,
                                       bool aForServer) {
  try {
    if (ReadOnly()) return FolderTablesFolderReadOnly();
    const std::u16string name = StripTableExtension(aTableName);
    if (name.empty()) return InvalidName();
    TnxPadlockGuard guard(sfTablesPadlock);
    TnxDataDictionary dict;
    std::u16string password;
    bool isLink = false;
    TnxTableScope scope = tsPersistent;
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(&scope)};
    if (TnxServerRootTable* open = FindTable(name)) {
      // The open table's own scope is used, so emptying a temporary table rebuilds it as
      // temporary; a table read from its files is rebuilt as persistent.
      scope = open->TableScope();
      if (const uint32_t veto = NotifyExtenders(eaTableEmpty, true, args)) return veto;
      if (const uint32_t result = open->srtAuthenticatePasswords(aPasswords)) return result;
      TakeDictionary(*open, dict, &isLink, &password);
      // The dictionary and password are copied first, because the table must be closed before it
      // can be rebuilt.
      if (!sfCloseIfClosable(open, true, true, 1)) return FolderTablesTableIsOpen();
    } else {
      if (const uint32_t veto = NotifyExtenders(eaTableEmpty, true, args)) return veto;
      if (const uint32_t result = sfTableGetDictionary(name, aPasswords, aForServer, dict, &isLink, &password))
        return result;
    }
    if (isLink) return TableReadOnly();
    // Emptying is an overwriting build with the same dictionary and password, so a persistent
    // table goes through ReplaceTable's swap; the tables padlock is still held when sfTableBuild
    // takes it.
    const uint32_t result = sfTableBuild(true, name, password, aForServer, dict, scope);
    if (result == 0) NotifyExtenders(eaTableEmpty, false, args);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerFolder::sfTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        const std::vector<std::u16string>& aPasswords, bool aForServer) {
  try {
    if (ReadOnly()) return FolderTablesFolderReadOnly();
    const std::u16string oldName = StripTableExtension(aOldName);
    const std::u16string newName = StripTableExtension(aNewName);
    TnxPadlockGuard guard(sfTablesPadlock);
    TnxDataDictionary dict;
    TnxServerRootTable* open = FindTable(oldName);
    bool isLink = open && open->FileIsLink();
    // Another open table holding the new name must close before the rename can go on.
    if (TnxServerRootTable* taken = FindTable(newName); taken && taken != open)
      if (!sfCloseIfClosable(taken, false, true, 1)) return AlreadyExists();
    // The same table under another spelling is no conflict.
    if (!platform::AsciiSameText(oldName, newName) && sfTableExists(newName) == 0) return AlreadyExists();
    if (open) {
      TnxTableScope scope = open->TableScope();
      const TnxEngineArg args[] = {aOldName, aNewName, static_cast<void*>(&scope)};
      if (const uint32_t veto = NotifyExtenders(eaTableRename, true, args)) return veto;
      // A temporary or database-scope table is only renamed in memory: it leaves the open-table
      // list, takes the new name and joins the list again, with no files moved.
      if (IsTemporary(open->TableScope())) {
        open->srtUnregister();
        open->srtName = newName;
        sfSetNameInScope(*open, newName);
        open->srtRegister();
        NotifyExtenders(eaTableRename, false, args);
        return 0;
      }
      if (const uint32_t result = open->srtAuthenticatePasswords(aPasswords)) return result;
      TakeDictionary(*open, dict, &isLink, nullptr);
      // Unlike a delete, only a table of the caller's own scope closes here.
      if (!sfCloseIfClosable(open, false, true, 1)) return FolderTablesTableIsOpen();
    } else {
      const TnxEngineArg args[] = {aOldName, aNewName};
      if (const uint32_t veto = NotifyExtenders(eaTableRename, true, args)) return veto;
      if (const uint32_t result = sfTableGetDictionary(oldName, aPasswords, aForServer, dict, &isLink, nullptr))
        return result;
    }
    if (isLink) return TableReadOnly();
    // A persistent new name must pass this check; the in-memory rename above skips it.
    if (!nxIsValidTableName(newName)) return InvalidName();
    const std::u16string stem = DiskStem(oldName);
    // The IDs go in before the files move, so that the opening under the
    // new name writes no dictionary outside a journal.
    if (const uint32_t result = WriteFileIDsFor(oldName, aPasswords, aForServer, newName)) return result;
    // The files back under the old name take their IDs back the same way.
    auto restoreIDs = [&] {
      if (nxFatalErrorFlag.load(std::memory_order_acquire)) return;
      uint32_t code = 0;
      std::u16string message;
      EnxBaseException::GetLastConvertedException(code, message);
      WriteFileIDsFor(oldName, aPasswords, aForServer, stem);
      EnxBaseException::SetLastConvertedException(code, message);
    };
    const std::vector<std::u16string> from = TableFileNames(stem, dict);
    const std::vector<std::u16string> to = TableFileNames(newName, dict);
    std::vector<TnxFileMove> moves;
    // Both lists come from the same dictionary, so they have the same length and pair up file by
    // file.
    for (size_t i = 0; i < from.size(); ++i) moves.push_back({from[i], to[i]});
    // Forward once the new main file is there: the main file moves first.
    TnxFileMoves plan(sfPath, std::move(moves), {}, {{to.front(), true}});
    try {
      plan.Run();
    } catch (const std::exception& e) {
      // Every file under its new name: only the record that nothing is
      // pending failed, and the rename stands (an open finishes it forward).
      auto here = [this](const std::u16string& aName) {
        return platform::FileExists(platform::ToOsPath(nxCombinePath(sfPath, aName)));
      };
      // Everything under the new name and nothing left under the old one means the files moved,
      // and the rename goes on.
      if (!std::all_of(to.begin(), to.end(), here) || std::any_of(from.begin(), from.end(), here)) {
        // Every file still under its old name means nothing moved: the IDs are put back and the
        // move's code is returned.
        if (std::all_of(from.begin(), from.end(), here)) {
          const uint32_t code = asoConvertException(e);
          restoreIDs();
          return code;
        }
        // Files split between the two names are left to the outer handler, which returns the
        // converted code.
        throw;
      }
    }
    // The name inside follows the files. When it cannot be written the
    // files go back, so that a failure leaves the table as it was: under
    // its new name with the old name inside it would not pass the
    // file-name check.
    if (const uint32_t written = sfTableWriteName(newName, aPasswords, aForServer)) {
      uint32_t code = written;
      std::u16string message;
      // The last message is kept only when it still belongs to the failed name write.
      EnxBaseException::GetLastConvertedException(code, message);
      std::vector<TnxFileMove> back;
      for (size_t i = 0; i < from.size(); ++i) back.push_back({to[i], from[i]});
      bool movedBack = false;
      try {
        // The move back treats the old main file as the step that finishes it, as the forward move
        // did with the new one.
        TnxFileMoves undo(sfPath, std::move(back), {}, {{from.front(), true}});
        undo.Run();
        movedBack = true;
      } catch (const std::exception& e) {
        // The move back undid its own steps: the table stays renamed.
        asoConvertException(e);
      }
      EnxBaseException::SetLastConvertedException(written, code == written ? message : std::u16string());
      // The IDs go back to the old stem only when the files did.
      if (movedBack) restoreIDs();
      return written;
    }
    BumpStructureGeneration();
    // The closing notice carries only the two names, not the scope.
    const TnxEngineArg after[] = {aOldName, aNewName};
    NotifyExtenders(eaTableRename, false, after);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
