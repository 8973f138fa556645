// Queries and stored procedures over the remote engine and TCP on
// 127.0.0.1 to the test command handler's scripted statements.
#include "client/statement_dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/database_error.h"
#include "client/dataset_base/fields.h"
#include "client/session.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "statement_dataset_fixture.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::Fixed;
using testing::TTestCommandHandler;

using StatementDataSetTest = testing::StatementDataSetFixture;
using testing::kAlloc;
using testing::kClose;
using testing::kExec;
using testing::kExecDirect;
using testing::kGetParams;
using testing::kPrepare;
using testing::kSelect;
using testing::kUpdate;

// An unprepared query sends one exec-direct message per Open, so two runs give a count of 2 and no
// alloc. Nothing is left prepared. RowsAffected stays -1 for a statement that returns rows, while
// RecordsRead and Log come from the select script.
TEST_F(StatementDataSetTest, AnUnpreparedQueryRunsDirectlyEachTimeAndKeepsNoStatement) {
  auto query = Query();
  const size_t mark = Mark();
  for (int run = 0; run < 2; ++run) {
    query->Open();
    EXPECT_EQ(Ids(*query), (std::vector<int32_t>{10, 20, 30}));
    query->Close();
  }
  const auto sent = Since(mark);
  EXPECT_EQ(Count(sent, kExecDirect), 2u);
  EXPECT_EQ(Count(sent, kAlloc), 0u);
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->RowsAffected(), -1);
  EXPECT_EQ(query->RecordsRead(), 3);
  // A line of length 0 is skipped.
  EXPECT_EQ(Lines(query->Log()), (std::vector<std::u16string>{u"plan: scan Orders", u"rows: 3"}));
}

// Prepare sends one alloc and one prepare, and each of the two Opens then sends exec, never
// exec-direct. The close count of 1 over two dataset Closes shows that closing the dataset keeps
// the server statement alive.
TEST_F(StatementDataSetTest, APreparedQueryAllocatesOnceAndExecutesItsStatement) {
  auto query = Query();
  const size_t mark = Mark();
  query->Prepare();
  EXPECT_TRUE(query->Prepared());
  query->Open();
  query->Close();
  query->Open();
  EXPECT_EQ(Ids(*query), (std::vector<int32_t>{10, 20, 30}));
  query->Close();
  EXPECT_TRUE(query->Prepared());
  // Unpreparing is what frees the server statement. After it, the handler reports no open
  // statements.
  query->SetPrepared(false);
  EXPECT_FALSE(query->Prepared());
  const auto sent = Since(mark);
  EXPECT_EQ(Count(sent, kAlloc), 1u);
  EXPECT_EQ(Count(sent, kPrepare), 1u);
  EXPECT_EQ(Count(sent, kExec), 2u);
  EXPECT_EQ(Count(sent, kExecDirect), 0u);
  EXPECT_EQ(Count(sent, kClose), 1u);
  EXPECT_TRUE(handler->OpenStatements().empty());
}

// Runs the update unprepared and then prepared. SCOPED_TRACE labels a failure with the path.
// ExecSQL leaves the dataset closed either way, with RowsAffected and RecordsRead both 3 from the
// update script.
TEST_F(StatementDataSetTest, ExecSqlSetsRowsAffectedAndLeavesTheDatasetClosed) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto query = Query(kUpdate);
    if (prepared) query->Prepare();
    query->ExecSQL();
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->RowsAffected(), 3);
    EXPECT_EQ(query->RecordsRead(), 3);
  }
  // A query that returns rows, run for no result, keeps none and counts no rows.
  auto query = Query();
  // No cursor is kept for the SELECT, and RowsAffected stays at -1 because no row count applies.
  query->ExecSQL();
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->AbstractCursor(), nullptr);
  EXPECT_EQ(query->RowsAffected(), -1);
}

