/*
 * Builds the field mappers that copy or convert text between short strings (a length byte, then
 * the characters), zero-ended 8-bit strings and little-endian UTF-16 WideStrings.
 * CreateStringMapper picks a mapper by the address of the ClassInfo it is given. Each constructor
 * looks once at the two fields' code pages, lengths, decimal places and the best-fit flag, then
 * hands back one static routine, with the mapper itself as its data, through aMapper. At mapping
 * time that routine reads the source only within its limit, then cuts the text to the target's
 * capacity (best fit) or returns the lost-data code. The mapper must outlive every use of aMapper.
 */
#include "fieldmap/string_mappers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/code_page_text.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;
using platform::TCodePageConverter;

// Routine results: 0 means the value was written; kStringMappersLost means it could not be kept
// whole under the check action.
constexpr uint32_t kStringMappersMapped = 0;
constexpr uint32_t kStringMappersLost = nxeInvalidFieldTransformation;
// A source limit of size_t's largest value marks text that no field length bounds, so the readers
// go by its end marker alone.
constexpr size_t kUnbounded = static_cast<size_t>(-1);

using Context = TnxMapperContext;

// 8-bit BLOB types. Their text is read in the null-string layout with no length bound.
bool IsBlobType(TnxFieldType aType) noexcept {
  return aType == nxtBlob || aType == nxtBlobMemo || aType == nxtBlobGraphic;
}

// A wide memo read whole, handed over as WideString text.
bool IsWideBlobType(TnxFieldType aType) noexcept { return aType == nxtBlobWideMemo; }

