/*
 * Keeps a table cursor's uncommitted blob changes on this side. Each created, modified or deleted
 * blob gets a record in a private result-set table keyed by RefNr, InsertLSN, FieldNo and BlobNr,
 * and that record's CacheBlobNr names a local blob in the blob engine that holds the new content.
 * Unchanged blobs are read from, and first changes are copied from, a cached copy found through
 * the table's cached-blobs index. The remote side lists pending changes through GetBlobCacheInfos
 * and confirms them with BlobCacheFlushed; AfterModify then turns confirmed local blobs into
 * cached copies, while AfterDelete, BlobsCancel and PrepareDestroy drop entries along with their
 * local blobs. cbhCacheRecord is shared state: a successful cbhFindCacheRecord positions the
 * cursor and fills it, and the modify, clear-mark and delete steps act on that current entry.
 */
#include "server/blobs/cached_blob_handler.h"

#include <algorithm>
#include <utility>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/shared_infos.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/lazy_publish.h"
#include "platform/rtl/endian.h"
#include "server/blobs/blob_chunk_copy.h"
#include "server/blobs/blob_handler_steps.h"
#include "server/cursors/server_table_cursor.h"
#include "server/cursors/table_cursor_frames.h"
#include "server/engines/blob_cache_key_engine.h"
#include "server/server_database.h"
#include "server/server_table.h"

namespace revurov {

namespace {

// Fields of the private table; the first four are the key.
constexpr int32_t kCachedBlobHandlerRefNr = 0, kCachedBlobHandlerInsertLSN = 1, kCachedBlobHandlerFieldNo = 2, kCachedBlobHandlerBlobNr = 3, kState = 4, kCacheBlobNr = 5,
                  kCacheFileName = 6, kFlushed = 7, kEverFlushed = 8;
// Capacity of the file name field in UTF-16 units. cbhCurrentEntry treats the field length as
// bytes, and cbhInsertCacheRecord writes only while two bytes stay free at the end, so a 520-byte
// field keeps at most 259 units plus a zero; BlobCreateFile refuses names of 260 units or more to
// match.
constexpr int32_t kFileNameUnits = 260;
// The largest uint32_t, passed by BlobWrite as the copy limit: being nonzero, it selects the
// copying branch of cbhCopyCached, and no blob length exceeds it.
constexpr uint32_t kCachedBlobHandlerCopyAll = 0xFFFFFFFFu;

// The private table's layout, shared by every handler: created on first use by
// CachedBlobDictionary, read through an acquire load and deleted by FreeCachedBlobDictionary.
TnxDataDictionary* gCachedBlobDictionary = nullptr;

// Builds that layout: nine fields in the order of the constants above and, in place of the
// dictionary's own indices, one default index over the first four fields. A throw from any step
// deletes the half-built dictionary and passes on.
TnxDataDictionary* NewCachedBlobDictionary() {
  auto* dict = new TnxDataDictionary();
  try {
    TnxFieldsDescriptor& fields = dict->FieldsDescriptor();
    fields.AddField(u"RefNr", u"", nxtInt64, 0, 0, true);
    fields.AddField(u"InsertLSN", u"", nxtInt64, 0, 0, true);
    fields.AddField(u"FieldNo", u"", nxtInt32, 0, 0, true);
    fields.AddField(u"BlobNr", u"", nxtInt64, 0, 0, true);
    fields.AddField(u"BlobStateInfo", u"", nxtByte, 0, 0, true);
    fields.AddField(u"CacheBlobNr", u"", nxtInt64, 0, 0, false);
    fields.AddField(u"CacheFileName", u"", nxtWideString, kFileNameUnits, 0, false);
    fields.AddField(u"Flushed", u"", nxtBoolean, 0, 0, false);
    fields.AddField(u"EverFlushed", u"", nxtBoolean, 0, 0, false);
    dict->RemoveIndicesDescriptor();
    TnxMainIndicesDescriptor* indices = dict->AddIndicesDescriptor();
    auto* key = static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"Default", 0, idNone, u"", &TnxNoNullCompKeyDescriptor::ClassInfo())->KeyDescriptor());
    // The key order RefNr, InsertLSN, FieldNo, BlobNr lets cbhRangeOn select all of a record's
    // entries by the first one or two fields.
    for (int32_t field : {kCachedBlobHandlerRefNr, kCachedBlobHandlerInsertLSN, kCachedBlobHandlerFieldNo, kCachedBlobHandlerBlobNr}) key->Add(field);
    indices->SetDefaultIndex(0);
  } catch (...) {
    delete dict;
    throw;
  }
  return dict;
}

using TTimeoutNesting = TnxTimeoutNestingGuard;

TnxBaseTransaction& CachedBlobHandlerNeedTrans(TnxBaseTransaction* aTrans) { return nxBlobHandlerTrans(aTrans); }

// Resets the private cursor's range on every way out.
class TRangeGuard {
public:
  explicit TRangeGuard(TnxServerTableCursor* aCursor) noexcept : rgCursor(aCursor) {}
  ~TRangeGuard() {
    if (rgCursor) rgCursor->sbcRangeReset();
  }
  TRangeGuard(const TRangeGuard&) = delete;
  TRangeGuard& operator=(const TRangeGuard&) = delete;

private:
  TnxServerTableCursor* rgCursor;
};

}  // namespace

// One private record as read.
struct TnxCachedBlobHandler::TEntry {
  TnxRecID RecID;
  int32_t FieldNo = -1;
  TnxBlobNr BlobNr = 0;
  TnxCachedBlobStateInfo State = cbsiCreated;
  // 0 means no local blob; created-file and deleted entries hold none.
  TnxBlobNr CacheBlobNr = 0;
  std::u16string CacheFileName;
  bool Flushed = false;
  bool EverFlushed = false;
  // cbsiCreatedFile is not live, so writes, truncations and replacements of a blob made by
  // BlobCreateFile fail as holding nothing here, and so do reads that do not ask for the old
  // content.
  bool Live() const noexcept { return State == cbsiCreated || State == cbsiModified; }
};

// ---- the private table's layout ----