TEST_F(StatementDataSetTest, ChangingTheTextReparsesAndUnpreparesUnlessItIsTheSame) {
  // The script is keyed by the parsed text: :id becomes ? and CR LF is added, which is the text
  // the prepare sends.
  handler->Configure([](TTestCommandHandler& h) { h.Statements[u"SELECT * FROM Orders WHERE ID = ?\r\n"] = {}; });
  auto query = Query(u"SELECT * FROM Orders WHERE ID = :id");
  ASSERT_EQ(query->ParamCount(), 1);
  query->ParamByName(u"id").SetAsInteger(20);
  query->Prepare();
  // Identical text leaves the preparation in place.
  query->SetSQL(u"SELECT * FROM Orders WHERE ID = :id");
  EXPECT_TRUE(query->Prepared());
  // Different text drops the preparation and reparses into two ? markers and two parameters.
  query->SetSQL(u"SELECT * FROM Orders WHERE ID = :id AND Name = :name");
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->Text(), u"SELECT * FROM Orders WHERE ID = ? AND Name = ?\r\n");
  ASSERT_EQ(query->ParamCount(), 2);
  // A parameter of the same name keeps its value.
  EXPECT_EQ(query->ParamByName(u"id").AsInteger(), 20);
  EXPECT_TRUE(query->ParamByName(u"name").IsNull());
}

// With ParamCheck off, SetSQL only adds CR LF and keeps the :b and :c markers. The parameter list
// is left as it was, still holding a from the first text, which was parsed while the check was on.
TEST_F(StatementDataSetTest, WithoutParamCheckMarkersStayAndParamsAreLeft) {
  auto query = Query(u"SELECT :a");
  query->SetParamCheck(false);
  query->SetSQL(u"SELECT :b, :c");
  EXPECT_EQ(query->Text(), u"SELECT :b, :c\r\n");
  ASSERT_EQ(query->ParamCount(), 1);
  EXPECT_EQ(query->Params().Items(0).Name(), u"a");
}

