// The dataset's blob access: streams for blob fields, whole-blob reads,
// file-linked blobs, marked blobs and the record-level blob operations.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "client/blob_stream.h"
#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/field_classes.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "dictionary/shared_infos.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/strings/fast_string_list.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

constexpr char16_t SBlobStreamsOpen[] = u"All BLOB streams must be freed before executing this operation";
constexpr char16_t SNotEditingMode[] = u"DataSet not in editing mode";
constexpr char16_t SDatasetBlobsNoActiveBuffer[] = u"Could not retrieve the active buffer";
// The chunk size for whole-blob reads comes from the blob stream, so both ask the engine for the
// same amount.
constexpr uint32_t kBlobChunk = static_cast<uint32_t>(TnxBlobStream::kChunkSize);
// The highest offset the engine's 32-bit blob range can reach.
constexpr int64_t kDatasetBlobsMaxBlobEnd = 0xFFFFFFFFll;

// Option sets are bit sets indexed by the option enumerator.
uint32_t DatasetBlobsBit(TnxRecordGetBatchExOption aOption) noexcept { return 1u << aOption; }

// Reads bit aIndex of a word array: index 37 is bit 5 of word 1. A null array, a negative index or
// an index past the array reads as unmarked.
bool MarkedBit(const TnxMarkedBlobsByBlobIdx* aMarked, int32_t aIndex) noexcept {
  if (!aMarked || aIndex < 0 || static_cast<size_t>(aIndex / 32) >= aMarked->size()) return false;
  return ((static_cast<uint32_t>((*aMarked)[static_cast<size_t>(aIndex / 32)]) >> (aIndex % 32)) & 1u) != 0;
}

// Out-of-range indexes are ignored, so the array must already cover the index. The words are
// stored as int32 and combined as unsigned.
void SetMarkedBit(TnxMarkedBlobsByBlobIdx& aMarked, int32_t aIndex, bool aValue) noexcept {
  if (aIndex < 0 || static_cast<size_t>(aIndex / 32) >= aMarked.size()) return;
  auto& word = aMarked[static_cast<size_t>(aIndex / 32)];
  const uint32_t bit = 1u << (aIndex % 32);
  word = static_cast<int32_t>(aValue ? static_cast<uint32_t>(word) | bit : static_cast<uint32_t>(word) & ~bit);
}

// One bit per blob field.
std::shared_ptr<TnxMarkedBlobsByBlobIdx> NewMarkedBlobs(size_t aBlobCount) {
  // (count - 1) / 32 + 1 rounds up: 32 fields need 1 word and 33 need 2. Every caller passes a
  // count above zero.
  return std::make_shared<TnxMarkedBlobsByBlobIdx>((aBlobCount - 1) / 32 + 1, 0);
}

// Factories behind the stream-class hooks; each makes one stream class with make_unique.
std::unique_ptr<TnxBaseBlobStream> NewBlobStream(TField& aField, TBlobStreamMode aMode, bool aReadOrg, bool aCached) {
  return std::make_unique<TnxBlobStream>(aField, aMode, aReadOrg, aCached);
}

std::unique_ptr<TnxBaseBlobStream> NewBlockModeBlobStream(TField& aField, TBlobStreamMode aMode) {
  return std::make_unique<TnxBlockModeBlobStream>(aField, aMode);
}

std::unique_ptr<TnxBaseBlobStream> NewBatchAppendBlobStream(TField& aField, TBlobStreamMode aMode) {
  return std::make_unique<TnxBatchAppendBlobStream>(aField, aMode);
}

std::unique_ptr<TnxBaseBlobStream> NewMemoBlobStream(TField& aField, std::unique_ptr<TnxBaseBlobStream> aStream,
                                                     TBlobStreamMode aMode) {
  return std::make_unique<TnxMemoBlobStream>(aField, std::move(aStream), aMode);
}

