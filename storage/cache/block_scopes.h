// The scopes a thread opens around a walk through the block cache: reading
// the blocks ahead of a run of misses, and keeping the blocks it fetched
// last for their next fetch.
#pragma once

#include <array>
#include <cstdint>

#include "storage/storage_types.h"

namespace revurov {

class TnxBaseTransaction;
class TnxBufferManager;
class TnxFileBlockCache;
struct TnxImagePins;

// A walk through files block after block on this thread (a cursor's batch
// read), on the stack around it. While one is open, a miss that goes on
// where the last reads of the file in a walk ended (a block or two stepped
// over) reads the blocks after it in the same call, once the walk has gone
// on for a few misses; the blocks read so are cached as its next misses
// would cache them. Outside of one, a miss reads its own block only.
// Scopes nest.
class TnxReadAheadScope {
public:
  TnxReadAheadScope() noexcept;
  ~TnxReadAheadScope();
  TnxReadAheadScope(const TnxReadAheadScope&) = delete;
  TnxReadAheadScope& operator=(const TnxReadAheadScope&) = delete;
};

// While one lives on a thread, the clean committed images that thread
// fetches from the buffer manager stay pinned by it (the last few of them),
// and fetching one of them again by the same transaction costs no padlock;
// so do the transaction's own copies at its current level, to read or to
// change. Meant for a walk that reads many records of one block in a row,
// or a run of inserts that changes the same few blocks again and again:
// open it around the walk, on the stack. A pointer handed out through it is good
// until its release method is called or the scope ends, whichever is first.
// Scopes nest; only the outermost one of a thread remembers.
class TnxBlockReuseScope {
public:
  explicit TnxBlockReuseScope(TnxBufferManager& aBufferManager) noexcept;
  ~TnxBlockReuseScope();
  TnxBlockReuseScope(const TnxBlockReuseScope&) = delete;
  TnxBlockReuseScope& operator=(const TnxBlockReuseScope&) = delete;

private:
  friend class TnxBufferManager;
  struct Entry {
    const TnxFileBlockCache* eCache = nullptr;
    const TnxBaseTransaction* eTrans = nullptr;
    TnxImagePins* ePins = nullptr;  // the scope's own pin; nil when free
    PnxBlock eImage = nullptr;
    // The owner's bmViews when it was pinned; for an own copy, the
    // transaction's btCopies.
    uint64_t eViews = 0;
    TnxBlockNumber eNumber = 0;
    bool eUsed = false;  // found below the used-block count then
    bool eOwn = false;   // eTrans's own copy, which it may change too
  };
  void Drop(Entry& aEntry) noexcept;
  TnxBufferManager* rsOwner;  // nil: an outer scope remembers
  std::array<Entry, 8> rsEntries{};
  uint32_t rsNext = 0;
  int64_t rsHits = 0;  // answered here, counted when the scope ends
};

}  // namespace revurov
