/*
 * Tests the referential integrity descriptor that hangs as a custom descriptor on a table. It
 * holds references, and each reference has a target cursor (table, relative or clone), field
 * sources, a target index name and actions. The fixture builds a small dictionary tree and puts
 * one descriptor on the root. The tests then drive validation messages and codes, field
 * renumbering, version-dependent stream layouts, equality, password handling, read-only refusals
 * and lookup by name. Most tests start from `CompleteReference`, so its settings are the baseline
 * that each test changes.
 */
#include "dictionary/descriptors/referential_integrity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/dictionary_tree_fixture.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/rtl_exception.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::LoadBytes;
using testing::MessageOf;
using testing::SavedBytes;


// A root table with fields A, B, C and a nested table Orders with a nested
// table Lines; referential integrity on the root and on Orders.
class RefIntegrityTest : public ::testing::Test {
protected:
  // Fields A, B and C are added first, so their numbers are 0, 1 and 2. The default field 1 in
  // `CompleteReference` is therefore B. Lines is nested in Orders, which lets relative paths such
  // as ".:Lines" resolve from Orders.
  RefIntegrityTest() {
    for (auto name : {u"A", u"B", u"C"}) dict.FieldsDescriptor().AddField(name, u"", nxtInt32, 0, 0, false);
    orders = dict.TablesDescriptor().AddTable(u"Orders");
    orders->FieldsDescriptor().AddField(u"Qty", u"", nxtInt16, 0, 0, false);
    orders->AddRecordDescriptor();
    lines = orders->TablesDescriptor().AddTable(u"Lines");
    lines->FieldsDescriptor().AddField(u"Text", u"", nxtInt32, 0, 0, false);
    lines->AddRecordDescriptor();
    ri = AddRI(dict);
  }
  // Adds the custom descriptor under `nxRefIntegrityName` with the integrity class info. The
  // static cast relies on `AddCustom` building an object of that class.
  static TnxRefIntegrityDescriptor* AddRI(TnxBaseTableDescriptor& aTable) {
    return static_cast<TnxRefIntegrityDescriptor*>(
        aTable.CustomDescsDescriptor().AddCustom(nxRefIntegrityName, &TnxRefIntegrityDescriptor::ClassInfo()));
  }
  // A reference that passes validation: table target, field source, action.
  TnxReferenceDescriptor* CompleteReference(TnxRefIntegrityDescriptor& aRI, int32_t aField = 1) {
    // Builds every part that `CheckValid(true)` demands: a target table name, a source with a
    // field number, a target index and one action. The new action is of the default block-delete
    // class.
    TnxReferenceDescriptor* r = aRI.AddReference();
    static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor()).SetTableName(u"Customers");
    // A new field source starts at field number -1 with no field (see DefaultsOfNewItems), so the
    // number has to be set here.
    static_cast<TnxFieldSourceDescriptor*>(r->AddSource())->SetFieldNumber(aField);
    r->SetTargetIndex(u"ByID");
    r->AddAction();
    return r;
  }
  TnxFieldSourceDescriptor& FieldSource(TnxReferenceDescriptor& aRef, int32_t aIndex = 0) {
    // The cast assumes the source at `aIndex` is a field source, which is the class `AddSource`
    // makes by default.
    return static_cast<TnxFieldSourceDescriptor&>(*aRef.Source(aIndex));
  }

  // Members are built in declaration order, so the startup guard exists before `dict` is built and
  // outlives it on destruction.
  TnxDictionaryStartupGuard startup;
  TnxDataDictionary dict;
  TnxNestedTableDescriptor* orders = nullptr;
  TnxNestedTableDescriptor* lines = nullptr;
  TnxRefIntegrityDescriptor* ri = nullptr;
};

