/*
 * Moves a parameter's variant value into and out of byte buffers laid out by its field type.
 * LayoutOf maps each type to one layout. GetDataSize gives the number of bytes GetData writes, and
 * SetData reads such bytes back and marks the parameter bound. Text passes through the thread's
 * ANSI code page or stays UTF-16. Date and time values become day and millisecond counts through
 * DateTimeToTimeStamp, and SetData checks those counts before turning them back with DateTimeOf.
 * TParams owns its parameters and finds them by name without regard to letter case.
 */
#include "client/dataset_base/params.h"

#include <cmath>
#include <cstring>

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/fields.h"
#include "lowlevel/strings/utils_locale.h"
#include "platform/code_page.h"
#include "platform/locale_text.h"
#include "platform/rtl/date_time.h"

namespace revurov {

using platform::TnxVariant;

namespace {

// The byte form a type's value takes. None marks types with no layout, which GetDataSize, GetData
// and SetData refuse through Unsupported.
enum class Layout { Ansi, Wide, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, Bool, Float, Single, Date, Time,
                    Stamp, Bytes, None };

Layout LayoutOf(TFieldType aType) {
  switch (aType) {
    case ftString: case ftFixedChar: case ftMemo: return Layout::Ansi;
    case ftWideString: case ftFixedWideChar: case ftWideMemo: return Layout::Wide;
    case ftShortint: return Layout::Int8;
    case ftByte: return Layout::UInt8;
    case ftSmallint: return Layout::Int16;
    case ftWord: return Layout::UInt16;
    case ftInteger: case ftAutoInc: return Layout::Int32;
    case ftLongWord: return Layout::UInt32;
    case ftLargeint: return Layout::Int64;
    case ftBoolean: return Layout::Bool;
    case ftFloat: case ftCurrency: return Layout::Float;
    case ftSingle: return Layout::Single;
    case ftDate: return Layout::Date;
    case ftTime: return Layout::Time;
    case ftDateTime: case ftTimeStamp: return Layout::Stamp;
    case ftBytes: case ftBlob: case ftGraphic: return Layout::Bytes;
    default: return Layout::None;
  }
}

// A result of 0 means variable size (text and bytes); for those, SetData accepts any non-negative
// size.
int32_t FixedSize(Layout aLayout) {
  switch (aLayout) {
    case Layout::Int8: case Layout::UInt8: return 1;
    case Layout::Int16: case Layout::UInt16: case Layout::Bool: return 2;
    case Layout::Int32: case Layout::UInt32: case Layout::Single: case Layout::Date: case Layout::Time: return 4;
    case Layout::Int64: case Layout::Float: case Layout::Stamp: return 8;
    default: return 0;
  }
}

// Day 1 is 0001-01-01, as in record buffers.
constexpr int32_t kParamsMaxDay = 3652059;
// The day count is shifted by DateDelta into TDateTime days. For a negative day value the fraction
// is subtracted, so the time of day still lies away from zero. For example, one day before
// DateDelta with 43,200,000 ms gives -1 - 0.5 = -1.5.
platform::TDateTime DateTimeOf(int32_t aDay, int32_t aMs) {
  const double days = double(aDay - platform::DateDelta);
  const double fraction = double(aMs) / platform::MSecsPerDay;
  return days < 0 ? days - fraction : days + fraction;
}

std::string Ansi(const std::u16string& aText) {
  return platform::UnicodeToCodePageLossy(aText, uint32_t(nxThreadAnsiCodePage()));
}

// The 0x0FFF mask drops the variant's flag bits and keeps its base type. An array gives one byte
// per element, keeping the low 8 bits of its integer. An ANSI string variant gives its bytes
// unchanged. Any other value is converted through its text in the ANSI code page.
std::string BytesOf(const TnxVariant& aValue) {
  const platform::TVarType t = aValue.VarType() & 0x0FFF;
  if (aValue.IsArray()) {
    std::string bytes;
    for (size_t i = 0; i < aValue.VarArrayElementCount(); ++i) bytes.push_back(char(aValue.ElementAt(i).AsInt64()));
    return bytes;
  }
  if (t == platform::varString) return aValue.AnsiBytes();
  return Ansi(aValue.AsString());
}

}  // namespace

void TParam::Unsupported() const {
  DatabaseErrorFmt(SParamTypeUnsupported, {FName, FieldTypeName(FDataType)});
}

// Shared by the As... setters, so the type, the value and the bound flag change together.
void TParam::Set(TFieldType aType, TnxVariant aValue) {
  FDataType = aType;
  FValue = std::move(aValue);
  FBound = true;
}

// A null value stays null under the new type. Every integer layout holds an Int64 variant;
// narrowing to the type's width happens only in GetData. Bytes and types without a layout keep the
// value unchanged.
void TParam::SetDataType(TFieldType aValue) {
  if (aValue == FDataType) return;
  FDataType = aValue;
  if (IsNull()) return;
  // Converted through the layout, so that a later GetData reads the value
  // the type can hold.
  switch (LayoutOf(aValue)) {
    case Layout::Ansi: case Layout::Wide: FValue = TnxVariant::FromString(FValue.AsString()); break;
    case Layout::Int8: case Layout::UInt8: case Layout::Int16: case Layout::UInt16: case Layout::Int32:
    case Layout::UInt32: case Layout::Int64:
      FValue = TnxVariant::FromInt64(FValue.AsInt64());
      break;
    case Layout::Bool: FValue = TnxVariant::FromBoolean(FValue.AsBoolean()); break;
    case Layout::Float: case Layout::Single: FValue = TnxVariant::FromDouble(FValue.AsDouble()); break;
    case Layout::Date: case Layout::Time: case Layout::Stamp: FValue = TnxVariant::FromDate(FValue.AsDouble()); break;
    default: break;
  }
}

void TParam::SetValue(TnxVariant aValue) {
  // A type is inferred only while it is unknown; a set type is kept even when the value's kind
  // differs. For example, varByte gives ftInteger, while varLongWord gives ftLargeint because its
  // values can exceed 32 bits. Kinds that are not listed leave ftUnknown, so a later GetData
  // raises.
  if (FDataType == ftUnknown) {
    switch (aValue.VarType() & 0x0FFF) {
      case platform::varSmallint: case platform::varShortInt: case platform::varByte: case platform::varWord:
      case platform::varInteger:
        FDataType = ftInteger;
        break;
      case platform::varLongWord: case platform::varInt64: case platform::varUInt64: FDataType = ftLargeint; break;
      case platform::varSingle: case platform::varDouble: FDataType = ftFloat; break;
      case platform::varCurrency: FDataType = ftCurrency; break;
      case platform::varDate: FDataType = ftDateTime; break;
      case platform::varBoolean: FDataType = ftBoolean; break;
      case platform::varString: FDataType = ftString; break;
      case platform::varUString: case platform::varOleStr: FDataType = ftWideString; break;
      default: break;
    }
  }
  FValue = std::move(aValue);
  FBound = true;
}

// Only the value is reset; the data type and the bound flag stay as they were.
void TParam::Clear() { FValue = TnxVariant::Null(); }

// A null value reads as 0. AsInteger keeps only the low 32 bits of the 64-bit value.
int32_t TParam::AsInteger() const { return IsNull() ? 0 : int32_t(FValue.AsInt64()); }
void TParam::SetAsInteger(int32_t aValue) { Set(ftInteger, TnxVariant::FromInteger(aValue)); }
int64_t TParam::AsLargeInt() const { return IsNull() ? 0 : FValue.AsInt64(); }
void TParam::SetAsLargeInt(int64_t aValue) { Set(ftLargeint, TnxVariant::FromInt64(aValue)); }
double TParam::AsFloat() const { return IsNull() ? 0 : FValue.AsDouble(); }
void TParam::SetAsFloat(double aValue) { Set(ftFloat, TnxVariant::FromDouble(aValue)); }
bool TParam::AsBoolean() const { return !IsNull() && FValue.AsBoolean(); }
void TParam::SetAsBoolean(bool aValue) { Set(ftBoolean, TnxVariant::FromBoolean(aValue)); }
std::u16string TParam::AsString() const { return IsNull() ? std::u16string() : FValue.AsString(); }
void TParam::SetAsString(std::u16string aValue) { Set(ftString, TnxVariant::FromString(std::move(aValue))); }
void TParam::SetAsWideString(std::u16string aValue) { Set(ftWideString, TnxVariant::FromString(std::move(aValue))); }
platform::TDateTime TParam::AsDateTime() const { return IsNull() ? 0 : FValue.AsDouble(); }
void TParam::SetAsDateTime(platform::TDateTime aValue) { Set(ftDateTime, TnxVariant::FromDate(aValue)); }
void TParam::SetAsDate(platform::TDateTime aValue) { Set(ftDate, TnxVariant::FromDate(aValue)); }
void TParam::SetAsTime(platform::TDateTime aValue) { Set(ftTime, TnxVariant::FromDate(aValue)); }

// The type is checked before null, so an unsupported type raises even when there is no value. Text
// sizes include the terminating zero: "abc" gives 4 bytes as ANSI and (3 + 1) * 2 = 8 as UTF-16.
int32_t TParam::GetDataSize() const {
  const Layout layout = LayoutOf(FDataType);
  if (layout == Layout::None) Unsupported();
  if (IsNull()) return 0;
  switch (layout) {
    case Layout::Ansi: return int32_t(Ansi(FValue.AsString()).size() + 1);
    case Layout::Wide: return int32_t((FValue.AsString().size() + 1) * 2);
    case Layout::Bytes: return int32_t(BytesOf(FValue).size());
    default: return FixedSize(layout);
  }
}

void TParam::GetData(void* aBuffer) const {
  const Layout layout = LayoutOf(FDataType);
  if (layout == Layout::None) Unsupported();
  if (IsNull()) return;
  // memcpy copies the value's own bytes, so the buffer need not be aligned for the type.
  auto put = [aBuffer](const auto& aValue) { std::memcpy(aBuffer, &aValue, sizeof aValue); };
  switch (layout) {
    case Layout::Ansi: {
      const std::string s = Ansi(FValue.AsString());
      std::memcpy(aBuffer, s.c_str(), s.size() + 1);
      return;
    }
    case Layout::Wide: {
      const std::u16string s = FValue.AsString();
      std::memcpy(aBuffer, s.c_str(), (s.size() + 1) * 2);
      return;
    }
    case Layout::Bytes: {
      const std::string b = BytesOf(FValue);
      std::memcpy(aBuffer, b.data(), b.size());
      return;
    }
    // Each integer layout casts the Int64 to its width and keeps the low bits.
    case Layout::Int8: return put(int8_t(FValue.AsInt64()));
    case Layout::UInt8: return put(uint8_t(FValue.AsInt64()));
    case Layout::Int16: return put(int16_t(FValue.AsInt64()));
    case Layout::UInt16: return put(uint16_t(FValue.AsInt64()));
    case Layout::Int32: return put(int32_t(FValue.AsInt64()));
    case Layout::UInt32: return put(uint32_t(FValue.AsInt64()));
    case Layout::Int64: return put(FValue.AsInt64());
    case Layout::Bool: return put(uint16_t(FValue.AsBoolean() ? 1 : 0));
    case Layout::Float: return put(FValue.AsDouble());
    case Layout::Single: return put(float(FValue.AsDouble()));
    // DateTimeToTimeStamp splits the value into a day number and milliseconds of the day.
    // ftDateTime and ftTimeStamp store Date * MSecsPerDay + Time as a double. For example, day 2
    // at 1000 ms gives 172,801,000.
    default: {
      const platform::TTimeStamp ts = platform::DateTimeToTimeStamp(FValue.AsDouble());
      if (layout == Layout::Date) return put(int32_t(ts.Date));
      if (layout == Layout::Time) return put(int32_t(ts.Time));
      return put(double(ts.Date) * platform::MSecsPerDay + ts.Time);
    }
  }
}

// A null buffer makes the value null and returns before the size check, leaving the bound flag
// untouched.
void TParam::SetData(const void* aBuffer, int32_t aSize) {
  const Layout layout = LayoutOf(FDataType);
  if (layout == Layout::None) Unsupported();
  if (!aBuffer) {
    FValue = TnxVariant::Null();
    return;
  }
  const auto* bytes = static_cast<const char*>(aBuffer);
  const int32_t fixed = FixedSize(layout);
  // A fixed layout needs exactly its size, and UTF-16 text needs an even byte count. For example,
  // ftInteger with aSize 8 raises SParamDataSize.
  if (aSize < 0 || (fixed != 0 && aSize != fixed) || (layout == Layout::Wide && aSize % 2 != 0))
    DatabaseErrorFmt(SParamDataSize, {FName, aSize, FieldTypeName(FDataType)});
  auto get = [bytes](auto aValue) {
    std::memcpy(&aValue, bytes, sizeof aValue);
    return aValue;
  };
  switch (layout) {
    case Layout::Ansi: {
      // Up to the first zero, never past the size given.
      const std::string_view s(bytes, ::strnlen(bytes, size_t(aSize)));
      FValue = TnxVariant::FromString(platform::CodePageToUnicode(s, uint32_t(nxThreadAnsiCodePage())));
      break;
    }
    case Layout::Wide: {
      // The text takes aSize / 2 units and is cut at the first zero unit if there is one,
      // otherwise it keeps them all.
      std::u16string s(size_t(aSize) / 2, u'\0');
      std::memcpy(s.data(), bytes, s.size() * 2);
      s.resize(std::u16string_view(s).find(u'\0') == std::u16string_view::npos ? s.size() : s.find(u'\0'));
      FValue = TnxVariant::FromString(std::move(s));
      break;
    }
    case Layout::Bytes: FValue = TnxVariant::FromAnsiString(std::string(bytes, size_t(aSize))); break;
    // Small integers widen to a 32-bit variant. UInt32 goes to Int64, since values above
    // 2,147,483,647 do not fit 32 bits.
    case Layout::Int8: FValue = TnxVariant::FromInteger(get(int8_t{})); break;
    case Layout::UInt8: FValue = TnxVariant::FromInteger(get(uint8_t{})); break;
    case Layout::Int16: FValue = TnxVariant::FromInteger(get(int16_t{})); break;
    case Layout::UInt16: FValue = TnxVariant::FromInteger(get(uint16_t{})); break;
    case Layout::Int32: FValue = TnxVariant::FromInteger(get(int32_t{})); break;
    case Layout::UInt32: FValue = TnxVariant::FromInt64(get(uint32_t{})); break;
    case Layout::Int64: FValue = TnxVariant::FromInt64(get(int64_t{})); break;
    case Layout::Bool: FValue = TnxVariant::FromBoolean(get(uint16_t{}) != 0); break;
    case Layout::Float: FValue = TnxVariant::FromDouble(get(double{})); break;
    case Layout::Single: FValue = TnxVariant::FromDouble(get(float{})); break;
    // A day outside 1 to kParamsMaxDay raises SInvalidTimeStamp with the day and 0.
    case Layout::Date: {
      const int32_t day = get(int32_t{});
      if (day < 1 || day > kParamsMaxDay) DatabaseErrorFmt(SInvalidTimeStamp, {day, 0});
      FValue = TnxVariant::FromDate(DateTimeOf(day, 0));
      break;
    }
    case Layout::Time: {
      const int32_t ms = get(int32_t{});
      // Milliseconds must fall within one day, from 0 to MSecsPerDay - 1.
      if (ms < 0 || ms >= platform::MSecsPerDay) DatabaseErrorFmt(SInvalidTimeStamp, {0, ms});
      FValue = TnxVariant::FromDate(double(ms) / platform::MSecsPerDay);
      break;
    }
    // The whole days are the floor of ms / MSecsPerDay, and the rest is the time of day. For
    // example, 172,801,000 gives day 2 and 1000 ms. The negated range test also refuses NaN,
    // because every comparison with NaN is false.
    default: {
      const double ms = get(double{});
      const double day = std::floor(ms / platform::MSecsPerDay);
      if (!(day >= 1 && day <= kParamsMaxDay)) DatabaseErrorFmt(SInvalidTimeStamp, {int64_t(day), 0});
      FValue = TnxVariant::FromDate(DateTimeOf(int32_t(day), int32_t(ms - day * platform::MSecsPerDay)));
      break;
    }
  }
  FBound = true;
}

// A null field gives a null value rather than its variant. Parameter type, precision and numeric
// scale keep their earlier values.
void TParam::AssignField(TField& aField) {
  FName = aField.FieldName();
  FDataType = aField.DataType();
  FSize = aField.Size();
  FValue = aField.IsNull() ? TnxVariant::Null() : aField.AsVariant();
  FBound = true;
}

// The bound flag is copied from the source too, so an unbound source leaves this parameter
// unbound.
void TParam::AssignValue(const TParam& aSource) {
  FDataType = aSource.FDataType;
  FParamType = aSource.FParamType;
  FBound = aSource.FBound;
  FSize = aSource.FSize;
  FPrecision = aSource.FPrecision;
  FNumericScale = aSource.FNumericScale;
  FValue = aSource.FValue;
}

TParam& TParams::Items(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) DatabaseErrorFmt(SListIndexError, {aIndex});
  return *FItems[size_t(aIndex)];
}

