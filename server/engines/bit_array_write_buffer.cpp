/*
 * Gathers the bit-array changes of an open operation in memory, one TArray per segment, token and
 * field, and writes them to the fulltext BLOB engine and the token indices in one Flush. Find
 * resolves an array through a hash slot table first, then by its primary index key in a byte map
 * or a collation-ordered map; on a miss it looks the key up in the primary index and reads the
 * stored length and count through the storage handler. SetBit, ClearBit and Create edit the
 * in-memory copy: bytes below the stored end go into Patches, read on demand, and bytes past it go
 * into Tail. Flush writes the dirty arrays in key order and Settle trims them to what storage then
 * holds. Begin and End nest per transaction, and Drop forgets every array and lookup entry at
 * once.
 */
#include "server/engines/bit_array_write_buffer.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "dictionary/descriptors/token_key_descriptors.h"
#include "dictionary/keys/token_key_engines.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "server/engines/fulltext_token_indices.h"
#include "storage/engines/blob_engines.h"
#include "storage/transactions.h"

namespace revurov {

namespace {

// Size of the count at offset 0 of each array, so bit k sits in byte 4 + k / 8.
constexpr uint32_t kWriteBufferCountSize = 4;
// What an array costs in the map besides its bytes.
constexpr size_t kArrayOverhead = 160;
// Accounting cost of one Patches entry, added to wbPendingBytes for each byte ByteAt reads from
// storage.
constexpr size_t kPatchOverhead = 48;
// Above this the arrays are not kept after a flush.
constexpr size_t kKeepBytes = size_t{16} << 20;
// The bytes of a tail kept in memory after a flush: the next records'
// bits mostly land at the end, and a byte shared with them is then not
// read back from storage. The rest is read again only when needed.
constexpr size_t kKeptTail = 16;

// Each inconsistency in a buffered array raises the storage handler's code, and does so before the
// array's bits or count change.
[[noreturn]] void WriteBufferRaiseInconsistent() { throw EnxSimpleBitArrayStorageHandlerTableEngineException(nxeKeyViolation); }

// Bits that an array of aLength bytes can hold; for example, 6 bytes give (6 - 4) * 8 = 16.
uint64_t WriteBufferCapacity(uint64_t aLength) noexcept { return (aLength - kWriteBufferCountSize) * 8; }

// The buffer builds keys from segment, token and field, so an index whose key engine is not a
// bit-array token key engine is refused, naming the index.
TnxBitArrayTokenKeyEngine& TokenKeysOf(TnxBaseIndexEngine& aIndex) {
  auto* keys = dynamic_cast<TnxBitArrayTokenKeyEngine*>(&aIndex.KeyEngine());
  if (!keys)
    throw EnxBitArrayTokenIndexCursorEngineException(nxeInvalidDescriptor,
                                                     u"Index %s does not hold bit-array token keys",
                                                     {aIndex.IndexName()});
  return *keys;
}

// Stores aCount least significant byte first; for example, 258 gives 02 01 00 00.
void WriteBufferStoreCount(uint8_t* aBytes, uint32_t aCount) noexcept {
  for (uint32_t i = 0; i < kWriteBufferCountSize; ++i) aBytes[i] = static_cast<uint8_t>(aCount >> (8 * i));
}

}  // namespace

// Compares two full raw keys through the key engine, so wbByOrder and the flush order follow the
// index's own ordering rather than plain bytes.
bool TnxBitArrayWriteBuffer::TKeyLess::operator()(std::string_view a, std::string_view b) const {
  return Engine->CompareKey(reinterpret_cast<const uint8_t*>(a.data()), reinterpret_cast<const uint8_t*>(b.data())) <
         0;
}

// wbKey is sized once to the primary key length and is reused for every key built; wbByOrder's
// comparator is bound to the primary key engine.
TnxBitArrayWriteBuffer::TnxBitArrayWriteBuffer(TnxBaseIndexEngine& aPrimary, TnxBaseIndexEngine* aSecondary,
                                               TnxSimpleBitArrayStorageHandlerTableEngine& aStorage)
    : wbPrimary(aPrimary),
      wbSecondary(aSecondary),
      wbStorage(aStorage),
      wbPrimaryKeys(TokenKeysOf(aPrimary)),
      wbPath(aPrimary.CreateIndexPath()),
      wbKey(wbPrimaryKeys.KeyLength()),
      wbByOrder(TKeyLess{&wbPrimaryKeys}) {
  // Without a locale keys compare by their bytes (the unused token area is
  // cleared), so equal bytes are equal keys.
  auto* descriptor = dynamic_cast<TnxBitArrayTokenKeyDescriptor*>(&wbPrimaryKeys.KeyDescriptor());
  // Byte identity decides only for a bit-array token key descriptor with locale 0; any other
  // descriptor goes through the ordered map.
  wbBytesDecide = descriptor && descriptor->Locale() == 0;
  // The secondary key buffer is sized only when a secondary index exists, and FlushArray writes
  // that index only then.
  if (wbSecondary) {
    wbSecondaryKeys = &TokenKeysOf(*wbSecondary);
    wbSecondaryKey.resize(wbSecondaryKeys->KeyLength());
  }
}

TnxBitArrayWriteBuffer::~TnxBitArrayWriteBuffer() = default;

// A second transaction cannot open while another's changes wait. At the outermost open, arrays
// kept from an earlier flush survive only when they were kept for this same transaction, with the
// same start LSN and no direct storage change since.
void TnxBitArrayWriteBuffer::Begin(TnxBaseTransaction& aTrans) {
  if (wbDepth > 0 && wbTrans != &aTrans)
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeTransactionCorrupt, u"Bit-array changes of another transaction are waiting to be written", {});
  if (wbDepth == 0 && !wbArrays.empty() &&
      (wbKeptTrans != &aTrans || wbKeptStartLSN != aTrans.StartLSN() || wbKeptGeneration != wbStorage.Generation()))
    Drop();
  // Remembers the storage generation at the outermost open; Flush raises if the handler changed an
  // array directly in between.
  if (wbDepth == 0) wbKeptGeneration = wbStorage.Generation();
  wbTrans = &aTrans;
  ++wbDepth;
}

