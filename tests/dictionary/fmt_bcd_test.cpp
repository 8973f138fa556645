/*
 * Tests the packed decimal (BCD) routines through their public entry points: reading and writing
 * text with a '.' separator, comparing, rescaling with loss flags, converting to and from 64-bit
 * currency units (value × 10^4), float records, doubles, variants and a raw byte buffer. The
 * helpers Bcd, Digits and Text wrap parsing, digit extraction and writing so each test can state
 * its cases as text. The long random test checks parse and print against an exact 128-bit integer
 * reference. The last test checks that the dictionary startup guard fills the routine pointer
 * variables.
 */
#include "dictionary/fmt_bcd.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dictionary/startup.h"
#include "platform/rtl/text.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using platform::BcdDigit;
using platform::TnxVariant;
using testing::MessageOf;

// Parses with '.' as the separator. A refused text fails the test with its UTF-8 form but does not
// stop it, and the TBcd is returned as it then stands.
TBcd Bcd(std::u16string_view text) {
  TBcd b;
  EXPECT_TRUE(nxTryStrToBcdSep(text, b, u'.')) << platform::Utf16ToUtf8(text);
  return b;
}

// Reads one digit per position up to Precision, so the vector shows exactly which leading and
// trailing zeros the parser kept.
std::vector<int> Digits(const TBcd& b) {
  std::vector<int> d;
  for (int i = 0; i < b.Precision; ++i) d.push_back(BcdDigit(b, i));
  return d;
}

std::u16string Text(const TBcd& b) { return platform::BcdToStr(b, u'.'); }

