// Editing through the library dataset over the remote engine to the
// in-process server behind the test command handler, with client message
// reduction off and on: record locks as the server sees them, optimistic
// locking, deletes of records gone meanwhile, error events, table locks,
// auto-increment values, table streams and copying between tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/string_list.h"
#include "support/dataset_server.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTableDataSet;

constexpr TnxMsgID kTableLockRelease = 0x3B3;

// Runs the call and returns the library error code it raised, or 0 when it returned normally.
// Other exception types pass through. The message is written only when a library error was caught
// and aMessage is given, so a caller's string stays as it was on success.
uint32_t DatasetEditingCodeOf(const std::function<void()>& aCall, std::u16string* aMessage = nullptr) {
  try {
    aCall();
  } catch (const EnxDatabaseError& e) {
    if (aMessage) *aMessage = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

// The parameter selects the client feature set before any dataset opens, so every test runs once
// with client message reduction and once without it.
class DatasetEditingTest : public testing::DatasetServerFixture, public ::testing::WithParamInterface<bool> {
protected:
  DatasetEditingTest() {
    // "Versions": ID, a RecRev field for optimistic locking, Name and an
    // AutoInc field, which brings the table an auto-increment engine.
    versions.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    versions.FieldsDescriptor().AddField(u"Rev", u"", nxtRecRev, 0, 0, false);
    versions.FieldsDescriptor().AddField(u"Name", u"", nxtNullString, 10, 0, false);
    versions.FieldsDescriptor().AddField(u"Seq", u"", nxtAutoInc, 0, 0, false);
    // An AutoInc field needs an auto-increment descriptor, so the engine can hand out its values.
    versions.AddAutoIncDescriptor();
    TnxMemoryStream bytes(-1);
    // The dictionary goes to the handler in the form a remote client reads, so the dataset opens
    // "Versions" like any served table.
    versions.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    std::vector<uint8_t> dictionary(data, data + bytes.GetSize());
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorTables[u"Versions"] = {dictionary, versions.Guid(), versions.CurrentID(), -1, -1};
      // "Archive" reuses the Orders table entry, so records copy between the two field for field;
      // the copy test expects it to start with no rows.
      h.CursorTables[u"Archive"] = h.CursorTables[u"Orders"];
    });
    nxSetClientFeatures(GetParam() ? nxAllClientFeatures
                                   : nxAllClientFeatures & static_cast<TnxClientFeatures>(~cfMessageReduction));
    // A second session on the same engine, so edits and locks come from another user as the server
    // sees it.
    session2->SetName(u"Session2");
    session2->SetServerEngine(engine.get());
    session2->SetUserName(u"admin");
    session2->SetPassword(u"secret");
  }

  // Returns the dataset unopened, on the fixture's session unless another is given, so a test can
  // set options before Open.
  ComponentPtr<TTableDataSet> Table(std::u16string aTable, std::u16string aName, TnxSession* aSession = nullptr) {
    ComponentPtr<TTableDataSet> ds(new TTableDataSet(nullptr));
    ds->SetName(std::move(aName));
    ds->TableName = std::move(aTable);
    ds->SetSession(aSession ? aSession : session.get());
    ds->SetAliasName(u"Data");
    return ds;
  }
  static int32_t Id(TDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->AsInteger(); }
  static std::vector<int32_t> Ids(TDataSet& aDataSet) {
    std::vector<int32_t> ids;
    aDataSet.First();
    // Starts from First and leaves the dataset at Eof. The cap of 100 ends the loop even if Eof
    // never turns true.
    for (int i = 0; i < 100 && !aDataSet.Eof(); ++i, aDataSet.Next()) ids.push_back(Id(aDataSet));
    return ids;
  }
  // Rev and Seq stay unset, so the values they hold after Post are the ones the engine filled in.
  static void AddVersion(TDataSet& aDataSet, int32_t aID, const std::u16string& aName) {
    aDataSet.Append();
    aDataSet.FieldByName(u"ID")->SetAsInteger(aID);
    aDataSet.FieldByName(u"Name")->SetAsString(aName);
    aDataSet.Post();
  }

  TnxDataDictionary versions;
  // Owned by the fixture and set up in its constructor; tests pass it to Table to get a dataset in
  // another session.
  ComponentPtr<TnxSession> session2{new TnxSession(nullptr)};
};

