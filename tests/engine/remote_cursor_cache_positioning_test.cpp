// The remote cursor's local record cache behind the positioning requests
// that chain a read (record numbers, key searches, ranges) and behind
// RecordGetForKey: the request names the record the cache cursor finds
// there, and "Cache is valid" takes that record from the cache. Over
// loopback TCP to the test command handler, the cache database being one
// of a client-side in-process engine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>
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

using Ids = std::vector<TnxMsgID>;
using Bytes = std::vector<uint8_t>;
// (ID, version, amount) of a row at the server.
using ServerRow = std::tuple<int32_t, int64_t, int32_t>;

class RemoteCursorCachePositioningTest : public RemoteEngineFixture {
protected:
  RemoteCursorCachePositioningTest() {
    table = std::make_shared<TnxDataDictionary>();
    table->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    table->FieldsDescriptor().AddField(u"Amount", u"", nxtInt32, 0, 0, false);
    auto* index = table->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    table->MakeCacheable(true);
    byID = table->GetIndexFromName(u"ByID");
    keyEngine = TnxBaseKeyEngine::CreateFor(*index->KeyDescriptor());
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    refNrOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$RefNr"))->Offset();
    lsnOffset = fields.FieldDescriptor(fields.GetFieldFromName(u"$ModifyLSN"))->Offset();
    TnxMemoryStream stream(-1);
    table->WriteToStream(stream, nxRemoteClientVersion);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(bytes, bytes + stream.GetSize()), table->Guid(),
                                   table->CurrentID(), byID, -1};
    });
    Serve({{10, 1, 10}, {20, 1, 20}, {30, 1, 30}});
  }
  ~RemoteCursorCachePositioningTest() override { Close(); }

  void Close() {
    if (cursor) cursor->Free();
    cursor = nullptr;
    if (database) database->Free();
    database = nullptr;
  }
  // A cursor with a cache database on a folder of its own, holding every
  // record as aRows has it when aFill.
  void Start(bool aFill, const std::vector<ServerRow>& aRows = {{10, 1, 10}, {20, 1, 20}, {30, 1, 30}}) {
    Close();
    cache.reset();
    folder = std::make_unique<TempDir>();
    cache = std::make_unique<CacheFolder>(folder->Dir());
    Serve(aRows);
    Open(cache.get());
    ASSERT_TRUE(cursor->HasCache());
    if (aFill) FillCache();
  }
  // A cursor on "ByID" with a cache database (none without aCache).
  void Open(CacheFolder* aCache) {
    session = RemoteEngineFixture::Open();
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
  // Reads every record once, so that the cache holds them as they are now.
  void FillCache() {
    Bytes record = Buffer();
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    for (int guard = 0; guard < 10 && cursor->RecordGetNext(nxltNoLock, record.data()) == 0; ++guard) {
    }
  }

  Bytes Record(int32_t aID, int64_t aLSN, int32_t aAmount) const {
    const TnxFieldsDescriptor& fields = table->FieldsDescriptor();
    Bytes record(size_t(fields.RecordLength()), 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aID);
    fields.SetRecordField(1, record.data(), &aAmount);
    const int64_t refNr = aID;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &aLSN);
    return record;
  }
  Bytes Key(int32_t aID) const {
    const Bytes record = Record(aID, 1, 0);
    TnxScratchKey key(*keyEngine);
    EXPECT_EQ(keyEngine->BuildKey(record.data(), key.Get(), 0, true), 0u);
    return Bytes(key.Get(), key.Get() + keyEngine->KeyLength());
  }
  static Bytes Identity(int64_t aID, int64_t aLSN) {
    Bytes info(16);
    platform::StoreLE<int64_t>(info.data(), aID);
    platform::StoreLE<int64_t>(info.data() + 8, aLSN);
    return info;
  }
  // The server's rows in key order. An amount changed without a new
  // version shows whether a read came from the cache.
  void Serve(const std::vector<ServerRow>& aRows) {
    TTestCommandHandler::TCursorRows rows;
    for (const auto& [id, lsn, amount] : aRows) {
      rows.records.push_back(Record(id, lsn, amount));
      rows.keys.push_back(Key(id));
      rows.bookmarks.push_back({});
    }
    rows.refNrOffset = refNrOffset;
    rows.modifyLSNOffset = lsnOffset;
    rows.indexNames = {std::u16string(nxSequentialAccessIndexName), u"ByID"};
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  Bytes Buffer() const { return Bytes(size_t(table->FieldsDescriptor().RecordLength()) + 4, 0xEE); }
  // (ID, amount) of a record buffer.
  std::pair<int32_t, int32_t> Of(const Bytes& aRecord) const {
    int32_t id = 0, amount = 0;
    bool isNull = false;
    table->FieldsDescriptor().GetRecordField(0, aRecord.data(), isNull, &id);
    table->FieldsDescriptor().GetRecordField(1, aRecord.data(), isNull, &amount);
    return {id, amount};
  }
  // The version of each record the cache table holds, by ID.
  std::map<int32_t, int64_t> Cached() {
    std::map<int32_t, int64_t> held;
    TnxAbstractCursor* c = nullptr;
    if (cache->database->CursorCacheOpen(c, u"Orders", u"", omReadOnly, smShared, 1000, u"", byID, false, 0, 500) != 0)
      return held;
    Bytes record(size_t(c->RecordLength()) + 4);
    c->SetToBegin();
    for (int guard = 0; guard < 10 && c->RecordGetNext(nxltNoLock, record.data()) == 0; ++guard)
      held[Of(record).first] = platform::LoadLE<int64_t>(record.data() + lsnOffset);
    c->Free();
    return held;
  }
  // The last request the server saw with aMsgID.
  Bytes LastPayload(TnxMsgID aMsgID) const {
    Bytes payload;
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    return payload;
  }

  std::shared_ptr<TnxDataDictionary> table;
  std::unique_ptr<TnxBaseKeyEngine> keyEngine;
  int32_t byID = -1, refNrOffset = -1, lsnOffset = -1;
  std::unique_ptr<TempDir> folder;  // outlives cache
  std::unique_ptr<CacheFolder> cache;
  TnxRemoteSession* session = nullptr;
  TnxRemoteDatabase* database = nullptr;
  TnxRemoteCursor* cursor = nullptr;
};

