/*
 * Stores each record as a segment in a block heap, behind a flags byte, or for the versioned
 * engine a flags-and-version word. The record is stored compressed, or raw when compression
 * answers 0, and padded up to a minimum payload. When an update no longer fits in place, the new
 * form goes to a separate body segment and the home shrinks to an 8-byte forward; the reference
 * number is always the home's. Reads run GetSegment, Parse, DecodeHome, Decode and UpgradeRecord.
 * Scans follow the block chain from ends kept in the engine's header section, which also holds the
 * record count.
 */
#include "storage/engines/variable_record_engine.h"

#include <algorithm>
#include <cstring>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/deadline.h"
#include "storage/engines/record_compression.h"
#include "storage/header_access.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::LoadU64;
using platform::StoreU16;
using platform::StoreU32;
using platform::StoreU64;

namespace {

// RecoverIterate only reads blocks whose common header carries this signature and their own block
// number.
constexpr TnxBlockSignature kVariableRecordEngineDataBlockSig{'N', 'X', 'H', 'D'};
// The block header of the record heaps (chained both ways).
constexpr uint16_t kBlockHeaderSize = 24;
// Parse rejects a segment with any flag bit outside this set as damaged.
constexpr uint16_t kKnownFlags = nxvrfReferenced | nxvrfRaw | nxvrfReference | nxvrfPadded;
// SegmentTick calls nxCheckTimeout on ticks 2, 1002, 2002 and so on: once per 1000 segments, the
// first soon after a walk starts.
constexpr uint32_t kTicksPerCheck = 1000;

// The one message for every refusal of a record that does not fit.
constexpr std::u16string_view kTooLarge = u"Maximum record size has been exceeded";

// An inactive filter counts as none, so the callers below only test for null.
TnxBaseFilterEngine* VariableRecordEngineActiveFilter(TnxBaseFilterEngine* aFilter) {
  return aFilter && aFilter->GetActive() ? aFilter : nullptr;
}

inline void SegmentTick(uint32_t& aCounter) {
  if (++aCounter % kTicksPerCheck == 2) nxCheckTimeout();
}

// The data dictionary at the root of a descriptor's tree, or null.
TnxDataDictionary* VariableRecordEngineRootDictionary(TnxPersistent* aItem) {
  // Climbs DirectParent links until a data dictionary is found; reaching an object that is not a
  // dictionary item, or the top, answers null.
  for (TnxPersistent* p = aItem; p;) {
    if (auto* dict = dynamic_cast<TnxDataDictionary*>(p)) return dict;
    auto* item = dynamic_cast<TnxDictionaryItem*>(p);
    p = item ? item->DirectParent() : nullptr;
  }
  return nullptr;
}

// Compares class records, so only the null compression class itself matches, not classes derived
// from it.
bool IsNullCompression(const TnxBaseRecordCompressionEngine& aEngine) {
  return &aEngine.ClassType() == &TnxNullRecordCompressionEngine::ClassInfo();
}

// The checks both engines make of a table descriptor; answers its heap
// record descriptor.
template <class TException>
TnxHeapRecordDescriptor& CheckHeapRecord(TnxBaseTableDescriptor& aTable, std::u16string_view aNotHeapText) {
  // Checks run in this order: a heap record descriptor, then a heap descriptor, then that
  // descriptor's own base check; the first failure raises in TException.
  auto* record = dynamic_cast<TnxHeapRecordDescriptor*>(aTable.RecordDescriptor());
  if (!record) throw TException(nxeInvalidDescriptor, aNotHeapText);
  if (!record->HeapDescriptor()) throw TException(nxeInvalidDescriptor, u"A HeapDescriptor is required");
  TnxBaseHeapEngine::CheckValidBaseFromDescriptor(record->HeapDescriptor());
  return *record;
}

// Raises the record file's block size until a segment of aSegmentSize
// fits the heap's blocks.
template <class TException>
void FitBlockSize(TnxBaseTableDescriptor& aTable, TnxHeapRecordDescriptor& aRecord, uint32_t aSegmentSize) {
  // Tries block sizes from nxbs4k up to nxbs64k in enum order. A size is skipped when its usable
  // space is under the record length + 25, or when the block heap built for it cannot hold
  // aSegmentSize. The first size that fits is used.
  TnxDataDictionary* root = VariableRecordEngineRootDictionary(&aTable);
  if (!root) throw TException(nxeObjectNotFound);
  const uint32_t length = static_cast<uint32_t>(aTable.FieldsDescriptor().RecordLength());
  for (int size = nxbs4k; size <= nxbs64k; ++size) {
    const auto blockSize = static_cast<TnxBlockSize>(size);
    const uint32_t usable = root->UsableBlockSize(blockSize);
    if (usable < length + 25) continue;
    const auto blocks = TnxBaseBlockHeapEngine::CreateEngine(aRecord.HeapDescriptor()->BlockHeapDescriptor(), usable,
                                                             kBlockHeaderSize, static_cast<int32_t>(nxLibraryVersion));
    if (!blocks || blocks->bbheMaxSegmentSize < aSegmentSize) continue;
    TnxFilesDescriptor& files = root->FilesDescriptor();
    // The file's block size is only ever raised; a record file number outside the file list
    // changes nothing and still counts as fitting.
    if (aRecord.FileNumber() < files.FileCount()) {
      TnxFileDescriptor* file = files.FileDescriptor(aRecord.FileNumber());
      if (file->BlockSize() < blockSize) file->SetBlockSize(blockSize);
    }
    return;
  }
  // No block size up to nxbs64k holds the segment.
  throw TException(nxeRecordTooLarge, kTooLarge);
}

}  // namespace

// A segment held in its block.
struct TnxVariableRecordEngine::TSegment {
  // Guard keeps the block held; Data and Size point into it and are valid only while it does, and
  // Slot is the segment's number inside its block.
  TnxBlockGuard Guard;
  uint8_t* Data = nullptr;
  uint16_t Size = 0;
  TnxSegmentRef Slot = 0;
};

// A stored segment, checked: its flags, version and payload.
struct TnxVariableRecordEngine::TForm {
  // Flags is the low byte of the stored word and Version its high byte, always 0 for the plain
  // engine; Payload points into the segment.
  uint16_t Flags = 0;
  uint32_t Version = 0;
  const uint8_t* Payload = nullptr;
  uint16_t PayloadSize = 0;
};

