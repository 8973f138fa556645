/*
 * Reads and rewrites a batch reply held in a memory stream. The stream starts with a header
 * carrying an inner error word and an entry count; then come entries whose size word has a flag
 * bit saying a result code follows, each holding a record and bookmark, a cache-valid identity
 * with blob offset slots, or a bare result. Blob areas are reached by offsets.
 * TnxBatchStreamAccess owns the stream and Reset checks the header and rewinds the walk. The entry
 * views it hands out hold only offsets, so they survive growth of the stream and are refused by
 * IsCurrent once it shrinks below them. On the server side CheckCacheValid and CheckCacheValidSeq
 * turn entries the client already holds into cache-valid markers and append a list of identities
 * found deleted or missing. On the client side OverwriteEntry, CheckEntryForCachedBlobs and
 * FixupBlobs rebuild records and blob areas from a cache cursor, or turn area offsets back into
 * blob numbers.
 */
#include "engine/batch_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/shared_infos.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::LoadU16;
using platform::LoadU32;
using platform::StoreLE;
using platform::StoreU32;

// [aAt, aAt + aLen) lies inside [aLow, aHigh); no sum can overflow since
// every bound comes from a stream of less than 2^63 bytes.
bool Inside(uint64_t aAt, uint64_t aLen, uint64_t aLow, uint64_t aHigh) noexcept {
  // The tests run in this order so that aHigh - aAt is only taken once aAt <= aHigh, and it cannot
  // wrap. Example: aAt 10 and aLen 4 in [8, 14) gives 4 <= 4, so true; aLen 5 fails. An empty
  // range starting at aHigh itself passes.
  return aAt >= aLow && aAt <= aHigh && aLen <= aHigh - aAt;
}

// Lays out the 20-byte indexed identity as RefNr, ModifyLSN and index, all little-endian, at
// offsets 0, 8 and 16. CacheInfo reads the same layout back.
void WriteIdentity(uint8_t* aAt, const TnxRecordCacheInfo& aInfo, int32_t aIndex) noexcept {
  StoreLE<int64_t>(aAt, aInfo.rciRefNr);
  StoreLE<int64_t>(aAt + 8, aInfo.rciModifyLSN);
  StoreLE<int32_t>(aAt + 16, aIndex);
}

}  // namespace

// ---- entries ----

// An entry kept past a Clear of its stream reads nothing.
bool TnxBatchStreamEntry::IsCurrent() const noexcept {
  // Zero in bseEntryBase is the "no entry" value of a default entry, since the header occupies the
  // stream's start. Growth of the stream leaves an entry valid; a Clear or SetSize that cuts below
  // End() makes it fail here.
  return bseBatchAccess && bseEntryBase && End() <= bseBatchAccess->Size();
}

// A zero offset means absent, since no part of an entry can start at byte 0. The pointer is formed
// against the stream's current memory, so take it again after the stream grows.
uint8_t* TnxBatchStreamEntry::Record() const noexcept {
  return bseRecord && IsCurrent() ? bseBatchAccess->Memory() + bseRecord : nullptr;
}

uint8_t* TnxBatchStreamEntry::Bookmark() const noexcept {
  return bseBookmark && IsCurrent() ? bseBatchAccess->Memory() + bseBookmark : nullptr;
}

// aInfo is cleared first, so a false return leaves zeros in it. An entry without identity returns
// false, and so does a stale entry.
bool TnxBatchStreamEntry::CacheInfo(TnxIndexedRecordCacheInfo& aInfo) const noexcept {
  aInfo = {};
  if (!bseCacheInfo || !IsCurrent()) return false;
  const uint8_t* at = bseBatchAccess->Memory() + bseCacheInfo;
  aInfo.irciRefNr = LoadLE<int64_t>(at);
  aInfo.irciModifyLSN = LoadLE<int64_t>(at + 8);
  aInfo.irciIndex = LoadLE<int32_t>(at + 16);
  return true;
}

// aSlot is bounded by the slot count that ParseCacheValid found before the first zero offset. Each
// slot is a 32-bit offset followed by a 16-bit field number. A zero offset returns false, which is
// what ends the slot loop in GetBlobAccesses.
bool TnxBatchStreamEntry::BlobOffset(uint32_t aSlot, TnxBatchBlobOffset& aOffset) const noexcept {
  aOffset = {};
  if (!bseBlobOffsets || aSlot >= bseBlobOffsetSlots || !IsCurrent()) return false;
  const uint8_t* at = bseBatchAccess->Memory() + bseBlobOffsets + aSlot * nxBatchBlobOffsetSize;
  aOffset.bboOffset = LoadU32(at);
  aOffset.bboFieldNo = LoadU16(at + 4);
  return aOffset.bboOffset != 0;
}

// Orders items by the little-endian int64 at their first byte. That lets a pointer to a bare int64
// serve as a key against items whose leading field is that value.
int8_t TnxFirstInt64SortedList::Compare(void* aItem1, void* aItem2) {
  const int64_t a = LoadLE<int64_t>(aItem1), b = LoadLE<int64_t>(aItem2);
  return a < b ? -1 : a > b ? 1 : 0;
}

// ---- the access ----

// The blob numbers a client holds for one of its identities.
struct TnxBatchStreamAccess::BlobList {
  // Points into the caller's blob info span and owns nothing, so it is valid only while that span
  // lives.
  const uint8_t* blNrs = nullptr;  // raw 8-byte numbers
  uint16_t blCount = 0;
  TnxBlobNr At(uint16_t aIndex) const noexcept { return LoadLE<int64_t>(blNrs + 8 * aIndex); }
  // A linear scan, which fits the few blob numbers one identity carries.
  bool Contains(TnxBlobNr aBlobNr) const noexcept {
    for (uint16_t i = 0; i < blCount; ++i)
      if (At(i) == aBlobNr) return true;
    return false;
  }
};

