// The remote cursor's local record cache: a cacheable table read through a
// cache database of a client-side in-process engine, over loopback TCP to
// the test command handler, which answers the reads that name a cached
// version.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "storage/deadline.h"
#include "support/cache_folder.h"
#include "support/remote_engine_fixture.h"
#include "support/temp_dir.h"
#include "support/test_engine.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Fixture behind every test here. The constructor builds a cacheable "Orders" dictionary with ID,
// Amount, Note, optional blob fields and a ByID index. It hands the serialized table to the
// handler under alias Alpha and seeds three rows at version 1. Tests then call Open, with or
// without a CacheFolder, and drive the cursor. The destructor frees the cursor, then the database;
// subclasses null both in TearDown so nothing is freed twice.
class RemoteCursorCacheTest : public RemoteEngineFixture {
protected:
  // aBlobFields: the table has that many blob fields too ("Memo", "Memo2", ...).
  explicit RemoteCursorCacheTest(int aBlobFields = 0) {
    // The dictionary is built in the constructor rather than in SetUp. Subclasses that pass
    // aBlobFields therefore have their blob fields in place before the table is serialized for the
    // handler and before any SetUp runs.
    table = std::make_shared<TnxDataDictionary>();
    table->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    table->FieldsDescriptor().AddField(u"Amount", u"", nxtInt32, 0, 0, false);
    // Room enough that a change of one field travels smaller as a diff.
    table->FieldsDescriptor().AddField(u"Note", u"", nxtByteArray, 64, 0, false);
    // Names follow field order. With aBlobFields = 3 the loop adds "Memo" (i = 0), then "Memo" +
    // "2" and "Memo" + "3", since from the second field on the suffix is i + 1.
    for (int i = 0; i < aBlobFields; ++i)
      table->FieldsDescriptor().AddField(i == 0 ? u"Memo" : u"Memo" + platform::Utf8ToUtf16(std::to_string(i + 1)),
                                         u"", nxtBlob, 0, 0, false);
    // The key is the ID field alone. byID is the index number used by every cursor this file
    // opens, including the cache-side cursor in Cached.
    auto* index = table->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    // The offsets of $RefNr and $ModifyLSN are looked up only after this call, from the finished
    // descriptor. Record and Rows both find those fields by name.
    table->MakeCacheable(true);
    byID = table->GetIndexFromName(u"ByID");
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    // These two offsets go to the handler with every row set in Rows (refNrOffset,
    // modifyLSNOffset), telling it where each record keeps its RefNr and its version.
    refNrOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$RefNr"))->Offset();
    lsnOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$ModifyLSN"))->Offset();
    // The table is written in its client-version form into a memory stream. The lambda copies the
    // stream's bytes into a vector, so the handler's entry holds its own copy rather than a view
    // of a stream that ends with the constructor.
    TnxMemoryStream stream(-1);
    table->WriteToStream(stream, nxRemoteClientVersion);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      // The entry pairs the serialized table with the dictionary's Guid, its CurrentID and the
      // ByID index number, under the name the cursor opens.
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(bytes, bytes + stream.GetSize()), table->Guid(),
                                   table->CurrentID(), byID, -1};
    });
    // Default contents: each amount is ID × version, so the rows read as (10,10), (20,20),
    // (30,30), which the walk expectations compare against.
    Rows({{10, 1}, {20, 1}, {30, 1}});
  }
  // The cursor was opened from the database, so it is freed first. Subclasses that free both in
  // TearDown set the pointers to null, which leaves nothing for this destructor to do.
  ~RemoteCursorCacheTest() override {
    if (cursor) cursor->Free();
    if (database) database->Free();
  }

  // A record of aID in version aLSN (RefNr = aID).
  std::vector<uint8_t> Record(int32_t aID, int64_t aLSN, int32_t aAmount = 0) const {
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    // The buffer is zeroed to RecordLength, then InitRecord lays down its defaults before ID,
    // Amount, $RefNr and $ModifyLSN are set. Note and any blob field keep what InitRecord gave
    // them. Record(20, 2, 40) carries RefNr 20, version 2 and amount 40.
    std::vector<uint8_t> record(size_t(fields.RecordLength()), 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aID);
    fields.SetRecordField(1, record.data(), &aAmount);
    const int64_t refNr = aID;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &aLSN);
    return record;
  }
  // The handler's rows: (ID, version) each, in key order.
  void Rows(const std::vector<std::pair<int32_t, int64_t>>& aRows) {
    TTestCommandHandler::TCursorRows rows;
    for (const auto& [id, lsn] : aRows) {
      // Each amount is ID × version. Rows({{20, 2}}) gives amount 40, so a read still showing 20
      // came from a cached version 1, while one showing 40 brought the new version.
      rows.records.push_back(Record(id, lsn, id * int32_t(lsn)));
      // Keys and bookmarks get one empty entry per record, so the three vectors line up entry for
      // entry.
      rows.keys.push_back({});
      rows.bookmarks.push_back({});
    }
    rows.refNrOffset = refNrOffset;
    rows.modifyLSNOffset = lsnOffset;
    TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    // Only blob fields enter blobFields, keyed by field number and holding the field's offset;
    // with no blob fields the map stays empty. RemoteCursorCacheBatchBlobTest later reads this map
    // with at(), which throws if Memo has no entry.
    for (int32_t f = 0; f < fields.FieldCount(); ++f)
      if (fields.FieldDescriptor(f)->GetFieldType() == nxtBlob) rows.blobFields[f] = fields.FieldDescriptor(f)->Offset();
    // The whole "Orders" entry is replaced, so anything set on it earlier is dropped, such as
    // deleteCode, blobs or blobFieldOffset. Subclasses that tune rows therefore do so after the
    // constructor's call.
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  // ASSERT macros in this void helper return only from the helper. A failed open leaves cursor or
  // database null and the test carries on, and the destructor's null checks cover that. The cache
  // database is attached before CursorOpen, and tests check HasCache right after this call.
  void Open(CacheFolder* aCache) {
    // The zero-argument overload comes from the fixture base, reachable through the using
    // declaration after this method. It yields the remote session whose sent messages the walks
    // count.
    session = Open();
    ASSERT_NE(session, nullptr);
    TnxAbstractDatabase* opened = nullptr;
    ASSERT_EQ(session->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    database = static_cast<TnxRemoteDatabase*>(opened);
    if (aCache) {
      ASSERT_EQ(database->SetCacheDatabase(aCache->database), 0u);
    }
    TnxAbstractCursor* c = nullptr;
    ASSERT_EQ(database->CursorOpen(c, u"Orders", u"", omReadWrite, smShared, 3000, u"", byID, false, 0, 500, nullptr),
              0u);
    cursor = static_cast<TnxRemoteCursor*>(c);
  }
  using RemoteEngineFixture::Open;

  // One walk from the start: the requests sent and the (ID, amount) read.
  struct Walk {
    // Message IDs the session sent from just before SetToBegin to the end of the walk, so whatever
    // SetToBegin sends is counted too.
    Ids sent;
    std::vector<std::pair<int32_t, int32_t>> read;
    // The first non-zero result of RecordGetNext, such as nxeAtEndOfTable. It stays 0 only if the
    // ten-step guard ran out first.
    uint32_t end = 0;
  };
  Walk WalkForward() {
    // With three rows and an end-of-table answer, the loop runs four times: three reads fill read,
    // and the fourth result stops it. A first walk over an empty cache therefore sends five IDs:
    // 0x301 and four 0x322.
    Walk walk;
    const size_t before = SentCount(session);
    EXPECT_EQ(cursor->SetToBegin(), 0u);
    std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4, 0xEE);
    for (int guard = 0; guard < 10; ++guard) {
      walk.end = cursor->RecordGetNext(nxltNoLock, record.data());
      if (walk.end != 0) break;
      int32_t id = 0, amount = 0;
      bool isNull = false;
      // isNull is written but not checked. Field 0 is ID and field 1 is Amount, in the order the
      // constructor added them.
      table->FieldsDescriptor().GetRecordField(0, record.data(), isNull, &id);
      table->FieldsDescriptor().GetRecordField(1, record.data(), isNull, &amount);
      walk.read.emplace_back(id, amount);
    }
    walk.sent = SentBy(session, before);
    return walk;
  }

  // The handler sees only the serialized copy; the fixture keeps the dictionary to build and read
  // records.
  std::shared_ptr<TnxDataDictionary> table;
  // All three stay -1 until the constructor fills them.
  int32_t byID = -1, refNrOffset = -1, lsnOffset = -1;
  // The directory where the CacheFolder objects keep their cache database. Several tests build
  // more than one CacheFolder on it.
  TempDir folder;
  // Released through Free, not delete. The session is kept so the helpers can count what it sent.
  TnxRemoteSession* session = nullptr;
  TnxRemoteDatabase* database = nullptr;
  TnxRemoteCursor* cursor = nullptr;
};

