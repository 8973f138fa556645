// The test command handler: record and key filters of a server cursor.
#include "support/test_command_handler.h"

#include "lowlevel/errors/error_codes.h"

namespace revurov::testing {

// A record passes the combined predicate only if every active record filter matches, and key and
// inactive filters are ignored. When nothing is active the result is an empty function, so callers
// can treat it as a flag.
auto TTestCommandHandler::FilterOf(uint32_t aCursor) -> TFilterMatch {
  auto it = thFilters.find(aCursor);
  if (it == thFilters.end()) return {};
  std::vector<TFilterMatch> active;
  for (auto& [id, filter] : it->second)
    if (!filter.key && filter.active) active.push_back(filter.matches);
  if (active.empty()) return {};
  // The captured copy keeps later filter changes out of a predicate that has already been handed
  // out.
  return [active](const uint8_t* aRecord) {
    for (const TFilterMatch& matches : active)
      if (!matches(aRecord)) return false;
    return true;
  };
}

// Without a FilterTaker hook the result is empty, and callers answer that with
// nxeCapabilityNotSupported.
auto TTestCommandHandler::TakeFilter(platform::TStream& aStream) -> TFilterMatch {
  return FilterTaker ? FilterTaker(aStream) : TFilterMatch{};
}

uint32_t TTestCommandHandler::AddFilter(uint32_t aCursor, TFilterMatch aMatches, bool aKey, bool aActive) {
  // The counter is shared by all cursors and incremented before use, so the first ID is 1. That
  // leaves 0 to mean every filter in FilterAction and no filter in the 0x368/0x369 answers.
  const uint32_t id = ++thLastFilterID;
  thFilters[aCursor][id] = TServerFilter{std::move(aMatches), aKey, aActive};
  return id;
}

// Action 0 activates, 1 deactivates and 2 drops. A nonzero ID targets one filter of the requested
// kind, while ID 0 applies the action to every filter of that kind and succeeds even if there are
// none.
uint32_t TTestCommandHandler::FilterAction(uint32_t aCursor, bool aKey, uint32_t aAction, uint32_t aID) {
  auto& filters = thFilters[aCursor];
  if (aAction > 2) return nxeInvalidParameter;
  if (aID != 0) {
    auto it = filters.find(aID);
    // A filter of the other kind counts as an unknown handle.
    if (it == filters.end() || it->second.key != aKey) return nxeInvalidFilterHandle;
    if (aAction == 2) filters.erase(it);
    else it->second.active = aAction == 0;
    return 0;
  }
  for (auto it = filters.begin(); it != filters.end();) {
    if (it->second.key != aKey) { ++it; continue; }
    if (aAction == 2) { it = filters.erase(it); continue; }
    it->second.active = aAction == 0;
    ++it;
  }
  return 0;
}

auto TTestCommandHandler::ReadFilterChain(TnxReader& aReader) -> TFilterChain {
  TFilterChain chain;
  aReader.ReadBoolean();  // flip order
  chain.first = aReader.ReadBoolean();
  chain.recordLength = static_cast<uint32_t>(aReader.ReadInteger());
  aReader.ReadInteger();  // bookmark size
  return chain;
}

// The read-ahead happens only after success and with a nonzero record length. With first set, the
// position is reset to -1 and the cursor's combined filter is applied under 0x322; otherwise an
// unfiltered read is returned under 0x321.
auto TTestCommandHandler::WithFilterChain(uint32_t aCursor, const TFilterChain& aChain, TAnswer aAnswer) -> TAnswer {
  if (aAnswer.code != 0 || aChain.recordLength == 0) return aAnswer;
  auto state = thCursorState.find(aCursor);
  TCursorRows* rows = state == thCursorState.end() ? nullptr : RowsOf(state->second);
  if (!rows) return aAnswer;
  if (aChain.first) {
    state->second.pos = -1;
    aAnswer.ahead.emplace_back(0x322, Read(state->second, *rows, 1, aChain.recordLength, FilterOf(aCursor)));
  } else {
    aAnswer.ahead.emplace_back(0x321, Read(state->second, *rows, 0, aChain.recordLength));
  }
  return aAnswer;
}

// Messages 0x367 to 0x369 carry tagged fields led by the cursor handle. All other messages start
// with a raw 4-byte handle, and the raw stream reads the bytes after it.
auto TTestCommandHandler::FilterAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest) -> TAnswer {
  const bool tagged = aMsgID >= 0x367 && aMsgID <= 0x369;
  std::vector<uint8_t> taggedCopy = aRequest;
  TnxStaticMemoryStream in(taggedCopy.data(), static_cast<int64_t>(taggedCopy.size()));
  TnxReader aReader(in);
  if (!tagged && aRequest.size() < 4) return {nxeInvalidParameter, {}};
  const uint32_t cursor = tagged ? static_cast<uint32_t>(aReader.ReadInteger()) : platform::LoadU32(aRequest.data());
  if (!thCursors.count(cursor)) return {nxeInvalidHandle, {}};
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream raw(copy.data(), static_cast<int64_t>(copy.size()));
  raw.SetPosition(4);
  switch (aMsgID) {
    case 0x361: case 0x36A: {
      TFilterMatch matches = TakeFilter(raw);
      if (!matches) return {nxeCapabilityNotSupported, {}};
      return {0, U32(AddFilter(cursor, std::move(matches), aMsgID == 0x36A, false))};
    }
    case 0x362: return {};
    case 0x363: case 0x364: case 0x365:
    case 0x36B: case 0x36C: case 0x36D:
      if (aRequest.size() < 8) return {nxeInvalidParameter, {}};
      // The action is the distance from 0x363 masked to three bits, so 0x363 and 0x36B give 0 and
      // 0x365 and 0x36D give 2. The second trio works on key filters.
      return {FilterAction(cursor, aMsgID >= 0x36B, (aMsgID - 0x363) & 0x7, platform::LoadU32(aRequest.data() + 4))};
    case 0x367: {
      const uint32_t action = static_cast<uint32_t>(aReader.ReadInteger());
      const uint32_t id = static_cast<uint32_t>(aReader.ReadInteger());
      const TFilterChain chain = ReadFilterChain(aReader);
      return WithFilterChain(cursor, chain, {FilterAction(cursor, false, action, id)});
    }
    case 0x368: case 0x369: {
      uint32_t drop = 0;
      if (aMsgID == 0x369) {
        drop = static_cast<uint32_t>(aReader.ReadInteger());
        const bool ignoreDropError = aReader.ReadBoolean();
        const uint32_t dropped = drop ? FilterAction(cursor, false, 2, drop) : 0;
        // When ignoreDropError is set, a failed drop is passed over and a new filter is still
        // added.
        if (dropped != 0 && !ignoreDropError) return {dropped, Tagged([](TnxWriter& w) { w.WriteInteger(0); })};
      }
      const bool activated = aReader.ReadBoolean();
      const TFilterChain chain = ReadFilterChain(aReader);
      aReader.FlushBuffer();
      TFilterMatch matches = TakeFilter(in);
      // If no filter was parsed, the ID stays 0, which sets nxeCapabilityNotSupported and so also
      // skips the read-ahead.
      const uint32_t id = matches ? AddFilter(cursor, std::move(matches), false, activated) : 0;
      return WithFilterChain(cursor, chain,
                             {id ? 0u : nxeCapabilityNotSupported,
                              Tagged([id](TnxWriter& w) { w.WriteInteger(static_cast<int32_t>(id)); })});
    }
    // This one-off filter is never stored. A nonzero direction byte scans from the first record
    // and zero scans from the last, so 5 records are tried as 4, 3, 2, 1, 0; the first match
    // becomes the position.
    case 0x304: {
      TFilterMatch matches = TakeFilter(raw);
      if (!matches) return {nxeCapabilityNotSupported, {}};
      uint8_t forward = 1;
      if (raw.Read(&forward, 1) != 1) return {nxeInvalidParameter, {}};
      auto state = thCursorState.find(cursor);
      TCursorRows* rows = state == thCursorState.end() ? nullptr : RowsOf(state->second);
      if (!rows) return {};
      const int32_t count = static_cast<int32_t>(rows->records.size());
      for (int32_t n = 0; n < count; ++n) {
        const int32_t i = forward ? n : count - 1 - n;
        if (matches(rows->records[static_cast<size_t>(i)].data())) {
          state->second.pos = i;
          return {};
        }
      }
      return {nxeNoCurrentRecord, {}};
    }
  }
  return {nxeInvalidParameter, {}};
}

}  // namespace revurov::testing
