/*
 * Gives storage code access to a file's header block in the "NX!1" and "NX!2" formats: block
 * counts, allocation and release of blocks, named header sections and, for "NX!2", the headers of
 * nested tables. Make builds an accessor for the access's main table first, then loads its own
 * header through TnxBlockAccess. A nested accessor hands counts, allocation and release on to that
 * root. Every change needs a dirty header, which only the constructor flag or MarkDirty with a
 * transaction gives; CheckDirty enforces it. The two factories at the end choose which accessor a
 * file's format gets.
 */
#include "storage/header_access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_compare.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/cache/buffer_manager.h"
#include "storage/encryption_engine.h"
#include "storage/file_header.h"
#include "storage/files.h"
#include "storage/transactions.h"

namespace revurov {

namespace {

using platform::LoadU16;
using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;

// Sub-header IDs are signed, so the stored 32 bits are read back as int32_t and SearchPairs
// compares them with their sign.
int32_t HeaderAccessLoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
void StoreI32(uint8_t* p, int32_t v) { StoreU32(p, static_cast<uint32_t>(v)); }

// Only the four characters are copied; the array's fifth char, the terminator, never reaches the
// block.
void StoreSignature(uint8_t* aBlock, const char (&aSignature)[5]) { std::memcpy(aBlock, aSignature, 4); }

// Section names compare with ASCII letter case ignored.
struct TShortName {
  // Builds the length-prefixed form that nxCmpShortStringI compares: byte 0 holds the length,
  // capped at 255, and the name follows. Unused bytes stay zero from Bytes{}.
  explicit TShortName(std::string_view aName) {
    const size_t length = std::min<size_t>(aName.size(), 255);
    Bytes[0] = static_cast<uint8_t>(length);
    std::memcpy(Bytes.data() + 1, aName.data(), length);
  }
  std::array<uint8_t, 256> Bytes{};
};

// The lengths must match before the case-insensitive compare runs, so "blob" matches "Blob" and
// never matches "Blobs".
bool SameName(std::string_view aA, std::string_view aB) {
  return aA.size() == aB.size() &&
         nxCmpShortStringI(TShortName(aA).Bytes.data(), TShortName(aB).Bytes.data(), 255) == 0;
}

// Section names go into error texts as UTF-16, converted through the system's ANSI code page.
std::u16string Ansi(std::string_view aText) {
  return platform::CodePageToUnicode(aText, platform::SystemAnsiCodePage());
}

}  // namespace

// ---- the base ----

TnxBaseFileHeaderAccess::TnxBaseFileHeaderAccess(bool aMarkDirty, TnxBlockAccess& aBlockAccess)
    : bfhaHeaderFile(&aBlockAccess.File()), bfhaIsDirty(aMarkDirty), bfhaBlockAccess(&aBlockAccess) {}

// The header goes back before the main accessor and its header do.
TnxBaseFileHeaderAccess::~TnxBaseFileHeaderAccess() { bfhaHeader.Release(); }

// The main access's accessor is built first and recursively, so a chain of main accesses gives a
// chain of bfhaMainHeader. This accessor's own header loads only after that, because a nested
// "NX!2" table finds its header block through the root that is already loaded. If LoadHeader
// throws, the unique_ptr frees the half-built accessor.
template <class TAccess>
std::unique_ptr<TnxBaseFileHeaderAccess> TnxBaseFileHeaderAccess::Make(TnxBaseTransaction* aTrans, bool aMarkDirty,
                                                                       TnxBlockAccess& aBlockAccess) {
  auto access = std::make_unique<TAccess>(aMarkDirty, aBlockAccess);
  TnxBaseFileHeaderAccess& base = *access;
  if (TnxBlockAccess* main = aBlockAccess.Main()) base.bfhaMainHeader = Make<TAccess>(aTrans, aMarkDirty, *main);
  base.LoadHeader(aTrans);
  return access;
}

// Drops any header held before, then asks for it again with the current dirty flag. The hold keeps
// the release method, so Release or the destructor gives the block back.
void TnxBaseFileHeaderAccess::LoadHeader(TnxBaseTransaction* aTrans) {
  TnxBlockAccess& access = *bfhaBlockAccess;
  bfhaHeader.Release();
  bfhaHeader.Hold(access.GetBlock(aTrans, access.HeaderBlock(), access.ID(), bfhaIsDirty, bfhaHeader.ReleaseMethod()));
}

// The root is marked even when this accessor is already dirty, so a nested accessor made clean can
// still allocate. The header is fetched again for change only once, and only within a transaction.
void TnxBaseFileHeaderAccess::MarkDirty(TnxBaseTransaction* aTrans) {
  // The root header must be writable too: allocation goes through it.
  if (bfhaMainHeader) bfhaMainHeader->MarkDirty(aTrans);
  if (bfhaIsDirty) return;
  if (!aTrans)
    throw EnxFileHeaderAccessException(nxeInvalidParameter, u"A header can only be changed within a transaction");
  // The read-only hold has to go before the same block is taken again marked dirty for aTrans.
  bfhaHeader.Release();
  bfhaIsDirty = true;
  LoadHeader(aTrans);
}

// Hands the dirty header's hold over to the transaction. Clearing the release method afterwards is
// what stops the destructor's Release from giving back a block the transaction now keeps. A nested
// accessor, a clean header or no header answers false.
bool TnxBaseFileHeaderAccess::KeepHeader(TnxBaseTransaction& aTrans) noexcept {
  // A nested table's accessor holds its root's header as well.
  if (bfhaMainHeader || !bfhaIsDirty || !bfhaHeader) return false;
  if (!aTrans.KeepBlock(bfhaHeader.Block(), bfhaHeader.ReleaseMethod())) return false;
  bfhaHeader.ReleaseMethod() = {};
  return true;
}

// The root's header holds the file's block counts, so a nested table asks its root.
uint32_t TnxBaseFileHeaderAccess::UsedBlocks() const {
  if (bfhaMainHeader) return bfhaMainHeader->UsedBlocks();
  return LoadU32(Header() + nxhUsedBlocks);
}

// In an "NX!2" header this field counts only the cached free numbers. Numbers held in free-block
// maps are not in it.
uint32_t TnxBaseFileHeaderAccess::AvailableBlocks() const {
  if (bfhaMainHeader) return bfhaMainHeader->AvailableBlocks();
  return LoadU32(Header() + nxhFreeCount);
}

TnxLSN TnxBaseFileHeaderAccess::CurrentLSN() const { return nxLoadBlockCommonHeader(Header()).bchLSN; }

void TnxBaseFileHeaderAccess::ChangePassword(std::u16string_view /*aNewPassword*/) {
  throw EnxFileHeaderAccessException(nxeCapabilityNotSupported, u"%s not supported by %s",
                                     {std::u16string(u"ChangePassword"), std::u16string(ClassName())});
}

// Every change to the header or to the free lists goes through here first, so a clean accessor
// raises before touching anything.
void TnxBaseFileHeaderAccess::CheckDirty() const {
  if (!bfhaIsDirty) throw EnxFileHeaderAccessException(nxeWriteFailure);
}

// Block 0 is the header, and numbers at or past the used count lie outside the file. Either one in
// a link is corruption. Example: with 10 used blocks only 1 to 9 pass.
void TnxBaseFileHeaderAccess::CheckBlockNumber(uint32_t aBlock, std::u16string_view aWhat) const {
  if (aBlock == 0 || aBlock >= UsedBlocks()) RaiseCorruptBlock(aWhat, aBlock);
}

PnxBlock TnxBaseFileHeaderAccess::FetchBlock(TnxBaseTransaction* aTrans, TnxBlockNumber aBlock, int32_t aID,
                                             bool aMarkDirty, TnxReleaseMethod& aReleaseMethod) {
  return bfhaBlockAccess->GetBlock(aTrans, aBlock, aID, aMarkDirty, aReleaseMethod);
}

// Makes a new image of block aBlock in the buffer manager for aTrans, without reading the old
// contents from disk.
PnxBlock TnxBaseFileHeaderAccess::AddBlock(TnxBaseTransaction& aTrans, TnxBlockNumber aBlock,
                                           TnxReleaseMethod& aReleaseMethod) {
  return bfhaBlockAccess->BufferManager().AddBlock(*bfhaHeaderFile, &aTrans, aBlock, aReleaseMethod);
}

// Returns the next block number, which equals the used count, and leaves the count alone. The
// caller stores number + 1 only after AddBlock succeeded. Example: fiMaxBlocks 100 and 99 used
// returns 99; at 100 used it raises nxeTableIsFull.
TnxBlockNumber TnxBaseFileHeaderAccess::GrowFile() {
  uint8_t* header = Header();
  const uint32_t used = LoadU32(header + nxhUsedBlocks);
  // 0xFFFFFFFF is no block; a limit of 0 is a file system that named none.
  const uint32_t limit = bfhaHeaderFile->fiMaxBlocks != 0 ? bfhaHeaderFile->fiMaxBlocks : nxNoBlock;
  // The min keeps the no-block value from ever being handed out, even when fiMaxBlocks is larger.
  if (used >= std::min(limit, nxNoBlock)) throw EnxFileHeaderAccessException(nxeTableIsFull);
  return used;
}

// ---- "NX!1" ----

TnxFileHeaderAccessPtr Tnx1xFileHeaderAccess::Create(TnxBaseTransaction* aTrans, bool aMarkDirty,
                                                     TnxBlockAccess& aBlockAccess) {
  return Make<Tnx1xFileHeaderAccess>(aTrans, aMarkDirty, aBlockAccess);
}

void Tnx1xFileHeaderAccess::RaiseCorruptHeader(std::u16string_view aWhat) const {
  throw Enx1xFileHeaderAccessException(nxeCorruptHeader, u"Corrupt table/index header: %s in file \"%s\"",
                                       {std::u16string(aWhat), bfhaHeaderFile->fiName});
}

void Tnx1xFileHeaderAccess::RaiseCorruptBlock(std::u16string_view aWhat, uint32_t aBlock) const {
  throw Enx1xFileHeaderAccessException(nxeCorruptFile, u"Block %u named as %s is not a valid block of file \"%s\"",
                                       {aBlock, std::u16string(aWhat), bfhaHeaderFile->fiName});
}

// "NX!1" keeps free blocks as a chain: the header holds the head and count, and each free block
// holds the next link at nxfbmNext. The head is taken when there is one; otherwise the file grows
// by one block. aID is ignored here. The block is held through the guard until the header is
// updated, so a raise in between releases it.
PnxBlock Tnx1xFileHeaderAccess::GetNewBlock(TnxBaseTransaction& aTrans, int32_t /*aID*/,
                                            TnxReleaseMethod& aReleaseMethod) {
  CheckDirty();
  uint8_t* header = Header();
  const uint32_t head = LoadU32(header + nxhFreeHead);
  TnxBlockGuard guard;
  if (head != nxNoBlock) {
    const uint32_t count = LoadU32(header + nxhFreeCount);
    // A head with a zero count means the chain and its count disagree.
    if (count == 0) RaiseCorruptHeader(u"free chain longer than its count");
    CheckBlockNumber(head, u"free chain block");
    guard.Hold(FetchBlock(&aTrans, head, nxFreeBlockMapOwnerID, true, guard.ReleaseMethod()));
    const uint32_t next = LoadU32(guard.Block() + nxfbmNext);
    // A block naming itself would be handed out again and again.
    if (next == head) RaiseCorruptBlock(u"its own successor in the free chain", head);
    StoreU32(header + nxhFreeHead, next);
    StoreU32(header + nxhFreeCount, count - 1);
  } else {
    const TnxBlockNumber number = GrowFile();
    guard.Hold(AddBlock(aTrans, number, guard.ReleaseMethod()));
    // The header's used count and the file's transaction count move together, and only once
    // AddBlock has given the new block.
    StoreU32(header + nxhUsedBlocks, number + 1);
    bfhaHeaderFile->fiTransUsedBlocks = number + 1;
    // Offset 4 holds the block's own number; DeleteBlock and callers of GetNewBlock read it back
    // from there.
    StoreU32(guard.Block() + 4, number);
  }
  const PnxBlock block = guard.Block();
  // The caller takes over the release duty, so the guard's destructor gives nothing back.
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  return block;
}

// Pushes the block onto the front of the free chain. It gets the "DEAD" signature and is linked to
// the old head before the header names it as the new head. The number is taken from the block
// itself, at offset 4.
void Tnx1xFileHeaderAccess::DeleteBlock(TnxBaseTransaction& /*aTrans*/, PnxBlock aBlock) {
  CheckDirty();
  uint8_t* header = Header();
  const uint32_t number = LoadU32(aBlock + 4);
  CheckBlockNumber(number, u"released block");
  StoreSignature(aBlock, "DEAD");
  StoreU32(aBlock + nxfbmNext, LoadU32(header + nxhFreeHead));
  StoreU32(header + nxhFreeHead, number);
  StoreU32(header + nxhFreeCount, LoadU32(header + nxhFreeCount) + 1);
}

// The v1 header has six sections at fixed offsets, 256 bytes apart. aSize and aOverwrite play no
// part, and aCreate only demands a dirty header. Example: "record" matches "Record" and yields
// 1024; any other name raises.
uint16_t Tnx1xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t /*aSize*/, bool aCreate,
                                                      bool /*aOverwrite*/) {
  struct TFixed {
    std::string_view Name;
    uint16_t Offset;
  };
  static constexpr std::array<TFixed, 6> kFixed{
      {{"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768}, {"Record", 1024}, {"Blob", 1280}, {"Indices", 1536}}};
  if (aCreate) CheckDirty();
  for (const TFixed& fixed : kFixed)
    if (SameName(fixed.Name, aName)) return fixed.Offset;
  throw Enx1xFileHeaderAccessException(nxeCapabilityNotSupported,
                                       u"Custom HeaderSections are not supported in a v1 header");
}

// ---- "NX!2" ----

TnxFileHeaderAccessPtr Tnx2xFileHeaderAccess::Create(TnxBaseTransaction* aTrans, bool aMarkDirty,
                                                     TnxBlockAccess& aBlockAccess) {
  return Make<Tnx2xFileHeaderAccess>(aTrans, aMarkDirty, aBlockAccess);
}

void Tnx2xFileHeaderAccess::RaiseCorruptHeader(std::u16string_view aWhat) const {
  throw Enx2xFileHeaderAccessException(nxeCorruptHeader, u"Corrupt table/index header: %s in file \"%s\"",
                                       {std::u16string(aWhat), bfhaHeaderFile->fiName});
}

void Tnx2xFileHeaderAccess::RaiseCorruptBlock(std::u16string_view aWhat, uint32_t aBlock) const {
  throw Enx2xFileHeaderAccessException(nxeCorruptFile, u"Block %u named as %s is not a valid block of file \"%s\"",
                                       {aBlock, std::u16string(aWhat), bfhaHeaderFile->fiName});
}

// A nested table (ID not 0) whose header block is not known yet finds it, or has it made, through
// the root's sub-header list. Make has loaded the root already, and the root must be an "NX!2"
// accessor.
void Tnx2xFileHeaderAccess::LoadHeader(TnxBaseTransaction* aTrans) {
  TnxBlockAccess& access = *bfhaBlockAccess;
  if (access.ID() != 0 && access.HeaderBlock() == 0) {
    auto* main = dynamic_cast<Tnx2xFileHeaderAccess*>(bfhaMainHeader.get());
    if (!main)
      throw EnxFileHeaderAccessException(nxeInvalidParameter, u"Nested table %d of \"%s\" has no root table",
                                         {access.ID(), bfhaHeaderFile->fiName});
    bool created = false;
    access.SetHeaderBlock(main->GetHeaderBlockForID(aTrans, access.ID(), &created));
    // A sub-header made just now goes with a rollback of its transaction, so
    // only one found committed is kept for later accessors.
    try {
      TnxBaseFileHeaderAccess::LoadHeader(aTrans);
    } catch (...) {
      // A failed load leaves the header block unknown, so the next accessor looks it up again.
      access.SetHeaderBlock(0);
      throw;
    }
    if (created) access.SetHeaderBlock(0);
    return;
  }
  TnxBaseFileHeaderAccess::LoadHeader(aTrans);
}

// The cache holds at most nxFreeCacheSize numbers. A larger count is corruption, and checking it
// also keeps every offset into the cache array inside the header.
uint32_t Tnx2xFileHeaderAccess::CachedCount() const {
  const uint32_t count = LoadU32(Header() + nxhFreeCount);
  if (count > nxFreeCacheSize) RaiseCorruptHeader(u"free block count above 20");
  return count;
}

// Nested tables allocate through the root. An empty cache is refilled first. If the refill emptied
// a map, that map block itself is handed out. Otherwise the last cached number is used, or the
// file grows. The owner ID aID is stored just past the usable bytes, and the number at offset 4.
PnxBlock Tnx2xFileHeaderAccess::GetNewBlock(TnxBaseTransaction& aTrans, int32_t aID, TnxReleaseMethod& aReleaseMethod) {
  if (bfhaMainHeader) return bfhaMainHeader->GetNewBlock(aTrans, aID, aReleaseMethod);
  CheckDirty();
  uint8_t* header = Header();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  TnxBlockGuard guard;
  if (CachedCount() == 0) {
    Refill(aTrans, guard);
    // The emptied map is already held for change, and its entries now sit in the cache, so it
    // becomes the new block and keeps its own number at offset 4.
    if (guard) {
      StoreI32(guard.Block() + usable, aID);
      const PnxBlock block = guard.Block();
      aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
      return block;
    }
  }
  // Read again because Refill may have moved numbers into the cache.
  const uint32_t count = CachedCount();
  TnxBlockNumber number;
  if (count == 0) {
    number = GrowFile();
    guard.Hold(AddBlock(aTrans, number, guard.ReleaseMethod()));
    StoreU32(header + nxhUsedBlocks, number + 1);
    bfhaHeaderFile->fiTransUsedBlocks = number + 1;
  } else {
    // The cache works last in, first out. Example: count 3 takes the entry at nxhFreeCache + 8.
    number = LoadU32(header + nxhFreeCache + 4 * (count - 1));
    CheckBlockNumber(number, u"cached free block");
    // A free block's old contents are not needed, so AddBlock gives a fresh image rather than a
    // read of the disk.
    guard.Hold(AddBlock(aTrans, number, guard.ReleaseMethod()));
    StoreU32(header + nxhFreeCount, count - 1);
  }
  StoreI32(guard.Block() + usable, aID);
  StoreU32(guard.Block() + 4, number);
  const PnxBlock block = guard.Block();
  aReleaseMethod = std::exchange(guard.ReleaseMethod(), {});
  return block;
}

// Moves numbers from the tail of the head free-block map into the cache. Example: count 0 and a
// map with 40 entries moves 15, entries 25 to 39, leaving 25 in the map. A map with 6 moves all 6,
// is unlinked from the chain and handed back through aHandedBack.
void Tnx2xFileHeaderAccess::Refill(TnxBaseTransaction& aTrans, TnxBlockGuard& aHandedBack) {
  uint8_t* header = Header();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  uint32_t count = CachedCount();
  // Each round fills the cache to 15 or empties the head map, so it ends
  // after one map: the walk is bounded.
  while (count < nxFreeCacheRefilled && !aHandedBack) {
    const uint32_t head = LoadU32(header + nxhFreeHead);
    if (head == nxNoBlock) break;
    CheckBlockNumber(head, u"free block map");
    TnxBlockGuard map;
    map.Hold(FetchBlock(&aTrans, head, nxFreeBlockMapOwnerID, true, map.ReleaseMethod()));
    uint8_t* body = map.Block();
    const uint32_t capacity = LoadU32(body + nxfbmCapacity);
    const uint32_t entries = LoadU32(body + nxfbmEntries);
    // The capacity must fit between nxfbmFirst and the usable bytes, and the entries inside the
    // capacity, before the memcpy reads them.
    if (capacity > (usable - nxfbmFirst) / 4 || entries > capacity) RaiseCorruptBlock(u"free block map", head);
    const uint32_t moved = std::min(nxFreeCacheRefilled - count, entries);
    // Taking from the map's tail leaves the remaining entries in place at its front.
    std::memcpy(header + nxhFreeCache + 4 * count, body + nxfbmFirst + 4 * (entries - moved), 4 * moved);
    StoreU32(body + nxfbmEntries, entries - moved);
    count += moved;
    StoreU32(header + nxhFreeCount, count);
    if (entries == moved) {
      StoreU32(header + nxhFreeHead, LoadU32(body + nxfbmNext));
      aHandedBack = std::move(map);
    }
  }
}

// Clears the owner ID first. A full cache first spills numbers to a map, and if the released block
// itself became that map, nothing more is done. Otherwise its number joins the cache and the
// buffer manager discards it in aTrans. A cached block's contents are never read back, because
// GetNewBlock takes it with AddBlock.
void Tnx2xFileHeaderAccess::DeleteBlock(TnxBaseTransaction& aTrans, PnxBlock aBlock) {
  if (bfhaMainHeader) return bfhaMainHeader->DeleteBlock(aTrans, aBlock);
  CheckDirty();
  uint8_t* header = Header();
  const uint32_t number = LoadU32(aBlock + 4);
  CheckBlockNumber(number, u"released block");
  StoreI32(aBlock + bfhaHeaderFile->fiBlockSizeBytes, 0);
  // True means aBlock now holds a free-block map and must keep its contents. False means the head
  // map made room in the cache.
  if (CachedCount() >= nxFreeCacheSize && Spill(aTrans, aBlock, number)) return;
  const uint32_t count = CachedCount();
  StoreSignature(aBlock, "DEAD");
  StoreU32(header + nxhFreeCache + 4 * count, number);
  StoreU32(header + nxhFreeCount, count + 1);
  bfhaBlockAccess->BufferManager().DiscardBlock(*bfhaHeaderFile, number, aTrans);
}

// Moves the cached numbers above nxFreeCacheKept, the highest first, into the head free-block map.
// When there is no head map, or it has no room left, the released block becomes a new map at the
// front of the chain. Answers whether that happened.
bool Tnx2xFileHeaderAccess::Spill(TnxBaseTransaction& aTrans, PnxBlock aBlock, TnxBlockNumber aNumber) {
  uint8_t* header = Header();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  uint32_t count = CachedCount();
  uint32_t next = LoadU32(header + nxhFreeHead);
  bool madeMap = false;
  // At most two rounds: the head map, then the released block as a new one.
  while (count > nxFreeCacheKept) {
    TnxBlockGuard held;
    uint8_t* map;
    if (next != nxNoBlock) {
      CheckBlockNumber(next, u"free block map");
      held.Hold(FetchBlock(&aTrans, next, nxFreeBlockMapOwnerID, true, held.ReleaseMethod()));
      map = held.Block();
    } else {
      // A map made just now, empty and at full capacity, that still leaves numbers over means the
      // counts are corrupt.
      if (madeMap) RaiseCorruptHeader(u"free block map without room");
      map = aBlock;
      StoreSignature(map, "FBMH");
      // Whatever map heads the chain still, including one just filled in the round before, is
      // linked behind the new one.
      StoreU32(map + nxfbmNext, LoadU32(header + nxhFreeHead));
      StoreU32(header + nxhFreeHead, aNumber);
      StoreU32(map + nxfbmCapacity, (usable - nxfbmFirst) / 4);
      StoreU32(map + nxfbmEntries, 0);
      madeMap = true;
    }
    // A fetched map and a new one both carry the map owner ID.
    StoreI32(map + usable, nxFreeBlockMapOwnerID);
    const uint32_t capacity = LoadU32(map + nxfbmCapacity);
    const uint32_t entries = LoadU32(map + nxfbmEntries);
    if (capacity > (usable - nxfbmFirst) / 4 || entries > capacity) RaiseCorruptBlock(u"free block map", next);
    // Any further round finds no head map to fetch, so it takes the released block.
    next = nxNoBlock;
    // Moves the smaller of the excess over nxFreeCacheKept and the room left in the map. The
    // entries go to the map's tail.
    const uint32_t moved = std::min(count - nxFreeCacheKept, capacity - entries);
    std::memcpy(map + nxfbmFirst + 4 * entries, header + nxhFreeCache + 4 * (count - moved), 4 * moved);
    StoreU32(map + nxfbmEntries, entries + moved);
    count -= moved;
    StoreU32(header + nxhFreeCount, count);
  }
  return madeMap;
}

// Sections ---------------------------------------------------------------

uint16_t Tnx2xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                                      bool aOverwrite) {
  // FindSection answers 0 only when the name was not found and nothing was created.
  const uint16_t offset = FindSection(aName, aSize, aCreate, aOverwrite);
  if (offset == 0) throw Enx2xFileHeaderAccessException(nxeObjectNotFound);
  return offset;
}

// The directory starts at nxhSectionDirectory. Each entry is a length byte, the name and a 16-bit
// offset, and a zero length byte ends the list. Sections stack downward from the top, and each one
// ends where the one before it begins. Example: top 4000 and "A" of size 10 at 3990; creating
// "Blob" of size 20 places it at 3970.
uint16_t Tnx2xFileHeaderAccess::FindSection(std::string_view aName, uint8_t aSize, bool aCreate, bool aOverwrite) {
  if (aName.empty() || aName.size() > 255)
    throw Enx2xFileHeaderAccessException(nxeInvalidParameter, u"Invalid header section name \"%s\"", {Ansi(aName)});
  if (aCreate) CheckDirty();
  uint8_t* header = Header();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  // Block 0 keeps the encryption engine's area above its sections.
  uint32_t limit = usable - 1;
  // The block's own number, not the access's: a sub-header made in this
  // transaction is read while its access still names block 0.
  if (LoadU32(header + 4) == 0)
    if (const auto* format =
            dynamic_cast<const Tnx2xFileHeaderAccessFactory*>(bfhaHeaderFile->fiHeaderAccessFactory.get()))
      limit -= std::min(format->EncryptionHeaderSize(), limit);
  const uint32_t top = LoadU16(header + nxhSectionTop);
  // The top must lie above the directory's start and no higher than the limit, which leaves room
  // for block 0's encryption area.
  if (top <= nxhSectionDirectory || top > limit) RaiseCorruptHeader(u"section top out of range");

  const TShortName wanted(aName);
  uint32_t at = nxhSectionDirectory;
  uint32_t end = top;  // where the current entry's section ends
  // Every entry takes at least four bytes below the top: the walk is bounded.
  for (;;) {
    if (at >= top) RaiseCorruptHeader(u"section directory without terminator");
    const uint32_t length = header[at];
    if (length == 0) break;
    if (at + 1 + length + 2 > top) RaiseCorruptHeader(u"section directory entry past the section top");
    const uint32_t offset = LoadU16(header + at + 1 + length);
    if (offset < nxhSectionDirectory || offset > top) RaiseCorruptHeader(u"section offset out of range");
    // The compare covers the length byte and the name, ignoring ASCII letter case.
    if (nxCmpShortStringI(header + at, wanted.Bytes.data(), 255) == 0) {
      if (aCreate && !aOverwrite) throw Enx2xFileHeaderAccessException(nxeNameNotUnique);
      // A found section must have exactly the requested size: its end minus its offset. Example:
      // end 4000 and offset 3990 make 10.
      if (offset > end || end - offset != aSize) RaiseCorruptHeader(u"section size differs");
      return static_cast<uint16_t>(offset);
    }
    // The next entry's section ends where this one begins.
    end = offset;
    at += 1 + length + 2;
  }
  if (!aCreate) return 0;
  // The entry takes length + 3 bytes and the terminator after it one more;
  // the terminator may touch the new section.
  if (static_cast<int64_t>(end) - at < int64_t{aSize} + static_cast<int64_t>(aName.size()) + 4)
    throw Enx2xFileHeaderAccessException(nxeOutOfMemory, u"File header is full");
  // The new section sits directly below the lowest one.
  const uint32_t offset = end - aSize;
  // The length byte and the name overwrite the old terminator.
  std::memcpy(header + at, wanted.Bytes.data(), aName.size() + 1);
  StoreU16(header + at + 1 + aName.size(), static_cast<uint16_t>(offset));
  header[at + aName.size() + 3] = 0;
  return static_cast<uint16_t>(offset);
}

// Only the root header, block 0, of a file with an encryption engine carries the engine's area.
// The engine rewrites that area in the dirty header.
void Tnx2xFileHeaderAccess::ChangePassword(std::u16string_view aNewPassword) {
  CheckDirty();
  TnxBaseFile& file = *bfhaHeaderFile;
  const auto* format = dynamic_cast<const Tnx2xFileHeaderAccessFactory*>(file.fiHeaderAccessFactory.get());
  uint8_t* area = format ? format->GetEncryptionEngineHeader(Header()) : nullptr;
  if (!file.fiEncryptionEngine || !area || bfhaBlockAccess->HeaderBlock() != 0)
    throw Enx2xFileHeaderAccessException(nxeCapabilityNotSupported,
                                         u"ChangePassword is only supported for tables with an encryption engine");
  file.fiEncryptionEngine->ChangePassword(area, aNewPassword);
}

// Sub-headers ------------------------------------------------------------

namespace {

// Each pair is a signed 32-bit ID followed by a 32-bit block number, sorted by ID.
constexpr uint32_t kPairBytes = 8;

// The index of aID among aCount sorted pairs, or where it would go.
uint32_t SearchPairs(const uint8_t* aPairs, uint32_t aCount, int32_t aID, bool& aFound) {
  // Finds the first index whose ID is not below aID. Example: IDs 3, 7 and 9 searched for 8 give
  // 2, not found.
  uint32_t low = 0;
  uint32_t high = aCount;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (HeaderAccessLoadI32(aPairs + kPairBytes * mid) < aID)
      low = mid + 1;
    else
      high = mid;
  }
  aFound = low < aCount && HeaderAccessLoadI32(aPairs + kPairBytes * low) == aID;
  return low;
}

// Callers check for a count above 0 first; the last pair holds the largest ID.
int32_t LastID(const uint8_t* aPairs, uint32_t aCount) { return HeaderAccessLoadI32(aPairs + kPairBytes * (aCount - 1)); }

// Puts aID/aBlock at its sorted place among aCount pairs of a list that
// holds aCapacity; a full list first gives up its last pair into aCarry.
// Answers whether a pair was given up.
bool InsertPair(uint8_t* aPairs, uint32_t& aCount, uint32_t aCapacity, int32_t aID, uint32_t aBlock, int32_t& aCarryID,
                uint32_t& aCarryBlock) {
  bool carried = false;
  // Example: capacity 3 holding 2, 5 and 9, with 4 inserted: 9 is carried out and the list becomes
  // 2, 4, 5.
  if (aCount >= aCapacity) {
    aCount = aCapacity - 1;
    aCarryID = HeaderAccessLoadI32(aPairs + kPairBytes * aCount);
    aCarryBlock = LoadU32(aPairs + kPairBytes * aCount + 4);
    carried = true;
  }
  bool found = false;
  const uint32_t at = SearchPairs(aPairs, aCount, aID, found);
  // Shifts the pairs from at upward by one. There is room because aCount is below aCapacity by
  // now.
  std::memmove(aPairs + kPairBytes * (at + 1), aPairs + kPairBytes * at, kPairBytes * (aCount - at));
  StoreI32(aPairs + kPairBytes * at, aID);
  StoreU32(aPairs + kPairBytes * at + 4, aBlock);
  ++aCount;
  return carried;
}

}  // namespace

// Overflow blocks keep 16-bit capacity and count. A capacity of 0, more pairs than the block can
// hold, or a count above the capacity is corruption.
uint32_t Tnx2xFileHeaderAccess::OverflowCount(const uint8_t* aBlock, TnxBlockNumber aNumber) const {
  const uint32_t capacity = LoadU16(aBlock + nxchofCapacity);
  const uint32_t count = LoadU16(aBlock + nxchofCount);
  if (capacity == 0 || capacity > (bfhaHeaderFile->fiBlockSizeBytes - nxchofFirst) / kPairBytes || count > capacity)
    RaiseCorruptBlock(u"sub-header overflow", aNumber);
  return count;
}

// Looks for aID in the root's pair list, at most nxSubHeadersPairs pairs, then along the chain of
// overflow blocks. Each overflow block covers IDs above all those before it. Within a transaction,
// a missing section is created and a missing ID gets a new header block. Without one, a missing ID
// raises.
TnxBlockNumber Tnx2xFileHeaderAccess::GetHeaderBlockForID(TnxBaseTransaction* aTrans, int32_t aID, bool* aCreated) {
  if (aCreated) *aCreated = false;
  if (aTrans) MarkDirty(aTrans);
  const uint32_t section = FindSection(nxSubHeadersSection, nxSubHeadersSectionSize, aTrans != nullptr, true);
  if (section == 0)
    throw Enx2xFileHeaderAccessException(nxeCorruptHeader, u"Nested table %d has no sub-header in file \"%s\"",
                                         {aID, bfhaHeaderFile->fiName});
  const uint8_t* pairs = Header() + section;
  const uint32_t count = pairs[nxSubHeadersCount];
  if (count > nxSubHeadersPairs) RaiseCorruptHeader(u"sub-header count above 31");
  auto found = [&](const uint8_t* aPairs, uint32_t aCount) -> uint32_t {
    bool hit = false;
    const uint32_t at = SearchPairs(aPairs, aCount, aID, hit);
    if (!hit) return 0;
    const uint32_t block = LoadU32(aPairs + kPairBytes * at + 4);
    CheckBlockNumber(block, u"sub-header");
    return block;
  };
  // The list is sorted, so an ID above its last pair cannot be in it.
  if (count > 0 && aID <= LastID(pairs, count))
    if (const uint32_t block = found(pairs, count)) return block;
  // lastSeen is the highest ID passed so far, and a block covers the IDs above it up to the
  // block's own last. The walk stops once lastSeen passes aID.
  int64_t lastSeen = count > 0 ? LastID(pairs, count) : std::numeric_limits<int64_t>::min();
  uint32_t next = LoadU32(pairs + nxSubHeadersChain);
  const uint32_t used = UsedBlocks();
  for (uint32_t walked = 0; next != 0 && lastSeen <= aID; ++walked) {
    // More links than blocks in the file means the chain loops.
    if (walked >= used) RaiseCorruptHeader(u"sub-header overflow chain loops");
    CheckBlockNumber(next, u"sub-header overflow");
    TnxBlockGuard guard;
    guard.Hold(FetchBlock(aTrans, next, nxSubHeaderOverflowOwnerID, false, guard.ReleaseMethod()));
    const uint8_t* body = guard.Block();
    const uint32_t inBlock = OverflowCount(body, next);
    // An empty block takes lastSeen as its last, so it covers no ID.
    const int64_t blockLast = inBlock > 0 ? LastID(body + nxchofFirst, inBlock) : lastSeen;
    if (aID > lastSeen && aID <= blockLast)
      if (const uint32_t block = found(body + nxchofFirst, inBlock)) return block;
    lastSeen = std::max(lastSeen, blockLast);
    next = LoadU32(body + nxchofNext);
  }
  if (!aTrans)
    throw Enx2xFileHeaderAccessException(nxeCorruptHeader, u"Nested table %d has no sub-header in file \"%s\"",
                                         {aID, bfhaHeaderFile->fiName});
  TnxBlockGuard created;
  // The new header block carries aID as its owner, an "NX!2" signature, a zeroed body and its
  // section top at the last usable byte. That top is the highest FindSection accepts for a block
  // other than 0.
  created.Hold(GetNewBlock(*aTrans, aID, created.ReleaseMethod()));
  uint8_t* block = created.Block();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  const TnxBlockNumber number = LoadU32(block + 4);
  StoreSignature(block, "NX!2");
  std::memset(block + nxBlockCommonHeaderSize, 0, usable - nxBlockCommonHeaderSize);
  StoreU16(block + nxhSectionTop, static_cast<uint16_t>(usable - 1));
  // Released before InsertSubHeader, which may allocate overflow blocks of its own.
  created.Release();
  InsertSubHeader(*aTrans, section, {aID, number});
  if (aCreated) *aCreated = true;
  return number;
}

// Puts the pair into the root list when it belongs there or the list has room; a full list pushes
// its last pair on. The carried pair walks the overflow chain until a block takes it without
// pushing out another pair. At the chain's end a new overflow block holds it.
void Tnx2xFileHeaderAccess::InsertSubHeader(TnxBaseTransaction& aTrans, uint32_t aSection, TPair aPair) {
  uint8_t* pairs = Header() + aSection;
  uint32_t count = pairs[nxSubHeadersCount];
  TPair carry = aPair;
  bool carrying = true;
  // A full list whose last ID is below the new one is left alone, and the new pair itself is
  // carried on.
  if (count == 0 || carry.ID < LastID(pairs, count) || count < nxSubHeadersPairs) {
    TPair out{};
    carrying = InsertPair(pairs, count, nxSubHeadersPairs, carry.ID, carry.Block, out.ID, out.Block);
    carry = out;
    pairs[nxSubHeadersCount] = static_cast<uint8_t>(count);
  }
  if (!carrying) return;
  // The chain's blocks are changed in turn; the one whose link is written
  // next stays held until then.
  int64_t lastBefore = LastID(pairs, count);
  TnxBlockGuard linkHolder;
  uint8_t* link = pairs + nxSubHeadersChain;
  const uint32_t used = UsedBlocks();
  for (uint32_t walked = 0; carrying; ++walked) {
    const uint32_t next = LoadU32(link);
    // The link is either in the header or in the block held by linkHolder, so it can still be
    // written.
    if (next == 0) {
      StoreU32(link, NewOverflowBlock(aTrans, carry));
      return;
    }
    if (walked >= used) RaiseCorruptHeader(u"sub-header overflow chain loops");
    CheckBlockNumber(next, u"sub-header overflow");
    TnxBlockGuard guard;
    guard.Hold(FetchBlock(&aTrans, next, nxSubHeaderOverflowOwnerID, true, guard.ReleaseMethod()));
    uint8_t* body = guard.Block();
    uint32_t inBlock = OverflowCount(body, next);
    const uint32_t capacity = LoadU16(body + nxchofCapacity);
    const int64_t blockLast = inBlock > 0 ? LastID(body + nxchofFirst, inBlock) : lastBefore;
    // A block takes the carried pair if the pair lies above every earlier ID and either falls in
    // the block's range or finds room. Example: IDs up to 40 before, a full block holding 41 to
    // 60, and a carried 70 passes on.
    if (carry.ID > lastBefore && (carry.ID <= blockLast || inBlock < capacity)) {
      TPair out{};
      carrying = InsertPair(body + nxchofFirst, inBlock, capacity, carry.ID, carry.Block, out.ID, out.Block);
      carry = out;
      StoreU16(body + nxchofCount, static_cast<uint16_t>(inBlock));
    }
    if (inBlock > 0) lastBefore = std::max<int64_t>(lastBefore, LastID(body + nxchofFirst, inBlock));
    link = body + nxchofNext;
    // link points into this block, so it stays held until the next round; the hold before it is
    // released.
    linkHolder = std::move(guard);
  }
}

// Allocates the block through GetNewBlock with the overflow owner ID. It gets a zeroed body, the
// "CHOF" signature, no next link, a capacity from the usable bytes, and the one pair.
TnxBlockNumber Tnx2xFileHeaderAccess::NewOverflowBlock(TnxBaseTransaction& aTrans, TPair aPair) {
  TnxBlockGuard guard;
  guard.Hold(GetNewBlock(aTrans, nxSubHeaderOverflowOwnerID, guard.ReleaseMethod()));
  uint8_t* block = guard.Block();
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  const TnxBlockNumber number = LoadU32(block + 4);
  std::memset(block + nxBlockCommonHeaderSize, 0, usable - nxBlockCommonHeaderSize);
  StoreSignature(block, "CHOF");
  StoreU32(block + nxchofNext, 0);
  StoreU16(block + nxchofCapacity, static_cast<uint16_t>((usable - nxchofFirst) / kPairBytes));
  StoreU16(block + nxchofCount, 1);
  StoreI32(block + nxchofFirst, aPair.ID);
  StoreU32(block + nxchofFirst + 4, aPair.Block);
  return number;
}

// The factories' accessors ----------------------------------------------

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx1xFileHeaderAccessFactory::CreateFileHeaderAccess(
    TnxBaseTransaction* aTrans, bool aMarkDirty, TnxBlockAccess& aBlockAccess) const {
  // Files whose factory is the v1 one get "NX!1" accessors.
  return Tnx1xFileHeaderAccess::Create(aTrans, aMarkDirty, aBlockAccess);
}

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx2xFileHeaderAccessFactory::CreateFileHeaderAccess(
    TnxBaseTransaction* aTrans, bool aMarkDirty, TnxBlockAccess& aBlockAccess) const {
  // Files whose factory is the v2 one get "NX!2" accessors, which FindSection and ChangePassword
  // also cast the factory to.
  return Tnx2xFileHeaderAccess::Create(aTrans, aMarkDirty, aBlockAccess);
}

}  // namespace revurov
