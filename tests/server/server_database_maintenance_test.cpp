// Table maintenance through the server database: what each operation
// refuses (names, read-only databases, temporary tables, indices a rebuild
// cannot serve), the order in which folder and database extenders hear of
// a change, a rename that keeps the name inside its table true also when
// that write fails, an empty that keeps what the table was, and the index
// rebuild and checksum tasks started on private databases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/descriptors/token_key_descriptors.h"
#include "engine/deadline_hooks.h"
#include "engine/engine_extender.h"
#include "lowlevel/errors/error_codes.h"
#include "server/maintenance/server_task_info.h"
#include "server/maintenance/server_tasks.h"
#include "support/fault_file_ops.h"
#include "support/position_table.h"
#include "support/sum_encryption_engine.h"
#include "support/test_engine.h"

namespace revurov::testing {
namespace {

// Fixture with table helpers on top of TableOpsFixture. Databases opened through OtherDatabase are
// kept in others_ and freed here before the base fixture goes away. The fatal error flag is
// cleared on entry and on exit, so a test that sets it does not leak into the next test.
class MaintenanceTest : public TableOpsFixture {
protected:
  MaintenanceTest() { nxFatalErrorFlag.store(false); }
  ~MaintenanceTest() override {
    // Frees each extra database first, then clears the flag that a failed commit may have set
    // during the test.
    for (TnxServerDatabase* other : others_) other->Free();
    nxFatalErrorFlag.store(false);
  }

