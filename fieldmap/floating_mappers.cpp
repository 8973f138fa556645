/*
 * Mapping routines for Single, Double, Extended, Currency and BCD source fields, plus the
 * factories that pick one for a target field type. Each routine takes a data pointer, source bytes
 * and target bytes. It returns 0 when mapped, 1 when the source held no value (NaN), or
 * nxeInvalidFieldTransformation when the value would change. For most targets a factory sets
 * aMapper to a stateless routine and returns null. For text and BCD targets it returns a
 * TnxFloatingMapperOf holding the target's shape. Best fit picks clamping or truncating routines;
 * otherwise the Check routines report any loss.
 */
#include "fieldmap/floating_mappers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/locale.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;

constexpr uint32_t kFloatingMappersMapped = 0;
// The engine's Converted always turns this into the default or a null target, whatever the
// data-loss action.
constexpr uint32_t kFloatingMappersNoValue = 1;
// Returned when the target can't hold the value unchanged; under dlaNull the engine turns it into
// a null or defaulted target.
constexpr uint32_t kFloatingMappersLost = nxeInvalidFieldTransformation;
// Currency keeps four decimal places: raw 12345 stands for 1.2345.
constexpr int64_t kFloatingMappersCurrencyScale = 10000;
// Clamp bound for Currency; the negative bound used here is its negation, so the clamping routines
// never write raw INT64_MIN.
constexpr int64_t kFloatingMappersMaxCurrency = std::numeric_limits<int64_t>::max();
// Locale identifier given to LocaleFormatSettings when the target field has no locale of its own.
constexpr uint32_t kFloatingMappersNeutralLocale = 2048;

// ---- the four sources ----

long double LoadExtended(const void* aSource) noexcept {
  // Extended takes 10 bytes in the record; they are copied into the low bytes of a zeroed long
  // double, and the store below writes back the same 10 bytes.
  long double v = 0;
  std::memcpy(&v, aSource, 10);
  return v;
}
void FloatingMappersStoreExtended(void* aTarget, long double aValue) noexcept { std::memcpy(aTarget, &aValue, 10); }

// Work is wide enough to hold every value exactly and round it as Extended
// would: a Double does for the 4- and 8-byte sources.
struct SingleSource {
  using Value = float;
  using Work = double;
  static constexpr int kSize = 4;
  // Tolerance for Same: a comparison with 0 or 1 accepts this absolute error, or this share of the
  // smaller magnitude when that is larger.
  static constexpr long double kResolution = 1E-4L;
  static double Load(const void* p) noexcept { return LoadLE<float>(p); }
};
struct DoubleSource {
  using Value = double;
  using Work = double;
  static constexpr int kSize = 8;
  static constexpr long double kResolution = 1E-12L;
  static double Load(const void* p) noexcept { return LoadLE<double>(p); }
};
struct ExtendedSource {
  using Value = long double;
  using Work = long double;
  // kSize is the byte width CopyBytes copies and a ByteArray target must hold.
  static constexpr int kSize = 10;
  static constexpr long double kResolution = 1E-16L;
  static long double Load(const void* p) noexcept { return LoadExtended(p); }
};

bool Same(long double x, long double c, long double r) noexcept {
  // Equal within r relative to the smaller magnitude, but never tighter than r absolute. With a
  // Single source (r = 1E-4), 0.00005 counts as 0 and 0.99995 as 1.
  return std::fabs(x - c) <= std::max(std::min(std::fabs(x), std::fabs(c)) * r, r);
}
bool Whole(long double x) noexcept { return std::fabs(x - std::truncl(x)) <= 1E-16L; }
// The largest Double not above 1E-16: the same fraction test in Double width.
constexpr double kWholeLimit = [] {
  const double d = static_cast<double>(1E-16L);
  // If the double nearest 1E-16 lies above it, stepping its bit pattern down by one gives the next
  // lower positive double.
  return d > 1E-16L ? std::bit_cast<double>(std::bit_cast<uint64_t>(d) - 1) : d;
}();
bool Whole(double x) noexcept { return std::fabs(x - std::trunc(x)) <= kWholeLimit; }

template <class T, class F>
void StoreInt(void* aTarget, F aRounded) noexcept {
  // The value has already been clamped to T's range, so it fits a 64-bit integer. It is converted
  // there first and then narrowed to T, through unsigned 64 bits for Word32 targets.
  if constexpr (std::is_same_v<T, uint32_t>)
    StoreLE<T>(aTarget, static_cast<T>(static_cast<uint64_t>(aRounded)));
  else
    StoreLE<T>(aTarget, static_cast<T>(static_cast<int64_t>(aRounded)));
}

// ---- floating-point sources, no state ----

