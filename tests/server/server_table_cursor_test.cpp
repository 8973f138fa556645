// The table cursor's creation, duplication and destruction, and the
// database's cursor open with its share rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "server/blob_link_handler.h"
#include "server/blobs/caching_blob_handler.h"
#include "server/blobs/null_blob_handler.h"
#include "server/blobs/passthrough_blob_handler.h"
#include "server/blobs/table_cursor_blob_handler.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_session.h"
#include "storage/encryption_engine.h"
#include "support/table_ops_fixture.h"
#include "support/test_size.h"
#include "support/within.h"

namespace revurov::testing {
namespace {

// ID and Name, indices ByID and ByName in the file "ix"; ByName is the
// default.
std::unique_ptr<TnxDataDictionary> IndexedDictionary() {
  // TwoIndexDictionary supplies both indices. The default is set by looking up ByName's number.
  auto dict = TwoIndexDictionary();
  auto* indices = dict->IndicesDescriptor();
  indices->SetDefaultIndex(indices->GetIndexFromName(u"ByName"));
  return dict;
}

// Each cursor this fixture opens is recorded in opened and freed by the destructor. Close takes a
// cursor off that list before freeing it, so no cursor is freed twice.
class ServerTableCursorTest : public TableOpsFixture {
protected:
  ~ServerTableCursorTest() override {
    for (TnxAbstractCursor* cursor : opened) cursor->Free();
  }

  uint32_t BuildIndexed(std::u16string_view aName) {
    auto dict = IndexedDictionary();
    return db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false);
  }

  // The cursor (kept until the test ends) or nil with the code in aResult.
  TnxServerTableCursor* OpenCursor(std::u16string_view aName, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                                   uint32_t& aResult, std::u16string_view aIndexName = u"", int32_t aIndexID = -1,
                                   TnxServerDatabase* aDatabase = nullptr) {
    // A null aDatabase means the fixture's db. aResult is set on every call, and only a cursor
    // that was returned is recorded. The 500 after the index arguments is the filter timeout;
    // ModesOfTheOpen shows that a cursor reports whatever is passed there.
    TnxAbstractCursor* cursor = nullptr;
    aResult = (aDatabase ? aDatabase : db)
                  ->CursorOpen(cursor, aName, u"", aOpenMode, aShareMode, 10000, aIndexName, aIndexID, false, 0,
                               500, nullptr);
    if (cursor) opened.push_back(cursor);
    return static_cast<TnxServerTableCursor*>(cursor);
  }
  TnxServerTableCursor* MustOpen(std::u16string_view aName, TnxOpenMode aOpenMode = omReadWrite,
                                 TnxShareMode aShareMode = smShared) {
    uint32_t result = 0;
    // A failure here is an EXPECT, not an ASSERT, so the test goes on with nullptr. Callers that
    // then use the cursor assert on it themselves.
    TnxServerTableCursor* cursor = OpenCursor(aName, aOpenMode, aShareMode, result);
    EXPECT_EQ(result, 0u) << LastMessage();
    return cursor;
  }
  void Close(TnxAbstractCursor* aCursor) {
    std::erase(opened, aCursor);
    aCursor->Free();
  }
  static int32_t IndexID(TnxServerTableCursor* aCursor) {
    // Starts at -2, a value no test expects, so a call that leaves it unset shows as a mismatch
    // rather than passing for -1.
    int32_t id = -2;
    EXPECT_EQ(aCursor->sbcGetIndexID(id), 0u);
    return id;
  }
  int32_t IndexNamed(TnxServerTableCursor* aCursor, std::u16string_view aName) {
    return aCursor->TableDescriptor()->IndicesDescriptor()->GetIndexFromName(aName);
  }

  // The indexed layout with a blob field.
  uint32_t BuildWithBlob(std::u16string_view aName) {
    auto dict = IndexedDictionary();
    // The memo field needs a blob file: the file "bl" is added, and the blob descriptor is set to
    // file number 2.
    dict->FieldsDescriptor().AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
    dict->FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
    dict->AddBlobDescriptor()->SetFileNumber(2);
    return db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false);
  }

  std::vector<TnxAbstractCursor*> opened;
};

struct ModeRow {
  TnxOpenMode Open;
  TnxShareMode Share;
};

