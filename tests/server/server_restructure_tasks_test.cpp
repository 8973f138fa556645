// Pack, restructure and backup through the server database: the records
// arrive whole in the new table, the source is left untouched by every
// failure (a cancel, a refused target, a rename that fails at either step
// of the swap), and no temporary table stays behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_extender.h"
#include "fieldmap/record_mapper_descriptor.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_restructure_tasks.h"
#include "server/server_trans_context.h"
#include "support/concat.h"
#include "support/fault_file_ops.h"
#include "support/position_table.h"
#include "support/power_cut.h"
#include "support/spawned_child.h"
#include "support/task_interrupts.h"
#include "support/temp_dir.h"
#include "support/test_engine.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

// Fixture for the pack, restructure and backup tests. BuildPos fills a table, Rows reads it back
// through every index, and Expected gives the map Rows should return. Finish and Pack wait for a
// task's end, and Leftovers and MainFileSize inspect the folder directly. Other opens a second
// database, which the destructor frees unless the test freed it first.
class RestructureTest : public TableOpsFixture {
protected:
  // Each test starts with the fatal-error flag down, so a flag raised by an earlier test's I/O
  // failure cannot carry over.
  RestructureTest() { nxFatalErrorFlag.store(false); }
  using TableOpsFixture::TableOpsFixture;
  // Frees the second database only if a test opened one through Other and did not free it itself.
  // Tests that free it set other_ back to nullptr, so nothing is freed twice.
  ~RestructureTest() override {
    if (other_) other_->Free();
    nxFatalErrorFlag.store(false);
  }

  // Opens a shared cursor on the fixture's database, or on aDb when given. Any nonzero result
  // gives nullptr, so callers check the pointer and print LastMessage for the reason. The cast
  // holds because the cursor comes from a server database.
  TnxServerTableCursor* Cursor(std::u16string_view aName, TnxOpenMode aMode = omReadOnly,
                               TnxServerDatabase* aDb = nullptr) {
    TnxAbstractCursor* cursor = nullptr;
    if ((aDb ? aDb : db)->CursorOpen(cursor, aName, u"", aMode, smShared, 10000, u"", -1, true, 0, 500, nullptr) != 0)
      return nullptr;
    return static_cast<TnxServerTableCursor*>(cursor);
  }
  // aRows records, ID 0 .. aRows-1; every second one deleted with aHalf.
  void BuildPos(std::u16string_view aName, int aRows, bool aHalf = false) {
    // A fresh position dictionary is built for each call, so every table made here has the same
    // four fields and the same indices.
    auto dict = PositionDictionary();
    ASSERT_EQ(db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName, omReadWrite));
    ASSERT_NE(cursor, nullptr) << LastMessage();
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    // The buffer is the record length plus 16 spare zero bytes, and it is reused for every insert
    // after InitRecord clears it.
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    for (int i = 0; i < aRows; ++i) {
      fields.InitRecord(record.data());
      // Field 0 is the ID, field 2 takes i % 5 and field 3 the stamp i * 7, which Rows and
      // Expected compare. For example, i = 12 gives ID 12, name "n12", field 2 value 2 and stamp
      // 84.
      const int32_t values[] = {i, i % 5, i * 7};
      fields.SetRecordField(0, record.data(), &values[0]);
      // Names cycle through n0 to n12, so many records share a name and any index on it holds
      // duplicates.
      const std::string name = Concat({"n", std::to_string(i % 13)});
      fields.SetRecordField(1, record.data(), ShortString(name).data());
      fields.SetRecordField(2, record.data(), &values[1]);
      fields.SetRecordField(3, record.data(), &values[2]);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    }
    // Without aHalf every record stays live, so there is nothing left to do.
    if (!aHalf) return;
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    // Deletes the records at even read positions while walking the default order. Expected assumes
    // this order matches ascending ID, so even IDs are the deleted ones. An ASSERT failure here
    // returns from BuildPos at once, leaving the table half built.
    for (int i = 0; cursor->RecordGetNext(nxltNoLock, record.data()) == 0; ++i)
      if (i % 2 == 0) {
        ASSERT_EQ(cursor->RecordDelete(nullptr, 0), 0u) << LastMessage();
      }
  }
  // Builds a length-prefixed string in a buffer of at least 256 bytes. For example, "n7" gives 2,
  // 'n', '7' and then zeros, so SetRecordField copying the field's full width never reads past the
  // vector.
  static std::vector<uint8_t> ShortString(const std::string& aText) {
    // The field's whole width is copied: the rest is zeros.
    std::vector<uint8_t> value(std::max<size_t>(aText.size() + 1, 256));
    value[0] = uint8_t(aText.size());
    std::copy(aText.begin(), aText.end(), value.begin() + 1);
    return value;
  }
  // ID -> stamp of every record, read in each index's order; the index
  // names whose key counts differ from the record count are listed.
  std::map<int32_t, int32_t> Rows(std::u16string_view aName, std::vector<std::string>* aBadIndices = nullptr,
                                  TnxServerDatabase* aDb = nullptr) {
    // The map is keyed by ID, so a record read twice by an index overwrites itself. A record an
    // index misses makes that index's map smaller than the reference.
    std::map<int32_t, int32_t> rows;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName, omReadOnly, aDb));
    EXPECT_NE(cursor, nullptr) << LastMessage();
    if (!cursor) return rows;
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    // A table without an indices engine counts zero indices, so only the walk at -1 runs.
    const int32_t indices = cursor->Table()->IndicesEngine() ? cursor->Table()->IndicesEngine()->IndexCount() : 0;
    // Index -1 is walked first, and its result becomes the reference that each real index (0 to
    // IndexCount-1) is compared against. An index is listed by its number in decimal, and only
    // when aBadIndices is given.
    for (int32_t index = -1; index < indices; ++index) {
      EXPECT_EQ(cursor->SwitchToIndex(u"", index, porFalse), 0u);
      EXPECT_EQ(cursor->SetToBegin(), 0u);
      std::map<int32_t, int32_t> seen;
      while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
        int32_t id = 0, stamp = 0;
        bool isNull = false;
        fields.GetRecordField(0, record.data(), isNull, &id);
        fields.GetRecordField(3, record.data(), isNull, &stamp);
        seen[id] = stamp;
      }
      if (index < 0)
        rows = seen;
      else if (seen != rows && aBadIndices)
        aBadIndices->push_back(std::to_string(index));
    }
    // On a failed open the empty map is returned, which cannot equal a non-empty expectation, so
    // the test fails.
    return rows;
  }
  // Holds every ID below aRows, or with aHalf only the odd ones, each mapped to ID * 7. For
  // example, aRows 4 with aHalf gives {1:7, 3:21}.
  static std::map<int32_t, int32_t> Expected(int aRows, bool aHalf) {
    std::map<int32_t, int32_t> rows;
    for (int i = 0; i < aRows; ++i)
      if (!aHalf || i % 2 == 1) rows[i] = i * 7;
    return rows;
  }
  // The task is held in a server object pointer for the whole call, so callers must not touch it
  // after Finish. Status is polled once per millisecond for at most 60000 rounds. If the task
  // never completes, the test fails and the last status read is still returned.
  static TnxTaskStatus Finish(TnxAbstractTaskInfo* aTask) {
    TnxServerObjectPtr<TnxAbstractTaskInfo> task(aTask);
    TnxTaskStatus status;
    bool completed = false;
    for (int i = 0; i < 60000 && !completed; ++i) {
      task->GetStatus(completed, status);
      if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(completed);
    return status;
  }
  uint32_t Pack(std::u16string_view aName) {
    TnxAbstractTaskInfo* task = nullptr;
    // A nonzero result from TablePack itself comes back unchanged and no task is waited for.
    // Otherwise the task's own error code is the result.
    if (const uint32_t result = db->TablePack(aName, u"", task)) return result;
    return Finish(task).tsErrorCode;
  }
  // Files of the folder that belong to no table of the user.
  std::vector<std::string> Leftovers(const std::string& aDir) {
    // Only the folder itself is listed, not its subfolders. Any name beginning with "$" or
    // "nxTableMoves-" counts, so an empty result means no such file stayed behind.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(aDir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("$", 0) == 0 || name.rfind("nxTableMoves-", 0) == 0) found.push_back(name);
    }
    return found;
  }
  uintmax_t MainFileSize(std::u16string_view aName) {
    std::error_code ec;
    // Returns the size of the first file named after the table whose extension is not ".ix", or 0
    // when no such file exists.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir()))
      if (entry.path().stem() == platform::Utf16ToUtf8(aName) && entry.path().extension() != ".ix")
        return std::filesystem::file_size(entry.path(), ec);
    return 0;
  }
  TnxServerDatabase& Other(const std::string& aDir) {
    TnxAbstractDatabase* other = nullptr;
    // The second database is opened through the same session in read-write, shared mode. A failed
    // open is only recorded by EXPECT and does not stop the test.
    EXPECT_EQ(session->DatabaseOpen(other, u"Path", platform::Utf8ToUtf16(aDir), nullptr, omReadWrite, smShared,
                                    10000),
              0u)
        << LastMessage();
    // Kept in other_ so the destructor frees it if the test does not.
    other_ = static_cast<TnxServerDatabase*>(other);
    return *other_;
  }

  // Owned by the fixture between Other and either the destructor or an explicit Free. Every
  // explicit Free is followed by setting this back to nullptr.
  TnxServerDatabase* other_ = nullptr;
};

