// The table component over the remote engine and TCP to the in-process
// server behind the test command handler: opening by name, read-only
// fallbacks, the database's table list, OpenTable and transactions over
// open tables, and the operations on whole tables, checked against what
// the server's own tables hold afterwards.
#include "client/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cursor.h"
#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/dataset_base/fields.h"
#include "client/trans_context.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_task_info.h"
#include "engine/engine_clock.h"
#include "engine/remote/remote_task_info.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "engine/abstract_database.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/string_list.h"
#include "support/dataset_server.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::U8;

// The message of what aCall raises; "(no exception)" when it returns.
std::string TableRaised(const std::function<void()>& aCall) {
  // Only platform::Exception is turned into a message; any other exception type escapes to gtest
  // and fails the test instead.
  try {
    aCall();
  } catch (const platform::Exception& e) {
    return U8(e.Message());
  }
  return "(no exception)";
}

// The error code of what aCall raises; 0 when it returns.
uint32_t TableRaisedCode(const std::function<void()>& aCall) {
  // Only EnxDatabaseError is caught and reduced to its code, so a test comparing codes sees a
  // refusal of another exception type as a test failure, not as a mismatch.
  try {
    aCall();
  } catch (const EnxDatabaseError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The base fixture supplies the session, the scripted command handler, the Mark/Since request log
// and the Orders dataset used below; this fixture adds one database component bound to that
// session.
class TableTest : public testing::DatasetServerFixture {
protected:
  TableTest() {
    // The name "Database1" is part of the refusal messages expected in the transaction tests, so
    // changing it changes those expectations.
    database->SetName(u"Database1");
    database->SetSession(session.get());
    database->SetAliasName(u"Data");
  }

  // Builds a closed table on the fixture's database; the default component name "Table1" is the
  // prefix quoted by the expected refusal messages. Releasing the returned pointer takes the table
  // out of the database's table list (checked in TheDatabaseListsItsTablesAmongItsDatasets).
  TnxTablePtr Table(std::u16string aTableName, std::u16string aName = u"Table1") {
    TnxTablePtr table(new TnxTable(nullptr));
    table->SetName(std::move(aName));
    table->SetDatabase(database.get());
    table->SetTableName(std::move(aTableName));
    return table;
  }

  // Walks from the first record and leaves the dataset at Eof, so a test that checks the current
  // record must read it before calling this. The guard stops after 100 records so a cursor that
  // never reaches Eof cannot hang the test.
  static std::vector<int32_t> Ids(TDataSet& aDs) {
    std::vector<int32_t> ids;
    aDs.First();
    for (int guard = 0; !aDs.Eof() && guard < 100; ++guard, aDs.Next())
      ids.push_back(aDs.FieldByName(u"ID")->AsInteger());
    return ids;
  }

  std::vector<std::u16string> TableNames() {
    platform::TStringList list;
    // The list comes from the database component; HasTable below compares the names exactly, so a
    // check for "Orders" does not match "ORDERS".
    database->GetTableNames(&list);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
    return names;
  }
  bool HasTable(std::u16string_view aName) {
    const std::vector<std::u16string> names = TableNames();
    return std::find(names.begin(), names.end(), aName) != names.end();
  }

  // Created without an owner; the ComponentPtr member owns it for the fixture's lifetime.
  ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
};

// ---- opening ----

TEST_F(TableTest, OpensTheNamedTableAndMayModifyIt) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  // CanModify is true only while the table is open read-write; the check after Close shows it
  // drops to false.
  EXPECT_TRUE(table->CanModify());
  EXPECT_EQ(table->PSGetTableName(), u"Orders");
  table->Close();
  EXPECT_FALSE(table->CanModify());
}

TEST_F(TableTest, AReadOnlyDatabaseOpensTheTableReadOnly) {
  // Only the database is read-only; the table's own ReadOnly switch is never set, yet the opened
  // table cannot be modified.
  database->SetReadOnly(true);
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_FALSE(table->CanModify());
}

// Counts the requests of all three cursor-open kinds together, so the count does not depend on
// which open variant the table sends.
size_t Opens(const std::vector<testing::TReceivedRequest>& aRequests) {
  size_t opens = 0;
  for (TnxMsgID id : {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached, nxnmDatabaseCursorOpenReduced})
    opens += static_cast<size_t>(std::count_if(aRequests.begin(), aRequests.end(),
                                               [id](const testing::TReceivedRequest& r) { return r.msgID == id; }));
  return opens;
}

TEST_F(TableTest, AReadOnlyRefusalIsTriedOnceMoreReadOnlyAndTheTableStaysReadOnly) {
  for (uint32_t refusal : {nxeDatabaseReadOnly, nxeTableReadOnly}) {
    SCOPED_TRACE(refusal);
    // Every open variant answers with the same refusal, so whichever the table uses, both its
    // read-write and its read-only attempt are refused.
    for (TnxMsgID id : {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached, nxnmDatabaseCursorOpenReduced})
      handler->Script(id, testing::Fixed(refusal));
    TnxTablePtr table = Table(u"Orders");
    size_t mark = Mark();
    EXPECT_EQ(TableRaisedCode([&] { table->Open(); }), refusal);
    // Once read-write, once read-only; the second refusal is raised.
    EXPECT_EQ(Opens(Since(mark)), 2u);
    // The refused read-only retry still leaves the table's ReadOnly switch on.
    EXPECT_TRUE(table->ReadOnly());
    for (TnxMsgID id : {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached, nxnmDatabaseCursorOpenReduced})
      handler->Unscript(id);
    mark = Mark();
    table->Open();
    // One open request now: the table goes straight to read-only instead of first trying
    // read-write again.
    EXPECT_EQ(Opens(Since(mark)), 1u);
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_FALSE(table->CanModify());
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
    table->Close();
    // Closed, the switch is the user's again.
    table->SetReadOnly(false);
    EXPECT_FALSE(table->ReadOnly());
  }
}

TEST_F(TableTest, AMissingTableIsRaisedForTheTable) {
  TnxTablePtr table = Table(u"Nowhere");
  // The refusal reaches the caller with the engine's own code, and the table stays closed.
  EXPECT_EQ(TableRaisedCode([&] { table->Open(); }), nxeTableDoesNotExist);
  EXPECT_FALSE(table->Active());
}

TEST_F(TableTest, PropertiesThatNeedAClosedTable) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Each setter must raise while the table is active; the checks after the loop show that none of
  // the values took effect and the table stayed open.
  const Case cases[] = {
      {"another table name", [&] { table->SetTableName(u"Other"); }},
      {"a password", [&] { table->SetPassword(u"pw"); }},
      {"read-only", [&] { table->SetReadOnly(true); }},
      {"exclusive", [&] { table->SetExclusive(true); }},
      {"write-only", [&] { table->SetWriteOnly(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(TableRaised(c.change), "(no exception)");
    EXPECT_TRUE(table->Active());
  }
  EXPECT_EQ(table->TableName(), u"Orders");
  EXPECT_FALSE(table->ReadOnly());
  EXPECT_FALSE(table->Exclusive());
  EXPECT_FALSE(table->WriteOnly());
  // Values that do not change need nothing.
  table->SetReadOnly(false);
  table->SetWriteOnly(false);
  // The same name in other letter case only changes the spelling.
  table->SetTableName(u"ORDERS");
  EXPECT_EQ(table->TableName(), u"ORDERS");
  EXPECT_TRUE(table->Active());
}

TEST_F(TableTest, ACommandTextNamesTheTableUnlessEmpty) {
  TnxTablePtr table = Table(u"Orders");
  // An empty command text leaves the table name as it was; any other text replaces it.
  table->PSSetCommandText(u"");
  EXPECT_EQ(table->TableName(), u"Orders");
  table->PSSetCommandText(u"Other");
  EXPECT_EQ(table->TableName(), u"Other");
}

// ---- the database's tables ----

TEST_F(TableTest, TheDatabaseListsItsTablesAmongItsDatasets) {
  // The plain dataset from the fixture counts among the database's datasets but not among its
  // tables: 1 dataset plus 2 tables gives 3 and 2.
  auto plain = Orders(u"");
  plain->SetDatabase(database.get());
  TnxTablePtr first = Table(u"Orders", u"First");
  TnxTablePtr second = Table(u"Orders", u"Second");
  EXPECT_EQ(database->DataSetCount(), 3);
  ASSERT_EQ(database->TableCount(), 2);
  EXPECT_EQ(database->Tables(0), first.get());
  EXPECT_EQ(database->Tables(1), second.get());
  // Destroying the first table removes it from the list and the second moves down to index 0;
  // index 1 then throws std::out_of_range.
  first.reset();
  ASSERT_EQ(database->TableCount(), 1);
  EXPECT_EQ(database->Tables(0), second.get());
  EXPECT_THROW(database->Tables(1), std::out_of_range);
}

TEST_F(TableTest, OpenTableHandsBackAnOpenTableOnTheIndexAsked) {
  database->Open();
  TnxDatabase& db = *database;
  {
    // The empty index name and 0 are passed through; the table comes back already open and counted
    // by the database until the pointer leaves this scope.
    TnxTablePtr table = db.OpenTable(u"Orders", u"", 0);
    ASSERT_TRUE(table->Active());
    EXPECT_EQ(table->GetDatabase(), database.get());
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(db.TableCount(), 1);
  }
  EXPECT_EQ(db.TableCount(), 0);
  // A failed open leaves no table behind.
  EXPECT_EQ(TableRaisedCode([&] { db.OpenTable(u"Nowhere"); }), nxeTableDoesNotExist);
  EXPECT_EQ(db.DataSetCount(), 0);
  EXPECT_EQ(TableRaisedCode([&] { db.OpenTable(u"Orders", u"NoSuchIndex"); }), nxeIndexDoesNotExist);
  EXPECT_EQ(db.DataSetCount(), 0);
}

// ---- transactions over open tables ----

class TableTransactionTest : public TableTest {
protected:
  TableTransactionTest() {
    // The context gets its own session binding and name; "Context1" is quoted in the refusal
    // messages expected below.
    context->SetName(u"Context1");
    context->SetSession(session.get());
    database->SetTransContext(context.get());
  }
  ComponentPtr<TnxTransContext> context{new TnxTransContext(nullptr)};
};

TEST_F(TableTransactionTest, StartTransactionWithNeedsEveryTableOpenAndSendsNothingOtherwise) {
  struct Case {
    const char* component;
    // Each case bundles the component's start, state query and rollback so the same steps run
    // against both the database and the transaction context.
    std::function<void(std::span<TnxTable* const>)> start;
    std::function<bool()> inTransaction;
    std::function<void()> rollback;
    const char* refusal;
  };
  const Case cases[] = {
      {"database", [&](std::span<TnxTable* const> t) { database->StartTransactionWith(t); },
       [&] { return database->InTransaction(); }, [&] { database->Rollback(); },
       "RevurOV: Database1: Table 1 (Orders) must be active [no error code]"},
      {"transaction context", [&](std::span<TnxTable* const> t) { context->StartTransactionWith(t); },
       [&] { return context->InTransaction(); }, [&] { context->Rollback(); },
       "RevurOV: Context1: Table 1 (Orders) must be active [no error code]"},
  };
  TnxTablePtr first = Table(u"Orders", u"First");
  TnxTablePtr second = Table(u"Orders", u"Second");
  first->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    // Only the second table (position 1) is closed, so the refusal names "Table 1 (Orders)": the
    // position in this array and the table name.
    TnxTable* tables[] = {first.get(), second.get()};
    const size_t mark = Mark();
    EXPECT_EQ(TableRaised([&] { c.start(tables); }), c.refusal);
    // No request reached the server: the active check on every table happens before anything is
    // sent.
    EXPECT_TRUE(Since(mark).empty());
    EXPECT_FALSE(c.inTransaction());
    second->Open();
    c.start(tables);
    EXPECT_TRUE(c.inTransaction());
    c.rollback();
    EXPECT_FALSE(c.inTransaction());
    // Closed again so the next case meets the same refusal for position 1.
    second->Close();
  }
}

TEST_F(TableTransactionTest, StartTransactionWithOnAStoppedComponentRaisesItsMustBeStarted) {
  TnxTablePtr table = Table(u"Orders");
  TnxTable* tables[] = {table.get()};
  // The database is never opened here and the table is closed too, yet the message is the "must be
  // started" one: the started check comes before the table check.
  EXPECT_EQ(TableRaised([&] { database->StartTransactionWith(tables); }),
            "RevurOV: Database1: This component must be started when performing this operation. [no error code]");
  EXPECT_EQ(TableRaised([&] { context->StartTransactionWith(tables); }),
            "RevurOV: Context1: This component must be started when performing this operation. [no error code]");
}

// ---- operations on whole tables ----

// Pauses of the engine clock the test thread asks for are recorded and
// take no time; other threads keep pausing for real.
class TRecordedPauses {
public:
  // The thread id is taken here so that only pauses asked for by this thread are recorded; Pause
  // is installed as the engine clock's pause hook with the other two hooks left null.
  TRecordedPauses() {
    sTestThread = std::this_thread::get_id();
    sPauses.clear();
    nxSetEngineClock(nullptr, &Pause, nullptr);
  }
  // Removes all clock hooks, so real pauses apply again after the fixture ends. Because the state
  // is static, a second live instance would clear the first one's list and its destructor would
  // remove the hook for both.
  ~TRecordedPauses() { nxSetEngineClock(nullptr, nullptr, nullptr); }
  TRecordedPauses(const TRecordedPauses&) = delete;
  TRecordedPauses& operator=(const TRecordedPauses&) = delete;
  // Returns a copy taken under the lock, since other threads may still be calling Pause.
  static std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> guard(sLock);
    return sPauses;
  }

private:
  static void Pause(uint32_t aMs) {
    // Pauses from server or worker threads still sleep, so only the test thread's waits become
    // instant.
    if (std::this_thread::get_id() != sTestThread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
      return;
    }
    std::lock_guard<std::mutex> guard(sLock);
    sPauses.push_back(aMs);
  }
  // Static because the engine clock takes a plain function pointer, which cannot carry an
  // instance.
  static inline std::thread::id sTestThread;
  static inline std::mutex sLock;
  static inline std::vector<uint32_t> sPauses;
};

// Every test in this fixture constructs the pauses member first, so the test thread's engine-clock
// pauses are recorded and take no time throughout.
class TableOperationsTest : public TableTest {
protected:
  // The task's status once it completed; a bounded wait.
  static TnxTaskStatus Finish(TnxTaskInfoPtr& aTask) {
    // A null task returns a default-constructed status. Polls up to 2000 times with 5 ms sleeps,
    // about 10 seconds, before reporting a failure; each status query itself must answer 0.
    TnxTaskStatus status;
    if (!aTask) return status;
    for (int i = 0; i < 2000; ++i) {
      bool completed = false;
      EXPECT_EQ(aTask->GetStatus(completed, status), 0u);
      if (completed) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the task did not complete";
    return status;
  }

  std::vector<std::u16string> IndexNames(TnxTable& aTable) {
    std::vector<std::u16string> names;
    TnxIndexDefs& defs = aTable.IndexDefs();
    // Names come from the table's index definitions in their own order, which the tests compare
    // against exact lists.
    for (int32_t i = 0; i < defs.Count(); ++i) names.push_back(defs.Items(i).Name);
    return names;
  }

  // A table "People" (ID integer, Name text of 20) made through CreateTable.
  TnxTablePtr People() {
    // The rows go in as IDs 3, 1, 2 so that sequential order (3, 1, 2) can be told apart from any
    // index order. The table is closed on return, ready for the operations that need a closed
    // table.
    TnxTablePtr table = Table(u"People");
    table->FieldDefs().Add(u"ID", ftInteger, 0, true);
    table->FieldDefs().Add(u"Name", ftString, 20, false);
    table->CreateTable(tsPersistent, false);
    table->Open();
    for (auto [id, name] : {std::pair{3, u"carl"}, {1, u"Anna"}, {2, u"bert"}}) {
      table->Append();
      table->FieldByName(u"ID")->SetAsInteger(id);
      table->FieldByName(u"Name")->SetAsString(name);
      table->Post();
    }
    table->Close();
    return table;
  }

  TRecordedPauses pauses;
};

TEST_F(TableOperationsTest, CreateTableBuildsTheDictionaryFromTheDefinitions) {
  TnxTablePtr table = Table(u"People");
  table->FieldDefs().Add(u"ID", ftInteger, 0, true);
  table->FieldDefs().Add(u"Name", ftString, 20, false);
  TIndexDefs defs(nullptr);
  // This definition takes the name of the dictionary's own sequential index in other letter case;
  // it is left out, not added twice.
  defs.Add(u"sequential ACCESS index", u"ID", 0);
  // An index with no fields is left out too.
  defs.Add(u"NoFields", u"", 0);
  // The spaces around the field name are accepted; ByName still appears among the created indices.
  defs.Add(u"ByName", u" Name ", ixCaseInsensitive);
  // The primary index becomes the dictionary's default index and the active index once opened.
  defs.Add(u"ByID", u"ID", ixPrimary | ixUnique);
  TIndexDef& mixed = defs.Add(u"ByNameID", u"Name;ID", 0);
  // Desc and case-insensitive field lists are matched in other letter case: for Name;ID this
  // yields Name ignoring case and ascending, ID respecting case and descending, the {true,false}
  // and {true,false} expected below.
  mixed.DescFields = u"id";
  mixed.CaseInsFields = u"NAME";
  table->SetIndexDefs(defs);
  struct Seen {
    std::vector<std::u16string> indices;
    std::u16string defaultIndex;
    std::vector<bool> ignoreCase, ascend;
    // Starts at 4k so that reading 8k afterwards shows the callback saw the size passed to
    // CreateTableEx.
    TnxBlockSize blockSize = nxbs4k;
  } seen;
  // The handler only records what the built dictionary holds; an ASSERT failing inside it returns
  // from the lambda, not from the test.
  table->OnCreateTable = [&](TnxTable&, TnxDataDictionary& aDictionary) {
    TnxMainIndicesDescriptor* indices = aDictionary.IndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    for (int32_t i = 0; i < indices->IndexCount(); ++i) seen.indices.push_back(indices->IndexDescriptor(i)->Name());
    seen.defaultIndex = indices->IndexDescriptor(indices->DefaultIndex())->Name();
    auto* key = dynamic_cast<TnxCompKeyDescriptor*>(
        indices->IndexDescriptor(indices->GetIndexFromName(u"ByNameID"))->KeyDescriptor());
    ASSERT_NE(key, nullptr);
    for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
      // ID's key field is not a text field, so the cast yields null and its ignore-case entry is
      // false.
      auto* text = dynamic_cast<TnxExtTextKeyFieldDescriptor*>(key->ckdGetKeyField(k));
      seen.ignoreCase.push_back(text && text->IgnoreCase());
      seen.ascend.push_back(key->ckdGetKeyField(k)->Ascend());
    }
    seen.blockSize = aDictionary.FilesDescriptor().FileDescriptor(0)->BlockSize();
  };
  table->CreateTableEx(nxbs8k, tsPersistent, false);
  // The dictionary's own sequential index stays; the one named so and the
  // one without fields are left out.
  EXPECT_EQ(seen.indices, (std::vector<std::u16string>{u"Sequential Access Index", u"ByName", u"ByID", u"ByNameID"}));
  EXPECT_EQ(seen.defaultIndex, u"ByID");
  EXPECT_EQ(seen.ignoreCase, (std::vector<bool>{true, false}));
  EXPECT_EQ(seen.ascend, (std::vector<bool>{true, false}));
  EXPECT_EQ(seen.blockSize, nxbs8k);
  // The server made it so.
  EXPECT_TRUE(HasTable(u"People"));
  table->Open();
  EXPECT_EQ(table->ActiveIndexName(), u"ByID");
  EXPECT_EQ(IndexNames(*table),
            (std::vector<std::u16string>{u"Sequential Access Index", u"ByName", u"ByID", u"ByNameID"}));
  EXPECT_EQ(table->FieldDefs().Count(), 2);
}

// True as the last argument replaces the existing Orders table: the new one has no rows and its
// definitions list no index at all.
TEST_F(TableOperationsTest, CreateTableReplacesATableOfThatName) {
  TnxTablePtr table = Table(u"Orders");
  table->FieldDefs().Add(u"ID", ftInteger, 0, false);
  table->CreateTable(tsPersistent, true);
  table->Open();
  EXPECT_TRUE(Ids(*table).empty());
  EXPECT_EQ(IndexNames(*table), std::vector<std::u16string>{});
}

TEST_F(TableOperationsTest, WithoutFieldDefinitionsThePersistentDataFieldsMakeTheTable) {
  TnxTablePtr table = Table(u"Fresh");
  // The fields are owned by the table and attached to it, so with no field definitions they
  // describe the table to create.
  auto* id = new TIntegerField(table.get());
  id->SetFieldName(u"ID");
  id->SetDataSet(table.get());
  auto* name = new TStringField(table.get());
  name->SetFieldName(u"Name");
  name->SetSize(12);
  name->SetDataSet(table.get());
  auto* calc = new TIntegerField(table.get());
  calc->SetFieldName(u"Twice");
  // A calculated field holds no stored data, so it is not among the created fields: only ID and
  // Name reach the dictionary.
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(table.get());
  std::vector<std::u16string> created;
  table->OnCreateTable = [&](TnxTable&, TnxDataDictionary& aDictionary) {
    for (int32_t i = 0; i < aDictionary.FieldsDescriptor().FieldCount(); ++i)
      created.push_back(aDictionary.FieldsDescriptor().FieldDescriptor(i)->Name());
  };
  table->CreateTable(tsPersistent, false);
  EXPECT_EQ(created, (std::vector<std::u16string>{u"ID", u"Name"}));
  EXPECT_TRUE(HasTable(u"Fresh"));
}

// Each case starts from a fresh table with one ID field and changes one thing; the refusal must
// leave the cursor component inactive.
TEST_F(TableOperationsTest, CreateTableRefusals) {
  struct Case {
    const char* what;
    std::function<void(TnxTable&)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"no table name", [](TnxTable& t) { t.SetTableName(u""); },
       "RevurOV: Table1: Invalid table name. [$2737/10039]"},
      {"a field type without an engine type", [](TnxTable& t) { t.FieldDefs().Add(u"V", ftVariant); },
       "RevurOV: Table1: Field type \"ftVariant\" specified for field \"V\" is not supported [$2710/10000]"},
      {"an index on a field that is not there",
       [](TnxTable& t) {
         TIndexDefs defs(nullptr);
         defs.Add(u"ByX", u"ID;X", 0);
         t.SetIndexDefs(defs);
       },
       "RevurOV: Table1: Invalid field name. [$2736/10038]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TnxTablePtr table = Table(u"Fresh");
    table->FieldDefs().Add(u"ID", ftInteger, 0, false);
    c.prepare(*table);
    EXPECT_EQ(TableRaised([&] { table->CreateTable(tsPersistent, false); }), c.message);
    EXPECT_FALSE(table->Cursor()->Active());
  }
  // After all three refusals the server holds no table of that name, so no refused create left a
  // partial table behind.
  EXPECT_FALSE(HasTable(u"Fresh"));
  // An open table is not created over.
  TnxTablePtr open = Table(u"Orders");
  open->Open();
  // Creating over an open table is refused and its rows are still readable afterwards.
  EXPECT_NE(TableRaised([&] { open->CreateTable(tsPersistent, false); }), "(no exception)");
  EXPECT_EQ(Ids(*open), (std::vector<int32_t>{10, 20, 30}));
}

TEST_F(TableOperationsTest, DeleteEmptyAndRenameLeaveTheCursorComponentAsTheyFoundIt) {
  TnxTablePtr table = Table(u"Orders");
  // Emptying a closed table leaves its cursor component closed.
  table->EmptyTable();
  EXPECT_FALSE(table->Cursor()->Active());
  table->Open();
  EXPECT_TRUE(Ids(*table).empty());
  table->Close();

  // Renaming also updates the component's table name, so the same component goes on to delete the
  // renamed table.
  table->RenameTable(u"Renamed");
  EXPECT_EQ(table->TableName(), u"Renamed");
  EXPECT_FALSE(table->Cursor()->Active());
  EXPECT_FALSE(HasTable(u"Orders"));
  EXPECT_TRUE(HasTable(u"Renamed"));

  table->DeleteTable();
  EXPECT_FALSE(table->Cursor()->Active());
  EXPECT_FALSE(HasTable(u"Renamed"));
  // A table that is not there is no error.
  table->DeleteTable();
  // With the database open, the cursor component stays as it was: active.
  TnxTablePtr other = Table(u"Orders");
  // The cursor component is made active directly, not through opening the table, to check that
  // DeleteTable restores that state afterwards.
  other->Cursor()->SetActive(true);
  other->SetTableName(u"Nowhere");
  other->DeleteTable();
  EXPECT_TRUE(other->Cursor()->Active());
}

TEST_F(TableOperationsTest, EmptyingAnOpenTableOpensItAgainAlsoWhenEmptyingFails) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  // The empty request fails on the server; the table must still be open again with all its rows.
  handler->Script(nxnmDatabaseTableEmpty, testing::Fixed(nxeTableDoesNotExist));
  EXPECT_EQ(TableRaisedCode([&] { table->EmptyTable(); }), nxeTableDoesNotExist);
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  handler->Unscript(nxnmDatabaseTableEmpty);
  // With the script removed the same call succeeds, and the table reopens with no rows.
  table->EmptyTable();
  EXPECT_TRUE(table->Active());
  EXPECT_TRUE(Ids(*table).empty());
}

