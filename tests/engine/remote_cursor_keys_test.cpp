// The remote cursor's keys, ranges, index switches, bookmarks and record
// numbers over loopback TCP: the binary layouts byte by byte, the work
// done locally without a request, and the server's answers checked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/remote/remote_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "support/remote_cursor_fixture.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;
using Bytes = std::vector<uint8_t>;

constexpr TnxClientFeatures kRemoteCursorKeysNoReduction = nxAllClientFeatures & ~(1u << cfMessageReduction);

// Writes the value at the given offset through the platform store helpers, so expected payloads
// share the byte order the cursor's payloads are compared in. Nothing checks bounds: the buffer
// must already hold aAt plus four bytes.
void Put32(Bytes& aBytes, size_t aAt, uint32_t aValue) { platform::StoreU32(aBytes.data() + aAt, aValue); }
// Same as Put32 for two bytes; the buffer must already reach aAt plus two.
void Put16(Bytes& aBytes, size_t aAt, uint16_t aValue) { platform::StoreU16(aBytes.data() + aAt, aValue); }
// Takes the head by value and appends the tail. The tests use it to put key or record bytes after
// a fixed-size header, and nest it for two tails.
Bytes Join(Bytes aHead, const Bytes& aTail) {
  aHead.insert(aHead.end(), aTail.begin(), aTail.end());
  return aHead;
}

// SetUp asks the fixture for three rows before every test. The tests below read IDs 10, 20 and 30
// from them, in that order, and build keys, records and bookmarks for those IDs with the fixture's
// helpers.
class RemoteCursorKeysTest : public RemoteCursorFixture {
protected:
  explicit RemoteCursorKeysTest(TServing aServing = TServing::Scripted) : RemoteCursorFixture(aServing) {}
  void SetUp() override { Rows(3); }
  // One record's length plus four spare bytes, all set to 0xEE, so no byte of the buffer starts
  // out as zero.
  Bytes Buffer() const { return Bytes(static_cast<size_t>(RecordLength()) + 4, 0xEE); }
  // The result code of sbcGetBookmarkSize is ignored; a call that does not set the size leaves 0.
  // The call sends nothing, so tests can use it between counting sent messages and checking them.
  uint32_t BookmarkSize(TnxRemoteCursor* aCursor) const {
    uint32_t size = 0;
    aCursor->sbcGetBookmarkSize(size);
    return size;
  }
};

// Also against a real server engine.
class RemoteCursorKeysModes : public RemoteCursorKeysTest, public ::testing::WithParamInterface<TServing> {
protected:
  // The serving mode comes from the test parameter, so each TEST_P body runs once scripted and
  // once against the in-process engine.
  RemoteCursorKeysModes() : RemoteCursorKeysTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Serving, RemoteCursorKeysModes, ::testing::Values(TServing::Scripted, TServing::InProcess),
                         ServingName);

