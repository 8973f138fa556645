// The remote cursor's record and key filters over loopback TCP: filters the
// server takes stay there, any other is evaluated on the records as they
// arrive; the stand-in engines report their changes to the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_filter_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/can_expression_builder.h"
#include "support/fake_engine_clock.h"
#include "support/remote_cursor_fixture.h"
#include "support/u8_text.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Fetches the code and message of the most recent converted exception and returns only the
// message, in UTF-8, so a test can check the text that goes with the code a call returned.
std::string RemoteCursorFiltersLastMessage() {
  uint32_t code = 0;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  return U8(message);
}

// Callback filter that rejects every record, for searches and adds that must find nothing.
bool Never(void*, const uint8_t*) { return false; }

class RemoteCursorFiltersTest : public RemoteCursorFixture {
protected:
  // The test server takes simple-expression filters only.
  RemoteCursorFiltersTest() : fields(table->FieldsDescriptor()) {
    // Installs the test server's filter hook. It decodes the descriptor carried by an add request
    // and either refuses it, by returning an empty match, or returns a predicate the server
    // applies to each record.
    handler->Configure([&](TTestCommandHandler& h) {
      h.FilterTaker = [this](platform::TStream& aStream) -> TTestCommandHandler::TFilterMatch {
        std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
        // A descriptor that fails to decode, or any kind other than a simple expression, is
        // refused. The cursor must then evaluate it locally or report the refusal.
        if (TnxBaseFilterDescriptor::CreateFromStream(aStream, descriptor) != 0 ||
            !dynamic_cast<TnxSimpleExpressionFilterDescriptor*>(descriptor.get()))
          return {};
        // The engine is built over the fixture's field source. The returned closure holds the
        // shared engine, so the engine lives as long as the server keeps the match.
        std::shared_ptr<TnxBaseFilterEngine> engine = TnxBaseFilterEngine::CreateFor(*descriptor, &fields);
        engine->SetActive(true);
        return [engine](const uint8_t* aRecord) { return engine->MatchesBuffer(aRecord); };
      };
    });
  }
  ~RemoteCursorFiltersTest() override {
    // The taker captures this, so it is cleared before the fixture goes, leaving no hook that
    // points into a destroyed fixture.
    handler->Configure([&](TTestCommandHandler& h) { h.FilterTaker = nullptr; });
  }

  // "Amount > aLimit"; Rows gives amounts 20, 40, ... 200.
  static TnxCANExpr AmountAbove(int32_t aLimit) {
    // Field 2 is Amount. The built expression bytes are shared and const, so several descriptors
    // can hold the same buffer.
    CanExpressionBuilder b;
    return std::make_shared<const std::vector<uint8_t>>(b.Build(b.Compare(coGT, b.Field(2, "Amount"), b.Int32(aLimit))));
  }
  static std::unique_ptr<TnxBaseFilterDescriptor> Above(int32_t aLimit) {
    return std::make_unique<TnxSimpleExpressionFilterDescriptor>(AmountAbove(aLimit), u"", -1);
  }
  // Records whose amount is above aLimit when the callback filter asks.
  static bool AmountAboveCallback(void* aLimit, const uint8_t* aRecord) {
    // Amount is read from bytes 4 to 7 of the record in host order. With limit 140 only amounts
    // 160, 180 and 200 pass, which are IDs 80, 90 and 100.
    int32_t amount = 0;
    std::memcpy(&amount, aRecord + 4, 4);
    return amount > *static_cast<int32_t*>(aLimit);
  }
  TaggedBytes Raw(const TnxRemoteCursor* aCursor, uint32_t aValue) const {
    // Expected payload of the requests that take a cursor and one number: the cursor ID in the
    // first four bytes and the value in the next four. A value of 0 is the "all filters" form used
    // by remove, activate and deactivate below.
    TaggedBytes payload(8);
    platform::StoreU32(payload.data(), aCursor->CursorID());
    platform::StoreU32(payload.data() + 4, aValue);
    return payload;
  }
  // Server-side IDs of the filters the test server currently holds; aKey selects key filters
  // instead of record filters.
  std::vector<uint32_t> ServerFilters(bool aKey = false) {
    return handler->ServerFilters(aKey);
  }
  // Reads from the beginning and collects each record's ID. It stops at the first nonzero result,
  // which must be end of table, or after 20 reads so a cursor that never ends cannot hang the
  // test. Ten rows fit well within the cap.
  std::vector<int32_t> ReadAll(TnxRemoteCursor* aCursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    EXPECT_EQ(aCursor->SetToBegin(), 0u);
    for (int i = 0; i < 20; ++i) {
      const uint32_t result = aCursor->RecordGetNext(nxltNoLock, record.data());
      if (result != 0) {
        EXPECT_EQ(result, nxeAtEndOfTable);
        break;
      }
      ids.push_back(IDOf(record.data()));
    }
    return ids;
  }