template <class S>
uint32_t FloatToBoolean(const void*, const void* aSource, void* aTarget) {
  const long double x = S::Load(aSource);
  // NaN has no boolean meaning and is reported as no value; values within S::kResolution of zero
  // map to 0, everything else to 0xFF.
  if (std::isnan(x)) return kFloatingMappersNoValue;
  *static_cast<uint8_t*>(aTarget) = Same(x, 0, S::kResolution) ? 0 : 0xFF;
  return kFloatingMappersMapped;
}
template <class S>
uint32_t FloatToBooleanCheck(const void*, const void* aSource, void* aTarget) {
  const long double x = S::Load(aSource);
  if (std::isnan(x)) return kFloatingMappersLost;
  const bool isFalse = Same(x, 0, S::kResolution);
  *static_cast<uint8_t*>(aTarget) = isFalse ? 0 : 0xFF;
  // The byte is written even on loss; only values near 0 or 1 map cleanly, so 2.0 stores 0xFF and
  // reports Lost.
  return isFalse || Same(x, 1, S::kResolution) ? kFloatingMappersMapped : kFloatingMappersLost;
}

// A Double holds the bounds up to 32 bits; 2^63 - 1 needs Extended.
template <class S, class T>
using BoundOf = std::conditional_t<(sizeof(T) < 8), typename S::Work, long double>;

template <class S, class T>
uint32_t FloatToInt(const void*, const void* aSource, void* aTarget) {
  const typename S::Work x = S::Load(aSource);
  if (std::isnan(x)) return kFloatingMappersNoValue;
  // Int64 from Double: 1E19 exceeds hi, a long double holding 2^63 − 1 exactly, and stores
  // INT64_MAX. In Double width that bound would round to 2^63, which no Int64 holds.
  constexpr BoundOf<S, T> lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  // nearbyint rounds in the current rounding mode, by default to nearest even: to an Int8, 2.5
  // stores 2 and 300.0 stores 127.
  StoreInt<T>(aTarget, x < lo ? lo : x > hi ? hi : std::nearbyint(x));
  return kFloatingMappersMapped;
}
template <class S, class T>
uint32_t FloatToIntCheck(const void*, const void* aSource, void* aTarget) {
  const typename S::Work x = S::Load(aSource);
  constexpr BoundOf<S, T> lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  // NaN fails the range test.
  if (!(x >= lo && x <= hi) || !Whole(x)) return kFloatingMappersLost;
  StoreInt<T>(aTarget, std::nearbyint(x));
  return kFloatingMappersMapped;
}

template <class S, class T>
uint32_t FloatWiden(const void*, const void* aSource, void* aTarget) {
  // Chosen when the target type is at least as wide as the source type, so every value, NaN and
  // infinities included, converts unchanged and needs no check.
  const long double x = S::Load(aSource);
  if constexpr (sizeof(T) > 8)
    FloatingMappersStoreExtended(aTarget, x);
  else
    StoreLE<T>(aTarget, static_cast<T>(x));
  return kFloatingMappersMapped;
}
template <class S, class T>
uint32_t FloatNarrow(const void*, const void* aSource, void* aTarget) {
  const long double x = S::Load(aSource);
  if (std::isnan(x)) return kFloatingMappersNoValue;
  constexpr long double max = std::numeric_limits<T>::max();
  // Magnitudes past T's maximum store that maximum with the value's sign: Double 1E300 to Single
  // stores about 3.4E38, not infinity.
  StoreLE<T>(aTarget, std::fabs(x) > max ? std::copysign(std::numeric_limits<T>::max(), static_cast<T>(x))
                                         : static_cast<T>(x));
  return kFloatingMappersMapped;
}
template <class S, class T>
uint32_t FloatNarrowCheck(const void*, const void* aSource, void* aTarget) {
  const long double x = S::Load(aSource), m = std::fabs(x);
  // NaN fails the first test. A nonzero magnitude below T's smallest normal value is Lost, so
  // Double 1E-40 to Single fails while 0 maps.
  if (!(m <= std::numeric_limits<T>::max()) || (m != 0 && m < std::numeric_limits<T>::min())) return kFloatingMappersLost;
  StoreLE<T>(aTarget, static_cast<T>(x));
  return kFloatingMappersMapped;
}

template <class S>
uint32_t FloatToCurrency(const void*, const void* aSource, void* aTarget) {
  // Scaling happens in long double so large sources don't overflow before the clamp; NaN survives
  // the product and is caught next.
  const long double e = static_cast<long double>(S::Load(aSource)) * kFloatingMappersCurrencyScale;
  if (std::isnan(e)) return kFloatingMappersNoValue;
  constexpr long double max = kFloatingMappersMaxCurrency;
  // Clamps to ±INT64_MAX raw, then rounds: 1.23456 becomes raw 12346, that is 1.2346.
  StoreLE<int64_t>(aTarget, e < -max ? -kFloatingMappersMaxCurrency : e > max ? kFloatingMappersMaxCurrency : static_cast<int64_t>(std::nearbyintl(e)));
  return kFloatingMappersMapped;
}
template <class S>
uint32_t FloatToCurrencyCheck(const void*, const void* aSource, void* aTarget) {
  const long double e = static_cast<long double>(S::Load(aSource)) * kFloatingMappersCurrencyScale;
  constexpr long double max = kFloatingMappersMaxCurrency;
  // Any fraction left after scaling is loss. A Single 0.1 lies slightly above 0.1, so its scaled
  // value is about 1000.0000149 and the check reports Lost.
  if (!(e >= -max && e <= max) || !Whole(e)) return kFloatingMappersLost;
  StoreLE<int64_t>(aTarget, static_cast<int64_t>(std::nearbyintl(e)));
  return kFloatingMappersMapped;
}

