/*
 * Adapts three framework field classes to the library dataset. The string field takes its storage
 * code page from the dataset when it binds. It then routes all wide-text access through that code
 * page with transliteration switched off, so reads decode the raw 8-bit value and writes encode it
 * and trim it to Size bytes at a character boundary. The large-integer field goes to BCD through
 * its text form and back through a digit-by-digit parser that rounds and range-checks. The key
 * field is a calculated field named "_Key" that reads its dataset's current key.
 */
#include "client/dataset_fields.h"

#include <algorithm>
#include <vector>

#include "client/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "client/transliteration_off.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/rtl/format.h"

namespace revurov {

namespace {

using platform::TnxVariant;

// Only the three string variant kinds count as text; any other kind, Null included, is left to the
// framework's conversion.
bool DatasetFieldsIsTextVariant(const TnxVariant& aValue) {
  const platform::TVarType t = aValue.VarType();
  return t == platform::varUString || t == platform::varOleStr || t == platform::varString;
}

// The longest whole-character prefix of aText whose encoding takes at most
// aSize bytes: cutting the bytes instead could store half a character.
std::string EncodeFitting(std::u16string_view aText, size_t aSize, uint16_t aCodePage) {
  // Fast path: the whole text is encoded once and returned as it is when it already fits.
  std::string bytes = nxWideStringToString(aText, aCodePage);
  if (bytes.size() <= aSize) return bytes;
  // Every character takes one byte at least.
  std::vector<size_t> ends{0};
  // ends collects cut points in UTF-16 units, never between a high surrogate and the unit after
  // it. Collecting stops once aSize cut points past zero are known, since a longer prefix cannot
  // fit.
  for (size_t i = 0; i < aText.size() && ends.size() <= aSize;) {
    i += (aText[i] >= 0xD800 && aText[i] <= 0xDBFF && i + 1 < aText.size()) ? 2 : 1;
    ends.push_back(i);
  }
  // A binary search for the largest cut whose encoding fits, with mid rounded up so low always
  // moves. If every character encodes to 2 bytes, aSize is 3 and the text has 5 characters, then
  // ends is {0,1,2,3}. mid 2 gives 4 bytes, so high becomes 1; mid 1 gives 2 bytes, so the result
  // is one character.
  size_t low = 0, high = ends.size() - 1;  // ends[low] fits
  std::string best;
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    std::string candidate = nxWideStringToString(aText.substr(0, ends[mid]), aCodePage);
    if (candidate.size() <= aSize) {
      low = mid;
      best = std::move(candidate);
    } else {
      high = mid - 1;
    }
  }
  // Empty when not even the first character fits.
  return best;
}

// Ties to even, as the framework rounds currency; false outside 64 bits.
bool BcdToInt64(const platform::TBcd& aBcd, int64_t& aValue) {
  // Digits are taken most significant first: indexes below precision - scale form the integer
  // part, the rest form the fraction.
  const int precision = aBcd.Precision;
  const int scale = platform::BcdScale(aBcd);
  const bool negative = platform::BcdIsNegative(aBcd);
  // A negative value may reach 2^63, the magnitude of the smallest int64; a positive one may reach
  // only 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (int i = 0; i < precision - scale; ++i) {
    const int digit = platform::BcdDigit(aBcd, i);
    if (digit > 9) return false;
    // Checks magnitude * 10 + digit <= limit without computing it, so the unsigned value never
    // wraps.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(digit);
  }
  if (scale > 0) {
    const int first = platform::BcdDigit(aBcd, precision - scale);
    bool rest = false;
    for (int i = precision - scale + 1; i < precision; ++i) rest = rest || platform::BcdDigit(aBcd, i) != 0;
    if (first > 9) return false;
    // The first fraction digit decides the rounding; on an exact half, the parity decides. 2.5
    // stays 2, 3.5 becomes 4, and 2.51 becomes 3 because a later digit is non-zero.
    if (first > 5 || (first == 5 && (rest || (magnitude & 1)))) {
      // Rounding up would leave the int64 range.
      if (magnitude == limit) return false;
      ++magnitude;
    }
  }
  // 0 - magnitude wraps in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest int64
  // without a signed overflow.
  aValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// ---- TnxStringField ----

TnxStringField::TnxStringField(platform::TComponent* aOwner) : TStringField(aOwner) {}

// The code page changes only when a field with a field number of at least 1 binds to a TnxDataset;
// otherwise sfCodePage keeps its last value, 0 at first.
void TnxStringField::Bind(bool aBinding) {
  TStringField::Bind(aBinding);
  if (!aBinding || FieldNo() < 1) return;
  if (auto* dataset = dynamic_cast<TnxDataset*>(DataSet())) sfCodePage = dataset->FieldStorageCodePage(FieldNo());
}

std::u16string TnxStringField::AsString() {
  std::string raw;
  {
    // The raw bytes are read while the guard is alive; the block ends before decoding, which needs
    // no framework conversion.
    TransliterationOff off(*this);
    raw = TStringField::AsAnsiString();
  }
  return nxStringToWideString(raw, sfCodePage);
}

void TnxStringField::SetAsString(std::u16string_view aValue) {
  // Size() is the byte limit; the cut is made before the bytes reach the framework.
  const std::string raw = EncodeFitting(aValue, static_cast<size_t>(Size()), sfCodePage);
  TransliterationOff off(*this);
  TStringField::SetAsAnsiString(raw);
}

TnxVariant TnxStringField::AsVariant() {
  std::u16string text = AsString();
  // An empty text alone is not Null: IsNull tells a null field apart from a stored empty text.
  if (text.empty() && IsNull()) return TnxVariant::Null();
  return TnxVariant::FromString(std::move(text));
}

void TnxStringField::SetVarValue(const TnxVariant& aValue) {
  // Text variants go through the wide-string path so the field's code page applies; every other
  // kind goes to the framework.
  if (DatasetFieldsIsTextVariant(aValue))
    SetAsWideString(aValue.AsString());
  else
    TStringField::SetVarValue(aValue);
}

// ---- TnxLargeintField ----

TnxLargeintField::TnxLargeintField(platform::TComponent* aOwner) : TLargeintField(aOwner) {}

platform::TBcd TnxLargeintField::AsBCD() {
  // Through the text: a double would lose the low digits of large values.
  return nxStrToBcd(IsNull() ? u"0" : AsString());
}

void TnxLargeintField::SetAsBCD(const platform::TBcd& aValue) {
  // Raises "BCD overflow" for a BCD no value has.
  const std::u16string text = platform::BcdToStr(aValue, platform::FormatSettings().DecimalSeparator);
  int64_t value = 0;
  // A value outside 64 bits raises SInvalidBcdValue with the text formatted above.
  if (!BcdToInt64(aValue, value)) ValueError(SInvalidBcdValue, text);
  SetAsLargeInt(value);
}

// ---- TnxKeyAsVariantField ----

TnxKeyAsVariantField::TnxKeyAsVariantField(platform::TComponent* aOwner) : TVariantField(aOwner) {
  // The constructor makes every instance a calculated field named "_Key".
  SetFieldKind(fkCalculated);
  SetFieldName(u"_Key");
}

TnxVariant TnxKeyAsVariantField::AsVariant() {
  // A missing dataset raises an error; a dataset that is not a TnxDataset yields an empty variant.
  if (!DataSet()) DatabaseErrorFmt(SDataSetMissing, {DisplayName()}, this);
  if (auto* dataset = dynamic_cast<TnxDataset*>(DataSet())) return dataset->KeyAsVariant();
  return {};
}

std::u16string TnxKeyAsVariantField::AsString() {
  const TnxVariant key = AsVariant();
  // A single-field key converts directly. An array key joins its elements from the low bound up,
  // so {5, "A"} reads as "5, A".
  if (!key.IsArray()) return key.AsString();
  std::u16string text;
  for (int32_t i = key.VarArrayLowBound(1); i <= key.VarArrayHighBound(1); ++i) {
    if (i > key.VarArrayLowBound(1)) text += u", ";
    text += key.GetElement({i}).AsString();
  }
  return text;
}

}  // namespace revurov
