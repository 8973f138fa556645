/*
 * Implements the default-value descriptors. The base class holds when a default applies, checks
 * the field type against a class-level bit set of refused types, and streams its settings as an
 * optional block that starts with an ident. The constant kind keeps its value as raw bytes in the
 * field's native form, next to a snapshot of the field setup those bytes were made for. When the
 * field changes, the value is converted, or zeroed, on its next read, write or save. The next-LSN
 * kind fixes its settings through setter overrides.
 */
#include "dictionary/descriptors/default_values.h"

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/variant.h"

namespace revurov {

// Initialised at compile time, so descriptor classes that register themselves during static
// initialisation find the registry ready.
constinit TnxClassRegistry nxDefaultValueDescriptorClasses;

namespace {

// Filled with the descriptor class name and the field type ident.
constexpr std::u16string_view kNotSupportedForType = u"\"%s\" is not supported for field type \"%s\"";
constexpr std::u16string_view kIdent = u"BDVD";

// Nearest field descriptor above the item; the constructor stores it as bdvField, so the owning
// field is known from creation.
TnxFieldDescriptor* DefaultValuesFieldOf(const TnxBaseDefaultValueDescriptor& aItem) {
  return static_cast<TnxFieldDescriptor*>(aItem.GetParentOfType(TnxFieldDescriptor::ClassInfo()));
}

}  // namespace

// ---- TnxBaseDefaultValueDescriptor ----

TnxBaseDefaultValueDescriptor::TnxBaseDefaultValueDescriptor(TnxPersistent* aParent)
    : TnxDictionaryItem(aParent), bdvField(DefaultValuesFieldOf(*this)) {}

// Only blob fields are refused here, whatever the class; aClass serves only to name the kind in
// the message.
void nxCheckDefaultValueForField(const TnxDefaultValueDescriptorClass& aClass, const TnxFieldDescriptor& aField) {
  if (aField.IsBlob())
    throw EnxBaseDefaultValueDescriptorException(nxeInvalidFieldDescriptor, kNotSupportedForType,
                                                 {aClass.Name, nxFieldTypeIdent(aField.FieldType())});
}

// Sets the fields directly, bypassing CheckReadOnly and the virtual setters.
void TnxBaseDefaultValueDescriptor::StoreSettings(TnxApplyAtSet aApplyAt, bool aInsert, bool aModify,
                                                  bool aOverwrite) noexcept {
  bdvApplyAt = aApplyAt;
  bdvApplyOnInsert = aInsert;
  bdvApplyOnModify = aModify;
  bdvOverwriteNonNull = aOverwrite;
}

void TnxBaseDefaultValueDescriptor::SetApplyAt(TnxApplyAtSet aValue) {
  CheckReadOnly();
  // Bits outside the two sides are dropped.
  bdvApplyAt = aValue & nxApplyAtBoth;
}

void TnxBaseDefaultValueDescriptor::SetApplyOnInsert(bool aValue) {
  CheckReadOnly();
  bdvApplyOnInsert = aValue;
}

void TnxBaseDefaultValueDescriptor::SetApplyOnModify(bool aValue) {
  CheckReadOnly();
  bdvApplyOnModify = aValue;
}

void TnxBaseDefaultValueDescriptor::SetOverwriteNonNull(bool aValue) {
  CheckReadOnly();
  bdvOverwriteNonNull = aValue;
}

void TnxBaseDefaultValueDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Example: a current date-time default on a wide string field: its refused set is everything
  // except date, time and date-time, so the wide string bit is set and this throws.
  if (ClassType().InvalidFieldTypes & nxFieldTypeBit(bdvField->FieldType()))
    throw EnxBaseDefaultValueDescriptorException(nxeInvalidFieldDescriptor, kNotSupportedForType,
                                                 {ClassName(), nxFieldTypeIdent(bdvField->FieldType())});
}

bool TnxBaseDefaultValueDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseDefaultValueDescriptor*>(aItem);
  return other && bdvApplyAt == other->bdvApplyAt && bdvApplyOnInsert == other->bdvApplyOnInsert &&
         bdvApplyOnModify == other->bdvApplyOnModify && bdvOverwriteNonNull == other->bdvOverwriteNonNull;
}

void TnxBaseDefaultValueDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // These are the settings LoadFromReader assumes when the settings block is absent. A client
  // older than nxClientVersionIDs gets no block, so only a descriptor with exactly these settings
  // can be written for it.
  const bool defaults = bdvApplyAt == nxApplyAtBoth && bdvApplyOnInsert && !bdvApplyOnModify && !bdvOverwriteNonNull;
  // Refused before anything is written.
  if (aClientVersion < nxClientVersionIDs && !defaults)
    throw EnxBaseDefaultValueDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  if (aClientVersion < nxClientVersionIDs) return;
  aWriter.WriteIdent(kIdent);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(bdvApplyOnInsert);
  aWriter.WriteBoolean(bdvApplyOnModify);
  aWriter.WriteBoolean(bdvOverwriteNonNull);
  // The side set goes out as two booleans, server first, matching the read order in
  // LoadFromReader.
  aWriter.WriteBoolean((bdvApplyAt & nxApplyAtBit(aaServer)) != 0);
  aWriter.WriteBoolean((bdvApplyAt & nxApplyAtBit(aaClient)) != 0);
}

void TnxBaseDefaultValueDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  // No ident next means a stream written without the settings block, so the settings it implies
  // are restored.
  if (aReader.NextValue() != vaIdent) {
    SetApplyAt(nxApplyAtBoth);
    SetApplyOnInsert(true);
    SetApplyOnModify(false);
    SetOverwriteNonNull(false);
    return;
  }
  // The version is read only when the ident matches; any other version is refused.
  if (aReader.ReadIdent() != kIdent || aReader.ReadInteger() != 1)
    throw EnxBaseDefaultValueDescriptorException(nxeIncompatibleStream);
  const bool insert = aReader.ReadBoolean();
  const bool modify = aReader.ReadBoolean();
  const bool overwrite = aReader.ReadBoolean();
  const bool server = aReader.ReadBoolean();
  const bool client = aReader.ReadBoolean();
  // Through the setters: a kind with fixed settings keeps them.
  SetApplyOnInsert(insert);
  SetApplyOnModify(modify);
  SetOverwriteNonNull(overwrite);
  // Both booleans false gives an empty side set.
  SetApplyAt(TnxApplyAtSet((server ? nxApplyAtBit(aaServer) : 0) | (client ? nxApplyAtBit(aaClient) : 0)));
}

// ---- TnxConstDefaultValueDescriptor ----

TnxConstDefaultValueDescriptor::TnxConstDefaultValueDescriptor(TnxPersistent* aParent)
    : TnxBaseDefaultValueDescriptor(aParent) {
  // The snapshot comes first, so the zero-filled value is as long as the field's current length.
  TakeSnapshot();
  cdvDefaultValue.assign(static_cast<size_t>(cdvFieldLength), 0);
}

void TnxConstDefaultValueDescriptor::TakeSnapshot() {
  TnxFieldDescriptor& field = Field();
  cdvFieldType = field.FieldType();
  cdvFieldCodePage = field.GetUsedStorageCodePage();
  cdvFieldUnits = field.Units();
  cdvFieldDecPl = field.DecPl();
  cdvFieldLength = field.Length();
}

// Any difference in type, code page, units, decimals or length marks the stored bytes as made for
// an older setup.
bool TnxConstDefaultValueDescriptor::InSyncWithField() const {
  TnxFieldDescriptor& field = Field();
  return cdvFieldType == field.FieldType() && cdvFieldCodePage == field.GetUsedStorageCodePage() &&
         cdvFieldUnits == field.Units() && cdvFieldDecPl == field.DecPl() && cdvFieldLength == field.Length();
}

