/*
 * Implements the simple BLOB engine, where each BLOB is a chain of blocks linked through their
 * next field. The first block also holds the kind and the total length, and every block holds a
 * used count of its data area. Every fetch goes through ReadBlobBlock, which checks the block's
 * number, signature and used count. Every step along a chain goes through NextOf or an equal
 * inline check, bounded by ChainLimit, the file's used block count. File BLOBs and links are
 * single blocks that keep a name, and Read and GetBlobLength hand them on to the file or to a
 * callback instead of reading the chain.
 */
#include "storage/engines/simple_blob_engine.h"

#include <algorithm>
#include <cstring>

#include "lowlevel/errors/error_codes.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/stream.h"
#include "storage/cache/block_access.h"
#include "storage/deadline.h"
#include "storage/engines/heap_engines.h"
#include "storage/header_access.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU16;
using platform::StoreU32;
using platform::StoreU64;

namespace {

// Written at the start of each new block by NewBlobBlock, and required by ReadBlobBlock on each
// fetch.
constexpr TnxBlockSignature kBlobBlockSig{'N', 'X', 'B', 'H'};
// What NextOf returns when a block's next field holds kChainEnd.
constexpr TnxBlockNumber kNoBlock = 0xFFFFFFFFu;
constexpr uint32_t kChainEnd = 0xFFFFFFFFu;  // -1 in the next field
// A file BLOB keeps a 16-bit name length at nxbbData, with the name bytes right after it.
constexpr uint32_t kFileNameAt = nxbbData + 2;
// A link keeps a 32-bit name length at nxbbData, then the name, then a 64-bit source BLOB number:
// 12 bytes besides the name, which is why its names are limited to DataSize() - 12.
constexpr uint32_t kSimpleBlobEngineLinkNameAt = nxbbData + 4;

// Blocks the transaction added are not in the committed count yet.
bool SimpleBlobEngineValidInTrans(TnxBlockAccess& aAccess, TnxBlockNumber aBlock, TnxBaseTransaction* aTrans) {
  // The second check is tried only for a nonzero block when there is a transaction, and it is made
  // against that transaction's header access.
  if (aAccess.ValidBlock(aBlock, aTrans)) return true;
  return aBlock != 0 && aTrans && aAccess.ValidBlock(aBlock, *aAccess.HeaderAccess(aTrans, false));
}

// The bytes of this block's data area that belong to the BLOB. ReadBlobBlock keeps it no greater
// than DataSize(), which bounds every copy.
uint32_t UsedOf(const uint8_t* aBlock) { return LoadU16(aBlock + nxbbUsed); }

}  // namespace

TnxSimpleBlobEngine::TnxSimpleBlobEngine(const TnxSubEngineArgs& aArgs) : TnxBaseBlobEngine(aArgs) {
  // With counted references the high 32 bits hold IncBlobNr's counter, so the mask keeps only the
  // block number for FirstBlock and for messages.
  if (nxHeapRefsCounted(bseTableVersion)) bbeBlobNrMask = static_cast<TnxBlobNr>(0x00000000FFFFFFFFll);
}

void nxSimpleBlobEngineStartup() { TnxSimpleBlobEngine::ClassInfo().Register(u"nx1xSimple"); }
void nxSimpleBlobEngineShutdown() noexcept { TnxSimpleBlobEngine::ClassInfo().Unregister(); }

// The data area is whatever follows the 27-byte header. For example, a 4096-byte block leaves 4069
// bytes.
uint32_t TnxSimpleBlobEngine::DataSize() const noexcept { return bbeBlobFile.fiBlockSizeBytes() - nxbbData; }

TnxBlockNumber TnxSimpleBlobEngine::FirstBlock(TnxBlobNr aBlobNr) const noexcept {
  return static_cast<TnxBlockNumber>(static_cast<uint64_t>(aBlobNr & bbeBlobNrMask));
}