TEST_F(RestructureTest, APackKeepsTheLiveRecordsInASmallerFile) {
  // 600 records with every even ID deleted leaves 300 live ones, so the packed main file must end
  // up smaller than before.
  BuildPos(u"T", 600, true);
  {
    // A stream of the user's goes along; the name inside stays the table's.
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"T", omReadWrite));
    TnxBytesStream notes;
    // The stream is rewound after writing, so TableStreamWrite takes its eight bytes from the
    // start.
    notes.Write("remember", 8);
    notes.SetPosition(0);
    ASSERT_EQ(cursor->TableStreamWrite(u"Notes", notes), 0u) << LastMessage();
  }
  // Measured before the pack, so the comparison after it sees whether the deleted records' space
  // was given back.
  const uintmax_t before = MainFileSize(u"T");
  ASSERT_EQ(Pack(u"T"), 0u) << LastMessage();
  std::vector<std::string> bad;
  // Every index must list exactly the 300 live IDs with their stamps, which bad being empty
  // confirms.
  EXPECT_EQ(Rows(u"T", &bad), Expected(600, true));
  EXPECT_TRUE(bad.empty());
  EXPECT_LT(MainFileSize(u"T"), before);
  EXPECT_TRUE(Leftovers(dir.Dir()).empty());
  TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"T"));
  // The stream is read back under its old name: it is eight bytes long, as written, so it went
  // along with the pack.
  TnxBytesStream notes;
  ASSERT_EQ(cursor->TableStreamRead(u"Notes", notes), 0u) << LastMessage();
  EXPECT_EQ(notes.GetSize(), 8);
  // The read-only cursor is released before the read-write open below.
  cursor.reset();
  // The table still takes records under its keys.
  TnxServerObjectPtr<TnxServerTableCursor> writer(Cursor(u"T", omReadWrite));
  ASSERT_NE(writer, nullptr);
}

TEST_F(RestructureTest, ARestructureAddsAFieldAndKeepsTheRecords) {
  // 300 records and no deletes, so all IDs 0 to 299 must survive.
  BuildPos(u"T", 300);
  auto dict = PositionDictionary();
  // The target dictionary is the position dictionary plus one Int32 field named Extra.
  dict->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
  TnxDataDictionary old;
  ASSERT_EQ(db->TableGetDictionary(u"T", u"", &old), 0u);
  TnxTableMapperDescriptor mapping;
  // Fields are matched by name between the table's stored dictionary and the target, and any lossy
  // match fails the task (dlaFail). Extra has no source field.
  mapping.MapAllTablesAndFieldsByName(old, *dict, dlaFail);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRestructure(u"T", u"", dict.get(), &mapping, false, task), 0u) << LastMessage();
  ASSERT_EQ(Finish(task).tsErrorCode, 0u) << LastMessage();
  TnxDataDictionary now;
  ASSERT_EQ(db->TableGetDictionary(u"T", u"", &now), 0u);
  // GetFieldFromName gives a negative value when the field is missing, so a result of 0 or more
  // means Extra is now in the table.
  EXPECT_GE(now.FieldsDescriptor().GetFieldFromName(u"Extra"), 0);
  std::vector<std::string> bad;
  EXPECT_EQ(Rows(u"T", &bad), Expected(300, false));
  EXPECT_TRUE(bad.empty());
  EXPECT_TRUE(Leftovers(dir.Dir()).empty());
}

// The swapped-in table opens under its new name without writing: a write
// there would change a live table's dictionary in place, which a torn
// sector at a power loss makes unreadable.
TEST_F(RestructureTest, TheSwappedInTableOpensWithoutWritingItsDictionary) {
  // Both tasks run in turn on the same table, so the restructure works on the table the pack has
  // just swapped in.
  const std::function<uint32_t()> tasks[] = {
      [&] { return Pack(u"T"); },
      [&] {
        auto dict = PositionDictionary();
        dict->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
        TnxDataDictionary old;
        EXPECT_EQ(db->TableGetDictionary(u"T", u"", &old), 0u);
        TnxTableMapperDescriptor mapping;
        mapping.MapAllTablesAndFieldsByName(old, *dict, dlaFail);
        TnxAbstractTaskInfo* task = nullptr;
        if (const uint32_t result = db->TableRestructure(u"T", u"", dict.get(), &mapping, false, task))
          return result;
        return Finish(task).tsErrorCode;
      },
  };
  // 40 records half deleted leaves IDs 1, 3, …, 39 with their stamps.
  BuildPos(u"T", 40, true);
  for (const auto& run : tasks) {
    ASSERT_EQ(run(), 0u) << LastMessage();
    // Closing and reopening everything means the open under the seam below is the first open of
    // the swapped-in files in this state.
    CloseAll();
    OpenAll();
    int writes = -1;
    {
      // The files opened through the cut's seam are closed before it goes.
      TFaultFileOps seam;
      // The seam counts the file operations made while it is installed, so only the cursor open is
      // counted.
      platform::ScopedFileOps scoped(seam);
      TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"T", omReadWrite));
      EXPECT_NE(cursor, nullptr) << LastMessage();
      // Both positioned and plain writes are added together, and the sum must be zero.
      writes = seam.Calls(TFileOp::WriteAt) + seam.Calls(TFileOp::Write);
      cursor.reset();
      CloseAll();
    }
    EXPECT_EQ(writes, 0);
    // Reopened without the seam; the records must still be intact after both tasks.
    OpenAll();
    EXPECT_EQ(Rows(u"T"), Expected(40, true));
  }
}

// The swap's renames and the backup's deletion are told to the folder's
// extenders, asked before any file moves and told once all stand; a veto
// leaves the table as it was and no temporary table behind.
TEST_F(RestructureTest, TheSwapAsksAndTellsTheFolderExtenders) {
  BuildPos(u"T", 40, true);
  // The extender appends what it hears to this log, one entry per notice.
  std::vector<std::u16string> log;
  const TnxEngineActions actions{eaTableRename, eaTableDelete};
  // Builds "f:", the action's number as two digits, then "b" for before or "a" for after. For
  // example, an action numbered 12 heard after gives "f:12a".
  const auto heard = [](TnxEngineAction aAction, bool aBefore) {
    return u"f:" + std::u16string(1, char16_t(u'0' + aAction / 10)) + std::u16string(1, char16_t(u'0' + aAction % 10)) +
           (aBefore ? u"b" : u"a");
  };
  // Listens on the folder for renames and deletions and vetoes nothing (the map is empty), logging
  // with the tag "f".
  auto* listener = nxCreateEngineExtender<TestExtender>(nullptr, &Folder(), actions,
                                                        std::map<TnxEngineAction, uint32_t>{}, &log, u"f");
  ASSERT_EQ(Pack(u"T"), 0u) << LastMessage();
  // One pack makes two renames and one deletion. All three are asked before any is told, and the
  // afters come in the same order as the befores.
  EXPECT_EQ(log, (std::vector<std::u16string>{heard(eaTableRename, true), heard(eaTableRename, true),
                                              heard(eaTableDelete, true), heard(eaTableRename, false),
                                              heard(eaTableRename, false), heard(eaTableDelete, false)}));
  // Freed so that only the vetoing extender below answers the next pack.
  listener->Free();

  // Any rename asked before its files move is answered with this code, and Pack must return the
  // very same number.
  constexpr uint32_t kVeto = 10301;
  nxCreateEngineExtender<TestExtender>(nullptr, &Folder(), actions,
                                       std::map<TnxEngineAction, uint32_t>{{eaTableRename, kVeto}});
  EXPECT_EQ(Pack(u"T"), kVeto);
  // The refused pack leaves the 20 live records and no temporary files.
  EXPECT_EQ(Rows(u"T"), Expected(40, true));
  EXPECT_EQ(Leftovers(dir.Dir()), std::vector<std::string>{});
}

