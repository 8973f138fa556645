/*
 * Maps a single Char (one byte stored in a code page) or WideChar (one little-endian UTF-16 unit)
 * onto numeric, boolean, byte-array, character and string fields. TryCreateCharMapper checks the
 * source type and the target's length. It then either binds a stateless routine directly, with the
 * class info as its data pointer and no mapper object, or builds a TnxCharMapperOf when code pages
 * or the target length matter. That class opens its widening and narrowing converters in the
 * constructor and binds one of its static routines with itself as data; each routine recovers it
 * through Self. Checked variants return the invalid-transformation error where the best-fit ones
 * store a fallback such as zero or an empty string.
 */
#include "fieldmap/char_mappers.h"

#include <cstring>
#include <type_traits>

#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/code_page_text.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;
using platform::TCodePageConverter;

// Routine results: 0 when mapped, and the invalid-transformation error when a checked routine
// rejects the character.
constexpr uint32_t kCharMappersMapped = 0;
constexpr uint32_t kCharMappersLost = nxeInvalidFieldTransformation;
// Currency-style targets store the value times 10000 as an int64, so '7' becomes 70000.
constexpr int64_t kCharMappersCurrencyScale = 10000;

// The source's character: one byte of a Char, one unit of a WideChar.
template <bool kWide>
uint16_t Character(const void* aSource) noexcept {
  if constexpr (kWide)
    return LoadLE<uint16_t>(aSource);
  else
    return *static_cast<const uint8_t*>(aSource);
}

// The digit's value, or -1.
template <bool kWide>
int Digit(const void* aSource) noexcept {
  // Only ASCII '0' to '9' count; a wide unit is compared by its code, so a digit from any other
  // script gives -1.
  const uint16_t c = Character<kWide>(aSource);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Extended as a tag type of its width.
struct Extended80 {
  char Bytes[10];
};

template <bool kWide, class T, bool kCurrency = false>
uint32_t ToNumber(const void*, const void* aSource, void* aTarget) {
  const int d = Digit<kWide>(aSource);
  // Best fit maps any non-digit to 0, so 'x' stores the same value as '0'.
  const int v = d < 0 ? 0 : d;
  // Currency and BCD targets take the scaled int64; every other type gets the digit converted to T
  // and stored little-endian.
  if constexpr (kCurrency)
    StoreLE<int64_t>(aTarget, int64_t{v} * kCharMappersCurrencyScale);
  else if constexpr (std::is_same_v<T, Extended80>) {
    // The digit goes through long double, and the first 10 bytes of its storage become the
    // Extended value.
    const long double x = v;
    std::memcpy(aTarget, &x, 10);
  } else
    StoreLE<T>(aTarget, static_cast<T>(v));
  return kCharMappersMapped;
}

template <bool kWide, class T, bool kCurrency = false>
uint32_t ToNumberCheck(const void* aData, const void* aSource, void* aTarget) {
  // A non-digit leaves the target untouched and reports the loss.
  if (Digit<kWide>(aSource) < 0) return kCharMappersLost;
  return ToNumber<kWide, T, kCurrency>(aData, aSource, aTarget);
}

template <bool kWide, class T, bool kCurrency = false>
TnxMappingRoutine NumberRoutine(bool aBestFit) {
  return aBestFit ? &ToNumber<kWide, T, kCurrency> : &ToNumberCheck<kWide, T, kCurrency>;
}

uint32_t CharToBoolean(const void*, const void* aSource, void* aTarget) {
  // Only '0', 'F' and 'N' give false; any other byte, including a zero byte or 'x', gives true
  // (0xFF).
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  *static_cast<uint8_t*>(aTarget) = c == '0' || c == 'F' || c == 'N' ? 0 : 0xFF;
  return kCharMappersMapped;
}

uint32_t CharToBooleanCheck(const void*, const void* aSource, void* aTarget) {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  // Only upper-case letters are accepted, so 'y' or 'f' is reported as lost.
  if (c == '0' || c == 'F' || c == 'N')
    *static_cast<uint8_t*>(aTarget) = 0;
  else if (c == '1' || c == 'T' || c == 'Y')
    *static_cast<uint8_t*>(aTarget) = 0xFF;
  else
    return kCharMappersLost;
  return kCharMappersMapped;
}

uint32_t WideCharToBoolean(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = Digit<true>(aSource) > 0 ? 0xFF : 0;
  return kCharMappersMapped;
}

uint32_t WideCharToBooleanCheck(const void*, const void* aSource, void* aTarget) {
  const int d = Digit<true>(aSource);
  // Only '0' and '1' are accepted; 'T' or '2' is lost.
  if (d != 0 && d != 1) return kCharMappersLost;
  *static_cast<uint8_t*>(aTarget) = d ? 0xFF : 0;
  return kCharMappersMapped;
}

template <bool kWide>
uint32_t ToByteArray(const void*, const void* aSource, void* aTarget) {
  // Copies the raw source bytes with no code-page work; the factory has checked that the target
  // holds them.
  std::memcpy(aTarget, aSource, kWide ? 2 : 1);
  return kCharMappersMapped;
}

uint32_t CopyByte(const void*, const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource);
  return kCharMappersMapped;
}

