/*
 * Implements the storage descriptors of a table: record, record compression, heap, block heap,
 * blob, autoinc and stream. Record, blob and autoinc descriptors build on
 * TnxFileStorageDescriptor, which checks its file number against the related files descriptor,
 * follows file renumbering and refuses removal of its file. Each SaveToWriter writes the base
 * item, then a version integer and its own fields; LoadFromReader reads the same order, rejects
 * versions outside its range and fills in what an older layout lacked. Optional children travel as
 * a presence flag, class name and body, and are recreated from the class registry. Setters check
 * writability before changing anything.
 */
#include "dictionary/descriptors/storage_descriptors.h"

#include "dictionary/descriptors/file_descriptors.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

// Declared constinit, so each registry is initialized at compile time and is ready before any
// dynamic initializer registers a class into it, whatever the order of translation units.
constinit TnxClassRegistry nxRecordDescriptorClasses;
constinit TnxClassRegistry nxRecordCompressionDescriptorClasses;
constinit TnxClassRegistry nxHeapDescriptorClasses;
constinit TnxClassRegistry nxBlockHeapDescriptorClasses;
constinit TnxClassRegistry nxBlobDescriptorClasses;
constinit TnxClassRegistry nxAutoIncDescriptorClasses;
constinit TnxClassRegistry nxStreamDescriptorClasses;

namespace {

// Format for CheckFileNumber's error; %d receives the rejected number.
constexpr std::u16string_view kInvalidFileNumber = u"Invalid file number: %d";
// Key in the custom strings under which the record compression type is kept as decimal text.
constexpr std::u16string_view kCompressType = u"CompressType";

// The version of a layout that grew at client version 20000.
int32_t LayoutVersion(uint32_t aClientVersion, int32_t aCurrent) noexcept {
  // A client version below nxClientVersionIDs gets layout 1 and any other gets aCurrent: with
  // aCurrent 3, an old client receives 1 and TnxHeapRecordDescriptor then omits its compression
  // descriptor.
  return aClientVersion < nxClientVersionIDs ? 1 : aCurrent;
}

// Reads the version integer and throws E with nxeIncompatibleStream outside [aLowest, aHighest];
// with range 1..2 a stored 3 fails. The template argument lets each class raise its own exception
// class.
template <class E>
int32_t ReadVersion(TnxReader& aReader, int32_t aLowest, int32_t aHighest) {
  const int32_t version = aReader.ReadInteger();
  if (version < aLowest || version > aHighest) throw E(nxeIncompatibleStream);
  return version;
}

// Reads the class name WriteOptional wrote and looks it up in aFamily's registry; an unknown name
// raises class-not-supported with aKindWord, so the result is never null.
template <class E, class Record>
const Record* ReadSubClass(TnxReader& aReader, const TnxRegisterableClass& aFamily, std::u16string_view aKindWord) {
  const std::u16string className = aReader.ReadString();
  const auto* cls = nxFindClassAs<Record>(aFamily, className);
  if (!cls) nxRaiseClassNotSupported<E>(aKindWord, className);
  return cls;
}

// A null item writes only false; otherwise true, the class name and the item's own stream, which
// is the order the loaders read back with ReadBoolean, ReadSubClass and LoadFromReader.
template <class T>
void WriteOptional(TnxWriter& aWriter, const T* aItem, uint32_t aClientVersion) {
  aWriter.WriteBoolean(aItem != nullptr);
  if (!aItem) return;
  aWriter.WriteString(aItem->ClassName());
  aItem->SaveToWriter(aWriter, aClientVersion);
}

}  // namespace

// ---- TnxFileStorageDescriptor ----

TnxFileStorageDescriptor::TnxFileStorageDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection)
    : TnxDictionaryItem(aParent), fsHeaderSection(aHeaderSection) {
  // Registered for the descriptor's whole life so FileChangeNotification sees every file removal
  // and renumbering; the destructor unregisters so none reaches a destroyed descriptor.
  RegisterFileChangeNotification();
}

TnxFileStorageDescriptor::~TnxFileStorageDescriptor() { UnregisterFileChangeNotification(); }

