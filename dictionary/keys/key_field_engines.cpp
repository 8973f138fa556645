/*
 * Builds and compares the key bytes of one field inside a composite key. The constructor reads the
 * key field descriptor and its field (type, lengths, code pages, locale, case and null rules) and
 * then binds function pointers. ChooseCompare picks a full compare, and for some types a partial
 * one, wrapped when the order is descending. ChooseBuildKey picks how field bytes become key bytes
 * and clears KeySameAsRecordFormat when they differ. Direct compares build scratch keys from field
 * data, unless key and field bytes are identical; descendants swap BuildKey through
 * ReplaceBuildKey after the base constructor.
 */
#include "dictionary/keys/key_field_engines.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/fmt_bcd.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_compare.h"
#include "platform/code_page.h"
#include "platform/guid.h"
#include "platform/locale.h"
#include "platform/nls.h"
#include "platform/os_error.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/endian.h"

namespace revurov {

// Registry of composite key field engine classes; FindKeyFieldEngineClass searches it by name.
constinit TnxClassRegistry nxCompositeKeyFieldEngines;

using E = TnxCompositeKeyFieldEngine;

namespace {

// Unaligned load: key and record bytes carry no alignment guarantee, so the value is copied out
// rather than read through a cast pointer.
template <class T>
T Ld(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Three-way result limited to -1, 0 or 1.
template <class T>
int Cmp3(T a, T b) noexcept {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// Only ASCII letters are folded; other bytes, including code page letters above 127, compare
// unchanged.
constexpr uint8_t AsciiUpper(uint8_t c) noexcept { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }
constexpr uint16_t AsciiUpperW(uint16_t c) noexcept { return c >= u'a' && c <= u'z' ? c & ~0x20 : c; }

bool FieldEnginesIsTextType(TnxFieldType t) noexcept {
  return t == nxtChar || t == nxtWideChar || t == nxtShortString || t == nxtNullString || t == nxtWideString;
}

// A partial length with the sentinels resolved.
int32_t ResolvePartial(int32_t aPartialLen, int32_t aLen1, int32_t aLen2) noexcept {
  // nxPartialLenOfFirst and nxPartialLenOfSecond take the length of the first or the second value,
  // and any other number is used as given; for example, nxPartialLenOfFirst with lengths 4 and 9
  // gives 4.
  if (aPartialLen == nxPartialLenOfFirst) return aLen1;
  if (aPartialLen == nxPartialLenOfSecond) return aLen2;
  return aPartialLen;
}

// UTF-16 text in a buffer of its own: keys and records give no alignment.
class WideText {
public:
  char16_t* Resize(size_t n) {
    // Up to 256 units use the inline array; longer text goes to the vector, which is resized to n.
    if (n <= kInline) {
      size_ = n;
      return inline_;
    }
    heap_.resize(n);
    size_ = n;
    return heap_.data();
  }
  const char16_t* Data() const noexcept { return size_ <= kInline ? inline_ : heap_.data(); }
  int Size() const noexcept { return static_cast<int>(size_); }
  void Truncate(size_t n) noexcept { size_ = std::min(size_, n); }

private:
  static constexpr size_t kInline = 256;
  char16_t inline_[kInline];
  std::vector<char16_t> heap_;
  size_t size_ = 0;
};

[[noreturn]] void RaiseConversion(const char16_t* aRoutine, const char16_t* aCall) {
  // Raises the last OS error, naming the routine and the failing call joined by a slash.
  nxRaiseLastOSError(std::u16string(aRoutine) + u"/" + aCall, 0);
}

// Bytes in a code page to UTF-16, asking for the length first.
void BytesToWide(uint32_t aCodePage, const uint8_t* aBytes, int aCount, WideText& aOut, const char16_t* aRoutine) {
  // Nothing to convert gives empty output without a call; a zero result from the call would
  // otherwise raise below.
  if (aCount <= 0) {
    aOut.Resize(0);
    return;
  }
  const char* src = reinterpret_cast<const char*>(aBytes);
  // The first call, with no buffer, returns the number of units needed; the second call must fill
  // exactly that many.
  const int n = platform::MultiByteToWideChar(aCodePage, 0, src, aCount, nullptr, 0);
  if (n <= 0) RaiseConversion(aRoutine, u"MultiByteToWideChar");
  char16_t* dst = aOut.Resize(static_cast<size_t>(n));
  if (platform::MultiByteToWideChar(aCodePage, 0, src, aCount, dst, n) != n)
    RaiseConversion(aRoutine, u"MultiByteToWideChar");
}

// Wide text into at most aRoom bytes of a code page, whole characters
// only. A character the code page cannot hold raises 9985: a substitute
// would make different values equal keys.
int WideToBytes(const E& e, uint32_t aCodePage, const char16_t* aText, int aCount, uint8_t* aOut, int aRoom) {
  // Each pass asks for the byte length of the remaining text and drops one character while it
  // exceeds aRoom. For example, with room 3 and 2 bytes per character: 3 characters need 6, 2 need
  // 4, and 1 needs 2 and is written.
  while (aCount > 0) {
    // With WC_ERR_INVALID_CHARS the call fails instead of substituting, and a result of 0 or less
    // raises.
    const int n = platform::WideCharToMultiByte(aCodePage, platform::WC_ERR_INVALID_CHARS, aText, aCount, nullptr, 0);
    if (n <= 0)
      throw EnxCompositeKeyFieldEngineException(
          nxeOutOfRange, u"Text of field %s cannot be held in code page %u of its key", {e.FieldName(), aCodePage});
    if (n <= aRoom) {
      std::vector<char> bytes(static_cast<size_t>(n));
      platform::WideCharToMultiByte(aCodePage, platform::WC_ERR_INVALID_CHARS, aText, aCount, bytes.data(), n);
      std::memcpy(aOut, bytes.data(), static_cast<size_t>(n));
      return n;
    }
    // Too long: drop the last character, a surrogate pair as one.
    --aCount;
    if (aCount > 0 && aText[aCount] >= 0xDC00 && aText[aCount] <= 0xDFFF && aText[aCount - 1] >= 0xD800 &&
        aText[aCount - 1] <= 0xDBFF)
      --aCount;
  }
  // Reached only when no character fits; then 0 bytes are written.
  return 0;
}

// At most aChars UTF-16 units, never half a surrogate pair.
int KeepChars(const char16_t* aText, int aCount, int aChars) noexcept {
  // Text already within the limit is kept whole. A cut that would end on a high surrogate drops
  // that surrogate too; for example, limit 3 with a pair at units 2 and 3 keeps 2 units.
  if (aCount <= aChars) return aCount;
  int n = std::max(aChars, 0);
  if (n > 0 && aText[n - 1] >= 0xD800 && aText[n - 1] <= 0xDBFF) --n;
  return n;
}

int StrNLen(const uint8_t* p, int aMax) noexcept {
  // Length up to the first zero byte, or aMax when no zero lies within aMax bytes; a negative aMax
  // counts as 0.
  const void* z = std::memchr(p, 0, static_cast<size_t>(std::max(aMax, 0)));
  return z ? static_cast<int>(static_cast<const uint8_t*>(z) - p) : std::max(aMax, 0);
}

int WStrNLen(const uint8_t* p, int aMaxUnits) noexcept {
  // Same as StrNLen, for 16-bit units read unaligned, two bytes each.
  for (int i = 0; i < aMaxUnits; ++i)
    if (platform::LoadU16(p + 2 * i) == 0) return i;
  return std::max(aMaxUnits, 0);
}

void LoadWide(const uint8_t* p, int aUnits, WideText& aOut) {
  // Copies aUnits raw units into the WideText buffer, so no char16_t is read from an unaligned
  // address.
  char16_t* d = aOut.Resize(static_cast<size_t>(aUnits));
  std::memcpy(d, p, static_cast<size_t>(aUnits) * 2);
}

// Scratch keys of one key field, given back on every path.
class FieldScratch {
public:
  // Draws from the engine's pool and zeroes KeyLength bytes, so a build that writes fewer bytes
  // leaves the rest defined.
  explicit FieldScratch(const E& e)
      : pool_(e.Allocator()), key_(static_cast<uint8_t*>(TnxMemoryPool::Alloc(pool_))) {
    std::memset(key_, 0, static_cast<size_t>(e.KeyLength()));
  }
  // Disposal happens in the destructor, so a raising BuildKey or compare still returns the buffer.
  ~FieldScratch() { TnxMemoryPool::DisposeDirect(pool_, key_); }
  FieldScratch(const FieldScratch&) = delete;
  FieldScratch& operator=(const FieldScratch&) = delete;
  uint8_t* Get() const noexcept { return key_; }

private:
  TnxPoolHandle pool_;
  uint8_t* key_;
};

// Floating point: NaN after every number and equal to itself, so that the
// order stays total.
template <class T>
int CmpFloat(T a, T b) noexcept {
  // Both NaN gives 0; when only one is NaN, that one is larger, so NaN against 1.0 gives 1.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return Cmp3(a, b);
}

long double KeyFieldEnginesLoadExtended(const uint8_t* p) noexcept {
  // The 10 stored bytes are copied into a zeroed long double.
  long double v = 0;
  std::memcpy(&v, p, 10);
  return v;
}

}  // namespace

// The routines bound into the slots; ascending forms, the descending ones
// negate them.
struct KeyFieldRoutines {
  // Any nonzero byte counts as true, so 1 and 2 compare equal.
  static int Bool(const E&, const uint8_t* a, const uint8_t* b) { return Cmp3<int>(a[0] != 0, b[0] != 0); }
  template <class T>
  static int Num(const E&, const uint8_t* a, const uint8_t* b) {
    // Signed or unsigned according to T, giving numeric order rather than byte order.
    return Cmp3(Ld<T>(a), Ld<T>(b));
  }
  template <class T>
  static int Float(const E&, const uint8_t* a, const uint8_t* b) {
    return CmpFloat(Ld<T>(a), Ld<T>(b));
  }
  static int Extended(const E&, const uint8_t* a, const uint8_t* b) {
    return CmpFloat(KeyFieldEnginesLoadExtended(a), KeyFieldEnginesLoadExtended(b));
  }
  static int Char(const E&, const uint8_t* a, const uint8_t* b) { return Cmp3(a[0], b[0]); }
  // Case-insensitive by ASCII folding only.
  static int CharI(const E&, const uint8_t* a, const uint8_t* b) { return Cmp3(AsciiUpper(a[0]), AsciiUpper(b[0])); }
  static int WideChar(const E&, const uint8_t* a, const uint8_t* b) {
    return Cmp3(platform::LoadU16(a), platform::LoadU16(b));
  }
  static int WideCharI(const E&, const uint8_t* a, const uint8_t* b) {
    return Cmp3(AsciiUpperW(platform::LoadU16(a)), AsciiUpperW(platform::LoadU16(b)));
  }
  static int Collate(const E& e, const WideText& a, const WideText& b) {
    // Every locale compare goes through the engine's collator, which the constructor opened with
    // the locale and compare flags.
    return e.Collator()->Compare(a.Data(), a.Size(), b.Data(), b.Size());
  }
  static int CharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
    // Each side's single byte is converted from the compare code page to UTF-16 and then collated.
    WideText wa, wb;
    BytesToWide(e.CompareCodepage(), a, 1, wa, u"CharCompareKey");
    BytesToWide(e.CompareCodepage(), b, 1, wb, u"CharCompareKey");
    return Collate(e, wa, wb);
  }
  static int WideCharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
    WideText wa, wb;
    LoadWide(a, 1, wa);
    LoadWide(b, 1, wb);
    return Collate(e, wa, wb);
  }
  static int Bytes(const E& e, const uint8_t* a, const uint8_t* b) {
    // All KeyLength bytes are compared by nxCmpBytes.
    return nxCmpBytes(a, b, static_cast<size_t>(e.KeyLength()));
  }
  static int BytesPartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    // Sentinels resolve to the key length, and the count is clamped to 0..KeyLength, so a partial
    // length of 100 on a 16-byte key compares 16 bytes.
    n = ResolvePartial(n, e.KeyLength(), e.KeyLength());
    return nxCmpBytes(a, b, static_cast<size_t>(std::clamp(n, 0, e.KeyLength())));
  }
  // GUIDs of a text key field order as their text; upper-case hexadecimal
  // in a fixed form orders the same in every locale, so the order does not
  // move with the process's locale.
  static int GuidText(const E&, const uint8_t* a, const uint8_t* b) {
    platform::TGUID ga, gb;
    std::memcpy(&ga, a, 16);
    std::memcpy(&gb, b, 16);
    const std::u16string sa = platform::GUIDToString(ga), sb = platform::GUIDToString(gb);
    return Cmp3(sa.compare(sb), 0);
  }
  static platform::TBcd LoadBcd(const E& e, const uint8_t* p) {
    platform::TBcd v;
    // Reads no further than the key length: first the precision byte, then the sign and places
    // byte, then the fraction bytes.
    const int32_t n = std::min(e.KeyLength(), 34);
    if (n >= 1) v.Precision = p[0];
    if (n >= 2) v.SignSpecialPlaces = p[1];
    if (n > 2) std::memcpy(v.Fraction, p + 2, static_cast<size_t>(n - 2));
    return v;
  }
  static int FmtBcd(const E& e, const uint8_t* a, const uint8_t* b) {
    return Cmp3(nxBcdCompare(LoadBcd(e, a), LoadBcd(e, b)), 0);
  }

