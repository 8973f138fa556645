/*
 * Carries the transport's messages between processes of one machine over pairs of one-way
 * shared-memory channels. A listening transport creates a connect mutex object and a listening
 * channel named after its port and server name. A client connection makes its own reading channel
 * with a generated name and writes that name to the listening channel under the connect mutex. The
 * listen thread hands the name to ConnectionRequested, which opens a writer to it, makes a reading
 * channel of its own, and posts a server connection whose first completion writes its reading
 * channel's name back. Each message then goes as a header block followed by further 64 KiB blocks.
 */
#include "transport/shared_memory/shared_memory_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/utils_system.h"
#include "platform/completion_queue.h"
#include "platform/host_info.h"
#include "platform/rtl/text.h"
#include "platform/thread_clock.h"
#include "transport/connection.h"
#include "transport/message_frame.h"
#include "transport/server_connection.h"
#include "transport/shared_memory/shared_memory_registry.h"
#include "transport/transport_exception.h"

namespace revurov {

namespace {

// The connect mutex's object: set-up marker, the server's identity, the
// mutex.
constexpr size_t kConnectOwnerOffset = 16;
// The connect object's layout: the ready marker at byte 0, the owner identity at 16 and the robust
// mutex at 64, within 128 bytes.
constexpr size_t kConnectMutexOffset = 64;
constexpr size_t kConnectObjectSize = 128;
// How long SendConnectRequest waits for the connect mutex before it reports a lost connection.
constexpr uint32_t kConnectMutexTimeoutMs = 2000;

// What a client allows beyond a request's timeout before it gives up on
// the reply, as over the stream media.
constexpr uint64_t kSharedMemoryTransportReplyGraceMs = 1000;

// A counter that makes each Supported probe name unique in the process: the first probe uses 1,
// the next 2, and so on.
std::atomic<uint64_t> gNextTestSection{0};

std::u16string SharedMemoryTransportDecimal(uint64_t aValue) { return platform::Utf8ToUtf16(std::to_string(aValue)); }

[[noreturn]] void RaiseLost() { throw EnxTransportException(nullptr, nxeLostConnection); }

platform::TSharedMutex& ConnectMutex(uint8_t* aView) noexcept {
  return *reinterpret_cast<platform::TSharedMutex*>(aView + kConnectMutexOffset);
}

// Used as nxCreateSharedObject's liveness test and by clients: the object counts as live only
// while the process recorded at byte 16 is running.
bool ConnectObjectLive(uint8_t* aView) noexcept {
  return platform::ProcessIsAlive(platform::LoadOwner(aView + kConnectOwnerOffset));
}

// The wait for a reply of a request with aTimeout ms: its timeout plus a
// grace, or no limit (0 or $FFFFFFFF).
uint32_t ReplyWait(uint32_t aTimeout) noexcept {
  // For example, 30,000 ms gives 31,000 ms. The sum is capped at kInfinite - 1, so a large finite
  // timeout never turns into an endless wait.
  if (aTimeout == 0 || aTimeout == platform::kInfinite) return platform::kInfinite;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{aTimeout} + kSharedMemoryTransportReplyGraceMs, platform::kInfinite - 1));
}

