/*
 * Tests each field class in three ways, all against a TFieldBufferDataSet that keeps one record
 * buffer per field. The tests check the byte layout that field setters write, which can be read
 * back with Stored() or written directly with Plant(). They check conversions between value kinds
 * and the German EDatabaseError texts that refused values raise. They also cover the validate and
 * change events, and the case-insensitive field list of a dataset. Each test builds its own
 * dataset and adds fields to it, so no state is shared between tests.
 */
#include "client/dataset_base/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "client/dataset_base/typed_value.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/date_time.h"
#include "platform/guid.h"
#include "support/field_buffer_dataset.h"

namespace revurov {
namespace {

using platform::TnxVariant;
using testing::TFieldBufferDataSet;
using Bytes = std::vector<uint8_t>;

// Runs the action and returns the message of the first EDatabaseError it throws; exceptions of any
// other type propagate. The sentinel text lets a test assert both that an error was raised and
// what it said.
std::u16string ErrorText(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EDatabaseError& e) {
    return e.Message();
  }
  return u"<no EDatabaseError>";
}

// Builds the four bytes of v, lowest byte first, to match the little-endian integer layout of the
// record buffer.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Copies the double's bytes in host order, so the expected buffer has exactly the bit pattern the
// field should have stored.
Bytes DoubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}

// ---- buffer formats ----

TEST(FieldBufferFormat, BooleanTrueIsAllOnesAndAnyNonZeroReadsTrue) {
  // A boolean takes two bytes: true is written as 0xFF 0xFF and false as two zeros. On reading,
  // any non-zero pair, such as 0x00 0x01, counts as true.
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TBooleanField>(u"Flag");
  f->SetAsBoolean(true);
  EXPECT_EQ(ds.Stored(*f), (Bytes{0xFF, 0xFF}));
  f->SetAsBoolean(false);
  EXPECT_EQ(ds.Stored(*f), (Bytes{0, 0}));
  ds.Plant(*f, {0x00, 0x01});
  EXPECT_TRUE(f->AsBoolean());
  EXPECT_EQ(f->AsString(), u"True");
}

// Day 1 is 0001-01-01. Day DateDelta is 1899-12-30, which is 0.0 as a date-time, so DateDelta + 2
// reads back as 2.0.
TEST(FieldBufferFormat, DateIsADayNumberFromTheFirstDayOfYearOne) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TDateField>(u"Day");
  f->SetAsDateTime(platform::EncodeDate(1, 1, 1));
  EXPECT_EQ(ds.Stored(*f), Le32(1));
  f->SetAsDateTime(platform::EncodeDate(1899, 12, 30) + 0.75);  // the time is dropped
  EXPECT_EQ(ds.Stored(*f), Le32(platform::DateDelta));
  ds.Plant(*f, Le32(platform::DateDelta + 2));
  EXPECT_DOUBLE_EQ(f->AsDateTime(), 2.0);
}

TEST(FieldBufferFormat, TimeIsMillisecondsOfTheDay) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TTimeField>(u"At");
  f->SetAsDateTime(platform::EncodeTime(12, 34, 56, 789));
  // 12:34:56.789 gives 12*3600000 + 34*60000 + 56*1000 + 789 = 43200000 + 2040000 + 56000 + 789 =
  // 45296789 ms.
  EXPECT_EQ(ds.Stored(*f), Le32(45296789));
  // 43200000 ms is half of the 86400000 ms in a day, so it reads as 0.5.
  ds.Plant(*f, Le32(43200000));
  EXPECT_DOUBLE_EQ(f->AsDateTime(), 0.5);
}

TEST(FieldBufferFormat, DateTimeIsADoubleOfMilliseconds) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TDateTimeField>(u"Stamp");
  f->SetAsDateTime(platform::EncodeDate(2000, 1, 1) + platform::EncodeTime(0, 0, 0, 1));
  // 730120 whole days times 86400000 ms per day, plus the single millisecond of the time part.
  EXPECT_EQ(ds.Stored(*f), DoubleBytes(730120.0 * 86400000.0 + 1));
  // Before 1899-12-30 the fraction still counts forward from midnight.
  ds.Plant(*f, DoubleBytes((platform::DateDelta - 1) * 86400000.0 + 21600000.0));
  // The stored value is day DateDelta - 1, which is -1, plus 21600000 ms, which is 0.25 of a day.
  // Because the sign applies only to the day, the value reads as -1.25 rather than -0.75.
  EXPECT_DOUBLE_EQ(f->AsDateTime(), -1.25);
}

