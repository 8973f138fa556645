// The remote cursor's open, duplicate and close, its shared dictionaries and
// the held-back SetToBookmark, end to end over loopback TCP against the
// test command handler.
#include "engine/remote/remote_cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "dictionary/keys/key_engine.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_dictionary.h"
#include "engine/remote/remote_trans_context.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/fake_engine_clock.h"
#include "support/remote_engine_fixture.h"
#include "support/tagged_bytes.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Only the bit at position cooRequestMultipartRecordGet is set; the queued-reply test passes this
// as the open options to ask for multi-part record reads.
constexpr TnxCursorOpenOptions kMultipart = 1u << cooRequestMultipartRecordGet;

// A table with an integer key, an index on it and aFieldCount fields.
std::shared_ptr<TnxDataDictionary> TableDictionary(int aFieldCount = 2) {
  // The field types are all nxtInt32, and index 0 is keyed on the first field, so bookmarks and
  // index IDs in the tests below have a single key column to work with.
  auto dictionary = std::make_shared<TnxDataDictionary>();
  // Field 0 is "ID" and the others are "F", then an upper-case letter from i % 26, then a
  // lower-case one from i / 26. For example i = 1 gives "FBa" and i = 27 gives "FBb", so names
  // stay distinct up to 676 fields.
  for (int i = 0; i < aFieldCount; ++i)
    dictionary->FieldsDescriptor().AddField(i == 0 ? std::u16string(u"ID") : u"F" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(1, char16_t(u'a' + i / 26)), u"", nxtInt32, 0, 0, false);
  auto* index = dictionary->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
  // The key descriptor is cast to the composite kind before the field is added, so the index
  // "ByID" is keyed on "ID".
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
  return dictionary;
}

// A bookmark of aIndexID that its bookmark handler accepts, aSize bytes.
std::vector<uint8_t> ValidBookmark(const TnxDataDictionary& aDictionary, int32_t aIndexID, uint32_t aSize) {
  // Without an index (aIndexID below zero) there is no key engine, and the handler writes a
  // keyless bookmark.
  std::unique_ptr<TnxBaseKeyEngine> engine;
  if (aIndexID >= 0)
    engine = TnxBaseKeyEngine::CreateFor(*aDictionary.IndicesDescriptor()->IndexDescriptor(aIndexID)->KeyDescriptor());
  TnxBookmarkHandler handler(aIndexID, engine.get());
  // The buffer is never smaller than the handler's own bookmark size, so WriteBoomark stays in
  // bounds; a larger aSize leaves zero padding after it, which the oversize test relies on.
  std::vector<uint8_t> bookmark(std::max(aSize, handler.GetBookmarkSize()), 0);
  // The filler bytes only have to be as long as the engine's key; their value is never checked.
  std::vector<uint8_t> key(engine ? engine->KeyLength() : 0, 0x11);
  handler.WriteBookmark(bookmark.data(), ippOnKey, 7, engine ? key.data() : nullptr);
  return bookmark;
}

TaggedBytes DictionaryBytes(const TnxDataDictionary& aDictionary) {
  // The stream grows in memory; its bytes are copied out below, so the result outlives it.
  TnxMemoryStream stream(-1);
  // These are the same bytes the handler serves for the table and NewRemote parses back, written
  // for nxRemoteClientVersion.
  aDictionary.WriteToStream(stream, nxRemoteClientVersion);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return TaggedBytes(bytes, bytes + stream.GetSize());
}

// What the handler serves for aDictionary.
TTestCommandHandler::TCursorTable Served(const TnxDataDictionary& aDictionary, int32_t aIndexID, int64_t aAutoInc) {
  // The order is the serialized dictionary, its GUID and current ID, the index ID the server
  // reports for an opened cursor, and the auto-inc value. The cursor adopts that index even when
  // opened with -1, as the GetIndexID checks below show.
  return {DictionaryBytes(aDictionary), aDictionary.Guid(), aDictionary.CurrentID(), aIndexID, aAutoInc};
}