// For 0x373 the header is 14 bytes: cursor ID at 0, the index argument at 4, four zero bytes at 8,
// the search action at 12, and at 13 0xFF for a key or 0 for a record. 0x37A adds the record
// length at 14 and a flipped-order flag at 18, making 19 bytes. The key or record bytes follow the
// header.
TEST_P(RemoteCursorKeysModes, SetToKeyLaysOutItsPayloadAndPositions) {
  const struct {
    const char* name;
    int32_t version;
    TnxClientFeatures features;
    bool sync;
    bool flip;
    bool recordForm;
    TnxMsgID msgID;
  } rows[] = {
      {"a key", 47501, nxAllClientFeatures, false, false, false, 0x373},
      {"a key, then sync", 47501, nxAllClientFeatures, true, false, false, 0x37A},
      {"a key, then sync in flipped order", 47501, nxAllClientFeatures, true, true, false, 0x37A},
      {"47001 knows no sync", 47001, nxAllClientFeatures, true, true, false, 0x373},
      {"a record, built into a key here", 47501, nxAllClientFeatures, false, false, true, 0x373},
      {"a record sent as it is without message reduction", 47501, kRemoteCursorKeysNoReduction, false, false, true, 0x373},
  };
  // Each row opens its own cursor and sets its own client features. The features are set back to
  // all at the end of the row, so a row without message reduction does not leak into the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    // The sync option only picks 0x37A on a 47501 server. On 47001 the row with sync still expects
    // 0x373.
    if (row.sync) cursor->AddCursorOption(acoSetToKeyFollowedBySync);
    if (row.flip) cursor->AddCursorOption(acoFlipOrder);
    Bytes key = Key(20);
    Bytes record = Record(20);
    const size_t before = SentCount(session);
    ASSERT_EQ(row.recordForm ? cursor->SetToKey(skaGreaterEqual, 1, 0, false, record.data())
                             : cursor->SetToKey(skaGreaterEqual, 1, 0, true, key.data()),
              0u);
    // A record is built into a key on the client only under message reduction. With
    // nxAllClientFeatures the key's bytes go out with flag 0xFF. With kRemoteCursorKeysNoReduction
    // the record's own bytes go out with flag 0.
    const bool sentAsKey = !row.recordForm || row.features == nxAllClientFeatures;
    const Bytes& sent = sentAsKey ? key : record;
    Bytes expected(row.msgID == 0x37A ? 19 : 14, 0);
    Put32(expected, 0, cursor->CursorID());
    Put32(expected, 4, 1);
    expected[12] = skaGreaterEqual;
    expected[13] = sentAsKey ? 0xFF : 0;
    if (row.msgID == 0x37A) {
      Put16(expected, 14, static_cast<uint16_t>(RecordLength()));
      expected[18] = row.flip ? 0xFF : 0;
    }
    EXPECT_EQ(LastPayload(row.msgID), Join(expected, sent));
    // The flip option is removed before reading, so the Prior/Next choice below follows the normal
    // order rather than the flipped one.
    cursor->RemoveCursorOption(acoFlipOrder);
    Bytes buffer = Buffer();
    if (row.msgID == 0x37A) {
      // The sync brought ahead the record a read that way gets: the next
      // one, or in flipped order the one before.
      ASSERT_EQ(row.flip ? cursor->RecordGetPrior(nxltNoLock, buffer.data())
                         : cursor->RecordGetNext(nxltNoLock, buffer.data()),
                0u);
      EXPECT_EQ(IDOf(buffer.data()), row.flip ? 10 : 20);
      EXPECT_EQ(SentBy(session, before), Ids{0x37A});
    } else {
      // On the crack before the key: no current record, the next is the key's.
      EXPECT_EQ(cursor->RecordGet(nxltNoLock, buffer.data()), nxeNoCurrentRecord);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, buffer.data()), 0u);
      EXPECT_EQ(IDOf(buffer.data()), 20);
      // Without sync, positioning, the failed current-record read and the read onwards each take
      // one request.
      EXPECT_EQ(SentBy(session, before), (Ids{0x373, 0x321, 0x322}));
    }
    // The sync option stays set after SetToKey uses it, and stays set on 47001 too, where it was
    // not sent.
    EXPECT_TRUE(cursor->HasAnyCursorOptions(nxCursorOption(acoSetToKeyFollowedBySync)) == row.sync);
    cursor->Free();
    nxSetClientFeatures(nxAllClientFeatures);
  }
}

// The 0x374 header is 19 bytes: cursor ID, index argument, then 1 and 1 at 12 and 13. The record
// length at 14 is there only when a buffer is given, and 0xFF sits at 18. The key bytes follow.
TEST_P(RemoteCursorKeysModes, RecordGetForKeyLaysOutItsPayloadAndReadsTheRecord) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes key = Key(30);
  Bytes buffer = Buffer();
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), buffer.data(), true, true), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 30);
  Bytes expected(19, 0);
  Put32(expected, 0, cursor->CursorID());
  Put32(expected, 4, 1);
  expected[12] = 1;
  expected[13] = 1;
  Put16(expected, 14, static_cast<uint16_t>(RecordLength()));
  expected[18] = 0xFF;
  EXPECT_EQ(LastPayload(0x374), Join(expected, key));
  // Position only: no record is asked.
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), nullptr, false, true), 0u);
  // With no buffer and no record wanted, the record length at 14 is zero.
  EXPECT_EQ(platform::LoadU16(LastPayload(0x374).data() + 14), 0u);
  Bytes missing = Key(25);
  EXPECT_EQ(cursor->RecordGetForKey(1, 0, true, missing.data(), buffer.data(), true, true), nxeRecordNotFound);
  // A failed search leaves no cached bookmark.
  EXPECT_FALSE(cursor->BookmarkCacheValid());
}

// With acoRecordGetForKeyFollowedByRecordGet, the record length is asked even though no buffer is
// passed. The reply is kept as an expected multi-part part, so the next RecordGet sends nothing.
TEST_P(RemoteCursorKeysModes, AChainedRecordGetForKeyLeavesTheRecordForTheNextRead) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  cursor->AddCursorOption(acoRecordGetForKeyFollowedByRecordGet);
  Bytes record = Record(20);
  // A record-form key under message reduction: built here, freed after.
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, record.data(), nullptr, true, true), 0u);
  const Bytes payload = LastPayload(0x374);
  EXPECT_EQ(platform::LoadU16(payload.data() + 14), static_cast<uint16_t>(RecordLength()));
  EXPECT_EQ(payload[18], 0xFF);
  EXPECT_EQ(cursor->ExpectedMultiPartReplies(), 1u << emprRecordGet);
  const size_t before = SentCount(session);
  Bytes buffer = Buffer();
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 20);
  EXPECT_EQ(SentCount(session), before);
}