template <int kSize>
uint32_t CopyBytes(const void*, const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, kSize);
  return kFloatingMappersMapped;
}

// Days since 30 December 1899 become 1 January of year 1 = day 1, in
// milliseconds.
uint32_t DoubleToDateTime(const void*, const void* aSource, void* aTarget) {
  const double x = LoadLE<double>(aSource);
  // Infinite, NaN and out-of-range values can't become a timestamp and report Lost even under best
  // fit.
  if (!std::isfinite(x) || x < platform::MinDateTime || x >= 2958466.0) return kFloatingMappersLost;
  const platform::TTimeStamp ts = platform::DateTimeToTimeStamp(x);
  // Day count times milliseconds per day plus the milliseconds of the day: Date 2 with Time
  // 43,200,000 stores 216,000,000.
  StoreLE<double>(aTarget, double(ts.Date) * platform::MSecsPerDay + ts.Time);
  return kFloatingMappersMapped;
}

// ---- Currency and BCD sources, no state ----

int64_t LoadRaw(const void* aSource) noexcept { return LoadLE<int64_t>(aSource); }

// raw / 10,000, ties to even, exactly.
int64_t RoundRaw(int64_t aRaw) noexcept {
  // Integer division truncates toward zero, so q and r share aRaw's sign. A remainder over half,
  // or exactly half with q odd, moves q one step away from zero: 25000 gives 2, 35000 gives 4,
  // −15000 gives −2.
  int64_t q = aRaw / kFloatingMappersCurrencyScale;
  const int64_t r = aRaw % kFloatingMappersCurrencyScale, twice = 2 * (r < 0 ? -r : r);
  if (twice > kFloatingMappersCurrencyScale || (twice == kFloatingMappersCurrencyScale && (q & 1))) q += r < 0 ? -1 : 1;
  return q;
}

uint32_t CurrencyToBoolean(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = LoadRaw(aSource) ? 0xFF : 0;
  return kFloatingMappersMapped;
}
uint32_t CurrencyToBooleanCheck(const void*, const void* aSource, void* aTarget) {
  const int64_t raw = LoadRaw(aSource);
  *static_cast<uint8_t*>(aTarget) = raw ? 0xFF : 0;
  // Only raw 0 and 10000 (1.0000) map without loss; the byte is written either way.
  return raw == 0 || raw == kFloatingMappersCurrencyScale ? kFloatingMappersMapped : kFloatingMappersLost;
}

template <class T>
uint32_t CurrencyToInt(const void*, const void* aSource, void* aTarget) {
  // Computed in 128 bits because Int64's limits times 10,000 overflow 64 bits; for Int64 those
  // bounds are then never reached.
  const __int128 raw = LoadRaw(aSource);
  constexpr __int128 lo = __int128{std::numeric_limits<T>::min()} * kFloatingMappersCurrencyScale,
                     hi = __int128{std::numeric_limits<T>::max()} * kFloatingMappersCurrencyScale;
  // Clamps before rounding, and the bounds are whole multiples of 10,000, so rounding an in-range
  // raw can't pass them. To Int8, raw 1,275,000 (127.5) stores 127.
  StoreLE<T>(aTarget, raw < lo ? std::numeric_limits<T>::min()
                      : raw > hi ? std::numeric_limits<T>::max()
                                 : static_cast<T>(RoundRaw(static_cast<int64_t>(raw))));
  return kFloatingMappersMapped;
}
template <class T>
uint32_t CurrencyToIntCheck(const void*, const void* aSource, void* aTarget) {
  const int64_t raw = LoadRaw(aSource);
  // A fraction is Lost before the range test: raw 12345 fails here, while raw 3,000,000 passes as
  // 300 and then fails the Int8 range.
  if (raw % kFloatingMappersCurrencyScale != 0) return kFloatingMappersLost;
  const int64_t v = raw / kFloatingMappersCurrencyScale;
  if (!std::in_range<T>(v)) return kFloatingMappersLost;
  StoreLE<T>(aTarget, static_cast<T>(v));
  return kFloatingMappersMapped;
}

template <class T>
uint32_t CurrencyToFloat(const void*, const void* aSource, void* aTarget) {
  // Every Currency value maps; narrowing to Single or Double may round, but that is not reported.
  const long double x = static_cast<long double>(LoadRaw(aSource)) / kFloatingMappersCurrencyScale;
  if constexpr (sizeof(T) > 8)
    FloatingMappersStoreExtended(aTarget, x);
  else
    StoreLE<T>(aTarget, static_cast<T>(x));
  return kFloatingMappersMapped;
}

