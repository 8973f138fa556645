// The heap every table uses: segments in data blocks ("NXHD") laid out by
// the block heap, and the data blocks that still have room tracked in a
// chain of management blocks ("NXHM") whose first number the owner's
// handler keeps in the file header. The management blocks are mirrored in
// memory with two orders of the tracked blocks, so choosing a block for a
// new segment reads only the chosen block.
//
// Contract:
// - Callers serialise the changes to one heap (one changing transaction
//   at a time); the engine takes no locks.
// - The mirror is loaded on first use and dropped by Rollback of any level
//   of a transaction that changed the heap; the next use reloads it.
// - Management blocks from disk are untrusted: a count above the entries a
//   block holds, an entry naming a block outside the file or tracked twice,
//   or a chain that loops gives 8962; a block of another kind or number
//   gives 15416, a number outside the file 15409. Nothing is changed then.
// - Data blocks with no segments left are deleted at once; blocks with
//   less than heCutoffSize bytes of room are not tracked.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "storage/engines/heap_engines.h"

namespace revurov {

REVUROV_EXCEPTION_CLASS(EnxCachedHeapEngineException, EnxBaseHeapEngineException);

// Offsets of a management block after the common header.
inline constexpr uint32_t nxhmNext = 16;
inline constexpr uint32_t nxhmCount = 20;
inline constexpr uint32_t nxhmEntries = 22;
inline constexpr uint32_t nxhmEntrySize = 6;

struct TnxHeapDataBlockInfo {
  uint32_t hdbiBlockNumber = 0;
  uint16_t hdbiFreeSpace = 0;
};

struct TnxHeapManagmentBlockInfo {
  uint32_t hmpiBlockNumber = 0;
  std::vector<TnxHeapDataBlockInfo> hmpiBlockInfos;
};

class TnxNonfragmentingBlockHeapEngine;

class TnxCachedHeapEngine final : public TnxBaseHeapEngine {
  REVUROV_REGISTERABLE_RECORD(TnxCachedHeapEngine, TnxBaseHeapEngine, TnxHeapEngineClass,
                              &TnxCachedHeapEngine::CreateFromDescriptor)

  TnxCachedHeapEngine(TnxBaseHeapDescriptor& aDescriptor, std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler,
                      TnxBlockAccess& aDataFile);
  ~TnxCachedHeapEngine() override;
  static std::unique_ptr<TnxBaseHeapEngine> CreateFromDescriptor(TnxBaseHeapDescriptor& aDescriptor,
                                                                 std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler,
                                                                 TnxBlockAccess& aDataFile);

  TnxHeapRef AllocSegment(TnxBaseTransaction& aTrans, std::span<const void* const> aPointers,
                          std::span<const uint16_t> aSizes) override;
  TnxHeapRef AllocSegmentEx(TnxBaseTransaction& aTrans, std::span<const void* const> aPointers,
                            std::span<const uint32_t> aSizes, uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                            uint16_t aItemSize, bool aNoSplit) override;
  TnxHeapRef ReAllocSegmentEx(TnxBaseTransaction& aTrans, PnxBlock aBlock, TnxSegmentRef aSegment,
                              std::span<const void* const> aPointers, std::span<const uint32_t> aSizes,
                              uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                              bool aNoSplit) override;
  uint8_t* GetSegment(TnxBaseTransaction* aTrans, TnxHeapRef aHeapRef, bool aMarkDirty, uint16_t& aSegmentSize,
                      PnxBlock& aBlock, TnxReleaseMethod& aReleaseMethod) override;
  PnxBlock ReadBlockHeap(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, bool aMarkDirty,
                         TnxReleaseMethod& aReleaseMethod) override;
  void Rollback(TnxBaseTransaction& aTrans) override;
  TnxBlockSignature SigDataBlock() const override;
  // Whether the heap's own fetch takes aBlock as its data block
  // aBlockNumber; it reports a block refused here as not a heap block.
  static bool IsDataBlock(const uint8_t* aBlock, TnxBlockNumber aBlockNumber) noexcept;
  void BlockHeapChanged(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                        uint16_t aRecoverableSpace) override;

  // Reads the management chain into the mirror (checked first).
  void LoadManagmentBlocks(TnxBaseTransaction* aTrans);