void TnxSimpleBlobEngine::RaiseDamaged(TnxBlockNumber aBlockNumber) const {
  throw EnxSimpleBlobEngineException(nxeCorruptFile, u"Damaged BLOB block chain [%s, block %d]",
                                     {bbeBlobFile.fiName(), aBlockNumber});
}

void TnxSimpleBlobEngine::RaiseReadOnly(TnxBlobNr aBlobNr, uint8_t aKind) const {
  // A link's name and source number lie where written bytes would go.
  throw EnxSimpleBlobEngineException(
      nxeReadOnlyField, aKind == nxsbkLink ? u"Cannot write to a BLOB link [%s, (%d)]" : u"Cannot write to a file BLOB [%s, (%d)]",
      {bbeBlobFile.fiName(), aBlobNr & bbeBlobNrMask});
}

// Releases aGuard first, so a walk that reuses one guard holds one block at a time. Block 0,
// numbers the transaction cannot see, a wrong signature or self number, and an oversized used
// count are all refused, and each failed check lets the block go before raising.
PnxBlock TnxSimpleBlobEngine::ReadBlobBlock(TnxBaseTransaction* aTrans, bool aMarkDirty, TnxBlockGuard& aGuard,
                                            TnxBlockNumber aBlockNumber) {
  aGuard.Release();
  if (aBlockNumber == 0)
    throw EnxSimpleBlobEngineException(nxeInvalidBlobHandle, u"Number is not a valid RevurOV BLOB number [%s, (%d)]",
                                       {bbeBlobFile.fiName(), 0});
  if (!SimpleBlobEngineValidInTrans(bbeBlobFile, aBlockNumber, aTrans))
    throw EnxSimpleBlobEngineException(nxeInvalidBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {bbeBlobFile.fiName(), aBlockNumber});
  aGuard.Hold(bbeBlobFile.GetBlock(aTrans, aBlockNumber, bseID, aMarkDirty, aGuard.ReleaseMethod()));
  const TnxBlockCommonHeader header = nxLoadBlockCommonHeader(aGuard.Block());
  // A block whose recorded number differs from the one asked for is refused, so a chain cannot
  // lead into a block that sits at another place.
  if (header.bchSignature != kBlobBlockSig || header.bchThisBlock != aBlockNumber) {
    aGuard.Release();
    throw EnxSimpleBlobEngineException(nxeBlobError,
                                       u"Block just read from file is not a valid BLOB data block [%s, %d]",
                                       {bbeBlobFile.fiName(), aBlockNumber});
  }
  // Every later offset into the data area relies on this bound.
  if (UsedOf(aGuard.Block()) > DataSize()) {
    aGuard.Release();
    RaiseDamaged(aBlockNumber);
  }
  return aGuard.Block();
}

PnxBlock TnxSimpleBlobEngine::NewBlobBlock(TnxBaseTransaction& aTrans, TnxBaseFileHeaderAccess& aHeaderAccess,
                                           TnxBlockGuard& aGuard) {
  // A new block starts as an ordinary, empty chain end: length 0, used 0, next kChainEnd.
  aGuard.Release();
  aGuard.Hold(aHeaderAccess.GetNewBlock(aTrans, bseID, aGuard.ReleaseMethod()));
  uint8_t* block = aGuard.Block();
  std::memcpy(block, kBlobBlockSig.data(), 4);
  block[nxbbKind] = nxsbkOrdinary;
  StoreU32(block + nxbbNext, kChainEnd);
  StoreU32(block + nxbbLength, 0);
  StoreU16(block + nxbbUsed, 0);
  return block;
}

uint32_t TnxSimpleBlobEngine::ChainLimit(TnxBaseTransaction* aTrans) {
  // Each block can appear in a chain at most once, so the file's used block count bounds any chain
  // that has no loop.
  return bbeBlobFile.HeaderAccess(aTrans, false)->UsedBlocks();
}

