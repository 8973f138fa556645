// A small in-memory engine built on the abstract session, database,
// transaction context, task info, cursor and statement: its sessions open
// databases on a set of known aliases, its databases open cursors on the
// tables a test lays out, its cursors keep blobs in a map, and everything
// records what it was asked, so tests can drive the abstract classes' own
// steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/abstract_task_info.h"
#include "engine/abstract_trans_context.h"
#include "engine/sql_engine_classes.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/stream.h"
#include "support/test_engine.h"

namespace revurov::testing {

// Declared ahead because the cursor, transaction context, database and session keep a reference to
// the engine; their members that touch its fields are defined after MemoryEngine is complete.
class MemoryEngine;

// How an inner operation of a temporary database ends.
enum class InnerOutcome { Succeed, Fail, Raise };
// What MemoryEngine::RunInner returns when Inner is InnerOutcome::Fail.
inline constexpr uint32_t kInnerFailure = 10025;

// One entry per MemorySession::DatabaseOpen call, appended to MemoryEngine::Opens before the alias
// is checked, so refused opens are listed too; GivenContext only says whether a transaction
// context was passed.
struct DatabaseOpenCall {
  std::u16string AliasType;
  std::u16string Alias;
  bool GivenContext;
  TnxOpenMode OpenMode;
  TnxShareMode ShareMode;
  uint32_t Timeout;
};

// One entry per MemoryDatabase::CursorOpen call, appended to MemoryEngine::CursorOpens before
// RefuseCursors and the table are checked, so refused opens are listed too.
struct CursorOpenCall {
  std::u16string Table;
  TnxOpenMode OpenMode;
  TnxShareMode ShareMode;
  uint32_t Timeout;
  std::u16string IndexName;
  int32_t IndexID;
  bool AllowSystem;
  uint32_t FilterTimeout;
};

// How the snapshot steps of a memory cursor answer.
struct SnapshotScript {
  // What BlobReadNeedsSnapshot answers for every blob, whatever record, field or blob number it is
  // asked about.
  bool Needed = true;
  // Returned by the start and end steps, which count every call in Starts and Ends even when they
  // return a failure.
  uint32_t StartResult = 0;
  uint32_t EndResult = 0;
  int Starts = 0;
  int Ends = 0;
};

// The memory cursor over a server cursor class of the engine interface.
template <class Base>
class MemoryCursorT : public Base {
public:
  // aDictionary may be nil (a cursor only for table streams); the test
  // keeps it alive.
  MemoryCursorT(TnxAbstractDatabase* aDatabase, uint32_t aTimeout, MemoryEngine& aEngine, std::u16string aTable,
                TnxDataDictionary* aDictionary)
      : Base(aDatabase, aTimeout), mcEngine(aEngine), mcTable(std::move(aTable)), mcDictionary(aDictionary) {}

  // The base's construction runs first; the record layout is set up only when a dictionary was
  // given, so a cursor meant only for table streams skips it.
  void AfterConstruction() override {
    Base::AfterConstruction();
    if (mcDictionary) this->InitRecordLayout();
  }
  // The table's records carry an identity and a version.
  void MakeCacheable() {
    // The info is filled with the special field information of the cursor's fields descriptor
    // before it is installed on the cursor.
    TnxCacheableInfoRef info = TnxCacheableInfoRef::Adopt(nxNewCacheableInfo());
    this->FieldsDescriptor()->GetSpecialFieldsInfo(info->ciSFI);
    this->SetCacheableInfo(info);
  }
  void MakeCache(bool aValue) { this->SetIsCache(aValue); }
  using TnxAbstractCursor::GetBlobs;
  using TnxAbstractCursor::SetToKey;
  using TnxAbstractCursor::RecordGetForKey;
  using TnxAbstractCursor::RangeSet;

  // Both the dictionary and the table descriptor are the dictionary given at construction, so both
  // are nil for a stream-only cursor.
  TnxDataDictionary* _Dictionary() override { return mcDictionary; }
  TnxBaseTableDescriptor* TableDescriptor() override { return mcDictionary; }
  // The bare table name given at construction, also the prefix of MemoryEngine::LastStream.
  std::u16string FullName() override { return mcTable; }

  bool BlobReadNeedsSnapshot(const TnxRecID&, int32_t, TnxBlobNr, bool) override { return Snapshot.Needed; }
  uint32_t BlobReadSnapshotStart() override {
    ++Snapshot.Starts;
    return Snapshot.StartResult;
  }
  uint32_t BlobReadSnapshotEnd() override {
    ++Snapshot.Ends;
    return Snapshot.EndResult;
  }

