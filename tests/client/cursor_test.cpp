// The cursor component and the dataset's wiring to session, database and
// alias, over the remote engine to a real in-process server on 127.0.0.1.
#include "client/cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "engine/abstract_cursor.h"
#include "support/dataset_server.h"
#include "support/exception_message.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTableDataSet;
using testing::U8;

// Tests run against the fixture's session and engine and build datasets through its Orders helper.
// FirstID reads the ID field of the current record, which the tests expect to be 10 right after an
// open.
class CursorTest : public testing::DatasetServerFixture {
protected:
  int32_t FirstID(TTableDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->AsInteger(); }
  // An explicit database of aSession on "Data".
  static ComponentPtr<TnxDatabase> DataDatabase(TnxBaseSession* aSession) {
    // With no owner the database lives only as long as the ComponentPtr, so resetting that pointer
    // destroys it while datasets still refer to it.
    ComponentPtr<TnxDatabase> database(new TnxDatabase(nullptr));
    database->SetSession(aSession);
    database->SetAliasName(u"Data");
    return database;
  }
};

// The aliases differ only in letter case, so both datasets resolve to one implicit database, which
// the session finds under a third spelling.
TEST_F(CursorTest, DatasetsOfOneAliasShareItsImplicitDatabase) {
  auto a = Orders(u"Data", u"A");
  auto b = Orders(u"data", u"B");
  a->Open();
  b->Open();
  TnxDatabase* database = a->GetDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(b->GetDatabase(), database);
  EXPECT_TRUE(database->Implicit());
  EXPECT_EQ(session->FindDatabase(u"DATA"), database);
  ASSERT_EQ(database->DataSetCount(), 2);
  // The list keeps attach order: a was opened first and sits at index 0.
  EXPECT_EQ(database->DataSets(0), a.get());
  EXPECT_EQ(database->DataSets(1), b.get());
  EXPECT_EQ(FirstID(*a), 10);
  EXPECT_EQ(FirstID(*b), 10);
  // A dataset leaves the list when it lets go of the database, not when it
  // closes.
  a->Close();
  EXPECT_EQ(database->DataSetCount(), 2);
  EXPECT_TRUE(database->Active());
  // Changing the alias is what detaches a from the database, so the count drops from 2 to 1.
  // Destroying b then takes it to 0.
  a->SetAliasName(u"Other");
  EXPECT_EQ(database->DataSetCount(), 1);
  b.reset();
  EXPECT_EQ(database->DataSetCount(), 0);
}

TEST_F(CursorTest, DatasetWithoutADatabaseCannotOpen) {
  // This precondition matters because a new dataset picks up a default session, as the
  // default-session test shows. That test resets the default at its end.
  ASSERT_EQ(TnxBaseSession::DefaultSession(), nullptr);
  ComponentPtr<TTableDataSet> ds(new TTableDataSet(nullptr));
  ds->SetName(u"Lonely");
  ds->TableName = u"Orders";
  EXPECT_EQ(U8(testing::MessageOf<EnxDatabaseError>([&] { ds->Open(); })),
            "RevurOV: Lonely: DataSet cannot open its database [no error code]");
  EXPECT_FALSE(ds->Active());
  EXPECT_FALSE(ds->Cursor()->Active());
  // The open fails before the dataset counts an open, and it leaves both the dataset and its
  // cursor inactive.
  EXPECT_EQ(ds->opens, 0);
  // A session alone is not enough either: it has no default database.
  ds->SetSession(session.get());
  EXPECT_THROW(ds->Open(), EnxDatabaseError);
  // The failing open did not log the session in either.
  EXPECT_FALSE(session->Active());
}

