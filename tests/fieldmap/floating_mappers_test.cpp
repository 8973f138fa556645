/*
 * Checks the mappers from Single, Double, Extended and Currency sources to integer, Currency, BCD,
 * Boolean, text, ByteArray and DateTime targets, under a failing (checking) and a best-fit
 * descriptor. Map builds one mapper per target shape and caches it. Each call runs the routine
 * into a buffer padded with a fill byte and checks that nothing past the field was written.
 * Integer and Currency results are compared with an __int128 reference that clamps to the target's
 * range and rounds half to even. The remaining cases are written out by hand: clamping and
 * rounding, NaN, narrowing, BCD scale and text width.
 */
#include "fieldmap/floating_mappers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "mapper_fields.h"
#include "platform/locale.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::MakeField;
using FloatingI128 = __int128;

// Result when the checking action finds that the value cannot be kept exactly.
constexpr uint32_t kFloatingLost = nxeInvalidFieldTransformation;
// Result when the source holds NaN and best fit leaves the target without a value.
constexpr uint32_t kFloatingNoValue = 1;
// Largest Currency raw value; INT64_MIN is outside the range the mappers accept, so it clamps to
// minus this.
constexpr int64_t kMaxRaw = INT64_MAX;
// Filled into the target buffer so that bytes the routine leaves alone, or writes past the field,
// can be seen.
constexpr uint8_t kFloatingFill = 0xA5;

// The routine's result and the target field's bytes, cut to the field's length.
struct Outcome {
  uint32_t Result;
  std::vector<uint8_t> Bytes;  // the target field
};

class FloatingMappers : public ::testing::Test {
public:
  TnxFieldMapStartupGuard fieldMap;
  const TnxFieldMapperDescriptor fail{u"a", u"b", dlaFail};
  const TnxFieldMapperDescriptor bestFit{u"a", u"b", dlaBestFit};
  struct Prepared {
    std::unique_ptr<TnxFieldDescriptor> Source, Target;
    std::unique_ptr<TnxBaseFieldMapper> Mapper;
    TnxMappingMethod Method;
  };
  // Keyed by source, target, action, units and decimal places, so each shape's mapper is built
  // once and every later value reuses it.
  std::map<std::tuple<TnxFieldType, TnxFieldType, bool, int32_t, int32_t>, Prepared> prepared;

  // One mapping of the source bytes; the bytes behind the field must stay.
  Outcome Map(TnxFieldType aSource, const void* aValue, TnxFieldType aTarget, bool aBestFit, int32_t aUnits = 0,
              int32_t aDecPl = 0) {
    // Made once per shape: the sweeps map many values through each.
    Prepared& p = prepared[{aSource, aTarget, aBestFit, aUnits, aDecPl}];
    // An empty target marks a new entry; the mapper may be null while the method is still
    // assigned, and both are kept together.
    if (!p.Target) {
      p.Source = MakeField(aSource);
      p.Target = MakeField(aTarget, aUnits, aDecPl);
      p.Mapper = TnxBaseFieldMapper::CreateMapper(*p.Source, nullptr, *p.Target, nullptr,
                                                  aBestFit ? &bestFit : &fail, p.Method);
    }
    const TnxMappingMethod& method = p.Method;
    const TnxFieldDescriptor* target = p.Target.get();
    EXPECT_TRUE(method.Assigned()) << int(aSource) << " -> " << int(aTarget);
    // A failed lookup has already been reported, so the sentinel result only keeps the caller from
    // reading bytes.
    if (!method.Assigned()) return {~0u, {}};
    uint8_t src[16] = {};
    // Copies the source's width: 10 bytes for Extended, 4 for Single, and 8 for Double and
    // Currency.
    std::memcpy(src, aValue, aSource == nxtExtended ? 10 : aSource == nxtSingle ? 4 : 8);
    // Eight spare fill bytes after the field catch writes past its length.
    std::vector<uint8_t> field(target->Length() + 8, kFloatingFill);
    const uint32_t r = method(src, field.data());
    for (size_t i = target->Length(); i < field.size(); ++i) EXPECT_EQ(field[i], kFloatingFill) << "written past the field";
    field.resize(target->Length());
    return {r, field};
  }
  Outcome MapDouble(double aValue, TnxFieldType aTarget, bool aBestFit, int32_t aUnits = 0, int32_t aDecPl = 0) {
    return Map(nxtDouble, &aValue, aTarget, aBestFit, aUnits, aDecPl);
  }
  Outcome MapCurrency(int64_t aRaw, TnxFieldType aTarget, bool aBestFit, int32_t aUnits = 0, int32_t aDecPl = 0) {
    return Map(nxtCurrency, &aRaw, aTarget, aBestFit, aUnits, aDecPl);
  }
};