using Read = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(RemoteCursorCacheTest, ReadsOfCachedRecordsAreAnsweredCacheIsValidAndFilledFromTheCache) {
  // On the first walk nothing is cached, so each step is a plain 0x322 and the three records land
  // in the cache. On the second walk, 10, 20 and 30 each go out as 0x822 and the handler confirms
  // them. The final step is a plain 0x322, because no cached record follows 30, and it meets the
  // end of the table.
  CacheFolder cache(folder.Dir());
  Open(&cache);
  ASSERT_TRUE(cursor->HasCache());
  const Walk first = WalkForward();
  EXPECT_EQ(first.sent, (Ids{0x301, 0x322, 0x322, 0x322, 0x322}));
  EXPECT_EQ(first.read, (Read{{10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(first.end, nxeAtEndOfTable);
  EXPECT_EQ(cache.CachedCount(u"Orders"), 3);

  // Requests the handler has received so far; the loop below looks only at those of the second
  // walk.
  const size_t answered = handler->Received().size();
  const Walk second = WalkForward();
  EXPECT_EQ(second.sent, (Ids{0x301, 0x822, 0x822, 0x822, 0x322}));
  EXPECT_EQ(second.read, first.read) << "the records as the cache holds them";
  EXPECT_EQ(second.end, nxeAtEndOfTable);
  // Each cache-aware read named the version the cache holds.
  std::vector<int64_t> named;
  const auto received = handler->Received();
  for (size_t i = answered; i < received.size(); ++i)
    if (received[i].msgID == 0x822) named.push_back(platform::LoadLE<int64_t>(received[i].data.data() + 14));
  EXPECT_EQ(named, (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(RemoteCursorCacheTest, AnOutdatedOrVanishedRecordLeavesTheCache) {
  CacheFolder cache(folder.Dir());
  Open(&cache);
  WalkForward();
  // At the server 20 changed (version 2) and 30 is gone.
  Rows({{10, 1}, {20, 2}});
  // Trace: 10 is named and confirmed. 20 is named at version 1; the server holds version 2 and
  // sends it (amount 20 × 2 = 40), replacing the cached copy. 30 is named, the server no longer
  // has it, and the walk stops with nxeNoCurrentRecord while 30 leaves the cache, leaving two
  // records.
  const Walk changed = WalkForward();
  EXPECT_EQ(changed.sent, (Ids{0x301, 0x822, 0x822, 0x822}));
  EXPECT_EQ(changed.read, (Read{{10, 10}, {20, 40}})) << "3 brings the new version";
  EXPECT_EQ(changed.end, nxeNoCurrentRecord) << "$22F5 names the vanished one";
  EXPECT_EQ(cache.CachedCount(u"Orders"), 2);
  // The third walk names 10 and 20 only. No cached record follows 20, so the next step is a plain
  // 0x322, which meets the end of the table.
  const Walk after = WalkForward();
  EXPECT_EQ(after.sent, (Ids{0x301, 0x822, 0x822, 0x322}));
  EXPECT_EQ(after.read, (Read{{10, 10}, {20, 40}})) << "the new version is the cached one now";
  EXPECT_EQ(after.end, nxeAtEndOfTable);
}

TEST_F(RemoteCursorCacheTest, WithoutACacheDatabaseOrTheFeatureReadsStayPlain) {
  // Each of the two passes lacks one condition: the first has the feature on but no cache
  // database, the second a cache database but the cfRecordCache bit cleared. Either way HasCache
  // is false, and a second walk sends the same plain 0x301 plus four 0x322 as the first.
  for (bool feature : {true, false}) {
    SCOPED_TRACE(feature);
    // nxSetClientFeatures takes a bit mask; clearing only bit cfRecordCache from
    // nxAllClientFeatures leaves every other feature on.
    nxSetClientFeatures(feature ? nxAllClientFeatures : nxAllClientFeatures & ~(1u << cfRecordCache));
    CacheFolder cache(folder.Dir());
    Open(feature ? nullptr : &cache);
    EXPECT_FALSE(cursor->HasCache());
    WalkForward();
    EXPECT_EQ(WalkForward().sent, (Ids{0x301, 0x322, 0x322, 0x322, 0x322}));
    // Both are freed and nulled in each pass, so the next Open starts a fresh database and cursor
    // and the destructor finds nothing left. The pass's CacheFolder goes out of scope only after
    // both are freed.
    cursor->Free();
    cursor = nullptr;
    database->Free();
    database = nullptr;
  }
  // Restored so the tests after this one run with every client feature.
  nxSetClientFeatures(nxAllClientFeatures);
}

TEST_F(RemoteCursorCacheTest, AFreedCacheDatabaseLeavesTheCursorWithoutCache) {
  auto cache = std::make_unique<CacheFolder>(folder.Dir());
  Open(cache.get());
  WalkForward();
  // Destroying the CacheFolder ends its cache database while the cursor stays open. Afterwards
  // HasCache is false and the walk falls back to plain reads, with all three rows still coming
  // through.
  cache.reset();
  EXPECT_FALSE(cursor->HasCache());
  const Walk plain = WalkForward();
  EXPECT_EQ(plain.sent, (Ids{0x301, 0x322, 0x322, 0x322, 0x322}));
  EXPECT_EQ(plain.read.size(), 3u);
}

// ---- deletes in a transaction of the cache database ----

class RemoteCursorCacheDeleteTest : public RemoteCursorCacheTest {
protected:
  // A cursor whose cache holds the three records, standing on 20.
  void SetUp() override {
    cache = std::make_unique<CacheFolder>(folder.Dir());
    Open(cache.get());
    WalkForward();
    // The walk left the cursor past the end, so it returns to the start before the two
    // RecordGetNext calls that stop on 20.
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  }
  // Frees cursor and database before the cache, and nulls both. Tests that loop over rows call
  // TearDown, then SetUp, themselves, so each row starts from a freshly filled cache. gtest's
  // final TearDown and the destructor then find nothing to free twice.
  void TearDown() override {
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
    cache.reset();
  }
  // Sets how the handler answers the next delete on "Orders": aCode as the result and aNames as
  // the identities it names. The defaults, 0 and empty, are what a test without Answer gets.
  void Answer(uint32_t aCode, std::vector<uint8_t> aNames = {}) {
    handler->Configure([&](TTestCommandHandler& h) {
      h.CursorRows[u"Orders"].deleteCode = aCode;
      h.CursorRows[u"Orders"].deleteNames = aNames;
    });
  }
  // The IDs the cache table holds, through a walk that finds nothing new.
  std::vector<int32_t> Cached() {
    std::vector<int32_t> ids;
    TnxAbstractCursor* c = nullptr;
    // A cursor opened straight on the cache database, read-only on ByID, bypasses the remote
    // cursor entirely. If it cannot be opened the result is empty, which no expectation in these
    // tests matches.
    if (cache->database->CursorCacheOpen(c, u"Orders", u"", omReadOnly, smShared, 1000, u"", byID, false, 0, 500) != 0)
      return ids;
    std::vector<uint8_t> record(size_t(c->RecordLength()) + 4);
    c->SetToBegin();
    for (int guard = 0; guard < 10 && c->RecordGetNext(nxltNoLock, record.data()) == 0; ++guard)
      ids.push_back(platform::LoadLE<int32_t>(record.data() + table->FieldsDescriptor().FieldDescriptor(0)->Offset()));
    c->Free();
    return ids;
  }
  std::vector<uint8_t> Identity(int32_t aID, int64_t aLSN) const {
    // Sixteen bytes: RefNr as int64, then version as int64, both little-endian. Since RefNr = ID
    // here, Identity(20, 1) is record 20 at version 1.
    std::vector<uint8_t> info(16);
    platform::StoreLE<int64_t>(info.data(), aID);
    platform::StoreLE<int64_t>(info.data() + 8, aLSN);
    return info;
  }
  std::unique_ptr<CacheFolder> cache;
};

TEST_F(RemoteCursorCacheDeleteTest, ADeleteOfTheCachedVersionLeavesTheCacheTogether) {
  std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4, 0xEE);
  const size_t before = SentCount(session);
  // The delete goes out as a single 0x834, whose last 16 bytes of its 48 name record 20 at version
  // 1. The buffer receives record 20, and the cache afterwards holds 10 and 30.
  ASSERT_EQ(cursor->RecordDelete(record.data(), 0), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x834});
  EXPECT_EQ(platform::LoadLE<int32_t>(record.data()), 20) << "the record as the cache gave it up";
  const std::vector<uint8_t> sent = handler->Received().back().data;
  ASSERT_EQ(sent.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 32, sent.end()), Identity(20, 1));
  EXPECT_EQ(Cached(), (std::vector<int32_t>{10, 30}));
}

TEST_F(RemoteCursorCacheDeleteTest, AnAnswerOfFourKeepsTheRecordAndDropsTheNamedOne) {
  // Answer code 4 with identity (30, 1): the cursor still reports success and hands back record
  // 20, yet the cache keeps 20 and drops 30, the record the answer named.
  Answer(4, Identity(30, 1));
  std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4, 0xEE);
  ASSERT_EQ(cursor->RecordDelete(record.data(), 0), 0u);
  EXPECT_EQ(platform::LoadLE<int32_t>(record.data()), 20) << "the server's deleted record";
  EXPECT_EQ(Cached(), (std::vector<int32_t>{10, 20}));
}

// Every way out after the local delete that is not a success brings the
// record back into the cache.
TEST_F(RemoteCursorCacheDeleteTest, AVetoOrARefusalAfterTheLocalDeleteLeavesTheCacheAsItWas) {
  const struct {
    const char* name;
    bool veto;
    uint32_t refusal;
    uint32_t result;
  } rows[] = {
      {"an extender's veto, nothing sent", true, 0, 66},
      {"the server refuses", false, nxeRecordLockFailed, nxeRecordLockFailed},
  };
  // Each row starts from SetUp's state again. TearDown frees what the previous row, or gtest's own
  // SetUp, built, and SetUp reopens with a full cache, standing on 20.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    TestExtender* extender = nullptr;
    // The extender watches eaRecordDelete on this cursor and answers 66, so RecordDelete returns
    // 66 without any request. The cache must still hold 20 afterwards.
    if (row.veto)
      extender = nxCreateEngineExtender<TestExtender>(nullptr, cursor, TnxEngineActions{eaRecordDelete},
                                                     std::map<TnxEngineAction, uint32_t>{{eaRecordDelete, 66}});
    // For the veto row the code is 0, which no request reaches. For the other, the handler answers
    // nxeRecordLockFailed and the cursor passes that result through.
    Answer(row.refusal);
    const size_t before = SentCount(session);
    // No buffer is passed for the deleted record.
    EXPECT_EQ(cursor->RecordDelete(nullptr, 0), row.result);
    // The veto stops before any message; the refusal costs exactly one request.
    EXPECT_EQ(SentBy(session, before).size(), row.veto ? 0u : 1u);
    if (row.result != 0) {
      EXPECT_EQ(Cached(), (std::vector<int32_t>{10, 20, 30}));
    }
    (void)extender;
  }
}

// The cache database's transactions nest inside the server's: what the
// cache changed inside a user transaction goes with its rollback.
TEST_F(RemoteCursorCacheTest, AServerRollbackTakesBackWhatTheCacheChangedInsideIt) {
  // Set before Open, so the database opened below gets the handler's context answer from the
  // start.
  handler->Configure([](TTestCommandHandler& h) { h.OpenWithContext = true; });
  CacheFolder cache(folder.Dir());
  Open(&cache);
  WalkForward();
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  // Maps the cache database's transaction level: -1 when the database answers nxeNoTransaction,
  // otherwise the level TransactionGetLevel wrote. -2 shows only if some other result left level
  // untouched.
  const auto cacheLevel = [&] {
    int32_t level = -2;
    // No transaction answers 10257.
    if (cache.database->TransContext()->TransactionGetLevel(level) == nxeNoTransaction) return -1;
    return level;
  };
  ASSERT_EQ(cacheLevel(), -1);
  // Starting the server transaction also starts one on the cache database, whose level goes from
  // -1 to 0.
  ASSERT_EQ(database->TransactionStart(false, false), 0u);
  EXPECT_EQ(cacheLevel(), 0) << "started with the server's";
  // After one RecordGetNext the cursor stands on 10. The delete removes 10 locally, so the cache
  // count drops from 3 to 2 while the transaction is open.
  ASSERT_EQ(cursor->RecordDelete(nullptr, 0), 0u);
  EXPECT_EQ(cacheLevel(), 0) << "the delete's own cache transaction ended inside";
  EXPECT_EQ(cache.CachedCount(u"Orders"), 2);
  // Rolling back the server transaction ends the cache's as well and brings the deleted record
  // back: level -1 and three cached records.
  ASSERT_EQ(database->TransactionRollback(), 0u);
  EXPECT_EQ(cacheLevel(), -1);
  EXPECT_EQ(cache.CachedCount(u"Orders"), 3) << "the cached record is back";
}

// ---- batch reads through the cache ----

class RemoteCursorCacheBatchTest : public RemoteCursorCacheTest {
protected:
  void SetUp() override {
    // No walk here, so each batch test's first batch meets an empty cache.
    cache = std::make_unique<CacheFolder>(folder.Dir());
    Open(cache.get());
    ASSERT_TRUE(cursor->HasCache());
  }
  void TearDown() override {
    // access is filled in by RecordGetBatch and deleted by the test, before cursor and database
    // are freed.
    delete access;
    access = nullptr;
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
    cache.reset();
  }
  struct Batch {
    // RecordGetBatch's result. The other members are filled even when it fails, as far as access
    // allows.
    uint32_t result = 0;
    Ids sent;
    Read read;  // (ID, amount) of each record entry
    size_t others = 0;  // entries without a record
  };
  // One batch from the start of the table.
  Batch FromTheStart() {
    Batch batch;
    const size_t before = SentCount(session);
    // access is passed by reference: null on the first call, filled by RecordGetBatch, then passed
    // back in by later calls. gboSetToBeginOrEnd starts each batch from the start of the table.
    batch.result = cursor->RecordGetBatch(-1, TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd), access, 0, true);
    batch.sent = SentBy(session, before);
    if (!access) return batch;
    // Reset(false) rewinds the access before Next walks its entries; the guard of 100 bounds a
    // stream that would not end.
    access->Reset(false);
    TnxBatchStreamEntry entry;
    for (int guard = 0; guard < 100 && access->Next(entry); ++guard) {
      // Entries without a record are only counted.
      if (!entry.Record()) {
        ++batch.others;
        continue;
      }
      bool isNull = false;
      int32_t id = 0, amount = 0;
      table->FieldsDescriptor().GetRecordField(0, entry.Record(), isNull, &id);
      table->FieldsDescriptor().GetRecordField(1, entry.Record(), isNull, &amount);
      batch.read.emplace_back(id, amount);
    }
    return batch;
  }
  // The last $885 as the server got it: coverage and the RefNrs named.
  std::pair<uint8_t, std::vector<int64_t>> Described() const {
    // Finds the newest 0x885. Payload as read here: byte 16 is coverage, a 32-bit count sits at
    // byte 17, then come count identities of 16 bytes from byte 21, each starting with its int64
    // RefNr. With three records the RefNrs sit at bytes 21, 37 and 53. With no 0x885 received, it
    // returns coverage 0 and an empty list.
    const auto received = handler->Received();
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->msgID != 0x885) continue;
      const std::vector<uint8_t>& d = it->data;
      std::vector<int64_t> named;
      for (uint32_t i = 0; i < platform::LoadU32(d.data() + 17); ++i)
        named.push_back(platform::LoadLE<int64_t>(d.data() + 21 + 16 * i));
      return {d[16], named};
    }
    return {};
  }
  std::unique_ptr<CacheFolder> cache;
  TnxBatchStreamAccess* access = nullptr;
};

