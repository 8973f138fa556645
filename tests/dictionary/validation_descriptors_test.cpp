/*
 * Tests the lists of validation rules that belong to a field (TnxFieldValidationsDescriptor) or to
 * a record layout (TnxFieldsValidationsDescriptor): rule naming, where a rule applies, lookup,
 * removal, equality and the byte layout the lists write and read. Each test starts from the
 * TableTreeTest fixture's root and adds rules through AddValidation. It then either inspects the
 * list or round-trips it through SavedBytes and LoadBytes, comparing the result with streams built
 * by hand with TnxWriter. Cut, damaged or hand-crafted streams are loaded to check that reading
 * refuses them with a specific error code. A second fixture, KeyFieldRulesTest, covers min/max and
 * no-change rules, whose bounds are converted through the owning field and whose streams carry a
 * key field descriptor.
 */
#include "dictionary/descriptors/validation_descriptors.h"

#include <gtest/gtest.h>

#include <random>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary_tree_fixture.h"
#include "tests/support/concat.h"
#include "tests/support/exception_message.h"
#include "tests/support/tagged_bytes.h"
#include "tests/support/test_size.h"

namespace revurov::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixture that gives every test one empty field-level list and one empty record-level list, both
// under the fixture's root; tests add rules to them or compare them with lists they build
// themselves.
class ValidationDescriptorsTest : public TableTreeTest {
protected:
  // Field-level list: AddValidation with no class makes a TnxBaseFieldValidationDescriptor here,
  // as ARecordListTakesRecordLevelRulesOnly shows.
  TnxFieldValidationsDescriptor fieldRules{&root};
  // Record-level list: it refuses field-only classes such as TnxBaseFieldValidationDescriptor and
  // TnxMinMaxValidationDescriptor with nxeInvalidParameter, and its default class is
  // TnxBaseFieldsValidationDescriptor.
  TnxFieldsValidationsDescriptor recordRules{&root};

  // Adds a SQL CHECK rule under aName and sets its constraint text; the static_cast relies on
  // AddValidation returning an object of the class passed in. recordRules is passed here too, so
  // record lists are reached through this same reference type.
  TnxSqlCheckValidationDescriptor* AddCheck(TnxFieldValidationsDescriptor& aList, std::u16string_view aName,
                                            std::u16string_view aConstraint) {
    auto* rule = static_cast<TnxSqlCheckValidationDescriptor*>(
        aList.AddValidation(aName, &TnxSqlCheckValidationDescriptor::ClassInfo()));
    // The constraint is set only after AddValidation returns, so a refused name throws before any
    // constraint is stored.
    rule->SetConstraint(aConstraint);
    return rule;
  }
};

// Feeds names through AddValidation and checks which ones raise "Invalid name.": plain letters, a
// leading '$' and an inner space pass; an empty name, a leading space, a slash and a 129-character
// name fail.
TEST_F(ValidationDescriptorsTest, RuleNamesMustBeIdentifiers) {
  const struct {
    std::u16string Name;
    bool Valid;
  } cases[] = {{u"Positive", true}, {u"$System", true}, {u"two words", true}, {u"", false}, {u" Lead", false},
                 {u"a/b", false}, {std::u16string(129, u'x'), false}};
  // Every name is tried on the same list, so valid names accumulate; MessageOf yields the text
  // "(no exception)" when the lambda returns normally.
  for (const auto& c : cases) {
    const std::u16string message =
        MessageOf<EnxBaseFieldValidationDescriptorException>([&] { fieldRules.AddValidation(c.Name); });
    if (c.Valid)
      EXPECT_EQ(message, u"(no exception)") << platform::Utf16ToUtf8(c.Name);
    else
      EXPECT_TRUE(Contains(message, u"Invalid name.")) << platform::Utf16ToUtf8(message);
  }
  // Three names in the table are valid, so three rules remain; refused names leave nothing behind.
  EXPECT_EQ(fieldRules.ValidationCount(), 3);
  // The record list applies the same name check and reports it with code nxeInvalidName.
  EXPECT_EQ(CodeOf<EnxBaseFieldValidationDescriptorException>([&] { recordRules.AddValidation(u"a*b"); }),
            nxeInvalidName);
}

// A new rule applies at the server only. SetApplyAt then masks the requested set: a plain rule
// keeps both known bits, and a CHECK rule keeps only the server bit.
TEST_F(ValidationDescriptorsTest, ANewRuleAppliesAtTheServerAndACheckNeverAtTheClient) {
  TnxBaseFieldValidationDescriptor* plain = fieldRules.AddValidation(u"Plain");
  TnxSqlCheckValidationDescriptor* check = AddCheck(fieldRules, u"Check", u"Qty > 0");
  EXPECT_EQ(plain->GetApplyAt(), nxApplyAtBit(aaServer));
  EXPECT_EQ(check->GetApplyAt(), nxApplyAtBit(aaServer));
  // Each row holds the requested set, the plain rule's result and the CHECK rule's result. In row
  // 4, 0xFF comes back as nxApplyAtBoth for the plain rule and as the server bit for the check, so
  // unknown bits are dropped. In row 2, a client-only request leaves the check with no bits at
  // all.
  const struct {
    TnxApplyAtSet Set, Plain, Check;
  } cases[] = {{nxApplyAtBoth, nxApplyAtBoth, nxApplyAtBit(aaServer)},
               {nxApplyAtBit(aaClient), nxApplyAtBit(aaClient), 0},
               {0, 0, 0},
               {0xFF, nxApplyAtBoth, nxApplyAtBit(aaServer)}};
  // The same two rules are reused across rows, so each row's result must come from that row's
  // SetApplyAt alone and not from the previous value.
  for (const auto& c : cases) {
    plain->SetApplyAt(c.Set);
    check->SetApplyAt(c.Set);
    EXPECT_EQ(plain->GetApplyAt(), c.Plain);
    EXPECT_EQ(check->GetApplyAt(), c.Check);
  }
}

