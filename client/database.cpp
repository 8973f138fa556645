/*
 * Implements the database components on top of an engine database object, in three layers. The
 * first binds a component to a session and a timeout. The second opens the engine database by
 * alias name or path and keeps its trans context in the same session. The third lists its
 * datasets' cursors and forwards table, stream and transaction calls to the engine. Connection
 * setters call CheckInactive before changing anything, and each link goes through
 * LinkDependent/UnlinkDependent, so a destroying partner stops this component and is forgotten.
 * DoStart opens and takes ownership of the engine database and DoStop releases it; Ex variants
 * return engine codes, and the plain variants pass those codes to CheckError.
 */
#include "client/database.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/cursor.h"
#include "client/dataset.h"
#include "client/session.h"
#include "client/timeout_batch_scope.h"
#include "client/table.h"
#include "client/trans_context.h"
#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/abstract_task_info.h"
#include "engine/name_rules.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Messages raised by RequireSession, DoInitialize and the alias setters.
constexpr std::u16string_view kNoOwningSession = u"No owning session";
constexpr std::u16string_view kAliasRequired = u"AliasName or AliasPath must be specified";
constexpr std::u16string_view kImplicitAlias = u"AliasName can't be changed for an implicit database";

// The path a setter stores: trimmed, without its trailing "/" unless it is
// the root.
std::u16string_view NormalisedPath(std::u16string_view aValue) {
  // Example: "/data/" loses one trailing slash to give "/data", and "//" becomes "/"; "/" alone
  // stays because its size is 1.
  std::u16string_view v = platform::Trim(aValue);
  if (v.size() > 1 && v.back() == u'/') v.remove_suffix(1);
  return v;
}

// The table name without its extension: the part from the last "." on,
// when that dot comes after any folder separator.
std::u16string_view WithoutExtension(std::u16string_view aName) {
  // Example: "Orders.nx1" gives "Orders"; in "dir.v2/Orders" the last dot comes before "/", so the
  // name is returned whole; a name without a dot is unchanged.
  const size_t dot = aName.find_last_of(u'.');
  if (dot == std::u16string_view::npos) return aName;
  const size_t separator = aName.find_last_of(u"/\\:");
  if (separator != std::u16string_view::npos && separator > dot) return aName;
  return aName.substr(0, dot);
}

// A code of the component's own check. A name check earlier on this thread
// may have left its detail in the thread's message slot, which the
// exception for this code would otherwise show.
uint32_t DatabaseOwn(uint32_t aCode) {
  // The slot is cleared before the code is handed back, so this also happens when the caller
  // returns the code instead of raising it.
  EnxBaseException::SetLastConvertedException(0, u"");
  return aCode;
}

}  // namespace

// ---- session binding ----

void TnxSessionOwnedDataAccessStateComponent::SetSession(TnxBaseSession* aValue) {
  // Re-setting the same session returns before CheckInactive; a real change is checked before any
  // link is touched, so a refused change keeps the old link.
  if (aValue == soSession) return;
  CheckInactive();
  if (soSession) UnlinkDependent(this, soSession);
  soSession = aValue;
  if (soSession) LinkDependent(this, soSession);
}

void TnxSessionOwnedDataAccessStateComponent::EnsureSession() {
  // Only fills an empty binding; a session that is already set is kept.
  if (!soSession) SetSession(TnxBaseSession::DefaultSession());
}

void TnxSessionOwnedDataAccessStateComponent::SetTimeout(int32_t aValue) {
  // Only a real change calls ApplyTimeout; the database versions of ApplyTimeout return at once
  // while no engine database is open.
  if (aValue == soTimeout) return;
  soTimeout = aValue;
  ApplyTimeout();
}

uint32_t TnxSessionOwnedDataAccessStateComponent::GetEffectiveTimeout() const {
  // A negative value means inherit. For example, -1 takes the session's effective timeout, or
  // nxDefaultComponentTimeout without a session; 0 or more is used as given.
  if (soTimeout >= 0) return static_cast<uint32_t>(soTimeout);
  return soSession ? soSession->GetEffectiveTimeout() : nxDefaultComponentTimeout;
}

void TnxSessionOwnedDataAccessStateComponent::RequireSession() const {
  if (!soSession) RaiseError(kNoOwningSession);
}

void TnxSessionOwnedDataAccessStateComponent::Loaded() {
  // The base load step runs first, so a session read from the stream is already set and
  // EnsureSession keeps it; only an empty binding gets the default session.
  TnxDataAccessStateComponent::Loaded();
  EnsureSession();
}

