/*
 * Tests the on-disk journal engines against a folder holding a three-block data file. The writing
 * tests check the layout: a 12-byte header with the magic, a complete flag that only
 * FinalizeJournal sets, and the kind. Then come one 268-byte entry header and one 4096-byte image
 * per block, and the tests check which images each kind writes. The recovery tests run the static
 * Check over a folder of journals and check which blocks are undone or redone, which journals are
 * dropped or kept, and what the recovery and terminate hooks are told. A fault-injecting file-ops
 * object counts syncs and forces failures.
 */
#include "storage/journal/journal_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/platform_interface.h"
#include "platform/rtl/text.h"
#include "storage/files.h"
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

// The block size used by the data file and by every journal image; block N starts at byte N * 4096
// of the data file.
constexpr uint32_t kJournalEngineBlock = 4096;

// One call seen by the recovery hook: the journal's state, its bare file name and the message
// text.
struct THookCall {
  TnxJournalState State;
  std::u16string FileName;
  std::u16string Text;
};
// Shared with the hook functions and reset by SetUp for each test: the calls seen, the answer the
// hook gives, and how often terminate was asked for.
std::vector<THookCall> gHookCalls;
bool gHookAnswer = true;
int gTerminates = 0;

// Records each call. Check uses its answer where the choice is left to the hook: true redoes a
// kind-0 journal and false undoes it.
bool RecordingHook(TnxJournalState aState, const std::u16string&, const std::u16string&,
                   const std::u16string& aFileName, const std::u16string& aText) {
  gHookCalls.push_back({aState, aFileName, aText});
  return gHookAnswer;
}

std::string JournalEngineFill(char aByte, uint32_t aBytes = kJournalEngineBlock) { return std::string(aBytes, aByte); }
const uint8_t* JournalEngineBytes(const std::string& aText) { return reinterpret_cast<const uint8_t*>(aText.data()); }

class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    gHookCalls.clear();
    gHookAnswer = true;
    gTerminates = 0;
    // Both platform hooks go to the recorders; TearDown resets them.
    nxPlatformJournalRecoveryDialog = RecordingHook;
    nxPlatformTerminate = [] { ++gTerminates; };
    // A data file of blocks "A", "B", "C".
    dir.Write("t.nx1", JournalEngineFill('A') + JournalEngineFill('B') + JournalEngineFill('C'));
  }
  void TearDown() override { nxResetPlatformHooks(); }

  std::u16string U16(const std::string& aText) const { return platform::Utf8ToUtf16(aText); }
  std::u16string Folder() const { return U16(dir.Dir()); }
  // Journals are named by number with the .n$2 extension in the test folder, e.g. 4 gives 4.n$2.
  std::u16string JournalName(int aNumber) const { return U16(dir.Path(std::to_string(aNumber) + ".n$2")); }
  // Read at its offset: the data file may be sparse and gigabytes long.
  std::string Block(int64_t aNumber) const {
    platform::TFile file(platform::PosixFileOps());
    std::string got(kJournalEngineBlock, '\0');
    int64_t done = 0;
    // A failed open or read yields a marker that never equals a block, and a short read shrinks
    // the result, so a missing block fails the comparison.
    if (file.Open(dir.Path("t.nx1"), platform::TOpenFlags::ofRead) != 0 ||
        platform::PosixFileOps().ReadAt(file.Handle(), aNumber * kJournalEngineBlock, got.data(), kJournalEngineBlock, done) != 0)
      return "(unreadable)";
    got.resize(static_cast<size_t>(done));
    return got;
  }

  // A complete journal of class E changing block aNumber from aBefore to aAfter.
  template <class E = Tnx1xJournalEngine>
  void WriteJournal(int aJournal, TnxBlockNumber aNumber, char aBefore, char aAfter, bool aComplete = true) {
    TnxBaseFile file(U16(dir.Path("t.nx1")));
    E journal(JournalName(aJournal));
    journal.PrepareJournal();
    const std::string before = JournalEngineFill(aBefore), after = JournalEngineFill(aAfter);
    journal.AddBlock(file, aNumber, JournalEngineBytes(before), JournalEngineBytes(after));
    journal.FinalizeJournal();
    if (!aComplete) {
      // As a crash before the complete flag leaves it.
      const std::string name = std::to_string(aJournal) + ".n$2";
      std::string bytes = dir.Read(name);
      // Bytes 4 to 7 of the header hold the complete flag; zeroing them makes the journal look
      // unfinished.
      bytes.replace(4, 4, std::string(4, '\0'));
      dir.Write(name, bytes);
    }
  }

  TempDir dir;
};

