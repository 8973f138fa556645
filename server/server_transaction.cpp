/*
 * Implements the server's transactions, their nested levels and the table links through which a
 * level holds a table, shared or exclusive. A link is registered in three places: the
 * transaction's map keyed by folder path and table name, its level's doubly linked list, and one
 * of its table's lists chosen by its state, the table's lists being guarded by the table's
 * TransLinksPadlock. An upgrade makes a second link that names the first through ttlConvertFrom
 * and takes over its registrations once granted. A nested commit hands its links to the parent
 * level, the outermost commit releases shared and snapshot links first and then commits the
 * exclusive tables under their commit padlocks, and a rollback gives back each upgrade and
 * releases the other links.
 */
#include "server/server_transaction.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <exception>
#include <vector>

#include "engine/abstract_session.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/events.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/date_time.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/server_transaction_mgr.h"
#include "storage/cache/buffer_manager.h"
#include "storage/deadline.h"
#include "storage/journal/journal_engine.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Level factory handed to the base transaction. A writer key is registered only for the first
// level of a non-snapshot transaction; the level keeps the key and its destructor unregisters it.
std::unique_ptr<TnxBaseTransactionLevel> NewServerLevel(TnxBaseTransaction& aTrans) {
  auto& trans = static_cast<TnxServerTransaction&>(aTrans);
  // A non-null TransLevel means a level already exists, so the new one is nested and gets no key.
  if (aTrans.TransLevel() || (aTrans.State() & nxStateBit(tsSnapshot)))
    return std::make_unique<TnxServerTransactionLevel>(trans);
  // Registered before the level takes its first LSN, so that a change report
  // made meanwhile waits for what this transaction commits.
  TnxBufferManager& bm = aTrans.TransBufferManager();
  const TnxLSN key = bm.RegisterWriter();
  try {
    return std::make_unique<TnxServerTransactionLevel>(trans, key);
  } catch (...) {
    bm.UnregisterWriter(key);
    throw;
  }
}

// Process-wide; when set, WaitFor hands every wait to it instead of the link's event.
std::atomic<TnxServerTransactionLevelTableLink::TnxWaitHook*> gWaitHook{nullptr};

// An unnamed temporary table lives as long as it has cursors or links; the
// last of them to leave frees it.
void FreeIfUnused(const std::vector<TnxServerRootTable*>& aTables) noexcept {
  for (size_t i = 0; i < aTables.size(); ++i) {
    TnxServerRootTable* table = aTables[i];
    bool seen = false;
    // A table can appear more than once in the list; only its first entry is handled, so it is
    // closed at most once.
    for (size_t j = 0; j < i; ++j) seen = seen || aTables[j] == table;
    if (seen || table->TableScope() != tsTempUnnamed || table->CursorCount() != 0) continue;
    {
      // The link check runs under the table's padlock; the close itself runs after the guard is
      // gone.
      TnxPadlockGuard guard(table->TransLinksPadlock());
      if (table->srtHasTransLinks()) continue;
    }
    table->Folder().sfCloseIfClosable(table, true, false, 1);
  }
}

}  // namespace

// ---- the cursor list of a link ----

void TnxServerTransLinkCursor::stcAddToTransLink(TnxServerTransactionLevelTableLink& aLink) noexcept {
  // Removing first keeps a cursor on at most one link's list; it is appended at the tail.
  stcRemoveFromTransLink();
  stcTransLink = &aLink;
  stcTransLinkPrev = aLink.ttlCursorsTail;
  stcTransLinkNext = nullptr;
  if (aLink.ttlCursorsTail)
    aLink.ttlCursorsTail->stcTransLinkNext = this;
  else
    aLink.ttlCursorsHead = this;
  aLink.ttlCursorsTail = this;
}

