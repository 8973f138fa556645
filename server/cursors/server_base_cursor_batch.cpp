// The base cursor's batch read: records one after the other through the
// cursor's own next or prior read, straight into the batch stream, and
// the blob entries that follow a record.
#include <algorithm>
#include <exception>
#include <limits>

#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/batch_stream.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "server/cursors/server_base_cursor.h"

namespace revurov {

namespace {

// Stands for "no limit" for both the cut-off size and the record count, so the loop's size and
// count tests always pass against it.
constexpr int32_t kBaseCursorBatchNoLimit = std::numeric_limits<int32_t>::max();
constexpr int64_t kDefaultCapacity = 0x80000;

// Options form a bit set indexed by the option's value: an option of 3 tests bit 3 of aOptions.
bool BaseCursorBatchHas(TnxRecordGetBatchExOptions aOptions, TnxRecordGetBatchExOption aOption) noexcept {
  return (aOptions >> aOption) & 1;
}

void BaseCursorBatchWriteU32(TnxMemoryStream& aStream, uint32_t aValue) {
  uint8_t bytes[4];
  platform::StoreU32(bytes, aValue);
  aStream.Write(bytes, 4);
}

}  // namespace

// Examples: a cut-off of 100000 gives 100000; a cut-off of 2000000 or kBaseCursorBatchNoLimit
// gives 0x80000.
uint32_t nxBatchCapacity(int32_t aCutoffSize) noexcept {
  // The stream grows as records come; a large cut-off is no reason to take
  // its whole size up front.
  return uint32_t(aCutoffSize == kBaseCursorBatchNoLimit ? kDefaultCapacity : std::min<int64_t>(aCutoffSize, kDefaultCapacity));
}

uint32_t TnxServerBaseCursor::sbcRecordGetBatch(int32_t aCutoffSize, TnxRecordGetBatchExOptions aOptions,
                                                TnxBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  if (aMaxRecords < 1) aMaxRecords = kBaseCursorBatchNoLimit;
  if (aCutoffSize < 0) aCutoffSize = kBaseCursorBatchNoLimit;
  uint32_t result = 0;
  bool locked = false;
  try {
    // A shared, unconditional content lock held over the whole batch; it is ended after the catch,
    // so a raised read still releases it.
    result = sbcBeginContentLock(false, false, false);
    if (result == 0) {
      locked = true;
      TnxBlobFields blobFields;
      TnxFieldsDescriptor* fields = FieldsDescriptor();
      // Without blob fields the blob option is cleared, so the loop never calls
      // sbcCopyBlobsToBatchStream.
      if (!fields || !fields->HasBlobFields(blobFields)) aOptions &= ~(1u << gboBlobs);
      if (!aAccess)
        aAccess = CreateBatchStreamAccess(nullptr, aOptions).release();
      else
        aAccess->Clear(false);
      TnxMemoryStream& stream = aAccess->Stream();
      stream.SetCapacity(nxBatchCapacity(aCutoffSize));
      // Two header words, the final status and the record count, are reserved here and filled in
      // once the loop ends.
      BaseCursorBatchWriteU32(stream, 0);
      BaseCursorBatchWriteU32(stream, 0);
      const uint32_t recordLength = fields ? uint32_t(fields->RecordLength()) : 0;
      int32_t entrySize = int32_t(recordLength);
      uint32_t bookmarkSize = 0;
      // When bookmarks are not asked for, a failing bookmark-size query is dropped by zeroing
      // status, so it cannot stop the batch.
      uint32_t status = sbcGetBookmarkSize(bookmarkSize);
      if (BaseCursorBatchHas(aOptions, gboBookmarks))
        entrySize += int32_t(bookmarkSize);
      else
        bookmarkSize = status = 0;
      // The result of the repositioning is ignored; the first read reports any problem.
      if (status == 0 && BaseCursorBatchHas(aOptions, gboSetToBeginOrEnd)) aForward ? sbcSetToBegin() : sbcSetToEnd();
      int32_t count = 0;
      // The cut-off is tested before each record, so the last record may pass it: with a cut-off
      // of 1000 and 400-byte entries, sizes 8, 412 and 816 each pass, and the stream ends at 1220
      // with three records.
      while (status == 0 && stream.GetSize() < aCutoffSize && count < aMaxRecords) {
        BaseCursorBatchWriteU32(stream, uint32_t(entrySize));
        const int64_t at = stream.Position();
        // The record is read straight into space reserved in the stream, with any bookmark placed
        // right after its record bytes.
        stream.SetSize(at + entrySize);
        status = aForward ? sbcRecordGetNext(nxltNoLock, stream.ByteArray() + at)
                          : sbcRecordGetPrior(nxltNoLock, stream.ByteArray() + at);
        if (status == 0 && bookmarkSize > 0) {
          uint8_t* bookmark = stream.ByteArray() + at + recordLength;
          status = IsCache() ? sbcGetBookmarkCache(bookmark, bookmarkSize) : sbcGetBookmark(bookmark, bookmarkSize);
        }
        if (status == 0 && BaseCursorBatchHas(aOptions, gboBlobs)) {
          int32_t size = entrySize;
          sbcCopyBlobsToBatchStream(size, uint32_t(at), stream, BaseCursorBatchHas(aOptions, gboBlobNrs),
                                    BaseCursorBatchHas(aOptions, gboBlobsOnlyMarked));
          // Blob entries were appended after the record, so the length prefix just before the
          // entry is rewritten with the grown size.
          if (size != entrySize) platform::StoreU32(stream.ByteArray() + at - 4, uint32_t(size));
        }
        // A failed read drops the reserved entry bytes and ends the loop, since status is no
        // longer 0.
        if (status != 0) {
          stream.SetSize(at);
        } else {
          // Blob copying leaves the position anywhere; moving to the end keeps the next prefix
          // after this entry.
          stream.Seek(0, platform::TSeekOrigin::soEnd);
          ++count;
        }
      }
      // Only a filter timeout with no record read becomes the call's result; any other status,
      // such as reaching the end, is reported just in the stream header.
      if (status == nxeFilterTimeout && count == 0) result = nxeFilterTimeout;
      platform::StoreU32(stream.ByteArray(), status);
      platform::StoreLE<int32_t>(stream.ByteArray() + 4, count);
    }
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  if (locked) sbcEndContentLock();
  // The access is reset even after a failure, whenever one exists.
  if (aAccess) aAccess->Reset(false);
  return result;
}

uint32_t TnxServerBaseCursor::sbcCopyBlobsToBatchStream(int32_t& aSize, uint32_t aOffset, TnxMemoryStream& aStream,
                                                        bool aAddBlobNr, bool aOnlyMarked) {
  const TnxMarkedBlobsRef& marked = MarkedBlobs();
  if (aOnlyMarked && !marked) return 0;
  TnxFieldsDescriptor* fields = FieldsDescriptor();
  TnxBlobFields blobFields;
  if (!fields || !fields->HasBlobFields(blobFields)) return 0;
  const bool skipData = HasAllCursorOptions(TnxAbstractCursorOptions(1) << acoSkipReadingBlobDataForBatch);
  for (size_t i = 0; i < blobFields.size(); ++i) {
    if (aOnlyMarked) {
      const size_t word = i / 32;
      // The marks are 32-bit words indexed by blob field position, not field number: position 37
      // is bit 5 of word 1.
      if (word >= marked->size() || !((uint32_t((*marked)[word]) >> (i % 32)) & 1)) continue;
    }
    const int32_t field = blobFields[i];
    const uint32_t place = fields->FieldDescriptor(field)->Offset();
    // The stream may move whenever it grows: the record is found afresh.
    auto record = [&] { return aStream.ByteArray() + aOffset; };
    if (fields->IsRecordFieldNull(field, record())) continue;
    const TnxBlobNr blobNr = platform::LoadLE<int64_t>(record() + place);
    // A blob number of 0 or a length of 0 turns the field null and adds no entry.
    if (blobNr == 0) {
      fields->SetRecordFieldNull(field, record(), true);
      continue;
    }
    const TnxRecID recID = acGetRecID(record());
    uint32_t length = 0;
    uint32_t code = sbcBlobGetLength(recID, field, blobNr, length, false, nullptr);
    if (code == 0 && length == 0) {
      fields->SetRecordFieldNull(field, record(), true);
      continue;
    }
    const int64_t entry = aStream.Seek(0, platform::TSeekOrigin::soEnd);
    uint32_t dataLength = length;
    // A failed length query still leaves an entry, flagged with nxBatchHasResult and holding the
    // code, and the field points to it.
    if (code != 0) {
      BaseCursorBatchWriteU32(aStream, nxBatchHasResult | 4);
      BaseCursorBatchWriteU32(aStream, code);
      dataLength = 4;
    } else {
      BaseCursorBatchWriteU32(aStream, length);
      if (skipData) {
        aStream.SetSize(entry + 4 + length);
        aStream.Seek(0, platform::TSeekOrigin::soEnd);
      } else {
        try {
          code = sbcBlobRead(recID, field, blobNr, 0, length, aStream, false, nullptr);
        } catch (const std::exception& e) {
          code = asoConvertException(e);
        }
        if (code == 0 && aStream.Position() - (entry + 4) != int64_t(length)) code = nxeReadFailure;
      }
      // A failed or short read, unlike a failed length query, removes the entry and turns the
      // field null.
      if (code != 0) {
        fields->SetRecordFieldNull(field, record(), true);
        aStream.SetSize(entry);
        continue;
      }
    }
    if (aAddBlobNr) {
      uint8_t bytes[8];
      platform::StoreLE<int64_t>(bytes, blobNr);
      aStream.Write(bytes, 8);
      aSize += 8;
    }
    platform::StoreLE<int64_t>(record() + place, entry);
    // Example: a 100-byte blob with blob numbers asked for adds 4 + 100 + 8 = 112 to aSize.
    aSize += int32_t(dataLength) + 4;
  }
  return 0;
}

}  // namespace revurov