TEST_F(JournalTest, EachClassWritesItsImagesAndMarksTheJournalComplete) {
  struct TCase {
    int32_t Kind;
    std::vector<uint8_t> ImageKinds;  // for one existing and one new block
  } cases[] = {{0, {0xFF, 0, 0}}, {1, {0, 0}}, {2, {0xFF}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    TnxBaseFile file(U16(dir.Path("t.nx1")));
    std::unique_ptr<Tnx1xJournalEngine> journal;
    if (c.Kind == 0) journal = std::make_unique<Tnx1xJournalEngine>(JournalName(1));
    if (c.Kind == 1) journal = std::make_unique<Tnx1xCommitJournalEngine>(JournalName(1));
    if (c.Kind == 2) journal = std::make_unique<Tnx1xRollbackJournalEngine>(JournalName(1));
    journal->PrepareJournal();
    const std::string before = JournalEngineFill('b'), after = JournalEngineFill('a');
    journal->AddBlock(file, 1, JournalEngineBytes(before), JournalEngineBytes(after));
    journal->AddBlock(file, 7, nullptr, JournalEngineBytes(after));  // beyond the committed blocks
    std::string bytes = dir.Read("1.n$2");
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "NXJH");
    // Entries reach the file as blocks are added, but the flag stays zero until FinalizeJournal.
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "complete before FinalizeJournal";
    journal->FinalizeJournal();
    bytes = dir.Read("1.n$2");
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\xFF'));
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]), c.Kind);
    // Each entry holds its magic at 0, its image kind at 9, the data file's bare name after a
    // length byte at 12, and its image from 268.
    ASSERT_EQ(bytes.size(), 12 + c.ImageKinds.size() * (268 + kJournalEngineBlock));
    for (size_t i = 0; i < c.ImageKinds.size(); ++i) {
      const std::string entry = bytes.substr(12 + i * (268 + kJournalEngineBlock), 268 + kJournalEngineBlock);
      EXPECT_EQ(entry.substr(0, 4), "NXJR");
      EXPECT_EQ(static_cast<uint8_t>(entry[9]), c.ImageKinds[i]);
      EXPECT_EQ(entry.substr(12, 6), std::string("\x05t.nx1"));
      EXPECT_EQ(entry.substr(268), JournalEngineFill(c.ImageKinds[i] == 0xFF ? 'b' : 'a'));
    }
    // Invalidate deletes the journal file.
    journal->Invalidate();
    EXPECT_FALSE(dir.Exists("1.n$2"));
  }
}

TEST_F(JournalTest, WritingSyncsEntriesThenFlagThenFolderAndInvalidationRemovesTheJournalDurably) {
  TFaultFileOps ops;
  TnxBaseFile file(U16(dir.Path("t.nx1")));
  Tnx1xJournalEngine journal(JournalName(1), ops);
  journal.PrepareJournal();
  const std::string image = JournalEngineFill('x');
  journal.AddBlock(file, 0, JournalEngineBytes(image), JournalEngineBytes(image));
  // AddBlock alone syncs nothing. FinalizeJournal syncs data twice, entries then flag, and syncs
  // the folder once.
  EXPECT_EQ(ops.Calls(TFileOp::DataSync), 0);
  journal.FinalizeJournal();
  EXPECT_EQ(ops.Calls(TFileOp::DataSync), 2);
  EXPECT_EQ(ops.Calls(TFileOp::SyncDirectory), 1);
  // Invalidate unlinks the journal and syncs the folder, with no further data sync.
  journal.Invalidate();
  EXPECT_EQ(ops.Calls(TFileOp::DataSync), 2);
  EXPECT_EQ(ops.Calls(TFileOp::Unlink), 1);
  EXPECT_EQ(ops.Calls(TFileOp::SyncDirectory), 2);
}

