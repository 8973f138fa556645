/*
 * Tests a dataset that presents engine records as fields, covering reads, null handling, writes
 * refused by state, buffer layout, bookmarks and record IDs, option sets and key values. The
 * fixture declares six engine fields and loads two rows into a TRecordDataSet with a 40-byte
 * bookmark area. Each test opens it, moves the cursor or forces a state with EnterState, then
 * reads and writes through FieldByName. DatasetRaised turns an engine error into its code and any
 * database error into its message, so table-driven cases can check either.
 */
#include "client/dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "lowlevel/errors/error_codes.h"
#include "support/field_buffer_dataset.h"
#include "support/record_dataset.h"

namespace revurov {
namespace {

using testing::TRecordDataSet;

// Result of DatasetRaised: code 0 with text "<nothing>" means nothing was thrown, and code 0 with
// other text means a database error that carries no code.
struct Raise {
  uint32_t code = 0;
  std::u16string text;
};
// Runs the action and reports what it threw. EnxDatabaseError is caught first so its code is kept,
// and any other exception type passes through to the test framework.
Raise DatasetRaised(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EnxDatabaseError& e) {
    return {e.ErrorCode(), std::u16string(e.Message())};
  } catch (const EDatabaseError& e) {
    return {0, std::u16string(e.Message())};
  }
  // The sentinel that FieldWritesByState compares against to tell a successful write from a failed
  // one.
  return {0, u"<nothing>"};
}
// Checks for a substring only, so messages that carry extra context around the expected wording
// still match.
bool Has(const std::u16string& aText, std::u16string_view aPart) { return aText.find(aPart) != std::u16string::npos; }

// Int32, a null string of 10 units, a boolean, a currency, a RefNr and a
// field without client access, in that order.
class DatasetTest : public ::testing::Test {
protected:
  // Indices follow the AddField order below; the dataset's FieldNo for each is one higher, so
  // kName maps to 2.
  enum { kId, kName, kFlag, kPrice, kRef, kSecret };

  void SetUp() override {
    TnxFieldsDescriptor& f = dict_.FieldsDescriptor();
    f.AddField(u"Id", u"", nxtInt32, 0, 0, false);
    f.AddField(u"Name", u"", nxtNullString, 10, 0, false);
    f.AddField(u"Flag", u"", nxtBoolean, 0, 0, false);
    f.AddField(u"Price", u"", nxtCurrency, 0, 0, false);
    f.AddField(u"Ref", u"", nxtRefNr, 0, 0, false);
    // Without client access, Secret gets no converter: reads come back null, writes are refused,
    // and its definition is hidden and read-only.
    f.AddField(u"Secret", u"", nxtInt32, 0, 0, false)->SetNoClientAccess(true);
    // The 40 is the bookmark area that follows each record in the buffer (see the layout test).
    ds_ = std::make_unique<TRecordDataSet>(f, 40);
    // Currency is stored scaled, so 1234500 reads back as 123.45.
    AddRow(7, "seven", true, 1234500, 77);
    // A null name and a zero price are never written, so both stay null in the second row.
    AddRow(8, nullptr, false, 0, 88);
  }
  void TearDown() override { ds_.reset(); }

  // Name and Price are written only when given and nonzero, so they otherwise keep the null state
  // of a new record. Ref is never set, and aSecret fills the Secret field.
  void AddRow(int32_t aId, const char* aName, bool aFlag, int64_t aPrice, int32_t aSecret) {
    TnxFieldsDescriptor& f = dict_.FieldsDescriptor();
    std::vector<uint8_t> r = ds_->NewRecord();
    f.SetRecordField(kId, r.data(), &aId);
    if (aName) {
      // Eleven zeroed units with at most 10 copied leave room for a terminator, even when the name
      // is ten or more characters long.
      char text[11] = {};
      std::strncpy(text, aName, 10);
      f.SetRecordField(kName, r.data(), text);
    }
    f.SetRecordField(kFlag, r.data(), &aFlag);
    if (aPrice) f.SetRecordField(kPrice, r.data(), &aPrice);
    f.SetRecordField(kSecret, r.data(), &aSecret);
    ds_->AddRow(std::move(r));
  }
  // Dereferences without a check, so the name must be one the dataset knows.
  TField& F(std::u16string_view aName) { return *ds_->FieldByName(aName); }

