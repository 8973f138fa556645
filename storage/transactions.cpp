/*
 * Carries transactions through the buffer manager. A transaction owns a stack of levels, 0
 * outermost, each with its own copies, LSN and state bits; a nested commit hands the tail's copies
 * to its parent and a rollback undoes the tail. An outermost commit validates every copy, may
 * journal before and after images, commits all blocks and lists the touched non-temporary files.
 * The flush list locks those files in address order, writes them while telling any replication
 * log, and then invalidates the journal. A failure that could leave files and journal disagreeing
 * sets a process-wide fatal flag that makes later flushes refuse.
 */
#include "storage/transactions.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <utility>

#include "engine/deadline_hooks.h"
#include "lowlevel/errors/error_codes.h"
#include "storage/cache/buffer_manager.h"
#include "storage/encryption_engine.h"
#include "storage/files.h"
#include "storage/journal/journal_engine.h"
#include "storage/journal/replication_log.h"

namespace revurov {

namespace {

constexpr std::u16string_view kFatalText =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. Check exception "
    u"log at server for further information";

// Shared by all transactions, so each CopiesChange stamps btCopies with a value no other change
// anywhere has had.
std::atomic<uint64_t> gCopyEpochs{0};

// The flush locks of a flush list's files, taken in address order so that
// two flushes sharing files cannot wait for each other.
class TFlushLocks {
public:
  // Sorting gives every flush the same lock order, and removing duplicates keeps a file listed
  // twice from being locked twice; flTaken counts the locks held so the destructor undoes exactly
  // those, newest first.
  explicit TFlushLocks(std::vector<TnxBaseFile*> aFiles) : flFiles(std::move(aFiles)) {
    std::sort(flFiles.begin(), flFiles.end());
    flFiles.erase(std::unique(flFiles.begin(), flFiles.end()), flFiles.end());
    for (; flTaken < flFiles.size(); ++flTaken) flFiles[flTaken]->FlushLock().Lock();
  }
  ~TFlushLocks() {
    while (flTaken > 0) flFiles[--flTaken]->FlushLock().Unlock();
  }
  TFlushLocks(const TFlushLocks&) = delete;
  TFlushLocks& operator=(const TFlushLocks&) = delete;

private:
  std::vector<TnxBaseFile*> flFiles;
  size_t flTaken = 0;
};

}  // namespace

// ---- levels ----

TnxBaseTransactionLevel::TnxBaseTransactionLevel(TnxBaseTransaction& aTrans)
    : tlPrev(aTrans.btTransLevelsTail), tlTransaction(aTrans) {
  tlLevel = tlPrev ? tlPrev->tlLevel + 1 : 0;
  tlStartLSN = tlLSN = aTrans.btBufferManager.NextLSN();
  aTrans.btTransLevelsTail = this;
  aTrans.CopiesChange();
}

TnxBaseTransactionLevel::~TnxBaseTransactionLevel() {
  assert(tlModifiedBlocks.empty() && "a level ends with copies left");
  // Restores the parent as tail, which holds only when this level is the tail as it ends.
  tlTransaction.btTransLevelsTail = tlPrev;
  tlTransaction.CopiesChange();
}

// Sets the state on every level from the tail back to this one, inclusive; the counter moves only
// when this level did not have the state yet, so marking twice counts once, and -1 counts nothing.
void TnxBaseTransactionLevel::Mark(TnxTransactionLevelState aStateMember, int aCounter) {
  const uint8_t state = nxStateBit(aStateMember);
  for (TnxBaseTransactionLevel* level = tlTransaction.btTransLevelsTail; level && level != this; level = level->tlPrev)
    level->tlState |= state;
  if (aCounter >= 0 && (tlState & state) == 0)
    tlTransaction.btBufferManager.CountTrans(static_cast<TnxTransCounter>(aCounter));
  tlState |= state;
}

void TnxBaseTransactionLevel::MarkCorrupted() { Mark(tlsCorrupted, tcCorrupted); }
void TnxBaseTransactionLevel::MarkDeadlock() { Mark(tlsDeadlocked, tcDeadlock); }
void TnxBaseTransactionLevel::MarkNoMoreNested() { Mark(tlsNoMoreNested, -1); }

// Ends one absorbed nesting when there is one and answers false; true means a real level must end.
bool TnxBaseTransactionLevel::StopNested() {
  if (tlNestingCount > 0) {
    --tlNestingCount;
    return false;
  }
  return true;
}

// ---- transactions ----

TnxBaseTransaction::TnxBaseTransaction(TnxBufferManager& aBufferManager, void* aOwningSession, bool aIsSnapshot,
                                       bool /*aFailSafe*/, TnxLevelFactory aLevelFactory)
    : btBufferManager(aBufferManager), btLevelFactory(aLevelFactory), btOwningSession(aOwningSession) {
  CopiesChange();
  if (aIsSnapshot) {
    btSnapshotID = aBufferManager.RegisterSnapShot(*this);
    btState |= nxStateBit(tsSnapshot);
  }
  // Level 0 is made here; a failure undoes the snapshot registration so the buffer manager keeps
  // no link to a half-built transaction.
  try {
    StartNested(false);
  } catch (...) {
    if (aIsSnapshot) aBufferManager.UnregisterSnapShot(btSnapshotID);
    throw;
  }
  btStartLSN = btLSN = btTransLevelsTail->tlStartLSN;
}

TnxBaseTransaction::~TnxBaseTransaction() {
  ReleaseKeptBlocks();
  // Whatever the owner left open goes back, so that no copy outlives its
  // level.
  while (btTransLevelsTail) {
    // Each pass rolls back the tail and pops it from btLevels, whose destruction makes the parent
    // the tail; the loop stops once level 0 is gone.
    btBufferManager.RollbackTransactionLevel(*btTransLevelsTail);
    btLevels.pop_back();
  }
  {
    TnxPadlockGuard guard(btBufferManager.bmPadlock);
    btBufferManager.FreeSnapShotLinks(*this);
  }
  if (btState & nxStateBit(tsSnapshot)) {
    try {
      btBufferManager.UnregisterSnapShot(btSnapshotID);
    } catch (...) {
    }
  }
}

// When the tail refuses nesting and aForce is off, the new level is only counted in
// tlNestingCount, and StopNested takes it off again.
void TnxBaseTransaction::StartNested(bool aForce) {
  if (!aForce && btTransLevelsTail && (btTransLevelsTail->tlState & nxStateBit(tlsNoMoreNested))) {
    ++btTransLevelsTail->tlNestingCount;
    return;
  }
  // Reserved before the level is built, so once the new level has linked itself as tail the
  // push_back needs no allocation.
  btLevels.reserve(btLevels.size() + 1);
  if (btLevelFactory)
    btLevels.push_back(btLevelFactory(*this));
  else
    btLevels.push_back(std::make_unique<TnxBaseTransactionLevel>(*this));
}

void TnxBaseTransaction::EndLevel() {
  // Only an inner level with BlockCount 0 may end this way; popping destroys it and its destructor
  // makes the parent the tail. Absorbed nestings are not looked at.
  if (btLevels.size() < 2) throw EnxServerException(nxeInvalidParameter, u"The outermost level ends with the transaction");
  if (btTransLevelsTail->BlockCount() != 0)
    throw EnxServerException(nxeInvalidParameter, u"The level still holds changes; commit or roll it back first");
  btLevels.pop_back();
}

bool TnxBaseTransaction::StopNested() { return btTransLevelsTail ? btTransLevelsTail->StopNested() : true; }

// A failed transaction wins over the tail's state, and a deadlock over corruption; with no level
// there is nothing to report.
uint32_t TnxBaseTransaction::CheckState() const noexcept {
  if (btState & nxStateBit(tsFailed)) return nxeTransactionCorrupt;
  if (!btTransLevelsTail) return 0;
  if (btTransLevelsTail->tlState & nxStateBit(tlsDeadlocked)) return nxeDeadlock;
  if (btTransLevelsTail->tlState & nxStateBit(tlsCorrupted)) return nxeTransactionCorrupt;
  return 0;
}

// Example: btLSN 50, tail 40, aLSN 45 leaves btLSN at 50 and sets the tail to 50, not 45; aLSN 30
// changes neither.
void TnxBaseTransaction::RaiseLSN(TnxLSN aLSN) noexcept {
  if (aLSN > btLSN) btLSN = aLSN;
  if (btTransLevelsTail && aLSN > btTransLevelsTail->tlLSN) btTransLevelsTail->tlLSN = btLSN;
}

void TnxBaseTransaction::Lock() noexcept {
  if (btTransLevelsTail) ++btTransLevelsTail->tlLockCount;
}
void TnxBaseTransaction::Unlock() noexcept {
  if (btTransLevelsTail) --btTransLevelsTail->tlLockCount;
}
void TnxBaseTransaction::MarkCorrupted() {
  if (btTransLevelsTail) btTransLevelsTail->MarkCorrupted();
}
void TnxBaseTransaction::MarkDeadlock() {
  if (btTransLevelsTail) btTransLevelsTail->MarkDeadlock();
}
void TnxBaseTransaction::MarkNoMoreNested() {
  if (btTransLevelsTail) btTransLevelsTail->MarkNoMoreNested();
}
bool TnxBaseTransaction::Nested() const noexcept {
  return btTransLevelsTail && (btTransLevelsTail->tlLevel > 0 || btTransLevelsTail->tlNestingCount > 0);
}
bool TnxBaseTransaction::IsLocked() const noexcept {
  return btTransLevelsTail && btTransLevelsTail->tlLockCount != 0 && btTransLevelsTail->tlNestingCount == 0;
}

void TnxBaseTransaction::SetJournal(std::unique_ptr<TnxBaseJournalEngine> aJournal) noexcept {
  btJournal = std::move(aJournal);
}

std::unique_ptr<TnxBaseJournalEngine> TnxBaseTransaction::TakeFailedJournal() noexcept {
  return std::move(btFailedJournal);
}

std::vector<TnxBaseFile*> TnxBaseTransaction::BoundFiles() const {
  TnxPadlockGuard guard(btBufferManager.bmPadlock);
  std::vector<TnxBaseFile*> files;
  for (const TnxBoundFile& bound : btFiles) files.push_back(bound.bfFile);
  return files;
}

bool TnxBaseTransaction::KeepBlock(PnxBlock aBlock, TnxReleaseMethod aRelease) noexcept {
  // Only a pin of the block's own keeps its copy in place: a block a reuse
  // scope answered is held by the scope, which lets go when it ends.
  if (btKeptCount == btKept.size() || aRelease != TnxReleaseMethod(&TnxReadOnlyBlock::Release, aRelease.Self()))
    return false;
  // btKept has fixed room; when it is full or the release is not the block's own, false comes back
  // and nothing is recorded.
  btKept[btKeptCount++] = {aBlock, aRelease};
  return true;
}

void TnxBaseTransaction::ReleaseKeptBlock(PnxBlock aBlock) noexcept {
  for (uint32_t i = 0; i < btKeptCount; ++i) {
    if (btKept[i].kbBlock != aBlock) continue;
    // Swap-removes: the last entry fills the hole and its old slot is cleared before the release
    // runs, so the array is consistent should the release come back here; only the first match is
    // released.
    TnxKeptBlock kept = std::exchange(btKept[i], btKept[--btKeptCount]);
    btKept[btKeptCount] = {};
    kept.kbRelease(kept.kbBlock);
    return;
  }
}

void TnxBaseTransaction::ReleaseKeptBlocks() noexcept {
  while (btKeptCount > 0) {
    TnxKeptBlock& kept = btKept[--btKeptCount];
    std::exchange(kept.kbRelease, {})(kept.kbBlock);
  }
}

void TnxBaseTransaction::CopiesChange() noexcept {
  // A kept block is only sound while the copies stay as they were; the
  // commit or rollback that moves them on must see it let go.
  ReleaseKeptBlocks();
  btCopies.store(gCopyEpochs.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A file binds once per transaction, to the level current at its first binding; its used-block
// count at that moment is saved as fiTransUsedBlocks.
void TnxBaseTransaction::BindFile(TnxBaseFile& aFile) {
  for (const TnxBoundFile& bound : btFiles)
    if (bound.bfFile == &aFile) return;
  btFiles.push_back({&aFile, btTransLevelsTail});
  aFile.fiTransUsedBlocks = aFile.fiUsedBlocks;
}

// Null unbinds every file; a level unbinds only the files bound at it, which is why nested commits
// rebind theirs to the parent.
void TnxBaseTransaction::UnbindFiles(TnxBaseTransactionLevel* aOnlyLevel) noexcept {
  std::erase_if(btFiles, [aOnlyLevel](const TnxBoundFile& aBound) { return !aOnlyLevel || aBound.bfLevel == aOnlyLevel; });
}

// ---- the flush list ----

void TnxFlushList::Prepare(TnxBaseTransaction& aTrans, bool aIsWTCommit) {
  TnxBufferManager& bm = aTrans.btBufferManager;
  flLSN = aTrans.btLSN;
  try {
    for (const auto& bound : aTrans.btFiles) {
      TnxBaseFile& file = *bound.bfFile;
      if (file.IsTemporary()) continue;
      // The header carries the LSN of the newest transaction in the file.
      TnxReadOnlyBlock* header = bm.FindOrCreate(file, 0, false);
      header->CacheBlockNeeded();
      // A header whose robLastLSN is already the transaction's LSN or newer is left alone; an
      // older one is made dirty and committed here, before its file is listed.
      if (header->robLastLSN < aTrans.btLSN) {
        header->MakeDirty(aTrans);
        header->Commit(false, false);
      }
      flList.push_back(&file);
    }
  } catch (...) {
    // No data was written: the journal must not outlive the failed commit.
    DropJournal(true);
    for (const auto& bound : aTrans.btFiles) bound.bfFile->RollbackUnwritten();
    flList.clear();
    throw;
  }
  // A write-through commit keeps its files bound; any other commit unbinds them all here.
  if (!aIsWTCommit) aTrans.UnbindFiles(nullptr);
}

void TnxFlushList::Flush(bool aForceFailSafe) {
  // Set before anything can throw, so the destructor knows a flush was tried and does not
  // invalidate the journal a second time.
  flFlushTried = true;
  if (nxFatalErrorFlag.load(std::memory_order_acquire)) throw EnxServerException(nxeTransactionCorrupt, kFatalText);
  if (flReplicationLog) flReplicationLog->BeginTrans(flLSN);
  try {
    // The file locks are held for the whole write; every file is prepared before any is flushed,
    // and a present journal, like aForceFailSafe, asks FlushFile for fail-safe writing.
    TFlushLocks locks(flList);
    for (TnxBaseFile* file : flList) file->PrepareFlushFile();
    for (TnxBaseFile* file : flList) file->FlushFile(aForceFailSafe || flJournal, flReplicationLog);
  } catch (...) {
    // A replica has seen part of the commit: only a restart squares it.
    if (flFailedJournal && flJournal && !flReplicationLog) {
      *flFailedJournal = std::move(flJournal);
      // The journal goes to the transaction's failed-journal slot without Invalidate, for the
      // owner to collect with TakeFailedJournal, and the journal turn is let go; only this case
      // avoids the fatal flag.
      flJournalTurn.reset();
    } else {
      // Otherwise, with a replication log, no journal or no slot to keep it in, the fatal flag
      // stops every later flush.
      nxFatalErrorFlag.store(true, std::memory_order_release);
    }
    // The replication log hears EndTrans after BeginTrans whether the flush failed or not; the
    // file locks are already let go by then.
    if (flReplicationLog) flReplicationLog->EndTrans();
    throw;
  }
  if (flReplicationLog) flReplicationLog->EndTrans();
  if (flJournal) {
    try {
      flJournal->Invalidate();
    } catch (...) {
      // The journal may come back and undo this commit: nothing may be
      // reported or written any more.
      nxFatalErrorFlag.store(true, std::memory_order_release);
      throw;
    }
    DropJournal(false);
  }
}

// ---- the fail-safe journal ----

TnxFlushList::TnxFlushList() { flList.reserve(32); }

// A flush list never flushed invalidates its journal; after a tried flush the journal is only
// released, so one left by a fatal failure is not invalidated.
TnxFlushList::~TnxFlushList() { DropJournal(!flFlushTried); }

void TnxFlushList::TakeJournalTurn(TnxPadlock& aJournalLock) {
  if (!flJournalTurn) flJournalTurn.emplace(aJournalLock);
}

void TnxFlushList::DropJournal(bool aInvalidate) noexcept {
  if (flJournal && aInvalidate) {
    try {
      flJournal->Invalidate();
    } catch (...) {
      // A journal left behind would undo later commits at the next Check.
      nxFatalErrorFlag.store(true, std::memory_order_release);
    }
  }
  flJournal.reset();
  flJournalTurn.reset();
}

// Padlock held, before any block of aTrans is committed: the headers get
// the transaction's LSN first so that their writes are journalled too.
void TnxFlushList::WriteJournal(TnxBaseTransaction& aTrans) {
  TnxBufferManager& bm = aTrans.btBufferManager;
  flJournal = std::move(aTrans.btJournal);
  try {
    for (size_t i = 0; i < aTrans.btFiles.size(); ++i) {
      TnxBaseFile& file = *aTrans.btFiles[i].bfFile;
      if (file.IsTemporary()) continue;
      TnxReadOnlyBlock* header = bm.FindOrCreate(file, 0, false);
      header->CacheBlockNeeded();
      if (header->robLastLSN < aTrans.btLSN) header->MakeDirty(aTrans);
    }
    flJournal->PrepareJournal();
    std::vector<uint8_t> before, after, cookie, checksum;
    for (TnxReadOnlyBlock* block : aTrans.btBlocks) {
      TnxBaseFile& file = block->FileObject();
      if (file.IsTemporary()) continue;
      // A block counts as old when it is not new and lies below fiUsedBlocks; with fiUsedBlocks 0
      // only the New flag decides.
      const uint32_t bytes = file.BlockBytes();
      // A block the transaction added has nothing to restore.
      const bool hasBefore = !block->New() && (file.fiUsedBlocks == 0 || block->BlockNumber() < file.fiUsedBlocks);
      // Fills aOut with the image seen through aWhose (null or this transaction), encrypted as the
      // file stores it for every block but block 0.
      auto image = [&](TnxBaseTransaction* aWhose, std::vector<uint8_t>& aOut) {
        TnxBlockGuard guard;
        guard.Hold(block->Block(aWhose, guard.ReleaseMethod()));
        aOut.resize(bytes);
        if (file.fiEncryptionEngine && block->BlockNumber() != 0) {
          // The journal holds what the file holds (block 0 stays in clear);
          // replays write it back as is.
          cookie = block->EncryptionCookie();
          checksum = file.fiChecksum;
          file.fiEncryptionEngine->CodeBlockEx(guard.Block(), aOut.data(), bytes, block->BlockNumber(), cookie,
                                               checksum);
        } else {
          std::memcpy(aOut.data(), guard.Block(), bytes);
        }
      };
      if (hasBefore) image(nullptr, before);
      image(&aTrans, after);
      flJournal->AddBlock(file, block->BlockNumber(), hasBefore ? before.data() : nullptr, after.data());
    }
    flJournal->FinalizeJournal();
  } catch (...) {
    DropJournal(true);
    throw;
  }
}

// ---- commit and rollback ----

void TnxBufferManager::CommitTransaction(TnxBaseTransaction* aTrans, TnxFlushList* aFlushList, bool aIsWTCommit) {
  if (!aTrans) return;
  std::unique_ptr<TnxFlushList> own;
  // Only an outermost, non-write-through commit with a journal is journalled; nested and
  // write-through commits never are.
  const bool journalled = aTrans->btJournal && !aIsWTCommit && aTrans->btTransLevelsTail->tlLevel == 0;
  if (journalled) {
    if (!aFlushList) {
      own = std::make_unique<TnxFlushList>();
      aFlushList = own.get();
    }
    // Taken before the padlock and kept until the journal is removed.
    aFlushList->TakeJournalTurn(bmJournalLock);
    if (aTrans->btKeepFailedJournal) aFlushList->flFailedJournal = &aTrans->btFailedJournal;
  }
  {
    TnxPadlockGuard guard(bmPadlock);
    const TnxCallerTrans caller(aTrans);
    ViewsChange();
    TnxBaseTransactionLevel& level = *aTrans->btTransLevelsTail;
    if (level.tlLevel == 0 && aIsWTCommit) {
      if (!aFlushList) {
        own = std::make_unique<TnxFlushList>();
        aFlushList = own.get();
      }
      CommitWriteThrough(*aTrans, *aFlushList);
    } else if (level.tlLevel == 0) {
      // Every copy is checked before any becomes committed, so that a
      // damaged one leaves the whole transaction to its rollback.
      for (TnxReadOnlyBlock* block : aTrans->btBlocks) block->robBlockListTail->Validate();
      // Written after every copy has validated and before any block is committed, so its images
      // come from the state before this commit.
      if (journalled) aFlushList->WriteJournal(*aTrans);
      if (!(aTrans->btState & nxStateBit(tsSnapshot))) CountTrans(tcCommit);
      // Snapshot links are made only while a snapshot is active and the transaction spans two
      // files or more.
      if (bmActiveSnapShotCount > 0 && aTrans->btFiles.size() >= 2) LinkFilesForSnapShots(*aTrans);
      if (!aFlushList) {
        own = std::make_unique<TnxFlushList>();
        aFlushList = own.get();
      }
      for (const auto& bound : aTrans->btFiles) bound.bfFile->ReserveQueue(aTrans->btBlocks.size() + 1);
      // The loop relies on each Commit taking its block out of btBlocks; the assert checks that an
      // outermost commit never keeps a copy.
      while (!aTrans->btBlocks.empty()) {
        TnxReadOnlyBlock* block = aTrans->btBlocks.back();
        const bool committed = block->Commit(true, false);
        assert(committed && "an outermost commit left a copy");
        (void)committed;
      }
      level.tlModifiedBlocks.clear();
      aFlushList->Prepare(*aTrans, false);
    } else {
      if (!aIsWTCommit) {
        CountTrans(tcNestedCommit);
        // Each copy is committed with the parent's list given room for all of them first; files
        // bound at this level are rebound to the parent, so a later rollback of the parent unbinds
        // them.
        std::vector<TnxModifiedBlock*> copies = std::move(level.tlModifiedBlocks);
        level.tlModifiedBlocks.clear();
        level.tlPrev->tlModifiedBlocks.reserve(level.tlPrev->tlModifiedBlocks.size() + copies.size());
        for (TnxModifiedBlock* copy : copies) copy->ReadOnlyBlock().Commit(true, false);
        for (auto& bound : aTrans->btFiles)
          if (bound.bfLevel == &level) bound.bfLevel = level.tlPrev;
      }
    }
    SweepRetired();
    RemoveExcessBlocks(true, true);
  }
  // Only a flush list made here is flushed here, after the padlock is let go; a list the caller
  // passed is left for the caller to flush.
  if (own) own->Flush(false);
  FlushPendingWriteThrough();
}

void TnxBufferManager::RollbackTransaction(TnxBaseTransaction* aTrans) {
  if (!aTrans) return;
  {
    TnxPadlockGuard guard(bmPadlock);
    TnxBaseTransactionLevel& level = *aTrans->btTransLevelsTail;
    if (level.tlLevel > 0)
      CountTrans(tcNestedRollback);
    else if (!(aTrans->btState & nxStateBit(tsSnapshot)))
      CountTrans(tcRollback);
    RollbackTransactionLevel(level);
    EvictUnderPressure();
  }
  FlushPendingWriteThrough();
}

void TnxBufferManager::RollbackTransactionLevel(TnxBaseTransactionLevel& aTransLevel) {
  // Also called with bmPadlock already held, from RollbackTransaction; the guard here takes it
  // again.
  TnxPadlockGuard guard(bmPadlock);
  // The used-block counts the level set go with it.
  ViewsChange();
  TnxBaseTransaction& trans = aTransLevel.tlTransaction;
  std::vector<TnxModifiedBlock*> copies = std::move(aTransLevel.tlModifiedBlocks);
  aTransLevel.tlModifiedBlocks.clear();
  for (TnxModifiedBlock* copy : copies) copy->ReadOnlyBlock().RollbackTransLevel(aTransLevel);
  trans.UnbindFiles(aTransLevel.tlLevel == 0 ? nullptr : &aTransLevel);
  SweepRetired();
  if (aTransLevel.tlLevel == 0) RemoveExcessBlocks(true, true);
}

}  // namespace revurov
