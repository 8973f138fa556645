// The dictionaries a remote database keeps in "$DICT_CACHE" of a local cache
// database (a database of a second, client-side in-process engine), across
// databases, sessions and processes, over loopback TCP to the test command
// handler.
#include "engine/remote/dictionary_cache_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/startup.h"
#include "support/cache_folder.h"
#include "support/remote_engine_fixture.h"
#include "support/server_fixture.h"
#include "support/spawned_child.h"
#include "support/tagged_bytes.h"
#include "support/temp_dir.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Builds a dictionary of Int32 fields: "ID" first, then one field per further count, named 'F'
// plus the letter 'A' + i. For example, aFieldCount 3 gives ID, FB and FC. One index, "ByID", is
// keyed on ID.
std::shared_ptr<TnxDataDictionary> OrdersDictionary(int aFieldCount = 2) {
  auto dictionary = std::make_shared<TnxDataDictionary>();
  dictionary->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  for (int i = 1; i < aFieldCount; ++i)
    dictionary->FieldsDescriptor().AddField(std::u16string{u'F', char16_t(u'A' + i)}, u"", nxtInt32, 0, 0, false);
  auto* index = dictionary->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
  // The cast takes the new index's key descriptor to be composite, so that fields can be added to
  // it by name.
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
  return dictionary;
}

// Serializes the dictionary at nxRemoteClientVersion into a growable memory stream and copies out
// exactly GetSize() bytes. The tests compare stored cache rows byte for byte against this output.
std::vector<uint8_t> CachedDictionaryBytes(const TnxDataDictionary& aDictionary) {
  TnxMemoryStream stream(-1);
  aDictionary.WriteToStream(stream, nxRemoteClientVersion);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
}

// The served table carries the serialized bytes together with the dictionary's GUID and current
// ID. These are what a later open request is expected to name back.
TTestCommandHandler::TCursorTable DictionaryCacheServed(const TnxDataDictionary& aDictionary) {
  const std::vector<uint8_t> bytes = CachedDictionaryBytes(aDictionary);
  return {bytes, aDictionary.Guid(), aDictionary.CurrentID(), 0, 41};
}

// The GUID and current ID an open request named.
struct Named {
  platform::TGUID guid;
  int32_t currentID;
};
// Reads the request payload in order: it skips one integer, two strings and three integers, then
// reads the GUID and the current ID. The skip count must match the request layout, or the wrong
// bytes land in guid and currentID.
Named NamedBy(const TReceivedRequest& aRequest) {
  TnxStaticMemoryStream s(const_cast<uint8_t*>(aRequest.data.data()), static_cast<int64_t>(aRequest.data.size()));
  TnxReader r(s);
  r.ReadInteger();
  r.ReadString();
  r.ReadString();
  for (int i = 0; i < 3; ++i) r.ReadInteger();
  Named n{r.ReadGuid(), 0};
  n.currentID = r.ReadInteger();
  return n;
}

