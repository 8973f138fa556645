// Recovering a table block by block through the server database: where each
// record goes (the recovered table, or the failed one when it does not
// validate or its insert is refused), what is carried over (blobs, nested
// tables, the auto-increment value, named streams), names that are taken,
// records lost on both tables, a cancel, and damaged or mutated files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "engine/engine_extender.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/file_ops.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_recover_task.h"
#include "server/maintenance/server_task_info.h"
#include "storage/engines/blob_engines.h"
#include "storage/engines/heap_engines.h"
#include "storage/engines/sub_engines.h"
#include "support/concat.h"
#include "support/fault_file_ops.h"
#include "support/string_stream.h"
#include "support/table_ops_fixture.h"
#include "support/task_interrupts.h"
#include "support/test_engine.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

// Field positions in RecoverDictionary's order: ID 0, Name 1, Seq 2, Data 3. The key tests reuse
// the ID and Name positions and put their own Code field at 2.
constexpr int32_t kServerRecoverTaskID = 0, kServerRecoverTaskName = 1, kServerRecoverTaskSeq = 2,
                  kServerRecoverTaskData = 3;
// Error code the VetoExtender answers for refused IDs. The case refused only by the recovered
// table uses kVeto + 1, so that code can be told apart from the one the task reports.
constexpr uint32_t kVeto = 15001;
// BuildT sets the auto-increment engine to this value after loading. Seq holds only 1..aRows, so a
// result table reporting it shows the counter was carried over and not derived from the records.
constexpr uint32_t kAutoInc = 7777;

// ID, Name (required), Seq (auto-increment), Data (blob); ByID unique in
// "ix", blobs in "bl"; nested "Lines" (LineID, Text) in the main file.
std::unique_ptr<TnxDataDictionary> RecoverDictionary() {
  // Main file plus "ix" and "bl". The blob descriptor is pointed at file number 2, the "bl" file
  // as its comment says, and the nested "Lines" table stays in the main file.
  auto dict = std::make_unique<TnxDataDictionary>();
  auto& fields = dict->FieldsDescriptor();
  fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
  fields.AddField(u"Name", u"", nxtWideString, 20, 0, true);
  fields.AddField(u"Seq", u"", nxtAutoInc, 0, 0, false);
  fields.AddField(u"Data", u"", nxtBlob, 0, 0, false);
  dict->FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
  dict->FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
  dict->AddBlobDescriptor()->SetFileNumber(2);
  // Adding the nxtAutoInc field may already have made the descriptor, and the check keeps a second
  // one from being added.
  if (!dict->AutoIncDescriptor()) dict->AddAutoIncDescriptor();
  // ByID has no duplicates allowed (idNone) and is keyed on the ID field. The cast lets the field
  // number be added to the key descriptor AddIndex returns.
  static_cast<TnxCompKeyDescriptor*>(
      dict->EnsureIndicesDescriptor()->AddIndex(u"ByID", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())
          ->KeyDescriptor())
      ->Add(kServerRecoverTaskID);
  // The nested table gets its own record descriptor and fields. Its records are reached through
  // the "<table>:Lines" cursor path, as BuildT does.
  TnxNestedTableDescriptor* lines = dict->TablesDescriptor().AddTable(u"Lines");
  lines->AddRecordDescriptor();
  lines->FieldsDescriptor().AddField(u"LineID", u"", nxtInt32, 0, 0, false);
  lines->FieldsDescriptor().AddField(u"Text", u"", nxtWideString, 30, 0, false);
  return dict;
}

// Refuses inserts of chosen IDs into the recovery's new tables.
class VetoExtender : public TnxBaseEngineExtender {
public:
  // Registers for eaRecordInsert only. The cursor is kept so Notify can read the ID from the
  // record and the answer can look at the cursor's root name.
  VetoExtender(TnxBaseEngineMonitor* aMonitor, TnxServerTableCursor* aCursor,
               std::function<uint32_t(TnxServerTableCursor&, int32_t)> aAnswer)
      : TnxBaseEngineExtender(aMonitor, aCursor, TnxEngineActions{eaRecordInsert}),
        veCursor(aCursor),
        veAnswer(std::move(aAnswer)) {}
  uint32_t Notify(TnxEngineAction aAction, bool aBefore, TnxEngineArgs aArgs) override {
    // Only the before-insert call on a root table's cursor is judged. Inserts into nested "Lines"
    // tables pass with 0, so only main records can be refused.
    if (aAction != eaRecordInsert || !aBefore || veCursor->Table() != veCursor->Table()->Root()) return 0;
    // The first non-null pointer argument is taken as the record buffer. Its ID decides the
    // answer, and the loop returns on it, so later arguments are not looked at.
    for (const TnxEngineArg& arg : aArgs)
      if (arg.eaKind == TnxEngineArg::Pointer && arg.eaPointer) {
        bool isNull = true;
        int32_t id = 0;
        veCursor->Table()->FieldsDescriptor()->GetRecordField(kServerRecoverTaskID, arg.eaPointer, isNull, &id);
        return veAnswer(*veCursor, id);
      }
    // No record pointer among the arguments: the insert goes ahead.
    return 0;
  }

private:
  TnxServerTableCursor* veCursor;
  std::function<uint32_t(TnxServerTableCursor&, int32_t)> veAnswer;
};

// Where BuildT put each record and blob, so the damage tests can aim at a block and know which IDs
// it held.
struct Loaded {
  std::map<int32_t, TnxBlockNumber> rootBlock;  // ID -> block of the main file
  // Keyed by LineID (1000 + ID): the main-file block of each nested line record.
  std::map<int32_t, TnxBlockNumber> lineBlock;
  // Blob text per ID. IDs divisible by 3 have no entry.
  std::map<int32_t, std::string> blobs;
};

class RecoverTest : public TableOpsFixture {
protected:
  // The flag is cleared before and after each test, and the mutation loops clear it after every
  // run, so a run that raised it does not carry into the next.
  RecoverTest() { nxFatalErrorFlag.store(false); }
  ~RecoverTest() override {
    // The monitor and its extenders are released in this destructor, which runs before the base
    // fixture's.
    monitor_.reset();
    nxFatalErrorFlag.store(false);
  }

  // Returns a raw cursor, or nullptr with the reason left in LastMessage. Callers wrap it in
  // TnxServerObjectPtr, which frees it.
  TnxServerTableCursor* Cursor(std::u16string_view aName, TnxOpenMode aMode = omReadOnly) {
    TnxAbstractCursor* cursor = nullptr;
    if (db->CursorOpen(cursor, aName, u"", aMode, smShared, 10000, u"", -1, false, 0, 500, nullptr) != 0)
      return nullptr;
    return static_cast<TnxServerTableCursor*>(cursor);
  }