TEST_F(CursorTest, ClosingOrDestroyingTheDatabaseClosesItsDatasets) {
  ComponentPtr<TnxDatabase> database = DataDatabase(session.get());
  auto ds = Orders(u"");
  ds->SetDatabase(database.get());
  ds->Open();
  EXPECT_TRUE(database->Active());
  EXPECT_TRUE(ds->ActiveRuntime());
  // Closing the database closes its datasets and drops their engine cursors, while the dataset
  // stays attached so it can open again.
  database->Close();
  EXPECT_FALSE(ds->Active());
  EXPECT_FALSE(ds->Cursor()->Active());
  EXPECT_EQ(ds->AbstractCursor(), nullptr);
  // The state change that closed it is what the stored value follows.
  EXPECT_FALSE(ds->ActiveRuntime());
  // Opening the dataset opens its database again.
  ds->Open();
  EXPECT_TRUE(database->Active());
  EXPECT_EQ(FirstID(*ds), 10);
  // Destroying the database clears the reference on both the dataset and its cursor, so the later
  // Open has no database to open and throws.
  database.reset();
  EXPECT_FALSE(ds->Active());
  EXPECT_EQ(ds->GetDatabase(), nullptr);
  EXPECT_EQ(ds->Cursor()->Database(), nullptr);
  EXPECT_THROW(ds->Open(), EnxDatabaseError);
}

TEST_F(CursorTest, ClosingTheDatasetLeavesItsDatabaseOpen) {
  auto ds = Orders();
  ds->Open();
  ds->Close();
  EXPECT_FALSE(ds->Cursor()->Active());
  EXPECT_TRUE(ds->GetDatabase()->Active());
}

TEST_F(CursorTest, ANewDatasetTakesTheDefaultSessionAndItsDefaultDatabase) {
  ComponentPtr<TnxDatabase> database = DataDatabase(session.get());
  // Both defaults must be set before the dataset is built, since the new dataset takes them during
  // construction.
  session->SetDefault(true);
  database->SetDefault(true);
  ComponentPtr<TTableDataSet> ds(new TTableDataSet(nullptr));
  ds->TableName = u"Orders";
  EXPECT_EQ(ds->GetSession(), session.get());
  EXPECT_EQ(ds->GetDatabase(), database.get());
  ds->Open();
  EXPECT_EQ(FirstID(*ds), 10);
  ds->Close();
  // With an alias of its own it takes no default database.
  ComponentPtr<TTableDataSet> aliased(new TTableDataSet(nullptr));
  aliased->SetAliasName(u"Other");
  EXPECT_EQ(aliased->GetSession(), session.get());
  TnxDatabase* attached = aliased->GetDatabase();
  EXPECT_EQ(attached, session->FindDatabase(u"Other"));
  ds.reset();
  aliased.reset();
  // Clears the default so other tests start with no default session.
  session->SetDefault(false);
}

