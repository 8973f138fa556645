// Filters and searches of the library's dataset over the remote engine to
// the in-process server behind the test command handler, whose cursors
// evaluate simple-expression filters with the dictionary's filter engine:
// the rows the dataset shows and the requests the handler records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "support/concat.h"
#include "support/dataset_server.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTableDataSet;
using testing::U8;
using V = platform::TnxVariant;

// Message ids the handler records; kDatasetFiltersGetNext is the one after the record get, which
// Next sends in the timeout test.
constexpr TnxMsgID kGet = nxnmCursorRecordGet;
constexpr TnxMsgID kDatasetFiltersGetNext = nxnmCursorRecordGet + 1;

// Shows the record a filter is judging.
class TFilterProbe : public TTableDataSet {
public:
  // The record an OnFilterRecord handler is judging; the tests expect nullptr once no judging is
  // under way.
  TRecordBuffer RecordToFilter() const noexcept { return dsRecordToFilter; }
};

class DatasetFiltersTest : public testing::DatasetServerFixture {
protected:
  DatasetFiltersTest() : fields(orders.FieldsDescriptor()) {
    handler->Configure([&](testing::TTestCommandHandler& h) {
      // Turns each filter stream the server receives into a predicate. A stream that does not
      // deserialize, or holds anything but a simple expression, gets an empty match. The engine
      // judges records against the Orders field layout and is shared into the returned lambda,
      // which keeps it alive.
      h.FilterTaker = [this](platform::TStream& aStream) -> testing::TTestCommandHandler::TFilterMatch {
        std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
        if (TnxBaseFilterDescriptor::CreateFromStream(aStream, descriptor) != 0 ||
            !dynamic_cast<TnxSimpleExpressionFilterDescriptor*>(descriptor.get()))
          return {};
        std::shared_ptr<TnxBaseFilterEngine> engine = TnxBaseFilterEngine::CreateFor(*descriptor, &fields);
        engine->SetActive(true);
        return [engine](const uint8_t* aRecord) { return engine->MatchesBuffer(aRecord); };
      };
    });
    // Eight rows by default; tests that need more call UseRows again before opening.
    UseRows(8);
  }
  ~DatasetFiltersTest() override {
    // The taker captures this fixture's field source, so it is removed from the handler before the
    // fixture is destroyed.
    handler->Configure([&](testing::TTestCommandHandler& h) { h.FilterTaker = nullptr; });
  }