// One whole message from aChannel into aHeader and aBody; the block is given
// back at the end. 11276 for a header that fails the check, claims another
// number of blocks or a length above aLimit, for a time-out and for a
// channel that ended.
void ReadWholeMessage(TnxSharedMemoryServer& aChannel, bool aUseNetIdle, uint32_t aTimeoutMs,
                      TnxBaseHeader& aHeader, TnxHeapBuffer& aBody, TnxStreamServerState& aSpares,
                      uint32_t aLimit = nxMaxMessageSize, bool aSoon = false) {
  // The first Read also gives back a block that the channel still holds from the previous message.
  try {
    const uint8_t* block = aChannel.Read(aUseNetIdle, aTimeoutMs, aSoon);
    if (!block) RaiseLost();
    aHeader = nxLoadHeader(block);
    // The part count must match the length. For example, a length of 150,000 needs 3 blocks
    // (150,000 / 65,536 = 2 with a remainder of 18,928), so a header claiming 2 is refused.
    if (nxCheckHeader(aHeader) != 0 || aHeader.bhParts != nxSharedMemoryParts(aHeader.bhLength) ||
        aHeader.bhLength > aLimit)
      RaiseLost();
    // The body is the message length minus the header, which is the part the header itself does
    // not carry.
    const uint32_t size = aHeader.bhLength - nxHeaderSize;
    // A large body takes pages already there rather than fresh ones.
    if (size > aBody.Capacity() && size > nxStdInBufferSize)
      if (TnxHeapBuffer spare = aSpares.TakeSpareBody(size); spare.Capacity() >= size) aBody = std::move(spare);
    // The spare buffer is kept only when it is large enough; otherwise the current buffer is
    // resized.
    aBody.Resize(size);
    // The first block carries the header and at most 65,536 minus the header size of body bytes; a
    // shorter message fits entirely in that block.
    uint32_t done = std::min(aHeader.bhLength, nxSharedMemoryBlockSize) - nxHeaderSize;
    if (done) std::memcpy(aBody.Data(), block + nxHeaderSize, done);
    // Each further block is raw body with no header, and the last one is copied only up to the
    // bytes still missing.
    while (done < size) {
      // The writer sends the rest at once; it gets as long as a writer
      // gives its reader.
      block = aChannel.Read(false, kSharedMemoryWriteTimeoutMs, true);
      if (!block) RaiseLost();
      const uint32_t count = std::min(size - done, nxSharedMemoryBlockSize);
      std::memcpy(aBody.Data() + done, block, count);
      done += count;
    }
    // Gives the last block back, so the writer can send the next message without waiting for the
    // following Read.
    aChannel.Unlock();
  } catch (const EnxSharedMemoryDisconnected&) {
    // A channel that ended is reported like any other failure, as a lost connection.
    RaiseLost();
  }
}

// The error text is cut to fit before a message is built, so the room left
// in the first block after header and text never goes below zero.
static_assert(nxHeaderSize + nxMaxErrorTextSegment <= nxSharedMemoryBlockSize);

// Header and error text from aHead, then the payload, in blocks of 64 KiB.
void WriteWholeMessage(TnxSharedMemoryClient& aChannel, TnxHeapBuffer& aHead, const void* aBuffer,
                       uint32_t aPayload) {
  TnxBaseHeader header = nxLoadHeader(aHead.Data());
  // The part count is set from the full length here, and the reader checks it against the same
  // length.
  header.bhParts = nxSharedMemoryParts(header.bhLength);
  const auto* payload = static_cast<const uint8_t*>(aBuffer);
  // The head holds the header and the error text. The static_assert above keeps it within one
  // block, so 65,536 minus the head never goes below zero.
  const uint32_t head = static_cast<uint32_t>(aHead.Size());
  uint8_t* block = aChannel.Write();
  nxStoreHeader(header, block);
  std::memcpy(block + nxHeaderSize, aHead.Data() + nxHeaderSize, head - nxHeaderSize);
  // For example, with a head of 100 bytes and a payload of 100,000, the first block takes 65,436
  // payload bytes and one more block takes the remaining 34,564.
  uint32_t done = std::min(aPayload, nxSharedMemoryBlockSize - head);
  if (done) std::memcpy(block + head, payload, done);
  aChannel.Unlock();
  // The following blocks go at once with aSoon, because the reader is waiting in the middle of
  // this message.
  while (done < aPayload) {
    const uint32_t count = std::min(aPayload - done, nxSharedMemoryBlockSize);
    aChannel.WriteBuffer(payload + done, count, true);
    done += count;
  }
}

void BuildHead(TnxTransportID aTransportID, TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
               TnxMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize, TnxHeapBuffer& aHead) {
  nxBuildFrameHead(
      nxMessageFields(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType),
      aUncompressedSize, aBuffer ? aBufferSize : 0u, aHead);
}

