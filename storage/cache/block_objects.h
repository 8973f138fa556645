// The block objects of the block cache: the memory of one block image, the
// base of every cached object with its place in the cache lists, and the
// committed images, snapshot images, transaction copies and scratch blocks
// built on it. The buffer manager (buffer_manager.h) owns them all; its
// padlock guards them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "lowlevel/heap/memory_manager.h"
#include "storage/cache/cache_policy.h"
#include "storage/files.h"
#include "storage/storage_types.h"

namespace revurov {

class TnxBaseFile;
class TnxBaseTransaction;
class TnxBaseTransactionLevel;
class TnxBufferManager;
class TnxFlushList;
class TnxModifiedBlock;
class TnxReleaseMethod;
class TnxFileBlockCache;
struct TnxBlockLoad;

// 4 KB cache pages of each block size (its bytes: nxBlockSizeBytes).
inline constexpr std::array<int32_t, nxBlockSizeAllCount> nxBlockSizePages{1, 2, 4, 8, 16, 1024};

// The memory of one block image: a mapable block of the heap, mapped while
// it lives. Empty when default-made or moved from. Made for a buffer
// manager (padlock held), it comes from the manager's spare memory when
// there is some and goes back there when freed; its bytes are then those
// of an earlier image, so every maker writes the whole image.
class TnxBlockMemory {
public:
  TnxBlockMemory() = default;
  TnxBlockMemory(TnxBufferManager& aOwner, TnxBlockSizeAll aSize);
  // Moved-from and empty objects, several per cold read, leave without a call.
  ~TnxBlockMemory() {
    if (bmData || bmHandle) Free();
  }
  TnxBlockMemory(TnxBlockMemory&& aOther) noexcept;
  TnxBlockMemory& operator=(TnxBlockMemory&& aOther) noexcept;

  explicit operator bool() const noexcept { return bmData != nullptr; }
  uint8_t* Data() const noexcept { return bmData; }

private:
  friend class TnxBufferManager;
  friend class TnxBlockObject;
  void Free() noexcept;
  TnxMapableBlockHandle bmHandle = 0;
  TnxBufferManager* bmOwner = nullptr;
  TnxBlockSizeAll bmSize = mm::nxbs4k;
  // Last: a block object keeps it on the line of the other fields a hit reads.
  uint8_t* bmData = nullptr;
};

// The base of the cache's block objects: the image of one block size,
// mapped (boCacheBlock) or parked in the temporary store (boTempNum), and
// the object's place in the cache lists.
class TnxBlockObject : public TnxObject {
public:
  TnxBlockSizeAll BlockSizeAll() const noexcept { return boBlockSize; }
  // An image exists, mapped or parked.
  bool HasMemory() const noexcept { return boCacheBlock || boTempNum != kNoTempNum; }
  bool Parked() const noexcept { return boTempNum != kNoTempNum; }
  TnxCacheBlockState CacheState() const noexcept { return boCacheBlock ? cbsMapped : cbsStored; }
  uint32_t CacheHits(TnxCacheBlockState aState) const noexcept { return boBlockCacheHit[aState]; }
  uint32_t CacheEvictions(TnxCacheBlockState aState) const noexcept { return boBlockCacheEvict[aState]; }