// What a record is written as: flags, payload and padding.
struct TnxVariableRecordEngine::TStoredForm {
  // Payload points into reRecordBuffer or into the caller's record, and Padding into reRawPadding,
  // so a form is valid only until the next Encode.
  uint16_t Flags = 0;
  const uint8_t* Payload = nullptr;
  uint16_t PayloadSize = 0;
  const uint8_t* Padding = nullptr;
  uint16_t PaddingSize = 0;
};

// A null buffer is ignored, so an empty TPoolBuffer can be destroyed or replaced freely.
void TnxPoolBufferRelease::operator()(uint8_t* aBuffer) const noexcept {
  if (aBuffer) TnxMemoryPool::DisposeDirect(Pool, aBuffer);
}

// ---- creation and checks ----

TnxVariableRecordEngine::TnxVariableRecordEngine(const TnxSubEngineArgs& aArgs)
    : TnxVariableRecordEngine(aArgs, false) {}

// The plain engine stores a one-byte flags word and a payload of at least 9 bytes; the versioned
// engine stores two bytes and at least 10.
TnxVariableRecordEngine::TnxVariableRecordEngine(const TnxSubEngineArgs& aArgs, bool aVersioned)
    : TnxBaseRecordEngine(aArgs),
      reVersioned(aVersioned),
      reFlagsSize(aVersioned ? 2 : 1),
      reMinPayload(aVersioned ? 10 : 9) {
  // The scratch buffer must hold reMinPayload bytes even for short records, because Encode pads a
  // short compressed form inside it.
  reRecordAllocator = nxGetMemoryPool(std::max<uint32_t>(uint32_t{breRecordLength} + 4, reMinPayload));
  reRecordBuffer = TPoolBuffer(static_cast<uint8_t*>(TnxMemoryPool::Alloc(reRecordAllocator)), {reRecordAllocator});
  // Only a record shorter than the minimum payload is padded when stored raw; a plain engine with
  // 5-byte records writes 4 zero bytes after each one.
  if (breRecordLength < reMinPayload) {
    reRawPadding = TPoolBuffer(static_cast<uint8_t*>(TnxMemoryPool::Alloc(reRecordAllocator)), {reRecordAllocator});
    reRawPaddingSize = static_cast<uint16_t>(reMinPayload - breRecordLength);
    // Written to disk: no stale heap bytes.
    std::memset(reRawPadding.get(), 0, reRawPaddingSize);
  }
  auto* descriptor = dynamic_cast<TnxHeapRecordDescriptor*>(aArgs.Descriptor);
  if (!descriptor) Raise(nxeInvalidDescriptor, u"TnxHeapRecordDescriptor is required");
  {
    // The header is opened for change only under a transaction, and then the section is zeroed, so
    // the record count and the chain ends Walk reads start at 0.
    auto header = breDataFile.HeaderAccess(aArgs.Trans, aArgs.Trans != nullptr);
    reHeaderSection =
        header->RegisterHeaderSection(descriptor->HeaderSection(), nxvrsSectionSize, aArgs.Trans != nullptr, false);
    if (aArgs.Trans) std::memset(header->Header() + reHeaderSection, 0, nxvrsSectionSize);
  }
  // Both engines' heaps behave alike; the versioned one names its own.
  std::unique_ptr<TnxHeapHeaderHandler> handler;
  // The handler gets the section offset, so the heap keeps its first and last block numbers in the
  // same section that Walk reads.
  if (aVersioned)
    handler = std::make_unique<TnxVariableVersionedRecordHeapHeaderHandler>(reHeaderSection);
  else
    handler = std::make_unique<TnxVariableRecordHeapHeaderHandler>(reHeaderSection);
  // CreateEngine answers null when the descriptor has no heap descriptor.
  reHeapEngine = TnxBaseHeapEngine::CreateEngine(descriptor->HeapDescriptor(), breDataFile, std::move(handler));
  if (!reHeapEngine) Raise(nxeInvalidDescriptor, u"A HeapDescriptor is required");
  reCompressionEngine =
      TnxBaseRecordCompressionEngine::CreateEngine(descriptor->RecordCompressionDescriptor(), bseTableVersion);
}

TnxVariableRecordEngine::~TnxVariableRecordEngine() = default;

// Raises in the exception class of this engine's flavour, so the versioned engine's errors can be
// told apart.
void TnxVariableRecordEngine::Raise(uint32_t aCode, std::u16string_view aMessage,
                                    std::initializer_list<platform::TFormatArg> aArgs) const {
  if (reVersioned) throw EnxVariableVersionedRecordEngineException(aCode, aMessage, aArgs);
  throw EnxVariableRecordEngineException(aCode, aMessage, aArgs);
}

// The record family passes the whole table here; the dynamic_cast throws std::bad_cast for
// anything else.
void TnxVariableRecordEngine::CheckValidDescriptor(TnxDictionaryItem& aDescriptor) {
  auto& table = dynamic_cast<TnxBaseTableDescriptor&>(aDescriptor);
  TnxHeapRecordDescriptor& record = CheckHeapRecord<EnxVariableRecordEngineException>(
      table, u"Record descriptor must be a TnxHeapRecordDescriptor is required");
  TnxBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(record.RecordCompressionDescriptor());
  // The whole record uncompressed behind the flags, at least the minimum
  // payload: the record length + 25 alone does not leave room for it.
  const uint32_t length = static_cast<uint32_t>(table.FieldsDescriptor().RecordLength());
  // One flags byte plus the raw record, or plus 9 bytes when the record is shorter: a 4-byte
  // record needs a 10-byte segment, a 100-byte one 101.
  FitBlockSize<EnxVariableRecordEngineException>(table, record, 1 + std::max<uint32_t>(length, 9));
}

// Recovery identifies this engine's blocks by the heap engine's ID.
int32_t TnxVariableRecordEngine::GetRecoverID() { return reHeapEngine->bseID; }

void TnxVariableRecordEngine::ReplaceAllRecords(TnxBaseTransaction&, const TnxGetRecordCallback&) {
  Raise(nxeCapabilityNotSupported, u"ReplaceAllRecords is not supported by TnxVariableRecordEngine");
}

void TnxVariableRecordEngine::Rollback(TnxBaseTransaction& aTrans) {
  TnxBaseRecordEngine::Rollback(aTrans);
  reHeapEngine->Rollback(aTrans);
}