TnxDataDictionary& TnxCachedBlobHandler::CachedBlobDictionary() {
  // Creates the layout once through nxCreateAndEnter; the enter and leave callbacks do nothing, so
  // only the creation matters.
  nxCreateAndEnter(gCachedBlobDictionary, &NewCachedBlobDictionary, [](TnxDataDictionary&) {},
                   [](TnxDataDictionary&) {});
  return *std::atomic_ref<TnxDataDictionary*>(gCachedBlobDictionary).load(std::memory_order_acquire);
}

void TnxCachedBlobHandler::FreeCachedBlobDictionary() noexcept {
  delete std::atomic_ref<TnxDataDictionary*>(gCachedBlobDictionary).exchange(nullptr);
}

// ---- life ----

TnxCachedBlobHandler::TnxCachedBlobHandler(TnxServerTableCursor* aOwner, TnxBaseBlobEngine* aBlobEngine,
                                           TnxBaseBlobLinkHandler* aBlobLinkHandler,
                                           TnxFieldsDescriptor* aFieldsDescriptor)
    : TnxBaseBlobHandler(aOwner),
      cbhOwner(aOwner),
      cbhBlobEngine(aBlobEngine),
      cbhBlobLinkHandler(aBlobLinkHandler),
      cbhFieldsDescriptor(aFieldsDescriptor) {
  // Creates the shared layout now; the private table itself opens only on the first change.
  CachedBlobDictionary();
  // cbhBlobFields lists the owner's blob field numbers in order; GetBlobs matches marked bits by
  // position in this list.
  if (cbhFieldsDescriptor) cbhFieldsDescriptor->HasBlobFields(cbhBlobFields);
  nxBlobHandlerLinkMethods(*this, cbhBlobLinkHandler, cbhLinkRead, cbhLinkGetLength);
  TnxCacheableInfo* info = nullptr;
  if (aOwner && aOwner->TableDescriptor()) aOwner->TableDescriptor()->IsCacheable(info, tcsIsCache, false);
  TnxCacheableInfoRef infoRef = TnxCacheableInfoRef::Adopt(info);
  TnxBaseIndicesEngine* internal = aOwner && aOwner->Table() ? aOwner->Table()->InternalIndicesEngine() : nullptr;
  // The cached-blobs index is used only when the cacheable info names one within range of the
  // internal indices. Without it, reading unchanged blobs and BlobAddToCache answer not supported,
  // while GetBlobs and the index work of AfterDelete and AfterModify do nothing.
  if (info && internal && info->ciCachedBlobsIndex >= 0 && info->ciCachedBlobsIndex < internal->IndexCount()) {
    cbhCachedBlobsIndexEngine = &internal->Indices(info->ciCachedBlobsIndex);
    cbhCachedBlobsIndexPath = cbhCachedBlobsIndexEngine->CreateIndexPath();
  }
}

TnxCachedBlobHandler::~TnxCachedBlobHandler() { cbhFreeCache(); }

void TnxCachedBlobHandler::PrepareDestroy() {
  TnxBaseBlobHandler::PrepareDestroy();
  // Local blobs of changes never merged are named by no record and no
  // index entry: without this they would stay in the table for good.
  if (cbhCache && !cbhCacheGone && cbhOwner && !cbhOwner->IsReadOnly()) {
    try {
      TTimeoutNesting nesting;
      // Cancelling with RefNr 0 drops every private entry and its local blob inside the owner's
      // own write transaction, and only when the private table holds entries.
      if (NeedNested())
        nxTableCursorOwnWrite(*cbhOwner, true, [&](TnxServerTransaction& aTrans) { return cbhCancel(aTrans, 0); });
    } catch (...) {
      // Failures only become the thread's last error; the private table is freed below either way.
      asoConvertCurrentException();
    }
  }
  cbhFreeCache();
}

void TnxCachedBlobHandler::cbhFreeCache() noexcept {
  nxFreePrivateBlobTable(cbhCache, cbhCacheGone, cbhCacheRecord, cbhCacheRecordAsKey);
  cbhCachedBlobsIndexPath.reset();
}

// ---- the private table ----

void TnxCachedBlobHandler::cbhEnsureCache() {
  // Once the database has freed the private table it is not reopened, so every later call that
  // must add an entry fails with this blob error.
  if (cbhCacheGone) throw EnxBaseException(nxeBlobError, u"The private BLOB table of the cursor is gone", {});
  if (cbhCache) return;
  cbhCache =
      nxOpenPrivateBlobTable(*cbhOwner, CachedBlobDictionary(), cbhCacheGone, cbhCacheRecord, cbhCacheRecordAsKey);
}

void TnxCachedBlobHandler::cbhPutKey(uint8_t* aRecord, const TnxRecID& aRecID, int32_t aFieldNo,
                                     TnxBlobNr aBlobNr) const {
  TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
  fields.InitRecord(aRecord);
  // 0 stands for "none" in the record ID; the key holds zero bytes either
  // way. The field number keeps -1: as null it would key like field 0.
  fields.SetRecordField(kCachedBlobHandlerRefNr, aRecord, aRecID.ridRefNr == 0 ? nullptr : &aRecID.ridRefNr);
  fields.SetRecordField(kCachedBlobHandlerInsertLSN, aRecord, aRecID.ridInsertLSN == 0 ? nullptr : &aRecID.ridInsertLSN);
  fields.SetRecordField(kCachedBlobHandlerFieldNo, aRecord, &aFieldNo);
  fields.SetRecordField(kCachedBlobHandlerBlobNr, aRecord, &aBlobNr);
}

