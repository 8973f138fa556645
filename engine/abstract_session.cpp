/*
 * Runs a session's lifetime around a shared session lock. The constructor builds the lock with
 * FailedCleanup as its failure callback, and AfterConstruction and BeforeDestruction keep the
 * engine's session counter balanced. PrepareDestroy reports a permanent failure and waits, so the
 * lock drives FailedCleanup before the destructor detaches the notifications and leaves the
 * engine. Databases, transaction contexts and task infos link themselves into three padlocked
 * lists that FailedCleanup cancels, prepares and then frees tail first. The table operations open
 * a short-lived database by alias name and run one call on it, while the remaining methods feed
 * diagnostics such as user info lines, the lock's hook info and exception data.
 */
#include "engine/abstract_session.h"

#include <algorithm>
#include <utility>

#include "engine/abstract_database.h"
#include "engine/abstract_task_info.h"
#include "engine/abstract_trans_context.h"
#include "engine/child_links.h"
#include "engine/deadline_hooks.h"
#include "engine/engine_clock.h"
#include "engine/name_rules.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/objects/session_notifications.h"
#include "lowlevel/sync/lock_guard.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/format.h"

namespace revurov {

namespace {

// Frees the list's children tail first under its padlock; each child's
// destructor takes the padlock again to unlink itself.
template <class T, T* T::*Prev, T* T::*Next, class Convert>
void FreeTailFirst(TnxPadlock& aPadlock, T*& aHead, T*& aTail, Convert&& aConvert) {
  TnxPadlockGuard guard(aPadlock);
  // aTail is read again each round, so a child whose destructor unlinked it moves the loop on to
  // the new tail; the loop ends only when the list is empty.
  while (T* child = aTail) {
    try {
      // An exception from one child goes to aConvert and does not stop the loop, so the remaining
      // children are still freed.
      child->Free();
    } catch (const std::exception& e) {
      aConvert(e);
    }
    // One that is already being freed elsewhere, or whose destruction
    // failed, is dropped from the list so that the clean-up ends.
    if (aTail == child) nxUnlink<T, Prev, Next>(aHead, aTail, child);
  }
}

// Copies the list into a vector under the padlock, giving callers a snapshot they can walk without
// holding it; children may join or leave the list once this returns.
template <class T, T* T::*Next>
std::vector<T*> ListOf(TnxPadlock& aPadlock, T* const& aHead) {
  std::vector<T*> children;
  TnxPadlockGuard guard(aPadlock);
  for (T* c = aHead; c; c = c->*Next) children.push_back(c);
  return children;
}

}  // namespace

TnxAbstractSession::TnxAbstractSession(TnxBaseServerEngine* aServerEngine, std::u16string_view aUserName,
                                       std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                       uint32_t aTimeout)
    : TnxAbstractTimeoutObject(nullptr, aTimeout),
      asServerEngine(aServerEngine),
      asConnectedSince(platform::Now()),
      asUserName(aUserName),
      asPassword(aPassword),
      asConnectedFrom(aConnectedFrom) {
  // Statistics are made only when there is an engine and it keeps session statistics; otherwise
  // the lock gets an empty reference.
  TnxSessionStatsRef stats = aServerEngine && aServerEngine->KeepSessionStats() ? CreateSessionStats()
                                                                                 : TnxSessionStatsRef();
  // The lock calls FailedCleanup through this lambda, which is how a failure reported to the lock
  // reaches the child lists.
  asLock = platform::TInterfacePtr<TnxSimpleLock>(
      nxCreate<TnxSimpleLock>([this](TnxSimpleLock&) { FailedCleanup(); }, std::move(stats)));
  // User name and origin are recorded in the lock's exception hook info now; the session ID can
  // only be added in AfterConstruction.
  TnxExceptionHookInfo& info = asLock->ExceptionHookInfo();
  info.ehiUserName = asUserName;
  info.ehiConnectedFrom = asConnectedFrom;
  SetSessionLock(asLock.Get());
}

void TnxAbstractSession::AfterConstruction() {
  TnxAbstractTimeoutObject::AfterConstruction();
  // The identity exists only now.
  asLock->ExceptionHookInfo().ehiSessionID = RemoteID();
  // The counter is raised only when there is an engine, and asLockedIncDone records that so
  // BeforeDestruction lowers it only in that case.
  if (asServerEngine) {
    asServerEngine->SessionCounter().fetch_add(1);
    asLockedIncDone = true;
  }
}

void TnxAbstractSession::BeforeDestruction() {
  if (asLockedIncDone) {
    // Clearing the flag before the decrement makes a repeated BeforeDestruction a no-op, so the
    // counter is never lowered twice.
    asLockedIncDone = false;
    if (asServerEngine) asServerEngine->SessionCounter().fetch_sub(1);
  }
  TnxAbstractTimeoutObject::BeforeDestruction();
}

void TnxAbstractSession::PrepareDestroy() {
  // A permanent failure with waiting: the lock's cleanup runs before the base class goes on
  // tearing down, so the children are cancelled and freed while the session is still whole.
  ReportFailure(true, true);
  TnxAbstractTimeoutObject::PrepareDestroy();
}

TnxAbstractSession::~TnxAbstractSession() {
  // exchange empties the slot atomically, so the notifications object is taken, and freed, by one
  // caller only.
  TnxSessionNotifications* notifications = asSessionNotifications.exchange(nullptr);
  // Free tells the notifiers that the session is gone.
  if (notifications) notifications->Free();
  RemoveFromServerEngine();
}

void TnxAbstractSession::RemoveFromServerEngine() {
  // exchange clears asServerEngine first, so after an explicit call the destructor's call does
  // nothing and SessionRemoved is called once.
  TnxBaseServerEngine* engine = std::exchange(asServerEngine, nullptr);
  if (engine) engine->SessionRemoved(this);
}

void TnxAbstractSession::Failed(bool aPermanent) {
  // Nothing is reported once destruction has begun, since PrepareDestroy has already reported a
  // permanent failure; this path never waits for the cleanup.
  if (!Destroying()) ReportFailure(aPermanent, false);
}

void TnxAbstractSession::ReportFailure(bool aPermanent, bool aWait) {
  // Without a lock there is nothing to report to; otherwise the failure goes to the lock that
  // holds the FailedCleanup callback.
  if (asLock) asLock->Failed(aPermanent, aWait);
}

void TnxAbstractSession::FailedCleanup() {
  // Every child exception goes through asoConvertException and the walk goes on, so one failing
  // child does not stop the cleanup of the rest.
  auto convert = [this](const std::exception& e) { asoConvertException(e); };
  // Task infos get up to kFailedCleanupTaskPasses rounds of PrepareDestroy, and a round starts
  // only while the list is not empty. With 20 passes and a pause of 100, the worst case is 19
  // pauses of 100 plus 20 sleeps of 1, 1920 engine-clock units, before the code moves on.
  for (int pass = 0; pass < kFailedCleanupTaskPasses; ++pass) {
    {
      TnxPadlockGuard guard(asTaskInfosPadlock);
      if (!asTaskInfosHead) break;
    }
    // The first round runs at once; each later one waits first, giving cancelled tasks time to
    // finish and leave the list.
    if (pass > 0) nxEngineSleep(kFailedCleanupTaskPause);
    {
      TnxPadlockGuard guard(asTaskInfosPadlock);
      for (TnxAbstractTaskInfo* t = asTaskInfosHead; t; t = t->atiSessionNext) {
        try {
          t->PrepareDestroy();
        } catch (const std::exception& e) {
          convert(e);
        }
      }
    }
    // A short sleep after each round, before the list is checked again.
    nxEngineSleep(1);
  }
  {
    // Databases and then contexts are prepared once, after the task rounds, each list under its
    // own padlock.
    TnxPadlockGuard guard(asDatabasesPadlock);
    for (TnxAbstractDatabase* d = asDatabasesHead; d; d = d->adSessionNext) {
      try {
        d->PrepareDestroy();
      } catch (const std::exception& e) {
        convert(e);
      }
    }
  }
  {
    TnxPadlockGuard guard(asTransContextsPadlock);
    for (TnxAbstractTransContext* c = asTransContextsHead; c; c = c->atcSessionNext) {
      try {
        c->PrepareDestroy();
      } catch (const std::exception& e) {
        convert(e);
      }
    }
  }
  // Freeing keeps the same order, task infos, then databases, then contexts, each list tail first.
  FreeTailFirst<TnxAbstractTaskInfo, &TnxAbstractTaskInfo::atiSessionPrev, &TnxAbstractTaskInfo::atiSessionNext>(
      asTaskInfosPadlock, asTaskInfosHead, asTaskInfosTail, convert);
  FreeTailFirst<TnxAbstractDatabase, &TnxAbstractDatabase::adSessionPrev, &TnxAbstractDatabase::adSessionNext>(
      asDatabasesPadlock, asDatabasesHead, asDatabasesTail, convert);
  FreeTailFirst<TnxAbstractTransContext, &TnxAbstractTransContext::atcSessionPrev,
                &TnxAbstractTransContext::atcSessionNext>(asTransContextsPadlock, asTransContextsHead,
                                                          asTransContextsTail, convert);
  // The release store pairs with the acquire load in CleanedUp, so a thread that reads true also
  // sees the writes made during the cleanup.
  asCleanedUp.store(true, std::memory_order_release);
  if (asLock) asLock->SetFailedCleanupDone();
}

TnxSessionStatsRef TnxAbstractSession::CreateSessionStats() {
  return TnxSessionStats::Create(asUserName, asConnectedFrom);
}

uint32_t TnxAbstractSession::LookupByID(TnxSessionID aSessionID, TnxAbstractSession*& aSession) noexcept {
  // Resolves the ID through the base server-object lookup as a session; the returned code is the
  // lookup's.
  return TnxAbstractServerObject::LookupByID<TnxAbstractSession>(0, aSessionID, aSession);
}

std::vector<TnxAbstractDatabase*> TnxAbstractSession::Databases() {
  return ListOf<TnxAbstractDatabase, &TnxAbstractDatabase::adSessionNext>(asDatabasesPadlock, asDatabasesHead);
}

std::vector<TnxAbstractTransContext*> TnxAbstractSession::TransContexts() {
  return ListOf<TnxAbstractTransContext, &TnxAbstractTransContext::atcSessionNext>(asTransContextsPadlock,
                                                                                   asTransContextsHead);
}

std::vector<TnxAbstractTaskInfo*> TnxAbstractSession::TaskInfos() {
  return ListOf<TnxAbstractTaskInfo, &TnxAbstractTaskInfo::atiSessionNext>(asTaskInfosPadlock, asTaskInfosHead);
}

// Names reach aSink only after AliasGetList has returned 0, in the list's order; on a non-zero
// result the sink gets nothing and that code is returned.
uint32_t TnxAbstractSession::AliasGetNames(TnxAliasNameSink& aSink) {
  TnxAliasDescriptors list;
  const uint32_t result = AliasGetList(list);
  if (result == 0)
    for (const auto& descriptor : list) aSink.AliasName(descriptor->adAlias);
  return result;
}

uint32_t TnxAbstractSession::DatabaseCacheOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view,
                                               std::u16string_view, TnxAbstractTransContext*, TnxOpenMode,
                                               TnxShareMode, uint32_t) {
  // The out pointer is cleared before the not-supported result, so a caller never keeps a stale
  // database.
  aDatabase = nullptr;
  return NotSupported(u"DatabaseCacheOpen");
}