// A whole-blob read's first request writes through this into the caller's
// memory stream. The cursor reports the blob's length before it writes the
// chunk, so the stream grows to the whole blob once, before the chunk
// lands, rather than to the chunk and then again (a second block, the
// first chunk copied over, the first block's pages faulted and unmapped).
class TBlobLengthGrowth : public platform::TStream {
public:
  TBlobLengthGrowth(TnxMemoryStream& aTarget, const uint32_t& aLength) noexcept
      : blgTarget(aTarget), blgLength(aLength) {}
  // Everything but Write passes straight to the target.
  int64_t Read(void* aBuffer, int64_t aCount) override { return blgTarget.Read(aBuffer, aCount); }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    // blgLength refers to the length the cursor fills in during the same call, so it is read again
    // at each Write. While it is still 0, the capacity is left alone. Example: at position 0 with
    // a reported length of 100000, the capacity becomes 100000 before the first chunk is written.
    const int64_t end = blgTarget.Position() + blgLength;
    if (blgLength > 0 && blgTarget.Capacity() < end) blgTarget.SetCapacity(end);
    return blgTarget.Write(aBuffer, aCount);
  }
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override { return blgTarget.Seek(aOffset, aOrigin); }
  int64_t GetSize() override { return blgTarget.GetSize(); }
  void SetSize(int64_t aSize) override { blgTarget.SetSize(aSize); }

private:
  TnxMemoryStream& blgTarget;
  const uint32_t& blgLength;
};

}  // namespace

// ---------------------------------------------------------------- record level

bool TnxDataset::IsBlobField(const TField& aField) const noexcept {
  // Only a data field of a TBlobField class whose engine field type is in nxBlobFieldTypes counts.
  // Fields without a descriptor entry, and a dataset without a descriptor, do not.
  if (aField.FieldKind() != fkData || !dynamic_cast<const TBlobField*>(&aField) || !dsFieldsDescriptor) return false;
  const int32_t index = aField.FieldNo() - 1;
  if (index < 0 || index >= dsFieldsDescriptor->FieldCount()) return false;
  return (nxBlobFieldTypes & nxFieldTypeBit(dsFieldsDescriptor->FieldDescriptor(index)->FieldType())) != 0;
}

// A nonzero engine result becomes an EnxDatabaseError that names the field; 0 returns normally.
void TnxDataset::CheckFieldResult(const TField& aField, uint32_t aResult) const {
  if (aResult != 0) throw EnxDatabaseError(&aField, aResult);
}

// Always sets aRecID from the buffer. For a non-blob field it returns nxeNotABlob with aIsNull
// true and aBlobNr 0. Afterwards, null and blob number 0 always go together.
uint32_t TnxDataset::GetBlobNr(TRecordBuffer aBuffer, TField& aField, TnxRecID& aRecID, TnxBlobNr& aBlobNr,
                               bool& aIsNull) {
  aRecID = RecIDOfBuffer(aBuffer);
  aBlobNr = 0;
  aIsNull = true;
  if (!IsBlobField(aField)) return nxeNotABlob;
  dsFieldsDescriptor->GetRecordField(aField.FieldNo() - 1, aBuffer, aIsNull, &aBlobNr);
  if (aBlobNr == 0) aIsNull = true;
  if (aIsNull) aBlobNr = 0;
  return 0;
}

// The reverse of GetBlobNr: number 0 stores the field as null, and any other number stores it as
// the field's value. Non-blob fields are left alone.
void TnxDataset::SetBlobNr(TRecordBuffer aBuffer, TField& aField, TnxBlobNr aBlobNr) {
  if (!IsBlobField(aField)) return;
  if (aBlobNr == 0)
    dsFieldsDescriptor->SetRecordFieldNull(aField.FieldNo() - 1, aBuffer, true);
  else
    dsFieldsDescriptor->SetRecordField(aField.FieldNo() - 1, aBuffer, &aBlobNr);
}

// Returns the existing blob number. For a null field it creates a blob on the cursor and stores
// the new number in the buffer; nothing is stored when creation fails.
uint32_t TnxDataset::EnsureBlob(TRecordBuffer aBuffer, TField& aField, TnxRecID& aRecID, TnxBlobNr& aBlobNr) {
  bool isNull = false;
  if (const uint32_t result = GetBlobNr(aBuffer, aField, aRecID, aBlobNr, isNull); result != 0) return result;
  if (!isNull) return 0;
  const uint32_t result = dsAbstractCursor->BlobCreate(aRecID, aField.FieldNo() - 1, aBlobNr);
  if (result == 0) SetBlobNr(aBuffer, aField, aBlobNr);
  return result;
}