  // ---- ShortString ----
  static uint8_t ShortMax(const E& e) noexcept { return static_cast<uint8_t>(std::min(e.KeyLength() - 1, 255)); }
  // The length byte is capped at ShortMax (key length minus 1, at most 255), so a length larger
  // than the key never leads to reading past it; for example, an 11-byte key caps at 10.
  static int ShortLen(const E& e, const uint8_t* p) noexcept { return std::min<int>(p[0], ShortMax(e)); }
  // nxCmpShortString's order, with memcmp doing the bytes: the hot path
  // of sorting keys.
  static int Short(const E& e, const uint8_t* a, const uint8_t* b) {
    const int max = ShortMax(e);
    const int la = std::min<int>(a[0], max), lb = std::min<int>(b[0], max);
    // The common prefix is compared with memcmp, and on a tie the shorter value comes first, so
    // 'AB' sorts before 'ABC'.
    if (int r = std::memcmp(a + 1, b + 1, static_cast<size_t>(std::min(la, lb)))) return r < 0 ? -1 : 1;
    return Cmp3(la, lb);
  }
  static int ShortI(const E& e, const uint8_t* a, const uint8_t* b) {
    return Cmp3(nxCmpShortStringI(a, b, ShortMax(e)), 0);
  }
  static int ShortPartialN(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    // Sentinels resolve against each side's capped length, and the result is clamped into
    // 0..ShortMax before it becomes nxCmpShortString's length limit.
    n = ResolvePartial(n, ShortLen(e, a), ShortLen(e, b));
    return static_cast<uint8_t>(std::clamp<int32_t>(n, 0, ShortMax(e)));
  }
  static int ShortPartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    return Cmp3(nxCmpShortString(a, b, static_cast<uint8_t>(ShortPartialN(e, a, b, n))), 0);
  }
  static int ShortPartialI(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    return Cmp3(nxCmpShortStringI(a, b, static_cast<uint8_t>(ShortPartialN(e, a, b, n))), 0);
  }
  static int ShortLocale(const E& e, const uint8_t* a, const uint8_t* b) {
    WideText wa, wb;
    // Only the bytes within the capped length are converted.
    BytesToWide(e.CompareCodepage(), a + 1, ShortLen(e, a), wa, u"ShortAnsiStrCompareKey");
    BytesToWide(e.CompareCodepage(), b + 1, ShortLen(e, b), wb, u"ShortAnsiStrCompareKey");
    return Collate(e, wa, wb);
  }
  // Counts characters, not bytes, whether the code page is multi-byte or
  // not: for a single-byte code page the two are the same.
  static int ShortLocalePartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    WideText wa, wb;
    BytesToWide(e.CompareCodepage(), a + 1, ShortLen(e, a), wa, u"ShortAnsiStrPartialCompareKeyMBCS");
    BytesToWide(e.CompareCodepage(), b + 1, ShortLen(e, b), wb, u"ShortAnsiStrPartialCompareKeyMBCS");
    // The partial length counts UTF-16 units after conversion, and each side is cut to that many
    // units without splitting a surrogate pair.
    n = std::max(ResolvePartial(n, wa.Size(), wb.Size()), 0);
    wa.Truncate(static_cast<size_t>(KeepChars(wa.Data(), wa.Size(), n)));
    wb.Truncate(static_cast<size_t>(KeepChars(wb.Data(), wb.Size(), n)));
    return Collate(e, wa, wb);
  }

  // ---- NullString ----
  template <bool CI>
  static int NullN(const uint8_t* a, const uint8_t* b, int n) {
    // Stops at the first difference or at a shared zero, and never reads beyond n bytes, so a
    // value that fills the key without a zero still ends.
    for (int i = 0; i < n; ++i) {
      const uint8_t ca = CI ? AsciiUpper(a[i]) : a[i];
      const uint8_t cb = CI ? AsciiUpper(b[i]) : b[i];
      if (ca != cb) return ca < cb ? -1 : 1;
      if (ca == 0) return 0;
    }
    return 0;
  }
  template <bool CI>
  static int Null(const E& e, const uint8_t* a, const uint8_t* b) {
    // The last key byte is left out; NullCopy keeps it for the terminator.
    return NullN<CI>(a, b, e.KeyLength() - 1);
  }
  template <bool CI>
  static int NullPartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    const int max = e.KeyLength() - 1;
    // Sentinel lengths are each value's own length within KeyLength-1.
    n = ResolvePartial(n, StrNLen(a, max), StrNLen(b, max));
    return NullN<CI>(a, b, std::clamp(n, 0, max));
  }
  static int NullLocale(const E& e, const uint8_t* a, const uint8_t* b) {
    WideText wa, wb;
    // The text before the first zero, within the whole key, is converted.
    BytesToWide(e.CompareCodepage(), a, StrNLen(a, e.KeyLength()), wa, u"NullAnsiStrCompareKey");
    BytesToWide(e.CompareCodepage(), b, StrNLen(b, e.KeyLength()), wb, u"NullAnsiStrCompareKey");
    return Collate(e, wa, wb);
  }
  static int NullLocalePartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    WideText wa, wb;
    BytesToWide(e.CompareCodepage(), a, StrNLen(a, e.KeyLength()), wa, u"NullAnsiStrPartialCompareKeyMBCS");
    BytesToWide(e.CompareCodepage(), b, StrNLen(b, e.KeyLength()), wb, u"NullAnsiStrPartialCompareKeyMBCS");
    n = std::max(ResolvePartial(n, wa.Size(), wb.Size()), 0);
    wa.Truncate(static_cast<size_t>(KeepChars(wa.Data(), wa.Size(), n)));
    wb.Truncate(static_cast<size_t>(KeepChars(wb.Data(), wb.Size(), n)));
    return Collate(e, wa, wb);
  }

  // ---- WideString ----
  static int WideMax(const E& e) noexcept { return e.KeyLength() / 2 - 1; }
  template <bool CI>
  static int WideN(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) {
      // Units are read unaligned; in the case-insensitive form only ASCII letters are folded.
      uint16_t ca = platform::LoadU16(a + 2 * i), cb = platform::LoadU16(b + 2 * i);
      if (CI) {
        ca = AsciiUpperW(ca);
        cb = AsciiUpperW(cb);
      }
      if (ca != cb) return ca < cb ? -1 : 1;
      if (ca == 0) return 0;
    }
    return 0;
  }
  template <bool CI>
  static int Wide(const E& e, const uint8_t* a, const uint8_t* b) {
    // WideMax is KeyLength/2-1, so a 42-byte key compares at most 20 units; the last unit is kept
    // for the terminator.
    return WideN<CI>(a, b, WideMax(e));
  }
  template <bool CI>
  static int WidePartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    const int max = WideMax(e);
    n = ResolvePartial(n, WStrNLen(a, max), WStrNLen(b, max));
    return WideN<CI>(a, b, std::clamp(n, 0, max));
  }
  // The whole value span in one copy, its last unit made the terminator:
  // no scan for the end before the collator's own, and never a read past
  // the key however the bytes came.
  static const char16_t* WholeWide(const E& e, const uint8_t* p, WideText& aOut) {
    const size_t units = static_cast<size_t>(e.KeyLength() / 2);
    // A key shorter than one unit has no text and reads as the empty string.
    if (units == 0) return u"";
    char16_t* d = aOut.Resize(units);
    std::memcpy(d, p, units * 2);
    d[units - 1] = 0;
    return d;
  }
  // A key's text read where it lies: aligned, and its last unit the zero
  // the copy would put there, so the collator stops inside the key at the
  // same place. Saves two copies per compare.
  static const char16_t* InPlaceWide(const E& e, const uint8_t* p) noexcept {
    const size_t units = static_cast<size_t>(e.KeyLength() / 2);
    if (units == 0 || reinterpret_cast<uintptr_t>(p) % alignof(char16_t) != 0 ||
        platform::LoadU16(p + 2 * (units - 1)) != 0)
      return nullptr;
    return reinterpret_cast<const char16_t*>(p);
  }
  static int WideLocale(const E& e, const uint8_t* a, const uint8_t* b) {
    // The in-place path is taken only when both sides qualify; otherwise both sides are copied, so
    // both are cut the same way.
    const char16_t* ia = InPlaceWide(e, a);
    const char16_t* ib = InPlaceWide(e, b);
    // Lengths of -1 let the collator stop at the zero, which the checks in InPlaceWide place
    // inside the key.
    if (ia && ib) return e.Collator()->Compare(ia, -1, ib, -1);
    WideText wa, wb;
    return e.Collator()->Compare(WholeWide(e, a, wa), -1, WholeWide(e, b, wb), -1);
  }
  static int WideLocalePartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    const int max = WideMax(e);
    // Each side's length is found within WideMax and the partial length is resolved and clamped;
    // then at most that many units are loaded before collating.
    const int la = WStrNLen(a, max), lb = WStrNLen(b, max);
    n = std::clamp(ResolvePartial(n, la, lb), 0, max);
    WideText wa, wb;
    LoadWide(a, std::min(la, n), wa);
    LoadWide(b, std::min(lb, n), wb);
    return Collate(e, wa, wb);
  }

  template <auto F>
  static int Neg(const E& e, const uint8_t* a, const uint8_t* b) {
    // Descending forms negate the ascending result.
    return -F(e, a, b);
  }
  template <auto F>
  static int NegPartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    return -F(e, a, b, n);
  }

  // ---- direct compares that build scratch keys ----
  static int FieldDirect(const E& e, const uint8_t* a, const uint8_t* b) {
    // Both field values are built into zeroed scratch keys and those keys are compared, so the
    // result follows exactly the key order.
    FieldScratch ka(e), kb(e);
    e.BuildKey(e, a, ka.Get());
    e.BuildKey(e, b, kb.Get());
    return e.CompareKey(e, ka.Get(), kb.Get());
  }
  static int PartialFieldDirect(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
    FieldScratch ka(e), kb(e);
    e.BuildKey(e, a, ka.Get());
    e.BuildKey(e, b, kb.Get());
    return e.PartialCompareKey(e, ka.Get(), kb.Get(), n);
  }
  static int KeyToFieldDirect(const E& e, const uint8_t* aKey, const uint8_t* aField) {
    // A key against raw field data: only the field side is built.
    FieldScratch k(e);
    e.BuildKey(e, aField, k.Get());
    return e.CompareKey(e, aKey, k.Get());
  }
  static int PartialKeyToFieldDirect(const E& e, const uint8_t* aKey, const uint8_t* aField, int32_t n) {
    FieldScratch k(e);
    e.BuildKey(e, aField, k.Get());
    return e.PartialCompareKey(e, aKey, k.Get(), n);
  }

  // ---- key building ----
  static void Copy(const E& e, const uint8_t* f, uint8_t* k) {
    // Copies BuildKeyLength bytes, which is the smaller of key and field length unless
    // ChooseBuildKey shortened it.
    std::memcpy(k, f, static_cast<size_t>(e.BuildKeyLength()));
  }
  static void ShortCopy(const E& e, const uint8_t* f, uint8_t* k) {
    // The length byte is capped to the room after it, so a stored length of 30 with a
    // BuildKeyLength of 11 keeps 10 bytes.
    const int n = std::min<int>(f[0], e.BuildKeyLength() - 1);
    k[0] = static_cast<uint8_t>(n);
    std::memcpy(k + 1, f + 1, static_cast<size_t>(n));
  }
  static void NullCopy(const E& e, const uint8_t* f, uint8_t* k) {
    // At most BuildKeyLength-1 text bytes are copied and the rest is zero-filled up to
    // BuildKeyLength, so the key always ends in a zero.
    const int n = StrNLen(f, e.BuildKeyLength() - 1);
    std::memcpy(k, f, static_cast<size_t>(n));
    std::memset(k + n, 0, static_cast<size_t>(e.BuildKeyLength() - n));
  }
  static void WideCopy(const E& e, const uint8_t* f, uint8_t* k) {
    // Same for wide text, in units: at most units-1 are copied and the rest are zeroed.
    const int units = e.BuildKeyLength() / 2;
    const int n = WStrNLen(f, units - 1);
    std::memcpy(k, f, static_cast<size_t>(n) * 2);
    std::memset(k + 2 * n, 0, static_cast<size_t>(units - n) * 2);
  }
  // Text into another code page (or the same, cut to KeyChars characters):
  // whole characters that fit.
  static void ShortRecode(const E& e, const uint8_t* f, uint8_t* k, uint32_t aTarget, const char16_t* aRoutine) {
    // Reads the stored length capped to the field's room, converts from the storage code page and
    // keeps at most KeyChars UTF-16 units. It then writes as many whole characters as fit in the
    // key's room (at most 255), and the written byte count becomes the length byte.
    const int len = std::min<int>(f[0], e.FieldLength() - 1);
    WideText w;
    BytesToWide(e.StorageCodepage(), f + 1, len, w, aRoutine);
    const int keep = KeepChars(w.Data(), w.Size(), e.KeyChars());
    k[0] = static_cast<uint8_t>(WideToBytes(e, aTarget, w.Data(), keep, k + 1, std::min(e.KeyLength() - 1, 255)));
  }
  static void ShortConvert(const E& e, const uint8_t* f, uint8_t* k) {
    // Recodes into the compare code page, so the locale compares read the key in that code page.
    ShortRecode(e, f, k, e.CompareCodepage(), u"ShortStrBuildKeyConvert");
  }
  static void ShortTruncate(const E& e, const uint8_t* f, uint8_t* k) {
    // Keeps the same code page and only cuts to KeyChars characters, working on characters so a
    // multi-byte character is never split.
    ShortRecode(e, f, k, e.StorageCodepage(), u"ShortStrBuildKeyTruncate");
  }
  static void NullRecode(const E& e, const uint8_t* f, uint8_t* k, uint32_t aTarget, const char16_t* aRoutine) {
    WideText w;
    // The field's text before its first zero, within FieldLength, is converted.
    BytesToWide(e.StorageCodepage(), f, StrNLen(f, e.FieldLength()), w, aRoutine);
    const int keep = KeepChars(w.Data(), w.Size(), e.KeyChars());
    // Room is KeyLength-1, so at least one zero always follows; the remaining bytes are
    // zero-filled.
    const int n = WideToBytes(e, aTarget, w.Data(), keep, k, e.KeyLength() - 1);
    std::memset(k + n, 0, static_cast<size_t>(e.KeyLength() - n));
  }
  static void NullConvert(const E& e, const uint8_t* f, uint8_t* k) {
    NullRecode(e, f, k, e.CompareCodepage(), u"NullStrBuildKeyConvert");
  }
  static void NullTruncate(const E& e, const uint8_t* f, uint8_t* k) {
    NullRecode(e, f, k, e.StorageCodepage(), u"NullStrBuildKeyTruncate");
  }

  static uint32_t CopyBack(const E& e, const uint8_t* k, uint8_t* f) {
    // Bound only when key bytes equal field bytes: BuildKeyLength bytes go back and 0 reports
    // success.
    std::memcpy(f, k, static_cast<size_t>(e.BuildKeyLength()));
    return 0;
  }
  static uint32_t NoKeyToRecord(const E&, const uint8_t*, uint8_t*) { return nxeCapabilityNotSupported; }
  static void AsVariant(const E& e, const uint8_t* k, platform::TnxVariant& v) {
    // Converts the key bytes as a value of the field's type, using the compare code page and the
    // key's units.
    nxNativeToVariant(e.FieldType(), e.CompareCodepage(), e.KeyUnits(), v, e.KeyLength(), k, e.FieldDecPl());
  }

  // ---- the named descendants ----
  static void NumbersOnly(const E& e, const uint8_t* f, uint8_t* k) {
    // Keeps only the digits 0 to 9, in order, as many as fit, so 'A1-B2-C3' becomes '123'.
    switch (e.FieldType()) {
      case nxtShortString: {
        // The whole build span is zeroed first, so the bytes after the digits are defined.
        std::memset(k, 0, static_cast<size_t>(e.BuildKeyLength()));
        const int len = std::min<int>(f[0], e.FieldLength() - 1);
        int n = 0;
        for (int i = 0; i < len && n < e.BuildKeyLength() - 1; ++i)
          if (f[1 + i] >= '0' && f[1 + i] <= '9') k[1 + n++] = f[1 + i];
        k[0] = static_cast<uint8_t>(n);
        break;
      }
      case nxtNullString: {
        const int len = StrNLen(f, e.FieldLength());
        int n = 0;
        for (int i = 0; i < len && n < e.BuildKeyLength() - 1; ++i)
          if (f[i] >= '0' && f[i] <= '9') k[n++] = f[i];
        std::memset(k + n, 0, static_cast<size_t>(e.BuildKeyLength() - n));
        break;
      }
      // The constructor admits only the three text types, so this branch handles WideString.
      default: {  // nxtWideString
        const int len = WStrNLen(f, e.FieldLength() / 2);
        const int max = e.BuildKeyLength() / 2 - 1;
        int n = 0;
        for (int i = 0; i < len && n < max; ++i) {
          const uint16_t c = platform::LoadU16(f + 2 * i);
          if (c >= u'0' && c <= u'9') platform::StoreU16(k + 2 * n++, c);
        }
        std::memset(k + 2 * n, 0, static_cast<size_t>(e.BuildKeyLength() - 2 * n));
        break;
      }
    }
  }
  // A date-time field holds milliseconds since day 1 as a double. Values
  // outside the calendar (years 1 to 9999) stay as they are, as does NaN:
  // they keep their own place in the order.
  static constexpr double kDayAfterLast = 3652060;  // 10000-01-01
  static bool SplitMs(double aMs, int64_t& aDay) {
    // Rounds to the nearest millisecond. NaN, infinity, negative values and values from
    // kDayAfterLast on give false; 1.5 days (129600000 ms) gives day 1.
    if (!std::isfinite(aMs)) return false;
    const double r = std::nearbyint(aMs);
    if (r < 0 || r >= kDayAfterLast * double{platform::MSecsPerDay}) return false;
    aDay = static_cast<int64_t>(r) / platform::MSecsPerDay;
    return true;
  }
  static void DateOnly(const E&, const uint8_t* f, uint8_t* k) {
    double ms = Ld<double>(f);
    int64_t day;
    // Keeps only the day, so 129600000 ms becomes 86400000 and every time of one day builds the
    // same key; values outside the range pass through unchanged.
    if (SplitMs(ms, day)) ms = static_cast<double>(day * platform::MSecsPerDay);
    std::memcpy(k, &ms, 8);
  }
  static void DateOnlyProcess(const E& e, const uint8_t* f, uint8_t* k) {
    double ms = Ld<double>(f);
    int64_t day;
    if (SplitMs(ms, day)) {
      // The day is mapped by the class's ProcessDate and then scaled back to milliseconds; the
      // cast relies on e being a TnxDateOnlyProcessCKFE, the class whose constructor installs this
      // routine.
      const auto& p = static_cast<const TnxDateOnlyProcessCKFE&>(e);
      ms = static_cast<double>(int64_t{p.ProcessDate(static_cast<int32_t>(day))} * platform::MSecsPerDay);
    }
    std::memcpy(k, &ms, 8);
  }
};