// Copies at most the field's bytes into a zeroed T, so a shorter field leaves the high bytes zero.
template <class T>
T As(const Outcome& aOutcome) {
  T v{};
  std::memcpy(&v, aOutcome.Bytes.data(), std::min(sizeof(T), aOutcome.Bytes.size()));
  return v;
}
// The first eight bytes as int64; Currency and BCD results are compared in ten-thousandths, so
// 1.25 reads as 12500.
int64_t Raw(const Outcome& o) { return As<int64_t>(o); }
// A ShortString field: a length byte, then that many characters.
std::string Short(const Outcome& o) { return std::string(o.Bytes.begin() + 1, o.Bytes.begin() + 1 + o.Bytes[0]); }

// ---- reference for the integer and Currency targets ----

struct FloatingIntTarget {
  // An integer-like target: its type, width in bytes and inclusive range.
  TnxFieldType Type;
  int Size;
  FloatingI128 Lo, Hi;
};
const FloatingIntTarget kIntTargets[] = {
    {nxtByte, 1, 0, 255},
    {nxtWord16, 2, 0, 65535},
    {nxtWord32, 4, 0, UINT32_MAX},
    {nxtAutoInc, 4, 0, UINT32_MAX},
    {nxtRecRev, 4, 0, UINT32_MAX},
    {nxtInt8, 1, -128, 127},
    {nxtInt16, 2, -32768, 32767},
    {nxtInt32, 4, INT32_MIN, INT32_MAX},
    {nxtInt64, 8, INT64_MIN, INT64_MAX},
    {nxtCurrency, 8, -kMaxRaw, kMaxRaw},  // in raw units: the value is scaled by 10,000 first
};

// Assembles the little-endian bytes, then sign-extends if the top bit is set. For example, one
// byte 0xFF gives 255 and becomes 255 - 256 = -1.
FloatingI128 ReadSigned(const Outcome& o, int aSize, bool aSigned) {
  FloatingI128 v = 0;
  for (int i = aSize - 1; i >= 0; --i) v = (v << 8) | o.Bytes[i];
  if (aSigned && aSize < 16 && (v >> (8 * aSize - 1)) & 1) v -= FloatingI128{1} << (8 * aSize);
  return v;
}

// Round half to even of an exact long double, as an __int128, without
// going through the library's nearbyintl.
FloatingI128 RoundHalfEven(long double x) {
  // Splits x into floor and fraction; rounds up above one half, and at exactly one half only when
  // the floor is odd. 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is odd, so it gives
  // -2.
  const long double f = std::floor(x), d = x - f;
  FloatingI128 r = static_cast<FloatingI128>(f);
  if (d > 0.5L || (d == 0.5L && (r & 1))) ++r;
  return r;
}

