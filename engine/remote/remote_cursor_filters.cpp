// Record filters and key filters of the remote cursor. A filter the server
// takes is evaluated there and kept here as a stand-in engine; any other is
// evaluated on the records as they arrive.
#include <cstdint>
#include <memory>

#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_filter_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/format.h"

namespace revurov {

namespace {

// aVar alone, into its hub, or into a new hub with it.
void AddToFilterVar(std::unique_ptr<TnxBaseFilterEngine>& aVar, std::unique_ptr<TnxBaseFilterEngine> aEngine) {
  // An empty slot takes the engine as it is; a slot that already holds a hub gets the engine added
  // to it; a slot with a single engine is replaced by a new hub holding the old engine and the new
  // one. So the slot holds nothing, one engine or one hub.
  if (!aVar) {
    aVar = std::move(aEngine);
  } else if (auto* hub = dynamic_cast<TnxFilterEngineHub*>(aVar.get())) {
    hub->AddFilter(std::move(aEngine));
  } else {
    aVar = std::make_unique<TnxFilterEngineHub>(std::move(aVar), std::move(aEngine));
  }
}

// The raw payload of a plain add: cursor ID, then the descriptor.
uint32_t DescriptorPayload(TnxCursorID aCursorID, const TnxBaseFilterDescriptor& aFilter, int32_t aVersion,
                           TnxMemoryStream& aPayload) {
  // The cursor ID goes first as four bytes through platform::StoreU32, and the descriptor's own
  // bytes follow in the same stream.
  uint8_t id[4];
  platform::StoreU32(id, aCursorID);
  aPayload.Write(id, 4);
  // The descriptor's result is passed straight back, and callers treat 0 as written. The bytes
  // already in aPayload are not removed when it fails.
  return aFilter.WriteToStream(aPayload, aVersion);
}

}  // namespace

bool TnxRemoteCursor::rcFilterChained() const noexcept {
  // Chained filter messages need both the cfMessageReduction client feature and a server at or
  // above nxChainedFiltersMinServer. Otherwise every action goes as its own plain request.
  return nxClientFeatureOn(cfMessageReduction) && rcServerVersion >= nxChainedFiltersMinServer;
}

bool TnxRemoteCursor::rcFilterChainFollows() noexcept {
  // A chain follows when either follow-up option is set, first record or sync.
  return HasAnyCursorOptions(nxCursorOption(acoFilterActionFollowedByFirst) |
                             nxCursorOption(acoFilterActionFollowedBySync));
}

void TnxRemoteCursor::rcWriteFilterChainFlags(TnxWriter& aWriter) {
  // The order of these four values is the wire layout: flip-order flag, follow-by-first flag,
  // record length, bookmark size.
  aWriter.WriteBoolean(HasAnyCursorOptions(nxCursorOption(acoFlipOrder)));
  aWriter.WriteBoolean(HasAnyCursorOptions(nxCursorOption(acoFilterActionFollowedByFirst)));
  if (rcFilterChainFollows()) {
    // The bookmark size is sent only when acoRecordGetFollowedByGetBookmark is also set. Otherwise
    // it is 0, and both sizes are 0 when no chain follows.
    aWriter.WriteInteger(static_cast<int32_t>(RecordLength()));
    aWriter.WriteInteger(static_cast<int32_t>(
        HasAnyCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)) ? rcBookmarkSize : 0));
  } else {
    aWriter.WriteInteger(0);
    aWriter.WriteInteger(0);
  }
}

void TnxRemoteCursor::rcExpectFilterChain() noexcept {
  // The server sends all three reads' replies unasked.
  if (rcFilterChainFollows()) rcExpectedMultiPartReplies = 0x7;
}