// Checks the classes a new reference picks when none is given: a table target, a field source with
// no field and a block-delete action. Skip-on-null starts false.
TEST_F(RefIntegrityTest, DefaultsOfNewItems) {
  TnxReferenceDescriptor* r = ri->AddReference();
  EXPECT_EQ(&r->TargetCursor().ClassType(), &TnxTableTargetCursorDescriptor::ClassInfo());
  TnxBaseSourceDescriptor* s = r->AddSource();
  ASSERT_EQ(&s->ClassType(), &TnxFieldSourceDescriptor::ClassInfo());
  EXPECT_EQ(static_cast<TnxFieldSourceDescriptor*>(s)->FieldNumber(), -1);
  EXPECT_EQ(static_cast<TnxFieldSourceDescriptor*>(s)->Field(), nullptr);
  EXPECT_EQ(&r->AddAction()->ClassType(), &TnxBlockDeleteActionDescriptor::ClassInfo());
  EXPECT_FALSE(s->SkipOnNull());

  // Removing what is not there does nothing.
  ri->RemoveReference(5);
  // An index past the end and a negative index are both ignored, as is a null source pointer. The
  // counts therefore stay at 1.
  ri->RemoveReference(-1);
  r->RemoveSource(nullptr);
  EXPECT_EQ(ri->ReferenceCount(), 1);
  EXPECT_EQ(r->SourceCount(), 1);
  r->RemoveAction(0);
  EXPECT_EQ(r->ActionCount(), 0);
  // Removal by pointer takes out the reference that index-based removal left in place.
  ri->RemoveReference(r);
  EXPECT_EQ(ri->ReferenceCount(), 0);
}

// The cases show the order of checks: a missing source is reported even when the index and action
// are set. Next comes the target index, then the actions. A non-build check accepts every case.
TEST_F(RefIntegrityTest, AnIncompleteReferenceFailsOnlyForBuildAndNamesTheFirstGap) {
  struct Case {
    bool source, index, action;
    const char16_t* missing;
  } cases[] = {
      {false, false, false, u"No Referencing Fields"},
      {false, true, true, u"No Referencing Fields"},
      {true, false, false, u"Target Index Missing"},
      {true, true, false, u"No Actions Selected"},
  };
  for (const auto& c : cases) {
    // The trace narrows each UTF-16 unit to a char, which reads correctly only for ASCII text.
    SCOPED_TRACE(std::string(c.missing, c.missing + std::char_traits<char16_t>::length(c.missing)));
    TnxReferenceDescriptor* r = ri->AddReference();
    static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor()).SetTableName(u"Customers");
    if (c.source) static_cast<TnxFieldSourceDescriptor*>(r->AddSource())->SetFieldNumber(0);
    if (c.index) r->SetTargetIndex(u"ByID");
    if (c.action) r->AddAction();
    EXPECT_NO_THROW(ri->CheckValid(false));
    // Inside a dictionary that was never named the prefix has an empty name.
    EXPECT_HAS_TEXT(MessageOf<EnxReferenceDescriptorException>([&] { ri->CheckValid(true); }),
              std::u16string(u"TableName:  - Referential Integrity Descriptor - ") + c.missing);
    // Dropping the reference after each case leaves the descriptor empty again, so the next case
    // sees only its own gap.
    ri->RemoveReference(0);
  }
}

// The dictionary is read back under the name "Orders", so the message prefix carries that name.
// The test also checks that the exception code is 0 in this case.
TEST_F(RefIntegrityTest, TheMessageNamesTheDictionaryOrStandsAlone) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  r->RemoveAction(0);
  TnxMemoryStream s;
  // The dictionary must be written with a version number that includes the custom descriptor, so
  // the copy still holds the reference without actions.
  dict.WriteToStream(s, 47501);
  s.SetPosition(0);
  TnxDataDictionary named;
  named.ReadFromStream(s, u"Orders");
  TnxRefIntegrityDescriptor* read = nxGetRefIntegrityDescriptor(named);
  ASSERT_NE(read, nullptr);
  EXPECT_HAS_TEXT(MessageOf<EnxReferenceDescriptorException>([&] { read->CheckValid(true); }),
            u"TableName: Orders - Referential Integrity Descriptor - No Actions Selected");
  EXPECT_EQ(CodeOf<EnxReferenceDescriptorException>([&] { read->CheckValid(true); }), 0u);

  // A descriptor with no owning dictionary drops the whole "TableName:" part of the prefix. Here
  // the clone target has a source but no index, so the index gap is what gets named.
  TnxRefIntegrityDescriptor alone(nullptr, nxRefIntegrityName);
  alone.AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo())->AddSource();
  EXPECT_HAS_TEXT(MessageOf<EnxReferenceDescriptorException>([&] { alone.CheckValid(true); }),
            u"Referential Integrity Descriptor - Target Index Missing");
  EXPECT_FALSE(testing::Contains(MessageOf<EnxReferenceDescriptorException>([&] { alone.CheckValid(true); }),
                                 u"TableName"));
}

