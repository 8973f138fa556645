// Tests and maps of short ASCII texts eight bytes at a time.
//
// Contract: a text of at least eight bytes is taken in whole words, the
// last one overlapping the one before, so nothing is read outside
// [p, p + n); a shorter one byte by byte. Results are those of the
// byte-wise definitions given with each routine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/endian.h"

namespace revurov::platform {

// An ASCII character with its letter in lower case ('A'..'Z' to 'a'..'z',
// nothing else changed): the fold of AnsiTextAsciiKey's keys.
constexpr char FoldAsciiLetter(uint8_t c) noexcept {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Whether every one of the n bytes at p is below 0x80.
inline bool IsAsciiBytes(const uint8_t* p, size_t n) noexcept {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  uint64_t seen = 0;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) seen |= LoadU64(p + i);
    if (i < n) seen |= LoadU64(p + n - 8);
  } else {
    for (size_t i = 0; i < n; ++i) seen |= p[i];
  }
  return (seen & kHighBits) == 0;
}

}  // namespace revurov::platform