  // ---- blobs over the map ----
  uint32_t BlobCreate(const TnxRecID&, int32_t aFieldNo, TnxBlobNr& aBlobNr) override {
    // Logged before FailCreate is checked, so a failed create still shows in Calls.
    Log("Create " + std::to_string(aFieldNo));
    if (FailCreate) return FailCreate;
    // Numbers come from NextBlobNr, starting at 1 and growing by one; a failed create takes no
    // number.
    aBlobNr = NextBlobNr++;
    // Inserting an empty blob lets Truncate, Length and Read find a blob that was created but
    // never written.
    Blobs[aBlobNr];
    return 0;
  }
  uint32_t BlobWrite(const TnxRecID&, int32_t, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                     const void* aBlob) override {
    Log("Write " + std::to_string(aBlobNr) + " " + std::to_string(aOffset) + " " + std::to_string(aLen));
    if (FailWrite) return FailWrite;
    // operator[] creates the entry, so a write to a number never created still stores the bytes.
    std::string& blob = Blobs[aBlobNr];
    // The blob grows to offset plus length, with zeros in any gap, but never shrinks: a 3-byte
    // blob given 2 bytes at offset 5 becomes 7 bytes with bytes 3 and 4 zero, while 2 bytes at
    // offset 0 leave a 10-byte blob at 10.
    if (blob.size() < size_t(aOffset) + aLen) blob.resize(size_t(aOffset) + aLen);
    // With a zero length the source is never touched, so it may be nil.
    if (aLen) std::memcpy(blob.data() + aOffset, aBlob, aLen);
    return 0;
  }
  uint32_t BlobTruncate(const TnxRecID&, int32_t, TnxBlobNr aBlobNr, uint32_t aBlobLength) override {
    Log("Truncate " + std::to_string(aBlobNr) + " " + std::to_string(aBlobLength));
    auto it = Blobs.find(aBlobNr);
    // Unlike Length and Read, an unknown number here answers nxeBlobError rather than
    // FailMissingBlob.
    if (it == Blobs.end()) return nxeBlobError;
    // resize also grows the blob, padding with zeros.
    it->second.resize(aBlobLength);
    return 0;
  }
  uint32_t BlobDelete(const TnxRecID&, int32_t, TnxBlobNr aBlobNr) override {
    Log("Delete " + std::to_string(aBlobNr));
    // erase gives the count removed, so an unknown number answers nxeBlobError.
    return Blobs.erase(aBlobNr) ? 0 : nxeBlobError;
  }
  // A blob listed in Renumbered answers 13058 and names its new number.
  uint32_t sbcBlobGetLength(const TnxRecID&, int32_t, TnxBlobNr aBlobNr, uint32_t& aLength, bool,
                            TnxNewBlobNr* aNewBlobNr) override {
    Log("Length " + std::to_string(aBlobNr));
    // Renumbered is looked up before the map, so a listed number answers even when no such blob is
    // stored.
    if (uint32_t moved = Moved(aBlobNr, aNewBlobNr)) return moved;
    auto it = Blobs.find(aBlobNr);
    // FailMissingBlob starts as nxeBlobError; a test can set another code for unknown numbers.
    if (it == Blobs.end()) return FailMissingBlob;
    aLength = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  uint32_t sbcBlobRead(const TnxRecID&, int32_t, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                       platform::TStream& aStream, bool, TnxNewBlobNr* aNewBlobNr) override {
    Log("Read " + std::to_string(aBlobNr) + " " + std::to_string(aOffset) + " " + std::to_string(aLen));
    // The checks run Renumbered, RenumberedOnRead, RaiseRead, FailRead, then the map, so a
    // renumbered blob answers before any scripted failure.
    if (uint32_t moved = Moved(aBlobNr, aNewBlobNr)) return moved;
    if (uint32_t moved = Moved(aBlobNr, aNewBlobNr, RenumberedOnRead)) return moved;
    // RaiseRead is thrown as an exception carrying that code instead of being returned.
    if (RaiseRead) throw EnxBaseException(RaiseRead);
    if (FailRead) return FailRead;
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) return FailMissingBlob;
    // The read is clipped to the stored bytes: a 10-byte blob read at offset 8 for 5 writes 2
    // bytes; an offset at or past the end writes nothing and still succeeds.
    if (aOffset < it->second.size())
      aStream.Write(it->second.data() + aOffset, std::min<int64_t>(aLen, int64_t(it->second.size() - aOffset)));
    return 0;
  }

  // Answers the scripted results first, then the base's work.
  uint32_t BlobBatchEntryApply(PnxRecordBuffer aData, const TnxRecID& aRecID,
                               const TnxBlobBatchRequestEntry& aRequestEntry,
                               const TnxBlobBatchReplyEntry& aReplyEntry) override {
    Log("EntryApply " + std::to_string(aRequestEntry.bbrqeFieldNo) + " " + std::to_string(aReplyEntry.bbrpeBlobNr));
    // EntryResults are used one per call from the front; a zero entry is used up but still falls
    // through to the base, so {0, 7} lets the first call reach the base and fails the second with
    // 7.
    if (!EntryResults.empty()) {
      uint32_t result = EntryResults.front();
      EntryResults.erase(EntryResults.begin());
      if (result) return result;
    }
    return Base::BlobBatchEntryApply(aData, aRecID, aRequestEntry, aReplyEntry);
  }

  // ---- table streams ----
  uint32_t TableStreamRead(std::u16string_view aStreamName, platform::TStream& aStream) override;
  uint32_t TableStreamWrite(std::u16string_view aStreamName, platform::TStream& aStream) override;

