/*
 * Checks the string list: change notifications and the nested update bracket, index errors,
 * objects kept with their lines, sorted lists with their duplicate rule and a comparison a
 * subclass can override, refilling after Clear, case and locale handling, line splitting,
 * name=value access, and loading and saving files with their encoding. Comparison ignores case
 * unless SetCaseSensitive turns that on, as the IndexOf and sorted duplicate cases show.
 */
#include "platform/rtl/string_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rtl/format.h"
#include "support/string_list_lines.h"
#include "support/temp_dir.h"

namespace revurov::platform {
namespace {

TEST(StringList, UpdateBracketReportsOneChange) {
  TStringList l;
  int changes = 0;
  // OnChange fires once for each change made outside an update bracket.
  l.OnChange = [&](TStringList&) { ++changes; };
  l.Add(u"a");
  l.Delete(0);
  l.Clear();  // already empty: no change
  EXPECT_EQ(changes, 2);

  changes = 0;
  l.BeginUpdate();
  // Brackets nest: OnChange fires only when the outer EndUpdate brings the count back to zero, and
  // then once for any number of changes made inside.
  l.BeginUpdate();
  l.Add(u"b");
  l.Add(u"c");
  l.EndUpdate();
  EXPECT_EQ(changes, 0);
  l.EndUpdate();
  EXPECT_EQ(changes, 1);
  l.EndUpdate();  // unmatched: nothing
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(l.UpdateCount(), 0);

  changes = 0;
  // SetText replaces every line yet reports a single change.
  l.SetText(u"x\r\ny\r\nz");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(l.Count(), 3);
}

// A subclass's comparison decides ordering and matching.
struct ReverseList : TStringList {
  // b.compare(a) reverses the order, so a sorted list runs from c down to a; the comparison is
  // case-sensitive, so "B" is not found.
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override { return b.compare(a); }
};

TEST(StringList, SubclassComparisonOrdersAndFinds) {
  ReverseList l;
  l.SetSorted(true);
  for (const char16_t* s : {u"a", u"c", u"b"}) l.Add(s);
  EXPECT_EQ(l[0], u"c");
  EXPECT_EQ(l[2], u"a");
  EXPECT_EQ(l.IndexOf(u"b"), 1);
  EXPECT_EQ(l.IndexOf(u"B"), -1);
}

TEST(StringList, IndexErrorsNameTheIndex) {
  TStringList l;
  l.Add(u"a");
  try {
    (void)l.Strings(1);
    FAIL();
  } catch (const EStringListError& e) {
    // The message is SListIndexError formatted with the bad index 1, one past the end of this
    // one-line list.
    EXPECT_EQ(e.Message(), Format(SListIndexError, {1}));
  }
  EXPECT_THROW(l.Delete(-1), EStringListError);
  // Both calls use a position past the end of the one-line list.
  EXPECT_THROW(l.Move(0, 1), EStringListError);
  EXPECT_THROW(l.Insert(2, u"x"), EStringListError);
}

TEST(StringList, ObjectsTravelWithTheirText) {
  TStringList l;
  int a = 0, b = 0, c = 0;
  l.AddObject(u"a", &a);
  l.AddObject(u"b", &b);
  l.AddObject(u"c", &c);
  l.Move(0, 2);
  // Text ends every line with CRLF, the last one too.
  EXPECT_EQ(l.Text(), u"b\r\nc\r\na\r\n");
  EXPECT_EQ(l.Objects(2), &a);
  l.Exchange(0, 1);
  EXPECT_EQ(l[0], u"c");
  EXPECT_EQ(l.Objects(0), &c);
  EXPECT_EQ(l.IndexOfObject(&b), 1);
}

TEST(StringList, SortedListAppliesDuplicateRule) {
  TStringList l;
  l.SetSorted(true);
  // ALPHA compares equal to Alpha and is not added, so five adds leave four lines, in order
  // without regard to case.
  for (auto s : {u"delta", u"Alpha", u"charlie", u"ALPHA", u"bravo"}) l.Add(s);
  EXPECT_EQ(l.Text(), u"Alpha\r\nbravo\r\ncharlie\r\ndelta\r\n");
  EXPECT_EQ(l.IndexOf(u"CHARLIE"), 2);
  EXPECT_EQ(l.IndexOf(u"echo"), -1);
  // A sorted list refuses an insert at a given position.
  EXPECT_THROW(l.Insert(0, u"x"), EStringListError);
  l.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(l.Add(u"bravo"), EStringListError);
  l.SetDuplicates(TDuplicates::dupAccept);
  // With dupAccept the equal "BRAVO" is added, making five lines.
  l.Add(u"BRAVO");
  EXPECT_EQ(l.Count(), 5);
}

// A list cleared and filled again by AddText: whatever the lengths, the
// list holds the new lines alone, in order, with no object; a sorted list
// still sorts and applies its duplicate rule; a copy made between clear
// and fill has its own lines.
TEST(StringList, AListClearedAndFilledAgainHoldsOnlyItsNewLines) {
  // Rounds of different lengths, one of them empty and one a single line of more than 256 code
  // units.
  const std::vector<std::vector<std::u16string>> rounds = {
      {u"Table_0001", u"a much longer table name than the others", u"x", u"Table_0003"},
      {u"short", u"Table_0002"},
      {},
      {u"Table_0009", u"Table_0008", u"Table_0007", u"Table_0006", u"Table_0005", u"Table_0004"},
      {u"a name of more than two hundred and fifty-six code units " + std::u16string(220, u'z')},
  };
  TStringList l;
  int dummy = 0;
  for (const auto& lines : rounds) {
    l.Clear();
    for (const auto& line : lines) l.AddText(line);
    EXPECT_EQ(testing::LinesOf(l), lines);
    for (int i = 0; i < l.Count(); ++i) EXPECT_EQ(l.Objects(i), nullptr);
    // An object set here must be gone after the next round's Clear.
    if (l.Count() > 0) l.SetObjects(0, &dummy);
  }

  TStringList sorted;
  sorted.SetSorted(true);
  for (auto s : {u"Table_delta", u"Table_alpha", u"Table_charlie"}) sorted.AddText(s);
  sorted.Clear();
  for (auto s : {u"Table_bravo", u"TABLE_BRAVO", u"Table_alpha"}) sorted.AddText(s);
  // TABLE_BRAVO is dropped as an equal of Table_bravo, and alpha sorts first.
  EXPECT_EQ(testing::LinesOf(sorted), (std::vector<std::u16string>{u"Table_alpha", u"Table_bravo"}));

  TStringList original;
  for (auto s : {u"Table_0001", u"Table_0002"}) original.AddText(s);
  original.Clear();
  // The copy is taken from the cleared list, and each later AddText must show only in the list it
  // was made on.
  TStringList copy = original;
  copy.AddText(u"Table_copy");
  original.AddText(u"Table_original");
  EXPECT_EQ(testing::LinesOf(copy), std::vector<std::u16string>{u"Table_copy"});
  EXPECT_EQ(testing::LinesOf(original), std::vector<std::u16string>{u"Table_original"});
}

// A list's own line added again, while the list grows past its room.
TEST(StringList, AddTextTakesALineOfTheListItself) {
  TStringList own;
  own.Add(u"Table_of_its_own_0001");
  // Each line passed in is taken from the list itself while the list keeps growing, and every line
  // must still come out as the same text.
  for (int i = 0; i < 40; ++i) own.AddText(own[i % 3 == 0 ? 0 : own.Count() - 1]);
  for (int i = 0; i < own.Count(); ++i) EXPECT_EQ(own[i], u"Table_of_its_own_0001");
  own.Clear();
  own.AddText(u"Table_after_clear_01");
  for (int i = 0; i < 40; ++i) own.AddText(own[0]);
  for (int i = 0; i < own.Count(); ++i) EXPECT_EQ(own[i], u"Table_after_clear_01");
}

TEST(StringList, CaseSensitivityAndLocaleOrder) {
  TStringList l;
  l.Add(u"\u00C4pfel");
  l.Add(u"Birnen");
  // Matching without regard to case also folds Ä to ä.
  EXPECT_EQ(l.IndexOf(u"\u00E4PFEL"), 0);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf(u"\u00E4PFEL"), -1);
  l.SetCaseSensitive(false);
  l.Add(u"Zitronen");
  l.Sort();
  // Locale order puts "Ä" with "A", before "B".
  EXPECT_EQ(l[0], u"\u00C4pfel");
}

TEST(StringList, TextSplitsAtEveryKindOfLineBreak) {
  const struct {
    std::u16string in;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"a\nb", {u"a", u"b"}},
      {u"a\rb\r\n\r\n", {u"a", u"b", u""}},
      {u"", {}},
      {u"\r\n", {u""}},
      {u"a\n\rb", {u"a", u"", u"b"}},
  };
  // \r, \n and \r\n each end a line, and \n\r counts as two breaks with an empty line between; a
  // final break adds no empty line, and empty text gives no lines.
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.lines);
}