  // Field layout of the fixture's table, handed to every engine the test server builds.
  TnxRecordFieldsSource fields;
};

TEST_F(RemoteCursorFiltersTest, ACallbackFilterStaysLocalAndNothingIsSent) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  int32_t limit = 140;
  TnxFilterID id = 0;
  // A callback cannot be sent to the server, so the add must leave the sent-message count
  // unchanged.
  const size_t before = SentCount(session);
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, id, true), 0u);
  EXPECT_EQ(SentCount(session), before);
  ASSERT_NE(cursor->Filter(), nullptr);
  // With a single filter installed, the cursor's filter is that filter itself, so its ID is the
  // one the add returned.
  EXPECT_EQ(id, cursor->Filter()->FilterID());
  EXPECT_TRUE(cursor->HasActiveLocalFilter());
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{80, 90, 100}));
  // Inactive, it hides nothing.
  ASSERT_EQ(cursor->FilterDeactivate(id), 0u);
  EXPECT_FALSE(cursor->HasActiveLocalFilter());
  // The callback is still installed, but while inactive all ten rows come back.
  EXPECT_EQ(ReadAll(cursor).size(), 10u);
}

TEST_F(RemoteCursorFiltersTest, AnExpressionFilterGoesToTheServerUnlessRefused) {
  // Each case is one server version: the message ID its add is sent as, replies that count as a
  // refusal, and the messages a normal add sends.
  const struct {
    const char* name;
    int32_t version;
    TnxMsgID add;
    std::vector<TScriptedReply> refusals;
    Ids sent;
  } cases[] = {
      {"chained", 47501, 0x368, {Fixed(nxeCapabilityNotSupported)}, {0x368}},
      {"plain", 47001, 0x361,
       // Refused, or a reply without its 4 bytes.
       {Fixed(nxeCapabilityNotSupported), Fixed(0, {1, 2, 3})},
       {0x361, 0x363}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TnxRemoteCursor* cursor = ConnectAndOpen(c.version);
    ASSERT_NE(cursor, nullptr);
    Rows(10);
    auto filter = Above(140);
    TnxFilterID id = 0;
    size_t before = SentCount(session);
    ASSERT_EQ(cursor->FilterAddCustom(filter.get(), id, true), 0u);
    // In the plain case the add takes two messages, the second being the one FilterActivate sends;
    // the chained case needs only one.
    EXPECT_EQ(SentBy(session, before), c.sent);
    EXPECT_FALSE(cursor->HasActiveLocalFilter());
    // The filter is held on the server, not locally, yet the reads still return only IDs 80, 90
    // and 100 because the server applies it.
    EXPECT_EQ(ServerFilters().size(), 1u);
    EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{80, 90, 100}));
    ASSERT_EQ(cursor->FilterRemove(id), 0u);
    EXPECT_TRUE(ServerFilters().empty());
    EXPECT_EQ(cursor->Filter(), nullptr);

    for (const TScriptedReply& refusal : c.refusals) {
      // The next add of this kind gets the scripted reply instead of the usual one.
      handler->Script(c.add, refusal);
      before = SentCount(session);
      ASSERT_EQ(cursor->FilterAddCustom(filter.get(), id, true), 0u);
      EXPECT_EQ(SentBy(session, before), (Ids{c.add}));
      // After a refusal the same descriptor is evaluated on the client, and the reads give the
      // same records as the server did.
      EXPECT_TRUE(cursor->HasActiveLocalFilter());
      EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{80, 90, 100}));
      ASSERT_EQ(cursor->FilterRemove(id), 0u);
      // Restores the echoed reply, so the next refusal or the next case starts from a server that
      // accepts the add.
      handler->Script(c.add, Injected(TReplyKind::rkEcho));
    }
  }
}