// Each test connects a fresh session through Connect and opens cursors with OpenCursor. Requests
// are checked through the handler's Received log and the SentCount/SentBy counters.
class RemoteCursorTest : public RemoteEngineFixture {
protected:
  // The handler is configured before any session exists, so every connection sees the alias
  // "Alpha" and "Orders" served with index 0 and auto-inc 41.
  explicit RemoteCursorTest(TServing aServing = TServing::Scripted) : RemoteEngineFixture(aServing) {
    orders = TableDictionary();
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Orders"] = Served(*orders, 0, 41);
    });
  }
  ~RemoteCursorTest() override {
    // Freeing the database also closes its cursors, as
    // ACursorMayOutliveItsDatabasesDictionaryCache shows, so a test that fails midway leaves no
    // server cursors behind.
    if (database) database->Free();
  }
  // A session of a server of aVersion with a database on "Alpha".
  void Connect(int32_t aVersion = 47501) {
    // Looping tests call Connect once per row; the previous database is freed first. It is nulled
    // so a failed ASSERT below cannot leave the destructor a freed pointer.
    if (database) database->Free();
    database = nullptr;
    // The version is set before Open, so the new session is served as that server version.
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = aVersion; });
    session = Open();
    ASSERT_NE(session, nullptr);
    TnxAbstractDatabase* opened = nullptr;
    // ASSERT returns from Connect on failure, leaving database null.
    ASSERT_EQ(session->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    database = static_cast<TnxRemoteDatabase*>(opened);
  }
  uint32_t OpenCursor(TnxRemoteCursor*& aCursor, std::u16string_view aTable = u"Orders", int32_t aIndexID = -1,
                      uint32_t aFilterTimeout = 500, TnxCursorOpenOptions aOptions = 0,
                      std::u16string_view aIndexName = {}) {
    TnxAbstractCursor* cursor = nullptr;
    // The password "pw", read-write mode, shared mode and 3000 timeout are fixed here; the payload
    // checks in the first test expect exactly these values.
    const uint32_t result = database->CursorOpen(cursor, aTable, u"pw", omReadWrite, smShared, 3000, aIndexName,
                                                 aIndexID, false, aOptions, aFilterTimeout, nullptr);
    // On failure the tests expect this to be null; the result code is returned untouched for them
    // to compare.
    aCursor = static_cast<TnxRemoteCursor*>(cursor);
    return result;
  }
  // The last request the server saw with aMsgID.
  TaggedBytes LastPayload(TnxMsgID aMsgID) const {
    TaggedBytes payload;
    // Every match overwrites the last, so the newest request with that ID wins. An empty
    // TaggedBytes means none was seen.
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    return payload;
  }

  // orders is the dictionary the handler serves, kept so tests can compare GUIDs and current IDs
  // with what the cursors hold.
  std::shared_ptr<TnxDataDictionary> orders;
  TnxRemoteSession* session = nullptr;
  // database is owned by the fixture and freed in the destructor or the next Connect.
  TnxRemoteDatabase* database = nullptr;
};

// Each row opens "Orders" twice on a fresh session. The first open has nothing cached; the second
// can name the cached identity. The rows check which request IDs go out and what each payload
// holds.
TEST_F(RemoteCursorTest, TheOpenRequestFollowsTheServerVersionAndTheFeatures) {
  const TnxClientFeatures all = nxAllClientFeatures;
  // Each mask clears one feature bit from the full set, so a row differs from "every feature" in
  // exactly that feature.
  const TnxClientFeatures noReduction = all & ~(1u << cfMessageReduction);
  const TnxClientFeatures noAutoInc = all & ~(1u << cfAutoIncCache);
  const struct {
    const char* name;
    int32_t version;
    TnxClientFeatures features;
    int32_t indexID;
    uint32_t filterTimeout;
    TnxMsgID first;   // no dictionary cached
    TnxMsgID second;  // the first one's cached
    int64_t cachedAutoInc;
  } rows[] = {
      {"newest server, every feature", 47501, all, -1, 500, 0x234, 0x234, 41},
      {"without message reduction", 47501, noReduction, -1, 500, 0x232, 0x233, 41},
      {"without auto-inc cache and nothing else to send", 47501, noAutoInc, -1, 500, 0x232, 0x233, -1},
      {"without auto-inc cache, an index ID to send", 47501, noAutoInc, 0, 500, 0x234, 0x234, -1},
      {"without auto-inc cache, a filter timeout to send", 47501, noAutoInc, -1, 250, 0x234, 0x234, -1},
      {"47001 knows no reduced open", 47001, all, -1, 250, 0x232, 0x233, 41},
      {"44999 knows no dictionary identity", 44999, all, 0, 250, 0x232, 0x232, 41},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    Connect(row.version);
    // Only requests sent after this count are compared, which leaves out the connect and database
    // open.
    const size_t before = SentCount(session);
    TnxRemoteCursor* cursor = nullptr;
    TnxRemoteCursor* again = nullptr;
    ASSERT_EQ(OpenCursor(cursor, u"Orders", row.indexID, row.filterTimeout), 0u);
    // Captured before the second open: when both opens use one ID, LastPayload would otherwise
    // return the second payload.
    const TaggedBytes firstPayload = LastPayload(row.first);
    ASSERT_EQ(OpenCursor(again, u"Orders", row.indexID, row.filterTimeout), 0u);
    // An older open leaves the filter timeout to a request of its own.
    if (row.first < 0x234 && row.filterTimeout != nxDefaultFilterTimeout)
      EXPECT_EQ(SentBy(session, before), (Ids{row.first, 0x362, row.second, 0x362}));
    else
      EXPECT_EQ(SentBy(session, before), (Ids{row.first, row.second}));
    // The payload grows with the request ID. Every request has the database's remote ID, table,
    // password, mode, share and timeout. IDs from 0x233 add the cached GUID and current ID; 0x234
    // adds an empty index name, the index ID, zero options and the filter timeout as 64 bits. For
    // example, the "47001" row's first 0x232 has the six common fields only, and its second 0x233
    // adds orders' identity.
    auto expected = [&](TnxMsgID aMsgID, const platform::TGUID& aGuid, int32_t aCurrentID) {
      return Written([&](TnxWriter& w) {
        w.WriteInteger(static_cast<int32_t>(database->RemoteID()));
        w.WriteString(u"Orders");
        w.WriteString(u"pw");
        w.WriteInteger(int32_t(omReadWrite));
        w.WriteInteger(int32_t(smShared));
        w.WriteInteger(int32_t(3000));
        if (aMsgID >= 0x233) {
          w.WriteGuid(aGuid);
          w.WriteInteger(aCurrentID);
        }
        if (aMsgID >= 0x234) {
          w.WriteString(u"");
          w.WriteInteger(row.indexID);
          w.WriteInteger(int32_t(0));
          w.WriteInteger(int64_t(row.filterTimeout));
        }
      });
    };
    // The first open has nothing cached, so it carries a default-constructed GUID and current ID 0
    // wherever the ID includes them.
    EXPECT_EQ(firstPayload, expected(row.first, platform::TGUID{}, 0));
    EXPECT_EQ(LastPayload(row.second), expected(row.second, orders->Guid(), orders->CurrentID()));
    // Only the fullest open returns the auto-inc value. The rows without the auto-inc cache
    // feature expect -1 even when 0x234 is sent.
    EXPECT_EQ(cursor->CachedAutoInc(), row.first >= 0x234 ? row.cachedAutoInc : -1);
    // Sent with the open or set on the cursor after it.
    EXPECT_EQ(again->FilterTimeout(), row.filterTimeout);
    // -2 is a sentinel that no valid index uses, so a call that left it unwritten would fail the
    // next check.
    int32_t index = -2;
    EXPECT_EQ(again->GetIndexID(index), 0u);
    EXPECT_EQ(index, 0);
    // The cursor's dictionary is the served one, with the same GUID, whichever request shape
    // opened it.
    EXPECT_EQ(cursor->_Dictionary()->Guid(), orders->Guid());
    EXPECT_EQ(again->_Dictionary()->FieldsDescriptor().FieldCount(), 2);
    EXPECT_EQ(cursor->FullName(), u"Orders");
    again->Free();
    cursor->Free();
    nxSetClientFeatures(nxAllClientFeatures);
  }
}