  // aRows records (every third without blob), one line per record, and the
  // IDs of aInvalid stored with a null required Name, past validation.
  Loaded BuildT(int aRows, const std::set<int32_t>& aInvalid = {}, std::u16string_view aName = u"T") {
    Loaded loaded;
    auto dict = RecoverDictionary();
    // EXPECT rather than ASSERT, since the function returns a value. A failed build is caught by
    // the null-cursor check below.
    EXPECT_EQ(db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    TnxServerObjectPtr<TnxServerTableCursor> root(Cursor(aName, omReadWrite));
    TnxServerObjectPtr<TnxServerTableCursor> lines(Cursor(std::u16string(aName) + u":Lines", omReadWrite));
    EXPECT_TRUE(root && lines) << LastMessage();
    if (!root || !lines) return loaded;
    TnxServerBaseTable& table = *root->Table();
    TnxServerBaseTable& nested = *lines->Table();
    TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
    TnxFieldsDescriptor& lineFields = *nested.FieldsDescriptor();
    // Records go straight through the engines in one transaction, not through the cursor's insert.
    // That lets the aInvalid IDs be stored with a null required Name. nxsrCommit at the end
    // commits them all at once.
    TnxBufferManager& bm = *engine->BufferManager();
    TnxBaseTransaction trans(bm, nullptr, false, false);
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16), line(size_t(lineFields.RecordLength()) + 16);
    for (int32_t id = 1; id <= aRows; ++id) {
      fields.InitRecord(record.data());
      fields.SetRecordField(kServerRecoverTaskID, record.data(), &id);
      // The field's whole width is copied: the rest is zeros.
      std::u16string name = u"name " + platform::Utf8ToUtf16(std::to_string(id));
      name.resize(128, u'\0');
      if (aInvalid.count(id) == 0) fields.SetRecordField(kServerRecoverTaskName, record.data(), name.c_str());
      else fields.SetRecordFieldNull(kServerRecoverTaskName, record.data(), true);
      // Seq is set explicitly to the ID, e.g. record 12 gets Seq 12, so the auto-increment engine
      // is not consulted for these rows.
      const uint32_t seq = uint32_t(id);
      fields.SetRecordField(kServerRecoverTaskSeq, record.data(), &seq);
      // Data starts null. Only IDs not divisible by 3 get a blob: 1, 2, 4 and 5 do, 3 and 6 do
      // not.
      fields.SetRecordFieldNull(kServerRecoverTaskData, record.data(), true);
      if (id % 3 != 0) {
        // Text length varies with id % 50. ID 52 gives "blob of 52" followed by 2 dots, so blobs
        // differ in size as well as content.
        const std::string text = "blob of " + std::to_string(id) + std::string(size_t(id % 50), '.');
        TnxBlobNr blob = 0;
        table.BlobEngine()->AddBlob(trans, blob);
        table.BlobEngine()->Write(trans, blob, 0, uint32_t(text.size()), text.data());
        fields.SetRecordField(kServerRecoverTaskData, record.data(), &blob);
        loaded.blobs[id] = text;
      }
      // The record revision is initialised before the raw add, since the cursor's insert path is
      // skipped here.
      table.sbtInitRecRev(record.data());
      TnxRefNr refNr = 0;
      table.RecordEngine()->AddRecord(trans, refNr, record.data());
      // Keys are inserted for every record, valid or not, so the source's ByID index matches its
      // records.
      EXPECT_EQ(table.IndicesEngine()->InsertKeys(trans, refNr, record.data(), nullptr), 0u) << LastMessage();
      // nxHeapRefBlock yields the main-file block of a RefNr. The damage tests choose their target
      // blocks from these.
      loaded.rootBlock[id] = nxHeapRefBlock(refNr);
      lineFields.InitRecord(line.data());
      // One line per record, e.g. record 7 gets LineID 1007. Text keeps whatever InitRecord left
      // in it.
      const int32_t lineID = 1000 + id;
      lineFields.SetRecordField(0, line.data(), &lineID);
      nested.sbtInitRecRev(line.data());
      TnxRefNr lineRef = 0;
      nested.RecordEngine()->AddRecord(trans, lineRef, line.data());
      loaded.lineBlock[lineID] = nxHeapRefBlock(lineRef);
    }
    // The counter is set after all adds, in the same transaction.
    table.AutoIncEngine()->SetAutoIncValue(trans, kAutoInc);
    nxsrCommit(bm, trans);
    // A named stream "Notes" holding the string "kept" is written through the cursor after the
    // commit. StreamOf reads it back from the recovered table.
    TnxBytesStream stream;
    {
      TnxWriter writer(stream);
      writer.WriteString(u"kept");
      // Flushed inside the scope so the bytes are in the stream before it is rewound and written.
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    EXPECT_EQ(root->TableStreamWrite(u"Notes", stream), 0u) << LastMessage();
    return loaded;
  }

  // The task's final status; the task is freed.
  TnxTaskStatus Recover(std::u16string_view aName, uint32_t* aResult = nullptr) {
    // TableRecover returns at once with a running task. A non-zero result must come with no task,
    // and the status is then built from the result and LastMessage, so callers handle one shape
    // either way.
    TnxAbstractTaskInfo* task = nullptr;
    const uint32_t result = db->TableRecover(aName, u"", task);
    if (aResult) *aResult = result;
    TnxTaskStatus status;
    if (result != 0) {
      EXPECT_EQ(task, nullptr);
      status.tsErrorCode = result;
      status.tsErrorMessage = platform::Utf8ToUtf16(LastMessage());
      return status;
    }
    EXPECT_NE(task, nullptr);
    bool completed = false;
    // Polls at most 120000 times with 1 ms sleeps. The EXPECT after the loop reports a task that
    // never completed.
    for (int i = 0; i < 120000 && !completed; ++i) {
      task->GetStatus(completed, status);
      if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(completed);
    // Freed whether or not it completed, so no task outlives the helper.
    task->Free();
    return status;
  }

  // ID -> blob text ("" without) of a table, "!code" entries when it does
  // not open.
  std::map<int32_t, std::string> Contents(std::u16string_view aName) {
    // Walks the record engine in RefNr order rather than an index, so it sees every stored record
    // whatever the indices hold.
    std::map<int32_t, std::string> contents;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    if (!cursor) {
      contents[-1] = Concat({"!", LastMessage()});
      return contents;
    }
    TnxServerBaseTable& table = *cursor->Table();
    TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
    std::vector<uint8_t> buffer(size_t(fields.RecordLength()) + 16);
    // A nested "Lines" table has two fields, so the check fails there: its map is keyed by LineID,
    // each with "".
    const bool hasBlob = fields.FieldCount() > kServerRecoverTaskData;
    TnxRefNr refNr = 0;
    for (;;) {
      TnxRefNr next = 0;
      // Starting from RefNr 0 reads the first record. A returned next of 0 ends the walk.
      table.RecordEngine()->ReadNextRecord(nullptr, refNr, next, buffer.data());
      if (next == 0) break;
      refNr = next;
      bool isNull = true;
      int32_t id = 0;
      fields.GetRecordField(0, buffer.data(), isNull, &id);
      std::string text;
      TnxBlobNr blob = 0;
      if (hasBlob) fields.GetRecordField(kServerRecoverTaskData, buffer.data(), isNull, &blob);
      if (hasBlob && !isNull) {
        TStringStream stream;
        uint32_t length = 0;
        // The length is read first, then exactly that many bytes into a string-backed stream.
        table.BlobEngine()->GetBlobLength(nullptr, blob, {}, length);
        table.BlobEngine()->Read(nullptr, blob, 0, length, {}, stream);
        text = stream.Bytes;
      }
      contents[id] = text;
    }
    return contents;
  }
  uint32_t AutoIncOf(std::u16string_view aName) {
    // Reads the table's counter by name. It stays 0, with a failed expectation, when the call
    // fails.
    uint32_t value = 0;
    EXPECT_EQ(db->TableAutoIncGet(aName, u"", value), 0u) << LastMessage();
    return value;
  }
  std::string StreamOf(std::u16string_view aName, std::u16string_view aStream) {
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    // "!" when the table does not open, "-" when the stream is missing or empty, otherwise the
    // string stored first in it.
    if (!cursor) return "!";
    TnxBytesStream stream;
    if (cursor->TableStreamRead(aStream, stream) != 0 || stream.GetSize() == 0) return "-";
    stream.SetPosition(0);
    TnxReader reader(stream);
    return platform::Utf16ToUtf8(reader.ReadString());
  }
  bool Exists(std::u16string_view aName) {
    bool exists = false;
    EXPECT_EQ(db->TableExists(aName, u"", exists, false), 0u);
    return exists;
  }
  // Extenders on every table cursor opened from now on.
  void Veto(std::function<uint32_t(TnxServerTableCursor&, int32_t)> aAnswer) {
    // A new TestMonitor replaces any earlier one. Only cursors opened after this get an extender,
    // which includes those the task opens on the new tables.
    monitor_.reset(new TestMonitor(nullptr));
    monitor_->SetServerEngine(engine.get());
    monitor_->SetActive(true);
    // Runs for each extendable object attached. Only table cursors get a VetoExtender, each
    // holding its own copy of aAnswer.
    monitor_->attach = [aAnswer](TestMonitor* aMonitor, TnxExtendableServerObject* aObject) {
      if (auto* cursor = dynamic_cast<TnxServerTableCursor*>(aObject))
        nxCreateEngineExtender<VetoExtender>(aMonitor, cursor, aAnswer);
    };
  }
  static bool EndsWith(const std::u16string& aText, std::u16string_view aEnd) {
    // Used on root names to tell "T_Recovered" and "T_Failed" apart from the source and from each
    // other.
    return aText.size() >= aEnd.size() && aText.compare(aText.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
  }

  // Null until Veto is called. The destructor and the block test reset it so old extenders stop
  // attaching.
  ComponentPtr<TestMonitor> monitor_;
};

TEST_F(RecoverTest, EveryRecordLandsWithItsBlobsLinesAndCounter) {
  // IDs 17 and 40 have a null required Name, so only they fail validation in the recovered table.
  const Loaded loaded = BuildT(200, {17, 40});
  const auto before = Contents(u"T");
  ASSERT_EQ(before.size(), 200u);
  const TnxTaskStatus status = Recover(u"T");
  ASSERT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
  EXPECT_GT(status.tsRecsRead, 2u);
  // Nothing is lost: every record read is written to one of the two tables.
  EXPECT_EQ(status.tsRecsWritten, status.tsRecsRead);

  auto recovered = Contents(u"T_Recovered");
  const auto failed = Contents(u"T_Failed");
  // The two that do not validate go to the failed table with their blobs.
  EXPECT_EQ(failed, (std::map<int32_t, std::string>{{17, before.at(17)}, {40, before.at(40)}}));
  // Merged, the two tables must give back every source ID with its exact blob text.
  recovered.insert(failed.begin(), failed.end());
  EXPECT_EQ(recovered, before);
  // All 200 lines go to the recovered table's nested table, including those of the two records
  // that failed.
  EXPECT_EQ(Contents(u"T_Recovered:Lines").size() + Contents(u"T_Failed:Lines").size(), 200u);
  EXPECT_EQ(Contents(u"T_Recovered:Lines").size(), 200u);
  for (const char16_t* name : {u"T_Recovered", u"T_Failed"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    // Both new tables carry the source's counter, not one computed from their own rows.
    EXPECT_EQ(AutoIncOf(name), kAutoInc);
  }
  EXPECT_EQ(StreamOf(u"T_Recovered", u"Notes"), "kept");
  // The source is as it was, and nothing pends for the next open.
  EXPECT_EQ(Contents(u"T"), before);
  // Reopening shows both tables persisted. 198 is the 200 records minus the two that failed
  // validation.
  CloseAll();
  OpenAll();
  EXPECT_TRUE(Exists(u"T_Recovered"));
  EXPECT_TRUE(Exists(u"T_Failed"));
  EXPECT_EQ(Contents(u"T_Recovered").size(), 198u);
}

TEST_F(RecoverTest, NamesAndTakenResultNamesAreRefused) {
  BuildT(10);
  // prepare makes the clash for a row, and result is the code TableRecover must return.
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::u16string table;
    uint32_t result;
  } rows[] = {
      {"empty name", [] {}, u"", nxeTableDoesNotExist},
      {"child path", [] {}, u"T:Lines", nxeInvalidParameter},
      {"missing table", [] {}, u"Nope", nxeTableDoesNotExist},
      {"recovered name taken", [&] { ASSERT_EQ(Build(u"T_Recovered", u"Mine", 1), 0u); }, u"T", nxeTableAlreadyExists},
      {"failed name taken", [&] { ASSERT_EQ(Build(u"T_Failed", u"Mine", 1), 0u); }, u"T", nxeTableAlreadyExists},
  };
  // Each row starts with neither result table, so any clash comes only from its own prepare.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char16_t* name : {u"T_Recovered", u"T_Failed"})
      if (Exists(name)) {
        ASSERT_EQ(db->TableDelete(name, u""), 0u);
      }
    row.prepare();
    // Writes the marker "mine" when T_Recovered exists, so a refused recovery can be shown to
    // leave that table's record alone. Without the table the write must fail with
    // nxeTableDoesNotExist.
    EXPECT_EQ(WriteRecord(u"T_Recovered", u"mine"), Exists(u"T_Recovered") ? 0u : nxeTableDoesNotExist);
    // The folder's files before the call. The same list afterwards shows a refused call created
    // nothing.
    const std::vector<std::string> files = Files();
    uint32_t result = 0;
    Recover(row.table, &result);
    EXPECT_EQ(result, row.result) << LastMessage();
    // A taken name keeps its table, and nothing else is made.
    EXPECT_EQ(Files(), files);
    if (Exists(u"T_Recovered")) {
      EXPECT_EQ(ReadRecord(u"T_Recovered"), "mine");
    }
  }
  // A read-only database changes nothing.
  TnxAbstractDatabase* readOnly = nullptr;
  // A second, read-only handle on the same folder. Its TableRecover is refused with no task made.
  ASSERT_EQ(session->DatabaseOpen(readOnly, u"Path", Path(), nullptr, omReadOnly, smShared, 10000), 0u);
  TnxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(readOnly->TableRecover(u"T", u"", task), nxeDatabaseReadOnly);
  EXPECT_EQ(task, nullptr);
  readOnly->Free();
}

TEST_F(RecoverTest, ARecordRefusedByBothTablesIsLostAloneAndNamedInTheResult) {
  const Loaded loaded = BuildT(60);
  const auto before = Contents(u"T");
  // 5 and 9 are refused everywhere, 7 only by the recovered table.
  Veto([](TnxServerTableCursor& aCursor, int32_t aID) -> uint32_t {
    // The root name tells which table the insert goes to, so one ID can be refused by one new
    // table and taken by the other.
    const std::u16string root = aCursor.sbcGetRootName();
    const bool target = EndsWith(root, u"_Recovered"), failed = EndsWith(root, u"_Failed");
    // nxSetMessage returns the code it is given. The message "Refused 5" set here is what the task
    // later reports as its error.
    if ((target || failed) && (aID == 5 || aID == 9)) return EnxBaseException::nxSetMessage(kVeto, u"Refused %d", {aID});
    // ID 7 is refused only by the recovered table, so it goes to T_Failed, as the expectation
    // below checks.
    if (target && aID == 7) return EnxBaseException::nxSetMessage(kVeto + 1, u"Not here");
    return 0;
  });
  const TnxTaskStatus status = Recover(u"T");
  // The first lost record's failure is the task's; the walk went on.
  EXPECT_EQ(status.tsErrorCode, kVeto);
  EXPECT_EQ(platform::Utf16ToUtf8(status.tsErrorMessage), "Refused 5");
  auto recovered = Contents(u"T_Recovered");
  const auto failed = Contents(u"T_Failed");
  EXPECT_EQ(failed, (std::map<int32_t, std::string>{{7, before.at(7)}}));
  recovered.insert(failed.begin(), failed.end());
  // Expected: the source without 5 and 9, the two records neither table would take.
  auto expected = before;
  expected.erase(5);
  expected.erase(9);
  EXPECT_EQ(recovered, expected);
}

// The records of one block go into the recovered table together; one that
// fails there sends the whole block's records through one by one, so each
// lands where it would alone and none twice.
TEST_F(RecoverTest, ARecordFailingInsideABlockLeavesTheOthersOfItsBlockRecovered) {
  // Each row builds a fresh one-block table B, with its own storage order, invalid IDs and refused
  // ID.
  struct Row {
    const char* name;
    std::vector<int32_t> stored;  // IDs in storage order
    std::set<int32_t> invalid;    // stored with a null required Name
    int32_t refused;              // refused by both new tables (0: none)
    std::vector<int32_t> recovered, failed;
    uint32_t code;
  };
  std::vector<int32_t> all;
  for (int32_t id = 1; id <= 30; ++id) all.push_back(id);
  // A copy of 1..30 without one ID, e.g. without(15) has 29 entries.
  const auto without = [&](int32_t aID) {
    std::vector<int32_t> ids = all;
    ids.erase(std::find(ids.begin(), ids.end(), aID));
    return ids;
  };
  // 31 records with ID 15 stored twice, one right after the other. The second copy clashes in ByID
  // and goes to B_Failed.
  std::vector<int32_t> twice = all;
  twice.insert(twice.begin() + 15, 15);
  // In the refused rows, rejection by both tables loses only that record, and the task's code is
  // kVeto.
  const Row rows[] = {
      {"all store", all, {}, 0, all, {}, 0},
      {"one fails validation", all, {15}, 0, without(15), {15}, 0},
      {"a duplicate key", twice, {}, 0, all, {15}, 0},
      {"the first refused by both", all, {}, 1, without(1), {}, kVeto},
      {"a middle one refused by both", all, {}, 15, without(15), {}, kVeto},
      {"the last refused by both", all, {}, 30, without(30), {}, kVeto},
  };
  // Sorted IDs from a record walk, or {-1} when the table does not open.
  const auto ids = [&](std::u16string_view aName) {
    std::vector<int32_t> found;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    if (!cursor) return std::vector<int32_t>{-1};
    TnxServerBaseTable& table = *cursor->Table();
    std::vector<uint8_t> buffer(size_t(table.FieldsDescriptor()->RecordLength()) + 16);
    for (TnxRefNr refNr = 0;;) {
      TnxRefNr next = 0;
      table.RecordEngine()->ReadNextRecord(nullptr, refNr, next, buffer.data());
      if (next == 0) break;
      refNr = next;
      bool isNull = true;
      int32_t id = 0;
      table.FieldsDescriptor()->GetRecordField(kServerRecoverTaskID, buffer.data(), isNull, &id);
      found.push_back(id);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char16_t* name : {u"B", u"B_Recovered", u"B_Failed"})
      if (Exists(name)) {
        ASSERT_EQ(db->TableDelete(name, u""), 0u) << LastMessage();
      }
    // Dropped so the previous row's answer does not attach to the cursors opened while B is built.
    monitor_.reset();
    TnxDataDictionary dict;
    // B has ID and a required Name, is unique on ID, and has no blobs, counter or nested table.
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    dict.FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, true);
    dict.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    static_cast<TnxCompKeyDescriptor*>(
        dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())
            ->KeyDescriptor())
        ->Add(kServerRecoverTaskID);
    ASSERT_EQ(db->TableBuild(false, u"B", u"", &dict, tsPersistent, false), 0u) << LastMessage();
    {
      TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"B", omReadWrite));
      ASSERT_TRUE(cursor) << LastMessage();
      TnxServerBaseTable& table = *cursor->Table();
      TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
      TnxBufferManager& bm = *engine->BufferManager();
      TnxBaseTransaction trans(bm, nullptr, false, false);
      std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16);
      std::set<TnxBlockNumber> blocks;
      // Straight into the record engine: the source's own index is not
      // read by the recovery, so a duplicate can be stored.
      for (const int32_t id : row.stored) {
        fields.InitRecord(record.data());
        fields.SetRecordField(kServerRecoverTaskID, record.data(), &id);
        std::u16string name = u"row " + platform::Utf8ToUtf16(std::to_string(id));
        // Padded with zeros since the field's whole width is copied, as in BuildT.
        name.resize(21, u'\0');
        if (row.invalid.count(id) == 0) fields.SetRecordField(kServerRecoverTaskName, record.data(), name.c_str());
        else fields.SetRecordFieldNull(kServerRecoverTaskName, record.data(), true);
        table.sbtInitRecRev(record.data());
        TnxRefNr refNr = 0;
        table.RecordEngine()->AddRecord(trans, refNr, record.data());
        blocks.insert(nxHeapRefBlock(refNr));
      }
      nxsrCommit(bm, trans);
      // All rows must share one block. The case is about a failure inside one batch, and a second
      // block would hide it.
      ASSERT_EQ(blocks.size(), 1u) << "the case needs one batch";
    }
    // Copied so the answer keeps this row's ID. IDs run from 1, so 0 refuses nothing.
    const int32_t refused = row.refused;
    Veto([refused](TnxServerTableCursor& aCursor, int32_t aID) -> uint32_t {
      const std::u16string root = aCursor.sbcGetRootName();
      if (aID == refused && (EndsWith(root, u"_Recovered") || EndsWith(root, u"_Failed")))
        return EnxBaseException::nxSetMessage(kVeto, u"Refused %d", {aID});
      return 0;
    });
    const TnxTaskStatus status = Recover(u"B");
    EXPECT_EQ(status.tsErrorCode, row.code) << platform::Utf16ToUtf8(status.tsErrorMessage);
    // The message is checked only when a refusal is expected.
    if (row.code == kVeto) {
      EXPECT_EQ(platform::Utf16ToUtf8(status.tsErrorMessage), "Refused " + std::to_string(row.refused));
    }
    EXPECT_EQ(ids(u"B_Recovered"), row.recovered);
    EXPECT_EQ(ids(u"B_Failed"), row.failed);
  }
}

