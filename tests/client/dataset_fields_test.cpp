/*
 * Exercises the field objects the library's dataset creates over a record-based test dataset: text
 * fields that decode and encode through the field's storage code page, large-integer fields read
 * and written as BCD, and the calculated "_Key" variant field built from the index key in each
 * bookmark. The fixture builds a four-field dictionary in SetUp and creates one TRecordDataSet
 * over it on first use. AddRow fills raw record buffers, then a test opens the dataset and reads
 * fields by name through F or raw bytes through Stored. Rows must be added before Open. KeyOn must
 * run before any other Dataset call, because the bookmark size is fixed when the dataset is
 * created.
 */
#include "client/dataset_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/fmt_bcd.h"
#include "dictionary/keys/key_engine.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/locale.h"
#include "support/exception_message.h"
#include "support/record_dataset.h"

namespace revurov {
namespace {

using platform::TnxVariant;
using testing::TRecordDataSet;
using Bytes = std::vector<uint8_t>;

// Gives the UTF-8 bytes the Name field stores, so expected storage can be written as UTF-16
// literals.
std::string Utf8(std::u16string_view aText) { return nxWideStringToString(aText, 65001); }

// The text of what a call raises; "(no exception)" when it raises nothing.
std::u16string TextOf(const std::function<void()>& aAction) { return testing::MessageOf<platform::Exception>(aAction); }
// The library's error code of what a call raises; 0 when none.
uint32_t DatasetFieldsCodeOf(const std::function<void()>& aAction) {
  // Only EnxDatabaseError is caught; any other exception passes through to the test.
  try {
    aAction();
  } catch (const EnxDatabaseError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The client's ANSI code page (1252 here) differs from the UTF-8 storage.
class GermanThreadLocale {
public:
  // Saves the thread's locale before switching to 1031 so the destructor can restore it; as a
  // fixture member it stays in force for the whole test.
  GermanThreadLocale() : saved_(platform::GetThreadLocale()) { platform::SetThreadLocale(1031); }
  ~GermanThreadLocale() { platform::SetThreadLocale(saved_); }

private:
  uint32_t saved_;
};

// Id (Int32), Name (null string of 10 bytes stored as UTF-8), Plain (null
// string of 10 bytes, default code page), Big (Int64).
class DatasetFieldsTest : public ::testing::Test {
protected:
  // Field numbers in the order SetUp adds the fields; SetRecordField and FieldDescriptor address
  // fields by these numbers.
  enum { kId, kName, kPlain, kBig };

  void SetUp() override {
    TnxFieldsDescriptor& f = Fields();
    f.AddField(u"Id", u"", nxtInt32, 0, 0, false);
    // Only Name gets a locale descriptor, overriding its storage code page to UTF-8; Plain keeps
    // the dictionary's default.
    f.AddField(u"Name", u"", nxtNullString, 10, 0, false)->AddLocaleDescriptor()->SetOverrideStorageCodepage(65001);
    f.AddField(u"Plain", u"", nxtNullString, 10, 0, false);
    f.AddField(u"Big", u"", nxtInt64, 0, 0, false);
  }

  TnxFieldsDescriptor& Fields() { return dict_.FieldsDescriptor(); }
  // The dataset is created on the first call only, and later calls ignore aBookmarkSize. A
  // different size must therefore be asked for before AddRow or Open touches the dataset. 40
  // serves the tests that have no key index.
  TRecordDataSet& Dataset(int32_t aBookmarkSize = 40) {
    if (!ds_) ds_ = std::make_unique<TRecordDataSet>(Fields(), aBookmarkSize);
    return *ds_;
  }
  // A row; a null text or a null Big leaves the field null.
  void AddRow(int32_t aId, const char* aName, const char* aPlain, const int64_t* aBig) {
    // Fields not set below stay as NewRecord left them, which the tests read as null.
    std::vector<uint8_t> r = Dataset().NewRecord();
    Fields().SetRecordField(kId, r.data(), &aId);
    for (const auto& [field, text] : {std::pair{kName, aName}, std::pair{kPlain, aPlain}}) {
      if (!text) continue;
      // One byte longer than the field and zero-filled, so strncpy's copy of at most 10 bytes
      // always stays terminated; longer input is cut to 10 bytes here, before the field sees it.
      char bytes[11] = {};
      std::strncpy(bytes, text, 10);
      Fields().SetRecordField(field, r.data(), bytes);
    }
    if (aBig) Fields().SetRecordField(kBig, r.data(), aBig);
    // The record buffer is moved into the dataset and is not used afterwards.
    Dataset().AddRow(std::move(r));
  }
  // FieldByName's result is dereferenced directly, so this is only for fields known to exist on an
  // open dataset.
  TField& F(std::u16string_view aName) { return *ds_->FieldByName(aName); }
  // The engine bytes of a text field in the active buffer, up to its terminator.
  std::string Stored(int32_t aField) {
    // Reads the active buffer at the field's dictionary offset; strnlen scans at most 11 bytes,
    // the field's 10 plus its terminator.
    const char* at = reinterpret_cast<const char*>(ds_->Active()) + Fields().FieldDescriptor(aField)->Offset();
    return std::string(at, strnlen(at, 11));
  }

  TnxClientStartupGuard startup_;
  GermanThreadLocale locale_;
  TnxDataDictionary dict_;
  std::unique_ptr<TRecordDataSet> ds_;
};

// Name reports UTF-8 from its override, while Plain reports whatever its descriptor resolves. Big
// gets the library's large-integer class and Id stays the framework's integer class. There is no
// key field, because dsoAddKeyAsVariantField is not set.
TEST_F(DatasetFieldsTest, DefaultFieldsOfTextAndLargeIntegerAreTheLibrarysOwn) {
  const int64_t big = 1;
  AddRow(1, "a", "b", &big);
  Dataset().Open();
  auto* name = dynamic_cast<TnxStringField*>(&F(u"Name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->CodePage(), 65001);
  ASSERT_NE(dynamic_cast<TnxStringField*>(&F(u"Plain")), nullptr);
  EXPECT_EQ(dynamic_cast<TnxStringField*>(&F(u"Plain"))->CodePage(), Fields().FieldDescriptor(kPlain)->GetUsedStorageCodePage());
  EXPECT_NE(dynamic_cast<TnxLargeintField*>(&F(u"Big")), nullptr);
  EXPECT_EQ(F(u"Id").ClassType().Name, u"TIntegerField");
  EXPECT_EQ(ds_->FindField(u"_Key"), nullptr);
}

// ---- text fields ----

TEST_F(DatasetFieldsTest, TextIsDecodedWithTheStorageCodePage) {
  struct Case {
    const char* what;
    std::string stored;  // UTF-8 in the record; "-" for null
    std::u16string text;
    bool nullVariant;
    std::string ansi;  // the framework's 8-bit form, in the client's code page
  };
  // The first letters exist in code page 1252 and survive the 8-bit form; the Cyrillic ones do not
  // and come back as one '?' each. "Empty" stores a zero-length text in a non-null field, while
  // "-" leaves the field null.
  const Case cases[] = {
      {"letters the client's code page has", Utf8(u"\u00E4\u00F6\u00FC"), u"\u00E4\u00F6\u00FC", false, "\xE4\xF6\xFC"},
      {"letters it has not", Utf8(u"\u0416\u0443\u043A"), u"\u0416\u0443\u043A", false, "???"},
      {"empty, not null", "", u"", false, ""},
      {"null", "-", u"", true, ""},
  };
  // One row per case in case order, so the loop below walks them with Next; Plain gets "x" only so
  // that it is not null.
  for (const Case& c : cases) AddRow(1, c.stored == "-" ? nullptr : c.stored.c_str(), "x", nullptr);
  Dataset().Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TField& name = F(u"Name");
    // Transliterate must not change the wide result: both settings must read the same text.
    for (bool transliterate : {true, false}) {
      name.SetTransliterate(transliterate);
      EXPECT_EQ(name.AsString(), c.text);
      EXPECT_EQ(name.AsWideString(), c.text);
      EXPECT_EQ(name.Transliterate(), transliterate);
    }
    // Restores the default before the variant and 8-bit reads, so those are checked under one
    // setting.
    name.SetTransliterate(true);
    const TnxVariant v = name.AsVariant();
    // A null field gives a null variant, whereas an empty non-null field gives an empty
    // varUString.
    if (c.nullVariant) {
      EXPECT_TRUE(v.IsNull());
    } else {
      EXPECT_EQ(v.VarType(), platform::varUString);
      EXPECT_EQ(v.AsString(), c.text);
    }
    // The 8-bit form is converted into the client's code page, 1252 under this locale, not the
    // UTF-8 storage.
    EXPECT_EQ(name.AsAnsiString(), c.ansi);
    ds_->Next();
  }
}

TEST_F(DatasetFieldsTest, TextIsStoredInTheStorageCodePageAndCutOnlyBetweenCharacters) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string kept;
  };
  // Limits are counted in UTF-8 bytes against the 10-byte field. The two-byte Latin letters fit
  // five to exactly 10 bytes. "a" plus five two-byte letters needs 11, so the last letter is
  // dropped whole, leaving 9 bytes. Each emoji takes 4 bytes, so two fit in 8. A 5000-letter text
  // keeps 5 letters.
  const Case cases[] = {
      {"fits", u"\u0416\u0443\u043A", u"\u0416\u0443\u043A"},
      {"exactly ten bytes", u"\u00E4\u00F6\u00FC\u00E4\u00F6", u"\u00E4\u00F6\u00FC\u00E4\u00F6"},
      {"one byte of a letter left over", u"a\u0416\u0416\u0416\u0416\u0416", u"a\u0416\u0416\u0416\u0416"},
      {"plain text too long", u"abcdefghijkl", u"abcdefghij"},
      {"pairs of surrogates", u"\U0001F600\U0001F600\U0001F600", u"\U0001F600\U0001F600"},
      {"a long text", std::u16string(5000, u'\u0416'), std::u16string(5, u'\u0416')},
      {"empty", u"", u""},
  };
  AddRow(1, "old", "x", nullptr);
  Dataset().Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each write happens in edit state and returns to browse, so the checks read the buffer as
    // written.
    ds_->EnterState(dsEdit);
    F(u"Name").SetAsString(c.text);
    ds_->EnterState(dsBrowse);
    EXPECT_EQ(Stored(kName), Utf8(c.kept));
    EXPECT_EQ(F(u"Name").AsString(), c.kept);
    EXPECT_FALSE(F(u"Name").IsNull());
    // Writing text leaves Transliterate at its default of true.
    EXPECT_TRUE(F(u"Name").Transliterate());
  }
}

TEST_F(DatasetFieldsTest, TextFromAVariant) {
  struct Case {
    const char* what;
    TnxVariant value;
    bool null;
    std::string stored;
  };
  // A number is stored as its decimal text. Both a null and an unassigned variant make the field
  // null, so only the non-null cases compare stored bytes.
  const Case cases[] = {
      {"wide text", TnxVariant::FromString(u"\u0416\u0443\u043A"), false, Utf8(u"\u0416\u0443\u043A")},
      {"OLE text", TnxVariant::FromOleStr(u"\u00E4b"), false, Utf8(u"\u00E4b")},
      {"empty text", TnxVariant::FromString(u""), false, ""},
      {"a number", TnxVariant::FromInteger(42), false, "42"},
      {"null", TnxVariant::Null(), true, ""},
      {"empty", TnxVariant(), true, ""},
  };
  AddRow(1, "old", "x", nullptr);
  Dataset().Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds_->EnterState(dsEdit);
    // Resets to a non-null value first, so a null case shows that this write cleared the field and
    // not an earlier case.
    F(u"Name").SetAsString(u"old");
    F(u"Name").SetValue(c.value);
    ds_->EnterState(dsBrowse);
    EXPECT_EQ(F(u"Name").IsNull(), c.null);
    if (!c.null) {
      EXPECT_EQ(Stored(kName), c.stored);
    }
  }
}

TEST_F(DatasetFieldsTest, EmptyKeyValueEmptiesATextAndClearsANumber) {
  AddRow(1, "old", "x", nullptr);
  Dataset().Open();
  ds_->EnterState(dsEdit);
  // For key values an empty string empties a text field but nulls a numeric one, and a numeric
  // string for the 64-bit field is parsed to its full value.
  SetFieldValueForKey(F(u"Name"), TnxVariant::FromString(u""));
  SetFieldValueForKey(F(u"Id"), TnxVariant::FromString(u""));
  SetFieldValueForKey(F(u"Big"), TnxVariant::FromString(u"9223372036854775807"));
  ds_->EnterState(dsBrowse);
  EXPECT_FALSE(F(u"Name").IsNull());
  EXPECT_EQ(F(u"Name").AsString(), u"");
  EXPECT_TRUE(F(u"Id").IsNull());
  EXPECT_EQ(F(u"Big").AsLargeInt(), INT64_MAX);
}

TEST_F(DatasetFieldsTest, EightBitTextKeepsTheFrameworksTranslation) {
  AddRow(1, "old", "x", nullptr);
  Dataset().Open();
  ds_->EnterState(dsEdit);
  // In code page 1252 \xE4 is one byte. It is converted through the client code page, so storage
  // holds its two-byte UTF-8 form and the 8-bit read returns the single byte.
  F(u"Name").SetAsAnsiString("\xE4" "b");  // client code page 1252
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(Stored(kName), Utf8(u"\u00E4b"));
  EXPECT_EQ(F(u"Name").AsAnsiString(), "\xE4" "b");
}

TEST_F(DatasetFieldsTest, TextWritesAreRefusedOutsideEditing) {
  AddRow(1, "old", "x", nullptr);
  Dataset().Open();
  // Outside edit state the write raises, and both the value and the Transliterate setting stay as
  // they were.
  EXPECT_EQ(TextOf([&] { F(u"Name").SetAsString(u"new"); }), u"RevurOV: Records1: DataSet not in editing mode [no error code]");
  EXPECT_TRUE(F(u"Name").Transliterate());
  EXPECT_EQ(F(u"Name").AsString(), u"old");
}

TEST(StringFieldTest, UnboundFieldUsesTheThreadsCodePage) {
  // A field with no dataset reports code page 0, and any read raises because it has no dataset.
  TnxStringField field(nullptr);
  EXPECT_EQ(field.CodePage(), 0);
  EXPECT_HAS_TEXT(TextOf([&] { field.AsString(); }), u"hat keine Datenmenge");
}

// ---- large integers as BCD ----

TEST_F(DatasetFieldsTest, LargeIntegerReadsAsBcdWithEveryDigit) {
  // The extremes and a 19-digit value check that the BCD form loses no digit.
  const int64_t values[] = {INT64_MAX, INT64_MIN, 0, -42, 1234567890123456789};
  for (const int64_t& v : values) AddRow(1, "a", "b", &v);
  // Added without a value, so its Big stays null and is read after the loop.
  AddRow(2, "a", "b", nullptr);
  Dataset().Open();
  for (const int64_t v : values) {
    SCOPED_TRACE(v);
    const platform::TBcd bcd = F(u"Big").AsBCD();
    EXPECT_EQ(platform::BcdToStr(bcd, u'.'), nxInt64ToStr(v));
    ds_->Next();
  }
  EXPECT_TRUE(F(u"Big").IsNull());
  // A null large integer reads as a BCD of zero.
  EXPECT_EQ(platform::BcdToStr(F(u"Big").AsBCD(), u'.'), u"0");
}

TEST_F(DatasetFieldsTest, LargeIntegerFromBcd) {
  struct Case {
    std::u16string bcd;
    int64_t value;  // when error is empty
    std::u16string error;
  };
  // Fractions round half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2, while 2.51 gives 3
  // and -0.4 gives 0. The largest value plus .4 rounds back into range. Plus .5 would round up to
  // the next even number, which overflows, so it is refused. Leading zeros beyond 19 digits are
  // accepted.
  const Case cases[] = {
      {u"9223372036854775807", INT64_MAX, u""},
      {u"-9223372036854775808", INT64_MIN, u""},
      {u"0", 0, u""},
      {u"2.5", 2, u""},
      {u"3.5", 4, u""},
      {u"-2.5", -2, u""},
      {u"2.51", 3, u""},
      {u"-0.4", 0, u""},
      {u"9223372036854775807.4", INT64_MAX, u""},
      {u"00000000000000000000000009", 9, u""},
      {u"9223372036854775807.5", 0, u"'9223372036854775807.5' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Big'"},
      {u"9223372036854775808", 0, u"'9223372036854775808' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Big'"},
      {u"-9223372036854775809", 0, u"'-9223372036854775809' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Big'"},
      {u"123456789012345678901234567890", 0, u"'123456789012345678901234567890' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Big'"},
  };
  const int64_t start = 77;
  AddRow(1, "a", "b", &start);
  Dataset().Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bcd.begin(), c.bcd.end()));
    ds_->EnterState(dsEdit);
    // Each case starts from 77, so a refused write can be seen to leave the value unchanged.
    F(u"Big").SetAsLargeInt(start);
    // The text is parsed with '.' as the decimal separator.
    const std::u16string raised = TextOf([&] { F(u"Big").SetAsBCD(nxStrToBcdSep(c.bcd, u'.')); });
    ds_->EnterState(dsBrowse);
    if (c.error.empty()) {
      EXPECT_EQ(raised, u"(no exception)");
      EXPECT_EQ(F(u"Big").AsLargeInt(), c.value);
    } else {
      EXPECT_HAS_TEXT(raised, c.error);
      EXPECT_EQ(F(u"Big").AsLargeInt(), start);
    }
  }
  // BCDs that no number has: no digits, and a nibble above 9.
  platform::TBcd malformed;
  ds_->EnterState(dsEdit);
  // A default-constructed TBcd raises the generic overflow text, which does not name the field.
  EXPECT_EQ(TextOf([&] { F(u"Big").SetAsBCD(malformed); }), u"BCD overflow");
  platform::TBcd nibble;
  nibble.Precision = 2;
  // With precision 2, this byte's second digit nibble is 0xA, which is no decimal digit.
  nibble.Fraction[0] = 0x1A;
  EXPECT_HAS_TEXT(TextOf([&] { F(u"Big").SetAsBCD(nibble); }), u"ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Big'");
  ds_->EnterState(dsBrowse);
  // Neither malformed BCD changed the stored value.
  EXPECT_EQ(F(u"Big").AsLargeInt(), start);
}