// The name goes as UTF-8 with a closing NUL, which nxReadChannelName needs to find within its
// reach.
void WriteChannelName(TnxSharedMemoryClient& aChannel, const std::u16string& aName) {
  std::string text = platform::Utf16ToUtf8(aName);
  text.push_back('\0');
  aChannel.WriteBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

// The client side of one connection. smccServer reads the replies from the server, and smccClient
// writes the requests to the server's own reading channel once the server has named it.
class TnxSharedMemoryClientConnection : public TnxBaseClientConnection {
public:
  TnxSharedMemoryClientConnection(TnxBasePooledTransport* aTransport, TnxSharedMemoryTransport& aMedium)
      : TnxBaseClientConnection(aTransport), smccTransport(&aMedium) {}
  ~TnxSharedMemoryClientConnection() override { ForceDisconnect(); }

  void Initialize() override {
    smccUseNetIdle = smccTransport->OverlappedClient();
    try {
      // The reading channel is made before the request is sent, so its generated name already
      // exists when the server opens it. Any failure to make it counts as a lost connection.
      smccServer = std::make_unique<TnxSharedMemoryServer>(smccTransport->NamePrefixGetter(),
                                                          smccTransport->MutexOwner(), std::u16string());
    } catch (const platform::Exception&) {
      RaiseLost();
    }
    smccTransport->SendConnectRequest(smccServer->Name());
    try {
      // A server that took the request and died answers never.
      const uint32_t wait = smccTransport->Timeout() ? smccTransport->Timeout() : nxDefaultTransportTimeout;
      // The wait uses the transport's Timeout, or the default when that is zero.
      const uint8_t* block = smccServer->Read(smccUseNetIdle, wait);
      std::u16string name;
      // A time-out, or a block without a non-empty NUL-ended name, is treated as a lost
      // connection.
      if (!block || !nxReadChannelName(block, nxSharedMemoryBlockSize, name)) RaiseLost();
      // With aDisconnectOnDestroy, freeing this writer ends the server's reading channel as well.
      smccClient = std::make_unique<TnxSharedMemoryClient>(name, true);
      // Linking makes each end watch the other's disconnect mutex and puts the server process
      // under the transport's watch, so the death of that process ends a blocked Read.
      smccServer->LinkWith(*smccClient, smccTransport->Watch());
      // Gives the name block back, which leaves the server's reply channel free for the first
      // reply.
      smccServer->Unlock();
    } catch (const EnxTransportException&) {
      // Transport exceptions that are already shaped, such as the lost connection raised above,
      // pass through unchanged; other platform exceptions are turned into a lost connection.
      throw;
    } catch (const platform::Exception&) {
      RaiseLost();
    }
  }

  void DoWrite(TnxTransportID aTransportID, TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
               TnxMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override {
    BuildHead(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
              aUncompressedSize, aBuffer, aBufferSize, smccHead);
    // A connection whose Initialize failed before it opened the writer has no smccClient; the head
    // is still built first.
    if (!smccClient) RaiseLost();
    try {
      WriteWholeMessage(*smccClient, smccHead, aBuffer, aBuffer ? aBufferSize : 0u);
    } catch (const platform::Exception&) {
      ForceDisconnect();
      RaiseLost();
    }
  }

  void ReadMessage(TnxBaseHeader& aHeader, TnxHeapBuffer& aBody) override {
    if (!smccServer || ForcedDisconnect()) RaiseLost();
    try {
      // A reply to a request just written: most come within microseconds.
      ReadWholeMessage(*smccServer, smccUseNetIdle, ReplyWait(ReplyTimeout()), aHeader, aBody,
                       smccTransport->Spares(), nxMaxMessageSize, true);
    } catch (...) {
      // Any failure ends both channels before the error goes on, so the connection is not used
      // half-read.
      ForceDisconnect();
      throw;
    }
  }

  void ForceDisconnect() override {
    bcForcedDisconnect.store(true, std::memory_order_release);
    // Both ends are null-checked, because Initialize may have failed before either end was made.
    if (smccServer) smccServer->Disconnect();
    if (smccClient) smccClient->Disconnect();
  }

protected:
  // Only bodies larger than the standard buffer go back to the transport's shared pool; smaller
  // ones stay with the connection.
  void GiveBackLargeBody(TnxHeapBuffer& aBody) noexcept override {
    if (aBody.Capacity() > nxStdInBufferSize) smccTransport->Spares().GiveSpareBody(std::exchange(aBody, {}));
  }

private:
  TnxSharedMemoryTransport* smccTransport;
  bool smccUseNetIdle = false;
  std::unique_ptr<TnxSharedMemoryServer> smccServer;
  std::unique_ptr<TnxSharedMemoryClient> smccClient;
  TnxHeapBuffer smccHead;
};

// smsInactive until the first completion has sent the channel name, smsReading while the server
// thread reads requests, and smsCallback after the connection has become a callback connection.
enum TnxSharedMemoryServerState : uint8_t { smsInactive = 0, smsReading = 1, smsCallback = 2 };

// The server side of one connection. smscServer reads the client's requests, and smscClient writes
// replies to the client's reading channel; both ends are given at construction.
class TnxSharedMemoryServerConnection : public TnxBaseServerConnection {
public:
  TnxSharedMemoryServerConnection(TnxSharedMemoryTransport* aTransport,
                                  std::unique_ptr<TnxSharedMemoryClient> aClient,
                                  std::unique_ptr<TnxSharedMemoryServer> aServer)
      : TnxBaseServerConnection(aTransport),
        smscTransport(aTransport),
        smscServer(std::move(aServer)),
        smscClient(std::move(aClient)) {}
  ~TnxSharedMemoryServerConnection() override { ForceDisconnect(); }

  // The peer is always on this machine, so the local computer name serves as its address, or an
  // empty text when that name cannot be read.
  std::u16string RemoteAddressText() const override {
    std::u16string name;
    if (!platform::GetComputerName(name)) name.clear();
    return name;
  }

  void DoWrite(TnxTransportID aTransportID, TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
               TnxMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override {
    if (ForcedDisconnect()) RaiseLost();
    BuildHead(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode, aCompressType,
              aUncompressedSize, aBuffer, aBufferSize, smscHead);
    try {
      WriteWholeMessage(*smscClient, smscHead, aBuffer, aBuffer ? aBufferSize : 0u);
    } catch (const platform::Exception&) {
      ForceDisconnect();
      RaiseLost();
    }
  }

  // No null checks are needed here: the constructor receives both ends.
  void ForceDisconnect() override {
    bcForcedDisconnect.store(true, std::memory_order_release);
    smscServer->Disconnect();
    smscClient->Disconnect();
  }

  // A callback connection's messages, read by the threads that send on it.
  void ReadMessage(TnxBaseHeader& aHeader, TnxHeapBuffer& aBody) override {
    if (ForcedDisconnect()) RaiseLost();
    // There is no time limit: the sending threads wait until a message arrives or the channel
    // ends.
    ReadWholeMessage(*smscServer, false, platform::kInfinite, aHeader, aBody, smscTransport->Spares());
  }

  // Holds the server thread for as long as the connection reads.
  void IoCompleted(uint32_t, uint32_t) override {
    // The first completion, posted by ConnectionRequested, tells the client which channel to write
    // to. It does not run when listening has stopped or the connection was disconnected.
    if (smscState == smsInactive) {
      if (!smscTransport->Listening() || ForcedDisconnect()) return Drop();
      smscState = smsReading;
      try {
        WriteChannelName(*smscClient, smscServer->Name());
      } catch (const platform::Exception&) {
        return Drop();
      }
    }
    // The server thread keeps reading requests until the connection becomes a callback connection;
    // after that, the sending threads read through ReadMessage.
    while (!IsCallback()) {
      if (ForcedDisconnect()) return Drop();
      TnxBaseHeader header{};
      try {
        // Large messages only from a peer whose transport registered.
        ReadWholeMessage(*smscServer, false, platform::kInfinite, header, smscBody, smscTransport->Spares(),
                         RemoteTransport() ? nxMaxMessageSize : nxStdInBufferSize);
      } catch (const platform::Exception&) {
        // A failed read or process drops the connection and frees this server thread.
        return Drop();
      }
      try {
        // The body passed on is the message length minus the header.
        PooledTransport()->btProcessHeader(*this, header, {smscBody.Data(), header.bhLength - nxHeaderSize},
                                           &smscBody);
      } catch (...) {
        return Drop();
      }
      // A large body is returned to the pool after each message, so an idle connection does not
      // keep it.
      if (smscBody.Capacity() > nxStdInBufferSize) smscTransport->Spares().GiveSpareBody(std::exchange(smscBody, {}));
    }
    // Marks the switch, so a later completion does not send the channel name again.
    smscState = smsCallback;
  }

private:
  // Deactivate gives up the connection's own hold after both channels have ended.
  void Drop() {
    ForceDisconnect();
    Deactivate();  // the connection's own hold: the last user frees it
  }

  TnxSharedMemoryTransport* smscTransport;
  std::unique_ptr<TnxSharedMemoryServer> smscServer;
  std::unique_ptr<TnxSharedMemoryClient> smscClient;
  TnxSharedMemoryServerState smscState = smsInactive;
  TnxHeapBuffer smscBody;
  TnxHeapBuffer smscHead;
};

}  // namespace

// Reads connect requests on the listening channel; Free disconnects the
// channel, which ends a blocked read.
class TnxSharedMemoryServerListenThread : public TnxInitThread {
public:
  explicit TnxSharedMemoryServerListenThread(TnxSharedMemoryTransport& aTransport)
      : TnxInitThread(platform::TThreadPriority::tpNormal), smsltTransport(aTransport) {}
  // The listening channel goes first, then the connect object. The name is unlinked only when this
  // object opened it and it has not already been unlinked.
  ~TnxSharedMemoryServerListenThread() override {
    smsltServer.reset();
    smsltMutexView.Unmap();
    platform::TSharedMemoryState state;
    if (smsltMutexObject.IsOpen() && smsltMutexObject.State(state) && !state.Unlinked)
      platform::TSharedMemory::Unlink(smsltMutexName);
  }

  std::u16string_view ClassName() const noexcept override { return u"TnxSharedMemoryServerListenThread"; }

  void BeforeDestruction() override {
    Terminate();
    // Disconnecting the channel wakes a Read that is blocked in InnerExecute, so the thread can
    // see Terminate.
    if (TnxSharedMemoryServer* server = smsltServer.get()) server->Disconnect();
    TnxInitThread::BeforeDestruction();
  }

protected:
  void DoBeforeExecute() override {
    TnxInitThread::DoBeforeExecute();
    const std::u16string base = smsltTransport.ServerObjectName();
    smsltMutexName = nxSharedObjectName(base, u"_Mutex");
    // The object is made anew: a name left by a dead server is taken over, while a live server's
    // name fails with errno, which is raised as the OS error.
    if (!nxCreateSharedObject(smsltMutexObject, smsltMutexName, kConnectObjectSize, &ConnectObjectLive)) {
      const int error = errno;
      platform::SetLastOSError(static_cast<uint32_t>(error));
      // Not ours: the destructor must not unlink a live server's name.
      smsltMutexObject.Close();
      nxRaiseLastOSError(ClassName(), 0);
    }
    {
      // The object is set up under its own lock, with 2,000 ms to obtain it.
      platform::TSharedMemoryLock setUp(smsltMutexObject, 2000);
      if (!smsltMutexObject.Resize(kConnectObjectSize) ||
          !smsltMutexView.Map(smsltMutexObject, kConnectObjectSize, true) ||
          !ConnectMutex(smsltMutexView.Data()).Init())
        nxRaiseLastOSError(ClassName(), 0);
      // The owner identity goes in before the ready marker, so a client that sees the marker also
      // finds an owner to check.
      platform::StoreOwner(smsltMutexView.Data() + kConnectOwnerOffset, platform::CurrentProcessIdentity());
      // Stored last, clients reject an object that is not fully set up.
      reinterpret_cast<std::atomic<uint32_t>*>(smsltMutexView.Data())->store(nxSharedObjectReady);
    }
    // The listening channel has a fixed name, base + "_SharedMemory", which clients and the
    // registry's Verify open by that name.
    smsltServer = std::make_unique<TnxSharedMemoryServer>(smsltTransport.NamePrefixGetter(),
                                                         smsltTransport.MutexOwner(), base + u"_SharedMemory");
  }

  void InnerExecute() override {
    while (!Terminated() && !smsltServer->IsDisconnected()) {
      try {
        // The read has no time limit; it ends with a block or through disconnection.
        const uint8_t* block = smsltServer->Read(false);
        std::u16string name;
        const bool named = block && nxReadChannelName(block, nxSharedMemoryBlockSize, name);
        // The block is given back before the connection is set up, so the next client's request
        // does not wait for that setup.
        smsltServer->Unlock();
        if (named) smsltTransport.ConnectionRequested(name);
      } catch (const platform::Exception& e) {
        // An exception after the channel was disconnected ends the thread quietly. Any other
        // exception, such as a client channel that cannot be opened, is handled and listening goes
        // on.
        if (smsltServer->IsDisconnected()) return;
        HandleException(e);
      }
    }
  }

private:
  TnxSharedMemoryTransport& smsltTransport;
  std::unique_ptr<TnxSharedMemoryServer> smsltServer;
  std::string smsltMutexName;
  platform::TSharedMemory smsltMutexObject;
  platform::TSharedView smsltMutexView;
};

// For example, port 16000 and server "Srv" give "nxSharedMemoryTransport_16000_Srv"; callers add
// the prefix and the suffixes.
std::u16string nxSharedMemoryServerObjectName(uint16_t aPort, const std::u16string& aServerName) {
  return u"nxSharedMemoryTransport_" + SharedMemoryTransportDecimal(aPort) + u"_" + aServerName;
}

bool nxReadChannelName(const uint8_t* aBlock, uint32_t aSize, std::u16string& aName) {
  // With a longest name length of L, the NUL is searched for within L + 1 bytes, so a name of
  // exactly L bytes still fits with its terminator.
  const uint32_t reach = std::min(aSize, nxMaxChannelNameLength + 1);
  const auto* end = static_cast<const uint8_t*>(std::memchr(aBlock, 0, reach));
  // Fails when there is no NUL within reach or when the block starts with a NUL, which would be an
  // empty name.
  if (!end || end == aBlock) return false;
  aName = platform::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(aBlock), end - aBlock));
  return true;
}