TEST_F(ServerTableCursorTest, ShareRulesDecideEveryOpen) {
  struct Row {
    const char* Name;
    std::vector<ModeRow> Existing;
    ModeRow Request;
    uint32_t Expected;
  };
  // These rows encode the share rules. An exclusive open conflicts with any other cursor,
  // whichever comes first. A share-read open is refused beside any writing cursor. Once a
  // share-read cursor is there, no writer may join, and write-only counts as writing; readers
  // still may join. Example: a share-read writer is admitted beside a shared reader but refused
  // beside a share-read reader.
  const Row rows[] = {
      {"alone, exclusive", {}, {omReadWrite, smExclusive}, 0},
      {"exclusive beside a reader", {{omReadOnly, smShared}}, {omReadOnly, smExclusive}, nxeNoExclusiveAccess},
      {"shared beside an exclusive one", {{omReadOnly, smExclusive}}, {omReadOnly, smShared}, nxeNoExclusiveAccess},
      {"share-read beside an exclusive one", {{omReadOnly, smExclusive}}, {omReadOnly, smShareRead},
       nxeNoExclusiveAccess},
      {"two shared writers", {{omReadWrite, smShared}, {omReadWrite, smShared}}, {omReadWrite, smShared}, 0},
      {"share-read reader beside shared writers", {{omReadWrite, smShared}}, {omReadOnly, smShareRead},
       nxeNoExclusiveAccess},
      {"share-read reader beside readers", {{omReadOnly, smShared}, {omReadOnly, smShared}},
       {omReadOnly, smShareRead}, 0},
      {"share-read writer beside readers", {{omReadOnly, smShared}}, {omReadWrite, smShareRead}, 0},
      {"share-read writer beside share-read", {{omReadOnly, smShareRead}}, {omReadWrite, smShareRead},
       nxeNoExclusiveAccess},
      {"share-read reader beside share-read", {{omReadOnly, smShareRead}}, {omReadOnly, smShareRead}, 0},
      {"shared writer after share-read", {{omReadOnly, smShareRead}}, {omReadWrite, smShared},
       nxeNoExclusiveAccess},
      {"write-only counts as writing", {{omReadOnly, smShareRead}}, {omWriteOnly, smShared}, nxeNoExclusiveAccess},
      {"shared reader after share-read", {{omReadOnly, smShareRead}}, {omReadOnly, smShared}, 0},
      {"shared writer after a shared writer and share-read",
       {{omReadWrite, smShared}, {omReadOnly, smShared}},
       {omReadWrite, smShared},
       0},
  };
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<TnxServerTableCursor*> existing;
    for (const ModeRow& mode : row.Existing) {
      uint32_t result = 0;
      existing.push_back(OpenCursor(u"Orders", mode.Open, mode.Share, result));
      ASSERT_EQ(result, 0u) << LastMessage();
    }
    uint32_t result = 0;
    TnxServerTableCursor* cursor = OpenCursor(u"Orders", row.Request.Open, row.Request.Share, result);
    EXPECT_EQ(result, row.Expected) << LastMessage();
    // A refused open must return no cursor, and an admitted one must keep the share mode it asked
    // for.
    EXPECT_EQ(cursor != nullptr, row.Expected == 0);
    if (cursor) {
      EXPECT_EQ(cursor->ShareMode(), row.Request.Share);
      Close(cursor);
    }
    // Closing every cursor of the row, and finding none left on the table, keeps one row from
    // seeing another's cursors. A table that is not found counts as zero.
    for (TnxServerTableCursor* c : existing) Close(c);
    EXPECT_EQ(Folder().FindTable(u"Orders") ? Folder().FindTable(u"Orders")->CursorCount() : 0, 0);
  }
}

TEST_F(ServerTableCursorTest, AConflictIsCheckedAgainAfterIdleCursorsWereAskedToClose) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* idle = MustOpen(u"Orders", omReadOnly, smShared);
  TnxServerTableCursor* busy = MustOpen(u"Orders", omReadOnly, smShared);
  int asked = 0;
  // The exclusive open asks each existing cursor through this handler, which closes only idle.
  // Close also takes idle off opened, so the destructor does not free it again.
  auto closeIdle = nxCreateRequestCloseHandler([&](TnxAbstractCursor* aCursor) {
    ++asked;
    if (aCursor == idle) Close(aCursor);
  });
  idle->sbcSetOnRequestClose(closeIdle);
  busy->sbcSetOnRequestClose(closeIdle);

  uint32_t result = 0;
  // asked is 2 because both cursors were asked. After idle went, the conflict was checked again
  // against busy, which still keeps the exclusive open out.
  EXPECT_EQ(OpenCursor(u"Orders", omReadWrite, smExclusive, result), nullptr);
  EXPECT_EQ(result, nxeNoExclusiveAccess);
  EXPECT_EQ(asked, 2);
  // The idle one went; the busy one still keeps the exclusive open out.
  EXPECT_EQ(Folder().FindTable(u"Orders")->TableCursorCount(), 1);

  Close(busy);
  TnxServerTableCursor* sole = MustOpen(u"Orders", omReadOnly, smShared);
  // This time the only cursor closes itself when asked, so the second check finds the table free
  // and the exclusive open succeeds. The one cursor left is the exclusive one.
  sole->sbcSetOnRequestClose(nxCreateRequestCloseHandler([&](TnxAbstractCursor* aCursor) { Close(aCursor); }));
  TnxServerTableCursor* exclusive = OpenCursor(u"Orders", omReadWrite, smExclusive, result);
  EXPECT_EQ(result, 0u) << LastMessage();
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(Folder().FindTable(u"Orders")->TableCursorCount(), 1);
}

