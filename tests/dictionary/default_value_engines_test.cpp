/*
 * Tests TnxDefaultValueHandler, which is built from a table's fields for one apply-at side and
 * writes default values into raw record buffers on insert or modify. The cursor object supplies
 * the user name, current time and next LSN that the engines ask for. The fixture builds
 * initialized records and reads field bytes at their offsets. Tests cover the value each kind
 * writes, the overwrite and insert/modify flags, a handler with no engines, the NextLSN kind that
 * gets no engine, and the error for a kind that has no engine class.
 */
#include "dictionary/default_value_engines.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary_tree_fixture.h"
#include "platform/guid.h"
#include "platform/rtl/variant.h"
#include "tests/support/exception_message.h"

namespace revurov::testing {
namespace {

// The stand-in for the cursor a handler works for.
class StandInCursor : public InxDefaultValueCursor {
public:
  std::u16string GetUserName() override { return UserName; }
  platform::TDateTime GetNow() override { return Now; }
  // Counts up from zero, so a test can tell whether any engine asked for an LSN; the NextLSN test
  // checks that it is still 0.
  bool GetNextLSN(int64_t& aLSN) override {
    aLSN = ++LSN;
    return true;
  }

  std::u16string UserName = u"Anna";
  platform::TDateTime Now = 45351.5;  // 2024-02-29 12:00
  int64_t LSN = 0;
};

// A kind of default no engine serves.
class OddDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
  // Registered as a default-value descriptor so a field can carry it, but no engine is registered
  // for it. Building a handler then fails, naming "OddDefaultValueEngine".
  REVUROV_REGISTERABLE_RECORD(OddDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                              TnxDefaultValueDescriptorClass, &nxNewDefaultValueDescriptor<OddDefaultValueDescriptor>,
                              0)
  using TnxBaseDefaultValueDescriptor::TnxBaseDefaultValueDescriptor;
};

class DefaultValueEnginesTest : public TableTreeTest {
protected:
  // Sizes the buffer from the field list and lets InitRecord set its starting state. The tests
  // read that state as every field null.
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> record(static_cast<size_t>(fields().RecordLength()), 0);
    fields().InitRecord(record.data());
    return record;
  }
  template <class T>
  T Value(const std::vector<uint8_t>& aRecord, int32_t aField) {
    T value{};
    // Copies the raw bytes at the field's offset, so T must match the field's stored width: for
    // example, int32_t for nxtDate and double for nxtDateTime.
    std::memcpy(&value, aRecord.data() + fields().FieldDescriptor(aField)->Offset(), sizeof value);
    return value;
  }

  StandInCursor cursor;
};

TEST_F(DefaultValueEnginesTest, EachKindWritesItsValue) {
  AddField(u"Day", nxtDate)->AddDefaultValue(&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());
  AddField(u"Clock", nxtTime)->AddDefaultValue(&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());
  AddField(u"Moment", nxtDateTime)->AddDefaultValue(&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());
  AddField(u"User", nxtShortString, 10)->AddDefaultValue(&TnxCurrentUserDefaultValueDescriptor::ClassInfo());
  AddField(u"Key", nxtGuid)->AddDefaultValue(&TnxAutoGuidDefaultValueDescriptor::ClassInfo());
  AddField(u"Count", nxtInt32)->AddDefaultValue(&TnxEmptyDefaultValueDescriptor::ClassInfo());
  // AddDefaultValue with no class makes a constant default, which is why this cast holds.
  auto* constant = static_cast<TnxConstDefaultValueDescriptor*>(AddField(u"Qty", nxtInt16)->AddDefaultValue());
  constant->SetAsVariant(platform::TnxVariant::FromInteger(7));

  auto handler = TnxDefaultValueHandler::CreateFor(fields(), aaServer, &cursor);
  ASSERT_NE(handler, nullptr);
  // Seven fields with defaults give seven engines, including the empty default, since these are
  // built for the server side.
  EXPECT_EQ(handler->EngineCount(), 7);
  std::vector<uint8_t> record = NewRecord();
  handler->SetDefaultValuesInsert(record.data());
  for (int32_t f = 0; f < fields().FieldCount(); ++f) EXPECT_FALSE(fields().IsRecordFieldNull(f, record.data())) << f;
  // Worked value: the stored date is the cursor's day number 45351 plus 693594, which is 738945.
  // The time is milliseconds since midnight, so 0.5 day is 43200000. The date-time is that day
  // count times 86400000, plus the time.
  EXPECT_EQ(Value<int32_t>(record, 0), 45351 + 693594);
  EXPECT_EQ(Value<int32_t>(record, 1), 12 * 3600 * 1000);
  EXPECT_EQ(Value<double>(record, 2), (45351.0 + 693594) * 86400000 + 12 * 3600 * 1000);
  EXPECT_EQ(fields().fsdGetFieldByIndexAsVariant(record.data(), 3).AsString(), u"Anna");
  EXPECT_NE(Value<platform::TGUID>(record, 4), platform::GUID_NULL);
  // The empty default writes zero, and the loop above shows it also leaves the field non-null.
  EXPECT_EQ(Value<int32_t>(record, 5), 0);
  EXPECT_EQ(Value<int16_t>(record, 6), 7);

  // A new GUID each time; the user name was taken once, at creation.
  const platform::TGUID first = Value<platform::TGUID>(record, 4);
  cursor.UserName = u"Bert";
  // SetDefaultValue applies one field's engine and returns true when that field has one.
  EXPECT_TRUE(handler->SetDefaultValue(record.data(), 4));
  EXPECT_NE(Value<platform::TGUID>(record, 4), first);
  EXPECT_TRUE(handler->SetDefaultValue(record.data(), 3));
  EXPECT_EQ(fields().fsdGetFieldByIndexAsVariant(record.data(), 3).AsString(), u"Anna");
}

