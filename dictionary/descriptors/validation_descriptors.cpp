/*
 * Implements field validation rules and the lists that hold them. Every rule keeps a checked name
 * and a server/client apply-at set. Key-field rules also own a key-field descriptor that controls
 * how values compare. The min/max rule stores its bounds as raw buffers in the owning field's
 * layout, and the SQL CHECK rule is held to the server. A list keeps its rules in order with
 * unique names, compared as ASCII case-insensitively, and streams each rule as class name, name,
 * then body. nxReadValidations picks the list class from the stream, so a rule's base data is
 * always loaded before its own data, and its key field comes last.
 */
#include "dictionary/descriptors/validation_descriptors.h"

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/text.h"

namespace revurov {

// The registry that validation rule classes register into; constinit makes it statically
// initialized before any dynamic initializer can use it.
constinit TnxClassRegistry nxValidationDescriptorClasses;

namespace {

// Shared by AddValidation and the list's CheckValid, so both report a repeated name in the same
// way.
constexpr std::u16string_view kDuplicatedName = u"Duplicated validation descriptor name: %s";

// Any nonzero result from nxCheckIdentifier becomes an nxeInvalidName exception.
void CheckRuleName(std::u16string_view aName) {
  if (nxCheckIdentifier(aName, nxeInvalidName, false, true) != 0)
    throw EnxBaseFieldValidationDescriptorException(nxeInvalidName);
}

// Every class level in this file writes version 1 and accepts nothing else.
void CheckStreamVersion(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EnxBaseFieldValidationDescriptorException(nxeIncompatibleStream);
}

}  // namespace

// ---- TnxBaseFieldValidationDescriptor ----

TnxBaseFieldValidationDescriptor::TnxBaseFieldValidationDescriptor(TnxPersistent* aParent, std::u16string_view aName)
    : TnxDictionaryItem(aParent), bvdName((CheckRuleName(aName), aName)) {}

void TnxBaseFieldValidationDescriptor::SetApplyAt(TnxApplyAtSet aValue) {
  CheckReadOnly();
  // Bits outside the server and client bits are dropped.
  bvdApplyAt = aValue & nxApplyAtBoth;
}

void TnxBaseFieldValidationDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  CheckRuleName(bvdName);
}

// Goes through GetApplyAt, so for a SQL CHECK rule only the server bit takes part in the
// comparison.
bool TnxBaseFieldValidationDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseFieldValidationDescriptor*>(aItem);
  return other && GetApplyAt() == other->GetApplyAt();
}

void TnxBaseFieldValidationDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Older readers know no rules at all: refused before anything is written.
  if (aClientVersion < nxClientVersionIDs) throw EnxBaseFieldValidationDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The version word is followed by two booleans, server and then client, which LoadFromReader
  // reads back in that order.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean((GetApplyAt() & nxApplyAtBit(aaServer)) != 0);
  aWriter.WriteBoolean((GetApplyAt() & nxApplyAtBit(aaClient)) != 0);
}

void TnxBaseFieldValidationDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  CheckStreamVersion(aReader);
  const bool server = aReader.ReadBoolean();
  const bool client = aReader.ReadBoolean();
  // Through the setter: a CHECK rule stays on the server.
  SetApplyAt(TnxApplyAtSet((server ? nxApplyAtBit(aaServer) : 0) | (client ? nxApplyAtBit(aaClient) : 0)));
}

// ---- TnxKeyFieldValidationDescriptor ----

TnxKeyFieldValidationDescriptor::TnxKeyFieldValidationDescriptor(TnxPersistent* aParent, std::u16string_view aName)
    : TnxBaseFieldValidationDescriptor(aParent, aName) {
  // A new rule compares as its field does without further steps.
  kvdKeyField = std::make_unique<TnxKeyFieldDescriptor>(this, nxKeyFieldOfParentField);
}

TnxKeyFieldValidationDescriptor::~TnxKeyFieldValidationDescriptor() { kvdKeyField.reset(); }

// Any existing key field is released before the new one is created. With no class given, the plain
// TnxKeyFieldDescriptor is used.
TnxKeyFieldDescriptor* TnxKeyFieldValidationDescriptor::AddKeyField(const TnxKeyFieldDescriptorClass* aClass) {
  CheckReadOnly();
  kvdKeyField.reset();
  if (!aClass) aClass = &TnxKeyFieldDescriptor::ClassInfo();
  kvdKeyField = aClass->Create(this, nxKeyFieldOfParentField);
  return kvdKeyField.get();
}