uint32_t CurrencyCopy(const void*, const void* aSource, void* aTarget) {
  // Also used for BCD sources and for 20-unit BCD targets. Raw INT64_MIN is raised to −INT64_MAX,
  // the same bound the clamping routines use.
  StoreLE<int64_t>(aTarget, std::max(LoadRaw(aSource), -kFloatingMappersMaxCurrency));
  return kFloatingMappersMapped;
}

// ---- text ----

// The runtime's 15-digit general text ("-3.4E38", "0.1"), built without the
// heap. aSeparator must be one 8-bit unit.
struct NumberChars {
  char Chars[40];
  int Length;
};

template <class F>
NumberChars GeneralText(F aValue, char aSeparator) noexcept {
  NumberChars t;
  if (!std::isfinite(aValue)) {
    const char* s = std::isnan(aValue) ? "NAN" : aValue < 0 ? "-INF" : "INF";
    t.Length = static_cast<int>(std::strlen(s));
    std::memcpy(t.Chars, s, t.Length);
    return t;
  }
  // 15 significant digits in general notation; 40 chars hold the sign, digits, point and exponent.
  char* end = std::to_chars(t.Chars, t.Chars + sizeof t.Chars, aValue, std::chars_format::general, 15).ptr;
  char* e = std::find(t.Chars, end, 'e');
  if (e != end) {
    // e+20 -> E20, e-07 -> E-7
    *e = 'E';
    char* digits = e + 1;
    char* from = digits;
    // For "1.5e+20" the '+' is overwritten, leaving "1.5E20". For "1e-07", digits moves past the
    // '-', the zero is skipped and "1E-7" remains. At least one exponent digit is always kept.
    if (*from == '+') ++from;
    else if (*from == '-') ++digits, ++from;
    while (from + 1 < end && *from == '0') ++from;
    end = std::copy(from, end, digits);
  }
  t.Length = static_cast<int>(end - t.Chars);
  char* dot = std::find(t.Chars, end, '.');
  // Only the first '.' becomes the locale's separator, which the caller has checked fits one byte.
  if (dot != end) *dot = aSeparator;
  return t;
}

void StoreWideChars(uint8_t* aTarget, const char* aChars, int aCount) noexcept {
  // GeneralText yields ASCII, so each byte zero-extended is the same UTF-16 character; a zero unit
  // follows, so aCount + 1 units are written.
  for (int i = 0; i < aCount; ++i) StoreLE<uint16_t>(aTarget + 2 * i, static_cast<uint8_t>(aChars[i]));
  StoreLE<uint16_t>(aTarget + 2 * aCount, 0);
}

void FloatingMappersStoreWideText(uint8_t* aTarget, std::u16string_view aText) noexcept {
  for (size_t i = 0; i < aText.size(); ++i) StoreLE<uint16_t>(aTarget + 2 * i, aText[i]);
  StoreLE<uint16_t>(aTarget + 2 * aText.size(), 0);
}

// ---- routines with the target's shape ----

template <class S>
constexpr bool kIsCurrency = std::is_same_v<S, int64_t>;

template <class S>
long double ValueOf(const void* aSource) noexcept {
  if constexpr (kIsCurrency<S>)
    return static_cast<long double>(LoadRaw(aSource)) / kFloatingMappersCurrencyScale;
  else
    return S::Load(aSource);
}

// Mapper object for text and BCD targets, which need the target's length, locale settings or BCD
// shape at run time. The constructor puts itself in aMapper as data, so the object must outlive
// every call of that routine; each static routine reaches it through Self. S is a floating source
// descriptor, or int64_t for Currency and BCD sources.
template <class S>
class TnxFloatingMapperOf final : public TnxBaseFieldMapper {
public:
  TnxFloatingMapperOf(TnxFieldDescriptor& aTarget, bool aBestFit, TnxMappingMethod& aMapper)
      : fmoTargetLength(aTarget.Length()), fmoTargetUnits(aTarget.Units()), fmoTargetDecPl(aTarget.DecPl()) {
    const TnxLocaleDescriptor* locale = aTarget.GetFieldLocaleDescriptor();
    // The target field's locale, or the neutral one when it has none or its identifier is 0.
    fmoFormatSettings = platform::LocaleFormatSettings(locale && locale->Locale() ? locale->Locale() : kFloatingMappersNeutralLocale);
    TnxMappingRoutine r = nullptr;
    switch (aTarget.FieldType()) {
      case nxtChar: r = aBestFit ? &ToChar : &ToCharCheck; break;
      case nxtWideChar: r = aBestFit ? &ToWideChar : &ToWideCharCheck; break;
      case nxtShortString: r = aBestFit ? &ToShortString : &ToShortStringCheck; break;
      case nxtNullString: r = aBestFit ? &ToNullString : &ToNullStringCheck; break;
      case nxtWideString: r = aBestFit ? &ToWideString : &ToWideStringCheck; break;
      case nxtBCD: {
        // step is raw units per least target digit, 10^(4 − DecPl); max is the largest target
        // magnitude in raw form, capped to a multiple of step within int64. Units 5, DecPl 2 gives
        // step 100 and max 9,999,900, that is 999.99.
        int64_t step = 1;
        for (int i = fmoTargetDecPl; i < 4; ++i) step *= 10;
        __int128 max = 1;
        for (int i = 0; i < fmoTargetUnits; ++i) max *= 10;
        max = (max - 1) * step;
        fmoBcdMaxRaw = static_cast<int64_t>(std::min<__int128>(max, kFloatingMappersMaxCurrency / step * step));
        // A 20-unit target takes a Currency or BCD value raw, with no rescaling whatever DecPl is.
        if (kIsCurrency<S> && fmoTargetUnits == 20)
          r = &CurrencyCopy;
        else
          r = aBestFit ? &ToBcd : &ToBcdCheck;
        break;
      }
      default: break;
    }
    // The data is this object, not the class; if no case matched, r is null and the method stays
    // unassigned.
    aMapper = {r, this};
  }

