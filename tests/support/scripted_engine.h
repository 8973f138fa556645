// An engine whose answers a test gives: each log-on takes the next code of
// a queue (0 opens a session), each session operation answers the code
// scripted for its name, and every call is counted and its arguments kept.
// Its sessions open scripted databases on the aliases it knows, inside
// scripted transaction contexts that count transaction levels; each
// database operation likewise answers its scripted code and is recorded.
// For the client components' tables of failures and log-on paths.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/abstract_task_info.h"
#include "engine/abstract_trans_context.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/interfaced_object.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/text.h"
#include "support/test_engine.h"
#include "transport/session_requests.h"

namespace revurov::testing {

// Declared ahead because the session, context, task and database classes below keep a reference to
// the engine and update its counters, and the engine class is only defined after them.
class ScriptedEngine;

// Its scripted operations go through Answer, which looks up the engine's Codes by operation name
// and counts the call in Calls. The same object is also handed out as InxSessionRequests.
class ScriptedSession : public TnxAbstractSession, public InxSessionRequests {
  REVUROV_SERVER_OBJECT_CLASS(ScriptedSession, TnxAbstractSession)
  ScriptedSession(ScriptedEngine& aEngine, std::u16string_view aUserName, std::u16string_view aPassword,
                  uint32_t aTimeout);

  platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxAbstractSession::QueryInterface(iid, obj);
  }
  // Neither call changes anything, so handing out the InxSessionRequests interface never keeps the
  // session alive or frees it.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // The alias changes only count the call and answer the scripted code. Aliases stays as the test
  // set it.
  uint32_t AliasAdd(std::u16string_view, std::u16string_view, bool) override { return Answer(u"AliasAdd"); }
  uint32_t AliasDelete(std::u16string_view) override { return Answer(u"AliasDelete"); }
  uint32_t AliasModify(std::u16string_view, std::u16string_view, std::u16string_view, bool) override {
    return Answer(u"AliasModify");
  }
  uint32_t AliasGetList(TnxAliasDescriptors& aList) override;
  uint32_t AliasGetNames(TnxAliasNameSink& aSink) override;
  uint32_t AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) override;
  uint32_t PasswordAdd(std::u16string_view) override { return Answer(u"PasswordAdd"); }
  uint32_t PasswordRemove(std::u16string_view) override { return Answer(u"PasswordRemove"); }
  uint32_t PasswordRemoveAll() override { return Answer(u"PasswordRemoveAll"); }
  uint32_t CloseInactiveFolders() override { return Answer(u"CloseInactiveFolders"); }
  uint32_t CloseInactiveTables() override { return Answer(u"CloseInactiveTables"); }
  // A known alias (letter case ignored) or any path opens; else 10014.
  uint32_t DatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType, std::u16string_view aAlias,
                        TnxAbstractTransContext* aTransContext, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                        uint32_t aTimeout) override;
  // Counted as its own operation, then opened like DatabaseOpen.
  uint32_t DatabaseCacheOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                             std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                             TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout) override {
    // A scripted failure here returns before DatabaseOpen, so nothing is added to Opens and
    // DatabaseOpen is not counted. On success both names are counted.
    if (uint32_t code = Answer(u"DatabaseCacheOpen")) {
      aDatabase = nullptr;
      return code;
    }
    return DatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout);
  }
  uint32_t TransContextCreate(TnxAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
  uint32_t GetRegisteredClassList(TnxClassListType, platform::TStringList& aList) override;
  // Streams and existence straight from the engine's maps.
  uint32_t TableStreamRead(std::u16string_view, std::u16string_view aTableName, std::u16string_view,
                           std::u16string_view aStreamName, platform::TStream& aStream) override;
  uint32_t TableStreamWrite(std::u16string_view, std::u16string_view aTableName, std::u16string_view,
                            std::u16string_view aStreamName, platform::TStream& aStream) override;
  uint32_t TableExists(std::u16string_view, std::u16string_view aTableName, std::u16string_view, bool& aExists,
                       bool aAllowSystem) override;

  // Timeouts and their batches, for ApplyTimeout.
  void SetTimeout(uint32_t aValue) override;
  // Returns the running count of batches begun, not a nesting depth; ends are counted separately
  // in BatchesEnded.
  int32_t BeginTimeoutBatch() override;
  int32_t EndTimeoutBatch() override;

  // InxSessionRequests, answered only when the engine says so; each call
  // keeps its timeout.
  uint32_t ProcessRequest(TnxMessageSource, TnxThreadPriority, TnxMsgID, uint32_t aTimeout, const void*, int32_t,
                          void*, int32_t*, TnxNetMsgDataType, bool, uint32_t*) noexcept override;
  uint32_t ProcessRequestDirect(TnxThreadPriority, TnxMsgID, uint32_t aTimeout, const void*, int32_t, void*,
                                int32_t*, TnxNetMsgDataType) noexcept override;
  void ProcessPost(TnxMessageSource, TnxThreadPriority, TnxMsgID, uint32_t aTimeout, const void*,
                   int32_t) noexcept override;

protected:
  // The destructor adds one to the engine's SessionsFreed.
  ~ScriptedSession() override;
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override;

private:
  uint32_t Answer(const std::u16string& aOperation, uint32_t aDefault = 0);
  ScriptedEngine& ssEngine;
};