void TnxKeyFieldValidationDescriptor::RemoveKeyField() {
  CheckReadOnly();
  kvdKeyField.reset();
}

// Walks up the parents to the nearest field descriptor. The result is null when the rule does not
// sit under a field.
TnxFieldDescriptor* TnxKeyFieldValidationDescriptor::Field() const {
  TnxPersistent* field = nullptr;
  return FindParentOfType(TnxFieldDescriptor::ClassInfo(), field) ? static_cast<TnxFieldDescriptor*>(field) : nullptr;
}

// Refuses a rule class whose InvalidFieldTypes contains the field's type. It then re-creates a
// default key field if one was removed, so a valid rule always has one.
void TnxKeyFieldValidationDescriptor::CheckValid(bool aForBuild) {
  TnxBaseFieldValidationDescriptor::CheckValid(aForBuild);
  if (const TnxFieldDescriptor* field = Field();
      field && (ClassType().InvalidFieldTypes & nxFieldTypeBit(field->FieldType())))
    RaiseError(nxeInvalidFieldDescriptor, u"\"%s\" is not supported for field type \"%s\"",
               {ClassName(), nxFieldTypeIdent(field->FieldType())});
  if (!kvdKeyField) AddKeyField();
  kvdKeyField->CheckValid(aForBuild);
}

bool TnxKeyFieldValidationDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseFieldValidationDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxKeyFieldValidationDescriptor*>(aItem);
  // Two rules without key fields are equal, but a rule that has one never equals a rule that lacks
  // one.
  if (!other || !kvdKeyField != !other->kvdKeyField) return false;
  return !kvdKeyField || kvdKeyField->IsEqual(other->kvdKeyField.get());
}

// A presence flag comes first; when it is set, the class name and the key field's body follow,
// which is the order LoadKeyField expects.
void TnxKeyFieldValidationDescriptor::SaveKeyField(TnxWriter& aWriter, uint32_t aClientVersion) const {
  aWriter.WriteBoolean(kvdKeyField != nullptr);
  if (!kvdKeyField) return;
  aWriter.WriteString(kvdKeyField->ClassName());
  kvdKeyField->SaveToWriter(aWriter, aClientVersion);
}

void TnxKeyFieldValidationDescriptor::LoadKeyField(TnxReader& aReader) {
  // Clearing first means a stream that reports no key field leaves the rule without one.
  RemoveKeyField();
  if (!aReader.ReadBoolean()) return;
  const std::u16string className = aReader.ReadString();
  const auto* cls = nxFindClassAs<TnxKeyFieldDescriptorClass>(TnxKeyFieldDescriptor::ClassInfo(), className);
  // The class must be registered under the key-field class and able to create instances; otherwise
  // loading stops with nxeUnsupportedDictionaryDescriptor.
  if (!cls || !cls->Create)
    RaiseError(nxeUnsupportedDictionaryDescriptor, nxsClassNotSupported, {u"KeyFieldDescriptor", className});
  AddKeyField(cls)->LoadFromReader(aReader);
}

// ---- TnxMinMaxValidationDescriptor ----

void TnxMinMaxValidationDescriptor::RaiseError(uint32_t aCode, std::u16string_view aFormat,
                                               std::initializer_list<platform::TFormatArg> aArgs) const {
  // Errors raised through RaiseError, such as the one in SetBound, surface as the min/max
  // exception class.
  throw EnxMinMaxValidationDescriptorException(aCode, aFormat, aArgs);
}

platform::TnxVariant TnxMinMaxValidationDescriptor::BoundAsVariant(
    const std::optional<std::vector<uint8_t>>& aBound) const {
  TnxFieldDescriptor* field = Field();
  // A missing bound, or a rule not placed under a field, reads as Null.
  if (!aBound || !field) return platform::TnxVariant::Null();
  // A bound read before the field changed length is read at the field's.
  std::vector<uint8_t> buffer = *aBound;
  // resize truncates or zero-fills. For example, an 8-byte bound on a field now 4 bytes long is
  // read from its first 4 bytes.
  buffer.resize(static_cast<size_t>(field->Length()));
  return field->fdGetBufferAsVariant(buffer.data());
}