void TnxServerTransLinkCursor::stcRemoveFromTransLink() noexcept {
  // A no-op when the cursor is on no link.
  if (!stcTransLink) return;
  if (stcTransLinkPrev)
    stcTransLinkPrev->stcTransLinkNext = stcTransLinkNext;
  else
    stcTransLink->ttlCursorsHead = stcTransLinkNext;
  if (stcTransLinkNext)
    stcTransLinkNext->stcTransLinkPrev = stcTransLinkPrev;
  else
    stcTransLink->ttlCursorsTail = stcTransLinkPrev;
  stcTransLink = nullptr;
  stcTransLinkPrev = stcTransLinkNext = nullptr;
}

// ---- links ----

TnxServerTransactionLevelTableLink::TnxServerTransactionLevelTableLink(
    TnxServerTransactionLevel& aTransactionLevel, TnxServerRootTable& aTable, bool aExclusive,
    TnxServerTransactionLevelTableLink* aConvertFrom, TnxLockFailureReason* aReason)
    : ttlReason(aReason), ttlTransactionLevel(&aTransactionLevel), ttlTable(&aTable), ttlExclusive(aExclusive) {
  // Three paths: a snapshot transaction gets any table but an unnamed temporary one granted
  // without a check; an upgrade fills the table's single pending-upgrade slot; any other request
  // is granted, queued or failed by srtCheckTransLink (0, 1, anything else).
  TnxServerTransaction& trans = Transaction();
  if ((trans.State() & nxStateBit(tsSnapshot)) && aTable.TableScope() != tsTempUnnamed) {
    ttlState = ttlsGranted;
    ttlSnapshot = true;
    // ttlReason is kept only while the outcome is open or failed, so a caller's reason record is
    // never written for a granted link.
    ttlReason = nullptr;
    ttlAddToTransaction();
    ttlAddToTransactionLevel();
    ttlAddToTable();
    return;
  }
  if (aConvertFrom) {
    ttlConvertFrom = aConvertFrom;
    aConvertFrom->ttlConvertTo = this;
    ttlState = ttlsPendingUpgrade;
    switch (aTable.srtCheckTransLink(*this)) {
      case 0:
        ttlState = ttlsGranted;
        ttlReason = nullptr;
        // A granted upgrade registers itself only through ttlCompleteUpgrade, which first takes
        // the old link out of the map so the shared key is free.
        ttlCompleteUpgrade();
        break;
      case 1:
        // A waiting upgrade sits only in the table's slot; it joins the map and its level once
        // granted.
        ttlAddToTable();
        break;
      default:
        ttlState = ttlsFailed;
        break;
    }
    return;
  }
  switch (aTable.srtCheckTransLink(*this)) {
    case 0:
      ttlState = ttlsGranted;
      ttlReason = nullptr;
      break;
    case 1:
      ttlState = ttlsPending;
      break;
    default:
      // A failed link is registered nowhere, so deleting it touches no list.
      ttlState = ttlsFailed;
      return;
  }
  ttlAddToTransaction();
  ttlAddToTransactionLevel();
  ttlAddToTable();
}

TnxServerTransactionLevelTableLink::~TnxServerTransactionLevelTableLink() {
  // Everything below edits the table's lists and the conversion partner, so it runs under the
  // table's padlock.
  TnxPadlockGuard guard(ttlTable->TransLinksPadlock());
  ttlDetachCursors();
  // Both partners of a conversion are cut loose so neither is left pointing at a deleted link.
  if (ttlConvertTo) {
    ttlConvertTo->ttlConvertFrom = nullptr;
    ttlConvertTo = nullptr;
  }
  if (ttlConvertFrom) {
    ttlConvertFrom->ttlConvertTo = nullptr;
    ttlConvertFrom = nullptr;
  }
  ttlRemoveFromTransaction();
  ttlRemoveFromTransactionLevel();
  if (ttlTableAdded) {
    ttlRemoveFromTable();
    // A waiting request that leaves may let those behind it through.
    ttlTable->srtProcessPendingTransLinks();
  }
  // The event goes last, after the link has left every list.
  ttlEvent.reset();
}

TnxServerTransaction& TnxServerTransactionLevelTableLink::Transaction() const noexcept {
  return ttlTransactionLevel->ServerTransaction();
}

