// The test command handler: its sessions, the dispatch of scripted and default answers, the reply
// layouts and the session, database and transaction-context requests.
#include "support/test_command_handler.h"

#include <algorithm>
#include <chrono>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"

namespace revurov::testing {

// A per-thread flag returned by reference, so a caller can both set and clear it. bchHandleMessage
// sets it for an rkClose script. Because it is thread_local, it marks only the message being
// handled on that thread and never one handled on another thread.
bool& tlsCloseInsteadOfReply() {
  static thread_local bool close = false;
  return close;
}

// Builds an rkFixed script. bchHandleMessage sends its code, data and text exactly as given, once,
// under the request's own ID, because this helper leaves replyID at its default.
TScriptedReply Fixed(uint32_t aCode, std::vector<uint8_t> aData, std::u16string aText) {
  TScriptedReply reply;
  reply.kind = TReplyKind::rkFixed;
  reply.code = aCode;
  reply.data = std::move(aData);
  reply.text = std::move(aText);
  return reply;
}

// Builds a script whose kind reshapes the default answer. otherID is read only for rkOtherID,
// which sends the default answer under that ID instead of the request's.
TScriptedReply Injected(TReplyKind aKind, TnxMsgID aOtherID) {
  TScriptedReply reply;
  reply.kind = aKind;
  reply.otherID = aOtherID;
  return reply;
}

// Replaces any earlier script for the same ID. The script then applies to every later message with
// that ID until Unscript removes it.
void TTestCommandHandler::Script(TnxMsgID aMsgID, TScriptedReply aReply) {
  std::lock_guard<std::mutex> guard(thLock);
  thScript[aMsgID] = std::move(aReply);
}

void TTestCommandHandler::Unscript(TnxMsgID aMsgID) {
  std::lock_guard<std::mutex> guard(thLock);
  thScript.erase(aMsgID);
}

// Returns a copy taken under the lock, so a test can inspect it while handler threads keep
// appending.
std::vector<TReceivedRequest> TTestCommandHandler::Received() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thReceived;
}

// Clears both lists together. Received holds only recorded requests, while Events also holds the
// session-end markers added by bchRemoveSession.
void TTestCommandHandler::ForgetReceived() {
  std::lock_guard<std::mutex> guard(thLock);
  thReceived.clear();
  thEvents.clear();
}

std::vector<TReceivedRequest> TTestCommandHandler::Events() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thEvents;
}

// A session of zero selects every recorded request. The filter runs over the copy from Received,
// so the lock is not held while it loops.
std::vector<TnxMsgID> TTestCommandHandler::ReceivedIDs(TnxSessionID aSession) const {
  std::vector<TnxMsgID> ids;
  for (const auto& r : Received())
    if (aSession == 0 || r.sessionID == aSession) ids.push_back(r.msgID);
  return ids;
}

// A session that never stored an option gives an empty string rather than an error.
std::u16string TTestCommandHandler::SessionOption(TnxSessionID aSession, const std::u16string& aName) const {
  std::lock_guard<std::mutex> guard(thLock);
  auto it = thOptions.find(aSession);
  return it == thOptions.end() ? std::u16string() : it->second.Values(aName);
}

// Wakes every reply waiting in HoldBack. thLateReleased stays true afterwards, so later rkLate
// replies go out without waiting until ResetLate clears it.
void TTestCommandHandler::ReleaseLate() {
  std::lock_guard<std::mutex> guard(thLock);
  thLateReleased = true;
  thLateWake.notify_all();
}

void TTestCommandHandler::ResetLate() { thLateReleased = false; }

// The number of rkLate replies now blocked in HoldBack, so a test can wait until a reply is really
// held before it acts.
int TTestCommandHandler::LateHeld() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thLateHeld;
}

std::set<uint32_t> TTestCommandHandler::OpenCursors() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thCursors;
}

// Gives only the stored keys (alias names or paths), not the handles they were opened under.
std::vector<std::u16string> TTestCommandHandler::OpenDatabases() const {
  std::lock_guard<std::mutex> guard(thLock);
  std::vector<std::u16string> open;
  for (const auto& entry : thDatabases) open.push_back(entry.second);
  return open;
}

// -1 marks a context that has no transaction entry.
int32_t TTestCommandHandler::TransLevel(uint32_t aContext) const {
  std::lock_guard<std::mutex> guard(thLock);
  auto it = thTrans.find(aContext);
  return it == thTrans.end() ? -1 : it->second.level;
}

std::set<uint32_t> TTestCommandHandler::OpenTasks() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thTasks;
}

std::vector<uint32_t> TTestCommandHandler::CancelledTasks() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thCancelled;
}

std::u16string TTestCommandHandler::ObjectOption(TnxMsgID aClassBase, uint32_t aID, const std::u16string& aName) const {
  std::lock_guard<std::mutex> guard(thLock);
  auto it = thObjectOptions.find({aClassBase, aID});
  return it == thObjectOptions.end() ? std::u16string() : it->second.Values(aName);
}

