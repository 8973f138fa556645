// The remote cursor's record changes over loopback TCP: which request form
// each server version and feature set gets, their payloads byte for byte,
// the cached auto-inc value, and replies checked before they are used.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/remote/remote_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/remote_cursor_fixture.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Clears only the bit at position cfMessageReduction, so the rows that use this set get the
// unreduced request forms. For example, a modify on 47002 goes out as 0x332 instead of 0x335.
constexpr TnxClientFeatures kRemoteCursorChangesNoReduction = nxAllClientFeatures & ~(1u << cfMessageReduction);
// Clears only the auto-inc cache bit. Without it the cursor keeps no value, and its cached value
// reads -1 after an insert or an AutoIncSet.
constexpr TnxClientFeatures kNoAutoIncCache = nxAllClientFeatures & ~(1u << cfAutoIncCache);
// The AND of the two masks clears both bits. A 47005 insert then falls all the way back to 0x331.
constexpr TnxClientFeatures kNeither = kRemoteCursorChangesNoReduction & kNoAutoIncCache;

// Packs the value as eight bytes through platform::StoreU64, so the reply has the same byte order
// the cursor reads. For example, -5 goes in as its two's-complement bit pattern.
TaggedBytes Int64Bytes(int64_t aValue) {
  TaggedBytes out(8);
  platform::StoreU64(out.data(), static_cast<uint64_t>(aValue));
  return out;
}

// The text an operation left for its code on this thread.
std::u16string RemoteCursorChangesLastMessage() {
  // The code is filled in but dropped; only the text is compared, as with the CopyRecords message.
  uint32_t code = 0;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  return message;
}

// Each change test starts from three server rows. Tests that loop over table rows call Rows again
// for each row, so every row starts from a known table.
class RemoteCursorChangesTest : public RemoteCursorFixture {
protected:
  // Rows(3) runs before each test, so the rows at indices 1 and 2 exist for the bookmark and
  // positioning steps.
  void SetUp() override { Rows(3); }
  // Client features are global state that the table rows change. Putting the full set back keeps a
  // reduced set from reaching the next test.
  void TearDown() override { nxSetClientFeatures(nxAllClientFeatures); }
  // Fills the buffer with 0xEE, so a buffer the cursor never wrote compares equal to a fresh
  // Buffer() and one it wrote does not.
  std::vector<uint8_t> Buffer() const { return std::vector<uint8_t>(static_cast<size_t>(RecordLength()), 0xEE); }
  uint32_t BookmarkSize(TnxRemoteCursor* aCursor) const {
    uint32_t size = 0;
    // The returned code is ignored, so a failing call leaves the size at 0 in the expected
    // payloads.
    aCursor->sbcGetBookmarkSize(size);
    return size;
  }
  // Reads the handler's rows for the "Orders" table inside Configure and returns a copy. Each call
  // takes a new snapshot of what the server holds after a change.
  std::vector<std::vector<uint8_t>> ServerRecords() {
    std::vector<std::vector<uint8_t>> records;
    handler->Configure([&](TTestCommandHandler& h) { records = h.CursorRows[u"Orders"].records; });
    return records;
  }
  // Positions on the record with aID through a held-back SetToBookmark.
  void HoldBookmark(TnxRemoteCursor* aCursor, int32_t aID) {
    // SetToBookmark answers 0 but only marks the move as pending. The next change request then
    // either carries the bookmark itself or is preceded by a separate 0x313, as the tables show.
    std::vector<uint8_t> bookmark = Bookmark(aID);
    ASSERT_EQ(aCursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size())), 0u);
    ASSERT_TRUE(aCursor->DelayedSetToBookmarkPending());
  }
};

