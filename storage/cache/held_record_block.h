// The data block a walk read its last record from, kept for the next record
// that lies in the same block. A walk over an index visits many records of
// one block in a row; each would otherwise be a full fetch.
//
// The kept image answers only while neither the buffer manager's view
// count nor the transaction's copy count moved since it was fetched: every
// change of what a transaction sees of a block moves one of them, so an
// unchanged pair means a fetch now would hand out this same image.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "dictionary/engine_types.h"
#include "storage/cache/release_method.h"
#include "storage/storage_types.h"

namespace revurov {

class TnxBaseRecordEngine;
class TnxBaseTransaction;
class TnxBufferManager;
class TnxStaticRecordEngine;

class TnxHeldRecordBlock {
public:
  TnxHeldRecordBlock() = default;
  TnxHeldRecordBlock(const TnxHeldRecordBlock&) = delete;
  TnxHeldRecordBlock& operator=(const TnxHeldRecordBlock&) = delete;

  // Whether the kept image is what aOwner's fetch of aNumber would give now.
  // Inline: a walk asks it once per record.
  bool Answers(const void* aOwner, const TnxBaseTransaction* aTrans, TnxBlockNumber aNumber) const noexcept {
    return hrOwner && hrOwner == aOwner && hrTrans == aTrans && hrNumber == aNumber && hrGuard.Block() &&
           MarksUnchanged();
  }
  // Before a fetch into Guard(): nothing is kept until EndFetch, since a
  // failed fetch may leave a block there. The marks are read now, so that a
  // change during the fetch makes the next call fetch again.
  void BeginFetch(const TnxBufferManager& aBufferManager, const TnxBaseTransaction* aTrans) noexcept;
  // Keeps the fetched image, unless the guard has no pin of its own: an
  // image the thread's reuse scope lent may go at the scope's next fetch.
  void EndFetch(const void* aOwner, TnxBlockNumber aNumber) noexcept;
  TnxBlockGuard& Guard() noexcept { return hrGuard; }

  // A walk's next block, fetched while it still copies from this one, so
  // that the next image's lines are on their way before they are needed.
  // It was fetched after the marks were read, so the same check holds it.
  bool AheadAnswers(const void* aOwner, const TnxBaseTransaction* aTrans, TnxBlockNumber aNumber) const noexcept {
    return hrAheadOwner && hrAheadOwner == aOwner && hrTrans == aTrans && hrAheadNumber == aNumber &&
           hrAhead.Block() && MarksUnchanged();
  }
  // The block fetched ahead becomes the kept one.
  void TakeAhead() noexcept {
    hrGuard = std::move(hrAhead);
    hrOwner = std::exchange(hrAheadOwner, nullptr);
    hrNumber = hrAheadNumber;
  }
  // Where a fetch ahead goes: nothing is kept ahead until KeepAhead.
  TnxBlockGuard& BeginAhead() noexcept {
    hrAheadOwner = nullptr;
    return hrAhead;
  }
  // Keeps what the fetch into BeginAhead() gave, on the terms of EndFetch.
  void KeepAhead(const void* aOwner, TnxBlockNumber aNumber) noexcept {
    if (!hrAhead.ReleaseMethod().Self()) return;
    hrAheadOwner = aOwner;
    hrAheadNumber = aNumber;
  }
  void DropAhead() noexcept {
    hrAheadOwner = nullptr;
    hrAhead.Release();
  }

private:
  bool MarksUnchanged() const noexcept {
    return hrViewsCounter->load(std::memory_order_acquire) == hrViews &&
           (hrCopiesCounter ? hrCopiesCounter->load(std::memory_order_acquire) : 0) == hrCopies;
  }

  friend void nxReadRecordHeld(TnxBaseRecordEngine&, TnxBaseTransaction*, TnxRefNr, uint8_t*,
                               TnxHeldRecordBlock&);
  const TnxBaseRecordEngine* hrEngine = nullptr;  // the engine hrStatic was looked up for
  TnxStaticRecordEngine* hrStatic = nullptr;
  TnxBlockGuard hrGuard;
  // Read at BeginFetch, which any answering image went through: the
  // buffer manager's view count and the transaction's copy count (nil
  // without a transaction).
  const std::atomic<uint64_t>* hrViewsCounter = nullptr;
  const std::atomic<uint64_t>* hrCopiesCounter = nullptr;
  const void* hrOwner = nullptr;
  const TnxBaseTransaction* hrTrans = nullptr;
  TnxBlockNumber hrNumber = 0;
  uint64_t hrViews = 0;
  uint64_t hrCopies = 0;
  // Declared last: released before the kept block.
  TnxBlockGuard hrAhead;
  const void* hrAheadOwner = nullptr;
  TnxBlockNumber hrAheadNumber = 0;
};

// ReadRecord of aRecords, through aHeld where the engine can keep a block.
void nxReadRecordHeld(TnxBaseRecordEngine& aRecords, TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                      uint8_t* aRecData, TnxHeldRecordBlock& aHeld);

}  // namespace revurov