  // ---- the rest of the catalogue is not what these tests look at ----
  uint32_t SetToBegin() override { return this->NotSupported(u"SetToBegin"); }
  uint32_t SetToCursor(TnxAbstractCursor*) override { return this->NotSupported(u"SetToCursor"); }
  uint32_t SetToEnd() override { return this->NotSupported(u"SetToEnd"); }
  uint32_t SetToFilter(TnxBaseFilterDescriptor*, TnxBaseFilterDescriptor*, bool) override { return this->NotSupported(u"SetToFilter"); }
  // Unset, the size is not supported; set, its value is handed back, so a test can choose either
  // answer.
  uint32_t sbcGetBookmarkSize(uint32_t& aSize) override {
    if (!BookmarkSize) return this->NotSupported(u"GetBookmarkSize");
    aSize = *BookmarkSize;
    return 0;
  }
  uint32_t GetBookmark(PnxBookmarkBuffer, uint32_t) override { return this->NotSupported(u"GetBookmark"); }
  uint32_t CompareBookmarks(PnxBookmarkBuffer, PnxBookmarkBuffer, uint32_t, TValueRelationship&) override { return this->NotSupported(u"CompareBookmarks"); }
  uint32_t SetToBookmark(PnxBookmarkBuffer, uint32_t) override { return this->NotSupported(u"SetToBookmark"); }
  uint32_t BookmarkAsVariant(PnxBookmarkBuffer, uint32_t, platform::TnxVariant&) override { return this->NotSupported(u"BookmarkAsVariant"); }
  uint32_t RecNoSupported() override { return this->NotSupported(u"RecNoSupported"); }
  uint32_t RecNoGet(uint32_t&, bool) override { return this->NotSupported(u"RecNoGet"); }
  uint32_t RecNoSet(uint32_t, bool) override { return this->NotSupported(u"RecNoSet"); }
  uint32_t RecordGet(TnxLockType, PnxRecordBuffer) override { return this->NotSupported(u"RecordGet"); }
  uint32_t RecordGetNext(TnxLockType, PnxRecordBuffer) override { return this->NotSupported(u"RecordGetNext"); }
  uint32_t RecordGetPrior(TnxLockType, PnxRecordBuffer) override { return this->NotSupported(u"RecordGetPrior"); }
  uint32_t RecordInsert(TnxLockType, PnxRecordBuffer, int64_t*) override { return this->NotSupported(u"RecordInsert"); }
  uint32_t RecordModify(PnxRecordBuffer, bool, TnxRecordDiff*) override { return this->NotSupported(u"RecordModify"); }
  uint32_t RecordDelete(PnxRecordBuffer, TnxLSN) override { return this->NotSupported(u"RecordDelete"); }
  uint32_t RecordIsLocked(TnxLockType, TnxLockPresent&) override { return this->NotSupported(u"RecordIsLocked"); }
  uint32_t RecordLockRelease(bool, bool) override { return this->NotSupported(u"RecordLockRelease"); }
  uint32_t AutoIncGet(uint32_t&, bool) override { return this->NotSupported(u"AutoIncGet"); }
  uint32_t AutoIncSet(uint32_t) override { return this->NotSupported(u"AutoIncSet"); }
  // Records the filter it was handed (by class name) and gives out IDs.
  uint32_t FilterAddCustom(TnxBaseFilterDescriptor* aFilter, TnxFilterID& aFilterID, bool aActivated) override {
    // The log line is the filter's class name, with " active" added when the filter was activated
    // at once.
    Log("FilterAddCustom " + FilterText(aFilter) + (aActivated ? " active" : ""));
    // Filter and key filter IDs share LastFilterID, so one of each in turn gets 1 and then 2.
    aFilterID = ++LastFilterID;
    return 0;
  }
  uint32_t FilterReplaceCustom(TnxBaseFilterDescriptor*, TnxFilterID&, bool, bool) override { return this->NotSupported(u"FilterReplaceCustom"); }
  uint32_t FilterSetTimeout(uint32_t) override { return this->NotSupported(u"FilterSetTimeout"); }
  uint32_t FilterActivate(TnxFilterID) override { return this->NotSupported(u"FilterActivate"); }
  uint32_t FilterDeactivate(TnxFilterID) override { return this->NotSupported(u"FilterDeactivate"); }
  uint32_t FilterRemove(TnxFilterID) override { return this->NotSupported(u"FilterRemove"); }
  // A local filter counts as active exactly when LocalFilter is set.
  bool HasActiveLocalFilter() override { return bool(LocalFilter); }
  // With no LocalFilter every buffer matches.
  bool FilterMatchesBuffer(PnxRecordBuffer aData) override { return !LocalFilter || LocalFilter(aData); }
  bool IsRemote() const noexcept override { return Remote; }
  // Without a script, the base's answer.
  uint32_t ContainsLSNRefNr(TnxLSN& aLSN, TnxRefNr& aRefNr) override {
    // Logged before the script or the base runs, so every call shows in Calls.
    Log("Contains " + std::to_string(aRefNr));
    return Contains ? Contains(aLSN, aRefNr) : Base::ContainsLSNRefNr(aLSN, aRefNr);
  }
  uint32_t SwitchToIndex(std::u16string_view, int32_t, TnxPosnOnRec) override { return this->NotSupported(u"SwitchToIndex"); }
  uint32_t GetIndexID(int32_t&) override { return this->NotSupported(u"GetIndexID"); }
  // Only records whether it got a key or a record buffer; the cursor does not move and the call
  // always succeeds.
  uint32_t SetToKey(TnxSearchKeyAction, int32_t, int32_t, bool aDirectKey, PnxKeyOrRecordBuffer) override {
    Log(aDirectKey ? "SetToKey key" : "SetToKey record");
    return 0;
  }
  // As with SetToKey, the buffers are left untouched and the call always succeeds.
  uint32_t RecordGetForKey(int32_t, int32_t, bool aDirectKey, PnxKeyOrRecordBuffer, PnxRecordBuffer, bool, bool) override {
    Log(aDirectKey ? "RecordGetForKey key" : "RecordGetForKey record");
    return 0;
  }
  uint32_t RecordGetForKeyBatch(int32_t, TnxRecordGetBatchExOptions, TnxBatchStreamAccess*&, TnxDataSetKeyBufferArray&, bool, bool) override { return this->NotSupported(u"RecordGetForKeyBatch"); }
  uint32_t RangeReset() override { return this->NotSupported(u"RangeReset"); }
  uint32_t RangeSet(int32_t, int32_t, bool aDirectKey1, PnxKeyOrRecordBuffer, bool, int32_t, int32_t, bool aDirectKey2,
                    PnxKeyOrRecordBuffer, bool) override {
    // Both bounds are logged by kind, for example "RangeSet key record" for a key start and a
    // record end.
    Log(std::string("RangeSet ") + (aDirectKey1 ? "key" : "record") + " " + (aDirectKey2 ? "key" : "record"));
    return 0;
  }
  uint32_t CompareKeys(int32_t, int32_t, bool, PnxKeyOrRecordBuffer, bool, PnxKeyOrRecordBuffer, TValueRelationship&) override { return this->NotSupported(u"CompareKeys"); }
  // The log holds the filter's class name; the ID comes from the same counter as FilterAddCustom.
  uint32_t KeyFilterAddCustom(TnxBaseFilterDescriptor* aFilter, TnxKeyFilterID& aFilterID) override {
    Log("KeyFilterAddCustom " + FilterText(aFilter));
    aFilterID = ++LastFilterID;
    return 0;
  }
  uint32_t KeyFilterActivate(TnxKeyFilterID) override { return this->NotSupported(u"KeyFilterActivate"); }
  uint32_t KeyFilterDeactivate(TnxKeyFilterID) override { return this->NotSupported(u"KeyFilterDeactivate"); }
  uint32_t KeyFilterRemove(TnxKeyFilterID) override { return this->NotSupported(u"KeyFilterRemove"); }
  uint32_t RecordGetBatch(int32_t, TnxRecordGetBatchExOptions, TnxBatchStreamAccess*&, int32_t, bool) override { return this->NotSupported(u"RecordGetBatch"); }
  uint32_t RecordInsertBatch(TnxCustomMemoryStream&) override { return this->NotSupported(u"RecordInsertBatch"); }
  uint32_t CopyRecords(TnxAbstractCursor*, TnxBlobCopyMode, int32_t) override { return this->NotSupported(u"CopyRecords"); }
  uint32_t CopyRecordsEx(TnxAbstractCursor*, TnxBlobCopyMode, int32_t, bool) override { return this->NotSupported(u"CopyRecordsEx"); }
  uint32_t DeleteRecords() override { return this->NotSupported(u"DeleteRecords"); }
  uint32_t BlobsCancel(TnxRefNr) override { return this->NotSupported(u"BlobsCancel"); }
  uint32_t BlobCreateFile(const TnxRecID&, int32_t, std::u16string_view, TnxBlobNr&) override { return this->NotSupported(u"BlobCreateFile"); }
  uint32_t BlobFree(const TnxRecID&, int32_t, TnxBlobNr) override { return this->NotSupported(u"BlobFree"); }
  uint32_t BlobModified(const TnxRecID&, int32_t, TnxBlobNr, bool&) override { return this->NotSupported(u"BlobModified"); }
  uint32_t TableStreamGetList(platform::TStringList&) override { return this->NotSupported(u"TableStreamGetList"); }
  uint32_t TableStreamDelete(std::u16string_view) override { return this->NotSupported(u"TableStreamDelete"); }
  uint32_t TableIsLocked(TnxLockType, TnxLockPresent&) override { return this->NotSupported(u"TableIsLocked"); }
  uint32_t TableLockAcquire(TnxLockType) override { return this->NotSupported(u"TableLockAcquire"); }
  uint32_t TableLockRelease(TnxLockType, bool) override { return this->NotSupported(u"TableLockRelease"); }
  uint32_t Duplicate(TnxOpenMode, TnxAbstractCursor*&) override { return this->NotSupported(u"Duplicate"); }
  uint32_t ChangePassword(std::u16string_view) override { return this->NotSupported(u"ChangePassword"); }
  uint32_t GetRecordCount(uint32_t&, bool) override { return this->NotSupported(u"GetRecordCount"); }
  uint32_t GetRecordCountAsync(TnxAbstractTaskInfo*&) override { return this->NotSupported(u"GetRecordCountAsync"); }
  uint32_t GetRecordCountEx(TnxRecordCountOption, uint32_t&, bool) override { return this->NotSupported(u"GetRecordCountEx"); }
  uint32_t GetRecordCountExAsync(TnxRecordCountOption, TnxAbstractTaskInfo*&) override { return this->NotSupported(u"GetRecordCountExAsync"); }
  uint32_t ascGetBlobCacheInfos(const TnxRecID&, TnxBlobCacheInfos&) override { return this->NotSupported(u"ascGetBlobCacheInfos"); }
  uint32_t ascSetBlobCacheFlushed(const TnxRecID&, int32_t, TnxBlobNr, TnxBlobNr*) override { return this->NotSupported(u"ascSetBlobCacheFlushed"); }

