/*
 * Implements the client side of a server transaction context. Start, StartWith, Commit, Rollback
 * and Corrupted each send a stated request whose ID rtcStatedID picks by server version.
 * rtcFinishStated then reads the reply's transaction state into rtcTransInfo and, on success,
 * notifies extenders where asked and steps an optional local cache context toward the server's
 * nesting level. TransactionGetLevel reads the level and state, and TransactionGetInfo answers
 * from rtcTransInfo. One reply stream is reused across these requests, and rtcGuarded turns any
 * exception into a result code.
 */
#include "engine/remote/remote_trans_context.h"

#include <exception>

#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_object_requests.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "transport/heap_block.h"

namespace revurov {

namespace {

// A level needs at least its list's begin and end tags.
constexpr int64_t kMinLevelBytes = 2;

// A transaction counts as plain when it has a start LSN and its state lacks the tsSnapshot bit;
// only such a state moves the cache context.
bool HasPlainTransaction(const TnxTransactionInfo& aInfo) noexcept {
  return aInfo.tiStartLSN != 0 && (aInfo.tiState & (1u << tsSnapshot)) == 0;
}

// The state at aReader's position. The level count comes off the wire: one
// the rest of the reply cannot hold is refused before anything is made.
void ReadState(TnxTransactionInfo& aInfo, TnxMemoryStream& aStream, int64_t aPosition) {
  {
    aStream.SetPosition(aPosition);
    TnxReader peek(aStream);
    const int64_t count = peek.ReadInt64();
    // Example: with 10 bytes left at most 5 levels fit, since each needs 2; a count of 6, or a
    // negative one, throws nxeMessageUnrecognized.
    if (count < 0 || count > peek.BytesLeft() / kMinLevelBytes) throw EnxBaseException(nxeMessageUnrecognized);
  }
  // The peek has moved the stream, so it is rewound and nxReadTransactionInfo reads from the same
  // position.
  aStream.SetPosition(aPosition);
  TnxReader reader(aStream);
  nxReadTransactionInfo(aInfo, reader);
}

}  // namespace

TnxTransactionInfo nxEmptyTransactionInfo() {
  TnxTransactionInfo info;
  info.tiLevel = -1;
  return info;
}

TnxRemoteTransContext::TnxRemoteTransContext(TnxRemoteSession* aSession, uint32_t aTimeout, bool aOwnsID,
                                             TnxTransContextID aTransContextID)
    : TnxAbstractTransContext(aSession, aTimeout),
      rtcSession(*aSession),
      rtcSource(*aSession),
      rtcRemoteThreadPriority(aSession->RemoteThreadPriority()),
      rtcServerVersion(aSession->ServerVersion()),
      rtcOwnsID(aOwnsID),
      rtcTransContextID(aTransContextID) {}

TnxRemoteTransContext::~TnxRemoteTransContext() {
  if (!rtcOwnsID) return;
  uint8_t payload[4];
  platform::StoreU32(payload, rtcTransContextID);
  // The request path does not raise; its result has nobody to go to.
  rtcSession.ProcessRequest(rtcSource.Token(), rtcRemoteThreadPriority, nxnmTransContextClose, Timeout(), payload,
                            4, nullptr, nullptr, nmdByteArray, true, nullptr);
}

void TnxRemoteTransContext::SetTimeout(uint32_t aValue) {
  // An unchanged value sends nothing; the base stores the new timeout first, so the request below
  // travels with it.
  if (aValue == Timeout()) return;
  TnxAbstractTransContext::SetTimeout(aValue);
  // When a timeout batch takes the context, the change goes out with the batch and no single
  // request is sent here.
  if (AddToTimeoutBatch(this)) return;
  uint8_t payload[8];
  platform::StoreU32(payload, rtcTransContextID);
  platform::StoreU32(payload + 4, aValue);
  rtcSession.ProcessRequest(rtcSource.Token(), rtcRemoteThreadPriority, nxnmTransContextSetTimeout, Timeout(),
                            payload, 8, nullptr, nullptr, nmdByteArray, false, nullptr);
}

}  // namespace revurov

// ---- transactions and options ----

