/*
 * Implements Windows-style text services over ICU: code page conversion, locale string mapping,
 * folding, comparison and an owned collator object. Every entry point reports failure by returning
 * 0 (or null) after storing an errno-style code through Fail. Each thread keeps its own caches: up
 * to six configured converters, up to eight collators keyed by ICU locale name and compare flags,
 * and transliterators that stay open for the thread's life. Default LCIDs resolve to the user's
 * locale name at each call, and LCMapStringA round-trips through UTF-16 in the locale's ANSI code
 * page around the same MapString that LCMapStringW uses.
 */
#include "platform/nls.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.h"
#include "platform/locale.h"
#include "platform/locale_text.h"
#include "platform/os_error.h"

namespace revurov::platform {

namespace {

// Returns 0 so that callers can write `return Fail(code);` and give the failure value and the OS
// error in one step.
int Fail(int error) {
  SetLastOSError(static_cast<uint32_t>(error));
  return 0;
}

// Lets char16_t buffers be passed to ICU's C API, which takes UChar.
const UChar* U(const char16_t* p) { return reinterpret_cast<const UChar*>(p); }
UChar* U(char16_t* p) { return reinterpret_cast<UChar*>(p); }

// ---- converters ----

enum ConverterMode : uint8_t { kSubstitute = 0, kStrict = 1, kNoBestFit = 2 };

// One converter configured for a code page and a mode, where mode holds the ConverterMode bits
// (kStrict and kNoBestFit may be combined).
struct CachedConverter {
  uint32_t code_page = 0;
  uint8_t mode = 0;
  // Lets a size-only query skip the conversion and answer from the input length.
  bool single_byte = false;  // one byte per character both ways
  UConverter* conv = nullptr;
};

// ICU converters keep conversion state, so each thread has its own few,
// most recently used first. The cache is trivially constructed so that the
// hit path costs no thread-local initialisation check; a closer object is
// set up with the first converter a thread opens.
struct ThreadConverters {
  // Filled entries are contiguous from index 0; the most recently hit one is at index 0.
  std::array<CachedConverter, 6> entries;
};
constinit thread_local ThreadConverters tlsConverters{};

// Closes every cached converter when the thread exits; only constructed once the thread opens its
// first converter.
struct ThreadConvertersCloser {
  ~ThreadConvertersCloser() {
    for (auto& e : tlsConverters.entries) {
      if (e.conv) ucnv_close(e.conv);
      e.conv = nullptr;
    }
  }
};

// The UTF converters are never treated as single-byte and keep their own substitute character.
bool IsUnicode(const UConverter* conv) {
  const UConverterType type = ucnv_getType(conv);
  return type == UCNV_UTF8 || type == UCNV_UTF7 || type == UCNV_CESU8;
}

// Returns a converter configured for mode, or null; on any configuration failure it closes the
// converter, so no half-configured converter is cached.
UConverter* NlsOpenConverter(uint32_t code_page, uint8_t mode) {
  UConverter* conv = OpenCodePageConverter(code_page);
  if (!conv) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  bool set = true;
  if (mode & kStrict) {
    // Invalid bytes then stop the to-Unicode conversion with an error, which ConversionFailure
    // turns into EILSEQ.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    set = SetStrictFromUnicode(conv);
  } else {
    if (!IsUnicode(conv)) {
      // The platform's default character; the UTF converters keep U+FFFD.
      static const UChar question = u'?';
      ucnv_setSubstString(conv, &question, 1, &err);
    }
    // Every unmappable character is substituted, ignorable ones too, so
    // that a single-byte length query is one byte per character.
    set = SetSubstitutingFromUnicode(conv);
  }
  // Best-fit (fallback) mappings stay on unless kNoBestFit is set.
  ucnv_setFallback(conv, (mode & kNoBestFit) == 0);
  if (U_FAILURE(err) || !set) {
    ucnv_close(conv);
    return nullptr;
  }
  return conv;
}

// Index 0 was already checked by Converter, so the search starts at 1 and stops at the first empty
// slot. A hit is swapped to the front; a miss opens a new converter, closes the one in the last
// slot if filled, shifts the rest down and puts the new one at 0. When opening fails the cache is
// left unchanged.
CachedConverter* OpenCachedConverter(uint32_t code_page, uint8_t mode) {
  auto& entries = tlsConverters.entries;
  for (size_t i = 1; i < entries.size() && entries[i].conv; ++i) {
    if (entries[i].code_page == code_page && entries[i].mode == mode) {
      std::swap(entries[0], entries[i]);
      return &entries[0];
    }
  }
  // Constructed before the first converter is stored, so that converter is closed at thread exit
  // too.
  thread_local ThreadConvertersCloser tlsCloser;
  (void)tlsCloser;
  UConverter* conv = NlsOpenConverter(code_page, mode);
  if (!conv) return nullptr;
  if (entries.back().conv) ucnv_close(entries.back().conv);
  for (size_t i = entries.size() - 1; i > 0; --i) entries[i] = entries[i - 1];
  entries[0] = {code_page, mode, !IsUnicode(conv) && ucnv_getMinCharSize(conv) == 1 && ucnv_getMaxCharSize(conv) == 1,
                conv};
  return &entries[0];
}

// The hit on the most recent converter is inlined into every conversion.
inline CachedConverter* Converter(uint32_t code_page, uint8_t mode) {
  // Pseudo code pages are resolved first so the cache is keyed by the real number; CP_THREAD_ACP
  // therefore follows the thread locale.
  if (code_page <= CP_THREAD_ACP) code_page = ResolveCodePage(code_page);
  CachedConverter& first = tlsConverters.entries[0];
  if (first.conv && first.code_page == code_page && first.mode == mode) [[likely]]
    return &first;
  return OpenCachedConverter(code_page, mode);
}

// dst_len 0 is a size query and allows a null dst; src_len -1 means zero-terminated, and a zero
// length is rejected.
bool BadBuffers(const void* src, int src_len, const void* dst, int dst_len) {
  return !src || src_len == 0 || src_len < -1 || dst_len < 0 || (dst_len > 0 && !dst);
}

// ICU buffer overflow becomes ENOBUFS, bad or truncated input EILSEQ, anything else EINVAL.
int ConversionFailure(UErrorCode err) {
  if (err == U_BUFFER_OVERFLOW_ERROR) return Fail(ENOBUFS);
  if (err == U_INVALID_CHAR_FOUND || err == U_ILLEGAL_CHAR_FOUND || err == U_TRUNCATED_CHAR_FOUND)
    return Fail(EILSEQ);
  return Fail(EINVAL);
}

// Characters a single-byte code page turns a UTF-16 text into: a surrogate
// pair is one character, and so is a lone surrogate (it is substituted).
int CodePointCount(const char16_t* s, int n) {
  // Most texts hold no surrogate at all, which one pass without carried
  // state shows; for short texts the pair count's tail loop cost more.
  uint16_t surrogates = 0;
  // The mask 0xF800 matches every unit from U+D800 to U+DFFF, high and low surrogates alike.
  for (int i = 0; i < n; ++i) surrogates |= static_cast<uint16_t>((s[i] & 0xF800) == 0xD800);
  if (!surrogates) return n;
  // Pairs cannot overlap (no unit is both high and low), so a branch-free
  // count is exact; 16-bit partial sums let the compiler use 8 lanes.
  int pairs = 0;
  // Blocks stop at 0xFFFF pairs so the 16-bit block sum cannot wrap; end stays at n - 1 so s[i +
  // 1] is in range. Example: a, U+D83D, U+DE00, b gives n = 4, one pair, 3 characters.
  for (int start = 0; start + 1 < n;) {
    const int end = std::min(n - 1, start + 0xFFFF);
    uint16_t block = 0;
    for (int i = start; i < end; ++i)
      block += static_cast<uint16_t>(((s[i] & 0xFC00) == 0xD800) & ((s[i + 1] & 0xFC00) == 0xDC00));
    pairs += block;
    start = end;
  }
  return n - pairs;
}

// ---- locales ----

bool IsDefaultLocale(uint32_t locale) {
  // 0 and both default LCIDs all mean the user's locale.
  return locale == 0 || locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT;
}

// Empty when ICU knows no locale for the LCID; callers treat that as failure.
std::string LocaleName(uint32_t locale) {
  if (IsDefaultLocale(locale)) return UserLocale();
  if (locale == LOCALE_INVARIANT) return "root";  // the collation without tailoring
  return LocaleNameForLCID(locale);
}

// The flags accepted by CompareStringW and TLocaleCollator::Open; also the mask for the collator
// cache key, so mapping-only flags never open a separate collator. OpenCollator reads only the
// case, mark, width/kana and symbol flags; the others leave the collator at its defaults.
constexpr uint32_t kCompareFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                                   LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT |
                                   NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | NORM_LINGUISTIC_CASING;

struct CachedCollator {
  std::string locale;
  uint32_t flags = 0;
  UCollator* coll = nullptr;
};

// The one place compare flags become collator settings.
UCollator* OpenCollator(const std::string& locale, uint32_t flags) {
  UErrorCode err = U_ZERO_ERROR;
  UCollator* coll = ucol_open(locale.c_str(), &err);
  if (U_FAILURE(err)) return nullptr;
  const bool ignore_case = flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE);
  const bool ignore_marks = flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC);
  const bool ignore_width = flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE);
  if (ignore_marks || ignore_case || ignore_width) {
    // Ignoring marks drops to primary strength, which ignores case as well; otherwise secondary.
    // Example: NORM_IGNORENONSPACE alone gives primary plus case level, so "a" equals "á" but not
    // "A".
    ucol_setStrength(coll, ignore_marks ? UCOL_PRIMARY : UCOL_SECONDARY);
    // Case stays significant unless asked for, while marks or width go.
    if (!ignore_case) ucol_setAttribute(coll, UCOL_CASE_LEVEL, UCOL_ON, &err);
  }
  // Shifted handling makes spaces and punctuation ignorable at these strengths. Errors from both
  // attribute calls accumulate in err and are checked once below.
  if (flags & NORM_IGNORESYMBOLS) ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &err);
  if (U_FAILURE(err)) {
    ucol_close(coll);
    return nullptr;
  }
  return coll;
}

