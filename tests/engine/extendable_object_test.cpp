/*
 * Tests the option store that server objects share, mostly through a typed suite that runs every
 * option test once for each hooked class. Each test opens a session from the fixture's engine,
 * creates one or more objects under it, then checks the codes and values that OptionSet,
 * OptionGet, OptionClear and OptionList return. Tests also check what the change hook recorded.
 * Effective lookups use a cursor under a database under the session to check lookups that climb
 * through the parents. Two plain fixture tests cover the nested ignore-security count and the
 * encoded exception data.
 */
#include "engine/extendable_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "support/engine_fixture.h"

namespace revurov {
namespace {

using testing::TestCursor;
using testing::TestDatabase;
using testing::TestLockedOptions;
using testing::TestSession;

// Records the change hook.
using ExtendableObjectTest = testing::EngineFixture;

// Wraps any option-holding test class and overrides its change hook to log each call, so tests can
// assert which changes fired and in what order.
template <class Base>
class HookedOptions : public Base {
public:
  using Base::Base;
  // Public so tests can read and clear it; it keeps each name exactly as passed, so "a" then "A"
  // logs "a=1" and "A=2" even though one option is stored.
  std::vector<std::u16string> changes;

protected:
  // A removal through an empty value arrives here with an empty aValue, logged as "a=".
  void esoOptionChanged(std::u16string_view aName, std::u16string_view aValue) override {
    changes.push_back(std::u16string(aName) + u"=" + std::u16string(aValue));
  }
};

template <class T>
class OptionsTest : public testing::EngineFixture {};
using OptionClasses = ::testing::Types<HookedOptions<TestDatabase>, HookedOptions<TestLockedOptions>>;
// TypeParam is HookedOptions<TestDatabase> in one run and HookedOptions<TestLockedOptions> in the
// other, so both classes must meet every expectation.
TYPED_TEST_SUITE(OptionsTest, OptionClasses);

// Copies the list into a vector so EXPECT_EQ can compare and print a whole list at once.
std::vector<std::u16string> ExtendableObjectLines(const platform::TStringList& aList) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < aList.Count(); ++i) lines.push_back(aList[i]);
  return lines;
}

TYPED_TEST(OptionsTest, NamesCompareWithoutCaseAndEmptyValueRemoves) {
  TestSession* session = this->engine->Open();
  auto object = nxCreateServerObject<TypeParam>(session);
  EXPECT_EQ(object->OptionSet(u"a", u"1"), 0u);
  // Names compare without case, so this replaces "a" instead of adding a second option; the list
  // then shows the spelling of the last set.
  EXPECT_EQ(object->OptionSet(u"A", u"2"), 0u);
  platform::TStringList list;
  EXPECT_EQ(object->OptionList(list), 0u);
  EXPECT_EQ(ExtendableObjectLines(list), std::vector<std::u16string>{u"A=2"}) << "one line, named as last set";
  // Preset so the test proves OptionGet overwrites the output.
  std::u16string value = u"stale";
  EXPECT_EQ(object->OptionGet(u"a", value), 0u);
  EXPECT_EQ(value, u"2");

  // An empty value removes the option, so the next get fails with nxeObjectNotFound and still
  // empties the output.
  EXPECT_EQ(object->OptionSet(u"a", u""), 0u);
  EXPECT_EQ(object->OptionGet(u"a", value), nxeObjectNotFound);
  EXPECT_EQ(value, u"");
  EXPECT_EQ(object->changes, (std::vector<std::u16string>{u"a=1", u"A=2", u"a="}));
}

TYPED_TEST(OptionsTest, ClearingRemovesTheOptionAndAMissingOneAnswers8712) {
  TestSession* session = this->engine->Open();
  auto object = nxCreateServerObject<TypeParam>(session);
  object->OptionSet(u"only", u"1");
  // The different case still finds "only".
  EXPECT_EQ(object->OptionClear(u"ONLY"), 0u);
  platform::TStringList list;
  // A line put in first shows that OptionList replaces the list's contents instead of appending to
  // them.
  list.Add(u"junk");
  EXPECT_EQ(object->OptionList(list), 0u);
  EXPECT_EQ(list.Count(), 0);
  // Emptied so only calls made by the failing clear below would show.
  object->changes.clear();
  EXPECT_EQ(object->OptionClear(u"only"), nxeObjectNotFound);
  EXPECT_TRUE(object->changes.empty()) << "a missing option calls no hook";
}

