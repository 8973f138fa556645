// The remote cursor's local record cache behind SetToBegin, SetToEnd,
// SetToCursor and SetToBookmark: the cache cursor moves with the server's,
// a chained read names the record the cache cursor finds there, and "Cache
// is valid" takes that record from the cache; an outdated or vanished
// record leaves it. Over loopback TCP to the test command handler, the
// cache database being one of a client-side in-process engine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "dictionary/keys/key_engine.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "support/cache_folder.h"
#include "support/remote_engine_fixture.h"
#include "support/temp_dir.h"

namespace revurov::testing {
namespace {

using SetToIds = std::vector<TnxMsgID>;
using SetToBytes = std::vector<uint8_t>;
// (ID, version, amount) of a row at the server.
using SetToRow = std::tuple<int32_t, int64_t, int32_t>;
using SetToHeld = std::map<int32_t, int64_t>;

// Three rows at version 1 whose amount equals their ID, so after Start(true) a read returning (20,
// 20) instead of a served (20, 7) shows it came from the cache.
const std::vector<SetToRow> kSetToRows = {{10, 1, 10}, {20, 1, 20}, {30, 1, 30}};

// Two remote cursors on one table share a client-side cache database; each test reserves the rows
// with Serve and counts the requests sent after a given point.
class RemoteCursorCacheSetToTest : public RemoteEngineFixture {
protected:
  // Builds an "Orders" table with an ID and an Amount field and the "ByID" index on ID, then gives
  // the handler its serialized dictionary so the cursor opens below describe this table.
  RemoteCursorCacheSetToTest() {
    table = std::make_shared<TnxDataDictionary>();
    table->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    table->FieldsDescriptor().AddField(u"Amount", u"", nxtInt32, 0, 0, false);
    auto* index = table->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    table->MakeCacheable(true);
    byID = table->GetIndexFromName(u"ByID");
    keyEngine = TnxBaseKeyEngine::CreateFor(*index->KeyDescriptor());
    // Bookmarks are written with the same index and key engine as the server rows, so a bookmark
    // built here matches the one Serve hands the handler for that record.
    bookmarks = std::make_unique<TnxBookmarkHandler>(byID, keyEngine.get());
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    // The handler reads each record's RefNr and version at these offsets; Cached reads the version
    // at lsnOffset too.
    refNrOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$RefNr"))->Offset();
    lsnOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$ModifyLSN"))->Offset();
    TnxMemoryStream stream(-1);
    table->WriteToStream(stream, nxRemoteClientVersion);
    // The lambda copies these bytes into the handler's entry, so the stream must still be alive
    // when Configure runs it.
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(bytes, bytes + stream.GetSize()), table->Guid(),
                                   table->CurrentID(), byID, -1};
    });
    // Rows exist before any Start, so a cursor opened at any point finds the default three.
    Serve(kSetToRows);
  }
  ~RemoteCursorCacheSetToTest() override { Close(); }

  void Close() {
    // Frees the other cursor before the main one and nulls each pointer first, so the destructor's
    // call after a test's own Close frees nothing twice.
    for (TnxRemoteCursor** c : {&other, &cursor})
      if (*c) std::exchange(*c, nullptr)->Free();
    if (database) database->Free();
    database = nullptr;
  }
  // Two cursors with a cache database on a folder of its own, the cache
  // holding every record as aRows has it when aFill.
  void Start(bool aFill, const std::vector<SetToRow>& aRows = kSetToRows) {
    // Cursors from a previous loop iteration are freed before the cache goes, and the cache goes
    // before its folder is replaced, keeping the folder alive while the cache uses it.
    Close();
    cache.reset();
    folder = std::make_unique<TempDir>();
    cache = std::make_unique<CacheFolder>(folder->Dir());
    Serve(aRows);
    session = RemoteEngineFixture::Open();
    ASSERT_NE(session, nullptr);
    TnxAbstractDatabase* opened = nullptr;
    ASSERT_EQ(session->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    database = static_cast<TnxRemoteDatabase*>(opened);
    // The cache database is attached before the cursors are opened, which is what gives each of
    // them a cache.
    ASSERT_EQ(database->SetCacheDatabase(cache->database), 0u);
    for (TnxRemoteCursor** c : {&cursor, &other}) {
      TnxAbstractCursor* made = nullptr;
      ASSERT_EQ(database->CursorOpen(made, u"Orders", u"", omReadWrite, smShared, 3000, u"", byID, false, 0, 500,
                                     nullptr),
                0u);
      *c = static_cast<TnxRemoteCursor*>(made);
      ASSERT_TRUE((*c)->HasCache());
    }
    // Start(false) leaves the cache empty, so nothing can be named from it.
    if (!aFill) return;
    SetToBytes record = Buffer();
    // Reading every record through the main cursor stores each one in the cache at its served
    // version; the loop stops at the first nonzero result, capped at ten reads, leaving the cursor
    // after 30.
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    for (int guard = 0; guard < 10 && cursor->RecordGetNext(nxltNoLock, record.data()) == 0; ++guard) {
    }
  }

  // A record whose RefNr equals its ID and whose $ModifyLSN is the version; Record(20, 2, 40) is
  // record 20 at version 2 with amount 40.
  SetToBytes Record(int32_t aID, int64_t aLSN, int32_t aAmount) const {
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    SetToBytes record(size_t(fields.RecordLength()), 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aID);
    fields.SetRecordField(1, record.data(), &aAmount);
    const int64_t refNr = aID;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &aLSN);
    return record;
  }
  SetToBytes Key(int32_t aID) const {
    // The key depends only on ID, so the version and amount used here do not change it.
    const SetToBytes record = Record(aID, 1, 0);
    TnxScratchKey key(*keyEngine);
    EXPECT_EQ(keyEngine->BuildKey(record.data(), key.Get(), 0, true), 0u);
    return SetToBytes(key.Get(), key.Get() + keyEngine->KeyLength());
  }
  // The server's bookmark of the record aID: its key and RefNr.
  SetToBytes Bookmark(int32_t aID) const {
    SetToBytes bookmark(bookmarks->GetBookmarkSize());
    const SetToBytes key = Key(aID);
    // The RefNr written equals the ID, matching what Record stores.
    bookmarks->WriteBookmark(bookmark.data(), ippOnKey, TnxRefNr(aID), key.data());
    return bookmark;
  }
  uint32_t SetToBookmarkOf(TnxRemoteCursor& aCursor, int32_t aID) const {
    SetToBytes bookmark = Bookmark(aID);
    return aCursor.SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  }
  // The server's rows in key order. An amount changed without a new
  // version shows whether a read came from the cache.
  void Serve(const std::vector<SetToRow>& aRows) {
    // Records, keys and bookmarks are pushed in the order given, which the handler takes as key
    // order, so callers list IDs ascending.
    TTestCommandHandler::TCursorRows rows;
    for (const auto& [id, lsn, amount] : aRows) {
      rows.records.push_back(Record(id, lsn, amount));
      rows.keys.push_back(Key(id));
      rows.bookmarks.push_back(Bookmark(id));
    }
    rows.refNrOffset = refNrOffset;
    rows.modifyLSNOffset = lsnOffset;
    rows.indexNames = {std::u16string(nxSequentialAccessIndexName), u"ByID"};
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  // Four bytes past the record length, all filled with 0xEE like the rest, so nothing in the
  // buffer reads as zero by chance.
  SetToBytes Buffer() const { return SetToBytes(size_t(table->FieldsDescriptor().RecordLength()) + 4, 0xEE); }
  // (ID, amount) of a record buffer.
  std::pair<int32_t, int32_t> Of(const SetToBytes& aRecord) const {
    int32_t id = 0, amount = 0;
    bool isNull = false;
    // The null flag is ignored; every test record sets both fields.
    table->FieldsDescriptor().GetRecordField(0, aRecord.data(), isNull, &id);
    table->FieldsDescriptor().GetRecordField(1, aRecord.data(), isNull, &amount);
    return {id, amount};
  }
  // The version of each record the cache table holds, by ID.
  SetToHeld Cached() {
    SetToHeld held;
    TnxAbstractCursor* c = nullptr;
    if (cache->database->CursorCacheOpen(c, u"Orders", u"", omReadOnly, smShared, 1000, u"", byID, false, 0, 500) != 0)
      return held;
    SetToBytes record(size_t(c->RecordLength()) + 4);
    c->SetToBegin();
    for (int guard = 0; guard < 10 && c->RecordGetNext(nxltNoLock, record.data()) == 0; ++guard)
      held[Of(record).first] = platform::LoadLE<int64_t>(record.data() + lsnOffset);
    c->Free();
    return held;
  }
  // The last request the server saw with aMsgID.
  SetToBytes LastPayload(TnxMsgID aMsgID) const {
    // Keeps the last match among all received requests; empty when none had that ID.
    SetToBytes payload;
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    return payload;
  }
  // Kind 0 reads the current record, 1 the next and 2 the prior.
  uint32_t ReadOf(TnxRemoteCursor& aCursor, int aKind, SetToBytes& aInto) const {
    return aKind == 0 ? aCursor.RecordGet(nxltNoLock, aInto.data())
           : aKind == 1 ? aCursor.RecordGetNext(nxltNoLock, aInto.data())
                        : aCursor.RecordGetPrior(nxltNoLock, aInto.data());
  }
  // Puts the other cursor on record 20, its cache cursor with it.
  void OtherOn20() {
    // From the begin, two forward reads over rows 10, 20, 30 stop on 20; when the cache is filled
    // these reads also confirm record 20 in it.
    SetToBytes record = Buffer();
    ASSERT_EQ(other->SetToBegin(), 0u);
    ASSERT_EQ(other->RecordGetNext(nxltNoLock, record.data()), 0u);
    ASSERT_EQ(other->RecordGetNext(nxltNoLock, record.data()), 0u);
    ASSERT_EQ(Of(record).first, 20);
  }

  // A positioning that chains a read, that read, and a further read that
  // shows where the cache cursor went.
  struct Chained {
    const char* name;
    std::vector<TnxAbstractCursorOption> options;
    std::function<void()> prepare;  // before the requests counted
    std::function<uint32_t()> position;
    // plain is the request sent when no cached record is named, cached the one that names it.
    TnxMsgID plain, cached;
    int readKind;  // 0 RecordGet, 1 next, 2 prior
    int32_t readID;
    int thenKind;
    int32_t thenID;
    bool prepareReads = false;  // the other cursor's reads fill the cache
  };
  // Rebuilt on each call because the lambdas read cursor and other when invoked, so they act on
  // the cursors of the latest Start. The held-back bookmark form lists the same request for both
  // cases, so it sends the same one with or without a cached record.
  std::vector<Chained> ChainedForms() {
    auto none = [] {};
    return {
        {"SetToBegin, then the first", {acoSetToBeginFollowedByRecordGetNext}, none,
         [this] { return cursor->SetToBegin(); }, 0x305, 0x805, 1, 10, 1, 20},
        {"SetToEnd, then the last", {acoSetToEndFollowedByRecordGetPrior}, none,
         [this] { return cursor->SetToEnd(); }, 0x306, 0x806, 2, 30, 2, 20},
        {"SetToCursor, then its record", {acoSetToCursorFollowedBySyncExact}, [this] { OtherOn20(); },
         [this] { return cursor->SetToCursor(other); }, 0x307, 0x807, 0, 20, 1, 30, true},
        {"SetToCursor onto a held-back bookmark", {acoSetToCursorFollowedBySyncExact},
         [this] { ASSERT_EQ(SetToBookmarkOf(*other, 20), 0u); }, [this] { return cursor->SetToCursor(other); },
         0x807, 0x807, 0, 20, 2, 10},
        {"SetToBookmark, then its record", {acoSetToBookmarkFollowedByRecordGet}, none,
         [this] { return SetToBookmarkOf(*cursor, 20); }, 0x314, 0x814, 0, 20, 1, 30},
        {"SetToBookmark, then the next", {acoSetToBookmarkFollowedByRecordGetNext}, none,
         [this] { return SetToBookmarkOf(*cursor, 20); }, 0x314, 0x814, 1, 30, 2, 20},
        {"SetToBookmark, then sync", {acoSetToBookmarkFollowedBySync}, none,
         [this] { return SetToBookmarkOf(*cursor, 10); }, 0x314, 0x814, 0, 10, 1, 20},
    };
  }
  // Adds or removes every option of a form on the main cursor only.
  void WithOptions(const Chained& aForm, bool aOn) {
    for (const TnxAbstractCursorOption option : aForm.options) {
      if (aOn)
        cursor->AddCursorOption(option);
      else
        cursor->RemoveCursorOption(option);
    }
  }

  std::shared_ptr<TnxDataDictionary> table;
  std::unique_ptr<TnxBaseKeyEngine> keyEngine;
  std::unique_ptr<TnxBookmarkHandler> bookmarks;
  // Stay -1 until the constructor fills them.
  int32_t byID = -1, refNrOffset = -1, lsnOffset = -1;
  std::unique_ptr<TempDir> folder;  // outlives cache
  std::unique_ptr<CacheFolder> cache;
  TnxRemoteSession* session = nullptr;
  TnxRemoteDatabase* database = nullptr;
  TnxRemoteCursor* cursor = nullptr;
  // Second cursor on the same database and cache, the source for the SetToCursor forms.
  TnxRemoteCursor* other = nullptr;
};