// Rounds up: 0 gives 0, 65,536 gives 1, and 65,537 gives 2.
uint32_t nxSharedMemoryParts(uint32_t aLength) noexcept {
  return aLength / nxSharedMemoryBlockSize + (aLength % nxSharedMemoryBlockSize ? 1 : 0);
}

// ---- transport ----

TnxSharedMemoryTransport::TnxSharedMemoryTransport(platform::TComponent* aOwner) : TnxBasePooledTransport(aOwner) {
  SetPort(16000);
}

TnxSharedMemoryTransport::~TnxSharedMemoryTransport() {
  StopListening();
  CloseConnectObjects();
}

// Setting the same value is a no-op even while the transport is active; any other value goes
// through CheckInactive first.
void TnxSharedMemoryTransport::SetTransportScope(TnxSharedMemTransportScope aValue) {
  if (aValue == smtpTransportScope) return;
  CheckInactive();
  smtpTransportScope = aValue;
}

void TnxSharedMemoryTransport::SetSecurityDescriptor(const std::u16string& aValue) {
  if (aValue == smtpSecurityDescriptor) return;
  CheckInactive();
  smtpSecurityDescriptor = aValue;
}

std::u16string TnxSharedMemoryTransport::GetNamePrefix() const {
  // Creating global objects needs no privilege here (nxEnablePrivilege).
  const bool global = smtpTransportScope == smtsGlobal ||
                      (smtpTransportScope == smtsAuto && nxEnablePrivilege(u"SeCreateGlobalPrivilege", true));
  // Global when the scope is global, or when the scope is automatic and the privilege can be
  // enabled; local otherwise.
  return std::u16string(global ? nxGlobalObjectPrefix : nxLocalObjectPrefix);
}

