/*
 * Implements the base server engine, which keeps two lists. Open sessions sit under a padlock.
 * Monitor components sit in a separately locked list and hear when extendable objects are created
 * and destroyed. Sessions enter through SessionAdded and leave through SessionRemoved, which calls
 * AllSessionsClosed when the list empties; DoStop and BeforeDestruction both free whatever
 * sessions remain. Monitors are picked out of the dependents as those are added or removed.
 * Interface creation is routed to components by name, exceptions become numeric codes (logged when
 * the event log is on), and the statistics and exception data report the session list.
 */
#include "engine/server_engine.h"

#include <algorithm>

#include "engine/engine_extender.h"
#include "engine/extendable_object.h"
#include "lowlevel/components/component_settings.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "platform/rtl/format.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::HRESULT;
using platform::TGUID;

TnxBaseServerEngine::TnxBaseServerEngine(platform::TComponent* aOwner)
    : TnxStateComponent(aOwner), bseMonitors(std::make_unique<TnxListPortal>(std::make_unique<TnxSortedList>())) {}

TnxBaseServerEngine::~TnxBaseServerEngine() = default;

// Uses the object's minimum client version, or the default version when no object is given.
// Anything thrown by the conversion itself collapses into nxeUnknownException, so the caller
// always gets a code.
uint32_t TnxBaseServerEngine::ConvertException(const std::exception& aException, TnxAbstractServerObject* aObject) {
  try {
    int32_t version = aObject ? aObject->MinVersion() : nxDefaultClientVersion;
    TnxConvertLog log = [this](const std::u16string& aText, uint32_t aMsgNumber, TnxConvertLogPriority aPriority) {
      // Indexed by the converter priority's ordinal, so ordinal 0 logs as lpFatal and 3 as lpInfo.
      static constexpr TnxLogPriority kPriorities[] = {lpFatal, lpError, lpWarn, lpInfo};
      lcLog(aText, aMsgNumber, kPriorities[int(aPriority)], {}, 0, 0);
    };
    // The log callback is handed over only when the event log is both enabled and present;
    // otherwise conversion runs without logging.
    return nxConvertException(aException, (GetEventLogEnabled() && EventLog()) ? &log : nullptr, static_cast<TnxObject*>(aObject), version);
  } catch (...) {
    return nxeUnknownException;
  }
}

void TnxBaseServerEngine::NotifyObjectCreated(TnxExtendableServerObject* aObject) {
  // The read guard is held for the whole loop, so monitors cannot be added or removed while they
  // are notified; monitors that do not hear objects are skipped.
  TnxListReadGuard guard(*bseMonitors);
  TnxBaseList& monitors = guard.Entered();
  for (int32_t i = 0; i < monitors.Count(); ++i) {
    auto* monitor = static_cast<TnxBaseEngineMonitor*>(monitors[i]);
    if (monitor->HearsObjects()) monitor->ExtendableObjectCreated(aObject);
  }
}

// Same read-guarded walk as NotifyObjectCreated, calling the destroyed hook instead.
void TnxBaseServerEngine::NotifyObjectDestroyed(TnxExtendableServerObject* aObject) {
  TnxListReadGuard guard(*bseMonitors);
  TnxBaseList& monitors = guard.Entered();
  for (int32_t i = 0; i < monitors.Count(); ++i) {
    auto* monitor = static_cast<TnxBaseEngineMonitor*>(monitors[i]);
    if (monitor->HearsObjects()) monitor->ExtendableObjectDestroyed(aObject);
  }
}

HRESULT TnxBaseServerEngine::CreateInstanceFor(TnxAbstractServerObject*, std::u16string_view aName,
                                               const TGUID& aClassID, platform::IInterface* aOuter,
                                               const TGUID& aInterfaceID, void** aInterface) {
  *aInterface = nullptr;
  // Our components take no session of the engine interface; the session
  // only names the caller here.
  if (platform::AsciiSameText(aName, u"<ServerEngine>"))
    return nxcCreateInstance(nullptr, aClassID, aOuter, aInterfaceID, aInterface);
  // An empty name tries every dependent in iteration order; otherwise only those whose name
  // matches case-insensitively in ASCII are tried.
  std::unique_ptr<TnxIterationList> components = IterateDependents();
  HRESULT result = platform::E_NOINTERFACE;
  for (int32_t i = 0; i < components->Count(); ++i) {
    TnxComponent* component = components->Items(i);
    if (!aName.empty() && !platform::AsciiSameText(component->Name(), aName)) continue;
    result = component->nxcCreateInstance(nullptr, aClassID, aOuter, aInterfaceID, aInterface);
    // The first non-negative HRESULT wins. If none succeeds, the last tried component's failure is
    // returned, or E_NOINTERFACE when no component matched.
    if (result >= 0) break;
  }
  return result;
}

