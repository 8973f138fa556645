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

#include "platform/endian.h"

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

// For n bytes of ASCII at p: widens each into aText and puts it through
// FoldAsciiLetter into aFolded.
// True when every byte was printable (0x20 to 0x7E). With n >= 8, calls
// aEachFolded (offset, word) for each folded word as it is stored, in
// order: the whole words, then the last eight bytes when they are not one.
template <class F>
inline bool WidenAndFoldAscii(const uint8_t* p, size_t n, char16_t* aText, char* aFolded, F&& aEachFolded) {
  using namespace ascii_words_detail;
  if (n < 8) {
    uint8_t outside = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      outside |= static_cast<uint8_t>(c - 0x20) > 0x7E - 0x20;
      aText[i] = c;
      aFolded[i] = FoldAsciiLetter(c);
    }
    return outside == 0;
  }
  uint64_t outside = 0;
  ForEachWord(n, [&](size_t i) {
    const uint64_t w = LoadU64(p + i);
    // Below 0x20, or 0x7F.
    outside |= ~AtLeast(w, 0x20) | AtLeast(w, 0x7F);
    const uint64_t upper = AtLeast(w, 'A') & ~AtLeast(w, 'Z' + 1);
    const uint64_t folded = w | (upper >> 2);
    StoreU64(aFolded + i, folded);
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

}  // namespace revurov::platform