// Without a related files descriptor any number passes; otherwise it must lie in [0, FileCount):
// with two files, 0 and 1 pass while -1 and 2 raise nxeInvalidDescriptorNumber.
void TnxFileStorageDescriptor::CheckFileNumber(int32_t aValue) const {
  auto* files = const_cast<TnxFileStorageDescriptor*>(this)->FindRelated<TnxFilesDescriptor>();
  if (files && (aValue < 0 || aValue >= files->FileCount()))
    Raise(nxeInvalidDescriptorNumber, kInvalidFileNumber, {aValue});
}

void TnxFileStorageDescriptor::SetFileNumber(int32_t aValue) {
  // The read-only check comes first, so a read-only descriptor reports that even for a bad number.
  CheckReadOnly();
  CheckFileNumber(aValue);
  fsFileNumber = aValue;
}

void TnxFileStorageDescriptor::SetEngine(std::u16string_view aValue) {
  CheckReadOnly();
  fsEngine = aValue;
}

// Before a change, removing this descriptor's own file (new number below 0) raises nxeObjectInUse
// and so vetoes it; other changes pass. After the change, the stored number is renumbered to
// follow the file.
void TnxFileStorageDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  if (aBefore) {
    if (aOldFile == fsFileNumber && aNewFile < 0)
      Raise(nxeObjectInUse, u"Cannot remove file %d because it is still referenced by %s engine",
            {aOldFile, EngineWord()});
    return;
  }
  fsFileNumber = nxRenumberReference(fsFileNumber, aOldFile, aNewFile);
}

bool TnxFileStorageDescriptor::References(const TnxDictionaryItem* aItem) const {
  // True only for a file descriptor whose Number equals this descriptor's file number.
  const auto* file = dynamic_cast<const TnxFileDescriptor*>(aItem);
  return file && file->Number() == fsFileNumber;
}

void TnxFileStorageDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Re-checks the current number against the files present now, covering values stored by
  // LoadFromReader through StoreFileNumber rather than SetFileNumber.
  CheckFileNumber(fsFileNumber);
}

bool TnxFileStorageDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFileStorageDescriptor*>(aItem);
  // File numbers must match exactly; engine names match ASCII letters without case.
  return other && fsFileNumber == other->fsFileNumber && platform::AsciiSameText(fsEngine, other->fsEngine);
}

// ---- TnxBaseRecordDescriptor ----

void TnxBaseRecordDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                    std::initializer_list<platform::TFormatArg> aArgs) const {
  // Errors this descriptor raises through Raise, including the file number checks, surface as
  // EnxBaseRecordDescriptorException.
  throw EnxBaseRecordDescriptorException(aCode, aMsg, aArgs);
}

void TnxBaseRecordDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Layout 2 appends the file number; an old client gets layout 1 with engine only.
  const int32_t version = LayoutVersion(aClientVersion, 2);
  aWriter.WriteInteger(version);
  aWriter.WriteString(Engine());
  if (version >= 2) aWriter.WriteInteger(FileNumber());
}

void TnxBaseRecordDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  // A layout 1 stream carries no file number, so 0 is stored for it.
  const int32_t version = ReadVersion<EnxBaseRecordDescriptorException>(aReader, 1, 2);
  StoreEngine(aReader.ReadString());
  StoreFileNumber(version >= 2 ? aReader.ReadInteger() : 0);
}

// ---- TnxBaseRecordCompressionDescriptor ----

void TnxBaseRecordCompressionDescriptor::SetRecordCompressionEngine(std::u16string_view aValue) {
  CheckReadOnly();
  brcdRecordCompressionEngine = aValue;
}

// No custom strings, or text that is not a number, give 0: "3" yields 3, "" yields 0.
int32_t TnxBaseRecordCompressionDescriptor::GetCompressType() const {
  if (!HasCustomStrings()) return 0;
  const std::u16string text =
      const_cast<TnxBaseRecordCompressionDescriptor*>(this)->CustomStrings().Values(kCompressType);
  return nxAnsiStrToIntDef(platform::Utf16ToUtf8(text), 0);
}

