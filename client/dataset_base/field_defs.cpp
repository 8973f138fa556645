/*
 * TFieldDef holds one field's planned name, type, size, precision, attributes and engine number,
 * and TFieldDefs owns a list of them in insertion order, each through a unique_ptr. The name,
 * type, size, precision, attribute and calculated-flag setters report to the owning list through
 * Changed, which clears its Updated flag. The next Update then runs the fill hook again.
 * CreateField turns one definition into a live TField, choosing the class from the data type
 * unless one is passed in.
 */
#include "client/dataset_base/field_defs.h"

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "platform/rtl/text.h"

namespace revurov {

// ---- TFieldDef ----

void TFieldDef::Changed() {
  if (FCollection) FCollection->Changed();
}

void TFieldDef::SetName(std::u16string aName) {
  if (FCollection) {
    // IndexOf ignores A to Z case, so renaming "id" to "ID" finds this same definition and is
    // allowed; only a match held by another definition is refused.
    const int other = FCollection->IndexOf(aName);
    if (other >= 0 && FCollection->FItems[static_cast<size_t>(other)].get() != this)
      DatabaseErrorFmt(SDuplicateFieldName, {aName}, FCollection->DataSet());
  }
  // The duplicate check runs before the assignment, so a refused name leaves the old one in place.
  FName = std::move(aName);
  Changed();
}

void TFieldDef::SetDataType(TFieldType aType) {
  FDataType = aType;
  Changed();
}

void TFieldDef::SetSize(int32_t aSize) {
  FSize = aSize;
  Changed();
}

void TFieldDef::SetPrecision(int32_t aPrecision) {
  FPrecision = aPrecision;
  Changed();
}

void TFieldDef::SetAttributes(TFieldAttributes aAttributes) {
  FAttributes = aAttributes;
  Changed();
}

void TFieldDef::SetRequired(bool aValue) {
  // Only the faRequired bit changes: attributes 0x03 with true become 0x07. Going through
  // SetAttributes also makes Changed fire.
  SetAttributes(aValue ? (FAttributes | faRequired) : (FAttributes & ~faRequired));
}

void TFieldDef::SetInternalCalcField(bool aValue) {
  FInternalCalcField = aValue;
  Changed();
}

TField* TFieldDef::CreateField(platform::TComponent* aOwner, TFieldDataAccess* aDataSet,
                               const platform::TComponentClass* aClass) const {
  // A class passed in overrides the one the data type would give.
  const platform::TComponentClass* fieldClass = aClass ? aClass : DefaultFieldClass(FDataType);
  if (!fieldClass || !fieldClass->Create)
    DatabaseErrorFmt(SUnknownFieldType, {DisplayName(), FieldTypeName(FDataType)},
                     FCollection ? FCollection->DataSet() : nullptr);
  // The static_cast does no checking, so the class must produce a TField or a class derived from
  // it.
  TField* field = static_cast<TField*>(fieldClass->Create(aOwner));
  // If any later step throws, such as SetSize refusing a size or joining the dataset under a taken
  // name, the half-built field is freed before the error goes on.
  try {
    field->SetFieldName(FName);
    switch (FDataType) {
      case ftString: case ftWideString: case ftFixedWideChar: case ftBytes: case ftVarBytes:
      case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
      case ftTypedBinary: case ftOraBlob: case ftOraClob: case ftWideMemo:
        field->SetSize(FSize);
        break;
      // The casts in this switch expect the class made for each type to derive from the class it
      // is cast to.
      case ftFixedChar:
        field->SetSize(FSize);
        static_cast<TStringField*>(field)->SetFixedChar(true);
        break;
      case ftBCD:
        field->SetSize(FSize);
        static_cast<TBCDField*>(field)->SetPrecision(FPrecision);
        break;
      case ftFMTBcd:
        field->SetSize(FSize);
        static_cast<TFMTBCDField*>(field)->SetPrecision(FPrecision);
        break;
      default: break;
    }
    if (field->IsBlob()) static_cast<TBlobField*>(field)->SetBlobType(FDataType);
    field->SetRequired(Required());
    field->SetReadOnly((FAttributes & faReadonly) != 0);
    field->SetVisible((FAttributes & faHiddenCol) == 0);
    field->SetFieldNo(FFieldNo);
    if (FInternalCalcField) field->SetFieldKind(fkInternalCalc);
    // Joining comes last because TFields::Add checks the name. Joining before SetFieldName would
    // meet an empty name and raise SFieldNameMissing.
    if (aDataSet) field->SetDataSet(aDataSet);
  } catch (...) {
    platform::TComponent::Free(field);
    throw;
  }
  return field;
}

// ---- TFieldDefs ----

TFieldDefs::TFieldDefs(platform::TComponent* aDataSet, std::function<void(TFieldDefs&)> aUpdate)
    : FDataSet(aDataSet), FUpdate(std::move(aUpdate)) {}

TFieldDef* TFieldDefs::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) DatabaseError(SFieldIndexError, FDataSet);
  return FItems[static_cast<size_t>(aIndex)].get();
}

// This is a linear scan that ignores A to Z case and returns the first match, or -1 when nothing
// matches.
int TFieldDefs::IndexOf(std::u16string_view aName) const noexcept {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (platform::AsciiSameText(FItems[i]->Name(), aName)) return static_cast<int>(i);
  return -1;
}

TFieldDef* TFieldDefs::Find(std::u16string_view aName) const {
  const int i = IndexOf(aName);
  // Unlike IndexOf, a missing name is reported as SFieldNotFound rather than returned as -1.
  if (i < 0) DatabaseErrorFmt(SFieldNotFound, {aName}, FDataSet);
  return FItems[static_cast<size_t>(i)].get();
}

std::vector<std::u16string> TFieldDefs::GetItemNames() const {
  std::vector<std::u16string> names;
  for (const auto& d : FItems) names.push_back(d->Name());
  return names;
}

TFieldDef* TFieldDefs::AddFieldDef() {
  // The unique_ptr keeps each definition at a fixed address, so the pointer returned stays valid
  // while the vector grows, until Delete or Clear.
  FItems.push_back(std::make_unique<TFieldDef>(this));
  Changed();
  return FItems.back().get();
}

TFieldDef* TFieldDefs::Add(std::u16string_view aName, TFieldType aDataType, int32_t aSize, bool aRequired) {
  if (aName.empty()) DatabaseError(SFieldNameMissing, FDataSet);
  if (IndexOf(aName) >= 0) DatabaseErrorFmt(SDuplicateFieldName, {aName}, FDataSet);
  TFieldDef* def = AddFieldDef();
  // The fields are written directly rather than through the setters, so Changed runs only once,
  // inside AddFieldDef.
  def->FName = std::u16string(aName);
  def->FDataType = aDataType;
  def->FSize = aSize;
  def->FAttributes = aRequired ? faRequired : 0;
  // Count already includes the new definition, so the number is its 1-based position; the third
  // definition added gets 3.
  def->FFieldNo = Count();
  return def;
}

void TFieldDefs::Delete(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) DatabaseError(SFieldIndexError, FDataSet);
  // The erased definition is destroyed, and any pointer still held to it dangles.
  FItems.erase(FItems.begin() + aIndex);
  Changed();
}

void TFieldDefs::Clear() {
  FItems.clear();
  Changed();
}

void TFieldDefs::Update() {
  // Updated is set only after the hook returns, so a hook that throws leaves the list still
  // needing an update. Changes the hook makes are also covered, because the flag is set after
  // them.
  if (FUpdated || !FUpdate) return;
  FUpdate(*this);
  FUpdated = true;
}

}  // namespace revurov
