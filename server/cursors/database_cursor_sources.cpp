/*
 * Keeps the outside cursor sources of a server database in a doubly linked list on the database,
 * in the order they were registered. Each container takes the database's session lock when built
 * and appends itself. Unregister, also run by the destructor, moves the lock out first, so only
 * the first call unlinks the container and drops its source. CursorOpen walks forward from a
 * container and asks each live source in turn. nxDetachCursorSources empties the list when the
 * database goes and clears each container's lock, so a later Unregister does nothing.
 */
#include "server/cursors/database_cursor_sources.h"

#include "engine/child_links.h"
#include "server/server_database.h"

namespace revurov {

TnxServerDatabaseCursorSourceContainer::TnxServerDatabaseCursorSourceContainer(TnxServerDatabase& aDatabase,
                                                                               InxDatabaseCursorSource* aSource)
    : cscLock(aDatabase.SessionLock()), cscDatabase(&aDatabase), cscSource(aSource) {
  // Appending at the tail keeps registration order, which is the order CursorOpen asks the sources
  // in.
  nxLinkAtTail<TnxServerDatabaseCursorSourceContainer, &TnxServerDatabaseCursorSourceContainer::cscDatabasePrev,
               &TnxServerDatabaseCursorSourceContainer::cscDatabaseNext>(aDatabase.sdCursorSourceHead,
                                                                          aDatabase.sdCursorSourceTail, this);
}

TnxServerDatabaseCursorSourceContainer::~TnxServerDatabaseCursorSourceContainer() { Unregister(); }

void TnxServerDatabaseCursorSourceContainer::Unlink() noexcept {
  if (!cscDatabase) return;
  nxUnlink<TnxServerDatabaseCursorSourceContainer, &TnxServerDatabaseCursorSourceContainer::cscDatabasePrev,
           &TnxServerDatabaseCursorSourceContainer::cscDatabaseNext>(cscDatabase->sdCursorSourceHead,
                                                                      cscDatabase->sdCursorSourceTail, this);
  // With cscDatabase nil a second Unlink returns at once and never reaches the database.
  cscDatabase = nullptr;
}

uint32_t TnxServerDatabaseCursorSourceContainer::Unregister() {
  // Moving the lock out leaves cscLock empty, so a repeated call, such as the destructor's after
  // an explicit Unregister, returns 0 at the next line.
  platform::TInterfacePtr<InxSimpleLock> lock = std::move(cscLock);
  if (!lock) return 0;
  lock->Lock();
  Unlink();
  cscSource.Reset();
  uint32_t result = 0;
  // Unlock writes its own report into result, which becomes the answer.
  lock->Unlock(result);
  return result;
}

TnxAbstractCursor* TnxServerDatabaseCursorSourceContainer::CursorOpen(std::u16string_view aTableName,
                                                                      uint32_t& aResult) {
  for (TnxServerDatabaseCursorSourceContainer* c = this; c; c = c->cscDatabaseNext) {
    // A container whose source was dropped is passed over; the walk goes on to the next.
    if (!c->cscSource) continue;
    if (TnxAbstractCursor* cursor = c->cscSource->CursorOpen(aTableName)) {
      aResult = 0;
      return cursor;
    }
  }
  return nullptr;
}

bool TnxServerDatabaseCursorSourceContainer::GetInterface(const platform::TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxDatabaseCursorSourceControl>(this, iid, obj) ||
         TnxInterfacedObject::GetInterface(iid, obj);
}

void nxDetachCursorSources(TnxServerDatabase& aDatabase) noexcept {
  // Each Unlink removes the current head, so the loop ends once the list is empty; without it the
  // loop would never advance.
  while (TnxServerDatabaseCursorSourceContainer* c = aDatabase.sdCursorSourceHead) {
    c->Unlink();
    c->cscSource.Reset();
    c->cscLock.Reset();
  }
}

}  // namespace revurov
