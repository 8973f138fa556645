/*
 * Carries out a remote database's work on the client: each method checks its arguments locally,
 * writes a request headed by the database ID (or by a statement ID), sends it through the shared
 * session, and turns the reply into out-parameters and a uint32 result code. Exceptions never
 * leave a public method; `asoConvertException`, directly or through `rdGuarded`, turns them into
 * codes. Most table operations notify extenders before the request, where a nonzero answer vetoes
 * it, and again after success. Opening a cursor and fetching a dictionary share an in-memory
 * dictionary cache, a persistent dictionary cache table and an optional cache database.
 * Server-version checks pick which message form is sent.
 */
#include "engine/remote/remote_database.h"

#include <algorithm>
#include <memory>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "engine/name_rules.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_object_requests.h"
#include "engine/remote/remote_statement.h"
#include "engine/remote/remote_task_info.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

// The session's thread priority and server version are copied once here; every version check and
// request in this class reads these copies.
TnxRemoteDatabase::TnxRemoteDatabase(TnxRemoteSession* aSession, uint32_t aTimeout, bool aOwnsCtx,
                                     TnxAbstractTransContext* aTransContext, TnxDatabaseID aDatabaseID)
    : TnxAbstractDatabase(aSession, aTransContext, aTimeout),
      rdSession(*aSession),
      rdSource(*aSession),
      rdRemoteThreadPriority(aSession->RemoteThreadPriority()),
      rdServerVersion(aSession->ServerVersion()),
      rdDatabaseID(aDatabaseID) {
  // The context is adopted only when the caller hands over ownership and a context was actually
  // given.
  if (aOwnsCtx && aTransContext) AdoptTransContext();
}

TnxRemoteDatabase::~TnxRemoteDatabase() {
  // The close payload is the four-byte database ID and nothing else.
  uint8_t payload[4];
  platform::StoreU32(payload, rdDatabaseID);
  // The request path does not raise; its result has nobody to go to.
  rdSession.ProcessRequest(rdSource.Token(), rdRemoteThreadPriority, nxnmDatabaseClose, Timeout(), payload, 4,
                           nullptr, nullptr, nmdByteArray, true, nullptr);
}

void TnxRemoteDatabase::SetTimeout(uint32_t aValue) {
  // An unchanged value costs no round trip.
  if (aValue == Timeout()) return;
  TnxAbstractDatabase::SetTimeout(aValue);
  // The base value is set first, so a batched timeout change is already visible through
  // `Timeout()` even though no request is sent here.
  if (AddToTimeoutBatch(this)) return;
  uint8_t payload[8];
  platform::StoreU32(payload, rdDatabaseID);
  platform::StoreU32(payload + 4, aValue);
  // The payload is the database ID followed by the new value, eight bytes in all; `Timeout()`
  // already returns the new value for this very request.
  rdSession.ProcessRequest(rdSource.Token(), rdRemoteThreadPriority, nxnmDatabaseSetTimeout, Timeout(), payload, 8,
                           nullptr, nullptr, nmdByteArray, false, nullptr);
}

// Shared by `TableGetList` and `GetChangedTables`: the request carries only the database ID, and
// the reply is a string list parsed by the callback into `aNames`, which travels through the
// session as an untyped pointer.
uint32_t TnxRemoteDatabase::rdRequestNameList(TnxMsgID aMsgID, platform::TStringList& aNames) {
  uint8_t payload[4];
  platform::StoreU32(payload, rdDatabaseID);
  // The names are read where the reply lies: no copy of it, no queued
  // message. A reply that breaks off raises out of here.
  const auto view = [](void* aNames, uint32_t aCode, std::span<const uint8_t> aReply) -> uint32_t {
    // A nonzero server code passes straight through and leaves `aNames` untouched.
    if (aCode != 0) return aCode;
    // The cast only satisfies the stream's constructor; the reply bytes are read, not written.
    TnxStaticMemoryStream reply(const_cast<uint8_t*>(aReply.data()), static_cast<int64_t>(aReply.size()));
    TnxReader reader(reply);
    reader.ReadStrings(*static_cast<platform::TStringList*>(aNames));
    return 0;
  };
  return rdSession.ProcessRequestInPlace(rdSource.Token(), rdRemoteThreadPriority, aMsgID, Timeout(), payload, 4,
                                         view, &aNames);
}

// Unlike `GetChangedTables`, this replaces the caller's list: success leaves exactly the server's
// names, and every failure leaves it empty.
uint32_t TnxRemoteDatabase::TableGetList(platform::TStringList& aList) {
  platform::TStringListUpdate update(aList);
  try {
    platform::TStringList names;
    // A nonzero extender answer vetoes the request; it is still returned as this call's result
    // after the list is cleared.
    uint32_t result = NotifyExtenders(eaTableGetList, true, {});
    if (result == 0) result = rdRequestNameList(nxnmDatabaseTableGetList, names);
    // Every way out without the names leaves the list empty.
    aList.Clear();
    if (result != 0) return result;
    aList.AddStrings(names);
    // The after-notification's result is ignored; the names are already in the list.
    NotifyExtenders(eaTableGetList, false, {});
    return 0;
  } catch (const std::exception& e) {
    aList.Clear();
    return asoConvertException(e);
  }
}

