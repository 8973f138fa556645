/*
 * Stores fixed-length records in chains of data blocks, each block holding N equal slots, a
 * per-slot in-use bitmap and a free-slot list kept in the unused slots themselves. A header
 * section in the file header holds the first and last block of a doubly linked chain of all data
 * blocks, the head of a singly linked list of blocks that still have free slots, and counts of
 * records and free slots. Adding takes a slot from the block at the free-list head, or appends a
 * new block when there is none. Deleting returns the slot to its block and puts a formerly full
 * block back on the free list. Reads, scans, record numbering and recovery walk the block chain
 * and use the bitmap to find used slots.
 */
#include "storage/engines/static_record_engine.h"

#include <cstring>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/cache/block_reuse_bypass.h"
#include "storage/cache/held_record_block.h"
#include "storage/deadline.h"
#include "storage/files.h"
#include "storage/header_access.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;

namespace {

// Blocks the transaction added are not in the committed count yet; the
// count only grows, so the header is asked only above it.
bool StaticRecordEngineValidInTrans(TnxBlockAccess& aAccess, TnxBlockNumber aBlock, TnxBaseTransaction* aTrans) {
  if (aAccess.ValidBlock(aBlock, aTrans)) return true;
  return aBlock != 0 && aTrans && aAccess.ValidBlock(aBlock, *aAccess.HeaderAccess(aTrans, false));
}

// Every data block starts with these four bytes, followed by its own block number at offset 4.
// reNewDataBlock writes them, and reGetDataBlock and RecoverIterate check them.
constexpr TnxBlockSignature kStaticRecordEngineDataBlockSig{'N', 'X', 'D', 'H'};

// A ref number packs a block number and a 1-based slot. SlotOf keeps the low 32 bits of the 64-bit
// value.
TnxBlockNumber BlockOf(TnxRefNr aRefNr) noexcept { return nxRefNrBlock(aRefNr); }
uint32_t SlotOf(TnxRefNr aRefNr) noexcept { return static_cast<uint32_t>(uint64_t(aRefNr)); }

// Gives null for an absent or inactive filter, so each scan needs only one null test to decide
// whether to filter.
TnxBaseFilterEngine* StaticRecordEngineActiveFilter(TnxBaseFilterEngine* aFilter) {
  return aFilter && aFilter->GetActive() ? aFilter : nullptr;
}

// Scans test the deadline every thousand slots (at 2, 1002, ...) and
// before each block.
// The data dictionary at the root of a descriptor's tree, or null.
TnxDataDictionary* StaticRecordEngineRootDictionary(TnxPersistent* aItem) {
  // Climbs DirectParent links until it reaches a dictionary. It stops with null at the first item
  // that is not a dictionary item.
  for (TnxPersistent* p = aItem; p;) {
    if (auto* dict = dynamic_cast<TnxDataDictionary*>(p)) return dict;
    auto* item = dynamic_cast<TnxDictionaryItem*>(p);
    p = item ? item->DirectParent() : nullptr;
  }
  return nullptr;
}

inline void SlotTick(uint32_t& aCounter) {
  if (++aCounter % 1000 == 2) nxCheckTimeout();
}

}  // namespace

// Each record needs its length in bytes plus one bitmap bit, so N is the largest count that fits
// after the fixed block fields. The slot length is then shrunk toward an aligned value that still
// holds the record. Example: 1000 bytes past the bitmap offset and length 100 give N = 8000/801 =
// 9, a bitmap of 2 bytes, s = 998/9 = 110, then 108 and 104 (96 would be too small). Records are
// packed at the end of the block, with the first at the usable size minus 936.
TnxStaticRecordGeometry nxStaticRecordGeometry(uint32_t aUsableSize, uint16_t aRecordLength) noexcept {
  TnxStaticRecordGeometry g;
  // A zero length, or no room past the fixed fields, leaves the geometry at its defaults. The
  // constructor reads that as a record that does not fit.
  if (aRecordLength == 0 || aUsableSize <= nxrbBitmap) return g;
  const uint32_t n = ((aUsableSize - nxrbBitmap) * 8) / (8 * uint32_t{aRecordLength} + 1);
  // Slot numbers and counts are stored as 16-bit values, so more than 65535 slots cannot be
  // addressed.
  if (n == 0 || n > UINT16_MAX) return g;
  const uint32_t b = (n + 7) / 8;
  auto s = static_cast<uint16_t>((aUsableSize - b - nxrbBitmap) / n);
  // Clears bits from the lowest upward and stops at the first clearing that would drop below the
  // record length.
  for (int k = 0; k < 16; ++k) {
    const auto cleared = static_cast<uint16_t>(s & ~(1u << k));
    if (cleared < aRecordLength) break;
    s = cleared;
  }
  g.RecsPerBlock = static_cast<uint16_t>(n);
  g.InUseArraySize = static_cast<uint16_t>(b);
  g.RecordLength = s;
  g.FirstRecordOffset = static_cast<uint16_t>(aUsableSize - uint32_t{s} * n);
  return g;
}

