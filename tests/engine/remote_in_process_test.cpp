// The remote engine against a real server engine behind the test command
// handler, over loopback TCP: the tool's road (log-in, aliases, database,
// table list) on a folder of real tables, object IDs checked per session,
// one session's requests served one at a time, and the same steps through
// the remote engine and directly on the server giving the same records and
// codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "engine/abstract_statement.h"
#include "engine/abstract_task_info.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "support/can_expression_builder.h"
#include "support/remote_cursor_fixture.h"

namespace revurov::testing {
namespace {

using Names = std::vector<std::u16string>;

// Runs a remote session, database and cursor against a server that lives inside the test process
// and, where it can, checks each result against the server's own answer. InProcessRoadTest gives
// the test command handler one alias and two tables, then opens sessions with Open, reaches the
// alias with OpenMain and reads table lists with TableList, which sorts them through Sorted so the
// server's order does not matter. The differential fixtures record each call as a Step of return
// code and ID, run one script on the remote object and on a twin reached through
// inProcess->Direct, and demand equal traces. Other tests send raw requests to inProcess->Answer
// under a server session ID taken from ServerSession.
Names Sorted(const platform::TStringList& aList) {
  Names names;
  for (int i = 0; i < aList.Count(); ++i) names.push_back(aList[i]);
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture with the server served in process; each test starts with the handler holding alias Main
// and its tables Customers and Orders.
class InProcessRoadTest : public RemoteEngineFixture {
protected:
  // The handler is configured before any test opens a session. The path given here is not what the
  // client sees: the first test expects adPath to be the folder inProcess made for Main.
  InProcessRoadTest() : RemoteEngineFixture(TServing::InProcess) {
    handler->Configure([](TTestCommandHandler& h) {
      h.Aliases = {{u"Main", u"/m"}};
      h.Tables[u"Main"] = {u"Customers", u"Orders"};
    });
  }
  // Opens Main read-write and shared on the given session. On failure EXPECT_EQ records the error
  // and nullptr comes back, which callers stop on with ASSERT_NE.
  TnxAbstractDatabase* OpenMain(TnxRemoteSession* aSession) {
    TnxAbstractDatabase* db = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(db, u"Name", u"Main", nullptr, omReadWrite, smShared, 5000), 0u);
    return db;
  }
  // The database's ID on the wire, as its table list request carried it.
  uint32_t WireID(TnxAbstractDatabase* aDatabase) {
    // The list call is what sends the request carrying the database ID, so it has to come before
    // the scan of received requests.
    TableList(aDatabase);
    uint32_t id = 0;
    // Later matches overwrite earlier ones, so the newest table list request wins; requests
    // shorter than four bytes are skipped, and 0 comes back when none qualifies.
    for (const auto& r : handler->Received())
      if (r.msgID == 0x223 && r.data.size() >= 4) id = platform::LoadU32(r.data.data());
    return id;
  }
  // Uses EXPECT rather than ASSERT so it can return a value; a failed call is recorded here and
  // the caller's comparison then shows what the list held.
  Names TableList(TnxAbstractDatabase* aDatabase) {
    platform::TStringList list;
    EXPECT_EQ(aDatabase->TableGetList(list), 0u);
    return Sorted(list);
  }
};

TEST_F(InProcessRoadTest, TheToolsRoadListsTheFoldersTablesAndFollowsTheirChanges) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  // AliasGetList must report exactly one alias, the configured Main, pointing at the folder the
  // server made for it.
  TnxAliasDescriptors aliases;
  ASSERT_EQ(session->AliasGetList(aliases), 0u);
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0]->adAlias, u"Main");
  EXPECT_EQ(aliases[0]->adPath, inProcess->FolderOf(u"Main"));
  TnxAbstractDatabase* db = OpenMain(session);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(TableList(db), (Names{u"Customers", u"Orders"}));

  // Built, renamed and deleted through the remote engine between refreshes.
  TnxDataDictionary dictionary;
  // A dictionary with a single Int32 field named ID is enough to build a table.
  dictionary.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  // tsPersistent makes the table part of the folder, so the next list must show it, sorted between
  // Customers and Orders.
  ASSERT_EQ(db->TableBuild(false, u"Invoices", u"", &dictionary, tsPersistent, false), 0u);
  EXPECT_EQ(TableList(db), (Names{u"Customers", u"Invoices", u"Orders"}));
  ASSERT_EQ(db->TableRename(u"Invoices", u"Bills", u""), 0u);
  EXPECT_EQ(TableList(db), (Names{u"Bills", u"Customers", u"Orders"}));
  ASSERT_EQ(db->TableDelete(u"Bills", u""), 0u);
  EXPECT_EQ(TableList(db), (Names{u"Customers", u"Orders"}));
  // exists starts true so a call that succeeds without writing it cannot pass the check.
  bool exists = true;
  ASSERT_EQ(db->TableExists(u"Bills", u"", exists, false), 0u);
  EXPECT_FALSE(exists);
  // A temporary table of another session's database is no table of the folder.
  TnxRemoteSession* other = Open();
  ASSERT_NE(other, nullptr);
  TnxAbstractDatabase* otherDb = OpenMain(other);
  ASSERT_NE(otherDb, nullptr);
  ASSERT_EQ(otherDb->TableBuild(false, u"Scratch", u"", &dictionary, tsTempDatabase, false), 0u);
  EXPECT_EQ(TableList(db), (Names{u"Customers", u"Orders"}));
  otherDb->Free();
  // Failures carry the server's codes.
  EXPECT_EQ(db->TableDelete(u"Missing", u""), nxeTableDoesNotExist);
  TnxAbstractDatabase* unknown = nullptr;
  // An alias the handler never had must come back as nxeUnknownDatabase.
  EXPECT_EQ(session->DatabaseOpen(unknown, u"Name", u"Nowhere", nullptr, omReadWrite, smShared, 5000),
            nxeUnknownDatabase);
  db->Free();
}

