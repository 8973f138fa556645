// The framework's field classes, one per field type the field mappers give
// a dataset, with the variant, var-bytes, unsigned auto-increment and blob
// fields.
//
// Buffer formats (what GetFieldData and SetFieldData exchange), little-endian:
//   ftString, ftFixedChar, ftGuid   8-bit text, zero-terminated, Size + 1 bytes
//   ftWideString                    UTF-16, zero-terminated, (Size + 1) x 2 bytes
//   ftShortint, ftByte              1 byte;  ftSmallint, ftWord 2 bytes
//   ftInteger, ftLongWord, ftAutoInc 4 bytes; ftLargeint 8 bytes
//   ftBoolean                       16 bits, True $FFFF (any non-zero reads True)
//   ftFloat, ftCurrency             8-byte double (currency as its value)
//   ftExtended                      10-byte extended
//   ftBCD, ftFMTBcd                 the 34-byte BCD record
//   ftDate                          32-bit day number, 0001-01-01 is day 1
//   ftTime                          32-bit milliseconds of the day
//   ftDateTime                      double of milliseconds (day x 86,400,000 + ms)
//   ftBytes                         Size bytes
//   ftVarBytes                      16-bit length, then Size bytes
//   ftVariant                       a platform::TnxVariant object (assigned, not copied bytewise)
//   blob types                      no buffer: the value is read and written through blob streams
// Stored bytes are untrusted: a text without terminator ends at Size, a
// var-bytes length beyond Size reads Size bytes, a date or time outside the
// calendar raises SInvalidTimeStamp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/dataset_base/fields.h"
#include "platform/guid.h"

namespace revurov {

// The class the framework makes for a field type; null for a type without
// one (object, array, reference, dataset and interface types among them).
const platform::TComponentClass* DefaultFieldClass(TFieldType aType) noexcept;

class TStringField : public TField {
  REVUROV_COMPONENT_CLASS(TStringField, TField)
  explicit TStringField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return Size() + 1; }
  // ftFixedChar: text of a fixed length.
  bool FixedChar() const noexcept { return DataType() == ftFixedChar; }
  void SetFixedChar(bool aValue) noexcept { SetDataType(aValue ? ftFixedChar : ftString); }

  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  bool AsBoolean() override;
  void SetAsBoolean(bool aValue) override;
  platform::TDateTime AsDateTime() override;
  void SetAsDateTime(platform::TDateTime aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize < 0xFFFF; }
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

class TWideStringField : public TStringField {
  REVUROV_COMPONENT_CLASS(TWideStringField, TStringField)
  explicit TWideStringField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return (Size() + 1) * 2; }
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize < 0x7FFF; }
};

class TGuidField : public TStringField {
  REVUROV_COMPONENT_CLASS(TGuidField, TStringField)
  explicit TGuidField(platform::TComponent* aOwner);
  // EConvertError for text that is no GUID; a null field gives the zero GUID.
  platform::TGUID AsGuid();
  void SetAsGuid(const platform::TGUID& aValue);

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize == 38; }
};

class TNumericField : public TField {
  REVUROV_COMPONENT_CLASS(TNumericField, TField)
  explicit TNumericField(platform::TComponent* aOwner);

protected:
  // For the integer fields: blank text clears, other text is parsed
  // (SInvalidIntegerValue) and set through SetAsLargeInt, as is a variant
  // of any kind but text.
  void SetIntegerText(std::u16string_view aValue);
  void SetIntegerVariant(const platform::TnxVariant& aValue);
};

// ftInteger; its subclasses keep narrower ranges in fewer bytes.
class TIntegerField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TIntegerField, TNumericField)
  explicit TIntegerField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override;
  int32_t MinValue() const noexcept { return FMinValue; }
  void SetMinValue(int32_t aValue) noexcept { FMinValue = aValue; }
  int32_t MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(int32_t aValue) noexcept { FMaxValue = aValue; }

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  uint32_t AsLongWord() override;
  void SetAsLongWord(uint32_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;
  // The type's own range, then MinValue/MaxValue when either is set.
  void CheckRange(int64_t aValue) const;

  int32_t FMinRange = INT32_MIN;
  int32_t FMaxRange = INT32_MAX;

private:
  int32_t FMinValue = 0;
  int32_t FMaxValue = 0;
};

class TSmallintField : public TIntegerField {
  REVUROV_COMPONENT_CLASS(TSmallintField, TIntegerField)
  explicit TSmallintField(platform::TComponent* aOwner);
};

class TShortintField : public TIntegerField {
  REVUROV_COMPONENT_CLASS(TShortintField, TIntegerField)
  explicit TShortintField(platform::TComponent* aOwner);
};

class TByteField : public TIntegerField {
  REVUROV_COMPONENT_CLASS(TByteField, TIntegerField)
  explicit TByteField(platform::TComponent* aOwner);
};

