/*
 * Exercises the mappers that carry values into and out of FmtBCD fields: integer, currency, BCD
 * and floating-point fields on the other side, plus FmtBCD-to-FmtBCD rescaling. Each case builds a
 * source and a target field and asks the base mapper factory for a mapping method under a failing
 * or a best-fit descriptor. It then runs that method over a buffer with guard bytes behind the
 * target. Fixed tables check exact values and the lost status. Randomized sweeps over every
 * precision and scale compare results against decimal-string references (RescaledText,
 * SplitScientific) or against strtof and strtod.
 */
#include "fieldmap/fmt_bcd_mappers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/fmt_bcd.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "mapper_fields.h"
#include "platform/rtl/format.h"
#include "support/concat.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::MakeField;
using testing::TestSize;

// Status the tests expect when a value cannot be carried exactly under the failing action, when it
// is past range, or when the source record is malformed.
constexpr uint32_t kFmtBcdLost = nxeInvalidFieldTransformation;
// Status expected when a NaN Single or Double meets a best-fit mapping; under the failing action
// NaN gives kFmtBcdLost instead.
constexpr uint32_t kFmtBcdNoValue = 1;

// A FmtBCD record of the given shape from plain decimal text ("-12.9"),
// built digit by digit; the text must fit the shape.
platform::TBcd Bcd(const std::string& aText, int aPrecision, int aScale) {
  // Precision holds the total digit count and SignSpecialPlaces holds the scale; the sign flag is
  // ORed into SignSpecialPlaces only at the end.
  platform::TBcd b;
  b.Precision = static_cast<uint8_t>(aPrecision);
  b.SignSpecialPlaces = static_cast<uint8_t>(aScale);
  std::string text = aText;
  bool negative = false;
  // The minus is removed before splitting, so whole and fraction hold digits only.
  if (!text.empty() && text[0] == '-') negative = true, text.erase(0, 1);
  const size_t dot = text.find('.');
  // Example: "-12.9" gives whole "12" and fraction "9"; text with no dot has an empty fraction.
  std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // These checks only record a failure; they report text whose whole or fraction part is wider
  // than the shape allows.
  EXPECT_LE(static_cast<int>(whole.size()), aPrecision - aScale) << aText;
  EXPECT_LE(static_cast<int>(fraction.size()), aScale) << aText;
  // Whole is left-padded to precision minus scale digits and fraction is right-padded to scale
  // digits: "12.9" at (10,2) becomes "00000012" + "90", ten digits for the ten positions.
  whole = std::string(static_cast<size_t>(aPrecision - aScale) - whole.size(), '0') + whole;
  fraction += std::string(static_cast<size_t>(aScale) - fraction.size(), '0');
  const std::string digits = whole + fraction;
  // Digit index 0 is the most significant position, so the string is written in reading order.
  for (int i = 0; i < aPrecision; ++i) platform::SetBcdDigit(b, i, digits[static_cast<size_t>(i)] - '0');
  if (negative) b.SignSpecialPlaces |= platform::kBcdNegative;
  return b;
}

// The runtime's own text of a record, '.' as separator.
std::string BcdText(const platform::TBcd& aBcd) {
  std::string s;
  // BcdToStr yields char16_t text; each unit is narrowed to char because the tests compare it only
  // against ASCII digits, '-' and '.'.
  for (char16_t c : platform::BcdToStr(aBcd, u'.')) s += static_cast<char>(c);
  return s;
}

// Fixture whose members live for one test: the field-map startup guard and the two descriptors
// that Prepare hands to the factory by address.
class FmtBcdMappers : public ::testing::Test {
public:
  // Declared first, so it is constructed before the descriptors and before any mapper the test
  // body creates, and destroyed after them.
  TnxFieldMapStartupGuard fieldMap;
  // The two descriptors differ only in the action: dlaFail reports loss, while dlaBestFit
  // truncates or clamps as the tables show.
  const TnxFieldMapperDescriptor fail{u"a", u"b", dlaFail};
  const TnxFieldMapperDescriptor bestFit{u"a", u"b", dlaBestFit};

  // Owns the field descriptors next to the mapper, so the fields the method was created from live
  // exactly as long as the method is used.
  struct Prepared {
    std::unique_ptr<TnxFieldDescriptor> Source, Target;
    std::unique_ptr<TnxBaseFieldMapper> Mapper;
    TnxMappingMethod Method;
  };

  // Units and decimal places are precision and scale for FmtBCD fields; callers pass 0, 0 for
  // fixed-width numeric types.
  Prepared Prepare(TnxFieldType aSource, int aSourceUnits, int aSourceDecPl, TnxFieldType aTarget, int aUnits,
                   int aDecPl, bool aBestFit) {
    Prepared p;
    p.Source = MakeField(aSource, aSourceUnits, aSourceDecPl);
    p.Target = MakeField(aTarget, aUnits, aDecPl);
    // The factory fills Method through its last parameter; the returned mapper object is kept so
    // that it outlives every call through Method.
    p.Mapper = TnxBaseFieldMapper::CreateMapper(*p.Source, nullptr, *p.Target, nullptr, aBestFit ? &bestFit : &fail,
                                                p.Method);
    EXPECT_TRUE(p.Method.Assigned());
    return p;
  }