TEST_F(RecoverTest, ATaskWhoseThreadCannotStartLeavesNoTable) {
  BuildT(20);
  const auto before = Contents(u"T");
  // Makes the next server task thread start fail. TableRecover must then return non-zero with no
  // task, and leave neither result table.
  nxFailServerTaskThreadStarts(1);
  TnxAbstractTaskInfo* task = nullptr;
  EXPECT_NE(db->TableRecover(u"T", u"", task), 0u);
  // Reset at once so the next recovery can start its thread.
  nxFailServerTaskThreadStarts(0);
  EXPECT_EQ(task, nullptr);
  EXPECT_FALSE(Exists(u"T_Recovered"));
  EXPECT_FALSE(Exists(u"T_Failed"));
  // The names are free for the next recovery, and its result is not
  // dropped by a stale intent at the folder's next open.
  const TnxTaskStatus status = Recover(u"T");
  ASSERT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
  // After a reopen the source is unchanged, the recovered table holds all 20 records, and the
  // empty failed table is still there.
  CloseAll();
  OpenAll();
  EXPECT_EQ(Contents(u"T"), before);
  EXPECT_EQ(Contents(u"T_Recovered").size(), before.size());
  EXPECT_TRUE(Exists(u"T_Failed"));
}

TEST_F(RecoverTest, ACancelEndsWith13062AndKeepsWhatWasRecovered) {
  BuildT(300);
  // Published by the test thread after TableRecover returns. The extender runs on the task's
  // thread and can get there first, so it waits for the pointer.
  std::atomic<TnxAbstractTaskInfo*> running{nullptr};
  std::atomic<int> inserts{0};
  Veto([&](TnxServerTableCursor& aCursor, int32_t) -> uint32_t {
    if (!EndsWith(aCursor.sbcGetRootName(), u"_Recovered")) return 0;
    // The tenth insert into T_Recovered cancels. At least those 10 are in, which is the lower
    // bound checked below.
    if (++inserts == 10) {
      // Waits up to about 10 seconds for the pointer, then cancels the task it names.
      for (int i = 0; i < 10000 && !running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (TnxAbstractTaskInfo* task = running.load()) task->Cancel();
    }
    return 0;
  });
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRecover(u"T", u"", task), 0u) << LastMessage();
  running.store(task);
  TnxTaskStatus status;
  bool completed = false;
  for (int i = 0; i < 60000 && !completed; ++i) {
    task->GetStatus(completed, status);
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(completed);
  // A cancelled task reports nxeUpdateAborted.
  EXPECT_EQ(status.tsErrorCode, nxeUpdateAborted);
  task->Free();
  // Records inserted before the cancel stay: at least 10, fewer than all 300.
  const size_t kept = Contents(u"T_Recovered").size();
  EXPECT_GE(kept, 10u);
  EXPECT_LT(kept, 300u);
}

// A cancel at each change the recovery makes to the disk in turn: seen in
// time it ends the task with 13062; once the recovered tables are committed
// it is too late, and the task reports the recovery whole.
TEST_F(RecoverTest, ACancelAfterTheCommitIsTooLateAndTheRecoveryReportsItWhole) {
  // Closed so each pass opens the folder itself, inside the scope of its own cut.
  BuildT(60);
  const auto before = Contents(u"T");
  CloseAll();
  std::vector<uint32_t> codes;
  // k is the change to cancel at. The loop ends early once a pass runs past the task's last
  // change.
  for (int k = 1; k < 1000; ++k) {
    SCOPED_TRACE(k);
    TnxTaskStatus status;
    bool pastTheEnd = false;
    {
      // The scope ends the cut after the folder closes. The reopen below then uses no cut at all.
      TCancelAtChange cut(k);
      OpenAll();
      TnxAbstractTaskInfo* task = nullptr;
      ASSERT_EQ(db->TableRecover(u"T", u"", task), 0u) << LastMessage();
      // Started hands the task to the cut. Finish waits for it and fills the final status.
      cut.Started(task);
      ASSERT_TRUE(cut.Finish(status));
      // True when k is beyond the task's changes, so no cancel happened and this pass is the last.
      pastTheEnd = cut.PastTheEnd();
      // The files opened through the cut's seam are closed before it goes.
      CloseAll();
    }
    OpenAll();
    codes.push_back(status.tsErrorCode);
    // Code 0 means the cancel came too late or never: the recovered table must hold the whole
    // source.
    if (status.tsErrorCode == 0) {
      EXPECT_EQ(Contents(u"T_Recovered"), before);
    } else {
      EXPECT_EQ(status.tsErrorCode, nxeUpdateAborted) << platform::Utf16ToUtf8(status.tsErrorMessage);
    }
    // Both deletions must succeed whatever the outcome, so both result tables exist after a cancel
    // too. Deleting them frees the names for the next pass.
    ASSERT_EQ(db->TableDelete(u"T_Recovered", u""), 0u) << LastMessage();
    ASSERT_EQ(db->TableDelete(u"T_Failed", u""), 0u) << LastMessage();
    CloseAll();
    if (pastTheEnd) break;
  }
  OpenAll();
  // Once too late, always too late; at least the cut at the task's last
  // change and the run it never reached found the recovery committed.
  const auto firstDone = std::find(codes.begin(), codes.end(), 0u);
  EXPECT_NE(firstDone, codes.begin());
  EXPECT_TRUE(std::all_of(firstDone, codes.end(), [](uint32_t aCode) { return aCode == 0; }));
  EXPECT_GE(codes.end() - firstDone, 2);
}

// ---- damaged files ----

enum class Damage { Zeroed, Random, FlippedBit, Truncated, Header, IndexOnly };
// Which of the data blocks, in block order, is damaged.
enum class Where { First, Middle, Last };

// Indexed by the enum value, so the names follow Damage's declaration order.
const char* NameOf(Damage aDamage) {
  static const char* names[] = {"zeroed", "random", "flipped bit", "truncated", "header", "index only"};
  return names[int(aDamage)];
}

class RecoverDamageTest : public RecoverTest {
protected:
  // Path of a file in the fixture's folder, e.g. "T.nx1" for the main file and "T.ix" for the
  // index.
  std::string FilePath(const char* aFile) const { return dir.Dir() + "/" + aFile; }
  static uintmax_t SizeOf(const std::string& aPath) { return std::filesystem::file_size(aPath); }
  // Opened for reading and writing without truncation, so only the given bytes change.
  static void Overwrite(const std::string& aPath, uintmax_t aOffset, const std::vector<char>& aBytes) {
    std::fstream file(aPath, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(aOffset));
    file.write(aBytes.data(), std::streamsize(aBytes.size()));
  }
  static std::vector<char> Read(const std::string& aPath, uintmax_t aOffset, size_t aSize) {
    std::vector<char> bytes(aSize);
    std::ifstream file(aPath, std::ios::binary);
    file.seekg(std::streamoff(aOffset));
    file.read(bytes.data(), std::streamsize(aSize));
    return bytes;
  }
};

TEST_F(RecoverDamageTest, RecordsOfUndamagedBlocksAreAllRecovered) {
  // Offsets are block number times 4096, the nxbs4k block size.
  constexpr size_t kBlock = 4096;
  for (Damage damage : {Damage::Zeroed, Damage::Random, Damage::FlippedBit, Damage::Truncated, Damage::Header,
                        Damage::IndexOnly})
    for (Where where : {Where::First, Where::Middle, Where::Last}) {
      // Header damage always hits block 0, so it runs only once.
      if (damage == Damage::Header && where != Where::First) continue;
      SCOPED_TRACE(std::string(NameOf(damage)) + " / " + std::to_string(int(where)));
      // Every combination starts from an empty folder and a fresh 400-row table.
      for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) std::filesystem::remove(entry.path());
      CloseAll();
      OpenAll();
      const Loaded loaded = BuildT(400);
      const auto before = Contents(u"T");
      CloseAll();

      // The distinct main-file blocks holding records, in block order.
      std::set<TnxBlockNumber> dataBlocks;
      for (const auto& [id, block] : loaded.rootBlock) dataBlocks.insert(block);
      std::vector<TnxBlockNumber> blocks(dataBlocks.begin(), dataBlocks.end());
      const std::string main = FilePath("T.nx1"), index = FilePath("T.ix");
      TnxBlockNumber hit = where == Where::First ? blocks.front()
                           : where == Where::Last ? blocks.back()
                                                  : blocks[blocks.size() / 2];
      std::string target = main;
      if (damage == Damage::Header) hit = 0;
      if (damage == Damage::IndexOnly) {
        target = index;
        // Index damage picks block 1, the middle or the last of the index file. With 10 blocks
        // that is 1, 5 or 9, so block 0 is never hit.
        const auto count = TnxBlockNumber(SizeOf(index) / kBlock);
        hit = where == Where::First ? 1 : where == Where::Last ? count - 1 : count / 2;
      }
      // Seeded from the block and the damage kind, so each combination damages the same way every
      // time.
      std::mt19937 random(unsigned(hit) * 7 + unsigned(damage));
      switch (damage) {
        case Damage::Zeroed:
          Overwrite(target, uintmax_t(hit) * kBlock, std::vector<char>(kBlock, 0));
          break;
        case Damage::Random:
        case Damage::Header:
        case Damage::IndexOnly: {
          std::vector<char> bytes(kBlock);
          for (char& c : bytes) c = char(random());
          Overwrite(target, uintmax_t(hit) * kBlock, bytes);
          break;
        }
        case Damage::FlippedBit: {
          // One random byte of the block gets one random bit flipped.
          const uintmax_t offset = uintmax_t(hit) * kBlock + random() % kBlock;
          std::vector<char> byte = Read(target, offset, 1);
          byte[0] = char(byte[0] ^ (1 << (random() % 8)));
          Overwrite(target, offset, byte);
          break;
        }
        case Damage::Truncated:
          // The file ends in the middle of the hit block, so later blocks are gone too.
          std::filesystem::resize_file(target, uintmax_t(hit) * kBlock + kBlock / 2);
          break;
      }
      OpenAll();
      const TnxTaskStatus status = Recover(u"T");
      // A header that cannot be read may keep the table from opening. Then neither result table
      // may exist.
      if (damage == Damage::Header && status.tsErrorCode != 0 && !Exists(u"T_Recovered")) {
        // A table whose header cannot be read does not open; nothing is made.
        EXPECT_FALSE(Exists(u"T_Failed"));
        continue;
      }
      EXPECT_TRUE(status.tsErrorCode == 0) << status.tsErrorCode << platform::Utf16ToUtf8(status.tsErrorMessage);
      EXPECT_LE(status.tsRecsWritten, status.tsRecsRead);
      auto found = Contents(u"T_Recovered");
      const auto failed = Contents(u"T_Failed");
      found.insert(failed.begin(), failed.end());
      // True only for damage to a data block of the main file. After index or header damage every
      // record must still be found.
      const bool mainHit = target == main && damage != Damage::Header;
      for (const auto& [id, text] : before) {
        const TnxBlockNumber block = loaded.rootBlock.at(id);
        // Records of the hit block may be lost, and after truncation also those of later blocks.
        // Every other record must be found with its blob text.
        if (mainHit && (block == hit || (damage == Damage::Truncated && block > hit))) continue;
        ASSERT_EQ(found.count(id), 1u) << id;
        EXPECT_EQ(found.at(id), text) << id;
      }
      // Blocks the file holds but never wrote are unreadable too.
      if (mainHit && (damage == Damage::Zeroed || damage == Damage::Random)) {
        // Zeroed or random data blocks give records read but not written.
        EXPECT_LT(status.tsRecsWritten, status.tsRecsRead);
      }
    }
}