TEST(StringList, NameValuePairs) {
  TStringList l;
  // Values split at the first '=', so other=x=y has the value x=y, and novalue, with no '=', has
  // no name.
  l.SetText(u"Key=1\r\nother=x=y\r\nnovalue\r\n");
  EXPECT_EQ(l.Values(u"KEY"), u"1");
  EXPECT_EQ(l.Values(u"other"), u"x=y");
  EXPECT_EQ(l.IndexOfName(u"novalue"), -1);
  l.SetValues(u"key", u"2");
  // Setting an existing name rewrites its whole line with the name as given now, so Key=1 becomes
  // key=2.
  EXPECT_EQ(l[0], u"key=2");
  l.SetValues(u"new", u"3");
  EXPECT_EQ(l[3], u"new=3");
  // An empty value removes the line.
  l.SetValues(u"key", u"");
  EXPECT_EQ(l.IndexOfName(u"key"), -1);
}

TEST(StringList, FileRoundTripKeepsEncoding) {
  revurov::testing::TempDir dir;
  // A UTF-16LE file with its byte order mark, holding the single line x.
  dir.Write("a", std::string("\xFF\xFE" "x\0\r\0\n\0", 8));
  TStringList l;
  l.LoadFromFile(dir.Path("a"));
  EXPECT_EQ(l.Encoding(), TTextEncoding::Utf16LE);
  EXPECT_EQ(l.Text(), u"x\r\n");
  l.Add(u"\u00FC");
  // Saved as UTF-8 with a byte order mark, every line ending in CRLF, and ü written as its two
  // UTF-8 bytes.
  l.SaveToFile(dir.Path("b"), TTextEncoding::Utf8, true);
  EXPECT_EQ(dir.Read("b"), "\xEF\xBB\xBFx\r\n\xC3\xBC\r\n");
  EXPECT_THROW(l.LoadFromFile(dir.Path("none")), EFOpenError);
}

}  // namespace
}  // namespace revurov::platform