  // "Orders" with IDs 1 to aCount, named "n<ID>".
  void UseRows(int32_t aCount) {
    testing::TTestCommandHandler::TCursorRows rows;
    for (int32_t id = 1; id <= aCount; ++id)
      rows.records.push_back(Row(id, testing::Concat({"n", std::to_string(id)})));
    handler->Configure([&](testing::TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  static void SetReduction(bool aOn) {
    // Turning reduction off clears only cfMessageReduction from the full feature set. The setting
    // is process-wide, so each test sets it before making its dataset.
    nxSetClientFeatures(aOn ? nxAllClientFeatures
                            : nxAllClientFeatures & static_cast<TnxClientFeatures>(~cfMessageReduction));
  }
  // Mark and Since together give the message ids received after a point, in arrival order.
  size_t Mark() const { return handler->Received().size(); }
  std::vector<TnxMsgID> Since(size_t aMark) const {
    std::vector<TnxMsgID> ids;
    std::vector<testing::TReceivedRequest> all = handler->Received();
    for (size_t i = aMark; i < all.size(); ++i) ids.push_back(all[i].msgID);
    return ids;
  }
  static size_t Count(const std::vector<TnxMsgID>& aIDs, TnxMsgID aID) {
    return static_cast<size_t>(std::count(aIDs.begin(), aIDs.end(), aID));
  }
  static int32_t Id(TDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->AsInteger(); }
  // The IDs from the current record to the end.
  static std::vector<int32_t> Rest(TDataSet& aDataSet) {
    std::vector<int32_t> ids;
    // The guard stops the walk at 100 records, so a dataset that never reaches Eof fails the test
    // instead of hanging.
    for (int guard = 0; !aDataSet.Eof() && guard < 100; ++guard) {
      ids.push_back(Id(aDataSet));
      aDataSet.Next();
    }
    return ids;
  }
  static std::vector<int32_t> All(TDataSet& aDataSet) {
    aDataSet.First();
    return Rest(aDataSet);
  }
  template <class F>
  static uint32_t CodeOf(F&& aCall) {
    // Only EnxDatabaseError codes are reported; a call that returns gives 0.
    try {
      aCall();
    } catch (const EnxDatabaseError& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  // Field layout of Orders, handed by address to every filter engine the taker builds.
  TnxRecordFieldsSource fields;
};

TEST_F(DatasetFiltersTest, FilterTextShowsOnlyItsRecordsAndFollowsChanges) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilter(u"ID > 5");
    ds->SetFiltered(true);
    ds->Open();
    EXPECT_EQ(Rest(*ds), (std::vector<int32_t>{6, 7, 8}));
    // A new text on the active dataset resynchronises on its first record.
    ds->Last();
    ds->SetFilter(u"ID <= 2 OR ID = 7");
    // Changing the text resynchronises to the first match, 1, even though the dataset stood on the
    // last record.
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{1, 2, 7}));
    // Off shows everything; on again the filter kept on the cursor.
    ds->SetFiltered(false);
    EXPECT_EQ(All(*ds).size(), 8u);
    ds->SetFiltered(true);
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{1, 2, 7}));
    // An empty text removes the filter even though Filtered stays true.
    ds->SetFilter(u"");
    EXPECT_EQ(All(*ds).size(), 8u);
    // A closed cursor took its filters along: opening again installs them.
    ds->SetFilter(u"Name = 'n4'");
    ds->Close();
    ds->Open();
    // Only n4 passes, so the reopened cursor really holds the filter.
    EXPECT_EQ(Rest(*ds), (std::vector<int32_t>{4}));
  }
}

TEST_F(DatasetFiltersTest, TheSameTextAgainSendsNothing) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilter(u"ID > 2");
    ds->SetFiltered(true);
    ds->Open();
    ds->Next();
    const size_t mark = Mark();
    ds->SetFilter(u"ID > 2");
    ds->SetFilterOptions(0);
    ds->SetFilterType(ftSimple);
    // Text, options and type are all set to the values they already had, so no request goes out
    // and the record stays on 4, the second match.
    EXPECT_EQ(Since(mark), std::vector<TnxMsgID>{});
    EXPECT_EQ(Id(*ds), 4);
  }
}

TEST_F(DatasetFiltersTest, ToggledFilteredSendsActivationAndReadInOneRequestWithReduction) {
  SetReduction(true);
  // The handler's record replies carry no bookmark: its request follows.
  auto Sent = [this](size_t aMark) {
    std::vector<TnxMsgID> ids = Since(aMark);
    ids.erase(std::remove(ids.begin(), ids.end(), nxnmCursorGetBookmark), ids.end());
    return ids;
  };
  auto ds = Orders();
  ds->SetFilter(u"ID >= 3");
  ds->Open();
  ds->Next();
  size_t mark = Mark();
  ds->SetFiltered(true);
  // One chained request both switches the filter on and reads, landing on 3, the first match.
  EXPECT_EQ(Sent(mark), std::vector<TnxMsgID>{nxnmCursorFilterActionChained});
  EXPECT_EQ(Id(*ds), 3);
  mark = Mark();
  ds->SetFiltered(false);
  // Switching off also takes one chained request, and the dataset lands on record 1.
  EXPECT_EQ(Sent(mark), std::vector<TnxMsgID>{nxnmCursorFilterActionChained});
  EXPECT_EQ(Id(*ds), 1);
  // No reply of the chain is left behind for later reads.
  EXPECT_EQ(Rest(*ds).size(), 8u);
  // A text change of a filtered dataset replaces the filter and reads in
  // the same request too.
  ds->SetFiltered(true);
  mark = Mark();
  ds->SetFilter(u"ID >= 6");
  // Replacing the text of a filtered dataset is one chained replace request, and the read lands on
  // 6.
  EXPECT_EQ(Sent(mark), std::vector<TnxMsgID>{nxnmCursorFilterReplaceChained});
  EXPECT_EQ(Rest(*ds), (std::vector<int32_t>{6, 7, 8}));
}