// For a folder path P and table name T the key is P\T; stFindTableLink builds the same string, so
// both must change together.
std::u16string TnxServerTransactionLevelTableLink::ttlKey() const {
  return ttlTable->Folder().Path() + u"\\" + ttlTable->TableName();
}

void TnxServerTransactionLevelTableLink::ttlAddToTransaction() {
  if (ttlTransactionAdded) return;
  auto [it, added] = Transaction().stTableLinks.try_emplace(ttlKey(), this);
  // One link per table and transaction: a second one for the same key is refused by exception.
  if (!added) throw EnxServerException(nxeInvalidParameter, u"The table is linked to the transaction already");
  ttlTransactionAdded = true;
}

void TnxServerTransactionLevelTableLink::ttlRemoveFromTransaction() noexcept {
  if (!ttlTransactionAdded) return;
  ttlTransactionAdded = false;
  auto& links = Transaction().stTableLinks;
  // Building the key can throw; the fallback finds the entry by pointer instead, so the removal
  // still happens without raising.
  try {
    const auto it = links.find(ttlKey());
    // The entry is erased only when it names this link.
    if (it != links.end() && it->second == this) links.erase(it);
  } catch (...) {
    for (auto it = links.begin(); it != links.end(); ++it)
      if (it->second == this) {
        links.erase(it);
        break;
      }
  }
}

void TnxServerTransactionLevelTableLink::ttlAddToTransactionLevel() noexcept {
  // The flag makes a second add a no-op.
  if (ttlTransactionLevelAdded) return;
  TnxServerTransactionLevel& level = *ttlTransactionLevel;
  ttlTransactionLevelPrev = level.stlTableLinksTail;
  ttlTransactionLevelNext = nullptr;
  if (level.stlTableLinksTail)
    level.stlTableLinksTail->ttlTransactionLevelNext = this;
  else
    level.stlTableLinksHead = this;
  level.stlTableLinksTail = this;
  ttlTransactionLevelAdded = true;
}

void TnxServerTransactionLevelTableLink::ttlRemoveFromTransactionLevel() noexcept {
  if (!ttlTransactionLevelAdded) return;
  TnxServerTransactionLevel& level = *ttlTransactionLevel;
  if (ttlTransactionLevelPrev)
    ttlTransactionLevelPrev->ttlTransactionLevelNext = ttlTransactionLevelNext;
  else
    level.stlTableLinksHead = ttlTransactionLevelNext;
  if (ttlTransactionLevelNext)
    ttlTransactionLevelNext->ttlTransactionLevelPrev = ttlTransactionLevelPrev;
  else
    level.stlTableLinksTail = ttlTransactionLevelPrev;
  ttlTransactionLevelPrev = ttlTransactionLevelNext = nullptr;
  ttlTransactionLevelAdded = false;
}

namespace {

// Tail append for any of a table's lists; aPrev and aNext are the appended link's own fields,
// aNextField names the next field of the old tail.
void ListAppend(TnxServerTransactionLevelTableLink*& aHead, TnxServerTransactionLevelTableLink*& aTail,
                TnxServerTransactionLevelTableLink* aLink, TnxServerTransactionLevelTableLink*& aPrev,
                TnxServerTransactionLevelTableLink*& aNext,
                TnxServerTransactionLevelTableLink* TnxServerTransactionLevelTableLink::*aNextField) noexcept {
  aPrev = aTail;
  aNext = nullptr;
  if (aTail)
    aTail->*aNextField = aLink;
  else
    aHead = aLink;
  aTail = aLink;
}

}  // namespace

