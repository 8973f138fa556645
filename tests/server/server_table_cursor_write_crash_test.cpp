// A process inserts records through a table cursor, one per fail-safe
// transaction, and is cut at every change it makes to the disk in turn
// (each write, size change, sync, folder sync, create, rename and unlink
// of the file seam), by exiting or by a power loss that drops what was not
// made durable. Once the folder opens again, every insert whose commit
// answered 0 is there, beyond them at most the one in flight, each record
// whole, and every index holds exactly the records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lowlevel/streams/memory_stream.h"
#include "platform/file_ops.h"
#include "server/cursors/server_table_cursor.h"
#include "support/concat.h"
#include "support/position_table.h"
#include "support/power_cut.h"
#include "support/recording_file_ops.h"
#include "support/spawned_child.h"
#include "support/table_check.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

constexpr int kServerTableCursorWriteCrashDone = 3;
constexpr int kServerTableCursorWriteCrashFailed = 7;

// Each field follows from the ID alone, so Check can rebuild the expected bytes of any stored
// record from its ID; for ID 9 the row is Name "n2", Grp 0 and Stamp 991.
PositionRow RowOf(int32_t aID) {
  PositionRow row;
  row.ID = aID;
  row.Name = Concat({"n", std::to_string(aID % 7)});
  row.Grp = aID % 3;
  row.Stamp = 1000 - aID;
  return row;
}

class WriteCrashTest : public PositionTableFixture {
protected:
  using PositionTableFixture::PositionTableFixture;

  // The ack file sits beside the folder rather than in it, so Prepare removes it on its own.
  std::string AckPath() const { return dir.Dir() + ".acks"; }

  // Every cut starts from the same disk state: an emptied folder, no acks, and an empty persistent
  // table W, built and then closed.
  void Prepare() {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) std::filesystem::remove(entry.path());
    std::filesystem::remove(AckPath());
    OpenAll();
    auto dict = PositionDictionary();
    ASSERT_EQ(db->TableBuild(false, u"W", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    CloseAll();
  }

  // Opens W in shared read-write mode on index ByID. Any nonzero answer from CursorOpen gives
  // nullptr, which callers treat as failure.
  TnxServerTableCursor* OpenCursor() {
    TnxAbstractCursor* cursor = nullptr;
    if (db->CursorOpen(cursor, u"W", u"", omReadWrite, smShared, 10000, u"ByID", -1, false, 0, 500, nullptr) != 0)
      return nullptr;
    return static_cast<TnxServerTableCursor*>(cursor);
  }

public:
  [[noreturn]] void Child(int aInserts, int aCut, TCut aKind) {
    TFaultFileOps seam;
    // Folder syncs are tracked only for cuts other than exit.
    if (aKind != cExit) seam.TrackFolders();
    TAckFile acks(AckPath());
    int changes = 0;
    // The cut is armed on the seam before the seam is installed, so the count of changes starts
    // with the first change OpenAll makes.
    CutAtChange(seam, aCut, aKind, changes);
    platform::ScopedFileOps scoped(seam);
    int code = kServerTableCursorWriteCrashFailed;
    try {
      OpenAll();
      TnxServerTableCursor* cursor = OpenCursor();
      if (cursor) {
        holder_ = cursor;
        code = kServerTableCursorWriteCrashDone;
        // The loop stops at the first failed step. A full run leaves the Done code, which tells
        // the parent that the cut was never reached.
        for (int32_t id = 1; id <= aInserts && code == kServerTableCursorWriteCrashDone; ++id) {
          std::vector<uint8_t> record = Record(RowOf(id));
          if (db->TransactionStart(true, false) != 0) {
            code = kServerTableCursorWriteCrashFailed;
          } else if (cursor->RecordInsert(nxltNoLock, record.data(), nullptr) != 0) {
            db->TransactionRollback();
            code = kServerTableCursorWriteCrashFailed;
          } else if (db->TransactionCommit() == 0) {
            // The ack is written only after the commit answers 0. A cut between the two leaves a
            // record on disk with no ack, which is why Check allows one extra record.
            acks.Ack(id);
          } else {
            code = kServerTableCursorWriteCrashFailed;
          }
        }
        cursor->Free();
      }
      CloseAll();
    } catch (...) {
      code = kServerTableCursorWriteCrashFailed;
    }
    // _exit ends the child without running destructors or exit handlers.
    _exit(code);
  }

protected:
  // In a fresh start of this binary.
  int RunChild(int aInserts, int aCut, TCut aKind) {
    // The arguments go as strings in the order that WriteCrashChild parses them back.
    return RunSpawnedChild("write-crash",
                           {dir.Dir(), std::to_string(aInserts), std::to_string(aCut), std::to_string(aKind)});
  }

  std::vector<int32_t> Acks() const {
    std::vector<int32_t> acks;
    std::ifstream in(AckPath(), std::ios::binary);
    int32_t value = 0;
    while (in.read(reinterpret_cast<char*>(&value), 4)) acks.push_back(value);
    return acks;
  }

  // After the folder opened again.
  void Check(int aInserts) {
    const std::vector<int32_t> acks = Acks();
    // Acks must run 1, 2, 3 and so on with no gap, matching the order of the inserts.
    for (size_t i = 0; i < acks.size(); ++i) ASSERT_EQ(acks[i], int32_t(i) + 1);
    TnxServerTableCursor* cursor = OpenCursor();
    ASSERT_NE(cursor, nullptr) << LastMessage();
    holder_ = cursor;
    table_ = cursor->Table();
    const TRecords records = ReadRecords(*table_, nullptr, size_t(Fields().RecordLength()));
    std::vector<int32_t> ids;
    for (const auto& [refNr, record] : records) {
      int32_t id = 0;
      bool isNull = false;
      Fields().GetRecordField(0, record.data(), isNull, &id);
      ids.push_back(id);
      std::vector<uint8_t> expected = Record(RowOf(id));
      // Only the first RecordLength bytes are compared, in both the stored record and the rebuilt
      // one.
      EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + Fields().RecordLength()),
                std::vector<uint8_t>(expected.begin(), expected.begin() + Fields().RecordLength()))
          << "record " << id;
    }
    std::sort(ids.begin(), ids.end());
    const size_t acked = acks.size();
    ASSERT_GE(ids.size(), acked);
    // With 3 acks and 8 inserts, the table must hold 3 or 4 records. With 8 acks it must hold
    // exactly 8.
    ASSERT_LE(ids.size(), std::min<size_t>(acked + 1, size_t(aInserts)));
    // After sorting, the IDs must be exactly 1..k, so no record beyond the first unacked one can
    // survive.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int32_t(i) + 1);
    // Each index must list exactly the records that were read, not one record more or less.
    for (const char16_t* name : {u"ByID", u"ByName", u"ByGrpStamp"})
      ExpectIndexComplete(Index(IndexNo(name)), nullptr, records, platform::Utf16ToUtf8(name));
    cursor->Free();
    holder_ = nullptr;
  }
};