TEST_F(ServerTableCursorTest, ModesOfTheOpen) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* writeOnly = MustOpen(u"Orders", omWriteOnly, smShared);
  ASSERT_NE(writeOnly, nullptr);
  // A write-only request comes back as a read-write cursor.
  EXPECT_EQ(writeOnly->OpenMode(), omReadWrite);
  EXPECT_FALSE(writeOnly->IsReadOnly());
  TnxServerTableCursor* reader = MustOpen(u"Orders", omReadOnly, smShared);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->IsReadOnly());

  // A read-only database refuses a writer and admits a reader.
  TnxAbstractDatabase* readOnlyDb = nullptr;
  ASSERT_EQ(session->DatabaseOpen(readOnlyDb, u"Path", Path(), nullptr, omReadOnly, smShared, 10000), 0u);
  auto* rodb = static_cast<TnxServerDatabase*>(readOnlyDb);
  uint32_t result = 0;
  // Through a database that is itself read-only, a writer is refused with nxeDatabaseReadOnly. A
  // read-only folder, as in ATableOnlyReadableGivesAReadOnlyCursorWithoutError, instead downgrades
  // the cursor.
  EXPECT_EQ(OpenCursor(u"Orders", omReadWrite, smShared, result, u"", -1, rodb), nullptr);
  EXPECT_EQ(result, nxeDatabaseReadOnly);
  EXPECT_EQ(LastMessage(), "Database is read only.");
  EXPECT_NE(OpenCursor(u"Orders", omReadOnly, smShared, result, u"", -1, rodb), nullptr);
  EXPECT_EQ(result, 0u);

  // Unknown table: 10024 naming the root.
  EXPECT_EQ(OpenCursor(u"Nowhere", omReadOnly, smShared, result), nullptr);
  EXPECT_EQ(result, nxeTableDoesNotExist);
  EXPECT_NE(LastMessage().find("Root table \"Nowhere\" not found"), std::string::npos) << LastMessage();

  // A filter limit other than 500 is the cursor's.
  TnxAbstractCursor* timed = nullptr;
  ASSERT_EQ(db->CursorOpen(timed, u"Orders", u"", omReadOnly, smShared, 10000, u"", -1, false, 0, 1000, nullptr), 0u);
  opened.push_back(timed);
  EXPECT_EQ(static_cast<TnxServerTableCursor*>(timed)->FilterTimeout(), 1000u);
  EXPECT_EQ(reader->FilterTimeout(), 500u);
  // Iterates over a copy because Close erases from opened. The read-only database's cursors are
  // closed before rodb is freed.
  for (TnxAbstractCursor* c : std::vector<TnxAbstractCursor*>(opened))
    if (c->Database() == rodb) Close(c);
  rodb->Free();
}

// Leaves blocks as they are; the password "reader" grants only reading.
class ReaderOnlyEngine final : public TnxBaseEncryptionEngine {
public:
  explicit ReaderOnlyEngine(const TnxBaseEncryptionEngineClass& aClass) : roClass(aClass) {}
  const TnxBaseEncryptionEngineClass& ClassType() const noexcept override { return roClass; }
  // Blocks pass through unchanged. CodeBlock copies only when input and output differ, and
  // DecodeBlock does nothing.
  void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t) override {
    if (aBlockIn != aBlockOut) std::memcpy(aBlockOut, aBlockIn, aBlockLen);
  }
  void DecodeBlock(void*, uint32_t, uint32_t) override {}
  // Any list containing "reader" yields nxeTableReadOnly, which the open turns into a read-only
  // cursor. An empty list or any other password yields 0, full access, as the writer opened
  // without a password shows.
  uint32_t AuthenticatePassword(const TnxUnicodeStrings& aPasswords) override {
    for (const auto& password : aPasswords)
      if (password == u"reader") return nxeTableReadOnly;
    return 0;
  }

private:
  // A reference: the engine class must outlive every engine it creates, which the static in the
  // test provides.
  const TnxBaseEncryptionEngineClass& roClass;
};

class ReaderOnlyEngineClass : public TnxBaseEncryptionEngineClass {
public:
  ReaderOnlyEngineClass() : TnxBaseEncryptionEngineClass(u"ReaderOnly", &TnxBaseEncryptionEngine::ClassInfo()) {}
  // Ignores every argument and hands back a new engine tied to this class.
  TnxEncryptionEnginePtr Create(std::u16string_view, bool, bool, uint8_t*, const TnxUnicodeStrings&) const override {
    return TnxEncryptionEnginePtr(new ReaderOnlyEngine(*this));
  }
};

TEST_F(ServerTableCursorTest, APasswordThatGrantsOnlyReadingGivesAReadOnlyCursor) {
  // Outlives the test: the table's files keep engines of the class.
  static const ReaderOnlyEngineClass engineClass;
  engineClass.Register(u"ReaderOnly", false, 0);
  struct Unregister {
    const ReaderOnlyEngineClass& Class;
    ~Unregister() { Class.Unregister(); }
  } unregister{engineClass};
  auto dict = IndexedDictionary();
  dict->SetEncryptionEngine(u"ReaderOnly");
  ASSERT_EQ(db->TableBuild(false, u"Secret", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
  TnxServerTableCursor* writer = MustOpen(u"Secret", omReadWrite, smShared);
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->IsReadOnly());
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(db->CursorOpen(cursor, u"Secret", u"reader", omReadWrite, smShared, 10000, u"", -1, false, 0, 500,
                           nullptr),
            0u)
      << LastMessage();
  opened.push_back(cursor);
  // Although omReadWrite was asked for, the "reader" password leaves the cursor read-only.
  EXPECT_EQ(static_cast<TnxServerTableCursor*>(cursor)->OpenMode(), omReadOnly);
  EXPECT_TRUE(static_cast<TnxServerTableCursor*>(cursor)->IsReadOnly());
  for (TnxAbstractCursor* c : std::vector<TnxAbstractCursor*>(opened)) Close(c);
  TnxPadlockGuard tables(Folder().TablesPadlock());
  // With every cursor closed, the table itself is closed under the tables padlock before the class
  // is unregistered at scope end.
  EXPECT_TRUE(Folder().sfCloseIfClosable(Folder().FindTable(u"Secret"), false, false, 1));
}

TEST_F(ServerTableCursorTest, ATableOnlyReadableGivesAReadOnlyCursorWithoutError) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  // The table is not yet open in the folder, and the folder is made read-only before the first
  // open. The write request is then admitted as a read-only cursor with result 0.
  ASSERT_EQ(Folder().FindTable(u"Orders"), nullptr);
  Folder().SetReadOnly();
  uint32_t result = 0;
  TnxServerTableCursor* cursor = OpenCursor(u"Orders", omReadWrite, smShared, result);
  ASSERT_EQ(result, 0u) << LastMessage();
  EXPECT_EQ(cursor->OpenMode(), omReadOnly);
  EXPECT_TRUE(cursor->IsReadOnly());
}