  // Blob number to its bytes, kept in a std::string so any byte value can be stored.
  std::map<TnxBlobNr, std::string> Blobs;
  // The number the next successful BlobCreate hands out.
  TnxBlobNr NextBlobNr = 1;
  // Unset, sbcGetBookmarkSize answers not supported.
  std::optional<uint32_t> BookmarkSize;
  // Decides FilterMatchesBuffer and, by being set or not, HasActiveLocalFilter.
  std::function<bool(PnxRecordBuffer)> LocalFilter;
  bool Remote = false;
  // When set, replaces the base's ContainsLSNRefNr; it receives copies, so it cannot change the
  // caller's LSN or reference number.
  std::function<uint32_t(TnxLSN, TnxRefNr)> Contains;
  // Old number -> the number the engine names with 13058.
  std::map<TnxBlobNr, TnxBlobNr> Renumbered;
  // The same for reads alone.
  std::map<TnxBlobNr, TnxBlobNr> RenumberedOnRead;
  // Script and counters for the snapshot steps around blob reads.
  SnapshotScript Snapshot;
  // Each nonzero value fails its own call with that code: FailCreate in BlobCreate, FailWrite in
  // BlobWrite, FailRead in sbcBlobRead; RaiseRead is thrown from sbcBlobRead instead, and both
  // read codes are checked only after the renumber maps.
  uint32_t FailCreate = 0, FailWrite = 0, FailRead = 0, RaiseRead = 0;
  // Scripted results for BlobBatchEntryApply, used from the front.
  std::vector<uint32_t> EntryResults;
  // What sbcBlobGetLength and sbcBlobRead answer for a number not in Blobs.
  uint32_t FailMissingBlob = nxeBlobError;
  // Last ID given out by FilterAddCustom or KeyFilterAddCustom; 0 before the first.
  TnxFilterID LastFilterID = 0;
  // Logged calls in order, each a short text such as "Write 1 0 4".
  std::vector<std::string> Calls;

protected:
  // Protected, so the cursor cannot be deleted from outside its hierarchy; the definition below
  // counts each destroyed cursor in the engine's CursorsFreed.
  ~MemoryCursorT() override;

private:
  void Log(std::string_view aCall) { Calls.emplace_back(aCall); }
  // Plain renumbering checks Renumbered; sbcBlobRead also checks RenumberedOnRead.
  uint32_t Moved(TnxBlobNr aBlobNr, TnxNewBlobNr* aNewBlobNr) { return Moved(aBlobNr, aNewBlobNr, Renumbered); }
  // 0 means not moved, so callers go on; a listed number is handed back as its new number when the
  // caller gave somewhere to put it, and answers nxeBlobModified.
  static uint32_t Moved(TnxBlobNr aBlobNr, TnxNewBlobNr* aNewBlobNr, const std::map<TnxBlobNr, TnxBlobNr>& aMap) {
    auto it = aMap.find(aBlobNr);
    if (it == aMap.end()) return 0;
    if (aNewBlobNr) *aNewBlobNr = {it->second, true};
    return nxeBlobModified;
  }
  // Each UTF-16 unit becomes one char, which keeps ASCII class names exact.
  static std::string FilterText(TnxBaseFilterDescriptor* aFilter) {
    std::string text;
    for (char16_t c : aFilter->ClassName()) text += char(c);
    return text;
  }

  // Used by the destructor and the stream methods, so the engine must outlive every cursor.
  MemoryEngine& mcEngine;
  std::u16string mcTable;
  // Not owned; may be nil.
  TnxDataDictionary* mcDictionary;
};

// The concrete server cursor that MemoryDatabase::CursorOpen creates, with the template's
// constructor inherited.
class MemoryCursor : public MemoryCursorT<TnxAbstractServerCursor> {
  REVUROV_SERVER_OBJECT_CLASS(MemoryCursor, TnxAbstractServerCursor)
  using MemoryCursorT::MemoryCursorT;

protected:
  ~MemoryCursor() override = default;
};

// The SQL cursor's own catalogue answers "not supported"; a test may look
// in as the cursor prepares its destruction.
class MemorySqlCursor : public MemoryCursorT<TnxSqlAbstractCursor> {
  // MemoryDatabase never creates this cursor; it is built directly over the SQL cursor class.
  REVUROV_SERVER_OBJECT_CLASS(MemorySqlCursor, TnxSqlAbstractCursor)
  using MemoryCursorT::MemoryCursorT;

  // When set, called with the cursor at the end of PrepareDestroy.
  std::function<void(MemorySqlCursor&)> DuringPrepareDestroy;