void TnxSessionOwnedDataAccessStateComponent::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  // Deactivation runs while soSession still points at the session; the pointer is cleared before
  // the base step drops the link.
  if (aOp == nxn_Destroying && aSender && aSender == soSession) {
    SetActive(false);
    soSession = nullptr;
  }
  TnxDataAccessStateComponent::DependentNotify(aSender, aOp, aData);
}

bool TnxSessionOwnedDataAccessStateComponent::IsDependentOn(TnxStateComponent* aOther) const {
  return (aOther && aOther == soSession) || TnxDataAccessStateComponent::IsDependentOn(aOther);
}

// ---- TnxBaseDatabase ----

TnxBaseDatabase::TnxBaseDatabase(platform::TComponent* aOwner) : TnxSessionOwnedDataAccessStateComponent(aOwner) {
  // While loading, Loaded binds the session instead. In the constructor this call resolves to
  // TnxBaseDatabase::EnsureSession, so the default trans context is linked as well.
  if (!IsLoading()) EnsureSession();
}

TnxBaseDatabase::~TnxBaseDatabase() = default;

TnxBaseDatabase::TnxDatabaseOpenMethod TnxBaseDatabase::GetDatabaseOpenMethod() const {
  // DoStart calls through this member pointer: the plain database opens with DatabaseOpen and the
  // cache database with DatabaseCacheOpen.
  return &TnxAbstractSession::DatabaseOpen;
}

TnxCacheDatabase::TnxDatabaseOpenMethod TnxCacheDatabase::GetDatabaseOpenMethod() const {
  return &TnxAbstractSession::DatabaseCacheOpen;
}

bool TnxBaseDatabase::AliasChangeAllowed(std::u16string_view aCurrent, std::u16string_view aValue) {
  // A change only in letter case returns false, and the caller stores the new spelling without
  // checks. Any other change raises for an implicit database and otherwise needs an inactive
  // component.
  if (platform::AsciiSameText(aCurrent, aValue)) return false;
  if (bdbImplicit) RaiseError(kImplicitAlias);
  CheckInactive();
  return true;
}

void TnxBaseDatabase::SetAliasName(std::u16string_view aValue) {
  const std::u16string_view v = platform::Trim(aValue);
  // A change of letter case names the same alias: accepted while active.
  if (!AliasChangeAllowed(bdbAliasName, v)) {
    bdbAliasName = v;
    return;
  }
  bdbAliasName = v;
  // A non-empty name clears the path, so at most one of the two is set; DoStart uses the name
  // whenever it is non-empty.
  if (!v.empty()) bdbAliasPath.clear();
}

void TnxBaseDatabase::SetAliasPath(std::u16string_view aValue) {
  const std::u16string_view v = NormalisedPath(aValue);
  // Folders differ by letter case here, so only the very same path passes
  // without the checks.
  if (v == bdbAliasPath) return;
  if (bdbImplicit) RaiseError(kImplicitAlias);
  CheckInactive();
  bdbAliasPath = v;
  // Likewise, a non-empty path clears the name.
  if (!v.empty()) bdbAliasName.clear();
}

void TnxBaseDatabase::SetExclusive(bool aValue) {
  // Same pattern for both flags: an equal value is a no-op, and a change needs an inactive
  // component.
  if (aValue == bdbExclusive) return;
  CheckInactive();
  bdbExclusive = aValue;
}

void TnxBaseDatabase::SetReadOnly(bool aValue) {
  if (aValue == bdbReadOnly) return;
  CheckInactive();
  bdbReadOnly = aValue;
}

void TnxBaseDatabase::SetTransContext(TnxTransContext* aValue) {
  if (aValue == bdbTransContext) return;
  // The old link is dropped before the new one is made, so a destroying context never finds this
  // database listed twice.
  CheckInactive();
  if (bdbTransContext) UnlinkDependent(this, bdbTransContext);
  bdbTransContext = aValue;
  if (bdbTransContext) LinkDependent(this, bdbTransContext);
  // The session follows the context. SetSession then sees that the context's session matches and
  // does not replace the context, so the two setters do not loop.
  if (bdbTransContext && bdbTransContext->Session()) SetSession(bdbTransContext->Session());
}

void TnxBaseDatabase::SetSession(TnxBaseSession* aValue) {
  // An implicit database ignores session changes and keeps its session.
  if (bdbImplicit) return;
  TnxSessionOwnedDataAccessStateComponent::SetSession(aValue);
  TnxBaseSession* session = Session();
  // After binding, a context from another session, or no context, is replaced by the new session's
  // default. A null session leaves the context as it is.
  if (session && (!bdbTransContext || bdbTransContext->Session() != session))
    SetTransContext(session->DefaultTransContext());
}

