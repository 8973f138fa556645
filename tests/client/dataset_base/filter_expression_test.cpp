/*
 * Tests BuildFilterExpression, which turns filter text into a byte tree, and
 * BuildLocateExpression, which builds a tree from field and value pairs. The fixture describes
 * each field twice: once as the dataset's TFilterField, with name, field number and type, and once
 * as the engine's record layout in TestFieldsSource. It also encodes a fixed set of Rows as
 * records. Matches loads a tree into the engine's simple-expression filter and reports which
 * records pass; each case compares that result with a C++ predicate over Rows. Other tests check
 * the exact byte layout, size and nesting limits, error texts with positions, and random mutations
 * of valid texts.
 */
#include "client/dataset_base/filter_expression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/dataset_base/db_errors.h"
#include "dictionary/field_types.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/startup.h"
#include "lowlevel/strings/utils_locale.h"
#include "platform/code_page.h"
#include "platform/rtl/date_time.h"
#include "tests/support/exception_message.h"
#include "tests/support/test_fields_source.h"
#include "tests/support/test_size.h"

namespace revurov::testing {
namespace {

using platform::TnxVariant;

// Returns the day number that the engine's date fields store, taken from the date part of the time
// stamp.
int32_t Days(int aYear, int aMonth, int aDay) {
  return platform::DateTimeToTimeStamp(platform::EncodeDate(aYear, aMonth, aDay)).Date;
}
// Milliseconds since midnight, for example Ms(12, 30) = (12*60 + 30)*60*1000 = 45000000.
int32_t Ms(int aHour, int aMinute, int aSecond = 0) { return ((aHour * 60 + aMinute) * 60 + aSecond) * 1000; }
double Stamp(int aYear, int aMonth, int aDay, int aHour, int aMinute) {
  // The same layout as a date-time field: days times 86400000 ms, plus the time of day.
  return double(Days(aYear, aMonth, aDay)) * 86400000.0 + Ms(aHour, aMinute);
}

// One record per entry. An empty optional means the column is null, and Other exists only to be
// compared against Qty.
struct Row {
  std::optional<int32_t> Qty;
  std::optional<int64_t> Big;
  std::optional<std::u16string> Name;
  std::optional<std::u16string> Wide;
  std::optional<bool> Active;
  std::optional<double> Price;
  std::optional<int32_t> Day;
  std::optional<int32_t> Clock;
  std::optional<double> Stamp;
  std::optional<int32_t> Other;
};

// Null lies below every value, as the engine orders it.
template <class T, class U>
int Cmp(const std::optional<T>& aLeft, U aRight) {
  if (!aLeft) return -1;
  // aRight is converted to T first, so against an int32 column 2.5 compares as 2, which gives the
  // same answer as > 2.5 for integer values.
  return *aLeft < T(aRight) ? -1 : (T(aRight) < *aLeft ? 1 : 0);
}
bool StartsWith(const std::optional<std::u16string>& aText, std::u16string_view aPrefix) {
  // Null text has no prefix, so it never matches.
  return aText && aText->size() >= aPrefix.size() && std::u16string_view(*aText).substr(0, aPrefix.size()) == aPrefix;
}
std::u16string Lower(std::u16string aText) {
  // Only ASCII letters are folded, so ü and Ω keep their case.
  for (char16_t& c : aText)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return aText;
}
bool Contains16(const std::optional<std::u16string>& aText, std::u16string_view aPart, bool aIgnoreCase) {
  // Null text or an empty part never counts as contained.
  if (!aText || aPart.empty()) return false;
  if (!aIgnoreCase) return aText->find(aPart) != std::u16string::npos;
  return Lower(*aText).find(Lower(std::u16string(aPart))) != std::u16string::npos;
}

// Rows over every field type, nulls included.
const std::vector<Row>& Rows() {
  // Row 2 is null in every column. Row 5's name is a literal "Smi*", row 7's name is empty text,
  // and row 4's Wide is empty text. These cover null, empty and star-character edge cases.
  static const std::vector<Row> rows = {
      {5, 5000000000, u"Smith", u"\u03A9mega", true, 9.99, Days(2026, 12, 13), Ms(12, 30), Stamp(2026, 12, 13, 9, 0), 5},
      {3, 1, u"smith", u"M\u00FCller", false, 9.5, Days(1999, 5, 1), Ms(8, 0), Stamp(2026, 12, 13, 7, 0), 4},
      {},
      {7, -2, u"Smithers", u"omega", true, 20.0, Days(2026, 12, 14), Ms(23, 59, 59), Stamp(2000, 1, 1, 0, 0), 7},
      {10, 4000000001, u"M\u00FCller", u"", false, 0.0, Days(2000, 1, 1), Ms(0, 0), Stamp(2026, 12, 13, 8, 0), {}},
      {-3, {}, u"Smi*", {}, {}, -1.5, {}, {}, {}, -3},
      {2, 0, u"Blacksmith", u"Smith", true, 2.5, Days(2026, 1, 1), Ms(12, 30), {}, 1},
      {11, -4000000001, u"", {}, false, {}, Days(2026, 12, 13), {}, Stamp(2026, 12, 13, 8, 0), 11},
  };
  return rows;
}

// The dataset's view of the fields (names, numbers, types) beside the
// engine's record layout of the same fields.
class FilterExpressionTest : public ::testing::Test {
protected:
  // Fields are added in the order that Record's column numbers 0 to 9 use. Picture and Calc are
  // never filled in.
  FilterExpressionTest() {
    Add(u"Qty", ftInteger, nxtInt32, 4, 4);
    Add(u"Big", ftLargeint, nxtInt64, 8, 8);
    // A name holds 20 characters in 21 bytes, and a wide text holds 10 units in 22 bytes; the
    // extra byte or unit is for the terminator.
    Add(u"Name", ftString, nxtNullString, 20, 21);
    Add(u"Wide", ftWideString, nxtWideString, 10, 22);
    Add(u"Active", ftBoolean, nxtBoolean, 1, 1);
    Add(u"Unit Price", ftFloat, nxtDouble, 8, 8);
    Add(u"Day", ftDate, nxtDate, 4, 4);
    Add(u"Clock", ftTime, nxtTime, 4, 4);
    Add(u"Stamp", ftDateTime, nxtDateTime, 8, 8);
    Add(u"Other", ftInteger, nxtInt32, 4, 4);
    Add(u"Picture", ftBlob, nxtBlob, 8, 8);
    Add(u"Calc", ftInteger, nxtInt32, 4, 4);
    fields_.back().FieldNo = 0;  // calculated: not in the record
    for (const Row& r : Rows()) records_.push_back(Record(r));
  }

