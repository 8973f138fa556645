/*
 * Blob-field streams of a TnxDataset's current record. The base class links each stream into the
 * dataset's doubly linked list on construction and unlinks it on detach or destruction.
 * PrepareFree runs a subclass's write-back at most once, and nxFreeBlobStream raises a write-back
 * error after the stream is gone. TnxBlobStream works through the dataset's abstract cursor,
 * either directly at bsPosition or through a memory cache that is loaded whole on first use and
 * written back by Flush; failed reads retry with a refreshed blob number. The block-mode stream
 * reads batch memory, the batch-append stream works over the dataset's memory stream, and the memo
 * stream converts text around another blob stream.
 */
#include "client/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/field_classes.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/wide_strings/wide_string.h"

namespace revurov {

namespace {

// Messages for the refusals in the TnxBlobStream constructor.
constexpr char16_t SFilteringNoAccess[] = u"No access to field whilst DataSet is being filtered";
constexpr char16_t SReadOnlyBlob[] = u"The field is readonly but BLOB stream is being opened for read/write access";
constexpr char16_t SBlobNotEditing[] =
    u"The BLOB stream is being opened for read/write access but the DataSet is not being edited";
constexpr char16_t SNoFieldBuffer[] = u"No access to field buffer";

// The engine addresses blob bytes with 32-bit offsets and lengths.
constexpr int64_t kBlobStreamMaxBlobEnd = 0xFFFFFFFFll;

// Checks position and count separately and compares position against max minus count, so the sum
// is never formed and cannot overflow. Example: count 0x100 gives a limit of 0xFFFFFEFF, so
// position 0xFFFFFF00 fails; count 0xFF allows that position, which ends exactly at 0xFFFFFFFF.
bool InEngineRange(int64_t aPosition, int64_t aCount) noexcept {
  return aPosition >= 0 && aCount >= 0 && aCount <= kBlobStreamMaxBlobEnd && aPosition <= kBlobStreamMaxBlobEnd - aCount;
}

// Callers treat these codes as an empty blob rather than as an error.
bool RecordGone(uint32_t aCode) noexcept { return aCode == nxeRecordDeleted || aCode == nxeNoCurrentRecord; }

// Codes after which a read may try again with a refreshed blob number. The default case accepts
// any 16-bit code whose high byte is 0x23: 0x2310 passes, while 0x12310 fails the 0xFFFF bound.
bool RetriedCode(uint32_t aCode) noexcept {
  switch (aCode) {
    case nxeBlobModified:
    case nxeInvalidBlockNumber:
    case nxeNotAHeapBlock:
    case nxeInvalidSegmentNumber:
    case nxeSegmentHasBeenDeleted:
      return true;
    default:
      return ((aCode >> 8) & 0xFF) == 0x23 && aCode <= 0xFFFF;
  }
}

// Runs in the base initializer list, so a stream on a foreign dataset throws before it joins any
// list.
TnxDataset& DatasetOf(TField& aField) {
  auto* dataset = dynamic_cast<TnxDataset*>(aField.DataSet());
  if (!dataset) throw EnxDatabaseError(&aField, nxeInvalidParameter);
  return *dataset;
}

}  // namespace

// ---------------------------------------------------------------- base

TnxBaseBlobStream::TnxBaseBlobStream(TField& aField, TBlobStreamMode aMode)
    : bbsField(&aField), bbsFieldNo(static_cast<uint32_t>(aField.FieldNo() - 1)), bbsDataset(&DatasetOf(aField)),
      bbsMode(aMode) {
  // Appends at the tail. An empty list (null tail) makes this stream the head as well.
  bbsDataSetPrev = bbsDataset->dsBlobStreamsTail;
  if (bbsDataSetPrev)
    bbsDataSetPrev->bbsDataSetNext = this;
  else
    bbsDataset->dsBlobStreamsHead = this;
  bbsDataset->dsBlobStreamsTail = this;
}

// The qualified call runs only the base unlink; subclasses detach their own parts in their
// overrides.
TnxBaseBlobStream::~TnxBaseBlobStream() { TnxBaseBlobStream::DetachFromDataset(); }

// The bbsDataset guard makes a second call leave the list untouched. Clearing the field and
// setting the mode to bmRead makes later writes refuse and errors raise without a field.
void TnxBaseBlobStream::DetachFromDataset() noexcept {
  if (bbsDataset) {
    (bbsDataSetPrev ? bbsDataSetPrev->bbsDataSetNext : bbsDataset->dsBlobStreamsHead) = bbsDataSetNext;
    (bbsDataSetNext ? bbsDataSetNext->bbsDataSetPrev : bbsDataset->dsBlobStreamsTail) = bbsDataSetPrev;
  }
  bbsDataSetPrev = bbsDataSetNext = nullptr;
  bbsField = nullptr;
  bbsDataset = nullptr;
  bbsMode = bmRead;
}

// The flag is set before DoPrepareFree, so a write-back that throws is not tried again by the
// destructor.
void TnxBaseBlobStream::PrepareFree() {
  if (bbsPrepared) return;
  bbsPrepared = true;
  DoPrepareFree();
}

void TnxBaseBlobStream::PrepareFreeQuietly() noexcept {
  try {
    PrepareFree();
  } catch (...) {
    // A destructor cannot report; nxFreeBlobStream is the way that does.
  }
}

// Zero is success. After a detach there is no field, so the plain code is raised.
void TnxBaseBlobStream::CheckBlobError(uint32_t aCode) const {
  if (aCode == 0) return;
  if (bbsField) throw EnxDatabaseError(bbsField, aCode);
  throw EnxDatabaseError(aCode);
}

// The stream is reset whether or not PrepareFree threw, and the error is rethrown afterwards. Its
// destructor then finds bbsPrepared set and does not flush again. Streams that are not blob
// streams are simply freed.
void nxFreeBlobStream(std::unique_ptr<platform::TStream>& aStream) {
  std::exception_ptr failure;
  if (auto* blob = dynamic_cast<TnxBaseBlobStream*>(aStream.get())) {
    try {
      blob->PrepareFree();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  aStream.reset();
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- TnxBlobStream

TnxBlobStream::TnxBlobStream(TField& aField, TBlobStreamMode aMode, bool aReadOrg, bool aCached)
    : TnxBaseBlobStream(aField, aMode) {
  TnxDataset& ds = *bbsDataset;
  if (ds.State() == dsFilter) throw EnxDatabaseError(&aField, SFilteringNoAccess);
  if (aMode != bmRead) {
    // A read-only field allows writing only while the dataset's dsIgnoreReadOnly is positive; an
    // original-value stream never allows it.
    if ((aField.ReadOnly() && ds.dsIgnoreReadOnly <= 0) || aReadOrg)
      throw EnxDatabaseError(&aField, SReadOnlyBlob);
    if (ds.State() != dsEdit && ds.State() != dsInsert) throw EnxDatabaseError(&aField, SBlobNotEditing);
  }
  bsReadOrg = aReadOrg;
  TRecordBuffer buffer = nullptr;
  // A read stream without a record buffer is still made, but with bsOpened false it reads nothing
  // and reports size 0.
  bsOpened = ds.GetActiveRecordBuffer(buffer);
  bsBuffer = buffer;
  if (!bsOpened && aMode != bmRead) throw EnxDatabaseError(&aField, SNoFieldBuffer);
  // nxeOperationNotApplicable marks the cache as not loaded, and 0 marks it as loaded. A cached
  // bmWrite stream starts loaded, empty and modified, so Flush replaces the blob. An uncached
  // bmWrite stream defers cutting the blob to zero until its first access.
  bsCacheStatus = nxeOperationNotApplicable;
  if (aCached && bsOpened) {
    bsCache = std::make_unique<TnxMemoryStream>();
    if (aMode == bmWrite) {
      bsCacheStatus = 0;
      bsModified = true;
    }
  } else if (aMode == bmWrite) {
    bsNeedsTruncate0 = true;
  }
}

TnxBlobStream::~TnxBlobStream() { PrepareFreeQuietly(); }

// With bsOpened false, Read, Write, SetSize, Truncate and Flush do nothing afterwards.
void TnxBlobStream::DetachFromDataset() noexcept {
  bsOpened = false;
  bsCache.reset();
  bsBuffer = nullptr;
  TnxBaseBlobStream::DetachFromDataset();
}

void TnxBlobStream::ReadBlobNr(TnxRecID& aRecID, TnxBlobNr& aBlobNr, bool& aIsNull) {
  CheckBlobError(bbsDataset->GetBlobNr(bsBuffer, *bbsField, aRecID, aBlobNr, aIsNull));
}

void TnxBlobStream::StoreBlobNr(TnxBlobNr aBlobNr) { bbsDataset->SetBlobNr(bsBuffer, *bbsField, aBlobNr); }

// Only read streams retry, and only for RetriedCode codes.
bool TnxBlobStream::RetryAfterError(uint32_t& aCode, const TnxNewBlobNr& aNewBlobNr, std::vector<TnxBlobNr>& aSeen) {
  if (bbsMode != bmRead || !RetriedCode(aCode)) return false;
  return RefreshBlobNr(aCode, aNewBlobNr, aSeen);
}

bool TnxBlobStream::RefreshBlobNr(uint32_t& aCode, const TnxNewBlobNr& aNewBlobNr, std::vector<TnxBlobNr>& aSeen) {
  // On the first failure of a call, the last converted exception's code and server text are kept.
  // If that exception was for another code, only the code is kept, with no text.
  if (bsFirstCode == 0) {
    // The first failure's server text is what the caller should see.
    EnxBaseException::GetLastConvertedException(bsFirstCode, bsFirstText);
    if (bsFirstCode != aCode) {
      bsFirstCode = aCode;
      bsFirstText.clear();
    }
  }
  TnxRecID recID;
  TnxBlobNr stored = 0;
  bool isNull = false;
  bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, stored, isNull);
  TnxBlobNr candidate = 0;
  bool changed = false;
  bool retry = false;
  // A number the engine named wins. Otherwise the record is reread into a scratch buffer of at
  // least 1 byte and its blob number compared.
  if (aNewBlobNr.nbnSet) {
    changed = aNewBlobNr.nbnBlobNr != stored;
    candidate = aNewBlobNr.nbnBlobNr;
  } else {
    TnxDataset& ds = *bbsDataset;
    std::vector<uint8_t> fresh(static_cast<size_t>(std::max(ds.RecordBufferSize(), 1)));
    const uint32_t reread = ds.RereadRecord(bsBuffer, fresh.data());
    // For a gone record, aCode takes the new code, the stored number is zeroed and the caller
    // loops once more.
    if (RecordGone(reread)) {
      aCode = reread;
      StoreBlobNr(0);
      retry = true;
    } else if (reread == 0) {
      TnxBlobNr freshNr = 0;
      ds.GetBlobNr(fresh.data(), *bbsField, recID, freshNr, isNull);
      changed = freshNr != stored;
      candidate = freshNr;
    }
  }
  // Example: seen holds {5}. The engine names 7, which is pushed and stored, and the call retries.
  // It then names 5, which is found, so the call ends with nxeBlobModified.
  if (changed) {
    // A server that keeps naming numbers already tried would keep the read
    // going forever.
    if (std::find(aSeen.begin(), aSeen.end(), candidate) != aSeen.end()) {
      aCode = nxeBlobModified;
    } else {
      aSeen.push_back(candidate);
      StoreBlobNr(candidate);
      retry = true;
    }
  }
  // When giving up with the first failure's code, its server text is restored so the raised error
  // carries it.
  if (!retry && aCode == bsFirstCode) EnxBaseException::SetLastConvertedException(bsFirstCode, bsFirstText);
  return retry;
}

// The flag is cleared before Truncate, so a throwing truncation is not repeated on the next
// access.
void TnxBlobStream::CarryOutTruncate0() {
  if (!bsNeedsTruncate0) return;
  bsNeedsTruncate0 = false;
  Truncate();
}

// An unopened stream reports 0. A pending truncate-to-zero is carried out and reports 0 without
// asking the engine.
int64_t TnxBlobStream::BlobLength() {
  if (!bsOpened) return 0;
  if (bsNeedsTruncate0) {
    CarryOutTruncate0();
    return 0;
  }
  bsFirstCode = 0;
  std::vector<TnxBlobNr> seen;
  uint32_t code = 0;
  uint32_t length = 0;
  TnxNewBlobNr newNr;
  for (;;) {
    TnxRecID recID;
    TnxBlobNr nr = 0;
    bool isNull = false;
    code = bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, nr, isNull);
    // A failed lookup or a null field gives length 0. A nonzero code here skips the retry and goes
    // to the error handling below.
    if (code != 0 || isNull) {
      length = 0;
      break;
    }
    // Only the first number is seeded; later numbers enter seen through RefreshBlobNr.
    if (seen.empty()) seen.push_back(nr);
    newNr = {};
    code = bbsDataset->AbstractCursor()->BlobGetLength(recID, static_cast<int32_t>(bbsFieldNo), nr, length,
                                                       bsReadOrg, &newNr);
    if (code == 0 || !RetryAfterError(code, newNr, seen)) break;
  }
  if (code != 0) {
    // In read mode a gone record closes the stream and reports 0; any other code raises.
    if (bbsMode == bmRead && RecordGone(code)) {
      bsOpened = false;
      return 0;
    }
    CheckBlobError(code);
  }
  // After success, a number the engine named replaces the buffer's number when they differ.
  if (newNr.nbnSet) {
    TnxRecID recID;
    TnxBlobNr nr = 0;
    bool isNull = false;
    bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, nr, isNull);
    if (newNr.nbnBlobNr != nr) StoreBlobNr(newNr.nbnBlobNr);
  }
  return length;
}

// An existing load is never redone. A wanted size of 0 (SetSize(0)) marks the cache loaded and
// empty without reading.
void TnxBlobStream::LoadCache(int64_t aWanted) {
  if (!bsCache || bsCacheStatus != nxeOperationNotApplicable) return;
  if (aWanted == 0) {
    bsCacheStatus = 0;
    return;
  }
  bsFirstCode = 0;
  std::vector<TnxBlobNr> seen;
  for (;;) {
    // Cleared on each round so a retry does not append to bytes from a failed partial read.
    bsCache->Clear();
    TnxRecID recID;
    TnxBlobNr nr = 0;
    bool isNull = false;
    bsCacheStatus = bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, nr, isNull);
    // A null field counts as loaded and empty.
    if (bsCacheStatus == 0 && isNull) break;
    TnxNewBlobNr newNr;
    if (bsCacheStatus == 0) {
      if (seen.empty()) seen.push_back(nr);
      // Reads from offset 0 with the largest length the engine accepts, that is the whole blob.
      bsCacheStatus = bbsDataset->AbstractCursor()->BlobRead(recID, static_cast<int32_t>(bbsFieldNo), nr, 0,
                                                              static_cast<uint32_t>(kBlobStreamMaxBlobEnd), *bsCache,
                                                              bsReadOrg, &newNr);
    }
    if (bsCacheStatus == 0 || !RetryAfterError(bsCacheStatus, newNr, seen)) {
      if (newNr.nbnSet && newNr.nbnBlobNr != nr) StoreBlobNr(newNr.nbnBlobNr);
      break;
    }
  }
  bsCache->SetPosition(0);
  // The cache is rewound before use, and a gone record yields an empty, loaded cache instead of an
  // error.
  if (RecordGone(bsCacheStatus)) {
    // The record is gone: its blob reads as empty.
    bsCache->Clear();
    bsCacheStatus = 0;
  }
  CheckBlobError(bsCacheStatus);
}