uint32_t TnxDataset::TruncateBlob(TRecordBuffer aBuffer, TField& aField, int64_t aLength) {
  // The engine takes a 32-bit length: a larger one would cut another.
  if (aLength < 0 || aLength > kDatasetBlobsMaxBlobEnd) return nxeInvalidBlobOffset;
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  if (const uint32_t result = GetBlobNr(aBuffer, aField, recID, nr, isNull); result != 0) return result;
  // A null field can only be truncated to 0, which succeeds with nothing to do.
  if (isNull) return aLength != 0 ? nxeInvalidBlobOffset : 0;
  return dsAbstractCursor->BlobTruncate(recID, aField.FieldNo() - 1, nr, static_cast<uint32_t>(aLength));
}

uint32_t TnxDataset::FreeBlob(TRecordBuffer aBuffer, TField& aField) {
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  if (const uint32_t result = GetBlobNr(aBuffer, aField, recID, nr, isNull); result != 0) return result;
  if (isNull) return 0;
  const uint32_t result = dsAbstractCursor->BlobFree(recID, aField.FieldNo() - 1, nr);
  // nxeBlobModified from BlobFree counts as success once the buffer's number is cleared, so the
  // field then reads null.
  if (result == nxeBlobModified) {
    SetBlobNr(aBuffer, aField, 0);
    return 0;
  }
  return result;
}

// Maps the 1-based field number through the shared field info's field-to-blob map. Returns -1
// without that info or for a number outside the map.
int32_t TnxDataset::GetBlobFieldIndex(const TField& aField) const noexcept {
  if (!dsSFI) return -1;
  const int32_t index = aField.FieldNo() - 1;
  const auto& map = dsSFI->sfiFieldsToBlobFields;
  if (index < 0 || static_cast<size_t>(index) >= map.size()) return -1;
  return map[static_cast<size_t>(index)];
}

// Only a current record outside insert is first repositioned by its bookmark. The record is then
// read into aTarget without a lock.
uint32_t TnxDataset::RereadRecord(TRecordBuffer aBuffer, TRecordBuffer aTarget) {
  if (!dsAbstractCursor) return nxeNoCurrentRecord;
  if (State() != dsInsert && GetBookmarkFlag(aBuffer) == bfCurrent) {
    const uint32_t result =
        dsAbstractCursor->SetToBookmark(aBuffer + dsOffsetBookmark, static_cast<uint32_t>(FBookmarkSize));
    if (result != 0) return result;
  }
  return CursorRecordGet(nxltNoLock, aTarget);
}

// In block-read state, a blob comes from the batch only when the batch carries blobs, and either
// carries all of them or has this field's bit set in the cursor's marked bitmap.
bool TnxDataset::BlobInBatch(const TField& aField) const noexcept {
  if (State() != dsBlockRead || !dsBlockReadAccess) return false;
  const TnxRecordGetBatchExOptions options = dsBlockReadAccess->Options();
  if (!(options & DatasetBlobsBit(gboBlobs))) return false;
  if (!(options & DatasetBlobsBit(gboBlobsOnlyMarked))) return true;
  // Without a cursor the reference is empty, and MarkedBit reads false.
  const TnxMarkedBlobsRef& marked = dsAbstractCursor ? dsAbstractCursor->MarkedBlobs() : TnxMarkedBlobsRef{};
  return MarkedBit(marked.get(), GetBlobFieldIndex(aField));
}