// Stores the value in the source's width and keeps widened, the value as it actually lands there
// after rounding to float or double. That value, not the requested one, is what the reference
// uses.
void CheckAgainstReference(FloatingMappers& aFixture, TnxFieldType aSource, long double aValue) {
  uint8_t bytes[16] = {};
  long double widened;
  if (aSource == nxtSingle) {
    const float f = static_cast<float>(aValue);
    std::memcpy(bytes, &f, 4);
    widened = f;
  } else if (aSource == nxtDouble) {
    const double d = static_cast<double>(aValue);
    std::memcpy(bytes, &d, 8);
    widened = d;
  } else {
    std::memcpy(bytes, &aValue, 10);
    widened = aValue;
  }
  for (const FloatingIntTarget& t : kIntTargets) {
    // Currency targets are compared in raw units, so the value is scaled by 10,000 first.
    const long double x = t.Type == nxtCurrency ? widened * 10000 : widened;
    const bool isSigned = t.Lo < 0;
    for (bool best : {false, true}) {
      const Outcome o = aFixture.Map(aSource, bytes, t.Type, best);
      // Built only for a failure: the long sweeps make millions of calls.
      const auto where = [&] {
        return ::testing::Message() << "type " << int(t.Type) << " value " << double(widened) << " best " << best;
      };
      if (std::isnan(x)) {
        // NaN has no value: best fit reports that, and checking reports a loss.
        EXPECT_EQ(o.Result, best ? kFloatingNoValue : kFloatingLost) << where();
        continue;
      }
      const bool below = x < static_cast<long double>(t.Lo), above = x > static_cast<long double>(t.Hi);
      // Whole means within 1E-16 of an integer, after any Currency scaling.
      const bool whole = std::fabs(x - std::trunc(x)) <= 1E-16L;
      // Checking fails on any value out of range or with a fraction; best fit never fails for a
      // value that is not NaN.
      if (!best && (below || above || !whole)) {
        EXPECT_EQ(o.Result, kFloatingLost) << where();
        continue;
      }
      ASSERT_EQ(o.Result, 0u) << where();
      // Best fit clamps to the nearer bound, infinities included, and otherwise rounds half to
      // even.
      const FloatingI128 expected = below ? t.Lo : above ? t.Hi : RoundHalfEven(x);
      EXPECT_TRUE(ReadSigned(o, t.Size, isSigned) == expected) << where();
    }
  }
}

std::vector<long double> SpecialValues() {
  // Ties on both sides of zero, small fractions, underflowing magnitudes, infinities, NaN and the
  // ends of the Currency range.
  std::vector<long double> v = {0.0L,   -0.0L, 0.5L,  1.5L,  2.5L,  -2.5L,  3.5L,  -0.4L, 0.4L,   1.0L,
                                255.0L, 255.5L, 256.0L, -1.0L, -128.5L, 127.5L, 1E-300L, -1E-45L,
                                std::numeric_limits<long double>::infinity(),
                                -std::numeric_limits<long double>::infinity(),
                                std::numeric_limits<long double>::quiet_NaN(), 922337203685477.5807L,
                                -922337203685477.5807L, 922337203685477.5808L};
  // Each integer bound with its neighbours one step away, half a unit away and one unit away on
  // both sides.
  for (long double b : {255.0L, 65535.0L, 4294967295.0L, 127.0L, -128.0L, 32767.0L, -32768.0L, 2147483647.0L,
                        -2147483648.0L, 9223372036854775807.0L, -9223372036854775808.0L}) {
    v.push_back(b);
    v.push_back(std::nextafter(b, std::numeric_limits<long double>::infinity()));
    v.push_back(std::nextafter(b, -std::numeric_limits<long double>::infinity()));
    v.push_back(b + 0.5L);
    v.push_back(b - 0.5L);
    v.push_back(b + 1);
    v.push_back(b - 1);
  }
  return v;
}

TEST_F(FloatingMappers, IntegerAndCurrencyTargetsMatchTheReferenceAtEveryBoundAndSpecialValue) {
  for (TnxFieldType source : {nxtSingle, nxtDouble, nxtExtended})
    for (long double x : SpecialValues()) CheckAgainstReference(*this, source, x);
}

TEST_F(FloatingMappers, IntegerAndCurrencyTargetsMatchTheReferenceForRandomValues) {
  // A fixed seed keeps the sweep the same on every run.
  std::mt19937_64 rng(80);
  const int n = testing::TestSize(2000, 1000000);
  std::uniform_real_distribution<double> exponent(-5, 20);
  for (int i = 0; i < n; ++i) {
    // Magnitudes from 1E-5 to 1E20 with a random sign, reaching past every integer bound.
    long double x = std::pow(10.0L, exponent(rng)) * ((rng() & 1) ? -1 : 1);
    // Half the values are rounded to a multiple of one half, so exact ties get exercised.
    if (rng() & 1) x = std::nearbyint(x * 2) / 2;  // halves
    for (TnxFieldType source : {nxtSingle, nxtDouble, nxtExtended}) CheckAgainstReference(*this, source, x);
  }
}

