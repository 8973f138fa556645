// Typed values: the framework's open arrays of values of mixed kinds, as
// key searches, ranges and parameter lists take them.
//
// Contract: a value keeps the kind its C++ type gives it, because callers
// tell the kinds apart (a reference-number key takes a 64-bit integer and
// refuses a 32-bit one): `5` is vtInteger, `int64_t{5}` vtInt64 (as is any
// unsigned 32-bit or wider integer, which a 32-bit kind cannot hold),
// `true` vtBoolean, a double vtExtended, `u"x"` and std::u16string
// vtUnicodeString, `"x"` and std::string vtAnsiString (bytes in the
// thread's ANSI code page), char vtChar, char16_t vtWideChar, a variant
// vtVariant, nullptr a nil vtPointer. Currency and short strings have
// named makers. A value owns what it holds, so arrays of them can be kept.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/variant.h"

namespace revurov {

enum TVarRecKind : uint8_t {
  vtInteger = 0, vtBoolean = 1, vtChar = 2, vtExtended = 3, vtString = 4, vtPointer = 5,
  vtPChar = 6, vtObject = 7, vtClass = 8, vtWideChar = 9, vtPWideChar = 10, vtAnsiString = 11,
  vtCurrency = 12, vtVariant = 13, vtInterface = 14, vtWideString = 15, vtInt64 = 16,
  vtUnicodeString = 17,
};

class TVarRec {
public:
  TVarRec(std::nullptr_t) noexcept : vrKind(vtPointer) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  TVarRec(T aValue) noexcept
      : vrKind(std::is_signed_v<T> ? (sizeof(T) <= 4 ? vtInteger : vtInt64)
                                   : (sizeof(T) < 4 ? vtInteger : vtInt64)),
        vrInt(static_cast<int64_t>(aValue)) {}
  TVarRec(bool aValue) noexcept : vrKind(vtBoolean), vrInt(aValue ? 1 : 0) {}
  TVarRec(char aValue) : vrKind(vtChar), vrAnsi(1, aValue) {}
  TVarRec(char16_t aValue) : vrKind(vtWideChar), vrWide(1, aValue) {}
  TVarRec(double aValue) noexcept : vrKind(vtExtended), vrExtended(aValue) {}
  TVarRec(long double aValue) noexcept : vrKind(vtExtended), vrExtended(aValue) {}
  TVarRec(const char16_t* aValue) : vrKind(vtUnicodeString), vrWide(aValue ? aValue : u"") {}
  TVarRec(std::u16string_view aValue) : vrKind(vtUnicodeString), vrWide(aValue) {}
  TVarRec(std::u16string aValue) : vrKind(vtUnicodeString), vrWide(std::move(aValue)) {}
  TVarRec(const char* aValue) : vrKind(vtAnsiString), vrAnsi(aValue ? aValue : "") {}
  TVarRec(std::string_view aValue) : vrKind(vtAnsiString), vrAnsi(aValue) {}
  TVarRec(std::string aValue) : vrKind(vtAnsiString), vrAnsi(std::move(aValue)) {}
  TVarRec(platform::TnxVariant aValue) : vrKind(vtVariant), vrVariant(std::move(aValue)) {}

  static TVarRec Currency(int64_t aScaledBy10000) noexcept;
  static TVarRec ShortString(std::string_view aBytes);  // the first 255 bytes
  static TVarRec WideString(std::u16string_view aText);
  // A kind no field takes (an object, a class, an interface or a pointer
  // other than nil), for callers that hand on what they were given.
  static TVarRec Pointer(TVarRecKind aKind, const void* aPointer) noexcept;

  TVarRecKind VType() const noexcept { return vrKind; }
  bool IsNilPointer() const noexcept { return vrKind == vtPointer && vrPointer == nullptr; }
  // vtInteger and vtInt64; vtBoolean 1 or 0; vtCurrency scaled.
  int64_t Ordinal() const noexcept { return vrInt; }
  long double Extended() const noexcept { return vrExtended; }
  // vtChar, vtString, vtPChar, vtAnsiString.
  const std::string& Ansi() const noexcept { return vrAnsi; }
  // vtWideChar, vtPWideChar, vtWideString, vtUnicodeString.
  const std::u16string& Wide() const noexcept { return vrWide; }
  const platform::TnxVariant& Variant() const noexcept { return vrVariant; }
  const void* PointerValue() const noexcept { return vrPointer; }

  bool IsAnsiText() const noexcept {
    return vrKind == vtChar || vrKind == vtString || vrKind == vtPChar || vrKind == vtAnsiString;
  }
  bool IsWideText() const noexcept {
    return vrKind == vtWideChar || vrKind == vtPWideChar || vrKind == vtWideString ||
           vrKind == vtUnicodeString;
  }

  // The value as a variant of its own kind: vtInteger varInteger, vtInt64
  // varInt64, text a string variant, a nil pointer Null; the kinds no
  // variant holds raise EVariantTypeCastError.
  platform::TnxVariant ToVariant() const;

private:
  TVarRec() = default;

  TVarRecKind vrKind = vtPointer;
  int64_t vrInt = 0;
  long double vrExtended = 0;
  const void* vrPointer = nullptr;
  std::string vrAnsi;
  std::u16string vrWide;
  platform::TnxVariant vrVariant;
};

// An open array of typed values: `{5, int64_t{5}, u"abc"}`.
using TVarRecArray = std::vector<TVarRec>;

}  // namespace revurov