void TnxBaseDatabase::EnsureSession() {
  TnxSessionOwnedDataAccessStateComponent::EnsureSession();
  // Fills only a missing context; a context that is already set is kept even if its session
  // differs.
  if (Session() && !bdbTransContext) SetTransContext(Session()->DefaultTransContext());
}

void TnxBaseDatabase::ApplyTimeout() {
  TnxAbstractDatabase* database = bdbAbstractDatabase.get();
  // Without an engine database there is nothing to update; DoStart reads GetEffectiveTimeout again
  // when it opens one.
  if (!database) return;
  TnxTimeoutBatchScope batch(*database);
  database->SetTimeout(GetEffectiveTimeout());
}

void TnxBaseDatabase::DoInitialize() {
  // Both checks run before the base initialise step, so a database missing a session, or missing
  // both alias fields, fails before it goes further.
  RequireSession();
  if (bdbAliasName.empty() && bdbAliasPath.empty()) RaiseError(kAliasRequired);
  TnxSessionOwnedDataAccessStateComponent::DoInitialize();
}

void TnxBaseDatabase::DoStart() {
  TnxSessionOwnedDataAccessStateComponent::DoStart();
  TnxBaseSession* session = Session();
  // The engine call below goes through the session's abstract session, so the session itself must
  // be started.
  session->CheckStarted();
  TnxAbstractTransContext* context = bdbTransContext ? bdbTransContext->AbstractTransContext() : nullptr;
  // Example: alias name "Sales" opens by "Name" with "Sales"; with an empty name it opens by
  // "Path" with the stored folder.
  const bool byName = !bdbAliasName.empty();
  // Only a text this reply brings may go into the exception; an earlier
  // failure on this thread leaves its own in the slot.
  EnxBaseException::SetLastConvertedException(0, u"");
  TnxAbstractDatabase* opened = nullptr;
  // The engine writes the database into opened. The read-only and exclusive flags map to the
  // engine's open mode and share mode.
  const uint32_t result = (session->AbstractSession()->*GetDatabaseOpenMethod())(
      opened, byName ? u"Name" : u"Path", byName ? bdbAliasName : bdbAliasPath, context,
      bdbReadOnly ? omReadOnly : omReadWrite, bdbExclusive ? smExclusive : smShared, GetEffectiveTimeout());
  // An engine that answers a failure together with a database keeps none.
  TnxServerObjectPtr<TnxAbstractDatabase> owned(opened);
  // The database is wrapped before CheckError, so it is freed when CheckError raises. A zero code
  // without a database raises nxeUnknownDatabase; only a successful open is stored.
  CheckError(result);
  if (!owned) CheckError(nxeUnknownDatabase);
  bdbAbstractDatabase = std::move(owned);
}

void TnxBaseDatabase::DoStop() {
  // The deleter swallows what freeing raises, so the engine database goes
  // on every path.
  bdbAbstractDatabase31000.Reset();
  // The extended interface is dropped before the engine database it was made from.
  bdbAbstractDatabase.reset();
  // The base stop step runs last, after the engine objects are gone.
  TnxSessionOwnedDataAccessStateComponent::DoStop();
}

bool TnxBaseDatabase::Exists() {
  // An active database exists. Otherwise a named alias is asked of the session, and a path is
  // tried by opening and closing it.
  if (Active()) return true;
  TnxBaseSession* session = Session();
  // Without a session the answer is false; nothing is raised.
  if (!session) return false;
  if (!bdbAliasName.empty()) return session->IsAlias(bdbAliasName);
  if (bdbAliasPath.empty()) return false;
  try {
    SetActive(true);
    SetActive(false);
    return true;
  } catch (const std::exception&) {
    // Any std::exception from the trial open counts as absent, after the component is made
    // inactive again.
    SetActive(false);
    return false;
  }
}

uint32_t TnxBaseDatabase::GetFreeDiskSpaceEx(int64_t& aFreeSpace) {
  // The result is zeroed first, so a raise from CheckStarted leaves 0.
  aFreeSpace = 0;
  CheckStarted();
  return bdbAbstractDatabase->GetFreespace(aFreeSpace);
}

int64_t TnxBaseDatabase::GetFreeDiskSpace() {
  int64_t space = 0;
  // Any nonzero code from the Ex form raises here.
  CheckError(GetFreeDiskSpaceEx(space));
  return space;
}

std::u16string TnxBaseDatabase::GetPath() {
  // Strict form: it raises when the database is not started or the engine call fails.
  CheckStarted();
  std::u16string path;
  CheckError(bdbAbstractDatabase->GetPath(path));
  return path;
}

