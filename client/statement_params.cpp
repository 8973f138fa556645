/*
 * Rewrites SQL text for parameters, reads a statement's table and sort order, and moves parameter
 * values to and from the engine's parameter list. Every text function walks the text with a
 * TnxSqlScanner, so quoted text and comments are never matched. ParseSqlParams turns named markers
 * into '?', and nxNumberParamMarkers turns '?' into numbered markers. nxBuildSqlParamList encodes
 * each TParam, in list order, into native bytes before execution. nxCopyOutputParams decodes the
 * engine's returned list into the same parameters by index, so both lists must keep that order.
 */
#include "client/statement_params.h"

#include <string_view>

#include "client/dataset_base/db_errors.h"
#include "client/vcl_field_mappers.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/format.h"

namespace revurov {

using platform::TnxVariant;

namespace {

constexpr char16_t SInvalidParamValue[] = u"Invalid value for param '%s'";
constexpr char16_t SUnnamedParam[] = u"<UnnamedParam:%d>";
// Code page passed to every native conversion below, in both directions, so values are encoded and
// decoded the same way.
constexpr uint16_t kParamCodePage = 65001;

// Characters that end an unquoted parameter name; a dot or colon does not, so ":a.b" names "a.b".
bool EndsName(char16_t aChar) noexcept {
  switch (aChar) {
    case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*': case u'+': case u',':
    case u'-': case u'/': case u';': case u'<': case u'=': case u'>': case u'\0':
      return true;
    default:
      return false;
  }
}

// ptUnknown counts as input, so parameters created by ParseSqlParams take positional values;
// ptResult counts as output.
bool CarriesIn(TParamType aType) noexcept { return aType == ptUnknown || aType == ptInput || aType == ptInputOutput; }
bool CarriesOut(TParamType aType) noexcept { return aType == ptOutput || aType == ptInputOutput || aType == ptResult; }

// aIndex is the position in the whole list, so an unnamed third parameter is reported as
// <UnnamedParam:2>.
[[noreturn]] void InvalidValue(const TParam& aParam, int32_t aIndex) {
  const std::u16string name =
      aParam.Name().empty() ? platform::Format(SUnnamedParam, {aIndex}) : aParam.Name();
  DatabaseErrorFmt(SInvalidParamValue, {name});
}

// Currency, wide-string and 64-bit values clear the parameter and set its data type before the
// value, so that type is kept; unlisted types and non-nil pointers or objects raise InvalidValue.
void SetFromValue(TParam& aParam, int32_t aIndex, const TVarRec& aValue) {
  switch (aValue.VType()) {
    case vtInteger: aParam.SetAsInteger(static_cast<int32_t>(aValue.Ordinal())); return;
    case vtBoolean: aParam.SetAsBoolean(aValue.Ordinal() != 0); return;
    case vtChar: case vtString: case vtAnsiString: case vtPChar:
      aParam.SetAsString(aValue.ToVariant().AsString());
      return;
    case vtExtended: aParam.SetAsFloat(static_cast<double>(aValue.Extended())); return;
    case vtCurrency:
      aParam.Clear();
      aParam.SetDataType(ftCurrency);
      aParam.SetValue(TnxVariant::FromCurrency(aValue.Ordinal()));
      return;
    case vtPointer:
      // A nil pointer leaves the parameter as it was, while a nil object clears it.
      if (aValue.PointerValue() == nullptr) return;
      break;
    case vtObject:
      // No persistent object exists here to be assigned; nil assigns nothing.
      if (aValue.PointerValue() == nullptr) {
        aParam.Clear();
        return;
      }
      break;
    case vtPWideChar: case vtWideString: case vtUnicodeString:
      aParam.Clear();
      aParam.SetDataType(ftWideString);
      aParam.SetValue(TnxVariant::FromString(aValue.Wide()));
      return;
    case vtInt64:
      aParam.Clear();
      aParam.SetDataType(ftLargeint);
      aParam.SetValue(TnxVariant::FromInt64(aValue.Ordinal()));
      return;
    case vtVariant:
      if (aValue.Variant().IsEmpty()) {
        aParam.Clear();
        return;
      }
      aParam.SetValue(aValue.Variant());
      return;
    default:
      break;
  }
  InvalidValue(aParam, aIndex);
}

// The framework's data size; a type without a buffer layout has none.
int32_t DataSizeOf(const TParam& aParam) {
  try {
    return aParam.GetDataSize();
  } catch (const EDatabaseError&) {
    return 0;
  }
}

}  // namespace

// Moves aPos to the next code character and returns true, or returns false at the end or at a NUL.
// Comment and quote state persists between calls, so the caller must step past each returned
// character and use one scanner per pass over a text.
bool TnxSqlScanner::NextCode(std::u16string_view aText, size_t& aPos) noexcept {
  while (aPos < aText.size()) {
    const char16_t c = aText[aPos];
    if (c == 0) return false;
    const char16_t next = aPos + 1 < aText.size() ? aText[aPos + 1] : u'\0';
    if (ssLineComment) {
      if (c == u'\r' || c == u'\n') ssLineComment = false;
      ++aPos;
    } else if (ssDepth > 0) {
      if (c == u'/' && next == u'*') {
        ++ssDepth;
        aPos += 2;
      } else if (c == u'*' && next == u'/') {
        --ssDepth;
        aPos += 2;
      } else {
        ++aPos;
      }
    } else if (ssQuote != 0) {
      if (c == ssQuote) ssQuote = 0;
      ++aPos;
    } else if (c == u'/' && next == u'*') {
      ssDepth = 1;
      aPos += 2;
    } else if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
      ssLineComment = true;
      aPos += 2;
    } else if (c == u'\'' || c == u'"') {
      ssQuote = c;
      ++aPos;
    } else {
      return true;
    }
  }
  return false;
}

