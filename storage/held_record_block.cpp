/*
 * Decides whether a record block kept from an earlier read may serve the next read, and routes
 * reads through it. BeginFetch records the buffer manager, the transaction and their change
 * counters with no owner set; EndFetch then names the owner and block, and Answers accepts a read
 * only while all of these still match. nxReadRecordHeld sends reads on a plain
 * TnxStaticRecordEngine to its held read path and every other engine to ReadRecord.
 */
#include "storage/held_record_block.h"

#include <typeinfo>

#include "storage/buffer_manager.h"
#include "storage/static_record_engine.h"
#include "storage/transactions.h"

namespace revurov {

namespace {

// With no transaction the count is 0, so it matches only another read without one.
uint64_t CopiesOf(const TnxBaseTransaction* aTrans) noexcept { return aTrans ? aTrans->Copies() : 0; }

}  // namespace

bool TnxHeldRecordBlock::Answers(const void* aOwner, const TnxBaseTransaction* aTrans,
                                 TnxBlockNumber aNumber) const noexcept {
  // A null owner never answers; a changed view count or copy count means the held block may be
  // stale.
  return hrOwner && hrOwner == aOwner && hrTrans == aTrans && hrNumber == aNumber && hrGuard.Block() &&
         hrBufferManager->Views() == hrViews && CopiesOf(aTrans) == hrCopies;
}

void TnxHeldRecordBlock::BeginFetch(const TnxBufferManager& aBufferManager,
                                    const TnxBaseTransaction* aTrans) noexcept {
  // The owner is cleared first, so Answers stays false until EndFetch succeeds.
  hrOwner = nullptr;
  hrBufferManager = &aBufferManager;
  hrTrans = aTrans;
  hrViews = aBufferManager.Views();
  hrCopies = CopiesOf(aTrans);
}

void TnxHeldRecordBlock::EndFetch(const void* aOwner, TnxBlockNumber aNumber) noexcept {
  // With no own release method in the guard, the owner stays null and nothing is reused.
  if (!hrGuard.ReleaseMethod().Self()) return;
  hrOwner = aOwner;
  hrNumber = aNumber;
}

void nxReadRecordHeld(TnxBaseRecordEngine& aRecords, TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                      PnxRecordBuffer aRecData, TnxHeldRecordBlock& aHeld) {
  // The exact-type test is redone only when the engine changes.
  if (aHeld.hrEngine != &aRecords) {
    aHeld.hrEngine = &aRecords;
    // Only the engine itself reads the kept block: a class of its own may
    // read records otherwise.
    aHeld.hrStatic = typeid(aRecords) == typeid(TnxStaticRecordEngine) ? static_cast<TnxStaticRecordEngine*>(&aRecords)
                                                                      : nullptr;
  }
  if (aHeld.hrStatic)
    aHeld.hrStatic->ReadRecordHeld(aTrans, aRefNr, aRecData, aHeld);
  else
    aRecords.ReadRecord(aTrans, aRefNr, aRecData);
}

}  // namespace revurov