// Each test gets its own temp folder and a fresh "Orders" dictionary of two fields. The handler
// serves that dictionary under alias "Alpha".
class DictionaryCacheTest : public RemoteEngineFixture {
protected:
  DictionaryCacheTest() {
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.CursorTables[u"Orders"] = DictionaryCacheServed(*orders);
    });
  }
  // The database is freed here so that no remote database outlives the fixture's session and
  // handler.
  ~DictionaryCacheTest() override { Drop(); }

  // A new session and database (nothing cached in memory), with the cache
  // database of aCache when given.
  void Connect(CacheFolder* aCache, int32_t aVersion = 47501) {
    // Freeing the previous database first means each Connect starts with nothing cached in memory.
    // Any identity sent afterwards can only come from the cache table.
    Drop();
    // The server version is set before Open so the new session takes it up. Rows stored afterwards
    // carry this version.
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = aVersion; });
    session = Open();
    ASSERT_NE(session, nullptr);
    TnxAbstractDatabase* opened = nullptr;
    ASSERT_EQ(session->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    database = static_cast<TnxRemoteDatabase*>(opened);
    // The cache database is attached only after the remote database is open. Opens before this
    // point cannot use it.
    if (aCache) {
      ASSERT_EQ(database->SetCacheDatabase(aCache->database), 0u);
    }
  }
  void Drop() {
    // Nulling the pointer makes a second Drop, as from the destructor, a no-op.
    if (database) database->Free();
    database = nullptr;
  }
  // Opens and frees a cursor; the dictionary's field count, -1 on failure.
  int OpenFields(std::u16string_view aTable = u"Orders") {
    TnxAbstractCursor* cursor = nullptr;
    // Any nonzero code from CursorOpen maps to -1, so callers can compare the result directly with
    // an expected field count.
    if (database->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 3000, u"", -1, false, 0, 500, nullptr) != 0)
      return -1;
    // The count is taken before Free, because the dictionary belongs to the cursor.
    const int count = cursor->_Dictionary()->FieldsDescriptor().FieldCount();
    cursor->Free();
    return count;
  }
  // Keeps only received requests with message IDs 0x232 through 0x235. These are the requests that
  // NamedBy decodes.
  std::vector<TReceivedRequest> Opens() const {
    std::vector<TReceivedRequest> opens;
    for (const auto& r : handler->Received())
      if (r.msgID >= 0x232 && r.msgID <= 0x235) opens.push_back(r);
    return opens;
  }

  TempDir folder;
  // Two fields, so OpenFields returning 2 shows the served dictionary arrived.
  std::shared_ptr<TnxDataDictionary> orders = OrdersDictionary();
  TnxRemoteSession* session = nullptr;
  TnxRemoteDatabase* database = nullptr;
};

// The first open names an empty GUID and stores a row. The second, after Connect has emptied
// memory, names the stored GUID and current ID even for "ORDERS" in other case. The row count
// stays at one.
TEST_F(DictionaryCacheTest, ADictionaryReceivedIsStoredAndNamedByALaterDatabase) {
  CacheFolder cache(folder.Dir());
  ASSERT_NE(cache.database, nullptr);
  Connect(&cache);
  ASSERT_EQ(OpenFields(), 2);
  const auto rows = cache.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, u"Orders");
  EXPECT_EQ(rows[0].clientVersion, 47501);
  EXPECT_EQ(rows[0].serverVersion, 47501);
  EXPECT_EQ(rows[0].dictionary, CachedDictionaryBytes(*orders)) << "the bytes as the server sent them";

  // Nothing in memory now: the identity comes from the table, in any case.
  Connect(&cache);
  ASSERT_EQ(OpenFields(u"ORDERS"), 2);
  const auto opens = Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(NamedBy(opens[0]).guid, platform::TGUID{});
  EXPECT_EQ(NamedBy(opens[1]).guid, orders->Guid());
  EXPECT_EQ(NamedBy(opens[1]).currentID, orders->CurrentID());
  EXPECT_EQ(cache.Rows().size(), 1u);

  // The dictionary request names it too, and "Cache is valid" is enough.
  Connect(&cache);
  TnxDataDictionary dictionary;
  // Only messages sent after this count are compared. The dictionary request should go out as the
  // single message 0x725.
  const size_t before = SentCount(session);
  ASSERT_EQ(database->TableGetDictionary(u"Orders", u"", &dictionary), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x725});
  EXPECT_EQ(dictionary.Guid(), orders->Guid());
  EXPECT_EQ(dictionary.FieldsDescriptor().FieldCount(), 2);
}

// Two cases store nothing: a database with no cache database, and a cache database with the
// cfDictionaryCache bit cleared from the client features.
TEST_F(DictionaryCacheTest, WithoutACacheDatabaseOrTheFeatureNothingIsStored) {
  CacheFolder cache(folder.Dir());
  Connect(nullptr);
  ASSERT_EQ(OpenFields(), 2);
  EXPECT_TRUE(cache.Rows().empty());
  nxSetClientFeatures(nxAllClientFeatures & ~(1u << cfDictionaryCache));
  Connect(&cache);
  ASSERT_EQ(OpenFields(), 2);
  EXPECT_TRUE(cache.Rows().empty());
}