TEST_F(TableOperationsTest, OperationsThatNeedAClosedTableRefuseAnOpenOne) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  TnxTaskInfoPtr task;
  // The null descriptors here are not what is refused: on a closed table a null restructure
  // answers nxeInvalidParameter without raising (see
  // PackReIndexAndRestructureHandBackTheServersTasks), so each raise comes from the table being
  // open.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"delete", [&] { table->DeleteTable(); }},
      {"rename", [&] { table->RenameTable(u"Other"); }},
      {"pack", [&] { table->PackTableEx(task); }},
      {"re-index", [&] { table->ReIndexTableEx(0, task); }},
      {"restructure", [&] { table->RestructureTableEx(nullptr, nullptr, task); }},
      {"add index ex", [&] { table->AddIndexEx(nullptr, false, task); }},
  };
  const size_t mark = Mark();
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    EXPECT_NE(TableRaised(call), "(no exception)");
    EXPECT_TRUE(table->Active());
  }
  // Nothing was sent to the server: the open-table check comes before any request.
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
}

TEST_F(TableOperationsTest, PackReIndexAndRestructureHandBackTheServersTasks) {
  TnxTablePtr table = People();
  TnxTaskInfoPtr task = table->PackTable();
  ASSERT_TRUE(task);
  EXPECT_EQ(Finish(task).tsErrorCode, 0u);
  // ReIndexTable takes an index by name or by number; both forms hand back a task that must finish
  // without error.
  task = table->ReIndexTable(u"Sequential Access Index");
  ASSERT_TRUE(task);
  EXPECT_EQ(Finish(task).tsErrorCode, 0u);
  task = table->ReIndexTable(0);
  ASSERT_TRUE(task);
  EXPECT_EQ(Finish(task).tsErrorCode, 0u);
  // An unknown name is refused with the engine's code instead of handing back a task.
  EXPECT_EQ(TableRaisedCode([&] { table->ReIndexTable(u"NoSuchIndex"); }), nxeIndexDoesNotExist);

  // Restructured with a further field, the records keep their values.
  table->Open();
  // The dictionary is reached through the open cursor, so it is copied while open and the table is
  // closed before restructuring, which needs a closed table.
  std::unique_ptr<TnxDataDictionary> now = table->AbstractCursor()->_Dictionary()->Duplicate();
  table->Close();
  std::unique_ptr<TnxDataDictionary> next = now->Duplicate();
  // The new layout is the current one plus an Int32 field "Extra"; the mapper pairs fields by
  // name, with dlaFail passed for the data loss action.
  next->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
  TnxTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(*now, *next, dlaFail);
  task = table->RestructureTable(next.get(), &mapper);
  ASSERT_TRUE(task);
  EXPECT_EQ(Finish(task).tsErrorCode, 0u);
  task.reset();
  table->Open();
  EXPECT_EQ(table->FieldDefs().Count(), 3);
  // Three fields now, and the rows keep their IDs in insertion order 3, 1, 2.
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{3, 1, 2}));
  table->Close();
  // A null dictionary answers nxeInvalidParameter as a code and leaves the task pointer empty.
  EXPECT_EQ(table->RestructureTableEx(nullptr, nullptr, task), nxeInvalidParameter);
  EXPECT_FALSE(task);
}