// One DatabaseOpen as the session was asked it.
struct ScriptedOpen {
  // Copied from the arguments so that it outlives the caller's views.
  std::u16string AliasType;
  std::u16string Alias;
  // Kept only for comparison; the record does not own the context.
  TnxAbstractTransContext* Context = nullptr;
  TnxOpenMode OpenMode = omNone;
  TnxShareMode ShareMode = smShareRead;
  uint32_t Timeout = 0;
};

// Level counts nested starts that succeeded. Commit and rollback each take one level off, and
// answer nxeNoTransaction at level 0.
class ScriptedTransContext : public TnxAbstractTransContext {
  REVUROV_SERVER_OBJECT_CLASS(ScriptedTransContext, TnxAbstractTransContext)
  ScriptedTransContext(TnxAbstractSession* aSession, uint32_t aTimeout, ScriptedEngine& aEngine)
      : TnxAbstractTransContext(aSession, aTimeout), stcEngine(aEngine) {}

  uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
  // The cursors are ignored, so this records the same flags and counts under the same name as
  // TransactionStart.
  uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, std::span<TnxAbstractCursor* const>) override {
    return TransactionStart(aFailSafe, aSnapShot);
  }
  uint32_t TransactionCommit() override;
  uint32_t TransactionRollback() override;
  uint32_t TransactionCorrupted() override;
  // 10257 outside a transaction, else the level from 0.
  uint32_t TransactionGetLevel(int32_t& aTransLevel) override;
  // Reports Level - 1 with no check, so it gives -1 outside a transaction. It never fails and is
  // not counted in Calls.
  uint32_t TransactionGetInfo(TnxTransactionInfo& aTransInfo, bool) override {
    aTransInfo.tiLevel = Level - 1;
    return 0;
  }
  void SetTimeout(uint32_t aValue) override;

  // 0 outside a transaction, 1 inside the outermost one. It is public, so a test can set it
  // directly.
  int32_t Level = 0;

protected:
  ~ScriptedTransContext() override;

private:
  ScriptedEngine& stcEngine;
};

class ScriptedTaskInfo : public TnxAbstractTaskInfo {
  REVUROV_SERVER_OBJECT_CLASS(ScriptedTaskInfo, TnxAbstractTaskInfo)
  ScriptedTaskInfo(TnxAbstractSession* aSession, ScriptedEngine& aEngine)
      : TnxAbstractTaskInfo(aSession), stiEngine(aEngine) {}
  // Every task reports that it has completed, with a default status, and Cancel always succeeds.
  uint32_t GetStatus(bool& aCompleted, TnxTaskStatus& aStatus) override {
    aCompleted = true;
    aStatus = {};
    return 0;
  }
  uint32_t Cancel() override { return 0; }

protected:
  ~ScriptedTaskInfo() override;

private:
  ScriptedEngine& stiEngine;
};

class ScriptedDatabase : public TnxAbstractDatabase {
  REVUROV_SERVER_OBJECT_CLASS(ScriptedDatabase, TnxAbstractDatabase)
  ScriptedDatabase(TnxAbstractSession* aSession, TnxAbstractTransContext* aTransContext, uint32_t aTimeout,
                   ScriptedEngine& aEngine, std::u16string aAlias)
      : TnxAbstractDatabase(aSession, aTransContext, aTimeout), sdEngine(aEngine), sdAlias(std::move(aAlias)) {}

  const std::u16string& Alias() const noexcept { return sdAlias; }
  bool ExplicitAllowSystem() override;
  void SetTimeout(uint32_t aValue) override;
  int32_t BeginTimeoutBatch() override;
  int32_t EndTimeoutBatch() override;
  uint32_t SetCacheDatabase(TnxAbstractDatabase* aCacheDatabase) override;

