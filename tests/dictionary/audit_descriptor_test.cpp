/*
 * Tests that an audit descriptor keeps a nested "Audit Log" table in step with its dictionary's
 * root fields. The log is touched only by a validation for build while use-audit is on. The
 * fixture builds an audited dictionary and records the created and renamed events in the order
 * they fire, so each test checks the event sequence as well as the tables left behind. A log that
 * still fits is kept and repaired in place. One that no longer fits is renamed to a numbered old
 * name before a new log is created. Both flags also survive streaming and duplication.
 */
#include "dictionary/descriptors/audit_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/dictionary_tree_fixture.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::LoadBytes;
using testing::SavedBytes;
using testing::WriteItemHeader;


// An audited root table with fields A and B (B with a locale of its own);
// the events are recorded in order.
class AuditTest : public ::testing::Test {
protected:
  AuditTest() {
    // A is added as required, but its copy in the log is expected not to be required, so the
    // mirror drops that rule.
    dict.FieldsDescriptor().AddField(u"A", u"first", nxtInt32, 0, 0, true);
    dict.FieldsDescriptor().AddField(u"B", u"second", nxtWideString, 12, 0, false)->AddLocaleDescriptor()->SetLocale(
        0x0407);
    // The static_cast relies on AddCustom creating an object of the class whose ClassInfo is
    // passed.
    audit = static_cast<TnxAuditDescriptor*>(
        dict.CustomDescsDescriptor().AddCustom(u"Audit", &TnxAuditDescriptor::ClassInfo()));
    audit->SetUseAudit(true);
    audit->OnChildtableCreated = [this](const std::u16string& aName) { events.push_back(u"created " + aName); };
    audit->OnChildtableRenamed = [this](const std::u16string& aOld, const std::u16string& aNew) {
      events.push_back(u"renamed " + aOld + u" to " + aNew);
    };
  }
  TnxTablesDescriptor& tables() { return dict.TablesDescriptor(); }
  // Returns null when GetTableIndexFromName gives a negative index; tests compare this pointer
  // before and after a validation to tell a kept log from a replaced one.
  TnxNestedTableDescriptor* Log() {
    const int32_t at = tables().GetTableIndexFromName(nxAuditLogName);
    return at < 0 ? nullptr : tables().TableDescriptor(at);
  }
  // Names come back in field order, so comparing the vectors checks the order of the fields as
  // well as their names.
  std::vector<std::u16string> FieldNames(const TnxBaseTableDescriptor& aTable) {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aTable.FieldsDescriptor().FieldCount(); ++i)
      names.push_back(aTable.FieldsDescriptor().FieldDescriptor(i)->Name());
    return names;
  }
  std::vector<std::u16string> TableNames() {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < tables().TableCount(); ++i) names.push_back(tables().TableDescriptor(i)->Name());
    return names;
  }

  // Declared before dict, so the guard is constructed before the dictionary and destroyed after
  // it.
  TnxDictionaryStartupGuard startup;
  TnxDataDictionary dict;
  TnxAuditDescriptor* audit = nullptr;
  std::vector<std::u16string> events;
};

// A validation without the build flag, and one with it while use-audit is off, both leave no log
// and fire no event.
TEST_F(AuditTest, OnlyAValidationForBuildWithUseAuditTouchesTheLog) {
  audit->CheckValid(false);
  EXPECT_EQ(Log(), nullptr);
  audit->SetUseAudit(false);
  audit->CheckValid(true);
  EXPECT_EQ(Log(), nullptr);
  EXPECT_TRUE(events.empty());
}

