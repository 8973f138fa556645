/*
 * Tests the block file class: queuing committed blocks and flushing them, share-mode locking
 * within and across processes, error texts, naming and identity, block iteration, the class
 * registry behind Alloc, and creating a header inside a transaction. The flush cover includes
 * growth, write order, gathered writes, sync, encryption, the replication log and session
 * statistics. Recording or fault-injecting file operations are handed to the file to observe or
 * fail its calls. TTestBlock stands in for a buffer-manager block and counts pins and rollbacks.
 * The flush tests queue blocks with WriteBlock and call PrepareFlushFile before FlushFile;
 * AddHeaderTest uses a storage fixture with a real buffer manager.
 */
#include "storage/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/session_stats.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/os_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/cache/buffer_manager.h"
#include "storage/encryption_engine.h"
#include "storage/file_header.h"
#include "storage/header_access.h"
#include "storage/journal/replication_log.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/exception_message.h"
#include "support/fault_file_ops.h"
#include "support/recording_file_ops.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

using testing::Contains;
using testing::ErrorCodeOf;
using testing::TempDir;
using testing::TFaultFileOps;
using testing::TFileOp;
using testing::TRecordingFileOps;
using TEvent = TRecordingFileOps::TEvent;
using TKind = TRecordingFileOps::TKind;

// Offsets in recorded events are divided by this size to get block numbers.
constexpr uint32_t kFilesBlock = 4096;

// Unlike the one-byte widening in the other test file, this converts UTF-8 properly.
std::u16string FilesU16(const std::string& s) { return platform::Utf8ToUtf16(s); }

// The file's own text of what a call raises, without the code suffix.
template <class F>
std::u16string TextOf(F&& f) {
  // Other exception types pass through to the test, and the sentinel text makes a missing
  // exception fail any comparison.
  try {
    f();
  } catch (const EnxBaseFileException& e) {
    return e.ErrorString();
  }
  return u"(no exception)";
}

// A committed block as the buffer manager would queue it: its image and
// what the file did to it.
class TTestBlock final : public TnxQueuedBlock {
public:
  // With a zero fill, byte 0 is set to number + 1 so blocks can be told apart on disk; block 12
  // puts 13 at offset 12 * 4096. With a nonzero fill, every byte equals the fill.
  explicit TTestBlock(TnxBlockNumber aNumber, uint8_t aFill = 0) : number_(aNumber), image_(kFilesBlock, aFill) {
    if (aFill == 0) image_[0] = static_cast<uint8_t>(aNumber + 1);
  }
  TnxBlockNumber BlockNumber() const noexcept override { return number_; }
  // The replication log test relies on this value, expecting "block 3 1003" for block 3.
  TnxLSN LastLSN() const noexcept override { return 1000 + number_; }
  uint8_t* PinImage() override {
    // PinImage raises the count and Unpin lowers it, so a count of 0 after a flush shows that
    // every pin was released.
    ++pins;
    return image_.data();
  }
  void Unpin() noexcept override { --pins; }
  std::vector<uint8_t>& EncryptionCookie() noexcept override { return cookie_; }
  // Records the flag the file sets while the block is queued and clears once it is written.
  void SetUnwritten(bool aUnwritten) noexcept override { unwritten = aUnwritten; }
  // Counts how often the file asked this block to roll back; each block is expected to be rolled
  // back exactly once.
  void RollbackUnwritten() override { ++rolledBack; }

  const std::vector<uint8_t>& Image() const { return image_; }
  bool unwritten = false;
  int pins = 0;
  int rolledBack = 0;

private:
  TnxBlockNumber number_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> cookie_;
};

class FilesTest : public ::testing::Test {
protected:
  // A file of aBlocks blocks, each filled with its number + 1.
  std::u16string MakeFile(const std::string& aName, uint32_t aBlocks) {
    std::string bytes;
    // Block n is filled with byte n + 1, so any byte identifies its block; zero blocks give an
    // empty file.
    for (uint32_t n = 0; n < aBlocks; ++n) bytes.append(kFilesBlock, static_cast<char>(n + 1));
    dir_.Write(aName, bytes);
    return FilesU16(dir_.Path(aName));
  }

  // Turns each recorded positioned write into a block number, in recording order.
  std::vector<int64_t> WrittenBlocks(const TRecordingFileOps& aOps) {
    std::vector<int64_t> blocks;
    for (const TEvent& e : aOps.Events)
      if (e.Kind == TKind::WriteAt) blocks.push_back(e.Value / kFilesBlock);
    return blocks;
  }

  // The sizes in blocks the file was grown to, by reserving space or, where
  // the file system cannot, by setting its size.
  std::vector<int64_t> GrownTo(const TRecordingFileOps& aOps) {
    std::vector<int64_t> sizes;
    for (const TEvent& e : aOps.Events)
      if (e.Kind == TKind::SetSize || e.Kind == TKind::Allocate) sizes.push_back(e.Value / kFilesBlock);
    return sizes;
  }

  TnxStorageStartupGuard storage_;
  TempDir dir_;
};

TEST_F(FilesTest, FlushWritesExtensionFirstHeaderLastAndEachBlockOnce) {
  TRecordingFileOps ops(platform::PosixFileOps());
  TnxBaseFile file(MakeFile("t.nx1", 10), ops);
  file.OpenFile(omReadWrite, smExclusive, false, false);
  // b7again repeats number 7 after b7, to show that a block number queued twice is written only
  // once.
  TTestBlock b0(0), b7(7), b2(2), b12(12), b7again(7);
  for (TTestBlock* b : {&b0, &b7, &b2, &b12, &b7again}) file.WriteBlock(*b);
  // Queuing marks b7 unwritten, even though a later block with the same number was queued after
  // it.
  EXPECT_TRUE(b7.unwritten);
  file.PrepareFlushFile();
  file.FlushFile(false);

  ASSERT_FALSE(ops.Events.empty());
  EXPECT_NE(ops.Events.front().Kind, TKind::WriteAt);  // grown before the first write
  // The file holds 10 blocks and block 12 is queued, so it is grown once, to 13 blocks, before any
  // write.
  EXPECT_EQ(GrownTo(ops), (std::vector<int64_t>{13}));
  // The highest block goes first and header block 0 last, with the duplicate 7 written a single
  // time.
  EXPECT_EQ(WrittenBlocks(ops), (std::vector<int64_t>{12, 7, 2, 0}));
  EXPECT_EQ(file.QueuedBlocks(), 0u);
  EXPECT_FALSE(b12.unwritten);
  EXPECT_EQ(b7.pins + b12.pins, 0);
  const std::string disk = dir_.Read("t.nx1");
  ASSERT_EQ(disk.size(), 13 * kFilesBlock);
  EXPECT_EQ(static_cast<uint8_t>(disk[12 * kFilesBlock]), 13);
  // Block 11 was never queued and lies in the grown gap; block 12 holds 13 from TTestBlock.
  EXPECT_EQ(static_cast<uint8_t>(disk[11 * kFilesBlock]), 0);  // the grown gap reads as zeros
}

struct TGrowthCase {
  const char* name;
  uint32_t blocks;
  int32_t initialSize;
  int32_t growSize;
  std::vector<TnxBlockNumber> queue;
  // -1 means no growth is expected at all.
  int64_t grownTo;  // in blocks; -1: not grown
};

TEST_F(FilesTest, FlushGrowsOnceByTheGrowRules) {
  // The two cases with a grow step of 16 come out as the needed block count rounded up to a
  // multiple of 16: block 100 needs 101 and gives 112, block 60 needs 61 and gives 64.
  const TGrowthCase cases[] = {
      {"grow step of 16", 90, 1, 16, {100}, 112},
      {"existing blocks of a 4-block file", 4, 1, 1, {3, 1}, -1},
      {"a 3-block file grows to at least 4", 3, 1, 1, {1}, 4},
      {"initial size pre-grows", 2, 20, 1, {1}, 21},
      {"a tenth of the size beats step 1", 200, 1, 1, {250}, 275},
      {"block above the initial size", 0, 50, 16, {60}, 64},
  };
  for (const TGrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingFileOps ops(platform::PosixFileOps());
    TnxBaseFile file(MakeFile("g.nx1", c.blocks), ops);
    file.fiInitialSize = c.initialSize;
    file.fiGrowSize = c.growSize;
    file.OpenFile(omReadWrite, smExclusive, false, false);
    std::vector<TTestBlock> blocks(c.queue.begin(), c.queue.end());
    for (TTestBlock& b : blocks) file.WriteBlock(b);
    file.PrepareFlushFile();
    file.FlushFile(false);
    if (c.grownTo < 0) {
      EXPECT_TRUE(GrownTo(ops).empty());
    } else {
      EXPECT_EQ(GrownTo(ops), (std::vector<int64_t>{c.grownTo}));
      // The final size is the larger of the grown size and the end of the last queued block.
      EXPECT_EQ(file.FileSize(), std::max<int64_t>(c.grownTo * kFilesBlock, (c.queue.back() + 1) * int64_t{kFilesBlock}));
    }
  }
}