TEST_F(ServerTableCursorTest, CreationNeverFailsOnAnIndex) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  ASSERT_EQ(Build(u"Plain", u"A", 1), 0u) << LastMessage();
  struct Row {
    const char* Name;
    const char16_t* Table;
    const char16_t* IndexName;
    int32_t IndexID;
    const char16_t* Expected;  // index name; nullptr: the table's default
  };
  // Index 1 of Orders is ByID, and its default is ByName, so a name or number that matches nothing
  // falls back to ByName; number 7 is an example. For Plain, the expected index is whatever its
  // dictionary gives as default.
  const Row rows[] = {
      {"by name", u"Orders", u"ByID", -1, u"ByID"},
      {"by number", u"Orders", u"", 1, u"ByID"},
      {"default for -1", u"Orders", u"", -1, u"ByName"},
      {"unknown name falls back to the default", u"Orders", u"Nope", -1, u"ByName"},
      {"number out of range falls back to the default", u"Orders", u"", 7, u"ByName"},
      {"no index of that name: the default", u"Plain", u"ByID", 3, nullptr},
      {"no index of that number: the default", u"Plain", u"", 9, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    uint32_t result = 0;
    TnxServerTableCursor* cursor = OpenCursor(row.Table, omReadOnly, smShared, result, row.IndexName, row.IndexID);
    ASSERT_EQ(result, 0u) << LastMessage();
    const int32_t expected = row.Expected ? IndexNamed(cursor, row.Expected)
                                          : cursor->TableDescriptor()->IndicesDescriptor()->DefaultIndex();
    EXPECT_EQ(IndexID(cursor), expected);
    // With an index, the cursor holds an engine and key buffers for both range ends. Without one,
    // it has no engine.
    if (expected >= 0) {
      ASSERT_NE(cursor->IndexEngine(), nullptr);
      EXPECT_NE(cursor->RangeStart().riKey, nullptr);
      EXPECT_NE(cursor->RangeEnd().riKey, nullptr);
    } else {
      EXPECT_EQ(cursor->IndexEngine(), nullptr);
    }
    // Either way, the ranges start unset, an index path exists and the cursor sits before the
    // first record.
    EXPECT_FALSE(cursor->RangeStart().riValid);
    EXPECT_FALSE(cursor->RangeEnd().riValid);
    ASSERT_NE(cursor->IndexPath(), nullptr);
    EXPECT_EQ(cursor->sbcGetPosition(), ippBof);
    Close(cursor);
  }
}

TEST_F(ServerTableCursorTest, SwitchingIndexChecksItsArguments) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* cursor = MustOpen(u"Orders");
  const int32_t byName = IndexID(cursor);
  // Each bad argument, whether an unknown name, number 9 past the two indices, or -2, is refused
  // and leaves the cursor on ByName.
  EXPECT_EQ(cursor->SwitchToIndex(u"Nope", -1, porFalse), nxeIndexDoesNotExist);
  EXPECT_EQ(cursor->SwitchToIndex(u"", 9, porFalse), nxeIndexDoesNotExist);
  EXPECT_EQ(cursor->SwitchToIndex(u"", -2, porFalse), nxeIndexDoesNotExist);
  EXPECT_EQ(IndexID(cursor), byName);
  // -1 with no name switches to no index at all, dropping the engine and the range keys.
  EXPECT_EQ(cursor->SwitchToIndex(u"", -1, porFalse), 0u);
  EXPECT_EQ(cursor->IndexEngine(), nullptr);
  EXPECT_EQ(cursor->RangeStart().riKey, nullptr);
  EXPECT_EQ(cursor->SwitchToIndex(u"ByID", -1, porFalse), 0u);
  EXPECT_EQ(IndexID(cursor), IndexNamed(cursor, u"ByID"));
  // Without a current record, positioning on it is refused and porTry
  // switches anyway.
  EXPECT_EQ(cursor->SwitchToIndex(u"ByName", -1, porTrue), nxeNoCurrentRecord);
  EXPECT_EQ(IndexID(cursor), IndexNamed(cursor, u"ByID"));
  EXPECT_EQ(cursor->SwitchToIndex(u"ByName", -1, porTry), 0u);
  EXPECT_EQ(IndexID(cursor), byName);
  EXPECT_EQ(cursor->sbcGetPosition(), ippBof);
}

TEST_F(ServerTableCursorTest, DuplicateTakesIndexPositionAndModes) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* reader = MustOpen(u"Orders", omReadOnly, smShareRead);
  ASSERT_EQ(reader->SwitchToIndex(u"ByID", -1, porFalse), 0u);
  ASSERT_EQ(reader->SetToEnd(), 0u);
  // A duplicate ignores the share modes: a share-read table takes it.
  TnxAbstractCursor* copy = nullptr;
  ASSERT_EQ(reader->Duplicate(omReadWrite, copy), 0u) << LastMessage();
  opened.push_back(copy);
  auto* dup = static_cast<TnxServerTableCursor*>(copy);
  // Though read-write was asked for, the duplicate keeps the source's read-only mode. It is shared
  // and sits on the same index at the same end-of-file position.
  EXPECT_EQ(dup->OpenMode(), omReadOnly);
  EXPECT_TRUE(dup->IsReadOnly());
  EXPECT_EQ(dup->ShareMode(), smShared);
  EXPECT_EQ(IndexID(dup), IndexID(reader));
  EXPECT_EQ(dup->sbcGetPosition(), ippEof);
  EXPECT_EQ(dup->Table(), reader->Table());
  // Both cursors share one table, but each has its own SelfRefNr.
  EXPECT_NE(dup->SelfRefNr(), reader->SelfRefNr());

  TnxAbstractCursor* forced = nullptr;
  // Passing true lets sbcDuplicate open read-write from a read-only cursor. The table then counts
  // reader, dup and forced: 3.
  ASSERT_EQ(reader->sbcDuplicate(omReadWrite, forced, true), 0u) << LastMessage();
  opened.push_back(forced);
  EXPECT_EQ(static_cast<TnxServerTableCursor*>(forced)->OpenMode(), omReadWrite);
  EXPECT_FALSE(static_cast<TnxServerTableCursor*>(forced)->IsReadOnly());
  EXPECT_EQ(reader->Table()->TableCursorCount(), 3);
}

