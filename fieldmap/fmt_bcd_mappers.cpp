/*
 * Converts field values to and from the FmtBCD packed-decimal record, pairing it with the integer
 * types, Single, Double, Extended, Currency and BCD, or with another FmtBCD field of a different
 * shape. Every conversion goes through Decimal, which holds a sign, a digit string and a power of
 * ten. ReadSource or FromBcd turns the source into that form, and ToFmtBcd, ToInteger, ToCurrency
 * or ToFloat writes the target from it. TryCreateFmtBcdMapper builds one TnxFmtBCDMapperOf per
 * field pair, and the routine it hands out takes that object as its data, so the object must
 * outlive every call. Without best fit, a value that cannot be written unchanged yields
 * nxeInvalidFieldTransformation; with best fit it is clamped, cut or rounded instead.
 */
#include "fieldmap/fmt_bcd_mappers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::BcdDigit;
using platform::SetBcdDigit;
using platform::StoreLE;

// Routine results: 0 means the target was written, 1 means the source held a NaN, and the
// lost-value code is used otherwise.
constexpr uint32_t kFmtBcdMappersMapped = 0;
constexpr uint32_t kFmtBcdMappersNoValue = 1;
constexpr uint32_t kFmtBcdMappersLost = nxeInvalidFieldTransformation;

// A decimal value: 0.Digits x 10^Exponent, digits as numbers 0-9.
struct Decimal {
  // The digit at index i has weight 10^(Exponent-1-i), so digits 1,2,5 with Exponent 2 stand for
  // 12.5.
  bool Negative = false;
  int Count = 0;
  int Exponent = 0;
  uint8_t Digits[80] = {};

  // The digit of weight 10^aPower (0 outside the digits).
  int At(int aPower) const noexcept {
    const int i = Exponent - 1 - aPower;
    return (i >= 0 && i < Count) ? Digits[i] : 0;
  }
  // Scans from index Exponent-aPower, the first digit whose weight is under 10^aPower; for 12.5,
  // AnyBelow(0) starts at index 2, finds the 5 and returns true.
  bool AnyBelow(int aPower) const noexcept {
    for (int i = std::max(Exponent - aPower, 0); i < Count; ++i)
      if (Digits[i] != 0) return true;
    return false;
  }
};

// Keeps only the digit characters, skipping a minus sign or a decimal point, so formatted text
// yields its bare digits; stops once Digits is full.
void ReadDigits(Decimal& aValue, const char* aFirst, const char* aLast) noexcept {
  for (const char* p = aFirst; p != aLast && aValue.Count < static_cast<int>(sizeof aValue.Digits); ++p)
    if (*p >= '0' && *p <= '9') aValue.Digits[aValue.Count++] = static_cast<uint8_t>(*p - '0');
}

// The last aDecimals digits are the fraction: raw 12345 with four decimals gives Count 5 and
// Exponent 5-4 = 1, that is 1.2345.
Decimal FromUnsigned(uint64_t aMagnitude, bool aNegative, int aDecimals) noexcept {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, aMagnitude);
  Decimal d;
  d.Negative = aNegative;
  ReadDigits(d, text, r.ptr);
  d.Exponent = d.Count - aDecimals;
  return d;
}

Decimal FromSigned(int64_t aValue, int aDecimals) noexcept {
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63, which the signed type
  // cannot hold.
  const uint64_t magnitude = aValue < 0 ? uint64_t{0} - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
  return FromUnsigned(magnitude, aValue < 0, aDecimals);
}

// aDigits significant digits, rounded to nearest; the text's own exponent
// decides the place, so no value is ever written in another notation.
template <typename Float>
Decimal FromFloat(Float aValue, int aDigits) noexcept {
  char text[64];
  // Precision aDigits-1 after the point gives exactly aDigits significant digits; 1234.5 at 15
  // prints as 1.23450000000000e+03, and exponent 3 becomes Exponent 4 because Decimal puts the
  // point before the first digit.
  const auto r = std::to_chars(text, text + sizeof text, aValue, std::chars_format::scientific, aDigits - 1);
  const char* e = std::find(text, r.ptr, 'e');
  Decimal d;
  d.Negative = std::signbit(aValue);
  ReadDigits(d, text, e);
  int exponent = 0;
  const char* p = e + 1;
  if (*p == '+') ++p;
  std::from_chars(p, r.ptr, exponent);
  d.Exponent = exponent + 1;
  return d;
}