// Here the blob number is an offset into the batch memory, where a 4-byte little-endian length
// precedes the content. Example: with size 100 and offset 90, 10 bytes remain, so a length up to 6
// passes and 7 fails. On any failure, aData is null and aLength is 0.
uint32_t TnxDataset::BatchBlob(TnxBlobNr aOffset, const uint8_t*& aData, int32_t& aLength) const noexcept {
  aData = nullptr;
  aLength = 0;
  if (!dsBlockReadAccess) return nxeMessageUnrecognized;
  // The offset and the length word come from the server: both must leave
  // the content inside the batch.
  const uint64_t size = dsBlockReadAccess->Size();
  if (aOffset < 0 || static_cast<uint64_t>(aOffset) > size || size - static_cast<uint64_t>(aOffset) < 4)
    return nxeMessageUnrecognized;
  const uint8_t* at = dsBlockReadAccess->Memory() + aOffset;
  const uint32_t length = platform::LoadLE<uint32_t>(at);
  if (length > size - static_cast<uint64_t>(aOffset) - 4 || length > static_cast<uint32_t>(INT32_MAX))
    return nxeMessageUnrecognized;
  aData = at + 4;
  aLength = static_cast<int32_t>(length);
  return 0;
}

// ---------------------------------------------------------------- streams

TnxBlobStreamClass TnxDataset::GetBlobStreamClass() { return &NewBlobStream; }
// Each hook returns one factory above; CreateBlobStream makes streams only through these hooks.
TnxBlockModeBlobStreamClass TnxDataset::GetBlockModeBlobStreamClass() { return &NewBlockModeBlobStream; }
TnxBatchAppendBlobStreamClass TnxDataset::GetBatchAppendBlobStreamClass() { return &NewBatchAppendBlobStream; }
TnxMemoBlobStreamClass TnxDataset::GetMemoBlobStreamClass() { return &NewMemoBlobStream; }

// Picks the stream for the state. In block read, a blob in the batch gets the block-mode stream.
// While inserting under a batch append, the batch-append stream is used. Otherwise the normal
// stream is used, reading the original value in dsOldValue and caching when dsoCachedBlobStreams
// is set.
std::unique_ptr<platform::TStream> TnxDataset::CreateBlobStream(TField& aField, TBlobStreamMode aMode) {
  CheckActive();
  if (!IsBlobField(aField)) throw EnxDatabaseError(&aField, nxeNotABlob);
  std::unique_ptr<TnxBaseBlobStream> stream;
  if (State() == dsBlockRead && BlobInBatch(aField))
    stream = GetBlockModeBlobStreamClass()(aField, aMode);
  else if (State() == dsInsert && dsBatchAppend > 0)
    stream = GetBatchAppendBlobStreamClass()(aField, aMode);
  else
    stream = GetBlobStreamClass()(aField, aMode, State() == dsOldValue,
                                  (dsOptions & nxDataSetOption(dsoCachedBlobStreams)) != 0);
  // A transliterating memo shows its text in the library's code page; the
  // library's memo field turns transliteration off to convert itself.
  if (dynamic_cast<TMemoField*>(&aField) && aField.Transliterate())
    stream = GetMemoBlobStreamClass()(aField, std::move(stream), aMode);
  // With auto-marking on, any open other than bmWrite marks the field for fetching with its
  // records.
  if ((dsOptions & nxDataSetOption(dsoAutoMarkBlobsOnReadAccess)) && aMode != bmWrite) dsSetBlobMarked(aField, true);
  return stream;
}

// Each DetachFromDataset has to unlink the head stream, or this loop would not end.
void TnxDataset::DetachBlobStreams() noexcept {
  while (dsBlobStreamsHead) dsBlobStreamsHead->DetachFromDataset();
}

// Raises while any blob stream is still linked to the dataset.
void TnxDataset::CheckNoBlobStreams() const {
  if (dsBlobStreamsHead) throw EnxDatabaseError(this, SBlobStreamsOpen);
}

// Does nothing without an active record buffer. Otherwise it frees the blob in that buffer and
// raises on failure.
void TnxDataset::CloseBlob(TField& aField) {
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) return;
  CheckFieldResult(aField, FreeBlob(buffer, aField));
}

// ---------------------------------------------------------------- files