// For the SetToBegin form: the read returns (10, 10), the following next (20, 20), and the
// requests are exactly 0x805 then 0x821 plus 1.
TEST_F(RemoteCursorCacheSetToTest, AChainedReadNamesTheCachedRecordAndAValidOneComesFromTheCache) {
  for (const Chained& form : ChainedForms()) {
    SCOPED_TRACE(form.name);
    Start(true);
    // Same versions, other amounts: only a read from the server sees them.
    Serve({{10, 1, 7}, {20, 1, 7}, {30, 1, 7}});
    // Runs before the count starts, so the other cursor's requests are not counted.
    form.prepare();
    WithOptions(form, true);
    const size_t before = SentCount(session);
    ASSERT_EQ(form.position(), 0u);
    SetToBytes record = Buffer();
    ASSERT_EQ(ReadOf(*cursor, form.readKind, record), 0u);
    EXPECT_EQ(Of(record), std::make_pair(form.readID, form.readID)) << "the record as the cache holds it";
    EXPECT_EQ(SentBy(session, before), SetToIds{form.cached}) << "the read came with the positioning";
    // The cache cursor stands where the server's does: the next read names
    // the record that follows, and is confirmed too.
    ASSERT_EQ(ReadOf(*cursor, form.thenKind, record), 0u);
    EXPECT_EQ(Of(record), std::make_pair(form.thenID, form.thenID));
    EXPECT_EQ(SentBy(session, before), (SetToIds{form.cached, TnxMsgID(0x821 + form.thenKind)}));
    WithOptions(form, false);
  }
}