// A sector the disk cannot read in the middle of the main file: the walk
// passes the block over, counts it as read but not readable, and recovers
// the records on both sides of it.
TEST_F(RecoverDamageTest, ADiskReadErrorInTheMiddleIsPassedOverAndCounted) {
  const Loaded loaded = BuildT(400);
  const auto before = Contents(u"T");
  CloseAll();
  std::set<TnxBlockNumber> dataBlocks;
  for (const auto& [id, block] : loaded.rootBlock) dataBlocks.insert(block);
  ASSERT_GE(dataBlocks.size(), 3u);
  // The middle data block, so there are readable blocks on both sides of it.
  const TnxBlockNumber hit = *std::next(dataBlocks.begin(), std::ptrdiff_t(dataBlocks.size() / 2));

  TFaultFileOps seam;
  // Reads of those 512 bytes inside the hit block fail with EIO.
  seam.BadSector("/T.nx1", int64_t(hit) * 4096 + 512, 512, EIO);
  std::map<int32_t, std::string> found;
  TnxTaskStatus status;
  {
    // Every file opened inside the scope goes through the faulty seam and is closed before the
    // seam goes.
    platform::ScopedFileOps scoped(seam);
    OpenAll();
    status = Recover(u"T");
    found = Contents(u"T_Recovered");
    const auto failed = Contents(u"T_Failed");
    found.insert(failed.begin(), failed.end());
    CloseAll();
  }
  EXPECT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
  // The unreadable block is one of those read but not readable.
  EXPECT_GE(status.tsRecsRead - status.tsRecsWritten, 1u);
  size_t below = 0, above = 0;
  for (const auto& [id, text] : before) {
    const TnxBlockNumber block = loaded.rootBlock.at(id);
    // Records of the bad block are skipped. The others are counted by which side of it they lie
    // on.
    if (block == hit) continue;
    ASSERT_EQ(found.count(id), 1u) << id;
    EXPECT_EQ(found.at(id), text) << id;
    ++(block < hit ? below : above);
  }
  // Records on both sides show the walk went on past the read error.
  EXPECT_GT(below, 0u);
  EXPECT_GT(above, 0u);
}