  // aName of the position layout (three indices) holding aRows records.
  void BuildPos(std::u16string_view aName, int aRows, std::unique_ptr<TnxDataDictionary> aDict = PositionDictionary(),
                std::u16string_view aPassword = u"", TnxTableScope aScope = tsPersistent) {
    // A failed build returns from this helper before Insert runs. The scope comes from aScope, but
    // the Empty test shows that names like "<Temp>" and "##Mine" get temporary scopes while this
    // argument stays tsPersistent.
    ASSERT_EQ(db->TableBuild(false, aName, aPassword, aDict.get(), aScope, false), 0u) << LastMessage();
    // Rows are numbered from 0, so aRows records hold the values 0 to aRows-1.
    Insert(aName, 0, aRows, aPassword);
  }
  void Insert(std::u16string_view aName, int aFrom, int aCount, std::u16string_view aPassword = u"") {
    // Cursor returns nullptr when the open fails, and LastMessage then says why. The smart pointer
    // releases the cursor when the helper returns.
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(aName, omReadWrite, aPassword));
    ASSERT_NE(cursor, nullptr) << LastMessage();
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    // The buffer is the record length plus 16 spare bytes, zeroed. InitRecord resets it before
    // each row, so no value is left over from the row before.
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    for (int i = aFrom; i < aFrom + aCount; ++i) {
      fields.InitRecord(record.data());
      // Field 0 and field 3 get i, and field 2 gets i % 5. Field 1 keeps whatever InitRecord gave
      // it. For i = 7 the row is 7, 2, 7.
      const int32_t values[] = {i, i % 5, i};
      fields.SetRecordField(0, record.data(), &values[0]);
      fields.SetRecordField(2, record.data(), &values[1]);
      fields.SetRecordField(3, record.data(), &values[2]);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    }
  }
  TnxServerTableCursor* Cursor(std::u16string_view aName, TnxOpenMode aMode = omReadOnly,
                               std::u16string_view aPassword = u"", TnxServerDatabase* aDb = nullptr,
                               TnxShareMode aShare = smShared) {
    TnxAbstractCursor* cursor = nullptr;
    // Opens on db unless another database is given. A non-zero result gives nullptr, so callers
    // check it and print LastMessage.
    if ((aDb ? aDb : db)->CursorOpen(cursor, aName, aPassword, aMode, aShare, 10000, u"", -1, false, 0, 500,
                                     nullptr) != 0)
      return nullptr;
    // The static_cast assumes that any cursor a server database opens on a table is a
    // TnxServerTableCursor.
    return static_cast<TnxServerTableCursor*>(cursor);
  }
  // The record count, or -code when the table does not open.
  int64_t Count(std::u16string_view aName, std::u16string_view aPassword = u"") {
    TnxAbstractCursor* opened = nullptr;
    // A failed open returns the negated error code, so counts and errors share one int64_t. A
    // wrong password, for example, comes back as -nxeInvalidPassword, which the tests compare
    // against.
    if (const uint32_t result =
            db->CursorOpen(opened, aName, aPassword, omReadOnly, smShared, 10000, u"", -1, false, 0, 500, nullptr))
      return -int64_t(result);
    TnxServerObjectPtr<TnxAbstractCursor> cursor(opened);
    uint32_t count = 0;
    // The count is only meaningful when this succeeds. A failure is recorded but still returns
    // whatever count holds.
    EXPECT_EQ(cursor->GetRecordCount(count, false), 0u);
    return count;
  }
  TnxServerDatabase& OtherDatabase(TnxOpenMode aMode) {
    TnxAbstractDatabase* other = nullptr;
    // Opens a second database on the same path through the same session, in the given mode. It
    // goes into others_ so the destructor frees it.
    EXPECT_EQ(session->DatabaseOpen(other, u"Path", Path(), nullptr, aMode, smShared, 10000), 0u) << LastMessage();
    others_.push_back(static_cast<TnxServerDatabase*>(other));
    return *others_.back();
  }
  int DatabasesOfFolder() {
    // The folder's databases padlock is held while walking the list from DatabasesHead through
    // FolderNext. Tests use the result to see whether a private database opened by a task is still
    // linked; 1 means only db.
    TnxPadlockGuard guard(Folder().DatabasesPadlock());
    int count = 0;
    for (TnxServerDatabase* d = Folder().DatabasesHead(); d; d = d->FolderNext()) ++count;
    return count;
  }
  // Field and index names of the table's dictionary, "!code" when it
  // cannot be read.
  std::string Layout(std::u16string_view aName, std::u16string_view aPassword = u"") {
    // The result looks like "A,B,|ByName,": field names, then a bar, then index names, each
    // followed by a comma. A dictionary without an indices descriptor yields the fields and the
    // bar only.
    TnxDataDictionary dict;
    // The '!' prefix makes a failed read compare unequal to any real layout.
    if (const uint32_t result = db->TableGetDictionary(aName, aPassword, &dict)) return "!" + std::to_string(result);
    std::string layout;
    for (int32_t i = 0; i < dict.FieldsDescriptor().FieldCount(); ++i)
      layout += platform::Utf16ToUtf8(dict.FieldsDescriptor().FieldDescriptor(i)->Name()) + ",";
    layout += "|";
    if (const TnxMainIndicesDescriptor* indices = dict.IndicesDescriptor())
      for (int32_t i = 0; i < indices->IndexCount(); ++i)
        layout += platform::Utf16ToUtf8(indices->IndexDescriptor(i)->Name()) + ",";
    return layout;
  }
  // The ID its dictionary holds for the table's main file.
  std::string MainFileID(std::u16string_view aName) {
    TnxDataDictionary dict;
    // File descriptor 0 is the main file. The empty password means this only works on tables built
    // without one.
    if (const uint32_t result = db->TableGetDictionary(aName, u"", &dict)) return "!" + std::to_string(result);
    return platform::Utf16ToUtf8(dict.FilesDescriptor().FileDescriptor(0)->FileID());
  }
  // The name a table keeps inside ("$TableName"); "-" without one.
  std::string StoredName(std::u16string_view aName) {
    // The tables padlock is held across the open and the close of the root table. This reads the
    // table through the folder directly, without a cursor.
    TnxPadlockGuard guard(Folder().TablesPadlock());
    TnxServerRootTable* table = nullptr;
    bool readOnly = false;
    // Any open failure gives "!", which no stored name matches.
    if (Folder().sfTableOpen(aName, {}, omReadOnly, smShareRead, false, table, readOnly) != 0) return "!";
    TnxBytesStream stream;
    std::string value = "-";
    // A missing or empty "$TableName" stream leaves "-". Otherwise the stream is rewound to 0
    // before the string is read.
    if (table->StreamEngine()->ReadNamedStream(nullptr, u"$TableName", stream) == 0 && stream.GetSize() > 0) {
      stream.SetPosition(0);
      TnxReader reader(stream);
      value = platform::Utf16ToUtf8(reader.ReadString());
    }
    // Every successful sfTableOpen here is paired with this close, so the helper leaves no table
    // held.
    Folder().sfCloseIfClosable(table, false, false, 1);
    return value;
  }
  // Polls at most 60000 times with a 1 ms sleep after each incomplete poll, about a minute in all.
  // A task that never completes still returns its last status, and EXPECT_TRUE records the
  // failure.
  static TnxTaskStatus Finish(TnxAbstractTaskInfo& aTask) {
    TnxTaskStatus status;
    bool completed = false;
    for (int i = 0; i < 60000 && !completed; ++i) {
      aTask.GetStatus(completed, status);
      if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(completed);
    return status;
  }

  // Filled only by OtherDatabase. ChecksumMaintenanceTest clears it after freeing, so this
  // destructor finds it empty.
  std::vector<TnxServerDatabase*> others_;
};

// One row of a table-driven test: a label, the call to make, and the result code it must return.
struct Call {
  const char* name;
  std::function<uint32_t()> run;
  uint32_t result;
};

// Each row runs even when an earlier one fails, because EXPECT_EQ does not abort. SCOPED_TRACE
// tags each failure with the row's label.
void RunRows(const std::vector<Call>& aRows) {
  for (const Call& row : aRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(), row.result) << LastMessage();
  }
}

TEST_F(MaintenanceTest, NamesAndArgumentsAreCheckedFirst) {
  BuildPos(u"Pos", 3);
  auto dict = PositionDictionary();
  TnxAbstractTaskInfo* task = nullptr;
  // Row order matters only in that the allowed "$Sys" build succeeds while the refused one before
  // it does not. The last TableBuild argument decides whether a system name is accepted.
  RunRows({
      {"delete an empty name", [&] { return db->TableDelete(u"", u""); }, nxeTableDoesNotExist},
      {"empty an empty name", [&] { return db->TableEmpty(u"", u""); }, nxeTableDoesNotExist},
      {"rename an empty name", [&] { return db->TableRename(u"", u"X", u""); }, nxeTableDoesNotExist},
      {"password of an empty name", [&] { return db->TableChangePassword(u"", u"", u"x"); }, nxeTableDoesNotExist},
      {"add a field to an empty name", [&] { return db->TableAddField(u"", u"", nullptr); }, nxeTableDoesNotExist},
      {"rebuild in an empty name", [&] { return db->TableRebuildIndex(u"", u"", u"", 0, task); },
       nxeTableDoesNotExist},
      {"checksums of an empty name", [&] { return db->TableVerifyChecksum(u"", u"", false, false, task); },
       nxeTableDoesNotExist},
      {"build a child path", [&] { return db->TableBuild(false, u"T:C", u"", dict.get(), tsPersistent, false); },
       nxeInvalidTableName},
      {"delete a name with a space", [&] { return db->TableDelete(u" T", u""); }, nxeInvalidTableName},
      {"rename to a name with a space", [&] { return db->TableRename(u"Pos", u" T", u""); }, nxeInvalidTableName},
      {"build a system name", [&] { return db->TableBuild(false, u"$Sys", u"", dict.get(), tsPersistent, false); },
       nxeInvalidTableName},
      {"build a system name allowed", [&] { return db->TableBuild(false, u"$Sys", u"", dict.get(), tsPersistent, true); },
       0},
      {"drop an index of an invalid name", [&] { return db->TableDropIndex(u"Pos", u"", u" ByName", -1); },
       nxeInvalidIndexName},
      {"rebuild an index of an invalid name", [&] { return db->TableRebuildIndex(u"Pos", u"", u"By\u00e9Name", -1, task); },
       nxeInvalidIndexName},
      {"rebuild index 5 of three", [&] { return db->TableRebuildIndex(u"Pos", u"", u"", 5, task); },
       nxeIndexDoesNotExist},
      {"rebuild index -1", [&] { return db->TableRebuildIndex(u"Pos", u"", u"", -1, task); }, nxeIndexDoesNotExist},
      {"rebuild a missing index by name", [&] { return db->TableRebuildIndex(u"Pos", u"", u"Missing", 0, task); },
       nxeIndexDoesNotExist},
      {"drop index 5 of three", [&] { return db->TableDropIndex(u"Pos", u"", u"", 5); }, nxeIndexDoesNotExist},
      {"checksums of a child path", [&] { return db->TableVerifyChecksum(u"Pos:C", u"", false, false, task); },
       nxeInvalidParameter},
      {"no field descriptor", [&] { return db->TableAddField(u"Pos", u"", nullptr); }, nxeInvalidParameter},
      {"no index descriptor", [&] { return db->TableAddIndex(u"Pos", u"", nullptr, false); }, nxeInvalidParameter},
      {"add a field to a missing table",
       [&] { return db->TableAddField(u"Nope", u"", dict->FieldsDescriptor().FieldDescriptor(0)); },
       nxeTableDoesNotExist},
  });
  // None of the refused rebuild or checksum calls handed back a task.
  EXPECT_EQ(task, nullptr);
  // All refused calls left Pos with its three records. The "$Sys" build in the rows was a separate
  // table.
  EXPECT_EQ(Count(u"Pos"), 3);
  // A refused call leaves no task info registered with the session either.
  EXPECT_TRUE(session->TaskInfos().empty());
}

TEST_F(MaintenanceTest, TheDictionaryCheckAnswersWithItsCodeAndMessage) {
  // Both dictionaries must be refused. Only the unknown engine's case has a specific code and a
  // message naming the engine.
  TnxDataDictionary empty;
  // Names an encryption engine nobody registered.
  auto badEngine = TaggedDictionary(u"A", 1);
  badEngine->SetEncryptionEngine(u"NoSuchEngine");
  for (TnxDataDictionary* dict : {&empty, badEngine.get()}) {
    SCOPED_TRACE(dict == &empty ? "empty" : "unknown engine");
    // Both builds use the name "T". Since each one fails, the second never meets a table left by
    // the first.
    const uint32_t result = db->TableBuild(false, u"T", u"", dict, tsPersistent, false);
    EXPECT_NE(result, 0u);
    EXPECT_FALSE(LastMessage().empty());
    if (dict != &empty) {
      EXPECT_EQ(result, nxeSubEngineNotSupported);
      EXPECT_NE(LastMessage().find("NoSuchEngine"), std::string::npos) << LastMessage();
    }
    // A refused build leaves no file behind.
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(MaintenanceTest, AReadOnlyDatabaseRefusesEveryChange) {
  // The growable layout has four fields (see the next test) and the password "pw". Every row below
  // passes "pw", so refusals come from the mode, not the password.
  BuildPos(u"Pos", 3, GrowableDictionary(), u"pw");
  // A second database on the same path, opened read-only. db itself stays writable for the checks
  // at the end.
  TnxServerDatabase& ro = OtherDatabase(omReadOnly);
  auto dict = PositionDictionary();
  auto fields = std::make_unique<TnxDataDictionary>();
  // The field descriptor is owned by its own dictionary, which must outlive the rows that pass it.
  TnxFieldDescriptor* field = fields->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
  auto indices = PositionDictionary();
  // The index comes from a separate position dictionary, so adding it would not touch Pos's own
  // descriptor objects.
  TnxIndexDescriptor* index = indices->IndicesDescriptor()->IndexDescriptor(0);
  // Captured before the rows run, so the comparison at the end shows the structure did not change.
  const std::string layout = Layout(u"Pos", u"pw");
  TnxAbstractTaskInfo* task = nullptr;
  RunRows({
      {"build", [&] { return ro.TableBuild(false, u"New", u"", dict.get(), tsPersistent, false); },
       nxeDatabaseReadOnly},
      {"delete", [&] { return ro.TableDelete(u"Pos", u"pw"); }, nxeDatabaseReadOnly},
      {"empty", [&] { return ro.TableEmpty(u"Pos", u"pw"); }, nxeDatabaseReadOnly},
      {"rename", [&] { return ro.TableRename(u"Pos", u"Other", u"pw"); }, nxeDatabaseReadOnly},
      {"password", [&] { return ro.TableChangePassword(u"Pos", u"pw", u"new"); }, nxeDatabaseReadOnly},
      {"add field", [&] { return ro.TableAddField(u"Pos", u"pw", field); }, nxeDatabaseReadOnly},
      {"add index", [&] { return ro.TableAddIndex(u"Pos", u"pw", index, false); }, nxeDatabaseReadOnly},
      {"drop index", [&] { return ro.TableDropIndex(u"Pos", u"pw", u"ByName", -1); }, nxeDatabaseReadOnly},
      {"rebuild index", [&] { return ro.TableRebuildIndex(u"Pos", u"pw", u"ByName", -1, task); },
       nxeDatabaseReadOnly},
      // Checking changes nothing: it is not refused for the mode.
      {"checksums", [&] { return ro.TableVerifyChecksum(u"Pos", u"pw", false, false, task); },
       nxeCapabilityNotSupported},
  });
  // Nothing changed: no task, the old password still opens, "new" does not, and the layout and the
  // two files with Pos.nx1 remain.
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(Count(u"Pos", u"pw"), 3);
  EXPECT_EQ(Count(u"Pos", u"new"), -int64_t(nxeInvalidPassword));
  EXPECT_EQ(Layout(u"Pos", u"pw"), layout);
  EXPECT_TRUE(Files().size() == 2 && Has("Pos.nx1"));
}

TEST_F(MaintenanceTest, APasswordChangeTakesTheNewPassword) {
  BuildPos(u"Pos", 4, PositionDictionary(), u"old");
  // A wrong current password is refused, and the old password stays in force, as the success on
  // the next line shows.
  EXPECT_EQ(db->TableChangePassword(u"Pos", u"wrong", u"new"), nxeInvalidPassword);
  ASSERT_EQ(db->TableChangePassword(u"Pos", u"old", u"new"), 0u) << LastMessage();
  // Count returns the negated open error, so the old password now fails with -nxeInvalidPassword.
  EXPECT_EQ(Count(u"Pos", u"old"), -int64_t(nxeInvalidPassword));
  EXPECT_EQ(Count(u"Pos", u"new"), 4);
}

TEST_F(MaintenanceTest, FieldsAreAddedOnlyToPersistentTables) {
  // All three tables use the growable layout. Only the names make "<Temp>" and "##Mine" temporary.
  BuildPos(u"Pos", 3, GrowableDictionary());
  BuildPos(u"<Temp>", 1, GrowableDictionary());
  BuildPos(u"##Mine", 1, GrowableDictionary());
  auto fields = std::make_unique<TnxDataDictionary>();
  TnxFieldDescriptor* field = fields->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
  for (const char16_t* name : {u"<Temp>", u"##Mine"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    // Both temporary tables refuse the field, and each dictionary still reads back its four
    // fields.
    EXPECT_EQ(db->TableAddField(name, u"", field), nxeCapabilityNotSupported);
    TnxDataDictionary read;
    ASSERT_EQ(db->TableGetDictionary(name, u"", &read), 0u);
    EXPECT_EQ(read.FieldsDescriptor().FieldCount(), 4);
  }
  // The same field descriptor is accepted by the persistent table.
  ASSERT_EQ(db->TableAddField(u"Pos", u"", field), 0u) << LastMessage();
  // The table was closed: the next cursor sees the field.
  EXPECT_EQ(Folder().FindTable(u"Pos"), nullptr);
  TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"Pos"));
  ASSERT_NE(cursor, nullptr);
  // The new cursor sees five fields, and the three records from before the change are still
  // counted.
  EXPECT_EQ(cursor->TableDescriptor()->FieldsDescriptor().FieldCount(), 5);
  uint32_t count = 0;
  EXPECT_EQ(cursor->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 3u);
}

TEST_F(MaintenanceTest, StructureChangesNeedTheTableToThemselves) {
  BuildPos(u"Pos", 3);
  // An open read-only cursor is enough to block both drop and rebuild with nxeNoExclusiveAccess.
  TnxServerObjectPtr<TnxServerTableCursor> reader(Cursor(u"Pos"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(db->TableDropIndex(u"Pos", u"", u"ByName", -1), nxeNoExclusiveAccess);
  TnxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TableRebuildIndex(u"Pos", u"", u"ByName", -1, task), nxeNoExclusiveAccess);
  EXPECT_EQ(task, nullptr);
  // Releasing the cursor frees the table. The layout is captured only now, after the refused
  // calls.
  reader.reset();
  const std::string layout = Layout(u"Pos");
  ASSERT_EQ(db->TableDropIndex(u"Pos", u"", u"ByName", -1), 0u) << LastMessage();
  std::string without = layout;
  // "ByName," is 7 characters. Removing it from the layout string gives the layout expected once
  // exactly that index is gone.
  without.erase(without.find("ByName,"), 7);
  EXPECT_EQ(Layout(u"Pos"), without);
}

// ---- extenders ----

std::u16string Heard(const char16_t* aWho, TnxEngineAction aAction, bool aBefore) {
  // Formats an event as "who:NN" plus "b" for before or "a" for after, with the action as two
  // decimal digits. For example, "f" with action 7 before becomes "f:07b". Actions of 100 or more
  // would not fit.
  return std::u16string(aWho) + u":" + char16_t(u'0' + aAction / 10) + char16_t(u'0' + aAction % 10) +
         (aBefore ? u"b" : u"a");
}

TEST_F(MaintenanceTest, TheFolderIsAskedFirstAndToldLast) {
  BuildPos(u"Pos", 3, GrowableDictionary());
  auto items = PositionDictionary();
  auto fields = std::make_unique<TnxDataDictionary>();
  TnxFieldDescriptor* field = fields->FieldsDescriptor().AddField(u"Extra", u"", nxtInt32, 0, 0, false);
  // Pos's indices are replaced by a single composite index, ByStamp, keyed on field 3.
  items->RemoveIndicesDescriptor();
  TnxIndexDescriptor* index =
      items->EnsureIndicesDescriptor()->AddIndex(u"ByStamp", 1, idAll, u"", &TnxCompKeyDescriptor::ClassInfo());
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(3);
  const TnxEngineActions actions{eaTableAddField, eaTableAddIndex, eaTableDropIndex, eaTableRebuildIndex};
  std::vector<std::u16string> log;
  // The same four actions are registered on the folder and on db, both logging into one vector
  // tagged "f" and "d", with no vetoes. The (void) casts below only silence unused-variable
  // warnings.
  auto* folderExt = nxCreateEngineExtender<TestExtender>(nullptr, &Folder(), actions, std::map<TnxEngineAction, uint32_t>{},
                                                         &log, u"f");
  auto* dbExt = nxCreateEngineExtender<TestExtender>(nullptr, db, actions, std::map<TnxEngineAction, uint32_t>{},
                                                     &log, u"d");
  (void)folderExt;
  (void)dbExt;
  TnxAbstractTaskInfo* task = nullptr;
  // toldAfter is false for the rebuild, whose extenders are asked beforehand but never told
  // afterwards.
  struct Row {
    const char* name;
    TnxEngineAction action;
    std::function<uint32_t()> run;
    bool toldAfter;
  } rows[] = {
      {"add index", eaTableAddIndex, [&] { return db->TableAddIndex(u"Pos", u"", index, false); }, true},
      {"drop index", eaTableDropIndex, [&] { return db->TableDropIndex(u"Pos", u"", u"ByStamp", -1); }, true},
      {"rebuild index", eaTableRebuildIndex,
       [&] {
         // The rebuild runs as a task. It is waited for and freed inside the row, so the next row
         // finds the table free.
         const uint32_t result = db->TableRebuildIndex(u"Pos", u"", u"ByName", -1, task);
         if (task) {
           Finish(*task);
           std::exchange(task, nullptr)->Free();
         }
         return result;
       },
       false},
      {"add field", eaTableAddField, [&] { return db->TableAddField(u"Pos", u"", field); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row, so each row's expected list holds only its own events. The drop row relies
    // on the add row before it having created ByStamp.
    log.clear();
    ASSERT_EQ(row.run(), 0u) << LastMessage();
    // The folder is asked before the database and told after it, so the folder's calls wrap the
    // database's.
    std::vector<std::u16string> expected{Heard(u"f", row.action, true), Heard(u"d", row.action, true)};
    if (row.toldAfter) {
      expected.push_back(Heard(u"d", row.action, false));
      expected.push_back(Heard(u"f", row.action, false));
    }
    EXPECT_EQ(log, expected);
  }
}

TEST_F(MaintenanceTest, AVetoEndsTheChangeBeforeItIsMade) {
  BuildPos(u"Pos", 3);
  const std::string layout = Layout(u"Pos");
  std::vector<std::u16string> log;
  const TnxEngineActions actions{eaTableDropIndex, eaTableRebuildIndex, eaTableVerifyChecksum};
  // The folder vetoes drop and rebuild with 10300, and the database vetoes only the checksum check
  // with 10301.
  std::map<TnxEngineAction, uint32_t> vetoes{{eaTableDropIndex, 10300}, {eaTableRebuildIndex, 10300}};
  nxCreateEngineExtender<TestExtender>(nullptr, &Folder(), actions, vetoes, &log, u"f");
  nxCreateEngineExtender<TestExtender>(nullptr, db, actions, std::map<TnxEngineAction, uint32_t>{{eaTableVerifyChecksum, 10301}},
                                       &log, u"d");
  EXPECT_EQ(db->TableDropIndex(u"Pos", u"", u"ByName", -1), 10300u);
  // The veto comes back as the call's result. The database extender never hears of the drop, since
  // the folder's refusal ends it first.
  EXPECT_EQ(log, std::vector<std::u16string>{Heard(u"f", eaTableDropIndex, true)});
  TnxAbstractTaskInfo* task = nullptr;
  // The rebuild is vetoed the same way, and no task or private database is left, as the checks
  // below confirm.
  EXPECT_EQ(db->TableRebuildIndex(u"Pos", u"", u"ByName", -1, task), 10300u);
  // Checksums ask the database's extenders only.
  log.clear();
  EXPECT_EQ(db->TableVerifyChecksum(u"Pos", u"", false, false, task), 10301u);
  EXPECT_EQ(log, std::vector<std::u16string>{Heard(u"d", eaTableVerifyChecksum, true)});
  // After three vetoes the table is unchanged, with no task info and no extra database in the
  // folder.
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(Layout(u"Pos"), layout);
  EXPECT_TRUE(session->TaskInfos().empty());
  EXPECT_EQ(DatabasesOfFolder(), 1);
}

// ---- rename ----

TEST_F(MaintenanceTest, ARenamedTableKeepsItsNewNameInsideAndPassesTheNameCheck) {
  // Build, WriteRecord and ReadRecord come from the fixture. The one record shows the rename kept
  // the data.
  ASSERT_EQ(Build(u"Old"), 0u);
  ASSERT_EQ(WriteRecord(u"Old", u"r1"), 0u);
  ASSERT_EQ(db->TableRename(u"Old", u"New", u""), 0u) << LastMessage();
  // Right after the rename, the name stored inside already reads "New".
  EXPECT_EQ(StoredName(u"New"), "New");
  CloseAll();
  // With seoVerifyTableNames on, an open compares the table's name with the name stored inside.
  // The cursor opening under "New" shows the two agree.
  engine->SetOptions(engine->Options() | nxServerEngineOption(seoVerifyTableNames));
  OpenAll();
  TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"New"));
  EXPECT_NE(cursor, nullptr) << LastMessage();
  cursor.reset();
  EXPECT_EQ(ReadRecord(u"New"), "r1");
}

// The write of the name inside fails after the files moved: they move back,
// and the table opens under its old name, the name check on. Faults
// before the moves leave everything as it was too.
TEST_F(MaintenanceTest, ARenameWhoseNameWriteFailsLeavesTheTableAsItWas) {
  ASSERT_EQ(Build(u"First"), 0u);
  // Old's stored name is written by a rename, not by the build, so the fault runs start from a
  // renamed table.
  ASSERT_EQ(db->TableRename(u"First", u"Old", u""), 0u) << LastMessage();
  ASSERT_EQ(WriteRecord(u"Old", u"r1"), 0u);
  std::vector<std::u16string> log;
  // Registers a database extender for renames. It is called again after each CloseAll/OpenAll
  // below.
  auto listen = [&] {
    nxCreateEngineExtender<TestExtender>(nullptr, db, TnxEngineActions{eaTableRename},
                                         std::map<TnxEngineAction, uint32_t>{}, &log, u"d");
  };
  listen();
  int failedAfterTheMoves = 0;
  // Each file operation is failed at its k-th call, for k from 1 to 200. The search stops at the
  // first k the rename never reaches, or at the first failure after the files moved.
  for (TFileOp op : {TFileOp::WriteAt, TFileOp::DataSync, TFileOp::Open}) {
    for (int k = 1; k <= 200; ++k) {
      // The trace value is op * 1000 + k. For example, Open's 12th call in trace form tells which
      // op and which call failed.
      SCOPED_TRACE(static_cast<int>(op) * 1000 + k);
      log.clear();
      uint32_t result = 0;
      int renames = 0;
      int calls = 0;
      {
        // The fault seam is active only inside this block. Call counts are read before it ends,
        // and the checks below run on the real file operations.
        TFaultFileOps faults;
        faults.FailCall(op, k, EIO);
        platform::ScopedFileOps scoped(faults);
        result = db->TableRename(u"Old", u"New", u"");
        renames = faults.Calls(TFileOp::Rename);
        calls = faults.Calls(op);
      }
      // A rename that succeeded stores "New" and is renamed back, so the next k starts from "Old"
      // again.
      if (result == 0) {
        EXPECT_EQ(StoredName(u"New"), "New");
        IntentPending();
        ASSERT_EQ(db->TableRename(u"New", u"Old", u""), 0u) << LastMessage();
        // The fault was never reached: every later one lies beyond too.
        if (calls < k) break;
        continue;
      }
      EXPECT_FALSE(LastMessage().empty());
      // Told nothing of a rename that did not stand.
      EXPECT_EQ(log, std::vector<std::u16string>{Heard(u"d", eaTableRename, true)});
      // More than three Rename calls means the files had already moved when the fault hit, and
      // were moved back.
      const bool afterTheMoves = renames > 3;
      if (afterTheMoves) {
        // A write that failed in a commit stops the engine's writes until
        // it is started again.
        EXPECT_EQ(renames, 6) << "three files moved there and back";
        // The engine is reopened with the flag cleared, and the extender is registered again
        // before the next op.
        CloseAll();
        nxFatalErrorFlag.store(false);
        OpenAll();
        listen();
      }
      // A failure before the moves, the file IDs' write among them, leaves
      // the engine running.
      if (!afterTheMoves) {
        EXPECT_FALSE(nxFatalErrorFlag.load());
      }
      // A failure before the moves may leave an intent, which a later open
      // finishes.
      IntentPending();
      // Whichever side of the moves the fault hit, the table is under "Old" with its stored name,
      // main file ID and record intact. The result code is printed if Old.nx1 is missing.
      ASSERT_TRUE(Has("Old.nx1")) << result;
      EXPECT_FALSE(Has("New.nx1"));
      EXPECT_EQ(StoredName(u"Old"), "Old");
      EXPECT_NE(MainFileID(u"Old").find("/Old.nx1"), std::string::npos);
      EXPECT_EQ(ReadRecord(u"Old"), "r1");
      // One failure after the moves is enough per operation, so the search moves on to the next
      // one.
      if (afterTheMoves) {
        ++failedAfterTheMoves;
        break;
      }
    }
  }
  // At least one of the three operations must have failed after the moves, or the move-back path
  // was never tested.
  EXPECT_GT(failedAfterTheMoves, 0);
  CloseAll();
  // A final reopen with the name check on proves that the rolled-back table's stored name still
  // matches "Old".
  engine->SetOptions(engine->Options() | nxServerEngineOption(seoVerifyTableNames));
  OpenAll();
  TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"Old"));
  EXPECT_NE(cursor, nullptr) << LastMessage();
}

// The dictionary takes the IDs of the files' new names before any file
// moves, so the opening under the new name has nothing to write: a write
// there would change a live table's dictionary in place, which a torn
// sector at a power loss makes unreadable.
TEST_F(MaintenanceTest, ARenameGivesTheDictionaryItsNewFileIDsBeforeTheFilesMove) {
  ASSERT_EQ(Build(u"Old"), 0u);
  ASSERT_EQ(WriteRecord(u"Old", u"r1"), 0u);
  // Reads the whole file as bytes and searches for the text, so the check does not depend on the
  // dictionary's layout.
  const auto holds = [](const std::string& aFile, const std::string& aText) {
    std::ifstream in(aFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(aText) != std::string::npos;
  };
  std::optional<bool> atFirstMove;
  {
    TFaultFileOps seam;
    // Runs on every file change. Only the first Rename records whether Old.nx1 already holds the
    // new ID text "/New.nx1". Returning 0 lets every operation go ahead.
    seam.OnChange([&](TFileOp aOp) {
      if (aOp == TFileOp::Rename && !atFirstMove) atFirstMove = holds(dir.Path("Old.nx1"), "/New.nx1");
      return 0;
    });
    platform::ScopedFileOps scoped(seam);
    ASSERT_EQ(db->TableRename(u"Old", u"New", u""), 0u) << LastMessage();
  }
  // The file must have moved at least once, and at that moment the dictionary already named
  // "/New.nx1".
  ASSERT_TRUE(atFirstMove.has_value());
  EXPECT_TRUE(*atFirstMove);
  EXPECT_NE(MainFileID(u"New").find("/New.nx1"), std::string::npos);
  EXPECT_EQ(ReadRecord(u"New"), "r1");
}

// ---- empty ----

TEST_F(MaintenanceTest, EmptyKeepsDictionaryPasswordAndScope) {
  // One row per scope. Each table's name alone decides its scope, since BuildPos always passes
  // tsPersistent.
  struct Row {
    const char* name;
    std::u16string table;
    std::u16string password;
    TnxTableScope scope;
  } rows[] = {
      {"persistent with a password", u"Pos", u"pw", tsPersistent},
      {"temporary of the folder", u"<Temp>", u"", tsTempGlobal},
      {"of the database", u"##Mine", u"", tsTempDatabase},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each table gets seven rows, and the count is checked before emptying.
    BuildPos(row.table, 7, PositionDictionary(), row.password);
    ASSERT_EQ(Count(row.table, row.password), 7);
    const std::string layout = Layout(row.table, row.password);
    ASSERT_EQ(db->TableEmpty(row.table, row.password), 0u) << LastMessage();
    EXPECT_EQ(Count(row.table, row.password), 0);
    if (!row.password.empty()) {
      // The password survives the empty: a wrong one is still refused with nxeInvalidPassword.
      EXPECT_EQ(Count(row.table, u"wrong"), -int64_t(nxeInvalidPassword));
    }
    TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(row.table, omReadOnly, row.password));
    ASSERT_NE(cursor, nullptr);
    // The root table's scope after the empty matches the row's expected scope.
    EXPECT_EQ(cursor->Table()->Root()->TableScope(), row.scope);
    cursor.reset();
    EXPECT_EQ(Layout(row.table, row.password), layout);
    // It takes records again.
    Insert(row.table, 100, 2, row.password);
    EXPECT_EQ(Count(row.table, row.password), 2);
  }
  // Only the persistent table has files.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Pos.ix", "Pos.nx1"}));
}

// ---- tasks ----

TEST_F(MaintenanceTest, ARebuildRunsOnAPrivateDatabaseThatGoesWithIt) {
  // Sixty rows give the rebuild a count to report in its status.
  BuildPos(u"Pos", 60);
  TnxAbstractTaskInfo* task = nullptr;
  // The lower-case "byname" finds ByName, so this lookup ignores case.
  ASSERT_EQ(db->TableRebuildIndex(u"Pos", u"", u"byname", -1, task), 0u) << LastMessage();
  ASSERT_NE(task, nullptr);
  const TnxTaskStatus status = Finish(*task);
  EXPECT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
  EXPECT_EQ(status.tsRecsRead, 60u);
  EXPECT_EQ(status.tsRecsWritten, 60u);
  // The task info stays registered with the session until it is freed, and freeing it also unlinks
  // its private database.
  EXPECT_EQ(session->TaskInfos().size(), 1u);
  task->Free();
  EXPECT_TRUE(session->TaskInfos().empty());
  EXPECT_EQ(DatabasesOfFolder(), 1);
  // By number too, and the table is free again for an exclusive cursor.
  ASSERT_EQ(db->TableRebuildIndex(u"Pos", u"", u"", 2, task), 0u) << LastMessage();
  EXPECT_EQ(Finish(*task).tsErrorCode, 0u);
  task->Free();
  // An exclusive read-write cursor opens, so neither finished task still holds the table.
  TnxServerObjectPtr<TnxServerTableCursor> cursor(Cursor(u"Pos", omReadWrite, u"", nullptr, smExclusive));
  ASSERT_NE(cursor, nullptr) << LastMessage();
  ASSERT_EQ(cursor->sbcSwitchToIndex(u"ByName", -1, porFalse), 0u);
  uint32_t count = 0;
  // The total key count of ByName after the rebuild equals the 60 records.
  ASSERT_EQ(cursor->GetRecordCountEx(rcoTotalKeyCount, count, false), 0u);
  EXPECT_EQ(count, 60u);
}

TEST_F(MaintenanceTest, ARebuildReachesTheDatabasesOwnTables) {
  BuildPos(u"##Mine", 12);
  TnxAbstractTaskInfo* task = nullptr;
  // The task's private database reaches "##Mine", a table held by db.
  ASSERT_EQ(db->TableRebuildIndex(u"##Mine", u"", u"ByID", -1, task), 0u) << LastMessage();
  const TnxTaskStatus status = Finish(*task);
  EXPECT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
  EXPECT_EQ(status.tsRecsRead, 12u);
  task->Free();
  // Another database does not see it.
  TnxServerDatabase& other = OtherDatabase(omReadWrite);
  // A second database on the same path cannot see db's "##Mine" table at all.
  EXPECT_EQ(other.TableRebuildIndex(u"##Mine", u"", u"ByID", -1, task), nxeTableDoesNotExist);
  EXPECT_EQ(task, nullptr);
}

TEST_F(MaintenanceTest, AnIndexWhoseKeysCannotBeRebuiltIsRefused) {
  auto dict = PositionDictionary();
  // Adds a token key index named Tokens. It is the index the rebuild must refuse.
  TnxIndexDescriptor* tokens = dict->IndicesDescriptor()->AddIndex(u"Tokens", 1, idAll, u"",
                                                                   &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  ASSERT_NE(tokens, nullptr);
  // The refusal does not depend on data: the table has no rows.
  BuildPos(u"Pos", 0, std::move(dict));
  TnxAbstractTaskInfo* task = nullptr;
  // Refused with this exact message, and before any task, task info or private database is
  // created.
  EXPECT_EQ(db->TableRebuildIndex(u"Pos", u"", u"Tokens", -1, task), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "Rebuilding is not supported for this index");
  EXPECT_EQ(task, nullptr);
  EXPECT_TRUE(session->TaskInfos().empty());
  EXPECT_EQ(DatabasesOfFolder(), 1);
  // Nothing holds the table.
  EXPECT_EQ(db->TableDelete(u"Pos", u""), 0u) << LastMessage();
  EXPECT_TRUE(Files().empty());
}

// Checksum tests need the "TestSum" engine, registered here once with true and once with false and
// removed again in the destructor.
class ChecksumMaintenanceTest : public MaintenanceTest {
protected:
  ChecksumMaintenanceTest() {
    sums.Register(u"TestSum", true, 0);
    sums.Register(u"TestSum", false, 0);
  }
  ~ChecksumMaintenanceTest() override {
    // Frees and clears others_ so the base destructor finds nothing left, then closes all tables
    // before unregistering the engine.
    for (TnxServerDatabase* other : others_) other->Free();
    others_.clear();
    CloseAll();
    sums.Unregister();
  }
  SumEngineClass sums;
};

TEST_F(ChecksumMaintenanceTest, ChecksumsAreCheckedOnlyWhereTheTableKeepsThem) {
  auto dict = PositionDictionary();
  dict->SetEncryptionEngine(u"TestSum");
  BuildPos(u"Sum", 200, std::move(dict));
  BuildPos(u"Plain", 20);
  TnxAbstractTaskInfo* task = nullptr;
  // A table with no checksum-capable engine is refused with a message naming it, and no task or
  // private database is created.
  EXPECT_EQ(db->TableVerifyChecksum(u"Plain", u"", false, false, task), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "Table Plain is not using an encryption engine that supports file checksums.");
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(DatabasesOfFolder(), 1);
  // Runs once with raw off and once with raw on. Walked is reset before each run so it counts only
  // that run's work.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw);
    sums.Walked = 0;
    // Each run must walk the engine and read every record it counts as a total.
    ASSERT_EQ(db->TableVerifyChecksum(u"Sum", u"", raw, true, task), 0u) << LastMessage();
    ASSERT_NE(task, nullptr);
    const TnxTaskStatus status = Finish(*task);
    EXPECT_EQ(status.tsErrorCode, 0u) << platform::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_GT(sums.Walked.load(), 0);
    EXPECT_EQ(status.tsRecsRead, status.tsTotalRecs);
    // The task holds the private database until it is freed.
    EXPECT_EQ(DatabasesOfFolder(), 2);
    std::exchange(task, nullptr)->Free();
    EXPECT_EQ(DatabasesOfFolder(), 1);
  }
  // Checking changes no data: all 200 rows remain.
  EXPECT_EQ(Count(u"Sum"), 200);
}

}  // namespace
}  // namespace revurov::testing