// Each row gives a server version, a feature set, whether a pointer for the auto-inc value is
// passed, and whether a read follows. The row also gives the message ID expected, whether the
// value is asked for, and the cached value afterwards (-1 meaning unknown).
TEST_F(RemoteCursorChangesTest, InsertPicksItsFormByServerAndFeaturesAndWritesItsPayload) {
  const struct {
    const char* name;
    int32_t version;
    TnxClientFeatures features;
    bool autoIncGiven;
    bool followedByGet;
    TnxMsgID sent;
    bool wanted;           // the auto-inc value is asked for
    int64_t cachedAfter;   // the handler counts 0 -> 1
  } rows[] = {
      {"47001 with a pointer", 47001, nxAllClientFeatures, true, false, 0x331, false, -1},
      {"47002 without a pointer still asks", 47002, nxAllClientFeatures, false, false, 0x336, true, 1},
      {"47002 without the auto-inc cache", 47002, kNoAutoIncCache, false, false, 0x331, false, -1},
      {"47002 with a pointer, cache off", 47002, kNoAutoIncCache, true, false, 0x336, true, -1},
      {"47005 reduced", 47005, nxAllClientFeatures, false, false, 0x337, true, 1},
      {"47005 reduced, cache off", 47005, kNoAutoIncCache, false, false, 0x337, false, -1},
      {"47005 followed by a read", 47005, nxAllClientFeatures, true, true, 0x336, true, 1},
      {"47005 unreduced, cache off", 47005, kNeither, false, false, 0x331, false, -1},
  };
  // Every row opens its own cursor on an emptied table and frees it at the end, so no cursor
  // option or cache carries over.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the connection and the open, so the whole insert runs under this row's features.
    nxSetClientFeatures(row.features);
    // With an empty table the insert leaves exactly one server record, which the checks below
    // compare byte for byte.
    Rows(0);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    // The option is used up by the insert. The check below confirms it is cleared whatever form
    // went out.
    if (row.followedByGet) cursor->AddCursorOption(acoRecordInsertFollowedByRecordGet);
    std::vector<uint8_t> record = Record(77, 5);
    // 1234 never survives: the insert writes 1 when the value is asked for (the handler's counter
    // moves from 0 to 1) and -1 when it is not.
    int64_t autoInc = 1234;
    const size_t before = SentCount(session);
    // A null pointer means the caller wants no value. On 47002 with the cache feature the request
    // still asks, so the cache can be filled.
    ASSERT_EQ(cursor->RecordInsert(nxltWriteLock, record.data(), row.autoIncGiven ? &autoInc : nullptr), 0u);
    EXPECT_EQ(SentBy(session, before), Ids{row.sent});
    EXPECT_FALSE(cursor->HasAnyCursorOptions(nxCursorOption(acoRecordInsertFollowedByRecordGet)));
    if (row.autoIncGiven) {
      EXPECT_EQ(autoInc, row.wanted ? 1 : -1);
    }
    // Only rows that ask for the value with the cache feature on leave 1 cached. The "47002 with a
    // pointer, cache off" row asks but caches nothing.
    EXPECT_EQ(cursor->CachedAutoInc(), row.cachedAfter);
    // All forms share the cursor ID, lock type, record length, the record in a list, and the
    // bookmark size. 0x331 stops there, 0x336 adds the wanted flag, and 0x337 adds four more
    // fields.
    const TaggedBytes expected = Written([&](TnxWriter& w) {
      w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
      w.WriteInteger(int32_t(nxltWriteLock));
      w.WriteInteger(RecordLength());
      w.WriteListBegin();
      w.Write(record.data(), RecordLength());
      w.WriteListEnd();
      w.WriteInteger(static_cast<int32_t>(BookmarkSize(cursor)));
      if (row.sent == 0x331) return;
      w.WriteBoolean(row.wanted);
      if (row.sent == 0x336) return;
      w.WriteInteger(int32_t(0));  // record length to send back
      w.WriteBoolean(false);       // flip order
      w.WriteBoolean(false);       // to the cache
      w.WriteInteger(int32_t(0));  // no blob batch
    });
    // LastPayload is keyed by message ID, so each row compares only the request of the form it
    // expects.
    EXPECT_EQ(LastPayload(row.sent), expected);
    ASSERT_EQ(ServerRecords().size(), 1u);
    EXPECT_EQ(ServerRecords()[0], record);
    // Each row's cursor is freed before the next row connects again.
    cursor->Free();
  }
}