TnxBatchStreamAccess::TnxBatchStreamAccess(TnxAbstractCursor* aCursor, TnxRecordGetBatchExOptions aOptions,
                                           std::unique_ptr<TnxMemoryStream>&& aStream)
    : bsaCursor(aCursor) {
  // Every method reads layout and filtering from the cursor, so an access cannot exist without
  // one.
  if (!aCursor) throw EnxBaseException(nxeNoCurrentRecord);
  // With no blob fields the blobs option is dropped, and blob numbers only come with blobs. After
  // these two lines gboBlobNrs implies gboBlobs, which GetBlobAccess relies on when it reads the
  // 8-byte trailer.
  if (aCursor->BlobFieldCount() == 0) aOptions &= ~(1u << gboBlobs);
  if (!((aOptions >> gboBlobs) & 1)) aOptions &= ~(1u << gboBlobNrs);
  bsaOptions = aOptions;
  // The marked-field bitmap is copied only when only-marked blobs apply; otherwise it stays empty
  // and IsBlobIdxEmbedded never reads it.
  if (HasOption(gboBlobs) && HasOption(gboBlobsOnlyMarked) && aCursor->MarkedBlobs())
    bsaMarkedBlobs = *aCursor->MarkedBlobs();
  // Without a fields descriptor the record length stays 0.
  if (TnxFieldsDescriptor* fields = aCursor->FieldsDescriptor())
    bsaRecordLength = static_cast<uint32_t>(fields->RecordLength());
  if (HasOption(gboBookmarks)) {
    uint32_t size = 0;
    // A failing cursor throws here, before the caller's stream has been touched.
    if (uint32_t result = aCursor->sbcGetBookmarkSize(size)) throw EnxBaseException(result);
    bsaBookmarkSize = size;
  }
  // The only allocation that can throw is made before aStream is moved from, so on any throw the
  // caller still holds its stream.
  std::unique_ptr<TnxMemoryStream> own = aStream ? nullptr : std::make_unique<TnxMemoryStream>();
  // Nothing below can fail: only now is the caller's stream taken.
  bsaStream = own ? std::move(own) : std::move(aStream);
  // Parses whatever the taken stream already holds, so an access built over a received reply can
  // be walked at once.
  Reset(false);
}

TnxBatchStreamAccess::~TnxBatchStreamAccess() = default;

std::unique_ptr<TnxBatchStreamAccess> TnxAbstractCursor::CreateBatchStreamAccess(
    std::unique_ptr<TnxMemoryStream>&& aStream, TnxRecordGetBatchExOptions aOptions) {
  // Ownership of aStream passes to the new access only if its constructor completes.
  return std::make_unique<TnxBatchStreamAccess>(this, aOptions, std::move(aStream));
}

uint64_t TnxBatchStreamAccess::Size() const noexcept { return static_cast<uint64_t>(bsaStream->GetSize()); }

// Bytes 4 to 8 of the header. A stream shorter than the header counts 0 entries. The value is not
// checked here; Reset refuses a bad one.
int32_t TnxBatchStreamAccess::Count() const noexcept {
  return Size() < nxBatchStreamHeaderSize ? 0 : LoadLE<int32_t>(Memory() + 4);
}

uint32_t TnxBatchStreamAccess::InnerError() const noexcept {
  return Size() < nxBatchStreamHeaderSize ? 0 : LoadU32(Memory());
}

// This is a no-op on a stream shorter than the header, so a cleared stream gets no error word.
void TnxBatchStreamAccess::SetInnerError(uint32_t aValue) noexcept {
  if (Size() >= nxBatchStreamHeaderSize) StoreU32(Memory(), aValue);
}

// A zero bsaInvalidCount means no list. The count word must lie after the header and inside both
// the walk end and the current size. Example: a count of 3 needs 4 + 3 * nxRecordCacheInfoSize
// bytes from bsaInvalidCount. A negative count, or one that overruns, yields false with aCount 0.
bool TnxBatchStreamAccess::InvalidList(int32_t& aCount) const noexcept {
  aCount = 0;
  const uint64_t at = bsaInvalidCount, end = std::min(bsaEnd, Size());
  if (!at || !Inside(at, 4, nxBatchStreamHeaderSize, end)) return false;
  aCount = LoadLE<int32_t>(Memory() + at);
  if (aCount >= 0 && Inside(at + 4, uint64_t(aCount) * nxRecordCacheInfoSize, at + 4, end)) return true;
  aCount = 0;
  return false;
}

bool TnxBatchStreamAccess::HasInvalidList() const noexcept {
  int32_t count = 0;
  return InvalidList(count);
}

// Each record is read as RefNr then ModifyLSN. The bounds were checked once by InvalidList for the
// whole list.
TnxRecordCacheInfos TnxBatchStreamAccess::InvalidInfos() const {
  TnxRecordCacheInfos infos;
  int32_t count = 0;
  if (!InvalidList(count)) return infos;
  infos.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* at = Memory() + bsaInvalidCount + 4 + uint64_t(i) * nxRecordCacheInfoSize;
    infos.push_back({LoadLE<int64_t>(at), LoadLE<int64_t>(at + 8)});
  }
  return infos;
}

// When asked to keep a nonzero inner error, the stream is cut to the header with a zero count, so
// the error still reaches the reader; otherwise it is emptied. Reset follows so that the walk
// state matches the new size.
void TnxBatchStreamAccess::Clear(bool aKeepError) {
  if (aKeepError && Size() >= 4 && LoadU32(Memory()) != 0) {
    bsaStream->SetSize(nxBatchStreamHeaderSize);
    StoreLE<int32_t>(Memory() + 4, 0);
  } else {
    bsaStream->SetSize(0);
  }
  Reset(false);
}