namespace {

// Any character above 127 counts as part of a word.
bool IsWordChar(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'#' || c > 127;
}

bool IsSpace(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// aWord (upper case) stands at aPos as a whole word.
bool WordAt(std::u16string_view aText, size_t aPos, std::u16string_view aWord) noexcept {
  if (aPos + aWord.size() > aText.size()) return false;
  // A word character just before aPos rejects the match, so "xFROM" is not the keyword.
  if (aPos > 0 && IsWordChar(aText[aPos - 1])) return false;
  for (size_t i = 0; i < aWord.size(); ++i) {
    char16_t c = aText[aPos + i];
    // Only ASCII lower case is folded, which makes "from" and "From" match FROM.
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != aWord[i]) return false;
  }
  const size_t end = aPos + aWord.size();
  return end == aText.size() || !IsWordChar(aText[end]);
}

void SkipSpaces(std::u16string_view aText, size_t& aPos) noexcept {
  while (aPos < aText.size() && IsSpace(aText[aPos])) ++aPos;
}

// The first aWord outside quoted text and comments, as the position after
// it; npos when there is none.
size_t AfterKeyword(std::u16string_view aText, std::u16string_view aWord) noexcept {
  TnxSqlScanner scanner;
  size_t pos = 0;
  while (scanner.NextCode(aText, pos)) {
    if (WordAt(aText, pos, aWord)) return pos + aWord.size();
    ++pos;
  }
  return std::u16string_view::npos;
}

// One name, plain or in double quotes or brackets, with its qualifiers:
// the last part, empty when none stands at aPos.
std::u16string ReadQualifiedName(std::u16string_view aText, size_t& aPos) {
  std::u16string part;
  for (;;) {
    part.clear();
    if (aPos < aText.size() && (aText[aPos] == u'"' || aText[aPos] == u'[')) {
      const char16_t close = aText[aPos] == u'"' ? u'"' : u']';
      const size_t end = aText.find(close, aPos + 1);
      // An unclosed quote or bracket gives an empty name.
      if (end == std::u16string_view::npos) return {};
      part = std::u16string(aText.substr(aPos + 1, end - aPos - 1));
      aPos = end + 1;
    } else {
      while (aPos < aText.size() && IsWordChar(aText[aPos])) part += aText[aPos++];
    }
    // A dot after a part reads the next qualifier, so dbo."Order Lines" yields Order Lines.
    if (part.empty() || aPos >= aText.size() || aText[aPos] != u'.') return part;
    ++aPos;
  }
}

}  // namespace

std::u16string nxSqlTableName(std::u16string_view aSQL) {
  size_t pos = AfterKeyword(aSQL, u"FROM");
  if (pos == std::u16string_view::npos) return {};
  SkipSpaces(aSQL, pos);
  // Empty when there is no FROM or the source starts with a parenthesis.
  if (pos < aSQL.size() && aSQL[pos] == u'(') return {};  // a derived table
  // The table keeps its qualifier-free name; a file name keeps its dots.
  size_t start = pos;
  // Example: FROM "s"."t" gives t, while FROM s.t gives s.t.
  if (pos < aSQL.size() && (aSQL[pos] == u'"' || aSQL[pos] == u'[')) return ReadQualifiedName(aSQL, start);
  while (pos < aSQL.size() && (IsWordChar(aSQL[pos]) || aSQL[pos] == u'.')) ++pos;
  return std::u16string(aSQL.substr(start, pos - start));
}

