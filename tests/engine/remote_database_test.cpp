// The remote database and transaction context end to end over loopback
// TCP: how they come and go, their timeouts, and the table lists with every
// fault a server's reply can bring.
#include "engine/remote/remote_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "engine/engine_extender.h"
#include "engine/remote/remote_task_info.h"
#include "engine/remote/remote_trans_context.h"
#include "fieldmap/record_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "support/exception_message.h"
#include "support/remote_engine_fixture.h"
#include "support/tagged_bytes.h"
#include "support/test_engine.h"
#include "support/within.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Copies the list's lines in order into a vector so whole lists compare with one EXPECT_EQ and
// print on failure; an empty list gives an empty vector.
std::vector<std::u16string> Lines(const platform::TStringList& aList) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < aList.Count(); ++i) lines.push_back(aList[i]);
  return lines;
}

// Packs each value into four bytes with platform::StoreU32, in the order given. U32s({id}) is the
// four-byte payload of a request that carries only a raw ID; U32s({contextID, 250}) is eight
// bytes, the ID first.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> aValues) {
  std::vector<uint8_t> out;
  for (uint32_t v : aValues) {
    uint8_t b[4];
    platform::StoreU32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// Every test starts with a handler that knows one alias, Alpha at /data/a, and a session already
// open on it.
class RemoteDatabaseTest : public RemoteEngineFixture {
protected:
  RemoteDatabaseTest() {
    // Set up before the session opens; later Configure calls in a test change how the handler
    // answers the requests that follow them.
    handler->Configure([&](TTestCommandHandler& h) { h.Aliases = {{u"Alpha", u"/data/a"}}; });
    session = Open();
  }
  // Opens Alpha read-write and shared with a 5000 timeout; a failed open is reported and gives
  // nullptr, which callers check with ASSERT_NE.
  TnxRemoteDatabase* OpenDatabase() {
    TnxAbstractDatabase* database = nullptr;
    // EXPECT, not ASSERT: gtest's ASSERT macros can only be used in functions returning void.
    EXPECT_EQ(session->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    return static_cast<TnxRemoteDatabase*>(database);
  }

  // Tests that open sessions of their own at other server versions free it and set it to nullptr.
  TnxRemoteSession* session = nullptr;
};

// Two rows: the server either makes the database's context itself or leaves the database to ask
// for one. In both the database owns its context; only a context the database asked for owns its
// ID, and only that one sends its own close when the database is freed.
TEST_F(RemoteDatabaseTest, TheDatabaseOwnsTheContextTheServerMadeForIt) {
  const struct {
    const char* name;
    bool serverMadeContext;
    Ids openSent;
    bool contextOwnsID;
    Ids freeSent;
  } rows[] = {
      {"the server made a context: nothing closes it", true, {nxnmSessionDatabaseOpen}, false, {nxnmDatabaseClose}},
      {"no context: the database asks for one and closes it after itself", false,
       {nxnmSessionDatabaseOpen, nxnmSessionTransContextCreate}, true, {nxnmDatabaseClose, nxnmTransContextClose}},
  };
  // Each row opens and frees a database on the same session, so the context list must be empty
  // again for the next row's count of one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handler->Configure([&](TTestCommandHandler& h) { h.OpenWithContext = row.serverMadeContext; });
    // SentBy(session, before) lists the message IDs sent after this count was taken.
    size_t before = SentCount(session);
    TnxRemoteDatabase* database = OpenDatabase();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(SentBy(session, before), row.openSent);
    EXPECT_TRUE(database->OwnsTransContext());
    auto* context = static_cast<TnxRemoteTransContext*>(database->TransContext());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->OwnsID(), row.contextOwnsID);
    // The 5000 given to DatabaseOpen reaches the context.
    EXPECT_EQ(context->Timeout(), 5000u);
    EXPECT_EQ(session->TransContexts().size(), 1u);
    before = SentCount(session);
    // Freeing the database also removes its context from the session, whichever side made it.
    database->Free();
    EXPECT_EQ(SentBy(session, before), row.freeSent);
    EXPECT_TRUE(session->TransContexts().empty()) << "the context went with its database";
  }
}

TEST_F(RemoteDatabaseTest, TheDatabaseIdentifiesItselfWithTheServersID) {
  handler->Configure([&](TTestCommandHandler& h) { h.OpenWithContext = true; });
  TnxRemoteDatabase* database = OpenDatabase();
  ASSERT_NE(database, nullptr);
  const uint32_t id = database->RemoteID();
  const uint32_t contextID = database->TransContext()->RemoteID();
  // The context has an ID of its own, so each request can be checked for which ID it carries.
  EXPECT_NE(id, contextID);
  EXPECT_TRUE(database->IsRemote());
  EXPECT_EQ(database->ServerVersion(), 47501);
  platform::TStringList tables;
  ASSERT_EQ(database->TableGetList(tables), 0u);
  // The table list request carries nothing but the database's ID as four raw bytes; the close sent
  // by Free carries the same.
  EXPECT_EQ(handler->Received().back().data, U32s({id})) << "the raw database ID";
  database->Free();
  EXPECT_EQ(handler->Received().back().data, U32s({id}));
}

TEST_F(RemoteDatabaseTest, TimeoutChangesGoOutOneByOneOrInTheOpenBatch) {
  TnxRemoteDatabase* database = OpenDatabase();
  ASSERT_NE(database, nullptr);
  const uint32_t id = database->RemoteID();
  const uint32_t contextID = database->TransContext()->RemoteID();
  size_t before = SentCount(session);
  // Set twice with the same value: only the first call sends, the context's change first and then
  // the database's.
  database->SetTimeout(250);
  database->SetTimeout(250);
  ASSERT_EQ(SentBy(session, before), (Ids{nxnmTransContextSetTimeout, nxnmDatabaseSetTimeout}))
      << "the database hands its timeout to the context it owns; an unchanged value sends nothing";
  const auto received = handler->Received();
  // Each payload is the object's ID followed by the new value.
  EXPECT_EQ(received[received.size() - 2].data, U32s({contextID, 250}));
  EXPECT_EQ(received.back().data, U32s({id, 250}));

  before = SentCount(session);
  // From here until EndTimeoutBatch, changes are held; 300 differs from 250, so the change is real
  // and still sends nothing at once.
  ASSERT_EQ(session->BeginTimeoutBatch(), 1);
  database->SetTimeout(300);
  EXPECT_EQ(SentCount(session), before) << "held in the batch";
  EXPECT_EQ(session->EndTimeoutBatch(), 0);
  // Ending the batch sends the held change as a single batch message instead of the two separate
  // ones seen above.
  EXPECT_EQ(SentBy(session, before), Ids{nxnmTimeoutBatch});
}