  static constexpr uint32_t kNoTempNum = 0xFFFFFFFFu;

protected:
  TnxBlockObject(TnxBufferManager& aBufferManager, TnxBlockSizeAll aSize) noexcept
      : boBufferManager(aBufferManager), boBlockSize(aSize) {}
  ~TnxBlockObject() override;
  // Padlock held from here on.
  void SetCacheBlock(TnxBlockMemory aMemory, bool aCountIt = false) noexcept;
  void FreeCacheBlock(bool aCountIt = false) noexcept;
  // Maps a parked image first (which may raise).
  TnxBlockMemory TakeCacheBlock();
  // The image in memory, read back from the store when it was parked (the
  // store lets it go then); aCountIt counts a use. Nil without an image.
  uint8_t* MapImage(bool aCountIt);
  // Moves the image to the store: false when there is none, or the store
  // has no room or fails (the image then stays as it was).
  bool ParkImage();
  virtual TnxEvictResult CheckedEvict(bool aForce) = 0;
  // Padlock held, after CheckedEvict kept the object: true when it stays
  // unevictable until it is relinked or the temporary store changes, so
  // that passes need not ask again.
  virtual bool EvictionSettled() const noexcept = 0;
  // The temporary store has no room for an image of this size.
  bool StoreRefuses() const noexcept;

  // The fields are ordered for the cache hit (TnxReadOnlyBlock, whose
  // objects the heap places on 64-byte boundaries): what every hit reads
  // ends this class and shares one cache line with the start of the
  // subclass; the mapped list's links, which a pass that moves the object
  // needs, lie on the line before. Cold fields first.
  TnxBufferManager& boBufferManager;

private:
  uint32_t boBlockCacheEvict[nxCacheBlockStateCount] = {};

protected:
  uint32_t boTempNum = kNoTempNum;
  TnxBlockSizeAll boBlockSize;

private:
  friend class TnxBufferManager;
  // Relinks the object after its memory changed state or was used.
  void UpdateBlockList(bool aCountIt) noexcept;
  // The hit on a mapped image that stays in its resident list: counted and
  // marked referenced, not moved. False, with nothing done, when the use
  // needs the full relinking.
  bool UseMapped(TnxBufferManager& aOwner, bool aCountIt) noexcept;
  // Padlock held, in the resident list aState/aFreq: a referenced object
  // goes to the list's tail unreferenced (true), anything else stays.
  bool SecondChance(TnxCacheBlockState aState, bool aFreq) noexcept;
  void StopTracking(TnxCacheBlockState aState) noexcept;
  void Unlink(TnxCacheBlockState aState, bool aFreq, bool aResident) noexcept;
  void Append(TnxCacheBlockState aState, bool aFreq, bool aResident) noexcept;
  // Before the object leaves its place in a resident list.
  void LeaveScannedPart(TnxCacheBlockState aState, bool aFreq) noexcept;

