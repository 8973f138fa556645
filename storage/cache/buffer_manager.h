// The block cache of a server engine: every block of every attached table
// file is read through it, once, and then handed out from memory together
// with a release method.
//
// Contract:
// - One fast padlock guards all cache state: the files' block indexes, the
//   block objects, the in-use list, the counters, LSNs and snapshot IDs.
//   Disk reads run with it released; a thread that finds a block being
//   read waits on the load's manual event, also with it released. Whoever
//   holds the padlock through Lock() must not fetch blocks meanwhile.
// - A block is read from disk once while it stays cached. A read that
//   fails, or an image that its file's header format refuses (8962), is
//   dropped again: the reader and every thread that waited for that read
//   get the error, and the next access reads the block again.
// - Every pointer handed out comes with a release method that the caller
//   calls exactly once (see release_method.h); releasing runs without the
//   padlock. A block with pointers out stays in memory.
// - RemoveFile drops every cached block of the file; in debug builds it
//   aborts when one is still handed out or being read. A file is removed
//   before it is destroyed.
// - A transaction changes a block only on its own copy, one per level
//   (transactions.h); the outermost commit makes the copy the committed
//   image and queues it in its file. A committed image that readers still
//   hold is retired, not freed, until the last of them releases it.
// - A snapshot transaction that has read a file keeps seeing the file's
//   blocks as they were then; the old images live until it ends.
// - LSNs only grow: NextLSN issues the next one, writing it and attaching a
//   file only raise the current one. Snapshot IDs are reused lowest first.
// - Physical memory never exists here, so block memory is mapped or parked
//   in the temporary store, and nothing is bulk-loaded.
// - Eviction (cache_policy.cpp) keeps the mapped pages within the budget:
//   clean blocks nobody holds lose their memory (and, with nothing else to
//   keep, their object); copies, snapshot images, scratch blocks and the
//   images of in-memory files are parked in the temporary store. What is
//   handed out, being read, or committed but not yet written stays; so does
//   whatever the store has no room for, and the budget is exceeded then.
//   An unforced pass stops after 150 ms of work, and after a pass that freed
//   nothing the next unforced one waits 1000 ms (engine clock).
// - Eviction may park any transaction's copy that is not handed out; a
//   pointer from DirtyBlock is only good until the next call that may
//   evict. A copy of a write-through file that must go commits its whole
//   transaction through (at its outermost level); the thread that caused
//   it writes that commit out at the end of its call, without the padlock.
//   While the transaction has blocks handed out, only a call made for it
//   commits it through so; a pass on any other thread parks the copy
//   instead, since the owner may be writing into what it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/sync/padlock.h"
#include "storage/cache/block_objects.h"
#include "storage/cache/cache_policy.h"
#include "storage/cache/release_method.h"
#include "storage/files.h"
#include "storage/server_exceptions.h"
#include "storage/storage_types.h"

namespace revurov {

namespace platform {
class TStringList;
}

class TnxBaseTempStorage;
struct TnxReadAhead;
struct TnxTempStorageClass;

REVUROV_EXCEPTION_CLASS(EnxBufferManagerException, EnxServerException);

// The transaction counters of the statistics.
enum TnxTransCounter : uint8_t { tcCommit, tcRollback, tcNestedCommit, tcNestedRollback, tcDeadlock, tcCorrupted };
inline constexpr int nxTransCounterCount = tcCorrupted + 1;

class TnxBufferManager : public TnxObject {
public:
  explicit TnxBufferManager(std::u16string_view aTempDir);
  ~TnxBufferManager() override;
  // What ViewsChange has moved on to; equal values read before and after
  // mean no transaction's view of any block changed in between.
  uint64_t Views() const noexcept { return bmViews.load(std::memory_order_acquire); }
  // The counter Views reads, for a holder that checks it without this header.
  const std::atomic<uint64_t>& ViewsCounter() const noexcept { return bmViews; }
  // Moves on with Views except for a block evicted clean, which reads back
  // as it was: equal values mean every view still reads the same contents.
  // Taken before a read, it lets a reader keep what it read from a block
  // it has no copy of.
  uint64_t Contents() const noexcept { return bmContents.load(std::memory_order_acquire); }

  void Lock() { bmPadlock.Lock(); }
  bool TryLock() { return bmPadlock.TryLock(); }
  void Unlock() { bmPadlock.Unlock(); }

