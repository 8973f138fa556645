/*
 * Turns a method declaration into the call record that dynamic invocation uses, following 32-bit
 * x86 passing rules. nxBuildMethod lists Self, then the declared parameters, then the result.
 * Classify sizes each entry with nxTypeSize and decides whether it goes by reference or can use a
 * register. The list is then reordered for the calling convention, and some results are moved into
 * hidden out parameters. A final pass totals the stack bytes, builds the by-reference bitmask and
 * maps declared positions to their final slots.
 */
#include "transport/remoting/method_info.h"

#include <algorithm>

#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

bool IsFloat(const TnxTypeInfo& aType) noexcept { return aType.tiKind == tkFloat; }

void Classify(TnxIntfParamEntry& aParam, TnxCallConv aCC) {
  const TnxTypeInfo& type = *aParam.ipeInfo;
  aParam.ipeSize = nxTypeSize(type);
  // Rounds up to a multiple of 4: an Extended (10 bytes) becomes 12 and a Byte becomes 4.
  aParam.ipeAlignedSize = (aParam.ipeSize + 3) & ~3;
  const bool regOrPascal = aCC == ccReg || aCC == ccPascal;
  if (aParam.ipeFlags & (pfVar | pfReference | pfOut)) {
    aParam.ipeByRef = true;
  } else {
    switch (type.tiKind) {
      case tkString: aParam.ipeByRef = true; break;
      case tkSet:
      // A set or array that fits in 4 bytes goes by value. A 5-byte set aligns to 8 and goes by
      // reference.
      case tkArray: aParam.ipeByRef = aParam.ipeAlignedSize > 4; break;
      case tkVariant: aParam.ipeByRef = regOrPascal; break;
      case tkRecord: aParam.ipeByRef = regOrPascal && aParam.ipeAlignedSize > 4; break;
      default: aParam.ipeByRef = false; break;
    }
  }
  // Only the register convention uses registers. A by-reference entry is a 4-byte pointer and so
  // always fits, while a Single never does, despite its 4 bytes.
  aParam.ipeCanPassInRegister =
      aCC == ccReg && (aParam.ipeByRef || (aParam.ipeAlignedSize <= 4 && !IsFloat(type)));
}

// Results that a caller passes as a hidden out parameter.
bool ResultTravelsAsParam(const TnxIntfParamEntry& aResult) {
  switch (aResult.ipeInfo->tiKind) {
    case tkString:
    case tkMethod:
    case tkLString:
    case tkWString:
    case tkVariant:
    case tkInterface:
    case tkDynArray:
    case tkUString: return true;
    case tkSet:
    case tkArray:
    // Aligned sizes are multiples of 4, so this is true from 8 up, that is, for any value over 4
    // bytes.
    case tkRecord: return aResult.ipeAlignedSize >= 5;
    default: return false;
  }
}

// Used as the type of a safecall's __SafeResult__ and of any result declared as an HRESULT.
const TnxTypeInfo kHResultType{.tiKind = tkInteger, .tiOrdType = otSLong, .tiMinValue = INT32_MIN,
                               .tiMaxValue = INT32_MAX};

}  // namespace

int32_t nxTypeSize(const TnxTypeInfo& aType) noexcept {
  switch (aType.tiKind) {
    case tkInteger:
    case tkChar:
    case tkEnumeration:
    case tkWChar:
      switch (aType.tiOrdType) {
        case otSByte:
        case otUByte: return 1;
        case otSWord:
        case otUWord: return 2;
        case otSLong:
        case otULong: return 4;
      }
      return 1;
    case tkFloat:
      switch (aType.tiFloatType) {
        case ftSingle: return 4;
        case ftDouble: return 8;
        case ftExtended: return 10;
        case ftComp:
        case ftCurr: return 8;
      }
      return 1;
    // A length byte plus the characters: a maximum of 255 gives 256.
    case tkString: return aType.tiMaxLength + 1;
    // One bit per element, rounded up: a range of 0..7 gives 15/8 = 1 byte and 0..8 gives 2.
    case tkSet: return int32_t((aType.tiMaxValue - aType.tiMinValue + 8) / 8);
    case tkMethod:
    case tkInt64: return 8;
    case tkVariant: return 16;
    // Only TGUID has a known record size; every other record counts as 1 and so aligns to 4.
    case tkRecord: return std::u16string_view(aType.tiName) == u"TGUID" ? 16 : 1;
    case tkClass:
    case tkLString:
    case tkWString:
    case tkInterface:
    case tkDynArray:
    case tkUString: return 4;
    default: return 1;
  }
}