// An ID among the cursor, blob, filter, stream or statement requests that
// nothing serves answered 9986 for a short payload and 9990 for a longer one.
TEST_F(InProcessRoadTest, ARequestNobodyServesIsNotSupportedWhateverItsPayload) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  // Message IDs the server does not serve; each is sent with every payload below.
  const TnxMsgID unknown[] = {0x3FE, 0x3A3, 0x366, 0x898, 0xA99, 0x405, 0x4AB, 0x105, 0xBEE};
  // Payloads of 0, 1, 4 and 9 bytes; the expected code is the same for every length.
  const std::vector<uint8_t> payloads[] = {{}, {1}, {1, 0, 0, 0}, {1, 0, 0, 0, 2, 0, 0, 0, 3}};
  // The reply callback only stores the code in the uint32_t the cookie points at; reply data is
  // ignored.
  auto callback = [](TnxMsgID, uint32_t aCode, const void*, int32_t, void* aCookie) {
    *static_cast<uint32_t*>(aCookie) = aCode;
  };
  for (const TnxMsgID id : unknown) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(::testing::Message() << std::hex << id << std::dec << ", " << payload.size() << " bytes");
      // Starts at 0xFFFFFFFF so a request whose callback never runs fails the check instead of
      // reading as success.
      uint32_t code = 0xFFFFFFFF;
      // Sent raw through the client under the session's remote ID, past the engine objects.
      client->Request(0, session->RemoteID(), 0, id, 5000, payload.data(), static_cast<int32_t>(payload.size()),
                      callback, &code);
      EXPECT_EQ(code, nxeCapabilityNotSupported);
    }
  }
  // Known requests are served as before.
  TnxAbstractDatabase* db = OpenMain(session);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(TableList(db), (Names{u"Customers", u"Orders"}));
}

TEST_F(InProcessRoadTest, AliasesAddedThroughTheEngineLiveAtTheServer) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  // The folder of Main doubles as the path of the new alias.
  const std::u16string folder = inProcess->FolderOf(u"Main");
  ASSERT_EQ(session->AliasAdd(u"Second", folder, false), 0u);
  std::u16string path;
  // Looked up as "second" in lower case: the stored name Second is found regardless of case.
  ASSERT_EQ(session->AliasGetPath(u"second", path), 0u);
  EXPECT_EQ(path, folder);
  // Adding the same name again fails with nxeNameNotUnique rather than replacing the alias.
  EXPECT_EQ(session->AliasAdd(u"Second", folder, false), nxeNameNotUnique);
  // A change of the model leaves what the engine's clients added.
  handler->Configure([](TTestCommandHandler& h) { h.ChangedTables = {}; });
  ASSERT_EQ(session->AliasDelete(u"Second"), 0u);
  // Once deleted the lookup must fail; any nonzero code will do.
  EXPECT_NE(session->AliasGetPath(u"Second", path), 0u);
}

TEST_F(InProcessRoadTest, IDsOfAnotherSessionStaleOrUnknownAnswer9990) {
  TnxRemoteSession* first = Open();
  TnxRemoteSession* second = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  TnxAbstractDatabase* db = OpenMain(first);
  ASSERT_NE(db, nullptr);
  // The ID the client put on the wire for this database, taken from its table list request.
  const uint32_t id = WireID(db);
  // Server-side session IDs of both client sessions, so a request can be answered as either one.
  const TnxSessionID mine = ServerSession(first);
  const TnxSessionID theirs = ServerSession(second);
  // The request body is just the database ID as a four-byte value.
  const std::vector<uint8_t> request = TTestCommandHandler::U32(id);
  EXPECT_EQ(inProcess->Answer(0x223, mine, request).code, 0u);
  // The same ID asked for under the second session is refused: IDs are checked against the session
  // that owns them.
  EXPECT_EQ(inProcess->Answer(0x223, theirs, request).code, nxeInvalidHandle);
  // An altered ID and zero are both refused even under the owning session.
  EXPECT_EQ(inProcess->Answer(0x223, mine, TTestCommandHandler::U32(id ^ 0x5A5A)).code, nxeInvalidHandle);
  EXPECT_EQ(inProcess->Answer(0x223, mine, TTestCommandHandler::U32(0)).code, nxeInvalidHandle);
  // Closing the database must reach the server before the next Answer, which the check below
  // relies on.
  db->Free();
  // The close reached the server: the ID is stale now.
  EXPECT_EQ(inProcess->Answer(0x223, mine, request).code, nxeInvalidHandle);
}

TEST_F(InProcessRoadTest, OneSessionsRequestsAreServedOneAtATime) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  TnxAbstractDatabase* db = OpenMain(session);
  ASSERT_NE(db, nullptr);
  // The wire ID of db, sent as the body of every concurrent request.
  const std::vector<uint8_t> request = TTestCommandHandler::U32(WireID(db));
  const TnxSessionID id = ServerSession(session);
  // Counts each answer with a nonzero code across all threads.
  std::atomic<int> refused{0};
  auto run = [&] {
    for (int i = 0; i < 200; ++i)
      if (inProcess->Answer(0x223, id, request).code != 0) ++refused;
  };
  // Three threads each send 200 requests on the same server session, 600 in all; none may be
  // refused.
  std::thread a(run), b(run), c(run);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(refused.load(), 0);
  db->Free();
}

TEST_F(InProcessRoadTest, AnEndedSessionFreesItsServerSession) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  // The server session ID is taken while the client session is still alive.
  const TnxSessionID id = ServerSession(session);
  ASSERT_NE(inProcess->ServerSession(id), nullptr);
  session->Free();
  // Freeing the client session ends the server session some time later, so this polls up to 1000
  // times at 10 ms, about ten seconds, and stops as soon as it is gone.
  for (int i = 0; i < 1000 && inProcess->ServerSession(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inProcess->ServerSession(id), nullptr);
  // Any request under the ended ID is refused as an invalid handle.
  EXPECT_EQ(inProcess->Answer(0x104, id, {}).code, nxeInvalidHandle);
}

