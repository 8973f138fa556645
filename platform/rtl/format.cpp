/*
 * Implements the runtime's Format by walking the format text once, copying plain characters and
 * expanding each "%" directive against the argument list. A running index `next` picks the
 * argument for each directive; an "n:" prefix moves it and a "*" width or precision consumes an
 * argument of its own. Integers are spelled by Digits, and floating values go through snprintf in
 * Fixed, Scientific or General, which then rewrite the output into the runtime's shape and swap in
 * the process-wide decimal and thousand separators from FormatSettings. Any malformed directive,
 * missing argument or kind mismatch throws EConvertError through Invalid.
 */
#include "platform/rtl/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov::platform {

TFormatSettings& FormatSettings() noexcept {
  // A function-local static is built on first use, and every caller shares and may change this
  // single instance.
  static TFormatSettings settings;
  return settings;
}

namespace {

[[noreturn]] void Invalid(std::u16string_view fmt) {
  // The message quotes the whole format text, not just the offending directive.
  throw EConvertError(u"Format '" + std::u16string(fmt) + u"' invalid or incompatible with argument");
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Digits(uint64_t v, unsigned base) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  // A do-while emits "0" for zero; digits are prepended so the most significant one comes first.
  do {
    out.insert(out.begin(), kDigits[v % base]);
    v /= base;
  } while (v != 0);
  return out;
}

// The bit pattern a negative value has in its declared width, as the runtime
// shows it for %u and %x.
uint64_t AsPattern(const TFormatArg& a) {
  if (a.kind() == TFormatArg::Kind::UInt) return a.AsUInt();
  const int64_t v = a.AsInt();
  // A negative value from a type of 32 bits or fewer shows its 32-bit pattern, for example -1 as
  // int gives 4294967295 or FFFFFFFF, while an int64 -1 gives all 64 bits set.
  if (v < 0 && a.IsNarrowInt()) return static_cast<uint32_t>(v);
  return static_cast<uint64_t>(v);
}

std::u16string Fixed(long double v, int prec, bool thousands) {
  if (!std::isfinite(v)) return std::isnan(v) ? u"NAN" : (v < 0 ? u"-INF" : u"INF");
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*Lf", prec, v);
  std::u16string s = Ascii(buf);
  const auto& fs = FormatSettings();
  size_t dot = s.find(u'.');
  if (dot != std::u16string::npos) s[dot] = fs.DecimalSeparator;
  if (thousands) {
    size_t start = (s[0] == u'-') ? 1 : 0;
    size_t end = dot == std::u16string::npos ? s.size() : dot;
    // Separators are inserted from the right so earlier positions stay valid, for example
    // "-1234567.00" gets one at index 5 and then at index 2, giving "-1,234,567.00".
    for (size_t pos = end; pos > start + 3; pos -= 3) s.insert(pos - 3, 1, fs.ThousandSeparator);
  }
  return s;
}

std::u16string Scientific(long double v, int prec) {
  if (!std::isfinite(v)) return std::isnan(v) ? u"NAN" : (v < 0 ? u"-INF" : u"INF");
  // Precision counts significant digits, so one digit goes before the point and prec-1 after it;
  // for example 150 with precision 2 prints "1.5E+02", which then becomes "1.5E+002".
  if (prec < 1) prec = 1;
  if (prec > 18) prec = 18;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*LE", prec - 1, v);
  std::string s(buf);
  // printf gives E+dd; the runtime shows at least three exponent digits.
  size_t e = s.find('E');
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  std::string exp = s.substr(e + 2);
  while (exp.size() < 3) exp.insert(exp.begin(), '0');
  std::u16string out = Ascii(mant + "E" + sign + exp);
  size_t dot = out.find(u'.');
  if (dot != std::u16string::npos) out[dot] = FormatSettings().DecimalSeparator;
  return out;
}

std::u16string General(long double v, int prec) {
  if (!std::isfinite(v)) return std::isnan(v) ? u"NAN" : (v < 0 ? u"-INF" : u"INF");
  // An out-of-range precision falls back to 15 significant digits instead of throwing.
  if (prec < 1 || prec > 18) prec = 15;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*LG", prec, v);
  std::string s(buf);
  size_t e = s.find('E');
  if (e != std::string::npos) {
    // E+20 -> E20, E-07 -> E-7
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(exp.begin());
    s = mant + "E" + (sign == '-' ? "-" : "") + exp;
  }
  std::u16string out = Ascii(s);
  size_t dot = out.find(u'.');
  if (dot != std::u16string::npos) out[dot] = FormatSettings().DecimalSeparator;
  return out;
}

}  // namespace

