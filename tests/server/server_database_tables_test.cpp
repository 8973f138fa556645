// The server database's own table scope ("##" tables in its mapper), its
// table lookup along child paths, its statements through a linked SQL
// engine, and its outside cursor sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/database_cursor_source.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/interfaced_object.h"
#include "platform/rtl/string_list.h"
#include "server/server_engine.h"
#include "server/table_mapper.h"
#include "support/memory_engine.h"
#include "support/table_ops_fixture.h"
#include "support/test_sql_engine.h"

namespace revurov::testing {
namespace {

using DatabaseTablesTest = TableOpsFixture;

// Lists the database's tables as UTF-8 names; the listing itself must succeed.
std::vector<std::string> Names(TnxServerDatabase& aDb) {
  platform::TStringList list;
  EXPECT_EQ(aDb.TableGetList(list), 0u);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(platform::Utf16ToUtf8(list[i]));
  return names;
}

// "##" tables live in the database's own mapper. Their names match without case, they write no
// file, and a second database on the same folder does not see them. The folder's table count still
// includes them.
TEST_F(DatabaseTablesTest, DatabaseScopeTablesAreSeenOnlyByTheirDatabase) {
  ASSERT_EQ(Build(u"##Mine", u"A", 1), 0u) << LastMessage();
  ASSERT_EQ(Build(u"Shared", u"A", 1), 0u);
  EXPECT_EQ(Build(u"##Mine", u"A", 1), nxeTableAlreadyExists);
  EXPECT_TRUE(db->TableMapper().Contains(u"##MINE"));
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"##Mine", "Shared"}));
  // Only the folder-wide table is written to disk.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Shared.nx1"}));

  TnxAbstractDatabase* other = nullptr;
  // A second database on the same folder, with its own empty mapper.
  ASSERT_EQ(session->DatabaseOpen(other, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u);
  auto& second = *static_cast<TnxServerDatabase*>(other);
  EXPECT_EQ(Names(second), (std::vector<std::string>{"Shared"}));
  bool exists = true;
  // exists starts true so the call has to clear it.
  EXPECT_EQ(second.TableExists(u"##Mine", u"", exists, false), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db->TableExists(u"##Mine", u"", exists, false), 0u);
  EXPECT_TRUE(exists);
  TnxDataDictionary dict;
  EXPECT_EQ(db->TableGetDictionary(u"##Mine", u"", &dict), 0u);
  EXPECT_EQ(second.TableGetDictionary(u"##Mine", u"", &dict), nxeTableDoesNotExist);
  other->Free();

  EXPECT_EQ(db->TableRename(u"##Mine", u"##Ours", u""), 0u) << LastMessage();
  // A "##" table cannot be renamed onto a name the folder already uses.
  EXPECT_EQ(db->TableRename(u"##Ours", u"Shared", u""), nxeTableAlreadyExists);
  EXPECT_EQ(db->TableEmpty(u"##Ours", u""), 0u) << LastMessage();
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"##Ours", "Shared"}));
  // Deleting and then building one "##" table brings the count back to this value.
  const int32_t tables = Folder().TableCount();
  EXPECT_EQ(db->TableDelete(u"##Ours", u""), 0u);
  EXPECT_EQ(Folder().TableCount(), tables - 1);
  ASSERT_EQ(Build(u"##Again", u"A", 1), 0u);
  EXPECT_EQ(Folder().TableCount(), tables);
  // The mapper's last database takes its tables along.
  db->Free();
  db = nullptr;
  TnxAbstractDatabase* third = nullptr;
  ASSERT_EQ(session->DatabaseOpen(third, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u);
  db = static_cast<TnxServerDatabase*>(third);
  // The reopened database's mapper is new and empty, so only the shared table is counted and
  // listed.
  EXPECT_EQ(Folder().TableCount(), tables - 1);
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"Shared"}));
}

// Names in angle brackets give temporary global tables. They are listed, renamed and deleted like
// others but never create a file.
TEST_F(DatabaseTablesTest, TemporaryGlobalTablesAreListedAndTouchNoFile) {
  ASSERT_EQ(Build(u"<Temp>", u"A", 1), 0u) << LastMessage();
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"<Temp>"}));
  EXPECT_EQ(db->TableRename(u"<Temp>", u"<Other>", u""), 0u);
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"<Other>"}));
  EXPECT_EQ(Files(), std::vector<std::string>{});
  EXPECT_EQ(db->TableDelete(u"<Other>", u""), 0u);
  EXPECT_EQ(Names(*db), std::vector<std::string>{});
}