TEST_F(RemoteCursorCacheBatchTest, ABatchOfRecordsTheCacheDoesNotHoldFillsIt) {
  // With nothing cached the batch goes out as a plain 0x381, and the cache stores all three
  // records it brings.
  const Batch first = FromTheStart();
  ASSERT_EQ(first.result, 0u);
  EXPECT_EQ(first.sent, Ids{0x381}) << "nothing cached: nothing to name";
  EXPECT_EQ(first.read, (Read{{10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(cache->CachedCount(u"Orders"), 3);
}

TEST_F(RemoteCursorCacheBatchTest, ACoveredBatchAnsweredCacheIsValidComesFromTheCache) {
  FromTheStart();
  // The same versions with other contents at the server: whatever the
  // caller gets now can only come from the cache.
  handler->Configure([&](TTestCommandHandler& h) {
    for (auto& record : h.CursorRows[u"Orders"].records) {
      const int32_t amount = -1;
      table->FieldsDescriptor().SetRecordField(1, record.data(), &amount);
    }
  });
  // Goes out as 0x885 naming 10, 20 and 30 with coverage byte 2. The amounts read are 10, 20 and
  // 30 rather than -1, and the access's inner error is nxeAtEndOfTable.
  const Batch second = FromTheStart();
  ASSERT_EQ(second.result, 0u);
  EXPECT_EQ(second.sent, Ids{0x885});
  EXPECT_EQ(Described(), (std::pair<uint8_t, std::vector<int64_t>>{2, {10, 20, 30}}));
  EXPECT_EQ(second.read, (Read{{10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(second.others, 0u);
  EXPECT_EQ(access->InnerError(), nxeAtEndOfTable) << "the cache's own batch, header and all";
}

TEST_F(RemoteCursorCacheBatchTest, AMixedBatchTakesTheHeldRecordsFromTheCacheAndStoresTheNewOnes) {
  FromTheStart();
  // At the server 20 changed, 30 is gone and 40 is new.
  Rows({{10, 1}, {20, 2}, {40, 1}});
  // The request still names what the cache held: 10, 20, 30. The server confirms 10, sends 20 at
  // version 2 (amount 40) and the new 40 at version 1 (amount 40), and lacks 30. The result reads
  // (10,10), (20,40), (40,40), and three records stay cached: 10, 20 at version 2, and 40.
  const Batch mixed = FromTheStart();
  ASSERT_EQ(mixed.result, 0u);
  EXPECT_EQ(mixed.sent, Ids{0x885});
  EXPECT_EQ(Described(), (std::pair<uint8_t, std::vector<int64_t>>{2, {10, 20, 30}}));
  EXPECT_EQ(mixed.read, (Read{{10, 10}, {20, 40}, {40, 40}})) << "10 filled in from the cache";
  EXPECT_EQ(mixed.others, 0u);
  // 30 left the cache, 20 is held in its new version only, 40 joined.
  EXPECT_EQ(cache->CachedCount(u"Orders"), 3);
  // The next batch names 10, 20 and 40, the cache's contents after the mixed batch, and reads the
  // same records.
  const Batch again = FromTheStart();
  EXPECT_EQ(Described(), (std::pair<uint8_t, std::vector<int64_t>>{2, {10, 20, 40}}));
  EXPECT_EQ(again.read, mixed.read);
}

TEST_F(RemoteCursorCacheBatchTest, AReadAfterABatchNamesTheCachedRecordThatFollows) {
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  // A batch of count 2 from the start with options 0 brings 10 and 20 and stores both in the
  // cache.
  ASSERT_EQ(cursor->RecordGetBatch(-1, 0, access, 2, true), 0u);
  // The cache cursor stands where the server's does: on 20.
  const size_t before = SentCount(session);
  std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x322}) << "30 is not cached yet";
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  // A batch of one leaves the cursor on 10. The step after it reaches 20, which the first batch
  // cached, so it goes out as 0x822 with RefNr 20 at byte 14.
  ASSERT_EQ(cursor->RecordGetBatch(-1, 0, access, 1, true), 0u);
  const size_t next = SentCount(session);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, next), Ids{0x822}) << "20 was cached by the batch";
  EXPECT_EQ(platform::LoadLE<int64_t>(handler->Received().back().data.data() + 14), 20);
}

// The operation clock moves on aStep ms at every reading while it is in
// place: every look at the time makes the work seem longer.
class TSlowClock {
public:
  // Installs Now as the deadline clock for as long as this object lives. Copies are deleted
  // because each destructor would put the default clock back (nullptr) while the other copy still
  // expected its own.
  explicit TSlowClock(uint64_t aStep) {
    sStep.store(aStep);
    nxSetDeadlineClock(&Now);
  }
  ~TSlowClock() { nxSetDeadlineClock(nullptr); }
  TSlowClock(const TSlowClock&) = delete;
  TSlowClock& operator=(const TSlowClock&) = delete;

private:
  // fetch_add returns the value from before the addition. With step 600, successive readings give
  // 7,000,000, then 7,000,600, then 7,001,200. sNow is never reset, so a later TSlowClock
  // continues from where the last one stopped.
  static uint64_t Now() { return sNow.fetch_add(sStep.load()); }
  static inline std::atomic<uint64_t> sNow{7'000'000};
  static inline std::atomic<uint64_t> sStep{0};
};

TEST_F(RemoteCursorCacheBatchTest, ACacheReadLongerThanTheCacheCursorsShortLimitStillServesTheBatch) {
  // Enough records that the cache's walk crosses index pages, where it
  // looks at the clock.
  constexpr int32_t kRecords = 3000;
  std::vector<std::pair<int32_t, int64_t>> rows;
  // 3000 rows, each at version 1, so every amount equals its ID.
  for (int32_t id = 1; id <= kRecords; ++id) rows.emplace_back(id, 1);
  Rows(rows);
  // At 600 ms per reading, a 60000 ms limit allows 100 readings, while 500 ms is passed by the
  // first reading after the start.
  cursor->SetTimeout(60000);
  // The first batch, under the normal clock, fills the cache with all 3000 records.
  FromTheStart();
  // Each look moves the clock past the cache cursor's 500 ms limit; the
  // cursor's own 60 s hold many.
  Batch second;
  {
    TSlowClock clock(600);
    second = FromTheStart();
  }
  ASSERT_EQ(second.result, 0u);
  EXPECT_EQ(second.sent, Ids{0x885});
  const auto [coverage, named] = Described();
  EXPECT_EQ(coverage, 2) << "the cache read timed out";
  // All 3000 RefNrs are still named, and the access holds all 3000 records even though the cache
  // read ran out of time.
  EXPECT_EQ(named.size(), size_t(kRecords));
  EXPECT_EQ(access->Count(), kRecords);
}

TEST_F(RemoteCursorCacheBatchTest, AFreedCacheDatabaseLeavesBatchesPlain) {
  FromTheStart();
  // Once the cache that the first batch filled is freed, the next batch goes out as a plain 0x381
  // and still brings all three records.
  cache.reset();
  const Batch plain = FromTheStart();
  EXPECT_EQ(plain.result, 0u);
  EXPECT_EQ(plain.sent, Ids{0x381});
  EXPECT_EQ(plain.read.size(), 3u);
}

// ---- record changes through the cache ----

class RemoteCursorCacheModifyTest : public RemoteCursorCacheDeleteTest {
protected:
  // The current record (20) as read, with aAmount.
  std::vector<uint8_t> Changed(int32_t aAmount) {
    // RecordGet re-reads the record the cursor stands on, 20 after SetUp. Its $RefNr and
    // $ModifyLSN stay those of the cached version 1, and only Amount changes.
    std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
    EXPECT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0u);
    table->FieldsDescriptor().SetRecordField(1, record.data(), &aAmount);
    return record;
  }
  int32_t ServerAmount(size_t aRow) {
    // aRow indexes the handler's rows in key order, so 1 is record 20. The amount is read inside
    // Configure, where the handler's rows are reachable.
    int32_t amount = 0;
    bool isNull = false;
    handler->Configure([&](TTestCommandHandler& h) {
      table->FieldsDescriptor().GetRecordField(1, h.CursorRows[u"Orders"].records.at(aRow).data(), isNull, &amount);
    });
    return amount;
  }
};

TEST_F(RemoteCursorCacheModifyTest, AModifyOfACachedVersionSendsOnlyTheChangedWords) {
  std::vector<uint8_t> record = Changed(777);
  const size_t before = SentCount(session);
  // Only Amount changed, and the record names a version the cache holds. The modify goes out as
  // 0x338 with a diff shorter than the record, and the handler rebuilds row 20 from it.
  ASSERT_EQ(cursor->RecordModify(record.data(), false, nullptr), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x338});
  ASSERT_EQ(handler->DiffsReceived.size(), 1u);
  EXPECT_LT(handler->DiffsReceived[0].size(), size_t(cursor->RecordLength()));
  EXPECT_EQ(ServerAmount(1), 777) << "the server rebuilt the record from the diff";
  // The cache still holds version 1: the next read names it and the server
  // sends the new version.
  const Walk after = WalkForward();
  // 20 reads as 777, while 10 and 30 keep their amounts.
  EXPECT_EQ(after.read, (Read{{10, 10}, {20, 777}, {30, 30}}));
}

TEST_F(RemoteCursorCacheModifyTest, ARecordOfAVersionTheCacheDoesNotHoldTravelsWhole) {
  const struct {
    const char* name;
    int64_t cachedVersion;  // the version the record names
  } rows[] = {
      {"another version", 5},
      {"no version at all", 0},
  };
  // Each row reopens through TearDown and SetUp. DiffsReceived lives on the handler, which those
  // calls leave alone, so it is cleared by hand.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    handler->DiffsReceived.clear();
    std::vector<uint8_t> record = Changed(555);
    const int64_t version = row.cachedVersion;
    // $ModifyLSN is overwritten with 5 or 0 after the read, so the record names a version the
    // cache lacks. The modify then sends the whole record as 0x335, with no diff.
    table->FieldsDescriptor().SetRecordField(table->FieldsDescriptor().GetFieldFromName(u"$ModifyLSN"),
                                             record.data(), &version);
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->RecordModify(record.data(), false, nullptr), 0u);
    EXPECT_EQ(SentBy(session, before), Ids{0x335});
    EXPECT_TRUE(handler->DiffsReceived.empty());
  }
}

