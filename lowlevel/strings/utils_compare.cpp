/*
 * Ordinal comparisons of raw bytes, byte arrays, length-prefixed short strings and NUL-terminated
 * UTF-16 strings, with optional folding of ASCII letters only, plus thin wrappers over the
 * platform's locale comparisons and helpers for packed bit sets. Byte and short-string comparisons
 * return -1, 0 or 1, while the UTF-16 ones return the difference of the first unequal code units.
 * Bit sets keep bit i in byte i/8 at position i%8, and whole-set operations cover the bit count
 * rounded up to whole bytes.
 */
#include "lowlevel/strings/utils_compare.h"

#include <algorithm>

#include "platform/locale_text.h"
#include "platform/rtl/text.h"

namespace revurov {

using utils_detail::Cmp3;

int nxCmpBytes(const void* P1, const void* P2, size_t Len) noexcept {
  // With Len 0, memcmp is never called, so null pointers are accepted for empty ranges.
  if (Len == 0) return 0;
  int r = std::memcmp(P1, P2, Len);
  return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

int nxCmpByteArrays(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) noexcept {
  // data() of an empty vector may be null, so memcmp runs only when both arrays have bytes. When
  // the common prefix is equal, Cmp3 on the sizes decides, e.g. {1,2} against {1,2,3}.
  if (!A.empty() && !B.empty()) {
    int r = nxCmpBytes(A.data(), B.data(), std::min(A.size(), B.size()));
    if (r != 0) return r;
  }
  return Cmp3(A.size(), B.size());
}

namespace {
uint8_t AsciiUp(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Each string is a length byte S[0] followed by its bytes, and the length is capped at MaxLen. For
// example, with MaxLen 3, "\3abc" and "\5abcde" compare only "abc" and give 0.
int CmpShort(const uint8_t* S1, const uint8_t* S2, uint8_t MaxLen, bool fold) {
  const uint8_t l1 = std::min(S1[0], MaxLen), l2 = std::min(S2[0], MaxLen);
  const uint8_t n = std::min(l1, l2);
  for (uint8_t i = 1; i <= n; ++i) {
    uint8_t a = fold ? AsciiUp(S1[i]) : S1[i];
    uint8_t b = fold ? AsciiUp(S2[i]) : S2[i];
    if (a != b) return a > b ? 1 : -1;
  }
  return Cmp3(l1, l2);
}
}  // namespace

int nxCmpShortString(const uint8_t* S1, const uint8_t* S2, uint8_t MaxLen) noexcept {
  return CmpShort(S1, S2, MaxLen, false);
}

int nxCmpShortStringI(const uint8_t* S1, const uint8_t* S2, uint8_t MaxLen) noexcept {
  return CmpShort(S1, S2, MaxLen, true);
}

int nxCompareStrLocale(std::u16string_view S1, std::u16string_view S2) {
  return platform::AnsiCompareStr(S1, S2);
}

int nxCompareTextLocale(std::u16string_view S1, std::u16string_view S2) {
  return platform::AnsiCompareText(S1, S2);
}

namespace {
// Stops after N code units, or at the first NUL both strings share. With folding, u'a' against
// u'B' gives 'A' - 'B' = -1, so the result is a signed distance rather than a normalised -1/0/1.
int StrLComp(const char16_t* S1, const char16_t* S2, size_t N, bool fold) {
  for (size_t i = 0; i < N; ++i) {
    char16_t a = fold ? platform::AsciiUpper(S1[i]) : S1[i];
    char16_t b = fold ? platform::AsciiUpper(S2[i]) : S2[i];
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    if (a == 0) break;
  }
  return 0;
}
}  // namespace

int nxStrLCompW(const char16_t* S1, const char16_t* S2, size_t N) noexcept {
  return StrLComp(S1, S2, N, false);
}

int nxStrLICompW(const char16_t* S1, const char16_t* S2, size_t N) noexcept {
  return StrLComp(S1, S2, N, true);
}

bool nxSameByteArrays(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) noexcept {
  return A == B;
}

// ---- bit sets ----

namespace {
// Rounds up to whole bytes: 10 bits take 2 bytes, and the fill and OR operations also touch the 6
// unused bits of the last byte.
size_t ByteCount(size_t bits) { return (bits + 7) / 8; }
}  // namespace

void nxBitsClearAll(void* Bits, size_t Count) noexcept { std::memset(Bits, 0, ByteCount(Count)); }

void nxBitsSetAll(void* Bits, size_t Count) noexcept { std::memset(Bits, 0xFF, ByteCount(Count)); }

void nxBitClear(void* Bits, size_t Index) noexcept {
  static_cast<uint8_t*>(Bits)[Index >> 3] &= static_cast<uint8_t>(~(1u << (Index & 7)));
}

void nxBitSet(void* Bits, size_t Index) noexcept {
  static_cast<uint8_t*>(Bits)[Index >> 3] |= static_cast<uint8_t>(1u << (Index & 7));
}

int nxBitIsSet(const void* Bits, size_t Index) noexcept {
  return (static_cast<const uint8_t*>(Bits)[Index >> 3] >> (Index & 7)) & 1;
}

// Returns -1 when all Count bits are set. A word of all ones reads the same in either byte order,
// and i + 32 <= Count keeps the 4 bytes inside the set.
int64_t nxBitsFindFirstClear(const void* Bits, size_t Count) noexcept {
  const uint8_t* b = static_cast<const uint8_t*>(Bits);
  size_t i = 0;
  // Whole 32-bit words of ones are skipped at once; read byte-wise so that
  // the buffer needs no alignment and nothing past its end is touched.
  while (i + 32 <= Count) {
    uint32_t w;
    std::memcpy(&w, b + (i >> 3), 4);
    if (w != 0xFFFFFFFFu) break;
    i += 32;
  }
  for (; i < Count; ++i)
    if (!nxBitIsSet(Bits, i)) return static_cast<int64_t>(i);
  return -1;
}

void nxBitsOr(void* Dest, const void* Src, size_t Count) noexcept {
  uint8_t* d = static_cast<uint8_t*>(Dest);
  const uint8_t* s = static_cast<const uint8_t*>(Src);
  for (size_t i = 0, n = ByteCount(Count); i < n; ++i) d[i] |= s[i];
}

}  // namespace revurov