TEST_F(ServerTableCursorTest, DuplicateHoldsAnInactiveCopyOfTheFilter) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* cursor = MustOpen(u"Orders", omReadOnly, smShared);
  TnxCallbackFilterDescriptor none{nullptr, [](void*, const uint8_t*) { return false; }};
  TnxFilterID id = 0;
  // The callback returns false for every record. The source's filter is expected to be active
  // afterwards.
  ASSERT_EQ(cursor->FilterAddCustom(&none, id, true), 0u) << LastMessage();
  ASSERT_NE(cursor->Filter(), nullptr);
  TnxAbstractCursor* copy = nullptr;
  ASSERT_EQ(cursor->Duplicate(omReadOnly, copy), 0u) << LastMessage();
  opened.push_back(copy);
  auto* dup = static_cast<TnxServerTableCursor*>(copy);
  ASSERT_NE(dup->Filter(), nullptr);
  // The duplicate gets a filter object of its own, not the source's. It starts inactive while the
  // source's stays active.
  EXPECT_NE(dup->Filter(), cursor->Filter());
  EXPECT_FALSE(dup->Filter()->GetActive());
  EXPECT_TRUE(cursor->Filter()->GetActive());
}

TEST_F(ServerTableCursorTest, TheLastCursorOfAResultSetFreesItsTable) {
  auto dict = TaggedDictionary(u"R", 1);
  TnxSqlAbstractCursor* first = db->sadCreateResultSet(dict.get(), 10000);
  ASSERT_NE(first, nullptr);
  auto* cursor = static_cast<TnxServerTableCursor*>(first);
  // A result set is unnamed, exclusive and read-write. Its table is listed in the folder under a
  // name that begins with " UnnamedTable_".
  EXPECT_TRUE(cursor->IsUnnamed);
  EXPECT_EQ(cursor->ShareMode(), smExclusive);
  EXPECT_EQ(cursor->OpenMode(), omReadWrite);
  const std::u16string name = cursor->FullName();
  ASSERT_EQ(name.rfind(u" UnnamedTable_", 0), 0u);
  ASSERT_NE(Folder().FindTable(name), nullptr);
  TnxAbstractCursor* second = nullptr;
  ASSERT_EQ(cursor->Duplicate(omReadWrite, second), 0u) << LastMessage();
  // Freeing the first cursor keeps the table while the duplicate is open. Freeing the last one
  // removes the table from the folder.
  cursor->Free();
  EXPECT_NE(Folder().FindTable(name), nullptr);
  second->Free();
  EXPECT_EQ(Folder().FindTable(name), nullptr);
}

TEST_F(ServerTableCursorTest, AClosedTableFreesTheCursorsLeftOnIt) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  TnxServerTableCursor* cursor = MustOpen(u"Orders");
  // Taken off opened before the table is freed: the table's Free is expected to destroy this
  // cursor, and the destructor must not free it again.
  std::erase(opened, cursor);
  bool destroyed = false;
  // The test reads this flag after the table's Free to see that the cursor was destroyed.
  cursor->SetDestroyFlag(&destroyed);
  Folder().FindTable(u"Orders")->Free();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(db->Cursors().empty());
}

