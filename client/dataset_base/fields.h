// Fields of the dataset framework: the field base class, the list of a
// dataset's fields, and what a field needs of its dataset.
//
// Contract:
// - A field reads and writes its value through its dataset's
//   GetFieldData/SetFieldData, in the buffer format of its type
//   (field_classes.h gives each); a field without a dataset raises
//   SDataSetMissing on any access to its value.
// - The As... accessors of a class that cannot give a kind raise
//   SFieldAccessError naming the kind's type ("ftInteger"); text that does
//   not convert raises the kind's SInvalid...Value text; a value outside
//   MinValue/MaxValue (checked when either is not 0) raises
//   SFieldRangeError. Every error is an EDatabaseError.
// - Getters of a null field give 0, False, empty text or a Null variant.
// - While Validate runs the field's OnValidate handler, the field reads
//   the value being validated.
// - Names compare as the engine compares field names: A to Z without case.
// - Fields are components: their owner frees them; a freed field leaves
//   its dataset's list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/dataset_base/field_type.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/rtl_component.h"
#include "platform/rtl/variant.h"

namespace revurov::platform {
class TStream;
}

namespace revurov {

class TDataSet;
class TField;
class TFields;
class TVarRec;

using TBytes = std::vector<uint8_t>;

// What a field needs of its dataset; the framework's dataset implements it.
class TFieldDataAccess {
public:
  virtual TFields& GetFields() noexcept = 0;
  // The component that errors for the dataset name.
  virtual platform::TComponent* DataSetComponent() noexcept = 0;
  // The value of aField in the current record: false when it is null or
  // there is no record. With aBuffer, the value is written there in the
  // field's buffer format (DataSize bytes).
  virtual bool GetFieldData(TField& aField, void* aBuffer) = 0;
  // aBuffer in the field's buffer format; null makes the field null.
  virtual void SetFieldData(TField& aField, const void* aBuffer) = 0;
  virtual std::unique_ptr<platform::TStream> CreateBlobStream(TField& aField, TBlobStreamMode aMode) = 0;

protected:
  ~TFieldDataAccess() = default;
};

class TField : public platform::TComponent {
  REVUROV_COMPONENT_CLASS(TField, platform::TComponent)

  explicit TField(platform::TComponent* aOwner);
  ~TField() override;
  void BeforeDestruction() override;

  TFieldDataAccess* DataSet() const noexcept { return FDataSet; }
  // Leaves the old dataset's field list and joins the new one's (whose
  // names must stay unique).
  void SetDataSet(TFieldDataAccess* aDataSet);

  const std::u16string& FieldName() const noexcept { return FFieldName; }
  void SetFieldName(std::u16string aName);
  const std::u16string& DisplayLabel() const noexcept { return FDisplayLabel; }
  void SetDisplayLabel(std::u16string aLabel) { FDisplayLabel = std::move(aLabel); }
  // The label, else the field name.
  const std::u16string& DisplayName() const noexcept {
    return FDisplayLabel.empty() ? FFieldName : FDisplayLabel;
  }

  TFieldType DataType() const noexcept { return FDataType; }
  int32_t Size() const noexcept { return FSize; }
  // SInvalidFieldSize for a size the class does not take.
  void SetSize(int32_t aSize);
  // The bytes of the field's buffer format.
  virtual int32_t DataSize() const noexcept { return 0; }
  virtual bool IsBlob() const noexcept { return false; }

  int32_t FieldNo() const noexcept { return FFieldNo; }
  void SetFieldNo(int32_t aFieldNo) noexcept { FFieldNo = aFieldNo; }
  TFieldKind FieldKind() const noexcept { return FFieldKind; }
  void SetFieldKind(TFieldKind aKind) noexcept { FFieldKind = aKind; }
  bool Calculated() const noexcept { return FFieldKind == fkCalculated; }
  bool Lookup() const noexcept { return FFieldKind == fkLookup; }
  // Where the dataset keeps a calculated value.
  int32_t Offset() const noexcept { return FOffset; }
  void SetOffset(int32_t aOffset) noexcept { FOffset = aOffset; }

  // A lookup field: the value of LookupResultField in the record of
  // LookupDataSet whose LookupKeyFields hold this dataset's KeyFields
  // (";" lists of equal length).
  TDataSet* LookupDataSet() const noexcept { return FLookupDataSet; }
  void SetLookupDataSet(TDataSet* aDataSet) noexcept { FLookupDataSet = aDataSet; }
  const std::u16string& KeyFields() const noexcept { return FKeyFields; }
  void SetKeyFields(std::u16string aNames) { FKeyFields = std::move(aNames); }
  const std::u16string& LookupKeyFields() const noexcept { return FLookupKeyFields; }
  void SetLookupKeyFields(std::u16string aNames) { FLookupKeyFields = std::move(aNames); }
  const std::u16string& LookupResultField() const noexcept { return FLookupResultField; }
  void SetLookupResultField(std::u16string aName) { FLookupResultField = std::move(aName); }

  bool Required() const noexcept { return FRequired; }
  void SetRequired(bool aValue) noexcept { FRequired = aValue; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool aValue) noexcept { FReadOnly = aValue; }
  bool Visible() const noexcept { return FVisible; }
  void SetVisible(bool aValue) noexcept { FVisible = aValue; }
  // Whether text is translated between the client's and the storage's
  // code page; the string mapper reads it.
  bool Transliterate() const noexcept { return FTransliterate; }
  void SetTransliterate(bool aValue) noexcept { FTransliterate = aValue; }

  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;