platform::TnxVariant TnxMinMaxValidationDescriptor::GetMinAsVariant() const { return BoundAsVariant(mmvdMin); }
platform::TnxVariant TnxMinMaxValidationDescriptor::GetMaxAsVariant() const { return BoundAsVariant(mmvdMax); }

void TnxMinMaxValidationDescriptor::SetBound(std::optional<std::vector<uint8_t>>& aBound,
                                             const platform::TnxVariant& aValue) {
  CheckReadOnly();
  // The old bound is dropped first. An empty or null variant therefore clears it, and if the
  // conversion below throws, the bound is left cleared.
  aBound.reset();
  if (nxVarIsEmptyOrNull(aValue)) return;
  TnxFieldDescriptor* field = Field();
  if (!field) RaiseError(nxeInvalidFieldDescriptor, u"Validation \"%s\" belongs to no field", {Name()});
  // The value is converted into a buffer of the field's length using the field's own conversion,
  // so the bound is stored in the field's layout.
  std::vector<uint8_t> buffer(static_cast<size_t>(field->Length()));
  field->fdSetBufferAsVariant(buffer.data(), aValue);
  aBound = std::move(buffer);
}

void TnxMinMaxValidationDescriptor::SetMinAsVariant(const platform::TnxVariant& aValue) { SetBound(mmvdMin, aValue); }
void TnxMinMaxValidationDescriptor::SetMaxAsVariant(const platform::TnxVariant& aValue) { SetBound(mmvdMax, aValue); }

bool TnxMinMaxValidationDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxKeyFieldValidationDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxMinMaxValidationDescriptor*>(aItem);
  // Compares raw bytes, so bounds of different lengths are unequal even when one is a prefix of
  // the other.
  return other && mmvdMin == other->mmvdMin && mmvdMax == other->mmvdMax;
}

void TnxMinMaxValidationDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxKeyFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // For each bound, min then max, writes a presence flag followed by the bound's bytes; no length
  // is written.
  for (const auto* bound : {&mmvdMin, &mmvdMax}) {
    aWriter.WriteBoolean(bound->has_value());
    if (*bound) aWriter.Write((*bound)->data(), static_cast<int64_t>((*bound)->size()));
  }
  SaveKeyField(aWriter, aClientVersion);
}

void TnxMinMaxValidationDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxKeyFieldValidationDescriptor::LoadFromReader(aReader);
  CheckStreamVersion(aReader);
  // Cleared first, so any bound the stream marks absent stays empty.
  mmvdMin.reset();
  mmvdMax.reset();
  const TnxFieldDescriptor* field = Field();
  for (auto* bound : {&mmvdMin, &mmvdMax}) {
    if (!aReader.ReadBoolean()) continue;
    // Bounds carry no length of their own: only the field knows it.
    if (!field) throw EnxMinMaxValidationDescriptorException(nxeIncompatibleStream);
    // The number of bytes read is the field's current length, which must match the length used
    // when the bound was written.
    std::vector<uint8_t> buffer(static_cast<size_t>(field->Length()));
    aReader.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    *bound = std::move(buffer);
  }
  LoadKeyField(aReader);
}

// ---- TnxNoChangeValidationDescriptor ----

void TnxNoChangeValidationDescriptor::RaiseError(uint32_t aCode, std::u16string_view aFormat,
                                                 std::initializer_list<platform::TFormatArg> aArgs) const {
  // Same pattern as the min/max rule, but using this class's exception.
  throw EnxNoChangeValidationDescriptorException(aCode, aFormat, aArgs);
}

void TnxNoChangeValidationDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxKeyFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // Carries only its version word and the key field.
  SaveKeyField(aWriter, aClientVersion);
}

void TnxNoChangeValidationDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxKeyFieldValidationDescriptor::LoadFromReader(aReader);
  CheckStreamVersion(aReader);
  LoadKeyField(aReader);
}

// ---- TnxSqlCheckValidationDescriptor ----

TnxApplyAtSet TnxSqlCheckValidationDescriptor::GetApplyAt() const noexcept {
  // A stored client bit is never reported.
  return TnxBaseFieldsValidationDescriptor::GetApplyAt() & nxApplyAtBit(aaServer);
}

void TnxSqlCheckValidationDescriptor::SetApplyAt(TnxApplyAtSet aValue) {
  // Only the server bit is passed on, whatever the caller sets.
  TnxBaseFieldsValidationDescriptor::SetApplyAt(aValue & nxApplyAtBit(aaServer));
}

