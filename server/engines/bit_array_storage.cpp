/*
 * Keeps bit arrays as BLOBs in the fulltext table's BLOB engine, laid out as a 4-byte
 * little-endian count of set bits followed by the bitmap, where bit b lives in byte 4 + b/8 under
 * mask 1 << (b % 8). CreateFor picks the engine class from the descriptor's class name. SetBit,
 * ClearBit and CreateNew each raise the generation counter, then read the BLOB's length, count and
 * target byte and check them against one another before writing. Reads go through two sink streams
 * that capture the delivered bytes rather than storing them. ClearBit deletes the BLOB when its
 * last set bit goes and reports that with true.
 */
#include "server/engines/bit_array_storage.h"

#include <algorithm>
#include <cstring>

#include "dictionary/descriptors/token_index_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "server/engines/fulltext_table_engine.h"
#include "storage/engines/blob_engines.h"

namespace revurov {

constinit TnxClassRegistry nxBitArrayStorageHandlerTableEngines;

namespace {

// Size of the header that holds the count of set bits in front of the bitmap.
constexpr uint32_t kArrayStorageCountSize = 4;
// Zero gaps go out in pieces of this size; bits below 2^19 never need more
// than one.
constexpr uint32_t kZeroPiece = 65536;
// An all-zero source buffer, so a gap of any length can be written from it without allocating.
constexpr uint8_t kZeros[kZeroPiece] = {};

// Every disagreement between the stored length, count and bits is reported as nxeKeyViolation in
// an exception, never as a return code.
[[noreturn]] void ArrayStorageRaiseInconsistent() { throw EnxSimpleBitArrayStorageHandlerTableEngineException(nxeKeyViolation); }

// The bits a BLOB of aLength bytes can hold.
uint64_t ArrayStorageCapacity(uint32_t aLength) noexcept { return uint64_t{aLength - kArrayStorageCountSize} * 8; }

// Byte i takes bits 8i to 8i+7, so a count of 0x0102 is stored as 02 01 00 00.
void ArrayStorageStoreCount(uint8_t (&aBytes)[kArrayStorageCountSize], uint32_t aCount) noexcept {
  for (uint32_t i = 0; i < kArrayStorageCountSize; ++i) aBytes[i] = static_cast<uint8_t>(aCount >> (8 * i));
}

}  // namespace

// ---- TnxBaseBitArrayStorageHandlerTableEngine ----

std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine> TnxBaseBitArrayStorageHandlerTableEngine::CreateFor(
    TnxBitArrayTokenIndexTableEngine& aParent, TnxBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TnxBaseTransaction* aTrans) {
  // A missing descriptor yields no engine rather than an exception.
  if (!aDescriptor) return nullptr;
  // The engine class is looked up under the descriptor's class name with its Descriptor word
  // swapped for TableEngine.
  const std::u16string name = nxReplaceEngineWord(aDescriptor->ClassName(), u"Descriptor", u"TableEngine");
  const auto* engineClass = nxFindClassAs<TnxBitArrayStorageHandlerTableEngineClass>(ClassInfo(), name);
  // A class that is found but has no Create factory is refused just like one that is not found.
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseBitArrayStorageHandlerTableEngineException>(u"BitArrayStorageHandler", name);
  return engineClass->Create(aParent, *aDescriptor, aTrans);
}

// ---- TnxSimpleBitArrayStorageHandlerTableEngine ----

namespace {

// The BLOB engine is taken from the fulltext table two parents up; a table without one cannot hold
// bit arrays.
TnxBaseBlobEngine& FulltextBlobEngineOf(TnxBitArrayTokenIndexTableEngine& aParent) {
  TnxBaseBlobEngine* engine = aParent.ParentFulltextIndexTableEngine().ParentFulltextTableEngine().BlobEngine();
  if (!engine) throw EnxSimpleBitArrayStorageHandlerTableEngineException(nxeInvalidDescriptor);
  return *engine;
}

}  // namespace

std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine> TnxSimpleBitArrayStorageHandlerTableEngine::New(
    TnxBitArrayTokenIndexTableEngine& aParent, TnxBaseBitArrayStorageHandlerDescriptor& aDescriptor,
    TnxBaseTransaction* /*aTrans*/) {
  // The transaction is not needed, because the engine keeps no per-transaction state.
  return std::make_unique<TnxSimpleBitArrayStorageHandlerTableEngine>(aParent, aDescriptor);
}

// The BLOB engine is resolved once, so construction throws when the fulltext table has none.
TnxSimpleBitArrayStorageHandlerTableEngine::TnxSimpleBitArrayStorageHandlerTableEngine(
    TnxBitArrayTokenIndexTableEngine& aParent, TnxBaseBitArrayStorageHandlerDescriptor& aDescriptor)
    : TnxBaseBitArrayStorageHandlerTableEngine(aParent, aDescriptor), sbashBlobEngine(FulltextBlobEngineOf(aParent)) {}

uint32_t TnxSimpleBitArrayStorageHandlerTableEngine::ReadLength(TnxBaseTransaction& aTrans,
                                                                TnxBitArrayRef aBitArrayRef) {
  uint32_t length = 0;
  if (sbashBlobEngine.GetBlobLength(&aTrans, aBitArrayRef, {}, length) != 0) ArrayStorageRaiseInconsistent();
  // A BLOB shorter than the header cannot hold a count.
  if (length < kArrayStorageCountSize) ArrayStorageRaiseInconsistent();
  return length;
}

// A count of 0 or more bits than the array holds is damage: such an array
// would be deleted or grown on a word that is not true.
uint32_t TnxSimpleBitArrayStorageHandlerTableEngine::ReadCount(TnxBaseTransaction& aTrans,
                                                               TnxBitArrayRef aBitArrayRef, uint32_t aLength) {
  TnxCountStream stream;
  // The stream assembles the count from whatever chunks the BLOB engine delivers; fewer than 4
  // bytes received means a short read.
  if (sbashBlobEngine.Read(&aTrans, aBitArrayRef, 0, kArrayStorageCountSize, {}, stream) != 0) ArrayStorageRaiseInconsistent();
  if (stream.Received != kArrayStorageCountSize) ArrayStorageRaiseInconsistent();
  if (stream.csCount == 0 || stream.csCount > ArrayStorageCapacity(aLength)) ArrayStorageRaiseInconsistent();
  return stream.csCount;
}

uint8_t TnxSimpleBitArrayStorageHandlerTableEngine::ReadByte(TnxBaseTransaction& aTrans, TnxBitArrayRef aBitArrayRef,
                                                             uint32_t aOffset) {
  TnxCurrentByteStream stream;
  // Exactly one byte must arrive; the stream counts any extra so that they can be rejected here.
  if (sbashBlobEngine.Read(&aTrans, aBitArrayRef, aOffset, 1, {}, stream) != 0) ArrayStorageRaiseInconsistent();
  if (stream.Received != 1) ArrayStorageRaiseInconsistent();
  return stream.cbsCurrentByte;
}

void TnxSimpleBitArrayStorageHandlerTableEngine::WriteZeros(TnxBaseTransaction& aTrans, TnxBitArrayRef aBitArrayRef,
                                                            uint32_t aOffset, uint32_t aCount) {
  // For example, a count of 150000 is written as 65536, 65536 and 18928 bytes at rising offsets.
  while (aCount > 0) {
    const uint32_t n = std::min(aCount, kZeroPiece);
    sbashBlobEngine.Write(aTrans, aBitArrayRef, aOffset, n, kZeros);
    aOffset += n;
    aCount -= n;
  }
}

// Everything is read and checked before the first write, so a refusal
// leaves the array as it was.
void TnxSimpleBitArrayStorageHandlerTableEngine::SetBit(TnxBaseTransaction& aTrans, TnxBitArrayRef aBitArrayRef,
                                                        uint32_t aBit) {
  // The generation rises even when the call is then refused.
  ++sbashGeneration;
  // For example, bit 13 gives offset 4 + 1 = 5 and mask 1 << 5 = 0x20.
  const uint32_t offset = kArrayStorageCountSize + aBit / 8;
  const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
  const uint32_t length = ReadLength(aTrans, aBitArrayRef);
  const uint32_t count = ReadCount(aTrans, aBitArrayRef, length);
  uint8_t current = 0;
  // A byte past the BLOB's end holds no set bits, so current stays 0 there.
  if (offset < length) {
    current = ReadByte(aTrans, aBitArrayRef, offset);
    // Setting a bit that is already set would make the count one too high.
    if (current & mask) ArrayStorageRaiseInconsistent();
  }
  // The set bits then number count + 1, which must fit what the array
  // then holds.
  if (uint64_t{count} + 1 > ArrayStorageCapacity(std::max(length, offset + 1))) ArrayStorageRaiseInconsistent();
  // The bytes from the old end up to the target are zero-filled so the BLOB grows without a hole,
  // e.g. length 6 and offset 9 write zeros at 6, 7 and 8.
  if (offset > length) WriteZeros(aTrans, aBitArrayRef, length, offset - length);
  const auto updated = static_cast<uint8_t>(current | mask);
  sbashBlobEngine.Write(aTrans, aBitArrayRef, offset, 1, &updated);
  uint8_t countBytes[kArrayStorageCountSize];
  ArrayStorageStoreCount(countBytes, count + 1);
  sbashBlobEngine.Write(aTrans, aBitArrayRef, 0, kArrayStorageCountSize, countBytes);
}

// The bit is tested before anything changes: clearing a clear bit would
// otherwise take another record's posting (or, on a count of 1, the whole
// array) with it.
bool TnxSimpleBitArrayStorageHandlerTableEngine::ClearBit(TnxBaseTransaction& aTrans, TnxBitArrayRef aBitArrayRef,
                                                          uint32_t aBit) {
  ++sbashGeneration;
  const uint32_t offset = kArrayStorageCountSize + aBit / 8;
  const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
  const uint32_t length = ReadLength(aTrans, aBitArrayRef);
  // A bit beyond the BLOB cannot be set, so clearing it is damage.
  if (offset >= length) ArrayStorageRaiseInconsistent();
  const uint32_t count = ReadCount(aTrans, aBitArrayRef, length);
  const uint8_t current = ReadByte(aTrans, aBitArrayRef, offset);
  if (!(current & mask)) ArrayStorageRaiseInconsistent();
  // Removing the last set bit removes the whole array; the true result tells the caller its
  // reference no longer exists.
  if (count == 1) {
    sbashBlobEngine.DeleteBlob(aTrans, aBitArrayRef);
    return true;
  }
  uint8_t countBytes[kArrayStorageCountSize];
  ArrayStorageStoreCount(countBytes, count - 1);
  sbashBlobEngine.Write(aTrans, aBitArrayRef, 0, kArrayStorageCountSize, countBytes);
  const auto updated = static_cast<uint8_t>(current & ~mask);
  sbashBlobEngine.Write(aTrans, aBitArrayRef, offset, 1, &updated);
  return false;
}

// For bit 13 this writes the count 1, one zero byte at offset 4 and 0x20 at offset 5, giving a
// BLOB of length 6.
TnxBitArrayRef TnxSimpleBitArrayStorageHandlerTableEngine::CreateNew(TnxBaseTransaction& aTrans, uint32_t aBit) {
  ++sbashGeneration;
  TnxBlobNr blobNr = 0;
  // AddBlob fills in blobNr; no write happens before the BLOB exists.
  sbashBlobEngine.AddBlob(aTrans, blobNr);
  try {
    uint8_t countBytes[kArrayStorageCountSize];
    ArrayStorageStoreCount(countBytes, 1);
    sbashBlobEngine.Write(aTrans, blobNr, 0, kArrayStorageCountSize, countBytes);
    WriteZeros(aTrans, blobNr, kArrayStorageCountSize, aBit / 8);
    const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
    sbashBlobEngine.Write(aTrans, blobNr, kArrayStorageCountSize + aBit / 8, 1, &mask);
  } catch (...) {
    // The write's exception is the one to report; a delete that fails too
    // leaves the BLOB to the rollback that follows.
    try {
      sbashBlobEngine.DeleteBlob(aTrans, blobNr);
    } catch (...) {
    }
    // Rethrows the original write failure, not the delete's.
    throw;
  }
  return blobNr;
}

// ---- streams ----

int64_t TnxCountStream::Read(void* /*aBuffer*/, int64_t /*aCount*/) { return 0; }

// The bytes are merged into csCount at the position Received, so a count that arrives in pieces
// (say 3 bytes and then 1) still assembles correctly.
int64_t TnxCountStream::Write(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  // The number of bytes taken is the smallest of the bytes offered, 4, and the header bytes still
  // missing.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::min<int64_t>(aCount, kArrayStorageCountSize)),
                                        kArrayStorageCountSize - std::min(Received, kArrayStorageCountSize));
  if (n > 0) {
    uint8_t bytes[kArrayStorageCountSize];
    ArrayStorageStoreCount(bytes, csCount);
    std::memcpy(bytes + Received, aBuffer, n);
    csCount = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }
  // Received keeps counting past the header and stops at UINT32_MAX, so ReadCount can see a
  // delivery that is too long.
  Received += static_cast<uint32_t>(std::min<int64_t>(aCount, UINT32_MAX - Received));
  return aCount;
}

// The stream's position is simply the number of bytes it has received.
int64_t TnxCountStream::Seek(int64_t /*aOffset*/, platform::TSeekOrigin /*aOrigin*/) { return Received; }

int64_t TnxCurrentByteStream::Read(void* /*aBuffer*/, int64_t /*aCount*/) { return 0; }

int64_t TnxCurrentByteStream::Write(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  // Only the first byte delivered is kept; later ones are only counted.
  if (Received == 0) cbsCurrentByte = *static_cast<const uint8_t*>(aBuffer);
  Received += static_cast<uint32_t>(std::min<int64_t>(aCount, UINT32_MAX - Received));
  return aCount;
}

int64_t TnxCurrentByteStream::Seek(int64_t /*aOffset*/, platform::TSeekOrigin /*aOrigin*/) { return Received; }

}  // namespace revurov