// Without versions every stored record has the current length.
uint32_t TnxVariableRecordEngine::StoredLength(uint32_t) const { return breRecordLength; }

void TnxVariableRecordEngine::Decompress(uint32_t, const uint8_t* aSource, uint16_t aSize, PnxRecordBuffer aTarget) {
  reCompressionEngine->DecompressRecord(aSource, aSize, aTarget);
}

// The plain engine has only one layout, so there is nothing to upgrade.
void TnxVariableRecordEngine::UpgradeRecord(uint32_t, PnxRecordBuffer) {}

// ---- segments ----

void TnxVariableRecordEngine::RaiseDamaged(TnxRefNr aRefNr) const {
  Raise(nxeCorruptFile, u"Damaged record segment [%s, ref %d]", {breDataFile.fiName(), aRefNr});
}

void TnxVariableRecordEngine::RaiseChainTooLong(TnxBlockNumber aBlock) const {
  Raise(nxeCorruptFile, u"Damaged record block chain [%s, block %d]",
        {breDataFile.fiName(), static_cast<int64_t>(aBlock)});
}

// Bits above the heap reference mask are dropped, so only the masked part names the segment.
TnxHeapRef TnxVariableRecordEngine::Locate(TnxRefNr aRefNr) const { return aRefNr & reHeapEngine->bheHeapRefMask; }

void TnxVariableRecordEngine::GetSegment(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, bool aForChange,
                                         TSegment& aSegment) {
  // Releasing first keeps a reused TSegment from holding two blocks.
  aSegment.Guard.Release();
  const TnxHeapRef ref = Locate(aRefNr);
  PnxBlock block = nullptr;
  aSegment.Data = reHeapEngine->GetSegment(aTrans, ref, aForChange, aSegment.Size, block,
                                           aSegment.Guard.ReleaseMethod());
  aSegment.Guard.Hold(block);
  // The slot is read from the masked reference, the same one passed to the heap.
  aSegment.Slot = nxHeapRefSegment(ref);
}

TnxVariableRecordEngine::TForm TnxVariableRecordEngine::Parse(const uint8_t* aSegment, uint16_t aSize,
                                                              TnxRefNr aRefNr) const {
  if (aSize < reFlagsSize) RaiseDamaged(aRefNr);
  TForm form;
  // The plain engine reads one byte, so Version is always 0 there. The versioned engine reads a
  // 16-bit word: flags in the low byte, version in the high one.
  const uint16_t word = reFlagsSize == 1 ? aSegment[0] : LoadU16(aSegment);
  form.Flags = static_cast<uint16_t>(word & 0xFF);
  form.Version = word >> 8;
  form.Payload = aSegment + reFlagsSize;
  form.PayloadSize = static_cast<uint16_t>(aSize - reFlagsSize);
  if ((form.Flags & ~kKnownFlags) != 0 || form.Version > reMaxVersion) RaiseDamaged(aRefNr);
  if (form.Flags & nxvrfReference) {
    // Only a home forwards, and only by its 8 bytes.
    if (word != nxvrfReference || form.PayloadSize != 8) RaiseDamaged(aRefNr);
    return form;
  }
  if (form.PayloadSize < reMinPayload) RaiseDamaged(aRefNr);
  // Raw payloads must be exactly the stored length of their version, or exactly the minimum when
  // that length is shorter. For a 5-byte plain record the raw payload must be 9 bytes and flagged
  // padded.
  const uint32_t length = StoredLength(form.Version);
  if (form.Flags & nxvrfRaw) {
    const bool padded = length < reMinPayload;
    if (padded != ((form.Flags & nxvrfPadded) != 0)) RaiseDamaged(aRefNr);
    if (form.PayloadSize != (padded ? reMinPayload : length)) RaiseDamaged(aRefNr);
  } else if (form.Flags & nxvrfPadded) {
    const uint8_t pad = form.Payload[form.PayloadSize - 1];
    // A padded compressed form is exactly reMinPayload long, and its last byte counts the pad
    // bytes, 1 to reMinPayload - 1.
    if (form.PayloadSize != reMinPayload || pad == 0 || pad >= reMinPayload) RaiseDamaged(aRefNr);
  } else if (form.PayloadSize > length) {
    // No compressed form is longer than its record.
    RaiseDamaged(aRefNr);
  }
  return form;
}

// The body reference is the 8 bytes after the flags word.
TnxHeapRef TnxVariableRecordEngine::ForwardOf(const TForm& aForm) const {
  return static_cast<TnxHeapRef>(LoadU64(aForm.Payload));
}

// Damage in the body is reported under the body's own reference.
void TnxVariableRecordEngine::GetBody(TnxBaseTransaction* aTrans, TnxHeapRef aBodyRef, bool aForChange,
                                      TSegment& aBody, TForm& aForm) {
  GetSegment(aTrans, aBodyRef, aForChange, aBody);
  aForm = Parse(aBody.Data, aBody.Size, aBodyRef);
  // One hop: what a home points to is a body and never forwards again.
  if ((aForm.Flags & nxvrfReferenced) == 0 || (aForm.Flags & nxvrfReference) != 0) RaiseDamaged(aBodyRef);
}

// A raw form copies only the stored length, ignoring any padding behind it. A padded compressed
// form first drops the pad the last byte counts: a 9-byte payload ending in 4 decompresses 5
// bytes.
void TnxVariableRecordEngine::Decode(const TForm& aForm, TnxRefNr aRefNr, PnxRecordBuffer aTarget) {
  if (aForm.Flags & nxvrfRaw) {
    std::memcpy(aTarget, aForm.Payload, StoredLength(aForm.Version));
  } else {
    // Nothing is stored compressed where records are not compressed.
    if (IsNullCompression(*reCompressionEngine)) RaiseDamaged(aRefNr);
    uint16_t size = aForm.PayloadSize;
    if (aForm.Flags & nxvrfPadded) size = static_cast<uint16_t>(size - aForm.Payload[size - 1]);
    Decompress(aForm.Version, aForm.Payload, size, aTarget);
  }
  // Runs for every form, so the target always has the current layout.
  UpgradeRecord(aForm.Version, aTarget);
}