TEST_F(InProcessRoadTest, MaintenanceRunsAsTheServersTasksAndOptionsLiveThere) {
  TnxRemoteSession* session = Open();
  ASSERT_NE(session, nullptr);
  TnxAbstractDatabase* db = OpenMain(session);
  ASSERT_NE(db, nullptr);
  // Each case names a maintenance call and starts it, handing the task back through the reference.
  struct Case {
    const char* what;
    std::function<uint32_t(TnxAbstractTaskInfo*&)> start;
  };
  const Case cases[] = {
      {"pack", [&](TnxAbstractTaskInfo*& t) { return db->TablePack(u"Orders", u"", t); }},
      {"index rebuild", [&](TnxAbstractTaskInfo*& t) { return db->TableRebuildIndex(u"Orders", u"", u"", 0, t); }},
      {"checksum", [&](TnxAbstractTaskInfo*& t) { return db->TableVerifyChecksum(u"Orders", u"", false, true, t); }},
  };
  // Keeps each start code by name so the pack of a missing table below knows what to expect.
  std::map<std::string, uint32_t> startedWith;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TnxAbstractTaskInfo* task = nullptr;
    const uint32_t started = c.start(task);
    startedWith[c.what] = started;
    // A nonzero start must be nxeCapabilityNotSupported and leave the task null; the case is then
    // skipped.
    if (started != 0) {
      // What the server database does not have answers its own code.
      EXPECT_EQ(started, nxeCapabilityNotSupported);
      EXPECT_EQ(task, nullptr);
      continue;
    }
    ASSERT_NE(task, nullptr);
    bool completed = false;
    TnxTaskStatus status;
    // Polls up to 500 times at 10 ms, about five seconds, until the status reports finished.
    for (int i = 0; i < 500 && !status.tsFinished; ++i) {
      ASSERT_EQ(task->GetStatus(completed, status), 0u);
      if (!status.tsFinished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(status.tsErrorCode, 0u);
    task->Free();
  }
  TnxAbstractTaskInfo* none = nullptr;
  // If the Orders pack started, a missing table must answer nxeTableDoesNotExist; if it was
  // refused, the same refusal is expected here.
  EXPECT_EQ(db->TablePack(u"Missing", u"", none),
            startedWith["pack"] == 0 ? nxeTableDoesNotExist : startedWith["pack"]);
  // The option is set through the remote database and must read back unchanged.
  ASSERT_EQ(db->OptionSet(u"Color", u"blue"), 0u);
  std::u16string value;
  ASSERT_EQ(db->OptionGet(u"Color", value), 0u);
  EXPECT_EQ(value, u"blue");
  std::u16string path;
  // GetPath reports the server's folder for Main.
  ASSERT_EQ(db->GetPath(path), 0u);
  EXPECT_EQ(path, inProcess->FolderOf(u"Main"));
  db->Free();
}

// The same steps through a remote cursor and directly on a server cursor of
// a twin table: the trace of codes and IDs must be the same.
class InProcessDifferentialTest : public RemoteCursorFixture {
protected:
  // The cursor fixture, with the server served in process.
  InProcessDifferentialTest() : RemoteCursorFixture(TServing::InProcess) {}

  // One traced step: a return code and, where the step produced one, an ID, count or flag; the
  // defaulted equality compares both.
  struct Step {
    uint32_t code = 0;
    int32_t id = 0;
    bool operator==(const Step&) const = default;
  };
  using Trace = std::vector<Step>;

  // Reads one batch and returns the IDs of its records in order. aCode gets the batch's code, or
  // the stream's error if iteration failed. aMax 0 brings every record: the refill test gets all
  // five rows that way.
  std::vector<int32_t> BatchIDs(TnxAbstractCursor& aCursor, int32_t aMax, bool aForward, uint32_t& aCode,
                                int32_t aCutoff = -1) {
    TnxBatchStreamAccess* access = nullptr;
    aCode =
        aCursor.RecordGetBatch(aCutoff, TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd), access, aMax, aForward);
    // Ownership is taken at once so the access is deleted on every return, the early one included.
    std::unique_ptr<TnxBatchStreamAccess> owned(access);
    std::vector<int32_t> ids;
    if (aCode != 0 || !access) return ids;
    // Rewinds the access before its entries are walked.
    access->Reset(false);
    TnxBatchStreamEntry entry;
    while (access->Next(entry))
      if (entry.Record()) ids.push_back(IDOf(entry.Record()));
    if (access->Error() != 0) aCode = access->Error();
    return ids;
  }

  // Runs one fixed script on a cursor and its transaction context and returns the trace; both runs
  // take the same steps, so the traces line up index by index.
  Trace Run(TnxAbstractCursor& aCursor, TnxBaseTransContext& aContext) {
    Trace trace;
    // One buffer of RecordLength bytes, reused by every read.
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()), 0);
    // A failed read records ID 0, so whatever the buffer held before stays out of the trace.
    auto read = [&](uint32_t aCode) { trace.push_back({aCode, aCode == 0 ? IDOf(record.data()) : 0}); };
    auto code = [&](uint32_t aCode) { trace.push_back({aCode, 0}); };
    // Pushes the count call's code with the count as the ID.
    auto count = [&] {
      uint32_t n = 0;
      const uint32_t r = aCursor.GetRecordCount(n, false);
      trace.push_back({r, static_cast<int32_t>(n)});
    };
    code(aCursor.SetToBegin());
    // On the twin, holding IDs 10 to 50 under ByID, the three reads give 10, 20, 30, and the prior
    // read and the reread both give 20.
    for (int i = 0; i < 3; ++i) read(aCursor.RecordGetNext(nxltNoLock, record.data()));
    read(aCursor.RecordGetPrior(nxltNoLock, record.data()));
    read(aCursor.RecordGet(nxltNoLock, record.data()));
    // Changes: the current record's amount, a new record, a deletion.
    std::vector<uint8_t> changed = Record(IDOf(record.data()), 999);
    // A write lock is taken before the modify, and the record is read again without a lock
    // afterwards.
    code(aCursor.RecordGet(nxltWriteLock, record.data()));
    code(aCursor.RecordModify(changed.data(), true, nullptr));
    read(aCursor.RecordGet(nxltNoLock, record.data()));
    std::vector<uint8_t> added = Record(25, 7);
    code(aCursor.RecordInsert(nxltNoLock, added.data(), nullptr));
    // A second record with ID 25; whatever code each side gives it must match.
    std::vector<uint8_t> duplicate = Record(25, 8);
    code(aCursor.RecordInsert(nxltNoLock, duplicate.data(), nullptr));
    code(aCursor.SetToEnd());
    // The last record is read and deleted, and the next and prior reads show where the cursor
    // stands after the delete.
    read(aCursor.RecordGetPrior(nxltNoLock, record.data()));
    code(aCursor.RecordDelete(nullptr, 0));
    read(aCursor.RecordGetNext(nxltNoLock, record.data()));
    read(aCursor.RecordGetPrior(nxltNoLock, record.data()));
    count();
    // Batches: whole, backwards, by a limit; back to back the server's side
    // refills one access, so a shorter batch after a longer one shows
    // whether any of the earlier one is left over.
    for (const auto& [max, forward] : std::vector<std::pair<int32_t, bool>>{
             {0, true}, {0, false}, {2, true}, {0, true}, {1, true}, {0, false}, {1, false}}) {
      uint32_t r = 0;
      for (int32_t id : BatchIDs(aCursor, max, forward, r)) trace.push_back({0, id});
      code(r);
    }
    // Cut-offs: 0 and below one entry still bring a record, two entries'
    // worth brings two.
    const int32_t entry = 4 + RecordLength();
    for (const auto& [cutoff, forward] : std::vector<std::pair<int32_t, bool>>{
             {0, true}, {0, false}, {1, true}, {8 + 2 * entry, true}, {8 + 2 * entry, false}}) {
      uint32_t r = 0;
      const std::vector<int32_t> ids = BatchIDs(aCursor, 0, forward, r, cutoff);
      // Each cut-off batch adds its code with the record count as the ID, then one step per ID.
      trace.push_back({r, static_cast<int32_t>(ids.size())});
      for (int32_t id : ids) trace.push_back({0, id});
    }
    // Transactions: a rolled back insert is gone, a committed one stays.
    for (const bool commit : {false, true}) {
      code(aContext.TransactionStart(false, false));
      // Starts at -9 so a level the call never wrote shows up in the trace.
      int32_t level = -9;
      code(aContext.TransactionGetLevel(level));
      trace.push_back({0, level});
      std::vector<uint8_t> inTransaction = Record(commit ? 27 : 26, 1);
      code(aCursor.RecordInsert(nxltNoLock, inTransaction.data(), nullptr));
      code(commit ? aContext.TransactionCommit() : aContext.TransactionRollback());
      count();
    }
    // A commit with no transaction left open; only its code is compared.
    code(aContext.TransactionCommit());
    return trace;
  }
};

