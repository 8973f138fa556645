/*
 * Keeps the single server transaction of a session context and turns every start, commit, rollback
 * and query into an error code instead of an exception. A start either creates a
 * TnxServerTransContextOwnedTransaction or opens a nested level on the current one, and extenders
 * are asked before each change and told after it. Readers pin the context with an atomic counter,
 * and commit and rollback refuse while any pin is held. A forced rollback or failure first raises
 * the stop flag and waits for the pins to drain. The owned transaction's destructor is what clears
 * the context's pointer.
 */
#include "server/server_trans_context.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/lock_guard.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Message attached to nxeIllegalReentry by stcCheckNotLocked.
constexpr char16_t kLevelInUse[] = u"The current transaction level is in use. Can't commit or rollback";

}  // namespace

// ---- the owned transaction ----

TnxServerTransContextOwnedTransaction::TnxServerTransContextOwnedTransaction(TnxServerTransContext& aTransContext,
                                                                             bool aSnapshot, bool aFailSafe,
                                                                             bool aOverrideForceFailsafe)
    : TnxServerTransaction(*aTransContext.ServerSession().Engine().BufferManager(), &aTransContext.ServerSession(),
                           aSnapshot, aFailSafe || (!aOverrideForceFailsafe && aTransContext.stcForceFailSafe()),
                           aOverrideForceFailsafe),
      stcotTransContext(aTransContext) {}

// Any path that deletes the current transaction leaves the context with no transaction. The
// padlock orders this against starts and forced rollbacks that read or replace the pointer.
TnxServerTransContextOwnedTransaction::~TnxServerTransContextOwnedTransaction() {
  TnxPadlockGuard guard(stcotTransContext.stcTransactionPadlock);
  if (stcotTransContext.stcTransactionPtr == this) stcotTransContext.stcTransactionPtr = nullptr;
}

// ---- the context ----

TnxServerTransContext::TnxServerTransContext(TnxServerSession* aSession, uint32_t aTimeout)
    : TnxAbstractTransContext(aSession, aTimeout) {
  // The engine's fail-safe option reaches every transaction of its
  // sessions; a start may still override it.
  if (aSession)
    stcForceFailSafeFlag =
        (aSession->Engine().Options() & nxServerEngineOption(seoForceFailSafe)) != 0;
}

// Session() is taken to be a TnxServerSession; the owned transaction reaches the engine's buffer
// manager through it.
TnxServerSession& TnxServerTransContext::ServerSession() const noexcept {
  return static_cast<TnxServerSession&>(*Session());
}

// Any std::exception that escapes ConvertingEntry becomes a code here, so the public methods below
// report errors only through their return value.
template <class F>
uint32_t TnxServerTransContext::Entry(F&& aWork) {
  try {
    return ConvertingEntry(std::forward<F>(aWork));
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Public starts never override forced fail-safe, mark no-more-nested, force nesting or override
// security.
uint32_t TnxServerTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
  return Entry(
      [&] { return stcTransactionStart(aFailSafe, aSnapShot, false, false, false, false); });
}

uint32_t TnxServerTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                     std::span<TnxAbstractCursor* const> aCursors) {
  return Entry(
      [&] { return stcTransactionStartWith(aFailSafe, aSnapShot, aCursors, false, false, false, false); });
}

uint32_t TnxServerTransContext::TransactionCommit() {
  return Entry([&] { return stcTransactionCommit(); });
}

uint32_t TnxServerTransContext::TransactionRollback() {
  return Entry([&] { return stcTransactionRollback(); });
}

uint32_t TnxServerTransContext::TransactionCorrupted() {
  return Entry([&] { return stcTransactionMarkCorrupted(); });
}

// A caller that gets an error or no transaction sees level -1.
uint32_t TnxServerTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  aTransLevel = -1;
  return Entry([&]() -> uint32_t {
    TnxServerTransaction* trans = stcTransactionPtr;
    if (!trans) return nxeNoTransaction;
    aTransLevel = trans->TransLevel()->Level();
    return 0;
  });
}

// The info is reset first, so on error the caller gets a default-built value.
uint32_t TnxServerTransContext::TransactionGetInfo(TnxTransactionInfo& aTransInfo, bool /*aAllowCached*/) {
  aTransInfo = TnxTransactionInfo();
  return Entry([&]() -> uint32_t {
    TnxServerTransaction* trans = stcTransactionPtr;
    if (!trans) return nxeNoTransaction;
    aTransInfo = trans->stGetInfo();
    return 0;
  });
}