  uint16_t heMaxEntries = 0;
  uint16_t heCutoffSize = 40;
  bool heManagmentBlocksLoaded = false;
  std::vector<TnxHeapManagmentBlockInfo> heManagmentBlocks;
  uint16_t heFirstNonFullIndex = 0xFFFF;
  // Nodes of one size, used again newest first; the chunks they are cut
  // from go with the pool. A growing heap tracks one block more per new
  // block, and the general allocator cost more than the rest of tracking it.
  class TNodePool {
  public:
    TNodePool() = default;
    TNodePool(const TNodePool&) = delete;
    TNodePool& operator=(const TNodePool&) = delete;
    // Nodes of another size than the first one asked for come from the heap.
    void* Take(size_t aSize);
    void Give(void* aNode, size_t aSize) noexcept;

  private:
    static constexpr size_t kChunkNodes = 256;
    struct Free {
      Free* Next;
    };
    Free* npFree = nullptr;
    std::vector<std::unique_ptr<std::byte[]>> npChunks;
    size_t npCarved = kChunkNodes;  // of the last chunk
    size_t npSize = 0;              // set by the first Take
  };
  // Single nodes from a pool (none: the heap), the rest from the heap.
  template <class T>
  class TPoolAllocator {
  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    TPoolAllocator() noexcept = default;
    explicit TPoolAllocator(TNodePool* aPool) noexcept : paPool(aPool) {}
    template <class U>
    TPoolAllocator(const TPoolAllocator<U>& aOther) noexcept : paPool(aOther.paPool) {}
    T* allocate(size_t aCount) {
      if (paPool && aCount == 1) return static_cast<T*>(paPool->Take(sizeof(T)));
      return std::allocator<T>().allocate(aCount);
    }
    void deallocate(T* aNodes, size_t aCount) noexcept {
      if (paPool && aCount == 1)
        paPool->Give(aNodes, sizeof(T));
      else
        std::allocator<T>().deallocate(aNodes, aCount);
    }
    friend bool operator==(const TPoolAllocator& aLeft, const TPoolAllocator& aRight) noexcept {
      return aLeft.paPool == aRight.paPool;
    }
    TNodePool* paPool = nullptr;
  };
  TNodePool heNodePool;
  // Tracked block -> (management block index, entry index).
  using TByBlockNumber = std::map<uint32_t, std::pair<uint32_t, uint32_t>, std::less<uint32_t>,
                                  TPoolAllocator<std::pair<const uint32_t, std::pair<uint32_t, uint32_t>>>>;
  TByBlockNumber heByBlockNumber{TByBlockNumber::allocator_type(&heNodePool)};
  // The tracked blocks by (free space, block number), each with its node in
  // heByBlockNumber: the block chosen is the greatest, and finding its entry
  // by number again would walk the other tree. The greatest is held apart
  // from the tree: it is mostly the block being filled, whose room changes
  // at every allocation, and moving its node in the tree each time cost more
  // than the rest of the change.
  class TFreeSpaceOrder {
  public:
    using TKey = std::pair<uint16_t, uint32_t>;
    using TRef = TByBlockNumber::iterator;
    void Clear() noexcept;
    void Assign(std::map<TKey, TRef> aKeys);
    bool Empty() const noexcept { return !foTop; }
    // Not empty only.
    const TKey& Max() const noexcept { return *foTop; }
    TRef MaxRef() const noexcept { return foTopRef; }
    void Insert(TKey aKey, TRef aRef);
    void Erase(TKey aKey) noexcept;
    // aOld's block (its node aRef) now has aFree bytes of room.
    void Change(TKey aOld, uint16_t aFree, TRef aRef) {
      if (!ChangeTop(aOld, aFree)) ChangeBehind(aOld, aFree, aRef);
    }
    // Change when aOld is the greatest and stays so; false (nothing
    // changed) else.
    bool ChangeTop(TKey aOld, uint16_t aFree) noexcept {
      if (!foTop || *foTop != aOld || !(foRest.Empty() || foRestMax < TKey{aFree, aOld.second})) return false;
      foTop->first = aFree;
      return true;
    }
    // Read as the set of keys it stands for: its greatest key (null when
    // empty) and equality, also with such a set.
    const TKey* rbegin() const noexcept { return foTop ? &*foTop : nullptr; }
    friend bool operator==(const TFreeSpaceOrder& aLeft, const TFreeSpaceOrder& aRight) {
      return aLeft.foTop == aRight.foTop && aLeft.foRest.Keys() == aRight.foRest.Keys();
    }
    friend bool operator==(const TFreeSpaceOrder& aOrder, const std::set<TKey>& aKeys) {
      if (!aOrder.foTop) return aKeys.empty();
      std::vector<TKey> keys = aOrder.foRest.Keys();
      keys.push_back(*aOrder.foTop);
      return std::equal(keys.begin(), keys.end(), aKeys.begin(), aKeys.end());
    }