// The restructured table gets the table's password only when its new
// dictionary names an encryption engine; without one it is plain.
TEST_F(RestructureTest, TheNewTableIsEncryptedOnlyWhenItsDictionaryNamesAnEngine) {
  // Opens T with the given password and, when the open succeeds, counts its records. It returns
  // the open's result and the count, and the count stays 0 on a failed open.
  const auto open = [&](std::u16string_view aPassword) {
    TnxAbstractCursor* cursor = nullptr;
    const uint32_t result =
        db->CursorOpen(cursor, u"T", aPassword, omReadOnly, smShared, 10000, u"", -1, true, 0, 500, nullptr);
    TnxServerObjectPtr<TnxAbstractCursor> owned(cursor);
    uint32_t count = 0;
    if (result == 0) {
      EXPECT_EQ(owned->GetRecordCount(count, false), 0u);
    }
    return std::pair<uint32_t, uint32_t>(result, count);
  };
  // Runs once with the old engine named in the new dictionary and once without. Each round builds
  // T with password "pw" and deletes it at the end, so the next round starts from nothing.
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named);
    auto dict = PositionDictionary();
    ASSERT_EQ(db->TableBuild(false, u"T", u"pw", dict.get(), tsPersistent, false), 0u) << LastMessage();
    {
      TnxAbstractCursor* opened = nullptr;
      ASSERT_EQ(db->CursorOpen(opened, u"T", u"pw", omReadWrite, smShared, 10000, u"", -1, true, 0, 500, nullptr), 0u)
          << LastMessage();
      TnxServerObjectPtr<TnxServerTableCursor> cursor(static_cast<TnxServerTableCursor*>(opened));
      TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
      // Only the ID field is set, so the table holds IDs 0 to 4.
      for (int32_t i = 0; i < 5; ++i) {
        fields.InitRecord(record.data());
        fields.SetRecordField(0, record.data(), &i);
        ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
      }
    }
    TnxDataDictionary old;
    ASSERT_EQ(db->TableGetDictionary(u"T", u"pw", &old), 0u) << LastMessage();
    // The table built with a password must report an engine; the named case copies this name into
    // the target dictionary.
    ASSERT_FALSE(old.EncryptionEngine().empty());
    auto wide = PositionDictionary();
    wide->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
    if (named) wide->SetEncryptionEngine(old.EncryptionEngine());
    TnxTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(old, *wide, dlaFail);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure(u"T", u"pw", wide.get(), &mapping, false, task), 0u) << LastMessage();
    ASSERT_EQ(Finish(task).tsErrorCode, 0u);
    // With the right password, five records must be read in both cases.
    EXPECT_EQ(open(u"pw"), std::make_pair(0u, 5u));
    // An open without a password succeeds only when the new table is plain, which is the case
    // where no engine was named.
    EXPECT_EQ(open(u"").first == 0, !named);
    ASSERT_EQ(db->TableDelete(u"T", u"pw"), 0u) << LastMessage();
  }
}

// The restructure's own database allows system tables when the caller's
// does, as its extenders see it.
TEST_F(RestructureTest, TheRestructuresDatabaseTakesTheCallersRightToSystemTables) {
  // Extender that, before each table build, records whether its database allows system tables
  // explicitly. One Watcher is created per database the monitor attaches to.
  class Watcher : public TnxBaseEngineExtender {
  public:
    Watcher(TnxBaseEngineMonitor* aMonitor, TnxServerDatabase* aDatabase, std::vector<bool>* aSeen)
        : TnxBaseEngineExtender(aMonitor, aDatabase, TnxEngineActions{eaTableBuild}), wDatabase(aDatabase),
          wSeen(aSeen) {}
    uint32_t Notify(TnxEngineAction, bool aBefore, TnxEngineArgs) override {
      // Only the before-notice is recorded, so each build adds at most one entry per watcher.
      if (aBefore) wSeen->push_back(wDatabase->ExplicitAllowSystem());
      return 0;
    }

  private:
    TnxServerDatabase* wDatabase;
    std::vector<bool>* wSeen;
  };
  BuildPos(u"T", 20);
  std::vector<bool> seen;
  // The monitor attaches a Watcher to every server database handed to attach, so a database the
  // restructure opens for itself gets one too.
  ComponentPtr<TestMonitor> monitor(new TestMonitor(nullptr));
  monitor->SetServerEngine(engine.get());
  monitor->SetActive(true);
  monitor->attach = [&seen](TestMonitor* aMonitor, TnxExtendableServerObject* aObject) {
    if (auto* database = dynamic_cast<TnxServerDatabase*>(aObject))
      nxCreateEngineExtender<Watcher>(aMonitor, database, &seen);
  };
  // Each round sets the caller's option first and then restructures, and seen is cleared so the
  // round's entries stand alone.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    ASSERT_EQ(db->OptionSet(nxAllowSystemTableAccessOption, allowed ? u"1" : u"0"), 0u);
    seen.clear();
    TnxDataDictionary old;
    ASSERT_EQ(db->TableGetDictionary(u"T", u"", &old), 0u) << LastMessage();
    auto wide = PositionDictionary();
    wide->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
    TnxTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(old, *wide, dlaFail);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure(u"T", u"", wide.get(), &mapping, false, task), 0u) << LastMessage();
    ASSERT_EQ(Finish(task).tsErrorCode, 0u);
    // Exactly one entry means exactly one table build was heard, and its value must equal the
    // caller's setting.
    EXPECT_EQ(seen, std::vector<bool>{allowed});
  }
  // The monitor is released here, while the engine it was given is still alive.
  monitor.reset();
}