void TnxVariableRecordEngine::DecodeHome(TnxBaseTransaction* aTrans, const TForm& aForm, TnxRefNr aRefNr,
                                         PnxRecordBuffer aTarget) {
  // A forward's body is fetched and checked even when aTarget is null, so a call without a buffer
  // still finds a broken chain.
  if (aForm.Flags & nxvrfReference) {
    TSegment body;
    TForm bodyForm;
    GetBody(aTrans, ForwardOf(aForm), false, body, bodyForm);
    if (aTarget) Decode(bodyForm, ForwardOf(aForm), aTarget);
  } else if (aTarget) {
    Decode(aForm, aRefNr, aTarget);
  }
  // The record gets the home's reference number, never the body's.
  if (aTarget) breSetRefNr(aTarget, aRefNr);
}

TnxVariableRecordEngine::TStoredForm TnxVariableRecordEngine::Encode(PnxRecordBuffer aRecord) {
  TStoredForm form;
  uint8_t* scratch = reRecordBuffer.get();
  // A compressed length of 0 means the record is stored raw. A compressed form longer than the
  // record itself is refused.
  const uint16_t length = reCompressionEngine->CompressRecord(aRecord, scratch);
  if (length > breRecordLength) Raise(nxeRecordTooLarge, kTooLarge);
  // reNewRecordFlags carries the current version in the versioned engine's high byte.
  form.Flags = reNewRecordFlags;
  if (length > 0) {
    form.Payload = scratch;
    form.PayloadSize = length;
    if (length < reMinPayload) {
      // Pads a short form to the minimum and stores the pad count last: with a minimum of 9 and 6
      // compressed bytes, two zeros follow and the last byte is 3.
      std::memset(scratch + length, 0, reMinPayload - length);
      scratch[reMinPayload - 1] = static_cast<uint8_t>(reMinPayload - length);
      form.Flags |= nxvrfPadded;
      form.PayloadSize = reMinPayload;
    }
  } else {
    form.Flags |= nxvrfRaw;
    // Raw records are written straight from the caller's buffer.
    form.Payload = aRecord;
    form.PayloadSize = breRecordLength;
    if (reRawPadding) {
      form.Flags |= nxvrfPadded;
      form.Padding = reRawPadding.get();
      form.PaddingSize = reRawPaddingSize;
    }
  }
  // Refused before anything changes: the heap cannot hold it.
  const uint32_t total = uint32_t{reFlagsSize} + form.PayloadSize + form.PaddingSize;
  if (total > reHeapEngine->bheBlockHeapEngine->bbheMaxSegmentSize) Raise(nxeRecordTooLarge, kTooLarge);
  return form;
}

// The versioned engine writes the whole word, version byte included.
void TnxVariableRecordEngine::WriteFlags(uint8_t* aSegment, uint16_t aFlags) const noexcept {
  if (reFlagsSize == 1)
    aSegment[0] = static_cast<uint8_t>(aFlags);
  else
    StoreU16(aSegment, aFlags);
}

void TnxVariableRecordEngine::FreeBody(TnxBaseTransaction& aTrans, TnxHeapRef aBodyRef) {
  TSegment body;
  TForm form;
  // The segment is fetched for change and checked as a body first, so a home never frees a segment
  // that is not a body.
  GetBody(&aTrans, aBodyRef, true, body, form);
  reHeapEngine->bheBlockHeapEngine->FreeSegment(body.Guard.Block(), body.Slot);
}

void TnxVariableRecordEngine::ChangeRecordCount(TnxBaseTransaction& aTrans, int32_t aDelta) {
  auto header = breDataFile.HeaderAccess(&aTrans, true);
  uint8_t* section = header->Header() + reHeaderSection + nxvrsRecordCount;
  // Signed arithmetic on the stored unsigned count, so a delta of -1 subtracts one.
  StoreU32(section, static_cast<uint32_t>(static_cast<int32_t>(LoadU32(section)) + aDelta));
}

// ---- changes ----

void TnxVariableRecordEngine::AddRecord(TnxBaseTransaction& aTrans, TnxRefNr& aRefNr, PnxRecordBuffer aRecData) {
  // Encode raises before anything is allocated when the record cannot fit.
  const TStoredForm form = Encode(aRecData);
  uint8_t flags[2];
  WriteFlags(flags, form.Flags);
  // The segment is written in three parts (flags, payload, padding); a part of size 0 adds
  // nothing.
  const void* const pointers[] = {flags, form.Payload, form.Padding};
  const uint16_t sizes[] = {reFlagsSize, form.PayloadSize, form.PaddingSize};
  const TnxHeapRef ref = reHeapEngine->AllocSegment(aTrans, pointers, sizes);
  // A record that was never stored must not be counted.
  if (ref == 0) Raise(nxeRecordTooLarge, kTooLarge);
  // The reference number is the heap reference itself, and it is also written into the caller's
  // record.
  aRefNr = ref;
  breSetRefNr(aRecData, aRefNr);
  ChangeRecordCount(aTrans, 1);
}

