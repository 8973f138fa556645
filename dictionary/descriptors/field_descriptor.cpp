/*
 * Describes one record field: its name, type, units, decimal places, required flag and the offset
 * and byte length within the record. It can also hold an optional default-value child and an
 * optional validation-rules child. Construction and loading run the type through nxFieldTypeSetup,
 * which derives the length, and CheckValid re-derives it to verify the stored values. The field's
 * stream layout follows the base header, and the layout it writes depends on the client version. A
 * standalone form puts the constructor's arguments in front so that nxReadFieldHeader can rebuild
 * the object before the body is read.
 */
#include "dictionary/descriptors/field_descriptor.h"

#include <cstring>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/descriptors/validation_descriptors.h"
#include "dictionary/field_setup.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "platform/rtl/variant.h"

namespace revurov {

// Constant-initialized, so it exists before any dynamic initializer registers a class in it.
constinit TnxClassRegistry nxFieldDescriptorClasses;

namespace {

// Indexed by TnxFieldType, so the order must match the enum; each entry begins with "nxt", which
// ToString cuts off.
constexpr std::u16string_view kFieldTypeIdents[nxFieldTypeCount] = {
    u"nxtBoolean", u"nxtChar", u"nxtWideChar", u"nxtByte", u"nxtWord16", u"nxtWord32", u"nxtInt8",
    u"nxtInt16", u"nxtInt32", u"nxtInt64", u"nxtAutoInc", u"nxtSingle", u"nxtDouble", u"nxtExtended",
    u"nxtCurrency", u"nxtDate", u"nxtTime", u"nxtDateTime", u"nxtInterval", u"nxtBlob", u"nxtBlobMemo",
    u"nxtBlobGraphic", u"nxtByteArray", u"nxtShortString", u"nxtNullString", u"nxtWideString", u"nxtRecRev",
    u"nxtGuid", u"nxtBCD", u"nxtBlobWideMemo", u"nxtFmtBCD", u"nxtRefNr",
};

// Lowest client version that SaveStandalone will write an nxtRefNr field for.
constexpr uint32_t kFieldDescriptorClientVersionRefNr = 47005;

// Types whose units set their size and must be at least 1.
bool IsSizedType(TnxFieldType aType) noexcept {
  return aType == nxtByteArray || aType == nxtShortString || aType == nxtNullString || aType == nxtWideString;
}

std::u16string_view BoolText(bool aValue) noexcept { return aValue ? u"True" : u"False"; }

void CheckFieldName(std::u16string_view aName) {
  if (nxCheckIdentifier(aName, nxeInvalidFieldName, false, true) != 0)
    throw EnxFieldDescriptorException(nxeInvalidFieldName);
}

}  // namespace

// An out-of-range type gives an empty view.
std::u16string_view nxFieldTypeIdent(TnxFieldType aType) noexcept {
  return aType < nxFieldTypeCount ? kFieldTypeIdents[aType] : std::u16string_view();
}

// ASCII comparison ignoring case, so "NXTINT32" finds nxtInt32.
bool nxFieldTypeFromIdent(std::u16string_view aIdent, TnxFieldType& aType) noexcept {
  for (int t = 0; t < nxFieldTypeCount; ++t)
    if (platform::AsciiSameText(kFieldTypeIdents[t], aIdent)) {
      aType = static_cast<TnxFieldType>(t);
      return true;
    }
  return false;
}

TnxFieldDescriptor::TnxFieldDescriptor(TnxPersistent* aParent, std::u16string_view aName,
                                       std::u16string_view aDesc, TnxFieldType aType, int32_t aUnits,
                                       int32_t aDecPl, bool aRequired)
    : TnxLocalizedDictionaryItem(aParent) {
  // The name is checked before any state is stored; a lower-case copy is kept alongside it and is
  // renewed in ChangeName.
  CheckFieldName(aName);
  fdName = aName;
  fdNameLowerCase = platform::AsciiLowerCase(aName);
  fdDesc = aDesc;
  fdType = aType;
  fdUnits = aUnits;
  fdDecPl = aDecPl;
  fdRequired = aRequired;
  // Normalises the given units, decimal places and required flag for the type, and derives
  // fdLength from them.
  UpdateSetup();
}

TnxFieldDescriptor::~TnxFieldDescriptor() {
  // Both children are released here, before the base destructor, while the item they belong to is
  // still whole.
  fdValidations.reset();
  fdDefaultValue.reset();
}

TnxFieldValidationsDescriptor* TnxFieldDescriptor::AddValidations(const TnxValidationsDescriptorClass* aClass) {
  CheckReadOnly();
  if (!aClass) aClass = &TnxFieldValidationsDescriptor::ClassInfo();
  // A record's list would hold rules of another family.
  if (!aClass->Create || aClass->InheritsFrom(TnxFieldsValidationsDescriptor::ClassInfo()))
    throw EnxFieldDescriptorException(nxeInvalidParameter);
  // The old list is freed before the new one is created, so a failing Create leaves the field with
  // no validations.
  fdValidations.reset();
  fdValidations = aClass->Create(this);
  return fdValidations.get();
}

TnxFieldValidationsDescriptor* TnxFieldDescriptor::EnsureValidations() {
  return fdValidations ? fdValidations.get() : AddValidations();
}

void TnxFieldDescriptor::RemoveValidations() {
  CheckReadOnly();
  fdValidations.reset();
}

TnxBaseDefaultValueDescriptor* TnxFieldDescriptor::AddDefaultValue(const TnxDefaultValueDescriptorClass* aClass) {
  CheckReadOnly();
  // Freed before the class is checked, so a refused class leaves the field with no default value.
  fdDefaultValue.reset();
  if (!aClass) aClass = &TnxConstDefaultValueDescriptor::ClassInfo();
  nxCheckDefaultValueForField(*aClass, *this);
  fdDefaultValue = aClass->Create(this);
  return fdDefaultValue.get();
}

void TnxFieldDescriptor::RemoveDefaultValue() {
  CheckReadOnly();
  fdDefaultValue.reset();
}

void TnxFieldDescriptor::PrepareForCache() {
  // Only a NextLSN default survives caching; any other is removed, which passes the read-only
  // check.
  if (fdDefaultValue && !dynamic_cast<TnxNextLSNDefaultValueDescriptor*>(fdDefaultValue.get())) RemoveDefaultValue();
}

bool TnxFieldDescriptor::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType,
                                                     TnxDictionaryItem*& aDescriptor, TnxDictionaryItem* aFrom) {
  // Any default-value type is answered with the held default, even when there is none;
  // GetRelatedDescriptorOfType then raises, and FindRelated returns null.
  if (aType.InheritsFrom(TnxBaseDefaultValueDescriptor::ClassInfo())) {
    aDescriptor = fdDefaultValue.get();
    return true;
  }
  return TnxLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TnxFieldDescriptor::SetupField(TnxFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                    int32_t& aLength) noexcept {
  nxFieldTypeSetup(aType, aUnits, aDecPl, aRequired, aLength);
}

void TnxFieldDescriptor::UpdateSetup() noexcept { SetupField(fdType, fdUnits, fdDecPl, fdRequired, fdLength); }

void TnxFieldDescriptor::SetDesc(std::u16string_view aValue) {
  // An unchanged value returns before the read-only check, in SetNoClientAccess as well.
  if (aValue == fdDesc) return;
  CheckReadOnly();
  fdDesc = aValue;
}

void TnxFieldDescriptor::SetNoClientAccess(bool aValue) {
  if (aValue == fdNoClientAccess) return;
  CheckReadOnly();
  fdNoClientAccess = aValue;
}

void TnxFieldDescriptor::ChangeName(std::u16string_view aNewName) {
  CheckReadOnly();
  CheckFieldName(aNewName);
  // Raises when no fields descriptor owns this field.
  auto* fields = static_cast<TnxFieldsDescriptor*>(GetParentOfType(TnxFieldsDescriptor::ClassInfo()));
  // The name is refused if any field already answers to it.
  if (fields->GetFieldFromName(aNewName) >= 0) throw EnxFieldDescriptorException(nxeNameNotUnique);
  fdName = aNewName;
  fdNameLowerCase = platform::AsciiLowerCase(aNewName);
}

uint16_t TnxFieldDescriptor::GetUsedStorageCodePage() {
  // The base code page, narrowed to 16 bits.
  return static_cast<uint16_t>(TnxLocalizedDictionaryItem::GetUsedStorageCodePage());
}

platform::TnxVariant TnxFieldDescriptor::fdGetBufferAsVariant(const void* aFieldBuffer) {
  platform::TnxVariant result = platform::TnxVariant::Null();
  // A null buffer gives a null variant.
  if (aFieldBuffer)
    nxNativeToVariant(fdType, GetUsedStorageCodePage(), fdUnits, result, fdLength, aFieldBuffer, fdDecPl);
  return result;
}

void TnxFieldDescriptor::fdSetBufferAsVariant(void* aFieldBuffer, const platform::TnxVariant& aValue) {
  const auto length = static_cast<size_t>(fdLength);
  // An empty or null value clears all fdLength bytes.
  if (nxVarIsEmptyOrNull(aValue)) {
    std::memset(aFieldBuffer, 0, length);
    return;
  }
  try {
    nxVariantToFieldBuffer(fdType, GetUsedStorageCodePage(), fdUnits, fdLength, aFieldBuffer, aValue, fdDecPl);
  } catch (...) {
    std::memset(aFieldBuffer, 0, length);
    throw;
  }
}

std::u16string TnxFieldDescriptor::ToString() const {
  // Field 2 "Name" of type nxtWideString with 20 units gives "[2] Name - WideString(20)", and an
  // nxtFmtBCD of 10,2 appends "(10,2)".
  std::u16string s = platform::Format(u"[%d] %s - %s", {fdNumber, fdName, nxFieldTypeIdent(fdType).substr(3)});
  switch (fdType) {
    case nxtByteArray:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
      s += platform::Format(u"(%d)", {fdUnits});
      break;
    case nxtFmtBCD:
      s += platform::Format(u"(%d,%d)", {fdUnits, fdDecPl});
      break;
    default:
      break;
  }
  return s;
}

void nxCheckFieldSetup(const TnxFieldDescriptor& aField) {
  const TnxFieldType type = aField.FieldType();
  int32_t units = aField.Units(), decPl = aField.DecPl(), length = 0;
  bool required = aField.Required();
  // Re-derives the setup from the stored type, units, decimal places and required flag; any value
  // that SetupField would change is reported as wrong.
  TnxFieldDescriptor::SetupField(type, units, decPl, required, length);
  auto wrong = [&](std::u16string_view aWhat, int32_t aExpected, int32_t aFound) {
    throw EnxFieldDescriptorException(nxeInvalidRecordStructure, u"%s is wrong for field %d (%s). Expected %d found %d.",
                                      {aWhat, aField.Number(), aField.Name(), aExpected, aFound});
  };
  if (units != aField.Units()) wrong(u"fdUnits", units, aField.Units());
  if (decPl != aField.DecPl()) wrong(u"fdDecPl", decPl, aField.DecPl());
  if (required != aField.Required())
    throw EnxFieldDescriptorException(
        nxeInvalidRecordStructure, u"fdRequired is wrong for field %d (%s). Expected %s found %s.",
        {aField.Number(), aField.Name(), BoolText(required), BoolText(aField.Required())});
  if (length != aField.Length()) wrong(u"fdLength", length, aField.Length());
  // Units below 0 give a length below 1 byte, no room even for the length
  // byte or terminator a text keeps (SetupField passes them on as given).
  if (IsSizedType(type) && aField.Units() < 0)
    throw EnxFieldDescriptorException(nxeInvalidFieldDescriptor, u"Units must be > 0");
}

void TnxFieldDescriptor::CheckValid(bool aForBuild) {
  // Base strings, name, setup and children are checked before the type limits are applied.
  TnxLocalizedDictionaryItem::CheckValid(aForBuild);
  CheckFieldName(fdName);
  nxCheckFieldSetup(*this);
  if (fdDefaultValue) fdDefaultValue->CheckValid(aForBuild);
  if (fdValidations) fdValidations->CheckValid(aForBuild);
  // A table with such a field needs the storage for it.
  if (fdType == nxtAutoInc || IsBlob()) {
    TnxPersistent* parent = nullptr;
    if (FindParentOfType(TnxBaseTableDescriptor::ClassInfo(), parent)) {
      auto* table = dynamic_cast<TnxBaseTableDescriptor*>(parent);
      // Checking a field can add the autoinc or blob descriptor to its table.
      if (fdType == nxtAutoInc && !table->AutoIncDescriptor()) table->AddAutoIncDescriptor();
      if (IsBlob() && !table->BlobDescriptor()) table->AddBlobDescriptor();
    }
  }
  if (fdType == nxtInterval)
    throw EnxFieldDescriptorException(nxeInvalidFieldDescriptor, u"Interval is not supported as a field type");
  if (IsSizedType(fdType) && fdUnits < 1)
    throw EnxFieldDescriptorException(nxeInvalidFieldDescriptor, u"Units must be > 0");
  // A record is addressed with 16-bit lengths, so no field may be longer.
  if (fdLength > nxMax16BitLength)
    throw EnxFieldDescriptorException(nxeInvalidFieldDescriptor,
                                      u"Field %d (%s) is %d bytes long; a record holds at most %d bytes",
                                      {fdNumber, fdName, fdLength, nxMax16BitLength});
}

bool TnxFieldDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFieldDescriptor*>(aItem);
  // Types compare through the equivalence table, not by equality; the field number is not
  // compared. Default values and validations must both be absent or both equal.
  return other && fdName == other->fdName && fdDesc == other->fdDesc &&
         nxFieldTypeEquivalence[other->fdType][fdType] && fdUnits == other->fdUnits &&
         fdDecPl == other->fdDecPl && fdOffset == other->fdOffset && fdLength == other->fdLength &&
         fdRequired == other->fdRequired && fdNoClientAccess == other->fdNoClientAccess &&
         (fdDefaultValue ? fdDefaultValue->IsEqual(other->fdDefaultValue.get()) : !other->fdDefaultValue) &&
         (fdValidations ? fdValidations->IsEqual(other->fdValidations.get()) : !other->fdValidations);
}

void TnxFieldDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Layout 1 for clients below nxClientVersionIDs and layout 3 otherwise; layout 2 is never
  // written.
  const int32_t version = aClientVersion < nxClientVersionIDs ? 1 : 3;
  // Refused before anything is written.
  if (version == 1 && (LocaleDescriptor() || fdValidations)) throw EnxFieldDescriptorException(nxeIncompatibleVersion);
  TnxLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteInteger(fdOffset);
  aWriter.WriteInteger(fdLength);
  aWriter.WriteBoolean(fdDefaultValue != nullptr);
  if (fdDefaultValue) {
    aWriter.WriteString(fdDefaultValue->ClassName());
    fdDefaultValue->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteBoolean(fdNoClientAccess);
  // Written in the same order LoadFromReader reads: base header, version, offset, length, default
  // value, client-access flag, locale, validations.
  if (version >= 2) SaveLocaleToWriter(aWriter, aClientVersion);
  if (version >= 3) {
    aWriter.WriteBoolean(fdValidations != nullptr);
    if (fdValidations) {
      aWriter.WriteString(fdValidations->ClassName());
      fdValidations->SaveToWriter(aWriter, aClientVersion);
    }
  }
}

void TnxFieldDescriptor::LoadFromReader(TnxReader& aReader) {
  // The base header comes first, then this layout's own version.
  TnxLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 3) throw EnxFieldDescriptorException(nxeIncompatibleStream);
  const int32_t offset = aReader.ReadInteger();
  const int32_t length = aReader.ReadInteger();
  // The stored length must be the one the type gives: record access trusts
  // it to stay inside the buffer.
  if (offset < 0 || length != fdLength)
    throw EnxFieldDescriptorException(nxeInvalidRecordStructure,
                                      u"fdLength is wrong for field %d (%s). Expected %d found %d.",
                                      {fdNumber, fdName, fdLength, length});
  // The length was already set by the constructor's setup, so only the offset is taken from the
  // stream.
  fdOffset = offset;
  fdDefaultValue.reset();
  if (aReader.ReadBoolean()) {
    const std::u16string className = aReader.ReadString();
    const auto* cls =
        nxFindClassAs<TnxDefaultValueDescriptorClass>(TnxBaseDefaultValueDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxFieldDescriptorException>(u"DefaultValueDescriptor", className);
    // Created through AddDefaultValue, so the class is checked against this field before its body
    // is read.
    AddDefaultValue(cls)->LoadFromReader(aReader);
  }
  fdNoClientAccess = aReader.ReadBoolean();
  if (version >= 2) {
    RemoveLocaleDescriptor();
    LoadLocaleFromReader(aReader);
  }
  fdValidations.reset();
  // Layouts 1 and 2 carry no validations, so they always load without any.
  if (version >= 3 && aReader.ReadBoolean()) fdValidations = nxReadValidations(aReader, this, false);
  // Taken last, after every part of the field has been loaded.
  if (auto* constant = dynamic_cast<TnxConstDefaultValueDescriptor*>(fdDefaultValue.get()))
    constant->TakeFieldSnapshot();
}