// Most recently used collators first, at most eight; the destructor closes each collator still
// cached when the thread exits.
class NlsThreadCollators {
public:
  ~NlsThreadCollators() {
    for (auto& e : entries_) ucol_close(e.coll);
  }

  UCollator* Get(const std::string& locale, uint32_t flags) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].flags == flags && entries_[i].locale == locale) {
        // The hit moves to the front by a swap, so the entry that was first takes its old place.
        if (i) std::swap(entries_[0], entries_[i]);
        return entries_[0].coll;
      }
    }
    // Failed opens are not cached, so an unknown locale is retried on every call.
    UCollator* coll = OpenCollator(locale, flags);
    if (!coll) return nullptr;
    if (entries_.size() >= 8) {
      ucol_close(entries_.back().coll);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), CachedCollator{locale, flags, coll});
    return coll;
  }

private:
  std::vector<CachedCollator> entries_;
};

// Keyed by ICU name rather than LCID, so LCIDs mapping to one name share a collator, and a change
// of user locale selects a different entry for the default LCIDs.
UCollator* Collator(uint32_t locale, uint32_t flags) {
  thread_local NlsThreadCollators tlsCollators;
  const std::string name = LocaleName(locale);
  if (name.empty()) return nullptr;
  return tlsCollators.Get(name, flags & kCompareFlags);
}

