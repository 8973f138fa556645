// Root and child tables over their files: create, reopen, the dictionary
// they keep, paths to children, the special-field hooks, and what a failed
// create or open leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <functional>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/deadline_hooks.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/file_ops.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/buffer_calls.h"
#include "server/server_data_dict.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "storage/encryption_engine.h"
#include "storage/engines/stream_engines.h"
#include "storage/files.h"
#include "storage/transactions.h"
#include "support/fake_engine_clock.h"
#include "support/fault_file_ops.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace revurov::testing {
namespace {

// Runs aCall and converts a thrown EnxBaseException into its error code. 0 means the call returned
// without such an exception; any other exception type propagates to the test.
uint32_t ErrorCodeOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A dictionary of a few fields, and nested tables "A" > "B" > "C".
std::unique_ptr<TnxDataDictionary> SampleDictionary(int aDepth = 3) {
  // Each pass adds one nested table named 'A'+i under the previous one, so aDepth 3 gives A:B:C
  // and aDepth 0 gives only the two root fields. Every nested level gets a record descriptor and
  // an Int32 Item field.
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, false);
  dict->FieldsDescriptor().AddField(u"Value", u"", nxtInt32, 0, 0, false);
  TnxBaseTableDescriptor* table = dict.get();
  for (int i = 0; i < aDepth; ++i) {
    const std::u16string name(1, static_cast<char16_t>(u'A' + i));
    TnxNestedTableDescriptor* child = table->TablesDescriptor().AddTable(name);
    child->AddRecordDescriptor();
    child->FieldsDescriptor().AddField(u"Item", u"", nxtInt32, 0, 0, false);
    table = child;
  }
  return dict;
}

class ServerTableTest : public ServerFixture {
protected:
  ServerTableTest() {
    // nxFatalErrorFlag is global. It is cleared both here and in the destructor so each test
    // starts and ends with it off, whatever a fault-injection test left.
    nxFatalErrorFlag.store(false);
    Start();
    session = Open();
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseOpen(database, u"Path", Path(), nullptr, omReadWrite, smShared, 1000), 0u)
        << LastMessage();
    db = static_cast<TnxServerDatabase*>(database);
  }
  ~ServerTableTest() override { nxFatalErrorFlag.store(false); }

  std::u16string Path() const { return platform::Utf8ToUtf16(dir.Dir()); }
  TnxServerFolder& Folder() { return *db->Folder(); }

  // Success is checked with a non-fatal EXPECT and failure yields null. Callers therefore follow
  // with ASSERT_NE before touching the table.
  TnxServerRootTable* Create(std::u16string_view aName, const TnxDataDictionary& aDict,
                             std::u16string_view aPassword = u"", TnxTableScope aScope = tsPersistent) {
    TnxServerRootTable* table = nullptr;
    const uint32_t result = Folder().sfTableCreate(aName, aPassword, false, aDict, aScope, table);
    EXPECT_EQ(result, 0u) << LastMessage();
    return table;
  }
  // Returns the open's error code. aReadOnly reports whether the table ended up opened read-only,
  // and aPasswords carries any table passwords.
  uint32_t OpenTable(std::u16string_view aName, TnxServerRootTable*& aTable, bool& aReadOnly,
                     std::vector<std::u16string> aPasswords = {}) {
    return Folder().sfTableOpen(aName, aPasswords, omReadWrite, smShared, false, aTable, aReadOnly);
  }
  // Sorted names of every entry in the temporary folder, so a test can compare the whole listing
  // at once.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // True when the table's stream engine can read the named stream without a transaction (the
  // nullptr argument). False for any nonzero result.
  static bool HasStream(TnxServerRootTable& aTable, std::u16string_view aName) {
    TnxMemoryStream stream;
    return aTable.StreamEngine()->ReadNamedStream(nullptr, aName, stream) == 0;
  }

  TempDir dir;
  TnxServerSession* session = nullptr;
  TnxServerDatabase* db = nullptr;
};

TEST_F(ServerTableTest, CreatedTableReopensWithTheSameDictionaryAndNestedTables) {
  auto dict = SampleDictionary();
  TnxServerRootTable* table = Create(u"Orders", *dict);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(HasStream(*table, u"$TableName"));
  // Only A hangs directly under the root; B and C are children of A and of B, so the root reports
  // one child.
  ASSERT_EQ(table->ChildCount(), 1);
  table->Free();
  // Freeing the only reference removes the table from the folder, so the reopen below must go back
  // to the file.
  EXPECT_EQ(Folder().TableCount(), 0);

  TnxServerRootTable* again = nullptr;
  bool readOnly = true;
  ASSERT_EQ(OpenTable(u"Orders", again, readOnly), 0u) << LastMessage();
  EXPECT_FALSE(readOnly);
  EXPECT_TRUE(again->Dictionary().IsEqual(dict.get()));
  // A dictionary loaded from the file comes back read-only, while still equal to the one the table
  // was created from.
  EXPECT_TRUE(again->Dictionary().ReadOnly());
  EXPECT_TRUE(HasStream(*again, u"$TableName"));
  TnxServerBaseTable* c = nullptr;
  // A colon-separated path walks one level per segment: A, then B, then C.
  ASSERT_EQ(again->GetChild(u"A:B:C", c), 0u);
  EXPECT_EQ(platform::Utf16ToUtf8(c->FullName()), "Orders:A:B:C");
  EXPECT_NE(c->RecordEngine(), nullptr);
  // The engine counts the root and its three nested tables, 4 in all, and freeing the root
  // releases all of them.
  EXPECT_EQ(engine->TableCount(), 4);
  again->Free();
  EXPECT_EQ(engine->TableCount(), 0);
}

