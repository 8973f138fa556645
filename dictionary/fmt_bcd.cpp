/*
 * Converts packed-decimal (BCD) values to and from text, doubles, currency and variants, mostly by
 * delegating to the platform runtime. It also moves digits between precisions and scales,
 * reporting which end lost non-zero digits. The routine variables start out pointing at this
 * file's implementations, and nxFmtBcdStartup assigns the same ones again. Text parsing and
 * printing use the global decimal separator from the format settings unless a separator is passed.
 * nxBcdRescale is the core that the checked, currency and buffer conversions build on.
 */
#include "dictionary/fmt_bcd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::BcdDigit;
using platform::SetBcdDigit;
using platform::TnxVariant;

namespace {

// Raised for refused target shapes, too-small buffers, lost digits that are not allowed, and
// currency outside the field's range.
[[noreturn]] void Overflow() { throw EnxBcdOverflow(nxeOutOfRange, u"BCD overflow"); }

char16_t GlobalSeparator() { return platform::FormatSettings().DecimalSeparator; }

// Goes through text: the BCD is printed with the global separator, that separator is replaced by
// '.', and strtod parses the result. With ',' as the separator, for example, "12,5" becomes "12.5"
// and then 12.5.
double BcdToDoubleImpl(const TBcd& aBcd) {
  std::string text = platform::Utf16ToUtf8(nxBcdToStr(aBcd));
  const char sep = static_cast<char>(GlobalSeparator());
  for (char& c : text)
    if (c == sep) c = '.';
  return std::strtod(text.c_str(), nullptr);
}

int BcdCompareImpl(const TBcd& a, const TBcd& b) { return platform::BcdCompare(a, b); }

bool TryStrToBcdSepImpl(std::u16string_view aText, TBcd& aBcd, char16_t aSeparator) {
  return platform::TryStrToBcd(aText, aBcd, aSeparator);
}

bool TryStrToBcdImpl(std::u16string_view aText, TBcd& aBcd) { return platform::TryStrToBcd(aText, aBcd, GlobalSeparator()); }

TBcd StrToBcdSepImpl(std::u16string_view aText, char16_t aSeparator) {
  TBcd b;
  if (!platform::TryStrToBcd(aText, b, aSeparator))
    throw platform::EBcdException(platform::Format(u"%s is not a valid BCD value", {aText}));
  return b;
}

TBcd StrToBcdImpl(std::u16string_view aText) { return StrToBcdSepImpl(aText, GlobalSeparator()); }

// The runtime's general format of 15 significant digits: a value that
// needs an exponent there ("1E20") is no BCD text.
TBcd DoubleToBcdImpl(double aValue) { return StrToBcdImpl(nxFloatToStr(aValue, platform::FormatSettings())); }

bool BcdToCurrImpl(const TBcd& aBcd, int64_t& aCurrency) { return platform::BcdToCurr(aBcd, aCurrency); }

}  // namespace

double (*nxBcdToDouble)(const TBcd&) = &BcdToDoubleImpl;
int (*nxBcdCompare)(const TBcd&, const TBcd&) = &BcdCompareImpl;
TBcd (*nxStrToBcd)(std::u16string_view) = &StrToBcdImpl;
TBcd (*nxStrToBcdSep)(std::u16string_view, char16_t) = &StrToBcdSepImpl;
TBcd (*nxDoubleToBcd)(double) = &DoubleToBcdImpl;
bool (*nxTryStrToBcd)(std::u16string_view, TBcd&) = &TryStrToBcdImpl;
bool (*nxTryStrToBcdSep)(std::u16string_view, TBcd&, char16_t) = &TryStrToBcdSepImpl;
bool (*nxBcdToCurr)(const TBcd&, int64_t&) = &BcdToCurrImpl;

// Digit i of the source (0 is the most significant) lands at i + shift, where shift is the
// target's integer digits minus the source's. For 123.45 (precision 5, scale 2) into precision 4,
// scale 1: shift is 3 - 3 = 0, so 1,2,3,4 land and the 5 at index 4 sets truncation. Into
// precision 3, scale 1: shift is -1, so the leading 1 at index -1 sets overflow.
uint8_t nxBcdRescale(const TBcd& aSource, TBcd& aTarget, uint16_t aPrecision, uint16_t aScale) {
  const int sp = aSource.Precision, ss = platform::BcdScale(aSource);
  if (aPrecision == 0 || aPrecision > platform::kMaxBcdDigits || aScale > aPrecision || aScale > 63 ||
      sp > platform::kMaxBcdDigits)
    Overflow();
  TBcd t;
  t.Precision = static_cast<uint8_t>(aPrecision);
  // Keeps the source's sign and special bits and replaces only the scale bits with aScale.
  t.SignSpecialPlaces = static_cast<uint8_t>((aSource.SignSpecialPlaces & ~platform::kBcdScaleMask) | aScale);
  const int shift = (aPrecision - aScale) - (sp - ss);
  uint8_t loss = 0;
  for (int i = 0; i < sp; ++i) {
    const int d = BcdDigit(aSource, i), at = i + shift;
    if (at < 0) {
      if (d != 0) loss |= nxBcdLossOverflow;
    } else if (at >= aPrecision) {
      if (d != 0) loss |= nxBcdLossTruncation;
    } else {
      SetBcdDigit(t, at, d);
    }
  }
  // aTarget is written even when digits were lost; the returned bits let the caller decide.
  aTarget = t;
  return loss;
}