TEST(BcdText, PacksDigitsAfterLeadingZerosAndSign) {
  struct Case {
    const char16_t* text;
    int precision, scale;
    bool negative;
    std::vector<int> digits;
  };
  // With a sign, one of the two leading zeros stays as digit 0 ("-0012.50" gives 5 digits
  // 0,1,2,5,0); without it both go (4 digits). Zero, empty, "-0" and "000" all become the same
  // unsigned value with precision 8 and scale 2.
  const Case cases[] = {
      {u"-0012.50", 5, 2, true, {0, 1, 2, 5, 0}},
      {u"0012.50", 4, 2, false, {1, 2, 5, 0}},
      {u"123", 3, 0, false, {1, 2, 3}},
      {u".5", 1, 1, false, {5}},
      {u"5.", 1, 0, false, {5}},
      {u"0", 8, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"", 8, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"-0", 8, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"000", 8, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const TBcd b = Bcd(c.text);
    EXPECT_EQ(b.Precision, c.precision) << platform::Utf16ToUtf8(c.text);
    EXPECT_EQ(platform::BcdScale(b), c.scale) << platform::Utf16ToUtf8(c.text);
    EXPECT_EQ(platform::BcdIsNegative(b), c.negative) << platform::Utf16ToUtf8(c.text);
    EXPECT_EQ(Digits(b), c.digits) << platform::Utf16ToUtf8(c.text);
  }
}

// A sign or separator anywhere but where it belongs would be packed as a
// garbage nibble; such text is no number.
TEST(BcdText, RefusesMisplacedSignsSeparatorsAndOtherCharacters) {
  // Each text has a sign not in front, a second separator or sign, no digit at all, or a character
  // that is neither digit, sign nor separator.
  for (const char16_t* text : {u"1E5", u"+5", u"1-2", u"1.2.3", u"--1", u"-", u".", u"-.", u"1 2", u"12-",
                               u"..5", u"0x10", u"1,5"}) {
    TBcd b = platform::BcdZero();
    b.Precision = 99;  // untouched on failure
    EXPECT_FALSE(nxTryStrToBcdSep(text, b, u'.')) << platform::Utf16ToUtf8(text);
    EXPECT_EQ(b.Precision, 99);
    // The throwing form reports the refused text itself, followed by a fixed phrase.
    EXPECT_EQ(MessageOf<platform::EBcdException>([&] { nxStrToBcdSep(text, u'.'); }),
              std::u16string(text) + u" is not a valid BCD value");
  }
}

// Only the first 64 characters are read. The 71-character text "1111111111.222…" keeps 10 whole
// digits, the separator and 53 fraction digits, which gives precision 63 and scale 53. The
// 70-digit and the 65-digit-plus-".5" texts have no separator in their first 64 characters and are
// refused.
TEST(BcdText, LongTextsKeepTheirFirst64CharactersOnlyWithASeparatorInThem) {
  const std::u16string digits70(70, u'7');
  TBcd b;
  EXPECT_FALSE(nxTryStrToBcdSep(digits70, b, u'.'));
  // Appended in place: gcc 12 at -O2 takes the moved result of a long
  // string plus a literal for a short one (-Warray-bounds).
  std::u16string longFraction(10, u'1');
  longFraction.append(u".").append(60, u'2');
  EXPECT_TRUE(nxTryStrToBcdSep(longFraction, b, u'.'));
  EXPECT_EQ(b.Precision, 63);
  EXPECT_EQ(platform::BcdScale(b), 53);
  std::u16string longWhole(65, u'1');
  longWhole.append(u".5");
  EXPECT_FALSE(nxTryStrToBcdSep(longWhole, b, u'.'));
}

// Leading integer zeros always go, but trailing fraction zeros go only when there is a nonzero
// integer part: "12.00" becomes "12", while "0.0120" keeps its trailing zero.
TEST(BcdText, WritesDigitsWithoutLeadingAndTrailingZeros) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"0012.50", u"12.5"}, {u"-0012.50", u"-12.5"}, {u"12.00", u"12"},      {u"120", u"120"},
      {u".05", u"0.05"},     {u"0.0120", u"0.0120"},  {u"-0.5", u"-0.5"},     {u"0", u"0"},
      {u"-.0", u"0"},        {u".0", u"0"},           {u"1000.0001", u"1000.0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Bcd(c.in)), c.out) << platform::Utf16ToUtf8(c.in);
  // A default TBcd, a precision above 64, and a SignSpecialPlaces of 3 with Precision 2 are all
  // refused by BcdToStr with the overflow exception instead of being written.
  TBcd bad;
  EXPECT_EQ(MessageOf<platform::EBcdOverflowException>([&] { platform::BcdToStr(bad, u'.'); }), u"BCD overflow");
  bad.Precision = 65;
  EXPECT_THROW(platform::BcdToStr(bad, u'.'), platform::EBcdOverflowException);
  bad.Precision = 2;
  bad.SignSpecialPlaces = 3;
  EXPECT_THROW(platform::BcdToStr(bad, u'.'), platform::EBcdOverflowException);
}