// Names compare without regard to case both when adding and when looking up; the lookups return an
// index, or -1 when nothing matches.
TEST_F(ValidationDescriptorsTest, NamesAreUniqueAndFoundWithoutRegardToCase) {
  fieldRules.AddValidation(u"Positive");
  AddCheck(fieldRules, u"Small", u"Qty < 10");
  // "POSITIVE" clashes with "Positive", and the message quotes the name as it was passed in.
  const std::u16string message =
      MessageOf<EnxFieldValidationsDescriptorException>([&] { fieldRules.AddValidation(u"POSITIVE"); });
  EXPECT_TRUE(Contains(message, u"Duplicated validation descriptor name: POSITIVE")) << platform::Utf16ToUtf8(message);
  // The clash check spans rules of any class: "small" clashes with the CHECK rule "Small" and is
  // reported as nxeNameNotUnique.
  EXPECT_EQ(CodeOf<EnxFieldValidationsDescriptorException>([&] { fieldRules.AddValidation(u"small"); }),
            nxeNameNotUnique);
  EXPECT_EQ(fieldRules.ValidationCount(), 2);

  // Rules keep insertion order, Positive at 0 and Small at 1, so the case-insensitive lookup finds
  // index 1.
  EXPECT_EQ(fieldRules.GetValidationDescriptorFromName(u"sMALL"), 1);
  EXPECT_EQ(fieldRules.GetValidationDescriptorFromName(u"Missing"), -1);
  // Class-name lookup ignores case too; the CHECK class finds index 1, and the base class name
  // finds index 0, the plain rule.
  EXPECT_EQ(fieldRules.GetValidationDescriptorFromClassName(u"tnxsqlcheckvalidationdescriptor"), 1);
  EXPECT_EQ(fieldRules.GetValidationDescriptorFromClassName(u"TnxBaseFieldValidationDescriptor"), 0);
  EXPECT_EQ(fieldRules.GetValidationDescriptorFromClassName(u"TnxMissing"), -1);

  // Removing by an out-of-range index (5 or -1) or by an unknown name is ignored without an
  // exception; the count stays 2.
  fieldRules.RemoveValidation(5);
  fieldRules.RemoveValidation(-1);
  fieldRules.RemoveValidation(u"Nothing");
  EXPECT_EQ(fieldRules.ValidationCount(), 2);
  // Removal by name also ignores case, and the remaining rule moves down to index 0.
  fieldRules.RemoveValidation(u"POSITIVE");
  ASSERT_EQ(fieldRules.ValidationCount(), 1);
  EXPECT_EQ(fieldRules.ValidationDescriptor(0)->Name(), u"Small");
  // Unlike removal, reading an index past the end throws, with code nxeInvalidParameter.
  EXPECT_EQ(CodeOf<EnxFieldValidationsDescriptorException>([&] { fieldRules.ValidationDescriptor(1); }),
            nxeInvalidParameter);
  fieldRules.Clear(false);
  EXPECT_EQ(fieldRules.ValidationCount(), 0);
}

// A record list refuses a field-level class with nxeInvalidParameter and a message naming both the
// required and the given class, and it adds nothing.
TEST_F(ValidationDescriptorsTest, ARecordListTakesRecordLevelRulesOnly) {
  const std::u16string message = MessageOf<EnxFieldValidationsDescriptorException>(
      [&] { recordRules.AddValidation(u"Rule", &TnxBaseFieldValidationDescriptor::ClassInfo()); });
  EXPECT_TRUE(Contains(message, u"TnxFieldsValidationsDescriptor.AddValidation: aClass must be of type "
                                u"TnxBaseFieldsValidationDescriptor but is of type TnxBaseFieldValidationDescriptor"))
      << platform::Utf16ToUtf8(message);
  EXPECT_EQ(CodeOf<EnxFieldValidationsDescriptorException>(
                [&] { recordRules.AddValidation(u"Rule", &TnxBaseFieldValidationDescriptor::ClassInfo()); }),
            nxeInvalidParameter);
  EXPECT_EQ(recordRules.ValidationCount(), 0);
  // A CHECK rule derives from the field rule base too.
  AddCheck(recordRules, u"Check", u"A < B");
  // Both lists accept the CHECK class, and the name "Check" may appear in each because names only
  // have to be unique within one list.
  AddCheck(fieldRules, u"Check", u"A < B");
  // With no class given, each list makes its own default: a TnxBaseFieldsValidationDescriptor for
  // the record list and a TnxBaseFieldValidationDescriptor for the field list.
  EXPECT_EQ(recordRules.AddValidation(u"Default")->ClassName(), u"TnxBaseFieldsValidationDescriptor");
  EXPECT_EQ(fieldRules.AddValidation(u"Default")->ClassName(), u"TnxBaseFieldValidationDescriptor");
}

// Builds the expected bytes of a list holding one CHECK rule named "Positive": list header with
// the list's ID, list version 1, count 1, then the rule's class name and name, its own header with
// its ID, base version 1, server and client flags, CHECK version 1, the constraint and the error
// message.
Bytes GoldenList(int32_t aListID, int32_t aRuleID) {
  return Written([&](TnxWriter& w) {
    WriteItemHeader(w, aListID);
    w.WriteInteger(int32_t{1});
    w.WriteInteger(int32_t{1});  // count
    // The class name is written before the rule's own header, so a reader learns which class to
    // create before it reaches the rule's data.
    w.WriteString(u"TnxSqlCheckValidationDescriptor");
    w.WriteString(u"Positive");
    WriteItemHeader(w, aRuleID);
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(true);   // server
    w.WriteBoolean(false);  // client
    w.WriteInteger(int32_t{1});
    // The constraint goes out through WriteWideString_, while names and the message use
    // WriteString.
    w.WriteWideString_(u"Qty > 0");
    w.WriteString(u"Qty must be positive");
  });
}

