// A command handler for tests of the listening side: one user and password,
// sessions numbered from 1, and per request number a scripted answer: the
// default, a fixed reply with code and text, an exception, two replies or
// none, the default reply without its last byte (a list without its end),
// under another ID, wrapped in a multi-reply, held back until released, or
// the connection closed instead (TTestTcpServer carries that out).
//
// The default answers the remote engine's session, database and
// transaction-context requests from a small model (aliases, tables per
// alias, opened databases, session and object options, a transaction
// state per context, table streams, tasks, cursor blobs and the cursor's
// table-level requests); any other request is echoed.
// Replies go through reply writers, so they reach the serving thread's
// current transport. Thread-safe: a transport may serve requests on several
// threads at once. The handler's sources (test_command_handler*.cpp, one per
// section) build once into revurov_test_command_handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/guid.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "transport/base_transport.h"
#include "transport/command_handler.h"
#include "transport/data_message_queue.h"

namespace revurov::testing {

// Bytes on the library heap, whose large blocks take large pages: a batch
// of 10^5 records in fresh small pages costs a fault per page.
template <class T>
struct TLibraryHeapAllocator {
  using value_type = T;
  TLibraryHeapAllocator() = default;
  template <class U>
  TLibraryHeapAllocator(const TLibraryHeapAllocator<U>&) noexcept {}
  T* allocate(std::size_t aCount) { return static_cast<T*>(nxGetMem(aCount * sizeof(T))); }
  void deallocate(T* aBlock, std::size_t) noexcept { nxFreeMem(aBlock); }
  friend bool operator==(const TLibraryHeapAllocator&, const TLibraryHeapAllocator&) noexcept { return true; }
};
using TBatchBytes = std::vector<uint8_t, TLibraryHeapAllocator<uint8_t>>;

enum class TReplyKind {
  rkEcho,        // the default answer (an echo for requests it does not know)
  rkFixed,       // data, code and text as scripted
  rkRaise,       // the handler raises code and text
  rkReplyTwice,  // the fixed reply twice
  rkNoReply,     // nothing (the transport answers 15522)
  rkNoListEnd,   // the default answer less its last byte
  rkOtherID,     // the default answer under otherID
  rkMultiReply,  // the default answer as the one part of a multi-reply
  rkLate,        // the default answer once ReleaseLate is called
  rkClose,       // the connection is closed instead of answered
};

struct TScriptedReply {
  TReplyKind kind = TReplyKind::rkEcho;
  std::vector<uint8_t> data;  // rkFixed, rkReplyTwice: the reply's data
  uint32_t code = 0;          // rkFixed, rkReplyTwice: result; rkRaise: the exception's code
  std::u16string text;        // the error text that goes with the code
  TnxMsgID otherID = 0;       // rkOtherID
  TnxMsgID replyID = 0;       // rkFixed: sent under this ID instead (a multi-reply's 255)
};

// A fault of kind aKind (rkOtherID: under aOtherID).
TScriptedReply Injected(TReplyKind aKind, TnxMsgID aOtherID = 0);
// A fixed reply: code, data and the server's text.
TScriptedReply Fixed(uint32_t aCode, std::vector<uint8_t> aData = {}, std::u16string aText = {});

// What the handler saw of one request.
struct TReceivedRequest {
  TnxMsgID msgID = 0;
  TnxSessionID sessionID = 0;
  std::vector<uint8_t> data;
};

// In Events(): a session's end, after its requests.
inline constexpr TnxMsgID kSessionEndEvent = 0xFFFFFFFFu;

// Set by the handler on the serving thread: the reply about to be written
// is to close the connection instead.
bool& tlsCloseInsteadOfReply();

class TTestCommandHandler : public TnxBaseCommandHandler {
  REVUROV_COMPONENT_CLASS(TTestCommandHandler, TnxBaseCommandHandler)
  using TnxBaseCommandHandler::TnxBaseCommandHandler;

  static constexpr platform::TGUID kServerGUID = platform::nxGuid("{6B1F3C2A-8D4E-4F5A-9B6C-7D8E9FA0B1C2}");

  std::u16string UserName = u"admin";
  std::u16string Password = u"secret";
  int32_t ServerVersion = 47501;
  std::u16string HandlerServerName;
  // The server's own text for a refused log-in; none when empty.
  std::u16string RefusalText;