// Decodes cbhCacheRecord, the buffer the last find or get-next filled. Null fields read as 0, and
// a null FieldNo as -1; BlobNr is read without a null test because cbhPutKey always sets it. The
// file name ends at the first zero unit or at the field's end.
TnxCachedBlobHandler::TEntry TnxCachedBlobHandler::cbhCurrentEntry() const {
  TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
  const uint8_t* rec = cbhCacheRecord.data();
  auto at = [&](int32_t aField) { return rec + fields.FieldDescriptor(aField)->Offset(); };
  auto null = [&](int32_t aField) { return fields.IsRecordFieldNull(aField, rec); };
  TEntry entry;
  entry.RecID.ridRefNr = null(kCachedBlobHandlerRefNr) ? 0 : platform::LoadLE<int64_t>(at(kCachedBlobHandlerRefNr));
  entry.RecID.ridInsertLSN = null(kCachedBlobHandlerInsertLSN) ? 0 : platform::LoadLE<int64_t>(at(kCachedBlobHandlerInsertLSN));
  entry.FieldNo = null(kCachedBlobHandlerFieldNo) ? -1 : platform::LoadLE<int32_t>(at(kCachedBlobHandlerFieldNo));
  entry.BlobNr = platform::LoadLE<int64_t>(at(kCachedBlobHandlerBlobNr));
  entry.State = TnxCachedBlobStateInfo(*at(kState));
  entry.CacheBlobNr = null(kCacheBlobNr) ? 0 : platform::LoadLE<int64_t>(at(kCacheBlobNr));
  if (!null(kCacheFileName)) {
    const uint8_t* text = at(kCacheFileName);
    const int32_t units = fields.FieldDescriptor(kCacheFileName)->Length() / 2;
    for (int32_t i = 0; i < units; ++i) {
      const char16_t c = platform::LoadLE<uint16_t>(text + 2 * i);
      if (c == 0) break;
      entry.CacheFileName.push_back(c);
    }
  }
  entry.Flushed = !null(kFlushed) && *at(kFlushed) != 0;
  entry.EverFlushed = !null(kEverFlushed) && *at(kEverFlushed) != 0;
  return entry;
}

// Looks up one entry by its full four-field key, without opening the private table. Not found, end
// of table and no current record give an empty TFound; any other failure throws. On success the
// private cursor stands on the entry and cbhCacheRecord holds it, which cbhModifyCurrent,
// cbhClearFlushMark, cbhDeleteCurrent and BlobFree's delete depend on.
TnxCachedBlobHandler::TFound TnxCachedBlobHandler::cbhFindCacheRecord(const TnxRecID& aRecID, int32_t aFieldNo,
                                                                      TnxBlobNr aBlobNr) {
  TFound found;
  if (!cbhCache || cbhCacheGone) return found;
  cbhPutKey(cbhCacheRecordAsKey.data(), aRecID, aFieldNo, aBlobNr);
  const uint32_t result =
      cbhCache->sbcRecordGetForKey(4, 0, false, cbhCacheRecordAsKey.data(), cbhCacheRecord.data(), true, true);
  if (result == nxeRecordNotFound || result == nxeAtEndOfTable || result == nxeNoCurrentRecord) return found;
  nxBlobHandlerCheck(result);
  const TEntry entry = cbhCurrentEntry();
  found.Found = true;
  found.State = entry.State;
  found.CacheBlobNr = entry.CacheBlobNr;
  found.Flushed = entry.Flushed;
  found.EverFlushed = entry.EverFlushed;
  return found;
}

void TnxCachedBlobHandler::cbhInsertCacheRecord(const TnxRecID& aRecID, int32_t aFieldNo,
                                                std::u16string_view aFileName, TnxBlobNr aCacheBlobNr,
                                                TnxCachedBlobStateInfo aState, TnxBlobNr aBlobNr) {
  cbhEnsureCache();
  TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
  uint8_t* rec = cbhCacheRecord.data();
  // The record is built in cbhCacheRecord, so after an insert that buffer no longer holds any
  // entry found before.
  cbhPutKey(rec, aRecID, aFieldNo, aBlobNr);
  const uint8_t state = aState;
  fields.SetRecordField(kState, rec, &state);
  // Each unset field stays null: an empty name, a CacheBlobNr of 0 and both flush marks, which
  // cbhCurrentEntry reads back as empty, 0 and false.
  if (!aFileName.empty()) {
    std::vector<uint8_t> text(size_t(fields.FieldDescriptor(kCacheFileName)->Length()), 0);
    for (size_t i = 0; i < aFileName.size() && 2 * i + 2 < text.size(); ++i)
      platform::StoreLE<uint16_t>(text.data() + 2 * i, aFileName[i]);
    fields.SetRecordField(kCacheFileName, rec, text.data());
  }
  if (aCacheBlobNr != 0) fields.SetRecordField(kCacheBlobNr, rec, &aCacheBlobNr);
  // A failed insert throws, whereas the modify and delete steps answer a blob error.
  nxBlobHandlerCheck(cbhCache->sbcRecordInsert(nxltNoLock, 0, rec, nullptr));
}

// Acts on the current entry left by cbhFindCacheRecord. Clearing the flush mark makes the change
// pending for the remote side again, while EverFlushed keeps its value; aClearLocal also forgets
// the local blob, which the caller deletes.
uint32_t TnxCachedBlobHandler::cbhModifyCurrent(TnxCachedBlobStateInfo aState, bool aClearLocal) {
  TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
  uint8_t* rec = cbhCacheRecord.data();
  const uint8_t state = aState;
  fields.SetRecordField(kState, rec, &state);
  if (aClearLocal) {
    fields.SetRecordFieldNull(kCacheBlobNr, rec, true);
    fields.SetRecordFieldNull(kCacheFileName, rec, true);
  }
  fields.SetRecordFieldNull(kFlushed, rec, true);
  if (cbhCache->sbcRecordModify(rec, true, nullptr) != 0)
    return cbhInconsistent(u"The private record could not be changed", 0);
  return 0;
}

// After a further change to a flushed entry, makes the entry pending again without touching
// EverFlushed.
uint32_t TnxCachedBlobHandler::cbhClearFlushMark() {
  TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
  fields.SetRecordFieldNull(kFlushed, cbhCacheRecord.data(), true);
  if (cbhCache->sbcRecordModify(cbhCacheRecord.data(), true, nullptr) != 0)
    return cbhInconsistent(u"The private record could not be changed", 0);
  return 0;
}

uint32_t TnxCachedBlobHandler::cbhDeleteCurrent() {
  if (cbhCache->sbcRecordDelete(nullptr, 0) != 0)
    return cbhInconsistent(u"The private record could not be deleted", 0);
  return 0;
}

// Limits the private cursor to the entries of one record. The key is built with FieldNo -1 and
// BlobNr 0, but only its first one or two fields count: for RecID {7, 0} with aRefNrOnly, every
// entry of RefNr 7 is selected, whatever its InsertLSN. The range stays until reset, so each
// caller holds a TRangeGuard.
void TnxCachedBlobHandler::cbhRangeOn(const TnxRecID& aRecID, bool aRefNrOnly) {
  cbhPutKey(cbhCacheRecordAsKey.data(), aRecID, -1, 0);
  const int32_t count = aRefNrOnly ? 1 : 2;
  uint8_t* key = cbhCacheRecordAsKey.data();
  nxBlobHandlerCheck(cbhCache->sbcRangeSet(count, 0, false, key, true, count, 0, false, key, true));
}