// Saves a one-rule record list, compares it byte for byte with GoldenList, and then loads it into
// a list that already holds a rule.
TEST_F(ValidationDescriptorsTest, AListIsWrittenAndReadRuleByRule) {
  TnxSqlCheckValidationDescriptor* check = AddCheck(recordRules, u"Positive", u"Qty > 0");
  check->SetErrorMessage(u"Qty must be positive");
  const Bytes expected = GoldenList(recordRules.ID(), check->ID());
  // Version 47501 and nxClientVersionIDs produce the same bytes.
  EXPECT_EQ(SavedBytes(recordRules, 47501), expected);
  EXPECT_EQ(SavedBytes(recordRules, nxClientVersionIDs), expected);

  TnxFieldsValidationsDescriptor back(&root);
  // The existing "Replaced" rule has to disappear on load: afterwards the list holds only the
  // streamed rule.
  back.AddValidation(u"Replaced");
  LoadBytes(back, expected);
  ASSERT_EQ(back.ValidationCount(), 1);
  // The dynamic_cast confirms that the class name in the stream made a
  // TnxSqlCheckValidationDescriptor.
  auto* read = dynamic_cast<TnxSqlCheckValidationDescriptor*>(back.ValidationDescriptor(0));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Name(), u"Positive");
  EXPECT_EQ(read->Constraint(), u"Qty > 0");
  EXPECT_EQ(read->ErrorMessage(), u"Qty must be positive");
  EXPECT_TRUE(back.IsEqual(&recordRules));

  // An empty list round-trips to an empty list: count 0 is written and read back with no rule
  // entries.
  TnxFieldValidationsDescriptor empty(&root);
  TnxFieldValidationsDescriptor emptyBack(&root);
  LoadBytes(emptyBack, SavedBytes(empty, 47501));
  EXPECT_EQ(emptyBack.ValidationCount(), 0);
}

// Saving for version 19999 throws nxeIncompatibleVersion from both the list and the single rule.
// The stream size stays 0, which shows the version is checked before the first byte is written.
TEST_F(ValidationDescriptorsTest, OlderClientsAreRefusedBeforeAnythingIsWritten) {
  AddCheck(fieldRules, u"Positive", u"Qty > 0");
  TnxMemoryStream s;
  {
    // The writer's block closes before GetSize is read, so the size reflects everything the writer
    // did.
    TnxWriter w(s);
    EXPECT_EQ(CodeOf<EnxFieldValidationsDescriptorException>([&] { fieldRules.SaveToWriter(w, 19999); }),
              nxeIncompatibleVersion);
    EXPECT_EQ(CodeOf<EnxBaseFieldValidationDescriptorException>(
                  [&] { fieldRules.ValidationDescriptor(0)->SaveToWriter(w, 19999); }),
              nxeIncompatibleVersion);
  }
  EXPECT_EQ(s.GetSize(), 0);
}

// Builds list streams by hand, each wrong in exactly one place, and checks the error code that
// loading raises.
TEST_F(ValidationDescriptorsTest, BadStreamsAreRefused) {
  // list writes an item header, the list version and the count, and then whatever aRules writes.
  const auto list = [](int32_t aVersion, int32_t aCount, const std::function<void(TnxWriter&)>& aRules) {
    return Written([&](TnxWriter& w) {
      WriteItemHeader(w);
      w.WriteInteger(aVersion);
      w.WriteInteger(aCount);
      aRules(w);
    });
  };
  // rule writes one rule entry in the GoldenList layout with the given class, name, base version
  // and CHECK version, and an empty error message.
  const auto rule = [](std::u16string_view aClass, std::u16string_view aName, int32_t aBaseVersion,
                       int32_t aCheckVersion) {
    return [=](TnxWriter& w) {
      w.WriteString(aClass);
      w.WriteString(aName);
      WriteItemHeader(w);
      w.WriteInteger(aBaseVersion);
      w.WriteBoolean(true);
      w.WriteBoolean(false);
      w.WriteInteger(aCheckVersion);
      w.WriteWideString_(u"A > 0");
      w.WriteString(u"");
    };
  };
  const auto nothing = [](TnxWriter&) {};
  // check is a well-formed CHECK rule named "R"; it is used for the duplicate case and the
  // huge-count case.
  const auto check = rule(u"TnxSqlCheckValidationDescriptor", u"R", 1, 1);
  // The cases are: list version 2, count -1, an unknown class, base version 2, CHECK version 0, an
  // empty name, and the same name twice. Only version 1 is accepted at each level, and names are
  // checked as in AddValidation.
  const struct {
    const char* What;
    Bytes Stream;
    uint32_t Code;
  } cases[] = {
      {"list version", list(2, 0, nothing), nxeIncompatibleStream},
      {"negative count", list(1, -1, nothing), nxeIncompatibleStream},
      {"unknown class", list(1, 1, rule(u"TnxFooValidationDescriptor", u"R", 1, 1)),
       nxeUnsupportedDictionaryDescriptor},
      {"rule base version", list(1, 1, rule(u"TnxSqlCheckValidationDescriptor", u"R", 2, 1)), nxeIncompatibleStream},
      {"check version", list(1, 1, rule(u"TnxSqlCheckValidationDescriptor", u"R", 1, 0)), nxeIncompatibleStream},
      {"bad name", list(1, 1, rule(u"TnxSqlCheckValidationDescriptor", u"", 1, 1)), nxeInvalidName},
      {"name twice", list(1, 2, [&](TnxWriter& w) { check(w), check(w); }), nxeNameNotUnique},
  };
  // Each case loads into a fresh target, and any EnxBaseException is accepted so that only its
  // code is compared. Reaching ADD_FAILURE means the stream loaded without an error.
  for (const auto& c : cases) {
    TnxFieldValidationsDescriptor target(&root);
    try {
      LoadBytes(target, c.Stream);
      ADD_FAILURE() << c.What << ": no exception";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code) << c.What;
    }
  }
  // The unknown-class message names the class exactly as it was read from the stream.
  const std::u16string message = MessageOf<EnxFieldValidationsDescriptorException>([&] {
    TnxFieldValidationsDescriptor target(&root);
    LoadBytes(target, list(1, 1, rule(u"TnxFooValidationDescriptor", u"R", 1, 1)));
  });
  EXPECT_TRUE(Contains(message, u"ValidationDescriptor class is not supported: TnxFooValidationDescriptor"))
      << platform::Utf16ToUtf8(message);

  // A count far beyond the bytes present ends at the stream's end, without
  // room being taken for it first.
  TnxFieldValidationsDescriptor target(&root);
  // With count 0x7FFFFFFF and one real rule, reading the second rule's class name runs into the
  // end of the bytes and throws platform::Exception.
  EXPECT_THROW(LoadBytes(target, list(1, 0x7FFFFFFF, check)), platform::Exception);
  // Every cut of a good stream is refused.
  AddCheck(fieldRules, u"Positive", u"Qty > 0");
  // good is a saved one-rule list; every proper prefix of it, from 0 bytes up to one byte short,
  // must throw.
  const Bytes good = SavedBytes(fieldRules, 47501);
  for (size_t n = 0; n < good.size(); ++n) {
    TnxFieldValidationsDescriptor cut(&root);
    EXPECT_THROW(LoadBytes(cut, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))), platform::Exception)
        << n;
  }
}