  // Declared first, so it is constructed before the dictionary and dataset and destroyed after
  // them.
  TnxClientStartupGuard startup_;
  TnxDataDictionary dict_;
  std::unique_ptr<TRecordDataSet> ds_;
};

TEST_F(DatasetTest, OpenDatasetReadsEngineRecordsThroughTheWindow) {
  ds_->Open();
  EXPECT_EQ(F(u"Id").AsInteger(), 7);
  EXPECT_EQ(F(u"Name").AsString(), u"seven");
  EXPECT_TRUE(F(u"Flag").AsBoolean());
  EXPECT_DOUBLE_EQ(F(u"Price").AsFloat(), 123.45);
  ds_->Next();
  EXPECT_EQ(F(u"Id").AsInteger(), 8);
  EXPECT_TRUE(F(u"Name").IsNull());
  EXPECT_TRUE(F(u"Price").IsNull());
  EXPECT_FALSE(F(u"Flag").AsBoolean());
  ds_->Next();
  EXPECT_TRUE(ds_->Eof());
  ds_->Close();
  // The open counter shows that Open reached the dataset exactly once.
  EXPECT_EQ(ds_->opens, 1);
}

TEST_F(DatasetTest, NullFieldReadLeavesTheTargetUntouched) {
  ds_->Open();
  ds_->Next();
  // Eight 0xAB bytes act as a marker; a null read must return false and leave every byte as it
  // was.
  TBytes target(8, 0xAB);
  EXPECT_FALSE(ds_->GetFieldData(F(u"Price"), target));
  EXPECT_EQ(target, TBytes(8, 0xAB));
}

TEST_F(DatasetTest, DefinitionsFollowTheEngineLayout) {
  ds_->Open();
  TFieldDefs& defs = ds_->FieldDefs();
  ASSERT_EQ(defs.Count(), 6);
  EXPECT_EQ(defs.Items(kName)->DataType(), ftString);
  // FieldNo is one-based: kName is index 1, so the expected number is 2.
  EXPECT_EQ(defs.Items(kName)->FieldNo(), kName + 1);
  EXPECT_TRUE(defs.Items(kRef)->InternalCalcField());
  TFieldDef* secret = defs.Items(kSecret);
  EXPECT_TRUE(secret->Attributes() & faHiddenCol);
  EXPECT_TRUE(secret->Attributes() & faReadonly);
  // Field number kSecret + 1 = 6 has no mapper, because Secret has no client access.
  EXPECT_EQ(ds_->MapperOf(kSecret + 1), nullptr);
}

// With engine record length R, the buffer holds the record, the bookmark at R, calculated fields
// at R + 40, record info at R + 45, and totals R + 50 bytes.
TEST(DatasetLayoutTest, BufferHoldsRecordBookmarkCalcFieldsAndRecordInfo) {
  TnxClientStartupGuard startup;
  TnxDataDictionary dict;
  TnxFieldsDescriptor& f = dict.FieldsDescriptor();
  f.AddField(u"A", u"", nxtInt32, 0, 0, false);
  f.AddField(u"B", u"", nxtNullString, 10, 0, false);
  f.AddField(u"C", u"", nxtBoolean, 0, 0, false);
  TRecordDataSet ds(f, 40);
  auto* a = new TIntegerField(&ds);
  a->SetFieldName(u"A");
  a->SetDataSet(&ds);
  auto* b = new TStringField(&ds);
  b->SetFieldName(u"B");
  b->SetSize(10);
  b->SetDataSet(&ds);
  auto* c = new TBooleanField(&ds);
  c->SetFieldName(u"C");
  c->SetDataSet(&ds);
  auto* calc = new TIntegerField(&ds);
  calc->SetFieldName(u"Twice");
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(&ds);
  // The calculation runs when the record is fetched, so the stored 21 in A yields 42 in Twice once
  // the dataset is open.
  ds.OnCalcFields = [&](TDataSet&) { calc->SetAsInteger(a->AsInteger() * 2); };
  std::vector<uint8_t> r = ds.NewRecord();
  const int32_t v = 21;
  f.SetRecordField(0, r.data(), &v);
  ds.AddRow(r);
  ds.Open();
  EXPECT_EQ(ds.RecordLength(), f.RecordLength());
  EXPECT_EQ(ds.OffsetBookmark(), f.RecordLength());
  EXPECT_EQ(ds.OffsetCalcFlds(), f.RecordLength() + 40);
  EXPECT_EQ(ds.OffsetRecInfos(), f.RecordLength() + 40 + 5);
  EXPECT_EQ(ds.RecordBufferSize(), f.RecordLength() + 40 + 5 + 5);
  EXPECT_EQ(calc->AsInteger(), 42);
  ds.Close();
}

// A persistent string field named Id clashes with the engine's Int32 field. Open must fail with a
// message naming the field and both types, and the dataset must stay inactive.
TEST_F(DatasetTest, PersistentFieldOfAnotherTypeIsRefused) {
  auto* id = new TStringField(ds_.get());
  id->SetFieldName(u"Id");
  id->SetDataSet(ds_.get());
  const Raise r = DatasetRaised([&] { ds_->Open(); });
  EXPECT_TRUE(Has(r.text, u"Unterschiedliche Typen f\u00FCr Feld 'Id'; erwartet: ftString, gefunden: ftInteger")) << std::string(r.text.begin(), r.text.end());
  EXPECT_FALSE(ds_->Active());
}

// ---- writes by state ----

TEST_F(DatasetTest, FieldWritesByState) {
  // A nonzero code is checked first, then non-empty text as a substring; with neither, the write
  // must succeed and Id must read 99 afterwards.
  struct Case {
    const char* what;
    TDataSetState state;
    std::u16string field;
    int ignoreReadOnly;
    uint32_t code;           // 0: no code expected
    std::u16string_view text;  // empty: the write succeeds
  };
  const Case cases[] = {
      {"browse", dsBrowse, u"Id", 0, 0, SNotEditing},
      {"old value", dsOldValue, u"Id", 0, 0, SNotEditing},
      {"set key has no buffer here", dsSetKey, u"Id", 0, 0, u"Could not retrieve the active buffer"},
      {"data field while calculating", dsCalcFields, u"Id", 0, nxeReadOnlyField, u""},
      {"internal calculated", dsEdit, u"Ref", 1, nxeReadOnlyField, u""},
      {"no converter", dsEdit, u"Secret", 1, nxeReadOnlyField, u""},
      {"edit", dsEdit, u"Id", 0, 0, u""},
      {"insert", dsInsert, u"Id", 0, 0, u""},
  };
  ds_->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ref and Secret are tried with read-only ignored, to show that their refusal does not come
    // from the read-only flag.
    ds_->dsIgnoreReadOnly = c.ignoreReadOnly;
    // Forces the state directly, without Edit or Insert, so only the state itself decides the
    // outcome.
    ds_->EnterState(c.state);
    const int32_t value = 99;
    const Raise r = DatasetRaised([&] { ds_->SetFieldData(F(c.field), static_cast<const void*>(&value)); });
    // Back to browse before checking, so that F reads the active record and later cases start from
    // the same state.
    ds_->EnterState(dsBrowse);
    if (c.code) {
      EXPECT_EQ(r.code, c.code);
    } else if (!c.text.empty()) {
      EXPECT_TRUE(Has(r.text, c.text)) << std::string(r.text.begin(), r.text.end());
    } else {
      EXPECT_EQ(r.text, u"<nothing>");
      EXPECT_EQ(F(u"Id").AsInteger(), 99);
    }
  }
}

