/*
 * Maps Boolean and integer source fields to integer, Boolean, floating, Currency, BCD, byte array,
 * character and text targets. TryCreateIntegerMapper is instantiated once per source width and
 * picks a routine by target type. Routines that depend only on the two types get the class record
 * as data, and no object is returned. Character, text and BCD targets get a TnxIntegerMapperOf,
 * which keeps the target's length, units and decimals and is returned to the caller as owner.
 * Checked routines return nxeInvalidFieldTransformation when a value does not fit, while best-fit
 * routines clamp or cut; Boolean sources have their own factory with no checked variants.
 */
#include "fieldmap/integer_mappers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;

constexpr uint32_t kIntegerMappersMapped = 0;
constexpr uint32_t kIntegerMappersLost = nxeInvalidFieldTransformation;
// Currency holds ten-thousandths, so a whole amount n is stored as n*10000.
constexpr int64_t kIntegerMappersCurrencyScale = 10000;
// Whole amounts only: the fraction of the Currency range's ends is no
// integer's.
constexpr int64_t kCurrencyMaxAmount = 922337203685477;

// Writes the first 10 bytes, the 80-bit Extended layout; the static_assert checks only that the
// type has that many bytes.
void IntegerMappersStoreExtended(void* aTarget, long double aValue) noexcept {
  static_assert(sizeof(long double) >= 10, "Extended needs the 80-bit format");
  std::memcpy(aTarget, &aValue, 10);
}

// ---- routines without state (the class record is their data) ----

template <class S, class T>
uint32_t ToIntWiden(const void*, const void* aSource, void* aTarget) {
  // Chosen only when T's range covers all of S, so the cast keeps every value.
  StoreLE<T>(aTarget, static_cast<T>(LoadLE<S>(aSource)));
  return kIntegerMappersMapped;
}

template <class S, class T>
uint32_t ToIntCheck(const void*, const void* aSource, void* aTarget) {
  const S v = LoadLE<S>(aSource);
  // in_range compares across signedness, so -1 into uint32 fails rather than wrapping to
  // 4294967295.
  if (!std::in_range<T>(v)) return kIntegerMappersLost;
  StoreLE<T>(aTarget, static_cast<T>(v));
  return kIntegerMappersMapped;
}

template <class S, class T>
uint32_t ToIntBestFit(const void*, const void* aSource, void* aTarget) {
  const S v = LoadLE<S>(aSource);
  T r;
  // Clamps to T's nearer bound: int16 300 into uint8 gives 255, and -5 gives 0.
  if (std::cmp_less(v, std::numeric_limits<T>::min()))
    r = std::numeric_limits<T>::min();
  else if (std::cmp_greater(v, std::numeric_limits<T>::max()))
    r = std::numeric_limits<T>::max();
  else
    r = static_cast<T>(v);
  StoreLE<T>(aTarget, r);
  return kIntegerMappersMapped;
}

template <class S, class T>
TnxMappingRoutine IntRoutine(bool aBestFit) {
  // Decided at compile time from both ranges: uint8 into int16 widens, while int8 into uint16
  // needs a check because negative values do not fit.
  if constexpr (std::cmp_less_equal(std::numeric_limits<T>::min(), std::numeric_limits<S>::min()) &&
                std::cmp_greater_equal(std::numeric_limits<T>::max(), std::numeric_limits<S>::max()))
    return &ToIntWiden<S, T>;
  else
    return aBestFit ? &ToIntBestFit<S, T> : &ToIntCheck<S, T>;
}

template <class S>
uint32_t ToBooleanCheck(const void*, const void* aSource, void* aTarget) {
  const S v = LoadLE<S>(aSource);
  // Only 0 and 1 convert without loss, and true is stored as byte 0xFF.
  if (v != 0 && v != 1) return kIntegerMappersLost;
  *static_cast<uint8_t*>(aTarget) = v ? 0xFF : 0;
  return kIntegerMappersMapped;
}

// Any nonzero value counts as true.
template <class S>
uint32_t ToBoolean(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = LoadLE<S>(aSource) ? 0xFF : 0;
  return kIntegerMappersMapped;
}