// Opens on 47002 with all features, so an insert with a pointer goes out as 0x336 and its reply
// must carry the 8-byte value.
TEST_F(RemoteCursorChangesTest, TheAutoIncReplyIsCheckedAndANegativeValueLeavesTheCache) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47002);
  std::vector<uint8_t> record = Record(77);
  // AutoIncSet fills the cache directly. This gives a known 40 to check that the later replies
  // leave it alone.
  ASSERT_EQ(cursor->AutoIncSet(40), 0u);
  EXPECT_EQ(cursor->CachedAutoInc(), 40);
  int64_t autoInc = 0;
  // A well-formed 8-byte reply holding -5: the caller receives it, but a negative value is not put
  // in the cache.
  handler->Script(0x336, Fixed(0, Int64Bytes(-5)));
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), &autoInc), 0u);
  EXPECT_EQ(autoInc, -5);
  EXPECT_EQ(cursor->CachedAutoInc(), 40);
  // Any body that is not exactly 8 bytes is refused. 0, 4 and 7 bytes cover empty, a 32-bit value,
  // and one byte short.
  for (size_t size : {0u, 4u, 7u}) {
    SCOPED_TRACE(size);
    handler->Script(0x336, Fixed(0, TaggedBytes(size, 1)));
    EXPECT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), &autoInc), nxeMessageUnrecognized);
    // A refused reply still resets the caller's value to -1 and does not leave the old -5.
    EXPECT_EQ(autoInc, -1);
  }
  // A refused insert answers the server's code and leaves the cache.
  handler->Script(0x336, Fixed(nxeKeyViolation));
  // The server's error code comes back unchanged, and no cached value is touched.
  EXPECT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), nxeKeyViolation);
  EXPECT_EQ(cursor->CachedAutoInc(), 40);
  // A null record buffer is refused with nxeInvalidParameter.
  EXPECT_EQ(cursor->RecordInsert(nxltNoLock, nullptr, nullptr), nxeInvalidParameter);
}

// The insert on 47002 with the cache feature asks for the value, so the cache holds 1 before the
// first AutoIncGet.
TEST_F(RemoteCursorChangesTest, AutoIncGetAnswersFromTheCacheOnlyWhenAllowedAndKnown) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47002);
  std::vector<uint8_t> record = Record(77);
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
  size_t before = SentCount(session);
  uint32_t value = 0;
  // Two gets with the cache allowed both answer 1 from the cache. The unchanged sent count shows
  // no 0x351 went out.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cursor->AutoIncGet(value, true), 0u);
    EXPECT_EQ(value, 1u);
  }
  EXPECT_EQ(SentCount(session), before);
  // Not allowed: the server is asked, and its answer is cached.
  handler->Configure([](TTestCommandHandler& h) { h.CursorRows[u"Orders"].autoInc = 9; });
  // With the cache not allowed, 0x351 is sent and its answer of 9 replaces the cached 1.
  ASSERT_EQ(cursor->AutoIncGet(value, false), 0u);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(cursor->CachedAutoInc(), 9);
  EXPECT_EQ(SentBy(session, before), Ids{0x351});
  // The 0x351 reply must be four bytes. An empty or 3-byte body is refused and resets the value to
  // 0.
  for (size_t size : {0u, 3u}) {
    handler->Script(0x351, Fixed(0, TaggedBytes(size, 1)));
    EXPECT_EQ(cursor->AutoIncGet(value, false), nxeMessageUnrecognized);
    EXPECT_EQ(value, 0u);
  }
  // A batch insert makes the value unknown: the next get asks.
  handler->Script(0x351, Fixed(0, {7, 0, 0, 0}));
  // A 12-byte zeroed batch is long enough to pass the length check that refuses the 3-byte stream
  // in the batch test.
  TnxMemoryStream batch(-1);
  batch.SetSize(12);
  ASSERT_EQ(cursor->RecordInsertBatch(batch), 0u);
  // After a batch insert the cached value is -1, so a get that allows the cache must still ask the
  // server.
  EXPECT_EQ(cursor->CachedAutoInc(), -1);
  before = SentCount(session);
  ASSERT_EQ(cursor->AutoIncGet(value, true), 0u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(SentBy(session, before), Ids{0x351});
  // Without the feature nothing is cached.
  nxSetClientFeatures(kNoAutoIncCache);
  ASSERT_EQ(cursor->AutoIncSet(3), 0u);
  EXPECT_EQ(cursor->CachedAutoInc(), -1);
  // 0x352 carries the cursor ID followed by the value, four bytes each, eight in all.
  TaggedBytes expected(8);
  platform::StoreU32(expected.data(), cursor->CursorID());
  platform::StoreU32(expected.data() + 4, 3);
  EXPECT_EQ(LastPayload(0x352), expected);
}