// A table with a nested table: each nested table is copied by a node of
// its own into the target's nested table its mapping names (the same path
// when it names none, else relative to it with a leading "." or below the
// target's root), and the root's records and the other nested tables stay
// as they were.
TEST_F(RestructureTest, ANestedTableGoesWhereItsMappingNamesIt) {
  // Adds a nested table with one record type and two Int32 fields, LineID and Qty. The same helper
  // builds the source's and the target's nested tables, so their fields match by name.
  const auto addLines = [](TnxBaseTableDescriptor& aTable, std::u16string_view aName) {
    TnxNestedTableDescriptor* nested = aTable.TablesDescriptor().AddTable(aName);
    nested->AddRecordDescriptor();
    nested->FieldsDescriptor().AddField(u"LineID", u"", nxtInt32, 0, 0, false);
    nested->FieldsDescriptor().AddField(u"Qty", u"", nxtInt32, 0, 0, false);
    return nested;
  };
  // Reads a nested table by its path, for example "T:Lines", into LineID → Qty. A failed open
  // gives an empty map after recording the failure.
  const auto lines = [&](std::u16string_view aName) {
    std::map<int32_t, int32_t> found;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    EXPECT_NE(cursor, nullptr) << LastMessage();
    if (!cursor) return found;
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    EXPECT_EQ(cursor->SetToBegin(), 0u);
    while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      int32_t id = 0, qty = 0;
      bool isNull = false;
      fields.GetRecordField(0, record.data(), isNull, &id);
      fields.GetRecordField(1, record.data(), isNull, &qty);
      found[id] = qty;
    }
    return found;
  };
  std::map<int32_t, int32_t> written;
  for (int32_t i = 0; i < 25; ++i) written[i] = i * 3;

  struct Case {
    const char* name;
    std::u16string mapTo;
    std::u16string filled;  // the target's nested table that takes the lines
    std::u16string empty;
  };
  // For each mapping name, the nested table that must get the lines and the one that must stay
  // empty. Both "" and "." keep the path, while "..:Items" and "Items" both lead to T:Items.
  const Case cases[] = {
      {"no name: the same path", u"", u"T:Lines", u"T:Items"},
      {"\".\": the same path", u".", u"T:Lines", u"T:Items"},
      {"relative", u"..:Items", u"T:Items", u"T:Lines"},
      {"below the root", u"Items", u"T:Items", u"T:Lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is ignored: in the first round no T exists yet, and in later rounds the previous
    // round's table is removed.
    db->TableDelete(u"T", u"");
    auto old = PositionDictionary();
    addLines(*old, u"Lines");
    ASSERT_EQ(db->TableBuild(false, u"T", u"", old.get(), tsPersistent, false), 0u) << LastMessage();
    {
      TnxServerObjectPtr<TnxServerTableCursor> root(Cursor(u"T", omReadWrite));
      TnxServerObjectPtr<TnxServerTableCursor> nested(Cursor(u"T:Lines", omReadWrite));
      ASSERT_TRUE(root && nested) << LastMessage();
      TnxFieldsDescriptor& fields = root->TableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
      for (int32_t i = 0; i < 40; ++i) {
        fields.InitRecord(record.data());
        // Root records get ID i, 0 in field 2 and stamp i * 7, so Rows must return Expected(40,
        // false).
        const int32_t values[] = {i, 0, i * 7};
        fields.SetRecordField(0, record.data(), &values[0]);
        fields.SetRecordField(1, record.data(), ShortString("n").data());
        fields.SetRecordField(2, record.data(), &values[1]);
        fields.SetRecordField(3, record.data(), &values[2]);
        ASSERT_EQ(root->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
      }
      TnxFieldsDescriptor& lineFields = nested->TableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> line(size_t(lineFields.RecordLength()) + 16, 0);
      for (const auto& [id, qty] : written) {
        lineFields.InitRecord(line.data());
        lineFields.SetRecordField(0, line.data(), &id);
        lineFields.SetRecordField(1, line.data(), &qty);
        ASSERT_EQ(nested->RecordInsert(nxltNoLock, line.data(), nullptr), 0u) << LastMessage();
      }
    }
    // The target has Extra and two nested tables, Lines first and then Items, so there is always
    // one table that must stay empty.
    auto now = PositionDictionary();
    now->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
    addLines(*now, u"Lines");
    addLines(*now, u"Items");
    TnxTableMapperDescriptor mapping;
    // The root's record mapper is built by hand so that the nested table can get a mapper of its
    // own below.
    static_cast<TnxRecordMapperDescriptor*>(mapping.AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()))
        ->MapAllFieldsByName(old->FieldsDescriptor(), now->FieldsDescriptor(), dlaFail);
    TnxBaseTableMapperDescriptor* nested = mapping.AddTable(u"Lines", &TnxTableMapperDescriptor::ClassInfo());
    nested->SetMapTo(c.mapTo);
    // TableDescriptor(0) is Lines in both dictionaries, since Lines is the first nested table
    // added to each.
    static_cast<TnxRecordMapperDescriptor*>(nested->AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()))
        ->MapAllFieldsByName(old->TablesDescriptor().TableDescriptor(0)->FieldsDescriptor(),
                             now->TablesDescriptor().TableDescriptor(0)->FieldsDescriptor(), dlaFail);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure(u"T", u"", now.get(), &mapping, false, task), 0u) << LastMessage();
    const TnxTaskStatus status = Finish(task);
    ASSERT_EQ(status.tsErrorCode, 0u) << LastMessage();
    // Both nodes counted: the root's records and the lines.
    EXPECT_EQ(status.tsRecsRead, 40u + written.size());
    EXPECT_EQ(status.tsRecsWritten, 40u + written.size());
    TnxDataDictionary after;
    ASSERT_EQ(db->TableGetDictionary(u"T", u"", &after), 0u);
    EXPECT_GE(after.FieldsDescriptor().GetFieldFromName(u"Extra"), 0);
    EXPECT_EQ(Rows(u"T"), Expected(40, false));
    EXPECT_EQ(lines(c.filled), written);
    // The other nested table exists in the target but must hold no lines.
    EXPECT_EQ(lines(c.empty), (std::map<int32_t, int32_t>{}));
    EXPECT_TRUE(Leftovers(dir.Dir()).empty());
  }
}

// A nested table whose mapping names no table of the target fails the task
// before any record: the table keeps its structure and its lines.
TEST_F(RestructureTest, ANestedMappingToNoTableLeavesTheSource) {
  auto old = PositionDictionary();
  // The source has one nested table, while the target dictionary has none at all.
  TnxNestedTableDescriptor* kid = old->TablesDescriptor().AddTable(u"Lines");
  kid->AddRecordDescriptor();
  kid->FieldsDescriptor().AddField(u"LineID", u"", nxtInt32, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, u"T", u"", old.get(), tsPersistent, false), 0u) << LastMessage();
  auto now = PositionDictionary();
  TnxTableMapperDescriptor mapping;
  static_cast<TnxRecordMapperDescriptor*>(mapping.AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()))
      ->MapAllFieldsByName(old->FieldsDescriptor(), now->FieldsDescriptor(), dlaFail);
  // The nested mapping names a table the target does not have.
  mapping.AddTable(u"Lines", &TnxTableMapperDescriptor::ClassInfo())->SetMapTo(u"Missing");
  TnxAbstractTaskInfo* task = nullptr;
  uint32_t result = db->TableRestructure(u"T", u"", now.get(), &mapping, false, task);
  // The refusal may come from the call itself or from the task, so both paths end in one result.
  if (result == 0) result = Finish(task).tsErrorCode;
  EXPECT_EQ(result, nxeTableDoesNotExist);
  // The nested table still opens under its old path, so the source kept its structure.
  TnxServerObjectPtr<TnxServerTableCursor> lines(Cursor(u"T:Lines"));
  EXPECT_NE(lines, nullptr) << LastMessage();
  EXPECT_TRUE(Leftovers(dir.Dir()).empty());
}

// A field that converts with loss: the mapping's action decides between
// failing the task (the table keeps its old structure and value), an empty
// field, and the nearest value the new type holds.
class RestructureMappingTest : public RestructureTest {
protected:
  // A field type with the units and decimal places passed straight to AddField.
  struct Shape {
    TnxFieldType Type;
    int32_t Units;
    int32_t DecPl;
  };
  // What Run reads back from M: the overall result, the field's null flag, its bytes and its type.
  // The type shows whether the restructure took effect.
  struct Outcome {
    uint32_t Result = 0;
    bool IsNull = false;
    std::vector<uint8_t> Value;  // the field's bytes, as wide as the expectation
    TnxFieldType Type{};
  };

  // Little-endian two's-complement bytes of aValue cut to aSize. For example, Int(300, 4) gives 2C
  // 01 00 00 and Int(-5, 2) gives FB FF.
  static std::vector<uint8_t> Int(int64_t aValue, size_t aSize) {
    std::vector<uint8_t> bytes(aSize);
    for (size_t i = 0; i < aSize; ++i) bytes[i] = uint8_t(uint64_t(aValue) >> (8 * i));
    return bytes;
  }
  // The double's bytes in host order, eight of them.
  static std::vector<uint8_t> Real(double aValue) {
    std::vector<uint8_t> bytes(sizeof aValue);
    std::memcpy(bytes.data(), &aValue, sizeof aValue);
    return bytes;
  }
  // A length byte followed by the characters, with no padding: Short("abc") is 3, 'a', 'b', 'c'.
  // The fill value from the constructor is overwritten by the copy except for the first byte.
  static std::vector<uint8_t> Short(const std::string& aText) {
    std::vector<uint8_t> bytes(1 + aText.size(), uint8_t(aText.size()));
    std::copy(aText.begin(), aText.end(), bytes.begin() + 1);
    return bytes;
  }
  // UTF-16 code units in host order plus one zero unit: Wide(u"ab") is six bytes.
  static std::vector<uint8_t> Wide(const std::u16string& aText) {
    std::vector<uint8_t> bytes((aText.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), aText.data(), aText.size() * 2);
    return bytes;
  }