TEST_F(DatasetTest, ReadOnlyFieldIsWritableOnlyWhileIgnoringReadOnly) {
  ds_->Open();
  F(u"Flag").SetReadOnly(true);
  ds_->EnterState(dsEdit);
  const uint16_t value = 0;  // the buffer of a boolean field is a 16-bit word
  EXPECT_EQ(DatasetRaised([&] { ds_->SetFieldData(F(u"Flag"), static_cast<const void*>(&value)); }).code, nxeReadOnlyField);
  // The flag is a counter, so raising it by one is enough to let the write through.
  ++ds_->dsIgnoreReadOnly;
  ds_->SetFieldData(F(u"Flag"), static_cast<const void*>(&value));
  EXPECT_FALSE(F(u"Flag").AsBoolean());
  ds_->EnterState(dsBrowse);
}

TEST_F(DatasetTest, FieldWithoutConverterReadsAsNull) {
  ds_->Open();
  TField& secret = F(u"Secret");
  TBytes target(4, 0xAB);
  EXPECT_FALSE(ds_->GetFieldData(secret, target));
  EXPECT_EQ(target, TBytes(4, 0xAB));
}

TEST_F(DatasetTest, WritingNullSetsTheNullFlagAndAValueClearsIt) {
  ds_->Open();
  ds_->EnterState(dsEdit);
  // An empty byte buffer means null rather than a zero value.
  ds_->SetFieldData(F(u"Id"), TBytes{});
  // Checks the null flag in the raw active record, not just the field's own view of it.
  EXPECT_TRUE(dict_.FieldsDescriptor().IsRecordFieldNull(kId, ds_->Active()));
  EXPECT_TRUE(F(u"Id").IsNull());
  const int32_t v = 5;
  ds_->SetFieldData(F(u"Id"), static_cast<const void*>(&v));
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(F(u"Id").AsInteger(), 5);
}