// Keys, ranges, bookmarks, blobs, filters and table streams: the steps a
// dataset takes beyond plain reads.
class InProcessCursorDifferentialTest : public InProcessDifferentialTest {
protected:
  // Field number of the memo blob field used by the blob steps and BlobOf.
  static constexpr int32_t kMemo = 2;

  // Builds a filter for Amount greater than aLimit: the builder's bytes go into a shared vector
  // held by the simple expression filter descriptor.
  static std::unique_ptr<TnxBaseFilterDescriptor> AmountAbove(int32_t aLimit) {
    CanExpressionBuilder b;
    auto expression = std::make_shared<const std::vector<uint8_t>>(
        b.Build(b.Compare(coGT, b.Field(2, "Amount"), b.Int32(aLimit))));
    return std::make_unique<TnxSimpleExpressionFilterDescriptor>(expression, u"", -1);
  }
  // Reads the blob number from the memo field of a record buffer; a null field gives 0.
  TnxBlobNr BlobOf(const std::vector<uint8_t>& aRecord) const {
    TnxBlobNr nr = 0;
    bool isNull = false;
    table->FieldsDescriptor().GetRecordField(kMemo, aRecord.data(), isNull, &nr);
    return isNull ? 0 : nr;
  }

  // A script for keys, ranges, bookmarks, indexes, blobs, filters, table streams and deletes after
  // a bookmark, on one cursor and without a transaction context.
  Trace Run(TnxAbstractCursor& aCursor) {
    Trace trace;
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()), 0);
    auto read = [&](uint32_t aCode) { trace.push_back({aCode, aCode == 0 ? IDOf(record.data()) : 0}); };
    auto code = [&](uint32_t aCode) { trace.push_back({aCode, 0}); };
    // Starts at the beginning and reads forward at most eight times, stopping after the first
    // failing read so the end code appears once; the table never holds more than six records here.
    auto walk = [&] {
      code(aCursor.SetToBegin());
      for (int i = 0; i < 8; ++i) {
        const uint32_t r = aCursor.RecordGetNext(nxltNoLock, record.data());
        read(r);
        if (r != 0) break;
      }
    };
    // Key searches, each action on an existing and a missing key.
    for (const TnxSearchKeyAction action : {skaEqualFirst, skaGreaterEqual, skaGreater, skaSmallerEqual}) {
      for (const int32_t id : {30, 35}) {
        std::vector<uint8_t> key = Key(id);
        code(aCursor.SetToKey(action, 1, 0, true, key.data()));
        read(aCursor.RecordGetNext(nxltNoLock, record.data()));
      }
    }
    // Direct key lookups of 40, which exists, and 45, which does not.
    for (const int32_t id : {40, 45}) {
      std::vector<uint8_t> key = Key(id);
      read(aCursor.RecordGetForKey(1, 0, true, key.data(), record.data(), true, true));
    }
    {
      // The same lookup given a whole record with ID 20 instead of a key buffer.
      std::vector<uint8_t> byRecord = Record(20);
      read(aCursor.RecordGetForKey(1, 0, false, byRecord.data(), record.data(), true, true));
    }
    {
      std::vector<uint8_t> a = Key(20), b = Key(30);
      // 9 is a placeholder that a real relation overwrites; the relation goes into the trace as
      // the ID.
      TValueRelationship relation = 9;
      code(aCursor.CompareKeys(1, 0, true, a.data(), true, b.data(), relation));
      trace.push_back({0, relation});
    }
    // Ranges: inclusive, exclusive, and reset.
    for (const bool inclusive : {true, false}) {
      std::vector<uint8_t> low = Key(20), high = Key(40);
      code(aCursor.RangeSet(1, 0, true, low.data(), inclusive, 1, 0, true, high.data(), inclusive));
      walk();
    }
    code(aCursor.RangeReset());
    walk();
    // Bookmarks and record numbers.
    uint32_t size = 0;
    // The bookmark size sets the length of both bookmark buffers.
    code(aCursor.sbcGetBookmarkSize(size));
    std::vector<uint8_t> first(size), third(size);
    code(aCursor.SetToBegin());
    read(aCursor.RecordGetNext(nxltNoLock, record.data()));
    // Bookmark of the first record; the third one follows after two more reads.
    code(aCursor.GetBookmark(first.data(), size));
    read(aCursor.RecordGetNext(nxltNoLock, record.data()));
    read(aCursor.RecordGetNext(nxltNoLock, record.data()));
    code(aCursor.GetBookmark(third.data(), size));
    TValueRelationship relation = 9;
    code(aCursor.CompareBookmarks(first.data(), third.data(), size, relation));
    trace.push_back({0, relation});
    // Back on the first bookmark; the record number read there, and the record at number 4, go
    // into the trace.
    code(aCursor.SetToBookmark(first.data(), size));
    read(aCursor.RecordGet(nxltNoLock, record.data()));
    uint32_t recNo = 0;
    code(aCursor.RecNoGet(recNo, false));
    trace.push_back({0, static_cast<int32_t>(recNo)});
    code(aCursor.RecNoSet(4, false));
    read(aCursor.RecordGet(nxltNoLock, record.data()));
    // Indexes: to the sequential one and back.
    code(aCursor.SwitchToIndex(u"", 0, porFalse));
    int32_t index = -1;
    aCursor.GetIndexID(index);
    trace.push_back({0, index});
    code(aCursor.SwitchToIndex(u"ByID", -1, porFalse));
    aCursor.GetIndexID(index);
    trace.push_back({0, index});
    // Blobs: made, written, stored with a record, read, cut and replaced.
    TnxBlobNr nr = 0;
    // The blob is created and written before any record refers to it; TnxRecID{} names no record.
    code(aCursor.BlobCreate(TnxRecID{}, kMemo, nr));
    // 21 bytes, so blobText(0, 100) should get all 21 and blobText(2, 4) the four bytes "memo".
    const std::string text = "a memo of some length";
    code(aCursor.BlobWrite(TnxRecID{}, kMemo, nr, 0, static_cast<uint32_t>(text.size()), text.data()));
    std::vector<uint8_t> withMemo = Record(60, 1);
    // Puts the new blob number into the memo field of record 60 before it is inserted.
    table->FieldsDescriptor().SetRecordField(kMemo, withMemo.data(), &nr);
    code(aCursor.RecordInsert(nxltNoLock, withMemo.data(), nullptr));
    std::vector<uint8_t> key = Key(60);
    read(aCursor.RecordGetForKey(1, 0, true, key.data(), record.data(), true, true));
    // The blob number comes from the record as read back, not from nr, so what the table stored is
    // what gets read.
    const TnxBlobNr stored = BlobOf(record);
    trace.push_back({0, stored != 0});
    // Reads a slice into a fresh memory stream and traces whether it equals the same slice of
    // text, then its length.
    auto blobText = [&](uint32_t aOffset, uint32_t aLength) {
      TnxMemoryStream into(-1);
      code(aCursor.BlobRead(TnxRecID{}, kMemo, stored, aOffset, aLength, into, false, nullptr));
      const std::string got(static_cast<const char*>(into.Memory()), static_cast<size_t>(into.GetSize()));
      trace.push_back({0, got == text.substr(aOffset, aLength)});
      trace.push_back({0, static_cast<int32_t>(got.size())});
    };
    blobText(0, 100);
    blobText(2, 4);
    uint32_t length = 0;
    code(aCursor.BlobGetLength(TnxRecID{}, kMemo, stored, length, false, nullptr));
    trace.push_back({0, static_cast<int32_t>(length)});
    // Cut to 4 bytes; the length read after it must say 4.
    code(aCursor.BlobTruncate(TnxRecID{}, kMemo, stored, 4));
    code(aCursor.BlobGetLength(TnxRecID{}, kMemo, stored, length, false, nullptr));
    trace.push_back({0, static_cast<int32_t>(length)});
    // A number 1000 past the stored one; length and delete on it are compared by code only.
    TnxBlobNr unknown = stored + 1000;
    code(aCursor.BlobGetLength(TnxRecID{}, kMemo, unknown, length, false, nullptr));
    code(aCursor.BlobDelete(TnxRecID{}, kMemo, unknown));
    // Filters: a record filter hides what it refuses, then goes.
    TnxFilterID filter = 0;
    const auto above = AmountAbove(50);
    // Added as active, the filter hides records with Amount at or below 50 from the first walk.
    code(aCursor.FilterAddCustom(above.get(), filter, true));
    walk();
    code(aCursor.FilterDeactivate(filter));
    walk();
    code(aCursor.FilterActivate(filter));
    code(aCursor.FilterRemove(filter));
    walk();
    // The same filter removed a second time; only the code is compared.
    code(aCursor.FilterRemove(filter));
    const auto wanted = AmountAbove(70);
    // Positions on a record with Amount above 70 and reads it.
    code(aCursor.SetToFilter(wanted.get(), nullptr, true));
    read(aCursor.RecordGet(nxltNoLock, record.data()));
    // Table streams.
    TnxMemoryStream stream(-1);
    const std::string streamed = "stream bytes";
    // The 12 bytes of streamed go into the stream before it is stored as Layout.
    stream.Write(streamed.data(), static_cast<int64_t>(streamed.size()));
    code(aCursor.TableStreamWrite(u"Layout", stream));
    TnxMemoryStream back(-1);
    code(aCursor.TableStreamRead(u"Layout", back));
    trace.push_back({0, std::string(static_cast<const char*>(back.Memory()),
                                    static_cast<size_t>(back.GetSize())) == streamed});
    platform::TStringList names;
    code(aCursor.TableStreamGetList(names));
    // The number of stream names goes in as the ID.
    trace.push_back({0, names.Count()});
    code(aCursor.TableStreamDelete(u"Layout"));
    // The second delete and the read after it act on a stream already gone.
    code(aCursor.TableStreamDelete(u"Layout"));
    TnxMemoryStream none(-1);
    code(aCursor.TableStreamRead(u"Layout", none));
    // The held-back bookmark forms: a delete and a lock release after a
    // set to a bookmark.
    code(aCursor.SetToBookmark(third.data(), size));
    code(aCursor.RecordDelete(nullptr, 0));
    walk();
    code(aCursor.SetToBookmark(first.data(), size));
    read(aCursor.RecordGet(nxltWriteLock, record.data()));
    code(aCursor.RecordLockRelease(false, false));
    // Deletes records through the cursor after the lock release; the walk shows what is left.
    code(aCursor.DeleteRecords());
    walk();
    return trace;
  }
};