  // "M" (ID, V of aFrom holding aValue) restructured into V of aTo under
  // aAction; the outcome reads "M" afterwards, whichever structure it has.
  Outcome Run(Shape aFrom, const std::vector<uint8_t>& aValue, Shape aTo, TnxDataLossAction aAction,
              size_t aWidth) {
    // Outcome fields left at their defaults are what a caller sees when the cursor does not open.
    Outcome outcome;
    // The result is ignored, so each call starts by removing the M of the previous call, if there
    // is one.
    db->TableDelete(u"M", u"");
    TnxDataDictionary source, target;
    source.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    source.FieldsDescriptor().AddField(u"V", u"", aFrom.Type, aFrom.Units, aFrom.DecPl, false);
    target.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    target.FieldsDescriptor().AddField(u"V", u"", aTo.Type, aTo.Units, aTo.DecPl, false);
    EXPECT_EQ(db->TableBuild(false, u"M", u"", &source, tsPersistent, false), 0u) << LastMessage();
    {
      TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"M", omReadWrite));
      EXPECT_NE(cursor, nullptr) << LastMessage();
      if (!cursor) return outcome;
      TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
      // The field's whole width is copied: the rest of the value is zeros.
      std::vector<uint8_t> value(aValue);
      // The value is padded with zeros to the source field's length, because SetRecordField copies
      // the field's whole width from the buffer.
      value.resize(std::max<size_t>(value.size(), size_t(fields.FieldDescriptor(1)->Length())), 0);
      fields.InitRecord(record.data());
      const int32_t id = 1;
      fields.SetRecordField(0, record.data(), &id);
      fields.SetRecordField(1, record.data(), value.data());
      EXPECT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    }
    TnxTableMapperDescriptor mapping;
    auto* records = static_cast<TnxRecordMapperDescriptor*>(
        mapping.AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()));
    // ID must map without loss, so only V's action decides the outcome.
    records->AddMapping(u"ID", u"ID", dlaFail);
    records->AddMapping(u"V", u"V", aAction);
    TnxAbstractTaskInfo* task = nullptr;
    outcome.Result = db->TableRestructure(u"M", u"", &target, &mapping, false, task);
    // A refusal from the call and one from the task both land in Result.
    if (outcome.Result == 0) outcome.Result = Finish(task).tsErrorCode;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"M"));
    EXPECT_NE(cursor, nullptr) << LastMessage();
    if (!cursor) return outcome;
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    // Read from the table as it is now, so a failed task shows the source's type and a finished
    // one the target's.
    outcome.Type = fields.FieldDescriptor(1)->FieldType();
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    EXPECT_EQ(cursor->SetToBegin(), 0u);
    EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0u) << LastMessage();
    // The buffer has 16 spare bytes beyond the field length, and it is then cut to aWidth so every
    // comparison is on a fixed number of bytes.
    std::vector<uint8_t> value(size_t(fields.FieldDescriptor(1)->Length()) + 16, 0);
    fields.GetRecordField(1, record.data(), outcome.IsNull, value.data());
    value.resize(aWidth);
    outcome.Value = value;
    return outcome;
  }
};

TEST_F(RestructureMappingTest, EachDataLossActionGivesItsResultForALossyConversion) {
  struct Case {
    const char* name;
    Shape from;
    std::vector<uint8_t> value;
    Shape to;
    std::vector<uint8_t> bestFit;
  };
  // Each case gives the source value and the best-fit value. 300 into Int8 gives 127, -5 into
  // Word16 gives 0, 2^40 into Int32 gives INT32_MAX, 1e12 into Int16 gives 32767, strings are cut
  // to the new length and "12x" gives 0.
  const Case cases[] = {
      {"Int32 300 into Int8", {nxtInt32, 0, 0}, Int(300, 4), {nxtInt8, 0, 0}, Int(127, 1)},
      {"Int32 -5 into Word16", {nxtInt32, 0, 0}, Int(-5, 4), {nxtWord16, 0, 0}, Int(0, 2)},
      {"Int64 2^40 into Int32", {nxtInt64, 0, 0}, Int(int64_t(1) << 40, 8), {nxtInt32, 0, 0}, Int(INT32_MAX, 4)},
      {"Double 1e12 into Int16", {nxtDouble, 0, 0}, Real(1e12), {nxtInt16, 0, 0}, Int(32767, 2)},
      {"ShortString 11 chars into 5", {nxtShortString, 20, 0}, Short("hello world"), {nxtShortString, 5, 0},
       Short("hello")},
      {"WideString 8 chars into 4", {nxtWideString, 20, 0}, Wide(u"abcdefgh"), {nxtWideString, 4, 0},
       Wide(u"abcd")},
      {"WideString into ShortString of 3", {nxtWideString, 20, 0}, Wide(u"wxyz"), {nxtShortString, 3, 0},
       Short("wxy")},
      {"ShortString not a number into Int32", {nxtShortString, 10, 0}, Short("12x"), {nxtInt32, 0, 0}, Int(0, 4)},
  };
  const TnxDataLossAction actions[] = {dlaFail, dlaNull, dlaBestFit};
  for (const Case& c : cases) {
    // Wide enough for both the kept source value and the best fit. For "Int32 300 into Int8" this
    // is max(1, 4) = 4.
    const size_t width = std::max(c.bestFit.size(), c.value.size());
    for (TnxDataLossAction action : actions) {
      SCOPED_TRACE(std::string(c.name) + " / " + platform::Utf16ToUtf8(nxDataLossActionIdent(action)));
      const Outcome got = Run(c.from, c.value, c.to, action, width);
      if (action == dlaFail) {
        // dlaFail refuses the whole task, so the original value must be read back, padded with
        // zeros to width.
        EXPECT_EQ(got.Result, nxeInvalidFieldTransformation) << LastMessage();
        // The table keeps its structure and its value.
        EXPECT_EQ(got.Type, c.from.Type);
        EXPECT_FALSE(got.IsNull);
        std::vector<uint8_t> kept = c.value;
        kept.resize(width, 0);
        EXPECT_EQ(got.Value, kept);
      } else {
        EXPECT_EQ(got.Result, 0u) << LastMessage();
        EXPECT_EQ(got.Type, c.to.Type);
        if (action == dlaNull) {
          EXPECT_TRUE(got.IsNull);
        } else {
          EXPECT_FALSE(got.IsNull);
          // Only the best fit's own bytes are compared. For Int8 that is the single byte 7F, since
          // the wider field read may hold other bytes beyond it.
          std::vector<uint8_t> want = c.bestFit;
          want.resize(width, 0);
          std::vector<uint8_t> have = got.Value;
          have.resize(c.bestFit.size());
          want.resize(c.bestFit.size());
          EXPECT_EQ(have, want);
        }
      }
      // Checked after every action, failed tasks included.
      EXPECT_TRUE(Leftovers(dir.Dir()).empty());
    }
  }
}

// A value the new type holds exactly arrives whatever the action.
TEST_F(RestructureMappingTest, ALosslessConversionKeepsTheValueUnderEveryAction) {
  struct Case {
    const char* name;
    Shape from;
    std::vector<uint8_t> value;
    Shape to;
    std::vector<uint8_t> expected;
  };
  // Each value fits its new type exactly, so dlaFail, dlaNull and dlaBestFit must all deliver it
  // unchanged.
  const Case cases[] = {
      {"Int8 into Int64", {nxtInt8, 0, 0}, Int(-7, 1), {nxtInt64, 0, 0}, Int(-7, 8)},
      {"Int32 into Double", {nxtInt32, 0, 0}, Int(123456, 4), {nxtDouble, 0, 0}, Real(123456.0)},
      {"ShortString into a wider one", {nxtShortString, 5, 0}, Short("abc"), {nxtShortString, 20, 0}, Short("abc")},
      {"ShortString into WideString", {nxtShortString, 10, 0}, Short("abc"), {nxtWideString, 10, 0}, Wide(u"abc")},
      {"ShortString digits into Int32", {nxtShortString, 10, 0}, Short("4711"), {nxtInt32, 0, 0}, Int(4711, 4)},
  };
  for (const Case& c : cases)
    for (TnxDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
      SCOPED_TRACE(std::string(c.name) + " / " + platform::Utf16ToUtf8(nxDataLossActionIdent(action)));
      // The width is the expected value's size, so for "Int8 into Int64" all eight bytes must be
      // FF FF … F9 FF, which is -7 sign-extended.
      const Outcome got = Run(c.from, c.value, c.to, action, c.expected.size());
      EXPECT_EQ(got.Result, 0u) << LastMessage();
      EXPECT_EQ(got.Type, c.to.Type);
      EXPECT_FALSE(got.IsNull);
      EXPECT_EQ(got.Value, c.expected);
    }
}

