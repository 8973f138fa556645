// Memory a requesting thread offers for the payload of the reply it waits
// for. A large reply is then received where its reader keeps it, instead of
// into the connection's buffer and copied from there.
//
// Contract: a sink is installed for the calling thread only, for as long
// as its scope lives; a client connection that reads a reply on that
// thread may ask it once per reply. The connection asks only for a reply
// whose frame holds the payload as it is (no error text, not compressed);
// the memory must stay valid until the reply's callback returned. The
// payload then reaches the callback at the address the sink gave, which is
// how the sink's owner tells it was received in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/wire_header.h"

namespace revurov {

class TnxReplySink {
public:
  // aSize bytes for the payload of reply aMsgID, or nil to decline (the
  // reply is then read as ever). Never raises.
  virtual uint8_t* ReplyMemory(TnxMsgID aMsgID, size_t aSize) noexcept = 0;

protected:
  ~TnxReplySink() = default;
};

// The calling thread's sink, or nil.
TnxReplySink* nxThreadReplySink() noexcept;

// Installs a sink for the calling thread and restores the one before.
class TnxReplySinkScope {
public:
  explicit TnxReplySinkScope(TnxReplySink* aSink) noexcept;
  ~TnxReplySinkScope();
  TnxReplySinkScope(const TnxReplySinkScope&) = delete;
  TnxReplySinkScope& operator=(const TnxReplySinkScope&) = delete;

private:
  TnxReplySink* rssBefore;
};

}  // namespace revurov