// False for a record no FmtBCD value has: a shape beyond 64 digits, a
// scale above the precision, more digits than its bytes hold or a nibble
// above 9.
bool FromBcd(const void* aSource, int32_t aLength, Decimal& aValue) noexcept {
  platform::TBcd b;
  std::memcpy(&b, aSource, static_cast<size_t>(std::clamp(aLength, 0, static_cast<int32_t>(sizeof b))));
  const int precision = b.Precision, scale = platform::BcdScale(b);
  // The record needs two header bytes plus one byte per two digits, so precision 5 needs (5+1)/2 +
  // 2 = 5 bytes.
  if (aLength < 2 || precision < 1 || precision > platform::kMaxBcdDigits || scale > precision ||
      (precision + 1) / 2 + 2 > aLength)
    return false;
  aValue = {};
  aValue.Negative = platform::BcdIsNegative(b);
  for (int i = 0; i < precision; ++i) {
    const int digit = BcdDigit(b, i);
    if (digit > 9) return false;
    aValue.Digits[aValue.Count++] = static_cast<uint8_t>(digit);
  }
  // Precision 5 and scale 2 with digits 1,2,3,4,5 give Exponent 3, the value 123.45.
  aValue.Exponent = precision - scale;
  return true;
}

// Keeps both fields' shapes and the best-fit flag for one field pair; the static routines recover
// the object from the data pointer the constructor puts into aMapper.
class TnxFmtBCDMapperOf final : public TnxBaseFieldMapper {
public:
  TnxFmtBCDMapperOf(TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget, bool aBestFit,
                    TnxMappingMethod& aMapper)
      : fbmSourceType(aSource.FieldType()),
        fbmSourceLength(aSource.Length()),
        fbmSourceUnits(aSource.Units()),
        fbmSourceDecPl(aSource.DecPl()),
        fbmTargetType(aTarget.FieldType()),
        fbmTargetLength(aTarget.Length()),
        fbmTargetUnits(aTarget.Units()),
        fbmTargetDecPl(aTarget.DecPl()),
        fbmBestFit(aBestFit) {
    // Only ToInteger reads these bounds. Unsigned targets keep a minimum of 0, and non-integer
    // targets leave both bounds at 0.
    switch (fbmTargetType) {
      case nxtByte: fbmTargetMaxInt = 255; break;
      case nxtWord16: fbmTargetMaxInt = 65535; break;
      case nxtWord32: case nxtAutoInc: case nxtRecRev: fbmTargetMaxInt = 4294967295LL; break;
      case nxtInt8: fbmTargetMinInt = -128, fbmTargetMaxInt = 127; break;
      case nxtInt16: fbmTargetMinInt = -32768, fbmTargetMaxInt = 32767; break;
      case nxtInt32: fbmTargetMinInt = INT32_MIN, fbmTargetMaxInt = INT32_MAX; break;
      case nxtInt64: fbmTargetMinInt = INT64_MIN, fbmTargetMaxInt = INT64_MAX; break;
      default: break;
    }
    // Returning without assigning aMapper is how a pair is declined.
    TnxMappingRoutine r = nullptr;
    if (fbmTargetType == nxtFmtBCD) {
      // A shape no field can have is declined rather than met by every value.
      if (fbmTargetUnits < 1 || fbmTargetUnits > platform::kMaxBcdDigits || fbmTargetDecPl < 0 ||
          fbmTargetDecPl > 63 || fbmTargetDecPl > fbmTargetUnits)
        return;
      // An identical shape lets the record be copied byte for byte; any difference in length,
      // precision or scale goes through the digits.
      if (fbmSourceType == nxtFmtBCD && fbmSourceLength == fbmTargetLength && fbmSourceUnits == fbmTargetUnits &&
          fbmSourceDecPl == fbmTargetDecPl)
        r = &Copy;
      else
        r = &ToFmtBcd;
    } else {
      // Reached only with a FmtBCD source, because the factory builds mappers only with FmtBCD on
      // at least one side.
      r = &FromFmtBcd;
    }
    // The routine's data is this object, so it must live as long as aMapper is used.
    aMapper = {r, this};
  }

private:
  // For FmtBCD fields, Units is the precision and DecPl is the scale; the source's shape is only
  // compared when choosing Copy.
  TnxFieldType fbmSourceType;
  int32_t fbmSourceLength;
  int32_t fbmSourceUnits;
  int32_t fbmSourceDecPl;
  TnxFieldType fbmTargetType;
  int32_t fbmTargetLength;
  int32_t fbmTargetUnits;
  int32_t fbmTargetDecPl;
  int64_t fbmTargetMaxInt = 0;
  int64_t fbmTargetMinInt = 0;
  bool fbmBestFit;

