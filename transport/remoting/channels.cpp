/*
 * Carries remote calls from a proxy's entrance to an object's exit. A request writer starts with
 * the caller's call context block, then the entrance adds the server ID, channel ID and kind. Send
 * passes the bytes to the session's ProcessRequestDirect and wraps the reply in a reply reader. On
 * the receiving thread, nxProcessChannelRequest builds a request reader, reads the context, and
 * routes by server and channel ID to an exit. The exit is found in a process-wide handle table
 * guarded by one padlock, and it hands the call to its sink. The reader's embedded reply writer
 * patches the result into the reply and sends it exactly once.
 */
#include "transport/remoting/channels.h"

#include <random>
#include <vector>
#include <utility>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/objects/handle_table.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/endian.h"
#include "transport/base_transport.h"
#include "transport/remoting/call_context.h"
#include "transport/remoting/keep_alive.h"
#include "transport/remoting/object_references.h"

namespace revurov {

using platform::E_INVALIDARG;
using platform::E_NOTIMPL;
using platform::E_UNEXPECTED;
using platform::HRESULT;
using platform::IInterface;
using platform::RPC_E_DISCONNECTED;
using platform::RPC_E_INVALID_HEADER;
using platform::S_OK;
using platform::Supports;
using platform::TGUID;
using platform::TInterfacePtr;

namespace {

// The type tag of exits in their handles.
constexpr uint8_t kExitTag = 0xC;

// The table of live exits and the lock that orders every search against
// every exit's last release.
struct TExitTable {
  // Publish, nxFindChannelExit and the final step of TnxChannelExit::Release all hold this lock,
  // so a lookup and an exit's removal from the table never interleave.
  TnxPadlock padlock;
  TnxHandleTable table;
};

// A function-local static is built on first use, so no exit or lookup depends on static
// initialisation order across translation units.
TExitTable& Exits() {
  static TExitTable exits;
  return exits;
}

// Counts exits that have been constructed but not yet destroyed. It is only read for diagnostics,
// so relaxed ordering is enough.
std::atomic<int32_t> gLiveExits{0};

// Each thread seeds its own engine once from random_device, so drawing a secret needs no lock. The
// engine yields a full 32-bit value.
uint32_t ChannelsRandomSecret() {
  thread_local std::mt19937 tlsEngine{std::random_device{}()};
  return static_cast<uint32_t>(tlsEngine());
}

template <class I>
TInterfacePtr<I> Counted(I* aInterface) {
  return TInterfacePtr<I>(aInterface);
}

}  // namespace

// --- request writer ----------------------------------------------------------

TnxInterfacedRequestWriter::TnxInterfacedRequestWriter(const TGUID* aServerID, InxSessionRequests* aSession)
    : TnxWriterOps<InxRequestWriter>(irwWriter),
      irwServerID(aServerID),
      irwWriter(irwStream),
      irwSession(aSession) {
  // The context block goes first, ahead of the IDs that NewRequest writes, because the receiving
  // side reads the context before it routes.
  nxGetCallContext(irwContext);
  irwContext->WriteCallContext(static_cast<InxRequestWriter*>(this));
}

bool TnxInterfacedRequestWriter::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxRequestWriter>(this, iid, obj) || nxOfferInterface<InxWriter>(this, iid, obj) ||
         nxOfferInterface<InxInterfaceWriter>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
}