TEST_F(RefIntegrityTest, TableTargetsCheckTheirPath) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  auto& target = static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor());
  // An empty name gives code 10024 and a forbidden character gives code 10039. A path whose parts
  // are joined by ":.:" is accepted and kept verbatim.
  EXPECT_EQ(CodeOf<EnxTableTargetCursorDescriptorException>([&] { target.SetTableName(u""); }), 10024u);
  EXPECT_EQ(CodeOf<EnxTableTargetCursorDescriptorException>([&] { target.SetTableName(u"Bad*Name"); }), 10039u);
  EXPECT_EQ(CodeOf<EnxTableTargetCursorDescriptorException>([&] { target.SetTableName(u"T:?"); }), 10039u);
  target.SetTableName(u"Customers:.:Addresses");
  EXPECT_EQ(target.TableName(), u"Customers:.:Addresses");
  EXPECT_NO_THROW(ri->CheckValid(true));

  // A stream stores what it holds; validation finds the fault.
  for (const char16_t* name : {u"", u"Bad*Name"}) {
    TnxRefIntegrityDescriptor other(nullptr, nxRefIntegrityName);
    CompleteReference(other);
    std::vector<uint8_t> bytes = SavedBytes(other, 47501);
    // Customers -> the name to test, through a reference read from parts.
    TnxReferenceDescriptor* o = other.Reference(0);
    TnxMemoryStream s;
    {
      // The setter would throw for these names, so the bytes are built by hand. They hold the base
      // part written by the base class, then the integer 2, the name and an empty wide string.
      // Loading these bytes plants the bad name without any check.
      TnxWriter w(s);
      o->TargetCursor().TnxBaseTargetCursorDescriptor::SaveToWriter(w, 47501);
      w.WriteInteger(int32_t{2});
      w.WriteString(name);
      w.WriteWideString_(u"");
    }
    const auto* p = s.ByteArray();
    LoadBytes(o->TargetCursor(), std::vector<uint8_t>(p, p + s.GetSize()));
    const std::u16string expected =
        std::u16string(u"Referential Integrity Target Table Name ") + (*name ? u"Invalid [Bad*Name]" : u"must be set");
    EXPECT_HAS_TEXT(MessageOf<EnxTableTargetCursorDescriptorException>([&] { other.CheckValid(false); }), expected);
    EXPECT_EQ(CodeOf<EnxTableTargetCursorDescriptorException>([&] { other.CheckValid(false); }),
              *name ? 10039u : 10024u);
  }
}