using R = KeyFieldRoutines;

namespace {

template <auto F>
E::TCompare Pick(bool aDescending) {
  // Gives the ascending routine or its negated form; F is fixed at compile time, so each choice is
  // its own function.
  return aDescending ? &R::Neg<F> : F;
}
template <auto F>
E::TPartialCompare PickPartial(bool aDescending) {
  return aDescending ? &R::NegPartial<F> : F;
}

const TnxKeyFieldEngineClass* FindKeyFieldEngineClass(std::u16string_view aName) {
  const TnxKeyFieldEngineClass& root = TnxCompositeKeyFieldEngine::ClassInfo();
  // An empty name selects the root class itself.
  return nxFindClassAs<TnxKeyFieldEngineClass>(root, aName.empty() ? root.Name : aName);
}

const TnxKeyFieldEngineClass& EngineClassOf(TnxKeyFieldDescriptor& aDescriptor) {
  const TnxKeyFieldEngineClass* cls = FindKeyFieldEngineClass(aDescriptor.KeyFieldEngine());
  // Raises with the descriptor's engine name when no class is registered under it, or the class
  // has no Create hook.
  if (!cls || !cls->Create)
    throw EnxCompositeKeyFieldEngineException(nxeSubEngineNotSupported,
                                              u"CompositeKeyFieldEngine \"%s\" is not registered",
                                              {aDescriptor.KeyFieldEngine()});
  return *cls;
}

}  // namespace