  // The model the default answers come from; changed through Configure
  // while requests may be served.
  std::vector<std::pair<std::u16string, std::u16string>> Aliases;  // alias, path
  std::map<std::u16string, std::vector<std::u16string>> Tables;      // by alias (or path)
  std::vector<std::u16string> ChangedTables;
  // $122 answers with a transaction context made for the database.
  bool OpenWithContext = false;
  // Tables cursors open on ($232 to $235), by name (letter case ignored).
  // The dictionary (its stream as written for the client's version) goes
  // with the reply unless the request names its identity; the index ID is
  // the request's when it names one.
  struct TCursorTable {
    std::vector<uint8_t> dictionary;
    platform::TGUID guid{};
    int32_t currentID = 0;
    int32_t indexID = -1;
    int64_t autoInc = -1;
  };
  std::map<std::u16string, TCursorTable> CursorTables;
  // The status every task the server starts ($21C, $21D, $712 to $714,
  // $71A) reports through $501 and $503.
  struct TTaskStatus {
    uint32_t totalRecs = 10, recsRead = 10, errorCode = 0;
    uint8_t percentDone = 100;
    bool finished = true;
    std::u16string errorMessage;
  };
  TTaskStatus TaskStatus;
  // What $251 answers.
  int64_t FreeSpace = 0x123456789A;
  // What $224 answers.
  uint32_t AutoInc = 41;
  // The records of a cursor table (by name, letter case ignored) in the
  // order of its index, each with its key as the client builds it and its
  // bookmark; $301 to $37E move a position per server cursor over them
  // (-1 before the first, the count after the last) within its range. A
  // record-form key is compared with whole records. The chained forms
  // send their read as a further part of a multi-reply.
  struct TCursorRows {
    std::vector<std::vector<uint8_t>> records;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<std::vector<uint8_t>> bookmarks;
    std::vector<std::u16string> indexNames;  // $378 to $37E answer a name's position
    uint32_t keepRecordFails = 0;            // $378 keeping the record answers it when set
    // Record changes ($331 to $339, $382 to $386) keep records in step;
    // an inserted record gets no key or bookmark. $336/$337 answer the
    // auto-inc value after the insert counted it up; $351/$352 read and
    // set it. $341 answers lockPresent when set, else the record locks:
    // a read or insert with a write lock ($321, the read a $314 chains,
    // $331 to $337) locks the record for its cursor, a modify asking so
    // ($332, $335, $338) and $342 to $344 release it (or all of the
    // cursor's), closing the cursor releases all; a read, modify or delete
    // of a record another cursor locked answers 10241.
    int64_t autoInc = 0;
    uint8_t lockPresent = 0;
    // Batch reads ($381, $385, $885, $37D): the blob of a record (none when
    // empty) travels as an area whose offset goes into the record's blob
    // field at blobFieldOffset; its blob number is the record's place + 1.
    // A $885 entry is cache-valid only when the client's blob list holds
    // that number too.
    std::vector<std::vector<uint8_t>> blobs;
    size_t blobFieldOffset = 0;
    // A cacheable table: where a record holds its RefNr and ModifyLSN.
    // $821 to $823 answer 2 with the identity for the version the client
    // names, 3 with the record and the named identity for an older version
    // of the record read, and $22F5 with it for a RefNr no row holds. The
    // forms that name a version and chain a read ($805, $806, $807, $814,
    // $818, $87A, $87B, $87C) answer their read so, and $874 its record;
    // there a named RefNr no row holds turns only a failed read into $22Fx.
    int32_t refNrOffset = -1;
    int32_t modifyLSNOffset = -1;
    // Marked blobs a read or such a form names ($821 to $823, $805, $806,
    // $807, $814, $818, $874, $87A, $87B, $87C) follow the record read in a blob
    // trailer (its RefNr and the InsertLSN at this offset; none when
    // unset): each marked blob field's number in Blobs, but for the
    // numbers the client says it holds.
    int32_t insertLSNOffset = -1;
    // $834 deletes the current record and answers 2 with its identity when
    // it is the version named at 32, else 3 with the record and the named
    // identity. A deleteCode of 4 answers 4 with the record and
    // deleteNames; another non-zero code refuses without deleting.
    uint32_t deleteCode = 0;
    std::vector<uint8_t> deleteNames;
    // $337 and $338 with the cache flag answer the record as stored: an
    // insert gets the next RefNr and version 1, a modify (whole or a diff
    // against the record held) the next version. A blob batch they carry
    // is served as a $39D first (its reply goes ahead of the record), and
    // the new numbers go into the record's blob fields, at the offsets
    // blobFields gives by field number.
    std::map<int32_t, size_t> blobFields;
  };
  // Set, a batch read ($381, $385, $885) asking for more records than
  // this delivers this many and answers 15444 (the server's filter scan ran
  // out of time), the cursor standing after the last record sent; the
  // batch keeps to the record limit and the cut-off asked. 0: never.
  uint32_t FilterTimeoutAfter = 0;
  // The diffs $338 received, as they came.
  std::vector<std::vector<uint8_t>> DiffsReceived;
  std::map<std::u16string, TCursorRows> CursorRows;
  // What a $885 names of the client's cache; false when it does not fit
  // the request.
  struct TCacheDescription {
    uint8_t coverage = 0;
    std::vector<TnxRecordCacheInfo> infos;
    // With blob numbers asked for: the blobs the client holds, per info.
    std::vector<std::vector<int64_t>> blobLists;
    size_t bookmarkAt = 21;  // where the held-back bookmark's bytes start
  };
  static bool ReadCacheDescription(const std::vector<uint8_t>& aRequest, uint8_t aOptions, TCacheDescription& aOut);
  // $235 answers its first record after the open reply as the $322 reply,
  // read as a $822 naming the record and the marked blobs the open names.
  // Replies sent after an open reply in one multi-reply: (ID, data) each.
  std::vector<std::pair<TnxMsgID, std::vector<uint8_t>>> OpenExtraParts;
  // Off, nothing is recorded (a benchmark's long run).
  bool Recording = true;