TEST_F(AuditTest, TheFirstValidationCreatesTheLog) {
  // The log appears although only the dictionary is validated, so the dictionary's validation
  // reaches the audit descriptor.
  dict.CheckValid(true);
  TnxNestedTableDescriptor* log = Log();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(events, std::vector<std::u16string>{u"created Audit Log"});
  // The mirrored root fields come first at 0 and 1, and the four audit fields follow at 2 to 5.
  EXPECT_EQ(FieldNames(*log), (std::vector<std::u16string>{u"A", u"B", u"Audit Changed At", u"Audit User ID",
                                                           u"Audit Custom Data", u"Audit Update Type"}));
  const TnxFieldsDescriptor& fields = log->FieldsDescriptor();
  EXPECT_FALSE(fields.FieldDescriptor(0)->Required());
  EXPECT_EQ(fields.FieldDescriptor(1)->Desc(), u"second");
  EXPECT_EQ(fields.FieldDescriptor(1)->Units(), 12);
  ASSERT_NE(fields.FieldDescriptor(1)->LocaleDescriptor(), nullptr);
  EXPECT_EQ(fields.FieldDescriptor(1)->LocaleDescriptor()->Locale(), 0x0407u);
  // Entry i describes log field 2 + i; none of the audit fields is required.
  struct Expected {
    TnxFieldType type;
    int32_t units;
    const char16_t* desc;
  } audits[] = {{nxtDateTime, 0, u"Audit Timestamp"},
                {nxtWideString, 100, u"Audit User Identification"},
                {nxtWideString, 100, u"Audit Custom Data"},
                {nxtWideChar, 1, u"Audit Update Type"}};
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TnxFieldDescriptor& f = *fields.FieldDescriptor(2 + i);
    EXPECT_EQ(f.FieldType(), audits[i].type);
    EXPECT_EQ(f.Units(), audits[i].units);
    EXPECT_EQ(f.Desc(), audits[i].desc);
    EXPECT_FALSE(f.Required());
  }
  // Of the audit fields, only Changed At (field 2) is checked for a default, and it must be of the
  // current-date-time class, compared by ClassInfo address.
  ASSERT_NE(fields.FieldDescriptor(2)->DefaultValue(), nullptr);
  EXPECT_EQ(&fields.FieldDescriptor(2)->DefaultValue()->ClassType(),
            &TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());

  const TnxMainIndicesDescriptor& indices = *log->IndicesDescriptor();
  ASSERT_EQ(indices.IndexCount(), 2);
  const struct {
    const char16_t* name;
    int32_t first, second;
  } keys[] = {{u"By Changed At and User ID", 2, 3}, {u"By User ID and Changed At", 3, 2}};
  for (int32_t i = 0; i < 2; ++i) {
    const TnxIndexDescriptor& index = *indices.IndexDescriptor(i);
    EXPECT_EQ(index.Name(), keys[i].name);
    EXPECT_EQ(index.Dups(), idAll);
    const auto& key = dynamic_cast<const TnxCompKeyDescriptor&>(*index.KeyDescriptor());
    ASSERT_EQ(key.KeyFieldCount(), 2);
    EXPECT_EQ(key.ckdGetKeyField(0)->FieldNumber(), keys[i].first);
    EXPECT_EQ(key.ckdGetKeyField(1)->FieldNumber(), keys[i].second);
  }
  const auto* record = dynamic_cast<const TnxHeapRecordDescriptor*>(log->RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), u"Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
  // A freshly built log must pass the same fit test that later decides whether a log is kept or
  // retired.
  EXPECT_TRUE(TnxAuditDescriptor::FieldsDescriptorContainsAllFields(fields, dict.FieldsDescriptor()));
}

TEST_F(AuditTest, AFittingLogStaysAndOldNarrowFieldsAreWidened) {
  audit->CheckValid(true);
  TnxNestedTableDescriptor* log = Log();
  TnxFieldsDescriptor& fields = log->FieldsDescriptor();
  // What an older log looked like, with rules the log must not keep.
  fields.FieldDescriptor(3)->ResizeUnits(50);
  // Offsets are recomputed after the resize so fields behind field 3 match its narrower length;
  // the second validation must widen the field and shift them back.
  fields.UpdateSetupAndOffsets();
  fields.FieldDescriptor(0)->AddDefaultValue();
  fields.AddValidations();
  events.clear();

  audit->CheckValid(true);
  EXPECT_EQ(Log(), log);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fields.FieldDescriptor(3)->Units(), 100);
  // 202 is two bytes for each of the 100 units plus two.
  EXPECT_EQ(fields.FieldDescriptor(3)->Length(), 202);
  // Field 4 must start right behind the widened 202 bytes of field 3.
  EXPECT_EQ(fields.FieldDescriptor(4)->Offset(), fields.FieldDescriptor(3)->Offset() + 202);
  EXPECT_EQ(fields.FieldDescriptor(0)->DefaultValue(), nullptr);
  EXPECT_EQ(fields.Validations(), nullptr);
  EXPECT_NE(fields.FieldDescriptor(2)->DefaultValue(), nullptr);
  EXPECT_EQ(TableNames(), std::vector<std::u16string>{u"Audit Log"});
}