  // ---- raw value ----
  bool GetData(void* aBuffer);
  void SetData(const void* aBuffer);
  bool IsNull();
  virtual void Clear();
  // Runs OnValidate with aBuffer as the field's value.
  void Validate(const void* aBuffer);
  void Change();
  // The dataset tells the field that it binds it to its data (or unbinds).
  virtual void Bind(bool aBinding);

  // ---- typed access ----
  virtual std::u16string AsString();
  virtual void SetAsString(std::u16string_view aValue);
  virtual std::u16string AsWideString() { return AsString(); }
  virtual void SetAsWideString(std::u16string_view aValue) { SetAsString(aValue); }
  // 8-bit text in the thread's ANSI code page.
  virtual std::string AsAnsiString();
  virtual void SetAsAnsiString(std::string_view aValue);
  virtual int32_t AsInteger();
  virtual void SetAsInteger(int32_t aValue);
  virtual int64_t AsLargeInt();
  virtual void SetAsLargeInt(int64_t aValue);
  virtual uint32_t AsLongWord();
  virtual void SetAsLongWord(uint32_t aValue);
  virtual double AsFloat();
  virtual void SetAsFloat(double aValue);
  virtual long double AsExtended() { return AsFloat(); }
  virtual void SetAsExtended(long double aValue);
  // Scaled by 10,000.
  virtual int64_t AsCurrency();
  virtual void SetAsCurrency(int64_t aValue);
  virtual bool AsBoolean();
  virtual void SetAsBoolean(bool aValue);
  virtual platform::TDateTime AsDateTime();
  virtual void SetAsDateTime(platform::TDateTime aValue);
  virtual platform::TBcd AsBCD();
  virtual void SetAsBCD(const platform::TBcd& aValue);
  virtual TBytes AsBytes();
  virtual void SetAsBytes(const TBytes& aValue);
  // A Null variant for a null field.
  virtual platform::TnxVariant AsVariant();
  platform::TnxVariant Value() { return AsVariant(); }
  // Null or Empty clear the field; any other value goes to SetVarValue.
  void SetValue(const platform::TnxVariant& aValue);
  // By the value's kind: integers as AsInteger or AsLargeInt, Boolean,
  // 8-bit and wide text, extended, currency, a variant as Value, nil
  // clears; any other kind raises SFieldValueError.
  void AssignValue(const TVarRec& aValue);

  // The errors of the field, for its subclasses and its dataset.
  [[noreturn]] void AccessError(TFieldType aAsType) const;
  [[noreturn]] void ValueError(const char16_t* aText, std::u16string_view aValue) const;
  [[noreturn]] void RangeError(std::u16string_view aValue, std::u16string_view aMin,
                               std::u16string_view aMax) const;

protected:
  void SetDataType(TFieldType aType) noexcept { FDataType = aType; }
  // Whether the class takes aSize (the base: 0 only).
  virtual bool ValidSize(int32_t aSize) const noexcept { return aSize == 0; }
  void SetSizeUnchecked(int32_t aSize) noexcept { FSize = aSize; }
  // A value that is neither Null nor Empty.
  virtual void SetVarValue(const platform::TnxVariant& aValue);

private:
  friend class TFields;

  TFieldDataAccess* FDataSet = nullptr;
  std::u16string FFieldName;
  std::u16string FDisplayLabel;
  TFieldType FDataType = ftUnknown;
  int32_t FSize = 0;
  int32_t FFieldNo = 0;
  TFieldKind FFieldKind = fkData;
  int32_t FOffset = 0;
  TDataSet* FLookupDataSet = nullptr;
  std::u16string FKeyFields;
  std::u16string FLookupKeyFields;
  std::u16string FLookupResultField;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FVisible = true;
  bool FTransliterate = false;
  // While validating: the buffer being validated.
  const void* FValidateBuffer = nullptr;
  bool FValidating = false;
};

// The fields of a dataset in order, found by name through a hash.
class TFields {
public:
  // aDataSet: the component errors name; may be null.
  explicit TFields(platform::TComponent* aDataSet = nullptr) : FDataSet(aDataSet) {}
  ~TFields();
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int Count() const noexcept { return static_cast<int>(FList.size()); }
  // SFieldIndexError outside 0 ... Count - 1.
  TField* Fields(int aIndex) const;
  int IndexOf(const TField* aField) const noexcept;
  // Null when there is none.
  TField* FindField(std::u16string_view aName) const;
  // SFieldNotFound when there is none.
  TField* FieldByName(std::u16string_view aName) const;
  // The field of engine field number aFieldNo; null when there is none.
  TField* FieldByNumber(int32_t aFieldNo) const;
  // SFieldNameMissing for an empty name, SDuplicateFieldName for a taken one.
  void CheckFieldName(std::u16string_view aName) const;
  std::vector<std::u16string> GetFieldNames() const;

  // Adds a field (its name checked); the field does not learn of it.
  void Add(TField* aField);
  void Remove(TField* aField) noexcept;
  // Frees every field.
  void Clear();

private:
  friend class TField;
  void Renamed(TField* aField, std::u16string_view aOldName);
  static std::u16string Key(std::u16string_view aName);

  platform::TComponent* FDataSet = nullptr;
  std::vector<TField*> FList;  // not owned: the fields' owners free them
  std::unordered_map<std::u16string, TField*> FByName;
};

}  // namespace revurov