std::vector<uint8_t> TTestCommandHandler::TableStream(const std::u16string& aTable,
                                                      const std::u16string& aStream) const {
  std::lock_guard<std::mutex> guard(thLock);
  auto it = thStreams.find(aTable + u"|" + aStream);
  return it == thStreams.end() ? std::vector<uint8_t>() : it->second;
}

// An aLevelCount of -2 derives the level count from aLevel. For example, aLevel 2 with aStartLSN
// 100 gives levels 0, 1 and 2 with LSNs 100, 101 and 102. The snapshot flag sets only the
// tsSnapshot bit of the state.
std::vector<uint8_t> TTestCommandHandler::TransactionState(int32_t aLevel, bool aSnapShot, int64_t aStartLSN,
                                               int32_t aLevelCount) {
  const int32_t count = aLevelCount == -2 ? aLevel + 1 : aLevelCount;
  TnxTransactionInfo info;
  for (int32_t i = 0; i < count; ++i) {
    TnxTransactionLevelInfo level;
    level.tliStartLSN = aStartLSN + i;
    level.tliLSN = aStartLSN + i;
    level.tliLevel = i;
    info.tiLevels.push_back(level);
  }
  info.tiStartLSN = aStartLSN;
  info.tiLSN = aStartLSN;
  info.tiLevel = aLevel;
  info.tiState = aSnapShot ? TnxTransactionStates(1u << tsSnapshot) : 0;
  return Tagged([&](TnxWriter& w) { WriteTransactionInfo(w, info); });
}

TnxSessionID TTestCommandHandler::LastSession() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thLastSession;
}

std::vector<std::pair<std::u16string, std::u16string>> TTestCommandHandler::Logins() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thLogins;
}

std::set<TnxSessionID> TTestCommandHandler::Sessions() const {
  std::lock_guard<std::mutex> guard(thLock);
  return thSessions;
}

// Every attempt is logged in thLogins before the check, so a test also sees refused logins. The
// user name and password must equal UserName and Password exactly.
uint32_t TTestCommandHandler::bchAddSession(TnxBaseTransport*, const std::u16string& aUserName,
                         const std::u16string& aPassword, const std::u16string&, int32_t,
                         int32_t aClientVersion, TnxSessionID& aSessionID, int32_t& aServerVersion) {
  std::lock_guard<std::mutex> guard(thLock);
  thLogins.emplace_back(aUserName, aPassword);
  if (aUserName != UserName || aPassword != Password) {
    // Where the transport takes a reply's error text from.
    if (!RefusalText.empty()) EnxBaseException::SetLastConvertedException(nxeUnknownUserOrPassword, RefusalText);
    return nxeUnknownUserOrPassword;
  }
  // The candidate ID is one past the last ID granted. thLastSession moves only on success, so a
  // refusal by the backend uses up no ID: after session 3 and one refusal, the next success still
  // gets 4.
  const TnxSessionID id = thLastSession + 1;
  int32_t version = ServerVersion;
  // A backend may refuse with its own code, and it may change the version reported to the client.
  if (thBackend)
    if (const uint32_t refused = thBackend->AddSession(id, aUserName, aPassword, aClientVersion, version))
      return refused;
  aSessionID = thLastSession = id;
  aServerVersion = version;
  thSessions.insert(aSessionID);
  return 0;
}

// The end event is recorded even for an unknown ID and even when Recording is off. An ID that was
// never granted, or was already removed, gives nxeInvalidHandle.
uint32_t TTestCommandHandler::bchRemoveSession(TnxBaseTransport*, TnxSessionID aSessionID) {
  std::lock_guard<std::mutex> guard(thLock);
  thEvents.push_back({kSessionEndEvent, aSessionID, {}});
  if (thBackend) thBackend->RemoveSession(aSessionID);
  return thSessions.erase(aSessionID) ? 0 : nxeInvalidHandle;
}