uint32_t TnxRemoteCursor::ProcessFilterAction(TnxFilterAction aAction, uint32_t aServerFilterID) {
  // A cursor ID of 0 means there is no server cursor to address.
  if (rcCursorID == 0) return nxeInvalidHandle;
  // FilterReplaceCustom arms rcFilterToDrop with -1. The first remove issued while it is armed is
  // only recorded, not sent, so the replace can send it later, either folded into a chained
  // replace or on its own.
  if (aAction == faRemove && rcFilterToDrop == -1) {
    rcFilterToDrop = aServerFilterID;
    return 0;
  }
  // The message ID is nxnmCursorFilterActivate plus the action, so only actions up to faRemove map
  // to a message.
  if (aAction > faRemove) return nxeInvalidParameter;
  uint32_t result = 0;
  try {
    // The chained form is sent without waiting for a direct reply. rcExpectFilterChain has already
    // marked the follow-up read replies as due.
    if (rcFilterChained() && rcFilterChainFollows()) {
      const std::unique_ptr<TnxRequestWriter> writer = rcCreateRequest();
      writer->WriteInteger(static_cast<int32_t>(aAction));
      writer->WriteInteger(static_cast<int32_t>(aServerFilterID));
      rcWriteFilterChainFlags(*writer);
      rcExpectFilterChain();
      result = writer->RequestNoReply(nxnmCursorFilterActionChained);
    } else {
      // The plain form sends cursor ID then server filter ID. Callers use ID 0 for every server
      // filter at once.
      uint8_t payload[8];
      platform::StoreU32(payload, rcCursorID);
      platform::StoreU32(payload + 4, aServerFilterID);
      result = rcRequest(nxnmCursorFilterActivate + aAction, payload, 8, nullptr, false);
    }
  } catch (const std::exception& e) {
    // Exceptions are turned into error codes, so callers only see uint32_t results.
    result = asoConvertException(e);
  }
  // Any filter action may change which records are visible, so cached bookmarks are dropped
  // whatever the outcome.
  rcBookmarkCacheValid = false;
  return result;
}

std::unique_ptr<TnxBaseFilterEngine> TnxRemoteCursor::rcChainedFilterRequest(TnxMsgID aMsgID,
                                                                             TnxBaseFilterDescriptor& aFilter,
                                                                             bool aActivated, bool aIgnoreDropError,
                                                                             bool& aWritten) {
  const std::unique_ptr<TnxRequestWriter> writer = rcCreateRequest();
  if (aMsgID == nxnmCursorFilterReplaceChained) {
    // A replace first names the server filter to drop and whether an error in dropping it is
    // ignored.
    writer->WriteInteger(static_cast<int32_t>(static_cast<uint32_t>(rcFilterToDrop)));
    writer->WriteBoolean(aIgnoreDropError);
  }
  writer->WriteBoolean(aActivated);
  rcWriteFilterChainFlags(*writer);
  // aWritten tells the caller whether anything was sent. When the descriptor cannot be written, no
  // request goes out and the old server filter is left untouched.
  aWritten = aFilter.WriteToStream(writer->StreamForWriting(), rcServerVersion) == 0;
  if (!aWritten) return nullptr;
  // Replies are marked as expected only once the request will really be sent.
  rcExpectFilterChain();
  uint32_t result = 0;
  TnxReplyReader* reader = writer->Request(aMsgID, result);
  // The new ID comes whatever the code: the old filter may be gone either way.
  uint32_t serverID = 0;
  if (reader && reader->GetSize() > 0) serverID = static_cast<uint32_t>(reader->ReadInteger());
  // A failure code or a zero ID yields nullptr, and the caller then keeps the filter as a local
  // engine.
  if (result != 0 || serverID == 0) return nullptr;
  return std::make_unique<TnxRemoteFilterEngine>(*this, serverID);
}

uint32_t TnxRemoteCursor::rcFilterAttach(std::unique_ptr<TnxBaseFilterEngine> aEngine, TnxBaseFilterDescriptor& aFilter,
                                         TnxFilterID& aFilterID, bool aActivated) {
  // A null engine means the server did not take the filter.
  if (!aEngine) {
    // Kept here: the filter is evaluated on every record that arrives. A
    // filter nothing here can evaluate (SQL without a statement class) is
    // refused with its code, as the server's refusal would be.
    try {
      aEngine = TnxBaseFilterEngine::CreateFor(aFilter, this);
    } catch (const EnxBaseException& e) {
      EnxBaseException::SetLastConvertedException(e.ErrorCode(), e.Message());
      return e.ErrorCode();
    }
    // A local engine is activated here. A server engine was already activated by the request that
    // created it.
    if (aActivated) aEngine->ActivateFilter(aEngine->FilterID());
  }
  aFilterID = aEngine->FilterID();
  // Filters pile up in rcFilter: the second one turns the slot into a hub.
  AddToFilterVar(rcFilter, std::move(aEngine));
  // Only an activated filter changes the visible records, so only then is the bookmark cache
  // dropped.
  if (aActivated) rcBookmarkCacheValid = false;
  return 0;
}

