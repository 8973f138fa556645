// A real in-process server engine behind the test command handler: the
// handler's sessions are server sessions, its default answers come from the
// server's databases, cursors and transaction contexts on table files in a
// temporary folder (or a folder the test names, which outlives the server,
// so that a later server finds what an earlier one left), so that remote
// engine, TCP transport, server engine and table files run together.
//
// - Object IDs on the wire are the server objects' handles; an ID that is
//   unknown, stale or of another session answers 9990 (the handle table's
//   lookup by the session).
// - One session's requests are served one at a time: the session lock
//   refuses a second thread with 8455, while a transport may serve one
//   session on several threads.
// - Seeding: every alias of the handler's model becomes a folder under the
//   temporary folder (the model's path is not used); its table names
//   become tables of one integer field "ID", every cursor table is built
//   from its dictionary in every alias, and the rows of a cursor table
//   replace its records whenever the model's rows change. A table is
//   seeded once: what the engine does to it afterwards stays.
// - Served: log-in, options and timeouts of every object, aliases,
//   database open and close, path and free space, table list, changed
//   tables, table build, rename, delete, empty, existence and auto-inc
//   value, the maintenance the server database has as tasks (pack, index
//   rebuild, recover, backup, checksum check) and their status, cancel and
//   close, transaction contexts and transactions, cursor open, duplicate
//   and close, positioning, single-record reads, bookmarks, record counts
//   (also as a task),
//   record and table locks, auto-inc, inserts, modifies, deletes, deleting
//   all records and batch reads, blobs, filters, key searches and ranges,
//   held-back bookmarks, table streams, password changes, fields and
//   indices added, index drops and restructures (as tasks). Statements go
//   as far as the server has a statement engine. Anything else (instance
//   creation) answers 12289.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "dictionary/filters/filter_engines.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/abstract_statement.h"
#include "engine/abstract_task_info.h"
#include "engine/abstract_trans_context.h"
#include "engine/batch_stream.h"
#include "engine/extendable_object.h"
#include "engine/remote/remote_cursor.h"
#include "engine/timeout_object.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/startup.h"
#include "support/engine_fixture.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_command_handler.h"

namespace revurov::testing {

class TInProcessServer : public TTestCommandHandler::TServedBackend {
public:
  using TAnswer = TTestCommandHandler::TAnswer;

  // aFolder empty: a temporary folder of its own, removed at the end.
  // aMaxRAM: the block cache in MB; small by default to keep tests light.
  explicit TInProcessServer(const std::string& aFolder = {}, int32_t aMaxRAM = 16);
  ~TInProcessServer() override;
  TInProcessServer(const TInProcessServer&) = delete;
  TInProcessServer& operator=(const TInProcessServer&) = delete;

  TnxServerEngine& Engine();
  // The folder an alias of the model was given.
  std::u16string FolderOf(const std::u16string& aAlias) const;
  // The seeding session's database on aAlias (opened once), for steps
  // taken directly on the server beside the remote ones.
  TnxAbstractDatabase* Direct(const std::u16string& aAlias);
  // The server session behind a handler session; nil when none.
  TnxAbstractSession* ServerSession(TnxSessionID aSessionID);

  uint32_t AddSession(TnxSessionID aSessionID, const std::u16string& aUserName, const std::u16string& aPassword,
                      int32_t aClientVersion, int32_t& aServerVersion) override;

  uint32_t RemoveSession(TnxSessionID aSessionID) override;

  TAnswer Answer(TnxMsgID aMsgID, TnxSessionID aSessionID, const std::vector<uint8_t>& aRequest) override;

  void Seed(const TTestCommandHandler& aModel) override;

private:
  struct TServed {
    std::mutex lock;  // one request of the session at a time
    TnxAbstractSession* session = nullptr;
    int32_t clientVersion = nxInProcessClientVersion;
    // The last batch read's access, so that the next one of the same cursor
    // refills its memory instead of faulting in tens of megabytes of fresh
    // pages. Any other request drops it: its cursor is then surely alive.
    // A reply still being sent from it holds it too.
    std::shared_ptr<TnxBatchStreamAccess> batch;
    TnxAbstractCursor* batchCursor = nullptr;
    TnxRecordGetBatchExOptions batchOptions = 0;
  };

