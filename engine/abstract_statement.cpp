/*
 * Ties a statement to its database. The constructor links the statement at the tail of the
 * database's statement list under adStatementsPadlock, and the destructor unlinks it under the
 * same padlock. AfterConstruction and BeforeDestruction raise and lower the engine's statement
 * counter at most once each. Object paths whose first element is <Statement> or <Database> are
 * routed to this statement or to its database.
 */
#include "engine/abstract_statement.h"

#include "engine/abstract_database.h"
#include "engine/child_links.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/text.h"

namespace revurov {

TnxAbstractStatement::TnxAbstractStatement(TnxAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TnxAbstractTimeoutObject(aDatabase, aTimeout), asDatabase(aDatabase) {
  // aDatabase is dereferenced here without a check, so a statement needs a database.
  TnxPadlockGuard guard(aDatabase->adStatementsPadlock);
  nxLinkAtTail<TnxAbstractStatement, &TnxAbstractStatement::asDatabasePrev, &TnxAbstractStatement::asDatabaseNext>(
      aDatabase->adStatementsHead, aDatabase->adStatementsTail, this);
}

void TnxAbstractStatement::AfterConstruction() {
  TnxAbstractTimeoutObject::AfterConstruction();
  // The counter is raised only when an owning engine is found; the flag makes BeforeDestruction
  // lower it only then.
  if (TnxBaseServerEngine* engine = OwningServerEngine()) {
    engine->StatementCounter().fetch_add(1);
    asLockedIncDone = true;
  }
}

void TnxAbstractStatement::BeforeDestruction() {
  if (asLockedIncDone) {
    // The flag is cleared before the decrement, so a repeated call lowers the counter only once.
    asLockedIncDone = false;
    if (TnxBaseServerEngine* engine = OwningServerEngine()) engine->StatementCounter().fetch_sub(1);
  }
  TnxAbstractTimeoutObject::BeforeDestruction();
}

TnxAbstractStatement::~TnxAbstractStatement() {
  TnxPadlockGuard guard(asDatabase->adStatementsPadlock);
  nxUnlink<TnxAbstractStatement, &TnxAbstractStatement::asDatabasePrev, &TnxAbstractStatement::asDatabaseNext>(
      asDatabase->adStatementsHead, asDatabase->adStatementsTail, this);
}

platform::HRESULT TnxAbstractStatement::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                          platform::IInterface* aOuter,
                                                          const platform::TGUID& aInterfaceID, void** aInterface) {
  auto [first, rest] = nxSplitObjectPath(aName);
  // The first element is compared ignoring ASCII case. <Statement> is dropped and the rest is
  // resolved again here, <Database> hands the rest to the database, and anything else goes to the
  // base class with the full name.
  if (platform::AsciiSameText(first, u"<Statement>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (platform::AsciiSameText(first, u"<Database>"))
    return asDatabase->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxAbstractStatement::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxAbstractTimeoutObject::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"Database", static_cast<TnxObject*>(asDatabase), false);
}

}  // namespace revurov
