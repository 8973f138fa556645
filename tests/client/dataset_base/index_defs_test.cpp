/*
 * Tests index definitions owned by a dataset. The definitions are filled on demand by the
 * dataset's UpdateIndexDefs override, found by name ignoring case, matched to field lists and
 * copied to another list. TIndexedDataSet supplies six fixed definitions and counts how often it
 * is asked, so each test can tell when a lookup caused a refill. Failures are checked through the
 * message text of EDatabaseError.
 */
#include "client/dataset_base/index_defs.h"

#include <gtest/gtest.h>

#include "client/dataset_base/db_errors.h"
#include "support/array_dataset.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

// Fills its index definitions when asked, counting the requests.
class TIndexedDataSet : public testing::TArrayDataSet {
public:
  // The definitions get the dataset as owner, which lets Update and the lookups call back into
  // UpdateIndexDefs.
  TIndexedDataSet() : indexDefs(this) {}
  TIndexDefs indexDefs;
  int updates = 0;

protected:
  // Clears first so that a repeated refill keeps the count at six instead of adding duplicates.
  void UpdateIndexDefs() override {
    ++updates;
    indexDefs.Clear();
    indexDefs.Add(u"Sequential Access Index", u"", 0);
    indexDefs.Add(u"ByName", u"Name", ixCaseInsensitive);
    indexDefs.Add(u"ByNameCity", u"Name;City", ixUnique);
    indexDefs.Add(u"ByCityName", u"City;Name", 0);
    indexDefs.Add(u"ByExpr", u"Zip", ixExpression);
    indexDefs.Add(u"ByNameX", u"NameX;Zip", 0);
  }
};

// Update asks the dataset once and sets the flag. After the flag is cleared, a field lookup asks
// again: updates goes to 2 while Count stays 6.
TEST(IndexDefs, UpdateAsksTheDatasetOnlyWhileNotMarkedUpdated) {
  TIndexedDataSet ds;
  EXPECT_FALSE(ds.indexDefs.Updated());
  ds.indexDefs.Update();
  ds.indexDefs.Update();
  EXPECT_EQ(ds.updates, 1);
  EXPECT_TRUE(ds.indexDefs.Updated());
  EXPECT_EQ(ds.indexDefs.Count(), 6);
  ds.indexDefs.SetUpdated(false);
  ds.indexDefs.FindIndexForFields(u"Name");
  EXPECT_EQ(ds.updates, 2);
  EXPECT_EQ(ds.indexDefs.Count(), 6);
}

// "name;city" finds ByNameCity, so field names are compared ignoring case. "City" finds ByCityName
// as its leading field. Asking for case-insensitive leaves only ByName, and ByExpr is never
// matched. "NameX" skips ByName because a prefix must end at a field boundary. The empty list
// finds the index with no fields.
TEST(IndexDefs, IndexForFieldsPrefersTheExactListThenAPrefixAtAFieldBoundary) {
  TIndexedDataSet ds;
  struct Case {
    const char16_t* fields;
    bool caseInsensitive;
    const char16_t* expected;  // null: none
  };
  const Case cases[] = {
      {u"Name", false, u"ByName"},
      {u"name;city", false, u"ByNameCity"},
      {u"City", false, u"ByCityName"},       // prefix
      {u"Name", true, u"ByName"},
      {u"Name;City", true, nullptr},         // not case-insensitive
      {u"Zip", false, nullptr},              // expression index
      {u"NameX", false, u"ByNameX"},         // "Name" is no field boundary of it
      {u"Nam", false, nullptr},
      {u"City;Name;Zip", false, nullptr},
      {u"", false, u"Sequential Access Index"},
  };
  // No Update is called before this, so the lookup itself must fill the definitions. It returns
  // null when nothing matches.
  for (const Case& c : cases) {
    const TIndexDef* def = ds.indexDefs.GetIndexForFields(c.fields, c.caseInsensitive);
    if (!c.expected) {
      EXPECT_EQ(def, nullptr) << def->Name.size();
    } else {
      ASSERT_NE(def, nullptr);
      EXPECT_EQ(def->Name, c.expected);
    }
  }
  EXPECT_EQ(ds.indexDefs.FindIndexForFields(u"City").Name, u"ByCityName");
  // FindIndexForFields raises where GetIndexForFields would return null, and the message names the
  // dataset and the field list.
  EXPECT_EQ(testing::MessageOf<EDatabaseError>([&] { ds.indexDefs.FindIndexForFields(u"Zip"); }),
            u"Array1: Kein Index f\u00FCr die Felder 'Zip' vorhanden");
}

TEST(IndexDefs, FindByNameIgnoresCaseAndNamesWhatIsMissing) {
  TIndexedDataSet ds;
  ds.indexDefs.Update();
  EXPECT_EQ(ds.indexDefs.Find(u"BYNAME").Fields, u"Name");
  // Positions follow the order of the Add calls in UpdateIndexDefs, so ByExpr is at 4.
  EXPECT_EQ(ds.indexDefs.IndexOf(u"byexpr"), 4);
  EXPECT_EQ(ds.indexDefs.IndexOf(u"Nope"), -1);
  EXPECT_EQ(testing::MessageOf<EDatabaseError>([&] { ds.indexDefs.Find(u"Nope"); }),
            u"Array1: Index 'Nope' nicht gefunden");
  // An out-of-range position raises, and the message names that position.
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { ds.indexDefs.Items(6); }), u"(6)");

  // Assign copies the definitions into a list without a dataset, so clearing the source leaves the
  // copy at six. The copy's updated flag stays false.
  TIndexDefs copy(nullptr);
  copy.Assign(ds.indexDefs);
  ds.indexDefs.Clear();
  ASSERT_EQ(copy.Count(), 6);
  EXPECT_EQ(copy.Items(2).Options, ixUnique);
  EXPECT_FALSE(copy.Updated());
  // Without a dataset there is nothing to ask and no name in the message.
  EXPECT_EQ(testing::MessageOf<EDatabaseError>([&] { copy.Find(u"Nope"); }), u"Index 'Nope' nicht gefunden");
}

}  // namespace
}  // namespace revurov