namespace revurov {

TnxRemoteRequestTarget TnxRemoteTransContext::rtcTarget() const noexcept {
  // Unlike the task info, the target carries this context's own Timeout() rather than the
  // session's.
  return {&rtcSession, rtcSource.Token(), rtcRemoteThreadPriority, Timeout(), rtcTransContextID};
}

TnxMsgID TnxRemoteTransContext::rtcStatedID(TnxMsgID aOldID) const noexcept {
  // Example: against server 47005 a commit goes as 0x903 + 0x10 = 0x913; against 47004 it stays
  // 0x903.
  return rtcServerVersion > nxTransactionInfoMinServer ? aOldID + nxnmTransContextStatedOffset : aOldID;
}

template <class F>
uint32_t TnxRemoteTransContext::rtcGuarded(F&& aOperation) noexcept {
  try {
    return aOperation();
  } catch (const std::exception& e) {
    return asoConvertException(e);
  } catch (...) {
    return nxeExceptionWithoutCode;
  }
}

TnxMemoryStream& TnxRemoteTransContext::rtcReplyStream() {
  if (!rtcReply) rtcReply = std::make_unique<TnxMemoryStream>(-1);
  return *rtcReply;
}

bool TnxRemoteTransContext::rtcGetCacheTransContext(TnxBaseTransContext*& aCacheTransContext) {
  aCacheTransContext = nullptr;
  if (!rtcCacheTransContext) return false;
  // A missing or dead monitor means the cache context may be gone, so both pointer and monitor are
  // dropped and later calls return false at once.
  if (!rtcCacheTransContextMonitorRef || !rtcCacheTransContextMonitorRef->IsAlive()) {
    rtcCacheTransContext = nullptr;
    rtcCacheTransContextMonitorRef = nullptr;
    return false;
  }
  aCacheTransContext = rtcCacheTransContext;
  return true;
}

uint32_t TnxRemoteTransContext::SetCacheTransContext(TnxBaseTransContext* aCacheTransContext) {
  rtcCacheTransContext = aCacheTransContext;
  // The monitor is taken together with the pointer so a later freeing can be noticed; null clears
  // both.
  rtcCacheTransContextMonitorRef = aCacheTransContext ? aCacheTransContext->GetLifetimeMonitor() : nullptr;
  return 0;
}

void TnxRemoteTransContext::rtcStepCacheContext(TCacheStep aStep, const TnxTransactionInfo& aBefore,
                                                const TnxTransactionInfo& aReceived) {
  TnxBaseTransContext* cache = nullptr;
  if (aStep == TCacheStep::None || !rtcGetCacheTransContext(cache)) return;
  int32_t level = -1;
  if (aStep == TCacheStep::Start) {
    // A start follows only a received plain transaction; the cache's level, or -1 if it cannot
    // say, is raised one start at a time toward aReceived.tiLevel.
    if (!HasPlainTransaction(aReceived)) return;
    if (cache->TransactionGetLevel(level) != 0) level = -1;
    // The level comes from the server: no more steps than its state lists.
    for (size_t steps = aReceived.tiLevels.size(); steps > 0 && level < aReceived.tiLevel; --steps) {
      // Example: cache at 0, server at 2 with three listed levels: two starts bring the cache to 2
      // and the loop stops with one step unused.
      if (cache->TransactionStart(false, false) != 0) break;
      if (cache->TransactionGetLevel(level) != 0) break;
    }
    return;
  }
  // Commit and rollback look at the state from before the request: only a plain transaction there
  // is stepped down, at most once per level it listed.
  if (!HasPlainTransaction(aBefore)) return;
  if (cache->TransactionGetLevel(level) != 0) level = -1;
  for (size_t steps = aBefore.tiLevels.size(); steps > 0 && aReceived.tiLevel < level; --steps) {
    if (aStep == TCacheStep::Commit) {
      // A failed commit falls back to a rollback of the same level; the walk stops only when both
      // fail.
      if (cache->TransactionCommit() != 0 && cache->TransactionRollback() != 0) break;
    } else if (cache->TransactionRollback() != 0) {
      break;
    }
    // A level the cache cannot report becomes -1, which ends the loop for any received level of -1
    // or more.
    if (cache->TransactionGetLevel(level) != 0) level = -1;
  }
}

uint32_t TnxRemoteTransContext::rtcFinishStated(uint32_t aResult, TnxMemoryStream& aReply, TCacheStep aStep,
                                                TnxEngineAction aAction, TnxEngineArgs aArgs, bool aNotify) {
  TnxTransactionInfo received = nxEmptyTransactionInfo();
  try {
    if (aReply.GetSize() > 0) ReadState(received, aReply, 0);
  } catch (...) {
    // A state that cannot be read is no state: none is kept.
    rtcTransInfo = nxEmptyTransactionInfo();
    throw;
  }
  // The cache step compares against rtcTransInfo while it still holds the previous state, so the
  // order with the assignment below matters.
  if (aResult == 0) {
    if (aNotify) NotifyExtenders(aAction, false, aArgs);
    rtcStepCacheContext(aStep, rtcTransInfo, received);
  }
  // The received state replaces the old one whatever the result; an empty reply thus clears it.
  rtcTransInfo = std::move(received);
  return aResult;
}

uint32_t TnxRemoteTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
  return rtcGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aFailSafe, aSnapShot};
    if (const uint32_t veto = NotifyExtenders(eaTransactionStart, true, args)) return veto;
    const uint8_t flags[2] = {static_cast<uint8_t>(aFailSafe), static_cast<uint8_t>(aSnapShot)};
    TnxMemoryStream& reply = rtcReplyStream();
    const uint32_t result =
        nxRemoteRawStreamRequest(rtcTarget(), rtcStatedID(nxnmTransContextStart), reply, flags);
    return rtcFinishStated(result, reply, TCacheStep::Start, eaTransactionStart, args, true);
  });
}