// Because the descriptor sits on Orders, ".:Lines" resolves from Orders down to Lines, while a
// bare "Orders" resolves from the root. An empty name fails with code 10039, but an unresolvable
// path fails with code 10024 and then references no table.
TEST_F(RefIntegrityTest, RelativeTargetsResolveFromTheirTableOrTheRoot) {
  TnxRefIntegrityDescriptor* nested = AddRI(*orders);
  TnxReferenceDescriptor* r = nested->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  auto& target = static_cast<TnxRelativeTargetCursorDescriptor&>(r->TargetCursor());
  EXPECT_EQ(target.ReferencedTableName(), u"");
  EXPECT_HAS_TEXT(MessageOf<EnxRelativeTargetCursorDescriptorException>([&] { target.CheckValid(false); }),
            u"Referential Integrity Target Table must be set");
  EXPECT_EQ(CodeOf<EnxRelativeTargetCursorDescriptorException>([&] { target.CheckValid(false); }), 10039u);
  EXPECT_EQ(CodeOf<EnxRelativeTargetCursorDescriptorException>([&] { target.SetTableName(u"a*b"); }), 10039u);

  target.SetTableName(u".:Lines");
  EXPECT_EQ(target.ResolveTable(), lines);
  EXPECT_EQ(target.ReferencedTableName(), lines->btdFullName());
  EXPECT_TRUE(target.References(lines));
  EXPECT_FALSE(target.References(orders));
  target.SetTableName(u"Orders");
  EXPECT_EQ(target.ResolveTable(), orders);
  EXPECT_NO_THROW(target.CheckValid(true));
  target.SetTableName(u".:Missing");
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { target.CheckValid(false); }), 10024u);
  EXPECT_FALSE(target.References(lines));

  // The clone target is the table that holds the reference.
  TnxReferenceDescriptor* self = nested->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo());
  EXPECT_EQ(self->TargetCursor().ReferencedTableName(), orders->btdFullName());
  EXPECT_TRUE(self->TargetCursor().References(orders));
}

TEST_F(RefIntegrityTest, AReferenceReferencesTheTargetIndexOfItsTargetTable) {
  // Both tables get an index named ByQty. This shows that the lookup follows the reference's own
  // target table and not just the index name.
  orders->EnsureIndicesDescriptor()->AddIndex(u"ByQty", 0, idAll, u"");
  lines->EnsureIndicesDescriptor()->AddIndex(u"ByQty", 0, idAll, u"");
  TnxReferenceDescriptor* r = ri->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  static_cast<TnxRelativeTargetCursorDescriptor&>(r->TargetCursor()).SetTableName(u"Orders");
  // Lower-case "byqty" still matches "ByQty", so index names are compared without case.
  r->SetTargetIndex(u"byqty");
  const TnxIndexDescriptor* inOrders = orders->IndicesDescriptor()->IndexDescriptor(0);
  const TnxIndexDescriptor* inLines = lines->IndicesDescriptor()->IndexDescriptor(0);
  EXPECT_TRUE(r->References(inOrders));
  EXPECT_FALSE(r->References(inLines));
  r->SetTargetIndex(u"Other");
  EXPECT_FALSE(r->References(inOrders));
}

// Field 2 is C. Removing field 0 shifts the source to number 1 and it still resolves to C.
// Removing C itself is refused and leaves two fields. Inserting at 0 moves the source to 2, while
// the unset source stays at -1.
TEST_F(RefIntegrityTest, FieldSourcesFollowTheirField) {
  TnxReferenceDescriptor* r = CompleteReference(*ri, 2);
  TnxFieldSourceDescriptor& source = FieldSource(*r);
  TnxFieldSourceDescriptor& unset = *static_cast<TnxFieldSourceDescriptor*>(r->AddSource());
  EXPECT_EQ(source.Field()->Name(), u"C");
  dict.FieldsDescriptor().RemoveField(0);
  EXPECT_EQ(source.FieldNumber(), 1);
  EXPECT_EQ(source.Field()->Name(), u"C");
  EXPECT_HAS_TEXT(MessageOf<EnxFieldSourceDescriptorException>([&] { dict.FieldsDescriptor().RemoveField(1); }),
            u"Cannot remove field C because it is still referenced by an index");
  EXPECT_EQ(dict.FieldsDescriptor().FieldCount(), 2);
  dict.FieldsDescriptor().InsertFieldAt(0, u"Z", u"", nxtInt32, 0, 0, false);
  EXPECT_EQ(source.FieldNumber(), 2);
  EXPECT_EQ(unset.FieldNumber(), -1);

  // Number 7 lies past the last field, so `Field()` is null and even a non-build check fails, with
  // code 10004.
  unset.SetFieldNumber(7);
  EXPECT_EQ(unset.Field(), nullptr);
  EXPECT_HAS_TEXT(MessageOf<EnxFieldSourceDescriptorException>([&] { ri->CheckValid(false); }), u"Invalid field number: 7");
  EXPECT_EQ(CodeOf<EnxFieldSourceDescriptorException>([&] { ri->CheckValid(false); }), 10004u);
}