// CanModify is true only when RequestLive was set, the server reports the result as live, and
// ReadOnly is off. Each case is one row of that table.
TEST_F(StatementDataSetTest, CanModifyNeedsALiveResultAndNoReadOnly) {
  struct Case {
    const char* what;
    bool requestLive, serverLive, readOnly, canModify;
  };
  const Case cases[] = {
      {"not asked", false, true, false, false},
      {"asked, the engine cannot update", true, false, false, false},
      {"asked and live", true, true, false, true},
      {"live but read-only", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the live flag on the select script before the query is built and opened.
    handler->Configure([&](TTestCommandHandler& h) { h.Statements[kSelect].live = c.serverLive; });
    auto query = Query();
    query->SetRequestLive(c.requestLive);
    query->SetReadOnly(c.readOnly);
    query->Open();
    EXPECT_EQ(query->CanModify(), c.canModify);
    // On an open dataset, changing RequestLive in either direction raises.
    EXPECT_THROW(query->SetRequestLive(!c.requestLive), EDatabaseError);
  }
}

// Covers each failing phase, on both the direct and prepared paths, with and without detail text.
// The error code always comes back. With detail, the message holds the phase's prefix, then CR LF,
// then the detail. With empty detail, no "failed" prefix appears at all.
TEST_F(StatementDataSetTest, EachFailingPhaseReportsItsMessageWithTheDetailText) {
  handler->Configure([](TTestCommandHandler& h) { h.Statements[u"SELECT ?\r\n"] = {}; });
  struct Case {
    const char* what;
    std::function<void(TTestCommandHandler::TStatementScript&)> fail;
    const char16_t* message;
  };
  const Case cases[] = {
      {"prepare", [](auto& s) { s.prepareCode = nxeCapabilityNotSupported; }, u"Query preparation failed: "},
      {"set parameters", [](auto& s) { s.setParamsCode = nxeCapabilityNotSupported; },
       u"Query set parameters failed: "},
      {"execution", [](auto& s) { s.execCode = nxeCapabilityNotSupported; }, u"Query execution failed: "},
      {"get parameters", [](auto& s) { s.getParamsCode = nxeCapabilityNotSupported; },
       u"Query get parameters failed: "},
  };
  for (bool prepared : {false, true}) {
    for (const Case& c : cases) {
      for (const std::string detail : {"near \"FROM\": syntax error", ""}) {
        SCOPED_TRACE(std::string(c.what) + (prepared ? " prepared" : " direct") + " detail '" + detail + "'");
        // Replaces the whole script each time, so only the current case's phase fails.
        handler->Configure([&](TTestCommandHandler& h) {
          TTestCommandHandler::TStatementScript script;
          c.fail(script);
          script.detail = detail;
          h.Statements[u"SELECT ?\r\n"] = script;
        });
        auto query = Query(u"SELECT :p");
        // An input-output parameter gives the run a value to send and one to read back, so both
        // parameter phases are reached.
        query->Params().Items(0).SetParamType(ptInputOutput);
        query->Params().Items(0).SetAsInteger(1);
        const auto [code, message] = Failure([&] {
          if (prepared) query->Prepare();
          query->ExecSQL();
        });
        EXPECT_EQ(code, nxeCapabilityNotSupported);
        if (detail.empty()) {
          EXPECT_EQ(message.find(u"failed"), std::u16string::npos) << platform::Utf16ToUtf8(message);
        } else {
          EXPECT_NE(message.find(c.message + std::u16string(u"\r\nnear \"FROM\": syntax error")), std::u16string::npos)
              << platform::Utf16ToUtf8(message);
        }
        // Only a failed prepare is checked for leaving the query unprepared.
        if (std::string(c.what) == "prepare") {
          EXPECT_FALSE(query->Prepared());
        }
      }
    }
  }
}

// An empty text is refused by both Open and Prepare with the same message. Then the alloc reply is
// scripted to fail: Prepare of a valid query raises that code and the query stays unprepared. The
// script stays in force until the end of the test.
TEST_F(StatementDataSetTest, AnEmptyTextAndAMissingStatementEngineAreRefused) {
  auto query = Query(u"");
  EXPECT_NE(Failure([&] { query->Open(); }).second.find(u"No SQL statement specified"), std::u16string::npos);
  EXPECT_NE(Failure([&] { query->Prepare(); }).second.find(u"No SQL statement specified"), std::u16string::npos);
  handler->Script(kAlloc, Fixed(nxeCapabilityNotSupported));
  auto other = Query();
  EXPECT_EQ(Failure([&] { other->Prepare(); }).first, nxeCapabilityNotSupported);
  EXPECT_FALSE(other->Prepared());
}

TEST_F(StatementDataSetTest, AFailureKeepsTheEnginesLogFromSqlLog) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto query = Query();
    if (prepared) query->Prepare();
    // Builds the error message with an SqlLog tag. Log() is expected to split the tag's
    // comma-separated list and drop the quotes: "step one" and step2 become two lines.
    const std::u16string text = u"Statement failed" + nxMessageTag(u"SqlLog", u"\"step one\",step2");
    // An execution block of a direct call: the phase reached, then empty prepare and set-parameter blocks.
    handler->Script(prepared ? kExec : kExecDirect,
                    Fixed(nxeTableDoesNotExist,
                          prepared ? std::vector<uint8_t>{} : std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                          text));
    EXPECT_EQ(Failure([&] { query->Open(); }).first, nxeTableDoesNotExist);
    EXPECT_EQ(Lines(query->Log()), (std::vector<std::u16string>{u"step one", u"step2"}));
    // Removed so later requests with this ID get the handler's normal answer again.
    handler->Unscript(prepared ? kExec : kExecDirect);
  }
}