// Readers are stopped before anything is rolled back, so none still reads a transaction while it
// goes. The loop repeats until the pointer is null, which happens only when the owned transaction
// is destroyed.
void TnxServerTransContext::atcForceRollback() {
  stcStopReaders();
  TnxAbstractTransContext::atcForceRollback();
  TnxPadlockGuard guard(stcTransactionPadlock);
  while (TnxServerTransaction* trans = stcTransactionPtr) {
    try {
      trans->Rollback();
    } catch (...) {
      // A rollback that cannot finish still ends the transaction.
      if (stcTransactionPtr == trans) delete trans;
      throw;
    }
  }
}

void TnxServerTransContext::Failed() {
  stcStopReaders();
  TnxPadlockGuard guard(stcTransactionPadlock);
  // The failed mark is set under the padlock, so a start that rechecks IsFailed under the same
  // padlock cannot slip past it.
  TnxAbstractTransContext::Failed();
  if (TnxServerTransaction* trans = stcTransactionPtr) trans->Failed();
}

uint32_t TnxServerTransContext::stcStartLevel(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                              bool aForceNested, bool aOverrideSecurity) {
  if (TnxServerTransaction* trans = stcTransactionPtr) {
    // On a failed context the nested start is turned into a corrupt state, which CheckState then
    // reports.
    if (IsFailed()) trans->MarkCorrupted();
    if (uint32_t result = trans->CheckState()) return result;
    // The arguments are fail-safe, snapshot, the current transaction (null for a new outermost
    // one), force-nested and override-security. The true pass lets an extender veto with a nonzero
    // code.
    const TnxEngineArg args[] = {aFailSafe, aSnapShot, static_cast<void*>(trans), aForceNested, aOverrideSecurity};
    if (uint32_t result = NotifyExtenders(eaTransactionStart, true, args)) return result;
    trans->StartNested(aForceNested);
    return 0;
  }
  if (IsFailed()) return nxeTransactionCorrupt;
  const TnxEngineArg args[] = {aFailSafe, aSnapShot, static_cast<void*>(nullptr), aForceNested, aOverrideSecurity};
  if (uint32_t result = NotifyExtenders(eaTransactionStart, true, args)) return result;
  TnxPadlockGuard guard(stcTransactionPadlock);
  // Rechecked under the padlock because Failed may have run during the extender call. Without it a
  // failed context could get a fresh transaction.
  if (IsFailed()) return nxeTransactionCorrupt;
  stcTransactionPtr = new TnxServerTransContextOwnedTransaction(*this, aSnapShot, aFailSafe, aOverrideForceFailsafe);
  return 0;
}

void TnxServerTransContext::stcNotifyStarted(bool aFailSafe, bool aSnapShot, bool aForceNested,
                                             bool aOverrideSecurity) {
  const TnxEngineArg args[] = {aFailSafe, aSnapShot, static_cast<void*>(stcTransactionPtr), aForceNested,
                               aOverrideSecurity};
  // After-pass notification; its result is ignored because the level already exists.
  NotifyExtenders(eaTransactionStart, false, args);
}