TnxStaticRecordEngine::TnxStaticRecordEngine(const TnxSubEngineArgs& aArgs) : TnxBaseRecordEngine(aArgs) {
  auto& descriptor = *static_cast<TnxBaseRecordDescriptor*>(aArgs.Descriptor);
  TnxDataDictionary* dict = StaticRecordEngineRootDictionary(&descriptor);
  // True only when a root dictionary exists and its header signature matches this value.
  reFileIsV1 = dict && dict->HeaderSignature() == TnxBlockSignature{'N', 'X', '!', '1'};
  const TnxStaticRecordGeometry g = nxStaticRecordGeometry(breDataFile.fiBlockSizeBytes(), breRecordLength);
  // Below 2 bytes a record is refused, because a free slot keeps its 16-bit free-list link in its
  // first two bytes.
  if (g.RecsPerBlock == 0 || breRecordLength < 2)
    throw EnxStaticRecordEngineException(nxeRecordTooLarge, u"Maximum record size has been exceeded");
  reRecsPerBlock = g.RecsPerBlock;
  reInUseArraySize = g.InUseArraySize;
  reRecordLength = g.RecordLength;
  reFirstRecordOffset = g.FirstRecordOffset;
  // With a transaction, the header is opened for change and the section is registered as new.
  auto header = breDataFile.HeaderAccess(aArgs.Trans, aArgs.Trans != nullptr);
  reHeaderSection =
      header->RegisterHeaderSection(descriptor.HeaderSection(), nxrsSectionSize, aArgs.Trans != nullptr, false);
  // A new section starts all zero: no first, last or free-head block and no records or free slots.
  // This satisfies CheckInvariant.
  if (aArgs.Trans) std::memset(header->Header() + reHeaderSection, 0, nxrsSectionSize);
  reDeleteBlocks = false;
}

void TnxStaticRecordEngine::CheckValidDescriptor(TnxDictionaryItem& aDescriptor) {
  auto& table = dynamic_cast<TnxBaseTableDescriptor&>(aDescriptor);
  // Runs before any engine exists: it picks a block size big enough for the record and enlarges
  // the table's file to it.
  const int32_t length = table.FieldsDescriptor().RecordLength();
  if (length < 2)
    throw EnxStaticRecordEngineException(nxeRecordTooLarge, u"Maximum record size has been exceeded");
  TnxDataDictionary* root = StaticRecordEngineRootDictionary(&table);
  if (!root) throw EnxStaticRecordEngineException(nxeObjectNotFound);
  const uint32_t needed = static_cast<uint32_t>(length) + 33;
  // Tries block sizes from the smallest upward and takes the first whose usable size holds the
  // record plus a fixed 33 bytes.
  for (int size = nxbs4k; size <= nxbs64k; ++size) {
    const auto blockSize = static_cast<TnxBlockSize>(size);
    if (root->UsableBlockSize(blockSize) < needed) continue;
    TnxBaseRecordDescriptor* record = table.RecordDescriptor();
    if (record) {
      TnxFilesDescriptor& files = root->FilesDescriptor();
      if (record->FileNumber() < files.FileCount()) {
        TnxFileDescriptor* file = files.FileDescriptor(record->FileNumber());
        // The file's block size is only ever raised here, never lowered. A file number outside the
        // files descriptor is left alone.
        if (file->BlockSize() < blockSize) file->SetBlockSize(blockSize);
      }
    }
    return;
  }
  // No size up to the largest one fits.
  throw EnxStaticRecordEngineException(nxeRecordTooLarge, u"Maximum record size has been exceeded");
}

// ---- checks and blocks ----

void TnxStaticRecordEngine::RaiseNotADataBlock(TnxBlockNumber aBlock) const {
  throw EnxStaticRecordEngineException(nxeNotADataBlock,
                                       u"Block just read from file is not a valid data block [%s, block %d]",
                                       {breDataFile.fiName(), aBlock});
}

void TnxStaticRecordEngine::RaiseCorruptHeader() const {
  throw EnxStaticRecordEngineException(nxeCorruptHeader, u"Corrupt table/index header.");
}

void TnxStaticRecordEngine::RaiseDeleted(TnxRefNr aRefNr) const {
  throw EnxStaticRecordEngineException(nxeRecordDeleted,
                                       u"Record has been deleted, cannot read/delete/update it [%s, ref %d]",
                                       {breDataFile.fiName(), aRefNr});
}

void TnxStaticRecordEngine::CheckInvariant(const uint8_t* aSection) const {
  // A zero free-slot count must match an empty free-block list, and a nonzero count a nonempty
  // one. A mismatch means the header section is damaged.
  if ((LoadU32(aSection + nxrsFreeSlots) == 0) != (LoadU32(aSection + nxrsFreeHead) == 0)) RaiseCorruptHeader();
}

void TnxStaticRecordEngine::reCheckRefNr(TnxBaseTransaction* aTrans, TnxRefNr aRefNr) {
  // The block is checked before the slot, so a ref with both wrong reports the block.
  if (!StaticRecordEngineValidInTrans(breDataFile, BlockOf(aRefNr), aTrans))
    throw EnxStaticRecordEngineException(nxeInvalidBlockNumber,
                                         u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                         {breDataFile.fiName(), BlockOf(aRefNr)});
  const uint32_t slot = SlotOf(aRefNr);
  if (!SlotInRange(slot))
    throw EnxStaticRecordEngineException(nxeInvalidRefNr,
                                         u"Number is not a valid RevurOV record reference number [%s, ref %d]",
                                         {breDataFile.fiName(), aRefNr});
}