// The request is copied, recorded and matched to its script under the lock. The answer is then
// built and sent outside the lock, so a held-back reply or a slow backend does not stall other
// handler threads.
void TTestCommandHandler::bchHandleMessage(const TnxDataMessage& aMessage) {
  TScriptedReply script;
  std::function<void(const TnxDataMessage&)> instances;
  const uint8_t* data = aMessage.dmData.get();
  // dmData may be null. Its length is then ignored and the request is empty.
  const std::vector<uint8_t> request(data, data + (data ? aMessage.dmDataLen : 0));
  {
    std::lock_guard<std::mutex> guard(thLock);
    if (Recording) {
      thReceived.push_back({aMessage.dmMsg, aMessage.dmSessionID, request});
      thEvents.push_back(thReceived.back());
    }
    // The script is copied, so a concurrent Script or Unscript cannot change it midway through a
    // reply.
    if (auto it = thScript.find(aMessage.dmMsg); it != thScript.end()) script = it->second;
    if (script.kind == TReplyKind::rkEcho && IsCreateInstance(aMessage.dmMsg)) instances = InstanceServer;
  }
  // A create-instance message under an echo script is handled entirely by InstanceServer, when one
  // is set; nothing further is sent here.
  if (instances) return instances(aMessage);
  switch (script.kind) {
    case TReplyKind::rkEcho:
    case TReplyKind::rkNoListEnd:
    case TReplyKind::rkOtherID:
    case TReplyKind::rkMultiReply:
    case TReplyKind::rkLate: {
      TAnswer answer = DefaultAnswer(aMessage.dmMsg, aMessage.dmSessionID, request);
      // A shared buffer is sent as it is only for rkEcho. Every other kind may edit the bytes, so
      // they are first copied into data.
      if (answer.shared && script.kind != TReplyKind::rkEcho) {
        answer.data.assign(answer.shared->begin(), answer.shared->end());
        answer.shared.reset();
      }
      // A held view is kept only for a plain echo with no parts queued ahead. Otherwise it is
      // copied out, because wrapping it into parts rewrites the bytes.
      if (answer.hold && (script.kind != TReplyKind::rkEcho || !answer.ahead.empty())) {
        answer.data.assign(answer.view.begin(), answer.view.end());
        answer.hold.reset();
      }
      TnxMsgID replyID = aMessage.dmMsg;
      // rkNoListEnd drops only the final byte; an empty answer is sent unchanged.
      if (script.kind == TReplyKind::rkNoListEnd && !answer.data.empty()) answer.data.pop_back();
      if (script.kind == TReplyKind::rkOtherID) replyID = script.otherID;
      // rkMultiReply wraps the answer as a single part that keeps the real code. The outer reply
      // then carries code 0 and the multi-reply ID.
      if (script.kind == TReplyKind::rkMultiReply) {
        answer.data = MultiReplyOf(aMessage.dmMsg, answer.code, answer.data);
        answer.code = 0;
        replyID = nxMultiReplyMsgID;
      }
      // For these four IDs, a successful echo reply also carries each OpenExtraParts entry as a
      // further part with code 0. The list is copied under the lock and used outside it. When the
      // list is empty, the reply stays single.
      if (script.kind == TReplyKind::rkEcho && aMessage.dmMsg >= 0x232 && aMessage.dmMsg <= 0x235 &&
          answer.code == 0) {
        std::vector<std::pair<TnxMsgID, std::vector<uint8_t>>> extra;
        {
          std::lock_guard<std::mutex> guard(thLock);
          extra = OpenExtraParts;
        }
        if (!extra.empty()) {
          answer.data = MultiReplyOf(aMessage.dmMsg, 0, answer.data);
          for (const auto& [id, part] : extra) {
            const std::vector<uint8_t> more = MultiReplyOf(id, 0, part);
            answer.data.insert(answer.data.end(), more.begin(), more.end());
          }
          replyID = nxMultiReplyMsgID;
        }
      }
      // Parts that the answer itself queued in ahead follow the main part, each with its own code.
      // The outer code becomes 0.
      if (!answer.ahead.empty() && script.kind == TReplyKind::rkEcho) {
        answer.data = MultiReplyOf(aMessage.dmMsg, answer.code, answer.data);
        answer.code = 0;
        for (const auto& [id, part] : answer.ahead) {
          const std::vector<uint8_t> more = MultiReplyOf(id, part.code, part.data);
          answer.data.insert(answer.data.end(), more.begin(), more.end());
        }
        replyID = nxMultiReplyMsgID;
      }
      // rkLate blocks this handler thread after the answer is built, until ReleaseLate or the
      // 20-second limit. The reply is still sent afterwards.
      if (script.kind == TReplyKind::rkLate) HoldBack();
      // Sends from whichever buffer still holds the answer: the shared one, the held view, or the
      // plain vector.
      if (answer.shared)
        Send(replyID, answer.code, *answer.shared, {});
      else if (answer.hold)
        Send(replyID, answer.code, answer.view, {});
      else
        Send(replyID, answer.code, answer.data, {});
      break;
    }
    case TReplyKind::rkFixed:
    case TReplyKind::rkReplyTwice:
      // The loop runs twice for rkReplyTwice and once for rkFixed. A nonzero script.replyID
      // overrides the request's ID.
      for (int i = script.kind == TReplyKind::rkReplyTwice ? 2 : 1; i > 0; --i)
        Send(script.replyID ? script.replyID : aMessage.dmMsg, script.code, script.data, script.text);
      break;
    case TReplyKind::rkRaise:
      RaiseError(script.code, script.text);
    case TReplyKind::rkClose:
      tlsCloseInsteadOfReply() = true;
      break;
    // Nothing is sent, and the connection is not marked for closing.
    case TReplyKind::rkNoReply:
      break;
  }
}

