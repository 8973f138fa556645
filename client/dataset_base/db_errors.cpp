/*
 * Builds and throws EDatabaseError. DatabaseErrorFmt formats the text with its arguments and hands
 * the result to DatabaseError, so both functions follow the same naming rule.
 */
#include "client/dataset_base/db_errors.h"

#include <string>

#include "platform/rtl/rtl_component.h"

namespace revurov {

void DatabaseError(std::u16string_view aMessage, const platform::TComponent* aComponent) {
  // A null component, or one with an empty name, gets the bare text. A component named "Q1" with
  // the text "x" gives "Q1: x".
  if (aComponent && !aComponent->Name().empty()) {
    std::u16string text = aComponent->Name();
    text.append(u": ").append(aMessage);
    throw EDatabaseError(std::move(text));
  }
  throw EDatabaseError(std::u16string(aMessage));
}

void DatabaseErrorFmt(std::u16string_view aMessage, std::initializer_list<platform::TFormatArg> aArgs,
                      const platform::TComponent* aComponent) {
  DatabaseError(platform::Format(aMessage, aArgs), aComponent);
}

}  // namespace revurov