PnxBlock TnxStaticRecordEngine::reGetDataBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlockNumber,
                                               TnxBlockGuard& aBlock, bool aForChange, bool aNumberChecked) {
  // Drops whatever the guard held before, so it never pins two blocks at once.
  aBlock.Release();
  // The count and the block under one hold of the cache's padlock; only a
  // number above the count asks the header (blocks this transaction added
  // to a logical file). A number the caller checked needs neither, and the
  // fetch may then come from a bulk delete's reuse without the padlock.
  if (aNumberChecked)
    aBlock.Hold(breDataFile.GetBlock(aTrans, aBlockNumber, bseID, aForChange, aBlock.ReleaseMethod()));
  else
    aBlock.Hold(breDataFile.GetUsedBlock(aTrans, aBlockNumber, bseID, aForChange, aBlock.ReleaseMethod()));
  // GetUsedBlock returned nothing. Only a number that is valid for this transaction gets a second,
  // plain fetch; any other number throws.
  if (!aBlock.Block()) {
    if (!StaticRecordEngineValidInTrans(breDataFile, aBlockNumber, aTrans))
      throw EnxStaticRecordEngineException(nxeInvalidBlockNumber,
                                           u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                           {breDataFile.fiName(), aBlockNumber});
    aBlock.Release();
    aBlock.Hold(breDataFile.GetBlock(aTrans, aBlockNumber, bseID, aForChange, aBlock.ReleaseMethod()));
  }
  // Checks the signature, the block's own number at offset 4, and both 16-bit counts against N.
  const PnxBlock block = aBlock.Block();
  // The counts steer every walk through the block: out of range is damage.
  if (std::memcmp(block, kStaticRecordEngineDataBlockSig.data(), 4) != 0 || LoadU32(block + 4) != aBlockNumber ||
      LoadU16(block + nxrbFirstFree) > reRecsPerBlock || LoadU16(block + nxrbUsed) > reRecsPerBlock)
    RaiseNotADataBlock(aBlockNumber);
  return block;
}

PnxBlock TnxStaticRecordEngine::reGetRecordBlock(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, TnxBlockGuard& aBlock,
                                                 bool aForChange) {
  // A slot out of range takes the checks in their order: the block's range
  // is refused before the slot.
  const uint32_t slot = SlotOf(aRefNr);
  if (!SlotInRange(slot)) reCheckRefNr(aTrans, aRefNr);
  return reGetDataBlock(aTrans, BlockOf(aRefNr), aBlock, aForChange);
}

PnxBlock TnxStaticRecordEngine::reNewDataBlock(TnxBaseTransaction& aTrans, TnxBaseFileHeaderAccess& aHeaderAccess,
                                               TnxBlockGuard& aBlock) {
  // The header section is changed in place: the new block becomes the chain's tail and the
  // free-list head.
  uint8_t* section = aHeaderAccess.Header() + reHeaderSection;
  aBlock.Release();
  aBlock.Hold(aHeaderAccess.GetNewBlock(aTrans, bseID, aBlock.ReleaseMethod()));
  const PnxBlock block = aBlock.Block();
  // The fresh block already carries its number at offset 4, and the signature goes in front of it.
  const TnxBlockNumber number = LoadU32(block + 4);
  std::memcpy(block, kStaticRecordEngineDataBlockSig.data(), 4);
  const TnxBlockNumber last = LoadU32(section + nxrsLastBlock);
  StoreU32(block + nxrbNext, 0);
  StoreU32(block + nxrbPrev, last);
  // With an existing tail, the old last block is fetched for change and linked forward to the new
  // one. In an empty chain the new block also becomes the first.
  if (last != 0) {
    TnxBlockGuard previous;
    reGetDataBlock(&aTrans, last, previous, true);
    StoreU32(previous.Block() + nxrbNext, number);
  } else {
    StoreU32(section + nxrsFirstBlock, number);
  }
  StoreU32(section + nxrsLastBlock, number);
  StoreU32(block + nxrbNextFree, 0);
  // AddRecord calls this only when the free head is zero, so a next-free of zero drops no other
  // block.
  StoreU32(section + nxrsFreeHead, number);
  StoreU16(block + nxrbFirstFree, 1);
  StoreU16(block + nxrbUsed, 0);
  std::memset(block + nxrbBitmap, 0, reInUseArraySize);
  // Threads every slot into the free list, 1 to 2 and on to N, which ends with 0, so the first
  // AddRecord takes slot 1.
  for (uint32_t j = 1; j <= reRecsPerBlock; ++j)
    StoreU16(Slot(block, j), static_cast<uint16_t>(j < reRecsPerBlock ? j + 1 : 0));
  // The new block adds all N of its slots to the file's free-slot count.
  StoreU32(section + nxrsFreeSlots, LoadU32(section + nxrsFreeSlots) + reRecsPerBlock);
  return block;
}