// A positioning request that chains a read, the read it is followed by,
// and the further read that shows where the cache cursor went.
struct Chained {
  const char* name;
  std::vector<TnxAbstractCursorOption> options;
  std::function<uint32_t(TnxRemoteCursor&, const Bytes& aKey20, const Bytes& aKey30)> position;
  TnxMsgID plain, cached;
  int readKind;  // 0 RecordGet, 1 next, 2 prior
  int32_t readID;
  int thenKind;
  int32_t thenID;
};

uint32_t ReadOf(TnxRemoteCursor& aCursor, int aKind, uint8_t* aInto) {
  return aKind == 0 ? aCursor.RecordGet(nxltNoLock, aInto)
         : aKind == 1 ? aCursor.RecordGetNext(nxltNoLock, aInto)
                      : aCursor.RecordGetPrior(nxltNoLock, aInto);
}

// After FillCache the server's cursor and the cache cursor stand after 30.
const std::vector<Chained>& ChainedForms() {
  static const std::vector<Chained> forms = {
      {"a record number, then sync", {acoRecNoSetFollowedBySync},
       [](TnxRemoteCursor& c, const Bytes&, const Bytes&) { return c.RecNoSet(2, false); }, 0x318, 0x818, 0, 20,
       1, 30},
      {"a key search, then sync", {acoSetToKeyFollowedBySync},
       [](TnxRemoteCursor& c, const Bytes& k20, const Bytes&) {
         return c.SetToKey(skaGreaterEqual, 1, 0, true, const_cast<uint8_t*>(k20.data()));
       },
       0x37A, 0x87A, 1, 20, 1, 30},
      {"a range, then its first record", {acoRangeSetFollowedBySetToBegin, acoRangeSetFollowedByRecordGetNext},
       [](TnxRemoteCursor& c, const Bytes& k20, const Bytes& k30) {
         return c.RangeSet(1, 0, true, const_cast<uint8_t*>(k20.data()), true, 1, 0, true,
                           const_cast<uint8_t*>(k30.data()), true);
       },
       0x37B, 0x87B, 1, 20, 1, 30},
      {"a range reset, then sync", {acoRangeResetFollowedBySync},
       [](TnxRemoteCursor& c, const Bytes&, const Bytes&) { return c.RangeReset(); }, 0x37C, 0x87C, 2, 30, 2, 20},
  };
  return forms;
}