// Adding field C after the first validation makes the log stop fitting. The next validation
// renames it to "Audit Log Old_N" and then creates a new log. N is one above the highest numeric
// suffix already present: 7 and 2 give 8, and a non-numeric suffix counts as absent, giving 1.
TEST_F(AuditTest, ALogThatNoLongerFitsIsRetiredUnderTheNextNumber) {
  struct Case {
    const char* name;
    std::vector<std::u16string> present;
    std::u16string retired;
  } cases[] = {
      {"first retirement", {}, u"Audit Log Old_1"},
      {"one above the highest", {u"Audit Log Old_7", u"Audit Log Old_2"}, u"Audit Log Old_8"},
      {"letters do not count", {u"Audit Log Old_x"}, u"Audit Log Old_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own dictionary so tables from one case cannot change the numbering of the
    // next.
    TnxDataDictionary d;
    d.FieldsDescriptor().AddField(u"A", u"", nxtInt32, 0, 0, false);
    auto* a = static_cast<TnxAuditDescriptor*>(d.CustomDescsDescriptor().AddCustom(u"Audit",
                                                                                     &TnxAuditDescriptor::ClassInfo()));
    a->SetUseAudit(true);
    std::vector<std::u16string> seen;
    a->OnChildtableCreated = [&](const std::u16string& n) { seen.push_back(u"created " + n); };
    a->OnChildtableRenamed = [&](const std::u16string& o, const std::u16string& n) {
      seen.push_back(u"renamed " + o + u" to " + n);
    };
    for (const auto& name : c.present) d.TablesDescriptor().AddTable(name);
    a->CheckValid(true);
    // Only the second validation's events are compared: the rename must come before the creation.
    seen.clear();
    d.FieldsDescriptor().AddField(u"C", u"", nxtInt16, 0, 0, false);
    a->CheckValid(true);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"renamed Audit Log to " + c.retired, u"created Audit Log"}));
    TnxBaseTableDescriptor* fresh = d.GetChild(nxAuditLogName);
    EXPECT_EQ(fresh->FieldsDescriptor().FieldDescriptor(1)->Name(), u"C");
    // The retired log keeps its old shape: field A plus the four audit fields, five in all; the
    // new log has C behind A.
    EXPECT_EQ(d.GetChild(c.retired)->FieldsDescriptor().FieldCount(), 5);
  }
}

// A table that differs from "Audit Log Old_1" only in case does not count when the next number is
// chosen, so Old_1 is picked again. Its name still collides with that choice, and the validation
// throws with code 10009.
TEST_F(AuditTest, OldLogNamesInAnotherCaseAreIgnoredButStillClash) {
  audit->CheckValid(true);
  tables().AddTable(u"audit log old_1");
  dict.FieldsDescriptor().AddField(u"C", u"", nxtInt16, 0, 0, false);
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { audit->CheckValid(true); }), 10009u);
}

// With the handler answering true, even a log that still fits is replaced. The second validation
// creates again without a rename, and only one log table remains.
TEST_F(AuditTest, AHandlerMayDiscardTheLogEveryTime) {
  audit->OnCanDiscardAuditTable = [](bool& aCanDiscard) { aCanDiscard = true; };
  audit->CheckValid(true);
  audit->CheckValid(true);
  EXPECT_EQ(events, (std::vector<std::u16string>{u"created Audit Log", u"created Audit Log"}));
  EXPECT_EQ(TableNames(), std::vector<std::u16string>{u"Audit Log"});
}

TEST_F(AuditTest, FailuresOutsideADictionaryOrOnAReadOnlyOne) {
  // A descriptor with no owning dictionary fails only when validated for build.
  TnxAuditDescriptor alone(nullptr, u"Audit");
  alone.SetUseAudit(true);
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { alone.CheckValid(true); }), 8712u);
  EXPECT_NO_THROW(alone.CheckValid(false));

  // On a read-only dictionary the validation throws before any log is made.
  dict.MakeReadOnly();
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { audit->CheckValid(true); }), 15500u);
  EXPECT_EQ(Log(), nullptr);
}