// The server name is trimmed here, just as the registry entry uses the trimmed name, so both give
// the same object name.
std::u16string TnxSharedMemoryTransport::ServerObjectName() const {
  return GetNamePrefix() + nxSharedMemoryServerObjectName(Port(), std::u16string(platform::Trim(ServerName())));
}

bool TnxSharedMemoryTransport::Supported() const {
  // The probe name combines the process id and the counter, so probes from different processes and
  // repeated calls never collide.
  const std::string name = nxSharedObjectName(
      GetNamePrefix() + u"TnxSharedMemoryTransport_" + SharedMemoryTransportDecimal(platform::CurrentProcessId()) + u"_" +
          SharedMemoryTransportDecimal(gNextTestSection.fetch_add(1) + 1),
      u"");
  platform::TSharedMemory test;
  if (!test.Create(name)) return false;
  const bool sized = test.Resize(nxSharedMemoryBlockSize);
  // The probe object is unlinked whether or not sizing worked; the result is whether a block-sized
  // object could be made.
  platform::TSharedMemory::Unlink(name);
  return sized;
}

void TnxSharedMemoryTransport::DoInitialize() {
  TnxBasePooledTransport::DoInitialize();
  if (Mode() == nxtmListen) btCheckServerName();
}

void TnxSharedMemoryTransport::DoStart() {
  // The watch and the mutex owner are made for both modes before any channel end that uses them.
  smtpWatch = std::make_unique<TnxSharedMemoryWatch>();
  smtpMutexOwner = platform::NewThread<TnxSharedMemoryMutexOwner>(u"[" + Name() + u": " + GetName() +
                                                                  u"] TnxSharedMemoryMutexOwner");
  if (Mode() == nxtmListen) {
    TnxBasePooledTransport::DoStart();
    // A second start of a server that is already started returns without making more threads.
    if (ServerStarted()) return;
    SetServerStarted(true);
    try {
      // One server thread is started first; ConnectionRequested adds more when none is waiting.
      btStartServerThreads(1);
      smtpListener = platform::NewThread<TnxSharedMemoryServerListenThread>(*this);
      if (RespondToBroadcasts()) {
        smtpDictionary = std::make_unique<TnxSharedMemoryDictionary>(this, NamePrefixGetter(), Port());
        smtpDictionary->Add(std::u16string(platform::Trim(ServerName())), ServerGUID(), nxSharedMemoryServerVersion);
      }
    } catch (...) {
      // On failure, whatever listening parts were made are undone and the started flag is cleared
      // before the error goes on.
      StopListening();
      SetServerStarted(false);
      throw;
    }
    return;
  }
  const std::u16string base = ServerObjectName();
  // A server between creating the object and sizing it: touching the view
  // past the end of the object would kill this process (SIGBUS).
  platform::TSharedMemoryState mutexState;
  // Checks in order: the object exists (it is opened without creating it), it is at least 128
  // bytes, it maps, it is marked ready, and its owner process is alive. Any failure means the
  // server was not found.
  if (!smtpConnectMutexObject.Open(nxSharedObjectName(base, u"_Mutex"), false) ||
      !smtpConnectMutexObject.State(mutexState) || mutexState.Size < kConnectObjectSize ||
      !smtpConnectMutexView.Map(smtpConnectMutexObject, kConnectObjectSize, true) ||
      reinterpret_cast<std::atomic<uint32_t>*>(smtpConnectMutexView.Data())->load() != nxSharedObjectReady ||
      !ConnectObjectLive(smtpConnectMutexView.Data())) {
    CloseConnectObjects();
    throw EnxTransportException(this, nxeServerNotFound);
  }
  try {
    // Opened without disconnect on destroy, so closing this transport's writer never ends the
    // server's listening channel.
    smtpConnectClient = std::make_unique<TnxSharedMemoryClient>(base + u"_SharedMemory", false);
  } catch (...) {
    CloseConnectObjects();
    throw EnxTransportException(this, nxeServerNotFound);
  }
  // A listening channel that has already ended is reported as server not found rather than failing
  // later.
  if (smtpConnectClient->IsDisconnected()) {
    CloseConnectObjects();
    throw EnxTransportException(this, nxeServerNotFound);
  }
  try {
    TnxBasePooledTransport::DoStart();
  } catch (...) {
    CloseConnectObjects();
    throw;
  }
}

