/*
 * Implements the concrete field classes, each of which converts between the As accessors and the
 * fixed byte layout its field type keeps in the record buffer through GetData and SetData. Layouts
 * include little-endian integers, native doubles and 80-bit extendeds, BCD, length-prefixed bytes
 * and blob streams. Within a class most accessors route through one central setter, such as
 * SetAsLargeInt for the integer classes or SetAsCurrency for TBCDField, and range checks live in
 * that setter. FMinValue and FMaxValue bounds apply only when either is nonzero. DefaultFieldClass
 * maps a field type to the class that handles it.
 */
#include "client/dataset_base/field_classes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "client/dataset_base/db_errors.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/rtl/date_time_parse.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

using platform::TnxVariant;

std::u16string IntText(int64_t aValue) { return nxInt64ToStr(aValue); }

// Uses the current FormatSettings, so the decimal separator in the text follows those settings
// rather than always being '.'.
std::u16string FloatText(long double aValue) { return nxFloatToStr(aValue, platform::FormatSettings()); }

// Text of a currency value scaled by 10,000, without trailing zeros.
std::u16string CurrText(int64_t aValue) {
  const bool negative = aValue < 0;
  // Negates in uint64_t so that the magnitude of INT64_MIN, 9223372036854775808, fits without
  // signed overflow; the quotient by 10000 then always fits back into int64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
  std::u16string text = nxInt64ToStr(static_cast<int64_t>(magnitude / 10000));
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    // Writes the four fraction digits right to left with leading zeros. For 10500 the whole part
    // is "1", fraction 500 gives "0500", trimming leaves "05", and the result is "1.05" with '.'
    // as separator.
    std::u16string digits(4, u'0');
    for (int i = 3; i >= 0; --i, fraction /= 10) digits[static_cast<size_t>(i)] = static_cast<char16_t>(u'0' + fraction % 10);
    while (digits.back() == u'0') digits.pop_back();
    text.push_back(platform::FormatSettings().DecimalSeparator);
    text += digits;
  }
  // The sign is added last, so -5000 becomes "0.5" and then "-0.5"; a value with a zero whole part
  // keeps its sign.
  return negative ? u"-" + text : text;
}

std::string Narrow(std::u16string_view aText) {
  std::string s;
  s.reserve(aText.size());
  // Any non-ASCII unit becomes 0x7F, which from_chars never accepts, so text with such a character
  // fails to parse instead of being misread.
  for (char16_t c : aText) s.push_back(c < 0x80 ? static_cast<char>(c) : '\x7F');
  return s;
}

// Accepts only a whole trimmed decimal integer. One leading '+' is skipped because from_chars
// takes '-' but not '+'.
bool ParseInt64(std::u16string_view aText, int64_t& aValue) {
  const std::string s = Narrow(platform::Trim(aText));
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), aValue);
  // Rejects text with no digits, with trailing characters such as "12a", or outside the 64-bit
  // range such as "9223372036854775808".
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseDouble(std::u16string_view aText, double& aValue) {
  std::u16string t(platform::Trim(aText));
  const char16_t separator = platform::FormatSettings().DecimalSeparator;
  // Maps the configured decimal separator to the '.' that from_chars expects; a '.' already in the
  // text also stays valid.
  for (char16_t& c : t)
    if (c == separator) c = u'.';
  const std::string s = Narrow(t);
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), aValue);
  // isfinite rejects "inf" and "nan", which from_chars itself would accept.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(aValue);
}

bool IsTextVariant(const TnxVariant& aValue) {
  const platform::TVarType t = aValue.VarType();
  // These three variant types count as text, so setters parse them like typed input, and blank
  // text clears the field instead of being converted numerically.
  return t == platform::varUString || t == platform::varOleStr || t == platform::varString;
}

// Rounds to the nearest integer, ties to even; SInvalidIntegerValue outside
// the 64-bit range.
int64_t RoundToInt64(const TField& aField, long double aValue) {
  // 2.5 gives 2 and 3.5 gives 4 under the default rounding mode.
  const long double r = std::nearbyint(aValue);
  // The bounds are -2^63 inclusive to 2^63 exclusive. The condition is written negated so that
  // NaN, which fails every comparison, is rejected too.
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
    aField.ValueError(SInvalidIntegerValue, FloatText(aValue));
  return static_cast<int64_t>(r);
}

int32_t NarrowToInt32(const TField& aField, int64_t aValue) {
  // The error quotes the full 64-bit value, so the caller sees what did not fit into 32 bits.
  if (aValue < INT32_MIN || aValue > INT32_MAX) aField.ValueError(SInvalidIntegerValue, IntText(aValue));
  return static_cast<int32_t>(aValue);
}

uint32_t NarrowToUInt32(const TField& aField, int64_t aValue) {
  // Rejects negative values as well as values above 4294967295.
  if (aValue < 0 || aValue > UINT32_MAX) aField.ValueError(SInvalidIntegerValue, IntText(aValue));
  return static_cast<uint32_t>(aValue);
}

// A double in currency units (scaled by 10,000), ties to even.
int64_t FloatToCurrency(const TField& aField, double aValue) {
  // Scales in long double before rounding: 1.23456 becomes 12345.6, which rounds to 12346. NaN and
  // out-of-range results fail the check below.
  const long double scaled = std::nearbyint(static_cast<long double>(aValue) * 10000.0L);
  if (!(scaled >= -9223372036854775808.0L && scaled < 9223372036854775808.0L))
    aField.ValueError(SInvalidFloatValue, FloatText(aValue));
  return static_cast<int64_t>(scaled);
}