TEST_F(InProcessCursorDifferentialTest, KeysRangesBookmarksBlobsFiltersAndStreamsMatchTheServersOwn) {
  Rows(5);
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  // Twin is built from the fixture's dictionary and filled below with IDs 10 to 50, amounts twice
  // the ID, through kByID.
  ASSERT_EQ(direct->TableBuild(false, u"Twin", u"", table.get(), tsPersistent, false), 0u);
  TnxAbstractCursor* twin = nullptr;
  ASSERT_EQ(direct->CursorOpen(twin, u"Twin", u"", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500, nullptr),
            0u);
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> record = Record(10 + 10 * i, (10 + 10 * i) * 2);
    ASSERT_EQ(twin->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
  }
  TnxRemoteCursor* remote = ConnectAndOpen();
  ASSERT_NE(remote, nullptr);
  // The remote run goes first; each script changes only its own table.
  const Trace mine = Run(*remote);
  const Trace theirs = Run(*twin);
  ASSERT_EQ(mine.size(), theirs.size());
  // Not both failing: the first search finds record 30.
  EXPECT_EQ(theirs[0].code, 0u);
  EXPECT_EQ(theirs[1].id, 30);
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i].code, theirs[i].code);
    EXPECT_EQ(mine[i].id, theirs[i].id);
  }
  twin->Free();
}