TEST_F(ServerTableTest, UnnamedTablesGetDistinctNamesAndNoTableNameStream) {
  auto dict = SampleDictionary(0);
  // Unnamed temporary tables are created with an empty name and get a generated one. The test
  // expects it to start with " UnnamedTable_", including the leading space, and to differ between
  // the two tables.
  TnxServerRootTable* one = Create(u"", *dict, u"", tsTempUnnamed);
  TnxServerRootTable* two = Create(u"", *dict, u"", tsTempUnnamed);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  const std::string a = platform::Utf16ToUtf8(one->TableName());
  const std::string b = platform::Utf16ToUtf8(two->TableName());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(" UnnamedTable_", 0), 0u) << a;
  EXPECT_EQ(b.rfind(" UnnamedTable_", 0), 0u) << b;
  EXPECT_FALSE(HasStream(*one, u"$TableName"));
  // Temporary unnamed tables leave the database folder either empty or holding only nxTrans.cfg.
  EXPECT_TRUE(Files().empty() || Files() == std::vector<std::string>{"nxTrans.cfg"});
  one->Free();
  two->Free();
}

TEST_F(ServerTableTest, ChildPathsWalkAsOneTable) {
  auto dict = SampleDictionary(2);
  // Sibling sits at the root next to A, so a path can climb from A with ".." and go down again
  // into Sibling.
  TnxNestedTableDescriptor* sibling = dict->TablesDescriptor().AddTable(u"Sibling");
  sibling->AddRecordDescriptor();
  sibling->FieldsDescriptor().AddField(u"Item", u"", nxtInt32, 0, 0, false);
  TnxServerRootTable* root = Create(u"Paths", *dict);
  ASSERT_NE(root, nullptr);
  TnxServerBaseTable* a = nullptr;
  // a is Paths:A, the starting point of the relative-path cases.
  ASSERT_EQ(root->GetChild(u"A", a), 0u);
  struct Case {
    TnxServerBaseTable* from;
    std::u16string path;
    std::string reached;  // empty: fails with 10024
    std::string message;
  } cases[] = {
      {root, u"", "Paths", ""},
      {root, u".", "Paths", ""},
      {a, u"..", "Paths", ""},
      {a, u"..:Sibling", "Paths:Sibling", ""},
      {a, u".:B", "Paths:A:B", ""},
      {root, u"a:b", "Paths:A:B", ""},
      {root, u"Missing", "", "No child table called \"Missing\" in table \"Paths\""},
      {a, u"B:Gone", "", "No child table called \"Gone\" in table \"Paths:A:B\""},
      {root, u"..", "", "No parent for table \"Paths\""},
  };
  for (const Case& c : cases) {
    // found starts as a non-null dummy so the failing cases prove GetChild writes nullptr on
    // failure. It is only dereferenced after the result has been asserted to be 0.
    TnxServerBaseTable* found = reinterpret_cast<TnxServerBaseTable*>(1);
    const uint32_t result = c.from->GetChild(c.path, found);
    if (c.reached.empty()) {
      EXPECT_EQ(result, nxeTableDoesNotExist) << platform::Utf16ToUtf8(c.path);
      EXPECT_EQ(found, nullptr);
      EXPECT_NE(LastMessage().find(c.message), std::string::npos) << LastMessage();
    } else {
      ASSERT_EQ(result, 0u) << platform::Utf16ToUtf8(c.path);
      EXPECT_EQ(platform::Utf16ToUtf8(found->FullName()), c.reached);
    }
  }
  root->Free();
}

TEST_F(ServerTableTest, AMissingDictionaryGives9992WithTheFileName) {
  auto dict = SampleDictionary(0);
  TnxServerRootTable* table = Create(u"NoDict", *dict);
  ASSERT_NE(table, nullptr);
  {
    // The block ends the transaction after its commit and before the table is freed, so the
    // deletion of DICT is in the file the reopen reads.
    TnxBaseTransaction trans(*engine->BufferManager(), nullptr, false, false);
    ASSERT_EQ(table->StreamEngine()->DeleteNamedStream(trans, u"DICT"), 0u);
    nxsrCommit(*engine->BufferManager(), trans);
  }
  table->Free();
  TnxServerRootTable* again = nullptr;
  bool readOnly = false;
  // Without the DICT stream the open fails with nxeCannotOpenFile. The message names the file
  // NoDict.nx1, and no table stays registered.
  EXPECT_EQ(OpenTable(u"NoDict", again, readOnly), nxeCannotOpenFile);
  EXPECT_NE(LastMessage().find("The data dictionary is missing"), std::string::npos) << LastMessage();
  EXPECT_NE(LastMessage().find("NoDict.nx1"), std::string::npos) << LastMessage();
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(Folder().TableCount(), 0);
}