void TnxFieldDescriptor::SaveStandalone(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Refused before anything is written.
  if (fdType == nxtRefNr && aClientVersion < kFieldDescriptorClientVersionRefNr)
    throw EnxFieldDescriptorException(nxeIncompatibleVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(ClassName());
  aWriter.WriteString(fdName);
  aWriter.WriteString(fdDesc);
  aWriter.WriteString(nxFieldTypeIdent(fdType));
  aWriter.WriteInteger(fdUnits);
  aWriter.WriteInteger(fdDecPl);
  aWriter.WriteBoolean(fdRequired);
  // The header above mirrors nxReadFieldHeader, and the body follows it.
  SaveToWriter(aWriter, aClientVersion);
}

std::unique_ptr<TnxFieldDescriptor> TnxFieldDescriptor::CreateStandaloneFromReader(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EnxFieldDescriptorException(nxeIncompatibleStream);
  // Built without a parent, so there is no root: it gets ID 0 and no read-only check applies.
  std::unique_ptr<TnxFieldDescriptor> field = nxReadFieldHeader(aReader, nullptr);
  field->LoadFromReader(aReader);
  return field;
}

std::unique_ptr<TnxFieldDescriptor> nxReadFieldHeader(TnxReader& aReader, TnxPersistent* aParent) {
  const std::u16string className = aReader.ReadString();
  // Only classes registered as field descriptors are accepted; an unknown name raises.
  const auto* cls = nxFindClassAs<TnxFieldDescriptorClass>(TnxFieldDescriptor::ClassInfo(), className);
  if (!cls) nxRaiseClassNotSupported<EnxFieldDescriptorException>(u"FieldDescriptor", className);
  const std::u16string name = aReader.ReadString();
  const std::u16string desc = aReader.ReadString();
  const std::u16string typeIdent = aReader.ReadString();
  TnxFieldType type{};
  if (!nxFieldTypeFromIdent(typeIdent, type))
    throw EnxFieldDescriptorException(nxeIncompatibleStream, u"Unknown field type: %s", {typeIdent});
  const int32_t units = aReader.ReadInteger();
  const int32_t decPl = aReader.ReadInteger();
  const bool required = aReader.ReadBoolean();
  // The type setup runs in the constructor, so the length LoadFromReader checks comes from these
  // header values.
  return cls->Create(aParent, name, desc, type, units, decPl, required);
}

}  // namespace revurov