TEST_P(DatasetEditingTest, PostReleasesTheEditLockAndPostAndEditKeepsIt) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  ds->Open();
  other->Open();
  // Edit takes a record lock on the server that the second cursor on the same table sees as held
  // by another.
  ds->Edit();
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  EXPECT_EQ(other->IsRecordLocked(), lpYesByAnother);
  ds->FieldByName(u"Name")->SetAsString(u"first");
  ds->Post();
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);

  ds->Edit();
  ds->FieldByName(u"Name")->SetAsString(u"second");
  // PostAndEdit writes the record and re-enters edit in one step. It keeps the lock, and the
  // posted value becomes the new old value.
  ds->PostAndEdit();
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  EXPECT_EQ(ds->OldValue(u"Name").AsString(), u"second");
  EXPECT_EQ(ds->InOperation(), dioNone);
  // The second cursor re-reads the record to show that PostAndEdit really reached the server.
  other->Refresh();
  EXPECT_EQ(other->FieldByName(u"Name")->AsString(), u"second");

  // Cancel after PostAndEdit drops the lock but undoes nothing, because "second" is already
  // posted.
  ds->Cancel();
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);
  EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"second");
}

TEST_P(DatasetEditingTest, PostAndEditOfANewRecordKeepsItLocked) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  ds->Open();
  other->Open();
  ds->Append();
  ds->FieldByName(u"ID")->SetAsInteger(40);
  ds->FieldByName(u"Name")->SetAsString(u"new");
  // A new record posted with PostAndEdit is already on the server, so the dataset can lock it and
  // keep editing.
  ds->PostAndEdit();
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(Id(*ds), 40);
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  ds->Post();
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);
  // The appended ID 40 follows 10, 20 and 30 of the fixture's Orders rows.
  EXPECT_EQ(Ids(*other), (std::vector<int32_t>{10, 20, 30, 40}));
}

TEST_P(DatasetEditingTest, AnOptimisticEditNeedsARecRevField) {
  auto ds = Orders();
  ds->AddDataSetOption(dsoOptimisticLocks);
  ds->Open();
  std::u16string message;
  // Orders has no RecRev field, so an optimistic Edit is refused before the state changes.
  EXPECT_EQ(DatasetEditingCodeOf([&] { ds->Edit(); }, &message), nxeCapabilityNotSupported);
  EXPECT_NE(message.find(u"A RecRev or LSN field is required for optimistic locking"), std::u16string::npos);
  EXPECT_EQ(ds->State(), dsBrowse);
}

TEST_P(DatasetEditingTest, AnOptimisticEditLocksNothingAndFailsWhenTheRecordWent) {
  auto setup = Table(u"Versions", u"Setup");
  setup->Open();
  AddVersion(*setup, 1, u"one");
  AddVersion(*setup, 2, u"two");
  setup->Close();

  auto ds = Table(u"Versions", u"Mine");
  auto other = Table(u"Versions", u"Theirs", session2.get());
  // The optimistic option is set before Open; other uses session2, so it acts as a different user.
  ds->AddDataSetOption(dsoOptimisticLocks);
  ds->Open();
  other->Open();
  ds->Edit();
  // An optimistic edit asks the server for no lock.
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);
  // Another user changes the record meanwhile: no lock stands in the way.
  other->Edit();
  other->FieldByName(u"Name")->SetAsString(u"theirs");
  other->Post();
  ds->Cancel();

  // The second edit is still on record ID 1. Deleting it from the other session makes the Post
  // fail.
  ds->Edit();
  other->First();
  other->Delete();
  ds->FieldByName(u"Name")->SetAsString(u"mine");
  std::u16string message;
  EXPECT_EQ(DatasetEditingCodeOf([&] { ds->Post(); }, &message), nxeRecordDeletedOrMoved);
  EXPECT_NE(message.find(u"another user deleted or moved the record"), std::u16string::npos);
  // A failed Post leaves the dataset in edit, so the caller can change the record or cancel.
  EXPECT_EQ(ds->State(), dsEdit);
  // The lock release of a gone record counts as done.
  ds->Cancel();
  EXPECT_EQ(ds->State(), dsBrowse);
  // Only ID 2 remains after the other session's delete; the failed Post added nothing.
  EXPECT_EQ(Ids(*other), (std::vector<int32_t>{2}));
}