std::u16string Format(std::u16string_view fmt, std::initializer_list<TFormatArg> args) {
  std::vector<const TFormatArg*> av;
  av.reserve(args.size());
  for (const auto& a : args) av.push_back(&a);

  std::u16string out;
  size_t next = 0;
  size_t i = 0;
  const size_t n = fmt.size();

  // Reads digits or a "*"; a star takes the next argument, which must be signed, and advances
  // `next` past it. The cap stops accumulation before int overflows.
  auto read_number = [&](int& value, bool allow_star) -> bool {
    if (allow_star && i < n && fmt[i] == u'*') {
      ++i;
      if (next >= av.size() || av[next]->kind() != TFormatArg::Kind::Int) Invalid(fmt);
      value = static_cast<int>(av[next++]->AsInt());
      return true;
    }
    bool any = false;
    value = 0;
    while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
      if (value > 100000) Invalid(fmt);
      value = value * 10 + (fmt[i] - u'0');
      ++i;
      any = true;
    }
    return any;
  };

  while (i < n) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= n) Invalid(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    bool left = false;
    int width = -1;
    int prec = -1;
    int num = 0;
    // index, flag, width
    size_t save = i;
    if (read_number(num, false) && i < n && fmt[i] == u':') {
      // The index moves `next`, so later directives continue after it, for example "%1:s %s" with
      // a, b, c gives "b c".
      next = static_cast<size_t>(num);
      ++i;
    } else {
      i = save;
    }
    if (i < n && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    if (read_number(num, true)) width = num;
    if (i < n && fmt[i] == u'.') {
      ++i;
      // A "." with no digits means precision 0.
      if (read_number(num, true)) prec = num; else prec = 0;
    }
    if (i >= n) Invalid(fmt);
    const char16_t type = AsciiUpper(fmt[i++]);
    if (next >= av.size()) Invalid(fmt);
    const TFormatArg& a = *av[next++];
    const bool is_int = a.kind() == TFormatArg::Kind::Int || a.kind() == TFormatArg::Kind::UInt;
    std::u16string piece;
    switch (type) {
      case u'D': {
        if (!is_int) Invalid(fmt);
        bool neg = a.kind() == TFormatArg::Kind::Int && a.AsInt() < 0;
        // Negation is done in unsigned arithmetic so the most negative int64 still gets its
        // correct magnitude.
        uint64_t mag = a.kind() == TFormatArg::Kind::UInt
                           ? a.AsUInt()
                           : (neg ? 0 - static_cast<uint64_t>(a.AsInt()) : static_cast<uint64_t>(a.AsInt()));
        piece = Digits(mag, 10);
        // Precision pads with zeros before the sign is added, for example -5 with "%.3d" gives
        // "-005".
        if (prec > 0 && piece.size() < static_cast<size_t>(prec)) piece.insert(0, prec - piece.size(), u'0');
        if (neg) piece.insert(piece.begin(), u'-');
        break;
      }
      case u'U':
      case u'X': {
        if (!is_int) Invalid(fmt);
        piece = Digits(AsPattern(a), type == u'U' ? 10 : 16);
        if (prec > 0 && piece.size() < static_cast<size_t>(prec)) piece.insert(0, prec - piece.size(), u'0');
        break;
      }
      case u'E':
        if (a.kind() != TFormatArg::Kind::Float) Invalid(fmt);
        piece = Scientific(a.AsFloat(), prec < 0 ? 15 : prec);
        break;
      case u'F':
      case u'N':
        if (a.kind() != TFormatArg::Kind::Float) Invalid(fmt);
        piece = Fixed(a.AsFloat(), prec < 0 ? 2 : (prec > 18 ? 18 : prec), type == u'N');
        break;
      case u'G':
        if (a.kind() != TFormatArg::Kind::Float) Invalid(fmt);
        piece = General(a.AsFloat(), prec < 0 ? 15 : prec);
        break;
      case u'P':
        if (a.kind() != TFormatArg::Kind::Ptr) Invalid(fmt);
        piece = Digits(reinterpret_cast<uintptr_t>(a.AsPtr()), 16);
        // Pointers are always zero-padded to 16 hex digits.
        piece.insert(0, 16 - piece.size(), u'0');
        break;
      case u'S':
        if (a.kind() == TFormatArg::Kind::Str16) piece = std::u16string(a.AsStr16());
        else if (a.kind() == TFormatArg::Kind::Str8) piece = Utf8ToUtf16(a.AsStr8());
        else Invalid(fmt);
        if (prec >= 0 && piece.size() > static_cast<size_t>(prec)) piece.resize(static_cast<size_t>(prec));
        break;
      default:
        Invalid(fmt);
    }
    // A width of zero or below, including a negative one taken from "*", adds no padding.
    if (width > 0 && piece.size() < static_cast<size_t>(width)) {
      const size_t pad = static_cast<size_t>(width) - piece.size();
      if (left) piece.append(pad, u' ');
      else piece.insert(0, pad, u' ');
    }
    out += piece;
  }
  return out;
}

// The 8-bit form converts only the format text to UTF-16; 8-bit string arguments are converted
// when a %s reads them, and the result is converted back to UTF-8.
std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  return Utf16ToUtf8(Format(std::u16string_view(Utf8ToUtf16(fmt)), args));
}

}  // namespace revurov::platform