// Appends to `aTables` rather than replacing it, and a failure leaves the caller's list exactly as
// it was.
uint32_t TnxRemoteDatabase::GetChangedTables(platform::TStringList& aTables) {
  try {
    // A veto returns before any request is sent.
    if (const uint32_t veto = NotifyExtenders(eaGetChangedTables, true, {})) return veto;
    platform::TStringList names;
    const uint32_t result = rdRequestNameList(nxnmDatabaseGetChangedTables, names);
    if (result != 0) return result;
    // With no changed tables, `aTables` is not touched at all, not even bracketed by an update.
    if (names.Count() > 0) {
      aTables.BeginUpdate();
      aTables.AddStrings(names);
      aTables.EndUpdate();
    }
    NotifyExtenders(eaGetChangedTables, false, {});
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov

namespace revurov {

// Picks the richest open message the server and client features allow, sends it, reads the cursor
// ID, index and dictionary from the reply, and builds the client cursor; `aCursor` stays null on
// every failure.
uint32_t TnxRemoteDatabase::CursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                                       uint32_t aTimeout, std::u16string_view aIndexName, int32_t aIndexID,
                                       bool aAllowSystem, TnxCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout,
                                       const platform::TStringList* aMarkedBlobs) {
  // Cleared first so that every early return leaves no stale cursor behind.
  aCursor = nullptr;
  // An invalid path is rejected before any request and before the try block.
  if (const uint32_t check = nxValidateTablePath(aTableName, true, aAllowSystem)) return check;
  try {
    // Decides both whether a cached dictionary may be offered and how the reply's dictionary is
    // read further down.
    const bool dictionaryCache = nxClientFeatureOn(cfDictionaryCache);
    std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> cached;
    TnxMsgID msgID = nxnmDatabaseCursorOpen;
    // A cached dictionary is looked up only on servers newer than the threshold; finding one
    // switches to the cached form, which names that dictionary to the server.
    if (dictionaryCache && rdServerVersion > nxDictionaryCacheMinServer) {
      cached.reset(rdGetCachedDictionary(aTableName));
      if (cached) msgID = nxnmDatabaseCursorOpenCached;
    }
    // The reduced form is chosen only when something it alone carries is needed: the auto-inc
    // cache, an index by name or ID, or a non-default filter timeout. It replaces the cached form
    // but still carries the cache fields, because the `>=` tests below treat the message IDs as
    // ordered, each form adding fields to the one below it.
    if (nxClientFeatureOn(cfMessageReduction) && rdServerVersion > nxCursorOpenReducedMinServer &&
        (nxClientFeatureOn(cfAutoIncCache) || !aIndexName.empty() || aIndexID != -1 ||
         aFilterTimeout != nxDefaultFilterTimeout))
      msgID = nxnmDatabaseCursorOpenReduced;
    // The first record asked for with the open: the cache names the one it
    // holds there, and the marked blobs come with it.
    TnxRecordCacheInfo firstInfo = nxNullRecordCacheInfo;
    TnxMarkedBlobsByBlobIdx mask;
    TnxBlobNrs held;
    // The cache-aware form needs all four: the reduced form, a cached dictionary, the multipart
    // record option bit, and a cache probe that found a record or marked blobs.
    if (msgID == nxnmDatabaseCursorOpenReduced && cached && (aOpenOptions & (1u << cooRequestMultipartRecordGet)) &&
        rdFirstCachedRecord(*cached, aTableName, aIndexName, aIndexID, aMarkedBlobs, firstInfo, mask, held))
      msgID = nxnmDatabaseCursorOpenCacheAware;

    // Both kept: a new stream reserves its memory from the system each time.
    if (!rdRequest) rdRequest = std::make_unique<TnxMemoryStream>(-1);
    if (!rdReply) rdReply = std::make_unique<TnxMemoryStream>(-1);
    TnxMemoryStream& request = *rdRequest;
    TnxMemoryStream& reply = *rdReply;
    // Both kept streams are emptied and rewound, because they still hold the previous open's
    // bytes.
    request.SetSize(0);
    request.SetPosition(0);
    reply.SetSize(0);
    reply.SetPosition(0);
    {
      TnxWriter writer(request);
      // The database ID heads every form; the fields after it grow with the form.
      writer.WriteInteger(static_cast<int32_t>(rdDatabaseID));
      writer.WriteString(aTableName);
      writer.WriteString(aPassword);
      writer.WriteInteger(static_cast<int32_t>(aOpenMode));
      writer.WriteInteger(static_cast<int32_t>(aShareMode));
      writer.WriteInteger(static_cast<int32_t>(aTimeout));
      if (msgID >= nxnmDatabaseCursorOpenCached) {
        // A reduced open with no cached dictionary still fills the slot, with a default GUID and
        // ID 0.
        writer.WriteGuid(cached ? cached->Guid() : platform::TGUID{});
        writer.WriteInteger(cached ? cached->CurrentID() : 0);
      }
      if (msgID >= nxnmDatabaseCursorOpenReduced) {
        writer.WriteString(aIndexName);
        writer.WriteInteger(aIndexID);
        writer.WriteInteger(static_cast<int32_t>(aOpenOptions));
        writer.WriteInteger(static_cast<int64_t>(aFilterTimeout));
      }
      if (msgID == nxnmDatabaseCursorOpenCacheAware) {
        // The cache-aware form adds the probed first record's identity, the marked-blob mask, and
        // the blob numbers the cache already holds.
        nxWriteRecordCacheInfo(firstInfo, writer);
        nxWriteMarkedBlobs(mask, writer);
        nxWriteBlobNrs(held, writer);
      }
      // Flushed inside the block so the whole request is in `request` before its memory is handed
      // to the session.
      writer.FlushBuffer();
    }

    // The session writes the reply into the stream this pointer names; `sequenceID` receives the
    // reply sequence that a multipart open later reassigns.
    platform::TStream* replyVariable = &reply;
    uint32_t sequenceID = 0;
    const uint32_t result = rdSession.ProcessRequest(rdSource.Token(), rdRemoteThreadPriority, msgID, Timeout(),
                                                     request.Memory(), static_cast<int32_t>(request.GetSize()),
                                                     &replyVariable, nullptr, nmdStream, false, &sequenceID);
    // Nothing exists on the client yet, so a failure here needs no cleanup.
    if (result != 0) return result;

    reply.SetPosition(0);
    TnxCursorID cursorID = 0;
    int32_t indexID = -1;
    // Defaults to true so that forms without the flag always read a dictionary; `autoInc` stays -1
    // unless the reduced form sent one.
    bool dictionaryFollows = true;
    int64_t autoInc = -1;
    {
      // Gives back what it read ahead: the dictionary follows at the position.
      TnxReader reader(reply);
      // The fields are read in the same order the chosen form wrote them.
      cursorID = static_cast<TnxCursorID>(reader.ReadInteger());
      indexID = reader.ReadInteger();
      if (msgID >= nxnmDatabaseCursorOpenCached) dictionaryFollows = reader.ReadBoolean();
      if (msgID >= nxnmDatabaseCursorOpenReduced) autoInc = reader.ReadInt64();
    }

    try {
      std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> received;
      std::unique_ptr<TnxDataDictionary> plain;
      // Without the dictionary cache the cursor gets a private dictionary and owns it through
      // `plain`.
      if (!dictionaryCache) {
        plain = std::make_unique<TnxDataDictionary>();
        plain->ReadFromStream(reply, aTableName);
      } else if (dictionaryFollows) {
        // The position before the dictionary is kept so that exactly its bytes can be written to
        // the persistent cache afterwards.
        const int64_t from = reply.Position();
        auto* dictionary = new TnxRemoteDataDictionary(&rdDictionaryCache, reply, aTableName);
        received.reset(dictionary);
        // The new dictionary is referenced once for the holder here.
        dictionary->_AddRef();
        // The stream's position now sits after the dictionary, so the stored bytes run from `from`
        // up to that position.
        rdStoreCachedDictionary(aTableName, reply, from);
      } else if (!cached) {
        // The server took us for holding a dictionary we do not have.
        throw EnxBaseException(nxeMessageUnrecognized);
      }
      // Prefers a freshly received dictionary, then none when a private one exists, then the
      // cached one the server confirmed by sending no dictionary.
      TnxRemoteDataDictionary* shared = received ? received.get() : (plain ? nullptr : cached.get());
      auto cursor = nxCreateServerObject<TnxRemoteCursor>(this, aTimeout, cursorID, indexID, shared,
                                                          std::move(plain), aTableName, autoInc);
      // For a multipart open, the reply sequence's remaining parts are routed to the new cursor's
      // source instead of the database's.
      if (aOpenOptions & (1u << cooRequestMultipartRecordGet))
        rdSession.SwapSourceForSequence(sequenceID, rdSource.Token(), cursor->Source());
      // Only a cursor with a cache reads marked blobs ahead.
      if (aMarkedBlobs && aMarkedBlobs->Count() > 0) cursor->MarkBlobsForCache(*aMarkedBlobs);
      // The server reads the first record with the open and sends it ahead.
      if (msgID == nxnmDatabaseCursorOpenCacheAware) cursor->FirstRecordSentAhead();
      // Forms below reduced never told the server which index to use, so the switch happens
      // afterwards. For example, a name resolving to 2 while the server opened index 0 causes a
      // switch; a name resolving to -1 does not.
      if (msgID < nxnmDatabaseCursorOpenReduced) {
        if (!aIndexName.empty() || aIndexID != -1) {
          int32_t wanted = aIndexID;
          if (!aIndexName.empty()) wanted = cursor->TableDescriptor()->GetIndexFromName(aIndexName);
          if (wanted >= 0 && wanted != indexID) cursor->SwitchToIndex(aIndexName, aIndexID, porFalse);
        }
      }
      // The newer open told the server already; the cursor keeps it too.
      if (aFilterTimeout != nxDefaultFilterTimeout) {
        // Older forms need a separate request for the filter timeout.
        if (msgID < nxnmDatabaseCursorOpenReduced) cursor->FilterSetTimeout(aFilterTimeout);
        else cursor->FilterTimeoutKnown(aFilterTimeout);
      }
      // Ownership passes to the caller only after every step has succeeded, so a throw anywhere
      // above destroys the half-built cursor.
      aCursor = cursor.release();
      return 0;
    } catch (...) {
      // The server's cursor has no client side: close it.
      uint8_t payload[4];
      platform::StoreU32(payload, cursorID);
      rdSession.ProcessRequest(rdSource.Token(), rdRemoteThreadPriority, nxnmCursorClose, Timeout(), payload, 4,
                               nullptr, nullptr, nmdByteArray, true, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov

// ---- table maintenance, existence, streams, options, path, free space ----

namespace revurov {

namespace {

// The text a name check left goes with its code.
uint32_t CheckIndexName(std::u16string_view aIndexName) {
  // Every rule the name check applies lives in `nxCheckIdentifier`; this only fixes the error code
  // and its options for index names.
  return nxCheckIdentifier(aIndexName, nxeInvalidIndexName, true, true);
}

// Returns the code `nxSetMessage` gives back, with the message naming the missing argument and the
// operation.
uint32_t NotAssigned(std::u16string_view aWhat, std::u16string_view aOperation) {
  return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"%s must be assigned for %s",
                                        {std::u16string(aWhat), std::u16string(aOperation)});
}

}  // namespace

// The request's only extra payload is the statement timeout; the reply's first four bytes are the
// new statement ID.
uint32_t TnxRemoteDatabase::StatementAlloc(TnxAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  try {
    uint8_t extra[4];
    platform::StoreU32(extra, aTimeout);
    std::vector<uint8_t> reply;
    if (uint32_t result = nxRemoteRawRequest(rdTarget(), nxnmDatabaseStatementAlloc, extra, &reply)) return result;
    // A reply too short to hold an ID is reported as unrecognized, so nothing has to be closed.
    if (reply.size() < 4) return nxeMessageUnrecognized;
    const TnxStatementID id = platform::LoadU32(reply.data());
    try {
      aStatement = nxCreateServerObject<TnxRemoteStatement>(this, aTimeout, id).release();
    } catch (...) {
      // The server's statement has no client side: close it.
      const TnxRemoteRequestTarget target{&rdSession, rdSource.Token(), rdRemoteThreadPriority, Timeout(), id};
      nxRemoteRawRequest(target, nxnmStatementClose, {}, nullptr, true);
      throw;
    }
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// A single round trip allocates, prepares, sets parameters, executes and reads parameters back.
// `aPhase` reports how far the server got, and the reply carries one length-prefixed block for
// each phase reached.
uint32_t TnxRemoteDatabase::StatementExecDirect(uint32_t aTimeout, TnxStatementType aStatementType,
                                                std::u16string_view aQueryText, platform::TStream* aPrepareStream,
                                                const TnxSqlParamList& aParams, platform::TStream* aSetParamsStream,
                                                TnxAbstractCursor*& aCursor, TnxOpenMode aOpenMode,
                                                platform::TStream* aExecStream, platform::TStream* aGetParamsStream,
                                                TnxStatementExecDirectPhase& aPhase) {
  aCursor = nullptr;
  aPhase = sedAlloc;
  // Servers older than the threshold get `omReadOnly` in place of `omNone`.
  if (aOpenMode == omNone && rdServerVersion < nxStatementOpenModeNoneMinServer) aOpenMode = omReadOnly;
  // Without parameters there is nothing to read back, so the get-params stream is dropped.
  if (aParams.empty()) aGetParamsStream = nullptr;
  try {
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteInteger(static_cast<int32_t>(aTimeout));
    writer->WriteInteger(static_cast<int32_t>(aStatementType));
    writer->WriteString(aQueryText);
    writer->WriteInteger(static_cast<int32_t>(aParams.size()));
    // The flag is 3 when the caller wants parameter values back and 2 otherwise, and is written
    // only when there are parameters.
    if (!aParams.empty()) writer->WriteInteger(aGetParamsStream ? 3 : 2);
    nxWriteSqlParams(*writer, aParams);
    writer->WriteInteger(static_cast<int32_t>(aOpenMode));
    TnxMemoryStream reply(-1);
    TnxMemoryStream* into = &reply;
    uint32_t result = writer->RequestIntoStream(nxnmDatabaseStatementExecDirect, into);
    // An empty reply keeps the server's error code; with a zero code it becomes
    // `nxeExceptionWithoutCode`, so it never counts as success.
    if (!into || into->GetSize() == 0) return result == 0 ? nxeExceptionWithoutCode : result;
    const auto* bytes = static_cast<const uint8_t*>(into->Memory());
    const size_t size = static_cast<size_t>(into->GetSize());
    // The first byte is the phase reached; every later block is present only for phases at or past
    // its own.
    aPhase = static_cast<TnxStatementExecDirectPhase>(bytes[0]);
    size_t at = 1;
    // Each block: a u32 length, then that many bytes, all of which must have come.
    auto block = [&](platform::TStream* aTarget) -> bool {
      // `at` never passes `size`, so the subtraction cannot wrap. For example, with size 9 and at
      // 1, eight bytes remain; a length of 3 copies the bytes after the length field and leaves at
      // at 8.
      if (size - at < 4) return false;
      const uint32_t len = platform::LoadU32(bytes + at);
      at += 4;
      if (len > size - at) return false;
      // A null target still consumes the block, so the blocks after it stay aligned.
      if (aTarget) {
        if (len) aTarget->Write(bytes + at, len);
        // Each filled stream is rewound so that the caller reads it from the start.
        aTarget->SetPosition(0);
      }
      at += len;
      return true;
    };
    if (aPhase >= sedPrepare && !block(aPrepareStream)) return nxeMessageUnrecognized;
    if (aPhase >= sedSetParams && !block(aSetParamsStream)) return nxeMessageUnrecognized;
    if (aPhase >= sedExec) {
      if (!block(aExecStream)) return nxeMessageUnrecognized;
      // A result-set cursor is read only when the server reported success and the caller gave an
      // exec stream.
      if (result == 0 && aExecStream) {
        result = nxReadResultSetCursor(*aExecStream, this, Timeout(), rdRemoteThreadPriority, aCursor);
        if (result != 0) return result;
      }
    }
    if (aPhase >= sedGetParams && aGetParamsStream) {
      if (!block(aGetParamsStream)) return nxeMessageUnrecognized;
      // The values go into the caller's list only through a statement
      // object; here they are checked against it.
      if (result == 0) {
        // A copy is parsed, so the caller's list is never changed here; on success the stream is
        // rewound for the caller.
        TnxSqlParamList check = aParams;
        result = nxReadSqlParams(*aGetParamsStream, check);
        if (result == 0) aGetParamsStream->SetPosition(0);
      }
    }
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Every `rdTarget` request carries the session, this database's source token, its priority, the
// current timeout and the database ID.
TnxRemoteRequestTarget TnxRemoteDatabase::rdTarget() const noexcept {
  return {&rdSession, rdSource.Token(), rdRemoteThreadPriority, Timeout(), rdDatabaseID};
}

// Wraps each public operation: standard exceptions become their converted codes, and anything else
// becomes `nxeExceptionWithoutCode`.
template <class F>
uint32_t TnxRemoteDatabase::rdGuarded(F&& aOperation) noexcept {
  try {
    return aOperation();
  } catch (const std::exception& e) {
    return asoConvertException(e);
  } catch (...) {
    return nxeExceptionWithoutCode;
  }
}

// Only servers above this threshold, with message reduction on, get the direct table-stream
// requests; the others use the base class's way.
bool TnxRemoteDatabase::rdMessageReductionServer() const noexcept {
  return rdServerVersion > nxSessionTableRequestsMinServer && nxClientFeatureOn(cfMessageReduction);
}

// The reply's first four bytes are the server task ID. The task-info object created for it passes
// to the caller through `aTaskInfo` and gets this database's thread priority only when `aPriority`
// is set.
uint32_t TnxRemoteDatabase::rdTaskRequest(TnxRequestWriter& aWriter, TnxMsgID aMsgID, bool aPriority,
                                          TnxAbstractTaskInfo*& aTaskInfo) {
  uint32_t result = 0;
  TnxReplyReader* reader = aWriter.Request(aMsgID, result);
  if (result != 0) return result;
  TnxMemoryStream& reply = reader->StreamForReading();
  // A reply too short to hold a task ID leaves `aTaskInfo` untouched.
  if (reply.GetSize() < 4) return nxeMessageUnrecognized;
  const TnxTaskID taskID = platform::LoadU32(reply.Memory());
  auto taskInfo = nxCreateServerObject<TnxRemoteTaskInfo>(&rdSession, taskID);
  if (aPriority) taskInfo->SetRemoteThreadPriority(rdRemoteThreadPriority);
  aTaskInfo = taskInfo.release();
  return 0;
}

// Shared by `TableDelete` and `TableEmpty`, which differ only in message and extender action: the
// name is validated, a veto is honoured, the name and password are sent, and the
// after-notification fires only on success.
uint32_t TnxRemoteDatabase::rdNamedRequest(TnxMsgID aMsgID, TnxEngineAction aAction, std::u16string_view aTableName,
                                           std::u16string_view aPassword) {
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(aAction, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    const uint32_t result = writer->RequestNoReply(aMsgID);
    if (result == 0) NotifyExtenders(aAction, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                       TnxDataDictionary* aDictionary, TnxTableScope aTableScope, bool aAllowSystem) {
  return rdGuarded([&]() -> uint32_t {
    // A missing dictionary is reported as an invalid parameter before anything else is checked.
    if (!aDictionary) return NotAssigned(u"aDictionary", u"TableBuild");
    // An invalid dictionary raises before any name is looked at.
    aDictionary->CheckValid(true);
    // The name is validated with the second flag false here, unlike the calls on existing tables.
    if (const uint32_t check = nxValidateTableName(aTableName, false, aAllowSystem)) return check;
    const TnxEngineArg args[] = {aOverWrite, aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    // The order is overwrite flag, scope, password, name, then the dictionary serialized for the
    // recorded server version.
    writer->WriteBoolean(aOverWrite);
    writer->WriteInteger(static_cast<int32_t>(aTableScope));
    writer->WriteString(aPassword);
    writer->WriteString(aTableName);
    aDictionary->WriteToWriter(*writer, static_cast<uint32_t>(rdServerVersion));
    const uint32_t result = writer->RequestNoReply(nxnmDatabaseTableBuild);
    if (result == 0) NotifyExtenders(eaTableBuild, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxIndexDescriptor* aIndexDesc, bool aNewDefault) {
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    if (!aIndexDesc) return NotAssigned(u"aIndexDesc", u"TableAddIndex");
    const TnxEngineArg args[] = {aTableName, aNewDefault};
    if (const uint32_t veto = NotifyExtenders(eaTableAddIndex, true, args)) return veto;
    // The password leads here, the ID follows it.
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget(), false);
    writer->WriteString(aPassword);
    // The new-default flag sits between the password and the database ID.
    writer->WriteBoolean(aNewDefault);
    writer->WriteInteger(static_cast<int32_t>(rdDatabaseID));
    writer->WriteString(aTableName);
    // The index descriptor is serialized in the layout of the recorded server version.
    aIndexDesc->SaveStandalone(*writer, static_cast<uint32_t>(rdServerVersion));
    const uint32_t result = writer->RequestNoReply(nxnmDatabaseTableAddIndex);
    if (result == 0) NotifyExtenders(eaTableAddIndex, false, args);
    return result;
  });
}

// This request neither asks extenders nor notifies them.
uint32_t TnxRemoteDatabase::TableChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                                std::u16string_view aNewPassword) {
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aOldPassword);
    writer->WriteString(aNewPassword);
    return writer->RequestNoReply(nxnmDatabaseTableChangePassword);
  });
}

uint32_t TnxRemoteDatabase::TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TnxAbstractDatabase* aTargetDatabase, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  // A backup target must be a remote database on this same session; any other database is rejected
  // before any request is sent.
  auto* target = dynamic_cast<TnxRemoteDatabase*>(aTargetDatabase);
  if (!target) return nxeInvalidParameter;
  if (&target->rdSession != &rdSession) return nxeDifferentSessions;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName, static_cast<TnxAbstractServerObject*>(target)};
    if (const uint32_t veto = NotifyExtenders(eaTableBackup, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    // The payload names the target by its own database ID, which the server can resolve only
    // within the shared session.
    writer->WriteInteger(static_cast<int32_t>(target->rdDatabaseID));
    // A backup neither sets the task's priority nor notifies extenders after success.
    return rdTaskRequest(*writer, nxnmDatabaseTableBackup, false, aTaskInfo);
  });
}

uint32_t TnxRemoteDatabase::TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                                bool aRaw, bool aForceRecheck, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  // Servers at or below the threshold are refused locally with `nxeIncompatibleVersion` and an
  // added minimum-version line.
  if (rdServerVersion <= nxVerifyChecksumMinServer)
    return EnxBaseException::nxSetMessage(nxeIncompatibleVersion,
                                          nxOriginalMessageTag() + u"\nMinimum required Version: 3.09.00");
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName, aRaw, aForceRecheck};
    if (const uint32_t veto = NotifyExtenders(eaTableVerifyChecksum, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    writer->WriteBoolean(aRaw);
    writer->WriteBoolean(aForceRecheck);
    const uint32_t result = rdTaskRequest(*writer, nxnmDatabaseTableVerifyChecksum, true, aTaskInfo);
    if (result == 0) {
      // The after-notification also passes the new task-info object, which exists only once the
      // request has succeeded.
      const TnxEngineArg after[] = {aTableName, aRaw, aForceRecheck, static_cast<TnxAbstractServerObject*>(aTaskInfo)};
      NotifyExtenders(eaTableVerifyChecksum, false, after);
    }
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableAddField(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TnxFieldDescriptor* aFieldDesc) {
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    if (!aFieldDesc) return NotAssigned(u"aFieldDesc", u"TableAddField");
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTableAddField, true, args)) return veto;
    // The password leads here, the ID follows it.
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget(), false);
    writer->WriteString(aPassword);
    writer->WriteInteger(static_cast<int32_t>(rdDatabaseID));
    writer->WriteString(aTableName);
    // The field descriptor is serialized in the layout of the recorded server version.
    aFieldDesc->SaveStandalone(*writer, static_cast<uint32_t>(rdServerVersion));
    const uint32_t result = writer->RequestNoReply(nxnmDatabaseTableAddField);
    if (result == 0) NotifyExtenders(eaTableAddField, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                                            uint32_t& aValue) {
  // Zero is what the caller sees after any failure.
  aValue = 0;
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget(), false);
    writer->WriteString(aPassword);
    writer->WriteInteger(static_cast<int32_t>(rdDatabaseID));
    writer->WriteString(aTableName);
    uint32_t result = 0;
    TnxReplyReader* reader = writer->Request(nxnmDatabaseTableAutoIncGet, result);
    if (result != 0) return result;
    TnxMemoryStream& reply = reader->StreamForReading();
    // The reply's first four bytes are the value; a shorter reply is reported as unrecognized.
    if (reply.GetSize() < 4) return nxeMessageUnrecognized;
    aValue = platform::LoadU32(reply.Memory());
    return 0;
  });
}

uint32_t TnxRemoteDatabase::GetFreespace(int64_t& aFreeSpace) {
  aFreeSpace = 0;
  return rdGuarded([&]() -> uint32_t {
    std::vector<uint8_t> reply;
    const uint32_t result = nxRemoteRawRequest(rdTarget(), nxnmDatabaseGetFreespace, {}, &reply);
    if (result != 0) return result;
    if (reply.size() < 8) return nxeMessageUnrecognized;
    // The reply's first eight bytes are the free space as an unsigned 64-bit value, reinterpreted
    // as signed.
    aFreeSpace = static_cast<int64_t>(platform::LoadU64(reply.data()));
    return 0;
  });
}

uint32_t TnxRemoteDatabase::GetPath(std::u16string& aPath) {
  aPath.clear();
  return rdGuarded([&]() -> uint32_t {
    std::vector<uint8_t> reply;
    const uint32_t result = nxRemoteRawRequest(rdTarget(), nxnmDatabaseGetPath, {}, &reply);
    if (result != 0) return result;
    // The reply is two-byte code units; an odd trailing byte is dropped. For example, seven bytes
    // yield three characters.
    std::u16string path(reply.size() / 2, u'\0');
    for (size_t i = 0; i < path.size(); ++i) path[i] = static_cast<char16_t>(platform::LoadU16(reply.data() + 2 * i));
    aPath = std::move(path);
    return 0;
  });
}

uint32_t TnxRemoteDatabase::TableStreamRead(std::u16string_view aTableName, std::u16string_view aPassword,
                                            std::u16string_view aStreamName, platform::TStream& aStream) {
  // Servers without the direct request fall back to the base class's way of reading a table
  // stream.
  if (!rdMessageReductionServer())
    return TnxAbstractDatabase::TableStreamRead(aTableName, aPassword, aStreamName, aStream);
  return rdGuarded([&]() -> uint32_t {
    // The stream is emptied up front, so a failed read leaves it empty but still rewound.
    aStream.SetSize(0);
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    writer->WriteString(aStreamName);
    uint32_t result = 0;
    TnxReplyReader* reader = writer->Request(nxnmDatabaseTableStreamRead, result);
    if (result == 0) {
      TnxMemoryStream& bytes = reader->StreamForReading();
      // An empty stream on the server leaves the caller's stream empty.
      if (bytes.GetSize() > 0) aStream.WriteBuffer(bytes.Memory(), bytes.GetSize());
    }
    aStream.SetPosition(0);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableStreamWrite(std::u16string_view aTableName, std::u16string_view aPassword,
                                             std::u16string_view aStreamName, platform::TStream& aStream) {
  if (!rdMessageReductionServer())
    return TnxAbstractDatabase::TableStreamWrite(aTableName, aPassword, aStreamName, aStream);
  return rdGuarded([&]() -> uint32_t {
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    writer->WriteString(aStreamName);
    const int64_t size = aStream.GetSize();
    // The length goes out as a tagged field and is flushed before the raw bytes are copied
    // straight into the request stream, so the two cannot interleave.
    writer->WriteInteger(size);
    writer->FlushBuffer();
    // The caller's stream is copied from its start, wherever its position was.
    aStream.SetPosition(0);
    writer->StreamForWriting().CopyFrom(aStream, size);
    return writer->RequestNoReply(nxnmDatabaseTableStreamWrite);
  });
}

uint32_t TnxRemoteDatabase::TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTablePack, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    // A pack neither sets the task's priority nor notifies extenders after success.
    return rdTaskRequest(*writer, nxnmDatabaseTablePack, false, aTaskInfo);
  });
}

uint32_t TnxRemoteDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                              std::u16string_view aIndexName, int32_t aIndexID,
                                              TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  // Both the path and the index name are checked locally before the extenders are asked.
  if (const uint32_t check = CheckIndexName(aIndexName)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName, aIndexID};
    if (const uint32_t veto = NotifyExtenders(eaTableRebuildIndex, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    writer->WriteString(aIndexName);
    writer->WriteInteger(aIndexID);
    return rdTaskRequest(*writer, nxnmDatabaseTableRebuildIndex, false, aTaskInfo);
  });
}

uint32_t TnxRemoteDatabase::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc,
                                             bool aAllowSystem, TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  // Both descriptors are required and checked before the name.
  if (!aDictionary) return NotAssigned(u"aDictionary", u"TableRestructure");
  if (!aMapperDesc) return NotAssigned(u"aMapperDesc", u"TableRestructure");
  if (const uint32_t check = nxValidateTableName(aTableName, true, aAllowSystem)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTableRestructure, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    // The dictionary and the mapper are written back to back in the recorded server version's
    // layout.
    aDictionary->WriteToWriter(*writer, static_cast<uint32_t>(rdServerVersion));
    aMapperDesc->WriteToWriter(*writer, static_cast<uint32_t>(rdServerVersion));
    return rdTaskRequest(*writer, nxnmDatabaseTableRestructure, true, aTaskInfo);
  });
}