// Random bytes over random places of the main file: the recovery answers
// codes and never crashes (run under the sanitizers).
TEST_F(RecoverDamageTest, MutatedFilesGiveOnlyResultCodes) {
  const int runs = TestSize(40, 10000);
  // A fixed seed, so every run and its mutations repeat.
  std::mt19937 random(20261211);
  CloseAll();
  OpenAll();
  BuildT(120);
  CloseAll();
  const std::string main = FilePath("T.nx1");
  const std::string pristine = FilePath("pristine.bin");
  // The pristine copy is restored before each run, so mutations never pile up.
  std::filesystem::copy_file(main, pristine);
  int recovered = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::copy_file(pristine, main, std::filesystem::copy_options::overwrite_existing);
    const uintmax_t size = SizeOf(main);
    // 1 to 8 writes of 1 to 64 random bytes, clipped at the end of the file. At offset size-10, a
    // 30-byte write keeps 10 bytes.
    const int mutations = 1 + int(random() % 8);
    for (int m = 0; m < mutations; ++m) {
      const uintmax_t offset = random() % size;
      std::vector<char> bytes(1 + random() % 64);
      for (char& c : bytes) c = char(random());
      if (offset + bytes.size() > size) bytes.resize(size_t(size - offset));
      Overwrite(main, offset, bytes);
    }
    OpenAll();
    const TnxTaskStatus status = Recover(u"T");
    if (status.tsErrorCode == 0) ++recovered;
    // Result tables are removed so the next run's names are free.
    for (const char16_t* name : {u"T_Recovered", u"T_Failed"})
      if (Exists(name)) db->TableDelete(name, u"");
    CloseAll();
    nxFatalErrorFlag.store(false);
    // Stops at the first fatal failure instead of repeating it over every run.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // At least one mutated file must recover without error.
  EXPECT_GT(recovered, 0);
}