TEST_F(RefIntegrityTest, StreamsRoundTripEveryClass) {
  const TnxActionDescriptorClass* actions[] = {
      &TnxCascadeDeleteActionDescriptor::ClassInfo(),    &TnxClearDeleteActionDescriptor::ClassInfo(),
      &TnxSetDefaultDeleteActionDescriptor::ClassInfo(), &TnxBlockDeleteActionDescriptor::ClassInfo(),
      &TnxCascadeModifyActionDescriptor::ClassInfo(),    &TnxClearModifyActionDescriptor::ClassInfo(),
      &TnxSetDefaultModifyActionDescriptor::ClassInfo(), &TnxBlockModifyActionDescriptor::ClassInfo(),
      &TnxTargetRequiredActionDescriptor::ClassInfo()};
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  // `CompleteReference` already added one block-delete action, so the read copy holds 10 actions
  // and `actions[i]` sits at index i + 1. Only `actions[2]` gets skip-on-null, which lands it at
  // index 3.
  for (const auto* cls : actions) r->AddAction(cls)->SetSkipOnNull(cls == actions[2]);
  FieldSource(*r).SetSkipOnNull(true);
  TnxReferenceDescriptor* rel = ri->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  static_cast<TnxRelativeTargetCursorDescriptor&>(rel->TargetCursor()).SetTableName(u"Orders:Lines");
  rel->SetTargetIndex(u"X");
  ri->AddReference(nullptr, &TnxCloneTargetCursorDescriptor::ClassInfo());

  TnxRefIntegrityDescriptor copy(nullptr, nxRefIntegrityName);
  // A standalone descriptor reads the bytes. `IsEqual` and a second save producing identical bytes
  // together show that nothing is lost or added.
  LoadBytes(copy, SavedBytes(*ri, 47501));
  ASSERT_EQ(copy.ReferenceCount(), 3);
  EXPECT_TRUE(ri->IsEqual(&copy));
  EXPECT_EQ(SavedBytes(copy, 47501), SavedBytes(*ri, 47501));
  EXPECT_TRUE(FieldSource(*copy.Reference(0)).SkipOnNull());
  EXPECT_EQ(FieldSource(*copy.Reference(0)).FieldNumber(), 1);
  ASSERT_EQ(copy.Reference(0)->ActionCount(), 10);
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(&copy.Reference(0)->Action(i + 1)->ClassType(), actions[i]);
  EXPECT_TRUE(copy.Reference(0)->Action(3)->SkipOnNull());
  EXPECT_EQ(static_cast<TnxRelativeTargetCursorDescriptor&>(copy.Reference(1)->TargetCursor()).TableName(),
            u"Orders:Lines");

  // Reading into a filled descriptor replaces its references.
  LoadBytes(copy, SavedBytes(*ri, 47501));
  EXPECT_EQ(copy.ReferenceCount(), 3);

  // The whole dictionary carries it.
  std::unique_ptr<TnxDataDictionary> duplicate = dict.Duplicate();
  EXPECT_TRUE(dict.IsEqual(duplicate.get()));
  ASSERT_NE(nxGetRefIntegrityDescriptor(*duplicate), nullptr);
  EXPECT_TRUE(ri->IsEqual(nxGetRefIntegrityDescriptor(*duplicate)));
}

