/*
 * Gives every connection a process-wide ID and a generation-checked handle, and keeps a connection
 * alive while a delivery is using it, even if it is freed meanwhile. Free and Deliver share one
 * reader-writer lock and the bcDestroying word, whose bit 0 marks Free and whose higher bits count
 * deliveries in progress. A connection is destroyed either by Free or by the last delivery's Hold,
 * whichever comes later. Client connections write a request through their transport, then read
 * whole messages through the medium's ReadMessage and check them before any caller sees them.
 */
#include "transport/connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/handle_table.h"
#include "platform/rtl/format.h"
#include "transport/base_transport.h"
#include "transport/freed_connections.h"
#include "transport/message_frame.h"
#include "transport/pooled_transport.h"
#include "transport/reply_sink.h"

namespace revurov {

namespace {

// Never destroyed: completions may name connections until the process ends.
TnxHandleTable& ConnectionHandles() {
  // A function-local static, so the table exists before the first connection is built, whatever
  // order static objects are initialized in.
  static auto* table = new TnxHandleTable;
  return *table;
}

// The first fetch_add returns 0 and the constructor adds 1, so IDs start at 1.
std::atomic<int32_t> gLastConnectionID{0};

}  // namespace

TnxBaseConnection::TnxBaseConnection(TnxBaseTransport* aTransport)
    : bcTransport(aTransport), bcConnectionID(gLastConnectionID.fetch_add(1, std::memory_order_relaxed) + 1) {
  // For example, connection ID 7 gets the prefix "{7}".
  bcLogPrefix = platform::Format(u"{%d}", {bcConnectionID});
  bcHandle = ConnectionHandles().Add(this, nullptr, 0);
}

TnxBaseConnection::~TnxBaseConnection() {
  // Free removed it already; this covers a connection deleted by its owner.
  ConnectionHandles().Remove(bcHandle);
}

void* TnxBaseConnection::operator new(std::size_t aSize) { return nxGetMem(aSize); }

void TnxBaseConnection::operator delete(void* aPointer) noexcept { nxDeferConnectionRelease(aPointer); }

namespace {

// Bit 0 of bcDestroying; holds are counted in steps of kHold so they never touch it. Two
// deliveries on a freed connection give 5.
constexpr uint32_t kFreed = 1;
constexpr uint32_t kHold = 2;

// Readers: deliveries taking their hold; writer: Free ending the handle.
std::shared_mutex gDeliveryLock;

}  // namespace

void TnxBaseConnection::Free() noexcept {
  uint32_t old;
  {
    std::unique_lock lock(gDeliveryLock);
    // The exclusive lock keeps this from landing between a delivery's lookup and its hold, so
    // after it no new hold can start.
    old = bcDestroying.fetch_or(kFreed, std::memory_order_acq_rel);
    if (old & kFreed) return;
    ConnectionHandles().Remove(bcHandle);
  }
  // A nonzero old value here can only be hold counts, so some delivery's Hold will destroy the
  // object.
  if (old == 0) {  // otherwise the last delivery does
    BeforeDestruction();
    delete this;
  }
}

void TnxBaseConnection::DropUser() noexcept {
  // fetch_sub returns the prior value. The count goes 0 → 1 → 0 for a delivery, and the owner's
  // drop from 0 to -1 calls Free.
  if (bcActive.fetch_sub(1, std::memory_order_acq_rel) - 1 == -1) Free();
}

bool TnxBaseConnection::Deliver(uint32_t aHandle, const std::function<void(TnxBaseConnection&)>& aUse) {
  TnxBaseConnection* connection;
  {
    // Free cannot run between the lookup and the hold: a connection found
    // here is alive, and one being freed has left the table already.
    std::shared_lock lock(gDeliveryLock);
    connection = static_cast<TnxBaseConnection*>(ConnectionHandles().LookupAny(aHandle));
    if (!connection) return false;
    uint32_t state = connection->bcDestroying.load(std::memory_order_acquire);
    // On failure compare_exchange_weak reloads state, so a Free that slipped in is seen on the
    // next pass.
    do {
      if (state & kFreed) return false;
    } while (!connection->bcDestroying.compare_exchange_weak(state, state + kHold, std::memory_order_acq_rel));
  }
  struct Hold {
    TnxBaseConnection* c;
    ~Hold() {
      c->DropUser();
      // DropUser runs first: a Free it triggers sees this hold still counted and leaves
      // destruction to the line below. For example, state 2 becomes 3 after Free, and 3 - 2 =
      // kFreed, so the object is deleted here.
      if (c->bcDestroying.fetch_sub(kHold, std::memory_order_acq_rel) - kHold == kFreed) {
        c->BeforeDestruction();
        delete c;
      }
    }
  } hold{connection};
  // Hold already exists, and AddUser cannot throw, so every AddUser is matched by DropUser even
  // when aUse throws.
  connection->AddUser();
  aUse(*connection);
  return true;
}

std::u16string TnxBaseConnection::LogCategory() const {
  // Without a transport the result is "transport_connection".
  std::u16string category(bcTransport ? bcTransport->btLogCategory() : std::u16string_view(u"transport"));
  return category + u"_connection";
}

void TnxBaseConnection::Transact(TnxTransportID aTransportID, TnxSessionID aSessionID,
                                 TnxThreadPriority aThreadPriority, TnxMsgID aMsgID, uint8_t aMsgType,
                                 uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                 const void* aBuffer, uint32_t aBufferSize, TnxReplyCallback aReplyCallback,
                                 void* aReplyCookie) {
  // The request is written in full before Read waits for its reply.
  bcTransport->Write(this, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
                     aUncompressedSize, aBuffer, aBufferSize);
  Read(aReplyCallback, aReplyCookie);
}

TnxBaseClientConnection::TnxBaseClientConnection(TnxBasePooledTransport* aTransport)
    : TnxBaseConnection(aTransport), bccTransport(aTransport) {}

TnxBaseClientConnection::~TnxBaseClientConnection() {
  // Only a connection the transport actually entered is removed from its list.
  if (bccEntered) bccTransport->RemoveClientConnection(this);
}

void nxEnterClientConnection(TnxBaseClientConnection* aConnection) {
  aConnection->bccTransport->AddClientConnection(aConnection);
  // Set after the add, so a throwing add leaves the destructor with nothing to remove.
  aConnection->bccEntered = true;
}

void TnxBaseClientConnection::Deactivate() { bccTransport->PushAvailableConnection(this); }

void TnxBaseClientConnection::Read(TnxReplyCallback aCallback, void* aReplyCookie) {
  // A buffer grown for one large reply is not kept by a pooled connection
  // for its whole life, also when the reply or its callback failed.
  struct Shrink {
    TnxBaseClientConnection& self;
    ~Shrink() { self.GiveBackLargeBody(self.bccBody); }
  } shrink{*this};
  TnxBaseHeader header;
  // The span may point into the thread's reply sink rather than bccBody.
  const std::span<const uint8_t> body = ReadReplyMessage(header, bccBody, nxThreadReplySink());
  bccTransport->btDeliverReply(header, body, bccDecompressed, aCallback, aReplyCookie);
}

std::span<const uint8_t> TnxBaseClientConnection::ReadReplyMessage(TnxBaseHeader& aHeader, TnxHeapBuffer& aBody,
                                                                   TnxReplySink*) {
  ReadMessage(aHeader, aBody);
  return {aBody.Data(), aBody.Size()};
}

uint32_t TnxBaseClientConnection::Read(TnxBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
  ReadMessage(aHeader, bccBody);
  const TnxReceivedMessage received =
      nxTakeMessage(aHeader, {bccBody.Data(), bccBody.Size()}, TnxReceiver::rcClient, bccDecompressed);
  if (received.rmError) throw EnxTransportException(nullptr, nxeLostConnection);
  // For example, a 40-byte payload with aBufferSize 16 copies 16 bytes. A zero count skips memcpy,
  // so a null aBuffer with size 0 is never passed to it.
  const auto count = static_cast<uint32_t>(std::min<size_t>(aBufferSize, received.rmPayload.size()));
  if (count) std::memcpy(aBuffer, received.rmPayload.data(), count);
  return count;
}

}  // namespace revurov