std::u16string TnxBaseDatabase::Path() {
  // Lenient form: it uses the engine's path when that call returns 0. Otherwise it falls back to
  // the stored alias path, then to the session's lookup of the alias name.
  if (bdbAbstractDatabase) {
    std::u16string path;
    if (bdbAbstractDatabase->GetPath(path) == 0) return path;
  }
  if (!bdbAliasPath.empty()) return bdbAliasPath;
  if (TnxBaseSession* session = Session()) return session->GetAliasPath(bdbAliasName);
  CheckStarted();
  return {};
}

void TnxBaseDatabase::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  // A destroying trans context stops the database and is forgotten before the base step drops the
  // link.
  if (aSender && aSender == bdbTransContext && aOp == nxn_Destroying) {
    SetActive(false);
    bdbTransContext = nullptr;
  }
  // A close-database notice from the bound session only stops the database; the session link
  // stays.
  if (aOp == nxn_CloseDatabase && aSender && aSender == Session()) SetActive(false);
  // An implicit database is owned by its session, which frees it as its
  // own last step; freeing it here as well would free it twice.
  TnxSessionOwnedDataAccessStateComponent::DependentNotify(aSender, aOp, aData);
}

bool TnxBaseDatabase::IsDependentOn(TnxStateComponent* aOther) const {
  return (aOther && aOther == bdbTransContext) || TnxSessionOwnedDataAccessStateComponent::IsDependentOn(aOther);
}

// ---- TnxDatabase ----

TnxDatabase::TnxDatabase(platform::TComponent* aOwner) : TnxBaseDatabase(aOwner) {}

TnxDatabase::~TnxDatabase() = default;

// vector::at throws std::out_of_range for an index outside the cursor list. The result is null for
// a cursor whose dataset has been detached.
TnxDataset* TnxDatabase::DataSets(int aIndex) const { return dbDataSets.at(static_cast<size_t>(aIndex))->DataSet(); }

bool TnxDatabase::HasActiveDataSet() const {
  // Cursors with a detached dataset have a null pointer and are skipped.
  for (const TnxCursor* cursor : dbDataSets)
    if (cursor->DataSet() && cursor->DataSet()->Active()) return true;
  return false;
}

void TnxDatabase::ApplyTimeout() {
  TnxAbstractDatabase* database = AbstractDatabase();
  if (!database) return;
  TnxTimeoutBatchScope batch(*database);
  database->SetTimeout(GetEffectiveTimeout());
  // The loop runs over a copy, so a cursor that links or unlinks during its ApplyTimeout does not
  // disturb the iteration.
  const std::vector<TnxCursor*> cursors = dbDataSets;
  for (TnxCursor* cursor : cursors) cursor->ApplyTimeout();
}

void TnxDatabase::AddDependent(TnxComponent* aComponent) {
  TnxBaseDatabase::AddDependent(aComponent);
  // Only cursors go into dbDataSets, each once; other dependents reach only the base list.
  if (auto* cursor = dynamic_cast<TnxCursor*>(aComponent))
    if (std::find(dbDataSets.begin(), dbDataSets.end(), cursor) == dbDataSets.end()) dbDataSets.push_back(cursor);
}

void TnxDatabase::RemoveDependent(TnxComponent* aComponent) {
  // By address alone: a component half torn down no longer casts.
  std::erase_if(dbDataSets, [aComponent](TnxComponent* aLinked) { return aLinked == aComponent; });
  TnxBaseDatabase::RemoveDependent(aComponent);
}

// Default is not stored here: it is true only when the session's default database points at this
// component.
bool TnxDatabase::Default() const { return Session() && Session()->DefaultDatabase() == this; }

void TnxDatabase::SetDefault(bool aValue) {
  // While loading, the session may not be bound yet, so the flag is saved for Loaded.
  if (IsLoading()) {
    dbLoadedDefault = aValue;
    return;
  }
  if (aValue == Default()) return;
  // True makes this the session's default, replacing any other; false clears the session's
  // default; without a session nothing changes.
  TnxBaseSession* session = Session();
  if (!session) return;
  session->bsDefaultDatabase = aValue ? this : nullptr;
}

void TnxDatabase::Loaded() {
  TnxBaseDatabase::Loaded();
  // This runs after the base Loaded has bound the session, so the saved flag can reach it.
  SetDefault(dbLoadedDefault);
}

void TnxDatabase::SetCacheDatabase(TnxCacheDatabase* aValue) {
  // The cache database is linked as a dependency, so a destroying cache database stops this
  // database and DependentNotify clears it.
  if (aValue == dbCacheDatabase) return;
  CheckInactive();
  if (dbCacheDatabase) UnlinkDependent(this, dbCacheDatabase);
  dbCacheDatabase = aValue;
  if (dbCacheDatabase) LinkDependent(this, dbCacheDatabase);
}