// Equality sees every setting the stream carries.
TEST_F(RefIntegrityTest, EqualityComparesEveryStreamedSetting) {
  using Change = std::function<void(TnxReferenceDescriptor&)>;
  // Gives case lambdas typed access to the table target of a reference.
  auto table = [](TnxReferenceDescriptor& r) -> TnxTableTargetCursorDescriptor& {
    return static_cast<TnxTableTargetCursorDescriptor&>(r.TargetCursor());
  };
  struct Case {
    const char* name;
    Change change;
    bool equal;
  } cases[] = {
      {"table name in other case", [&](TnxReferenceDescriptor& r) { table(r).SetTableName(u"CUSTOMERS"); }, true},
      {"target index in other case", [](TnxReferenceDescriptor& r) { r.SetTargetIndex(u"byid"); }, true},
      {"table name", [&](TnxReferenceDescriptor& r) { table(r).SetTableName(u"Suppliers"); }, false},
      {"password", [&](TnxReferenceDescriptor& r) { table(r).SetPassword(u"secret"); }, false},
      {"target index", [](TnxReferenceDescriptor& r) { r.SetTargetIndex(u"ByName"); }, false},
      {"source field", [this](TnxReferenceDescriptor& r) { FieldSource(r).SetFieldNumber(2); }, false},
      {"source skip on null", [this](TnxReferenceDescriptor& r) { FieldSource(r).SetSkipOnNull(true); }, false},
      {"action skip on null", [](TnxReferenceDescriptor& r) { r.Action(0)->SetSkipOnNull(true); }, false},
      {"action class",
       [](TnxReferenceDescriptor& r) {
         r.RemoveAction(0);
         r.AddAction(&TnxCascadeDeleteActionDescriptor::ClassInfo());
       },
       false},
      {"one more source", [](TnxReferenceDescriptor& r) { r.AddSource(); }, false},
  };
  // Each case builds a fresh complete reference and changes one setting. Equality is checked in
  // both directions, so a one-sided comparison would fail. Case-only differences in the table name
  // or index name count as equal; every other change counts as unequal.
  TnxRefIntegrityDescriptor base(nullptr, nxRefIntegrityName);
  CompleteReference(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TnxRefIntegrityDescriptor other(nullptr, nxRefIntegrityName);
    c.change(*CompleteReference(other));
    EXPECT_EQ(base.IsEqual(&other), c.equal);
    EXPECT_EQ(other.IsEqual(&base), c.equal);
  }
  TnxRefIntegrityDescriptor two(nullptr, nxRefIntegrityName);
  CompleteReference(two);
  CompleteReference(two);
  // A second identical reference still makes the descriptors unequal, so the reference count takes
  // part in equality.
  EXPECT_FALSE(base.IsEqual(&two));
}

TEST_F(RefIntegrityTest, OldClientsGetTheFirstLayoutOrAnError) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  TnxFieldSourceDescriptor& source = FieldSource(*r);

  // Version 1 without the Boolean.
  TnxMemoryStream s;
  {
    TnxWriter w(s);
    // Saving at version 19999 must give exactly these hand-written bytes. Reading them back equals
    // the original because none of the settings that are left out had been set.
    source.TnxDictionaryItem::SaveToWriter(w, 19999);
    w.WriteInteger(int32_t{1});
    w.WriteInteger(int32_t{1});
    w.WriteInteger(int32_t{1});
  }
  const auto* p = s.ByteArray();
  EXPECT_EQ(SavedBytes(source, 19999), std::vector<uint8_t>(p, p + s.GetSize()));
  TnxRefIntegrityDescriptor old(nullptr, nxRefIntegrityName);
  LoadBytes(old, SavedBytes(*ri, 19999));
  EXPECT_TRUE(ri->IsEqual(&old));

  // Each lambda sets one setting the old layout cannot hold. Once it is set, saving at 19999
  // throws code 12039, while saving at 20000 works.
  const std::function<void()> refusals[] = {
      [&] { source.SetSkipOnNull(true); },
      [&] { r->Action(0)->SetSkipOnNull(true); },
      [&] { static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor()).SetPassword(u"pw"); },
  };
  for (size_t i = 0; i < std::size(refusals); ++i) {
    SCOPED_TRACE(i);
    TnxRefIntegrityDescriptor fresh(nullptr, nxRefIntegrityName);
    // `fresh` is read before the change. Assigning its target cursor back restores the earlier
    // state, including an empty password, since the version 47501 stream leaves the password out.
    // The two skip flags are reset directly, so each case starts from the original reference.
    LoadBytes(fresh, SavedBytes(*ri, 47501));
    refusals[i]();
    EXPECT_EQ(CodeOf<EnxBaseException>([&] { SavedBytes(*ri, 19999); }), 12039u);
    EXPECT_NO_THROW(SavedBytes(*ri, 20000));
    ri->Reference(0)->TargetCursor().Assign(&fresh.Reference(0)->TargetCursor());
    source.SetSkipOnNull(false);
    r->Action(0)->SetSkipOnNull(false);
  }
}

