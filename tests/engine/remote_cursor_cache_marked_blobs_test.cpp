// Marked blobs read ahead into the remote cursor's local record cache:
// with acoPreCacheMarkedBlobs a read, or a positioning that chains one,
// names the marked blob fields and the marked blobs the cache holds; the
// server sends the others after the record, they go into the cache table,
// and reading them asks the server nothing. Over loopback TCP to the test
// command handler, the cache database being one of a client-side
// in-process engine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "dictionary/keys/key_engine.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "support/cache_folder.h"
#include "support/remote_engine_fixture.h"
#include "support/temp_dir.h"

namespace revurov::testing {
namespace {

using MarkedIds = std::vector<TnxMsgID>;
using MarkedBytes = std::vector<uint8_t>;

class RemoteCursorCacheMarkedBlobsTest : public RemoteEngineFixture {
protected:
  RemoteCursorCacheMarkedBlobsTest() {
    TnxFieldsDescriptor& fields = table.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Memo", u"", nxtBlob, 0, 0, false);
    fields.AddField(u"Memo2", u"", nxtBlob, 0, 0, false);
    auto* index = table.IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    table.MakeCacheable(true);
    byID = table.GetIndexFromName(u"ByID");
    keyEngine = TnxBaseKeyEngine::CreateFor(*index->KeyDescriptor());
    TnxMemoryStream stream(-1);
    table.WriteToStream(stream, nxRemoteClientVersion);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    TTestCommandHandler::TCursorRows rows;
    for (const int32_t id : {10, 20, 30}) {
      rows.records.push_back(Record(id));
      rows.keys.push_back(Key(id));
      rows.bookmarks.push_back({});
    }
    rows.refNrOffset = Offset(u"$RefNr");
    rows.modifyLSNOffset = Offset(u"$ModifyLSN");
    rows.insertLSNOffset = Offset(u"$InsertLSN");
    for (const int32_t f : {1, 2}) rows.blobFields[f] = fields.FieldDescriptor(f)->Offset();
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(bytes, bytes + stream.GetSize()), table.Guid(),
                                   table.CurrentID(), byID, -1};
      h.CursorRows[u"Orders"] = std::move(rows);
      for (const int32_t id : {10, 20, 30}) {
        h.Blobs[100 + id] = MarkedBytes(300, uint8_t(id));
        h.Blobs[200 + id] = MarkedBytes(50, uint8_t(id + 1));
      }
    });
    cache = std::make_unique<CacheFolder>(folder.Dir());
    session = Open();
    EXPECT_NE(session, nullptr);
    TnxAbstractDatabase* opened = nullptr;
    EXPECT_EQ(session->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    database = static_cast<TnxRemoteDatabase*>(opened);
    EXPECT_EQ(database->SetCacheDatabase(cache->database), 0u);
  }
  ~RemoteCursorCacheMarkedBlobsTest() override {
    if (cursor) cursor->Free();
    if (database) database->Free();
  }
  // A cursor whose open names aMarked, reading them ahead.
  void OpenMarked(const std::vector<std::u16string>& aMarked, TnxCursorOpenOptions aOptions = 0) {
    platform::TStringList names;
    for (const std::u16string& name : aMarked) names.Add(name);
    TnxAbstractCursor* c = nullptr;
    ASSERT_EQ(
        database->CursorOpen(c, u"Orders", u"", omReadWrite, smShared, 3000, u"", byID, false, aOptions, 500, &names),
        0u);
    cursor = static_cast<TnxRemoteCursor*>(c);
    ASSERT_TRUE(cursor->HasCache());
    cursor->AddCursorOption(acoPreCacheMarkedBlobs);
  }