// A call at depth 0 does nothing; only the outermost End closes the buffer.
void TnxBitArrayWriteBuffer::End() noexcept {
  if (wbDepth == 0 || --wbDepth > 0) return;
  // What the operation did after its last flush is not in storage: it
  // failed, and its changes go with the rollback.
  if (!wbClean) Drop();
  // The spoiled mark lasts only until the buffer closes; the next open starts without it.
  wbTrans = nullptr;
  wbSpoiled = false;
}

// False when closed; an open buffer for another transaction raises the same error as Begin instead
// of answering false.
bool TnxBitArrayWriteBuffer::ActiveFor(const TnxBaseTransaction& aTrans) const {
  if (wbDepth == 0) return false;
  if (wbTrans != &aTrans)
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeTransactionCorrupt, u"Bit-array changes of another transaction are waiting to be written", {});
  return true;
}

// The pending flush is made to fail only when the open buffer holds unflushed work; otherwise
// dropping the kept arrays is enough.
void TnxBitArrayWriteBuffer::Spoil() noexcept {
  if (wbDepth > 0 && !wbClean) wbSpoiled = true;
  // What was read from storage may be gone with the rollback.
  Drop();
}

// The slot table and both maps point into wbArrays, so all of them are cleared together;
// afterwards nothing counts as kept for any transaction.
void TnxBitArrayWriteBuffer::Drop() noexcept {
  wbSlots.clear();
  wbSlotsUsed = 0;
  wbByBytes.clear();
  wbByOrder.clear();
  wbArrays.clear();
  wbOrdered.clear();
  wbPendingBytes = 0;
  wbClean = true;
  wbKeptTrans = nullptr;
}

// The hash mixes the token's hash with segment and field packed into one word. A hit must match
// all three values, not only the hash.
TnxBitArrayWriteBuffer::TArray& TnxBitArrayWriteBuffer::Find(TnxBaseTransaction& aTrans, uint16_t aSegment,
                                                             std::u16string_view aToken, int16_t aField) {
  // Any lookup marks the buffer unclean, so End without a flush drops what may have been read or
  // changed.
  wbClean = false;
  const size_t hash = std::hash<std::u16string_view>()(aToken) ^
                      ((size_t{aSegment} << 16 | static_cast<uint16_t>(aField)) * size_t{0x9E3779B97F4A7C15});
  // Linear probing from the hash's slot; the table is never more than half full, so an empty slot
  // always ends the loop.
  if (!wbSlots.empty())
    for (size_t mask = wbSlots.size() - 1, i = hash & mask;; i = (i + 1) & mask) {
      const TSlot& slot = wbSlots[i];
      if (!slot.Array) break;
      if (slot.Hash == hash && slot.Array->Segment == aSegment && slot.Array->Field == aField &&
          slot.Array->Token == aToken)
        return *slot.Array;
    }
  TArray& array = FindByKey(aTrans, aSegment, aToken, aField);
  // FindByKey can return an array first met under another token with an equal key, for example
  // under a collation; such an array is not entered under this token.
  if (array.Segment == aSegment && array.Field == aField && array.Token == aToken) Remember(hash, array);
  return array;
}