TnxCompositeKeyFieldEngine::TnxCompositeKeyFieldEngine(TnxKeyFieldDescriptor& aDescriptor) {
  // Defaults before any choice is made: key and field bytes are assumed to match, and the direct
  // compares build scratch keys.
  KeySameAsRecordFormat = true;
  KeyAsVariant = &R::AsVariant;
  CompareFieldDirect = &R::FieldDirect;
  PartialCompareFieldDirect = &R::PartialFieldDirect;
  CompareKeyToFieldDirect = &R::KeyToFieldDirect;
  PartialCompareKeyToFieldDirect = &R::PartialKeyToFieldDirect;
  ckfeKeyChars = aDescriptor.KeyChars();

  ckfeDescending = !aDescriptor.Ascend();
  // nbBottom sets InvertNull, nbAsAscend sets it only for descending keys, the two filter settings
  // set their own flags, and nbTop leaves everything as it is.
  switch (aDescriptor.NullBehaviour()) {
    case nbBottom: InvertNull = true; break;
    case nbAsAscend: InvertNull = ckfeDescending; break;
    case nbFilterNull: FilterNull = true; break;
    case nbFilterNonNull: FilterNonNull = true; break;
    case nbTop: break;
  }

  TnxFieldDescriptor* field = aDescriptor.Field();
  // A key field whose field cannot be found raises, naming the field number.
  if (!field)
    throw EnxCompositeKeyFieldEngineException(nxeInvalidParameter, u"Key field without field: %d",
                                              {aDescriptor.FieldNumber()});
  ckfeFieldName = field->Name();
  ckfeFieldType = field->FieldType();
  ckfeFieldDecPl = field->DecPl();
  ckfeFieldLength = field->Length();
  ckfeFieldOffset = field->Offset();
  ckfeFieldNumber = field->Number();
  ckfeFieldUnits = field->Units();
  // For text types the key is measured in KeyChars characters; other types keep the field's units.
  ckfeKeyUnits = ckfeFieldType == nxtShortString || ckfeFieldType == nxtNullString || ckfeFieldType == nxtWideString
                     ? ckfeKeyChars
                     : field->Units();
  // The storage code page comes from the field's locale; without one it keeps its default.
  if (TnxLocaleDescriptor* fieldLocale = field->GetUsedLocaleDescriptor())
    ckfeStorageCodepage = static_cast<uint16_t>(fieldLocale->GetStorageCodepage());

  const int64_t keyLength = aDescriptor.KeyLength();
  // The key length must lie between 1 and nxMax16BitLength. The build length is the shorter of key
  // and field, so a 20-byte key over a 31-byte field copies 20 bytes.
  if (keyLength <= 0 || keyLength > nxMax16BitLength)
    throw EnxCompositeKeyFieldEngineException(nxeInvalidParameter, u"Invalid key length of field %s: %d",
                                              {ckfeFieldName, keyLength});
  ckfeKeyLength = static_cast<int32_t>(keyLength);
  ckfeBuildKeyLength = std::min(ckfeKeyLength, ckfeFieldLength);

  ckfeLocaleDescriptor = aDescriptor.GetUsedLocaleDescriptor();
  // Case insensitivity comes only from a text key field descriptor; it sets both the byte-order
  // flag and the collator flag.
  if (auto* text = dynamic_cast<TnxTextKeyFieldDescriptor*>(&aDescriptor); text && text->IgnoreCase()) {
    ckfeCaseInsensitive = true;
    ckfeCompareFlags |= platform::NORM_IGNORECASE;
  }
  if (ckfeLocaleDescriptor) {
    ckfeLocale = ckfeLocaleDescriptor->Locale();
    ckfeCompareCodepage = static_cast<uint16_t>(ckfeLocaleDescriptor->GetCompareCodepage());
    // A locale whose current version differs from its build version marks text and memo keys,
    // whose order depends on collation.
    if (!ckfeLocaleDescriptor->GetCurrentLocaleVersionEqualToBuildVersion())
      ckfeNLSVersionChanged = FieldEnginesIsTextType(ckfeFieldType) || ckfeFieldType == nxtBlobMemo ||
                              ckfeFieldType == nxtBlobWideMemo;
    ckfeCompareFlags |= ckfeLocaleDescriptor->GetFlags();
  }

  // A locale forces collation. Without one, wide types take byte order from the dictionary
  // setting, or from nxDisable30900LocaleFixes when no dictionary is found; other types keep their
  // default.
  if (ckfeLocale != 0) {
    ckfeUseByteOrder = false;
  } else if (ckfeFieldType == nxtWideChar || ckfeFieldType == nxtWideString) {
    TnxPersistent* dictionary = nullptr;
    if (aDescriptor.FindParentOfType(TnxDataDictionary::ClassInfo(), dictionary))
      ckfeUseByteOrder = static_cast<TnxDataDictionary*>(dictionary)->UseByteOrderForWideString();
    else
      ckfeUseByteOrder = !nxDisable30900LocaleFixes();
  }
  if (!ckfeUseByteOrder && FieldEnginesIsTextType(ckfeFieldType)) {
    // Without a locale, the root collation: its order is the same on every
    // machine, whatever the process's locale.
    const uint32_t locale = ckfeLocale != 0 ? ckfeLocale : platform::LOCALE_INVARIANT;
    ckfeCollator = platform::TLocaleCollator::Open(locale, ckfeCompareFlags);
    // A collator that fails to open raises the last OS error.
    if (!ckfeCollator) nxRaiseLastOSError(u"TnxCompositeKeyFieldEngine/ucol_open", 0);
  }

  // Conversion is needed only when both code pages are known and they differ.
  ckfeConversionNeeded = ckfeStorageCodepage != 0 && ckfeCompareCodepage != 0 &&
                         ckfeStorageCodepage != ckfeCompareCodepage;
  auto multiByte = [](uint16_t aCodePage) {
    if (aCodePage == 0) return false;
    const int size = platform::CodePageMaxCharSize(aCodePage);
    // A code page that reports size 0 is unknown; EINVAL is set so that the raised OS error
    // carries a code.
    if (size == 0) {
      platform::SetLastOSError(EINVAL);
      nxRaiseLastOSError(u"TnxCompositeKeyFieldEngine/GetCPInfo", 0);
    }
    return size > 1;
  };
  ckfeStorageMBCS = multiByte(ckfeStorageCodepage);
  ckfeCompareMBCS = multiByte(ckfeCompareCodepage);

  // Order matters: ChooseCompare runs first, then ChooseBuildKey, which may clear
  // KeySameAsRecordFormat. Only after that can copy-back and the direct compares be decided.
  ChooseCompare(aDescriptor);
  KeyToRecord = &R::NoKeyToRecord;
  ChooseBuildKey();
  if (KeySameAsRecordFormat) {
    KeyToRecord = &R::CopyBack;
    // With identical format and equal lengths, field bytes already form a key, so the direct
    // compares skip building scratch keys.
    if (ckfeKeyLength == ckfeFieldLength) {
      CompareFieldDirect = CompareKeyToFieldDirect = CompareKey;
      PartialCompareFieldDirect = PartialCompareKeyToFieldDirect = PartialCompareKey;
    }
  }
  // A type with no partial compare gets no partial direct compares either.
  if (!PartialCompareKey) PartialCompareFieldDirect = PartialCompareKeyToFieldDirect = nullptr;
  // Pool for scratch keys of exactly this key length; FieldScratch allocates from it.
  ckfeAllocator = nxGetMemoryPool(static_cast<uint32_t>(ckfeKeyLength));
}

