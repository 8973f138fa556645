/*
 * Maps a byte-array field onto byte-array, GUID, short-string, null-terminated-string and
 * wide-string fields. TryCreateByteArrayMapper checks the two field types and builds a
 * TnxByteArrayMapperOf. Its constructor picks one static routine from the target type, the
 * best-fit flag and the two storage code pages, then binds that routine into the caller's mapping
 * method with the object itself as the data pointer. Each later call gets the object back through
 * Self and uses only the lengths, context and converters fixed at construction. Text routines
 * either copy raw bytes or widen the source to UTF-16 and narrow it into the target's code page.
 */
#include "fieldmap/byte_array_mappers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/code_page_text.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::StoreLE;
using platform::TCodePageConverter;

// Routine results: 0 when the value was mapped, and the invalid-transformation error when a
// checked routine cannot fit the value.
constexpr uint32_t kByteArrayMappersMapped = 0;
constexpr uint32_t kByteArrayMappersLost = nxeInvalidFieldTransformation;
// Bytes in a GUID field; a GUID target takes at most this many source bytes.
constexpr int32_t kGuidLength = 16;

// The routines reach this object through the data pointer bound in the mapping method, so it must
// outlive that method.
class TnxByteArrayMapperOf final : public TnxBaseFieldMapper {
public:
  TnxByteArrayMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget,
                       bool aBestFit, TnxMappingMethod& aMapper)
      : bamSourceLength(aSource.Length()),
        bamTargetLength(aTarget.Length()),
        bamSourceCodepage(aSource.GetUsedStorageCodePage()),
        bamTargetCodepage(aTarget.GetUsedStorageCodePage()) {
    const TnxFieldType target = aTarget.FieldType();
    const bool shortString = target == nxtShortString;
    bamContext.Class = aClass.Name;
    bool multiByte = false;
    // The target's narrowing converter is opened whenever the target has a code page and is not a
    // wide string, even for byte-array and GUID targets, because the convert test below needs its
    // maximum character size.
    if (bamTargetCodepage != 0 && target != nxtWideString) {
      bamContext.Routine = shortString ? u"ToShortStringConvert" : u"ToNullStringConvert";
      bamTarget = nxOpenMapperConverter(bamTargetCodepage, bamContext, nxNarrowFunction);
      multiByte = bamTarget->MaxCharSize() > 1;
    }
    // Room, not length: a text target's length counts its length or zero
    // byte, and a copy into one byte less would halve a double-byte
    // character.
    const bool convert = bamSourceCodepage != 0 && bamTargetCodepage != 0 &&
                         (bamSourceCodepage != bamTargetCodepage || (multiByte && Capacity() < bamSourceLength));
    TnxMappingRoutine r = nullptr;
    switch (target) {
      case nxtByteArray:
        // An exact copy needs the target to hold the whole source unless best fit allows cutting:
        // 12 source bytes go into an 8-byte target only with best fit, and then 8 are copied.
        if (aBestFit || bamTargetLength >= bamSourceLength) r = &Copy<false>;
        break;
      case nxtGuid:
        // Without best fit the source must supply all 16 GUID bytes; with it, a shorter source
        // fills only its own length.
        if (aBestFit || bamSourceLength >= kGuidLength) r = &Copy<true>;
        break;
      case nxtShortString: case nxtNullString:
        if (convert) {
          bamContext.Routine = shortString ? (aBestFit ? u"ToShortStringConvert" : u"ToShortStringConvertCheck")
                                           : (aBestFit ? u"ToNullStringConvert" : u"ToNullStringConvertCheck");
          // The converting routines widen with bamSource, opened here, and narrow with bamTarget
          // from above; the checked ones report a loss where best fit cuts.
          bamSource = nxOpenMapperConverter(bamSourceCodepage, bamContext, nxWidenFunction);
          r = shortString ? (aBestFit ? &ToAnsi<true, true> : &ToAnsi<true, false>)
                          : (aBestFit ? &ToAnsi<false, true> : &ToAnsi<false, false>);
        } else if (aBestFit || bamSourceLength < bamTargetLength) {
          r = shortString ? &Plain<true> : &Plain<false>;
        }
        break;
      case nxtWideString:
        // Checked mapping needs fewer source bytes than the target has units, one unit being kept
        // for the terminator: a 22-byte target holds 11 units, so at most 10 source bytes.
        if (!aBestFit && bamSourceLength >= bamTargetLength / 2) break;
        bamContext.Routine = aBestFit ? u"ToWideString" : u"ToWideStringCheck";
        bamSource = nxOpenMapperConverter(nxResolvedCodePage(bamSourceCodepage), bamContext, nxWidenFunction);
        r = aBestFit ? &ToWide<true> : &ToWide<false>;
        break;
      default: break;
    }
    // Bound even when r is null; TryCreateByteArrayMapper then discards this object.
    aMapper = {r, this};
  }