// A row stored under server version 47400 does not match a session of 47501. The open names an
// empty GUID, and the single row is rewritten with 47501.
TEST_F(DictionaryCacheTest, ARowOfAnotherServerVersionIsIgnoredAndOverwritten) {
  CacheFolder cache(folder.Dir());
  Connect(&cache, 47400);
  ASSERT_EQ(OpenFields(), 2);
  ASSERT_EQ(cache.Rows().size(), 1u);
  EXPECT_EQ(cache.Rows()[0].serverVersion, 47400);
  Connect(&cache, 47501);
  ASSERT_EQ(OpenFields(), 2);
  const auto opens = Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(NamedBy(opens[1]).guid, platform::TGUID{}) << "the row of 47400 is not used";
  const auto rows = cache.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serverVersion, 47501);
}

// A prebuilt "$DICT_CACHE" with a single wide-string field does not match
// nxDictionaryCacheLayout(). After the next open, the table has that layout and holds the new row.
TEST_F(DictionaryCacheTest, ATableOfAnotherLayoutIsRebuilt) {
  CacheFolder cache(folder.Dir());
  TnxDataDictionary other;
  other.FieldsDescriptor().AddField(u"TableName", u"", nxtWideString, 20, 0, true);
  ASSERT_EQ(cache.database->TableBuild(true, nxDictionaryCacheTableName, u"", &other, tsPersistent, true), 0u);
  Connect(&cache);
  ASSERT_EQ(OpenFields(), 2);
  TnxDataDictionary now;
  ASSERT_EQ(cache.database->TableGetDictionary(nxDictionaryCacheTableName, u"", &now), 0u);
  ASSERT_NE(nxDictionaryCacheLayout(), nullptr);
  EXPECT_TRUE(now.IsEqual(nxDictionaryCacheLayout()));
  EXPECT_EQ(cache.Rows().size(), 1u);
}

// Stored bytes are read as a reply: what does not read is not cached, the
// server is asked, and its answer replaces the row.
TEST_F(DictionaryCacheTest, StoredBytesThatDoNotReadAsADictionaryAreAskedForAgain) {
  // Each case below is derived from this: half its length, or all but its final byte.
  const std::vector<uint8_t> valid = CachedDictionaryBytes(*orders);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"cut in the middle", std::vector<uint8_t>(valid.begin(), valid.begin() + long(valid.size() / 2))},
      {"one byte", {0x01}},
      {"noise", std::vector<uint8_t>(300, 0xA7)},
      {"a list that never ends", std::vector<uint8_t>(valid.begin(), valid.end() - 1)},
  };
  // One cache folder serves every case, so each Store overwrites the row left by the previous
  // case.
  CacheFolder cache(folder.Dir());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The table object is scoped so it is destroyed before Rows() reads the cache.
      TnxDictionaryCacheTable table;
      table.SetDatabase(cache.database);
      table.Store(u"Orders", 47501, row.bytes.data(), uint32_t(row.bytes.size()));
    }
    // Confirms that the bad bytes really are what the cache holds before the open.
    ASSERT_EQ(cache.Rows().at(0).dictionary, row.bytes);
    const size_t before = Opens().size();
    Connect(&cache);
    ASSERT_EQ(OpenFields(), 2);
    const auto opens = Opens();
    // Exactly one more open request is expected per case, and it names an empty GUID because the
    // stored bytes did not read.
    ASSERT_EQ(opens.size(), before + 1);
    EXPECT_EQ(NamedBy(opens.back()).guid, platform::TGUID{});
    // The server's answer replaced the bad row with the full serialized dictionary.
    EXPECT_EQ(cache.Rows().at(0).dictionary, valid);
  }
}