// With acoRecordGetFollowedByGetBookmark, the 0x374 payload also asks for the bookmark size at
// offset 16. The bookmark then comes in the same reply as the record.
TEST_P(RemoteCursorKeysModes, TheBookmarkAskedWithAKeySearchComesInTheSameReply) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  cursor->AddCursorOption(acoRecordGetFollowedByGetBookmark);
  const uint32_t size = BookmarkSize(cursor);
  Bytes key = Key(20);
  Bytes buffer = Buffer();
  Bytes bookmark(size, 0);
  // Chained: the record and then its bookmark are taken without a request.
  cursor->AddCursorOption(acoRecordGetForKeyFollowedByRecordGet);
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), nullptr, true, true), 0u);
  EXPECT_EQ(platform::LoadU16(LastPayload(0x374).data() + 16), size);
  size_t before = SentCount(session);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, buffer.data()), 0u);
  ASSERT_EQ(cursor->GetBookmark(bookmark.data(), size), 0u);
  // Neither the chained RecordGet nor the GetBookmark after it sent a request.
  EXPECT_EQ(SentCount(session), before);
  EXPECT_EQ(IDOf(buffer.data()), 20);
  EXPECT_TRUE(cursor->BookmarkCacheValid());
  // The server's own answer when asked again.
  Bytes asked(size, 0);
  // The held bookmark was used up by the first GetBookmark. This one goes to the server as 0x311
  // and must match.
  ASSERT_EQ(cursor->GetBookmark(asked.data(), size), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x311});
  EXPECT_EQ(bookmark, asked);
  cursor->RemoveCursorOption(acoRecordGetForKeyFollowedByRecordGet);

  // A bookmark left untaken is not the one of a later position.
  Bytes key10 = Key(10);
  // The search for ID 10 asks for a bookmark, but it is not taken before the move to ID 20.
  // GetBookmark must then answer with 20's bookmark, the one asked above, not 10's.
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key10.data(), buffer.data(), true, true), 0u);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 20);
  Bytes after(size, 0);
  ASSERT_EQ(cursor->GetBookmark(after.data(), size), 0u);
  EXPECT_EQ(after, asked);

  // Without the option no bookmark is asked, and it takes its own request.
  cursor->RemoveCursorOption(acoRecordGetFollowedByGetBookmark);
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), buffer.data(), true, true), 0u);
  // Without the option the bookmark size field at 16 is zero, and GetBookmark needs its own 0x311.
  EXPECT_EQ(platform::LoadU16(LastPayload(0x374).data() + 16), 0u);
  before = SentCount(session);
  ASSERT_EQ(cursor->GetBookmark(bookmark.data(), size), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x311});
  EXPECT_EQ(bookmark, asked);
  cursor->Free();
}