uint32_t TnxRemoteTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                     std::span<TnxAbstractCursor* const> aCursors) {
  return rtcGuarded([&]() -> uint32_t {
    // Only a cursor of this session has an ID the server knows.
    for (TnxAbstractCursor* cursor : aCursors)
      if (!dynamic_cast<TnxRemoteCursor*>(cursor) || cursor->Session() != Session()) return nxeInvalidHandle;
    // The cursor check comes before extenders are asked, so a refused call notifies nobody.
    const TnxEngineArg args[] = {aFailSafe, aSnapShot};
    if (const uint32_t veto = NotifyExtenders(eaTransactionStart, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rtcTarget());
    writer->WriteBoolean(aFailSafe);
    writer->WriteBoolean(aSnapShot);
    writer->WriteInteger(static_cast<int32_t>(aCursors.size()));
    for (TnxAbstractCursor* cursor : aCursors)
      writer->WriteInteger(static_cast<int32_t>(static_cast<TnxRemoteCursor*>(cursor)->CursorID()));
    TnxMemoryStream& reply = rtcReplyStream();
    // The shared stream is emptied and rewound so the reply does not mix with what an earlier call
    // left.
    reply.SetSize(0);
    reply.SetPosition(0);
    TnxMemoryStream* variable = &reply;
    const uint32_t result = writer->RequestIntoStream(rtcStatedID(nxnmTransContextStartWith), variable);
    return rtcFinishStated(result, reply, TCacheStep::Start, eaTransactionStart, args, true);
  });
}

uint32_t TnxRemoteTransContext::TransactionCommit() {
  return rtcGuarded([&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaTransactionCommit, true, {})) return veto;
    TnxMemoryStream& reply = rtcReplyStream();
    const uint32_t result = nxRemoteRawStreamRequest(rtcTarget(), rtcStatedID(nxnmTransContextCommit), reply);
    return rtcFinishStated(result, reply, TCacheStep::Commit, eaTransactionCommit, {}, true);
  });
}

uint32_t TnxRemoteTransContext::TransactionRollback() {
  return rtcGuarded([&]() -> uint32_t {
    // A rollback is not to be refused.
    NotifyExtenders(eaTransactionRollback, true, {});
    TnxMemoryStream& reply = rtcReplyStream();
    const uint32_t result = nxRemoteRawStreamRequest(rtcTarget(), rtcStatedID(nxnmTransContextRollback), reply);
    return rtcFinishStated(result, reply, TCacheStep::Rollback, eaTransactionRollback, {}, true);
  });
}

uint32_t TnxRemoteTransContext::TransactionCorrupted() {
  return rtcGuarded([&]() -> uint32_t {
    TnxMemoryStream& reply = rtcReplyStream();
    const uint32_t result = nxRemoteRawStreamRequest(rtcTarget(), rtcStatedID(nxnmTransContextCorrupted), reply);
    // Corrupted neither notifies extenders nor steps the cache context, but still takes over the
    // reply's state.
    return rtcFinishStated(result, reply, TCacheStep::None, eaTransactionRollback, {}, false);
  });
}