  // ---- cursor blobs and table-level requests ----
  // Blobs by number, served in chunks by $89x and the record forms $A9x,
  // replaced by $39B, made by the entries of a $39D batch. A number in
  // BlobRenumbered answers 13058 and names the new one (in the record
  // forms, when the request asks). Reads answer BlobExtraBytes more than
  // asked (a server overrunning the chunk).
  // A batch entry gets a new number for its data (or file), whatever
  // number it names; a deleted one removes its blob and answers 0.
  std::map<int64_t, std::vector<uint8_t>> Blobs;
  std::map<int64_t, int64_t> BlobRenumbered;
  // Every blob batch, as it came ($39D, $337, $338).
  struct TReceivedBlobEntry {
    int32_t state = 0;
    int64_t blobNr = 0;  // as sent
    size_t size = 0;     // the data's bytes
    std::u16string fileName;
    int64_t given = 0;   // the number answered
  };
  struct TReceivedBlobBatch {
    TnxMsgID msgID = 0;
    TnxRecID recID;
    std::vector<TReceivedBlobEntry> entries;
  };
  std::vector<TReceivedBlobBatch> BlobBatches;
  uint32_t BlobExtraBytes = 0;
  int64_t NextBlobNr = 1000;
  // Seen: the snapshot state of every $89B / $A9B, the RefNrs of $39C.
  std::vector<int32_t> BlobSnapshotStates;
  std::vector<int64_t> CancelledBlobRecords;
  // Streams of cursor tables ($3A2 to $3A7) by "table|stream", each
  // table's strongest lock of any cursor (0 none, else the lock type) and
  // password. Table locks are held per cursor: $3B2 takes one (10254
  // against another cursor's write lock, or a write lock against another
  // cursor's lock), $3B3 releases one or, with its all-locks byte, all of
  // the cursor's, $3B1 answers 1 for the cursor's own lock of that type or
  // stronger, 2 for another cursor's.
  std::map<std::u16string, std::vector<uint8_t>> CursorStreams;
  std::map<std::u16string, uint8_t> TableLocks;
  std::map<std::u16string, std::u16string> TablePasswords;
  // What $3D1 and $3D3 count ($3D3 answers it plus its option byte).
  uint32_t RecordCount = 7;
  // $3EA: the (LSN, RefNr) versions the server holds; $3EB: the records
  // deleted (RefNr, LSN of the deletion) and the current LSN.
  std::vector<std::pair<int64_t, int64_t>> RecordVersions;
  std::vector<std::pair<int64_t, int64_t>> DeletedRecords;
  int64_t CurrentLSN = 0;

  // Runs aChange on the handler under its lock.
  template <class F>
  void Configure(F&& aChange) {
    std::lock_guard<std::mutex> guard(thLock);
    thBatchCache = {};
    aChange(*this);
    thListReplies.clear();
    if (thBackend) thBackend->Seed(*this);
  }
  void Script(TnxMsgID aMsgID, TScriptedReply aReply);
  // aMsgID is answered by the model again.
  void Unscript(TnxMsgID aMsgID);
  // What aRead takes from the handler, under its lock.
  template <class F>
  auto Inspect(F&& aRead) {
    std::lock_guard<std::mutex> guard(thLock);
    return aRead(*this);
  }
  std::vector<TReceivedRequest> Received() const;
  // Forgets the requests and events recorded so far, so that a long run
  // looks at each step's requests without copying all before them.
  void ForgetReceived();
  // The requests and the ends of sessions (kSessionEndEvent) in order.
  std::vector<TReceivedRequest> Events() const;
  // The message IDs of Received, for sessions aSession (0: all).
  std::vector<TnxMsgID> ReceivedIDs(TnxSessionID aSession = 0) const;
  // A session option as kept from $1F4; empty when not set.
  std::u16string SessionOption(TnxSessionID aSession, const std::u16string& aName) const;
  // Lets every held-back reply go (and later ones at once).
  void ReleaseLate();
  // Holds later replies again (under Configure).
  void ResetLate();
  // Replies held back now.
  int LateHeld() const;
  // Server cursors open now ($3FF closes one).
  std::set<uint32_t> OpenCursors() const;
  // The databases open now, by the alias (or path) each was opened on.
  std::vector<std::u16string> OpenDatabases() const;
  // The nesting level of a transaction context (-1: none), as its
  // requests ($901 to $906, $911 to $916) left it.
  int32_t TransLevel(uint32_t aContext) const;
  // Server tasks open now ($5FF closes one) and those cancelled ($502).
  std::set<uint32_t> OpenTasks() const;
  std::vector<uint32_t> CancelledTasks() const;
  // An option of an object ($2F4, $5F4, $9F4 by the class's digit).
  std::u16string ObjectOption(TnxMsgID aClassBase, uint32_t aID, const std::u16string& aName) const;
  // A table stream as $272 left it.
  std::vector<uint8_t> TableStream(const std::u16string& aTable, const std::u16string& aStream) const;

