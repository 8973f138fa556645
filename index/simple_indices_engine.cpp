/*
 * Keeps each index's root, key count, page count and key length in an indices block, one per index
 * file. Each file's header has a 4-byte section holding that block's number. Built with a
 * transaction, the engine registers the sections, marks them as having no block, and adds every
 * index, creating each file's block on first use. Built without one, it checks that every index
 * finds its block and matching key length. ineHeaderSection records, per index, where the section
 * sits in its file's header. The header accessor reads and writes one index's entries through a
 * block it fetches once and keeps.
 */
#include "index/simple_indices_engine.h"

#include <cstring>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/header_access.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU16;
using platform::StoreU32;
using platform::StoreU64;

namespace {

// A section value meaning the file has no indices block yet.
constexpr uint32_t kNoIndicesBlock = 0xFFFFFFFF;

[[noreturn]] void RaiseCorruptHeader() {
  throw EnxSimpleIndicesEngineException(nxeCorruptHeader, u"Corrupt table/index header.");
}

// Empties entry n in all four arrays: the two counts and the key length become 0 and the root
// becomes nxNoNode.
void ClearEntry(PnxBlock aBlock, int32_t n) {
  StoreU16(aBlock + nxihIndexKeyLen + 2 * n, 0);
  StoreU32(aBlock + nxihIndexKeyCount + 4 * n, 0);
  StoreU32(aBlock + nxihIndexRoot + 4 * n, nxNoNode);
  StoreU32(aBlock + nxihIndexPageCount + 4 * n, 0);
}

}  // namespace

TnxSimpleIndicesEngine::TnxSimpleIndicesEngine(const TnxSubEngineArgs& aArgs) : TnxBaseIndicesEngine(aArgs) {
  const auto& args = static_cast<const TnxIndicesEngineArgs&>(aArgs);
  // One section offset per index, filled in by IndexAdded or CheckIndex.
  ineHeaderSection.assign(static_cast<size_t>(Descriptor().IndexCount()), 0);
  const std::string& section = Descriptor().HeaderSection();
  if (args.Trans) {
    for (TnxBlockAccess* file : *args.Files) {
      auto header = file->HeaderAccess(args.Trans, true);
      const uint16_t at = header->RegisterHeaderSection(section, 4, true, args.AddToExisting);
      // Starting from the sentinel makes the first IndexAdded for this file build its indices
      // block.
      StoreU32(header->Header() + at, kNoIndicesBlock);
    }
  }
  biseCreateIndices();
  // With a transaction each index gets an entry; without one the table is being opened and each
  // index is verified.
  for (int32_t i = 0; i < IndexCount(); ++i) {
    if (args.Trans)
      IndexAdded(*args.Trans, i);
    else
      CheckIndex(i);
  }
}

void TnxSimpleIndicesEngine::CheckIndex(int32_t aIndex) {
  TnxBaseIndexEngine& index = Indices(aIndex);
  auto header = index.IndexFile().HeaderAccess(nullptr, false);
  const uint16_t at = header->RegisterHeaderSection(Descriptor().HeaderSection(), 4, false, false);
  ineHeaderSection[static_cast<size_t>(aIndex)] = at;
  const uint32_t blockNumber = LoadU32(header->Header() + at);
  // A file that never got an indices block cannot serve an index being opened.
  if (blockNumber == kNoIndicesBlock) RaiseCorruptHeader();
  TnxBlockGuard block;
  block.Hold(nxReadIndexBlock(nullptr, *header, bseID, false, blockNumber, block.ReleaseMethod()));
  // The stored key length must match the key engine's. A mismatch means the block does not
  // describe this index.
  if (LoadU16(block.Block() + nxihIndexKeyLen + 2 * aIndex) != index.KeyEngine().KeyLength()) RaiseCorruptHeader();
}

void TnxSimpleIndicesEngine::IndexAdded(TnxBaseTransaction& aTrans, int32_t aIndex) {
  TnxBaseIndexEngine& index = Indices(aIndex);
  auto header = index.IndexFile().HeaderAccess(&aTrans, true);
  // Grows the vector for an index numbered beyond the current count.
  if (ineHeaderSection.size() < static_cast<size_t>(aIndex) + 1) ineHeaderSection.resize(static_cast<size_t>(aIndex) + 1);
  const uint16_t at = header->RegisterHeaderSection(Descriptor().HeaderSection(), 4, false, false);
  ineHeaderSection[static_cast<size_t>(aIndex)] = at;
  uint32_t blockNumber = LoadU32(header->Header() + at);
  // Only the first index added to a file creates its block.
  if (blockNumber == kNoIndicesBlock) {
    TnxBlockGuard block;
    block.Hold(header->GetNewBlock(aTrans, bseID, block.ReleaseMethod()));
    PnxBlock b = block.Block();
    // The block's own number is taken from offset 4 of the fresh block, which is what the header
    // section will point at.
    blockNumber = LoadU32(b + 4);
    std::memcpy(b, nxIndexBlockSignature.data(), 4);
    // Zeroes everything from the change counter up to the end of the arrays before the node kind
    // and the cleared entries are set.
    std::memset(b + nxihChangeCounter, 0, nxihIndicesEnd - nxihChangeCounter);
    b[nxihNodeKind] = nxnkIndices;
    for (int32_t n = 0; n < nxMaxIndices; ++n) ClearEntry(b, n);
    StoreU32(header->Header() + at, blockNumber);
  }
  TnxBlockGuard block;
  block.Hold(nxReadIndexBlock(&aTrans, *header, bseID, true, blockNumber, block.ReleaseMethod()));
  // Only key length and root are written. The counts stay as ClearEntry or the removal shift left
  // them.
  StoreU16(block.Block() + nxihIndexKeyLen + 2 * aIndex, index.KeyEngine().KeyLength());
  StoreU32(block.Block() + nxihIndexRoot + 4 * aIndex, nxNoNode);
}

