/*
 * Small text routines on caller-owned buffers, views, string arrays and string lists. They cover
 * searching, splitting at single-byte delimiters, in-place lowering, byte and word conversion,
 * trimming trailing blank lines, ELF hashing over bytes or UTF-16 units, table-name and
 * command-line switch checks, and moving strings between vectors and the runtime's string list.
 * The functions share no state, so they can be called in any order.
 */
#include "lowlevel/strings/utils_text.h"

#include "platform/cmdline.h"
#include "platform/locale_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

void nxCharLower(char16_t* P) noexcept {
  if (!P) return;
  for (; *P; ++P) *P = platform::AnsiLowerChar(*P);
}

const char16_t* nxStrPosW(const char16_t* Str, const char16_t* SubStr) noexcept {
  // An empty SubStr yields nil here, not Str, unlike std::u16string_view::find, which would report
  // a match at position 0.
  if (!Str || !SubStr || !*SubStr) return nullptr;
  std::u16string_view s(Str), sub(SubStr);
  if (sub.size() > s.size()) return nullptr;
  size_t p = s.find(sub);
  return p == std::u16string_view::npos ? nullptr : Str + p;
}

int nxCmpContains(std::u16string_view Text, std::u16string_view SubText) noexcept {
  // An empty SubText counts as not contained (-1), though find would report it at position 0.
  if (SubText.empty() || SubText.size() > Text.size()) return -1;
  return Text.find(SubText) == std::u16string_view::npos ? -1 : 0;
}

void nxStrToWideBuf(std::u16string_view S, char16_t* Buf, size_t MaxChars) noexcept {
  if (!Buf) return;
  // Buf needs n + 1 units, for example S "abcdef" with MaxChars 4 writes "abcd" and the 0 into
  // Buf[4].
  size_t n = std::min(S.size(), MaxChars);
  std::char_traits<char16_t>::copy(Buf, S.data(), n);
  Buf[n] = 0;
}

void nxSplitAtDelimiter(std::u16string_view S, std::string_view Delims, std::u16string& Left,
                        std::u16string& Right) {
  // The table is indexed by byte, so code units from 256 up never match a delimiter. Only the
  // first hit splits: "a=b=c" with "=" gives Left "a" and Right "b=c", and the delimiter itself
  // goes to neither side.
  bool set[256] = {};
  for (char d : Delims) set[static_cast<unsigned char>(d)] = true;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] < 256 && set[S[i]]) {
      Left.assign(S.substr(0, i));
      Right.assign(S.substr(i + 1));
      return;
    }
  }
  Left.assign(S);
  Right.clear();
}

void nxBytesToWideChars(const uint8_t* Src, char16_t* Dest, size_t Len) noexcept {
  // Each byte becomes one unit of the same value (0xE9 becomes U+00E9). Dest must hold Len units.
  for (size_t i = 0; i < Len; ++i) Dest[i] = Src[i];
}

void nxSwapWords(uint16_t* Words, size_t Count) noexcept {
  // Swaps the two bytes of each word in place, for example 0x1234 becomes 0x3412.
  for (size_t i = 0; i < Count; ++i) Words[i] = static_cast<uint16_t>((Words[i] >> 8) | (Words[i] << 8));
}

