/*
 * Tests the security file "TesmiraSec.dat" through TSecurityData and its helpers: rights strings,
 * group lists, the exact bytes written, and password round trips. They also cover refusing names
 * that could inject lines or use the reserved section, repairing legacy encodings, and saves that
 * leave the old file whole under injected faults, with file modes and symlinks kept. Each test
 * builds its own TSecurityData on a fresh TempDir, so no state carries between tests. Faults are
 * injected by a TFaultFileOps that a ScopedFileOps installs only for its scope, and AnsiCodePage
 * puts back the system code page that some tests change.
 */
#include "app/security_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>

#include "platform/code_page.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "support/exception_message.h"
#include "support/fault_file_ops.h"
#include "support/temp_dir.h"
#include "support/test_size.h"

namespace tesmira {
namespace {

using revurov::platform::EConvertError;
using revurov::platform::EEncodingError;
using revurov::platform::Exception;
using revurov::platform::Utf8ToUtf16;
using revurov::testing::TFaultFileOps;
using revurov::testing::TFileOp;
using revurov::testing::MessageOf;
using revurov::testing::TempDir;

namespace fs = std::filesystem;

// Keeps only the owner, group and other permission bits, so results compare directly with octal
// literals such as 0600 or 0640.
unsigned ModeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777; }

// Each box is set only where the flag character is '1'; every caller here passes sixteen flags,
// one per box.
TRightsBoxes Boxes(std::u16string_view flags) {
  TRightsBoxes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = flags[i] == u'1';
  return b;
}

// Both rights strings hold one '0' or '1' per box, so sixteen boxes give sixteen characters;
// kRights entries carry a table caption, a group caption and a box name for each right.
TEST(SecurityFile, RightsStringsOfTheBoxes) {
  EXPECT_EQ(GroupRightsToString(Boxes(u"1111111111111111")), u"1111111111111111");
  EXPECT_EQ(TableRightsToString(Boxes(u"1000000000000001")), u"1000000000000001");
  EXPECT_EQ(GroupRightsToString(TRightsBoxes{}), u"0000000000000000");
  EXPECT_EQ(kRights[8].TableCaption, std::u16string_view(u"Externe Prog. starten"));
  EXPECT_EQ(kRights[8].GroupCaption, std::u16string_view(u"Externe Prg. starten"));
  EXPECT_STREQ(kRights[15].GroupBox, "cbPrintReportGrp");
}

// A short value leaves the remaining boxes allowed. For example, "0" clears box 0 and boxes 1 to
// 15 come out as '1'. Any digit but '0' allows, and characters after the sixteenth are not read.
TEST(SecurityFile, ApplyRightsPadsAndChecks) {
  const struct {
    std::u16string value;
    std::u16string boxes;
  } cases[] = {
      {u"1111111111111111111", u"1111111111111111"},  // the missing-key default
      {u"0000000000", u"0000000000111111"},           // ten flags of an older file
      {u"0", u"0111111111111111"},                    // never read past the end
      {u"", u"1111111111111111"},
      {u"2000000000000000", u"1000000000000000"},     // any digit but 0 allows
      {u"00000000000000009", u"0000000000000000"},    // only sixteen are read
      {u"010101010101", u"0101010101011111"},
  };
  // A zeroed box set is used every time, so each '1' in the expected string was set by ApplyRights
  // itself, padding included.
  for (const auto& c : cases) {
    TRightsBoxes b{};
    ApplyRights(c.value, b);
    EXPECT_EQ(TableRightsToString(b), c.boxes) << revurov::platform::Utf16ToUtf8(c.value);
  }
}

// The boxes start all allowed. "00x..." clears boxes 0 and 1 and then throws at 'x', so the result
// shows that the work done before the bad character stays.
TEST(SecurityFile, NonDigitStopsAfterSettingTheBoxesBeforeIt) {
  TRightsBoxes b = Boxes(u"1111111111111111");
  try {
    ApplyRights(u"00x0000000000000", b);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'x' ist kein g\u00FCltiger Integerwert");
  }
  EXPECT_EQ(TableRightsToString(b), u"0011111111111111");
}

// Only items closed by ';' are taken, so a trailing "x" and a text without any semicolon give
// nothing. Empty items between semicolons stay, and every item is upper-cased, umlauts included.
TEST(SecurityFile, SplitGroupList) {
  const struct {
    std::u16string text;
    std::vector<std::u16string> items;
  } cases[] = {
      {u"g1;g2;x", {u"G1", u"G2"}},
      {u"G1;G2;", {u"G1", u"G2"}},
      {u"a;;b;", {u"A", u"", u"B"}},
      {u"", {}},
      {u"nosemicolon", {}},
      {u"m\u00FCller;", {u"M\u00DCLLER"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitGroupList(c.text), c.items);
  // This overload appends to the list it is given instead of replacing what the list already
  // holds.
  std::vector<std::u16string> list{u"KEEP"};
  SplitGroupList(u"a;", list);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"KEEP", u"A"}));
  // Each item is followed by ';', so joining and splitting give back the same list.
  EXPECT_EQ(JoinGroupList({u"G1", u"G2"}), u"G1;G2;");
}