// Each part holds the message ID at offset 0, the whole part's length (header plus data) at offset
// 4, the code at offset 8, and the data after the header. For example, 6 data bytes give a stored
// length of nxMultiReplyPartHeaderSize + 6.
std::vector<uint8_t> TTestCommandHandler::MultiReplyOf(TnxMsgID aMsgID, uint32_t aCode,
                                                       const std::vector<uint8_t>& aData) {
  // Sized once: an insert after the header trips GCC's bounds check at -O3.
  std::vector<uint8_t> out(nxMultiReplyPartHeaderSize + aData.size());
  platform::StoreU32(out.data(), aMsgID);
  platform::StoreU32(out.data() + 4, static_cast<uint32_t>(out.size()));
  platform::StoreU32(out.data() + 8, aCode);
  std::copy(aData.begin(), aData.end(), out.begin() + nxMultiReplyPartHeaderSize);
  return out;
}

platform::TGUID TTestCommandHandler::GetServerGUID() const { return kServerGUID; }

std::u16string TTestCommandHandler::bchGetServerName() const { return HandlerServerName; }

// Collects the IDs of every cursor's filters whose key flag equals aKey. The result has no cursor
// grouping.
std::vector<uint32_t> TTestCommandHandler::ServerFilters(bool aKey) const {
  std::lock_guard<std::mutex> lock(thLock);
  std::vector<uint32_t> ids;
  for (const auto& [cursor, filters] : thFilters)
    for (const auto& [id, filter] : filters)
      if (filter.key == aKey) ids.push_back(id);
  return ids;
}

// The IDs that bchHandleMessage hands to InstanceServer under an echo script.
bool TTestCommandHandler::IsCreateInstance(TnxMsgID aMsgID) {
  return aMsgID == 0x161 || aMsgID == 0x261 || aMsgID == 0x961 || aMsgID == 0x3E1 || aMsgID == 0x4E1 ||
         aMsgID == 0x5E1;
}

// For 0x961, any ID from 1 up to the last one issued counts, because all IDs come from the single
// thLastID counter. 0x161 accepts every ID, and unlisted classes accept none.
bool TTestCommandHandler::KnowsObject(TnxMsgID aMsgID, uint32_t aID) const {
  std::lock_guard<std::mutex> lock(thLock);
  switch (aMsgID) {
    case 0x261: return thDatabases.count(aID) != 0;
    case 0x3E1: return thCursors.count(aID) != 0;
    case 0x4E1: return thStatements.count(aID) != 0;
    case 0x5E1: return thTasks.count(aID) != 0;
    case 0x961: return aID != 0 && aID <= thLastID;
    default: return aMsgID == 0x161;
  }
}

// Maps each open statement to its stored timeout.
std::map<uint32_t, uint32_t> TTestCommandHandler::OpenStatements() const {
  std::lock_guard<std::mutex> lock(thLock);
  std::map<uint32_t, uint32_t> open;
  for (const auto& [id, statement] : thStatements) open[id] = statement.timeout;
  return open;
}

// A null pointer detaches the backend. Seed runs while thLock is held, so it must not call any
// member that takes that non-recursive mutex.
void TTestCommandHandler::ServeFrom(TServedBackend* aBackend) {
  std::lock_guard<std::mutex> guard(thLock);
  thBackend = aBackend;
  if (thBackend) thBackend->Seed(*this);
}

std::vector<uint8_t> TTestCommandHandler::U32(uint32_t aValue) {
  std::vector<uint8_t> out(4);
  platform::StoreU32(out.data(), aValue);
  return out;
}

// A tagged list bracket around the strings. An empty vector still yields the begin and end
// markers.
std::vector<uint8_t> TTestCommandHandler::NameList(const std::vector<std::u16string>& aNames) {
  return Tagged([&](TnxWriter& w) {
    w.WriteListBegin();
    for (const auto& name : aNames) w.WriteString(name);
    w.WriteListEnd();
  });
}

// Writes the alias and its path in turn, all inside one list bracket.
std::vector<uint8_t> TTestCommandHandler::AliasList(
    const std::vector<std::pair<std::u16string, std::u16string>>& aAliases) {
  return Tagged([&](TnxWriter& w) {
    w.WriteListBegin();
    for (const auto& [alias, path] : aAliases) {
      w.WriteString(alias);
      w.WriteString(path);
    }
    w.WriteListEnd();
  });
}

// The boolean tells the reader whether a context ID follows. A context of 0 writes false and then
// only the database ID.
std::vector<uint8_t> TTestCommandHandler::DatabaseOpenReply(uint32_t aContext, uint32_t aDatabase) {
  return Tagged([&](TnxWriter& w) {
    w.WriteBoolean(aContext != 0);
    if (aContext != 0) w.WriteInteger(static_cast<int32_t>(aContext));
    w.WriteInteger(static_cast<int32_t>(aDatabase));
  });
}