// Gives the nearest used slot strictly after aSlot, or before it when going backward, or 0 when
// there is none. Start from 0 forward, or from N+1 backward, to include every slot.
uint32_t TnxStaticRecordEngine::NextUsed(const uint8_t* aBlock, uint32_t aSlot, bool aBackward) const noexcept {
  const uint8_t* bitmap = aBlock + nxrbBitmap;
  if (!aBackward) {
    for (uint32_t j = aSlot + 1; j <= reRecsPerBlock;) {
      // The bitmap byte shifted so its bit 0 is slot j. Zero means no used slot from j to the end
      // of this byte.
      const uint8_t byte = bitmap[(j - 1) / 8] >> ((j - 1) % 8);
      if (byte == 0) {
        // Jumps to the first slot of the next byte. Example: j = 3 with only bit 0 set gives j =
        // 9.
        j = ((j - 1) / 8 + 1) * 8 + 1;
        continue;
      }
      if (byte & 1) return j;
      ++j;
    }
    return 0;
  }
  for (uint32_t j = aSlot - 1; j >= 1;) {
    if (bitmap[(j - 1) / 8] == 0) {
      // Jumps to the last slot of the previous byte. Example: j = 12 in an empty second byte gives
      // j = 8, and reaching 0 ends the loop.
      j = ((j - 1) / 8) * 8;
      continue;
    }
    if (InUse(aBlock, j)) return j;
    --j;
  }
  return 0;
}

// ---- changes ----

void TnxStaticRecordEngine::AddRecord(TnxBaseTransaction& aTrans, TnxRefNr& aRefNr, PnxRecordBuffer aRecData) {
  // Opens the header for change. Both counters and the free-block list live in this section and
  // must move together.
  auto header = breDataFile.HeaderAccess(&aTrans, true);
  uint8_t* section = header->Header() + reHeaderSection;
  CheckInvariant(section);
  TnxBlockGuard guard;
  const TnxBlockNumber head = LoadU32(section + nxrsFreeHead);
  // Takes the block at the head of the free-block list, or appends a fresh block when the list is
  // empty.
  PnxBlock block = head != 0 ? reGetDataBlock(&aTrans, head, guard, true) : reNewDataBlock(aTrans, *header, guard);
  const TnxBlockNumber number = LoadU32(block + 4);
  const uint32_t j = LoadU16(block + nxrbFirstFree);
  // A full block on the free list, a link past N or a loop into a used slot.
  if (j == 0 || InUse(block, j)) RaiseNotADataBlock(number);
  const uint32_t link = LoadU16(Slot(block, j));
  const uint32_t used = LoadU16(block + nxrbUsed);
  // A link past N, or a block already counting N used slots, cannot sit on a free list.
  if (link > reRecsPerBlock || used >= reRecsPerBlock) RaiseNotADataBlock(number);
  if (LoadU32(section + nxrsFreeSlots) == 0) RaiseCorruptHeader();
  // The first free slot is popped, and its stored link becomes the block's new first-free slot.
  aRefNr = nxMakeRefNr(number, j);
  StoreU16(block + nxrbFirstFree, static_cast<uint16_t>(link));
  // That was the block's last free slot, so the block leaves the free-block list and the next
  // block with free slots becomes the head.
  if (link == 0) {
    StoreU32(section + nxrsFreeHead, LoadU32(block + nxrbNextFree));
    StoreU32(block + nxrbNextFree, 0);
  }
  // The ref is stamped into the caller's buffer before the copy, so the stored record carries its
  // own ref.
  breSetRefNr(aRecData, aRefNr);
  std::memcpy(Slot(block, j), aRecData, breRecordLength);
  block[nxrbBitmap + (j - 1) / 8] |= static_cast<uint8_t>(1u << ((j - 1) % 8));
  StoreU16(block + nxrbUsed, static_cast<uint16_t>(used + 1));
  StoreU32(section + nxrsRecordCount, LoadU32(section + nxrsRecordCount) + 1);
  StoreU32(section + nxrsFreeSlots, LoadU32(section + nxrsFreeSlots) - 1);
  CheckInvariant(section);
}

void TnxStaticRecordEngine::DeleteRecord(TnxBaseTransaction& aTrans, TnxRefNr aRefNr) {
  // The number is checked first, so the fetch below may skip its own range checks.
  reCheckRefNr(&aTrans, aRefNr);
  auto header = breDataFile.HeaderAccess(&aTrans, true);
  uint8_t* section = header->Header() + reHeaderSection;
  CheckInvariant(section);
  TnxBlockGuard guard;
  const TnxBlockNumber number = BlockOf(aRefNr);
  const PnxBlock block = reGetDataBlock(&aTrans, number, guard, true, true);
  const uint32_t j = SlotOf(aRefNr);
  if (!InUse(block, j)) RaiseDeleted(aRefNr);
  const uint32_t used = LoadU16(block + nxrbUsed);
  if (used == 0) RaiseNotADataBlock(number);
  if (LoadU32(section + nxrsRecordCount) == 0) RaiseCorruptHeader();
  const uint32_t firstFree = LoadU16(block + nxrbFirstFree);
  // The block was full and so off the free-block list. It is pushed back on as the new head.
  if (firstFree == 0) {
    StoreU32(block + nxrbNextFree, LoadU32(section + nxrsFreeHead));
    StoreU32(section + nxrsFreeHead, number);
  }
  // The freed slot's first two bytes now hold the old first-free slot, which overwrites the start
  // of the record. The block stays in the chain even when it becomes empty.
  StoreU16(Slot(block, j), static_cast<uint16_t>(firstFree));
  StoreU16(block + nxrbFirstFree, static_cast<uint16_t>(j));
  StoreU16(block + nxrbUsed, static_cast<uint16_t>(used - 1));
  block[nxrbBitmap + (j - 1) / 8] &= static_cast<uint8_t>(~(1u << ((j - 1) % 8)));
  StoreU32(section + nxrsFreeSlots, LoadU32(section + nxrsFreeSlots) + 1);
  StoreU32(section + nxrsRecordCount, LoadU32(section + nxrsRecordCount) - 1);
  CheckInvariant(section);
}