  static const TnxFmtBCDMapperOf& Self(const void* aData) { return *static_cast<const TnxFmtBCDMapperOf*>(aData); }

  // Copies the record as it stands, without decoding or checking its digits.
  static uint32_t Copy(const void* aData, const void* aSource, void* aTarget) {
    std::memcpy(aTarget, aSource, static_cast<size_t>(Self(aData).fbmTargetLength));
    return kFmtBcdMappersMapped;
  }

  // The source value as decimal digits; 1 for a NaN, kFmtBcdMappersLost for a broken
  // FmtBCD record.
  uint32_t ReadSource(const void* aSource, Decimal& aValue) const noexcept {
    using platform::LoadLE;
    // Each source is loaded little-endian and turned into digits; a broken FmtBCD record or an
    // unlisted type gives the lost-value code.
    switch (fbmSourceType) {
      case nxtByte: aValue = FromUnsigned(LoadLE<uint8_t>(aSource), false, 0); break;
      case nxtWord16: aValue = FromUnsigned(LoadLE<uint16_t>(aSource), false, 0); break;
      case nxtWord32: case nxtAutoInc: case nxtRecRev: aValue = FromUnsigned(LoadLE<uint32_t>(aSource), false, 0); break;
      case nxtInt8: aValue = FromSigned(LoadLE<int8_t>(aSource), 0); break;
      case nxtInt16: aValue = FromSigned(LoadLE<int16_t>(aSource), 0); break;
      case nxtInt32: aValue = FromSigned(LoadLE<int32_t>(aSource), 0); break;
      case nxtInt64: aValue = FromSigned(LoadLE<int64_t>(aSource), 0); break;
      // Currency and BCD are both held as a 64-bit count of ten-thousandths, so raw 15000 reads as
      // 1.5000.
      case nxtCurrency: case nxtBCD: aValue = FromSigned(LoadLE<int64_t>(aSource), 4); break;
      case nxtSingle: case nxtDouble: {
        double v;
        // A Single widens to double without change, then takes Double's 15-digit path.
        if (fbmSourceType == nxtSingle) {
          float f;
          std::memcpy(&f, aSource, sizeof f);
          v = f;
        } else {
          std::memcpy(&v, aSource, sizeof v);
        }
        if (std::isnan(v)) return kFmtBcdMappersNoValue;
        if (std::isinf(v)) {
          // Past every bound: one digit beyond any field's integer places.
          aValue = {};
          aValue.Negative = v < 0;
          aValue.Count = 1, aValue.Digits[0] = 1, aValue.Exponent = platform::kMaxBcdDigits + 1;
          break;
        }
        aValue = FromFloat(v, 15);
        break;
      }
      case nxtExtended: {
        long double v = 0;
        // Only the 10 bytes of the 80-bit Extended layout are copied; the rest of the long double
        // stays zero.
        std::memcpy(&v, aSource, 10);
        if (std::isnan(v)) return kFmtBcdMappersNoValue;
        if (std::isinf(v)) {
          aValue = {};
          aValue.Negative = v < 0;
          aValue.Count = 1, aValue.Digits[0] = 1, aValue.Exponent = platform::kMaxBcdDigits + 1;
          break;
        }
        aValue = FromFloat(v, 19);
        break;
      }
      // Reached only when both fields are FmtBCD with different shapes.
      case nxtFmtBCD:
        if (!FromBcd(aSource, fbmSourceLength, aValue)) return kFmtBcdMappersLost;
        break;
      default: return kFmtBcdMappersLost;
    }
    return kFmtBcdMappersMapped;
  }

