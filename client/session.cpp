/*
 * Manages a client session over a server engine: it opens an engine session on start, retrying the
 * login while the engine answers unknown user or password, and drops it on stop. Most alias,
 * table, password and housekeeping calls check that the session is started and then pass on to
 * that engine session. An Ex variant returns the error code and its plain twin raises it through
 * CheckError. Databases and transaction contexts register as dependents, so a timeout change
 * reaches each of them, and implicit databases are kept per alias. A per-thread slot, guarded by
 * one mutex, records which session is each thread's default.
 */
#include "client/session.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/database.h"
#include "client/timeout_batch_scope.h"
#include "client/trans_context.h"
#include "dictionary/engine_types.h"
#include "engine/abstract_session.h"
#include "engine/name_rules.h"
#include "engine/security_interfaces.h"
#include "engine/server_engine.h"
#include "lowlevel/components/component_notifications.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/platform_interface.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/locale.h"
#include "platform/locale_text.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

// Used by DoStart in place of the session's own user name when that is empty.
std::u16string nxDefaultUserName;
// Used by DoStart in place of the session's own password when that is empty.
std::u16string nxDefaultPassword;

namespace {

// Passed to SessionOpen as where the connection comes from.
constexpr std::u16string_view kConnectedFrom = u"direct";
constexpr std::u16string_view kDefaultSessionElsewhere = u"Default session has been used in another thread";
// Option set on the engine session when the client locale is to be the default.
constexpr std::u16string_view kDefaultLocaleOption = u"SQL_DEFAULT_LOCALE";
// Path under which CreateInstance asks the engine session to make a class.
constexpr std::u16string_view kRegistryPath = u"<Registry>";
// Where a server's security extender is asked for, and its class.
constexpr std::u16string_view kExtendersPath = u"<Extenders>";
constexpr platform::TGUID kSecurityExtenderClassID = platform::nxGuid("{AB65C05B-90BA-44BC-8D73-09132DE3D55B}");

// Guards every thread's slot and every session's reference into one: a
// slot ends with its thread, a session may be destroyed on any thread.
// Constant-initialised, so it outlives the main thread's slot.
std::mutex gDefaultSlotLock;

}  // namespace

// One per thread. Session points at that thread's default session, and that session's bsDefaultRef
// points back here, so either side can break the link.
struct TnxDefaultSessionSlot {
  TnxBaseSession* Session = nullptr;

  // The thread is ending: the session may outlive it, so it must not keep a pointer into this
  // dying slot.
  ~TnxDefaultSessionSlot() {
    std::lock_guard<std::mutex> guard(gDefaultSlotLock);
    if (Session) Session->bsDefaultRef = nullptr;
    Session = nullptr;
  }
};

namespace {
thread_local TnxDefaultSessionSlot tlsDefaultSession;
}  // namespace

// Starts with no engine session, no notifications object and no default slot.
TnxBaseSession::TnxBaseSession(platform::TComponent* aOwner) : TnxDataAccessStateComponent(aOwner) {}

TnxBaseSession::~TnxBaseSession() {
  // Must run before the session's memory goes, or a thread's slot would keep pointing at it.
  LeaveDefaultSlot();
  // Free tells whoever registered that the session is gone.
  if (TnxSessionNotifications* notifications = bsSessionNotifications.exchange(nullptr)) notifications->Free();
}

// Leaves the default slot before the base teardown, so no other thread can find this session as a
// default while it is going down.
void TnxBaseSession::BeforeDestruction() {
  LeaveDefaultSlot();
  TnxDataAccessStateComponent::BeforeDestruction();
}

// The slot is cleared only when it still names this session. The back reference is dropped in
// every case.
void TnxBaseSession::LeaveDefaultSlot() noexcept {
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  if (bsDefaultRef && bsDefaultRef->Session == this) bsDefaultRef->Session = nullptr;
  bsDefaultRef = nullptr;
}

platform::HRESULT TnxBaseSession::QueryInterface(const platform::TGUID& iid, void** obj) noexcept {
  // A null out pointer cannot receive anything, so the call fails at once.
  if (!obj) return platform::E_NOINTERFACE;
  *obj = nullptr;
  // IInterface answers with the InxSessionRequests view, so one identity stands for the object.
  if (iid == platform::IInterface::IID || iid == InxSessionRequests::IID)
    *obj = static_cast<InxSessionRequests*>(this);
  else if (iid == InxClassActivator::IID)
    *obj = static_cast<InxClassActivator*>(this);
  else if (iid == InxRemoteTaskInfoCreator::IID)
    *obj = static_cast<InxRemoteTaskInfoCreator*>(this);
  else if (iid == InxSessionNotifier::IID)
    *obj = static_cast<InxSessionNotifier*>(this);
  else if (iid == InxSessionNotifications::IID) {
    // Creating the notifications object may throw, and this method is noexcept, so a failure
    // becomes E_NOINTERFACE.
    try {
      *obj = SessionNotifications();
    } catch (...) {
      *obj = nullptr;
    }
  }
  return *obj ? platform::S_OK : platform::E_NOINTERFACE;
}

