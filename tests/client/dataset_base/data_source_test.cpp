/*
 * Tests how a data source passes dataset events on to data links. RecordingLink turns each link
 * callback into a log string, and the fixtures drain that log with Take after every dataset call
 * so each test can compare the exact order of events. LinkTest connects an array dataset to a
 * source and one link. Its tests cover event order, disabling, the record window each link sees,
 * read-only and auto-edit, block reading and the refusal of master cycles. MasterLinkTest checks
 * the events a master link reports for its named fields, and CalcFieldsTest checks calculated and
 * lookup fields filled as records are read.
 */
#include "client/dataset_base/data_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "support/array_dataset.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::TArrayDataSet;
using Log = std::vector<std::string>;

// Runs the action and returns the text of the EDatabaseError it raises, so a test can compare the
// whole message.
template <class F>
std::u16string DataSourceErrorText(F&& aAction) {
  return testing::MessageOf<EDatabaseError>(std::forward<F>(aAction));
}

// Each UTF-16 unit is cut down to one char, so the result is exact only for ASCII text such as the
// field names logged here.
std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

// Each notification becomes one log entry, so a test can assert both which callbacks fire and in
// what order.
class RecordingLink : public TDataLink {
public:
  // The overrides below append to this in call order, and the fixture's Take reads and empties it.
  Log log;

protected:
  void ActiveChanged() override { log.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { log.push_back(Editing() ? "editing" : "not editing"); }
  void DataSetChanged() override { log.push_back("changed"); }
  // The distance is how far this link's own view moved, so two links can report different values
  // for the same dataset step.
  void DataSetScrolled(int32_t aDistance) override { log.push_back("scrolled " + std::to_string(aDistance)); }
  // A null field means the whole record changed; otherwise the entry names the single field that
  // changed.
  void RecordChanged(TField* aField) override {
    log.push_back(aField ? "field " + Narrow(aField->FieldName()) : "record");
  }
  void UpdateData() override { log.push_back("update"); }
  void CheckBrowseMode() override { log.push_back("check"); }
};

// Rows V = 10 ... 50 behind a data source with one recording link.
class LinkTest : public ::testing::Test {
protected:
  // Five rows with V = 10, 20, 30, 40, 50; the dataset stays closed so each test decides when Open
  // sends the first "active".
  void SetUp() override {
    ds.AddColumn(u"V", ftInteger);
    for (int i = 1; i <= 5; ++i) ds.AddRow({i * 10});
    source.SetDataSet(&ds);
    link.SetDataSource(&source);
  }
  // Detaches in the reverse order of SetUp; liveBuffers must be back to 0 after Close, so every
  // record buffer the window took has been released.
  void TearDown() override {
    link.SetDataSource(nullptr);
    source.SetDataSet(nullptr);
    ds.Close();
    EXPECT_EQ(ds.liveBuffers, 0);
  }
  // The swap returns everything logged since the last Take and leaves the link's log empty for the
  // next step.
  Log Take() {
    Log taken;
    taken.swap(link.log);
    return taken;
  }
  // Reads the dataset's current record, which the link's SetActiveRecord can switch to another
  // slot of the window.
  int32_t V() { return ds.FieldByName(u"V")->AsInteger(); }