// ---- mapping ----

class ThreadTransliterators {
public:
  ~ThreadTransliterators() {
    for (auto& e : entries_) utrans_close(e.second);
  }
  // Looks entries up by pointer identity of id, not by content; each id in this file comes from
  // one literal at one call site. Failed opens are not cached.
  UTransliterator* Get(const char16_t* id) {
    for (auto& e : entries_)
      if (e.first == id) return e.second;
    UErrorCode err = U_ZERO_ERROR;
    UTransliterator* t = utrans_openU(U(id), -1, UTRANS_FORWARD, nullptr, 0, nullptr, &err);
    if (U_FAILURE(err)) return nullptr;
    entries_.emplace_back(id, t);
    return t;
  }

private:
  std::vector<std::pair<const char16_t*, UTransliterator*>> entries_;
};

// Transliterates in place in a buffer with room for twice the current limit plus 16 units; on
// overflow it retries with the limit set to the length ICU left in n.
bool Transliterate(const char16_t* id, std::u16string& text) {
  thread_local ThreadTransliterators tlsTransliterators;
  UTransliterator* t = tlsTransliterators.Get(id);
  if (!t) return false;
  int32_t len = static_cast<int32_t>(text.size());
  int32_t limit = len;
  for (;;) {
    std::u16string buf = text;
    buf.resize(static_cast<size_t>(limit) * 2 + 16);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = len, lim = len;
    utrans_transUChars(t, U(buf.data()), &n, static_cast<int32_t>(buf.size()), 0, &lim, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      limit = n;
      continue;
    }
    if (U_FAILURE(err)) return false;
    buf.resize(static_cast<size_t>(lim));
    text = std::move(buf);
    return true;
  }
}

