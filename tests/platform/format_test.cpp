/*
 * Checks Format, a printf-like formatter over UTF-16 or UTF-8 text that takes a braced list of
 * mixed arguments. The directive letter must match the argument's kind, and any mismatch or
 * malformed directive throws EConvertError.
 */
#include "platform/rtl/format.h"

#include <gtest/gtest.h>

#include "platform/rtl/rtl_exception.h"

namespace revurov::platform {
namespace {

TEST(Format, ErrorMessageFormsOfTheLibrary) {
  // 9473 is 0x2501, so %x and %d render the same argument as 2501 and 9473.
  EXPECT_EQ(Format(u"RevurOV: %s [$%x/%d]", {u"Out of memory", 9473, 9473}),
            u"RevurOV: Out of memory [$2501/9473]");
  EXPECT_EQ(Format(u"RevurOV: %s: %s [no error code]", {u"Table1", u"msg"}),
            u"RevurOV: Table1: msg [no error code]");
}

struct Case {
  const char16_t* fmt;
  std::u16string expected;
};

TEST(Format, IntegerDirectives) {
  EXPECT_EQ(Format(u"%d", {-42}), u"-42");
  EXPECT_EQ(Format(u"%5d|", {42}), u"   42|");
  EXPECT_EQ(Format(u"%-5d|", {42}), u"42   |");
  EXPECT_EQ(Format(u"%.4d", {-42}), u"-0042");
  // Hex digits come out in upper case.
  EXPECT_EQ(Format(u"%x", {255}), u"FF");
  EXPECT_EQ(Format(u"%.4x", {255}), u"00FF");
  // The hex width follows the argument's type: a 32-bit -1 gives eight F digits, and the int64_t
  // -1 on the next line gives sixteen.
  EXPECT_EQ(Format(u"%x", {-1}), u"FFFFFFFF");
  EXPECT_EQ(Format(u"%x", {int64_t{-1}}), u"FFFFFFFFFFFFFFFF");
  // %u reads the 32-bit -1 as unsigned, which is 2^32 - 1.
  EXPECT_EQ(Format(u"%u", {-1}), u"4294967295");
  EXPECT_EQ(Format(u"%d", {INT64_MIN}), u"-9223372036854775808");
  // An unsigned 64-bit argument prints as unsigned under %d, not as -1.
  EXPECT_EQ(Format(u"%d", {UINT64_MAX}), u"18446744073709551615");
  // The * takes the width, 4, from the argument list before the value 7 is consumed.
  EXPECT_EQ(Format(u"%*d", {4, 7}), u"   7");
}

TEST(Format, TextIndexAndPercent) {
  // A std::string argument is read as UTF-8, so the bytes C3 A4 become the single unit U+00E4.
  EXPECT_EQ(Format(u"%s and %s", {u"a", std::string("b\xC3\xA4")}), u"a and b\u00E4");
  EXPECT_EQ(Format(u"%.2s", {u"abcdef"}), u"ab");
  // After an indexed directive, a plain %s goes on from the next index: %0: is followed by
  // argument 1, "y".
  EXPECT_EQ(Format(u"%1:s %0:s %s", {u"x", u"y"}), u"y x y");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"%s", {u'Z'}), u"Z");
}

TEST(Format, FloatDirectives) {
  // %f defaults to two decimals.
  EXPECT_EQ(Format(u"%f", {1.5}), u"1.50");
  EXPECT_EQ(Format(u"%.3f", {2.0}), u"2.000");
  // %n inserts comma thousands separators and keeps two decimals.
  EXPECT_EQ(Format(u"%n", {1234567.891}), u"1,234,567.89");
  EXPECT_EQ(Format(u"%n", {-1234.0}), u"-1,234.00");
  EXPECT_EQ(Format(u"%e", {1.0}), u"1.00000000000000E+000");
  EXPECT_EQ(Format(u"%g", {0.5}), u"0.5");
  EXPECT_EQ(Format(u"%g", {1e20}), u"1E20");
}

TEST(Format, RejectsMalformedOrMismatchedDirectives) {
  // These are a lone %, a directive with no argument, an unknown letter, a width with no type, and
  // %s with no argument.
  const char16_t* bad[] = {u"%", u"%d", u"%q", u"%5", u"%s"};
  for (const char16_t* f : bad) EXPECT_THROW(Format(f), EConvertError);
  EXPECT_THROW(Format(u"%d", {u"text"}), EConvertError);
  EXPECT_THROW(Format(u"%s", {5}), EConvertError);
  // An integer is not accepted where %f expects a floating value.
  EXPECT_THROW(Format(u"%f", {5}), EConvertError);
  try {
    Format(u"%d", {u"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Format '%d' invalid or incompatible with argument");
  }
}

// The narrow overload takes and returns UTF-8 bytes.
TEST(Format, NarrowFormIsUtf8) { EXPECT_EQ(Format("%s=%d", {"\xC3\xA4", 3}), "\xC3\xA4=3"); }

}  // namespace
}  // namespace revurov::platform