template <class F>
uint32_t TnxAbstractSession::WithTemporaryDatabase(std::u16string_view aAliasName, TnxOpenMode aOpenMode,
                                                   F&& aOperation) {
  // ConvertingEntry turns an exception from the open or the operation into the returned result.
  return ConvertingEntry([&]() -> uint32_t {
    TnxAbstractDatabase* opened = nullptr;
    // Opened by alias name and shared, with the session's timeout; only the open mode comes from
    // the caller.
    uint32_t result = DatabaseOpen(opened, u"Name", aAliasName, nullptr, aOpenMode, smShared, Timeout());
    // A failed open returns its code without running aOperation; a zero result with no database
    // also skips it and returns 0.
    if (result == 0 && opened) {
      TnxServerObjectPtr<TnxAbstractDatabase> database(opened);
      result = aOperation(*database);
    }
    return result;
  });
}

uint32_t TnxAbstractSession::TableExists(std::u16string_view aAliasName, std::u16string_view aTableName,
                                         std::u16string_view aPassword, bool& aExists, bool aAllowSystem) {
  // Set before the open: a database that does not open still answers
  // "does not exist".
  aExists = false;
  return WithTemporaryDatabase(aAliasName, omReadOnly, [&](TnxAbstractDatabase& aDatabase) {
    // System tables are allowed when the caller asks for them or the database allows them
    // explicitly; for example, aAllowSystem false with ExplicitAllowSystem true passes true.
    return aDatabase.TableExists(aTableName, aPassword, aExists, aAllowSystem || aDatabase.ExplicitAllowSystem());
  });
}