// Preflights with no destination to learn the normalized length (reported as overflow), then
// normalizes into a buffer of exactly that size.
bool Normalize(const UNormalizer2* norm, std::u16string& text) {
  UErrorCode err = U_ZERO_ERROR;
  const auto len = static_cast<int32_t>(text.size());
  const int32_t need = unorm2_normalize(norm, U(text.data()), len, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  std::u16string out(static_cast<size_t>(need), u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(norm, U(text.data()), len, U(out.data()), need, &err);
  if (U_FAILURE(err)) return false;
  text = std::move(out);
  return true;
}

// Copies whole code points, so a surrogate pair is kept or dropped as one.
template <typename Keep>
void Filter(std::u16string& text, Keep keep) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    const size_t start = i;
    U16_NEXT(text.data(), i, text.size(), c);
    if (keep(c)) out.append(text, start, i - start);
  }
  text = std::move(out);
}

// map may return a supplementary code point, which is written back as a surrogate pair.
template <typename Map>
void MapCodePoints(std::u16string& text, Map map) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    c = map(c);
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  text = std::move(out);
}

// Only nonspacing marks (Mn) are dropped; spacing and enclosing marks stay.
bool DropsMark(UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK; }

// Punctuation, symbols and space separators.
bool IsSymbol(UChar32 c) {
  const int32_t mask = U_MASK(u_charType(c));
  return (mask & (U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK)) != 0;
}

constexpr uint32_t kMapFlags = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_SORTKEY | LCMAP_BYTEREV |
                               LCMAP_HIRAGANA | LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH |
                               LCMAP_LINGUISTIC_CASING | kCompareFlags;

// The result of a locale mapping as text, or as sort-key bytes.
struct Mapped {
  std::u16string text;
  std::string key;
  bool is_key = false;
};