// A negative bsTimeout means "use the global default". For example, -1 gives
// nxDefaultSessionTimeout and 5000 gives 5000.
uint32_t TnxBaseSession::GetEffectiveTimeout() const {
  return bsTimeout < 0 ? nxDefaultSessionTimeout : static_cast<uint32_t>(bsTimeout);
}

// Raises nxeNotConnected when no server engine is assigned.
void TnxBaseSession::RequireServerEngine() {
  if (!GetServerEngine()) RaiseError(nxeNotConnected);
}

// Nothing to push while no engine session exists; DoStart passes the timeout when it opens one.
void TnxBaseSession::ApplyTimeout() {
  TnxAbstractSession* session = bsAbstractSession.get();
  if (!session) return;
  // The batch scope is held for the whole walk, so the session's own change and every dependent's
  // change fall within it.
  TnxTimeoutBatchScope batch(*session);
  session->SetTimeout(GetEffectiveTimeout());
  for (TnxDatabase* database : bsDatabases) database->ApplyTimeout();
  for (TnxTransContext* context : bsTransContexts) context->ApplyTimeout();
}

void TnxBaseSession::SetUserName(std::u16string_view aValue) {
  // Setting the same value never raises, even on an active session; only a real change needs the
  // session inactive.
  if (aValue == bsUserName) return;
  CheckInactive();
  bsUserName = aValue;
}

void TnxBaseSession::SetPassword(std::u16string_view aValue) {
  if (aValue == bsPassword) return;
  CheckInactive();
  bsPassword = aValue;
}

// Unlike the credentials, the timeout may change while active and is pushed live to the engine
// session and all dependents.
void TnxBaseSession::SetTimeout(int32_t aValue) {
  if (aValue == bsTimeout) return;
  bsTimeout = aValue;
  ApplyTimeout();
}

// Takes effect at the next DoStart, which is why it needs an inactive session.
void TnxBaseSession::SetClientLocaleAsDefault(bool aValue) {
  if (aValue == bsClientLocaleAsDefault) return;
  CheckInactive();
  bsClientLocaleAsDefault = aValue;
}

// ---- default session ----

bool TnxBaseSession::Default() const {
  // The lock guards this thread's slot and the back reference against another thread freeing the
  // session or ending its slot.
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  const bool isDefault = tlsDefaultSession.Session == this;
  // The two sides must agree. Example: a session made default on thread A and asked here on thread
  // B finds B's slot empty but bsDefaultRef set, so it raises.
  if (isDefault != (bsDefaultRef != nullptr) || (isDefault && bsDefaultRef != &tlsDefaultSession))
    RaiseError(nxeIllegalReentry, kDefaultSessionElsewhere);
  return isDefault;
}

// Default() runs first, so a session that is default on another thread raises here instead of
// being taken over.
void TnxBaseSession::SetDefault(bool aValue) {
  if (aValue == Default()) return;
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  TnxDefaultSessionSlot& slot = tlsDefaultSession;
  if (aValue) {
    // The earlier default of this thread loses its back reference, so at most one session claims
    // this slot.
    if (slot.Session) slot.Session->bsDefaultRef = nullptr;
    slot.Session = this;
    bsDefaultRef = &slot;
  } else {
    // Only reached when this session is this thread's default, because Default() returned true.
    slot.Session = nullptr;
    bsDefaultRef = nullptr;
  }
}

// Returns this thread's default session, or null when none is set; another thread's default is
// never seen.
TnxBaseSession* TnxBaseSession::DefaultSession() {
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  return tlsDefaultSession.Session;
}

// ---- notifications ----

InxSessionNotifications* TnxBaseSession::SessionNotifications() {
  // Created lazily. A fast path returns the object once any thread has stored it.
  TnxSessionNotifications* current = bsSessionNotifications.load(std::memory_order_acquire);
  if (current) return current;
  TnxSessionNotifications* made =
      nxCreate<TnxSessionNotifications>(static_cast<platform::IInterface*>(static_cast<InxSessionRequests*>(this)));
  // Two threads may race to create it: the loser frees its own and returns the winner's, so
  // exactly one stays stored.
  if (!bsSessionNotifications.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    made->Free();
    return current;
  }
  // Only the winner registers, so the engine session hears of us once.
  if (TnxAbstractSession* session = bsAbstractSession.get()) {
    // Registration is skipped when the engine session lacks notification support. DoStart
    // registers later if the session is not yet open.
    void* engineNotifications = nullptr;
    if (session->QueryInterface(InxSessionNotifications::IID, &engineNotifications) == platform::S_OK &&
        engineNotifications)
      static_cast<InxSessionNotifications*>(engineNotifications)->RegisterNotifier(this);
  }
  // The session keeps ownership; the destructor frees it.
  return made;
}

void TnxBaseSession::SessionDisconnected() {
  // Does nothing when nobody has asked for notifications yet.
  if (TnxSessionNotifications* notifications = bsSessionNotifications.load(std::memory_order_acquire))
    notifications->Disconnected();
}

// ---- state ----