  // A BCD field's shape that a value can be rescaled to.
  static bool BcdShapeFits(const TnxFieldDescriptor& aTarget) noexcept {
    // Factories return null for a BCD target outside these bounds, which keep the constructor's
    // step and max loops within int64 and 128-bit range.
    return aTarget.Units() >= 1 && aTarget.Units() <= 20 && aTarget.DecPl() >= 0 && aTarget.DecPl() <= 4 &&
           aTarget.DecPl() <= aTarget.Units();
  }

private:
  int32_t fmoTargetLength;
  platform::TFormatSettings fmoFormatSettings;
  int32_t fmoTargetUnits;
  int32_t fmoTargetDecPl;
  // The largest magnitude the BCD target holds, in raw form.
  int64_t fmoBcdMaxRaw = 0;

  static const TnxFloatingMapperOf& Self(const void* aData) { return *static_cast<const TnxFloatingMapperOf*>(aData); }
  // Short strings spend one byte on the length and null strings one on the terminator: Length 10
  // holds 9 characters.
  int32_t TextCapacity() const noexcept { return fmoTargetLength - 1; }
  // Wide strings reserve one UTF-16 unit for the terminator: Length 22 holds 10 units.
  int32_t WideTextCapacity() const noexcept { return fmoTargetLength / 2 - 1; }
  bool AsciiSeparator() const noexcept { return fmoFormatSettings.DecimalSeparator <= 0x7F; }
  NumberChars Text(const void* aSource) const {
    // An ASCII separator lets GeneralText build the text on the stack; otherwise the runtime
    // formatter is used and its text is cut at 40 characters.
    if (AsciiSeparator()) {
      const char separator = static_cast<char>(fmoFormatSettings.DecimalSeparator);
      if constexpr (!kIsCurrency<S>) return GeneralText(S::Load(aSource), separator);
      else return GeneralText(ValueOf<S>(aSource), separator);
    }
    const std::string s = nxFloatToAnsiStr(ValueOf<S>(aSource), fmoFormatSettings);
    NumberChars t;
    t.Length = static_cast<int>(std::min(s.size(), sizeof t.Chars));
    std::memcpy(t.Chars, s.data(), t.Length);
    return t;
  }
  std::u16string WideText(const void* aSource) const { return nxFloatToStr(ValueOf<S>(aSource), fmoFormatSettings); }

  // The digit of a whole value from 0 to 9, or -1.
  static int Digit(const void* aSource) noexcept {
    if constexpr (kIsCurrency<S>) {
      const int64_t raw = LoadRaw(aSource);
      // Only whole values 0 through 9 have a one-digit character: raw 70000 gives 7, raw 75000
      // gives −1.
      return raw >= 0 && raw <= 9 * kFloatingMappersCurrencyScale && raw % kFloatingMappersCurrencyScale == 0 ? int(raw / kFloatingMappersCurrencyScale) : -1;
    } else {
      const long double x = S::Load(aSource);
      return x >= 0 && x <= 9 && x == std::truncl(x) ? int(x) : -1;
    }
  }

  static uint32_t ToCharCheck(const void*, const void* aSource, void* aTarget) {
    const int d = Digit(aSource);
    if (d < 0) return kFloatingMappersLost;
    *static_cast<uint8_t*>(aTarget) = static_cast<uint8_t>('0' + d);
    return kFloatingMappersMapped;
  }
  static uint32_t ToChar(const void* aData, const void* aSource, void* aTarget) {
    *static_cast<uint8_t*>(aTarget) = static_cast<uint8_t>(Self(aData).Text(aSource).Chars[0]);
    return kFloatingMappersMapped;
  }
  static uint32_t ToWideCharCheck(const void*, const void* aSource, void* aTarget) {
    const int d = Digit(aSource);
    if (d < 0) return kFloatingMappersLost;
    StoreLE<uint16_t>(aTarget, static_cast<uint16_t>(u'0' + d));
    return kFloatingMappersMapped;
  }
  static uint32_t ToWideChar(const void* aData, const void* aSource, void* aTarget) {
    StoreLE<uint16_t>(aTarget, Self(aData).WideText(aSource)[0]);
    return kFloatingMappersMapped;
  }