  static std::string WithSlash(const std::string& aFolder);
  static std::u16string AliasFolderName(const std::u16string& aAlias);
  void FreeSession(TServed& aServed);

  // ---- seeding (under lock_) ----
  TnxAbstractDatabase* SeedDatabase(const std::u16string& aAlias);
  void SeedPlainTable(const std::u16string& aAlias, const std::u16string& aTable);
  void SeedCursorTable(const std::u16string& aAlias, const std::u16string& aTable,
                       const std::vector<uint8_t>& aDictionary);
  void SeedRows(const std::u16string& aAlias, const std::u16string& aTable,
                const std::vector<std::vector<uint8_t>>& aRecords);

  // ---- serving (under the session's lock) ----
  template <class T>
  static T* Find(TServed& aServed, uint32_t aID) {
    T* object = nullptr;
    TnxAbstractServerObject::LookupByID<T>(aServed.session->RemoteID(), aID, object);
    return object;
  }
  static uint32_t At32(const std::vector<uint8_t>& aRequest, size_t aOffset);
  static uint16_t At16(const std::vector<uint8_t>& aRequest, size_t aOffset);
  static uint8_t At8(const std::vector<uint8_t>& aRequest, size_t aOffset);
  static std::vector<uint8_t> ReadRecord(TnxReader& aReader);
  static std::vector<uint8_t> Strings(const platform::TStringList& aList);
  // A read of aLength bytes of the current (0), next (1) or prior (2) record.
  static TAnswer Read(TnxAbstractCursor& aCursor, int aKind, uint32_t aLength, TnxLockType aLock = nxltNoLock);
  static TAnswer BookmarkOf(TnxAbstractCursor& aCursor, uint32_t aSize);
  static TAnswer Chained(uint32_t aCode, TnxMsgID aReadID, TAnswer aRead);
  static std::vector<uint8_t> State(TnxAbstractTransContext& aContext);

  // The requests Serve hands on to the cursor, blob, filter, stream and
  // statement routines below.
  inline static const std::set<TnxMsgID> kRoutedRequests = {
      // cursors
      0x301, 0x302, 0x303, 0x305, 0x306, 0x307, 0x311, 0x312, 0x313, 0x314, 0x316, 0x317, 0x318, 0x319, 0x321,
      0x322, 0x323, 0x331, 0x332, 0x333, 0x334, 0x335, 0x336, 0x337, 0x338, 0x339, 0x341, 0x342, 0x343, 0x344,
      0x351, 0x352, 0x373, 0x374, 0x375, 0x376, 0x377, 0x378, 0x379, 0x37A, 0x37B, 0x37C, 0x37D, 0x37E, 0x381,
      0x382, 0x383, 0x384, 0x385, 0x386, 0x3B1, 0x3B2, 0x3B3, 0x3C1, 0x3C2, 0x3D1, 0x3D2, 0x3D3, 0x3FF, 0x807,
      0x87C, 0x87D, 0x885,
      // blobs
      0x39B, 0x39C, 0x39D, 0x891, 0x892, 0x893, 0x894, 0x895, 0x896, 0x897, 0x89A, 0x89B, 0xA91, 0xA92, 0xA93,
      0xA94, 0xA95, 0xA96, 0xA97, 0xA9A, 0xA9B,
      // filters and table streams
      0x304, 0x361, 0x362, 0x363, 0x364, 0x365, 0x367, 0x368, 0x369, 0x36A, 0x36B, 0x36C, 0x36D, 0x3A2, 0x3A5,
      0x3A6, 0x3A7,
      // statements
      0x241, 0x242, 0x401, 0x402, 0x403, 0x404, 0x4FF};