// ---- keys built after the walk ----

// A table without blobs whose indices can wait: ByID unique, ByCode unique
// but for NULL codes, ByName allowing repeats (no byte-order form).
class RecoverKeysTest : public RecoverDamageTest {
protected:
  // A row to store. Setting valid to false stores a null required Name.
  struct Source {
    int32_t id;
    int32_t code;  // kNull: NULL
    bool valid = true;
  };
  // Marks a NULL code. Every real code in these tests is positive.
  static constexpr int32_t kNull = INT32_MIN;
  static constexpr int32_t kCode = 2;

  // Everything compared between two recoveries. The defaulted == checks every field, and PrintTo
  // lets gtest show both outcomes on a mismatch.
  struct Outcome {
    uint32_t code = 0;
    std::string message;
    // In RefNr order. The RefNrs themselves differ: index nodes built per
    // record take blocks of the main file between the data blocks.
    std::vector<std::string> recovered, failed;
    std::vector<std::vector<int32_t>> byIndex;   // IDs in each index's order
    bool operator==(const Outcome&) const = default;
    friend void PrintTo(const Outcome& aOutcome, std::ostream* aOut) {
      *aOut << aOutcome.code << " \"" << aOutcome.message << "\" recovered";
      for (const std::string& row : aOutcome.recovered) *aOut << " " << row;
      *aOut << " failed";
      for (const std::string& row : aOutcome.failed) *aOut << " " << row;
      for (const auto& order : aOutcome.byIndex) {
        *aOut << " index";
        for (const int32_t id : order) *aOut << " " << id;
      }
    }
  };