// ---- written-out cases; "mended" marks where the design differs from the
// plain algorithm of the classic mapper ----

TEST_F(FloatingMappers, KnownValuesMapAsWrittenOut) {
  // Round ties to even; a fraction fails the check.
  EXPECT_EQ(As<int32_t>(MapDouble(2.5, nxtInt32, true)), 2);
  // Under best fit, 3.5 rounds to the even 4.
  EXPECT_EQ(As<int32_t>(MapDouble(3.5, nxtInt32, true)), 4);
  EXPECT_EQ(As<int32_t>(MapDouble(-2.5, nxtInt32, true)), -2);
  for (double v : {2.5, 3.5, -2.5}) EXPECT_EQ(MapDouble(v, nxtInt32, false).Result, kFloatingLost);
  // Best fit clamps 300 to the Byte maximum, while checking reports a loss; 255 itself passes the
  // check.
  EXPECT_EQ(As<uint8_t>(MapDouble(300, nxtByte, true)), 255);
  EXPECT_EQ(MapDouble(300, nxtByte, false).Result, kFloatingLost);
  EXPECT_EQ(As<uint8_t>(MapDouble(255, nxtByte, false)), 255);
  // -0.4 rounds to 0, which lies inside the Byte range.
  EXPECT_EQ(As<uint8_t>(MapDouble(-0.4, nxtByte, true)), 0);

  // Boolean: the sources' resolutions.
  const float tiny = 0.00005f;
  // 0.00005 in a Single is treated as zero, so best fit writes false and checking finds no loss.
  EXPECT_EQ(Map(nxtSingle, &tiny, nxtBoolean, true, 0).Bytes[0], 0);
  EXPECT_EQ(Map(nxtSingle, &tiny, nxtBoolean, false, 0).Result, 0u);
  // 0.5 is neither zero nor one: best fit writes true (0xFF), and checking fails.
  EXPECT_EQ(MapDouble(0.5, nxtBoolean, true).Bytes[0], 0xFF);
  EXPECT_EQ(MapDouble(0.5, nxtBoolean, false).Result, kFloatingLost);
  // 1 + 1E-13 is within the Double resolution of one, so it passes the check as true.
  EXPECT_EQ(MapDouble(1 + 1E-13, nxtBoolean, false).Result, 0u);
  // Currency raw 15000 is 1.5, which maps like 0.5 does; raw 10000 is exactly one.
  EXPECT_EQ(MapCurrency(15000, nxtBoolean, true).Bytes[0], 0xFF);
  EXPECT_EQ(MapCurrency(15000, nxtBoolean, false).Result, kFloatingLost);
  EXPECT_EQ(MapCurrency(10000, nxtBoolean, false).Result, 0u);

  // Narrowing.
  EXPECT_EQ(As<float>(MapDouble(-1E300, nxtSingle, true)), -std::numeric_limits<float>::max());
  EXPECT_EQ(MapDouble(-1E300, nxtSingle, false).Result, kFloatingLost);
  // A value that underflows a Single fails the check.
  EXPECT_EQ(MapDouble(1E-40, nxtSingle, false).Result, kFloatingLost);
  // Rounding 0.1 to the nearest float is not counted as a loss.
  EXPECT_EQ(As<float>(MapDouble(0.1, nxtSingle, false)), 0.1f);
  const long double big = 1E400L;
  // An Extended beyond the Double range clamps to the largest double.
  EXPECT_EQ(As<double>(Map(nxtExtended, &big, nxtDouble, true)), std::numeric_limits<double>::max());
  EXPECT_EQ(Map(nxtExtended, &big, nxtDouble, false).Result, kFloatingLost);

  // Currency.
  EXPECT_EQ(Raw(MapCurrency(INT64_MIN, nxtCurrency, true)), -kMaxRaw);
  EXPECT_EQ(Raw(MapDouble(1.25, nxtCurrency, false)), 12500);
  // Five decimals do not fit Currency's four, so the check fails.
  EXPECT_EQ(MapDouble(1.23456, nxtCurrency, false).Result, kFloatingLost);
  const float tenth = 0.1f;
  // The float 0.1 is not exactly 0.1 and has digits past the fourth decimal.
  EXPECT_EQ(Map(nxtSingle, &tenth, nxtCurrency, false).Result, kFloatingLost);
  // Raw 25000 is 2.5 and rounds to the even 2; raw -35000 is -3.5 and rounds to -4.
  EXPECT_EQ(As<int64_t>(MapCurrency(25000, nxtInt64, true)), 2);
  EXPECT_EQ(As<int64_t>(MapCurrency(-35000, nxtInt64, true)), -4);
  // INT64_MIN is -922337203685477.5808, which rounds away to ...478.
  EXPECT_EQ(As<int64_t>(MapCurrency(INT64_MIN, nxtInt64, true)), -922337203685478);
  EXPECT_EQ(MapCurrency(25000, nxtInt64, false).Result, kFloatingLost);
  // Raw 2555000 is 255.5, clamped to the Byte maximum.
  EXPECT_EQ(As<uint8_t>(MapCurrency(2555000, nxtByte, true)), 255);
  EXPECT_EQ(As<double>(MapCurrency(12345, nxtDouble, false)), 1.2345);

  // NaN has no value (mended).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Checking reports a loss for NaN into every listed target type, Char included.
  for (TnxFieldType t : {nxtBoolean, nxtInt32, nxtSingle, nxtCurrency, nxtChar}) {
    EXPECT_EQ(MapDouble(nan, t, false, 0).Result, kFloatingLost) << int(t);
  }
  for (TnxFieldType t : {nxtBoolean, nxtInt32, nxtSingle, nxtCurrency}) {
    EXPECT_EQ(MapDouble(nan, t, true).Result, kFloatingNoValue) << int(t);
  }
  EXPECT_EQ(MapDouble(nan, nxtBCD, true, 10, 2).Result, kFloatingNoValue);
  EXPECT_EQ(MapDouble(nan, nxtBCD, false, 10, 2).Result, kFloatingLost);
  // A Double target keeps NaN as it is.
  EXPECT_TRUE(std::isnan(As<double>(MapDouble(nan, nxtDouble, false))));
}