TEST_F(StatementDataSetTest, AResultBlockThatDoesNotFitIsRefusedWithoutReadingPastIt) {
  // Writes v as four little-endian bytes: u32(3) gives {3, 0, 0, 0}.
  auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  auto cat = [](std::vector<std::vector<uint8_t>> aParts) {
    std::vector<uint8_t> out;
    for (auto& p : aParts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    // The layout the cases follow: records read (four bytes), a line count, then each line's
    // length followed by that many bytes. Each case breaks one step.
    std::vector<uint8_t> block;  // after the rows affected
  };
  const Case cases[] = {
      {"no records read", {}},
      {"records read cut short", {3, 0}},
      {"no line count", u32(3)},
      {"a line count beyond the bytes", cat({u32(3), u32(0x7FFFFFFF)})},
      {"a line length beyond the bytes", cat({u32(3), u32(1), u32(0x7FFFFFF0), {'a', 'b'}})},
      {"a line cut short", cat({u32(3), u32(1), u32(5), {'a', 'b'}})},
      {"a second line missing", cat({u32(3), u32(2), u32(1), {'a'}})},
  };
  // Every block starts with a row count of 7 and is malformed after it. The read must stop with
  // nxeMessageUnrecognized and leave the dataset closed, on both paths.
  for (bool prepared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (prepared ? " prepared" : " direct"));
      handler->Configure([&](TTestCommandHandler& h) {
        h.Statements[kUpdate].resultBlock = cat({u32(7), c.block});
      });
      auto query = Query(kUpdate);
      if (prepared) query->Prepare();
      EXPECT_EQ(Failure([&] { query->ExecSQL(); }).first, nxeMessageUnrecognized);
      EXPECT_FALSE(query->Active());
    }
  }
  // The same with a result set: the live flag and the index number first.
  handler->Configure([&](TTestCommandHandler& h) { h.Statements[kSelect].resultBlock = cat({u32(3), u32(9)}); });
  auto query = Query();
  EXPECT_EQ(Failure([&] { query->Open(); }).first, nxeMessageUnrecognized);
  EXPECT_FALSE(query->Active());
}

TEST_F(StatementDataSetTest, OutputParametersComeBackAndAMismatchGives9986) {
  const std::u16string text = u"EXEC total ?, ?\r\n";
  // Scripts the output value of total as the little-endian bytes of 42.
  handler->Configure([&](TTestCommandHandler& h) { h.Statements[text].outputs[u"total"] = {42, 0, 0, 0}; });
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto query = Query(u"EXEC total :id, :total");
    query->ParamByName(u"id").SetAsInteger(7);
    TParam& total = query->ParamByName(u"total");
    total.SetParamType(ptOutput);
    total.SetDataType(ftInteger);
    // Either path sends id (7) and copies the output back into total, leaving id unchanged.
    if (prepared) query->Prepare();
    query->ExecSQL();
    EXPECT_EQ(total.AsInteger(), 42);
    EXPECT_EQ(query->ParamByName(u"id").AsInteger(), 7);

    // The mismatched reply is tried on the prepared path only.
    if (!prepared) continue;
    // The server answers one value for two parameters.
    total.Clear();
    handler->Script(kGetParams, Fixed(0, TTestCommandHandler::Tagged([](TnxWriter& w) {
                                        w.WriteInteger(1);
                                        w.WriteInteger(nxtInt32);
                                        w.WriteInteger(0);
                                      })));
    EXPECT_EQ(Failure([&] { query->ExecSQL(); }).first, nxeInvalidParameter);
    EXPECT_TRUE(total.IsNull());
    handler->Unscript(kGetParams);
  }
}

