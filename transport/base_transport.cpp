/*
 * Provides the base transport's shared machinery: a per-thread current transport that the static
 * Reply and GetSessionCallback reach, a process-wide hook for remoting requests, property setters
 * that require an inactive component, session and message dispatch to event handlers or the linked
 * command handler, traffic counting with per-second throttling, debug logging of each message, and
 * completion of the server name at initialisation. btProcessMessage sets the thread's current
 * transport before dispatching, so a handler can answer through Reply on that thread. Write and
 * btDoCallBack each count, log and throttle one message, sharing btThrottleWait's per-direction
 * state under the statistics lock. DoInitialize fills an empty server name from a linked server
 * engine in listen mode or from a server scan in send mode.
 */
#include "transport/base_transport.h"

#include <memory>
#include <vector>

#include "lowlevel/components/component_settings.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/sync/platform_interface.h"
#include "platform/rtl/format.h"
#include "transport/transport_clock.h"

namespace revurov {

namespace {

// Each thread's own raw pointer, set by btSetCurrentTransport while that thread serves a request;
// the destructor can clear it only on the destroying thread.
thread_local TnxBaseTransport* tCurrentTransport = nullptr;

// Atomic so that a hook installed on one thread is seen by receiving threads; while it is null,
// remoting requests go to the command handler like any other message.
std::atomic<TnxChannelRequestHook> gChannelRequestHook{nullptr};

// The time bias a log entry gets when the writer takes its own.
constexpr int32_t kBaseTransportLogOwnTimeBias = 0x0FFFFFFF;

// The exception raised by Reply names no component, since without a current transport there is
// none to name.
constexpr TnxStateComponent* kNoComponent = nullptr;

}  // namespace

// Any value other than nxtmListen yields "nxtmSend".
std::u16string_view nxTransportModeName(TnxTransportMode aMode) noexcept {
  return aMode == nxtmListen ? u"nxtmListen" : u"nxtmSend";
}

void nxSetChannelRequestHook(TnxChannelRequestHook aHook) noexcept { gChannelRequestHook.store(aHook); }

TnxChannelRequestHook nxChannelRequestHook() noexcept { return gChannelRequestHook.load(); }

TnxBaseTransport::TnxBaseTransport(platform::TComponent* aOwner) : TnxStateComponent(aOwner) {
  SetDisplayCategory(u"Transports");
}

TnxBaseTransport::~TnxBaseTransport() {
  // A thread variable must not keep a freed transport; other threads' are
  // cleared by whoever serves requests there.
  if (tCurrentTransport == this) tCurrentTransport = nullptr;
}

const TnxComponentExceptionClass& TnxBaseTransport::GetExceptionClass() const {
  return nxComponentExceptionClass<EnxTransportException>();
}

void TnxBaseTransport::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  // Only the destruction of the linked handler matters: the transport is deactivated, then the
  // pointer is cleared so that ServerName, ServerGUID, btProcessMessage and the session methods
  // afterwards find no handler.
  if (aOp == nxn_Destroying && aSender && aSender == btCommandHandler) {
    SetActive(false);
    btCommandHandler = nullptr;
  }
  TnxStateComponent::DependentNotify(aSender, aOp, aData);
}

bool TnxBaseTransport::IsDependentOn(TnxStateComponent* aOther) const {
  // Reports the command handler as a dependency in addition to whatever the base class tracks.
  return (aOther && aOther == btCommandHandler) || TnxStateComponent::IsDependentOn(aOther);
}

void TnxBaseTransport::Loaded() {
  // A component that finished loading below nxsStopped gets its support state re-evaluated here,
  // because SetMode skips that reset while loading.
  if (State() < nxsStopped) ResetSupportState();
  TnxStateComponent::Loaded();
}

// ---- properties ----

void TnxBaseTransport::SetMode(TnxTransportMode aValue) {
  // Returning on an equal value before CheckInactive means setting the current mode on an active
  // transport does not raise.
  if (aValue == btMode) return;
  CheckInactive();
  btMode = aValue;
  // The mode affects support; while loading, Loaded performs this reset instead.
  if (!IsLoading()) ResetSupportState();
}

void TnxBaseTransport::SetRespondToBroadcasts(bool aValue) {
  if (aValue == btRespondToBroadcasts) return;
  CheckInactive();
  btRespondToBroadcasts = aValue;
}

