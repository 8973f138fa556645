#include "storage/cache/held_record_block.h"

#include <typeinfo>

#include "storage/cache/buffer_manager.h"
#include "storage/engines/static_record_engine.h"
#include "storage/transactions.h"

namespace revurov {

void TnxHeldRecordBlock::BeginFetch(const TnxBufferManager& aBufferManager,
                                    const TnxBaseTransaction* aTrans) noexcept {
  hrOwner = nullptr;
  // Fetched under the marks read before: it must not outlive them.
  DropAhead();
  hrTrans = aTrans;
  hrViewsCounter = &aBufferManager.ViewsCounter();
  hrCopiesCounter = aTrans ? &aTrans->CopiesCounter() : nullptr;
  hrViews = hrViewsCounter->load(std::memory_order_acquire);
  hrCopies = hrCopiesCounter ? hrCopiesCounter->load(std::memory_order_acquire) : 0;
}

void TnxHeldRecordBlock::EndFetch(const void* aOwner, TnxBlockNumber aNumber) noexcept {
  if (!hrGuard.ReleaseMethod().Self()) return;
  hrOwner = aOwner;
  hrNumber = aNumber;
}

void nxReadRecordHeld(TnxBaseRecordEngine& aRecords, TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                      PnxRecordBuffer aRecData, TnxHeldRecordBlock& aHeld) {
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
