/*
 * Tests a tagged binary value format through TnxWriter and TnxReader, and the request/reply
 * helpers TnxRequestWriter and TnxReplyReader built on memory streams. Most tests pair one exact
 * byte sequence with a write, made by the Written helper, and with a read back through ReadAll or
 * a reader over a TnxStaticMemoryStream, so both directions are held to the same bytes. Each value
 * starts with a one-byte tag that picks its kind and width, followed by a little-endian payload.
 * The tests cover the smallest tag for integers and strings, widening and refusal on read, length
 * checks before allocation, values lying across the 4096-byte buffers, and reuse of per-thread
 * request and reply streams.
 */
#include "lowlevel/streams/tagged_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lowlevel/strings/fast_string_list.h"
#include "lowlevel/wide_strings/wide_string_list.h"
#include "platform/code_page.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"
#include "support/string_list_lines.h"
#include "support/tagged_bytes.h"

namespace revurov {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::TnxVariant;

using testing::ReadAll;
using testing::Written;

// Builds a list in the given order; tests use it both as a source to write and as a target already
// holding old lines that a read must replace.
platform::TStringList Lines(std::initializer_list<std::u16string> lines) {
  platform::TStringList l;
  for (const auto& line : lines) l.Add(line);
  return l;
}

using testing::LinesOf;

// Joins byte vectors in order, so an expected stream can be built from a tag header and a payload:
// Cat({{6, 3}, {'a', 'b', 'c'}}) gives {6, 3, 'a', 'b', 'c'}.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// One integer with the exact bytes it must write and read back from.
struct IntCase {
  int64_t value;
  Bytes bytes;
};

TEST(TaggedFormat, IntegersTakeTheSmallestTag) {
  // The tag grows with the magnitude: 2 carries one signed byte (-128..127), 3 two bytes, 4 four
  // bytes, 19 eight bytes, all little-endian. 128 no longer fits a signed byte, so it becomes 3,
  // 0x80, 0x00; -129 becomes 3, 0x7F, 0xFF, which is 0xFF7F as a signed 16-bit value. 1 << 31 is
  // just above INT32_MAX, so it goes straight to the eight-byte form, with no tag between four and
  // eight bytes.
  const IntCase cases[] = {
      {0, {2, 0x00}},
      {127, {2, 0x7F}},
      {-128, {2, 0x80}},
      {128, {3, 0x80, 0x00}},
      {-129, {3, 0x7F, 0xFF}},
      {32767, {3, 0xFF, 0x7F}},
      {32768, {4, 0x00, 0x80, 0x00, 0x00}},
      {-32769, {4, 0xFF, 0x7F, 0xFF, 0xFF}},
      {INT32_MAX, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {4, 0x00, 0x00, 0x00, 0x80}},
      {int64_t{1} << 31, {19, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {-1, {2, 0xFF}},
      {INT64_MIN, {19, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0x0102030405060708, {19, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  // Each case is checked both ways through the 64-bit API. Values inside the 32-bit range must
  // also give the same bytes through the int32_t overload and read back through ReadInteger.
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](TnxWriter& w) { w.WriteInteger(c.value); }), c.bytes) << c.value;
    EXPECT_EQ(ReadAll(c.bytes, [](TnxReader& r) { return r.ReadInt64(); }), c.value);
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(Written([&](TnxWriter& w) { w.WriteInteger(static_cast<int32_t>(c.value)); }), c.bytes);
      EXPECT_EQ(ReadAll(c.bytes, [](TnxReader& r) { return r.ReadInteger(); }), c.value);
    } else {
      // Values that need the eight-byte tag must raise EReadError from the 32-bit reader.
      EXPECT_THROW(ReadAll(c.bytes, [](TnxReader& r) { return r.ReadInteger(); }), platform::EReadError);
    }
  }
}

struct StringCase {
  std::u16string text;
  Bytes bytes;
};

TEST(TaggedFormat, StringsChooseTheShortestEncoding) {
  // 256 characters, one more than a one-byte length can count.
  std::u16string ascii256(256, u'x');
  std::u16string mostlyAscii = u"Grüße aus Köln";
  std::string mostlyUtf8 = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
  // Tag 6 holds a one-byte length and 8-bit text, so it takes ASCII of up to 255 characters, and
  // tag 12 with a four-byte length takes longer ASCII. Other text goes as tag 18 (four-byte count
  // of UTF-16 units, two bytes each) or tag 20 (four-byte count of UTF-8 bytes), whichever is
  // shorter, with a tie going to 18. "é" is 2 bytes either way and stays UTF-16, "€" is 2 against
  // 3, and the German phrase is 28 bytes against 17 and goes as UTF-8. The empty string is tag 18
  // with count 0.
  const StringCase cases[] = {
      {u"", {18, 0, 0, 0, 0}},
      {u"abc", {6, 3, 'a', 'b', 'c'}},
      {std::u16string(255, u'y'), Cat({{6, 255}, Repeat('y', 255)})},
      {ascii256, Cat({{12, 0x00, 0x01, 0, 0}, Repeat('x', 256)})},
      {u"é", {18, 1, 0, 0, 0, 0xE9, 0x00}},
      {u"éé", {18, 2, 0, 0, 0, 0xE9, 0x00, 0xE9, 0x00}},
      {mostlyAscii, Cat({{20, static_cast<uint8_t>(mostlyUtf8.size()), 0, 0, 0},
                         Bytes(mostlyUtf8.begin(), mostlyUtf8.end())})},
      {u"€", {18, 1, 0, 0, 0, 0xAC, 0x20}},
      // An unpaired surrogate cannot travel as UTF-8 without loss.
      {u"abcdef\xD800", {18, 7, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 0x00, 0xD8}},
  };
  // The writer must choose exactly this encoding, and the reader must decode it back to the same
  // UTF-16 text.
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](TnxWriter& w) { w.WriteString(c.text); }), c.bytes);
    EXPECT_EQ(ReadAll(c.bytes, [](TnxReader& r) { return r.ReadString(); }), c.text);
  }
}