// ---- the key field ----

class KeyFieldTest : public DatasetFieldsTest {
protected:
  // An index over the named fields; the dataset's bookmarks carry its keys.
  void KeyOn(std::initializer_list<std::u16string_view> aFields) {
    // Adds an index over all rows with the given fields as its composite key, and builds a key
    // engine and bookmark handler from it. The dataset is then created with the handler's bookmark
    // size and given raw pointers to both objects, which the fixture owns.
    TnxIndexDescriptor* index = dict_.IndicesDescriptor()->AddIndex(u"ByKey", 0, idAll);
    for (std::u16string_view name : aFields) static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(name);
    engine_ = TnxBaseKeyEngine::CreateFor(*index->KeyDescriptor());
    handler_ = std::make_unique<TnxBookmarkHandler>(index->Number(), engine_.get());
    // Must be the first Dataset call of the test, because later calls keep the size the dataset
    // was created with.
    Dataset(static_cast<int32_t>(handler_->GetBookmarkSize()));
    ds_->keys = handler_.get();
    ds_->keyEngine = engine_.get();
    // With this option Open adds the calculated _Key field.
    ds_->AddDataSetOption(dsoAddKeyAsVariantField);
  }

  std::unique_ptr<TnxBaseKeyEngine> engine_;
  std::unique_ptr<TnxBookmarkHandler> handler_;
};