TEST_F(DefaultValueEnginesTest, OnlyOverwritingDefaultsReplaceAValue) {
  auto* keep = static_cast<TnxConstDefaultValueDescriptor*>(AddField(u"Keep", nxtInt32)->AddDefaultValue());
  keep->SetAsVariant(platform::TnxVariant::FromInteger(1));
  auto* replace = static_cast<TnxConstDefaultValueDescriptor*>(AddField(u"Replace", nxtInt32)->AddDefaultValue());
  replace->SetAsVariant(platform::TnxVariant::FromInteger(2));
  // A constant normally leaves a non-null field alone. This flag makes it replace the 99 with 2,
  // while Keep still holds 99.
  replace->SetOverwriteNonNull(true);
  auto* modify = static_cast<TnxConstDefaultValueDescriptor*>(AddField(u"Modify", nxtInt32)->AddDefaultValue());
  modify->SetAsVariant(platform::TnxVariant::FromInteger(3));
  // Applied on modify only: insert leaves field 2 null, and SetDefaultValuesModify then writes 3
  // there without touching field 0.
  modify->SetApplyOnInsert(false);
  modify->SetApplyOnModify(true);

  // The client-side handler serves these constants too, since their apply-at setting was left
  // unchanged.
  auto handler = TnxDefaultValueHandler::CreateFor(fields(), aaClient, &cursor);
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> record = NewRecord();
  const int32_t present = 99;
  fields().SetRecordField(0, record.data(), &present);
  fields().SetRecordField(1, record.data(), &present);
  handler->SetDefaultValuesInsert(record.data());
  EXPECT_EQ(Value<int32_t>(record, 0), 99);
  EXPECT_EQ(Value<int32_t>(record, 1), 2);
  EXPECT_TRUE(fields().IsRecordFieldNull(2, record.data()));
  handler->SetDefaultValuesModify(record.data());
  EXPECT_EQ(Value<int32_t>(record, 2), 3);
  EXPECT_EQ(Value<int32_t>(record, 0), 99);
}

TEST_F(DefaultValueEnginesTest, AHandlerWithoutEnginesIsNone) {
  // Limited to the server side, so the client handler would have no engines, and CreateFor returns
  // nullptr instead of an empty handler.
  AddField(u"Count", nxtInt32)->AddDefaultValue(&TnxEmptyDefaultValueDescriptor::ClassInfo())->SetApplyAt(
      nxApplyAtBit(aaServer));
  EXPECT_EQ(TnxDefaultValueHandler::CreateFor(fields(), aaClient, &cursor), nullptr);
  EXPECT_NE(TnxDefaultValueHandler::CreateFor(fields(), aaServer, &cursor), nullptr);
}

TEST_F(DefaultValueEnginesTest, NextLSNDefaultsGetNoEngine) {
  AddField(u"LSN", nxtInt64)->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo());
  AddField(u"Count", nxtInt32)->AddDefaultValue(&TnxEmptyDefaultValueDescriptor::ClassInfo());
  auto handler = TnxDefaultValueHandler::CreateFor(fields(), aaServer, &cursor);
  ASSERT_NE(handler, nullptr);
  // Only Count's engine exists. SetDefaultValue returns false both for the LSN field and for index
  // 7, past the last field, and the cursor's LSN is never requested.
  EXPECT_EQ(handler->EngineCount(), 1);
  std::vector<uint8_t> record = NewRecord();
  EXPECT_FALSE(handler->SetDefaultValue(record.data(), 0));
  EXPECT_TRUE(fields().IsRecordFieldNull(0, record.data()));
  EXPECT_FALSE(handler->SetDefaultValue(record.data(), 7));
  EXPECT_EQ(cursor.LSN, 0);
}

TEST_F(DefaultValueEnginesTest, AKindWithoutEngineIsNamedAndTheClassFoundIsCached) {
  TnxFieldDescriptor* field = AddField(u"Odd", nxtInt32);
  TnxBaseDefaultValueDescriptor* odd = field->AddDefaultValue(&OddDefaultValueDescriptor::ClassInfo());
  const std::u16string message =
      MessageOf<EnxBaseDefaultValueEngineException>([&] { TnxDefaultValueHandler::CreateFor(fields(), aaServer, &cursor); });
  EXPECT_TRUE(Contains(message, u"Unknown DefaultValue engine: \"OddDefaultValueEngine\"")) << platform::Utf16ToUtf8(message);
  // Creating an engine for the single descriptor raises nxeSubEngineNotSupported; CodeOf returns
  // the caught exception's error code.
  EXPECT_EQ(CodeOf<EnxBaseDefaultValueEngineException>([&] { TnxBaseDefaultValueEngine::CreateFor(*odd, &cursor); }),
            nxeSubEngineNotSupported);

  TnxBaseDefaultValueDescriptor* empty = field->AddDefaultValue(&TnxEmptyDefaultValueDescriptor::ClassInfo());
  // The cached engine class starts null. The first CreateFor stores the class it found, so later
  // creations can reuse it.
  EXPECT_EQ(empty->CachedEngineClass(), nullptr);
  TnxBaseDefaultValueEngine::CreateFor(*empty, &cursor);
  EXPECT_EQ(empty->CachedEngineClass(), &TnxEmptyDefaultValueEngine::ClassInfo());
}

}  // namespace
}  // namespace revurov::testing