std::u16string nxTrimTrailingBlankLines(std::u16string_view S) {
  // A final line break ends the last line; it does not start another.
  std::vector<std::u16string> lines = platform::SplitLines(S);
  while (!lines.empty() && platform::Trim(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return {};
  // Lines that are blank but not at the end stay, and only the single-line case is trimmed. For
  // example, "a\r\nb\r\n\r\n" splits into a, b and an empty line. The empty line is dropped, and
  // the result is "a\r\nb\r\n\r\n".
  if (lines.size() == 1) return std::u16string(platform::TrimRight(lines[0]));
  std::u16string r;
  for (const auto& line : lines) {
    r += line;
    r += u"\r\n";
  }
  r += u"\r\n";
  return r;
}

namespace {

// One byte into the ELF hash; the top nibble is folded back and cleared.
inline uint32_t HashElfStep(uint32_t h, uint8_t b) noexcept {
  // After the shift, any bits in the top nibble are XORed into bits 4 to 7 and then cleared, so h
  // always stays below 2^28.
  h = (h << 4) + b;
  const uint32_t g = h & 0xF0000000u;
  if (g) {
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

}  // namespace

uint32_t nxHashElf(const void* Data, size_t Len) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  uint32_t h = 0;
  for (size_t i = 0; i < Len; ++i) h = HashElfStep(h, p[i]);
  return h;
}

uint32_t nxHashElfString(std::u16string_view S) noexcept {
  uint32_t h = 0;
  // The bytes of each unit in memory order (little-endian), as stored.
  for (char16_t c : S) {
    // The low byte goes in before the high byte, so u"A" hashes the bytes 0x41 and 0x00, the same
    // result as nxHashElf over a little-endian buffer of the string.
    h = HashElfStep(h, static_cast<uint8_t>(c & 0xFF));
    h = HashElfStep(h, static_cast<uint8_t>(c >> 8));
  }
  return h;
}

bool nxIsValidTableName(std::u16string_view S) noexcept {
  if (S.empty()) return false;
  return S.find_first_of(u"\"*./:<>?\\|") == std::u16string_view::npos;
}

bool nxFindCmdLineSwitch(std::u16string_view S) {
  for (const std::u16string& p : platform::CommandLineParams()) {
    // The length test rules out longer parameters with the same start: S "v" matches "-v" or "/V"
    // but not "-vx".
    if (p.size() == S.size() + 1 && (p[0] == u'-' || p[0] == u'/') &&
        platform::AsciiSameText(std::u16string_view(p).substr(1), S))
      return true;
  }
  return false;
}

void nxStringToUnicodeStrings(std::u16string_view S, TnxUnicodeStrings& A) {
  A.clear();
  // An empty S leaves the array empty rather than holding one empty string.
  if (!S.empty()) A.emplace_back(S);
}

void nxAppendUnicodeString(TnxUnicodeStrings& A, std::u16string_view S) { A.emplace_back(S); }

void nxExtractUnicodeString(TnxUnicodeStrings& A, int Index, std::u16string& S) {
  if (Index < 0 || static_cast<size_t>(Index) >= A.size())
    throw platform::EListError(platform::Format(platform::SListIndexError, {Index}));
  // The element is moved out before it is erased, so S takes over its buffer.
  S = std::move(A[static_cast<size_t>(Index)]);
  A.erase(A.begin() + Index);
}

void nxUnicodeStringsToStrings(const TnxUnicodeStrings& A, platform::TStringList& aStrings) {
  // BeginUpdate must be paired with EndUpdate on every path, so the catch closes the bracket
  // before it rethrows.
  aStrings.BeginUpdate();
  try {
    aStrings.Clear();
    for (const std::u16string& s : A) aStrings.Add(s);
  } catch (...) {
    aStrings.EndUpdate();
    throw;
  }
  aStrings.EndUpdate();
}

void nxStringsToStringArray(const platform::TStringList* aStrings, TnxUnicodeStrings& A) {
  A.clear();
  if (!aStrings) return;
  A.reserve(static_cast<size_t>(aStrings->Count()));
  for (int i = 0; i < aStrings->Count(); ++i) A.push_back(aStrings->Strings(i));
}

int32_t nxVarArrayLength(const platform::TnxVariant& V) {
  // 64-bit difference: the bounds may span the whole 32-bit range.
  return static_cast<int32_t>(int64_t{V.VarArrayHighBound(1)} - V.VarArrayLowBound(1) + 1);
}

bool nxStartsWith(std::u16string_view S, std::u16string_view Prefix) noexcept {
  // substr clamps to the length of S, so a Prefix longer than S compares unequal. An empty Prefix
  // always matches.
  return S.substr(0, Prefix.size()) == Prefix;
}

}  // namespace revurov