TEST_F(TableOperationsTest, AddIndexOnAClosedTableWaitsForTheBuildThroughTheEngineClock) {
  TnxTablePtr table = People();
  // On a closed table AddIndex returns only after the index build, waiting through the engine
  // clock, and leaves the table closed.
  table->AddIndex(u"ByName", u"Name", ixCaseInsensitive, u"", u"", false);
  EXPECT_FALSE(table->Cursor()->Active());
  EXPECT_FALSE(table->Active());
  const std::vector<uint32_t> waited = TRecordedPauses::Pauses();
  ASSERT_FALSE(waited.empty());
  // Every recorded pause is 250 ms: the count of 250s equals the number of pauses.
  EXPECT_EQ(std::count(waited.begin(), waited.end(), 250u), static_cast<long>(waited.size()));
  // The definitions are read again: the new index is there and works.
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByName"}));
  table->SetIndexName(u"ByName");
  table->Open();
  std::vector<std::u16string> names;
  for (table->First(); !table->Eof(); table->Next()) names.push_back(table->FieldByName(u"Name")->AsString());
  // Walking the new index gives names in name order, not the insertion order carl, Anna, bert.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Anna", u"bert", u"carl"}));
}

TEST_F(TableOperationsTest, AddIndexRefusals) {
  TnxTablePtr table = People();
  // The unknown field X is refused with a message of its own form, without the "RevurOV:" prefix
  // and bracketed code of the engine refusals elsewhere in this file.
  EXPECT_EQ(TableRaised([&] { table->AddIndex(u"ByX", u"Name;X", 0, u"", u"", false); }),
            "Table1: Das Feld 'X' wurde nicht gefunden");
  // A name the table has already: the add is refused and nothing dropped.
  table->AddIndex(u"ByName", u"Name", 0, u"", u"", false);
  // Any nonzero code will do; the check after shows the existing ByName index survived the refused
  // add.
  EXPECT_NE(TableRaisedCode([&] { table->AddIndex(u"ByName", u"ID", 0, u"", u"", false); }), 0u);
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByName"}));
}