TnxBlockNumber TnxSimpleBlobEngine::NextOf(const uint8_t* aBlock, TnxBlockNumber aFirst, uint32_t& aSteps,
                                           uint32_t aLimit) const {
  const uint32_t next = LoadU32(aBlock + nxbbNext);
  if (next == kChainEnd) return kNoBlock;
  // A chain can hold each block of the file once; a longer one loops.
  // Loops back to the block itself or to the chain's start are caught at
  // once, longer ones by the bound.
  const TnxBlockNumber self = nxLoadBlockCommonHeader(aBlock).bchThisBlock;
  // Block 0 is never a BLOB block. A chain of more steps than the file has blocks must revisit
  // one, so for example a limit of 10 raises on the tenth step.
  if (next == 0 || next == self || next == aFirst || ++aSteps >= aLimit) RaiseDamaged(self);
  // The deadline is checked every 256 steps rather than on each one.
  if (aSteps % 256 == 0) nxCheckTimeout();
  return next;
}

std::u16string TnxSimpleBlobEngine::FileNameOf(const uint8_t* aBlock) const {
  const uint32_t n = LoadU16(aBlock + nxbbData);
  // Keeps the name inside the block: with 4069 data bytes, n may be at most 4067.
  if (n > DataSize() - 2) RaiseDamaged(nxLoadBlockCommonHeader(aBlock).bchThisBlock);
  return platform::CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(aBlock + kFileNameAt), n),
                                     platform::SystemAnsiCodePage());
}

void TnxSimpleBlobEngine::LinkOf(const uint8_t* aBlock, std::u16string& aTableName, TnxBlobNr& aBlobNr) const {
  const uint32_t n = LoadU32(aBlock + nxbbData);
  // The 12 bytes are the 4-byte length and the 8-byte number that follows the name.
  if (n > DataSize() - 12) RaiseDamaged(nxLoadBlockCommonHeader(aBlock).bchThisBlock);
  aTableName = platform::CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(aBlock + kSimpleBlobEngineLinkNameAt), n),
                                           platform::SystemAnsiCodePage());
  aBlobNr = static_cast<TnxBlobNr>(LoadU64(aBlock + kSimpleBlobEngineLinkNameAt + n));
}

std::string TnxSimpleBlobEngine::NameBytes(std::u16string_view aName, uint32_t aLimit) const {
  // The limit applies to the converted bytes, so whether a name fits depends on its length in the
  // system code page, not on its character count.
  std::string bytes = platform::UnicodeToCodePageLossy(aName, platform::SystemAnsiCodePage());
  if (bytes.size() > aLimit)
    throw EnxSimpleBlobEngineException(nxeInvalidParameter, u"Invalid parameter.");
  return bytes;
}

// ---- creating ----

void TnxSimpleBlobEngine::AddBlob(TnxBaseTransaction& aTrans, TnxBlobNr& aBlobNr) {
  // The header is taken for change because a block is allocated. The new BLOB's number is its
  // block number, with a zero counter.
  auto header = bbeBlobFile.HeaderAccess(&aTrans, true);
  TnxBlockGuard guard;
  NewBlobBlock(aTrans, *header, guard);
  aBlobNr = nxLoadBlockCommonHeader(guard.Block()).bchThisBlock;
}

void TnxSimpleBlobEngine::AddFileBlob(TnxBaseTransaction& aTrans, std::u16string_view aFileName, TnxBlobNr& aBlobNr) {
  // Leaves room for the 16-bit name length in front of the name.
  const std::string name = NameBytes(aFileName, DataSize() - 2);
  auto header = bbeBlobFile.HeaderAccess(&aTrans, true);
  TnxBlockGuard guard;
  uint8_t* block = NewBlobBlock(aTrans, *header, guard);
  block[nxbbKind] = nxsbkFile;
  // The length field records the name size plus 1 and the used count stays 0. GetBlobLength
  // reports the file's size for this kind, not this field.
  StoreU32(block + nxbbLength, static_cast<uint32_t>(name.size()) + 1);
  StoreU16(block + nxbbData, static_cast<uint16_t>(name.size()));
  std::memcpy(block + kFileNameAt, name.data(), name.size());
  aBlobNr = nxLoadBlockCommonHeader(block).bchThisBlock;
}