void TnxBaseRecordCompressionDescriptor::SetCompressType(int32_t aValue) {
  // 0 is kept as the absence of the key; when it is already absent nothing changes and writability
  // is not checked.
  if (aValue == 0) {
    if (!HasCustomStrings() || CustomStrings().IndexOfName(kCompressType) < 0) return;
    CheckReadOnly();
    CustomStrings().Delete(CustomStrings().IndexOfName(kCompressType));
    return;
  }
  CheckReadOnly();
  // Any other value is stored as decimal text, replacing an earlier one.
  CustomStrings().SetValues(kCompressType, nxIntToStr(aValue));
}

bool TnxBaseRecordCompressionDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseRecordCompressionDescriptor*>(aItem);
  // Only the engine name is compared here, ASCII letters without case.
  return other && platform::AsciiSameText(brcdRecordCompressionEngine, other->brcdRecordCompressionEngine);
}

void TnxBaseRecordCompressionDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The layout has a single version, so every client gets 1 and LoadFromReader accepts only 1.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(brcdRecordCompressionEngine);
}

void TnxBaseRecordCompressionDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  ReadVersion<EnxBaseRecordCompressionDescriptorException>(aReader, 1, 1);
  brcdRecordCompressionEngine = aReader.ReadString();
}

// ---- TnxBaseBlockHeapDescriptor ----

void TnxBaseBlockHeapDescriptor::SetBlockHeapEngine(std::u16string_view aValue) {
  CheckReadOnly();
  bbhdBlockHeapEngine = aValue;
}

bool TnxBaseBlockHeapDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseBlockHeapDescriptor*>(aItem);
  return other && platform::AsciiSameText(bbhdBlockHeapEngine, other->bbhdBlockHeapEngine);
}

void TnxBaseBlockHeapDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Single-version layout, as for the record compression descriptor.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(bbhdBlockHeapEngine);
}

void TnxBaseBlockHeapDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  ReadVersion<EnxBaseBlockHeapDescriptorException>(aReader, 1, 1);
  bbhdBlockHeapEngine = aReader.ReadString();
}

// ---- TnxBaseHeapDescriptor ----

TnxBaseHeapDescriptor::~TnxBaseHeapDescriptor() = default;

void TnxBaseHeapDescriptor::SetHeapEngine(std::u16string_view aValue) {
  CheckReadOnly();
  bhdHeapEngine = aValue;
}

TnxBaseBlockHeapDescriptor* TnxBaseHeapDescriptor::AddBlockHeapDescriptor(const TnxBlockHeapDescriptorClass* aClass) {
  CheckReadOnly();
  // The old child is destroyed before the new one is created; a null class gives the base block
  // heap class.
  bhdBlockHeapDescriptor.reset();
  if (!aClass) aClass = &TnxBaseBlockHeapDescriptor::ClassInfo();
  bhdBlockHeapDescriptor = aClass->Create(this);
  return bhdBlockHeapDescriptor.get();
}

void TnxBaseHeapDescriptor::RemoveBlockHeapDescriptor() {
  CheckReadOnly();
  bhdBlockHeapDescriptor.reset();
}

void TnxBaseHeapDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // A heap without a block heap gets a default one here, so after CheckValid the child always
  // exists and is checked.
  if (!bhdBlockHeapDescriptor) AddBlockHeapDescriptor();
  bhdBlockHeapDescriptor->CheckValid(aForBuild);
}

bool TnxBaseHeapDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseHeapDescriptor*>(aItem);
  return other && platform::AsciiSameText(bhdHeapEngine, other->bhdHeapEngine) &&
         nxBothAbsentOrEqual(bhdBlockHeapDescriptor.get(), other->bhdBlockHeapDescriptor.get());
}

void TnxBaseHeapDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Old clients get 1, others 2; the body is the same in both.
  aWriter.WriteInteger(LayoutVersion(aClientVersion, 2));
  aWriter.WriteString(bhdHeapEngine);
  WriteOptional(aWriter, bhdBlockHeapDescriptor.get(), aClientVersion);
}

void TnxBaseHeapDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = ReadVersion<EnxBaseHeapDescriptorException>(aReader, 1, 2);
  bhdHeapEngine = aReader.ReadString();
  // Cleared first so that a layout 2 stream without a block heap leaves none, rather than keeping
  // the one held before loading.
  bhdBlockHeapDescriptor.reset();
  if (aReader.ReadBoolean()) {
    const auto* cls = ReadSubClass<EnxBaseHeapDescriptorException, TnxBlockHeapDescriptorClass>(
        aReader, TnxBaseBlockHeapDescriptor::ClassInfo(), u"BlockHeapDescriptor");
    AddBlockHeapDescriptor(cls)->LoadFromReader(aReader);
  } else if (version == 1) {
    // The first layout always had a block heap; it did not say so.
    AddBlockHeapDescriptor();
  }
}

// ---- TnxHeapRecordDescriptor ----

TnxHeapRecordDescriptor::~TnxHeapRecordDescriptor() = default;

void TnxHeapRecordDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                    std::initializer_list<platform::TFormatArg> aArgs) const {
  throw EnxHeapRecordDescriptorException(aCode, aMsg, aArgs);
}

TnxBaseHeapDescriptor* TnxHeapRecordDescriptor::AddHeapDescriptor(const TnxHeapDescriptorClass* aClass) {
  CheckReadOnly();
  // As with the block heap, the old heap is freed before the replacement is created; null gives
  // TnxBaseHeapDescriptor.
  hrdHeapDescriptor.reset();
  if (!aClass) aClass = &TnxBaseHeapDescriptor::ClassInfo();
  hrdHeapDescriptor = aClass->Create(this);
  return hrdHeapDescriptor.get();
}

void TnxHeapRecordDescriptor::RemoveHeapDescriptor() {
  CheckReadOnly();
  hrdHeapDescriptor.reset();
}

TnxBaseRecordCompressionDescriptor* TnxHeapRecordDescriptor::AddRecordCompressionDescriptor(
    const TnxRecordCompressionDescriptorClass* aClass) {
  CheckReadOnly();
  hrdRecordCompressionDescriptor.reset();
  // Null gives TnxBaseRecordCompressionDescriptor; any earlier compression descriptor is freed
  // first.
  if (!aClass) aClass = &TnxBaseRecordCompressionDescriptor::ClassInfo();
  hrdRecordCompressionDescriptor = aClass->Create(this);
  return hrdRecordCompressionDescriptor.get();
}

void TnxHeapRecordDescriptor::RemoveRecordCompressionDescriptor() {
  CheckReadOnly();
  hrdRecordCompressionDescriptor.reset();
}

void TnxHeapRecordDescriptor::CheckValid(bool aForBuild) {
  TnxBaseRecordDescriptor::CheckValid(aForBuild);
  // The heap is required and created on demand; compression is optional and checked only when
  // present.
  if (!hrdHeapDescriptor) AddHeapDescriptor();
  hrdHeapDescriptor->CheckValid(aForBuild);
  if (hrdRecordCompressionDescriptor) hrdRecordCompressionDescriptor->CheckValid(aForBuild);
}

bool TnxHeapRecordDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseRecordDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxHeapRecordDescriptor*>(aItem);
  return other && nxBothAbsentOrEqual(hrdHeapDescriptor.get(), other->hrdHeapDescriptor.get()) &&
         nxBothAbsentOrEqual(hrdRecordCompressionDescriptor.get(),
                                              other->hrdRecordCompressionDescriptor.get());
}

void TnxHeapRecordDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseRecordDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Layout 3 adds the compression descriptor: a current client gets heap and compression, an old
  // client gets layout 1 and only the heap.
  const int32_t version = LayoutVersion(aClientVersion, 3);
  aWriter.WriteInteger(version);
  WriteOptional(aWriter, hrdHeapDescriptor.get(), aClientVersion);
  if (version >= 3) WriteOptional(aWriter, hrdRecordCompressionDescriptor.get(), aClientVersion);
}

void TnxHeapRecordDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseRecordDescriptor::LoadFromReader(aReader);
  const int32_t version = ReadVersion<EnxHeapRecordDescriptorException>(aReader, 1, 3);
  // Both children are cleared so the stream alone decides which exist after loading.
  hrdHeapDescriptor.reset();
  hrdRecordCompressionDescriptor.reset();
  if (aReader.ReadBoolean()) {
    const auto* cls = ReadSubClass<EnxHeapRecordDescriptorException, TnxHeapDescriptorClass>(
        aReader, TnxBaseHeapDescriptor::ClassInfo(), u"HeapDescriptor");
    AddHeapDescriptor(cls)->LoadFromReader(aReader);
  } else if (version == 1) {
    // Layout 1 always had a heap without flagging it; layout 2 with a false flag leaves none.
    AddHeapDescriptor();
  }
  // The compression flag exists only from layout 3, so it is not read from older streams.
  if (version >= 3 && aReader.ReadBoolean()) {
    const auto* cls = ReadSubClass<EnxHeapRecordDescriptorException, TnxRecordCompressionDescriptorClass>(
        aReader, TnxBaseRecordCompressionDescriptor::ClassInfo(), u"RecordCompressionDescriptor");
    AddRecordCompressionDescriptor(cls)->LoadFromReader(aReader);
  }
}

// ---- TnxBaseBlobDescriptor ----

void TnxBaseBlobDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                  std::initializer_list<platform::TFormatArg> aArgs) const {
  throw EnxBaseBlobDescriptorException(aCode, aMsg, aArgs);
}

void TnxBaseBlobDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Same layout as the record descriptor: file number only from layout 2.
  const int32_t version = LayoutVersion(aClientVersion, 2);
  aWriter.WriteInteger(version);
  aWriter.WriteString(Engine());
  if (version >= 2) aWriter.WriteInteger(FileNumber());
}

void TnxBaseBlobDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = ReadVersion<EnxBaseBlobDescriptorException>(aReader, 1, 2);
  StoreEngine(aReader.ReadString());
  // A layout 1 blob stream has no file number, so 0 is stored.
  StoreFileNumber(version >= 2 ? aReader.ReadInteger() : 0);
}

// ---- TnxHeapBlobDescriptor ----

TnxHeapBlobDescriptor::~TnxHeapBlobDescriptor() = default;

void TnxHeapBlobDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                  std::initializer_list<platform::TFormatArg> aArgs) const {
  throw EnxHeapBlobDescriptorException(aCode, aMsg, aArgs);
}

TnxBaseHeapDescriptor* TnxHeapBlobDescriptor::AddHeapDescriptor(const TnxHeapDescriptorClass* aClass) {
  CheckReadOnly();
  // A null class gives TnxBaseHeapDescriptor; the previous heap is freed before the replacement is
  // built.
  hbdHeapDescriptor.reset();
  if (!aClass) aClass = &TnxBaseHeapDescriptor::ClassInfo();
  hbdHeapDescriptor = aClass->Create(this);
  return hbdHeapDescriptor.get();
}

void TnxHeapBlobDescriptor::RemoveHeapDescriptor() {
  CheckReadOnly();
  hbdHeapDescriptor.reset();
}

void TnxHeapBlobDescriptor::CheckValid(bool aForBuild) {
  TnxBaseBlobDescriptor::CheckValid(aForBuild);
  // As for records, a missing heap is created here so the check always has one.
  if (!hbdHeapDescriptor) AddHeapDescriptor();
  hbdHeapDescriptor->CheckValid(aForBuild);
}

bool TnxHeapBlobDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseBlobDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxHeapBlobDescriptor*>(aItem);
  return other && nxBothAbsentOrEqual(hbdHeapDescriptor.get(), other->hbdHeapDescriptor.get());
}

void TnxHeapBlobDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseBlobDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(LayoutVersion(aClientVersion, 2));
  WriteOptional(aWriter, hbdHeapDescriptor.get(), aClientVersion);
}

void TnxHeapBlobDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseBlobDescriptor::LoadFromReader(aReader);
  const int32_t version = ReadVersion<EnxHeapBlobDescriptorException>(aReader, 1, 2);
  // Cleared so that a layout 2 stream without a heap leaves none; layout 1 gets a default heap
  // below.
  hbdHeapDescriptor.reset();
  if (aReader.ReadBoolean()) {
    const auto* cls = ReadSubClass<EnxHeapBlobDescriptorException, TnxHeapDescriptorClass>(
        aReader, TnxBaseHeapDescriptor::ClassInfo(), u"HeapDescriptor");
    AddHeapDescriptor(cls)->LoadFromReader(aReader);
  } else if (version == 1) {
    AddHeapDescriptor();
  }
}