// "Orders" and "ORDERS" must find one cache entry, and both cursors must hold that entry rather
// than copies.
TEST_F(RemoteCursorTest, AReplyWithoutDictionaryReusesTheCachedOneLetterCaseIgnored) {
  Connect();
  TnxRemoteCursor* first = nullptr;
  TnxRemoteCursor* second = nullptr;
  ASSERT_EQ(OpenCursor(first, u"Orders"), 0u);
  ASSERT_EQ(OpenCursor(second, u"ORDERS"), 0u);
  // The second open named the cached identity, so no dictionary came.
  const TaggedBytes payload = LastPayload(0x234);
  // The reads follow the 0x234 layout written in the first test. Fields are read and dropped up to
  // the GUID, and the rest is consumed so ReadAll sees the whole payload.
  const auto guid = ReadAll(payload, [](TnxReader& r) {
    r.ReadInteger();
    r.ReadString();
    r.ReadString();
    for (int i = 0; i < 3; ++i) r.ReadInteger();
    platform::TGUID g = r.ReadGuid();
    r.ReadInteger();
    r.ReadString();
    r.ReadInteger();
    r.ReadInteger();
    r.ReadInt64();
    return g;
  });
  EXPECT_EQ(guid, orders->Guid());
  ASSERT_NE(first->SharedDictionary(), nullptr);
  EXPECT_EQ(second->SharedDictionary(), first->SharedDictionary());
  // The cache's reference and one per cursor.
  EXPECT_EQ(first->SharedDictionary()->RefCount(), 3);
  // Both cursors share one cache chain, since the second reply brought no new dictionary.
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 1);
  second->Free();
  // Freeing a cursor gives back exactly its own reference; the cache's and the first cursor's
  // remain.
  EXPECT_EQ(first->SharedDictionary()->RefCount(), 2);
  first->Free();
}

TEST_F(RemoteCursorTest, ANewDictionaryOfOneBaseNameTakesTheCachePlace) {
  Connect();
  TnxRemoteCursor* old = nullptr;
  ASSERT_EQ(OpenCursor(old), 0u);
  // The table changed at the server: its identity no longer matches.
  handler->Configure([&](TTestCommandHandler& h) { h.CursorTables[u"Orders"] = Served(*TableDictionary(3), 0, 41); });
  TnxRemoteCursor* fresh = nullptr;
  ASSERT_EQ(OpenCursor(fresh), 0u);
  // The three-field version has a new identity, so the second open gets a new shared dictionary
  // instead of the cached one.
  ASSERT_NE(fresh->SharedDictionary(), old->SharedDictionary());
  EXPECT_EQ(fresh->_Dictionary()->FieldsDescriptor().FieldCount(), 3);
  // The first lives only through the cursor that holds it.
  EXPECT_EQ(old->SharedDictionary()->RefCount(), 1);
  // Two chains exist because the replaced dictionary is still held by old while the new one takes
  // the cache place.
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 2);
  old->Free();
  // Dropping old's last reference removes its chain, leaving only the current version.
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 1);
  TnxRemoteCursor* third = nullptr;
  ASSERT_EQ(OpenCursor(third), 0u);
  // A later open names the current identity and reuses fresh's dictionary.
  EXPECT_EQ(third->SharedDictionary(), fresh->SharedDictionary());
  third->Free();
  fresh->Free();
}