void TnxVariableRecordEngine::UpdateRecord(TnxBaseTransaction& aTrans, TnxRefNr aRefNr, PnxRecordBuffer aNewRecord,
                                           PnxRecordBuffer aOldRecord) {
  TSegment home;
  // Only a home is a record number; a reference to a body is refused, since changing it would
  // leave its home forwarding to a different form.
  GetSegment(&aTrans, aRefNr, true, home);
  const TForm old = Parse(home.Data, home.Size, aRefNr);
  if (old.Flags & nxvrfReferenced)
    Raise(nxeInvalidRefNr, u"Record reference number is invalid [%s, ref %d]", {breDataFile.fiName(), aRefNr});
  const bool forwarded = (old.Flags & nxvrfReference) != 0;
  const TnxHeapRef oldBody = forwarded ? ForwardOf(old) : 0;
  // Decoding the old record also checks its body; without that, the body is still read here so a
  // broken chain raises before anything changes.
  if (aOldRecord) {
    DecodeHome(&aTrans, old, aRefNr, aOldRecord);
  } else if (forwarded) {
    // The body is checked before anything changes.
    TSegment body;
    TForm bodyForm;
    GetBody(&aTrans, oldBody, false, body, bodyForm);
  }
  // The new record carries its own reference number into its stored form.
  breSetRefNr(aNewRecord, aRefNr);
  const TStoredForm form = Encode(aNewRecord);
  TnxBaseBlockHeapEngine& blocks = *reHeapEngine->bheBlockHeapEngine;
  // The old body goes first, so its space may serve the resized home. The encoded form does not
  // point into it.
  if (forwarded) FreeBody(aTrans, oldBody);
  const uint32_t total = uint32_t{reFlagsSize} + form.PayloadSize + form.PaddingSize;
  // Resizes the home in its slot, keeping the reference number; when that fails, the record is
  // written to a new body instead.
  if (uint8_t* p = blocks.ReAllocSegment(home.Guard.Block(), static_cast<uint16_t>(total), home.Slot)) {
    WriteFlags(p, form.Flags);
    std::memcpy(p + reFlagsSize, form.Payload, form.PayloadSize);
    if (form.PaddingSize) std::memcpy(p + reFlagsSize + form.PayloadSize, form.Padding, form.PaddingSize);
    return;
  }
  // The body is placed before the home is shrunk into a reference to it.
  uint8_t flags[2];
  WriteFlags(flags, static_cast<uint16_t>(form.Flags | nxvrfReferenced));
  const void* const pointers[] = {flags, form.Payload, form.Padding};
  const uint16_t sizes[] = {reFlagsSize, form.PayloadSize, form.PaddingSize};
  const TnxHeapRef body = reHeapEngine->AllocSegment(aTrans, pointers, sizes);
  if (body == 0) Raise(nxeRecordTooLarge, kTooLarge);
  // The allocation may have packed the home block: ask for the slot again.
  uint8_t* p = blocks.ReAllocSegment(home.Guard.Block(), static_cast<uint16_t>(reFlagsSize + 8), home.Slot);
  // The home only shrinks here; if even that fails, the block counts as damaged.
  if (!p) RaiseDamaged(aRefNr);
  WriteFlags(p, nxvrfReference);
  StoreU64(p + reFlagsSize, static_cast<uint64_t>(body));
}

void TnxVariableRecordEngine::DeleteRecord(TnxBaseTransaction& aTrans, TnxRefNr aRefNr) {
  {
    auto header = breDataFile.HeaderAccess(&aTrans, false);
    // A zero count while a record is being deleted means the header disagrees with the heap, and
    // nothing is freed.
    if (LoadU32(header->Header() + reHeaderSection + nxvrsRecordCount) == 0)
      Raise(nxeCorruptHeader, u"Corrupt table/index header.");
  }
  TSegment home;
  GetSegment(&aTrans, aRefNr, true, home);
  const TForm form = Parse(home.Data, home.Size, aRefNr);
  // Freeing a body would leave its home forwarding to a free slot.
  if (form.Flags & nxvrfReferenced)
    Raise(nxeInvalidRefNr, u"Record reference number is invalid [%s, ref %d]", {breDataFile.fiName(), aRefNr});
  // The body is freed before the home, so no home is left forwarding to a free slot.
  if (form.Flags & nxvrfReference) FreeBody(aTrans, ForwardOf(form));
  reHeapEngine->bheBlockHeapEngine->FreeSegment(home.Guard.Block(), home.Slot);
  home.Guard.Release();
  ChangeRecordCount(aTrans, -1);
}

// ---- reads ----

void TnxVariableRecordEngine::ReadRecord(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, PnxRecordBuffer aRecData) {
  TSegment segment;
  GetSegment(aTrans, aRefNr, false, segment);
  const TForm form = Parse(segment.Data, segment.Size, aRefNr);
  // With a null aRecData this only checks that the record and any body exist and are intact.
  DecodeHome(aTrans, form, aRefNr, aRecData);
}

void TnxVariableRecordEngine::GetRecordCount(TnxBaseTransaction* aTrans, uint32_t& aCount) {
  auto header = breDataFile.HeaderAccess(aTrans, false);
  aCount = LoadU32(header->Header() + reHeaderSection + nxvrsRecordCount);
}

template <class TVisit>
bool TnxVariableRecordEngine::Walk(TnxBaseTransaction* aTrans, TnxRefNr aFrom, bool aBackward, TVisit&& aVisit) {
  TnxBlockNumber number;
  // With no starting record, slot 0 or all ones starts at the first or last segment of the chain's
  // end block.
  TnxSegmentRef slot = aBackward ? 0xFFFFFFFFu : 0u;
  uint32_t limit;
  {
    auto header = breDataFile.HeaderAccess(aTrans, false);
    // The number of used blocks bounds the walk: with 3 blocks in use, a fourth hop means a cycle
    // and raises.
    limit = header->UsedBlocks();
    if (aFrom != 0) {
      const TnxHeapRef from = Locate(aFrom);
      number = nxHeapRefBlock(from);
      slot = nxHeapRefSegment(from);
    } else {
      number = LoadU32(header->Header() + reHeaderSection + (aBackward ? nxrhSectionLast : nxrhSectionFirst));
    }
  }
  TnxBaseBlockHeapEngine& blocks = *reHeapEngine->bheBlockHeapEngine;
  uint32_t counter = 0;
  TnxBlockGuard guard;
  // Block number 0 ends the chain.
  for (uint32_t walked = 0; number != 0; ++walked) {
    if (walked >= limit) RaiseChainTooLong(number);
    nxCheckTimeout();
    // Only one block is held at a time.
    guard.Release();
    guard.Hold(reHeapEngine->ReadBlockHeap(aTrans, number, false, guard.ReleaseMethod()));
    uint8_t* block = guard.Block();
    uint16_t size = 0;
    for (uint8_t* p = aBackward ? blocks.GetPrevSegment(block, slot, size) : blocks.GetNextSegment(block, slot, size);
         p; p = aBackward ? blocks.GetPrevSegment(block, slot, size) : blocks.GetNextSegment(block, slot, size)) {
      SegmentTick(counter);
      const TnxRefNr ref = nxMakeHeapRef(number, slot);
      const TForm form = Parse(p, size, ref);
      // Bodies are skipped: each record is visited once, through its home.
      if (form.Flags & nxvrfReferenced) continue;
      // A visitor answering true stops the walk, and Walk then answers true.
      if (aVisit(ref, form)) return true;
    }
    // The block header's next or previous link selects the next block, and the slot resets so the
    // whole block is scanned.
    number = LoadU32(block + (aBackward ? nxrhBlockPrev : nxrhBlockNext));
    slot = aBackward ? 0xFFFFFFFFu : 0u;
  }
  return false;
}