uint32_t CopyUnit(const void*, const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 2);
  return kCharMappersMapped;
}

uint32_t UnitToWideString(const void*, const void* aSource, void* aTarget) {
  // Writes four bytes, the unit and its zero unit; the factory requires a target length of at
  // least 4.
  std::memcpy(aTarget, aSource, 2);
  StoreLE<uint16_t>(static_cast<uint8_t*>(aTarget) + 2, 0);
  return kCharMappersMapped;
}

// A Char kept as stored: length 1 (ShortString) or the byte and a 0 byte.
uint32_t ByteToShortString(const void*, const void* aSource, void* aTarget) {
  auto* t = static_cast<uint8_t*>(aTarget);
  // A zero byte still gives a one-character string holding 0, whereas ByteToNullString turns it
  // into an empty string.
  t[0] = 1;
  t[1] = *static_cast<const uint8_t*>(aSource);
  return kCharMappersMapped;
}

uint32_t ByteToNullString(const void*, const void* aSource, void* aTarget) {
  auto* t = static_cast<uint8_t*>(aTarget);
  t[0] = *static_cast<const uint8_t*>(aSource);
  t[1] = 0;
  return kCharMappersMapped;
}

// ---- routines through code pages ----

class TnxCharMapperOf final : public TnxBaseFieldMapper {
public:
  // aWide: a WideChar source.
  TnxCharMapperOf(const TnxFieldMapperClass& aClass, bool aWide, TnxFieldDescriptor& aSource,
                  TnxFieldDescriptor& aTarget, bool aBestFit, TnxMappingMethod& aMapper)
      : ccTargetLength(aTarget.Length()),
        ccSourceCodepage(aWide ? 0 : aSource.GetUsedStorageCodePage()),
        ccTargetCodepage(aTarget.GetUsedStorageCodePage()) {
    // A WideChar source has code page 0, so convert is false for it, and its branch below never
    // consults it.
    const bool convert = ccSourceCodepage != 0 && ccTargetCodepage != 0 && ccSourceCodepage != ccTargetCodepage;
    const TnxFieldType target = aTarget.FieldType();
    TnxMappingRoutine r = nullptr;
    std::u16string_view routine;
    bool widen = false;
    bool narrow = false;
    if (aWide) {
      // Every byte-holding target needs the narrowing converter when the source is wide.
      narrow = target == nxtChar || target == nxtShortString || target == nxtNullString;
      switch (target) {
        case nxtChar: r = &WideToChar, routine = u"ToChar"; break;
        // Unit-to-unit targets need no converter and leave the routine name empty.
        case nxtWideChar: r = &CopyUnit; break;
        case nxtWideString: r = &UnitToWideString; break;
        case nxtShortString:
          r = aBestFit ? &ToAnsi<true, true, true> : &ToAnsi<true, true, false>;
          routine = aBestFit ? u"ToShortStringConvert" : u"ToShortStringConvertCheck";
          break;
        case nxtNullString:
          r = aBestFit ? &ToAnsi<true, false, true> : &ToAnsi<true, false, false>;
          routine = aBestFit ? u"ToNullStringConvert" : u"ToNullStringConvertCheck";
          break;
        default: break;
      }
    } else {
      switch (target) {
        case nxtChar:
          // With equal or absent code pages the byte is copied as it is; otherwise it is widened
          // and narrowed again.
          if (convert) r = &CharToChar, routine = u"ToCharConvert", widen = narrow = true;
          else r = &CopyByte;
          break;
        case nxtWideChar:
          // The routine name depends on best fit, but the same CharToWide runs either way, and it
          // never reports a loss.
          r = &CharToWide<false>, routine = aBestFit ? u"ToWideCharConvert" : u"ToWideCharConvertCheck";
          widen = true;
          break;
        case nxtWideString:
          r = &CharToWide<true>, routine = aBestFit ? u"ToWideStringConvert" : u"ToWideStringConvertCheck";
          widen = true;
          break;
        case nxtShortString:
          // Without conversion the byte is stored as it is, and no converters are opened.
          if (!convert) {
            r = &ByteToShortString;
            break;
          }
          r = aBestFit ? &ToAnsi<false, true, true> : &ToAnsi<false, true, false>;
          routine = aBestFit ? u"ToShortStringConvert" : u"ToShortStringConvertCheck";
          widen = narrow = true;
          break;
        case nxtNullString:
          if (!convert) {
            r = &ByteToNullString;
            break;
          }
          r = aBestFit ? &ToAnsi<false, false, true> : &ToAnsi<false, false, false>;
          routine = aBestFit ? u"ToNullStringConvert" : u"ToNullStringConvertCheck";
          widen = narrow = true;
          break;
        default: break;
      }
    }
    // Set before the converters are opened, since they receive the context; the routine name is
    // empty for the plain copies.
    ccContext = {aClass.Name, routine};
    // Only routines that widen or narrow get converters; the plain copies run with both left
    // empty.
    if (widen) ccSource = nxOpenMapperConverter(nxResolvedCodePage(ccSourceCodepage), ccContext, nxWidenFunction);
    if (narrow) ccTarget = nxOpenMapperConverter(nxResolvedCodePage(ccTargetCodepage), ccContext, nxNarrowFunction);
    aMapper = {r, this};
  }

private:
  // ccTargetLength bounds the string routines, and ccSourceCodepage is 0 for a WideChar source.
  int32_t ccTargetLength;
  uint16_t ccSourceCodepage;
  uint16_t ccTargetCodepage;
  TnxMapperContext ccContext;
  std::unique_ptr<TCodePageConverter> ccSource;
  std::unique_ptr<TCodePageConverter> ccTarget;