TEST_F(RemoteCursorTest, WithoutTheDictionaryCacheEachCursorOwnsItsDictionary) {
  nxSetClientFeatures(nxAllClientFeatures & ~(1u << cfDictionaryCache));
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  const size_t before = SentCount(session);
  ASSERT_EQ(OpenCursor(cursor), 0u);
  // Only the open goes out, so the dictionary still arrives in its reply even though nothing is
  // cached.
  EXPECT_EQ(SentBy(session, before), Ids{0x234});
  // With the feature off, the cursor has no shared dictionary and the cache stays empty.
  EXPECT_EQ(cursor->SharedDictionary(), nullptr);
  EXPECT_EQ(cursor->_Dictionary()->Guid(), orders->Guid());
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 0);
  TnxAbstractCursor* copy = nullptr;
  ASSERT_EQ(cursor->Duplicate(omReadOnly, copy), 0u);
  // A duplicate gets its own dictionary object, equal by GUID, instead of sharing the original's.
  EXPECT_NE(copy->_Dictionary(), cursor->_Dictionary());
  EXPECT_EQ(copy->_Dictionary()->Guid(), orders->Guid());
  copy->Free();
  cursor->Free();
}

TEST_F(RemoteCursorTest, FreeingACursorClosesItsServerCursor) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor), 0u);
  const TnxCursorID id = cursor->CursorID();
  // The handler tracks server-side cursor IDs, so the test can see the close land and not only be
  // sent.
  EXPECT_EQ(handler->OpenCursors(), std::set<uint32_t>{id});
  const size_t before = SentCount(session);
  cursor->Free();
  EXPECT_EQ(SentBy(session, before), Ids{nxnmCursorClose});
  TaggedBytes raw(4);
  // The close payload is just the four-byte cursor ID, stored with platform::StoreU32.
  platform::StoreU32(raw.data(), id);
  EXPECT_EQ(LastPayload(nxnmCursorClose), raw);
  EXPECT_TRUE(handler->OpenCursors().empty());
}

TEST_F(RemoteCursorTest, DuplicateSharesTheDictionaryAndTakesTheServersIndex) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor, u"Orders", 0), 0u);
  TnxAbstractCursor* copy = nullptr;
  const size_t before = SentCount(session);
  ASSERT_EQ(cursor->Duplicate(omReadOnly, copy), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{nxnmCursorDuplicate});
  // The duplicate payload is the source cursor's four-byte ID followed by one byte of open mode.
  TaggedBytes raw(5);
  platform::StoreU32(raw.data(), cursor->CursorID());
  raw[4] = omReadOnly;
  EXPECT_EQ(LastPayload(nxnmCursorDuplicate), raw);
  auto* duplicate = static_cast<TnxRemoteCursor*>(copy);
  EXPECT_EQ(duplicate->SharedDictionary(), cursor->SharedDictionary());
  // The duplicate carries over the cached auto-inc of 41 without another open.
  EXPECT_EQ(duplicate->CachedAutoInc(), 41);
  int32_t index = -2;
  EXPECT_EQ(duplicate->GetIndexID(index), 0u);
  EXPECT_EQ(index, 0);
  // Each cursor is a separate server cursor, and both close when freed.
  EXPECT_EQ(handler->OpenCursors().size(), 2u);
  copy->Free();
  cursor->Free();
  EXPECT_TRUE(handler->OpenCursors().empty());
}

TEST_F(RemoteCursorTest, ABadIndexIDFromTheServerFailsAndClosesTheServerCursor) {
  Connect();
  const struct {
    const char* name;
    int32_t served;
  } rows[] = {{"one past the last index", 2}, {"below sequential access", -2}, {"far out", 0x7FFFFFFF}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handler->Configure([&](TTestCommandHandler& h) { h.CursorTables[u"Orders"].indexID = row.served; });
    TnxRemoteCursor* cursor = nullptr;
    const size_t before = SentCount(session);
    // The server did open a cursor, so the refused open sends a close for it, returns
    // nxeMessageUnrecognized and hands back no cursor.
    EXPECT_EQ(OpenCursor(cursor), nxeMessageUnrecognized);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(SentBy(session, before), (Ids{0x234, nxnmCursorClose}));
    EXPECT_TRUE(handler->OpenCursors().empty());
  }
  // The last valid ones pass: the default index and ours.
  for (int32_t served : {-1, 0, 1}) {
    handler->Configure([&](TTestCommandHandler& h) { h.CursorTables[u"Orders"].indexID = served; });
    TnxRemoteCursor* cursor = nullptr;
    ASSERT_EQ(OpenCursor(cursor), 0u) << served;
    cursor->Free();
  }
}

TEST_F(RemoteCursorTest, ADuplicateReplyThatIsShortOrNamesABadIndexFails) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor), 0u);
  const struct {
    const char* name;
    TaggedBytes reply;
    Ids sent;
  } rows[] = {
      {"seven bytes", TaggedBytes{9, 0, 0, 0, 0, 0, 0}, {nxnmCursorDuplicate}},
      {"index 5 of a table with 2", TaggedBytes{9, 0, 0, 0, 5, 0, 0, 0}, {nxnmCursorDuplicate, nxnmCursorClose}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The next duplicate gets this scripted reply instead of the handler's model.
    handler->Script(nxnmCursorDuplicate, Fixed(0, row.reply));
    TnxAbstractCursor* copy = nullptr;
    const size_t before = SentCount(session);
    // Either way the call returns nxeMessageUnrecognized and leaves copy null; the original cursor
    // is still used in the next row.
    EXPECT_EQ(cursor->Duplicate(omReadWrite, copy), nxeMessageUnrecognized);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(SentBy(session, before), row.sent);
  }
  cursor->Free();
}