void TnxVariableRecordEngine::ReadNeighbour(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                            PnxRecordBuffer aRecData, bool aBackward) {
  // Stays 0 when no record follows or precedes aFromRefNr.
  aRefNr = 0;
  Walk(aTrans, aFromRefNr, aBackward, [&](TnxRefNr aRef, const TForm& aForm) {
    DecodeHome(aTrans, aForm, aRef, aRecData);
    aRefNr = aRef;
    return true;
  });
}

void TnxVariableRecordEngine::ReadNextRecord(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                             PnxRecordBuffer aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, false);
}

void TnxVariableRecordEngine::ReadPrevRecord(TnxBaseTransaction* aTrans, TnxRefNr aFromRefNr, TnxRefNr& aRefNr,
                                             PnxRecordBuffer aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, true);
}

// The buffer of a walk: the caller's, or one of the pool that goes back
// when the walk ends. A slot the engine filled is emptied again.
struct TnxVariableRecordEngine::TWalkBuffer {
  TWalkBuffer(TnxPoolHandle aPool, PnxRecordBuffer* aSlot) : Pool(aPool), Slot(aSlot) {}
  // Any pool buffer left in the caller's slot is taken out again, so the caller never holds a
  // buffer freed here.
  ~TWalkBuffer() {
    Settle();
    if (Filled) *Slot = nullptr;
  }
  TWalkBuffer(const TWalkBuffer&) = delete;
  TWalkBuffer& operator=(const TWalkBuffer&) = delete;

  // Looks at the slot after the iterator had it: emptied means taken over.
  void Settle() noexcept {
    // After an iterator call: if the slot no longer holds Own, the engine stops treating it as
    // filled. A slot set to null means the iterator took the buffer over, so Own gives it up
    // without disposing it.
    if (!Filled || *Slot == Own.get()) return;
    Filled = false;
    if (*Slot == nullptr) (void)Own.release();
  }
  // Gives the engine's filled buffer, else the caller's own buffer in the slot, else allocates Own
  // once and fills an empty slot with it. With no slot, as in RecNoGet, Own is reused for every
  // record.
  PnxRecordBuffer Get() {
    Settle();
    if (Filled) return Own.get();
    if (Slot && *Slot) return *Slot;
    if (!Own) Own = TPoolBuffer(static_cast<uint8_t*>(TnxMemoryPool::Alloc(Pool)), {Pool});
    if (Slot) {
      *Slot = Own.get();
      Filled = true;
    }
    return Own.get();
  }

  TnxPoolHandle Pool;
  PnxRecordBuffer* Slot;
  TPoolBuffer Own;
  // The slot holds Own, put there by the engine.
  bool Filled = false;
};

void TnxVariableRecordEngine::IterateDir(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                         const TnxStorageRecordIterator& aIterator, void* aCookie,
                                         TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool aSkipFirst,
                                         bool aBackward) {
  aFilter = VariableRecordEngineActiveFilter(aFilter);
  // Without a kept position the scan starts from the chain end and ignores aSkipFirst.
  if (!aKeepPosition || aRefNr == 0) {
    aRefNr = 0;
    aKeepPosition = false;
    aSkipFirst = false;
  }
  const TnxRefNr start = aRefNr;
  // Records are decoded only when the caller wants data or a filter must see them.
  const bool decode = aData || aFilter;
  TWalkBuffer buffer(reRecordAllocator, aData);
  const bool stopped = Walk(aTrans, start, aBackward, [&](TnxRefNr aRef, const TForm& aForm) {
    // Set before filtering, so aRefNr holds the last record visited.
    aRefNr = aRef;
    PnxRecordBuffer record = nullptr;
    if (decode) {
      record = buffer.Get();
      DecodeHome(aTrans, aForm, aRef, record);
    }
    // Only the first visited record can be skipped, and only when it is the starting one; the flag
    // is cleared after the first visit either way.
    const bool skip = aSkipFirst && aRef == start;
    aSkipFirst = false;
    if (skip) return false;
    if (aFilter && !aFilter->MatchesBuffer(record)) return false;
    return aIterator(aCookie, aRef, record) == rirStop;
  });
  // A scan that ran to the end leaves aRefNr 0.
  if (!stopped) aRefNr = 0;
}

void TnxVariableRecordEngine::Iterate(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                      const TnxStorageRecordIterator& aIterator, void* aCookie,
                                      TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool aSkipFirst) {
  IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, aSkipFirst, false);
}

void TnxVariableRecordEngine::IterateBackward(TnxBaseTransaction* aTrans, TnxRefNr& aRefNr, PnxRecordBuffer* aData,
                                              const TnxStorageRecordIterator& aIterator, void* aCookie,
                                              TnxBaseFilterEngine* aFilter, bool aKeepPosition, bool aSkipFirst) {
  IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, aSkipFirst, true);
}

uint32_t TnxVariableRecordEngine::RecNoGet(TnxBaseTransaction* aTrans, TnxRefNr aRefNr, TnxBaseFilterEngine* aFilter,
                                           uint32_t& aRecNo, bool aFlipOrder) {
  // aRecNo counts from 1 the records that pass the filter, up to and including aRefNr. For records
  // A, B and C where the filter rejects B, C gives 2.
  aFilter = VariableRecordEngineActiveFilter(aFilter);
  aRecNo = 0;
  const TnxHeapRef target = Locate(aRefNr);
  TWalkBuffer buffer(reRecordAllocator, nullptr);
  uint32_t result = nxeAtEndOfTable;
  Walk(aTrans, 0, aFlipOrder, [&](TnxRefNr aRef, const TForm& aForm) {
    bool passes = true;
    if (aFilter) {
      PnxRecordBuffer record = buffer.Get();
      DecodeHome(aTrans, aForm, aRef, record);
      passes = aFilter->MatchesBuffer(record);
    }
    if (passes) ++aRecNo;
    if (aRef != target) return false;
    // A target the filter rejects answers nxeNoCurrentRecord; a target never reached leaves
    // nxeAtEndOfTable.
    result = passes ? 0 : nxeNoCurrentRecord;
    return true;
  });
  return result;
}