  // Here the void steps do nothing, the queries answer empty, unknown, false or 0, and everything
  // with a result code answers not supported.
  void sbcMarkReadonly() override {}
  std::u16string sbcGetRootName() override { return {}; }
  TnxIndexPathPosition sbcGetPosition() override { return ippUnknown; }
  uint32_t sbcSwitchToIndex(std::u16string_view, int32_t, TnxPosnOnRec) override { return NotSupported(u"sbcSwitchToIndex"); }
  uint32_t sbcGetIndexID(int32_t&) override { return NotSupported(u"sbcGetIndexID"); }
  void sbcRangeReset() override {}
  uint32_t sbcRangeSet(int32_t, int32_t, bool, PnxKeyOrRecordBuffer, bool, int32_t, int32_t, bool, PnxKeyOrRecordBuffer, bool) override { return NotSupported(u"sbcRangeSet"); }
  void sbcSetToBegin() override {}
  void sbcSetToEnd() override {}
  uint32_t sbcRecordGetBatch(int32_t, TnxRecordGetBatchExOptions, TnxBatchStreamAccess*&, int32_t, bool) override { return NotSupported(u"sbcRecordGetBatch"); }
  uint32_t sbcRecordInsertBatch(TnxCustomMemoryStream&) override { return NotSupported(u"sbcRecordInsertBatch"); }
  uint32_t sbcCopyRecords(TnxAbstractCursor*, TnxBlobCopyMode, int32_t, bool) override { return NotSupported(u"sbcCopyRecords"); }
  uint32_t sbcDeleteRecords() override { return NotSupported(u"sbcDeleteRecords"); }
  uint32_t sbcBlobCreateLink(const TnxRecID&, int32_t, std::u16string_view, TnxBlobNr, TnxBlobNr&) override { return NotSupported(u"sbcBlobCreateLink"); }
  uint32_t sbcBlobDelete(const TnxRecID&, int32_t, TnxBlobNr) override { return NotSupported(u"sbcBlobDelete"); }
  uint32_t sbcBlobTruncate(const TnxRecID&, int32_t, TnxBlobNr, uint32_t) override { return NotSupported(u"sbcBlobTruncate"); }
  uint32_t sbcBlobWrite(const TnxRecID&, int32_t, TnxBlobNr, uint32_t, uint32_t, const void*) override { return NotSupported(u"sbcBlobWrite"); }
  uint32_t sbcBlobReplace(const TnxRecID&, int32_t, TnxBlobNr&, uint32_t, const void*) override { return NotSupported(u"sbcBlobReplace"); }
  bool sbcBlobIsLink(const TnxRecID&, int32_t, TnxBlobNr, std::u16string&, TnxBlobNr&) override { return false; }
  uint32_t sbcRecordGet(TnxLockType, PnxRecordBuffer) override { return NotSupported(u"sbcRecordGet"); }
  uint32_t sbcRecordGetNext(TnxLockType, PnxRecordBuffer) override { return NotSupported(u"sbcRecordGetNext"); }
  uint32_t sbcRecordGetPrior(TnxLockType, PnxRecordBuffer) override { return NotSupported(u"sbcRecordGetPrior"); }
  uint32_t sbcRecordInsert(TnxLockType, TnxInsertOptions, PnxRecordBuffer, int64_t*) override { return NotSupported(u"sbcRecordInsert"); }
  uint32_t sbcRecordModify(PnxRecordBuffer, bool, TnxRecordDiff*) override { return NotSupported(u"sbcRecordModify"); }
  uint32_t sbcRecordDelete(PnxRecordBuffer, TnxLSN) override { return NotSupported(u"sbcRecordDelete"); }
  uint32_t sbcAutoIncGet() override { return NotSupported(u"sbcAutoIncGet"); }
  uint32_t sbcGetRecordCount(TnxRecordCountOption, uint32_t&, bool) override { return NotSupported(u"sbcGetRecordCount"); }
  uint32_t sbcChangePassword(std::u16string_view) override { return NotSupported(u"sbcChangePassword"); }
  uint32_t sbcDuplicate(TnxOpenMode, TnxAbstractCursor*&, bool) override { return NotSupported(u"sbcDuplicate"); }
  void sbcIterate(PnxRecordBuffer*, const TnxKeyIterator&, const TnxRecordIterator&, bool, void*, bool) override {}
  bool sacHasKey(int32_t, const platform::TnxVariant&) override { return false; }
  TnxRefNr sacGetRefNr() override { return 0; }
  void sacSetRefNr(TnxRefNr) override {}
  void sacSetDefault(PnxRecordBuffer, int32_t) override {}
  void sacSetDefaultsInsert(PnxRecordBuffer) override {}
  uint32_t sacGetRecordByID(TnxRefNr, PnxRecordBuffer) override { return NotSupported(u"sacGetRecordByID"); }

protected:
  ~MemorySqlCursor() override = default;
  void PrepareDestroy() override {
    // The base's preparation runs first, so the hook sees the cursor as the base leaves it.
    MemoryCursorT::PrepareDestroy();
    if (DuringPrepareDestroy) DuringPrepareDestroy(*this);
  }
};

// Every statement step answers not supported.
class MemoryStatement : public TnxAbstractStatement {
  REVUROV_SERVER_OBJECT_CLASS(MemoryStatement, TnxAbstractStatement)
  MemoryStatement(TnxAbstractDatabase* aDatabase, uint32_t aTimeout) : TnxAbstractStatement(aDatabase, aTimeout) {}
  uint32_t Prepare(TnxStatementType, std::u16string_view, platform::TStream*) override { return NotSupported(u"Prepare"); }
  uint32_t Exec(TnxAbstractCursor*& aCursor, TnxOpenMode, platform::TStream*) override {
    // The out cursor is cleared before the refusal so the caller never holds a stale pointer.
    aCursor = nullptr;
    return NotSupported(u"Exec");
  }
  uint32_t SetParams(const TnxSqlParamList&, platform::TStream*) override { return NotSupported(u"SetParams"); }
  uint32_t GetParams(TnxSqlParamList&, platform::TStream*) override { return NotSupported(u"GetParams"); }
};

// Transactions are only a nesting level; nothing is kept or undone.
class MemoryTransContext : public TnxAbstractTransContext {
  REVUROV_SERVER_OBJECT_CLASS(MemoryTransContext, TnxAbstractTransContext)
  MemoryTransContext(TnxAbstractSession* aSession, uint32_t aTimeout, MemoryEngine& aEngine)
      : TnxAbstractTransContext(aSession, aTimeout), mtcEngine(aEngine) {}