// Float targets take the conversion's result with no loss check, so a large int64 may come out
// rounded.
template <class S>
uint32_t ToSingle(const void*, const void* aSource, void* aTarget) {
  StoreLE<float>(aTarget, static_cast<float>(LoadLE<S>(aSource)));
  return kIntegerMappersMapped;
}

template <class S>
uint32_t ToDouble(const void*, const void* aSource, void* aTarget) {
  StoreLE<double>(aTarget, static_cast<double>(LoadLE<S>(aSource)));
  return kIntegerMappersMapped;
}

template <class S>
uint32_t ToExtended(const void*, const void* aSource, void* aTarget) {
  IntegerMappersStoreExtended(aTarget, static_cast<long double>(LoadLE<S>(aSource)));
  return kIntegerMappersMapped;
}

// Never fails: an Int64 beyond the Currency range takes its nearest end.
template <class S>
uint32_t ToCurrency(const void*, const void* aSource, void* aTarget) {
  int64_t v = LoadLE<S>(aSource);
  // Only Int64 needs the clamp, so that the product fits int64; uint32's largest value,
  // 4294967295, times 10000 is far inside that range.
  if constexpr (sizeof(S) == 8) v = std::clamp(v, -kCurrencyMaxAmount, kCurrencyMaxAmount);
  StoreLE<int64_t>(aTarget, v * kIntegerMappersCurrencyScale);
  return kIntegerMappersMapped;
}

template <class S>
uint32_t ToByteArray(const void*, const void* aSource, void* aTarget) {
  // Copies the source bytes unchanged to the start of the array; the factory has checked that
  // Units holds sizeof(S) bytes.
  std::memcpy(aTarget, aSource, sizeof(S));
  return kIntegerMappersMapped;
}

// ---- decimal text ----

struct DecimalChars {
  // Holds the longest text, 20 characters for INT64_MIN; to_chars adds no terminator.
  char Chars[24];
  int Length;
};

template <class S>
DecimalChars DecimalText(S aValue) noexcept {
  DecimalChars t;
  t.Length = static_cast<int>(std::to_chars(t.Chars, t.Chars + sizeof t.Chars, aValue).ptr - t.Chars);
  return t;
}

// Zero counts as one digit, and 255 gives 3.
constexpr int DigitCount(unsigned __int128 aValue) noexcept {
  int n = 1;
  while (aValue >= 10) {
    aValue /= 10;
    ++n;
  }
  return n;
}

// Digits of the largest magnitude of S, and the longest text of S.
template <class S>
constexpr int kMagnitudeDigits =
    std::max(DigitCount(static_cast<unsigned __int128>(std::numeric_limits<S>::max())),
             std::is_signed_v<S> ? DigitCount(static_cast<unsigned __int128>(
                                       -static_cast<__int128>(std::numeric_limits<S>::min())))
                                 : 1);
// A signed type adds one place for the minus sign: int8's -128 takes 4 characters, while 127 takes
// 3.
template <class S>
constexpr int kLongestText =
    std::is_signed_v<S> ? std::max(DigitCount(static_cast<unsigned __int128>(std::numeric_limits<S>::max())),
                                   DigitCount(static_cast<unsigned __int128>(
                                       -static_cast<__int128>(std::numeric_limits<S>::min()))) + 1)
                        : kMagnitudeDigits<S>;

static_assert(kLongestText<int8_t> == 4 && kLongestText<int16_t> == 6 && kLongestText<int32_t> == 11 &&
              kLongestText<int64_t> == 20 && kLongestText<uint8_t> == 3 && kLongestText<uint16_t> == 5 &&
              kLongestText<uint32_t> == 10);
static_assert(kMagnitudeDigits<int8_t> == 3 && kMagnitudeDigits<int16_t> == 5 && kMagnitudeDigits<int32_t> == 10 &&
              kMagnitudeDigits<uint8_t> == 3 && kMagnitudeDigits<uint16_t> == 5 && kMagnitudeDigits<uint32_t> == 10);