  // Maps aValue; the bytes behind the target field must stay.
  uint32_t Map(Prepared& aMapper, const void* aValue, std::vector<uint8_t>& aOut) {
    // Only the target field's own length is meaningful; everything written must fall inside it.
    const auto length = static_cast<size_t>(aMapper.Target->Length());
    // Eight extra bytes are preset to 0xA5, so a changed byte after the call shows the method
    // wrote past the field.
    std::vector<uint8_t> area(length + 8, 0xA5);
    const uint32_t r = aMapper.Method(aValue, area.data());
    for (size_t i = length; i < area.size(); ++i) EXPECT_EQ(area[i], 0xA5) << "written past the field";
    // Only the field's bytes go back to the caller; the guard bytes are dropped.
    aOut.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(length));
    return r;
  }

  // A numeric source into FmtBCD(aPrecision, aScale); the target's text.
  template <typename T>
  std::pair<uint32_t, std::string> IntoFmtBcd(TnxFieldType aSource, T aValue, int aPrecision, int aScale,
                                              bool aBestFit) {
    // Numeric sources have a fixed layout, so their units and decimal places are 0.
    auto p = Prepare(aSource, 0, 0, nxtFmtBCD, aPrecision, aScale, aBestFit);
    // Zeroed and large enough for any source. An Extended copies exactly 10 bytes whatever
    // sizeof(long double) is on the host, and the rest stays zero.
    uint8_t source[16] = {};
    std::memcpy(source, &aValue, aSource == nxtExtended ? 10 : sizeof aValue);
    std::vector<uint8_t> out;
    const uint32_t r = Map(p, source, out);
    platform::TBcd b;
    std::memcpy(&b, out.data(), out.size());
    // Text is produced only on success, so failing cases compare against an empty string.
    return {r, r == 0 ? BcdText(b) : std::string()};
  }

  // FmtBCD text of the given shape into a numeric target; its bytes.
  uint32_t OutOfFmtBcd(const std::string& aText, int aPrecision, int aScale, TnxFieldType aTarget, bool aBestFit,
                       void* aResult) {
    // The FmtBCD source takes the given shape; the numeric target gets 0, 0.
    auto p = Prepare(nxtFmtBCD, aPrecision, aScale, aTarget, 0, 0, aBestFit);
    const platform::TBcd b = Bcd(aText, aPrecision, aScale);
    std::vector<uint8_t> out;
    const uint32_t r = Map(p, &b, out);
    // aResult must hold the target field's length; callers pass buffers of 8 or 16 bytes, or a
    // double for a Double target.
    std::memcpy(aResult, out.data(), out.size());
    return r;
  }
};