TEST_P(DatasetEditingTest, DeletingARecordDeletedMeanwhileSucceedsSilently) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  ds->Open();
  other->Open();
  other->Delete();
  // The dataset still shows ID 10 from its own buffer, although the other cursor has already
  // deleted it on the server.
  ASSERT_EQ(Id(*ds), 10);
  // A delete that finds the record already gone raises nothing and simply moves on to the
  // remaining rows.
  EXPECT_NO_THROW(ds->Delete());
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{20, 30}));
}

TEST_P(DatasetEditingTest, AnErrorEventRetriesUntilTheOperationSucceeds) {
  auto holder = Orders(u"Data", u"Holder");
  auto ds = Orders();
  holder->Open();
  ds->Open();
  // The short timeout makes the blocked Edit give up quickly, so the error event fires at once.
  ds->SetTimeout(100);
  holder->Edit();
  int calls = 0;
  // The handler frees the blocking lock and asks for a retry; the retried Edit then succeeds, so
  // the event runs exactly once.
  ds->OnEditError = [&](TDataSet&, EDatabaseError&, TDataAction& aAction) {
    ++calls;
    holder->Cancel();
    aAction = daRetry;
  };
  ds->Edit();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  ds->FieldByName(u"Name")->SetAsString(u"kept");
  ds->Post();

  // PostAndEdit runs its post through OnPostError the same way.
  holder->LockTable(nxltWriteLock);
  int postCalls = 0;
  ds->OnPostError = [&](TDataSet&, EDatabaseError&, TDataAction& aAction) {
    ++postCalls;
    holder->UnlockTable(nxltWriteLock);
    aAction = daRetry;
  };
  ds->Append();
  ds->FieldByName(u"ID")->SetAsInteger(40);
  ds->PostAndEdit();
  EXPECT_EQ(postCalls, 1);
  EXPECT_EQ(ds->State(), dsEdit);
  ds->Post();
  // holder sees the appended 40. Its first record carries "kept", the first Post's value.
  EXPECT_EQ(Ids(*holder), (std::vector<int32_t>{10, 20, 30, 40}));
  holder->First();
  EXPECT_EQ(holder->FieldByName(u"Name")->AsString(), u"kept");
}

TEST_P(DatasetEditingTest, AnErrorEventFailsOrAbortsAsItSays) {
  struct Case {
    TDataAction action;
    bool aborts;
  };
  // daFail must surface the library error and daAbort the platform's silent abort. Both leave the
  // dataset in browse.
  for (const Case c : {Case{daFail, false}, Case{daAbort, true}}) {
    SCOPED_TRACE(int(c.action));
    auto holder = Orders(u"Data", u"Holder");
    auto ds = Orders();
    holder->Open();
    ds->Open();
    // With holder's edit lock in place, ds's Edit fails after the 100 timeout and calls the event
    // once per attempt.
    ds->SetTimeout(100);
    holder->Edit();
    int calls = 0;
    ds->OnEditError = [&](TDataSet&, EDatabaseError&, TDataAction& aAction) {
      ++calls;
      aAction = c.action;
    };
    if (c.aborts)
      EXPECT_THROW(ds->Edit(), platform::EAbort);
    else
      EXPECT_THROW(ds->Edit(), EnxDatabaseError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ds->State(), dsBrowse);
    // Frees holder's record lock at the end of the round.
    holder->Cancel();
  }
}