// The table doubles, to at least 1024 slots, before an insert would fill more than half of it. For
// example, with 1024 slots the 513th insert gives 2 * 513 > 1024 and the table grows first. Each
// old entry is reinserted by its stored hash.
void TnxBitArrayWriteBuffer::Remember(size_t aHash, TArray& aArray) {
  if (2 * (wbSlotsUsed + 1) > wbSlots.size()) {
    std::vector<TSlot> old(std::max<size_t>(wbSlots.size() * 2, 1024));
    old.swap(wbSlots);
    // After the swap wbSlots is the larger table, so only the added slots are counted.
    wbPendingBytes += (wbSlots.size() - old.size()) * sizeof(TSlot);
    wbSlotsUsed = 0;
    for (const TSlot& slot : old)
      if (slot.Array) Remember(slot.Hash, *slot.Array);
  }
  size_t i = aHash & (wbSlots.size() - 1);
  while (wbSlots[i].Array) i = (i + 1) & (wbSlots.size() - 1);
  wbSlots[i] = {aHash, &aArray};
  ++wbSlotsUsed;
}

// The key is cleared before it is built, so the unused token area is zero and equal keys have
// equal bytes, as byte identity requires.
TnxBitArrayWriteBuffer::TArray& TnxBitArrayWriteBuffer::FindByKey(TnxBaseTransaction& aTrans, uint16_t aSegment,
                                                                  std::u16string_view aToken, int16_t aField) {
  wbPrimaryKeys.ClearKey(wbKey.data());
  wbPrimaryKeys.InternalBuildKey(aSegment, aToken, aField, wbKey.data());
  const std::string_view key(reinterpret_cast<const char*>(wbKey.data()), wbKey.size());
  if (wbBytesDecide) {
    if (auto it = wbByBytes.find(key); it != wbByBytes.end()) return *it->second;
  } else if (auto it = wbByOrder.find(key); it != wbByOrder.end()) {
    return *it->second;
  }
  auto array = std::make_unique<TArray>();
  // The array owns a copy of the key; the map entries below view that copy, not wbKey, which the
  // next build overwrites.
  array->Key = key;
  array->Segment = aSegment;
  array->Token = aToken;
  array->Field = aField;
  // On an equal-first hit, the path's RefNr is the array's BLOB, and its length and count are read
  // once, with the storage handler's checks. On a miss the array does not exist yet and has
  // StoredRef 0.
  if (wbPrimary.FindKey(&aTrans, wbKey.data(), 0, 0, 0, *wbPath, skaEqualFirst, nullptr)) {
    array->StoredRef = wbPath->RefNr;
    array->BaseLength = wbStorage.ReadLength(aTrans, array->StoredRef);
    array->Count = wbStorage.ReadCount(aTrans, array->StoredRef, array->BaseLength);
    array->Exists = true;
  }
  // Reserving first means push_back does not allocate after a map already points at the array.
  wbArrays.reserve(wbArrays.size() + 1);
  TArray& added = *array;
  if (wbBytesDecide)
    wbByBytes.emplace(added.Key, &added);
  else
    wbByOrder.emplace(added.Key, &added);
  wbArrays.push_back(std::move(array));
  // A rough cost: the fixed overhead, twice the key length and two bytes per UTF-16 unit of the
  // token, the same formula Settle uses.
  wbPendingBytes += kArrayOverhead + 2 * wbKey.size() + aToken.size() * 2;
  return added;
}

// At or past BaseLength, bytes come from Tail, and bytes past Tail are zero. For example, with
// BaseLength 10 and a Tail of 3 bytes, offset 12 gives Tail[2] and offset 20 gives 0. Below
// BaseLength a patch wins; otherwise the byte is read once from storage and cached as a patch.
uint8_t TnxBitArrayWriteBuffer::ByteAt(TnxBaseTransaction& aTrans, TArray& aArray, uint32_t aOffset) {
  if (aOffset >= aArray.BaseLength) {
    const size_t at = aOffset - aArray.BaseLength;
    return at < aArray.Tail.size() ? aArray.Tail[at] : 0;
  }
  auto it = aArray.Patches.find(aOffset);
  if (it != aArray.Patches.end()) return it->second;
  const uint8_t byte = wbStorage.ReadByte(aTrans, aArray.StoredRef, aOffset);
  aArray.Patches.emplace(aOffset, byte);
  wbPendingBytes += kPatchOverhead;
  return byte;
}