void TnxServerTransactionLevelTableLink::ttlAddToTable() noexcept {
  if (ttlTableAdded) return;
  TnxServerRootTable& t = *ttlTable;
  // The state picks the list; a waiting upgrade takes the single slot, and a failed link joins no
  // list and stays unadded.
  switch (ttlState) {
    case ttlsPending:
      ListAppend(t.srtTransLinksPendingHead, t.srtTransLinksPendingTail, this, ttlTablePrev, ttlTableNext,
                 &TnxServerTransactionLevelTableLink::ttlTableNext);
      break;
    case ttlsPendingUpgrade:
      assert(!t.srtTransLinksPendingUpgrade && "a second upgrade waits");
      t.srtTransLinksPendingUpgrade = this;
      ttlTablePrev = ttlTableNext = nullptr;
      break;
    case ttlsGranted:
      if (ttlSnapshot)
        ListAppend(t.srtTransLinksSnapshotGrantedHead, t.srtTransLinksSnapshotGrantedTail, this, ttlTablePrev,
                   ttlTableNext, &TnxServerTransactionLevelTableLink::ttlTableNext);
      else
        ListAppend(t.srtTransLinksGrantedHead, t.srtTransLinksGrantedTail, this, ttlTablePrev, ttlTableNext,
                   &TnxServerTransactionLevelTableLink::ttlTableNext);
      break;
    case ttlsFailed:
      return;
  }
  ttlTableAdded = true;
}

void TnxServerTransactionLevelTableLink::ttlRemoveFromTable() noexcept {
  if (!ttlTableAdded) return;
  TnxServerRootTable& t = *ttlTable;
  TnxServerTransactionLevelTableLink** head = nullptr;
  TnxServerTransactionLevelTableLink** tail = nullptr;
  // The state picks the list again, so it must still name the list the link was added to.
  switch (ttlState) {
    case ttlsPending:
      head = &t.srtTransLinksPendingHead;
      tail = &t.srtTransLinksPendingTail;
      break;
    case ttlsPendingUpgrade:
      // The slot is cleared only when it still holds this link.
      if (t.srtTransLinksPendingUpgrade == this) t.srtTransLinksPendingUpgrade = nullptr;
      ttlTableAdded = false;
      return;
    case ttlsGranted:
      head = ttlSnapshot ? &t.srtTransLinksSnapshotGrantedHead : &t.srtTransLinksGrantedHead;
      tail = ttlSnapshot ? &t.srtTransLinksSnapshotGrantedTail : &t.srtTransLinksGrantedTail;
      break;
    case ttlsFailed:
      ttlTableAdded = false;
      return;
  }
  if (ttlTablePrev)
    ttlTablePrev->ttlTableNext = ttlTableNext;
  else
    *head = ttlTableNext;
  if (ttlTableNext)
    ttlTableNext->ttlTablePrev = ttlTablePrev;
  else
    *tail = ttlTablePrev;
  ttlTablePrev = ttlTableNext = nullptr;
  ttlTableAdded = false;
}

void TnxServerTransactionLevelTableLink::ttlMoveCursorsTo(TnxServerTransactionLevelTableLink& aTo) noexcept {
  // Each pass takes the head off this list, so the loop ends once every cursor is on aTo.
  while (TnxServerTransLinkCursor* cursor = ttlCursorsHead) {
    cursor->stcRemoveFromTransLink();
    cursor->stcAddToTransLink(aTo);
  }
}

void TnxServerTransactionLevelTableLink::ttlDetachCursors() noexcept {
  while (TnxServerTransLinkCursor* cursor = ttlCursorsHead) cursor->stcRemoveFromTransLink();
}

void TnxServerTransactionLevelTableLink::ttlCompleteUpgrade() {
  // The old link always leaves the map and the table; it is deleted only when it is on the same
  // level, its cursors moving here. An old link of an outer level stays on that level's list so a
  // rollback of this level can restore it.
  TnxServerTransactionLevelTableLink* from = ttlConvertFrom;
  if (from) {
    from->ttlRemoveFromTransaction();
    from->ttlRemoveFromTable();
    if (from->ttlTransactionLevel == ttlTransactionLevel) {
      from->ttlRemoveFromTransactionLevel();
      from->ttlMoveCursorsTo(*this);
      from->ttlConvertTo = nullptr;
      ttlConvertFrom = nullptr;
      delete from;
    }
  }
  // Added after the old link left the map, since both share one key and ttlAddToTransaction throws
  // on a duplicate.
  ttlAddToTransaction();
  ttlAddToTransactionLevel();
  ttlAddToTable();
}

