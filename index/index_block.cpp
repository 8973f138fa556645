/*
 * Reads an index node block through the block cache and checks it is one before handing it out;
 * the file-header overload only supplies the block access and used-block count.
 */
#include "index/index_block.h"

#include <cstring>
#include <utility>

#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/header_access.h"

namespace revurov {

using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU64;

PnxBlock nxReadIndexBlock(TnxBaseTransaction* aTrans, TnxBaseFileHeaderAccess& aFileHeader, int32_t aID,
                          bool aMarkDirty, TnxBlockNumber aBlockNumber, TnxReleaseMethod& aReleaseMethod) {
  return nxReadIndexBlock(aTrans, aFileHeader.BlockAccess(), aFileHeader.UsedBlocks(), aID, aMarkDirty, aBlockNumber,
                          aReleaseMethod);
}

PnxBlock nxReadIndexBlock(TnxBaseTransaction* aTrans, TnxBlockAccess& aAccess, uint32_t aUsedBlocks, int32_t aID,
                          bool aMarkDirty, TnxBlockNumber aBlockNumber, TnxReleaseMethod& aReleaseMethod) {
  // Block 0 and any number at or past the used-block count are refused: for a 10-block file only 1
  // to 9 pass.
  if (aBlockNumber == 0 || aBlockNumber >= aUsedBlocks)
    throw EnxBaseIndexEngineException(nxeInvalidBlockNumber,
                                      u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                      {aAccess.fiName(), aBlockNumber});
  // The guard releases the block if a check below raises.
  TnxBlockGuard guard;
  guard.Hold(aAccess.GetBlock(aTrans, aBlockNumber, aID, aMarkDirty, guard.ReleaseMethod()));
  PnxBlock block = guard.Block();
  // The first 4 bytes must be the signature and bytes 4 to 7 the block's own number.
  if (std::memcmp(block, nxIndexBlockSignature.data(), 4) != 0 || LoadU32(block + 4) != aBlockNumber)
    throw EnxBaseIndexEngineException(nxeNotAnIndexBlock,
                                      u"Block just read from file is not a valid index block [%s, block %d]",
                                      {aAccess.fiName(), aBlockNumber});
  if (aMarkDirty) StoreU64(block + nxihChangeCounter, LoadU64(block + nxihChangeCounter) + 1);
  // Ownership of the release moves to the caller and the guard is left empty, so the block stays
  // held after return.
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  return block;
}

}  // namespace revurov
