/*
 * Tests the dataset base class through an array-backed dataset. It checks the order in which
 * Before/After notifications, OnNewRecord and the internal hooks fire for each operation, and how
 * the edit, post and delete error handlers choose between failing, aborting and retrying. It also
 * checks that a throwing handler or hook leaves state, record window and buffer counters usable.
 * Further tests cover temporary states, refused operations and their texts, resync and bookmarks
 * through a linked data source, unidirectional reading, loading and freeing. The fixture builds
 * five rows, LogEvents records events and hooks into log, and TearDown checks that Close released
 * every record buffer.
 */
#include "client/dataset_base/dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/dataset_base/data_source.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "platform/rtl/rtl_exception.h"
#include "support/array_dataset.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::TArrayDataSet;
using Log = std::vector<std::string>;

// Runs the action and returns the message of the EDatabaseError it raises, so tests can compare
// whole texts, including the "Array1: " start.
template <class F>
std::u16string DatasetErrorText(F&& aAction) {
  return testing::MessageOf<EDatabaseError>(std::forward<F>(aAction));
}

// A dataset of one integer column V holding 10, 20, ... that logs its
// notifications and hooks.
class DataSetTest : public ::testing::Test {
public:
  // Row i holds i*10, so the five rows read 10, 20, 30, 40, 50 and the third row is 30; the column
  // exists before any Open, so field definitions find it.
  void SetUp() override {
    ds.AddColumn(u"V", ftInteger);
    for (int i = 1; i <= 5; ++i) ds.AddRow({i * 10});
  }
  // The hook is cleared before Close so that a hook armed to throw on "Close" cannot fire during
  // teardown; zero liveBuffers afterwards shows each buffer taken while open was given back.
  void TearDown() override {
    ds.OnHook = nullptr;
    ds.Close();
    EXPECT_EQ(ds.liveBuffers, 0);
  }

  // Points every notification in kEvents at a lambda that appends its name, and OnHook at one that
  // appends "hook:" plus the hook name; GetRecord is left out, so expected logs list only the
  // operation's own hooks, not record fetches.
  void LogEvents() {
    struct Named {
      // A pointer to member lets one loop assign each event slot of the same dataset.
      TDataSet::TNotifyEvent TDataSet::*event;
      const char* name;
    };
    static const Named kEvents[] = {
        {&TDataSet::BeforeOpen, "BeforeOpen"},     {&TDataSet::AfterOpen, "AfterOpen"},
        {&TDataSet::BeforeClose, "BeforeClose"},   {&TDataSet::AfterClose, "AfterClose"},
        {&TDataSet::BeforeInsert, "BeforeInsert"}, {&TDataSet::AfterInsert, "AfterInsert"},
        {&TDataSet::BeforeEdit, "BeforeEdit"},     {&TDataSet::AfterEdit, "AfterEdit"},
        {&TDataSet::BeforePost, "BeforePost"},     {&TDataSet::AfterPost, "AfterPost"},
        {&TDataSet::BeforeCancel, "BeforeCancel"}, {&TDataSet::AfterCancel, "AfterCancel"},
        {&TDataSet::BeforeDelete, "BeforeDelete"}, {&TDataSet::AfterDelete, "AfterDelete"},
        {&TDataSet::BeforeScroll, "BeforeScroll"}, {&TDataSet::AfterScroll, "AfterScroll"},
        {&TDataSet::BeforeRefresh, "BeforeRefresh"}, {&TDataSet::AfterRefresh, "AfterRefresh"},
        {&TDataSet::OnNewRecord, "OnNewRecord"},
    };
    // Each lambda keeps its own name pointer, which points at a string literal and so stays valid
    // after the loop.
    for (const Named& e : kEvents) ds.*(e.event) = [this, name = e.name](TDataSet&) { log.push_back(name); };
    ds.OnHook = [this](std::string_view aHook) {
      if (aHook != "GetRecord") log.push_back("hook:" + std::string(aHook));
    };
  }
  // Reads through the field object, so during Edit or Insert it sees the value in the edit buffer,
  // not the stored row.
  int32_t V() { return ds.FieldByName(u"V")->AsInteger(); }
  void SetV(int32_t aValue) { ds.FieldByName(u"V")->SetAsInteger(aValue); }

  // Exposes rows, columns, liveBuffers and OnHook, so tests can inspect storage directly and make
  // a chosen hook fail.
  TArrayDataSet ds;
  Log log;
};