// Runs only on a loaded cache. Non-empty content replaces the blob whole, and the number the
// engine returns is stored if it changed. Empty content truncates an existing blob to 0; a null
// field stays null.
void TnxBlobStream::WriteCache() {
  if (!bsCache || bsCacheStatus != 0) return;
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  ReadBlobNr(recID, nr, isNull);
  const int64_t size = bsCache->GetSize();
  if (size > 0) {
    if (size > kBlobStreamMaxBlobEnd) CheckBlobError(nxeInvalidBlobOffset);
    TnxBlobNr written = nr;
    CheckBlobError(bbsDataset->AbstractCursor()->BlobReplace(recID, static_cast<int32_t>(bbsFieldNo), written,
                                                             static_cast<uint32_t>(size), bsCache->Memory()));
    if (written != nr) StoreBlobNr(written);
  } else if (!isNull) {
    CheckBlobError(bbsDataset->AbstractCursor()->BlobTruncate(recID, static_cast<int32_t>(bbsFieldNo), nr, 0));
  }
}

// Null, unreadable or out-of-range requests read 0 without raising.
int64_t TnxBlobStream::DirectRead(void* aBuffer, int64_t aCount) {
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  if (bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, nr, isNull) != 0 || isNull) return 0;
  // Cutting the position to its low 32 bits would read other bytes.
  if (!InEngineRange(bsPosition, aCount)) return 0;
  bsFirstCode = 0;
  std::vector<TnxBlobNr> seen{nr};
  // The caller's buffer is wrapped as a stream, so the bytes read equal its position afterwards.
  TnxStaticMemoryStream target(aBuffer, aCount);
  uint32_t code = 0;
  int64_t count = 0;
  for (;;) {
    TnxNewBlobNr newNr;
    code = bbsDataset->AbstractCursor()->BlobRead(recID, static_cast<int32_t>(bbsFieldNo), nr,
                                                  static_cast<uint32_t>(bsPosition), static_cast<uint32_t>(aCount),
                                                  target, bsReadOrg, &newNr);
    if (code == 0 || !RetryAfterError(code, newNr, seen)) {
      if (newNr.nbnSet && newNr.nbnBlobNr != nr) StoreBlobNr(newNr.nbnBlobNr);
      count = target.Position();
      break;
    }
    // A retry rewinds the target so it overwrites, and takes the number that RefreshBlobNr stored
    // in the buffer.
    target.SetPosition(0);
    if (bbsDataset->GetBlobNr(bsBuffer, *bbsField, recID, nr, isNull) != 0 || isNull) {
      code = nxeInvalidBlobOffset;
      count = 0;
      break;
    }
  }
  // These codes end the read with 0 bytes instead of raising.
  if (code == nxeRecordDeleted || code == nxeNoCurrentRecord || code == nxeInvalidBlobOffset) return 0;
  CheckBlobError(code);
  // Only the clamped count advances the position.
  count = std::clamp<int64_t>(count, 0, aCount);
  bsPosition += count;
  return count;
}