void TnxBaseTransport::SetCommandHandler(TnxBaseCommandHandler* aValue) {
  if (aValue == btCommandHandler) return;
  CheckInactive();
  // The old handler is unlinked before the new one is linked, so the transport never depends on
  // two handlers; a null value only unlinks.
  if (btCommandHandler) UnlinkDependent(this, btCommandHandler);
  btCommandHandler = aValue;
  if (btCommandHandler) LinkDependent(this, btCommandHandler);
}

void TnxBaseTransport::SetServerNameRuntime(const std::u16string& aValue) {
  // Comparing the normalized form means two spellings that normalize alike count as no change and
  // skip the inactive check.
  const std::u16string name = btNormalizeServerName(aValue);
  if (name == btServerNameRuntime) return;
  // Only the current mode's name is in use, so the run-time name may be changed on an active
  // component while designing.
  if (!IsDesigning()) CheckInactive();
  btServerNameRuntime = name;
}

void TnxBaseTransport::SetServerNameDesigntime(const std::u16string& aValue) {
  const std::u16string name = btNormalizeServerName(aValue);
  if (name == btServerNameDesigntime) return;
  if (IsDesigning()) CheckInactive();
  btServerNameDesigntime = name;
}

std::u16string TnxBaseTransport::ServerName() const {
  // For example, in listen mode with both names empty and a handler attached, the handler's
  // bchGetServerName is returned; in send mode an empty name stays empty.
  std::u16string name = IsDesigning() ? btServerNameDesigntime : btServerNameRuntime;
  if (name.empty() && btMode == nxtmListen && btCommandHandler)
    name = btCommandHandler->bchGetServerName();
  return name;
}

void TnxBaseTransport::SetServerName(const std::u16string& aValue) {
  if (IsDesigning())
    SetServerNameDesigntime(aValue);
  else
    SetServerNameRuntime(aValue);
}

void TnxBaseTransport::btStoreServerName(const std::u16string& aName) {
  // During initialisation the transport is still inactive: no check needed.
  (IsDesigning() ? btServerNameDesigntime : btServerNameRuntime) = btNormalizeServerName(aName);
}

void TnxBaseTransport::SetMaxBytesPerSecond(uint32_t aValue) {
  // Taking the lock orders this write with btThrottleWait, which reads both limits while holding
  // the same lock.
  std::lock_guard<std::mutex> guard(btStatsPadLock);
  btMaxBytesPerSecond.store(aValue, std::memory_order_relaxed);
}

void TnxBaseTransport::SetPingTime(uint32_t aValue) {
  std::lock_guard<std::mutex> guard(btStatsPadLock);
  btPingTime.store(aValue, std::memory_order_relaxed);
}

platform::TGUID TnxBaseTransport::ServerGUID() const {
  // The dependents list's lock keeps the handler from being unlinked (and
  // freed) while it is asked.
  DependentsGuard guard(Dependents());
  return btCommandHandler ? btCommandHandler->GetServerGUID() : platform::TGUID{};
}

void TnxBaseTransport::ClearStats() {
  btCounters.Clear();
}

// ---- settings ----

void TnxBaseTransport::GetConfigSettings(TnxBaseSettings& aSettings) {
  TnxStateComponent::GetConfigSettings(aSettings);
  aSettings.AddSetting(std::make_unique<TnxBaseSetting>(u"RespondToBroadCasts", nxstBoolean,
                                                     platform::TnxVariant::FromString(u"false"),
                                                     u"RespondToBroadCasts"));
}

void TnxBaseTransport::LoadConfig(TnxBaseComponentConfiguration& aConfig) {
  TnxStateComponent::LoadConfig(aConfig);
  // The current value is passed as the default, so a missing key leaves the flag unchanged; an
  // empty variant is ignored as well.
  const platform::TnxVariant value =
      aConfig.GetValue(u"RespondToBroadcasts", platform::TnxVariant::FromBoolean(btRespondToBroadcasts));
  if (!value.IsEmpty()) SetRespondToBroadcasts(value.AsBoolean());
}

