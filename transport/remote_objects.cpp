/*
 * Keeps the server's records of remote clients (transports) and their sessions. Each is published
 * in one shared handle table under a class tag, so clients can name them by handle. Lifetime rests
 * on a hold count per object plus a destroying flag: LookupByID takes a hold under the class's
 * shared portal, Free withdraws the handle under the exclusive portal and drops the creation hold,
 * and the Unlock that takes the count to -1 calls Destroy. A session holds its remote transport
 * from construction until its own Destroy, and failing a transport fails and frees the sessions it
 * lists. The transport also keeps a pool of idle callback connections: Request, Post,
 * TerminateConnection and EstablishConnection each take one, write on it, then offer it back or
 * end it.
 */
#include "transport/remote_objects.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/handle_table.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/random.h"
#include "transport/pooled_transport.h"
#include "transport/server_connection.h"
#include "transport/session_callbacks.h"
#include "transport/transport_clock.h"
#include "transport/transport_exception.h"

namespace revurov {

namespace {

// Class tags of the handles: a handle of one class never names the other,
// and tags 1 and 2 keep every handle below $FFFFFFFF.
constexpr uint8_t kTransportTag = 1;
constexpr uint8_t kSessionTag = 2;
// The wait slice for a callback connection when the requester gives none.
constexpr uint32_t kCallbackWaitSliceMs = 1000;

// Never destroyed: clients may name objects until the process ends.
TnxHandleTable& RemoteObjectsHandles() {
  // Every transport and session handle of the process lives in this single table; only the tags
  // keep the two classes apart.
  static auto* table = new TnxHandleTable;
  return *table;
}

// Readers: lookups taking their hold; writers: Free ending the handle. One
// per class, so a session's Free inside a remote transport's never waits on
// itself. Neither is entered twice by one thread.
std::shared_mutex gTransportPortal;
std::shared_mutex gSessionPortal;

// Counts transports and sessions together: each constructor adds one and each destructor takes one
// away.
std::atomic<int32_t> gLiveObjects{0};

// Takes a hold unless the count is already negative, which Unlock leaves once it has dropped the
// last hold. The compare-exchange retries with the freshly read value, so a concurrent drop to -1
// is never undone. Example: count 0 becomes 1 and returns true; count -1 returns false.
bool TryIncrement(std::atomic<int32_t>& aCount) noexcept {
  int32_t count = aCount.load(std::memory_order_acquire);
  do {
    if (count < 0) return false;
  } while (!aCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  return true;
}

// Loops until the marker is non-zero, since FillRandom may yield zero. When FillRandom fails, the
// tick count with its low bit set is used, which is never zero.
uint32_t NewMarker() {
  uint32_t marker = 0;
  while (marker == 0)
    if (!platform::FillRandom(&marker, sizeof marker)) marker = static_cast<uint32_t>(nxTransportTickCount()) | 1;
  return marker;
}

}  // namespace

int32_t nxLiveRemoteObjectCount() noexcept { return gLiveObjects.load(std::memory_order_acquire); }

// ---- remote transport ----

TnxBaseRemoteTransport::TnxBaseRemoteTransport(TnxBasePooledTransport* aTransport,
                                               TnxBaseServerConnection* aConnection, uint8_t aRemoteMsgVersion,
                                               int64_t aHeartbeatInterval)
    : brtMarker(NewMarker()),
      brtRemoteAddress(aConnection ? aConnection->RemoteAddressText() : std::u16string()),
      brtRemoteMsgVersion(aRemoteMsgVersion),
      brtTransport(aTransport),
      brtHeartbeatInterval(aHeartbeatInterval) {
  gLiveObjects.fetch_add(1, std::memory_order_acq_rel);
}

TnxBaseRemoteTransport::~TnxBaseRemoteTransport() { gLiveObjects.fetch_sub(1, std::memory_order_acq_rel); }

TnxBaseRemoteTransport* TnxBaseRemoteTransport::Create(TnxBasePooledTransport* aTransport,
                                                       TnxBaseServerConnection* aConnection,
                                                       uint8_t aRemoteMsgVersion, int64_t aHeartbeatInterval) {
  // Each step below can throw. Free then fails the transport, withdraws the handle only if one was
  // assigned, and drops the creation hold before the exception goes on.
  auto* remote = new TnxBaseRemoteTransport(aTransport, aConnection, aRemoteMsgVersion, aHeartbeatInterval);
  try {
    remote->NotifyActivity();
    aTransport->AddRemoteTransport(remote);
    // The handle is added after the pooled transport lists the transport, so a client cannot look
    // it up earlier.
    remote->brtHandle = RemoteObjectsHandles().Add(remote, nullptr, 0, kTransportTag);
    if (aConnection) aConnection->AttachTo(*remote);
  } catch (...) {
    remote->Free();
    throw;
  }
  return remote;
}

uint32_t TnxBaseRemoteTransport::LookupByID(TnxTransportID aTransportID, TnxBaseRemoteTransport*& aTransport) noexcept {
  aTransport = nullptr;
  // The tag is checked before any lock, so a session handle is refused at once with
  // nxeInvalidHandle.
  if (TnxHandleTable::TagOf(aTransportID) != kTransportTag) return nxeInvalidHandle;
  std::shared_lock lock(gTransportPortal);
  auto* remote = static_cast<TnxBaseRemoteTransport*>(RemoteObjectsHandles().Lookup(aTransportID, nullptr, 0));
  // Free sets brtDestroying only under the exclusive portal, so a transport found live here takes
  // its hold before Free can drop the creation hold. The caller must Unlock it.
  if (!remote || remote->brtDestroying.load(std::memory_order_acquire) || remote->IsFailed())
    return nxeInvalidHandle;
  remote->Lock();
  aTransport = remote;
  return 0;
}

bool TnxBaseRemoteTransport::TryLock() noexcept { return TryIncrement(brtLock); }

void TnxBaseRemoteTransport::Unlock() noexcept {
  // fetch_sub returns the count before the decrement, so Destroy runs when a count of 0 drops to
  // -1, and brtFreeing lets only the first thread to get there destroy. Example: count 2 leaves 1
  // and returns; count 0 reaches -1 and destroys.
  if (brtLock.fetch_sub(1, std::memory_order_acq_rel) - 1 == -1 && !brtFreeing.exchange(true)) Destroy();
}

void TnxBaseRemoteTransport::Free() noexcept {
  // A quick exit for a repeated Free; the deciding test is the exchange under the portal below.
  if (brtDestroying.load(std::memory_order_acquire)) return;
  // Its sessions hold it: a client freed with sessions left would never
  // be destroyed, nor would they.
  FailCascade();
  {
    std::unique_lock lock(gTransportPortal);
    // The exchange lets exactly one caller through. That caller removes the handle, so no later
    // lookup finds the transport, and only it drops the creation hold.
    if (brtDestroying.exchange(true)) return;
    if (brtHandle) RemoteObjectsHandles().Remove(brtHandle);
  }
  Unlock();
}

void TnxBaseRemoteTransport::Destroy() noexcept {
  // Clears the marker, a value NewMarker never produces.
  brtMarker = 0;
  FailCascade();
  if (brtTransport) brtTransport->RemoveRemoteTransport(this);
  delete this;
}

void TnxBaseRemoteTransport::NotifyActivity() noexcept {
  if (brtHeartbeatInterval > 0)
    brtLastMessage.store(static_cast<int64_t>(nxTransportTickCount()), std::memory_order_release);
}

void TnxBaseRemoteTransport::Fail() noexcept {
  // FailCascade is true only for the first failure that finds no connection left; otherwise the
  // last DetachConnection calls Free.
  if (FailCascade()) Free();
}

bool TnxBaseRemoteTransport::FailCascade() noexcept {
  std::vector<TnxBaseRemoteSession*> sessions;
  {
    // The fail padlock lets one thread set brtFailed and take the snapshot; any later caller
    // returns false at once.
    TnxPadlockGuard guard(brtFailPadlock);
    if (brtFailed.exchange(true)) return false;
    try {
      TnxPadlockGuard lists(brtListsPadlock);
      // Sessions are taken newest first, and each gets a hold so none is destroyed while it is
      // failed and freed outside the lists padlock.
      sessions.assign(brtSessions.rbegin(), brtSessions.rend());
      for (TnxBaseRemoteSession* session : sessions) session->Lock();
      // The readers of the connections wake up failed; each detaches when
      // its server thread frees it.
      for (TnxBaseServerConnection* connection : brtConnections) connection->ForceDisconnect();
    } catch (...) {
    }
  }
  // Fail, Free and Unlock run outside both padlocks, because a session's Free calls RemoveSession,
  // which takes brtListsPadlock again.
  for (TnxBaseRemoteSession* session : sessions) session->Fail();
  // Waiters for a callback connection wake up to find it closing; the idle
  // ones are read by nobody, so they are ended here.
  std::vector<TnxBaseServerConnection*> idle;
  {
    std::lock_guard guard(brtCallbackLock);
    // Swapping empties the idle list under the lock, so each idle connection is ended once here
    // and cannot then be handed out by TakeCallback.
    idle.swap(brtCallbacks);
  }
  // TakeCallback waiters wake, see IsFailed and throw the closing exception.
  brtCallbackSignal.notify_all();
  for (TnxBaseServerConnection* connection : idle) connection->EndCallback();
  for (TnxBaseRemoteSession* session : sessions) {
    // Free drops the session's own hold and Unlock the one taken above, so a session nobody else
    // holds may be destroyed here. Its Destroy then unlocks this transport.
    session->Free();
    session->Unlock();
  }
  // With connections left, the last one to detach frees it.
  return ConnectionCount() == 0;
}

int32_t TnxBaseRemoteTransport::ConnectionCount() const {
  TnxPadlockGuard guard(brtListsPadlock);
  return static_cast<int32_t>(brtConnections.size());
}

int32_t TnxBaseRemoteTransport::SessionCount() const {
  TnxPadlockGuard guard(brtListsPadlock);
  return static_cast<int32_t>(brtSessions.size());
}

void TnxBaseRemoteTransport::AttachConnection(TnxBaseServerConnection* aConnection) {
  NotifyActivity();
  TnxPadlockGuard guard(brtListsPadlock);
  // Fail takes its snapshot under this lock after it set the flag: what
  // joins later would be missed by it.
  if (IsFailed()) throw EnxTransportException(nullptr, nxeInvalidHandle);
  brtConnections.push_back(aConnection);
  // A new connection clears the lost state that DetachConnection sets when the last live
  // connection leaves.
  brtIsLost.store(false, std::memory_order_release);
}

void TnxBaseRemoteTransport::DetachConnection(TnxBaseServerConnection* aConnection) noexcept {
  bool freeSelf = false;
  int32_t idle;
  {
    std::lock_guard guard(brtCallbackLock);
    // A departing connection leaves the idle list first, so TakeCallback cannot hand it out
    // afterwards.
    std::erase(brtCallbacks, aConnection);
    idle = static_cast<int32_t>(brtCallbacks.size());
  }
  {
    TnxPadlockGuard guard(brtListsPadlock);
    std::erase(brtConnections, aConnection);
    // Idle callback connections carry no sign of life from the client.
    const int32_t remaining = static_cast<int32_t>(brtConnections.size()) - (SupportsCallbacks() ? idle : 0);
    if (!brtDestroying.load(std::memory_order_acquire) && remaining <= 0) {
      // Stamped even without heartbeats, marking when the client was lost.
      brtLastMessage.store(static_cast<int64_t>(nxTransportTickCount()), std::memory_order_release);
      brtIsLost.store(true, std::memory_order_release);
      // A failed one frees its sessions itself.
      freeSelf = brtSessions.empty() || IsFailed();
    }
  }
  // Free runs after the padlock is released because it enters FailCascade, which takes
  // brtListsPadlock.
  if (freeSelf) Free();
}

void TnxBaseRemoteTransport::AddSession(TnxBaseRemoteSession* aSession) {
  NotifyActivity();
  TnxPadlockGuard guard(brtListsPadlock);
  if (IsFailed()) throw EnxTransportException(nullptr, nxeInvalidHandle);
  brtSessions.push_back(aSession);
}

void TnxBaseRemoteTransport::RemoveSession(TnxBaseRemoteSession* aSession) noexcept {
  TnxPadlockGuard guard(brtListsPadlock);
  std::erase(brtSessions, aSession);
}

// ---- callback connections ----

int32_t TnxBaseRemoteTransport::IdleCallbackCount() const {
  std::lock_guard guard(brtCallbackLock);
  return static_cast<int32_t>(brtCallbacks.size());
}

bool TnxBaseRemoteTransport::OfferCallback(TnxBaseServerConnection* aConnection) {
  {
    std::lock_guard guard(brtCallbackLock);
    // Fail empties the list after setting the flag: a late offer would stay.
    if (IsFailed() || brtDestroying.load(std::memory_order_acquire)) return false;
    // Request, Post, TerminateConnection and EstablishConnection give up until a connection has
    // been offered once.
    brtSupportsCallbacks.store(true, std::memory_order_release);
    brtCallbacks.push_back(aConnection);
  }
  // Wakes one TakeCallback waiter for each offered connection.
  brtCallbackSignal.notify_one();
  return true;
}

TnxBaseServerConnection* TnxBaseRemoteTransport::TakeCallback(uint32_t aTimeOut) {
  // aTimeOut is only the length of each wait, not a deadline: the loop waits until a connection is
  // offered or the transport closes. Example: aTimeOut 0 waits in slices of 1000 ms.
  const auto slice = std::chrono::milliseconds(aTimeOut > 0 ? aTimeOut : kCallbackWaitSliceMs);
  std::unique_lock lock(brtCallbackLock);
  for (;;) {
    // Checked after every wake, so Fail, Free and the final Unlock end every waiter with an
    // exception.
    if (brtDestroying.load(std::memory_order_acquire) || IsFailed() || brtFreeing.load(std::memory_order_acquire))
      throw EnxTransportException(nullptr, u"RemoteTransport is closing");
    if (!brtCallbacks.empty()) {
      // The most recently offered connection is taken first. AddUser keeps it for the caller, who
      // must DropUser after offering it back or ending it.
      TnxBaseServerConnection* connection = brtCallbacks.back();
      brtCallbacks.pop_back();
      connection->AddUser();
      return connection;
    }
    // While the client is lost, the wait shrinks to 1 ms.
    brtCallbackSignal.wait_for(lock, IsLost() ? std::chrono::milliseconds(1) : slice);
  }
}

void TnxBaseRemoteTransport::Request(bool aCallback, TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
                                     TnxMsgID aMsgID, uint32_t aTimeout, const void* aRequestData,
                                     int32_t aRequestDataLen, TnxReplyCallback aReplyCallback, void* aReplyCookie) {
  // Each failure path below fails this delivery with nxeLostConnection, so the reply callback
  // hears of it.
  TnxOnceDelivery delivery{aReplyCallback, aReplyCookie};
  if (!SupportsCallbacks()) {
    delivery.Fail(aMsgID, nxeLostConnection);
    return;
  }
  TnxBaseServerConnection* connection;
  try {
    connection = TakeCallback(aTimeout);
  } catch (...) {
    delivery.Fail(aMsgID, nxeLostConnection);
    return;
  }
  try {
    TnxHeapBlock scratch;
    uint32_t uncompressedSize = 0;
    const uint8_t compressType = brtTransport->CompressType();
    // A zero uncompressedSize after btCompress sends compress type 0 along with the returned data.
    const std::span<const uint8_t> data =
        brtTransport->btCompress(compressType, aRequestData, aRequestDataLen, scratch, uncompressedSize);
    // A callback request goes out with transport ID 0, any other with nxCallbackTransportID. The
    // reply is handed to TnxOnceDelivery::Deliver with the local delivery.
    connection->Transact(aCallback ? 0 : nxCallbackTransportID, aSessionID, aThreadPriority, aMsgID, nxmtRequest, 0,
                         uncompressedSize ? compressType : 0, uncompressedSize, data.empty() ? nullptr : data.data(),
                         static_cast<uint32_t>(data.size()), &TnxOnceDelivery::Deliver, &delivery);
  } catch (...) {
    // A connection whose exchange threw is ended, not offered back.
    connection->EndCallback();
    connection->DropUser();
    delivery.Fail(aMsgID, nxeLostConnection);
    return;
  }
  // OfferCallback refuses once the transport failed or is being destroyed; the connection is then
  // ended here instead.
  if (!OfferCallback(connection)) connection->EndCallback();
  connection->DropUser();
}

void TnxBaseRemoteTransport::Post(bool aCallback, TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
                                  TnxMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen,
                                  uint32_t aTimeout) {
  // Without callbacks a post is dropped silently, unlike Request, which fails its delivery.
  if (!SupportsCallbacks()) return;
  TnxBaseServerConnection* connection;
  try {
    connection = TakeCallback(aTimeout);
  } catch (...) {
    return;
  }
  try {
    TnxHeapBlock scratch;
    uint32_t uncompressedSize = 0;
    const uint8_t compressType = brtTransport->CompressType();
    const std::span<const uint8_t> data =
        brtTransport->btCompress(compressType, aRequestData, aRequestDataLen, scratch, uncompressedSize);
    // A post is written without reading any reply, so the connection is offered back as soon as
    // the write returns.
    brtTransport->Write(connection, aCallback ? 0 : nxCallbackTransportID, aSessionID, aThreadPriority, aMsgID,
                        nxmtPost, 0, uncompressedSize ? compressType : 0, uncompressedSize,
                        data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
  } catch (...) {
    connection->EndCallback();
    connection->DropUser();
    return;
  }
  if (!OfferCallback(connection)) connection->EndCallback();
  connection->DropUser();
}

void TnxBaseRemoteTransport::TerminateConnection(TnxSessionID aSessionID, uint32_t aTimeout) {
  if (!SupportsCallbacks()) return;
  TnxBaseServerConnection* connection;
  try {
    connection = TakeCallback(aTimeout);
  } catch (...) {
    return;
  }
  try {
    // Asks the client to end session aSessionID; the message carries no data and message ID 0.
    brtTransport->Write(connection, nxCallbackTransportID, aSessionID, 0, 0, nxmtTerminateSession, 0, 0, 0, nullptr, 0);
  } catch (...) {
    connection->EndCallback();
    connection->DropUser();
    return;
  }
  if (!OfferCallback(connection)) connection->EndCallback();
  connection->DropUser();
}

uint32_t TnxBaseRemoteTransport::EstablishConnection(const std::u16string& aUserName, const std::u16string& aPassword,
                                                     int32_t aTimeout, int32_t aClientVersion, int32_t& aServerVersion,
                                                     TnxSessionID& aSessionID) {
  // These are the values the caller sees if no login answer is read: the client's own version and
  // session 0.
  aServerVersion = aClientVersion;
  aSessionID = 0;
  if (!SupportsCallbacks()) {
    // Throwing and catching here lets nxConvertCurrentException turn the error into the code that
    // suits aClientVersion.
    try {
      throw EnxTransportException(nullptr, nxeCapabilityNotSupported, u"Callbacks are not supported by this connection");
    } catch (...) {
      return nxConvertCurrentException(nullptr, nullptr, aClientVersion);
    }
  }
  TnxBaseServerConnection* connection;
  try {
    // A non-positive timeout becomes 0, which TakeCallback turns into its default slice.
    connection = TakeCallback(aTimeout > 0 ? static_cast<uint32_t>(aTimeout) : 0);
  } catch (...) {
    return nxeLostConnection;
  }
  uint32_t result;
  try {
    // The login block is written, then the answer is read from the same taken connection before it
    // is offered back.
    const TnxLoginBlock block = brtTransport->btSealedLoginBlock(aUserName, aPassword, aTimeout, aClientVersion);
    brtTransport->Write(connection, nxCallbackTransportID, 0, 0, nxLoginMsgID, nxmtLogin, 0, 0, 0, block.data(),
                        static_cast<uint32_t>(block.size()));
    TnxBaseHeader answer;
    TnxHeapBuffer body;
    connection->ReadMessage(answer, body);
    // nxLoginAnswer gives the result and receives aServerVersion and aSessionID by reference.
    result = nxLoginAnswer(answer, body.Data(), static_cast<uint32_t>(body.Size()), aServerVersion, aSessionID);
  } catch (...) {
    connection->EndCallback();
    connection->DropUser();
    return nxeLostConnection;
  }
  if (!OfferCallback(connection)) connection->EndCallback();
  connection->DropUser();
  return result;
}

// ---- remote session ----

TnxBaseRemoteSession::TnxBaseRemoteSession(TnxBasePooledTransport* aTransport,
                                           TnxBaseRemoteTransport* aRemoteTransport, TnxSessionID aSessionID,
                                           uint32_t aClientVersion, uint32_t aServerVersion)
    : brsClientVersion(aClientVersion),
      brsServerVersion(aServerVersion),
      brsTransport(aTransport),
      brsSessionID(aSessionID) {
  gLiveObjects.fetch_add(1, std::memory_order_acq_rel);
  // The session holds its remote transport from here until its Destroy, so the transport outlives
  // its sessions.
  if (aRemoteTransport) {
    aRemoteTransport->Lock();
    brsRemoteTransport = aRemoteTransport;
  }
}

TnxBaseRemoteSession::~TnxBaseRemoteSession() { gLiveObjects.fetch_sub(1, std::memory_order_acq_rel); }

TnxBaseRemoteSession* TnxBaseRemoteSession::Create(TnxBasePooledTransport* aTransport,
                                                   TnxBaseRemoteTransport* aRemoteTransport, TnxSessionID aSessionID,
                                                   uint32_t aClientVersion, uint32_t aServerVersion) {
  auto* session = new TnxBaseRemoteSession(aTransport, aRemoteTransport, aSessionID, aClientVersion, aServerVersion);
  try {
    // The owner filed with the handle is the transport's handle, or 0 without one; LookupByID must
    // pass the same owner to find it.
    const uint32_t owner = aRemoteTransport ? aRemoteTransport->Handle() : 0;
    // An extra hold for the caller. On failure both holds go: Free drops one and the following
    // Unlock the other.
    session->Lock();
    session->brsHandle = RemoteObjectsHandles().Add(session, nullptr, owner, kSessionTag);
    if (aRemoteTransport) aRemoteTransport->AddSession(session);
    aTransport->AddRemoteSession(session);
  } catch (...) {
    session->Free();
    session->Unlock();
    throw;
  }
  return session;
}

uint32_t TnxBaseRemoteSession::LookupByID(TnxBaseRemoteTransport* aRemoteTransport, TnxSessionID aHandle,
                                          TnxBaseRemoteSession*& aSession) noexcept {
  aSession = nullptr;
  if (TnxHandleTable::TagOf(aHandle) != kSessionTag) return nxeInvalidHandle;
  // The owner filed with the handle is the remote transport's handle: a
  // session of another client is not found.
  const uint32_t owner = aRemoteTransport ? aRemoteTransport->Handle() : 0;
  std::shared_lock lock(gSessionPortal);
  auto* session = static_cast<TnxBaseRemoteSession*>(RemoteObjectsHandles().Lookup(aHandle, nullptr, owner));
  // As with transports, the check and the hold happen under the shared portal, so Free cannot drop
  // the last hold in between.
  if (!session || session->brsDestroying.load(std::memory_order_acquire) ||
      session->brsFailed.load(std::memory_order_acquire))
    return nxeInvalidHandle;
  session->Lock();
  aSession = session;
  return 0;
}

bool TnxBaseRemoteSession::TryLock() noexcept { return TryIncrement(brsLock); }

void TnxBaseRemoteSession::Unlock() noexcept {
  if (brsLock.fetch_sub(1, std::memory_order_acq_rel) - 1 == -1 && !brsFreeing.exchange(true)) Destroy();
}

void TnxBaseRemoteSession::Free() noexcept {
  {
    // Handle removal and unlisting from both transports happen while no lookup can run. After this
    // block the session cannot be found.
    std::unique_lock lock(gSessionPortal);
    if (brsDestroying.exchange(true)) return;
    if (brsHandle) RemoteObjectsHandles().Remove(brsHandle);
    if (brsRemoteTransport) brsRemoteTransport->RemoveSession(this);
    brsTransport->RemoveRemoteSession(this);
  }
  // Drops the hold the session was created with; Destroy follows once the count reaches -1.
  Unlock();
}

platform::TInterfacePtr<InxInternalSessionCallback> TnxBaseRemoteSession::NewSessionCallback() {
  // The callback is given the two handles rather than the objects.
  const TnxTransportID remote = brsRemoteTransport ? brsRemoteTransport->Handle() : 0;
  return platform::TInterfacePtr<InxInternalSessionCallback>(
      nxCreate<TnxRemoteSessionCallback>(remote, brsHandle));
}

platform::TInterfacePtr<InxInternalSessionCallback> TnxBaseRemoteSession::GetSessionCallback() {
  TnxPadlockGuard guard(brsCallbackPadlock);
  if (brsDestroying.load(std::memory_order_acquire) || brsFailed.load(std::memory_order_acquire)) return nullptr;
  // Created on first use and cached; the failed check under the padlock keeps a new callback from
  // appearing after Fail.
  if (!brsCallback) brsCallback = NewSessionCallback();
  return brsCallback;
}

void TnxBaseRemoteSession::DropCallback() noexcept {
  platform::TInterfacePtr<InxInternalSessionCallback> callback;
  {
    TnxPadlockGuard guard(brsCallbackPadlock);
    // Moved out under the padlock, so only one caller gets the callback to disconnect, and
    // Disconnect runs outside the lock.
    callback = std::move(brsCallback);
  }
  if (!callback) return;
  try {
    callback->Disconnect();
  } catch (...) {
  }
}

void TnxBaseRemoteSession::Destroy() noexcept {
  DropCallback();
  try {
    brsTransport->btRemoveSession(brsSessionID);
  } catch (...) {
  }
  // The remote transport is read before delete this, since the member is gone afterwards.
  // Unlocking it last lets the transport be destroyed only after this session.
  TnxBaseRemoteTransport* remote = brsRemoteTransport;
  delete this;
  if (remote) remote->Unlock();
}

void TnxBaseRemoteSession::Fail() noexcept {
  {
    // Under the callback's lock, so that no callback is made after it.
    TnxPadlockGuard guard(brsCallbackPadlock);
    // Only the first Fail goes on to drop the callback and report btSessionFailed.
    if (brsFailed.exchange(true)) return;
  }
  DropCallback();
  try {
    // Errors from the pooled transport are swallowed, as this method is noexcept.
    brsTransport->btSessionFailed(brsSessionID);
  } catch (...) {
  }
}

}  // namespace revurov