// Each narrow character becomes one 16-bit little-endian unit, followed by a zero unit, so aCount
// characters need 2*(aCount+1) bytes.
void IntegerMappersStoreWideText(uint8_t* aTarget, const char* aChars, int aCount) noexcept {
  for (int i = 0; i < aCount; ++i) StoreLE<uint16_t>(aTarget + 2 * i, static_cast<uint8_t>(aChars[i]));
  StoreLE<uint16_t>(aTarget + 2 * aCount, 0);
}

// ---- routines with the target's shape ----

template <class S>
class TnxIntegerMapperOf final : public TnxBaseFieldMapper {
public:
  // Picks the routine from the target type and shape; a checked text routine is used only when
  // some value of S could be too long and best fit is off.
  TnxIntegerMapperOf(const TnxFieldDescriptor& aTarget, bool aBestFit, TnxMappingMethod& aMapper)
      : imoTargetLength(aTarget.Length()), imoTargetUnits(aTarget.Units()), imoTargetDecPl(aTarget.DecPl()) {
    TnxMappingRoutine r = nullptr;
    switch (aTarget.FieldType()) {
      // A Char holds one character: the checked routine accepts only 0 to 9, while best fit keeps
      // the first character of the text, so 42 gives '4' and -7 gives '-'.
      case nxtChar: r = aBestFit ? &ToChar : &ToCharCheck; break;
      case nxtWideChar: r = aBestFit ? &ToWideChar : &ToWideCharCheck; break;
      case nxtShortString:
        // TextCapacity is Length-1, so kLongestText<S> < Length means every text fits; int16's
        // longest text, 6 characters, fits any length of 7 or more, which needs no check.
        r = aBestFit || kLongestText<S> < imoTargetLength ? &ToShortString : &ToShortStringCheck;
        break;
      case nxtNullString:
        r = aBestFit || kLongestText<S> < imoTargetLength ? &ToNullString : &ToNullStringCheck;
        break;
      case nxtWideString:
        // Wide strings count 16-bit units, half the byte length, again less one unit for the
        // terminator.
        r = aBestFit || kLongestText<S> < imoTargetLength / 2 ? &ToWideString : &ToWideStringCheck;
        break;
      case nxtBCD: {
        // imoBcdMaxRaw is the field's largest value in ten-thousandths: 5 units with 2 decimals
        // give 99999 times 10^(4-2), 9999900, that is 999.99; it is capped at the whole-amount
        // Currency maximum.
        const int exponent = std::max(0, 4 - imoTargetDecPl);
        __int128 maxRaw = 1;
        // Units are limited to 20 so that 10^units stays inside 128 bits.
        for (int i = 0; i < std::clamp(imoTargetUnits, 0, 20); ++i) maxRaw *= 10;
        maxRaw -= 1;
        for (int i = 0; i < exponent; ++i) maxRaw *= 10;
        imoBcdMaxRaw = static_cast<int64_t>(std::min<__int128>(maxRaw, __int128{kCurrencyMaxAmount} * kIntegerMappersCurrencyScale));
        // If the integer places hold every value of a narrower S, no check is needed: int16's
        // largest magnitude has 5 digits, so 7 units with 2 decimals take any int16.
        if (sizeof(S) < 8 && imoTargetUnits - imoTargetDecPl >= kMagnitudeDigits<S>)
          r = &ToBcdWhole;
        else
          r = aBestFit ? &ToBcd : &ToBcdCheck;
        break;
      }
      default: break;
    }
    // The routine's data is this object, which the factory returns as owner.
    aMapper = {r, this};
  }

private:
  int32_t imoTargetLength;
  int32_t imoTargetUnits;
  int32_t imoTargetDecPl;
  // The largest value the BCD target holds, in Currency form.
  int64_t imoBcdMaxRaw = 0;