void TnxBaseSession::DoInitialize() {
  // Fails before the base initialisation when no server engine is assigned.
  RequireServerEngine();
  TnxDataAccessStateComponent::DoInitialize();
}

// Any previous engine session is dropped first, so a failed open leaves bsAbstractSession empty.
uint32_t TnxBaseSession::OpenEngineSession(std::u16string_view aUserName, std::u16string_view aPassword) {
  bsAbstractSession.reset();
  // Only a text that this reply brings may go into the exception: a failed
  // start before leaves its own text in the thread's slot.
  EnxBaseException::SetLastConvertedException(0, u"");
  // SessionOpen fills opened and also returns a code; the two are checked separately below.
  TnxAbstractServerObject* opened = nullptr;
  const uint32_t result =
      GetServerEngine()->SessionOpen(opened, aUserName, aPassword, kConnectedFrom, GetEffectiveTimeout());
  // No object means nothing to own, so the engine's code is returned as it is.
  if (!opened) return result;
  // Takes ownership at once, so any early return below frees the object.
  TnxServerObjectPtr<TnxAbstractServerObject> owned(opened);
  // An object that is not a TnxAbstractSession cannot be used. With a zero code that case reads as
  // nxeInvalidParameter.
  auto* session = dynamic_cast<TnxAbstractSession*>(opened);
  // An engine that answers a failure and a session at once keeps nothing.
  if (result != 0 || !session) return result != 0 ? result : nxeInvalidParameter;
  // Ownership passes from the guard to bsAbstractSession only on full success.
  owned.release();
  bsAbstractSession.reset(session);
  return 0;
}

void TnxBaseSession::DoStart() {
  // The base start runs before the login, so a failed login leaves the base already started; the
  // caller's state machine handles that.
  TnxDataAccessStateComponent::DoStart();
  // Copies are taken because DoLogin may rewrite the user and password between attempts.
  std::u16string user = bsUserName.empty() ? nxDefaultUserName : bsUserName;
  std::u16string password = bsPassword.empty() ? nxDefaultPassword : bsPassword;
  try {
    uint32_t result = OpenEngineSession(user, password);
    // Example: with bsPasswordRetries at 3, up to three more opens follow the first, only while
    // the answer stays unknown user or password. A DoLogin that returns false stops at once.
    for (int32_t n = 0; n < bsPasswordRetries && result == nxeUnknownUserOrPassword; ++n) {
      if (bsBeepOnLoginError) nxPlatformBeep();
      if (!DoLogin(user, password)) break;
      result = OpenEngineSession(user, password);
    }
    // Raises the last code, whether the retries ran out or another error came back.
    CheckError(result);
    // Notifications asked for before start could not register then, because no engine session
    // existed.
    if (bsSessionNotifications.load(std::memory_order_acquire)) {
      void* engineNotifications = nullptr;
      if (bsAbstractSession->QueryInterface(InxSessionNotifications::IID, &engineNotifications) == platform::S_OK &&
          engineNotifications)
        static_cast<InxSessionNotifications*>(engineNotifications)->RegisterNotifier(this);
    }
    // The thread locale goes over as its decimal integer text.
    if (bsClientLocaleAsDefault)
      bsAbstractSession->OptionSet(kDefaultLocaleOption, nxIntToStr(static_cast<int32_t>(platform::GetThreadLocale())));
  } catch (...) {
    // Any failure after the open drops the engine session, so a failed start holds no server
    // connection.
    bsAbstractSession.reset();
    throw;
  }
  // Records the user that actually logged in, which may differ from bsUserName after DoLogin.
  bsCurrentUserName = std::move(user);
}

// Returns true when new credentials were given and another open should be tried.
bool TnxBaseSession::DoLogin(std::u16string& aUserName, std::u16string& aPassword) {
  // A handler, when set, decides alone; the dialog is never shown then.
  if (OnLogin) {
    bool result = false;
    OnLogin(this, aUserName, aPassword, result);
    return result;
  }
  // The platform dialog is only offered on the main thread, and only when one is installed.
  if (!nxPlatformLogonDialog || !nxIsMainThread()) return false;
  TnxBaseServerEngine* engine = GetServerEngine();
  // Without a server engine the dialog gets an empty server name.
  return nxPlatformLogonDialog(engine ? engine->ServerName() : std::u16string(), aUserName, aPassword);
}

// Dependents hear of the disconnection while the engine session still exists. It is dropped before
// the base stop.
void TnxBaseSession::DoStop() {
  SessionDisconnected();
  bsCurrentUserName.clear();
  bsAbstractSession.reset();
  TnxDataAccessStateComponent::DoStop();
}

// ---- aliases ----