std::u16string nxTypeName(const TnxTypeInfo& aType) {
  switch (aType.tiKind) {
    case tkInteger: {
      static constexpr const char16_t* kNames[] = {u"ShortInt", u"Byte", u"SmallInt", u"Word", u"Integer", u"Cardinal"};
      return kNames[aType.tiOrdType];
    }
    case tkChar: return u"AnsiChar";
    case tkWChar: return u"WideChar";
    // Any enumeration ranging exactly 0..1 is named Boolean.
    case tkEnumeration: return aType.tiMaxValue == 1 && aType.tiMinValue == 0 ? u"Boolean" : u"Enumeration";
    case tkFloat: {
      static constexpr const char16_t* kNames[] = {u"Single", u"Double", u"Extended", u"Comp", u"Currency"};
      return kNames[aType.tiFloatType];
    }
    case tkString: return u"ShortString";
    case tkSet: return u"Set";
    case tkClass: return u"TObject";
    case tkMethod: return u"Method";
    case tkLString: return u"AnsiString";
    case tkWString: return u"WideString";
    case tkVariant: return u"Variant";
    case tkArray: return u"Array";
    case tkRecord: return aType.tiName;
    case tkInterface: return u"IInterface";
    case tkInt64: return u"Int64";
    case tkDynArray: return u"DynArray";
    case tkUString: return u"UnicodeString";
    default: return u"Unknown";
  }
}

namespace invoke_detail {

// Strips at most one outer parenthesis on each side and trims each piece. "(a, b)" gives {a, b},
// "()" or blanks give nothing, and "a,,b" keeps an empty middle name.
std::vector<std::u16string> SplitNames(std::u16string_view aList) {
  aList = platform::Trim(aList);
  if (!aList.empty() && aList.front() == u'(') aList.remove_prefix(1);
  if (!aList.empty() && aList.back() == u')') aList.remove_suffix(1);
  std::vector<std::u16string> names;
  if (platform::Trim(aList).empty()) return names;
  for (;;) {
    const size_t comma = aList.find(u',');
    names.emplace_back(platform::Trim(aList.substr(0, comma)));
    if (comma == std::u16string_view::npos) return names;
    aList.remove_prefix(comma + 1);
  }
}

// The comparison is exact and case-sensitive.
bool Listed(std::u16string_view aList, std::u16string_view aName) {
  for (const std::u16string& name : SplitNames(aList))
    if (name == aName) return true;
  return false;
}

}  // namespace invoke_detail

std::u16string TnxIntfMetaData::Key() const {
  if (imdInterfaceID == platform::GUID_NULL) return imdUnitName + u"." + imdName;
  return platform::GUIDToString(imdInterfaceID);
}

std::vector<const TnxIntfParamEntry*> TnxIntfMethEntry::WireParams(int32_t aVersion, bool aOut) const {
  std::vector<const TnxIntfParamEntry*> list;
  for (const TnxIntfParamEntry& p : imeParams)
    if (aOut ? p.IsOut() : p.IsIn()) list.push_back(&p);
  // Before version 3 the order is that of imeParams after the convention's reordering. From 3 on,
  // the stable sort by ipeOrgPos puts the hidden result (-2) before declared parameters 0, 1, …
  if (aVersion >= 3)
    std::stable_sort(list.begin(), list.end(),
                     [](const TnxIntfParamEntry* a, const TnxIntfParamEntry* b) { return a->ipeOrgPos < b->ipeOrgPos; });
  return list;
}