void TnxStaticRecordEngine::UpdateRecord(TnxBaseTransaction& aTrans, TnxRefNr aRefNr, PnxRecordBuffer aNewRecord,
                                         PnxRecordBuffer aOldRecord) {
  TnxBlockGuard guard;
  // Updating changes neither the bitmap nor any count. Only the slot bytes are rewritten.
  const PnxBlock block = reGetRecordBlock(&aTrans, aRefNr, guard, true);
  const uint32_t j = SlotOf(aRefNr);
  if (!InUse(block, j)) RaiseDeleted(aRefNr);
  if (aOldRecord) {
    std::memcpy(aOldRecord, Slot(block, j), breRecordLength);
    // The old image is handed back with its ref set, the same as a read.
    breSetRefNr(aOldRecord, aRefNr);
  }
  breSetRefNr(aNewRecord, aRefNr);
  std::memcpy(Slot(block, j), aNewRecord, breRecordLength);
}

void TnxStaticRecordEngine::ReplaceAllRecords(TnxBaseTransaction& aTrans, const TnxGetRecordCallback& aCallback) {
  TnxBlockNumber number;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(&aTrans, false);
    // Reads the first block and the used-block count, then releases the header before the walk.
    number = LoadU32(header->Header() + reHeaderSection + nxrsFirstBlock);
    limit = header->UsedBlocks();
  }
  uint32_t counter = 0;
  TnxBlockGuard guard;
  for (uint32_t walked = 0; number != 0; ++walked) {
    // A chain longer than the file's used blocks can only come from a loop or damage, so the walk
    // stops there.
    if (walked >= limit) RaiseNotADataBlock(number);
    nxCheckTimeout();
    const PnxBlock block = reGetDataBlock(&aTrans, number, guard, true);
    for (uint32_t j = NextUsed(block, 0, false); j != 0; j = NextUsed(block, j, false)) {
      SlotTick(counter);
      const TnxRefNr refNr = nxMakeRefNr(number, j);
      // Each record is handed to the callback in place with its ref set. The ref is stamped again
      // afterwards, so the callback cannot move the record.
      breSetRefNr(Slot(block, j), refNr);
      // A nonzero code from the callback aborts the whole replace as an exception carrying that
      // code.
      if (const uint32_t code = aCallback(Slot(block, j)); code != 0) throw EnxStaticRecordEngineException(code);
      breSetRefNr(Slot(block, j), refNr);
    }
    number = LoadU32(block + nxrbNext);
  }
}

// ---- reads ----

void TnxStaticRecordEngine::ReadRecord(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, PnxRecordBuffer aRecData) {
  TnxBlockGuard guard;
  // Reading needs only the block's range check and a set in-use bit. Nothing is taken for change.
  CopyRecordOut(reGetRecordBlock(aTrans, aRefNr, guard, false), aRefNr, aRecData);
}

void TnxStaticRecordEngine::CopyRecordOut(PnxBlock aBlock, TnxRefNr aRefNr, PnxRecordBuffer aRecData) const {
  const uint32_t slot = SlotOf(aRefNr);
  if (!InUse(aBlock, slot)) RaiseDeleted(aRefNr);
  // A null buffer only tests that the record exists.
  if (aRecData) {
    std::memcpy(aRecData, Slot(aBlock, slot), breRecordLength);
    breSetRefNr(aRecData, aRefNr);
  }
}

void TnxStaticRecordEngine::ReadRecordHeld(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, PnxRecordBuffer aRecData,
                                           TnxHeldRecordBlock& aHeld) {
  const TnxBlockNumber number = BlockOf(aRefNr);
  const uint32_t slot = SlotOf(aRefNr);
  // The held block is reused when it answers for this engine, transaction and block. Otherwise a
  // fresh fetch replaces it.
  const PnxBlock block =
      SlotInRange(slot) && aHeld.Answers(this, aTrans, number) ? aHeld.Guard().Block() : FetchHeld(aTrans, aRefNr, aHeld);
  CopyRecordOut(block, aRefNr, aRecData);
}

PnxBlock TnxStaticRecordEngine::FetchHeld(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, TnxHeldRecordBlock& aHeld,
                                          TnxRefNr aAhead) {
  const TnxBlockNumber number = BlockOf(aRefNr);
  const uint32_t slot = SlotOf(aRefNr);
  PnxBlock block;
  if (SlotInRange(slot) && aHeld.AheadAnswers(this, aTrans, number)) {
    // Its lines were asked for when it was fetched.
    aHeld.TakeAhead();
    block = aHeld.Guard().Block();
  } else {
    // The fetch between BeginFetch and EndFetch goes into the held guard and bypasses block reuse,
    // so the held block stays valid for later calls.
    aHeld.BeginFetch(breDataFile.BufferManager(), aTrans);
    block = [&] {
      const TnxBlockReuseBypass bypass;
      return reGetRecordBlock(aTrans, aRefNr, aHeld.Guard(), false);
    }();
    aHeld.EndFetch(this, number);
    // Prefetches the lines from this slot to the end of the block.
    PrefetchFrom(block, slot);
  }
  if (aAhead != 0 && BlockOf(aAhead) != number) FetchAhead(aTrans, aAhead, aHeld);
  return block;
}