TEST_F(InProcessDifferentialTest, ReadsChangesBatchesAndTransactionsMatchTheServersOwn) {
  Rows(5);
  // The twin table, filled directly.
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(direct->TableBuild(false, u"Twin", u"", table.get(), tsPersistent, false), 0u);
  TnxAbstractCursor* twin = nullptr;
  ASSERT_EQ(direct->CursorOpen(twin, u"Twin", u"", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500, nullptr),
            0u);
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> record = Record(10 + 10 * i, (10 + 10 * i) * 2);
    ASSERT_EQ(twin->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
  }
  TnxRemoteCursor* remote = ConnectAndOpen();
  ASSERT_NE(remote, nullptr);
  // The remote cursor runs with the fixture's database as its transaction context, the twin with
  // the direct database.
  const Trace mine = Run(*remote, *database);
  const Trace theirs = Run(*twin, *direct);
  // Every batch record is a step of its own: 5 records forwards and
  // backwards and 2 by the limit, besides the single steps.
  ASSERT_GT(mine.size(), 50u);
  // The walk starts at the first record: the twins are not both failing.
  EXPECT_EQ(theirs[1].code, 0u);
  // theirs[1] is the first forward read after SetToBegin.
  EXPECT_EQ(theirs[1].id, 10);
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i].code, theirs[i].code);
    EXPECT_EQ(mine[i].id, theirs[i].id);
  }
  twin->Free();
}

// The served side refills one access for back-to-back batches of a cursor
// and sends from it: what another cursor changed in between must show, and
// nothing of the earlier batch may be left in a shorter one.
TEST_F(InProcessDifferentialTest, ARefilledBatchShowsWhatAnotherCursorChangedInBetween) {
  Rows(5);
  TnxRemoteCursor* remote = ConnectAndOpen();
  ASSERT_NE(remote, nullptr);
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  TnxAbstractCursor* other = nullptr;
  // A second cursor, opened directly on the same Orders table with its password, makes changes
  // between remote batches.
  ASSERT_EQ(direct->CursorOpen(other, u"Orders", u"pw", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500, nullptr),
            0u);
  uint32_t r = 0;
  // All five fixture rows, IDs 10 to 50.
  EXPECT_EQ(BatchIDs(*remote, 0, true, r), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(r, 0u);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()), 0);
  const std::vector<uint8_t> key = Key(30);
  // The other cursor finds 30 by key and deletes it, then inserts 35 and 60.
  ASSERT_EQ(other->RecordGetForKey(1, 0, true, const_cast<uint8_t*>(key.data()), record.data(), true, true), 0u);
  ASSERT_EQ(other->RecordDelete(nullptr, 0), 0u);
  for (const int32_t id : {35, 60}) {
    std::vector<uint8_t> added = Record(id, 1);
    ASSERT_EQ(other->RecordInsert(nxltNoLock, added.data(), nullptr), 0u);
  }
  // Each remote batch is compared, codes and IDs, with the same batch read by the other cursor.
  for (const auto& [max, forward] : std::vector<std::pair<int32_t, bool>>{{0, true}, {2, true}, {0, false}}) {
    SCOPED_TRACE(max);
    uint32_t mine = 0, theirs = 0;
    const std::vector<int32_t> got = BatchIDs(*remote, max, forward, mine);
    EXPECT_EQ(got, BatchIDs(*other, max, forward, theirs));
    EXPECT_EQ(mine, theirs);
    // The full forward batch must be 10, 20, 35, 40, 50, 60: 30 gone and both new IDs in key
    // order.
    if (max == 0 && forward) {
      EXPECT_EQ(got, (std::vector<int32_t>{10, 20, 35, 40, 50, 60}));
    }
  }
  other->Free();
}

// Batches beyond a connection's standard buffer are received straight into
// the caller's access: each is byte for byte the server's own, whether it is
// longer or shorter than what the access held before, and two threads each
// get their own.
TEST_F(InProcessDifferentialTest, LargeBatchesArriveByteForByteAsTheServersOwn) {
  // 6000 rows make the half-table batch larger than 65536 bytes, which is checked below.
  constexpr int kRows = 6000;
  Rows(kRows);
  TnxRemoteCursor* remote = ConnectAndOpen();
  ASSERT_NE(remote, nullptr);
  // The second thread has a session of its own: a session's reply queue
  // belongs to the one thread that requests through it.
  TnxRemoteSession* otherSession = Open();
  ASSERT_NE(otherSession, nullptr);
  TnxAbstractDatabase* otherDatabase = nullptr;
  ASSERT_EQ(otherSession->DatabaseOpen(otherDatabase, u"Name", u"Alpha", nullptr, omReadOnly, smShared, 5000), 0u);
  TnxAbstractCursor* second = nullptr;
  ASSERT_EQ(otherDatabase->CursorOpen(second, u"Orders", u"pw", omReadOnly, smShared, 3000, u"", kByID, false, 0, 500,
                                      nullptr),
            0u);
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  TnxAbstractCursor* own = nullptr;
  // The server's own cursor, read directly, supplies the expected bytes.
  ASSERT_EQ(direct->CursorOpen(own, u"Orders", u"pw", omReadOnly, smShared, 3000, u"", kByID, false, 0, 500, nullptr),
            0u);
  struct Batch {
    uint32_t code = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Batch&) const = default;
  };
  // Fetches one batch into the given access, which is reused across calls, and copies Size bytes
  // of its stream; code and bytes are compared together.
  const auto read = [](TnxAbstractCursor& aCursor, TnxBatchStreamAccess*& aAccess, int32_t aMax, bool aForward) {
    Batch batch;
    batch.code = aCursor.RecordGetBatch(-1, TnxRecordGetBatchExOptions(1u << gboSetToBeginOrEnd), aAccess, aMax,
                                        aForward);
    if (aAccess) {
      const auto* memory = static_cast<const uint8_t*>(aAccess->Stream().Memory());
      batch.bytes.assign(memory, memory + aAccess->Size());
    }
    return batch;
  };
  // Limits of 3, all, half the table, all backwards, 5 backwards, then all: the sizes alternate,
  // so a reused access is tried both growing and shrinking.
  const std::vector<std::pair<int32_t, bool>> steps = {{3, true},  {0, true},  {kRows / 2, true},
                                                       {0, false}, {5, false}, {0, true}};
  std::vector<Batch> expected;
  TnxBatchStreamAccess* ownAccess = nullptr;
  // One access for all expected batches, reused just as the remote side's is.
  for (const auto& [max, forward] : steps) expected.push_back(read(*own, ownAccess, max, forward));
  delete ownAccess;
  // Step 2 is the half-table batch; its size is what makes this a test of oversized batches.
  ASSERT_GT(expected[2].bytes.size(), size_t{65536}) << "beyond the standard buffer";
  TnxBatchStreamAccess* access = nullptr;
  // The remote cursor with one reused access must reproduce each expected batch exactly.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(read(*remote, access, steps[i].first, steps[i].second) == expected[i]);
  }
  delete access;

  std::atomic<int> mismatches{0};
  // Each thread runs eight rounds from its own step, wrapping: from 0 it goes 0 to 5, then 0 and
  // 1; from 3 it goes 3, 4, 5, 0, 1, 2, 3, 4.
  const auto loop = [&](TnxAbstractCursor* aCursor, size_t aFirst) {
    TnxBatchStreamAccess* mine = nullptr;
    for (size_t round = 0; round < 8; ++round) {
      const size_t i = (aFirst + round) % steps.size();
      if (!(read(*aCursor, mine, steps[i].first, steps[i].second) == expected[i])) ++mismatches;
    }
    delete mine;
  };
  // remote and second belong to different sessions and run at the same time.
  std::thread a(loop, remote, 0), b(loop, second, 3);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  second->Free();
  otherDatabase->Free();
  own->Free();
}