// The server refuses SQL here, and nothing on the client can evaluate it:
// the add answers the code and keeps no filter.
TEST_F(RemoteCursorFiltersTest, AFilterNeitherSideCanEvaluateIsRefusedWithItsCode) {
  // Both versions must fail the same way, since neither side can evaluate SQL.
  for (const int32_t version : {47501, 47001}) {
    SCOPED_TRACE(version);
    TnxRemoteCursor* cursor = ConnectAndOpen(version);
    ASSERT_NE(cursor, nullptr);
    Rows(10);
    TnxSqlFilterDescriptor filter(u"Amount > 140");
    TnxFilterID id = 0;
    EXPECT_EQ(cursor->FilterAddCustom(&filter, id, true), nxeCapabilityNotSupported);
    // On failure, the reported message is printed alongside.
    EXPECT_NE(RemoteCursorFiltersLastMessage().find("SQL"), std::string::npos) << RemoteCursorFiltersLastMessage();
    EXPECT_EQ(cursor->Filter(), nullptr);
    EXPECT_FALSE(cursor->HasActiveLocalFilter());
    // No filter was left behind, so all ten rows read.
    EXPECT_EQ(ReadAll(cursor).size(), 10u);
  }
}

TEST_F(RemoteCursorFiltersTest, TwoFiltersFormAHubAndRemovingOneLeavesTheOther) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  auto server = Above(100);
  int32_t limit = 160;
  TnxFilterID serverID = 0, localID = 0;
  // Above(100) goes to the server; the callback with limit 160 stays local.
  ASSERT_EQ(cursor->FilterAddCustom(server.get(), serverID, true), 0u);
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, localID, true), 0u);
  ASSERT_NE(dynamic_cast<TnxFilterEngineHub*>(cursor->Filter()), nullptr);
  EXPECT_TRUE(cursor->HasActiveLocalFilter());
  // Amounts must exceed both 100 and 160, so only 180 and 200 remain: IDs 90 and 100.
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{90, 100}));

  // A stale or foreign ID names nothing.
  EXPECT_EQ(cursor->FilterActivate(serverID + localID + 1000), nxeInvalidFilterHandle);
  // Removing the local filter collapses the hub back to the server filter alone, and no local
  // evaluation remains.
  ASSERT_EQ(cursor->FilterRemove(localID), 0u);
  ASSERT_NE(cursor->Filter(), nullptr);
  EXPECT_EQ(cursor->Filter()->FilterID(), serverID);
  EXPECT_FALSE(cursor->HasActiveLocalFilter());
  // Only the server's Amount > 100 applies now: amounts 120 to 200, IDs 60 to 100.
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{60, 70, 80, 90, 100}));
  // The removed ID names nothing any more, so a second removal is refused.
  EXPECT_EQ(cursor->FilterRemove(localID), nxeInvalidFilterHandle);
}

TEST_F(RemoteCursorFiltersTest, RemovingAllSendsOneRemoveForEveryServerFilter) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47001);
  ASSERT_NE(cursor, nullptr);
  auto first = Above(100), second = Above(20);
  int32_t limit = 0;
  TnxFilterID a = 0, b = 0, c = 0;
  ASSERT_EQ(cursor->FilterAddCustom(first.get(), a, true), 0u);
  // The second filter is added inactive; the remove-all below must still reach it on the server.
  ASSERT_EQ(cursor->FilterAddCustom(second.get(), b, false), 0u);
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, c, true), 0u);
  ASSERT_EQ(ServerFilters().size(), 2u);
  const size_t before = SentCount(session);
  // ID 0 removes every filter. One request carrying 0 covers both server filters, and the local
  // callback goes without any message.
  ASSERT_EQ(cursor->FilterRemove(0), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x365}));
  EXPECT_EQ(LastPayload(0x365), Raw(cursor, 0));
  EXPECT_EQ(cursor->Filter(), nullptr);
  EXPECT_TRUE(ServerFilters().empty());
  // Nothing left: all is still fine, one is not.
  EXPECT_EQ(cursor->FilterRemove(0), 0u);
  EXPECT_EQ(cursor->FilterRemove(a), nxeInvalidFilterHandle);
  // Activating all with no filter installed is an error, unlike removing all.
  EXPECT_EQ(cursor->FilterActivate(0), nxeInvalidFilterHandle);
}