void TnxBitArrayWriteBuffer::PutByte(TArray& aArray, uint32_t aOffset, uint8_t aByte) {
  if (aOffset < aArray.BaseLength) {
    aArray.Patches[aOffset] = aByte;
  } else {
    const size_t at = aOffset - aArray.BaseLength;
    if (at >= aArray.Tail.size()) {
      wbPendingBytes += at + 1 - aArray.Tail.size();
      // When Tail grows, the zero-filled bytes from its old end must go to storage as well. For
      // example, with Tail size 2 and TailFrom 2, a write at index 5 sets TailFrom to 2 and the
      // flush writes indices 2 to 5.
      aArray.TailFrom = std::min(aArray.TailFrom, aArray.Tail.size());
      aArray.Tail.resize(at + 1, 0);
    }
    aArray.Tail[at] = aByte;
    aArray.TailFrom = std::min(aArray.TailFrom, at);
  }
  aArray.Dirty = true;
}

// A fresh array has no stored bytes (BaseLength is just the count's 4), so its whole bitmap is in
// Tail. For example, bit 10 makes Tail {00, 04}. StoredRef and StoredGone stay as they are, so an
// array that went and is made again still counts as Fresh.
void TnxBitArrayWriteBuffer::Create(TArray& aArray, uint32_t aBit) {
  aArray.Exists = true;
  aArray.Count = 1;
  aArray.BaseLength = kWriteBufferCountSize;
  aArray.Patches.clear();
  aArray.Tail.clear();
  aArray.TailFrom = 0;
  PutByte(aArray, kWriteBufferCountSize + aBit / 8, static_cast<uint8_t>(1u << (aBit % 8)));
}

// The bit must be clear, and count + 1 must fit the array as it would be after growing to this
// byte. For example, with length 5, bit 9 is at offset 5, max(5, 6) = 6 and the capacity is 16.
void TnxBitArrayWriteBuffer::SetBit(TnxBaseTransaction& aTrans, TArray& aArray, uint32_t aBit) {
  const uint32_t offset = kWriteBufferCountSize + aBit / 8;
  const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
  const uint64_t length = aArray.BaseLength + aArray.Tail.size();
  const uint8_t current = ByteAt(aTrans, aArray, offset);
  if (current & mask) WriteBufferRaiseInconsistent();
  if (uint64_t{aArray.Count} + 1 > WriteBufferCapacity(std::max<uint64_t>(length, offset + 1))) WriteBufferRaiseInconsistent();
  PutByte(aArray, offset, static_cast<uint8_t>(current | mask));
  ++aArray.Count;
}

bool TnxBitArrayWriteBuffer::ClearBit(TnxBaseTransaction& aTrans, TArray& aArray, uint32_t aBit) {
  const uint32_t offset = kWriteBufferCountSize + aBit / 8;
  const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
  // A bit at or past the current end counts as clear and raises before any storage read.
  if (offset >= aArray.BaseLength + aArray.Tail.size()) WriteBufferRaiseInconsistent();
  const uint8_t current = ByteAt(aTrans, aArray, offset);
  if (!(current & mask)) WriteBufferRaiseInconsistent();
  aArray.Dirty = true;
  // Removing the last bit empties the in-memory bytes. A stored array is marked StoredGone so that
  // the flush deletes its BLOB and keys; one never stored simply flushes to nothing.
  if (aArray.Count == 1) {
    if (aArray.StoredRef != 0) aArray.StoredGone = true;
    aArray.Exists = false;
    aArray.Count = 0;
    aArray.Patches.clear();
    aArray.Tail.clear();
    aArray.TailFrom = 0;
    return true;
  }
  PutByte(aArray, offset, static_cast<uint8_t>(current & ~mask));
  --aArray.Count;
  return false;
}