TEST_F(RemoteDatabaseTest, TableListsComeInTheServersOrder) {
  std::vector<std::u16string> fifty;
  // i * 37 % 101 for i from 50 down to 1 gives 50 different numbers, since 101 is prime and 37 is
  // not a multiple of it, in no sorted order: i = 50 gives Table32, i = 49 gives Table96.
  for (int i = 50; i > 0; --i) fifty.push_back(u"Table" + platform::Utf8ToUtf16(std::to_string(i * 37 % 101)));
  const std::vector<std::u16string> three = {u"a table name longer than the others", u"b", u"Table_0001"};
  // One list read again and again: each reading holds the server's names
  // alone, none of the lines or objects before it.
  const struct {
    const char* name;
    std::vector<std::u16string> names;
  } rows[] = {{"none", {}}, {"fifty, unsorted", fifty}, {"three after fifty", three}, {"none after three", {}},
              {"fifty again", fifty}};
  // One list is reused across rows, starting with a stale line, so each read must replace rather
  // than add to what the last row left.
  platform::TStringList list;
  list.Add(u"stale");
  int tag = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler's names are set before the open, and each row frees its database at the end.
    handler->Configure([&](TTestCommandHandler& h) { h.Tables[u"Alpha"] = row.names; });
    TnxRemoteDatabase* database = OpenDatabase();
    int changes = 0;
    // Reset each row so changes counts only this row's read.
    list.OnChange = [&changes](platform::TStringList&) { ++changes; };
    // Tags every line now in the list, so the next check shows the read left no line holding an
    // object.
    for (int i = 0; i < list.Count(); ++i) list.SetObjects(i, &tag);
    ASSERT_EQ(database->TableGetList(list), 0u);
    EXPECT_EQ(Lines(list), row.names);
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Objects(i), nullptr) << i;
    // Exactly one change notice per read, even when the list goes from fifty lines to none.
    EXPECT_EQ(changes, 1) << "one change for the whole list";
    database->Free();
  }
}

TEST_F(RemoteDatabaseTest, ChangedTablesAreAppended) {
  TnxRemoteDatabase* database = OpenDatabase();
  platform::TStringList list;
  list.Add(u"kept");
  // With no changed tables the call succeeds and the existing line stays.
  ASSERT_EQ(database->GetChangedTables(list), 0u);
  EXPECT_EQ(Lines(list), std::vector<std::u16string>{u"kept"});
  handler->Configure([&](TTestCommandHandler& h) { h.ChangedTables = {u"b", u"a"}; });
  // New names are added after the existing line, in the server's order, not sorted.
  ASSERT_EQ(database->GetChangedTables(list), 0u);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"kept", u"b", u"a"}));
  // A reply whose list has no end fails the call.
  handler->Script(nxnmDatabaseGetChangedTables, Injected(TReplyKind::rkNoListEnd));
  EXPECT_NE(database->GetChangedTables(list), 0u);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"kept", u"b", u"a"})) << "a broken reply adds nothing";
}

TEST_F(RemoteDatabaseTest, EveryFaultOfTheTableListsReplyEndsInACodeAndAnEmptyList) {
  handler->Configure([&](TTestCommandHandler& h) { h.Tables[u"Alpha"] = {u"one", u"two"}; });
  const struct {
    const char* name;
    TScriptedReply reply;
    // The value 1 stands for any nonzero code, since the reader's exact error is not fixed here.
    uint32_t result;  // 1: any reader error
    bool listed;
    const char16_t* text;  // in the thread's message
  } rows[] = {
      {"an error with the server's text", Fixed(nxeInvalidHandle, {}, u"no such database here"), nxeInvalidHandle,
       false, u"no such database here"},
      {"a list without its end", Injected(TReplyKind::rkNoListEnd), 1, false, nullptr},
      {"a reply under another ID", Injected(TReplyKind::rkOtherID, 0x224), nxeMessageUnrecognized, false, nullptr},
      {"a multi-reply", Injected(TReplyKind::rkMultiReply), 0, true, nullptr},
      {"a closed connection", Injected(TReplyKind::rkClose), nxeLostConnection, false, nullptr},
  };
  TnxRemoteDatabase* database = OpenDatabase();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handler->Script(nxnmDatabaseTableGetList, row.reply);
    platform::TStringList list;
    list.Add(u"stale");
    const uint32_t result = database->TableGetList(list);
    // The row's 1 is a marker: only a nonzero result is required.
    if (row.result == 1) {
      EXPECT_NE(result, 0u);
    } else {
      EXPECT_EQ(result, row.result);
    }
    // Only the multi-reply row still yields the server's names; every failure leaves the list
    // empty, with the stale line gone too.
    EXPECT_EQ(Lines(list), row.listed ? (std::vector<std::u16string>{u"one", u"two"}) : std::vector<std::u16string>{});
    if (row.text) {
      uint32_t code = 0;
      std::u16string message;
      // Reads back the code and message of the last exception converted in this thread; the
      // server's own error text must be part of the message.
      EnxBaseException::GetLastConvertedException(code, message);
      EXPECT_NE(message.find(row.text), std::u16string::npos) << platform::Utf16ToUtf8(message);
    }
    // An empty script lets the handler answer normally again; the retry shows that each fault,
    // even a closed connection, leaves the database usable.
    handler->Script(nxnmDatabaseTableGetList, {});
    EXPECT_EQ(database->TableGetList(list), 0u) << "the next request goes through";
  }
}

TEST_F(RemoteDatabaseTest, AReplyHeldPastTheTimeoutDropsTheConnection) {
  TnxRemoteDatabase* database = OpenDatabase();
  // A 1 ms timeout and a reply the handler holds back make the wait run out.
  database->SetTimeout(1);
  handler->Script(nxnmDatabaseTableGetList, Injected(TReplyKind::rkLate));
  platform::TStringList list;
  EXPECT_EQ(database->TableGetList(list), nxeLostConnection);
  EXPECT_TRUE(list.Count() == 0);
  // The timeout dropped the client's connection, not just the one request.
  EXPECT_EQ(client->ClientConnectionCount(), 0) << "the connection was dropped";
  // Lets the held reply go so the handler is not left holding it; the next request then goes out
  // on a new connection.
  handler->ReleaseLate();
  handler->Script(nxnmDatabaseTableGetList, {});
  EXPECT_EQ(database->TableGetList(list), 0u) << "a new connection serves the next request";
}

