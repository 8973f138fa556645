/*
 * Tests single parameters and the parameter list. Setters choose the data type and store the
 * value. GetDataSize and GetData give that value in the field-buffer layout of its type, and
 * SetData reads it back, refusing sizes, timestamps or types that do not fit. TParams finds
 * parameters by name ignoring case, copies values from same-named parameters of another list and
 * copies itself whole. A parameter can also take its name, type and value from a dataset field,
 * and a base dataset answers provider queries with empty results.
 */
#include "client/dataset_base/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "client/dataset_base/db_errors.h"
#include "platform/rtl/date_time.h"
#include "support/array_dataset.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using platform::TnxVariant;

// Prefilled with 0xEE so that any byte GetData leaves unwritten shows as a mismatch instead of
// passing as zero.
std::vector<uint8_t> DataOf(const TParam& aParam) {
  std::vector<uint8_t> bytes(size_t(aParam.GetDataSize()), 0xEE);
  aParam.GetData(bytes.data());
  return bytes;
}
// The value's in-memory bytes in native order, used as the expected buffer content.
template <class T>
std::vector<uint8_t> Raw(T aValue) {
  std::vector<uint8_t> bytes(sizeof aValue);
  std::memcpy(bytes.data(), &aValue, sizeof aValue);
  return bytes;
}

TEST(Params, SettersChooseTheTypeAndDataHasTheFieldBufferLayout) {
  // A time with 5 ms makes the date, time and date-time layouts differ. ts splits the moment into
  // a day count and milliseconds.
  const platform::TDateTime when = platform::EncodeDate(2026, 12, 13) + platform::EncodeTime(9, 30, 0, 5);
  const platform::TTimeStamp ts = platform::DateTimeToTimeStamp(when);
  struct Case {
    const char* what;
    std::function<void(TParam&)> set;
    TFieldType type;
    std::vector<uint8_t> data;
  };
  // Boolean takes two bytes. ftString takes one byte per character plus a zero, with ü as 0xFC.
  // Wide text is UTF-16 with a two-byte zero. Date-time is a double of ts.Date * MSecsPerDay +
  // ts.Time. Setting ftInteger after the text "42" converts it to int32 42.
  const Case cases[] = {
      {"integer", [](TParam& p) { p.SetAsInteger(-5); }, ftInteger, Raw(int32_t{-5})},
      {"large", [](TParam& p) { p.SetAsLargeInt(int64_t{1} << 40); }, ftLargeint, Raw(int64_t{1} << 40)},
      {"float", [](TParam& p) { p.SetAsFloat(2.5); }, ftFloat, Raw(2.5)},
      {"Boolean", [](TParam& p) { p.SetAsBoolean(true); }, ftBoolean, Raw(uint16_t{1})},
      {"text", [](TParam& p) { p.SetAsString(u"M\u00FCller"); }, ftString, {'M', 0xFC, 'l', 'l', 'e', 'r', 0}},
      {"wide text", [](TParam& p) { p.SetAsWideString(u"\u03A9"); }, ftWideString, {0xA9, 0x03, 0, 0}},
      {"date", [&](TParam& p) { p.SetAsDate(when); }, ftDate, Raw(int32_t(ts.Date))},
      {"time", [&](TParam& p) { p.SetAsTime(when); }, ftTime, Raw(int32_t(ts.Time))},
      {"date-time", [&](TParam& p) { p.SetAsDateTime(when); }, ftDateTime,
       Raw(double(ts.Date) * platform::MSecsPerDay + ts.Time)},
      {"small by type", [](TParam& p) { p.SetDataType(ftSmallint); p.SetValue(TnxVariant::FromInteger(-2)); },
       ftSmallint, Raw(int16_t{-2})},
      {"text to integer", [](TParam& p) { p.SetAsString(u"42"); p.SetDataType(ftInteger); }, ftInteger,
       Raw(int32_t{42})},
      {"bytes", [](TParam& p) { p.SetDataType(ftBlob); p.SetValue(TnxVariant::FromAnsiString(std::string("a\0b", 3))); },
       ftBlob, {'a', 0, 'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting as ftUnknown makes each setter choose the type itself, and Bound turns true once a
    // value is set.
    TParam p(u"P", ftUnknown, ptInput);
    EXPECT_FALSE(p.Bound());
    c.set(p);
    EXPECT_TRUE(p.Bound());
    EXPECT_EQ(p.DataType(), c.type);
    ASSERT_EQ(DataOf(p), c.data);
    // The bytes read back give the same bytes.
    TParam q(u"Q", c.type, ptInput);
    // Writing the expected bytes into a fresh parameter of that type must read back unchanged.
    q.SetData(c.data.data(), int32_t(c.data.size()));
    EXPECT_EQ(DataOf(q), c.data);
  }
}

TEST(Params, NullValuesAndBadDataAreHandledWithoutReadingTooFar) {
  // A new parameter is null with zero data size, and the readers give 0 and empty text instead of
  // failing.
  TParam p(u"P", ftInteger, ptInput);
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(p.GetDataSize(), 0);
  EXPECT_EQ(p.AsInteger(), 0);
  EXPECT_EQ(p.AsString(), u"");
  p.SetAsInteger(3);
  // A null pointer with size 0 makes the parameter null again, even after a value was set.
  p.SetData(nullptr, 0);
  EXPECT_TRUE(p.IsNull());
  // A text without its zero stops at the size given.
  TParam s(u"S", ftString, ptInput);
  const char abc[3] = {'a', 'b', 'c'};
  s.SetData(abc, 3);
  EXPECT_EQ(s.AsString(), u"abc");

  struct Case {
    TFieldType type;
    std::vector<uint8_t> data;
    const char16_t* part;
  };
  // Each buffer raises EDatabaseError. Two bytes are too few for ftInteger and three bytes are
  // refused for wide text. Day zero, a time of 86400000 ms (a full day) and a negative date-time
  // are not valid timestamps. ftADT is not supported.
  const Case cases[] = {
      {ftInteger, {1, 2}, u"2 Bytes passen nicht zum Typ ftInteger"},
      {ftWideString, {1, 2, 3}, u"3 Bytes"},
      {ftDate, {0, 0, 0, 0}, u"'0.0' ist kein g\u00FCltiger Zeitstempel"},
      {ftTime, Raw(int32_t{86400000}), u"Zeitstempel"},
      {ftDateTime, Raw(-1.0), u"Zeitstempel"},
      {ftADT, {1}, u"Typ ftADT wird nicht unterst\u00FCtzt"},
  };
  for (const Case& c : cases) {
    TParam q(u"Q", c.type, ptInput);
    EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { q.SetData(c.data.data(), int32_t(c.data.size())); }),
                    c.part);
  }
  TParam adt(u"A", ftADT, ptInput);
  // An unsupported type fails as soon as its size is asked for, and the message names the
  // parameter.
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { adt.GetDataSize(); }), u"Parameter 'A'");
}