uint32_t TnxDataset::AddFileBlobEx(TField* aField, const std::u16string& aFileName) {
  // Bad parameters and wrong states raise, while the engine results from here on are returned.
  if (aFileName.empty() || !aField) throw EnxDatabaseError(this, nxeInvalidParameter);
  CheckActive();
  if (State() != dsEdit && State() != dsInsert) throw EnxDatabaseError(this, SNotEditingMode);
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) throw EnxDatabaseError(this, SDatasetBlobsNoActiveBuffer);
  if (!IsBlobField(*aField)) return nxeNotABlob;
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  // The result can be ignored: IsBlobField already held, so GetBlobNr only fills the record id,
  // the number and the null flag.
  GetBlobNr(buffer, *aField, recID, nr, isNull);
  // An existing blob is emptied and freed before the file-linked blob replaces it.
  if (!isNull) {
    if (const uint32_t result = TruncateBlob(buffer, *aField, 0); result != 0) return result;
    if (const uint32_t result = FreeBlob(buffer, *aField); result != 0) return result;
  }
  const uint32_t result = dsAbstractCursor->BlobCreateFile(recID, aField->FieldNo() - 1, aFileName, nr);
  if (result != 0) return result;
  SetBlobNr(buffer, *aField, nr);
  // The field is flagged modified, and a field-change data event is raised with the field.
  if (auto* blob = dynamic_cast<TBlobField*>(aField)) blob->SetModified(true);
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
  return 0;
}

void TnxDataset::AddFileBlob(TField* aField, const std::u16string& aFileName) {
  const uint32_t result = AddFileBlobEx(aField, aFileName);
  if (result != 0) CheckFieldResult(*aField, result);
}

// ---------------------------------------------------------------- whole-blob reads