// Integer targets truncate toward zero under best fit (12.9 to 12, -12.99 to -12, -0.5 to 0) and
// clamp at their range (300 to 255 in a Byte, -1 to 0 in a Word32). Currency and BCD targets hold
// the value times 10^4 rounded half to even, so 1.23455 gives 12346 and 1.23445 gives 12344. When
// checking, a dropped non-zero digit is lost, but "5.00" passes because only zeros go.
TEST_F(FmtBcdMappers, IntoIntegerAndCurrencyTargets) {
  struct Case {
    const char* Text;
    int Precision, Scale;
    TnxFieldType Target;
    bool BestFit;
    uint32_t Result;
    int64_t Value;
  };
  const Case cases[] = {
      {"12.9", 10, 2, nxtInt32, false, kFmtBcdLost, 0},
      {"12.9", 10, 2, nxtInt32, true, 0, 12},
      {"-0.5", 10, 2, nxtInt32, true, 0, 0},
      {"-12.99", 10, 2, nxtInt16, true, 0, -12},
      {"5.00", 10, 2, nxtInt32, false, 0, 5},
      {"300", 10, 0, nxtByte, false, kFmtBcdLost, 0},
      {"300", 10, 0, nxtByte, true, 0, 255},
      {"-1", 10, 0, nxtWord32, true, 0, 0},
      {"4294967295", 10, 0, nxtWord32, false, 0, 4294967295LL},
      {"-128", 10, 0, nxtInt8, false, 0, -128},
      {"-129", 10, 0, nxtInt8, true, 0, -128},
      {"-9223372036854775808", 30, 2, nxtInt64, false, 0, INT64_MIN},
      {"9223372036854775808", 30, 2, nxtInt64, false, kFmtBcdLost, 0},
      // Mended: best fit clamps past the Int64 range instead of failing.
      {"99999999999999999999999999", 30, 2, nxtInt64, true, 0, INT64_MAX},
      {"-99999999999999999999999999", 30, 2, nxtInt64, true, 0, INT64_MIN},
      {"1.23456", 10, 5, nxtCurrency, false, kFmtBcdLost, 0},
      {"1.23456", 10, 5, nxtCurrency, true, 0, 12346},
      {"1.23455", 10, 5, nxtCurrency, true, 0, 12346},   // tie to even
      {"1.23445", 10, 5, nxtCurrency, true, 0, 12344},   // tie to even
      {"-1.23445001", 12, 8, nxtBCD, true, 0, -12345},
      {"1.2345", 10, 5, nxtBCD, false, 0, 12345},
      {"922337203685477.5807", 30, 4, nxtCurrency, false, 0, INT64_MAX},
      {"922337203685477.5808", 30, 4, nxtCurrency, false, kFmtBcdLost, 0},
      {"-922337203685477.5808", 30, 4, nxtCurrency, false, 0, INT64_MIN},
      // Mended: past the Currency range best fit clamps instead of failing.
      {"1000000000000000", 30, 4, nxtCurrency, true, 0, INT64_MAX},
      {"-1000000000000000", 30, 4, nxtCurrency, true, 0, INT64_MIN},
  };
  // Every case runs on its own freshly prepared mapper through OutOfFmtBcd.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + (c.BestFit ? " best fit" : " checking") + " to type " +
                 std::to_string(int(c.Target)));
    int64_t raw = 0;
    uint8_t bytes[8] = {};
    EXPECT_EQ(OutOfFmtBcd(c.Text, c.Precision, c.Scale, c.Target, c.BestFit, bytes), c.Result);
    // A failed mapping has no value to compare.
    if (c.Result != 0) continue;
    // Each target's bytes are widened with that type's own signedness; Int64, Currency and BCD
    // fall to the default as a raw 8-byte int64.
    switch (c.Target) {
      case nxtByte: raw = bytes[0]; break;
      case nxtInt8: raw = static_cast<int8_t>(bytes[0]); break;
      case nxtInt16: { int16_t v; std::memcpy(&v, bytes, 2); raw = v; break; }
      case nxtInt32: { int32_t v; std::memcpy(&v, bytes, 4); raw = v; break; }
      case nxtWord32: { uint32_t v; std::memcpy(&v, bytes, 4); raw = v; break; }
      default: std::memcpy(&raw, bytes, 8); break;
    }
    EXPECT_EQ(raw, c.Value);
  }
}

// Checking accepts a value only when the float holds it exactly enough: 16777216 (2^24) fits a
// Single, but 16777217 and the nine-digit 123456.789 are lost. Double accepts the 16-digit
// 123456789012345.6 but not the 17-digit 1234567890123456.7. Under best fit, values past the
// Single range become plus or minus FLT_MAX, and values below its smallest magnitude become 0.
TEST_F(FmtBcdMappers, IntoFloatingPointTargetsCheckedBySignificantDigits) {
  struct Case {
    const char* Text;
    int Precision, Scale;
    TnxFieldType Target;
    bool BestFit;
    uint32_t Result;
    long double Value;
  };
  const Case cases[] = {
      {"0.1", 10, 2, nxtDouble, false, 0, 0.1},
      {"12.375", 10, 3, nxtDouble, false, 0, 12.375},
      // Mended: an absolute difference of 1E-15 failed nearly every value above 10.
      {"123456.789", 10, 3, nxtDouble, false, 0, 123456.789},
      {"123456.789", 10, 3, nxtSingle, false, kFmtBcdLost, 0},
      {"123456.789", 10, 3, nxtSingle, true, 0, 123456.789f},
      {"1234567", 10, 0, nxtSingle, false, 0, 1234567.0f},
      {"16777216", 10, 0, nxtSingle, false, 0, 16777216.0f},   // eight digits, exact
      {"16777217", 10, 0, nxtSingle, false, kFmtBcdLost, 0},
      {"123456789012345.6", 20, 1, nxtDouble, false, 0, 123456789012345.6},
      {"1234567890123456.7", 20, 1, nxtDouble, false, kFmtBcdLost, 0},
      {"12345678901234.5", 20, 1, nxtDouble, false, 0, 12345678901234.5},
      {"-0.000000000000000000000000000000000000000000000000000000000000001", 64, 63, nxtDouble, false, 0, -1e-63},
      {"1234567890.123456789", 30, 9, nxtExtended, false, 0, 1234567890.123456789L},
      // Past the Single range: lost when checking, the largest finite value with its sign under best fit.
      {"1000000000000000000000000000000000000000", 50, 0, nxtSingle, false, kFmtBcdLost, 0},
      {"1000000000000000000000000000000000000000", 50, 0, nxtSingle, true, 0, FLT_MAX},
      {"-1000000000000000000000000000000000000000", 50, 0, nxtSingle, true, 0, -FLT_MAX},
      {"0.000000000000000000000000000000000000000000000000000000000000001", 64, 63, nxtSingle, false, kFmtBcdLost, 0},
      {"0.000000000000000000000000000000000000000000000000000000000000001", 64, 63, nxtSingle, true, 0, 0},
      {"0", 10, 2, nxtDouble, false, 0, 0},
  };
  // Every target gets a 16-byte zeroed buffer, wide enough for the 10-byte Extended.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + (c.BestFit ? " best fit" : " checking") + " to type " +
                 std::to_string(int(c.Target)));
    uint8_t bytes[16] = {};
    EXPECT_EQ(OutOfFmtBcd(c.Text, c.Precision, c.Scale, c.Target, c.BestFit, bytes), c.Result);
    if (c.Result != 0) continue;
    if (c.Target == nxtSingle) {
      float v;
      std::memcpy(&v, bytes, 4);
      // The comparison is exact: the expected long double is first narrowed to the target's own
      // type.
      EXPECT_EQ(v, static_cast<float>(c.Value));
    } else if (c.Target == nxtDouble) {
      double v;
      std::memcpy(&v, bytes, 8);
      EXPECT_EQ(v, static_cast<double>(c.Value));
    } else {
      // Zero-initialised so the bytes beyond the 10 copied ones are defined when long double is
      // wider.
      long double v = 0;
      std::memcpy(&v, bytes, 10);
      EXPECT_EQ(v, c.Value);
    }
  }
}