TEST(TaggedFormat, FixedWidthValues) {
  // A write action, its exact bytes, and a check that returns true when the matching reader method
  // gives the value back.
  struct Case {
    const char* name;
    std::function<void(TnxWriter&)> write;
    Bytes bytes;
    std::function<bool(TnxReader&)> readBack;
  };
  // Extended floats are tag 5 with ten bytes: a 64-bit mantissa with an explicit leading bit, then
  // sign and exponent, so 1.0 is mantissa 0x8000000000000000 with exponent 0x3FFF. Double is tag
  // 21, single tag 15, currency tag 16 as a 64-bit integer scaled by 10000 (15000 is 1.5), and
  // date tag 17 as a double. Idents are tag 7 with UTF-8 bytes, but true, false, null and nil in
  // any letter case become one-byte tags and read back in one fixed spelling. A list is tag 1, its
  // values, then 0.
  const Case cases[] = {
      {"true", [](TnxWriter& w) { w.WriteBoolean(true); }, {9}, [](TnxReader& r) { return r.ReadBoolean(); }},
      {"false", [](TnxWriter& w) { w.WriteBoolean(false); }, {8}, [](TnxReader& r) { return !r.ReadBoolean(); }},
      {"float 1.0", [](TnxWriter& w) { w.WriteFloat(1.0L); },
       {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, [](TnxReader& r) { return r.ReadFloat() == 1.0L; }},
      {"float -2.5", [](TnxWriter& w) { w.WriteFloat(-2.5L); },
       {5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}, [](TnxReader& r) { return r.ReadFloat() == -2.5L; }},
      {"double 1.0", [](TnxWriter& w) { w.WriteDouble(1.0); },
       {21, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, [](TnxReader& r) { return r.ReadDouble() == 1.0; }},
      {"single 1.0", [](TnxWriter& w) { w.WriteSingle(1.0f); },
       {15, 0, 0, 0x80, 0x3F}, [](TnxReader& r) { return r.ReadSingle() == 1.0f; }},
      {"currency 1.5", [](TnxWriter& w) { w.WriteCurrency(15000); },
       {16, 0x98, 0x3A, 0, 0, 0, 0, 0, 0}, [](TnxReader& r) { return r.ReadCurrency() == 15000; }},
      {"date 2.0", [](TnxWriter& w) { w.WriteDate(2.0); },
       {17, 0, 0, 0, 0, 0, 0, 0, 0x40}, [](TnxReader& r) { return r.ReadDate() == 2.0; }},
      {"char", [](TnxWriter& w) { w.WriteChar(u'Z'); }, {6, 1, 'Z'}, [](TnxReader& r) { return r.ReadChar() == u'Z'; }},
      {"ansi char", [](TnxWriter& w) { w.WriteAnsiChar('\xE4'); }, {6, 1, 0xE4},
       [](TnxReader& r) { return r.ReadAnsiChar() == '\xE4'; }},
      {"ansi string", [](TnxWriter& w) { w.WriteAnsiString("\x80x"); }, {6, 2, 0x80, 'x'},
       [](TnxReader& r) { return r.ReadString() == u"€x"; }},
      {"list", [](TnxWriter& w) { w.WriteListBegin(); w.WriteInteger(1); w.WriteListEnd(); }, {1, 2, 1, 0},
       [](TnxReader& r) { r.ReadListBegin(); bool e1 = r.EndOfList(); int v = r.ReadInteger();
                          // EndOfList only looks at the next tag: it is false before the integer
                          // and true at the end marker, which ReadListEnd then still consumes.
                          bool e2 = r.EndOfList(); r.ReadListEnd(); return !e1 && v == 1 && e2; }},
      {"binary", [](TnxWriter& w) { w.WriteBinary("\x01\x02\x03", 3); }, {10, 3, 0, 0, 0, 1, 2, 3},
       [](TnxReader& r) { uint8_t b[3]; r.ReadBinary(b, 3); return b[0] == 1 && b[2] == 3; }},
      {"bytes", [](TnxWriter& w) { w.WriteBytes({}); }, {10, 0, 0, 0, 0},
       [](TnxReader& r) { return r.ReadBytes().empty(); }},
      {"wide string", [](TnxWriter& w) { w.WriteWideString_(u"ab"); }, {18, 2, 0, 0, 0, 'a', 0, 'b', 0},
       [](TnxReader& r) { return r.ReadWideString_() == u"ab"; }},
      {"ident", [](TnxWriter& w) { w.WriteIdent(u"Größe"); }, {7, 7, 'G', 'r', 0xC3, 0xB6, 0xC3, 0x9F, 'e'},
       [](TnxReader& r) { return r.ReadIdent() == u"Größe"; }},
      {"ident true", [](TnxWriter& w) { w.WriteIdent(u"tRUE"); }, {9}, [](TnxReader& r) { return r.ReadIdent() == u"True"; }},
      {"ident null", [](TnxWriter& w) { w.WriteIdent(u"NULL"); }, {0}, [](TnxReader& r) { return r.ReadIdent() == u"Null"; }},
      {"ident nil", [](TnxWriter& w) { w.WriteIdent(u"Nil"); }, {13}, [](TnxReader& r) { return r.ReadIdent() == u"nil"; }},
      {"ident false", [](TnxWriter& w) { w.WriteIdent(u"false"); }, {8}, [](TnxReader& r) { return r.ReadIdent() == u"False"; }},
      {"strings", [](TnxWriter& w) { w.WriteStrings(Lines({u"a", u""})); }, {1, 6, 1, 'a', 18, 0, 0, 0, 0, 0},
       [](TnxReader& r) { platform::TStringList l = Lines({u"old"}); r.ReadStrings(l);
                          // The "old" line is gone, so ReadStrings replaces the list's content
                          // instead of appending to it.
                          return LinesOf(l) == std::vector<std::u16string>{u"a", u""}; }},
      {"ansi strings", [](TnxWriter& w) { w.WriteAnsiStrings(Lines({u"ä€"})); }, {1, 6, 2, 0xE4, 0x80, 0},
       [](TnxReader& r) { platform::TStringList l; r.ReadStrings(l); return LinesOf(l) == std::vector<std::u16string>{u"ä€"}; }},
      {"wide strings", [](TnxWriter& w) { TnxWideStringList l; l.Add(u"a"); w.WriteWideStrings(l); },
       {1, 18, 1, 0, 0, 0, 'a', 0, 0},
       [](TnxReader& r) { platform::TStringList l; r.ReadStrings(l); return LinesOf(l) == std::vector<std::u16string>{u"a"}; }},
      {"guid", [](TnxWriter& w) { w.WriteGuid(platform::nxGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}")); },
       {10, 16, 0, 0, 0, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       [](TnxReader& r) { return r.ReadGuid() == platform::nxGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}"); }},
      {"raw", [](TnxWriter& w) { w.Write("\x07\x08", 2); }, {7, 8},
       [](TnxReader& r) { uint8_t b[2]; r.Read(b, 2); return b[0] == 7 && b[1] == 8; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.write), c.bytes) << c.name;
    EXPECT_TRUE(ReadAll(c.bytes, c.readBack)) << c.name;
  }
}

TEST(TaggedFormat, GuidOfAnotherLengthOrTagIsRefused) {
  // Only a binary value (tag 10) of exactly 16 bytes passes as a GUID; lengths of 15 or 17, a huge
  // length, a string tag, and a payload cut short must all fail.
  const Bytes cases[] = {
      {10, 15, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
      {10, 17, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {10, 0xFF, 0xFF, 0xFF, 0xFF},
      {6, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {10, 16, 0, 0, 0, 1, 2, 3},  // cut short
  };
  for (const auto& bytes : cases) {
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    EXPECT_THROW(r.ReadGuid(), platform::EReadError);
  }
}

TEST(TaggedFormat, StringListsAreReadInOneUpdateBracket) {
  // The case-sensitive fast list keeps "A" and "a" apart and in the order read.
  Bytes bytes = Written([](TnxWriter& w) { w.WriteStrings(Lines({u"b", u"A", u"a"})); });
  TnxFastStringListCS l;
  l.Add(u"old");
  int changes = 0;
  // The handler sees UpdateCount 0, so a change is reported only after the update bracket has
  // closed, not for each line.
  l.OnChange = [&](platform::TStringList& changed) {
    ++changes;
    EXPECT_EQ(changed.UpdateCount(), 0);
  };
  ReadAll(bytes, [&](TnxReader& r) { r.ReadStrings(l); return 0; });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(LinesOf(l), (std::vector<std::u16string>{u"b", u"A", u"a"}));
  // The new lines carry no objects.
  EXPECT_EQ(l.Objects(0), nullptr);

  // A list cut short still closes the bracket.
  bytes.pop_back();
  changes = 0;
  TnxStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TnxReader r(s);
  EXPECT_THROW(r.ReadStrings(l), platform::EReadError);
  // On failure the update count still returns to 0 and OnChange still fires once, so the list is
  // not left inside an update.
  EXPECT_EQ(l.UpdateCount(), 0);
  EXPECT_EQ(changes, 1);
}

// A list read again reuses its lines' memory: the second reading holds its
// own lines alone, fewer and longer than the first's.
TEST(TaggedFormat, AStringListReadAgainHoldsOnlyTheNewLines) {
  // 40 short names, then 5 longer ones. Reading first, second, first into the same list checks a
  // shrink in count with longer lines, and a growth back.
  std::vector<std::u16string> first, second;
  for (int i = 0; i < 40; ++i) first.push_back(u"Table_" + std::u16string(static_cast<size_t>(i % 7 + 1), u'a'));
  for (int i = 0; i < 5; ++i) second.push_back(u"A longer table name " + std::u16string(static_cast<size_t>(i), u'b'));
  platform::TStringList l;
  for (const auto* lines : {&first, &second, &first}) {
    platform::TStringList source;
    for (const auto& line : *lines) source.Add(line);
    Bytes bytes = Written([&](TnxWriter& w) { w.WriteStrings(source); });
    ReadAll(bytes, [&](TnxReader& r) { r.ReadStrings(l); return 0; });
    EXPECT_EQ(LinesOf(l), *lines);
  }
}

// Short ASCII names lying whole in the reader's buffer go straight into
// their lines; the others (8-bit ANSI, UTF-8, wide, long, split by the
// buffer's end) take the general way: the lines are the same either way,
// in an unsorted list and in a sorted one, and a name cut short is refused.
TEST(TaggedFormat, StringListsReadTheSameWhereverTheirTextsLie) {
  // The stream opens with the list tag 1. ansi appends a tag-6 entry by hand and expects its text
  // decoded by code page 1252, the system code page these tests assume. other appends what
  // WriteString gives and asserts it is not tag 6, so that text takes the general path.
  Bytes bytes = {1};
  std::vector<std::u16string> expected;
  auto ansi = [&](const std::string& text) {
    bytes.push_back(6);
    bytes.push_back(static_cast<uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    expected.push_back(platform::CodePageToUnicode(text, 1252));
  };
  auto other = [&](const std::u16string& text) {
    const Bytes tagged = Written([&](TnxWriter& w) { w.WriteString(text); });
    EXPECT_NE(tagged[0], 6);
    bytes.insert(bytes.end(), tagged.begin(), tagged.end());
    expected.push_back(text);
  };
  // Empty, plain ASCII, a byte above 0x7F and the 255-byte maximum cover tag 6. The Chinese pair
  // is 4 bytes as UTF-16 against 6 as UTF-8 and goes as tag 18; the 306-character ASCII name needs
  // tag 12.
  ansi("");
  ansi("Table_0001");
  ansi("\xE4pfel");
  ansi(std::string(255, 'n'));
  other(u"\u4E2D\u6587");
  other(u"Table_" + std::u16string(300, u'L'));
  // Each filler entry is 12 bytes (tag, length, ten characters). After the loop the size lies
  // between 4074 and 4085, so the 40-byte entry that follows starts before offset 4096 and ends
  // after it.
  for (int i = 0; bytes.size() + 12 <= 4085; ++i) ansi("Table_" + std::to_string(1000 + i % 9000));
  ansi("a name that straddles the buffer's end");
  ansi("Table_last");
  bytes.push_back(0);
  // The stream must be longer than one 4096-byte buffer, or no name would straddle its end.
  ASSERT_GT(bytes.size(), 4096u);

  platform::TStringList unsorted = Lines({u"old", u"older"});
  ReadAll(bytes, [&](TnxReader& r) { r.ReadStrings(unsorted); return 0; });
  EXPECT_EQ(LinesOf(unsorted), expected);
  for (int i = 0; i < unsorted.Count(); ++i) EXPECT_EQ(unsorted.Objects(i), nullptr);
  // Read again over the memory of the first reading.
  ReadAll(bytes, [&](TnxReader& r) { r.ReadStrings(unsorted); return 0; });
  EXPECT_EQ(LinesOf(unsorted), expected);
  // A shorter list read over the longer one, whose lines carry objects.
  int tag = 0;
  // Every line gets an object before a three-line list is read over the longer one: the extra
  // lines must go and the kept slots must lose their objects.
  for (int i = 0; i < unsorted.Count(); ++i) unsorted.SetObjects(i, &tag);
  // Table_0009, an empty tag-6 name, and z, then the end marker.
  const Bytes three = {1, 6, 10, 'T', 'a', 'b', 'l', 'e', '_', '0', '0', '0', '9', 6, 0, 6, 1, 'z', 0};
  ReadAll(three, [&](TnxReader& r) { r.ReadStrings(unsorted); return 0; });
  EXPECT_EQ(LinesOf(unsorted), (std::vector<std::u16string>{u"Table_0009", u"", u"z"}));
  for (int i = 0; i < unsorted.Count(); ++i) EXPECT_EQ(unsorted.Objects(i), nullptr);

  platform::TStringList sorted, want;
  // A sorted target must end in the order that a sorted list reaches by adding the same lines one
  // at a time.
  sorted.SetSorted(true);
  want.SetSorted(true);
  for (const auto& line : expected) want.Add(line);
  ReadAll(bytes, [&](TnxReader& r) { r.ReadStrings(sorted); return 0; });
  EXPECT_EQ(LinesOf(sorted), LinesOf(want));

  // Cut short inside a name: the lines read before it, none of the old.
  Bytes cut = {1, 6, 1, 'a', 6, 10, 'T', 'a', 'b'};
  TnxStaticMemoryStream s(cut.data(), static_cast<int64_t>(cut.size()));
  TnxReader r(s);
  platform::TStringList l = Lines({u"old_0001", u"old_0002", u"old_0003"});
  EXPECT_THROW(r.ReadStrings(l), platform::EReadError);
  // The list is not restored when the read fails; it holds the partial result.
  EXPECT_EQ(LinesOf(l), std::vector<std::u16string>{u"a"});
}

TEST(TaggedFormat, AnsiTextFollowsTheSystemCodePage) {
  // Every byte of Windows-1252 reads as the code page says, and the text
  // written back as ANSI strings gives the same byte.
  std::string all;
  // Bytes 1 to 255; byte 0 is left out.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // Tag 12 with a four-byte length of 255 is accepted, though 255 would fit tag 6: the reader goes
  // by the tag.
  Bytes bytes = {12, 255, 0, 0, 0};
  bytes.insert(bytes.end(), all.begin(), all.end());
  std::u16string text = ReadAll(bytes, [](TnxReader& r) { return r.ReadString(); });
  EXPECT_EQ(text, platform::CodePageToUnicode(all, 1252));
  // Index b - 1 because the text starts with byte 1. 0x80 and 0x9F are where Windows-1252 differs
  // from Latin-1, so these two checks tell the code pages apart.
  EXPECT_EQ(text[0x80 - 1], u'\u20AC');
  EXPECT_EQ(text[0x9F - 1], u'\u0178');
  EXPECT_EQ(text[0xE4 - 1], u'\u00E4');
  Bytes back = Written([&](TnxWriter& w) { w.WriteAnsiStrings(Lines({text})); });
  // Three bytes at the front (list tag, tag 6, length 255) and the end marker at the back are
  // dropped; the rest must be the 255 bytes again.
  EXPECT_EQ(Bytes(back.begin() + 3, back.end() - 1), Bytes(all.begin(), all.end()));

  // Characters the code page lacks do not pass silently as other letters.
  Bytes lossy = Written([](TnxWriter& w) { w.WriteAnsiStrings(Lines({u"\u4E2D"})); });
  // A character that the code page lacks is written as '?'.
  EXPECT_EQ(lossy, (Bytes{1, 6, 1, '?', 0}));

  // The system code page is global state. It is saved and restored so that later tests read 1252
  // again.
  const uint32_t saved = platform::SystemAnsiCodePage();
  platform::SetSystemAnsiCodePage(1251);
  // Under 1251 the byte 0xC0 reads as U+0410, and writing that letter gives 0xC0 back, so both
  // directions follow the current setting.
  EXPECT_EQ(ReadAll(Bytes{6, 2, 0xC0, 'x'}, [](TnxReader& r) { return r.ReadString(); }), u"\u0410x");
  EXPECT_EQ(Written([](TnxWriter& w) { w.WriteAnsiStrings(Lines({u"\u0410"})); }), (Bytes{1, 6, 1, 0xC0, 0}));
  platform::SetSystemAnsiCodePage(saved);
}

TEST(TaggedFormat, LongIdentsAreCutAt255BytesOnACharacterBoundary) {
  // Each ö is two UTF-8 bytes, so 255 falls on a character boundary only after an odd count of
  // leading bytes.
  std::u16string ident = u"a" + std::u16string(200, u'ö');  // 1 + 400 bytes
  Bytes b = Written([&](TnxWriter& w) { w.WriteIdent(ident); });
  // The cut takes the whole characters that fit, here 127, and never splits a two-byte ö, so the
  // reader gets valid UTF-8.
  ASSERT_EQ(b[1], 255);  // 1 + 127 * 2
  EXPECT_EQ(ReadAll(b, [](TnxReader& r) { return r.ReadIdent(); }), u"a" + std::u16string(127, u'ö'));
}

TEST(TaggedFormat, VariantsByType) {
  // A variant, the bytes it writes, and what reading gives back, which may be of another variant
  // type.
  struct Case {
    TnxVariant value;
    Bytes bytes;
    TnxVariant readBack;
  };
  // The integer tag depends on the value, not on the variant type: byte 200 goes as tag 3 and
  // reads back as a smallint, Int64 -1 as tag 2 and reads back as a shortint, and LongWord
  // 0xFFFFFFFF needs eight bytes and comes back as Int64. An unsigned 64-bit value is written as
  // decimal text and comes back as a string. A single is tag 15 but reads back as a double; a
  // double is written as an extended.
  const Case cases[] = {
      {TnxVariant(), {13}, TnxVariant()},
      {TnxVariant::Null(), {0}, TnxVariant::Null()},
      {TnxVariant::FromByte(200), {3, 200, 0}, TnxVariant::FromSmallint(200)},
      {TnxVariant::FromShortInt(-5), {2, 0xFB}, TnxVariant::FromShortInt(-5)},
      {TnxVariant::FromInteger(70000), {4, 0x70, 0x11, 1, 0}, TnxVariant::FromInteger(70000)},
      {TnxVariant::FromLongWord(0xFFFFFFFF), {19, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       TnxVariant::FromInt64(0xFFFFFFFF)},
      {TnxVariant::FromInt64(-1), {2, 0xFF}, TnxVariant::FromShortInt(-1)},
      {TnxVariant::FromUInt64(5), {6, 1, '5'}, TnxVariant::FromString(u"5")},
      {TnxVariant::FromUInt64(UINT64_MAX),
       {6, 20, '1', '8', '4', '4', '6', '7', '4', '4', '0', '7', '3', '7', '0', '9', '5', '5', '1', '6', '1', '5'},
       TnxVariant::FromString(u"18446744073709551615")},
      {TnxVariant::FromSingle(1.0f), {15, 0, 0, 0x80, 0x3F}, TnxVariant::FromDouble(1.0)},
      {TnxVariant::FromDouble(1.0), {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, TnxVariant::FromDouble(1.0)},
      {TnxVariant::FromCurrency(10000), {16, 0x10, 0x27, 0, 0, 0, 0, 0, 0}, TnxVariant::FromCurrency(10000)},
      {TnxVariant::FromDate(2.0), {17, 0, 0, 0, 0, 0, 0, 0, 0x40}, TnxVariant::FromDate(2.0)},
      {TnxVariant::FromBoolean(true), {9}, TnxVariant::FromBoolean(true)},
      {TnxVariant::FromString(u"ab"), {6, 2, 'a', 'b'}, TnxVariant::FromString(u"ab")},
      {TnxVariant::FromAnsiString("ab"), {6, 2, 'a', 'b'}, TnxVariant::FromString(u"ab")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](TnxWriter& w) { w.WriteVariant(c.value); }), c.bytes) << c.value.VarType();
    EXPECT_TRUE(ReadAll(c.bytes, [](TnxReader& r) { return r.ReadVariant(); }) == c.readBack)
        << c.value.VarType();
  }
  // A variant of a type the writer does not support raises EWriteError.
  EXPECT_THROW(Written([](TnxWriter& w) { w.WriteVariant(TnxVariant::OfUnsupportedType(0x2000 | 0x0C)); }),
               platform::EWriteError);
  // ReadVariant refuses the list, ident, set, collection and binary tags, and the bytes 22 and
  // 255, all with the stream read error message, whatever bytes follow.
  for (int tag : {int{vaList}, int{vaIdent}, int{vaSet}, int{vaCollection}, int{vaBinary}, 22, 255}) {
    try {
      ReadAll({static_cast<uint8_t>(tag), 0, 0, 0, 0}, [](TnxReader& r) { return r.ReadVariant(); });
      ADD_FAILURE() << int(tag);
    } catch (const platform::EReadError& e) {
      EXPECT_EQ(e.Message(), u"Stream-Lesefehler");
    }
  }
}

TEST(TaggedFormat, ReadersWidenButRefuseOtherKinds) {
  // ReadFloat reads a Double and an integer; ReadDouble refuses an extended.
  EXPECT_EQ(ReadAll({21, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, [](TnxReader& r) { return r.ReadFloat(); }), 1.0L);
  // An integer tag suits every numeric reader and is converted on the way: ReadCurrency scales 5
  // by 10000 to 50000.
  EXPECT_EQ(ReadAll({2, 5}, [](TnxReader& r) { return r.ReadFloat(); }), 5.0L);
  EXPECT_EQ(ReadAll({2, 5}, [](TnxReader& r) { return r.ReadSingle(); }), 5.0f);
  EXPECT_EQ(ReadAll({2, 5}, [](TnxReader& r) { return r.ReadCurrency(); }), 50000);
  EXPECT_EQ(ReadAll({2, 5}, [](TnxReader& r) { return r.ReadDate(); }), 5.0);
  EXPECT_EQ(ReadAll({2, 5}, [](TnxReader& r) { return r.ReadInt64(); }), 5);

  // Each tag meets a reader it does not suit: a string for integers and idents, an integer for
  // booleans and strings, two characters for ReadChar, 2 binary bytes where 3 are asked, and null
  // or the list end marker for ReadListBegin, and a list start for ReadListEnd. Each must raise
  // EReadError with the invalid-property-value message, not the one ReadVariant gives.
  const std::vector<std::pair<Bytes, std::function<void(TnxReader&)>>> refused = {
      {{5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, [](TnxReader& r) { r.ReadDouble(); }},
      {{6, 1, 'x'}, [](TnxReader& r) { r.ReadInteger(); }},
      {{2, 1}, [](TnxReader& r) { r.ReadBoolean(); }},
      {{2, 1}, [](TnxReader& r) { r.ReadString(); }},
      {{6, 2, 'a', 'b'}, [](TnxReader& r) { r.ReadChar(); }},
      {{10, 2, 0, 0, 0, 1, 2}, [](TnxReader& r) { uint8_t b[3]; r.ReadBinary(b, 3); }},
      {{6, 1, 'x'}, [](TnxReader& r) { r.ReadIdent(); }},
      {{0}, [](TnxReader& r) { r.ReadListBegin(); }},
      {{1}, [](TnxReader& r) { r.ReadListEnd(); }},
      {{19, 0, 0, 0, 0, 0, 0, 0, 0x40}, [](TnxReader& r) { r.ReadCurrency(); }},  // 2^62 * 10000
  };
  for (const auto& [bytes, read] : refused) {
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    try {
      read(r);
      ADD_FAILURE() << "accepted tag " << int(bytes[0]);
    } catch (const platform::EReadError& e) {
      EXPECT_EQ(e.Message(), u"Ungültiger Eigenschaftswert");
    }
  }
}

TEST(TaggedFormat, LengthsBeyondTheStreamAreRefusedBeforeAllocating) {
  // Each declared length is larger than the bytes that follow, so the read must fail on the length
  // check instead of first reserving that much memory.
  const Bytes cases[] = {
      {12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},   // LString of 2 GB
      {20, 0x00, 0x00, 0x00, 0x40},         // UTF-8 string of 1 GB
      {18, 0xFF, 0xFF, 0xFF, 0x3F, 'a', 0},  // WString of 2 G units
      {18, 0x00, 0x00, 0x00, 0x80},         // negative count
      {6, 10, 'a', 'b'},                    // short string running off the end
      {7, 5, 'a'},
  };
  for (const auto& bytes : cases) {
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    // Tag 7 is an ident and goes through ReadIdent. Every other case is tried twice, read and
    // skipped, so skipping checks lengths as reading does.
    if (bytes[0] == 7) {
      EXPECT_THROW(r.ReadIdent(), platform::EReadError);
    } else {
      EXPECT_THROW(r.ReadString(), platform::EReadError) << int(bytes[0]);
      // A fresh reader, since the failed read may have moved the first one on.
      TnxStaticMemoryStream again(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
      TnxReader skipper(again);
      EXPECT_THROW(skipper.SkipString(), platform::EReadError) << "skipped " << int(bytes[0]);
    }
  }
  Bytes big = {10, 0xFF, 0xFF, 0xFF, 0x7F};
  // A binary length of 0x7FFFFFFF beyond the stream raises EReadError. 0xFFFFFFFF, which is -1 as
  // a signed 32-bit count, raises ERangeError instead.
  EXPECT_THROW(ReadAll(big, [](TnxReader& r) { return r.ReadBytes(); }), platform::EReadError);
  Bytes negative = {10, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_THROW(ReadAll(negative, [](TnxReader& r) { return r.ReadBytes(); }), platform::ERangeError);
  // An empty stream, and a four-byte integer with only two bytes, both raise EReadError.
  EXPECT_THROW(ReadAll({}, [](TnxReader& r) { return r.ReadInteger(); }), platform::EReadError);
  EXPECT_THROW(ReadAll({4, 1, 2}, [](TnxReader& r) { return r.ReadInteger(); }), platform::EReadError);
}

TEST(TaggedFormat, ValuesAcrossTheBufferBoundaryAndLargePayloads) {
  TnxMemoryStream s;
  std::vector<uint8_t> blob(10000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  {
    TnxWriter w(s);
    // Values from 0 to 1499000 take tags 2, 3 and 4, so the 1500 integers fill more than one
    // buffer and some of them straddle its end.
    for (int i = 0; i < 1500; ++i) w.WriteInteger(i * 1000);
    w.WriteBytes(blob);
    // 5000 ä is 10000 bytes in either encoding, so it goes as tag 18, larger than the buffer.
    w.WriteString(std::u16string(5000, u'ä'));
  }
  s.SetPosition(0);
  TnxReader r(s);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(r.ReadInteger(), i * 1000);
  EXPECT_EQ(r.ReadBytes(), blob);
  EXPECT_EQ(r.ReadString(), std::u16string(5000, u'ä'));
  // Nothing is left over, so every value used exactly its own bytes.
  EXPECT_EQ(r.BytesLeft(), 0);
}

// Strings are narrowed and encoded straight into the writer's buffer and
// converted straight out of the reader's: wherever a string starts
// relative to the 4096-byte buffer, its bytes are those of the shortest
// encoding and it reads back whole.
TEST(TaggedFormat, StringsKeepTheirBytesWhereverTheBufferBreaks) {
  // Tag plus a four-byte little-endian length; the lengths used here stay below 2^24, so the top
  // byte is 0.
  auto length32 = [](uint8_t tag, size_t n) {
    return Bytes{tag, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0};
  };
  auto utf8 = [](const std::u16string& s) {
    std::string b = platform::Utf16ToUtf8(s);
    return Bytes(b.begin(), b.end());
  };
  // 700 copies give 4900 units, 9800 bytes as UTF-16 against 8400 as UTF-8, so tag 20 is chosen.
  std::u16string mixed;  // 7 units, 12 UTF-8 bytes: 1- to 4-byte sequences
  for (int i = 0; i < 700; ++i) mixed += u"abcé€\U0001F600";
  // 5 units, 10 bytes as UTF-16 against 7 as UTF-8.
  const std::u16string shortUtf8 = u"Grüße";
  struct Case {
    std::u16string text;
    Bytes encoded;
  };
  const Case cases[] = {
      {u"Alias_0001", Cat({{6, 10}, Bytes{'A', 'l', 'i', 'a', 's', '_', '0', '0', '0', '1'}})},
      {std::u16string(255, u'q'), Cat({{6, 255}, Repeat('q', 255)})},
      {std::u16string(256, u'r'), Cat({length32(12, 256), Repeat('r', 256)})},
      {std::u16string(6000, u's'), Cat({length32(12, 6000), Repeat('s', 6000)})},
      {shortUtf8, Cat({length32(20, 7), utf8(shortUtf8)})},
      {mixed, Cat({length32(20, 8400), utf8(mixed)})},
      // Not ASCII, not shorter as UTF-8: the fast path must give way.
      {u"ä", {18, 1, 0, 0, 0, 0xE4, 0x00}},
  };
  for (const auto& c : cases) {
    // The fillers put the string at the buffer's start, in its middle, and just before, at and
    // after offset 4096, so the tag, the length field or the payload is split at the boundary;
    // 4093, for example, leaves three bytes for tag and length.
    for (size_t filler : {size_t{0}, size_t{1}, size_t{3000}, size_t{4086}, size_t{4093}, size_t{4094},
                          size_t{4095}, size_t{4096}, size_t{4097}}) {
      const Bytes lead(filler, 0xAA);
      const Bytes bytes = Written([&](TnxWriter& w) {
        w.Write(lead.data(), static_cast<int64_t>(lead.size()));
        w.WriteString(c.text);
        w.WriteInteger(7);
      });
      // The integer after the string must follow it directly, so the writer neither drops nor adds
      // bytes at the break.
      ASSERT_EQ(bytes, Cat({lead, c.encoded, {2, 7}})) << c.text.size() << " after " << filler;
      TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
      TnxReader r(s);
      Bytes skipped(filler);
      // The filler is consumed as raw bytes, which have no tag.
      r.Read(skipped.data(), static_cast<int64_t>(skipped.size()));
      EXPECT_EQ(r.ReadString(), c.text) << c.text.size() << " after " << filler;
      EXPECT_EQ(r.ReadInteger(), 7);
      EXPECT_EQ(r.BytesLeft(), 0);
      // Skipped, the text leaves the reader where reading it would.
      TnxStaticMemoryStream again(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
      TnxReader skipper(again);
      skipper.Read(skipped.data(), static_cast<int64_t>(skipped.size()));
      skipper.SkipString();
      EXPECT_EQ(skipper.ReadInteger(), 7) << c.text.size() << " skipped after " << filler;
      EXPECT_EQ(skipper.BytesLeft(), 0);
    }
  }
}

TEST(TaggedFormat, ReadingIntoAStringReplacesWhatItHeld) {
  // One string takes text after text, longer and shorter, of every
  // encoding; each must read as ReadString reads it, nothing of the last left.
  const std::u16string texts[] = {std::u16string(6000, u's'), u"Alias_0001", u"", u"ä", u"Grüße",
                                  std::u16string(300, u'r'), u"x"};
  Bytes bytes = Written([&](TnxWriter& w) {
    for (const auto& text : texts) w.WriteString(text);
  });
  // ANSI text with a byte beyond ASCII, after ASCII text of the same length.
  bytes = Cat({bytes, {6, 2, 'a', 'b'}, {6, 2, 0xE4, 'x'}});
  std::vector<std::u16string> expected(std::begin(texts), std::end(texts));
  expected.insert(expected.end(), {u"ab", u"äx"});
  const auto read = ReadAll(bytes, [&](TnxReader& r) {
    std::vector<std::u16string> got;
    // The target starts longer than several of the texts, so a shorter text must shrink it.
    std::u16string into = u"stale text that is longer than several of the names";
    for (size_t i = 0; i < expected.size(); ++i) {
      r.ReadStringInto(into);
      got.push_back(into);
    }
    return got;
  });
  EXPECT_EQ(read, expected);
  // Both ReadStringInto and SkipString refuse an integer tag.
  EXPECT_THROW(ReadAll(Bytes{2, 7}, [](TnxReader& r) {
    std::u16string into;
    r.ReadStringInto(into);
    return into;
  }), platform::EReadError) << "an integer is no text";
  EXPECT_THROW(ReadAll(Bytes{2, 7}, [](TnxReader& r) {
    r.SkipString();
    return 0;
  }), platform::EReadError) << "an integer is not skipped as text";
}

TEST(TaggedFormat, FlushingTheReaderGivesBackWhatItReadAhead) {
  TnxMemoryStream s;
  {
    TnxWriter w(s);
    w.WriteInteger(1);
    w.Write("tail", 4);
  }
  s.SetPosition(0);
  TnxReader r(s);
  EXPECT_EQ(r.ReadInteger(), 1);
  // The reader fetched more than the integer into its buffer. FlushBuffer sets the stream back to
  // just after the consumed two bytes, tag 2 and value 1, so "tail" is there for the stream's next
  // user.
  r.FlushBuffer();
  EXPECT_EQ(s.Position(), 2);
}

// Random mutations of a valid stream: the reader may only raise the
// library's own errors, never crash or read out of bounds (ASan), and
// never allocate more than the stream holds.
TEST(TaggedFormat, MutatedStreamsRaiseOnlyReadErrors) {
  // A valid list with one value of most kinds, as the seed for the mutations.
  Bytes valid = Written([](TnxWriter& w) {
    w.WriteListBegin();
    w.WriteInteger(int64_t{1} << 40);
    w.WriteString(u"hello");
    w.WriteString(u"Grüße");
    w.WriteWideString_(u"wide");
    w.WriteBytes({1, 2, 3});
    w.WriteFloat(3.5L);
    w.WriteVariant(TnxVariant::FromCurrency(5));
    w.WriteIdent(u"Name");
    w.WriteListEnd();
  });
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(12345);
  int errors = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The edits set a random byte, set a byte to a value below 23 (the range the tags in these
      // tests take), truncate the stream while keeping at least one byte, or flip a top bit, which
      // turns length fields huge or negative.
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        case 1: b[rng() % b.size()] = static_cast<uint8_t>(rng() % 23); break;
        case 2: b.resize(rng() % (b.size() + 1)); if (b.empty()) b.push_back(1); break;
        case 3: b[rng() % b.size()] ^= 0x80; break;
      }
    }
    TnxStaticMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
    TnxReader r(s);
    try {
      // A generic walker: reads every value by its tag until the list ends.
      r.ReadListBegin();
      while (!r.EndOfList()) {
        switch (r.NextValue()) {
          case vaBinary: {
            auto bytes = r.ReadBytes();
            // No returned size may exceed the stream's length, so no length was trusted beyond the
            // bytes present.
            ASSERT_LE(bytes.size(), b.size());
            break;
          }
          case vaIdent: ASSERT_LE(r.ReadIdent().size(), b.size()); break;
          case vaExtended: r.ReadFloat(); break;
          case vaString: case vaLString: case vaWString: case vaUTF8String:
            ASSERT_LE(r.ReadString().size(), b.size());
            break;
          default: r.ReadVariant(); break;
        }
      }
      r.ReadListEnd();
    } catch (const platform::EReadError&) {
      ++errors;
    } catch (const platform::ERangeError&) {
      ++errors;
    }
  }
  // At least 1000 of the 20000 rounds must raise, so the mutations really reach the error paths.
  EXPECT_GT(errors, 1000);
}

TEST(RequestWriter, CarriesTheRequestAndWrapsTheReply) {
  TnxMsgID seenID = 0;
  Bytes seenPayload;
  bool seenReplyVar = false;
  // The callback gets the message id, the request stream and a reply slot that is null when no
  // reply is wanted, and its return value becomes the result code: 0 for 0x223, 10024 otherwise.
  auto process = [&](TnxMsgID id, TnxMemoryStream* request, TnxMemoryStream** reply, bool) -> uint32_t {
    seenID = id;
    seenPayload.assign(request->ByteArray(), request->ByteArray() + request->GetSize());
    seenReplyVar = reply != nullptr;
    if (reply) {
      TnxWriter w(**reply);
      w.WriteString(u"ok");
    }
    return id == 0x223 ? 0 : 10024;
  };
  TnxRequestWriter w(process);
  w.WriteInteger(7);
  uint32_t result = 99;
  // Request sends the bytes written so far and returns a reader over what the callback wrote into
  // the reply slot; the writer holds that reader until ReleaseReply.
  TnxReplyReader* reader = w.Request(0x223, result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(seenID, 0x223u);
  EXPECT_EQ(seenPayload, (Bytes{2, 7}));
  // Four bytes: tag 6, length 2, 'o', 'k'. The reader ends at position 4.
  EXPECT_EQ(reader->GetSize(), 4);
  EXPECT_EQ(reader->ReadString(), u"ok");
  EXPECT_EQ(reader->StreamForReading().Position(), 4);

  // A failing request still gives a reader; the writer keeps appending.
  TnxReplyReader* second = w.Request(0x999, result);
  EXPECT_EQ(result, 10024u);
  ASSERT_NE(second, nullptr);
  // The request stream is not cleared by sending, so the second request carries the same bytes.
  EXPECT_EQ(seenPayload, (Bytes{2, 7}));

  // RequestNoReply passes a null reply slot.
  EXPECT_EQ(w.RequestNoReply(0x223), 0u);
  EXPECT_FALSE(seenReplyVar);

  // Later writes, raw ones through StreamForWriting included, append to what was already sent.
  w.WriteInteger(8);
  w.StreamForWriting().Write("\x01", 1);
  // RequestIntoStream puts the reply into the caller's stream, which the caller then deletes.
  TnxMemoryStream* into = new TnxMemoryStream(-1);
  EXPECT_EQ(w.RequestIntoStream(0x223, into), 0u);
  EXPECT_EQ(seenPayload, (Bytes{2, 7, 2, 8, 1}));
  EXPECT_EQ(into->GetSize(), 4);
  delete into;

  // ReleaseReply hands over the reader of the latest Request, untouched by RequestIntoStream; a
  // second call returns null.
  std::unique_ptr<TnxReplyReader> released = w.ReleaseReply();
  EXPECT_EQ(released.get(), second);
  EXPECT_EQ(w.ReleaseReply(), nullptr);
}

TEST(RequestWriter, ATakenOverReplyStreamIsOwnedByTheReader) {
  // The callback deletes the stream in the slot and puts its own there, so the reader must read
  // from the new stream and take charge of it.
  auto process = [](TnxMsgID, TnxMemoryStream*, TnxMemoryStream** reply, bool) -> uint32_t {
    delete *reply;
    *reply = new TnxMemoryStream(-1);
    (*reply)->Write("\x09", 1);
    return 0;
  };
  TnxRequestWriter w(process);
  uint32_t result = 1;
  TnxReplyReader* r = w.Request(1, result);
  // The one byte 9 is the boolean true.
  EXPECT_TRUE(r->ReadBoolean());
}

// Under the leak checker: what a raising callee left in the slot is neither
// lost nor freed twice, and the next request hands it out again.
TEST(RequestWriter, AStreamLeftByARaisingCalleeIsKeptForTheNextRequest) {
  // Records the stream that the raising callback put into the slot.
  TnxMemoryStream* left = nullptr;
  bool fail = true;
  auto process = [&](TnxMsgID, TnxMemoryStream*, TnxMemoryStream** reply, bool) -> uint32_t {
    if (fail) {
      delete *reply;
      *reply = left = new TnxMemoryStream(-1);
      throw platform::EReadError(u"lost line");
    }
    // On the next request the slot holds that same stream, not a fresh one.
    EXPECT_EQ(*reply, left);
    (*reply)->Write("\x09", 1);
    return 0;
  };
  TnxRequestWriter w(process);
  uint32_t result = 1;
  EXPECT_THROW(w.Request(1, result), platform::EReadError);
  fail = false;
  EXPECT_TRUE(w.Request(1, result)->ReadBoolean());
}

// Reply streams are the thread's spares, lent again: each reply holds its
// own bytes alone (a shorter one after a longer), a reader taken from its
// writer outlives it, and two readers alive at once never share a stream.
TEST(RequestWriter, ASpareReplyStreamCarriesOnlyTheBytesOfItsOwnReply) {
  // The answers shrink: 5000 é (10000 bytes as tag 18), then "ok", then the empty string.
  std::u16string answer;
  auto process = [&](TnxMsgID, TnxMemoryStream*, TnxMemoryStream** reply, bool) -> uint32_t {
    TnxWriter w(**reply);
    w.WriteString(answer);
    return 0;
  };
  std::vector<std::unique_ptr<TnxReplyReader>> kept;
  for (const std::u16string& text : {std::u16string(5000, u'\u00e9'), std::u16string(u"ok"), std::u16string()}) {
    answer = text;
    TnxRequestWriter w(process);
    uint32_t result = 1;
    TnxReplyReader* reader = w.Request(1, result);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(reader->ReadString(), text);
    // No bytes remain, so the reply carries nothing of a longer earlier reply.
    EXPECT_EQ(reader->BytesLeft(), 0);
    // The released reader outlives its writer, which is destroyed at the end of the loop body.
    kept.push_back(w.ReleaseReply());
  }
  answer = u"later";
  TnxRequestWriter w(process);
  uint32_t result = 1;
  // A new request runs while the three readers are held, so it must not use their streams.
  EXPECT_EQ(w.Request(1, result)->ReadString(), u"later");
  // Rewound, each kept reader still gives its own answer, unchanged by the later request.
  for (auto& reader : kept) reader->StreamForReading().SetPosition(0);
  EXPECT_EQ(kept[0]->ReadString(), std::u16string(5000, u'\u00e9'));
  EXPECT_EQ(kept[1]->ReadString(), u"ok");
  EXPECT_EQ(kept[2]->ReadString(), u"");
}

// Request streams are kept by the thread and lent again: a later request
// carries its own bytes only, also after a longer one, and two writers alive
// at once never share a stream.
TEST(RequestWriter, AKeptRequestStreamCarriesOnlyTheBytesOfItsOwnRequest) {
  std::vector<Bytes> sent;
  std::vector<const TnxMemoryStream*> streams;
  // Records the bytes and the stream of each request.
  auto process = [&](TnxMsgID, TnxMemoryStream* request, TnxMemoryStream**, bool) -> uint32_t {
    sent.emplace_back(request->ByteArray(), request->ByteArray() + request->GetSize());
    streams.push_back(request);
    return 0;
  };
  {
    TnxRequestWriter longer(process);
    longer.WriteString(u"a longer request");
    longer.RequestNoReply(1);
  }
  {
    TnxRequestWriter shorter(process);
    shorter.WriteInteger(7);
    shorter.RequestNoReply(2);
    TnxRequestWriter inner(process);
    inner.WriteInteger(8);
    inner.RequestNoReply(3);
  }
  ASSERT_EQ(sent.size(), 3u);
  // The shorter request carries only its own two bytes, though its stream carried the longer
  // request before.
  EXPECT_EQ(sent[1], (Bytes{2, 7}));
  EXPECT_EQ(sent[2], (Bytes{2, 8}));
  // The first two writers are never alive at once, so the second may get the first one's stream.
  EXPECT_EQ(streams[1], streams[0]) << "the thread's stream, lent again";
  // inner is created while shorter is still alive, so it must get a stream of its own.
  EXPECT_NE(streams[2], streams[1]) << "writers alive at once";
}

}  // namespace
}  // namespace revurov
