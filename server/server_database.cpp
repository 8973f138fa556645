/*
 * Serves a database that a session opened on one server folder. It resolves table names to root
 * tables, first from this database's mapped temporary tables, then from the folder's open tables,
 * then from the folder's files. It builds, deletes, empties and renames tables, opens table
 * cursors under share-mode rules, runs statements, and reports which tables changed since the last
 * check. Most public calls validate their names and then run their sd* worker through Entry. The
 * table workers hold the folder's tables padlock and the mapper's lock through TablesGuard, and
 * let the extenders veto before the work and hear of it after a success. Construction registers
 * with the folder after the base is built; destruction leaves the folder last.
 */
#include "server/server_database.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "engine/abstract_session.h"
#include "engine/name_rules.h"
#include "engine/session_stats.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/paths.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "platform/system_info.h"
#include "server/blob_link_handler.h"
#include "server/cursors/database_cursor_sources.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_data_dict.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/sql_engine.h"
#include "storage/cache/buffer_manager.h"
#include "storage/engines/stream_engines.h"

namespace revurov {

namespace {

// Indexed by OpenMode(); ModeName answers "?" for a value past the end of either table.
constexpr std::u16string_view kServerDatabaseOpenModeNames[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite"};
// In the order of TnxShareMode.
constexpr std::u16string_view kServerDatabaseShareModeNames[] = {u"smExclusive", u"smShared", u"smShareRead"};

std::u16string_view ModeName(std::span<const std::u16string_view> aNames, size_t aValue) {
  return aValue < aNames.size() ? aNames[aValue] : std::u16string_view(u"?");
}

}  // namespace

TnxServerDatabase::TnxServerDatabase(TnxServerSession* aSession, TnxAbstractTransContext* aTransContext,
                                     std::u16string_view aAlias, TnxServerFolder* aFolder, uint32_t aTimeout,
                                     TnxOpenMode aOpenMode, TnxShareMode aShareMode)
    : TnxSqlAbstractDatabase(aSession, aTransContext, aTimeout, aOpenMode, aShareMode),
      sdAlias(aAlias),
      sdFolder(aFolder),
      sdIsCache(aFolder->IsCache()),
      sdSession(aSession),
      sdTables(nxCreate<TnxTableMapper>()) {
  // The first GetChangedTables compares against this LSN, so it reports only tables changed after
  // the database opened.
  sdLastCheckLSN = aFolder->Engine().BufferManager()->CurrentLSN();
  // The folder generation already counted; StructureGeneration compares the folder's counter
  // against it.
  sdFolderStructureGeneration = aFolder->StructureGeneration();
  // The blob link handler opens its source cursors through this database, read-only, shared, with
  // the database's timeout and no index. Its lambda captures this, which is why BeforeDestruction
  // frees the handler before the base goes.
  sdBlobLinkHandler = nxCreateServerObject<TnxBlobLinkHandler>(
      this, [this](std::u16string_view aTableName, std::u16string_view aPassword,
                   TnxServerObjectPtr<TnxSqlAbstractCursor>& aCursor) {
        TnxAbstractCursor* cursor = nullptr;
        const uint32_t result = sdCursorOpen(cursor, aTableName, aPassword, false, omReadOnly, smShared, false,
                                             Timeout(), u"", -1, false, false);
        // Taken over even when the open fails, so the handler gets a null pointer together with
        // the error code.
        aCursor.reset(static_cast<TnxSqlAbstractCursor*>(cursor));
        return result;
      });
}

TnxServerDatabase::~TnxServerDatabase() = default;

void TnxServerDatabase::AfterConstruction() {
  TnxSqlAbstractDatabase::AfterConstruction();
  // Raises when the folder's first journal check fails; the database is
  // freed then and leaves the folder again.
  sdFolder->AddDatabase(this, sdAlias);
}

void TnxServerDatabase::BeforeDestruction() {
  // Sources still registered must not reach a database that is gone.
  nxDetachCursorSources(*this);
  // Its source cursors are ours; they go before the base frees the rest.
  sdBlobLinkHandler.reset();
  TnxSqlAbstractDatabase::BeforeDestruction();
  // The last database that refers to the mapper frees its tables, while
  // the folder they are listed in still exists.
  sdTables.Reset();
  // Leaving the folder comes last, after the mapper released its tables.
  sdRemoveFromFolder();
}

// Runs at most once: sdFolder is cleared, so a second call returns at once. A failure to leave the
// list is swallowed.
void TnxServerDatabase::sdRemoveFromFolder() noexcept {
  if (!sdFolder) return;
  try {
    sdFolder->RemoveDatabase(this);
  } catch (...) {
    // Leaving a list takes only padlocks.
  }
  sdFolder = nullptr;
}

// However many times the folder's counter moved, this database's counter rises by one: seen 7 and
// now 9 gives one step.
int32_t TnxServerDatabase::StructureGeneration() {
  if (sdFolder) {
    const int32_t folderGeneration = sdFolder->StructureGeneration();
    if (folderGeneration != sdFolderStructureGeneration) {
      sdFolderStructureGeneration = folderGeneration;
      ++sdStructureGeneration;
    }
  }
  return sdStructureGeneration;
}

// ---- path, alias, free space, options ----

uint32_t TnxServerDatabase::GetPath(std::u16string& aPath) {
  // A database that has left its folder answers an empty path and no error.
  aPath = sdFolder ? sdFolder->Path() : std::u16string();
  return 0;
}

uint32_t TnxServerDatabase::GetAlias(std::u16string& aAlias) {
  aAlias = sdAlias;
  return 0;
}

uint32_t TnxServerDatabase::GetFreespace(int64_t& aFreeSpace) {
  aFreeSpace = 0;
  return Entry([&]() -> uint32_t {
    uint64_t bytes = 0;
    // An in-memory folder has no directory to ask.
    const std::u16string& path = sdFolder->Path();
    if (sdFolder->InMemOnly() || !platform::GetDiskFreeSpace(platform::ToOsPath(path), bytes))
      return EnxBaseException::nxSetMessage(nxeOSError, u"The free space of \"%s\" is not known", {path});
    // Reported in KiB with integer division, so 1500 free bytes give 1.
    aFreeSpace = static_cast<int64_t>(bytes / 1024);
    return 0;
  });
}

uint32_t TnxServerDatabase::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
  if (sdFolder) {
    // The folder's effective value wins; only nxeObjectNotFound from the folder falls through to
    // the base's lookup, and any other error is returned as it is.
    const uint32_t result = sdFolder->OptionGetEffective(aName, aValue);
    if (result != nxeObjectNotFound) return result;
  }
  return TnxSqlAbstractDatabase::esoOptionGetParent(aName, aValue);
}

uint32_t TnxServerDatabase::esoOptionListParent(platform::TStringList& aList) {
  uint32_t result = 0;
  if (sdFolder) {
    // The folder's list comes first and the base's inherited options are merged into it; a folder
    // error returns before any merge.
    result = sdFolder->OptionListEffective(aList);
    if (result != 0) return result;
  }
  platform::TStringList inherited;
  result = TnxSqlAbstractDatabase::esoOptionListParent(inherited);
  if (result == 0) result = esoOptionMerge(aList, inherited);
  return result;
}

platform::HRESULT TnxServerDatabase::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                       platform::IInterface* aOuter,
                                                       const platform::TGUID& aInterfaceID, void** aInterface) {
  const auto [first, rest] = nxSplitObjectPath(aName);
  // A path whose first segment is "<Folder>", matched ASCII case-insensitively, hands the rest of
  // the path to the folder.
  if (sdFolder && platform::AsciiSameText(first, u"<Folder>"))
    return sdFolder->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxSqlAbstractDatabase::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxServerDatabase::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxSqlAbstractDatabase::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddString(u"Alias", sdAlias);
  aContainer.AddObject(u"Folder", static_cast<TnxObject*>(sdFolder), false);
  aContainer.AddString(u"OpenMode", std::u16string(ModeName(kServerDatabaseOpenModeNames, OpenMode())));
  aContainer.AddString(u"ShareMode", std::u16string(ModeName(kServerDatabaseShareModeNames, ShareMode())));
}