  TArrayDataSet ds;
  TDataSource source{nullptr};
  RecordingLink link;
};

TEST_F(LinkTest, DataEventsReachTheLinkThroughTheDataSource) {
  Log changes;
  // The handler receives null for changes to the whole record, logged as "-", and the field for a
  // single-field change.
  source.OnDataChange = [&](TDataSource&, TField* f) { changes.push_back(f ? Narrow(f->FieldName()) : "-"); };
  ds.Open();
  EXPECT_EQ(Take(), (Log{"active"}));
  ds.Next();
  // Navigation first asks the link to check browse mode, then reports a scroll of one row.
  EXPECT_EQ(Take(), (Log{"check", "scrolled 1"}));
  ds.Edit();
  EXPECT_EQ(Take(), (Log{"check", "editing", "record"}));
  ds.FieldByName(u"V")->SetAsInteger(21);
  EXPECT_EQ(Take(), (Log{"field V"}));
  ds.Post();
  // Post first makes the link push its pending data (update), then ends editing and resyncs with
  // one full change.
  EXPECT_EQ(Take(), (Log{"update", "check", "not editing", "changed"}));
  ds.Close();
  EXPECT_EQ(Take(), (Log{"inactive"}));
  // opened, scrolled, record, field, resynced
  EXPECT_EQ(changes, (Log{"-", "-", "-", "V", "-"}));
}

TEST_F(LinkTest, DisabledSourceAndDisabledControlsHearNothing) {
  ds.Open();
  Take();
  // Disabling the source looks to its link like the dataset closing; while it is disabled,
  // navigation reaches the link not at all.
  source.SetEnabled(false);
  EXPECT_EQ(Take(), (Log{"inactive"}));
  ds.Next();
  EXPECT_TRUE(Take().empty());
  source.SetEnabled(true);
  EXPECT_EQ(Take(), (Log{"active"}));

  // DisableControls is counted: two calls need two EnableControls, and only the last one tells the
  // link the net result (editing plus one change) rather than each queued step.
  ds.DisableControls();
  ds.DisableControls();
  ds.Next();
  ds.Edit();
  ds.EnableControls();
  EXPECT_TRUE(Take().empty());  // still disabled once
  ds.EnableControls();
  EXPECT_EQ(Take(), (Log{"editing", "changed"}));
  EXPECT_FALSE(ds.ControlsDisabled());
  ds.EnableControls();  // unpaired: no effect
  EXPECT_FALSE(ds.ControlsDisabled());
  ds.Cancel();
  Take();

  // A Close made while controls are disabled still arrives as "inactive" once they are enabled
  // again.
  ds.DisableControls();
  ds.Close();
  ds.EnableControls();
  EXPECT_EQ(Take(), (Log{"inactive"}));
}

TEST_F(LinkTest, LinkViewFollowsTheWindowAndReadsEachRecord) {
  link.SetBufferCount(3);
  ds.Open();
  // The dataset's window takes its size from the link's buffer count.
  EXPECT_EQ(ds.BufferCount(), 3);
  // Walks every slot of the link's view by moving its active record, reads V in each, then
  // restores the slot it started on.
  auto view = [&] {
    std::vector<int32_t> values;
    const int32_t saved = link.ActiveRecord();
    for (int32_t i = 0; i < link.RecordCount(); ++i) {
      link.SetActiveRecord(i);
      values.push_back(V());
    }
    link.SetActiveRecord(saved);
    return values;
  };
  EXPECT_EQ(view(), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(link.ActiveRecord(), 0);
  ds.Last();
  // After Last, the window holds the last three rows with the active one in slot 2.
  EXPECT_EQ(view(), (std::vector<int32_t>{30, 40, 50}));
  EXPECT_EQ(link.ActiveRecord(), 2);
  EXPECT_EQ(V(), 50);
  // Slots run from 0 to RecordCount - 1, so 3 is out of range; the error leaves the dataset on 50.
  EXPECT_EQ(DataSourceErrorText([&] { link.SetActiveRecord(3); }), u"Datensatzindex 3 au\u00DFerhalb des g\u00FCltigen Bereichs");
  EXPECT_EQ(V(), 50);

  // a narrower window keeps the active record and what the link showed of it
  link.SetBufferCount(1);
  EXPECT_EQ(ds.BufferCount(), 1);
  EXPECT_EQ(V(), 50);
  // With one slot, the only record shown is the active one, so the link's active record is 0.
  EXPECT_EQ(link.ActiveRecord(), 0);
  ds.Prior();
  EXPECT_EQ(V(), 40);
}

TEST_F(LinkTest, WindowFollowsTheWidestLinkAndKeepsEveryViewOnTheActiveRecord) {
  // Ten rows, 10 to 100; the wide link shows 5 and the narrow one 2, so the window takes the
  // larger size, 5.
  for (int i = 6; i <= 10; ++i) ds.AddRow({i * 10});
  RecordingLink wide;
  wide.SetBufferCount(5);
  wide.SetDataSource(&source);
  link.SetBufferCount(2);
  ds.Open();
  EXPECT_EQ(ds.BufferCount(), 5);
  ds.MoveBy(6);  // on 70
  ASSERT_EQ(V(), 70);
  // MoveBy(6) from 10 reaches 70 at the end of the window [30 40 50 60 70], slot 4 for the wide
  // link; the narrow view holds the last two, 60 and 70, so 70 is its slot 1.
  EXPECT_EQ(wide.ActiveRecord(), 4);
  EXPECT_EQ(link.ActiveRecord(), 1);
  ds.MoveBy(-3);  // on 40, inside the window
  // 40 lies inside the window, so the window does not scroll: 40 is slot 1 of [30 .. 70], and the
  // narrow view moves so that 40 is its slot 0.
  EXPECT_EQ(wide.ActiveRecord(), 1);
  EXPECT_EQ(link.ActiveRecord(), 0);
  // the wide view goes: the window shrinks to what the narrow link shows
  wide.SetDataSource(nullptr);
  EXPECT_EQ(ds.BufferCount(), 2);
  EXPECT_EQ(V(), 40);
  EXPECT_EQ(link.ActiveRecord(), 0);
  // The two-row window now starts at the active record, so slot 1 holds the next row, 50.
  EXPECT_EQ(link.RecordCount(), 2);
  link.SetActiveRecord(1);
  EXPECT_EQ(V(), 50);
  link.SetActiveRecord(0);
  // growing at the end fills the records before the active one
  ds.Last();
  link.SetBufferCount(4);
  EXPECT_EQ(ds.BufferCount(), 4);
  // Ids 7 to 10 are the rows 70 to 100, and the active 100 stays in the last slot, 3.
  EXPECT_EQ(ds.WindowIds(), (std::vector<int64_t>{7, 8, 9, 10}));
  EXPECT_EQ(link.ActiveRecord(), 3);
  EXPECT_EQ(V(), 100);
}

TEST_F(LinkTest, ScrollEventTellsEachLinkHowFarItsViewMoved) {
  RecordingLink wide;
  wide.SetBufferCount(3);
  wide.SetDataSource(&source);
  ds.Open();
  ds.MoveBy(2);  // last entry of the window [10 20 30]
  Take();
  wide.log.clear();
  ds.Next();  // the window scrolls to [20 30 40]
  // Next from the last entry of the window shifts the window by one row, so both views report a
  // move of 1.
  EXPECT_EQ(Take(), (Log{"check", "scrolled 1"}));
  EXPECT_EQ(wide.log, (Log{"check", "scrolled 1"}));
  wide.log.clear();
  ds.Prior();  // inside the window: the narrow view moves, the wide one not
  EXPECT_EQ(Take(), (Log{"check", "scrolled -1"}));
  EXPECT_EQ(wide.log, (Log{"check", "scrolled 0"}));
  wide.SetDataSource(nullptr);
}

// Edit returns false without leaving browse mode while the link is read-only or the source has
// AutoEdit off; with AutoEdit on it puts the dataset in dsEdit.
TEST_F(LinkTest, ReadOnlyLinkDoesNotEditAndAutoEditStartsEditing) {
  ds.Open();
  link.SetReadOnly(true);
  EXPECT_FALSE(link.Edit());
  EXPECT_EQ(ds.State(), dsBrowse);
  link.SetReadOnly(false);
  source.SetAutoEdit(false);
  EXPECT_FALSE(link.Edit());
  source.SetAutoEdit(true);
  EXPECT_TRUE(link.Edit());
  EXPECT_EQ(ds.State(), dsEdit);
  ds.Cancel();
}

TEST_F(LinkTest, BlockReadingIsSilentAndEndsWithOneChange) {
  link.SetBufferCount(3);
  ds.Open();
  ds.Edit();
  ds.FieldByName(u"V")->SetAsInteger(11);
  Take();
  // Block reading shows dsBlockRead on the dataset while the source still reports dsBrowse, as
  // checked below.
  ds.SetBlockReadSize(2);
  // the pending edit was posted, not dropped
  EXPECT_EQ(ds.IntAt(ds.rows[0], 0), 11);
  EXPECT_EQ(ds.State(), dsBlockRead);
  Take();
  std::vector<int32_t> seen;
  // The cap of 20 steps only matters if Eof never turns true; all five rows are read without any
  // event reaching the link.
  for (int i = 0; i < 20 && !ds.Eof(); ++i, ds.Next()) seen.push_back(V());
  EXPECT_EQ(seen, (std::vector<int32_t>{11, 20, 30, 40, 50}));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(source.State(), dsBrowse);
  // Ending block reading sends a single change so the link shows the final position; the dataset
  // stays on the last row, 50.
  ds.SetBlockReadSize(0);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(Take(), (Log{"changed"}));
  EXPECT_GE(link.ActiveRecord(), 0);
  EXPECT_LT(link.ActiveRecord(), link.RecordCount());
  EXPECT_EQ(V(), 50);
}

TEST_F(LinkTest, DataSourceRefusesACircleOfMasters) {
  // A detail dataset whose data source is `source`, so showing it through `source` would make ds's
  // source its own master.
  struct Detail : TArrayDataSet {
    TDataSource* master = nullptr;
    TDataSource* GetDataSource() const override { return master; }
  } detail;
  detail.master = &source;
  TDataSource detailSource(nullptr);
  detailSource.SetDataSet(&detail);
  // source -> ds; making ds's source show detail, whose master is source
  EXPECT_EQ(DataSourceErrorText([&] { source.SetDataSet(&detail); }), SCircularDataLink);
  // The refused call leaves the source bound to ds.
  EXPECT_EQ(source.DataSet(), &ds);
  detailSource.SetDataSet(nullptr);
}

// ---------------------------------------------------------------- master links

class MasterLinkTest : public ::testing::Test {
protected:
  // Master rows are (i, 2i, 3i) for i = 1..3; "A; B" resolves to the fields A and B, as the first
  // master test checks.
  void SetUp() override {
    master.AddColumn(u"A", ftInteger);
    master.AddColumn(u"B", ftInteger);
    master.AddColumn(u"C", ftInteger);
    for (int i = 1; i <= 3; ++i) master.AddRow({i, i * 2, i * 3});
    detail.AddColumn(u"D", ftInteger);
    detail.AddRow({1});
    source.SetDataSet(&master);
    // Logs how many fields the link had resolved at each master change.
    link.OnMasterChange = [this](TMasterDataLink& l) {
      log.push_back("change " + std::to_string(l.Fields().size()));
    };
    link.OnMasterDisable = [this](TMasterDataLink&) { log.push_back("disable"); };
    link.SetFieldNames(u"A; B");
    link.SetDataSource(&source);
    detail.Open();
  }
  void TearDown() override {
    link.SetDataSource(nullptr);
    source.SetDataSet(nullptr);
    master.Close();
    detail.Close();
  }

  TArrayDataSet master{nullptr, u"Master"};
  TArrayDataSet detail{nullptr, u"Detail"};
  TDataSource source{nullptr};
  TMasterDataLink link{&detail};
  Log log;
};

TEST_F(MasterLinkTest, DetailHearsOfMasterRecordsThroughItsNamedFields) {
  master.Open();
  ASSERT_EQ(link.Fields().size(), 2u);
  EXPECT_EQ(link.Fields()[0], master.FieldByName(u"A"));
  EXPECT_EQ(link.Fields()[1], master.FieldByName(u"B"));
  master.Next();
  master.Edit();
  master.FieldByName(u"C")->SetAsInteger(9);  // not a link field
  master.FieldByName(u"B")->SetAsInteger(9);
  master.Cancel();
  master.Close();
  // opened, scrolled, edit began, B changed, cancel resynced; C changed nothing
  EXPECT_EQ(log, (Log{"change 2", "change 2", "change 2", "change 2", "change 2", "disable"}));
  // Binding the link through the source makes detail appear among master's detail datasets.
  EXPECT_EQ(master.GetDetailDataSets(), (std::vector<TDataSet*>{&detail}));
}

// A master scroll posts the detail's pending edit: the detail returns to browse mode and its
// stored row holds 5.
TEST_F(MasterLinkTest, MasterScrollPostsThePendingDetailEdit) {
  master.Open();
  detail.Edit();
  detail.FieldByName(u"D")->SetAsInteger(5);
  master.Next();
  EXPECT_EQ(detail.State(), dsBrowse);
  EXPECT_EQ(detail.IntAt(detail.rows[0], 0), 5);
}

TEST_F(MasterLinkTest, UnknownFieldNameIsRefused) {
  master.Open();
  // An unknown name raises an error that names the dataset and the field, and leaves the link with
  // no resolved fields.
  EXPECT_EQ(DataSourceErrorText([&] { link.SetFieldNames(u"A;Nope"); }), u"Master: Das Feld 'Nope' wurde nicht gefunden");
  EXPECT_TRUE(link.Fields().empty());
}

// ---------------------------------------------------------------- calculated and lookup fields

class CalcFieldsTest : public ::testing::Test {
protected:
  // Names maps K to N, with N null for K = 30; ds holds V = 10..40, so the lookup gives 100, 200,
  // null, and null again because no row has K = 40.
  void SetUp() override {
    names.AddColumn(u"K", ftInteger);
    names.AddColumn(u"N", ftInteger);
    names.AddRow({10, 100});
    names.AddRow({20, 200});
    names.AddRow({30, TArrayDataSet::kNull});
    names.Open();
    ds.AddColumn(u"V", ftInteger);
    for (int i = 1; i <= 4; ++i) ds.AddRow({i * 10});
    v = Make(u"V", fkData);
    twice = Make(u"Twice", fkCalculated);
    name = Make(u"Name", fkLookup);
    name->SetKeyFields(u"V");
    name->SetLookupDataSet(&names);
    name->SetLookupKeyFields(u"K");
    name->SetLookupResultField(u"N");
    // Records the dataset state on each call and sets Twice to 2 × V.
    ds.OnCalcFields = [this](TDataSet& d) {
      states.push_back(d.State());
      twice->SetAsInteger(v->AsInteger() * 2);
    };
  }
  void TearDown() override {
    ds.Close();
    names.Close();
    EXPECT_EQ(ds.liveBuffers, 0);
  }
  TField* Make(std::u16string aName, TFieldKind aKind) {
    auto* f = new TIntegerField(&ds);
    f->SetFieldName(std::move(aName));
    f->SetFieldKind(aKind);
    f->SetDataSet(&ds);
    return f;
  }
  // Formats "V Twice Name", printing "null" when the lookup found no row or found a null value.
  std::string Row() {
    return std::to_string(v->AsInteger()) + " " + std::to_string(twice->AsInteger()) + " " +
           (name->IsNull() ? std::string("null") : std::to_string(name->AsInteger()));
  }

  TArrayDataSet names{nullptr, u"Names"};
  TArrayDataSet ds;
  TField* v = nullptr;
  TField* twice = nullptr;
  TField* name = nullptr;
  std::vector<TDataSetState> states;
};

TEST_F(CalcFieldsTest, CalculatedAndLookupValuesFollowEachRecord) {
  ds.Open();
  // Two integer fields that are not stored, at 1 flag byte plus 4 value bytes each, give 10 bytes;
  // Name follows Twice, so its offset is 5.
  EXPECT_EQ(ds.CalcFieldsSize(), 2 * (4 + 1));  // flag byte and value each
  // A calculated field has no physical field number, so FieldNo is -1.
  EXPECT_EQ(twice->FieldNo(), -1);
  EXPECT_EQ(name->Offset(), 5);
  std::vector<std::string> rows;
  for (int i = 0; i < 10 && !ds.Eof(); ++i, ds.Next()) rows.push_back(Row());
  EXPECT_EQ(rows, (std::vector<std::string>{"10 20 100", "20 40 200", "30 60 null", "40 80 null"}));
  for (TDataSetState s : states) EXPECT_EQ(s, dsCalcFields);
}

TEST_F(CalcFieldsTest, EditingADataFieldRecalculatesAndKeepsModified) {
  ds.Open();
  ds.Edit();
  v->SetAsInteger(20);
  EXPECT_EQ(Row(), "20 40 200");
  EXPECT_TRUE(ds.Modified());
  EXPECT_EQ(ds.State(), dsEdit);
  // With auto calculation off, setting V to 30 leaves Twice and Name at 40 and 200; Cancel
  // restores the row and its calculated values.
  ds.SetAutoCalcFields(false);
  v->SetAsInteger(30);
  EXPECT_EQ(Row(), "30 40 200");
  ds.Cancel();
  EXPECT_EQ(Row(), "10 20 100");
}

// Writing a data field inside OnCalcFields makes Open raise, and the dataset is left closed with
// controls enabled again.
TEST_F(CalcFieldsTest, CalculationMayNotWriteDataFields) {
  ds.OnCalcFields = [this](TDataSet&) { v->SetAsInteger(1); };
  EXPECT_THROW(ds.Open(), EDatabaseError);
  EXPECT_FALSE(ds.Active());
  EXPECT_FALSE(ds.ControlsDisabled());
}

// An empty result field makes the lookup incomplete, and a lookup on ds itself is circular; either
// one stops Open.
TEST_F(CalcFieldsTest, IncompleteOrCircularLookupIsRefusedAtOpen) {
  name->SetLookupResultField(u"");
  EXPECT_EQ(DataSourceErrorText([&] { ds.Open(); }), u"Array1: Lookup-Information f\u00FCr Feld 'Name' ist unvollst\u00E4ndig");
  EXPECT_FALSE(ds.Active());
  name->SetLookupResultField(u"N");
  name->SetLookupDataSet(&ds);
  EXPECT_EQ(DataSourceErrorText([&] { ds.Open(); }), u"Array1: Zirkul\u00E4re Datenverkn\u00FCpfungen sind nicht erlaubt");
  EXPECT_FALSE(ds.Active());
}

// Lookup returns N from the matching row without moving names, and null on a miss; Locate moves ds
// to the match, and a failed Locate keeps the position.
TEST_F(CalcFieldsTest, LookupAndLocateSearchWithoutOrWithMoving) {
  ds.Open();
  EXPECT_EQ(names.Lookup(u"K", {platform::TnxVariant::FromInteger(20)}, u"N").AsInt64(), 200);
  EXPECT_TRUE(names.Lookup(u"K", {platform::TnxVariant::FromInteger(99)}, u"N").IsNull());
  EXPECT_TRUE(ds.Locate(u"V", {platform::TnxVariant::FromInteger(30)}, 0));
  EXPECT_EQ(Row(), "30 60 null");
  EXPECT_FALSE(ds.Locate(u"V", {platform::TnxVariant::FromInteger(31)}, 0));
  EXPECT_EQ(Row(), "30 60 null");
}

TEST(InternalCalcFields, EngineComputedFieldsAreRefreshedWhenADataFieldChanges) {
  TArrayDataSet ds;
  ds.AddColumn(u"V", ftInteger);
  ds.AddColumn(u"W", ftInteger, 0, false, true);
  ds.AddRow({1, 2});
  int calculations = 0;
  // OnCalcFields runs when a record is read even with no calculated field; setting V while editing
  // refreshes the engine-computed values once, counted by internalCalcRefreshes.
  ds.OnCalcFields = [&](TDataSet& d) {
    EXPECT_EQ(d.State(), dsCalcFields);
    ++calculations;
  };
  ds.Open();
  EXPECT_EQ(calculations, 1);  // calculated on reading, though no calculated field exists
  ds.Edit();
  ds.FieldByName(u"V")->SetAsInteger(5);
  EXPECT_EQ(ds.internalCalcRefreshes, 1);
  ds.Cancel();
  ds.Close();
}

}  // namespace
}  // namespace revurov