TEST_F(ServerTableTest, ANameDifferingInCaseTakesTheFilesOwnName) {
  auto dict = SampleDictionary(0);
  TnxServerRootTable* table = Create(u"Customers", *dict);
  ASSERT_NE(table, nullptr);
  table->Free();
  TnxServerRootTable* again = nullptr;
  bool readOnly = false;
  // The file is found under a name differing only in case. The table then takes the name stored
  // for the file, "Customers", and FindTable also matches case-insensitively.
  ASSERT_EQ(OpenTable(u"CUSTOMERS", again, readOnly), 0u) << LastMessage();
  EXPECT_EQ(platform::Utf16ToUtf8(again->TableName()), "Customers");
  EXPECT_EQ(Folder().FindTable(u"customers"), again);
  again->Free();
}

TEST_F(ServerTableTest, TheDictionaryRefusesChangesAfterItIsWritten) {
  auto dict = SampleDictionary(0);
  TnxServerRootTable* table = Create(u"Locked", *dict);
  ASSERT_NE(table, nullptr);
  // Adding a field to a dictionary that has been written throws nxeDictionaryReadOnly.
  // ForceOffReadOnly lifts that, and ForceOnReadOnly puts it back before the table is freed.
  EXPECT_EQ(ErrorCodeOf([&] { table->Dictionary().FieldsDescriptor().AddField(u"X", u"", nxtInt32, 0, 0, false); }),
            nxeDictionaryReadOnly);
  table->Dictionary().ForceOffReadOnly();
  EXPECT_EQ(ErrorCodeOf([&] { table->Dictionary().FieldsDescriptor().AddField(u"X", u"", nxtInt32, 0, 0, false); }),
            0u);
  table->Dictionary().ForceOnReadOnly();
  table->Free();
}

TEST_F(ServerTableTest, ServerAndPlainDictionariesAreCompatible) {
  TnxServerDataDict server;
  TnxDataDictionary plain;
  // Compatibility is one-way: a server dictionary accepts a plain one and itself, while a plain
  // dictionary refuses a server one.
  EXPECT_TRUE(server.IsCompatibleWith(&plain));
  EXPECT_FALSE(plain.IsCompatibleWith(&server));
  EXPECT_TRUE(server.IsCompatibleWith(&server));
}

// Each row sets a four-byte header signature and calls CheckValid for an open or for a build. NX!1
// and NX!2 pass, a build rewrites NX!1 to NX!2, and NX!3 is refused with
// nxeFileHeaderAccessNotSupported and left unchanged.
TEST_F(ServerTableTest, ADictionaryIsCheckedByTheFormatOfItsSignature) {
  const struct {
    const char* signature;
    bool forBuild;
    uint32_t code;
    const char* after;
  } cases[] = {
      {"NX!2", true, 0, "NX!2"},
      {"NX!1", false, 0, "NX!1"},
      // A build moves an old dictionary to the format it can write.
      {"NX!1", true, 0, "NX!2"},
      {"NX!3", false, nxeFileHeaderAccessNotSupported, "NX!3"},
      {"NX!3", true, nxeFileHeaderAccessNotSupported, "NX!3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + (c.forBuild ? " build" : " open"));
    TnxServerDataDict dictionary;
    dictionary.Assign(SampleDictionary(0).get());
    TnxBlockSignature signature;
    // Exactly four bytes are copied, the length of each signature string without its terminator.
    std::memcpy(signature.data(), c.signature, 4);
    dictionary.SetHeaderSignature(signature);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.CheckValid(c.forBuild); }), c.code);
    EXPECT_EQ(std::string(dictionary.HeaderSignature().data(), 4), c.after);
  }
}

// ---- special fields ----

class SpecialFieldsTest : public ServerTableTest {
protected:
  // Adds a revision field, a reference-number field and two Int64 fields that take their default
  // from the next LSN. Modified is also applied on modify; Inserted is not.
  SpecialFieldsTest() {
    auto dict = SampleDictionary(0);
    TnxFieldsDescriptor& fields = dict->FieldsDescriptor();
    fields.AddField(u"Rev", u"", nxtRecRev, 0, 0, false);
    fields.AddField(u"Ref", u"", nxtRefNr, 0, 0, false);
    fields.AddField(u"Modified", u"", nxtInt64, 0, 0, false)
        ->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo())
        ->SetApplyOnModify(true);
    fields.AddField(u"Inserted", u"", nxtInt64, 0, 0, false)
        ->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo())
        ->SetApplyOnModify(false);
    table = Create(u"Special", *dict);
    fd = table->FieldsDescriptor();
    // stored stands for the record as it was and fresh for the incoming one. Both are sized to the
    // record length and initialised by the fields descriptor before any hook runs.
    stored.assign(static_cast<size_t>(fd->RecordLength()), 0);
    fresh.assign(static_cast<size_t>(fd->RecordLength()), 0);
    fd->InitRecord(stored.data());
    fd->InitRecord(fresh.data());
  }
  ~SpecialFieldsTest() override { table->Free(); }

  // Returns -1 for a null field so a test can tell null apart from any value it set itself.
  int64_t Int64(const std::vector<uint8_t>& aRecord, std::u16string_view aField) {
    bool isNull = true;
    int64_t value = 0;
    fd->GetRecordField(fd->GetFieldFromName(aField), aRecord.data(), isNull, &value);
    return isNull ? -1 : value;
  }
  void SetInt64(std::vector<uint8_t>& aRecord, std::u16string_view aField, int64_t aValue) {
    fd->SetRecordField(fd->GetFieldFromName(aField), aRecord.data(), &aValue);
  }
  uint32_t Rev(const std::vector<uint8_t>& aRecord) {
    bool isNull = true;
    uint32_t value = 0;
    fd->GetRecordField(fd->GetFieldFromName(u"Rev"), aRecord.data(), isNull, &value);
    // 0xFFFFFFFF marks a null revision so it can be told apart from a real revision of 0.
    return isNull ? 0xFFFFFFFF : value;
  }
  void SetRev(std::vector<uint8_t>& aRecord, uint32_t aValue) {
    fd->SetRecordField(fd->GetFieldFromName(u"Rev"), aRecord.data(), &aValue);
  }

  TnxServerRootTable* table = nullptr;
  TnxFieldsDescriptor* fd = nullptr;
  std::vector<uint8_t> stored, fresh;
};