// The header of 0x376 is 32 bytes. Start index argument at 4, start key length at 12,
// start-included at 16, 0xFF for a direct key at 17, end index argument at 18, end key length at
// 26 (0 without an end key), end-included at 30, and 0xFF at 31. 0x37B is 42 bytes and adds the
// SetToBegin-follow flag at 33. The keys follow the header.
TEST_P(RemoteCursorKeysModes, RangeSetLaysOutItsPayloadAndLimitsTheReads) {
  const struct {
    const char* name;
    int32_t version;
    TnxAbstractCursorOptions options;
    bool endKey;
    bool startIncluded;
    TnxMsgID msgID;
    // The read that fails at the range's end still sends a 0x322. So two records read means three
    // 0x322, and one record means two.
    Ids sent;  // RangeSet, SetToBegin and reads to the range's end
    std::vector<int32_t> ids;
  } rows[] = {
      {"47001: the short form", 47001, 0, true, true, 0x376, {0x376, 0x301, 0x322, 0x322, 0x322}, {20, 30}},
      {"the long form", 47501, 0, true, true, 0x37B, {0x37B, 0x301, 0x322, 0x322, 0x322}, {20, 30}},
      {"to begin alone keeps the short form", 47501, nxCursorOption(acoRangeSetFollowedBySetToBegin), true, true,
       0x376, {0x376, 0x301, 0x322, 0x322, 0x322}, {20, 30}},
      {"start excluded, no end key", 47501, 0, false, false, 0x37B, {0x37B, 0x301, 0x322, 0x322}, {30}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    cursor->AddCursorOptions(row.options);
    Bytes low = Key(20);
    Bytes high = Key(30);
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->RangeSet(1, 0, true, low.data(), row.startIncluded, 1, 0, true,
                               row.endKey ? high.data() : nullptr, true),
              0u);
    Bytes expected(row.msgID == 0x376 ? 32 : 42, 0);
    Put32(expected, 0, cursor->CursorID());
    Put32(expected, 4, 1);
    Put32(expected, 12, static_cast<uint32_t>(low.size()));
    expected[16] = row.startIncluded ? 1 : 0;
    expected[17] = 0xFF;
    Put32(expected, 18, 1);
    Put32(expected, 26, row.endKey ? static_cast<uint32_t>(high.size()) : 0);
    expected[30] = 1;
    expected[31] = 0xFF;
    if (row.msgID == 0x37B) expected[33] = (row.options & nxCursorOption(acoRangeSetFollowedBySetToBegin)) ? 1 : 0;
    EXPECT_EQ(LastPayload(row.msgID), Join(Join(expected, low), row.endKey ? high : Bytes()));
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    std::vector<int32_t> ids;
    Bytes buffer = Buffer();
    // At most four reads, stopping at the first nonzero result. For the range 20 to 30 inclusive
    // this yields 20 and 30. With the start excluded and no end key it yields only 30.
    for (int i = 0; i < 4 && cursor->RecordGetNext(nxltNoLock, buffer.data()) == 0; ++i) ids.push_back(IDOf(buffer.data()));
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(SentBy(session, before), row.sent);
    cursor->Free();
  }
}

// With the first read chained, 0x37B carries the record length at 34 and the bookmark size at 38.
// The reply already holds the first record, so RecordGetNext yields ID 20 with no request of its
// own.
TEST_P(RemoteCursorKeysModes, AChainedRangeSetHasTheFirstReadSentAhead) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  cursor->AddCursorOption(acoRangeSetFollowedByRecordGetNext);
  cursor->AddCursorOption(acoRecordGetFollowedByGetBookmark);
  Bytes low = Key(20);
  const size_t before = SentCount(session);
  ASSERT_EQ(cursor->RangeSet(1, 0, true, low.data(), true, 0, 0, true, nullptr, true), 0u);
  const Bytes payload = LastPayload(0x37B);
  ASSERT_EQ(payload.size(), 42u + low.size());
  EXPECT_EQ(platform::LoadU32(payload.data() + 34), static_cast<uint32_t>(RecordLength()));
  EXPECT_EQ(platform::LoadU32(payload.data() + 38), BookmarkSize(cursor));
  Bytes buffer = Buffer();
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 20);
  EXPECT_EQ(SentBy(session, before), Ids{0x37B});
}

// A SetToBookmark before the reset is held back and sends nothing. RangeReset either sends it
// first as 0x313 or carries it in 0x87C. That depends on sync and server version: 47005 carries
// it, 47004 does not. In every row nothing is left pending afterwards.
TEST_F(RemoteCursorKeysTest, RangeResetPicksItsFormAndCarriesAHeldBackBookmark) {
  const struct {
    const char* name;
    int32_t version;
    bool sync;
    bool heldBookmark;
    Ids sent;
  } rows[] = {
      {"plain", 47501, false, false, {0x375}},
      {"plain sends a held bookmark first", 47501, false, true, {0x313, 0x375}},
      {"synced", 47501, true, false, {0x37C}},
      {"synced carries a held bookmark", 47005, true, true, {0x87C}},
      {"47004 sends it first", 47004, true, true, {0x313, 0x37C}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    if (row.sync) cursor->AddCursorOption(acoRangeResetFollowedBySync);
    Bytes bookmark = Bookmark(30);
    if (row.heldBookmark) {
      ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size())), 0u);
    }
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->RangeReset(), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
    if (row.sent.back() == 0x87C) {
      // The 0x87C payload is written field by field: cursor ID, false, record length, 0, bookmark
      // length and bytes. After those come an empty record cache info, no marked blobs and no blob
      // numbers.
      const Bytes expected = Written([&](TnxWriter& w) {
        w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
        w.WriteBoolean(false);
        w.WriteInteger(RecordLength());
        w.WriteInteger(int32_t(0));
        w.WriteInteger(static_cast<int32_t>(bookmark.size()));
        w.WriteBinary(bookmark.data(), static_cast<int32_t>(bookmark.size()));
        nxWriteRecordCacheInfo(nxNullRecordCacheInfo, w);
        nxWriteMarkedBlobs(TnxMarkedBlobsByBlobIdx(), w);
        nxWriteBlobNrs(TnxBlobNrs(), w);
      });
      EXPECT_EQ(LastPayload(0x87C), expected);
    }
    // The synced reply held the record, so neither read sends a request. With a bookmark the
    // current record is the bookmark's ID 30. Without one, the read onwards gets the first, ID 10.
    if (row.sync) {
      // The synced record waits: the bookmark's record where one went
      // along, else the first one, which a read onwards gets.
      Bytes buffer = Buffer();
      const size_t afterReset = SentCount(session);
      EXPECT_EQ(row.heldBookmark ? cursor->RecordGet(nxltNoLock, buffer.data())
                                 : cursor->RecordGetNext(nxltNoLock, buffer.data()),
                0u);
      EXPECT_EQ(IDOf(buffer.data()), row.heldBookmark ? 30 : 10);
      EXPECT_EQ(SentCount(session), afterReset);
    }
    cursor->Free();
  }
}