  static uint32_t ToFmtBcd(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    Decimal v;
    // With best fit, a NaN passes on the no-value code and the target is not written; without best
    // fit it counts as lost. A broken source fails in either mode.
    if (const uint32_t read = self.ReadSource(aSource, v); read != kFmtBcdMappersMapped)
      return read == kFmtBcdMappersNoValue && !self.fbmBestFit ? kFmtBcdMappersLost : read;
    const int precision = self.fbmTargetUnits, scale = self.fbmTargetDecPl;
    // Target digit j has weight 10^(integerPlaces-1-j): precision 5 with scale 2 gives 3 integer
    // places, so the digits run from 10^2 down to 10^-2.
    const int integerPlaces = precision - scale;
    bool overflow = false;
    // Overflow is any nonzero digit at 10^integerPlaces or above, so with three integer places
    // 1234.5 overflows on its 1; leading zeros do not count.
    for (int i = 0; i < v.Count && !overflow; ++i)
      overflow = v.Digits[i] != 0 && v.Exponent - 1 - i >= integerPlaces;
    // Truncation is any nonzero digit below the scale, so 1.234 at scale 2 loses its 4.
    const bool truncated = v.AnyBelow(-scale);
    if (!self.fbmBestFit && (overflow || truncated)) return kFmtBcdMappersLost;
    platform::TBcd b;
    b.Precision = static_cast<uint8_t>(precision);
    b.SignSpecialPlaces = static_cast<uint8_t>(scale);
    bool nonZero = false;
    for (int j = 0; j < precision; ++j) {
      // With best fit, an overflow writes all nines with the sign kept (-999.99 for precision 5,
      // scale 2); lost places are dropped without rounding, so 1.239 becomes 1.23.
      const int digit = overflow ? 9 : v.At(integerPlaces - 1 - j);
      SetBcdDigit(b, j, digit);
      nonZero |= digit != 0;
    }
    // A result made only of zeros stays positive, even when it comes from -0.0, or from -0.001 cut
    // to scale 2.
    if (v.Negative && nonZero) b.SignSpecialPlaces |= platform::kBcdNegative;
    std::memcpy(aTarget, &b, static_cast<size_t>(self.fbmTargetLength));
    return kFmtBcdMappersMapped;
  }

  // Decodes the FmtBCD source once and lets the target type choose the writer; every integer
  // target goes to ToInteger.
  static uint32_t FromFmtBcd(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    Decimal v;
    if (!FromBcd(aSource, self.fbmSourceLength, v)) return kFmtBcdMappersLost;
    switch (self.fbmTargetType) {
      case nxtSingle: return self.ToFloat<float>(v, 7, aTarget);
      case nxtDouble: return self.ToFloat<double>(v, 15, aTarget);
      // Passing 0 means the Extended result is never checked for lost digits.
      case nxtExtended: return self.ToFloat<long double>(v, 0, aTarget);
      case nxtCurrency: case nxtBCD: return self.ToCurrency(v, aTarget);
      default: return self.ToInteger(v, aTarget);
    }
  }

  // Magnitude of the digits of weight 10^aLowest and above, scaled by
  // 10^-aLowest; saturates above 2^64.
  static unsigned __int128 Magnitude(const Decimal& aValue, int aLowest) noexcept {
    // Capping at 2^65 keeps m*10 within 128 bits while staying above every limit the callers test,
    // so a saturated value still counts as out of range.
    constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 65;
    unsigned __int128 m = 0;
    for (int i = 0; i < aValue.Count && aValue.Exponent - 1 - i >= aLowest; ++i) {
      m = m * 10 + aValue.Digits[i];
      if (m > kCap) m = kCap;
    }
    // Adds a factor of ten for each power between the last stored digit and aLowest: digits 1,5
    // with Exponent 1 give 15 above, then 15000 here at aLowest -4.
    for (int p = std::min(aValue.Exponent - aValue.Count, aValue.Exponent) - 1; p >= aLowest; --p)
      m = m > kCap ? kCap : m * 10;  // zeros below the last digit
    return m > kCap ? kCap : m;
  }