  void Add(std::u16string aName, TFieldType aType, uint16_t aEngineType, uint16_t aSize, uint32_t aBytes) {
    // The engine's index of the field is zero-based, while the dataset's FieldNo starts at 1.
    const int n = source_.AddField(aEngineType, aSize, aBytes);
    fields_.push_back({std::move(aName), n + 1, aType});
  }

  // Only columns with a value are written, so an unset column stays null in the record that
  // NewRecord returns.
  std::vector<uint8_t> Record(const Row& r) const {
    std::vector<uint8_t> rec = source_.NewRecord();
    if (r.Qty) source_.SetValue(rec, 0, *r.Qty);
    if (r.Big) source_.SetValue(rec, 1, *r.Big);
    if (r.Name) {
      // The name is converted lossily to the system ANSI code page and zero-terminated before it
      // is stored.
      std::string z = platform::UnicodeToCodePageLossy(*r.Name, platform::SystemAnsiCodePage()) + '\0';
      source_.Set(rec, 2, z.data(), z.size());
    }
    if (r.Wide) {
      std::u16string z = *r.Wide + u'\0';
      // The wide text is stored as UTF-16 including its zero unit, which takes two bytes per unit.
      source_.Set(rec, 3, z.data(), z.size() * 2);
    }
    // A boolean is stored in one byte, 1 for true and 0 for false.
    if (r.Active) source_.SetValue(rec, 4, uint8_t(*r.Active ? 1 : 0));
    if (r.Price) source_.SetValue(rec, 5, *r.Price);
    if (r.Day) source_.SetValue(rec, 6, *r.Day);
    if (r.Clock) source_.SetValue(rec, 7, *r.Clock);
    if (r.Stamp) source_.SetValue(rec, 8, *r.Stamp);
    if (r.Other) source_.SetValue(rec, 9, *r.Other);
    return rec;
  }

  TFilterFieldLookup Lookup() const {
    // Names are matched without regard to ASCII case, and the first match is copied out. Unknown
    // names return false, which lets the builder report them.
    return [this](std::u16string_view aName, TFilterField& aField) {
      for (const TFilterField& f : fields_)
        if (Lower(f.Name) == Lower(std::u16string(aName))) {
          aField = f;
          return true;
        }
      return false;
    };
  }

  std::vector<uint8_t> Build(std::u16string_view aText, TFilterOptions aOptions = 0) const {
    return BuildFilterExpression(aText, aOptions, Lookup());
  }

  // Which rows the engine lets through.
  std::vector<bool> Matches(const std::vector<uint8_t>& aTree) {
    // The tree is loaded as a simple-expression filter descriptor, with the thread's ANSI code
    // page for 8-bit text.
    TnxSimpleExpressionFilterDescriptor descriptor(aTree, u"", nxThreadAnsiCodePage());
    auto engine = TnxBaseFilterEngine::CreateFor(descriptor, &source_);
    // ActivateFilter must return 0 before any records are matched.
    EXPECT_EQ(engine->ActivateFilter(0), 0u);
    std::vector<bool> out;
    for (const auto& rec : records_) out.push_back(engine->MatchesBuffer(rec.data()));
    return out;
  }