  static const TnxIntegerMapperOf& Self(const void* aData) { return *static_cast<const TnxIntegerMapperOf*>(aData); }
  // One byte goes to the ShortString length or to the NullString terminator.
  int32_t TextCapacity() const noexcept { return imoTargetLength - 1; }
  int32_t WideTextCapacity() const noexcept { return imoTargetLength / 2 - 1; }

  static uint32_t ToCharCheck(const void*, const void* aSource, void* aTarget) {
    const S v = LoadLE<S>(aSource);
    if (std::cmp_less(v, 0) || std::cmp_greater(v, 9)) return kIntegerMappersLost;
    *static_cast<uint8_t*>(aTarget) = static_cast<uint8_t>('0' + v);
    return kIntegerMappersMapped;
  }
  static uint32_t ToChar(const void*, const void* aSource, void* aTarget) {
    *static_cast<uint8_t*>(aTarget) = static_cast<uint8_t>(DecimalText(LoadLE<S>(aSource)).Chars[0]);
    return kIntegerMappersMapped;
  }
  static uint32_t ToWideCharCheck(const void*, const void* aSource, void* aTarget) {
    const S v = LoadLE<S>(aSource);
    if (std::cmp_less(v, 0) || std::cmp_greater(v, 9)) return kIntegerMappersLost;
    StoreLE<uint16_t>(aTarget, static_cast<uint16_t>(u'0' + v));
    return kIntegerMappersMapped;
  }
  static uint32_t ToWideChar(const void*, const void* aSource, void* aTarget) {
    StoreLE<uint16_t>(aTarget, static_cast<uint8_t>(DecimalText(LoadLE<S>(aSource)).Chars[0]));
    return kIntegerMappersMapped;
  }

  static uint32_t ToShortStringCheck(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    if (t.Length > Self(aData).TextCapacity()) return kIntegerMappersLost;
    auto* p = static_cast<uint8_t*>(aTarget);
    p[0] = static_cast<uint8_t>(t.Length);
    std::memcpy(p + 1, t.Chars, t.Length);
    return kIntegerMappersMapped;
  }
  static uint32_t ToShortString(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    // Best fit keeps the leading characters, so 12345 with a capacity of 3 becomes 123.
    const int n = std::min(t.Length, Self(aData).TextCapacity());
    auto* p = static_cast<uint8_t*>(aTarget);
    p[0] = static_cast<uint8_t>(n);
    std::memcpy(p + 1, t.Chars, n);
    return kIntegerMappersMapped;
  }
  static uint32_t ToNullStringCheck(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    if (t.Length > Self(aData).TextCapacity()) return kIntegerMappersLost;
    auto* p = static_cast<uint8_t*>(aTarget);
    std::memcpy(p, t.Chars, t.Length);
    p[t.Length] = 0;
    return kIntegerMappersMapped;
  }
  static uint32_t ToNullString(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    const int n = std::min(t.Length, Self(aData).TextCapacity());
    auto* p = static_cast<uint8_t*>(aTarget);
    std::memcpy(p, t.Chars, n);
    p[n] = 0;
    return kIntegerMappersMapped;
  }
  static uint32_t ToWideStringCheck(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    if (t.Length > Self(aData).WideTextCapacity()) return kIntegerMappersLost;
    IntegerMappersStoreWideText(static_cast<uint8_t*>(aTarget), t.Chars, t.Length);
    return kIntegerMappersMapped;
  }
  static uint32_t ToWideString(const void* aData, const void* aSource, void* aTarget) {
    const DecimalChars t = DecimalText(LoadLE<S>(aSource));
    IntegerMappersStoreWideText(static_cast<uint8_t*>(aTarget), t.Chars, std::min(t.Length, Self(aData).WideTextCapacity()));
    return kIntegerMappersMapped;
  }