TEST_F(FilesTest, FailSafeFlushSyncsAfterTheLastWriteAndKeepsTheDescriptor) {
  TRecordingFileOps ops(platform::PosixFileOps());
  TnxBaseFile file(MakeFile("s.nx1", 4), ops);
  file.OpenFile(omReadWrite, smExclusive, false, false);
  TTestBlock b(9), h(0);
  file.WriteBlock(h);
  file.WriteBlock(b);
  file.PrepareFlushFile();
  file.FlushFile(true);
  ASSERT_FALSE(ops.Events.empty());
  // In a fail-safe flush the data sync is the very last event, after every write.
  EXPECT_EQ(ops.Events.back(), (TEvent{TKind::DataSync, 0}));
  // The header goes last even though it was queued first.
  EXPECT_EQ(WrittenBlocks(ops), (std::vector<int64_t>{9, 0}));
  // Still exclusively ours: growth and the sync did not reopen the file.
  TnxBaseFile other(file.fiName);
  // Only the first 36 characters are compared, leaving out the OS error text that follows.
  EXPECT_EQ(TextOf([&] { other.OpenFile(omReadOnly, smShared, false, false); }).substr(0, 36),
            u"INTERNAL: File could not be opened [");
}

// Write-through is the descriptor's (O_DSYNC), so a flush that is not
// fail-safe needs no sync of its own; a read-only open asks for none.
TEST_F(FilesTest, WriteThroughOpensForSynchronousWrites) {
  const struct {
    const char* name;
    TnxOpenMode mode;
    bool writeThru;
    bool dataSync;
  } cases[] = {
      {"read-write, write-through", omReadWrite, true, true},
      {"write-only, write-through", omWriteOnly, true, true},
      {"read-only, write-through", omReadOnly, true, false},
      {"read-write", omReadWrite, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingFileOps ops(platform::PosixFileOps());
    TnxBaseFile file(MakeFile("w.nx1", 4), ops);
    file.OpenFile(c.mode, smExclusive, c.writeThru, false);
    // Only a writable mode asks for the synchronous-data flag; a read-only open keeps fiWriteThru
    // set but asks for nothing.
    EXPECT_EQ(platform::HasFlag(ops.LastOpenFlags, platform::TOpenFlags::ofDataSync), c.dataSync);
    EXPECT_EQ(file.fiWriteThru, c.writeThru);
    // Nothing can be written in the read-only case, so it stops here.
    if (c.mode == omReadOnly) continue;
    TTestBlock b(3);
    file.WriteBlock(b);
    file.PrepareFlushFile();
    file.FlushFile(false);
    EXPECT_EQ(WrittenBlocks(ops), (std::vector<int64_t>{3}));
    // Without a fail-safe flush there is no explicit sync, whether or not the file is
    // write-through.
    for (const TEvent& e : ops.Events) EXPECT_NE(e.Kind, TKind::DataSync);
  }
}

// Consecutive numbers go out in one gathered write, at most 64 blocks to
// one; gaps and the class order split runs, and every block lands at its
// own offset.
TEST_F(FilesTest, FlushWritesRunsOfConsecutiveBlocksTogether) {
  TRecordingFileOps ops(platform::PosixFileOps());
  TnxBaseFile file(MakeFile("r.nx1", 100), ops);
  file.OpenFile(omReadWrite, smExclusive, false, false);
  std::vector<TnxBlockNumber> numbers = {0, 1, 2, 90, 92};
  // Adds blocks 3 to 72, so 0 to 72 are consecutive, yet the header still leaves in a write of its
  // own.
  for (TnxBlockNumber n = 3; n < 73; ++n) numbers.push_back(n);
  std::vector<TTestBlock> blocks;
  blocks.reserve(numbers.size());
  for (TnxBlockNumber n : numbers) blocks.emplace_back(n, static_cast<uint8_t>(n + 1));
  for (TTestBlock& b : blocks) file.WriteBlock(b);
  file.PrepareFlushFile();
  file.FlushFile(false);
  // 3..66, 67..72, 90, 92, then 1..2 and the header.
  EXPECT_EQ(ops.GatheredWrites, 6);
  // A gathered write still records one positioned-write event per block.
  EXPECT_EQ(WrittenBlocks(ops).size(), numbers.size());
  const std::string disk = dir_.Read("r.nx1");
  ASSERT_EQ(disk.size(), 100 * kFilesBlock);
  for (TnxBlockNumber n : numbers) {
    // Every block sits at its own offset with the fill n + 1 that it was made with.
    EXPECT_EQ(disk.substr(size_t{n} * kFilesBlock, kFilesBlock), std::string(kFilesBlock, static_cast<char>(n + 1))) << n;
  }
  for (const TTestBlock& b : blocks) {
    EXPECT_FALSE(b.unwritten);
    EXPECT_EQ(b.pins, 0);
  }
}

TEST_F(FilesTest, FailedFlushLeavesTheQueueForRollback) {
  struct TCase {
    const char* name;
    TFileOp op;
    int k;
    bool failSafe;
  };
  const TCase cases[] = {
      {"first write", TFileOp::WriteAt, 1, false},
      {"third write", TFileOp::WriteAt, 3, false},
      {"the sync", TFileOp::DataSync, 1, true},
      {"reserving space", TFileOp::Allocate, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultFileOps ops;
    // The k-th call of the chosen operation fails with ENOSPC. The 8-block file must grow for
    // block 9, which is why the Allocate case fails.
    ops.FailCall(c.op, c.k, ENOSPC);
    TnxBaseFile file(MakeFile("f.nx1", 8), ops);
    file.OpenFile(omReadWrite, smExclusive, false, false);
    TTestBlock b3(3), b4(4), b5(5), b0(0), b9(9);
    for (TTestBlock* b : {&b3, &b4, &b5, &b0, &b9}) file.WriteBlock(*b);
    try {
      file.PrepareFlushFile();
      file.FlushFile(c.failSafe);
      ADD_FAILURE() << "flush succeeded";
    } catch (const EnxBaseFileException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeWriteFailure);
      // The message carries the errno number and the system's text for it.
      EXPECT_TRUE(Contains(e.Message(), u", error 28, " + platform::SysErrorMessage(ENOSPC) + u"]"))
          << platform::Utf16ToUtf8(e.Message());
    }
    // After a failure all five blocks stay queued, including any written before the failing call,
    // so that rollback can reach them.
    EXPECT_EQ(file.QueuedBlocks(), 5u);
    // The pins are released even on failure.
    EXPECT_EQ(b3.pins + b4.pins + b5.pins + b0.pins + b9.pins, 0);
    file.RollbackUnwritten();
    EXPECT_EQ(file.QueuedBlocks(), 0u);
    for (TTestBlock* b : {&b3, &b4, &b5, &b0, &b9}) EXPECT_EQ(b->rolledBack, 1);
  }
}

// Whether two opens may coexist, by the Windows rule: each side's share
// mode must allow every access of the other.
bool Compatible(TnxOpenMode aMode1, TnxShareMode aShare1, TnxOpenMode aMode2, TnxShareMode aShare2) {
  // Exclusive shares nothing, smShareRead shares reading only, and smShared shares both. For
  // example, a first read-only open with smShareRead refuses a second read-write open, because the
  // first does not share writing.
  auto allows = [](TnxShareMode share, TnxOpenMode mode) {
    const bool read = mode != omWriteOnly;
    const bool write = mode != omReadOnly;
    const bool shareRead = share != smExclusive;
    const bool shareWrite = share == smShared;
    return (!read || shareRead) && (!write || shareWrite);
  };
  return allows(aShare1, aMode2) && allows(aShare2, aMode1);
}

// Three modes and three share modes give 81 ordered pairs in the tests below.
constexpr TnxOpenMode kModes[] = {omReadOnly, omWriteOnly, omReadWrite};
constexpr TnxShareMode kShares[] = {smExclusive, smShared, smShareRead};

TEST_F(FilesTest, ShareModesComposeWithinOneProcess) {
  const std::u16string name = MakeFile("share.nx1", 1);
  for (TnxOpenMode m1 : kModes)
    for (TnxShareMode s1 : kShares)
      for (TnxOpenMode m2 : kModes)
        for (TnxShareMode s2 : kShares) {
          SCOPED_TRACE(::testing::Message() << "first " << int(m1) << "/" << int(s1) << " second " << int(m2) << "/"
                                            << int(s2));
          // Both objects are fresh in each pairing and close when they go out of scope, so one
          // pairing does not affect the next.
          TnxBaseFile first(name), second(name);
          first.OpenFile(m1, s1, false, false);
          bool opened = true;
          try {
            second.OpenFile(m2, s2, false, false);
          } catch (const EnxBaseFileException& e) {
            opened = false;
            EXPECT_EQ(e.ErrorCode(), nxeCannotAccessFile);
            // A refused open leaves its object closed.
            EXPECT_FALSE(second.FileIsOpen());
          }
          EXPECT_EQ(opened, Compatible(m1, s1, m2, s2));
          // A refused open leaves the first one's locks in force.
          if (!opened) {
            // Closing the first lets a third object open with the second's modes, which shows that
            // the refused attempt held no lock of its own.
            first.CloseFile();
            TnxBaseFile third(name);
            EXPECT_NO_THROW(third.OpenFile(m2, s2, false, false));
          }
        }
}

TEST_F(FilesTest, ShareModesComposeAcrossProcesses) {
  const std::u16string name = MakeFile("share2.nx1", 1);
  for (TnxOpenMode m1 : kModes)
    for (TnxShareMode s1 : kShares) {
      TnxBaseFile first(name);
      first.OpenFile(m1, s1, false, false);
      for (TnxOpenMode m2 : kModes)
        for (TnxShareMode s2 : kShares) {
          SCOPED_TRACE(::testing::Message() << "first " << int(m1) << "/" << int(s1) << " second " << int(m2) << "/"
                                            << int(s2));
          // The second open runs in a child process so that locks are tested between processes.
          const pid_t child = fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            // Exit codes: 0 opened, 1 refused with nxeCannotAccessFile, 3 some other file error,
            // and 2 any other exception.
            int code = 2;
            try {
              TnxBaseFile second(name);
              second.OpenFile(m2, s2, false, false);
              code = 0;
            } catch (const EnxBaseFileException& e) {
              code = e.ErrorCode() == nxeCannotAccessFile ? 1 : 3;
            } catch (...) {
            }
            // _exit ends the child without running the test framework's exit handlers.
            _exit(code);
          }
          int status = 0;
          ASSERT_EQ(waitpid(child, &status, 0), child);
          ASSERT_TRUE(WIFEXITED(status));
          EXPECT_EQ(WEXITSTATUS(status), Compatible(m1, s1, m2, s2) ? 0 : 1);
        }
    }
}