  TFilterField Field(std::u16string_view aName) const {
    TFilterField f;
    // Fails the test if the name is unknown, and returns a default field in that case.
    EXPECT_TRUE(Lookup()(aName, f));
    return f;
  }

  TnxDictionaryStartupGuard startup_;
  TestFieldsSource source_;
  std::vector<TFilterField> fields_;
  std::vector<std::vector<uint8_t>> records_;
};

struct TextCase {
  const char16_t* Text;
  TFilterOptions Options;
  std::function<bool(const Row&)> Expected;
};

TEST_F(FilterExpressionTest, EngineRunningTheTreeAgreesWithThePredicate) {
  // Named so that the case table can pass ignore-case as a readable argument.
  const bool ci = true;
  const TextCase cases[] = {
      // comparisons, mirrored when the field stands right
      {u"Qty = 5", 0, [](const Row& r) { return Cmp(r.Qty, 5) == 0; }},
      {u"5 = Qty", 0, [](const Row& r) { return Cmp(r.Qty, 5) == 0; }},
      {u"3 < Qty", 0, [](const Row& r) { return Cmp(r.Qty, 3) > 0; }},
      {u"10 >= Qty", 0, [](const Row& r) { return Cmp(r.Qty, 10) <= 0; }},
      {u"Qty <> 5", 0, [](const Row& r) { return Cmp(r.Qty, 5) != 0; }},
      {u"Qty = -3", 0, [](const Row& r) { return Cmp(r.Qty, -3) == 0; }},
      {u"Qty > 2.5", 0, [](const Row& r) { return Cmp(r.Qty, 2.5) > 0; }},
      {u"Qty = '7'", 0, [](const Row& r) { return Cmp(r.Qty, 7) == 0; }},
      {u"Qty = Other", 0, [](const Row& r) { return (!r.Qty && !r.Other) || (r.Qty && r.Other && *r.Qty == *r.Other); }},
      {u"Big > 4000000000", 0, [](const Row& r) { return Cmp(r.Big, int64_t{4000000000}) > 0; }},
      {u"-4000000000 > Big", 0, [](const Row& r) { return Cmp(r.Big, int64_t{-4000000000}) < 0; }},
      {u"[Unit Price] >= 9.5", 0, [](const Row& r) { return Cmp(r.Price, 9.5) >= 0; }},
      {u"[Unit Price] < 1e1", 0, [](const Row& r) { return Cmp(r.Price, 10.0) < 0; }},
      // precedence: NOT, then AND, then OR; parentheses; keywords in any case
      {u"Qty >= 2 AND Qty <= 7 OR Active", 0,
       [](const Row& r) { return (Cmp(r.Qty, 2) >= 0 && Cmp(r.Qty, 7) <= 0) || r.Active.value_or(false); }},
      {u"Qty >= 2 AND (Qty <= 7 OR Active)", 0,
       [](const Row& r) { return Cmp(r.Qty, 2) >= 0 && (Cmp(r.Qty, 7) <= 0 || r.Active.value_or(false)); }},
      {u"not qty = 5 and ACTIVE", 0, [](const Row& r) { return Cmp(r.Qty, 5) != 0 && r.Active.value_or(false); }},
      {u"NOT (Qty = 5 OR Qty = 3)", 0, [](const Row& r) { return Cmp(r.Qty, 5) != 0 && Cmp(r.Qty, 3) != 0; }},
      {u"Qty = 1 OR Qty = 2 OR Qty = 3 OR Qty = 5 OR Qty = 7", 0,
       [](const Row& r) { return r.Qty && (*r.Qty == 2 || *r.Qty == 3 || *r.Qty == 5 || *r.Qty == 7); }},
      // nulls
      {u"Qty IS NULL", 0, [](const Row& r) { return !r.Qty; }},
      {u"Qty is not null", 0, [](const Row& r) { return r.Qty.has_value(); }},
      {u"Qty = NULL", 0, [](const Row& r) { return !r.Qty; }},
      {u"NULL <> Name", 0, [](const Row& r) { return r.Name.has_value(); }},
      {u"Stamp IS NULL OR Day IS NULL", 0, [](const Row& r) { return !r.Stamp || !r.Day; }},
      // Boolean
      {u"Active", 0, [](const Row& r) { return !r.Active || *r.Active; }},
      {u"NOT Active", 0, [](const Row& r) { return !r.Active.value_or(false); }},
      {u"Active = TRUE", 0, [](const Row& r) { return r.Active && *r.Active; }},
      {u"FALSE = Active", 0, [](const Row& r) { return r.Active && !*r.Active; }},
      {u"Active = 'false'", 0, [](const Row& r) { return r.Active && !*r.Active; }},
      {u"FALSE", 0, [](const Row&) { return false; }},
      // text: exact, case-insensitive, prefix, LIKE, both quotes
      {u"Name = 'Smith'", 0, [](const Row& r) { return r.Name == u"Smith"; }},
      {u"Name = \"Smith\"", 0, [](const Row& r) { return r.Name == u"Smith"; }},
      {u"Name = 'smith'", foCaseInsensitive, [](const Row& r) { return r.Name && Lower(*r.Name) == u"smith"; }},
      {u"Name = 'Smi*'", 0, [](const Row& r) { return StartsWith(r.Name, u"Smi"); }},
      {u"Name = 'Smi*'", foNoPartialCompare, [](const Row& r) { return r.Name == u"Smi*"; }},
      {u"Name <> 'Smi*'", 0, [](const Row& r) { return !StartsWith(r.Name, u"Smi"); }},
      {u"Name = 'smi*'", foCaseInsensitive, [](const Row& r) { return r.Name && Lower(*r.Name).rfind(u"smi", 0) == 0; }},
      {u"Name = '*'", 0, [](const Row& r) { return r.Name.has_value(); }},
      {u"Name = ''", 0, [](const Row& r) { return r.Name == u""; }},
      {u"Name LIKE 'mit'", 0, [](const Row& r) { return Contains16(r.Name, u"mit", false); }},
      {u"Name LIKE '%MIT%'", foCaseInsensitive, [](const Row& r) { return Contains16(r.Name, u"MIT", ci); }},
      {u"Name LIKE 'Smi*'", 0, [](const Row& r) { return Contains16(r.Name, u"Smi*", false); }},
      {u"Name = 'M\u00FCller'", 0, [](const Row& r) { return r.Name == u"M\u00FCller"; }},
      {u"Name = 'It''s'", 0, [](const Row& r) { return r.Name == u"It's"; }},
      {u"Wide = 'M\u00FCller'", 0, [](const Row& r) { return r.Wide == u"M\u00FCller"; }},
      {u"Wide = '\u03A9mega'", 0, [](const Row& r) { return r.Wide == u"\u03A9mega"; }},
      {u"Wide = '\u03A9*'", 0, [](const Row& r) { return StartsWith(r.Wide, u"\u03A9"); }},
      {u"Wide = 'OMEGA'", foCaseInsensitive, [](const Row& r) { return r.Wide == u"omega"; }},
      {u"'Smith' = Wide", 0, [](const Row& r) { return r.Wide == u"Smith"; }},
      // dates and times in the format settings
      {u"Day = '12/13/2026'", 0, [](const Row& r) { return Cmp(r.Day, Days(2026, 12, 13)) == 0; }},
      {u"'1/1/2001' > Day", 0, [](const Row& r) { return Cmp(r.Day, Days(2001, 1, 1)) < 0; }},
      {u"Clock >= '12:30'", 0, [](const Row& r) { return Cmp(r.Clock, Ms(12, 30)) >= 0; }},
      {u"Stamp > '12/13/2026 07:30:00'", 0, [](const Row& r) { return Cmp(r.Stamp, Stamp(2026, 12, 13, 7, 30)) > 0; }},
      {u"Stamp = '12/13/2026 8:00'", 0, [](const Row& r) { return Cmp(r.Stamp, Stamp(2026, 12, 13, 8, 0)) == 0; }},
  };
  const std::vector<Row>& rows = Rows();
  // The chain case "Qty = 1 OR ... = 7" leaves 1 out of its predicate because no row has Qty 1.
  // Row 2's null Qty makes "Qty <> 5" true through Cmp's ordering.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(platform::UnicodeToCodePageLossy(c.Text, platform::CP_UTF8));
    // Each text is built into a tree and run through the engine, and every row is checked against
    // the predicate.
    std::vector<bool> got = Matches(Build(c.Text, c.Options));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], c.Expected(rows[i])) << "row " << i;
  }
}