// Arguments: the folder, the inserts, the change to cut at, the kind of cut.
int WriteCrashChild(const std::vector<std::string>& aArgs) {
  TChildFixture<WriteCrashTest> child(aArgs.at(0));
  child.Child(std::stoi(aArgs.at(1)), std::stoi(aArgs.at(2)), TCut(std::stoi(aArgs.at(3))));
}
REVUROV_CHILD_ENTRY("write-crash", WriteCrashChild);

TEST_F(WriteCrashTest, EveryCommittedInsertSurvivesACutAnywhere) {
  CloseAll();
  const int inserts = TestSize(2, 8);
  const int stride = TestSize(3, 1, 6);
  std::vector<TCut> kinds{cExit, cPowerLoss};
  if (LongTests()) kinds.push_back(cSectors);
  for (TCut kind : kinds) {
    int cut = 1;
    // The cut steps forward by stride, and each step runs a fresh child from the state Prepare
    // leaves.
    for (; cut <= 5000; cut += stride) {
      SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(cut));
      Prepare();
      const int code = RunChild(inserts, cut, kind);
      ASSERT_TRUE(code == kServerTableCursorWriteCrashDone || code == 0) << code;
      OpenAll();
      Check(inserts);
      CloseAll();
      // Stops at the first failure so that later cuts do not repeat it.
      if (::testing::Test::HasFailure()) return;
      // A Done child was never cut, so every insert committed and every later cut would also be
      // past the end.
      if (code == kServerTableCursorWriteCrashDone) {
        EXPECT_EQ(Acks().size(), size_t(inserts));
        break;
      }
    }
    // The run must have made more than four changes before it finished, and it must have finished
    // within the bound.
    EXPECT_GT(cut, 4);
    EXPECT_LE(cut, 5000);
  }
}

// A fail-safe transaction's commit is journalled and synced before it
// answers; a plain one leaves the writes to the system.
TEST_F(WriteCrashTest, AFailSafeCommitIsJournalledAndSynced) {
  CloseAll();
  Prepare();
  for (const bool failSafe : {false, true}) {
    SCOPED_TRACE(failSafe);
    TRecordingFileOps seam(platform::PosixFileOps());
    platform::ScopedFileOps scoped(seam);
    OpenAll();
    TnxServerTableCursor* cursor = OpenCursor();
    ASSERT_NE(cursor, nullptr) << LastMessage();
    ASSERT_EQ(db->TransactionStart(failSafe, false), 0u);
    TnxBytesStream stream;
    stream.Write("record", 6);
    stream.SetPosition(0);
    ASSERT_EQ(cursor->TableStreamWrite(u"S", stream), 0u) << LastMessage();
    // Only trace entries that follow this point count, so syncs made while opening or writing are
    // ignored.
    const size_t before = seam.Trace.size();
    ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
    bool tableSynced = false, journalSynced = false;
    for (size_t i = before; i < seam.Trace.size(); ++i) {
      tableSynced |= seam.Trace[i] == "sync W.nx1";
      journalSynced |= seam.Trace[i].starts_with("sync ") && seam.Trace[i].ends_with(".n$2");
    }
    // A plain commit must sync neither the table file nor the journal, and a fail-safe commit must
    // sync both.
    EXPECT_EQ(tableSynced, failSafe);
    EXPECT_EQ(journalSynced, failSafe);
    cursor->Free();
    CloseAll();
  }
}

}  // namespace
}  // namespace revurov::testing
