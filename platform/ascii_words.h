// Tests and maps of short ASCII texts eight bytes at a time. The names that
// cross the wire are a dozen bytes or so: a vector loop's set-up and tail
// cost more there than its work, a byte loop an iteration per character.
//
// Contract: a text of at least eight bytes is taken in whole words, the
// last one overlapping the one before, so nothing is read or written
// outside [p, p + n); a shorter one byte by byte. Results are those of the
// byte-wise definitions given with each routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/rtl/endian.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace revurov::platform {

namespace ascii_words_detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Calls aEach(offset) for the words covering n >= 8 bytes.
template <class F>
inline void ForEachWord(size_t n, F&& aEach) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) aEach(i);
  if (i < n) aEach(n - 8);
}

// Bytes of w below 0x80 each: a high bit in every byte of w that is c or
// above.
inline constexpr uint64_t AtLeast(uint64_t w, uint8_t c) { return (w + kOnes * (0x80 - c)) & kHighBits; }

}  // namespace ascii_words_detail

// An ASCII character with its letter in lower case ('A'..'Z' to 'a'..'z',
// nothing else changed): the fold of AnsiTextAsciiKey's keys.
constexpr char FoldAsciiLetter(uint8_t c) noexcept {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// A byte that names may hold: printable ASCII other than
// " ' * , / : ; < = > ? \ ` |.
constexpr bool IsAsciiNameByte(uint8_t c) noexcept {
  if (c < 0x20 || c > 0x7E) return false;
  for (const char refused : {'"', '\'', '*', ',', '/', ':', ';', '<', '=', '>', '?', '\\', '`', '|'})
    if (c == static_cast<uint8_t>(refused)) return false;
  return true;
}

namespace ascii_words_detail {

// IsAsciiNameByte of the 64 bytes from aFrom, one bit each.
constexpr uint64_t NameByteBits(unsigned aFrom) noexcept {
  uint64_t bits = 0;
  for (unsigned c = 0; c < 64; ++c)
    if (IsAsciiNameByte(static_cast<uint8_t>(aFrom + c))) bits |= uint64_t{1} << c;
  return bits;
}
inline constexpr uint64_t kNameBytesLow = NameByteBits(0);
inline constexpr uint64_t kNameBytesHigh = NameByteBits(64);

inline bool NameBytesOneByOne(const uint8_t* p, size_t n) noexcept {
  bool valid = true;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    valid &= c < 0x80 && (((c < 64 ? kNameBytesLow : kNameBytesHigh) >> (c & 63)) & 1) != 0;
  }
  return valid;
}

#if defined(__SSE2__)
// 0xFF in each lane whose byte IsAsciiNameByte refuses. A byte or'ed with
// 0x20 meets its partner 0x20 below, which is refused too (a control
// character), or a refused one itself ('\\' and '|'); '@' and '`' are not
// such a pair.
inline __m128i NotNameBytes(__m128i v) noexcept {
  const __m128i paired = _mm_or_si128(v, _mm_set1_epi8(0x20));
  // Bytes of 0x80 and above compare as negative: refused too.
  __m128i refused = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8('"')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8('\'')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8('*')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8(',')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8('/')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(paired, _mm_set1_epi8('|')));
  refused = _mm_or_si128(refused, _mm_cmpeq_epi8(v, _mm_set1_epi8('`')));
  // ':' to '?'.
  return _mm_or_si128(refused,
                      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('9')), _mm_cmplt_epi8(v, _mm_set1_epi8('@'))));
}

// 0xFF in each lane holding a letter, a digit or '_', the bytes of most
// names: a third of NotNameBytes' compares, so tried first.
inline __m128i CommonNameBytes(__m128i v) noexcept {
  // c in [lo, hi] when c + 0x80 - lo, as signed, is below -0x80 + hi - lo + 1.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letters =
      _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))), _mm_set1_epi8(-0x80 + 26));
  const __m128i digits =
      _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))), _mm_set1_epi8(-0x80 + 10));
  return _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
}

// Whether the lanes of aMask (a movemask) are all common name bytes, else
// all name bytes.
inline bool NameLanes(__m128i v, int aMask) noexcept {
  if ((_mm_movemask_epi8(CommonNameBytes(v)) & aMask) == aMask) return true;
  return (_mm_movemask_epi8(NotNameBytes(v)) & aMask) == 0;
}

// IsAsciiNameText for n >= 4: sixteen bytes at a time, the last ones
// overlapping; under sixteen the two ends of the text in one register.
inline bool NameBytesInVectors(const uint8_t* p, size_t n) noexcept {
  if (n - 8 <= 8) {  // the most names, asked for first
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    return NameLanes(v, 0xFFFF);
  }
  if (n > 16) {
    const auto each = [&](auto aTest) {
      __m128i all = aTest(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
      for (size_t i = 0; i + 16 < n; i += 16)
        all = _mm_or_si128(all, aTest(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
      return _mm_movemask_epi8(all);
    };
    // Or'ed: the lanes that are not common bytes somewhere.
    if (each([](__m128i v) { return _mm_xor_si128(CommonNameBytes(v), _mm_set1_epi8(-1)); }) == 0) return true;
    return each(NotNameBytes) == 0;
  }
  // The upper eight lanes are zeros.
  const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(LoadU32(p))),
                                       _mm_cvtsi32_si128(static_cast<int>(LoadU32(p + n - 4))));
  return NameLanes(v, 0xFF);
}
#endif

}  // namespace ascii_words_detail