TEST_F(TableOperationsTest, AddIndexOnAnOpenTableKeepsTheRangeAndTheRecord) {
  TnxTablePtr table = People();
  table->AddIndex(u"ByID", u"ID", ixUnique, u"", u"", false);
  table->SetIndexName(u"ByID");
  table->Open();
  // On ByID, the range 2..3 leaves IDs 2 and 3; Last then stands on ID 3.
  table->SetRange({2}, {3});
  ASSERT_EQ(Ids(*table), (std::vector<int32_t>{2, 3}));
  table->Last();
  // Adding an index to the open table must keep the active index, the current record (ID 3) and
  // the range, and the new index goes to the end of the list.
  table->AddIndex(u"ByName", u"Name", 0, u"", u"", false);
  ASSERT_TRUE(table->Active());
  EXPECT_EQ(table->ActiveIndexName(), u"ByID");
  EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 3);
  EXPECT_TRUE(table->HasActiveRange());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID", u"ByName"}));
}

TEST_F(TableOperationsTest, AFailedAddOrBuildReopensTheTableWhereItWasDroppingOnlyTheNewIndex) {
  TnxTaskStatus failed;
  // A finished task whose status reports a key violation, handed back for the last case's status
  // query.
  failed.tsErrorCode = nxeKeyViolation;
  failed.tsFinished = true;
  failed.tsErrorMessage = u"Key violation.";
  struct Case {
    const char* what;
    std::u16string name;
    TIndexOptions options;
    std::vector<std::pair<TnxMsgID, testing::TScriptedReply>> scripted;
    uint32_t code;
  };
  const Case cases[] = {
      // Added and dropped again: the build is never started.
      {"a unique index over two equal names", u"Broken", ixUnique | ixCaseInsensitive, {}, nxeKeyViolation},
      {"the name is taken", u"ByID", 0, {}, 0},
      {"the build cannot start", u"Broken", 0,
       {{nxnmDatabaseTableRebuildIndex, testing::Fixed(nxeInvalidParameter)}}, nxeInvalidParameter},
      {"the status query fails", u"Broken", 0,
       {{nxnmTaskInfoGetStatus, testing::Fixed(nxeInvalidParameter)},
        {nxnmTaskInfoGetStatusRaw, testing::Fixed(nxeInvalidParameter)}},
       nxeInvalidParameter},
      {"the build reports its failure", u"Broken", 0,
       {{nxnmTaskInfoGetStatus, testing::Fixed(0, testing::TTestCommandHandler::TaskStatusTagged(failed))}},
       nxeKeyViolation},
  };
  TnxTablePtr table = People();
  table->AddIndex(u"ByID", u"ID", ixUnique, u"", u"", false);
  table->Open();
  table->Append();
  table->FieldByName(u"ID")->SetAsInteger(4);
  table->FieldByName(u"Name")->SetAsString(u"ANNA");
  table->Post();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table stands on its second record before each add, so restoring the position is not the
    // same as falling back to the first record.
    table->First();
    table->Next();
    const int32_t id = table->FieldByName(u"ID")->AsInteger();
    for (const auto& [msgID, reply] : c.scripted) handler->Script(msgID, reply);
    const uint32_t code = TableRaisedCode([&] { table->AddIndex(c.name, u"Name", c.options, u"", u"", false); });
    // Unscripted straight after the call, so the scripted failure affects only this case.
    for (const auto& scripted : c.scripted) handler->Unscript(scripted.first);
    if (c.code) {
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_NE(code, 0u);
    }
    ASSERT_TRUE(table->Active());
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), id);
    // Only ByID remains after every failure, and the server has no task left open.
    EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID"}));
    EXPECT_TRUE(handler->OpenTasks().empty());
  }
}