namespace {

// The names of one listing, kept apart until it has succeeded: a listing
// that fails must leave the caller's list as it was.
class TAliasNames final : public TnxAliasNameSink {
public:
  // Collects every name the engine reports, duplicates included; TAliasesHeld filters them later.
  void AliasName(std::u16string_view aName) override { anNames.emplace_back(aName); }
  const std::vector<std::u16string>& Names() const noexcept { return anNames; }

private:
  std::vector<std::u16string> anNames;
};

// What a list holds, by the list's own comparison, without a search per
// name. A plain list compares by the user's collation: there equal texts
// are those with equal sort keys (without case) or equal code units (with
// case), made once per text. A list with a comparison of its own is asked
// through an ordered set.
class TAliasesHeld {
public:
  // A list of exactly TStringList uses the fast hash path. Any derived class may compare
  // differently, so it goes through CompareStrings in an ordered set.
  explicit TAliasesHeld(const platform::TStringList& aList)
      : ahList(aList), ahPlain(typeid(aList) == typeid(platform::TStringList)),
        ahOrdered([this](const std::u16string& a, const std::u16string& b) { return ahList.CompareStrings(a, b) < 0; }) {}

  // True when the list did not hold aName yet.
  bool Insert(std::u16string_view aName) {
    // The ordered set treats two names as equal when CompareStrings says neither sorts before the
    // other.
    if (!ahPlain) return ahOrdered.emplace(aName).second;
    return ahKeys.insert(Key(aName)).second;
  }

private:
  // Without case, the locale sort key stands for the name. With case, the raw UTF-16 bytes do:
  // "ab" gives four bytes, and "Ab" differs from "ab".
  std::string Key(std::u16string_view aName) const {
    if (!ahList.CaseSensitive()) return platform::AnsiTextSortKey(aName);
    return std::string(reinterpret_cast<const char*>(aName.data()), aName.size() * sizeof(char16_t));
  }

  // Must outlive this object; it is only used inside GetAliasNamesEx, where the list is alive
  // throughout.
  const platform::TStringList& ahList;
  const bool ahPlain;
  std::unordered_set<std::string> ahKeys;
  // Only filled for non-plain lists; ahKeys only for plain ones.
  std::set<std::u16string, std::function<bool(const std::u16string&, const std::u16string&)>> ahOrdered;
};

}  // namespace

// The arguments are checked before CheckStarted, so a bad name or empty path returns a code even
// on a session that is not started.
uint32_t TnxBaseSession::AddAliasEx(std::u16string_view aName, std::u16string_view aPath, bool aEnforce) {
  if (uint32_t result = nxValidateAliasName(aName, false)) return result;
  if (aPath.empty()) return nxeInvalidParameter;
  CheckStarted();
  // aEnforce goes to the engine unchanged.
  return bsAbstractSession->AliasAdd(aName, aPath, aEnforce);
}

void TnxBaseSession::AddAlias(std::u16string_view aName, std::u16string_view aPath, bool aEnforce) {
  CheckError(AddAliasEx(aName, aPath, aEnforce));
}

uint32_t TnxBaseSession::DeleteAliasEx(std::u16string_view aName) {
  // Validated with the second argument true, unlike AddAliasEx, which passes false.
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  CheckStarted();
  return bsAbstractSession->AliasDelete(aName);
}

void TnxBaseSession::DeleteAlias(std::u16string_view aName) { CheckError(DeleteAliasEx(aName)); }

uint32_t TnxBaseSession::ModifyAliasEx(std::u16string_view aName, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  // A modify must change something: at least one of the new name and the new path must be given.
  if (aNewName.empty() && aNewPath.empty()) return nxeInvalidParameter;
  CheckStarted();
  return bsAbstractSession->AliasModify(aName, aNewName, aNewPath, aEnforce);
}

void TnxBaseSession::ModifyAlias(std::u16string_view aName, std::u16string_view aNewName,
                                 std::u16string_view aNewPath, bool aEnforce) {
  CheckError(ModifyAliasEx(aName, aNewName, aNewPath, aEnforce));
}

uint32_t TnxBaseSession::GetAliasPathEx(std::u16string_view aName, std::u16string& aPath) {
  // Cleared first, so any failure returns an empty path.
  aPath.clear();
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  CheckStarted();
  return bsAbstractSession->AliasGetPath(aName, aPath);
}

std::u16string TnxBaseSession::GetAliasPath(std::u16string_view aName) {
  std::u16string path;
  CheckError(GetAliasPathEx(aName, path));
  return path;
}

// True only when the lookup succeeds and yields a non-empty path. A failure code reads as false,
// but CheckStarted can still raise.
bool TnxBaseSession::IsAlias(std::u16string_view aName) {
  std::u16string path;
  return GetAliasPathEx(aName, path) == 0 && !path.empty();
}

uint32_t TnxBaseSession::GetAliasNamesEx(platform::TStringList* aList, bool aEmptyList) {
  // A null list is reported as a code, not raised.
  if (!aList) return nxeInvalidParameter;
  CheckStarted();
  // Holds one update for the whole refresh, however many names are added.
  platform::TStringListUpdate update(*aList);
  if (aEmptyList) aList->Clear();
  TAliasNames names;
  // On failure this returns before any listed name is added; a clear asked for above has already
  // happened.
  if (uint32_t result = bsAbstractSession->AliasGetNames(names)) return result;
  TAliasesHeld held(*aList);
  // Seeding with what the list already holds means server names equal to existing entries are
  // skipped.
  for (int i = 0; i < aList->Count(); ++i) held.Insert(aList->Strings(i));
  // Example: a case-insensitive plain list holding "Main", given "main", "Data", "Data", gains
  // only one "Data".
  for (const std::u16string& name : names.Names())
    if (held.Insert(name)) aList->AddText(name);
  return 0;
}