// relation starts at 9, a value outside -1..1, so each check proves the call wrote it. All six
// comparisons, key against key and key against a record built into a key, are answered without a
// request.
TEST_F(RemoteCursorKeysTest, CompareKeysAnswersLocallyWhereTheKeyEngineCan) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  const struct {
    int32_t first;
    int32_t second;
    TValueRelationship relation;
  } rows[] = {{10, 20, -1}, {20, 20, 0}, {30, 20, 1}};
  const size_t before = SentCount(session);
  for (const auto& row : rows) {
    Bytes key1 = Key(row.first);
    Bytes key2 = Key(row.second);
    Bytes record2 = Record(row.second);
    TValueRelationship relation = 9;
    ASSERT_EQ(cursor->CompareKeys(0, 0, true, key1.data(), true, key2.data(), relation), 0u);
    EXPECT_EQ(relation, row.relation);
    // A record built into a key under message reduction.
    relation = 9;
    ASSERT_EQ(cursor->CompareKeys(0, 0, true, key1.data(), false, record2.data(), relation), 0u);
    EXPECT_EQ(relation, row.relation);
  }
  EXPECT_EQ(SentCount(session), before);
}

// Without message reduction a record-form key cannot be built here, so the comparison goes to the
// server as 0x377. The 22-byte header holds cursor ID and the two index arguments. Then come the
// first key's length at 12 with 0xFF at 16, and the record length at 17 with 0 at 21 for record
// form. The key and record bytes follow.
TEST_F(RemoteCursorKeysTest, CompareKeysAsksTheServerForWhatItCannotCompare) {
  nxSetClientFeatures(kRemoteCursorKeysNoReduction);
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes key1 = Key(20);
  Bytes record2 = Record(10);
  TValueRelationship relation = 9;
  ASSERT_EQ(cursor->CompareKeys(1, 2, true, key1.data(), false, record2.data(), relation), 0u);
  Bytes expected(22, 0);
  Put32(expected, 0, cursor->CursorID());
  Put32(expected, 4, 1);
  Put32(expected, 8, 2);
  Put32(expected, 12, static_cast<uint32_t>(key1.size()));
  expected[16] = 0xFF;
  Put32(expected, 17, static_cast<uint32_t>(RecordLength()));
  EXPECT_EQ(LastPayload(0x377), Join(Join(expected, key1), record2));
  EXPECT_NE(relation, 9);
  // The relation is one byte, nothing else.
  for (const Bytes& reply : {Bytes{}, Bytes{1, 0}}) {
    handler->Script(0x377, Fixed(0, reply));
    EXPECT_EQ(cursor->CompareKeys(1, 2, true, key1.data(), false, record2.data(), relation), nxeMessageUnrecognized);
  }
  handler->Script(0x377, Fixed(0, {0xFF}));
  ASSERT_EQ(cursor->CompareKeys(1, 2, true, key1.data(), false, record2.data(), relation), 0u);
  // The reply byte 0xFF is taken as signed, so the relation is -1.
  EXPECT_EQ(relation, -1);
}