TEST_F(JournalTest, AFailedSyncFailsTheWriteAndAnIncompleteJournalIsDropped) {
  TFaultFileOps ops;
  // The first data sync, the one for the entries, fails.
  ops.FailCall(TFileOp::DataSync, 1);
  {
    TnxBaseFile file(U16(dir.Path("t.nx1")));
    Tnx1xJournalEngine journal(JournalName(1), ops);
    journal.PrepareJournal();
    const std::string image = JournalEngineFill('x');
    journal.AddBlock(file, 0, JournalEngineBytes(image), JournalEngineBytes(image));
    EXPECT_HAS_TEXT(testing::MessageOf<Enx1xJournalEngineException>([&] { journal.FinalizeJournal(); }),
                    u"Journal flush failed");
  }
  // Once the engine's scope ends, the unfinished journal is gone.
  EXPECT_FALSE(dir.Exists("1.n$2"));
}

TEST_F(JournalTest, AnExistingJournalIsNeverOverwritten) {
  dir.Write("1.n$2", "keep");
  Tnx1xJournalEngine journal(JournalName(1));
  // PrepareJournal refuses a name that already exists and leaves that file's bytes as they were.
  EXPECT_THROW(journal.PrepareJournal(), Enx1xJournalEngineException);
  EXPECT_EQ(dir.Read("1.n$2"), "keep");
}

TEST_F(JournalTest, FilesTheJournalCannotNameFailBeforeAnythingIsWritten) {
  TempDir other;
  other.Write("t.nx1", JournalEngineFill('A'));
  // 250 + 6 + 4 = 260 UTF-8 bytes, more than a one-byte length in the 256-byte name field can
  // hold.
  const std::string longName = std::string(250, 'n') + "\xC3\xA4\xC3\xA4\xC3\xA4.nx1";  // 260 bytes
  dir.Write(longName, JournalEngineFill('A'));
  // One data file lies outside the journal's folder and the other has too long a name; AddBlock
  // refuses both.
  for (const std::u16string& name : {U16(other.Path("t.nx1")), U16(dir.Path(longName))}) {
    TnxBaseFile file(name);
    Tnx1xJournalEngine journal(JournalName(1));
    journal.PrepareJournal();
    const std::string image = JournalEngineFill('x');
    try {
      journal.AddBlock(file, 0, JournalEngineBytes(image), JournalEngineBytes(image));
      ADD_FAILURE() << "accepted";
    } catch (const Enx1xJournalEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeInvalidParameter);
    }
    // The refusal comes before any entry is written, so only the 12-byte header is on disk.
    EXPECT_EQ(dir.Read("1.n$2").size(), 12u);
  }
}

TEST_F(JournalTest, CheckOfAMissingFolderRaises10018) {
  try {
    Tnx1xJournalEngine::Check(u"alias", U16(dir.Path("missing")));
    ADD_FAILURE() << "no error";
  } catch (const Enx1xJournalEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeAliasDirectoryMissing);
  }
}

TEST_F(JournalTest, CheckLeavesAFolderWithoutJournalsAlone) {
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_TRUE(gHookCalls.empty());
  // Only the data file remains and the hook was never called.
  EXPECT_EQ(dir.Count(), 1u);
}

TEST_F(JournalTest, AnIncompleteOrEmptyJournalIsDroppedWithoutTouchingData) {
  WriteJournal(1, 1, 'B', 'z', false);
  dir.Write("2.n$2", "");     // made ahead for a commit that never came
  dir.Write("3.n$2", "NXJ");  // a header cut short
  // Made ahead, written, and cut by a power loss that kept the size and
  // some sectors but not the header's.
  dir.Write("4.n$2", std::string(600, '\0') + JournalEngineFill('z', 3000));
  // The zero-filled 4.n$2 has no magic yet is still taken as incomplete and deleted. A file with
  // other bytes in place of the magic is kept instead. None of the four changes block 1.
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(1), JournalEngineFill('B'));
  EXPECT_EQ(dir.Count(), 1u);
  // The empty one is no interrupted commit: the hook hears of the others.
  ASSERT_EQ(gHookCalls.size(), 3u);
  for (const THookCall& call : gHookCalls) EXPECT_EQ(call.State, jsIncomplete);
  EXPECT_EQ(gHookCalls[0].FileName, u"1.n$2");
  EXPECT_EQ(gHookCalls[1].FileName, u"3.n$2");
  EXPECT_EQ(gHookCalls[2].FileName, u"4.n$2");
}

