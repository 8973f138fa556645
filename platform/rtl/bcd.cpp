/*
 * Converts the packed-decimal record to and from text and to and from a 64-bit currency integer,
 * which is the value times 10^4, and orders two records by value. Digit 0 is the most significant,
 * and the scale counts the digits after the separator. Parsing checks every character first, then
 * drops leading zeros and the sign, packs the digits and derives precision and scale from where
 * the separator stood. Comparison reduces both records to their significant digits, so equal
 * values of different precision or scale compare equal.
 */
#include "platform/rtl/bcd.h"

#include <cmath>
#include <cstring>

namespace revurov::platform {

TBcd BcdZero() noexcept {
  TBcd b;
  b.Precision = 8;
  b.SignSpecialPlaces = 2;
  return b;
}

bool BcdEquals(const TBcd& a, const TBcd& b) noexcept {
  // Equal values stored with a different precision or scale are unequal here; BcdCompare compares
  // by value.
  return a.Precision == b.Precision && a.SignSpecialPlaces == b.SignSpecialPlaces &&
         std::memcmp(a.Fraction, b.Fraction, sizeof a.Fraction) == 0;
}

std::u16string BcdToStr(const TBcd& aBcd, char16_t aSeparator) {
  const int p = aBcd.Precision, s = BcdScale(aBcd);
  // A scale above the precision would put the separator before the first
  // stored digit; the record comes off the wire, so it is refused.
  if (p == 0 || p > kMaxBcdDigits || s > p) throw EBcdOverflowException(u"BCD overflow");
  std::u16string out;
  out.reserve(size_t(p) + 2);
  for (int i = 0; i < p; ++i) {
    // Example: precision 4, scale 2 and digits 0 0 5 0 give "0.50", with the leading 0 coming from
    // the next line, and the trimming below makes it "0.5".
    if (i == p - s) {
      if (out.empty()) out.push_back(u'0');
      out.push_back(aSeparator);
    }
    const int d = BcdDigit(aBcd, i);
    if (d == 0 && out.empty()) continue;
    out.push_back(char16_t(u'0' + d));
  }
  // Trailing fraction zeros, and then a bare separator, are dropped only when the value has both
  // integer and fraction positions, so "12.00" becomes "12".
  if (p - s > 0 && p - s < p) {
    while (out.size() > 1 && out.back() == u'0') out.pop_back();
    if (!out.empty() && out.back() == aSeparator) out.pop_back();
  }
  if (out.empty()) out.assign(1, u'0');
  if (BcdIsNegative(aBcd)) out.insert(out.begin(), u'-');
  const char16_t zeroPoint[] = {u'0', aSeparator, u'0', 0};
  const std::u16string_view v = out;
  if (v == u"-0" || v == zeroPoint || (v.size() == 4 && v[0] == u'-' && v.substr(1) == zeroPoint))
    return std::u16string(1, u'0');
  return out;
}

bool TryStrToBcd(std::u16string_view aText, TBcd& aBcd, char16_t aSeparator) noexcept {
  if (aText.empty() || aText == u"0") {
    aBcd = BcdZero();
    return true;
  }
  // Only a leading sign and one separator: a sign or a second separator
  // further on would otherwise be packed as a digit nibble.
  int separators = 0;
  bool anyDigit = false;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    if (c == aSeparator) {
      if (++separators > 1) return false;
    } else if (c == u'-') {
      if (i != 0) return false;
    } else if (c >= u'0' && c <= u'9') {
      anyDigit = true;
    } else {
      return false;
    }
  }
  if (!anyDigit) return false;
  const size_t sep = aText.find(aSeparator);
  // p is the separator's 1-based position, or 0 without one. Each skipped leading character lowers
  // it, so it stays the separator's position within rest.
  int p = sep == std::u16string_view::npos ? 0 : int(sep) + 1;
  size_t i = 0;
  auto skip = [&] {
    ++i;
    if (p > 0) --p;
  };
  while (i < aText.size() && aText[i] == u'0') skip();
  bool negative = false;
  if (i < aText.size() && aText[i] == u'-') {
    negative = true;
    skip();
    // Example "-0.25": p starts at 3, and the sign and the zero bring it to 1. rest is then ".25"
    // and e is 3, which gives precision 2 and scale 3 - 1 = 2.
    if (i < aText.size() && aText[i] == u'0') skip();
  }
  std::u16string_view rest = aText.substr(i);
  if (rest.find_first_of(u"0123456789") == std::u16string_view::npos) {
    // Only zeros, all of them skipped: "-0", "0.", "00".
    aBcd = BcdZero();
    return true;
  }
  int e = int(rest.size());
  // Longer text is cut to its first 64 characters, which drops the last fraction digits without
  // rounding. This needs a separator among those 64 characters; otherwise the value cannot fit.
  if (e > kMaxBcdDigits) {
    if (p < 1 || p > kMaxBcdDigits) return false;
    e = kMaxBcdDigits;
  }
  TBcd b;
  int k = 0;
  for (int j = 0; j < e; ++j)
    if (rest[size_t(j)] != aSeparator) SetBcdDigit(b, k++, rest[size_t(j)] - u'0');
  if (p > 0) {
    b.Precision = uint8_t(e - 1);
    b.SignSpecialPlaces = uint8_t(e - p);
  } else {
    b.Precision = uint8_t(e);
  }
  if (negative) b.SignSpecialPlaces |= kBcdNegative;
  aBcd = b;
  return true;
}