  // The state a stated transaction reply carries: levels 0 to aLevel
  // (none for -1), the start LSN 0 without a transaction.
  static std::vector<uint8_t> TransactionState(int32_t aLevel, bool aSnapShot, int64_t aStartLSN,
                                               int32_t aLevelCount = -2);

  // The ID the handler gave the last session it added.
  TnxSessionID LastSession() const;
  // Every log-in as it came (user name, password), refused or not.
  std::vector<std::pair<std::u16string, std::u16string>> Logins() const;
  std::set<TnxSessionID> Sessions() const;

  uint32_t bchAddSession(TnxBaseTransport*, const std::u16string& aUserName,
                         const std::u16string& aPassword, const std::u16string&, int32_t,
                         int32_t aClientVersion, TnxSessionID& aSessionID, int32_t& aServerVersion) override;

  uint32_t bchRemoveSession(TnxBaseTransport*, TnxSessionID aSessionID) override;

  void bchHandleMessage(const TnxDataMessage& aMessage) override;

  // A multi-reply holding one part.
  static std::vector<uint8_t> MultiReplyOf(TnxMsgID aMsgID, uint32_t aCode, const std::vector<uint8_t>& aData);

  platform::TGUID GetServerGUID() const override;
  std::u16string bchGetServerName() const override;

  // Filters ($304, $361 to $36D): FilterTaker reads a descriptor's bytes
  // and gives what it takes of a record, or nothing to refuse the filter
  // (12289; every filter without a taker). Active record filters hide what
  // they refuse from $321 to $323, and $304 positions on the first (last)
  // record its filter takes (8709 for none). Filter IDs count from 1.
  using TFilterMatch = std::function<bool(const uint8_t*)>;
  std::function<TFilterMatch(platform::TStream&)> FilterTaker;
  // Server filter IDs a cursor holds, record and key filters apart.
  std::vector<uint32_t> ServerFilters(bool aKey) const;

  // ---- instance creation ($161, $261, $961, $3E1, $4E1, $5E1) ----
  // Served by InstanceServer when one is set (support/instance_server.h
  // makes it; it needs the remoting library), unless a reply is scripted.
  std::function<void(const TnxDataMessage&)> InstanceServer;
  static bool IsCreateInstance(TnxMsgID aMsgID);
  // Whether the server object a create-instance request names is open (a
  // session's request names none).
  bool KnowsObject(TnxMsgID aMsgID, uint32_t aID) const;

  // ---- statements ($241, $242, $401 to $404, $4F0 to $4FF) ----
  // A statement runs the entry of Statements its prepared text names (a
  // text nobody scripted is refused at the prepare, 9986). Its result set
  // is a server cursor on the cursor table resultTable (none when empty);
  // it gives back the scripted values of its output parameters by name, an
  // input-output parameter's value as it came when none is scripted.
  //
  // After the result set (or, without one, the rows affected) comes the
  // result block: records read and the log lines (u32 count, then per line
  // a u32 length and its bytes). A phase that fails answers its code with
  // the detail block (u32 length and the text) as its stream.
  struct TStatementScript {
    std::u16string resultTable;
    std::map<std::u16string, std::vector<uint8_t>> outputs;
    uint32_t execCode = 0;  // the execution's error
    // ---- result block and phase failures ----
    bool live = false;  // the result set's live flag
    int32_t rowsAffected = 0;
    int32_t recordsRead = 0;
    std::vector<std::string> log{};
    // When set, these bytes in place of the result block built from the above.
    std::optional<std::vector<uint8_t>> resultBlock{};
    uint32_t prepareCode = 0, setParamsCode = 0, getParamsCode = 0;
    std::string detail{};  // the failing phase's detail text
    // When set, the result table by the parameters' data (in order).
    std::function<std::u16string(const std::vector<std::vector<uint8_t>>&)> resultFor{};
  };
  std::map<std::u16string, TStatementScript> Statements;
  // The text and parameters (name, data) of the last statement run.
  std::pair<std::u16string, std::vector<std::pair<std::u16string, std::vector<uint8_t>>>> LastStatementRun() const;
  // Server statements open now ($4FF closes one), and the timeout each got
  // last through $4F0 (0: none).
  std::map<uint32_t, uint32_t> OpenStatements() const;