bool TnxDatabase::IsDependentOn(TnxStateComponent* aOther) const {
  return (aOther && aOther == dbCacheDatabase) || TnxBaseDatabase::IsDependentOn(aOther);
}

void TnxDatabase::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  if (aSender && aSender == dbCacheDatabase && aOp == nxn_Destroying) {
    SetActive(false);
    dbCacheDatabase = nullptr;
  }
  TnxBaseDatabase::DependentNotify(aSender, aOp, aData);
}

void TnxDatabase::DoStart() {
  TnxBaseDatabase::DoStart();
  // The cache is attached only when the cache database is open at this moment; a closed one is
  // skipped without error.
  if (dbCacheDatabase && dbCacheDatabase->AbstractDatabase())
    AbstractDatabase()->SetCacheDatabase(dbCacheDatabase->AbstractDatabase());
}

// ---- tables ----

void TnxDatabase::GetTableNames(platform::TStringList* aList) {
  // A null list raises before the start check. The list is cleared inside an update scope, so the
  // engine fills an empty list.
  if (!aList) RaiseError(DatabaseOwn(nxeInvalidParameter));
  CheckStarted();
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  CheckError(AbstractDatabase()->TableGetList(*aList));
}

void TnxDatabase::GetChangedTables(platform::TStringList* aList) {
  // Same steps as GetTableNames, filled from the engine's changed-table list.
  if (!aList) RaiseError(DatabaseOwn(nxeInvalidParameter));
  CheckStarted();
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  CheckError(AbstractDatabase()->GetChangedTables(*aList));
}

InxAbstractDatabase31000* TnxBaseDatabase::AbstractDatabase31000() {
  // The interface is made once on demand and kept until DoStop. When the engine gives no instance,
  // the field stays empty, null is returned and the next call asks again.
  if (!bdbAbstractDatabase31000) {
    CheckStarted();
    void* made = nullptr;
    bdbAbstractDatabase->CreateInstanceFor(u"<Self>", nxAbstractDatabaseClassID, nullptr,
                                           InxAbstractDatabase31000::IID, &made);
    if (made)
      bdbAbstractDatabase31000 = platform::TInterfacePtr<InxAbstractDatabase31000>::Attach(
          static_cast<InxAbstractDatabase31000*>(made));
  }
  return bdbAbstractDatabase31000.Get();
}

void TnxDatabase::GetTablesNeedingPack(platform::TStringList* aList) {
  if (!aList) RaiseError(DatabaseOwn(nxeInvalidParameter));
  InxAbstractDatabase31000* extended = AbstractDatabase31000();
  // A null interface means the engine lacks the capability, and the call raises
  // nxeCapabilityNotSupported.
  if (!extended) RaiseError(DatabaseOwn(nxeCapabilityNotSupported));
  // Names are gathered before aList is touched, so the list is cleared only after the engine call
  // has returned.
  std::vector<std::u16string> tables;
  extended->GetTablesNeedingPack(tables);
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  for (const std::u16string& table : tables) aList->Add(table);
}

bool TnxDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword) {
  // An empty name gives false without needing an open database.
  if (aTableName.empty()) return false;
  CheckStarted();
  // One allow-system flag is used both to validate the path and by the engine, so both apply the
  // same rule.
  const bool allowSystem = AbstractDatabase()->ExplicitAllowSystem();
  CheckError(nxValidateTablePath(aTableName, true, allowSystem));
  bool exists = false;
  CheckError(AbstractDatabase()->TableExists(aTableName, aPassword, exists, allowSystem));
  return exists;
}

uint32_t TnxDatabase::CreateTableEx(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                    TnxDataDictionary* aDictionary, TnxTableScope aTableScope) {
  CheckStarted();
  // CheckStarted may raise first; a missing dictionary and then an empty name come back as codes
  // instead of raising.
  if (!aDictionary) return DatabaseOwn(nxeInvalidParameter);
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  return AbstractDatabase()->TableBuild(aOverWrite, aTableName, aPassword, aDictionary, aTableScope,
                                        AbstractDatabase()->ExplicitAllowSystem());
}

void TnxDatabase::CreateTable(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                              TnxDataDictionary* aDictionary, TnxTableScope aTableScope) {
  CheckError(CreateTableEx(aOverWrite, aTableName, aPassword, aDictionary, aTableScope));
}

void TnxDatabase::DeleteTable(std::u16string_view aTableName, std::u16string_view aPassword) {
  // An empty name, or a table that does not exist, is not an error here; any other nonzero code
  // raises.
  if (aTableName.empty()) return;
  CheckStarted();
  const uint32_t result = AbstractDatabase()->TableDelete(aTableName, aPassword);
  if (result != nxeTableDoesNotExist) CheckError(result);
}