// A currency value rounded to whole units, ties to even.
int64_t CurrencyToInt64(int64_t aValue) {
  // Division truncates toward zero, so the remainder carries the sign of the value and the two
  // tests below handle each sign separately.
  int64_t q = aValue / 10000;
  const int64_t r = aValue % 10000;
  // Exact halves go to the even neighbour: 25000 gives q=2 and stays 2, while 35000 gives q=3 and
  // becomes 4.
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  // For negatives, -35000 gives q=-3 with r=-5000; q is odd, so it becomes -4, while -25000 stays
  // -2.
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

// Serves only error texts. A BCD that cannot be printed shows as "?", so the intended database
// error is raised instead of an EBcdException.
std::u16string BcdText(const platform::TBcd& aBcd) {
  try {
    return platform::BcdToStr(aBcd, platform::FormatSettings().DecimalSeparator);
  } catch (const platform::EBcdException&) {
    return u"?";
  }
}

TnxVariant BytesVariant(const TBytes& aBytes) {
  // One dimension with bounds 0 to size-1; empty bytes give bounds 0 to -1.
  TnxVariant v = TnxVariant::VarArrayCreate({{0, static_cast<int32_t>(aBytes.size()) - 1}}, platform::varByte);
  for (size_t i = 0; i < aBytes.size(); ++i) v.ElementAt(i) = TnxVariant::FromByte(aBytes[i]);
  return v;
}

TBytes VariantBytes(const TField& aField, const TnxVariant& aValue) {
  // Only a one-dimensional array is accepted; anything else raises SFieldValueError with the
  // field's display name.
  if (!aValue.IsArray() || aValue.VarArrayDimCount() != 1) DatabaseErrorFmt(SFieldValueError, {aField.DisplayName()}, &aField);
  TBytes bytes;
  bytes.reserve(aValue.VarArrayElementCount());
  for (size_t i = 0; i < aValue.VarArrayElementCount(); ++i) {
    const int64_t b = aValue.ElementAt(i).AsInt64();
    // Each element must convert to 0..255. A value of 256 or -1 raises instead of being wrapped to
    // a byte.
    if (b < 0 || b > 255) DatabaseErrorFmt(SFieldValueError, {aField.DisplayName()}, &aField);
    bytes.push_back(static_cast<uint8_t>(b));
  }
  return bytes;
}

// The valid day numbers: 0001-01-01 to 9999-12-31.
constexpr int64_t kFieldClassesMaxDay = 3652059;

[[noreturn]] void TimeStampError(const TField& aField, int64_t aDate, int64_t aTime) {
  // The message quotes the raw stored day number and milliseconds.
  DatabaseErrorFmt(SInvalidTimeStamp, {aDate, aTime}, &aField);
}

platform::TDateTime TimeStampToDateTime(int64_t aDate, int64_t aTime) {
  // Subtracting DateDelta moves the stored day number onto the TDateTime day scale.
  const double days = static_cast<double>(aDate - platform::DateDelta);
  const double fraction = static_cast<double>(aTime) / platform::MSecsPerDay;
  // Before 1899-12-30 the fraction still counts forward from midnight.
  return days < 0 ? days - fraction : days + fraction;
}

}  // namespace

// ---- TStringField ----

TStringField::TStringField(platform::TComponent* aOwner) : TField(aOwner) {
  // A new string field starts as ftString with size 20 and transliteration on.
  SetDataType(ftString);
  SetSizeUnchecked(20);
  SetTransliterate(true);
}

std::string TStringField::AsAnsiString() {
  // The buffer holds DataSize bytes. A false GetData means the field is null, which reads as an
  // empty string.
  std::string buffer(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buffer.data())) return {};
  // A buffer without its terminator ends at Size.
  buffer.resize(strnlen(buffer.data(), static_cast<size_t>(Size())));
  return buffer;
}

void TStringField::SetAsAnsiString(std::string_view aValue) {
  // Text longer than Size is cut off silently, and the rest of the DataSize buffer stays zero.
  std::string buffer(static_cast<size_t>(DataSize()), '\0');
  aValue = aValue.substr(0, static_cast<size_t>(Size()));
  std::copy(aValue.begin(), aValue.end(), buffer.begin());
  SetData(buffer.data());
}

// Wide text is always stored through the narrow conversion, so the narrow buffer is the single
// storage for both accessors.
std::u16string TStringField::AsString() { return nxStringToWideString(AsAnsiString(), 0); }
void TStringField::SetAsString(std::u16string_view aValue) { SetAsAnsiString(nxWideStringToString(aValue, 0)); }

// Parses as 64-bit first, so text outside the 32-bit range raises SInvalidIntegerValue instead of
// wrapping.
int32_t TStringField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TStringField::SetAsInteger(int32_t aValue) { SetAsString(IntText(aValue)); }

int64_t TStringField::AsLargeInt() {
  const std::u16string text = AsString();
  // Blank or null text reads as 0 rather than failing; only non-blank text that does not parse
  // raises.
  if (platform::Trim(text).empty()) return 0;
  int64_t v = 0;
  if (!ParseInt64(text, v)) ValueError(SInvalidIntegerValue, text);
  return v;
}
void TStringField::SetAsLargeInt(int64_t aValue) { SetAsString(IntText(aValue)); }

double TStringField::AsFloat() {
  const std::u16string text = AsString();
  // Blank text reads as 0.0 in the same way as AsLargeInt.
  if (platform::Trim(text).empty()) return 0;
  double v = 0;
  if (!ParseDouble(text, v)) ValueError(SInvalidFloatValue, text);
  return v;
}
void TStringField::SetAsFloat(double aValue) { SetAsString(FloatText(aValue)); }

bool TStringField::AsBoolean() {
  const std::u16string text = AsString();
  const std::u16string_view t = platform::Trim(text);
  if (t.empty()) return false;
  // Only the first character after trimming decides: "Yes" and "true" read true, "no" reads false,
  // and even "Tomato" reads true. "x" raises SInvalidBoolValue.
  switch (t[0]) {
    case u'T': case u't': case u'Y': case u'y': return true;
    case u'F': case u'f': case u'N': case u'n': return false;
    default: ValueError(SInvalidBoolValue, text);
  }
}
// Stores "T" or "F", which AsBoolean reads back through their first letter.
void TStringField::SetAsBoolean(bool aValue) { SetAsString(aValue ? u"T" : u"F"); }

platform::TDateTime TStringField::AsDateTime() {
  const std::u16string text = AsString();
  platform::TDateTime v = 0;
  // Unlike the numeric getters, blank text gets no default here; it goes to TryStrToDateTime like
  // any other text.
  if (!platform::TryStrToDateTime(text, v, platform::FormatSettings())) ValueError(SInvalidDateTimeValue, text);
  return v;
}
void TStringField::SetAsDateTime(platform::TDateTime aValue) {
  SetAsString(nxDateTimeToStr(aValue, platform::FormatSettings()));
}

TnxVariant TStringField::AsVariant() {
  // Null is checked first, because an empty string would otherwise become a string variant.
  if (IsNull()) return TnxVariant::Null();
  return TnxVariant::FromString(AsString());
}

// Every variant passes through its text form, so numbers are stored as their text.
void TStringField::SetVarValue(const TnxVariant& aValue) { SetAsString(aValue.AsString()); }

// ---- TWideStringField ----

TWideStringField::TWideStringField(platform::TComponent* aOwner) : TStringField(aOwner) {
  // Inherits the TStringField conversions but overrides the storage with UTF-16 units.
  SetDataType(ftWideString);
}

std::u16string TWideStringField::AsString() {
  // Reserves Size units plus one terminator unit. The text ends at the first NUL or at Size,
  // whichever comes first; with no NUL, npos is capped by the min.
  std::u16string buffer(static_cast<size_t>(Size()) + 1, u'\0');
  if (!GetData(buffer.data())) return {};
  const size_t end = buffer.find(u'\0');
  buffer.resize(std::min(end, static_cast<size_t>(Size())));
  return buffer;
}

void TWideStringField::SetAsString(std::u16string_view aValue) {
  std::u16string buffer(static_cast<size_t>(Size()) + 1, u'\0');
  // Text past Size units is dropped, and the remaining units, including the final terminator unit,
  // stay zero.
  aValue = aValue.substr(0, static_cast<size_t>(Size()));
  std::copy(aValue.begin(), aValue.end(), buffer.begin());
  SetData(buffer.data());
}