  // Restores the key budget RecoverK changes: 256 << 20 bytes, i.e. 268435456.
  ~RecoverKeysTest() override { nxSetRecoverKeyBudget(size_t(256) << 20); }

  // The records straight into the record engine (the recovery never reads
  // the source's index, so repeats can be stored); the data blocks by
  // position.
  std::vector<TnxBlockNumber> BuildK(const std::vector<Source>& aRows) {
    std::vector<TnxBlockNumber> blocks;
    TnxDataDictionary dict;
    auto& fields = dict.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtWideString, 20, 0, true);
    fields.AddField(u"Code", u"", nxtInt32, 0, 0, false);
    dict.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    // Adds a one-field index with the given duplicate rule.
    const auto addIndex = [&](const char16_t* aName, TnxIndexDups aDups, int32_t aField) {
      static_cast<TnxCompKeyDescriptor*>(
          dict.EnsureIndicesDescriptor()->AddIndex(aName, 1, aDups, u"", &TnxCompKeyDescriptor::ClassInfo())
              ->KeyDescriptor())
          ->Add(aField);
    };
    addIndex(u"ByID", idNone, kServerRecoverTaskID);
    addIndex(u"ByCode", idNull, kCode);
    addIndex(u"ByName", idAll, kServerRecoverTaskName);
    EXPECT_EQ(db->TableBuild(false, u"K", u"", &dict, tsPersistent, false), 0u) << LastMessage();
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"K", omReadWrite));
    EXPECT_TRUE(cursor) << LastMessage();
    if (!cursor) return blocks;
    TnxServerBaseTable& table = *cursor->Table();
    TnxFieldsDescriptor& k = *table.FieldsDescriptor();
    TnxBufferManager& bm = *engine->BufferManager();
    TnxBaseTransaction trans(bm, nullptr, false, false);
    std::vector<uint8_t> record(size_t(k.RecordLength()) + 16);
    for (const Source& row : aRows) {
      k.InitRecord(record.data());
      k.SetRecordField(kServerRecoverTaskID, record.data(), &row.id);
      // Names repeat every 17 IDs, e.g. IDs 1 and 18 are both "n1", so ByName sees repeats.
      std::u16string name = u"n" + platform::Utf8ToUtf16(std::to_string(row.id % 17));
      name.resize(21, u'\0');
      if (row.valid) k.SetRecordField(kServerRecoverTaskName, record.data(), name.c_str());
      else k.SetRecordFieldNull(kServerRecoverTaskName, record.data(), true);
      if (row.code == kNull) k.SetRecordFieldNull(kCode, record.data(), true);
      else k.SetRecordField(kCode, record.data(), &row.code);
      table.sbtInitRecRev(record.data());
      TnxRefNr refNr = 0;
      table.RecordEngine()->AddRecord(trans, refNr, record.data());
      // One entry per row, in aRows order, so callers can find a row's block by its position.
      blocks.push_back(nxHeapRefBlock(refNr));
    }
    nxsrCommit(bm, trans);
    return blocks;
  }

  // Rows as "ID:Code", or "ID:-" for a NULL code, in RefNr order, e.g. "5:1005". isNull is the
  // Code read, which comes last.
  std::vector<std::string> Rows(std::u16string_view aName) {
    std::vector<std::string> rows;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    // A single "!message" entry when the table does not open.
    if (!cursor) return {Concat({"!", LastMessage()})};
    TnxServerBaseTable& table = *cursor->Table();
    TnxFieldsDescriptor& k = *table.FieldsDescriptor();
    std::vector<uint8_t> buffer(size_t(k.RecordLength()) + 16);
    for (TnxRefNr refNr = 0;;) {
      TnxRefNr next = 0;
      table.RecordEngine()->ReadNextRecord(nullptr, refNr, next, buffer.data());
      if (next == 0) break;
      refNr = next;
      bool isNull = true;
      int32_t id = 0, code = 0;
      k.GetRecordField(kServerRecoverTaskID, buffer.data(), isNull, &id);
      k.GetRecordField(kCode, buffer.data(), isNull, &code);
      rows.push_back(Concat({std::to_string(id), ":", isNull ? "-" : std::to_string(code)}));
    }
    return rows;
  }

  // Switches to each index by number, walks it from the start and collects IDs. The cap of 10000
  // stops a walk that would not end.
  std::vector<std::vector<int32_t>> ByIndex(std::u16string_view aName) {
    std::vector<std::vector<int32_t>> orders;
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName));
    if (!cursor) return orders;
    TnxFieldsDescriptor& k = *cursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(k.RecordLength()) + 16);
    for (int32_t index = 0; index < 3; ++index) {
      EXPECT_EQ(cursor->SwitchToIndex(u"", index, porFalse), 0u);
      EXPECT_EQ(cursor->SetToBegin(), 0u);
      std::vector<int32_t> ids;
      while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0 && ids.size() < 10000) {
        bool isNull = true;
        int32_t id = 0;
        k.GetRecordField(kServerRecoverTaskID, record.data(), isNull, &id);
        ids.push_back(id);
      }
      orders.push_back(ids);
    }
    return orders;
  }

  // Sets the key budget, deletes earlier results so the names are free, recovers K, then reads the
  // outcome from the new tables.
  Outcome RecoverK(size_t aBudget) {
    nxSetRecoverKeyBudget(aBudget);
    for (const char16_t* name : {u"K_Recovered", u"K_Failed"})
      if (Exists(name)) db->TableDelete(name, u"");
    const TnxTaskStatus status = Recover(u"K");
    Outcome outcome;
    outcome.code = status.tsErrorCode;
    outcome.message = platform::Utf16ToUtf8(status.tsErrorMessage);
    outcome.recovered = Rows(u"K_Recovered");
    outcome.failed = Rows(u"K_Failed");
    outcome.byIndex = ByIndex(u"K_Recovered");
    return outcome;
  }

  // The recovered table's indices refuse what they must after the build.
  void ExpectIndicesEnforced(int32_t aTakenID, int32_t aFreeID) {
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"K_Recovered", omReadWrite));
    ASSERT_TRUE(cursor) << LastMessage();
    TnxFieldsDescriptor& k = *cursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(k.RecordLength()) + 16);
    for (const int32_t id : {aTakenID, aFreeID}) {
      k.InitRecord(record.data());
      k.SetRecordField(kServerRecoverTaskID, record.data(), &id);
      std::u16string name = u"extra";
      name.resize(21, u'\0');
      k.SetRecordField(kServerRecoverTaskName, record.data(), name.c_str());
      k.SetRecordFieldNull(kCode, record.data(), true);
      const uint32_t result = cursor->RecordInsert(nxltNoLock, record.data(), nullptr);
      if (id == aTakenID) EXPECT_NE(result, 0u) << id;
      else EXPECT_EQ(result, 0u) << id << " " << LastMessage();
    }
  }
};