TEST_F(SpecialFieldsTest, InsertHooksSetLSNsRevisionAndClearTheRefNr) {
  SetInt64(fresh, u"Ref", 99);
  // The test expects an LSN of 0 to put 1 into both LSN fields, while 40 puts 40. After that,
  // InitRecRev fills the fresh revision with 0, an existing 7 is kept, and ClearRefNr makes Ref
  // null (read back as -1).
  table->sbtInitLSNFields(0, fresh.data());
  EXPECT_EQ(Int64(fresh, u"Modified"), 1);
  EXPECT_EQ(Int64(fresh, u"Inserted"), 1);
  table->sbtInitLSNFields(40, fresh.data());
  EXPECT_EQ(Int64(fresh, u"Modified"), 40);
  table->sbtInitRecRev(fresh.data());
  EXPECT_EQ(Rev(fresh), 0u);
  SetRev(fresh, 7);
  table->sbtInitRecRev(fresh.data());
  EXPECT_EQ(Rev(fresh), 7u);
  table->sbtClearRefNr(fresh.data());
  EXPECT_EQ(Int64(fresh, u"Ref"), -1);
}

// When the stored and new Modified values agree, Modified becomes the cursor's LSN (9), or stored
// plus one (5 to 6) when that LSN is 0. A mismatch gives nxeRecordChanged and leaves the new 4,
// unless the compare is skipped, which again yields 6.
TEST_F(SpecialFieldsTest, ModifyHooksAsRows) {
  struct Row {
    const char* what;
    int64_t storedModify, newModify, nextLSN;
    bool skip;
    uint32_t result;
    int64_t modifyAfter;
  } rows[] = {
      {"same LSN, cursor gives one", 5, 5, 9, false, 0, 9},
      {"same LSN, no cursor LSN", 5, 5, 0, false, 0, 6},
      {"changed LSN", 5, 4, 9, false, nxeRecordChanged, 4},
      {"changed LSN, compare skipped", 5, 4, 0, true, 0, 6},
  };
  for (const Row& r : rows) {
    // Both buffers are reset on every row, so the rows do not depend on one another.
    SetInt64(stored, u"Modified", r.storedModify);
    SetInt64(fresh, u"Modified", r.newModify);
    EXPECT_EQ(table->sbtCheckLSNFields(r.nextLSN, stored.data(), r.skip, fresh.data()), r.result) << r.what;
    EXPECT_EQ(Int64(fresh, u"Modified"), r.modifyAfter) << r.what;
    if (r.result) {
      EXPECT_NE(LastMessage().find("another user changed the record"), std::string::npos);
    }
  }
  // Equal revisions 3 and 3 pass and the new record gets 4. A new revision of 2 fails with
  // nxeRecordChanged unless the compare is skipped, in which case it is again set to 4.
  SetRev(stored, 3);
  SetRev(fresh, 3);
  EXPECT_EQ(table->sbtCheckRecRev(stored.data(), fresh.data(), false), 0u);
  EXPECT_EQ(Rev(fresh), 4u);
  SetRev(fresh, 2);
  EXPECT_EQ(table->sbtCheckRecRev(stored.data(), fresh.data(), false), nxeRecordChanged);
  EXPECT_EQ(table->sbtCheckRecRev(stored.data(), fresh.data(), true), 0u);
  EXPECT_EQ(Rev(fresh), 4u);

  SetInt64(stored, u"Ref", 12);
  SetInt64(fresh, u"Ref", 13);
  // A RefNr of 13 against the stored 12 fails with nxeInvalidModifyRequest, and the message lists
  // both values. With the check skipped, or with a null new RefNr, the call passes and the new
  // record gets 12.
  EXPECT_EQ(table->sbtCheckRefNr(stored.data(), fresh.data(), false, 12), nxeInvalidModifyRequest);
  EXPECT_NE(LastMessage().find("RefNr has changed.\r\nExpected: [12]\r\nFound: [13]"), std::string::npos)
      << LastMessage();
  EXPECT_EQ(table->sbtCheckRefNr(stored.data(), fresh.data(), true, 12), 0u);
  EXPECT_EQ(Int64(fresh, u"Ref"), 12);
  fd->SetRecordFieldNull(fd->GetFieldFromName(u"Ref"), fresh.data(), true);
  EXPECT_EQ(table->sbtCheckRefNr(stored.data(), fresh.data(), false, 12), 0u);
  EXPECT_EQ(Int64(fresh, u"Ref"), 12);
}

// ---- failures ----