  TAnswer Serve(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  // Option requests by the ID's last digit: 3 clear, 4 set, 5 get, 6 get
  // the effective value, 7 list, 8 list the effective values.
  static TAnswer Option(TnxExtendableServerObject& aObject, uint32_t aDigit, TnxReader& aReader);

  TAnswer CursorOpen(TServed& aServed, TnxMsgID aMsgID, TnxReader& aReader);

  TAnswer CursorRequest(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  // ---- pieces of the cursor requests ----
  static size_t RecordLengthOf(TnxAbstractCursor& aCursor);
  static std::vector<uint8_t> ReadSized(TnxReader& aReader, uint32_t aSize);
  // "nil" or a record's RefNr and LSN; this serving keeps no record cache.
  static void SkipRecordCacheInfo(TnxReader& aReader);
  static std::vector<uint8_t> ReadHeldBookmark(TnxReader& aReader);
  // A held-back bookmark is where the cursor stands before the request.
  static uint32_t ToBookmark(TnxAbstractCursor& aCursor, std::vector<uint8_t> aBookmark);
  // A key (or record) of the request, in a buffer no shorter than a record:
  // the cursor reads a whole key of its index from it.
  static std::vector<uint8_t> KeyBytes(TnxAbstractCursor& aCursor, const std::vector<uint8_t>& aRequest, size_t aAt,
                                       size_t aLength);
  // The read a chained request names, sent ahead; under a flipped order
  // the server's next is the client's prior. 0x324 syncs: the current
  // record, else the next, else the prior, sent as the read that found it,
  // since a search leaves the cursor on a crack.
  static TAnswer ChainedRead(TnxAbstractCursor& aCursor, TnxMsgID aReadID, uint32_t aLength, bool aFlip);
  static TAnswer BatchBytes(uint32_t aCode, TnxBatchStreamAccess* aAccess);
  static TAnswer KeyBatch(TnxAbstractCursor& aCursor, TnxMsgID aMsgID, TnxReader& aReader);

  // ---- blobs: tagged, the cursor's ID first; the record forms ($A9x)
  // carry the record's ID after the plain form's values ----
  static TnxRecID ReadRecID(TnxReader& aReader);
  static std::vector<uint8_t> Nr(TnxBlobNr aNr);
  static void PutNewNr(std::vector<uint8_t>& aOut, size_t aAt, bool aWanted, const TnxNewBlobNr& aNew);
  TAnswer BlobRequest(TServed& aServed, TnxMsgID aMsgID, TnxReader& aReader);

  // ---- filters: the descriptor travels as its class name and data ----
  static std::unique_ptr<TnxBaseFilterDescriptor> Descriptor(platform::TStream& aStream, uint32_t& aCode);
  // The chain of $367 to $369: the first record or the current one again,
  // sent ahead after the filter change.
  static TAnswer WithFilterChain(TnxAbstractCursor& aCursor, bool aFlip, bool aFirst, uint32_t aLength,
                                 TAnswer aAnswer);
  static uint32_t FilterAction(TnxAbstractCursor& aCursor, bool aKey, uint32_t aAction, uint32_t aID);
  TAnswer FilterRequest(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  // ---- table streams through a cursor ----
  TAnswer StreamRequest(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  // ---- statements: as far as the server has a statement engine ----
  TAnswer StatementRequest(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  TAnswer Transaction(TServed& aServed, TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  TnxServerStartupGuard library_;
  std::unique_ptr<TempDir> ownFolder_;
  std::string folder_;  // with a trailing "/"
  ComponentPtr<TnxServerEngine> engine_{new TnxServerEngine(nullptr)};
  std::mutex lock_;
  std::map<TnxSessionID, std::shared_ptr<TServed>> served_;
  TnxAbstractSession* seed_ = nullptr;
  std::map<std::u16string, TnxAbstractDatabase*> seedDatabases_;
  std::set<std::u16string> seeded_;
  std::set<std::u16string> seededAliases_;
  std::map<std::u16string, std::vector<std::vector<uint8_t>>> seededRows_;
};

}  // namespace revurov::testing