TEST_F(RemoteCursorFiltersTest, ActivatingAllSwitchesServerFiltersInOneRequest) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47001);
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  auto first = Above(100), second = Above(160);
  TnxFilterID a = 0, b = 0;
  ASSERT_EQ(cursor->FilterAddCustom(first.get(), a, false), 0u);
  ASSERT_EQ(cursor->FilterAddCustom(second.get(), b, false), 0u);
  // Both filters were added inactive, so nothing is hidden yet.
  EXPECT_EQ(ReadAll(cursor).size(), 10u);
  size_t before = SentCount(session);
  // ID 0 activates both filters in a single request carrying 0.
  ASSERT_EQ(cursor->FilterActivate(0), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x363}));
  EXPECT_EQ(LastPayload(0x363), Raw(cursor, 0));
  // With both active, amounts must exceed 160: IDs 90 and 100.
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{90, 100}));
  before = SentCount(session);
  // Deactivating one filter is its own single request. With only Amount > 100 left, the reads
  // return IDs 60 to 100.
  ASSERT_EQ(cursor->FilterDeactivate(b), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x364}));
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{60, 70, 80, 90, 100}));
}

TEST_F(RemoteCursorFiltersTest, AReplaceOfAServerFilterIsOneRequest) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  auto first = Above(100), second = Above(160);
  TnxFilterID id = 0;
  ASSERT_EQ(cursor->FilterAddCustom(first.get(), id, true), 0u);
  const TnxFilterID old = id;
  size_t before = SentCount(session);
  // The replace goes out as one request, not a remove followed by an add, and the cursor hands
  // back a new ID.
  ASSERT_EQ(cursor->FilterReplaceCustom(second.get(), id, true, false), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x369}));
  EXPECT_NE(id, old);
  EXPECT_EQ(ServerFilters().size(), 1u);
  // Nothing is left queued for dropping after the replace.
  EXPECT_EQ(cursor->FilterToDrop(), 0);
  // Amount > 160 now applies: IDs 90 and 100.
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{90, 100}));

  // A callback cannot travel: the old server filter goes, the new one stays here.
  int32_t limit = 180;
  before = SentCount(session);
  ASSERT_EQ(cursor->FilterReplaceCustom(
                std::make_unique<TnxCallbackFilterDescriptor>(&limit, &AmountAboveCallback).get(), id, true, false),
            0u);
  // Only the request dropping the old server filter is sent; the callback itself goes nowhere.
  EXPECT_EQ(SentBy(session, before), (Ids{0x365}));
  EXPECT_TRUE(ServerFilters().empty());
  EXPECT_TRUE(cursor->HasActiveLocalFilter());
  EXPECT_EQ(cursor->FilterToDrop(), 0);
  // Amount > 180 leaves only 200, ID 100.
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{100}));

  // A filter that is not there: its error, and the cursor is left as it was.
  const TnxFilterID kept = id;
  TnxFilterID stale = old;
  // old names the filter the first replace retired.
  EXPECT_EQ(cursor->FilterReplaceCustom(second.get(), stale, true, false), nxeInvalidFilterHandle);
  EXPECT_EQ(cursor->FilterToDrop(), 0);
  // The failed replace neither queued a drop nor changed the current filter.
  EXPECT_EQ(cursor->Filter()->FilterID(), kept);
}