TEST_F(DatasetFiltersTest, ResyncWithoutFirstStaysOnTheCurrentRecord) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilterResyncDoesFirst(false);
    ds->SetFilter(u"ID <> 2");
    ds->Open();
    // From 1, MoveBy(4) reaches 5. Record 5 passes ID <> 2, so without a move to the first record
    // both toggles keep it.
    ds->MoveBy(4);
    ds->SetFiltered(true);
    EXPECT_EQ(Id(*ds), 5);
    ds->SetFiltered(false);
    EXPECT_EQ(Id(*ds), 5);
  }
}

TEST_F(DatasetFiltersTest, FindsObeyTheTextOfAnUnfilteredDataset) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilter(u"ID > 3 AND ID < 7");
    ds->Open();
    // Finds use the text although Filtered is false: 4 to 6 match, and FindPrior from 6 goes back
    // to 5.
    EXPECT_TRUE(ds->FindFirst());
    EXPECT_TRUE(ds->Found());
    EXPECT_EQ(Id(*ds), 4);
    EXPECT_TRUE(ds->FindNext());
    EXPECT_EQ(Id(*ds), 5);
    EXPECT_TRUE(ds->FindLast());
    EXPECT_EQ(Id(*ds), 6);
    EXPECT_TRUE(ds->FindPrior());
    EXPECT_EQ(Id(*ds), 5);
    // The dataset itself stays unfiltered.
    EXPECT_FALSE(ds->Filtered());
    ds->Next();
    EXPECT_EQ(Id(*ds), 6);
    ds->Next();
    EXPECT_EQ(Id(*ds), 7);
    EXPECT_EQ(All(*ds).size(), 8u);
    // Past the last match: nothing found, the dataset stays.
    ds->First();
    // From 1 this reaches 7, past the last match 6, so FindNext finds nothing and the dataset
    // stays on 7.
    ds->MoveBy(6);
    EXPECT_FALSE(ds->FindNext());
    EXPECT_FALSE(ds->Found());
    EXPECT_EQ(Id(*ds), 7);
    // A filtered dataset keeps its filter on after a find.
    ds->SetFiltered(true);
    ds->Last();
    // From the last filtered record FindFirst goes back to 4, and the filter stays on.
    EXPECT_TRUE(ds->FindFirst());
    EXPECT_EQ(Id(*ds), 4);
    EXPECT_TRUE(ds->Filtered());
    EXPECT_EQ(Rest(*ds), (std::vector<int32_t>{4, 5, 6}));
  }
}