// The folder-level create refuses a persistent table on an in-memory folder with a capability
// error.
TEST_F(DatabaseTablesTest, AnInMemoryFolderRefusesPersistentTables) {
  TnxAbstractDatabase* memory = nullptr;
  ASSERT_EQ(session->DatabaseOpen(memory, u"Path", u"#mem", nullptr, omReadWrite, smShared, 10000), 0u);
  auto& mem = *static_cast<TnxServerDatabase*>(memory);
  TnxServerRootTable* table = nullptr;
  auto dict = TaggedDictionary(u"A", 1);
  EXPECT_EQ(mem.Folder()->sfTableCreate(u"P", u"", false, *dict, tsPersistent, table), nxeCapabilityNotSupported);
  EXPECT_NE(LastMessage().find("TableScope tsPersistent is not supported for in-memory database"), std::string::npos);
  // Through the database the scope becomes temporary.
  EXPECT_EQ(mem.TableBuild(false, u"P", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
  EXPECT_EQ(Names(mem), (std::vector<std::string>{"P"}));
  TnxDataDictionary read;
  EXPECT_EQ(mem.TableGetDictionary(u"Q", u"", &read), nxeTableDoesNotExist);
  // The root-table message carries a leading space, so the search includes it.
  EXPECT_NE(LastMessage().find(" Root table \"Q\" not found"), std::string::npos) << LastMessage();
  memory->Free();
}

TEST_F(DatabaseTablesTest, ChildPathsAsRows) {
  // The table gets a nested child table "Lines" with one int32 field, reached as "Orders:Lines".
  auto dict = TaggedDictionary(u"A", 1);
  TnxNestedTableDescriptor* lines = dict->TablesDescriptor().AddTable(u"Lines");
  lines->AddRecordDescriptor();
  lines->FieldsDescriptor().AddField(u"Item", u"", nxtInt32, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, u"Orders", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
  struct Row {
    const char* name;
    std::u16string path;
    uint32_t result;
    bool exists;
    const char* message;
  } rows[] = {
      {"root", u"Orders", 0, true, nullptr},
      {"child", u"Orders:Lines", 0, true, nullptr},
      {"child in other case", u"orders:LINES", 0, true, nullptr},
      {"missing child", u"Orders:Heads", 0, false, nullptr},
      {"missing root", u"Sales:Lines", 0, false, nullptr},
      {"up from the root", u"Orders:..", 0, false, nullptr},
  };
  for (const Row& row : rows) {
    // Starts at the opposite of the expected value, so each row proves the call wrote it.
    bool exists = !row.exists;
    EXPECT_EQ(db->TableExists(row.path, u"", exists, false), row.result) << row.name;
    EXPECT_EQ(exists, row.exists) << row.name;
  }
  TnxAbstractCursor* cursor = nullptr;
  // CursorOpen on a missing child fails with a child-table message, and on a missing root with a
  // root-table message.
  EXPECT_EQ(db->CursorOpen(cursor, u"Orders:Heads", u"", omReadOnly, smShared, 1000, u"", 0, false, 0, 500, nullptr),
            nxeTableDoesNotExist);
  EXPECT_NE(LastMessage().find("Child table \"Orders:Heads\" not found"), std::string::npos) << LastMessage();
  EXPECT_EQ(db->CursorOpen(cursor, u"Sales", u"", omReadOnly, smShared, 1000, u"", 0, false, 0, 500, nullptr),
            nxeTableDoesNotExist);
  EXPECT_NE(LastMessage().find(" Root table \"Sales\" not found"), std::string::npos) << LastMessage();
  // Neither failed open hands out a cursor.
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(DatabaseTablesTest, TablesNeedingPackAndTheDictionaryWalk) {
  ASSERT_EQ(Build(u"A", u"A", 1), 0u);
  ASSERT_EQ(Build(u"B", u"B", 1), 0u);
  ASSERT_EQ(Build(u"##C", u"C", 1), 0u);
  std::vector<std::string> seen;
  // The walk visits "##C" before "A". The callback returns irStop on its second call, so "B" is
  // never reached and the walk returns irStop.
  const TnxIteratorResult last = db->sdIterateDictionaries(
      [&seen](TnxDataDictionary* aDict, std::u16string_view aName, void*) {
        seen.push_back(platform::Utf16ToUtf8(aName) + "/" +
                       platform::Utf16ToUtf8(aDict->FieldsDescriptor().FieldDescriptor(0)->Name()));
        return seen.size() == 2 ? irStop : irContinue;
      },
      false, false, nullptr);
  EXPECT_EQ(last, irStop);
  EXPECT_EQ(seen, (std::vector<std::string>{"##C/C", "A/A"}));
  std::vector<std::u16string> needing;
  // Freshly built tables need no pack, so the list stays empty.
  db->GetTablesNeedingPack(needing);
  EXPECT_TRUE(needing.empty());
}

// ---- statements ----

class StatementTest : public TableOpsFixture {
protected:
  // Closes everything, links the SQL engine and reopens, so the fixture's database is opened with
  // the engine in place. The destructor closes before unlinking it.
  StatementTest() {
    CloseAll();
    engine->SetSqlEngine(sql.get());
    OpenAll();
  }
  ~StatementTest() override {
    CloseAll();
    engine->SetSqlEngine(nullptr);
  }
  // The test engine's Script chooses the phase at which it fails, and whether it returns its code
  // or raises.
  ComponentPtr<TestSqlEngine> sql{new TestSqlEngine(nullptr)};
};

TEST_F(DatabaseTablesTest, WithoutAnSqlEngineStatementsAreRefused) {
  // Starts as a non-null pointer value so the check below proves the call clears it.
  TnxAbstractStatement* statement = reinterpret_cast<TnxAbstractStatement*>(1);
  EXPECT_EQ(db->StatementAlloc(statement, 1000), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "An SQL Engine is required");
  EXPECT_EQ(statement, nullptr);
  TnxAbstractCursor* cursor = nullptr;
  TnxStatementExecDirectPhase phase = sedFree;
  EXPECT_EQ(db->StatementExecDirect(1000, stQuery, u"select 1", nullptr, {}, nullptr, cursor, omReadOnly, nullptr,
                                    nullptr, phase),
            nxeCapabilityNotSupported);
  // With no engine, ExecDirect stops at the allocation phase.
  EXPECT_EQ(phase, sedAlloc);
}

// Each row fails at one phase, by returning the script's code 10025 or by raising, and expects
// that code and the phase it stopped at. sedFree means every phase ran. Without a get-params
// stream that phase is skipped, so its raise never happens and the call succeeds.
TEST_F(StatementTest, ExecDirectFailingAtEachPhaseAnswersItsCodeAndFreesEverything) {
  MemoryEngine memory(nullptr);
  struct Row {
    const char* name;
    TnxStatementExecDirectPhase failAt;
    bool raise;
    bool getParams;
    uint32_t result;
    TnxStatementExecDirectPhase phase;
  } rows[] = {
      {"alloc code", sedAlloc, false, true, 10025, sedAlloc},
      {"alloc raises", sedAlloc, true, true, 10025, sedAlloc},
      {"prepare code", sedPrepare, false, true, 10025, sedPrepare},
      {"prepare raises", sedPrepare, true, true, 10025, sedPrepare},
      {"set params raises", sedSetParams, true, true, 10025, sedSetParams},
      {"exec code", sedExec, false, true, 10025, sedExec},
      {"exec raises", sedExec, true, true, 10025, sedExec},
      {"get params raises", sedGetParams, true, true, 10025, sedGetParams},
      {"no get params stream", sedGetParams, true, false, 0, sedFree},
      {"nothing fails", sedFree, false, true, 0, sedFree},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t executing = -1;
    // The cursor factory hands out a memory cursor over table "R", and the hook records the
    // executing count while Exec runs.
    sql->Script = SqlScript{row.failAt, row.raise, 10025,
                            [&memory](TnxAbstractDatabase* aDb) -> TnxAbstractCursor* {
                              return nxCreateServerObject<MemoryCursor>(aDb, 1000, memory, u"R", nullptr).release();
                            },
                            [&] { executing = engine->ExecutingStatements(); }};
    const int32_t executed = engine->ExecutedStatements();
    TnxAbstractCursor* cursor = nullptr;
    TnxStatementExecDirectPhase phase = sedAlloc;
    TnxBytesStream getStream;
    EXPECT_EQ(db->StatementExecDirect(1000, stQuery, u"q", nullptr, {}, nullptr, cursor, omReadOnly, nullptr,
                                      row.getParams ? &getStream : nullptr, phase),
              row.result);
    EXPECT_EQ(phase, row.phase);
    // Whatever the outcome, nothing is left executing, no statement remains on the database and no
    // cursor is left unfreed.
    EXPECT_EQ(engine->ExecutingStatements(), 0);
    if (row.phase >= sedExec) {
      EXPECT_EQ(executing, 1);
    }
    // A statement counts as executed once Exec came back.
    const bool returned = row.phase > sedExec || (row.phase == sedExec && !row.raise);
    EXPECT_EQ(engine->ExecutedStatements(), executed + (returned ? 1 : 0));
    EXPECT_TRUE(db->Statements().empty());
    // A cursor is handed out only on success.
    EXPECT_EQ(cursor != nullptr, row.result == 0);
    if (cursor) cursor->Free();
    EXPECT_TRUE(db->Cursors().empty());
  }
}

// Allocation gives the engine's statement bound to this database. With allocation made to fail,
// the script's code comes back, the pointer is null and nothing stays tracked.
TEST_F(StatementTest, AllocHandsOutTheEnginesStatementAndStopPreparesShutdown) {
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(db->StatementAlloc(statement, 1000), 0u);
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(statement->Database(), db);
  statement->Free();
  sql->Script.FailAt = sedAlloc;
  EXPECT_EQ(db->StatementAlloc(statement, 1000), 10025u);
  EXPECT_EQ(statement, nullptr);
  EXPECT_TRUE(db->Statements().empty());
  const int shutdowns = sql->Shutdowns;
  // Closing everything shuts the SQL engine down once; reopening leaves the fixture in the state
  // its destructor expects.
  CloseAll();
  EXPECT_EQ(sql->Shutdowns, shutdowns + 1);
  OpenAll();
}

// ---- cursor sources ----

class TestCursorSource final : public TnxInterfacedObject, public InxDatabaseCursorSource {
public:
  // Serves exactly one table name. Every CursorOpen call is logged under the source's name before
  // the name is checked, so the log shows the order in which the database asks its sources.
  TestCursorSource(MemoryEngine& aMemory, std::u16string aServes, std::vector<std::string>& aLog, std::string aName)
      : csMemory(aMemory), csServes(std::move(aServes)), csLog(aLog), csName(std::move(aName)) {}
  // These forward to the interfaced-object base so both bases share one reference count.
  platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxInterfacedObject::QueryInterface(iid, obj);
  }
  int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
  TnxAbstractCursor* CursorOpen(std::u16string_view aTableName) override {
    csLog.push_back(csName);
    // A null answer tells the database that this source does not serve the table.
    if (aTableName != csServes) return nullptr;
    return nxCreateServerObject<MemoryCursor>(Database, 1000, csMemory, std::u16string(aTableName), nullptr)
        .release();
  }
  // Set by the test before registration; the cursor is created against it.
  TnxAbstractDatabase* Database = nullptr;

private:
  MemoryEngine& csMemory;
  std::u16string csServes;
  // Held by reference, so the log must outlive the source.
  std::vector<std::string>& csLog;
  std::string csName;
};

// Sources are asked in registration order and the first non-null cursor wins. When no source
// serves the name, every one is asked and the open fails with nxeTableDoesNotExist.
TEST_F(DatabaseTablesTest, CursorSourcesAreAskedInOrderAndUnregisterTwice) {
  MemoryEngine memory(nullptr);
  std::vector<std::string> log;
  platform::TInterfacePtr<TestCursorSource> a = platform::TInterfacePtr<TestCursorSource>(
      nxCreate<TestCursorSource>(memory, u"Both", log, "A"));
  platform::TInterfacePtr<TestCursorSource> b = platform::TInterfacePtr<TestCursorSource>(
      nxCreate<TestCursorSource>(memory, u"Both", log, "B"));
  a->Database = db;
  b->Database = db;
  InxDatabaseCursorSourceControl* controlA = nullptr;
  InxDatabaseCursorSourceControl* controlB = nullptr;
  ASSERT_EQ(db->RegisterCursorSource(a.Get(), controlA), 0u);
  ASSERT_EQ(db->RegisterCursorSource(b.Get(), controlB), 0u);
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->CursorOpen(cursor, u"Both", u"", omReadOnly, smShared, 1000, u"", 0, false, 0, 500, nullptr), 0u);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"A"});
  cursor->Free();
  log.clear();
  EXPECT_EQ(db->CursorOpen(cursor, u"Nobody", u"", omReadOnly, smShared, 1000, u"", 0, false, 0, 500, nullptr),
            nxeTableDoesNotExist);
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cursor, nullptr);

  EXPECT_EQ(controlA->Unregister(), 0u);
  // A second Unregister also returns success.
  EXPECT_EQ(controlA->Unregister(), 0u);
  log.clear();
  EXPECT_EQ(db->CursorOpen(cursor, u"Both", u"", omReadOnly, smShared, 1000, u"", 0, false, 0, 500, nullptr), 0u);
  EXPECT_EQ(log, std::vector<std::string>{"B"});
  cursor->Free();
  controlA->Release();
  // After its control is released, only the test's own pointer holds A.
  EXPECT_EQ(a->RefCount(), 1);

  // The database goes first: B is detached and lets go of its source.
  db->Free();
  db = nullptr;
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(controlB->Unregister(), 0u);
  controlB->Release();
}

}  // namespace
}  // namespace revurov::testing