bool TnxBatchStreamAccess::Reset(bool aApplyClientFilter) {
  // The walk end is a snapshot of the size. Anything appended later, such as the invalid list,
  // lies beyond it.
  bsaEnd = Size();
  bsaCurrentEntry = bsaEnd < nxBatchStreamHeaderSize ? 0 : nxBatchStreamHeaderSize;
  bsaCurrentIndex = -1;
  bsaInvalidCount = 0;
  bsaError = 0;
  bsaCheckFilter = false;
  const int32_t count = Count();
  // The count comes from the other side: a negative one, or more entries
  // than the bytes can hold (each takes its size word at least), is refused
  // here, before the walk does any arithmetic on it.
  if (count < 0 || uint64_t(count) > (bsaEnd - bsaCurrentEntry) / 4) {
    // Example: a header claiming 5 entries with only 12 bytes after it fails, as 12 / 4 = 3. A
    // zero current entry stops the walk.
    bsaCount = 0;
    bsaCurrentEntry = 0;
    bsaError = nxeMessageUnrecognized;
    return false;
  }
  bsaCount = count;
  if (bsaCount == 0) {
    bsaCurrentEntry = 0;
    // An empty batch may carry an invalid list right after the header; it is looked for only when
    // more than 12 bytes are present, and InvalidList still checks its bounds.
    if (bsaEnd > 12) bsaInvalidCount = nxBatchStreamHeaderSize;
    return false;
  }
  // Filtering by buffer is needed only for a remote cursor with an active local filter, since that
  // filter was not applied on the other side.
  bsaCheckFilter = aApplyClientFilter && bsaCursor->IsRemote() && bsaCursor->HasActiveLocalFilter();
  return true;
}

// bseEntryBase and bseSize are set before any check, so a refused entry still shows where it lay.
// An entry with a result flag needs at least 4 bytes for the code. Results other than 0 and
// nxBatchCacheIsValid only carry their code.
bool TnxBatchStreamAccess::ParseResultEntry(const uint8_t* aMemory, uint64_t aAt,
                                            TnxBatchStreamEntry& aEntry) noexcept {
  aEntry = {};
  aEntry.bseBatchAccess = this;
  aEntry.bseEntryBase = aAt;
  const uint32_t word = LoadU32(aMemory + aAt);
  const uint32_t size = word & nxBatchSizeMask;
  aEntry.bseSize = size;
  uint64_t data = aAt + 4;
  const uint64_t end = data + size;
  if (word & nxBatchHasResult) {
    if (size < 4) return false;
    aEntry.bseResult = LoadU32(aMemory + data);
    data += 4;
  }
  if (aEntry.bseResult == 0) {
    // A record entry holds a whole record, and the bookmark when asked.
    if (uint64_t(bsaRecordLength) + bsaBookmarkSize > end - data) return false;
    aEntry.bseRecord = data;
    if (HasOption(gboBookmarks)) aEntry.bseBookmark = data + bsaRecordLength;
  } else if (aEntry.bseResult == nxBatchCacheIsValid) {
    ParseCacheValid(aMemory, aEntry, data, end);
  }
  return true;
}

// A zero current entry is the same ended-walk state that Reset sets for an empty or refused batch.
bool TnxBatchStreamAccess::StepFailed(TnxBatchStreamEntry& aEntry) noexcept {
  aEntry = {};
  bsaError = nxeMessageUnrecognized;
  bsaCurrentEntry = 0;
  return false;
}

void TnxBatchStreamAccess::ParseCacheValid(const uint8_t* aMemory, TnxBatchStreamEntry& aEntry, uint64_t aData,
                                           uint64_t aEnd) const noexcept {
  // The identity is read only when all 20 bytes are there.
  if (nxIndexedRecordCacheInfoSize > aEnd - aData) return;
  aEntry.bseCacheInfo = aData;
  const uint64_t offsets = aData + nxIndexedRecordCacheInfoSize;
  if (!HasOption(gboBlobs)) return;
  // The array runs to a zero offset, the entry's end or one slot per blob
  // field, whichever comes first.
  const uint64_t room =
      std::min<uint64_t>((aEnd - offsets) / nxBatchBlobOffsetSize, uint64_t(bsaCursor->BlobFieldCount()));
  uint32_t slots = 0;
  while (slots < room && LoadU32(aMemory + offsets + slots * nxBatchBlobOffsetSize) != 0) ++slots;
  // With no nonzero slot, bseBlobOffsets stays 0, which BlobOffset and AreaFloor take as no array.
  if (slots) {
    aEntry.bseBlobOffsets = offsets;
    aEntry.bseBlobOffsetSlots = slots;
  }
}

// Entries without a record, such as error or cache-valid results, are skipped along with records
// the cursor's filter rejects. aPosition and aTotal pass through to Step untouched.
bool TnxBatchStreamAccess::NextFiltered(TnxBatchStreamEntry& aEntry, int32_t* aPosition, int32_t* aTotal) {
  while (Step(aEntry, aPosition, aTotal))
    if (aEntry.bseRecord && bsaCursor->FilterMatchesBuffer(Memory() + aEntry.bseRecord)) return true;
  return false;
}

// ---- blob areas ----

int32_t TnxBatchStreamAccess::BlobIdxOf(int32_t aFieldNo) const noexcept {
  // Returns the field's position among the cursor's blob fields, or -1 when the field is not one
  // of them.
  const int32_t count = bsaCursor->BlobFieldCount();
  for (int32_t i = 0; i < count; ++i)
    if (bsaCursor->BlobField(i) == aFieldNo) return i;
  return -1;
}

// Example: index 37 reads bit 5 of word 1. A -1 index becomes a huge word number and reads false
// under only-marked; without only-marked, every index counts as embedded.
bool TnxBatchStreamAccess::IsBlobIdxEmbedded(int32_t aBlobIdx) const noexcept {
  if (!HasOption(gboBlobs)) return false;
  if (!HasOption(gboBlobsOnlyMarked)) return true;
  const size_t word = size_t(aBlobIdx) / 32;
  return word < bsaMarkedBlobs.size() && ((uint32_t(bsaMarkedBlobs[word]) >> (aBlobIdx % 32)) & 1);
}