void TnxBaseSession::GetAliasNames(platform::TStringList* aList) { CheckError(GetAliasNamesEx(aList, true)); }

// ---- tables ----

namespace {

// Returns the first failing code, alias first, then table path; zero when both pass.
uint32_t CheckTableArguments(std::u16string_view aAliasName, std::u16string_view aTableName) {
  if (uint32_t result = nxValidateAliasName(aAliasName, true)) return result;
  return nxValidateTablePath(aTableName, true, true);
}

}  // namespace

uint32_t TnxBaseSession::TableStreamReadEx(std::u16string_view aAliasName, std::u16string_view aTableName,
                                           std::u16string_view aPassword, std::u16string_view aStreamName,
                                           platform::TStream& aStream) {
  // Here CheckStarted comes before the argument checks, so a session that is not started raises
  // even for bad names.
  CheckStarted();
  if (uint32_t result = CheckTableArguments(aAliasName, aTableName)) return result;
  return bsAbstractSession->TableStreamRead(aAliasName, aTableName, aPassword, aStreamName, aStream);
}

std::unique_ptr<platform::TStream> TnxBaseSession::TableStreamRead(std::u16string_view aAliasName,
                                                                   std::u16string_view aTableName,
                                                                   std::u16string_view aPassword,
                                                                   std::u16string_view aStreamName) {
  // The stream is returned to the caller only when the read succeeds; on a raise the unique_ptr
  // frees it.
  auto stream = std::make_unique<TnxMemoryStream>();
  CheckError(TableStreamReadEx(aAliasName, aTableName, aPassword, aStreamName, *stream));
  return stream;
}

uint32_t TnxBaseSession::TableStreamWriteEx(std::u16string_view aAliasName, std::u16string_view aTableName,
                                            std::u16string_view aPassword, std::u16string_view aStreamName,
                                            platform::TStream& aStream) {
  CheckStarted();
  if (uint32_t result = CheckTableArguments(aAliasName, aTableName)) return result;
  return bsAbstractSession->TableStreamWrite(aAliasName, aTableName, aPassword, aStreamName, aStream);
}

void TnxBaseSession::TableStreamWrite(std::u16string_view aAliasName, std::u16string_view aTableName,
                                      std::u16string_view aPassword, std::u16string_view aStreamName,
                                      platform::TStream& aStream) {
  CheckError(TableStreamWriteEx(aAliasName, aTableName, aPassword, aStreamName, aStream));
}

// Raises on bad names or a session that is not started, but never on the server's answer.
bool TnxBaseSession::TableExists(std::u16string_view aAliasName, std::u16string_view aTableName,
                                 std::u16string_view aPassword) {
  CheckStarted();
  CheckError(nxValidateAliasName(aAliasName, true));
  CheckError(nxValidateTablePath(aTableName, true, true));
  // Asking the server directly spares opening a database for one question;
  // an implicit database that is open already answers itself.
  TnxDatabase* database = GetImplicitDatabase(aAliasName, false);
  // The implicit database is only looked up, never created, so this query leaves no database
  // behind.
  if (database && database->Active()) return database->TableExists(aTableName, aPassword);
  bool exists = false;
  // The answer alone counts; a failed question reads as "no".
  bsAbstractSession->TableExists(aAliasName, aTableName, aPassword, exists, false);
  return exists;
}

// ---- databases ----