// ---- tables ----

namespace {

constexpr char16_t kSqlEngineRequired[] = u"An SQL Engine is required";

// The error every changing call answers when the database itself was opened read-only.
uint32_t ServerDatabaseDatabaseReadOnly() {
  return EnxBaseException::nxSetMessage(nxeDatabaseReadOnly, u"Database is read only.");
}

// Only a persistent request is raised. An in-memory folder or a global temporary name gives
// tsTempGlobal, and a database temporary name gives tsTempDatabase; any other scope passes
// unchanged.
TnxTableScope RaisedScope(const TnxServerFolder& aFolder, std::u16string_view aName, TnxTableScope aScope) {
  if (aScope != tsPersistent) return aScope;
  if (aFolder.InMemOnly() || nxIsTempGlobalTableName(aName)) return tsTempGlobal;
  if (nxIsTempDatabaseTableName(aName)) return tsTempDatabase;
  return aScope;
}

// The folder's tables padlock, then the mapper's lock.
class TablesGuard {
public:
  // Members are built in declaration order, so the folder padlock is taken before the mapper's
  // lock. The destructor's body unlocks the mapper before the padlock guard member is destroyed,
  // releasing both in reverse order.
  TablesGuard(TnxServerFolder& aFolder, InxTableMapper& aMapper)
      : tgMapper(aMapper), tgGuard(aFolder.TablesPadlock()), tgMappings(aMapper.Lock()) {}
  ~TablesGuard() { tgMapper.Unlock(); }
  TablesGuard(const TablesGuard&) = delete;
  TablesGuard& operator=(const TablesGuard&) = delete;
  TnxTableMappings& Mappings() const noexcept { return tgMappings; }
  // Answers null when this database maps no table under the name; the folder's open tables are not
  // searched here.
  TnxServerRootTable* Find(std::u16string_view aName) const {
    const auto it = tgMappings.find(TnxTableMapper::Key(aName));
    return it == tgMappings.end() ? nullptr : it->second;
  }

private:
  InxTableMapper& tgMapper;
  TnxPadlockGuard tgGuard;
  TnxTableMappings& tgMappings;
};

// Splits at the first child-name separator; the child part keeps any later separators. A path
// without a separator gives the whole path and an empty child part.
std::pair<std::u16string_view, std::u16string_view> SplitPath(std::u16string_view aPath) {
  const size_t colon = aPath.find(nxChildNameSeparator);
  if (colon == std::u16string_view::npos) return {aPath, {}};
  return {aPath.substr(0, colon), aPath.substr(colon + 1)};
}

}  // namespace

std::vector<std::u16string> TnxServerDatabase::sdBuildPasswords(std::u16string_view aTableName,
                                                                std::u16string_view aPassword) {
  std::vector<std::u16string> passwords;
  // With a session, the session builds the list from the alias, the table name and the given
  // password; without one, only a non-empty given password is tried.
  if (sdSession)
    sdSession->ssBuildPasswords(sdAlias, aTableName, aPassword, passwords);
  else if (!aPassword.empty())
    passwords.emplace_back(aPassword);
  return passwords;
}

void TnxServerDatabase::TakeFolderGeneration(std::u16string_view aTableName) {
  // A name that begins with a space changes no generation. Otherwise the own counter rises and the
  // folder's counter is read again, so the folder change this call made is not counted a second
  // time by StructureGeneration.
  if (!aTableName.empty() && aTableName.front() == u' ') return;
  ++sdStructureGeneration;
  sdFolderStructureGeneration = sdFolder->StructureGeneration();
}

