/*
 * Implements the database object that sits between a session and a transaction context. At
 * construction it takes the given context or has the session make one, then links itself into the
 * session's and the context's database lists. It forwards transaction calls to whatever context it
 * is attached to. Its cursors and statements live in padlocked intrusive lists: PrepareDestroy
 * walks them, and the destructor unlinks the database from both parents before freeing the
 * children that are left and, last, any owned context. When the attached context dies,
 * ReattachFrom moves the database onto a fresh one from the session.
 */
#include "engine/abstract_database.h"

#include "engine/abstract_cursor.h"
#include "engine/abstract_session.h"
#include "engine/child_links.h"
#include "engine/deadline_hooks.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

TnxAbstractDatabase::TnxAbstractDatabase(TnxAbstractSession* aSession, TnxAbstractTransContext* aTransContext,
                                         uint32_t aTimeout)
    : TnxBaseTransContext(aSession, aTimeout) {
  if (!aTransContext) {
    TnxAbstractTransContext* own = nullptr;
    // A zero result with a null context is turned into nxeInvalidHandle, so the throw below covers
    // both ways of failing.
    uint32_t result = aSession->TransContextCreate(own, aTimeout);
    // The session's list holds the context until the database takes it.
    if (result == 0 && !own) result = nxeInvalidHandle;
    // The throw comes before the database joins any list, so a failed construction leaves nothing
    // linked.
    if (result != 0) throw EnxBaseException(result);
    // Only an owned context receives timeouts through SetTimeout and is freed with the database.
    adOwnedTransContext.reset(own);
    aTransContext = own;
  }
  {
    // Tail insertion under the session's padlock keeps the session's list in the order the
    // databases were opened.
    TnxPadlockGuard guard(aSession->asDatabasesPadlock);
    nxLinkAtTail<TnxAbstractDatabase, &TnxAbstractDatabase::adSessionPrev, &TnxAbstractDatabase::adSessionNext>(
        aSession->asDatabasesHead, aSession->asDatabasesTail, this);
  }
  // The context list is joined last, after the session link, and it is the first list left in the
  // destructor.
  JoinTransContext(aTransContext);
}

void TnxAbstractDatabase::AfterConstruction() {
  TnxBaseTransContext::AfterConstruction();
  if (TnxBaseServerEngine* engine = OwningServerEngine()) {
    engine->DatabaseCounter().fetch_add(1);
    // The flag lets BeforeDestruction decrement only a counter that was really incremented.
    adLockedIncDone = true;
  }
}

void TnxAbstractDatabase::BeforeDestruction() {
  if (adLockedIncDone) {
    // The flag is cleared before decrementing, so a second BeforeDestruction does not decrement
    // the counter again.
    adLockedIncDone = false;
    if (TnxBaseServerEngine* engine = OwningServerEngine()) engine->DatabaseCounter().fetch_sub(1);
  }
  TnxBaseTransContext::BeforeDestruction();
}

namespace {

// aStep runs with the padlock held for the whole walk, so no child can join or leave the list
// meanwhile.
template <class T, class F>
void ForEachChild(TnxPadlock& aPadlock, T* aHead, T* (T::*aNext)() const noexcept, F&& aStep) {
  TnxPadlockGuard guard(aPadlock);
  for (T* child = aHead; child; child = (child->*aNext)()) aStep(*child);
}

// Frees the list head first until the list is empty; a child that does
// not leave (one dying on another thread) is taken out so the loop ends.
template <class T, T* T::*Prev, T* T::*Next>
void FreeChildren(TnxPadlock& aPadlock, T*& aHead, T*& aTail) {
  TnxPadlockGuard guard(aPadlock);
  while (T* child = aHead) {
    child->Free();
    // A child that unlinks itself in Free moves aHead on. Example: with list A, B, if A leaves,
    // the head becomes B. If A is still the head, it is cut out here so the loop cannot spin on
    // it.
    if (aHead == child) nxUnlink<T, Prev, Next>(aHead, aTail, child);
  }
}

}  // namespace