// Whether each of the n bytes at p is IsAsciiNameByte.
inline bool IsAsciiNameText(const uint8_t* p, size_t n) noexcept {
#if defined(__SSE2__)
  if (n >= 4) return ascii_words_detail::NameBytesInVectors(p, n);
#endif
  return ascii_words_detail::NameBytesOneByOne(p, n);
}

// Whether every one of the n bytes at p is below 0x80.
inline bool IsAsciiBytes(const uint8_t* p, size_t n) noexcept {
  uint64_t seen = 0;
  if (n >= 8) {
    ascii_words_detail::ForEachWord(n, [&](size_t i) { seen |= LoadU64(p + i); });
  } else {
    for (size_t i = 0; i < n; ++i) seen |= p[i];
  }
  return (seen & ascii_words_detail::kHighBits) == 0;
}

namespace ascii_words_detail {

// WidenAndFoldAscii's word loop for n >= 8, portable.
template <class F>
inline bool WidenAndFoldWords(const uint8_t* p, size_t n, char16_t* aText, char* aFolded, F&& aEachFolded) {
  uint64_t outside = 0;
  ForEachWord(n, [&](size_t i) {
    const uint64_t w = LoadU64(p + i);
    // Below 0x20, or 0x7F.
    outside |= ~AtLeast(w, 0x20) | AtLeast(w, 0x7F);
    const uint64_t upper = AtLeast(w, 'A') & ~AtLeast(w, 'Z' + 1);
    const uint64_t folded = w | (upper >> 2);
    if (aFolded) StoreU64(aFolded + i, folded);
    aEachFolded(i, folded);
    // Each half's four bytes spread to four 16-bit units.
    uint64_t lo = w & 0xFFFFFFFFull, hi = w >> 32;
    lo = (lo | (lo << 16)) & 0x0000FFFF0000FFFFull;
    hi = (hi | (hi << 16)) & 0x0000FFFF0000FFFFull;
    StoreU64(aText + i, (lo | (lo << 8)) & 0x00FF00FF00FF00FFull);
    StoreU64(aText + i + 4, (hi | (hi << 8)) & 0x00FF00FF00FF00FFull);
  });
  return (outside & kHighBits) == 0;
}

#if defined(__SSE2__)
// The same in vector registers: the widening is one unpack, and the
// byte-wise compares need no carries kept apart.
template <class F>
[[gnu::always_inline]] inline bool WidenAndFoldVectors(const uint8_t* p, size_t n, char16_t* aText, char* aFolded,
                                                       F&& aEachFolded) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  if (n > 8 && n <= 16) {
    // Both words in one register: one pass of the compares, two stores each.
    const __m128i w = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(w, caseBit), _mm_cmpeq_epi8(w, del));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(w, beforeA), _mm_cmplt_epi8(w, afterZ));
    const __m128i folded = _mm_or_si128(w, _mm_and_si128(upper, caseBit));
    const __m128i last = _mm_unpackhi_epi64(folded, folded);
    if (aFolded) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(aFolded), folded);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(aFolded + n - 8), last);
    }
    aEachFolded(size_t{0}, static_cast<uint64_t>(_mm_cvtsi128_si64(folded)));
    aEachFolded(n - 8, static_cast<uint64_t>(_mm_cvtsi128_si64(last)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aText), _mm_unpacklo_epi8(w, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aText + n - 8), _mm_unpackhi_epi8(w, zero));
    return _mm_movemask_epi8(outside) == 0;
  }
  __m128i outside = zero;
  ForEachWord(n, [&](size_t i) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
    // Bytes of 0x80 and above compare as negative: outside too.
    outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmplt_epi8(w, caseBit), _mm_cmpeq_epi8(w, del)));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(w, beforeA), _mm_cmplt_epi8(w, afterZ));
    const __m128i folded = _mm_or_si128(w, _mm_and_si128(upper, caseBit));
    if (aFolded) _mm_storel_epi64(reinterpret_cast<__m128i*>(aFolded + i), folded);
    aEachFolded(i, static_cast<uint64_t>(_mm_cvtsi128_si64(folded)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aText + i), _mm_unpacklo_epi8(w, zero));
  });
  // The upper eight lanes were loaded as zeros.
  return (_mm_movemask_epi8(outside) & 0xFF) == 0;
}
#endif

}  // namespace ascii_words_detail

// For n bytes of ASCII at p: widens each into aText and puts it through
// FoldAsciiLetter into aFolded, unless that is nil (for a caller that wants
// the folded words alone).
// True when every byte was printable (0x20 to 0x7E). With n >= 8, calls
// aEachFolded (offset, word) for each folded word as it is stored, in
// order: the whole words, then the last eight bytes when they are not one.
// aFolded nil or not is best known where this is inlined.
template <class F>
[[gnu::always_inline]] inline bool WidenAndFoldAscii(const uint8_t* p, size_t n, char16_t* aText, char* aFolded,
                                                     F&& aEachFolded) {
#if defined(__SSE2__)
  // Nine to sixteen bytes, the most names, asked for first.
  if (n - 9 <= 7) return ascii_words_detail::WidenAndFoldVectors(p, n, aText, aFolded, aEachFolded);
#endif
  if (n < 8) {
    uint8_t outside = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      outside |= static_cast<uint8_t>(c - 0x20) > 0x7E - 0x20;
      aText[i] = c;
      if (aFolded) aFolded[i] = FoldAsciiLetter(c);
    }
    return outside == 0;
  }
#if defined(__SSE2__)
  return ascii_words_detail::WidenAndFoldVectors(p, n, aText, aFolded, aEachFolded);
#else
  return ascii_words_detail::WidenAndFoldWords(p, n, aText, aFolded, aEachFolded);
#endif
}

}  // namespace revurov::platform