bool BcdToCurr(const TBcd& aBcd, int64_t& aCurrency) noexcept {
  const int p = aBcd.Precision;
  if (p == 0 || p > kMaxBcdDigits) return false;
  long double v = 0;
  for (int i = 0; i < p; ++i) v = v * 10 + BcdDigit(aBcd, i);
  if (BcdIsNegative(aBcd)) v = -v;
  // Example: digits 1234567 with scale 6 give v = 1234567 and shift -2. That is 12345.67, which
  // rounds to 12346.
  const int shift = 4 - BcdScale(aBcd);
  // Dividing keeps 10^k exact where multiplying by 10^-k would not be.
  if (shift >= 0)
    v *= std::pow(10.0L, shift);
  else
    v /= std::pow(10.0L, -shift);
  const long double r = std::nearbyintl(v);  // ties to even in the default mode
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) return false;
  aCurrency = static_cast<int64_t>(r);
  return true;
}

TBcd CurrToBcd(int64_t aCurrency) noexcept {
  TBcd b;
  b.Precision = 32;
  b.SignSpecialPlaces = 4;
  uint64_t m = aCurrency < 0 ? 0 - static_cast<uint64_t>(aCurrency) : static_cast<uint64_t>(aCurrency);
  // Digits fill from index 31 backwards. The magnitude has at most 19 digits, so the leading
  // positions stay 0.
  for (int i = 31; i >= 0 && m != 0; --i, m /= 10) SetBcdDigit(b, i, int(m % 10));
  if (aCurrency < 0) b.SignSpecialPlaces |= kBcdNegative;
  return b;
}

namespace {

// The significant digits: integer part without leading zeros, fraction
// without trailing zeros.
void Significant(const TBcd& b, std::string& whole, std::string& frac) {
  // Precision and scale are clamped, to 64 and to the precision, so an invalid record never reads
  // past the 64 nibbles.
  const int p = b.Precision > kMaxBcdDigits ? kMaxBcdDigits : b.Precision;
  const int s = BcdScale(b) > p ? p : BcdScale(b);
  for (int i = 0; i < p - s; ++i) {
    const int d = BcdDigit(b, i);
    if (d != 0 || !whole.empty()) whole.push_back(char('0' + d));
  }
  for (int i = p - s; i < p; ++i) frac.push_back(char('0' + BcdDigit(b, i)));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
}

int CompareMagnitude(const std::string& wa, const std::string& fa, const std::string& wb,
                     const std::string& fb) {
  // Without leading zeros, a longer integer part is larger. Equal lengths compare as text.
  // Fractions without trailing zeros compare left-aligned: "5" (0.5) ranks above "25" (0.25).
  if (wa.size() != wb.size()) return wa.size() < wb.size() ? -1 : 1;
  if (int c = wa.compare(wb)) return c < 0 ? -1 : 1;
  if (int c = fa.compare(fb)) return c < 0 ? -1 : 1;
  return 0;
}

}  // namespace

int BcdCompare(const TBcd& a, const TBcd& b) noexcept {
  std::string wa, fa, wb, fb;
  Significant(a, wa, fa);
  Significant(b, wb, fb);
  const bool za = wa.empty() && fa.empty(), zb = wb.empty() && fb.empty();
  const int sa = za ? 0 : (BcdIsNegative(a) ? -1 : 1);
  const int sb = zb ? 0 : (BcdIsNegative(b) ? -1 : 1);
  // A zero of either sign gets sign 0, so negative zero equals zero before any magnitudes are
  // compared.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int m = CompareMagnitude(wa, fa, wb, fb);
  return sa < 0 ? -m : m;
}

}  // namespace revurov::platform