TEST_F(RestructureTest, TheEntryPointsRefuseBeforeTheyBuildAnything) {
  BuildPos(u"T", 10);
  TempDir otherDir;
  // A second database is opened so that a valid target exists beside the refused ones.
  TnxServerDatabase& other = Other(otherDir.Dir());
  TnxAbstractTaskInfo* task = nullptr;
  auto dict = PositionDictionary();
  TnxTableMapperDescriptor mapping;
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t result;
  };
  // Each case is refused by the call itself: no task is made, and the folder must have no
  // temporary files.
  const Case cases[] = {
      {"pack of no name", [&] { return db->TablePack(u"", u"", task); }, nxeTableDoesNotExist},
      {"pack of a missing table", [&] { return db->TablePack(u"None", u"", task); }, nxeTableDoesNotExist},
      {"restructure of a child", [&] { return db->TableRestructure(u"T:Kid", u"", dict.get(), &mapping, false, task); },
       nxeInvalidParameter},
      {"backup into the same folder", [&] { return db->TableBackup(u"T", u"", db, task); }, nxeSameTable},
      {"backup into nothing", [&] { return db->TableBackup(u"T", u"", nullptr, task); }, nxeInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.result);
    // task starts as nullptr and must still be nullptr after every refusal.
    EXPECT_EQ(task, nullptr);
    EXPECT_TRUE(Leftovers(dir.Dir()).empty());
  }
  (void)other;
}

TEST_F(RestructureTest, ABackupGoesIntoAnotherFolderAndLeavesTheSource) {
  // 250 records half deleted leaves 125 live ones in both the source and the backup.
  BuildPos(u"T", 250, true);
  TempDir otherDir;
  TnxServerDatabase& other = Other(otherDir.Dir());
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableBackup(u"T", u"", &other, task), 0u) << LastMessage();
  ASSERT_EQ(Finish(task).tsErrorCode, 0u) << LastMessage();
  EXPECT_EQ(Rows(u"T"), Expected(250, true));
  // The backup is read back through the other database and must match the source, index by index.
  EXPECT_EQ(Rows(u"T", nullptr, &other), Expected(250, true));
  EXPECT_TRUE(Leftovers(otherDir.Dir()).empty());
  // A second backup finds the table there already, and leaves it.
  ASSERT_EQ(db->TableBackup(u"T", u"", &other, task), nxeTableAlreadyExists);
  EXPECT_EQ(Rows(u"T", nullptr, &other), Expected(250, true));
}

// The backup reads the table as the caller's transaction sees it: inside
// a snapshot, records another transaction added later stay out.
TEST_F(RestructureTest, ABackupReadsTheTableAsTheCallersTransactionSeesIt) {
  BuildPos(u"T", 100);
  TempDir otherDir;
  TnxServerDatabase& other = Other(otherDir.Dir());
  // The transaction starts before another database adds records, so its view of T is fixed at 100
  // records.
  ASSERT_EQ(db->TransactionStart(false, true), 0u) << LastMessage();
  EXPECT_EQ(Rows(u"T"), Expected(100, false));
  {
    // A second database on the same folder adds IDs 100 to 119 with stamps i * 7. Its cursor and
    // database are released when the scope ends, before the backup starts.
    TnxAbstractDatabase* opened = nullptr;
    ASSERT_EQ(session->DatabaseOpen(opened, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u)
        << LastMessage();
    TnxServerObjectPtr<TnxAbstractDatabase> writer(opened);
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"T", omReadWrite, static_cast<TnxServerDatabase*>(opened)));
    ASSERT_NE(cursor, nullptr) << LastMessage();
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    for (int32_t i = 100; i < 120; ++i) {
      fields.InitRecord(record.data());
      const int32_t values[] = {i, 0, i * 7};
      fields.SetRecordField(0, record.data(), &values[0]);
      fields.SetRecordField(1, record.data(), ShortString("late").data());
      fields.SetRecordField(2, record.data(), &values[1]);
      fields.SetRecordField(3, record.data(), &values[2]);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    }
  }
  // The caller's transaction still sees only the first 100.
  ASSERT_EQ(Rows(u"T"), Expected(100, false));
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableBackup(u"T", u"", &other, task), 0u) << LastMessage();
  EXPECT_EQ(Finish(task).tsErrorCode, 0u) << LastMessage();
  // Committed only after the backup task has ended.
  EXPECT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  EXPECT_EQ(Rows(u"T", nullptr, &other), Expected(100, false));
  // Outside the transaction all 120 records are visible.
  EXPECT_EQ(Rows(u"T"), Expected(120, false));
}

// While a backup reads through the caller's transaction, the caller can
// end it neither way; once the backup is done the transaction is whole.
TEST_F(RestructureTest, TheTransactionABackupReadsThroughCannotEndUnderIt) {
  BuildPos(u"T", 100);
  TempDir otherDir;
  TnxServerDatabase& other = Other(otherDir.Dir());
  ASSERT_EQ(db->TransactionStart(false, true), 0u) << LastMessage();
  TnxAbstractTaskInfo* task = nullptr;
  {
    // The hold stops the backup's walk partway, so the commit and rollback below come while it is
    // reading.
    TWalkHold hold;
    ASSERT_EQ(db->TableBackup(u"T", u"", &other, task), 0u) << LastMessage();
    ASSERT_TRUE(hold.WaitReached());
    // Both calls are refused with nxeIllegalReentry, and the transaction stays open.
    EXPECT_EQ(db->TransactionCommit(), nxeIllegalReentry);
    EXPECT_EQ(db->TransactionRollback(), nxeIllegalReentry);
  }
  // Called only after the hold's scope has closed.
  EXPECT_EQ(Finish(task).tsErrorCode, 0u) << LastMessage();
  int32_t level = -1;
  // Level 0 means the one transaction started above is still open and was not ended by the refused
  // calls; the commit that follows must succeed.
  EXPECT_EQ(db->TransactionGetLevel(level), 0u);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  EXPECT_EQ(Rows(u"T", nullptr, &other), Expected(100, false));
}