// Even under message reduction, a missing second key cannot be compared locally and goes to the
// server as 0x377.
TEST_F(RemoteCursorKeysTest, AMissingKeyIsTheServersToCompare) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes key1 = Key(20);
  const size_t before = SentCount(session);
  TValueRelationship relation = 9;
  ASSERT_EQ(cursor->CompareKeys(0, 0, true, key1.data(), false, nullptr, relation), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x377});
  Bytes expected(22, 0);
  Put32(expected, 0, cursor->CursorID());
  Put32(expected, 12, static_cast<uint32_t>(key1.size()));
  expected[16] = 0xFF;
  expected[21] = 0xFF;  // a missing key counts as direct, of length 0
  EXPECT_EQ(LastPayload(0x377), Join(expected, key1));
  // The server ranks a key above a missing one, giving 1.
  EXPECT_EQ(relation, 1);
}

TEST_F(RemoteCursorKeysTest, BuildKeyNeedsAnIndex) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes record = Record(20);
  Bytes key(Key(20).size(), 0);
  ASSERT_EQ(cursor->BuildKey(record.data(), reinterpret_cast<PnxKeyBuffer>(key.data()), true), 0u);
  EXPECT_EQ(key, Key(20));
  // After this switch the cursor has no index. Building a key from a record and the reverse both
  // fail with nxeNoAssociatedIndex.
  ASSERT_EQ(cursor->SwitchToIndex(u"", -1, porFalse), 0u);
  EXPECT_EQ(cursor->BuildKey(record.data(), reinterpret_cast<PnxKeyBuffer>(key.data()), true), nxeNoAssociatedIndex);
  EXPECT_EQ(cursor->KeyToRecord(reinterpret_cast<PnxKeyBuffer>(key.data()), record.data()), nxeNoAssociatedIndex);
}

TEST_F(RemoteCursorKeysTest, SwitchToIndexTakesTheServersIndexAndItsBookmarks) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  size_t before = SentCount(session);
  // The malformed name is rejected without a request, and switching to the index already in use
  // sends nothing either. Both calls sit between before and the count check below.
  EXPECT_EQ(cursor->SwitchToIndex(u"By*ID", -1, porTrue), nxeInvalidIndexName);
  // Already there.
  EXPECT_EQ(cursor->SwitchToIndex(u"ByID", -1, porTry), 0u);
  EXPECT_EQ(SentCount(session), before);
  // On this server, porTry with a name sends 0x379 with the position as an integer. The bookmark
  // size then follows the table's index 0.
  ASSERT_EQ(cursor->SwitchToIndex(nxSequentialAccessIndexName, -1, porTry), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x379});
  EXPECT_EQ(LastPayload(0x379), Written([&](TnxWriter& w) {
              w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
              w.WriteString(nxSequentialAccessIndexName);
              w.WriteInteger(int32_t(-1));
              w.WriteInteger(int32_t(porTry));
            }));
  int32_t index = -5;
  cursor->GetIndexID(index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(BookmarkSize(cursor), table->tdGetBookmarkSize(0));
  // Any position other than porTry goes as 0x378 with a boolean, true for porTrue. The bookmark
  // size returns to that of the cursor's bookmarks object.
  ASSERT_EQ(cursor->SwitchToIndex(u"", kByID, porTrue), 0u);
  EXPECT_EQ(LastPayload(0x378), Written([&](TnxWriter& w) {
              w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
              w.WriteString(u"");
              w.WriteInteger(kByID);
              w.WriteBoolean(true);
            }));
  EXPECT_EQ(BookmarkSize(cursor), bookmarks->GetBookmarkSize());
}

TEST_F(RemoteCursorKeysTest, AnIndexOutsideTheTableFromTheServerKeepsTheOldIndex) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  // Index numbers 2, -2 and 0x7FFFFFFF in the reply are all refused as unrecognised, and the
  // cursor stays on kByID.
  for (int32_t answered : {2, -2, 0x7FFFFFFF}) {
    SCOPED_TRACE(answered);
    handler->Script(0x378, Fixed(0, Written([&](TnxWriter& w) { w.WriteInteger(answered); })));
    EXPECT_EQ(cursor->SwitchToIndex(u"", answered, porFalse), nxeMessageUnrecognized);
    int32_t index = -5;
    cursor->GetIndexID(index);
    EXPECT_EQ(index, kByID);
  }
  // An empty reply is refused as well.
  handler->Script(0x378, Fixed(0, {}));
  EXPECT_EQ(cursor->SwitchToIndex(u"", 0, porFalse), nxeMessageUnrecognized);
}