TnxCompositeKeyFieldEngine::~TnxCompositeKeyFieldEngine() = default;

void TnxCompositeKeyFieldEngine::ChooseCompare(TnxKeyFieldDescriptor& aDescriptor) {
  const bool d = ckfeDescending;
  const bool ci = ckfeCaseInsensitive;
  const bool bo = ckfeUseByteOrder;
  switch (ckfeFieldType) {
    case nxtBoolean: CompareKey = Pick<&R::Bool>(d); break;
    case nxtChar:
      // Byte order chooses raw or ASCII-folded compares; otherwise the locale collator compares.
      CompareKey = bo ? (ci ? Pick<&R::CharI>(d) : Pick<&R::Char>(d)) : Pick<&R::CharLocale>(d);
      break;
    case nxtWideChar:
      CompareKey = bo ? (ci ? Pick<&R::WideCharI>(d) : Pick<&R::WideChar>(d)) : Pick<&R::WideCharLocale>(d);
      break;
    case nxtByte: CompareKey = Pick<&R::Num<uint8_t>>(d); break;
    case nxtWord16: CompareKey = Pick<&R::Num<uint16_t>>(d); break;
    case nxtWord32: case nxtAutoInc: case nxtRecRev: CompareKey = Pick<&R::Num<uint32_t>>(d); break;
    case nxtInt8: CompareKey = Pick<&R::Num<int8_t>>(d); break;
    case nxtInt16: CompareKey = Pick<&R::Num<int16_t>>(d); break;
    case nxtInt32: case nxtDate: case nxtTime:
      CompareKey = Pick<&R::Num<int32_t>>(d);
      ckfeInlineCompare = icInt32;
      break;
    case nxtInt64: case nxtRefNr: case nxtCurrency: case nxtBCD:
      CompareKey = Pick<&R::Num<int64_t>>(d);
      ckfeInlineCompare = icInt64;
      break;
    case nxtSingle: CompareKey = Pick<&R::Float<float>>(d); break;
    case nxtDouble: case nxtDateTime: case nxtInterval: CompareKey = Pick<&R::Float<double>>(d); break;
    case nxtExtended: CompareKey = Pick<&R::Extended>(d); break;
    case nxtByteArray:
      CompareKey = Pick<&R::Bytes>(d);
      PartialCompareKey = PickPartial<&R::BytesPartial>(d);
      break;
    case nxtGuid:
      // A GUID in a text key field orders as its text; otherwise it orders as raw bytes.
      CompareKey = dynamic_cast<TnxTextKeyFieldDescriptor*>(&aDescriptor) ? Pick<&R::GuidText>(d) : Pick<&R::Bytes>(d);
      break;
    case nxtFmtBCD: CompareKey = Pick<&R::FmtBcd>(d); break;
    case nxtShortString:
      if (bo) {
        CompareKey = ci ? Pick<&R::ShortI>(d) : Pick<&R::Short>(d);
        // Only the case-sensitive byte-order ShortString compare is marked for inline comparison.
        if (!ci) ckfeInlineCompare = icShortString;
        PartialCompareKey = ci ? PickPartial<&R::ShortPartialI>(d) : PickPartial<&R::ShortPartial>(d);
      } else {
        CompareKey = Pick<&R::ShortLocale>(d);
        PartialCompareKey = PickPartial<&R::ShortLocalePartial>(d);
      }
      break;
    case nxtNullString:
      if (bo) {
        CompareKey = ci ? Pick<&R::Null<true>>(d) : Pick<&R::Null<false>>(d);
        PartialCompareKey = ci ? PickPartial<&R::NullPartial<true>>(d) : PickPartial<&R::NullPartial<false>>(d);
      } else {
        CompareKey = Pick<&R::NullLocale>(d);
        PartialCompareKey = PickPartial<&R::NullLocalePartial>(d);
      }
      break;
    case nxtWideString:
      if (bo) {
        CompareKey = ci ? Pick<&R::Wide<true>>(d) : Pick<&R::Wide<false>>(d);
        PartialCompareKey = ci ? PickPartial<&R::WidePartial<true>>(d) : PickPartial<&R::WidePartial<false>>(d);
      } else {
        CompareKey = Pick<&R::WideLocale>(d);
        PartialCompareKey = PickPartial<&R::WideLocalePartial>(d);
      }
      break;
    // Any type not listed here, such as the memo types, raises.
    default:
      throw EnxCompositeKeyFieldEngineException(nxeCapabilityNotSupported,
                                                u"FieldType \"%s\" not supported by TnxCompositeKeyFieldEngine",
                                                {nxFieldTypeNames[ckfeFieldType]});
  }
}

