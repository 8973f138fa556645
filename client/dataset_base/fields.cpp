/*
 * TField is a component that holds a field's name, size and type, and reads and writes its value
 * through the TFieldDataAccess it is joined to. TFields is that dataset's list of fields. It keeps
 * them in order in a vector it does not own, plus a map keyed by the upper-cased name. Joining,
 * leaving, renaming and destroying a field each call Add, Remove or Renamed on the list, so the
 * vector and the map stay in step. The base typed accessors report SFieldAccessError naming the
 * type asked for, except the ANSI and extended ones, which convert and delegate.
 */
#include "client/dataset_base/fields.h"

#include <algorithm>

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/typed_value.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/rtl/text.h"

namespace revurov {

// ---- TField ----

TField::TField(platform::TComponent* aOwner) : platform::TComponent(aOwner) {}

TField::~TField() {
  // A plain delete skips BeforeDestruction: the list must not keep the field.
  if (FDataSet) FDataSet->GetFields().Remove(this);
}

void TField::BeforeDestruction() {
  if (FDataSet) {
    FDataSet->GetFields().Remove(this);
    FDataSet = nullptr;
  }
  platform::TComponent::BeforeDestruction();
}

void TField::SetDataSet(TFieldDataAccess* aDataSet) {
  // Rejoining the same dataset does nothing; going on would have Add refuse the field's own name
  // as a duplicate.
  if (aDataSet == FDataSet) return;
  // The field joins the new list before leaving the old one. If Add refuses the name, the field
  // stays joined to its old dataset unchanged.
  if (aDataSet) aDataSet->GetFields().Add(this);
  if (FDataSet) FDataSet->GetFields().Remove(this);
  FDataSet = aDataSet;
}

void TField::SetFieldName(std::u16string aName) {
  if (FDataSet) {
    // Finding this same field, as after a case-only rename, is not a clash.
    TField* other = FDataSet->GetFields().FindField(aName);
    if (other && other != this)
      DatabaseErrorFmt(SDuplicateFieldName, {aName}, FDataSet->DataSetComponent());
  }
  // The old name is kept so that Renamed can drop the map entry under the old key.
  std::u16string old = std::move(FFieldName);
  FFieldName = std::move(aName);
  if (FDataSet) FDataSet->GetFields().Renamed(this, old);
}

void TField::SetSize(int32_t aSize) {
  // A size that ValidSize refuses is reported with the field's display name, and FSize keeps its
  // old value.
  if (!ValidSize(aSize)) DatabaseErrorFmt(SInvalidFieldSize, {aSize, DisplayName()}, this);
  FSize = aSize;
}

// GetData returns whether the field has a value. A null buffer only asks that question, which is
// how IsNull works.
bool TField::GetData(void* aBuffer) {
  // While Validate runs, reads come from the buffer under validation. A null buffer counts as no
  // value.
  if (FValidating) {
    // The handler reads the value under validation, not the stored one.
    if (!FValidateBuffer) return false;
    if (aBuffer) {
      // A variant is assigned as an object; every other type copies DataSize bytes.
      if (FDataType == ftVariant)
        *static_cast<platform::TnxVariant*>(aBuffer) = *static_cast<const platform::TnxVariant*>(FValidateBuffer);
      else
        std::copy_n(static_cast<const uint8_t*>(FValidateBuffer), DataSize(), static_cast<uint8_t*>(aBuffer));
    }
    return true;
  }
  if (!FDataSet) DatabaseErrorFmt(SDataSetMissing, {DisplayName()}, this);
  return FDataSet->GetFieldData(*this, aBuffer);
}

void TField::SetData(const void* aBuffer) {
  if (!FDataSet) DatabaseErrorFmt(SDataSetMissing, {DisplayName()}, this);
  FDataSet->SetFieldData(*this, aBuffer);
}

bool TField::IsNull() { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

void TField::Validate(const void* aBuffer) {
  if (!OnValidate) return;
  // Restore puts back the earlier buffer and flag when the scope ends, including when the handler
  // throws, so nested Validate calls unwind to the outer state.
  struct Restore {
    TField& f;
    const void* buffer;
    bool validating;
    ~Restore() {
      f.FValidateBuffer = buffer;
      f.FValidating = validating;
    }
  } restore{*this, FValidateBuffer, FValidating};
  FValidateBuffer = aBuffer;
  FValidating = true;
  OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

void TField::Bind(bool) {}

std::u16string TField::AsString() { AccessError(ftString); }
void TField::SetAsString(std::u16string_view) { AccessError(ftString); }
// This goes through AsString, so a class that supplies only AsString gets the ANSI form as well;
// the setter below likewise goes through SetAsString.
std::string TField::AsAnsiString() { return nxWideStringToString(AsString(), 0); }
void TField::SetAsAnsiString(std::string_view aValue) { SetAsString(nxStringToWideString(aValue, 0)); }
int32_t TField::AsInteger() { AccessError(ftInteger); }
void TField::SetAsInteger(int32_t) { AccessError(ftInteger); }
int64_t TField::AsLargeInt() { AccessError(ftLargeint); }
void TField::SetAsLargeInt(int64_t) { AccessError(ftLargeint); }
uint32_t TField::AsLongWord() { AccessError(ftLongWord); }
void TField::SetAsLongWord(uint32_t) { AccessError(ftLongWord); }
double TField::AsFloat() { AccessError(ftFloat); }
void TField::SetAsFloat(double) { AccessError(ftFloat); }
// The long double is narrowed to double and handed to SetAsFloat.
void TField::SetAsExtended(long double aValue) { SetAsFloat(static_cast<double>(aValue)); }
int64_t TField::AsCurrency() { AccessError(ftCurrency); }
void TField::SetAsCurrency(int64_t) { AccessError(ftCurrency); }
bool TField::AsBoolean() { AccessError(ftBoolean); }
void TField::SetAsBoolean(bool) { AccessError(ftBoolean); }
platform::TDateTime TField::AsDateTime() { AccessError(ftDateTime); }
void TField::SetAsDateTime(platform::TDateTime) { AccessError(ftDateTime); }
platform::TBcd TField::AsBCD() { AccessError(ftBCD); }
void TField::SetAsBCD(const platform::TBcd&) { AccessError(ftBCD); }
TBytes TField::AsBytes() { AccessError(ftBytes); }
void TField::SetAsBytes(const TBytes&) { AccessError(ftBytes); }
platform::TnxVariant TField::AsVariant() { AccessError(ftVariant); }
void TField::SetVarValue(const platform::TnxVariant&) { AccessError(ftVariant); }

void TField::SetValue(const platform::TnxVariant& aValue) {
  // Both null and empty variants clear the field instead of reaching SetVarValue.
  if (aValue.IsNull() || aValue.IsEmpty())
    Clear();
  else
    SetVarValue(aValue);
}

void TField::AssignValue(const TVarRec& aValue) {
  switch (aValue.VType()) {
    // The ordinal is narrowed to 32 bits for SetAsInteger.
    case vtInteger: SetAsInteger(static_cast<int32_t>(aValue.Ordinal())); return;
    case vtInt64: SetAsLargeInt(aValue.Ordinal()); return;
    case vtBoolean: SetAsBoolean(aValue.Ordinal() != 0); return;
    case vtExtended: SetAsFloat(static_cast<double>(aValue.Extended())); return;
    case vtCurrency: SetAsCurrency(aValue.Ordinal()); return;
    case vtVariant: SetValue(aValue.Variant()); return;
    case vtChar:
    case vtString:
    case vtPChar:
    // ANSI character kinds are widened before SetAsString.
    case vtAnsiString: SetAsString(nxStringToWideString(aValue.Ansi(), 0)); return;
    case vtWideChar:
    case vtPWideChar:
    case vtWideString:
    case vtUnicodeString: SetAsString(aValue.Wide()); return;
    // A nil pointer clears the field. Any other pointer, like any unlisted kind, ends in
    // SFieldValueError.
    case vtPointer:
      if (aValue.IsNilPointer()) {
        Clear();
        return;
      }
      break;
    default: break;
  }
  DatabaseErrorFmt(SFieldValueError, {DisplayName()}, this);
}

void TField::AccessError(TFieldType aAsType) const {
  DatabaseErrorFmt(SFieldAccessError, {DisplayName(), FieldTypeName(aAsType)}, this);
}

void TField::ValueError(const char16_t* aText, std::u16string_view aValue) const {
  DatabaseErrorFmt(aText, {aValue, DisplayName()}, this);
}

void TField::RangeError(std::u16string_view aValue, std::u16string_view aMin, std::u16string_view aMax) const {
  DatabaseErrorFmt(SFieldRangeError, {aValue, DisplayName(), aMin, aMax}, this);
}

// ---- TFields ----

TFields::~TFields() {
  // The list does not own its fields. It only detaches them, so a field that outlives the list
  // never touches it.
  for (TField* f : FList) f->FDataSet = nullptr;
}

// Upper-casing A to Z gives "Name" and "NAME" the same key, matching how TFieldDefs compares
// names.
std::u16string TFields::Key(std::u16string_view aName) { return platform::AsciiUpperCase(aName); }

TField* TFields::Fields(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) DatabaseError(SFieldIndexError, FDataSet);
  return FList[static_cast<size_t>(aIndex)];
}

int TFields::IndexOf(const TField* aField) const noexcept {
  auto it = std::find(FList.begin(), FList.end(), aField);
  return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

TField* TFields::FindField(std::u16string_view aName) const {
  // An empty name is never found, even though Renamed can leave a field in the list without a
  // name.
  if (aName.empty()) return nullptr;
  auto it = FByName.find(Key(aName));
  return it == FByName.end() ? nullptr : it->second;
}

TField* TFields::FieldByName(std::u16string_view aName) const {
  TField* f = FindField(aName);
  if (!f) DatabaseErrorFmt(SFieldNotFound, {aName}, FDataSet);
  return f;
}

// This is a linear scan that returns the first field with the number, or nullptr when none has it.
TField* TFields::FieldByNumber(int32_t aFieldNo) const {
  for (TField* f : FList)
    if (f->FieldNo() == aFieldNo) return f;
  return nullptr;
}

void TFields::CheckFieldName(std::u16string_view aName) const {
  if (aName.empty()) DatabaseError(SFieldNameMissing, FDataSet);
  if (FindField(aName)) DatabaseErrorFmt(SDuplicateFieldName, {aName}, FDataSet);
}

std::vector<std::u16string> TFields::GetFieldNames() const {
  std::vector<std::u16string> names;
  names.reserve(FList.size());
  for (TField* f : FList) names.push_back(f->FieldName());
  return names;
}

void TFields::Add(TField* aField) {
  // The name is checked before anything is inserted, so a refusal leaves the vector and the map as
  // they were.
  CheckFieldName(aField->FieldName());
  FList.push_back(aField);
  FByName.emplace(Key(aField->FieldName()), aField);
}

void TFields::Remove(TField* aField) noexcept {
  auto it = std::find(FList.begin(), FList.end(), aField);
  if (it == FList.end()) return;
  FList.erase(it);
  auto named = FByName.find(Key(aField->FieldName()));
  // The map entry is erased only if it points to this field, so another field under the same key
  // is never dropped.
  if (named != FByName.end() && named->second == aField) FByName.erase(named);
}

void TFields::Clear() {
  // Fields are taken from the back. Each is removed, then detached, then freed, so its destruction
  // does not reach back into the list.
  while (!FList.empty()) {
    TField* f = FList.back();
    Remove(f);
    f->FDataSet = nullptr;
    platform::TComponent::Free(f);
  }
}

void TFields::Renamed(TField* aField, std::u16string_view aOldName) {
  auto old = FByName.find(Key(aOldName));
  if (old != FByName.end() && old->second == aField) FByName.erase(old);
  // A field renamed to an empty name stays in the vector but has no map entry, so FindField cannot
  // reach it.
  if (!aField->FieldName().empty()) FByName.emplace(Key(aField->FieldName()), aField);
}

}  // namespace revurov
