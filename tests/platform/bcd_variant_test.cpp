/*
 * Checks that a variant made from a BCD value converts through its text and currency forms, and
 * which of these conversions raise.
 */
#include <gtest/gtest.h>

#include "platform/rtl/bcd.h"
#include "platform/rtl/variant.h"

namespace revurov::platform {
namespace {

// Parses with '.' as the separator. A failed parse is reported, but the default TBcd is still
// returned.
TBcd Bcd(std::u16string_view text) {
  TBcd b;
  EXPECT_TRUE(TryStrToBcd(text, b, u'.'));
  return b;
}

TEST(BcdVariant, ConvertsThroughItsTextAndCurrency) {
  const TnxVariant v = TnxVariant::FromBcd(Bcd(u"-12.345"));
  EXPECT_EQ(v.VarType(), varFMTBcd);
  EXPECT_EQ(v.AsString(), u"-12.345");
  EXPECT_DOUBLE_EQ(v.AsDouble(), -12.345);
  EXPECT_EQ(v.AsInt64(), -12);
  // Currency keeps four decimal places, so -12.345 becomes -123450.
  EXPECT_EQ(v.AsCurrency(), -123450);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(v == TnxVariant::FromBcd(Bcd(u"-12.345")));
  EXPECT_FALSE(v == TnxVariant::FromBcd(Bcd(u"-12.3450")));  // another precision
  EXPECT_THROW(TnxVariant::FromBcd(Bcd(std::u16string(30, u'9'))).AsCurrency(), EVariantTypeCastError);
  EXPECT_THROW(TnxVariant::FromBcd(Bcd(std::u16string(30, u'9'))).AsInt64(), EVariantTypeCastError);
  EXPECT_THROW(TnxVariant::FromBcd(TBcd{}).AsString(), EBcdOverflowException);
}

}  // namespace
}  // namespace revurov::platform