uint32_t TnxVariableRecordEngine::RecNoSet(TnxBaseTransaction* aTrans, uint32_t aRecNo, TnxRefNr& aRefNr,
                                           TnxBaseFilterEngine* aFilter, bool aFlipOrder) {
  aFilter = VariableRecordEngineActiveFilter(aFilter);
  aRefNr = 0;
  // Record numbers start at 1.
  if (aRecNo == 0) return nxeAtEndOfTable;
  TWalkBuffer buffer(reRecordAllocator, nullptr);
  uint32_t count = 0;
  const bool found = Walk(aTrans, 0, aFlipOrder, [&](TnxRefNr aRef, const TForm& aForm) {
    if (aFilter) {
      PnxRecordBuffer record = buffer.Get();
      DecodeHome(aTrans, aForm, aRef, record);
      if (!aFilter->MatchesBuffer(record)) return false;
    }
    // Only records passing the filter are counted; with aFlipOrder, counting starts at the last
    // block.
    if (++count != aRecNo) return false;
    aRefNr = aRef;
    return true;
  });
  return found ? 0 : nxeAtEndOfTable;
}

TnxRecordIteratorResult TnxVariableRecordEngine::ReadRecordForIterate(TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                                                                      PnxRecordBuffer* aData,
                                                                      const TnxStorageRecordIterator& aIterator,
                                                                      void* aCookie, TnxBaseFilterEngine* aFilter) {
  aFilter = VariableRecordEngineActiveFilter(aFilter);
  // Without data or filter the record is only checked to exist before the iterator runs.
  if (!aData && !aFilter) {
    ReadRecord(aTrans, aRefNr, nullptr);
    return aIterator(aCookie, aRefNr, nullptr);
  }
  PnxRecordBuffer local = nullptr;
  PnxRecordBuffer* slot = aData ? aData : &local;
  // The caller's slot gets its content back whatever the iterator does.
  struct TRestore {
    PnxRecordBuffer* Slot;
    PnxRecordBuffer Saved;
    ~TRestore() { *Slot = Saved; }
  } restore{slot, *slot};
  TPoolBuffer own;
  if (!*slot) {
    own = TPoolBuffer(static_cast<uint8_t*>(TnxMemoryPool::Alloc(reRecordAllocator)), {reRecordAllocator});
    *slot = own.get();
  }
  PnxRecordBuffer record = *slot;
  ReadRecord(aTrans, aRefNr, record);
  // A record the filter rejects lets the scan go on without calling the iterator.
  if (aFilter && !aFilter->MatchesBuffer(record)) return rirContinue;
  return aIterator(aCookie, aRefNr, record);
}

TnxRecordIteratorResult TnxVariableRecordEngine::RecoverIterate(const uint8_t* aBlock, TnxBlockNumber aBlockNumber,
                                                                PnxRecordBuffer* aData,
                                                                const TnxStorageRecordIterator& aIterator,
                                                                void* aCookie) {
  if (!aBlock) return rirContinue;
  const TnxBlockCommonHeader header = nxLoadBlockCommonHeader(aBlock);
  // Blocks of other kinds, or copies of another block, are passed over.
  if (header.bchSignature != kVariableRecordEngineDataBlockSig || header.bchThisBlock != aBlockNumber) return rirContinue;
  TWalkBuffer buffer(reRecordAllocator, aData);
  TnxBaseBlockHeapEngine& blocks = *reHeapEngine->bheBlockHeapEngine;
  // The block heap only reads here; the block is the caller's copy.
  auto* block = const_cast<uint8_t*>(aBlock);
  uint32_t counter = 0;
  TnxSegmentRef slot = 0;
  for (;;) {
    uint16_t size = 0;
    uint8_t* p;
    try {
      p = blocks.GetNextSegment(block, slot, size);
    } catch (const EnxBaseException&) {
      // A damaged layout: what it still holds cannot be told apart.
      return rirContinue;
    }
    if (!p) return rirContinue;
    SegmentTick(counter);
    // A segment too short for flags and one payload byte ends this block's scan.
    if (size < reFlagsSize + 1u) return rirContinue;
    PnxRecordBuffer record = buffer.Get();
    try {
      const TForm form = Parse(p, size, nxMakeHeapRef(aBlockNumber, slot));
      // Forwards are skipped and bodies decoded directly, so each stored form is delivered once,
      // with reference number 0.
      if (form.Flags & nxvrfReference) continue;
      Decode(form, 0, record);
    } catch (const EnxBaseException& e) {
      // A damaged record is passed over, the rest of the block is not.
      if (e.ErrorCode() != nxeCorruptFile) throw;
      continue;
    }
    if (aIterator(aCookie, 0, record) == rirStop) return rirStop;
  }
}

// ---- the versioned engine ----

TnxVariableVersionedRecordEngine::TnxVariableVersionedRecordEngine(const TnxSubEngineArgs& aArgs)
    : TnxVariableRecordEngine(aArgs, true), reFieldsDescriptor(breFieldsDescriptor) {
  reFieldCount = reFieldsDescriptor.FieldCount();
  reOriginalFieldCount = reFieldsDescriptor.OriginalFieldCount();
  // The version counts fields appended after the original ones, 0 to nxMaxRecordVersion.
  reCurrentVersion = reFieldCount - reOriginalFieldCount;
  if (reCurrentVersion < 0 || reCurrentVersion > nxMaxRecordVersion)
    Raise(nxeInvalidDescriptor, u"OriginalFieldCount %d does not fit %d fields",
          {reOriginalFieldCount, reFieldCount});
  reFieldInfos.resize(static_cast<size_t>(reCurrentVersion) + 1);
  int32_t length = 0;
  int32_t n = 0;
  // Each version's layout: its fields, then a null bitmap starting on a 4-byte boundary, 4 bytes
  // per 32 fields. Three original fields of 4, 2 and 1 bytes plus one appended 8-byte field give
  // version 0 a length of 7, bitmap at 8, 12 bytes stored, and version 1 a length of 15, bitmap at
  // 16, 20 bytes.
  for (int32_t v = 0; v <= reCurrentVersion; ++v) {
    for (; n < reOriginalFieldCount + v; ++n) length += reFieldsDescriptor.FieldDescriptor(n)->Length();
    TnxVariableVersionedRecordEngineFieldInfo& info = reFieldInfos[static_cast<size_t>(v)];
    info.fiFieldsLength = length;
    info.fiNullBitsOffset = (length + 3) / 4 * 4;
    info.fiNullBitsSize = (n + 31) / 32 * 4;
  }
  const TnxVariableVersionedRecordEngineFieldInfo& current = reFieldInfos.back();
  reCurrentFieldsLength = current.fiFieldsLength;
  reCurrentNullBitsOffset = current.fiNullBitsOffset;
  reCurrentNullBitsSize = current.fiNullBitsSize;
  for (TnxVariableVersionedRecordEngineFieldInfo& info : reFieldInfos)
    info.fiClearBytesCount = reCurrentNullBitsOffset - info.fiFieldsLength;
  // The version goes into the high byte, where Parse reads it.
  reCurrentVersionFlags = static_cast<uint16_t>(reCurrentVersion << 8);
  reNewRecordFlags = reCurrentVersionFlags;
  // Parse treats any form claiming a later version as damaged.
  reMaxVersion = static_cast<uint32_t>(reCurrentVersion);
}