// Returns false when there is no ORDER BY or a term is not a plain column. Example: ORDER BY
// t.name, 2 DESC gives "name;#2" and "#2".
bool nxSqlOrderBy(std::u16string_view aSQL, std::u16string& aFields, std::u16string& aDescFields) {
  aFields.clear();
  aDescFields.clear();
  TnxSqlScanner scanner;
  size_t pos = 0;
  size_t after = std::u16string_view::npos;
  while (after == std::u16string_view::npos && scanner.NextCode(aSQL, pos)) {
    if (WordAt(aSQL, pos, u"ORDER")) {
      // Blanks may separate ORDER and BY; an ORDER without BY lets the scan go on.
      size_t by = pos + 5;
      SkipSpaces(aSQL, by);
      if (WordAt(aSQL, by, u"BY")) after = by + 2;
    }
    ++pos;
  }
  if (after == std::u16string_view::npos) return false;
  pos = after;
  for (;;) {
    SkipSpaces(aSQL, pos);
    std::u16string name = ReadQualifiedName(aSQL, pos);
    // A term that does not start with a name, such as a string literal, gives false.
    if (name.empty()) return false;
    if (name[0] >= u'0' && name[0] <= u'9') name = u"#" + name;
    SkipSpaces(aSQL, pos);
    if (pos < aSQL.size() && aSQL[pos] == u'(') return false;  // an expression
    bool descending = false;
    if (WordAt(aSQL, pos, u"DESC") || WordAt(aSQL, pos, u"DESCENDING")) {
      descending = true;
      while (pos < aSQL.size() && IsWordChar(aSQL[pos])) ++pos;
    } else if (WordAt(aSQL, pos, u"ASC") || WordAt(aSQL, pos, u"ASCENDING")) {
      while (pos < aSQL.size() && IsWordChar(aSQL[pos])) ++pos;
    }
    if (!aFields.empty()) aFields += u';';
    aFields += name;
    if (descending) aDescFields += (aDescFields.empty() ? u"" : u";") + name;
    SkipSpaces(aSQL, pos);
    if (pos < aSQL.size() && aSQL[pos] == u',') {
      ++pos;
      continue;
    }
    // Nothing after the last term is examined.
    return true;
  }
}

// Replaces each named marker outside quotes and comments with '?'; with aCreate and a list, adds
// one untyped parameter per marker in text order. Example: a = :id AND b = :"full name" becomes a
// = ? AND b = ? with parameters id and full name.
std::u16string ParseSqlParams(std::u16string_view aSQL, TParams* aParams, bool aCreate) {
  std::u16string text(aSQL);
  TnxSqlScanner scanner;
  size_t pos = 0;
  while (scanner.NextCode(text, pos)) {
    if (text[pos] != u':') {
      ++pos;
      continue;
    }
    // A doubled colon stays in the text and never starts a marker.
    if (pos + 1 < text.size() && text[pos + 1] == u':') {
      pos += 2;
      continue;
    }
    std::u16string name;
    size_t end = pos + 1;  // one past the marker's last character
    if (end < text.size() && text[end] == u'"') {
      const size_t close = text.find(u'"', end + 1);
      if (close == std::u16string::npos) {
        // An unclosed quoted name takes the rest of the text.
        name = text.substr(end + 1);
        end = text.size();
      } else {
        name = text.substr(end + 1, close - end - 1);
        end = close + 1;
      }
    } else {
      while (end < text.size() && !EndsName(text[end])) ++end;
      name = text.substr(pos + 1, end - pos - 1);
    }
    // The marker shrinks to one '?' and scanning resumes after it, in the rewritten text.
    text.replace(pos, end - pos, 1, u'?');
    if (aCreate && aParams) aParams->CreateParam(ftUnknown, std::move(name), ptUnknown);
    ++pos;
  }
  return text;
}

std::u16string nxNumberParamMarkers(std::u16string_view aSQL) {
  std::u16string text(aSQL);
  TnxSqlScanner scanner;
  size_t pos = 0;
  int32_t number = 0;
  while (scanner.NextCode(text, pos)) {
    if (text[pos] != u'?') {
      ++pos;
      continue;
    }
    // Numbers start at 1: a = ? AND b = ? becomes a = :P1 AND b = :P2; pos then skips the inserted
    // marker.
    const std::u16string marker = platform::Format(u":P%d", {++number});
    text.replace(pos, 1, marker);
    pos += marker.size();
  }
  return text;
}

// Values go in order to input-carrying parameters only: with Result, A (input), B (output), C
// (input-output) and values 1 and 'x', A gets 1 and C gets 'x'. Parameters after the last value
// keep theirs.
void nxParamsFromValues(TParams& aParams, const TVarRecArray& aValues) {
  int32_t index = 0;
  for (const TVarRec& value : aValues) {
    while (index < aParams.Count() && !CarriesIn(aParams.Items(index).ParamType())) ++index;
    // Past the last input parameter: the list's own index error.
    TParam& param = aParams.Items(index);
    SetFromValue(param, index, value);
    ++index;
  }
}