// The cursor opened with the fixture's default version.
TEST_F(RemoteCursorChangesTest, RecordInsertBatchWritesTheCursorIDAndDropsAHeldBookmark) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  TnxMemoryStream tooShort(-1);
  tooShort.SetSize(3);
  const size_t before = SentCount(session);
  // A 3-byte stream is refused and nothing is sent. `before` therefore still counts from here for
  // the later ID check.
  EXPECT_EQ(cursor->RecordInsertBatch(tooShort), nxeInvalidParameter);
  EXPECT_EQ(SentCount(session), before);
  // A held bookmark is set up to show that the batch drops it: no 0x313 goes out, and the pending
  // flag clears.
  HoldBookmark(cursor, 20);
  TnxMemoryStream batch(-1);
  // The first four bytes are overwritten by the cursor ID in the request, and the rest go out as
  // written.
  const uint8_t body[] = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3};
  batch.Write(body, sizeof body);
  ASSERT_EQ(cursor->RecordInsertBatch(batch), 0u);
  EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
  EXPECT_EQ(SentBy(session, before), Ids{0x382});
  TaggedBytes expected(body, body + sizeof body);
  platform::StoreU32(expected.data(), cursor->CursorID());
  EXPECT_EQ(LastPayload(0x382), expected);
}

// Every row modifies the record with ID 20. Held rows reach it through a pending bookmark, and the
// others through two reads from the start.
TEST_F(RemoteCursorChangesTest, ModifyCarriesAHeldBookmarkOnNewServersAndSendsItFirstOnOlder) {
  const struct {
    const char* name;
    int32_t version;
    TnxClientFeatures features;
    bool held;
    bool sync;
    Ids sent;
  } rows[] = {
      {"47001", 47001, nxAllClientFeatures, false, false, {0x332}},
      {"47002 reduced", 47002, nxAllClientFeatures, false, false, {0x335}},
      {"47002 unreduced", 47002, kRemoteCursorChangesNoReduction, false, false, {0x332}},
      {"47004 with a held bookmark", 47004, nxAllClientFeatures, true, false, {0x313, 0x335}},
      {"47005 with a held bookmark", 47005, nxAllClientFeatures, true, false, {0x338}},
      {"47005 with a held bookmark and sync", 47005, nxAllClientFeatures, true, true, {0x338}},
      {"47005 unreduced with a held bookmark", 47005, kRemoteCursorChangesNoReduction, true, false, {0x338}},
  };
  // Rows(3) restores the table before each row, so ServerRecords()[1] is the record being changed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    Rows(3);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    if (row.held) {
      HoldBookmark(cursor, 20);
    } else {
      // Two reads from the start position the cursor on the second record, which is the same
      // record the held bookmark names.
      ASSERT_EQ(cursor->SetToBegin(), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, Buffer().data()), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, Buffer().data()), 0u);
    }
    // With this option the modify asks for the record back: the length field below becomes
    // RecordLength instead of 0.
    if (row.sync) cursor->AddCursorOption(acoRecordModifyFollowedBySync);
    std::vector<uint8_t> changed = Record(20, 999);
    const size_t before = SentCount(session);
    // The second argument is written as the leading boolean of the payload.
    ASSERT_EQ(cursor->RecordModify(changed.data(), true, nullptr), 0u);
    // 47004 cannot carry the bookmark, so it sends 0x313 first and then 0x335. 47005 carries it
    // inside 0x338 even with reduction off.
    EXPECT_EQ(SentBy(session, before), row.sent);
    EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
    EXPECT_EQ(ServerRecords()[1], changed);
    const TnxMsgID id = row.sent.back();
    const std::vector<uint8_t> bookmark = Bookmark(20);
    // The common part is the cursor ID, the boolean, the record length, and the record in a list.
    // 0x338 adds an extra boolean, and 0x332 ends with the bookmark size.
    const TaggedBytes expected = Written([&](TnxWriter& w) {
      w.WriteInteger(static_cast<int32_t>(cursor->CursorID()));
      w.WriteBoolean(true);
      w.WriteInteger(RecordLength());
      w.WriteListBegin();
      w.Write(changed.data(), RecordLength());
      w.WriteListEnd();
      if (id == 0x338) w.WriteBoolean(false);
      if (id == 0x332) {
        w.WriteInteger(static_cast<int32_t>(BookmarkSize(cursor)));
        return;
      }
      // This field is the record length the server should send back: nonzero only when a sync was
      // asked for.
      w.WriteInteger(row.sync ? RecordLength() : 0);
      w.WriteInteger(int32_t(0));
      w.WriteBoolean(false);
      // Only 0x338 goes on, with a further boolean, an integer 0, then the bookmark's length and
      // bytes.
      if (id != 0x338) return;
      w.WriteBoolean(false);
      w.WriteInteger(int32_t(0));
      w.WriteInteger(static_cast<int32_t>(bookmark.size()));
      w.Write(bookmark.data(), static_cast<int64_t>(bookmark.size()));
    });
    EXPECT_EQ(LastPayload(id), expected);
    if (row.sync) {
      // The read after it was sent ahead.
      EXPECT_EQ(cursor->ExpectedMultiPartReplies(), 0x7u);
      std::vector<uint8_t> record = Buffer();
      const size_t afterModify = SentCount(session);
      // RecordGet returns the changed record without sending, because the reply to the modify
      // already held it.
      ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
      EXPECT_EQ(record, changed);
      EXPECT_EQ(SentCount(session), afterModify);
    }
    cursor->Free();
  }
}

