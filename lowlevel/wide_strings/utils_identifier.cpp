#include "lowlevel/wide_strings/utils_identifier.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "lowlevel/errors/exceptions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace revurov {

namespace {
// space ! # $ % & ( ) + - . 0-9 @ A-Z [ ] ^ _ a-z { } ~: a table, since
// every name that crosses the wire is checked character by character.
constexpr std::array<bool, 128> kIdentifierChars = [] {
  std::array<bool, 128> table{};
  for (char c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c : std::string_view(" !#$%&()+-.@[]^_{}~")) table[static_cast<size_t>(c)] = true;
  return table;
}();

bool IsIdentifierChar(char16_t c) { return c < 128 && kIdentifierChars[c]; }

// The same by byte: no test of the range per character.
constexpr std::array<uint8_t, 256> kIdentifierBytes = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < kIdentifierChars.size(); ++c) table[c] = kIdentifierChars[c];
  return table;
}();

uint32_t Fail(uint32_t code, std::u16string_view detail) {
  return EnxBaseException::nxSetMessage(code, nxOriginalMessageTag() + std::u16string(detail));
}

#if defined(__SSE2__)
// Lanes of bytes that are no identifier character: below the space (bytes
// of 0x80 on compare as negative), DEL, " ' * , / \ ` | and : to ?.
inline __m128i NonIdentifierBytes(__m128i w) {
  const auto is = [w](char c) { return _mm_cmpeq_epi8(w, _mm_set1_epi8(c)); };
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8(' ')), is(0x7F));
  bad = _mm_or_si128(bad, _mm_or_si128(is('"'), is('\'')));
  bad = _mm_or_si128(bad, _mm_or_si128(is('*'), is(',')));
  bad = _mm_or_si128(bad, _mm_or_si128(is('/'), is('\\')));
  bad = _mm_or_si128(bad, _mm_or_si128(is('`'), is('|')));
  return _mm_or_si128(bad, _mm_and_si128(_mm_cmpgt_epi8(w, _mm_set1_epi8('9')), _mm_cmplt_epi8(w, _mm_set1_epi8('@'))));
}
#endif
}  // namespace

bool nxIsAsciiIdentifier(std::string_view aName) noexcept {
  const size_t n = aName.size();
  if (n == 0 || n > nxMaxIdentifierLength || aName.front() == ' ' || aName.back() == ' ') return false;
#if defined(__SSE2__)
  // Sixteen bytes at a time, the last ones overlapping those before; from
  // eight bytes on, two words make one vector.
  const char* p = aName.data();
  if (n >= 16) {
    __m128i bad = _mm_setzero_si128();
    for (size_t i = 0; i + 16 <= n; i += 16)
      bad = _mm_or_si128(bad, NonIdentifierBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    bad = _mm_or_si128(bad, NonIdentifierBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))));
    return _mm_movemask_epi8(bad) == 0;
  }
  if (n >= 8) {
    const __m128i w = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    return _mm_movemask_epi8(NonIdentifierBytes(w)) == 0;
  }
#endif
  uint8_t valid = 1;
  for (char c : aName) valid &= kIdentifierBytes[static_cast<uint8_t>(c)];
  return valid != 0;
}

uint32_t nxCheckIdentifier(std::u16string_view aName, uint32_t aErrorCode, bool aAllowEmpty,
                           bool aAllowReserved) {
  if (aName.empty()) return aAllowEmpty ? 0 : Fail(aErrorCode, u" Empty string is not allowed.");
  if (aName.front() == u' ' || aName.back() == u' ')
    return Fail(aErrorCode, u" Leading/trailing spaces are not allowed.");
  if (aName.size() > nxMaxIdentifierLength)
    return Fail(aErrorCode, u" Maximum length of 128 characters has been exceeded.");
  for (char16_t c : aName)
    if (!IsIdentifierChar(c))
      return Fail(aErrorCode, u" \"" + std::u16string(1, c) + u"\" is not a valid character.");
  if (aName.front() == u'$' && !aAllowReserved) return Fail(aErrorCode, u" Reserved Identifier not allowed.");
  return 0;
}

}  // namespace revurov
