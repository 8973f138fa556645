// The table component over the remote engine and TCP to the in-process
// server behind the test command handler: opening by name, read-only
// fallbacks, the database's table list, OpenTable and transactions over
// open tables, and the operations on whole tables, checked against what
// the server's own tables hold afterwards.
#include "client/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/trans_context.h"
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
std::string Raised(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const platform::Exception& e) {
    return U8(e.Message());
  }
  return "(no exception)";
}

// The error code of what aCall raises; 0 when it returns.
uint32_t RaisedCode(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EnxDatabaseError& e) {
    return e.ErrorCode();
  }
  return 0;
}

class TableTest : public testing::DatasetServerFixture {
protected:
  TableTest() {
    database->SetName(u"Database1");
    database->SetSession(session.get());
    database->SetAliasName(u"Data");
  }

  TnxTablePtr Table(std::u16string aTableName, std::u16string aName = u"Table1") {
    TnxTablePtr table(new TnxTable(nullptr));
    table->SetName(std::move(aName));
    table->SetDatabase(database.get());
    table->SetTableName(std::move(aTableName));
    return table;
  }

  static std::vector<int32_t> Ids(TDataSet& aDs) {
    std::vector<int32_t> ids;
    aDs.First();
    for (int guard = 0; !aDs.Eof() && guard < 100; ++guard, aDs.Next())
      ids.push_back(aDs.FieldByName(u"ID")->AsInteger());
    return ids;
  }

  std::vector<std::u16string> TableNames() {
    platform::TStringList list;
    database->GetTableNames(&list);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
    return names;
  }

  ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
};

// ---- opening ----

TEST_F(TableTest, OpensTheNamedTableAndMayModifyIt) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_TRUE(table->CanModify());
  EXPECT_EQ(table->PSGetTableName(), u"Orders");
  table->Close();
  EXPECT_FALSE(table->CanModify());
}

TEST_F(TableTest, AReadOnlyDatabaseOpensTheTableReadOnly) {
  database->SetReadOnly(true);
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_FALSE(table->CanModify());
}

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
    for (TnxMsgID id : {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached, nxnmDatabaseCursorOpenReduced})
      handler->Script(id, testing::Fixed(refusal));
    TnxTablePtr table = Table(u"Orders");
    size_t mark = Mark();
    EXPECT_EQ(RaisedCode([&] { table->Open(); }), refusal);
    // Once read-write, once read-only; the second refusal is raised.
    EXPECT_EQ(Opens(Since(mark)), 2u);
    EXPECT_TRUE(table->ReadOnly());
    for (TnxMsgID id : {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached, nxnmDatabaseCursorOpenReduced})
      handler->Unscript(id);
    mark = Mark();
    table->Open();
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
  EXPECT_EQ(RaisedCode([&] { table->Open(); }), nxeTableDoesNotExist);
  EXPECT_FALSE(table->Active());
}

TEST_F(TableTest, PropertiesThatNeedAClosedTable) {
  TnxTablePtr table = Table(u"Orders");
  table->Open();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another table name", [&] { table->SetTableName(u"Other"); }},
      {"a password", [&] { table->SetPassword(u"pw"); }},
      {"read-only", [&] { table->SetReadOnly(true); }},
      {"exclusive", [&] { table->SetExclusive(true); }},
      {"write-only", [&] { table->SetWriteOnly(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Raised(c.change), "(no exception)");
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
  table->PSSetCommandText(u"");
  EXPECT_EQ(table->TableName(), u"Orders");
  table->PSSetCommandText(u"Other");
  EXPECT_EQ(table->TableName(), u"Other");
}

// ---- the database's tables ----

TEST_F(TableTest, TheDatabaseListsItsTablesAmongItsDatasets) {
  auto plain = Orders(u"");
  plain->SetDatabase(database.get());
  TnxTablePtr first = Table(u"Orders", u"First");
  TnxTablePtr second = Table(u"Orders", u"Second");
  EXPECT_EQ(database->DataSetCount(), 3);
  ASSERT_EQ(database->TableCount(), 2);
  EXPECT_EQ(database->Tables(0), first.get());
  EXPECT_EQ(database->Tables(1), second.get());
  first.reset();
  ASSERT_EQ(database->TableCount(), 1);
  EXPECT_EQ(database->Tables(0), second.get());
  EXPECT_THROW(database->Tables(1), std::out_of_range);
}

TEST_F(TableTest, OpenTableHandsBackAnOpenTableOnTheIndexAsked) {
  database->Open();
  TnxDatabase& db = *database;
  {
    TnxTablePtr table = db.OpenTable(u"Orders", u"", 0);
    ASSERT_TRUE(table->Active());
    EXPECT_EQ(table->GetDatabase(), database.get());
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(db.TableCount(), 1);
  }
  EXPECT_EQ(db.TableCount(), 0);
  // A failed open leaves no table behind.
  EXPECT_EQ(RaisedCode([&] { db.OpenTable(u"Nowhere"); }), nxeTableDoesNotExist);
  EXPECT_EQ(db.DataSetCount(), 0);
  EXPECT_EQ(RaisedCode([&] { db.OpenTable(u"Orders", u"NoSuchIndex"); }), nxeIndexDoesNotExist);
  EXPECT_EQ(db.DataSetCount(), 0);
}

// ---- transactions over open tables ----

class TableTransactionTest : public TableTest {
protected:
  TableTransactionTest() {
    context->SetName(u"Context1");
    context->SetSession(session.get());
    database->SetTransContext(context.get());
  }
  ComponentPtr<TnxTransContext> context{new TnxTransContext(nullptr)};
};

TEST_F(TableTransactionTest, StartTransactionWithNeedsEveryTableOpenAndSendsNothingOtherwise) {
  struct Case {
    const char* component;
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
    TnxTable* tables[] = {first.get(), second.get()};
    const size_t mark = Mark();
    EXPECT_EQ(Raised([&] { c.start(tables); }), c.refusal);
    EXPECT_TRUE(Since(mark).empty());
    EXPECT_FALSE(c.inTransaction());
    second->Open();
    c.start(tables);
    EXPECT_TRUE(c.inTransaction());
    c.rollback();
    EXPECT_FALSE(c.inTransaction());
    second->Close();
  }
}

TEST_F(TableTransactionTest, StartTransactionWithOnAStoppedComponentRaisesItsMustBeStarted) {
  TnxTablePtr table = Table(u"Orders");
  TnxTable* tables[] = {table.get()};
  EXPECT_EQ(Raised([&] { database->StartTransactionWith(tables); }),
            "RevurOV: Database1: This component must be started when performing this operation. [no error code]");
  EXPECT_EQ(Raised([&] { context->StartTransactionWith(tables); }),
            "RevurOV: Context1: This component must be started when performing this operation. [no error code]");
}

}  // namespace
}  // namespace revurov