TEST_F(RemoteDatabaseTest, AReplyFiftyMillisecondsLateIsTakenWithinTheGraceOrWithoutLimit) {
  handler->Configure([](TTestCommandHandler& h) { h.Tables[u"Alpha"] = {u"one"}; });
  const struct {
    const char* name;
    // Each row sets a timeout, then gets a reply held about 50 ms; every row must still get the
    // list.
    uint32_t timeout;
  } rows[] = {
      {"1 ms and the grace", 1},
      {"a timeout whose grace passes 32 bits", 0xFFFFFC19u},
      {"0: no limit", 0},
      {"$FFFFFFFF: no limit", 0xFFFFFFFFu},
  };
  TnxRemoteDatabase* database = OpenDatabase();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    database->SetTimeout(row.timeout);
    handler->Script(nxnmDatabaseTableGetList, Injected(TReplyKind::rkLate));
    // Clears the held-reply count so the releaser waits for this row's reply, not an earlier one.
    handler->Configure([](TTestCommandHandler& h) { h.ResetLate(); });
    // Runs beside the blocking TableGetList: it waits up to ten seconds for the handler to hold
    // the reply, sleeps 50 ms, then releases it.
    std::thread releaser([this] {
      Within(std::chrono::seconds(10), [this] { return handler->LateHeld() > 0; });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      handler->ReleaseLate();
    });
    platform::TStringList list;
    EXPECT_EQ(database->TableGetList(list), 0u);
    // Joined before the list is checked and before the next row, so only one releaser captures
    // this at a time.
    releaser.join();
    EXPECT_EQ(Lines(list), std::vector<std::u16string>{u"one"});
  }
}

TEST_F(RemoteDatabaseTest, TheOperationsOfLaterWorkAnswerNotSupportedUnsent) {
  TnxRemoteDatabase* database = OpenDatabase();
  const size_t before = SentCount(session);
  std::u16string alias = u"stale";
  // GetAlias fails at once with not supported and clears the output; the count check shows no
  // request went out.
  EXPECT_EQ(database->GetAlias(alias), nxeCapabilityNotSupported);
  EXPECT_EQ(alias, u"");
  EXPECT_EQ(SentCount(session), before);
}

TEST_F(RemoteDatabaseTest, AVetoOfTheTableListsIsTheResultAndNothingIsSent) {
  TnxRemoteDatabase* database = OpenDatabase();
  std::vector<std::u16string> log;
  // The extender hears both table list calls and vetoes them with 77 and 78.
  nxCreateEngineExtender<TestExtender>(nullptr, database, TnxEngineActions{eaTableGetList, eaGetChangedTables},
                                       std::map<TnxEngineAction, uint32_t>{{eaTableGetList, 77},
                                                                           {eaGetChangedTables, 78}},
                                       &log);
  const size_t before = SentCount(session);
  platform::TStringList list;
  list.Add(u"stale");
  EXPECT_EQ(database->TableGetList(list), 77u);
  // TableGetList clears the list even when an extender vetoes it.
  EXPECT_EQ(list.Count(), 0) << "cleared before the veto";
  list.Add(u"kept");
  EXPECT_EQ(database->GetChangedTables(list), 78u);
  // GetChangedTables appends, so a veto leaves the existing line alone.
  EXPECT_EQ(Lines(list), std::vector<std::u16string>{u"kept"});
  EXPECT_EQ(SentCount(session), before);
  // One log entry for each vetoed call; neither reached the server.
  EXPECT_EQ(log.size(), 2u);
}

// ---- table maintenance, existence, streams, options, path, free space ----

// A table with an integer key, an index on it and a stream descriptor: what
// a build needs.
std::unique_ptr<TnxDataDictionary> BuildableDictionary() {
  auto dictionary = std::make_unique<TnxDataDictionary>();
  dictionary->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  auto* index = dictionary->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
  // The key descriptor is used as a compound key built on the ID field.
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
  dictionary->AddStreamDescriptor();
  return dictionary;
}

// Alpha holds four tables here, so rename, delete, empty and exists requests find their table; the
// database is opened in the constructor.
class RemoteDatabaseTablesTest : public RemoteDatabaseTest {
protected:
  RemoteDatabaseTablesTest() {
    handler->Configure([&](TTestCommandHandler& h) { h.Tables[u"Alpha"] = {u"Orders", u"Old", u"Gone", u"Empty"}; });
    database = OpenDatabase();
  }
  // Scans everything the handler received and keeps the payload of the last request with that ID;
  // empty if none was sent.
  TaggedBytes LastPayload(TnxMsgID aMsgID) const {
    TaggedBytes payload;
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    return payload;
  }
  // The ID as the signed integer the expected-payload writers use, and as the four raw bytes of
  // requests that carry only the ID.
  int32_t DbID() const { return static_cast<int32_t>(database->RemoteID()); }
  TaggedBytes RawDbID() const { return U32s({database->RemoteID()}); }

  TnxRemoteDatabase* database = nullptr;
};

