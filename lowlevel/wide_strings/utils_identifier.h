// The check that a name is a valid identifier, with its precise messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ascii_words.h"

namespace revurov {

inline constexpr size_t nxMaxIdentifierLength = 128;

// 0 when aName is acceptable; otherwise aErrorCode, with the code-text
// placeholder and the detail left in the thread slot (nxSetMessage), so the
// next exception made with aErrorCode alone reads the code's text, then the
// detail. Never raises for a bad name.
uint32_t nxCheckIdentifier(std::u16string_view aName, uint32_t aErrorCode, bool aAllowEmpty,
                           bool aAllowReserved);

// Whether aName, ASCII text, passes nxCheckIdentifier with empty text
// refused and reserved names allowed; a byte beyond ASCII refuses it.
// Leaves no message. Lets a name off the wire be checked before it is
// widened; inline, since it is asked once for every such name.
inline bool nxIsAsciiIdentifier(std::string_view aName) noexcept {
  return !aName.empty() && aName.size() <= nxMaxIdentifierLength && aName.front() != ' ' && aName.back() != ' ' &&
         platform::IsAsciiNameText(reinterpret_cast<const uint8_t*>(aName.data()), aName.size());
}

}  // namespace revurov
