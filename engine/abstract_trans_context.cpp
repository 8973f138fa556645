/*
 * Gives each transaction context two roles. It is a member of its session's context list, joined
 * in the constructor and left through Unlink, and it heads its own list of attached databases,
 * guarded by atcDatabasesPadlock. Teardown follows an order: PrepareDestroy marks the context
 * failed and forces a rollback, and BeforeDestruction lowers the engine's counter and forces the
 * rollback again while the object is still whole. The destructor then leaves the session and
 * reattaches every database still attached. The remaining methods read the database list under its
 * padlock for callers and diagnostics.
 */
#include "engine/abstract_trans_context.h"

#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/child_links.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

TnxBaseTransContext::TnxBaseTransContext(TnxAbstractSession* aSession, uint32_t aTimeout)
    : TnxAbstractTimeoutObject(aSession, aTimeout) {}

TnxAbstractTransContext::TnxAbstractTransContext(TnxAbstractSession* aSession, uint32_t aTimeout)
    : TnxBaseTransContext(aSession, aTimeout) {
  TnxPadlockGuard guard(aSession->asTransContextsPadlock);
  nxLinkAtTail<TnxAbstractTransContext, &TnxAbstractTransContext::atcSessionPrev,
               &TnxAbstractTransContext::atcSessionNext>(aSession->asTransContextsHead,
                                                         aSession->asTransContextsTail, this);
}

void TnxAbstractTransContext::AfterConstruction() {
  TnxBaseTransContext::AfterConstruction();
  // The counter is raised only when an owning engine is found, and atcLockedIncDone records it for
  // BeforeDestruction.
  if (TnxBaseServerEngine* engine = OwningServerEngine()) {
    engine->TransContextCounter().fetch_add(1);
    atcLockedIncDone = true;
  }
}

void TnxAbstractTransContext::BeforeDestruction() {
  // The flag is cleared first, so a repeated call lowers the counter only once.
  if (atcLockedIncDone) {
    atcLockedIncDone = false;
    if (TnxBaseServerEngine* engine = OwningServerEngine()) engine->TransContextCounter().fetch_sub(1);
  }
  TnxBaseTransContext::BeforeDestruction();
  // The engine's rollback is gone once the destructors run.
  try {
    atcForceRollback();
  } catch (const std::exception& e) {
    asoConvertException(e);
  }
}

void TnxAbstractTransContext::PrepareDestroy() {
  TnxBaseTransContext::PrepareDestroy();
  try {
    // Runs after the base PrepareDestroy, and an exception from the rollback is converted instead
    // of leaving PrepareDestroy.
    Failed();
  } catch (const std::exception& e) {
    asoConvertException(e);
  }
}

TnxAbstractTransContext::~TnxAbstractTransContext() {
  // Unlinking comes first, so the session's list walks no longer reach this context while its
  // databases are being moved.
  Unlink();
  TnxPadlockGuard guard(atcDatabasesPadlock);
  while (TnxAbstractDatabase* database = atcDatabasesHead) {
    // Each round works on the current head; a database that ReattachFrom moved away leaves a new
    // head behind.
    database->ReattachFrom(this);
    // A database that could not leave is dropped, so the walk ends.
    if (atcDatabasesHead == database)
      nxUnlink<TnxAbstractDatabase, &TnxAbstractDatabase::adTransContextPrev,
               &TnxAbstractDatabase::adTransContextNext>(atcDatabasesHead, atcDatabasesTail, database);
  }
}

void TnxAbstractTransContext::Unlink() noexcept {
  auto* session = static_cast<TnxAbstractSession*>(Session());
  // Without a session there is no list to leave.
  if (!session) return;
  TnxPadlockGuard guard(session->asTransContextsPadlock);
  nxUnlink<TnxAbstractTransContext, &TnxAbstractTransContext::atcSessionPrev,
           &TnxAbstractTransContext::atcSessionNext>(session->asTransContextsHead, session->asTransContextsTail,
                                                     this);
}

void TnxAbstractTransContext::Failed() {
  // The flag is set before the rollback, so it stays set even if the rollback raises.
  atcFailed = true;
  atcForceRollback();
}

uint32_t TnxAbstractTransContext::SetCacheTransContext(TnxBaseTransContext*) {
  return NotSupported(u"SetCacheTransContext");
}

std::vector<TnxAbstractDatabase*> TnxAbstractTransContext::AttachedDatabases() {
  std::vector<TnxAbstractDatabase*> databases;
  TnxPadlockGuard guard(atcDatabasesPadlock);
  // A snapshot taken under the padlock; databases may attach or leave once it is released.
  for (TnxAbstractDatabase* d = atcDatabasesHead; d; d = d->adTransContextNext) databases.push_back(d);
  return databases;
}

bool TnxAbstractTransContext::HoldsCursor(const TnxAbstractCursor* aCursor) {
  // A null cursor answers false without taking any padlock.
  if (!aCursor) return false;
  // Padlocks are taken in one order: this context's database padlock first, then each database's
  // cursor padlock, one database at a time; the walk stops at the first pointer match.
  TnxPadlockGuard guard(atcDatabasesPadlock);
  for (TnxAbstractDatabase* d = atcDatabasesHead; d; d = d->adTransContextNext) {
    TnxPadlockGuard cursors(d->adCursorsPadlock);
    for (const TnxAbstractCursor* c = d->adCursorsHead; c; c = c->DatabaseNext())
      if (c == aCursor) return true;
  }
  return false;
}

platform::HRESULT TnxAbstractTransContext::CreateInstanceFor(std::u16string_view aName,
                                                             const platform::TGUID& aClassID,
                                                             platform::IInterface* aOuter,
                                                             const platform::TGUID& aInterfaceID, void** aInterface) {
  auto [first, rest] = nxSplitObjectPath(aName);
  if (platform::AsciiSameText(first, u"<TransContext>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxAbstractTransContext::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxBaseTransContext::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"Session", static_cast<TnxObject*>(Session()), false);
  // The padlock is held through the child listing below, so the count and the listed databases
  // come from the same state.
  TnxPadlockGuard guard(atcDatabasesPadlock);
  // None for an empty list, One when head and tail are the same database, Multiple otherwise.
  const char16_t* attached = !atcDatabasesHead                       ? u"None"
                             : atcDatabasesHead == atcDatabasesTail ? u"One"
                                                                     : u"Multiple";
  aContainer.AddString(u"AttachedDatabases", attached);
  if (!aIncludeChildren) return;
  TnxExceptionDataRef databases = aContainer.AddContainer(u"Databases");
  int32_t i = 0;
  for (TnxAbstractDatabase* d = atcDatabasesHead; d; d = d->adTransContextNext)
    databases->AddObject(platform::Format(u"[%d]", {i++}), static_cast<TnxObject*>(d), true);
}

}  // namespace revurov