  int32_t Offset(std::u16string_view aName) const {
    const TnxFieldsDescriptor& fields = table.FieldsDescriptor();
    return fields.FieldDescriptor(fields.GetFieldFromName(aName))->Offset();
  }
  // Record aID: RefNr aID, first version, Memo 100 + aID, Memo2 200 + aID.
  MarkedBytes Record(int32_t aID) const {
    const TnxFieldsDescriptor& fields = table.FieldsDescriptor();
    MarkedBytes record(size_t(fields.RecordLength()), 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aID);
    const int64_t refNr = aID, lsn = 1, memo = 100 + aID, memo2 = 200 + aID;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &lsn);
    fields.SetRecordField(fields.GetFieldFromName(u"$InsertLSN"), record.data(), &lsn);
    fields.SetRecordField(1, record.data(), &memo);
    fields.SetRecordField(2, record.data(), &memo2);
    return record;
  }
  MarkedBytes Key(int32_t aID) const {
    const MarkedBytes record = Record(aID);
    TnxScratchKey key(*keyEngine);
    EXPECT_EQ(keyEngine->BuildKey(record.data(), key.Get(), 0, true), 0u);
    return MarkedBytes(key.Get(), key.Get() + keyEngine->KeyLength());
  }
  MarkedBytes Buffer() const { return MarkedBytes(size_t(table.FieldsDescriptor().RecordLength()) + 4, 0xEE); }
  // Reads blob aNr (aSize bytes of aByte) of record aID through the
  // cursor; the requests it took.
  MarkedIds ReadBlob(int32_t aID, int32_t aField, TnxBlobNr aNr, size_t aSize, uint8_t aByte) {
    const size_t before = SentCount(session);
    TnxMemoryStream stream(-1);
    EXPECT_EQ(cursor->BlobRead(TnxRecID{aID, 1}, aField, aNr, 0, uint32_t(aSize), stream, false, nullptr), 0u);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    EXPECT_EQ(MarkedBytes(bytes, bytes + stream.GetSize()), MarkedBytes(aSize, aByte));
    return SentBy(session, before);
  }
  // The marked words and held blob numbers of the last aMsgID, its counts
  // at aCountsAt and its lists from aListsAt.
  std::pair<std::vector<uint32_t>, std::vector<int64_t>> Named(TnxMsgID aMsgID, size_t aCountsAt,
                                                               size_t aListsAt) const {
    MarkedBytes payload;
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    std::pair<std::vector<uint32_t>, std::vector<int64_t>> named;
    if (payload.size() < aListsAt) return named;
    const size_t words = payload[aCountsAt], held = platform::LoadU16(payload.data() + aCountsAt + 1);
    if (payload.size() != aListsAt + 4 * words + 8 * held) return named;
    for (size_t i = 0; i < words; ++i) named.first.push_back(platform::LoadU32(payload.data() + aListsAt + 4 * i));
    for (size_t i = 0; i < held; ++i)
      named.second.push_back(platform::LoadLE<int64_t>(payload.data() + aListsAt + 4 * words + 8 * i));
    return named;
  }

  TnxDataDictionary table;
  std::unique_ptr<TnxBaseKeyEngine> keyEngine;
  int32_t byID = -1;
  TempDir folder;  // outlives cache
  std::vector<std::unique_ptr<TempDir>> folders;  // a fresh cache's, outlive it
  std::unique_ptr<CacheFolder> cache;
  TnxRemoteSession* session = nullptr;
  TnxRemoteDatabase* database = nullptr;
  TnxRemoteCursor* cursor = nullptr;
};

TEST_F(RemoteCursorCacheMarkedBlobsTest, TheOpenMarksTheNamedBlobFieldsOnly) {
  OpenMarked({u"Memo2", u"ID", u"NoSuchField"});
  ASSERT_NE(cursor->MarkedBlobs(), nullptr);
  EXPECT_EQ(*cursor->MarkedBlobs(), TnxMarkedBlobsByBlobIdx{2}) << "the second blob field";
  cursor->Free();
  cursor = nullptr;
  OpenMarked({u"ID"});
  EXPECT_EQ(cursor->MarkedBlobs(), nullptr) << "no blob field named, none marked";
}

