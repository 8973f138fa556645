// The database component over the remote engine to the test command
// handler on 127.0.0.1 (the tests' private network namespace).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/database.h"
#include "client/database_error.h"
#include "client/session.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/string_list.h"
#include "support/exception_message.h"
#include "support/remote_engine_fixture.h"
#include "support/u8_text.h"
#include "support/within.h"

namespace revurov {
namespace {

using testing::Fixed;
using testing::TScriptedReply;
using testing::U8;
using testing::Within;
using namespace std::chrono_literals;
using Names = std::vector<std::u16string>;

// The server offers alias Data with three tables, and the session logs in with these credentials
// on first use. The database is wired to that session but opened by each test itself.
class RemoteDatabaseComponentTest : public testing::RemoteEngineFixture {
protected:
  RemoteDatabaseComponentTest() {
    handler->Configure([](testing::TTestCommandHandler& h) {
      h.Aliases = {{u"Data", u"/srv/data"}};
      h.Tables[u"Data"] = {u"Customers", u"$Log", u"Orders"};
    });
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    database->SetName(u"nxDatabase");
    database->SetSession(session.get());
  }

  Names Listed() {
    platform::TStringList list;
    // The names come back in the server's own order: $Log stays between the two others rather than
    // being sorted.
    database->GetTableNames(&list);
    Names names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
    return names;
  }

  // Destroyed before the engine and the transport, the database first.
  testing::ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  testing::ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
};

TEST_F(RemoteDatabaseComponentTest, OpensByAliasListsTablesClosesAndReopens) {
  // As the tool does it: the alias, then Active, which logs the session in.
  database->SetAliasName(u"data");
  database->SetActive(true);
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(handler->OpenDatabases(), (Names{u"Data"}));
  EXPECT_EQ(Listed(), (Names{u"Customers", u"$Log", u"Orders"}));
  database->SetActive(false);
  // The close reaches the server on its own thread.
  EXPECT_TRUE(Within(10s, [&] { return handler->OpenDatabases().empty(); }));
  database->SetActive(true);
  EXPECT_EQ(Listed(), (Names{u"Customers", u"$Log", u"Orders"}));
  // Listing tables left the server's table list unchanged.
  handler->Configure([](testing::TTestCommandHandler& h) {
    EXPECT_EQ(h.Tables[u"Data"], (Names{u"Customers", u"$Log", u"Orders"}));
  });
}

TEST_F(RemoteDatabaseComponentTest, ATablesDictionaryComesWithoutACursor) {
  TnxDataDictionary served;
  served.FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, false);
  TnxMemoryStream bytes(-1);
  served.WriteToStream(bytes, nxRemoteClientVersion);
  const auto* data = static_cast<const uint8_t*>(bytes.Memory());
  handler->Configure([&](testing::TTestCommandHandler& h) {
    // The entry holds the serialized dictionary bytes, its Guid and CurrentID, and two further
    // values set to -1.
    h.CursorTables[u"Customers"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), served.Guid(),
                                    served.CurrentID(), -1, -1};
  });
  database->SetAliasName(u"Data");
  database->SetActive(true);
  TnxDataDictionary dictionary;
  // The extension is not the server's business.
  database->GetDataDictionary(u"Customers.nx1", u"", &dictionary);
  EXPECT_EQ(dictionary.FieldsDescriptor().FieldCount(), 1);
  EXPECT_EQ(dictionary.Guid(), served.Guid());
  std::vector<TnxMsgID> asked;
  for (const auto& r : handler->Received())
    if ((r.msgID >= 0x232 && r.msgID <= 0x235) || r.msgID == 0x722 || r.msgID == 0x725) asked.push_back(r.msgID);
  EXPECT_EQ(asked, (std::vector<TnxMsgID>{0x722}));
  // A table the server does not have raises code 10024 with the table text, prefixed by the
  // database's name.
  EXPECT_EQ(U8(testing::MessageOf<EnxDatabaseError>([&] { database->GetDataDictionary(u"Nothing", u"", &dictionary); })),
            "RevurOV: nxDatabase: Table does not exist. [$2728/10024]");
}

TEST_F(RemoteDatabaseComponentTest, AnUnknownAliasIsRefusedWithTheServersText) {
  struct Case {
    const char* what;
    TScriptedReply reply;
    const char* expected;
  };
  // With an empty scripted reply no server text arrives, so the message falls back to the table
  // text.
  const Case cases[] = {
      {"the server's own text", Fixed(nxeUnknownDatabase, {}, u"No alias Nowhere on this server"),
       "RevurOV: nxDatabase: No alias Nowhere on this server [$271E/10014]"},
      {"the table text", TScriptedReply{}, "RevurOV: nxDatabase: Unknown database. [$271E/10014]"},
  };
  database->SetAliasName(u"Nowhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler->Script(nxnmSessionDatabaseOpen, c.reply);
    EXPECT_EQ(U8(testing::MessageOf<EnxDatabaseError>([&] { database->SetActive(true); })), c.expected);
    // A failed open leaves the database closed and without an engine database while the session
    // stays logged in, so the next round can try again.
    EXPECT_FALSE(database->Active());
    EXPECT_EQ(database->AbstractDatabase(), nullptr);
    EXPECT_TRUE(session->Active());
  }
  EXPECT_TRUE(handler->OpenDatabases().empty());
}

TEST_F(RemoteDatabaseComponentTest, TheSessionsTableNamesThroughAnImplicitDatabase) {
  session->SetActive(true);
  platform::TStringList list;
  // The session lists through an implicit database whose alias is matched regardless of letter
  // case. It leaves that database inactive and closes it at the server.
  session->GetTableNames(u"DATA", &list);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_FALSE(session->FindDatabase(u"Data")->Active());
  EXPECT_TRUE(Within(10s, [&] { return handler->OpenDatabases().empty(); }));
}

TEST_F(RemoteDatabaseComponentTest, DestroyingTheSessionClosesEverythingAtTheServer) {
  database->SetAliasName(u"Data");
  database->SetActive(true);
  // Two databases are now open at the server, the explicit one and the session's implicit one.
  session->OpenDatabase(u"Data");
  EXPECT_EQ(handler->OpenDatabases().size(), 2u);
  // Destroying the session closes both databases, clears the explicit database's session, and ends
  // the session at the server.
  session.reset();
  EXPECT_FALSE(database->Active());
  EXPECT_EQ(database->Session(), nullptr);
  EXPECT_TRUE(Within(10s, [&] { return handler->Sessions().empty(); }));
}

}  // namespace
}  // namespace revurov