TEST_F(TableOperationsTest, AddIndexExAnswersTheCodeOfTheStepThatFailed) {
  TnxTablePtr table = People();
  // Builds a standalone index descriptor with number 1 whose compound key holds field 0, which is
  // ID since People adds ID first.
  auto desc = [](std::u16string_view aName) {
    std::unique_ptr<TnxIndexDescriptor> index =
        TnxIndexDescriptor::CreateStandalone(1, aName, 0, &TnxCompKeyDescriptor::ClassInfo());
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    return index;
  };
  TnxTaskInfoPtr task;
  auto byID = desc(u"ByID");
  EXPECT_EQ(table->AddIndexEx(byID.get(), false, task), 0u);
  ASSERT_TRUE(task);
  // Success answers 0 and hands back the build task, waited for here before the index list is
  // checked.
  EXPECT_EQ(Finish(task).tsErrorCode, 0u);
  task.reset();
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID"}));

  // The add fails (the name is taken): no task, and the index there stays.
  auto again = desc(u"ByID");
  EXPECT_NE(table->AddIndexEx(again.get(), false, task), 0u);
  EXPECT_FALSE(task);
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID"}));

  // The build cannot start: its code, no task, and the new index dropped.
  handler->Script(nxnmDatabaseTableRebuildIndex, testing::Fixed(nxeInvalidParameter));
  auto other = desc(u"Other");
  // The failing step's code is answered as it is, and the index that was added for the build is
  // dropped again.
  EXPECT_EQ(table->AddIndexEx(other.get(), false, task), nxeInvalidParameter);
  handler->Unscript(nxnmDatabaseTableRebuildIndex);
  EXPECT_FALSE(task);
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID"}));
  // A null descriptor answers nxeInvalidParameter.
  EXPECT_EQ(table->AddIndexEx(nullptr, false, task), nxeInvalidParameter);
}