  // Attaches an opened file and hands out its header block: 0, or the
  // code of ReadHeader or of the encryption engine's password check. A
  // file attached already is not read again; its passwords are checked.
  uint32_t AddFile(TnxBaseFile& aFile, const std::vector<std::u16string>& aPasswords,
                   TnxReleaseMethod& aReleaseMethod, PnxBlock& aBlock, bool& aIsReadOnly);
  // aClosing: the file is closed next, so its access hint is not reset.
  void RemoveFile(TnxBaseFile& aFile, bool aClosing = false);
  // Block aBlockNumber of an attached file as aTrans reads it; valid until
  // the release method is called. A file not attached raises 9986.
  PnxBlock GetBlock(TnxBaseFile& aFile, TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                    TnxReleaseMethod& aReleaseMethod) {
    return GetBlock(aFile, aTrans, aBlockNumber, false, aReleaseMethod);
  }
  // With aMarkDirty, a copy that aTrans may change.
  PnxBlock GetBlock(TnxBaseFile& aFile, TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                    TnxReleaseMethod& aReleaseMethod);
  // GetBlock for a number below the used-block count as aTrans sees it
  // (block 0 excepted), both under one hold of the padlock; nil for any
  // other number, with nothing held.
  PnxBlock GetUsedBlock(TnxBaseFile& aFile, TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                        TnxReleaseMethod& aReleaseMethod);
  // Asks for the memory (block object, pin count, image) of those of aFile's
  // blocks that are in the cache, without taking or changing anything, so
  // that a caller about to take them pays their cache misses together.
  // aBytes[i], where given, are bytes of block aNumbers[i] the caller will
  // read next: asked for with its header, not after it.
  void PrefetchBlocks(const TnxBaseFile& aFile, std::span<const TnxBlockNumber> aNumbers,
                      std::span<const TnxBlockBytes> aBytes = {});
  // PrefetchBlocks, and under the same hold of the padlock pins into
  // aBlocks[i] each block aNumbers[i] that GetUsedBlock would hand out
  // from memory for a plain read by aTrans without more work (cached
  // committed image, number in use, nothing due around the hit). Every
  // other guard stays empty, for the caller to fetch the ordinary way.
  // The guards must be empty on entry; aBlocks is at least as long as
  // aNumbers. aTrails[i], where given, is set to the trail of each block
  // pinned, and left as it was for the others.
  void PinCachedBlocks(TnxBaseFile& aFile, const TnxBaseTransaction* aTrans, std::span<const TnxBlockNumber> aNumbers,
                       std::span<const TnxBlockBytes> aBytes, std::span<TnxBlockGuard> aBlocks,
                       std::span<TnxBlockTrail> aTrails = {});
  // A block new to the file (never read from disk), dirtied for aTrans
  // when one is given. Block 0 of a file not attached yet attaches it: the
  // header of a file being created (TnxBaseFile::AddHeader).
  PnxBlock AddBlock(TnxBaseFile& aFile, TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                    TnxReleaseMethod& aReleaseMethod);
  // Only for a cached block: dirties it for aTrans and hands back its copy
  // (released already; valid while the copy lives); otherwise leaves
  // aModifiableBlock alone.
  void DirtyBlock(TnxBaseFile& aFile, TnxBlockNumber aBlockNumber, TnxBaseTransaction& aTrans,
                  PnxBlock& aModifiableBlock);
  // Only for a cached block: dirties it and marks the copy discarded. A
  // discarded copy that reaches the outermost commit leaves the committed
  // image as it was and writes nothing.
  void DiscardBlock(TnxBaseFile& aFile, TnxBlockNumber aBlockNumber, TnxBaseTransaction& aTrans);

