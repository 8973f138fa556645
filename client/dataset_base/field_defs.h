// Field definitions: what a dataset's fields are to be, before the fields
// exist (the engine's fields described through the field mappers, or a new
// table's fields).
//
// Contract:
// - Names are unique without regard to A to Z case: Add and AddFieldDef
//   refuse an empty name (SFieldNameMissing) and a taken one
//   (SDuplicateFieldName); Find raises SFieldNotFound.
// - Size and Precision keep what the definition says; for ftBCD and
//   ftFMTBcd Size holds the decimals and Precision the digits.
// - Update asks the dataset to fill the list (the hook given at
//   construction) unless it is up to date; any change clears Updated.
// - CreateField makes the field class of the type (SUnknownFieldType for a
//   type without one, the type named as "ftADT") and joins it to the
//   dataset given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/field_type.h"

namespace revurov {

namespace platform {
class TComponent;
struct TComponentClass;
}

class TField;
class TFieldDataAccess;
class TFieldDefs;

class TFieldDef {
public:
  explicit TFieldDef(TFieldDefs* aCollection) : FCollection(aCollection) {}

  TFieldDefs* Collection() const noexcept { return FCollection; }
  const std::u16string& Name() const noexcept { return FName; }
  // SDuplicateFieldName when another definition has the name.
  void SetName(std::u16string aName);
  const std::u16string& DisplayName() const noexcept { return FDisplayName.empty() ? FName : FDisplayName; }
  void SetDisplayName(std::u16string aName) { FDisplayName = std::move(aName); }
  TFieldType DataType() const noexcept { return FDataType; }
  void SetDataType(TFieldType aType);
  int32_t Size() const noexcept { return FSize; }
  void SetSize(int32_t aSize);
  int32_t Precision() const noexcept { return FPrecision; }
  void SetPrecision(int32_t aPrecision);
  TFieldAttributes Attributes() const noexcept { return FAttributes; }
  void SetAttributes(TFieldAttributes aAttributes);
  bool Required() const noexcept { return (FAttributes & faRequired) != 0; }
  void SetRequired(bool aValue);
  // The engine field number, 1-based; 0 for none.
  int32_t FieldNo() const noexcept { return FFieldNo; }
  void SetFieldNo(int32_t aFieldNo) noexcept { FFieldNo = aFieldNo; }
  bool InternalCalcField() const noexcept { return FInternalCalcField; }
  void SetInternalCalcField(bool aValue);

  // A new field of the type's class (or of aClass, a field class) under
  // aOwner, named, sized and flagged as defined, joined to aDataSet (when
  // given).
  TField* CreateField(platform::TComponent* aOwner, TFieldDataAccess* aDataSet = nullptr,
                      const platform::TComponentClass* aClass = nullptr) const;

private:
  friend class TFieldDefs;
  void Changed();

  TFieldDefs* FCollection = nullptr;
  std::u16string FName;
  std::u16string FDisplayName;
  TFieldType FDataType = ftUnknown;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  TFieldAttributes FAttributes = 0;
  int32_t FFieldNo = 0;
  bool FInternalCalcField = false;
};

class TFieldDefs {
public:
  // aDataSet: the component errors name; aUpdate fills the list for Update.
  explicit TFieldDefs(platform::TComponent* aDataSet = nullptr, std::function<void(TFieldDefs&)> aUpdate = {});
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  // SFieldIndexError outside 0 ... Count - 1.
  TFieldDef* Items(int aIndex) const;
  int IndexOf(std::u16string_view aName) const noexcept;
  TFieldDef* Find(std::u16string_view aName) const;
  std::vector<std::u16string> GetItemNames() const;

  // An empty definition at the end (no name yet).
  TFieldDef* AddFieldDef();
  TFieldDef* Add(std::u16string_view aName, TFieldType aDataType, int32_t aSize = 0, bool aRequired = false);
  void Delete(int aIndex);
  void Clear();

  // Calls for the list to be filled, unless Updated.
  void Update();
  bool Updated() const noexcept { return FUpdated; }
  void SetUpdated(bool aValue) noexcept { FUpdated = aValue; }
  void BeginUpdate() noexcept { ++FUpdateCount; }
  void EndUpdate() noexcept {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  bool Updating() const noexcept { return FUpdateCount > 0; }

  platform::TComponent* DataSet() const noexcept { return FDataSet; }

private:
  friend class TFieldDef;
  void Changed() noexcept { FUpdated = false; }

  platform::TComponent* FDataSet = nullptr;
  std::function<void(TFieldDefs&)> FUpdate;
  std::vector<std::unique_ptr<TFieldDef>> FItems;
  bool FUpdated = false;
  int FUpdateCount = 0;
};

}  // namespace revurov