TEST_F(ServerTableTest, ACreateFailingAtAnyStepOfTheSeamLeavesNothingBehind) {
  // For each operation kind, the k-th call of that kind fails with EIO, for k from 1 up to 40 at
  // most.
  auto dict = SampleDictionary(1);
  for (TFileOp op : {TFileOp::WriteAt, TFileOp::DataSync, TFileOp::Sync, TFileOp::SyncDirectory, TFileOp::SetSize,
                     TFileOp::Allocate, TFileOp::Open, TFileOp::Lock, TFileOp::GetHandleInfo}) {
    // Until the create gets past every call of the kind.
    for (int k = 1; k <= 40; ++k) {
      // Each attempt starts with the global fatal-error flag cleared, so one attempt's state
      // cannot carry into the next.
      nxFatalErrorFlag.store(false);
      TFaultFileOps faults;
      faults.FailCall(op, k, EIO);
      // The fault hooks stay installed only until the end of this iteration, when scoped is
      // destroyed.
      platform::ScopedFileOps scoped(faults);
      TnxServerRootTable* table = nullptr;
      const uint32_t result = Folder().sfTableCreate(u"Faulty", u"", false, *dict, tsPersistent, table);
      if (result == 0) {
        table->Free();
        // Once call k is no longer reached, the create succeeds. The file is then removed so the
        // next operation kind starts its attempts from a folder without Faulty.nx1.
        std::filesystem::remove(dir.Path("Faulty.nx1"));
        break;
      }
      // Every failed attempt must leave a null table, no folder entry and no Faulty.nx1 on disk.
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(Folder().TableCount(), 0) << static_cast<int>(op) << " " << k;
      EXPECT_FALSE(std::filesystem::exists(dir.Path("Faulty.nx1"))) << static_cast<int>(op) << " " << k;
    }
  }
}

}  // namespace
}  // namespace revurov::testing