// Golden bytes show the layout: a UTF-8 byte order mark, CRLF lines and a blank line after each
// section. The administrator's "abc" is scrambled to 'a', (0x61+0x62)%256 = 0xC3, 'c', and U+00C3
// appears as two UTF-8 bytes. User passwords like "geheim" stay plain.
TEST(SecurityFile, GoldenFileOfAdminUserAndGroup) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  EXPECT_FALSE(data.Exists());
  data.SaveAdmin(u"Chef", u"abc");
  data.WriteUser(u"M\u00DCLLER", TUserEntry{u"geheim", false, {u"G1", u"G2"}});
  data.WriteTableRights(u"G1", {u"ARTIKEL", u"KUNDEN"}, u"1111000011110000");
  const std::string expected =
      "\xEF\xBB\xBF"
      "[Config]\r\nAdmin=Chef\r\nPW=a\xC3\x83" "c\r\n\r\n"
      "[M\xC3\x9CLLER]\r\nPW=geheim\r\nSetup=0\r\nGruppe=G1;G2;\r\n\r\n"
      "[G1]\r\nARTIKEL=1111000011110000\r\nKUNDEN=1111000011110000\r\n\r\n";
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), expected);

  const TAdminEntry admin = data.ReadAdmin();
  EXPECT_EQ(admin.Admin, u"Chef");
  EXPECT_EQ(admin.Password, u"abc");
  // The lookup is given the lower-case name, so sections match without regard to case.
  const TUserEntry user = data.ReadUser(u"m\u00FCller");
  EXPECT_EQ(user.Password, u"geheim");
  EXPECT_FALSE(user.Setup);
  EXPECT_EQ(user.Groups, (std::vector<std::u16string>{u"G1", u"G2"}));
  TRightsBoxes b{};
  // Group and table names also match without case.
  data.LoadTableRights(u"g1", u"artikel", b);
  EXPECT_EQ(TableRightsToString(b), u"1111000011110000");
  // A table without a key reads as all sixteen rights allowed, and it overwrites the boxes set by
  // the read before it.
  data.LoadTableRights(u"G1", u"MISSING", b);
  EXPECT_EQ(TableRightsToString(b), u"1111111111111111");
}

// No file and an empty saved password both read as an empty password, which per the test name
// turns the check off.
TEST(SecurityFile, EmptyPasswordDisablesTheCheck) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  EXPECT_EQ(data.ReadAdmin().Password, u"");  // no file: no administrator
  data.SaveAdmin(u"", u"");
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), "\xEF\xBB\xBF[Config]\r\nAdmin=\r\nPW=\r\n\r\n");
  EXPECT_EQ(data.ReadAdmin().Password, u"");
}

// The scrambled second unit is (0x61+0xAC)%256 = 0x0D, a CR inside the stored value, and the round
// trip must survive it.
TEST(SecurityFile, PasswordWithLineBreakAfterScramblingReadsBack) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  // 'a' + 0xAC = 0x10D -> 0x0D: the scrambled value holds a CR.
  const std::u16string pw = std::u16string{u'a', 0xAC, u'z'};
  data.SaveAdmin(u"A", pw);
  EXPECT_EQ(data.ReadAdmin().Password, pw);
}

// A first character of U+0200 or above (the euro sign, Cyrillic, Greek)
// locked the administrator out.
TEST(SecurityFile, AdminPasswordsOfEveryScriptReadBack) {
  // One TSecurityData saves every password in turn, so each read must give the latest save.
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  for (const std::u16string& pw : {std::u16string(u"\u20ACab"), std::u16string(u"\u041F\u0430\u0440\u043E\u043B\u044C"),
                                  std::u16string(u"\u03A3\u03BF\u03C6\u03AF\u03B1"), std::u16string(u"x\u00E4\u20AC")}) {
    data.SaveAdmin(u"x", pw);
    EXPECT_EQ(data.ReadAdmin().Password, pw);
  }
}