TEST_F(RemoteDatabaseTablesTest, EveryRequestCarriesItsPayloadAsLaidOut) {
  // Two dictionaries: dictionary goes to build and restructure, while source only supplies the
  // field and index that the add requests send.
  auto dictionary = BuildableDictionary();
  auto source = BuildableDictionary();
  TnxFieldDescriptor* field = source->FieldsDescriptor().AddField(u"Name", u"", nxtInt32, 0, 0, false);
  TnxIndexDescriptor* index = source->IndicesDescriptor()->IndexDescriptor(0);
  TnxBaseTableMapperDescriptor mapper;
  mapper.SetMapTo(u"Orders");
  // A second database on the same session, used as the backup target.
  TnxAbstractDatabase* target = OpenDatabase();
  ASSERT_NE(target, nullptr);
  const int32_t targetID = static_cast<int32_t>(target->RemoteID());
  // The session's server version is passed to every descriptor writer, so each expected payload
  // uses the layout written for that version.
  const uint32_t v = static_cast<uint32_t>(session->ServerVersion());
  TnxMemoryStream payload;
  // Three bytes written for TableStreamWrite; the handler's copy is checked after the loop.
  payload.WriteBuffer("xyz", 3);
  TnxAbstractTaskInfo* task = nullptr;
  // Frees any task info the last call returned and nulls the pointer, so the next call starts from
  // nullptr.
  auto freeTask = [&] {
    if (task) task->Free();
    task = nullptr;
  };

  const struct {
    const char* name;
    TnxMsgID msgID;
    std::function<uint32_t()> call;
    std::function<void(TnxWriter&)> expected;  // nil: raw database ID
  } rows[] = {
      {"TableBuild", 0x211, [&] { return database->TableBuild(true, u"NewT", u"pw", dictionary.get(), tsTempDatabase, false); },
       [&](TnxWriter& w) {
         // The database ID, the flag, the storage kind as an int32, then the password before the
         // name.
         w.WriteInteger(DbID());
         w.WriteBoolean(true);
         // The enum is sent as a 32-bit integer.
         w.WriteInteger(int32_t{tsTempDatabase});
         w.WriteString(u"pw");
         w.WriteString(u"NewT");
         dictionary->WriteToWriter(w, v);
       }},
      {"TableAddIndex: the password first", 0x215, [&] { return database->TableAddIndex(u"Orders", u"pw", index, true); },
       [&](TnxWriter& w) {
         // For this request the password comes before the database ID.
         w.WriteString(u"pw");
         w.WriteBoolean(true);
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         index->SaveStandalone(w, v);
       }},
      {"TableChangePassword", 0x21B, [&] { return database->TableChangePassword(u"Orders", u"old", u"new"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"old");
         w.WriteString(u"new");
       }},
      {"TableBackup", 0x21C, [&] { return database->TableBackup(u"Orders", u"pw", target, task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteInteger(targetID);
       }},
      {"TableVerifyChecksum", 0x21D,
       [&] { return database->TableVerifyChecksum(u"Orders", u"pw", true, false, task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteBoolean(true);
         w.WriteBoolean(false);
       }},
      {"TableAddField: the password first", 0x21E, [&] { return database->TableAddField(u"Orders", u"pw", field); },
       [&](TnxWriter& w) {
         w.WriteString(u"pw");
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         field->SaveStandalone(w, v);
       }},
      {"TableAutoIncGet: the password first", 0x224,
       [&] {
         uint32_t value = 0;
         const uint32_t result = database->TableAutoIncGet(u"Orders", u"pw", value);
         // The handler's auto-increment value.
         EXPECT_EQ(value, 41u);
         return result;
       },
       [&](TnxWriter& w) {
         w.WriteString(u"pw");
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
       }},
      {"GetFreespace", 0x251,
       [&] {
         int64_t space = 0;
         const uint32_t result = database->GetFreespace(space);
         EXPECT_EQ(space, 0x123456789A);
         return result;
       },
       nullptr},
      {"GetPath", 0x253,
       [&] {
         std::u16string path;
         const uint32_t result = database->GetPath(path);
         // The handler answers with the path behind the Alpha alias.
         EXPECT_EQ(path, u"/data/a");
         return result;
       },
       nullptr},
      {"TableStreamWrite", 0x272, [&] { return database->TableStreamWrite(u"Orders", u"pw", u"s", payload); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteString(u"s");
         // The stream length goes out as a 64-bit integer before the bytes.
         w.WriteInteger(int64_t{3});
         w.Write("xyz", 3);
       }},
      {"TableStreamRead", 0x271,
       [&] {
         TnxMemoryStream read;
         // The target already holds eleven bytes; after the read it holds the three written by the
         // row above and is back at position 0, so the read replaces it rather than appending.
         read.WriteBuffer("old content", 11);
         const uint32_t result = database->TableStreamRead(u"Orders", u"pw", u"s", read);
         EXPECT_EQ(read.GetSize(), 3);
         EXPECT_EQ(read.Position(), 0);
         return result;
       },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteString(u"s");
       }},
      {"OptionClear", 0x2F3, [&] { return database->OptionClear(u"K"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"K");
       }},
      {"OptionSet", 0x2F4, [&] { return database->OptionSet(u"K", u"V"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"K");
         w.WriteString(u"V");
       }},
      {"OptionGet", 0x2F5,
       [&] {
         std::u16string value;
         const uint32_t result = database->OptionGet(u"K", value);
         // Reads back the value set by the OptionSet row above, so the rows depend on running in
         // this order.
         EXPECT_EQ(value, u"V");
         return result;
       },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"K");
       }},
      {"OptionGetEffective", 0x2F6,
       [&] {
         std::u16string value;
         return database->OptionGetEffective(u"K", value);
       },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"K");
       }},
      {"OptionList", 0x2F7,
       [&] {
         platform::TStringList list;
         const uint32_t result = database->OptionList(list);
         // The list comes as name=value lines.
         EXPECT_EQ(Lines(list), std::vector<std::u16string>{u"K=V"});
         return result;
       },
       [&](TnxWriter& w) { w.WriteInteger(DbID()); }},
      {"OptionListEffective", 0x2F8,
       [&] {
         platform::TStringList list;
         return database->OptionListEffective(list);
       },
       [&](TnxWriter& w) { w.WriteInteger(DbID()); }},
      {"TablePack", 0x712, [&] { return database->TablePack(u"Orders", u"pw", task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
       }},
      {"TableRebuildIndex", 0x713,
       [&] { return database->TableRebuildIndex(u"Orders", u"pw", u"ByID", 0, task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteString(u"ByID");
         w.WriteInteger(0);
       }},
      {"TableRestructure", 0x714,
       [&] { return database->TableRestructure(u"Orders", u"pw", dictionary.get(), &mapper, false, task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         dictionary->WriteToWriter(w, v);
         mapper.WriteToWriter(w, v);
       }},
      {"TableDropIndex", 0x716, [&] { return database->TableDropIndex(u"Orders", u"pw", u"ByID", 1); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
         w.WriteString(u"ByID");
         w.WriteInteger(1);
       }},
      {"TableRename", 0x717, [&] { return database->TableRename(u"Old", u"Sales", u"pw"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Old");
         w.WriteString(u"Sales");
         w.WriteString(u"pw");
       }},
      {"TableDelete", 0x718, [&] { return database->TableDelete(u"Gone", u"pw"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Gone");
         w.WriteString(u"pw");
       }},
      {"TableEmpty", 0x719, [&] { return database->TableEmpty(u"Empty", u"pw"); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Empty");
         w.WriteString(u"pw");
       }},
      {"TableRecover", 0x71A, [&] { return database->TableRecover(u"Orders", u"pw", task); },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
       }},
      {"TableExists", 0x721,
       [&] {
         bool exists = false;
         const uint32_t result = database->TableExists(u"Orders", u"pw", exists, false);
         EXPECT_TRUE(exists);
         return result;
       },
       [&](TnxWriter& w) {
         w.WriteInteger(DbID());
         w.WriteString(u"Orders");
         w.WriteString(u"pw");
       }},
  };
  // Rows run in order on one handler, so later rows see what earlier rows did to tables, streams
  // and options.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = SentCount(session);
    EXPECT_EQ(row.call(), 0u);
    // Each call sends exactly one message, with that row's ID.
    EXPECT_EQ(SentBy(session, before), Ids{row.msgID});
    // Rows whose expected writer is nullptr must carry only the raw database ID.
    EXPECT_EQ(LastPayload(row.msgID), row.expected ? Written(row.expected) : RawDbID());
    freeTask();
  }
  freeTask();
  EXPECT_EQ(handler->TableStream(u"Orders", u"s"), (TaggedBytes{'x', 'y', 'z'}));
  EXPECT_EQ(handler->ObjectOption(nxnmDatabaseOptionBase, database->RemoteID(), u"K"), u"V");
  platform::TStringList tables;
  ASSERT_EQ(database->TableGetList(tables), 0u);
  // Old was renamed to Sales in place, Gone was deleted and NewT was built at the end, so four
  // tables of the starting four plus one remain.
  EXPECT_EQ(Lines(tables), (std::vector<std::u16string>{u"Orders", u"Sales", u"Empty", u"NewT"}));
  target->Free();
}

// What a server reads back from the descriptors the client sent: the
// same field, index, dictionary and mapping, for every server version the
// client writes a layout of its own for; a payload cut anywhere, or a
// descriptor the server does not know, is refused with a code.
TEST_F(RemoteDatabaseTest, AddedFieldsIndicesAndRestructuresReadBackAsSent) {
  const TnxFieldMapStartupGuard mappings;
  auto dictionary = BuildableDictionary();
  dictionary->FieldsDescriptor().AddField(u"Memo", u"", nxtBlob, 0, 0, false);
  // A field with a description, a size, a flag and a constant default, so the dictionary carries
  // more than the plain ID field.
  auto* name = dictionary->FieldsDescriptor().AddField(u"Name", u"the name", nxtShortString, 20, 0, true);
  static_cast<TnxConstDefaultValueDescriptor*>(name->AddDefaultValue())
      ->SetAsVariant(platform::TnxVariant::FromString(u"none"));
  // A field with no owning dictionary and an integer default of 7, sent through TableAddField.
  TnxFieldDescriptor field(nullptr, u"Qty", u"how many", nxtInt16, 0, 0, true);
  static_cast<TnxConstDefaultValueDescriptor*>(field.AddDefaultValue())
      ->SetAsVariant(platform::TnxVariant::FromInteger(7));
  // A stand-alone index with number 2; the read-back check expects that number.
  std::unique_ptr<TnxIndexDescriptor> index = TnxIndexDescriptor::CreateStandalone(2, u"ByNameDesc", 0);
  auto* key = static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor());
  // The key is on field 2, descending, then field 0; in the dictionary above those are Name and
  // ID.
  key->Add(2)->SetAscend(false);
  key->Add(0);
  TnxTableMapperDescriptor mapper;
  mapper.SetMapTo(u"Orders");
  // The mapping has one record mapping, ID to Key with best fit, and a nested table mapping Lines
  // to Items, so a nested mapper is written too.
  static_cast<TnxRecordMapperDescriptor*>(mapper.AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()))
      ->AddMapping(u"ID", u"Key", dlaBestFit);
  mapper.AddTable(u"Lines", &TnxTableMapperDescriptor::ClassInfo())->SetMapTo(u"Items");

  // A null member means that request's payload does not carry that kind of descriptor.
  struct TRead {
    std::unique_ptr<TnxFieldDescriptor> field;
    std::unique_ptr<TnxIndexDescriptor> index;
    std::unique_ptr<TnxDataDictionary> dictionary;
    std::unique_ptr<TnxBaseTableMapperDescriptor> mapper;
  };
  // The server's reading of each request, up to its descriptors.
  auto read = [](TnxMsgID aMsgID, const TaggedBytes& aPayload) {
    return ReadAll(aPayload, [&](TnxReader& r) {
      TRead got;
      if (aMsgID == 0x714) {
        r.ReadInteger();
        r.ReadString();
        r.ReadString();
        got.dictionary = std::make_unique<TnxDataDictionary>();
        got.dictionary->ReadFromReader(r);
        got.mapper = TnxBaseTableMapperDescriptor::CreateFromReader(r);
        return got;
      }
      r.ReadString();
      if (aMsgID == 0x215) r.ReadBoolean();
      r.ReadInteger();
      r.ReadString();
      if (aMsgID == 0x21E) got.field = TnxFieldDescriptor::CreateStandaloneFromReader(r);
      if (aMsgID == 0x215) got.index = TnxIndexDescriptor::CreateStandaloneFromReader(r);
      return got;
    });
  };
  // Refused with a code of the library's, never taken as whole.
  auto refused = [&](TnxMsgID aMsgID, const TaggedBytes& aPayload) -> uint32_t {
    try {
      read(aMsgID, aPayload);
    } catch (const std::exception& e) {
      return nxConvertException(e);
    }
    return 0;
  };

  // Each version gets its own session: the handler's version is set before Open, and the session
  // is freed at the end of the pass.
  for (const int32_t version : {47501, 47004, 20400, 20000}) {
    SCOPED_TRACE(version);
    handler->Configure([&](TTestCommandHandler& h) {
      h.ServerVersion = version;
      h.Tables[u"Alpha"] = {u"Orders"};
    });
    session = Open();
    ASSERT_NE(session, nullptr);
    TnxRemoteDatabase* database = OpenDatabase();
    ASSERT_NE(database, nullptr);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(database->TableAddField(u"Orders", u"pw", &field), 0u);
    ASSERT_EQ(database->TableAddIndex(u"Orders", u"pw", index.get(), true), 0u);
    ASSERT_EQ(database->TableRestructure(u"Orders", u"pw", dictionary.get(), &mapper, false, task), 0u);
    if (task) task->Free();
    // Later entries overwrite earlier ones, so each ID maps to the payload sent in this pass.
    std::map<TnxMsgID, TaggedBytes> sent;
    for (const auto& r : handler->Received()) sent[r.msgID] = r.data;

    const TRead got = read(0x21E, sent[0x21E]);
    ASSERT_NE(got.field, nullptr);
    EXPECT_TRUE(got.field->IsEqual(&field));
    EXPECT_EQ(got.field->Desc(), u"how many");
    ASSERT_NE(got.field->DefaultValue(), nullptr);
    EXPECT_EQ(static_cast<TnxConstDefaultValueDescriptor*>(got.field->DefaultValue())->DefaultValue(),
              static_cast<TnxConstDefaultValueDescriptor*>(field.DefaultValue())->DefaultValue());
    const TRead gotIndex = read(0x215, sent[0x215]);
    ASSERT_NE(gotIndex.index, nullptr);
    EXPECT_TRUE(gotIndex.index->IsEqual(index.get()));
    EXPECT_EQ(gotIndex.index->Number(), 2);
    const TRead gotTable = read(0x714, sent[0x714]);
    ASSERT_NE(gotTable.dictionary, nullptr);
    EXPECT_TRUE(gotTable.dictionary->IsEqual(dictionary.get()));
    ASSERT_NE(gotTable.mapper, nullptr);
    // The mapper is compared by writing the one read back and the one sent at the same version and
    // comparing the bytes.
    EXPECT_EQ(Written([&](TnxWriter& w) { gotTable.mapper->WriteToWriter(w, static_cast<uint32_t>(version)); }),
              Written([&](TnxWriter& w) { mapper.WriteToWriter(w, static_cast<uint32_t>(version)); }));

    // Every shorter prefix of each payload, from no bytes up to one byte short, must throw and
    // convert to a nonzero code.
    for (const TnxMsgID id : {TnxMsgID{0x21E}, TnxMsgID{0x215}, TnxMsgID{0x714}}) {
      SCOPED_TRACE(id);
      const TaggedBytes& whole = sent[id];
      for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_NE(refused(id, TaggedBytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut))), 0u) << cut;
    }
    database->Free();
    session->Free();
    session = nullptr;
  }

  // Bytes no client of ours writes.
  const struct {
    const char* name;
    TnxMsgID msgID;
    std::function<void(TnxWriter&)> descriptor;
    uint32_t code;
  } rows[] = {
      {"a field of an unknown class", 0x21E,
       [](TnxWriter& w) {
         // The leading 1 is the stand-alone layout number; the next row's 2 is refused as a later
         // layout.
         w.WriteInteger(1);
         w.WriteString(u"TnxNoSuchField");
       },
       nxeUnsupportedDictionaryDescriptor},
      {"a field of a later stand-alone layout", 0x21E, [](TnxWriter& w) { w.WriteInteger(2); },
       nxeIncompatibleStream},
      {"a field of an unknown type", 0x21E,
       [](TnxWriter& w) {
         w.WriteInteger(1);
         w.WriteString(u"TnxFieldDescriptor");
         w.WriteString(u"F");
         w.WriteString(u"");
         w.WriteString(u"nxtNoSuchType");
       },
       nxeIncompatibleStream},
      {"an index of an unknown key class", 0x215,
       [](TnxWriter& w) {
         w.WriteString(u"TnxIndexDescriptor");
         w.WriteString(u"TnxNoSuchKey");
       },
       nxeUnsupportedDictionaryDescriptor},
      {"a mapping of an unknown class", 0x714,
       [&](TnxWriter& w) {
         // A whole dictionary is written first, so the reader gets as far as the mapper before it
         // meets the unknown class.
         dictionary->WriteToWriter(w, nxLibraryVersion);
         w.WriteIdent(u"TnxNoSuchMapper");
       },
       nxeUnsupportedDictionaryDescriptor},
      {"a mapping naming a negative number of tables", 0x714,
       [&](TnxWriter& w) {
         dictionary->WriteToWriter(w, nxLibraryVersion);
         w.WriteIdent(u"TnxBaseTableMapperDescriptor");
         w.WriteInteger(1);
         w.WriteString(u".");
         w.WriteString(u".");
         w.WriteBoolean(false);
         // After an otherwise readable mapper header, the table count is -1.
         w.WriteInteger(-1);
       },
       nxeIncompatibleStream},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Writes the same header the read lambda expects: for restructure the ID, Orders and an empty
    // password; for the others an empty password, the flag for add index, the ID and Orders.
    const TaggedBytes payload = Written([&](TnxWriter& w) {
      if (row.msgID == 0x714) {
        w.WriteInteger(1);
        w.WriteString(u"Orders");
        w.WriteString(u"");
      } else {
        w.WriteString(u"");
        if (row.msgID == 0x215) w.WriteBoolean(false);
        w.WriteInteger(1);
        w.WriteString(u"Orders");
      }
      row.descriptor(w);
    });
    EXPECT_EQ(refused(row.msgID, payload), row.code);
  }
}