private:
  int32_t bamSourceLength;
  int32_t bamTargetLength;
  uint16_t bamSourceCodepage;
  uint16_t bamTargetCodepage;
  TnxMapperContext bamContext;
  std::unique_ptr<TCodePageConverter> bamSource;
  std::unique_ptr<TCodePageConverter> bamTarget;

  // Recovers the mapper from the data pointer that the constructor bound into the mapping method.
  static const TnxByteArrayMapperOf& Self(const void* aData) {
    return *static_cast<const TnxByteArrayMapperOf*>(aData);
  }
  // A negative length clamps to zero, so nothing is copied.
  size_t SourceLength() const noexcept { return static_cast<size_t>(std::max(bamSourceLength, 0)); }
  // Bytes left for text once a length byte or zero byte is reserved; a target of length 0 or 1 has
  // none.
  int32_t Capacity() const noexcept { return std::max(bamTargetLength - 1, 0); }
  std::string_view Source(const void* aSource) const noexcept {
    return {static_cast<const char*>(aSource), SourceLength()};
  }

  template <bool kGuid>
  static uint32_t Copy(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const int32_t m = kGuid ? kGuidLength : self.bamTargetLength;
    // Copies min(source length, limit) bytes, where the limit is 16 for a GUID and the target
    // length otherwise; bytes past that count are not written.
    std::memcpy(aTarget, aSource, static_cast<size_t>(std::max(std::min(self.bamSourceLength, m), 0)));
    return kByteArrayMappersMapped;
  }

  template <bool kShort>
  static uint32_t Plain(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    // Copies raw bytes, zero bytes included, cut to the capacity, with no code-page work.
    const size_t n = std::min(self.SourceLength(), static_cast<size_t>(self.Capacity()));
    auto* t = static_cast<uint8_t*>(aTarget);
    if constexpr (kShort) {
      t[0] = static_cast<uint8_t>(n);
      std::memcpy(t + 1, aSource, n);
    } else {
      std::memcpy(t, aSource, n);
      t[n] = 0;
    }
    return kByteArrayMappersMapped;
  }

  template <bool kShort, bool kBestFit>
  static uint32_t ToAnsi(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    auto* t = static_cast<uint8_t*>(aTarget);
    char* area = reinterpret_cast<char*>(t) + (kShort ? 1 : 0);
    int32_t n = 0;
    uint32_t result = kByteArrayMappersMapped;
    // An empty source, or one whose first byte is zero, yields an empty string without converting.
    if (self.SourceLength() > 0 && *static_cast<const uint8_t*>(aSource) != 0) {
      TnxWideBuffer buffer;
      // The whole source length is widened, not just the bytes before a zero byte.
      const std::u16string_view wide = nxWidenText(*self.bamSource, self.Source(aSource), buffer, self.bamContext);
      if constexpr (kBestFit) {
        n = nxNarrowTextCut(*self.bamTarget, wide, area, self.Capacity(), self.bamContext);
      } else {
        n = nxNarrowTextCheck(*self.bamTarget, wide, area, self.Capacity(), self.bamContext);
        // A count beyond the capacity means the text did not fit; the target then gets an empty
        // string and the loss is reported.
        if (n > self.Capacity()) n = 0, result = kByteArrayMappersLost;
      }
    }
    if constexpr (kShort)
      t[0] = static_cast<uint8_t>(n);
    else
      area[n] = 0;
    return result;
  }

  template <bool kBestFit>
  static uint32_t ToWide(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    auto* t = static_cast<uint8_t*>(aTarget);
    // Units available for text, one unit being kept for the terminator: a 22-byte target gives
    // room 10.
    const size_t room = static_cast<size_t>(std::max(self.bamTargetLength / 2 - 1, 0));
    std::u16string_view wide;
    TnxWideBuffer buffer;
    uint32_t result = kByteArrayMappersMapped;
    if (self.SourceLength() > 0 && *static_cast<const uint8_t*>(aSource) != 0) {
      wide = nxWidenText(*self.bamSource, self.Source(aSource), buffer, self.bamContext);
      if (wide.size() > room) {
        if constexpr (kBestFit) {
          // Too long: the text up to its first 0 byte, cut to the room.
          const std::string_view text = self.Source(aSource);
          // find returns npos when there is no zero byte, and substr then keeps the whole source.
          wide = nxWidenText(*self.bamSource, text.substr(0, text.find('\0')), buffer, self.bamContext);
          size_t n = std::min(wide.size(), room);
          // Steps back one unit when the cut would separate a high surrogate from its low
          // surrogate, so no half pair is stored.
          if (n > 0 && n < wide.size() && (wide[n - 1] & 0xFC00) == 0xD800 && (wide[n] & 0xFC00) == 0xDC00) --n;
          wide = wide.substr(0, n);
        } else {
          wide = {};
          result = kByteArrayMappersLost;
        }
      }
    }
    // Units are written little-endian, then the zero unit at index wide.size(), which room keeps
    // inside the field.
    for (size_t i = 0; i < wide.size(); ++i) StoreLE<uint16_t>(t + 2 * i, wide[i]);
    StoreLE<uint16_t>(t + 2 * wide.size(), 0);
    return result;
  }
};

std::unique_ptr<TnxBaseFieldMapper> TryCreateByteArrayMapper(const TnxFieldMapperClass& aClass,
                                                             TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                             TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                             const TnxFieldMapperDescriptor* aMapperDesc,
                                                             TnxMappingMethod& aMapper) {
  // Cleared first so each early return leaves it unassigned; the cursor arguments are unused.
  aMapper.Clear();
  if (aSourceField.FieldType() != nxtByteArray) return nullptr;
  switch (aTargetField.FieldType()) {
    case nxtByteArray: case nxtGuid: case nxtShortString: case nxtNullString: case nxtWideString: break;
    default: return nullptr;
  }
  auto mapper = std::make_unique<TnxByteArrayMapperOf>(aClass, aSourceField, aTargetField,
                                                       nxMapperWantsBestFit(aMapperDesc), aMapper);
  // The constructor may choose no routine, for example a checked copy that would have to cut; the
  // object is then destroyed and nullptr returned.
  if (!aMapper.Assigned()) return nullptr;
  return mapper;
}

}  // namespace

// Registers the factory under its class name.
const TnxFieldMapperClass TnxByteArrayMapper::ClassInfo{u"TnxByteArrayMapper", &TryCreateByteArrayMapper};

}  // namespace revurov
