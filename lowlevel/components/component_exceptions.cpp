/*
 * Builds the messages of component exceptions. Each constructor first lets the base exception form
 * its text from an error code, an alternative message or a format with arguments. It then rewrites
 * that message so it names the component. The name is the component's Name, or "<unnamed X
 * instance>" with the class name when Name is empty, or "<nil pointer>" for null. Trailing blank
 * lines are trimmed from the processed text before it is wrapped, and a nonzero error code picks
 * the message form that also carries the code.
 */
#include "lowlevel/components/component_exceptions.h"

#include "lowlevel/components/component.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/rtl/format.h"

namespace revurov {

using platform::TFormatArg;

std::u16string EnxComponentException::ComponentName(const platform::TComponent* aComponent) {
  if (!aComponent) return u"<nil pointer>";
  if (aComponent->Name().empty())
    return platform::Format(u"<unnamed %s instance>", {aComponent->ClassName()});
  return aComponent->Name();
}

// Reads ErrorCode and ProcessedErrorString, so it only works once the base constructor has filled
// them; that is why each constructor calls it in its body and not before.
void EnxComponentException::NameComponent(const TnxComponent* aComponent) {
  const std::u16string text = nxTrimTrailingBlankLines(ProcessedErrorString());
  SetMessage(ErrorCode() != 0
                 ? nxFormatComponentCodeMessage(ComponentName(aComponent), text, ErrorCode())
                 : nxFormatComponentNoCodeMessage(ComponentName(aComponent), text));
}

EnxComponentException::EnxComponentException(const TnxComponent* aComponent, int64_t aErrorCode)
    : EnxBaseException(aErrorCode) {
  NameComponent(aComponent);
}

EnxComponentException::EnxComponentException(const TnxComponent* aComponent, int64_t aErrorCode,
                                             std::u16string_view aAltMsg)
    : EnxBaseException(aErrorCode, aAltMsg) {
  NameComponent(aComponent);
}

EnxComponentException::EnxComponentException(const TnxComponent* aComponent, int64_t aErrorCode,
                                             std::u16string_view aAltMsg,
                                             std::initializer_list<TFormatArg> aArgs)
    : EnxBaseException(aErrorCode, aAltMsg, aArgs) {
  NameComponent(aComponent);
}

EnxComponentException::EnxComponentException(const TnxComponent* aComponent,
                                             std::u16string_view aMsg)
    : EnxBaseException(aMsg) {
  NameComponent(aComponent);
}

EnxComponentException::EnxComponentException(const TnxComponent* aComponent,
                                             std::u16string_view aMsg,
                                             std::initializer_list<TFormatArg> aArgs)
    : EnxBaseException(aMsg, aArgs) {
  NameComponent(aComponent);
}

}  // namespace revurov