// New numbers carry kInternalHigh in their high bits and the incremented counter in the low 32
// bits, so the first number a handler makes has low part 1.
TnxBlobNr TnxCachedBlobHandler::cbhNewBlobNr() noexcept {
  const uint32_t low = cbhCreatedBlobsCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return TnxBlobNr(uint64_t(kInternalHigh) | low);
}

// True only while the open private table holds at least one entry; a failing count answers false.
bool TnxCachedBlobHandler::NeedNested() {
  if (!cbhCache || cbhCacheGone) return false;
  TTimeoutNesting nesting;
  uint32_t count = 0;
  return cbhCache->sbcGetRecordCount(rcoTotalRecordCount, count, false) == 0 && count > 0;
}

// Answers nxeBlobError, with aWhat and the blob number set as its message.
uint32_t TnxCachedBlobHandler::cbhInconsistent(std::u16string_view aWhat, TnxBlobNr aBlobNr) const {
  return EnxBaseException::nxSetMessage(nxeBlobError, u"General BLOB error. %s (BLOB %d)",
                                        {std::u16string(aWhat), int64_t{aBlobNr}});
}

uint32_t TnxCachedBlobHandler::cbhCacheInvalid(TnxBlobNr aBlobNr) const {
  return EnxBaseException::nxSetMessage(nxeCacheInvalid, u"Cache is invalid: BLOB %d is neither changed nor cached",
                                        {int64_t{aBlobNr}});
}

// Gives false and sets aBlobNr to 0 for a missing record or a null field; a non-null field can
// still hold 0, which callers skip themselves.
bool TnxCachedBlobHandler::cbhBlobField(const uint8_t* aRecord, int32_t aField, TnxBlobNr& aBlobNr) const {
  aBlobNr = 0;
  if (!aRecord || cbhFieldsDescriptor->IsRecordFieldNull(aField, aRecord)) return false;
  aBlobNr = platform::LoadLE<int64_t>(aRecord + cbhFieldsDescriptor->FieldDescriptor(aField)->Offset());
  return true;
}

// ---- the index of cached blobs ----

TnxBlobNr TnxCachedBlobHandler::cbhCachedCopy(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                              TnxBlobNr aBlobNr) {
  if (!cbhCachedBlobsIndexEngine) return 0;
  uint8_t key[TnxBlobCacheKeyEngine::kKeyLength];
  TnxBlobCacheKeyEngine::StoreKey(key, aBlobNr, aFieldNo, aRecID);
  TnxBaseIndexPath& path = *cbhCachedBlobsIndexPath;
  if (!cbhCachedBlobsIndexEngine->FindKey(aTrans, key, 0, 0, 0, path, skaEqualFirst, nullptr)) return 0;
  return path.RefNr;
}

TnxBlobNr TnxCachedBlobHandler::CachedCopy(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                           TnxBlobNr aBlobNr) {
  return cbhCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr);
}

// Removes the index entry before deleting the local blob, so the index never names a deleted blob;
// a failed key removal keeps the blob and answers false.
bool TnxCachedBlobHandler::cbhDropCachedCopy(TnxBaseTransaction& aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                             TnxBlobNr aBlobNr) {
  const TnxBlobNr local = cbhCachedCopy(&aTrans, aRecID, aFieldNo, aBlobNr);
  if (local == 0) return false;
  uint8_t key[TnxBlobCacheKeyEngine::kKeyLength];
  TnxBlobCacheKeyEngine::StoreKey(key, aBlobNr, aFieldNo, aRecID);
  if (!cbhCachedBlobsIndexEngine->DeleteKey(aTrans, key, local, 0, cbhCachedBlobsIndexPath.get())) return false;
  cbhBlobEngine->DeleteBlob(aTrans, local);
  return true;
}

// Answers 0 at once for a blob that is already cached; otherwise asks the owning cursor to fetch
// it. When fetching is not supported and there is no remote cursor, the failure gets a message
// naming the blob; any other answer passes through unchanged, so callers look the copy up again.
uint32_t TnxCachedBlobHandler::BlobEnsureCached(TnxBaseTransaction* aTrans, const TnxRecID& aRecID,
                                                int32_t aFieldNo, TnxBlobNr aBlobNr) {
  return bbhGuarded([&]() -> uint32_t {
    if (cbhCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr) != 0) return 0;
    const uint32_t result = cbhOwner->ascBlobRequestCache(aRecID, aFieldNo, aBlobNr);
    if (result == nxeCapabilityNotSupported && !cbhOwner->ascRemoteCursor)
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported,
                                            u"BLOB %d is not cached and no remote cursor can fetch it",
                                            {int64_t{aBlobNr}});
    return result;
  });
}

// Stores aBlob as the cached copy of aBlobNr. An existing copy answers key violation before
// anything is written, and if the key insert still fails, the new local blob is deleted before the
// same answer is given.
uint32_t TnxCachedBlobHandler::BlobAddToCache(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                              TnxBlobNr aBlobNr, uint32_t aLen, const void* aBlob) {
  if (!cbhCachedBlobsIndexEngine) return NotSupported(u"BlobAddToCache");
  return bbhGuarded([&]() -> uint32_t {
    if (aLen > 0 && !aBlob) return nxeInvalidParameter;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    if (cbhCachedCopy(&trans, aRecID, aFieldNo, aBlobNr) != 0)
      return EnxBaseException::nxSetMessage(nxeKeyViolation, u"Key violation. BLOB %d is cached already",
                                            {int64_t{aBlobNr}});
    TnxBlobNr local = 0;
    cbhBlobEngine->AddBlob(trans, local);
    if (aLen > 0) cbhBlobEngine->Write(trans, local, 0, aLen, aBlob);
    uint8_t key[TnxBlobCacheKeyEngine::kKeyLength];
    TnxBlobCacheKeyEngine::StoreKey(key, aBlobNr, aFieldNo, aRecID);
    if (!cbhCachedBlobsIndexEngine->InsertKey(trans, key, local, 0, cbhCachedBlobsIndexPath.get())) {
      cbhBlobEngine->DeleteBlob(trans, local);
      return EnxBaseException::nxSetMessage(nxeKeyViolation, u"Key violation. BLOB %d is cached already",
                                            {int64_t{aBlobNr}});
    }
    return 0;
  });
}

