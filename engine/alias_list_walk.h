// The quick walk over an alias list reply: entries whose name and path are
// short 8-bit texts lying whole in the reply, the name ASCII, are taken
// straight from its bytes. The walk stops at the first other entry (or the
// end, or a break) and says where, so that the reader takes over at that
// byte and every other value, and every fault, is read and refused as ever.
//
// A template, so that a sink can do its own work on each name inside the
// walk's loop: each entry's place hangs on the lengths before it, a chain
// of loads that leaves the core mostly idle, and work done in the same
// loop runs alongside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/ascii_words.h"

namespace revurov {

// Walks the entries of aReply from aAt, the byte after the list's start.
// aIdentifier(name) takes each name that nxIsAsciiIdentifier passes;
// aOther(name) each other name of ASCII bytes, for the full check to judge.
// True when the list's end was met (nothing after it is read); else false
// with aAt at the entry the reader is to take over at.
template <class Identifier, class Other>
[[gnu::always_inline]] inline bool nxWalkAliasList(std::span<const uint8_t> aReply, size_t& aAt,
                                                   Identifier&& aIdentifier, Other&& aOther) {
  const uint8_t* const p = aReply.data();
  const uint8_t* const end = p + aReply.size();
  // Held as pointers, each step is a load and one add, the constants of
  // the header added apart.
  const uint8_t* q = p + aAt;
  for (;;) {
    const size_t left = static_cast<size_t>(end - q);
    if (left < 4 || q[0] != vaString) {
      aAt = static_cast<size_t>(q - p);
      return left > 0 && q[0] == vaNull;
    }
    const uint8_t* const nameAt = q + 2;
    const size_t nameLength = q[1];
    const uint8_t* const path = nameAt + nameLength;
    if (left < 4 + nameLength || path[0] != vaString) break;
    const uint8_t* const pathText = path + 2;
    const size_t pathLength = path[1];
    if (static_cast<size_t>(end - pathText) < pathLength) break;
    const std::string_view name(reinterpret_cast<const char*>(nameAt), nameLength);
    if (nxIsAsciiIdentifier(name)) {
      aIdentifier(name);
    } else {
      if (!platform::IsAsciiBytes(nameAt, nameLength)) break;  // converted by the reader
      aOther(name);
    }
    q = pathText + pathLength;
  }
  aAt = static_cast<size_t>(q - p);
  return false;
}

}  // namespace revurov