void TnxVariableVersionedRecordEngine::CheckValidDescriptor(TnxDictionaryItem& aDescriptor) {
  using E = EnxVariableVersionedRecordEngineException;
  auto& table = dynamic_cast<TnxBaseTableDescriptor&>(aDescriptor);
  TnxHeapRecordDescriptor& record =
      CheckHeapRecord<E>(table, u"Record descriptor must be a TnxHeapRecordDescriptor");
  TnxBaseRecordCompressionDescriptor* compression = record.RecordCompressionDescriptor();
  if (!compression) throw E(nxeInvalidDescriptor, u"A RecordCompressionDescriptor is required");
  // The name is compared ignoring ASCII case; older layouts need the compressor's Uncompress.
  if (!platform::AsciiSameText(compression->RecordCompressionEngine(), u"Compressor"))
    throw E(nxeInvalidDescriptor, u"Only \"Compressor\" RecordCompressionEngine is supported");
  TnxFieldsDescriptor& fields = table.FieldsDescriptor();
  const int32_t appended = fields.FieldCount() - fields.OriginalFieldCount();
  if (appended < 0 || appended > nxMaxRecordVersion)
    throw E(nxeInvalidDescriptor, u"OriginalFieldCount %d does not fit %d fields",
            {fields.OriginalFieldCount(), fields.FieldCount()});
  const uint32_t length = static_cast<uint32_t>(fields.RecordLength());
  // Two flag bytes plus the raw record, or plus 10 bytes when the record is shorter.
  FitBlockSize<E>(table, record, 2 + std::max<uint32_t>(length, 10));
}

bool TnxVariableVersionedRecordEngine::CanAddField(const TnxDictionaryItem& aFieldDesc) {
  const auto* field = dynamic_cast<const TnxFieldDescriptor*>(&aFieldDesc);
  // Only an optional field without default or validations can be added, and only while a version
  // is left, since each added field raises the current version by one.
  if (!field || field->Required() || field->DefaultValue() || field->Validations()) return false;
  return reCurrentVersion < nxMaxRecordVersion;
}

void TnxVariableVersionedRecordEngine::ReplaceAllRecords(TnxBaseTransaction&, const TnxGetRecordCallback&) {
  Raise(nxeCapabilityNotSupported, u"ReplaceAllRecords is not supported by TnxVariableVersionedRecordEngine");
}

uint32_t TnxVariableVersionedRecordEngine::StoredLength(uint32_t aVersion) const {
  // A layout ends where its null bitmap does: 12 bytes for version 0 in the constructor's example.
  const TnxVariableVersionedRecordEngineFieldInfo& info = reFieldInfos[aVersion];
  return static_cast<uint32_t>(info.fiNullBitsOffset + info.fiNullBitsSize);
}

void TnxVariableVersionedRecordEngine::Decompress(uint32_t aVersion, const uint8_t* aSource, uint16_t aSize,
                                                  PnxRecordBuffer aTarget) {
  // A record of an older layout decodes to its own, shorter length; the
  // compressor refuses a form that does not fill the target exactly.
  auto* compressor = dynamic_cast<TnxCompressorRecordCompressionEngine*>(reCompressionEngine.get());
  // The current layout, or an engine that is not the compressor, decompresses through the engine's
  // own method.
  if (aVersion == static_cast<uint32_t>(reCurrentVersion) || !compressor) {
    reCompressionEngine->DecompressRecord(aSource, aSize, aTarget);
    return;
  }
  // An older record is decompressed to its own stored length, and a failure counts as damage.
  if (!compressor->srceCompressor->Uncompress(aSource, aTarget, aSize, StoredLength(aVersion)))
    throw EnxCompressorRecordCompressionEngineException(nxeCorruptFile, u"Damaged compressed record");
}

void TnxVariableVersionedRecordEngine::UpgradeRecord(uint32_t aVersion, PnxRecordBuffer aRecord) {
  if (aVersion >= static_cast<uint32_t>(reCurrentVersion)) return;
  const TnxVariableVersionedRecordEngineFieldInfo& info = reFieldInfos[aVersion];
  // The bitmap moves before any clearing, because the region cleared next overlaps its old place:
  // in the example, bytes 7 to 15 hold the version 0 bitmap at 8.
  std::memmove(aRecord + reCurrentNullBitsOffset, aRecord + info.fiNullBitsOffset,
               static_cast<size_t>(info.fiNullBitsSize));
  std::memset(aRecord + info.fiFieldsLength, 0, static_cast<size_t>(info.fiClearBytesCount));
  // The grown part of the bitmap lay beyond the old record: no stale bits.
  std::memset(aRecord + reCurrentNullBitsOffset + info.fiNullBitsSize, 0,
              static_cast<size_t>(reCurrentNullBitsSize - info.fiNullBitsSize));
  // Sets the bit of every field appended after the record's version: in the example, bit 3 of the
  // byte at 16.
  for (int32_t i = reOriginalFieldCount + static_cast<int32_t>(aVersion); i < reFieldCount; ++i)
    aRecord[reCurrentNullBitsOffset + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// ---- start-up ----

void nxVariableRecordEngineStartup() {
  // The names dictionaries give as a record descriptor's RecordEngine.
  TnxVariableRecordEngine::ClassInfo().Register(u"Variable");
  TnxVariableVersionedRecordEngine::ClassInfo().Register(u"VariableVersioned");
}

void nxVariableRecordEngineShutdown() noexcept {
  // The reverse of start-up order.
  TnxVariableVersionedRecordEngine::ClassInfo().Unregister();
  TnxVariableRecordEngine::ClassInfo().Unregister();
}

}  // namespace revurov