uint32_t TnxBaseServerEngine::SessionOpen(TnxAbstractServerObject*& aSession, std::u16string_view aUserName,
                                          std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                          uint32_t aTimeout) {
  // Forwards with the default client version.
  return SessionOpenEx(aSession, aUserName, aPassword, aConnectedFrom, aTimeout, nxDefaultClientVersion);
}

void TnxBaseServerEngine::SessionAdded(TnxServerObjectPtr<TnxAbstractServerObject> aSession) {
  TnxPadlockGuard guard(bseSessionsPadlock);
  // The list takes ownership of the session pointer.
  bseSessions.push_back(std::move(aSession));
}

void TnxBaseServerEngine::SessionRemoved(TnxAbstractServerObject* aSession) {
  bool last;
  {
    TnxPadlockGuard guard(bseSessionsPadlock);
    auto it = std::find_if(bseSessions.begin(), bseSessions.end(),
                           [aSession](const auto& aEntry) { return aEntry.get() == aSession; });
    if (it == bseSessions.end()) return;
    // The session is being destroyed by whoever freed it.
    (void)it->release();
    // Releasing before erasing keeps the erase from destroying the object; a session not in the
    // list returns without any change.
    bseSessions.erase(it);
    // Emptiness is read under the padlock, but AllSessionsClosed runs after it is released, so the
    // callback may take the padlock itself, e.g. through Sessions.
    last = bseSessions.empty();
  }
  if (last) AllSessionsClosed();
}

// Returns a snapshot of raw pointers; the engine keeps ownership, and a session may be freed after
// the padlock is dropped.
std::vector<TnxAbstractServerObject*> TnxBaseServerEngine::Sessions() const {
  TnxPadlockGuard guard(bseSessionsPadlock);
  std::vector<TnxAbstractServerObject*> sessions;
  for (const auto& s : bseSessions) sessions.push_back(s.get());
  return sessions;
}

void TnxBaseServerEngine::DoStop() {
  TnxStateComponent::DoStop();
  FreeSessions();
}

void TnxBaseServerEngine::BeforeDestruction() {
  TnxStateComponent::BeforeDestruction();
  // An engine never started still owns the sessions opened on it.
  FreeSessions();
}

// Each pass frees the last session. The check after Free covers both a session that took itself
// out of the list during Free and one that did not, so the loop ends once the list is empty.
void TnxBaseServerEngine::FreeSessions() {
  TnxPadlockGuard guard(bseSessionsPadlock);
  while (!bseSessions.empty()) {
    TnxAbstractServerObject* last = bseSessions.back().get();
    last->Free();
    // A session that did not leave the list by itself is dropped here.
    if (!bseSessions.empty() && bseSessions.back().get() == last) {
      (void)bseSessions.back().release();
      bseSessions.pop_back();
    }
  }
}

void TnxBaseServerEngine::AddDependent(TnxComponent* aComponent) {
  TnxStateComponent::AddDependent(aComponent);
  // Only dependents that are engine monitors join the monitor list, and the IndexOf check keeps a
  // component from being listed twice.
  if (dynamic_cast<TnxBaseEngineMonitor*>(aComponent)) {
    TnxListWriteGuard guard(*bseMonitors);
    TnxWriteableList& monitors = guard.Entered();
    if (monitors.IndexOf(aComponent) < 0) monitors.Add(aComponent);
  }
}

void TnxBaseServerEngine::RemoveDependent(TnxComponent* aComponent) {
  TnxStateComponent::RemoveDependent(aComponent);
  if (dynamic_cast<TnxBaseEngineMonitor*>(aComponent)) bseMonitors->Remove(aComponent);
}

void TnxBaseServerEngine::GetStatsCaptions(platform::TStringList& aList) const {
  TnxStateComponent::GetStatsCaptions(aList);
  // These five captions are paired by position with the five values in GetStatsValues, so both
  // lists must keep the same order.
  for (const char16_t* caption : {u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"})
    aList.Add(caption);
}

void TnxBaseServerEngine::GetStatsValues(platform::TStringList& aList) const {
  TnxStateComponent::GetStatsValues(aList);
  // Each count is formatted with digit grouping.
  for (int32_t value : {SessionCount(), DatabaseCount(), TransContextCount(), CursorCount(), StatementCount()})
    aList.Add(nxFormatGrouped(value));
}

void TnxBaseServerEngine::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxStateComponent::GetExceptionData(aContainer, aIncludeChildren);
  // Without children, only the base data is added. Otherwise the sessions are listed under the
  // padlock, each named by its index, e.g. [0], [1].
  if (!aIncludeChildren) return;
  TnxPadlockGuard guard(bseSessionsPadlock);
  TnxExceptionDataRef sessions = aContainer.AddContainer(u"Sessions");
  for (size_t i = 0; i < bseSessions.size(); ++i)
    sessions->AddObject(platform::Format(u"[%d]", {int32_t(i)}), static_cast<TnxObject*>(bseSessions[i].get()),
                        true);
}

}  // namespace revurov