uint32_t TnxServerDatabase::sdGetTable(TnxServerBaseTable*& aTable, std::u16string_view aTableName,
                                       std::u16string_view aPassword, bool aForServer, bool& aIsReadOnly,
                                       bool aInternal, bool aIsCache) {
  aIsReadOnly = false;
  aTable = nullptr;
  const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
  const auto [rootName, childPath] = SplitPath(aTableName);
  TnxServerRootTable* root = nullptr;
  {
    // This database's mappings are searched first, so its temporary tables hide the folder's
    // tables of the same name.
    const auto it = sdTables->GetMappings().find(TnxTableMapper::Key(rootName));
    if (it != sdTables->GetMappings().end()) root = it->second;
  }
  bool openedHere = false;
  uint32_t result = 0;
  if (!root) root = sdFolder->FindTable(rootName);
  if (root) {
    // A database temporary table that the folder holds but this database does not map belongs to
    // another database, so it reads as missing.
    if (root->TableScope() == tsTempDatabase && !sdTables->Contains(rootName)) {
      root = nullptr;
      result = nxeTableDoesNotExist;
    } else {
      result = root->srtAuthenticatePasswords(passwords);
      // Passwords that allow reading only still open the table, with aIsReadOnly set.
      if (result == nxeTableReadOnly) {
        aIsReadOnly = true;
        result = 0;
      }
    }
  } else if (sdFolder->InMemOnly() || sdFolder->sfTableExists(rootName) != 0) {
    result = nxeTableDoesNotExist;
  } else {
    bool readOnly = false;
    // Opens read-write and exclusive unless the folder is read-only; on nxeTableDoesNotExist it
    // tries once more read-only with shared reading. openedHere limits the later closes on failure
    // to a table this call opened.
    result = sdFolder->sfTableOpen(rootName, passwords, sdFolder->ReadOnly() ? omReadOnly : omReadWrite,
                                   sdFolder->ReadOnly() ? smShareRead : smExclusive, aForServer, root, readOnly);
    if (result == nxeTableDoesNotExist && !sdFolder->ReadOnly())
      result = sdFolder->sfTableOpen(rootName, passwords, omReadOnly, smShareRead, aForServer, root, readOnly);
    openedHere = result == 0;
  }
  // Keeps the original message through the tag and adds the root name.
  if (result == nxeTableDoesNotExist)
    return EnxBaseException::nxSetMessage(nxeTableDoesNotExist,
                                          nxOriginalMessageTag() + u" Root table \"%s\" not found",
                                          {std::u16string(rootName)});
  if (result != 0) return result;
  if (root->OpenMode() == omReadOnly) aIsReadOnly = true;
  // Checks only a table this call opened for a caller that is not internal, and only under the
  // engine option. A missing or empty "$TableName" stream passes. A stored name that differs from
  // the root name, ASCII case-insensitively, closes the table again and fails.
  if (openedHere && !aInternal && sdFolder->Engine().HasOption(seoVerifyTableNames) && root->StreamEngine()) {
    TnxBytesStream stream;
    if (root->StreamEngine()->ReadNamedStream(nullptr, u"$TableName", stream) == 0 && stream.GetSize() > 0) {
      stream.SetPosition(0);
      TnxReader reader(stream);
      const std::u16string stored = reader.ReadString();
      if (!platform::AsciiSameText(stored, rootName)) {
        sdFolder->sfCloseIfClosable(root, false, false, 1);
        return EnxBaseException::nxSetMessage(
            nxeInvalidTableName, u"Table file name (\"%s\") does not match actual table name (\"%s\")",
            {std::u16string(rootName), stored});
      }
    }
  }
  TnxServerBaseTable* table = root;
  if (!childPath.empty()) {
    // A child that cannot be resolved is reported under the full path, not only the child part.
    result = root->GetChild(childPath, table);
    if (result != 0) {
      if (openedHere) sdFolder->sfCloseIfClosable(root, false, false, 1);
      return EnxBaseException::nxSetMessage(nxeTableDoesNotExist,
                                            nxOriginalMessageTag() + u" Child table \"%s\" not found",
                                            {std::u16string(aTableName)});
    }
  }
  // The table's cache mode must match what the caller asked for, in both directions.
  if (table->IsCache() != aIsCache) {
    if (openedHere) sdFolder->sfCloseIfClosable(root, false, false, 1);
    return EnxBaseException::nxSetMessage(nxeCannotAccessFile, u"Table has conflicting cache mode");
  }
  aTable = table;
  return 0;
}

uint32_t TnxServerDatabase::sdTableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                          bool aForServer) {
  TablesGuard tables(*sdFolder, *sdTables);
  const auto [rootName, childPath] = SplitPath(aTableName);
  // A root name answers with the lookup's own code: 0 when mapped here or when the folder finds
  // the file. A child path goes on to open the root and resolve the child.
  uint32_t result = tables.Find(rootName) ? 0 : sdFolder->sfTableExists(rootName);
  if (result != 0 || childPath.empty()) return result;
  TnxServerBaseTable* table = nullptr;
  bool readOnly = false;
  result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, false, sdIsCache);
  // When the root has no table cursors the folder is asked to close it, so the lookup leaves
  // nothing open.
  if (table && !table->Root()->TableCursorCount()) sdFolder->sfCloseIfClosable(table->Root(), false, false, 1);
  // Callers get nxeObjectNotFound in place of nxeTableDoesNotExist.
  return result == nxeTableDoesNotExist ? nxeObjectNotFound : result;
}

uint32_t TnxServerDatabase::sdTableGetList(platform::TStringList& aList, bool aAllowSystem) {
  platform::TStringListUpdate update(aList);
  aList.Clear();
  const TnxEngineArg args[] = {static_cast<void*>(&aList)};
  // An extender's error ends the call before any name is gathered.
  uint32_t result = NotifyExtenders(eaTableGetList, true, args);
  if (result != 0) return result;
  std::vector<std::u16string> names;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    platform::TStringList folderNames;
    result = sdFolder->sfTableGetList(folderNames);
    for (int i = 0; i < folderNames.Count(); ++i) names.push_back(folderNames[i]);
    for (const auto& [key, table] : tables.Mappings()) names.push_back(table->Name());
  }
  // The folder's names and this database's mapped names are sorted ASCII case-insensitively. Names
  // differing only in case keep the first one, and invalid names, or system names unless allowed,
  // are dropped. A folder error still yields the names gathered but returns its code and skips the
  // after-notification.
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return platform::AsciiCompareText(a, b) < 0; });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::u16string& a, const std::u16string& b) { return platform::AsciiSameText(a, b); }),
              names.end());
  for (const std::u16string& name : names)
    if (nxValidateTableName(name, false, aAllowSystem) == 0) aList.Add(name);
  if (result == 0) NotifyExtenders(eaTableGetList, false, args);
  return result;
}