bool TnxBatchStreamAccess::IsRecordEntry(const TnxBatchStreamEntry& aEntry) const noexcept {
  return aEntry.bseRecord != 0 && aEntry.bseBatchAccess == this && aEntry.IsCurrent();
}

// Areas lie after the record and bookmark, or after the result code of an
// entry without record; never over the entry's own header.
uint64_t TnxBatchStreamAccess::AreaFloor(const TnxBatchStreamEntry& aEntry) const noexcept {
  if (aEntry.bseRecord) return aEntry.bseRecord + bsaRecordLength + bsaBookmarkSize;
  if (aEntry.bseBlobOffsets) return aEntry.bseBlobOffsets + uint64_t(aEntry.bseBlobOffsetSlots) * nxBatchBlobOffsetSize;
  return aEntry.bseEntryBase + 4;
}

// bbaOffset is taken as input and the result fields are reset. A failure sets both the access's
// and the stream's error. bbaSize counts the area's bytes after its size word, whether data or a
// result code. A result area shorter than 4 bytes gives nxeExceptionWithoutCode. With blob numbers
// on, the 8-byte number follows those bytes and is bounds-checked with them.
bool TnxBatchStreamAccess::GetBlobAccess(const TnxBatchStreamEntry& aEntry, TnxBatchBlobAccess& aAccess) {
  aAccess.bbaBlobData = 0;
  aAccess.bbaSize = 0;
  aAccess.bbaResult = 0;
  const uint64_t base = aAccess.bbaOffset;
  const uint64_t end = std::min(aEntry.End(), Size());
  if (aEntry.bseBatchAccess != this || !Inside(base, 4, AreaFloor(aEntry), end)) {
    aAccess.bbaResult = nxeMessageUnrecognized;
    bsaError = nxeMessageUnrecognized;
    return false;
  }
  const uint32_t word = LoadU32(Memory() + base);
  const uint32_t size = word & nxBatchSizeMask;
  const uint64_t trailer = HasOption(gboBlobNrs) ? 8 : 0;
  if (!Inside(base + 4, uint64_t(size) + trailer, base + 4, end)) {
    aAccess.bbaResult = nxeMessageUnrecognized;
    bsaError = nxeMessageUnrecognized;
    return false;
  }
  aAccess.bbaSize = size;
  if (word & nxBatchHasResult)
    aAccess.bbaResult = size < 4 ? nxeExceptionWithoutCode : LoadU32(Memory() + base + 4);
  else
    aAccess.bbaBlobData = base + 4;
  if (trailer) aAccess.bbaBlobNr = LoadLE<int64_t>(Memory() + base + 4 + size);
  return true;
}

bool TnxBatchStreamAccess::GetBlobAccess(const TnxBatchStreamEntry& aEntry, int32_t aFieldNo,
                                         TnxBatchBlobAccess& aAccess) {
  aAccess = {};
  aAccess.bbaFieldNo = static_cast<uint16_t>(aFieldNo);
  // The record is read with this access's layout: never another's entry.
  if (aEntry.bseBatchAccess != this || !aEntry.IsCurrent()) {
    aAccess.bbaResult = nxeMessageUnrecognized;
    return false;
  }
  if (!aEntry.bseRecord) {
    aAccess.bbaResult = aEntry.bseResult ? aEntry.bseResult : nxeNoCurrentRecord;
    return false;
  }
  TnxFieldsDescriptor* fields = bsaCursor->FieldsDescriptor();
  if (!fields || aFieldNo < 0 || aFieldNo >= fields->FieldCount() || !fields->FieldDescriptor(aFieldNo)->IsBlob()) {
    aAccess.bbaResult = nxeNotABlob;
    return false;
  }
  TnxBlobNr value = 0;
  // A null or zero blob field gives false with bbaResult 0, meaning no blob rather than an error.
  if (!bsaCursor->ReadBlobNr(aEntry.Record(), aFieldNo, value) || value == 0) return false;
  // For an embedded field the record holds the area's offset in its low 32 bits instead of a blob
  // number. Otherwise the value is the blob number and no area exists.
  if (IsBlobIdxEmbedded(BlobIdxOf(aFieldNo))) {
    aAccess.bbaOffset = static_cast<uint32_t>(uint64_t(value));
    return GetBlobAccess(aEntry, aAccess);
  }
  aAccess.bbaBlobNr = value;
  return true;
}

bool TnxBatchStreamAccess::GetBlobAccess(const TnxBatchStreamEntry& aEntry, const TnxBatchBlobOffset* aOffset,
                                         TnxBatchBlobAccess& aAccess) {
  aAccess = {};
  // A missing slot or a zero offset ends the caller's walk over slots.
  if (!aOffset || aOffset->bboOffset == 0) return false;
  aAccess.bbaOffset = aOffset->bboOffset;
  aAccess.bbaFieldNo = aOffset->bboFieldNo;
  return GetBlobAccess(aEntry, aAccess);
}

// Record entries are read through their blob fields; with aEmbeddedOnly only those that have an
// area are kept. Cache-valid entries are read through their offset slots up to the first zero.
// Each overload resets access, so reusing one variable carries nothing over between fields.
bool TnxBatchStreamAccess::GetBlobAccesses(const TnxBatchStreamEntry& aEntry, TnxBatchBlobAccesses& aAccesses,
                                           bool aEmbeddedOnly) {
  aAccesses.clear();
  const int32_t blobFields = bsaCursor->BlobFieldCount();
  TnxBatchBlobAccess access;
  if (aEntry.bseRecord) {
    for (int32_t i = 0; i < blobFields; ++i)
      if (GetBlobAccess(aEntry, bsaCursor->BlobField(i), access) && (!aEmbeddedOnly || access.bbaOffset != 0))
        aAccesses.push_back(access);
  } else {
    TnxBatchBlobOffset offset;
    for (uint32_t slot = 0; aEntry.BlobOffset(slot, offset); ++slot)
      if (GetBlobAccess(aEntry, &offset, access)) aAccesses.push_back(access);
  }
  return !aAccesses.empty();
}