// The detail query's :ID comes from the master's ID field through the data source, and each master
// move runs the query again. sentID reads the parameter of the handler's last statement run.
TEST_F(StatementDataSetTest, AMastersMoveRunsTheQueryAgainWithItsFieldValues) {
  const std::u16string text = u"SELECT * FROM Orders WHERE ID = ?\r\n";
  handler->Configure([&](TTestCommandHandler& h) { h.Statements[text].resultTable = u"Orders"; });
  auto master = Orders();
  ComponentPtr<TDataSource> source(new TDataSource(nullptr));
  source->SetName(u"MasterSource");
  source->SetDataSet(master.get());
  master->Open();
  auto query = Query(u"SELECT * FROM Orders WHERE ID = :ID");
  query->SetDataSource(source.get());
  query->Open();
  auto sentID = [&] {
    const auto run = handler->LastStatementRun();
    EXPECT_EQ(run.first, text);
    // Reads only the first byte of the little-endian value, which is enough for IDs 10, 20 and 30.
    // It returns -1 when no parameter or fewer than four bytes were sent.
    return run.second.empty() || run.second[0].second.size() < 4 ? -1 : int32_t(run.second[0].second[0]);
  };
  EXPECT_EQ(sentID(), 10);
  master->Next();
  EXPECT_EQ(sentID(), 20);
  EXPECT_TRUE(query->Active());
  // Taken from the master, the value stays unbound.
  EXPECT_FALSE(query->ParamByName(u"ID").Bound());

  // A bound parameter keeps its own value.
  query->Close();
  // Setting the value binds the parameter, so later master moves send 30 and not the master's ID.
  query->ParamByName(u"ID").SetAsInteger(30);
  query->Open();
  master->Next();
  EXPECT_EQ(sentID(), 30);

  // A source that leads back to the query is refused.
  ComponentPtr<TDataSource> own(new TDataSource(nullptr));
  own->SetName(u"Own");
  // This source's dataset is the query itself, so linking the query to it would form a loop.
  own->SetDataSet(query.get());
  EXPECT_NE(Failure([&] { query->SetDataSource(own.get()); }).second.find(u"Circular data link with data source [Own]"),
            std::u16string::npos);
}

// The parameter name matches no field of the master, so Open raises and the query stays closed.
TEST_F(StatementDataSetTest, AMasterWithoutTheParametersFieldRaises) {
  handler->Configure([](TTestCommandHandler& h) { h.Statements[u"SELECT ?\r\n"].resultTable = u"Orders"; });
  auto master = Orders();
  ComponentPtr<TDataSource> source(new TDataSource(nullptr));
  source->SetDataSet(master.get());
  master->Open();
  auto query = Query(u"SELECT :missing");
  query->SetDataSource(source.get());
  EXPECT_THROW(query->Open(), EDatabaseError);
  EXPECT_FALSE(query->Active());
}