// The cases show that IsEqual depends on the constraint, the apply-at set and the rule count, but
// not on the CHECK error message.
TEST_F(ValidationDescriptorsTest, EqualityComparesRulesInOrder) {
  TnxFieldValidationsDescriptor other(&root);
  // fill clears a list and adds rules A and B, with B's constraint chosen per case, so each
  // comparison starts from identical lists except for one change.
  const auto fill = [&](TnxFieldValidationsDescriptor& aList, std::u16string_view aSecond) {
    aList.Clear(false);
    AddCheck(aList, u"A", u"X > 0");
    AddCheck(aList, u"B", aSecond);
  };
  fill(fieldRules, u"Y > 0");
  fill(other, u"Y > 0");
  EXPECT_TRUE(fieldRules.IsEqual(&other));
  // The error message is not part of the rule's meaning.
  static_cast<TnxSqlCheckValidationDescriptor*>(other.ValidationDescriptor(1))->SetErrorMessage(u"Other text");
  EXPECT_TRUE(fieldRules.IsEqual(&other));

  fill(other, u"Y >= 0");
  EXPECT_FALSE(fieldRules.IsEqual(&other));
  fill(other, u"Y > 0");
  other.ValidationDescriptor(0)->SetApplyAt(0);
  EXPECT_FALSE(fieldRules.IsEqual(&other));
  fill(other, u"Y > 0");
  other.RemoveValidation(1);
  EXPECT_FALSE(fieldRules.IsEqual(&other));
  // nullptr compares unequal, and so does the empty record list.
  EXPECT_FALSE(fieldRules.IsEqual(nullptr));
  EXPECT_FALSE(fieldRules.IsEqual(&recordRules));
}

// CheckValid(true) passes when every rule in the list is valid; here a CHECK rule with a
// constraint and a plain rule with no settings both qualify.
TEST_F(ValidationDescriptorsTest, CheckValidRunsEveryRule) {
  AddCheck(fieldRules, u"A", u"X > 0");
  fieldRules.AddValidation(u"B");
  EXPECT_NO_THROW(fieldRules.CheckValid(true));
}