void TnxDatabase::EmptyTable(std::u16string_view aTableName, std::u16string_view aPassword) {
  CheckStarted();
  // Unlike DeleteTable, an empty name raises here.
  if (aTableName.empty()) RaiseError(DatabaseOwn(nxeInvalidTableName));
  CheckError(AbstractDatabase()->TableEmpty(aTableName, aPassword));
}

void TnxDatabase::RenameTable(std::u16string_view aOldName, std::u16string_view aNewName,
                              std::u16string_view aPassword) {
  CheckStarted();
  if (aOldName.empty() || aNewName.empty()) RaiseError(DatabaseOwn(nxeInvalidTableName));
  CheckError(AbstractDatabase()->TableRename(aOldName, aNewName, aPassword));
}

namespace {

// Runs an engine operation that may hand back a task, which the caller
// then owns, also when the operation fails.
template <class F>
uint32_t WithTask(TnxTaskInfoPtr& aTaskInfo, F&& aOperation) {
  TnxAbstractTaskInfo* task = nullptr;
  const uint32_t result = aOperation(task);
  // The task is handed over whatever the result is, so a task that comes back with a failure code
  // is still owned and freed.
  aTaskInfo.reset(task);
  return result;
}

}  // namespace

uint32_t TnxDatabase::PackTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                  TnxTaskInfoPtr& aTaskInfo) {
  // The task is cleared first, so every early return leaves aTaskInfo empty; the other Ex task
  // methods start the same way.
  aTaskInfo.reset();
  CheckStarted();
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) { return AbstractDatabase()->TablePack(aTableName, aPassword, t); });
}

TnxTaskInfoPtr TnxDatabase::PackTable(std::u16string_view aTableName, std::u16string_view aPassword) {
  TnxTaskInfoPtr task;
  // If CheckError raises, the local pointer frees any task the engine returned with the failure.
  CheckError(PackTableEx(aTableName, aPassword, task));
  return task;
}

uint32_t TnxDatabase::ReIndexTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                     std::u16string_view aIndexName, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) {
    // This overload picks the index by name; the next one picks it by number and passes an empty
    // name.
    return AbstractDatabase()->TableRebuildIndex(aTableName, aPassword, aIndexName, -1, t);
  });
}

uint32_t TnxDatabase::ReIndexTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                     int32_t aIndexNum, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) {
    return AbstractDatabase()->TableRebuildIndex(aTableName, aPassword, u"", aIndexNum, t);
  });
}

TnxTaskInfoPtr TnxDatabase::ReIndexTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                         std::u16string_view aIndexName) {
  TnxTaskInfoPtr task;
  CheckError(ReIndexTableEx(aTableName, aPassword, aIndexName, task));
  return task;
}

TnxTaskInfoPtr TnxDatabase::ReIndexTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                         int32_t aIndexNum) {
  TnxTaskInfoPtr task;
  CheckError(ReIndexTableEx(aTableName, aPassword, aIndexNum, task));
  return task;
}

uint32_t TnxDatabase::RestructureTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                         TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc,
                                         TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  // Only the dictionary is required; the mapper descriptor is passed on as given, even when null.
  if (!aDictionary) return DatabaseOwn(nxeInvalidParameter);
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) {
    return AbstractDatabase()->TableRestructure(aTableName, aPassword, aDictionary, aMapperDesc,
                                                AbstractDatabase()->ExplicitAllowSystem(), t);
  });
}

TnxTaskInfoPtr TnxDatabase::RestructureTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TnxDataDictionary* aDictionary,
                                             TnxBaseTableMapperDescriptor* aMapperDesc) {
  TnxTaskInfoPtr task;
  CheckError(RestructureTableEx(aTableName, aPassword, aDictionary, aMapperDesc, task));
  return task;
}

uint32_t TnxDatabase::RecoverTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                     TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  // Any nonzero code from the name check is returned before the engine is called.
  if (uint32_t result = nxValidateTableName(aTableName, true, AbstractDatabase()->ExplicitAllowSystem()))
    return result;
  return WithTask(aTaskInfo,
                  [&](TnxAbstractTaskInfo*& t) { return AbstractDatabase()->TableRecover(aTableName, aPassword, t); });
}

TnxTaskInfoPtr TnxDatabase::RecoverTable(std::u16string_view aTableName, std::u16string_view aPassword) {
  TnxTaskInfoPtr task;
  CheckError(RecoverTableEx(aTableName, aPassword, task));
  return task;
}

