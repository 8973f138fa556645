/*
 * Tests TVarRec, a tagged value whose constructors pick its kind from the C++ type passed in.
 * ToVariant turns it into a platform variant of the matching kind, and TVarRecArray keeps a list
 * of such values.
 */
#include "client/dataset_base/typed_value.h"

#include <gtest/gtest.h>

namespace revurov {
namespace {

using platform::TnxVariant;

TEST(TypedValue, TheCppTypeGivesTheKind) {
  struct Case {
    TVarRec value;
    TVarRecKind kind;
  };
  // int16_t and uint16_t give vtInteger, while uint32_t gives vtInt64. Both double and long double
  // give vtExtended.
  const int16_t small = 3;
  const uint16_t word = 3;
  const uint32_t longWord = 3;
  const Case cases[] = {
      {5, vtInteger},
      {int64_t{5}, vtInt64},
      {small, vtInteger},
      {word, vtInteger},
      {longWord, vtInt64},
      {true, vtBoolean},
      {1.5, vtExtended},
      {1.5L, vtExtended},
      {'c', vtChar},
      {u'c', vtWideChar},
      {"abc", vtAnsiString},
      {std::string("abc"), vtAnsiString},
      {u"abc", vtUnicodeString},
      {std::u16string(u"abc"), vtUnicodeString},
      {TnxVariant::FromInteger(1), vtVariant},
      {nullptr, vtPointer},
      {TVarRec::Currency(10000), vtCurrency},
      {TVarRec::ShortString("abc"), vtString},
      {TVarRec::WideString(u"abc"), vtWideString},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.VType(), c.kind);
}

TEST(TypedValue, ConvertsToAVariantOfItsOwnKind) {
  EXPECT_EQ(TVarRec(5).ToVariant().VarType(), platform::varInteger);
  EXPECT_EQ(TVarRec(int64_t{5}).ToVariant().VarType(), platform::varInt64);
  EXPECT_EQ(TVarRec("\xE4").ToVariant().AsString(), u"\u00E4");  // the thread's ANSI code page
  EXPECT_EQ(TVarRec(TVarRec::Currency(12345)).ToVariant().AsCurrency(), 12345);
  EXPECT_TRUE(TVarRec(nullptr).ToVariant().IsNull());
  int object = 0;
  // A pointer tagged vtObject has no variant form, so the conversion throws.
  EXPECT_THROW(TVarRec::Pointer(vtObject, &object).ToVariant(), platform::EVariantTypeCastError);
  // Short strings are cut to 255 characters.
  EXPECT_EQ(TVarRec::ShortString(std::string(300, 'x')).Ansi().size(), 255u);
}

TEST(TypedValue, ArraysKeepTheirValues) {
  // Brace initialisation builds each element with the same constructors the kind test uses.
  const TVarRecArray values{5, int64_t{6}, u"seven"};
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].Ordinal(), 5);
  EXPECT_EQ(values[1].VType(), vtInt64);
  EXPECT_EQ(values[2].Wide(), u"seven");
}

}  // namespace
}  // namespace revurov