uint32_t TnxRemoteTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  aTransLevel = 0;
  return rtcGuarded([&]() -> uint32_t {
    // Servers of 47004 and below answer with a four-byte level and no state, so the kept state is
    // reset here, also on failure.
    if (rtcServerVersion <= nxTransactionInfoMinServer) {
      std::vector<uint8_t> reply;
      const uint32_t result = nxRemoteRawRequest(rtcTarget(), nxnmTransContextGetLevel, {}, &reply);
      rtcTransInfo = nxEmptyTransactionInfo();
      if (result != 0) return result;
      if (reply.size() < 4) return nxeMessageUnrecognized;
      aTransLevel = static_cast<int32_t>(platform::LoadU32(reply.data()));
      return 0;
    }
    TnxMemoryStream& reply = rtcReplyStream();
    const uint32_t result =
        nxRemoteRawStreamRequest(rtcTarget(), rtcStatedID(nxnmTransContextGetLevel), reply);
    TnxTransactionInfo received = nxEmptyTransactionInfo();
    try {
      if (reply.GetSize() > 0) {
        int32_t level = 0;
        bool stateFollows = false;
        int64_t position = 0;
        {
          reply.SetPosition(0);
          TnxReader reader(reply);
          // The level is there only on success.
          if (result == 0) level = reader.ReadInteger();
          // A flag says whether a state follows; after FlushBuffer the stream position marks where
          // it starts, and ReadState reads from there.
          stateFollows = reader.ReadBoolean();
          reader.FlushBuffer();
          position = reply.Position();
        }
        if (stateFollows) ReadState(received, reply, position);
        // Set only after any following state is read, so a state that fails to read leaves
        // aTransLevel at 0.
        if (result == 0) aTransLevel = level;
      }
    } catch (...) {
      rtcTransInfo = nxEmptyTransactionInfo();
      throw;
    }
    rtcTransInfo = std::move(received);
    return result;
  });
}

uint32_t TnxRemoteTransContext::TransactionGetInfo(TnxTransactionInfo& aTransInfo, bool aAllowCached) {
  aTransInfo = nxEmptyTransactionInfo();
  return rtcGuarded([&]() -> uint32_t {
    if (rtcServerVersion <= nxTransactionInfoMinServer) return nxeIncompatibleVersion;
    uint32_t result = 0;
    if (!aAllowCached) {
      int32_t level = 0;
      // Without aAllowCached the level request refreshes rtcTransInfo first; the level itself is
      // discarded.
      result = TransactionGetLevel(level);
    }
    aTransInfo = rtcTransInfo;
    // No start LSN replaces the result with nxeNoTransaction, even a failure code from the
    // refresh.
    if (aTransInfo.tiStartLSN == 0) result = nxeNoTransaction;
    return result;
  });
}

uint32_t TnxRemoteTransContext::OptionClear(std::u16string_view aName) {
  return rtcGuarded([&] { return nxRemoteOptionClear(rtcTarget(), nxnmTransContextSetTimeout, aName); });
}

uint32_t TnxRemoteTransContext::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
  return rtcGuarded([&] { return nxRemoteOptionSet(rtcTarget(), nxnmTransContextSetTimeout, aName, aValue); });
}

uint32_t TnxRemoteTransContext::OptionGet(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  return rtcGuarded([&] { return nxRemoteOptionGet(rtcTarget(), nxnmTransContextSetTimeout, false, aName, aValue); });
}

uint32_t TnxRemoteTransContext::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  return rtcGuarded([&] { return nxRemoteOptionGet(rtcTarget(), nxnmTransContextSetTimeout, true, aName, aValue); });
}

uint32_t TnxRemoteTransContext::OptionList(platform::TStringList& aList) {
  // The list calls differ only in the flag, false here and true in OptionListEffective; aList is
  // passed on uncleared.
  return rtcGuarded([&] { return nxRemoteOptionList(rtcTarget(), nxnmTransContextSetTimeout, false, aList); });
}

uint32_t TnxRemoteTransContext::OptionListEffective(platform::TStringList& aList) {
  return rtcGuarded([&] { return nxRemoteOptionList(rtcTarget(), nxnmTransContextSetTimeout, true, aList); });
}

}  // namespace revurov