void TnxAbstractDatabase::PrepareDestroy() {
  TnxBaseTransContext::PrepareDestroy();
  // An exception from one child is converted rather than passed on, so the remaining children are
  // still prepared.
  auto prepare = [this](auto& aChild) {
    try {
      aChild.PrepareDestroy();
    } catch (const std::exception& e) {
      asoConvertException(e);
    }
  };
  // The owned context is prepared first, then the cursors, then the statements.
  if (adOwnedTransContext) prepare(*adOwnedTransContext);
  ForEachChild(adCursorsPadlock, adCursorsHead, &TnxAbstractCursor::DatabaseNext,
               [&](TnxAbstractCursor& aCursor) { prepare(aCursor); });
  ForEachChild(adStatementsPadlock, adStatementsHead, &TnxAbstractStatement::DatabaseNext,
               [&](TnxAbstractStatement& aStatement) { prepare(aStatement); });
}

TnxAbstractDatabase::~TnxAbstractDatabase() {
  // Leaving the context first means a dying context can no longer reach this database through its
  // list while it is torn down.
  LeaveTransContext();
  if (TnxAbstractSession* session = OwnSession()) {
    TnxPadlockGuard guard(session->asDatabasesPadlock);
    nxUnlink<TnxAbstractDatabase, &TnxAbstractDatabase::adSessionPrev, &TnxAbstractDatabase::adSessionNext>(
        session->asDatabasesHead, session->asDatabasesTail, this);
  }
  // Statements are freed before cursors; each child's own Free normally unlinks it under the same
  // padlock.
  FreeChildren<TnxAbstractStatement, &TnxAbstractStatement::asDatabasePrev, &TnxAbstractStatement::asDatabaseNext>(
      adStatementsPadlock, adStatementsHead, adStatementsTail);
  FreeChildren<TnxAbstractCursor, &TnxAbstractCursor::acDatabasePrev, &TnxAbstractCursor::acDatabaseNext>(
      adCursorsPadlock, adCursorsHead, adCursorsTail);
  // The owned context is dropped only after the database has left its list.
  adOwnedTransContext.reset();
}

std::vector<TnxAbstractCursor*> TnxAbstractDatabase::Cursors() {
  std::vector<TnxAbstractCursor*> result;
  ForEachChild(adCursorsPadlock, adCursorsHead, &TnxAbstractCursor::DatabaseNext,
               [&](TnxAbstractCursor& aCursor) { result.push_back(&aCursor); });
  return result;
}

// Once aTest returns true, the || stops calling it, but the walk still runs to the list's end
// under the padlock.
bool TnxAbstractDatabase::AnyCursor(const std::function<bool(TnxAbstractCursor&)>& aTest) {
  bool found = false;
  ForEachChild(adCursorsPadlock, adCursorsHead, &TnxAbstractCursor::DatabaseNext,
               [&](TnxAbstractCursor& aCursor) { found = found || aTest(aCursor); });
  return found;
}

std::vector<TnxAbstractStatement*> TnxAbstractDatabase::Statements() {
  std::vector<TnxAbstractStatement*> result;
  ForEachChild(adStatementsPadlock, adStatementsHead, &TnxAbstractStatement::DatabaseNext,
               [&](TnxAbstractStatement& aStatement) { result.push_back(&aStatement); });
  return result;
}

void TnxAbstractDatabase::AdoptTransContext() noexcept {
  if (!adOwnedTransContext) adOwnedTransContext.reset(adTransContext);
}

TnxAbstractSession* TnxAbstractDatabase::OwnSession() const noexcept {
  return static_cast<TnxAbstractSession*>(Session());
}

void TnxAbstractDatabase::JoinTransContext(TnxAbstractTransContext* aTransContext) noexcept {
  adTransContext = aTransContext;
  TnxPadlockGuard guard(aTransContext->atcDatabasesPadlock);
  nxLinkAtTail<TnxAbstractDatabase, &TnxAbstractDatabase::adTransContextPrev,
               &TnxAbstractDatabase::adTransContextNext>(aTransContext->atcDatabasesHead,
                                                         aTransContext->atcDatabasesTail, this);
}