// A user who is not in the file reads with Setup true and no groups. Erasing the last group and
// user leaves a file holding only the byte order mark.
TEST(SecurityFile, ReadingAndErasing) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  const TUserEntry none = data.ReadUser(u"NOBODY");
  EXPECT_TRUE(none.Setup);
  EXPECT_TRUE(none.Groups.empty());
  data.WriteTableRights(u"G1", {}, u"1");
  // WriteTableRights with no tables creates no file at all.
  EXPECT_FALSE(data.Exists());  // a group without tables writes nothing
  data.WriteUser(u"U", TUserEntry{u"", true, {u"G1"}});
  data.WriteTableRights(u"G1", {u"A", u"B"}, u"0000000000000000");
  // Only key "A" goes; "B" stays in the rewritten section.
  data.DeleteTableRights(u"G1", u"A");
  EXPECT_EQ(dir.Read("TesmiraSec.dat"),
            "\xEF\xBB\xBF[U]\r\nPW=\r\nSetup=1\r\nGruppe=G1;\r\n\r\n[G1]\r\nB=0000000000000000\r\n\r\n");
  data.EraseGroup(u"G1");
  data.EraseUser(u"U");
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), "\xEF\xBB\xBF");
}

// A name with a line break would write lines of its own into the file,
// an administrator's "PW=" among them.
TEST(SecurityFile, NamesWithLineBreaksAreRefusedBeforeAnythingIsWritten) {
  // Every writer below is given a CR or LF in some name and must throw SLineBreakInName. The byte
  // compare afterwards proves nothing was written first.
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  data.SaveAdmin(u"Chef", u"pw");
  const std::string before = dir.Read("TesmiraSec.dat");
  const std::vector<std::function<void()>> writers = {
      [&] { data.SaveAdmin(u"x\r\nPW=", u"other"); },
      [&] { data.SaveAdmin(u"x\n[Config]", u"other"); },
      [&] { data.WriteUser(u"U\rV", TUserEntry{}); },
      [&] { data.WriteUser(u"U\n", TUserEntry{}); },
      [&] { data.WriteTableRights(u"G\n", {u"T"}, u"1"); },
      [&] { data.WriteTableRights(u"G", {u"T", u"X\r\nPW=x"}, u"1"); },
      [&] { data.DeleteTableRights(u"G\r", u"T"); },
      [&] { data.EraseGroup(u"\n"); },
  };
  for (const auto& w : writers) {
    try {
      w();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), SLineBreakInName);
    }
  }
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), before);
  // Had "x\r\nPW=" gone through, the administrator's password would read as something other than
  // "pw".
  EXPECT_EQ(data.ReadAdmin().Password, u"pw");
}

// "Config" in any letter case is refused as a user or group name before anything is written, and
// the message contains "reserviert".
TEST(SecurityFile, ConfigNameIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  data.SaveAdmin(u"Chef", u"pw");
  const std::string before = dir.Read("TesmiraSec.dat");
  const std::vector<std::function<void()>> writers = {
      [&] { data.WriteUser(u"CONFIG", TUserEntry{}); },
      [&] { data.WriteUser(u"config", TUserEntry{}); },
      [&] { data.EraseUser(u"Config"); },
      [&] { data.WriteTableRights(u"CONFIG", {u"ADMIN"}, u"1"); },
      [&] { data.DeleteTableRights(u"CONFIG", u"PW"); },
      [&] { data.EraseGroup(u"CoNfIg"); },
  };
  for (const auto& w : writers) {
    try {
      w();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(u"reserviert"), std::u16string::npos);
    }
  }
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), before);
  // Only the exact reserved name is refused: "CONFIG2" passes the check.
  EXPECT_NO_THROW(CheckEntryName(u"CONFIG2"));
  EXPECT_TRUE(IsReservedName(u"CONFIG"));
}

// Without a BOM, this file's bytes are not valid UTF-8.
TEST(SecurityFile, LegacyAnsiFileIsRepairedToUtf8) {
  TempDir dir;
  dir.Write("TesmiraSec.dat", "[Config]\r\nAdmin=J\xFCrgen\r\nPW=\r\n\r\n[M\xDCLLER]\r\nGruppe=GR\xDC\x42" "E;\r\n");
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  const std::string original = dir.Read("TesmiraSec.dat");
  // Writers other than the administrator's do not repair; reading the
  // administrator repairs in memory only.
  EXPECT_THROW(data.ReadUser(u"M\u00DCLLER"), EEncodingError);
  EXPECT_EQ(data.ReadAdmin().Admin, u"J\u00FCrgen");
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), original);
  // The first repair rewrites the file as UTF-8 and keeps the old bytes as ".bak". A second call
  // finds nothing to repair and returns false.
  EXPECT_TRUE(data.RepairEncoding());
  EXPECT_FALSE(data.RepairEncoding());
  EXPECT_EQ(dir.Read("TesmiraSec.dat.bak"), original);
  EXPECT_EQ(dir.Read("TesmiraSec.dat"),
            "\xEF\xBB\xBF[Config]\r\nAdmin=J\xC3\xBCrgen\r\nPW=\r\n\r\n[M\xC3\x9CLLER]\r\nGruppe=GR\xC3\x9C" "BE;\r\n");
  EXPECT_EQ(data.ReadUser(u"M\u00DCLLER").Groups, (std::vector<std::u16string>{u"GR\u00DCBE"}));
}