TEST(FieldBufferFormat, StoredDatesOutsideTheCalendarAreRefused) {
  TFieldBufferDataSet ds;
  auto* d = ds.Add<TDateField>(u"D");
  auto* t = ds.Add<TTimeField>(u"T");
  auto* dt = ds.Add<TDateTimeField>(u"DT");
  // Day 0 lies before day 1, the first valid day. The error shows the value as day.milliseconds.
  ds.Plant(*d, Le32(0));
  EXPECT_EQ(ErrorText([&] { d->AsDateTime(); }), u"'0.0' ist kein g\u00FCltiger Zeitstempel");
  // 86400000 ms is a full day, one more than the last valid millisecond of a time.
  ds.Plant(*t, Le32(86400000));
  EXPECT_EQ(ErrorText([&] { t->AsDateTime(); }), u"'0.86400000' ist kein g\u00FCltiger Zeitstempel");
  ds.Plant(*dt, DoubleBytes(std::nan("")));
  EXPECT_NE(ErrorText([&] { dt->AsDateTime(); }), u"<no EDatabaseError>");
}

// An extended value takes ten bytes, not the eight of a double, and 1.5L reads back exactly.
TEST(FieldBufferFormat, ExtendedIsTenBytes) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TExtendedField>(u"X");
  EXPECT_EQ(f->DataSize(), 10);
  f->SetAsExtended(1.5L);
  EXPECT_EQ(ds.Stored(*f), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}));
  EXPECT_EQ(f->AsExtended(), 1.5L);
}

TEST(FieldBufferFormat, CurrencyIsADouble) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TCurrencyField>(u"Price");
  // The currency field stores a plain double. AsCurrency scales it by 10000 and rounds, so 1.23456
  // becomes 12345.6 and then 12346.
  f->SetAsFloat(1.23456);
  EXPECT_EQ(ds.Stored(*f), DoubleBytes(1.23456));
  EXPECT_EQ(f->AsCurrency(), 12346);
  EXPECT_EQ(f->Value().VarType(), platform::varCurrency);
}

