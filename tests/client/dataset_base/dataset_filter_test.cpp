/*
 * Tests Find calls, filter setters and Locate on an array dataset that evaluates the framework's
 * filter trees row by row through the dictionary's simple-expression filter engine.
 * TFindingDataSet records the restart and direction flags of each FindRecord call, scans rows from
 * a start index in steps of +1 or -1, and moves to the first match. The fixture holds a dictionary
 * startup guard and six rows in which W is null on rows 2 and 5. The tests check where each find
 * lands, which flags it passed, that a bad filter raises without moving, which setters post a
 * pending edit, and how Locate matches key values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/dataset_base/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "dictionary/field_types.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/startup.h"
#include "lowlevel/strings/utils_locale.h"
#include "support/array_dataset.h"
#include "support/exception_message.h"
#include "support/test_fields_source.h"

namespace revurov {
namespace {

using platform::TnxVariant;
using testing::TArrayDataSet;

// An array dataset whose finds and Locate run the trees the framework
// builds through the engine's filter, row by row, as a cursor would.
class TFindingDataSet : public TArrayDataSet {
public:
  // The arguments of one FindRecord call, kept in call order.
  struct Call {
    bool restart, forward;
  };
  std::vector<Call> calls;

  // Scans forward from row 0 using the tree built from the key fields and values; RecNo is
  // 1-based, so a match at index 2 gives SetRecNo(3).
  bool Locate(std::u16string_view aKeyFields, const std::vector<TnxVariant>& aKeyValues,
              TLocateOptions aOptions) override {
    CheckBrowseMode();
    const int32_t index = FirstMatch(LocateExpression(aKeyFields, aKeyValues, aOptions), 0, 1);
    if (index < 0) return false;
    SetRecNo(index + 1);
    return true;
  }

protected:
  // Found is cleared first, so a failure or an exception leaves it false. The start index is 0 or
  // n - 1 when restarting, otherwise one step past the current record: on RecNo 3 going backward,
  // from = 3 - 1 - 1 = 1.
  bool FindRecord(bool aRestart, bool aGoForward) override {
    CheckBrowseMode();
    SetFound(false);
    calls.push_back({aRestart, aGoForward});
    const int32_t n = int32_t(rows.size());
    const int32_t step = aGoForward ? 1 : -1;
    const int32_t from = aRestart ? (aGoForward ? 0 : n - 1) : RecNo() - 1 + step;
    const int32_t index = FirstMatch(FilterExpression(Filter(), FilterOptions()), from, step);
    if (index < 0) return false;
    SetRecNo(index + 1);
    SetFound(true);
    return true;
  }

private:
  // Each column becomes one 4-byte Int32 field. Then, from aFrom in steps of aStep, each row fills
  // a fresh record and the first index the engine accepts is returned, or -1 once the scan leaves
  // the rows.
  int32_t FirstMatch(const std::vector<uint8_t>& aTree, int32_t aFrom, int32_t aStep) {
    testing::TestFieldsSource source;
    for (size_t c = 0; c < columns.size(); ++c) source.AddField(nxtInt32, 4, 4);
    TnxSimpleExpressionFilterDescriptor descriptor(aTree, u"", nxThreadAnsiCodePage());
    auto engine = TnxBaseFilterEngine::CreateFor(descriptor, &source);
    engine->ActivateFilter(0);
    for (int32_t i = aFrom; i >= 0 && i < int32_t(rows.size()); i += aStep) {
      std::vector<uint8_t> record = source.NewRecord();
      for (size_t c = 0; c < columns.size(); ++c) {
        const int64_t v = IntAt(rows[size_t(i)], c);
        // Null columns are left as NewRecord made them, which is what lets the W IS NOT NULL
        // filter skip rows 2 and 5.
        if (v != kNull) source.SetValue(record, int(c), int32_t(v));
      }
      if (engine->MatchesBuffer(record.data())) return i;
    }
    return -1;
  }
};

// V: 10 .. 60; W null on the second and fifth rows.
class DataSetFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ds.AddColumn(u"V", ftInteger);
    ds.AddColumn(u"W", ftInteger);
    for (int i = 1; i <= 6; ++i) ds.AddRow({i * 10, i == 2 || i == 5 ? TArrayDataSet::kNull : i});
    ds.Open();
  }
  void TearDown() override { ds.Close(); }
  int32_t V() { return ds.FieldByName(u"V")->AsInteger(); }

  // Declared before the dataset, so it is built first and destroyed last.
  TnxDictionaryStartupGuard startup_;
  TFindingDataSet ds;
};

TEST_F(DataSetFilterTest, FindsStepThroughTheRecordsTheFilterPassesWithoutFiltering) {
  ds.SetFilter(u"V > 10 AND W IS NOT NULL");  // 30, 40, 60
  struct Step {
    const char* what;
    bool (TDataSet::*find)();
    bool found;
    int32_t v;  // where the dataset stands afterwards
  };
  const Step steps[] = {
      {"FindFirst", &TDataSet::FindFirst, true, 30}, {"FindNext", &TDataSet::FindNext, true, 40},
      {"FindNext", &TDataSet::FindNext, true, 60},   {"FindNext at the end", &TDataSet::FindNext, false, 60},
      {"FindPrior", &TDataSet::FindPrior, true, 40}, {"FindLast", &TDataSet::FindLast, true, 60},
      {"FindPrior", &TDataSet::FindPrior, true, 40}, {"FindPrior", &TDataSet::FindPrior, true, 30},
      {"FindPrior at the start", &TDataSet::FindPrior, false, 30},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // A find reports its result both as its return value and through Found.
    EXPECT_EQ((ds.*(s.find))(), s.found);
    EXPECT_EQ(ds.Found(), s.found);
    EXPECT_EQ(V(), s.v);
  }
  // Finds move through the matches but never switch Filtered on.
  EXPECT_FALSE(ds.Filtered());
  ASSERT_EQ(ds.calls.size(), std::size(steps));
  // FindFirst and FindLast restart; FindNext scans forward and FindPrior backward from the current
  // record. The fourth step starts past the last row, finds nothing and stays on 60.
  const bool restarts[] = {true, false, false, false, false, true, false, false, false};
  const bool forwards[] = {true, true, true, true, false, false, false, false, false};
  for (size_t i = 0; i < ds.calls.size(); ++i) {
    EXPECT_EQ(ds.calls[i].restart, restarts[i]) << i;
    EXPECT_EQ(ds.calls[i].forward, forwards[i]) << i;
  }
}

TEST_F(DataSetFilterTest, FindWithABadFilterRaisesAndLeavesTheDatasetWhereItWas) {
  ds.SetFilter(u"V + 1 > 10");
  ds.Next();
  // The tree builder refuses "V + 1 > 10", and its message gives where in the text it failed; the
  // dataset stays on 20 with Found false.
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { ds.FindFirst(); }), u"Position 3");
  EXPECT_EQ(V(), 20);
  EXPECT_FALSE(ds.Found());
}

TEST_F(DataSetFilterTest, FilterSettersPostAPendingEditOnlyWhenTheyChangeWhatIsShown) {
  struct Case {
    const char* what;
    bool filtered;
    void (*set)(TDataSet&);
    bool posts;
  };
  // Each case sets the first row's V to 11 and then calls one setter. A setter that changes which
  // rows are shown posts the edit, so the row keeps 11. The others leave edit mode open, and the
  // test cancels back to 10.
  const Case cases[] = {
      {"text, unfiltered", false, [](TDataSet& d) { d.SetFilter(u"V > 0"); }, false},
      {"text, filtered", true, [](TDataSet& d) { d.SetFilter(u"V > 0"); }, true},
      {"options, unfiltered", false, [](TDataSet& d) { d.SetFilterOptions(foCaseInsensitive); }, false},
      {"options, filtered", true, [](TDataSet& d) { d.SetFilterOptions(foCaseInsensitive); }, true},
      {"handler, filtered", true, [](TDataSet& d) { d.SetOnFilterRecord([](TDataSet&, bool&) {}); }, true},
      {"switch", false, [](TDataSet& d) { d.SetFiltered(true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases run in order on one dataset, so the setters' values carry over, and the posting cases
    // put V back to 10.
    ds.SetFiltered(c.filtered);
    ds.First();
    ds.Edit();
    ds.FieldByName(u"V")->SetAsInteger(11);
    c.set(ds);
    EXPECT_EQ(ds.State(), c.posts ? dsBrowse : dsEdit);
    if (!c.posts) ds.Cancel();
    EXPECT_EQ(ds.IntAt(ds.rows[0], 0), c.posts ? 11 : 10);
    if (c.posts) {
      ds.Edit();
      ds.FieldByName(u"V")->SetAsInteger(10);
      ds.Post();
    }
  }
  EXPECT_EQ(ds.Filter(), u"V > 0");
  EXPECT_EQ(ds.FilterOptions(), foCaseInsensitive);
  EXPECT_TRUE(ds.Filtered());
  EXPECT_TRUE(bool(ds.OnFilterRecord()));
}

TEST(DataSetFilterOptionsTest, UnidirectionalDatasetRefusesFilterOptions) {
  TArrayDataSet ds;
  // A unidirectional dataset refuses filter options with SDataSetUnidirectional and keeps them at
  // 0.
  ds.SetUniDirectional(true);
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { ds.SetFilterOptions(foNoPartialCompare); }),
                  SDataSetUnidirectional);
  EXPECT_EQ(ds.FilterOptions(), 0);
}

TEST_F(DataSetFilterTest, LocateMatchesEveryKeyField) {
  struct Case {
    const char16_t* fields;
    std::vector<TnxVariant> values;
    bool found;
    int32_t v;
  };
  TnxVariant array = TnxVariant::VarArrayCreate({{0, 1}}, platform::varVariant);
  array.PutElement({0}, TnxVariant::FromInteger(40));
  array.PutElement({1}, TnxVariant::FromInteger(1));
  // Cases run in sequence, so a miss keeps the previous position: the fourth case stays on 20. A
  // null value matches the first null W, at 20; the array [40, 1] for the single field V finds 40;
  // the text "60" matches the integer 60.
  const Case cases[] = {
      {u"V", {TnxVariant::FromInteger(30)}, true, 30},
      {u"V;W", {TnxVariant::FromInteger(50), TnxVariant::Null()}, true, 50},
      {u"W", {TnxVariant::Null()}, true, 20},
      {u"V;W", {TnxVariant::FromInteger(50), TnxVariant::FromInteger(5)}, false, 20},
      {u"V", {array}, true, 40},
      {u"W;V", {TnxVariant::FromInteger(6), TnxVariant::FromString(u"60")}, true, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ds.Locate(c.fields, c.values, 0), c.found);
    EXPECT_EQ(V(), c.v);
  }
  // An unknown field name, or a value count that differs from the field count, raises instead of
  // searching.
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { ds.Locate(u"V;Nope", {TnxVariant(), TnxVariant()}, 0); }),
                  u"'Nope'");
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { ds.Locate(u"V;W", {TnxVariant::FromInteger(1)}, 0); }),
                  u"2 Felder mit 1 Werten");
}

}  // namespace
}  // namespace revurov