uint32_t TnxDataset::ReadBlobIntoStreamEx(TField* aField, platform::TStream* aStream, bool aSnapshot, bool aReadOrg) {
  // Reads the whole blob into aStream from its current position. Null arguments and an inactive
  // dataset return codes, while a missing active buffer raises. A null blob writes nothing and
  // returns 0.
  if (!aField || !aStream) return nxeInvalidParameter;
  if (!Active()) return nxeInvalidHandle;
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) throw EnxDatabaseError(this, SDatasetBlobsNoActiveBuffer);
  if (!IsBlobField(*aField)) return nxeNotABlob;
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  GetBlobNr(buffer, *aField, recID, nr, isNull);
  if (isNull) return 0;
  // A blob carried in the current batch is copied from batch memory with no cursor read.
  if (State() == dsBlockRead && BlobInBatch(*aField)) {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    if (const uint32_t result = BatchBlob(nr, data, length); result != 0) return result;
    aStream->WriteBuffer(data, length);
    return 0;
  }
  // Only a TnxMemoryStream target gets the length report and the capacity growth; other streams
  // are written as the chunks come.
  auto* memory = dynamic_cast<TnxMemoryStream*>(aStream);
  const int32_t fieldNo = aField->FieldNo() - 1;
  TnxBlobReadSnapshotState state = brssNone;
  uint32_t result = 0;
  uint32_t firstRead = 0;
  const int64_t start = aStream->Position();
  // The blob numbers already tried in this read, starting with the buffer's own.
  std::vector<TnxBlobNr> seen{nr};
  for (;;) {
    // A snapshot is requested only outside edit and insert, and each retry asks for one again.
    state = aSnapshot && State() != dsEdit && State() != dsInsert ? brssRequestStart : brssNone;
    uint32_t length = 0;
    TnxNewBlobNr newNr;
    // Each attempt restarts at the caller's position, so a retry overwrites what a failed attempt
    // wrote.
    aStream->SetPosition(start);
    std::optional<TBlobLengthGrowth> growing;
    if (memory) growing.emplace(*memory, length);
    platform::TStream& into = growing ? *growing : *aStream;
    result = dsAbstractCursor->BlobReadSnapshoted(recID, fieldNo, nr, 0, kBlobChunk, into, aReadOrg, state,
                                                 memory ? &length : nullptr, &newNr);
    // The blob was replaced. A snapshot this attempt started is ended by a rollback, and the read
    // retries with the new number, which is also stored in the buffer.
    if (result == nxeBlobModified && newNr.nbnSet) {
      if (state == brssStarted && dsAbstractCursor->Database() &&
          dsAbstractCursor->Database()->TransactionRollback() == 0)
        state = brssClosed;
      // A server alternating numbers would keep the read going forever.
      if (std::find(seen.begin(), seen.end(), newNr.nbnBlobNr) != seen.end()) break;
      // Reaching here means the number is new. After a repeated number the loop has ended, and the
      // result is still nxeBlobModified.
      seen.push_back(newNr.nbnBlobNr);
      nr = newNr.nbnBlobNr;
      SetBlobNr(buffer, *aField, nr);
      continue;
    }
    if (result == 0) {
      // The engine may have followed a changed blob itself.
      if (newNr.nbnSet && newNr.nbnBlobNr != nr) {
        nr = newNr.nbnBlobNr;
        SetBlobNr(buffer, *aField, nr);
      }
      // What the first request wrote. Only a full chunk means more may follow, so a blob shorter
      // than one chunk is done after one request.
      firstRead = static_cast<uint32_t>(aStream->Position() - start);
      if (firstRead >= kBlobChunk) {
        // Raises the capacity to the whole blob if it is still short, so the remaining chunks
        // append without regrowing.
        if (memory && length > 0 && memory->Capacity() < start + length) memory->SetCapacity(start + length);
        // Offsets stop where the engine's 32-bit range ends.
        // A known length ends the loop there: a read past the end would only
        // make the engine grow the stream for a chunk that does not come.
        for (int64_t offset = firstRead;
             offset <= kDatasetBlobsMaxBlobEnd - kBlobChunk && (length == 0 || offset < length);) {
          // With 4096-byte chunks, a 10000-byte blob reads 4096 bytes first, then offset 4096,
          // then offset 8192, which gives 1808 bytes and ends the loop. Each request gets a copy
          // of the state, so the outer state stays as it was.
          const int64_t before = aStream->Position();
          TnxBlobReadSnapshotState inner = state;
          result = dsAbstractCursor->BlobReadSnapshoted(recID, fieldNo, nr, static_cast<uint32_t>(offset), kBlobChunk,
                                                       *aStream, aReadOrg, inner, nullptr, nullptr);
          if (result != 0) break;
          const int64_t got = aStream->Position() - before;
          offset += got;
          if (got < kBlobChunk) break;
        }
      }
    }
    break;
  }
  // A snapshot still open after the read is ended by a rollback.
  if (state == brssStarted && dsAbstractCursor->Database() && dsAbstractCursor->Database()->TransactionRollback() == 0)
    state = brssClosed;
  return result;
}

// Raising wrapper. When a field was given, the error is raised through CheckFieldResult; otherwise
// Check handles it.
void TnxDataset::ReadBlobIntoStream(TField* aField, platform::TStream* aStream, bool aSnapshot, bool aReadOrg) {
  CheckActive();
  const uint32_t result = ReadBlobIntoStreamEx(aField, aStream, aSnapshot, aReadOrg);
  if (result == 0) return;
  if (aField) CheckFieldResult(*aField, result);
  Check(result);
}

// Returns a new memory stream holding the whole blob, rewound to 0. Errors raise before anything
// is returned, and the unique_ptr frees the stream.
std::unique_ptr<TnxMemoryStream> TnxDataset::ReadBlobAsStream(TField* aField, bool aSnapshot, bool aReadOrg) {
  auto stream = std::make_unique<TnxMemoryStream>();
  ReadBlobIntoStream(aField, stream.get(), aSnapshot, aReadOrg);
  stream->SetPosition(0);
  return stream;
}

// ---------------------------------------------------------------- marks

bool TnxDataset::dsGetBlobMarked(TField& aField) const {
  // With a cursor, the mark is the bitmap bit; without one, it is the field name's presence in the
  // name list. Non-blob or unnamed fields, and a dataset with no name list, are unmarked.
  if (!dynamic_cast<TBlobField*>(&aField) || aField.FieldName().empty() || !dsMarkedBlobsByFieldName) return false;
  if (dsAbstractCursor) return MarkedBit(dsMarkedBlobsByBlobIdx.get(), GetBlobFieldIndex(aField));
  return dsMarkedBlobsByFieldName->IndexOf(aField.FieldName()) >= 0;
}