  private:
    // Change where the block is not, or no longer, the greatest.
    void ChangeBehind(TKey aOld, uint16_t aFree, TRef aRef);
    void PullTop() noexcept;
    // The tree's greatest, read at every change of the top: finding it in
    // the tree is a library call each time.
    void RestChanged() noexcept {
      if (!foRest.Empty()) foRestMax = foRest.Max();
    }
    // The keys behind the greatest, ordered: sorted runs of a few dozen,
    // the runs in order with each one's greatest key beside it. A block
    // falling behind lands anywhere among thousands of keys; a tree's walk
    // there missed the cache at most of its steps, a search of the runs'
    // greatest keys and of one run touches a few lines.
    class TRuns {
    public:
      bool Empty() const noexcept { return trCount == 0; }
      // Not empty only.
      TKey Max() const noexcept { return Unpack(trMax.back()); }
      void Clear() noexcept;
      // aKey must not be there.
      void Insert(TKey aKey, TRef aRef);
      // False when aKey is not there.
      bool Erase(TKey aKey) noexcept;
      // Not empty only.
      std::pair<TKey, TRef> PopMax() noexcept;
      std::vector<TKey> Keys() const;

    private:
      static constexpr uint32_t kRun = 64;
      struct Item {
        uint64_t Key;
        TRef Ref;
      };
      struct Run {
        uint32_t Count = 0;
        std::array<Item, kRun> Items;
      };
      static uint64_t Pack(TKey aKey) noexcept { return uint64_t{aKey.first} << 32 | aKey.second; }
      static TKey Unpack(uint64_t aKey) noexcept {
        return {static_cast<uint16_t>(aKey >> 32), static_cast<uint32_t>(aKey)};
      }
      // The first run whose greatest key is not below aKey (size: none).
      size_t RunFor(uint64_t aKey) const noexcept;
      void DropRun(size_t aRun) noexcept;
      std::vector<std::unique_ptr<Run>> trRuns;
      std::vector<uint64_t> trMax;
      size_t trCount = 0;
    };
    TRuns foRest;
    TKey foRestMax{};  // while foRest is not empty
    std::optional<TKey> foTop;
    TRef foTopRef{};
  };
  TFreeSpaceOrder heByFreeSpace;
  TnxBaseTransaction* heCurrentTrans = nullptr;

private:
  // The tracked blocks found last: allocations go to the few blocks with the
  // most room again and again, and a walk of the tree misses the cache at
  // every step. The first heRecentCount are valid; anything that erases from
  // or replaces heByBlockNumber forgets them (ForgetTracked).
  static constexpr uint32_t kRecentTracked = 4;
  std::array<TByBlockNumber::iterator, kRecentTracked> heRecentTracked{};
  std::array<uint32_t, kRecentTracked> heRecentNumbers{};
  uint32_t heRecentCount = 0;
  uint32_t heRecentNext = 0;
  void ForgetTracked() noexcept {
    heRecentCount = heRecentNext = 0;
    heHotEntry.Trans = nullptr;
  }
  TByBlockNumber::iterator FindTracked(uint32_t aBlockNumber);
  // The data blocks and management blocks last changed, their pins held by
  // the transaction (see TnxBaseTransaction::KeepBlock): good while it is
  // the same transaction and its Copies() has not moved on. Several data
  // blocks: near the end of a block, allocations go back and forth between
  // the fullest ones. First the data blocks' slots, then the maps'.
  struct TKeptBlock {
    const TnxBaseTransaction* Trans = nullptr;
    uint64_t Copies = 0;
    TnxBlockNumber Number = 0;
    PnxBlock Block = nullptr;
  };
  // The block filled last and where its entry lives, so that the next
  // allocation into it neither searches the kept slots nor the mirror.
  // Good while the transaction and its Copies() are the same, the blocks
  // are still kept (KeepBlock forgets one it lets go) and the mirror has
  // not been rearranged (ForgetTracked).
  struct THotData {
    const TnxBaseTransaction* Trans = nullptr;
    uint64_t Copies = 0;
    TnxBlockNumber Number = 0;
    PnxBlock Block = nullptr;
  };
  struct THotEntry {
    const TnxBaseTransaction* Trans = nullptr;
    uint64_t Copies = 0;
    TnxBlockNumber Number = 0;
    uint32_t Map = 0, Entry = 0;
    PnxBlock MapBlock = nullptr;
    TByBlockNumber::iterator Ref{};
  };
  THotData heHotData;
  THotEntry heHotEntry;
  static constexpr uint32_t kKeptData = 4;
  std::array<TKeptBlock, kKeptData + 2> heKept{};
  std::array<uint32_t, 2> heKeptNext{};
  PnxBlock KeptBlock(const TnxBaseTransaction& aTrans, TnxBlockNumber aBlockNumber, bool aMap) const noexcept;
  void KeepBlock(TnxBaseTransaction& aTrans, TnxBlockNumber aBlockNumber, bool aMap, PnxBlock aBlock,
                 TnxReleaseMethod& aReleaseMethod) noexcept;
  // Defined inline where it is used: mostly it answers a kept block.
  inline PnxBlock ReadHeapBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                                TnxReleaseMethod& aReleaseMethod, bool aMarkDirty, const TnxBlockSignature& aSignature,
                                bool aFromMirror = false);
  // ReadHeapBlock past the kept blocks: fetches, checks, keeps.
  PnxBlock FetchHeapBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, TnxReleaseMethod& aReleaseMethod,
                          bool aMarkDirty, const TnxBlockSignature& aSignature, bool aFromMirror, bool aKeep,
                          bool aMap);
  // The block heap when it is exactly the default one: called directly,
  // the allocation into the block being filled takes no indirect call, and
  // its change goes straight to BlockHeapChanged (the block heap's change
  // event, set by this engine, would call nothing else).
  TnxNonfragmentingBlockHeapEngine* heDefaultBlockHeap = nullptr;
  void EnsureLoaded(TnxBaseTransaction* aTrans) {
    if (!heManagmentBlocksLoaded) LoadManagmentBlocks(aTrans);
  }
  // AllocSegment into any block but the one being filled.
  TnxHeapRef AllocSegmentElsewhere(TnxBaseTransaction& aTrans, uint32_t aTotal, std::span<const void* const> aPointers,
                                   std::span<const uint16_t> aSizes);
  // Makes a segment of aTotal bytes in aBlock and copies the parts in.
  inline TnxHeapRef FillSegment(PnxBlock aBlock, uint32_t aTotal, std::span<const void* const> aPointers,
                                std::span<const uint16_t> aSizes);
  void DropMirror() noexcept;
  // What BlockHeapChanged does, defined inline where the allocation into
  // the block being filled calls it.
  inline void TrackChange(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                          uint16_t aRecoverableSpace);
  // BlockHeapChanged past the block being filled.
  void ChangeBlock(PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace);
  PnxBlock NewDataBlock(TnxBaseTransaction& aTrans, TnxReleaseMethod& aReleaseMethod);
  // The file header for change: the one kept from an earlier new block
  // while aTrans and its Copies() are the same (aTrans holds its pin),
  // else a fresh one, kept when aTrans takes its pin, else held in aOwn.
  TnxBaseFileHeaderAccess& NewBlockHeader(TnxBaseTransaction& aTrans, std::unique_ptr<TnxBaseFileHeaderAccess>& aOwn);
  std::unique_ptr<TnxBaseFileHeaderAccess> heNewHeader;
  const TnxBaseTransaction* heNewHeaderTrans = nullptr;
  uint64_t heNewHeaderCopies = 0;
  PnxBlock NewManagmentBlock(TnxBaseTransaction& aTrans, TnxReleaseMethod& aReleaseMethod);
  void DeleteDataBlock(TnxBaseTransaction& aTrans, PnxBlock aBlock);
  void FreeEmptyManagmentBlocks(TnxBaseTransaction& aTrans);
  // The block with the most room when it takes aTotal (or, splitting, at
  // least aMinSize, lowering aTotal); else a new block when one can hold
  // aMinSize (aTotal cut to a block); else no block.
  struct TTarget;
  void ChooseTarget(TnxBaseTransaction& aTrans, uint32_t& aTotal, uint16_t aMinSize, bool aNoSplit,
                    TTarget& aTarget);
  [[noreturn]] void RaiseDamagedMap(TnxBlockNumber aBlockNumber) const;
};

// Registers the engine as the heap family's "nx1xDefault".
void nxCachedHeapEngineStartup();
void nxCachedHeapEngineShutdown() noexcept;

}  // namespace revurov