  // Every value of S fits the field's integer digits.
  static uint32_t ToBcdWhole(const void*, const void* aSource, void* aTarget) {
    StoreLE<int64_t>(aTarget, int64_t{LoadLE<S>(aSource)} * kIntegerMappersCurrencyScale);
    return kIntegerMappersMapped;
  }
  static uint32_t ToBcdCheck(const void* aData, const void* aSource, void* aTarget) {
    const __int128 raw = __int128{LoadLE<S>(aSource)} * kIntegerMappersCurrencyScale;
    const int64_t limit = Self(aData).imoBcdMaxRaw;
    // The product is formed in 128 bits, so it cannot overflow before the range test.
    if (raw > limit || raw < -limit) return kIntegerMappersLost;
    StoreLE<int64_t>(aTarget, static_cast<int64_t>(raw));
    return kIntegerMappersMapped;
  }
  static uint32_t ToBcd(const void* aData, const void* aSource, void* aTarget) {
    const int64_t limit = Self(aData).imoBcdMaxRaw;
    const __int128 raw = std::clamp<__int128>(__int128{LoadLE<S>(aSource)} * kIntegerMappersCurrencyScale, -limit, limit);
    StoreLE<int64_t>(aTarget, static_cast<int64_t>(raw));
    return kIntegerMappersMapped;
  }
};

constexpr TnxFieldTypes kIntegerMappersTextTargets =
    nxFieldTypeBit(nxtShortString) | nxFieldTypeBit(nxtNullString) | nxFieldTypeBit(nxtWideString);
// A RefNr source maps only to RefNr, Int64 or text; Int64 and RefNr sources share one factory.
constexpr TnxFieldTypes kIntegerMappersRefNrTargets = nxFieldTypeBit(nxtRefNr) | nxFieldTypeBit(nxtInt64) | kIntegerMappersTextTargets;

// kServed lists the source types this instance accepts. Stateless routines go into aMapper with
// the class record as data, and nullptr is returned. A null result therefore means failure only
// when aMapper stays unassigned.
template <class S, TnxFieldTypes kServed>
std::unique_ptr<TnxBaseFieldMapper> TryCreateIntegerMapper(const TnxFieldMapperClass& aClass,
                                                           TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                           TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                           const TnxFieldMapperDescriptor* aMapperDesc,
                                                           TnxMappingMethod& aMapper) {
  // Cleared so that every early return leaves no routine behind.
  aMapper.Clear();
  const TnxFieldType source = aSourceField.FieldType();
  const TnxFieldType target = aTargetField.FieldType();
  if ((kServed & nxFieldTypeBit(source)) == 0) return nullptr;
  if (source == nxtRefNr && (kIntegerMappersRefNrTargets & nxFieldTypeBit(target)) == 0) return nullptr;
  const bool bestFit = nxMapperWantsBestFit(aMapperDesc);
  TnxMappingRoutine r = nullptr;
  switch (target) {
    case nxtBoolean: r = bestFit ? &ToBoolean<S> : &ToBooleanCheck<S>; break;
    case nxtByte: r = IntRoutine<S, uint8_t>(bestFit); break;
    case nxtWord16: r = IntRoutine<S, uint16_t>(bestFit); break;
    case nxtWord32: case nxtAutoInc: case nxtRecRev: r = IntRoutine<S, uint32_t>(bestFit); break;
    case nxtInt8: r = IntRoutine<S, int8_t>(bestFit); break;
    case nxtInt16: r = IntRoutine<S, int16_t>(bestFit); break;
    case nxtInt32: r = IntRoutine<S, int32_t>(bestFit); break;
    case nxtInt64: r = IntRoutine<S, int64_t>(bestFit); break;
    case nxtRefNr:
      // Only a RefNr becomes a RefNr, and its value is copied as an int64.
      if (source != nxtRefNr) return nullptr;
      r = &ToIntWiden<S, int64_t>;
      break;
    case nxtSingle: r = &ToSingle<S>; break;
    case nxtDouble: r = &ToDouble<S>; break;
    case nxtExtended: r = &ToExtended<S>; break;
    // Every source converts; an Int64 is clamped to the Currency range.
    case nxtCurrency: r = &ToCurrency<S>; break;
    case nxtByteArray:
      // Also for one byte into none: the copy would write past the field.
      if (aTargetField.Units() < static_cast<int32_t>(sizeof(S))) return nullptr;
      r = &ToByteArray<S>;
      break;
    // These routines read the target's length, units or decimals on every call, so they need a
    // mapper object.
    case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString: case nxtBCD:
      return std::make_unique<TnxIntegerMapperOf<S>>(aTargetField, bestFit, aMapper);
    default: return nullptr;
  }
  aMapper = {r, &aClass};
  return nullptr;
}