// Fields are read in wire order. From 0x233 a GUID and a current ID follow; from 0x234 the index
// name, index ID, options and filter timeout also follow. Fields absent in older layouts keep
// their defaults.
auto TTestCommandHandler::ReadCursorOpenRequest(TnxMsgID aMsgID, TnxReader& aReader) -> TCursorOpenRequest {
  TCursorOpenRequest r;
  r.database = static_cast<uint32_t>(aReader.ReadInteger());
  r.table = aReader.ReadString();
  r.password = aReader.ReadString();
  r.openMode = aReader.ReadInteger();
  r.shareMode = aReader.ReadInteger();
  r.timeout = aReader.ReadInteger();
  if (aMsgID >= 0x233) {
    r.guid = aReader.ReadGuid();
    r.currentID = aReader.ReadInteger();
  }
  if (aMsgID >= 0x234) {
    r.indexName = aReader.ReadString();
    r.indexID = aReader.ReadInteger();
    r.openOptions = aReader.ReadInteger();
    r.filterTimeout = aReader.ReadInt64();
  }
  return r;
}

// Mirrors the request's layout versions. The dictionary bytes are appended raw after the tagged
// block, and only when aFollows is true.
std::vector<uint8_t> TTestCommandHandler::CursorOpenReply(TnxMsgID aMsgID, uint32_t aCursor, int32_t aIndexID,
                                                          bool aFollows, int64_t aAutoInc,
                                                          const std::vector<uint8_t>& aDictionary) {
  std::vector<uint8_t> out = Tagged([&](TnxWriter& w) {
    w.WriteInteger(static_cast<int32_t>(aCursor));
    w.WriteInteger(aIndexID);
    if (aMsgID >= 0x233) w.WriteBoolean(aFollows);
    if (aMsgID >= 0x234) w.WriteInteger(aAutoInc);
  });
  if (aFollows) out.insert(out.end(), aDictionary.begin(), aDictionary.end());
  return out;
}

// Six 32-bit values at offsets 0 to 20, then the percentage at 24 and the finished flag at 25, 26
// bytes in all. The error message is not included in this layout.
std::vector<uint8_t> TTestCommandHandler::TaskStatusRaw(const TnxTaskStatus& aStatus) {
  std::vector<uint8_t> out(26);
  const uint32_t values[] = {aStatus.tsStartTime, aStatus.tsSnapshotTime, aStatus.tsTotalRecs,
                             aStatus.tsRecsRead,  aStatus.tsRecsWritten,  aStatus.tsErrorCode};
  for (size_t i = 0; i < 6; ++i) platform::StoreU32(out.data() + 4 * i, values[i]);
  out[24] = aStatus.tsPercentDone;
  out[25] = aStatus.tsFinished;
  return out;
}

// The tagged layout writes the percentage as an integer after the six values, then the finished
// flag and the error message.
std::vector<uint8_t> TTestCommandHandler::TaskStatusTagged(const TnxTaskStatus& aStatus) {
  return Tagged([&](TnxWriter& w) {
    const int64_t values[] = {aStatus.tsStartTime, aStatus.tsSnapshotTime, aStatus.tsTotalRecs, aStatus.tsRecsRead,
                              aStatus.tsRecsWritten, aStatus.tsErrorCode,  aStatus.tsPercentDone};
    for (int64_t v : values) w.WriteInteger(v);
    w.WriteBoolean(aStatus.tsFinished);
    w.WriteString(aStatus.tsErrorMessage);
  });
}

// Writes the level count first, then each level inside its own list bracket, then the overall
// fields without a bracket.
void TTestCommandHandler::WriteTransactionInfo(TnxWriter& w, const TnxTransactionInfo& aInfo) {
  w.WriteInteger(static_cast<int32_t>(aInfo.tiLevels.size()));
  for (const TnxTransactionLevelInfo& level : aInfo.tiLevels) {
    w.WriteListBegin();
    w.WriteDate(level.tliStartTime);
    w.WriteInteger(level.tliStartLSN);
    w.WriteInteger(level.tliLSN);
    w.WriteInteger(level.tliLevel);
    w.WriteInteger(level.tliBlockCount);
    w.WriteInteger(level.tliNestingCount);
    w.WriteInteger(int32_t{level.tliState});
    w.WriteListEnd();
  }
  w.WriteDate(aInfo.tiStartTime);
  w.WriteInteger(aInfo.tiStartLSN);
  w.WriteInteger(aInfo.tiLSN);
  w.WriteInteger(aInfo.tiLevel);
  w.WriteInteger(static_cast<int32_t>(aInfo.tiBlockCount));
  w.WriteInteger(int32_t{aInfo.tiState});
}