TEST_F(RemoteCursorChangesTest, ModifyRefusesADiffAndARecordItsFilterWouldNotLock) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  std::vector<uint8_t> record = Record(10);
  TnxRecordDiff diff;
  const size_t before = SentCount(session);
  // A diff is refused and a null record is refused. Neither sends anything.
  EXPECT_EQ(cursor->RecordModify(record.data(), false, &diff), nxeInvalidParameter);
  EXPECT_EQ(cursor->RecordModify(nullptr, false, nullptr), nxeInvalidParameter);
  EXPECT_EQ(SentCount(session), before);
  // No current record on the server: its code comes back.
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  // After SetToBegin there is no current record, so the request goes out and the server's
  // nxeNoCurrentRecord is returned.
  EXPECT_EQ(cursor->RecordModify(record.data(), false, nullptr), nxeNoCurrentRecord);
}

// The size column is the full payload length. 0x333 has 6 bytes, 0x334 has 11, and 0x339 has 13
// plus the bookmark.
TEST_F(RemoteCursorChangesTest, DeletePayloadsGrowWithTheFormAndTheRecordComesBack) {
  const struct {
    const char* name;
    int32_t version;
    bool held;
    bool sync;
    bool buffer;
    Ids sent;
    size_t size;
  } rows[] = {
      {"plain", 47001, false, false, true, {0x333}, 6},
      {"plain without a buffer", 47005, false, false, false, {0x333}, 6},
      {"sync on 47001 stays plain", 47001, false, true, true, {0x333}, 6},
      {"sync on 47002", 47002, false, true, true, {0x334}, 11},
      {"held bookmark on 47004", 47004, true, false, true, {0x313, 0x333}, 6},
      {"held bookmark on 47005", 47005, true, false, true, {0x339}, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rows(3);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    if (row.held) {
      HoldBookmark(cursor, 20);
    } else {
      ASSERT_EQ(cursor->SetToBegin(), 0u);
      // RecordGetNext with a null buffer only positions the cursor, which is enough to reach the
      // record with ID 20.
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, nullptr), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, nullptr), 0u);
    }
    // A sync on 47001 still goes out as 0x333, while on 47002 it needs 0x334.
    if (row.sync) cursor->AddCursorOption(acoRecordDeleteFollowedBySync);
    std::vector<uint8_t> deleted = Buffer();
    const size_t before = SentCount(session);
    // The second argument is 0 here. The last test shows a nonzero one is refused.
    ASSERT_EQ(cursor->RecordDelete(row.buffer ? deleted.data() : nullptr, 0), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    // The sync option is used up by the delete in every row, including the one where the plain
    // form went out.
    EXPECT_FALSE(cursor->HasAnyCursorOptions(nxCursorOption(acoRecordDeleteFollowedBySync)));
    if (row.buffer) {
      EXPECT_EQ(IDOf(deleted.data()), 20);
    }
    // One of the three server rows is gone in every form.
    ASSERT_EQ(ServerRecords().size(), 2u);
    TaggedBytes expected(row.size, 0);
    platform::StoreU32(expected.data(), cursor->CursorID());
    // Bytes 4 and 5 hold the record length to return, 0 when no buffer is passed. The 0x333
    // payload of a 47005 delete without a buffer is therefore the cursor ID and two zero bytes.
    platform::StoreU16(expected.data() + 4, static_cast<uint16_t>(row.buffer ? RecordLength() : 0));
    // 0x334 repeats the record length at offset 6, and bytes 8 to 10 stay zero.
    if (row.sent.back() == 0x334) platform::StoreU16(expected.data() + 6, static_cast<uint16_t>(RecordLength()));
    // 0x339 puts the bookmark size at offset 11, and the bookmark bytes follow the 13-byte header.
    if (row.sent.back() == 0x339) {
      const std::vector<uint8_t> bookmark = Bookmark(20);
      platform::StoreU16(expected.data() + 11, static_cast<uint16_t>(bookmark.size()));
      expected.insert(expected.end(), bookmark.begin(), bookmark.end());
    }
    EXPECT_EQ(LastPayload(row.sent.back()), expected);
    cursor->Free();
  }
}