TEST_F(RemoteCursorTest, ADelayedSetToBookmarkIsDroppedBySkippableRequestsAndSentBeforeOthers) {
  Connect();
  const struct {
    const char* name;
    TnxClientFeatures features;
    bool duplicate;  // else the cursor is freed
    // The list starts from the SetToBookmark call, so it shows whether the positioning went out,
    // and in what order with the requests that followed.
    Ids sentAfterSetToBookmark;
  } rows[] = {
      {"a close drops it", nxAllClientFeatures, false, {nxnmCursorClose}},
      {"a duplicate sends it first", nxAllClientFeatures, true,
       {nxnmCursorSetToBookmark, nxnmCursorDuplicate, nxnmCursorClose, nxnmCursorClose}},
      {"not delayed without the feature", nxAllClientFeatures & ~(1u << cfDelayedSetToBookmark), false,
       {nxnmCursorSetToBookmark, nxnmCursorClose}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    TnxRemoteCursor* cursor = nullptr;
    // Opening on index 0 gives the bookmark a key, so ValidBookmark builds one through the key
    // engine.
    ASSERT_EQ(OpenCursor(cursor, u"Orders", 0), 0u);
    uint32_t size = 0;
    ASSERT_EQ(cursor->sbcGetBookmarkSize(size), 0u);
    std::vector<uint8_t> bookmark = ValidBookmark(*orders, 0, size);
    const size_t before = SentCount(session);
    // With the delay feature on, this returns 0 without sending anything; the request is held on
    // the cursor.
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), size), 0u);
    if (row.duplicate) {
      TnxAbstractCursor* copy = nullptr;
      // A duplicate must see the server cursor at the bookmark, so the held request is sent just
      // before it.
      ASSERT_EQ(cursor->Duplicate(omReadWrite, copy), 0u);
      copy->Free();
    }
    // A close makes the held positioning pointless, so in the first row nothing but the close goes
    // out.
    cursor->Free();
    EXPECT_EQ(SentBy(session, before), row.sentAfterSetToBookmark);
    if (row.sentAfterSetToBookmark.front() == nxnmCursorSetToBookmark) {
      const TaggedBytes expected = Written([&](TnxWriter& w) {
        // The cursor ID is taken from the last close payload. In the duplicate row that is the
        // original cursor's, since the copy is freed first.
        w.WriteInteger(static_cast<int32_t>(platform::LoadU32(LastPayload(nxnmCursorClose).data())));
        // Layout: cursor ID, bookmark length, then the bookmark bytes inside a list.
        w.WriteInteger(static_cast<int32_t>(size));
        w.WriteListBegin();
        w.Write(bookmark.data(), size);
        w.WriteListEnd();
      });
      EXPECT_EQ(LastPayload(nxnmCursorSetToBookmark), expected);
    }
    nxSetClientFeatures(nxAllClientFeatures);
  }
}

TEST_F(RemoteCursorTest, ABookmarkLargerThanTheTablesLargestIsRefused) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor), 0u);
  const uint32_t largest = orders->GetMaxBookmarkSize();
  // The buffer is 64 bytes past the largest size, so reading largest + 1 bytes from it stays in
  // bounds.
  std::vector<uint8_t> bookmark = ValidBookmark(*orders, 0, largest + 64);
  for (TnxClientFeatures features : {nxAllClientFeatures, TnxClientFeatures(nxAllClientFeatures & ~(1u << cfDelayedSetToBookmark))}) {
    nxSetClientFeatures(features);
    const size_t before = SentCount(session);
    // One byte over is refused with nxeInvalidParameter whether or not the delay is on, and
    // nothing is sent or held.
    EXPECT_EQ(cursor->SetToBookmark(bookmark.data(), largest + 1), nxeInvalidParameter);
    EXPECT_FALSE(cursor->DelayedSetToBookmarkPending());
    EXPECT_EQ(SentCount(session), before);
  }
  nxSetClientFeatures(nxAllClientFeatures);
  // Exactly the largest size is accepted and, with the delay on, held back until the Free below.
  EXPECT_EQ(cursor->SetToBookmark(bookmark.data(), largest), 0u);
  EXPECT_TRUE(cursor->DelayedSetToBookmarkPending());
  cursor->Free();
}

TEST_F(RemoteCursorTest, RepliesSentWithTheOpenReplyReachTheNewCursor) {
  Connect();
  const TaggedBytes ahead{1, 2, 3};
  // With every open reply, the handler also sends an extra reply with ID 0x322 and the bytes {1,
  // 2, 3}.
  handler->Configure([&](TTestCommandHandler& h) { h.OpenExtraParts = {{0x322, ahead}}; });
  for (bool multipart : {true, false}) {
    SCOPED_TRACE(multipart ? "multi-part read asked" : "not asked");
    TnxRemoteCursor* cursor = nullptr;
    ASSERT_EQ(OpenCursor(cursor, u"Orders", -1, 500, multipart ? kMultipart : 0), 0u);
    void* block = nullptr;
    int32_t length = 0;
    // The queued reply is looked up by the new cursor's source. It is found only when the open
    // asked for multi-part reads.
    const uint32_t found =
        session->CheckQueuedReply(cursor->Source(), 0x322, &block, &length, nmdByteArray, false, nullptr);
    if (multipart) {
      ASSERT_EQ(found, 0u);
      EXPECT_EQ(TaggedBytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + length), ahead);
      // The block handed out by CheckQueuedReply is freed with nxFreeMem.
      nxFreeMem(block);
    } else {
      // Without the option, the reply is not queued for the cursor, and the lookup returns a
      // non-zero code.
      EXPECT_NE(found, 0u);
    }
    cursor->Free();
  }
}