// The narrow accessors convert through the wide text, the reverse of TStringField.
std::string TWideStringField::AsAnsiString() { return nxWideStringToString(AsString(), 0); }
void TWideStringField::SetAsAnsiString(std::string_view aValue) { SetAsString(nxStringToWideString(aValue, 0)); }

// ---- TGuidField ----

TGuidField::TGuidField(platform::TComponent* aOwner) : TStringField(aOwner) {
  SetDataType(ftGuid);
  // 38 is the length of the braced text form of a GUID.
  SetSizeUnchecked(38);
}

platform::TGUID TGuidField::AsGuid() {
  const std::u16string text = AsString();
  // Empty text, which includes a null field, gives the all-zero GUID. Any other text goes to
  // StringToGUID unchanged.
  if (text.empty()) return {};
  return platform::StringToGUID(text);
}

void TGuidField::SetAsGuid(const platform::TGUID& aValue) { SetAsString(platform::GUIDToString(aValue)); }

// ---- TNumericField ----

TNumericField::TNumericField(platform::TComponent* aOwner) : TField(aOwner) {}

void TNumericField::SetIntegerText(std::u16string_view aValue) {
  // Blank text clears the field. Otherwise the 64-bit value goes to the subclass's SetAsLargeInt,
  // which performs the range checks.
  if (platform::Trim(aValue).empty()) return Clear();
  int64_t v = 0;
  if (!ParseInt64(aValue, v)) ValueError(SInvalidIntegerValue, aValue);
  SetAsLargeInt(v);
}

void TNumericField::SetIntegerVariant(const TnxVariant& aValue) {
  // Text variants take the typed-text path, so a blank string clears the field; other variants
  // convert through AsInt64.
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsLargeInt(aValue.AsInt64());
}

// ---- TIntegerField and its narrower kin ----

TIntegerField::TIntegerField(platform::TComponent* aOwner) : TNumericField(aOwner) { SetDataType(ftInteger); }

int32_t TIntegerField::DataSize() const noexcept {
  // One class serves five integer types, so the storage size follows DataType rather than the
  // class.
  switch (DataType()) {
    case ftShortint:
    case ftByte: return 1;
    case ftSmallint:
    case ftWord: return 2;
    default: return 4;
  }
}

void TIntegerField::CheckRange(int64_t aValue) const {
  // FMinRange and FMaxRange hold the storage range set by the constructors. With a TByteField, 300
  // raises a range error quoting 300, 0 and 255.
  if (aValue < FMinRange || aValue > FMaxRange) RangeError(IntText(aValue), IntText(FMinRange), IntText(FMaxRange));
  // The user bounds apply only when either one is nonzero, so a 0..0 range cannot be expressed.
  if ((FMinValue != 0 || FMaxValue != 0) && (aValue < FMinValue || aValue > FMaxValue))
    RangeError(IntText(aValue), IntText(FMinValue), IntText(FMaxValue));
}

int32_t TIntegerField::AsInteger() {
  // Reads into a four-byte buffer but uses only the bytes of the stored type. Shortint and
  // smallint are sign-extended, so byte 0xFF reads -1 as ftShortint and 255 as ftByte.
  uint8_t buffer[4] = {};
  if (!GetData(buffer)) return 0;
  switch (DataType()) {
    case ftShortint: return static_cast<int8_t>(buffer[0]);
    case ftByte: return buffer[0];
    case ftSmallint: return static_cast<int16_t>(platform::LoadU16(buffer));
    case ftWord: return platform::LoadU16(buffer);
    default: return static_cast<int32_t>(platform::LoadU32(buffer));
  }
}

void TIntegerField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }

int64_t TIntegerField::AsLargeInt() { return AsInteger(); }

void TIntegerField::SetAsLargeInt(int64_t aValue) {
  // The range check runs before anything is written, so a rejected value never reaches SetData.
  CheckRange(aValue);
  uint8_t buffer[4] = {};
  // Writing all four bytes also serves the narrower types, because CheckRange has already confined
  // the value to the range that their leading bytes hold.
  platform::StoreU32(buffer, static_cast<uint32_t>(aValue));  // little-endian: the low bytes first
  SetData(buffer);
}

// A negative stored integer raises SInvalidIntegerValue instead of wrapping to a large unsigned
// value.
uint32_t TIntegerField::AsLongWord() { return NarrowToUInt32(*this, AsInteger()); }
void TIntegerField::SetAsLongWord(uint32_t aValue) { SetAsLargeInt(aValue); }
double TIntegerField::AsFloat() { return AsInteger(); }
// Rounds ties to even before the range check, so 2.5 stores 2.
void TIntegerField::SetAsFloat(double aValue) { SetAsLargeInt(RoundToInt64(*this, aValue)); }

// A null field reads as empty text, not "0".
std::u16string TIntegerField::AsString() { return IsNull() ? std::u16string() : IntText(AsInteger()); }

void TIntegerField::SetAsString(std::u16string_view aValue) { SetIntegerText(aValue); }

TnxVariant TIntegerField::AsVariant() {
  if (IsNull()) return TnxVariant::Null();
  const int32_t v = AsInteger();
  // The variant type follows DataType, so a TWordField value arrives as a word variant.
  switch (DataType()) {
    case ftShortint: return TnxVariant::FromShortInt(static_cast<int8_t>(v));
    case ftByte: return TnxVariant::FromByte(static_cast<uint8_t>(v));
    case ftSmallint: return TnxVariant::FromSmallint(static_cast<int16_t>(v));
    case ftWord: return TnxVariant::FromWord(static_cast<uint16_t>(v));
    default: return TnxVariant::FromInteger(v);
  }
}

void TIntegerField::SetVarValue(const TnxVariant& aValue) { SetIntegerVariant(aValue); }

TSmallintField::TSmallintField(platform::TComponent* aOwner) : TIntegerField(aOwner) {
  SetDataType(ftSmallint);
  // Narrows the storage range that CheckRange enforces; the class still inherits the four-byte
  // read and write paths.
  FMinRange = INT16_MIN;
  FMaxRange = INT16_MAX;
}

TShortintField::TShortintField(platform::TComponent* aOwner) : TIntegerField(aOwner) {
  SetDataType(ftShortint);
  FMinRange = INT8_MIN;
  FMaxRange = INT8_MAX;
}

TByteField::TByteField(platform::TComponent* aOwner) : TIntegerField(aOwner) {
  SetDataType(ftByte);
  FMinRange = 0;
  // Unsigned types start at 0, so a negative value fails the storage check.
  FMaxRange = UINT8_MAX;
}

TWordField::TWordField(platform::TComponent* aOwner) : TIntegerField(aOwner) {
  SetDataType(ftWord);
  FMinRange = 0;
  FMaxRange = UINT16_MAX;
}