TEST_F(FloatingMappers, BcdTargetsKeepTheScaleAndClampPastTheIntegerPlaces) {
  // One BCD target shape: the value, the digits and decimal places, the raw best-fit result in
  // ten-thousandths, and whether checking fails.
  struct Row {
    double Value;
    int32_t Units, DecPl;
    int64_t BestFitRaw;
    bool CheckFails;
  };
  const Row rows[] = {
      {12.3456, 10, 2, 123400, true},
      {12.34, 10, 2, 123400, false},
      {-12.349, 10, 2, -123400, true},
      {12345.678, 5, 2, 9999900, true},  // mended: clamps, does not keep 345.67
      {-12345.678, 5, 2, -9999900, true},
      {999.99, 5, 2, 9999900, false},
      {1E20, 10, 2, 999999999900, true},  // mended: no BCD error
      // Sixteen integer places pass the Currency range: its whole end.
      {-1E15, 16, 0, -9223372036854770000, true},
      {1E-6, 10, 4, 0, true},
      {0, 10, 4, 0, false},
      {1E-300, 4, 4, 0, true},
      {123456789012345, 20, 4, 1234567890123450000, false},
      {1E14, 20, 4, 1000000000000000000, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.Value << " (" << r.Units << "," << r.DecPl << ")");
    EXPECT_EQ(Raw(MapDouble(r.Value, nxtBCD, true, r.Units, r.DecPl)), r.BestFitRaw);
    const Outcome check = MapDouble(r.Value, nxtBCD, false, r.Units, r.DecPl);
    EXPECT_EQ(check.Result, r.CheckFails ? kFloatingLost : 0u);
    if (!r.CheckFails) {
      EXPECT_EQ(Raw(check), r.BestFitRaw);
    }
  }
  // Extended past the Double range (mended: checking fails, best fit clamps).
  const long double huge = -1E4000L;
  EXPECT_EQ(Raw(Map(nxtExtended, &huge, nxtBCD, true, 5, 2)), -9999900);
  EXPECT_EQ(Map(nxtExtended, &huge, nxtBCD, false, 5, 2).Result, kFloatingLost);

  // Currency and BCD sources; precision 20 copies with the Currency clamp.
  EXPECT_EQ(MapCurrency(123456, nxtBCD, false, 10, 2).Result, kFloatingLost);
  EXPECT_EQ(Raw(MapCurrency(123456, nxtBCD, true, 10, 2)), 123400);
  EXPECT_EQ(Raw(MapCurrency(123456, nxtBCD, false, 20, 4)), 123456);
  EXPECT_EQ(Raw(MapCurrency(INT64_MIN, nxtBCD, false, 20, 4)), -kMaxRaw);
  // Nineteen digits with four decimals leave fifteen integer places, which hold the whole of
  // kMaxRaw, so even the check passes.
  EXPECT_EQ(Raw(MapCurrency(kMaxRaw, nxtBCD, true, 19, 4)), kMaxRaw);
  EXPECT_EQ(MapCurrency(kMaxRaw, nxtBCD, false, 19, 4).Result, 0u);
  // Eight integer places with no decimals clamp to 99999999, raw 999999990000.
  EXPECT_EQ(Raw(MapCurrency(kMaxRaw, nxtBCD, true, 8, 0)), 999999990000);
}