// The caller's database, and with it its transaction, goes while the
// backup walks: the walk stops with 10257, no backup is left and the
// source keeps its records.
TEST_F(RestructureTest, ABackupWhoseTransactionGoesStopsAndLeavesNoTarget) {
  BuildPos(u"T", 100);
  TempDir otherDir;
  TnxServerDatabase& other = Other(otherDir.Dir());
  // The backup runs through its own database, so that database and its transaction can be ended
  // while the walk is held.
  TnxAbstractDatabase* opened = nullptr;
  ASSERT_EQ(session->DatabaseOpen(opened, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u)
      << LastMessage();
  TnxServerObjectPtr<TnxAbstractDatabase> caller(opened);
  ASSERT_EQ(caller->TransactionStart(false, true), 0u) << LastMessage();
  // The context pointer is kept so the releaser thread can poll its stop flag.
  auto* context = dynamic_cast<TnxServerTransContext*>(caller->TransContext());
  ASSERT_NE(context, nullptr);
  TnxAbstractTaskInfo* task = nullptr;
  {
    TWalkHold hold;
    ASSERT_EQ(caller->TableBackup(u"T", u"", &other, task), 0u) << LastMessage();
    ASSERT_TRUE(hold.WaitReached());
    // The context stays until the held walk lets go, so it can be watched
    // until its end has told the walk to stop.
    std::thread releaser([&] {
      // Polls for the flag every millisecond, for at most 20000 rounds. The walk is released even
      // if the flag never comes, so the join below cannot wait forever.
      for (int i = 0; i < 20000 && !context->stcReadersMustStop(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hold.Release();
    });
    // Ends the caller's database on the main thread while the walk is still held.
    caller.reset();
    releaser.join();
  }
  // The walk ends with nxeNoTransaction once its transaction is gone.
  EXPECT_EQ(Finish(task).tsErrorCode, nxeNoTransaction);
  bool exists = true;
  ASSERT_EQ(other.TableExists(u"T", u"", exists, false), 0u);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(Leftovers(otherDir.Dir()).empty());
  EXPECT_EQ(Rows(u"T"), Expected(100, false));
}

// The backup's half-filled target in the other folder goes as well.
TEST_F(RestructureTest, ACancelLeavesTheSourceAndNoTarget) {
  // 3000 records give the walk enough work that the cancel always comes before the copy ends.
  BuildPos(u"T", 3000);
  TempDir otherDir;
  TnxServerDatabase& other = Other(otherDir.Dir());
  // Pack and backup run in turn against the same source, which must stay intact after each cancel.
  const std::function<uint32_t(TnxAbstractTaskInfo*&)> starts[] = {
      [&](TnxAbstractTaskInfo*& aTask) { return db->TablePack(u"T", u"", aTask); },
      [&](TnxAbstractTaskInfo*& aTask) { return db->TableBackup(u"T", u"", &other, aTask); },
  };
  for (const auto& start : starts) {
    TnxAbstractTaskInfo* task = nullptr;
    {
      // Held inside the walk, so the cancel comes before the copy ends.
      TWalkHold hold;
      ASSERT_EQ(start(task), 0u) << LastMessage();
      ASSERT_TRUE(hold.WaitReached());
      // The cancel goes in while the walk is held, and Finish waits only after the hold's scope
      // ends.
      EXPECT_EQ(task->Cancel(), 0u);
    }
    // Both tasks must report nxeUpdateAborted, keep all 3000 records and leave no backup in the
    // other folder.
    EXPECT_EQ(Finish(task).tsErrorCode, nxeUpdateAborted);
    EXPECT_EQ(Rows(u"T"), Expected(3000, false));
    EXPECT_TRUE(Leftovers(dir.Dir()).empty());
    bool exists = true;
    ASSERT_EQ(other.TableExists(u"T", u"", exists, false), 0u);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(Leftovers(otherDir.Dir()).empty());
  }
}

// A cancel that comes at each change the task makes to the disk in turn
// either undoes the task and says so, or comes too late to undo it and the
// task reports what it did: never "Update aborted." beside a finished pack
// or backup.
TEST_F(RestructureTest, ACancelAtEachChangeEitherUndoesTheTaskOrIsTooLate) {
  BuildPos(u"T", 200, true);
  // Measured before any pack, so a smaller file later means a pack took effect.
  const uintmax_t unpacked = MainFileSize(u"T");
  TempDir otherDir;
  // Everything is closed so each round opens its databases with the cut's seam installed.
  CloseAll();
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "backup" : "pack");
    int aborted = 0;
    int done = 0;
    // k names the change the cancel comes at, starting at 1, the first change. 999 is only a
    // bound: the loop ends as soon as the cancel falls past the task's last change.
    for (int k = 1; k < 1000; ++k) {
      SCOPED_TRACE(k);
      TnxTaskStatus status;
      bool pastTheEnd = false;
      {
        TCancelAtChange cut(k);
        OpenAll();
        TnxServerDatabase& other = Other(otherDir.Dir());
        TnxAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(backup ? db->TableBackup(u"T", u"", &other, task) : db->TablePack(u"T", u"", task), 0u)
            << LastMessage();
        // The task is handed to the cut, which cancels it at change k; Finish then gets its status
        // from the cut.
        cut.Started(task);
        ASSERT_TRUE(cut.Finish(status));
        pastTheEnd = cut.PastTheEnd();
        // The other database goes before the seam does, for the same reason as CloseAll.
        other_->Free();
        other_ = nullptr;
        // The files opened through the cut's seam are closed before it goes.
        CloseAll();
      }
      OpenAll();
      TnxServerDatabase& other = Other(otherDir.Dir());
      // Whatever the outcome, the 100 live records of 200 must stand, with no temporary files in
      // either folder.
      EXPECT_EQ(Rows(u"T"), Expected(200, true));
      EXPECT_TRUE(Leftovers(dir.Dir()).empty());
      EXPECT_TRUE(Leftovers(otherDir.Dir()).empty());
      bool exists = false;
      ASSERT_EQ(other.TableExists(u"T", u"", exists, false), 0u);
      const bool packed = MainFileSize(u"T") < unpacked;
      // An aborted task must have left neither a backup nor a smaller file.
      if (status.tsErrorCode == nxeUpdateAborted) {
        ++aborted;
        EXPECT_FALSE(exists);
        EXPECT_FALSE(packed);
      } else {
        // A task that completed must report success and 100 records written. A backup exists only
        // in the backup round, and the file shrinks only in the pack round.
        ++done;
        EXPECT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
        EXPECT_EQ(status.tsRecsWritten, 100u);
        EXPECT_EQ(exists, backup);
        EXPECT_EQ(packed, !backup);
        if (backup) {
          EXPECT_EQ(Rows(u"T", nullptr, &other), Expected(200, true));
        }
      }
      // The backup is deleted so the next round's backup does not find nxeTableAlreadyExists.
      if (exists) {
        EXPECT_EQ(other.TableDelete(u"T", u""), 0u) << LastMessage();
      }
      other_->Free();
      other_ = nullptr;
      // A completed pack is undone by rebuilding the unpacked table, so every k starts from the
      // same 200-record file.
      if (packed) {
        // Back to the unpacked table for the next cut.
        ASSERT_EQ(db->TableDelete(u"T", u""), 0u) << LastMessage();
        BuildPos(u"T", 200, true);
      }
      CloseAll();
      // Past the end, the task ran without any cancel and must have succeeded.
      if (pastTheEnd) {
        EXPECT_EQ(status.tsErrorCode, 0u);
        break;
      }
    }
    // At least one cut must abort the task, and more than one must come too late; the past-the-end
    // round is one of those.
    EXPECT_GT(aborted, 0);
    EXPECT_GT(done, 1);
  }
  OpenAll();
}

// Each rename of the swap fails in turn: the table stays under its name
// with its records, and neither the target nor a backup is left.
TEST_F(RestructureTest, ARenameFailingAtEitherStepKeepsTheSource) {
  BuildPos(u"T", 200, true);
  // k is the rename that fails with EIO. Eight is a bound: the loop stops at the first k beyond
  // the renames one pack makes.
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    uint32_t result = 0;
    int renames = 0;
    {
      TFaultFileOps faults;
      faults.FailCall(TFileOp::Rename, k, EIO);
      platform::ScopedFileOps scoped(faults);
      TnxAbstractTaskInfo* task = nullptr;
      result = db->TablePack(u"T", u"", task);
      if (result == 0) result = Finish(task).tsErrorCode;
      // The count covers every rename attempted during the run, including the one made to fail.
      renames = faults.Calls(TFileOp::Rename);
    }
    // Cleared after each run, as the fixture's constructor does, so the next run starts with the
    // flag down.
    nxFatalErrorFlag.store(false);
    EXPECT_EQ(Rows(u"T"), Expected(200, true));
    EXPECT_EQ(Leftovers(dir.Dir()), std::vector<std::string>{});
    // Fewer renames than k means the failure never came, so the pack must have succeeded. For
    // example, with two renames per pack, k = 3 ends the loop.
    if (renames < k) {
      EXPECT_EQ(result, 0u) << LastMessage();
      break;
    }
    // Every run in which the k-th rename was reached must fail, with the table and folder as they
    // were.
    EXPECT_NE(result, 0u);
  }
}

// A process packs a table with half its records deleted, restructures it
// to take one more field, backs it up into another folder and renames it
// away and back, and is cut at every change it makes to the disk in turn
// (each write, size change, sync, folder sync, create, rename and unlink of
// the file seam), by exiting, by a power loss that drops what was not made
// durable (whole, or sector by sector), or by one failing change. Once the
// folders open again the table under one of its names holds exactly its
// records, in the old structure or the new, every index complete, and no
// temporary table or task intent is left; a backup found in the other
// folder is complete.
class RestructureCrashTest : public RestructureTest {
protected:
  // Exit code of a child that got through all its steps, whether or not each step succeeded.
  static constexpr int kDone = 3;
  // Exit code of a child stopped by an exception, and its starting value until the steps are
  // through.
  static constexpr int kFailed = 7;

  using RestructureTest::RestructureTest;

  // Beside the folder, not in it, so Leftovers never sees it and emptying the folder leaves it;
  // Prepare removes it explicitly.
  std::string AckPath() const { return dir.Dir() + ".acks"; }

  // Empties both folders, removes the ack file and builds a fresh half-deleted table. It closes
  // everything afterwards, so the child opens the files itself.
  void Prepare(int aRows, const std::string& aOther) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) std::filesystem::remove(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(aOther)) std::filesystem::remove(entry.path());
    std::filesystem::remove(AckPath());
    OpenAll();
    BuildPos(u"T", aRows, true);
    CloseAll();
  }

  // The task is read once the call that made it returned.
  uint32_t Await(const std::function<uint32_t(TnxAbstractTaskInfo*&)>& aStart) {
    TnxAbstractTaskInfo* task = nullptr;
    const uint32_t result = aStart(task);
    return result != 0 ? result : Finish(task).tsErrorCode;
  }