void TnxCompositeKeyFieldEngine::ChooseBuildKey() {
  // True when the key holds fewer characters than the field.
  const bool shorter = ckfeKeyChars < ckfeFieldUnits;
  switch (ckfeFieldType) {
    case nxtShortString:
      BuildKey = &R::ShortCopy;
      if (ckfeConversionNeeded) {
        BuildKey = &R::ShortConvert;
        KeySameAsRecordFormat = false;
      } else if (shorter) {
        // Multi-byte text is cut by characters through ShortTruncate. Single-byte text is cut by
        // bytes, the length byte plus KeyChars, so KeyChars 10 copies 11 bytes.
        if (ckfeStorageMBCS)
          BuildKey = &R::ShortTruncate;
        else
          ckfeBuildKeyLength = std::min(ckfeKeyChars + 1, ckfeKeyLength);
        KeySameAsRecordFormat = false;
      }
      break;
    case nxtNullString:
      BuildKey = &R::NullCopy;
      if (ckfeConversionNeeded) {
        BuildKey = &R::NullConvert;
        KeySameAsRecordFormat = false;
      } else if (shorter) {
        if (ckfeStorageMBCS)
          BuildKey = &R::NullTruncate;
        else
          ckfeBuildKeyLength = std::min(ckfeKeyChars + 1, ckfeKeyLength);
        KeySameAsRecordFormat = false;
      }
      break;
    case nxtWideString:
      BuildKey = &R::WideCopy;
      if (shorter) {
        // KeyChars units plus a terminator, in bytes: KeyChars 10 gives 22 bytes, capped at the
        // key length.
        ckfeBuildKeyLength = std::min((ckfeKeyChars + 1) * 2, ckfeKeyLength);
        KeySameAsRecordFormat = false;
      }
      break;
    default: BuildKey = &R::Copy; break;
  }
}