TEST(FieldBufferFormat, StringIsZeroTerminatedInSizePlusOneBytes) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TStringField>(u"Name", 5);
  // A Size of 5 takes 6 bytes, one more for the zero terminator.
  EXPECT_EQ(f->DataSize(), 6);
  // Text longer than Size is cut to five characters, and the terminator is still written.
  f->SetAsString(u"abcdefg");
  EXPECT_EQ(ds.Stored(*f), (Bytes{'a', 'b', 'c', 'd', 'e', 0}));
  f->SetAsString(u"\u00E4");  // 1252 by default
  // ä becomes the single byte 0xE4, and the rest of the buffer is zero-filled.
  EXPECT_EQ(ds.Stored(*f), (Bytes{0xE4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f->AsString(), u"\u00E4");
  // A record without the terminator still ends at Size.
  ds.Plant(*f, {'v', 'w', 'x', 'y', 'z', 'q'});
  // When all six bytes are non-zero, only the first Size = 5 are read.
  EXPECT_EQ(f->AsAnsiString(), "vwxyz");
}

TEST(FieldBufferFormat, WideStringIsUtf16InSizePlusOneUnits) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TWideStringField>(u"W", 3);
  // Size counts UTF-16 units: (3 + 1) * 2 = 8 bytes.
  EXPECT_EQ(f->DataSize(), 8);
  f->SetAsString(u"\u0416bcd");
  // Ж is stored as one unit, low byte first. The fourth input character is dropped so that there
  // is room for the zero unit.
  EXPECT_EQ(ds.Stored(*f), (Bytes{0x16, 0x04, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(f->AsString(), u"\u0416bc");
  ds.Plant(*f, {'a', 0, 'b', 0, 'c', 0, 'd', 0});
  // Without a terminator, reading stops after Size = 3 units.
  EXPECT_EQ(f->AsString(), u"abc");
}

TEST(FieldBufferFormat, GuidIsItsTextInThirtyNineBytes) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TGuidField>(u"Id");
  // The field holds the 38-character braced text of the GUID plus a zero byte.
  EXPECT_EQ(f->DataSize(), 39);
  const platform::TGUID g = platform::StringToGUID(u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  f->SetAsGuid(g);
  const Bytes stored = ds.Stored(*f);
  EXPECT_EQ(std::string(stored.begin(), stored.end() - 1), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(stored.back(), 0);
  EXPECT_TRUE(f->AsGuid() == g);
  // The GUID field's size is fixed. A size of 20 is refused, and the message names the field.
  EXPECT_EQ(ErrorText([&] { f->SetSize(20); }), u"Ung\u00FCltige Feldgr\u00F6\u00DFe 20 f\u00FCr Feld 'Id'");
}

TEST(FieldBufferFormat, BytesArePaddedAndVarBytesKeepTheirLength) {
  TFieldBufferDataSet ds;
  auto* b = ds.Add<TBytesField>(u"B", 4);
  b->SetAsBytes({1, 2});
  // Bytes shorter than Size are padded with zeros, and longer ones are cut to Size.
  EXPECT_EQ(ds.Stored(*b), (Bytes{1, 2, 0, 0}));
  b->SetAsBytes({1, 2, 3, 4, 5});
  EXPECT_EQ(ds.Stored(*b), (Bytes{1, 2, 3, 4}));

  auto* v = ds.Add<TVarBytesField>(u"V", 4);
  // A two-byte length comes before the Size = 4 data bytes, so the field takes 6 bytes.
  EXPECT_EQ(v->DataSize(), 6);
  v->SetAsBytes({7, 8});
  // The length 2 is stored little-endian, then the data, then zero padding.
  EXPECT_EQ(ds.Stored(*v), (Bytes{2, 0, 7, 8, 0, 0}));
  EXPECT_EQ(v->AsBytes(), (Bytes{7, 8}));
  // A length beyond Size reads Size bytes, never past the buffer.
  ds.Plant(*v, {0xFF, 0xFF, 1, 2, 3, 4});
  EXPECT_EQ(v->AsBytes(), (Bytes{1, 2, 3, 4}));
}

TEST(FieldBufferFormat, IntegersTakeTheirWidth) {
  struct Case {
    TField* field;
    int64_t value;
    Bytes stored;
  };
  TFieldBufferDataSet ds;
  // Each case writes through the 64-bit setter. The AutoInc case holds 4000000000, above the
  // signed 32-bit maximum, yet it still round-trips.
  const Case cases[] = {
      {ds.Add<TShortintField>(u"S8"), -2, {0xFE}},
      {ds.Add<TByteField>(u"U8"), 200, {200}},
      {ds.Add<TSmallintField>(u"S16"), -2, {0xFE, 0xFF}},
      {ds.Add<TWordField>(u"U16"), 65535, {0xFF, 0xFF}},
      {ds.Add<TIntegerField>(u"S32"), -2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {ds.Add<TLongWordField>(u"U32"), 4294967295, {0xFF, 0xFF, 0xFF, 0xFF}},
      {ds.Add<TAutoIncField>(u"Inc"), 4000000000, {0x00, 0x28, 0x6B, 0xEE}},
      {ds.Add<TLargeintField>(u"S64"), -2, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // The name is narrowed one UTF-16 unit per char, which is enough for these ASCII field names.
    SCOPED_TRACE(std::string(c.field->FieldName().begin(), c.field->FieldName().end()));
    c.field->SetAsLargeInt(c.value);
    EXPECT_EQ(ds.Stored(*c.field), c.stored);
    EXPECT_EQ(c.field->AsLargeInt(), c.value);
    EXPECT_EQ(c.field->AsString(), nxInt64ToStr(c.value));
  }
}

// ---- conversions and their errors ----

TEST(FieldConversion, ValuesOutsideTheTypeOrTheFieldRangeAreRefused) {
  TFieldBufferDataSet ds;
  auto* s16 = ds.Add<TSmallintField>(u"Small");
  // 40000 lies outside the smallint type's range, and the message gives that range.
  EXPECT_EQ(ErrorText([&] { s16->SetAsInteger(40000); }),
            u"40000 ist kein g\u00FCltiger Wert f\u00FCr Feld 'Small'. Der erlaubte Bereich ist -32768 bis 32767");
  // MinValue and MaxValue narrow the allowed range below the type's own range.
  s16->SetMinValue(1);
  s16->SetMaxValue(10);
  EXPECT_EQ(ErrorText([&] { s16->SetAsInteger(11); }),
            u"11 ist kein g\u00FCltiger Wert f\u00FCr Feld 'Small'. Der erlaubte Bereich ist 1 bis 10");
  EXPECT_TRUE(s16->IsNull());  // nothing written
  auto* u32 = ds.Add<TLongWordField>(u"Count");
  // Negative values are refused for unsigned fields, and the message shows the full unsigned
  // range.
  EXPECT_EQ(ErrorText([&] { u32->SetAsLargeInt(-1); }),
            u"-1 ist kein g\u00FCltiger Wert f\u00FCr Feld 'Count'. Der erlaubte Bereich ist 0 bis 4294967295");
  auto* f = ds.Add<TFloatField>(u"Ratio");
  // Only the maximum is set, and the message shows 0 as the lower bound.
  f->SetMaxValue(1.5);
  EXPECT_EQ(ErrorText([&] { f->SetAsFloat(2); }),
            u"2 ist kein g\u00FCltiger Wert f\u00FCr Feld 'Ratio'. Der erlaubte Bereich ist 0 bis 1.5");
  // A value inside the range is stored.
  f->SetAsFloat(1.25);
  EXPECT_EQ(f->AsFloat(), 1.25);
}

TEST(FieldConversion, TextThatDoesNotConvertNamesTheField) {
  TFieldBufferDataSet ds;
  auto* i = ds.Add<TIntegerField>(u"Qty");
  auto* f = ds.Add<TFloatField>(u"Ratio");
  auto* b = ds.Add<TBooleanField>(u"Flag");
  auto* d = ds.Add<TDateField>(u"Day");
  auto* s = ds.Add<TStringField>(u"Text");
  EXPECT_EQ(ErrorText([&] { i->SetAsString(u"12x"); }), u"'12x' ist kein g\u00FCltiger Integerwert f\u00FCr Feld 'Qty'");
  // The decimal separator here is '.', so '1,5' does not parse.
  EXPECT_EQ(ErrorText([&] { f->SetAsString(u"1,5"); }), u"'1,5' ist kein g\u00FCltiger Gleitkommawert f\u00FCr Feld 'Ratio'");
  EXPECT_EQ(ErrorText([&] { b->SetAsString(u"ja"); }), u"'ja' ist kein g\u00FCltiger boolescher Wert f\u00FCr Feld 'Flag'");
  EXPECT_EQ(ErrorText([&] { d->SetAsString(u"31/31/2000"); }),
            u"'31/31/2000' ist kein g\u00FCltiger Datums- oder Zeitwert f\u00FCr Feld 'Day'");
  s->SetAsString(u"4711");
  EXPECT_EQ(s->AsInteger(), 4711);
  s->SetAsString(u"99999999999");
  // 99999999999 does not fit in 32 bits, so AsInteger refuses it while AsLargeInt accepts it.
  EXPECT_EQ(ErrorText([&] { s->AsInteger(); }), u"'99999999999' ist kein g\u00FCltiger Integerwert f\u00FCr Feld 'Text'");
  EXPECT_EQ(s->AsLargeInt(), 99999999999);
  // Spaces around digits are accepted.
  i->SetAsString(u" 42 ");
  EXPECT_EQ(i->AsInteger(), 42);
  // Setting empty text on a numeric field makes the field null instead of raising an error.
  i->SetAsString(u"");
  EXPECT_TRUE(i->IsNull());
  // "fa" is accepted as a boolean and stores false, unlike "ja" above.
  b->SetAsString(u"fa");
  EXPECT_FALSE(b->AsBoolean());
  EXPECT_FALSE(b->IsNull());
}

TEST(FieldConversion, AKindTheClassCannotGiveIsAnAccessError) {
  TFieldBufferDataSet ds;
  auto* b = ds.Add<TBooleanField>(u"Flag");
  auto* i = ds.Add<TIntegerField>(u"Qty");
  // A value kind that the class cannot supply raises an access error, which names the requested ft
  // type.
  EXPECT_EQ(ErrorText([&] { b->AsInteger(); }), u"Auf Feld 'Flag' kann nicht als Typ ftInteger zugegriffen werden");
  EXPECT_EQ(ErrorText([&] { i->AsBoolean(); }), u"Auf Feld 'Qty' kann nicht als Typ ftBoolean zugegriffen werden");
  EXPECT_EQ(ErrorText([&] { i->AsDateTime(); }), u"Auf Feld 'Qty' kann nicht als Typ ftDateTime zugegriffen werden");
  // Once a display label is set, the error names the label instead of the field name.
  i->SetDisplayLabel(u"Menge");
  EXPECT_EQ(ErrorText([&] { i->AsBytes(); }), u"Auf Feld 'Menge' kann nicht als Typ ftBytes zugegriffen werden");
}

TEST(FieldConversion, FloatsBecomeIntegersOnlyInRange) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TFloatField>(u"F");
  f->SetAsFloat(2.5);
  EXPECT_EQ(f->AsInteger(), 2);  // ties to even
  f->SetAsFloat(3.5);
  // 3.5 also rounds to even, giving 4, so ties do not always round down.
  EXPECT_EQ(f->AsLargeInt(), 4);
  // 1e19 is larger than the largest int64, about 9.22e18.
  f->SetAsFloat(1e19);
  EXPECT_NE(ErrorText([&] { f->AsLargeInt(); }), u"<no EDatabaseError>");
  f->SetAsFloat(std::nan(""));
  EXPECT_NE(ErrorText([&] { f->AsCurrency(); }), u"<no EDatabaseError>");
  auto* i = ds.Add<TIntegerField>(u"I");
  // An infinite value cannot become an integer, so the write is refused.
  EXPECT_NE(ErrorText([&] { i->SetAsFloat(std::numeric_limits<double>::infinity()); }), u"<no EDatabaseError>");
}

TEST(FieldConversion, NullFieldsReadAsZeroEmptyAndNull) {
  TFieldBufferDataSet ds;
  auto* i = ds.Add<TIntegerField>(u"I");
  auto* s = ds.Add<TStringField>(u"S");
  auto* b = ds.Add<TBooleanField>(u"B");
  auto* bcd = ds.Add<TBCDField>(u"C");
  // A null field reads as 0, empty text, false or a zero currency, while Value() stays a null
  // variant.
  EXPECT_EQ(i->AsInteger(), 0);
  EXPECT_EQ(i->AsString(), u"");
  EXPECT_EQ(s->AsString(), u"");
  EXPECT_FALSE(b->AsBoolean());
  EXPECT_EQ(bcd->AsCurrency(), 0);
  EXPECT_TRUE(i->Value().IsNull());
  EXPECT_TRUE(s->Value().IsNull());
  // Empty text on a string field is a value, not null, and it gives a UString variant.
  s->SetAsString(u"");
  EXPECT_FALSE(s->IsNull());
  EXPECT_EQ(s->Value().VarType(), platform::varUString);
}

TEST(FieldConversion, BcdFieldsKeepCurrencyAndFmtBcdKeepsEveryDigit) {
  TFieldBufferDataSet ds;
  auto* c = ds.Add<TBCDField>(u"Amount");
  c->SetAsString(u"12.345");
  // The BCD field keeps a currency scaled by 10000: 12.345 * 10000 = 123450.
  EXPECT_EQ(c->AsCurrency(), 123450);
  EXPECT_EQ(c->AsString(), u"12.345");
  EXPECT_EQ(c->Value().AsCurrency(), 123450);
  EXPECT_EQ(ErrorText([&] { c->SetAsString(u"abc"); }), u"'abc' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld 'Amount'");
  auto* f = ds.Add<TFMTBCDField>(u"Big");
  // FMTBcd keeps all 19 digits of INT64_MAX, with no rounding through a double.
  f->SetAsLargeInt(INT64_MAX);
  EXPECT_EQ(f->AsString(), u"9223372036854775807");
  f->SetAsString(u"-0.125");
  EXPECT_EQ(f->AsFloat(), -0.125);
  EXPECT_EQ(f->Value().VarType(), platform::varFMTBcd);
}

TEST(FieldConversion, VariantFieldsHoldAVariant) {
  TFieldBufferDataSet ds;
  auto* v = ds.Add<TVariantField>(u"V");
  EXPECT_TRUE(v->Value().IsNull());
  // The variant type follows the kind of the last setter called.
  v->SetAsInteger(5);
  EXPECT_EQ(v->Value().VarType(), platform::varInteger);
  v->SetAsString(u"x");
  EXPECT_EQ(v->AsString(), u"x");
  v->SetValue(TnxVariant::Null());
  EXPECT_TRUE(v->IsNull());
}

TEST(FieldConversion, BlobFieldsGoThroughStreams) {
  TFieldBufferDataSet ds;
  auto* b = ds.Add<TBlobField>(u"Data");
  auto* m = ds.Add<TMemoField>(u"Note");
  auto* w = ds.Add<TWideMemoField>(u"Wide");
  EXPECT_TRUE(b->IsBlob());
  b->SetAsBytes({1, 2, 3});
  // Blob() gives the bytes the dataset keeps for the blob field, not the record buffer.
  EXPECT_EQ(ds.Blob(*b), (Bytes{1, 2, 3}));
  EXPECT_EQ(b->AsBytes(), (Bytes{1, 2, 3}));
  m->SetAsString(u"\u00E4b");
  // A memo field stores ä as one ANSI byte.
  EXPECT_EQ(ds.Blob(*m), (Bytes{0xE4, 'b'}));
  EXPECT_EQ(m->Value().AsString(), u"\u00E4b");
  // Seven bytes of UTF-16 are three characters.
  ds.Blob(*w) = {'a', 0, 'b', 0, 'c', 0, 'd'};
  EXPECT_EQ(w->AsString(), u"abc");
  w->SetAsString(u"\u0416");
  // Ж is written to the wide memo as two bytes, low byte first.
  EXPECT_EQ(ds.Blob(*w), (Bytes{0x16, 0x04}));
  // A blob field refuses ftString as its blob type.
  EXPECT_EQ(ErrorText([&] { b->SetBlobType(ftString); }), u"Ung\u00FCltiger Wert f\u00FCr Feld 'Data'");
}

TEST(FieldAssignValue, KeepsTheKindOfEachTypedValue) {
  TFieldBufferDataSet ds;
  auto* i = ds.Add<TIntegerField>(u"I");
  auto* l = ds.Add<TLargeintField>(u"L");
  auto* s = ds.Add<TStringField>(u"S");
  auto* c = ds.Add<TCurrencyField>(u"C");
  auto* b = ds.Add<TBooleanField>(u"B");
  i->AssignValue(5);
  EXPECT_EQ(i->AsInteger(), 5);
  l->AssignValue(int64_t{1} << 40);
  EXPECT_EQ(l->AsLargeInt(), int64_t{1} << 40);
  // A 64-bit value goes through the 64-bit setter, which checks the range.
  EXPECT_NE(ErrorText([&] { i->AssignValue(int64_t{1} << 40); }), u"<no EDatabaseError>");
  s->AssignValue("abc");
  EXPECT_EQ(s->AsString(), u"abc");
  s->AssignValue(u"\u00E4");
  EXPECT_EQ(s->AsString(), u"\u00E4");
  // A currency of 12345 is scaled by 10000, so it reads as 1.2345.
  c->AssignValue(TVarRec::Currency(12345));
  EXPECT_EQ(c->AsFloat(), 1.2345);
  c->AssignValue(2.5);
  EXPECT_EQ(c->AsFloat(), 2.5);
  b->AssignValue(true);
  EXPECT_TRUE(b->AsBoolean());
  b->AssignValue(TnxVariant::FromBoolean(false));
  EXPECT_FALSE(b->AsBoolean());
  // Assigning nullptr makes the field null.
  b->AssignValue(nullptr);
  EXPECT_TRUE(b->IsNull());
  int object = 0;
  // An object pointer is not a value that the field accepts, so it is refused.
  EXPECT_EQ(ErrorText([&] { b->AssignValue(TVarRec::Pointer(vtObject, &object)); }),
            u"Ung\u00FCltiger Wert f\u00FCr Feld 'B'");
}

// ---- validation, change and the field list ----

TEST(FieldEvents, ValidateShowsTheNewValueAndChangeFollowsAWrite) {
  TFieldBufferDataSet ds;
  auto* f = ds.Add<TIntegerField>(u"Qty");
  f->SetAsInteger(1);
  int seen = 0, changes = 0;
  f->OnValidate = [&](TField& aField) { seen = aField.AsInteger(); };
  f->OnChange = [&](TField&) { ++changes; };
  const uint8_t proposed[4] = {7, 0, 0, 0};
  // Validate makes the proposed buffer readable during OnValidate, so the handler reads 7 from the
  // little-endian bytes.
  f->Validate(proposed);
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(f->AsInteger(), 1);  // the stored value again after validating
  // An exception thrown by OnValidate reaches the caller, and the stored 1 stays in place.
  f->OnValidate = [](TField&) { throw EDatabaseError(u"nein"); };
  EXPECT_THROW(f->Validate(proposed), EDatabaseError);
  EXPECT_EQ(f->AsInteger(), 1);
  f->SetAsInteger(3);
  // Neither Validate call raised OnChange; only the single write did, so the count is one.
  EXPECT_EQ(changes, 1);
}

TEST(FieldList, FindsNamesWithoutCaseAndNamesTheDataSetInErrors) {
  TFieldBufferDataSet ds(u"Orders");
  auto* a = ds.Add<TIntegerField>(u"OrderNo");
  auto* b = ds.Add<TStringField>(u"Customer");
  // Lookups ignore case.
  EXPECT_EQ(ds.GetFields().FieldByName(u"ORDERNO"), a);
  EXPECT_EQ(ds.GetFields().FindField(u"customer"), b);
  EXPECT_EQ(ds.GetFields().FindField(u"Missing"), nullptr);
  // The error starts with the dataset's name, then a colon.
  EXPECT_EQ(ErrorText([&] { ds.GetFields().FieldByName(u"Missing"); }), u"Orders: Das Feld 'Missing' wurde nicht gefunden");
  // A duplicate name is refused, ignoring case, both when a field is added and when one is
  // renamed.
  EXPECT_EQ(ErrorText([&] { ds.Add<TIntegerField>(u"orderno"); }), u"Orders: Doppelter Feldname 'orderno'");
  EXPECT_EQ(ErrorText([&] { b->SetFieldName(u"ORDERNO"); }), u"Orders: Doppelter Feldname 'ORDERNO'");
  b->SetFieldName(u"Client");
  // After a rename, the old name is no longer found.
  EXPECT_EQ(ds.GetFields().FindField(u"customer"), nullptr);
  EXPECT_EQ(ds.GetFields().FindField(u"CLIENT"), b);
  // There are two fields, so index 2 is one past the end.
  EXPECT_EQ(ErrorText([&] { ds.GetFields().Fields(2); }), u"Orders: Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs");
  // Freeing a field removes it from its dataset's list.
  platform::TComponent::Free(a);
  EXPECT_EQ(ds.GetFields().Count(), 1);
  EXPECT_EQ(ds.GetFields().FindField(u"OrderNo"), nullptr);
}

TEST(FieldList, AFieldWithoutDataSetRefusesItsValue) {
  // A field with no dataset refuses any read of its value.
  TIntegerField f(nullptr);
  f.SetFieldName(u"Alone");
  EXPECT_EQ(ErrorText([&] { f.AsInteger(); }), u"Feld 'Alone' hat keine Datenmenge");
}

TEST(DatabaseErrors, NameTheComponentOnlyWhenItHasAName) {
  platform::TComponent named(nullptr), unnamed(nullptr);
  named.SetName(u"Table1");
  // The component's name is put in front of the text only when that name is not empty.
  EXPECT_EQ(ErrorText([&] { DatabaseError(u"Text", &named); }), u"Table1: Text");
  EXPECT_EQ(ErrorText([&] { DatabaseError(u"Text", &unnamed); }), u"Text");
  EXPECT_EQ(ErrorText([&] { DatabaseErrorFmt(SFieldNotFound, {u"X"}); }), u"Das Feld 'X' wurde nicht gefunden");
}

}  // namespace
}  // namespace revurov