uint32_t TnxAbstractSession::TableStreamRead(std::u16string_view aAliasName, std::u16string_view aTableName,
                                             std::u16string_view aPassword, std::u16string_view aStreamName,
                                             platform::TStream& aStream) {
  return WithTemporaryDatabase(aAliasName, omReadOnly, [&](TnxAbstractDatabase& aDatabase) {
    return aDatabase.TableStreamRead(aTableName, aPassword, aStreamName, aStream);
  });
}

uint32_t TnxAbstractSession::TableStreamWrite(std::u16string_view aAliasName, std::u16string_view aTableName,
                                              std::u16string_view aPassword, std::u16string_view aStreamName,
                                              platform::TStream& aStream) {
  // Writing is the only operation here that opens the temporary database read-write; reading and
  // the exists check use read-only.
  return WithTemporaryDatabase(aAliasName, omReadWrite, [&](TnxAbstractDatabase& aDatabase) {
    return aDatabase.TableStreamWrite(aTableName, aPassword, aStreamName, aStream);
  });
}

uint32_t TnxAbstractSession::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
  // The base result is returned unchanged, and the lock's client text is refreshed even when
  // setting the option failed.
  uint32_t result = TnxAbstractTimeoutObject::OptionSet(aName, aValue);
  // Whatever was set: the client text follows the option, also to empty.
  std::u16string client;
  // client starts empty, so if esoOptionGet leaves it empty the lock's client text becomes empty
  // too.
  esoOptionGet(nxCurrentClientInfoOption, client);
  asLock->ExceptionHookInfo().ehiClient = client;
  return result;
}