  // Passes aAllowSystem on, so LastDatabaseAllowSystem shows what this call was given.
  uint32_t TableBuild(bool, std::u16string_view aTableName, std::u16string_view, TnxDataDictionary*, TnxTableScope,
                      bool aAllowSystem) override {
    return Call(u"TableBuild", aTableName, aAllowSystem);
  }
  uint32_t TablePack(std::u16string_view aTableName, std::u16string_view, TnxAbstractTaskInfo*& aTaskInfo) override {
    return WithTask(u"TablePack", aTableName, aTaskInfo);
  }
  uint32_t TableBackup(std::u16string_view aTableName, std::u16string_view, TnxAbstractDatabase* aTargetDatabase,
                       TnxAbstractTaskInfo*& aTaskInfo) override;
  uint32_t TableRebuildIndex(std::u16string_view aTableName, std::u16string_view, std::u16string_view aIndexName,
                             int32_t aIndexID, TnxAbstractTaskInfo*& aTaskInfo) override;
  uint32_t TableRestructure(std::u16string_view aTableName, std::u16string_view, TnxDataDictionary*,
                            TnxBaseTableMapperDescriptor*, bool aAllowSystem, TnxAbstractTaskInfo*& aTaskInfo) override {
    // The empty operation records only aAllowSystem, and nothing is counted or kept. WithTask then
    // reuses that value, so the restructure is recorded once with the caller's flag.
    Call(u"", aTableName, aAllowSystem);
    return WithTask(u"TableRestructure", aTableName, aTaskInfo);
  }
  uint32_t TableAddField(std::u16string_view aTableName, std::u16string_view, TnxFieldDescriptor*) override {
    return Call(u"TableAddField", aTableName);
  }
  uint32_t TableAddIndex(std::u16string_view aTableName, std::u16string_view, TnxIndexDescriptor*, bool) override {
    return Call(u"TableAddIndex", aTableName);
  }
  uint32_t TableDropIndex(std::u16string_view aTableName, std::u16string_view, std::u16string_view, int32_t) override {
    return Call(u"TableDropIndex", aTableName);
  }
  uint32_t TableRename(std::u16string_view aOldName, std::u16string_view, std::u16string_view) override {
    return Call(u"TableRename", aOldName);
  }
  uint32_t TableRecover(std::u16string_view aTableName, std::u16string_view, TnxAbstractTaskInfo*& aTaskInfo) override {
    return WithTask(u"TableRecover", aTableName, aTaskInfo);
  }
  uint32_t TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view, bool, bool,
                               TnxAbstractTaskInfo*& aTaskInfo) override {
    return WithTask(u"TableVerifyChecksum", aTableName, aTaskInfo);
  }
  // Drops the table; 10024 for one that is not there.
  uint32_t TableDelete(std::u16string_view aTableName, std::u16string_view) override;
  uint32_t TableEmpty(std::u16string_view aTableName, std::u16string_view) override { return Call(u"TableEmpty", aTableName); }
  uint32_t TableChangePassword(std::u16string_view aTableName, std::u16string_view, std::u16string_view) override {
    return Call(u"TableChangePassword", aTableName);
  }
  uint32_t TableExists(std::u16string_view aTableName, std::u16string_view, bool& aExists, bool aAllowSystem) override;
  uint32_t TableGetDictionary(std::u16string_view aTableName, std::u16string_view, TnxDataDictionary*) override {
    return Call(u"TableGetDictionary", aTableName);
  }
  // The engine's tables, in their order.
  uint32_t TableGetList(platform::TStringList& aList) override;
  uint32_t TableAutoIncGet(std::u16string_view aTableName, std::u16string_view, uint32_t& aValue) override {
    // Set before Call, so the value is 7 even when a failure code is scripted.
    aValue = 7;
    return Call(u"TableAutoIncGet", aTableName);
  }
  uint32_t GetChangedTables(platform::TStringList& aTables) override;
  uint32_t TableStreamRead(std::u16string_view aTableName, std::u16string_view, std::u16string_view,
                           platform::TStream&) override {
    return Call(u"TableStreamRead", aTableName);
  }
  uint32_t TableStreamWrite(std::u16string_view aTableName, std::u16string_view, std::u16string_view,
                            platform::TStream&) override {
    return Call(u"TableStreamWrite", aTableName);
  }
  uint32_t CursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view, std::u16string_view, TnxOpenMode,
                      TnxShareMode, uint32_t, std::u16string_view, int32_t, bool, TnxCursorOpenOptions, uint32_t,
                      const platform::TStringList*) override {
    // These three do not go through Call, so they add nothing to TableCalls and clear their
    // outputs first.
    aCursor = nullptr;
    return NotSupported(u"CursorOpen");
  }
  uint32_t StatementAlloc(TnxAbstractStatement*& aStatement, uint32_t) override {
    aStatement = nullptr;
    return NotSupported(u"StatementAlloc");
  }
  uint32_t StatementExecDirect(uint32_t, TnxStatementType, std::u16string_view, platform::TStream*,
                               const TnxSqlParamList&, platform::TStream*, TnxAbstractCursor*& aCursor, TnxOpenMode,
                               platform::TStream*, platform::TStream*, TnxStatementExecDirectPhase& aPhase) override {
    aCursor = nullptr;
    aPhase = sedAlloc;
    return NotSupported(u"StatementExecDirect");
  }
  uint32_t GetFreespace(int64_t& aFreeSpace) override;
  uint32_t GetPath(std::u16string& aPath) override;
  uint32_t GetAlias(std::u16string& aAlias) override {
    // Set before Call, so the alias comes back even when a failure code is scripted.
    aAlias = sdAlias;
    return Call(u"GetAlias");
  }

