/*
 * Checks the path-joining helpers and the checked delete and rename calls, which must make each
 * change durable by syncing the folders involved. The path cases are plain tables of inputs and
 * expected results. The file-operation tests install a fault-injecting operations object through a
 * scoped seam, so calls can be counted or made to fail. Each then checks the error code, the OS
 * error and the message naming the file. A failure in the unlink or rename itself, or in the
 * folder sync after it, must raise and not be treated as done.
 */
#include "storage/file_management.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lowlevel/errors/error_codes.h"
#include "platform/file_ops.h"
#include "platform/rtl/text.h"
#include "storage/startup.h"
#include "support/exception_message.h"
#include "support/fault_file_ops.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

using testing::Contains;
using testing::TempDir;
using testing::TFaultFileOps;
using testing::TFileOp;

// Widens each byte to one UTF-16 unit, so only ASCII paths convert faithfully.
std::u16string FileManagementU16(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

TEST(CombinePathTest, JoinsWithOneSeparator) {
  // An empty path gives the bare name, a trailing separator is not doubled, and an empty name
  // still gets a separator ("db" becomes "db/").
  const struct {
    std::u16string_view path, name, result;
  } cases[] = {
      {u"", u"a.nx1", u"a.nx1"},
      {u"/db", u"a.nx1", u"/db/a.nx1"},
      {u"/db/", u"a.nx1", u"/db/a.nx1"},
      {u"db", u"", u"db/"},
  };
  // The path is streamed as UTF-8 so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(nxCombinePath(c.path, c.name), c.result) << platform::Utf16ToUtf8(c.path);
}

TEST(AddExtensionTest, JoinsWithOneDot) {
  EXPECT_EQ(nxAddExtension(u"table", u"nx1"), u"table.nx1");
  // An empty extension still leaves the dot, and dots already in the name are kept, with the
  // extension appended after them.
  EXPECT_EQ(nxAddExtension(u"table", u""), u"table.");
  EXPECT_EQ(nxAddExtension(u"table.x", u"n$2"), u"table.x.n$2");
}

// Members are built in declaration order, so the storage guard exists before the temp directory
// and fault ops and is torn down after them.
class FileManagementTest : public ::testing::Test {
protected:
  TnxStorageStartupGuard storage_;
  TempDir dir_;
  TFaultFileOps ops_;
};

TEST_F(FileManagementTest, DeletesAFileAndSyncsItsFolder) {
  dir_.Write("a", "1");
  // Only calls inside this scope go through ops_, so the write above is not counted.
  platform::ScopedFileOps seam(ops_);
  DeleteFileChecked(FileManagementU16(dir_.Path("a")));
  EXPECT_FALSE(dir_.Exists("a"));
  // Deleting touches only the folder holding the file, so exactly one folder sync is expected.
  EXPECT_EQ(ops_.Calls(TFileOp::SyncDirectory), 1);
}

TEST_F(FileManagementTest, DeletingAMissingFileRaisesWithItsName) {
  const std::u16string name = FileManagementU16(dir_.Path("missing"));
  // The code stays 0 if nothing is thrown, so the check below also catches a missing exception.
  uint32_t code = 0;
  std::u16string message;
  try {
    DeleteFileChecked(name);
  } catch (const EnxFileManagementException& e) {
    code = e.ErrorCode();
    message = e.Message();
    EXPECT_EQ(e.OSError(), static_cast<uint32_t>(ENOENT));
  }
  EXPECT_EQ(code, nxeFileDeleteFailed);
  // The message must quote the full path exactly as it was passed in.
  EXPECT_TRUE(Contains(message, u"DeleteFile (\"" + name + u"\")")) << platform::Utf16ToUtf8(message);
}

TEST_F(FileManagementTest, RenamesAFileAndSyncsBothFolders) {
  dir_.Write("a", "1");
  // The subfolder is made before the seam is installed, so its creation is not counted.
  std::filesystem::create_directory(dir_.Path("sub"));
  platform::ScopedFileOps seam(ops_);
  RenameFileChecked(FileManagementU16(dir_.Path("a")), FileManagementU16(dir_.Path("b")));
  EXPECT_EQ(dir_.Read("b"), "1");
  // A rename within one folder syncs that folder once.
  EXPECT_EQ(ops_.Calls(TFileOp::SyncDirectory), 1);
  RenameFileChecked(FileManagementU16(dir_.Path("b")), FileManagementU16(dir_.Path("sub/c")));
  EXPECT_EQ(dir_.Read("sub/c"), "1");
  EXPECT_FALSE(dir_.Exists("a") || dir_.Exists("b"));
  // A rename across folders syncs both source and destination, so the count goes from 1 to 1 + 2 =
  // 3.
  EXPECT_EQ(ops_.Calls(TFileOp::SyncDirectory), 3);
}

TEST_F(FileManagementTest, RenameOntoAnExistingFileRaisesAndKeepsBoth) {
  dir_.Write("a", "1");
  dir_.Write("b", "2");
  const std::u16string from = FileManagementU16(dir_.Path("a"));
  const std::u16string to = FileManagementU16(dir_.Path("b"));
  uint32_t code = 0;
  std::u16string message;
  try {
    RenameFileChecked(from, to);
  } catch (const EnxFileManagementException& e) {
    code = e.ErrorCode();
    message = e.Message();
    // The rename does not overwrite an existing target; the OS error is EEXIST, and the contents
    // of both files are checked below.
    EXPECT_EQ(e.OSError(), static_cast<uint32_t>(EEXIST));
  }
  EXPECT_EQ(code, nxeFileRenameFailed);
  EXPECT_TRUE(Contains(message, u"RenameFile (from \"" + from + u"\" to \"" + to + u"\")"))
      << platform::Utf16ToUtf8(message);
  EXPECT_EQ(dir_.Read("a"), "1");
  EXPECT_EQ(dir_.Read("b"), "2");
}

// A change that could not be made durable is reported, not taken as done.
TEST_F(FileManagementTest, AFailedFolderSyncIsReported) {
  // Each case fails the first call of one operation with EIO; in the two sync cases the unlink or
  // rename itself has already gone through when the sync fails.
  const struct {
    const char* what;
    TFileOp op;
    uint32_t code;
  } cases[] = {
      {"unlink", TFileOp::Unlink, nxeFileDeleteFailed},
      {"delete sync", TFileOp::SyncDirectory, nxeFileDeleteFailed},
      {"rename", TFileOp::Rename, nxeFileRenameFailed},
      {"rename sync", TFileOp::SyncDirectory, nxeFileRenameFailed},
  };
  for (const auto& c : cases) {
    // A fresh ops object per case restarts the call counts, so a count of 1 in FailCall means the
    // first such call in this case.
    TFaultFileOps ops;
    ops.FailCall(c.op, 1, EIO);
    dir_.Write("x", "1");
    platform::ScopedFileOps seam(ops);
    uint32_t code = 0;
    try {
      // The expected code tells which call the case exercises: delete for nxeFileDeleteFailed,
      // otherwise rename from x to y.
      if (c.code == nxeFileDeleteFailed)
        DeleteFileChecked(FileManagementU16(dir_.Path("x")));
      else
        RenameFileChecked(FileManagementU16(dir_.Path("x")), FileManagementU16(dir_.Path("y")));
    } catch (const EnxFileManagementException& e) {
      code = e.ErrorCode();
      EXPECT_EQ(e.OSError(), static_cast<uint32_t>(EIO)) << c.what;
    }
    EXPECT_EQ(code, c.code) << c.what;
    // Clears whatever the case left behind, such as y after a failed rename sync; removing a file
    // that is absent is not an error.
    std::filesystem::remove(dir_.Path("x"));
    std::filesystem::remove(dir_.Path("y"));
  }
}

}  // namespace
}  // namespace revurov