// For example, client 20 against server 25 gives 20.
int32_t TnxAbstractSession::MinVersion() const { return std::min(ClientVersion(), ServerVersion()); }

void TnxAbstractSession::GetUserInfo(platform::TStringList& aStrings) {
  // Always at least two lines: the ID, given only as a tag, together with the connection time,
  // then the user line; a third line is added when the origin is known.
  std::u16string id = nxInt64ToStr(int64_t(RemoteID()));
  std::u16string since = nxDateTimeToStr(asConnectedSince, platform::FormatSettings());
  aStrings.Add(nxMessageTag(u"Session.ID", id) + u"Connected since: " + since +
               nxMessageTag(u"Session.ConnectedSince", since));
  if (!asUserName.empty()) {
    // The authenticated state appears twice, once as bracketed text and once as a tag of "1" or
    // "0".
    aStrings.Add(u"Username: " + asUserName + u" [" + (asAuthenticated ? u"authenticated" : u"not authenticated") +
                 u"]" + nxMessageTag(u"Session.UserName", asUserName) +
                 nxMessageTag(u"Session.Authenticated", asAuthenticated ? u"1" : u"0"));
  } else {
    // An empty user name is shown as anonymous, with an empty name tag so that the tag is still
    // present.
    aStrings.Add(u"anonymous User" + nxMessageTag(u"Session.UserName", u""));
  }
  if (!asConnectedFrom.empty())
    aStrings.Add(u"Connected from: " + asConnectedFrom + nxMessageTag(u"Session.ConnectedFrom", asConnectedFrom));
}

InxSessionNotifications* TnxAbstractSession::SessionNotifications() {
  // Lazy creation without a lock: racing threads may each build an object, but compare_exchange
  // publishes only the first. A loser frees its own copy and returns the winner's, which the
  // failed exchange has loaded into current.
  TnxSessionNotifications* current = asSessionNotifications.load(std::memory_order_acquire);
  if (!current) {
    TnxSessionNotifications* made = nxCreate<TnxSessionNotifications>(static_cast<platform::IInterface*>(this));
    if (asSessionNotifications.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
      current = made;
    } else {
      made->Free();
    }
  }
  return current;
}

bool TnxAbstractSession::GetInterface(const platform::TGUID& iid, void** obj) noexcept {
  // The method is noexcept, so any exception while creating is caught and answered with a null
  // object and false.
  if (iid == InxSessionNotifications::IID) {
    try {
      InxSessionNotifications* notifications = SessionNotifications();
      *obj = notifications;
      return notifications != nullptr;
    } catch (...) {
      *obj = nullptr;
      return false;
    }
  }
  return TnxAbstractTimeoutObject::GetInterface(iid, obj);
}

void TnxAbstractSession::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxAbstractTimeoutObject::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"ServerEngine", static_cast<TnxObject*>(asServerEngine), false);
  aContainer.AddString(u"UserName", asUserName);
  aContainer.AddBoolean(u"Authenticated", asAuthenticated);
  aContainer.AddString(u"ConnectedFrom", asConnectedFrom);
  aContainer.AddBoolean(u"CleanedUp", CleanedUp());
  // Without aIncludeChildren only the session's own fields are reported.
  if (!aIncludeChildren) return;
  // Each child list is a snapshot taken under its padlock and listed as "[0]", "[1]" and so on, in
  // list order.
  auto add = [&](const char16_t* aName, auto&& aChildren) {
    TnxExceptionDataRef list = aContainer.AddContainer(aName);
    int32_t i = 0;
    for (auto* child : aChildren) list->AddObject(platform::Format(u"[%d]", {i++}), static_cast<TnxObject*>(child), true);
  };
  add(u"Databases", Databases());
  add(u"TransContexts", TransContexts());
  add(u"TaskInfos", TaskInfos());
}

}  // namespace revurov