// The password stays in the server's own copies.
TEST_F(RefIntegrityTest, ThePasswordIsLeftOutOfStreamsForClients) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  auto& target = static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor());
  target.SetPassword(u"s3cret");

  // Without a storage scope, a saved stream leaves out the password, and the copy reads it back
  // empty.
  TnxRefIntegrityDescriptor forClient(nullptr, nxRefIntegrityName);
  LoadBytes(forClient, SavedBytes(*ri, 47501));
  EXPECT_EQ(static_cast<TnxTableTargetCursorDescriptor&>(forClient.Reference(0)->TargetCursor()).Password(), u"");

  std::vector<uint8_t> stored;
  {
    // While this scope object lives, saving includes the password. The test then checks that the
    // scope's flag is clear once the scope closes.
    TnxDictStorageStream scope;
    stored = SavedBytes(*ri, 47501);
  }
  TnxRefIntegrityDescriptor own(nullptr, nxRefIntegrityName);
  LoadBytes(own, stored);
  EXPECT_EQ(static_cast<TnxTableTargetCursorDescriptor&>(own.Reference(0)->TargetCursor()).Password(), u"s3cret");
  EXPECT_FALSE(TnxDictStorageStream::Active());

  TnxRefIntegrityDescriptor copy(nullptr, nxRefIntegrityName);
  // `Assign` and `Duplicate` copy the password in memory, and no copy scope is left active
  // afterwards.
  copy.Assign(ri);
  EXPECT_EQ(static_cast<TnxTableTargetCursorDescriptor&>(copy.Reference(0)->TargetCursor()).Password(), u"s3cret");
  EXPECT_TRUE(ri->IsEqual(&copy));
  std::unique_ptr<TnxDataDictionary> duplicate = dict.Duplicate();
  EXPECT_TRUE(ri->IsEqual(nxGetRefIntegrityDescriptor(*duplicate)));
  EXPECT_FALSE(TnxDictCopyScope::Active());

  // The whole dictionary written for a client holds no trace of it.
  TnxMemoryStream s;
  dict.WriteToStream(s, 47501);
  const std::u16string secret = u"s3cret";
  // The stream is searched for the password both as 8-bit bytes and as low-byte-first UTF-16. A
  // match in either form would fail.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.ByteArray());
  const std::vector<uint8_t> all(bytes, bytes + s.GetSize());
  const std::string narrow(secret.begin(), secret.end());
  std::vector<uint8_t> wide;
  for (char16_t c : secret) {
    wide.push_back(static_cast<uint8_t>(c & 0xFF));
    wide.push_back(static_cast<uint8_t>(c >> 8));
  }
  EXPECT_EQ(std::search(all.begin(), all.end(), narrow.begin(), narrow.end()), all.end());
  EXPECT_EQ(std::search(all.begin(), all.end(), wide.begin(), wide.end()), all.end());
}