TEST_F(InProcessDifferentialTest, TableStreamsPasswordsIndexDropsAndStatementsMatchTheServersOwn) {
  Rows(3);
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  // The twin gets no records; the stream, password and index steps need none.
  ASSERT_EQ(direct->TableBuild(false, u"Twin", u"", table.get(), tsPersistent, false), 0u);
  Connect();
  ASSERT_NE(database, nullptr);
  // Traces streams, password changes, index drops and statements on one database and table.
  auto run = [&](TnxAbstractDatabase& aDatabase, const std::u16string& aTable) {
    Trace trace;
    auto code = [&](uint32_t aCode) { trace.push_back({aCode, 0}); };
    TnxMemoryStream stream(-1);
    const std::string bytes = "the table's own notes";
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    code(aDatabase.TableStreamWrite(aTable, u"", u"Notes", stream));
    TnxMemoryStream back(-1);
    code(aDatabase.TableStreamRead(aTable, u"", u"Notes", back));
    trace.push_back({0, std::string(static_cast<const char*>(back.Memory()),
                                    static_cast<size_t>(back.GetSize())) == bytes});
    TnxMemoryStream none(-1);
    code(aDatabase.TableStreamRead(aTable, u"", u"Missing", none));
    // Sets a password on a table that has none, then tries a change with a wrong old password.
    code(aDatabase.TableChangePassword(aTable, u"", u"secret"));
    code(aDatabase.TableChangePassword(aTable, u"wrong", u"other"));
    bool exists = false;
    // Existence is checked with the new password.
    code(aDatabase.TableExists(aTable, u"secret", exists, false));
    trace.push_back({0, exists});
    // An index that does not exist, then ByID dropped twice, the second time after it is gone.
    code(aDatabase.TableDropIndex(aTable, u"secret", u"NoSuchIndex", -1));
    code(aDatabase.TableDropIndex(aTable, u"secret", u"ByID", -1));
    code(aDatabase.TableDropIndex(aTable, u"secret", u"ByID", -1));
    // Statements go as far as the server has a statement engine: none here.
    TnxAbstractStatement* statement = nullptr;
    // StatementAlloc's code sits five steps from the end of the trace, which the test expects to
    // be nxeCapabilityNotSupported.
    code(aDatabase.StatementAlloc(statement, 1000));
    trace.push_back({0, statement != nullptr});
    if (statement) statement->Free();
    TnxAbstractCursor* result = nullptr;
    // phase starts at sedFree and goes into the trace as an integer after the call.
    TnxStatementExecDirectPhase phase = sedFree;
    code(aDatabase.StatementExecDirect(1000, TnxStatementType(0), u"select * from Orders", nullptr,
                                       TnxSqlParamList(), nullptr, result, omReadOnly, nullptr, nullptr, phase));
    trace.push_back({0, static_cast<int32_t>(phase)});
    trace.push_back({0, result != nullptr});
    if (result) result->Free();
    return trace;
  };
  const Trace mine = run(*database, u"Orders");
  const Trace theirs = run(*direct, u"Twin");
  // Not both failing: the stream came back whole.
  ASSERT_GT(theirs.size(), 2u);
  // Index 0 is the write, 1 the read and 2 whether the bytes matched, so theirs[2].id must be 1.
  EXPECT_EQ(theirs[0].code, 0u);
  EXPECT_EQ(theirs[2].id, 1);
  EXPECT_EQ(theirs[theirs.size() - 5].code, nxeCapabilityNotSupported);
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i].code, theirs[i].code);
    EXPECT_EQ(mine[i].id, theirs[i].id);
  }
}