  static const TnxCharMapperOf& Self(const void* aData) { return *static_cast<const TnxCharMapperOf*>(aData); }

  // The source character in UTF-16: one unit, or a pair should a code page
  // ever widen one byte into two.
  int32_t Widen(uint8_t aByte, char16_t (&aUnits)[2]) const {
    const char byte = static_cast<char>(aByte);
    const int32_t n = ccSource->ToUnicode({&byte, 1}, aUnits, 2);
    // A count outside 0 to 2 is reported through the context as a missing Unicode translation.
    if (n < 0 || n > 2) ccContext.Raise(nxWidenFunction, nxErrorNoUnicodeTranslation);
    return n;
  }

  // The bytes the character needs in the target code page, at most
  // aCapacity of them written.
  int32_t Narrow(std::u16string_view aText, char* aOut, int32_t aCapacity) const {
    // Every caller passes an 8-byte buffer; a negative count is reported through the context.
    const int32_t n = ccTarget->FromUnicode(aText, aOut, aCapacity);
    if (n < 0) ccContext.Raise(nxNarrowFunction, nxErrorNoUnicodeTranslation);
    return n;
  }

  static uint32_t CharToChar(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const uint8_t c = *static_cast<const uint8_t*>(aSource);
    // A zero byte maps to zero without touching the converters.
    if (c == 0) {
      *static_cast<uint8_t*>(aTarget) = 0;
      return kCharMappersMapped;
    }
    char16_t units[2];
    const int32_t w = self.Widen(c, units);
    char out[8];
    // The round trip must give exactly one byte; a character missing from the target page, or one
    // needing two bytes, is lost whether or not best fit was asked for.
    if (self.Narrow({units, static_cast<size_t>(w)}, out, sizeof out) != 1) return kCharMappersLost;
    *static_cast<char*>(aTarget) = out[0];
    return kCharMappersMapped;
  }

  template <bool kString>
  static uint32_t CharToWide(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const uint8_t c = *static_cast<const uint8_t*>(aSource);
    auto* t = static_cast<uint8_t*>(aTarget);
    if (c == 0) {
      StoreLE<uint16_t>(t, 0);
      return kCharMappersMapped;
    }
    char16_t units[2];
    // A WideChar holds one unit, so only units[0] is stored.
    self.Widen(c, units);
    StoreLE<uint16_t>(t, units[0]);
    // The string form adds its zero unit, four bytes in all, which the factory's length check
    // allows for.
    if constexpr (kString) StoreLE<uint16_t>(t + 2, 0);
    return kCharMappersMapped;
  }

  static uint32_t WideToChar(const void* aData, const void* aSource, void* aTarget) {
    // Never reports a loss: best fit and checked mapping both bind this routine.
    const char16_t u = LoadLE<uint16_t>(aSource);
    char out[8];
    // Two bytes do not fit: the character with code 0.
    const int32_t n = u == 0 ? 0 : Self(aData).Narrow({&u, 1}, out, sizeof out);
    *static_cast<char*>(aTarget) = n == 1 ? out[0] : 0;
    return kCharMappersMapped;
  }