TEST_F(RemoteDatabaseTablesTest, RefusedNamesAndArgumentsSendNothing) {
  auto dictionary = BuildableDictionary();
  TnxBaseTableMapperDescriptor mapper;
  TnxAbstractTaskInfo* task = nullptr;
  bool exists = true;
  uint32_t value = 1;
  // A second session with its own database gives a backup target that belongs to another session.
  TnxRemoteSession* other = Open();
  TnxAbstractDatabase* foreign = nullptr;
  ASSERT_EQ(other->DatabaseOpen(foreign, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
  const struct {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t code;
  } rows[] = {
      {"build: an empty name is invalid", [&] { return database->TableBuild(false, u"", u"", dictionary.get(), tsPersistent, false); }, nxeInvalidTableName},
      {"build: a system table needs the permission", [&] { return database->TableBuild(false, u"$Sys", u"", dictionary.get(), tsPersistent, false); }, nxeInvalidTableName},
      {"build: no dictionary", [&] { return database->TableBuild(false, u"T", u"", nullptr, tsPersistent, false); }, nxeInvalidParameter},
      {"add index: empty", [&] { return database->TableAddIndex(u"", u"", nullptr, false); }, nxeTableDoesNotExist},
      {"add field: a bad path part", [&] { return database->TableAddField(u"T:a*b", u"", nullptr); }, nxeInvalidTableName},
      {"add field: no field", [&] { return database->TableAddField(u"T", u"", nullptr); }, nxeInvalidParameter},
      {"change password: a path is no table name", [&] { return database->TableChangePassword(u"T:x", u"", u""); }, nxeInvalidTableName},
      {"change password: empty", [&] { return database->TableChangePassword(u"", u"", u""); }, nxeTableDoesNotExist},
      {"backup: empty", [&] { return database->TableBackup(u"", u"", database, task); }, nxeTableDoesNotExist},
      {"backup: no target", [&] { return database->TableBackup(u"T", u"", nullptr, task); }, nxeInvalidParameter},
      {"backup: a target of another session", [&] { return database->TableBackup(u"T", u"", foreign, task); }, nxeDifferentSessions},
      {"verify: empty", [&] { return database->TableVerifyChecksum(u"", u"", false, false, task); }, nxeTableDoesNotExist},
      {"auto-inc: empty", [&] { return database->TableAutoIncGet(u"", u"", value); }, nxeTableDoesNotExist},
      {"pack: a bad name", [&] { return database->TablePack(u"a*b", u"", task); }, nxeInvalidTableName},
      {"rebuild: a bad index name", [&] { return database->TableRebuildIndex(u"T", u"", u"a*b", 0, task); }, nxeInvalidIndexName},
      {"restructure: no dictionary", [&] { return database->TableRestructure(u"T", u"", nullptr, &mapper, false, task); }, nxeInvalidParameter},
      {"restructure: no mapper", [&] { return database->TableRestructure(u"T", u"", dictionary.get(), nullptr, false, task); }, nxeInvalidParameter},
      {"restructure: a system table", [&] { return database->TableRestructure(u"$Sys", u"", dictionary.get(), &mapper, false, task); }, nxeInvalidTableName},
      {"drop index: a bad index name", [&] { return database->TableDropIndex(u"T", u"", u"a*b", 0); }, nxeInvalidIndexName},
      {"rename: from empty", [&] { return database->TableRename(u"", u"New", u""); }, nxeTableDoesNotExist},
      {"rename: to empty", [&] { return database->TableRename(u"Orders", u"", u""); }, nxeInvalidTableName},
      {"delete: empty", [&] { return database->TableDelete(u"", u""); }, nxeTableDoesNotExist},
      {"empty: empty", [&] { return database->TableEmpty(u"", u""); }, nxeTableDoesNotExist},
      {"recover: empty", [&] { return database->TableRecover(u"", u"", task); }, nxeTableDoesNotExist},
      {"exists: empty answers False and 0", [&] { return database->TableExists(u"", u"", exists, false); }, 0},
      {"exists: a system table needs the permission", [&] { return database->TableExists(u"$Sys", u"", exists, false); }, nxeInvalidTableName},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = SentCount(session);
    // Each call starts with task pointing at a marker address, so the check below shows whether a
    // refused call left it alone or set it to nullptr.
    task = reinterpret_cast<TnxAbstractTaskInfo*>(&exists);
    // Reset the outputs so the exists and auto-inc rows can show that a refused call clears them.
    exists = true;
    value = 1;
    EXPECT_EQ(row.call(), row.code);
    // Every refusal happens in the client, with nothing sent.
    EXPECT_EQ(SentCount(session), before);
    EXPECT_EQ(task == nullptr || task == reinterpret_cast<TnxAbstractTaskInfo*>(&exists), true);
    // rfind with position 0 checks whether the row's name starts with the word.
    if (std::string(row.name).rfind("exists", 0) == 0) {
      EXPECT_FALSE(exists);
    }
    if (std::string(row.name).rfind("auto-inc", 0) == 0) {
      EXPECT_EQ(value, 0u);
    }
  }
  // The reason travels with the code.
  uint32_t code = 0;
  std::u16string message;
  // The task still holds the marker from the last row; a refused restructure sets it to nullptr
  // and leaves the reason in the thread's message.
  EXPECT_EQ(database->TableRestructure(u"T", u"", dictionary.get(), nullptr, false, task), nxeInvalidParameter);
  EXPECT_EQ(task, nullptr);
  EnxBaseException::GetLastConvertedException(code, message);
  EXPECT_HAS_TEXT(message, u"aMapperDesc must be assigned for TableRestructure");
  other->Free();
}

TEST_F(RemoteDatabaseTablesTest, AnInvalidDictionaryFailsTheBuildBeforeTheName) {
  TnxDataDictionary noFields;
  const size_t before = SentCount(session);
  // Given alone, the empty name would be refused with nxeInvalidTableName, so any other nonzero
  // code shows the dictionary was checked first.
  const uint32_t result = database->TableBuild(false, u"", u"", &noFields, tsPersistent, false);
  EXPECT_NE(result, 0u);
  EXPECT_NE(result, nxeInvalidTableName);
  EXPECT_EQ(SentCount(session), before);
}

TEST_F(RemoteDatabaseTablesTest, ARelativeNameWithDotDotPassesThePathCheck) {
  bool exists = true;
  // The client's path check accepts the dot-dot part and sends the request; the handler, not the
  // client, answers that no such table exists.
  EXPECT_EQ(database->TableExists(u"Orders:..:Orders", u"", exists, false), 0u);
  EXPECT_FALSE(exists) << "the model knows no such table";
  EXPECT_EQ(SentBy(session).back(), nxnmDatabaseTableExists);
}

TEST_F(RemoteDatabaseTablesTest, ChecksumsNeedAServerAbove30899) {
  const struct {
    int32_t version;
    uint32_t result;
  } rows[] = {{30899, nxeIncompatibleVersion}, {30900, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = row.version; });
    // A session opened after the version change, so it sees that version.
    TnxRemoteSession* old = Open();
    TnxAbstractDatabase* opened = nullptr;
    ASSERT_EQ(old->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    const size_t before = SentCount(old);
    TnxAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(opened->TableVerifyChecksum(u"Orders", u"", false, false, task), row.result);
    if (row.result == 0) {
      EXPECT_EQ(SentBy(old, before), Ids{nxnmDatabaseTableVerifyChecksum});
      ASSERT_NE(task, nullptr);
      task->Free();
    } else {
      EXPECT_EQ(SentCount(old), before);
      EXPECT_EQ(task, nullptr);
      uint32_t code = 0;
      std::u16string message;
      EnxBaseException::GetLastConvertedException(code, message);
      EXPECT_EQ(code, nxeIncompatibleVersion);
      // A message built from the code alone holds both the text and the minimum version.
      const std::u16string shown = EnxBaseException(nxeIncompatibleVersion).Message();
      EXPECT_HAS_TEXT(shown, u"Server is incompatible version.");
      EXPECT_HAS_TEXT(shown, u"\nMinimum required Version: 3.09.00");
    }
    old->Free();
  }
}

TEST_F(RemoteDatabaseTablesTest, TaskRepliesMakeTaskInfosWithTheRightPriority) {
  // Priority 3 set on the database: verify and recover task infos take it, while pack, rebuild and
  // backup get 0.
  database->SetRemoteThreadPriority(3);
  const struct {
    const char* name;
    std::function<uint32_t(TnxAbstractTaskInfo*&)> call;
    int32_t priority;
  } rows[] = {
      {"pack: the session's", [&](TnxAbstractTaskInfo*& t) { return database->TablePack(u"Orders", u"", t); }, 0},
      {"rebuild: the session's", [&](TnxAbstractTaskInfo*& t) { return database->TableRebuildIndex(u"Orders", u"", u"", 0, t); }, 0},
      {"backup: the session's", [&](TnxAbstractTaskInfo*& t) { return database->TableBackup(u"Orders", u"", database, t); }, 0},
      {"verify: the database's", [&](TnxAbstractTaskInfo*& t) { return database->TableVerifyChecksum(u"Orders", u"", false, true, t); }, 3},
      {"recover: the database's", [&](TnxAbstractTaskInfo*& t) { return database->TableRecover(u"Orders", u"", t); }, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(row.call(task), 0u);
    // Each call must give a remote task info tied to this session, one the handler still holds
    // open until it is freed.
    auto* remote = dynamic_cast<TnxRemoteTaskInfo*>(task);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->RemoteThreadPriority(), row.priority);
    EXPECT_EQ(remote->Session(), session);
    EXPECT_EQ(handler->OpenTasks().count(remote->TaskID()), 1u);
    task->Free();
  }
}

TEST_F(RemoteDatabaseTablesTest, RawRepliesShorterThanTheirLayoutAreRefused) {
  // A non-null marker, so the checks show that a refused reply sets the task to nullptr.
  TnxAbstractTaskInfo* task = reinterpret_cast<TnxAbstractTaskInfo*>(this);
  // A three-byte success body is shorter than the pack reply's layout and is refused.
  handler->Script(nxnmDatabaseTablePack, Fixed(0, {1, 2, 3}));
  EXPECT_EQ(database->TablePack(u"Orders", u"", task), nxeMessageUnrecognized);
  EXPECT_EQ(task, nullptr);
  // With an error code, the code is the result and no task is made, even with four bytes of body.
  handler->Script(nxnmDatabaseTablePack, Fixed(nxeTableDoesNotExist, {1, 2, 3, 4}));
  EXPECT_EQ(database->TablePack(u"Orders", u"", task), nxeTableDoesNotExist);
  EXPECT_EQ(task, nullptr);

  uint32_t value = 9;
  handler->Script(nxnmDatabaseTableAutoIncGet, Fixed(0, {1, 2, 3}));
  EXPECT_EQ(database->TableAutoIncGet(u"Orders", u"", value), nxeMessageUnrecognized);
  EXPECT_EQ(value, 0u);

  int64_t space = 9;
  // Seven bytes, one short of the 64-bit value, give unrecognized and zero free space.
  handler->Script(nxnmDatabaseGetFreespace, Fixed(0, {1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(database->GetFreespace(space), nxeMessageUnrecognized);
  EXPECT_EQ(space, 0);

  bool exists = true;
  // A success reply with no body is refused, and exists ends False.
  handler->Script(nxnmDatabaseTableExists, Fixed(0));
  EXPECT_EQ(database->TableExists(u"Orders", u"", exists, false), nxeMessageUnrecognized);
  EXPECT_FALSE(exists);

  const struct {
    TaggedBytes reply;
    std::u16string path;
  } paths[] = {{{'/', 0, 'd', 0, 'a', 0, 't', 0, 'a', 0}, u"/data"}, {{'/', 0, 'x', 0, 'y'}, u"/x"}, {{}, u""}};
  for (const auto& row : paths) {
    handler->Script(nxnmDatabaseGetPath, Fixed(0, row.reply));
    std::u16string path = u"stale";
    EXPECT_EQ(database->GetPath(path), 0u);
    EXPECT_EQ(path, row.path);
  }
}

TEST_F(RemoteDatabaseTablesTest, TheSessionAsksTheDatabaseOnOlderServersAndItselfOnNewer) {
  const struct {
    int32_t version;
    Ids sent;
  } rows[] = {
      {47001, {nxnmSessionDatabaseOpen, nxnmSessionTransContextCreate, nxnmDatabaseTableExists, nxnmDatabaseClose,
               nxnmTransContextClose}},
      {47002, {nxnmSessionTableExists}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = row.version; });
    TnxRemoteSession* other = Open();
    const size_t before = SentCount(other);
    bool exists = false;
    EXPECT_EQ(other->TableExists(u"Alpha", u"Orders", u"", exists, false), 0u);
    EXPECT_EQ(SentBy(other, before), row.sent);
    // The handler's session request answers False; the database's knows the table.
    EXPECT_EQ(exists, row.version == 47001);
    other->Free();
  }
}

TEST_F(RemoteDatabaseTablesTest, TableStreamsHaveRequestsOfTheirOwnOnlyAbove47001) {
  handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = 47001; });
  TnxRemoteSession* old = Open();
  TnxAbstractDatabase* opened = nullptr;
  ASSERT_EQ(old->DatabaseOpen(opened, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
  const size_t before = SentCount(old);
  TnxMemoryStream stream;
  // Only the requests sent matter here, not the result.
  opened->TableStreamRead(u"Orders", u"", u"s", stream);
  const Ids sent = SentBy(old, before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], nxnmDatabaseCursorOpen) << "through a cursor";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), nxnmDatabaseTableStreamRead), 0);
  old->Free();

  // The feature switched off keeps a newer server on the cursor road too.
  nxSetClientFeatures(nxAllClientFeatures & ~(1u << cfMessageReduction));
  const size_t now = SentCount(session);
  database->TableStreamRead(u"Orders", u"", u"s", stream);
  const Ids road = SentBy(session, now);
  EXPECT_EQ(std::count(road.begin(), road.end(), nxnmDatabaseCursorOpen), 1);
  EXPECT_EQ(std::count(road.begin(), road.end(), nxnmDatabaseTableStreamRead), 0);
}