void TnxCompositeKeyFieldEngine::ReplaceBuildKey(TBuildKey aBuildKey) noexcept {
  // A descendant's build routine changes the key. So copy-back is withdrawn and the direct
  // compares go back to building scratch keys; the partial ones do so only when the type has a
  // partial compare.
  BuildKey = aBuildKey;
  KeySameAsRecordFormat = false;
  KeyToRecord = &R::NoKeyToRecord;
  CompareFieldDirect = &R::FieldDirect;
  CompareKeyToFieldDirect = &R::KeyToFieldDirect;
  if (PartialCompareKey) {
    PartialCompareFieldDirect = &R::PartialFieldDirect;
    PartialCompareKeyToFieldDirect = &R::PartialKeyToFieldDirect;
  }
}

std::array<uint8_t, 4> TnxCompositeKeyFieldEngine::CollationVersion() const noexcept {
  // Without a collator, a value-initialised array is returned.
  return ckfeCollator ? ckfeCollator->Version() : std::array<uint8_t, 4>{};
}

bool TnxCompositeKeyFieldEngine::SupportsFieldType(TnxFieldType aFieldType) noexcept {
  // Types up to nxtInterval and those from nxtByteArray to nxtGuid, by their order in the type
  // enumeration.
  return (aFieldType <= nxtInterval) || (aFieldType >= nxtByteArray && aFieldType <= nxtGuid);
}