// Returns 1 on success. Opposite pairs (lower/upper, hiragana/katakana, half/full width) are
// rejected, and a sort key may only combine with compare flags.
int MapString(uint32_t locale, uint32_t flags, std::u16string_view src, Mapped& out) {
  if ((flags & ~kMapFlags) != 0) return Fail(EINVAL);
  const auto both = [flags](uint32_t a, uint32_t b) { return (flags & a) && (flags & b); };
  if (both(LCMAP_LOWERCASE, LCMAP_UPPERCASE) || both(LCMAP_HIRAGANA, LCMAP_KATAKANA) ||
      both(LCMAP_HALFWIDTH, LCMAP_FULLWIDTH))
    return Fail(EINVAL);
  const std::string name = LocaleName(locale);
  if (name.empty()) return Fail(EINVAL);
  if (flags & LCMAP_SORTKEY) {
    if (flags & (kMapFlags & ~kCompareFlags & ~LCMAP_SORTKEY)) return Fail(EINVAL);
    UCollator* coll = Collator(locale, flags);
    if (!coll) return Fail(EINVAL);
    const auto len = static_cast<int32_t>(src.size());
    const UChar* s = reinterpret_cast<const UChar*>(src.data());
    std::string key(64, '\0');
    int32_t n = ucol_getSortKey(coll, s, len, reinterpret_cast<uint8_t*>(key.data()),
                                static_cast<int32_t>(key.size()));
    if (n > static_cast<int32_t>(key.size())) {
      key.resize(static_cast<size_t>(n));
      n = ucol_getSortKey(coll, s, len, reinterpret_cast<uint8_t*>(key.data()), n);
    }
    if (n <= 0) return Fail(EINVAL);
    // Unlike TLocaleCollator::SortKey, the key keeps its terminating zero byte.
    key.resize(static_cast<size_t>(n));  // ends in its zero byte
    out.key = std::move(key);
    out.is_key = true;
    return 1;
  }
  std::u16string text(src);
  // Decompose, drop nonspacing marks, recompose: "é" becomes "e" plus U+0301, then "e".
  if (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) {
    UErrorCode err = U_ZERO_ERROR;
    if (!Normalize(unorm2_getNFDInstance(&err), text)) return Fail(EINVAL);
    Filter(text, [](UChar32 c) { return !DropsMark(c); });
    if (!Normalize(unorm2_getNFCInstance(&err), text)) return Fail(EINVAL);
  }
  if (flags & NORM_IGNORESYMBOLS) Filter(text, [](UChar32 c) { return !IsSymbol(c); });
  if ((flags & LCMAP_HALFWIDTH) && !Transliterate(u"Fullwidth-Halfwidth", text)) return Fail(EINVAL);
  if ((flags & LCMAP_FULLWIDTH) && !Transliterate(u"Halfwidth-Fullwidth", text)) return Fail(EINVAL);
  if ((flags & LCMAP_HIRAGANA) && !Transliterate(u"Katakana-Hiragana", text)) return Fail(EINVAL);
  if ((flags & LCMAP_KATAKANA) && !Transliterate(u"Hiragana-Katakana", text)) return Fail(EINVAL);
  const bool turkic = (flags & LCMAP_LINGUISTIC_CASING) && (name.rfind("tr", 0) == 0 || name.rfind("az", 0) == 0);
  if (flags & LCMAP_UPPERCASE) {
    MapCodePoints(text, [turkic](UChar32 c) -> UChar32 {
      if (turkic && c == u'i') return 0x130;
      return u_toupper(c);
    });
  } else if (flags & LCMAP_LOWERCASE) {
    MapCodePoints(text, [turkic](UChar32 c) -> UChar32 {
      if (turkic && c == u'I') return 0x131;
      if (turkic && c == 0x130) return u'i';
      return u_tolower(c);
    });
  }
  // Byte reversal runs last, on the final text: U+0041 becomes U+4100.
  if (flags & LCMAP_BYTEREV)
    for (char16_t& c : text) c = static_cast<char16_t>((c >> 8) | (c << 8));
  out.text = std::move(text);
  return 1;
}

// dst_len 0 returns the needed count without writing; for keys T is char, so counts are bytes. A
// result longer than dst_len fails with ENOBUFS.
template <typename T>
int Deliver(const std::basic_string<T>& result, T* dst, int dst_len) {
  if (result.size() > static_cast<size_t>(INT_MAX)) return Fail(EINVAL);
  const int n = static_cast<int>(result.size());
  if (dst_len == 0) return n;
  if (n > dst_len) return Fail(ENOBUFS);
  std::memcpy(dst, result.data(), result.size() * sizeof(T));
  return n;
}