TEST_F(RemoteCursorCachePositioningTest, AChainedPositioningNamesTheCachedRecordAndAValidOneComesFromTheCache) {
  for (const Chained& form : ChainedForms()) {
    SCOPED_TRACE(form.name);
    Start(true);
    // Same versions, other amounts: only a read from the server sees them.
    Serve({{10, 1, 7}, {20, 1, 7}, {30, 1, 7}});
    for (const TnxAbstractCursorOption option : form.options) cursor->AddCursorOption(option);
    const size_t before = SentCount(session);
    ASSERT_EQ(form.position(*cursor, Key(20), Key(30)), 0u);
    Bytes record = Buffer();
    ASSERT_EQ(ReadOf(*cursor, form.readKind, record.data()), 0u);
    EXPECT_EQ(Of(record), std::make_pair(form.readID, form.readID)) << "the record as the cache holds it";
    EXPECT_EQ(SentBy(session, before), Ids{form.cached}) << "the read came with the positioning";
    // The cache cursor stands where the server's does: the next read names
    // the record that follows, and is confirmed too.
    ASSERT_EQ(ReadOf(*cursor, form.thenKind, record.data()), 0u);
    EXPECT_EQ(Of(record), std::make_pair(form.thenID, form.thenID));
    EXPECT_EQ(SentBy(session, before), (Ids{form.cached, TnxMsgID(0x821 + form.thenKind)}));
    for (const TnxAbstractCursorOption option : form.options) cursor->RemoveCursorOption(option);
  }
}

TEST_F(RemoteCursorCachePositioningTest, AChainedPositioningOverAnOutdatedRecordBringsTheNewVersionIntoTheCache) {
  for (const Chained& form : ChainedForms()) {
    SCOPED_TRACE(form.name);
    Start(true);
    Serve({{10, 1, 10}, {20, 2, 40}, {30, 2, 60}});
    for (const TnxAbstractCursorOption option : form.options) cursor->AddCursorOption(option);
    const size_t before = SentCount(session);
    ASSERT_EQ(form.position(*cursor, Key(20), Key(30)), 0u);
    Bytes record = Buffer();
    ASSERT_EQ(ReadOf(*cursor, form.readKind, record.data()), 0u);
    EXPECT_EQ(Of(record), std::make_pair(form.readID, form.readID * 2)) << "3 brings the new version";
    EXPECT_EQ(SentBy(session, before), Ids{form.cached});
    EXPECT_EQ(Cached(), (std::map<int32_t, int64_t>{{10, 1}, {20, form.readID == 20 ? 2 : 1},
                                                     {30, form.readID == 30 ? 2 : 1}}))
        << "the outdated version left, the new one came";
    for (const TnxAbstractCursorOption option : form.options) cursor->RemoveCursorOption(option);
  }
}

// Nothing to name, or no cache any more: the chained forms of old, and the
// server's records.
TEST_F(RemoteCursorCachePositioningTest, WithoutACachedRecordTheChainedFormsStayPlain) {
  for (const bool freed : {false, true}) {
    for (const Chained& form : ChainedForms()) {
      SCOPED_TRACE(std::string(form.name) + (freed ? ", cache database freed" : ", nothing cached"));
      Start(freed);
      if (freed) {
        cache.reset();
      } else {
        // Where FillCache leaves it, with nothing read.
        ASSERT_EQ(cursor->SetToEnd(), 0u);
      }
      Serve({{10, 1, 7}, {20, 1, 7}, {30, 1, 7}});
      for (const TnxAbstractCursorOption option : form.options) cursor->AddCursorOption(option);
      const size_t before = SentCount(session);
      ASSERT_EQ(form.position(*cursor, Key(20), Key(30)), 0u);
      Bytes record = Buffer();
      ASSERT_EQ(ReadOf(*cursor, form.readKind, record.data()), 0u);
      EXPECT_EQ(Of(record), std::make_pair(form.readID, 7)) << "the server's record";
      EXPECT_EQ(SentBy(session, before), Ids{form.plain});
      EXPECT_EQ(cursor->HasCache(), !freed);
      for (const TnxAbstractCursorOption option : form.options) cursor->RemoveCursorOption(option);
    }
  }
}