TEST_F(DatasetTest, FailedConversionLeavesFieldAsItWas) {
  ds_->Open();
  TnxFieldsDescriptor& f = dict_.FieldsDescriptor();
  // Row 0 has a price and row 1 has none. In both, a NaN must fail to convert, leave every byte of
  // the record unchanged and keep the price's null state.
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    std::vector<uint8_t> before(ds_->Active(), ds_->Active() + ds_->RecordLength());
    ds_->EnterState(dsEdit);
    const double nan = std::nan("");
    EXPECT_EQ(DatasetRaised([&] { ds_->SetFieldData(F(u"Price"), static_cast<const void*>(&nan)); }).code, nxeOutOfRange);
    ds_->EnterState(dsBrowse);
    EXPECT_EQ(std::vector<uint8_t>(ds_->Active(), ds_->Active() + ds_->RecordLength()), before);
    EXPECT_EQ(f.IsRecordFieldNull(kPrice, ds_->Active()), row == 1);
    ds_->Next();
  }
}

TEST_F(DatasetTest, FieldChangeIsAnnouncedOutsideCalculation) {
  ds_->Open();
  int changes = 0;
  // One assignment in edit state must raise exactly one change notification.
  F(u"Id").OnChange = [&](TField&) { ++changes; };
  ds_->EnterState(dsEdit);
  const int32_t v = 1;
  ds_->SetFieldData(F(u"Id"), static_cast<const void*>(&v));
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(changes, 1);
}

// ---- bookmarks and record IDs ----