void TnxSimpleBlobEngine::AddBlobLink(TnxBaseTransaction& aTrans, std::u16string_view aTableName,
                                      TnxBlobNr aTableBlobNr, TnxBlobNr& aBlobNr) {
  const std::string name = NameBytes(aTableName, DataSize() - 12);
  auto header = bbeBlobFile.HeaderAccess(&aTrans, true);
  TnxBlockGuard guard;
  uint8_t* block = NewBlobBlock(aTrans, *header, guard);
  block[nxbbKind] = nxsbkLink;
  // Covers the name and its 12 bytes of framing. The used count stays 0.
  StoreU32(block + nxbbLength, static_cast<uint32_t>(name.size()) + 12);
  StoreU32(block + nxbbData, static_cast<uint32_t>(name.size()));
  std::memcpy(block + kSimpleBlobEngineLinkNameAt, name.data(), name.size());
  StoreU64(block + kSimpleBlobEngineLinkNameAt + name.size(), static_cast<uint64_t>(aTableBlobNr));
  aBlobNr = nxLoadBlockCommonHeader(block).bchThisBlock;
}

// ---- reading ----

uint32_t TnxSimpleBlobEngine::GetBlobLength(TnxBaseTransaction* aTrans, TnxBlobNr aBlobNr,
                                            const TnxBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
  // Stays 0 when a link has no callback and nxeBlobError is returned.
  aLength = 0;
  TnxBlockGuard guard;
  const uint8_t* block = ReadBlobBlock(aTrans, false, guard, FirstBlock(aBlobNr));
  if (block[nxbbKind] == nxsbkFile) {
    // The name is copied out before the guard goes, since it is read from the block.
    const std::u16string name = FileNameOf(block);
    guard.Release();
    return GetFileBlobSize(name, aLength);
  }
  if (block[nxbbKind] == nxsbkLink) {
    std::u16string name;
    TnxBlobNr number = 0;
    LinkOf(block, name, number);
    guard.Release();
    // Without a callback the error is returned, not raised.
    if (!aLengthMethod) return nxeBlobError;
    return aLengthMethod(name, number, aLength);
  }
  aLength = LoadU32(block + nxbbLength);
  return 0;
}

bool TnxSimpleBlobEngine::IsFileBlob(TnxBaseTransaction* aTrans, TnxBlobNr aBlobNr, std::u16string& aFileName) {
  aFileName.clear();
  TnxBlockGuard guard;
  const uint8_t* block = ReadBlobBlock(aTrans, false, guard, FirstBlock(aBlobNr));
  if (block[nxbbKind] != nxsbkFile) return false;
  aFileName = FileNameOf(block);
  return true;
}

bool TnxSimpleBlobEngine::IsBlobLink(TnxBaseTransaction* aTrans, TnxBlobNr aBlobNr, std::u16string& aSrcTableName,
                                     TnxBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  TnxBlockGuard guard;
  const uint8_t* block = ReadBlobBlock(aTrans, false, guard, FirstBlock(aBlobNr));
  if (block[nxbbKind] != nxsbkLink) return false;
  LinkOf(block, aSrcTableName, aSrcTableBlobNr);
  return true;
}