TEST_F(RemoteCursorTest, AFailedOpenLeavesNoCursor) {
  Connect();
  const struct {
    const char* name;
    std::u16string table;
    uint32_t code;
    size_t sent;
  } rows[] = {
      {"empty name: not sent", u"", nxeTableDoesNotExist, 0},
      {"unknown table: the server's code", u"Nothing", nxeTableDoesNotExist, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxRemoteCursor* cursor = nullptr;
    const size_t before = SentCount(session);
    EXPECT_EQ(OpenCursor(cursor, row.table), row.code);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(SentCount(session) - before, row.sent);
  }
  // A reply that breaks off inside the dictionary.
  handler->Script(0x234, Injected(TReplyKind::rkNoListEnd));
  TnxRemoteCursor* cursor = nullptr;
  EXPECT_NE(OpenCursor(cursor), 0u);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 0);
  EXPECT_TRUE(handler->OpenCursors().empty());
  // A reply that takes us for holding a dictionary we never had.
  handler->Script(0x234, Fixed(0, Written([](TnxWriter& w) {
                    w.WriteInteger(int32_t(77));
                    w.WriteInteger(int32_t(0));
                    w.WriteBoolean(false);
                    w.WriteInteger(int64_t(-1));
                  })));
  const size_t before = SentCount(session);
  EXPECT_EQ(OpenCursor(cursor), nxeMessageUnrecognized);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(SentBy(session, before), (Ids{0x234, nxnmCursorClose}));
  EXPECT_EQ(LastPayload(nxnmCursorClose), (TaggedBytes{77, 0, 0, 0}));
}

TEST_F(RemoteCursorTest, ACursorMayOutliveItsDatabasesDictionaryCache) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor), 0u);
  const size_t before = SentCount(session);
  // The database frees the cursor after its own fields are gone.
  database->Free();
  database = nullptr;
  // Freeing the database sends its own close first, then its cursors' closes, then the transaction
  // context's.
  EXPECT_EQ(SentBy(session, before), (Ids{nxnmDatabaseClose, nxnmCursorClose, nxnmTransContextClose}));
}

TEST_F(RemoteCursorTest, TheFilterDeadlineCrossesAThirtyTwoBitTickCount) {
  Connect();
  TnxRemoteCursor* cursor = nullptr;
  ASSERT_EQ(OpenCursor(cursor), 0u);
  {
    // The fake clock starts 100 ticks below 2^32, so a 500-tick filter timeout set at open ends
    // 400 ticks past the 32-bit wrap.
    TFakeEngineClock clock((uint64_t(1) << 32) - 100);
    uint32_t result = 0;
    cursor->rcFilterTimeoutStart();
    clock.Advance(500);  // past 2^32, at the deadline
    // At exactly the deadline the scan has not timed out; one tick later it has, and result
    // becomes nxeFilterTimeout.
    EXPECT_FALSE(cursor->rcFilterTimedOut(result));
    clock.Advance(1);
    EXPECT_TRUE(cursor->rcFilterTimedOut(result));
    EXPECT_EQ(result, nxeFilterTimeout);
    // Suspended scans have no deadline; a resumed one starts anew.
    cursor->rcFilterTimeoutSuspend();
    cursor->rcFilterTimeoutStart();
    EXPECT_FALSE(cursor->rcFilterTimedOut(result));
    // After a resume, a new start sets a fresh deadline, and 501 ticks pass it.
    cursor->rcFilterTimeoutResume();
    cursor->rcFilterTimeoutStart();
    clock.Advance(501);
    EXPECT_TRUE(cursor->rcFilterTimedOut(result));
    // Timeout 0: no limit.
    ASSERT_EQ(cursor->FilterSetTimeout(0), 0u);
    cursor->rcFilterTimeoutStart();
    // 2^33 ticks pass, well beyond any 32-bit count, and still no timeout with a limit of 0.
    clock.Advance(uint64_t(1) << 33);
    EXPECT_FALSE(cursor->rcFilterTimedOut(result));
  }
  cursor->Free();
}

// A table's dictionary without a cursor, from the handler's model and from a
// real server engine.
class RemoteDictionaryRequestModes : public RemoteCursorTest, public ::testing::WithParamInterface<TServing> {
protected:
  RemoteDictionaryRequestModes() : RemoteCursorTest(GetParam()) {}
  // The requests one TableGetDictionary sent, and its result.
  Ids Asked(std::u16string_view aTable, TnxDataDictionary& aInto, uint32_t aResult = 0) {
    const size_t before = SentCount(session);
    // Asked returns only the requests this call sent, and checks its result against aResult.
    EXPECT_EQ(database->TableGetDictionary(aTable, u"pw", &aInto), aResult);
    return SentBy(session, before);
  }
  // The cache keeps the dictionary; the reference Get adds is given back.
  TnxRemoteDataDictionary* Cached(std::u16string_view aTable) {
    TnxRemoteDataDictionary* dictionary = database->DictionaryCache().Get(aTable);
    // The pointer is used only for identity comparisons after the reference is given back; it
    // stays valid only while the cache holds the entry.
    if (dictionary) TnxRemoteDictionaryRelease{}(dictionary);
    return dictionary;
  }
};
INSTANTIATE_TEST_SUITE_P(Serving, RemoteDictionaryRequestModes,
                         ::testing::Values(TServing::Scripted, TServing::InProcess), ServingName);