namespace {

// Opens a database for one operation and sets its Active back afterwards,
// on every path.
class TActiveRestore {
public:
  // Records the state before opening, so the destructor knows whether to close again.
  explicit TActiveRestore(TnxDatabase& aDatabase) : arDatabase(aDatabase), arWasActive(aDatabase.Active()) {
    arDatabase.SetActive(true);
  }
  ~TActiveRestore() {
    try {
      // Restores the recorded state: a database that was already open stays open.
      arDatabase.SetActive(arWasActive);
    } catch (...) {
      // Closing does not fail; reopening cannot happen here.
    }
  }
  // Copying would restore the same database twice.
  TActiveRestore(const TActiveRestore&) = delete;
  TActiveRestore& operator=(const TActiveRestore&) = delete;

private:
  TnxDatabase& arDatabase;
  const bool arWasActive;
};

// aList cleared and filled by aFill from the alias's database, between one
// BeginUpdate and EndUpdate; the alias and the list are checked first.
// aOpen opens the database for the call; without it only an open one fills.
void FillFromAliasDatabase(TnxBaseSession& aSession, std::u16string_view aAliasName, platform::TStringList* aList,
                           void (TnxDatabase::*aFill)(platform::TStringList*), bool aOpen = true) {
  // The alias is checked before the list, so a bad alias raises before a null list does.
  aSession.CheckError(nxValidateAliasName(aAliasName, true));
  if (!aList) {
    // Not the detail an earlier name check left on this thread.
    EnxBaseException::SetLastConvertedException(0, u"");
    aSession.RaiseError(nxeInvalidParameter);
  }
  // The list is cleared inside the update. When the database is not open and aOpen is false, it
  // stays empty.
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  // Created if missing, even when aOpen is false and nothing is then filled.
  TnxDatabase* database = aSession.GetImplicitDatabase(aAliasName, true);
  if (!aOpen) {
    if (database->Active()) (database->*aFill)(aList);
    return;
  }
  // Opened for the fill and put back afterwards, even if aFill raises.
  TActiveRestore open(*database);
  (database->*aFill)(aList);
}

// aParams emptied and filled by aFill with the parameters of the alias's
// routine aName; the names are checked first and the database is opened
// for the call.
void ParamsFromAliasDatabase(TnxBaseSession& aSession, std::u16string_view aAliasName, std::u16string_view aName,
                             TnxStoredProcParamList& aParams,
                             void (TnxDatabase::*aFill)(std::u16string_view, TnxStoredProcParamList&)) {
  // Cleared before the checks, so any failure leaves no stale parameters.
  aParams.clear();
  aSession.CheckError(nxValidateAliasName(aAliasName, true));
  aSession.CheckError(nxValidateName(aName, true));
  TnxDatabase* database = aSession.GetImplicitDatabase(aAliasName, true);
  TActiveRestore open(*database);
  (database->*aFill)(aName, aParams);
}

}  // namespace

// Implicit databases are kept one per alias name. An existing entry is returned whatever aCreate
// says.
TnxDatabase* TnxBaseSession::GetImplicitDatabase(std::u16string_view aAliasName, bool aCreate) {
  CheckError(nxValidateAliasName(aAliasName, true));
  // Looked up with the view itself, without building a string.
  if (auto it = bsTempDatabases.find(aAliasName); it != bsTempDatabases.end()) return it->second;
  // Returns null when there is no database for the alias and creating one is not asked for.
  if (!aCreate) return nullptr;
  // Owned by the session from here on: a failure below frees it with its
  // entry gone again.
  auto* database = new TnxDatabase(this);
  try {
    database->SetSession(this);
    database->SetAliasName(aAliasName);
    // Marks it implicit, so it is told apart from databases the caller made.
    database->bdbImplicit = true;
    bsTempDatabases.emplace(std::u16string(aAliasName), database);
  } catch (...) {
    // A failure in any step frees the new database, and nothing of it stays in bsTempDatabases.
    platform::TComponent::Free(database);
    throw;
  }
  return database;
}

TnxDatabase* TnxBaseSession::OpenDatabase(std::u16string_view aAliasName) {
  // Creates the implicit database when missing and opens it; it stays open after the call.
  TnxDatabase* database = GetImplicitDatabase(aAliasName, true);
  database->SetActive(true);
  return database;
}

// Never creates; returns null when the alias has no implicit database yet.
TnxDatabase* TnxBaseSession::FindDatabase(std::u16string_view aAliasName) {
  return GetImplicitDatabase(aAliasName, false);
}

void TnxBaseSession::GetTableNames(std::u16string_view aAliasName, platform::TStringList* aList) {
  FillFromAliasDatabase(*this, aAliasName, aList, &TnxDatabase::GetTableNames);
}

void TnxBaseSession::GetChangedTables(std::u16string_view aAliasName, platform::TStringList* aList) {
  // Passes false, so only an already open database is asked; the database is never opened for
  // this.
  FillFromAliasDatabase(*this, aAliasName, aList, &TnxDatabase::GetChangedTables, false);
}

void TnxBaseSession::CloseInactiveLocalDatabases() {
  CheckStarted();
  // Closing may unlink; walk a copy, the last made first.
  std::vector<TnxDatabase*> implicit;
  // Closing a database may call RemoveDependent, which erases from bsTempDatabases; iterating the
  // map itself would then be invalidated.
  for (const auto& entry : bsTempDatabases) implicit.push_back(entry.second);
  for (auto it = implicit.rbegin(); it != implicit.rend(); ++it)
    if ((*it)->Active() && !(*it)->HasActiveDataSet()) (*it)->SetActive(false);
}

void TnxBaseSession::AddDependent(TnxComponent* aComponent) {
  // The base link comes first; the typed lists below only add to it.
  TnxDataAccessStateComponent::AddDependent(aComponent);
  if (auto* database = dynamic_cast<TnxDatabase*>(aComponent)) {
    // Duplicates are refused, so ApplyTimeout reaches each database once.
    if (std::find(bsDatabases.begin(), bsDatabases.end(), database) == bsDatabases.end())
      bsDatabases.push_back(database);
  } else if (auto* context = dynamic_cast<TnxTransContext*>(aComponent)) {
    // Same refusal of duplicates for transaction contexts.
    if (std::find(bsTransContexts.begin(), bsTransContexts.end(), context) == bsTransContexts.end())
      bsTransContexts.push_back(context);
  }
}