uint32_t TnxSimpleBlobEngine::Read(TnxBaseTransaction* aTrans, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   const TnxBlobLinkRead& aReadMethod, platform::TStream& aStream) {
  // Returns before any block is fetched, so a zero-length read succeeds for any number.
  if (aLen == 0) return 0;
  const uint32_t limit = ChainLimit(aTrans);
  TnxBlockGuard guard;
  const uint8_t* block = ReadBlobBlock(aTrans, false, guard, FirstBlock(aBlobNr));
  if (block[nxbbKind] == nxsbkFile) {
    const std::u16string name = FileNameOf(block);
    guard.Release();
    return ReadFileBlobData(name, aOffset, aStream, aLen);
  }
  if (block[nxbbKind] == nxsbkLink) {
    std::u16string name;
    TnxBlobNr number = 0;
    LinkOf(block, name, number);
    guard.Release();
    if (!aReadMethod) return nxeBlobError;
    return aReadMethod(name, number, aOffset, aLen, aStream);
  }
  const uint32_t length = LoadU32(block + nxbbLength);
  // Reads are clamped to the length. For example, length 100, offset 90 and aLen 50 give 10 bytes.
  if (aOffset >= length) return 0;
  uint32_t missing = std::min(aLen, length - aOffset);
  uint32_t steps = 0;
  uint64_t pos = 0;
  // The block that holds the offset: where the used counts pass it.
  while (pos + UsedOf(block) <= aOffset) {
    pos += UsedOf(block);
    const TnxBlockNumber next = NextOf(block, FirstBlock(aBlobNr), steps, limit);
    // A chain that ends before the offset, although the offset is below the length, is damage.
    if (next == kNoBlock) RaiseDamaged(nxLoadBlockCommonHeader(block).bchThisBlock);
    block = ReadBlobBlock(aTrans, false, guard, next);
  }
  auto p = static_cast<uint32_t>(aOffset - pos);
  for (;;) {
    // p is below the used count on the first block and 0 on later ones, so the subtraction cannot
    // wrap. A block with a used count of 0 gives n = 0 and the walk moves on.
    const uint32_t n = std::min(missing, UsedOf(block) - p);
    if (n > 0) aStream.WriteBuffer(block + nxbbData + p, n);
    missing -= n;
    if (missing == 0) return 0;
    p = 0;
    const TnxBlockNumber next = NextOf(block, FirstBlock(aBlobNr), steps, limit);
    // Bytes that are still missing when the chain ends mean the length overstates the data.
    if (next == kNoBlock) RaiseDamaged(nxLoadBlockCommonHeader(block).bchThisBlock);
    block = ReadBlobBlock(aTrans, false, guard, next);
  }
}

// ---- changing ----