void nxBcdRescaleChecked(const TBcd& aSource, uint16_t aPrecision, uint16_t aScale, TBcd& aTarget,
                         uint8_t aAllowedLoss) {
  // Any loss bit outside aAllowedLoss raises. Passing nxBcdLossTruncation, for example, allows
  // cutting low digits but not dropping high ones.
  if (nxBcdRescale(aSource, aTarget, aPrecision, aScale) & ~aAllowedLoss) Overflow();
}

uint8_t nxCurrToBcd(TBcd& aTarget, uint16_t aPrecision, uint16_t aScale, int64_t aValue) {
  return nxBcdRescale(platform::CurrToBcd(aValue), aTarget, aPrecision, aScale);
}

void nxCurrToBcdChecked(uint16_t aPrecision, uint16_t aScale, uint8_t aAllowedLoss, TBcd& aTarget, int64_t aValue) {
  if (nxCurrToBcd(aTarget, aPrecision, aScale, aValue) & ~aAllowedLoss) Overflow();
}

// The value is 0.d1...dn x 10^e. Precision is n - e when e is negative, n when e is at most n, and
// e otherwise; the scale is n - e when e < n. For example, "125" with e 1 is 1.25 (precision 3,
// scale 2), and "5" with e -2 is 0.005 (precision 3, scale 3, digit 5 at index 2).
void nxFloatRecToBcd(const TFloatRec& aFloatRec, TBcd& aTarget) {
  const int n = static_cast<int>(aFloatRec.Digits.size()), e = aFloatRec.Exponent;
  TBcd t;
  // Zero has no digits and becomes the runtime's zero; Negative is not consulted.
  if (n == 0) {
    aTarget = platform::BcdZero();
    return;
  }
  const int precision = e < 0 ? n - e : (e <= n ? n : e);
  if (precision > platform::kMaxBcdDigits) Overflow();
  int at = e < 0 ? -e : 0;  // leading zero digits after the point
  for (char c : aFloatRec.Digits) {
    // A non-digit character raises before aTarget is assigned, so the target keeps its old value.
    if (c < '0' || c > '9') Overflow();
    SetBcdDigit(t, at++, c - '0');
  }
  t.Precision = static_cast<uint8_t>(precision);
  t.SignSpecialPlaces = static_cast<uint8_t>(e < n ? n - e : 0);
  if (aFloatRec.Negative) t.SignSpecialPlaces |= platform::kBcdNegative;
  aTarget = t;
}

void nxBcdToVariant(const TBcd& aBcd, TnxVariant& aValue) { aValue = TnxVariant::FromBcd(aBcd); }

void nxVariantToBcd(const TnxVariant& aValue, TBcd& aBcd) {
  using namespace platform;
  switch (aValue.VarType()) {
    case varFMTBcd: aBcd = aValue.BcdValue(); return;
    case varEmpty: aBcd = BcdZero(); return;
    case varCurrency: aBcd = CurrToBcd(aValue.AsCurrency()); return;
    // Floating-point values and dates go through DoubleToBcdImpl's 15-digit text, so a value
    // printed with an exponent raises.
    case varSingle: case varDouble: case varDate: aBcd = nxDoubleToBcd(aValue.AsDouble()); return;
    // True becomes -1 and False becomes 0. The text has no separator, so '.' is passed instead of
    // the global one.
    case varBoolean: aBcd = nxStrToBcdSep(aValue.AsBoolean() ? u"-1" : u"0", u'.'); return;
    // Strings are parsed with the global separator: "1,5" parses only where ',' is the decimal
    // separator.
    case varOleStr: case varUString: case varString: aBcd = nxStrToBcd(aValue.AsString()); return;
    default:
      if (aValue.IsOrdinal()) {
        // Integer types print without a fractional part, so '.' is passed regardless of the format
        // settings.
        aBcd = nxStrToBcdSep(aValue.AsString(), u'.');
        return;
      }
      // Null and any other non-ordinal type raise the runtime's variant type-cast error.
      throw EVariantTypeCastError(u"Variante des Typs (" + std::u16string(aValue.IsNull() ? u"Null" : u"Unknown") +
                                  u") konnte nicht in Typ (FMTBcdVariantType) konvertiert werden");
  }
}