TEST_F(DatasetTest, BookmarkOfWrongLengthMarksTheBufferAtEnd) {
  ds_->Open();
  TRecordBuffer b = ds_->Active();
  // A 39-byte bookmark does not match the 40-byte area, so the area is zeroed and the buffer
  // flagged bfEOF; a 40-byte bookmark is copied as is.
  ds_->PutBookmark(b, TBookmark(39, 0x11));
  EXPECT_EQ(std::vector<uint8_t>(ds_->Bookmark(b), ds_->Bookmark(b) + 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(ds_->Flag(b), bfEOF);
  ds_->PutBookmark(b, TBookmark(40, 0x22));
  EXPECT_EQ(std::vector<uint8_t>(ds_->Bookmark(b), ds_->Bookmark(b) + 40), std::vector<uint8_t>(40, 0x22));
}

TEST_F(DatasetTest, BlockReadReadsEveryFlagAsCurrentAndIgnoresNewOnes) {
  ds_->Open();
  TRecordBuffer b = ds_->Active();
  // The stored flag bfBOF must survive block read; while in it, reads report bfCurrent and writes
  // are dropped.
  ds_->PutFlag(b, bfBOF);
  ds_->EnterState(dsBlockRead);
  EXPECT_EQ(ds_->Flag(b), bfCurrent);
  ds_->PutFlag(b, bfInserted);
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(ds_->Flag(b), bfBOF);
}

TEST_F(DatasetTest, FilterKeyAndBlockReadStatesFindTheirOwnBuffer) {
  ds_->Open();
  // The filter buffer gets the full buffer size, but only row 1's record bytes are copied in, so
  // Id reads 8.
  std::vector<uint8_t> tested(static_cast<size_t>(ds_->RecordBufferSize()), 0);
  std::memcpy(tested.data(), ds_->rows[1].record.data(), ds_->rows[1].record.size());
  ds_->FilterRecord(tested.data());
  ds_->EnterState(dsFilter);
  EXPECT_EQ(F(u"Id").AsInteger(), 8);
  // A filter may set a value in the record it tests; nothing is announced.
  F(u"Id").SetAsInteger(9);
  int32_t id = 0;
  bool isNull = true;
  dict_.FieldsDescriptor().GetRecordField(kId, tested.data(), isNull, &id);
  EXPECT_EQ(id, 9);
  // The write in filter state went to the tested buffer and raised no modification.
  EXPECT_FALSE(ds_->Modified());

  struct Case {
    const char* what;
    TDataSetState state;
    std::u16string_view write;
  };
  // Without a record to filter, a key buffer (none in this class) or a
  // block-read batch, there is nothing to read or write.
  ds_->FilterRecord(nullptr);
  // Filter and set key have no buffer to use, while block read does find its buffer but refuses
  // writes because it is not editing.
  for (const Case& c : {Case{"filter", dsFilter, u"Could not retrieve the active buffer"},
                        Case{"set key", dsSetKey, u"Could not retrieve the active buffer"},
                        Case{"block read", dsBlockRead, u"DataSet not in editing mode"}}) {
    SCOPED_TRACE(c.what);
    ds_->EnterState(c.state);
    EXPECT_TRUE(F(u"Id").IsNull());
    EXPECT_EQ(ds_->RecID().ridRefNr, 0);
    EXPECT_TRUE(Has(DatasetRaised([&] { F(u"Id").SetAsInteger(1); }).text, c.write));
  }
  ds_->EnterState(dsBrowse);
  // Back in browse, reads again come from the active first row.
  EXPECT_EQ(F(u"Id").AsInteger(), 7);
}

TEST_F(DatasetTest, RecordIdComesFromAnIntactBookmark) {
  using L = TnxBookmarkLayout;
  ds_->Open();
  TRecordBuffer b = ds_->Active();
  // The first row's bookmark yields RefNr 1.
  EXPECT_EQ(ds_->RecID().ridRefNr, 1);

  const std::vector<uint8_t> intact(ds_->Bookmark(b), ds_->Bookmark(b) + 40);
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> mutate;
  };
  // Each case breaks the intact bookmark in one way, and each must make IdOf give RefNr 0.
  const Case cases[] = {
      {"hash", [](uint8_t* bm) { bm[L::bmHash] ^= 1; }},
      {"not on key", [](uint8_t* bm) { bm[L::bmPos] = ippOnCrackBefore; }},
      {"key longer than the bookmark", [](uint8_t* bm) { const uint32_t n = 17; std::memcpy(bm + L::bmKeyLen, &n, 4); }},
      {"huge key length", [](uint8_t* bm) { const uint32_t n = 100000; std::memcpy(bm + L::bmKeyLen, &n, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(ds_->Bookmark(b), intact.data(), 40);
    c.mutate(ds_->Bookmark(b));
    EXPECT_EQ(ds_->IdOf(b).ridRefNr, 0);
  }
  // A key running past the bookmark area is refused even when the hash over
  // the bytes beyond it matches.
  std::memcpy(ds_->Bookmark(b), intact.data(), 40);
  const uint32_t over = 17;
  std::memcpy(ds_->Bookmark(b) + L::bmKeyLen, &over, 4);
  // The hash covers 20 bytes from bmIndexID plus the key, so a matching hash alone must not admit
  // a key of 17 that runs past the area.
  const uint32_t overHash = nxHashElf(ds_->Bookmark(b) + L::bmIndexID, 20 + over);
  std::memcpy(ds_->Bookmark(b) + L::bmHash, &overHash, 4);
  EXPECT_EQ(ds_->IdOf(b).ridRefNr, 0);

  // A key that just fits is hashed and accepted.
  std::memcpy(ds_->Bookmark(b), intact.data(), 40);
  // 16 is accepted where 17 is not, so the boundary lies between them.
  const uint32_t fits = 16;
  std::memcpy(ds_->Bookmark(b) + L::bmKeyLen, &fits, 4);
  const uint32_t hash = nxHashElf(ds_->Bookmark(b) + L::bmIndexID, 20 + fits);
  std::memcpy(ds_->Bookmark(b) + L::bmHash, &hash, 4);
  EXPECT_EQ(ds_->IdOf(b).ridRefNr, 1);
}

TEST_F(DatasetTest, RecordIdOfANewRecord) {
  ds_->Open();
  TRecordBuffer b = ds_->Active();
  // An inserted buffer reports -1 for both RefNr and insert LSN until the insert is marked
  // successful, after which RefNr reads 0.
  ds_->PutFlag(b, bfInserted);
  EXPECT_EQ(ds_->IdOf(b).ridRefNr, -1);
  EXPECT_EQ(ds_->IdOf(b).ridInsertLSN, -1);
  ds_->SetInsertSuccessful(true);
  EXPECT_EQ(ds_->IdOf(b).ridRefNr, 0);
}

TEST_F(DatasetTest, ClosedDatasetHasNoRecordId) {
  // A closed dataset has no active buffer and therefore reports RefNr 0.
  EXPECT_EQ(ds_->RecID().ridRefNr, 0);
  EXPECT_FALSE(ds_->Active());
}

// ---- options and version ----

TEST_F(DatasetTest, OptionSetsReportWhetherTheyChanged) {
  // Adding returns true only when the option set actually changes, so a repeat returns false.
  EXPECT_TRUE(ds_->AddDataSetOption(dsoRecNoSupport));
  EXPECT_FALSE(ds_->AddDataSetOption(dsoRecNoSupport));
  // True because one of the two options is new, even though the other is already present.
  EXPECT_TRUE(ds_->AddDataSetOptions(nxDataSetOption(dsoRecNoSupport) | nxDataSetOption(dsoBuildKeyOnQueue)));
  EXPECT_TRUE(ds_->HasAllDataSetOptions(nxDataSetOption(dsoRecNoSupport) | nxDataSetOption(dsoBuildKeyOnQueue)));
  EXPECT_FALSE(ds_->HasAnyDataSetOptions(nxDataSetOption(dsoCachedBlobStreams)));
  // Removing an absent option changes nothing and returns false.
  EXPECT_FALSE(ds_->RemoveDataSetOptions(nxDataSetOption(dsoCachedBlobStreams)));
  EXPECT_TRUE(ds_->RemoveDataSetOption(dsoRecNoSupport));
  EXPECT_EQ(ds_->Options(), nxDataSetOption(dsoBuildKeyOnQueue));
}

TEST_F(DatasetTest, OptionChangesRefusedByState) {
  ds_->Open();
  // This option may not change while the dataset is open, but dsoOptimisticLocks can still be
  // added while browsing.
  EXPECT_TRUE(Has(DatasetRaised([&] { ds_->AddDataSetOption(dsoAddKeyAsVariantField); }).text, SDataSetOpen));
  EXPECT_TRUE(ds_->AddDataSetOption(dsoOptimisticLocks));  // browsing: allowed
  ds_->EnterState(dsEdit);
  // dsoOptimisticLocks may not be removed while editing, though other options may still change in
  // that state.
  EXPECT_TRUE(Has(DatasetRaised([&] { ds_->RemoveDataSetOption(dsoOptimisticLocks); }).text, u"DataSet in editing mode"));
  EXPECT_TRUE(ds_->AddDataSetOption(dsoRecNoSupport));  // other options may change while editing
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(ds_->Options(), nxDataSetOption(dsoOptimisticLocks) | nxDataSetOption(dsoRecNoSupport));
}

TEST_F(DatasetTest, VersionIsTheLibraryVersionAndBuild) {
  // Pins the exact version text, including platform and architecture.
  EXPECT_EQ(ds_->Version(), u"4.7501 RevurOV (Linux x86-64)");
}

// ---- key values ----

TEST(KeyValueTest, EmptyTextClearsOnlyFieldsWithoutText) {
  using platform::TnxVariant;
  // A dataset that only holds field buffers, enough to test SetFieldValueForKey without engine
  // records.
  testing::TFieldBufferDataSet ds;
  auto* number = ds.Add<TIntegerField>(u"N");
  auto* name = ds.Add<TStringField>(u"S", 10);
  number->SetAsInteger(5);
  // Empty text clears a field that has no text form, so the integer becomes null.
  SetFieldValueForKey(*number, TnxVariant::FromString(u""));
  EXPECT_TRUE(number->IsNull());
  SetFieldValueForKey(*number, TnxVariant::FromString(u"12"));
  EXPECT_EQ(number->AsInteger(), 12);
  // A string field accepts empty text as a value, so it stays non-null.
  SetFieldValueForKey(*name, TnxVariant::FromString(u""));
  EXPECT_FALSE(name->IsNull());
  EXPECT_EQ(name->AsString(), u"");
  // A non-text variant is converted, so the integer 3 is stored as the string "3".
  SetFieldValueForKey(*name, TnxVariant::FromInteger(3));
  EXPECT_EQ(name->AsString(), u"3");
}

}  // namespace
}  // namespace revurov