// Prepends one decimal digit per division by 10. The do-while makes 0 print as "0" instead of an
// empty string.
std::string Int128Text(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), char('0' + int(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// Random decimals of up to 38 digits: text -> BCD -> text, the value
// compared with an exact reference, and currency where it is exact.
TEST(BcdText, RoundTripsRandomDecimalsAgainstA128BitReference) {
  // The fixed seed makes every run draw the same 100000 cases.
  std::mt19937_64 rng(102);
  for (int n = 0; n < 100000; ++n) {
    // At most 38 digits keeps the magnitude below 10^38, inside the unsigned 128-bit range. The
    // scale runs from 0 up to every digit being a fraction digit.
    const int digits = 1 + int(rng() % 38);
    unsigned __int128 magnitude = 0;
    for (int i = 0; i < digits; ++i) magnitude = magnitude * 10 + rng() % 10;
    const int scale = int(rng() % (digits + 1));
    const bool negative = magnitude != 0 && rng() % 2;
    unsigned __int128 pow = 1;
    for (int i = 0; i < scale; ++i) pow *= 10;
    const std::string whole = Int128Text(magnitude / pow);
    // Adding pow before printing pads the fraction with leading zeros to exactly scale digits. For
    // example, magnitude 1005 with scale 3 gives 5 + 1000 = "1005", then "005", so the text is
    // "1.005".
    std::string frac = scale ? Int128Text(magnitude % pow + pow).substr(1) : "";
    std::string text = (negative ? "-" : "") + whole + (scale ? "." + frac : "");
    const std::u16string utext(text.begin(), text.end());
    TBcd b;
    ASSERT_TRUE(nxTryStrToBcdSep(utext, b, u'.')) << text;
    // Expected text: trailing zeros go when there are integer digits.
    std::string want = whole;
    if (scale) {
      if (whole != "0") {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) want += "." + frac;
      } else {
        want += "." + frac;
      }
    }
    if (want == "0" || want == "0.0")
      want = "0";  // zero has no sign
    else if (negative)
      want.insert(want.begin(), '-');
    ASSERT_EQ(platform::Utf16ToUtf8(Text(b)), want) << text;
    // The same value written with two more trailing zeros compares equal.
    const TBcd padded = Bcd(utext + (scale ? u"00" : u".00"));
    ASSERT_EQ(nxBcdCompare(b, padded), 0) << text;
    // The currency reference is built in 128-bit arithmetic and scaled to four places. Below four
    // places it is multiplied up; above, it is divided by 10^(scale-4) and rounded half to even.
    if (scale <= 7 && magnitude < (unsigned __int128)1 << 50) {
      __int128 want4 = negative ? -(__int128)magnitude : (__int128)magnitude;
      if (scale <= 4) {
        for (int i = scale; i < 4; ++i) want4 *= 10;
      } else {
        __int128 div = 1;
        for (int i = 4; i < scale; ++i) div *= 10;
        // C++ division truncates toward zero and % takes the dividend's sign, so r is made
        // non-negative and the rounding step moves q away from zero. For example, 0.123456
        // (magnitude 123456, scale 6) gives div 100, q 1234, r 56; since 112 > 100, q becomes
        // 1235.
        __int128 q = want4 / div, r = want4 % div;
        if (r < 0) r = -r;
        if (2 * r > div || (2 * r == div && (q % 2 != 0))) q += want4 < 0 ? -1 : 1;
        want4 = q;
      }
      int64_t c = 0;
      const bool fits = want4 >= INT64_MIN && want4 <= INT64_MAX;
      ASSERT_EQ(nxBcdToCurr(b, c), fits) << text;
      if (fits) {
        ASSERT_EQ(c, int64_t(want4)) << text;
      }
    }
  }
}

// Ordering is by value alone: scale and the sign of zero do not matter, and the result is exactly
// -1, 0 or 1.
TEST(BcdCompare, OrdersByValue) {
  EXPECT_EQ(nxBcdCompare(Bcd(u"1.50"), Bcd(u"1.5")), 0);
  EXPECT_EQ(nxBcdCompare(Bcd(u"-0.00"), Bcd(u"0")), 0);
  EXPECT_EQ(nxBcdCompare(Bcd(u"-2"), Bcd(u"1")), -1);
  EXPECT_EQ(nxBcdCompare(Bcd(u"10"), Bcd(u"9.99")), 1);
  EXPECT_EQ(nxBcdCompare(Bcd(u"-10"), Bcd(u"-9.99")), -1);
  EXPECT_EQ(nxBcdCompare(Bcd(u"0.001"), Bcd(u"0.0009")), 1);
}

// nxBcdRescale(source, target, precision, scale) returns a mask of losses. 123.45 into (4,1) drops
// the 5 (truncation). 123.45 into (3,2) leaves room for one integer digit and keeps the lowest,
// giving 3.45 (overflow). Only nonzero digits that fall off count as a loss.
TEST(BcdRescale, MovesDigitsByPlaceValueAndReportsLosses) {
  TBcd t;
  EXPECT_EQ(nxBcdRescale(Bcd(u"123.45"), t, 4, 1), nxBcdLossTruncation);
  EXPECT_EQ(Text(t), u"123.4");
  EXPECT_EQ(nxBcdRescale(Bcd(u"123.45"), t, 3, 2), nxBcdLossOverflow);
  EXPECT_EQ(Text(t), u"3.45");
  EXPECT_EQ(nxBcdRescale(Bcd(u"-123.45"), t, 10, 4), 0);
  EXPECT_EQ(Text(t), u"-123.45");
  EXPECT_EQ(t.Precision, 10);
  EXPECT_EQ(nxBcdRescale(Bcd(u"123.45"), t, 2, 0), nxBcdLossOverflow | nxBcdLossTruncation);
  EXPECT_EQ(nxBcdRescale(Bcd(u"00.50"), t, 1, 1), 0);  // only zeros fall off
  // A precision of 0 or above 64, or a scale above the precision, throws instead of returning
  // flags.
  EXPECT_THROW(nxBcdRescale(Bcd(u"1"), t, 0, 0), EnxBcdOverflow);
  EXPECT_THROW(nxBcdRescale(Bcd(u"1"), t, 65, 0), EnxBcdOverflow);
  EXPECT_THROW(nxBcdRescale(Bcd(u"1"), t, 4, 5), EnxBcdOverflow);
  // The Checked form takes the losses it allows. Any other loss throws EnxBcdOverflow carrying the
  // code and message checked below.
  EXPECT_NO_THROW(nxBcdRescaleChecked(Bcd(u"123.45"), 4, 1, t, nxBcdLossTruncation));
  try {
    nxBcdRescaleChecked(Bcd(u"123.45"), 3, 2, t, nxBcdLossTruncation);
    FAIL();
  } catch (const EnxBcdOverflow& e) {
    EXPECT_EQ(e.ErrorCode(), 9985u);
    EXPECT_NE(e.Message().find(u"BCD overflow"), std::u16string::npos);
  }
}

// Currency is int64 units of 10^-4. nxCurrToBcd truncates: 1234.5678 into scale 2 becomes 1234.56,
// not 1234.57.
TEST(BcdCurrency, ConvertsBothWays) {
  TBcd t;
  EXPECT_EQ(nxCurrToBcd(t, 6, 2, 12345678), nxBcdLossTruncation);  // 1234.5678
  EXPECT_EQ(Text(t), u"1234.56");
  EXPECT_EQ(nxCurrToBcd(t, 3, 0, 12345678), nxBcdLossOverflow | nxBcdLossTruncation);
  // The Checked form takes precision, scale and the allowed-loss mask before the target and the
  // value, an order that differs from nxCurrToBcd. With precision 32 and scale 4, INT64_MIN
  // converts without loss.
  nxCurrToBcdChecked(32, 4, 0, t, INT64_MIN);
  EXPECT_EQ(Text(t), u"-922337203685477.5808");
  EXPECT_THROW(nxCurrToBcdChecked(6, 2, 0, t, 12345678), EnxBcdOverflow);
  int64_t c = 0;
  // Twenty integer digits exceed the int64 range once scaled by 10^4, so the conversion reports
  // failure.
  EXPECT_FALSE(nxBcdToCurr(Bcd(u"12345678901234567890"), c));
  EXPECT_TRUE(nxBcdToCurr(Bcd(u"922337203685477.5807"), c));
  EXPECT_EQ(c, INT64_MAX);
  EXPECT_TRUE(nxBcdToCurr(Bcd(u"0.00005"), c));
  EXPECT_EQ(c, 0);  // ties to even
  // 0.00015 is 1.5 units, a tie, so it rounds to the even 2. Likewise 0.00005 (0.5 units) went to
  // 0.
  EXPECT_TRUE(nxBcdToCurr(Bcd(u"0.00015"), c));
  EXPECT_EQ(c, 2);
  EXPECT_FALSE(nxBcdToCurr(TBcd{}, c));
}

// TFloatRec holds an exponent, a sign and a digit string. The exponent is the number of integer
// digits: -2 puts two zeros after the point ("0.00123", precision 5, scale 5), and 5 with three
// digits pads two zeros ("12300").
TEST(BcdFloatRec, PlacesDigitsByExponent) {
  struct Case {
    TFloatRec rec;
    const char16_t* text;
    int precision, scale;
  };
  const Case cases[] = {
      {{-2, false, "123"}, u"0.00123", 5, 5},
      {{1, false, "123"}, u"1.23", 3, 2},
      {{3, true, "123"}, u"-123", 3, 0},
      {{5, false, "123"}, u"12300", 5, 0},
      {{0, false, ""}, u"0", 8, 2},
  };
  for (const auto& c : cases) {
    TBcd t;
    nxFloatRecToBcd(c.rec, t);
    EXPECT_EQ(Text(t), c.text);
    EXPECT_EQ(t.Precision, c.precision);
    EXPECT_EQ(platform::BcdScale(t), c.scale);
  }
  TBcd t;
  // An exponent of ±70 would need more than 64 digit positions, so the conversion throws.
  EXPECT_THROW(nxFloatRecToBcd({70, false, "1"}, t), EnxBcdOverflow);
  EXPECT_THROW(nxFloatRecToBcd({-70, false, "1"}, t), EnxBcdOverflow);
}

// Through the 15-significant-digit general text: whatever needs an
// exponent there is no BCD.
TEST(BcdDouble, GoesThroughTheGeneralFormat) {
  struct Case {
    double value;
    const char16_t* text;
  };
  const Case cases[] = {{0.1, u"0.1"},
                        {1.0 / 3, u"0.333333333333333"},
                        {2.0 / 3, u"0.666666666666667"},
                        {999999999999999.0, u"999999999999999"},
                        {0.0001, u"0.0001"},
                        {-1.5, u"-1.5"},
                        {100, u"100"},
                        {-0.0, u"0"}};
  for (const auto& c : cases) EXPECT_EQ(Text(nxDoubleToBcd(c.value)), c.text) << c.value;
  // 1e15 has 16 integer digits and 0.00001 is below what the general format writes without an
  // exponent, so both are refused along with the larger and smaller values.
  for (double v : {1e20, 1e15, 0.00001, 1.5e-7, 123456789012345678.0})
    EXPECT_THROW(nxDoubleToBcd(v), platform::EBcdException) << v;
  EXPECT_DOUBLE_EQ(nxBcdToDouble(Bcd(u"-12.125")), -12.125);
}

// nxVariantToBcdCurr(value, precision, scale) cuts the value to scale places toward zero and
// returns currency units. -1.23456 at scale 2 gives -1.23, which is -12300. There is room for
// precision - scale integer digits, so (3,1) allows two: 99.9 fits, while 100 and -100 do not.
// (2,2) allows none, so 1 throws.
TEST(BcdCurrField, CutsDecimalsAndRefusesIntegerPartsTooLong) {
  auto curr = [](double v) { return TnxVariant::FromDouble(v); };
  EXPECT_EQ(nxVariantToBcdCurr(curr(-1.23456), 10, 2), -12300);
  EXPECT_EQ(nxVariantToBcdCurr(curr(1.23456), 10, 4), 12346);  // currency rounds to 4 places first
  EXPECT_EQ(nxVariantToBcdCurr(curr(99.9), 3, 1), 999000);
  EXPECT_THROW(nxVariantToBcdCurr(curr(100), 3, 1), EnxBcdOverflow);  // 10^n itself has n + 1 digits
  EXPECT_THROW(nxVariantToBcdCurr(curr(-100), 3, 1), EnxBcdOverflow);
  EXPECT_THROW(nxVariantToBcdCurr(curr(1), 2, 2), EnxBcdOverflow);
  EXPECT_EQ(nxVariantToBcdCurr(TnxVariant::FromCurrency(INT64_MAX), 20, 4), INT64_MAX);
  EXPECT_EQ(nxVariantToBcdCurr(TnxVariant::FromBcd(Bcd(u"12.5")), 5, 1), 125000);
}

// The buffer gets the precision and scale as its first two bytes, then the digits packed two per
// byte. "123.456" at (5,2) is cut to 123.45, giving 0x12 0x34 0x50 in ceil(5/2) = 3 bytes. A
// buffer of 4 bytes is too small for that layout and throws.
TEST(BcdFmtBuffer, WritesTheLeadingBytesAndAllowsOnlyTruncation) {
  uint8_t buf[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  nxVariantToFmtBcdBuffer(TnxVariant::FromString(u"123.456"), 5, 2, buf, 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{5, 2, 0x12, 0x34, 0x50}));
  // 1234.5 needs four integer digits where (5,2) leaves three. Overflow is not among the allowed
  // losses, so this throws, while the truncation above passed.
  EXPECT_THROW(nxVariantToFmtBcdBuffer(TnxVariant::FromDouble(1234.5), 5, 2, buf, 5), EnxBcdOverflow);
  EXPECT_THROW(nxVariantToFmtBcdBuffer(TnxVariant::FromInteger(1), 5, 2, buf, 4), EnxBcdOverflow);
  uint8_t neg[4];
  nxVariantToFmtBcdBuffer(TnxVariant::FromInteger(-7), 3, 0, neg, 4);
  EXPECT_EQ(std::vector<uint8_t>(neg, neg + 4), (std::vector<uint8_t>{3, 0x80, 0x00, 0x70}));
}

TEST(BcdVariant, ConvertsOtherKindsAndNegates) {
  struct Case {
    TnxVariant value;
    const char16_t* text;
  };
  // Currency 15000 units reads as 1.5, boolean true as -1, and an empty variant as 0.
  const Case cases[] = {
      {TnxVariant::FromInteger(-42), u"-42"},       {TnxVariant::FromUInt64(UINT64_MAX), u"18446744073709551615"},
      {TnxVariant::FromCurrency(15000), u"1.5"},    {TnxVariant::FromDouble(2.25), u"2.25"},
      {TnxVariant::FromString(u"0012.50"), u"12.5"}, {TnxVariant::FromBoolean(true), u"-1"},
      {TnxVariant(), u"0"},
  };
  for (const auto& c : cases) {
    TBcd b;
    nxVariantToBcd(c.value, b);
    EXPECT_EQ(Text(b), c.text);
  }
  TBcd b;
  // A null variant, unlike an empty one, is refused with a type cast error.
  EXPECT_THROW(nxVariantToBcd(TnxVariant::Null(), b), platform::EVariantTypeCastError);
  TnxVariant v;
  // The result is a varFMTBcd variant that can still be read as a string and as currency units.
  nxBcdToVariant(Bcd(u"1.5"), v);
  EXPECT_EQ(v.VarType(), platform::varFMTBcd);
  EXPECT_EQ(v.AsString(), u"1.5");
  EXPECT_EQ(v.AsCurrency(), 15000);
  // Negation keeps the varFMTBcd type and flips the sign. A logical not is refused as an invalid
  // operation.
  TFMTBcdVariantTypeFix::UnaryOp(v, opNegate);
  EXPECT_EQ(v.VarType(), platform::varFMTBcd);
  EXPECT_EQ(v.AsString(), u"-1.5");
  EXPECT_THROW(TFMTBcdVariantTypeFix::UnaryOp(v, opNot), platform::EVariantInvalidOpError);
}

TEST(BcdStartup, SetsTheRoutineVariables) {
  // The startup guard sets the routine pointer variables. Before it runs, the separator-less forms
  // used below cannot be relied on.
  TnxDictionaryStartupGuard dictionary;
  ASSERT_NE(nxStrToBcd, nullptr);
  EXPECT_EQ(Text(nxStrToBcd(u"-3.25")), u"-3.25");
  TBcd b;
  EXPECT_TRUE(nxTryStrToBcd(u"7", b));
  EXPECT_FALSE(nxTryStrToBcd(u"7x", b));
}

}  // namespace
}  // namespace revurov
