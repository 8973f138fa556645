/*
 * Tests the helpers that carry SQL parameters between TParams and the wire. ParseSqlParams turns
 * :name markers in code into ? and can create parameters for them. nxSqlTableName and nxSqlOrderBy
 * read FROM and ORDER BY from code outside quotes and comments, and nxNumberParamMarkers renumbers
 * ? marks as :P1, :P2 and so on. Under a client startup guard, the remaining tests bind TVarRec
 * values to parameters by kind, size a wide string, build the list sent to the server, and copy
 * output values back only when the returned list matches.
 */
#include "client/statement_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/dataset_base/db_errors.h"
#include "client/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using platform::TnxVariant;

std::vector<std::u16string> NamesOf(TParams& aParams) {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < aParams.Count(); ++i) names.push_back(aParams.Items(i).Name());
  return names;
}

TEST(ParseSqlParams, ReplacesMarkersOutsideQuotesAndComments) {
  struct Case {
    const char* what;
    std::u16string sql;
    std::u16string text;
    std::vector<std::u16string> names;
  };
  // A marker needs a single colon and code outside quotes and comments. Its name runs to an
  // operator, a space or the end, or is quoted after the colon.
  const Case cases[] = {
      {"two markers", u"SELECT * FROM T WHERE A = :a AND B = :b", u"SELECT * FROM T WHERE A = ? AND B = ?",
       {u"a", u"b"}},
      {"a marker at the end takes the rest", u"WHERE A=:abc", u"WHERE A=?", {u"abc"}},
      {"names end at operators", u"(:x+:y)*:z", u"(?+?)*?", {u"x", u"y", u"z"}},
      {"a character beyond 255 does not end a name", u"A=:n\u0100m b", u"A=? b", {u"n\u0100m"}},
      {"single-quoted text", u"A = ':a' AND B = :b", u"A = ':a' AND B = ?", {u"b"}},
      {"double-quoted text", u"\"x:a\" = :b", u"\"x:a\" = ?", {u"b"}},
      {"line comment up to the line's end", u"A = 1 -- :a\r\nAND B = :b", u"A = 1 -- :a\r\nAND B = ?", {u"b"}},
      {"slash line comment", u"A // :a\nB :b", u"A // :a\nB ?", {u"b"}},
      {"block comment", u"/* :a */ :b", u"/* :a */ ?", {u"b"}},
      {"nested block comment, marker after the inner one closed", u"/* /* x */ :a */ :b",
       u"/* /* x */ :a */ ?", {u"b"}},
      {"doubled colon stays", u"CAST(A::INT) = :b", u"CAST(A::INT) = ?", {u"b"}},
      {"quoted name with a space", u"A = :\"my name\" AND 1", u"A = ? AND 1", {u"my name"}},
      {"quoted name without closing quote runs to the end", u"A = :\"open name", u"A = ?", {u"open name"}},
      {"duplicates each make one", u":a, :a", u"?, ?", {u"a", u"a"}},
      {"a NUL ends the pass", std::u16string(u"A = :a ") + u'\0' + u" :b",
       std::u16string(u"A = ? ") + u'\0' + u" :b", {u"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TParams params;
    // true asks for one parameter per marker, duplicates included, each created with unknown type
    // and kind.
    EXPECT_EQ(ParseSqlParams(c.sql, &params, true), c.text);
    EXPECT_EQ(NamesOf(params), c.names);
    for (int32_t i = 0; i < params.Count(); ++i) {
      EXPECT_EQ(params.Items(i).DataType(), ftUnknown);
      EXPECT_EQ(params.Items(i).ParamType(), ptUnknown);
    }
  }
}

// With false, the markers are still replaced but the existing list is kept as it is.
TEST(ParseSqlParams, WithoutCreationLeavesTheListAlone) {
  TParams params;
  params.CreateParam(ftInteger, u"kept", ptInput);
  EXPECT_EQ(ParseSqlParams(u"A = :a", &params, false), u"A = ?");
  EXPECT_EQ(NamesOf(params), std::vector<std::u16string>{u"kept"});
}

TEST(SqlProviderAnalysis, TableAndOrderComeFromTheCodeOfTheText) {
  struct Case {
    const char* what;
    std::u16string sql;
    std::u16string table;
    bool ordered;
    std::u16string fields;
    std::u16string descFields;
  };
  const Case cases[] = {
      {"plain", u"SELECT * FROM Orders", u"Orders", false, u"", u""},
      {"lower case, line breaks", u"select a\r\nfrom\r\n  Orders o\r\norder by a", u"Orders", true, u"a", u""},
      {"quoted table", u"SELECT * FROM \"My Orders\" WHERE A = 1", u"My Orders", false, u"", u""},
      {"bracketed, qualified", u"SELECT * FROM [db].[Orders]", u"Orders", false, u"", u""},
      {"a file name keeps its dots", u"SELECT * FROM orders.nx1", u"orders.nx1", false, u"", u""},
      {"FROM in quotes and comments skipped", u"SELECT 'from x' /* FROM y */ -- FROM z\nFROM T", u"T", false, u"",
       u""},
      {"a word ending in from is no keyword", u"SELECT datefrom FROM T", u"T", false, u"", u""},
      {"a derived table names none", u"SELECT * FROM (SELECT * FROM T) d", u"", false, u"", u""},
      {"no FROM", u"SELECT 1", u"", false, u"", u""},
      {"several columns, directions, qualifiers", u"SELECT * FROM T ORDER BY t.A DESC, \"B b\" ASC, C", u"T", true,
       u"A;B b;C", u"A"},
      {"column numbers", u"SELECT * FROM T ORDER BY 2 DESC, 1", u"T", true, u"#2;#1", u"#2"},
      {"an expression gives no order", u"SELECT * FROM T ORDER BY UPPER(A)", u"T", false, u"", u""},
      {"ORDER BY in a comment", u"SELECT * FROM T -- ORDER BY A", u"T", false, u"", u""},
      {"ORDER without BY", u"SELECT \"ORDER\" FROM T", u"T", false, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nxSqlTableName(c.sql), c.table);
    // Seeded with "stale" because the outputs are compared only when an order is found.
    std::u16string fields = u"stale";
    std::u16string descFields = u"stale";
    EXPECT_EQ(nxSqlOrderBy(c.sql, fields, descFields), c.ordered);
    if (c.ordered) {
      EXPECT_EQ(fields, c.fields);
      EXPECT_EQ(descFields, c.descFields);
    }
  }
}

// Numbering starts at P1 and follows the order of the marks in code; marks in literals and
// comments are left as they are.
TEST(NumberParamMarkers, NumbersQuestionMarksOnlyInCode) {
  struct Case {
    const char* what;
    std::u16string sql;
    std::u16string text;
  };
  const Case cases[] = {
      {"two marks", u"UPDATE T SET A = ? WHERE B = ?", u"UPDATE T SET A = :P1 WHERE B = :P2"},
      {"a mark inside a string literal stays", u"UPDATE T SET A = 'why?' WHERE B = ?",
       u"UPDATE T SET A = 'why?' WHERE B = :P1"},
      {"comments keep theirs", u"-- ?\n/* ? */ ?", u"-- ?\n/* ? */ :P1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nxNumberParamMarkers(c.sql), c.text);
  }
}

class StatementParamsTest : public ::testing::Test {
protected:
  // Kept for the whole of each test that uses this fixture.
  TnxClientStartupGuard client;
};

// A single value goes to the one input parameter and sets its data type from the value's kind.
// 8-bit strings and characters become ftString with a widened value, extended becomes ftFloat, and
// a variant keeps the type of what it holds.
TEST_F(StatementParamsTest, ValuesSetParametersByTheirKind) {
  struct Case {
    const char* what;
    TVarRec value;
    TFieldType type;
    TnxVariant expected;
  };
  const Case cases[] = {
      {"integer", TVarRec(5), ftInteger, TnxVariant::FromInteger(5)},
      {"Boolean", TVarRec(true), ftBoolean, TnxVariant::FromBoolean(true)},
      {"8-bit string, widened", TVarRec("abc"), ftString, TnxVariant::FromString(u"abc")},
      {"8-bit character", TVarRec('x'), ftString, TnxVariant::FromString(u"x")},
      {"short string", TVarRec::ShortString("sh"), ftString, TnxVariant::FromString(u"sh")},
      {"extended", TVarRec(2.5), ftFloat, TnxVariant::FromDouble(2.5)},
      {"currency", TVarRec::Currency(12345), ftCurrency, TnxVariant::FromCurrency(12345)},
      {"wide string", TVarRec::WideString(u"w"), ftWideString, TnxVariant::FromString(u"w")},
      {"string", TVarRec(u"s"), ftWideString, TnxVariant::FromString(u"s")},
      {"64-bit integer", TVarRec(int64_t{1} << 40), ftLargeint, TnxVariant::FromInt64(int64_t{1} << 40)},
      {"variant", TVarRec(TnxVariant::FromDouble(1.5)), ftFloat, TnxVariant::FromDouble(1.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TParams params;
    params.CreateParam(ftUnknown, u"p", ptInput);
    nxParamsFromValues(params, {c.value});
    EXPECT_EQ(params.Items(0).DataType(), c.type);
    EXPECT_TRUE(params.Items(0).Value() == c.expected) << "bound " << params.Items(0).Bound();
  }
}

TEST_F(StatementParamsTest, NilPointerLeavesAndUnassignedVariantClears) {
  TParams params;
  params.CreateParam(ftInteger, u"a", ptInput).SetAsInteger(7);
  params.CreateParam(ftInteger, u"b", ptInput).SetAsInteger(8);
  // nullptr leaves a's 7 in place; an unassigned variant clears b to null.
  nxParamsFromValues(params, {nullptr, TVarRec(TnxVariant())});
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_TRUE(params.Items(1).IsNull());
}

// Each refused kind raises EDatabaseError naming the parameter. An unnamed parameter is named by
// its index instead: the output parameter sits at 0, so the unnamed one is 1.
TEST_F(StatementParamsTest, RefusedKindsNameTheParameterOrItsIndex) {
  const int object = 0;
  struct Case {
    const char* what;
    std::u16string name;
    TVarRec value;
    std::u16string message;
  };
  const Case cases[] = {
      {"single wide character", u"who", TVarRec(u'c'), u"Invalid value for param 'who'"},
      {"class", u"who", TVarRec::Pointer(vtClass, &object), u"Invalid value for param 'who'"},
      {"interface", u"who", TVarRec::Pointer(vtInterface, &object), u"Invalid value for param 'who'"},
      {"pointer other than nil", u"who", TVarRec::Pointer(vtPointer, &object), u"Invalid value for param 'who'"},
      {"object", u"who", TVarRec::Pointer(vtObject, &object), u"Invalid value for param 'who'"},
      {"unnamed parameter", u"", TVarRec(u'c'), u"Invalid value for param '<UnnamedParam:1>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TParams params;
    params.CreateParam(ftInteger, u"out", ptOutput);
    params.CreateParam(ftUnknown, c.name, ptInput);
    try {
      nxParamsFromValues(params, {c.value});
      ADD_FAILURE() << "nothing raised";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// Values skip output and result parameters, so the single value 3 lands on in at index 1. Two
// values for one input parameter raise.
TEST_F(StatementParamsTest, OutputParametersTakeNoValuesAndExtraValuesRaiseTheIndexError) {
  TParams params;
  params.CreateParam(ftInteger, u"out", ptOutput);
  params.CreateParam(ftUnknown, u"in", ptInput);
  params.CreateParam(ftInteger, u"res", ptResult);
  nxParamsFromValues(params, {3});
  EXPECT_EQ(params.Items(1).AsInteger(), 3);
  EXPECT_TRUE(params.Items(0).IsNull());
  EXPECT_THROW(nxParamsFromValues(params, {3, 4}), EDatabaseError);
}

// The size counts two bytes per character plus a two-byte terminator: ten characters give (10 + 1)
// * 2 = 22, and null gives the terminator alone, 2. The type starts as nxtBoolean to show that it
// is overwritten.
TEST_F(StatementParamsTest, WideStringSizeCountsEveryCharacterAndItsTerminator) {
  struct Case {
    const char* what;
    TnxVariant value;
    uint32_t size;
  };
  const Case cases[] = {
      {"ten characters", TnxVariant::FromString(u"0123456789"), 22},
      {"null", TnxVariant::Null(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TParam param(u"w", ftWideString, ptInput);
    param.SetValue(c.value);
    TnxFieldType type = nxtBoolean;
    uint32_t size = 0;
    nxParamZirezTypeAndSize(param, type, size);
    EXPECT_EQ(type, nxtWideString);
    EXPECT_EQ(size, c.size);
  }
}

// Integers go out little-endian, so 0x01020304 becomes {4, 3, 2, 1}. "ab" becomes UTF-16 bytes
// with a two-byte terminator. A null parameter has no data. hasOutput is true while an
// input-output parameter is present.
TEST_F(StatementParamsTest, ParamListCarriesKindsTypesAndNativeData) {
  TParams params;
  params.CreateParam(ftInteger, u"i", ptInput).SetAsInteger(0x01020304);
  params.CreateParam(ftWideString, u"w", ptInputOutput).SetAsWideString(u"ab");
  params.CreateParam(ftInteger, u"n", ptInput);
  bool hasOutput = false;
  const TnxSqlParamList list = nxBuildSqlParamList(params, hasOutput);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(hasOutput);
  EXPECT_EQ(list[0].piParamType, nxptInput);
  EXPECT_EQ(list[0].piDataType, nxtInt32);
  EXPECT_EQ(list[0].piData, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(list[1].piParamType, nxptInputOutput);
  EXPECT_EQ(list[1].piDataType, nxtWideString);
  EXPECT_EQ(list[1].piData, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_TRUE(list[2].piData.empty());
  params.Items(1).SetParamType(ptInput);
  // The flag is set false again once no parameter returns a value.
  nxBuildSqlParamList(params, hasOutput);
  EXPECT_FALSE(hasOutput);
}

// A returned list that is shorter, or whose kinds differ, gives nxeInvalidParameter and copies
// nothing. A matching list copies only the output values, and empty data there sets the output to
// null.
TEST_F(StatementParamsTest, OutputValuesComeBackOnlyWhenTheListMatches) {
  TParams params;
  params.CreateParam(ftInteger, u"in", ptInput).SetAsInteger(1);
  params.CreateParam(ftInteger, u"out", ptOutput);
  TnxSqlParamList list(2);
  list[0].piParamType = nxptInput;
  list[0].piDataType = nxtInt32;
  list[1].piParamType = nxptOutput;
  list[1].piDataType = nxtInt32;
  list[1].piData = {9, 0, 0, 0};

  TnxSqlParamList shorter(list.begin(), list.begin() + 1);
  EXPECT_EQ(nxCopyOutputParams(shorter, params), nxeInvalidParameter);
  TnxSqlParamList otherKind = list;
  otherKind[1].piParamType = nxptResult;
  EXPECT_EQ(nxCopyOutputParams(otherKind, params), nxeInvalidParameter);
  EXPECT_TRUE(params.Items(1).IsNull());

  ASSERT_EQ(nxCopyOutputParams(list, params), 0u);
  EXPECT_EQ(params.Items(1).AsInteger(), 9);
  EXPECT_EQ(params.Items(0).AsInteger(), 1);
  // One output parameter gives one value.
  EXPECT_EQ(nxOutputParamValues(params).size(), 1u);
  list[1].piData.clear();
  ASSERT_EQ(nxCopyOutputParams(list, params), 0u);
  EXPECT_TRUE(params.Items(1).IsNull());
}

}  // namespace
}  // namespace revurov