std::unique_ptr<TnxCompositeKeyFieldEngine> TnxCompositeKeyFieldEngine::CreateEngine(
    TnxKeyFieldDescriptor& aDescriptor) {
  return EngineClassOf(aDescriptor).Create(aDescriptor);
}

void TnxCompositeKeyFieldEngine::CheckValidBase(TnxKeyFieldDescriptor& aDescriptor) {
  // Validation by construction: the engine is built and destroyed at once, so any check in its
  // constructor raises here.
  EngineClassOf(aDescriptor).Create(aDescriptor);
}

bool TnxCompositeKeyFieldEngine::CheckSupportsFieldType(std::u16string_view aEngineName, TnxFieldType aFieldType) {
  const TnxKeyFieldEngineClass* cls = FindKeyFieldEngineClass(aEngineName);
  // False for an unknown engine name or for a class without a SupportsFieldType hook.
  return cls && cls->SupportsFieldType && cls->SupportsFieldType(aFieldType);
}

std::u16string TnxCompositeKeyFieldEngine::RegisteredEngines() {
  std::vector<TnxRegisteredClassEntry> entries;
  // Names of the registered classes, joined with commas.
  ClassInfo().GetRegistered(entries, true);
  std::u16string s;
  for (const auto& e : entries) {
    if (!s.empty()) s += u',';
    s += e.Name;
  }
  return s;
}

// ---- descendants ----

TnxNumbersOnlyCKFE::TnxNumbersOnlyCKFE(TnxKeyFieldDescriptor& aDescriptor)
    : TnxCompositeKeyFieldEngine(aDescriptor) {
  // The base constructor has already done the full setup; the type check follows, and then the
  // build routine is replaced.
  if (!SupportsFieldType(FieldType()))
    throw EnxCompositeKeyFieldEngineException(nxeCapabilityNotSupported,
                                              u"FieldType \"%s\" not supported by TnxNumbersOnlyCKFE",
                                              {nxFieldTypeNames[FieldType()]});
  ReplaceBuildKey(&R::NumbersOnly);
}

bool TnxNumbersOnlyCKFE::SupportsFieldType(TnxFieldType aFieldType) noexcept {
  return aFieldType == nxtShortString || aFieldType == nxtNullString || aFieldType == nxtWideString;
}

TnxDateOnlyCKFE::TnxDateOnlyCKFE(TnxKeyFieldDescriptor& aDescriptor) : TnxCompositeKeyFieldEngine(aDescriptor) {
  if (!SupportsFieldType(FieldType()))
    throw EnxCompositeKeyFieldEngineException(nxeCapabilityNotSupported,
                                              u"FieldType \"%s\" not supported by TnxDateOnlyCKFE",
                                              {nxFieldTypeNames[FieldType()]});
  ReplaceBuildKey(&R::DateOnly);
}

bool TnxDateOnlyCKFE::SupportsFieldType(TnxFieldType aFieldType) noexcept { return aFieldType == nxtDateTime; }

TnxDateOnlyProcessCKFE::TnxDateOnlyProcessCKFE(TnxKeyFieldDescriptor& aDescriptor)
    : TnxCompositeKeyFieldEngine(aDescriptor) {
  if (!SupportsFieldType(FieldType()))
    throw EnxCompositeKeyFieldEngineException(nxeCapabilityNotSupported,
                                              u"FieldType \"%s\" not supported by TnxDateOnlyProcessCKFE",
                                              {nxFieldTypeNames[FieldType()]});
  ReplaceBuildKey(&R::DateOnlyProcess);
}

bool TnxDateOnlyProcessCKFE::SupportsFieldType(TnxFieldType aFieldType) noexcept {
  return aFieldType == nxtDateTime;
}

int32_t TnxDateOnlyWeekCKFE::ProcessDate(int32_t aDayNumber) const noexcept {
  // Weeks are counted from day 1: day 20 gives 20 - 19 % 7 = 15, the first day of its seven-day
  // block, and days below 8 give 1.
  return aDayNumber < 8 ? 1 : aDayNumber - (aDayNumber - 1) % 7;
}

namespace {

// Day number (1 = 1 January of year 1) as a date, and back.
void DayToDate(int32_t aDay, int& aYear, int& aMonth, int& aDayOfMonth) {
  // Shifts by platform::DateDelta between this day numbering and the platform's date value.
  platform::DecodeDate(static_cast<double>(aDay - platform::DateDelta), aYear, aMonth, aDayOfMonth);
}
int32_t DateToDay(int aYear, int aMonth, int aDay) {
  return static_cast<int32_t>(platform::EncodeDate(aYear, aMonth, aDay)) + platform::DateDelta;
}

}  // namespace

int32_t TnxDateOnlyMonthCKFE::ProcessDate(int32_t aDayNumber) const noexcept {
  // Days 1 to 31 fall in January of year 1, whose first day is 1; later days map to the first day
  // of their month.
  if (aDayNumber < 32) return 1;
  int y, m, d;
  DayToDate(aDayNumber, y, m, d);
  return DateToDay(y, m, 1);
}

int32_t TnxDateOnlyYearCKFE::ProcessDate(int32_t aDayNumber) const noexcept {
  // Days 1 to 365 lie in year 1; later days map to 1 January of their year.
  if (aDayNumber < 366) return 1;
  int y, m, d;
  DayToDate(aDayNumber, y, m, d);
  return DateToDay(y, 1, 1);
}

}  // namespace revurov