HRESULT TnxInterfacedRequestWriter::Send(TnxMsgID aMsgID, TInterfacePtr<InxReader>& aReader) {
  aReader = nullptr;
  // Buffered bytes must reach irwStream before its Bytes() are handed to the session, or the tail
  // of the request would be missing.
  irwWriter.FlushBuffer();
  // Dropped after the call has left the context, whatever happens.
  TInterfacePtr<InxCallContext> context = std::move(irwContext);
  if (!context || !irwSession) return E_UNEXPECTED;
  // LeaveCall runs on every way out, including a throw from ProcessRequestDirect or
  // EnxBaseException, so IsInCall stays true only while the call is out.
  struct TLeave {
    InxCallContext* context;
    ~TLeave() { context->LeaveCall(); }
  };
  context->EnterCall();
  TLeave leave{context.Get()};

  std::unique_ptr<platform::TStream> reply = std::make_unique<TnxBytesStream>();
  platform::TStream* target = reply.get();
  // The request is passed by reference to the writer's own buffer; nothing is copied here.
  const std::vector<uint8_t>& request = irwStream.Bytes();
  const uint32_t code = irwSession->ProcessRequestDirect(0, aMsgID, 0, request.data(),
                                                         static_cast<int32_t>(request.size()), &target, nullptr,
                                                         nmdStream);
  // A nonzero transport code means no reply exists, so nothing is left in aReader.
  if (code != 0) throw EnxBaseException(code);
  // The reply reader shares the entrance's server ID pointer and this session, so object
  // references in the reply resolve over the same session.
  auto* reader = nxCreate<TnxInterfacedReplyReader>(std::move(reply), irwServerID, irwSession.Get());
  aReader = Counted<InxReader>(reader);
  // This reads the result that the remote Finish patched in. aReader stays set even when that
  // result is a failure.
  return aReader->ReadInteger();
}

// Object references need the session to offer notifications as well; a session without them
// answers E_NOTIMPL.
HRESULT TnxInterfacedRequestWriter::WriteInterface(const TGUID& aIID, IInterface* aInterface) {
  const TInterfacePtr<InxSessionNotifications> notifications = Supports<InxSessionNotifications>(irwSession);
  if (!notifications) return E_NOTIMPL;
  return nxWriteObjectReference(notifications.Get(), irwServerID, *this, aIID, aInterface);
}

// --- reply reader ------------------------------------------------------------

TnxInterfacedReplyReader::TnxInterfacedReplyReader(std::unique_ptr<platform::TStream> aStream,
                                                   const TGUID* aServerID, InxSessionRequests* aSession)
    : TnxReaderOps<InxReader>(irrReader),
      irrServerID(aServerID),
      irrStream(std::move(aStream)),
      irrReader(*irrStream),
      irrSession(aSession) {}

bool TnxInterfacedReplyReader::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxReader>(this, iid, obj) || nxOfferInterface<InxInterfaceReader>(this, iid, obj) ||
         TnxInterfacedObject::GetInterface(iid, obj);
}

HRESULT TnxInterfacedReplyReader::ReadInterface(const TGUID& aIID, TInterfacePtr<IInterface>& aInterface) {
  return nxReadObjectReference(irrSession.Get(), irrServerID, *this, aIID, aInterface);
}

// --- request reader and its reply writer -------------------------------------

TnxInterfacedRequestReader::TnxInterfacedRequestReader(const TnxDataMessage& aMessage)
    : TRequestReaderHolder{TnxDataMessageReader::Create<TnxDataMessageReader>(aMessage)},
      TnxReaderOps<InxRequestReader>(*rrhReader),
      irrReplyWriter(*this, aMessage.dmMsg) {}

bool TnxInterfacedRequestReader::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxRequestReader>(this, iid, obj) || nxOfferInterface<InxReader>(this, iid, obj) ||
         nxOfferInterface<InxInterfaceReader>(this, iid, obj) ||
         nxOfferInterface<InxInterfaceFilerInit>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
}

// irrContext is overwritten even on failure. Per the context contract it is then nil, so Context()
// answers nil.
HRESULT TnxInterfacedRequestReader::ReadContext() {
  TInterfacePtr<InxCallContext> context;
  const HRESULT result = nxReadCallContext(*static_cast<InxRequestReader*>(this), context);
  irrContext = std::move(context);
  return result;
}

// The writer's AddRef forwards to this reader, so the reference handed out keeps the whole reader
// alive.
bool TnxInterfacedRequestReader::GetReplyWriter(TInterfacePtr<InxReplyWriter>& aWriter) {
  aWriter = Counted<InxReplyWriter>(&irrReplyWriter);
  return true;
}