void TnxSqlCheckValidationDescriptor::SetConstraint(std::u16string_view aValue) {
  CheckReadOnly();
  scvdConstraint = aValue;
}

void TnxSqlCheckValidationDescriptor::SetErrorMessage(std::u16string_view aValue) {
  CheckReadOnly();
  scvdErrorMessage = aValue;
}

bool TnxSqlCheckValidationDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseFieldsValidationDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxSqlCheckValidationDescriptor*>(aItem);
  // Only the constraint text is compared here; the error message is not part of equality.
  return other && scvdConstraint == other->scvdConstraint;
}

void TnxSqlCheckValidationDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseFieldsValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The constraint uses the wide-string writer and the message the plain string writer;
  // LoadFromReader must use the matching readers.
  aWriter.WriteWideString_(scvdConstraint);
  aWriter.WriteString(scvdErrorMessage);
}

void TnxSqlCheckValidationDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseFieldsValidationDescriptor::LoadFromReader(aReader);
  CheckStreamVersion(aReader);
  std::u16string constraint = aReader.ReadWideString_();
  std::u16string message = aReader.ReadString();
  // Both values are applied through the setters, so CheckReadOnly also guards loading.
  SetConstraint(constraint);
  SetErrorMessage(message);
}

// ---- TnxFieldValidationsDescriptor ----

TnxFieldValidationsDescriptor::TnxFieldValidationsDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

TnxFieldValidationsDescriptor::~TnxFieldValidationsDescriptor() { fvdValidations.clear(); }

// The class that every rule in this list must inherit from; the record-level list overrides it to
// return the fields-validation base.
const TnxValidationDescriptorClass& TnxFieldValidationsDescriptor::ValidationClass() const noexcept {
  return TnxBaseFieldValidationDescriptor::ClassInfo();
}

TnxBaseFieldValidationDescriptor* TnxFieldValidationsDescriptor::ValidationDescriptor(int32_t aIndex) const {
  // Out-of-range indices throw here, whereas RemoveValidation ignores them.
  if (aIndex < 0 || aIndex >= ValidationCount())
    throw EnxFieldValidationsDescriptorException(nxeInvalidParameter, u"Validation index out of range: %d", {aIndex});
  return fvdValidations[static_cast<size_t>(aIndex)].get();
}

TnxBaseFieldValidationDescriptor* TnxFieldValidationsDescriptor::AddValidation(
    std::u16string_view aName, const TnxValidationDescriptorClass* aClass) {
  // Checks run in this order: read-only state, name syntax, name uniqueness, then the class. A
  // null class means the required base class itself, which must also be creatable.
  CheckReadOnly();
  CheckRuleName(aName);
  if (GetValidationDescriptorFromName(aName) >= 0)
    throw EnxFieldValidationsDescriptorException(nxeNameNotUnique, kDuplicatedName, {aName});
  const TnxValidationDescriptorClass& required = ValidationClass();
  if (!aClass) aClass = &required;
  if (!aClass->InheritsFrom(required) || !aClass->Create)
    throw EnxFieldValidationsDescriptorException(nxeInvalidParameter,
                                                 u"%s.AddValidation: aClass must be of type %s but is of type %s",
                                                 {ClassName(), required.Name, aClass->Name});
  // New rules are appended, so indices of existing rules do not change.
  fvdValidations.push_back(aClass->Create(this, aName));
  return fvdValidations.back().get();
}

void TnxFieldValidationsDescriptor::RemoveValidation(int32_t aIndex) {
  CheckReadOnly();
  // Out-of-range indices are ignored, so removing an unknown name, which looks up as -1, does
  // nothing.
  if (aIndex < 0 || aIndex >= ValidationCount()) return;
  fvdValidations.erase(fvdValidations.begin() + aIndex);
}

void TnxFieldValidationsDescriptor::RemoveValidation(std::u16string_view aName) {
  RemoveValidation(GetValidationDescriptorFromName(aName));
}

// Returns the first match using ASCII case-insensitive comparison, so "Min" finds "MIN"; returns
// -1 when nothing matches.
int32_t TnxFieldValidationsDescriptor::GetValidationDescriptorFromName(std::u16string_view aName) const {
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (platform::AsciiSameText(fvdValidations[i]->Name(), aName)) return static_cast<int32_t>(i);
  return -1;
}