int64_t TnxBlobStream::Read(void* aBuffer, int64_t aCount) {
  if (aCount <= 0 || !bsOpened) return 0;
  // A pending truncate is carried out first, so the old content is never read.
  CarryOutTruncate0();
  if (bsCache) {
    LoadCache(-1);
    // The cache keeps its own position; bsPosition is used only on the direct path.
    return bsCache->Read(aBuffer, aCount);
  }
  return DirectRead(aBuffer, aCount);
}

int64_t TnxBlobStream::Write(const void* aBuffer, int64_t aCount) {
  // Read streams return 0 without raising.
  if (aCount <= 0 || !bsOpened || bbsMode == bmRead) return 0;
  if (bsCache) {
    // Loading first makes the write overlay the existing content instead of an empty cache.
    LoadCache(-1);
    const int64_t written = bsCache->Write(aBuffer, aCount);
    bsModified = true;
    return written;
  }
  if (!InEngineRange(bsPosition, aCount)) CheckBlobError(nxeInvalidBlobOffset);
  TnxAbstractCursor& cursor = *bbsDataset->AbstractCursor();
  TnxRecID recID;
  TnxBlobNr nr = 0;
  // The first write of a bmWrite stream replaces the whole blob with these bytes, which also
  // performs the deferred cut to zero.
  if (bsNeedsTruncate0) {
    bool isNull = false;
    ReadBlobNr(recID, nr, isNull);
    TnxBlobNr written = nr;
    CheckBlobError(cursor.BlobReplace(recID, static_cast<int32_t>(bbsFieldNo), written,
                                      static_cast<uint32_t>(aCount), aBuffer));
    if (written != nr) StoreBlobNr(written);
    bsNeedsTruncate0 = false;
  } else {
    // EnsureBlob supplies the record and blob number (raising on failure) before writing at
    // bsPosition.
    CheckBlobError(bbsDataset->EnsureBlob(bsBuffer, *bbsField, recID, nr));
    CheckBlobError(cursor.BlobWrite(recID, static_cast<int32_t>(bbsFieldNo), nr, static_cast<uint32_t>(bsPosition),
                                    static_cast<uint32_t>(aCount), aBuffer));
  }
  bsPosition += aCount;
  bsModified = true;
  return aCount;
}