void TnxServerTransactionLevelTableLink::ttlSignal() noexcept {
  // Only a waiter that called ttlPrepareWait has an event to signal.
  if (ttlEvent) ttlEvent->SignalEvent();
}

bool TnxServerTransactionLevelTableLink::ttlPrepareWait() {
  TnxPadlockGuard guard(ttlTable->TransLinksPadlock());
  // False when the link was already decided, so there is nothing to wait for.
  if (ttlState != ttlsPending && ttlState != ttlsPendingUpgrade) return false;
  if (!ttlEvent) ttlEvent = std::make_unique<TnxEvent>();
  return true;
}

void TnxServerTransactionLevelTableLink::SetWaitHook(TnxWaitHook* aHook) noexcept {
  gWaitHook.store(aHook, std::memory_order_release);
}

// Returns 0 when granted and nxeLockTimeOut when failed or still undecided after the wait. The
// state is read under the padlock, but the wait runs outside it so the deciding side can take the
// padlock and signal.
uint32_t TnxServerTransactionLevelTableLink::WaitFor() {
  TnxPadlock& padlock = ttlTable->TransLinksPadlock();
  TnxEvent* event = nullptr;
  {
    TnxPadlockGuard guard(padlock);
    if (ttlState == ttlsGranted) return 0;
    if (ttlState == ttlsFailed) return nxeLockTimeOut;
    event = ttlEvent.get();
  }
  // Without a prepared event there is no wait at all; the state is only read again below.
  if (event) {
    const int32_t remaining = nxRemainingTimeout();
    // With 5 or less remaining no wait is started.
    if (remaining > 5) {
      if (TnxWaitHook* hook = gWaitHook.load(std::memory_order_acquire))
        hook->Wait(*this, static_cast<uint32_t>(remaining));
      else
        event->WaitForQuietly(static_cast<uint32_t>(remaining));
    }
  }
  TnxPadlockGuard guard(padlock);
  // Freed here: whoever decides the link signals it under this padlock.
  ttlEvent.reset();
  return ttlState == ttlsGranted ? 0 : nxeLockTimeOut;
}

// ---- levels ----

TnxServerTransactionLevel::TnxServerTransactionLevel(TnxServerTransaction& aTrans, std::optional<TnxLSN> aWriterKey)
    : TnxBaseTransactionLevel(aTrans), stlStartTime(platform::Now()), stlWriterKey(aWriterKey) {}

TnxServerTransactionLevel::~TnxServerTransactionLevel() {
  while (TnxServerTransactionLevelTableLink* link = stlTableLinksHead) delete link;
  if (stlWriterKey) Transaction().TransBufferManager().UnregisterWriter(*stlWriterKey);
}

TnxServerTransaction& TnxServerTransactionLevel::ServerTransaction() const noexcept {
  return static_cast<TnxServerTransaction&>(Transaction());
}

TnxServerTransactionLevel* TnxServerTransactionLevel::ServerPrev() const noexcept {
  return static_cast<TnxServerTransactionLevel*>(Prev());
}

// Per link, under its table's padlock: an upgrade is undone by giving the old link back its map
// entry, its table list and the cursors; any other link rolls back and ends the transaction on its
// table. Both let waiting requests through, and tables left behind may then be freed.
void TnxServerTransactionLevel::stlReleaseTableLinks() {
  std::vector<TnxServerRootTable*> left;
  while (TnxServerTransactionLevelTableLink* link = stlTableLinksHead) {
    TnxServerRootTable& table = link->Table();
    {
      TnxPadlockGuard guard(table.TransLinksPadlock());
      if (TnxServerTransactionLevelTableLink* from = link->ttlConvertFrom) {
        link->ttlRemoveFromTransaction();
        link->ttlRemoveFromTable();
        from->ttlConvertTo = nullptr;
        link->ttlConvertFrom = nullptr;
        // The old link never left its own level's list, so only the map and table registrations
        // are restored.
        from->ttlAddToTransaction();
        from->ttlAddToTable();
        link->ttlMoveCursorsTo(*from);
        table.srtProcessPendingTransLinks();
      } else {
        table.sbtRollbackEngines(ServerTransaction());
        table.sbtEndTransaction(&ServerTransaction());
        link->ttlRemoveFromTable();
        table.srtProcessPendingTransLinks();
        left.push_back(&table);
      }
      delete link;
    }
  }
  // This level's list is now empty, so this rolls back engines of tables the outer levels hold.
  stlRollbackEngines();
  FreeIfUnused(left);
}