// irrServerID is set only through Init, which the exit's Dispatch calls. Until then, references
// answer E_NOTIMPL.
HRESULT TnxInterfacedRequestReader::ReadInterface(const TGUID& aIID, TInterfacePtr<IInterface>& aInterface) {
  aInterface = nullptr;
  // References lead back over the session of the request being served.
  const TInterfacePtr<InxSessionRequests> session =
      Supports<InxSessionRequests>(TnxBaseTransport::GetSessionCallback());
  if (!session || !irrServerID) return E_NOTIMPL;
  return nxReadObjectReference(session.Get(), irrServerID, *static_cast<InxRequestReader*>(this), aIID, aInterface);
}

// The pointer is to the exit's chServerID, so it stays valid while the exit serves the call.
HRESULT TnxInterfacedRequestReader::Init(const TGUID* aServerID) {
  irrServerID = aServerID;
  return S_OK;
}

// Several bases derive from IInterface. The IInterface case picks the InxReplyWriter path so the
// pointer is unambiguous, and AddRef counts the owning reader.
HRESULT TnxInterfacedRequestReader::TnxInterfacedReplyWriter::QueryInterface(const TGUID& iid, void** obj) noexcept {
  if (nxOfferInterface<InxReplyWriter>(this, iid, obj) || nxOfferInterface<InxWriter>(this, iid, obj) ||
      nxOfferInterface<InxInterfaceWriter>(this, iid, obj) ||
      nxOfferInterface<InxInterfaceFilerInit>(this, iid, obj))
    return S_OK;
  if (iid == IInterface::IID) {
    AddRef();
    *obj = static_cast<IInterface*>(static_cast<InxReplyWriter*>(this));
    return S_OK;
  }
  *obj = nullptr;
  return platform::E_NOINTERFACE;
}

TnxInterfacedRequestReader::TnxInterfacedReplyWriter::TnxInterfacedReplyWriter(TnxInterfacedRequestReader& aController,
                                                                              TnxMsgID aMsgID)
    : TnxWriterOps<InxReplyWriter>(irwWriter), irwController(&aController), irwMsgID(aMsgID), irwWriter(irwStream) {
  // The placeholder reserves the result's place in the 4-byte form; Finish later overwrites that
  // value in place.
  irwWriter.WriteInteger(nxReplyResultPlaceholder);
}

// A second Finish returns without sending, so a request is never answered twice. The flush must
// come first so that patching the result does not precede buffered bytes.
void TnxInterfacedRequestReader::TnxInterfacedReplyWriter::Finish(HRESULT aResult) {
  if (std::exchange(irwFinished, true)) return;
  irwWriter.FlushBuffer();
  uint8_t result[4];
  platform::StoreU32(result, static_cast<uint32_t>(aResult));
  // Overwrites bytes 1 to 4, the placeholder's value, with the real result. For example,
  // 0x7FFFFFFF becomes 0x80010009 for RPC_E_INVALID_DATAPACKET.
  irwStream.SetPosition(1);
  irwStream.WriteBuffer(result, 4);
  const std::vector<uint8_t>& reply = irwStream.Bytes();
  // The reply carries the request's message ID and transport code 0; only the catch in
  // nxProcessChannelRequest sends a nonzero code.
  TnxBaseTransport::Reply(irwMsgID, 0, reply.data(), static_cast<int32_t>(reply.size()));
}

// This uses the session of the request being served and the server ID from Init, which is null
// until the exit's Dispatch runs.
HRESULT TnxInterfacedRequestReader::TnxInterfacedReplyWriter::WriteInterface(const TGUID& aIID,
                                                                              IInterface* aInterface) {
  const TInterfacePtr<InxSessionNotifications> notifications =
      Supports<InxSessionNotifications>(TnxBaseTransport::GetSessionCallback());
  if (!notifications) return E_NOTIMPL;
  return nxWriteObjectReference(notifications.Get(), irwServerID, *this, aIID, aInterface);
}

HRESULT TnxInterfacedRequestReader::TnxInterfacedReplyWriter::Init(const TGUID* aServerID) {
  irwServerID = aServerID;
  return S_OK;
}

// --- entrance ----------------------------------------------------------------