// A failed write, data sync or rename on the first call each makes WriteUser throw EFCreateError.
TEST(SecurityFile, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  data.SaveAdmin(u"Chef", u"pw");
  const std::string before = dir.Read("TesmiraSec.dat");
  for (auto op : {TFileOp::Write, TFileOp::DataSync, TFileOp::Rename}) {
    TFaultFileOps ops;
    ops.FailCall(op, 1);
    revurov::platform::ScopedFileOps guard(ops);
    EXPECT_THROW(data.WriteUser(u"NEU", TUserEntry{}), revurov::platform::EFCreateError);
  }
  EXPECT_EQ(dir.Read("TesmiraSec.dat"), before);
  // Exactly one file remains, so a failed save leaves no temporary file behind.
  EXPECT_EQ(dir.Count(), 1u);
}

// A repair keeps every well-formed UTF-8 sequence and takes only the stray
// bytes as ANSI; reading the administrator repairs in memory, only
// RepairEncoding writes, with the original kept as ".bak".
TEST(SecurityFile, EncodingRepairIsLossless) {
  // A fixed seed makes the 4096 random bytes the same on every run.
  std::string garbage(4096, '\0');
  std::mt19937 rng(59);
  for (char& c : garbage) c = static_cast<char>(rng());
  const struct {
    const char* what;
    std::string original;
    std::string repaired;
    std::u16string admin;
  } cases[] = {
      {"UTF-8 with one stray byte", "[Config]\r\nAdmin=P\xC3\xB6\r\n[U]\r\nPW=x\xE9y\r\n",
       "\xEF\xBB\xBF[Config]\r\nAdmin=P\xC3\xB6\r\n[U]\r\nPW=x\xC3\xA9y\r\n", u"P\u00F6"},
      {"legacy ANSI", "[Config]\r\nAdmin=J\xFCrgen \x80\r\n", "\xEF\xBB\xBF[Config]\r\nAdmin=J\xC3\xBCrgen \xE2\x82\xAC\r\n",
       u"J\u00FCrgen \u20AC"},
      {"BOM and a stray byte", "\xEF\xBB\xBF[Config]\r\nAdmin=P\xC3\xB6\xFF\r\n",
       "\xEF\xBB\xBF[Config]\r\nAdmin=P\xC3\xB6\xC3\xBF\r\n", u"P\u00F6\u00FF"},
      {"cut-off sequence at the end", "[Config]\r\nAdmin=A\xC3", "\xEF\xBB\xBF[Config]\r\nAdmin=A\xC3\x83\r\n",
       u"A\u00C3"},
      {"overlong and surrogate forms", "[Config]\r\nAdmin=\xC0\xAF\xED\xA0\x80\r\n",
       "\xEF\xBB\xBF[Config]\r\nAdmin=\xC3\x80\xC2\xAF\xC3\xAD\xC2\xA0\xE2\x82\xAC\r\n", u"\u00C0\u00AF\u00ED\u00A0\u20AC"},
      {"UTF-16 with BOM", std::string("\xFF\xFE[\0C\0o\0n\0f\0i\0g\0]\0\r\0\n\0A\0d\0m\0i\0n\0=\0\xFC\0", 36),
       "\xEF\xBB\xBF[Config]\r\nAdmin=\xC3\xBC\r\n", u"\u00FC"},
  };
  // Each case runs in its own folder with mode 0640. Reading alone must not write, and the repair
  // must keep that mode on both the file and its ".bak".
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("TesmiraSec.dat", c.original);
    fs::permissions(dir.Path("TesmiraSec.dat"), fs::perms(0640));
    TSecurityData data(Utf8ToUtf16(dir.Dir()));
    EXPECT_EQ(data.ReadAdmin().Admin, c.admin) << c.what;
    EXPECT_EQ(dir.Read("TesmiraSec.dat"), c.original) << c.what;
    EXPECT_EQ(dir.Count(), 1u) << c.what;
    EXPECT_TRUE(data.RepairEncoding()) << c.what;
    EXPECT_EQ(dir.Read("TesmiraSec.dat"), c.repaired) << c.what;
    EXPECT_EQ(dir.Read("TesmiraSec.dat.bak"), c.original) << c.what;
    EXPECT_EQ(ModeOf(dir.Path("TesmiraSec.dat")), 0640u) << c.what;
    EXPECT_EQ(ModeOf(dir.Path("TesmiraSec.dat.bak")), 0640u) << c.what;
    EXPECT_EQ(data.ReadAdmin().Admin, c.admin) << c.what;
    // After a repair the file is valid UTF-8, so a second repair returns false.
    EXPECT_FALSE(data.RepairEncoding()) << c.what;
  }
  // Garbage: every byte kept in the repaired text, the original beside it.
  TempDir dir;
  dir.Write("TesmiraSec.dat", garbage);
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  EXPECT_TRUE(data.RepairEncoding());
  EXPECT_EQ(dir.Read("TesmiraSec.dat.bak"), garbage);
  EXPECT_TRUE(revurov::platform::IsValidUtf8(dir.Read("TesmiraSec.dat")));
}