// Structure changes sent as descriptors: a field and an index added, and a
// restructure run as the server's task, with the records carried over.
TEST_F(InProcessDifferentialTest, AddedFieldsIndicesAndRestructuresMatchTheServersOwn) {
  TnxAbstractDatabase* direct = inProcess->Direct(u"Alpha");
  ASSERT_NE(direct, nullptr);
  // Records of a layout that may grow, so that a field can be added.
  TnxDataDictionary growable;
  // Copies the fixture's dictionary and swaps its record descriptor for a heap one.
  growable.Assign(table.get());
  growable.RemoveRecordDescriptor();
  auto* heap =
      static_cast<TnxHeapRecordDescriptor*>(growable.AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  // The record engine, a block heap and a compressor with type 11 are set by name.
  heap->SetRecordEngine(u"VariableVersioned");
  heap->AddHeapDescriptor()->AddBlockHeapDescriptor();
  TnxBaseRecordCompressionDescriptor* compression = heap->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(11);
  // Growing is reached remotely and Twin directly; both get three records, IDs 10 to 30.
  for (const char16_t* name : {u"Growing", u"Twin"}) {
    ASSERT_EQ(direct->TableBuild(false, name, u"", &growable, tsPersistent, false), 0u);
    TnxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(direct->CursorOpen(cursor, name, u"", omReadWrite, smShared, 3000, u"", kByID, false, 0, 500, nullptr),
              0u);
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> record = Record(10 + 10 * i, (10 + 10 * i) * 2);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data(), nullptr), 0u);
    }
    cursor->Free();
  }
  Connect();
  ASSERT_NE(database, nullptr);
  // Both runs read layouts and counts through direct, so the remote run's changes are seen at the
  // server.
  auto run = [&](TnxAbstractDatabase& aDatabase, const std::u16string& aTable) {
    Trace trace;
    auto code = [&](uint32_t aCode) { trace.push_back({aCode, 0}); };
    // What the server holds now, read directly for both tables.
    auto layout = [&] {
      TnxDataDictionary now;
      code(direct->TableGetDictionary(aTable, u"", &now));
      const TnxFieldsDescriptor& fields = now.FieldsDescriptor();
      trace.push_back({0, fields.FieldCount()});
      for (const char16_t* name : {u"Note", u"Extra", u"Memo"}) trace.push_back({0, fields.GetFieldFromName(name)});
      trace.push_back({0, now.IndicesDescriptor() ? now.IndicesDescriptor()->IndexCount() : -1});
      trace.push_back({0, now.IndicesDescriptor() ? now.IndicesDescriptor()->GetIndexFromName(u"ByAmount") : -1});
      trace.push_back({0, now.IndicesDescriptor() ? now.IndicesDescriptor()->DefaultIndex() : -1});
    };
    TnxFieldDescriptor note(nullptr, u"Note", u"a remark", nxtWideString, 30, 0, false);
    // Note is added twice and then to a missing table; the second and third codes show the
    // failures.
    code(aDatabase.TableAddField(aTable, u"", &note));
    code(aDatabase.TableAddField(aTable, u"", &note));
    code(aDatabase.TableAddField(u"Missing", u"", &note));
    // A standalone ByAmount index keyed on field 1, added twice with different last arguments.
    std::unique_ptr<TnxIndexDescriptor> index = TnxIndexDescriptor::CreateStandalone(0, u"ByAmount", 0);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(1);
    code(aDatabase.TableAddIndex(aTable, u"", index.get(), true));
    code(aDatabase.TableAddIndex(aTable, u"", index.get(), false));
    layout();
    // The restructure drops the blob field and adds one, mapped by name.
    TnxDataDictionary now;
    // The restructure starts from the dictionary the server holds after the additions.
    code(direct->TableGetDictionary(aTable, u"", &now));
    TnxDataDictionary next;
    next.Assign(&now);
    next.FieldsDescriptor().RemoveField(next.FieldsDescriptor().GetFieldFromName(u"Memo"));
    next.FieldsDescriptor().AddField(u"Extra", u"", nxtInt64, 0, 0, false);
    TnxTableMapperDescriptor mapper;
    // Fields are mapped by name with dlaFail; Memo has no counterpart and Extra no source.
    mapper.MapAllTablesAndFieldsByName(now, next, dlaFail);
    TnxAbstractTaskInfo* task = nullptr;
    code(aDatabase.TableRestructure(aTable, u"", &next, &mapper, false, task));
    if (task) {
      bool completed = false;
      TnxTaskStatus status;
      uint32_t asked = 0;
      // Polls until the task reports finished, a status call fails, or 500 tries at 10 ms have
      // passed.
      for (int i = 0; i < 500 && asked == 0 && !status.tsFinished; ++i) {
        asked = task->GetStatus(completed, status);
        if (!status.tsFinished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Steps 15 and 16: the status code with the finished flag, then the task's error code with
      // its record total, expected as {0, 1} and {0, 3}.
      trace.push_back({asked, status.tsFinished});
      trace.push_back({status.tsErrorCode, static_cast<int32_t>(status.tsTotalRecs)});
      task->Free();
    }
    TnxAbstractTaskInfo* none = nullptr;
    // A missing table's restructure is compared by code only; its task pointer is not used.
    code(aDatabase.TableRestructure(u"Missing", u"", &next, &mapper, false, none));
    layout();
    // The records came along.
    TnxAbstractCursor* cursor = nullptr;
    // Opened directly with index -1 only to count the records after the restructure; the count is
    // the last step, expected to be 3.
    code(direct->CursorOpen(cursor, aTable, u"", omReadOnly, smShared, 3000, u"", -1, false, 0, 500, nullptr));
    if (cursor) {
      uint32_t count = 0;
      code(cursor->GetRecordCount(count, false));
      trace.push_back({0, static_cast<int32_t>(count)});
      cursor->Free();
    }
    return trace;
  };
  const Trace mine = run(*database, u"Growing");
  const Trace theirs = run(*direct, u"Twin");
  // Not both failing: the field and index went in, the task ran to its end
  // and every record came along.
  ASSERT_GT(theirs.size(), 16u);
  // theirs[0] is the first field add and theirs[3] the first index add.
  EXPECT_EQ(theirs[0].code, 0u);
  EXPECT_EQ(theirs[3].code, 0u);
  EXPECT_EQ(theirs[15], (Step{0, 1}));
  EXPECT_EQ(theirs[16], (Step{0, 3}));
  EXPECT_EQ(theirs.back().id, 3);
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i].code, theirs[i].code);
    EXPECT_EQ(mine[i].id, theirs[i].id);
  }
}

TEST_F(InProcessDifferentialTest, ACountTaskReportsTheTablesRecordsAndIsClosedWithItsInfo) {
  Rows(7);
  TnxRemoteCursor* remote = ConnectAndOpen();
  ASSERT_NE(remote, nullptr);
  TnxAbstractTaskInfo* task = nullptr;
  // The count runs as a task, polled up to 500 times at 10 ms until it reports finished.
  ASSERT_EQ(remote->GetRecordCountAsync(task), 0u);
  ASSERT_NE(task, nullptr);
  bool completed = false;
  TnxTaskStatus status;
  for (int i = 0; i < 500 && !status.tsFinished; ++i) {
    ASSERT_EQ(task->GetStatus(completed, status), 0u);
    if (!status.tsFinished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(status.tsFinished);
  // tsTotalRecs must be the seven rows, and the plain count after the task is freed must agree.
  EXPECT_EQ(status.tsTotalRecs, 7u);
  task->Free();
  uint32_t count = 0;
  ASSERT_EQ(remote->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 7u);
}

}  // namespace
}  // namespace revurov::testing