TEST_F(FilesTest, ClosingAnotherDescriptorOfTheFileKeepsTheShareLocks) {
  const std::u16string name = MakeFile("keep.nx1", 1);
  TnxBaseFile first(name);
  // The first object holds an exclusive read-write open for the whole test.
  first.OpenFile(omReadWrite, smExclusive, false, false);
  {
    TnxBaseFile refused(name);
    EXPECT_THROW(refused.OpenFile(omReadOnly, smShared, false, false), EnxBaseFileException);
    // A raw descriptor to the same file, opened outside TnxBaseFile.
    platform::TFile raw;
    ASSERT_EQ(raw.Open(platform::Utf16ToUtf8(name), platform::TOpenFlags::ofRead), 0);
  }  // both descriptors closed here
  TnxBaseFile again(name);
  // Two other descriptors of the file have been closed by now, and the exclusive open must still
  // refuse others.
  EXPECT_THROW(again.OpenFile(omReadOnly, smShared, false, false), EnxBaseFileException);
}

TEST_F(FilesTest, OpenAndIoErrors) {
  const std::u16string name = MakeFile("e.nx1", 2);
  TnxBaseFile file(name);
  file.OpenFile(omReadWrite, smShared, false, false);
  try {
    // Opening an object that is already open raises nxeInvalidFileData.
    file.OpenFile(omReadWrite, smShared, false, false);
    ADD_FAILURE();
  } catch (const EnxBaseFileException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidFileData);
  }
  uint8_t buffer[kFilesBlock];
  try {
    // The file has 8192 bytes, so reading 4096 from offset 4196 can only get 3996, and the exact
    // read fails naming the requested size.
    file.ReadFileExactAt(kFilesBlock + 100, kFilesBlock, buffer);
    ADD_FAILURE();
  } catch (const EnxBaseFileException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeReadFailure);
    EXPECT_EQ(e.ErrorString(),
              u"INTERNAL: Could not read exact number of bytes from file [" + name + u", 4096 bytes]");
  }
  file.CloseFile();

  TnxBaseFile missing(FilesU16(dir_.Path("nope.nx1")));
  const std::u16string expected = u"INTERNAL: File could not be opened [" + missing.fiName + u", error 2, " +
                                  platform::SysErrorMessage(ENOENT) + u"]";
  EXPECT_EQ(TextOf([&] { missing.OpenFile(omReadOnly, smShared, false, false); }),
            expected);
  // I/O after the failed open names the recorded error; closing forgets it.
  EXPECT_EQ(TextOf([&] { missing.ReadFileAt(0, kFilesBlock, buffer); }), expected);
  // Closing clears the recorded error, after which FileSize on the closed file raises
  // nxeInvalidFileData.
  missing.CloseFile();
  try {
    missing.FileSize();
    ADD_FAILURE();
  } catch (const EnxBaseFileException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidFileData);
  }
}

TEST_F(FilesTest, AFileWeMayNotWriteOpensReadOnly) {
  for (const int refusal : {EACCES, EROFS}) {
    SCOPED_TRACE(refusal);
    TFaultFileOps ops;
    // The first open attempt is refused; the file then falls back to read-only, so fiOpenMode is
    // changed and a write raises.
    ops.FailCall(TFileOp::Open, 1, refusal);  // as for a read-only file or volume
    TnxBaseFile file(MakeFile("ro.nx1", 1), ops);
    file.OpenFile(omReadWrite, smShared, false, false);
    EXPECT_EQ(file.fiOpenMode, omReadOnly);
    uint8_t buffer[kFilesBlock] = {};
    EXPECT_THROW(file.WriteFileExactAt(0, kFilesBlock, buffer), EnxBaseFileException);
  }
  // Creating is not quietly turned into reading.
  TFaultFileOps ops;
  ops.FailCall(TFileOp::Open, 1, EACCES);
  TnxBaseFile created(FilesU16(dir_.Path("new.nx1")), ops);
  // With the create flag set, the refusal raises instead of falling back.
  EXPECT_THROW(created.OpenFile(omReadWrite, smShared, false, true), EnxBaseFileException);
}