// A read names the marked blobs; those the record brings are read from the
// cache, and the next read of the record names them as held.
TEST_F(RemoteCursorCacheMarkedBlobsTest, AMarkedBlobComesWithItsRecordAndIsNamedAsHeldThen) {
  OpenMarked({u"Memo"});
  MarkedBytes record = Buffer();
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  size_t before = SentCount(session);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, before), MarkedIds{0x822}) << "nothing cached, yet the cache-aware form";
  EXPECT_EQ(Named(0x822, 11, 30), std::make_pair(std::vector<uint32_t>{1}, std::vector<int64_t>{}));
  EXPECT_TRUE(ReadBlob(10, 1, 110, 300, 10).empty()) << "the marked blob came with its record";
  EXPECT_FALSE(ReadBlob(10, 2, 210, 50, 11).empty()) << "the unmarked one is fetched";
  // Read again: the cache holds the record and its marked blob.
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  before = SentCount(session);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, before), MarkedIds{0x822});
  EXPECT_EQ(Named(0x822, 11, 30), std::make_pair(std::vector<uint32_t>{1}, std::vector<int64_t>{110}));
}

// An open that asks for its first record ($235) names the first record the
// cache holds and the marks; the record comes ahead with the blobs the
// cache lacks.
TEST_F(RemoteCursorCacheMarkedBlobsTest, AnOpenAskingForItsFirstRecordNamesTheCachedOneAndTheMarks) {
  const auto first = TnxCursorOpenOptions(1u << cooRequestMultipartRecordGet);
  // A plain open holds the dictionary; its read caches record 10 alone.
  OpenMarked({}, first);
  MarkedBytes record = Buffer();
  ASSERT_EQ(cursor->SetToBegin(), 0u);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  cursor->Free();
  cursor = nullptr;
  size_t before = SentCount(session);
  OpenMarked({u"Memo"}, first);
  EXPECT_EQ(SentBy(session, before), MarkedIds{0x235});
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, before), MarkedIds{0x235}) << "the first record came with the open";
  int32_t id = 0;
  bool isNull = false;
  table.FieldsDescriptor().GetRecordField(0, record.data(), isNull, &id);
  EXPECT_EQ(id, 10);
  EXPECT_TRUE(ReadBlob(10, 1, 110, 300, 10).empty()) << "the marked blob came with it";
  // The open named record 10 and no blob of it as held.
  MarkedBytes payload;
  for (const auto& r : handler->Received())
    if (r.msgID == 0x235) payload = r.data;
  TnxStaticMemoryStream in(payload.data(), int64_t(payload.size()));
  TnxReader reader(in);
  for (int i = 0; i < 6; ++i) i == 1 || i == 2 ? void(reader.ReadString()) : void(reader.ReadInteger());
  reader.ReadGuid();
  reader.ReadInteger();
  reader.ReadString();
  reader.ReadInteger();
  reader.ReadInteger();
  reader.ReadInt64();
  EXPECT_EQ(reader.ReadInt64(), 10);
  EXPECT_EQ(reader.ReadInt64(), 1);
  EXPECT_EQ(reader.ReadInteger(), 1) << "one mask word";
  // A later open finds the blob held.
  cursor->Free();
  cursor = nullptr;
  before = SentCount(session);
  OpenMarked({u"Memo"}, first);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
  EXPECT_EQ(SentBy(session, before), MarkedIds{0x235});
}

