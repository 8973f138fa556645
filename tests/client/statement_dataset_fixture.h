// Statement datasets over the remote engine and TCP on 127.0.0.1 to the
// test command handler's scripted statements: "SELECT * FROM Orders"
// reads the three orders, "UPDATE Orders SET Name = 'x'" changes three.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/fields.h"
#include "client/statement_dataset.h"
#include "support/dataset_server.h"
#include "support/statement_catalogue.h"

namespace revurov::testing {

// Message IDs that tests pass to Count() over the traffic recorded since Mark(). An assertion that
// a count is zero still passes if an ID here names no message the client sends.
inline constexpr TnxMsgID kAlloc = 0x241, kExecDirect = 0x242, kPrepare = 0x401, kExec = 0x402, kSetParams = 0x403,
                   kGetParams = 0x404, kClose = 0x4FF;

// Keys into the handler's script map are the text the client sends, which ends in CR LF. A query
// written without CR LF gets it added to its parsed text, as the Text() checks in the tests show.
inline const std::u16string kSelect = u"SELECT * FROM Orders\r\n";
inline const std::u16string kUpdate = u"UPDATE Orders SET Name = 'x'\r\n";

// Runs the dataset server with a scripted handler and gives every test the same two statements.
// Each test then adds its own scripts through handler->Configure or handler->Script.
class StatementDataSetFixture : public DatasetServerFixture {
protected:
  StatementDataSetFixture() : DatasetServerFixture(TServing::Scripted) {
    handler->Configure([this](TTestCommandHandler& h) {
      // Uses the bookmark size at index 0 of the fixture's orders dataset for the handler's Orders
      // table.
      GiveBookmarks(h, u"Orders", orders.tdGetBookmarkSize(0));
      TTestCommandHandler::TStatementScript& select = h.Statements[kSelect];
      select.resultTable = u"Orders";
      select.recordsRead = 3;
      // The empty middle entry lets tests check that a line of length 0 does not reach Log().
      select.log = {"plan: scan Orders", "", "rows: 3"};
      TTestCommandHandler::TStatementScript& update = h.Statements[kUpdate];
      update.rowsAffected = 3;
      update.recordsRead = 3;
    });
  }

  // Every query is named Query1 and uses the same session and the Data alias. It is returned
  // unprepared and closed, so each test chooses when Prepare or Open sends anything.
  ComponentPtr<TnxQuery> Query(std::u16string_view aSql = kSelect) {
    ComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
    query->SetName(u"Query1");
    query->SetSession(session.get());
    query->SetAliasName(u"Data");
    query->SetSQL(aSql);
    return query;
  }
  // Reads from the current record, not from First, up to Eof. The guard stops after 20 records, so
  // a dataset that never reaches Eof fails the comparison instead of hanging the test.
  std::vector<int32_t> Ids(TnxDataset& aDataSet) {
    std::vector<int32_t> ids;
    for (int guard = 0; guard < 20 && !aDataSet.Eof(); ++guard, aDataSet.Next())
      ids.push_back(aDataSet.FieldByName(u"ID")->AsInteger());
    return ids;
  }
  static std::vector<std::u16string> Lines(const platform::TStringList& aList) {
    std::vector<std::u16string> lines;
    for (int i = 0; i < aList.Count(); ++i) lines.push_back(aList[i]);
    return lines;
  }
  // Runs aCall and answers the database error it raised.
  template <class F>
  static std::pair<uint32_t, std::u16string> Failure(F&& aCall) {
    // Only EnxDatabaseError is caught; any other exception leaves this function and fails the
    // test. When the call succeeds, the pair {0, "(no exception)"} makes a comparison against a
    // real error code fail visibly.
    try {
      aCall();
    } catch (const EnxDatabaseError& e) {
      return {e.ErrorCode(), e.Message()};
    }
    return {0, u"(no exception)"};
  }
};

}  // namespace revurov::testing