TEST_F(CursorTest, StoredWiringProperties) {
  ComponentPtr<TnxDatabase> explicitDb = DataDatabase(session.get());
  struct Case {
    const char* what;
    std::function<void(TTableDataSet&)> wire;
    bool alias, database, session;
  };
  // Each case wires a fresh dataset and lists which of alias, database and session would be
  // stored. An implicit database got through an alias is not stored, and an explicit database
  // means the session is not stored.
  const Case cases[] = {
      {"nothing", [](TTableDataSet&) {}, false, false, false},
      {"a session", [&](TTableDataSet& d) { d.SetSession(session.get()); }, false, false, true},
      {"an alias", [&](TTableDataSet& d) {
         d.SetSession(session.get());
         d.SetAliasName(u"Data");
         // Resolves the alias to its implicit database, showing that even once attached it does
         // not count as a stored database.
         d.GetDatabase();
       },
       true, false, true},
      {"an explicit database", [&](TTableDataSet& d) { d.SetDatabase(explicitDb.get()); }, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComponentPtr<TTableDataSet> ds(new TTableDataSet(nullptr));
    c.wire(*ds);
    EXPECT_EQ(ds->AliasNameStored(), c.alias);
    EXPECT_EQ(ds->DatabaseStored(), c.database);
    EXPECT_EQ(ds->SessionStored(), c.session);
  }
}

TEST_F(CursorTest, AliasIsTrimmedAndDetachesAnExplicitDatabase) {
  ComponentPtr<TnxDatabase> explicitDb = DataDatabase(session.get());
  auto ds = Orders(u"");
  ds->SetDatabase(explicitDb.get());
  EXPECT_EQ(explicitDb->DataSetCount(), 1);
  // Leading and trailing blanks and tabs are trimmed. Setting an alias also detaches the explicit
  // database, so its count drops to 0.
  ds->SetAliasName(u"  Other \t");
  EXPECT_EQ(ds->AliasName(), u"Other");
  EXPECT_EQ(explicitDb->DataSetCount(), 0);
  ds->Open();
  EXPECT_TRUE(ds->GetDatabase()->Implicit());
  EXPECT_EQ(ds->GetDatabase()->AliasName(), u"Other");
  // Letter case alone is the same alias, also while open; anything else is
  // refused.
  ds->SetAliasName(u"OTHER");
  EXPECT_EQ(ds->AliasName(), u"OTHER");
  for (const std::function<void()>& change : std::initializer_list<std::function<void()>>{
           [&] { ds->SetAliasName(u"Data"); }, [&] { ds->SetDatabase(explicitDb.get()); },
           [&] { ds->SetDatabase(nullptr); }}) {
    // Each of the three changes throws while the dataset is open and leaves it open.
    EXPECT_EQ(testing::MessageOf<EDatabaseError>(change).find(SDataSetOpen) != std::u16string::npos, true);
    EXPECT_TRUE(ds->Active());
  }
  // Setting an implicit database takes its alias.
  ds->Close();
  // Passes the session's registered database for Data if there is one, otherwise one from
  // GetImplicitDatabase, so the dataset takes its alias.
  ds->SetDatabase(session->FindDatabase(u"Data") ? session->FindDatabase(u"Data")
                                                 : session->GetImplicitDatabase(u"Data", true));
  EXPECT_EQ(ds->AliasName(), u"Data");
  ds->SetDatabase(explicitDb.get());
  // Setting an explicit database clears the alias to empty.
  EXPECT_EQ(ds->AliasName(), u"");
}

TEST_F(CursorTest, EffectiveTimeoutReachesTheEngineCursor) {
  auto ds = Orders();
  ds->Open();
  TnxDatabase* database = ds->GetDatabase();
  struct Case {
    int32_t dataset, database, session;
    uint32_t expected;
  };
  // -1 means unset and the first set value wins in the order dataset, database, session. When all
  // are unset the result is 10000. A dataset value of 0 is taken as is and not treated as unset.
  const Case cases[] = {
      {2500, 4000, 7000, 2500},
      {-1, 4000, 7000, 4000},
      {-1, -1, 7000, 7000},
      {-1, -1, -1, 10000},
      {0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    session->SetTimeout(c.session);
    database->SetTimeout(c.database);
    ds->SetTimeout(c.dataset);
    // ApplyTimeout pushes the effective value into the engine cursor, which the second check reads
    // back.
    ds->ApplyTimeout();
    EXPECT_EQ(ds->GetEffectiveTimeout(), c.expected);
    EXPECT_EQ(ds->AbstractCursor()->Timeout(), c.expected);
  }
}

TEST_F(CursorTest, DatabaseTimeoutReachesEachOfItsDatasets) {
  auto a = Orders(u"Data", u"A");
  auto b = Orders(u"Data", u"B");
  auto closed = Orders(u"Data", u"C");
  a->Open();
  b->Open();
  closed->GetDatabase();
  // Setting the database's timeout reaches the cursors of its open datasets, while the closed
  // dataset has no cursor to receive it.
  a->GetDatabase()->SetTimeout(3210);
  EXPECT_EQ(a->AbstractCursor()->Timeout(), 3210u);
  EXPECT_EQ(b->AbstractCursor()->Timeout(), 3210u);
  EXPECT_EQ(closed->AbstractCursor(), nullptr);
}

TEST_F(CursorTest, ClosingInactiveLocalDatabasesKeepsOnesWithAnOpenDataset) {
  auto ds = Orders(u"Data");
  ds->Open();
  TnxDatabase* other = session->OpenDatabase(u"Other");
  auto closedOnOther = Orders(u"Other", u"Closed");
  closedOnOther->GetDatabase();
  // Other has only a closed dataset and is closed, while Data is kept because ds is still open on
  // it. Once ds closes, the second call closes Data too.
  session->CloseInactiveLocalDatabases();
  EXPECT_TRUE(ds->GetDatabase()->Active());
  EXPECT_TRUE(ds->Active());
  EXPECT_FALSE(other->Active());
  ds->Close();
  session->CloseInactiveLocalDatabases();
  EXPECT_FALSE(ds->GetDatabase()->Active());
}

TEST_F(CursorTest, CursorIsNamedAfterItsDataset) {
  auto ds = Orders(u"Data", u"Orders");
  // The cursor's name is the dataset's name plus _Cursor, and it follows a rename.
  EXPECT_EQ(ds->Cursor()->Name(), u"Orders_Cursor");
  ds->SetName(u"Customers");
  EXPECT_EQ(ds->Cursor()->Name(), u"Customers_Cursor");
  EXPECT_EQ(ds->Cursor()->DataSet(), ds.get());
}

TEST_F(CursorTest, ActiveValuesFollowTheirModeAndTheLoadingBracket) {
  auto ds = Orders();
  // Design time's value waits for design time.
  ds->SetActiveDesigntime(true);
  EXPECT_FALSE(ds->Active());
  ds->SetActiveRuntime(true);
  EXPECT_TRUE(ds->Active());
  ds->Close();
  EXPECT_FALSE(ds->ActiveRuntime());
  EXPECT_TRUE(ds->ActiveDesigntime());

  ds->BeginLoading();
  ds->SetActiveRuntime(true);
  EXPECT_FALSE(ds->Active());
  ds->EndLoading();
  EXPECT_TRUE(ds->Active());
  ds->Close();

  ds->SetDesigning(true);
  ds->SetActiveDesigntime(false);
  ds->SetActiveDesigntime(true);
  EXPECT_TRUE(ds->Active());
  ds->Close();
  EXPECT_FALSE(ds->ActiveDesigntime());
  EXPECT_FALSE(ds->ActiveRuntime());
}

TEST_F(CursorTest, ASessionThatGoesAwayClosesTheDatasetAndIsForgotten) {
  auto ds = Orders();
  ds->Open();
  // Destroying the session closes the dataset and clears both its session and database references.
  session.reset();
  EXPECT_FALSE(ds->Active());
  EXPECT_EQ(ds->GetSession(), nullptr);
  EXPECT_EQ(ds->GetDatabase(), nullptr);
}

TEST_F(CursorTest, MovingToAnotherSessionTakesItsDefaultDatabase) {
  ComponentPtr<TnxSession> second(new TnxSession(nullptr));
  second->SetServerEngine(engine.get());
  ComponentPtr<TnxDatabase> secondDb = DataDatabase(second.get());
  secondDb->SetDefault(true);
  ComponentPtr<TnxDatabase> firstDb = DataDatabase(session.get());
  auto ds = Orders(u"");
  ds->SetDatabase(firstDb.get());
  // Moving to another session detaches the dataset from firstDb and attaches it to the new
  // session's default database.
  ds->SetSession(second.get());
  EXPECT_EQ(ds->GetDatabase(), secondDb.get());
  EXPECT_EQ(ds->GetSession(), second.get());
  EXPECT_EQ(firstDb->DataSetCount(), 0);
  ds.reset();
}

}  // namespace
}  // namespace revurov