TEST_F(RemoteCursorFiltersTest, ChainedFilterChangesBringTheFollowingReadAlong) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  // Reads one record with RecordGetNext or RecordGet and checks its result, its ID on success, and
  // exactly which messages the read sent. An empty list means the record was already on the
  // client.
  auto readIs = [&](uint32_t aResult, int32_t aID, const Ids& aSent, bool aNext) {
    const size_t before = SentCount(session);
    EXPECT_EQ(aNext ? cursor->RecordGetNext(nxltNoLock, record.data()) : cursor->RecordGet(nxltNoLock, record.data()),
              aResult);
    if (aResult == 0) {
      EXPECT_EQ(IDOf(record.data()), aID);
    }
    EXPECT_EQ(SentBy(session, before), aSent);
  };

  // Followed by the first record: the add carries the record length, and
  // the first read after it is already there.
  cursor->CursorOptions() |= nxCursorOption(acoFilterActionFollowedByFirst);
  auto above = Above(100);
  TnxFilterID id = 0;
  size_t before = SentCount(session);
  ASSERT_EQ(cursor->FilterAddCustom(above.get(), id, true), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x368}));
  // Amount > 100 starts at ID 60, which arrived together with the add.
  readIs(0, 60, {}, true);
  readIs(0, 70, {0x322}, true);  // only the one read came ahead
  ASSERT_EQ(ServerFilters().size(), 1u);
  // The server's own ID for the filter, needed to build the expected deactivate payload.
  const uint32_t serverID = ServerFilters()[0];

  before = SentCount(session);
  ASSERT_EQ(cursor->FilterDeactivate(id), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x367}));
  // Payload of the chained action, written with TnxWriter: cursor ID, the action, the server
  // filter ID, two flags, the record length and a trailing 0.
  EXPECT_EQ(LastPayload(0x367), Written([&](TnxWriter& w) {
              w.WriteInteger(int32_t(cursor->CursorID()));
              w.WriteInteger(int32_t(faDeactivate));
              w.WriteInteger(int32_t(serverID));
              w.WriteBoolean(false);
              w.WriteBoolean(true);
              w.WriteInteger(RecordLength());
              w.WriteInteger(0);
            }));
  // With the filter off, the first record is ID 10, again already on the client.
  readIs(0, 10, {}, true);

  // Followed by a sync: the current record comes again, unasked.
  cursor->CursorOptions() &= ~nxCursorOption(acoFilterActionFollowedByFirst);
  cursor->CursorOptions() |= nxCursorOption(acoFilterActionFollowedBySync);
  // The sync option is set but no filter action has happened since, so this read still asks the
  // server.
  readIs(0, 20, {0x322}, true);
  auto wider = Above(30);
  before = SentCount(session);
  // Amount > 30 starts at ID 20, which is the current record.
  ASSERT_EQ(cursor->FilterReplaceCustom(wider.get(), id, true, false), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x369}));
  // The current record came back with the replace, so RecordGet sends nothing.
  readIs(0, 20, {}, false);
  // Only the current record came along; the next one must be asked for.
  readIs(0, 30, {0x322}, true);

  // A read sent ahead is gone once the cursor asks something else; a
  // filter kept local brings nothing along, so the reads ask as usual.
  cursor->CursorOptions() &= ~nxCursorOption(acoFilterActionFollowedBySync);
  cursor->CursorOptions() |= nxCursorOption(acoFilterActionFollowedByFirst);
  before = SentCount(session);
  // Removing all with acoFilterActionFollowedByFirst set goes out as the same chained request as
  // the deactivate above.
  ASSERT_EQ(cursor->FilterRemove(0), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x367}));
  // SetToBegin is a different request, so the record that came with the remove is dropped.
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  int32_t limit = 150;
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, id, true), 0u);
  // Amount > 150 first passes at 160, ID 80. The local scan reads IDs 10 to 80 with one request
  // each, eight in all.
  readIs(0, 80, Ids(8, 0x322), true);

  // Without the options the plain requests carry no chain.
  cursor->CursorOptions() &= ~nxCursorOption(acoFilterActionFollowedByFirst);
  auto plain = Above(100);
  before = SentCount(session);
  ASSERT_EQ(cursor->FilterAddCustom(plain.get(), id, false), 0u);
  ASSERT_EQ(cursor->FilterActivate(id), 0u);
  // An inactive add followed by an activate sends two plain requests, neither of them the chained
  // one.
  EXPECT_EQ(SentBy(session, before), (Ids{0x361, 0x363}));
}

TEST_F(RemoteCursorFiltersTest, SetToFilterAsksTheServerOrPositionsLocally) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  auto filter = Above(140);
  size_t before = SentCount(session);
  // With a server-side descriptor and no local filter, the search is one request, and the server
  // positions the cursor.
  ASSERT_EQ(cursor->SetToFilter(filter.get(), nullptr, true), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x304}));
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 80);
  // With false the search lands on the last match, ID 100, instead of the first.
  ASSERT_EQ(cursor->SetToFilter(filter.get(), nullptr, false), 0u);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 100);

  // A callback cannot travel: the cursor reads to the record itself.
  int32_t limit = 150;
  TnxCallbackFilterDescriptor callback(&limit, &AmountAboveCallback);
  ASSERT_EQ(cursor->SetToFilter(&callback, nullptr, true), 0u);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 80);
  // The local search leaves no filter installed.
  EXPECT_EQ(cursor->Filter(), nullptr);
  ASSERT_EQ(cursor->SetToFilter(&callback, nullptr, false), 0u);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 100);

  TnxCallbackFilterDescriptor none(nullptr, &Never);
  // Nothing matches, so there is no current record, through either entry point.
  EXPECT_EQ(cursor->SetToFilter(&none, nullptr, true), nxeNoCurrentRecord);
  EXPECT_EQ(cursor->SetToFilterLocal(&none, nullptr, false), nxeNoCurrentRecord);
  EXPECT_EQ(cursor->Filter(), nullptr);

  // With a local filter active the server is not asked.
  TnxFilterID id = 0;
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, id, true), 0u);
  before = SentCount(session);
  // The search runs locally, so it also respects the callback: amount must exceed both 140 and
  // 150, first at 160, ID 80.
  ASSERT_EQ(cursor->SetToFilter(filter.get(), nullptr, true), 0u);
  // Reads may be sent, but never the server search request.
  for (TnxMsgID sent : SentBy(session, before)) EXPECT_NE(sent, 0x304u);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 80);
  // The search did not replace the installed filter.
  ASSERT_EQ(cursor->Filter()->FilterID(), id);

  // Other server errors are returned as they are.
  ASSERT_EQ(cursor->FilterRemove(0), 0u);
  handler->Script(0x304, Fixed(nxeTableDoesNotExist));
  // Only a refusal leads to a local search; other errors pass through unchanged.
  EXPECT_EQ(cursor->SetToFilter(filter.get(), nullptr, true), nxeTableDoesNotExist);

  const struct {
    const char* name;
    TnxBaseFilterDescriptor* filter;
    TnxBaseFilterDescriptor* key;
  } refused[] = {{"no filter", nullptr, nullptr}, {"a key filter", filter.get(), filter.get()}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The local search refuses a missing filter and any key filter with the same message.
    EXPECT_EQ(cursor->SetToFilterLocal(r.filter, r.key, true), nxeCapabilityNotSupported);
    EXPECT_EQ(RemoteCursorFiltersLastMessage(), "TnxRemoteCursor.SetToFilterLocal requires aFilter and does not support aKeyFilter");
  }
}