// Reads a tree for the checks below.
uint16_t U16(const std::vector<uint8_t>& aTree, size_t aAt) {
  // Reads the tree's fields in host byte order, the same order in which Bytes writes them.
  uint16_t v;
  std::memcpy(&v, aTree.data() + aAt, 2);
  return v;
}
uint32_t U32(const std::vector<uint8_t>& aTree, size_t aAt) {
  uint32_t v;
  std::memcpy(&v, aTree.data() + aAt, 4);
  return v;
}

TEST_F(FilterExpressionTest, TextConstantIsEightBitOnlyWhenNothingIsLost) {
  // "Name = X": the constant is the compare node's right operand.
  auto constType = [&](std::u16string_view aText) {
    std::vector<uint8_t> tree = Build(aText);
    // The tree header holds the start of the nodes at byte 6. Each node's offsets are relative to
    // that start.
    const size_t nodes = U16(tree, 6);
    // A compare node's right operand offset is at byte 14 of the node: class 4, operator 4, then
    // three U16s.
    const size_t right = nodes + U16(tree, nodes + 14);
    EXPECT_EQ(U32(tree, right), uint32_t(nxcnConst));
    // A constant node's type word is at byte 8, just after its class and operator.
    return U16(tree, right + 8);
  };
  // ü exists in the ANSI code page, so the constant stays 8-bit. Ω does not, so it becomes wide
  // text.
  EXPECT_EQ(constType(u"Name = 'M\u00FCller'"), nxccText);
  EXPECT_EQ(constType(u"Name = '\u03A9mega'"), nxccWideText);
  // The constant's type follows the text, not the field, so even a wide field gets 8-bit text when
  // nothing is lost.
  EXPECT_EQ(constType(u"Wide = '\u20AC'"), nxccText);  // the euro sign is in 1252
}