// Builds the key into aKey for the given index and inserts or deletes it with aRef. The cast
// relies on the constructor's key engine check.
void TnxBitArrayWriteBuffer::WriteKey(TnxBaseTransaction& aTrans, TnxBaseIndexEngine& aIndex, uint8_t* aKey,
                                      const TArray& aArray, TnxBitArrayRef aRef, bool aInsert) {
  auto& keys = static_cast<TnxBitArrayTokenKeyEngine&>(aIndex.KeyEngine());
  keys.ClearKey(aKey);
  keys.InternalBuildKey(aArray.Segment, aArray.Token, aArray.Field, aKey);
  // The token index write hook is asked first; a refusal by either the hook or the index raises a
  // key violation naming token, field and segment.
  const bool done = aInsert ? nxTokenIndexWriteAllowed(TnxTokenIndexWrite::KeyInsert) &&
                                  aIndex.InsertKey(aTrans, aKey, aRef, 0, nullptr)
                            : nxTokenIndexWriteAllowed(TnxTokenIndexWrite::KeyDelete) &&
                                  aIndex.DeleteKey(aTrans, aKey, aRef, 0, nullptr);
  if (!done)
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeKeyViolation, u"Key violation: the key cannot be %s (token \"%s\", field %d, segment %d)",
        {std::u16string_view(aInsert ? u"inserted" : u"deleted"), aArray.Token, int32_t(aArray.Field),
         int32_t(aArray.Segment)});
}

// The array's reference in storage afterwards; 0 when it is gone.
TnxBitArrayRef TnxBitArrayWriteBuffer::FlushArray(TnxBaseTransaction& aTrans, TArray& aArray) {
  // Deletion comes first, so an array that went and was made again loses its old BLOB and keys
  // under the old reference and then goes out below as a new BLOB.
  TnxBaseBlobEngine& blobs = wbStorage.BlobEngine();
  if (aArray.StoredGone) {
    blobs.DeleteBlob(aTrans, aArray.StoredRef);
    WriteKey(aTrans, wbPrimary, wbKey.data(), aArray, aArray.StoredRef, false);
    if (wbSecondary) WriteKey(aTrans, *wbSecondary, wbSecondaryKey.data(), aArray, aArray.StoredRef, false);
  }
  // An array that no longer exists leaves 0, which Flush stores as its StoredRef.
  if (!aArray.Exists) return 0;
  uint8_t count[kWriteBufferCountSize];
  WriteBufferStoreCount(count, aArray.Count);
  // A stored array gets its count rewritten in place, then its patches, then the tail bytes not
  // yet written.
  if (!aArray.Fresh()) {
    blobs.Write(aTrans, aArray.StoredRef, 0, kWriteBufferCountSize, count);
    // Runs of neighbouring changed bytes go out as one write.
    std::vector<uint8_t> run;
    uint32_t runStart = 0;
    const auto put = [&] {
      if (!run.empty()) blobs.Write(aTrans, aArray.StoredRef, runStart, uint32_t(run.size()), run.data());
      run.clear();
    };
    // Patches iterate in offset order; for example, patches at 7, 8, 9 and 12 go out as two
    // writes, 7 to 9 and 12.
    for (const auto& [offset, byte] : aArray.Patches) {
      if (!run.empty() && offset != runStart + run.size()) put();
      if (run.empty()) runStart = offset;
      run.push_back(byte);
    }
    put();
    // The BLOB grows only by the tail bytes from TailFrom on, written at BaseLength + TailFrom.
    if (aArray.TailFrom < aArray.Tail.size())
      blobs.Write(aTrans, aArray.StoredRef, aArray.BaseLength + uint32_t(aArray.TailFrom),
                  uint32_t(aArray.Tail.size() - aArray.TailFrom), aArray.Tail.data() + aArray.TailFrom);
    return aArray.StoredRef;
  }
  // A fresh array becomes one new BLOB holding the count and the whole Tail, with keys in each
  // index pointing at it.
  std::vector<uint8_t> bytes(kWriteBufferCountSize + aArray.Tail.size());
  std::copy(count, count + kWriteBufferCountSize, bytes.begin());
  std::copy(aArray.Tail.begin(), aArray.Tail.end(), bytes.begin() + kWriteBufferCountSize);
  // AddBlob fills in ref.
  TnxBlobNr ref = 0;
  blobs.AddBlob(aTrans, ref);
  blobs.Write(aTrans, ref, 0, uint32_t(bytes.size()), bytes.data());
  WriteKey(aTrans, wbPrimary, wbKey.data(), aArray, ref, true);
  if (wbSecondary) WriteKey(aTrans, *wbSecondary, wbSecondaryKey.data(), aArray, ref, true);
  return ref;
}