// Whatever keeps the file from being read raises a message naming it, and
// nothing is written.
TEST(SecurityFile, UnreadableFileRaisesAMessageNamingIt) {
  // Two causes are tried: an open that fails with EACCES, and a FIFO in place of the file. Both
  // must raise a message that names the full path, and neither may leave another file behind.
  TempDir dir;
  const std::u16string name = Utf8ToUtf16(dir.Path("TesmiraSec.dat"));
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  dir.Write("TesmiraSec.dat", "[Config]\r\nAdmin=A\r\n");
  {
    TFaultFileOps ops;
    ops.FailCall(TFileOp::Open, 1, EACCES);
    revurov::platform::ScopedFileOps guard(ops);
    EXPECT_EQ(MessageOf<Exception>([&] { data.ReadAdmin(); }),
              u"Datei \"" + name + u"\" kann nicht ge\u00F6ffnet werden. Zugriff verweigert");
  }
  fs::remove(dir.Path("TesmiraSec.dat"));
  // The FIFO has no writer, so the reader must reject the file as not regular instead of waiting
  // for one.
  ASSERT_EQ(::mkfifo(dir.Path("TesmiraSec.dat").c_str(), 0600), 0);
  // Would block for good if the open waited for a writer.
  EXPECT_EQ(MessageOf<Exception>([&] { data.ReadAdmin(); }),
            u"Datei \"" + name + u"\" kann nicht ge\u00F6ffnet werden. Die Datei ist keine regul\u00E4re Datei.");
  EXPECT_EQ(dir.Count(), 1u);
}

// The file holds [Config]/[config] and [MAX]/[max] twice. Reading merges the copies: the first
// copy's value wins for a key found in both, and a key found only in a later copy still reads.
TEST(SecurityFile, DuplicateSectionsReadAsOneAndEraseWhole) {
  TempDir dir;
  dir.Write("TesmiraSec.dat",
            "\xEF\xBB\xBF[Config]\r\nPW=\r\n[MAX]\r\nPW=eins\r\nPW=zwei\r\n[config]\r\nAdmin=Chef\r\nPW=x\r\n"
            "[G1]\r\nA=1111111111111111\r\n[max]\r\nGruppe=G1;\r\nSetup=0\r\n");
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  const TAdminEntry admin = data.ReadAdmin();
  EXPECT_EQ(admin.Admin, u"Chef");  // only the second copy holds it
  EXPECT_EQ(admin.Password, u"");   // the first copy's value wins
  const TUserEntry user = data.ReadUser(u"MAX");
  EXPECT_EQ(user.Password, u"eins");
  EXPECT_FALSE(user.Setup);
  EXPECT_EQ(user.Groups, (std::vector<std::u16string>{u"G1"}));
  // Erasing the user removes both of its copies. The rewrite also merges the two Config copies
  // into one section, keeping keys in order of first appearance.
  data.EraseUser(u"MAX");
  EXPECT_EQ(dir.Read("TesmiraSec.dat"),
            "\xEF\xBB\xBF[Config]\r\nPW=\r\nAdmin=Chef\r\n\r\n[G1]\r\nA=1111111111111111\r\n\r\n");
  EXPECT_EQ(data.ReadUser(u"MAX").Password, u"");
}

// Blanks at both ends, a tab and a 40000-character password must all read back exactly.
TEST(SecurityFile, UserPasswordsReadBackExactly) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  const std::u16string long_one(40000, u'x');
  for (const std::u16string& pw : {std::u16string(u"  blank at both ends  "), std::u16string(u"plain"),
                                   std::u16string(u"tab\tinside"), long_one}) {
    data.WriteUser(u"U", TUserEntry{pw, true, {u"G"}});
    EXPECT_EQ(data.ReadUser(u"U").Password, pw);
  }
  // Unlike "geheim", " a " is written as four hex digits per code unit: 0020, 0061, 0020.
  data.WriteUser(u"U", TUserEntry{u" a ", true, {u"G"}});
  // Hex in both keys, as the administrator's value: an older reader that
  // takes "PW" alone asks for a password nobody knows.
  EXPECT_EQ(dir.Read("TesmiraSec.dat"),
            "\xEF\xBB\xBF[U]\r\nPW=002000610020\r\nSetup=1\r\nGruppe=G;\r\nPWHex=002000610020\r\n\r\n");
}