// On a table with blob fields the server hands back the record as it
// stored it, and that is what the cache keeps.
class RemoteCursorCacheStoredTest : public RemoteCursorCacheTest {
protected:
  // Adds one blob field, Memo, to the table.
  RemoteCursorCacheStoredTest() : RemoteCursorCacheTest(1) {}
  void SetUp() override {
    cache = std::make_unique<CacheFolder>(folder.Dir());
    Open(cache.get());
    ASSERT_TRUE(cursor->HasCache());
    // The walk fills the cache with 10, 20 and 30 at version 1 before each test.
    WalkForward();
  }
  void TearDown() override {
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
    cache.reset();
  }
  // Record 10 (inserted at LSN 1) holds blob 7 in its version 2, and the
  // cache holds that version.
  void HoldBlob7(const std::vector<uint8_t>& aBytes) {
    handler->Configure([&](TTestCommandHandler& h) {
      h.Blobs[7] = aBytes;
      const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
      std::vector<uint8_t>& record = h.CursorRows[u"Orders"].records[0];
      const int64_t insertLSN = 1, version = 2, blobNr = 7;
      fields.SetRecordField(fields.GetFieldFromName(u"$InsertLSN"), record.data(), &insertLSN);
      fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &version);
      fields.SetRecordField(fields.GetFieldFromName(u"Memo"), record.data(), &blobNr);
    });
    // The walk meets row 10 at version 2 while the cache holds version 1, so the cache takes the
    // new version, with Memo = 7.
    WalkForward();
  }
  std::unique_ptr<CacheFolder> cache;
};