// Lengths of zero-terminated texts, without (compare) or with (the other
// calls) their terminator; -1 when too long.
int StrLen16(const char16_t* s, bool with_zero = true) {
  size_t n = 0;
  while (s[n]) ++n;
  // "abc" gives 4 for conversion and mapping, 3 for comparison.
  n += with_zero;
  return n >= INT_MAX ? -1 : static_cast<int>(n);
}

int StrLen8(const char* s) {
  const size_t n = std::strlen(s) + 1;
  return n >= INT_MAX ? -1 : static_cast<int>(n);
}

}  // namespace

// A default LCID becomes the user locale's LCID through ICU, or the fixed LCID 1031 when ICU has
// none for it.
uint32_t ResolveLocale(uint32_t locale) {
  if (!IsDefaultLocale(locale)) return locale;
  const uint32_t user = uloc_getLCID(UserLocale().c_str());
  return user ? user : 1031;
}

uint32_t ResolveCodePage(uint32_t code_page) {
  switch (code_page) {
    case CP_ACP: return SystemAnsiCodePage();
    // Fixed numbers, not taken from any locale.
    case CP_OEMCP: return 850;
    case CP_MACCP: return 10000;
    case CP_THREAD_ACP: {
      // Looked up again only when the thread's locale changes.
      thread_local uint32_t tlsSeenLocale = 0;
      thread_local uint32_t tlsSeenCodePage = 0;
      // Locale 0 never matches a real lookup, so the first call on each thread always looks the
      // locale up.
      const uint32_t locale = GetThreadLocale();
      if (locale != tlsSeenLocale) {
        tlsSeenCodePage = LocaleAnsiCodePage(locale);
        tlsSeenLocale = locale;
      }
      // A locale whose texts are Unicode only has no ANSI code page.
      return tlsSeenCodePage ? tlsSeenCodePage : SystemAnsiCodePage();
    }
    default: return code_page;
  }
}

int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* src, int src_len, char16_t* dst,
                        int dst_len) {
  if (BadBuffers(src, src_len, dst, dst_len)) return Fail(EINVAL);
  // The precomposed flag is accepted but does not change the conversion.
  constexpr uint32_t kPrecomposed = 0x01;
  if ((flags & ~(kPrecomposed | MB_ERR_INVALID_CHARS)) != 0) return Fail(EINVAL);
  // A -1 length includes the terminator, so the output and the returned count include it too.
  if (src_len == -1 && (src_len = StrLen8(src)) < 0) return Fail(EINVAL);
  const bool strict = flags & MB_ERR_INVALID_CHARS;
  CachedConverter* c = Converter(code_page, strict ? kStrict : kSubstitute);
  if (!c) return Fail(EINVAL);
  // Each byte of a single-byte code page is one UTF-16 unit: substitutes too.
  if (dst_len == 0 && c->single_byte && !strict) return src_len;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(c->conv, U(dst), dst_len, src, src_len, &err);
  // A size query reports the needed length as overflow, which is the answer rather than a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR && dst_len == 0) return n;
  if (U_FAILURE(err)) return ConversionFailure(err);
  return n;
}

int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const char16_t* src, int src_len, char* dst,
                        int dst_len) {
  if (BadBuffers(src, src_len, dst, dst_len)) return Fail(EINVAL);
  if ((flags & ~(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS)) != 0) return Fail(EINVAL);
  if (src_len == -1 && (src_len = StrLen16(src)) < 0) return Fail(EINVAL);
  const bool strict = flags & WC_ERR_INVALID_CHARS;
  const uint8_t mode = (strict ? kStrict : kSubstitute) | ((flags & WC_NO_BEST_FIT_CHARS) ? kNoBestFit : 0);
  CachedConverter* c = Converter(code_page, mode);
  if (!c) return Fail(EINVAL);
  // A single-byte code page writes one byte per code point, substitutes included, as
  // CodePointCount counts them.
  if (dst_len == 0 && c->single_byte && !strict) return CodePointCount(src, src_len);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(c->conv, dst, dst_len, U(src), src_len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR && dst_len == 0) return n;
  if (U_FAILURE(err)) return ConversionFailure(err);
  return n;
}