namespace {

// The old value under the old setup, stored as the field now wants it.
std::vector<uint8_t> Converted(TnxFieldDescriptor& aField, TnxFieldType aType, uint16_t aCodePage, int32_t aUnits,
                               int32_t aLength, int32_t aDecPl, const std::vector<uint8_t>& aOld, bool aConvert) {
  // Sized to the field's current length and zero-filled; without aConvert the old value is dropped
  // and zeros are returned.
  std::vector<uint8_t> value(static_cast<size_t>(aField.Length()), 0);
  if (!aConvert) return value;
  try {
    platform::TnxVariant v;
    // The old bytes may be shorter than the old length only after a bad
    // stream; such a value is not converted.
    if (static_cast<int64_t>(aOld.size()) < aLength) throw EnxConstDefaultValueDescriptorException(nxeInvalidFieldTransformation);
    // The old bytes are decoded with the old setup, then encoded with the field's current setup;
    // any failure in either step becomes nxeInvalidFieldTransformation.
    nxNativeToVariant(aType, aCodePage, aUnits, v, aLength, aOld.data(), aDecPl);
    aField.fdSetBufferAsVariant(value.data(), v);
  } catch (...) {
    throw EnxConstDefaultValueDescriptorException(nxeInvalidFieldTransformation);
  }
  return value;
}

}  // namespace

// Conversion happens before the new snapshot is taken, so the old setup is still known; afterwards
// the value is in sync and a second call returns at once.
void TnxConstDefaultValueDescriptor::cdvSyncWithField(bool aConvert) {
  if (InSyncWithField()) return;
  cdvDefaultValue = Converted(Field(), cdvFieldType, cdvFieldCodePage, cdvFieldUnits, cdvFieldLength, cdvFieldDecPl,
                              cdvDefaultValue, aConvert);
  TakeSnapshot();
}

platform::TnxVariant TnxConstDefaultValueDescriptor::AsVariant() {
  cdvSyncWithField(true);
  // Decoding with the field's current setup is valid only because the value was synced just
  // before.
  return Field().fdGetBufferAsVariant(cdvDefaultValue.data());
}

void TnxConstDefaultValueDescriptor::SetAsVariant(const platform::TnxVariant& aValue) {
  CheckReadOnly();
  // No conversion: the next line replaces the whole value, so only its length has to match the
  // field.
  cdvSyncWithField(false);
  Field().fdSetBufferAsVariant(cdvDefaultValue.data(), aValue);
}

bool TnxConstDefaultValueDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseDefaultValueDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxConstDefaultValueDescriptor*>(aItem);
  return other && cdvDefaultValue == other->cdvDefaultValue;
}

void TnxConstDefaultValueDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The converted value goes out; the descriptor itself stays as it is, so
  // that several threads may write one read-only dictionary.
  const std::vector<uint8_t> value =
      InSyncWithField() ? cdvDefaultValue
                        : Converted(Field(), cdvFieldType, cdvFieldCodePage, cdvFieldUnits, cdvFieldLength,
                                    cdvFieldDecPl, cdvDefaultValue, true);
  TnxBaseDefaultValueDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The bytes follow the version number with no length prefix; the reader takes the field's
  // current length.
  aWriter.Write(value.data(), static_cast<int64_t>(value.size()));
}

void TnxConstDefaultValueDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseDefaultValueDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxConstDefaultValueDescriptorException(nxeIncompatibleStream);
  // The buffer is resized to the field's current length first, so exactly that many bytes are
  // read.
  if (!InSyncWithField()) cdvSyncWithField(false);
  aReader.Read(cdvDefaultValue.data(), static_cast<int64_t>(cdvDefaultValue.size()));
}

// ---- TnxNextLSNDefaultValueDescriptor ----

TnxNextLSNDefaultValueDescriptor::TnxNextLSNDefaultValueDescriptor(TnxPersistent* aParent)
    : TnxBaseDefaultValueDescriptor(aParent) {
  // Server side only, on insert and on modify, always overwriting; the three setter overrides
  // below ignore their argument to keep all of this except ApplyOnModify.
  StoreSettings(nxApplyAtBit(aaServer), true, true, true);
}

void TnxNextLSNDefaultValueDescriptor::SetApplyAt(TnxApplyAtSet) {
  TnxBaseDefaultValueDescriptor::SetApplyAt(nxApplyAtBit(aaServer));
}

void TnxNextLSNDefaultValueDescriptor::SetApplyOnInsert(bool) {
  TnxBaseDefaultValueDescriptor::SetApplyOnInsert(true);
}

void TnxNextLSNDefaultValueDescriptor::SetOverwriteNonNull(bool) {
  TnxBaseDefaultValueDescriptor::SetOverwriteNonNull(true);
}

}  // namespace revurov