  uint64_t boLinePad = 0;  // see above: moves the links onto their line
  TnxBlockObject* boBlockNext[nxCacheBlockStateCount] = {};
  TnxBlockObject* boBlockPrev[nxCacheBlockStateCount] = {};

protected:
  TnxBlockMemory boCacheBlock;

private:
  uint32_t boBlockCacheHit[nxCacheBlockStateCount] = {};
  // Used since it last went to the tail of its mapped resident list: the
  // pass that reaches it moves it back there instead of evicting it.
  bool boReferenced = false;
  TnxCacheBlockState boBlockState = cbsStored;
  bool boBlockFreqUse = false;
  uint8_t boBlockTracked = 0;  // states whose tracked list holds it
  TnxWasBulkLoaded boWasBulkLoaded = wblNo;

protected:
  // Read ahead with another block and not used since: its read counted as
  // the miss of its first use, which counts nothing more. On the hit line.
  bool boReadAhead = false;
  // Padlock held, the first use of an image read ahead: it goes where the
  // miss of this use would have put it, the tail of its resident list.
  void PlaceAtFirstUse(TnxBufferManager& aOwner) noexcept;

private:
  // In the owner's list of kept objects to ask again at the next pass.
  uint32_t boRecheckSlot = kNoTempNum;
};

// The holders of one committed image. A commit that replaces an image still
// held retires it together with this count; it is freed once the count is
// back at 0, so a reader's pointer outlives the commit.
class TnxReadOnlyBlock;

// Pins are only taken under the padlock, so taking one is a plain load and
// store; releasers count apart, without it, with the one locked instruction
// of a fetch. Both wrap; their difference is the count.
struct TnxImagePins {
  std::atomic<uint32_t> ipTaken{0};
  std::atomic<uint32_t> ipReleased{0};
  // Padlock held.
  void Take() noexcept { ipTaken.store(ipTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  // Padlock held: at 0 every holder's reads happened before this.
  int32_t Count() const noexcept {
    return static_cast<int32_t>(ipTaken.load(std::memory_order_relaxed) -
                                ipReleased.load(std::memory_order_acquire));
  }
};

// A committed image kept for the snapshot transactions that saw it, as
// long as one of them may still read it.
class TnxBlockSnapShot final : public TnxBlockObject {
public:
  TnxBlockSnapShot(TnxReadOnlyBlock& aBlock, const uint8_t* aImage, uint32_t aBytes);
  // Padlock held: reads a parked image back.
  PnxBlock Block() { return MapImage(true); }

protected:
  TnxEvictResult CheckedEvict(bool aForce) override;
  bool EvictionSettled() const noexcept override;

private:
  friend class TnxReadOnlyBlock;
  TnxReadOnlyBlock& bssReadOnlyBlock;
  int32_t bssLinkRefCount = 0;
};

// Snapshot transaction fsslTrans has read the file: from then on every
// commit of a block of the file keeps the old image for it.
struct TnxFileSnapShotLink {
  TnxFileBlockCache* fsslCache;
  uint32_t fsslFileCounter;
  uint32_t fsslUsedBlocks;
  TnxBaseTransaction* fsslTrans;
};

// The committed image of one block of one file, with the copies of the
// transaction that dirtied it (newest on top, one per level).
// The interface comes first so that its table pointer does not sit between
// the base's hit fields and this class's.
class TnxReadOnlyBlock final : public TnxQueuedBlock, public TnxBlockObject {
public:
  TnxReadOnlyBlock(TnxBufferManager& aBufferManager, TnxBaseFile& aFile, TnxBlockNumber aBlockNumber, bool aNew);
  ~TnxReadOnlyBlock() override;
  // Made only in aOwner's memory for block objects (padlock held), and
  // given back there when freed: see TnxBufferManager::TnxObjectMemory.
  static void* operator new(std::size_t aSize, TnxBufferManager& aOwner);
  static void operator delete(void* aMemory, TnxBufferManager& aOwner) noexcept;
  static void operator delete(TnxReadOnlyBlock* aBlock, std::destroying_delete_t) noexcept;

  TnxBlockNumber BlockNumber() const noexcept override { return robBlockNum; }
  TnxBaseFile& FileObject() const noexcept { return *robFile; }
  bool New() const noexcept { return robNew; }
  // Padlock held: pointers handed out and not yet released, those to
  // retired images included.
  int32_t RefCount() const noexcept {
    const int32_t current = robPins->Count();
    return robRetiredPins == 0 ? current : current + RetiredRefCount();
  }
  // Padlock held: a thread is reading the image from disk.
  bool Loading() const noexcept { return robLoading; }
  // Padlock held: a copy exists.
  bool Dirty() const noexcept { return robBlockListTail != nullptr; }
  TnxBaseTransaction* Trans() const noexcept { return robTrans; }

  // Padlock held once by the caller. The image as aTrans sees it: its own
  // newest copy when it dirtied the block (writable with aMarkDirty), else
  // the committed image; a new block reads as the shared zero block.
  // Raises what loading raises.
  PnxBlock Block(TnxBaseTransaction* aTrans, bool aMarkDirty, TnxReleaseMethod& aReleaseMethod);
  PnxBlock Block(TnxBaseTransaction* aTrans, TnxReleaseMethod& aReleaseMethod) {
    return Block(aTrans, false, aReleaseMethod);
  }
  // Padlock held once by the caller: reads the image unless it is in
  // memory or the block is new. Releases the padlock during the read.
  void CacheBlockNeeded();

  // Padlock held. Gives aTrans a copy at its current level.
  void MakeDirty(TnxBaseTransaction& aTrans);
  // Padlock held. Moves the newest copy one level out, or, at the
  // outermost level, makes it the committed image and queues it for
  // writing (answering true then).
  bool Commit(bool aForce, bool aIsWTCommit);
  // Padlock held. Drops the newest copy when it belongs to the current
  // level (Rollback) or to aLevel; a new block then left clean is freed.
  void Rollback();
  void RollbackTransLevel(TnxBaseTransactionLevel& aLevel);

  TnxLSN LastLSN() const noexcept override { return robLastLSN; }
  uint8_t* PinImage() override;
  void Unpin() noexcept override;
  std::vector<uint8_t>& EncryptionCookie() noexcept override { return robEncryptionCookie; }
  // Counts the block's entries in its file's queue: a block queued again
  // while a flush writes it stays unwritten until both are written.
  void SetUnwritten(bool aUnwritten) noexcept override;
  bool Unwritten() const noexcept { return robUnwritten.load(std::memory_order_acquire) > 0; }
  // Padlock held: a failed flush gives the committed image up; the next
  // read takes it from the file again, or, when snapshots keep older images,
  // from the newest of those.
  void RollbackUnwritten() override;
  // Padlock held: images kept for snapshot transactions.
  int32_t SnapShotCount() const noexcept {
    return robSnapShotImages ? static_cast<int32_t>(robSnapShotImages->robSnapShots.size()) : 0;
  }

protected:
  TnxEvictResult CheckedEvict(bool aForce) override;
  bool EvictionSettled() const noexcept override;

private:
  friend class TnxBufferManager;
  friend class TnxFileBlockCache;
  friend class TnxModifiedBlock;
  friend class TnxBlockSnapShot;
  friend class TnxBaseTransaction;
  friend class TnxFlushList;
  friend class TnxBlockReuseScope;
  static void Release(void* aSelf, PnxBlock& aBlock) noexcept;
  PnxBlock Pin(PnxBlock aImage, TnxReleaseMethod& aReleaseMethod) noexcept;
  // The committed image, or the zero block while the block has none.
  PnxBlock CommittedImage() const noexcept;
  int32_t RetiredRefCount() const noexcept;
  // A write-through commit while pointers are out: the committed image
  // becomes a copy of aCopy, which stays for the transaction.
  bool CommitKeepingCopy(TnxModifiedBlock& aCopy, TnxLSN aOldLSN);
  // The committed image gets aMemory; the one it had is retired while held.
  void ReplaceImage(TnxBlockMemory aMemory);
  void PopCopy() noexcept;
  // Frees the block when it is new and clean again.
  void DropIfNewAndClean() noexcept;
  void UnlinkFromTrans() noexcept;
  // Before a commit replaces the image: keeps it for every snapshot that
  // started reading the file since the block's last commit.
  void KeepImageForSnapShots();
  void DropSnapShotLink(uint32_t aID) noexcept;
  // The image kept for snapshot aID, nil when none.
  TnxBlockSnapShot* SnapShotLink(uint32_t aID) const noexcept {
    if (!robSnapShotImages) return nullptr;
    const std::vector<TnxBlockSnapShot*>& links = robSnapShotImages->robSnapShotLinks;
    return aID < links.size() ? links[aID] : nullptr;
  }

  // What every hit reads, on the line of the base's hit fields.
  // Pins of the current image: robOwnPins, or after a retire of those
  // robHeapPins; those of retired images are counted by the buffer
  // manager's list, robRetiredPins of them this block's.
  TnxImagePins* robPins;
  TnxBaseTransaction* robTrans = nullptr;
  TnxImagePins robOwnPins;
  std::unique_ptr<TnxImagePins> robHeapPins;
  TnxBaseFile* robFile;
  uint32_t robFileSlot = 0;  // in the owning file cache's block list
  TnxBlockNumber robBlockNum;
  TnxLSN robLastLSN = 0;
  bool robNew;
  bool robLoading = false;
  // The image was replaced during the running read, which is older then.
  bool robLoadOutdated = false;
  std::atomic<int32_t> robUnwritten{0};
  // Made with its manual event by the first thread that waits for the read,
  // so that a read nobody waits for costs no event. The waiters share it and
  // look the block up again afterwards instead of touching this object.
  std::shared_ptr<TnxBlockLoad> robLoad;
  std::vector<uint8_t> robEncryptionCookie;
  int32_t robRetiredPins = 0;
  uint32_t robTransSlot = 0;  // in the transaction's block list
  TnxImagePins* robFlushPins = nullptr;  // pinned by the running flush
  std::unique_ptr<TnxModifiedBlock> robBlockListTail;
  uint32_t robSnapShotCounter = 0;  // the file's counter at the last commit
  // Made with the first image a snapshot keeps: few blocks ever have one,
  // and without the lists the object takes a cache line less.
  struct SnapShots {
    std::vector<std::unique_ptr<TnxBlockSnapShot>> robSnapShots;  // oldest first
    std::vector<TnxBlockSnapShot*> robSnapShotLinks;              // by snapshot ID
  };
  std::unique_ptr<SnapShots> robSnapShotImages;
};

// One transaction level's copy of a block; it owns the copy of the next
// outer level below it.
class TnxModifiedBlock final : public TnxBlockObject {
public:
  TnxModifiedBlock(TnxReadOnlyBlock& aBlock, TnxBaseTransactionLevel& aLevel);
  ~TnxModifiedBlock() override;
  // Made only in aOwner's memory for copies (padlock held), and given back
  // there when freed: see TnxBufferManager::TnxObjectMemory.
  static void* operator new(std::size_t aSize, TnxBufferManager& aOwner);
  static void operator delete(void* aMemory, TnxBufferManager& aOwner) noexcept;
  static void operator delete(TnxModifiedBlock* aCopy, std::destroying_delete_t) noexcept;

  // A discarded copy reads as zeros; dirtied, it starts from zeros.
  PnxBlock mbGetBlock(bool aMarkDirty);
  void Discard() noexcept;
  // Raises the header format's error (8962) for a damaged image.
  void Validate();
  bool Discarded() const noexcept { return mbDiscarded; }
  TnxBaseTransactionLevel& TransLevel() const noexcept { return *mbTransLevel; }
  TnxReadOnlyBlock& ReadOnlyBlock() const noexcept { return mbReadOnlyBlock; }

protected:
  TnxEvictResult CheckedEvict(bool aForce) override;
  bool EvictionSettled() const noexcept override;

private:
  friend class TnxReadOnlyBlock;
  friend class TnxBufferManager;
  // Moves the copy to the list of the next outer level.
  void DecreaseTransLevel();
  void StampLSN() noexcept;

  TnxReadOnlyBlock& mbReadOnlyBlock;
  std::unique_ptr<TnxModifiedBlock> mbPrev;
  TnxBaseTransactionLevel* mbTransLevel;
  bool mbDiscarded = false;
};

// Block-sized work memory that belongs to no file.
class TnxScratchBlock final : public TnxBlockObject {
public:
  TnxScratchBlock(TnxBufferManager& aBufferManager, TnxBlockSizeAll aSize);

protected:
  TnxEvictResult CheckedEvict(bool aForce) override;
  bool EvictionSettled() const noexcept override;

private:
  friend class TnxBufferManager;
  uint32_t sbID = 0;  // tick count at creation
  int32_t sbRefCount = 0;
};

struct TnxScratchBlockHandle {
  TnxScratchBlock* sbhScratchBlock = nullptr;  // owned by the buffer manager
  uint32_t sbhID = 0;
};

}  // namespace revurov