void TnxStaticRecordEngine::PrefetchFrom(PnxBlock aBlock, uint32_t aSlot) const noexcept {
  // A walk goes on with the records after this one: their lines are asked
  // for now, since the image lies where no hardware prefetch reaches.
  const uint8_t* end = Slot(aBlock, reRecsPerBlock) + breRecordLength;
  // Steps in 64-byte strides from the slot to the end of the last slot.
  for (const uint8_t* p = Slot(aBlock, aSlot); p < end; p += 64) __builtin_prefetch(p);
}

void TnxStaticRecordEngine::FetchAhead(TnxBaseTransaction* aTrans, TnxRefNr aAhead,
                                       TnxHeldRecordBlock& aHeld) noexcept {
  const uint32_t slot = SlotOf(aAhead);
  // A bad slot simply skips the look-ahead. The walk's own fetch reports the error when it gets
  // there.
  if (!SlotInRange(slot)) return;
  try {
    const TnxBlockReuseBypass bypass;
    const PnxBlock block = reGetDataBlock(aTrans, BlockOf(aAhead), aHeld.BeginAhead(), false);
    aHeld.KeepAhead(this, BlockOf(aAhead));
    PrefetchFrom(block, slot);
  } catch (...) {
    // The walk may stop before it gets there; if not, its own fetch
    // raises this in its turn.
    aHeld.DropAhead();
  }
}

void TnxStaticRecordEngine::GetRecordCount(TnxBaseTransaction* aTrans, uint32_t& aCount) {
  auto header = breDataFile.HeaderAccess(aTrans, false);
  // Read from the header section, with no block walk.
  aCount = LoadU32(header->Header() + reHeaderSection + nxrsRecordCount);
}

void TnxStaticRecordEngine::ReadNeighbour(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                          PnxRecordBuffer aRecData, bool aBackward) {
  // Stays 0 when no further record exists in the chosen direction.
  aRefNr = 0;
  TnxBlockNumber number;
  uint32_t slot;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(aTrans, false);
    limit = header->UsedBlocks();
    if (aFromRefNr == 0) {
      number = LoadU32(header->Header() + reHeaderSection + (aBackward ? nxrsLastBlock : nxrsFirstBlock));
      // The slot just outside the block, so NextUsed also considers slot 1 or slot N.
      slot = aBackward ? reRecsPerBlock + 1u : 0u;
    } else {
      // A nonzero start must be a valid ref, but it need not be in use. The search starts after or
      // before its slot.
      reCheckRefNr(aTrans, aFromRefNr);
      number = BlockOf(aFromRefNr);
      slot = SlotOf(aFromRefNr);
    }
  }
  TnxBlockGuard guard;
  for (uint32_t walked = 0; number != 0; ++walked) {
    if (walked >= limit) RaiseNotADataBlock(number);
    const PnxBlock block = reGetDataBlock(aTrans, number, guard, false);
    if (const uint32_t j = NextUsed(block, slot, aBackward); j != 0) {
      aRefNr = nxMakeRefNr(number, j);
      if (aRecData) {
        std::memcpy(aRecData, Slot(block, j), breRecordLength);
        breSetRefNr(aRecData, aRefNr);
      }
      return;
    }
    number = LoadU32(block + (aBackward ? nxrbPrev : nxrbNext));
    // Every later block is searched from its edge.
    slot = aBackward ? reRecsPerBlock + 1u : 0u;
  }
}

void TnxStaticRecordEngine::ReadNextRecord(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                           PnxRecordBuffer aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, false);
}

void TnxStaticRecordEngine::ReadPrevRecord(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                           PnxRecordBuffer aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, true);
}

// ---- scans ----