// ---- TLongWordField ----

TLongWordField::TLongWordField(platform::TComponent* aOwner) : TNumericField(aOwner) { SetDataType(ftLongWord); }

uint32_t TLongWordField::AsLongWord() {
  uint8_t buffer[4] = {};
  // A null field reads as 0.
  return GetData(buffer) ? platform::LoadU32(buffer) : 0;
}

void TLongWordField::SetAsLongWord(uint32_t aValue) { SetAsLargeInt(aValue); }

int64_t TLongWordField::AsLargeInt() { return AsLongWord(); }

void TLongWordField::SetAsLargeInt(int64_t aValue) {
  // The storage range is checked here directly, because this class has no FMinRange or FMaxRange
  // check.
  if (aValue < 0 || aValue > UINT32_MAX) RangeError(IntText(aValue), u"0", u"4294967295");
  if ((FMinValue != 0 || FMaxValue != 0) && (aValue < FMinValue || aValue > FMaxValue))
    RangeError(IntText(aValue), IntText(FMinValue), IntText(FMaxValue));
  uint8_t buffer[4] = {};
  platform::StoreU32(buffer, static_cast<uint32_t>(aValue));
  SetData(buffer);
}

// Values above 2147483647 raise rather than turning negative.
int32_t TLongWordField::AsInteger() { return NarrowToInt32(*this, AsLongWord()); }
void TLongWordField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }
double TLongWordField::AsFloat() { return AsLongWord(); }
void TLongWordField::SetAsFloat(double aValue) { SetAsLargeInt(RoundToInt64(*this, aValue)); }
std::u16string TLongWordField::AsString() { return IsNull() ? std::u16string() : IntText(AsLongWord()); }

void TLongWordField::SetAsString(std::u16string_view aValue) { SetIntegerText(aValue); }

TnxVariant TLongWordField::AsVariant() {
  return IsNull() ? TnxVariant::Null() : TnxVariant::FromLongWord(AsLongWord());
}

void TLongWordField::SetVarValue(const TnxVariant& aValue) { SetIntegerVariant(aValue); }

// AutoInc keeps the unsigned 32-bit storage and checks of TLongWordField and changes only the
// type.
TAutoIncField::TAutoIncField(platform::TComponent* aOwner) : TLongWordField(aOwner) { SetDataType(ftAutoInc); }

// ---- TLargeintField ----

TLargeintField::TLargeintField(platform::TComponent* aOwner) : TNumericField(aOwner) { SetDataType(ftLargeint); }

int64_t TLargeintField::AsLargeInt() {
  uint8_t buffer[8] = {};
  // Eight little-endian bytes reinterpreted as signed; a null field reads as 0.
  return GetData(buffer) ? static_cast<int64_t>(platform::LoadU64(buffer)) : 0;
}

void TLargeintField::SetAsLargeInt(int64_t aValue) {
  // No storage check is needed, because every int64_t fits; only the user bounds apply.
  if ((FMinValue != 0 || FMaxValue != 0) && (aValue < FMinValue || aValue > FMaxValue))
    RangeError(IntText(aValue), IntText(FMinValue), IntText(FMaxValue));
  uint8_t buffer[8] = {};
  platform::StoreU64(buffer, static_cast<uint64_t>(aValue));
  SetData(buffer);
}

int32_t TLargeintField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TLargeintField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }
// Negative or too-large values raise SInvalidIntegerValue.
uint32_t TLargeintField::AsLongWord() { return NarrowToUInt32(*this, AsLargeInt()); }
void TLargeintField::SetAsLongWord(uint32_t aValue) { SetAsLargeInt(aValue); }
double TLargeintField::AsFloat() { return static_cast<double>(AsLargeInt()); }
void TLargeintField::SetAsFloat(double aValue) { SetAsLargeInt(RoundToInt64(*this, aValue)); }
std::u16string TLargeintField::AsString() { return IsNull() ? std::u16string() : IntText(AsLargeInt()); }

void TLargeintField::SetAsString(std::u16string_view aValue) { SetIntegerText(aValue); }

TnxVariant TLargeintField::AsVariant() {
  return IsNull() ? TnxVariant::Null() : TnxVariant::FromInt64(AsLargeInt());
}

void TLargeintField::SetVarValue(const TnxVariant& aValue) { SetIntegerVariant(aValue); }

// ---- TFloatField, TCurrencyField ----

TFloatField::TFloatField(platform::TComponent* aOwner) : TNumericField(aOwner) { SetDataType(ftFloat); }

double TFloatField::AsFloat() {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return 0;
  double v = 0;
  // The eight bytes are copied as a native double, matching what SetAsFloat hands to SetData.
  std::memcpy(&v, buffer, sizeof v);
  return v;
}

void TFloatField::SetAsFloat(double aValue) {
  // The condition is negated so that NaN fails while bounds are active.
  if ((FMinValue != 0 || FMaxValue != 0) && !(aValue >= FMinValue && aValue <= FMaxValue))
    RangeError(FloatText(aValue), FloatText(FMinValue), FloatText(FMaxValue));
  SetData(&aValue);
}

int32_t TFloatField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TFloatField::SetAsInteger(int32_t aValue) { SetAsFloat(aValue); }
// Rounds ties to even, so 2.5 gives 2 and -1.5 gives -2; a result outside the 64-bit range raises.
int64_t TFloatField::AsLargeInt() { return RoundToInt64(*this, AsFloat()); }
void TFloatField::SetAsLargeInt(int64_t aValue) { SetAsFloat(static_cast<double>(aValue)); }
// 1.23456 gives 12346, that is 1.2346 in currency units.
int64_t TFloatField::AsCurrency() { return FloatToCurrency(*this, AsFloat()); }
// 12345 is stored as 1.2345.
void TFloatField::SetAsCurrency(int64_t aValue) { SetAsFloat(static_cast<double>(aValue) / 10000.0); }
std::u16string TFloatField::AsString() { return IsNull() ? std::u16string() : FloatText(AsFloat()); }

void TFloatField::SetAsString(std::u16string_view aValue) {
  // Blank text clears the field. The decimal separator follows FormatSettings.
  if (platform::Trim(aValue).empty()) return Clear();
  double v = 0;
  if (!ParseDouble(aValue, v)) ValueError(SInvalidFloatValue, aValue);
  SetAsFloat(v);
}

TnxVariant TFloatField::AsVariant() { return IsNull() ? TnxVariant::Null() : TnxVariant::FromDouble(AsFloat()); }

void TFloatField::SetVarValue(const TnxVariant& aValue) {
  // Text variants are parsed like typed text; other variants convert through AsDouble.
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsFloat(aValue.AsDouble());
}

TCurrencyField::TCurrencyField(platform::TComponent* aOwner) : TFloatField(aOwner) { SetDataType(ftCurrency); }

// Storage stays the double of TFloatField; only the variant differs, carrying a currency value
// scaled by 10,000.
TnxVariant TCurrencyField::AsVariant() {
  return IsNull() ? TnxVariant::Null() : TnxVariant::FromCurrency(AsCurrency());
}