TEST_F(RemoteCursorCacheStoredTest, AnInsertCachesTheRecordAsTheServerStoredIt) {
  // Version 0: the buffer names no server version, and RefNr is 40 because Record sets it so.
  std::vector<uint8_t> record = Record(40, 0, 4);
  const size_t before = SentCount(session);
  // The insert goes out as 0x337, and the cache grows to four records.
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x337});
  EXPECT_EQ(cache->CachedCount(u"Orders"), 4);
  // The cache holds the server's identity for it (RefNr 41, version 1):
  // a walk names it and is answered from the cache.
  const size_t answered = handler->Received().size();
  const Walk walk = WalkForward();
  EXPECT_EQ(walk.read, (Read{{10, 10}, {20, 20}, {30, 30}, {40, 4}}));
  std::vector<int64_t> named;
  const auto received = handler->Received();
  for (size_t i = answered; i < received.size(); ++i)
    if (received[i].msgID == 0x822) named.push_back(platform::LoadLE<int64_t>(received[i].data.data() + 14));
  // The fourth RefNr named is 31, not the 40 in the inserted buffer, so the cache keeps the
  // identity carried by the server's answer. Record 40 reads back with amount 4.
  EXPECT_EQ(named, (std::vector<int64_t>{10, 20, 30, 31}));
}

TEST_F(RemoteCursorCacheStoredTest, AModifyCachesTheNewVersion) {
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
  // After SetUp's walk the cursor goes back to the start and reads record 10 at version 1.
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  const int32_t amount = 99;
  table->FieldsDescriptor().SetRecordField(1, record.data(), &amount);
  const size_t before = SentCount(session);
  // The modify of the cached version goes out as 0x338.
  ASSERT_EQ(cursor->RecordModify(record.data(), false, nullptr), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x338});
  // 10 in version 2 is the cached one now: a read of it is answered 2.
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  const size_t read = handler->Received().size();
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  const auto received = handler->Received();
  ASSERT_GT(received.size(), read);
  EXPECT_EQ(received.back().msgID, 0x822);
  // Byte 22 of the 0x822 payload, right after the int64 RefNr at byte 14, holds the version named.
  // The value 2 shows the cache took the modified version, and the amount read back is 99.
  EXPECT_EQ(platform::LoadLE<int64_t>(received.back().data.data() + 22), 2) << "the version named";
  int32_t got = 0;
  bool isNull = false;
  table->FieldsDescriptor().GetRecordField(1, record.data(), isNull, &got);
  EXPECT_EQ(got, 99);
}

// A stored record that is neither the whole record nor a diff that fits is
// refused before anything is rebuilt or cached.
TEST_F(RemoteCursorCacheStoredTest, AStoredRecordThatDoesNotFitAnswers15522) {
  const std::vector<uint8_t> rows[] = {
      std::vector<uint8_t>(3, 0xFF),                                   // shorter than the bitmap
      std::vector<uint8_t>(size_t(cursor->RecordLength()) + 1, 0),      // longer than the record
  };
  // Each reply is scripted for 0x337 with result 0 and a stored record that cannot be used: three
  // bytes, or one byte more than the record. The insert answers nxeMessageUnrecognized, and the
  // cache stays at three.
  for (const std::vector<uint8_t>& reply : rows) {
    SCOPED_TRACE(reply.size());
    handler->Script(0x337, Fixed(0, reply));
    std::vector<uint8_t> record = Record(50, 0, 5);
    EXPECT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), nxeMessageUnrecognized);
    EXPECT_EQ(cache->CachedCount(u"Orders"), 3);
  }
}

// Blob reads of a record the cache can name come from the cache table;
// the first one fetches the blob whole from the server.
TEST_F(RemoteCursorCacheStoredTest, ABlobIsReadFromTheServerOnceThenFromTheCache) {
  const std::vector<uint8_t> bytes(3000, 0x5A);
  const int32_t memo = table->FieldsDescriptor().GetFieldFromName(u"Memo");
  // 3000 bytes of 0x5A as blob 7, so reading at offset 100 for 500 bytes must give bytes 100 to
  // 599.
  handler->Configure([&](TTestCommandHandler& h) { h.Blobs[7] = bytes; });
  const struct {
    const char* name;
    TnxRecID recID;
    bool cachedAfterwards;
  } rows[] = {
      {"a record the cache can name", TnxRecID{10, 1}, true},
      {"no record ID: always the server", TnxRecID{}, false},
  };
  // Record 10 (inserted at LSN 1) holds blob 7 in its version 2, and the
  // cache holds that version.
  handler->Configure([&](TTestCommandHandler& h) {
    // TnxRecID{10, 1} above is RefNr 10 with insert LSN 1, the pair row 10 is given here.
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    std::vector<uint8_t>& record = h.CursorRows[u"Orders"].records[0];
    const int64_t insertLSN = 1, version = 2, blobNr = 7;
    fields.SetRecordField(fields.GetFieldFromName(u"$InsertLSN"), record.data(), &insertLSN);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &version);
    fields.SetRecordField(memo, record.data(), &blobNr);
  });
  // The walk takes row 10 at version 2, with Memo = 7, into the cache.
  WalkForward();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two rounds per row. For the named record the first round may reach the server, but the
    // second, reading the data and getting the length, must send nothing. Without a record ID both
    // rounds send.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const size_t before = SentCount(session);
      TnxMemoryStream stream(-1);
      ASSERT_EQ(cursor->BlobRead(row.recID, memo, 7, 100, 500, stream, false, nullptr), 0u);
      ASSERT_EQ(stream.GetSize(), 500);
      EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(stream.Memory()),
                                     static_cast<const uint8_t*>(stream.Memory()) + 500),
                std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 600));
      uint32_t length = 0;
      ASSERT_EQ(cursor->BlobGetLength(row.recID, memo, 7, length, false, nullptr), 0u);
      EXPECT_EQ(length, 3000u);
      // Covers both BlobRead and BlobGetLength of the round.
      const bool quiet = SentBy(session, before).empty();
      EXPECT_EQ(quiet, round == 1 && row.cachedAfterwards);
    }
  }
}

// A snapshot read of a blob the cache holds needs no snapshot: it comes
// from the cache; without a record ID the server runs the snapshot.
TEST_F(RemoteCursorCacheStoredTest, ASnapshotReadOfACachedBlobComesFromTheCache) {
  const std::vector<uint8_t> bytes(3000, 0x6B);
  const int32_t memo = table->FieldsDescriptor().GetFieldFromName(u"Memo");
  // HoldBlob7 puts 3000 bytes of 0x6B behind record 10 at version 2 and caches that version.
  HoldBlob7(bytes);
  const struct {
    const char* name;
    TnxRecID recID;
    TnxBlobReadSnapshotState after;
    uint32_t length;  // what the length pointer gets
    bool quietAgain;
  } rows[] = {
      {"a record the cache can name", TnxRecID{10, 1}, brssUnneccesary, 3000, true},
      {"no record ID: the server's snapshot", TnxRecID{}, brssStarted, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const size_t before = SentCount(session);
      TnxMemoryStream stream(-1);
      // Each read starts from brssRequestStart. For the named record the state comes back
      // brssUnneccesary, with the length pointer set to 3000. Without a record ID it comes back
      // brssStarted, and the length is not checked.
      TnxBlobReadSnapshotState state = brssRequestStart;
      uint32_t length = 0;
      ASSERT_EQ(cursor->BlobReadSnapshoted(row.recID, memo, 7, 100, 500, stream, false, state, &length, nullptr), 0u);
      EXPECT_EQ(state, row.after);
      if (row.length) {
        EXPECT_EQ(length, row.length);
      }
      ASSERT_EQ(stream.GetSize(), 500);
      EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.begin() + 600, static_cast<const uint8_t*>(stream.Memory())));
      // Only the second round's silence is checked.
      if (round == 1) {
        EXPECT_EQ(SentBy(session, before).empty(), row.quietAgain);
      }
      // When the server started a snapshot, the database's transaction is rolled back before the
      // next round.
      if (state == brssStarted) database->TransactionRollback();
    }
  }
}

TEST_F(RemoteCursorCacheStoredTest, CancellingBlobsTheCacheNeverHeldStillAsksTheServer) {
  const size_t before = SentCount(session);
  // SetUp's walk left no blob changes in the cache, yet BlobsCancel(10) still sends 0x39C.
  EXPECT_EQ(cursor->BlobsCancel(10), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x39C}) << "no cached changes to show they never left";
}