int64_t TnxBlobStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) {
  if (bsCache) {
    LoadCache(-1);
    return bsCache->Seek(aOffset, aOrigin);
  }
  // The position is not range-checked here: reads outside the engine range return 0 and writes
  // raise. soEnd asks the engine for the length.
  switch (aOrigin) {
    case platform::TSeekOrigin::soBeginning:
      bsPosition = aOffset;
      break;
    case platform::TSeekOrigin::soCurrent:
      bsPosition += aOffset;
      break;
    case platform::TSeekOrigin::soEnd:
      bsPosition = BlobLength() + aOffset;
      break;
  }
  return bsPosition;
}

int64_t TnxBlobStream::GetSize() {
  if (bsCache) {
    LoadCache(-1);
    return bsCache->GetSize();
  }
  return BlobLength();
}

void TnxBlobStream::SetSize(int64_t aNewSize) {
  // Read streams raise even when the stream is not opened.
  if (bbsMode == bmRead) CheckBlobError(nxeReadOnlyField);
  if (!bsOpened) return;
  CarryOutTruncate0();
  if (bsCache) {
    // Loading with the new size lets SetSize(0) skip reading content that would be discarded.
    LoadCache(aNewSize);
    bsCache->SetSize(aNewSize);
  } else {
    CheckBlobError(bbsDataset->TruncateBlob(bsBuffer, *bbsField, aNewSize));
  }
  bsModified = true;
}