// 47001 has no 0x379, so porTry first sends 0x378 asking to keep the record. If keeping fails at
// either table end, on a deleted record or with no current record, it sends 0x378 again without
// keeping and succeeds. nxeRecordNotFound is not retried but returned.
TEST_F(RemoteCursorKeysTest, TryOnAnOldServerFallsBackToNotKeepingTheRecord) {
  const struct {
    uint32_t keepFails;
    Ids sent;
    uint32_t result;
  } rows[] = {
      {nxeAtBeginningOfTable, {0x378, 0x378}, 0},
      {nxeAtEndOfTable, {0x378, 0x378}, 0},
      {nxeRecordDeleted, {0x378, 0x378}, 0},
      {nxeNoCurrentRecord, {0x378, 0x378}, 0},
      {nxeRecordNotFound, {0x378}, nxeRecordNotFound},
  };
  TnxRemoteCursor* cursor = ConnectAndOpen(47001);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keepFails);
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Orders"].keepRecordFails = row.keepFails; });
    const size_t before = SentCount(session);
    EXPECT_EQ(cursor->SwitchToIndex(nxSequentialAccessIndexName, 0, porTry), row.result);
    EXPECT_EQ(SentBy(session, before), row.sent);
    // One message means no retry, so the last payload still asks to keep. A retry's last payload
    // has false. With a name given, the index goes as -1 even though 0 was passed.
    const bool kept = row.sent.size() == 1;
    EXPECT_EQ(LastPayload(0x378), Written([&](TnxWriter& w) {
                w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
                w.WriteString(nxSequentialAccessIndexName);
                w.WriteInteger(int32_t(-1));
                w.WriteBoolean(kept);
              }));
  }
}

// porTrue on 47005 carries the held bookmark in 0x37E. On 47004 the bookmark is sent first as
// 0x313. porFalse drops it unsent. In every row nothing stays pending.
TEST_F(RemoteCursorKeysTest, SwitchToIndexCarriesOrDropsAHeldBackBookmark) {
  const struct {
    const char* name;
    int32_t version;
    TnxPosnOnRec position;
    Ids sent;
  } rows[] = {
      {"kept: carried along", 47005, porTrue, {0x37E}},
      {"kept on 47004: sent first", 47004, porTrue, {0x313, 0x378}},
      {"not kept: dropped", 47005, porFalse, {0x378}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    Bytes bookmark = Bookmark(30);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size())), 0u);
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->SwitchToIndex(u"ByID", -1, row.position), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
    if (row.sent[0] == 0x37E) {
      EXPECT_EQ(LastPayload(0x37E), Written([&](TnxWriter& w) {
                  w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
                  w.WriteString(u"ByID");
                  w.WriteInteger(int32_t(-1));
                  w.WriteInteger(int32_t(porTrue));
                  w.WriteInteger(static_cast<int32_t>(bookmark.size()));
                  w.WriteBinary(bookmark.data(), static_cast<int32_t>(bookmark.size()));
                }));
    }
    cursor->Free();
  }
}

// A size other than the cursor's bookmark size is refused with nxeInvalidParameter, and no
// bookmark is cached. The 0x311 payload is the cursor ID and the bookmark size.
TEST_F(RemoteCursorKeysTest, GetBookmarkChecksItsSizeAndTheReply) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes key = Key(20);
  ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 0, 0, true, key.data()), 0u);
  const uint32_t size = BookmarkSize(cursor);
  Bytes bookmark(size + 1, 0);
  EXPECT_EQ(cursor->GetBookmark(bookmark.data(), size + 1), nxeInvalidParameter);
  EXPECT_FALSE(cursor->BookmarkCacheValid());
  ASSERT_EQ(cursor->GetBookmark(bookmark.data(), size), 0u);
  bookmark.resize(size);
  EXPECT_EQ(bookmark, Bookmark(20));
  EXPECT_TRUE(cursor->BookmarkCacheValid());
  Bytes expected(8);
  Put32(expected, 0, cursor->CursorID());
  Put32(expected, 4, size);
  EXPECT_EQ(LastPayload(0x311), expected);
  // Nil: only the cursor's own copy is refreshed.
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  EXPECT_FALSE(cursor->BookmarkCacheValid());
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, nullptr), 0u);
  // Even with no buffer and size 0, the request carries the cursor's own bookmark size, so the
  // payload equals the earlier one.
  ASSERT_EQ(cursor->GetBookmark(nullptr, 0), 0u);
  EXPECT_TRUE(cursor->BookmarkCacheValid());
  EXPECT_EQ(LastPayload(0x311), expected);
  // A reply one byte short of the bookmark size, or one byte over, is refused with
  // nxeInvalidParameter.
  for (const Bytes& reply : {Bytes(size - 1, 0), Bytes(size + 1, 0)}) {
    handler->Script(0x311, Fixed(0, reply));
    EXPECT_EQ(cursor->GetBookmark(bookmark.data(), size), nxeInvalidParameter);
  }
}