TEST_F(FilesTest, NamesAndIdentity) {
  const std::u16string name = MakeFile("n.nx1", 1);
  TnxBaseFile file(name);
  const std::u16string folder = FilesU16(dir_.Dir());
  // fiPath is the folder with its trailing separator, taken from the file's name.
  EXPECT_EQ(file.fiPath, folder);
  EXPECT_EQ(file.FileName(), name);
  // Surrounding spaces are trimmed, absolute names are kept, and relative names, even with
  // subfolders, are resolved against fiPath.
  EXPECT_EQ(file.ExpandRelativeFileName(u"  other.nx1 "), folder + u"other.nx1");
  EXPECT_EQ(file.ExpandRelativeFileName(u" /abs/x.nx1"), u"/abs/x.nx1");
  EXPECT_EQ(file.ExpandRelativeFileName(u"sub/x.nx1"), folder + u"sub/x.nx1");

  // A hard link gives a second name for the same file, to test that identity follows the file and
  // not the name.
  ASSERT_EQ(link(dir_.Path("n.nx1").c_str(), dir_.Path("hard.nx1").c_str()), 0);
  MakeFile("other.nx1", 1);
  TnxBaseFile same(FilesU16(dir_.Path("hard.nx1"))), other(FilesU16(dir_.Path("other.nx1")));
  for (TnxBaseFile* f : {&file, &same, &other}) f->OpenFile(omReadOnly, smShared, false, false);
  // Drops the name before the first ';', keeping only the identity fields for comparison.
  auto tail = [](const std::u16string& id) { return id.substr(id.find(u';')); };
  EXPECT_EQ(tail(file.GetFileID()), tail(same.GetFileID()));
  EXPECT_NE(tail(file.GetFileID()), tail(other.GetFileID()));
  // The maximum size must exceed 4 GiB.
  EXPECT_GT(file.CalcMaxFileSize(), int64_t{1} << 32);
  // Dictionaries keep this spelling: device and inode as Format's "%.16x"
  // writes them, then the birth time in 16 and 8 digits.
  struct stat st {};
  ASSERT_EQ(stat(dir_.Path("n.nx1").c_str(), &st), 0);
  const std::u16string id = file.GetFileID();
  const std::u16string head =
      name + platform::Format(u";%.16x;%.16x;", {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  EXPECT_EQ(id.substr(0, head.size()), head);
  // After the head come 16 digits, a ';' and 8 more digits.
  ASSERT_EQ(id.size(), head.size() + 16 + 1 + 8);
  EXPECT_EQ(id[head.size() + 16], u';');
  // Only uppercase hex digits and separators may follow the head.
  EXPECT_EQ(id.find_first_not_of(u"0123456789ABCDEF;", head.size()), std::u16string::npos);
}

// XOR with the block number (the engine sees the offset); block 0 gets a marker byte as its "checksum";
// a block whose first byte is 0xEE cannot be deciphered.
class TXorEngine final : public TnxBaseEncryptionEngine {
public:
  void CodeBlock(const void* aIn, void* aOut, uint32_t aLen, uint32_t aRandomizer) override {
    // The key byte is the offset divided by 4096; block 2 at offset 8192 uses 2, and applying the
    // XOR twice restores the bytes.
    for (uint32_t i = 0; i < aLen; ++i)
      static_cast<uint8_t*>(aOut)[i] = static_cast<const uint8_t*>(aIn)[i] ^ static_cast<uint8_t>(aRandomizer / kFilesBlock);
  }
  void DecodeBlock(void* aBlock, uint32_t aLen, uint32_t aRandomizer) override {
    // Checks the stored, still-enciphered byte before decoding, so a planted 0xEE makes the block
    // unreadable.
    if (static_cast<uint8_t*>(aBlock)[0] == 0xEE) throw EnxBaseEncryptionEngineException(nxeCorruptFile);
    CodeBlock(aBlock, aBlock, aLen, aRandomizer);
  }
  // The last byte of the header serves as its checksum, written as 0x5A and checked for the same
  // value.
  void UpdateHeaderChecksum(void* aHeader, uint32_t aLen) override { static_cast<uint8_t*>(aHeader)[aLen - 1] = 0x5A; }
  void VerifyHeaderChecksum(void* aHeader, uint32_t aLen) override {
    if (static_cast<uint8_t*>(aHeader)[aLen - 1] != 0x5A) throw EnxBaseEncryptionEngineException(nxeCorruptFile);
  }
};

TEST_F(FilesTest, EncryptedFlushCodesBlocksAndIterationDecodesThem) {
  // An empty file, opened below with the create flag.
  const std::u16string name = MakeFile("c.nx1", 0);
  TnxBaseFile file(name);
  file.fiEncryptionEngine = std::make_unique<TXorEngine>();
  file.OpenFile(omReadWrite, smExclusive, false, true);
  TTestBlock h(0, 0x11), b1(1, 0x22), b2(2, 0x33), b3(3, 0x44);
  for (TTestBlock* b : {&h, &b1, &b2, &b3}) file.WriteBlock(*b);
  file.PrepareFlushFile();
  file.FlushFile(true);

  const std::string disk = dir_.Read("c.nx1");
  ASSERT_EQ(disk.size(), 4 * kFilesBlock);
  // Block 0 is stored plain, with the engine's checksum byte at its end.
  EXPECT_EQ(static_cast<uint8_t>(disk[0]), 0x11);  // the header stays plain
  EXPECT_EQ(static_cast<uint8_t>(disk[kFilesBlock - 1]), 0x5A);
  // Block 2 has every byte 0x33, stored XORed with 2.
  EXPECT_EQ(static_cast<uint8_t>(disk[2 * kFilesBlock]), 0x33 ^ 2);

  std::vector<int> firstBytes;
  const auto result = file.IterateBlocks(nullptr, [&](void*, TnxBlockNumber, PnxBlock block) {
    // Reads byte 1, and -1 marks a block that came back null.
    firstBytes.push_back(block ? block[1] : -1);
    return birContinue;
  });
  EXPECT_EQ(result, birContinue);
  EXPECT_EQ(firstBytes, (std::vector<int>{0x11, 0x22, 0x33, 0x44}));
  firstBytes.clear();
  file.IterateBlocksRaw(nullptr, [&](void*, TnxBlockNumber, PnxBlock block) {
    firstBytes.push_back(block[1]);
    return birContinue;
  });
  // The raw walk gives the stored bytes, XORed with each block number; the header is unchanged.
  EXPECT_EQ(firstBytes, (std::vector<int>{0x11, 0x22 ^ 1, 0x33 ^ 2, 0x44 ^ 3}));

  // An undecipherable block and a broken header become nil; the rest go on.
  const uint8_t bad = 0xEE;
  // Plants 0xEE as block 2's stored first byte so that decoding it throws.
  file.WriteFileExactAt(2 * kFilesBlock, 1, &bad);
  const uint8_t zero = 0;
  // Zeroes the header's checksum byte so that verifying it throws.
  file.WriteFileExactAt(kFilesBlock - 1, 1, &zero);
  std::vector<bool> present;
  file.IterateBlockCookies(nullptr, [&](void*, TnxBlockNumber, PnxBlock block, const std::vector<uint8_t>&) {
    present.push_back(block != nullptr);
    return birContinue;
  });
  // Blocks 0 and 2 come back null, while 1 and 3 are still decoded.
  EXPECT_EQ(present, (std::vector<bool>{false, true, false, true}));
}

TEST_F(FilesTest, IterationStopsAndPropagatesWhatIsNotABadBlock) {
  TnxBaseFile empty(MakeFile("empty.nx1", 0));
  empty.OpenFile(omReadOnly, smShared, false, false);
  int calls = 0;
  auto count = [&](void*, TnxBlockNumber, PnxBlock) {
    ++calls;
    return birContinue;
  };
  // An empty file makes no callbacks and reports birContinue.
  EXPECT_EQ(empty.IterateBlocks(nullptr, count), birContinue);
  EXPECT_EQ(calls, 0);

  // Ten blocks and a torn tail that is no block.
  std::u16string name = MakeFile("ten.nx1", 10);
  {
    std::string bytes = dir_.Read("ten.nx1");
    // Appends 100 bytes that are not a whole block.
    bytes.append(100, 'x');
    dir_.Write("ten.nx1", bytes);
  }
  TnxBaseFile ten(name);
  ten.OpenFile(omReadOnly, smShared, false, false);
  std::vector<TnxBlockNumber> seen;
  EXPECT_EQ(ten.IterateBlocks(nullptr,
                              [&](void*, TnxBlockNumber n, PnxBlock block) {
                                EXPECT_EQ(block[0], n + 1);
                                seen.push_back(n);
                                // Returning birStop at block 3 ends the walk, and the walk returns
                                // that result.
                                return n == 3 ? birStop : birContinue;
                              }),
            birStop);
  EXPECT_EQ(seen, (std::vector<TnxBlockNumber>{0, 1, 2, 3}));

  // A sector the disk cannot read is a bad block: nil, and the walk goes
  // on past it, in every form of the walk.
  for (const char* form : {"decrypted", "raw", "with cookies"}) {
    SCOPED_TRACE(form);
    TFaultFileOps ops;
    // One unreadable byte at offset 4 * 4096 + 100 lies inside block 4.
    ops.BadSector("ten.nx1", 4 * int64_t(kFilesBlock) + 100, 1, EIO);
    TnxBaseFile failing(name, ops);
    failing.OpenFile(omReadOnly, smShared, false, false);
    std::vector<bool> present;
    auto note = [&](TnxBlockNumber n, PnxBlock block) {
      if (block) {
        EXPECT_EQ(block[0], n + 1);
      }
      present.push_back(block != nullptr);
      return birContinue;
    };
    TnxBlockIteratorResult result = birStop;
    if (form[0] == 'd')
      result = failing.IterateBlocks(nullptr, [&](void*, TnxBlockNumber n, PnxBlock b) { return note(n, b); });
    else if (form[0] == 'r')
      result = failing.IterateBlocksRaw(nullptr, [&](void*, TnxBlockNumber n, PnxBlock b) { return note(n, b); });
    else
      result = failing.IterateBlockCookies(
          nullptr, [&](void*, TnxBlockNumber n, PnxBlock b, const std::vector<uint8_t>&) { return note(n, b); });
    EXPECT_EQ(result, birContinue);
    // There are ten entries: block 4 is null, and the 100-byte tail makes no callback.
    EXPECT_EQ(present, (std::vector<bool>{true, true, true, true, false, true, true, true, true, true}));
  }
  // A cancelled operation ends the run.
  try {
    // An exception other than a bad block leaves the walk and reaches the caller.
    ten.IterateBlocksRaw(nullptr, [](void*, TnxBlockNumber, PnxBlock) -> TnxBlockIteratorResult {
      throw EnxServerException(nxeTimeout);
    });
    ADD_FAILURE();
  } catch (const EnxServerException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeTimeout);
  }
}

// A file kept only in the cache: no disk is touched by opening, flushing or
// closing, and I/O that would need the disk raises instead of using a
// descriptor it does not have.
TEST_F(FilesTest, TemporaryFileTouchesNoDisk) {
  TFaultFileOps ops;
  TnxBaseFile file(FilesU16(dir_.Path("never-created.nx1")), ops);
  // The temporary attribute is set before opening, with the write-through and create flags both
  // on.
  file.fiAttributes = nxfaTemporary;
  file.OpenFile(omReadWrite, smExclusive, true, true);
  EXPECT_TRUE(file.FileIsOpen());
  EXPECT_EQ(file.FileName(), u"(memory)");
  const std::u16string id = file.GetFileID();
  // The ID is 8 hex digits and differs between two temporary files.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of(u"0123456789abcdefABCDEF"), std::u16string::npos);
  TnxBaseFile second(u"other");
  second.fiAttributes = nxfaTemporary;
  EXPECT_NE(second.GetFileID(), id);
  EXPECT_EQ(file.FileSize(), 0);

  TTestBlock b0(0), b5(5);
  file.WriteBlock(b0);
  file.WriteBlock(b5);
  file.PrepareFlushFile();
  // Even a fail-safe flush clears the queue, the unwritten marks and the pins without any disk.
  file.FlushFile(true);
  EXPECT_EQ(file.QueuedBlocks(), 0u);
  EXPECT_FALSE(b0.unwritten);
  EXPECT_FALSE(b5.unwritten);
  EXPECT_EQ(b0.pins + b5.pins, 0);

  uint8_t buffer[kFilesBlock] = {};
  // Calls that need a descriptor fail with EBADF (error 9).
  const std::u16string noDisk = u", error 9, " + platform::SysErrorMessage(EBADF) + u"]";
  const struct {
    const char* name;
    uint32_t code;
    std::function<void()> call;
  } refused[] = {
      {"read at", nxeReadFailure, [&] { file.ReadFileAt(0, kFilesBlock, buffer); }},
      {"write at", nxeWriteFailure, [&] { file.WriteFileExactAt(0, kFilesBlock, buffer); }},
      {"read", nxeReadFailure, [&] { file.ReadFile(kFilesBlock, buffer); }},
      {"write", nxeWriteFailure, [&] { file.WriteFileExact(kFilesBlock, buffer); }},
      {"end", nxeReadFailure, [&] { file.PositionFileEOF(); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE();
    } catch (const EnxBaseFileException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_TRUE(Contains(e.ErrorString(), noDisk)) << platform::Utf16ToUtf8(e.ErrorString());
    }
  }
  file.CloseFile();
  EXPECT_FALSE(file.FileIsOpen());
  // A second read-only open and close also stay off the disk.
  file.OpenFile(omReadOnly, smShared, false, false);
  file.CloseFile();
  // No file operation of any kind was called, and no file appeared in the folder.
  for (int op = 0; op < static_cast<int>(testing::kFileOpCount); ++op)
    EXPECT_EQ(ops.Calls(static_cast<TFileOp>(op)), 0) << op;
  EXPECT_EQ(dir_.Count(), 0u);
}

// The other files read and write at one shared position; the "At" calls
// leave it alone.
TEST_F(FilesTest, PositionBasedCallsShareOnePosition) {
  const std::u16string name = MakeFile("p.dat", 2);
  TnxBaseFile file(name);
  file.OpenFile(omReadWrite, smExclusive, false, false);
  uint8_t buffer[kFilesBlock];
  // Reads block 0 and moves the shared position to 4096.
  file.ReadFileExact(kFilesBlock, buffer);
  EXPECT_EQ(buffer[0], 1);
  // Reads at offset 0 and leaves the position at 4096.
  file.ReadFileAt(0, kFilesBlock, buffer);
  EXPECT_EQ(file.ReadFile(kFilesBlock, buffer), kFilesBlock);
  EXPECT_EQ(buffer[0], 2);
  // At the end of the file a plain read returns 0 instead of raising.
  EXPECT_EQ(file.ReadFile(kFilesBlock, buffer), 0u);
  // An exact read of 10 bytes at the end of the file raises, naming the count.
  EXPECT_EQ(TextOf([&] { file.ReadFileExact(10, buffer); }),
            u"INTERNAL: Could not read exact number of bytes from file [" + name + u", 10 bytes]");
  const uint8_t tail[3] = {7, 8, 9};
  file.WriteFileExact(3, tail);
  // The write lands at the position 8192, so the end of the file becomes 8195.
  EXPECT_EQ(file.PositionFileEOF(), 2 * kFilesBlock + 3);
  file.WriteFileExact(3, tail);
  // PositionFileEOF moved to the end, so the second write appends: 8192 + 6 bytes.
  EXPECT_EQ(file.FileSize(), 2 * kFilesBlock + 6);
  EXPECT_EQ(dir_.Read("p.dat").substr(2 * kFilesBlock), std::string("\x07\x08\x09\x07\x08\x09"));
  file.CloseFile();

  const struct {
    const char* name;
    TFileOp op;
    uint32_t code;
    std::u16string text;
    std::function<void(TnxBaseFile&)> call;
  } failures[] = {
      {"read", TFileOp::Read, nxeReadFailure, u"INTERNAL: Error when reading from file [",
       [&](TnxBaseFile& f) { f.ReadFile(kFilesBlock, buffer); }},
      {"write", TFileOp::Write, nxeWriteFailure, u"INTERNAL: Error when writing to file [",
       [&](TnxBaseFile& f) { f.WriteFileExact(3, tail); }},
      {"seek", TFileOp::Seek, nxeReadFailure, u"INTERNAL: Error when seeking to position in file [",
       [&](TnxBaseFile& f) { f.PositionFileEOF(); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    TFaultFileOps ops;
    ops.FailCall(c.op, 1, EIO);
    TnxBaseFile failing(name, ops);
    failing.OpenFile(omReadWrite, smExclusive, false, false);
    try {
      c.call(failing);
      ADD_FAILURE();
    } catch (const EnxBaseFileException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      // Only a seek error names the offset, which is 0 here.
      const std::u16string offset = c.op == TFileOp::Seek ? u", offset 0" : u"";
      EXPECT_EQ(e.ErrorString(),
                c.text + name + offset + u", error 5, " + platform::SysErrorMessage(EIO) + u"]");
    }
  }
}

// Table files have no position: those calls raise with "not supported",
// while the positioned ones work.
TEST_F(FilesTest, TableFilesRefusePositionBasedCalls) {
  const std::u16string name = MakeFile("t.nx1", 1);
  TnxOverlappedLinuxFile file(name);
  file.OpenFile(omReadWrite, smExclusive, false, false);
  uint8_t buffer[kFilesBlock] = {};
  // Not supported is EOPNOTSUPP, error 95.
  const std::u16string suffix = u", error 95, " + platform::SysErrorMessage(EOPNOTSUPP) + u"]";
  const struct {
    const char* name;
    uint32_t code;
    std::u16string text;
    std::function<void()> call;
  } cases[] = {
      {"ReadFile", nxeReadFailure, u"INTERNAL: Error when reading from file [" + name + suffix,
       [&] { file.ReadFile(kFilesBlock, buffer); }},
      {"ReadFileExact", nxeReadFailure, u"INTERNAL: Error when reading from file [" + name + suffix,
       [&] { file.ReadFileExact(kFilesBlock, buffer); }},
      {"WriteFileExact", nxeWriteFailure, u"INTERNAL: Error when writing to file [" + name + suffix,
       [&] { file.WriteFileExact(kFilesBlock, buffer); }},
      {"PositionFileEOF", nxeWriteFailure,
       u"INTERNAL: Error when seeking to position in file [" + name + u", offset 0" + suffix,
       [&] { file.PositionFileEOF(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE();
    } catch (const EnxOverlappedLinuxFileException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.ErrorString(), c.text);
    }
  }
  // Positioned reads still work on this class.
  file.ReadFileExactAt(0, kFilesBlock, buffer);
  EXPECT_EQ(buffer[0], 1);
}

std::unique_ptr<TnxBaseFile> MakeMarkedFile(std::u16string_view aName, const std::u16string* aRealFolder) {
  auto file = std::make_unique<TnxBaseFile>(aName, platform::FileOps(), aRealFolder);
  // A grow size of 77 marks files made by this factory, for the registry test below.
  file->fiGrowSize = 77;
  return file;
}

// Alloc makes the table-file class for tables and the other class for the
// rest, and names the file with its folder's real path.
TEST_F(FilesTest, AllocChoosesTheClassAndResolvesTheFolder) {
  // The default registrations: the overlapped class for tables and the base class for other files.
  ASSERT_EQ(nxTableFileClass(), &TnxOverlappedLinuxFile::ClassInfo());
  ASSERT_EQ(nxOtherFileClass(), &TnxBaseFile::ClassInfo());
  const std::string real = dir_.Path("real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), dir_.Path("alias").c_str()), 0);
  // A path through a symlink with ".." and "." components.
  const std::u16string viaLink = FilesU16(dir_.Path("alias")) + u"/../alias/./t.nx1";

  auto table = TnxBaseFile::Alloc(true, viaLink, nullptr);
  EXPECT_NE(dynamic_cast<TnxOverlappedLinuxFile*>(table.get()), nullptr);
  // fiName keeps the name as given, while fiPath is the real folder path.
  EXPECT_EQ(table->fiName, viaLink);
  EXPECT_EQ(table->fiPath, FilesU16(real) + u"/");
  EXPECT_EQ(table->FileName(), FilesU16(real) + u"/t.nx1");
  // The limits and sizes a table file starts with.
  EXPECT_EQ(table->fiMaxID, INT32_MAX);
  EXPECT_EQ(table->fiInitialSize, 1);
  EXPECT_EQ(table->fiGrowSize, 1);
  auto other = TnxBaseFile::Alloc(false, viaLink, nullptr);
  EXPECT_EQ(dynamic_cast<TnxOverlappedLinuxFile*>(other.get()), nullptr);

  // A folder that does not exist yet is made absolute, "." and ".." taken out.
  auto missing = TnxBaseFile::Alloc(false, FilesU16(dir_.Dir()) + u"gone/./x/../y.nx1", nullptr);
  EXPECT_EQ(missing->fiPath, FilesU16(dir_.Dir()) + u"gone/");
  EXPECT_EQ(missing->ExpandRelativeFileName(u"z"), FilesU16(dir_.Dir()) + u"gone/z");

  // A file of the same folder spelling takes over the sibling's resolution
  // (here a forged one shows it was not asked again); another spelling is
  // resolved on its own.
  table->fiPath = u"/taken/over/";
  const std::u16string sibling = FilesU16(dir_.Path("alias")) + u"/../alias/./t.nxb";
  // The same folder spelling with this sibling takes over its path; a different spelling with the
  // sibling, or the same spelling without one, is resolved again.
  EXPECT_EQ(TnxBaseFile::Alloc(true, sibling, nullptr, table.get())->fiPath, u"/taken/over/");
  EXPECT_EQ(TnxBaseFile::Alloc(true, FilesU16(real) + u"/t.nxb", nullptr, table.get())->fiPath, FilesU16(real) + u"/");
  EXPECT_EQ(TnxBaseFile::Alloc(true, sibling, nullptr)->fiPath, FilesU16(real) + u"/");

  const TnxFileClass marked{u"marked", &MakeMarkedFile};
  nxSetTableFileClass(&marked);
  // Only table allocations use the registered class; other files still get the base class.
  EXPECT_EQ(TnxBaseFile::Alloc(true, viaLink, nullptr)->fiGrowSize, 77);
  EXPECT_EQ(TnxBaseFile::Alloc(false, viaLink, nullptr)->fiGrowSize, 1);
  nxSetTableFileClass(nullptr);
  // With no table class, tables fall back to the class for other files.
  EXPECT_EQ(dynamic_cast<TnxOverlappedLinuxFile*>(TnxBaseFile::Alloc(true, viaLink, nullptr).get()), nullptr);
  nxSetOtherFileClass(nullptr);
  try {
    // With neither class registered, Alloc raises nxeInvalidFileData.
    TnxBaseFile::Alloc(false, viaLink, nullptr);
    ADD_FAILURE();
  } catch (const EnxBaseFileException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidFileData);
  }
  // The registry is global, so the defaults are put back for the tests that follow.
  nxSetTableFileClass(&TnxOverlappedLinuxFile::ClassInfo());
  nxSetOtherFileClass(&TnxBaseFile::ClassInfo());
}

TEST_F(FilesTest, OpeningThroughASymbolicLinkMarksTheFile) {
  MakeFile("target.nx1", 1);
  ASSERT_EQ(symlink(dir_.Path("target.nx1").c_str(), dir_.Path("link.nx1").c_str()), 0);
  TnxBaseFile link(FilesU16(dir_.Path("link.nx1"))), plain(FilesU16(dir_.Path("target.nx1")));
  link.OpenFile(omReadOnly, smShared, false, false);
  plain.OpenFile(omReadOnly, smShared, false, false);
  // fiIsLink is set when the open went through a symlink and cleared otherwise.
  EXPECT_TRUE(link.fiIsLink);
  EXPECT_FALSE(plain.fiIsLink);
}

// The running table checksum goes into block 0 whenever the header is
// written through the encryption engine, in a flush or directly.
TEST_F(FilesTest, HeaderWritesCarryTheTableChecksum) {
  constexpr TnxBlockSignature kNX2{'N', 'X', '!', '2'};
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "flush");
    TnxBaseFile file(MakeFile("k.nx1", 0));
    file.OpenFile(omReadWrite, smExclusive, false, true);
    TTestBlock header(0, 0);
    // Pinning gives the image pointer; the vector belongs to the block, so the pointer stays valid
    // after unpinning.
    uint8_t* image = header.PinImage();
    header.Unpin();
    file.fiHeaderAccessFactory = TnxBaseFileHeaderAccessFactory::CreateFactory(kNX2, image, file);
    file.fiEncryptionEngine = std::make_unique<TXorEngine>();
    file.fiCheckSumSize = 8;
    file.fiChecksum = {1, 2, 3, 4, 5, 6, 7, 8};
    // The 8 checksum bytes end one byte before the usable size, leaving the last byte for the
    // engine's header checksum.
    const size_t area = file.fiBlockSizeBytes - 8 - 1;
    if (direct) {
      std::vector<uint8_t> bytes = header.Image();
      std::vector<uint8_t> cookie;
      // A direct header write through the encryption engine, with no flush involved.
      file.WriteEncryptFileExactAt(0, kFilesBlock, bytes.data(), cookie);
    } else {
      file.WriteBlock(header);
      file.PrepareFlushFile();
      file.FlushFile(false);
    }
    const std::string disk = dir_.Read("k.nx1");
    ASSERT_GE(disk.size(), kFilesBlock);
    EXPECT_EQ(disk.substr(area, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
    EXPECT_EQ(static_cast<uint8_t>(disk[kFilesBlock - 1]), 0x5A);  // the header checksum after it
  }
  // Without a table checksum the area is left as it is.
  TnxBaseFile file(MakeFile("n.nx1", 0));
  TTestBlock header(0, 0);
  uint8_t* image = header.PinImage();
  header.Unpin();
  file.fiHeaderAccessFactory = TnxBaseFileHeaderAccessFactory::CreateFactory(kNX2, image, file);
  const std::vector<uint8_t> before = header.Image();
  // Without a checksum size or value, the update leaves the image untouched.
  file.fiUpdateTableChecksum(image);
  EXPECT_EQ(header.Image(), before);
}

// Records what a flush tells the log, as text.
class TRecordingLog final : public TnxBaseReplicationLog {
public:
  void BeginTrans(TnxLSN) override { lines.push_back("trans"); }
  void EndTrans() override { lines.push_back("end trans"); }
  void BeginFile(std::u16string_view aAlias, std::u16string_view aTable, std::u16string_view aFile,
                 TnxBlockSize aBlockSize) override {
    lines.push_back("file " + platform::Utf16ToUtf8(aAlias) + " " + platform::Utf16ToUtf8(aTable) + " " +
                    platform::Utf16ToUtf8(aFile) + " " + std::to_string(aBlockSize));
  }
  void EndFile() override { lines.push_back("end file"); }
  void WriteBlock(TnxBlockNumber aBlockNumber, TnxLSN aOldLSN, PnxBlock aBlock) override {
    // Records byte 1 of the image given to the log.
    lines.push_back("block " + std::to_string(aBlockNumber) + " " + std::to_string(aOldLSN) + " " +
                    std::to_string(aBlock[1]));
  }
  std::vector<std::string> lines;
};

// Only a file marked for the log reports to it: every block in the order
// written, with its old LSN and the image as it goes to disk; a failed
// write ends the report without EndFile.
TEST_F(FilesTest, FlushReportsMarkedFilesToTheReplicationLog) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    TnxBaseFile file(MakeFile("l.nx1", 4));
    file.fiEncryptionEngine = std::make_unique<TXorEngine>();
    // Only the marked file reports; the log names are set in both cases.
    if (marked) file.fiAttributes = nxfaReplicationLog;
    file.fiLogAlias = u"alias";
    file.fiLogTable = u"table";
    file.fiLogFile = u"l.nx1";
    file.OpenFile(omReadWrite, smExclusive, false, false);
    TTestBlock b0(0, 0x10), b3(3, 0x40), b2(2, 0x30);
    for (TTestBlock* b : {&b0, &b3, &b2}) file.WriteBlock(*b);
    TRecordingLog log;
    file.PrepareFlushFile();
    file.FlushFile(false, &log);
    if (!marked) {
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    // Blocks are reported 3, 2, 0 with old LSN 1000 + n, as stored on disk: XORed for data blocks,
    // plain 0x10 (16) for the header. The block size shows as 0 here.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"file alias table l.nx1 0",
                                                   "block 3 1003 " + std::to_string(0x40 ^ 3),
                                                   "block 2 1002 " + std::to_string(0x30 ^ 2), "block 0 1000 16",
                                                   "end file"}));
    // Nothing queued: nothing to tell.
    log.lines.clear();
    // A second flush with nothing queued reports nothing, not even a file line.
    file.FlushFile(false, &log);
    EXPECT_TRUE(log.lines.empty());
  }
  TFaultFileOps ops;
  // The second positioned write fails.
  ops.FailCall(TFileOp::WriteAt, 2, EIO);
  TnxBaseFile file(MakeFile("f.nx1", 8), ops);
  file.fiAttributes = nxfaReplicationLog;
  file.OpenFile(omReadWrite, smExclusive, false, false);
  TTestBlock b3(3), b5(5);
  file.WriteBlock(b3);
  file.WriteBlock(b5);
  TRecordingLog log;
  file.PrepareFlushFile();
  EXPECT_THROW(file.FlushFile(false, &log), EnxBaseFileException);
  // No log names were set, so the file line has empty fields, and byte 1 of unfilled blocks is 0;
  // both blocks are listed, but "end file" is missing.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"file    0", "block 3 1003 0", "block 5 1005 0"}));
}

TEST_F(FilesTest, FlushCountsBlocksWrittenForTheSession) {
  auto stats = TnxSessionStats::Create(u"u", u"c");
  stats->Enter();
  TnxBaseFile file(MakeFile("s.nx1", 10));
  file.OpenFile(omReadWrite, smExclusive, false, false);
  TTestBlock b0(0), b4(4), b5(5), b5again(5), b12(12);
  for (TTestBlock* b : {&b0, &b4, &b5, &b5again, &b12}) file.WriteBlock(*b);
  file.PrepareFlushFile();
  file.FlushFile(false);
  TnxSessionStatsCounters counters{};
  stats->Update(counters);
  stats->Leave();
  stats->Close();
  // Five queued blocks with 5 twice count as four written and none read.
  EXPECT_EQ(counters[sscBlocksWritten], 4);
  EXPECT_EQ(counters[sscBlocksRead], 0);
}

// The buffer manager's blocks-read statistic.
int64_t BlocksReadOf(TnxBufferManager& aBm) {
  platform::TStringList captions, values;
  TnxBufferManager::GetStatsCaptions(captions);
  aBm.GetStatsValues(values);
  for (int32_t i = 0; i < captions.Count(); ++i) {
    if (captions[i] != u"Blocks Read") continue;
    std::string text = platform::Utf16ToUtf8(values[i]);
    // Keeps only the digits, in case the value is formatted with other characters.
    std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
    return std::stoll(text);
  }
  // -1 if the caption is not found.
  return -1;
}

// A block read decodes the block at its offset, hands out its cookie and
// counts once for the buffer manager and the session; a read that fails,
// short or undecipherable, counts nothing.
TEST_F(FilesTest, ReadBlockDecodesAndCountsOnlyWholeReads) {
  TnxBufferManager bm(u"");
  TnxBaseFile file(MakeFile("r.nx1", 4));
  file.fiBufMgr = &bm;
  file.fiEncryptionEngine = std::make_unique<TXorEngine>();
  file.OpenFile(omReadWrite, smExclusive, false, false);
  const uint8_t bad = 0xEE;
  // Plants 0xEE in block 3 so that decoding it throws.
  file.WriteFileExactAt(3 * kFilesBlock, 1, &bad);
  auto stats = TnxSessionStats::Create(u"u", u"c");
  stats->Enter();
  std::vector<uint8_t> image(kFilesBlock), cookie{9, 9};
  file.ReadBlock(2, image.data(), cookie);
  // Block 2 holds 3 and is stored plain here, so XOR-decoding at offset 8192 yields 3 ^ 2.
  EXPECT_EQ(image[1], 3 ^ 2);
  EXPECT_TRUE(cookie.empty()) << "the engine's cookie of this read, not the one before";
  EXPECT_EQ(BlocksReadOf(bm), 1);

  // Block 4 lies past the end of the 4-block file, so the read fails; block 3 fails to decode.
  EXPECT_EQ(ErrorCodeOf([&] { file.ReadBlock(4, image.data(), cookie); }), nxeReadFailure);
  EXPECT_EQ(ErrorCodeOf([&] { file.ReadBlock(3, image.data(), cookie); }), nxeCorruptFile);
  // Neither failed read is counted.
  EXPECT_EQ(BlocksReadOf(bm), 1);
  TnxSessionStatsCounters counters{};
  stats->Update(counters);
  stats->Leave();
  stats->Close();
  EXPECT_EQ(counters[sscBlocksRead], 1);
}

// Creating a file's header inside a transaction: block 0 exists only in
// the transaction until its commit writes it.
class AddHeaderTest : public ::testing::Test {
protected:
  static constexpr TnxBlockSignature kNX2{'N', 'X', '!', '2'};

  // A new, empty file on disk, opened and not attached.
  TnxBaseFile& NewFile(const std::string& aName, TnxBlockSize aSize = nxbs8k) {
    const std::u16string path = FilesU16(fx_.Dir().Path(aName));
    files_.push_back(std::make_unique<TnxBaseFile>(path));
    TnxBaseFile& file = *files_.back();
    file.fiBufMgr = &fx_.BufMgr();
    file.fiBlockSize = aSize;
    // Set before the header is added, and checked again after reopening.
    file.fiZirezVersion = 47005;
    file.fiStreamEngineName = u"nx1xDefault";
    file.OpenFile(omReadWrite, smExclusive, false, true);
    return file;
  }
  // Detached and closed, so that another object may open it.
  void Close(TnxBaseFile& aFile) {
    fx_.BufMgr().RemoveFile(aFile);
    aFile.CloseFile();
  }
  TnxBaseFile& Reopen(const std::string& aName) {
    return fx_.OpenOnly(FilesU16(fx_.Dir().Path(aName)));
  }

  testing::TStorageFixture fx_;
  std::vector<std::unique_ptr<TnxBaseFile>> files_;
};

TEST_F(AddHeaderTest, CommittedHeaderIsWrittenAndOpensAgain) {
  TnxBaseFile& file = NewFile("new.nx2");
  TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
  // AddHeader returns 0 on success and binds the file to the fixture's buffer manager.
  ASSERT_EQ(file.AddHeader(trans, {}, kNX2), 0u);
  EXPECT_EQ(TnxBufferManager::OwnerOf(file), &fx_.BufMgr());
  // 8192 minus 4 bytes is usable in a block.
  EXPECT_EQ(file.fiBlockSizeBytes, 8192u - 4);
  // Only block 0 is in use so far, and only within the transaction.
  EXPECT_EQ(file.fiTransUsedBlocks, 1u);
  // The new header allocates at once: its first block is block 1.
  TnxBlockAccess access(file, nullptr, u"new", 0);
  {
    auto header = access.HeaderAccess(&trans, true);
    TnxBlockGuard block;
    block.Hold(header->GetNewBlock(trans, 0, block.ReleaseMethod()));
    EXPECT_EQ(nxLoadBlockCommonHeader(block.Block()).bchThisBlock, 1u);
    // One last byte is reserved, and a 16-byte section is placed just before it.
    EXPECT_EQ(header->RegisterHeaderSection("Record", 16, true, false), file.fiBlockSizeBytes - 1 - 16);
  }
  EXPECT_EQ(fx_.Dir().Read("new.nx2").size(), 0u) << "nothing on disk before the commit";
  const TnxLSN lsn = trans.LSN();
  fx_.BufMgr().CommitTransaction(&trans, nullptr, false);
  Close(file);

  const std::string disk = fx_.Dir().Read("new.nx2");
  ASSERT_GE(disk.size(), 2 * 8192u);
  EXPECT_EQ(disk.substr(0, 4), "NX!2");
  TnxBaseFile& again = Reopen("new.nx2");
  ASSERT_EQ(fx_.AddFile(again).Result, 0u);
  EXPECT_EQ(again.fiBlockSize, nxbs8k);
  // After the commit, block 0 and the new block 1 are in use.
  EXPECT_EQ(again.fiUsedBlocks, 2u);
  EXPECT_EQ(again.fiZirezVersion, 47005);
  EXPECT_EQ(again.fiStreamEngineName, u"nx1xDefault");
  EXPECT_EQ(fx_.BufMgr().FileLSN(again), lsn);
  TnxBlockAccess reopened(again, nullptr, u"new", 0);
  // The section registered as "Record" is expected at the same offset under a name with different
  // case.
  EXPECT_EQ(reopened.HeaderAccess(nullptr, false)->RegisterHeaderSection("RECORD", 16, false, false),
            again.fiBlockSizeBytes - 1 - 16);
}

TEST_F(AddHeaderTest, RolledBackHeaderLeavesNothing) {
  TnxBaseFile& file = NewFile("gone.nx2");
  TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
  ASSERT_EQ(file.AddHeader(trans, {}, kNX2), 0u);
  fx_.BufMgr().RollbackTransaction(&trans);
  // After rollback the file has no cached blocks and the transaction is bound to no file.
  EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), 0);
  EXPECT_TRUE(trans.BoundFiles().empty());
  Close(file);
  EXPECT_EQ(fx_.Dir().Read("gone.nx2").size(), 0u);
}