class TWordField : public TIntegerField {
  REVUROV_COMPONENT_CLASS(TWordField, TIntegerField)
  explicit TWordField(platform::TComponent* aOwner);
};

// Unsigned 32 bits: 0 ... 4294967295.
class TLongWordField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TLongWordField, TNumericField)
  explicit TLongWordField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 4; }
  uint32_t MinValue() const noexcept { return FMinValue; }
  void SetMinValue(uint32_t aValue) noexcept { FMinValue = aValue; }
  uint32_t MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(uint32_t aValue) noexcept { FMaxValue = aValue; }

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  uint32_t AsLongWord() override;
  void SetAsLongWord(uint32_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  uint32_t FMinValue = 0;
  uint32_t FMaxValue = 0;
};

// The engine's auto-increment values are unsigned 32-bit.
class TAutoIncField : public TLongWordField {
  REVUROV_COMPONENT_CLASS(TAutoIncField, TLongWordField)
  explicit TAutoIncField(platform::TComponent* aOwner);
};

class TLargeintField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TLargeintField, TNumericField)
  explicit TLargeintField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 8; }
  int64_t MinValue() const noexcept { return FMinValue; }
  void SetMinValue(int64_t aValue) noexcept { FMinValue = aValue; }
  int64_t MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(int64_t aValue) noexcept { FMaxValue = aValue; }

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  uint32_t AsLongWord() override;
  void SetAsLongWord(uint32_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  int64_t FMinValue = 0;
  int64_t FMaxValue = 0;
};

class TFloatField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TFloatField, TNumericField)
  explicit TFloatField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 8; }
  double MinValue() const noexcept { return FMinValue; }
  void SetMinValue(double aValue) noexcept { FMinValue = aValue; }
  double MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(double aValue) noexcept { FMaxValue = aValue; }
  // Significant digits of the text form, 2 to 15 (out of range: 15).
  int32_t Precision() const noexcept { return FPrecision; }
  void SetPrecision(int32_t aValue) noexcept { FPrecision = (aValue < 2 || aValue > 15) ? 15 : aValue; }

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  int64_t AsCurrency() override;
  void SetAsCurrency(int64_t aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  double FMinValue = 0;
  double FMaxValue = 0;
  int32_t FPrecision = 15;
};

// A currency value kept as a double.
class TCurrencyField : public TFloatField {
  REVUROV_COMPONENT_CLASS(TCurrencyField, TFloatField)
  explicit TCurrencyField(platform::TComponent* aOwner);
  platform::TnxVariant AsVariant() override;
};

class TExtendedField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TExtendedField, TNumericField)
  explicit TExtendedField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 10; }
  long double MinValue() const noexcept { return FMinValue; }
  void SetMinValue(long double aValue) noexcept { FMinValue = aValue; }
  long double MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(long double aValue) noexcept { FMaxValue = aValue; }

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  double AsFloat() override { return static_cast<double>(AsExtended()); }
  void SetAsFloat(double aValue) override { SetAsExtended(aValue); }
  long double AsExtended() override;
  void SetAsExtended(long double aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override { SetAsExtended(aValue); }
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override { SetAsExtended(static_cast<long double>(aValue)); }
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  long double FMinValue = 0;
  long double FMaxValue = 0;
};

class TBooleanField : public TField {
  REVUROV_COMPONENT_CLASS(TBooleanField, TField)
  explicit TBooleanField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 2; }
  bool AsBoolean() override;
  void SetAsBoolean(bool aValue) override;
  // STextTrue or STextFalse; empty when null.
  std::u16string AsString() override;
  // A leading part of STextTrue or STextFalse, without case; empty clears.
  void SetAsString(std::u16string_view aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

// ftDateTime; TDateField and TTimeField keep the date or the time alone.
class TDateTimeField : public TField {
  REVUROV_COMPONENT_CLASS(TDateTimeField, TField)
  explicit TDateTimeField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return DataType() == ftDateTime ? 8 : 4; }
  platform::TDateTime AsDateTime() override;
  void SetAsDateTime(platform::TDateTime aValue) override;
  double AsFloat() override { return AsDateTime(); }
  void SetAsFloat(double aValue) override { SetAsDateTime(aValue); }
  // The global format settings' short date and long time.
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

class TDateField : public TDateTimeField {
  REVUROV_COMPONENT_CLASS(TDateField, TDateTimeField)
  explicit TDateField(platform::TComponent* aOwner);
};

class TTimeField : public TDateTimeField {
  REVUROV_COMPONENT_CLASS(TTimeField, TDateTimeField)
  explicit TTimeField(platform::TComponent* aOwner);
};

// ftBCD: a currency value in the BCD buffer; Size holds the decimals.
class TBCDField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TBCDField, TNumericField)
  explicit TBCDField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 34; }
  int32_t Precision() const noexcept { return FPrecision; }
  void SetPrecision(int32_t aValue) noexcept { FPrecision = aValue; }
  // Scaled by 10,000; both 0: no check.
  int64_t MinValue() const noexcept { return FMinValue; }
  void SetMinValue(int64_t aValue) noexcept { FMinValue = aValue; }
  int64_t MaxValue() const noexcept { return FMaxValue; }
  void SetMaxValue(int64_t aValue) noexcept { FMaxValue = aValue; }

  int64_t AsCurrency() override;
  void SetAsCurrency(int64_t aValue) override;
  platform::TBcd AsBCD() override;
  void SetAsBCD(const platform::TBcd& aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize <= 32; }
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  int32_t FPrecision = 0;
  int64_t FMinValue = 0;
  int64_t FMaxValue = 0;
};