// A new file gets mode 0600, and a later save keeps the 0644 set in between. The count shows only
// one file remains.
TEST(SecurityFile, NewFileIsPrivateExistingKeepsItsModeLinkIsKept) {
  TempDir dir;
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  data.WriteUser(u"U", TUserEntry{u"pw", true, {u"G"}});
  EXPECT_EQ(ModeOf(dir.Path("TesmiraSec.dat")), 0600u);
  fs::permissions(dir.Path("TesmiraSec.dat"), fs::perms(0644));
  data.SaveAdmin(u"A", u"b");
  EXPECT_EQ(ModeOf(dir.Path("TesmiraSec.dat")), 0644u);
  EXPECT_EQ(dir.Count(), 1u);

  // A linked file is replaced in its own folder; the link stays.
  TempDir other;
  // The link points to real/TesmiraSec.dat. The save must rewrite that target and leave the link
  // itself in place.
  TSecurityData linked(Utf8ToUtf16(other.Dir()));
  fs::create_directories(other.Path("real"));
  other.Write("real/TesmiraSec.dat", "\xEF\xBB\xBF[Config]\r\nAdmin=A\r\n");
  fs::create_symlink("real/TesmiraSec.dat", other.Path("TesmiraSec.dat"));
  linked.WriteUser(u"U", TUserEntry{u"pw", true, {u"G"}});
  EXPECT_TRUE(fs::is_symlink(other.Path("TesmiraSec.dat")));
  // The existing section, which lacked a closing blank line, gets one, and the new user section
  // follows it.
  EXPECT_EQ(other.Read("real/TesmiraSec.dat"),
            "\xEF\xBB\xBF[Config]\r\nAdmin=A\r\n\r\n[U]\r\nPW=pw\r\nSetup=1\r\nGruppe=G;\r\n\r\n");
}

// A full disk or a crash at any step of a save leaves the old or the new
// file whole, in German words, and no copy of the passwords behind.
// Restores the system's ANSI code page at the end of a test.
class AnsiCodePage {
public:
  // The code page in force at construction is saved and put back by the destructor, so later tests
  // see it unchanged even when an expectation here fails.
  AnsiCodePage() : saved_(revurov::platform::SystemAnsiCodePage()) {}
  ~AnsiCodePage() { revurov::platform::SetSystemAnsiCodePage(saved_); }
  void Set(uint32_t code_page) { revurov::platform::SetSystemAnsiCodePage(code_page); }

private:
  uint32_t saved_;
};

// A key line without "=" was taken for the key by the merge of duplicates,
// so the "PW=" written behind it was dropped on the next read.
TEST(SecurityFile, ASavedPasswordReadsBackBehindABareKeyLine) {
  // Each file holds a key line without "=", under the given ANSI code page. Three passwords,
  // including one with U+20AC, must each read back after SaveAdmin.
  AnsiCodePage code_page;
  const struct {
    const char* what;
    uint32_t code_page;
    std::string original;
  } cases[] = {
      {"a stray byte in code page 932 and a bare PW", 932,
       "\xEF\xBB\xBF[Config]\r\nAdo\xB1in=\r\nPW\n\r\n"},
      {"valid UTF-8 with a bare PW", 1252, "[Config]\r\nPW\r\n"},
      {"a bare PWHex before the hex form", 1252, "[Config]\r\nPWHex\r\n"},
      {"a bare PWWide before the wide form", 1252, "[Config]\r\nPWWide\r\n"},
      {"a bare PW in a later copy of the section", 1252, "[Config]\r\nAdmin=A\r\n[CONFIG]\r\nPW\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::u16string& pw : {std::u16string(u"x"), std::u16string(u" blank "), std::u16string(u"a\u20ACb")}) {
      SCOPED_TRACE(c.what);
      code_page.Set(c.code_page);
      TempDir dir;
      dir.Write("TesmiraSec.dat", c.original);
      TSecurityData data(Utf8ToUtf16(dir.Dir()));
      data.SaveAdmin(u"", pw);
      EXPECT_TRUE(data.ReadAdmin().Password == pw);
    }
  }
}