uint32_t TnxServerDatabase::sdTableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                                 TnxDataDictionary& aDictionary) {
  const TnxEngineArg args[] = {aTableName, static_cast<void*>(&aDictionary)};
  if (const uint32_t veto = NotifyExtenders(eaTableGetDictionary, true, args)) return veto;
  const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
  uint32_t result = 0;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    // An open mapped table gives a copy of its own dictionary after the password check; any other
    // name is read by the folder from the file.
    if (TnxServerRootTable* mapped = tables.Find(aTableName)) {
      result = mapped->srtAuthenticatePasswords(passwords);
      if (result == 0) aDictionary.Assign(&mapped->Dictionary());
    } else {
      result = sdFolder->sfTableGetDictionary(aTableName, passwords, false, aDictionary);
    }
  }
  if (result == 0) NotifyExtenders(eaTableGetDictionary, false, args);
  return result;
}

uint32_t TnxServerDatabase::TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TnxDataDictionary* aDictionary) {
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  // A null dictionary is refused before Entry runs.
  if (!aDictionary) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No dictionary given");
  return Entry([&]() -> uint32_t { return sdTableGetDictionary(aTableName, aPassword, *aDictionary); });
}

TnxIteratorResult TnxServerDatabase::sdIterateDictionaries(const TnxDictionaryIterator& aIterator, bool aAllowSystem,
                                                           bool aIgnoreError, void* aCookie) {
  // The guard is held for the whole walk, iterator calls included.
  TablesGuard tables(*sdFolder, *sdTables);
  platform::TStringList names;
  if (const uint32_t result = sdTableGetList(names, aAllowSystem))
    throw EnxServerException(result, u"The table list is not available", {});
  TnxIteratorResult answer = irContinue;
  for (int i = 0; i < names.Count(); ++i) {
    const std::u16string name = names[i];
    TnxServerRootTable* open = tables.Find(name);
    if (!open) open = sdFolder->FindTable(name);
    if (open) {
      // An open table hands over its live dictionary; a closed one hands over a copy read with an
      // empty password.
      answer = aIterator(static_cast<TnxDataDictionary*>(&open->Dictionary()), name, aCookie);
    } else {
      TnxDataDictionary dict;
      const uint32_t result = sdTableGetDictionary(name, u"", dict);
      if (result != 0) {
        // With aIgnoreError an unreadable dictionary is skipped; without it the walk raises.
        if (aIgnoreError) continue;
        throw EnxServerException(result, u"The dictionary of \"%s\" is not available", {name});
      }
      answer = aIterator(&dict, name, aCookie);
    }
    if (answer == irStop) break;
  }
  // The iterator's last answer, or irContinue when no table was listed.
  return answer;
}

bool TnxServerDatabase::GetInterface(const platform::TGUID& iid, void** obj) noexcept {
  // The versioned database interface is offered here before the base's interfaces.
  return nxOfferInterface<InxAbstractDatabase31000>(this, iid, obj) || TnxSqlAbstractDatabase::GetInterface(iid, obj);
}

platform::HRESULT TnxServerDatabase::CreateInstanceOnSelf(const platform::TGUID& aClassID, platform::IInterface* aOuter,
                                                          const platform::TGUID& aInterfaceID, void** aInterface) {
  // Only the abstract-database class ID is answered on this object, through its own
  // QueryInterface; every other class ID goes to the base.
  if (!(aClassID == nxAbstractDatabaseClassID))
    return TnxSqlAbstractDatabase::CreateInstanceOnSelf(aClassID, aOuter, aInterfaceID, aInterface);
  *aInterface = nullptr;
  return QueryInterface(aInterfaceID, aInterface) == 0 ? 0 : platform::E_NOINTERFACE;
}

void TnxServerDatabase::GetTablesNeedingPack(std::vector<std::u16string>& aTables) {
  // Dictionaries that cannot be read are skipped, so the list holds only tables whose dictionary
  // could be read and requires a pack.
  sdIterateDictionaries(
      [&aTables](TnxDataDictionary* aDictionary, std::u16string_view, void*) {
        if (aDictionary->RequiresPack()) aTables.push_back(aDictionary->BaseName());
        return irContinue;
      },
      ExplicitAllowSystem(), true, nullptr);
}

uint32_t TnxServerDatabase::sdTableBuild(bool aOverWrite, std::u16string_view aTableName,
                                         std::u16string_view aPassword, TnxDataDictionary& aDictionary,
                                         TnxTableScope aTableScope) {
  if (OpenMode() == omReadOnly) return ServerDatabaseDatabaseReadOnly();
  // The raised scope is settled before the extenders see it, and they get it by address, so the
  // build uses the scope as they leave it.
  TnxTableScope scope = RaisedScope(*sdFolder, aTableName, aTableScope);
  const TnxEngineArg args[] = {aOverWrite, aTableName, static_cast<void*>(&aDictionary), static_cast<void*>(&scope)};
  if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, args)) return veto;
  uint32_t result = 0;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    TnxServerRootTable* mapped = tables.Find(aTableName);
    // Without overwrite a mapped name refuses, and so does an existing folder table when the scope
    // is temporary; a persistent build leaves that check to sfTableBuild.
    if (!aOverWrite && (mapped || ((scope == tsTempGlobal || scope == tsTempDatabase) &&
                                   sdFolder->sfTableExists(aTableName) == 0)))
      return EnxBaseException::nxSetMessage(nxeTableAlreadyExists, u"Table already exists.");
    if (scope == tsTempDatabase) {
      // A database temporary table is created unnamed in the folder, named in its scope, and
      // mapped only here. A mapped table of the same name is closed first; if it cannot close, the
      // new table is freed and the call answers nxeTableIsOpen.
      TnxServerRootTable* table = nullptr;
      result = sdFolder->sfTableCreate(u"", aPassword, false, aDictionary, scope, table);
      if (result != 0) return result;
      sdFolder->sfSetNameInScope(*table, aTableName);
      if (mapped && !sdFolder->sfCloseIfClosable(mapped, true, true, 1)) {
        table->Free();
        return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open.");
      }
      tables.Mappings()[TnxTableMapper::Key(aTableName)] = table;
    } else {
      if (mapped) {
        // An existing mapping is closed and dropped before the folder builds, and a build stops
        // with nxeTableIsOpen while it stays open.
        if (!sdFolder->sfCloseIfClosable(mapped, true, true, 1))
          return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open.");
        tables.Mappings().erase(TnxTableMapper::Key(aTableName));
      }
      result = sdFolder->sfTableBuild(aOverWrite, aTableName, aPassword, false, aDictionary, scope);
    }
  }
  if (result == 0) {
    // The generation and the after-notification follow only a successful build.
    TakeFolderGeneration(aTableName);
    NotifyExtenders(eaTableBuild, false, args);
  }
  return result;
}