void TnxAbstractDatabase::LeaveTransContext() noexcept {
  // Clearing the field before locking makes a second call return early without touching any list.
  TnxAbstractTransContext* context = std::exchange(adTransContext, nullptr);
  if (!context) return;
  TnxPadlockGuard guard(context->atcDatabasesPadlock);
  nxUnlink<TnxAbstractDatabase, &TnxAbstractDatabase::adTransContextPrev,
           &TnxAbstractDatabase::adTransContextNext>(context->atcDatabasesHead, context->atcDatabasesTail, this);
}

void TnxAbstractDatabase::ReattachFrom(TnxAbstractTransContext* aDying) noexcept {
  // Only the database actually attached to aDying moves; a call for any other context does
  // nothing.
  if (adTransContext != aDying) return;
  // Runs under the dying context's database padlock (re-entered here).
  LeaveTransContext();
  // Someone else is freeing the context this database made.
  if (adOwnedTransContext.get() == aDying) (void)adOwnedTransContext.release();
  TnxAbstractTransContext* own = nullptr;
  uint32_t result = 0;
  try {
    // Session exceptions become a result code here, because the method is noexcept.
    result = OwnSession()->TransContextCreate(own, Timeout());
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  // On failure adTransContext stays null, so the forwarded transaction calls answer
  // nxeInvalidHandle.
  if (result != 0 || !own) return;
  adOwnedTransContext.reset(own);
  JoinTransContext(own);
}

bool TnxAbstractDatabase::ExplicitAllowSystem() {
  std::u16string value;
  // Only the exact text counts: "true" or " 1" do not.
  return OptionGet(nxAllowSystemTableAccessOption, value) == 0 && value == u"1";
}

void TnxAbstractDatabase::SetTimeout(uint32_t aValue) {
  TnxBaseTransContext::SetTimeout(aValue);
  // A context supplied by the client is not owned, so it keeps its own timeout.
  if (adOwnedTransContext) adOwnedTransContext->SetTimeout(aValue);
}

TnxExtendableServerObject* TnxAbstractDatabase::esoOptionParent() const { return adTransContext; }

uint32_t TnxAbstractDatabase::TransactionStart(bool aFailSafe, bool aSnapShot) {
  // Each forwarded call returns nxeInvalidHandle when the database has no context, for example
  // after a failed reattach.
  return adTransContext ? adTransContext->TransactionStart(aFailSafe, aSnapShot) : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                   std::span<TnxAbstractCursor* const> aCursors) {
  return adTransContext ? adTransContext->TransactionStartWith(aFailSafe, aSnapShot, aCursors) : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionCommit() {
  return adTransContext ? adTransContext->TransactionCommit() : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionRollback() {
  return adTransContext ? adTransContext->TransactionRollback() : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionCorrupted() {
  return adTransContext ? adTransContext->TransactionCorrupted() : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionGetLevel(int32_t& aTransLevel) {
  // The out value is zeroed first, so a caller still sees 0 when there is no context to ask.
  aTransLevel = 0;
  return adTransContext ? adTransContext->TransactionGetLevel(aTransLevel) : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::TransactionGetInfo(TnxTransactionInfo& aTransInfo, bool aAllowCached) {
  // Reset for the same reason as the level above: with no context, the caller gets an empty info
  // record.
  aTransInfo = {};
  return adTransContext ? adTransContext->TransactionGetInfo(aTransInfo, aAllowCached) : nxeInvalidHandle;
}

uint32_t TnxAbstractDatabase::SetCacheDatabase(TnxAbstractDatabase*) { return NotSupported(u"SetCacheDatabase"); }

uint32_t TnxAbstractDatabase::RegisterCursorSource(InxDatabaseCursorSource*, InxDatabaseCursorSourceControl*& aControl) {
  aControl = nullptr;
  return NotSupported(u"RegisterCursorSource");
}

uint32_t TnxAbstractDatabase::CursorCacheOpen(TnxAbstractCursor*& aCursor, std::u16string_view, std::u16string_view,
                                              TnxOpenMode, TnxShareMode, uint32_t, std::u16string_view, int32_t, bool,
                                              TnxCursorOpenOptions, uint32_t) {
  aCursor = nullptr;
  return NotSupported(u"CursorCacheOpen");
}

template <class F>
uint32_t TnxAbstractDatabase::WithTableCursor(std::u16string_view aTableName, std::u16string_view aPassword,
                                              TnxOpenMode aOpenMode, F&& aOperation) {
  // The cursor is opened shared with the database's timeout, no index name, index id -1, the
  // database's own system-table permission, no open options and no marked blobs.
  return ConvertingEntry([&]() -> uint32_t {
    TnxAbstractCursor* opened = nullptr;
    uint32_t result = CursorOpen(opened, aTableName, aPassword, aOpenMode, smShared, Timeout(), u"", -1,
                                 ExplicitAllowSystem(), 0, kTableStreamFilterTimeout, nullptr);
    // Owned from here, whatever the answer, so no path leaves it behind.
    TnxServerObjectPtr<TnxAbstractCursor> cursor(opened);
    // The operation runs only when the open returned 0 and produced a cursor; a 0 result with no
    // cursor is returned as 0 without running it.
    if (result == 0 && cursor) result = aOperation(*cursor);
    return result;
  });
}

uint32_t TnxAbstractDatabase::TableStreamRead(std::u16string_view aTableName, std::u16string_view aPassword,
                                              std::u16string_view aStreamName, platform::TStream& aStream) {
  return WithTableCursor(aTableName, aPassword, omReadOnly, [&](TnxAbstractCursor& aCursor) {
    return aCursor.TableStreamRead(aStreamName, aStream);
  });
}

uint32_t TnxAbstractDatabase::TableStreamWrite(std::u16string_view aTableName, std::u16string_view aPassword,
                                               std::u16string_view aStreamName, platform::TStream& aStream) {
  return WithTableCursor(aTableName, aPassword, omReadWrite, [&](TnxAbstractCursor& aCursor) {
    return aCursor.TableStreamWrite(aStreamName, aStream);
  });
}

platform::HRESULT TnxAbstractDatabase::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                         platform::IInterface* aOuter,
                                                         const platform::TGUID& aInterfaceID, void** aInterface) {
  // Names compare by ASCII case-insensitive match on the first path segment.
  auto [first, rest] = nxSplitObjectPath(aName);
  // A leading "<Database>" segment is dropped and the rest is resolved again on this same
  // database.
  if (platform::AsciiSameText(first, u"<Database>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  // "<TransContext>" hands the rest of the path to the attached context, or answers E_NOINTERFACE
  // when there is none.
  if (platform::AsciiSameText(first, u"<TransContext>"))
    return adTransContext ? adTransContext->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface)
                          : platform::E_NOINTERFACE;
  return TnxBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxAbstractDatabase::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxBaseTransContext::GetExceptionData(aContainer, aIncludeChildren);
  // The context is always listed, marked false where the cursors and statements below are marked
  // true.
  aContainer.AddObject(u"TransContext", static_cast<TnxObject*>(adTransContext), false);
  if (!aIncludeChildren) return;
  auto add = [&](const char16_t* aName, auto&& aChildren) {
    TnxExceptionDataRef list = aContainer.AddContainer(aName);
    int32_t i = 0;
    // Children are numbered by position in the snapshot taken under each padlock, for example
    // "[0]" and "[1]" for two cursors.
    for (auto* child : aChildren) list->AddObject(platform::Format(u"[%d]", {i++}), static_cast<TnxObject*>(child), true);
  };
  add(u"Cursors", Cursors());
  add(u"Statements", Statements());
}

}  // namespace revurov