// Each row scripts a 0x333 reply code and body. The body is the record with bytes added or taken
// off, or no record at all. The row gives the result and whether the record reached the caller's
// buffer.
TEST_F(RemoteCursorChangesTest, DeleteRepliesAreCheckedAgainstTheirCode) {
  const struct {
    const char* name;
    uint32_t code;
    int extra;  // reply bytes beyond the record length (-1: one short)
    bool record;
    uint32_t result;
    bool copied;
  } rows[] = {
      {"the record", 0, 0, true, 0, true},
      {"an empty reply returns none", 0, 0, false, 0, false},
      {"one byte short", 0, -1, true, nxeMessageUnrecognized, false},
      {"one byte long", 0, 1, true, nxeMessageUnrecognized, false},
      {"code 3 with a stale identity", 3, 16, true, 0, true},
      {"code 4 with a stale identity", 4, 16, true, 0, true},
      {"code 3 without the identity", 3, 0, true, nxeMessageUnrecognized, false},
      {"code 4 one byte short", 4, 15, true, nxeMessageUnrecognized, false},
      {"a stale cached record", 0x22F3, 16, false, 0x2203, false},
      {"a stale cached record cut short", 0x22F3, 15, false, nxeMessageUnrecognized, false},
      {"cache is valid for a cache never named", 2, 0, true, nxeMessageUnrecognized, false},
      {"the server's own error", nxeRecordLocked, 0, false, nxeRecordLocked, false},
  };
  // Positioned at the start: the scripted reply decides the outcome, not the handler's own table.
  TnxRemoteCursor* cursor = ConnectAndOpen();
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  const std::vector<uint8_t> sent = Record(55, 66);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TaggedBytes reply;
    if (row.record) reply = sent;
    // Taking a byte off gives a body one short of RecordLength, which is refused.
    if (row.extra < 0) reply.pop_back();
    if (row.extra > 0) reply.resize(reply.size() + static_cast<size_t>(row.extra), 0x11);
    // Codes 3 and 4 accept the record only with exactly 16 more bytes, while 15 or 0 are refused.
    // Code 0x22F3 takes 16 bytes without a record and returns 0x2203.
    handler->Script(0x333, Fixed(row.code, reply));
    std::vector<uint8_t> deleted = Buffer();
    EXPECT_EQ(cursor->RecordDelete(deleted.data(), 0), row.result);
    EXPECT_EQ(deleted == sent, row.copied);
    // When nothing is copied the buffer is still all 0xEE. This holds even for the refused bodies
    // that do contain the record.
    if (!row.copied) {
      EXPECT_EQ(deleted, Buffer());
    }
  }
  // An LSN is not for this cursor: nothing is sent.
  const size_t before = SentCount(session);
  // The nonzero second argument is refused with nxeCapabilityNotSupported, and the sent count does
  // not move.
  EXPECT_EQ(cursor->RecordDelete(nullptr, 5), nxeCapabilityNotSupported);
  EXPECT_EQ(SentCount(session), before);
}