TEST_F(FmtBcdMappers, TextIgnoresTheProcessWideDecimalSeparator) {
  // The separator is process-wide state; changing it to ',' shows that the FmtBCD text in both
  // directions still uses '.'.
  platform::TFormatSettings& settings = platform::FormatSettings();
  const char16_t saved = settings.DecimalSeparator;
  settings.DecimalSeparator = u',';
  double d = 0;
  EXPECT_EQ(OutOfFmtBcd("12.5", 10, 2, nxtDouble, false, &d), 0u);
  EXPECT_EQ(d, 12.5);
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 0.25, 10, 2, false), std::make_pair(0u, std::string("0.25")));
  // EXPECT failures do not stop the test, so the restore runs whatever the checks above report.
  settings.DecimalSeparator = saved;
}

// Shape (3,1) holds at most 99.9: -5 fits and prints as "-5" with no trailing zeros, while 1234 is
// lost when checking and becomes the largest magnitude with its own sign under best fit. A
// Currency source is a value times 10^4, so 123456789 is 12345.6789; scale 2 cuts "89", which is
// lost or truncated to 12345.67. Double sources carry 15 significant digits (1/3 gives fifteen 3s)
// and Extended carries 19. NaN is lost when checking and kFmtBcdNoValue under best fit, while
// infinities clamp like any large value.
TEST_F(FmtBcdMappers, IntoFmtBcd) {
  using R = std::pair<uint32_t, std::string>;
  EXPECT_EQ(IntoFmtBcd(nxtInt64, int64_t{-5}, 3, 1, false), R(0, "-5"));
  EXPECT_EQ(IntoFmtBcd(nxtInt64, int64_t{1234}, 3, 1, false), R(kFmtBcdLost, ""));
  // Mended: best fit clamps to the largest magnitude instead of keeping the low-order digits (34.0).
  EXPECT_EQ(IntoFmtBcd(nxtInt64, int64_t{1234}, 3, 1, true), R(0, "99.9"));
  EXPECT_EQ(IntoFmtBcd(nxtInt64, int64_t{-1234}, 3, 1, true), R(0, "-99.9"));
  EXPECT_EQ(IntoFmtBcd(nxtWord32, uint32_t{4294967295u}, 10, 0, false), R(0, "4294967295"));
  EXPECT_EQ(IntoFmtBcd(nxtInt64, INT64_MIN, 19, 0, false), R(0, "-9223372036854775808"));
  EXPECT_EQ(IntoFmtBcd(nxtInt8, int8_t{-128}, 3, 0, false), R(0, "-128"));
  EXPECT_EQ(IntoFmtBcd(nxtByte, uint8_t{200}, 3, 0, false), R(0, "200"));
  EXPECT_EQ(IntoFmtBcd(nxtCurrency, int64_t{123456789}, 10, 2, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtCurrency, int64_t{123456789}, 10, 2, true), R(0, "12345.67"));
  EXPECT_EQ(IntoFmtBcd(nxtBCD, int64_t{-123450000}, 10, 2, false), R(0, "-12345"));
  EXPECT_EQ(IntoFmtBcd(nxtCurrency, INT64_MIN, 20, 4, false), R(0, "-922337203685477.5808"));
  // Mended: 12345.678 into precision 5, scale 2 clamps instead of keeping 345.67.
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 12345.678, 5, 2, true), R(0, "999.99"));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 12345.678, 10, 2, true), R(0, "12345.67"));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 12345.678, 10, 2, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 1.0 / 3, 20, 18, true), R(0, "0.333333333333333"));
  // A Single is widened first: 0.1f has non-zero digits down to the 15th.
  EXPECT_EQ(IntoFmtBcd(nxtSingle, 0.1f, 10, 8, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtSingle, 0.1f, 10, 8, true), R(0, "0.1"));
  EXPECT_EQ(IntoFmtBcd(nxtSingle, -0.5f, 10, 8, false), R(0, "-0.5"));
  EXPECT_EQ(IntoFmtBcd(nxtExtended, 0.1L, 30, 25, false), R(0, "0.1"));
  EXPECT_EQ(IntoFmtBcd(nxtExtended, 1.0L / 3, 30, 25, true), R(0, "0.3333333333333333333"));
  // Mended: a value whose 15-digit text is scientific no longer raises.
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 1e20, 30, 2, false), R(0, "100000000000000000000"));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, -1e20, 10, 2, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, -1e20, 10, 2, true), R(0, "-99999999.99"));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 1e-20, 10, 2, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, -1e-20, 10, 2, true), R(0, "0"));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, 1e300, 64, 0, true), R(0, std::string(64, '9')));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, DBL_TRUE_MIN, 64, 63, true), R(0, "0"));
  // NaN has no value; infinities clamp.
  EXPECT_EQ(IntoFmtBcd(nxtDouble, std::nan(""), 10, 2, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtDouble, std::nan(""), 10, 2, true).first, kFmtBcdNoValue);
  EXPECT_EQ(IntoFmtBcd(nxtSingle, std::nanf(""), 10, 2, true).first, kFmtBcdNoValue);
  EXPECT_EQ(IntoFmtBcd(nxtExtended, std::nanl(""), 10, 2, false).first, kFmtBcdLost);
  EXPECT_EQ(IntoFmtBcd(nxtDouble, -HUGE_VAL, 4, 1, true), R(0, "-999.9"));
  EXPECT_EQ(IntoFmtBcd(nxtExtended, HUGE_VALL, 4, 1, false), R(kFmtBcdLost, ""));
  EXPECT_EQ(IntoFmtBcd(nxtExtended, LDBL_MAX, 4, 1, true), R(0, "999.9"));
}