TEST_F(DatasetFiltersTest, LocateMatchesEveryFieldAndTheLastByPrefixWithPartialKey) {
  UseRows(15);
  struct Case {
    const char* what;
    std::u16string fields;
    std::vector<V> values;
    TLocateOptions options;
    int32_t found;  // 0: none
  };
  // With loPartialKey only the last field may match by prefix: 12 with "n1" matches, but 13 with
  // "n12" fails because "n13" does not begin with "n12". "n1" alone finds 1, the first such name
  // in cursor order. "N9" matches "n9" only when case-insensitive.
  const Case cases[] = {
      {"one field without index", u"Name", {V::FromString(u"n14")}, 0, 14},
      {"two fields exact", u"ID;Name", {V::FromInteger(12), V::FromString(u"n12")}, 0, 12},
      {"prefix without partial key", u"ID;Name", {V::FromInteger(12), V::FromString(u"n1")}, 0, 0},
      {"prefix with partial key", u"ID;Name", {V::FromInteger(12), V::FromString(u"n1")}, loPartialKey, 12},
      {"first field stays exact", u"ID;Name", {V::FromInteger(13), V::FromString(u"n12")}, loPartialKey, 0},
      {"first of several by prefix", u"Name", {V::FromString(u"n1")}, loPartialKey, 1},
      {"case", u"ID;Name", {V::FromInteger(9), V::FromString(u"N9")}, 0, 0},
      {"case insensitive", u"ID;Name", {V::FromInteger(9), V::FromString(u"N9")}, loCaseInsensitive, 9},
  };
  for (bool reduction : {false, true}) {
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reduction ? " with reduction" : " without"));
      // Each case starts on record 3, since the loop returns to First after each case, so a failed
      // Locate can be seen to stay put.
      ds->MoveBy(2);
      const int32_t before = Id(*ds);
      EXPECT_EQ(ds->Locate(c.fields, c.values, c.options), c.found != 0);
      EXPECT_EQ(Id(*ds), c.found != 0 ? c.found : before);
      // The window reads on from the record found.
      if (c.found != 0 && c.found < 15) {
        ds->Next();
        EXPECT_EQ(Id(*ds), c.found + 1);
      }
      ds->First();
    }
  }
}

TEST_F(DatasetFiltersTest, LocateSearchesAgainAfterADeletionAtMostAHundredTimes) {
  auto ds = Orders();
  ds->Open();
  // Every exact read finds the record deleted meanwhile.
  handler->Script(kGet, testing::Fixed(nxeRecordDeleted));
  const size_t mark = Mark();
  EXPECT_EQ(CodeOf([&] { ds->Locate(u"ID", {V::FromInteger(5)}, 0); }), nxeRecordDeleted);
  const auto sent = Since(mark);
  // The first search plus 100 repeats gives 101 filter positionings, each followed by one exact
  // read, before the deletion code is raised.
  EXPECT_EQ(Count(sent, nxnmCursorSetToFilter), 101u);
  EXPECT_EQ(Count(sent, kGet), 101u);
}

TEST_F(DatasetFiltersTest, LookupAnswersValuesWithoutMoving) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    ds->Next();
    // The value comes from row 6 while the dataset stays on row 2.
    EXPECT_EQ(U8(ds->Lookup(u"ID", {V::FromInteger(6)}, u"Name").AsString()), "n6");
    EXPECT_EQ(Id(*ds), 2);
    const V both = ds->Lookup(u"Name", {V::FromString(u"n7")}, u"ID;Name");
    ASSERT_TRUE(both.IsArray());
    // Several result fields give an array in field order; here the ID is read back as a double.
    EXPECT_EQ(both.ElementAt(0).AsDouble(), 7.0);
    EXPECT_EQ(U8(both.ElementAt(1).AsString()), "n7");
    // No matching row gives null instead of raising.
    EXPECT_TRUE(ds->Lookup(u"ID", {V::FromInteger(99)}, u"Name").IsNull());
    // The engine cursor moved; the dataset goes on from its own record.
    EXPECT_EQ(Id(*ds), 2);
    ds->Next();
    EXPECT_EQ(Id(*ds), 3);
    ds->Prior();
    ds->Prior();
    EXPECT_EQ(Id(*ds), 1);
  }
}

TEST_F(DatasetFiltersTest, OnFilterRecordJudgesTheEnginesRecordInFilterState) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    std::vector<TDataSetState> states;
    ds->SetOnFilterRecord([&](TDataSet& aDataSet, bool& aAccept) {
      states.push_back(aDataSet.State());
      // Accepts even IDs; the test records the state seen in every call.
      aAccept = Id(aDataSet) % 2 == 0;
    });
    ds->SetFiltered(true);
    ds->Open();
    EXPECT_EQ(Rest(*ds), (std::vector<int32_t>{2, 4, 6, 8}));
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](TDataSetState s) { return s == dsFilter; }));
    EXPECT_EQ(ds->State(), dsBrowse);
    // With a text as well, a record passes both.
    ds->SetFilter(u"ID > 4");
    // A record must pass both the text and the handler, which leaves 6 and 8.
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{6, 8}));
    ds->SetOnFilterRecord(nullptr);
    // Without the handler only the text applies: 5 to 8.
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{5, 6, 7, 8}));
  }
}