TEST_F(ServerTableCursorTest, TheBlobHandlerKindFollowsTheTable) {
  // In these rows, a false first or second argument gives bhkNull. With both true, a true third
  // argument gives bhkCached; otherwise the fourth chooses bhkCaching over bhkPassthrough.
  EXPECT_EQ(nxChooseBlobHandlerKind(false, true, false, false), bhkNull);
  EXPECT_EQ(nxChooseBlobHandlerKind(true, false, true, true), bhkNull);
  EXPECT_EQ(nxChooseBlobHandlerKind(true, true, true, true), bhkCached);
  EXPECT_EQ(nxChooseBlobHandlerKind(true, true, false, true), bhkCaching);
  EXPECT_EQ(nxChooseBlobHandlerKind(true, true, false, false), bhkPassthrough);

  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  ASSERT_EQ(BuildWithBlob(u"Notes"), 0u) << LastMessage();
  TnxServerTableCursor* plain = MustOpen(u"Orders");
  TnxServerTableCursor* cachingClient = MustOpen(u"Notes");
  ASSERT_TRUE(plain && cachingClient);
  // Orders has no blob field, so its cursor gets the null handler.
  EXPECT_NE(dynamic_cast<TnxNullBlobHandler*>(plain->BlobHandler()), nullptr);
  // A client that caches blobs gets the caching handler.
  EXPECT_NE(dynamic_cast<TnxCachingBlobHandler*>(cachingClient->BlobHandler()), nullptr);

  // A client too old to cache blobs gets the passthrough handler.
  TnxAbstractServerObject* oldSession = nullptr;
  // A second session opened with a different last argument. Through it, a cursor on Notes gets the
  // passthrough handler instead of the caching one.
  ASSERT_EQ(engine->SessionOpenEx(oldSession, u"user", u"", u"old", 10000, 19000), 0u) << LastMessage();
  TnxAbstractDatabase* oldDatabase = nullptr;
  ASSERT_EQ(static_cast<TnxServerSession*>(oldSession)
                ->DatabaseOpen(oldDatabase, u"Path", Path(), nullptr, omReadWrite, smShared, 10000),
            0u)
      << LastMessage();
  uint32_t result = 0;
  auto* withBlob = OpenCursor(u"Notes", omReadWrite, smShared, result, u"", -1,
                              static_cast<TnxServerDatabase*>(oldDatabase));
  ASSERT_EQ(result, 0u) << LastMessage();
  auto* passthrough = dynamic_cast<TnxPassthroughBlobHandler*>(withBlob->BlobHandler());
  ASSERT_NE(passthrough, nullptr);
  // The passthrough handler belongs to its cursor and knows Notes' one blob field, Memo.
  EXPECT_EQ(passthrough->Owner(), withBlob);
  EXPECT_EQ(passthrough->BlobFields().size(), 1u);
  auto* oldPlain = OpenCursor(u"Orders", omReadOnly, smShared, result, u"", -1,
                              static_cast<TnxServerDatabase*>(oldDatabase));
  ASSERT_EQ(result, 0u) << LastMessage();
  EXPECT_NE(dynamic_cast<TnxNullBlobHandler*>(oldPlain->BlobHandler()), nullptr);
  // A duplicate gets a handler of its own.
  TnxAbstractCursor* copy = nullptr;
  ASSERT_EQ(withBlob->Duplicate(omReadOnly, copy), 0u) << LastMessage();
  auto* copied = dynamic_cast<TnxPassthroughBlobHandler*>(static_cast<TnxServerTableCursor*>(copy)->BlobHandler());
  EXPECT_NE(copied, nullptr);
  EXPECT_NE(copied, passthrough);
  copy->Free();
  // These two are taken off opened but not freed here. Freeing oldDatabase is left to release
  // them, and the destructor must not free them again.
  std::erase(opened, withBlob);
  std::erase(opened, oldPlain);
  oldDatabase->Free();
}

TEST_F(ServerTableCursorTest, TheDatabaseLinkHandlerOpensRealSourceCursors) {
  ASSERT_EQ(BuildWithBlob(u"Source"), 0u) << LastMessage();
  TnxBlobLinkHandler* links = db->BlobLinkHandler();
  ASSERT_NE(links, nullptr);
  uint32_t length = 0;
  // The empty table has no blob 1 (the blob file has no such block); the
  // source cursor is opened all the same, read-only and shared.
  constexpr uint32_t kNoSuchBlock = 15409;
  // The table name is given in lower case, yet Source is found. The handler keeps the cursor it
  // opened, and that cursor is the database's only one.
  EXPECT_EQ(links->BlobLinkGetLength(u"source", 1, length), kNoSuchBlock);
  EXPECT_EQ(links->CachedCursorCount(), 1);
  ASSERT_EQ(db->Cursors().size(), 1u);
  auto* source = static_cast<TnxServerTableCursor*>(db->Cursors()[0]);
  EXPECT_EQ(source->Table(), Folder().FindTable(u"Source"));
  EXPECT_EQ(source->ShareMode(), smShared);
  // Shared: a writer opens beside it.
  TnxServerTableCursor* writer = MustOpen(u"Source");
  ASSERT_NE(writer, nullptr);
  Close(writer);

  // Closing inactive tables asks the idle source cursor to close.
  bool destroyed = false;
  source->SetDestroyFlag(&destroyed);
  // Afterwards, the handler counts no cached cursor and the database lists none.
  ASSERT_EQ(Folder().sfCloseInactiveTables(), 0u);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(links->CachedCursorCount(), 0);
  EXPECT_TRUE(db->Cursors().empty());

  // The next read opens a new one.
  EXPECT_EQ(links->BlobLinkGetLength(u"Source", 1, length), kNoSuchBlock);
  EXPECT_EQ(links->CachedCursorCount(), 1);
  // An unknown table is the open's code.
  EXPECT_EQ(links->BlobLinkGetLength(u"Nowhere", 1, length), nxeTableDoesNotExist);
}

TEST_F(ServerTableCursorTest, TheDatabaseFreesWithALinkCursorOpen) {
  ASSERT_EQ(BuildWithBlob(u"Source"), 0u) << LastMessage();
  uint32_t length = 0;
  // Any nonzero code will do. The read still leaves a source cursor open on the database.
  EXPECT_NE(db->BlobLinkHandler()->BlobLinkGetLength(u"Source", 1, length), 0u);
  ASSERT_EQ(db->Cursors().size(), 1u);
  bool destroyed = false;
  db->Cursors()[0]->SetDestroyFlag(&destroyed);
  db->Free();
  // Cleared after Free so that the freed database is not used again.
  db = nullptr;
  EXPECT_TRUE(destroyed);
}