TEST_F(RemoteDatabaseTablesTest, TheExplicitSystemPermissionFollowsTheOption) {
  const size_t before = SentCount(session);
  EXPECT_FALSE(database->ExplicitAllowSystem());
  // The option has not been set through this database, so no request is made and the answer is
  // False.
  EXPECT_EQ(SentCount(session), before) << "not set here: no request";
  ASSERT_EQ(database->OptionSet(u"allowSystemTableAccess", u"1"), 0u);
  EXPECT_TRUE(database->ExplicitAllowSystem());
  // Setting the option sends the set and then one get.
  EXPECT_EQ(SentBy(session, before), (Ids{0x2F4, 0x2F5}));
  // The key is matched ignoring case: setting it to 0 makes the answer False without a further
  // request.
  ASSERT_EQ(database->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"0"), 0u);
  const size_t cleared = SentCount(session);
  EXPECT_FALSE(database->ExplicitAllowSystem());
  EXPECT_EQ(SentCount(session), cleared);

  // A failed set changes nothing.
  handler->Script(0x2F4, Fixed(nxeInvalidHandle));
  EXPECT_EQ(database->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), nxeInvalidHandle);
  EXPECT_FALSE(database->ExplicitAllowSystem());

  // Without message reduction the server is always asked.
  nxSetClientFeatures(nxAllClientFeatures & ~(1u << cfMessageReduction));
  const size_t asked = SentCount(session);
  EXPECT_FALSE(database->ExplicitAllowSystem());
  EXPECT_EQ(SentBy(session, asked), Ids{0x2F5});
}