TnxIntfMethEntry nxBuildMethod(const TnxMethodDecl& aDecl, uint32_t aPos, const TnxTypeInfo& aSelf,
                               bool aResultIsHResult, const std::u16string& aInterface, const std::u16string& aUnit) {
  TnxIntfMethEntry m;
  m.imeName = aDecl.name;
  m.imePos = aPos;
  m.imeCC = aDecl.cc;
  m.imeOps = aDecl.ops;

  // Self first, as the type information lists it.
  TnxIntfParamEntry self;
  self.ipeName = u"Self";
  self.ipeTypeName = aInterface;
  self.ipeOrgPos = nxOrgPosSelf;
  self.ipeInfo = &aSelf;
  // Self goes in as the interface's type. Under the register convention it is 4 bytes and not a
  // float, so it can take a register.
  Classify(self, aDecl.cc);
  m.imeParams.push_back(self);
  for (size_t i = 0; i < aDecl.params.size(); ++i) {
    const TnxParamDecl& decl = aDecl.params[i];
    if (!decl.type)
      throw platform::Exception(u"Parameter \"" + decl.name + u"\" on Method \"" + aDecl.name + u"\" of Interface \"" +
                                aUnit + u"." + aInterface + u"\" has no RTTI");
    TnxIntfParamEntry p;
    p.ipeName = decl.name;
    p.ipeTypeName = nxTypeName(*decl.type);
    // The declaration index; the pass at the end uses it to fill imeDeclared.
    p.ipeOrgPos = int16_t(i);
    p.ipeInfo = decl.type;
    p.ipeFlags = decl.flags;
    Classify(p, aDecl.cc);
    m.imeParams.push_back(p);
  }
  // For example, stdcall f(a, b) turns [Self, a, b] into [b, a, Self].
  if (aDecl.cc == ccCdecl || aDecl.cc == ccStdCall || aDecl.cc == ccSafeCall)
    std::reverse(m.imeParams.begin(), m.imeParams.end());

  if (aDecl.result) {
    m.imeResult.ipeName = u"__Result__";
    m.imeResult.ipeTypeName = aResultIsHResult ? u"HRESULT" : nxTypeName(*aDecl.result);
    m.imeResult.ipeOrgPos = nxOrgPosResult;
    m.imeResult.ipeInfo = aResultIsHResult ? &kHResultType : aDecl.result;
    Classify(m.imeResult, aDecl.cc);
  }
  const bool hasResult = m.imeResult.ipeInfo != nullptr;
  if (aDecl.cc == ccSafeCall) {
    if (hasResult) {
      // The copy keeps ipeOrgPos nxOrgPosResult so that imeHiddenResult finds it later;
      // classifying it again with pfOut makes it by reference. Inserted after the reversal, it
      // comes first: safecall f(a): Integer gives [result, a, Self].
      TnxIntfParamEntry hidden = m.imeResult;
      hidden.ipeFlags = pfOut;
      Classify(hidden, aDecl.cc);
      m.imeParams.insert(m.imeParams.begin(), hidden);
    }
    m.imeResult = TnxIntfParamEntry{};
    m.imeResult.ipeName = u"__SafeResult__";
    m.imeResult.ipeTypeName = u"HRESULT";
    m.imeResult.ipeOrgPos = nxOrgPosSafeResult;
    m.imeResult.ipeInfo = &kHResultType;
    m.imeResult.ipeFlags = pfOut;
    Classify(m.imeResult, aDecl.cc);
    m.imeResultIn = riEAXHRESULT;
  } else if (hasResult && ResultTravelsAsParam(m.imeResult)) {
    TnxIntfParamEntry hidden = m.imeResult;
    hidden.ipeFlags = pfOut;
    Classify(hidden, aDecl.cc);
    m.imeParams.push_back(hidden);
    m.imeResult = TnxIntfParamEntry{};
    m.imeResultIn = riInParam;
  }
  if (aDecl.cc == ccPascal && m.imeParams.size() > 1) {
    // Self was first, so pascal f(a, b) becomes [a, b, Self]; a hidden result that was pushed
    // stays before Self.
    std::rotate(m.imeParams.begin(), m.imeParams.begin() + 1, m.imeParams.end());
  }
  if (m.imeResult.ipeInfo && m.imeResultIn == riNone) {
    if (m.imeResult.ipeInfo->tiKind == tkFloat) {
      m.imeResultIn = riST0;
    } else if (m.imeResult.ipeInfo->tiKind == tkInt64) {
      m.imeResultIn = riEAXEDX;
    } else if (platform::AsciiSameText(m.imeResult.ipeTypeName, u"HRESULT")) {
      m.imeResultIn = riEAXHRESULT;
    } else {
      m.imeResultIn = riEAX;
    }
    m.imeResult.ipeFlags = pfOut;
  }

  // The first three register-fit parameters go in registers.
  std::vector<bool> inRegister(m.imeParams.size(), false);
  // Registers go in imeParams order, after every reordering, to the first three entries that can
  // take one; everything else goes on the stack.
  if (aDecl.cc == ccReg) {
    int registers = 0;
    for (size_t i = 0; i < m.imeParams.size() && registers < 3; ++i)
      if (m.imeParams[i].ipeCanPassInRegister) {
        inRegister[i] = true;
        ++registers;
      }
  }
  // The by-reference flags are a 32-bit mask, one bit per entry index.
  if (m.imeParams.size() > 32)
    throw platform::Exception(u"Method \"" + aDecl.name + u"\" of Interface \"" + aUnit + u"." + aInterface +
                              u"\" has more than 32 parameters");
  m.imeDeclared.assign(aDecl.params.size(), -1);
  for (size_t i = m.imeParams.size(); i-- > 0;) {
    TnxIntfParamEntry& p = m.imeParams[i];
    p.ipeSizeOnStack = p.ipeByRef ? 4 : p.ipeAlignedSize;
    // For example, a register-convention method with Self and one Double: Self takes a register,
    // and the Double (8 bytes, float, by value) does not, so imeSizeOnStack is 8.
    if (!inRegister[i]) m.imeSizeOnStack += uint32_t(p.ipeSizeOnStack);
    if (p.ipeByRef) m.imeByRefFlags |= 1u << i;
  }
  for (size_t i = 0; i < m.imeParams.size(); ++i) {
    TnxIntfParamEntry& p = m.imeParams[i];
    p.ipePos = int16_t(i);
    // __SafeResult__ is never in imeParams, so only Self, the hidden result and declared
    // parameters are met here.
    if (p.ipeOrgPos == nxOrgPosSelf) m.imeSelfParam = uint8_t(i);
    else if (p.ipeOrgPos == nxOrgPosResult) m.imeHiddenResult = int16_t(i);
    else m.imeDeclared[size_t(p.ipeOrgPos)] = int16_t(i);
  }
  m.imeParamCount = uint32_t(m.imeParams.size());
  // Results turned into hidden parameters were cleared to size 0 and keep ipePos 0.
  if (m.imeResult.ipeSize > 0) m.imeResult.ipePos = int16_t(m.imeParamCount);
  return m;
}

}  // namespace revurov