// The level is written only on success, so a reader must know the outcome to parse the reply. The
// boolean true always precedes the info.
std::vector<uint8_t> TTestCommandHandler::TransactionLevelReply(bool aSucceeded, int32_t aLevel,
                                                                const TnxTransactionInfo& aInfo) {
  return Tagged([&](TnxWriter& w) {
    if (aSucceeded) w.WriteInteger(aLevel);
    w.WriteBoolean(true);
    WriteTransactionInfo(w, aInfo);
  });
}

// The wait releases thLock while it sleeps, so ReleaseLate can take the lock. thLateHeld counts
// the replies waiting. The 20-second limit ends the hold even if ReleaseLate is never called.
void TTestCommandHandler::HoldBack() {
  std::unique_lock<std::mutex> guard(thLock);
  ++thLateHeld;
  thLateWake.wait_for(guard, std::chrono::seconds(20), [this] { return thLateReleased; });
  --thLateHeld;
}

auto TTestCommandHandler::DefaultAnswer(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest)
    -> TAnswer {
  uint32_t timeoutAfter = 0;
  {
    std::lock_guard<std::mutex> guard(thLock);
    timeoutAfter = FilterTimeoutAfter;
  }
  // A positive FilterTimeoutAfter sends only these three IDs through TimedOutBatch. Every other
  // ID, and a limit of zero, is served normally.
  if (timeoutAfter > 0 && (aMsgID == 0x381 || aMsgID == 0x385 || aMsgID == 0x885))
    return TimedOutBatch(aMsgID, aSession, aRequest, timeoutAfter);
  return ServedAnswer(aMsgID, aSession, aRequest);
}