TEST(Params, ListFindsByNameAndTakesValuesOfNamesakes) {
  TParams params;
  params.CreateParam(ftInteger, u"Id", ptInput).SetAsInteger(1);
  params.CreateParam(ftString, u"Name", ptInputOutput);
  params.CreateParam(ftUnknown, u"Result", ptResult);
  EXPECT_EQ(params.Count(), 3);
  // Lookup by name ignores case, and a missing name gives null from FindParam but raises from
  // ParamByName.
  EXPECT_EQ(params.ParamByName(u"name").ParamType(), ptInputOutput);
  EXPECT_EQ(params.FindParam(u"Nope"), nullptr);
  EXPECT_EQ(testing::MessageOf<EDatabaseError>([&] { params.ParamByName(u"Nope"); }),
            u"Parameter 'Nope' nicht gefunden");

  TParams source;
  source.CreateParam(ftString, u"NAME", ptInput).SetAsString(u"Smith");
  source.CreateParam(ftInteger, u"Other", ptInput).SetAsInteger(9);
  // "NAME" gives Name its value and bound flag, but Name keeps its own spelling. Id has no
  // namesake in the source and keeps 1, and Other is not added.
  params.AssignValues(source);
  EXPECT_EQ(params.ParamByName(u"Name").AsString(), u"Smith");
  EXPECT_TRUE(params.ParamByName(u"Name").Bound());
  EXPECT_EQ(params.ParamByName(u"Name").Name(), u"Name");  // the name stays
  EXPECT_EQ(params.ParamByName(u"Id").AsInteger(), 1);
  EXPECT_EQ(params.FindParam(u"Other"), nullptr);

  TParams copy;
  // The copy keeps its three parameters after the source is cleared, and an index one past the end
  // raises.
  copy.Assign(params);
  params.Clear();
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.Items(0).AsInteger(), 1);
  EXPECT_HAS_TEXT(testing::MessageOf<EDatabaseError>([&] { copy.Items(3); }), u"(3)");
}

TEST(Params, AssignFieldTakesNameTypeAndValue) {
  testing::TArrayDataSet ds;
  ds.AddColumn(u"V", ftInteger);
  ds.AddRow({77});
  // The second row is null, so the second AssignField must leave the parameter null.
  ds.AddRow({testing::TArrayDataSet::kNull});
  ds.Open();
  TParam p;
  p.AssignField(*ds.FieldByName(u"V"));
  EXPECT_EQ(p.Name(), u"V");
  EXPECT_EQ(p.DataType(), ftInteger);
  EXPECT_EQ(p.AsInteger(), 77);
  EXPECT_TRUE(p.Bound());
  ds.Next();
  p.AssignField(*ds.FieldByName(u"V"));
  EXPECT_TRUE(p.IsNull());
  ds.Close();
}

TEST(Params, DatasetAnswersProviderQuestionsNeutrally) {
  testing::TArrayDataSet ds;
  TDataSet& base = ds;
  // A plain dataset has no parameters, key fields, default order or primary index definitions, and
  // is not SQL-based.
  EXPECT_EQ(base.PSGetParams(), nullptr);
  EXPECT_EQ(base.PSGetKeyFields(), u"");
  EXPECT_EQ(base.PSGetDefaultOrder(), nullptr);
  EXPECT_TRUE(base.PSGetIndexDefs(ixPrimary).empty());
  EXPECT_FALSE(base.PSIsSQLBased());
}

}  // namespace
}  // namespace revurov