void TnxDataset::SendMarkedBlobs() {
  if (!dsAbstractCursor) return;
  // The cursor takes a bitmap covering its blob fields; nothing marked is
  // an empty one.
  const size_t blobCount = dsSFI ? dsSFI->sfiBlobFields.size() : 0;
  // Sends a copy of the bitmap, so later changes here reach the cursor only when sent again.
  auto marked = dsMarkedBlobsByBlobIdx ? std::make_shared<TnxMarkedBlobsByBlobIdx>(*dsMarkedBlobsByBlobIdx)
                                       : std::make_shared<TnxMarkedBlobsByBlobIdx>();
  // The copy is padded with zero words to cover every blob field: 40 blob fields need 2 words.
  if (blobCount > 0 && marked->size() < (blobCount - 1) / 32 + 1) marked->resize((blobCount - 1) / 32 + 1, 0);
  Check(dsAbstractCursor->BlobsSetMarked(std::move(marked)));
}

// With a cursor, a field with no blob index, or whose mark already has the value, returns early
// and nothing is resent. The name list follows every change, and when its last name is removed
// both it and the bitmap are dropped.
void TnxDataset::dsSetBlobMarked(TField& aField, bool aValue) {
  const int32_t index = GetBlobFieldIndex(aField);
  if (dsAbstractCursor && (index < 0 || dsGetBlobMarked(aField) == aValue)) return;
  if (!dynamic_cast<TBlobField*>(&aField) || aField.FieldName().empty()) return;
  if (aValue) {
    if (!dsMarkedBlobsByFieldName)
      dsMarkedBlobsByFieldName = TnxFastStringListIC::CreateSorted(platform::TDuplicates::dupIgnore);
    dsMarkedBlobsByFieldName->Add(aField.FieldName());
  } else if (dsMarkedBlobsByFieldName) {
    if (const int at = dsMarkedBlobsByFieldName->IndexOf(aField.FieldName()); at >= 0)
      dsMarkedBlobsByFieldName->Delete(at);
    if (dsMarkedBlobsByFieldName->Count() == 0) {
      dsMarkedBlobsByFieldName.reset();
      dsMarkedBlobsByBlobIdx.reset();
    }
  }
  if (index >= 0) {
    const size_t blobCount = dsSFI ? dsSFI->sfiBlobFields.size() : 0;
    // The bitmap is created only when a mark is set; clearing a mark with no bitmap leaves none.
    if (aValue && !dsMarkedBlobsByBlobIdx && blobCount > 0) dsMarkedBlobsByBlobIdx = NewMarkedBlobs(blobCount);
    if (dsMarkedBlobsByBlobIdx) SetMarkedBit(*dsMarkedBlobsByBlobIdx, index, aValue);
  }
  SendMarkedBlobs();
}

// Marks every named blob field by name and by bit, starting from a fresh bitmap. When no field
// qualifies, both are dropped so nothing reads as marked.
void TnxDataset::MarkAllBlobs() {
  const size_t blobCount = dsSFI ? dsSFI->sfiBlobFields.size() : 0;
  dsMarkedBlobsByBlobIdx.reset();
  if (blobCount == 0) {
    dsMarkedBlobsByFieldName.reset();
    return;
  }
  dsMarkedBlobsByBlobIdx = NewMarkedBlobs(blobCount);
  dsMarkedBlobsByFieldName = TnxFastStringListIC::CreateSorted(platform::TDuplicates::dupIgnore);
  bool any = false;
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = *Fields().Fields(i);
    if (!field.IsBlob() || field.FieldName().empty()) continue;
    dsMarkedBlobsByFieldName->Add(field.FieldName());
    any = true;
    // A field without a blob index gives -1, which SetMarkedBit ignores; the name stays in the
    // list.
    SetMarkedBit(*dsMarkedBlobsByBlobIdx, GetBlobFieldIndex(field), true);
  }
  if (!any) {
    dsMarkedBlobsByFieldName.reset();
    dsMarkedBlobsByBlobIdx.reset();
  }
  SendMarkedBlobs();
}