TEST_F(AddHeaderTest, EncryptedHeaderOpensWithItsPasswordOnly) {
  TnxBaseFile& file = NewFile("enc.nx2", nxbs4k);
  file.fiEncryptionEngineName = u"nx1xDefault";
  TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
  ASSERT_EQ(file.AddHeader(trans, {u"geheim"}, kNX2), 0u);
  ASSERT_TRUE(file.fiEncryptionEngine);
  const uint32_t reserve = TnxBaseEncryptionEngine::ReservedSpacePerBlock(u"nx1xDefault", false, nxbs4k);
  // The engine's reserve per block is taken from the usable size as well.
  EXPECT_EQ(file.fiBlockSizeBytes, 4096u - reserve - 4);
  TnxBlockAccess access(file, nullptr, u"enc", 0);
  {
    auto header = access.HeaderAccess(&trans, true);
    TnxBlockGuard block;
    block.Hold(header->GetNewBlock(trans, 0, block.ReleaseMethod()));
    // Fills 64 bytes after the common header, to look for them on disk below.
    std::memset(block.Block() + nxBlockCommonHeaderSize, 0x6B, 64);
  }
  fx_.BufMgr().CommitTransaction(&trans, nullptr, false);
  Close(file);
  // Block 1 is enciphered on disk.
  const std::string disk = fx_.Dir().Read("enc.nx2");
  ASSERT_GE(disk.size(), 2 * 4096u);
  EXPECT_NE(disk.substr(4096 + nxBlockCommonHeaderSize, 64), std::string(64, '\x6B'));

  TnxBaseFile& wrong = Reopen("enc.nx2");
  // The wrong password yields nxeInvalidPassword as the result, not as an exception.
  EXPECT_EQ(fx_.AddFile(wrong, {u"falsch"}).Result, nxeInvalidPassword);
  wrong.CloseFile();
  TnxBaseFile& right = Reopen("enc.nx2");
  ASSERT_EQ(fx_.AddFile(right, {u"geheim"}).Result, 0u);
  TnxBlockGuard block;
  block.Hold(fx_.BufMgr().GetBlock(right, nullptr, 1, block.ReleaseMethod()));
  EXPECT_EQ(block.Block()[nxBlockCommonHeaderSize], 0x6B);
}