void TnxServerTransactionLevel::stlRollbackEngines() {
  // All levels use this level's transaction; the walk goes from this level to the outermost.
  for (TnxServerTransactionLevel* level = this; level; level = level->ServerPrev())
    for (TnxServerTransactionLevelTableLink* link = level->stlTableLinksHead; link;
         link = link->ttlTransactionLevelNext)
      link->Table().sbtRollbackEngines(ServerTransaction());
}

void TnxServerTransactionLevel::stlMarkDeadlock() {
  // Levels from the innermost down to and including this one give back their blocks and links;
  // outer levels keep theirs, and no level is ended here.
  MarkDeadlock();
  TnxServerTransaction& trans = ServerTransaction();
  TnxBufferManager& bm = trans.TransBufferManager();
  for (TnxServerTransactionLevel* level = trans.ServerLevel(); level; level = level->ServerPrev()) {
    bm.RollbackTransactionLevel(*level);
    level->stlReleaseTableLinks();
    if (level == this) break;
  }
}

void TnxServerTransactionLevel::stlGetInfo(TnxTransactionLevelInfo& aInfo) const {
  aInfo.tliStartTime = stlStartTime;
  aInfo.tliStartLSN = StartLSN();
  aInfo.tliLSN = LSN();
  aInfo.tliLevel = LevelNumber();
  aInfo.tliBlockCount = BlockCount();
  aInfo.tliNestingCount = NestingCount();
  aInfo.tliState = State();
}

// ---- transactions ----

TnxServerTransaction::TnxServerTransaction(TnxBufferManager& aBufferManager, TnxAbstractSession* aOwningSession,
                                           bool aSnapshot, bool aFailSafe, bool /*aOverrideForceFailsafe*/)
    : TnxBaseTransaction(aBufferManager, aOwningSession, aSnapshot, aFailSafe, &NewServerLevel),
      stSession(aOwningSession),
      stStartTime(platform::Now()),
      stFailSafe(aFailSafe) {}

TnxServerTransaction::~TnxServerTransaction() {
  // The links go while the transaction is whole; the base then rolls back
  // whatever blocks are left.
  while (TnxServerTransactionLevel* level = ServerLevel()) {
    try {
      TransBufferManager().RollbackTransactionLevel(*level);
      level->stlReleaseTableLinks();
    } catch (...) {
      while (TnxServerTransactionLevelTableLink* link = level->stlTableLinksHead) delete link;
    }
    // The outermost level is left for the base destructor.
    if (!level->Prev()) break;
    EndLevel();
  }
}

TnxServerTransactionLevel* TnxServerTransaction::ServerLevel() const noexcept {
  return static_cast<TnxServerTransactionLevel*>(TransLevel());
}

TnxServerTransactionLevelTableLink* TnxServerTransaction::stFindTableLink(TnxServerRootTable& aTable) const {
  // Same key format as ttlKey.
  const auto it = stTableLinks.find(aTable.Folder().Path() + u"\\" + aTable.TableName());
  return it == stTableLinks.end() ? nullptr : it->second;
}

