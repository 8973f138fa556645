/*
 * Builds the runtime's exceptions. Each message passes through SetMessage, which stores the UTF-16
 * text together with its UTF-8 copy for what().
 */
#include "platform/rtl/rtl_exception.h"

#include "platform/rtl/text.h"

namespace revurov::platform {

Exception::Exception(std::u16string message) { SetMessage(std::move(message)); }

Exception::~Exception() = default;

void Exception::SetMessage(std::u16string message) {
  message_ = std::move(message);
  what_ = Utf16ToUtf8(message_);
}

EOutOfMemory::EOutOfMemory() : Exception(u"Out of memory") {}

EInvalidPointer::EInvalidPointer() : Exception(u"Invalid pointer operation") {}

EAbort::EAbort() : Exception(SOperationAborted) {}

void Abort() { throw EAbort(); }

}  // namespace revurov::platform