protected:
  // The destructor counts itself and records SessionsFreed at that moment, so a test can check
  // whether databases went before or after their sessions.
  ~ScriptedDatabase() override;

private:
  // Counts the call, keeps "<operation> <table>" and answers the code.
  uint32_t Call(std::u16string_view aOperation, std::u16string_view aTableName = {}, bool aAllowSystem = false);
  // Runs Call for a background operation and, on success with GiveTasks set, hands back a task the
  // caller must free.
  uint32_t WithTask(std::u16string_view aOperation, std::u16string_view aTableName, TnxAbstractTaskInfo*& aTaskInfo);

  ScriptedEngine& sdEngine;
  std::u16string sdAlias;
};

class ScriptedEngine : public TestEngine {
public:
  explicit ScriptedEngine(platform::TComponent* aOwner) : TestEngine(aOwner) {}

  struct Logon {
    std::u16string UserName;
    std::u16string Password;
    std::u16string ConnectedFrom;
    uint32_t Timeout = 0;
  };

  // Every attempt is kept in Logons before a code is taken, so failed log-ons are recorded too.
  // Example: with LogonCodes {5, 0}, the first call answers 5 with a null session, the second
  // opens one, and later calls open too because the queue is empty.
  uint32_t SessionOpenEx(TnxAbstractServerObject*& aSession, std::u16string_view aUserName,
                         std::u16string_view aPassword, std::u16string_view aConnectedFrom, uint32_t aTimeout,
                         int32_t) override {
    aSession = nullptr;
    Logons.push_back({std::u16string(aUserName), std::u16string(aPassword), std::u16string(aConnectedFrom), aTimeout});
    uint32_t code = 0;
    if (!LogonCodes.empty()) {
      code = LogonCodes.front();
      LogonCodes.pop_front();
    }
    if (code) return code;
    // The pointer is read into aSession before ownership moves to SessionAdded.
    auto session = nxCreateServerObject<ScriptedSession>(*this, aUserName, aPassword, aTimeout);
    aSession = session.get();
    SessionAdded(std::move(session));
    return 0;
  }

  // Log-on answers, first first; an empty queue opens.
  std::deque<uint32_t> LogonCodes;
  // One entry per SessionOpenEx, including failed ones.
  std::vector<Logon> Logons;
  // Per operation name: the code it answers (0 when missing).
  std::map<std::u16string, uint32_t> Codes;
  // How many times each operation name was answered, whether or not a code was scripted for it.
  std::map<std::u16string, int> Calls;
  // Names are matched without regard to letter case by DatabaseOpen, but exactly by AliasGetPath.
  std::vector<std::pair<std::u16string, std::u16string>> Aliases;  // name, path
  std::vector<std::u16string> RegisteredClasses;
  // "table/stream" to bytes; the tables that exist.
  std::map<std::u16string, std::string> Streams;
  std::set<std::u16string> Tables;
  // Set only by the session's TableExists; the databases use LastDatabaseAllowSystem.
  bool LastAllowSystem = true;
  // Timeouts as set, and the batch brackets.
  std::vector<uint32_t> TimeoutsSet;
  int BatchesBegun = 0;
  int BatchesEnded = 0;
  // The timeout is still recorded before the exception is thrown.
  uint32_t RaiseOnTimeout = 0;  // SetTimeout raises this code (0: never)
  // Sessions answer InxSessionRequests; the timeouts they were given.
  bool AnswerRequests = true;
  std::vector<uint32_t> RequestTimeouts;
  int SessionsFreed = 0;