void TnxServerTransaction::stEndLevel() {
  // A nested level is popped; once the nesting is gone, a commit marked as write-through is done
  // now through the buffer manager.
  if (ServerLevel()->Prev()) {
    EndLevel();
    if (WriteThroughCommitWanted() && !Nested()) {
      ClearWriteThroughCommit();
      TransBufferManager().CommitTransaction(this, nullptr, true);
    }
    return;
  }
  // Ending the outermost level deletes the transaction; the caller must not touch it afterwards.
  delete this;
}

void TnxServerTransaction::Commit() {
  if (Nested()) {
    // A false StopNested keeps the current level, and Commit returns without ending it.
    if (!StopNested()) return;
    stCommitNested();
  } else {
    stCommitOutermost();
  }
  stEndLevel();
}

void TnxServerTransaction::stCommitNested() {
  TnxServerTransactionLevel& level = *ServerLevel();
  TnxServerTransactionLevel& parent = *level.ServerPrev();
  // Commits without a flush list; the blocks stay with the transaction until the outermost commit.
  TransBufferManager().CommitTransaction(this, nullptr, false);
  // Each pass moves the head link to the parent, so the loop ends when this level has none left.
  while (TnxServerTransactionLevelTableLink* link = level.stlTableLinksHead) {
    TnxPadlockGuard guard(link->Table().TransLinksPadlock());
    link->ttlRemoveFromTransactionLevel();
    link->ttlTransactionLevel = &parent;
    link->ttlAddToTransactionLevel();
    TnxServerTransactionLevelTableLink* from = link->ttlConvertFrom;
    // When the upgraded-from link is on the parent, it is merged away so the parent keeps a single
    // link for the table.
    if (from && from->ttlTransactionLevel == &parent) {
      from->ttlMoveCursorsTo(*link);
      from->ttlConvertTo = nullptr;
      link->ttlConvertFrom = nullptr;
      from->ttlRemoveFromTransactionLevel();
      delete from;
    }
  }
  parent.SetLSN(level.LSN());
}