// Each change breaks the fit test on its own. Every case works on a fresh duplicate, so no change
// leaks into the fixture's dictionary or the next case.
TEST_F(AuditTest, TheFitTestComparesEveryMirroredProperty) {
  audit->CheckValid(true);
  using Change = std::function<void(TnxDataDictionary&)>;
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"a field renamed", [](TnxDataDictionary& d) { d.FieldsDescriptor().FieldDescriptor(0)->ChangeName(u"X"); }},
      {"wider units",
       [](TnxDataDictionary& d) {
         d.FieldsDescriptor().FieldDescriptor(1)->ResizeUnits(13);
         d.FieldsDescriptor().UpdateSetupAndOffsets();
       }},
      {"another locale", [](TnxDataDictionary& d) { d.FieldsDescriptor().FieldDescriptor(1)->RemoveLocaleDescriptor(); }},
      {"a field removed", [](TnxDataDictionary& d) { d.FieldsDescriptor().RemoveField(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TnxDataDictionary> copy = dict.Duplicate();
    // The duplicate carries the log, and before the change it fits.
    EXPECT_TRUE(TnxAuditDescriptor::FieldsDescriptorContainsAllFields(
        copy->GetChild(nxAuditLogName)->FieldsDescriptor(), copy->FieldsDescriptor()));
    c.change(*copy);
    EXPECT_FALSE(TnxAuditDescriptor::FieldsDescriptorContainsAllFields(
        copy->GetChild(nxAuditLogName)->FieldsDescriptor(), copy->FieldsDescriptor()));
  }
  // A log without one of the audit fields does not fit either.
  Log()->FieldsDescriptor().RemoveField(5);
  EXPECT_FALSE(TnxAuditDescriptor::FieldsDescriptorContainsAllFields(Log()->FieldsDescriptor(), dict.FieldsDescriptor()));
}

TEST_F(AuditTest, StreamsCarryBothFlags) {
  audit->SetIncludeBlobFields(true);
  TnxAuditDescriptor copy(nullptr, u"Audit");
  // A save and load round trip carries both flags; IsEqual then differs as soon as either flag
  // differs.
  LoadBytes(copy, SavedBytes(*audit, 47501));
  EXPECT_TRUE(copy.UseAudit());
  EXPECT_TRUE(copy.IncludeBlobFields());
  EXPECT_TRUE(audit->IsEqual(&copy));
  copy.SetIncludeBlobFields(false);
  EXPECT_FALSE(audit->IsEqual(&copy));
  copy.SetIncludeBlobFields(true);
  copy.SetUseAudit(false);
  EXPECT_FALSE(audit->IsEqual(&copy));

  // Hand-written streams: item header, version, then a list holding one boolean. Version 1 sets
  // UseAudit from that boolean and leaves IncludeBlobFields as it was. Version 3 is rejected with
  // the audit descriptor's own exception.
  for (int32_t version : {1, 3}) {
    SCOPED_TRACE(version);
    TnxMemoryStream s;
    {
      TnxWriter w(s);
      WriteItemHeader(w);
      w.WriteInteger(version);
      w.WriteListBegin();
      w.WriteBoolean(true);
      w.WriteListEnd();
    }
    const auto* p = s.ByteArray();
    const std::vector<uint8_t> bytes(p, p + s.GetSize());
    TnxAuditDescriptor read(nullptr, u"Audit");
    // Preset to true so the version 1 case shows that loading leaves this flag alone.
    read.SetIncludeBlobFields(true);
    if (version == 3) {
      EXPECT_EQ(CodeOf<EnxAuditDescriptorException>([&] { LoadBytes(read, bytes); }), 15498u);
      continue;
    }
    LoadBytes(read, bytes);
    EXPECT_TRUE(read.UseAudit());
    EXPECT_TRUE(read.IncludeBlobFields());
  }

  // Through the whole dictionary, with the log its validation made.
  dict.CheckValid(true);
  std::unique_ptr<TnxDataDictionary> duplicate = dict.Duplicate();
  EXPECT_TRUE(dict.IsEqual(duplicate.get()));
  EXPECT_TRUE(Log()->IsEqual(duplicate->GetChild(nxAuditLogName)));
}

}  // namespace
}  // namespace revurov