TEST_F(TableOperationsTest, DeleteIndexDropsAnIndexTheDefinitionsName) {
  TnxTablePtr table = People();
  table->AddIndex(u"ByName", u"Name", 0, u"", u"", false);
  EXPECT_EQ(TableRaised([&] { table->DeleteIndex(u"NoSuchIndex"); }), "RevurOV: Table1: Index does not exist. [$270D/9997]");
  // Lower-case "byname" drops "ByName": index names match regardless of letter case. The cursor
  // component is inactive afterwards.
  table->DeleteIndex(u"byname");
  EXPECT_EQ(IndexNames(*table), (std::vector<std::u16string>{u"Sequential Access Index"}));
  EXPECT_FALSE(table->Cursor()->Active());
}

TEST_F(TableOperationsTest, ChangePasswordNeedsTheOpenTableAndFollowsTheNewPassword) {
  TnxTablePtr table = Table(u"Secret");
  table->FieldDefs().Add(u"ID", ftInteger, 0, false);
  table->SetPassword(u"old");
  // Passwords need an encrypted table.
  table->OnCreateTable = [](TnxTable&, TnxDataDictionary& aDictionary) {
    // The string is passed to the dictionary unchanged as the name of its encryption engine.
    aDictionary.SetEncryptionEngine(u"nx1xDefault");
  };
  table->CreateTable(tsPersistent, false);
  // Changing the password of a closed table raises.
  EXPECT_NE(TableRaised([&] { table->ChangePassword(u"new"); }), "(no exception)");
  table->Open();
  table->ChangePassword(u"new");
  // After the change the component holds the new password.
  EXPECT_EQ(table->Password(), u"new");
  table->Close();
  TnxTablePtr other = Table(u"Secret", u"Other");
  other->SetPassword(u"old");
  // Another component with the old password is refused; with the new one it opens the still empty
  // table.
  EXPECT_NE(TableRaisedCode([&] { other->Open(); }), 0u);
  other->SetPassword(u"new");
  other->Open();
  EXPECT_TRUE(Ids(*other).empty());
}