TEST_F(JournalTest, ACompleteJournalIsUndoneOrRedoneByKindAndClass) {
  struct TCase {
    const char* Name;
    int32_t WriterKind;
    int32_t CheckKind;
    bool HookAnswer;
    char Expected;
  } cases[] = {
      {"rollback journal undone", 2, 0, true, 'b'},
      {"commit journal redone", 1, 2, true, 'a'},
      {"kind 0, kind-0 check, hook says undo", 0, 0, false, 'b'},
      {"kind 0, kind-0 check, hook says redo", 0, 0, true, 'a'},
      {"kind 0 under a commit class", 0, 1, false, 'a'},
      {"kind 0 under a rollback class", 0, 2, true, 'b'},
  };
  // Kinds 1 and 2 decide alone: commit journals are redone and rollback journals undone. A kind-0
  // journal follows the check kind: 1 redoes, 2 undoes, and 0 asks the hook.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from fresh data, and Check deletes journal 4, so the next case can write it
    // again.
    dir.Write("t.nx1", JournalEngineFill('A') + JournalEngineFill('B') + JournalEngineFill('C'));
    if (c.WriterKind == 0) WriteJournal<Tnx1xJournalEngine>(4, 1, 'b', 'a');
    if (c.WriterKind == 1) WriteJournal<Tnx1xCommitJournalEngine>(4, 1, 'b', 'a');
    if (c.WriterKind == 2) WriteJournal<Tnx1xRollbackJournalEngine>(4, 1, 'b', 'a');
    gHookAnswer = c.HookAnswer;
    Tnx1xJournalEngine::Check(u"alias", Folder(), c.CheckKind);
    EXPECT_EQ(Block(1), JournalEngineFill(c.Expected));
    EXPECT_EQ(Block(0), JournalEngineFill('A'));
    EXPECT_EQ(Block(2), JournalEngineFill('C'));
    EXPECT_FALSE(dir.Exists("4.n$2"));
  }
}

// A commit whose data flush failed is undone by its own journal at once:
// the before images go back and the journal goes; a journal without before
// images cannot undo and stays for Check.
TEST_F(JournalTest, UndoPutsTheBeforeImagesBackAndRemovesTheJournal) {
  struct TCase {
    const char* Name;
    int32_t Kind;
    bool Complete;
    bool Raises;
    char Expected;
  } cases[] = {
      {"both images", 0, true, false, 'b'},
      {"before images only", 2, true, false, 'b'},
      {"after images only", 1, true, true, 'a'},
      {"never completed", 2, false, false, 'a'},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The data file as a failed flush left it: block 1 written already.
    dir.Write("t.nx1", JournalEngineFill('A') + JournalEngineFill('a') + JournalEngineFill('C'));
    std::unique_ptr<Tnx1xJournalEngine> journal;
    if (c.Kind == 0) journal = std::make_unique<Tnx1xJournalEngine>(JournalName(3));
    if (c.Kind == 1) journal = std::make_unique<Tnx1xCommitJournalEngine>(JournalName(3));
    if (c.Kind == 2) journal = std::make_unique<Tnx1xRollbackJournalEngine>(JournalName(3));
    TnxBaseFile file(U16(dir.Path("t.nx1")));
    journal->PrepareJournal();
    const std::string before = JournalEngineFill('b'), after = JournalEngineFill('a');
    journal->AddBlock(file, 1, JournalEngineBytes(before), JournalEngineBytes(after));
    journal->AddBlock(file, 5, nullptr, JournalEngineBytes(after));  // added by the commit: nothing to restore
    // The last case skips FinalizeJournal, leaving the complete flag zero.
    if (c.Complete) journal->FinalizeJournal();
    // Kind 1 holds no before images, so Undo raises and leaves both data and journal. An
    // unfinished journal is deleted without restoring anything, so block 1 keeps 'a'.
    if (c.Raises) {
      EXPECT_THROW(journal->Undo(), EnxBaseJournalEngineException);
    } else {
      journal->Undo();
    }
    EXPECT_EQ(Block(1), JournalEngineFill(c.Expected));
    EXPECT_EQ(Block(0), JournalEngineFill('A'));
    EXPECT_EQ(Block(2), JournalEngineFill('C'));
    EXPECT_EQ(dir.Exists("3.n$2"), c.Raises);
    // The engine is dropped before its file is deleted, so the next case's PrepareJournal, which
    // refuses an existing file, can run.
    journal.reset();
    std::filesystem::remove(dir.Path("3.n$2"));
  }
}