void TnxBaseSession::RemoveDependent(TnxComponent* aComponent) {
  // By address alone: a component half torn down no longer casts.
  auto same = [aComponent](TnxComponent* aLinked) { return aLinked == aComponent; };
  std::erase_if(bsDatabases, same);
  std::erase_if(bsTransContexts, same);
  std::erase_if(bsTempDatabases, [&](const auto& entry) { return same(entry.second); });
  // A default database or context that is going away must not be left dangling.
  if (bsDefaultDatabase && same(bsDefaultDatabase)) bsDefaultDatabase = nullptr;
  if (bsDefaultTransContext && same(bsDefaultTransContext)) bsDefaultTransContext = nullptr;
  // The base unlink comes last, after every typed reference is gone.
  TnxDataAccessStateComponent::RemoveDependent(aComponent);
}

// ---- passwords and housekeeping ----

void TnxBaseSession::PasswordAdd(std::u16string_view aPassword) {
  // Raises when not started or when the engine refuses the password.
  CheckStarted();
  CheckError(bsAbstractSession->PasswordAdd(aPassword));
}

void TnxBaseSession::PasswordRemove(std::u16string_view aPassword) {
  CheckStarted();
  CheckError(bsAbstractSession->PasswordRemove(aPassword));
}

void TnxBaseSession::PasswordRemoveAll() {
  CheckStarted();
  CheckError(bsAbstractSession->PasswordRemoveAll());
}

void TnxBaseSession::CloseInactiveTables() {
  CheckStarted();
  CheckError(bsAbstractSession->CloseInactiveTables());
}

void TnxBaseSession::CloseInactiveFolders() {
  // The local implicit databases are closed first, and that call also checks the session is
  // started.
  CloseInactiveLocalDatabases();
  CheckError(bsAbstractSession->CloseInactiveFolders());
}

void TnxBaseSession::GetRegisteredClassList(TnxClassListType aClassListType, platform::TStringList* aList) {
  // A null list is ignored silently rather than reported.
  if (!aList) return;
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  // Without an engine or engine session the list is left cleared, with no error raised.
  if (GetServerEngine() && bsAbstractSession) bsAbstractSession->GetRegisteredClassList(aClassListType, *aList);
}

void TnxBaseSession::CancelProcessing() {
  // Does nothing when no engine session is open.
  if (bsAbstractSession) bsAbstractSession->Failed(false);
}

int32_t TnxBaseSession::ServerVersion() {
  CheckStarted();
  return bsAbstractSession->ServerVersion();
}

platform::TInterfacePtr<InxLoggedInUser31000> TnxBaseSession::LoggedInUser() {
  CheckStarted();
  // Null out pointer until the engine makes the extender; no HRESULT is checked.
  void* made = nullptr;
  bsAbstractSession->CreateInstanceFor(kExtendersPath, kSecurityExtenderClassID, nullptr,
                                       InxSecurityExtender31000::IID, &made);
  // Without a security extender there is no logged-in user to report.
  if (!made) return nullptr;
  // Attach adopts the reference the engine handed over, so it is released when extender goes.
  const auto extender = platform::TInterfacePtr<InxSecurityExtender31000>::Attach(
      static_cast<InxSecurityExtender31000*>(made));
  return extender->GetLoggedInUser();
}

platform::TInterfacePtr<InxLoggedInAdministrator31000> TnxBaseSession::LoggedInAdministrator() {
  // Asks the logged-in user for the administrator interface.
  return platform::Supports<InxLoggedInAdministrator31000>(LoggedInUser());
}

// ---- interfaces ----

platform::HRESULT TnxBaseSession::CreateInstance(const platform::TGUID& aClassID, platform::IInterface* aOuter,
                                                 const platform::TGUID& aInterfaceID,
                                                 platform::TInterfacePtr<platform::IInterface>& aInterface) {
  aInterface = nullptr;
  // Reported as a disconnected call rather than raised.
  if (!bsAbstractSession) return platform::RPC_E_DISCONNECTED;
  void* made = nullptr;
  const platform::HRESULT result =
      bsAbstractSession->CreateInstanceFor(kRegistryPath, aClassID, aOuter, aInterfaceID, &made);
  // The path walk hands over a reference of its own.
  if (made) aInterface = platform::TInterfacePtr<platform::IInterface>::Attach(static_cast<platform::IInterface*>(made));
  // The engine's code is returned even when an object was made.
  return result;
}

TnxAbstractTaskInfo* TnxBaseSession::CreateRemoteTaskInfo(TnxTaskID aTaskID) {
  // Null when no engine session is open or it cannot make remote task info.
  if (!bsAbstractSession) return nullptr;
  void* creator = nullptr;
  if (bsAbstractSession->QueryInterface(InxRemoteTaskInfoCreator::IID, &creator) != platform::S_OK || !creator)
    return nullptr;
  return static_cast<InxRemoteTaskInfoCreator*>(creator)->CreateRemoteTaskInfo(aTaskID);
}