TEST_F(KeyFieldTest, KeyFieldShowsTheCurrentKey) {
  KeyOn({u"Id", u"Plain"});
  AddRow(7, "a", "seven", nullptr);
  AddRow(8, "a", nullptr, nullptr);
  Dataset().Open();
  TField* key = ds_->FindField(u"_Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->DataType(), ftVariant);
  EXPECT_EQ(key->FieldKind(), fkCalculated);
  EXPECT_NE(dynamic_cast<TnxKeyAsVariantField*>(key), nullptr);
  const TnxVariant v = key->AsVariant();
  ASSERT_TRUE(v.IsArray());
  // With two key fields the key is an array in index order: Id first, then Plain.
  EXPECT_EQ(v.GetElement({0}).AsInt64(), 7);
  EXPECT_EQ(v.GetElement({1}).AsString(), u"seven");
  EXPECT_EQ(key->AsString(), u"7, seven");
  EXPECT_EQ(key->AsWideString(), u"7, seven");
  ds_->Next();
  // The second row's Plain is null, so its element is empty and the text ends in a comma and a
  // space.
  EXPECT_EQ(key->AsString(), u"8, ");
  ds_->Close();
  // The key field exists only while the dataset is open.
  EXPECT_EQ(ds_->FindField(u"_Key"), nullptr);
}

TEST_F(KeyFieldTest, KeyOfOneFieldIsItsValue) {
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  Dataset().Open();
  // With a single key field the key is the bare value, not a one-element array.
  EXPECT_EQ(F(u"_Key").AsVariant().AsInt64(), 7);
  EXPECT_EQ(F(u"_Key").AsString(), u"7");
  EXPECT_EQ(F(u"_Key").AsInteger(), 7);
}

TEST_F(KeyFieldTest, KeyFieldIgnoresWrites) {
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  Dataset().Open();
  ds_->EnterState(dsEdit);
  // Writes to the calculated key field are ignored without raising, and they do not reach Id
  // either.
  F(u"_Key").SetAsString(u"99");
  F(u"_Key").SetAsInteger(99);
  ds_->EnterState(dsBrowse);
  EXPECT_EQ(F(u"_Key").AsString(), u"7");
  EXPECT_EQ(F(u"Id").AsInteger(), 7);
}

TEST_F(KeyFieldTest, NoKeyWithoutACurrentRecord) {
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  Dataset().Open();
  // With the active buffer flagged as inserted there is no current record, so the key reads empty.
  ds_->PutFlag(ds_->Active(), bfInserted);
  EXPECT_TRUE(F(u"_Key").AsVariant().IsEmpty());
  EXPECT_EQ(F(u"_Key").AsString(), u"");
  // Puts the flag back so that the state change below is the only cause of the empty key.
  ds_->PutFlag(ds_->Active(), bfCurrent);
  ds_->EnterState(dsSetKey);  // no buffer to read
  EXPECT_TRUE(ds_->KeyAsVariant().IsEmpty());
  ds_->EnterState(dsBrowse);
}

TEST_F(KeyFieldTest, KeyRefusedInBlockReadingWithoutBookmarks) {
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  Dataset().Open();
  ds_->BlockReadWithoutBookmarks();
  ds_->EnterState(dsBlockRead);
  const auto read = [&] { F(u"_Key").AsVariant(); };
  // With no bookmarks there is no key to read, so the read raises the capability-not-supported
  // code.
  EXPECT_EQ(DatasetFieldsCodeOf(read), nxeCapabilityNotSupported);
  EXPECT_HAS_TEXT(TextOf(read), u"KeyAsVariant is not supported in BlockRead mode without specifying gboBookmarks in "
                                u"BlockReadOptions");
  ds_->EnterState(dsBrowse);
}

TEST_F(KeyFieldTest, DamagedBookmarkRaisesTheEnginesError) {
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  Dataset().Open();
  // Flips one bit of the key bytes in the active bookmark, so decoding raises the engine's own
  // code and not a generic one.
  ds_->Bookmark(ds_->Active())[TnxBookmarkLayout::bmKey] ^= 0x10;
  EXPECT_EQ(DatasetFieldsCodeOf([&] { F(u"_Key").AsString(); }), 10021u);
}

TEST_F(KeyFieldTest, TableFieldNamedLikeTheKeyFieldIsRefused) {
  Fields().AddField(u"_key", u"", nxtInt32, 0, 0, false);
  KeyOn({u"Id"});
  AddRow(7, "a", "b", nullptr);
  // A table field named "_key", differing only in case, stops Open with an error that names _Key.
  EXPECT_HAS_TEXT(TextOf([&] { ds_->Open(); }), u"_Key");
  // The failed Open leaves the dataset inactive.
  EXPECT_FALSE(ds_->Active());
}

// The text of keys that no index of these tests gives.
class FixedKeyDataSet : public TRecordDataSet {
public:
  using TRecordDataSet::TRecordDataSet;
  // The key the overridden decoder returns for every record; each case sets it.
  TnxVariant key;

protected:
  // Ignores the bookmark and returns 0 with the fixed key, which the dataset takes as a decoded
  // key.
  uint32_t CursorBookmarkAsVariant(const uint8_t*, uint32_t, TnxVariant& aKey) override {
    aKey = key;
    return 0;
  }
};

TEST_F(DatasetFieldsTest, KeyTextJoinsTheElementsOfTheFirstDimension) {
  TnxVariant empty = TnxVariant::VarArrayCreate({{0, -1}}, platform::varVariant);
  TnxVariant fromOne = TnxVariant::VarArrayCreate({{1, 3}}, platform::varVariant);
  fromOne.PutElement({1}, TnxVariant::FromString(u"a"));
  fromOne.PutElement({2}, TnxVariant::Null());
  fromOne.PutElement({3}, TnxVariant::FromInteger(3));
  struct Case {
    const char* what;
    TnxVariant key;
    std::u16string text;
  };
  // Elements are joined with ", " over the array's own bounds, so bounds 1 to 3 give three parts,
  // with an empty part for the null. An empty array or a null gives empty text, and a scalar gives
  // its own text.
  const Case cases[] = {
      {"empty array", empty, u""},
      {"bounds from one", fromOne, u"a, , 3"},
      {"null", TnxVariant::Null(), u""},
      {"text", TnxVariant::FromString(u"x"), u"x"},
  };
  // No key handler is set; the override supplies the keys. One empty record is enough, since the
  // key ignores the record.
  FixedKeyDataSet ds(Fields(), 40);
  ds.AddDataSetOption(dsoAddKeyAsVariantField);
  std::vector<uint8_t> r = ds.NewRecord();
  ds.AddRow(r);
  ds.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds.key = c.key;
    EXPECT_EQ(ds.FieldByName(u"_Key")->AsString(), c.text);
  }
}

}  // namespace
}  // namespace revurov