// FieldDefs().Update() runs the statement only to learn its fields. The query stays closed and its
// parameters stay null. For the run, a null integer is sent as four zero bytes, while a null wide
// string is sent with no data.
TEST_F(StatementDataSetTest, AnInformationOpenStandsInZeroForNullNonTextParameters) {
  const std::u16string text = u"SELECT * FROM Orders WHERE ID = ? AND Name = ?\r\n";
  handler->Configure([&](TTestCommandHandler& h) { h.Statements[text].resultTable = u"Orders"; });
  auto query = Query(u"SELECT * FROM Orders WHERE ID = :id AND Name = :name");
  query->ParamByName(u"id").SetDataType(ftInteger);
  query->ParamByName(u"name").SetDataType(ftWideString);
  query->FieldDefs().Update();
  EXPECT_EQ(query->FieldDefs().Count(), 2);
  const auto run = handler->LastStatementRun();
  ASSERT_EQ(run.second.size(), 2u);
  EXPECT_EQ(run.second[0].second, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(run.second[1].second.empty());
  EXPECT_TRUE(query->ParamByName(u"id").IsNull());
  EXPECT_FALSE(query->Active());
}

// Two queries attached to a named database are counted in attach order. Preparing one opens the
// database and one server statement. Deactivating the database unprepares the query and frees that
// statement. Destroying the other query detaches it, so the count drops to 1.
TEST_F(StatementDataSetTest, ClosingTheDatabaseUnpreparesItsQueries) {
  ComponentPtr<TnxDatabase> database(new TnxDatabase(nullptr));
  database->SetName(u"Db");
  database->SetSession(session.get());
  database->SetAliasName(u"Data");
  ComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
  query->SetDatabase(database.get());
  query->SetSQL(kSelect);
  ComponentPtr<TnxQuery> other(new TnxQuery(nullptr));
  other->SetDatabase(database.get());
  EXPECT_EQ(database->QueryCount(), 2);
  EXPECT_EQ(database->Queries(0), query.get());
  query->Prepare();
  EXPECT_TRUE(database->Active());
  ASSERT_EQ(handler->OpenStatements().size(), 1u);
  database->SetActive(false);
  EXPECT_FALSE(query->Prepared());
  EXPECT_TRUE(handler->OpenStatements().empty());
  other.reset();
  EXPECT_EQ(database->QueryCount(), 1);
}

// ---- stored procedures ----

class StoredProcTest : public StatementDataSetTest {
protected:
  // Total is listed in the first catalogue, with an IN and an OUT parameter. Twice is listed in
  // the second, with an IN and a RESULT parameter. Their scripted outputs are the little-endian
  // bytes of 99 and 8.
  StoredProcTest() {
    handler->Configure([](TTestCommandHandler& h) {
      testing::AddProcedureCatalogues(
          h, {{u"Total", {{"id", "INTEGER", "IN", 0}, {"amount", "INTEGER", "OUT", 0}}}},
          {{u"Twice", {{"x", "INTEGER", "IN", 0}, {"result", "INTEGER", "RESULT", 0}}}});
      h.Statements[u"Total"].outputs[u"amount"] = {99, 0, 0, 0};
      h.Statements[u"Twice"].outputs[u"result"] = {8, 0, 0, 0};
    });
  }
  // Built like Query(): same session and alias, unprepared, and no parameters until Prepare or
  // RefreshParam.
  ComponentPtr<TnxStoredProc> Proc(std::u16string_view aName) {
    ComponentPtr<TnxStoredProc> proc(new TnxStoredProc(nullptr));
    proc->SetName(u"Proc1");
    proc->SetSession(session.get());
    proc->SetAliasName(u"Data");
    proc->SetStoredProcName(aName);
    return proc;
  }
  // Lists each parameter's name and kind in list order.
  static std::vector<std::pair<std::u16string, TParamType>> Kinds(TnxStatementDataSet& aDataSet) {
    std::vector<std::pair<std::u16string, TParamType>> kinds;
    for (int32_t i = 0; i < aDataSet.ParamCount(); ++i)
      kinds.emplace_back(aDataSet.Params().Items(i).Name(), aDataSet.Params().Items(i).ParamType());
    return kinds;
  }
};

// IN, OUT and RESULT map to input, output and result parameters, and INTEGER maps to ftInteger. A
// name in neither catalogue gives no parameters.
TEST_F(StoredProcTest, PrepareFillsParametersFromTheProcedureElseTheFunctionCatalogue) {
  struct Case {
    const char16_t* name;
    std::vector<std::pair<std::u16string, TParamType>> kinds;
  };
  const Case cases[] = {
      {u"Total", {{u"id", ptInput}, {u"amount", ptOutput}}},
      {u"Twice", {{u"x", ptInput}, {u"result", ptResult}}},
      {u"Nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.name));
    // operator[] adds an empty script for the name, so the handler knows the statement.
    handler->Configure([&](TTestCommandHandler& h) { h.Statements[c.name]; });
    auto proc = Proc(c.name);
    proc->Prepare();
    EXPECT_EQ(Kinds(*proc), c.kinds);
    for (int32_t i = 0; i < proc->ParamCount(); ++i) EXPECT_EQ(proc->Params().Items(i).DataType(), ftInteger);
  }
}

// RefreshParam loads the parameters without preparing. ExecProc sends the procedure's name as the
// statement text. Setting the same name again keeps the parameters and the preparation; a new name
// clears both.
TEST_F(StoredProcTest, ExecProcReturnsOutputValuesAndANewNameClearsTheParameters) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto proc = Proc(u"Total");
    proc->RefreshParam();
    ASSERT_EQ(proc->ParamCount(), 2);
    proc->ParamByName(u"id").SetAsInteger(5);
    if (prepared) proc->Prepare();
    proc->ExecProc();
    EXPECT_EQ(proc->ParamByName(u"amount").AsInteger(), 99);
    EXPECT_EQ(handler->LastStatementRun().first, u"Total");
    proc->SetStoredProcName(u"Total");
    EXPECT_EQ(proc->ParamCount(), 2);
    EXPECT_EQ(proc->Prepared(), prepared);
    proc->SetStoredProcName(u"Twice");
    EXPECT_EQ(proc->ParamCount(), 0);
    EXPECT_FALSE(proc->Prepared());
  }
}