// ---- TExtendedField ----

static_assert(std::numeric_limits<long double>::digits == 64, "ftExtended needs the 80-bit extended type");

TExtendedField::TExtendedField(platform::TComponent* aOwner) : TNumericField(aOwner) { SetDataType(ftExtended); }

long double TExtendedField::AsExtended() {
  uint8_t buffer[10] = {};
  // Only the ten payload bytes of the 80-bit value are stored. The padding of the long double
  // stays zero from its initialisation.
  if (!GetData(buffer)) return 0;
  long double v = 0;
  std::memcpy(&v, buffer, sizeof buffer);
  return v;
}

void TExtendedField::SetAsExtended(long double aValue) {
  if ((FMinValue != 0 || FMaxValue != 0) && !(aValue >= FMinValue && aValue <= FMaxValue))
    RangeError(FloatText(aValue), FloatText(FMinValue), FloatText(FMaxValue));
  uint8_t buffer[10];
  // Copies just the ten significant bytes of the long double into the record.
  std::memcpy(buffer, &aValue, sizeof buffer);
  SetData(buffer);
}

int32_t TExtendedField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
int64_t TExtendedField::AsLargeInt() { return RoundToInt64(*this, AsExtended()); }
std::u16string TExtendedField::AsString() { return IsNull() ? std::u16string() : FloatText(AsExtended()); }

void TExtendedField::SetAsString(std::u16string_view aValue) {
  if (platform::Trim(aValue).empty()) return Clear();
  double v = 0;
  // Text is parsed as double, so digits beyond double precision are lost even though the storage
  // is 80-bit.
  if (!ParseDouble(aValue, v)) ValueError(SInvalidFloatValue, aValue);
  SetAsExtended(v);
}

TnxVariant TExtendedField::AsVariant() {
  // The variant carries a double, narrowing the stored extended value.
  return IsNull() ? TnxVariant::Null() : TnxVariant::FromDouble(static_cast<double>(AsExtended()));
}

void TExtendedField::SetVarValue(const TnxVariant& aValue) {
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsExtended(aValue.AsDouble());
}

// ---- TBooleanField ----

TBooleanField::TBooleanField(platform::TComponent* aOwner) : TField(aOwner) { SetDataType(ftBoolean); }

bool TBooleanField::AsBoolean() {
  uint8_t buffer[2] = {};
  // Stored as 16 bits; any nonzero value reads true, and a null field reads false.
  return GetData(buffer) && platform::LoadU16(buffer) != 0;
}

void TBooleanField::SetAsBoolean(bool aValue) {
  uint8_t buffer[2];
  // True is stored as all bits set.
  platform::StoreU16(buffer, aValue ? 0xFFFF : 0);
  SetData(buffer);
}

std::u16string TBooleanField::AsString() {
  if (IsNull()) return {};
  return AsBoolean() ? STextTrue : STextFalse;
}

void TBooleanField::SetAsString(std::u16string_view aValue) {
  const std::u16string_view t = platform::Trim(aValue);
  if (t.empty()) return Clear();
  // Accepts any case-insensitive prefix of "True" or "False", such as "t", "TR" or "fal". The two
  // words differ in their first letter, so no text matches both; "yes" raises.
  const auto isPrefixOf = [t](std::u16string_view aWord) {
    return t.size() <= aWord.size() && platform::AsciiSameText(t, aWord.substr(0, t.size()));
  };
  if (isPrefixOf(STextTrue))
    SetAsBoolean(true);
  else if (isPrefixOf(STextFalse))
    SetAsBoolean(false);
  else
    ValueError(SInvalidBoolValue, aValue);
}

TnxVariant TBooleanField::AsVariant() { return IsNull() ? TnxVariant::Null() : TnxVariant::FromBoolean(AsBoolean()); }

void TBooleanField::SetVarValue(const TnxVariant& aValue) {
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsBoolean(aValue.AsBoolean());
}

// ---- TDateTimeField, TDateField, TTimeField ----

TDateTimeField::TDateTimeField(platform::TComponent* aOwner) : TField(aOwner) { SetDataType(ftDateTime); }

platform::TDateTime TDateTimeField::AsDateTime() {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return 0;
  // The layout follows DataType: ftDate holds a 4-byte day number, ftTime holds 4-byte
  // milliseconds since midnight, and the default holds a double of day times MSecsPerDay plus
  // milliseconds.
  if (DataType() == ftDate) {
    const int32_t day = static_cast<int32_t>(platform::LoadU32(buffer));
    // Day numbers outside 1..kFieldClassesMaxDay raise SInvalidTimeStamp instead of giving a date
    // outside the calendar.
    if (day < 1 || day > kFieldClassesMaxDay) TimeStampError(*this, day, 0);
    return TimeStampToDateTime(day, 0);
  }
  if (DataType() == ftTime) {
    const int32_t ms = static_cast<int32_t>(platform::LoadU32(buffer));
    // Times must lie from 0 up to one millisecond before midnight.
    if (ms < 0 || ms >= platform::MSecsPerDay) TimeStampError(*this, 0, ms);
    return static_cast<double>(ms) / platform::MSecsPerDay;
  }
  double ms = 0;
  std::memcpy(&ms, buffer, sizeof ms);
  // The double must fall from the start of day 1 up to the end of the last valid day. NaN fails,
  // and a non-finite value reports day 0.
  if (!(ms >= platform::MSecsPerDay && ms < (kFieldClassesMaxDay + 1) * static_cast<double>(platform::MSecsPerDay)))
    TimeStampError(*this, std::isfinite(ms) ? static_cast<int64_t>(ms / platform::MSecsPerDay) : 0, 0);
  // Splits the double into whole days and milliseconds. Day 2 at noon is 2*86400000+43200000 =
  // 216000000, which gives day 2 and time 43200000.
  const double day = std::floor(ms / platform::MSecsPerDay);
  return TimeStampToDateTime(static_cast<int64_t>(day), static_cast<int64_t>(ms - day * platform::MSecsPerDay));
}

void TDateTimeField::SetAsDateTime(platform::TDateTime aValue) {
  // EConvertError for a value outside the calendar.
  const platform::TTimeStamp ts = platform::DateTimeToTimeStamp(aValue);
  uint8_t buffer[8] = {};
  if (DataType() == ftDate) {
    platform::StoreU32(buffer, static_cast<uint32_t>(ts.Date));
  } else if (DataType() == ftTime) {
    platform::StoreU32(buffer, static_cast<uint32_t>(ts.Time));
  } else {
    const double ms = static_cast<double>(ts.Date) * platform::MSecsPerDay + ts.Time;
    std::memcpy(buffer, &ms, sizeof ms);
  }
  SetData(buffer);
}