// ---- server side ----

std::vector<TnxBatchStreamAccess::BlobList> TnxBatchStreamAccess::SplitBlobLists(
    size_t aCount, std::span<const uint8_t> aBlobInfos) const {
  // Each info's piece is a header of nxRecordCacheInfoBlobInfoHeader bytes starting with a 16-bit
  // count, then count 8-byte numbers. Example: a count of 2 needs 16 bytes after its header. At
  // the first short piece the walk stops, and that list and all after it stay empty. Without blobs
  // every list is empty.
  std::vector<BlobList> lists(aCount);
  if (!HasOption(gboBlobs)) return lists;
  size_t at = 0;
  for (BlobList& list : lists) {
    if (aBlobInfos.size() - at < nxRecordCacheInfoBlobInfoHeader) break;
    const uint16_t count = LoadU16(aBlobInfos.data() + at);
    at += nxRecordCacheInfoBlobInfoHeader;
    if ((aBlobInfos.size() - at) / 8 < count) break;
    list.blNrs = aBlobInfos.data() + at;
    list.blCount = count;
    at += size_t(count) * 8;
  }
  return lists;
}

// Only a record entry with room for the code and the identity can be rewritten in place, so
// smaller entries report no identity.
bool TnxBatchStreamAccess::ExtractIdentity(const TnxBatchStreamEntry& aEntry, TnxRecordCacheInfo& aInfo) const {
  // Room for the result code and the 20-byte indexed identity that may
  // replace the record.
  return aEntry.bseRecord && aEntry.bseSize >= 4 + nxIndexedRecordCacheInfoSize &&
         bsaCursor->ExtractCacheInfo(aEntry.Record(), aInfo) == 0;
}

// nrs is sized before any pointer goes into held, so it never reallocates under them.
void TnxBatchStreamAccess::MarkHeldBlobs(const TnxBatchBlobAccesses& aAccesses, const BlobList& aBlobs) {
  TnxBlobNrSortedList held;
  std::vector<TnxBlobNr> nrs(aBlobs.blCount);
  for (uint16_t i = 0; i < aBlobs.blCount; ++i) {
    nrs[i] = aBlobs.At(i);
    held.Add(&nrs[i]);
  }
  for (const TnxBatchBlobAccess& access : aAccesses) {
    int32_t index = 0;
    TnxBlobNr nr = access.bbaBlobNr;
    // Only data areas of more than 4 bytes whose number the client holds are turned into a
    // cache-valid result. They keep their size, so every later offset in the stream still holds.
    if (!access.bbaOffset || !access.bbaBlobData || access.bbaSize <= 4 || !held.Find(&nr, index)) continue;
    uint8_t* area = Memory() + access.bbaOffset;
    std::memset(area + 4, 0, access.bbaSize);
    StoreU32(area + 4, nxBatchCacheIsValid);
    StoreU32(area, access.bbaSize | nxBatchHasResult);
  }
}

// The embedded blob numbers are compared in order with the client's list. When all match, the
// entry's whole payload becomes the code and the identity. Otherwise the record bytes become the
// code, the identity and offset slots, and blobs the client holds are marked. The entry keeps its
// size either way. Returns true only when nothing differed; false with the entry unchanged when
// the slots do not fit.
bool TnxBatchStreamAccess::ReplaceByCacheValid(TnxBatchStreamEntry& aEntry, const TnxRecordCacheInfo& aInfo,
                                               int32_t aIndex, const BlobList& aBlobs) {
  TnxBatchBlobAccesses accesses;
  bool differ = false;
  if (HasOption(gboBlobs)) {
    GetBlobAccesses(aEntry, accesses, true);
    differ = accesses.size() != aBlobs.blCount;
    for (size_t i = 0; !differ && i < accesses.size(); ++i) differ = accesses[i].bbaBlobNr != aBlobs.At(uint16_t(i));
  }
  const uint64_t data = aEntry.bseEntryBase + 4;
  uint8_t* memory = Memory();
  if (differ) {
    // The offsets go where the record was; the areas after it must stay.
    const uint64_t recordEnd = aEntry.bseRecord + bsaRecordLength + bsaBookmarkSize;
    // One slot more than the areas leaves a zero offset to end the array, unless every blob field
    // already has one. Example: 2 areas and 4 blob fields give 3 slots.
    const uint64_t slots = std::min<uint64_t>(accesses.size() + 1, uint64_t(bsaCursor->BlobFieldCount()));
    if (4 + nxIndexedRecordCacheInfoSize + slots * nxBatchBlobOffsetSize > recordEnd - data) return false;
    std::memset(memory + data, 0, recordEnd - data);
    uint8_t* at = memory + data + 4 + nxIndexedRecordCacheInfoSize;
    for (const TnxBatchBlobAccess& access : accesses) {
      StoreU32(at, access.bbaOffset);
      platform::StoreU16(at + 4, access.bbaFieldNo);
      at += nxBatchBlobOffsetSize;
    }
    MarkHeldBlobs(accesses, aBlobs);
  } else {
    std::memset(memory + data, 0, aEntry.bseSize);
  }
  StoreU32(memory + data, nxBatchCacheIsValid);
  WriteIdentity(memory + data + 4, aInfo, aIndex);
  // The size word gets the result flag so that ParseResultEntry reads the code instead of a
  // record.
  StoreU32(memory + aEntry.bseEntryBase, aEntry.bseSize | nxBatchHasResult);
  return !differ;
}