  template <bool kWide, bool kShort, bool kBestFit>
  static uint32_t ToAnsi(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    char16_t units[2];
    int32_t w;
    if constexpr (kWide) {
      units[0] = LoadLE<uint16_t>(aSource);
      w = units[0] == 0 ? 0 : 1;
    } else {
      const uint8_t c = *static_cast<const uint8_t*>(aSource);
      // A zero unit or zero byte gives an empty string.
      w = c == 0 ? 0 : self.Widen(c, units);
    }
    auto* t = static_cast<uint8_t*>(aTarget);
    char* area = reinterpret_cast<char*>(t) + (kShort ? 1 : 0);
    // Bytes left after the length byte or before the zero byte: a 2-byte target leaves room 1, so
    // a double-byte character does not fit.
    const int32_t room = self.ccTargetLength - 1;
    char out[8];
    int32_t n = w == 0 ? 0 : self.Narrow({units, static_cast<size_t>(w)}, out, sizeof out);
    uint32_t result = kCharMappersMapped;
    // When the text is too long, best fit stores an empty string, and the checked form also
    // reports the loss.
    if (n > room) {
      n = 0;
      if constexpr (!kBestFit) result = kCharMappersLost;
    }
    std::memcpy(area, out, static_cast<size_t>(n));
    if constexpr (kShort)
      t[0] = static_cast<uint8_t>(n);
    else
      area[n] = 0;
    return result;
  }
};

template <bool kWide>
std::unique_ptr<TnxBaseFieldMapper> TryCreateCharMapper(const TnxFieldMapperClass& aClass,
                                                        TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                        TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                        const TnxFieldMapperDescriptor* aMapperDesc,
                                                        TnxMappingMethod& aMapper) {
  // Cleared first so an unsupported pair returns nullptr with nothing bound; the cursor arguments
  // are unused.
  aMapper.Clear();
  if (aSourceField.FieldType() != (kWide ? nxtWideChar : nxtChar)) return nullptr;
  const bool bestFit = nxMapperWantsBestFit(aMapperDesc);
  TnxMappingRoutine r = nullptr;
  switch (aTargetField.FieldType()) {
    case nxtBoolean:
      if constexpr (kWide)
        r = bestFit ? &WideCharToBoolean : &WideCharToBooleanCheck;
      else
        r = bestFit ? &CharToBoolean : &CharToBooleanCheck;
      break;
    case nxtByte: r = NumberRoutine<kWide, uint8_t>(bestFit); break;
    case nxtWord16: r = NumberRoutine<kWide, uint16_t>(bestFit); break;
    // AutoInc and RecRev are filled like an unsigned 32-bit value.
    case nxtWord32: case nxtAutoInc: case nxtRecRev: r = NumberRoutine<kWide, uint32_t>(bestFit); break;
    case nxtInt8: r = NumberRoutine<kWide, int8_t>(bestFit); break;
    case nxtInt16: r = NumberRoutine<kWide, int16_t>(bestFit); break;
    case nxtInt32: r = NumberRoutine<kWide, int32_t>(bestFit); break;
    case nxtInt64: r = NumberRoutine<kWide, int64_t>(bestFit); break;
    case nxtSingle: r = NumberRoutine<kWide, float>(bestFit); break;
    case nxtDouble: r = NumberRoutine<kWide, double>(bestFit); break;
    case nxtExtended: r = NumberRoutine<kWide, Extended80>(bestFit); break;
    case nxtCurrency: case nxtBCD: r = NumberRoutine<kWide, int64_t, true>(bestFit); break;
    case nxtByteArray:
      // Two bytes into one would be written past the field.
      if (aTargetField.Length() < (kWide ? 2 : 1)) return nullptr;
      r = &ToByteArray<kWide>;
      break;
    case nxtWideString:
      // A character and its zero unit: a string of 0 units holds only the latter.
      if (aTargetField.Length() < 4) return nullptr;
      // Routines that need lengths or code pages get their own mapper object, which binds aMapper
      // itself.
      return std::make_unique<TnxCharMapperOf>(aClass, kWide, aSourceField, aTargetField, bestFit, aMapper);
    case nxtChar: case nxtWideChar:
      return std::make_unique<TnxCharMapperOf>(aClass, kWide, aSourceField, aTargetField, bestFit, aMapper);
    case nxtShortString: case nxtNullString:
      // No room for a character: even the plain copy would write past it.
      if (aTargetField.Length() < 2) return nullptr;
      return std::make_unique<TnxCharMapperOf>(aClass, kWide, aSourceField, aTargetField, bestFit, aMapper);
    default: return nullptr;
  }
  // These routines ignore their data pointer, so the class info is bound as data, and nullptr is
  // returned because no mapper object is needed.
  aMapper = {r, &aClass};
  return nullptr;
}

}  // namespace

// Both registrations share one factory template and differ only in the source type they accept.
const TnxFieldMapperClass TnxCharMapper::ClassInfo{u"TnxCharMapper", &TryCreateCharMapper<false>};
const TnxFieldMapperClass TnxWideCharMapper::ClassInfo{u"TnxWideCharMapper", &TryCreateCharMapper<true>};

}  // namespace revurov