// ---- the dataset's provider statement ----

TEST_F(StatementDataSetTest, ProviderStatementsNumberMarkersOutsideQuotedText) {
  // The ? inside 'who?' is quoted text, so only the two later marks become parameters. They take a
  // and b in order, which the handler receives as 10 and 30.
  const std::u16string text = u"SELECT * FROM Orders WHERE Name <> 'who?' AND ID > ? AND ID < ?\r\n";
  handler->Configure([&](TTestCommandHandler& h) { h.Statements[text].resultTable = u"Orders"; });
  auto master = Orders();
  TParams params;
  params.CreateParam(ftInteger, u"a", ptInput).SetAsInteger(10);
  params.CreateParam(ftInteger, u"b", ptInput).SetAsInteger(30);
  // Receives the query that the call creates to run the statement.
  TnxComponentPtr<TnxQuery> result;
  EXPECT_EQ(master->PSExecuteStatement(u"SELECT * FROM Orders WHERE Name <> 'who?' AND ID > ? AND ID < ?", params,
                                       &result),
            -1);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->Active());
  const auto run = handler->LastStatementRun();
  EXPECT_EQ(run.first, text);
  ASSERT_EQ(run.second.size(), 2u);
  EXPECT_EQ(run.second[0].second, (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(run.second[1].second, (std::vector<uint8_t>{30, 0, 0, 0}));
  // Without a result pointer, the call still returns -1.
  EXPECT_EQ(master->PSExecuteStatement(u"SELECT * FROM Orders WHERE Name <> 'who?' AND ID > ? AND ID < ?", params),
            -1);
}

// The table name is read from the FROM clause. ORDER BY 2 refers to a column number, which has a
// field name only once the dataset is open.
TEST_F(StatementDataSetTest, AProviderTakesTableAndDefaultOrderFromTheText) {
  const std::u16string text = u"SELECT * FROM Orders ORDER BY 2 DESC, ID\r\n";
  handler->Configure([&](TTestCommandHandler& h) {
    // Both texts reuse the select script, so they read the same Orders result.
    h.Statements[text] = h.Statements[testing::kSelect];
    h.Statements[u"SELECT * FROM Orders ORDER BY 9\r\n"] = h.Statements[testing::kSelect];
  });
  auto query = Query(u"SELECT * FROM Orders ORDER BY 2 DESC, ID");
  EXPECT_EQ(query->PSGetTableName(), u"Orders");
  // Before the fields exist, a column number names nothing.
  EXPECT_EQ(query->PSGetDefaultOrder(), nullptr);
  query->Open();
  // Column 2 is the field at index 1.
  const std::u16string second = query->GetFields().Fields(1)->FieldName();
  const std::unique_ptr<TIndexDef> order = query->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields, second + u";ID");
  EXPECT_EQ(order->DescFields, second);
  query->Close();
  query->SetSQL(u"SELECT * FROM Orders ORDER BY 9");
  // No ninth field exists, so the order names nothing and the result is null again.
  query->Open();
  EXPECT_EQ(query->PSGetDefaultOrder(), nullptr);
}

}  // namespace
}  // namespace revurov