int LCMapStringW(uint32_t locale, uint32_t flags, const char16_t* src, int src_len, char16_t* dst,
                 int dst_len) {
  if (BadBuffers(src, src_len, dst, dst_len)) return Fail(EINVAL);
  if (src_len == -1 && (src_len = StrLen16(src)) < 0) return Fail(EINVAL);
  Mapped m;
  if (!MapString(locale, flags, std::u16string_view(src, static_cast<size_t>(src_len)), m)) return 0;
  // A sort key is written as bytes into dst, so dst_len counts bytes for LCMAP_SORTKEY.
  if (m.is_key) return Deliver(m.key, reinterpret_cast<char*>(dst), dst_len);
  return Deliver(m.text, dst, dst_len);
}

int LCMapStringA(uint32_t locale, uint32_t flags, const char* src, int src_len, char* dst, int dst_len) {
  if (BadBuffers(src, src_len, dst, dst_len)) return Fail(EINVAL);
  if (src_len == -1 && (src_len = StrLen8(src)) < 0) return Fail(EINVAL);
  // Uses the ANSI code page of the resolved locale; a Unicode-only locale falls back to the system
  // ANSI code page.
  uint32_t code_page = LocaleAnsiCodePage(ResolveLocale(locale));
  if (code_page == 0) code_page = CP_ACP;
  // Measure then convert, both ways; a zero from either call already carries its error.
  const int wide_len = MultiByteToWideChar(code_page, 0, src, src_len, nullptr, 0);
  if (!wide_len) return 0;
  std::u16string wide(static_cast<size_t>(wide_len), u'\0');
  if (!MultiByteToWideChar(code_page, 0, src, src_len, wide.data(), wide_len)) return 0;
  Mapped m;
  if (!MapString(locale, flags, wide, m)) return 0;
  if (m.is_key) return Deliver(m.key, dst, dst_len);
  // An empty result would fail the zero-length check of WideCharToMultiByte, so it is rejected
  // here with EINVAL.
  if (m.text.empty()) return Fail(EINVAL);
  const int n = WideCharToMultiByte(code_page, 0, m.text.data(), static_cast<int>(m.text.size()), nullptr, 0);
  if (!n) return 0;
  std::string bytes(static_cast<size_t>(n), '\0');
  if (!WideCharToMultiByte(code_page, 0, m.text.data(), static_cast<int>(m.text.size()), bytes.data(), n))
    return 0;
  return Deliver(bytes, dst, dst_len);
}

int FoldStringW(uint32_t flags, const char16_t* src, int src_len, char16_t* dst, int dst_len) {
  if (BadBuffers(src, src_len, dst, dst_len)) return Fail(EINVAL);
  constexpr uint32_t kAll = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;
  // At least one flag is needed; precomposed and composite exclude each other, and ligature
  // expansion excludes both.
  if (flags == 0 || (flags & ~kAll) != 0) return Fail(EINVAL);
  if ((flags & MAP_PRECOMPOSED) && (flags & MAP_COMPOSITE)) return Fail(EINVAL);
  if ((flags & MAP_EXPAND_LIGATURES) && (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE))) return Fail(EINVAL);
  if (src_len == -1 && (src_len = StrLen16(src)) < 0) return Fail(EINVAL);
  std::u16string text(src, static_cast<size_t>(src_len));
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = nullptr;
  // Compatibility folding or ligature expansion uses NFKD when composite is asked, else NFKC;
  // composite alone uses NFD, precomposed alone NFC; digit folding alone normalizes nothing.
  if (flags & (MAP_FOLDCZONE | MAP_EXPAND_LIGATURES))
    norm = (flags & MAP_COMPOSITE) ? unorm2_getNFKDInstance(&err) : unorm2_getNFKCInstance(&err);
  else if (flags & MAP_COMPOSITE)
    norm = unorm2_getNFDInstance(&err);
  else if (flags & MAP_PRECOMPOSED)
    norm = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err) || (norm && !Normalize(norm, text))) return Fail(EINVAL);
  if (flags & MAP_FOLDDIGITS) {
    // Any decimal digit becomes the ASCII digit of the same value: U+0663 becomes "3".
    MapCodePoints(text, [](UChar32 c) -> UChar32 {
      return u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u'0' + u_charDigitValue(c) : c;
    });
  }
  return Deliver(text, dst, dst_len);
}