std::u16string TDateTimeField::AsString() {
  if (IsNull()) return {};
  const platform::TDateTime v = AsDateTime();
  // The text format follows the stored type, so a date field shows no time part.
  if (DataType() == ftDate) return nxDateToStr(v, platform::FormatSettings());
  if (DataType() == ftTime) return nxTimeToStr(v, platform::FormatSettings());
  return nxDateTimeToStr(v, platform::FormatSettings());
}

void TDateTimeField::SetAsString(std::u16string_view aValue) {
  if (platform::Trim(aValue).empty()) return Clear();
  platform::TDateTime v = 0;
  const platform::TFormatSettings& settings = platform::FormatSettings();
  // The parser matches the type, so a time field does not accept a date-only text.
  const bool ok = DataType() == ftDate   ? platform::TryStrToDate(aValue, v, settings)
                  : DataType() == ftTime ? platform::TryStrToTime(aValue, v, settings)
                                         : platform::TryStrToDateTime(aValue, v, settings);
  if (!ok) ValueError(SInvalidDateTimeValue, aValue);
  SetAsDateTime(v);
}

TnxVariant TDateTimeField::AsVariant() { return IsNull() ? TnxVariant::Null() : TnxVariant::FromDate(AsDateTime()); }

void TDateTimeField::SetVarValue(const TnxVariant& aValue) {
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  // Non-text variants are taken as a TDateTime through AsDouble.
  SetAsDateTime(aValue.AsDouble());
}

TDateField::TDateField(platform::TComponent* aOwner) : TDateTimeField(aOwner) { SetDataType(ftDate); }
// The subclasses change only DataType, which switches the storage layout used by every
// TDateTimeField method.
TTimeField::TTimeField(platform::TComponent* aOwner) : TDateTimeField(aOwner) { SetDataType(ftTime); }

// ---- TBCDField ----

TBCDField::TBCDField(platform::TComponent* aOwner) : TNumericField(aOwner) {
  SetDataType(ftBCD);
  SetSizeUnchecked(4);
}

platform::TBcd TBCDField::AsBCD() {
  platform::TBcd bcd;
  // A null field reads as BCD zero.
  if (!GetData(&bcd)) return platform::CurrToBcd(0);
  return bcd;
}

void TBCDField::SetAsBCD(const platform::TBcd& aValue) {
  int64_t c = 0;
  // The BCD must fit the currency range, and it is stored through SetAsCurrency so the user bounds
  // apply.
  if (!platform::BcdToCurr(aValue, c)) ValueError(SInvalidBcdValue, BcdText(aValue));
  SetAsCurrency(c);
}

int64_t TBCDField::AsCurrency() {
  platform::TBcd bcd;
  // A null field reads as 0.
  if (!GetData(&bcd)) return 0;
  int64_t c = 0;
  if (!platform::BcdToCurr(bcd, c)) ValueError(SInvalidBcdValue, BcdText(bcd));
  return c;
}

void TBCDField::SetAsCurrency(int64_t aValue) {
  // Bounds are compared in currency units scaled by 10,000, and CurrText prints them unscaled.
  if ((FMinValue != 0 || FMaxValue != 0) && (aValue < FMinValue || aValue > FMaxValue))
    RangeError(CurrText(aValue), CurrText(FMinValue), CurrText(FMaxValue));
  const platform::TBcd bcd = platform::CurrToBcd(aValue);
  SetData(&bcd);
}

// 12345 reads as 1.2345.
double TBCDField::AsFloat() { return static_cast<double>(AsCurrency()) / 10000.0; }
void TBCDField::SetAsFloat(double aValue) { SetAsCurrency(FloatToCurrency(*this, aValue)); }
int32_t TBCDField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TBCDField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }
// Rounds ties to even, so a stored 2.5 gives 2 and 3.5 gives 4.
int64_t TBCDField::AsLargeInt() { return CurrencyToInt64(AsCurrency()); }

void TBCDField::SetAsLargeInt(int64_t aValue) {
  // The guard keeps aValue*10000 from overflowing. The largest accepted value is 922337203685477.
  if (aValue > INT64_MAX / 10000 || aValue < INT64_MIN / 10000) ValueError(SInvalidBcdValue, IntText(aValue));
  SetAsCurrency(aValue * 10000);
}

// Text comes from CurrText, so stored 1.5000 reads "1.5".
std::u16string TBCDField::AsString() { return IsNull() ? std::u16string() : CurrText(AsCurrency()); }

void TBCDField::SetAsString(std::u16string_view aValue) {
  const std::u16string_view t = platform::Trim(aValue);
  if (t.empty()) return Clear();
  platform::TBcd bcd;
  int64_t c = 0;
  // Text is parsed to BCD and then to currency, so a valid BCD outside the currency range also
  // raises SInvalidBcdValue.
  if (!platform::TryStrToBcd(t, bcd, platform::FormatSettings().DecimalSeparator) || !platform::BcdToCurr(bcd, c))
    ValueError(SInvalidBcdValue, aValue);
  SetAsCurrency(c);
}

TnxVariant TBCDField::AsVariant() { return IsNull() ? TnxVariant::Null() : TnxVariant::FromCurrency(AsCurrency()); }

void TBCDField::SetVarValue(const TnxVariant& aValue) {
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  // Non-text variants convert through AsCurrency.
  SetAsCurrency(aValue.AsCurrency());
}

// ---- TFMTBCDField ----

TFMTBCDField::TFMTBCDField(platform::TComponent* aOwner) : TNumericField(aOwner) {
  SetDataType(ftFMTBcd);
  SetSizeUnchecked(8);
  FPrecision = 15;
}

platform::TBcd TFMTBCDField::AsBCD() {
  platform::TBcd bcd;
  // A null field reads as BCD zero.
  if (!GetData(&bcd)) return platform::CurrToBcd(0);
  return bcd;
}

// Stores the BCD unchanged. This class never consults FMinValue or FMaxValue.
void TFMTBCDField::SetAsBCD(const platform::TBcd& aValue) { SetData(&aValue); }

int64_t TFMTBCDField::AsCurrency() {
  // A null field reads as 0; a BCD outside the currency range raises.
  if (IsNull()) return 0;
  const platform::TBcd bcd = AsBCD();
  int64_t c = 0;
  if (!platform::BcdToCurr(bcd, c)) ValueError(SInvalidBcdValue, BcdText(bcd));
  return c;
}

void TFMTBCDField::SetAsCurrency(int64_t aValue) { SetAsBCD(platform::CurrToBcd(aValue)); }

// A null field reads as 0.0.
double TFMTBCDField::AsFloat() { return IsNull() ? 0 : nxBcdToDouble(AsBCD()); }

void TFMTBCDField::SetAsFloat(double aValue) {
  // Non-finite doubles raise before the BCD conversion.
  if (!std::isfinite(aValue)) ValueError(SInvalidFloatValue, FloatText(aValue));
  SetAsBCD(nxDoubleToBcd(aValue));
}