void TnxServerTransaction::stCommitOutermost() {
  TnxServerTransactionLevel& level = *ServerLevel();
  TnxBufferManager& bm = TransBufferManager();
  std::vector<TnxServerRootTable*> left;
  // Shared and snapshot links end first; the exclusive ones start their
  // tables' commit.
  std::vector<TnxServerTransactionLevelTableLink*> exclusive;
  // Only granted, exclusive, non-snapshot links stay for the commit; shared, snapshot, pending and
  // failed ones are deleted here.
  for (TnxServerTransactionLevelTableLink* link = level.stlTableLinksHead; link;) {
    TnxServerTransactionLevelTableLink* next = link->ttlTransactionLevelNext;
    if (link->ttlExclusive && link->ttlState == ttlsGranted && !link->ttlSnapshot) {
      exclusive.push_back(link);
    } else {
      TnxServerRootTable& table = link->Table();
      TnxPadlockGuard guard(table.TransLinksPadlock());
      link->ttlRemoveFromTable();
      table.srtProcessPendingTransLinks();
      left.push_back(&table);
      delete link;
    }
    link = next;
  }
  // Commit padlocks are taken in one order by every transaction.
  std::vector<TnxServerRootTable*> begun;
  for (TnxServerTransactionLevelTableLink* held : exclusive) begun.push_back(&held->Table());
  // Ordering by table address: two transactions that both hold tables A and B begin them in the
  // same order and so cannot wait on each other here.
  std::sort(begun.begin(), begun.end(), std::less<TnxServerRootTable*>());
  size_t started = 0;
  try {
    for (; started < begun.size(); ++started) begun[started]->srtCommitBegin();
  } catch (...) {
    // Nothing is committed yet; the tables begun are ended again.
    while (started > 0) {
      TnxServerRootTable& table = *begun[--started];
      table.ContentPortal().EndWrite();
      table.srtCommitUnlock();
    }
    throw;
  }

  // Failures are kept instead of thrown so the commit padlocks and links are still released below.
  std::exception_ptr failure;
  // The files are taken before the commit so their unwritten blocks can be rolled back if the
  // flush fails.
  const std::vector<TnxBaseFile*> files = BoundFiles();
  std::unique_ptr<TnxFlushList> flushList = std::make_unique<TnxFlushList>();
  try {
    // A journal holds the files of one folder; tables of several folders
    // are still synced, without it.
    if (stFailSafe && !Journal() && !begun.empty() &&
        std::all_of(begun.begin(), begun.end(),
                    [&](TnxServerRootTable* aTable) { return &aTable->Folder() == &begun.front()->Folder(); }))
      SetJournal(begun.front()->Folder().TransManager().CreateJournal());
    bm.CommitTransaction(this, flushList.get(), false);
  } catch (...) {
    failure = std::current_exception();
    // Still holding every lock: nobody may read what goes back now.
    try {
      bm.RollbackTransactionLevel(level);
    } catch (...) {
    }
    for (TnxServerTransactionLevelTableLink* held : exclusive) {
      try {
        held->Table().sbtRollbackEngines(*this);
      } catch (...) {
      }
    }
  }
  if (!failure) {
    // The flush runs while readers are still shut out, so that a failed
    // write can be undone before anybody saw the new contents.
    try {
      flushList->Flush(stFailSafe);
    } catch (...) {
      failure = std::current_exception();
      try {
        for (TnxBaseFile* file : files) bm.RollbackUnwritten(*file);
        for (TnxServerTransactionLevelTableLink* held : exclusive) held->Table().sbtRollbackEngines(*this);
      } catch (...) {
      }
    }
  }
  // Each table's commit is ended before its link leaves the table, and waiting requests are let
  // through right after.
  for (TnxServerTransactionLevelTableLink* held : exclusive) {
    TnxServerRootTable& table = held->Table();
    table.srtCommitEnd(*this);
    TnxPadlockGuard guard(table.TransLinksPadlock());
    held->ttlRemoveFromTable();
    table.srtProcessPendingTransLinks();
  }
  for (TnxServerTransactionLevelTableLink* held : exclusive) {
    left.push_back(&held->Table());
    delete held;
  }
  // The commit padlocks are dropped last, in the same address order.
  for (TnxServerRootTable* table : begun) table->srtCommitUnlock();
  flushList.reset();
  FreeIfUnused(left);
  // On failure the whole transaction is deleted before the rethrow; Commit then skips stEndLevel,
  // so it is not deleted twice.
  if (failure) {
    delete this;
    std::rethrow_exception(failure);
  }
}

void TnxServerTransaction::Rollback() {
  // When nesting cannot be stopped, the transaction is only marked corrupted and its level stays.
  if (!StopNested()) {
    MarkCorrupted();
    return;
  }
  TnxServerTransactionLevel& level = *ServerLevel();
  // Blocks go back before the links are released, then the level ends (deleting the transaction
  // when outermost).
  TransBufferManager().RollbackTransaction(this);
  level.stlReleaseTableLinks();
  stEndLevel();
}

TnxTransactionInfo TnxServerTransaction::stGetInfo() const {
  TnxTransactionInfo info;
  if (TnxServerTransactionLevel* level = ServerLevel()) {
    // For example, level number 1 with 2 nestings reports level 3.
    info.tiLevel = level->LevelNumber() + level->NestingCount();
    // Levels are numbered from 0: level number 2 gives three entries, each level filling the slot
    // of its number. Without a level the list stays empty.
    info.tiLevels.resize(static_cast<size_t>(level->LevelNumber()) + 1);
    for (TnxServerTransactionLevel* l = level; l; l = l->ServerPrev())
      l->stlGetInfo(info.tiLevels[static_cast<size_t>(l->LevelNumber())]);
  }
  info.tiStartTime = stStartTime;
  info.tiStartLSN = StartLSN();
  info.tiLSN = LSN();
  info.tiBlockCount = static_cast<uint32_t>(BlockCount());
  info.tiState = State();
  // The base transaction does not record it; clients tell a fail-safe
  // transaction by it.
  if (stFailSafe) info.tiState |= nxStateBit(tsFailsafe);
  return info;
}

}  // namespace revurov