// ftFMTBcd: the BCD value itself; Size holds the decimals.
class TFMTBCDField : public TNumericField {
  REVUROV_COMPONENT_CLASS(TFMTBCDField, TNumericField)
  explicit TFMTBCDField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return 34; }
  int32_t Precision() const noexcept { return FPrecision; }
  void SetPrecision(int32_t aValue) noexcept { FPrecision = aValue; }

  platform::TBcd AsBCD() override;
  void SetAsBCD(const platform::TBcd& aValue) override;
  int64_t AsCurrency() override;
  void SetAsCurrency(int64_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize <= 64; }
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  int32_t FPrecision = 0;
};

class TBinaryField : public TField {
  REVUROV_COMPONENT_CLASS(TBinaryField, TField)
  explicit TBinaryField(platform::TComponent* aOwner);
  // The bytes widened one to one (each byte one character).
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;
  // A byte array variant.
  platform::TnxVariant AsVariant() override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize < 0xFFFF; }
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

// Size bytes; a shorter value is padded with zeros, a longer one cut.
class TBytesField : public TBinaryField {
  REVUROV_COMPONENT_CLASS(TBytesField, TBinaryField)
  explicit TBytesField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return Size(); }
  TBytes AsBytes() override;
  void SetAsBytes(const TBytes& aValue) override;
};

// Up to Size bytes behind their 16-bit length.
class TVarBytesField : public TBinaryField {
  REVUROV_COMPONENT_CLASS(TVarBytesField, TBinaryField)
  explicit TVarBytesField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return Size() + 2; }
  TBytes AsBytes() override;
  void SetAsBytes(const TBytes& aValue) override;

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0 && aSize < 0xFFFE; }
};

class TVariantField : public TField {
  REVUROV_COMPONENT_CLASS(TVariantField, TField)
  explicit TVariantField(platform::TComponent* aOwner);
  int32_t DataSize() const noexcept override { return static_cast<int32_t>(sizeof(platform::TnxVariant)); }
  platform::TnxVariant AsVariant() override;
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  int32_t AsInteger() override;
  void SetAsInteger(int32_t aValue) override;
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t aValue) override;
  double AsFloat() override;
  void SetAsFloat(double aValue) override;
  bool AsBoolean() override;
  void SetAsBoolean(bool aValue) override;
  int64_t AsCurrency() override;
  void SetAsCurrency(int64_t aValue) override;
  platform::TDateTime AsDateTime() override;
  void SetAsDateTime(platform::TDateTime aValue) override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

// Blob fields hold no bytes in the record buffer: their value is read and
// written whole through the dataset's blob streams.
class TBlobField : public TField {
  REVUROV_COMPONENT_CLASS(TBlobField, TField)
  explicit TBlobField(platform::TComponent* aOwner);
  bool IsBlob() const noexcept override { return true; }
  TFieldType BlobType() const noexcept { return DataType(); }
  // One of the blob types (ftBlob, ftMemo, ftGraphic ... ftWideMemo);
  // SFieldValueError for any other.
  void SetBlobType(TFieldType aType);
  TBytes AsBytes() override;
  void SetAsBytes(const TBytes& aValue) override;
  // The bytes as they are.
  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;
  // The bytes in the thread's ANSI code page.
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  // Bytes as a byte array variant; text blobs as a string variant.
  platform::TnxVariant AsVariant() override;
  // Written through a stream since the edit began.
  bool Modified() const noexcept { return FModified; }
  void SetModified(bool aValue) noexcept { FModified = aValue; }

protected:
  bool ValidSize(int32_t aSize) const noexcept override { return aSize >= 0; }
  bool FModified = false;
  void SetVarValue(const platform::TnxVariant& aValue) override;
};

class TMemoField : public TBlobField {
  REVUROV_COMPONENT_CLASS(TMemoField, TBlobField)
  explicit TMemoField(platform::TComponent* aOwner);
};

// UTF-16 text; an odd last byte is not read.
class TWideMemoField : public TBlobField {
  REVUROV_COMPONENT_CLASS(TWideMemoField, TBlobField)
  explicit TWideMemoField(platform::TComponent* aOwner);
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;
};

class TGraphicField : public TBlobField {
  REVUROV_COMPONENT_CLASS(TGraphicField, TBlobField)
  explicit TGraphicField(platform::TComponent* aOwner);
};

}  // namespace revurov