// Three trees written out from the byte layout, field by field.
class Bytes {
public:
  // Appends each value in host byte order, so that a test can write out the expected tree field by
  // field.
  Bytes& U16(uint16_t v) { return Raw(&v, 2); }
  Bytes& U32(uint32_t v) { return Raw(&v, 4); }
  Bytes& I64(int64_t v) { return Raw(&v, 8); }
  // Writes the text with its zero byte.
  Bytes& Text(const char* s) { return Raw(s, std::strlen(s) + 1); }
  std::vector<uint8_t> Out;

private:
  Bytes& Raw(const void* p, size_t n) {
    Out.insert(Out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
};

TEST_F(FilterExpressionTest, TreesAreLaidOutRootFirstWithTheirLiteralsBehind) {
  Bytes a;  // Qty = 5
  // Header: 1, total 64, 3 nodes, nodes at 10, literals at 52. Nodes take 16 + 12 + 14 = 42 bytes,
  // and 10 + 42 = 52. The literals "Qty\0" (4 bytes) and the int64 (8 bytes) bring the total to
  // 64.
  a.U16(1).U16(64).U16(3).U16(10).U16(52);
  // Left operand at node offset 16 and right at 28, each relative to the start of the nodes.
  a.U32(3).U32(coEQ).U16(0).U16(0).U16(16).U16(28);  // compare at 0
  // A field node holds field number 1 and name offset 0 within the literals.
  a.U32(4).U32(0).U16(1).U16(0);                     // field Qty at 16
  // The constant is 8 bytes long and lies at literal offset 4, just after "Qty\0".
  a.U32(5).U32(0).U16(18).U16(8).U16(4);             // int64 constant at 28
  a.Text("Qty").I64(5);
  EXPECT_EQ(Build(u"Qty = 5"), a.Out);

  Bytes b;  // Name = 'Sm*', ignoring case
  b.U16(1).U16(60).U16(3).U16(10).U16(52);
  // Differs from tree a in the two words after coEQ (1 and 2), set here with the ignore-case
  // option and the two-character prefix.
  b.U32(3).U32(coEQ).U16(1).U16(2).U16(16).U16(28);
  b.U32(4).U32(0).U16(3).U16(0);
  // The constant holds "Sm" without the star, 3 bytes with the zero, at literal offset 5 after
  // "Name\0".
  b.U32(5).U32(0).U16(1).U16(3).U16(5);
  b.Text("Name").Text("Sm");
  EXPECT_EQ(Build(u"Name = 'Sm*'", foCaseInsensitive), b.Out);

  Bytes c;  // [Unit Price] IS NULL OR NOT Active
  // Nodes take 12 + 10 + 12 + 10 + 12 = 56 bytes, so literals start at 66. Adding 11 + 7 literal
  // bytes gives a total of 84.
  c.U16(1).U16(84).U16(5).U16(10).U16(66);
  c.U32(2).U32(coOR).U16(12).U16(34);    // binary at 0
  c.U32(1).U32(coISBLANK).U16(22);       // unary at 12
  c.U32(4).U32(0).U16(6).U16(0);         // field at 22
  c.U32(1).U32(coNOT).U16(44);           // unary at 34
  // The name offset 11 points just past "Unit Price\0", which is 11 bytes.
  c.U32(4).U32(0).U16(5).U16(11);        // field at 44
  c.Text("Unit Price").Text("Active");
  EXPECT_EQ(Build(u"[Unit Price] IS NULL OR NOT Active"), c.Out);
}

TEST_F(FilterExpressionTest, TreeOfMoreThan65535BytesIsRefusedNotWrapped) {
  // Header 10, nodes 42, "Name\0" 5, the text and its zero: 58 + length.
  const std::u16string fits = u"Name = '" + std::u16string(65535 - 58, u'x') + u"'";
  std::vector<uint8_t> tree = Build(fits);
  EXPECT_EQ(tree.size(), 65535u);
  // The total-size word at byte 2 holds 65535 exactly.
  EXPECT_EQ(U16(tree, 2), 65535);
  const std::u16string over = u"Name = '" + std::u16string(65536 - 58, u'x') + u"'";
  // One more character would need 65536 bytes, and the error gives that count.
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { Build(over); }), u"65536 Bytes");
  // UTF-16 texts count two bytes a unit, with a 16-bit count in front.
  const std::u16string wide = u"Wide = '" + std::u16string(40000, u'\u03A9') + u"'";
  // 40000 Ω characters cannot be 8-bit text. As UTF-16 they need 80000 bytes plus the count, which
  // is too large.
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { Build(wide); }), u"zu gro");
}

