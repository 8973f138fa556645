/*
 * Builds typed values through named makers, each starting from the private default (a nil
 * vtPointer) and setting one kind and the field that kind reads. ToVariant turns any value into a
 * variant of its own kind for callers that need one.
 */
#include "client/dataset_base/typed_value.h"

#include "lowlevel/wide_strings/wide_string.h"

namespace revurov {

TVarRec TVarRec::Currency(int64_t aScaledBy10000) noexcept {
  TVarRec r;
  r.vrKind = vtCurrency;
  r.vrInt = aScaledBy10000;
  return r;
}

TVarRec TVarRec::ShortString(std::string_view aBytes) {
  TVarRec r;
  r.vrKind = vtString;
  // substr clamps, so a 300-byte input keeps bytes 0 to 254 and a shorter input is copied whole.
  r.vrAnsi = std::string(aBytes.substr(0, 255));
  return r;
}

TVarRec TVarRec::WideString(std::u16string_view aText) {
  TVarRec r;
  r.vrKind = vtWideString;
  r.vrWide = std::u16string(aText);
  return r;
}

TVarRec TVarRec::Pointer(TVarRecKind aKind, const void* aPointer) noexcept {
  TVarRec r;
  r.vrKind = aKind;
  r.vrPointer = aPointer;
  return r;
}

platform::TnxVariant TVarRec::ToVariant() const {
  using platform::TnxVariant;
  switch (vrKind) {
    case vtInteger: return TnxVariant::FromInteger(static_cast<int32_t>(vrInt));
    case vtInt64: return TnxVariant::FromInt64(vrInt);
    case vtBoolean: return TnxVariant::FromBoolean(vrInt != 0);
    // The long double is narrowed to double, so precision beyond a double is lost.
    case vtExtended: return TnxVariant::FromDouble(static_cast<double>(vrExtended));
    case vtCurrency: return TnxVariant::FromCurrency(vrInt);
    case vtVariant: return vrVariant;
    case vtChar:
    case vtString:
    case vtPChar:
    // Every 8-bit text kind shares vrAnsi and is widened with code page 0.
    case vtAnsiString: return TnxVariant::FromString(nxStringToWideString(vrAnsi, 0));
    case vtWideChar:
    case vtPWideChar:
    case vtWideString:
    case vtUnicodeString: return TnxVariant::FromString(vrWide);
    // A non-nil pointer falls through to the cast error, as do vtObject, vtClass and vtInterface
    // through default.
    case vtPointer:
      if (vrPointer == nullptr) return TnxVariant::Null();
      break;
    default: break;
  }
  throw platform::EVariantTypeCastError(u"Ung\u00FCltige Variantentypumwandlung");
}

}  // namespace revurov