TEST_P(DatasetEditingTest, TableLocksComeAndGo) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  ds->Open();
  other->Open();
  // A read lock by one cursor shows as held by another on a second cursor of the same table.
  ds->LockTable(nxltReadLock);
  EXPECT_EQ(ds->IsTableLocked(nxltReadLock), lpYesByUs);
  EXPECT_EQ(other->IsTableLocked(nxltReadLock), lpYesByAnother);
  ds->UnlockTable(nxltReadLock);
  EXPECT_EQ(ds->IsTableLocked(nxltReadLock), lpNotAtAll);

  ds->LockTable(nxltReadLock);
  ds->LockTable(nxltWriteLock);
  // Only requests sent after this mark count, so the check sees what UnlockTableAll alone sent: a
  // single table-lock release message for both locks.
  const size_t mark = handler->Received().size();
  ds->UnlockTableAll();
  const auto received = handler->Received();
  EXPECT_EQ(std::count_if(received.begin() + static_cast<std::ptrdiff_t>(mark), received.end(),
                          [](const testing::TReceivedRequest& r) { return r.msgID == kTableLockRelease; }),
            1);
  EXPECT_EQ(ds->IsTableLocked(nxltReadLock), lpNotAtAll);
  EXPECT_EQ(ds->IsTableLocked(nxltWriteLock), lpNotAtAll);
  EXPECT_EQ(other->IsTableLocked(nxltWriteLock), lpNotAtAll);

  ds->Close();
  // Lock calls on a closed dataset raise the framework error, because there is no cursor to ask.
  EXPECT_THROW(ds->LockTable(nxltWriteLock), EDatabaseError);
  EXPECT_THROW(ds->UnlockTableAll(), EDatabaseError);
}

TEST_P(DatasetEditingTest, AnInsertedRecordIsNotLocked) {
  auto ds = Orders();
  ds->Open();
  ds->Insert();
  // An inserted record is not on the server yet, so there is nothing to lock.
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);
  ds->Cancel();
}

TEST_P(DatasetEditingTest, AutoIncValuesAreReadAndSet) {
  auto ds = Table(u"Versions", u"Mine");
  ds->Open();
  // Setting 41 makes the next appended record take 42, then 43.
  ds->SetAutoIncValue(41);
  EXPECT_EQ(ds->GetAutoIncValue(), 41u);
  AddVersion(*ds, 1, u"one");
  AddVersion(*ds, 2, u"two");
  uint32_t value = 0;
  // After two appends the value read is 43, the last one handed out.
  ds->GetAutoIncValue(value, false);
  EXPECT_EQ(value, 43u);
  ds->First();
  // The first record, ID 1, got Seq 42.
  EXPECT_EQ(ds->FieldByName(u"Seq")->AsInteger(), 42);
  ds->Close();
  // On a closed dataset the auto-increment value cannot be read and raises.
  EXPECT_THROW(ds->GetAutoIncValue(), EDatabaseError);
}

TEST_P(DatasetEditingTest, TableStreamsAreWrittenReadListedAndDeleted) {
  auto ds = Orders();
  ds->Open();
  TnxMemoryStream written;
  written.Write("layout", 6);
  // Write left the position at 6; rewinding lets the stream's content be read from its start.
  written.SetPosition(0);
  ds->WriteStream(u"Layout", written);
  platform::TStringList names;
  ds->GetStreamList(names);
  EXPECT_GE(names.IndexOf(u"Layout"), 0);
  TnxMemoryStream read;
  ds->ReadStream(u"Layout", read);
  ASSERT_EQ(read.GetSize(), 6);
  EXPECT_EQ(std::string(static_cast<const char*>(read.Memory()), 6), "layout");
  ds->DeleteStream(u"Layout");
  names.Clear();
  ds->GetStreamList(names);
  EXPECT_LT(names.IndexOf(u"Layout"), 0);
  TnxMemoryStream none;
  // The Ex form returns a nonzero error code for a stream that is gone; ReadStream raises instead.
  EXPECT_NE(ds->ReadStreamEx(u"Layout", none), 0u);
  EXPECT_THROW(ds->ReadStream(u"Layout", none), EnxDatabaseError);
}