TEST_F(FilterExpressionTest, LongChainsStayWithinTheEnginesDepthAndDeepNestingIsRefused) {
  std::u16string chain = u"Qty = 0";
  // 900 terms joined by OR must still be evaluated, not refused.
  for (int i = 1; i < 900; ++i) chain += u" OR Qty = " + platform::CodePageToUnicode(std::to_string(i), 1252);
  std::vector<bool> got = Matches(Build(chain));
  // Every non-null Qty in Rows that is at least 0 is also at most 11, so it appears in the chain.
  // Negative and null values do not.
  for (size_t i = 0; i < Rows().size(); ++i) EXPECT_EQ(got[i], Cmp(Rows()[i].Qty, 0) >= 0) << i;

  std::u16string nots;
  // 300 nested NOTs are refused as too deeply nested, and so are 300 nested parentheses.
  for (int i = 0; i < 300; ++i) nots += u"NOT ";
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { Build(nots + u"Active"); }), u"verschachtelt");
  const std::u16string parens = std::u16string(300, u'(') + u"Active" + std::u16string(300, u')');
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { Build(parens); }), u"verschachtelt");
}

TEST_F(FilterExpressionTest, BadTextIsRefusedWithWhatAndWhere) {
  struct Case {
    const char16_t* Text;
    const char16_t* Part;
  };
  const Case cases[] = {
      {u"Qty + 1 = 2", u"'+' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position 5)"},
      {u"Qty * 2 = 4", u"'*' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position 5)"},
      {u"Qty = 1 - 1", u"'-' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position 9)"},
      {u"Qty IN (1, 2)", u"'IN' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position 5)"},
      {u"UPPER(Name) = 'A'", u"'UPPER' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position 1)"},
      {u"Qty =", u"Unerwartetes Ende des Filterausdrucks an Position 6"},
      {u"", u"Unerwartetes Ende des Filterausdrucks an Position 1"},
      {u"Qty = 5)", u"Unerwartetes ')' im Filterausdruck an Position 8"},
      {u"(Qty = 5", u"')' erwartet im Filterausdruck an Position 9"},
      {u"Qty = 5 Active", u"Unerwartetes 'Active' im Filterausdruck an Position 9"},
      {u"Name = 'abc", u"Nicht abgeschlossener Text im Filterausdruck an Position 8"},
      {u"[Name = 1", u"']' erwartet"},
      {u"Qty = 12ab", u"'12ab' ist keine g\u00FCltige Zahl im Filterausdruck an Position 7"},
      {u"Nope = 1", u"Das Feld 'Nope' wurde nicht gefunden (Filterausdruck, Position 1)"},
      {u"Qty = 'abc'", u"'abc' ist kein g\u00FCltiger Wert f\u00FCr Feld 'Qty' im Filterausdruck (Position 7)"},
      {u"Qty = 99999999999999999999", u"keine g\u00FCltige Zahl"},
      {u"Active = 1", u"'1' ist kein g\u00FCltiger Wert f\u00FCr Feld 'Active'"},
      {u"Day = '13/13/2026'", u"'13/13/2026' ist kein g\u00FCltiger Wert f\u00FCr Feld 'Day'"},
      {u"Day = 5", u"f\u00FCr Feld 'Day'"},
      {u"Picture = 'x'", u"Feld 'Picture' vom Typ ftBlob kann im Filter nicht verglichen werden (Position 11)"},
      {u"Calc = 1", u"Feld 'Calc' liegt nicht im Datensatz"},
      {u"Qty > NULL", u"NULL ist mit '>' nicht vergleichbar (Filterausdruck, Position 5)"},
      {u"Name LIKE 'a%b'", u"(Filterausdruck, Position 13)"},
      {u"Name LIKE '%ab'", u"(Filterausdruck, Position 12)"},
      {u"Qty IS 5", u"Unerwartetes '5' im Filterausdruck an Position 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::UnicodeToCodePageLossy(c.Text, platform::CP_UTF8));
    // Positions count from 1. Where the text ends early, the position is one past its last
    // character.
    EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { Build(c.Text); }), c.Part);
  }
}