  // ---- another server behind the handler ----
  // A reply: its code and data, replies sent ahead of it in one multi-reply
  // (ID, reply), or shared bytes in place of the data.
  struct TAnswer {
    TAnswer() = default;
    TAnswer(uint32_t aCode, std::vector<uint8_t> aData = {}) : code(aCode), data(std::move(aData)) {}
    uint32_t code = 0;
    std::vector<uint8_t> data;
    // Replies sent ahead in the same multi-reply (ID, code, data).
    std::vector<std::pair<TnxMsgID, TAnswer>> ahead;
    // When set, the reply's data in place of data (a batch kept for reuse).
    std::shared_ptr<const TBatchBytes> shared;
    // When hold is set, view is the reply's data: bytes the backend keeps for
    // its next batch, sent without a copy and kept alive until then.
    std::shared_ptr<const void> hold;
    std::span<const uint8_t> view;
  };
  // When set, sessions and the default answers come from it; scripted
  // faults still apply on top. Configure hands it the model after each
  // change, so the scripted model seeds it.
  class TServedBackend {
  public:
    virtual ~TServedBackend() = default;
    virtual uint32_t AddSession(TnxSessionID aSessionID, const std::u16string& aUserName,
                                const std::u16string& aPassword, int32_t aClientVersion, int32_t& aServerVersion) = 0;
    virtual uint32_t RemoveSession(TnxSessionID aSessionID) = 0;
    virtual TAnswer Answer(TnxMsgID aMsgID, TnxSessionID aSessionID, const std::vector<uint8_t>& aRequest) = 0;
    // Under the handler's lock.
    virtual void Seed(const TTestCommandHandler& aModel) = 0;
  };
  // Not owned; nil serves from the scripted model again.
  void ServeFrom(TServedBackend* aBackend);

  // ---- request and reply layouts both servings share ----
  template <class F>
  static std::vector<uint8_t> Tagged(F&& aWrite) {
    // Kept per thread: a new stream reserves its memory from the system.
    static thread_local TnxMemoryStream stream(-1);
    stream.SetSize(0);
    stream.SetPosition(0);
    {
      TnxWriter writer(stream);
      aWrite(writer);
      writer.FlushBuffer();
    }
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
  }
  static std::vector<uint8_t> U32(uint32_t aValue);
  static std::vector<uint8_t> NameList(const std::vector<std::u16string>& aNames);
  static std::vector<uint8_t> AliasList(const std::vector<std::pair<std::u16string, std::u16string>>& aAliases);
  // $122: the context made for the database (0: none) and the database.
  static std::vector<uint8_t> DatabaseOpenReply(uint32_t aContext, uint32_t aDatabase);
  // $232 to $235; the layout grows with the ID.
  struct TCursorOpenRequest {
    uint32_t database = 0;
    std::u16string table, password;
    int32_t openMode = 0, shareMode = 0, timeout = 0;
    platform::TGUID guid{};
    int32_t currentID = 0;
    std::u16string indexName;
    int32_t indexID = -1;
    int32_t openOptions = 0;
    int64_t filterTimeout = -1;
  };
  static TCursorOpenRequest ReadCursorOpenRequest(TnxMsgID aMsgID, TnxReader& aReader);
  // The cursor's ID and index, whether the dictionary follows and the
  // auto-inc value as the ID asks, then the dictionary when it follows.
  static std::vector<uint8_t> CursorOpenReply(TnxMsgID aMsgID, uint32_t aCursor, int32_t aIndexID, bool aFollows,
                                              int64_t aAutoInc, const std::vector<uint8_t>& aDictionary);
  // $501: six cardinals (start, snapshot, total, read, written, error),
  // the percentage and whether the task finished.
  static std::vector<uint8_t> TaskStatusRaw(const TnxTaskStatus& aStatus);
  // $503: the same values tagged, then the error message.
  static std::vector<uint8_t> TaskStatusTagged(const TnxTaskStatus& aStatus);
  // A transaction state as the stated transaction replies carry it.
  static void WriteTransactionInfo(TnxWriter& w, const TnxTransactionInfo& aInfo);
  // $906 (stated): the level on success, then the state.
  static std::vector<uint8_t> TransactionLevelReply(bool aSucceeded, int32_t aLevel, const TnxTransactionInfo& aInfo);

private:
  // A row number, or the crack just before that row: a key search leaves
  // the cursor between records, where only a move reads one.
  struct TPosition {
    int32_t at = -1;
    bool crack = false;
    TPosition& operator=(int32_t aAt) {
      at = aAt;
      crack = false;
      return *this;
    }
    TPosition& operator++() { return *this = at + 1; }
    TPosition& operator--() { return *this = at - 1; }
    operator int32_t() const { return at; }
  };
  struct TServerCursor {
    std::u16string table;
    TPosition pos;
    int32_t lo = 0;           // the range's first record
    int32_t hi = 0x7FFFFFFF;  // and its last
    std::set<int32_t> recordLocks;  // rows, moved with deletes before them
    std::set<uint8_t> tableLocks;   // lock types
  };
  // Under thLock: whether another cursor on aCursor's table holds row aRow
  // (a table lock of type aTableLock, for TableLockedByOther).
  bool RowLockedByOther(uint32_t aCursor, int32_t aRow) const;
  bool TableLockedByOther(uint32_t aCursor, uint8_t aTableLock) const;
  // Under thLock: row aRow of aTable is gone; later rows move up.
  void RowDeleted(const std::u16string& aTable, int32_t aRow);
  // Under thLock: TableLocks[aTable] from the cursors' locks.
  void UpdateTableLocks(const std::u16string& aTable);