uint32_t TnxServerTransContext::stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                                    bool aNoMoreNested, bool aForceNested, bool aOverrideSecurity) {
  try {
    if (uint32_t result = stcStartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested,
                                        aOverrideSecurity))
      return result;
    stcNotifyStarted(aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
    // Applied only after extenders are told, and only when a transaction actually exists.
    if (aNoMoreNested && stcTransactionPtr) stcTransactionPtr->MarkNoMoreNested();
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerTransContext::stcTransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                        std::span<TnxAbstractCursor* const> aCursors,
                                                        bool aOverrideForceFailsafe, bool aNoMoreNested,
                                                        bool aForceNested, bool aOverrideSecurity) {
  try {
    // All handles are checked before any level opens, so an unknown cursor leaves no level behind.
    for (TnxAbstractCursor* cursor : aCursors)
      if (!HoldsCursor(cursor)) return asoConvertException(EnxServerException(nxeInvalidHandle));
    if (uint32_t result = stcStartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested,
                                        aOverrideSecurity))
      return result;
    for (TnxAbstractCursor* cursor : aCursors) {
      uint32_t result = nxeInvalidHandle;
      // Only table cursors can be locked. Any other cursor fails with nxeInvalidHandle after the
      // level is open, and that level is rolled back below.
      if (auto* table = dynamic_cast<TnxServerTableCursor*>(cursor)) {
        try {
          // Inside the level the lock is a link of that level; it ends
          // with it, so nothing here ends it.
          result = table->sbcBeginContentLock(!aSnapShot, false, false);
        } catch (const std::exception& e) {
          result = asoConvertException(e);
        }
      } else {
        result = asoConvertException(EnxServerException(nxeInvalidHandle));
      }
      // For example, with three cursors where the second fails, rolling back the new level also
      // drops the first cursor's lock. Extenders saw the before pass but never get the after pass.
      if (result) {
        // Takes the links of the cursors locked so far with the level.
        stcTransactionPtr->Rollback();
        return result;
      }
    }
    stcNotifyStarted(aFailSafe, aSnapShot, aForceNested, aOverrideSecurity);
    if (aNoMoreNested && stcTransactionPtr) stcTransactionPtr->MarkNoMoreNested();
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Callers check stcTransactionPtr for null first. A pinned reader counts as use just like a locked
// transaction.
void TnxServerTransContext::stcCheckNotLocked() const {
  if (stcTransactionPtr->IsLocked() || stcReaders.load(std::memory_order_acquire) > 0)
    throw EnxServerException(nxeIllegalReentry, kLevelInUse);
}

bool TnxServerTransContext::stcPinReader() {
  // A pin is refused when there is nothing to read or when a stop has been requested.
  if (!stcTransactionPtr || stcReadersMustStop()) return false;
  stcReaders.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void TnxServerTransContext::stcUnpinReader() noexcept { stcReaders.fetch_sub(1, std::memory_order_acq_rel); }

void TnxServerTransContext::stcStopReaders() noexcept {
  stcReadersStop.store(true, std::memory_order_release);
  // A reader stops at its next record; until it lets go the transaction
  // it reads must stay.
  while (stcReaders.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- the reader pin ----

bool TnxServerTransReaderPin::Pin(TnxServerTransContext& aContext) {
  // Dropping any earlier pin first means one pin object never holds more than one count. A failed
  // pin leaves it empty.
  Release();
  if (!aContext.stcPinReader()) return false;
  rpContext = &aContext;
  return true;
}

void TnxServerTransReaderPin::Release() noexcept {
  // The exchange makes repeated releases, for example from a destructor after an explicit Release,
  // unpin only once.
  if (TnxServerTransContext* context = std::exchange(rpContext, nullptr)) context->stcUnpinReader();
}

uint32_t TnxServerTransContext::stcTransactionCommit() {
  try {
    TnxServerTransaction* trans = stcTransactionPtr;
    if (!trans) return asoConvertException(EnxServerException(nxeNoTransaction));
    stcCheckNotLocked();
    // A failed context cannot commit; CheckState then returns the corrupt code.
    if (IsFailed()) trans->MarkCorrupted();
    if (uint32_t result = trans->CheckState()) return result;
    const TnxEngineArg args[] = {static_cast<void*>(trans)};
    if (uint32_t result = NotifyExtenders(eaTransactionCommit, true, args)) return result;
    trans->Commit();
    // The pointer is read again after the commit rather than reusing trans, because the destructor
    // may have cleared it to null.
    const TnxEngineArg after[] = {static_cast<void*>(stcTransactionPtr)};
    NotifyExtenders(eaTransactionCommit, false, after);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerTransContext::stcTransactionRollback() {
  try {
    TnxServerTransaction* trans = stcTransactionPtr;
    if (!trans) return asoConvertException(EnxServerException(nxeNoTransaction));
    stcCheckNotLocked();
    const TnxEngineArg args[] = {static_cast<void*>(trans)};
    // The before-pass result is ignored, so no extender can block a rollback, and unlike commit a
    // failed context may still roll back.
    NotifyExtenders(eaTransactionRollback, true, args);
    trans->Rollback();
    const TnxEngineArg after[] = {static_cast<void*>(stcTransactionPtr)};
    NotifyExtenders(eaTransactionRollback, false, after);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerTransContext::stcTransactionMarkCorrupted() {
  try {
    TnxServerTransaction* trans = stcTransactionPtr;
    if (!trans) return asoConvertException(EnxServerException(nxeNoTransaction));
    // Unlike commit and rollback, no lock or reader check is made, so marking works while the
    // level is in use.
    trans->MarkCorrupted();
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