// The order matters: listening stops, the heartbeat stops before the connect objects close, the
// connections go with the base stop, and the mutex owner and watch are freed last.
void TnxSharedMemoryTransport::DoStop() {
  SetServerStarted(false);
  StopListening();
  // A keep-alive of the heartbeat may be connecting through the objects
  // closed next.
  btStopHeartbeatAndWatchdog();
  CloseConnectObjects();
  TnxBasePooledTransport::DoStop();
  smtpSpares.ClearSpareBodies();
  // Every end is gone with its connection: nobody asks the owner or the
  // watch for anything any more.
  smtpMutexOwner.reset();
  smtpWatch.reset();
}

void TnxSharedMemoryTransport::StopListening() noexcept {
  if (smtpDictionary) {
    try {
      // Errors while removing the entry are ignored, so that stopping always goes on to free the
      // listener.
      smtpDictionary->Remove(std::u16string(platform::Trim(ServerName())), ServerGUID());
    } catch (...) {
    }
    smtpDictionary.reset();
  }
  smtpListener.reset();
}

// Safe to call more than once; it also runs on the failure paths of DoStart.
void TnxSharedMemoryTransport::CloseConnectObjects() noexcept {
  smtpConnectClient.reset();
  smtpConnectMutexView.Unmap();
  smtpConnectMutexObject.Close();
}