// The size column is the payload length. 0x342 has 5 bytes, 0x343 has 9, and 0x344 has 13 plus any
// bookmark. The last column is the mask ExpectedMultiPartReplies reports afterwards.
TEST_F(RemoteCursorChangesTest, LockReleasePayloadsGrowWithTheForm) {
  const struct {
    const char* name;
    int32_t version;
    bool held;
    bool followedByGet;
    bool cancelBlobs;
    Ids sent;
    size_t size;
    uint8_t expected;  // the kinds of read expected ahead
  } rows[] = {
      {"plain", 47005, false, false, false, {0x342}, 5, 0},
      {"followed by a read on 47001", 47001, false, true, false, {0x342}, 5, 0},
      {"followed by a read on 47002", 47002, false, true, false, {0x343}, 9, 1},
      {"followed by a read on 47005", 47005, false, true, false, {0x344}, 13, 7},
      {"held bookmark on 47004", 47004, true, false, false, {0x313, 0x342}, 5, 0},
      {"held bookmark on 47005", 47005, true, false, false, {0x344}, 13, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rows(3);
    TnxRemoteCursor* cursor = ConnectAndOpen(row.version);
    ASSERT_NE(cursor, nullptr);
    if (row.held) {
      HoldBookmark(cursor, 20);
    } else {
      ASSERT_EQ(cursor->SetToBegin(), 0u);
      // Write locks are taken on the way, so the release has a locked record with ID 20 to act on.
      ASSERT_EQ(cursor->RecordGetNext(nxltWriteLock, nullptr), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltWriteLock, nullptr), 0u);
    }
    if (row.followedByGet) cursor->AddCursorOption(acoLockReleaseFollowedByRecordGet);
    const size_t before = SentCount(session);
    // The first argument is written as the 0xFF byte at offset 4, and the second as the cancel
    // byte at offset 10 in 0x344.
    ASSERT_EQ(cursor->RecordLockRelease(true, row.cancelBlobs), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    EXPECT_FALSE(cursor->HasAnyCursorOptions(nxCursorOption(acoLockReleaseFollowedByRecordGet)));
    // A followed read gives 1 on 47002 and 7 on 47005. A held bookmark alone on 47005 picks 0x344
    // but expects no read.
    EXPECT_EQ(cursor->ExpectedMultiPartReplies(), row.expected);
    const TnxMsgID id = row.sent.back();
    TaggedBytes expected(row.size, 0);
    platform::StoreU32(expected.data(), cursor->CursorID());
    expected[4] = 0xFF;
    // The return length at offset 5 is set only when a read follows and the form is not plain
    // 0x342.
    if (row.followedByGet && id != 0x342) platform::StoreU16(expected.data() + 5, static_cast<uint16_t>(RecordLength()));
    if (id == 0x344) {
      expected[10] = row.cancelBlobs ? 0xFF : 0;
      if (row.held) {
        const std::vector<uint8_t> bookmark = Bookmark(20);
        platform::StoreU16(expected.data() + 11, static_cast<uint16_t>(bookmark.size()));
        expected.insert(expected.end(), bookmark.begin(), bookmark.end());
      }
    }
    EXPECT_EQ(LastPayload(id), expected);
    if (row.expected) {
      // The record read after the release came ahead.
      std::vector<uint8_t> record = Buffer();
      const size_t afterRelease = SentCount(session);
      // The read is answered from the reply that came with the release, so the sent count stays
      // the same.
      ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
      EXPECT_EQ(IDOf(record.data()), 20);
      EXPECT_EQ(SentCount(session), afterRelease);
    }
    cursor->Free();
  }
}

// Servers from 47005 give a cursor of a table with blob fields the
// capability; below, a request to cancel blobs is refused unsent.
TEST_F(RemoteCursorChangesTest, CancellingBlobsNeedsTheCapability) {
  // Version 47004 is below the one that gives the capability. The followed-by-read option shows
  // that a refused release does not leave a read expected.
  TnxRemoteCursor* cursor = ConnectAndOpen(47004);
  cursor->AddCursorOption(acoLockReleaseFollowedByRecordGet);
  const size_t before = SentCount(session);
  EXPECT_EQ(cursor->RecordLockRelease(false, true), nxeCapabilityNotSupported);
  EXPECT_EQ(SentCount(session), before);
  // Nothing went out, so no read is expected ahead.
  EXPECT_EQ(cursor->ExpectedMultiPartReplies(), 0u);
}

// No read follows and no bookmark is held, yet cancelling blobs still needs the 13-byte 0x344 form
// for its flag at offset 10.
TEST_F(RemoteCursorChangesTest, CancellingBlobsGoesOutAsTheSyncedRelease) {
  TnxRemoteCursor* cursor = ConnectAndOpen(47005);
  ASSERT_EQ(cursor->RecordLockRelease(false, true), 0u);
  const TaggedBytes payload = LastPayload(0x344);
  ASSERT_EQ(payload.size(), 13u);
  EXPECT_EQ(platform::LoadU32(payload.data()), cursor->CursorID());
  EXPECT_NE(payload[10], 0) << "cancel blobs";
  EXPECT_EQ(platform::LoadU16(payload.data() + 11), 0) << "no bookmark held back";
}

TEST_F(RemoteCursorChangesTest, RecordIsLockedChecksItsReply) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  // Starts from lpYesByUs so the check shows the reply overwrote it.
  TnxLockPresent present = lpYesByUs;
  handler->Configure([](TTestCommandHandler& h) { h.CursorRows[u"Orders"].lockPresent = lpYesByAnother; });
  ASSERT_EQ(cursor->RecordIsLocked(nxltWriteLock, present), 0u);
  EXPECT_EQ(present, lpYesByAnother);
  // 0x341 carries the cursor ID and the lock type as one byte.
  TaggedBytes expected(5);
  platform::StoreU32(expected.data(), cursor->CursorID());
  expected[4] = nxltWriteLock;
  EXPECT_EQ(LastPayload(0x341), expected);
  // An empty body and the bytes 3 and 0xFF are each refused, and the answer is reset to
  // lpNotAtAll.
  for (const TaggedBytes& reply : {TaggedBytes{}, TaggedBytes{3}, TaggedBytes{0xFF}}) {
    handler->Script(0x341, Fixed(0, reply));
    present = lpYesByUs;
    EXPECT_EQ(cursor->RecordIsLocked(nxltWriteLock, present), nxeMessageUnrecognized);
    EXPECT_EQ(present, lpNotAtAll);
  }
}