TEST_F(FmtBcdMappers, BetweenFmtBcdShapes) {
  // The same shape copies the stored bytes, whatever they hold.
  auto same = Prepare(nxtFmtBCD, 10, 2, nxtFmtBCD, 10, 2, false);
  platform::TBcd b = Bcd("-12345678.91", 10, 2);
  std::vector<uint8_t> out;
  EXPECT_EQ(Map(same, &b, out), 0u);
  EXPECT_EQ(std::memcmp(out.data(), &b, out.size()), 0);

  auto narrower = Prepare(nxtFmtBCD, 10, 2, nxtFmtBCD, 6, 1, false);
  EXPECT_EQ(Map(narrower, &b, out), kFmtBcdLost);
  auto narrowerFit = Prepare(nxtFmtBCD, 10, 2, nxtFmtBCD, 6, 1, true);
  EXPECT_EQ(Map(narrowerFit, &b, out), 0u);
  platform::TBcd r;
  std::memcpy(&r, out.data(), out.size());
  EXPECT_EQ(BcdText(r), "-99999.9");
  // Stored at scale 2 as 123.40; the narrower scale drops only a zero digit, so even the checking
  // mapper succeeds.
  b = Bcd("123.4", 10, 2);
  EXPECT_EQ(Map(narrower, &b, out), 0u);
  std::memcpy(&r, out.data(), out.size());
  EXPECT_EQ(BcdText(r), "123.4");
}

// Four malformed records, for each action and three targets: zero precision, a digit nibble that
// is not a decimal digit, a precision longer than the stored digits, and a scale of 11 above the
// precision of 10. Each is rejected as lost; best fit does not clamp or repair them.
TEST_F(FmtBcdMappers, ABrokenRecordIsLostUnderEveryAction) {
  for (bool bestFit : {false, true}) {
    for (TnxFieldType target : {nxtInt32, nxtDouble, nxtCurrency}) {
      auto p = Prepare(nxtFmtBCD, 10, 2, target, 0, 0, bestFit);
      std::vector<uint8_t> out;
      platform::TBcd zeroPrecision = Bcd("1", 10, 2);
      zeroPrecision.Precision = 0;
      EXPECT_EQ(Map(p, &zeroPrecision, out), kFmtBcdLost);
      platform::TBcd badNibble = Bcd("1", 10, 2);
      badNibble.Fraction[0] = 0xA0;
      EXPECT_EQ(Map(p, &badNibble, out), kFmtBcdLost);
      platform::TBcd tooLong = Bcd("1", 10, 2);
      tooLong.Precision = 20;  // more digits than the field's 7 bytes hold
      EXPECT_EQ(Map(p, &tooLong, out), kFmtBcdLost);
      platform::TBcd scale = Bcd("1", 10, 2);
      scale.SignSpecialPlaces = 11;
      EXPECT_EQ(Map(p, &scale, out), kFmtBcdLost);
    }
  }
}