// Every node reachable from the root, and every literal it names, lies
// inside the tree; false at the first that does not.
bool InsideTree(const std::vector<uint8_t>& aTree, size_t aNode, int aDepth = 0) {
  // Walks the tree from node aNode. Recursion stops after 300 levels, so a cyclic tree returns
  // false instead of recursing forever.
  const size_t total = aTree.size();
  // The header must be complete, and its total must equal the vector's size.
  if (aDepth > 300 || total < 10 || U16(aTree, 2) != total) return false;
  const size_t nodeStart = U16(aTree, 6), literalStart = U16(aTree, 8);
  const size_t at = nodeStart + aNode;
  // The node's fixed 8 bytes must end before the literals start.
  if (at + 8 > literalStart || literalStart > total) return false;
  const uint32_t cls = U32(aTree, at);
  // Operand words per node class, indexed by class: 1 unary, 2 binary, 3 compare, 4 field, 5
  // constant, 7 one word. Class 6 is refused.
  const size_t operands[] = {0, 1, 2, 4, 2, 3, 0, 1};
  // A node of a known class must also fit its 8 + 2 * operands bytes before the literals.
  if (cls == 0 || cls > 7 || cls == 6 || at + 8 + 2 * operands[cls] > literalStart) return false;
  switch (cls) {
    case nxcnUnary: return InsideTree(aTree, U16(aTree, at + 8), aDepth + 1);
    case nxcnBinary:
      return InsideTree(aTree, U16(aTree, at + 8), aDepth + 1) && InsideTree(aTree, U16(aTree, at + 10), aDepth + 1);
    case nxcnCompare:
      return InsideTree(aTree, U16(aTree, at + 12), aDepth + 1) && InsideTree(aTree, U16(aTree, at + 14), aDepth + 1);
    case nxcnField: {
      // A field's name must start inside the tree and reach a zero byte before the end.
      const size_t name = literalStart + U16(aTree, at + 10);
      return name < total && std::memchr(aTree.data() + name, 0, total - name) != nullptr;
    }
    // A constant's data, at its offset within the literals, must end at or before the total size.
    case nxcnConst: return literalStart + U16(aTree, at + 12) + U16(aTree, at + 10) <= total;
    // Only class 7 reaches here, and it has no offsets to follow.
    default: return true;
  }
}

TEST_F(FilterExpressionTest, MutatedTextsGiveAnErrorOrASoundTree) {
  const std::u16string seeds[] = {
      u"Qty >= 2 AND (Qty <= 7 OR Active)",
      u"NOT [Unit Price] IS NULL AND Name LIKE '%mi%'",
      u"Name = 'Smi*' OR Wide = '\u03A9mega' OR Day = '12/13/2026'",
      u"5 < Qty AND Stamp > '12/13/2026 07:30' AND Clock <> '12:30'",
  };
  const std::u16string pieces[] = {u"(", u")", u"'", u"\"", u"[", u"]", u"=", u"<", u">", u"*", u"%", u"-",
                                   u" ", u"AND ", u"OR ", u"NOT ", u"NULL", u"IS ", u"LIKE ", u"TRUE", u"0",
                                   u"9.5e", u"Qty", u"Name", u"\u03A9", std::u16string(1, u'\0')};
  // A fixed seed keeps the mutations the same on every run. TestSize chooses how many runs to
  // make.
  std::mt19937 random(20261213);
  const int runs = TestSize(3000, 100000);
  int sound = 0;
  for (int i = 0; i < runs; ++i) {
    std::u16string text = seeds[random() % std::size(seeds)];
    const int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Positions go up to size(), so text can also be inserted at the end.
      const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + random() % 3); break;
        // A replacement uses the first unit of a piece, which can be a NUL character.
        default: if (at < text.size()) text[at] = pieces[random() % std::size(pieces)][0]; break;
      }
    }
    std::vector<uint8_t> tree;
    try {
      // The option bits are chosen at random from 0 to 3 for each text.
      tree = Build(text, TFilterOptions(random() % 4));
    } catch (const EDatabaseError&) {
      continue;
    }
    // A tree accepted by the builder must stay inside its own bytes. The engine is then run on it
    // only to show that it can be loaded and used, and the results are not checked.
    ASSERT_TRUE(InsideTree(tree, 0)) << platform::UnicodeToCodePageLossy(text, platform::CP_UTF8);
    // The engine checks the tree as it checks one from the wire.
    TnxSimpleExpressionFilterDescriptor descriptor(tree, u"", nxThreadAnsiCodePage());
    auto engine = TnxBaseFilterEngine::CreateFor(descriptor, &source_);
    engine->ActivateFilter(0);
    for (const auto& rec : records_) engine->MatchesBuffer(rec.data());
    ++sound;
  }
  // At least one mutated text must have produced a tree, or the loop above would have checked
  // nothing.
  EXPECT_GT(sound, 0);
}

