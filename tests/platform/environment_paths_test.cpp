/*
 * Tests environment lookup and path helpers against the real process environment and file system.
 * GetEnvironmentVariable treats APPDATA specially: it falls back from APPDATA to XDG_CONFIG_HOME
 * and then to HOME plus "/.config", and an empty value counts as unset. EnvGuard snapshots the
 * named variables when it is constructed and restores them when it is destroyed, so each test
 * builds it before changing any of those variables.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/rtl/text.h"

namespace revurov::platform {
namespace {

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
public:
  // Stores nullopt for an unset variable so the destructor can tell "unset" apart from "set to
  // empty".
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = ::getenv(n);
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  // Each saved value is written back with overwrite flag 1, and a variable that was unset before
  // the test is unset again rather than left empty.
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Environment, AppDataFallsBackToTheXdgFolders) {
  EnvGuard guard({"APPDATA", "XDG_CONFIG_HOME", "HOME"});
  ::setenv("APPDATA", "/a", 1);
  ::setenv("XDG_CONFIG_HOME", "/x", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(GetEnvironmentVariable(u"APPDATA"), u"/a");
  ::setenv("APPDATA", "", 1);
  // An empty APPDATA is skipped just as an unset one is, so the lookup moves on to
  // XDG_CONFIG_HOME.
  EXPECT_EQ(GetEnvironmentVariable(u"APPDATA"), u"/x");
  ::unsetenv("APPDATA");
  EXPECT_EQ(GetEnvironmentVariable(u"APPDATA"), u"/x");
  ::unsetenv("XDG_CONFIG_HOME");
  // With only HOME left, "/h" becomes "/h/.config".
  EXPECT_EQ(GetEnvironmentVariable(u"APPDATA"), u"/h/.config");
  ::unsetenv("HOME");
  // With none of the three variables set, the result has no value at all rather than an empty
  // string.
  EXPECT_FALSE(GetEnvironmentVariable(u"APPDATA").has_value());
}

TEST(Environment, OtherVariablesAsTheyAre) {
  EnvGuard guard({"REVUROV_TEST_VAR"});
  ::unsetenv("REVUROV_TEST_VAR");
  EXPECT_FALSE(GetEnvironmentVariable(u"REVUROV_TEST_VAR").has_value());
  ::setenv("REVUROV_TEST_VAR", "\xC3\xA4", 1);
  // The value's bytes are read as UTF-8, so the two bytes become the single UTF-16 unit U+00E4.
  EXPECT_EQ(GetEnvironmentVariable(u"REVUROV_TEST_VAR"), u"\u00E4");
  // An empty name and a name containing '=' both give no value.
  EXPECT_FALSE(GetEnvironmentVariable(u"").has_value());
  EXPECT_FALSE(GetEnvironmentVariable(u"A=B").has_value());
}

TEST(Paths, Helpers) {
  // An empty path stays empty instead of turning into the root "/".
  EXPECT_EQ(IncludeTrailingPathDelimiter(u""), u"");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/db"), u"/db/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/db/"), u"/db/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"/db/"), u"/db");
  // The root keeps its only delimiter.
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"/"), u"/");
  EXPECT_EQ(ExtractFilePath(u"/a/b.txt"), u"/a/");
  EXPECT_EQ(ExtractFileName(u"/a/b.txt"), u"b.txt");
  EXPECT_EQ(ExtractFileName(u"b.txt"), u"b.txt");
  // ExtractFilePath keeps the trailing delimiter, so a bare file name has an empty folder part.
  EXPECT_EQ(ExtractFilePath(u"b.txt"), u"");
  EXPECT_EQ(ToOsPath(u"/\u00E4"), "/\xC3\xA4");
}

TEST(Paths, TempDirectoryFromTmpdirElseTmp) {
  EnvGuard guard({"TMPDIR"});
  ::setenv("TMPDIR", "/var/scratch", 1);
  EXPECT_EQ(TempDirectory(), u"/var/scratch/");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR falls back to "/tmp/", and the result always ends in a delimiter.
  EXPECT_EQ(TempDirectory(), u"/tmp/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDirectory(), u"/tmp/");
}

TEST(Paths, ForceDirectoriesMakesEveryMissingParent) {
  // The process id in the folder name keeps test processes that run at the same time from sharing
  // a folder.
  const std::string root = ::testing::TempDir() + "revurov_force_" + std::to_string(::getpid());
  const std::u16string deep = Utf8ToUtf16(root + "/a/b/c/");
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));  // already there
  // An empty path fails instead of creating anything.
  EXPECT_FALSE(ForceDirectories(u""));
  // A file where a parent should be.
  const std::string file = root + "/file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A regular file that stands where a parent folder is needed makes the call fail.
  EXPECT_FALSE(ForceDirectories(Utf8ToUtf16(file + "/sub")));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace revurov::platform