void TnxSimpleBlobEngine::Write(TnxBaseTransaction& aTrans, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                const void* aBlob) {
  const TnxBlockNumber firstNumber = FirstBlock(aBlobNr);
  TnxBlockGuard first;
  // The head is fetched dirty because the length in it may grow.
  uint8_t* head = ReadBlobBlock(&aTrans, true, first, firstNumber);
  // The end is computed in 64 bits so that a wrapping sum is caught by the size check before
  // anything changes.
  const uint64_t end = uint64_t{aOffset} + aLen;
  if (end > nxMaxBlobSize) throw EnxSimpleBlobEngineException(nxeBlobTooLarge, u"BLOB size exceeds maximum size.");
  if (head[nxbbKind] == nxsbkFile || head[nxbbKind] == nxsbkLink) RaiseReadOnly(aBlobNr, head[nxbbKind]);
  const uint32_t length = LoadU32(head + nxbbLength);
  // Offsets up to the length are accepted, so a write can append but can leave no gap.
  if (aOffset > length)
    throw EnxSimpleBlobEngineException(
        nxeInvalidBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile.fiName(), aBlobNr & bbeBlobNrMask, aOffset, length});
  if (aLen == 0) return;
  const uint32_t limit = ChainLimit(&aTrans);
  const uint32_t data = DataSize();

  // The start: the first block whose used count passes the offset, or the
  // last block when none does (then the write appends).
  uint32_t steps = 0;
  uint64_t pos = 0;
  TnxBlockGuard walk;
  const uint8_t* at = head;
  TnxBlockNumber atNumber = firstNumber;
  for (;;) {
    if (pos + UsedOf(at) > aOffset) break;
    const TnxBlockNumber next = NextOf(at, firstNumber, steps, limit);
    if (next == kNoBlock) {
      // Running out of blocks is accepted only when the offset is exactly the end of the data, in
      // which case the write appends to the last block.
      if (pos + UsedOf(at) != aOffset) RaiseDamaged(atNumber);
      break;
    }
    pos += UsedOf(at);
    at = ReadBlobBlock(&aTrans, false, walk, next);
    atNumber = next;
  }
  // The walk read its blocks clean, so the start block is fetched again for change, unless it is
  // the head, which is already held dirty.
  walk.Release();
  auto p = static_cast<uint32_t>(aOffset - pos);

  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard current;
  uint8_t* block = atNumber == firstNumber ? head : ReadBlobBlock(&aTrans, true, current, atNumber);
  const auto* from = static_cast<const uint8_t*>(aBlob);
  uint32_t remaining = aLen;
  for (;;) {
    const uint32_t used = UsedOf(block);
    const uint32_t next = LoadU32(block + nxbbNext);
    const bool last = next == kChainEnd;
    // Before the last block a used count stays: the bytes after it belong
    // to later offsets.
    const uint32_t room = last ? data : used;
    // Keeps room - p from wrapping.
    if (p > room) RaiseDamaged(nxLoadBlockCommonHeader(block).bchThisBlock);
    const uint32_t n = std::min(remaining, room - p);
    std::memcpy(block + nxbbData + p, from, n);
    // Only the last block's used count moves, and only when the write passes it.
    if (last && p + n > used) StoreU16(block + nxbbUsed, static_cast<uint16_t>(p + n));
    from += n;
    remaining -= n;
    if (remaining == 0) break;
    p = 0;
    TnxBlockGuard following;
    uint8_t* successor = nullptr;
    if (last) {
      // The header is taken for change only when the chain must grow.
      if (!header) header = bbeBlobFile.HeaderAccess(&aTrans, true);
      successor = NewBlobBlock(aTrans, *header, following);
      // The new block's next field stays kChainEnd, so on the next pass it is the last block and
      // gets the whole data area.
      StoreU32(block + nxbbNext, nxLoadBlockCommonHeader(successor).bchThisBlock);
    } else {
      // The same bound and the same refusals as NextOf, for a step taken without it.
      if (++steps >= limit || next == 0 || next == firstNumber) RaiseDamaged(next);
      successor = ReadBlobBlock(&aTrans, true, following, next);
    }
    // The successor stays held in current while it is written. The head stays held in first
    // throughout.
    current = std::move(following);
    block = successor;
  }
  // The length only grows: a write inside the BLOB leaves it as it was.
  if (end > length) StoreU32(head + nxbbLength, static_cast<uint32_t>(end));
}