// ---- creating ----

uint32_t TnxCachedBlobHandler::BlobCreate(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                          TnxBlobNr& aBlobNr) {
  // A new blob gets an internal number and a new local blob, recorded as created.
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    const TnxBlobNr number = cbhNewBlobNr();
    TnxBlobNr local = 0;
    cbhBlobEngine->AddBlob(trans, local);
    cbhInsertCacheRecord(aRecID, aFieldNo, {}, local, cbsiCreated, number);
    aBlobNr = number;
    return 0;
  });
}

uint32_t TnxCachedBlobHandler::BlobCreateFile(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                              std::u16string_view aFileName, TnxBlobNr& aBlobNr) {
  return bbhGuarded([&]() -> uint32_t {
    // A name cut to fit would name another file.
    if (aFileName.empty() || aFileName.size() >= size_t(kFileNameUnits))
      return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"A file name of %d characters cannot be kept",
                                            {int64_t(aFileName.size())});
    TTimeoutNesting nesting;
    // The transaction is only checked: a created file keeps its name and gets no local blob.
    CachedBlobHandlerNeedTrans(aTrans);
    const TnxBlobNr number = cbhNewBlobNr();
    cbhInsertCacheRecord(aRecID, aFieldNo, aFileName, 0, cbsiCreatedFile, number);
    aBlobNr = number;
    return 0;
  });
}

uint32_t TnxCachedBlobHandler::BlobCreateLink(TnxBaseTransaction*, const TnxRecID&, int32_t, std::u16string_view,
                                              TnxBlobNr, TnxBlobNr&) {
  return NotSupported(u"BlobCreateLink");
}

// ---- changing ----

uint32_t TnxCachedBlobHandler::BlobDelete(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                          TnxBlobNr aBlobNr) {
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    // An unchanged blob gets a deleted entry of its own, so its deletion becomes pending for the
    // remote side.
    if (!found.Found) {
      cbhInsertCacheRecord(aRecID, aFieldNo, {}, 0, cbsiDeleted, aBlobNr);
      return 0;
    }
    uint32_t result = 0;
    switch (found.State) {
      case cbsiCreated:
      case cbsiCreatedFile:
        // Once the remote side has the blob, its deletion must reach it,
        // also when a later change cleared the flush mark.
        result = found.EverFlushed ? cbhModifyCurrent(cbsiDeleted, true) : cbhDeleteCurrent();
        break;
      case cbsiModified:
        result = cbhModifyCurrent(cbsiDeleted, true);
        break;
      case cbsiDeleted:
        return cbhInconsistent(u"The BLOB is deleted already", aBlobNr);
    }
    // CacheBlobNr was read before the entry changed, so it still names the local blob; a created
    // file has none.
    if (result == 0 && found.CacheBlobNr != 0 && found.State != cbsiCreatedFile)
      cbhBlobEngine->DeleteBlob(trans, found.CacheBlobNr);
    return result;
  });
}

// aBlobDeleted is answered false on every path. A found entry is deleted at the cursor position
// cbhFindCacheRecord left, and its local blob only when the entry is live; an unknown blob is not
// an error.
uint32_t TnxCachedBlobHandler::BlobFree(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                        TnxBlobNr aBlobNr, bool& aBlobDeleted) {
  aBlobDeleted = false;
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (!found.Found) return 0;
    const uint32_t result = cbhCache->sbcRecordDelete(nullptr, 0);
    if (result == 0 && found.Live() && found.CacheBlobNr != 0) cbhBlobEngine->DeleteBlob(trans, found.CacheBlobNr);
    return result;
  });
}

// Starts a change of an unchanged blob: creates a new local blob and records it as modified under
// aBlobNr. An aMaxLength of 0 gives a fresh blob without touching the cache; otherwise the cached
// copy is fetched if needed, looked up again and copied chunk by chunk, with aMaxLength as the
// limit. BlobTruncate passes its new length as that limit, and BlobWrite passes
// kCachedBlobHandlerCopyAll.
uint32_t TnxCachedBlobHandler::cbhCopyCached(TnxBaseTransaction& aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                             TnxBlobNr aBlobNr, uint32_t aMaxLength, TnxBlobNr& aLocal) {
  cbhEnsureCache();
  aLocal = 0;
  TnxBlobNr local = 0;
  if (aMaxLength == 0) {
    cbhBlobEngine->AddBlob(aTrans, local);
  } else {
    if (!cbhCachedBlobsIndexEngine) return NotSupported(u"BlobWrite");
    if (const uint32_t result = BlobEnsureCached(&aTrans, aRecID, aFieldNo, aBlobNr)) return result;
    const TnxBlobNr cached = cbhCachedCopy(&aTrans, aRecID, aFieldNo, aBlobNr);
    if (cached == 0) return cbhCacheInvalid(aBlobNr);
    uint32_t length = 0;
    if (const uint32_t result = cbhBlobEngine->GetBlobLength(&aTrans, cached, cbhLinkGetLength, length))
      return result;
    cbhBlobEngine->AddBlob(aTrans, local);
    uint32_t copied = 0;
    const uint32_t result = nxBlobCopyChunks(
        [&](uint32_t aOffset, uint32_t aLen, platform::TStream& aStream) {
          return cbhBlobEngine->Read(&aTrans, cached, aOffset, aLen, cbhLinkRead, aStream);
        },
        [&](uint32_t aOffset, uint32_t aLen, const void* aData) {
          cbhBlobEngine->Write(aTrans, local, aOffset, aLen, aData);
        },
        length, aMaxLength, copied);
    // The caller's own write rolls the new blob back with the failure.
    if (result != 0) return result;
  }
  cbhInsertCacheRecord(aRecID, aFieldNo, {}, local, cbsiModified, aBlobNr);
  aLocal = local;
  return 0;
}