  // Ends the current level of aTrans: the outermost one commits and queues
  // the blocks for aFlushList (one made, flushed and freed here when nil);
  // a nested one moves its copies and files one level out.
  void CommitTransaction(TnxBaseTransaction* aTrans, TnxFlushList* aFlushList, bool aIsWTCommit);
  void RollbackTransaction(TnxBaseTransaction* aTrans);
  void RollbackTransactionLevel(TnxBaseTransactionLevel& aTransLevel);
  // The file's queued and unflushed blocks given back after a failed flush.
  void RollbackUnwritten(TnxBaseFile& aFile);
  // Committed images replaced while still held, not yet freed.
  int32_t RetiredImages();
  // Blocks of the file in the cache, block 0 included.
  int32_t CachedBlocks(const TnxBaseFile& aFile);
  // Freed copy and block objects whose memory is kept for the next ones.
  size_t KeptCopies();
  size_t KeptBlockObjects();
  // Pointers to the file's blocks not yet released.
  int32_t HandedOut(const TnxBaseFile& aFile);
  // Old images the file's blocks keep for snapshot transactions.
  int32_t SnapShotImages(const TnxBaseFile& aFile);
  // Threads waiting for the running read of a block.
  int32_t LoadWaiters(const TnxBaseFile& aFile, TnxBlockNumber aBlockNumber);
  // The buffer manager a file is attached to, nil when none.
  static TnxBufferManager* OwnerOf(const TnxBaseFile& aFile) noexcept;
  // The LSN of the file's header as last read or committed.
  TnxLSN FileLSN(const TnxBaseFile& aFile);
  // The file's used-block count, read under the padlock.
  uint32_t UsedBlocks(const TnxBaseFile& aFile);
  // The count as aTrans sees it: its own copy of the header when it has
  // changed it, else the committed one.
  uint32_t UsedBlocks(const TnxBaseFile& aFile, const TnxBaseTransaction* aTrans);

  TnxScratchBlockHandle CreateScratchBlock(TnxBlockSizeAll aSize);
  void* LockScratchBlock(TnxScratchBlockHandle aHandle);
  void UnlockScratchBlock(TnxScratchBlockHandle aHandle, void* aPointer);
  // A scratch block still locked raises 9986 and stays.
  void FreeScratchBlock(TnxScratchBlockHandle aHandle);

  // The RAM budget in MB: min(aMaxRAM, 80 % of physical memory), at least
  // 1; a value below 1 raises 9986. Resets the list targets.
  int32_t MaxRAM();
  void SetMaxRAM(int32_t aMaxRAM);
  // Bytes the process may still take beside the cache (an estimate, read
  // without the padlock).
  int64_t AvailableRAM();
  // The temporary store's size in MB; any value above 0 switches on a store
  // of the installed class (a failing one leaves none and raises). While
  // the store holds parked images it cannot be replaced (9986).
  int32_t TempStoreSize();
  void SetTempStoreSize(int32_t aSize);
  // Diagnostics: mapped pages in the resident lists, their target, and the
  // bytes parked in the store.
  int32_t ResidentPages();
  int32_t TargetPages();
  int64_t TempStoreInUse();
  // An eviction pass now: unforced as after a read, or forced as after a
  // commit (which ignores the back-off and the 150 ms bound).
  void EvictNow(bool aForce);

  TnxLSN CurrentLSN();
  TnxLSN NextLSN();
  void SetNextLSN(TnxLSN aLSN);

  // Transactions that may change files, each known by the LSN current when
  // it began (below every LSN it stamps): a caller asking what changed since
  // some point must still count on them. The key is given back once.
  TnxLSN RegisterWriter();
  void UnregisterWriter(TnxLSN aKey) noexcept;
  // The current LSN, or the lowest key of a writer still registered.
  TnxLSN OldestUnfinishedLSN();

  // The lowest free snapshot ID, now taken by aTrans.
  uint32_t RegisterSnapShot(TnxBaseTransaction& aTrans);
  void UnregisterSnapShot(uint32_t aID);
  int32_t ActiveSnapShotCount();
  size_t SnapShotFlagBytes();

  void CountTrans(TnxTransCounter aCounter);
  // Called by the file code without the padlock.
  void CountBlocksRead(int64_t aCount) noexcept { bmBlocksRead.fetch_add(aCount, std::memory_order_relaxed); }
  void CountBlocksWritten(int64_t aCount) noexcept {
    bmBlocksWritten.fetch_add(aCount, std::memory_order_relaxed);
  }

  static void GetStatsCaptions(platform::TStringList& aList);
  void GetStatsValues(platform::TStringList& aList);
  static void GetStatsValuesStatic(platform::TStringList& aList);

private:
  friend class TnxReadOnlyBlock;
  friend class TnxModifiedBlock;
  friend class TnxBlockObject;
  friend class TnxBaseTransaction;
  friend class TnxBaseTransactionLevel;
  friend class TnxFlushList;
  friend class TnxBlockMemory;
  friend class TnxBlockReuseScope;