  // Each start, with or without cursors, adds one level.
  uint32_t TransactionStart(bool, bool) override { ++Level; return 0; }
  uint32_t TransactionStartWith(bool, bool, std::span<TnxAbstractCursor* const>) override { ++Level; return 0; }
  // Commit and rollback each take a level off but never go below 0: two starts and three commits
  // end at 0.
  uint32_t TransactionCommit() override { if (Level > 0) --Level; return 0; }
  uint32_t TransactionRollback() override { if (Level > 0) --Level; return 0; }
  uint32_t TransactionCorrupted() override { return 0; }
  uint32_t TransactionGetLevel(int32_t& aTransLevel) override { aTransLevel = Level; return 0; }
  // Only the level is filled in; other fields of aTransInfo are left as they came.
  uint32_t TransactionGetInfo(TnxTransactionInfo& aTransInfo, bool) override {
    aTransInfo.tiLevel = Level;
    return 0;
  }
  void atcForceRollback() override;

  // Per context; the engine's ForcedRollbacks counts across all contexts.
  int32_t Level = 0;
  int ForcedRollbacks = 0;

private:
  MemoryEngine& mtcEngine;
};

// Databases open cursors on MemoryEngine::Tables and leave all table maintenance unsupported.
class MemoryDatabase : public TnxAbstractDatabase {
  REVUROV_SERVER_OBJECT_CLASS(MemoryDatabase, TnxAbstractDatabase)
  MemoryDatabase(TnxAbstractSession* aSession, TnxAbstractTransContext* aTransContext, uint32_t aTimeout,
                 MemoryEngine& aEngine)
      : TnxAbstractDatabase(aSession, aTransContext, aTimeout), mdEngine(aEngine) {}

  uint32_t TableExists(std::u16string_view aTableName, std::u16string_view, bool& aExists, bool aAllowSystem) override;
  uint32_t CursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName, std::u16string_view,
                      TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout,
                      std::u16string_view aIndexName, int32_t aIndexID, bool aAllowSystem, TnxCursorOpenOptions,
                      uint32_t aFilterTimeout, const platform::TStringList*) override;
  // The caller receives the statement as a raw pointer released from the creating smart pointer.
  uint32_t StatementAlloc(TnxAbstractStatement*& aStatement, uint32_t aTimeout) override {
    aStatement = nxCreateServerObject<MemoryStatement>(this, aTimeout).release();
    return 0;
  }
  uint32_t StatementExecDirect(uint32_t, TnxStatementType, std::u16string_view, platform::TStream*,
                               const TnxSqlParamList&, platform::TStream*, TnxAbstractCursor*& aCursor, TnxOpenMode,
                               platform::TStream*, platform::TStream*, TnxStatementExecDirectPhase& aPhase) override {
    // Both outputs are set before the refusal, the phase to sedAlloc.
    aCursor = nullptr;
    aPhase = sedAlloc;
    return NotSupported(u"StatementExecDirect");
  }
  // A cursor on the table; nil when it does not open.
  MemoryCursor* OpenCursor(std::u16string_view aTableName, TnxOpenMode aOpenMode = omReadWrite);
  // Sets the base's adCursorAutoFree directly.
  void SetCursorAutoFree(bool aValue) { adCursorAutoFree = aValue; }

  // The rest of the catalogue is not what these tests look at.
  uint32_t TableBuild(bool, std::u16string_view, std::u16string_view, TnxDataDictionary*, TnxTableScope, bool) override { return NotSupported(u"TableBuild"); }
  uint32_t TablePack(std::u16string_view, std::u16string_view, TnxAbstractTaskInfo*&) override { return NotSupported(u"TablePack"); }
  uint32_t TableBackup(std::u16string_view, std::u16string_view, TnxAbstractDatabase*, TnxAbstractTaskInfo*&) override { return NotSupported(u"TableBackup"); }
  uint32_t TableRebuildIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t, TnxAbstractTaskInfo*&) override { return NotSupported(u"TableRebuildIndex"); }
  uint32_t TableRestructure(std::u16string_view, std::u16string_view, TnxDataDictionary*, TnxBaseTableMapperDescriptor*, bool, TnxAbstractTaskInfo*&) override { return NotSupported(u"TableRestructure"); }
  uint32_t TableAddField(std::u16string_view, std::u16string_view, TnxFieldDescriptor*) override { return NotSupported(u"TableAddField"); }
  uint32_t TableAddIndex(std::u16string_view, std::u16string_view, TnxIndexDescriptor*, bool) override { return NotSupported(u"TableAddIndex"); }
  uint32_t TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t) override { return NotSupported(u"TableDropIndex"); }
  uint32_t TableRename(std::u16string_view, std::u16string_view, std::u16string_view) override { return NotSupported(u"TableRename"); }
  uint32_t TableRecover(std::u16string_view, std::u16string_view, TnxAbstractTaskInfo*&) override { return NotSupported(u"TableRecover"); }
  uint32_t TableVerifyChecksum(std::u16string_view, std::u16string_view, bool, bool, TnxAbstractTaskInfo*&) override { return NotSupported(u"TableVerifyChecksum"); }
  uint32_t TableDelete(std::u16string_view, std::u16string_view) override { return NotSupported(u"TableDelete"); }
  uint32_t TableEmpty(std::u16string_view, std::u16string_view) override { return NotSupported(u"TableEmpty"); }
  uint32_t TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view) override { return NotSupported(u"TableChangePassword"); }
  uint32_t TableGetDictionary(std::u16string_view, std::u16string_view, TnxDataDictionary*) override { return NotSupported(u"TableGetDictionary"); }
  uint32_t TableGetList(platform::TStringList&) override { return NotSupported(u"TableGetList"); }
  uint32_t TableAutoIncGet(std::u16string_view, std::u16string_view, uint32_t&) override { return NotSupported(u"TableAutoIncGet"); }
  uint32_t GetChangedTables(platform::TStringList&) override { return NotSupported(u"GetChangedTables"); }
  uint32_t GetFreespace(int64_t&) override { return NotSupported(u"GetFreespace"); }
  uint32_t GetPath(std::u16string&) override { return NotSupported(u"GetPath"); }
  uint32_t GetAlias(std::u16string&) override { return NotSupported(u"GetAlias"); }

protected:
  // Counts each destroyed database in the engine's DatabasesFreed.
  ~MemoryDatabase() override;

private:
  MemoryEngine& mdEngine;
};