  // Databases: every open asked, the calls "<operation> <table>" in order
  // (an operation that takes no table is kept by its name alone), the
  // changed tables, and what was freed.
  std::vector<ScriptedOpen> Opens;
  std::vector<std::u16string> TableCalls;
  std::vector<std::u16string> Changed;
  // When non-empty it replaces Tables as TableGetList's answer; TableDelete does not touch it.
  std::vector<std::u16string> TableOrder;  // TableGetList's order (Tables when empty)
  bool AllowSystem = false;                 // the databases' ExplicitAllowSystem
  // Rewritten by every Call, so it holds the flag of the latest database call.
  bool LastDatabaseAllowSystem = false;
  std::u16string LastIndexName;
  int32_t LastIndexID = 0;
  // The database pointers are stored but not owned.
  TnxAbstractDatabase* LastBackupTarget = nullptr;
  TnxAbstractDatabase* LastCacheDatabase = nullptr;
  // With false, background operations hand back a null task even when they succeed.
  bool GiveTasks = false;  // background operations hand back a task
  int TasksFreed = 0;
  std::vector<uint32_t> DatabaseTimeouts;
  int DatabaseBatchesBegun = 0;
  int DatabaseBatchesEnded = 0;
  int DatabasesFreed = 0;
  // Filled by each database destructor, one entry per database freed.
  std::vector<int> SessionsFreedBeforeEachDatabase;  // SessionsFreed as each database went
  // Transaction contexts: the last transaction start's flags, the
  // timeouts set, and what was freed.
  bool LastFailSafe = false;
  bool LastSnapShot = false;
  std::vector<uint32_t> ContextTimeouts;
  int ContextsFreed = 0;

  // Every scripted answer passes through here. Example: with Codes {"TableEmpty": 10024},
  // TableEmpty answers 10024 and Calls["TableEmpty"] becomes 1, while an unscripted name answers
  // aDefault and is still counted.
  uint32_t Answered(std::u16string_view aOperation, uint32_t aDefault = 0) {
    std::u16string operation(aOperation);
    ++Calls[operation];
    auto it = Codes.find(operation);
    return it == Codes.end() ? aDefault : it->second;
  }
};

inline ScriptedSession::ScriptedSession(ScriptedEngine& aEngine, std::u16string_view aUserName,
                                        std::u16string_view aPassword, uint32_t aTimeout)
    : TnxAbstractSession(&aEngine, aUserName, aPassword, u"", aTimeout), ssEngine(aEngine) {}

// Counted here, so a test can see when a session is actually destroyed.
inline ScriptedSession::~ScriptedSession() { ++ssEngine.SessionsFreed; }

inline uint32_t ScriptedSession::Answer(const std::u16string& aOperation, uint32_t aDefault) {
  return ssEngine.Answered(aOperation, aDefault);
}

inline uint32_t ScriptedSession::DatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                              std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                                              TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout) {
  aDatabase = nullptr;
  // Recorded before the scripted code is checked, so opens that fail are kept too.
  ssEngine.Opens.push_back({std::u16string(aAliasType), std::u16string(aAlias), aTransContext, aOpenMode, aShareMode,
                            aTimeout});
  if (uint32_t code = Answer(u"DatabaseOpen")) return code;
  // The alias type "Path" accepts any alias. Otherwise the alias must match a name in Aliases,
  // ignoring ASCII letter case. Example: with Alpha known, "ALPHA" opens and "Beta" gives
  // nxeUnknownDatabase.
  bool known = aAliasType == u"Path";
  for (const auto& alias : ssEngine.Aliases) known = known || platform::AsciiSameText(alias.first, aAlias);
  if (!known) return nxeUnknownDatabase;
  // An exception while creating the database becomes an error code through asoConvertException,
  // and aDatabase stays null.
  try {
    // Released to the caller, who must free it; the destructor then counts DatabasesFreed.
    aDatabase = nxCreateServerObject<ScriptedDatabase>(this, aTransContext, aTimeout, ssEngine, std::u16string(aAlias))
                    .release();
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
  return 0;
}

inline uint32_t ScriptedSession::TransContextCreate(TnxAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = nullptr;
  if (uint32_t code = Answer(u"TransContextCreate")) return code;
  // Released to the caller; freeing it counts ContextsFreed.
  aTransContext = nxCreateServerObject<ScriptedTransContext>(this, aTimeout, ssEngine).release();
  return 0;
}

inline uint32_t ScriptedTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
  // The flags are recorded before the scripted code is checked, so a start that fails still leaves
  // them; Level rises only on success.
  stcEngine.LastFailSafe = aFailSafe;
  stcEngine.LastSnapShot = aSnapShot;
  if (uint32_t code = stcEngine.Answered(u"TransactionStart")) return code;
  ++Level;
  return 0;
}

