/*
 * Gives sub-engines block access to one logical file through the buffer manager that file is
 * attached to. Each fetch hands the manager's block to a guard first. When the file has a header
 * format, the block's ID is checked before its release method passes to the caller, so a refused
 * block is released rather than leaked. Header accessors come from the file's header format and
 * serve the password change and the transaction-scoped LSN.
 */
#include "storage/cache/block_access.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"
#include "storage/cache/buffer_manager.h"
#include "storage/file_header.h"
#include "storage/files.h"
#include "storage/header_access.h"

namespace revurov {

namespace {

// The constructor binds a reference to this result, so a detached file raises here rather than
// leaving a null reference.
TnxBufferManager& OwnerOf(const TnxBaseFile& aFile) {
  TnxBufferManager* owner = TnxBufferManager::OwnerOf(aFile);
  if (!owner)
    throw EnxBufferManagerException(nxeInvalidParameter, u"File \"%s\" is not attached to a buffer manager",
                                    {aFile.fiName});
  return *owner;
}

// The guarded block, its ID checked (a failed check releases it), handed
// over to the caller with its release method.
PnxBlock HandOverVerified(TnxBaseFile& aFile, TnxBlockGuard& aGuard, TnxBlockNumber aBlockNumber, int32_t aID,
                          TnxReleaseMethod& aReleaseMethod) {
  // A null block means nothing is held, and the caller's release method is left untouched.
  if (!aGuard.Block()) return nullptr;
  // If VerifyID throws, the guard still owns both the block and its release method, so unwinding
  // releases the block. Without a header format, no check is made.
  if (aFile.fiHeaderAccessFactory) aFile.fiHeaderAccessFactory->VerifyID(aGuard.Block(), aBlockNumber, aID);
  const PnxBlock block = aGuard.Block();
  // The guard is left with an empty release method, so only the caller releases the block from
  // here on.
  aReleaseMethod = std::exchange(aGuard.ReleaseMethod(), {});
  return block;
}

}  // namespace

// The header block of a logical file other than the root comes from the
// root header's sections, which its accessor reads; until then it is 0.
TnxBlockAccess::TnxBlockAccess(TnxBaseFile& aFile, TnxBlockAccess* aMain, std::u16string_view aBaseName,
                               int32_t aID)
    : baFile(aFile), baBufferManager(OwnerOf(aFile)), baID(aID), baMain(aMain), baBaseName(aBaseName) {}

PnxBlock TnxBlockAccess::GetBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, int32_t aID,
                                  bool aMarkDirty, TnxReleaseMethod& aReleaseMethod) {
  TnxBlockGuard guard;
  // The manager fills guard.ReleaseMethod() before Hold takes the block, so a failed check
  // afterwards finds both in the guard.
  guard.Hold(baBufferManager.GetBlock(baFile, aTrans, aBlockNumber, aMarkDirty, guard.ReleaseMethod()));
  return HandOverVerified(baFile, guard, aBlockNumber, aID, aReleaseMethod);
}

PnxBlock TnxBlockAccess::GetUsedBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber, int32_t aID,
                                      bool aMarkDirty, TnxReleaseMethod& aReleaseMethod) {
  TnxBlockGuard guard;
  // Same hand-over as GetBlock; the manager itself returns nil for a block number outside the used
  // count.
  guard.Hold(baBufferManager.GetUsedBlock(baFile, aTrans, aBlockNumber, aMarkDirty, guard.ReleaseMethod()));
  return HandOverVerified(baFile, guard, aBlockNumber, aID, aReleaseMethod);
}

void TnxBlockAccess::PrefetchBlocks(std::span<const TnxBlockNumber> aNumbers,
                                    std::span<const TnxBlockBytes> aBytes) {
  baBufferManager.PrefetchBlocks(baFile, aNumbers, aBytes);
}

void TnxBlockAccess::PinCachedBlocks(TnxBaseTransaction* aTrans, std::span<const TnxBlockNumber> aNumbers,
                                     int32_t aID, std::span<const TnxBlockBytes> aBytes,
                                     std::span<TnxBlockGuard> aBlocks, std::span<TnxBlockTrail> aTrails) {
  baBufferManager.PinCachedBlocks(baFile, aTrans, aNumbers, aBytes, aBlocks, aTrails);
  if (!baFile.fiHeaderAccessFactory) return;
  // Only indices present in both spans are checked; with 5 numbers and 3 guards, indices 0 to 2
  // are checked.
  const size_t count = std::min(aNumbers.size(), aBlocks.size());
  for (size_t i = 0; i < count; ++i) {
    // An empty guard was not pinned, and is left for the ordinary fetch.
    if (!aBlocks[i].Block()) continue;
    try {
      baFile.fiHeaderAccessFactory->VerifyID(aBlocks[i].Block(), aNumbers[i], aID);
    } catch (...) {
      // The ordinary fetch raises this again, where the caller expects it.
      aBlocks[i].Release();
    }
  }
}

bool TnxBlockAccess::ValidBlock(TnxBlockNumber aBlockNumber, TnxBaseTransaction* aTrans) const {
  // With 10 used blocks, numbers 1 to 9 pass, while 0 and 10 fail.
  return aBlockNumber != 0 && aBlockNumber < baBufferManager.UsedBlocks(baFile, aTrans);
}

std::unique_ptr<TnxBaseFileHeaderAccess> TnxBlockAccess::HeaderAccess(TnxBaseTransaction* aTrans, bool aMarkDirty) {
  if (!baFile.fiHeaderAccessFactory)
    throw EnxBufferManagerException(nxeInvalidParameter, u"File \"%s\" has no header format", {baFile.fiName});
  return baFile.fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, aMarkDirty, *this);
}

bool TnxBlockAccess::ValidBlock(TnxBlockNumber aBlockNumber, const TnxBaseFileHeaderAccess& aHeaderAccess) const {
  return aBlockNumber != 0 && aBlockNumber < aHeaderAccess.UsedBlocks();
}

void TnxBlockAccess::ChangePassword(TnxBaseTransaction& aTrans, std::u16string_view aNewPassword) {
  // Only the root logical file, whose ID is 0, may change the password.
  if (baID != 0)
    throw EnxBaseFileException(nxeCapabilityNotSupported, u"ChangePassword is only allowed for the root table");
  if (!baFile.fiEncryptionEngine)
    throw EnxBaseFileException(nxeCapabilityNotSupported,
                               u"ChangePassword is only supported for tables with an encryption engine");
  // The accessor is opened dirty because the change writes the header, and it is freed at the end
  // of this statement.
  HeaderAccess(&aTrans, true)->ChangePassword(aNewPassword);
}

TnxLSN TnxBlockAccess::CurrentLSN() const { return baBufferManager.FileLSN(baFile); }

TnxLSN TnxBlockAccess::CurrentLSN(TnxBaseTransaction* aTrans) {
  // Without a transaction, this falls back to the manager's LSN for the file.
  if (!aTrans) return CurrentLSN();
  return HeaderAccess(aTrans, false)->CurrentLSN();
}

const std::u16string& TnxBlockAccess::fiName() const noexcept { return baFile.fiName; }

uint32_t TnxBlockAccess::fiBlockSizeBytes() const noexcept { return baFile.fiBlockSizeBytes; }

}  // namespace revurov