void TnxBlobStream::Truncate() {
  if (bbsMode == bmRead) CheckBlobError(nxeReadOnlyField);
  if (!bsOpened) return;
  // Every cached path loads the cache before moving its position, so an unloaded cache is at 0.
  // Truncating there just empties it and marks it loaded without reading.
  if (!bsCache) {
    CheckBlobError(bbsDataset->TruncateBlob(bsBuffer, *bbsField, bsPosition));
  } else if (bsCacheStatus == nxeOperationNotApplicable) {
    bsCacheStatus = 0;
    bsCache->Clear();
  } else {
    bsCache->SetSize(bsCache->Position());
  }
  bsModified = true;
}

void TnxBlobStream::Flush() {
  if (!bsOpened) return;
  CarryOutTruncate0();
  // A pending cut still happens when nothing else changed.
  if (!bsModified) return;
  // The cache is written back only for write streams. The field is then marked modified and the
  // dataset gets deFieldChange with the field pointer. Clearing bsModified makes a second Flush do
  // nothing.
  if (bsCache && bbsMode != bmRead) WriteCache();
  if (auto* blob = dynamic_cast<TBlobField*>(bbsField)) blob->SetModified(true);
  bbsDataset->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(bbsField));
  bsModified = false;
}

// ---------------------------------------------------------------- block mode