uint32_t TnxServerDatabase::TableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                       TnxDataDictionary* aDictionary, TnxTableScope aTableScope, bool aAllowSystem) {
  if (const uint32_t result = nxValidateTableName(aTableName, false, aAllowSystem)) return result;
  if (!aDictionary) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No dictionary given");
  try {
    // The dictionary is checked for a build before Entry runs; a raise becomes the returned code.
    aDictionary->CheckValid(true);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
  return Entry([&]() -> uint32_t { return sdTableBuild(aOverWrite, aTableName, aPassword, *aDictionary, aTableScope); });
}

uint32_t TnxServerDatabase::sdTableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
  // The passwords are built before the read-only check, so a read-only database still asks the
  // session for them.
  const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
  if (OpenMode() == omReadOnly) return ServerDatabaseDatabaseReadOnly();
  uint32_t result = 0;
  TnxTableScope scope = tsPersistent;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    if (TnxServerRootTable* mapped = tables.Find(aTableName)) {
      scope = mapped->TableScope();
      // Extenders hear the scope of a mapped table, and only the name for a folder table.
      const TnxEngineArg args[] = {aTableName, static_cast<void*>(&scope)};
      if (const uint32_t veto = NotifyExtenders(eaTableDelete, true, args)) return veto;
      if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
      if (!sdFolder->sfCloseIfClosable(mapped, true, true, 1))
        return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open.");
      // The mapping goes only once its table closed.
      tables.Mappings().erase(TnxTableMapper::Key(aTableName));
    } else {
      const TnxEngineArg args[] = {aTableName};
      if (const uint32_t veto = NotifyExtenders(eaTableDelete, true, args)) return veto;
      result = sdFolder->sfTableDelete(aTableName, passwords, false);
    }
  }
  if (result == 0) {
    const TnxEngineArg args[] = {aTableName};
    NotifyExtenders(eaTableDelete, false, args);
    TakeFolderGeneration(aTableName);
  }
  return result;
}

uint32_t TnxServerDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  return Entry([&]() -> uint32_t { return sdTableDelete(aTableName, aPassword); });
}

uint32_t TnxServerDatabase::sdTableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
  const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
  if (OpenMode() == omReadOnly) return ServerDatabaseDatabaseReadOnly();
  uint32_t result = 0;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    if (TnxServerRootTable* mapped = tables.Find(aTableName)) {
      TnxTableScope scope = mapped->TableScope();
      const TnxEngineArg args[] = {aTableName, static_cast<void*>(&scope)};
      if (const uint32_t veto = NotifyExtenders(eaTableEmpty, true, args)) return veto;
      // A table whose file is a link cannot be emptied.
      if (mapped->FileIsLink()) return EnxBaseException::nxSetMessage(nxeTableReadOnly, u"Table is read only.");
      if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
      TnxServerRootTable* table = nullptr;
      // A mapped table is emptied by building a fresh table with the same password, server flag,
      // dictionary and scope, naming it in scope and replacing the mapping. If the old table
      // cannot close, the fresh one is freed. Emptying changes no structure generation.
      result = sdFolder->sfTableCreate(u"", mapped->ExtractPassword(), mapped->ForServer(), mapped->Dictionary(),
                                       scope, table);
      if (result != 0) return result;
      sdFolder->sfSetNameInScope(*table, mapped->Name());
      if (!sdFolder->sfCloseIfClosable(mapped, true, true, 1)) {
        table->Free();
        return EnxBaseException::nxSetMessage(nxeTableIsOpen, u"Table is open.");
      }
      tables.Mappings()[TnxTableMapper::Key(aTableName)] = table;
    } else {
      const TnxEngineArg args[] = {aTableName};
      if (const uint32_t veto = NotifyExtenders(eaTableEmpty, true, args)) return veto;
      result = sdFolder->sfTableEmpty(aTableName, passwords, false);
    }
  }
  if (result == 0) {
    const TnxEngineArg args[] = {aTableName};
    NotifyExtenders(eaTableEmpty, false, args);
  }
  return result;
}

uint32_t TnxServerDatabase::TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
  if (const uint32_t result = nxValidateTableName(aTableName, true, true)) return result;
  return Entry([&]() -> uint32_t { return sdTableEmpty(aTableName, aPassword); });
}