// A key batch reads the same keys from the cache first and names, per
// entry, the version it holds; what the server confirms comes from the
// cache, a changed record comes anew and replaces the cached one.
TEST_F(RemoteCursorCacheBatchTest, AKeyBatchNamesTheCachedVersionsAndTakesTheConfirmedOnesFromTheCache) {
  // Keys travel as records, which the handler compares whole.
  nxSetClientFeatures(nxAllClientFeatures & ~(1u << cfMessageReduction));
  // Same layout as Identity in the delete fixture: an int64 RefNr, then an int64 version, both
  // little-endian.
  const auto identity = [](int64_t aID, int64_t aLSN) {
    std::vector<uint8_t> bytes(16);
    platform::StoreLE<int64_t>(bytes.data(), aID);
    platform::StoreLE<int64_t>(bytes.data() + 8, aLSN);
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, int64_t>> server;  // the handler's rows
    int64_t version20;
    TnxMsgID sent;
    std::vector<std::vector<uint8_t>> named;
    Read read;
  } rows[] = {
      {"an empty cache names nothing", {{10, 1}, {20, 1}, {30, 1}}, 1, 0x37D, {}, {{20, 20}, {30, 30}}},
      {"both held and confirmed", {{10, 1}, {20, 1}, {30, 1}}, 1, 0x87D, {identity(20, 1), identity(30, 1)},
       {{20, 20}, {30, 30}}},
      {"a changed record comes anew", {{10, 1}, {20, 2}, {30, 1}}, 2, 0x87D, {identity(20, 1), identity(30, 1)},
       {{20, 40}, {30, 30}}},
      {"and is the cached one next", {{10, 1}, {20, 2}, {30, 1}}, 2, 0x87D, {identity(20, 2), identity(30, 1)},
       {{20, 40}, {30, 30}}},
  };
  // The rows run in order against one cache. The first has nothing cached, goes out as 0x37D, and
  // leaves 20 and 30 cached at version 1. The second names both and is confirmed. The third finds
  // 20 at version 2 (amount 40) and replaces the cached copy, and the fourth then names (20, 2).
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rows(row.server);
    // The key records carry version row.version20 and amount 20 × version, so they match the
    // handler's row 20 whole.
    std::vector<uint8_t> first = Record(20, row.version20, int32_t(20 * row.version20));
    std::vector<uint8_t> second = Record(30, 1, 30);
    std::vector<std::vector<uint8_t>> buffers;
    for (const std::vector<uint8_t>* record : {&first, &second}) {
      // Each key buffer is the key-buffer header followed by the whole record. The header is
      // default-built with kbFieldCount 1 and copied into the first bytes.
      std::vector<uint8_t> buffer(nxDataSetKeyBufferHeader + record->size(), 0);
      TnxDataSetKeyBuffer header;
      header.kbFieldCount = 1;
      std::memcpy(buffer.data(), static_cast<const void*>(&header), sizeof header);
      std::copy(record->begin(), record->end(), buffer.begin() + nxDataSetKeyBufferHeader);
      buffers.push_back(std::move(buffer));
    }
    TnxDataSetKeyBufferArray keys;
    // The pointers are taken after buffers is complete, and buffers outlives the batch call that
    // reads them.
    for (std::vector<uint8_t>& buffer : buffers) keys.push_back(reinterpret_cast<PnxKeyBuffer>(buffer.data()));
    const size_t before = SentCount(session);
    const size_t answered = handler->Received().size();
    ASSERT_EQ(cursor->RecordGetForKeyBatch(-1, 0, access, keys, true, true), 0u);
    EXPECT_EQ(SentBy(session, before), Ids{row.sent});
    Read read;
    access->Reset(false);
    TnxBatchStreamEntry entry;
    for (int guard = 0; guard < 10 && access->Next(entry); ++guard) {
      if (!entry.Record()) continue;
      bool isNull = false;
      int32_t id = 0, amount = 0;
      table->FieldsDescriptor().GetRecordField(0, entry.Record(), isNull, &id);
      table->FieldsDescriptor().GetRecordField(1, entry.Record(), isNull, &amount);
      read.emplace_back(id, amount);
    }
    EXPECT_EQ(read, row.read);
    const auto received = handler->Received();
    ASSERT_GT(received.size(), answered);
    const std::vector<uint8_t>& request = received.back().data;
    // Each named identity must appear somewhere in the last request's bytes; where it sits is not
    // checked.
    for (const std::vector<uint8_t>& named : row.named)
      EXPECT_NE(std::search(request.begin(), request.end(), named.begin(), named.end()), request.end())
          << "the identity is named";
  }
  nxSetClientFeatures(nxAllClientFeatures);
}

// ---- blobs in batch reads through the cache ----

// Records 10 and 20 have a blob each (numbers 1 and 2), 30 has none.
class RemoteCursorCacheBatchBlobTest : public RemoteCursorCacheTest {
protected:
  RemoteCursorCacheBatchBlobTest() : RemoteCursorCacheTest(1) {}
  void SetUp() override {
    // The constructor already set the handler's rows; they are edited in place here, after that
    // call.
    memo = table->FieldsDescriptor().GetFieldFromName(u"Memo");
    handler->Configure([&](TTestCommandHandler& h) {
      TTestCommandHandler::TCursorRows& rows = h.CursorRows[u"Orders"];
      const int64_t insertLSN = 1;
      for (std::vector<uint8_t>& record : rows.records)
        table->FieldsDescriptor().SetRecordField(table->FieldsDescriptor().GetFieldFromName(u"$InsertLSN"),
                                                 record.data(), &insertLSN);
      // Row 0 (ID 10) gets blob number 1 and row 1 (ID 20) number 2, matching rows.blobs by
      // position. Row 30's Memo stays as InitRecord left it.
      for (const TnxBlobNr nr : {1, 2}) table->FieldsDescriptor().SetRecordField(memo, rows.records[nr - 1].data(), &nr);
      // Blob data by row: 300 bytes of 0x10, 200 bytes of 0x20, and none for 30.
      rows.blobs = {std::vector<uint8_t>(300, 0x10), std::vector<uint8_t>(200, 0x20), {}};
      // at() throws if Memo has no entry; Rows adds one for every blob field.
      rows.blobFieldOffset = rows.blobFields.at(memo);
    });
    cache = std::make_unique<CacheFolder>(folder.Dir());
    Open(cache.get());
    ASSERT_TRUE(cursor->HasCache());
  }
  void TearDown() override {
    delete access;
    access = nullptr;
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
    cache.reset();
  }
  // One batch with blobs from the start: each record's ID and blob bytes.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> Batch() {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> read;
    // gboBlobs, on top of gboSetToBeginOrEnd, asks for blob data in the batch stream.
    const auto options = TnxRecordGetBatchExOptions((1u << gboSetToBeginOrEnd) | (1u << gboBlobs));
    EXPECT_EQ(cursor->RecordGetBatch(-1, options, access, 0, true), 0u);
    if (!access) return read;
    access->Reset(false);
    TnxBatchStreamEntry entry;
    TnxBatchBlobAccesses blobs;
    for (int guard = 0; guard < 10 && access->Next(entry); ++guard) {
      if (!entry.Record()) continue;
      int32_t id = 0;
      bool isNull = false;
      table->FieldsDescriptor().GetRecordField(0, entry.Record(), isNull, &id);
      std::vector<uint8_t> bytes;
      access->GetBlobAccesses(entry, blobs, false);
      for (const TnxBatchBlobAccess& blob : blobs) {
        // bbaBlobData is an offset into the access's stream, and zero means no data, which leaves
        // bytes empty. With a single blob field there is at most one access per record.
        const auto* at = static_cast<const uint8_t*>(access->Stream().Memory()) + blob.bbaBlobData;
        if (blob.bbaBlobData) bytes.assign(at, at + blob.bbaSize);
      }
      read.emplace_back(id, std::move(bytes));
    }
    return read;
  }
  // The blob lists of the last $885, one per record named.
  std::vector<std::vector<int64_t>> BlobLists() const {
    const auto received = handler->Received();
    std::vector<std::vector<int64_t>> lists;
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->msgID != 0x885) continue;
      const std::vector<uint8_t>& d = it->data;
      // After the count × 16 bytes of identities, each named record has a 16-bit blob count and
      // that many int64 blob numbers. With count 3 and lists {1}, {2}, {}, the identities fill
      // bytes 21 to 68, followed by 2 + 8, 2 + 8 and 2 bytes. The size checks stop a short payload
      // from being read past its end.
      const uint32_t count = platform::LoadU32(d.data() + 17);
      size_t at = 21 + 16 * size_t{count};
      for (uint32_t i = 0; i < count && at + 2 <= d.size(); ++i) {
        std::vector<int64_t>& list = lists.emplace_back();
        const uint16_t blobs = platform::LoadU16(d.data() + at);
        at += 2;
        for (uint16_t b = 0; b < blobs && at + 8 <= d.size(); ++b, at += 8)
          list.push_back(platform::LoadLE<int64_t>(d.data() + at));
      }
      // Only the newest 0x885 is read.
      break;
    }
    return lists;
  }
  int32_t memo = -1;
  TnxBatchStreamAccess* access = nullptr;
  std::unique_ptr<CacheFolder> cache;
};

// A batch names, beside each cached version, the blobs the cache holds
// for it; the server confirms only records whose blobs the client has.
TEST_F(RemoteCursorCacheBatchBlobTest, ABatchNamesTheCachedBlobsAndTakesOnlyWhatItHoldsFromTheCache) {
  const std::vector<std::pair<int32_t, std::vector<uint8_t>>> expected = {
      {10, std::vector<uint8_t>(300, 0x10)}, {20, std::vector<uint8_t>(200, 0x20)}, {30, {}}};
  WalkForward();  // the records, not their blobs
  const struct {
    const char* name;
    std::vector<std::vector<int64_t>> lists;
  } rows[] = {
      {"records cached without their blobs name none", {{}, {}, {}}},
      {"blobs a batch brought are named next time", {{1}, {2}, {}}},
  };
  // The rows run in order. The first batch names empty blob lists for all three records and brings
  // the blobs, which the cache keeps; the second names {1} and {2}. Both read the same records and
  // data.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Batch(), expected);
    EXPECT_EQ(BlobLists(), row.lists);
  }
  // The cache holds the blob under the server's number.
  const size_t before = SentCount(session);
  TnxMemoryStream stream(-1);
  // Blob 1 of record (10, 1), all 300 bytes, comes from the cache with no request.
  ASSERT_EQ(cursor->BlobRead(TnxRecID{10, 1}, memo, 1, 0, 300, stream, false, nullptr), 0u);
  EXPECT_EQ(stream.GetSize(), 300);
  EXPECT_TRUE(SentBy(session, before).empty());
}