void TnxStaticRecordEngine::IterateDir(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                       const TnxStorageRecordIterator& aIterator, void* aCookie,
                                       TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool aBackward) {
  // aRefNr doubles as the position: when kept, the scan resumes just past it, and it ends holding
  // the last record visited, or 0 once the chain is exhausted.
  aFilter = StaticRecordEngineActiveFilter(aFilter);
  const uint32_t start = aBackward ? reRecsPerBlock + 1u : 0u;
  TnxBlockNumber number;
  uint32_t slot = start;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(aTrans, false);
    limit = header->UsedBlocks();
    if (aKeepPosition && aRefNr != 0) {
      reCheckRefNr(aTrans, aRefNr);
      number = BlockOf(aRefNr);
      slot = SlotOf(aRefNr);
    } else {
      number = LoadU32(header->Header() + reHeaderSection + (aBackward ? nxrsLastBlock : nxrsFirstBlock));
    }
  }
  // A non-null aData that points to null asks for the record in place. *aData then points into the
  // block only while the iterator runs, and is reset even when the iterator throws.
  const bool byPointer = aData && !*aData;
  uint32_t counter = 0;
  TnxBlockGuard guard;
  for (uint32_t walked = 0; number != 0; ++walked) {
    if (walked >= limit) RaiseNotADataBlock(number);
    nxCheckTimeout();
    const PnxBlock block = reGetDataBlock(aTrans, number, guard, false);
    for (uint32_t j = NextUsed(block, slot, aBackward); j != 0; j = NextUsed(block, j, aBackward)) {
      SlotTick(counter);
      // Updated before the filter test, so a stop leaves it on the record just passed to the
      // iterator.
      aRefNr = nxMakeRefNr(number, j);
      uint8_t* record = Slot(block, j);
      if (aFilter && !aFilter->MatchesBuffer(record)) continue;
      TnxRecordIteratorResult result;
      if (byPointer) {
        *aData = record;
        try {
          result = aIterator(aCookie, aRefNr, record);
        } catch (...) {
          *aData = nullptr;
          throw;
        }
        *aData = nullptr;
      } else if (aData) {
        // Otherwise the record is copied into the caller's buffer with its ref set, and the
        // iterator sees the copy.
        std::memcpy(*aData, record, breRecordLength);
        breSetRefNr(*aData, aRefNr);
        result = aIterator(aCookie, aRefNr, *aData);
      } else {
        result = aIterator(aCookie, aRefNr, nullptr);
      }
      if (result == rirStop) return;
    }
    number = LoadU32(block + (aBackward ? nxrbPrev : nxrbNext));
    slot = start;
  }
  aRefNr = 0;
}

void TnxStaticRecordEngine::Iterate(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                    const TnxStorageRecordIterator& aIterator, void* aCookie,
                                    TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool /*aSkipFirst*/) {
  IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, false);
}

void TnxStaticRecordEngine::IterateBackward(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                            const TnxStorageRecordIterator& aIterator, void* aCookie,
                                            TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool /*aSkipFirst*/) {
  IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, true);
}

TnxRecordIteratorResult TnxStaticRecordEngine::ReadRecordForIterate(TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                                                                    PnxRecordBuffer* aData,
                                                                    const TnxStorageRecordIterator& aIterator,
                                                                    void* aCookie, TnxBaseFilterEngine* aFilter) {
  TnxBlockGuard guard;
  const PnxBlock block = reGetRecordBlock(aTrans, aRefNr, guard, false);
  if (!InUse(block, SlotOf(aRefNr))) RaiseDeleted(aRefNr);
  // Slot address of the checked record, used both for the filter and for delivery.
  uint8_t* record = Slot(block, SlotOf(aRefNr));
  aFilter = StaticRecordEngineActiveFilter(aFilter);
  // A record the filter rejects is not an error. The caller is told to continue.
  if (aFilter && !aFilter->MatchesBuffer(record)) return rirContinue;
  if (!aData) return aIterator(aCookie, aRefNr, record);
  // *aData points at the stored record only during the call and gets its earlier value back
  // afterwards, even on an exception.
  PnxRecordBuffer saved = *aData;
  *aData = record;
  TnxRecordIteratorResult result;
  try {
    result = aIterator(aCookie, aRefNr, record);
  } catch (...) {
    *aData = saved;
    throw;
  }
  *aData = saved;
  return result;
}

// Gives the 1-based position of aRefNr in walk order, counting only records the filter accepts.
// Example: a first block with 5 used slots, then the target in slot 3 with slot 1 also used, gives
// 5 + 2 = 7.
uint32_t TnxStaticRecordEngine::RecNoGetDir(TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                                            TnxBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aBackward) {
  aFilter = StaticRecordEngineActiveFilter(aFilter);
  aRecNo = 0;
  reCheckRefNr(aTrans, aRefNr);
  const TnxBlockNumber target = BlockOf(aRefNr);
  const uint32_t targetSlot = SlotOf(aRefNr);
  const uint32_t start = aBackward ? reRecsPerBlock + 1u : 0u;
  TnxBlockNumber number;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(aTrans, false);
    limit = header->UsedBlocks();
    number = LoadU32(header->Header() + reHeaderSection + (aBackward ? nxrsLastBlock : nxrsFirstBlock));
  }
  uint32_t counter = 0;
  TnxBlockGuard guard;
  for (uint32_t walked = 0; number != 0; ++walked) {
    if (walked >= limit) RaiseNotADataBlock(number);
    nxCheckTimeout();
    const PnxBlock block = reGetDataBlock(aTrans, number, guard, false);
    if (number == target) {
      // A target that is deleted, or that the filter rejects, has no position.
      if (!InUse(block, targetSlot)) return nxeNoCurrentRecord;
      for (uint32_t j = NextUsed(block, start, aBackward); j != 0; j = NextUsed(block, j, aBackward)) {
        SlotTick(counter);
        const bool matches = !aFilter || aFilter->MatchesBuffer(Slot(block, j));
        if (j == targetSlot) {
          if (!matches) return nxeNoCurrentRecord;
          ++aRecNo;
          return 0;
        }
        if (matches) ++aRecNo;
      }
      return nxeNoCurrentRecord;
    }
    if (!aFilter) {
      // Without a filter, a whole block before the target counts by its used count without
      // visiting its slots.
      aRecNo += LoadU16(block + nxrbUsed);
    } else {
      for (uint32_t j = NextUsed(block, start, aBackward); j != 0; j = NextUsed(block, j, aBackward)) {
        SlotTick(counter);
        if (aFilter->MatchesBuffer(Slot(block, j))) ++aRecNo;
      }
    }
    number = LoadU32(block + (aBackward ? nxrbPrev : nxrbNext));
  }
  // The target block was not found in the chain.
  aRecNo = 0;
  return nxeAtEndOfTable;
}