// Null when no engine session is open or it does not serve requests.
InxSessionRequests* TnxBaseSession::EngineRequests() const noexcept {
  if (!bsAbstractSession) return nullptr;
  void* requests = nullptr;
  if (bsAbstractSession->QueryInterface(InxSessionRequests::IID, &requests) != platform::S_OK) return nullptr;
  return static_cast<InxSessionRequests*>(requests);
}

uint32_t TnxBaseSession::ProcessRequest(TnxMessageSource aSource, TnxThreadPriority aRemoteThreadPriority,
                                        TnxMsgID aMsgID, uint32_t aTimeout, const void* aRequestData,
                                        int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                        TnxNetMsgDataType aReplyType, bool aCanSkipCantSkip,
                                        uint32_t* aSequenceID) noexcept {
  InxSessionRequests* requests = EngineRequests();
  if (!requests) return nxeServerNotFound;
  // Zero means "use the session's timeout". Example: with bsTimeout at -1, a zero timeout becomes
  // nxDefaultSessionTimeout.
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  return requests->ProcessRequest(aSource, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                  aReply, aReplyLen, aReplyType, aCanSkipCantSkip, aSequenceID);
}

uint32_t TnxBaseSession::ProcessRequestDirect(TnxThreadPriority aRemoteThreadPriority, TnxMsgID aMsgID,
                                              uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                                              void* aReply, int32_t* aReplyLen,
                                              TnxNetMsgDataType aReplyType) noexcept {
  InxSessionRequests* requests = EngineRequests();
  if (!requests) return nxeServerNotFound;
  // Same timeout rule as ProcessRequest.
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  return requests->ProcessRequestDirect(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                        aReply, aReplyLen, aReplyType);
}

void TnxBaseSession::ProcessPost(TnxMessageSource aSource, TnxThreadPriority aRemoteThreadPriority, TnxMsgID aMsgID,
                                 uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen) noexcept {
  InxSessionRequests* requests = EngineRequests();
  // A post has no reply, so a missing engine is silently ignored.
  if (!requests) return;
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  requests->ProcessPost(aSource, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen);
}

// ---- TnxSession ----

void TnxSession::BeforeDestruction() {
  // Unlinking first would ask an active session to be inactive, out of a
  // destructor: go down while the engine is still there.
  try {
    // Deactivating first lets DoStop reach the engine session while the engine is still linked.
    SetActive(false);
  } catch (...) {
    // Deactivation goes on whatever fails; nothing to tell a destructor.
  }
  // std::exchange clears the field before unlinking, so a notification arriving during the unlink
  // finds no engine.
  if (TnxBaseServerEngine* engine = std::exchange(sesServerEngine, nullptr)) UnlinkDependent(this, engine);
  TnxBaseSession::BeforeDestruction();
}

// Assigning the same engine again is a no-op even on an active session.
void TnxSession::SetServerEngine(TnxBaseServerEngine* aValue) {
  if (aValue == sesServerEngine) return;
  CheckInactive();
  // The old engine is unlinked before the new one is linked, so the session depends on at most one
  // engine.
  if (sesServerEngine) UnlinkDependent(this, sesServerEngine);
  sesServerEngine = aValue;
  if (sesServerEngine) LinkDependent(this, sesServerEngine);
}

void TnxSession::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  // The engine is going away: the session stops while it still exists and forgets it without
  // unlinking.
  if (aOp == nxn_Destroying && aSender && aSender == sesServerEngine) {
    SetActive(false);
    sesServerEngine = nullptr;
  }
  TnxBaseSession::DependentNotify(aSender, aOp, aData);
}

bool TnxSession::IsDependentOn(TnxStateComponent* aOther) const {
  // Also dependent on whatever the base class reports.
  return (aOther && aOther == sesServerEngine) || TnxBaseSession::IsDependentOn(aOther);
}

// ---- stored procedures and functions of an alias ----

void TnxBaseSession::GetStoredProcNames(std::u16string_view aAliasName, platform::TStringList* aList) {
  // Opens the alias's database for the listing and puts its state back afterwards.
  FillFromAliasDatabase(*this, aAliasName, aList, &TnxDatabase::GetStoredProcNames);
}

void TnxBaseSession::GetStoredFuncNames(std::u16string_view aAliasName, platform::TStringList* aList) {
  FillFromAliasDatabase(*this, aAliasName, aList, &TnxDatabase::GetStoredFuncNames);
}

void TnxBaseSession::GetStoredProcParams(std::u16string_view aAliasName, std::u16string_view aStoredProcName,
                                         TnxStoredProcParamList& aParams) {
  // Opens the alias's database for the call; the parameter list is emptied before any check.
  ParamsFromAliasDatabase(*this, aAliasName, aStoredProcName, aParams, &TnxDatabase::GetStoredProcParams);
}

void TnxBaseSession::GetStoredFuncParams(std::u16string_view aAliasName, std::u16string_view aStoredFuncName,
                                         TnxStoredProcParamList& aParams) {
  ParamsFromAliasDatabase(*this, aAliasName, aStoredFuncName, aParams, &TnxDatabase::GetStoredFuncParams);
}

}  // namespace revurov
