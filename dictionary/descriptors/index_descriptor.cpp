/*
 * Implements one index descriptor. The constructor checks the name, builds the key descriptor from
 * a key class and only then subscribes to file changes; the destructor undoes both. Setters return
 * early on an unchanged value, so the read-only check runs only for real changes. File-change
 * callbacks refuse removal of this index's file beforehand and renumber the file reference
 * afterwards. Streaming writes layout 1, with a boolean duplicates flag, unless the policy is
 * idNull, which needs layout 2. Standalone streaming puts the class names, number, name and file
 * number ahead of that body.
 */
#include "dictionary/descriptors/index_descriptor.h"

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/text.h"

namespace revurov {

// constinit forces constant initialization, so classes that register during static startup find
// the registry ready; class names read from streams are resolved against it.
constinit TnxClassRegistry nxIndexDescriptorClasses;

namespace {

// Lowest client version that can read layout 2, which carries the duplicates policy as an integer;
// older clients get only the boolean of layout 1.
constexpr uint32_t kClientVersionDupsNull = 20400;

// Used by both the constructor and CheckValid, so a name is checked again before a build; any
// nonzero result from the identifier check rejects the name.
void CheckIndexName(std::u16string_view aName) {
  if (nxCheckIdentifier(aName, nxeInvalidIndexName, false, true) != 0)
    throw EnxIndexDescriptorException(nxeInvalidIndexName);
}

}  // namespace

TnxIndexDescriptor::TnxIndexDescriptor(TnxPersistent* aParent, std::u16string_view aName, int32_t aFileNumber,
                                       const TnxKeyDescriptorClass* aKeyClass)
    : TnxDictionaryItem(aParent), idName(aName), idFileNumber(aFileNumber) {
  // The name is checked first, so a bad name never builds a key descriptor or registers a
  // listener.
  CheckIndexName(aName);
  // A null key class falls back to the composite key; a class without a Create function cannot be
  // instantiated and is refused as unsupported.
  if (!aKeyClass) aKeyClass = &TnxCompKeyDescriptor::ClassInfo();
  if (!aKeyClass->Create) throw EnxIndexDescriptorException(nxeUnsupportedDictionaryDescriptor);
  idKeyDescriptor = aKeyClass->Create(this);
  // Last: a constructor that fails after it would leave a listener behind.
  RegisterFileChangeNotification();
}

// Unregisters before releasing the key descriptor, the reverse of the constructor's order.
TnxIndexDescriptor::~TnxIndexDescriptor() {
  UnregisterFileChangeNotification();
  idKeyDescriptor.reset();
}

std::unique_ptr<TnxIndexDescriptor> TnxIndexDescriptor::CreateStandalone(int32_t aNumber, std::u16string_view aName,
                                                                         int32_t aFileNumber,
                                                                         const TnxKeyDescriptorClass* aKeyClass,
                                                                         const TnxIndexDescriptorClass* aClass) {
  // A null class means this base class. The number is set here because no list assigns it; unlike
  // AddIndex, neither name uniqueness nor the file range is checked.
  if (!aClass) aClass = &ClassInfo();
  std::unique_ptr<TnxIndexDescriptor> index = aClass->Create(nullptr, aName, aFileNumber, aKeyClass);
  index->idNumber = aNumber;
  return index;
}

TnxFileDescriptor* TnxIndexDescriptor::IndexFile() {
  auto* files = FindRelated<TnxFilesDescriptor>();
  // Null when the file number is negative or not below FileCount, e.g. file number 3 with 3 files.
  if (!files || idFileNumber < 0 || idFileNumber >= files->FileCount()) return nullptr;
  return files->FileDescriptor(idFileNumber);
}

bool TnxIndexDescriptor::IsValidForTable(TnxBaseTableDescriptor& aTableDescriptor) {
  const auto* files =
      static_cast<TnxFilesDescriptor*>(aTableDescriptor.GetRelatedDescriptorOfType(TnxFilesDescriptor::ClassInfo()));
  // Both the file range and the key must hold; a missing key descriptor yields false instead of
  // being dereferenced.
  return idFileNumber >= 0 && idFileNumber < files->FileCount() && idKeyDescriptor &&
         idKeyDescriptor->IsValidForTable(aTableDescriptor);
}

void TnxIndexDescriptor::SetDesc(std::u16string_view aValue) {
  // Equal values return before CheckReadOnly, so a no-op assignment succeeds even when the
  // dictionary is read-only.
  if (aValue == idDesc) return;
  CheckReadOnly();
  idDesc = aValue;
}

void TnxIndexDescriptor::SetIndexEngine(std::u16string_view aValue) {
  if (aValue == idIndexEngine) return;
  CheckReadOnly();
  idIndexEngine = aValue;
}

void TnxIndexDescriptor::SetDups(TnxIndexDups aValue) {
  if (aValue == idDups) return;
  // Values past idAll, the last enumerator, are refused before the read-only check; e.g. a raw
  // value of 3 raises nxeInvalidDescriptor.
  if (aValue > idAll) throw EnxIndexDescriptorException(nxeInvalidDescriptor);
  CheckReadOnly();
  idDups = aValue;
}

void TnxIndexDescriptor::PrepareForCache() {
  // Every index except the sequential access one (name compared ignoring ASCII case) allows all
  // duplicates on the cache engine; its key descriptor is left as it is.
  if (!platform::AsciiSameText(idName, nxSequentialAccessIndexName)) {
    idDups = idAll;
    idIndexEngine = u"CacheKeylessBStarTree";
    return;
  }
  // The sequential access index becomes unique on the default engine, keyed on the record
  // reference number field by a key that excludes nulls.
  idDups = idNone;
  idIndexEngine = nxDefaultIndexEngine;
  // Stays -1 unless a related fields descriptor writes through HasRefNrField; the value is added
  // as the key field either way.
  int32_t refNr = -1;
  if (auto* fields = FindRelated<TnxFieldsDescriptor>()) fields->HasRefNrField(refNr);
  auto key = std::make_unique<TnxNoNullCompKeyDescriptor>(this);
  key->Add(refNr);
  // Replaces the previous key descriptor, whatever its class.
  idKeyDescriptor = std::move(key);
}

void TnxIndexDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
  // Before a change, only removing this index's file (a negative new number) is refused, and
  // nothing is modified; after the change, the file number is remapped for any renumbering.
  if (aBefore) {
    if (aOldFile == idFileNumber && aNewFile < 0)
      throw EnxIndexDescriptorException(nxeObjectInUse,
                                        u"Cannot remove file %d because it is still referenced by an index",
                                        {idFileNumber});
    return;
  }
  idFileNumber = nxRenumberReference(idFileNumber, aOldFile, aNewFile);
}

void TnxIndexDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  CheckIndexName(idName);
  // The range check runs only when a files descriptor is related; the key is validated last.
  if (auto* files = FindRelated<TnxFilesDescriptor>())
    if (idFileNumber < 0 || idFileNumber >= files->FileCount())
      throw EnxIndexDescriptorException(nxeInvalidDescriptorNumber, u"Invalid file number: %d", {idFileNumber});
  idKeyDescriptor->CheckValid(aForBuild);
}

bool TnxIndexDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxIndexDescriptor*>(aItem);
  // The name compares with exact case here, while list lookups ignore ASCII case; the engine name
  // compares ignoring ASCII case.
  return other && idName == other->idName && platform::AsciiSameText(idIndexEngine, other->idIndexEngine) &&
         idDesc == other->idDesc && idFileNumber == other->idFileNumber && idDups == other->idDups &&
         idKeyDescriptor->IsEqual(other->idKeyDescriptor.get());
}

void TnxIndexDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Layout 2 is used only for idNull, because the layout 1 boolean can express only idAll or
  // idNone; the refusal comes before anything is written.
  const int32_t version = idDups == idNull ? 2 : 1;
  if (version == 2 && aClientVersion < kClientVersionDupsNull)
    throw EnxIndexDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteString(idIndexEngine);
  aWriter.WriteString(idDesc);
  // Layout 1 writes true for idAll and false for idNone; layout 2 writes the enumerator as an
  // integer, e.g. 1 for idNull.
  if (version == 1)
    aWriter.WriteBoolean(idDups == idAll);
  else
    aWriter.WriteInteger(int32_t{idDups});
  idKeyDescriptor->SaveToWriter(aWriter, aClientVersion);
}

void TnxIndexDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  // Unknown layouts raise before any of this descriptor's own fields change.
  if (version != 1 && version != 2) throw EnxIndexDescriptorException(nxeIncompatibleStream);
  idIndexEngine = aReader.ReadString();
  idDesc = aReader.ReadString();
  if (version == 1) {
    idDups = aReader.ReadBoolean() ? idAll : idNone;
  } else {
    const int32_t dups = aReader.ReadInteger();
    // Integers outside idNone to idAll, e.g. 3, are refused before the cast, so idDups never holds
    // a value outside the enumeration.
    if (dups < idNone || dups > idAll) throw EnxIndexDescriptorException(nxeIncompatibleStream);
    idDups = static_cast<TnxIndexDups>(dups);
  }
  // The constructor always creates the key descriptor, which reads its part last, in the same
  // order SaveToWriter writes it.
  idKeyDescriptor->LoadFromReader(aReader);
}

void TnxIndexDescriptor::SaveStandalone(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The class names and constructor arguments come first, so the reader can build the right
  // classes before loading the body; this order must match CreateStandaloneFromReader.
  aWriter.WriteString(ClassName());
  aWriter.WriteString(idKeyDescriptor->ClassName());
  aWriter.WriteInteger(idNumber);
  aWriter.WriteString(idName);
  aWriter.WriteInteger(idFileNumber);
  SaveToWriter(aWriter, aClientVersion);
}

std::unique_ptr<TnxIndexDescriptor> TnxIndexDescriptor::CreateStandaloneFromReader(TnxReader& aReader) {
  // Reads fields in exactly the order SaveStandalone writes them; unknown index or key class names
  // are passed to nxRaiseClassNotSupported.
  const std::u16string className = aReader.ReadString();
  const auto* cls = nxFindClassAs<TnxIndexDescriptorClass>(ClassInfo(), className);
  if (!cls) nxRaiseClassNotSupported<EnxIndexDescriptorException>(u"IndexDescriptor", className);
  const std::u16string keyClassName = aReader.ReadString();
  const auto* keyClass = nxFindClassAs<TnxKeyDescriptorClass>(TnxBaseKeyDescriptor::ClassInfo(), keyClassName);
  if (!keyClass) nxRaiseClassNotSupported<EnxIndexDescriptorException>(u"KeyDescriptor", keyClassName);
  const int32_t number = aReader.ReadInteger();
  const std::u16string name = aReader.ReadString();
  const int32_t fileNumber = aReader.ReadInteger();
  // The constructor's name check and file-change registration happen before the body is loaded.
  std::unique_ptr<TnxIndexDescriptor> index = CreateStandalone(number, name, fileNumber, keyClass, cls);
  index->LoadFromReader(aReader);
  return index;
}

}  // namespace revurov