// Whatever the walk meets, the keys built in bulk after it (or switched
// back to per record after the first block) leave the same tables, error
// and index orders as keys written per record; the first copy of a key in
// walk order keeps it.
TEST_F(RecoverKeysTest, KeysBuiltAfterTheWalkGiveTheSameResultAsPerRecord) {
  // IDs 1..aCount with codes 1000 + ID.
  const auto base = [](int aCount) {
    std::vector<Source> rows;
    for (int32_t id = 1; id <= aCount; ++id) rows.push_back({id, 1000 + id});
    return rows;
  };
  // Inserts at aAt, clipped to the end, so 999 appends.
  const auto with = [](std::vector<Source> aRows, size_t aAt, Source aRow) {
    aRows.insert(aRows.begin() + std::ptrdiff_t(std::min(aAt, aRows.size())), aRow);
    return aRows;
  };
  // ID 1 again right after its first copy, 120 again right after its own, and 3 appended at the
  // end. Each later copy is the repeat.
  std::vector<Source> dupIDs = with(with(with(base(240), 1, {1, 5001}), 121, {120, 5002}), 999, {3, 5003});
  std::vector<Source> fiveTimes = base(240);
  // Copies of 50 inserted at 10, 70, 130, 190 and the end, with codes 6000 plus the position. The
  // one at 10 comes before the original at 49.
  for (size_t at : {10u, 70u, 130u, 190u, 999u}) fiveTimes = with(fiveTimes, at, {50, int32_t(6000 + at)});
  std::vector<Source> codes = base(240);
  // IDs 1..100 get NULL codes, which ByCode lets repeat.
  for (int i = 0; i < 100; ++i) codes[size_t(i)].code = kNull;
  // Code 1150 ends up on three rows: 302 at position 5, then 150, then 301 at the end. 302 keeps
  // the code, and the other two are the repeats.
  codes = with(with(codes, 999, {301, 1150}), 5, {302, 1150});
  std::vector<Source> firstInvalid = base(240);
  firstInvalid[19].valid = false;  // ID 20: its later copy is the one stored
  // ID 20 appended valid and 30 appended invalid. For 20 the later copy is stored; for 30 the
  // earlier, valid one is.
  firstInvalid = with(with(firstInvalid, 999, {20, 7001}), 999, {30, 7002, false});
  struct Case {
    const char* name;
    std::vector<Source> rows;
    // Zero a middle block, then add rows after it, before recovering.
    bool damageMiddle;
    int32_t stored;  // an ID the recovered table holds
  };
  // The same rows as base; the damage is applied below.
  std::vector<Source> damaged = base(240);
  const Case cases[] = {
      {"no repeats", base(240), false, 1},
      {"repeated IDs first, middle and last", dupIDs, false, 120},
      {"one ID five times", fiveTimes, false, 50},
      {"NULL codes repeat, equal codes do not", codes, false, 1},
      {"the first copy fails validation", firstInvalid, false, 20},
      {"a zeroed block among them", damaged, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) std::filesystem::remove(entry.path());
    CloseAll();
    OpenAll();
    std::vector<Source> rows = c.rows;
    std::vector<TnxBlockNumber> blocks = BuildK(rows);
    ASSERT_EQ(blocks.size(), rows.size());
    // At least three distinct blocks, so there is a middle block to zero and blocks after the
    // first for the switched run.
    ASSERT_GE(std::set<TnxBlockNumber>(blocks.begin(), blocks.end()).size(), 3u) << "the case needs several blocks";
    if (c.damageMiddle) {
      // Copies of the zeroed block's IDs, stored after it, are their first
      // readable copies; copies of other IDs are repeats.
      CloseAll();
      // The block of the middle row.
      const TnxBlockNumber hit = blocks[blocks.size() / 2];
      Overwrite(FilePath("K.nx1"), uintmax_t(hit) * 4096, std::vector<char>(4096, 0));
      OpenAll();
      std::vector<Source> again;
      // Every ID of the zeroed block, plus every 40th row (0, 40, 80…), is stored again with code
      // 8000 + i. Row 40, ID 41, gets 8040. Each must land after the hit block.
      for (size_t i = 0; i < rows.size(); ++i)
        if (blocks[i] == hit || i % 40 == 0) again.push_back({rows[i].id, 8000 + int32_t(i)});
      {
        TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"K", omReadWrite));
        ASSERT_TRUE(cursor);
        TnxServerBaseTable& table = *cursor->Table();
        TnxFieldsDescriptor& k = *table.FieldsDescriptor();
        TnxBufferManager& bm = *engine->BufferManager();
        TnxBaseTransaction trans(bm, nullptr, false, false);
        std::vector<uint8_t> record(size_t(k.RecordLength()) + 16);
        for (const Source& row : again) {
          k.InitRecord(record.data());
          k.SetRecordField(kServerRecoverTaskID, record.data(), &row.id);
          std::u16string name = u"again";
          name.resize(21, u'\0');
          k.SetRecordField(kServerRecoverTaskName, record.data(), name.c_str());
          k.SetRecordField(kCode, record.data(), &row.code);
          table.sbtInitRecRev(record.data());
          TnxRefNr refNr = 0;
          table.RecordEngine()->AddRecord(trans, refNr, record.data());
          ASSERT_GT(nxHeapRefBlock(refNr), hit);
        }
        nxsrCommit(bm, trans);
      }
      CloseAll();
      OpenAll();
    }
    // A budget of 0 gives the per-record reference.
    const Outcome perRecord = RecoverK(0);
    ASSERT_FALSE(perRecord.recovered.empty());
    ASSERT_EQ(perRecord.byIndex.size(), 3u);
    // Every index holds exactly the recovered records.
    for (const auto& order : perRecord.byIndex) EXPECT_EQ(order.size(), perRecord.recovered.size());
    const Outcome deferred = RecoverK(size_t(256) << 20);
    EXPECT_EQ(deferred, perRecord);
    // c.stored must now be refused by ByID, while 100000 is free.
    ExpectIndicesEnforced(c.stored, 100000);
    // A budget of 1 is the run switched back to per record after the first block; it must match
    // too.
    const Outcome switched = RecoverK(1);
    EXPECT_EQ(switched, perRecord);
    ExpectIndicesEnforced(c.stored, 100000);
  }
}

// Mutated files recovered both ways give the same outcome.
TEST_F(RecoverKeysTest, MutatedFilesGiveTheSameResultBothWays) {
  const int runs = TestSize(12, 1000);
  std::mt19937 random(20261212);
  std::vector<Source> rows;
  // Every 7th code is NULL; the rest are 1000 + id % 200, so IDs 1 and 201 share 1001 and ByCode
  // sends one away.
  for (int32_t id = 1; id <= 240; ++id) rows.push_back({id, id % 7 == 0 ? kNull : 1000 + id % 200});
  BuildK(rows);
  CloseAll();
  const std::string main = FilePath("K.nx1");
  const std::string pristine = FilePath("pristine.bin");
  std::filesystem::copy_file(main, pristine);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::copy_file(pristine, main, std::filesystem::copy_options::overwrite_existing);
    const uintmax_t size = SizeOf(main);
    for (int m = 1 + int(random() % 6); m > 0; --m) {
      // Mutations start past the first 4096 bytes, leaving block 0 as built.
      const uintmax_t offset = 4096 + random() % (size - 4096);
      std::vector<char> bytes(1 + random() % 32);
      for (char& c : bytes) c = char(random());
      if (offset + bytes.size() > size) bytes.resize(size_t(size - offset));
      Overwrite(main, offset, bytes);
    }
    OpenAll();
    // Both ways run on the same mutated file, one after the other, and must agree.
    const Outcome perRecord = RecoverK(0);
    const Outcome deferred = RecoverK(size_t(256) << 20);
    EXPECT_EQ(deferred, perRecord);
    CloseAll();
    nxFatalErrorFlag.store(false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace revurov::testing