// Removes the index's entry from every file that has an indices block, so later indices keep index
// n reading entry n.
void TnxSimpleIndicesEngine::IndexRemoved(TnxBaseTransaction& aTrans, int32_t aIndex) {
  for (int32_t f = 0; f < FileCount(); ++f) {
    auto header = Files(f).HeaderAccess(&aTrans, true);
    const uint16_t at = header->RegisterHeaderSection(Descriptor().HeaderSection(), 4, false, false);
    const uint32_t blockNumber = LoadU32(header->Header() + at);
    if (blockNumber == kNoIndicesBlock) continue;
    TnxBlockGuard block;
    block.Hold(nxReadIndexBlock(&aTrans, *header, bseID, true, blockNumber, block.ReleaseMethod()));
    PnxBlock b = block.Block();
    // Shifts an array's entries after aIndex down one. With aIndex 2, entries 3 to nxMaxIndices -
    // 1 move to 2 onward, which is aWidth × (nxMaxIndices - 3) bytes.
    const auto moveDown = [&](uint32_t aArray, uint32_t aWidth) {
      std::memmove(b + aArray + aWidth * aIndex, b + aArray + aWidth * (aIndex + 1),
                   aWidth * (nxMaxIndices - 1 - aIndex));
    };
    moveDown(nxihIndexKeyLen, 2);
    moveDown(nxihIndexKeyCount, 4);
    moveDown(nxihIndexRoot, 4);
    moveDown(nxihIndexPageCount, 4);
    // The top entry, now a copy of its neighbour, is reset to empty.
    ClearEntry(b, nxMaxIndices - 1);
  }
  // Keeps ineHeaderSection indexed the same way as the renumbered indices.
  if (static_cast<size_t>(aIndex) < ineHeaderSection.size()) ineHeaderSection.erase(ineHeaderSection.begin() + aIndex);
}

std::unique_ptr<TnxBaseIndexHeaderAccess> TnxSimpleIndicesEngine::CreateHeaderAccess(
    TnxBaseTransaction* aTrans, bool aMarkFileDirty, bool aMarkIndexDirty, int32_t aFieldCount, int32_t aPartialLen,
    TnxBaseIndexEngine& aIndex) {
  // Gives the accessor the section offset recorded for this index's file, so it can find the
  // indices block without registering again.
  return std::make_unique<TnxSimpleIndicesHeaderAccess>(aTrans, aMarkFileDirty, aMarkIndexDirty, aFieldCount,
                                                        aPartialLen, aIndex, HeaderSection(aIndex.IndexNumber()));
}

// ---- header access ----

TnxSimpleIndicesHeaderAccess::TnxSimpleIndicesHeaderAccess(TnxBaseTransaction* aTrans, bool aMarkFileDirty,
                                                           bool aMarkIndexDirty, int32_t aFieldCount,
                                                           int32_t aPartialLen, TnxBaseIndexEngine& aIndex,
                                                           uint16_t aHeaderSection)
    : TnxBaseIndexHeaderAccess(aTrans, aMarkFileDirty, aMarkIndexDirty, aFieldCount, aPartialLen, aIndex),
      haHeaderSection(aHeaderSection) {}

// The first call fetches the indices block through the header section and holds it. Later calls
// reuse it.
PnxBlock TnxSimpleIndicesHeaderAccess::InxBlock() {
  if (!haInxBlock) {
    TnxBaseFileHeaderAccess& header = FileHeader();
    const uint32_t blockNumber = LoadU32(header.Header() + haHeaderSection);
    haInxBlock.Hold(
        nxReadIndexBlock(bhaTrans, header, bhaID, bhaIndexMarkDirty, blockNumber, haInxBlock.ReleaseMethod()));
  } else if (haRenewed && bhaIndexMarkDirty) {
    // What the fetch for change would have done: the stored counter does
    // not depend on whether the accessor was kept.
    StoreU64(haInxBlock.Block() + nxihChangeCounter, LoadU64(haInxBlock.Block() + nxihChangeCounter) + 1);
  }
  // Cleared, so only the first use after Renew bumps the counter.
  haRenewed = false;
  return haInxBlock.Block();
}

bool TnxSimpleIndicesHeaderAccess::Renew() {
  // Marks a held block for the bump in InxBlock; with nothing held the next fetch does it itself.
  // Renewal never fails here.
  haRenewed = static_cast<bool>(haInxBlock);
  return true;
}

// Reads only the 4-byte arrays; the 2-byte key length array is not reached through this accessor.
uint32_t TnxSimpleIndicesHeaderAccess::Entry(uint32_t aArray) {
  return LoadU32(InxBlock() + aArray + 4 * bhaIndex.IndexNumber());
}

void TnxSimpleIndicesHeaderAccess::SetEntry(uint32_t aArray, uint32_t aValue) {
  StoreU32(InxBlock() + aArray + 4 * bhaIndex.IndexNumber(), aValue);
}

// The 64-bit value at offset 8 of the indices block.
TnxLSN TnxSimpleIndicesHeaderAccess::GetIndexLSN() { return LoadU64(InxBlock() + 8); }

// Registers this engine under the default indices engine name.
void nxSimpleIndicesEngineStartup() { TnxSimpleIndicesEngine::ClassInfo().Register(nxDefaultIndexEngine); }

void nxSimpleIndicesEngineShutdown() noexcept { TnxSimpleIndicesEngine::ClassInfo().Unregister(); }

}  // namespace revurov