TEST_F(JournalTest, JournalsAreUndoneNewestFirstAndRedoneOldestFirstByNumber) {
  // 9 and 10 sort the other way round as text.
  WriteJournal<Tnx1xRollbackJournalEngine>(9, 1, '1', 'x');
  WriteJournal<Tnx1xRollbackJournalEngine>(10, 1, '2', 'y');
  // Rollbacks are undone newest first: 10 sets block 1 to '2', then 9 sets it to '1'.
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(1), JournalEngineFill('1'));
  WriteJournal<Tnx1xCommitJournalEngine>(9, 1, 'x', '1');
  WriteJournal<Tnx1xCommitJournalEngine>(10, 1, 'y', '2');
  // Commits are redone oldest first: 9 sets block 1 to '1', then 10 sets it to '2'.
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(1), JournalEngineFill('2'));
  EXPECT_EQ(dir.Count(), 1u);
}

TEST_F(JournalTest, AFileWithoutTheMagicIsSkippedAndKeptAndTheNextStillRuns) {
  // Without the NXJH magic the file is reported as jsSkipping and kept, and journal 2 is still
  // undone.
  dir.Write("1.n$2", "NOPE and more bytes");
  WriteJournal<Tnx1xRollbackJournalEngine>(2, 1, 'b', 'a');
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(1), JournalEngineFill('b'));
  EXPECT_TRUE(dir.Exists("1.n$2"));
  EXPECT_FALSE(dir.Exists("2.n$2"));
  ASSERT_EQ(gHookCalls.size(), 1u);
  EXPECT_EQ(gHookCalls[0].State, jsSkipping);
  EXPECT_EQ(gHookCalls[0].FileName, u"1.n$2");
  EXPECT_HAS_TEXT(gHookCalls[0].Text, u"is not a RevurOV formatted file");
}

TEST_F(JournalTest, ABlockBeyondFourGigabytesGoesBackAtItsFullOffset) {
  // 2^20 + 3 blocks of 4096 bytes start at byte 2^32 + 12288, an offset that does not fit in 32
  // bits.
  constexpr TnxBlockNumber kFar = (TnxBlockNumber{1} << 20) + 3;  // 4 GB + 12 KB
  WriteJournal<Tnx1xCommitJournalEngine>(1, kFar, 'b', 'q');
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(kFar), JournalEngineFill('q'));
  EXPECT_EQ(Block(1), JournalEngineFill('B'));
}

// A damaged complete journal: nothing is written anywhere, the journal
// stays, the hook hears jsTrash, the application is asked to end, and
// Check raises.
TEST_F(JournalTest, ADamagedCompleteJournalWritesNothingAndRaises) {
  TempDir outside;
  outside.Write("victim", JournalEngineFill('V'));
  std::filesystem::create_symlink(outside.Path("victim"), dir.Path("link.nx1"));
  // A name with slashes that leads from the test folder up into the other temp folder's victim.
  const std::string escape = "../" + std::filesystem::path(outside.Dir()).parent_path().filename().string() + "/victim";
  struct TCase {
    const char* Name;
    size_t At;  // offset in the journal
    std::string Bytes;
    bool Truncate;
  } cases[] = {
      {"entry magic", 12, "NXJX", false},
      {"block size ordinal 5", 12 + 8, "\x05", false},
      {"image kind 7", 12 + 9, "\x07", false},
      {"dirty reserved bytes", 12 + 10, "\x01", false},
      {"name with a slash", 12 + 12, std::string(1, char(escape.size())) + escape, false},
      {"name \"..\"", 12 + 12, "\x02..", false},
      {"empty name", 12 + 12, std::string(1, '\0'), false},
      {"name is a link out of the folder", 12 + 12, "\x08link.nx1", false},
      {"image cut short", 12 + 268 + 100, "", true},
      {"entry header cut short", 12 + 100, "", true},
  };
  // Each case damages a freshly written complete rollback journal at one spot or cuts it short.
  // The first entry starts at 12, its block size ordinal is at 20, its image kind at 21, its
  // reserved bytes from 22, its name at 24 and its image from 280.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    gHookCalls.clear();
    gTerminates = 0;
    WriteJournal<Tnx1xRollbackJournalEngine>(1, 1, 'b', 'a');
    std::string bytes = dir.Read("1.n$2");
    if (c.Truncate)
      bytes.resize(c.At);
    else
      bytes.replace(c.At, c.Bytes.size(), c.Bytes);
    dir.Write("1.n$2", bytes);
    EXPECT_THROW(Tnx1xJournalEngine::Check(u"alias", Folder()), Enx1xJournalEngineException);
    EXPECT_EQ(dir.Read("t.nx1"), JournalEngineFill('A') + JournalEngineFill('B') + JournalEngineFill('C'));
    EXPECT_EQ(outside.Read("victim"), JournalEngineFill('V'));
    EXPECT_EQ(dir.Read("1.n$2"), bytes);
    ASSERT_EQ(gHookCalls.size(), 1u);
    EXPECT_EQ(gHookCalls[0].State, jsTrash);
    EXPECT_EQ(gTerminates, 1);
    // The damaged journal is removed by hand so the next case can write journal 1 anew.
    std::filesystem::remove(dir.Path("1.n$2"));
  }
}