  TnxFileBlockCache& Attached(const TnxBaseFile& aFile) const;
  // Padlock held once: the cached block, after waiting for a running load;
  // raises the error of a load that failed meanwhile.
  TnxReadOnlyBlock* FindBlock(TnxFileBlockCache& aCache, TnxBlockNumber aBlockNumber);
  // Padlock held, aBlock being read: waits for the read with the padlock
  // released. The block may be gone afterwards, the answer tells how the
  // read ended.
  std::shared_ptr<TnxBlockLoad> WaitForLoad(TnxReadOnlyBlock& aBlock);
  // Padlock held since the caller found no object of the block: the new
  // one, or the one made meanwhile when an eviction pass let the padlock go.
  // Without aEvict, the caller found eviction idle under this hold already.
  TnxReadOnlyBlock* CreateBlock(TnxFileBlockCache& aCache, TnxBlockNumber aBlockNumber, bool aNew,
                                bool aEvict = true);
  // aEvicted: clean, no copy or snapshot, so it reads back the same.
  void FreeBlock(TnxReadOnlyBlock& aBlock, bool aEvicted = false) noexcept;
  // Padlock held: the retired images of aBlock, which goes, forget it.
  void ForgetRetired(TnxReadOnlyBlock& aBlock) noexcept;
  // Padlock held: gives the file an empty block cache here.
  void AttachFile(TnxBaseFile& aFile);
  // Padlock held: forgets the file's (empty) block cache.
  void DetachFile(TnxBaseFile& aFile, bool aClosing = false) noexcept;
  // The file's read of the block, then its header format's check.
  void ReadValidBlock(TnxReadOnlyBlock& aBlock, uint8_t* aImage, std::vector<uint8_t>& aCookie);
  // Padlock held, aFirst about to be read: when its miss continues a run of
  // reads, the absent blocks after it are made, marked as being read and
  // given memory, to come with it in one read.
  void StartReadAhead(TnxReadOnlyBlock& aFirst, std::optional<TnxReadAhead>& aRun) noexcept;
  // ReadValidBlock for aFirst and the blocks of aAhead after it; only
  // aFirst's failure raises.
  void ReadValidRun(TnxReadOnlyBlock& aFirst, uint8_t* aImage, std::vector<uint8_t>& aCookie, TnxReadAhead& aAhead);
  // Padlock held: the blocks of aAhead take what was read for them, or go.
  void EndReadAhead(TnxReadAhead& aAhead) noexcept;
  // Padlock held, on a walk: ReadValidBlock for aFirst, with the blocks
  // StartReadAhead adds to it, the padlock released meanwhile; aFirst's
  // failure raises once the others have settled.
  void ReadWithRun(TnxReadOnlyBlock& aFirst, uint8_t* aImage, std::vector<uint8_t>& aCookie);
  TnxReadOnlyBlock* FindOrCreate(TnxBaseFile& aFile, TnxBlockNumber aBlockNumber, bool aNew);
  uint32_t LockedAddFile(TnxBaseFile& aFile, const std::vector<std::u16string>& aPasswords,
                         TnxReleaseMethod& aReleaseMethod, PnxBlock& aBlock, bool& aIsReadOnly);
  uint32_t LockedUsedBlocks(const TnxBaseFile& aFile, const TnxBaseTransaction* aTrans);
  // aUsed: the number was found below the used-block count. aAbsent: the
  // caller's QuietHit found no object of the block under this hold of the
  // padlock, with eviction idle.
  PnxBlock LockedGetBlock(TnxBaseFile& aFile, TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                          TnxReleaseMethod& aReleaseMethod, bool aUsed = false, bool aAbsent = false);
  // Padlock held: the committed image of a cached block that aTrans reads
  // as committed, pinned and counted as a hit. Nil, with nothing done, when
  // the read needs more: a load, aTrans's own copy, or (unless aRelink) a
  // relinking in the cache lists. *aAbsent, when given: no object of the
  // block was found.
  PnxBlock PinCachedImage(TnxFileBlockCache& aCache, const TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                          TnxReleaseMethod& aReleaseMethod, bool aUsed, bool aRelink,
                          bool* aAbsent = nullptr) noexcept;
  // Padlock held: the hit of a plain read when it leaves nothing for
  // LockedGetBlock to do around it (no retired image to sweep, no eviction
  // due); nil, with nothing done, otherwise. aAbsent is set when it looked
  // and found no object of the block.
  PnxBlock QuietHit(TnxBaseFile& aFile, const TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                    TnxReleaseMethod& aReleaseMethod, bool aUsed, bool& aAbsent) noexcept;
  // Padlock held: PrefetchBlocks.
  void LockedPrefetchBlocks(const TnxBaseFile& aFile, std::span<const TnxBlockNumber> aNumbers,
                            std::span<const TnxBlockBytes> aBytes) noexcept;
  // ---- cache policy (cache_policy.cpp) ----
  int32_t Resident(TnxCacheBlockState aState) const noexcept {
    return bmBlockListCount[aState][0][1] + bmBlockListCount[aState][1][1];
  }
  int32_t Target(TnxCacheBlockState aState) const noexcept { return bmMaxPages[aState][0] + bmMaxPages[aState][1]; }
  void ApplyBudget(const TnxCacheBudget& aBudget) noexcept;
  // The standard call: forced eviction under memory pressure only. True
  // when a pass ran, which may have let the padlock go meanwhile.
  bool StandardEviction();
  // Padlock held: StandardEviction would do nothing now (a 64-bit process
  // never runs short of address space).
  bool EvictionIdle() const noexcept { return bmWithinTargets && !LowOnMemory(); }
  // The memory manager says memory is short. Its probe is taken from its
  // table once: the table stays as long as the buffer manager, and a fetch
  // then touches none of the manager's pages to ask (none when it has no
  // probe, as this one).
  bool LowOnMemory() const noexcept { return bmLowOnMemory && bmLowOnMemory(); }
  bool OverAnyTarget() const noexcept;
  // Unforced, no pressure: every list over its target waits out a failed pass.
  bool BackingOff() const noexcept;
  void EvictUnderPressure();
  void RemoveExcessBlocks(bool aForceMapped, bool aForceAllocated);
  void RemoveExcessUsedBlocks(TnxCacheBlockState aState, bool aForce);
  void RemoveExcessTrackedBlocks(TnxCacheBlockState aState) noexcept;
  // Padlock held: the next pass walks every resident list from its head.
  void ForgetScannedParts() noexcept;
  struct TnxEvictScan;
  // Padlock held: a pass kept aBlock, the first object past the part.
  void KeepScanned(TnxEvictScan& aScan, TnxBlockObject& aBlock) noexcept;
  // Padlock held: forgets them when the store may have room now.
  void CheckScanStore() noexcept;
  // For one call on the calling thread: the transaction it works for, which
  // cannot be writing into the blocks it holds meanwhile.
  class TnxCallerTrans {
  public:
    explicit TnxCallerTrans(const TnxBaseTransaction* aTrans) noexcept;
    ~TnxCallerTrans();
    TnxCallerTrans(const TnxCallerTrans&) = delete;
    TnxCallerTrans& operator=(const TnxCallerTrans&) = delete;