uint32_t TnxRemoteCursor::FilterAddCustom(TnxBaseFilterDescriptor* aFilter, TnxFilterID& aFilterID, bool aActivated) {
  if (!aFilter) return nxeInvalidParameter;
  std::unique_ptr<TnxBaseFilterEngine> engine;
  try {
    // Only activated filters use the chained add; its written flag is not needed, because a null
    // engine falls back the same way.
    if (aActivated && rcFilterChained()) {
      bool written = false;
      engine = rcChainedFilterRequest(nxnmCursorFilterAddChained, *aFilter, true, false, written);
    } else {
      // The plain add is a counted request that returns the server's ID. Activation is then a
      // second round trip.
      TnxMemoryStream payload(-1);
      if (DescriptorPayload(rcCursorID, *aFilter, rcServerVersion, payload) == 0) {
        uint32_t serverID = 0;
        if (rcCountRequest(nxnmCursorFilterAdd, static_cast<const uint8_t*>(payload.Memory()),
                           static_cast<int32_t>(payload.GetSize()), serverID) == 0) {
          engine = std::make_unique<TnxRemoteFilterEngine>(*this, serverID);
          // When activation fails the remote engine is dropped, so rcFilterAttach builds a local
          // one instead.
          if (aActivated && engine->ActivateFilter(engine->FilterID()) != 0) engine.reset();
        }
      }
    }
  } catch (const std::exception&) {
    // Refused or unreadable by the server: the filter stays here.
    engine.reset();
  }
  // Every path ends here, with a server engine or with none.
  return rcFilterAttach(std::move(engine), *aFilter, aFilterID, aActivated);
}

uint32_t TnxRemoteCursor::FilterReplaceCustom(TnxBaseFilterDescriptor* aFilter, TnxFilterID& aFilterID,
                                              bool aActivated, bool aIgnoreDropError) {
  // The guard disarms rcFilterToDrop and drops cached bookmarks on every return, early ones
  // included.
  struct TDropReset {
    TnxRemoteCursor* cursor;
    ~TDropReset() {
      cursor->rcFilterToDrop = 0;
      cursor->rcBookmarkCacheValid = false;
    }
  } reset{this};
  // While armed with -1, a faRemove issued during FilterRemove only records the server ID.
  rcFilterToDrop = -1;
  uint32_t result = FilterRemove(aFilterID);
  if (aIgnoreDropError) result = 0;
  if (result != 0) return result;
  aFilterID = 0;
  // A value other than -1 means the old filter had a server part whose removal is still pending.
  const bool tookServerFilter = rcFilterToDrop != -1;
  // With no new descriptor, the replace is a plain removal, and the held server drop is sent now.
  if (!aFilter) {
    if (tookServerFilter) {
      const uint32_t drop = static_cast<uint32_t>(rcFilterToDrop);
      rcFilterToDrop = 0;
      result = ProcessFilterAction(faRemove, drop);
    }
    return aIgnoreDropError ? 0 : result;
  }
  // Chained path: the drop and the add travel in one request.
  if (rcFilterChained() && tookServerFilter) {
    std::unique_ptr<TnxBaseFilterEngine> engine;
    bool written = false;
    try {
      engine = rcChainedFilterRequest(nxnmCursorFilterReplaceChained, *aFilter, aActivated, aIgnoreDropError,
                                      written);
    } catch (const std::exception&) {
      engine.reset();
    }
    // Nothing was sent, so the old server filter still exists and is removed with its own request.
    if (!written) {
      const uint32_t drop = static_cast<uint32_t>(rcFilterToDrop);
      rcFilterToDrop = 0;
      ProcessFilterAction(faRemove, drop);
    }
    return rcFilterAttach(std::move(engine), *aFilter, aFilterID, aActivated);
  }
  // Plain path: the old server filter is removed first, then the new one is added as any other
  // filter.
  if (tookServerFilter) {
    const uint32_t drop = static_cast<uint32_t>(rcFilterToDrop);
    rcFilterToDrop = 0;
    result = ProcessFilterAction(faRemove, drop);
    if (aIgnoreDropError) result = 0;
    if (result != 0) return result;
  }
  // Disarmed before the add, so the add's own removes, if any, are sent normally.
  rcFilterToDrop = 0;
  return FilterAddCustom(aFilter, aFilterID, aActivated);
}

