/*
 * Wraps an engine transaction context that belongs to a session. Starting the component asks the
 * session's abstract session to create the engine context, and stopping releases it. The
 * transaction calls forward to that context and pass each result code to CheckError, which turns
 * failures into raised errors. Databases added as dependents are kept in tcDatabases by address,
 * each once. The Default flag lives in the session's default-context pointer; while loading, it is
 * parked in tcLoadedDefault and applied by Loaded.
 */
#include "client/trans_context.h"

#include <algorithm>

#include "client/session.h"
#include "client/table.h"
#include "engine/abstract_session.h"
#include "engine/abstract_trans_context.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov {

TnxTransContext::TnxTransContext(platform::TComponent* aOwner) : TnxSessionOwnedDataAccessStateComponent(aOwner) {
  // Skipped while IsLoading is true, so a component being streamed in does not get a session here.
  if (!IsLoading()) EnsureSession();
}

TnxTransContext::~TnxTransContext() = default;

bool TnxTransContext::Default() const { return Session() && Session()->DefaultTransContext() == this; }

// During loading the value is only remembered; Loaded passes it back through here once IsLoading
// is false.
void TnxTransContext::SetDefault(bool aValue) {
  if (IsLoading()) {
    tcLoadedDefault = aValue;
    return;
  }
  // Clearing the flag on a context that is not the default returns here, so it never clears
  // another context's default.
  if (aValue == Default()) return;
  TnxBaseSession* session = Session();
  if (!session) return;
  session->bsDefaultTransContext = aValue ? this : nullptr;
}

void TnxTransContext::Loaded() {
  TnxSessionOwnedDataAccessStateComponent::Loaded();
  SetDefault(tcLoadedDefault);
}

void TnxTransContext::AddDependent(TnxComponent* aComponent) {
  TnxSessionOwnedDataAccessStateComponent::AddDependent(aComponent);
  // Only components that cast to TnxBaseDatabase join the list, each at most once, in the order
  // they were added.
  if (auto* database = dynamic_cast<TnxBaseDatabase*>(aComponent))
    if (std::find(tcDatabases.begin(), tcDatabases.end(), database) == tcDatabases.end())
      tcDatabases.push_back(database);
}

void TnxTransContext::RemoveDependent(TnxComponent* aComponent) {
  // By address alone: a component half torn down no longer casts.
  std::erase_if(tcDatabases, [aComponent](TnxComponent* aLinked) { return aLinked == aComponent; });
  TnxSessionOwnedDataAccessStateComponent::RemoveDependent(aComponent);
}

void TnxTransContext::ApplyTimeout() {
  if (tcAbstractTransContext) tcAbstractTransContext->SetTimeout(GetEffectiveTimeout());
}

void TnxTransContext::DoInitialize() {
  RequireSession();
  TnxSessionOwnedDataAccessStateComponent::DoInitialize();
}

void TnxTransContext::DoStart() {
  // The base class starts first; the session's CheckStarted then raises if the session itself is
  // not running.
  TnxSessionOwnedDataAccessStateComponent::DoStart();
  TnxBaseSession* session = Session();
  session->CheckStarted();
  TnxAbstractTransContext* made = nullptr;
  const uint32_t result = session->AbstractSession()->TransContextCreate(made, GetEffectiveTimeout());
  // The engine object is wrapped before CheckError, so a failing result code still frees whatever
  // the engine handed back.
  TnxServerObjectPtr<TnxAbstractTransContext> owned(made);
  CheckError(result);
  // A success code with no object is raised as an invalid parameter, so tcAbstractTransContext is
  // never set to null by a start.
  if (!owned) CheckError(nxeInvalidParameter);
  tcAbstractTransContext = std::move(owned);
}

void TnxTransContext::DoStop() {
  TnxSessionOwnedDataAccessStateComponent::DoStop();
  tcAbstractTransContext.reset();
}

void TnxTransContext::StartTransaction(bool aSnapShot) {
  CheckStarted();
  CheckError(tcAbstractTransContext->TransactionStart(tcFailSafe, aSnapShot));
}

void TnxTransContext::Commit() {
  CheckStarted();
  CheckError(tcAbstractTransContext->TransactionCommit());
}

void TnxTransContext::Rollback() {
  CheckStarted();
  CheckError(tcAbstractTransContext->TransactionRollback());
}

void TnxTransContext::TransactionCorrupted() {
  CheckStarted();
  CheckError(tcAbstractTransContext->TransactionCorrupted());
}

bool TnxTransContext::InTransaction() {
  CheckStarted();
  int32_t level = -1;
  const uint32_t result = tcAbstractTransContext->TransactionGetLevel(level);
  // Having no transaction is an ordinary answer; only other failing codes raise.
  if (result == nxeNoTransaction) return false;
  CheckError(result);
  // The level starts at -1, so it reads as false if the engine leaves it untouched.
  return level >= 0;
}

uint32_t TnxTransContext::StartTransactionWithEx(std::span<TnxTable* const> aTables, bool aSnapShot) {
  CheckStarted();
  const std::vector<TnxAbstractCursor*> cursors = nxActiveTableCursors(*this, aTables);
  return tcAbstractTransContext->TransactionStartWith(tcFailSafe, aSnapShot, cursors);
}

void TnxTransContext::StartTransactionWith(std::span<TnxTable* const> aTables, bool aSnapShot) {
  CheckError(StartTransactionWithEx(aTables, aSnapShot));
}

bool TnxTransContext::TryStartTransaction(bool aSnapShot) {
  // InTransaction raises on a stopped context, so this does too, before anything is started.
  if (InTransaction()) return false;
  StartTransaction(aSnapShot);
  return true;
}

}  // namespace revurov