// A cursor freed on one thread while another asks its table's cursors to
// close: the request points the cursor's destroy flag at its own while the
// free marks the cursor.
TEST_F(ServerTableCursorTest, FreeingACursorRacesACloseRequestSafely) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  // keeper holds the table open, so the table pointer the asker thread uses stays valid through
  // every round.
  TnxServerTableCursor* keeper = MustOpen(u"Orders");  // keeps the table open
  ASSERT_NE(keeper, nullptr);
  TnxServerBaseTable* table = keeper->Table();
  const int rounds = LongTests() ? 20000 : 2000;
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread asker([&] {
    // The asker sends up to four requests per free and stops early once the frees are done.
    for (int i = 0; i < rounds * 4 && !done.load(); ++i) {
      table->sbtCursorsCanClose(true);
      ++requests;
    }
  });
  // A handler that does nothing: a cursor stays open when asked, so only the loop's own Free ends
  // it.
  auto keep = nxCreateRequestCloseHandler([](TnxAbstractCursor*) {});
  // The frees must meet the asker's requests: on a busy machine the asker
  // may not run before they are all done.
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return requests.load() > 0; }));
  int freed = 0;
  for (int i = 0; i < rounds; ++i) {
    TnxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(db->CursorOpen(cursor, u"Orders", u"", omReadOnly, smShared, 10000, u"", -1, false, 0, 0, nullptr),
              0u)
        << LastMessage();
    static_cast<TnxServerTableCursor*>(cursor)->sbcSetOnRequestClose(keep);
    cursor->Free();
    ++freed;
  }
  done = true;
  asker.join();
  EXPECT_EQ(freed, rounds);
  EXPECT_GT(requests.load(), 0);
  // Once every opened cursor was freed, only keeper is left.
  EXPECT_EQ(table->TableCursorCount(), 1);
}

TEST_F(ServerTableCursorTest, SelfRefNrsStayUniqueWhileAddressesAreReused) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  const int total = LongTests() ? 1000000 : 20000;
  std::mt19937 random(7);
  std::vector<TnxServerTableCursor*> live;
  // Only the last RefNr seen at each address is kept. A cursor opened later at that address must
  // not carry it.
  std::map<TnxServerTableCursor*, TnxRefNr> freedAt;  // address -> RefNr it had
  int reused = 0;
  for (int i = 0; i < total; ++i) {
    // At most eight cursors are live at once. At eight, one is always freed first; below that, one
    // is freed on about half the rounds.
    if (live.size() >= 8 || (!live.empty() && random() % 2)) {
      const size_t at = random() % live.size();
      freedAt[live[at]] = live[at]->SelfRefNr();
      Close(live[at]);
      live.erase(live.begin() + static_cast<ptrdiff_t>(at));
    }
    TnxServerTableCursor* cursor = MustOpen(u"Orders", omReadOnly, smShared);
    ASSERT_NE(cursor, nullptr);
    const TnxRefNr self = cursor->SelfRefNr();
    // The high 32 bits are expected to be the same for every cursor, so uniqueness must come from
    // the low half.
    ASSERT_EQ(self >> 32, 0x7FFFFFFFu);
    // No two live cursors may share a RefNr.
    for (TnxServerTableCursor* other : live) ASSERT_NE(other->SelfRefNr(), self);
    if (auto it = freedAt.find(cursor); it != freedAt.end()) {
      ++reused;
      ASSERT_NE(it->second, self);
    }
    live.push_back(cursor);
  }
  // The point of the test: memory was handed out again (AddressSanitizer
  // holds freed memory back, so there it is not).
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(reused, 0);
#endif
}