// ---- existence ----

TEST_F(TableTest, ExistsAnswersFalseOnlyWhenItKnows) {
  struct Case {
    const char* what;
    std::function<void(TnxTable&)> prepare;
    bool exists;
  };
  // False is answered only when the table is known to be absent or cannot be named; the cursor
  // component must be left inactive in every case.
  const Case cases[] = {
      {"a table that is there", [](TnxTable&) {}, true},
      {"the table name in other letter case", [](TnxTable& t) { t.SetTableName(u"ORDERS"); }, true},
      {"a table that is not there", [](TnxTable& t) { t.SetTableName(u"Nowhere"); }, false},
      {"no table name", [](TnxTable& t) { t.SetTableName(u""); }, false},
      {"no database", [](TnxTable& t) { t.SetDatabase(nullptr); }, false},
      {"a database that does not exist",
       [](TnxTable& t) {
         t.SetDatabase(nullptr);
         t.SetAliasName(u"Nope");
       },
       false},
  };
  // The session starts only when asked: a session that is not up yet is
  // no reason to say no.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TnxTablePtr table = Table(u"Orders");
    c.prepare(*table);
    // Exists must not leave the table's cursor component open, whatever the answer.
    EXPECT_EQ(table->Exists(), c.exists);
    EXPECT_FALSE(table->Cursor()->Active());
  }
}