TEST_F(DatasetFiltersTest, AnExceptionInOnFilterRecordEndsTheReadWithItsCode) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    // Built by hand rather than through Orders so the test can reach RecordToFilter.
    ComponentPtr<TFilterProbe> ds(new TFilterProbe);
    ds->TableName = u"Orders";
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    ds->Open();
    int32_t failOn = 1;
    bool judged = false;
    ds->SetOnFilterRecord([&](TDataSet&, bool& aAccept) {
      judged = ds->RecordToFilter() != nullptr;
      // Throwing while record failOn is judged makes the read that judged it raise with the thrown
      // code.
      if (Id(*ds) == failOn) throw EnxDatabaseError(nxeRecordLockFailed, u"judge failed");
      aAccept = true;
    });
    EXPECT_EQ(CodeOf([&] { ds->SetFiltered(true); }), nxeRecordLockFailed);
    EXPECT_TRUE(judged);
    // The next failure is at record 3, which MoveBy(5) from 1 passes through while judging.
    failOn = 3;
    // Browsing again on no judged record, controls enabled, and field
    // reads from the window.
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->RecordToFilter(), nullptr);
    EXPECT_FALSE(ds->ControlsDisabled());
    ds->First();
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_EQ(CodeOf([&] { ds->MoveBy(5); }), nxeRecordLockFailed);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->RecordToFilter(), nullptr);
    EXPECT_FALSE(ds->ControlsDisabled());
    ds->SetOnFilterRecord(nullptr);
    EXPECT_EQ(All(*ds).size(), 8u);
  }
}

TEST_F(DatasetFiltersTest, OnServerFilterTimeoutDecidesWhetherTheReadGoesOn) {
  auto ds = Orders();
  int asked = 0;
  ds->SetOnServerFilterTimeout([&](TnxDataset& aSender, bool& aCancel) {
    EXPECT_EQ(&aSender, ds.get());
    // Cancels on the third timeout: the first two answers let the read retry. So three next-record
    // requests are sent before the code is raised, and the dataset stays on 1.
    aCancel = ++asked == 3;
  });
  ds->Open();
  handler->Script(kDatasetFiltersGetNext, testing::Fixed(nxeFilterTimeout));
  const size_t mark = Mark();
  EXPECT_EQ(CodeOf([&] { ds->Next(); }), nxeFilterTimeout);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Count(Since(mark), kDatasetFiltersGetNext), 3u);
  EXPECT_EQ(Id(*ds), 1);
}

TEST_F(DatasetFiltersTest, FilterTimeoutGoesToTheCursor) {
  auto ds = Orders();
  // Set before Open, the timeout is sent once at opening; set while open, it is sent once straight
  // away.
  ds->SetFilterTimeout(800);
  size_t mark = Mark();
  ds->Open();
  EXPECT_EQ(Count(Since(mark), nxnmCursorFilterTimeout), 1u);
  mark = Mark();
  ds->SetFilterTimeout(900);
  EXPECT_EQ(Count(Since(mark), nxnmCursorFilterTimeout), 1u);
  EXPECT_EQ(ds->FilterTimeout(), 900u);
  // The default is the cursor's own: nothing to send at opening.
  auto other = Orders(u"Data", u"Orders2");
  mark = Mark();
  other->Open();
  EXPECT_EQ(Count(Since(mark), nxnmCursorFilterTimeout), 0u);
}

// A descriptor factory that yields nothing, so building a simple-expression filter must be
// refused.
std::unique_ptr<TnxBaseSimpleExpressionFilterDescriptor> NoDescriptor(std::vector<uint8_t>, std::u16string, int32_t) {
  return nullptr;
}