// ---- TnxBaseAutoIncDescriptor ----

void TnxBaseAutoIncDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                     std::initializer_list<platform::TFormatArg> aArgs) const {
  throw EnxBaseAutoIncDescriptorException(aCode, aMsg, aArgs);
}

void TnxBaseAutoIncDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Autoinc has only layout 1, and it always carries the file number.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(Engine());
  aWriter.WriteInteger(FileNumber());
}

void TnxBaseAutoIncDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  ReadVersion<EnxBaseAutoIncDescriptorException>(aReader, 1, 1);
  StoreEngine(aReader.ReadString());
  StoreFileNumber(aReader.ReadInteger());
}

// ---- TnxAdvAutoIncDescriptor ----

void TnxAdvAutoIncDescriptor::Raise(uint32_t aCode, std::u16string_view aMsg,
                                    std::initializer_list<platform::TFormatArg> aArgs) const {
  throw EnxAdvAutoIncDescriptorException(aCode, aMsg, aArgs);
}

void TnxAdvAutoIncDescriptor::SetInitialValue(uint32_t aValue) {
  CheckReadOnly();
  // Any value is accepted, 0 included; only the step is range-checked.
  aaidInitialValue = aValue;
}

void TnxAdvAutoIncDescriptor::SetStep(uint32_t aValue) {
  CheckReadOnly();
  // A step of 0 is refused, after the writability check.
  if (aValue == 0) Raise(nxeInvalidDescriptorNumber, u"Invalid step: %u", {aValue});
  aaidStep = aValue;
}

bool TnxAdvAutoIncDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseAutoIncDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxAdvAutoIncDescriptor*>(aItem);
  // Beyond the base fields, initial value and step must both match.
  return other && aaidInitialValue == other->aaidInitialValue && aaidStep == other->aaidStep;
}

void TnxAdvAutoIncDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseAutoIncDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Always layout 2, whatever the client version; e.g. an initial value of 4294967295 travels as
  // -1.
  aWriter.WriteInteger(int32_t{2});
  // Unsigned values travel as the Integer of the same bits.
  aWriter.WriteInteger(static_cast<int32_t>(aaidInitialValue));
  aWriter.WriteInteger(static_cast<int32_t>(aaidStep));
}

void TnxAdvAutoIncDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseAutoIncDescriptor::LoadFromReader(aReader);
  const int32_t version = ReadVersion<EnxAdvAutoIncDescriptorException>(aReader, 1, 2);
  // Read back as unsigned from the same bits, so -1 becomes 4294967295.
  const auto first = static_cast<uint32_t>(aReader.ReadInteger());
  const auto step = static_cast<uint32_t>(aReader.ReadInteger());
  // A zero step cannot come from SetStep, so the stream is treated as incompatible.
  if (step == 0) throw EnxAdvAutoIncDescriptorException(nxeIncompatibleStream);
  // The first layout kept the value before the first one handed out.
  aaidInitialValue = version == 1 ? first + step : first;
  aaidStep = step;
}

// ---- TnxBaseStreamDescriptor ----

void TnxBaseStreamDescriptor::SetStreamEngine(std::u16string_view aValue) {
  CheckReadOnly();
  bsdStreamEngine = aValue;
}

bool TnxBaseStreamDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseStreamDescriptor*>(aItem);
  return other && platform::AsciiSameText(bsdStreamEngine, other->bsdStreamEngine);
}

void TnxBaseStreamDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Single-version layout: only the stream engine name follows the version.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(bsdStreamEngine);
}

void TnxBaseStreamDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  ReadVersion<EnxBaseStreamDescriptorException>(aReader, 1, 1);
  // The engine name is stored as read, without the setter's writability check.
  bsdStreamEngine = aReader.ReadString();
}

}  // namespace revurov