// A task that always reports itself unfinished; only Cancel has an effect beyond it.
class MemoryTaskInfo : public TnxAbstractTaskInfo {
  REVUROV_SERVER_OBJECT_CLASS(MemoryTaskInfo, TnxAbstractTaskInfo)
  MemoryTaskInfo(TnxAbstractSession* aSession, int* aCancels) : TnxAbstractTaskInfo(aSession), mtiCancels(aCancels) {}
  uint32_t GetStatus(bool& aCompleted, TnxTaskStatus& aStatus) override {
    // Never completed, with a zeroed status, however often it is asked.
    aCompleted = false;
    aStatus = {};
    return 0;
  }
  // The task never stops by itself.
  uint32_t Cancel() override {
    // Cancels are counted in the caller's int when one was given; nil counts nothing.
    if (mtiCancels) ++*mtiCancels;
    return 0;
  }

private:
  // Not owned; it must outlive the task info.
  int* mtiCancels;
};

// Sessions open MemoryDatabase objects on the engine's Aliases and create MemoryTransContext
// objects; alias and password management is unsupported.
class MemorySession : public TnxAbstractSession {
  REVUROV_SERVER_OBJECT_CLASS(MemorySession, TnxAbstractSession)
  MemorySession(MemoryEngine& aEngine, std::u16string_view aUserName, std::u16string_view aConnectedFrom,
                uint32_t aTimeout);

  uint32_t DatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType, std::u16string_view aAlias,
                        TnxAbstractTransContext* aTransContext, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                        uint32_t aTimeout) override;
  uint32_t TransContextCreate(TnxAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
  // aCancels, when given, counts calls to the task's Cancel.
  MemoryTaskInfo* AddTaskInfo(int* aCancels = nullptr);
  // Sets the base's asAuthenticated directly.
  void SetAuthenticated(bool aValue) { asAuthenticated = aValue; }

  uint32_t AliasAdd(std::u16string_view, std::u16string_view, bool) override { return NotSupported(u"AliasAdd"); }
  uint32_t AliasDelete(std::u16string_view) override { return NotSupported(u"AliasDelete"); }
  uint32_t AliasModify(std::u16string_view, std::u16string_view, std::u16string_view, bool) override { return NotSupported(u"AliasModify"); }
  uint32_t AliasGetList(TnxAliasDescriptors&) override { return NotSupported(u"AliasGetList"); }
  uint32_t AliasGetPath(std::u16string_view, std::u16string&) override { return NotSupported(u"AliasGetPath"); }
  uint32_t PasswordAdd(std::u16string_view) override { return NotSupported(u"PasswordAdd"); }
  uint32_t PasswordRemove(std::u16string_view) override { return NotSupported(u"PasswordRemove"); }
  uint32_t PasswordRemoveAll() override { return NotSupported(u"PasswordRemoveAll"); }
  uint32_t CloseInactiveFolders() override { return NotSupported(u"CloseInactiveFolders"); }
  uint32_t CloseInactiveTables() override { return NotSupported(u"CloseInactiveTables"); }
  uint32_t GetRegisteredClassList(TnxClassListType, platform::TStringList&) override { return NotSupported(u"GetRegisteredClassList"); }

protected:
  ~MemorySession() override = default;

private:
  MemoryEngine& msEngine;
};

class MemoryEngine : public TestEngine {
public:
  explicit MemoryEngine(platform::TComponent* aOwner) : TestEngine(aOwner) {}

  // The unnamed password and last arguments are not used.
  uint32_t SessionOpenEx(TnxAbstractServerObject*& aSession, std::u16string_view aUserName, std::u16string_view,
                         std::u16string_view aConnectedFrom, uint32_t aTimeout, int32_t) override {
    auto session = nxCreateServerObject<MemorySession>(*this, aUserName, aConnectedFrom, aTimeout);
    // The raw pointer is taken before the session is moved into SessionAdded, which leaves the
    // local pointer empty.
    aSession = session.get();
    SessionAdded(std::move(session));
    return 0;
  }
  bool KeepSessionStats() const override { return false; }
  MemorySession* OpenMemory(std::u16string_view aUserName = u"", std::u16string_view aConnectedFrom = u"",
                            uint32_t aTimeout = 0) {
    TnxAbstractServerObject* session = nullptr;
    // An empty password and the default client version; the result is not looked at because
    // SessionOpenEx always returns 0.
    SessionOpenEx(session, aUserName, u"", aConnectedFrom, aTimeout, nxDefaultClientVersion);
    // The cast holds because SessionOpenEx only creates MemorySession objects.
    return static_cast<MemorySession*>(session);
  }

  // DatabaseOpen refuses any alias not in this set with nxeUnknownDatabase.
  std::set<std::u16string> Aliases{u"Data"};
  // Names starting with '$' count as system tables in TableExists; CursorOpen checks only that the
  // name is in the set.
  std::set<std::u16string> Tables{u"Customers", u"$System"};
  // Set as ALLOWSYSTEMTABLEACCESS of every database opened (none when empty).
  std::u16string NewDatabaseAllowSystem;
  // How RunInner ends, for TableExists and the table stream methods.
  InnerOutcome Inner = InnerOutcome::Succeed;
  // Runs inside the inner operation of a temporary database.
  std::function<void()> DuringInner;
  // Nonzero: TransContextCreate fails with this code.
  uint32_t RefuseContexts = 0;
  // Every DatabaseOpen call in order, including refused ones.
  std::vector<DatabaseOpenCall> Opens;
  // Bumped by each MemoryDatabase destructor.
  int DatabasesFreed = 0;
  // Bumped by every context's atcForceRollback.
  int ForcedRollbacks = 0;
  // The aAllowSystem of the last TableExists call.
  bool LastAllowSystem = false;
  // "table/stream" of the last stream read or write, as "Customers/info" for stream "info" of
  // Customers.
  std::u16string LastStream;
  // What a table stream read writes out and a write replaces, shared by every cursor of the
  // engine.
  std::string StoredBytes = "stream bytes";
  // Record layouts of tables whose cursors read records (not owned).
  std::map<std::u16string, TnxDataDictionary*> Layouts;
  // Every CursorOpen call in order, including refused ones.
  std::vector<CursorOpenCall> CursorOpens;
  // Nonzero: CursorOpen fails with this code before the table is looked up.
  uint32_t RefuseCursors = 0;
  // Bumped by each memory cursor destructor.
  int CursorsFreed = 0;

  uint32_t RunInner() {
    // DuringInner runs first, even when the outcome then fails or raises.
    if (DuringInner) DuringInner();
    // Raise throws nxeTableDoesNotExist as an exception rather than returning a code.
    if (Inner == InnerOutcome::Raise) throw EnxBaseException(nxeTableDoesNotExist);
    return Inner == InnerOutcome::Fail ? kInnerFailure : 0;
  }
};