uint32_t TnxServerDatabase::sdTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                          std::u16string_view aPassword) {
  const std::vector<std::u16string> passwords = sdBuildPasswords(aOldName, aPassword);
  if (OpenMode() == omReadOnly) return ServerDatabaseDatabaseReadOnly();
  uint32_t result = 0;
  {
    TablesGuard tables(*sdFolder, *sdTables);
    if (TnxServerRootTable* mapped = tables.Find(aOldName)) {
      TnxTableScope scope = mapped->TableScope();
      const TnxEngineArg args[] = {aOldName, aNewName, static_cast<void*>(&scope)};
      if (const uint32_t veto = NotifyExtenders(eaTableRename, true, args)) return veto;
      // The new name must be free in the folder and among this database's mappings; a mapping
      // under the new name that is the same table does not count as taken.
      if ((tables.Find(aNewName) && tables.Find(aNewName) != mapped) || sdFolder->sfTableExists(aNewName) == 0)
        return EnxBaseException::nxSetMessage(nxeTableAlreadyExists, u"Table already exists.");
      if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
      // The old key is dropped before the rename, and the table goes in again under the new key.
      tables.Mappings().erase(TnxTableMapper::Key(aOldName));
      sdFolder->sfSetNameInScope(*mapped, aNewName);
      tables.Mappings()[TnxTableMapper::Key(aNewName)] = mapped;
    } else {
      const TnxEngineArg args[] = {aOldName, aNewName};
      if (const uint32_t veto = NotifyExtenders(eaTableRename, true, args)) return veto;
      result = sdFolder->sfTableRename(aOldName, aNewName, passwords, false);
    }
  }
  if (result != 0) return result;
  const TnxEngineArg args[] = {aOldName, aNewName};
  NotifyExtenders(eaTableRename, false, args);
  // A rename from or to a name that begins with a space changes no generation;
  // TakeFolderGeneration itself checks only the new name.
  if (!(!aOldName.empty() && aOldName.front() == u' ') && !(!aNewName.empty() && aNewName.front() == u' '))
    TakeFolderGeneration(aNewName);
  return result;
}

uint32_t TnxServerDatabase::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        std::u16string_view aPassword) {
  if (const uint32_t result = nxValidateTableName(aOldName, true, true)) return result;
  if (const uint32_t result = nxValidateTableName(aNewName, false, true)) return result;
  return Entry([&]() -> uint32_t { return sdTableRename(aOldName, aNewName, aPassword); });
}

// ---- cursors and cursor sources ----

uint32_t TnxServerDatabase::RegisterCursorSource(InxDatabaseCursorSource* aSource,
                                                 InxDatabaseCursorSourceControl*& aControl) {
  aControl = nullptr;
  if (!aSource) return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No cursor source given");
  return Entry([&]() -> uint32_t {
    auto* container = nxCreate<TnxServerDatabaseCursorSourceContainer>(*this, aSource);
    // The caller's reference; the database's list holds none.
    container->AddRef();
    aControl = container;
    return 0;
  });
}

namespace {

// 10253 when a cursor of aShareMode and aOpenMode may not join the table's
// cursors; the table's cursors padlock is held.
uint32_t CheckShareModes(TnxServerBaseTable& aTable, TnxOpenMode aOpenMode, TnxShareMode aShareMode) {
  // Allows any cursor when the table has none, and refuses when either side is exclusive. A shared
  // reader always joins. A shared writer is refused at the first share-read cursor and allowed at
  // the first shared writer, walking in list order. A share-read opener is refused by any writer,
  // or by any share-read cursor when it writes. Example: a shared read-only cursor and a new
  // share-read reader give 0.
  TnxServerTableCursor* head = aTable.CursorsHead();
  if (!head) return 0;
  if (head->ShareMode() == smExclusive || aShareMode == smExclusive) return nxeNoExclusiveAccess;
  const bool writes = aOpenMode != omReadOnly;
  if (aShareMode == smShared) {
    if (!writes) return 0;
    for (TnxServerTableCursor* c = head; c; c = c->TableNext()) {
      if (c->ShareMode() == smShareRead) return nxeNoExclusiveAccess;
      if (c->ShareMode() == smShared && c->OpenMode() != omReadOnly) return 0;
    }
    return 0;
  }
  for (TnxServerTableCursor* c = head; c; c = c->TableNext())
    if ((c->ShareMode() == smShareRead && writes) || c->OpenMode() != omReadOnly) return nxeNoExclusiveAccess;
  return 0;
}

}  // namespace

uint32_t TnxServerDatabase::sdCursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName,
                                         std::u16string_view aPassword, bool aForServer, TnxOpenMode aOpenMode,
                                         TnxShareMode aShareMode, bool aIgnoreExcl, uint32_t aTimeout,
                                         std::u16string_view aIndexName, int32_t aIndexID, bool aInternal,
                                         bool aIsCache) {
  aCursor = nullptr;
  // Write-only opens as read-write.
  if (aOpenMode == omWriteOnly) aOpenMode = omReadWrite;
  if (OpenMode() == omReadOnly && aOpenMode != omReadOnly) return ServerDatabaseDatabaseReadOnly();
  TnxServerObjectPtr<TnxServerTableCursor> cursor;
  uint32_t result = 0;
  TnxServerBaseTable* table = nullptr;
  try {
    // Held until the cursor is in the table's list: no other open can
    // pass the share check in between.
    TablesGuard tables(*sdFolder, *sdTables);
    bool readOnly = false;
    result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, aInternal, aIsCache);
    // Passwords that allow only reading turn the open into a read-only one.
    if (readOnly) aOpenMode = omReadOnly;
    if (!table) {
      // With no table, the first registered cursor source gets the name and the lookup's code by
      // reference, and may answer with a cursor of its own.
      if (sdCursorSourceHead) aCursor = sdCursorSourceHead->CursorOpen(aTableName, result);
      return result;
    }
    TnxServerRootTable* root = table->Root();
    if (!aIgnoreExcl) {
      // At most two checks. After the first refusal the root's lock-inactive count is raised and
      // its expected value passed on while the root's cursors and the root are asked to close what
      // they can. The count is lowered again on every path before the second check.
      for (int attempt = 0;; ++attempt) {
        {
          TnxPadlockGuard guard(table->CursorsPadlock());
          result = CheckShareModes(*table, aOpenMode, aShareMode);
        }
        if (result == 0 || attempt == 1) break;
        const int32_t expected = root->LockIsInactive().fetch_add(1) + 1;
        try {
          root->sbtCursorsCanClose(true);
          root->srtCanClose(true, false, expected);
        } catch (...) {
          root->LockIsInactive().fetch_sub(1);
          throw;
        }
        root->LockIsInactive().fetch_sub(1);
      }
      // After a second refusal the message names the table.
      if (result != 0)
        result = EnxBaseException::nxSetMessage(nxeNoExclusiveAccess, u"Table \"%s\" is in use in another mode",
                                                {table->FullName()});
    }
    // A read-only root table refuses any cursor that writes.
    if (result == 0 && root->OpenMode() == omReadOnly && aOpenMode != omReadOnly)
      result = EnxBaseException::nxSetMessage(nxeTableReadOnly, u"Table is read only.");
    if (result == 0) {
      auto* session = dynamic_cast<TnxAbstractSession*>(Session());
      // The blob cache is on only for a session whose client version is above 19999.
      const bool blobCache = session && session->ClientVersion() > 19999;
      cursor = nxCreateServerObject<TnxServerTableCursor>(this, table, aTimeout, aOpenMode, aShareMode, aIndexName,
                                                          aIndexID, blobCache, aInternal);
    }
    // A failed open asks the folder to close the root when it has no cursors at all.
    if (result != 0 && root->TableCursorCount() == 0 && root->CursorCount() == 0)
      sdFolder->sfCloseIfClosable(root, false, false, 1);
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  if (result != 0) {
    cursor.reset();
    return result;
  }
  if (!cursor) return EnxBaseException::nxSetMessage(nxeExceptionWithoutCode, u"No cursor was opened");
  aCursor = cursor.release();
  return 0;
}