// Output and result parameters' values, in list order.
TnxDynVariantArray nxOutputParamValues(TParams& aParams) {
  TnxDynVariantArray values;
  for (int32_t i = 0; i < aParams.Count(); ++i) {
    const TParam& param = aParams.Items(i);
    if (CarriesOut(param.ParamType())) values.push_back(param.Value());
  }
  return values;
}

void nxParamZirezTypeAndSize(const TParam& aParam, TnxFieldType& aType, uint32_t& aSize) {
  int32_t size = 0;
  switch (aParam.DataType()) {
    case ftWideString:
      // Bytes with terminator, as the wide-string mapper reads a size: the
      // character count alone would map to half the characters.
      size = aParam.IsNull() ? 2 : static_cast<int32_t>((aParam.Value().AsString().size() + 1) * 2);
      break;
    case ftLargeint: size = 8; break;
    case ftGuid: size = 16; break;
    default: size = DataSizeOf(aParam); break;
  }
  // Both outputs get fixed values before the mapper is called with them.
  aType = nxtBoolean;
  aSize = 0;
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(aParam.DataType(), size, aType, aSize);
}

// One entry per parameter, in list order; the mapped size is discarded. aHasOutput is set when any
// parameter carries output.
TnxSqlParamList nxBuildSqlParamList(TParams& aParams, bool& aHasOutput) {
  aHasOutput = false;
  TnxSqlParamList list(static_cast<size_t>(aParams.Count()));
  for (int32_t i = 0; i < aParams.Count(); ++i) {
    TParam& param = aParams.Items(i);
    TnxSqlParamDesc& entry = list[static_cast<size_t>(i)];
    entry.piParamName = param.Name();
    entry.piParamType = static_cast<TnxParamType>(param.ParamType());
    if (CarriesOut(param.ParamType())) aHasOutput = true;
    uint32_t size = 0;
    nxParamZirezTypeAndSize(param, entry.piDataType, size);
    // A null parameter is sent with name, kind and type but empty data.
    if (param.IsNull()) continue;
    switch (entry.piDataType) {
      case nxtBlob: case nxtBlobGraphic:
        // Blob bytes come from the value when it holds bytes, else from the framework's buffer of
        // GetDataSize bytes.
        if (!nxBytesOfVariant(param.Value(), entry.piData)) {
          entry.piData.resize(static_cast<size_t>(param.GetDataSize()));
          if (!entry.piData.empty()) param.GetData(entry.piData.data());
        }
        break;
      case nxtBCD:
        // Zero precision or scale falls back to 20 and 4 here, and to 64 and 24 for FmtBCD.
        nxVariantToNative(entry.piDataType, kParamCodePage, param.Precision() ? param.Precision() : 20,
                          entry.piData, param.Value(), param.NumericScale() ? param.NumericScale() : 4);
        break;
      case nxtFmtBCD:
        nxVariantToNative(entry.piDataType, kParamCodePage, param.Precision() ? param.Precision() : 64,
                          entry.piData, param.Value(), param.NumericScale() ? param.NumericScale() : 24);
        break;
      default:
        nxVariantToNative(entry.piDataType, kParamCodePage, 0, entry.piData, param.Value(), 0);
        break;
    }
  }
  return list;
}

// A different count, or a different kind at any index, returns nxeInvalidParameter with no
// parameter changed; success returns 0.
uint32_t nxCopyOutputParams(const TnxSqlParamList& aList, TParams& aParams) {
  if (aList.size() != static_cast<size_t>(aParams.Count())) return nxeInvalidParameter;
  for (size_t i = 0; i < aList.size(); ++i)
    if (static_cast<int32_t>(aList[i].piParamType) != aParams.Items(static_cast<int32_t>(i)).ParamType())
      return nxeInvalidParameter;
  // Converted in full before any parameter changes.
  std::vector<TnxVariant> values(aList.size(), TnxVariant::Null());
  for (size_t i = 0; i < aList.size(); ++i) {
    const TnxSqlParamDesc& entry = aList[i];
    // An output entry with empty data stays null, so its parameter is set to null below;
    // input-only entries are never written back.
    if (!CarriesOut(static_cast<TParamType>(entry.piParamType)) || entry.piData.empty()) continue;
    nxNativeToVariant(entry.piDataType, kParamCodePage, 0, values[i], static_cast<int32_t>(entry.piData.size()),
                      entry.piData.data(), 0);
  }
  for (size_t i = 0; i < aList.size(); ++i)
    if (CarriesOut(static_cast<TParamType>(aList[i].piParamType)))
      aParams.Items(static_cast<int32_t>(i)).SetValue(values[i]);
  return 0;
}

}  // namespace revurov