uint32_t TnxDatabase::VerifyChecksumTableEx(std::u16string_view aTableName, std::u16string_view aPassword, bool aRaw,
                                            bool aForceRecheck, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  if (uint32_t result = nxValidateTableName(aTableName, true, AbstractDatabase()->ExplicitAllowSystem()))
    return result;
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) {
    return AbstractDatabase()->TableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, t);
  });
}

TnxTaskInfoPtr TnxDatabase::VerifyChecksumTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                                bool aRaw, bool aForceRecheck) {
  TnxTaskInfoPtr task;
  CheckError(VerifyChecksumTableEx(aTableName, aPassword, aRaw, aForceRecheck, task));
  return task;
}

uint32_t TnxDatabase::BackupTableEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                    TnxBaseDatabase* aTarget, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckStarted();
  // Checks run in order: empty name, null target, a different session, then the same alias name
  // (letter case ignored) with the same path (exact). Example: target "DATA" against this "Data",
  // both with empty paths, gives nxeSameFolder.
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  if (!aTarget) return DatabaseOwn(nxeInvalidParameter);
  if (aTarget->Session() != Session()) return DatabaseOwn(nxeDifferentSessions);
  // Alias names compare without letter case wherever they are looked up,
  // so "Data" and "DATA" are one folder; paths are folders on disk and
  // differ by case.
  if (platform::AsciiSameText(aTarget->AliasName(), AliasName()) && aTarget->AliasPath() == AliasPath())
    return DatabaseOwn(nxeSameFolder);
  // A target without an engine database would leave the engine to guess
  // where the backup goes.
  aTarget->CheckStarted();
  return WithTask(aTaskInfo, [&](TnxAbstractTaskInfo*& t) {
    // The target's engine database tells the engine where the backup goes.
    return AbstractDatabase()->TableBackup(aTableName, aPassword, aTarget->AbstractDatabase(), t);
  });
}

TnxTaskInfoPtr TnxDatabase::BackupTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TnxBaseDatabase* aTarget) {
  TnxTaskInfoPtr task;
  CheckError(BackupTableEx(aTableName, aPassword, aTarget, task));
  return task;
}

uint32_t TnxDatabase::AddFieldToTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TnxFieldDescriptor* aFieldDesc) {
  CheckStarted();
  // Same checks as CreateTableEx, but for the field descriptor.
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  if (!aFieldDesc) return DatabaseOwn(nxeInvalidParameter);
  return AbstractDatabase()->TableAddField(aTableName, aPassword, aFieldDesc);
}

uint32_t TnxDatabase::ChangePasswordEx(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                       std::u16string_view aNewPassword) {
  CheckStarted();
  return AbstractDatabase()->TableChangePassword(aTableName, aOldPassword, aNewPassword);
}

void TnxDatabase::ChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                 std::u16string_view aNewPassword) {
  CheckError(ChangePasswordEx(aTableName, aOldPassword, aNewPassword));
}

uint32_t TnxDatabase::GetAutoIncValue(std::u16string_view aTableName, std::u16string_view aPassword,
                                      uint32_t& aValue) {
  // The value is zeroed before CheckStarted, so a raise leaves 0.
  aValue = 0;
  CheckStarted();
  return AbstractDatabase()->TableAutoIncGet(aTableName, aPassword, aValue);
}

uint32_t TnxDatabase::GetDataDictionaryEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxDataDictionary* aDictionary) {
  CheckStarted();
  if (aTableName.empty()) return DatabaseOwn(nxeInvalidTableName);
  if (!aDictionary) return DatabaseOwn(nxeInvalidParameter);
  // The dictionary is asked for by the name without its extension, so "Orders.nx1" asks for
  // "Orders".
  return AbstractDatabase()->TableGetDictionary(WithoutExtension(aTableName), aPassword, aDictionary);
}

void TnxDatabase::GetDataDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                    TnxDataDictionary* aDictionary) {
  CheckError(GetDataDictionaryEx(aTableName, aPassword, aDictionary));
}

uint32_t TnxDatabase::TableStreamReadEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                        std::u16string_view aStreamName, platform::TStream& aStream) {
  CheckStarted();
  // The path is checked with the allow-system flag the engine database reports.
  if (uint32_t result = nxValidateTablePath(aTableName, true, AbstractDatabase()->ExplicitAllowSystem()))
    return result;
  return AbstractDatabase()->TableStreamRead(aTableName, aPassword, aStreamName, aStream);
}