TEST_F(RemoteDatabaseTablesTest, OnlyACacheDatabaseIsTakenAsOne) {
  // Neither nullptr nor an ordinary remote database, here the database itself, is taken.
  TnxAbstractDatabase* candidates[] = {nullptr, database};
  for (TnxAbstractDatabase* candidate : candidates) {
    EXPECT_EQ(database->SetCacheDatabase(candidate), nxeInvalidHandle);
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    EXPECT_HAS_TEXT(message, u"Database is not a CacheDatabase");
    EXPECT_EQ(database->CacheDatabase(), nullptr);
  }
}

TEST_F(RemoteDatabaseTablesTest, ExtendersHearTheTableOperationsAndMayVetoThem) {
  std::vector<std::u16string> log;
  // Delete, exists and pack are heard; only pack is vetoed, with 55.
  auto* extender = nxCreateEngineExtender<TestExtender>(
      nullptr, database, TnxEngineActions{eaTableDelete, eaTableExists, eaTablePack},
      std::map<TnxEngineAction, uint32_t>{{eaTablePack, 55}}, &log);
  bool exists = false;
  ASSERT_EQ(database->TableExists(u"Orders", u"", exists, false), 0u);
  // The exists call passed two arguments to the extender.
  EXPECT_EQ(extender->lastArgs, 2) << "name and the answer";
  ASSERT_EQ(database->TableDelete(u"Gone", u""), 0u);
  // Exists and delete each logged once before and once after.
  EXPECT_EQ(log.size(), 4u) << "before and after each";
  const size_t before = SentCount(session);
  TnxAbstractTaskInfo* task = nullptr;
  // The veto is the result: no task is made and nothing is sent.
  EXPECT_EQ(database->TablePack(u"Orders", u"", task), 55u);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(SentCount(session), before);
  handler->Script(nxnmDatabaseTableDelete, Fixed(nxeTableDoesNotExist));
  EXPECT_EQ(database->TableDelete(u"Gone", u""), nxeTableDoesNotExist);
  // From four, the vetoed pack and the failed delete each add only their before entry, making six.
  EXPECT_EQ(log.size(), 6u) << "a failed request has no after";
}

}  // namespace
}  // namespace revurov::testing