// Duplicate names are not refused; FindParam and ParamByName then reach only the first of them.
TParam& TParams::CreateParam(TFieldType aDataType, std::u16string aName, TParamType aParamType) {
  FItems.push_back(std::make_unique<TParam>(std::move(aName), aDataType, aParamType));
  return *FItems.back();
}

TParam* TParams::FindParam(std::u16string_view aName) {
  for (const auto& p : FItems)
    if (platform::AnsiSameText(p->Name(), aName)) return p.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::u16string_view aName) {
  TParam* p = FindParam(aName);
  if (!p) DatabaseErrorFmt(SParameterNotFound, {aName});
  return *p;
}

// Each source parameter is matched through FindParam, so only the first namesake here receives its
// value. A match that is the source parameter itself is skipped, so passing this list leaves it
// unchanged.
void TParams::AssignValues(const TParams& aSource) {
  for (const auto& source : aSource.FItems)
    if (TParam* p = FindParam(source->Name()); p && p != source.get()) p->AssignValue(*source);
}

// The copies use TParam's copy constructor into a new vector, which then replaces the old one. A
// throw leaves the list unchanged. References to the old items no longer hold afterwards.
void TParams::Assign(const TParams& aSource) {
  if (&aSource == this) return;
  std::vector<std::unique_ptr<TParam>> copy;
  for (const auto& p : aSource.FItems) copy.push_back(std::make_unique<TParam>(*p));
  FItems = std::move(copy);
}

}  // namespace revurov