TEST_F(FloatingMappers, TextIsFifteenDigitsAndTheCheckTestsEachValuesOwnText) {
  const float tenth = 0.1f;
  // Text carries fifteen significant digits of the value the float actually holds.
  EXPECT_EQ(Short(Map(nxtSingle, &tenth, nxtShortString, false, 20)), "0.100000001490116");
  // Mended: the text of 1/3 does not fit ten characters, whatever the
  // reference value's text.
  EXPECT_EQ(MapDouble(1.0 / 3, nxtShortString, false, 10).Result, kFloatingLost);
  // Best fit keeps the first ten characters: "0." and eight threes.
  EXPECT_EQ(Short(MapDouble(1.0 / 3, nxtShortString, true, 10)), "0.33333333");
  EXPECT_EQ(Short(MapDouble(-3.4E38, nxtShortString, false, 7)), "-3.4E38");
  // INT64_MIN as Currency is -922337203685477.5808; fifteen significant digits round it to ...478,
  // sixteen characters.
  EXPECT_EQ(Short(MapCurrency(INT64_MIN, nxtShortString, false, 16)), "-922337203685478");

  const Outcome n = MapDouble(12.5, nxtNullString, true, 3);
  // Best fit truncates "12.5" to the three characters the NullString holds; checking needs four.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.Bytes.data())), "12.");
  EXPECT_EQ(MapDouble(12.5, nxtNullString, false, 3).Result, kFloatingLost);
  EXPECT_EQ(MapDouble(12.5, nxtNullString, false, 4).Result, 0u);

  // WideString of five characters: a six-character text fails the check.
  EXPECT_EQ(MapDouble(123456, nxtWideString, false, 5).Result, kFloatingLost);
  const Outcome w = MapDouble(123456, nxtWideString, true, 5);
  // Best fit keeps the first five of the six characters.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.Bytes.data())), u"12345");
  EXPECT_EQ(MapDouble(12345, nxtWideString, false, 5).Result, 0u);

  // A Char target takes one character, so only a single-character text passes the check. 12.5
  // under best fit keeps its first character, and -1 needs two.
  EXPECT_EQ(MapDouble(7, nxtChar, false).Bytes[0], '7');
  EXPECT_EQ(MapDouble(12.5, nxtChar, false).Result, kFloatingLost);
  EXPECT_EQ(MapDouble(12.5, nxtChar, true).Bytes[0], '1');
  EXPECT_EQ(MapDouble(-1, nxtChar, false).Result, kFloatingLost);
  // Raw 90000 is 9 and fits one character; 90001 (9.0001) and 100000 (10) do not.
  EXPECT_EQ(As<char16_t>(MapCurrency(90000, nxtWideChar, false)), u'9');
  EXPECT_EQ(MapCurrency(90001, nxtWideChar, false).Result, kFloatingLost);
  EXPECT_EQ(MapCurrency(100000, nxtWideChar, false).Result, kFloatingLost);
}