TEST_P(DatasetEditingTest, CopyRecordsNeedsOneSession) {
  auto source = Orders();
  auto target = Table(u"Archive", u"Archive1");
  auto foreign = Table(u"Archive", u"Archive2", session2.get());
  source->Open();
  target->Open();
  foreign->Open();
  std::u16string message;
  // The target's session differs from the source's, so the copy is refused with
  // nxeDifferentSessions and nothing is copied.
  EXPECT_EQ(DatasetEditingCodeOf([&] { foreign->CopyRecords(*source, false, 0); }, &message), nxeDifferentSessions);
  EXPECT_NE(message.find(u"Objects are not owned by the same session."), std::u16string::npos);
  EXPECT_TRUE(Ids(*foreign).empty());

  target->CopyRecords(*source, true, 0);
  EXPECT_EQ(Ids(*target), (std::vector<int32_t>{10, 20, 30}));
  // A second copy adds the same three records again, making six.
  target->CopyRecordsEx(*source, false, 0, true);
  EXPECT_EQ(Ids(*target).size(), 6u);
}

TEST_P(DatasetEditingTest, DeleteRecordsEmptiesTheTable) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  ds->Open();
  // DeleteRecords removes every row on the server, not just the rows in the dataset's window; a
  // cursor opened afterwards finds none.
  ds->DeleteRecords();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Eof());
  other->Open();
  EXPECT_TRUE(other->IsEmpty());
}

TEST(DatasetProviderTest, AnswersWithoutAServer) {
  testing::TTableDataSet ds;
  // These provider answers need no open dataset and no server.
  EXPECT_EQ(TnxDataset::PSGetQuoteChar(), u'"');
  EXPECT_TRUE(ds.PSIsSQLBased());
  EXPECT_TRUE(ds.PSIsSQLSupported());
}

// A resolver's update error keeps a library error's code and the code of
// the update error before it; any other error gets code 0.
TEST(DatasetProviderTest, UpdateErrorsKeepTheLibraryCode) {
  testing::TTableDataSet ds;
  // Carries code 10241, which each case with a previous error reports as its PreviousError.
  const EUpdateError previous(u"before", u"", 10241, 0, nullptr);
  const struct {
    const char* name;
    std::exception_ptr error;
    const EUpdateError* prev;
    std::u16string message;
    int32_t code;
    int32_t prevCode;
  } cases[] = {
      {"library", std::make_exception_ptr(EnxDatabaseError(nxeRecordLocked, u"locked")), &previous, u"locked",
       static_cast<int32_t>(nxeRecordLocked), 10241},
      {"framework", std::make_exception_ptr(EDatabaseError(u"plain")), nullptr, u"plain", 0, 0},
      {"runtime", std::make_exception_ptr(std::runtime_error("other")), &previous, u"other", 0, 10241},
      {"update",
       std::make_exception_ptr(EUpdateError(u"again", u"ctx", 7, 3, std::make_exception_ptr(std::runtime_error("x")))),
       &previous, u"again", 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<EUpdateError> update = ds.PSGetUpdateException(c.error, c.prev);
    ASSERT_NE(update, nullptr);
    // A library error's message ends with its code.
    EXPECT_EQ(update->Message().rfind(c.message, 0), 0u) << testing::U8(update->Message());
    EXPECT_EQ(update->ErrorCode(), c.code);
    EXPECT_EQ(update->PreviousError(), c.prevCode);
    EXPECT_TRUE(update->OriginalException() != nullptr);
  }
  // The original is the very error caught.
  const std::exception_ptr caught = std::make_exception_ptr(EnxDatabaseError(nxeRecordLocked, u"locked"));
  EXPECT_EQ(ds.PSGetUpdateException(caught, nullptr)->OriginalException(), caught);
  // An empty exception pointer gives no update error.
  EXPECT_EQ(ds.PSGetUpdateException(nullptr, nullptr), nullptr);
}

TEST_P(DatasetEditingTest, ProviderTransactionsFollowTheDatabase) {
  auto ds = Orders();
  ds->Open();
  EXPECT_FALSE(ds->PSInTransaction());
  // The provider's transaction is the database's: in-transaction turns true only after the start.
  ds->PSStartTransaction();
  EXPECT_TRUE(ds->PSInTransaction());
  ds->Edit();
  ds->FieldByName(u"Name")->SetAsString(u"gone");
  ds->Post();
  // Ending with false discards the edit, so the record reads n10 again after the reset.
  ds->PSEndTransaction(false);
  EXPECT_FALSE(ds->PSInTransaction());
  ds->Next();
  // PSReset returns to the first record, although Next had moved the dataset to ID 20.
  ds->PSReset();
  EXPECT_EQ(Id(*ds), 10);
  EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"n10");
}