namespace revurov::testing {
namespace {

TEST_F(ServerTableTest, AFileThatOpensOnlyReadOnlyMakesTheTableReadOnly) {
  auto dict = SampleDictionary(1);
  TnxServerRootTable* table = Create(u"Frozen", *dict);
  ASSERT_NE(table, nullptr);
  table->Free();
  TFaultFileOps faults;
  // Only the first Open call fails with EROFS. The open still succeeds, and both the table and its
  // main file must then report omReadOnly.
  faults.FailCall(TFileOp::Open, 1, EROFS);
  platform::ScopedFileOps scoped(faults);
  TnxServerRootTable* again = nullptr;
  bool readOnly = false;
  ASSERT_EQ(OpenTable(u"Frozen", again, readOnly), 0u) << LastMessage();
  EXPECT_TRUE(readOnly);
  EXPECT_EQ(again->OpenMode(), omReadOnly);
  EXPECT_EQ(again->MainFile()->fiOpenMode, omReadOnly);
  again->Free();
}

TEST_F(ServerTableTest, FileIDsDifferingFromTheDictionaryAreTakenOverWithANewGuid) {
  auto dict = SampleDictionary(0);
  TnxServerRootTable* table = Create(u"Moved", *dict);
  ASSERT_NE(table, nullptr);
  const platform::TGUID created = table->Dictionary().Guid();
  table->Free();
  // A copy has another inode, so another file ID.
  const std::string path = dir.Path("Moved.nx1");
  std::filesystem::copy_file(path, path + ".copy");
  std::filesystem::rename(path + ".copy", path);

  TnxServerRootTable* again = nullptr;
  bool readOnly = false;
  ASSERT_EQ(OpenTable(u"Moved", again, readOnly), 0u) << LastMessage();
  const platform::TGUID reconciled = again->Dictionary().Guid();
  // Taking over the new file ID gives the dictionary a new GUID, while it stays read-only in
  // memory.
  EXPECT_NE(reconciled, created);
  EXPECT_EQ(platform::Utf16ToUtf8(again->Dictionary().FilesDescriptor().FileDescriptor(0)->FileID()),
            platform::Utf16ToUtf8(again->MainFile()->GetFileID()));
  EXPECT_TRUE(again->Dictionary().ReadOnly());
  again->Free();
  // Written back: the next open finds nothing to take over.
  ASSERT_EQ(OpenTable(u"Moved", again, readOnly), 0u) << LastMessage();
  EXPECT_EQ(again->Dictionary().Guid(), reconciled);
  again->Free();
}

TEST_F(ServerTableTest, AReadOnlyTableTakesOverFileIDsWithoutWritingThem) {
  auto dict = SampleDictionary(0);
  TnxServerRootTable* table = Create(u"Shelved", *dict);
  ASSERT_NE(table, nullptr);
  table->Free();
  const std::string path = dir.Path("Shelved.nx1");
  std::filesystem::copy_file(path, path + ".copy");
  std::filesystem::rename(path + ".copy", path);
  // Reads the whole file as bytes so its contents before and after the read-only open can be
  // compared.
  const auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  platform::TGUID readOnlyGuid{};
  {
    // The fault hooks live only in this block, so they are gone before the file is read again for
    // the comparison.
    TFaultFileOps faults;
    faults.FailCall(TFileOp::Open, 1, EROFS);
    platform::ScopedFileOps scoped(faults);
    TnxServerRootTable* again = nullptr;
    bool readOnly = false;
    ASSERT_EQ(OpenTable(u"Shelved", again, readOnly), 0u) << LastMessage();
    EXPECT_TRUE(readOnly);
    readOnlyGuid = again->Dictionary().Guid();
    // Even when opened read-only, the dictionary in memory takes the main file's current ID. The
    // byte comparison below shows nothing was written.
    EXPECT_EQ(platform::Utf16ToUtf8(again->Dictionary().FilesDescriptor().FileDescriptor(0)->FileID()),
              platform::Utf16ToUtf8(again->MainFile()->GetFileID()));
    again->Free();
  }
  EXPECT_EQ(bytes(), before);
}

TEST_F(ServerTableTest, CacheTablesAreCreatedWithTheirIndexEngine) {
  auto dict = SampleDictionary(1);
  // The dictionary is marked both cacheable and cache before the create, and the created table
  // must then report IsCache.
  dict->MakeCacheable(true);
  dict->MakeCache(true);
  TnxServerRootTable* table = Create(u"Cached", *dict);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->IsCache());
  table->Free();
}

class InactiveTablesTest : public ServerFixture {
protected:
  InactiveTablesTest() {
    // The cleanup interval is set before Start, so the engine runs with it from the beginning.
    engine->SetCleanupInterval(2);
    Start();
    session = Open();
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(dir.Dir()), nullptr, omReadWrite,
                                    smShared, 1000),
              0u);
    db = static_cast<TnxServerDatabase*>(database);
  }
  // A table whose last cursor left now.
  TnxServerRootTable* Inactive(int aIndex) {
    // Each table is created as T<aIndex>. A cursor is added and removed under the cursors padlock,
    // the step after which the test expects it on the engine's inactive list.
    TnxServerRootTable* table = nullptr;
    const std::u16string name = u"T" + platform::Utf8ToUtf16(std::to_string(aIndex));
    EXPECT_EQ(db->Folder()->sfTableCreate(name, u"", false, *dict, tsPersistent, table), 0u) << LastMessage();
    TnxPadlockGuard guard(table->CursorsPadlock());
    table->srtCursorAdded();
    table->srtCursorRemoved();
    return table;
  }
  // Polls every 2 ms, up to 2000 times (about four seconds), then checks one last time. The
  // closing work is expected to finish on another thread, so results are only checked this way.
  static bool Eventually(const std::function<bool()>& aCheck) {
    for (int i = 0; i < 2000; ++i) {
      if (aCheck()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return aCheck();
  }

  // The fake clock lets the test move time forward with Advance.
  TFakeEngineClock clock;
  TempDir dir;
  std::unique_ptr<TnxDataDictionary> dict = SampleDictionary(0);
  TnxServerSession* session = nullptr;
  TnxServerDatabase* db = nullptr;
};

TEST_F(InactiveTablesTest, TheTwoHundredFiftySeventhTakesTheOldestUnlessItIsHeld) {
  // The clock moves 10 between tables, so each one has a distinct age and T0 is the oldest.
  for (int i = 0; i < 256; ++i) {
    Inactive(i);
    TFakeEngineClock::Advance(10);
  }
  EXPECT_EQ(engine->InactiveTableCount(), 256);
  // The 257th inactive table pushes the oldest, T0, out of the list and closes it. The folder
  // holds 256 tables again and the list stays at 256.
  Inactive(256);
  EXPECT_TRUE(Eventually([&] { return db->Folder()->TableCount() == 256; }));
  EXPECT_EQ(db->Folder()->FindTable(u"T0"), nullptr);
  EXPECT_EQ(engine->InactiveTableCount(), 256);

  // The oldest now is held by a closer's guard: it only leaves the list.
  TnxServerRootTable* held = db->Folder()->FindTable(u"T1");
  ASSERT_NE(held, nullptr);
  // Raising T1's LockIsInactive stands for another closer's guard. T1 then only leaves the list,
  // so the folder grows to 257 while the list stays at 256.
  held->LockIsInactive().fetch_add(1);
  Inactive(257);
  EXPECT_TRUE(Eventually([&] { return !held->InInactiveTables(); }));
  EXPECT_EQ(db->Folder()->FindTable(u"T1"), held);
  EXPECT_EQ(db->Folder()->TableCount(), 257);
  EXPECT_EQ(engine->InactiveTableCount(), 256);
  held->LockIsInactive().fetch_sub(1);

  // Twenty hours on, every inactive one goes.
  TFakeEngineClock::Advance(20ull * 3600 * 1000 + 1);
  EXPECT_TRUE(Eventually([&] { return engine->InactiveTableCount() == 0; }));
  EXPECT_EQ(db->Folder()->TableCount(), 1);
}

}  // namespace
}  // namespace revurov::testing

