// The database's and the session's one-call queries, stored procedures and
// procedure catalogues over scripted statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/database.h"
#include "client/session.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/string_list.h"
#include "statement_dataset_fixture.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::kUpdate;
using testing::TTestCommandHandler;
using platform::TnxVariant;

// Key under which the scripted handler answers the query "EXEC total :id, :total": its named
// parameters reach the handler as question marks followed by a line end, so the output scripted
// for this key is what the ExecQuery test reads back.
const std::u16string kTotal = u"EXEC total ?, ?\r\n";

// Adds a database named Db on alias Data to the fixture's session, with procedure and function
// catalogues scripted on the handler.
class DatabaseStatementsTest : public testing::StatementDataSetFixture {
protected:
  DatabaseStatementsTest() {
    handler->Configure([](TTestCommandHandler& h) {
      // The first list scripts the stored procedures and the second the functions; each parameter
      // gives a name, a type, a direction and a size, so Audit's "who" later reads back as a wide
      // string of size 20.
      testing::AddProcedureCatalogues(
          h, {{u"Total", {{"id", "INTEGER", "IN", 0}, {"amount", "INTEGER", "OUT", 0}}},
              {u"Audit", {{"who", "NATIONAL CHARACTER", "IN", 20}}}},
          {{u"Twice", {{"x", "INTEGER", "IN", 0}, {"result", "INTEGER", "RESULT", 0}}}});
      // The four bytes Total hands back for "amount" read back as the integer 99 in the
      // ExecStoredProc test.
      h.Statements[u"Total"].outputs[u"amount"] = {99, 0, 0, 0};
      h.Statements[kTotal].outputs[u"total"] = {42, 0, 0, 0};
    });
    database->SetName(u"Db");
    database->SetSession(session.get());
    database->SetAliasName(u"Data");
  }
  // Copies the list into a vector so a whole catalogue is checked with one comparison.
  static std::vector<std::u16string> Lines(const platform::TStringList& aList) {
    std::vector<std::u16string> lines;
    for (int i = 0; i < aList.Count(); ++i) lines.push_back(aList[i]);
    return lines;
  }
  ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
};

TEST_F(DatabaseStatementsTest, OpenQueryAndOpenStoredProcHandBackOpenDatasets) {
  database->SetActive(true);
  auto query = database->OpenQuery(u"SELECT * FROM Orders", {}, 0, true);
  EXPECT_TRUE(query->Active());
  EXPECT_TRUE(query->RequestLive());
  EXPECT_EQ(query->GetDatabase(), database.get());
  EXPECT_EQ(query->FieldByName(u"ID")->AsInteger(), 10);
  EXPECT_EQ(database->QueryCount(), 1);
  // Scripts rows from Orders for Total, so the procedure can be opened as a dataset rather than
  // only run.
  handler->Configure([](TTestCommandHandler& h) { h.Statements[u"Total"].resultTable = u"Orders"; });
  auto proc = database->OpenStoredProc(u"Total");
  EXPECT_TRUE(proc->Active());
  EXPECT_EQ(database->QueryCount(), 2);
  // A failed open hands back nothing and leaves no dataset behind.
  EXPECT_THROW(database->OpenQuery(u"SELECT nothing"), EDatabaseError);
  EXPECT_EQ(database->QueryCount(), 2);
}

TEST_F(DatabaseStatementsTest, ExecQueryReturnsTheOutputValuesAndRefusesExtraValues) {
  database->SetActive(true);
  // As ExecQuery runs it, with an output parameter set by hand.
  auto run = [&](const TVarRecArray& aValues) {
    ComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
    query->SetDatabase(database.get());
    query->SetSQL(u"EXEC total :id, :total");
    // The output parameter is typed by hand so that nxOutputParamValues returns it after ExecSQL.
    query->ParamByName(u"total").SetParamType(ptOutput);
    query->ParamByName(u"total").SetDataType(ftInteger);
    // The values fill the input parameters in order: {7} fills id, while {7, 8} gives one value
    // more than there are inputs and raises.
    nxParamsFromValues(query->Params(), aValues);
    query->ExecSQL();
    return nxOutputParamValues(query->Params());
  };
  const TnxDynVariantArray values = run({7});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].AsInt64(), 42);
  EXPECT_THROW(run({7, 8}), EDatabaseError);
  // The database's own form: a query without output parameters answers none.
  EXPECT_TRUE(database->ExecQuery(kUpdate.substr(0, kUpdate.size() - 2)).empty());
}