// The scripted model keeps record and table locks per cursor as a server
// does: the dataset's edits show the same locks there.
class DatasetScriptedLocksTest : public testing::DatasetServerFixture, public ::testing::WithParamInterface<bool> {
protected:
  // Scripted serving answers from the handler's model, which keeps record and table locks per
  // cursor itself.
  DatasetScriptedLocksTest() : DatasetServerFixture(testing::TServing::Scripted) {
    nxSetClientFeatures(GetParam() ? nxAllClientFeatures
                                   : nxAllClientFeatures & static_cast<TnxClientFeatures>(~cfMessageReduction));
  }
  // The rows get bookmarks of the table's size, so that the dataset can
  // position on them.
  void GiveBookmarks(int32_t aSize) {
    handler->Configure([&](testing::TTestCommandHandler& h) {
      // The sequential access index, as the server answers.
      h.CursorTables[u"Orders"].indexID = 0;
      // Each row gets a bookmark of aSize bytes, all set to its row number plus one. With size 8,
      // row 0 is eight 1s and row 1 is eight 2s.
      auto& rows = h.CursorRows[u"Orders"];
      rows.bookmarks.clear();
      for (size_t i = 0; i < rows.records.size(); ++i)
        rows.bookmarks.push_back(std::vector<uint8_t>(static_cast<size_t>(aSize), static_cast<uint8_t>(i + 1)));
    });
  }
};

TEST_P(DatasetScriptedLocksTest, AnEditsLockIsReleasedByPostAndKeptByPostAndEdit) {
  auto ds = Orders();
  auto other = Orders(u"Data", u"Orders2");
  // The first Open runs with empty bookmarks only to learn BookmarkSize. The rows then get
  // bookmarks of that size and the dataset reopens on them.
  GiveBookmarks(0);
  ds->Open();
  GiveBookmarks(ds->BookmarkSize());
  ds->Close();
  ds->Open();
  other->Open();
  ds->Edit();
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  EXPECT_EQ(other->IsRecordLocked(), lpYesByAnother);
  other->SetTimeout(100);
  // The model refuses other's edit of the locked record once the 100 timeout passes.
  EXPECT_THROW(other->Edit(), EnxDatabaseError);
  ds->FieldByName(u"Name")->SetAsString(u"first");
  ds->Post();
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);
  EXPECT_EQ(other->IsRecordLocked(), lpNotAtAll);

  ds->Edit();
  ds->PostAndEdit();
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(ds->IsRecordLocked(), lpYesByUs);
  ds->Cancel();
  EXPECT_EQ(ds->IsRecordLocked(), lpNotAtAll);

  ds->LockTable(nxltReadLock);
  other->LockTable(nxltReadLock);
  // A write lock cannot join while another cursor holds a read lock.
  EXPECT_THROW(other->LockTable(nxltWriteLock), EnxDatabaseError);
  other->UnlockTable(nxltReadLock);
  ds->LockTable(nxltWriteLock);
  EXPECT_EQ(other->IsTableLocked(nxltWriteLock), lpYesByAnother);
  ds->UnlockTableAll();
  EXPECT_EQ(other->IsTableLocked(nxltWriteLock), lpNotAtAll);
  other->LockTable(nxltWriteLock);
  // A held write lock also answers yes for the read lock.
  EXPECT_EQ(other->IsTableLocked(nxltReadLock), lpYesByUs);
  // Closing a cursor gives its locks up.
  other->Close();
  // The model drops every lock of a closed cursor, so ds no longer sees other's lock.
  EXPECT_EQ(ds->IsTableLocked(nxltReadLock), lpNotAtAll);
}

INSTANTIATE_TEST_SUITE_P(Reduction, DatasetScriptedLocksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           // The names mark the parameter: "Reduced" with message reduction,
                           // "Plain" without.
                           return aInfo.param ? "Reduced" : "Plain";
                         });

INSTANTIATE_TEST_SUITE_P(Reduction, DatasetEditingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return aInfo.param ? "Reduced" : "Plain";
                         });

}  // namespace
}  // namespace revurov