  // Only the integer part counts, so -2.7 becomes -2 with best fit and is lost without it; an
  // out-of-range result clamps, so 300 into a Byte gives 255 and -5 gives 0.
  uint32_t ToInteger(const Decimal& aValue, void* aTarget) const noexcept {
    const unsigned __int128 m = Magnitude(aValue, 0);
    if (!fbmBestFit && aValue.AnyBelow(0)) return kFmtBcdMappersLost;
    __int128 n = aValue.Negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
    if (n < fbmTargetMinInt || n > fbmTargetMaxInt) {
      if (!fbmBestFit) return kFmtBcdMappersLost;
      n = n < fbmTargetMinInt ? fbmTargetMinInt : fbmTargetMaxInt;
    }
    // The bounds already match the target, so its low bytes carry the value; Word32, Int32,
    // AutoInc and RecRev take the four-byte default.
    const auto bits = static_cast<uint64_t>(static_cast<int64_t>(n));
    switch (fbmTargetType) {
      case nxtByte: case nxtInt8: StoreLE<uint8_t>(aTarget, static_cast<uint8_t>(bits)); break;
      case nxtWord16: case nxtInt16: StoreLE<uint16_t>(aTarget, static_cast<uint16_t>(bits)); break;
      case nxtInt64: StoreLE<uint64_t>(aTarget, bits); break;
      default: StoreLE<uint32_t>(aTarget, static_cast<uint32_t>(bits)); break;
    }
    return kFmtBcdMappersMapped;
  }

  uint32_t ToCurrency(const Decimal& aValue, void* aTarget) const noexcept {
    unsigned __int128 m = Magnitude(aValue, -4);
    if (aValue.AnyBelow(-4)) {
      if (!fbmBestFit) return kFmtBcdMappersLost;
      // Rounded to four decimals, ties to even, as the runtime reads it.
      const int next = aValue.At(-5);
      // 1.23455 gives m 12345, and its next digit is 5 with nothing after it and m odd, so m
      // becomes 12346; 1.23445 keeps 12344 because m is even.
      if (next > 5 || (next == 5 && (aValue.AnyBelow(-5) || (m & 1) != 0))) ++m;
    }
    // A negative amount may reach 2^63, the magnitude of INT64_MIN, one more than a positive
    // amount may.
    const unsigned __int128 limit = aValue.Negative ? static_cast<unsigned __int128>(1) << 63
                                                    : (static_cast<unsigned __int128>(1) << 63) - 1;
    if (m > limit) {
      if (!fbmBestFit) return kFmtBcdMappersLost;
      m = limit;
    }
    const __int128 n = aValue.Negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
    StoreLE<int64_t>(aTarget, static_cast<int64_t>(n));
    return kFmtBcdMappersMapped;
  }