uint32_t TnxServerDatabase::CursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                                       uint32_t aTimeout, std::u16string_view aIndexName, int32_t aIndexID,
                                       bool aAllowSystem, TnxCursorOpenOptions, uint32_t aFilterTimeout,
                                       const platform::TStringList*) {
  aCursor = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, true, aAllowSystem)) return result;
  // A plain cursor open on a cache database is refused unless system tables are allowed, while
  // CursorCacheOpen is refused on any database that is not a cache.
  if (sdIsCache && !aAllowSystem)
    return EnxBaseException::nxSetMessage(nxeCannotAccessFile,
                                          u"Database does not support opening of cache cursors");
  return Entry([&]() -> uint32_t {
    uint32_t result = sdCursorOpen(aCursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout,
                                   aIndexName, aIndexID, false, false);
    // Any filter time limit other than 500 is set on the new table cursor; 500 leaves the limit
    // the cursor was created with.
    if (result == 0 && aFilterTimeout != 500)
      if (auto* cursor = dynamic_cast<TnxServerTableCursor*>(aCursor)) cursor->SetFilterTimeout(aFilterTimeout);
    return result;
  });
}

uint32_t TnxServerDatabase::CursorCacheOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName,
                                            std::u16string_view aPassword, TnxOpenMode aOpenMode,
                                            TnxShareMode aShareMode, uint32_t aTimeout,
                                            std::u16string_view aIndexName, int32_t aIndexID, bool aAllowSystem,
                                            TnxCursorOpenOptions, uint32_t aFilterTimeout) {
  aCursor = nullptr;
  if (const uint32_t result = nxValidateTablePath(aTableName, true, aAllowSystem)) return result;
  if (!sdIsCache)
    return EnxBaseException::nxSetMessage(nxeCannotAccessFile,
                                          u"Database does not support opening of cache cursors");
  return Entry([&]() -> uint32_t {
    uint32_t result = sdCursorOpen(aCursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout,
                                   aIndexName, aIndexID, false, true);
    if (result == 0 && aFilterTimeout != 500)
      if (auto* cursor = dynamic_cast<TnxServerTableCursor*>(aCursor)) cursor->SetFilterTimeout(aFilterTimeout);
    return result;
  });
}

// ---- statements ----

uint32_t TnxServerDatabase::sdStatementAlloc(TnxAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  auto* sqlEngine = dynamic_cast<TnxBaseSqlEngine*>(sdFolder->Engine().SqlEngine());
  // Statements need an SQL engine on the folder's server engine.
  if (!sqlEngine) return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, kSqlEngineRequired);
  uint32_t result = 0;
  try {
    result = sqlEngine->StatementAlloc(this, aStatement, aTimeout);
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  // A statement handed back together with an error is freed here; a failure while freeing is
  // converted but not returned.
  if (result != 0 && aStatement) {
    try {
      std::exchange(aStatement, nullptr)->Free();
    } catch (const std::exception& e) {
      asoConvertException(e);
    }
  }
  aStatement = result == 0 ? aStatement : nullptr;
  return result;
}

uint32_t TnxServerDatabase::StatementAlloc(TnxAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  return Entry([&]() -> uint32_t { return sdStatementAlloc(aStatement, aTimeout); });
}