TEST_F(RemoteCursorFiltersTest, KeyFiltersLiveOnTheServerOnly) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  TnxKeyFilterID id = 0;
  // A callback cannot be sent, and key filters have no local evaluation, so the add is refused
  // outright.
  EXPECT_EQ(cursor->KeyFilterAddCallback(nullptr, &Never, id), nxeCapabilityNotSupported);
  EXPECT_EQ(RemoteCursorFiltersLastMessage(), "TnxCallbackFilterDescriptor was not supported as a KeyFilter by the server");
  EXPECT_EQ(cursor->KeyFilter(), nullptr);

  // The 4 reply bytes are checked.
  auto filter = Above(10);
  // A success code with a one-byte reply instead of four.
  handler->Script(0x36A, Fixed(0, {7}));
  EXPECT_EQ(cursor->KeyFilterAddCustom(filter.get(), id), nxeCapabilityNotSupported);
  // Restores the echoed reply so the adds below succeed.
  handler->Script(0x36A, Injected(TReplyKind::rkEcho));

  TnxKeyFilterID a = 0, b = 0;
  ASSERT_EQ(cursor->KeyFilterAddCustom(filter.get(), a), 0u);
  ASSERT_EQ(cursor->KeyFilterAddCustom(filter.get(), b), 0u);
  // Adding the same descriptor twice gives two separate server filters.
  EXPECT_EQ(ServerFilters(true).size(), 2u);
  size_t before = SentCount(session);
  ASSERT_EQ(cursor->KeyFilterActivate(a), 0u);
  // Activating one filter and deactivating all are one request each; the deactivate-all carries 0.
  ASSERT_EQ(cursor->KeyFilterDeactivate(0), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x36B, 0x36C}));
  EXPECT_EQ(LastPayload(0x36C), Raw(cursor, 0));
  // An ID that was never issued.
  EXPECT_EQ(cursor->KeyFilterActivate(a + b + 1000), nxeInvalidFilterHandle);
  before = SentCount(session);
  ASSERT_EQ(cursor->KeyFilterRemove(b), 0u);
  ASSERT_EQ(cursor->KeyFilterRemove(0), 0u);
  // Removing one filter and removing all use the same request, told apart only by the ID; the last
  // payload carries 0.
  EXPECT_EQ(SentBy(session, before), (Ids{0x36D, 0x36D}));
  EXPECT_EQ(LastPayload(0x36D), Raw(cursor, 0));
  EXPECT_TRUE(ServerFilters(true).empty());
  // With everything removed, activate-all finds nothing.
  EXPECT_EQ(cursor->KeyFilterActivate(0), nxeInvalidFilterHandle);
}