TEST_F(RemoteCursorCacheMarkedBlobsTest, APositioningThatChainsAReadNamesTheMarkedBlobs) {
  using Call = std::function<uint32_t(TnxRemoteCursor&, uint8_t*)>;
  const struct {
    const char* name;
    TnxAbstractCursorOption option;
    Call position, read;
    TnxMsgID sent;
    bool binary;                // the counts at 24, the lists from 27
    std::vector<int64_t> held;  // of the record the cache names (binary forms)
    int32_t id;
  } rows[] = {
      {"a record number, then sync: nothing cached", acoRecNoSetFollowedBySync,
       [](TnxRemoteCursor& c, uint8_t*) { return c.RecNoSet(2, false); },
       [](TnxRemoteCursor& c, uint8_t* r) { return c.RecordGet(nxltNoLock, r); }, 0x818, false, {}, 20},
      {"SetToBegin: the cache's first record, 20, named with its blob", acoSetToBeginFollowedByRecordGetNext,
       [](TnxRemoteCursor& c, uint8_t*) { return c.SetToBegin(); },
       [](TnxRemoteCursor& c, uint8_t* r) { return c.RecordGetNext(nxltNoLock, r); }, 0x805, true, {120}, 10},
      {"SetToEnd: the cache's last record, 20, named with its blob", acoSetToEndFollowedByRecordGetPrior,
       [](TnxRemoteCursor& c, uint8_t*) { return c.SetToEnd(); },
       [](TnxRemoteCursor& c, uint8_t* r) { return c.RecordGetPrior(nxltNoLock, r); }, 0x806, true, {120}, 30},
  };
  OpenMarked({u"Memo"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cursor->AddCursorOption(row.option);
    const size_t before = SentCount(session);
    MarkedBytes record = Buffer();
    ASSERT_EQ(row.position(*cursor, record.data()), 0u);
    EXPECT_EQ(SentBy(session, before), MarkedIds{row.sent}) << "the cache-aware form";
    if (row.binary) {
      EXPECT_EQ(Named(row.sent, 24, 27), std::make_pair(std::vector<uint32_t>{1}, row.held));
    }
    ASSERT_EQ(row.read(*cursor, record.data()), 0u);
    EXPECT_EQ(SentBy(session, before), MarkedIds{row.sent}) << "the read came with the positioning";
    EXPECT_TRUE(ReadBlob(row.id, 1, 100 + row.id, 300, uint8_t(row.id)).empty())
        << "the marked blob came with its record";
    cursor->RemoveCursorOption(row.option);
  }
}

// A search by key names the marked blobs, and the held ones of the record
// the cache finds for the key; a record cached without its blob gets it.
TEST_F(RemoteCursorCacheMarkedBlobsTest, ASearchByKeyNamesTheMarkedBlobs) {
  const struct {
    const char* name;
    bool preCache;
    bool readBefore;  // record 20 cached by a plain read, without its blob
    TnxMsgID sent;
    std::vector<int64_t> held;
    bool blobCached;
  } rows[] = {
      {"nothing cached: the cache-aware form for the marks", true, false, 0x874, {}, true},
      {"cached without its blob: named, the blob comes", true, true, 0x874, {}, true},
      {"without read-ahead, nothing cached: the plain form", false, false, 0x374, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (cursor) cursor->Free();
    cursor = nullptr;
    cache.reset();
    folders.push_back(std::make_unique<TempDir>());
    cache = std::make_unique<CacheFolder>(folders.back()->Dir());
    ASSERT_EQ(database->SetCacheDatabase(cache->database), 0u);
    OpenMarked({u"Memo"});
    if (!row.preCache) cursor->RemoveCursorOption(acoPreCacheMarkedBlobs);
    MarkedBytes record = Buffer();
    if (row.readBefore) {
      cursor->RemoveCursorOption(acoPreCacheMarkedBlobs);
      ASSERT_EQ(cursor->SetToBegin(), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
      ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u);
      cursor->AddCursorOption(acoPreCacheMarkedBlobs);
    }
    MarkedBytes key = Key(20);
    const size_t before = SentCount(session);
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), record.data(), true, true), 0u);
    EXPECT_EQ(SentBy(session, before), MarkedIds{row.sent});
    int32_t id = 0;
    bool isNull = false;
    table.FieldsDescriptor().GetRecordField(0, record.data(), isNull, &id);
    EXPECT_EQ(id, 20);
    if (row.sent == 0x874) {
      EXPECT_EQ(Named(0x874, 35, 40 + key.size()), std::make_pair(std::vector<uint32_t>{1}, row.held));
    }
    EXPECT_EQ(ReadBlob(20, 1, 120, 300, 20).empty(), row.blobCached);
    if (!row.preCache) continue;
    // The record and its blob are held now: named so, nothing more comes.
    const size_t again = SentCount(session);
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, true, key.data(), record.data(), true, true), 0u);
    EXPECT_EQ(SentBy(session, again), MarkedIds{0x874});
    EXPECT_EQ(Named(0x874, 35, 40 + key.size()), std::make_pair(std::vector<uint32_t>{1}, std::vector<int64_t>{120}));
    const MarkedBytes sent = [&] {
      MarkedBytes payload;
      for (const auto& r : handler->Received())
        if (r.msgID == 0x874) payload = r.data;
      return payload;
    }();
    ASSERT_GE(sent.size(), 35u);
    EXPECT_EQ(platform::LoadLE<int64_t>(sent.data() + 19), 20) << "the cached record is named";
  }
}

}  // namespace
}  // namespace revurov::testing