TEST_F(FilterExpressionTest, LocateMatchesEachFieldExactlyAndTheLastByPrefixWhenAsked) {
  struct Case {
    const char* What;
    std::vector<std::u16string> Fields;
    std::vector<TnxVariant> Values;
    bool CaseInsensitive, Partial;
    std::function<bool(const Row&)> Expected;
  };
  // In the "every type" case, all six values equal row 0's columns, and row 0's Big value alone
  // singles it out, so the predicate tests only Big. The "prefix only on the last" case needs Name
  // to equal "Smi" exactly, which no row does.
  const Case cases[] = {
      {"one field", {u"Qty"}, {TnxVariant::FromInteger(5)}, false, false,
       [](const Row& r) { return Cmp(r.Qty, 5) == 0; }},
      {"two fields, the last by prefix", {u"Active", u"Name"}, {TnxVariant::FromBoolean(true), TnxVariant::FromString(u"Smi")},
       false, true, [](const Row& r) { return r.Active == true && StartsWith(r.Name, u"Smi"); }},
      {"prefix only on the last", {u"Name", u"Qty"}, {TnxVariant::FromString(u"Smi"), TnxVariant::FromInteger(5)},
       false, true, [](const Row& r) { return r.Name == u"Smi" && Cmp(r.Qty, 5) == 0; }},
      {"prefix '*' is a character here", {u"Name"}, {TnxVariant::FromString(u"Smi*")}, false, false,
       [](const Row& r) { return r.Name == u"Smi*"; }},
      {"ignoring case", {u"Name"}, {TnxVariant::FromString(u"SMITH")}, true, false,
       [](const Row& r) { return r.Name && Lower(*r.Name) == u"smith"; }},
      {"null", {u"Qty", u"Name"}, {TnxVariant::Null(), TnxVariant::Null()}, false, false,
       [](const Row& r) { return !r.Qty && !r.Name; }},
      {"empty prefix", {u"Name"}, {TnxVariant::FromString(u"")}, false, true,
       [](const Row& r) { return r.Name.has_value(); }},
      {"every type", {u"Big", u"Unit Price", u"Day", u"Clock", u"Stamp", u"Wide"},
       {TnxVariant::FromInt64(5000000000), TnxVariant::FromDouble(9.99),
        TnxVariant::FromDate(platform::EncodeDate(2026, 12, 13)), TnxVariant::FromString(u"12:30"),
        TnxVariant::FromDate(platform::EncodeDate(2026, 12, 13) + 9.0 / 24), TnxVariant::FromString(u"\u03A9mega")},
       false, false, [](const Row& r) { return r.Big == 5000000000; }},
      {"text for an integer", {u"Qty"}, {TnxVariant::FromString(u"7")}, false, false,
       [](const Row& r) { return Cmp(r.Qty, 7) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TFilterField> fields;
    for (const auto& name : c.Fields) fields.push_back(Field(name));
    // Each field must equal its value exactly, except that the last field is compared by prefix
    // when Partial is set.
    std::vector<bool> got = Matches(BuildLocateExpression(fields, c.Values, c.CaseInsensitive, c.Partial));
    for (size_t i = 0; i < Rows().size(); ++i) EXPECT_EQ(got[i], c.Expected(Rows()[i])) << "row " << i;
  }
}

TEST_F(FilterExpressionTest, LocateRefusesValuesThatDoNotFit) {
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] {
                    // The number of fields and values must match, and the error gives both counts.
                    BuildLocateExpression({Field(u"Qty"), Field(u"Name")}, {TnxVariant::FromInteger(1)}, false, false);
                  }),
                  u"2 Felder mit 1 Werten");
  // A locate with no fields is refused.
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] { BuildLocateExpression({}, {}, false, false); }), u"0 Felder");
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] {
                    BuildLocateExpression({Field(u"Qty")}, {TnxVariant::FromString(u"x")}, false, false);
                  }),
                  u"'x' ist kein g\u00FCltiger Wert f\u00FCr Feld 'Qty'");
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] {
                    BuildLocateExpression({Field(u"Day")}, {TnxVariant::FromString(u"soon")}, false, false);
                  }),
                  u"'soon' ist kein g\u00FCltiger Wert f\u00FCr Feld 'Day'");
  EXPECT_HAS_TEXT(MessageOf<EDatabaseError>([&] {
                    // Blob fields cannot be compared, and the error names their type.
                    BuildLocateExpression({Field(u"Picture")}, {TnxVariant::FromString(u"x")}, false, false);
                  }),
                  u"ftBlob");
}

}  // namespace
}  // namespace revurov::testing