namespace revurov::testing {
namespace {

// One sub-engine setup: record engine, compression, BLOB engine, autoinc and an index in a
// separate file. Password defaults to false so most rows can omit it.
struct TEngineRow {
  const char* Name;
  const char16_t* RecordEngine;  // null: the default
  const char16_t* Compression;   // null: none
  const char16_t* BlobEngine;    // null: no BLOBs
  bool AutoInc;
  bool IndexFile;  // an index in a file of its own
  bool Password = false;
};

// The shape of a row, on the root and on each nested table.
void Shape(TnxBaseTableDescriptor& aTable, const TEngineRow& aRow, bool aRoot) {
  // A named record engine replaces the default record descriptor with a heap record descriptor on
  // a block heap. A compression engine is added to it when the row names one.
  if (aRow.RecordEngine) {
    aTable.RemoveRecordDescriptor();
    auto* record =
        static_cast<TnxHeapRecordDescriptor*>(aTable.AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    record->SetRecordEngine(aRow.RecordEngine);
    record->AddHeapDescriptor()->AddBlockHeapDescriptor();
    if (aRow.Compression) {
      TnxBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
      compression->SetRecordCompressionEngine(aRow.Compression);
      // The LZ4 compressor of level 1.
      if (std::u16string_view(aRow.Compression) == u"Compressor") compression->SetCompressType(11);
    }
  }
  if (aRow.BlobEngine) {
    // Rows with a BLOB engine also get a Memo field on every level. The field-count comparison
    // later is still made against the same shaped dictionary.
    aTable.FieldsDescriptor().AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
    auto* blob = static_cast<TnxHeapBlobDescriptor*>(aTable.AddBlobDescriptor());
    blob->SetBlobEngine(aRow.BlobEngine);
    blob->AddHeapDescriptor()->AddBlockHeapDescriptor();
  }
  if (aRow.AutoInc) aTable.AddAutoIncDescriptor(&TnxAdvAutoIncDescriptor::ClassInfo());
  // The extra index goes on the root only. Its key uses field 1, which is Value.
  if (aRow.IndexFile && aRoot) {
    auto* indices = aTable.EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByValue", 1, idAll, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(1);
  }
}

TEST_F(ServerTableTest, EverySubEngineKindCreatesAndReopensThreeDeep) {
  const TEngineRow rows[] = {
      {"static records", nullptr, nullptr, nullptr, false, false},
      {"variable, no compression", u"Variable", nullptr, nullptr, false, false},
      {"variable, Null", u"Variable", u"Null", nullptr, false, false},
      {"variable, Smart", u"Variable", u"Smart", nullptr, false, false},
      {"variable, Compressor", u"Variable", u"Compressor", nullptr, false, false},
      {"versioned, Compressor", u"VariableVersioned", u"Compressor", nullptr, false, false},
      {"segmented BLOBs", nullptr, nullptr, u"nx1xDefault", false, false},
      {"simple BLOBs", nullptr, nullptr, u"nx1xSimple", false, false},
      {"autoinc", nullptr, nullptr, nullptr, true, false},
      {"tree index in a file of its own", nullptr, nullptr, nullptr, false, true},
      {"with a password", nullptr, nullptr, nullptr, false, false, true},
  };
  int n = 0;
  for (const TEngineRow& row : rows) {
    SCOPED_TRACE(row.Name);
    auto dict = SampleDictionary(3);
    // A second file "ix" with 4k blocks is added for the index, so the reopened table should have
    // two files instead of one.
    if (row.IndexFile) dict->FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    TnxBaseTableDescriptor* table = dict.get();
    // Depths 0 to 3 shape the root, then A, B and C. TableDescriptor(0) is the only child at each
    // level.
    for (int depth = 0; depth <= 3; ++depth) {
      Shape(*table, row, depth == 0);
      if (depth < 3) table = table->TablesDescriptor().TableDescriptor(0);
    }
    // Each row gets its own table name, E0, E1 and so on, so no row reopens another row's files.
    const std::u16string name = u"E" + platform::Utf8ToUtf16(std::to_string(n++));
    TnxServerRootTable* created = Create(name, *dict, row.Password ? u"secret" : u"");
    ASSERT_NE(created, nullptr) << LastMessage();
    created->Free();
    TnxServerRootTable* again = nullptr;
    bool readOnly = false;
    std::vector<std::u16string> passwords;
    if (row.Password) passwords.push_back(u"secret");
    ASSERT_EQ(OpenTable(name, again, readOnly, passwords), 0u) << LastMessage();
    EXPECT_EQ(again->FileCount(), row.IndexFile ? 2 : 1);
    TnxServerBaseTable* deepest = nullptr;
    ASSERT_EQ(again->GetChild(u"A:B:C", deepest), 0u);
    // The root and the deepest table C must both have a record engine. They must have BLOB and
    // autoinc engines exactly when the row asks for them.
    for (TnxServerBaseTable* t : {static_cast<TnxServerBaseTable*>(again), deepest}) {
      EXPECT_NE(t->RecordEngine(), nullptr);
      EXPECT_EQ(t->BlobEngine() != nullptr, row.BlobEngine != nullptr);
      EXPECT_EQ(t->AutoIncEngine() != nullptr, row.AutoInc);
    }
    // The table must have more than one index exactly when the row added ByValue in its own file.
    EXPECT_EQ(again->IndicesEngine() != nullptr && again->IndicesEngine()->IndexCount() > 1, row.IndexFile);
    // The dictionary as built, but for what the build adds: the engine
    // passwords bring, the file IDs and the ID counter.
    TnxServerDataDict expected;
    expected.Assign(dict.get());
    if (row.Password) {
      // The test expects the password to pick the first available of these encryption engines,
      // checked in this order.
      std::u16string engineName;
      for (const char16_t* candidate : {u"nxsAesCcm256", u"nxsAesCcm128", u"nx1xDefault"})
        if (engineName.empty() && TnxBaseEncryptionEngine::HasEngine(candidate, false)) engineName = candidate;
      EXPECT_EQ(platform::Utf16ToUtf8(again->Dictionary().EncryptionEngine()), platform::Utf16ToUtf8(engineName));
    }
    // The reopened dictionary keeps the built field list and its one nested table at the root.
    EXPECT_EQ(again->Dictionary().FieldsDescriptor().FieldCount(), dict->FieldsDescriptor().FieldCount());
    EXPECT_EQ(again->Dictionary().TablesDescriptor().TableCount(), 1);
    EXPECT_TRUE(again->Dictionary().FieldsDescriptor().IsEqual(&dict->FieldsDescriptor()));
    again->Free();
  }
}

TEST_F(ServerTableTest, AnEncryptedTableHasLessRoomPerBlock) {
  TnxServerDataDict plain;
  TnxServerDataDict encrypted;
  encrypted.SetEncryptionEngine(u"nx1xDefault");
  // The usable room lost to encryption equals the space the encryption engine reserves per block.
  // An unencrypted 4k block has 4096 - 4 usable bytes.
  EXPECT_EQ(plain.UsableBlockSize(nxbs4k) - encrypted.UsableBlockSize(nxbs4k),
            TnxBaseEncryptionEngine::ReservedSpacePerBlock(u"nx1xDefault", false, nxbs4k));
  EXPECT_EQ(plain.UsableBlockSize(nxbs4k), 4096u - 4);
}

}  // namespace
}  // namespace revurov::testing

namespace revurov::testing {
namespace {

// Each row sets up one obstacle, calls srtCanClose, and then undoes everything so the table can be
// freed. guard is raised as if by others, and expected is how many guards the caller itself holds,
// so a count equal to it does not block.
TEST_F(ServerTableTest, ClosabilityAsRows) {
  auto dict = SampleDictionary(1);
  struct Row {
    const char* what;
    TnxTableScope scope;
    bool anyScope;
    int32_t guard;     // raised by others before the check
    int32_t expected;  // what the caller expects
    bool cursor;
    bool snapshot;
    bool commit;  // another thread commits
    bool closable;
  } rows[] = {
      {"idle persistent", tsPersistent, false, 0, 0, false, false, false, true},
      {"a cursor", tsPersistent, false, 0, 0, true, false, false, false},
      {"snapshot blocks", tsPersistent, false, 0, 0, false, true, false, false},
      {"another closer's guard", tsPersistent, false, 1, 0, false, false, false, false},
      {"the guard the timer expects", tsPersistent, false, 1, 1, false, false, false, true},
      {"a commit under way", tsPersistent, false, 0, 0, false, false, true, false},
      {"global temporary", tsTempGlobal, false, 0, 0, false, false, false, false},
      {"global temporary, any scope", tsTempGlobal, true, 0, 0, false, false, false, true},
      {"database temporary", tsTempDatabase, false, 0, 0, false, false, false, false},
      {"unnamed temporary", tsTempUnnamed, false, 0, 0, false, false, false, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    // Unnamed temporary tables get an empty name. Every other row gets C0, C1 and so on, with n
    // counting only the named rows.
    const std::u16string name = r.scope == tsTempUnnamed ? u"" : u"C" + platform::Utf8ToUtf16(std::to_string(n++));
    TnxServerRootTable* table = Create(name, *dict, u"", r.scope);
    ASSERT_NE(table, nullptr) << r.what;
    table->LockIsInactive().fetch_add(r.guard);
    if (r.cursor) table->srtCursorAdded();
    if (r.snapshot) table->SnapshotBlockCount().fetch_add(1);
    std::thread committer;
    // The committer thread holds CommitPadlock until release is set. The main thread waits for
    // held, so the check runs while the padlock is taken.
    std::atomic<bool> held{false}, release{false};
    if (r.commit) {
      committer = std::thread([&] {
        TnxPadlockGuard guard(table->CommitPadlock());
        held = true;
        while (!release) std::this_thread::yield();
      });
      while (!held) std::this_thread::yield();
    }
    EXPECT_EQ(table->srtCanClose(r.anyScope, false, r.expected), r.closable) << r.what;
    // The committer is released before the join, otherwise it would spin forever and the join
    // would never return.
    release = true;
    if (committer.joinable()) committer.join();
    if (r.cursor) table->srtCursorRemoved();
    if (r.snapshot) table->SnapshotBlockCount().fetch_sub(1);
    // Guards, cursor and snapshot count are restored in reverse before Free, so every row starts
    // from an idle table.
    table->LockIsInactive().fetch_sub(r.guard);
    table->Free();
  }
}

TEST_F(ServerTableTest, AFailedOpenLeavesTheTableWithoutFiles) {
  TnxServerRootTable* table = nullptr;
  bool readOnly = false;
  // Opening a name with no file fails with nxeTableDoesNotExist and a message naming the root
  // table. Nothing stays registered in the folder or the engine.
  EXPECT_EQ(OpenTable(u"Nowhere", table, readOnly), nxeTableDoesNotExist);
  EXPECT_NE(LastMessage().find("Error opening files for root table \"Nowhere\""), std::string::npos)
      << LastMessage();
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Folder().TableCount(), 0);
  EXPECT_EQ(engine->TableCount(), 0);
}

}  // namespace
}  // namespace revurov::testing