TEST_F(DatasetFiltersTest, FiltersThatCannotBeMadeLeaveTheDatasetFilteredAsItWas) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilter(u"ID > 6");
    ds->SetFiltered(true);
    ds->Open();
    struct Case {
      const char* what;
      std::function<void()> change;
      uint32_t code;        // 0: the parser's error, no code
      const char* message;  // a part of it; nil: any
    };
    // Every change below is refused, and the dataset must still show ID > 6 afterwards.
    const Case cases[] = {
        {"unknown type", [&] { ds->SetFilterType(static_cast<TnxFilterType>(7)); }, nxeCapabilityNotSupported,
         "FilterType not supported"},
        {"no descriptor",
         [&] {
           // The Reset guard puts the default class back even when SetFilter throws, so later
           // cases are unaffected.
           ds->SetSimpleExpressionFilterClass(&NoDescriptor);
           struct Reset {
             TnxDataset& d;
             ~Reset() { d.SetSimpleExpressionFilterClass(nullptr); }
           } reset{*ds};
           ds->SetFilter(u"ID > 1");
         },
         nxeCapabilityNotSupported, "FilterType not supported"},
        {"no descriptor from the process's class",
         [&] {
           // This factory is process-wide, so the guard resets it even on failure before any other
           // dataset can use it.
           nxSetDefaultSimpleExpressionFilterClass(&NoDescriptor);
           struct Reset {
             ~Reset() { nxSetDefaultSimpleExpressionFilterClass(nullptr); }
           } reset;
           ds->SetFilter(u"ID > 1");
         },
         nxeCapabilityNotSupported, "FilterType not supported"},
        {"text that does not parse", [&] { ds->SetFilter(u"ID >"); }, 0, nullptr},
        // Neither the server nor the client evaluates SQL here.
        {"type no engine evaluates", [&] { ds->SetFilterType(ftSqlWhere); }, nxeCapabilityNotSupported, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A parse failure arrives as EDatabaseError without a code, so each exception type is
      // checked on its own.
      try {
        c.change();
        ADD_FAILURE() << "no error";
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
        if (c.message) {
          EXPECT_NE(U8(e.Message()).find(c.message), std::string::npos) << U8(e.Message());
        }
      } catch (const EDatabaseError&) {
        EXPECT_EQ(c.code, 0u);
      } catch (const EnxBaseException& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
      }
      // After every failure the text, type and rows of ID > 6 remain.
      EXPECT_EQ(ds->Filter(), u"ID > 6");
      EXPECT_EQ(ds->FilterType(), ftSimple);
      EXPECT_EQ(All(*ds), (std::vector<int32_t>{7, 8}));
    }
  }
}

TEST_F(DatasetFiltersTest, SearchesOfAFlippedDatasetGoInItsOrder) {
  UseRows(15);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFlipOrder(true);
    ds->SetFilter(u"ID < 5");
    ds->Open();
    // Flipped order opens on the highest ID.
    EXPECT_EQ(Id(*ds), 15);
    // "n1" begins the names of 1 and 10 to 15: first in this order is 15.
    EXPECT_TRUE(ds->Locate(u"Name", {V::FromString(u"n1")}, loPartialKey));
    EXPECT_EQ(Id(*ds), 15);
    EXPECT_TRUE(ds->Locate(u"Name", {V::FromString(u"n9")}, 0));
    // After 9, the next record in flipped order is 8.
    ds->Next();
    EXPECT_EQ(Id(*ds), 8);
    // Finds follow the flipped order too: of 1 to 4 FindFirst gives 4 and FindLast gives 1, and
    // FindPrior from 1 moves to 2.
    EXPECT_TRUE(ds->FindFirst());
    EXPECT_EQ(Id(*ds), 4);
    EXPECT_TRUE(ds->FindLast());
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_TRUE(ds->FindPrior());
    EXPECT_EQ(Id(*ds), 2);
  }
}