TnxChannelEntrance::TnxChannelEntrance(InxSessionRequests* aSessionRequests, const TGUID& aServerID,
                                       const TGUID& aChannelID)
    : chSessionRequests(aSessionRequests), chChannelID(aChannelID), chServerID(aServerID) {
  // The isolator is made only when the session also offers notifications. Otherwise no session end
  // reaches the entrance, and it stays connected until destroyed.
  chSessionNotifications = Supports<InxSessionNotifications>(static_cast<IInterface*>(aSessionRequests));
  if (chSessionNotifications)
    chNotifierIsolator = Counted<InxSessionNotifierIsolator>(nxCreate<TnxSessionNotifierIsolator>(
        static_cast<InxSessionNotifier*>(this), chSessionNotifications.Get()));
}

// Close sends the close request only if the session is still held, so a disconnected entrance
// sends nothing on destruction.
TnxChannelEntrance::~TnxChannelEntrance() { Close(); }

bool TnxChannelEntrance::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxChannelEntrance>(this, iid, obj) || nxOfferInterface<InxChannel>(this, iid, obj) ||
         nxOfferInterface<InxSessionNotifier>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
}

// The caller receives its own reference, so a concurrent SessionDisconnected cannot drop the
// session while a request is using it.
TInterfacePtr<InxSessionRequests> TnxChannelEntrance::Session() {
  TnxPadlockGuard guard(chPadlock);
  return chSessionRequests;
}

HRESULT TnxChannelEntrance::GetChannelID(TGUID& aChannelID) {
  aChannelID = chChannelID;
  return S_OK;
}

HRESULT TnxChannelEntrance::GetServerID(TGUID& aServerID) {
  aServerID = chServerID;
  return S_OK;
}

bool TnxChannelEntrance::IsConnected() { return Session() != nullptr; }

// The order here (server ID, channel ID, kind) is the order in which Route and
// TnxChannelExit::Dispatch read.
TInterfacePtr<TnxInterfacedRequestWriter> TnxChannelEntrance::NewRequest(InxSessionRequests* aSession,
                                                                          int32_t aKind) {
  TInterfacePtr<TnxInterfacedRequestWriter> writer(nxCreate<TnxInterfacedRequestWriter>(&chServerID, aSession));
  writer->WriteGuid(chServerID);
  writer->WriteGuid(chChannelID);
  writer->WriteInteger(aKind);
  return writer;
}

HRESULT TnxChannelEntrance::CreateRequest(TInterfacePtr<InxWriter>& aWriter) {
  aWriter = nullptr;
  const TInterfacePtr<InxSessionRequests> session = Session();
  if (!session) return RPC_E_DISCONNECTED;
  // The writer holds its own reference to the session, so a send proceeds even if the entrance
  // disconnects after this point.
  aWriter = Counted<InxWriter>(NewRequest(session.Get(), nxChannelCall).Get());
  return S_OK;
}

HRESULT TnxChannelEntrance::SendRequest(IInterface* aWriter, TInterfacePtr<InxReader>& aReader) {
  aReader = nullptr;
  if (!Session()) return RPC_E_DISCONNECTED;
  const TInterfacePtr<InxRequestWriter> writer = Supports<InxRequestWriter>(aWriter);
  // Only writers offering InxRequestWriter can send; any other object answers E_INVALIDARG.
  if (!writer) return E_INVALIDARG;
  return writer->Send(nxChannelRequestMsgID, aReader);
}

// The locals are declared before the guard, so the guard is destroyed first and the three
// references drop outside the lock. The isolator is not detached here, and a later Close finds no
// session and sends nothing.
void TnxChannelEntrance::SessionDisconnected() {
  TInterfacePtr<InxSessionRequests> session;
  TInterfacePtr<InxSessionNotifications> notifications;
  TInterfacePtr<InxSessionNotifierIsolator> isolator;
  TnxPadlockGuard guard(chPadlock);
  session = std::move(chSessionRequests);
  notifications = std::move(chSessionNotifications);
  isolator = std::move(chNotifierIsolator);
}

void TnxChannelEntrance::Close() noexcept {
  TInterfacePtr<InxSessionRequests> session;
  TInterfacePtr<InxSessionNotifications> notifications;
  TInterfacePtr<InxSessionNotifierIsolator> isolator;
  {
    TnxPadlockGuard guard(chPadlock);
    session = std::move(chSessionRequests);
    notifications = std::move(chSessionNotifications);
    isolator = std::move(chNotifierIsolator);
  }
  // Close is noexcept and runs from the destructor, so any failure of the close request must be
  // swallowed.
  if (session) {
    try {
      TInterfacePtr<InxReader> reply;
      NewRequest(session.Get(), nxChannelClose)->Send(nxChannelRequestMsgID, reply);
    } catch (...) {
      // The exit goes with its session or its keep time anyway.
    }
  }
  if (isolator) isolator->Detach();
}