TEST_F(RemoteCursorFiltersTest, AnUnchangedFilterTimeoutSendsNothing) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  size_t before = SentCount(session);
  // Setting the timeout to the value it already has sends nothing.
  ASSERT_EQ(cursor->FilterSetTimeout(nxDefaultFilterTimeout), 0u);
  EXPECT_EQ(SentCount(session), before);
  ASSERT_EQ(cursor->FilterSetTimeout(900), 0u);
  EXPECT_EQ(SentBy(session, before), (Ids{0x362}));
  EXPECT_EQ(LastPayload(0x362), Raw(cursor, 900));
  EXPECT_EQ(cursor->FilterTimeout(), 900u);
  handler->Script(0x362, Fixed(nxeInvalidParameter));
  EXPECT_EQ(cursor->FilterSetTimeout(100), nxeInvalidParameter);
  // A refused change keeps the previous timeout.
  EXPECT_EQ(cursor->FilterTimeout(), 900u);
}

TEST_F(RemoteCursorFiltersTest, ALocalFilterCountsOnTheClientAndStopsAtItsTimeLimit) {
  TFakeEngineClock clock;
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  int32_t limit = 140;
  TnxFilterID id = 0;
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, id, true), 0u);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  // With Amount > 140 the first match is ID 80.
  ASSERT_EQ(IDOf(record.data()), 80);
  uint32_t count = 0;
  // With a local filter the count is made on the client, and three records pass.
  ASSERT_EQ(cursor->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 3u);
  // Counting does not move the cursor; the current record is still 80.
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 80);
  // Record numbers and plain batch reads cannot be had under it.
  uint32_t recNo = 0;
  EXPECT_EQ(cursor->RecNoGet(recNo, false), nxeCapabilityNotSupported);
  EXPECT_EQ(RemoteCursorFiltersLastMessage(), "RecNoGet is not supported by TnxRemoteCursor when a local filter is active");

  // Nothing matches: the scan gives up at once with acoFailClientFilterFast.
  int32_t none = 1000;
  ASSERT_EQ(cursor->FilterRemove(id), 0u);
  ASSERT_EQ(cursor->FilterAddCallback(&none, &AmountAboveCallback, id, true), 0u);
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  cursor->CursorOptions() |= nxCursorOption(acoFailClientFilterFast);
  // With limit 1000 no record can match, and the read ends with nxeFilterTimeout instead of end of
  // table.
  EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), nxeFilterTimeout);
  // Clears the option again so it does not carry into later reads.
  cursor->CursorOptions() &= ~nxCursorOption(acoFailClientFilterFast);
}

// A local filter taking the amounts that are multiples of `every`; each
// judgement costs stepMs of (fake) time.
struct TSlowFilter {
  // Amounts that divide evenly by this are taken.
  int32_t every;
  // Milliseconds of fake time each call to Matches costs.
  uint64_t stepMs;
  static bool Matches(void* aSelf, const uint8_t* aRecord) {
    auto& self = *static_cast<TSlowFilter*>(aSelf);
    // Time is spent before the verdict, so a refusal and a match cost the same.
    TFakeEngineClock::Advance(self.stepMs);
    int32_t amount = 0;
    std::memcpy(&amount, aRecord + 4, 4);
    return amount % self.every == 0;
  }
};

TEST_F(RemoteCursorFiltersTest, ALocalScanGivesUpWhenItsTimeLimitPasses) {
  TFakeEngineClock clock;
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  ASSERT_EQ(cursor->FilterTimeout(), 500u);
  // Only the last record (amount 200) is taken.
  TSlowFilter slow{200, 200};
  TnxFilterID id = 0;
  // The engine gets the TSlowFilter itself as its context, so the later change to slow.every
  // changes the live filter.
  ASSERT_EQ(cursor->FilterAddCallback(&slow, &TSlowFilter::Matches, id, true), 0u);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  // With 500 ms the refusals end at 200, 400 and 600 ms; past the limit after the third, the scan
  // stops with three reads sent. With 5000 ms all ten records are judged in 2000 ms, and ID 100 is
  // returned.
  const struct {
    const char* name;
    uint32_t timeout;
    uint32_t result;
    size_t reads;
  } cases[] = {{"past the limit after the third refusal", 500, nxeFilterTimeout, 3},
               {"a limit that lasts the whole table", 5000, 0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cursor->FilterSetTimeout(c.timeout), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    const size_t before = SentCount(session);
    EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), c.result);
    // Each judged record cost one read request to the server.
    EXPECT_EQ(SentBy(session, before), Ids(c.reads, 0x322));
    if (c.result == 0) {
      EXPECT_EQ(IDOf(record.data()), 100);
    }
  }

  // Each read has a limit of its own: time spent between reads does not count.
  ASSERT_EQ(cursor->FilterSetTimeout(500), 0u);
  slow.every = 60;  // IDs 30, 60, 90; two refusals before each
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  // The match is the third judgement, at 600 ms, and it is still returned rather than cut off by
  // the 500 ms limit.
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 30);
  TFakeEngineClock::Advance(10000);
  // After 10000 ms idle, this read starts its own 500 ms limit: IDs 40 and 50 are refused, then 60
  // is taken.
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(IDOf(record.data()), 60);
}

