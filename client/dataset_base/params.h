// Parameter lists of statements: name, data type, kind, bound flag and a
// value, with the value's bytes in the layout a field of the same type
// keeps in its record buffer.
//
// Contract:
// - Setting a value through an As... setter also sets the data type that
//   setter stands for and marks the parameter bound; a null value reads as
//   0, "" or False.
// - Data: ftString, ftFixedChar, ftMemo zero-terminated 8-bit text in the
//   thread's ANSI code page; ftWideString, ftFixedWideChar, ftWideMemo
//   zero-terminated UTF-16; ftShortint, ftByte 1 byte; ftSmallint, ftWord
//   2; ftInteger, ftAutoInc, ftLongWord 4; ftLargeint 8; ftBoolean 2
//   (non-zero is True); ftFloat, ftCurrency 8-byte float; ftSingle 4;
//   ftDate days and ftTime milliseconds as 32 bits; ftDateTime, ftTimeStamp
//   milliseconds as an 8-byte float; ftBytes, ftBlob, ftGraphic the bytes
//   as they are. Data size 0 for a null value; GetData and SetData of any
//   other type raise EDatabaseError.
// - TParams::ParamByName raises EDatabaseError where FindParam answers
//   null. Names compare without regard to letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/field_type.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/variant.h"

namespace revurov {

class TField;

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
public:
  TParam() = default;
  TParam(std::u16string aName, TFieldType aDataType, TParamType aParamType)
      : FName(std::move(aName)), FDataType(aDataType), FParamType(aParamType) {}

  const std::u16string& Name() const noexcept { return FName; }
  void SetName(std::u16string aValue) { FName = std::move(aValue); }
  TFieldType DataType() const noexcept { return FDataType; }
  // A value of another kind is converted to the type.
  void SetDataType(TFieldType aValue);
  TParamType ParamType() const noexcept { return FParamType; }
  void SetParamType(TParamType aValue) noexcept { FParamType = aValue; }
  bool Bound() const noexcept { return FBound; }
  void SetBound(bool aValue) noexcept { FBound = aValue; }
  int32_t Size() const noexcept { return FSize; }
  void SetSize(int32_t aValue) noexcept { FSize = aValue; }
  int32_t Precision() const noexcept { return FPrecision; }
  void SetPrecision(int32_t aValue) noexcept { FPrecision = aValue; }
  int32_t NumericScale() const noexcept { return FNumericScale; }
  void SetNumericScale(int32_t aValue) noexcept { FNumericScale = aValue; }

  const platform::TnxVariant& Value() const noexcept { return FValue; }
  // With an unknown data type the value's kind chooses one.
  void SetValue(platform::TnxVariant aValue);
  bool IsNull() const noexcept { return FValue.IsNull() || FValue.IsEmpty(); }
  void Clear();

  int32_t AsInteger() const;
  void SetAsInteger(int32_t aValue);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t aValue);
  double AsFloat() const;
  void SetAsFloat(double aValue);
  bool AsBoolean() const;
  void SetAsBoolean(bool aValue);
  std::u16string AsString() const;
  void SetAsString(std::u16string aValue);
  void SetAsWideString(std::u16string aValue);
  platform::TDateTime AsDateTime() const;
  void SetAsDateTime(platform::TDateTime aValue);
  void SetAsDate(platform::TDateTime aValue);
  void SetAsTime(platform::TDateTime aValue);

  int32_t GetDataSize() const;
  // aBuffer holds GetDataSize bytes.
  void GetData(void* aBuffer) const;
  // Reads a value of the data type from a buffer of its layout; aBuffer
  // null makes the value null.
  void SetData(const void* aBuffer, int32_t aSize);

  // Name, data type, size and value of the field; bound.
  void AssignField(TField& aField);
  // Everything but the name.
  void AssignValue(const TParam& aSource);

private:
  void Set(TFieldType aType, platform::TnxVariant aValue);
  [[noreturn]] void Unsupported() const;

  std::u16string FName;
  TFieldType FDataType = ftUnknown;
  TParamType FParamType = ptUnknown;
  bool FBound = false;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  int32_t FNumericScale = 0;
  platform::TnxVariant FValue = platform::TnxVariant::Null();
};

class TParams {
public:
  TParams() = default;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  int32_t Count() const noexcept { return int32_t(FItems.size()); }
  TParam& Items(int32_t aIndex);
  TParam& CreateParam(TFieldType aDataType, std::u16string aName, TParamType aParamType);
  void Clear() noexcept { FItems.clear(); }
  TParam* FindParam(std::u16string_view aName);
  TParam& ParamByName(std::u16string_view aName);
  // Each parameter of aSource that has a namesake here gives it its value.
  void AssignValues(const TParams& aSource);
  // A copy of every parameter.
  void Assign(const TParams& aSource);

private:
  std::vector<std::unique_ptr<TParam>> FItems;  // stable addresses
};

}  // namespace revurov