// Drops both forms; SendMarkedBlobs then sends a zero bitmap padded to the blob count.
void TnxDataset::ClearMarkedBlobs() {
  dsMarkedBlobsByFieldName.reset();
  dsMarkedBlobsByBlobIdx.reset();
  SendMarkedBlobs();
}

// Rebuilds the blob field list and, on binding, turns the marks kept by name into bits, so names
// marked before the cursor existed take effect. Unbinding clears only the list and the bitmap; the
// name list survives.
void TnxDataset::CollectBlobFields(bool aBinding) {
  dsBlobFields.clear();
  dsMarkedBlobsByBlobIdx.reset();
  if (!aBinding) return;
  const size_t blobCount = dsSFI ? dsSFI->sfiBlobFields.size() : 0;
  bool any = false;
  for (int i = 0; i < Fields().Count(); ++i) {
    auto* blob = dynamic_cast<TBlobField*>(Fields().Fields(i));
    if (!blob) continue;
    dsBlobFields.push_back(blob);
    const int32_t index = GetBlobFieldIndex(*blob);
    if (index < 0 || blobCount == 0 || !dsMarkedBlobsByFieldName ||
        dsMarkedBlobsByFieldName->IndexOf(blob->FieldName()) < 0)
      continue;
    if (!dsMarkedBlobsByBlobIdx) dsMarkedBlobsByBlobIdx = NewMarkedBlobs(blobCount);
    SetMarkedBit(*dsMarkedBlobsByBlobIdx, index, true);
    any = true;
  }
  // The bitmap exists only when at least one field was marked.
  if (!any) dsMarkedBlobsByBlobIdx.reset();
  if (dsAbstractCursor) SendMarkedBlobs();
}

// ---------------------------------------------------------------- end of an edit

std::vector<TBlobField*> TnxDataset::ModifiedBlobFields() const {
  // The fields of dsBlobFields whose Modified flag is set, in field order.
  std::vector<TBlobField*> fields;
  for (TBlobField* field : dsBlobFields)
    if (field->Modified()) fields.push_back(field);
  return fields;
}

void TnxDataset::MarkBlobFieldsUnmodified() noexcept {
  for (TBlobField* field : dsBlobFields) field->SetModified(false);
}

// When the cursor can cancel blobs and either caches or client message reduction is on, and some
// blob field was modified, the blob changes are cancelled on the cursor before the framework frees
// its buffers.
void TnxDataset::FreeFieldBuffers() {
  TRecordBuffer buffer = ActiveBuffer();
  const bool canCancel = dsAbstractCursor && (dsAbstractCursor->Capabilities() & (1u << accCancelBlobs));
  const bool caching = dsAbstractCursor && (dsAbstractCursor->Capabilities() & (1u << accCaching));
  if (canCancel && (caching || ClientMessageReduction()) && buffer && !ModifiedBlobFields().empty()) {
    // -1 unless the buffer holds the current record, in which case that record's reference number
    // is used.
    TnxRefNr refNr = -1;
    if (GetBookmarkFlag(buffer) == bfCurrent) {
      TnxRecID id = RecIDOfBuffer(buffer);
      refNr = id.ridRefNr;
    }
    MarkBlobFieldsUnmodified();
    // Cancel is sent for any reference number but 0, including -1 for a buffer that is not
    // current.
    if (refNr != 0) {
      uint32_t result = dsAbstractCursor->BlobsCancel(refNr);
      // Under optimistic locks, a deleted or lost record is not an error. While deactivating, no
      // result raises.
      if (OptimisticLocks() && (result == nxeRecordDeleted || result == nxeNoCurrentRecord)) result = 0;
      if (!dsDeactivating) Check(result);
    }
  }
  TDataSet::FreeFieldBuffers();
}

}  // namespace revurov