// A first write to an unchanged blob copies all of its cached copy into a new local blob, whose
// number lands in found.CacheBlobNr for the write below; even a zero-byte write records the blob
// as modified. A write to a flushed entry makes it pending again.
uint32_t TnxCachedBlobHandler::BlobWrite(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                         TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  return bbhGuarded([&]() -> uint32_t {
    if (aLen > 0 && !aBlob) return nxeInvalidParameter;
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (found.Found && !found.Live()) return cbhInconsistent(u"Writing to a BLOB that holds nothing here", aBlobNr);
    if (!found.Found) {
      if (const uint32_t result = cbhCopyCached(trans, aRecID, aFieldNo, aBlobNr, kCachedBlobHandlerCopyAll, found.CacheBlobNr))
        return result;
    } else if (found.Flushed) {
      if (const uint32_t result = cbhClearFlushMark()) return result;
    }
    if (aLen > 0) cbhBlobEngine->Write(trans, found.CacheBlobNr, aOffset, aLen, aBlob);
    return 0;
  });
}

// An unchanged blob is copied only up to aBlobLength, which is the truncation itself; an entry
// that already exists here is truncated in place and made pending again if it was flushed.
uint32_t TnxCachedBlobHandler::BlobTruncate(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                            TnxBlobNr aBlobNr, uint32_t aBlobLength) {
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (found.Found && !found.Live()) return cbhInconsistent(u"Truncating a BLOB that holds nothing here", aBlobNr);
    if (!found.Found) {
      TnxBlobNr local = 0;
      return cbhCopyCached(trans, aRecID, aFieldNo, aBlobNr, aBlobLength, local);
    }
    cbhBlobEngine->Truncate(trans, found.CacheBlobNr, aBlobLength);
    return found.Flushed ? cbhClearFlushMark() : 0;
  });
}

// An aLen of 0 truncates the blob to nothing, or does nothing for blob number 0. Number 0 creates
// a new internal blob holding aBlob; an unchanged blob gets a new local blob with aBlob and no
// copy from the cache, since all of its content is replaced.
uint32_t TnxCachedBlobHandler::BlobReplace(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                           TnxBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) {
  if (aLen == 0) return aBlobNr == 0 ? 0 : BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, 0);
  return bbhGuarded([&]() -> uint32_t {
    if (!aBlob) return nxeInvalidParameter;
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    if (aBlobNr == 0) {
      const TnxBlobNr number = cbhNewBlobNr();
      TnxBlobNr local = 0;
      cbhBlobEngine->AddBlob(trans, local);
      cbhBlobEngine->Write(trans, local, 0, aLen, aBlob);
      cbhInsertCacheRecord(aRecID, aFieldNo, {}, local, cbsiCreated, number);
      aBlobNr = number;
      return 0;
    }
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (found.Found && !found.Live()) return cbhInconsistent(u"Replacing a BLOB that holds nothing here", aBlobNr);
    if (!found.Found) {
      cbhEnsureCache();
      TnxBlobNr local = 0;
      cbhBlobEngine->AddBlob(trans, local);
      cbhBlobEngine->Write(trans, local, 0, aLen, aBlob);
      cbhInsertCacheRecord(aRecID, aFieldNo, {}, local, cbsiModified, aBlobNr);
      return 0;
    }
    // Writing over the start and then truncating to aLen drops any old tail: 1000 bytes replaced
    // by 300 leave exactly those 300.
    cbhBlobEngine->Write(trans, found.CacheBlobNr, 0, aLen, aBlob);
    cbhBlobEngine->Truncate(trans, found.CacheBlobNr, aLen);
    return found.Flushed ? cbhClearFlushMark() : 0;
  });
}

// ---- reading ----

uint32_t TnxCachedBlobHandler::cbhLocalBlobFor(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                               bool aReadOld, TnxBlobNr aBlobNr, TnxBlobNr& aLocal) {
  aLocal = 0;
  // aReadOld skips pending changes and reads the cached copy of the stored number. A pending entry
  // must be live and have a local blob, or the read fails; with no entry the cached copy is read,
  // and a missing copy answers cache invalid.
  if (!aReadOld) {
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (found.Found) {
      if (!found.Live() || found.CacheBlobNr == 0)
        return cbhInconsistent(u"Reading a BLOB that holds nothing here", aBlobNr);
      aLocal = found.CacheBlobNr;
      return 0;
    }
  }
  if (!cbhCachedBlobsIndexEngine) return NotSupported(u"BlobRead");
  aLocal = cbhCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr);
  return aLocal != 0 ? 0 : cbhCacheInvalid(aBlobNr);
}

uint32_t TnxCachedBlobHandler::BlobGetLength(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                             bool aReadOld, TnxBlobNr aBlobNr, uint32_t& aLength) {
  aLength = 0;
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBlobNr local = 0;
    if (const uint32_t result = cbhLocalBlobFor(aTrans, aRecID, aFieldNo, aReadOld, aBlobNr, local)) return result;
    return cbhBlobEngine->GetBlobLength(aTrans, local, cbhLinkGetLength, aLength);
  });
}

uint32_t TnxCachedBlobHandler::BlobRead(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                        bool aReadOld, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                        platform::TStream& aStream, uint32_t* aBlobLen) {
  // The length comes from its own lookup, and a failure there ends the call before anything is
  // read.
  if (aBlobLen) {
    if (const uint32_t result = BlobGetLength(aTrans, aRecID, aFieldNo, aReadOld, aBlobNr, *aBlobLen)) return result;
  }
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBlobNr local = 0;
    if (const uint32_t result = cbhLocalBlobFor(aTrans, aRecID, aFieldNo, aReadOld, aBlobNr, local)) return result;
    return cbhBlobEngine->Read(aTrans, local, aOffset, aLen, cbhLinkRead, aStream);
  });
}

// Blobs here are never links: the name is cleared and the number is left as given.
bool TnxCachedBlobHandler::BlobIsLink(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr,
                                      std::u16string& aSrcTableName, TnxBlobNr&) {
  aSrcTableName.clear();
  return false;
}

uint32_t TnxCachedBlobHandler::BlobModified(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr, bool& aChanged) {
  aChanged = false;
  return NotSupported(u"BlobModified");
}