public:
  // Runs in the spawned process: pack, restructure, backup, then rename away and back. Each step
  // is acknowledged with its number 1 to 5 only when it succeeds, and a failed step does not stop
  // the ones after it.
  [[noreturn]] void Child(int aCut, TCut aKind, const std::string& aOther) {
    TFaultFileOps seam;
    // Folder syncs are tracked only for the kinds of cut that can lose what was not made durable.
    if (aKind != cExit) seam.TrackFolders();
    TAckFile acks(AckPath());
    int changes = 0;
    // The cut is armed before the seam is installed, so the seam counts changes from the first
    // open.
    CutAtChange(seam, aCut, aKind, changes);
    platform::ScopedFileOps scoped(seam);
    int code = kFailed;
    try {
      OpenAll();
      // Ack 1: the pack finished.
      if (Await([&](TnxAbstractTaskInfo*& aTask) { return db->TablePack(u"T", u"", aTask); }) == 0) acks.Ack(1);
      auto wide = PositionDictionary();
      wide->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
      TnxDataDictionary old;
      // The restructure runs only when the current dictionary could be read, since the mapping is
      // built from it.
      if (db->TableGetDictionary(u"T", u"", &old) == 0) {
        TnxTableMapperDescriptor mapping;
        mapping.MapAllTablesAndFieldsByName(old, *wide, dlaFail);
        if (Await([&](TnxAbstractTaskInfo*& aTask) {
              return db->TableRestructure(u"T", u"", wide.get(), &mapping, false, aTask);
            }) == 0)
          acks.Ack(2);
      }
      // After an I/O error the engine takes no more changes: no database.
      TnxAbstractDatabase* opened = nullptr;
      if (session->DatabaseOpen(opened, u"Path", platform::Utf8ToUtf16(aOther), nullptr, omReadWrite, smShared,
                                10000) == 0) {
        other_ = static_cast<TnxServerDatabase*>(opened);
        if (Await([&](TnxAbstractTaskInfo*& aTask) { return db->TableBackup(u"T", u"", other_, aTask); }) == 0)
          acks.Ack(3);
      }
      // Ack 4 after renaming away and ack 5 after renaming back; the way back is tried only when
      // the way away succeeded.
      if (db->TableRename(u"T", u"Renamed", u"") == 0) {
        acks.Ack(4);
        if (db->TableRename(u"Renamed", u"T", u"") == 0) acks.Ack(5);
      }
      // Set before the closes, so a close that throws still counts as a child that got through its
      // steps.
      code = kDone;
      try {
        if (other_) other_->Free();
        other_ = nullptr;
        CloseAll();
      } catch (...) {
        // A close that meets the error has nothing left to tell.
      }
    } catch (...) {
      code = kFailed;
    }
    // _exit ends the process at once with the code, without destructors or test teardown, so the
    // parent reads exactly kDone or kFailed.
    _exit(code);
  }

protected:
  // Reads the acknowledged steps as 4-byte values in host order. A trailing partial value is
  // dropped.
  std::vector<int32_t> Acks() const {
    std::vector<int32_t> acks;
    std::ifstream in(AckPath(), std::ios::binary);
    int32_t value = 0;
    while (in.read(reinterpret_cast<char*>(&value), 4)) acks.push_back(value);
    return acks;
  }

  void Check(int aRows, const std::string& aOther) {
    const std::vector<int32_t> acks = Acks();
    const auto acked = [&](int32_t aStep) { return std::find(acks.begin(), acks.end(), aStep) != acks.end(); };
    // A rename cut after its files moved stands without its answer, so
    // until the second one answered the table may be under either name.
    bool underT = false, renamed = false;
    ASSERT_EQ(db->TableExists(u"T", u"", underT, false), 0u) << LastMessage();
    ASSERT_EQ(db->TableExists(u"Renamed", u"", renamed, false), 0u) << LastMessage();
    // Exactly one of the two names must exist.
    EXPECT_NE(underT, renamed);
    if (acked(5)) {
      EXPECT_TRUE(underT);
    }
    // Whichever name holds the table must list exactly the 100 live records, in every index.
    const std::u16string name = renamed ? u"Renamed" : u"T";
    std::vector<std::string> bad;
    EXPECT_EQ(Rows(name, &bad), Expected(aRows, true));
    EXPECT_EQ(bad, std::vector<std::string>{});
    TnxDataDictionary now;
    ASSERT_EQ(db->TableGetDictionary(name, u"", &now), 0u) << LastMessage();
    // Once the restructure was acknowledged, Extra must be there; before that, the table may be in
    // either structure.
    if (acked(2)) {
      EXPECT_GE(now.FieldsDescriptor().GetFieldFromName(u"Extra"), 0);
    }
    EXPECT_EQ(Leftovers(dir.Dir()), std::vector<std::string>{});
    TnxServerDatabase& other = Other(aOther);
    EXPECT_EQ(Leftovers(aOther), std::vector<std::string>{});
    bool exists = false;
    ASSERT_EQ(other.TableExists(u"T", u"", exists, false), 0u);
    // An acknowledged backup must exist, and any backup found, acknowledged or not, must be
    // complete.
    if (acked(3)) {
      EXPECT_TRUE(exists);
    }
    if (exists) {
      std::vector<std::string> badBackup;
      EXPECT_EQ(Rows(u"T", &badBackup, &other), Expected(aRows, true));
      EXPECT_EQ(badBackup, std::vector<std::string>{});
    }
    // Freed here so the next round opens the other folder again.
    other_->Free();
    other_ = nullptr;
  }
};

// Arguments: the folder, the change to cut at, the kind of cut, the folder
// of the backup.
int RestructureCrashChild(const std::vector<std::string>& aArgs) {
  // Arguments, in order: the folder, the change to cut at, the kind of cut and the backup's
  // folder. Child never returns, since it ends the process.
  TChildFixture<RestructureCrashTest> child(aArgs.at(0));
  child.Child(std::stoi(aArgs.at(1)), TCut(std::stoi(aArgs.at(2))), aArgs.at(3));
}
// Registers the child under the name the test passes to RunSpawnedChild.
REVUROV_CHILD_ENTRY("restructure-crash", RestructureCrashChild);

TEST_F(RestructureCrashTest, TheTableIsOldOrNewAndNothingTemporaryStaysAfterACutAnywhere) {
  CloseAll();
  TempDir otherDir;
  // Row count and stride come from TestSize, so a shorter run takes fewer rows and a wider step
  // between cuts.
  const int rows = TestSize(60, 400, 20);
  const int stride = TestSize(4, 1, 12);
  std::vector<TCut> kinds{cExit, cPowerLoss, cEIO};
  if (LongTests()) kinds.push_back(cSectors);
  // Upper bound on the cuts tried. After the exit kind, it becomes the cut at which that kind
  // finished.
  int changes = 20000;
  for (TCut kind : kinds) {
    int cut = 1;
    for (; cut <= changes; cut += stride) {
      SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(cut));
      Prepare(rows, otherDir.Dir());
      // Stops at the first failure, since later cuts would build on a broken state.
      if (::testing::Test::HasFailure()) return;
      const int code = RunSpawnedChild(
          "restructure-crash", {dir.Dir(), std::to_string(cut), std::to_string(kind), otherDir.Dir()}, 120000);
      // kDone is required, except that a code of 0 is also accepted for kinds other than cEIO.
      ASSERT_TRUE(code == kDone || (code == 0 && kind != cEIO)) << code;
      // Cleared before the parent reopens, so the check runs with the flag down.
      nxFatalErrorFlag.store(false);
      OpenAll();
      Check(rows, otherDir.Dir());
      CloseAll();
      if (::testing::Test::HasFailure()) return;
      // A non-EIO child that ended with kDone ran past its last change, so all five steps must be
      // acknowledged and this kind is done. An EIO cut never ends the loop this way.
      if (kind != cEIO && code == kDone) {
        EXPECT_EQ(Acks().size(), 5u);
        break;
      }
    }
    // More than ten cuts must have been tried for each kind.
    EXPECT_GT(cut, 10);
    // The break leaves cut at the run that finished. For example, if the exit kind finishes at cut
    // 201, the later kinds try cuts only up to 201.
    if (kind == cExit) changes = cut;
  }
}

}  // namespace
}  // namespace revurov::testing