inline uint32_t ScriptedTransContext::TransactionCommit() {
  if (uint32_t code = stcEngine.Answered(u"TransactionCommit")) return code;
  // The scripted code is checked first, so it wins even outside a transaction. Unscripted at level
  // 0, the commit answers nxeNoTransaction and Level stays 0.
  if (Level == 0) return nxeNoTransaction;
  --Level;
  return 0;
}

inline uint32_t ScriptedTransContext::TransactionRollback() {
  if (uint32_t code = stcEngine.Answered(u"TransactionRollback")) return code;
  if (Level == 0) return nxeNoTransaction;
  --Level;
  return 0;
}

inline uint32_t ScriptedTransContext::TransactionCorrupted() { return stcEngine.Answered(u"TransactionCorrupted"); }

inline uint32_t ScriptedTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  // Written before the scripted check, so it is set even when a code is returned: -1 at level 0, 0
  // at level 1.
  aTransLevel = Level - 1;
  if (uint32_t code = stcEngine.Answered(u"TransactionGetLevel")) return code;
  return Level == 0 ? nxeNoTransaction : 0;
}

inline void ScriptedTransContext::SetTimeout(uint32_t aValue) {
  stcEngine.ContextTimeouts.push_back(aValue);
  TnxAbstractTransContext::SetTimeout(aValue);
}

inline ScriptedTransContext::~ScriptedTransContext() { ++stcEngine.ContextsFreed; }

inline ScriptedTaskInfo::~ScriptedTaskInfo() { ++stiEngine.TasksFreed; }

// Counts the freeing and records how many sessions had already been freed at that moment.
inline ScriptedDatabase::~ScriptedDatabase() {
  ++sdEngine.DatabasesFreed;
  sdEngine.SessionsFreedBeforeEachDatabase.push_back(sdEngine.SessionsFreed);
}

inline bool ScriptedDatabase::ExplicitAllowSystem() { return sdEngine.AllowSystem; }

inline void ScriptedDatabase::SetTimeout(uint32_t aValue) {
  sdEngine.DatabaseTimeouts.push_back(aValue);
  TnxAbstractDatabase::SetTimeout(aValue);
}

// The running totals of each bracket, incremented separately.
inline int32_t ScriptedDatabase::BeginTimeoutBatch() { return ++sdEngine.DatabaseBatchesBegun; }
inline int32_t ScriptedDatabase::EndTimeoutBatch() { return ++sdEngine.DatabaseBatchesEnded; }

inline uint32_t ScriptedDatabase::SetCacheDatabase(TnxAbstractDatabase* aCacheDatabase) {
  sdEngine.LastCacheDatabase = aCacheDatabase;
  return Call(u"SetCacheDatabase");
}

inline uint32_t ScriptedDatabase::Call(std::u16string_view aOperation, std::u16string_view aTableName,
                                       bool aAllowSystem) {
  // Written on every call, so a call made without the flag resets it to false. Example:
  // TableExists with true, then TableEmpty, leaves false.
  sdEngine.LastDatabaseAllowSystem = aAllowSystem;
  // An empty operation only records the flag: nothing is counted or kept, and it answers 0.
  if (aOperation.empty()) return 0;
  std::u16string call(aOperation);
  // Gives "TableEmpty Orders" for a table operation, or just "GetAlias" when no table is given.
  if (!aTableName.empty()) call += u" " + std::u16string(aTableName);
  sdEngine.TableCalls.push_back(call);
  // Codes are looked up by operation alone, so a scripted code applies whichever table is named.
  return sdEngine.Answered(aOperation);
}