// After the cache folder is destroyed, the database must still open cursors without touching the
// freed cache. Here it opens "Lines", a three-field table served only after the reset.
TEST_F(DictionaryCacheTest, AFreedCacheDatabaseIsForgotten) {
  auto cache = std::make_unique<CacheFolder>(folder.Dir());
  Connect(cache.get());
  ASSERT_EQ(OpenFields(), 2);
  // Destroying the CacheFolder frees its database while the remote database still has it set.
  cache.reset();
  // The cursor on "$DICT_CACHE" went with its database.
  handler->Configure(
      [&](TTestCommandHandler& h) { h.CursorTables[u"Lines"] = DictionaryCacheServed(*OrdersDictionary(3)); });
  EXPECT_EQ(OpenFields(u"Lines"), 3);
  Drop();
}

// ---- two processes on one cache folder ----

// Opens "Orders" through a cache database on the folder: the child's exit
// code says what it found (0: opened with the two fields).
int OpenThroughCacheFolder(const std::vector<std::string>& aArgs) {
  // The exit codes trace where the child stopped. 10 means wrong arguments, 11 no cache database,
  // 12 session refused and 13 database refused. 15 means SetCacheDatabase failed, 14 means the
  // cursor did not open after the cache was set, 16 means the wrong field count, and 0 means
  // success.
  if (aArgs.size() != 2) return 10;
  // A spawned child runs in its own process, so it starts the engine library itself.
  TnxEngineStartupGuard library;
  CacheFolder cache(aArgs[1]);
  if (!cache.database) return 11;
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  client->SetServerName(u"127.0.0.1");
  // Argument 0 is the parent's listening port and argument 1 the shared cache folder.
  client->SetPort(uint16_t(std::stoi(aArgs[0])));
  client->SetHeartbeatInterval(0);
  client->SetActive(true);
  engine->SetTransport(client.get());
  engine->SetActive(true);
  TnxAbstractServerObject* session = nullptr;
  if (engine->SessionOpenEx(session, u"admin", u"secret", u"child", 5000, nxRemoteClientVersion) != 0) return 12;
  TnxAbstractDatabase* database = nullptr;
  int code = 13;
  if (static_cast<TnxRemoteSession*>(session)->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadWrite,
                                                            smShared, 5000) == 0) {
    // 14 serves only as an intermediate marker that the cache attached. It is replaced by 0 or 16
    // once the cursor opens.
    code = database->SetCacheDatabase(cache.database) == 0 ? 14 : 15;
    TnxAbstractCursor* cursor = nullptr;
    if (code == 14 && database->CursorOpen(cursor, u"Orders", u"", omReadWrite, smShared, 3000, u"", -1, false, 0,
                                           500, nullptr) == 0) {
      code = cursor->_Dictionary()->FieldsDescriptor().FieldCount() == 2 ? 0 : 16;
      cursor->Free();
    }
    // Teardown runs in reverse of setup: database, then session, then engine, then transport.
    database->Free();
  }
  session->Free();
  engine->SetActive(false);
  client->SetActive(false);
  return code;
}
// Registers the function under the name that RunSpawnedChild uses below.
REVUROV_CHILD_ENTRY("dictionary-cache-open", OpenThroughCacheFolder);

// Two children run one after the other on one folder against the same parent server. The first
// names an empty GUID and stores a row. The second, a separate process, reads that row and names
// the stored GUID and current ID.
TEST_F(DictionaryCacheTest, ASecondProcessOnTheSameFolderNamesTheStoredVersion) {
  const std::vector<std::string> args{std::to_string(server->ListeningPort()), folder.Dir()};
  ASSERT_EQ(RunSpawnedChild("dictionary-cache-open", args), 0);
  ASSERT_EQ(RunSpawnedChild("dictionary-cache-open", args), 0);
  const auto opens = Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(NamedBy(opens[0]).guid, platform::TGUID{});
  EXPECT_EQ(NamedBy(opens[1]).guid, orders->Guid());
  EXPECT_EQ(NamedBy(opens[1]).currentID, orders->CurrentID());
}

}  // namespace
}  // namespace revurov::testing