  template <class Bytes>
  void Send(TnxMsgID aMsgID, uint32_t aCode, const Bytes& aData, const std::u16string& aText) {
    if (!aText.empty()) KeepErrorText(aCode, aText);
    // Straight from the bytes: a reply writer's stream reserves memory per reply.
    TnxBaseTransport::Reply(aMsgID, aCode, aData.empty() ? nullptr : aData.data(), static_cast<int32_t>(aData.size()));
  }

  // Bounded: a test that forgets to release still ends.
  void HoldBack();

  // Under thLock. A list reply's bytes, made again only after the model
  // changed (through Configure or a request that changes aliases): a real
  // server would not rebuild them either, and the benchmarks that ask for
  // long lists would measure this stand-in's writing otherwise.
  // Sent from where they are kept, not copied per reply.
  template <class F>
  TAnswer CachedList(const std::u16string& aKey, F&& aMake) {
    auto it = thListReplies.find(aKey);
    if (it == thListReplies.end()) {
      const std::vector<uint8_t> made = aMake();
      it = thListReplies.emplace(aKey, std::make_shared<const TBatchBytes>(made.begin(), made.end())).first;
    }
    TAnswer answer;
    answer.shared = it->second;
    return answer;
  }
  // The alias entry named aAlias (letter case ignored); end() when none.
  auto FindAlias(const std::u16string& aAlias) {
    for (auto it = Aliases.begin(); it != Aliases.end(); ++it)
      if (platform::AsciiSameText(it->first, aAlias)) return it;
    return Aliases.end();
  }

  TAnswer DefaultAnswer(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest);
  // The backend's answer, else the model's.
  TAnswer ServedAnswer(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest);
  // A batch read cut short by FilterTimeoutAfter (aAfter records).
  TAnswer TimedOutBatch(TnxMsgID aMsgID, TnxSessionID aSession, const std::vector<uint8_t>& aRequest, uint32_t aAfter);

  // Under thLock. The request's layout grows with its ID.
  TAnswer CursorOpenAnswer(TnxMsgID aMsgID, TnxReader& aReader);
  TAnswer DictionaryAnswer(TnxMsgID aMsgID, TnxReader& aReader);

  // Under thLock: the rows of a server cursor's table; nil when none.
  TCursorRows* RowsOf(const TServerCursor& aCursor);
  // Orders a record's key (or the record, for a record-form key) against
  // aKey over aKey's length.
  static int CompareToKey(const TCursorRows& aRows, size_t aRecord, bool aDirect, const uint8_t* aKey, size_t aLen);
  static int32_t IndexOfBookmark(const TCursorRows& aRows, const uint8_t* aBookmark, size_t aLen);
  // A read of kind 0 (current), 1 (next) or 2 (prior) of aRecordLength bytes.
  static TAnswer Read(TServerCursor& aCursor, const TCursorRows& aRows, int aKind, uint32_t aRecordLength,
                      const TFilterMatch& aTakes = {});
  static std::vector<uint8_t> ReadListBytes(TnxReader& aReader, uint32_t aSize);

  // Under thLock: the cursor requests over the rows model.
  TAnswer CursorAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  // ---- record changes and batch reads ----

  // The batch options the model reads (bits of the options byte).
  static constexpr uint8_t kBatchBlobs = 1, kBatchBookmarks = 2, kBatchBackwards = 4, kBatchToBeginOrEnd = 16,
                           kBatchBlobNrs = 32;