// A unit with top six bits 110110 opens a surrogate pair (D800 to DBFF), and one with 110111
// closes it (DC00 to DFFF).
bool IsHighSurrogate(char16_t aUnit) noexcept { return (aUnit & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t aUnit) noexcept { return (aUnit & 0xFC00) == 0xDC00; }

// The count of aText's first units that keeps a surrogate pair whole.
size_t WholeUnits(std::u16string_view aText, size_t aCount) noexcept {
  // Drops one unit only when the cut would fall between a high and a low surrogate. With "a"
  // followed by a pair (3 units), a count of 2 ends on the high half, so 1 is returned.
  if (aCount > 0 && aCount < aText.size() && IsHighSurrogate(aText[aCount - 1]) && IsLowSurrogate(aText[aCount]))
    --aCount;
  return aCount;
}

// Counts the bytes before any trailing spaces. Text made only of spaces gives 0.
size_t TrimmedBytes(const char* aChars, size_t aCount) noexcept {
  while (aCount > 0 && aChars[aCount - 1] == ' ') --aCount;
  return aCount;
}

std::u16string_view TrimmedUnits(std::u16string_view aText) noexcept {
  while (!aText.empty() && aText.back() == u' ') aText.remove_suffix(1);
  return aText;
}

// ---- text in its field layout ----

// aLimit: the source field's length in bytes, or kUnbounded for text read
// from a BLOB, whose field length says nothing about it.
std::string_view AnsiSource(bool aShort, const void* aSource, size_t aLimit) noexcept {
  // aLimit includes a short string's length byte, so at most aLimit - 1 characters follow it.
  const auto* p = static_cast<const char*>(aSource);
  if (aShort) {
    // The stored length byte is trusted only up to the field. A limit of 11 with a length byte of
    // 200 gives 10 characters.
    size_t n = static_cast<uint8_t>(p[0]);
    if (aLimit != kUnbounded) n = std::min(n, aLimit > 0 ? aLimit - 1 : 0);
    return {p + 1, n};
  }
  // strnlen stops at the field's end when no zero byte is stored there. An unbounded source relies
  // on its zero byte.
  return {p, aLimit == kUnbounded ? std::strlen(p) : strnlen(p, aLimit)};
}

// Characters start after the length byte in a short string, and at byte 0 in a null string.
char* AnsiArea(bool aShort, void* aTarget) noexcept { return static_cast<char*>(aTarget) + (aShort ? 1 : 0); }

// The characters are in place already.
void FinishAnsi(bool aShort, void* aTarget, size_t aCount) noexcept {
  // A short target takes the count in its length byte. A null target takes a zero byte after the
  // characters, so it needs aCount + 1 bytes.
  auto* p = static_cast<uint8_t*>(aTarget);
  if (aShort)
    p[0] = static_cast<uint8_t>(aCount);
  else
    p[aCount] = 0;
}

void StoreAnsi(bool aShort, void* aTarget, const char* aChars, size_t aCount) noexcept {
  // memmove keeps the copy correct even where the two areas overlap.
  std::memmove(AnsiArea(aShort, aTarget), aChars, aCount);
  FinishAnsi(aShort, aTarget, aCount);
}

// Counts units up to aUnitLimit or the first zero unit, then copies each one through LoadLE,
// because a field may be unaligned. The returned view lives only as long as aBuffer.
std::u16string_view WideSource(const void* aSource, size_t aUnitLimit, TnxWideBuffer& aBuffer) {
  const auto* p = static_cast<const uint8_t*>(aSource);
  size_t n = 0;
  while (n < aUnitLimit && LoadLE<uint16_t>(p + 2 * n) != 0) ++n;
  char16_t* units = aBuffer.Reserve(n);
  for (size_t i = 0; i < n; ++i) units[i] = LoadLE<uint16_t>(p + 2 * i);
  return {units, n};
}

// Writes each unit little-endian and then a zero unit, so the target needs 2 * (size + 1) bytes.
void StoreWide(void* aTarget, std::u16string_view aText) noexcept {
  auto* p = static_cast<uint8_t*>(aTarget);
  for (size_t i = 0; i < aText.size(); ++i) StoreLE<uint16_t>(p + 2 * i, aText[i]);
  StoreLE<uint16_t>(p + 2 * aText.size(), 0);
}

// ---- what every converting mapper keeps ----

uint16_t UsedCodePage(TnxFieldDescriptor& aField) { return aField.GetUsedStorageCodePage(); }

// ---- 8-bit text into 8-bit text ----

template <bool kSourceShort, bool kTargetShort>
class TnxAnsiToAnsiMapperOf final : public TnxBaseFieldMapper {
public:
  // Chooses the routine once, from whether the code pages call for a conversion, whether the
  // target can fall short of the source, the action, and the trim rule.
  TnxAnsiToAnsiMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget,
                        bool aBestFit, TnxMappingMethod& aMapper)
      : aamTargetLength(aTarget.Length()),
        aamSourceCodepage(UsedCodePage(aSource)),
        aamTargetCodepage(UsedCodePage(aTarget)),
        aamSourceLimit(IsBlobType(aSource.FieldType()) ? kUnbounded : static_cast<size_t>(aSource.Length())) {
    // Trailing spaces are dropped only from a source with no decimal places going into a target
    // that has some.
    const bool trim = aSource.DecPl() == 0 && aTarget.DecPl() > 0;
    aamContext = {aClass.Name, RoutineName(aBestFit)};
    bool multiByte = false;
    // Code page 0 opens no target converter, and the text then counts as single-byte.
    if (aamTargetCodepage != 0) {
      aamTarget = nxOpenMapperConverter(aamTargetCodepage, aamContext, nxNarrowFunction);
      multiByte = aamTarget->MaxCharSize() > 1;
    }
    // A BLOB source has no length that bounds its text, so it is always treated as possibly too
    // long.
    const bool shorter = aamTargetLength < aSource.Length() || aamSourceLimit == kUnbounded;
    // Text converts when both pages are known and differ, or when they match but are multi-byte
    // and the target may be too short. In that second case the cut goes through the narrowing
    // converter rather than a byte copy.
    const bool convert = aamSourceCodepage != 0 && aamTargetCodepage != 0 &&
                         (aamSourceCodepage != aamTargetCodepage || (multiByte && shorter));
    TnxMappingRoutine r;
    if (convert) {
      aamSource = nxOpenMapperConverter(aamSourceCodepage, aamContext, nxWidenFunction);
      r = aBestFit ? (trim ? &ConvertCut<true> : &ConvertCut<false>)
                   : (trim ? &ConvertCheck<true> : &ConvertCheck<false>);
    } else if (!shorter) {
      // Any value of the source fits.
      if constexpr (kSourceShort && kTargetShort)
        r = trim ? &WholeCopy<true> : &WholeCopy<false>;
      else
        r = trim ? &CutCopy<true> : &CutCopy<false>;
    } else {
      // The target may be too short, so best fit cuts the text and the check action refuses it.
      r = aBestFit ? (trim ? &CutCopy<true> : &CutCopy<false>) : (trim ? &CheckCopy<true> : &CheckCopy<false>);
    }
    // The routine gets this object back as aData, so the mapper must stay alive while aMapper is
    // in use.
    aMapper = {r, this};
  }

private:
  int32_t aamTargetLength;
  uint16_t aamSourceCodepage;
  uint16_t aamTargetCodepage;
  // The source field's length in bytes, or kUnbounded for a BLOB source.
  size_t aamSourceLimit;
  Context aamContext;
  // aamSource is opened only when converting. aamTarget is opened whenever the target code page is
  // nonzero.
  std::unique_ptr<TCodePageConverter> aamSource;
  std::unique_ptr<TCodePageConverter> aamTarget;

  // The routine name carried in aamContext, which names the routine when a converter fails.
  static std::u16string_view RoutineName(bool aBestFit) noexcept {
    if constexpr (kSourceShort && kTargetShort) return aBestFit ? u"ToShortStringConvert" : u"ToShortStringConvertCheck";
    return kTargetShort ? u"ToShortStringConvertCheck" : u"ToNullStringConvertCheck";
  }

  static const TnxAnsiToAnsiMapperOf& Self(const void* aData) {
    return *static_cast<const TnxAnsiToAnsiMapperOf*>(aData);
  }
  // One byte of the target goes to the length byte or the zero byte. A target length of 0 gives 0,
  // not -1.
  int32_t Capacity() const noexcept { return std::max(aamTargetLength - 1, 0); }
  std::string_view Source(const void* aSource) const noexcept {
    return AnsiSource(kSourceShort, aSource, aamSourceLimit);
  }

  // The length byte is stored data: one above the source's units would
  // copy past the source (and the target, which is only as long), so the
  // count is the source's, as every other copy takes it.
  template <bool kTrim>
  static uint32_t WholeCopy(const void* aData, const void* aSource, void* aTarget) {
    const std::string_view text = Self(aData).Source(aSource);
    auto* t = static_cast<uint8_t*>(aTarget);
    // The characters are copied first and the trim is measured on the target's copy, so the length
    // byte is written last.
    std::memmove(t + 1, text.data(), text.size());
    t[0] = static_cast<uint8_t>(kTrim ? TrimmedBytes(reinterpret_cast<const char*>(t) + 1, text.size()) : text.size());
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t CutCopy(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const std::string_view text = self.Source(aSource);
    // Example: "HELLO WORLD" (11 bytes) into a target of length 6 has a capacity of 5, which gives
    // "HELLO".
    size_t n = std::min(text.size(), static_cast<size_t>(self.Capacity()));
    if constexpr (kTrim) n = TrimmedBytes(text.data(), n);
    StoreAnsi(kTargetShort, aTarget, text.data(), n);
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t CheckCopy(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const std::string_view text = self.Source(aSource);
    size_t n = text.size();
    if constexpr (kTrim) n = TrimmedBytes(text.data(), n);
    // The count is taken after trimming, so trailing spaces never cause a loss. On loss the target
    // is left unwritten.
    if (n > static_cast<size_t>(self.Capacity())) return kStringMappersLost;
    StoreAnsi(kTargetShort, aTarget, text.data(), n);
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t ConvertCut(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    TnxWideBuffer buffer;
    // Widens through the source page into a local buffer, then narrows into the target area.
    // nxNarrowTextCut gives the number of bytes it wrote within Capacity.
    const std::u16string_view wide = nxWidenText(*self.aamSource, self.Source(aSource), buffer, self.aamContext);
    char* area = AnsiArea(kTargetShort, aTarget);
    size_t n = static_cast<size_t>(nxNarrowTextCut(*self.aamTarget, wide, area, self.Capacity(), self.aamContext));
    // The trim works on the narrowed bytes, after the cut.
    if constexpr (kTrim) n = TrimmedBytes(area, n);
    FinishAnsi(kTargetShort, aTarget, n);
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t ConvertCheck(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    TnxWideBuffer buffer;
    std::u16string_view wide = nxWidenText(*self.aamSource, self.Source(aSource), buffer, self.aamContext);
    // Trimming before narrowing keeps trailing spaces from counting against the capacity.
    if constexpr (kTrim) wide = TrimmedUnits(wide);
    const int32_t n = nxNarrowTextCheck(*self.aamTarget, wide, AnsiArea(kTargetShort, aTarget), self.Capacity(),
                                  self.aamContext);
    // A result above Capacity means the text did not fit. The target is set to empty text before
    // the loss is reported.
    if (n > self.Capacity()) {
      FinishAnsi(kTargetShort, aTarget, 0);
      return kStringMappersLost;
    }
    FinishAnsi(kTargetShort, aTarget, static_cast<size_t>(n));
    return kStringMappersMapped;
  }
};

// ---- WideString into 8-bit text ----

template <bool kTargetShort>
class TnxWideToAnsiMapperOf final : public TnxBaseFieldMapper {
public:
  // Always narrows, to the target's code page. Only the target's layout, short or null, is fixed
  // by the template.
  TnxWideToAnsiMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget,
                        bool aBestFit, TnxMappingMethod& aMapper)
      : wtaTargetLength(aTarget.Length()),
        wtaTargetCodepage(UsedCodePage(aTarget)),
        wtaSourceUnits(IsWideBlobType(aSource.FieldType()) ? kUnbounded
                                                           : static_cast<size_t>(std::max(aSource.Length() / 2, 0))) {
    const bool trim = aSource.DecPl() == 0 && aTarget.DecPl() > 0;
    if constexpr (kTargetShort)
      wtaContext = {aClass.Name, aBestFit ? u"ToShortStringConvert" : u"ToShortStringConvertCheck"};
    else
      wtaContext = {aClass.Name, aBestFit ? u"ToNullStringConvert" : u"ToNullStringConvertCheck"};
    // nxResolvedCodePage is applied because the stored page can be 0, which AnsiToAnsi treats as
    // no converter.
    wtaTarget = nxOpenMapperConverter(nxResolvedCodePage(wtaTargetCodepage), wtaContext, nxNarrowFunction);
    aMapper = {aBestFit ? (trim ? &Cut<true> : &Cut<false>) : (trim ? &Check<true> : &Check<false>), this};
  }

private:
  int32_t wtaTargetLength;
  uint16_t wtaTargetCodepage;
  // The source field's length in bytes halved to units, or kUnbounded for a wide memo.
  size_t wtaSourceUnits;
  Context wtaContext;
  std::unique_ptr<TCodePageConverter> wtaTarget;

  static const TnxWideToAnsiMapperOf& Self(const void* aData) {
    return *static_cast<const TnxWideToAnsiMapperOf*>(aData);
  }
  int32_t Capacity() const noexcept { return std::max(wtaTargetLength - 1, 0); }

  template <bool kTrim>
  static uint32_t Cut(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    TnxWideBuffer buffer;
    // The source is read up to the field's units or its zero unit, whichever comes first.
    const std::u16string_view wide = WideSource(aSource, self.wtaSourceUnits, buffer);
    char* area = AnsiArea(kTargetShort, aTarget);
    size_t n = static_cast<size_t>(nxNarrowTextCut(*self.wtaTarget, wide, area, self.Capacity(), self.wtaContext));
    if constexpr (kTrim) n = TrimmedBytes(area, n);
    FinishAnsi(kTargetShort, aTarget, n);
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t Check(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    TnxWideBuffer buffer;
    std::u16string_view wide = WideSource(aSource, self.wtaSourceUnits, buffer);
    // Trailing spaces are dropped before narrowing, so they never push the text over the capacity.
    if constexpr (kTrim) wide = TrimmedUnits(wide);
    const int32_t n =
        nxNarrowTextCheck(*self.wtaTarget, wide, AnsiArea(kTargetShort, aTarget), self.Capacity(), self.wtaContext);
    if (n > self.Capacity()) {
      FinishAnsi(kTargetShort, aTarget, 0);
      return kStringMappersLost;
    }
    FinishAnsi(kTargetShort, aTarget, static_cast<size_t>(n));
    return kStringMappersMapped;
  }
};

// ---- 8-bit text into WideString ----

template <bool kSourceShort>
class TnxAnsiToWideMapperOf final : public TnxBaseFieldMapper {
public:
  // Always widens through the source's resolved code page. The template fixes only the source
  // layout.
  TnxAnsiToWideMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget,
                        bool aBestFit, TnxMappingMethod& aMapper)
      : atwTargetLength(aTarget.Length()),
        atwSourceCodepage(UsedCodePage(aSource)),
        atwSourceLimit(IsBlobType(aSource.FieldType()) ? kUnbounded : static_cast<size_t>(aSource.Length())) {
    const bool trim = aSource.DecPl() == 0 && aTarget.DecPl() > 0;
    if constexpr (kSourceShort)
      atwContext = {aClass.Name, aBestFit ? u"FromShortStringConvert" : u"FromShortStringConvertCheck"};
    else
      atwContext = {aClass.Name, aBestFit ? u"FromNullStringConvert" : u"FromNullStringConvertCheck"};
    // A code page of 0 is resolved here rather than skipping the conversion.
    atwSource = nxOpenMapperConverter(nxResolvedCodePage(atwSourceCodepage), atwContext, nxWidenFunction);
    aMapper = {aBestFit ? (trim ? &Convert<true, true> : &Convert<true, false>)
                        : (trim ? &Convert<false, true> : &Convert<false, false>),
               this};
  }

private:
  int32_t atwTargetLength;
  uint16_t atwSourceCodepage;
  size_t atwSourceLimit;
  Context atwContext;
  std::unique_ptr<TCodePageConverter> atwSource;

  static const TnxAnsiToWideMapperOf& Self(const void* aData) {
    return *static_cast<const TnxAnsiToWideMapperOf*>(aData);
  }
  // The target's bytes are halved to units, less one for the zero unit. A length of 22 gives 10
  // units.
  size_t Capacity() const noexcept { return static_cast<size_t>(std::max(atwTargetLength / 2 - 1, 0)); }

  template <bool kBestFit, bool kTrim>
  static uint32_t Convert(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    std::string_view text = AnsiSource(kSourceShort, aSource, self.atwSourceLimit);
    // Trailing spaces are trimmed as bytes, before widening.
    if constexpr (kTrim) text = text.substr(0, TrimmedBytes(text.data(), text.size()));
    TnxWideBuffer buffer;
    std::u16string_view wide = nxWidenText(*self.atwSource, text, buffer, self.atwContext);
    // Example: with a capacity of 4 and 5 units where units 3 and 4 form a pair, best fit keeps 3
    // units. The check action stores empty text and reports the loss.
    if (wide.size() > self.Capacity()) {
      if constexpr (!kBestFit) {
        StoreWide(aTarget, {});
        return kStringMappersLost;
      }
      wide = wide.substr(0, WholeUnits(wide, self.Capacity()));
    }
    StoreWide(aTarget, wide);
    return kStringMappersMapped;
  }
};

// ---- WideString into WideString ----

uint32_t WideSourceUnits(const uint8_t* aSource, size_t aLimit) noexcept {
  // Reads each unit as little-endian, stopping at aLimit units or the first zero unit.
  size_t n = 0;
  while (n < aLimit && LoadLE<uint16_t>(aSource + 2 * n) != 0) ++n;
  return static_cast<uint32_t>(n);
}

size_t TrimmedWideUnits(const uint8_t* aUnits, size_t aCount) noexcept {
  while (aCount > 0 && LoadLE<uint16_t>(aUnits + 2 * (aCount - 1)) == u' ') --aCount;
  return aCount;
}

// Copies the stored bytes unchanged (they are little-endian already), then adds a zero unit. The
// target needs 2 * (aCount + 1) bytes.
void StoreWideUnits(void* aTarget, const uint8_t* aUnits, size_t aCount) noexcept {
  auto* t = static_cast<uint8_t*>(aTarget);
  std::memmove(t, aUnits, 2 * aCount);
  StoreLE<uint16_t>(t + 2 * aCount, 0);
}

class TnxWideToWideMapper final : public TnxBaseFieldMapper {
public:
  // Needs no converter. The source is unbounded when it is an 8-bit or wide BLOB, and the target's
  // room is its length halved, less one for the zero unit.
  TnxWideToWideMapper(TnxFieldDescriptor& aSource, TnxFieldDescriptor& aTarget, bool aBestFit,
                      TnxMappingMethod& aMapper)
      : wtwTargetLength(aTarget.Length()),
        wtwTargetUnits(std::max(aTarget.Length() / 2 - 1, 0)),
        wtwSourceUnits(IsBlobType(aSource.FieldType()) || IsWideBlobType(aSource.FieldType()) ? kUnbounded
                                                       : static_cast<size_t>(std::max(aSource.Length() / 2, 0))) {
    const bool trim = aSource.DecPl() == 0 && aTarget.DecPl() > 0;
    aMapper = {aBestFit ? (trim ? &Cut<true> : &Cut<false>) : (trim ? &Check<true> : &Check<false>), this};
  }

private:
  int32_t wtwTargetLength;
  int32_t wtwTargetUnits;
  size_t wtwSourceUnits;

  static const TnxWideToWideMapper& Self(const void* aData) { return *static_cast<const TnxWideToWideMapper*>(aData); }

  template <bool kTrim>
  static uint32_t Cut(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const auto* s = static_cast<const uint8_t*>(aSource);
    const size_t all = WideSourceUnits(s, self.wtwSourceUnits);
    size_t n = std::min(all, static_cast<size_t>(self.wtwTargetUnits));
    // Same rule as WholeUnits, applied to stored bytes: a cut just after a high surrogate that is
    // followed by its low half drops that high half.
    if (n > 0 && n < all && IsHighSurrogate(LoadLE<uint16_t>(s + 2 * (n - 1))) &&
        IsLowSurrogate(LoadLE<uint16_t>(s + 2 * n)))
      --n;
    // Trimming follows the cut, so only spaces left inside the kept units are removed.
    if constexpr (kTrim) n = TrimmedWideUnits(s, n);
    StoreWideUnits(aTarget, s, n);
    return kStringMappersMapped;
  }

  template <bool kTrim>
  static uint32_t Check(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    const auto* s = static_cast<const uint8_t*>(aSource);
    size_t n = WideSourceUnits(s, self.wtwSourceUnits);
    if constexpr (kTrim) n = TrimmedWideUnits(s, n);
    // The target is left unwritten on loss.
    if (n > static_cast<size_t>(self.wtwTargetUnits)) return kStringMappersLost;
    StoreWideUnits(aTarget, s, n);
    return kStringMappersMapped;
  }
};

// ---- set-up ----

std::unique_ptr<TnxBaseFieldMapper> CreateStringMapper(const TnxFieldMapperClass& aClass,
                                                       TnxFieldDescriptor& aSourceField,
                                                       TnxFieldDescriptor& aTargetField, bool aBestFit,
                                                       TnxMappingMethod& aMapper) {
  // Cleared first, so a nullptr return leaves no routine behind.
  aMapper.Clear();
  const TnxFieldType source = aSourceField.FieldType();
  const TnxFieldType target = aTargetField.FieldType();
  // Classes are told apart by the address of their ClassInfo, not by name.
  if (&aClass == &TnxShortStringToShortStringMapper::ClassInfo)
    return std::make_unique<TnxAnsiToAnsiMapperOf<true, true>>(aClass, aSourceField, aTargetField, aBestFit, aMapper);
  if (&aClass == &TnxShortStringToNullStringMapper::ClassInfo)
    return std::make_unique<TnxAnsiToAnsiMapperOf<true, false>>(aClass, aSourceField, aTargetField, aBestFit,
                                                                aMapper);
  if (&aClass == &TnxNullStringToNullStringMapper::ClassInfo)
    return std::make_unique<TnxAnsiToAnsiMapperOf<false, false>>(aClass, aSourceField, aTargetField, aBestFit,
                                                                 aMapper);
  if (&aClass == &TnxNullStringToShortStringMapper::ClassInfo)
    return std::make_unique<TnxAnsiToAnsiMapperOf<false, true>>(aClass, aSourceField, aTargetField, aBestFit,
                                                                aMapper);
  // The target's type picks the layout to write. Any target other than a short or null string gets
  // no mapper.
  if (&aClass == &TnxWideStringToAnsiStringMapper::ClassInfo) {
    if (target == nxtShortString)
      return std::make_unique<TnxWideToAnsiMapperOf<true>>(aClass, aSourceField, aTargetField, aBestFit, aMapper);
    if (target == nxtNullString)
      return std::make_unique<TnxWideToAnsiMapperOf<false>>(aClass, aSourceField, aTargetField, aBestFit, aMapper);
    return nullptr;
  }
  if (&aClass == &TnxAnsiStringToWideStringMapper::ClassInfo) {
    if (source == nxtShortString)
      return std::make_unique<TnxAnsiToWideMapperOf<true>>(aClass, aSourceField, aTargetField, aBestFit, aMapper);
    // BLOB sources share the null-string reader, with no length limit.
    if (source == nxtNullString || IsBlobType(source))
      return std::make_unique<TnxAnsiToWideMapperOf<false>>(aClass, aSourceField, aTargetField, aBestFit, aMapper);
    return nullptr;
  }
  if (&aClass == &TnxWideStringToWideStringMapper::ClassInfo)
    return std::make_unique<TnxWideToWideMapper>(aSourceField, aTargetField, aBestFit, aMapper);
  return nullptr;
}

// Accepts the pair only when both field types are in the class's masks, then applies the whole-fit
// rule below.
template <TnxFieldTypes kSources, TnxFieldTypes kTargets>
std::unique_ptr<TnxBaseFieldMapper> TryCreateStringMapper(const TnxFieldMapperClass& aClass,
                                                          TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                          TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                          const TnxFieldMapperDescriptor* aMapperDesc,
                                                          TnxMappingMethod& aMapper) {
  aMapper.Clear();
  if ((kSources & nxFieldTypeBit(aSourceField.FieldType())) == 0 ||
      (kTargets & nxFieldTypeBit(aTargetField.FieldType())) == 0)
    return nullptr;
  // A target that holds every value of the source takes the cutting copy
  // whatever the action: it copies a sound value whole, and it is the one
  // that knows where the source ends, should a stored value lack its zero
  // unit (a whole copy with the class as data ran on past the field).
  const bool holdsAll =
      &aClass == &TnxWideStringToWideStringMapper::ClassInfo && aTargetField.Length() >= aSourceField.Length();
  // holdsAll forces best fit even when the descriptor asks for the check action.
  return CreateStringMapper(aClass, aSourceField, aTargetField, holdsAll || nxMapperWantsBestFit(aMapperDesc),
                            aMapper);
}

// One-bit type masks that the ClassInfo entries below combine.
constexpr TnxFieldTypes kStringMappersShort = nxFieldTypeBit(nxtShortString);
constexpr TnxFieldTypes kNull = nxFieldTypeBit(nxtNullString);
constexpr TnxFieldTypes kWide = nxFieldTypeBit(nxtWideString);

}  // namespace

// Unlike TryCreateStringMapper, this entry does not test the field types against the class's
// masks.
std::unique_ptr<TnxBaseFieldMapper> nxCreateStringMapper(const TnxFieldMapperClass& aClass,
                                                         TnxFieldDescriptor& aSourceField,
                                                         TnxFieldDescriptor& aTargetField,
                                                         const TnxFieldMapperDescriptor* aMapperDesc,
                                                         TnxMappingMethod& aMapper) {
  return CreateStringMapper(aClass, aSourceField, aTargetField, nxMapperWantsBestFit(aMapperDesc), aMapper);
}

// Each class records its name and its creator, with the source and target types it accepts.
// CreateStringMapper compares against the addresses of these objects.
const TnxFieldMapperClass TnxShortStringToShortStringMapper::ClassInfo{
    u"TnxShortStringToShortStringMapper", &TryCreateStringMapper<kStringMappersShort, kStringMappersShort>};
const TnxFieldMapperClass TnxShortStringToNullStringMapper::ClassInfo{
    u"TnxShortStringToNullStringMapper", &TryCreateStringMapper<kStringMappersShort, kNull>};
const TnxFieldMapperClass TnxNullStringToNullStringMapper::ClassInfo{
    u"TnxNullStringToNullStringMapper", &TryCreateStringMapper<kNull, kNull>};
const TnxFieldMapperClass TnxNullStringToShortStringMapper::ClassInfo{
    u"TnxNullStringToShortStringMapper", &TryCreateStringMapper<kNull, kStringMappersShort>};
const TnxFieldMapperClass TnxWideStringToAnsiStringMapper::ClassInfo{
    u"TnxWideStringToAnsiStringMapper", &TryCreateStringMapper<kWide, kStringMappersShort | kNull>};
const TnxFieldMapperClass TnxAnsiStringToWideStringMapper::ClassInfo{
    u"TnxAnsiStringToWideStringMapper", &TryCreateStringMapper<kStringMappersShort | kNull, kWide>};
const TnxFieldMapperClass TnxWideStringToWideStringMapper::ClassInfo{
    u"TnxWideStringToWideStringMapper", &TryCreateStringMapper<kWide, kWide>};

}  // namespace revurov