int32_t TFMTBCDField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TFMTBCDField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }
// Rounds ties to even through the currency value, so it shares the currency range limit.
int64_t TFMTBCDField::AsLargeInt() { return CurrencyToInt64(AsCurrency()); }
// Through the text, so that every digit of a 64-bit value is kept.
void TFMTBCDField::SetAsLargeInt(int64_t aValue) { SetAsBCD(nxStrToBcdSep(IntText(aValue), u'.')); }

std::u16string TFMTBCDField::AsString() {
  // The full BCD text, with the separator from FormatSettings.
  return IsNull() ? std::u16string() : platform::BcdToStr(AsBCD(), platform::FormatSettings().DecimalSeparator);
}

void TFMTBCDField::SetAsString(std::u16string_view aValue) {
  const std::u16string_view t = platform::Trim(aValue);
  if (t.empty()) return Clear();
  platform::TBcd bcd;
  // Parses the trimmed text directly to BCD, without the currency-range step that TBCDField adds.
  if (!platform::TryStrToBcd(t, bcd, platform::FormatSettings().DecimalSeparator)) ValueError(SInvalidBcdValue, aValue);
  SetAsBCD(bcd);
}

TnxVariant TFMTBCDField::AsVariant() { return IsNull() ? TnxVariant::Null() : TnxVariant::FromBcd(AsBCD()); }

void TFMTBCDField::SetVarValue(const TnxVariant& aValue) {
  platform::TBcd bcd;
  // Every variant, text included, goes through nxVariantToBcd.
  nxVariantToBcd(aValue, bcd);
  SetAsBCD(bcd);
}

// ---- TBinaryField, TBytesField, TVarBytesField ----

TBinaryField::TBinaryField(platform::TComponent* aOwner) : TField(aOwner) {}

std::string TBinaryField::AsAnsiString() {
  const TBytes bytes = AsBytes();
  // Each byte becomes one char unchanged.
  return std::string(bytes.begin(), bytes.end());
}

void TBinaryField::SetAsAnsiString(std::string_view aValue) { SetAsBytes(TBytes(aValue.begin(), aValue.end())); }

std::u16string TBinaryField::AsString() {
  const TBytes bytes = AsBytes();
  // Each byte widens to one UTF-16 unit from 0 to 255.
  return std::u16string(bytes.begin(), bytes.end());
}

void TBinaryField::SetAsString(std::u16string_view aValue) {
  TBytes bytes;
  bytes.reserve(aValue.size());
  for (char16_t c : aValue) {
    // The inverse of AsString: a unit above 0xFF cannot be one byte and raises SFieldValueError.
    if (c > 0xFF) DatabaseErrorFmt(SFieldValueError, {DisplayName()}, this);
    bytes.push_back(static_cast<uint8_t>(c));
  }
  SetAsBytes(bytes);
}

TnxVariant TBinaryField::AsVariant() { return IsNull() ? TnxVariant::Null() : BytesVariant(AsBytes()); }

void TBinaryField::SetVarValue(const TnxVariant& aValue) {
  // Text variants take the per-unit byte path; arrays go through VariantBytes.
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsBytes(VariantBytes(*this, aValue));
}

TBytesField::TBytesField(platform::TComponent* aOwner) : TBinaryField(aOwner) {
  SetDataType(ftBytes);
  SetSizeUnchecked(16);
}

TBytes TBytesField::AsBytes() {
  // Always returns exactly Size bytes, or none when the field is null.
  TBytes buffer(static_cast<size_t>(Size()));
  if (!GetData(buffer.data())) return {};
  return buffer;
}

void TBytesField::SetAsBytes(const TBytes& aValue) {
  TBytes buffer(static_cast<size_t>(Size()));
  // Longer input is cut to Size and shorter input is zero-padded: three bytes into size 16 read
  // back as those three followed by 13 zeros.
  std::copy_n(aValue.begin(), std::min(aValue.size(), buffer.size()), buffer.begin());
  SetData(buffer.data());
}

TVarBytesField::TVarBytesField(platform::TComponent* aOwner) : TBinaryField(aOwner) {
  SetDataType(ftVarBytes);
  SetSizeUnchecked(16);
}

TBytes TVarBytesField::AsBytes() {
  // The buffer is a 2-byte length followed by the data.
  TBytes buffer(static_cast<size_t>(DataSize()));
  if (!GetData(buffer.data())) return {};
  // The stored length is capped at Size, so the copy cannot run past the buffer.
  const size_t length = std::min<size_t>(platform::LoadU16(buffer.data()), static_cast<size_t>(Size()));
  return TBytes(buffer.begin() + 2, buffer.begin() + 2 + static_cast<ptrdiff_t>(length));
}

void TVarBytesField::SetAsBytes(const TBytes& aValue) {
  TBytes buffer(static_cast<size_t>(DataSize()));
  // Input longer than Size is truncated, and the stored length says so: 20 bytes into size 16
  // store length 16.
  const size_t length = std::min(aValue.size(), static_cast<size_t>(Size()));
  platform::StoreU16(buffer.data(), static_cast<uint16_t>(length));
  std::copy_n(aValue.begin(), length, buffer.begin() + 2);
  SetData(buffer.data());
}

// ---- TVariantField ----

TVariantField::TVariantField(platform::TComponent* aOwner) : TField(aOwner) { SetDataType(ftVariant); }

TnxVariant TVariantField::AsVariant() {
  TnxVariant v;
  // GetData fills a variant object; false means null.
  if (!GetData(&v)) return TnxVariant::Null();
  return v;
}

// Stores the variant object itself, not its bytes.
void TVariantField::SetVarValue(const TnxVariant& aValue) { SetData(&aValue); }

std::u16string TVariantField::AsString() {
  const TnxVariant v = AsVariant();
  // The getters below read a null variant as empty text, 0, 0.0 or false.
  return v.IsNull() ? std::u16string() : v.AsString();
}
// Typed setters build the matching variant and hand it to SetValue.
void TVariantField::SetAsString(std::u16string_view aValue) { SetValue(TnxVariant::FromString(std::u16string(aValue))); }

int32_t TVariantField::AsInteger() { return NarrowToInt32(*this, AsLargeInt()); }
void TVariantField::SetAsInteger(int32_t aValue) { SetValue(TnxVariant::FromInteger(aValue)); }

int64_t TVariantField::AsLargeInt() {
  const TnxVariant v = AsVariant();
  return v.IsNull() ? 0 : v.AsInt64();
}
void TVariantField::SetAsLargeInt(int64_t aValue) { SetValue(TnxVariant::FromInt64(aValue)); }

double TVariantField::AsFloat() {
  const TnxVariant v = AsVariant();
  return v.IsNull() ? 0 : v.AsDouble();
}
void TVariantField::SetAsFloat(double aValue) { SetValue(TnxVariant::FromDouble(aValue)); }

bool TVariantField::AsBoolean() {
  const TnxVariant v = AsVariant();
  return v.IsNull() ? false : v.AsBoolean();
}
void TVariantField::SetAsBoolean(bool aValue) { SetValue(TnxVariant::FromBoolean(aValue)); }