  // Under thLock: a batch stream of the records from the cursor's
  // position on (backwards with kBatchBackwards), until aMaxRecords (0: no
  // limit) or the stream reaches aCutoff bytes (at least one record, so a
  // cut-off of 0 gives one; negative: no cut-off), as a server's table
  // cursor does. The inner error is the code that ended the walk.
  static TBatchBytes BatchOf(TServerCursor& aCursor, const TCursorRows& aRows, int32_t aCutoff, int32_t aMaxRecords,
                             uint8_t aOptions);
  // Under thLock: BatchOf, or the same bytes again for the same walk.
  TAnswer BatchAnswer(TServerCursor& aCursor, const TCursorRows& aRows, int32_t aCutoff, int32_t aMaxRecords,
                      uint8_t aOptions);

  // The batch aBatch against the client's cache: 2 with only the header
  // when coverage 2 names every record in its version; else each record
  // named in its version becomes a cache-valid entry (the identity and the
  // place of the client's info), and the named records no row holds follow
  // the entries as the invalid list.
  static TAnswer CacheValidAnswer(const TCursorRows& aRows, const TCacheDescription& aDescribed,
                                  const TBatchBytes& aBatch);

  // Copies straight from the rows: a benchmark's batch is 10^5 entries.
  template <class Bytes>
  static void AppendEntry(Bytes& aOut, const TCursorRows& aRows, size_t aRecord, uint8_t aOptions) {
    const std::vector<uint8_t>& record = aRows.records[aRecord];
    const std::vector<uint8_t> noBookmark;
    const std::vector<uint8_t>& bookmark =
        (aOptions & kBatchBookmarks) && aRecord < aRows.bookmarks.size() ? aRows.bookmarks[aRecord] : noBookmark;
    const bool blob = (aOptions & kBatchBlobs) && aRecord < aRows.blobs.size() && !aRows.blobs[aRecord].empty() &&
                      aRows.blobFieldOffset + 8 <= record.size();
    const bool blobNrs = (aOptions & kBatchBlobNrs) != 0;
    const size_t base = aOut.size();
    const size_t area = base + 4 + record.size() + bookmark.size();
    size_t size = record.size() + bookmark.size();
    if (blob) size += 4 + aRows.blobs[aRecord].size() + (blobNrs ? 8 : 0);
    if (aOut.capacity() < base + 4 + size) aOut.reserve(std::max(2 * aOut.capacity(), base + 4 + size));
    // Appended, not resized and overwritten: no zero-fill of the batch.
    uint8_t word[8];
    platform::StoreU32(word, static_cast<uint32_t>(size));
    aOut.insert(aOut.end(), word, word + 4);
    aOut.insert(aOut.end(), record.begin(), record.end());
    aOut.insert(aOut.end(), bookmark.begin(), bookmark.end());
    if (!blob) return;
    // The record's blob field names the area by its offset in the stream.
    platform::StoreU64(aOut.data() + base + 4 + aRows.blobFieldOffset, area);
    const std::vector<uint8_t>& data = aRows.blobs[aRecord];
    platform::StoreU32(word, static_cast<uint32_t>(data.size()));
    aOut.insert(aOut.end(), word, word + 4);
    aOut.insert(aOut.end(), data.begin(), data.end());
    platform::StoreU64(word, aRecord + 1);
    if (blobNrs) aOut.insert(aOut.end(), word, word + 8);
  }

  // Under thLock: the record changes and batch reads over the rows model.
  TAnswer CursorChangeAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  // The text goes where a transport takes the error text of a reply from:
  // the thread's last converted exception.
  void KeepErrorText(uint32_t aCode, const std::u16string& aText);

  struct TTrans {
    int32_t level = -1;
    bool snapshot = false;
    int64_t startLSN = 0;
  };

  // Under thLock. The old forms ($901 to $906) answer without a state.
  TAnswer TransactionAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  // Under thLock. $x F3 to $x F8 of a database, task or context: the ID
  // leads the tagged payload.
  TAnswer ObjectOptionAnswer(TnxMsgID aMsgID, TnxReader& aReader);

  // Under thLock: a task with the configured status.
  TAnswer NewTask();

  // Under thLock. The tables of the database a tagged request names.
  std::vector<std::u16string>* DatabaseTables(uint32_t aDatabase);

  // Under thLock. The table requests $21x, $25x, $27x and $71x.
  TAnswer TableAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  // Under thLock. $501 to $503 and $5FF.
  TAnswer TaskAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  // Under thLock. The blob requests: tagged, the cursor's ID first; the
  // record forms carry the record's ID (and, for reads, whether a new
  // number is wanted) after the plain form's values.
  // Under thLock: what the cursor's active record filters take.
  TFilterMatch FilterOf(uint32_t aCursor);
  TFilterMatch TakeFilter(platform::TStream& aStream);
  uint32_t AddFilter(uint32_t aCursor, TFilterMatch aMatches, bool aKey, bool aActive);
  // activate, deactivate, remove; aID 0 is all of the kind.
  uint32_t FilterAction(uint32_t aCursor, bool aKey, uint32_t aAction, uint32_t aID);
  // The chain part of $367 to $369: with a record length, the filter change
  // is followed by the first record (or the current one again, for a sync),
  // sent ahead as the $322 (or $321) reply. The order flip is not modelled.
  struct TFilterChain {
    bool first = false;
    uint32_t recordLength = 0;
  };
  static TFilterChain ReadFilterChain(TnxReader& aReader);
  TAnswer WithFilterChain(uint32_t aCursor, const TFilterChain& aChain, TAnswer aAnswer);
  TAnswer FilterAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest);