// The destination cursor is opened on the same database, so the copies below are between cursors
// of one session.
TEST_F(RemoteCursorChangesTest, CopyRecordsGoesToACursorOfTheSameSessionOnly) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  TnxAbstractCursor* opened = nullptr;
  ASSERT_EQ(database->CursorOpen(opened, u"Orders", u"pw", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500,
                                 nullptr),
            0u);
  auto* dest = static_cast<TnxRemoteCursor*>(opened);
  const size_t before = SentCount(session);
  // nxbcmCreateLink is refused with the message checked next. A null destination counts as another
  // session.
  EXPECT_EQ(cursor->CopyRecords(dest, nxbcmCreateLink, 0), nxeInvalidParameter);
  EXPECT_EQ(RemoteCursorChangesLastMessage(), u"nxbcmCreateLink is not a valid BlobCopyMode for TnxRemoteCursor");
  EXPECT_EQ(cursor->CopyRecords(nullptr, nxbcmNoCopy, 0), nxeDifferentSessions);
  // A cursor of another session.
  TnxRemoteSession* first = session;
  TnxRemoteDatabase* firstDatabase = database;
  database = nullptr;
  Connect();
  TnxAbstractCursor* foreign = nullptr;
  ASSERT_EQ(database->CursorOpen(foreign, u"Orders", u"pw", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500,
                                 nullptr),
            0u);
  // The other session's cursor is refused, and nothing went out on the first session since
  // `before`.
  EXPECT_EQ(cursor->CopyRecordsEx(foreign, nxbcmCopyFull, 0, true), nxeDifferentSessions);
  EXPECT_EQ(SentCount(first), before);
  // 0x383 carries the source ID, the destination ID, the mode byte, and the U32 value 100: 13
  // bytes.
  ASSERT_EQ(cursor->CopyRecords(dest, nxbcmCopyFull, 100), 0u);
  ASSERT_EQ(cursor->CopyRecordsEx(dest, nxbcmNoCopy, 7, true), 0u);
  // 0x386 is the same layout plus one byte at offset 13, which is 0xFF for the true argument.
  EXPECT_EQ(SentBy(first, before), (Ids{0x383, 0x386}));
  TaggedBytes expected(14, 0);
  platform::StoreU32(expected.data(), cursor->CursorID());
  platform::StoreU32(expected.data() + 4, dest->CursorID());
  expected[8] = nxbcmCopyFull;
  platform::StoreU32(expected.data() + 9, 100);
  EXPECT_EQ(LastPayload(0x383), TaggedBytes(expected.begin(), expected.begin() + 13));
  expected[8] = nxbcmNoCopy;
  platform::StoreU32(expected.data() + 9, 7);
  expected[13] = 0xFF;
  EXPECT_EQ(LastPayload(0x386), expected);
  // Both cursors are on the handler's one table: it doubled, then again.
  EXPECT_EQ(ServerRecords().size(), 12u);
  foreign->Free();
  firstDatabase->Free();
}

// The held bookmark is dropped rather than sent: only 0x384 goes out, and the pending flag clears.
TEST_F(RemoteCursorChangesTest, DeleteRecordsIsOneCanSkipRequest) {
  TnxRemoteCursor* cursor = ConnectAndOpen();
  HoldBookmark(cursor, 20);
  const size_t before = SentCount(session);
  ASSERT_EQ(cursor->DeleteRecords(), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x384});
  EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
  // All three server rows are removed by the single request.
  EXPECT_TRUE(ServerRecords().empty());
}

}  // namespace
}  // namespace revurov::testing