// The data file is swapped for a link out of the folder at the moment the
// replay opens it: the link is refused, nothing outside is written.
TEST_F(JournalTest, ADataFileSwappedForALinkAtTheOpenIsNotFollowed) {
  TempDir outside;
  outside.Write("victim", JournalEngineFill('V', 3 * kJournalEngineBlock));
  WriteJournal<Tnx1xRollbackJournalEngine>(1, 1, 'b', 'a');
  TFaultFileOps ops;
  // On the first open of t.nx1 while it is still a real file, the file is moved aside and replaced
  // by a link to the victim, so the file Check opens is the link.
  ops.OnOpen([&](const std::string& aName) {
    if (!aName.ends_with("t.nx1") || std::filesystem::is_symlink(dir.Path("t.nx1"))) return;
    std::filesystem::rename(dir.Path("t.nx1"), dir.Path("t.old"));
    std::filesystem::create_symlink(outside.Path("victim"), dir.Path("t.nx1"));
  });
  {
    // While this is in scope, Check's file operations, its open included, go through the fault
    // object.
    platform::ScopedFileOps scoped(ops);
    EXPECT_THROW(Tnx1xJournalEngine::Check(u"alias", Folder()), Enx1xJournalEngineException);
  }
  EXPECT_EQ(outside.Read("victim"), JournalEngineFill('V', 3 * kJournalEngineBlock));
  EXPECT_TRUE(dir.Exists("1.n$2"));
  ASSERT_EQ(gHookCalls.size(), 1u);
  EXPECT_EQ(gHookCalls[0].State, jsTrash);
  EXPECT_HAS_TEXT(gHookCalls[0].Text, u"link");
}

TEST_F(JournalTest, ADamagedHeaderIsSkipped) {
  struct TCase {
    const char* Name;
    size_t At;
    std::string Bytes;
  } cases[] = {{"flag neither 0 nor complete", 4, "\x01"}, {"kind 3", 8, "\x03"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    gHookCalls.clear();
    WriteJournal<Tnx1xRollbackJournalEngine>(1, 1, 'b', 'a');
    std::string bytes = dir.Read("1.n$2");
    bytes.replace(c.At, c.Bytes.size(), c.Bytes);
    dir.Write("1.n$2", bytes);
    Tnx1xJournalEngine::Check(u"alias", Folder());
    EXPECT_EQ(Block(1), JournalEngineFill('B'));
    EXPECT_TRUE(dir.Exists("1.n$2"));
    ASSERT_EQ(gHookCalls.size(), 1u);
    EXPECT_EQ(gHookCalls[0].State, jsSkipping);
    std::filesystem::remove(dir.Path("1.n$2"));
  }
}

TEST_F(JournalTest, ReplayedDataIsSyncedBeforeTheJournalGoes) {
  WriteJournal<Tnx1xRollbackJournalEngine>(1, 1, 'b', 'a');
  TFaultFileOps ops;
  // The first data sync, for the replayed data, fails. Check raises before deleting the journal,
  // so a second run can still undo it.
  ops.FailCall(TFileOp::DataSync, 1);
  {
    platform::ScopedFileOps scoped(ops);
    EXPECT_THROW(Tnx1xJournalEngine::Check(u"alias", Folder()), Enx1xJournalEngineException);
  }
  EXPECT_TRUE(dir.Exists("1.n$2"));
  Tnx1xJournalEngine::Check(u"alias", Folder());
  EXPECT_EQ(Block(1), JournalEngineFill('b'));
  EXPECT_FALSE(dir.Exists("1.n$2"));
}

}  // namespace
}  // namespace revurov