  TAnswer BlobAnswer(TnxMsgID aMsgID, TnxReader& aReader);
  // Reads a blob batch request and serves it; the raw reply. aNumbers,
  // when given, takes the new number of each field.
  std::vector<uint8_t> ServeBlobBatch(TnxMsgID aMsgID, TnxReader& aReader, std::map<int32_t, int64_t>* aNumbers);

  // Under thLock. The table-level cursor requests ($3Ax to $3F0).
  TAnswer CursorTableAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);

  // ---- statements ----
  struct TStatementParam {
    std::u16string name;
    int32_t type = 0;  // 0 unknown, 1 input, 2 output, 3 input-output, 4 result
    int32_t dataType = 0;
    std::vector<uint8_t> data;
  };
  struct TServerStatement {
    uint32_t database = 0;
    uint32_t timeout = 0;
    std::u16string text;  // prepared; empty: not yet
    std::vector<TStatementParam> params;
  };
  static bool ParamCarriesIn(int32_t aType);
  static bool ParamCarriesOut(int32_t aType);
  // The parameters of $403 and $242, after their count.
  static std::vector<TStatementParam> ReadStatementParams(TnxReader& aReader, int32_t aCount);
  // The values asked for (name, type and data type each) as $404 gives them back.
  static std::vector<uint8_t> StatementParamsBack(const TServerStatement& aStatement,
                                                  const std::vector<TStatementParam>& aAsked);
  // Under thLock. Runs a prepared statement: its output values, then its
  // result set (cursor ID, dictionary, a byte and the index ID; ID 0 alone
  // for none).
  TAnswer RunStatement(TServerStatement& aStatement);
  // Under thLock. $242: the phase reached, then a block (u32 length and
  // bytes) per phase run.
  TAnswer ExecDirectAnswer(TnxReader& aReader);
  // Under thLock.
  TAnswer StatementAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader);
  std::map<uint32_t, TServerStatement> thStatements;  // open statements, by ID
  TServerStatement thLastStatementRun;
  // The detail block of a failing phase.
  static std::vector<uint8_t> DetailBlock(const std::string& aDetail);

  mutable std::mutex thLock;
  TServedBackend* thBackend = nullptr;
  std::map<TnxMsgID, TScriptedReply> thScript;
  struct TServerFilter {
    TFilterMatch matches;
    bool key = false;
    bool active = false;
  };
  std::map<uint32_t, std::map<uint32_t, TServerFilter>> thFilters;  // by cursor, then filter ID
  uint32_t thLastFilterID = 0;
  std::vector<TReceivedRequest> thReceived;
  std::vector<std::pair<std::u16string, std::u16string>> thLogins;
  std::set<TnxSessionID> thSessions;
  TnxSessionID thLastSession = 0;
  std::vector<TReceivedRequest> thEvents;
  std::map<TnxSessionID, platform::TStringList> thOptions;
  std::map<uint32_t, std::u16string> thDatabases;  // open databases: their alias or path
  std::set<uint32_t> thCursors;                    // open cursors
  std::map<uint32_t, int32_t> thCursorIndex;       // their index IDs
  std::map<uint32_t, TServerCursor> thCursorState;
  std::map<std::u16string, std::shared_ptr<const TBatchBytes>> thListReplies;  // see CachedList
  uint32_t thLastID = 100;
  std::map<uint32_t, TTrans> thTrans;                                    // by context
  int64_t thLastLSN = 0;
  std::set<uint32_t> thTasks;                                            // open tasks
  std::vector<uint32_t> thCancelled;                                     // in order
  std::map<std::pair<TnxMsgID, uint32_t>, platform::TStringList> thObjectOptions;
  std::map<std::u16string, std::vector<uint8_t>> thStreams;              // "table|stream"
  // The last batch built and what it was built for: a batch read asked
  // again of unchanged rows is answered with the same bytes, so that a
  // benchmark measures the client's road rather than this stand-in server.
  struct TBatchCache {
    const TCursorRows* rows = nullptr;
    int32_t from = 0, to = 0, cutoff = 0, maxRecords = 0;
    uint8_t options = 0;
    std::shared_ptr<const TBatchBytes> bytes;
  } thBatchCache;  // under thLock; cleared by every change of rows
  std::condition_variable thLateWake;
  bool thLateReleased = false;
  int thLateHeld = 0;
};

}  // namespace revurov::testing