// True for a live pending entry or, when there is no entry, for an existing cached copy. A deleted
// or created-file entry answers false, as does any failure, whose message stays as the last error.
bool TnxCachedBlobHandler::BlobVerifyNr(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                        TnxBlobNr aBlobNr) {
  try {
    TTimeoutNesting nesting;
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (found.Found) return found.Live();
    return cbhCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr) != 0;
  } catch (...) {
    asoConvertCurrentException();
    return false;
  }
}

// ---- what the remote side asks ----

uint32_t TnxCachedBlobHandler::GetBlobs(TnxBaseTransaction* aTrans, const uint8_t* aData,
                                        const TnxMarkedBlobsByBlobIdx* aMarkedBlobs, uint16_t& aBlobCount,
                                        TnxBlobNr* aBlobNrs) {
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if (!aData) return nxeInvalidParameter;
  if (!cbhCachedBlobsIndexEngine) return 0;
  return bbhGuarded([&]() -> uint32_t {
    const TnxRecID recID = cbhOwner->acGetRecID(aData);
    for (size_t i = 0; i < cbhBlobFields.size(); ++i) {
      if (aMarkedBlobs) {
        // Position i in cbhBlobFields reads bit i % 32 of word i / 32, so position 35 reads bit 3
        // of word 1; a mask too short for a position leaves that field out.
        const size_t word = i / 32;
        if (word >= aMarkedBlobs->size() || !((uint32_t((*aMarkedBlobs)[word]) >> (i % 32)) & 1)) continue;
      }
      const int32_t field = cbhBlobFields[i];
      TnxBlobNr number = 0;
      if (!cbhBlobField(aData, field, number) || number == 0) continue;
      // Only numbers with a cached copy are reported; pending entries in the private table are not
      // consulted.
      if (cbhCachedCopy(aTrans, recID, field, number) == 0) continue;
      if (aBlobCount == capacity || !aBlobNrs) return nxeOutOfRange;
      aBlobNrs[aBlobCount++] = number;
    }
    return 0;
  });
}

// Lists every private entry of aRecID, adding the local blob's length for live entries that have
// one. A zero InsertLSN widens the range to every entry of the RefNr. A failing read or length
// query empties the list before answering.
uint32_t TnxCachedBlobHandler::cbhReadInfos(TnxBaseTransaction* aTrans, const TnxRecID& aRecID,
                                            TnxBlobCacheInfos& aBCIs) {
  aBCIs.clear();
  if (!cbhCache || cbhCacheGone) return 0;
  TRangeGuard range(cbhCache);
  cbhRangeOn(aRecID, aRecID.ridInsertLSN == 0);
  aBCIs.reserve(2 * cbhBlobFields.size());
  cbhCache->sbcSetToBegin();
  for (;;) {
    const uint32_t got = cbhCache->sbcRecordGetNext(nxltNoLock, cbhCacheRecord.data());
    if (got == nxeAtEndOfTable) break;
    if (got != 0) {
      aBCIs.clear();
      return got;
    }
    const TEntry entry = cbhCurrentEntry();
    TnxBlobCacheInfo info;
    info.bciFieldNo = entry.FieldNo;
    info.bciBlobNr = entry.BlobNr;
    info.bciState = entry.State;
    info.bciCacheBlobNr = entry.CacheBlobNr;
    info.bciCacheFileName = entry.CacheFileName;
    info.bciFlushed = entry.Flushed;
    info.bciEverFlushed = entry.EverFlushed;
    info.bciBlobNrInternal = IsInternalBlobNr(entry.BlobNr);
    if (entry.Live() && entry.CacheBlobNr != 0) {
      if (const uint32_t result =
              cbhBlobEngine->GetBlobLength(aTrans, entry.CacheBlobNr, cbhLinkGetLength, info.bciLength)) {
        aBCIs.clear();
        return result;
      }
    }
    aBCIs.push_back(std::move(info));
  }
  return 0;
}

uint32_t TnxCachedBlobHandler::GetBlobCacheInfos(TnxBaseTransaction* aTrans, const TnxRecID& aRecID,
                                                 TnxBlobCacheInfos& aBCIs) {
  aBCIs.clear();
  const uint32_t result = bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    return cbhReadInfos(aTrans, aRecID, aBCIs);
  });
  // cbhReadInfos empties the list only for codes it returns itself; this also clears what an
  // exception left half-filled.
  if (result != 0) aBCIs.clear();
  return result;
}

// Marks the entry as taken by the remote side, both now and for good. When the remote side gave it
// another number, the key's BlobNr is rewritten to that number so later calls find the entry under
// it.
uint32_t TnxCachedBlobHandler::BlobCacheFlushed(TnxBaseTransaction*, const TnxRecID& aRecID, int32_t aFieldNo,
                                                TnxBlobNr aBlobNr, TnxBlobNr aNewBlobNr) {
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    const TFound found = cbhFindCacheRecord(aRecID, aFieldNo, aBlobNr);
    if (!found.Found) return cbhInconsistent(u"A flushed BLOB that was not changed here", aBlobNr);
    TnxFieldsDescriptor& fields = cbhCache->TableDescriptor()->FieldsDescriptor();
    uint8_t* rec = cbhCacheRecord.data();
    const uint8_t yes = 1;
    fields.SetRecordField(kFlushed, rec, &yes);
    fields.SetRecordField(kEverFlushed, rec, &yes);
    if (aNewBlobNr != 0 && aNewBlobNr != aBlobNr) fields.SetRecordField(kCachedBlobHandlerBlobNr, rec, &aNewBlobNr);
    return cbhCache->sbcRecordModify(rec, true, nullptr);
  });
}

// ---- record hooks ----

uint32_t TnxCachedBlobHandler::BeforeInsert(TnxBaseTransaction*, uint8_t*) { return 0; }

uint32_t TnxCachedBlobHandler::BeforeModify(TnxBaseTransaction*, const TnxRecID&, const uint8_t*, uint8_t*) {
  return 0;
}