template <class Base>
MemoryCursorT<Base>::~MemoryCursorT() {
  ++mcEngine.CursorsFreed;
}

template <class Base>
uint32_t MemoryCursorT<Base>::TableStreamRead(std::u16string_view aStreamName, platform::TStream& aStream) {
  // Set before the inner run, so a failed or raising run still shows which stream was asked for.
  mcEngine.LastStream = mcTable + u"/" + std::u16string(aStreamName);
  if (uint32_t result = mcEngine.RunInner()) return result;
  // The stored bytes go into aStream through its Write, so what a write stored comes back whole.
  aStream.Write(mcEngine.StoredBytes.data(), int64_t(mcEngine.StoredBytes.size()));
  return 0;
}

template <class Base>
uint32_t MemoryCursorT<Base>::TableStreamWrite(std::u16string_view aStreamName, platform::TStream& aStream) {
  mcEngine.LastStream = mcTable + u"/" + std::u16string(aStreamName);
  if (uint32_t result = mcEngine.RunInner()) return result;
  // The whole stream is taken from its size, and StoredBytes changes only after the inner run
  // succeeds.
  std::string bytes(size_t(aStream.GetSize()), '\0');
  // The caller may leave the stream positioned at its end after filling it, so reading starts from
  // the beginning.
  aStream.Seek(0, platform::TSeekOrigin::soBeginning);
  aStream.Read(bytes.data(), int64_t(bytes.size()));
  mcEngine.StoredBytes = bytes;
  return 0;
}

inline void MemoryTransContext::atcForceRollback() {
  ++ForcedRollbacks;
  ++mtcEngine.ForcedRollbacks;
  // The level drops to 0 whatever its depth.
  Level = 0;
}

inline MemoryDatabase::~MemoryDatabase() { ++mdEngine.DatabasesFreed; }

inline uint32_t MemoryDatabase::TableExists(std::u16string_view aTableName, std::u16string_view, bool& aExists,
                                            bool aAllowSystem) {
  // Recorded before the inner run, so even failed calls leave it.
  mdEngine.LastAllowSystem = aAllowSystem;
  if (uint32_t result = mdEngine.RunInner()) return result;
  // "Customers" exists; "$System" exists only with aAllowSystem; names not in Tables never exist.
  aExists = mdEngine.Tables.count(std::u16string(aTableName)) > 0 && (aAllowSystem || !aTableName.starts_with(u'$'));
  return 0;
}

inline uint32_t MemoryDatabase::CursorOpen(TnxAbstractCursor*& aCursor, std::u16string_view aTableName,
                                           std::u16string_view, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                                           uint32_t aTimeout, std::u16string_view aIndexName, int32_t aIndexID,
                                           bool aAllowSystem, TnxCursorOpenOptions, uint32_t aFilterTimeout,
                                           const platform::TStringList*) {
  // Cleared first so every failure leaves the caller a nil cursor.
  aCursor = nullptr;
  mdEngine.CursorOpens.push_back({std::u16string(aTableName), aOpenMode, aShareMode, aTimeout,
                                  std::u16string(aIndexName), aIndexID, aAllowSystem, aFilterTimeout});
  // RefuseCursors wins over an unknown table.
  if (mdEngine.RefuseCursors) return mdEngine.RefuseCursors;
  if (!mdEngine.Tables.count(std::u16string(aTableName))) return nxeTableDoesNotExist;
  // A table without a layout gets a cursor with a nil dictionary and no record layout.
  auto layout = mdEngine.Layouts.find(std::u16string(aTableName));
  try {
    aCursor = nxCreateServerObject<MemoryCursor>(this, aTimeout, mdEngine, std::u16string(aTableName),
                                                 layout == mdEngine.Layouts.end() ? nullptr : layout->second)
                  .release();
  } catch (const std::exception& e) {
    // An exception from creating the cursor is turned into a result code.
    return asoConvertException(e);
  }
  return 0;
}

inline MemoryCursor* MemoryDatabase::OpenCursor(std::u16string_view aTableName, TnxOpenMode aOpenMode) {
  TnxAbstractCursor* cursor = nullptr;
  // Shared mode, the database's timeout, no index name, index ID -1, no system access, no options
  // and no filter timeout; the result code is dropped, so a refused open gives nil.
  CursorOpen(cursor, aTableName, u"", aOpenMode, smShared, Timeout(), u"", -1, false, 0, 0, nullptr);
  // The cast holds because CursorOpen only creates MemoryCursor objects.
  return static_cast<MemoryCursor*>(cursor);
}

inline MemorySession::MemorySession(MemoryEngine& aEngine, std::u16string_view aUserName,
                                    std::u16string_view aConnectedFrom, uint32_t aTimeout)
    : TnxAbstractSession(&aEngine, aUserName, u"", aConnectedFrom, aTimeout), msEngine(aEngine) {}

inline uint32_t MemorySession::DatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                            std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                                            TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout) {
  // Cleared first so every failure leaves nil.
  aDatabase = nullptr;
  msEngine.Opens.push_back({std::u16string(aAliasType), std::u16string(aAlias), aTransContext != nullptr, aOpenMode,
                            aShareMode, aTimeout});
  // The alias type is recorded but not checked; only the alias decides.
  if (!msEngine.Aliases.count(std::u16string(aAlias))) return nxeUnknownDatabase;
  try {
    auto database = nxCreateServerObject<MemoryDatabase>(this, aTransContext, aTimeout, msEngine);
    // An empty NewDatabaseAllowSystem leaves the option untouched.
    if (!msEngine.NewDatabaseAllowSystem.empty())
      database->OptionSet(nxAllowSystemTableAccessOption, msEngine.NewDatabaseAllowSystem);
    aDatabase = database.release();
  } catch (const std::exception& e) {
    // An exception while creating the database or setting its option becomes a result code, and
    // aDatabase stays nil.
    return asoConvertException(e);
  }
  return 0;
}

inline uint32_t MemorySession::TransContextCreate(TnxAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = nullptr;
  // A refusal leaves aTransContext nil.
  if (msEngine.RefuseContexts) return msEngine.RefuseContexts;
  aTransContext = nxCreateServerObject<MemoryTransContext>(this, aTimeout, msEngine).release();
  return 0;
}

inline MemoryTaskInfo* MemorySession::AddTaskInfo(int* aCancels) {
  // The caller gets a raw pointer; the session is passed as the task's session.
  return nxCreateServerObject<MemoryTaskInfo>(this, aCancels).release();
}

}  // namespace revurov::testing