// ---------------------------------------------------------------- event order

struct EventCase {
  const char* name;
  // Runs after Open but before LogEvents, so the events it causes are not part of expected.
  std::function<void(DataSetTest&, TDataSet&)> prepare;
  std::function<void(DataSetTest&, TDataSet&)> act;
  // The exact sequence act must produce, compared element by element and in order.
  Log expected;
};

class EventOrder : public DataSetTest, public ::testing::WithParamInterface<EventCase> {};

// The fixture's Open happens before logging starts, so opening events appear only in the Reopen
// case, which closes in prepare and opens again in act.
TEST_P(EventOrder, NotificationsAndHooksRunInTheFrameworkOrder) {
  const EventCase& c = GetParam();
  ds.Open();
  if (c.prepare) c.prepare(*this, ds);
  LogEvents();
  c.act(*this, ds);
  EXPECT_EQ(log, c.expected);
}

// Insert and Append both scroll: BeforeScroll precedes InitRecord and AfterScroll ends the
// sequence. Cancelling an insert scrolls back, and Delete during an insert turns into a cancel.
// Next at Eof fires only BeforeScroll. Leaving an edit by scrolling posts it if a value changed
// and cancels it otherwise.
INSTANTIATE_TEST_SUITE_P(
    DataSet, EventOrder,
    ::testing::Values(
        EventCase{"Reopen", [](auto&, TDataSet& d) { d.Close(); }, [](auto&, TDataSet& d) { d.Open(); },
                  {"BeforeOpen", "hook:Open", "hook:InitFieldDefs", "AfterOpen", "AfterScroll"}},
        EventCase{"Close", nullptr, [](auto&, TDataSet& d) { d.Close(); },
                  {"BeforeClose", "hook:Close", "AfterClose"}},
        EventCase{"Edit", nullptr, [](auto&, TDataSet& d) { d.Edit(); }, {"BeforeEdit", "hook:Edit", "AfterEdit"}},
        EventCase{"PostEdit", [](auto& t, TDataSet& d) { d.Edit(), t.SetV(7); }, [](auto&, TDataSet& d) { d.Post(); },
                  {"BeforePost", "hook:Post", "AfterPost"}},
        EventCase{"CancelEdit", [](auto&, TDataSet& d) { d.Edit(); }, [](auto&, TDataSet& d) { d.Cancel(); },
                  {"BeforeCancel", "hook:Cancel", "AfterCancel"}},
        EventCase{"Insert", nullptr, [](auto&, TDataSet& d) { d.Insert(); },
                  {"BeforeInsert", "BeforeScroll", "hook:InitRecord", "hook:Insert", "OnNewRecord", "AfterInsert",
                   "AfterScroll"}},
        EventCase{"Append", nullptr, [](auto&, TDataSet& d) { d.Append(); },
                  {"BeforeInsert", "BeforeScroll", "hook:InitRecord", "hook:Insert", "OnNewRecord", "AfterInsert",
                   "AfterScroll"}},
        EventCase{"CancelInsert", [](auto&, TDataSet& d) { d.Insert(); }, [](auto&, TDataSet& d) { d.Cancel(); },
                  {"BeforeCancel", "BeforeScroll", "hook:Cancel", "AfterCancel", "AfterScroll"}},
        EventCase{"Delete", nullptr, [](auto&, TDataSet& d) { d.Delete(); },
                  {"BeforeDelete", "BeforeScroll", "hook:Delete", "AfterDelete", "AfterScroll"}},
        EventCase{"DeleteWhileInsertingCancels", [](auto&, TDataSet& d) { d.Insert(); },
                  [](auto&, TDataSet& d) { d.Delete(); },
                  {"BeforeCancel", "BeforeScroll", "hook:Cancel", "AfterCancel", "AfterScroll"}},
        EventCase{"Refresh", nullptr, [](auto&, TDataSet& d) { d.Refresh(); },
                  {"BeforeRefresh", "hook:Refresh", "AfterRefresh"}},
        EventCase{"Next", nullptr, [](auto&, TDataSet& d) { d.Next(); }, {"BeforeScroll", "AfterScroll"}},
        EventCase{"NextAtEofOnlyAsks", [](auto&, TDataSet& d) { d.Last(); }, [](auto&, TDataSet& d) { d.Next(); },
                  {"BeforeScroll"}},
        EventCase{"ScrollPostsAModifiedEdit", [](auto& t, TDataSet& d) { d.Edit(), t.SetV(7); },
                  [](auto&, TDataSet& d) { d.Next(); },
                  {"BeforePost", "hook:Post", "AfterPost", "BeforeScroll", "AfterScroll"}},
        EventCase{"ScrollCancelsAnUnmodifiedEdit", [](auto&, TDataSet& d) { d.Edit(); },
                  [](auto&, TDataSet& d) { d.Next(); },
                  {"BeforeCancel", "hook:Cancel", "AfterCancel", "BeforeScroll", "AfterScroll"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- error events

struct ErrorEventCase {
  const char* name;
  // The error handler slot that the case sets, such as OnPostError.
  TDataSet::TErrorEvent TDataSet::*event;
  // Name of the internal hook whose first call throws; it also picks the extra setup and checks
  // below.
  const char* hook;
  std::function<void(TDataSet&)> act;
  TDataAction action;
  TDataSetState stateAfter;
};

class ErrorEvents : public DataSetTest, public ::testing::WithParamInterface<ErrorEventCase> {};

// The outcome of each operation is fixed by the action the handler returns: daFail lets the error
// through, daAbort turns it into EAbort, and daRetry runs the step again.
TEST_P(ErrorEvents, ActionDecidesBetweenFailingAbortingAndRetrying) {
  const ErrorEventCase& c = GetParam();
  ds.Open();
  // Post reaches its hook only from an edit with a change, so row 0 is edited from 10 to 99 first.
  if (std::string(c.hook) == "Post") {
    ds.Edit();
    SetV(99);
  }
  // failures counts matching hook calls; only the first throws, so a retry passes on the second
  // call.
  int failures = 0, handled = 0;
  ds.OnHook = [&](std::string_view aHook) {
    // fails once, so that a retry gets through
    if (aHook == c.hook && failures++ == 0) DatabaseError(u"engine says no", &ds);
  };
  // Checks that the handler gets this dataset and the hook's message, then hands back the case's
  // action.
  ds.*(c.event) = [&](TDataSet& aDataSet, EDatabaseError& e, TDataAction& aAction) {
    ++handled;
    EXPECT_EQ(&aDataSet, &ds);
    EXPECT_NE(e.Message().find(u"engine says no"), std::u16string::npos);
    aAction = c.action;
  };
  // Kept so the Delete cases can tell whether a row really went away.
  const size_t rowsBefore = ds.rows.size();
  switch (c.action) {
    case daFail: EXPECT_THROW(c.act(ds), EDatabaseError); break;
    case daAbort: EXPECT_THROW(c.act(ds), platform::EAbort); break;
    case daRetry: EXPECT_NO_THROW(c.act(ds)); break;
  }
  // Every case calls the handler exactly once, since a retry succeeds; only a retry reaches the
  // hook twice.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(failures, c.action == daRetry ? 2 : 1);
  EXPECT_EQ(ds.State(), c.stateAfter);
  if (std::string(c.hook) == "Delete") {
    // Only a retried Delete removes a row: 5 becomes 4.
    EXPECT_EQ(ds.rows.size(), c.action == daRetry ? rowsBefore - 1 : rowsBefore);
  }
  if (std::string(c.hook) == "Post") {
    // A failed or aborted Post leaves row 0 at 10, while the retried Post stores 99.
    EXPECT_EQ(ds.IntAt(ds.rows[0], 0), c.action == daRetry ? 99 : 10);
  }
}

// A failed Edit stays in dsBrowse, and a failed Post stays in dsEdit so the change can still be
// posted. Delete ends in dsBrowse whatever the outcome.
INSTANTIATE_TEST_SUITE_P(
    DataSet, ErrorEvents,
    ::testing::Values(
        ErrorEventCase{"EditFail", &TDataSet::OnEditError, "Edit", [](TDataSet& d) { d.Edit(); }, daFail, dsBrowse},
        ErrorEventCase{"EditAbort", &TDataSet::OnEditError, "Edit", [](TDataSet& d) { d.Edit(); }, daAbort, dsBrowse},
        ErrorEventCase{"EditRetry", &TDataSet::OnEditError, "Edit", [](TDataSet& d) { d.Edit(); }, daRetry, dsEdit},
        ErrorEventCase{"PostFail", &TDataSet::OnPostError, "Post", [](TDataSet& d) { d.Post(); }, daFail, dsEdit},
        ErrorEventCase{"PostAbort", &TDataSet::OnPostError, "Post", [](TDataSet& d) { d.Post(); }, daAbort, dsEdit},
        ErrorEventCase{"PostRetry", &TDataSet::OnPostError, "Post", [](TDataSet& d) { d.Post(); }, daRetry, dsBrowse},
        ErrorEventCase{"DeleteFail", &TDataSet::OnDeleteError, "Delete", [](TDataSet& d) { d.Delete(); }, daFail,
                       dsBrowse},
        ErrorEventCase{"DeleteAbort", &TDataSet::OnDeleteError, "Delete", [](TDataSet& d) { d.Delete(); }, daAbort,
                       dsBrowse},
        ErrorEventCase{"DeleteRetry", &TDataSet::OnDeleteError, "Delete", [](TDataSet& d) { d.Delete(); }, daRetry,
                       dsBrowse}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an OnDeleteError handler, the hook's error reaches the caller with the dataset's name in
// front, and all five rows stay.
TEST_F(DataSetTest, ErrorEventWithoutHandlerPassesTheErrorOn) {
  ds.Open();
  ds.OnHook = [&](std::string_view aHook) {
    if (aHook == "Delete") DatabaseError(u"locked", &ds);
  };
  EXPECT_EQ(DatasetErrorText([&] { ds.Delete(); }), u"Array1: locked");
  EXPECT_EQ(ds.rows.size(), 5u);
}

// ---------------------------------------------------------------- failing handlers and hooks

struct FailureCase {
  const char* name;
  std::function<void(DataSetTest&)> arm;  // makes one step fail
  std::function<void(TDataSet&)> act;
  TDataSetState stateAfter;
  int32_t activeAfter;  // V of the active record; 0: dataset closed; -1: window empty
};

class FailingStep : public DataSetTest, public ::testing::WithParamInterface<FailureCase> {};

// The test first moves to the second row, 20, so the expected active value shows whether the
// failed step moved the cursor or undid its move.
TEST_P(FailingStep, LeavesStateWindowAndCountersSound) {
  const FailureCase& c = GetParam();
  ds.Open();
  ds.Next();  // on 20
  c.arm(*this);
  EXPECT_ANY_THROW(c.act(ds));
  // Clears every hook and handler that arm may have set, so the reopen and the walk below cannot
  // fail again.
  ds.OnHook = nullptr;
  for (auto e : {&TDataSet::BeforeOpen, &TDataSet::BeforeInsert, &TDataSet::OnNewRecord, &TDataSet::BeforeEdit,
                  &TDataSet::BeforePost, &TDataSet::BeforeDelete, &TDataSet::AfterScroll})
    ds.*e = nullptr;
  EXPECT_EQ(ds.State(), c.stateAfter);
  EXPECT_FALSE(ds.ControlsDisabled());
  // A failed open must leave no buffers and no default fields, and a later open must still reach
  // the first row, 10.
  if (c.activeAfter == 0) {
    EXPECT_EQ(ds.liveBuffers, 0);
    EXPECT_EQ(ds.Fields().Count(), 0);  // default fields went with the cursor
    ds.Open();
    EXPECT_EQ(V(), 10);
    return;
  }
  if (c.activeAfter < 0) {
    EXPECT_TRUE(ds.IsEmpty());
  } else {
    EXPECT_EQ(V(), c.activeAfter);
  }
  // The BeforePost case is still editing with 25; cancelling it keeps the stored rows as they were
  // for the walk.
  if (ds.State() != dsBrowse) ds.Cancel();
  EXPECT_EQ(ds.rows.size(), 5u);
  // the window is still whole: walk it
  ds.First();
  std::vector<int32_t> seen;
  // The cap of ten steps ends the loop even if Eof never turns true.
  for (int i = 0; i < 10 && !ds.Eof(); ++i, ds.Next()) seen.push_back(V());
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

// Shared handler that makes whichever notification it is assigned to throw.
void Throw(TDataSet&) { throw platform::Exception(u"handler failed"); }

// Failed opens end inactive. Failures inside Insert undo the new record and leave the cursor on
// 20. A failing OnNewRecord in Append leaves it on 50, where Append moved. A failed BeforePost
// keeps the edit with 25. A throwing AfterScroll still leaves Next's move to 30. A fetch error
// during Last leaves an empty window, marked -1.
INSTANTIATE_TEST_SUITE_P(
    DataSet, FailingStep,
    ::testing::Values(
        FailureCase{"OpenHook",
                    [](DataSetTest& t) {
                      // The fixture has already opened ds, and the open cases need it closed.
                      t.ds.Close();
                      t.ds.OnHook = [](std::string_view h) {
                        if (h == "Open") throw platform::Exception(u"x");
                      };
                    },
                    [](TDataSet& d) { d.Open(); }, dsInactive, 0},
        FailureCase{"FetchDuringOpen",
                    [](DataSetTest& t) {
                      t.ds.Close();
                      t.ds.OnHook = [&t](std::string_view h) {
                        if (h == "GetRecord") DatabaseError(u"read error", &t.ds);
                      };
                    },
                    [](TDataSet& d) { d.Open(); }, dsInactive, 0},
        FailureCase{"BeforeOpen",
                    [](DataSetTest& t) {
                      t.ds.Close();
                      t.ds.BeforeOpen = Throw;
                    },
                    [](TDataSet& d) { d.Open(); }, dsInactive, 0},
        FailureCase{"BeforeInsert", [](DataSetTest& t) { t.ds.BeforeInsert = Throw; },
                    [](TDataSet& d) { d.Insert(); }, dsBrowse, 20},
        FailureCase{"InitRecordOfInsert",
                    [](DataSetTest& t) {
                      t.ds.OnHook = [](std::string_view h) {
                        if (h == "InitRecord") throw platform::Exception(u"x");
                      };
                    },
                    [](TDataSet& d) { d.Insert(); }, dsBrowse, 20},
        FailureCase{"InsertHook",
                    [](DataSetTest& t) {
                      t.ds.OnHook = [](std::string_view h) {
                        if (h == "Insert") throw platform::Exception(u"x");
                      };
                    },
                    [](TDataSet& d) { d.Insert(); }, dsBrowse, 20},
        FailureCase{"OnNewRecordOfInsert", [](DataSetTest& t) { t.ds.OnNewRecord = Throw; },
                    [](TDataSet& d) { d.Insert(); }, dsBrowse, 20},
        FailureCase{"OnNewRecordOfAppend", [](DataSetTest& t) { t.ds.OnNewRecord = Throw; },
                    [](TDataSet& d) { d.Append(); }, dsBrowse, 50},
        FailureCase{"BeforeEdit", [](DataSetTest& t) { t.ds.BeforeEdit = Throw; }, [](TDataSet& d) { d.Edit(); },
                    dsBrowse, 20},
        FailureCase{"BeforePost",
                    [](DataSetTest& t) {
                      t.ds.Edit();
                      t.SetV(25);
                      t.ds.BeforePost = Throw;
                    },
                    [](TDataSet& d) { d.Post(); }, dsEdit, 25},
        FailureCase{"BeforeDelete", [](DataSetTest& t) { t.ds.BeforeDelete = Throw; },
                    [](TDataSet& d) { d.Delete(); }, dsBrowse, 20},
        FailureCase{"AfterScrollOfNext", [](DataSetTest& t) { t.ds.AfterScroll = Throw; },
                    [](TDataSet& d) { d.Next(); }, dsBrowse, 30},
        FailureCase{"FetchDuringLast",
                    [](DataSetTest& t) {
                      t.ds.OnHook = [&t](std::string_view h) {
                        if (h == "GetRecord") DatabaseError(u"read error", &t.ds);
                      };
                    },
                    [](TDataSet& d) { d.Last(); }, dsBrowse, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Even when the fetch for First fails, Bof is set and AfterScroll still follows BeforeScroll, so
// scroll notifications stay paired.
TEST_F(DataSetTest, FailedFirstStillSetsBofAndEndsTheScroll) {
  ds.Open();
  ds.Next();
  LogEvents();
  ds.OnHook = [&](std::string_view h) {
    if (h == "GetRecord") DatabaseError(u"read error", &ds);
  };
  EXPECT_THROW(ds.First(), EDatabaseError);
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(log, (Log{"BeforeScroll", "AfterScroll"}));
}

// ---------------------------------------------------------------- states

TEST_F(DataSetTest, TemporaryStatesSwitchAndRestoreWithoutNotifyingControls) {
  ds.Open();
  // A data source on ds counts state changes, showing whether controls were told about the
  // temporary states.
  TDataSource source(nullptr);
  source.SetDataSet(&ds);
  int stateChanges = 0;
  source.OnStateChange = [&](TDataSource&) { ++stateChanges; };
  ds.Edit();
  SetV(11);
  // Resets the counter after the real change into dsEdit, so only the temporary states are
  // counted.
  stateChanges = 0;
  for (TDataSetState s : {dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue, dsCurValue, dsBlockRead,
                          dsInternalCalc}) {
    SCOPED_TRACE(static_cast<int>(s));
    {
      // The scope object switches the state and disables controls; leaving the scope restores
      // dsEdit and enables them again.
      TDataSetTempState temp(ds, s);
      EXPECT_EQ(ds.State(), s);
      EXPECT_TRUE(ds.ControlsDisabled());
    }
    EXPECT_EQ(ds.State(), dsEdit);
    EXPECT_FALSE(ds.ControlsDisabled());
    EXPECT_TRUE(ds.Modified());  // the pending edit is not forgotten
    // The same restore must happen when the scope is left by an exception.
    try {
      TDataSetTempState temp(ds, s);
      throw platform::Exception(u"inside");
    } catch (const platform::Exception&) {
    }
    EXPECT_EQ(ds.State(), dsEdit);
    EXPECT_FALSE(ds.ControlsDisabled());
  }
  // No temporary state reached OnStateChange, and the source still reports dsEdit.
  EXPECT_EQ(stateChanges, 0);
  EXPECT_EQ(source.State(), dsEdit);
  ds.Cancel();
  source.SetDataSet(nullptr);
}

struct StateCheckCase {
  const char* name;
  std::function<void(TDataSet&)> act;
  const char16_t* message;
};

class RefusedOperations : public DataSetTest, public ::testing::WithParamInterface<StateCheckCase> {};

TEST_P(RefusedOperations, RaiseTheirText) {
  const StateCheckCase& c = GetParam();
  ds.Open();
  // Each refused operation raises an EDatabaseError whose text is the named message after the
  // "Array1: " start.
  EXPECT_EQ(DatasetErrorText([&] { c.act(ds); }), std::u16string(u"Array1: ") + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    DataSet, RefusedOperations,
    ::testing::Values(
        StateCheckCase{"FirstWhileClosed",
                       [](TDataSet& d) {
                         d.Close();
                         d.First();
                       },
                       SDataSetClosed},
        StateCheckCase{"UnidirectionalWhileOpen", [](TDataSet& d) { d.SetUniDirectional(true); }, SDataSetOpen},
        StateCheckCase{"PostWhileBrowsing", [](TDataSet& d) { d.Post(); }, SNotEditingGerman},
        StateCheckCase{"DeleteOnEmpty",
                       [](TDataSet& d) {
                         while (!d.IsEmpty()) d.Delete();
                         // The loop empties the dataset; only this last Delete meets an empty
                         // dataset.
                         d.Delete();
                       },
                       SDataSetEmpty},
        StateCheckCase{"BookmarkOfAnotherSize", [](TDataSet& d) { d.GotoBookmark(TBookmark(3, 1)); },
                       SBookmarkMismatch},
        StateCheckCase{"ExactResyncWithoutRecord",
                       [](TDataSet& d) {
                         // Clears the storage under the open dataset, so an exact resync cannot
                         // find the current record.
                         static_cast<TArrayDataSet&>(d).rows.clear();
                         d.Resync(rmExact);
                       },
                       SRecordNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// CheckBrowseMode posts the edit that changed row 0 to 15, and cancels an insert in which nothing
// was typed, so the count stays at 5.
TEST_F(DataSetTest, CheckBrowseModePostsOnlyAModifiedRecord) {
  ds.Open();
  ds.Edit();
  SetV(15);
  ds.CheckBrowseMode();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.IntAt(ds.rows[0], 0), 15);
  ds.Insert();
  ds.CheckBrowseMode();  // nothing typed: the new record goes away
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.rows.size(), 5u);
}

// Edit on an empty dataset starts an insert instead; after Post the one row is current, so neither
// Bof nor Eof holds.
TEST_F(DataSetTest, EditOfAnEmptyDatasetInserts) {
  ds.rows.clear();
  ds.Open();
  ds.Edit();
  EXPECT_EQ(ds.State(), dsInsert);
  SetV(1);
  ds.Post();
  ASSERT_EQ(ds.rows.size(), 1u);
  EXPECT_EQ(V(), 1);
  EXPECT_FALSE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
}

// A required V without a value stops Post, and the state stays dsInsert, so the record can be
// finished; with 60 it then posts as the sixth row.
TEST_F(DataSetTest, RequiredFieldRefusesThePostAndKeepsTheNewRecord) {
  ds.columns[0].required = true;
  ds.Open();
  ds.Append();
  EXPECT_EQ(DatasetErrorText([&] { ds.Post(); }), u"Array1: Feld 'V' muss einen Wert haben");
  EXPECT_EQ(ds.State(), dsInsert);
  SetV(60);
  ds.Post();
  EXPECT_EQ(ds.rows.size(), 6u);
  EXPECT_EQ(V(), 60);
}

// ---------------------------------------------------------------- navigation details

TEST_F(DataSetTest, ExactCentredResyncPutsTheRecordInTheMiddleOfTheWindow) {
  // The link asks for three buffers, so the window holds three records and positions can be
  // checked by id.
  TDataSource source(nullptr);
  TDataLink link;
  link.SetBufferCount(3);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.Open();
  ds.Last();
  ASSERT_EQ(ds.WindowIds(), (std::vector<int64_t>{3, 4, 5}));
  // Moving to record 2 centres it: the window becomes 1, 2, 3 with the active record at index 1.
  ds.SetRecNo(2);  // centred on the second row
  EXPECT_EQ(ds.WindowIds(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ds.WindowActiveRecord(), 1);
  // The lambda moves to record 4 only to take its bookmark.
  const TBookmark fourth = [&] {
    ds.SetRecNo(4);
    return ds.GetBookmark();
  }();
  ds.First();
  // Going to the bookmark centres record 4 again, so the window is 3, 4, 5.
  ds.GotoBookmark(fourth);
  EXPECT_EQ(ds.WindowIds(), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(V(), 40);
  // Link and source are detached here, while ds stays open until TearDown.
  link.SetDataSource(nullptr);
  source.SetDataSet(nullptr);
}

// MoveBy(3) from the first row lands on 40. Inserting 5 in front of 10 shifts the row numbers, yet
// the bookmarks still compare in record order and find 40, now at RecNo 5. An empty bookmark
// leaves the cursor where it is.
TEST_F(DataSetTest, BookmarksCompareAndGoBackEvenAfterInsertsBefore) {
  ds.Open();
  ds.MoveBy(3);
  const TBookmark b40 = ds.GetBookmark();
  ds.First();
  const TBookmark b10 = ds.GetBookmark();
  ds.Insert();
  SetV(5);
  ds.Post();
  EXPECT_EQ(ds.CompareBookmarks(b10, b40), -1);
  EXPECT_EQ(ds.CompareBookmarks(b40, b10), 1);
  EXPECT_EQ(ds.CompareBookmarks(b40, b40), 0);
  EXPECT_TRUE(ds.BookmarkValid(b40));
  ds.GotoBookmark(b40);
  EXPECT_EQ(V(), 40);
  EXPECT_EQ(ds.RecNo(), 5);
  ds.GotoBookmark(TBookmark());  // nothing to go to
  EXPECT_EQ(V(), 40);
}

// With UniDirectional set, the dataset keeps one buffer even though the link asks for four. Last
// and Prior are refused, while First still goes back to 10.
TEST_F(DataSetTest, UnidirectionalDatasetReadsForwardOnlyThroughOneBuffer) {
  TDataSource source(nullptr);
  TDataLink link;
  link.SetBufferCount(4);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.SetUniDirectional(true);
  ds.Open();
  EXPECT_EQ(ds.BufferCount(), 1);
  std::vector<int32_t> seen;
  for (int i = 0; i < 10 && !ds.Eof(); ++i, ds.Next()) seen.push_back(V());
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(DatasetErrorText([&] { ds.Last(); }), u"Array1: " + std::u16string(SDataSetUnidirectional));
  EXPECT_EQ(DatasetErrorText([&] { ds.Prior(); }), u"Array1: " + std::u16string(SDataSetUnidirectional));
  ds.First();
  EXPECT_EQ(V(), 10);
  link.SetDataSource(nullptr);
  source.SetDataSet(nullptr);
}

// ---------------------------------------------------------------- opening

TEST_F(DataSetTest, InfoQueryFillsFieldDefinitionsWithoutOpening) {
  ds.AddColumn(u"W", ftLargeint);
  LogEvents();
  ds.FieldDefs().Update();
  EXPECT_EQ(log, (Log{"hook:InitFieldDefs", "hook:Close"}));
  EXPECT_FALSE(ds.Active());
  ASSERT_EQ(ds.FieldDefs().Count(), 2);
  EXPECT_EQ(ds.FieldDefs().Items(1)->DataType(), ftLargeint);
  EXPECT_EQ(ds.FieldDefs().Items(1)->FieldNo(), 2);
}

// SetActive during loading is held back until EndLoading opens the dataset.
TEST_F(DataSetTest, LoadingOpensAtTheEndOfTheBracket) {
  ds.BeginLoading();
  ds.SetActive(true);
  EXPECT_FALSE(ds.Active());
  ds.EndLoading();
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(V(), 10);
}

// Outside design mode LoadActive rethrows the failed open; in design mode it hands the error to
// the show-exception handler, and the dataset stays closed.
TEST_F(DataSetTest, LoadingFailureShowsAtDesignTimeAndRaisesAtRunTime) {
  ds.OnHook = [](std::string_view h) {
    if (h == "Open") throw platform::Exception(u"no table");
  };
  EXPECT_THROW(ds.LoadActive(true), platform::Exception);
  EXPECT_FALSE(ds.Active());

  // Static, so the handler lambda can write to it without a capture.
  static std::string shown;
  shown.clear();
  platform::SetShowExceptionHandler([](const std::exception& e) { shown = e.what(); });
  ds.SetDesigning(true);
  EXPECT_NO_THROW(ds.LoadActive(true));
  // Resets the global handler so later tests do not write into shown.
  platform::SetShowExceptionHandler(nullptr);
  EXPECT_FALSE(ds.Active());
  EXPECT_NE(shown.find("no table"), std::string::npos);
}

TEST(DataSetLifetime, FreeClosesWithoutCloseEventsAndDetachesDataSources) {
  int buffersLeft = -1;
  // Copies liveBuffers out as the object dies, since ds cannot be read after Free.
  struct Watched : TArrayDataSet {
    int* left = nullptr;
    ~Watched() override { *left = liveBuffers; }
  };
  auto* ds = new Watched;
  ds->left = &buffersLeft;
  ds->AddColumn(u"V", ftInteger);
  ds->AddRow({1});
  TDataSource source(nullptr);
  TDataLink link;
  link.SetDataSource(&source);
  source.SetDataSet(ds);
  ds->Open();
  bool closeEvents = false;
  ds->BeforeClose = [&](TDataSet&) { closeEvents = true; };
  ds->AfterClose = [&](TDataSet&) { closeEvents = true; };
  ASSERT_TRUE(link.Active());
  // Free closes without BeforeClose or AfterClose, frees every buffer, and detaches the source, so
  // the link goes inactive.
  platform::TComponent::Free(ds);
  EXPECT_EQ(buffersLeft, 0);
  EXPECT_FALSE(closeEvents);
  EXPECT_EQ(source.DataSet(), nullptr);
  EXPECT_FALSE(link.Active());
  link.SetDataSource(nullptr);
}

// A Close that throws while the dataset is freed is passed to the show-exception handler; Free
// itself does not throw.
TEST(DataSetLifetime, FreeReportsAFailingCloseInsteadOfThrowing) {
  static std::string shown;
  shown.clear();
  platform::SetShowExceptionHandler([](const std::exception& e) { shown = e.what(); });
  auto* ds = new TArrayDataSet;
  ds->AddColumn(u"V", ftInteger);
  ds->Open();
  ds->OnHook = [](std::string_view h) {
    if (h == "Close") throw platform::Exception(u"close failed");
  };
  EXPECT_NO_THROW(platform::TComponent::Free(ds));
  platform::SetShowExceptionHandler(nullptr);
  EXPECT_NE(shown.find("close failed"), std::string::npos);
}

// Code that brings the runtime's names into scope still names one database
// error, the framework's: a second class of that name there would make
// every such catch ambiguous.
TEST(DatabaseErrorName, RuntimeNamesInScopeLeaveTheFrameworksError) {
  using namespace platform;
  std::u16string caught;
  try {
    // Without a dataset the message has no name in front of it.
    DatabaseError(u"no such table");
  } catch (const EDatabaseError& e) {
    caught = e.Message();
  }
  EXPECT_EQ(caught, u"no such table");
}

}  // namespace
}  // namespace revurov