// A name the name=value store would file under another option.
TYPED_TEST(OptionsTest, NamesThatCannotBeStoredAreRefusedWith9986) {
  TestSession* session = this->engine->Open();
  auto object = nxCreateServerObject<TypeParam>(session);
  object->OptionSet(u"a", u"1");
  // Each name is empty or holds "=", which a name=value line would split in the wrong place; every
  // operation refuses it, and OptionGet still empties its output.
  for (std::u16string_view name : {u"", u"a=b", u"=", u"a="}) {
    std::u16string value = u"stale";
    EXPECT_EQ(object->OptionSet(name, u"2"), nxeInvalidParameter);
    EXPECT_EQ(object->OptionGet(name, value), nxeInvalidParameter);
    EXPECT_EQ(value, u"");
    EXPECT_EQ(object->OptionGetEffective(name, value), nxeInvalidParameter);
    EXPECT_EQ(object->OptionClear(name), nxeInvalidParameter);
  }
  platform::TStringList list;
  object->OptionList(list);
  EXPECT_EQ(ExtendableObjectLines(list), std::vector<std::u16string>{u"a=1"}) << "option a is untouched";
}

// A cursor with its own "x" under a database with "x" and "y" under a
// session with "z".
TYPED_TEST(OptionsTest, EffectiveValuesClimbTheParents) {
  TestSession* session = this->engine->Open();
  auto db = nxCreateServerObject<TypeParam>(session);
  // Parenting the cursor to the database, itself under the session, gives a three-level chain.
  auto cursor = nxCreateServerObject<TypeParam>(db.get());
  session->OptionSet(u"z", u"session");
  db->OptionSet(u"x", u"db");
  db->OptionSet(u"y", u"db");
  cursor->OptionSet(u"x", u"cursor");

  // "x" is found on the cursor itself, "Y" on the database despite its case, "z" on the session
  // two levels up, and "w" nowhere, which gives nxeObjectNotFound and an empty value.
  struct Case {
    std::u16string_view name;
    uint32_t result;
    std::u16string_view value;
  } cases[] = {
      {u"x", 0, u"cursor"}, {u"Y", 0, u"db"}, {u"z", 0, u"session"}, {u"w", nxeObjectNotFound, u""}};
  for (const Case& c : cases) {
    std::u16string value = u"stale";
    EXPECT_EQ(cursor->OptionGetEffective(c.name, value), c.result);
    EXPECT_EQ(value, c.value);
  }
  platform::TStringList list;
  // The expected list holds the cursor's x over the database's and the database's y, but not the
  // session's z.
  EXPECT_EQ(cursor->OptionListEffective(list), 0u);
  EXPECT_EQ(ExtendableObjectLines(list), (std::vector<std::u16string>{u"x=cursor", u"y=db"}))
      << "the session's lines are not merged";

  // The session has no parent, so its effective list must equal its own.
  platform::TStringList own, effective;
  session->OptionList(own);
  session->OptionListEffective(effective);
  EXPECT_EQ(ExtendableObjectLines(effective), ExtendableObjectLines(own)) << "no parent: effective is own";
}

// Begin and End act as a count on the database: after two Begins one End leaves 1 and the cursor
// still ignores security, and the second End brings it to 0. The parent session never sees the
// count.
TEST_F(ExtendableObjectTest, IgnoreSecurityHoldsWhileAnAncestorCountsAbove0) {
  TestSession* session = engine->Open();
  auto db = nxCreateServerObject<TestDatabase>(session);
  auto cursor = nxCreateServerObject<TestCursor>(db.get());
  EXPECT_FALSE(cursor->IgnoreSecurity());
  db->BeginIgnoreSecurity();
  db->BeginIgnoreSecurity();
  EXPECT_TRUE(cursor->IgnoreSecurity());
  EXPECT_FALSE(session->IgnoreSecurity());
  db->EndIgnoreSecurity();
  EXPECT_TRUE(cursor->IgnoreSecurity());
  db->EndIgnoreSecurity();
  EXPECT_FALSE(cursor->IgnoreSecurity());
}

// Only checks that the encoded data changes once an option is set, not its layout.
TEST_F(ExtendableObjectTest, ExceptionDataListsTheOptions) {
  TestSession* session = engine->Open();
  auto db = nxCreateServerObject<TestLockedOptions>(session);
  std::u16string without = db->GetEncodedExceptionData(false);
  db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1");
  std::u16string with = db->GetEncodedExceptionData(false);
  EXPECT_NE(with, without);
}

}  // namespace
}  // namespace revurov