void TnxBaseTransport::SaveConfig(TnxBaseComponentConfiguration& aConfig) {
  TnxStateComponent::SaveConfig(aConfig);
  aConfig.SetValue(u"RespondToBroadcasts", platform::TnxVariant::FromBoolean(btRespondToBroadcasts));
}

void TnxBaseTransport::SaveSettingsToStream(TnxWriter& aWriter) {
  TnxStateComponent::SaveSettingsToStream(aWriter);
  // The version marker 1 precedes the flag; LoadSettingsFromStream rejects any other value before
  // reading the boolean.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(btRespondToBroadcasts);
}

void TnxBaseTransport::LoadSettingsFromStream(TnxReader& aReader) {
  TnxStateComponent::LoadSettingsFromStream(aReader);
  if (aReader.ReadInteger() != 1) RaiseError(nxeIncompatibleStream);
  SetRespondToBroadcasts(aReader.ReadBoolean());
}

// ---- class-level ----

TnxBaseTransport* TnxBaseTransport::CurrentTransport() noexcept { return tCurrentTransport; }

void TnxBaseTransport::Reply(TnxMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                             int32_t aReplyDataLen) {
  // Only a thread that is inside btProcessMessage, or has otherwise called btSetCurrentTransport,
  // has a pointer here; btSendReply, which subclasses override, does the sending.
  TnxBaseTransport* transport = tCurrentTransport;
  if (!transport)
    throw EnxTransportException(kNoComponent,
                                u"No transport is serving a request on this thread");
  transport->btSendReply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

platform::TInterfacePtr<InxSessionCallback> TnxBaseTransport::GetSessionCallback() {
  TnxBaseTransport* transport = tCurrentTransport;
  return transport ? transport->btGetSessionCallback() : nullptr;
}

// ---- operations ----

void TnxBaseTransport::btCheckServerName() {
  if (ServerName().empty()) RaiseError(u"A server name must be specified for the transport");
}

// The base version only checks that the transport is started.
void TnxBaseTransport::btSendReply(TnxMsgID, uint32_t, const void*, int32_t) { CheckStarted(); }

void TnxBaseTransport::btSetCurrentTransport() { tCurrentTransport = this; }

uint32_t TnxBaseTransport::btAddSession(const std::u16string& aUserName,
                                        const std::u16string& aPassword,
                                        const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                        int32_t aClientVersion, TnxSessionID& aSessionID,
                                        int32_t& aServerVersion) {
  // Receivers are tried in order: OnAddSession first (it is not given aRemoteAddress), then the
  // command handler.
  if (OnAddSession)
    return OnAddSession(this, aUserName, aPassword, aTimeOut, aClientVersion, aSessionID,
                        aServerVersion);
  if (btCommandHandler)
    return btCommandHandler->bchAddSession(this, aUserName, aPassword, aRemoteAddress, aTimeOut,
                                           aClientVersion, aSessionID, aServerVersion);
  // Reached only when neither OnAddSession nor a command handler is set.
  RaiseError(nxeCapabilityNotSupported,
             u"btAddSession requires an OnAddSession handler or an attached CommandHandler");
}

uint32_t TnxBaseTransport::btRemoveSession(TnxSessionID aSessionID) {
  if (OnRemoveSession) return OnRemoveSession(this, aSessionID);
  if (btCommandHandler) return btCommandHandler->bchRemoveSession(this, aSessionID);
  RaiseError(nxeCapabilityNotSupported,
             u"btRemoveSession requires an OnRemoveSession handler or an attached CommandHandler");
}

void TnxBaseTransport::btSessionFailed(TnxSessionID aSessionID) {
  // Without a command handler the failure is not reported anywhere.
  if (btCommandHandler) btCommandHandler->bchSessionFailed(this, aSessionID);
}

void TnxBaseTransport::btProcessMessage(const TnxDataMessage& aMessage) {
  // Set before dispatch so the receiver can call Reply and GetSessionCallback on this thread.
  btSetCurrentTransport();
  // Counted before dispatch, so a request dropped for lack of a receiver still raises MsgCount.
  btMsgCount.fetch_add(1);
  // Loaded once so the hook that is tested is the same one that is called, even if it is replaced
  // concurrently.
  const TnxChannelRequestHook hook = nxChannelRequestHook();
  // Channel requests go to the hook only when one is installed; otherwise they fall through to the
  // command handler like any other message.
  if (aMessage.dmMsg == nxChannelRequestMsgID && hook)
    hook(aMessage);
  else if (btCommandHandler)
    btCommandHandler->bchHandleMessage(aMessage);
}

bool TnxBaseTransport::Sleep(uint32_t) { return false; }

void TnxBaseTransport::GetBoundAddresses(platform::TStringList&) {}

// ---- statistics, throttling, logging ----

void TnxBaseTransport::btUpdateStats(int64_t aMessagesSent, int64_t aMessagesReceived,
                                     int64_t aActualSent, int64_t aActualReceived,
                                     int64_t aUncompressedSent, int64_t aUncompressedReceived,
                                     int64_t aCompressTime, int64_t aUncompressTime) {
  // For example, an uncompressed send with aActualSent 120 and aUncompressedSent 0 records 120
  // uncompressed bytes, so uncompressed equals actual.
  if (aUncompressedSent == 0) aUncompressedSent = aActualSent;
  if (aUncompressedReceived == 0) aUncompressedReceived = aActualReceived;
  TnxTrafficTotals delta{};
  delta[tcActualBytesSent] = aActualSent;
  delta[tcActualBytesReceived] = aActualReceived;
  delta[tcMessagesSent] = aMessagesSent;
  delta[tcMessagesReceived] = aMessagesReceived;
  delta[tcUncompressedBytesSent] = aUncompressedSent;
  delta[tcUncompressedBytesReceived] = aUncompressedReceived;
  delta[tcCompressTime] = aCompressTime;
  delta[tcUncompressTime] = aUncompressTime;
  // All eight values are added as one delta to btCounters, which takes no lock.
  btCounters.Add(delta);
}

uint64_t TnxBaseTransport::btThrottleWait(TDirection aDirection, uint64_t aBytes) {
  // These references only pick the direction's state; they are read and written only after the
  // lock below is taken.
  uint64_t& thisSecond = aDirection == TDirection::dSend ? btSentThisSecond : btReceivedThisSecond;
  uint64_t& last = aDirection == TDirection::dSend ? btLastSent : btLastReceived;
  std::lock_guard<std::mutex> guard(btStatsPadLock);
  const uint64_t limit = btMaxBytesPerSecond.load(std::memory_order_relaxed);
  // A limit of 0 disables throttling entirely, including the half-ping minimum below.
  if (limit == 0) return 0;
  const uint64_t now = nxTransportTickCount();
  uint64_t wait = 0;
  // Same second when both tick counts share the whole-second number: last 5300 and now 5900 match,
  // while now 6100 starts a new second.
  if (last / 1000 == now / 1000) {
    thisSecond += aBytes;
    // Once the second's budget is spent, wait for the end of the second.
    // The original waited (now mod 1000): nearly a whole extra second when
    // the budget ran out late in a second, nearly nothing when early.
    if (thisSecond > limit) wait = 1000 - now % 1000;
    // Worked example: limit 1000, thisSecond 3500, now 5400 gives wait 1000 - 400 = 600, seconds
    // 3, plus 2000, so 2600 ms.
    const uint64_t seconds = thisSecond / limit;
    if (seconds > 1) wait += seconds * 1000 - 1000;
  } else {
    // A new second restarts the count at 0; this message's bytes are not added to it.
    thisSecond = 0;
  }
  const uint64_t halfPing = btPingTime.load(std::memory_order_relaxed) / 2;
  // Half the ping time is the least wait of any throttled message: PingTime 80 gives at least 40
  // ms, even within budget.
  if (wait < halfPing) wait = halfPing;
  // Updated on every call, so the next call compares its second against this one.
  last = now;
  return wait;
}

bool TnxBaseTransport::btLogging(TnxTransportLogOption aOption) const {
  // Logging needs all three: the option's bit set, the event log enabled and an event log present.
  return (btEventLogOptions & aOption) && GetEventLogEnabled() && EventLog();
}

void TnxBaseTransport::Write(TnxBaseConnection*, TnxTransportID aTransportID,
                             TnxSessionID aSessionID, TnxThreadPriority aThreadPriority,
                             TnxMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                             uint8_t aCompressType, uint32_t aUncompressedSize,
                             const void*, uint32_t aBufferSize) {
  // A sent message counts as 1 message of aBufferSize actual bytes; an aUncompressedSize of 0 is
  // taken as aBufferSize by btUpdateStats.
  if (KeepStats()) btUpdateStats(1, 0, aBufferSize, 0, aUncompressedSize, 0, 0, 0);
  // Outgoing messages are requests in send mode and replies in listen mode, so the log option
  // follows the mode.
  if (btLogging(btMode == nxtmSend ? nxtpLogRequests : nxtpLogReplies))
    btLogWrite(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
               aCompressType, aUncompressedSize, aBufferSize);
  // This read of the limit without the lock only skips throttling; btThrottleWait reads it again
  // under the lock.
  if (MaxBytesPerSecond() != 0) {
    const uint64_t wait = btThrottleWait(TDirection::dSend, aBufferSize);
    // The send wait goes through the virtual Sleep, whose base version returns at once.
    if (wait) Sleep(static_cast<uint32_t>(wait));
  }
}

void TnxBaseTransport::btDoCallBack(TnxReplyCallback aReplyCallback, TnxMsgID aMsgID,
                                    uint32_t aErrorCode, const void* aReplyData,
                                    int32_t aReplyDataLen, void* aReplyCookie,
                                    int32_t aReplyCompressedSize) {
  if (KeepStats()) {
    // Sizes include the header: a 500-byte reply that arrived compressed to 200 counts 200 +
    // nxHeaderSize actual and 500 + nxHeaderSize uncompressed bytes.
    const int64_t actual = (aReplyCompressedSize != 0 ? aReplyCompressedSize : aReplyDataLen) +
                           int64_t{nxHeaderSize};
    btUpdateStats(0, 1, 0, actual, 0, int64_t{aReplyDataLen} + nxHeaderSize, 0, 0);
  }
  // The opposite of Write: in send mode an incoming callback carries a reply, in listen mode a
  // request.
  if (btLogging(btMode == nxtmSend ? nxtpLogReplies : nxtpLogRequests))
    btLogCallBack(aMsgID, aErrorCode, aReplyDataLen, aReplyCompressedSize);
  // The callback runs before throttling, so the receiver gets the data first and only the caller's
  // return is delayed.
  aReplyCallback(aMsgID, aErrorCode, aReplyData, aReplyDataLen, aReplyCookie);
  if (MaxBytesPerSecond() != 0) {
    const uint64_t wait =
        btThrottleWait(TDirection::dReceive, aReplyDataLen > 0 ? uint64_t(aReplyDataLen) : 0);
    if (wait) nxTransportSleep(static_cast<uint32_t>(wait));
  }
}

void TnxBaseTransport::btLogWrite(TnxTransportID aTransportID, TnxSessionID aSessionID,
                                  TnxThreadPriority aThreadPriority, TnxMsgID aMsgID,
                                  uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                                  uint32_t aUncompressedSize, uint32_t aBufferSize) {
  using platform::Format;
  // Each field becomes its own line; the ids are shown in hex, and the message number and error
  // code in both decimal and hex.
  const TnxLogLines lines = {
      Format(btMode == nxtmSend ? u"SendRequest [%s: %s]" : u"SendReply [%s: %s]",
             {Name(), nxTransportModeName(btMode)}),
      Format(u"  aTransportID:       [%x]", {aTransportID}),
      Format(u"  aSessionID:         [%x]", {aSessionID}),
      Format(u"  aThreadPriority:    [%d]", {int32_t{aThreadPriority}}),
      Format(u"  aMsgID:             [%d/%x]", {aMsgID, aMsgID}),
      Format(u"  aMsgType:           [%d]", {uint32_t{aMsgType}}),
      Format(u"  aErrorCode:         [%d/%x]", {aErrorCode, aErrorCode}),
      Format(u"  aCompressType:      [%d]", {uint32_t{aCompressType}}),
      Format(u"  aUncompressedSize:  [%d]", {aUncompressedSize}),
      Format(u"  aBufferSize:        [%d]", {aBufferSize}),
  };
  // Written at debug level under the category that btLogCategory returns, which subclasses may
  // override.
  lcLogs(lines, 0, lpDebug, btLogCategory(), 0, kBaseTransportLogOwnTimeBias);
}

void TnxBaseTransport::btLogCallBack(TnxMsgID aMsgID, uint32_t aErrorCode, int32_t aReplyDataLen,
                                     int32_t aReplyCompressedSize) {
  using platform::Format;
  const TnxLogLines lines = {
      Format(btMode == nxtmSend ? u"RecieveReply [%s: %s]" : u"RecieveRequest [%s: %s]",
             {Name(), nxTransportModeName(btMode)}),
      Format(u"  aMsgID:               [%d/%x]", {aMsgID, aMsgID}),
      Format(u"  aErrorCode:           [%d/%x]", {aErrorCode, aErrorCode}),
      Format(u"  aReplyDataLen:        [%d]", {aReplyDataLen}),
      Format(u"  aReplyCompressedSize: [%d]", {aReplyCompressedSize}),
  };
  lcLogs(lines, 0, lpDebug, btLogCategory(), 0, kBaseTransportLogOwnTimeBias);
}

// ---- server names ----

void TnxBaseTransport::GetServerNames(platform::TStringList& aList, uint32_t aTimeOut) {
  // An unsupported transport reports an empty list instead of scanning.
  if (!Supported()) {
    aList.Clear();
    return;
  }
  // A longer request is cut to the maximum: 30000 becomes 10000.
  if (aTimeOut > nxMaxServerNamesTimeout) aTimeOut = nxMaxServerNamesTimeout;
  const platform::TInterfacePtr<TnxGetServerNamesHandler> handler(nxCreate<TnxGetServerNamesHandler>(this));
  handler->Run(aList, aTimeOut);
}

std::u16string TnxBaseTransport::btChooseServer() {
  platform::TStringList names;
  // Sorting makes names[0] the first name in sorted order, which is the fallback choice below.
  names.SetSorted(true);
  if (OnFindServers) OnFindServers(this, true);
  // The catch makes OnFindServers(false) follow OnFindServers(true) even when the scan raises, and
  // then rethrows.
  try {
    GetServerNames(names, btTimeout);
  } catch (...) {
    if (OnFindServers) OnFindServers(this, false);
    throw;
  }
  if (OnFindServers) OnFindServers(this, false);
  if (names.Count() == 0) return {};
  // A single answer needs no choice.
  if (names.Count() == 1) return names[0];
  std::u16string chosen;
  bool result = false;
  if (OnChooseServer) {
    OnChooseServer(this, names, chosen, result);
  } else if (nxIsMainThread() && nxPlatformServerPickDialog) {
    std::vector<std::u16string> list;
    for (int i = 0; i < names.Count(); ++i) list.push_back(names[i]);
    result = nxPlatformServerPickDialog(list, chosen);
  }
  // An unanswered or declined choice falls back to the first name.
  return result ? chosen : names[0];
}

void TnxBaseTransport::DoInitialize() {
  TnxStateComponent::DoInitialize();
  // Support is checked after the base initialisation and before any name lookup.
  if (!Supported()) RaiseError(nxeCapabilityNotSupported);
  if (ServerName().empty()) {
    if (btMode == nxtmListen) {
      // The dependents list stays locked while it is walked; only the first component with class
      // name "TnxServerEngine" is tried, and the loop stops there even if it lacks
      // InxServerEngineName.
      DependentsGuard guard(Dependents());
      TnxWriteableList& linked = guard.Entered();
      for (int32_t i = 0; i < linked.Count(); ++i) {
        auto* component = static_cast<TnxComponent*>(linked[i]);
        if (component->ClassName() != u"TnxServerEngine") continue;
        if (auto* engine = dynamic_cast<const InxServerEngineName*>(component))
          btStoreServerName(engine->ServerEngineName());
        break;
      }
    } else {
      std::u16string name;
      // The name from btChooseServer, which may be empty, is stored through btStoreServerName
      // without an inactive check.
      nxPlatformSynchronize([&] { name = btChooseServer(); });
      btStoreServerName(name);
    }
  }
  // Checked again after completion: listen mode raises nxeNoServerName, send mode raises
  // nxeServerNotFound.
  if (ServerName().empty()) {
    if (btMode == nxtmListen)
      RaiseError(nxeNoServerName, u"Servername of the transport is not set");
    RaiseError(nxeServerNotFound, u"Cannot locate or connect to network server.");
  }
}

}  // namespace revurov