// Files made of the pieces that tell lines, sections and keys apart, in
// every encoding the reader takes: whatever the file held, a saved
// administrator reads back, or the save fails and leaves the file alone.
TEST(SecurityFile, SaveThenReadGivesTheSavedPasswordForAnyFile) {
  // Lines are made of one to three pieces; the breaks between them vary.
  static const char* const kPieces[] = {
      "[Config]", "[config]", "[CONFIG]", "[ Config ]", "[Config", "Config]", "[", "]", "[Other]", "[]",
      "PW", "pw", "PW=", "PW=abc", "PW = x ", "PWHex", "PWHex=", "PWHex=0041", "PWWide", "PWWide=0041",
      "Admin", "Admin=", "admin=Chef", "=", "==", ";", ";PW=1", "x", " ", "\t", "" /* a zero byte */, "\x1A",
      "\x7F", "\xC3\xA4", "\xE2\x82\xAC", "\xEF\xBB\xBF", "\xE2\x80\xA8", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80",
      "\xEF\xBC\xB0\xEF\xBC\xB7=", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "Ado\xB1in=", "\x81", "\x82\xA0", "\xB1",
      "\xFF", "\xC3", "\xE2\x82", "\x80",
  };
  // CRLF appears twice, so it is picked two times in five.
  static const char* const kBreaks[] = {"\r\n", "\r\n", "\n", "\r", "\n\r"};
  static const char16_t kChars[] = {u'a', u'Z', u'0', u' ', u'\t', u'\r', u'\n', u'=', u'[', u']', u';',
                                    u'\0', 0x1A, 0x7F, 0x85, 0xA0, 0xAC, 0xFF, 0x100, 0x20AC, 0x2028,
                                    0x3000, 0xFEFF, 0xD800, 0xDC00, 0xFFFD, 0xFFFF};
  static const uint32_t kCodePages[] = {1252, 932, 1251};
  // Between 3000 and 100000 files are made, as TestSize chooses; the loop stops early after five
  // failures.
  const int files = revurov::testing::TestSize(3000, 100000);
  AnsiCodePage code_page;
  std::mt19937 rng(138);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t max_length) {
    std::u16string s;
    for (size_t n = pick(max_length + 1); n > 0; --n) s.push_back(kChars[pick(std::size(kChars))]);
    return s;
  };
  // Empty files cost nothing to make: the test's folder is in memory when
  // it can be.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  TempDir dir(base);
  TSecurityData data(Utf8ToUtf16(dir.Dir()));
  int failures = 0;
  for (int i = 0; i < files && failures < 5; ++i) {
    code_page.Set(kCodePages[pick(std::size(kCodePages))]);
    std::string bytes;
    // The prefix is chosen as follows: one in eight files gets a UTF-8 BOM, one a little-endian
    // UTF-16 BOM, one a big-endian UTF-16 BOM, and the other five none.
    switch (pick(8)) {
      case 0: bytes = "\xEF\xBB\xBF"; break;
      case 1: bytes = "\xFF\xFE"; break;
      case 2: bytes = "\xFE\xFF"; break;
      default: break;
    }
    const bool utf16 = bytes.size() == 2;
    std::string body;
    // Most files hold the section, so that its keys meet the pieces.
    if (pick(4) != 0) body += kPieces[pick(4)] + std::string(kBreaks[pick(std::size(kBreaks))]);
    for (size_t lines = pick(10); lines > 0; --lines) {
      for (size_t n = 1 + pick(3); n > 0; --n) {
        const char* piece = kPieces[pick(std::size(kPieces))];
        // The empty piece stands for a zero byte, which a C string cannot hold.
        body += piece[0] ? std::string(piece) : std::string(1, '\0');
      }
      // The last line gets a break only half the time, so many files end without one.
      if (lines > 1 || pick(2) == 0) body += kBreaks[pick(std::size(kBreaks))];
    }
    if (utf16) {
      // The pieces as UTF-16 code units, a lone surrogate now and then.
      std::u16string units = revurov::platform::Utf8ToUtf16(body);
      // One UTF-16 file in four gets a lone surrogate, 0xD800 to 0xDFFF, at a random position.
      if (pick(4) == 0) units.insert(pick(units.size() + 1), 1, static_cast<char16_t>(0xD800 + pick(0x800)));
      for (char16_t u : units) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        // The BOM written first decides the byte order: FF FE writes the low byte first, FE FF the
        // high byte.
        bytes += bytes[0] == '\xFF' ? std::string{lo, hi} : std::string{hi, lo};
      }
    } else {
      bytes += body;
    }
    dir.Write("TesmiraSec.dat", bytes);
    // A ".bak" left from the previous file is removed, so each round starts with the file alone.
    fs::remove(dir.Path("TesmiraSec.dat.bak"));
    try {
      // Only files that the reader accepts go on to the save.
      data.ReadAdmin();
    } catch (const Exception&) {
      continue;  // a file the reader refuses is no case here
    }
    const std::u16string admin = text(4);
    const std::u16string pw = text(8);
    bool saved = true;
    try {
      data.SaveAdmin(admin, pw);
    } catch (const Exception&) {
      saved = false;
    }
    bool held = false;
    if (saved) {
      try {
        held = data.ReadAdmin().Password == pw;
      } catch (const Exception&) {
      }
    } else {
      // A save that failed must leave the file byte for byte as written.
      held = dir.Read("TesmiraSec.dat") == bytes;
    }
    if (!held) {
      ++failures;
      // Each unit is printed as the given number of hex digits followed by a space: two digits for
      // file bytes, four for password units.
      auto hex = [](auto units, int digits) {
        std::string out;
        for (auto u : units) {
          for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += "0123456789abcdef"[(u >> shift) & 0xF];
          out += ' ';
        }
        return out;
      };
      ADD_FAILURE() << "file " << i << " (code page " << revurov::platform::SystemAnsiCodePage() << "): " << hex(std::u8string_view(reinterpret_cast<const char8_t*>(bytes.data()), bytes.size()), 2)
                    << "\npassword: " << hex(std::u16string_view(pw), 4) << (saved ? "" : "\nthe failed save changed the file");
    }
  }
}