TnxBlockModeBlobStream::TnxBlockModeBlobStream(TField& aField, TBlobStreamMode aMode)
    : TnxBaseBlobStream(aField, aMode) {
  // Write modes are refused before anything is read. With no record buffer or a null field,
  // bmbsBlob stays null and the stream is empty.
  if (aMode != bmRead) throw EnxDatabaseError(nxeReadOnlyField);
  TRecordBuffer buffer = nullptr;
  if (!bbsDataset->GetActiveRecordBuffer(buffer)) return;
  TnxRecID recID;
  TnxBlobNr nr = 0;
  bool isNull = false;
  CheckBlobError(bbsDataset->GetBlobNr(buffer, aField, recID, nr, isNull));
  if (isNull) return;
  CheckBlobError(bbsDataset->BatchBlob(nr, bmbsBlob, bmbsLength));
}

int64_t TnxBlockModeBlobStream::Read(void* aBuffer, int64_t aCount) {
  // A position outside the blob (a seek may put it anywhere) reads nothing.
  if (!bmbsBlob || aCount <= 0 || bmbsPosition < 0 || bmbsPosition >= bmbsLength) return 0;
  // Example: length 10, position 8, count 5 gives n = 2 and position 10.
  const int64_t n = std::min<int64_t>(aCount, bmbsLength - bmbsPosition);
  std::memcpy(aBuffer, bmbsBlob + bmbsPosition, static_cast<size_t>(n));
  bmbsPosition += static_cast<int32_t>(n);
  return n;
}