HRESULT nxCreateChannelEntrance(InxSessionRequests* aSessionRequests, const TGUID& aServerID, const TGUID& aChannelID,
                                TInterfacePtr<InxChannelEntrance>& aEntrance) {
  aEntrance = nullptr;
  if (!aSessionRequests) return E_INVALIDARG;
  aEntrance = Counted<InxChannelEntrance>(nxCreate<TnxChannelEntrance>(aSessionRequests, aServerID, aChannelID));
  return S_OK;
}

// With a null server ID, any object references this writer writes carry no server ID.
HRESULT nxCreateRequestWriter(InxSessionRequests* aSessionRequests, TInterfacePtr<InxRequestWriter>& aWriter) {
  aWriter = nullptr;
  if (!aSessionRequests) return E_INVALIDARG;
  aWriter = Counted<InxRequestWriter>(nxCreate<TnxInterfacedRequestWriter>(nullptr, aSessionRequests));
  return S_OK;
}

// --- exit --------------------------------------------------------------------

TnxChannelExit::TnxChannelExit(const TGUID& aServerID, InxSessionNotifications* aSessionNotifications,
                               InxChannelSink* aChannelSink)
    : chServerID(aServerID), chSessionNotifications(aSessionNotifications), chChannelSink(aChannelSink) {
  // Made with nil notifications, the exit has no isolator, and IsConnected answers false from the
  // start.
  if (chSessionNotifications)
    chNotifierIsolator = Counted<InxSessionNotifierIsolator>(nxCreate<TnxSessionNotifierIsolator>(
        static_cast<InxSessionNotifier*>(this), chSessionNotifications.Get()));
  gLiveExits.fetch_add(1, std::memory_order_relaxed);
}

// The destructor cannot run while chKeepAlive holds a reference to this exit, so Disconnect here
// finds it already empty.
TnxChannelExit::~TnxChannelExit() {
  Disconnect();
  gLiveExits.fetch_sub(1, std::memory_order_relaxed);
}

// The handle, secret and generation are filed under the table lock. The channel ID's fourth word
// is their xor, for example handle 5, secret 9 and generation 1 give 5^9^1 = 13.
void TnxChannelExit::Publish() {
  TExitTable& exits = Exits();
  TnxPadlockGuard guard(exits.padlock);
  chHandle = exits.table.Add(static_cast<TnxChannelExit*>(this), nullptr, 0, kExitTag);
  chSecret = ChannelsRandomSecret();
  chGeneration = TnxHandleTable::GenerationOf(chHandle);
  chChannelID = nxGuidOfWords({chHandle, chSecret, chGeneration, chHandle ^ chSecret ^ chGeneration});
}

// On failure, compare_exchange_weak reloads count, so the loop stops once it sees 0 and retries
// spurious failures.
bool TnxChannelExit::TryAddRef() noexcept {
  int32_t count = ioRefCount.load(std::memory_order_acquire);
  while (count > 0)
    if (ioRefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  return false;
}

// Only a release that still reads 0 under the table lock, and is first to set ioReleased, removes
// the handle and deletes. Removal under that lock means nxFindChannelExit never returns a deleted
// exit. Other releases answer 0 without deleting.
int32_t TnxChannelExit::Release() noexcept {
  const int32_t count = ioRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count != 0) return count;
  bool destroy = false;
  {
    TExitTable& exits = Exits();
    TnxPadlockGuard guard(exits.padlock);
    if (ioRefCount.load(std::memory_order_acquire) == 0) {
      int32_t expected = 0;
      destroy = ioReleased.compare_exchange_strong(expected, 1);
      if (destroy) {
        if (chHandle) exits.table.Remove(chHandle);
        chGeneration = 0;
      }
    }
  }
  if (destroy) delete this;
  return 0;
}