// A field and a record layout carry their lists as the last part of their
// streams: a Boolean, then the list's class name and the list.
TEST_F(ValidationDescriptorsTest, FieldsAndRecordLayoutsCarryTheirLists) {
  // fieldWithout and fieldsWithout are the bytes saved with no lists. The assert checks that the
  // field's stream ends in a single false Boolean by comparing its last byte with falseTail.
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  const Bytes fieldWithout = SavedBytes(*qty, 47501);
  const Bytes fieldsWithout = SavedBytes(fields(), 47501);
  const Bytes falseTail = Written([](TnxWriter& w) { w.WriteBoolean(false); });
  ASSERT_TRUE(std::equal(falseTail.begin(), falseTail.end(), fieldWithout.end() - 1));

  // AddValidations gives the field and the record layout a new list each, and each list gets one
  // CHECK rule.
  AddCheck(*qty->AddValidations(), u"Positive", u"Qty > 0");
  AddCheck(*fields().AddValidations(), u"Sane", u"Qty < 1000");
  // withList rebuilds an expected stream: it drops the trailing false, then appends true, the
  // list's class name and the list's own saved bytes.
  const auto withList = [&](const Bytes& aWithout, const TnxFieldValidationsDescriptor& aList) {
    Bytes b(aWithout.begin(), aWithout.end() - static_cast<std::ptrdiff_t>(falseTail.size()));
    const Bytes tail = Written([&](TnxWriter& w) {
      w.WriteBoolean(true);
      w.WriteString(aList.ClassName());
    });
    const Bytes list = SavedBytes(aList, 47501);
    b.insert(b.end(), tail.begin(), tail.end());
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  // Only the field is compared byte for byte; the record layout's bytes are checked by loading
  // them back.
  EXPECT_EQ(SavedBytes(*qty, 47501), withList(fieldWithout, *qty->Validations()));
  const Bytes fieldsBytes = SavedBytes(fields(), 47501);

  // Loading into a separate root shows that both lists come from the bytes alone.
  TestRoot otherRoot;
  TnxFieldsDescriptor back(&otherRoot);
  LoadBytes(back, fieldsBytes);
  ASSERT_NE(back.Validations(), nullptr);
  // Loading the record layout also restores each field's list, because each field's stream sits
  // inside the layout's stream.
  ASSERT_NE(back.FieldDescriptor(0)->Validations(), nullptr);
  EXPECT_EQ(back.Validations()->ValidationDescriptor(0)->Name(), u"Sane");
  EXPECT_EQ(back.FieldDescriptor(0)->Validations()->ValidationDescriptor(0)->Name(), u"Positive");
  EXPECT_TRUE(back.IsEqual(&fields()));
  EXPECT_NO_THROW(back.CheckValid(true));

  // Dropping only a field's list already makes the copy unequal, so equality covers field lists as
  // well as the layout's own list.
  back.FieldDescriptor(0)->RemoveValidations();
  EXPECT_FALSE(back.IsEqual(&fields()));
  // RemoveValidations leaves Validations() null rather than pointing at an empty list.
  back.RemoveValidations();
  EXPECT_EQ(back.Validations(), nullptr);
  // Without lists the bytes are the ones written before any rule existed.
  qty->RemoveValidations();
  fields().RemoveValidations();
  EXPECT_EQ(SavedBytes(*qty, 47501), fieldWithout);
  EXPECT_EQ(SavedBytes(fields(), 47501), fieldsWithout);
  // With the lists removed on both sides, the copy equals the original again.
  EXPECT_TRUE(back.IsEqual(&fields()));
}

// A field's stream names its list class. Loading accepts TnxFieldValidationsDescriptor and
// TnxValidationsDescriptor, and refuses the record list class and a rule class with
// nxeUnsupportedDictionaryDescriptor.
TEST_F(ValidationDescriptorsTest, AListUnderTheWrongClassNameIsRefused) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  const Bytes without = SavedBytes(*qty, 47501);
  const auto named = [&](std::u16string_view aClassName) {
    // named cuts off the final false Boolean (one byte here), then appends true, the given class
    // name and the bytes of the empty field list.
    Bytes b(without.begin(), without.end() - 1);
    const Bytes tail = Written([&](TnxWriter& w) {
      w.WriteBoolean(true);
      w.WriteString(aClassName);
    });
    const Bytes list = SavedBytes(fieldRules, 47501);
    b.insert(b.end(), tail.begin(), tail.end());
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  const struct {
    std::u16string_view Name;
    uint32_t Code;
  } cases[] = {{u"TnxFieldValidationsDescriptor", 0},
               {u"TnxValidationsDescriptor", 0},
               {u"TnxFieldsValidationsDescriptor", nxeUnsupportedDictionaryDescriptor},
               {u"TnxSqlCheckValidationDescriptor", nxeUnsupportedDictionaryDescriptor}};
  for (const auto& c : cases) {
    // Each case loads into a new field named "T" plus the class name, which keeps field names
    // distinct; a code of 0 means the load raised nothing.
    TnxFieldDescriptor* target = AddField(Concat({u"T", c.Name}), nxtInt32);
    EXPECT_EQ(CodeOf<EnxBaseException>([&] { LoadBytes(*target, named(c.Name)); }), c.Code)
        << platform::Utf16ToUtf8(std::u16string(c.Name));
  }
}

TEST_F(ValidationDescriptorsTest, ListsOfAClassAreAddedOrEnsured) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  // Ensure makes the default list once and keeps it; Add always replaces.
  TnxFieldValidationsDescriptor* made = qty->EnsureValidations();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->ClassType(), &TnxFieldValidationsDescriptor::ClassInfo());
  made->AddValidation(u"Kept");
  // A second Ensure returns the same object with its rule still in place.
  EXPECT_EQ(qty->EnsureValidations(), made);
  EXPECT_EQ(qty->EnsureValidations()->ValidationCount(), 1);
  // AddValidations replaces the list with a new, empty one of the default field class.
  EXPECT_EQ(qty->AddValidations()->ValidationCount(), 0);

  TnxFieldsValidationsDescriptor* records = fields().EnsureValidations();
  records->AddValidation(u"Kept");
  EXPECT_EQ(fields().EnsureValidations(), records);
  EXPECT_EQ(&records->ClassType(), &TnxFieldsValidationsDescriptor::ClassInfo());
  // Passing a class to AddValidations gives a new empty list of exactly that class.
  EXPECT_EQ(fields().AddValidations(&TnxFieldsValidationsDescriptor::ClassInfo())->ValidationCount(), 0);

  // Each list takes only its own family; a refused class leaves the list.
  const struct {
    const char* name;
    bool forField;
    const TnxValidationsDescriptorClass* cls;
    uint32_t code;
  } cases[] = {
      {"a field's list on a field", true, &TnxFieldValidationsDescriptor::ClassInfo(), 0},
      {"a record's list on a field", true, &TnxFieldsValidationsDescriptor::ClassInfo(), nxeInvalidParameter},
      {"a field's list on the record", false, &TnxFieldValidationsDescriptor::ClassInfo(), nxeInvalidParameter},
      {"a record's list on the record", false, &TnxFieldsValidationsDescriptor::ClassInfo(), 0},
  };
  // Each case records the current list first, so that a refused class can be shown to leave that
  // same object in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TnxDictionaryItem* before =
        c.forField ? static_cast<TnxDictionaryItem*>(qty->Validations()) : fields().Validations();
    // The EXPECT inside the lambda runs only when AddValidations returns; on a throw, CodeOf
    // reports the exception's code instead.
    const uint32_t code = CodeOf<EnxBaseException>([&] {
      if (c.forField)
        EXPECT_EQ(&qty->AddValidations(c.cls)->ClassType(), c.cls);
      else
        EXPECT_EQ(&fields().AddValidations(c.cls)->ClassType(), c.cls);
    });
    EXPECT_EQ(code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(c.forField ? static_cast<TnxDictionaryItem*>(qty->Validations()) : fields().Validations(), before);
    }
  }
  // A read-only dictionary keeps what it has and makes nothing new.
  TnxFieldDescriptor* bare = AddField(u"Bare", nxtInt32);
  root.ReadOnly = true;
  // With ReadOnly set, Ensure still returns an existing list. Only making a new one throws
  // nxeDictionaryReadOnly, and bare stays without a list.
  EXPECT_EQ(qty->EnsureValidations(), qty->Validations());
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { bare->EnsureValidations(); }), nxeDictionaryReadOnly);
  EXPECT_EQ(bare->Validations(), nullptr);
  root.ReadOnly = false;
}