// The repair of a file that is not UTF-8 was written ahead of the save, so
// a save that failed afterwards had changed the file all the same.
TEST(SecurityFile, AnAdminSaveThatFailsLeavesARepairableFileAsItWas) {
  // The file is not UTF-8, so the save must repair it. The Write fault is put on the first, second
  // and third write call in turn.
  const std::string original = "[Config]\r\nAdmin=J\xFCrgen\r\nPW=\r\n";
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    TempDir dir;
    dir.Write("TesmiraSec.dat", original);
    TSecurityData data(Utf8ToUtf16(dir.Dir()));
    TFaultFileOps ops;
    ops.FailCall(TFileOp::Write, k, ENOSPC);
    bool saved = true;
    {
      revurov::platform::ScopedFileOps guard(ops);
      try {
        data.SaveAdmin(u"Chef", u"neu");
      } catch (const revurov::platform::EFCreateError&) {
        saved = false;
      }
    }
    // When the save makes fewer than k writes, the fault never fires. The save then succeeds, and
    // the original is kept as ".bak".
    if (saved) {
      EXPECT_EQ(data.ReadAdmin().Password, u"neu");
      EXPECT_EQ(dir.Read("TesmiraSec.dat.bak"), original);
    } else {
      // A failed save leaves the original bytes, and they still decode as before.
      EXPECT_EQ(dir.Read("TesmiraSec.dat"), original);
      EXPECT_EQ(data.ReadAdmin().Admin, u"J\u00FCrgen");
    }
  }
}

// Each case fails one step of the save with the error given.
TEST(SecurityFile, FullDiskAndCrashAtEveryStepOfASave) {
  const struct {
    TFileOp op;
    int k;  // the save's call: the read before it closes its file first
    int error;
  } cases[] = {{TFileOp::OpenTemporary, 1, ENOSPC}, {TFileOp::Write, 1, ENOSPC}, {TFileOp::DataSync, 1, EIO},
               {TFileOp::LinkTemporary, 1, ENOSPC}, {TFileOp::Close, 2, EIO},   {TFileOp::Rename, 1, EIO}};
  for (const auto& c : cases) {
    TempDir dir;
    TSecurityData data(Utf8ToUtf16(dir.Dir()));
    data.SaveAdmin(u"Chef", u"pw");
    const std::string before = dir.Read("TesmiraSec.dat");
    TFaultFileOps ops;
    ops.FailCall(c.op, c.k, c.error);
    {
      revurov::platform::ScopedFileOps guard(ops);
      // The message is "kann nicht erstellt werden" for the file's full path, followed by the
      // system text for that error.
      EXPECT_EQ(MessageOf<revurov::platform::EFCreateError>([&] { data.WriteUser(u"NEU", TUserEntry{u"x", true, {}}); }),
                u"Datei \"" + Utf8ToUtf16(dir.Path("TesmiraSec.dat")) + u"\" kann nicht erstellt werden. " +
                    revurov::platform::SysErrorMessage(static_cast<uint32_t>(c.error)));
    }
    // PowerLoss drops whatever was not made durable. The old file must still be whole, and no
    // temporary file may remain.
    ops.PowerLoss();
    EXPECT_EQ(dir.Read("TesmiraSec.dat"), before) << static_cast<int>(c.op);
    EXPECT_EQ(dir.Count(), 1u) << static_cast<int>(c.op);
  }
  // The system text checked for ENOSPC is the German one.
  EXPECT_EQ(revurov::platform::SysErrorMessage(ENOSPC),
            u"Auf dem Datentr\u00E4ger ist nicht gen\u00FCgend Speicherplatz vorhanden.");
}

}  // namespace
}  // namespace tesmira
