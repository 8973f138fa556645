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
constexpr uint16_t kParamCodePage = 65001;

bool EndsName(char16_t aChar) noexcept {
  switch (aChar) {
    case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*': case u'+': case u',':
    case u'-': case u'/': case u';': case u'<': case u'=': case u'>': case u'\0':
      return true;
    default:
      return false;
  }
}

bool CarriesIn(TParamType aType) noexcept { return aType == ptUnknown || aType == ptInput || aType == ptInputOutput; }
bool CarriesOut(TParamType aType) noexcept { return aType == ptOutput || aType == ptInputOutput || aType == ptResult; }

[[noreturn]] void InvalidValue(const TParam& aParam, int32_t aIndex) {
  const std::u16string name =
      aParam.Name().empty() ? platform::Format(SUnnamedParam, {aIndex}) : aParam.Name();
  DatabaseErrorFmt(SInvalidParamValue, {name});
}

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

std::u16string ParseSqlParams(std::u16string_view aSQL, TParams* aParams, bool aCreate) {
  std::u16string text(aSQL);
  TnxSqlScanner scanner;
  size_t pos = 0;
  while (scanner.NextCode(text, pos)) {
    if (text[pos] != u':') {
      ++pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == u':') {
      pos += 2;
      continue;
    }
    std::u16string name;
    size_t end = pos + 1;  // one past the marker's last character
    if (end < text.size() && text[end] == u'"') {
      const size_t close = text.find(u'"', end + 1);
      if (close == std::u16string::npos) {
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
    text.replace(pos, end - pos, u"?");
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
    const std::u16string marker = platform::Format(u":P%d", {++number});
    text.replace(pos, 1, marker);
    pos += marker.size();
  }
  return text;
}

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
  aType = nxtBoolean;
  aSize = 0;
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(aParam.DataType(), size, aType, aSize);
}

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
    if (param.IsNull()) continue;
    switch (entry.piDataType) {
      case nxtBlob: case nxtBlobGraphic:
        if (!nxBytesOfVariant(param.Value(), entry.piData)) {
          entry.piData.resize(static_cast<size_t>(param.GetDataSize()));
          if (!entry.piData.empty()) param.GetData(entry.piData.data());
        }
        break;
      case nxtBCD:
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

uint32_t nxCopyOutputParams(const TnxSqlParamList& aList, TParams& aParams) {
  if (aList.size() != static_cast<size_t>(aParams.Count())) return nxeInvalidParameter;
  for (size_t i = 0; i < aList.size(); ++i)
    if (static_cast<int32_t>(aList[i].piParamType) != aParams.Items(static_cast<int32_t>(i)).ParamType())
      return nxeInvalidParameter;
  // Converted in full before any parameter changes.
  std::vector<TnxVariant> values(aList.size(), TnxVariant::Null());
  for (size_t i = 0; i < aList.size(); ++i) {
    const TnxSqlParamDesc& entry = aList[i];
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