// Each binary positioning payload names the cache cursor's first or last record by ID and version;
// SetToBegin names 10, SetToEnd names 30.
TEST_F(RemoteCursorCacheSetToTest, TheBinaryFormsCarryTheNamedIdentity) {
  Start(true);
  const struct {
    TnxAbstractCursorOption option;
    bool end;
    TnxMsgID sent;
    int32_t named;
  } rows[] = {{acoSetToBeginFollowedByRecordGetNext, false, 0x805, 10},
              {acoSetToEndFollowedByRecordGetPrior, true, 0x806, 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    cursor->AddCursorOption(row.option);
    ASSERT_EQ(row.end ? cursor->SetToEnd() : cursor->SetToBegin(), 0u);
    const SetToBytes sent = LastPayload(row.sent);
    // 27 bytes: the cursor ID at 0, the record length at 4, the named ID at 8, its version at 16
    // and three zero bytes from 24; the two bytes at 6 are not checked.
    ASSERT_EQ(sent.size(), 27u);
    EXPECT_EQ(platform::LoadU32(sent.data()), cursor->CursorID());
    EXPECT_EQ(platform::LoadU16(sent.data() + 4), cursor->RecordLength());
    EXPECT_EQ(platform::LoadLE<int64_t>(sent.data() + 8), row.named);
    EXPECT_EQ(platform::LoadLE<int64_t>(sent.data() + 16), 1);
    EXPECT_EQ(SetToBytes(sent.begin() + 24, sent.end()), SetToBytes(3, 0)) << "no marked blobs, no blob entries";
    EXPECT_FALSE(cursor->HasAnyCursorOptions(nxCursorOption(row.option))) << "the option holds for one call";
  }
}

TEST_F(RemoteCursorCacheSetToTest, AChainedReadOverAnOutdatedRecordBringsTheNewVersionIntoTheCache) {
  for (const Chained& form : ChainedForms()) {
    SCOPED_TRACE(form.name);
    Start(true);
    form.prepare();
    // Only the record the chained read brings changed.
    std::vector<SetToRow> rows = kSetToRows;
    // Only the row the chained read returns moves to version 2 with twice its ID as amount, e.g.
    // row 20 becomes (20, 2, 40); it is served after prepare, so the other cursor's reads cached
    // version 1.
    for (auto& [id, lsn, amount] : rows)
      if (id == form.readID) std::tie(lsn, amount) = std::make_pair(int64_t{2}, id * 2);
    Serve(rows);
    WithOptions(form, true);
    const size_t before = SentCount(session);
    ASSERT_EQ(form.position(), 0u);
    SetToBytes record = Buffer();
    ASSERT_EQ(ReadOf(*cursor, form.readKind, record), 0u);
    // For readID 20 the read gives (20, 40) and the cache then holds 10 and 30 at version 1 and 20
    // at version 2.
    EXPECT_EQ(Of(record), std::make_pair(form.readID, form.readID * 2)) << "3 brings the new version";
    EXPECT_EQ(SentBy(session, before), SetToIds{form.cached});
    SetToHeld expected = {{10, 1}, {20, 1}, {30, 1}};
    expected[form.readID] = 2;
    EXPECT_EQ(Cached(), expected) << "the outdated version left, the new one came";
    WithOptions(form, false);
  }
}

// Nothing to name, or no cache any more: the chained forms of old, and the
// server's records.
TEST_F(RemoteCursorCacheSetToTest, WithoutACachedRecordTheChainedFormsStayPlain) {
  // With freed false the cache is never filled; with freed true it is filled and then destroyed
  // under the open cursors.
  for (const bool freed : {false, true}) {
    for (const Chained& form : ChainedForms()) {
      // Forms whose prepare reads through the other cursor would fill the empty cache, so they
      // only run in the freed pass.
      if (!freed && form.prepareReads) continue;
      SCOPED_TRACE(std::string(form.name) + (freed ? ", cache database freed" : ", nothing cached"));
      Start(freed);
      if (freed) cache.reset();
      Serve({{10, 1, 7}, {20, 1, 7}, {30, 1, 7}});
      form.prepare();
      WithOptions(form, true);
      const size_t before = SentCount(session);
      ASSERT_EQ(form.position(), 0u);
      SetToBytes record = Buffer();
      ASSERT_EQ(ReadOf(*cursor, form.readKind, record), 0u);
      // Amount 7 exists only at the server, so this record did not come from the cache.
      EXPECT_EQ(Of(record), std::make_pair(form.readID, 7)) << "the server's record";
      EXPECT_EQ(SentBy(session, before), SetToIds{form.plain});
      EXPECT_EQ(cursor->HasCache(), !freed);
      WithOptions(form, false);
    }
  }
}

// A held-back SetToBookmark moves the cache cursor at once: the read that
// sends it names the bookmarked record.
TEST_F(RemoteCursorCacheSetToTest, AReadAfterAHeldBackBookmarkNamesTheBookmarkedRecord) {
  // Each row reserves the server; the read after the held-back bookmark returns record 20 as
  // cached, its new version, or no current record when 20 is gone.
  const struct {
    const char* name;
    std::vector<SetToRow> server;
    uint32_t result;
    int32_t amount;
    SetToHeld cached;
  } rows[] = {
      {"held in that version: from the cache", {{10, 1, 7}, {20, 1, 7}, {30, 1, 7}}, 0, 20,
       {{10, 1}, {20, 1}, {30, 1}}},
      {"outdated: 3 brings the new version", {{10, 1, 10}, {20, 2, 40}, {30, 1, 30}}, 0, 40,
       {{10, 1}, {20, 2}, {30, 1}}},
      {"vanished: $22F5 removes it", {{10, 1, 10}, {30, 1, 30}}, nxeNoCurrentRecord, 0, {{10, 1}, {30, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Start(true);
    Serve(row.server);
    const size_t before = SentCount(session);
    ASSERT_EQ(SetToBookmarkOf(*cursor, 20), 0u);
    // SetToBookmark has sent nothing yet; the request goes out with the next read.
    EXPECT_TRUE(cursor->DelayedSetToBookmarkPending());
    SetToBytes record = Buffer();
    EXPECT_EQ(cursor->RecordGet(nxltNoLock, record.data()), row.result);
    if (row.result == 0) {
      EXPECT_EQ(Of(record), std::make_pair(20, row.amount));
    }
    // The read sends two requests, the second carrying the named record.
    EXPECT_EQ(SentBy(session, before), (SetToIds{0x313, 0x821}));
    const SetToBytes sent = LastPayload(0x821);
    ASSERT_EQ(sent.size(), 30u);
    // The 30-byte payload carries the bookmarked ID at offset 14.
    EXPECT_EQ(platform::LoadLE<int64_t>(sent.data() + 14), 20) << "the bookmarked record is named";
    // A vanished record is removed from the cache and an outdated one replaced by its new version.
    EXPECT_EQ(Cached(), row.cached);
  }
}

}  // namespace
}  // namespace revurov::testing