// Asking for InxSessionRequests returns the notification object's interface, not the exit. It
// fails once Disconnect has dropped the notifications.
bool TnxChannelExit::GetInterface(const TGUID& iid, void** obj) noexcept {
  if (nxOfferInterface<InxTransportChannelExit>(this, iid, obj) || nxOfferInterface<InxChannelExit>(this, iid, obj) ||
      nxOfferInterface<InxChannel>(this, iid, obj) || nxOfferInterface<InxSessionNotifier>(this, iid, obj) ||
      TnxInterfacedObject::GetInterface(iid, obj))
    return true;
  // The session behind the notification list, while the exit serves it.
  if (iid == InxSessionRequests::IID) {
    TInterfacePtr<InxSessionNotifications> notifications;
    {
      TnxPadlockGuard guard(chPadlock);
      notifications = chSessionNotifications;
    }
    return notifications && notifications->QueryInterface(iid, obj) == S_OK;
  }
  return false;
}

HRESULT TnxChannelExit::GetChannelID(TGUID& aChannelID) {
  aChannelID = chChannelID;
  return S_OK;
}

HRESULT TnxChannelExit::GetServerID(TGUID& aServerID) {
  aServerID = chServerID;
  return S_OK;
}

bool TnxChannelExit::IsConnected() {
  TnxPadlockGuard guard(chPadlock);
  return chChannelSink && chSessionNotifications;
}

HRESULT TnxChannelExit::Disconnect() {
  // Declared first, released last: it may hold the exit's last reference.
  TInterfacePtr<InxChannelExit> keepAlive;
  TInterfacePtr<InxChannelSink> sink;
  TInterfacePtr<InxSessionNotifierIsolator> isolator;
  TInterfacePtr<InxSessionNotifications> notifications;
  {
    TnxPadlockGuard guard(chPadlock);
    keepAlive = std::move(chKeepAlive);
    sink = std::move(chChannelSink);
    isolator = std::move(chNotifierIsolator);
    notifications = std::move(chSessionNotifications);
  }
  // The sink is moved out under the lock, so only the first of close request, session end or
  // destructor calls RemoveChannel.
  if (sink) sink->RemoveChannel(this);
  if (isolator) isolator->Detach();
  return S_OK;
}

// TryAddRef's reference is adopted by Attach, so self keeps the exit alive through Disconnect even
// when Disconnect drops chKeepAlive's last reference.
void TnxChannelExit::SessionDisconnected() {
  // An exit already in its last release disconnects in its destructor.
  if (!TryAddRef()) return;
  const TInterfacePtr<InxChannelExit> self = TInterfacePtr<InxChannelExit>::Attach(this);
  Disconnect();
}

// Both filers receive the exit's server ID so references in the call and its results resolve
// against this server. Kind 0 answers Disconnect's S_OK, and any kind but 0 or 1 answers
// RPC_E_INVALID_DATAPACKET.
HRESULT TnxChannelExit::Dispatch(InxReader* aReader, InxReplyWriter* aWriter) {
  if (!aReader || !aWriter) return E_INVALIDARG;
  if (auto init = Supports<InxInterfaceFilerInit>(static_cast<IInterface*>(aReader))) init->Init(&chServerID);
  if (auto init = Supports<InxInterfaceFilerInit>(static_cast<IInterface*>(aWriter))) init->Init(&chServerID);
  const int32_t kind = aReader->ReadInteger();
  if (kind == nxChannelClose) return Disconnect();
  if (kind != nxChannelCall) return RPC_E_INVALID_DATAPACKET;
  TInterfacePtr<InxChannelSink> sink;
  {
    TnxPadlockGuard guard(chPadlock);
    sink = chChannelSink;
    // Only the first call while connected sets the self-reference; it lasts until Disconnect moves
    // it out.
    if (sink && !chKeepAlive) chKeepAlive = Counted<InxChannelExit>(this);
  }
  if (!sink) return RPC_E_DISCONNECTED;
  // The sink is called outside the lock, through the copy taken above.
  return sink->Dispatch(this, aReader, aWriter);
}