  static uint32_t PutShort(void* aTarget, const NumberChars& aText, int aCount) {
    auto* p = static_cast<uint8_t*>(aTarget);
    p[0] = static_cast<uint8_t>(aCount);
    std::memcpy(p + 1, aText.Chars, aCount);
    return kFloatingMappersMapped;
  }
  static uint32_t PutNull(void* aTarget, const NumberChars& aText, int aCount) {
    auto* p = static_cast<uint8_t*>(aTarget);
    std::memcpy(p, aText.Chars, aCount);
    p[aCount] = 0;
    return kFloatingMappersMapped;
  }
  static uint32_t ToShortStringCheck(const void* aData, const void* aSource, void* aTarget) {
    const NumberChars t = Self(aData).Text(aSource);
    // The whole text must fit, or nothing is written.
    if (t.Length > Self(aData).TextCapacity()) return kFloatingMappersLost;
    return PutShort(aTarget, t, t.Length);
  }
  static uint32_t ToShortString(const void* aData, const void* aSource, void* aTarget) {
    const NumberChars t = Self(aData).Text(aSource);
    // Truncates without rounding: "3.14159265358979" into Length 10 becomes "3.1415926". The max
    // with 0 keeps a zero Length from giving a negative count.
    return PutShort(aTarget, t, std::min(t.Length, std::max(0, Self(aData).TextCapacity())));
  }
  static uint32_t ToNullStringCheck(const void* aData, const void* aSource, void* aTarget) {
    const NumberChars t = Self(aData).Text(aSource);
    if (t.Length > Self(aData).TextCapacity()) return kFloatingMappersLost;
    return PutNull(aTarget, t, t.Length);
  }
  static uint32_t ToNullString(const void* aData, const void* aSource, void* aTarget) {
    const NumberChars t = Self(aData).Text(aSource);
    return PutNull(aTarget, t, std::min(t.Length, std::max(0, Self(aData).TextCapacity())));
  }
  static uint32_t ToWideStringCheck(const void* aData, const void* aSource, void* aTarget) {
    // The ASCII path writes the text without building a u16string.
    if (Self(aData).AsciiSeparator()) {
      const NumberChars t = Self(aData).Text(aSource);
      if (t.Length > Self(aData).WideTextCapacity()) return kFloatingMappersLost;
      StoreWideChars(static_cast<uint8_t*>(aTarget), t.Chars, t.Length);
      return kFloatingMappersMapped;
    }
    const std::u16string t = Self(aData).WideText(aSource);
    if (std::cmp_greater(t.size(), Self(aData).WideTextCapacity())) return kFloatingMappersLost;
    FloatingMappersStoreWideText(static_cast<uint8_t*>(aTarget), t);
    return kFloatingMappersMapped;
  }
  static uint32_t ToWideString(const void* aData, const void* aSource, void* aTarget) {
    if (Self(aData).AsciiSeparator()) {
      const NumberChars t = Self(aData).Text(aSource);
      StoreWideChars(static_cast<uint8_t*>(aTarget), t.Chars,
                     std::min(t.Length, std::max(0, Self(aData).WideTextCapacity())));
      return kFloatingMappersMapped;
    }
    const std::u16string t = Self(aData).WideText(aSource);
    FloatingMappersStoreWideText(static_cast<uint8_t*>(aTarget),
                  std::u16string_view(t).substr(0, std::max(0, Self(aData).WideTextCapacity())));
    return kFloatingMappersMapped;
  }

  enum class BcdFit { Exact, Cut, Beyond, NoValue };