int64_t TVariantField::AsCurrency() {
  const TnxVariant v = AsVariant();
  return v.IsNull() ? 0 : v.AsCurrency();
}
void TVariantField::SetAsCurrency(int64_t aValue) { SetValue(TnxVariant::FromCurrency(aValue)); }

platform::TDateTime TVariantField::AsDateTime() {
  const TnxVariant v = AsVariant();
  // A date is read as its double value.
  return v.IsNull() ? 0 : v.AsDouble();
}
void TVariantField::SetAsDateTime(platform::TDateTime aValue) { SetValue(TnxVariant::FromDate(aValue)); }

// ---- blob fields ----

TBlobField::TBlobField(platform::TComponent* aOwner) : TField(aOwner) { SetDataType(ftBlob); }

void TBlobField::SetBlobType(TFieldType aType) {
  // Only the blob-like types are accepted; any other type raises SFieldValueError with the field's
  // name.
  switch (aType) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob: case ftWideMemo:
      SetDataType(aType);
      return;
    default: DatabaseErrorFmt(SFieldValueError, {DisplayName()}, this);
  }
}

TBytes TBlobField::AsBytes() {
  // Blob data lives in the dataset's blob stream, so a field without a dataset raises
  // SDataSetMissing.
  if (!DataSet()) DatabaseErrorFmt(SDataSetMissing, {DisplayName()}, this);
  std::unique_ptr<platform::TStream> stream = DataSet()->CreateBlobStream(*this, bmRead);
  TBytes bytes;
  // Read to the end rather than trust a size reported ahead.
  uint8_t chunk[4096];
  // Appends chunks of up to 4096 bytes until Read returns 0; the stream is released when the
  // function returns.
  for (int64_t n; (n = stream->Read(chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

void TBlobField::SetAsBytes(const TBytes& aValue) {
  if (!DataSet()) DatabaseErrorFmt(SDataSetMissing, {DisplayName()}, this);
  std::unique_ptr<platform::TStream> stream = DataSet()->CreateBlobStream(*this, bmWrite);
  // For an empty value the write stream is only opened and released.
  if (!aValue.empty()) stream->WriteBuffer(aValue.data(), static_cast<int64_t>(aValue.size()));
}

std::string TBlobField::AsAnsiString() {
  const TBytes bytes = AsBytes();
  // Bytes map one to one to chars.
  return std::string(bytes.begin(), bytes.end());
}

void TBlobField::SetAsAnsiString(std::string_view aValue) { SetAsBytes(TBytes(aValue.begin(), aValue.end())); }
// Text goes through the narrow conversion, as for TStringField.
std::u16string TBlobField::AsString() { return nxStringToWideString(AsAnsiString(), 0); }
void TBlobField::SetAsString(std::u16string_view aValue) { SetAsAnsiString(nxWideStringToString(aValue, 0)); }

TnxVariant TBlobField::AsVariant() {
  if (IsNull()) return TnxVariant::Null();
  switch (DataType()) {
    // Text blob types give a string variant through the virtual AsString, so a wide memo uses its
    // UTF-16 override. Other types give a byte array.
    case ftMemo: case ftFmtMemo: case ftOraClob: case ftWideMemo: return TnxVariant::FromString(AsString());
    default: return BytesVariant(AsBytes());
  }
}

void TBlobField::SetVarValue(const TnxVariant& aValue) {
  if (IsTextVariant(aValue)) return SetAsString(aValue.AsString());
  SetAsBytes(VariantBytes(*this, aValue));
}

TMemoField::TMemoField(platform::TComponent* aOwner) : TBlobField(aOwner) {
  SetDataType(ftMemo);
  // Memo text is transliterated, like TStringField.
  SetTransliterate(true);
}

TWideMemoField::TWideMemoField(platform::TComponent* aOwner) : TBlobField(aOwner) { SetDataType(ftWideMemo); }

std::u16string TWideMemoField::AsString() {
  const TBytes bytes = AsBytes();
  // Bytes are read as native UTF-16 units, two per unit; an odd trailing byte is dropped.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TWideMemoField::SetAsString(std::u16string_view aValue) {
  // Two bytes per unit, in native order, with no terminator.
  TBytes bytes(aValue.size() * 2);
  std::memcpy(bytes.data(), aValue.data(), bytes.size());
  SetAsBytes(bytes);
}

// The narrow accessors convert through the wide text.
std::string TWideMemoField::AsAnsiString() { return nxWideStringToString(AsString(), 0); }
void TWideMemoField::SetAsAnsiString(std::string_view aValue) { SetAsString(nxStringToWideString(aValue, 0)); }

TGraphicField::TGraphicField(platform::TComponent* aOwner) : TBlobField(aOwner) { SetDataType(ftGraphic); }

// ---- classes by type ----

const platform::TComponentClass* DefaultFieldClass(TFieldType aType) noexcept {
  // Several types share one class, such as ftFixedChar with TStringField or ftOraClob with
  // TMemoField; any type not listed gives nullptr.
  switch (aType) {
    case ftString: case ftFixedChar: return &TStringField::ClassInfo();
    case ftWideString: case ftFixedWideChar: return &TWideStringField::ClassInfo();
    case ftShortint: return &TShortintField::ClassInfo();
    case ftByte: return &TByteField::ClassInfo();
    case ftSmallint: return &TSmallintField::ClassInfo();
    case ftWord: return &TWordField::ClassInfo();
    case ftInteger: return &TIntegerField::ClassInfo();
    case ftLongWord: return &TLongWordField::ClassInfo();
    case ftAutoInc: return &TAutoIncField::ClassInfo();
    case ftLargeint: return &TLargeintField::ClassInfo();
    case ftBoolean: return &TBooleanField::ClassInfo();
    case ftFloat: return &TFloatField::ClassInfo();
    case ftCurrency: return &TCurrencyField::ClassInfo();
    case ftExtended: return &TExtendedField::ClassInfo();
    case ftBCD: return &TBCDField::ClassInfo();
    case ftFMTBcd: return &TFMTBCDField::ClassInfo();
    case ftDate: return &TDateField::ClassInfo();
    case ftTime: return &TTimeField::ClassInfo();
    case ftDateTime: return &TDateTimeField::ClassInfo();
    case ftBytes: return &TBytesField::ClassInfo();
    case ftVarBytes: return &TVarBytesField::ClassInfo();
    case ftGuid: return &TGuidField::ClassInfo();
    case ftVariant: return &TVariantField::ClassInfo();
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob:
      return &TBlobField::ClassInfo();
    case ftMemo: case ftFmtMemo: case ftOraClob: return &TMemoField::ClassInfo();
    case ftWideMemo: return &TWideMemoField::ClassInfo();
    case ftGraphic: return &TGraphicField::ClassInfo();
    default: return nullptr;
  }
}

}  // namespace revurov