TEST_F(TableTest, AnOpenTableExistsWithoutAskingTheServer) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  const size_t mark = Mark();
  // An open table answers true with no request sent to the server.
  EXPECT_TRUE(table->Exists());
  EXPECT_TRUE(Since(mark).empty());
}

TEST_F(TableTest, AFailureOnTheWayIsRaisedSoACreateCannotReplaceTheTable) {
  const std::pair<const char*, testing::TScriptedReply> failures[] = {
      {"a time-out", testing::Fixed(nxeTimeout)},
      {"a reply that cannot be read", testing::Fixed(nxeMessageUnrecognized)},
      {"the server raising", {testing::TReplyKind::rkRaise, {}, nxeInvalidHandle, u"gone"}},
  };
  for (const auto& [what, reply] : failures) {
    SCOPED_TRACE(what);
    TnxTablePtr table = Table(u"Orders");
    table->FieldDefs().Add(u"ID", ftInteger, 0, false);
    handler->Script(nxnmDatabaseTableExists, reply);
    // Exists must raise, not answer false; otherwise this line would create over Orders with
    // replace set and lose its rows.
    EXPECT_NE(TableRaisedCode([&] {
                if (!table->Exists()) table->CreateTable(tsPersistent, true);
              }),
              0u);
    handler->Unscript(nxnmDatabaseTableExists);
    EXPECT_FALSE(table->Cursor()->Active());
    table->Open();
    // The rows are all still there, so no case reached the replacing create.
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  }
  // A name the engine cannot take is no answer either.
  TnxTablePtr bad = Table(u"Bad\x01Name");
  EXPECT_EQ(TableRaisedCode([&] { bad->Exists(); }), nxeInvalidTableName);
}

}  // namespace
}  // namespace revurov