// Writes one connect request naming the client's reading channel, with the connect mutex held for
// up to 2,000 ms.
void TnxSharedMemoryTransport::SendConnectRequest(const std::u16string& aName) {
  if (!smtpConnectClient || !smtpConnectMutexView.Data()) RaiseLost();
  platform::TSharedMutex& mutex = ConnectMutex(smtpConnectMutexView.Data());
  // Any result other than locked or owner died, such as a time-out, is reported as a lost
  // connection.
  const auto locked = mutex.LockFor(kConnectMutexTimeoutMs);
  if (locked == platform::TSharedMutex::TLockResult::OwnerDied)
    mutex.MarkConsistent();  // a client died in its request: the channel is the reader's to check
  else if (locked != platform::TSharedMutex::TLockResult::Locked)
    RaiseLost();
  try {
    WriteChannelName(*smtpConnectClient, aName);
  } catch (const platform::Exception&) {
    // The mutex is given back on both paths, including a failed write.
    mutex.Unlock();
    RaiseLost();
  }
  mutex.Unlock();
}

void TnxSharedMemoryTransport::ConnectionRequested(const std::u16string& aName) {
  // Requests that arrive after the server has stopped are ignored.
  if (!ServerStarted()) return;
  // Freeing the connection later disconnects this writer, which ends the client's reading channel.
  auto client = std::make_unique<TnxSharedMemoryClient>(aName, true);
  auto server = std::make_unique<TnxSharedMemoryServer>(NamePrefixGetter(), MutexOwner(), std::u16string());
  // Links the pair and puts the client process under the watch, so the death of that process ends
  // the server thread's blocked read.
  server->LinkWith(*client, Watch());
  auto* connection = new TnxSharedMemoryServerConnection(this, std::move(client), std::move(server));
  // The first completion starts the connection in IoCompleted; without a queue, or when posting
  // fails, the connection is freed at once.
  if (!CompletionQueue() || !CompletionQueue()->Post(connection->Handle(), 0, 0)) {
    connection->Free();
    return;
  }
  // Each reading connection keeps a server thread busy, so another thread is started when none is
  // waiting.
  if (WaitingThreadCount() < 1) btStartServerThreads(1);
}

TnxBaseClientConnection* TnxSharedMemoryTransport::btCreateClientConnection() {
  return nxCreateClientConnection<TnxSharedMemoryClientConnection>(this, *this);
}

// Uses a registry opened only for this call; the second argument is not used.
void TnxSharedMemoryTransport::GetServerNames(platform::TStringList& aList, uint32_t) {
  TnxSharedMemoryDictionary dictionary(this, NamePrefixGetter(), Port());
  dictionary.GetServerNames(aList);
}

platform::TInterfacePtr<InxActiveBroadcast> TnxSharedMemoryTransport::BeginBroadcast(
    InxBroadcastReplyHandler* aHandler, int32_t aInterval) {
  return nxBeginSharedMemoryBroadcast(*this, aHandler, aInterval);
}

}  // namespace revurov