// Buffer layout: a precision byte, the sign/special/scale byte, then the digits at two per byte.
// The minimum size is (precision + 1) / 2 + 2, for example 11 bytes for precision 18. Only cutting
// low digits is allowed; losing high digits raises.
void nxVariantToFmtBcdBuffer(const TnxVariant& aValue, uint16_t aPrecision, uint16_t aScale, void* aBuffer,
                             int32_t aLength) {
  if (aLength < (aPrecision + 1) / 2 + 2) Overflow();
  TBcd source, target;
  nxVariantToBcd(aValue, source);
  nxBcdRescaleChecked(source, aPrecision, aScale, target, nxBcdLossTruncation);
  auto* out = static_cast<uint8_t*>(aBuffer);
  // At most 34 bytes are written: the two header bytes and up to 32 digit bytes. Anything beyond
  // that in a larger buffer is left as it is.
  const int32_t length = aLength < 34 ? aLength : 34;
  out[0] = target.Precision;
  out[1] = target.SignSpecialPlaces;
  std::memcpy(out + 2, target.Fraction, size_t(length - 2));
}

int64_t nxVariantToBcdCurr(const TnxVariant& aValue, int32_t aPrecision, int32_t aDecimals) {
  static constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000};
  int64_t c = aValue.AsCurrency();
  // Cuts the digits after aDecimals toward zero. With 2 decimals, c -= c % 100 turns 12.3456
  // (123456) into 12.34 (123400), and -123456 into -123400. Values of aDecimals outside 0..3 cut
  // nothing.
  if (aDecimals >= 0 && aDecimals <= 3) c -= c % kPow10[4 - aDecimals];
  const int32_t n = aPrecision - aDecimals;
  if (n <= 0) Overflow();
  // For n below 15 the limit is 10^(n+4) in scaled units, and only the whole part is measured.
  // With precision 5 and 2 decimals, n is 3 and the limit is 10^7: 999.99 (whole 999, 9990000)
  // passes, while 1000 (10000000) raises.
  if (n < 15) {
    // An integer part of exactly 10^n has n + 1 digits: refused as well.
    int64_t limit = 1;
    for (int32_t i = 0; i < n + 4; ++i) limit *= 10;
    const int64_t whole = c / 10000;
    const int64_t magnitude = (whole < 0 ? -whole : whole) * 10000;
    if (magnitude >= limit) Overflow();
  } else if (std::fabs(static_cast<long double>(c)) > 9223372036854775807.0L) {
    Overflow();
  }
  return c;
}

// Prints with the same global separator that BcdToDoubleImpl replaces and the parsers expect.
std::u16string nxBcdToStr(const TBcd& aBcd) { return platform::BcdToStr(aBcd, GlobalSeparator()); }

void TFMTBcdVariantTypeFix::UnaryOp(TnxVariant& Right, TVarOp Operator) {
  if (Operator != opNegate || Right.VarType() != platform::varFMTBcd)
    throw platform::EVariantInvalidOpError(u"Ung\u00FCltige Variant-Operation");
  TBcd b = Right.BcdValue();
  b.SignSpecialPlaces ^= platform::kBcdNegative;
  Right = TnxVariant::FromBcd(b);
}

void nxFmtBcdStartup() {
  // Assigns the same routines the variables hold from static initialisation, so start-up restores
  // them if anything replaced them in between.
  nxBcdToDouble = &BcdToDoubleImpl;
  nxBcdCompare = &BcdCompareImpl;
  nxStrToBcd = &StrToBcdImpl;
  nxStrToBcdSep = &StrToBcdSepImpl;
  nxDoubleToBcd = &DoubleToBcdImpl;
  nxTryStrToBcd = &TryStrToBcdImpl;
  nxTryStrToBcdSep = &TryStrToBcdSepImpl;
  nxBcdToCurr = &BcdToCurrImpl;
  TBcd check;
  // Converts a fixed currency value to 32 digits with 4 decimals and allows no loss, so a runtime
  // whose currency conversion loses a digit raises EnxBcdOverflow at start-up.
  nxCurrToBcdChecked(32, 4, 0, check, -10000);
}

void nxFmtBcdShutdown() {}

}  // namespace revurov