uint32_t TnxRemoteDatabase::TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aIndexName, int32_t aIndexID) {
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  if (const uint32_t check = CheckIndexName(aIndexName)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName, aIndexName, aIndexID};
    if (const uint32_t veto = NotifyExtenders(eaTableDropIndex, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    writer->WriteString(aIndexName);
    writer->WriteInteger(aIndexID);
    const uint32_t result = writer->RequestNoReply(nxnmDatabaseTableDropIndex);
    if (result == 0) NotifyExtenders(eaTableDropIndex, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        std::u16string_view aPassword) {
  if (const uint32_t check = nxValidateTableName(aOldName, true, false)) return check;
  // The old name is validated as an existing table and the new one with the flag that `TableBuild`
  // uses.
  if (const uint32_t check = nxValidateTableName(aNewName, false, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aOldName, aNewName};
    if (const uint32_t veto = NotifyExtenders(eaTableRename, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aOldName);
    writer->WriteString(aNewName);
    writer->WriteString(aPassword);
    const uint32_t result = writer->RequestNoReply(nxnmDatabaseTableRename);
    if (result == 0) NotifyExtenders(eaTableRename, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
  return rdNamedRequest(nxnmDatabaseTableDelete, eaTableDelete, aTableName, aPassword);
}

uint32_t TnxRemoteDatabase::TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
  return rdNamedRequest(nxnmDatabaseTableEmpty, eaTableEmpty, aTableName, aPassword);
}

uint32_t TnxRemoteDatabase::TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                         TnxAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t check = nxValidateTableName(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    const TnxEngineArg args[] = {aTableName};
    if (const uint32_t veto = NotifyExtenders(eaTableRecover, true, args)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    // A recover gives its task this database's priority and notifies extenders after success.
    const uint32_t result = rdTaskRequest(*writer, nxnmDatabaseTableRecover, true, aTaskInfo);
    if (result == 0) NotifyExtenders(eaTableRecover, false, args);
    return result;
  });
}

uint32_t TnxRemoteDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                        bool& aExists, bool aAllowSystem) {
  aExists = false;
  // The remote database answers an empty name itself: no such table.
  if (aTableName.empty()) return 0;
  if (const uint32_t check = nxValidateTablePath(aTableName, false, aAllowSystem)) return check;
  return rdGuarded([&]() -> uint32_t {
    // The before-notification sees `aExists` still false.
    const TnxEngineArg before[] = {aTableName, aExists};
    if (const uint32_t veto = NotifyExtenders(eaTableExists, true, before)) return veto;
    const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(rdTarget());
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    uint32_t result = 0;
    TnxReplyReader* reader = writer->Request(nxnmDatabaseTableExists, result);
    if (result != 0) return result;
    TnxMemoryStream& reply = reader->StreamForReading();
    if (reply.GetSize() < 1) return nxeMessageUnrecognized;
    // Any nonzero first byte means the table exists; a reply with no bytes is unrecognized.
    aExists = static_cast<const uint8_t*>(reply.Memory())[0] != 0;
    const TnxEngineArg after[] = {aTableName, aExists};
    NotifyExtenders(eaTableExists, false, after);
    return 0;
  });
}

uint32_t TnxRemoteDatabase::SetCacheDatabase(TnxAbstractDatabase* aCacheDatabase) {
  // Only a database that reports itself as a cache is accepted; a null one is refused the same
  // way.
  if (!aCacheDatabase || !aCacheDatabase->IsCache())
    return EnxBaseException::nxSetMessage(nxeInvalidHandle, u"Database is not a CacheDatabase");
  rdCacheDatabase = aCacheDatabase;
  // The lifetime monitor lets later calls notice when the cache database has gone, without keeping
  // it alive.
  rdCacheDatabaseMonitor = aCacheDatabase->GetLifetimeMonitor();
  rdDictionaryCacheTable.SetDatabase(aCacheDatabase);
  // The transaction context is linked only when this database has one.
  if (TransContext()) TransContext()->SetCacheTransContext(aCacheDatabase->TransContext());
  return 0;
}

// A dead or missing cache database clears both fields, so later calls stop at the first test.
bool TnxRemoteDatabase::rdCacheDatabaseAlive() {
  if (rdCacheDatabase && rdCacheDatabaseMonitor && rdCacheDatabaseMonitor->IsAlive()) return true;
  rdCacheDatabase = nullptr;
  rdCacheDatabaseMonitor = nullptr;
  return false;
}

// Returns a cursor on this table's copy in the cache database, building the copy when no matching
// one opens; null means no cache is used, and the caller frees any cursor returned.
TnxAbstractCursor* TnxRemoteDatabase::rdOpenCacheTable(const TnxDataDictionary* aDictionary,
                                                       std::u16string_view aTableName) {
  if (!nxClientFeatureOn(cfRecordCache) || !aDictionary || !rdCacheDatabaseAlive()) return nullptr;
  TnxAbstractCursor* cursor = nullptr;
  try {
    std::u16string password;
    // A missing password option means an empty password.
    if (rdCacheDatabase->OptionGetEffective(u"CachePassword", password) != 0) password.clear();
    auto open = [&]() -> bool {
      TnxAbstractCursor* opened = nullptr;
      // The open uses the sequential-access index and a timeout and filter timeout of 500.
      if (rdCacheDatabase->CursorCacheOpen(opened, aTableName, password, omReadWrite, smShared, 500,
                                           nxSequentialAccessIndexName, -1, false, 0, 500) != 0 ||
          !opened)
        return false;
      const TnxDataDictionary* held = opened->_Dictionary();
      // A cache of another version of the table is of no use.
      if (!held || !(held->CacheGuid() == aDictionary->Guid()) || held->CacheCurrentID() != aDictionary->CurrentID() ||
          !opened->IsCache()) {
        opened->Free();
        return false;
      }
      cursor = opened;
      return true;
    };
    // A matching cache table is used as it is; otherwise a new one is built from the dictionary.
    if (open()) return cursor;
    TnxDataDictionary copy;
    copy.Assign(aDictionary);
    copy.MakeCache(true);
    // A dictionary that cannot serve as a cache yields no cache table.
    if (!copy.HasCachingSupport(tcsIsCache)) return nullptr;
    std::u16string engine;
    if (rdCacheDatabase->OptionGetEffective(u"CacheEncryptionEngine", engine) != 0) engine.clear();
    copy.SetEncryptionEngine(engine);
    // Only the part before the first colon names the table to build; with no colon the whole name
    // is used.
    const std::u16string_view table = aTableName.substr(0, aTableName.find(u':'));
    // Overwrite is on, so a stale copy of another dictionary version is replaced.
    if (rdCacheDatabase->TableBuild(true, table, password, &copy, tsPersistent, false) != 0) return nullptr;
    // A second failed open after building yields no cache.
    return open() ? cursor : nullptr;
  } catch (...) {
    // A cursor already opened is freed before the failure is swallowed.
    if (cursor) cursor->Free();
    return nullptr;
  }
}

// Reads the first record the cache holds on the requested index, so the cache-aware open can name
// it together with the marked blobs already held. It returns false when neither a record nor a
// marked blob was found.
bool TnxRemoteDatabase::rdFirstCachedRecord(const TnxDataDictionary& aDictionary, std::u16string_view aTableName,
                                            std::u16string_view aIndexName, int32_t aIndexID,
                                            const platform::TStringList* aMarkedBlobs, TnxRecordCacheInfo& aInfo,
                                            TnxMarkedBlobsByBlobIdx& aMask, TnxBlobNrs& aHeld) noexcept {
  // All outputs are reset first, so a false return never leaves old data in them.
  aInfo = nxNullRecordCacheInfo;
  aMask.clear();
  aHeld.clear();
  TnxAbstractCursor* probe = rdOpenCacheTable(&aDictionary, aTableName);
  if (!probe) return false;
  try {
    const TnxFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
    // The marked blob names become a bit mask over the table's blob fields.
    if (aMarkedBlobs) aMask = nxMarkedBlobsByName(fields, *aMarkedBlobs);
    // The cache table's records are laid out as the table's.
    auto special = [&](bool aHas, int32_t aField, const uint8_t* aRecord) {
      // Yields 0 when the field is absent or null.
      int64_t value = 0;
      bool isNull = true;
      if (aHas) fields.GetRecordField(aField, aRecord, isNull, &value);
      return isNull ? int64_t{0} : value;
    };
    int32_t refNrField = -1, lsnField = -1, insertField = -1;
    const bool hasRefNr = fields.HasRefNrField(refNrField), hasLSN = fields.HasModifyLSNField(lsnField);
    const bool hasInsert = fields.HasInsertLSNField(insertField);
    // The buffer fits the larger of the two record layouts, plus four spare bytes.
    const size_t length = std::max<size_t>(probe->RecordLength(), size_t(std::max(fields.RecordLength(), 0)));
    std::vector<uint8_t> record(length + 4, 0);
    // A record identity exists only when the table has both a ref-number field and a modify-LSN
    // field, the probe switches to the requested index, and a first record is read.
    if (hasRefNr && hasLSN && probe->SwitchToIndex(aIndexName, aIndexID, porFalse) == 0 &&
        probe->RecordGetNext(nxltNoLock, record.data()) == 0)
      aInfo = {special(true, refNrField, record.data()), special(true, lsnField, record.data())};
    // An empty identity is normalized to the null value, which the return test below relies on.
    if (nxRecordCacheInfoIsEmpty(aInfo)) aInfo = nxNullRecordCacheInfo;
    if (!nxRecordCacheInfoIsEmpty(aInfo) && !aMask.empty()) {
      // The marked blobs of that record the cache holds: the server spares them.
      const TnxRecID recID{aInfo.rciRefNr, special(hasInsert, insertField, record.data())};
      int32_t blobIdx = 0;
      for (int32_t f = 0; f < fields.FieldCount(); ++f) {
        if (!fields.FieldDescriptor(f)->IsBlob()) continue;
        // Only blob fields advance `blobIdx`; other fields do not use up mask bits.
        const auto b = static_cast<uint32_t>(blobIdx++);
        // Blob index b is bit b % 32 of mask word b / 32; for example, blob 33 is bit 1 of word 1.
        // Bits beyond the mask count as unmarked.
        if (b / 32 >= aMask.size() || !((uint32_t(aMask[b / 32]) >> (b % 32)) & 1u)) continue;
        TnxBlobNr blobNr = 0;
        bool isNull = true;
        fields.GetRecordField(f, record.data(), isNull, &blobNr);
        uint32_t blobLength = 0;
        // A blob counts as held only when it is non-null, nonzero, and the cache can report its
        // length.
        if (!isNull && blobNr != 0 && probe->BlobGetLength(recID, f, blobNr, blobLength, false, nullptr) == 0)
          aHeld.push_back(blobNr);
      }
    }
  } catch (...) {
    // Any failure during the probe discards everything found, so the plain reduced open is used.
    aInfo = nxNullRecordCacheInfo;
    aMask.clear();
    aHeld.clear();
  }
  try {
    // Freeing the probe cursor is kept from raising out of a noexcept method.
    probe->Free();
  } catch (...) {
  }
  // True also when blobs are marked but no record was found, so a mask alone still selects the
  // cache-aware form.
  return !nxRecordCacheInfoIsEmpty(aInfo) || !aMask.empty();
}

// The in-memory cache is asked first, then the persistent cache table, keyed by table name and
// server version.
TnxRemoteDataDictionary* TnxRemoteDatabase::rdGetCachedDictionary(std::u16string_view aTableName) {
  if (TnxRemoteDataDictionary* held = rdDictionaryCache.Get(aTableName)) return held;
  std::vector<uint8_t> bytes;
  if (!rdDictionaryCacheTable.Load(aTableName, rdServerVersion, bytes)) return nullptr;
  // Bytes from disk are read as a reply's: one that does not read is not
  // cached, and the server is asked.
  try {
    TnxStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    auto* dictionary = new TnxRemoteDataDictionary(&rdDictionaryCache, stream, aTableName);
    // The new dictionary is referenced once for the caller, matching what the in-memory path hands
    // back.
    dictionary->_AddRef();
    return dictionary;
  } catch (...) {
    return nullptr;
  }
}

// Stores the bytes from `aFrom` up to the stream's current position, which is where reading a
// dictionary left it.
void TnxRemoteDatabase::rdStoreCachedDictionary(std::u16string_view aTableName, TnxMemoryStream& aStream,
                                                int64_t aFrom) {
  const int64_t to = aStream.Position();
  // An empty or out-of-range span is silently not stored.
  if (aFrom < 0 || to <= aFrom || to > aStream.GetSize()) return;
  rdDictionaryCacheTable.Store(aTableName, rdServerVersion, static_cast<const uint8_t*>(aStream.Memory()) + aFrom,
                               static_cast<uint32_t>(to - aFrom));
}

bool TnxRemoteDatabase::ExplicitAllowSystem() {
  // With message reduction on, system table access counts as allowed only after the option was
  // explicitly set to "1" through `OptionSet`.
  if (nxClientFeatureOn(cfMessageReduction) && !rdExplicitAllowSystem) return false;
  return TnxAbstractDatabase::ExplicitAllowSystem();
}

uint32_t TnxRemoteDatabase::OptionClear(std::u16string_view aName) {
  return rdGuarded([&] { return nxRemoteOptionClear(rdTarget(), nxnmDatabaseOptionBase, aName); });
}

uint32_t TnxRemoteDatabase::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
  return rdGuarded([&]() -> uint32_t {
    const uint32_t result = nxRemoteOptionSet(rdTarget(), nxnmDatabaseOptionBase, aName, aValue);
    // The option name matches regardless of ASCII case; only the exact value "1" turns the flag
    // on, and any other value turns it off.
    if (result == 0 && platform::AsciiSameText(aName, nxAllowSystemTableAccessOption))
      rdExplicitAllowSystem = aValue == u"1";
    return result;
  });
}

uint32_t TnxRemoteDatabase::OptionGet(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  return rdGuarded([&] { return nxRemoteOptionGet(rdTarget(), nxnmDatabaseOptionBase, false, aName, aValue); });
}

uint32_t TnxRemoteDatabase::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  return rdGuarded([&] { return nxRemoteOptionGet(rdTarget(), nxnmDatabaseOptionBase, true, aName, aValue); });
}

uint32_t TnxRemoteDatabase::OptionList(platform::TStringList& aList) {
  return rdGuarded([&] { return nxRemoteOptionList(rdTarget(), nxnmDatabaseOptionBase, false, aList); });
}

uint32_t TnxRemoteDatabase::OptionListEffective(platform::TStringList& aList) {
  return rdGuarded([&] { return nxRemoteOptionList(rdTarget(), nxnmDatabaseOptionBase, true, aList); });
}

uint32_t TnxRemoteDatabase::TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TnxDataDictionary* aDictionary) {
  if (const uint32_t check = nxValidateTablePath(aTableName, true, false)) return check;
  return rdGuarded([&]() -> uint32_t {
    // A missing dictionary is reported as an invalid parameter inside the guard.
    if (!aDictionary) return NotAssigned(u"aDictionary", u"TableGetDictionary");
    const TnxEngineArg args[] = {aTableName, static_cast<void*>(aDictionary)};
    if (const uint32_t veto = NotifyExtenders(eaTableGetDictionary, true, args)) return veto;

    const bool dictionaryCache = nxClientFeatureOn(cfDictionaryCache);
    std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> cached;
    TnxMsgID msgID = nxnmDatabaseTableGetDictionary;
    // The cached form is offered only on servers above this threshold and when a cached dictionary
    // exists.
    if (dictionaryCache && rdServerVersion > nxTableGetDictionaryCachedMinServer) {
      cached.reset(rdGetCachedDictionary(aTableName));
      if (cached) msgID = nxnmDatabaseTableGetDictionaryCached;
    }
    // A cursor open on the cached version proves it current: the server
    // would change the dictionary only under an exclusive open.
    if (cached && nxClientFeatureOn(cfMessageReduction) && AnyCursor([&](TnxAbstractCursor& aCursor) {
          const TnxDataDictionary* held = aCursor._Dictionary();
          // A cursor matches on base name, current ID and GUID.
          return held && held->BaseName() == aTableName && held->CurrentID() == cached->CurrentID() &&
                 held->Guid() == cached->Guid();
        })) {
      aDictionary->Assign(cached.get());
      return 0;
    }

    // This writer does not add the database ID, so it is written by hand first.
    const std::unique_ptr<TnxRequestWriter> writer = rdSession.CreateRequestDirect();
    writer->WriteInteger(static_cast<int32_t>(rdDatabaseID));
    writer->WriteString(aTableName);
    writer->WriteString(aPassword);
    if (msgID == nxnmDatabaseTableGetDictionaryCached) {
      // The cached form adds a true flag, then the GUID and current ID of the version held.
      writer->WriteBoolean(true);
      writer->WriteGuid(cached->Guid());
      writer->WriteInteger(cached->CurrentID());
    }
    uint32_t result = 0;
    TnxReplyReader* reader = writer->Request(msgID, result);
    // The server's "cache is valid" answer sends no dictionary; the cached copy is used and the
    // code becomes 0.
    if (result == nxDictionaryCacheIsValid && msgID == nxnmDatabaseTableGetDictionaryCached) {
      aDictionary->Assign(cached.get());
      result = 0;
    } else if (result == 0) {
      TnxMemoryStream& reply = reader->StreamForReading();
      // The whole reply is the dictionary, read from its start.
      reply.SetPosition(0);
      if (dictionaryCache) {
        // The new version takes the old one's place in the cache.
        cached.reset();
        std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> received(
            new TnxRemoteDataDictionary(&rdDictionaryCache, reply, aTableName));
        received->_AddRef();
        // Stored from offset 0, since the dictionary spans the reply from its start.
        rdStoreCachedDictionary(aTableName, reply, 0);
        aDictionary->Assign(received.get());
      } else {
        aDictionary->ReadFromStream(reply, aTableName);
      }
    }
    // Any other server code is returned unchanged and skips the after-notification.
    if (result == 0) NotifyExtenders(eaTableGetDictionary, false, args);
    return result;
  });
}

}  // namespace revurov
