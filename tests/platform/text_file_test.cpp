/*
 * Checks conversion between bytes and UTF-16 text: byte order mark detection with an ANSI
 * fallback, strict UTF-8 when that encoding is forced, lossy ANSI encoding next to the CanEncode
 * check that tells when it would lose characters, the ANSI code page setter, and a file written
 * and read back in a temporary directory.
 */
#include "platform/rtl/text_file.h"

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "support/temp_dir.h"

namespace revurov::platform {
namespace {

// Each row pairs raw bytes with the encoding, BOM flag and text that DecodeText reports when no
// encoding is forced; building std::string with an explicit length keeps the embedded zero bytes
// of the two UTF-16 rows.
TEST(TextFile, DetectsBomOrFallsBackToAnsi) {
  const struct {
    std::string bytes;
    TTextEncoding encoding;
    bool bom;
    std::u16string text;
  } cases[] = {
      {"\xEF\xBB\xBF" "\xC3\xA4x", TTextEncoding::Utf8, true, u"\u00E4x"},
      {std::string("\xFF\xFE" "a\0\xE4\0", 6), TTextEncoding::Utf16LE, true, u"a\u00E4"},
      {std::string("\xFE\xFF" "\0a\0\xE4", 6), TTextEncoding::Utf16BE, true, u"a\u00E4"},
      {"M\xFC" "ller \x80", TTextEncoding::Ansi, false, u"M\u00FCller \u20AC"},
      // UTF-8 without BOM is taken as ANSI, as the platform does.
      {"\xC3\xA4", TTextEncoding::Ansi, false, u"\u00C3\u00A4"},
      {"", TTextEncoding::Ansi, false, u""},
  };
  for (const auto& c : cases) {
    const TDecodedText d = DecodeText(c.bytes);
    EXPECT_EQ(d.Encoding, c.encoding) << c.bytes;
    EXPECT_EQ(d.HadBom, c.bom) << c.bytes;
    EXPECT_EQ(d.Text, c.text) << c.bytes;
  }
}

// Forcing UTF-8 still skips a leading BOM and accepts plain ASCII, but unlike the unforced path,
// malformed input throws EEncodingError instead of decoding; the bad rows are the same kinds of
// malformed sequence that Utf8ToUtf16 replaces with U+FFFD in the text tests.
TEST(TextFile, ForcedUtf8RejectsMalformedInput) {
  EXPECT_EQ(DecodeText("\xEF\xBB\xBF" "ab", TTextEncoding::Utf8).Text, u"ab");
  EXPECT_EQ(DecodeText("ab", TTextEncoding::Utf8).Text, u"ab");
  for (std::string bad : {"M\xFCller", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(DecodeText(bad, TTextEncoding::Utf8), EEncodingError) << bad;
  }
}

TEST(TextFile, EncodesWithAndWithoutBom) {
  EXPECT_EQ(EncodeText(u"\u00E4", TTextEncoding::Utf8, true), "\xEF\xBB\xBF\xC3\xA4");
  EXPECT_EQ(EncodeText(u"\u00E4\u20AC", TTextEncoding::Ansi, false), "\xE4\x80");
  EXPECT_EQ(EncodeText(u"\u00E4\u20AC", TTextEncoding::Ansi, true), "\xE4\x80");  // ANSI has no BOM
  EXPECT_EQ(EncodeText(u"a", TTextEncoding::Utf16LE, true), std::string("\xFF\xFE" "a\0", 4));
  EXPECT_EQ(EncodeText(u"a", TTextEncoding::Utf16BE, false), std::string("\0a", 2));
  // What the ANSI page cannot hold becomes "?" unless the caller checks.
  EXPECT_EQ(EncodeText(u"a\u0410", TTextEncoding::Ansi, false), "a?");
  EXPECT_FALSE(CanEncode(u"a\u0410", TTextEncoding::Ansi));
  EXPECT_FALSE(CanEncode(u"A\u200BB", TTextEncoding::Ansi));  // invisible, yet not in the page
  EXPECT_TRUE(CanEncode(u"a\u00E4\u20AC", TTextEncoding::Ansi));
  EXPECT_TRUE(CanEncode(u"a\u0410", TTextEncoding::Utf8));
  EXPECT_FALSE(CanEncode(std::u16string(1, char16_t(0xD800)), TTextEncoding::Utf8));
}

// The code page is shared state of the whole process; ending on 1252 leaves the page under which
// \xC0 decodes to U+00C0, the mapping the other ANSI rows in this file assume.
TEST(TextFile, AnsiCodePageIsSettable) {
  SetSystemAnsiCodePage(1251);
  EXPECT_EQ(DecodeText("\xC0").Text, u"\u0410");
  SetSystemAnsiCodePage(1252);
  EXPECT_EQ(DecodeText("\xC0").Text, u"\u00C0");
}

TEST(TextFile, FileRoundTrip) {
  revurov::testing::TempDir dir;
  // A missing file yields an empty optional rather than an error, so a caller can tell absence
  // apart from content that fails to decode.
  EXPECT_FALSE(ReadTextFile(dir.Path("none")).has_value());
  // Written with a BOM, the file's raw bytes start with the UTF-8 mark and keep the CR LF as
  // given; reading it back detects UTF-8 from that mark.
  WriteTextFile(dir.Path("t"), u"\u00C4rger\r\n", TTextEncoding::Utf8, true);
  EXPECT_EQ(dir.Read("t"), "\xEF\xBB\xBF\xC3\x84rger\r\n");
  const auto d = ReadTextFile(dir.Path("t"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Text, u"\u00C4rger\r\n");
  EXPECT_EQ(d->Encoding, TTextEncoding::Utf8);
}

}  // namespace
}  // namespace revurov::platform