// Threads with sessions of their own open, duplicate and close cursors on
// three tables; the tables' counts follow the threads' own books.
TEST_F(ServerTableCursorTest, RandomOpensDuplicatesAndClosesOnEightThreads) {
  const char16_t* names[] = {u"T0", u"T1", u"T2"};
  for (const char16_t* name : names) ASSERT_EQ(BuildIndexed(name), 0u) << LastMessage();
  const int threads = 8;
  const int perThread = (LongTests() ? 100000 : 4000) / threads;
  std::atomic<int> failures{0};
  std::atomic<int> opens{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      TnxServerSession* own = Open();
      TnxAbstractDatabase* database = nullptr;
      // A thread whose database fails to open counts one failure and stops.
      if (own->DatabaseOpen(database, u"Path", Path(), nullptr, omReadWrite, smShared, 10000) != 0) {
        ++failures;
        return;
      }
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      std::vector<TnxAbstractCursor*> live;
      for (int i = 0; i < perThread; ++i) {
        // Actions 0 to 3 open (with fewer than six live), 4 and 5 duplicate, and the rest free.
        // When a branch's limit is not met, the choice falls through; for example, action 2 with
        // six live cursors frees one instead.
        const uint32_t action = random() % 10;
        if (action < 4 && live.size() < 6) {
          TnxAbstractCursor* cursor = nullptr;
          // Mostly shared; now and then a share-read or exclusive open
          // that may be refused.
          const uint32_t kind = random() % 10;
          const TnxShareMode share = kind == 0 ? smExclusive : kind == 1 ? smShareRead : smShared;
          // kind 1 always opens read-only; the other kinds toss for the mode.
          const TnxOpenMode mode = kind == 1 || random() % 2 ? omReadOnly : omReadWrite;
          const uint32_t result = database->CursorOpen(cursor, names[random() % 3], u"", mode, share, 10000, u"",
                                                       -1, false, 0, 500, nullptr);
          if (result == 0) {
            live.push_back(cursor);
            ++opens;
          } else if (result != nxeNoExclusiveAccess) {
            // Only a share-rule refusal is allowed; any other code counts as a failure.
            ++failures;
          }
        } else if (action < 6 && !live.empty() && live.size() < 6) {
          TnxAbstractCursor* copy = nullptr;
          // Duplicates are read-only and must not fail.
          if (live[random() % live.size()]->Duplicate(omReadOnly, copy) == 0)
            live.push_back(copy);
          else
            ++failures;
        } else if (!live.empty()) {
          const size_t at = random() % live.size();
          live[at]->Free();
          live.erase(live.begin() + static_cast<ptrdiff_t>(at));
        }
      }
      for (TnxAbstractCursor* cursor : live) cursor->Free();
      database->Free();
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(opens.load(), threads);
  for (const char16_t* name : names) {
    TnxServerRootTable* table = Folder().FindTable(name);
    // A table no longer found in the folder is skipped. One that is found must show zero in both
    // counts and an empty cursor list.
    if (!table) continue;
    EXPECT_EQ(table->TableCursorCount(), 0);
    EXPECT_EQ(table->CursorCount(), 0);
    EXPECT_EQ(table->CursorsHead(), nullptr);
    // With no cursor left a persistent table waits in the inactive list.
    EXPECT_TRUE(table->InInactiveTables());
  }
}

// Exclusive opens racing from several sessions: never two at once.
TEST_F(ServerTableCursorTest, RacingExclusiveOpensAdmitOneAtATime) {
  ASSERT_EQ(BuildIndexed(u"Orders"), 0u) << LastMessage();
  const int rounds = LongTests() ? 2000 : 200;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      TnxServerSession* own = Open();
      TnxAbstractDatabase* database = nullptr;
      if (own->DatabaseOpen(database, u"Path", Path(), nullptr, omReadWrite, smShared, 10000) != 0) return;
      for (int i = 0; i < rounds; ++i) {
        TnxAbstractCursor* cursor = nullptr;
        if (database->CursorOpen(cursor, u"Orders", u"", omReadWrite, smExclusive, 10000, u"", -1, false, 0, 500,
                                 nullptr) != 0)
          continue;
        // holders counts the threads holding the exclusive open. A non-zero value before this
        // thread's increment means another thread held it at the same time.
        if (holders.fetch_add(1) != 0) ++overlaps;
        holders.fetch_sub(1);
        cursor->Free();
      }
      database->Free();
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace revurov::testing

namespace revurov::testing {
namespace {

// A cache database on a folder of its own.
class ServerTableCursorCacheTest : public ServerTableCursorTest {
protected:
  // The cache database opens on cacheDir, a temporary folder apart from the fixture's own.
  ServerTableCursorCacheTest() {
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseCacheOpen(database, u"Path", platform::Utf8ToUtf16(cacheDir.Dir()), nullptr,
                                         omReadWrite, smShared, 10000),
              0u)
        << LastMessage();
    cacheDb = static_cast<TnxServerDatabase*>(database);
  }
  ~ServerTableCursorCacheTest() override {
    // Cursors are freed and opened is cleared before cacheDb, so the base destructor finds the
    // list empty and frees nothing twice.
    for (TnxAbstractCursor* cursor : opened) cursor->Free();
    opened.clear();
    if (cacheDb) cacheDb->Free();
  }

  // A cache table; aBroken takes its ModifyLSN index away afterwards, so
  // that it is a cache but not cacheable.
  uint32_t BuildCache(std::u16string_view aName, bool aBroken) {
    auto dict = TaggedDictionary(u"C", 2);
    dict->MakeCacheable(true);
    dict->MarkInCache(false);
    if (aBroken) dict->IndicesDescriptor()->RemoveIndex(u"$ModifyLSN");
    return cacheDb->TableBuild(false, aName, u"", dict.get(), tsPersistent, true);
  }

  TempDir cacheDir;
  TnxServerDatabase* cacheDb = nullptr;
};

TEST_F(ServerTableCursorCacheTest, CacheCursorsOpenOnlyOnCacheableCacheTables) {
  ASSERT_EQ(BuildCache(u"Good", false), 0u) << LastMessage();
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(cacheDb->CursorCacheOpen(cursor, u"Good", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500), 0u)
      << LastMessage();
  opened.push_back(cursor);
  auto* cache = static_cast<TnxServerTableCursor*>(cursor);
  // A cache cursor has an LSN index engine but no fulltext or graveyard LSN engine.
  EXPECT_TRUE(cache->IsCache());
  EXPECT_EQ(cache->FulltextEngine(), nullptr);
  EXPECT_EQ(cache->GraveyardLSNIndexEngine(), nullptr);
  EXPECT_NE(cache->LSNIndexEngine(), nullptr);

  // Cache and plain opens each keep to their kind of database.
  TnxAbstractCursor* wrong = nullptr;
  // A plain database refuses a cache open, and the cache database refuses a plain open. Both give
  // nxeCannotAccessFile and return no cursor.
  EXPECT_EQ(db->CursorCacheOpen(wrong, u"Good", u"", omReadOnly, smShared, 10000, u"", -1, false, 0, 500),
            nxeCannotAccessFile);
  EXPECT_EQ(LastMessage(), "Database does not support opening of cache cursors");
  EXPECT_EQ(cacheDb->CursorOpen(wrong, u"Good", u"", omReadOnly, smShared, 10000, u"", -1, false, 0, 500, nullptr),
            nxeCannotAccessFile);
  EXPECT_EQ(wrong, nullptr);

  const uint32_t built = BuildCache(u"Broken", true);
  // Where such a table cannot be built, nothing is left to check, so the rest of the test is
  // skipped.
  if (built != 0) GTEST_SKIP() << "a cache table that is not cacheable cannot be built: " << LastMessage();
  EXPECT_EQ(cacheDb->CursorCacheOpen(wrong, u"Broken", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500),
            nxeOperationNotApplicable);
  EXPECT_EQ(LastMessage().rfind("Cache Table is not Cacheable", 0), 0u) << LastMessage();
  EXPECT_EQ(wrong, nullptr);
  // The refused cursor left nothing on the table.
  if (TnxServerRootTable* table = cacheDb->Folder()->FindTable(u"Broken")) {
    // If the table is open in the folder, the refused open must have left no cursor on it.
    EXPECT_EQ(table->CursorCount(), 0);
  }
}

}  // namespace
}  // namespace revurov::testing