TEST_F(DatabaseStatementsTest, ExecQueryTakesItsTextFromAFileOrAStream) {
  database->SetActive(true);
  testing::TempDir dir;
  dir.Write("update.sql", "UPDATE Orders SET Name = 'x'\n");
  const std::string path = dir.Path("update.sql");
  // Commands logged after this mark are counted below: one direct execution for the file and one
  // for the stream.
  const size_t mark = Mark();
  EXPECT_TRUE(database->ExecQueryFromFile(path).empty());
  TnxMemoryStream stream(-1);
  // The text starts with a UTF-8 byte order mark; the last statement run still equals kUpdate.
  const std::string text = "\xEF\xBB\xBFUPDATE Orders SET Name = 'x'";
  stream.Write(text.data(), static_cast<int64_t>(text.size()));
  // Rewinds so the read starts at the byte order mark instead of at the end of the written text.
  stream.SetPosition(0);
  EXPECT_TRUE(database->ExecQueryFromStream(stream).empty());
  EXPECT_EQ(Count(Since(mark), testing::kExecDirect), 2u);
  EXPECT_EQ(handler->LastStatementRun().first, kUpdate);
}

// ExecStoredProc reads Total's catalogue (id in, amount out), so the single value 5 fills id and
// both parameters are sent, id as the bytes {5, 0, 0, 0}.
TEST_F(DatabaseStatementsTest, ExecStoredProcFetchesItsParametersAndReturnsTheOutputs) {
  database->SetActive(true);
  const TnxDynVariantArray values = database->ExecStoredProc(u"Total", {5});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].AsInt64(), 99);
  const auto run = handler->LastStatementRun();
  ASSERT_EQ(run.second.size(), 2u);
  EXPECT_EQ(run.second[0].second, (std::vector<uint8_t>{5, 0, 0, 0}));
  // Two values are more than Total's one input parameter, so the call raises.
  EXPECT_THROW(database->ExecStoredProc(u"Total", {5, 6}), EDatabaseError);
}

TEST_F(DatabaseStatementsTest, CataloguesListNamesAndArgumentsOfDatabaseAndSession) {
  platform::TStringList list;
  list.Add(u"stale");
  // "stale" is still in the list when this raises, and the lists below hold only the catalogue's
  // names, so a successful call replaces the contents.
  EXPECT_THROW(database->GetStoredProcNames(&list), EDatabaseError);  // not started
  database->SetActive(true);
  database->GetStoredProcNames(&list);
  // The procedures come back as Audit, Total, although they were scripted as Total, Audit.
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"Audit", u"Total"}));
  database->GetStoredFuncNames(&list);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"Twice"}));
  // A null list raises even on a started database.
  EXPECT_THROW(database->GetStoredProcNames(nullptr), EDatabaseError);

  TnxStoredProcParamList params;
  database->GetStoredProcParams(u"Audit", params);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].piParamName, u"who");
  EXPECT_EQ(params[0].piDataType, nxtWideString);
  EXPECT_EQ(params[0].piParamType, nxptInput);
  EXPECT_EQ(params[0].piSize, 20);
  database->GetStoredProcParams(u"Twice", params);
  // Twice is scripted only as a function, so asking for it as a procedure leaves the reused list
  // empty.
  EXPECT_TRUE(params.empty());
  database->GetStoredFuncParams(u"Twice", params);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].piParamType, nxptResult);

  // The session's forms go through the alias's implicit database and leave it closed.
  session->SetActive(true);
  session->GetStoredProcNames(u"Data", &list);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"Audit", u"Total"}));
  session->GetStoredFuncNames(u"Data", &list);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"Twice"}));
  session->GetStoredProcParams(u"Data", u"Total", params);
  EXPECT_EQ(params.size(), 2u);
  session->GetStoredFuncParams(u"Data", u"Twice", params);
  EXPECT_EQ(params.size(), 2u);
  EXPECT_FALSE(session->FindDatabase(u"Data")->Active());
  struct Case {
    const char* what;
    std::u16string alias, name;
    uint32_t code;
  };
  const Case cases[] = {
      {"empty alias", u"", u"Total", nxeUnknownDatabase},
      {"empty name", u"Data", u"", nxeObjectNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives the list one entry before each failing call, so the check below shows that a failure
    // empties it.
    params.resize(1);
    try {
      session->GetStoredProcParams(c.alias, c.name, params);
      ADD_FAILURE() << "nothing raised";
    } catch (const EnxDatabaseError& e) {
      // An exception of another type escapes the loop and fails the test.
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
    EXPECT_TRUE(params.empty());
  }
}

}  // namespace
}  // namespace revurov