// The FmtBCD mapper class declines these pairs itself: TryCreateMapper returns null and leaves the
// method unassigned, so the factory can try other mapper classes.
TEST_F(FmtBcdMappers, DeclinesOtherPairs) {
  for (auto [source, target] : {std::pair{nxtFmtBCD, nxtShortString}, std::pair{nxtFmtBCD, nxtBoolean},
                                std::pair{nxtDateTime, nxtFmtBCD}}) {
    auto s = MakeField(source, 10, 2);
    auto t = MakeField(target, 10, 2);
    TnxMappingMethod m;
    EXPECT_EQ(TnxFmtBCDMapper::ClassInfo.TryCreateMapper(TnxFmtBCDMapper::ClassInfo, *s, nullptr, *t, nullptr,
                                                         &fail, m),
              nullptr);
    EXPECT_FALSE(m.Assigned());
  }
}

// Reference: the rescale of a decimal string, digits beyond the scale cut,
// past the integer places lost (checking) or all nines (best fit).
std::string RescaledText(const std::string& aWhole, const std::string& aFraction, bool aNegative, int aPrecision,
                         int aScale, bool aBestFit, bool& aLost) {
  // Leading zeros go; for an all-zero or empty whole part find_first_not_of gives npos, which the
  // min turns into the size, leaving an empty string.
  std::string whole = aWhole.substr(std::min(aWhole.find_first_not_of('0'), aWhole.size()));
  std::string fraction = aFraction;
  // Overflow means more significant whole digits than the target's integer places.
  const bool overflow = static_cast<int>(whole.size()) > aPrecision - aScale;
  // Only a non-zero digit beyond the scale counts as a cut; "123.40" to scale 1 loses nothing.
  const bool cut = fraction.size() > static_cast<size_t>(aScale) &&
                   fraction.find_first_not_of('0', static_cast<size_t>(aScale)) != std::string::npos;
  aLost = overflow || cut;
  // On overflow both parts become all nines, the best-fit clamp: "1234" into (3,1) gives "99" and
  // "9", so "99.9".
  if (overflow) whole = std::string(static_cast<size_t>(aPrecision - aScale), '9'),
                fraction = std::string(static_cast<size_t>(aScale), '9');
  // Extra fraction digits are truncated, not rounded: "12345.678" at scale 2 gives "12345.67".
  if (fraction.size() > static_cast<size_t>(aScale)) fraction.resize(static_cast<size_t>(aScale));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (whole.empty()) whole = "0";
  std::string text = whole + (fraction.empty() ? "" : "." + fraction);
  // Zero never carries a sign: "-0.001" at scale 2 cuts to an empty fraction and prints "0".
  if (aNegative && text != "0") text = "-" + text;
  (void)aBestFit;
  return text;
}

// For each target shape and action, a random source shape is mapped into the target and the result
// is then mapped on into Int64, so one sweep covers both directions.
TEST_F(FmtBcdMappers, EveryShapeAgainstADecimalStringReference) {
  std::mt19937_64 rng(80);
  const int perShape = TestSize(3, 40);
  for (int targetPrecision = 1; targetPrecision <= 64; ++targetPrecision) {
    for (int targetScale = 0; targetScale < std::min(targetPrecision, 64); ++targetScale) {
      for (bool bestFit : {false, true}) {
        // Source precision is 1 to 64 and its scale 0 to precision minus 1, the same ranges the
        // target loops cover.
        const int sourcePrecision = 1 + static_cast<int>(rng() % 64);
        const int sourceScale = static_cast<int>(rng() % static_cast<unsigned>(sourcePrecision));
        auto p = Prepare(nxtFmtBCD, sourcePrecision, sourceScale, nxtFmtBCD, targetPrecision, targetScale, bestFit);
        auto back = Prepare(nxtFmtBCD, targetPrecision, targetScale, nxtInt64, 0, 0, bestFit);
        for (int k = 0; k < perShape; ++k) {
          std::string whole, fraction;
          // Up to the source's full integer places, zero included; random digits may include
          // leading zeros, which RescaledText strips.
          const int wholeDigits = static_cast<int>(rng() % static_cast<unsigned>(sourcePrecision - sourceScale + 1));
          const int fractionDigits = static_cast<int>(rng() % static_cast<unsigned>(sourceScale + 1));
          for (int i = 0; i < wholeDigits; ++i) whole += static_cast<char>('0' + rng() % 10);
          for (int i = 0; i < fractionDigits; ++i) fraction += static_cast<char>('0' + rng() % 10);
          const bool negative = rng() & 1;
          const std::string text = testing::Concat(
              {negative ? "-" : "", whole.empty() ? "0" : whole, fraction.empty() ? "" : ".", fraction});
          const platform::TBcd source = Bcd(text, sourcePrecision, sourceScale);
          bool lost = false;
          const std::string expected =
              RescaledText(whole, fraction, negative, targetPrecision, targetScale, bestFit, lost);
          std::vector<uint8_t> out;
          const uint32_t r = Map(p, &source, out);
          // With a checking mapper and a lossy value only the status matters; the output bytes are
          // not compared.
          if (!bestFit && lost) {
            if (r != kFmtBcdLost) ADD_FAILURE() << text << " into " << targetPrecision << "," << targetScale;
            continue;
          }
          platform::TBcd result;
          std::memcpy(&result, out.data(), out.size());
          if (r != 0 || BcdText(result) != expected)
            ADD_FAILURE() << text << " into " << targetPrecision << "," << targetScale << (bestFit ? " best fit" : "")
                          << ": " << r << " " << BcdText(result) << " expected " << expected;
          // And on into Int64: the whole part when it fits.
          const std::string resultText = BcdText(result);
          const size_t dot = resultText.find('.');
          const std::string intText = resultText.substr(0, dot);
          // A whole part of at most 18 digits always fits Int64, so longer ones are skipped
          // instead of computing a range check.
          if (intText.size() > 18) continue;
          int64_t n = 0;
          const uint32_t rb = Map(back, &result, out);
          std::memcpy(&n, out.data(), 8);
          const bool fractional = dot != std::string::npos;
          // Since BcdText drops trailing zeros, a '.' means a non-zero fraction digit, which the
          // checking Int64 mapper must report as lost.
          if (!bestFit && fractional) {
            if (rb != kFmtBcdLost) ADD_FAILURE() << resultText << " into Int64 checking";
          } else if (rb != 0 || n != std::stoll(intText == "-0" ? "0" : intText)) {
            ADD_FAILURE() << resultText << " into Int64: " << rb << " " << n;
          }
        }
      }
    }
  }
}