int64_t TnxBlockModeBlobStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) {
  int64_t target = bmbsPosition;
  switch (aOrigin) {
    case platform::TSeekOrigin::soBeginning:
      target = aOffset;
      break;
    case platform::TSeekOrigin::soCurrent:
      target += aOffset;
      break;
    case platform::TSeekOrigin::soEnd:
      // Example: soEnd with offset -3 on a 10-byte blob gives 7; with no blob it gives -3, where
      // reads return 0.
      target = (bmbsBlob ? bmbsLength : 0) + aOffset;
      break;
  }
  // The position is 32-bit: one that does not fit stays as it was.
  if (target >= INT32_MIN && target <= INT32_MAX) bmbsPosition = static_cast<int32_t>(target);
  return bmbsPosition;
}

// Block-mode content is read-only, so truncation always raises.
void TnxBlockModeBlobStream::Truncate() { CheckBlobError(nxeReadOnlyField); }

void TnxBlockModeBlobStream::DetachFromDataset() noexcept {
  bmbsBlob = nullptr;
  bmbsLength = 0;
  TnxBaseBlobStream::DetachFromDataset();
}

// ---------------------------------------------------------------- batch append

TnxBatchAppendBlobStream::TnxBatchAppendBlobStream(TField& aField, TBlobStreamMode aMode)
    : TnxBaseBlobStream(aField, aMode) {
  // The stream belongs to the dataset, keyed by field number. Write mode discards earlier content,
  // and every mode starts at 0.
  babsStream = &bbsDataset->BatchAppendBlob(static_cast<int32_t>(bbsFieldNo));
  if (aMode == bmWrite) babsStream->Clear();
  babsStream->SetPosition(0);
}

// Rewinding leaves the content ready to be read from the start.
TnxBatchAppendBlobStream::~TnxBatchAppendBlobStream() {
  // The content stays with the dataset until the record goes to the batch.
  if (babsStream) babsStream->SetPosition(0);
}

int64_t TnxBatchAppendBlobStream::Read(void* aBuffer, int64_t aCount) {
  return babsStream ? babsStream->Read(aBuffer, aCount) : 0;
}

int64_t TnxBatchAppendBlobStream::Write(const void* aBuffer, int64_t aCount) {
  if (!babsStream || bbsMode == bmRead) return 0;
  return babsStream->Write(aBuffer, aCount);
}

int64_t TnxBatchAppendBlobStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) {
  return babsStream ? babsStream->Seek(aOffset, aOrigin) : 0;
}

int64_t TnxBatchAppendBlobStream::GetSize() { return babsStream ? babsStream->GetSize() : 0; }

void TnxBatchAppendBlobStream::SetSize(int64_t aNewSize) {
  if (babsStream) babsStream->SetSize(aNewSize);
}

void TnxBatchAppendBlobStream::Truncate() {
  // Cuts only when the position lies before the end.
  if (babsStream && babsStream->Position() < babsStream->GetSize()) babsStream->SetSize(babsStream->Position());
}

void TnxBatchAppendBlobStream::DetachFromDataset() noexcept {
  babsStream = nullptr;
  TnxBaseBlobStream::DetachFromDataset();
}

// ---------------------------------------------------------------- memo

TnxMemoBlobStream::TnxMemoBlobStream(TField& aField, std::unique_ptr<TnxBaseBlobStream> aStream, TBlobStreamMode aMode)
    : TnxBaseBlobStream(aField, aMode) {
  // The wrapped stream is required. The field descriptor, if the field number is within the count,
  // decides between wide and code-page storage.
  if (!aStream) throw EnxDatabaseError(&aField, nxeInvalidParameter);
  if (TnxFieldsDescriptor* fields = bbsDataset->FieldsDescriptor();
      fields && static_cast<int32_t>(bbsFieldNo) < fields->FieldCount()) {
    TnxFieldDescriptor* fd = fields->FieldDescriptor(static_cast<int32_t>(bbsFieldNo));
    mbsIsWide = fd->FieldType() == nxtBlobWideMemo;
    mbsCodePage = fd->GetUsedStorageCodePage();
  }
  aStream->SetPosition(0);
  // No conversion is needed when the memo is neither wide nor in a code page; the wrapped stream
  // is then used as is, and mbsBlobStream lets Truncate and PrepareFree reach it.
  if (mbsIsWide || mbsCodePage != 0) {
    mbsInnerStream = std::move(aStream);
    // Write mode starts from an empty text stream, replacing the content on free.
    if (aMode == bmWrite) {
      mbsStream = std::make_unique<TnxMemoryStream>();
    } else {
      const int64_t size = mbsInnerStream->GetSize();
      std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
      bytes.resize(static_cast<size_t>(mbsInnerStream->Read(bytes.data(), size)));
      std::u16string wide;
      if (mbsIsWide) {
        // UTF-16 code units are taken in byte pairs, and an odd last byte is dropped: 5 bytes give
        // 2 units, of which 4 bytes are copied.
        wide.resize(bytes.size() / 2);
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
      } else {
        wide = nxStringToWideString(bytes, mbsCodePage);
      }
      // The text is shown in code page 0.
      mbsStream = std::make_unique<TnxAnsiStringStream>(nxWideStringToString(wide, 0));
    }
  } else {
    mbsBlobStream = aStream.get();
    mbsStream = std::move(aStream);
  }
  mbsStream->SetPosition(0);
}