// A batch asking for no blobs fetches the marked ones for the cache alone
// when they are read ahead: the caller's records carry blob numbers.
TEST_F(RemoteCursorCacheBatchBlobTest, ABatchWithoutBlobsReadsTheMarkedOnesAheadIntoTheCache) {
  // The three blob options as a mask over the request's option byte.
  const uint8_t blobBits = (1u << gboBlobs) | (1u << gboBlobNrs) | (1u << gboBlobsOnlyMarked);
  const struct {
    const char* name;
    bool preCache;
    TnxMsgID sent;
    uint8_t asked;  // the blob options the request carries
    bool blobCached;
  } rows[] = {
      {"not read ahead: no blobs", false, 0x381, 0, false},
      {"read ahead: only the marked blobs, for the cache", true, 0x885, blobBits, true},
  };
  // The marked set holds 1 and stays in place for both rows.
  cursor->BlobsSetMarked(std::make_shared<TnxMarkedBlobsByBlobIdx>(TnxMarkedBlobsByBlobIdx{1}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows toggle acoPreCacheMarkedBlobs and run in order against one cache.
    if (row.preCache)
      cursor->AddCursorOption(acoPreCacheMarkedBlobs);
    else
      cursor->RemoveCursorOption(acoPreCacheMarkedBlobs);
    // An access of its own: one made for a batch without blobs reads none.
    delete std::exchange(access, nullptr);
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->RecordGetBatch(-1, TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd), access, 0, true), 0u);
    const std::vector<TnxMsgID> sent = SentBy(session, before);
    ASSERT_EQ(sent, std::vector<TnxMsgID>{row.sent});
    std::vector<uint8_t> payload;
    for (const auto& r : handler->Received())
      if (r.msgID == row.sent) payload = r.data;
    // Byte 8 of a 0x381 payload and byte 12 of a 0x885 payload hold the blob options; the size
    // check keeps those reads inside the payload. The loop above keeps the last matching request.
    ASSERT_GE(payload.size(), row.sent == 0x381 ? 9u : 16u);
    EXPECT_EQ(payload[row.sent == 0x381 ? 8 : 12] & blobBits, row.asked);
    if (row.sent == 0x885) {
      EXPECT_EQ(payload[15], 1) << "one mask word";
    }
    EXPECT_EQ(access->Options() & blobBits, 0) << "the caller asked for no blobs";
    access->Reset(false);
    TnxBatchStreamEntry entry;
    std::vector<std::pair<int32_t, TnxBlobNr>> read;
    for (int guard = 0; guard < 10 && access->Next(entry); ++guard) {
      if (!entry.Record()) continue;
      int32_t id = 0;
      TnxBlobNr nr = 0;
      bool isNull = false;
      table->FieldsDescriptor().GetRecordField(0, entry.Record(), isNull, &id);
      table->FieldsDescriptor().GetRecordField(memo, entry.Record(), isNull, &nr);
      // A null Memo reads as 0, so record 30 counts as having no blob.
      read.emplace_back(id, isNull ? 0 : nr);
    }
    EXPECT_EQ(read, (std::vector<std::pair<int32_t, TnxBlobNr>>{{10, 1}, {20, 2}, {30, 0}}))
        << "blob numbers, not places in the stream";
    const size_t reading = SentCount(session);
    TnxMemoryStream stream(-1);
    // Blob 2 of record (20, 1), 200 bytes, comes from the cache with no request only in the
    // read-ahead row.
    const uint32_t got = cursor->BlobRead(TnxRecID{20, 1}, memo, 2, 0, 200, stream, false, nullptr);
    EXPECT_EQ(SentBy(session, reading).empty(), row.blobCached) << "the cache holds the blob";
    if (row.blobCached) {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(stream.GetSize(), 200);
    }
  }
}

// ---- blob changes held in the cache until the record's change ----

namespace blobs {

constexpr uint32_t kKiB = 1024;
// All-ones RefNr and LSN: the record ID under which blobs of a record not yet inserted are made
// and sent.
const TnxRecID kNewRecord{TnxRefNr(-1), TnxLSN(-1)};

std::vector<uint8_t> Bytes(uint32_t aSize, uint8_t aSeed) {
  std::vector<uint8_t> bytes(aSize);
  // Byte i is aSeed + 7i, wrapping at 256, so seed 1 gives 1, 8, 15 and so on. Seeds differ per
  // field, so each field's data is distinct.
  for (uint32_t i = 0; i < aSize; ++i) bytes[i] = uint8_t(aSeed + i * 7);
  return bytes;
}

}  // namespace blobs

// Three blob fields; record 10 is cached with its insert LSN, so its blobs
// can be named by record ID.
class RemoteCursorCacheBlobWriteTest : public RemoteCursorCacheTest {
protected:
  RemoteCursorCacheBlobWriteTest() : RemoteCursorCacheTest(3) {}
  void SetUp() override {
    // Row 10 gets insert LSN 1 before Open, so the walk caches it with that LSN and TnxRecID{10,
    // 1} names it.
    handler->Configure([&](TTestCommandHandler& h) {
      const int64_t insertLSN = 1;
      std::vector<uint8_t>& record = h.CursorRows[u"Orders"].records[0];
      table->FieldsDescriptor().SetRecordField(table->FieldsDescriptor().GetFieldFromName(u"$InsertLSN"),
                                               record.data(), &insertLSN);
    });
    cache = std::make_unique<CacheFolder>(folder.Dir());
    Open(cache.get());
    ASSERT_TRUE(cursor->HasCache());
    WalkForward();
    // memo[0], memo[1] and memo[2] are Memo, Memo2 and Memo3, in that order.
    for (const char16_t* name : {u"Memo", u"Memo2", u"Memo3"})
      memo.push_back(table->FieldsDescriptor().GetFieldFromName(name));
  }
  void TearDown() override {
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
    cache.reset();
  }
  // Record 10 as read, the cursor on it.
  std::vector<uint8_t> ReadFirst() {
    std::vector<uint8_t> record(size_t(cursor->RecordLength()) + 4);
    // Leaves the cursor on record 10.
    EXPECT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
    return record;
  }
  // A blob of aBytes made in field memo[aField] of aRecID and named by aRecord.
  void Attach(const TnxRecID& aRecID, size_t aField, const std::vector<uint8_t>& aBytes,
              std::vector<uint8_t>& aRecord) {
    TnxBlobNr nr = 0;
    // BlobCreate yields a non-zero number, the data is written whole from offset 0, and the number
    // goes into the record's field. The later modify or insert replaces it with the server's
    // number.
    ASSERT_EQ(cursor->BlobCreate(aRecID, memo[aField], nr), 0u);
    ASSERT_NE(nr, 0);
    ASSERT_EQ(cursor->BlobWrite(aRecID, memo[aField], nr, 0, uint32_t(aBytes.size()), aBytes.data()), 0u);
    table->FieldsDescriptor().SetRecordField(memo[aField], aRecord.data(), &nr);
  }
  TnxBlobNr Held(const std::vector<uint8_t>& aRecord, size_t aField) const {
    TnxBlobNr nr = 0;
    bool isNull = false;
    table->FieldsDescriptor().GetRecordField(memo[aField], aRecord.data(), isNull, &nr);
    // A null field reads as 0.
    return isNull ? 0 : nr;
  }
  std::vector<int32_t> memo;
  std::unique_ptr<CacheFolder> cache;
};