TEST_P(RemoteDictionaryRequestModes, TheRequestFollowsTheServerVersionTheFeaturesAndTheCache) {
  const TnxClientFeatures all = nxAllClientFeatures;
  const struct {
    const char* name;
    int32_t version;
    TnxClientFeatures features;
    Ids first, second;
    bool cached;
  } rows[] = {
      // The second asks with the identity it holds; "Cache is valid" comes
      // back without a dictionary.
      {"47501, every feature", 47501, all, {0x722}, {0x725}, true},
      {"47004 knows no $725", 47004, all, {0x722}, {0x722}, true},
      {"no dictionary cache", 47501, all & ~(1u << cfDictionaryCache), {0x722}, {0x722}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    Connect(row.version);
    TnxDataDictionary first, second;
    EXPECT_EQ(Asked(u"Orders", first), row.first);
    // The lookup uses a different letter case than the request, so the cache entry must match
    // regardless of case.
    TnxRemoteDataDictionary* kept = Cached(u"orders");
    EXPECT_EQ(kept != nullptr, row.cached);
    EXPECT_EQ(Asked(u"ORDERS", second), row.second);
    // A valid cache answer leaves the cached version in place.
    if (row.cached && row.second == Ids{0x725}) {
      EXPECT_EQ(Cached(u"Orders"), kept);
    }
    // Both dictionaries must read in full, whether they were sent or filled from the cache.
    for (TnxDataDictionary* d : {&first, &second}) {
      EXPECT_EQ(d->FieldsDescriptor().FieldCount(), 2);
      EXPECT_EQ(d->FieldsDescriptor().FieldDescriptor(0)->Name(), u"ID");
      EXPECT_GE(d->GetIndexFromName(u"ByID"), 0);
    }
    EXPECT_EQ(second.Guid(), first.Guid());
    EXPECT_EQ(second.CurrentID(), first.CurrentID());
    EXPECT_TRUE(handler->OpenCursors().empty());
  }
  nxSetClientFeatures(all);
}

TEST_P(RemoteDictionaryRequestModes, ACursorOpenOnTheCachedVersionAnswersWithoutARequest) {
  const struct {
    const char* name;
    TnxClientFeatures features;
    Ids sent;
  } rows[] = {
      {"message reduction", nxAllClientFeatures, {}},
      {"without it the server is asked", nxAllClientFeatures & ~(1u << cfMessageReduction), {0x725}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nxSetClientFeatures(row.features);
    Connect();
    TnxRemoteCursor* cursor = nullptr;
    ASSERT_EQ(OpenCursor(cursor, u"Orders"), 0u);
    TnxDataDictionary dictionary;
    // The dictionary matches the cursor's by GUID either way.
    EXPECT_EQ(Asked(u"Orders", dictionary), row.sent);
    EXPECT_EQ(dictionary.Guid(), cursor->_Dictionary()->Guid());
    EXPECT_EQ(dictionary.FieldsDescriptor().FieldCount(), 2);
    cursor->Free();
  }
  nxSetClientFeatures(nxAllClientFeatures);
}

TEST_P(RemoteDictionaryRequestModes, RefusedRequests) {
  Connect();
  TnxDataDictionary dictionary;
  // An empty table name fails with nxeTableDoesNotExist before anything is sent.
  EXPECT_EQ(Asked(u"", dictionary, nxeTableDoesNotExist), Ids{});
  const size_t before = SentCount(session);
  // A null destination is refused with nxeInvalidParameter, also before any request.
  EXPECT_EQ(database->TableGetDictionary(u"Orders", u"", nullptr), nxeInvalidParameter);
  EXPECT_EQ(SentCount(session), before);
  // An unknown table costs one request and leaves nothing in the cache.
  EXPECT_EQ(Asked(u"Nothing", dictionary, nxeTableDoesNotExist), Ids{0x722});
  EXPECT_EQ(Cached(u"Nothing"), nullptr);
}

TEST_F(RemoteCursorTest, AChangedTableSendsItsNewDictionaryInTheCachesPlace) {
  Connect();
  TnxDataDictionary dictionary;
  ASSERT_EQ(database->TableGetDictionary(u"Orders", u"", &dictionary), 0u);
  handler->Configure([&](TTestCommandHandler& h) { h.CursorTables[u"Orders"] = Served(*TableDictionary(3), 0, 41); });
  const size_t before = SentCount(session);
  // The second request names the cached identity; the changed table answers it with the new
  // dictionary.
  ASSERT_EQ(database->TableGetDictionary(u"Orders", u"", &dictionary), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x725});
  EXPECT_EQ(dictionary.FieldsDescriptor().FieldCount(), 3);
  // The deleter gives back the reference Get added.
  std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> cached(database->DictionaryCache().Get(u"Orders"));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->FieldsDescriptor().FieldCount(), 3);
  // One chain remains: nothing else held the old version, so it went when the new one took its
  // place.
  EXPECT_EQ(database->DictionaryCache().ChainCount(), 1);
  // A reply that breaks off inside the dictionary fills and caches nothing.
  handler->Configure([&](TTestCommandHandler& h) { h.CursorTables[u"Lines"] = Served(*TableDictionary(4), 0, 1); });
  // The scripted reply breaks off inside the dictionary.
  handler->Script(0x722, Injected(TReplyKind::rkNoListEnd));
  TnxDataDictionary untouched;
  EXPECT_NE(database->TableGetDictionary(u"Lines", u"", &untouched), 0u);
  // The destination is left empty and "Lines" is not cached.
  EXPECT_EQ(untouched.FieldsDescriptor().FieldCount(), 0);
  std::unique_ptr<TnxRemoteDataDictionary, TnxRemoteDictionaryRelease> lines(database->DictionaryCache().Get(u"Lines"));
  EXPECT_EQ(lines, nullptr);
}