TnxMemoBlobStream::~TnxMemoBlobStream() { PrepareFreeQuietly(); }

int64_t TnxMemoBlobStream::Read(void* aBuffer, int64_t aCount) { return mbsStream ? mbsStream->Read(aBuffer, aCount) : 0; }

int64_t TnxMemoBlobStream::Write(const void* aBuffer, int64_t aCount) {
  if (!mbsStream || bbsMode == bmRead) return 0;
  // mbsModified matters only when DoPrepareFree converts back.
  mbsModified = true;
  return mbsStream->Write(aBuffer, aCount);
}

int64_t TnxMemoBlobStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) {
  return mbsStream ? mbsStream->Seek(aOffset, aOrigin) : 0;
}

int64_t TnxMemoBlobStream::GetSize() { return mbsStream ? mbsStream->GetSize() : 0; }

void TnxMemoBlobStream::SetSize(int64_t aNewSize) {
  if (mbsStream) mbsStream->SetSize(aNewSize);
}

void TnxMemoBlobStream::Truncate() {
  if (bbsMode == bmRead) CheckBlobError(nxeReadOnlyField);
  if (!mbsStream) return;
  // A wrapped stream without conversion is cut directly.
  if (mbsBlobStream) {
    mbsBlobStream->Truncate();
    return;
  }
  if (mbsStream->Position() < mbsStream->GetSize()) mbsStream->SetSize(mbsStream->Position());
  mbsModified = true;
}

void TnxMemoBlobStream::DoPrepareFree() {
  // Only converted, modified text is written back: it is turned from code page 0 into UTF-16, then
  // stored either as raw UTF-16 bytes or in the field's code page, from position 0. The inner
  // Truncate then cuts the old tail at the inner stream's position; empty text cuts at 0. This
  // runs before the inner PrepareFree, so its flush carries the new content.
  if (mbsModified && mbsInnerStream) {
    std::string text;
    if (auto* ansi = dynamic_cast<TnxAnsiStringStream*>(mbsStream.get()))
      text = ansi->DataString();
    else if (auto* memory = dynamic_cast<TnxMemoryStream*>(mbsStream.get()))
      text.assign(static_cast<const char*>(memory->Memory()), static_cast<size_t>(memory->GetSize()));
    const std::u16string wide = nxStringToWideString(text, 0);
    mbsInnerStream->SetPosition(0);
    if (!wide.empty()) {
      if (mbsIsWide) {
        mbsInnerStream->WriteBuffer(wide.data(), static_cast<int64_t>(wide.size() * 2));
      } else {
        const std::string stored = nxWideStringToString(wide, mbsCodePage);
        mbsInnerStream->WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
      }
    }
    mbsInnerStream->Truncate();
  }
  if (mbsInnerStream) mbsInnerStream->PrepareFree();
  if (mbsBlobStream) mbsBlobStream->PrepareFree();
}

void TnxMemoBlobStream::DetachFromDataset() noexcept {
  // The inner stream is detached before being freed, so its destructor cannot flush into the
  // dataset. A wrapped stream without conversion is detached here and freed with mbsStream.
  if (mbsInnerStream) {
    mbsInnerStream->DetachFromDataset();
    mbsInnerStream.reset();
  }
  if (mbsBlobStream) mbsBlobStream->DetachFromDataset();
  mbsBlobStream = nullptr;
  mbsStream.reset();
  TnxBaseBlobStream::DetachFromDataset();
}

}  // namespace revurov