// The plain decimal text of printf's "%.Ne" form: whole and fraction digits.
void SplitScientific(const char* aText, std::string& aWhole, std::string& aFraction, bool& aNegative) {
  std::string t = aText;
  aNegative = t[0] == '-';
  if (aNegative) t.erase(0, 1);
  const size_t e = t.find('e');
  const int exponent = std::stoi(t.substr(e + 1));
  std::string digits = t.substr(0, 1) + t.substr(2, e - 2);
  const int point = exponent + 1;  // digits before the point
  if (point <= 0) {
    aWhole = "";
    aFraction = std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    aWhole = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    aFraction = "";
  } else {
    aWhole = digits.substr(0, static_cast<size_t>(point));
    aFraction = digits.substr(static_cast<size_t>(point));
  }
}

// Every numeric source type is mapped into every FmtBCD shape under both actions, and the expected
// text comes from RescaledText over the source's exact decimal form.
TEST_F(FmtBcdMappers, NumericSourcesIntoEveryShapeAgainstADecimalStringReference) {
  std::mt19937_64 rng(81);
  const int perShape = TestSize(2, 20);
  const TnxFieldType sources[] = {nxtInt8,  nxtInt16,  nxtInt32,  nxtInt64,    nxtByte,     nxtWord16, nxtWord32,
                                  nxtAutoInc, nxtRecRev, nxtSingle, nxtDouble, nxtExtended, nxtCurrency, nxtBCD};
  for (int precision = 1; precision <= 64; ++precision) {
    for (int scale = 0; scale < precision; ++scale) {
      for (TnxFieldType source : sources) {
        for (bool bestFit : {false, true}) {
          auto p = Prepare(source, 0, 0, nxtFmtBCD, precision, scale, bestFit);
          for (int k = 0; k < perShape; ++k) {
            uint8_t bytes[16] = {};
            std::string whole, fraction;
            bool negative = false;
            const uint64_t bits = rng();
            char text[64];
            switch (source) {
              case nxtInt8: case nxtInt16: case nxtInt32: case nxtInt64: {
                const int width = source == nxtInt8 ? 8 : source == nxtInt16 ? 16 : source == nxtInt32 ? 32 : 64;
                // Shifting left then arithmetic right sign-extends the low width bits, so each
                // narrow type gets its full signed range.
                const int64_t v = width == 64 ? static_cast<int64_t>(bits)
                                              : static_cast<int64_t>(bits << (64 - width)) >> (64 - width);
                std::memcpy(bytes, &v, 8);
                negative = v < 0;
                // The magnitude is taken in unsigned arithmetic so that INT64_MIN negates without
                // overflow.
                whole = std::to_string(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
                break;
              }
              case nxtSingle: case nxtDouble: {
                double v;
                if (source == nxtSingle) {
                  uint32_t b32 = static_cast<uint32_t>(bits);
                  float f;
                  std::memcpy(&f, &b32, 4);
                  // NaN and infinities have no decimal form for the reference, so they are
                  // replaced with 1.5.
                  if (std::isnan(f) || std::isinf(f)) f = 1.5f;
                  std::memcpy(bytes, &f, 4);
                  v = f;
                } else {
                  // Magnitudes the shapes can hold, and some they cannot.
                  v = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(rng() % 300) - 260);
                  if (bits & 1) v = -v;
                  std::memcpy(bytes, &v, 8);
                }
                // Fifteen significant digits, the same count the mapper keeps from a Double; a
                // Single source is printed from its widened double value.
                std::snprintf(text, sizeof text, "%.14e", v);
                SplitScientific(text, whole, fraction, negative);
                break;
              }
              case nxtExtended: {
                long double v = std::ldexp(static_cast<long double>(bits), static_cast<int>(rng() % 300) - 260);
                if (rng() & 1) v = -v;
                std::memcpy(bytes, &v, 10);
                // Nineteen significant digits, the count kept from an Extended.
                std::snprintf(text, sizeof text, "%.18Le", v);
                SplitScientific(text, whole, fraction, negative);
                break;
              }
              case nxtCurrency: case nxtBCD: {
                // A random shift spreads magnitudes. These values are scaled by 10^4, so the last
                // four decimal digits are the fraction; padding to five digits keeps one whole
                // digit, so 42 gives whole "0" and fraction "0042".
                const int64_t v = static_cast<int64_t>(bits) >> (rng() % 64);
                std::memcpy(bytes, &v, 8);
                negative = v < 0;
                const std::string m =
                    std::to_string(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
                const std::string padded = std::string(m.size() < 5 ? 5 - m.size() : 0, '0') + m;
                whole = padded.substr(0, padded.size() - 4);
                fraction = padded.substr(padded.size() - 4);
                break;
              }
              // Byte, Word16 and Word32 take the top width bits; AutoInc and RecRev also land here
              // with width 32.
              default: {
                const int width = source == nxtByte ? 8 : source == nxtWord16 ? 16 : 32;
                const uint64_t v = bits >> (64 - width);
                std::memcpy(bytes, &v, 8);
                whole = std::to_string(v);
                break;
              }
            }
            bool lost = false;
            const std::string expected = RescaledText(whole, fraction, negative, precision, scale, bestFit, lost);
            std::vector<uint8_t> out;
            const uint32_t r = Map(p, bytes, out);
            platform::TBcd result;
            std::memcpy(&result, out.data(), out.size());
            // A checking mapping of a lossy value must report loss; every other case must succeed
            // with exactly the reference text.
            const bool good = (!bestFit && lost) ? r == kFmtBcdLost : (r == 0 && BcdText(result) == expected);
            if (!good)
              ADD_FAILURE() << "type " << int(source) << " " << (negative ? "-" : "") << whole << "." << fraction
                            << " into " << precision << "," << scale << (bestFit ? " best fit" : "") << ": " << r
                            << " " << (r == 0 ? BcdText(result) : "") << " expected " << expected;
          }
        }
      }
    }
  }
}

// Random decimals with up to 34 whole and 30 fraction digits fill shape (64,30). Best-fit Single
// and Double results must equal strtof and strtod of the same text, and the checking Double mapper
// must accept every value with at most 15 significant digits.
TEST_F(FmtBcdMappers, IntoFloatingPointAgainstTheCorrectlyRoundedValue) {
  std::mt19937_64 rng(82);
  const int count = TestSize(20000, 1000000);
  auto single = Prepare(nxtFmtBCD, 64, 30, nxtSingle, 0, 0, true);
  auto dbl = Prepare(nxtFmtBCD, 64, 30, nxtDouble, 0, 0, true);
  auto dblCheck = Prepare(nxtFmtBCD, 64, 30, nxtDouble, 0, 0, false);
  for (int k = 0; k < count; ++k) {
    const int wholeDigits = static_cast<int>(rng() % 35), fractionDigits = static_cast<int>(rng() % 31);
    std::string whole, fraction;
    for (int i = 0; i < wholeDigits; ++i) whole += static_cast<char>('0' + rng() % 10);
    for (int i = 0; i < fractionDigits; ++i) fraction += static_cast<char>('0' + rng() % 10);
    const std::string text =
        testing::Concat({rng() & 1 ? "-" : "", whole.empty() ? "0" : whole, fraction.empty() ? "" : ".", fraction});
    const platform::TBcd b = Bcd(text, 64, 30);
    std::vector<uint8_t> out;
    float f;
    double d;
    // The comma expression copies and compares only after a successful mapping, so a failure
    // short-circuits before the bytes are read.
    if (Map(single, &b, out) != 0 || (std::memcpy(&f, out.data(), 4), f != std::strtof(text.c_str(), nullptr)))
      ADD_FAILURE() << text << " into Single";
    if (Map(dbl, &b, out) != 0 || (std::memcpy(&d, out.data(), 8), d != std::strtod(text.c_str(), nullptr)))
      ADD_FAILURE() << text << " into Double";
    // Checking: at most 15 significant digits always pass.
    std::string digits = whole + fraction;
    // Leading and trailing zeros are not significant, so both are stripped before counting digits.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.size() <= 15 && Map(dblCheck, &b, out) != 0) ADD_FAILURE() << text << " checking into Double";
  }
}

}  // namespace
}  // namespace revurov