void TnxSimpleBlobEngine::Truncate(TnxBaseTransaction& aTrans, TnxBlobNr aBlobNr, uint32_t aLen) {
  auto header = bbeBlobFile.HeaderAccess(&aTrans, true);
  const TnxBlockNumber firstNumber = FirstBlock(aBlobNr);
  TnxBlockGuard first;
  uint8_t* head = ReadBlobBlock(&aTrans, true, first, firstNumber);
  const uint32_t length = LoadU32(head + nxbbLength);
  // Returns before the read-only check, so truncating a file BLOB or a link to its own length does
  // nothing.
  if (aLen == length) return;
  if (head[nxbbKind] == nxsbkFile || head[nxbbKind] == nxsbkLink) RaiseReadOnly(aBlobNr, head[nxbbKind]);
  if (aLen > length)
    throw EnxSimpleBlobEngineException(
        nxeInvalidBlobLength, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile.fiName(), aBlobNr & bbeBlobNrMask, aLen, length});
  const uint32_t limit = header->UsedBlocks();
  // The new length is stored first. The walk below finds the block that holds the new end, sets
  // its used count to what remains, and then frees every block after it.
  StoreU32(head + nxbbLength, aLen);
  uint32_t steps = 0;
  uint64_t pos = 0;
  TnxBlockGuard walk;
  uint8_t* block = head;
  TnxBlockNumber number = firstNumber;
  while (pos < aLen) {
    const uint32_t used = UsedOf(block);
    if (pos + used >= aLen) {
      // The walk fetched blocks clean, so the block whose used count changes is fetched again for
      // change.
      if (block != head) block = ReadBlobBlock(&aTrans, true, walk, number);
      StoreU16(block + nxbbUsed, static_cast<uint16_t>(aLen - pos));
      break;
    }
    pos += used;
    const TnxBlockNumber next = NextOf(block, FirstBlock(aBlobNr), steps, limit);
    if (next == kNoBlock) RaiseDamaged(number);
    if (next == firstNumber) RaiseDamaged(next);
    block = ReadBlobBlock(&aTrans, false, walk, next);
    number = next;
  }
  uint32_t noted = LoadU32(block + nxbbNext);
  if (noted == kChainEnd) return;
  // The chain is cut before its tail is freed. Each next field is read before DeleteBlock, since
  // the block is gone afterwards.
  StoreU32(block + nxbbNext, kChainEnd);
  walk.Release();
  while (noted != kChainEnd) {
    // The tail is not walked by NextOf, so its bound and refusals are checked here for each block.
    if (noted == 0 || noted == firstNumber || ++steps >= limit) RaiseDamaged(noted);
    TnxBlockGuard doomed;
    uint8_t* b = ReadBlobBlock(&aTrans, true, doomed, noted);
    noted = LoadU32(b + nxbbNext);
    header->DeleteBlock(aTrans, b);
  }
}

void TnxSimpleBlobEngine::DeleteBlob(TnxBaseTransaction& aTrans, TnxBlobNr aBlobNr) {
  auto header = bbeBlobFile.HeaderAccess(&aTrans, true);
  const uint32_t limit = header->UsedBlocks();
  const TnxBlockNumber first = FirstBlock(aBlobNr);
  uint32_t number = first;
  // The chain is checked whole before the first block goes.
  {
    uint32_t steps = 0;
    TnxBlockGuard walk;
    const uint8_t* b = ReadBlobBlock(&aTrans, false, walk, number);
    for (TnxBlockNumber next = NextOf(b, first, steps, limit); next != kNoBlock; next = NextOf(b, first, steps, limit))
      b = ReadBlobBlock(&aTrans, false, walk, next);
  }
  while (number != kChainEnd) {
    TnxBlockGuard doomed;
    uint8_t* b = ReadBlobBlock(&aTrans, true, doomed, number);
    number = LoadU32(b + nxbbNext);
    header->DeleteBlock(aTrans, b);
  }
}

bool TnxSimpleBlobEngine::FreeBlob(TnxBaseTransaction* aTrans, TnxBlobNr aBlobNr) {
  TnxBlockGuard guard;
  const uint8_t* block = ReadBlobBlock(aTrans, false, guard, FirstBlock(aBlobNr));
  // Only an empty BLOB is freed, and only when there is a transaction. File BLOBs and links record
  // a nonzero length, so they are never freed here.
  if (LoadU32(block + nxbbLength) != 0 || !aTrans) return false;
  guard.Release();
  DeleteBlob(*aTrans, aBlobNr);
  return true;
}

void TnxSimpleBlobEngine::IncBlobNr(TnxBlobNr& aBlobNr) {
  if (!nxHeapRefsCounted(bseTableVersion)) return;
  const auto value = static_cast<uint64_t>(aBlobNr);
  // The counter in the high 32 bits grows by one and wraps from 0xFFFFFFFF to 0, while the low
  // half keeps the block number. For example, 0x00000002_00000010 becomes 0x00000003_00000010.
  const uint64_t counter = ((value >> 32) + 1) & 0xFFFFFFFFull;
  aBlobNr = static_cast<TnxBlobNr>((counter << 32) | (value & 0xFFFFFFFFull));
}

}  // namespace revurov