// Entry k is matched with aInfos[k] only, and the index written into each identity is 0. The
// result stays true only when the counts agree and every entry was replaced with no blob
// difference.
bool TnxBatchStreamAccess::CheckCacheValidSeq(const TnxRecordCacheInfos& aInfos, std::span<const uint8_t> aBlobInfos) {
  bool result = Count() == static_cast<int64_t>(aInfos.size());
  const std::vector<BlobList> lists = SplitBlobLists(aInfos.size(), aBlobInfos);
  Reset(false);
  const uint64_t oldSize = Size();
  uint64_t countAt = 0;
  int32_t invalid = 0;
  // The list is placed after the walk's end; offsets keep every entry
  // valid when the stream moves as it grows.
  auto testInvalid = [&](size_t aIndex) {
    const TnxRecordCacheInfo& info = aInfos[aIndex];
    if (nxRecordCacheInfoIsEmpty(info)) return;
    const uint32_t found = bsaCursor->ContainsCacheInfo(info);
    if (found != nxeRecordDeleted && found != nxeRecordNotFound) return;
    if (!countAt) {
      // The first hit grows the stream enough for every info from aIndex on. This is an upper
      // bound; the final SetSize trims it.
      bsaStream->SetSize(int64_t(oldSize + 4 + nxRecordCacheInfoSize * (aInfos.size() - aIndex)));
      countAt = oldSize;
      StoreLE<int32_t>(Memory() + countAt, 0);
    }
    uint8_t* at = Memory() + countAt + 4 + uint64_t(invalid) * nxRecordCacheInfoSize;
    StoreLE<int64_t>(at, info.rciRefNr);
    StoreLE<int64_t>(at + 8, info.rciModifyLSN);
    // The count is stored after each add, so the list reads whole at any point.
    StoreLE<int32_t>(Memory() + countAt, ++invalid);
  };
  size_t i = 0;
  TnxBatchStreamEntry entry;
  for (; i < aInfos.size() && Next(entry); ++i) {
    TnxRecordCacheInfo info;
    if (ExtractIdentity(entry, info) && info.rciRefNr == aInfos[i].rciRefNr) {
      if (info.rciModifyLSN == aInfos[i].rciModifyLSN) {
        if (!ReplaceByCacheValid(entry, info, 0, lists[i])) result = false;
      } else {
        result = false;
        if (HasOption(gboBlobs)) {
          TnxBatchBlobAccesses accesses;
          GetBlobAccesses(entry, accesses, true);
          MarkHeldBlobs(accesses, lists[i]);
        }
      }
    } else if (!entry.bseRecord || !nxRecordCacheInfoIsEmpty(aInfos[i])) {
      result = false;
      testInvalid(i);
    }
  }
  // A broken entry drops any appended list by cutting back to the old size.
  if (bsaError) {
    bsaStream->SetSize(int64_t(oldSize));
    return false;
  }
  // Infos beyond the last entry got no entry back, so each is tested as missing.
  for (; i < aInfos.size(); ++i) {
    result = false;
    testInvalid(i);
  }
  bsaStream->SetSize(int64_t(invalid ? oldSize + 4 + nxRecordCacheInfoSize * uint64_t(invalid) : oldSize));
  return result;
}

bool TnxBatchStreamAccess::CheckCacheValid(std::span<const TnxRecordCacheInfo> aInfos,
                                           std::span<const uint8_t> aBlobInfos) {
  // Entries in the client's order are handled in one pass. The first out-of-order entry switches
  // to a lookup by RefNr, and the path through that lookup always returns false.
  bool result = Count() == static_cast<int64_t>(aInfos.size());
  const std::vector<BlobList> lists = SplitBlobLists(aInfos.size(), aBlobInfos);
  Reset(false);
  const uint64_t oldSize = Size();
  TnxBatchStreamEntry entry;
  TnxRecordCacheInfo info;
  auto matches = [&](const TnxRecordCacheInfo& aWanted) {
    return ExtractIdentity(entry, info) && info.rciRefNr == aWanted.rciRefNr &&
           info.rciModifyLSN == aWanted.rciModifyLSN;
  };

  // Most batches come back in the order the client asked.
  size_t i = 0;
  bool more = false;  // entry holds the first one out of order
  while (i < aInfos.size() && Next(entry)) {
    if (!matches(aInfos[i])) {
      result = false;
      more = true;
      break;
    }
    // The position i is written into the identity so that the client can tell which of its infos
    // it matches.
    if (!ReplaceByCacheValid(entry, info, int32_t(i), lists[i])) result = false;
    ++i;
  }
  if (bsaError) return false;
  if (!more) return result;

  while (more && !ExtractIdentity(entry, info)) more = Next(entry);
  if (!more) return false;

  std::vector<TnxIndexedRecordCacheInfoAndBlobInfo> rest;
  rest.reserve(aInfos.size() - i);
  TnxCacheInfoSortedList sorted;
  for (size_t k = i; k < aInfos.size(); ++k) {
    // The reserve is needed: sorted holds pointers into rest, and a reallocation would leave them
    // dangling.
    rest.push_back({{aInfos[k].rciRefNr, aInfos[k].rciModifyLSN, int32_t(k)}, nullptr});
    sorted.Add(&rest.back());
  }
  std::vector<bool> used(aInfos.size(), false);
  // The body runs before the first Next, so the entry that broke the ordered pass is handled here
  // first.
  for (; more; more = Next(entry)) {
    int32_t index = 0;
    if (!ExtractIdentity(entry, info) || !sorted.Find(&info.rciRefNr, index)) continue;
    const TnxIndexedRecordCacheInfo& wanted =
        static_cast<TnxIndexedRecordCacheInfoAndBlobInfo*>(sorted[index])->irciabiIndexedRecordCacheInfo;
    // irciIndex is the info's position in aInfos, so it indexes both the blob lists and used.
    const size_t position = size_t(wanted.irciIndex);
    if (wanted.irciModifyLSN == info.rciModifyLSN) {
      ReplaceByCacheValid(entry, info, wanted.irciIndex, lists[position]);
      used[position] = true;
    } else if (HasOption(gboBlobs)) {
      TnxBatchBlobAccesses accesses;
      GetBlobAccesses(entry, accesses, true);
      MarkHeldBlobs(accesses, lists[position]);
    }
  }
  if (bsaError) return false;

  // The stream is grown for every info in rest as an upper bound and trimmed after the loop. The
  // list starts at the old size, past the walk end.
  bsaStream->SetSize(int64_t(oldSize + 4 + nxRecordCacheInfoSize * rest.size()));
  int32_t invalid = 0;
  for (const TnxIndexedRecordCacheInfoAndBlobInfo& item : rest) {
    const TnxIndexedRecordCacheInfo& wanted = item.irciabiIndexedRecordCacheInfo;
    if (used[size_t(wanted.irciIndex)]) continue;
    TnxLSN lsn = wanted.irciModifyLSN;
    TnxRefNr refNr = wanted.irciRefNr;
    const uint32_t found = bsaCursor->ContainsLSNRefNr(lsn, refNr);
    if (found != nxeRecordDeleted && found != nxeRecordNotFound) continue;
    uint8_t* at = Memory() + oldSize + 4 + uint64_t(invalid) * nxRecordCacheInfoSize;
    StoreLE<int64_t>(at, wanted.irciRefNr);
    StoreLE<int64_t>(at + 8, wanted.irciModifyLSN);
    ++invalid;
  }
  // The count word is written only when some info was refused; otherwise the stream goes back to
  // its old size and no list remains.
  if (invalid) StoreLE<int32_t>(Memory() + oldSize, invalid);
  bsaStream->SetSize(int64_t(invalid ? oldSize + 4 + nxRecordCacheInfoSize * uint64_t(invalid) : oldSize));
  return false;
}