// ---- Boolean source ----

int8_t SignedBoolean(const void* aSource) noexcept { return static_cast<int8_t>(LoadLE<uint8_t>(aSource)); }
bool IsTrue(const void* aSource) noexcept { return LoadLE<uint8_t>(aSource) != 0; }

// The byte passes as stored, so a true 0xFF reads as 255 in a Byte and as -1 in an Int8.
uint32_t BooleanToByte(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = LoadLE<uint8_t>(aSource);
  return kIntegerMappersMapped;
}
// Zero-extends the byte, so 0xFF becomes 255 in an Int16 or Int32.
template <class T>
uint32_t BooleanToUnsignedWide(const void*, const void* aSource, void* aTarget) {
  StoreLE<T>(aTarget, static_cast<T>(LoadLE<uint8_t>(aSource)));
  return kIntegerMappersMapped;
}
template <class T>
uint32_t BooleanToMagnitude(const void*, const void* aSource, void* aTarget) {
  // SignedBoolean reads the byte as int8, so 0xFF gives -1, whose magnitude is 1; a stored 1 also
  // gives 1.
  const int v = SignedBoolean(aSource);
  StoreLE<T>(aTarget, static_cast<T>(v < 0 ? -v : v));
  return kIntegerMappersMapped;
}
// Sign-extends, so a true stored as 0xFF becomes -1, as it does in Extended.
template <class T>
uint32_t BooleanToSigned(const void*, const void* aSource, void* aTarget) {
  StoreLE<T>(aTarget, static_cast<T>(SignedBoolean(aSource)));
  return kIntegerMappersMapped;
}
uint32_t BooleanToExtended(const void*, const void* aSource, void* aTarget) {
  IntegerMappersStoreExtended(aTarget, SignedBoolean(aSource));
  return kIntegerMappersMapped;
}
// A true stored as 0xFF gives -10000, that is -1.0000, for Currency and BCD alike.
uint32_t BooleanToCurrency(const void*, const void* aSource, void* aTarget) {
  StoreLE<int64_t>(aTarget, int64_t{SignedBoolean(aSource)} * kIntegerMappersCurrencyScale);
  return kIntegerMappersMapped;
}
// Any nonzero byte counts as true for the byte array, character and text targets.
uint32_t BooleanToByteArray(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = IsTrue(aSource) ? 0xFF : 0;
  return kIntegerMappersMapped;
}
uint32_t BooleanToChar(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = IsTrue(aSource) ? '1' : '0';
  return kIntegerMappersMapped;
}
uint32_t BooleanToWideChar(const void*, const void* aSource, void* aTarget) {
  StoreLE<uint16_t>(aTarget, IsTrue(aSource) ? u'1' : u'0');
  return kIntegerMappersMapped;
}
// Writes length byte 1 and then the digit; the factory requires Length to be at least 2.
uint32_t BooleanToShortString(const void*, const void* aSource, void* aTarget) {
  auto* p = static_cast<uint8_t*>(aTarget);
  p[0] = 1;
  p[1] = IsTrue(aSource) ? '1' : '0';
  return kIntegerMappersMapped;
}
uint32_t BooleanToNullString(const void*, const void* aSource, void* aTarget) {
  auto* p = static_cast<uint8_t*>(aTarget);
  p[0] = IsTrue(aSource) ? '1' : '0';
  p[1] = 0;
  return kIntegerMappersMapped;
}
// Writes one unit and the terminator, the 4 bytes the factory requires.
uint32_t BooleanToWideString(const void*, const void* aSource, void* aTarget) {
  IntegerMappersStoreWideText(static_cast<uint8_t*>(aTarget), IsTrue(aSource) ? "1" : "0", 1);
  return kIntegerMappersMapped;
}