// What the format or the engine refuses: a code from the engine, an
// exception from the format; block 0 goes with the rollback either way.
TEST_F(AddHeaderTest, RefusedHeaders) {
  struct TCase {
    const char* what;
    TnxBlockSignature signature;
    std::u16string engine;
    std::vector<std::u16string> passwords;
    uint32_t result;  // the answer
    // Exactly one of result and raised is nonzero in each case.
    uint32_t raised;  // or the code raised
  };
  const TCase cases[] = {
      {"old format", {'N', 'X', '!', '1'}, u"", {}, 0, nxeCapabilityNotSupported},
      {"unknown format", {'A', 'B', 'C', 'D'}, u"", {}, 0, nxeCannotOpenFile},
      {"two keys", kNX2, u"nx1xDefault", {u"a", u"b"}, nxeInvalidParameter, 0},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TnxBaseFile& file = NewFile("refused" + std::to_string(n++) + ".nx2");
    file.fiEncryptionEngineName = c.engine;
    TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
    uint32_t result = 0;
    EXPECT_EQ(ErrorCodeOf([&] { result = file.AddHeader(trans, c.passwords, c.signature); }), c.raised);
    EXPECT_EQ(result, c.result);
    // A refused header leaves no encryption engine behind.
    EXPECT_FALSE(file.fiEncryptionEngine);
    fx_.BufMgr().RollbackTransaction(&trans);
    EXPECT_EQ(fx_.BufMgr().CachedBlocks(file), 0);
    Close(file);
  }
  // No buffer manager to keep the header in.
  TnxBaseFile& loose = NewFile("loose.nx2");
  // Without a buffer manager, AddHeader raises nxeInvalidFileData.
  loose.fiBufMgr = nullptr;
  TnxBaseTransaction trans(fx_.BufMgr(), nullptr, false, false);
  EXPECT_EQ(ErrorCodeOf([&] { loose.AddHeader(trans, {}, kNX2); }), nxeInvalidFileData);
}

}  // namespace
}  // namespace revurov