TEST_F(DatasetFiltersTest, LocateAnswersNotFoundOnlyForTheEnginesNotFoundCodes) {
  struct Case {
    uint32_t engine;
    uint32_t raised;  // 0: answers false
  };
  // No-current-record and not-found make Locate answer false; any other engine code is raised by
  // Locate and Lookup alike.
  for (const Case c : {Case{nxeNoCurrentRecord, 0}, Case{nxeRecordNotFound, 0},
                       Case{nxeRecordLockFailed, nxeRecordLockFailed}}) {
    SCOPED_TRACE(c.engine);
    auto ds = Orders();
    ds->Open();
    ds->Next();
    handler->Script(nxnmCursorSetToFilter, testing::Fixed(c.engine));
    bool found = true;
    EXPECT_EQ(CodeOf([&] { found = ds->Locate(u"ID", {V::FromInteger(5)}, 0); }), c.raised);
    if (c.raised == 0) {
      EXPECT_FALSE(found);
    }
    EXPECT_EQ(CodeOf([&] { ds->Lookup(u"ID", {V::FromInteger(5)}, u"Name"); }), c.raised);
    // Either way the dataset stays where it was and reads on from there.
    EXPECT_EQ(Id(*ds), 2);
    ds->Next();
    EXPECT_EQ(Id(*ds), 3);
    // Clears the script so the next case's fresh dataset positions normally.
    handler->Script(nxnmCursorSetToFilter, testing::TScriptedReply{});
  }
}

TEST_F(DatasetFiltersTest, WithoutFilterResyncAChangeLeavesTheWindowAlone) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "with reduction" : "without");
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFilterResync(false);
    ds->SetFilter(u"ID > 1");
    ds->SetFiltered(true);
    ds->Open();
    ds->Next();
    const size_t mark = Mark();
    ds->SetFilter(u"ID > 4");
    ds->SetFilterOptions(foCaseInsensitive);
    // With resync off, neither change sends a record read, so the window stays on 3.
    EXPECT_EQ(Count(Since(mark), kGet) + Count(Since(mark), kDatasetFiltersGetNext), 0u);
    EXPECT_EQ(Id(*ds), 3);
    // A new walk from the first record applies the new text and options.
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{5, 6, 7, 8}));
    // Case-insensitive text comparisons follow the options.
    ds->SetFilter(u"Name = 'N6'");
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{6}));
    ds->SetFilterOptions(0);
    // With case-sensitive comparison again, "N6" matches nothing.
    EXPECT_EQ(All(*ds), std::vector<int32_t>{});
  }
}

// The texts handed to RecordedSql, in call order; the test clears it before Open.
std::vector<std::u16string> gSqlTexts;
std::unique_ptr<TnxBaseSqlFilterDescriptor> RecordedSql(std::u16string aSqlText) {
  gSqlTexts.push_back(aSqlText);
  // Records the text and wraps it, unchanged, in an SQL descriptor.
  return std::make_unique<TnxSqlFilterDescriptor>(std::move(aSqlText));
}

TEST_F(DatasetFiltersTest, AnSqlConditionGoesToTheSqlClassAsItStands) {
  auto ds = Orders();
  ds->SetSqlFilterClass(&RecordedSql);
  // Not the simple syntax: it is never parsed here.
  ds->SetFilter(u"ID IN (2, 3)");
  // Switching the type raises nothing, because the client never parses this text.
  EXPECT_EQ(CodeOf([&] { ds->SetFilterType(ftSqlWhere); }), 0u);
  EXPECT_EQ(ds->FilterType(), ftSqlWhere);
  gSqlTexts.clear();
  try {
    ds->Open();
  } catch (const std::exception&) {
    // Nothing here evaluates SQL.
  }
  // The SQL class received the text exactly once at Open, just as it was written.
  EXPECT_EQ(gSqlTexts, std::vector<std::u16string>{u"ID IN (2, 3)"});
}

}  // namespace
}  // namespace revurov