TEST_F(RemoteCursorKeysTest, BookmarksAreCheckedAndComparedLocally) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  Bytes b10 = Bookmark(10);
  Bytes b20 = Bookmark(20);
  Bytes broken = b20;
  // Flipping one bit in the last byte makes a bookmark that fails the local check.
  broken.back() ^= 0x40;
  const uint32_t size = static_cast<uint32_t>(b10.size());
  const size_t before = SentCount(session);
  TValueRelationship relation = 9;
  ASSERT_EQ(cursor->CompareBookmarks(b10.data(), b20.data(), size, relation), 0u);
  EXPECT_EQ(relation, -1);
  ASSERT_EQ(cursor->CompareBookmarks(b20.data(), b10.data(), size, relation), 0u);
  EXPECT_EQ(relation, 1);
  // The broken bookmark is refused locally by compare, check and SetToBookmark alike. The refused
  // SetToBookmark holds nothing back, and no call in this test sends a request.
  EXPECT_EQ(cursor->CompareBookmarks(b10.data(), broken.data(), size, relation), nxeBookmarkMismatch);
  EXPECT_EQ(cursor->BookmarkCheckLocal(broken.data(), size), nxeBookmarkMismatch);
  EXPECT_EQ(cursor->SetToBookmark(broken.data(), size), nxeBookmarkMismatch);
  EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
  platform::TnxVariant variant;
  EXPECT_EQ(cursor->BookmarkAsVariant(b10.data(), size, variant), 0u);
  EXPECT_EQ(SentCount(session), before);
}

// On 47005 the held bookmark rides along in 0x319. On 47004 it goes first as 0x313, then RecNoGet
// as 0x316. The payload is the cursor ID and 0xFF for the true argument. 0x319 adds the bookmark
// length at 5 and the bookmark bytes. The bookmark of ID 20 gives record number 2.
TEST_F(RemoteCursorKeysTest, RecNoGetCarriesAHeldBackBookmarkOnNewServers) {
  const struct {
    int32_t version;
    Ids sent;
  } rows[] = {{47005, {0x319}}, {47004, {0x313, 0x316}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    Bytes bookmark = Bookmark(20);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size())), 0u);
    const size_t before = SentCount(session);
    uint32_t recNo = 0;
    ASSERT_EQ(cursor->RecNoGet(recNo, true), 0u);
    EXPECT_EQ(recNo, 2u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    Bytes expected(5, 0);
    Put32(expected, 0, cursor->CursorID());
    expected[4] = 0xFF;
    if (row.sent[0] == 0x319) {
      expected.resize(7);
      Put16(expected, 5, static_cast<uint16_t>(bookmark.size()));
      expected = Join(expected, bookmark);
    }
    EXPECT_EQ(LastPayload(row.sent.back()), expected);
    cursor->Free();
  }
}

TEST_F(RemoteCursorKeysTest, RecordNumbersAreSetPlainOrSynced) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  // RecNoSupported answers 0, the no-error code.
  EXPECT_EQ(cursor->RecNoSupported(), 0u);
  Bytes buffer = Buffer();
  size_t before = SentCount(session);
  // Record numbers count from 1, so 3 is ID 30 and 1 is ID 10. 0x317 is the cursor ID, the number,
  // and 0 for the false argument. The plain set leaves the read to its own 0x321.
  ASSERT_EQ(cursor->RecNoSet(3, false), 0u);
  Bytes expected(9, 0);
  Put32(expected, 0, cursor->CursorID());
  Put32(expected, 4, 3);
  EXPECT_EQ(LastPayload(0x317), expected);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 30);
  EXPECT_EQ(SentBy(session, before), (Ids{0x317, 0x321}));
  cursor->AddCursorOption(acoRecNoSetFollowedBySync);
  before = SentCount(session);
  // With acoRecNoSetFollowedBySync the set goes as 0x318, and the reply's parts wait as expected
  // multi-part replies. RecordGet is then answered with no request.
  ASSERT_EQ(cursor->RecNoSet(1, false), 0u);
  EXPECT_EQ(cursor->ExpectedMultiPartReplies(), 0x7u);
  ASSERT_EQ(cursor->RecordGet(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(IDOf(buffer.data()), 10);
  EXPECT_EQ(SentBy(session, before), Ids{0x318});
  uint32_t recNo = 0;
  // A three-byte reply to 0x316 is rejected as unrecognised.
  handler->Script(0x316, Fixed(0, {1, 0, 0}));
  EXPECT_EQ(cursor->RecNoGet(recNo, false), nxeMessageUnrecognized);
}

}  // namespace
}  // namespace revurov::testing