// Deletes the private entries of one RefNr, or of every record when aRefNr is 0 and no range is
// set, together with the local blobs of the live ones. Each entry is deleted before its blob; the
// first failure ends the walk, and earlier deletions stay.
uint32_t TnxCachedBlobHandler::cbhCancel(TnxBaseTransaction& aTrans, TnxRefNr aRefNr) {
  if (!cbhCache || cbhCacheGone) return 0;
  TRangeGuard range(aRefNr != 0 ? cbhCache : nullptr);
  if (aRefNr != 0) cbhRangeOn(TnxRecID{aRefNr, 0}, true);
  cbhCache->sbcSetToBegin();
  for (;;) {
    const uint32_t got = cbhCache->sbcRecordGetNext(nxltNoLock, cbhCacheRecord.data());
    if (got == nxeAtEndOfTable) break;
    if (got != 0) return got;
    const TEntry entry = cbhCurrentEntry();
    if (const uint32_t result = cbhDeleteCurrent()) return result;
    if (entry.Live() && entry.CacheBlobNr != 0) cbhBlobEngine->DeleteBlob(aTrans, entry.CacheBlobNr);
  }
  return 0;
}

uint32_t TnxCachedBlobHandler::BlobsCancel(TnxBaseTransaction* aTrans, TnxRefNr aRefNr) {
  if (!cbhCache || cbhCacheGone) return 0;
  return bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    return cbhCancel(CachedBlobHandlerNeedTrans(aTrans), aRefNr);
  });
}

uint32_t TnxCachedBlobHandler::AfterDelete(TnxBaseTransaction* aTrans, const TnxRecID& aRecID,
                                           const uint8_t* aRecord) {
  // A missing record is refused before anything changes, so the transaction is not marked
  // corrupted.
  if (!aRecord) return nxeInvalidParameter;
  const uint32_t result = bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    // RefNr 0 would cancel the changes of every record.
    if (aRecID.ridRefNr != 0) {
      if (const uint32_t r = cbhCancel(trans, aRecID.ridRefNr)) return r;
    }
    if (!cbhCachedBlobsIndexEngine) return 0;
    // The cached copies of the blobs the deleted record held are dropped; a blob without a copy is
    // skipped.
    for (const int32_t field : cbhBlobFields) {
      TnxBlobNr number = 0;
      if (!cbhBlobField(aRecord, field, number) || number == 0) continue;
      cbhDropCachedCopy(trans, aRecID, field, number);
    }
    return 0;
  });
  if (result != 0) nxBlobHandlerMarkCorrupted(aTrans);
  return result;
}

uint32_t TnxCachedBlobHandler::AfterModify(TnxBaseTransaction* aTrans, const TnxRecID& aRecID,
                                           const uint8_t* aOldRecord, const uint8_t* aNewRecord) {
  // Without the index or either record nothing happens, and pending entries stay as they are.
  if (!cbhCachedBlobsIndexEngine || !aOldRecord || !aNewRecord) return 0;
  const uint32_t result = bbhGuarded([&]() -> uint32_t {
    TTimeoutNesting nesting;
    TnxBaseTransaction& trans = CachedBlobHandlerNeedTrans(aTrans);
    TnxBlobCacheInfos infos;
    if (const uint32_t r = cbhReadInfos(&trans, aRecID, infos)) return r;
    // Local blobs the remote side took become the cached copies of the
    // numbers the record holds now.
    for (TnxBlobCacheInfo& info : infos) {
      const bool live = info.bciState == cbsiCreated || info.bciState == cbsiModified;
      // Only flushed live entries with a local blob for one of the owner's blob fields qualify,
      // and a new number of 0 leaves the entry out.
      if (!info.bciFlushed || !live || info.bciCacheBlobNr == 0) continue;
      if (std::find(cbhBlobFields.begin(), cbhBlobFields.end(), info.bciFieldNo) == cbhBlobFields.end()) continue;
      TnxBlobNr oldNr = 0, newNr = 0;
      cbhBlobField(aOldRecord, info.bciFieldNo, oldNr);
      cbhBlobField(aNewRecord, info.bciFieldNo, newNr);
      if (newNr == 0) continue;
      // A server table that counts no incarnations keeps the number for the
      // new content: the copy cached under it is stale and gives way.
      const bool sameNumber = newNr == oldNr && newNr == info.bciBlobNr && !IsInternalBlobNr(newNr);
      // An unchanged number goes on only in the same-number case. A changed number must equal the
      // entry's number or the number IncBlobNr gives after it; any other entry is left for
      // deletion below.
      if (newNr == oldNr && !sameNumber) continue;
      TnxBlobNr next = info.bciBlobNr;
      cbhBlobEngine->IncBlobNr(next);
      if (newNr != info.bciBlobNr && newNr != next) continue;
      // The stale copy is dropped first so that the key insert below can take its place.
      if (sameNumber) cbhDropCachedCopy(trans, aRecID, info.bciFieldNo, newNr);
      uint8_t key[TnxBlobCacheKeyEngine::kKeyLength];
      TnxBlobCacheKeyEngine::StoreKey(key, newNr, info.bciFieldNo, aRecID);
      // A copy there already means the cache and the record disagree:
      // neither blob is dropped on a guess.
      if (!cbhCachedBlobsIndexEngine->InsertKey(trans, key, info.bciCacheBlobNr, 0, cbhCachedBlobsIndexPath.get()))
        return cbhInconsistent(u"The cache holds a copy of the record's new BLOB already", newNr);
      // Zeroing the local number keeps the promoted blob out of the deletion loop.
      info.bciCacheBlobNr = 0;
    }
    // Local blobs that were not promoted are deleted, and then all of the record's private
    // entries, which were already read into infos.
    for (const TnxBlobCacheInfo& info : infos) {
      const bool live = info.bciState == cbsiCreated || info.bciState == cbsiModified;
      if (live && info.bciCacheBlobNr != 0) cbhBlobEngine->DeleteBlob(trans, info.bciCacheBlobNr);
    }
    if (!infos.empty()) {
      TRangeGuard range(cbhCache);
      cbhRangeOn(aRecID, aRecID.ridInsertLSN == 0);
      if (const uint32_t r = cbhCache->sbcDeleteRecords()) return r;
    }
    // Copies cached under numbers the record no longer holds are dropped.
    for (const int32_t field : cbhBlobFields) {
      TnxBlobNr oldNr = 0, newNr = 0;
      cbhBlobField(aOldRecord, field, oldNr);
      cbhBlobField(aNewRecord, field, newNr);
      if (oldNr != 0 && oldNr != newNr) cbhDropCachedCopy(trans, aRecID, field, oldNr);
    }
    return 0;
  });
  if (result != 0) nxBlobHandlerMarkCorrupted(aTrans);
  return result;
}

}  // namespace revurov