TEST_F(RemoteCursorFiltersTest, ADuplicateCopiesActiveLocalFiltersOnly) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_NE(cursor, nullptr);
  Rows(10);
  int32_t limit = 140;
  auto server = Above(20);
  TnxFilterID a = 0, b = 0;
  ASSERT_EQ(cursor->FilterAddCustom(server.get(), a, true), 0u);
  ASSERT_EQ(cursor->FilterAddCallback(&limit, &AmountAboveCallback, b, true), 0u);
  TnxAbstractCursor* copy = nullptr;
  ASSERT_EQ(cursor->Duplicate(omReadWrite, copy), 0u);
  auto* dup = static_cast<TnxRemoteCursor*>(copy);
  // The copy holds a single filter, not a hub: the local callback came over, the server filter did
  // not.
  ASSERT_NE(dup->Filter(), nullptr);
  EXPECT_TRUE(dup->HasActiveLocalFilter());
  EXPECT_EQ(dynamic_cast<TnxFilterEngineHub*>(dup->Filter()), nullptr);
  // The callback alone gives IDs 80, 90 and 100; so would the pair with Amount > 20, which is why
  // the hub check above is needed.
  EXPECT_EQ(ReadAll(dup), (std::vector<int32_t>{80, 90, 100}));
  copy->Free();
  // Freeing the copy leaves the original's server filter in place.
  EXPECT_EQ(ServerFilters().size(), 1u);
}

// ---- the stand-in engines ----

TEST_F(RemoteCursorFiltersTest, StandInEnginesReportTheirOwnChangesOnly) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47001);
  ASSERT_NE(cursor, nullptr);
  // A filter the test server never handed out: its answers are scripted.
  handler->Script(0x363, Fixed(0));
  handler->Script(0x365, Fixed(0));
  {
    TnxRemoteFilterEngine engine(*cursor, 42);
    size_t before = SentCount(session);
    // ActivateFilter(0) succeeds and sends nothing; only the engine's own ID sends the activate
    // request carrying 42.
    ASSERT_EQ(engine.ActivateFilter(0), 0u);
    EXPECT_EQ(SentCount(session), before);
    ASSERT_EQ(engine.ActivateFilter(engine.FilterID()), 0u);
    EXPECT_EQ(SentBy(session, before), (Ids{0x363}));
    EXPECT_EQ(LastPayload(0x363), Raw(cursor, 42));
    EXPECT_EQ(engine.ActivateFilter(engine.FilterID() + 1), nxeInvalidFilterHandle);
    // The engine matches any buffer, even none, since the server does the evaluation.
    EXPECT_TRUE(engine.MatchesBuffer(nullptr));
    EXPECT_FALSE(engine.IsEvalLocal());
    // No descriptor can be built from a server-side engine, so the call throws.
    EXPECT_THROW(engine.CreateDescriptor(), EnxRemoteFilterEngineException);
  }
  // Leaving the scope destroyed the engine, and the destruction sent the remove request for 42.
  EXPECT_EQ(LastPayload(0x365), Raw(cursor, 42));

  size_t before = SentCount(session);
  {
    TnxRemoteKeyFilterEngine engine(*cursor, 7);
    EXPECT_THROW(engine.CreateDescriptor(), EnxRemoteKeyFilterEngineException);
  }
  // The key engine's destruction likewise sent a key remove for 7.
  EXPECT_EQ(SentBy(session, before), (Ids{0x36D}));
  EXPECT_EQ(LastPayload(0x36D), Raw(cursor, 7));

  before = SentCount(session);
  {
    TnxRemoteKeyFilterEngine engine(*cursor, 8);
    // Once disconnected, neither the engine nor its copy sends anything when destroyed.
    engine.Disconnect();
    std::unique_ptr<TnxBaseFilterEngine> copy = engine.Duplicate(nullptr);
    EXPECT_FALSE(static_cast<TnxRemoteFilterEngine&>(*copy).Connected());
  }
  EXPECT_EQ(SentCount(session), before);
}

}  // namespace
}  // namespace revurov::testing