// Same search as by name, but over class names.
int32_t TnxFieldValidationsDescriptor::GetValidationDescriptorFromClassName(std::u16string_view aClassName) const {
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (platform::AsciiSameText(fvdValidations[i]->ClassName(), aClassName)) return static_cast<int32_t>(i);
  return -1;
}

void TnxFieldValidationsDescriptor::Clear(bool aNotify) {
  TnxDictionaryItem::Clear(aNotify);
  fvdValidations.clear();
}

void TnxFieldValidationsDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Compares each name with every earlier one and reports the later name of a clashing pair. Each
  // rule is then validated in list order.
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (platform::AsciiSameText(fvdValidations[i]->Name(), fvdValidations[j]->Name()))
        throw EnxFieldValidationsDescriptorException(nxeNameNotUnique, kDuplicatedName, {fvdValidations[i]->Name()});
  for (const auto& rule : fvdValidations) rule->CheckValid(aForBuild);
}

bool TnxFieldValidationsDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFieldValidationsDescriptor*>(aItem);
  // Order-sensitive: the same rules in a different order compare unequal.
  if (!other || other->fvdValidations.size() != fvdValidations.size()) return false;
  for (size_t i = 0; i < fvdValidations.size(); ++i)
    if (!fvdValidations[i]->IsEqual(other->fvdValidations[i].get())) return false;
  return true;
}

void TnxFieldValidationsDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The version is checked before any bytes are written.
  if (aClientVersion < nxClientVersionIDs) throw EnxFieldValidationsDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // Writes the count, then for each rule its class name and name, followed by the rule's body.
  aWriter.WriteInteger(ValidationCount());
  for (const auto& rule : fvdValidations) {
    aWriter.WriteString(rule->ClassName());
    aWriter.WriteString(rule->Name());
    rule->SaveToWriter(aWriter, aClientVersion);
  }
}

void TnxFieldValidationsDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxFieldValidationsDescriptorException(nxeIncompatibleStream);
  const int32_t count = aReader.ReadInteger();
  // A negative count is rejected as an incompatible stream.
  if (count < 0) throw EnxFieldValidationsDescriptorException(nxeIncompatibleStream);
  fvdValidations.clear();
  // The count is not trusted for room: each rule is read before the next.
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string className = aReader.ReadString();
    const auto* cls =
        nxFindClassAs<TnxValidationDescriptorClass>(TnxBaseFieldValidationDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxFieldValidationsDescriptorException>(u"ValidationDescriptor", className);
    const std::u16string name = aReader.ReadString();
    // AddValidation also applies the name and duplicate checks, so a stream that repeats a name
    // (ignoring ASCII case) throws partway through, keeping the rules read before it.
    AddValidation(name, cls)->LoadFromReader(aReader);
  }
}

std::unique_ptr<TnxFieldValidationsDescriptor> nxReadValidations(TnxReader& aReader, TnxPersistent* aParent,
                                                                 bool aForRecord) {
  const std::u16string className = aReader.ReadString();
  std::unique_ptr<TnxFieldValidationsDescriptor> list;
  // A record-level read accepts only the fields-validations class name. A field-level read accepts
  // the field-validations name or the legacy name shown. Any other name raises a
  // class-not-supported error.
  if (aForRecord && platform::AsciiSameText(className, TnxFieldsValidationsDescriptor::ClassInfo().Name))
    list = std::make_unique<TnxFieldsValidationsDescriptor>(aParent);
  else if (!aForRecord && (platform::AsciiSameText(className, TnxFieldValidationsDescriptor::ClassInfo().Name) ||
                           platform::AsciiSameText(className, u"TnxValidationsDescriptor")))
    list = std::make_unique<TnxFieldValidationsDescriptor>(aParent);
  else
    nxRaiseClassNotSupported<EnxFieldValidationsDescriptorException>(u"ValidationsDescriptor", className);
  list->LoadFromReader(aReader);
  return list;
}

// ---- TnxFieldsValidationsDescriptor ----

const TnxValidationDescriptorClass& TnxFieldsValidationsDescriptor::ValidationClass() const noexcept {
  // Rules in a record-level list must derive from the fields-validation base class.
  return TnxBaseFieldsValidationDescriptor::ClassInfo();
}

}  // namespace revurov