// A bare field saves for version 19999, but once it has a list, even an empty one, saving for that
// version throws nxeIncompatibleVersion.
TEST_F(ValidationDescriptorsTest, AFieldWithRulesIsNotWrittenForAnOlderClient) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  EXPECT_NO_THROW(SavedBytes(*qty, 19999));
  qty->AddValidations();
  EXPECT_EQ(CodeOf<EnxFieldDescriptorException>([&] { SavedBytes(*qty, 19999); }), nxeIncompatibleVersion);
}

// Streams come from disk and from clients: a damaged one is refused with an
// exception, never read beyond its end.
TEST_F(ValidationDescriptorsTest, DamagedListStreamsAreRefusedOrReadWhole) {
  // good holds a CHECK rule with a message and a plain rule applied at both sides.
  AddCheck(fieldRules, u"Positive", u"Qty > 0")->SetErrorMessage(u"Too small");
  fieldRules.AddValidation(u"Plain")->SetApplyAt(nxApplyAtBoth);
  const Bytes good = SavedBytes(fieldRules, 47501);
  // Rules with raw bounds and key fields, read under a field.
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  TnxFieldValidationsDescriptor* qtyRules = qty->AddValidations();
  auto* range = static_cast<TnxMinMaxValidationDescriptor*>(
      qtyRules->AddValidation(u"Range", &TnxMinMaxValidationDescriptor::ClassInfo()));
  range->SetMinAsVariant(platform::TnxVariant::FromInteger(1));
  range->SetMaxAsVariant(platform::TnxVariant::FromInteger(9));
  qtyRules->AddValidation(u"Fixed", &TnxNoChangeValidationDescriptor::ClassInfo())
      ->SetApplyAt(nxApplyAtBoth);
  // keyed is a saved field list holding a min/max rule with bounds 1 and 9 and a no-change rule,
  // so corrupted raw bounds and key-field bytes are exercised too.
  const Bytes keyed = SavedBytes(*qtyRules, 47501);
  // A fixed seed makes every run flip the same bytes; TestSize chooses how many rounds run.
  std::mt19937 random(21);
  const int rounds = TestSize(2000, 100000);
  for (int round = 0; round < rounds; ++round) {
    Bytes b = good;
    // Each round overwrites one to four random positions with random bytes, in a copy of each
    // stream.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
    TnxFieldValidationsDescriptor target(&root);
    TnxStaticMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
    TnxReader r(s);
    // Both a successful load and a platform::Exception are acceptable outcomes; an exception of
    // any other type ends the test.
    try {
      target.LoadFromReader(r);
    } catch (const platform::Exception&) {
    }
    Bytes k = keyed;
    for (int i = 0; i < flips; ++i) k[random() % k.size()] = static_cast<uint8_t>(random());
    TnxStaticMemoryStream ks(k.data(), static_cast<int64_t>(k.size()));
    TnxReader kr(ks);
    try {
      // Loading into a fresh list on qty each round gives the key-field rules a real field to read
      // their bounds and key fields against.
      qty->AddValidations()->LoadFromReader(kr);
    } catch (const platform::Exception&) {
    }
  }
}


// ---- rules that compare through their own key field ----

class KeyFieldRulesTest : public ValidationDescriptorsTest {
protected:
  // Adds a min/max rule to aField, reusing the field's list when it already has one so that
  // several rules can share it.
  TnxMinMaxValidationDescriptor* AddMinMax(TnxFieldDescriptor* aField, std::u16string_view aName = u"Range") {
    TnxFieldValidationsDescriptor* list = aField->Validations() ? aField->Validations() : aField->AddValidations();
    return static_cast<TnxMinMaxValidationDescriptor*>(
        list->AddValidation(aName, &TnxMinMaxValidationDescriptor::ClassInfo()));
  }
};