HRESULT nxCreateChannelExit(const TGUID& aServerID, InxSessionNotifications* aSessionNotifications,
                            InxChannelSink* aChannelSink, TInterfacePtr<InxChannelExit>& aExit) {
  aExit = nullptr;
  auto* exit = nxCreate<TnxChannelExit>(aServerID, aSessionNotifications, aChannelSink);
  // The reference is held before Publish, so the exit is already counted above 0 once a lookup can
  // find it, and TryAddRef succeeds.
  TInterfacePtr<InxChannelExit> held = Counted<InxChannelExit>(exit);
  exit->Publish();
  nxKeepAlive(held.Get());
  aExit = std::move(held);
  return S_OK;
}

// The check word is tested without a lock. Words 5, 9, 1, 13 pass, but 5, 9, 1, 12 answer
// RPC_E_INVALID_HEADER. Secret, generation and TryAddRef are then checked under the table lock,
// and Attach adopts TryAddRef's reference.
HRESULT nxFindChannelExit(const TGUID& aChannelID, TInterfacePtr<InxTransportChannelExit>& aExit) {
  aExit = nullptr;
  const std::array<uint32_t, 4> words = nxGuidWords(aChannelID);
  if ((words[0] ^ words[1] ^ words[2]) != words[3]) return RPC_E_INVALID_HEADER;
  if (TnxHandleTable::TagOf(words[0]) != kExitTag) return RPC_E_DISCONNECTED;
  TExitTable& exits = Exits();
  TnxPadlockGuard guard(exits.padlock);
  auto* exit = static_cast<TnxChannelExit*>(exits.table.Lookup(words[0], nullptr, 0));
  if (!exit || exit->chSecret != words[1] || exit->chGeneration != words[2] || !exit->TryAddRef())
    return RPC_E_DISCONNECTED;
  aExit = TInterfacePtr<InxTransportChannelExit>::Attach(exit);
  return S_OK;
}

int32_t nxLiveChannelExitCount() noexcept { return gLiveExits.load(std::memory_order_relaxed); }

// --- receiving ---------------------------------------------------------------

namespace {

// The server ID must be this process's own, checked before any table search. The exit then reads
// the kind from the same reader.
HRESULT Route(TnxInterfacedRequestReader& aReader) {
  const TGUID server = aReader.ReadGuid();
  const TGUID channel = aReader.ReadGuid();
  if (!(server == nxProcessID())) return RPC_E_INVALID_DATAPACKET;
  TInterfacePtr<InxTransportChannelExit> exit;
  const HRESULT found = nxFindChannelExit(channel, exit);
  if (found != S_OK) return found;
  return exit->Dispatch(static_cast<InxRequestReader*>(&aReader), &aReader.ReplyWriter());
}

}  // namespace

// The scope closes before DropContext, so the thread's previous context is back before the reply
// is sent. Both a read failure and a routing result reach Finish, and reader errors from
// ReadContext or Route go to the catch.
void nxProcessChannelRequest(const TnxDataMessage& aMessage) {
  try {
    const TInterfacePtr<TnxInterfacedRequestReader> reader(nxCreate<TnxInterfacedRequestReader>(aMessage));
    HRESULT result = reader->ReadContext();
    // A block that could not be read leaves nothing to route by: what
    // follows would be taken for IDs at random.
    if (result == S_OK) {
      {
        TnxCallContextScope scope(reader->Context());
        result = Route(*reader);
      }
      reader->DropContext();
    }
    reader->ReplyWriter().Finish(result);
  } catch (...) {
    const uint32_t code = nxConvertCurrentException();
    // Code 0 and a lost connection send nothing; every other converted code becomes a transport
    // error reply with no body.
    if (code == 0 || code == nxeLostConnection) return;
    try {
      TnxBaseTransport::Reply(aMessage.dmMsg, code, nullptr, 0);
    } catch (...) {
      // Nobody is left to tell.
    }
  }
}

// Once installed, every channel request the transport receives is handled by
// nxProcessChannelRequest; nxChannelsShutdown removes the hook by passing nullptr.
void nxChannelsStartup() { nxSetChannelRequestHook(&nxProcessChannelRequest); }

void nxChannelsShutdown() { nxSetChannelRequestHook(nullptr); }

}  // namespace revurov