uint32_t TnxRemoteCursor::rcFilterSwitch(bool aActivate, TnxFilterID aFilterID) {
  if (!rcFilter) return nxeInvalidFilterHandle;
  // The engines are switched here first; a non-zero ID addresses a single engine.
  uint32_t result = aActivate ? rcFilter->ActivateFilter(aFilterID) : rcFilter->DeactivateFilter(aFilterID);
  // For ID 0 on a slot evaluated remotely, one server message switches every server filter of the
  // cursor.
  if (result == 0 && aFilterID == 0 && rcFilter->IsEvalRemote())
    result = ProcessFilterAction(aActivate ? faActivate : faDeactivate, 0);
  rcBookmarkCacheValid = false;
  return result;
}

uint32_t TnxRemoteCursor::FilterActivate(TnxFilterID aFilterID) { return rcFilterSwitch(true, aFilterID); }

uint32_t TnxRemoteCursor::FilterDeactivate(TnxFilterID aFilterID) { return rcFilterSwitch(false, aFilterID); }

uint32_t TnxRemoteCursor::FilterRemove(TnxFilterID aFilterID) {
  rcBookmarkCacheValid = false;
  if (aFilterID != 0) {
    if (!rcFilter) return nxeInvalidFilterHandle;
    // The slot itself is passed along with the ID.
    return rcFilter->RemoveFilter(aFilterID, rcFilter);
  }
  if (!rcFilter) return 0;
  // One request for all server filters instead of one per engine.
  rcFilter->Disconnect();
  // Read before the engines are destroyed.
  const bool remote = rcFilter->IsEvalRemote();
  // Moving out first leaves rcFilter null while the old engines are destroyed.
  std::unique_ptr<TnxBaseFilterEngine> old = std::move(rcFilter);
  old.reset();
  // The server's reply is not reported: removal always returns 0 here.
  if (remote) ProcessFilterAction(faRemove, 0);
  return 0;
}

void TnxRemoteCursor::rcCopyLocalFilters(TnxRemoteCursor& aTarget) const {
  if (!rcFilter) return;
  auto copy = [&](const TnxBaseFilterEngine& aEngine) {
    // Only locally evaluated engines are duplicated, each bound to aTarget and gathered in its
    // slot by AddToFilterVar.
    if (aEngine.IsEvalLocal()) AddToFilterVar(aTarget.rcFilter, aEngine.Duplicate(&aTarget));
  };
  if (const auto* hub = dynamic_cast<const TnxFilterEngineHub*>(rcFilter.get())) {
    // A hub is copied member by member, so its remote members are left out.
    for (int32_t i = 0; i < hub->FilterCount(); ++i) copy(hub->Filters(i));
  } else {
    copy(*rcFilter);
  }
}

bool TnxRemoteCursor::HasActiveLocalFilter() { return rcFilter && rcFilter->GetActive() && rcFilter->IsEvalLocal(); }

bool TnxRemoteCursor::FilterMatchesBuffer(PnxRecordBuffer aData) {
  // Without an active local filter every record passes. Server-evaluated filters have already
  // acted before records arrive.
  if (!rcFilter || !rcFilter->GetActive() || !rcFilter->IsEvalLocal()) return true;
  return rcFilter->MatchesBuffer(aData);
}