auto TTestCommandHandler::TimedOutBatch(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest,
                                        uint32_t aAfter) -> TAnswer {
  // The limit goes into the request, so the server walks no further than
  // it sends.
  std::vector<uint8_t> request = aRequest;
  TnxMsgID msgID = aMsgID;
  // A 9-byte 0x381 request gets four zero bytes inserted at offset 8 and is then served as 0x385,
  // so both carry the limit at offset 8. Other sizes are served untouched.
  if (aMsgID == 0x381) {
    if (request.size() != 9) return ServedAnswer(aMsgID, aSession, aRequest);
    const uint8_t noLimit[4] = {};
    request.insert(request.begin() + 8, noLimit, noLimit + 4);
    msgID = 0x385;
  }
  // Requests too short to carry the limit are served as they came.
  if (request.size() < 13) return ServedAnswer(aMsgID, aSession, aRequest);
  const auto asked = static_cast<int32_t>(platform::LoadU32(request.data() + 8));
  // A positive limit at or under aAfter is served as asked. A zero, negative or larger limit is
  // replaced by aAfter: asking for 50 with aAfter 10 sends 10.
  if (asked > 0 && static_cast<uint32_t>(asked) <= aAfter) return ServedAnswer(aMsgID, aSession, aRequest);
  platform::StoreU32(request.data() + 8, aAfter);
  TAnswer answer = ServedAnswer(msgID, aSession, request);
  std::span<const uint8_t> bytes(answer.data);
  if (answer.shared)
    bytes = std::span<const uint8_t>(answer.shared->data(), answer.shared->size());
  else if (answer.hold)
    bytes = answer.view;
  // Failures and replies shorter than 8 bytes are passed through unchanged.
  if (answer.code != 0 || bytes.size() < 8) return answer;
  TAnswer cut(answer.code, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // Only when the first word is 0 and the second equals aAfter does the first word become
  // nxeFilterTimeout. With aAfter 10, a reply starting 0,10 changes, while one starting 0,7 does
  // not.
  if (platform::LoadU32(cut.data.data()) == 0 && platform::LoadU32(cut.data.data() + 4) == aAfter)
    platform::StoreU32(cut.data.data(), nxeFilterTimeout);
  return cut;
}

auto TTestCommandHandler::ServedAnswer(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest)
    -> TAnswer {
  TServedBackend* backend = nullptr;
  {
    std::lock_guard<std::mutex> guard(thLock);
    backend = thBackend;
  }
  // Outside the handler's lock: the backend serves sessions side by side.
  if (backend) return backend->Answer(aMsgID, aSession, aRequest);
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  // From here the whole built-in answer runs under thLock, and so does every helper it calls.
  std::lock_guard<std::mutex> guard(thLock);
  switch (aMsgID) {
    case 0x104:
      // List replies are cached by key. The alias changes below clear thListReplies, so the next
      // list is built afresh.
      return CachedList(u"", [&] { return AliasList(Aliases); });
    case 0x106: {
      std::u16string alias = reader.ReadString();
      std::u16string path = reader.ReadString();
      // A duplicate alias is refused, and the list is left unchanged.
      if (FindAlias(alias) != Aliases.end()) return {nxeInvalidAliasName, {}};
      Aliases.emplace_back(std::move(alias), std::move(path));
      thListReplies.clear();
      return {};
    }
    case 0x107: {
      auto it = FindAlias(reader.ReadString());
      if (it == Aliases.end()) return {nxeUnknownDatabase, {}};
      Aliases.erase(it);
      thListReplies.clear();
      return {};
    }
    case 0x108: {
      auto it = FindAlias(reader.ReadString());
      if (it == Aliases.end()) return {nxeUnknownDatabase, {}};
      it->first = reader.ReadString();
      thListReplies.clear();
      it->second = reader.ReadString();
      return {};
    }
    case 0x109: {
      auto it = FindAlias(reader.ReadString());
      if (it == Aliases.end()) return {nxeUnknownDatabase, {}};
      return {0, Tagged([&](TnxWriter& w) { w.WriteString(it->second); })};
    }
    // With type "Name" the alias must exist, and its stored name becomes the key. Any other type
    // keys by the given string. Both IDs share one counter: after ID 4 with OpenWithContext, the
    // database gets 5 and the context 6.
    case 0x122: {
      const std::u16string type = reader.ReadString();
      const std::u16string alias = reader.ReadString();
      std::u16string key = alias;
      if (type == u"Name") {
        auto it = FindAlias(alias);
        if (it == Aliases.end()) return {nxeUnknownDatabase, {}};
        key = it->first;
      }
      const uint32_t database = ++thLastID;
      thDatabases[database] = key;
      const uint32_t context = OpenWithContext ? ++thLastID : 0;
      return {0, DatabaseOpenReply(context, database)};
    }
    case 0x131:
      return {0, NameList({})};
    case 0x151:
      // Needs at least four request bytes, and answers with a fresh ID from the shared counter.
      if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
      return {0, U32(++thLastID)};
    case 0x180:
      return {0, {0}};
    case 0x1F3:
      // Stores the named option with an empty value.
      thOptions[aSession].SetValues(reader.ReadString(), u"");
      return {};
    case 0x1F4: {
      const std::u16string name = reader.ReadString();
      thOptions[aSession].SetValues(name, reader.ReadString());
      return {};
    }
    case 0x1F5:
    case 0x1F6: {
      const std::u16string value = thOptions[aSession].Values(reader.ReadString());
      return {0, Tagged([&](TnxWriter& w) { w.WriteString(value); })};
    }
    case 0x1F7:
    case 0x1F8: {
      const platform::TStringList& options = thOptions[aSession];
      return {0, Tagged([&](TnxWriter& w) { w.WriteStrings(options); })};
    }
    case 0x223:
    case 0x226: {
      // The first four bytes are the database handle. 0x226 then answers ChangedTables for any
      // known handle, while 0x223 lists that database's Tables entry, which is empty when it has
      // none.
      if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
      auto it = thDatabases.find(platform::LoadU32(aRequest.data()));
      if (it == thDatabases.end()) return {nxeInvalidHandle, {}};
      if (aMsgID == 0x226) return {0, NameList(ChangedTables)};
      auto tables = Tables.find(it->second);
      if (tables == Tables.end()) return {0, NameList({})};
      return CachedList(u"tables:" + it->second, [&] { return NameList(tables->second); });
    }
    case 0x232: case 0x233: case 0x234: case 0x235:
      return CursorOpenAnswer(aMsgID, reader);
    case 0x722: case 0x725:
      return DictionaryAnswer(aMsgID, reader);
    case 0x3C1: {
      // The source cursor's ID is in the first four bytes. The copy gets a fresh ID together with
      // the source's index and state, and the 8-byte reply holds the new ID and then the index ID.
      if (aRequest.size() < 5 || !thCursors.count(platform::LoadU32(aRequest.data()))) return {nxeInvalidHandle, {}};
      const uint32_t id = ++thLastID;
      thCursors.insert(id);
      std::vector<uint8_t> out = U32(id);
      const std::vector<uint8_t> index = U32(static_cast<uint32_t>(thCursorIndex[platform::LoadU32(aRequest.data())]));
      thCursorIndex[id] = thCursorIndex[platform::LoadU32(aRequest.data())];
      thCursorState[id] = thCursorState[platform::LoadU32(aRequest.data())];
      // A duplicate holds no locks of its own yet.
      thCursorState[id].recordLocks.clear();
      thCursorState[id].tableLocks.clear();
      out.insert(out.end(), index.begin(), index.end());
      return {0, out};
    }
    case 0x3FF:
      // The close succeeds even for a short request or an unknown ID. UpdateTableLocks runs only
      // when the cursor had state.
      if (aRequest.size() >= 4) {
        const uint32_t id = platform::LoadU32(aRequest.data());
        thCursors.erase(id);
        // A closed cursor's locks go with it.
        auto state = thCursorState.find(id);
        if (state != thCursorState.end()) {
          state->second.recordLocks.clear();
          state->second.tableLocks.clear();
          UpdateTableLocks(state->second.table);
        }
      }
      return {};
    case 0x901: case 0x902: case 0x903: case 0x904: case 0x905: case 0x906:
    case 0x911: case 0x912: case 0x913: case 0x914: case 0x915: case 0x916:
      return TransactionAnswer(aMsgID, aRequest, reader);
    case 0x2F3: case 0x2F4: case 0x2F5: case 0x2F6: case 0x2F7: case 0x2F8:
    case 0x5F3: case 0x5F4: case 0x5F5: case 0x5F6: case 0x5F7: case 0x5F8:
    case 0x9F3: case 0x9F4: case 0x9F5: case 0x9F6: case 0x9F7: case 0x9F8:
      return ObjectOptionAnswer(aMsgID, reader);
    case 0x211: case 0x215: case 0x21B: case 0x21C: case 0x21D: case 0x21E: case 0x224:
    case 0x251: case 0x253: case 0x271: case 0x272:
    case 0x712: case 0x713: case 0x714: case 0x716: case 0x717: case 0x718: case 0x719: case 0x71A:
    case 0x721:
      return TableAnswer(aMsgID, aRequest, reader);
    case 0x501: case 0x502: case 0x503: case 0x5FF:
      return TaskAnswer(aMsgID, aRequest, reader);
    case 0x301: case 0x302: case 0x303: case 0x305: case 0x306: case 0x307: case 0x805: case 0x806: case 0x807:
    case 0x311: case 0x312: case 0x313: case 0x314: case 0x814: case 0x316: case 0x317: case 0x318: case 0x319:
    case 0x321: case 0x322: case 0x323: case 0x821: case 0x822: case 0x823:
    case 0x373: case 0x374: case 0x375: case 0x376: case 0x377: case 0x378: case 0x379:
    case 0x37A: case 0x37B: case 0x37C: case 0x37E: case 0x818: case 0x874: case 0x87A: case 0x87B: case 0x87C:
      return CursorAnswer(aMsgID, aRequest);
    case 0x331: case 0x332: case 0x333: case 0x334: case 0x335: case 0x336: case 0x337: case 0x338: case 0x834:
    case 0x339: case 0x341: case 0x342: case 0x343: case 0x344: case 0x351: case 0x352:
    case 0x381: case 0x382: case 0x383: case 0x384: case 0x385: case 0x386: case 0x885: case 0x37D: case 0x87D:
      return CursorChangeAnswer(aMsgID, aRequest);
    case 0x891: case 0x892: case 0x893: case 0x894: case 0x895: case 0x896: case 0x897:
    case 0x89A: case 0x89B:
    case 0xA91: case 0xA92: case 0xA93: case 0xA94: case 0xA95: case 0xA96: case 0xA97:
    case 0xA9A: case 0xA9B:
    case 0x39B: case 0x39C: case 0x39D:
      return BlobAnswer(aMsgID, reader);
    case 0x3A2: case 0x3A5: case 0x3A6: case 0x3A7: case 0x3B1: case 0x3B2: case 0x3B3: case 0x3C2:
    case 0x3D1: case 0x3D2: case 0x3D3: case 0x3EA: case 0x3EB: case 0x3F0:
      return CursorTableAnswer(aMsgID, aRequest, reader);
    case 0x3F3: case 0x3F4: case 0x3F5: case 0x3F6: case 0x3F7: case 0x3F8:
      return ObjectOptionAnswer(aMsgID, reader);
    case 0x304: case 0x361: case 0x362: case 0x363: case 0x364: case 0x365: case 0x367: case 0x368:
    case 0x369: case 0x36A: case 0x36B: case 0x36C: case 0x36D:
      return FilterAnswer(aMsgID, aRequest);
    case 0x241: case 0x242: case 0x401: case 0x402: case 0x403: case 0x404: case 0x4F0: case 0x4FF:
      return StatementAnswer(aMsgID, aRequest, reader);
    case 0x4F3: case 0x4F4: case 0x4F5: case 0x4F6: case 0x4F7: case 0x4F8:
      return ObjectOptionAnswer(aMsgID, reader);
    case 0x2FF:
      // Forgets the database handle. The reply succeeds whether or not the handle was known.
      if (aRequest.size() >= 4) thDatabases.erase(platform::LoadU32(aRequest.data()));
      return {};
    // These IDs succeed with no data.
    case 0x111: case 0x112: case 0x141: case 0x142: case 0x143: case 0x171: case 0x172:
    case 0x1F0: case 0x1F1: case 0x1F2: case 0x1F9: case 0x2F0: case 0x9F0: case 0x9FF:
      return {};
    default:
      // Any other ID echoes the request bytes back with code 0.
      return {0, aRequest};
  }
}

}  // namespace revurov::testing