TEST_F(RemoteCursorCachePositioningTest, RecordGetForKeyNamesTheCachedCandidate) {
  const struct {
    const char* name;
    std::vector<ServerRow> server;
    int32_t id;
    uint32_t result;
    TnxMsgID sent;
    int32_t amount;
    int64_t cachedVersion;  // of the record searched afterwards; 0: not held
  } rows[] = {
      {"held in that version: from the cache", {{10, 1, 7}, {20, 1, 7}, {30, 1, 7}}, 20, 0, 0x874, 20, 1},
      {"outdated: the new version replaces it", {{10, 1, 10}, {20, 2, 40}, {30, 1, 30}}, 20, 0, 0x874, 40, 2},
      {"vanished: $22F6 removes it", {{10, 1, 10}, {30, 1, 30}}, 20, nxeRecordNotFound, 0x874, 0, 0},
      {"not held: asked plainly, then cached", {{10, 1, 10}, {30, 1, 30}, {40, 1, 40}}, 40, 0, 0x374, 40, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Start(true);
    Serve(row.server);
    const Bytes key = Key(row.id);
    Bytes record = Buffer();
    const size_t before = SentCount(session);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, true, const_cast<uint8_t*>(key.data()), record.data(), true, true),
              row.result);
    EXPECT_EQ(SentBy(session, before), Ids{row.sent});
    if (row.result == 0) {
      EXPECT_EQ(Of(record), std::make_pair(row.id, row.amount));
    }
    if (row.sent == 0x874) {
      const Bytes sent = LastPayload(0x874);
      ASSERT_EQ(sent.size(), 40 + key.size());
      EXPECT_EQ(Bytes(sent.begin() + 19, sent.begin() + 35), Identity(row.id, 1));
      EXPECT_EQ(platform::LoadU16(sent.data() + 38), key.size());
      EXPECT_EQ(Bytes(sent.begin() + 40, sent.end()), key);
    }
    const std::map<int32_t, int64_t> held = Cached();
    const auto found = held.find(row.id);
    EXPECT_EQ(found == held.end() ? 0 : found->second, row.cachedVersion);
  }
}

// The cache search and the server's search run with the same index's
// keys: a cursor whose cache cannot follow an index switch loses it.
TEST_F(RemoteCursorCachePositioningTest, AnIndexSwitchTakesTheCacheCursorAlong) {
  Start(true);
  ASSERT_EQ(cursor->SwitchToIndex(u"", 0, porFalse), 0u);
  int32_t index = -2;
  ASSERT_NE(cursor->CacheCursor(), nullptr);
  ASSERT_EQ(cursor->CacheCursor()->GetIndexID(index), 0u);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByID", -1, porFalse), 0u);
  ASSERT_NE(cursor->CacheCursor(), nullptr);
  ASSERT_EQ(cursor->CacheCursor()->GetIndexID(index), 0u);
  EXPECT_EQ(index, byID);
  Serve({{10, 1, 7}, {20, 1, 7}, {30, 1, 7}});
  cursor->AddCursorOption(acoSetToKeyFollowedBySync);
  const Bytes key = Key(30);
  const size_t before = SentCount(session);
  ASSERT_EQ(cursor->SetToKey(skaGreaterEqual, 1, 0, true, const_cast<uint8_t*>(key.data())), 0u);
  Bytes record = Buffer();
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(Of(record), std::make_pair(30, 30));
  EXPECT_EQ(SentBy(session, before), Ids{0x87A});
}

}  // namespace
}  // namespace revurov::testing