inline uint32_t ScriptedDatabase::WithTask(std::u16string_view aOperation, std::u16string_view aTableName,
                                           TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // Passes the flag back unchanged, so the task keeps the value left by the call before it, such
  // as the one TableRestructure sets.
  const uint32_t code = Call(aOperation, aTableName, sdEngine.LastDatabaseAllowSystem);
  // A task is created only on success with GiveTasks set, and is owned by the caller; freeing it
  // counts TasksFreed.
  if (code == 0 && sdEngine.GiveTasks)
    aTaskInfo = nxCreateServerObject<ScriptedTaskInfo>(static_cast<TnxAbstractSession*>(Session()), sdEngine).release();
  return code;
}

inline uint32_t ScriptedDatabase::TableBackup(std::u16string_view aTableName, std::u16string_view,
                                              TnxAbstractDatabase* aTargetDatabase, TnxAbstractTaskInfo*& aTaskInfo) {
  sdEngine.LastBackupTarget = aTargetDatabase;
  return WithTask(u"TableBackup", aTableName, aTaskInfo);
}

inline uint32_t ScriptedDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view,
                                                    std::u16string_view aIndexName, int32_t aIndexID,
                                                    TnxAbstractTaskInfo*& aTaskInfo) {
  sdEngine.LastIndexName = aIndexName;
  sdEngine.LastIndexID = aIndexID;
  return WithTask(u"TableRebuildIndex", aTableName, aTaskInfo);
}

inline uint32_t ScriptedDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view) {
  if (uint32_t code = Call(u"TableDelete", aTableName)) return code;
  // The scripted code is checked before the set, so a scripted failure leaves the table in place.
  // A second delete of the same table answers nxeTableDoesNotExist.
  return sdEngine.Tables.erase(std::u16string(aTableName)) ? 0 : nxeTableDoesNotExist;
}

inline uint32_t ScriptedDatabase::TableExists(std::u16string_view aTableName, std::u16string_view, bool& aExists,
                                              bool aAllowSystem) {
  // Filled from Tables even when a failure code is scripted.
  aExists = sdEngine.Tables.count(std::u16string(aTableName)) > 0;
  return Call(u"TableExists", aTableName, aAllowSystem);
}

inline uint32_t ScriptedDatabase::TableGetList(platform::TStringList& aList) {
  if (uint32_t code = Call(u"TableGetList")) return code;
  aList.Clear();  // the engines replace the list
  // Without a TableOrder the names come in the set's sorted order.
  if (!sdEngine.TableOrder.empty())
    for (const auto& name : sdEngine.TableOrder) aList.Add(name);
  else
    for (const auto& name : sdEngine.Tables) aList.Add(name);
  return 0;
}

inline uint32_t ScriptedDatabase::GetChangedTables(platform::TStringList& aTables) {
  if (uint32_t code = Call(u"GetChangedTables")) return code;
  // Appended without clearing aTables first, unlike TableGetList.
  for (const auto& name : sdEngine.Changed) aTables.Add(name);
  return 0;
}

inline uint32_t ScriptedDatabase::GetFreespace(int64_t& aFreeSpace) {
  // The fixed answer is set before Call, so it is there even when a failure code is scripted.
  aFreeSpace = 123456789;
  return Call(u"GetFreespace");
}

inline uint32_t ScriptedDatabase::GetPath(std::u16string& aPath) {
  // Example: the alias Alpha gives the path "/srv/Alpha", whether or not the alias is known.
  aPath = u"/srv/" + sdAlias;
  return Call(u"GetPath");
}

inline uint32_t ScriptedSession::AliasGetList(TnxAliasDescriptors& aList) {
  if (uint32_t code = Answer(u"AliasGetList")) return code;
  // Entries are appended only on success; the list is not cleared first.
  for (const auto& [name, path] : ssEngine.Aliases) aList.push_back(std::make_unique<TnxAliasDescriptor>(name, path));
  return 0;
}

// All the names come before a scripted failure, which must still leave the
// list as a failed listing does.
inline uint32_t ScriptedSession::AliasGetNames(TnxAliasNameSink& aSink) {
  // Counted and scripted under "AliasGetList", so one code controls both listings.
  const uint32_t code = Answer(u"AliasGetList");
  for (const auto& [name, path] : ssEngine.Aliases) aSink.AliasName(name);
  return code;
}

inline uint32_t ScriptedSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) {
  if (uint32_t code = Answer(u"AliasGetPath")) return code;
  // Exact, case-sensitive match, where the last match wins. An unknown alias leaves aPath
  // unchanged and still answers 0.
  for (const auto& [name, path] : ssEngine.Aliases)
    if (name == aAlias) aPath = path;
  return 0;
}