// ---- client side ----

void TnxBatchStreamAccess::SetBlobField(uint8_t* aRecord, int32_t aFieldNo, int64_t aValue) {
  // Stores the 64-bit value at the field's offset and clears its null flag. Callers use it for
  // blob numbers and for area offsets alike.
  TnxFieldsDescriptor* fields = bsaCursor->FieldsDescriptor();
  StoreLE<int64_t>(aRecord + fields->FieldDescriptor(aFieldNo)->Offset(), aValue);
  fields->SetRecordFieldNull(aFieldNo, aRecord, false);
}

uint32_t TnxBatchStreamAccess::OverwriteEntry(TnxBatchStreamEntry& aTarget, const TnxBatchStreamEntry& aSource,
                                              TnxBatchBlobAccesses& aAccesses, bool aRemoveBlobData) {
  aAccesses.clear();
  TnxBatchStreamAccess* source = aSource.bseBatchAccess;
  if (!source || !aSource.bseRecord) return nxeNoCurrentRecord;
  if (aTarget.bseBatchAccess != this || !aTarget.IsCurrent() || !aSource.IsCurrent() ||
      source->bsaRecordLength != bsaRecordLength || source->bsaBookmarkSize != bsaBookmarkSize)
    return nxeMessageUnrecognized;
  // The bytes between an entry's data start and its record, which is the result word when one is
  // present.
  const uint64_t prefix = aSource.bseRecord - (aSource.bseEntryBase + 4);
  const bool hadOffsets = aTarget.bseBlobOffsets != 0;
  if (hadOffsets) GetBlobAccesses(aTarget, aAccesses, false);
  // A target with offset slots keeps its own areas, and dropping blob data copies none, so only
  // the prefix, record and bookmark move; otherwise the source's whole payload comes along.
  const uint64_t length =
      hadOffsets || aRemoveBlobData ? prefix + bsaRecordLength + bsaBookmarkSize : uint64_t(aSource.bseSize);
  // The record must not spill over the target's own blob areas either.
  uint64_t room = aTarget.bseSize;
  for (const TnxBatchBlobAccess& access : aAccesses)
    room = std::min<uint64_t>(room, access.bbaOffset - (aTarget.bseEntryBase + 4));
  if (length > room) {
    aAccesses.clear();
    return nxeMessageUnrecognized;
  }

  const uint32_t sourceWord = LoadU32(source->Memory() + aSource.bseEntryBase);
  // memmove is used because source and target may share a stream and overlap.
  std::memmove(Memory() + aTarget.bseEntryBase + 4, source->Memory() + aSource.bseEntryBase + 4, length);
  // The target keeps its own size, so the walk's offsets still hold; only the result flag comes
  // from the source.
  StoreU32(Memory() + aTarget.bseEntryBase, aTarget.bseSize | (sourceWord & nxBatchHasResult));
  aTarget.bseResult = aSource.bseResult;
  aTarget.bseRecord = aTarget.bseEntryBase + 4 + prefix;
  aTarget.bseBookmark = HasOption(gboBookmarks) && aSource.bseBookmark ? aTarget.bseRecord + bsaRecordLength : 0;
  aTarget.bseCacheInfo = aTarget.bseBlobOffsets = 0;
  aTarget.bseBlobOffsetSlots = 0;

  if (!HasOption(gboBlobs)) return 0;
  uint8_t* record = aTarget.Record();
  if (aRemoveBlobData) {
    for (int32_t i = 0; i < bsaCursor->BlobFieldCount(); ++i) {
      TnxBatchBlobAccess from;
      const int32_t field = bsaCursor->BlobField(i);
      // Without blob numbers in the reply, bbaBlobNr stays 0 and so does the field.
      if (source->GetBlobAccess(aSource, field, from) && from.bbaOffset) SetBlobField(record, field, from.bbaBlobNr);
    }
    return 0;
  }
  if (hadOffsets) {
    for (TnxBatchBlobAccess& access : aAccesses) {
      if (!IsBlobIdxEmbedded(BlobIdxOf(access.bbaFieldNo))) continue;
      // The copied record names the source's areas; every area of the
      // target, filled here or sent with data, is named by its own offset.
      SetBlobField(record, access.bbaFieldNo, access.bbaOffset);
      TnxBatchBlobAccess from;
      if (!access.bbaResult || !source->GetBlobAccess(aSource, access.bbaFieldNo, from) || !from.bbaBlobData ||
          from.bbaSize != access.bbaSize)
        continue;
      // Only areas that hold a result, as marked by the server, are filled from the source, and
      // only when the sizes agree.
      std::memcpy(Memory() + access.bbaOffset + 4, source->Memory() + from.bbaBlobData, access.bbaSize);
      StoreU32(Memory() + access.bbaOffset, access.bbaSize);
      access.bbaBlobData = access.bbaOffset + 4;
      access.bbaResult = 0;
      access.bbaInCache = true;
    }
    return 0;
  }
  // The source's areas came along: their offsets move with the entry.
  const int64_t distance = int64_t(aTarget.bseEntryBase) - int64_t(aSource.bseEntryBase);
  for (int32_t i = 0; i < bsaCursor->BlobFieldCount(); ++i) {
    const int32_t field = bsaCursor->BlobField(i);
    TnxBlobNr value = 0;
    if (!IsBlobIdxEmbedded(i) || !bsaCursor->ReadBlobNr(record, field, value) || value == 0) continue;
    // The arithmetic wraps in 32 bits to match the 32-bit offset read by GetBlobAccess. Example:
    // offset 200 moved from base 100 to base 40 becomes 140.
    SetBlobField(record, field, int64_t(uint32_t(int64_t(uint32_t(value)) + distance)));
  }
  return 0;
}