int CompareStringW(uint32_t locale, uint32_t flags, const char16_t* a, int a_len, const char16_t* b,
                   int b_len) {
  // Unlike the other calls, zero lengths are allowed and a -1 length excludes the terminator.
  if (!a || !b || a_len < -1 || b_len < -1) return Fail(EINVAL);
  if ((flags & ~kCompareFlags) != 0) return Fail(EINVAL);
  if (a_len == -1 && (a_len = StrLen16(a, false)) < 0) return Fail(EINVAL);
  if (b_len == -1 && (b_len = StrLen16(b, false)) < 0) return Fail(EINVAL);
  UCollator* coll = Collator(locale, flags);
  if (!coll) return Fail(EINVAL);
  // Every result other than less or equal reports greater.
  switch (ucol_strcoll(coll, U(a), a_len, U(b), b_len)) {
    case UCOL_LESS: return CSTR_LESS_THAN;
    case UCOL_EQUAL: return CSTR_EQUAL;
    default: return CSTR_GREATER_THAN;
  }
}

// Opens a collator of its own, outside the thread cache, owned by the returned object and closed
// by its destructor.
std::unique_ptr<TLocaleCollator> TLocaleCollator::Open(uint32_t locale, uint32_t flags) {
  if ((flags & ~kCompareFlags) != 0) {
    Fail(EINVAL);
    return nullptr;
  }
  const std::string name = LocaleName(locale);
  UCollator* coll = name.empty() ? nullptr : OpenCollator(name, flags);
  if (!coll) {
    Fail(EINVAL);
    return nullptr;
  }
  return std::unique_ptr<TLocaleCollator>(new TLocaleCollator(coll));
}

TLocaleCollator::~TLocaleCollator() { ucol_close(coll_); }

// No checks: pointers and lengths go straight to ICU, and either a result of less or equal or any
// other outcome becomes -1, 0 or 1.
int TLocaleCollator::Compare(const char16_t* a, int a_len, const char16_t* b, int b_len) const noexcept {
  switch (ucol_strcoll(coll_, U(a), a_len, U(b), b_len)) {
    case UCOL_LESS: return -1;
    case UCOL_EQUAL: return 0;
    default: return 1;
  }
}

// Tries a 64-byte buffer first and retries once at the size ICU reports; the terminating zero is
// dropped, so keys compare as plain byte strings.
std::string TLocaleCollator::SortKey(const char16_t* s, int len) const {
  std::string key(64, '\0');
  int32_t n = ucol_getSortKey(coll_, U(s), len, reinterpret_cast<uint8_t*>(key.data()),
                              static_cast<int32_t>(key.size()));
  if (n > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(n));
    n = ucol_getSortKey(coll_, U(s), len, reinterpret_cast<uint8_t*>(key.data()), n);
  }
  key.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return key;
}

// The collator's four version bytes, major first.
std::array<uint8_t, 4> TLocaleCollator::Version() const noexcept {
  UVersionInfo v;
  ucol_getVersion(coll_, v);
  return {v[0], v[1], v[2], v[3]};
}

}  // namespace revurov::platform