// A new min/max rule starts with a key field pointing at its parent field
// (nxKeyFieldOfParentField). After the base part, its stream holds rule version 1, a flag and the
// min bound's raw bytes, a false flag for the missing max, then a flag, the key field's class name
// and the key field's own bytes.
TEST_F(KeyFieldRulesTest, AMinMaxRuleIsWrittenWithRawBoundsAndItsKeyField) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  TnxMinMaxValidationDescriptor* rule = AddMinMax(qty);
  ASSERT_NE(rule->KeyField(), nullptr);
  EXPECT_EQ(rule->KeyField()->FieldNumber(), nxKeyFieldOfParentField);
  EXPECT_EQ(rule->KeyField()->Field(), qty);
  rule->SetMinAsVariant(platform::TnxVariant::FromInteger(10));
  const Bytes expected = Written([&](TnxWriter& w) {
    WriteItemHeader(w, rule->ID());
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(true);
    // The bound is stored as the field's raw value: Int32 10 is four bytes, low byte first.
    const uint8_t ten[4] = {10, 0, 0, 0};
    w.Write(ten, 4);
    w.WriteBoolean(false);
    w.WriteBoolean(true);
    w.WriteString(u"TnxKeyFieldDescriptor");
  });
  // The key field's own saved bytes follow its class name.
  Bytes withKey = expected;
  const Bytes key = SavedBytes(*rule->KeyField(), 47501);
  withKey.insert(withKey.end(), key.begin(), key.end());
  EXPECT_EQ(SavedBytes(*rule, 47501), withKey);

  // Read back through a field's list, as a field stream names the class.
  TnxFieldDescriptor* other = AddField(u"Other", nxtInt32);
  // Loading into another field's list ties the key field to that field, not to qty.
  LoadBytes(*other->AddValidations(), SavedBytes(*qty->Validations(), 47501));
  auto* back = dynamic_cast<TnxMinMaxValidationDescriptor*>(other->Validations()->ValidationDescriptor(0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetMinAsVariant().AsInt64(), 10);
  // The max that was never set reads back as a null variant.
  EXPECT_TRUE(back->GetMaxAsVariant().IsNull());
  EXPECT_EQ(back->KeyField()->Field(), other);
  // The two rules' key fields point at different fields, yet they compare equal, so equality does
  // not depend on which field the key refers to.
  EXPECT_TRUE(back->IsEqual(rule));

  // Without key field and with both bounds.
  rule->RemoveKeyField();
  rule->SetMaxAsVariant(platform::TnxVariant::FromInteger(-1));
  LoadBytes(*other->AddValidations(), SavedBytes(*qty->Validations(), 47501));
  back = static_cast<TnxMinMaxValidationDescriptor*>(other->Validations()->ValidationDescriptor(0));
  EXPECT_EQ(back->KeyField(), nullptr);
  // -1 as an Int32 bound is stored as four 0xFF bytes.
  EXPECT_EQ(back->Max(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(back->IsEqual(rule));
}

// A no-change rule has no bounds: right after its rule version come the key-field flag, the class
// name and the key's bytes. Here a case-insensitive text key is used.
TEST_F(KeyFieldRulesTest, ANoChangeRuleIsWrittenWithItsKeyField) {
  TnxFieldDescriptor* name = AddField(u"Name", nxtShortString, 20);
  auto* rule = static_cast<TnxNoChangeValidationDescriptor*>(
      name->AddValidations()->AddValidation(u"Fixed", &TnxNoChangeValidationDescriptor::ClassInfo()));
  // AddKeyField makes a key field of the given class; its IgnoreCase setting travels inside the
  // key's own bytes.
  auto* key = static_cast<TnxTextKeyFieldDescriptor*>(rule->AddKeyField(&TnxTextKeyFieldDescriptor::ClassInfo()));
  key->SetIgnoreCase(true);
  Bytes expected = Written([&](TnxWriter& w) {
    WriteItemHeader(w, rule->ID());
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(true);
    w.WriteString(u"TnxTextKeyFieldDescriptor");
  });
  const Bytes keyBytes = SavedBytes(*key, 47501);
  expected.insert(expected.end(), keyBytes.begin(), keyBytes.end());
  EXPECT_EQ(SavedBytes(*rule, 47501), expected);

  TnxFieldDescriptor* other = AddField(u"Other", nxtShortString, 20);
  LoadBytes(*other->AddValidations(), SavedBytes(*name->Validations(), 47501));
  auto* back = dynamic_cast<TnxNoChangeValidationDescriptor*>(other->Validations()->ValidationDescriptor(0));
  ASSERT_NE(back, nullptr);
  auto* backKey = dynamic_cast<TnxTextKeyFieldDescriptor*>(back->KeyField());
  ASSERT_NE(backKey, nullptr);
  EXPECT_TRUE(backKey->IgnoreCase());
  EXPECT_TRUE(back->IsEqual(rule));
  // Changing IgnoreCase on the original makes the pair unequal, so the key field takes part in
  // equality.
  key->SetIgnoreCase(false);
  EXPECT_FALSE(back->IsEqual(rule));
}

// Every cut of a good min/max stream, and three hand-built streams, must all be refused.
TEST_F(KeyFieldRulesTest, BadKeyFieldRuleStreamsAreRefused) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  TnxMinMaxValidationDescriptor* rule = AddMinMax(qty);
  rule->SetMinAsVariant(platform::TnxVariant::FromInteger(1));
  rule->SetMaxAsVariant(platform::TnxVariant::FromInteger(9));
  const Bytes good = SavedBytes(*rule, 47501);
  // Every cut of a good stream is refused, bounds included.
  for (size_t n = 0; n < good.size(); ++n) {
    // Each cut loads into a fresh rule under qty's list, so any failure comes from the cut and not
    // from a missing field.
    TnxMinMaxValidationDescriptor target(qty->Validations(), u"Target");
    EXPECT_THROW(LoadBytes(target, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))),
                 platform::Exception)
        << n;
  }
  // stream writes a rule with the given version, an optional min bound written with WriteInteger,
  // no max, and an optional key-field class name.
  const auto stream = [](int32_t aVersion, bool aBound, std::u16string_view aKeyClass) {
    return Written([&](TnxWriter& w) {
      WriteItemHeader(w);
      w.WriteInteger(int32_t{1});
      w.WriteBoolean(true);
      w.WriteBoolean(false);
      w.WriteInteger(aVersion);
      w.WriteBoolean(aBound);
      if (aBound) w.WriteInteger(int32_t{0});  // 5 bytes: more than any Int32 bound needs
      w.WriteBoolean(false);
      w.WriteBoolean(!aKeyClass.empty());
      if (!aKeyClass.empty()) w.WriteString(aKeyClass);
    });
  };
  // The cases are: rule version 2, an unknown key-field class, and a min bound in a rule whose
  // list belongs to no field.
  const struct {
    const char* What;
    Bytes Stream;
    bool InField;
    uint32_t Code;
  } cases[] = {
      {"version", stream(2, false, u""), true, nxeIncompatibleStream},
      {"unknown key field class", stream(1, false, u"TnxFooKeyFieldDescriptor"), true,
       nxeUnsupportedDictionaryDescriptor},
      {"bound outside a field", stream(1, true, u""), false, nxeIncompatibleStream},
  };
  for (const auto& c : cases) {
    TnxFieldValidationsDescriptor loose(&root);
    // loose is a list with no field; InField picks between it and qty's list as the owner of the
    // target rule.
    TnxMinMaxValidationDescriptor target(c.InField ? static_cast<TnxPersistent*>(qty->Validations()) : &loose,
                                         u"Target");
    EXPECT_EQ(CodeOf<EnxBaseFieldValidationDescriptorException>([&] { LoadBytes(target, c.Stream); }), c.Code)
        << c.What;
  }
  // The unknown key-class message names the class exactly as it was read from the stream.
  const std::u16string message = MessageOf<EnxMinMaxValidationDescriptorException>([&] {
    TnxMinMaxValidationDescriptor target(qty->Validations(), u"Target");
    LoadBytes(target, stream(1, false, u"TnxFooKeyFieldDescriptor"));
  });
  EXPECT_TRUE(Contains(message, u"KeyFieldDescriptor class is not supported: TnxFooKeyFieldDescriptor"))
      << platform::Utf16ToUtf8(message);
}