std::unique_ptr<platform::TStream> TnxDatabase::TableStreamRead(std::u16string_view aTableName,
                                                                std::u16string_view aPassword,
                                                                std::u16string_view aStreamName) {
  // The stream is made before the read, so when CheckError raises, unique_ptr frees it.
  auto stream = std::make_unique<TnxMemoryStream>();
  CheckError(TableStreamReadEx(aTableName, aPassword, aStreamName, *stream));
  return stream;
}

uint32_t TnxDatabase::TableStreamWriteEx(std::u16string_view aTableName, std::u16string_view aPassword,
                                         std::u16string_view aStreamName, platform::TStream& aStream) {
  CheckStarted();
  if (uint32_t result = nxValidateTablePath(aTableName, true, AbstractDatabase()->ExplicitAllowSystem()))
    return result;
  return AbstractDatabase()->TableStreamWrite(aTableName, aPassword, aStreamName, aStream);
}

void TnxDatabase::TableStreamWrite(std::u16string_view aTableName, std::u16string_view aPassword,
                                   std::u16string_view aStreamName, platform::TStream& aStream) {
  CheckError(TableStreamWriteEx(aTableName, aPassword, aStreamName, aStream));
}

// ---- transactions ----

void TnxDatabase::StartTransaction(bool aSnapShot) {
  CheckStarted();
  // FailSafe() is read each time a transaction starts.
  CheckError(AbstractDatabase()->TransactionStart(FailSafe(), aSnapShot));
}

void TnxDatabase::Commit() {
  CheckStarted();
  CheckError(AbstractDatabase()->TransactionCommit());
}

void TnxDatabase::Rollback() {
  CheckStarted();
  CheckError(AbstractDatabase()->TransactionRollback());
}

void TnxDatabase::TransactionCorrupted() {
  CheckStarted();
  CheckError(AbstractDatabase()->TransactionCorrupted());
}

bool TnxDatabase::InTransaction() {
  // A closed database reports no transaction instead of raising. nxeNoTransaction also means
  // false, and any other nonzero code raises.
  if (!AbstractDatabase()) return false;
  int32_t level = -1;
  const uint32_t result = AbstractDatabase()->TransactionGetLevel(level);
  if (result == nxeNoTransaction) return false;
  CheckError(result);
  // level starts at -1, so a call that succeeds without setting it counts as no transaction.
  return level >= 0;
}

bool TnxDatabase::TryStartTransaction(bool aSnapShot) {
  // An open transaction is left alone and the method returns false; it never nests one.
  if (InTransaction()) return false;
  StartTransaction(aSnapShot);
  return true;
}

// ---- tables ----

uint32_t TnxDatabase::StartTransactionWithEx(std::span<TnxTable* const> aTables, bool aSnapShot) {
  CheckStarted();
  // The given tables are turned into the engine cursors that the transaction starts with.
  const std::vector<TnxAbstractCursor*> cursors = nxActiveTableCursors(*this, aTables);
  return AbstractDatabase()->TransactionStartWith(FailSafe(), aSnapShot, cursors);
}

void TnxDatabase::StartTransactionWith(std::span<TnxTable* const> aTables, bool aSnapShot) {
  CheckError(StartTransactionWithEx(aTables, aSnapShot));
}

int TnxDatabase::TableCount() const {
  int count = 0;
  // Counts datasets that are tables at this moment; a detached cursor's null dataset fails the
  // cast.
  for (const TnxCursor* cursor : dbDataSets)
    if (dynamic_cast<const TnxTable*>(cursor->DataSet())) ++count;
  return count;
}

TnxTable* TnxDatabase::Tables(int aIndex) const {
  // Asked of the dataset when wanted: a dataset links to its database
  // while it is being made, before it is a table.
  int seen = 0;
  // aIndex counts tables only. Example: with cursors for a non-table dataset, a table and another
  // table, index 1 gives the second table.
  for (const TnxCursor* cursor : dbDataSets)
    if (auto* table = dynamic_cast<TnxTable*>(cursor->DataSet()))
      if (seen++ == aIndex) return table;
  // A negative or too large index reaches this line.
  throw std::out_of_range("TnxDatabase::Tables");
}

TnxTablePtr TnxDatabase::OpenTable(std::u16string_view aTableName, std::u16string_view aIndexName,
                                   int32_t aBlockReadSize) {
  // TnxTablePtr holds the table from the start, so a raise in any later step leaves the table to
  // that pointer.
  TnxTablePtr table(new TnxTable(nullptr));
  // The database is set first, so the name, index and block size are set while the table is
  // closed, and Open starts it linked here.
  table->SetDatabase(this);
  table->SetTableName(std::u16string(aTableName));
  table->SetIndexName(std::u16string(aIndexName));
  table->SetBlockReadSize(aBlockReadSize);
  table->Open();
  return table;
}

}  // namespace revurov