  // The value rescaled to the field in raw form; Cut when digits below the
  // scale were dropped, Beyond when it passes the field's largest magnitude
  // (aRaw then holds that magnitude with the value's sign).
  BcdFit RescaledRaw(const void* aSource, int64_t& aRaw) const {
    TBcd bcd;
    bool negative;
    if constexpr (kIsCurrency<S>) {
      const int64_t raw = LoadRaw(aSource);
      negative = raw < 0;
      nxCurrToBcd(bcd, 32, 4, raw);
    } else {
      const long double x = S::Load(aSource);
      if (std::isnan(x)) return BcdFit::NoValue;
      negative = std::signbit(x);
      // Preset to the signed maximum, so every Beyond return leaves the saturated value that ToBcd
      // stores.
      aRaw = negative ? -fmoBcdMaxRaw : fmoBcdMaxRaw;
      if (std::fabs(x) > std::numeric_limits<double>::max()) return BcdFit::Beyond;
      // Fixed notation only: the text of 1E15 and up, and of anything
      // below 0.00001, is scientific.
      const std::u16string text = nxFloatToStr(static_cast<double>(x), platform::FormatSettings());
      // Scientific text with magnitude at least 1 means 1E15 or more, past every raw Currency
      // value. Smaller scientific values round to raw 0 and count as Cut unless the value is 0.
      if (text.find(u'E') != std::u16string::npos) {
        if (std::fabs(x) >= 1) return BcdFit::Beyond;
        aRaw = 0;
        return x == 0 ? BcdFit::Exact : BcdFit::Cut;
      }
      bcd = nxStrToBcd(text);
    }
    TBcd scaled;
    // Rescales to the target's digit count and decimals; the loss flags separate overflow from
    // dropped low digits.
    const uint8_t loss = nxBcdRescale(bcd, scaled, static_cast<uint16_t>(fmoTargetUnits),
                                      static_cast<uint16_t>(fmoTargetDecPl));
    aRaw = negative ? -fmoBcdMaxRaw : fmoBcdMaxRaw;
    if (loss & nxBcdLossOverflow) return BcdFit::Beyond;
    int64_t raw = 0;
    // The raw value must convert and stay within the field's maximum; otherwise Beyond, keeping
    // the saturated preset.
    if (!nxBcdToCurr(scaled, raw) || raw > fmoBcdMaxRaw || raw < -fmoBcdMaxRaw) return BcdFit::Beyond;
    aRaw = raw;
    return loss & nxBcdLossTruncation ? BcdFit::Cut : BcdFit::Exact;
  }

  static uint32_t ToBcdCheck(const void* aData, const void* aSource, void* aTarget) {
    int64_t raw = 0;
    // Any cut, overflow or NaN is Lost; the target is written only for an exact fit.
    if (Self(aData).RescaledRaw(aSource, raw) != BcdFit::Exact) return kFloatingMappersLost;
    StoreLE<int64_t>(aTarget, raw);
    return kFloatingMappersMapped;
  }
  static uint32_t ToBcd(const void* aData, const void* aSource, void* aTarget) {
    int64_t raw = 0;
    // Cut values store the truncated raw and Beyond values the signed maximum; only NaN reports no
    // value.
    if (Self(aData).RescaledRaw(aSource, raw) == BcdFit::NoValue) return kFloatingMappersNoValue;
    StoreLE<int64_t>(aTarget, raw);
    return kFloatingMappersMapped;
  }
};

template <class S, class T>
TnxMappingRoutine FloatToIntRoutine(bool aBestFit) {
  return aBestFit ? &FloatToInt<S, T> : &FloatToIntCheck<S, T>;
}

template <class S, class T>
TnxMappingRoutine FloatToFloatRoutine(bool aBestFit) {
  // Widening needs no check routine because every source value fits; narrowing picks clamping or
  // checking by best fit.
  if constexpr (sizeof(T) >= sizeof(typename S::Value))
    return &FloatWiden<S, T>;
  else
    return aBestFit ? &FloatNarrow<S, T> : &FloatNarrowCheck<S, T>;
}

template <class S>
std::unique_ptr<TnxBaseFieldMapper> TryCreateFloatMapper(const TnxFieldMapperClass& aClass,
                                                         TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                         TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                         const TnxFieldMapperDescriptor* aMapperDesc,
                                                         TnxMappingMethod& aMapper) {
  // Cleared first, so a null return with an unassigned method tells the caller this class does not
  // serve the pair.
  aMapper.Clear();
  constexpr TnxFieldType own = std::is_same_v<S, SingleSource>   ? nxtSingle
                               : std::is_same_v<S, DoubleSource> ? nxtDouble
                                                                 : nxtExtended;
  // Each instantiation accepts only its own source type.
  if (aSourceField.FieldType() != own) return nullptr;
  const bool bestFit = nxMapperWantsBestFit(aMapperDesc);
  TnxMappingRoutine r = nullptr;
  switch (aTargetField.FieldType()) {
    case nxtBoolean: r = bestFit ? &FloatToBoolean<S> : &FloatToBooleanCheck<S>; break;
    case nxtByte: r = FloatToIntRoutine<S, uint8_t>(bestFit); break;
    case nxtWord16: r = FloatToIntRoutine<S, uint16_t>(bestFit); break;
    case nxtWord32: case nxtAutoInc: case nxtRecRev: r = FloatToIntRoutine<S, uint32_t>(bestFit); break;
    case nxtInt8: r = FloatToIntRoutine<S, int8_t>(bestFit); break;
    case nxtInt16: r = FloatToIntRoutine<S, int16_t>(bestFit); break;
    case nxtInt32: r = FloatToIntRoutine<S, int32_t>(bestFit); break;
    case nxtInt64: r = FloatToIntRoutine<S, int64_t>(bestFit); break;
    case nxtSingle: r = FloatToFloatRoutine<S, float>(bestFit); break;
    case nxtDouble: r = FloatToFloatRoutine<S, double>(bestFit); break;
    case nxtExtended: r = FloatToFloatRoutine<S, long double>(bestFit); break;
    case nxtCurrency: r = bestFit ? &FloatToCurrency<S> : &FloatToCurrencyCheck<S>; break;
    case nxtDateTime:
      // Only a Double source is read by DoubleToDateTime; Single and Extended get no mapper.
      if (own != nxtDouble) return nullptr;
      r = &DoubleToDateTime;
      break;
    case nxtByteArray:
      // The byte array must hold the whole source value, or no mapper is offered.
      if (aTargetField.Units() < S::kSize) return nullptr;
      r = &CopyBytes<S::kSize>;
      break;
    case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString:
      // Text targets need the target's length and locale, so a mapper object is returned that owns
      // the state the routine reads.
      return std::make_unique<TnxFloatingMapperOf<S>>(aTargetField, bestFit, aMapper);
    case nxtBCD:
      if (!TnxFloatingMapperOf<S>::BcdShapeFits(aTargetField)) return nullptr;
      return std::make_unique<TnxFloatingMapperOf<S>>(aTargetField, bestFit, aMapper);
    default: return nullptr;
  }
  // Stateless routines get the class as data and no object.
  aMapper = {r, &aClass};
  return nullptr;
}