// Bounds are converted into raw bytes through the owning field's type; a failed conversion or a
// null variant leaves no bound.
TEST_F(KeyFieldRulesTest, BoundsFollowTheFieldsConversion) {
  TnxFieldDescriptor* qty = AddField(u"Qty", nxtInt32);
  TnxMinMaxValidationDescriptor* rule = AddMinMax(qty);
  rule->SetMinAsVariant(platform::TnxVariant::FromInteger(7));
  // Min() returns an optional byte vector: 7 as an Int32 is the bytes 7, 0, 0, 0.
  EXPECT_EQ(rule->Min(), (Bytes{7, 0, 0, 0}));
  // A value the field cannot take leaves no bound behind.
  EXPECT_THROW(rule->SetMinAsVariant(platform::TnxVariant::FromString(u"seven")), platform::Exception);
  EXPECT_FALSE(rule->Min().has_value());
  // Setting 9 and then Null clears the max again, and the getter then returns a null variant.
  rule->SetMaxAsVariant(platform::TnxVariant::FromInteger(9));
  rule->SetMaxAsVariant(platform::TnxVariant::Null());
  EXPECT_FALSE(rule->Max().has_value());
  EXPECT_TRUE(rule->GetMaxAsVariant().IsNull());
  // Outside a field there is nothing to convert with.
  TnxFieldValidationsDescriptor loose(&root);
  auto* lone = static_cast<TnxMinMaxValidationDescriptor*>(
      loose.AddValidation(u"Lone", &TnxMinMaxValidationDescriptor::ClassInfo()));
  // A rule whose list has no field throws nxeInvalidFieldDescriptor and keeps no min.
  EXPECT_EQ(CodeOf<EnxMinMaxValidationDescriptorException>(
                [&] { lone->SetMinAsVariant(platform::TnxVariant::FromInteger(1)); }),
            nxeInvalidFieldDescriptor);
  EXPECT_FALSE(lone->Min().has_value());
  // Bounds take part in equality.
  rule->SetMinAsVariant(platform::TnxVariant::FromInteger(7));
  // twin is a min/max rule with the same name on another Int32 field but with no bound yet, so it
  // differs until its min is also set to 7.
  TnxMinMaxValidationDescriptor* twin = AddMinMax(AddField(u"Twin", nxtInt32), u"Range");
  EXPECT_FALSE(twin->IsEqual(rule));
  twin->SetMinAsVariant(platform::TnxVariant::FromInteger(7));
  EXPECT_TRUE(twin->IsEqual(rule));
}

// CheckValid refuses min/max and no-change rules on blob fields with nxeInvalidFieldDescriptor and
// a message naming both the class and the field type. On the other types it passes and adds a
// default TnxKeyFieldDescriptor for the field when the rule has none.
TEST_F(KeyFieldRulesTest, BlobFieldsAreRefusedAndAMissingKeyFieldIsAdded) {
  const struct {
    const TnxValidationDescriptorClass* Class;
    TnxFieldType Type;
    const char16_t* Message;  // null: valid
  } cases[] = {
      {&TnxMinMaxValidationDescriptor::ClassInfo(), nxtBlobMemo,
       u"\"TnxMinMaxValidationDescriptor\" is not supported for field type \"nxtBlobMemo\""},
      {&TnxNoChangeValidationDescriptor::ClassInfo(), nxtBlob,
       u"\"TnxNoChangeValidationDescriptor\" is not supported for field type \"nxtBlob\""},
      {&TnxMinMaxValidationDescriptor::ClassInfo(), nxtBlobWideMemo,
       u"\"TnxMinMaxValidationDescriptor\" is not supported for field type \"nxtBlobWideMemo\""},
      {&TnxNoChangeValidationDescriptor::ClassInfo(), nxtInt64, nullptr},
      {&TnxMinMaxValidationDescriptor::ClassInfo(), nxtShortString, nullptr},
  };
  // n gives each field a distinct name (Fa, Fb, and so on) and labels failures.
  int n = 0;
  for (const auto& c : cases) {
    TnxFieldDescriptor* field = AddField(std::u16string{u'F', char16_t(u'a' + n++)}, c.Type, 10);
    // Each rule's key field is removed first, so the valid cases show CheckValid putting one back.
    auto* rule = static_cast<TnxKeyFieldValidationDescriptor*>(field->AddValidations()->AddValidation(u"R", c.Class));
    rule->RemoveKeyField();
    if (!c.Message) {
      EXPECT_NO_THROW(rule->CheckValid(true)) << n;
      ASSERT_NE(rule->KeyField(), nullptr) << n;
      EXPECT_EQ(rule->KeyField()->ClassName(), u"TnxKeyFieldDescriptor");
      EXPECT_EQ(rule->KeyField()->Field(), field);
      continue;
    }
    // The invalid cases run through the list's CheckValid, and the error arrives as the rule's
    // exception type with its code and message.
    try {
      field->Validations()->CheckValid(true);
      ADD_FAILURE() << n << ": no exception";
    } catch (const EnxBaseFieldValidationDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeInvalidFieldDescriptor) << n;
      EXPECT_TRUE(Contains(e.Message(), c.Message)) << platform::Utf16ToUtf8(e.Message());
    }
  }
  // Field-level only: a record list refuses them.
  EXPECT_EQ(CodeOf<EnxFieldValidationsDescriptorException>(
                [&] { recordRules.AddValidation(u"Range", &TnxMinMaxValidationDescriptor::ClassInfo()); }),
            nxeInvalidParameter);
}

}  // namespace
}  // namespace revurov::testing