// A spoiled buffer or a changed storage generation drops everything and raises, because the
// buffered bytes may no longer match storage.
void TnxBitArrayWriteBuffer::Flush(TnxBaseTransaction& aTrans) {
  if (wbSpoiled) {
    Drop();
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeTransactionCorrupt, u"A rollback took back storage that waiting bit-array changes rest on", {});
  }
  if (wbDepth > 0 && wbTrans != &aTrans)
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeTransactionCorrupt, u"Bit-array changes of another transaction are waiting to be written", {});
  if (wbKeptGeneration != wbStorage.Generation()) {
    Drop();
    throw EnxBitArrayTokenIndexCursorEngineException(
        nxeTransactionCorrupt, u"Bit arrays changed in storage under waiting bit-array changes", {});
  }
  // A failed flush leaves partial writes: the changes are out of the
  // buffer then, part of a transaction that must roll back.
  struct TDrop {
    // Any exception thrown while arrays are being written drops the buffer, since partial writes
    // leave it out of step with storage.
    TnxBitArrayWriteBuffer& Buffer;
    bool Done = false;
    ~TDrop() {
      if (!Done) Buffer.Drop();
    }
  } drop{*this};
  // In key order: neighbouring keys share index blocks.
  const TKeyLess less{&wbPrimaryKeys};
  const auto byKey = [&](const TArray* a, const TArray* b) { return less(a->Key, b->Key); };
  // wbOrdered already holds the arrays of earlier flushes in order, and wbArrays only appends
  // until a Drop. So only the arrays met since are sorted and then merged; for example, 1000 kept
  // and 20 new sort just 20.
  const auto known = static_cast<std::ptrdiff_t>(wbOrdered.size());
  for (size_t i = wbOrdered.size(); i < wbArrays.size(); ++i) wbOrdered.push_back(wbArrays[i].get());
  std::sort(wbOrdered.begin() + known, wbOrdered.end(), byKey);
  std::inplace_merge(wbOrdered.begin(), wbOrdered.begin() + known, wbOrdered.end(), byKey);
  // Only dirty arrays are written; each one's StoredRef becomes its new reference, or 0 when it is
  // gone.
  for (TArray* array : wbOrdered)
    if (array->Dirty) array->StoredRef = FlushArray(aTrans, *array);
  drop.Done = true;
  Settle();
  // Above 16 MiB of estimated memory after settling, the arrays are dropped instead of kept for
  // the next operation.
  if (wbPendingBytes > kKeepBytes) {
    Drop();
    return;
  }
  // Kept arrays are tied to this transaction and its start LSN, which Begin checks.
  wbClean = true;
  wbKeptTrans = &aTrans;
  wbKeptStartLSN = aTrans.StartLSN();
}

// Recomputes wbPendingBytes from scratch, counting every array, dirty or not, plus the slot table.
void TnxBitArrayWriteBuffer::Settle() noexcept {
  size_t bytes = wbSlots.size() * sizeof(TSlot);
  for (const auto& owned : wbArrays) {
    TArray& array = *owned;
    if (array.Dirty) {
      array.Dirty = false;
      array.StoredGone = false;
      // Bytes below the stored end are read again when needed.
      array.Patches.clear();
      // A gone array goes back to having no stored BLOB, so a later Create flushes it as new.
      if (!array.Exists) {
        array.StoredRef = 0;
        array.Count = 0;
        array.BaseLength = 0;
        array.Tail.clear();
      } else if (array.Tail.size() > kKeptTail) {
        // A whole array kept in memory per token costs more than the
        // lookups it saves once many records are in.
        const size_t stored = array.Tail.size() - kKeptTail;
        // For example, BaseLength 4 with a 100-byte Tail stores 84: BaseLength becomes 88 and Tail
        // keeps the last 16 bytes. The copy shrinks Tail only when its capacity exceeds 2 * 84 +
        // 16 = 184.
        array.BaseLength += static_cast<uint32_t>(stored);
        array.Tail.erase(array.Tail.begin(), array.Tail.begin() + static_cast<std::ptrdiff_t>(stored));
        // Room for about as much as came since the last flush stays.
        if (array.Tail.capacity() > 2 * stored + kKeptTail) std::vector<uint8_t>(array.Tail).swap(array.Tail);
      }
      // Everything left in Tail is now in storage.
      array.TailFrom = array.Tail.size();
    }
    bytes += kArrayOverhead + 2 * wbKey.size() + array.Token.size() * 2 + array.Tail.capacity() +
             array.Patches.size() * kPatchOverhead;
  }
  wbPendingBytes = bytes;
}

}  // namespace revurov