std::unique_ptr<TnxBaseFieldMapper> TryCreateCurrencyMapper(const TnxFieldMapperClass& aClass,
                                                            TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                            TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                            const TnxFieldMapperDescriptor* aMapperDesc,
                                                            TnxMappingMethod& aMapper) {
  aMapper.Clear();
  // Currency and BCD sources share these routines: both are read as a raw int64 scaled by 10,000.
  if (aSourceField.FieldType() != nxtCurrency && aSourceField.FieldType() != nxtBCD) return nullptr;
  const bool bestFit = nxMapperWantsBestFit(aMapperDesc);
  TnxMappingRoutine r = nullptr;
  switch (aTargetField.FieldType()) {
    case nxtBoolean: r = bestFit ? &CurrencyToBoolean : &CurrencyToBooleanCheck; break;
    case nxtByte: r = bestFit ? &CurrencyToInt<uint8_t> : &CurrencyToIntCheck<uint8_t>; break;
    case nxtWord16: r = bestFit ? &CurrencyToInt<uint16_t> : &CurrencyToIntCheck<uint16_t>; break;
    case nxtWord32: case nxtAutoInc: case nxtRecRev:
      r = bestFit ? &CurrencyToInt<uint32_t> : &CurrencyToIntCheck<uint32_t>;
      break;
    case nxtInt8: r = bestFit ? &CurrencyToInt<int8_t> : &CurrencyToIntCheck<int8_t>; break;
    case nxtInt16: r = bestFit ? &CurrencyToInt<int16_t> : &CurrencyToIntCheck<int16_t>; break;
    case nxtInt32: r = bestFit ? &CurrencyToInt<int32_t> : &CurrencyToIntCheck<int32_t>; break;
    case nxtInt64: r = bestFit ? &CurrencyToInt<int64_t> : &CurrencyToIntCheck<int64_t>; break;
    case nxtSingle: r = &CurrencyToFloat<float>; break;
    case nxtDouble: r = &CurrencyToFloat<double>; break;
    case nxtExtended: r = &CurrencyToFloat<long double>; break;
    // Currency to Currency only raises INT64_MIN; no rounding happens.
    case nxtCurrency: r = &CurrencyCopy; break;
    case nxtByteArray:
      if (aTargetField.Units() < 8) return nullptr;
      r = &CopyBytes<8>;
      break;
    case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString:
      return std::make_unique<TnxFloatingMapperOf<int64_t>>(aTargetField, bestFit, aMapper);
    case nxtBCD:
      if (!TnxFloatingMapperOf<int64_t>::BcdShapeFits(aTargetField)) return nullptr;
      return std::make_unique<TnxFloatingMapperOf<int64_t>>(aTargetField, bestFit, aMapper);
    default: return nullptr;
  }
  aMapper = {r, &aClass};
  return nullptr;
}

}  // namespace

// Each class is a name plus its factory; the general registration table refers to these ClassInfo
// objects.
const TnxFieldMapperClass TnxSingleMapper::ClassInfo{u"TnxSingleMapper", &TryCreateFloatMapper<SingleSource>};
const TnxFieldMapperClass TnxDoubleMapper::ClassInfo{u"TnxDoubleMapper", &TryCreateFloatMapper<DoubleSource>};
const TnxFieldMapperClass TnxExtendedMapper::ClassInfo{u"TnxExtendedMapper", &TryCreateFloatMapper<ExtendedSource>};
const TnxFieldMapperClass TnxCurrencyMapper::ClassInfo{u"TnxCurrencyMapper", &TryCreateCurrencyMapper};

}  // namespace revurov