TEST_F(RefIntegrityTest, ReadersRefuseUnknownVersionsAndClasses) {
  // A version number of 3 is written right after the base item part, for a source and for an
  // action. Both reads must fail with code 15498.
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  // A source or action layout of version 3.
  for (TnxDictionaryItem* item : {static_cast<TnxDictionaryItem*>(r->Source(0)),
                                  static_cast<TnxDictionaryItem*>(r->Action(0))}) {
    TnxMemoryStream s;
    {
      TnxWriter w(s);
      item->TnxDictionaryItem::SaveToWriter(w, 47501);
      w.WriteInteger(int32_t{3});
    }
    const auto* p = s.ByteArray();
    const std::vector<uint8_t> bytes(p, p + s.GetSize());
    EXPECT_EQ(CodeOf<EnxDictionaryItemException>([&] { LoadBytes(*item, bytes); }), 15498u);
  }

  struct Case {
    std::u16string from, to, message;
  } cases[] = {
      {u"TnxReferenceDescriptor", u"TnxReferenceDescriptoX", u"ReferenceDescriptor class is not supported: "},
      {u"TnxTableTargetCursorDescriptor", u"TnxTableTargetCursorDescriptoX",
       u"TargetCursorDescriptor class is not supported: "},
      {u"TnxFieldSourceDescriptor", u"TnxFieldSourceDescriptoX", u"SourceDescriptor class is not supported: "},
      {u"TnxBlockDeleteActionDescriptor", u"TnxBlockDeleteActionDescriptoX",
       u"ActionDescriptor class is not supported: "},
  };
  const std::vector<uint8_t> good = SavedBytes(*ri, 47501);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from.begin(), c.from.end()));
    std::vector<uint8_t> bytes = good;
    // Class names are 8-bit strings in the stream.
    const std::string from(c.from.begin(), c.from.end()), to(c.to.begin(), c.to.end());
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    // Each replacement has the same length as the original name, with only the last letter
    // changed, so the stream stays well formed and only the class lookup fails. The message ends
    // with the unknown name and the code is 15499.
    std::copy(to.begin(), to.end(), at);
    TnxRefIntegrityDescriptor read(nullptr, nxRefIntegrityName);
    EXPECT_HAS_TEXT(MessageOf<EnxBaseException>([&] { LoadBytes(read, bytes); }), c.message + c.to);
    EXPECT_EQ(CodeOf<EnxBaseException>([&] { LoadBytes(read, bytes); }), 15499u);
  }
}

TEST_F(RefIntegrityTest, SettersRefuseAReadOnlyDictionary) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  TnxReferenceDescriptor* rel = ri->AddReference(nullptr, &TnxRelativeTargetCursorDescriptor::ClassInfo());
  // After `MakeReadOnly` every setter throws code 15500, and the table name keeps its earlier
  // value.
  dict.MakeReadOnly();
  auto& table = static_cast<TnxTableTargetCursorDescriptor&>(r->TargetCursor());
  const std::function<void()> setters[] = {
      [&] { table.SetTableName(u"Other"); },
      [&] { table.SetPassword(u"pw"); },
      [&] { static_cast<TnxRelativeTargetCursorDescriptor&>(rel->TargetCursor()).SetTableName(u"Orders"); },
      [&] { r->Source(0)->SetSkipOnNull(true); },
      [&] { r->Action(0)->SetSkipOnNull(true); },
  };
  for (const auto& set : setters) EXPECT_EQ(CodeOf<EnxBaseException>(set), 15500u);
  EXPECT_EQ(table.TableName(), u"Customers");
}

TEST_F(RefIntegrityTest, TheTableFindsItsDescriptorByName) {
  // Only the root holds the descriptor. A custom descriptor added on Orders under "refintegrity"
  // without the integrity class makes the lookup throw `EInvalidCast` instead of returning null.
  EXPECT_EQ(nxGetRefIntegrityDescriptor(dict), ri);
  EXPECT_EQ(nxGetRefIntegrityDescriptor(*orders), nullptr);
  orders->CustomDescsDescriptor().AddCustom(u"refintegrity");
  EXPECT_THROW(nxGetRefIntegrityDescriptor(*orders), platform::EInvalidCast);
}

TEST_F(RefIntegrityTest, CachedEngineClassesAreNotCopied) {
  TnxReferenceDescriptor* r = CompleteReference(*ri);
  // `Assign` leaves the copy's cached engine class unset and does not clear the one held by the
  // source.
  r->CachedEngineClass().Set(&TnxReferenceDescriptor::ClassInfo());
  TnxRefIntegrityDescriptor copy(nullptr, nxRefIntegrityName);
  copy.Assign(ri);
  EXPECT_EQ(copy.Reference(0)->CachedEngineClass().Get(), nullptr);
  EXPECT_EQ(r->CachedEngineClass().Get(), &TnxReferenceDescriptor::ClassInfo());
}

}  // namespace
}  // namespace revurov