// Ignores the mapper descriptor, so best fit changes nothing here. Every routine is stateless, so
// nullptr is returned even on success and aMapper carries the result.
std::unique_ptr<TnxBaseFieldMapper> TryCreateBooleanMapper(const TnxFieldMapperClass& aClass,
                                                           TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                           TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                           const TnxFieldMapperDescriptor*, TnxMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField.FieldType() != nxtBoolean || aTargetField.Length() < 1) return nullptr;
  TnxMappingRoutine r = nullptr;
  switch (aTargetField.FieldType()) {
    case nxtBoolean: case nxtByte: case nxtInt8: r = &BooleanToByte; break;
    case nxtInt16: r = &BooleanToUnsignedWide<uint16_t>; break;
    case nxtInt32: r = &BooleanToUnsignedWide<uint32_t>; break;
    case nxtInt64: r = &BooleanToSigned<int64_t>; break;
    case nxtWord16: r = &BooleanToMagnitude<uint16_t>; break;
    case nxtWord32: case nxtAutoInc: case nxtRecRev: r = &BooleanToMagnitude<uint32_t>; break;
    case nxtSingle: r = &BooleanToSigned<float>; break;
    case nxtDouble: r = &BooleanToSigned<double>; break;
    case nxtExtended: r = &BooleanToExtended; break;
    case nxtCurrency: case nxtBCD: r = &BooleanToCurrency; break;
    case nxtByteArray: r = &BooleanToByteArray; break;
    case nxtChar: r = &BooleanToChar; break;
    case nxtWideChar: r = &BooleanToWideChar; break;
    // A text field without room for one character would be written past.
    case nxtShortString: case nxtNullString:
      if (aTargetField.Length() < 2) return nullptr;
      r = aTargetField.FieldType() == nxtShortString ? &BooleanToShortString : &BooleanToNullString;
      break;
    case nxtWideString:
      if (aTargetField.Length() < 4) return nullptr;
      r = &BooleanToWideString;
      break;
    default: return nullptr;
  }
  aMapper = {r, &aClass};
  return nullptr;
}

}  // namespace

// One class per source type; Int64 also serves RefNr, and Word32 also serves AutoInc and RecRev.
const TnxFieldMapperClass TnxBooleanMapper::ClassInfo{u"TnxBooleanMapper", &TryCreateBooleanMapper};
const TnxFieldMapperClass TnxInt8Mapper::ClassInfo{
    u"TnxInt8Mapper", &TryCreateIntegerMapper<int8_t, nxFieldTypeBit(nxtInt8)>};
const TnxFieldMapperClass TnxInt16Mapper::ClassInfo{
    u"TnxInt16Mapper", &TryCreateIntegerMapper<int16_t, nxFieldTypeBit(nxtInt16)>};
const TnxFieldMapperClass TnxInt32Mapper::ClassInfo{
    u"TnxInt32Mapper", &TryCreateIntegerMapper<int32_t, nxFieldTypeBit(nxtInt32)>};
const TnxFieldMapperClass TnxInt64Mapper::ClassInfo{
    u"TnxInt64Mapper", &TryCreateIntegerMapper<int64_t, nxFieldTypeBit(nxtInt64) | nxFieldTypeBit(nxtRefNr)>};
const TnxFieldMapperClass TnxByte8Mapper::ClassInfo{
    u"TnxByte8Mapper", &TryCreateIntegerMapper<uint8_t, nxFieldTypeBit(nxtByte)>};
const TnxFieldMapperClass TnxWord16Mapper::ClassInfo{
    u"TnxWord16Mapper", &TryCreateIntegerMapper<uint16_t, nxFieldTypeBit(nxtWord16)>};
const TnxFieldMapperClass TnxWord32Mapper::ClassInfo{
    u"TnxWord32Mapper",
    &TryCreateIntegerMapper<uint32_t, nxFieldTypeBit(nxtWord32) | nxFieldTypeBit(nxtAutoInc) | nxFieldTypeBit(nxtRecRev)>};

}  // namespace revurov