uint32_t TnxRemoteCursor::FilterSetTimeout(uint32_t aTimeout) {
  // An unchanged timeout needs no request.
  if (aTimeout == rcFilterTimeout) return 0;
  uint8_t payload[8];
  platform::StoreU32(payload, rcCursorID);
  platform::StoreU32(payload + 4, aTimeout);
  void* block = nullptr;
  int32_t len = 0;
  const uint32_t result = rcSession.ProcessRequestDirect(rcRemoteThreadPriority, nxnmCursorFilterTimeout, Timeout(),
                                                         payload, 8, &block, &len, nmdByteArray);
  // The reply block is owned here so it is released. The new timeout is kept only if the server
  // accepted it.
  const TnxRecordBufferPtr reply(static_cast<uint8_t*>(block));
  if (result == 0) rcFilterTimeout = aTimeout;
  return result;
}

// ---- key filters: evaluated by the server only ----

uint32_t TnxRemoteCursor::KeyFilterAddCustom(TnxBaseFilterDescriptor* aFilter, TnxKeyFilterID& aFilterID) {
  // Key filters have no local fallback: any failure to add one on the server is reported as
  // nxeCapabilityNotSupported, with the descriptor's class name in the message.
  if (!aFilter) return nxeInvalidParameter;
  std::unique_ptr<TnxBaseFilterEngine> engine;
  try {
    TnxMemoryStream payload(-1);
    uint32_t serverID = 0;
    if (DescriptorPayload(rcCursorID, *aFilter, rcSession.ServerVersion(), payload) == 0 &&
        rcCountRequest(nxnmCursorKeyFilterAdd, static_cast<const uint8_t*>(payload.Memory()),
                       static_cast<int32_t>(payload.GetSize()), serverID) == 0)
      engine = std::make_unique<TnxRemoteKeyFilterEngine>(*this, serverID);
  } catch (const std::exception&) {
    engine.reset();
  }
  if (!engine)
    return EnxBaseException::nxSetMessage(
        nxeCapabilityNotSupported,
        platform::Format(u"%s was not supported as a KeyFilter by the server", {aFilter->ClassName()}));
  aFilterID = engine->FilterID();
  AddToFilterVar(rcKeyFilter, std::move(engine));
  return 0;
}

uint32_t TnxRemoteCursor::ProcessKeyFilterAction(TnxFilterAction aAction, uint32_t aServerKeyFilterID) {
  if (aAction > faRemove) return nxeInvalidParameter;
  uint8_t payload[8];
  platform::StoreU32(payload, rcCursorID);
  platform::StoreU32(payload + 4, aServerKeyFilterID);
  const uint32_t result = rcRequest(nxnmCursorKeyFilterActivate + aAction, payload, 8, nullptr, false);
  // The result of a remove is not reported; activate and deactivate return theirs.
  return aAction == faRemove ? 0 : result;
}

uint32_t TnxRemoteCursor::rcKeyFilterSwitch(bool aActivate, TnxKeyFilterID aFilterID) {
  if (!rcKeyFilter) return nxeInvalidFilterHandle;
  uint32_t result = aActivate ? rcKeyFilter->ActivateFilter(aFilterID) : rcKeyFilter->DeactivateFilter(aFilterID);
  // As for record filters, ID 0 sends one server message covering every key filter.
  if (result == 0 && aFilterID == 0 && rcKeyFilter->IsEvalRemote())
    result = ProcessKeyFilterAction(aActivate ? faActivate : faDeactivate, 0);
  rcBookmarkCacheValid = false;
  return result;
}

uint32_t TnxRemoteCursor::KeyFilterActivate(TnxKeyFilterID aFilterID) { return rcKeyFilterSwitch(true, aFilterID); }

uint32_t TnxRemoteCursor::KeyFilterDeactivate(TnxKeyFilterID aFilterID) {
  return rcKeyFilterSwitch(false, aFilterID);
}