// Each area that carries a result code is filled from the cache cursor straight into the stream's
// bytes. The blob must have exactly the area's size, or nxeBlobError is recorded. On success the
// area becomes a data area; on failure its code is stored when it fits.
void TnxBatchStreamAccess::CheckEntryForCachedBlobs(TnxBatchStreamEntry& aEntry, TnxAbstractCursor& aCacheCursor,
                                                    TnxBatchBlobAccesses& aAccesses) {
  aAccesses.clear();
  if (!IsRecordEntry(aEntry) || !HasOption(gboBlobs) || !GetBlobAccesses(aEntry, aAccesses, false)) return;
  const TnxRecID recID = bsaCursor->acGetRecID(aEntry.Record());
  for (TnxBatchBlobAccess& access : aAccesses) {
    if (!access.bbaResult || !access.bbaOffset) continue;
    uint32_t result = 0;
    try {
      uint32_t length = 0;
      result = aCacheCursor.BlobGetLength(recID, access.bbaFieldNo, access.bbaBlobNr, length, false, nullptr);
      if (!result && length != access.bbaSize) result = nxeBlobError;
      if (!result) {
        TnxStaticMemoryStream target(Memory() + access.bbaOffset + 4, access.bbaSize);
        result = aCacheCursor.BlobRead(recID, access.bbaFieldNo, access.bbaBlobNr, 0, access.bbaSize, target, false,
                                       nullptr);
        if (!result && target.Position() != int64_t(access.bbaSize)) result = nxeBlobError;
      }
    } catch (const EnxBaseException& e) {
      // An exception without a code still counts as a failure.
      result = e.ErrorCode() ? e.ErrorCode() : nxeBlobError;
    }
    uint8_t* area = Memory() + access.bbaOffset;
    if (!result) {
      StoreU32(area, access.bbaSize);
      access.bbaBlobData = access.bbaOffset + 4;
      access.bbaResult = 0;
      access.bbaInCache = true;
    } else {
      if (access.bbaSize >= 4) StoreU32(area + 4, result);
      access.bbaResult = result;
      access.bbaBlobData = 0;
    }
  }
}

void TnxBatchStreamAccess::FixupBlobs(TnxRecordGetBatchExOptions aOptions) {
  // Runs only when this stream holds areas that the caller's options did not ask for.
  if (!HasOption(gboBlobs) || ((aOptions >> gboBlobs) & 1)) return;
  Reset(false);
  TnxBatchStreamEntry entry;
  TnxFieldsDescriptor* fields = bsaCursor->FieldsDescriptor();
  while (Next(entry)) {
    if (!entry.bseRecord) continue;
    for (int32_t i = 0; i < bsaCursor->BlobFieldCount(); ++i) {
      const int32_t field = bsaCursor->BlobField(i);
      TnxBatchBlobAccess access;
      if (GetBlobAccess(entry, field, access)) {
        // bbaOffset is nonzero only for an embedded field; its field then takes the trailer's blob
        // number.
        if (access.bbaOffset) SetBlobField(entry.Record(), field, access.bbaBlobNr);
      } else if (access.bbaResult == nxeMessageUnrecognized) {
        // An offset that leads nowhere must not pass for a blob number.
        fields->SetRecordFieldNull(field, entry.Record(), true);
      }
    }
  }
  // With these bits cleared, IsBlobIdxEmbedded is false, so later reads take the fields as blob
  // numbers.
  bsaOptions &= ~((1u << gboBlobs) | (1u << gboBlobNrs) | (1u << gboBlobsOnlyMarked));
}

void TnxBatchStreamAccess::SwapStreams(TnxBatchStreamAccess& aOther) {
  // Both walk states describe the old streams, so both are reset.
  std::swap(bsaStream, aOther.bsaStream);
  Reset(false);
  aOther.Reset(false);
}

}  // namespace revurov