  // Read by our own digits-only text, which no locale touches; aKept is
  // the number of significant digits the type guarantees (0: unchecked).
  template <typename Float>
  uint32_t ToFloat(const Decimal& aValue, int aKept, void* aTarget) const noexcept {
    // Leading and trailing zeros are stripped; a value with only zeros skips parsing and is
    // written as zero with the value's sign.
    int first = 0, last = aValue.Count;
    while (first < last && aValue.Digits[first] == 0) ++first;
    while (last > first && aValue.Digits[last - 1] == 0) --last;
    Float x = 0;
    if (first < last) {
      char text[96];
      char* p = text;
      *p++ = '0', *p++ = '.';
      for (int i = first; i < last; ++i) *p++ = static_cast<char>('0' + aValue.Digits[i]);
      *p++ = 'e';
      // Dropping leading zeros moves the point: record 00125 at scale 2 has digits 0,0,1,2,5 and
      // Exponent 3, which becomes the text 0.125e1, that is 1.25.
      p = std::to_chars(p, text + sizeof text, aValue.Exponent - first).ptr;
      const auto r = std::from_chars(text, p, x);
      if (r.ec == std::errc::result_out_of_range) {
        if (!fbmBestFit) return kFmtBcdMappersLost;
        // Past the range or below the smallest subnormal.
        x = aValue.Exponent - first > 0 ? std::numeric_limits<Float>::max() : Float(0);
      } else if (aKept > 0 && last - first > aKept && !fbmBestFit && !SameDigits(x, aValue, first, last)) {
        // Single example: 123456789 has nine digits, more than 7, and is stored as 123456792,
        // whose shortest text 1.2345679e+08 differs, so it counts as lost.
        return kFmtBcdMappersLost;
      }
    }
    if (aValue.Negative) x = -x;
    // Extended writes only its 10 bytes, matching what ReadSource loads.
    if constexpr (sizeof(Float) > sizeof(double))
      std::memcpy(aTarget, &x, 10);
    else
      std::memcpy(aTarget, &x, sizeof x);
    return kFmtBcdMappersMapped;
  }

  // True when the shortest text that reads back as aStored has exactly the
  // value's significant digits.
  template <typename Float>
  static bool SameDigits(Float aStored, const Decimal& aValue, int aFirst, int aLast) noexcept {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, aStored, std::chars_format::scientific);
    const char* e = std::find(text, r.ptr, 'e');
    Decimal d;
    ReadDigits(d, text, e);
    while (d.Count > 0 && d.Digits[d.Count - 1] == 0) --d.Count;
    int exponent = 0;
    const char* p = e + 1;
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
    // Exponent e in d.ddd form equals Exponent e+1 in 0.ddd form, and the same leading-zero shift
    // ToFloat made applies; the sign is not compared.
    if (d.Count != aLast - aFirst || exponent + 1 != aValue.Exponent - aFirst) return false;
    return std::memcmp(d.Digits, aValue.Digits + aFirst, static_cast<size_t>(d.Count)) == 0;
  }
};

bool IsFmtBcdPartner(TnxFieldType aType) noexcept {
  switch (aType) {
    case nxtByte: case nxtWord16: case nxtWord32: case nxtAutoInc: case nxtRecRev:
    case nxtInt8: case nxtInt16: case nxtInt32: case nxtInt64:
    case nxtSingle: case nxtDouble: case nxtExtended: case nxtCurrency: case nxtBCD:
      return true;
    default: return false;
  }
}

// The class and cursor arguments are unused; the field types, their shapes and the best-fit flag
// from aMapperDesc decide the result.
std::unique_ptr<TnxBaseFieldMapper> TryCreateFmtBcdMapper(const TnxFieldMapperClass&,
                                                          TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                          TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                          const TnxFieldMapperDescriptor* aMapperDesc,
                                                          TnxMappingMethod& aMapper) {
  aMapper.Clear();
  const TnxFieldType source = aSourceField.FieldType(), target = aTargetField.FieldType();
  // FmtBCD must be on at least one side, with a partner type or FmtBCD on the other.
  const bool served = source == nxtFmtBCD ? (target == nxtFmtBCD || IsFmtBcdPartner(target))
                                          : (IsFmtBcdPartner(source) && target == nxtFmtBCD);
  if (!served) return nullptr;
  auto mapper = std::make_unique<TnxFmtBCDMapperOf>(aSourceField, aTargetField, nxMapperWantsBestFit(aMapperDesc),
                                                    aMapper);
  // An unassigned aMapper means the constructor refused the target shape, and the object is freed
  // on return.
  if (!aMapper.Assigned()) return nullptr;
  return mapper;
}

}  // namespace

const TnxFieldMapperClass TnxFmtBCDMapper::ClassInfo{u"TnxFmtBCDMapper", &TryCreateFmtBcdMapper};

}  // namespace revurov