// A remote dictionary in a cache, read from a server's bytes.
TnxRemoteDataDictionary* NewRemote(TnxRemoteDictionaryCache* aCache, const TnxDataDictionary& aSource,
                                   std::u16string_view aName) {
  const TaggedBytes bytes = DictionaryBytes(aSource);
  // The stream reads the local bytes only during construction; const_cast is needed because the
  // static stream takes a non-const buffer.
  TnxStaticMemoryStream stream(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  return new TnxRemoteDataDictionary(aCache, stream, aName);
}

TEST(RemoteDataDictionary, TheListHoldsOneReferenceAndTheSecondOfANameReplacesTheFirst) {
  TnxEngineStartupGuard library;
  auto source = TableDictionary();
  TnxRemoteDictionaryCache cache;
  TnxRemoteDataDictionary* first = NewRemote(&cache, *source, u"Orders");
  // Created in a cache, the dictionary starts with the list's one reference.
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_TRUE(first->ReadOnly());
  EXPECT_EQ(first->Guid(), source->Guid());
  EXPECT_TRUE(first->IsCompatibleWith(source.get()));
  first->_AddRef();  // a holder
  // A second dictionary under a case-variant name replaces the first in the list. The first drops
  // back to its holder's reference, and both chains stay until that holder releases it.
  TnxRemoteDataDictionary* second = NewRemote(&cache, *source, u"orders");
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(cache.ChainCount(), 2);
  TnxRemoteDataDictionary* got = cache.Get(u"ORDERS");
  // Lookups find the newer entry; Get adds a reference, giving 2.
  EXPECT_EQ(got, second);
  EXPECT_EQ(second->RefCount(), 2);
  got->_Release();
  // The holder's release frees the first dictionary, and its chain leaves the cache.
  EXPECT_EQ(first->_Release(), 0);
  EXPECT_EQ(cache.ChainCount(), 1);
  EXPECT_EQ(cache.Get(u"Customers"), nullptr);
}

TEST(RemoteDataDictionary, ADictionaryWithoutCacheCountsOnItsOwn) {
  TnxEngineStartupGuard library;
  auto source = TableDictionary();
  TnxRemoteDataDictionary* alone = NewRemote(nullptr, *source, u"Orders");
  // Without a cache there is no list reference, so the count starts at 0 and the first _AddRef
  // returns 1.
  EXPECT_EQ(alone->_AddRef(), 1);
  EXPECT_EQ(alone->_AddRef(), 2);
  EXPECT_EQ(alone->_Release(), 1);
  EXPECT_EQ(alone->_Release(), 0);
}

TEST(RemoteDataDictionary, ABrokenStreamCreatesNothing) {
  TnxEngineStartupGuard library;
  TnxRemoteDictionaryCache cache;
  TaggedBytes bytes = DictionaryBytes(*TableDictionary());
  bytes.resize(bytes.size() / 2);
  TnxStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Parsing half the bytes throws; the allocation is undone by the failed new expression, and the
  // cache gets no entry.
  EXPECT_ANY_THROW(new TnxRemoteDataDictionary(&cache, stream, u"Orders"));
  EXPECT_EQ(cache.ChainCount(), 0);
}

TEST(RemoteDataDictionary, HoldersOnSeveralThreadsReleaseOneDictionary) {
  TnxEngineStartupGuard library;
  auto source = TableDictionary();
  auto cache = std::make_unique<TnxRemoteDictionaryCache>();
  TnxRemoteDataDictionary* shared = NewRemote(cache.get(), *source, u"Orders");
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<TnxRemoteDataDictionary*> held(kThreads);
  // Each thread starts with one reference from Get, on top of the cache's own.
  for (auto& h : held) h = cache->Get(u"orders");
  std::latch loopsDone(kThreads);
  std::latch cacheGone(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round races a Get/_Release pair against the other threads, plus an _AddRef/_Release
        // pair on the thread's held reference, so the count must net out to where it started.
        if (TnxRemoteDataDictionary* again = cache->Get(u"Orders")) again->_Release();
        held[t]->_AddRef();
        held[t]->_Release();
      }
      loopsDone.count_down();
      // Threads keep their last reference until the cache is destroyed, so the final releases
      // happen without a cache.
      cacheGone.wait();
      held[t]->_Release();
    });
  loopsDone.wait();
  // After the loops: one reference for the cache and one per thread.
  EXPECT_EQ(shared->RefCount(), 1 + kThreads);
  // The database goes while cursors still hold the dictionary: they go on
  // counting on their own, and the last of them frees it.
  cache.reset();
  // Destroying the cache gives back only its reference; the last thread release frees the
  // dictionary.
  EXPECT_EQ(shared->RefCount(), kThreads);
  cacheGone.count_down();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace revurov::testing