inline uint32_t ScriptedSession::GetRegisteredClassList(TnxClassListType, platform::TStringList& aList) {
  // The list is filled even when a failure code is scripted.
  uint32_t code = Answer(u"GetRegisteredClassList");
  for (const auto& name : ssEngine.RegisteredClasses) aList.Add(name);
  return code;
}

inline uint32_t ScriptedSession::TableStreamRead(std::u16string_view, std::u16string_view aTableName,
                                                 std::u16string_view, std::u16string_view aStreamName,
                                                 platform::TStream& aStream) {
  if (uint32_t code = Answer(u"TableStreamRead")) return code;
  // Using operator[] adds an empty entry for an unknown key, so such a stream reads as zero bytes.
  const std::string& bytes = ssEngine.Streams[std::u16string(aTableName) + u"/" + std::u16string(aStreamName)];
  aStream.Write(bytes.data(), int64_t(bytes.size()));
  return 0;
}

inline uint32_t ScriptedSession::TableStreamWrite(std::u16string_view, std::u16string_view aTableName,
                                                  std::u16string_view, std::u16string_view aStreamName,
                                                  platform::TStream& aStream) {
  if (uint32_t code = Answer(u"TableStreamWrite")) return code;
  // Reads the whole stream from its start, whatever its position was, and replaces any bytes
  // already kept under that key.
  std::string bytes(size_t(aStream.GetSize()), '\0');
  aStream.Seek(0, platform::TSeekOrigin::soBeginning);
  aStream.Read(bytes.data(), int64_t(bytes.size()));
  ssEngine.Streams[std::u16string(aTableName) + u"/" + std::u16string(aStreamName)] = bytes;
  return 0;
}

inline uint32_t ScriptedSession::TableExists(std::u16string_view, std::u16string_view aTableName,
                                             std::u16string_view, bool& aExists, bool aAllowSystem) {
  // Records the flag and sets aExists before the scripted code is answered.
  ssEngine.LastAllowSystem = aAllowSystem;
  aExists = ssEngine.Tables.count(std::u16string(aTableName)) > 0;
  return Answer(u"TableExists");
}

inline void ScriptedSession::SetTimeout(uint32_t aValue) {
  ssEngine.TimeoutsSet.push_back(aValue);
  // When raising, the base SetTimeout is not reached, so the session's timeout stays as it was.
  if (ssEngine.RaiseOnTimeout) throw EnxBaseException(ssEngine.RaiseOnTimeout);
  TnxAbstractSession::SetTimeout(aValue);
}

inline int32_t ScriptedSession::BeginTimeoutBatch() { return ++ssEngine.BatchesBegun; }
inline int32_t ScriptedSession::EndTimeoutBatch() { return ++ssEngine.BatchesEnded; }

inline uint32_t ScriptedSession::ProcessRequest(TnxMessageSource, TnxThreadPriority, TnxMsgID, uint32_t aTimeout,
                                                const void*, int32_t, void*, int32_t*, TnxNetMsgDataType, bool,
                                                uint32_t*) noexcept {
  // Only the timeout is kept; the request is not processed, the reply buffers are left untouched,
  // and the call answers 0.
  ssEngine.RequestTimeouts.push_back(aTimeout);
  return 0;
}
inline uint32_t ScriptedSession::ProcessRequestDirect(TnxThreadPriority, TnxMsgID, uint32_t aTimeout, const void*,
                                                      int32_t, void*, int32_t*, TnxNetMsgDataType) noexcept {
  ssEngine.RequestTimeouts.push_back(aTimeout);
  return 0;
}
inline void ScriptedSession::ProcessPost(TnxMessageSource, TnxThreadPriority, TnxMsgID, uint32_t aTimeout,
                                         const void*, int32_t) noexcept {
  ssEngine.RequestTimeouts.push_back(aTimeout);
}

inline bool ScriptedSession::GetInterface(const platform::TGUID& iid, void** obj) noexcept {
  // Hides InxSessionRequests when AnswerRequests is false. Every other interface goes the normal
  // way.
  if (iid == InxSessionRequests::IID && !ssEngine.AnswerRequests) {
    *obj = nullptr;
    return false;
  }
  // Tries InxSessionRequests first, then falls back to the base session's interfaces.
  return nxOfferInterface<InxSessionRequests>(this, iid, obj) || TnxAbstractSession::GetInterface(iid, obj);
}

}  // namespace revurov::testing