uint32_t TnxServerDatabase::StatementExecDirect(uint32_t aTimeout, TnxStatementType aStatementType,
                                                std::u16string_view aQueryText, platform::TStream* aPrepareStream,
                                                const TnxSqlParamList& aParams, platform::TStream* aSetParamsStream,
                                                TnxAbstractCursor*& aCursor, TnxOpenMode aOpenMode,
                                                platform::TStream* aExecStream, platform::TStream* aGetParamsStream,
                                                TnxStatementExecDirectPhase& aPhase) {
  aCursor = nullptr;
  aPhase = sedAlloc;
  // aPhase names the last step begun, so a failure shows where it stopped; a success ends at
  // sedFree.
  const uint32_t result = Entry([&]() -> uint32_t {
    TnxAbstractStatement* statement = nullptr;
    // Whatever way the work ends, the statement goes.
    struct StatementGuard {
      TnxAbstractStatement*& Statement;
      ~StatementGuard() {
        if (!Statement) return;
        try {
          std::exchange(Statement, nullptr)->Free();
        } catch (...) {
          // Freeing reports nothing more than the work did.
        }
      }
    } freeing{statement};
    if (const uint32_t alloc = sdStatementAlloc(statement, aTimeout)) return alloc;
    statement->asExecDirect = true;
    aPhase = sedPrepare;
    if (const uint32_t prepared = statement->Prepare(aStatementType, aQueryText, aPrepareStream)) return prepared;
    aPhase = sedSetParams;
    if (const uint32_t set = statement->SetParams(aParams, aSetParamsStream)) return set;
    aPhase = sedExec;
    TnxSessionStats::Count(sscStatements, 1);
    TnxServerEngine& engine = sdFolder->Engine();
    uint32_t executed = 0;
    {
      // The executing count rises around Exec and falls even when Exec raises; the executed count
      // rises only when Exec returns.
      engine.seExecutingStatements.fetch_add(1);
      struct Executing {
        std::atomic<int32_t>& Count;
        ~Executing() { Count.fetch_sub(1); }
      } lowering{engine.seExecutingStatements};
      executed = statement->Exec(aCursor, aOpenMode, aExecStream);
    }
    engine.seExecutedStatements.fetch_add(1);
    if (executed != 0) return executed;
    aPhase = sedGetParams;
    if (aGetParamsStream) {
      // GetParams writes into a copy of aParams, so the caller's list stays unchanged.
      TnxSqlParamList params = aParams;
      if (const uint32_t got = statement->GetParams(params, aGetParamsStream)) return got;
    }
    aPhase = sedFree;
    // Freed here on success, so a raise from Free reaches Entry and the guard finds nothing left
    // to free.
    std::exchange(statement, nullptr)->Free();
    return 0;
  });
  // On failure a cursor the statement produced is freed, and a failure while freeing it is
  // converted but not returned.
  if (result != 0 && aCursor) {
    try {
      std::exchange(aCursor, nullptr)->Free();
    } catch (const std::exception& e) {
      asoConvertException(e);
    }
  }
  return result;
}

uint32_t TnxServerDatabase::TableExists(std::u16string_view aTableName, std::u16string_view, bool& aExists,
                                        bool aAllowSystem) {
  aExists = false;
  // An empty name is no error and never exists.
  if (aTableName.empty()) return 0;
  if (uint32_t result = nxValidateTablePath(aTableName, true, aAllowSystem)) return result;
  return Entry([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(&aExists)};
    uint32_t result = NotifyExtenders(eaTableExists, true, args);
    if (result != 0) return result;
    result = sdTableExists(aTableName);
    if (result == 0) {
      aExists = true;
    } else if (result == nxeObjectNotFound) {
      result = 0;
    }
    if (result == 0) NotifyExtenders(eaTableExists, false, args);
    return result;
  });
}


uint32_t TnxServerDatabase::TableGetList(platform::TStringList& aList) {
  const bool allowSystem = ExplicitAllowSystem();
  return Entry([&]() -> uint32_t { return sdTableGetList(aList, allowSystem); });
}

void TnxServerDatabase::sadLockTables() {
  // A database that has left its folder locks nothing.
  if (sdFolder) sdFolder->LockTables();
}

void TnxServerDatabase::sadUnlockTables() {
  if (sdFolder) sdFolder->UnlockTables();
}

// ---- operations on open tables, cursors and statements ----

uint32_t TnxServerDatabase::TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                                            uint32_t& aValue) {
  aValue = 0;
  if (uint32_t result = nxValidateTablePath(aTableName, true, ExplicitAllowSystem())) return result;
  return Entry([&]() -> uint32_t {
    TnxAbstractCursor* opened = nullptr;
    // A short-lived read-only shared cursor without an index serves the read; the smart pointer
    // frees it on return. The value stays 0 when the cursor is not an SQL cursor.
    const uint32_t result = sdCursorOpen(opened, aTableName, aPassword, false, omReadOnly, smShared, false, Timeout(),
                                         u"", -1, false, sdIsCache);
    if (result != 0) return result;
    TnxServerObjectPtr<TnxAbstractCursor> cursor(opened);
    if (auto* server = dynamic_cast<TnxSqlAbstractCursor*>(opened)) aValue = server->sbcAutoIncGet();
    return 0;
  });
}
uint32_t TnxServerDatabase::GetChangedTables(platform::TStringList& aTables) {
  return Entry([&]() -> uint32_t { return sdGetChangedTables(aTables); });
}

uint32_t TnxServerDatabase::sdGetChangedTables(platform::TStringList& aTables) {
  const TnxEngineArg args[] = {static_cast<void*>(&aTables)};
  if (uint32_t result = NotifyExtenders(eaGetChangedTables, true, args)) return result;
  auto* context = dynamic_cast<TnxServerTransContext*>(TransContext());
  TnxServerTransaction* trans = context ? context->stcTransaction() : nullptr;
  // A transaction that began before now stamps its tables with an LSN from
  // then, however late it commits: the mark stays below every such LSN.
  TnxBufferManager& bm = *sdFolder->Engine().BufferManager();
  // Example: with no transaction, current LSN 500 and oldest unfinished LSN 420, the mark becomes
  // 420, so a table stamped 450 is reported again next time.
  const TnxLSN oldest = bm.OldestUnfinishedLSN();
  const TnxLSN mark = std::min(trans ? trans->LSN() - 1 : bm.CurrentLSN(), oldest);
  std::set<std::u16string> seen;
  for (TnxAbstractCursor* cursor : Cursors()) {
    auto* tableCursor = dynamic_cast<TnxServerTableCursor*>(cursor);
    if (!tableCursor || !tableCursor->Table()) continue;
    std::u16string name = tableCursor->FullName();
    // Each table is judged once, by its full name, whatever number of this database's cursors are
    // open on it.
    if (!seen.insert(name).second) continue;
    if (tableCursor->Table()->sbtCurrentLSN(trans) > sdLastCheckLSN) aTables.Add(name);
  }
  if (uint32_t result = NotifyExtenders(eaGetChangedTables, false, args)) return result;
  // The mark moves only after both notifications succeed; a veto keeps the old mark, so the same
  // tables are reported again.
  sdLastCheckLSN = mark;
  return 0;
}
TnxSqlAbstractCursor* TnxServerDatabase::sadCreateResultSet(TnxDataDictionary* aDictionary, uint32_t aTimeout) {
  // The caller takes ownership of the new result-set cursor.
  return TnxServerTableCursor::CreateResultSet(this, aDictionary, aTimeout).release();
}

}  // namespace revurov