// The runtime's own text routine is the reference: the routines build the
// same text without it.
TEST_F(FloatingMappers, TextMatchesTheRuntimesFifteenDigitFormat) {
  // Random 64-bit patterns reinterpreted as doubles reach subnormals, NaNs and the far ends of the
  // exponent range.
  std::mt19937_64 rng(15);
  std::vector<double> values = {0.0,    -0.0,    1.0,     -1.5,    1E-4,   1E-5,     0.00001234, 123456789012345.0,
                                1E15,   -1E15,   1E20,    1E-300,  5E-324, 1.0 / 3, -3.4E38,  1.7976931348623157E308,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < testing::TestSize(3000, 1000000); ++i) {
    double d;
    const uint64_t bits = rng();
    std::memcpy(&d, &bits, 8);
    values.push_back(d);
  }
  // The same settings feed both the mapper and the runtime's routines, so the texts can be
  // compared character for character.
  const platform::TFormatSettings settings = platform::LocaleFormatSettings(2048);
  for (double d : values) {
    const std::string ansi = nxFloatToAnsiStr(d, settings);
    const std::u16string wide = nxFloatToStr(d, settings);
    // 40 characters hold any of these texts; checking the WideString must succeed for every value.
    const Outcome s = MapDouble(d, nxtShortString, true, 40);
    EXPECT_EQ(Short(s), ansi) << d;
    const Outcome w = MapDouble(d, nxtWideString, false, 40);
    ASSERT_EQ(w.Result, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.Bytes.data())), wide) << d;
    // Scaling by a long double factor just above one gives the Extended path values with bits
    // beyond a double's.
    const long double e = d * 1.000000000000000001L;
    EXPECT_EQ(Short(Map(nxtExtended, &e, nxtShortString, true, 40)), nxFloatToAnsiStr(e, settings)) << d;
  }
}

TEST_F(FloatingMappers, ByteArrayDateTimeAndDecliningPairs) {
  const long double e = -1.5L;
  const Outcome a = Map(nxtExtended, &e, nxtByteArray, false, 12);
  // An Extended into a 12-byte array copies its 10 bytes as they are.
  EXPECT_EQ(std::memcmp(a.Bytes.data(), &e, 10), 0);
  EXPECT_EQ(a.Bytes[10], kFloatingFill);  // the rest of the array stays

  auto single = MakeField(nxtSingle), extended = MakeField(nxtExtended), dateTime = MakeField(nxtDateTime);
  auto shortArray = MakeField(nxtByteArray, 9);
  TnxMappingMethod method;
  // A 9-byte array cannot hold an Extended's 10 bytes, so no routine is assigned.
  TnxBaseFieldMapper::CreateMapper(*extended, nullptr, *shortArray, nullptr, &fail, method);
  EXPECT_FALSE(method.Assigned());
  // No routine is assigned from Single to DateTime, unlike Double to DateTime.
  TnxBaseFieldMapper::CreateMapper(*single, nullptr, *dateTime, nullptr, &fail, method);
  EXPECT_FALSE(method.Assigned());
  // A class asked for a source it does not serve declines.
  TnxMappingMethod direct;
  auto int32 = MakeField(nxtInt32);
  // Calling the Single class's factory directly, bypassing the registry.
  TnxSingleMapper::ClassInfo.TryCreateMapper(TnxSingleMapper::ClassInfo, *extended, nullptr, *int32, nullptr,
                                             &fail, direct);
  EXPECT_FALSE(direct.Assigned());

  // 1 January 1900 at 06:00 is day 693596 of the calendar.
  EXPECT_EQ(As<double>(MapDouble(2.25, nxtDateTime, false)), 693596.0 * 86400000 + 6 * 3600000);
  // A day count this large cannot be held as a date, so the check fails.
  EXPECT_EQ(MapDouble(1E12, nxtDateTime, false).Result, kFloatingLost);
}

}  // namespace
}  // namespace revurov