// Batches carry at most 1 MiB of blob data: what does not fit goes ahead
// as a batch of its own, a blob that large alone as a replace; the record
// then names the numbers the server gave.
TEST_F(RemoteCursorCacheBlobWriteTest, AModifyCarriesTheCachedBlobChangesInBatchesCutAt1MiB) {
  using blobs::kKiB;
  const struct {
    const char* name;
    std::vector<uint32_t> sizes;  // one blob per field
    Ids sent;
    std::vector<size_t> batches;  // entries per batch, in order
  } rows[] = {
      {"one small blob goes with the record", {3000}, {0x338}, {1}},
      {"what passes 1 MiB goes ahead", {700 * kKiB, 700 * kKiB, 100}, {0x39D, 0x338}, {1, 2}},
      {"exactly 1 MiB of data still fits", {512 * kKiB, 512 * kKiB}, {0x338}, {2}},
      {"a blob of 1 MiB goes alone", {1024 * kKiB, 10}, {0x39B, 0x338}, {1}},
  };
  // Splits per row, against a cap of 1024 KiB (1,048,576 bytes). With 700 + 700 KiB the cap is
  // passed: the first 716,800 bytes go ahead as 0x39D, and the second 716,800 plus the 100-byte
  // blob ride with 0x338. 512 + 512 KiB is exactly 1,048,576 bytes and fits one batch. A 1024 KiB
  // blob is sent alone as 0x39B, and only the 10-byte blob rides with the modify.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler's recorded batches are cleared per row, so each row sees only its own.
    handler->Configure([](TTestCommandHandler& h) { h.BlobBatches.clear(); });
    std::vector<uint8_t> record = ReadFirst();
    const TnxRecID recID{10, 1};
    std::vector<std::vector<uint8_t>> data;
    const size_t before = SentCount(session);
    for (size_t f = 0; f < row.sizes.size(); ++f) {
      data.push_back(blobs::Bytes(row.sizes[f], uint8_t(f + 1)));
      Attach(recID, f, data.back(), record);
    }
    // BlobCreate and BlobWrite alone send nothing; the data waits in the cache until the record
    // changes.
    EXPECT_TRUE(SentBy(session, before).empty()) << "blob changes stay in the cache";
    ASSERT_EQ(cursor->RecordModify(record.data(), false, nullptr), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    const auto batches = handler->Inspect([](TTestCommandHandler& h) { return h.BlobBatches; });
    std::vector<size_t> entries;
    for (const auto& batch : batches) {
      entries.push_back(batch.entries.size());
      EXPECT_EQ(batch.recID.ridRefNr, 10);
      EXPECT_EQ(batch.recID.ridInsertLSN, 1);
      size_t bytes = 0;
      for (const auto& entry : batch.entries) {
        bytes += entry.size;
        // Every entry is cbsiCreated with blobNr 0, since the cache's own numbers stay local.
        EXPECT_EQ(entry.state, int32_t(cbsiCreated));
        EXPECT_EQ(entry.blobNr, 0) << "a number of the cache's own is not sent";
      }
      // Each batch's data stays within nxRemoteBlobChunkSize.
      EXPECT_LE(bytes, size_t{nxRemoteBlobChunkSize});
    }
    EXPECT_EQ(entries, row.batches);
    // The record names the server's numbers, and the server holds the data.
    const auto server = handler->Inspect([](TTestCommandHandler& h) { return h.Blobs; });
    for (size_t f = 0; f < data.size(); ++f) {
      const TnxBlobNr nr = Held(record, f);
      ASSERT_TRUE(server.count(nr)) << "field " << f << " holds " << nr;
      EXPECT_EQ(server.at(nr), data[f]);
    }
    // The cache keeps what it sent under the server's numbers: reading it
    // back asks nothing.
    const size_t sent = SentCount(session);
    for (size_t f = 0; f < data.size(); ++f) {
      TnxMemoryStream stream(-1);
      ASSERT_EQ(cursor->BlobRead(recID, memo[f], Held(record, f), 0, uint32_t(data[f].size()), stream, false, nullptr),
                0u);
      ASSERT_EQ(size_t(stream.GetSize()), data[f].size());
      EXPECT_TRUE(std::equal(data[f].begin(), data[f].end(), static_cast<const uint8_t*>(stream.Memory())));
    }
    EXPECT_TRUE(SentBy(session, sent).empty());
    // Nothing is left to flush: the same record modified again sends no batch.
    handler->Configure([](TTestCommandHandler& h) { h.BlobBatches.clear(); });
    // A second modify of the same record finds no pending blob changes, so the handler records no
    // batch.
    ASSERT_EQ(cursor->RecordModify(record.data(), false, nullptr), 0u);
    EXPECT_TRUE(handler->Inspect([](TTestCommandHandler& h) { return h.BlobBatches; }).empty());
  }
}

TEST_F(RemoteCursorCacheBlobWriteTest, AnInsertCarriesTheBlobsOfTheRecordNotInsertedYet) {
  std::vector<uint8_t> record = Record(40, 0, 4);
  const std::vector<uint8_t> bytes = blobs::Bytes(5000, 9);
  const size_t before = SentCount(session);
  // The blob is made under kNewRecord, since record 40 has no server ID yet.
  Attach(blobs::kNewRecord, 0, bytes, record);
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x337});
  const auto batches = handler->Inspect([](TTestCommandHandler& h) { return h.BlobBatches; });
  ASSERT_EQ(batches.size(), 1u);
  // The single batch travels inside the 0x337 insert, under the all-ones RefNr. The record's Memo
  // ends up holding the number the server returned in entries[0].given.
  EXPECT_EQ(batches[0].msgID, 0x337);
  EXPECT_EQ(batches[0].recID.ridRefNr, TnxRefNr(-1)) << "kept under the all-ones ID";
  ASSERT_EQ(batches[0].entries.size(), 1u);
  EXPECT_EQ(batches[0].entries[0].size, bytes.size());
  EXPECT_EQ(Held(record, 0), batches[0].entries[0].given);
  EXPECT_EQ(handler->Inspect([&](TTestCommandHandler& h) { return h.Blobs[Held(record, 0)]; }), bytes);
  // The inserted record joins the three cached ones.
  EXPECT_EQ(cache->CachedCount(u"Orders"), 4);
}

// An insert cuts its blobs as a modify does: what passes 1 MiB goes ahead
// under the all-ones ID of the record not inserted yet.
TEST_F(RemoteCursorCacheBlobWriteTest, AnInsertCarriesItsBlobsInBatchesCutAt1MiB) {
  using blobs::kKiB;
  const struct {
    const char* name;
    std::vector<uint32_t> sizes;  // one blob per field
    Ids sent;
    std::vector<size_t> batches;  // entries per batch, in order
  } rows[] = {
      {"what passes 1 MiB goes ahead", {700 * kKiB, 700 * kKiB, 100}, {0x39D, 0x337}, {1, 2}},
      {"exactly 1 MiB of data still fits", {512 * kKiB, 512 * kKiB}, {0x337}, {2}},
      {"a blob of 1 MiB goes alone", {1024 * kKiB, 10}, {0x39B, 0x337}, {1}},
  };
  // Each row inserts a fresh ID: 40, then 41, then 42.
  int32_t id = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handler->Configure([](TTestCommandHandler& h) { h.BlobBatches.clear(); });
    std::vector<uint8_t> record = Record(id++, 0, 4);
    std::vector<std::vector<uint8_t>> data;
    const size_t before = SentCount(session);
    // Same splits as the modify test. 700 + 700 KiB sends one entry ahead as 0x39D and two with
    // 0x337, 512 + 512 KiB fits one batch, and the 1024 KiB blob goes alone as 0x39B.
    for (size_t f = 0; f < row.sizes.size(); ++f) {
      data.push_back(blobs::Bytes(row.sizes[f], uint8_t(f + 7)));
      Attach(blobs::kNewRecord, f, data.back(), record);
    }
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
    EXPECT_EQ(SentBy(session, before), row.sent);
    const auto batches = handler->Inspect([](TTestCommandHandler& h) { return h.BlobBatches; });
    std::vector<size_t> entries;
    for (const auto& batch : batches) {
      entries.push_back(batch.entries.size());
      EXPECT_EQ(batch.recID.ridRefNr, TnxRefNr(-1));
      size_t bytes = 0;
      for (const auto& entry : batch.entries) bytes += entry.size;
      EXPECT_LE(bytes, size_t{nxRemoteBlobChunkSize});
    }
    EXPECT_EQ(entries, row.batches);
    // The record names the server's numbers, and the server holds the data.
    const auto server = handler->Inspect([](TTestCommandHandler& h) { return h.Blobs; });
    for (size_t f = 0; f < data.size(); ++f) {
      const TnxBlobNr nr = Held(record, f);
      ASSERT_TRUE(server.count(nr)) << "field " << f << " holds " << nr;
      EXPECT_EQ(server.at(nr), data[f]);
    }
  }
}

// Cancelling needs no request while none of the record's changes ever
// reached the server; once a batch went ahead of a modify the server
// refused, it does.
TEST_F(RemoteCursorCacheBlobWriteTest, CancellingBlobsAsksTheServerOnlyAfterAFlush) {
  using blobs::kKiB;
  const struct {
    const char* name;
    std::vector<uint32_t> sizes;
    bool refusedModify;
    Ids cancel;
  } rows[] = {
      {"never flushed", {3000}, false, {}},
      {"a batch went ahead of a refused modify", {700 * kKiB, 700 * kKiB}, true, {0x39C}},
  };
  // Row one attaches 3000 bytes and cancels with nothing sent. In row two the modify sends the
  // first 700 KiB ahead, then the scripted 0x338 answer nxeRecordLocked refuses it, and Unscript
  // restores the normal answer for the later modify. The cancel that follows must send 0x39C.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> record = ReadFirst();
    const TnxRecID recID{10, 1};
    for (size_t f = 0; f < row.sizes.size(); ++f) Attach(recID, f, blobs::Bytes(row.sizes[f], 3), record);
    if (row.refusedModify) {
      handler->Script(0x338, Fixed(nxeRecordLocked));
      EXPECT_EQ(cursor->RecordModify(record.data(), false, nullptr), nxeRecordLocked);
      handler->Unscript(0x338);
    }
    const size_t before = SentCount(session);
    EXPECT_EQ(cursor->BlobsCancel(10), 0u);
    EXPECT_EQ(SentBy(session, before), row.cancel);
    // The cache dropped them: a modify has nothing to carry.
    handler->Configure([](TTestCommandHandler& h) { h.BlobBatches.clear(); });
    std::vector<uint8_t> again = ReadFirst();
    ASSERT_EQ(cursor->RecordModify(again.data(), false, nullptr), 0u);
    EXPECT_TRUE(handler->Inspect([](TTestCommandHandler& h) { return h.BlobBatches; }).empty());
  }
}

}  // namespace
}  // namespace revurov::testing