  private:
    const TnxBaseTransaction* ctSaved;
  };
  // Padlock held: whether eviction may commit aTrans through now. A copy
  // that is handed out is copied by that commit, which is safe only on the
  // owner's own thread; elsewhere the owner may be writing into it.
  bool MayCommitThrough(const TnxBaseTransaction& aTrans) noexcept;
  // Padlock held: commits aTrans through at its outermost level; the
  // blocks are queued in aFlushList's files.
  void CommitWriteThrough(TnxBaseTransaction& aTrans, TnxFlushList& aFlushList);
  // From eviction: the commit is flushed by FlushPendingWriteThrough.
  void CommitWriteThroughPending(TnxBaseTransaction& aTrans);
  // Without the padlock: writes the write-through commits eviction made.
  void FlushPendingWriteThrough();
  // The same after handing out aBlock, which goes back when the flush fails.
  void FlushPendingWriteThrough(TnxReleaseMethod& aReleaseMethod, PnxBlock aBlock);

  // Padlock held: what some transaction sees of some block may change
  // now. Every such change moves bmViews on, under the padlock, before it
  // is released.
  void ViewsChange() noexcept {
    bmContents.store(bmContents.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    bmViews.store(bmViews.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Without the padlock: a fetch the thread's reuse scope answers.
  PnxBlock ReusedBlock(const TnxBaseFile& aFile, const TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                       bool aUsed, bool aMarkDirty, TnxReleaseMethod& aReleaseMethod) noexcept;
  // Padlock held: the thread's reuse scope pins the clean image too.
  void RememberBlock(TnxReadOnlyBlock& aBlock, const TnxBaseTransaction* aTrans, bool aUsed) noexcept;
  // Padlock held, after aTrans fetched the block: the scope remembers the
  // transaction's own copy when it may hand it out again.
  void RememberCopy(TnxReadOnlyBlock& aBlock, const TnxBaseTransaction& aTrans) noexcept;

  // Padlock held: frees the retired images nobody holds any more.
  void SweepRetired() noexcept;
  // Capacity reserved. aOwned owns aPins unless they are aBlock's own.
  void Retire(TnxBlockMemory aMemory, TnxReadOnlyBlock& aBlock, TnxImagePins& aPins,
              std::unique_ptr<TnxImagePins> aOwned) noexcept;
  // Padlock held.
  void CreateFileSnapShotLink(TnxFileBlockCache& aCache, TnxBaseTransaction& aTrans);
  void FreeSnapShotLinks(TnxBaseTransaction& aTrans) noexcept;
  // Makes every snapshot that has read one file of aTrans see them all as
  // they were before its commit.
  void LinkFilesForSnapShots(TnxBaseTransaction& aTrans);

  TnxPadlock bmPadlock{true};
  // Freed block memory kept for the next image of its size, as long as it
  // and the resident pages stay within the budget and memory is not short
  // (before every member that holds block memory, so that it outlives
  // them). Padlock held.
  struct TnxSpareBlock {
    TnxMapableBlockHandle sbHandle;
    uint8_t* sbData;
  };
  static constexpr int kSpareSizes = mm::nxbs64k + 1;
  std::vector<TnxSpareBlock> bmSpares[kSpareSizes];
  int32_t bmSparePages = 0;
  bool bmKeepSpares = true;
  bool TakeSpare(TnxBlockSizeAll aSize, TnxBlockMemory& aMemory) noexcept;
  bool KeepSpare(TnxBlockMemory& aMemory) noexcept;
  // Gives spare memory back to the heap until at most aPages are left.
  void TrimSpares(int32_t aPages) noexcept;
  // The memory of freed objects of one class, handed out again newest
  // first. A transaction that adds blocks makes a block object and a copy
  // per block; from the heap, each came from its pool's oldest free items,
  // out of cache. At most as many as the cache's target has pages (Give's
  // aMost), a few percent of the target's memory. Padlock held. Before
  // every member that holds block objects.
  class TnxObjectMemory {
  public:
    TnxObjectMemory() = default;
    TnxObjectMemory(const TnxObjectMemory&) = delete;
    TnxObjectMemory& operator=(const TnxObjectMemory&) = delete;
    ~TnxObjectMemory();
    void* Take(std::size_t aSize);
    void Give(void* aMemory, int32_t aMost) noexcept;
    // Gives memory back to the heap until at most aMost are kept.
    void Trim(int32_t aMost) noexcept;
    size_t Kept() const noexcept { return omFree.size(); }

  private:
    std::vector<void*> omFree;
  };
  TnxObjectMemory bmCopyMemory;
  TnxObjectMemory bmBlockObjectMemory;
  // Held by a journalled commit's flush list until its journal is removed.
  TnxPadlock bmJournalLock;
  int32_t bmMaxRAM = 0;
  // [state][frequently used][resident]; only mapped and allocated have lists.
  TnxBlockObject* bmBlockListHead[nxCacheBlockStateCount][2][2] = {};
  TnxBlockObject* bmBlockListTail[nxCacheBlockStateCount][2][2] = {};
  std::atomic<int32_t> bmBlockListCount[nxCacheBlockStateCount][2][2] = {};
  std::atomic<int32_t> bmMaxPages[nxCacheBlockStateCount][2] = {};
  // What eviction passes already found unevictable in each resident list
  // [state][frequently used]: the part from the head to esLast, where every
  // object is settled (EvictionSettled) or listed in esRecheck (in list
  // order, nil where one left), so a pass asks only those and what follows.
  // Before every member that holds block objects: they unlink themselves.
  struct TnxEvictScan {
    TnxBlockObject* esLast = nullptr;
    std::vector<TnxBlockObject*> esRecheck;
    size_t esHoles = 0;  // nil entries in esRecheck
    size_t esFirst = 0;  // every entry before it is nil
  };
  TnxEvictScan bmEvictScan[nxCacheBlockStateCount][2];
  // The store as the scanned parts were found: one that may have room
  // since (another size, or less in use) forgets them; so does a new store.
  int64_t bmScanStoreSize = 0;
  int64_t bmScanStoreInUse = 0;
  uint64_t bmLastCheckFailed[nxCacheBlockStateCount] = {};
  uint64_t bmChunkEmergency = 0;
  uint64_t bmPhysicalEmergency = 0;
  bool bmUseAllocated = false;
  bool bmEvicting = false;  // a pass runs: the calls it causes evict nothing
  // No list over its target when last checked, and no count or target
  // changed since.
  bool bmWithinTargets = false;
  bool (*const bmLowOnMemory)() noexcept = nxMemoryManagerFunctions().mmfIsLowOnMemory;
  // The transaction MayCommitThrough last refused, and bmViews then: a pass
  // over its copies asks once, not once per copy.
  const TnxBaseTransaction* bmRefusedTrans = nullptr;
  uint64_t bmRefusedViews = 0;
  std::vector<std::unique_ptr<TnxFlushList>> bmPendingFlushes;
  std::atomic<int32_t> bmPendingFlushCount{0};
  std::u16string bmTempDir;
  std::unique_ptr<TnxBaseTempStorage> bmTempStore;
  const TnxTempStorageClass* bmTempStoreClass = nullptr;  // of bmTempStore
  // [state][frequently used][bulk loaded]
  int64_t bmBlockCacheHit[nxCacheBlockStateCount][2][2] = {};
  int64_t bmBlockCacheEvict[nxCacheBlockStateCount][2][2] = {};
  int64_t bmTransCounts[nxTransCounterCount] = {};
  TnxLSN bmCurrentLSN = 0;
  std::vector<uint8_t> bmSnapShotFlags;
  std::vector<TnxBaseTransaction*> bmSnapShotTrans;
  int32_t bmActiveSnapShotCount = 0;
  std::multiset<TnxLSN> bmWriters;
  std::atomic<uint64_t> bmViews{0};
  std::atomic<uint64_t> bmContents{0};
  std::atomic<int64_t> bmBlocksRead{0};
  std::atomic<int64_t> bmBlocksWritten{0};
  std::vector<std::unique_ptr<TnxFileBlockCache>> bmFiles;
  std::vector<std::unique_ptr<TnxScratchBlock>> bmScratchBlocks;
  struct TnxRetiredImage {
    TnxBlockMemory riMemory;
    std::unique_ptr<TnxImagePins> riOwned;
    // Nil once the block went while its own pins were retired here: only a
    // caller that broke the release contract still holds them then.
    TnxImagePins* riPins;
    TnxReadOnlyBlock* riBlock;  // nil once the block is gone
  };
  std::vector<TnxRetiredImage> bmRetired;
};

inline bool TnxBlockObject::UseMapped(TnxBufferManager& aOwner, bool aCountIt) noexcept {
  // Read from the hit's line only (boBufferManager lies elsewhere).
  if (!boCacheBlock || boBlockState != cbsMapped || (boBlockTracked & (1u << cbsMapped)) ||
      (boBlockCacheHit[cbsMapped] >= nxCacheFrequentUse) != boBlockFreqUse)
    return false;
  // The last one in its list is not even counted.
  if (aOwner.bmBlockListTail[cbsMapped][boBlockFreqUse][1] == this) return true;
  if (aCountIt) {
    nxSaturatingInc(boBlockCacheHit[cbsMapped]);
    boWasBulkLoaded = wblNo;
  }
  // Moved only when a pass reaches it (SecondChance): a hit writes no links,
  // neither its own nor its neighbours' (three cache misses on a large
  // cache), and a skewed load still hits as an exact LRU.
  boReferenced = true;
  return true;
}

}  // namespace revurov