uint32_t TnxStaticRecordEngine::RecNoGet(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, TnxBaseFilterEngine* aFilter,
                                         uint32_t& aRecNo, bool aFlipOrder) {
  return RecNoGetDir(aTrans, aRefNr, aFilter, aRecNo, aFlipOrder);
}

// The inverse of RecNoGetDir: it finds the ref at 1-based position aRecNo, and 0 has no record.
// Example: aRecNo 7 with 5 records in the first block leaves 2, so the second used slot of the
// next block is the answer.
uint32_t TnxStaticRecordEngine::RecNoSetDir(TnxBaseTransaction* aTrans, uint32_t aRecNo, TnxRefNr& aRefNr,
                                            TnxBaseFilterEngine* aFilter, bool aBackward) {
  aFilter = StaticRecordEngineActiveFilter(aFilter);
  aRefNr = 0;
  if (aRecNo == 0) return nxeAtEndOfTable;
  const uint32_t start = aBackward ? reRecsPerBlock + 1u : 0u;
  TnxBlockNumber number;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(aTrans, false);
    limit = header->UsedBlocks();
    number = LoadU32(header->Header() + reHeaderSection + (aBackward ? nxrsLastBlock : nxrsFirstBlock));
  }
  uint32_t remaining = aRecNo;
  uint32_t counter = 0;
  TnxBlockGuard guard;
  for (uint32_t walked = 0; number != 0; ++walked) {
    if (walked >= limit) RaiseNotADataBlock(number);
    nxCheckTimeout();
    const PnxBlock block = reGetDataBlock(aTrans, number, guard, false);
    const uint32_t used = LoadU16(block + nxrbUsed);
    // Without a filter, a block with fewer used slots than still remain is skipped whole. A block
    // with exactly as many is walked, since the wanted record is its last.
    if (!aFilter && used < remaining) {
      remaining -= used;
    } else {
      for (uint32_t j = NextUsed(block, start, aBackward); j != 0; j = NextUsed(block, j, aBackward)) {
        SlotTick(counter);
        if (aFilter && !aFilter->MatchesBuffer(Slot(block, j))) continue;
        if (--remaining == 0) {
          aRefNr = nxMakeRefNr(number, j);
          return 0;
        }
      }
    }
    number = LoadU32(block + (aBackward ? nxrbPrev : nxrbNext));
  }
  return nxeAtEndOfTable;
}

uint32_t TnxStaticRecordEngine::RecNoSet(TnxBaseTransaction* aTrans, uint32_t aRecNo, TnxRefNr& aRefNr,
                                         TnxBaseFilterEngine* aFilter, bool aFlipOrder) {
  return RecNoSetDir(aTrans, aRecNo, aRefNr, aFilter, aFlipOrder);
}

// Works on a block image the caller supplies rather than one taken from the cache. A null image,
// or one without the signature and matching number, is skipped silently.
TnxRecordIteratorResult TnxStaticRecordEngine::RecoverIterate(const uint8_t* aBlock, TnxBlockNumber aBlockNumber,
                                                              PnxRecordBuffer* aData,
                                                              const TnxStorageRecordIterator& aIterator,
                                                              void* aCookie) {
  if (!aBlock || std::memcmp(aBlock, kStaticRecordEngineDataBlockSig.data(), 4) != 0 || LoadU32(aBlock + 4) != aBlockNumber)
    return rirContinue;
  const uint32_t used = LoadU16(aBlock + nxrbUsed);
  uint32_t delivered = 0;
  uint32_t counter = 0;
  const bool byPointer = aData && !*aData;
  // Delivers at most the block's used count of records, even if the bitmap shows more set bits.
  for (uint32_t j = NextUsed(aBlock, 0, false); j != 0 && delivered < used; j = NextUsed(aBlock, j, false)) {
    SlotTick(counter);
    ++delivered;
    // The block is the caller's copy; the record is handed out, not changed.
    auto* record = const_cast<uint8_t*>(aBlock) + reFirstRecordOffset + (j - 1) * uint32_t{reRecordLength};
    TnxRecordIteratorResult result;
    if (byPointer) {
      *aData = record;
      try {
        // Records found this way are passed with ref 0.
        result = aIterator(aCookie, 0, record);
      } catch (...) {
        *aData = nullptr;
        throw;
      }
      *aData = nullptr;
    } else if (aData) {
      std::memcpy(*aData, record, breRecordLength);
      result = aIterator(aCookie, 0, *aData);
    } else {
      result = aIterator(aCookie, 0, record);
    }
    if (result == rirStop) return rirStop;
  }
  return rirContinue;
}

void nxStaticRecordEngineStartup() {
  // The engine is known under the default storage engine name and also as "Static".
  TnxStaticRecordEngine::ClassInfo().Register(nxDefaultStorageEngine);
  TnxStaticRecordEngine::ClassInfo().Register(u"Static");
}

// Undoes both names registered at startup.
void nxStaticRecordEngineShutdown() noexcept { TnxStaticRecordEngine::ClassInfo().Unregister(); }

}  // namespace revurov