uint32_t TnxRemoteCursor::KeyFilterRemove(TnxKeyFilterID aFilterID) {
  rcBookmarkCacheValid = false;
  if (aFilterID != 0) {
    if (!rcKeyFilter) return nxeInvalidFilterHandle;
    return rcKeyFilter->RemoveFilter(aFilterID, rcKeyFilter);
  }
  if (!rcKeyFilter) return 0;
  rcKeyFilter->Disconnect();
  const bool remote = rcKeyFilter->IsEvalRemote();
  // Disconnected first, then reset directly, with one server remove for all of them.
  rcKeyFilter.reset();
  if (remote) ProcessKeyFilterAction(faRemove, 0);
  return 0;
}

// ---- positioning to a filter ----

uint32_t TnxRemoteCursor::rcSetToFilterArgs(std::u16string_view aOperation, TnxBaseFilterDescriptor* aFilter,
                                            TnxBaseFilterDescriptor* aKeyFilter) {
  // The only accepted shape is a filter with no key filter; anything else is refused with a
  // message naming the class and the operation.
  if (aFilter && !aKeyFilter) return 0;
  return EnxBaseException::nxSetMessage(
      nxeCapabilityNotSupported,
      platform::Format(u"%s.%s requires aFilter and does not support aKeyFilter", {ClassName(), aOperation}));
}

uint32_t TnxRemoteCursor::SetToFilter(TnxBaseFilterDescriptor* aFilter, TnxBaseFilterDescriptor* aKeyFilter,
                                      bool aForward) {
  uint32_t result = rcSetToFilterArgs(u"SetToFilter", aFilter, aKeyFilter);
  // An active local filter takes the result from rcLocalFilterRefuses instead of going to the
  // server.
  if (result == 0 && HasActiveLocalFilter()) result = rcLocalFilterRefuses(u"SetToFilter");
  if (result == 0) {
    try {
      TnxMemoryStream payload(-1);
      result = DescriptorPayload(rcCursorID, *aFilter, rcSession.ServerVersion(), payload);
      if (result == 0) {
        // The request is the descriptor payload plus one direction byte: 1 forward, 0 backward.
        const uint8_t forward = aForward ? 1 : 0;
        payload.Write(&forward, 1);
        rcBookmarkCacheValid = false;
        result = rcRequest(nxnmCursorSetToFilter, payload.Memory(), static_cast<int32_t>(payload.GetSize()), nullptr,
                           true);
      }
    } catch (const std::exception& e) {
      result = asoConvertException(e);
    }
  }
  // When the server cannot take the filter, the search runs here by scanning.
  if (result == nxeCapabilityNotSupported || result == nxeIncompatibleStream)
    return SetToFilterLocal(aFilter, aKeyFilter, aForward);
  return result;
}

uint32_t TnxRemoteCursor::SetToFilterLocal(TnxBaseFilterDescriptor* aFilter, TnxBaseFilterDescriptor* aKeyFilter,
                                           bool aForward) {
  if (uint32_t result = rcSetToFilterArgs(u"SetToFilterLocal", aFilter, aKeyFilter)) return result;
  TnxFilterID id = 0;
  // The filter is added as an active filter of this cursor, on the server if it takes it.
  if (uint32_t result = FilterAddCustom(aFilter, id, true)) return result;
  struct TRemove {
    TnxRemoteCursor* cursor;
    TnxFilterID id;
    ~TRemove() { cursor->FilterRemove(id); }
  } remove{this, id};
  uint32_t result = 0;
  // Forward: begin, then the next matching record. Running off the end, for example with no record
  // matching, gives nxeAtEndOfTable, which is reported as nxeNoCurrentRecord.
  if (aForward) {
    result = SetToBegin();
    if (result == 0) result = RecordGetNext(nxltNoLock, nullptr);
    if (result == nxeAtEndOfTable) result = nxeNoCurrentRecord;
  } else {
    // Backward mirrors it: end, then the prior record, with the beginning of the table mapped the
    // same way.
    result = SetToEnd();
    if (result == 0) result = RecordGetPrior(nxltNoLock, nullptr);
    if (result == nxeAtBeginningOfTable) result = nxeNoCurrentRecord;
  }
  return result;
}

}  // namespace revurov
