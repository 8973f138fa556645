/*
 * Base cursor over one table of a database. It joins the database's cursor list under that list's
 * padlock when constructed and leaves it when destroyed. Leaving can free the database when this
 * was the last cursor and the database is set to auto-free. InitRecordLayout must run before
 * record buffers, record IDs or blob fields are used, since it sets the fields descriptor, the
 * record length and the special-field offsets they read. Many operations here answer not-supported
 * by default. Blob reads take the session lock and call sbc worker methods, snapshot reads wrap
 * reads in a transaction, and a marked-blob bitmask narrows GetBlobs. Variant access to blob
 * fields goes through the cursor's own blob create, write, truncate and delete calls.
 */
#include "engine/abstract_cursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/native_variant_converter.h"
#include "engine/abstract_database.h"
#include "engine/child_links.h"
#include "engine/deadline_hooks.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/strings/utils_locale.h"
#include "lowlevel/sync/lock_guard.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Turns a state-bit index into its mask. acStates is a uint8_t, so indexes 0 to 7 fit.
constexpr uint8_t AbstractCursorBit(int aBit) noexcept { return uint8_t(1u << aBit); }

// Holds the cursor's lock for one entry point; the result passes through
// Unlock, which may report a failure of the session meanwhile.
class TEntryLock {
public:
  // Locks at construction. If Release is never reached, for example because the worker threw, the
  // destructor unlocks with a result that is then discarded.
  explicit TEntryLock(InxSimpleLock* aLock) : elLock(aLock) { elLock->Lock(); }
  ~TEntryLock() {
    uint32_t ignored = 0;
    if (elLock) elLock->Unlock(ignored);
  }
  // Taking the pointer out first leaves elLock null, so the destructor does not unlock a second
  // time.
  uint32_t Release(uint32_t aResult) {
    std::exchange(elLock, {})->Unlock(aResult);
    return aResult;
  }

private:
  platform::TInterfacePtr<InxSimpleLock> elLock;
};

}  // namespace

// Must pair with nxGetMem, which RecordBufferAlloc uses for every buffer.
void TnxRecordBufferFree::operator()(uint8_t* aBuffer) const noexcept { nxFreeMem(aBuffer); }

TnxAbstractCursor::TnxAbstractCursor(TnxAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TnxAbstractTimeoutObject(aDatabase, aTimeout), acDatabase(aDatabase) {
  // The list is shared by every cursor of the database, so linking is done under its padlock.
  TnxPadlockGuard guard(aDatabase->adCursorsPadlock);
  nxLinkAtTail<TnxAbstractCursor, &TnxAbstractCursor::acDatabasePrev, &TnxAbstractCursor::acDatabaseNext>(
      aDatabase->adCursorsHead, aDatabase->adCursorsTail, this);
}

void TnxAbstractCursor::AfterConstruction() {
  TnxAbstractTimeoutObject::AfterConstruction();
  // The flag records that this cursor was counted, so BeforeDestruction decrements only a count it
  // added. That keeps the counter balanced when no engine owned the cursor at construction.
  if (TnxBaseServerEngine* engine = OwningServerEngine()) {
    engine->CursorCounter().fetch_add(1);
    acStates |= AbstractCursorBit(acsLockedIncDone);
  }
}

void TnxAbstractCursor::BeforeDestruction() {
  if (acStates & AbstractCursorBit(acsLockedIncDone)) {
    // The flag is cleared before decrementing, so a second call does not decrement again.
    acStates &= uint8_t(~AbstractCursorBit(acsLockedIncDone));
    if (TnxBaseServerEngine* engine = OwningServerEngine()) engine->CursorCounter().fetch_sub(1);
  }
  TnxAbstractTimeoutObject::BeforeDestruction();
}

TnxAbstractCursor::~TnxAbstractCursor() {
  TnxAbstractDatabase* database = acDatabase;
  {
    TnxPadlockGuard guard(database->adCursorsPadlock);
    nxUnlink<TnxAbstractCursor, &TnxAbstractCursor::acDatabasePrev, &TnxAbstractCursor::acDatabaseNext>(
        database->adCursorsHead, database->adCursorsTail, this);
    // Whether to free the database is decided under the padlock, while the list state is stable.
    // The Free call itself is made after the padlock is released.
    if (!database->adCursorsHead && !database->Destroying() && database->adCursorAutoFree)
      acStates |= AbstractCursorBit(acsAutoFreeDatabase);
  }
  // The base destructors only release what the cursor itself holds, so the
  // database can go first.
  if ((acStates & AbstractCursorBit(acsAutoFreeDatabase)) && !database->Destroying()) {
    try {
      // Free may throw; the catch keeps the exception from leaving the destructor.
      database->Free();
    } catch (...) {
      // A destructor cannot report; closing the database is the way to learn.
    }
  }
}

// ---- options ----

bool TnxAbstractCursor::AddCursorOption(TnxAbstractCursorOption aOption) noexcept {
  // Returns false, changing nothing, when the option is already set.
  if (acOptions & nxCursorOption(aOption)) return false;
  acOptions |= nxCursorOption(aOption);
  return true;
}

bool TnxAbstractCursor::RemoveCursorOption(TnxAbstractCursorOption aOption) noexcept {
  // Returns false when the option was not set.
  if (!(acOptions & nxCursorOption(aOption))) return false;
  acOptions &= ~nxCursorOption(aOption);
  return true;
}

bool TnxAbstractCursor::AddCursorOptions(TnxAbstractCursorOptions aOptions) noexcept {
  // True when at least one of the options was missing. For example, with {A} set, adding {A,B}
  // returns true; adding {A} alone returns false.
  const bool added = (acOptions & aOptions) != aOptions;
  acOptions |= aOptions;
  return added;
}

bool TnxAbstractCursor::RemoveCursorOptions(TnxAbstractCursorOptions aOptions) noexcept {
  // True when any of the options was set before removal.
  const bool removed = (acOptions & aOptions) != 0;
  acOptions &= ~aOptions;
  return removed;
}

// ---- layout and record buffers ----

TnxDiffCompressorInfo* TnxAbstractCursor::DCI() {
  // Built on first use and cached until InitRecordLayout resets it. Without a fields descriptor it
  // stays null.
  if (!acDCI && acFieldsDescriptor) {
    TnxDiffCompressorInfo* info = nullptr;
    acFieldsDescriptor->GetDiffCompressionInfo(info);
    acDCI = TnxDiffCompressorInfoRef::Adopt(info);
  }
  return acDCI.get();
}

void TnxAbstractCursor::InitRecordLayout() {
  // Must run before buffers or special fields are used. It also drops the cached compression info
  // so the next DCI call rebuilds it for this layout.
  TnxBaseTableDescriptor* table = TableDescriptor();
  acFieldsDescriptor = &table->FieldsDescriptor();
  acRecordLength = static_cast<uint32_t>(acFieldsDescriptor->RecordLength());
  TnxSpecialFieldsInfo* info = nullptr;
  acFieldsDescriptor->GetSpecialFieldsInfo(info);
  acSFI = TnxSpecialFieldsInfoRef::Adopt(info);
  acDCI = {};
}

void TnxAbstractCursor::SetCacheableInfo(TnxCacheableInfoRef aInfo) noexcept {
  acCacheableInfo = std::move(aInfo);
  // The cacheable bit mirrors whether info is present. ExtractCacheInfo tests both the bit and the
  // pointer.
  if (acCacheableInfo)
    acStates |= AbstractCursorBit(acsIsCacheable);
  else
    acStates &= uint8_t(~AbstractCursorBit(acsIsCacheable));
}

void TnxAbstractCursor::SetIsCache(bool aValue) noexcept {
  if (aValue)
    acStates |= AbstractCursorBit(acsIsCache);
  else
    acStates &= uint8_t(~AbstractCursorBit(acsIsCache));
}

PnxRecordBuffer TnxAbstractCursor::RecordBufferAlloc() {
  // The buffer is four bytes longer than the record. The caller owns it and releases it with
  // RecordBufferFree.
  const std::size_t size = std::size_t(acRecordLength) + 4;
  auto* buffer = static_cast<uint8_t*>(nxGetMem(size));
  // The 4 bytes past the record belong to no field; clear them as well.
  std::memset(buffer, 0, size);
  // The field defaults from the descriptor are written over the zeroed bytes; with no descriptor
  // yet, the record stays all zero.
  RecordBufferClear(buffer);
  return buffer;
}

void TnxAbstractCursor::RecordBufferFree(PnxRecordBuffer aData) { nxFreeMem(aData); }

void TnxAbstractCursor::RecordBufferClear(PnxRecordBuffer aData) {
  // A null buffer is ignored.
  if (!aData) return;
  if (acFieldsDescriptor)
    acFieldsDescriptor->InitRecord(aData);
  else
    std::memset(aData, 0, acRecordLength);
}

namespace {

int64_t ReadSpecial(const TnxSpecialFieldsInfo* aInfo, TnxSpecialFieldType aKind, const uint8_t* aData) noexcept {
  // A negative offset means the layout has no field of that kind, and the value reads as 0.
  // Otherwise it is a little-endian 64-bit value at that offset.
  if (!aInfo || aInfo->sfiOffsets[aKind] < 0) return 0;
  return platform::LoadLE<int64_t>(aData + aInfo->sfiOffsets[aKind]);
}

}  // namespace

TnxRecID TnxAbstractCursor::acGetRecID(const uint8_t* aData) const noexcept {
  if (!aData) return nxNullRecID;
  // The record ID pairs the reference number with the insert LSN. Either part is 0 when the layout
  // lacks it.
  return {ReadSpecial(acSFI.get(), sftRefNr, aData), ReadSpecial(acSFI.get(), sftInsertLSN, aData)};
}

uint32_t TnxAbstractCursor::ExtractCacheInfo(const uint8_t* aData, TnxRecordCacheInfo& aInfo) const noexcept {
  // Cleared first, so every failure path leaves the output empty.
  nxRecordCacheInfoClear(aInfo);
  if (!(acStates & AbstractCursorBit(acsIsCacheable)) || !acCacheableInfo) return nxeCapabilityNotSupported;
  if (!aData) return nxeNoCurrentRecord;
  // Offsets come from the cacheable info, not from the cursor's own layout info.
  const TnxSpecialFieldsInfo* info = acCacheableInfo->ciSFI;
  aInfo.rciRefNr = ReadSpecial(info, sftRefNr, aData);
  aInfo.rciModifyLSN = ReadSpecial(info, sftModifyLSN, aData);
  // A record lacking either a reference number or a modify LSN cannot be cached and reports no
  // current record.
  return aInfo.rciRefNr == 0 || aInfo.rciModifyLSN == 0 ? nxeNoCurrentRecord : 0;
}

uint32_t TnxAbstractCursor::ContainsCacheInfo(const TnxRecordCacheInfo& aInfo) {
  if (nxRecordCacheInfoIsEmpty(aInfo)) return nxeNoCurrentRecord;
  // Copied because ContainsLSNRefNr takes its arguments by non-const reference.
  TnxLSN lsn = aInfo.rciModifyLSN;
  TnxRefNr refNr = aInfo.rciRefNr;
  return ContainsLSNRefNr(lsn, refNr);
}

uint32_t TnxAbstractCursor::ContainsLSNRefNr(TnxLSN& aLSN, TnxRefNr& aRefNr) {
  // Both values zero means no record, checked before the not-supported answer.
  if (aLSN == 0 && aRefNr == 0) return nxeNoCurrentRecord;
  return NotSupported(u"ContainsLSNRefNr");
}

uint32_t TnxAbstractCursor::GetDeletedRecords(TnxLSN, TnxRecordCacheInfos& aInfos, int32_t, TnxLSN* aCurrentLSN) {
  // Outputs are reset before refusing, so callers never read stale values.
  aInfos.clear();
  if (aCurrentLSN) *aCurrentLSN = 0;
  return NotSupported(u"GetDeletedRecords");
}

// ---- what the base does not offer ----

uint32_t TnxAbstractCursor::SavePath() { return NotSupported(u"SavePath"); }
// The base answers each of these with NotSupported, naming the call.
uint32_t TnxAbstractCursor::RestorePath() { return NotSupported(u"RestorePath"); }
uint32_t TnxAbstractCursor::GetBookmarkCache(PnxBookmarkBuffer, uint32_t) {
  return NotSupported(u"GetBookmarkCache");
}
uint32_t TnxAbstractCursor::SetToCacheBookmark(PnxBookmarkBuffer, uint32_t) {
  return NotSupported(u"SetToCacheBookmark");
}
uint32_t TnxAbstractCursor::BookmarkCheckLocal(PnxBookmarkBuffer, uint32_t) {
  return NotSupported(u"BookmarkCheckLocal");
}
uint32_t TnxAbstractCursor::BuildKey(PnxRecordBuffer, PnxKeyBuffer, bool) { return NotSupported(u"BuildKey"); }
uint32_t TnxAbstractCursor::KeyToRecord(PnxKeyBuffer, PnxRecordBuffer) { return NotSupported(u"KeyToRecord"); }
uint32_t TnxAbstractCursor::BlobBatchProcess(const TnxBlobBatchRequest&, std::vector<uint8_t>&) {
  return NotSupported(u"BlobBatchProcess");
}
uint32_t TnxAbstractCursor::BlobAddToCache(const TnxRecID&, int32_t, TnxBlobNr, uint32_t, const void*) {
  return NotSupported(u"BlobAddToCache");
}

void TnxAbstractCursor::RequestNestedTransactions() {
  // Unlike the stubs above, this throws instead of returning a code.
  throw EnxBaseException(nxeCapabilityNotSupported,
                         platform::Format(u"RequestNestedTransactions is not supported by %s", {ClassName()}));
}

// The base always asks for a snapshot, so BlobReadSnapshoted starts one whenever a start is
// requested.
bool TnxAbstractCursor::BlobReadNeedsSnapshot(const TnxRecID&, int32_t, TnxBlobNr, bool) { return true; }

uint32_t TnxAbstractCursor::BlobReadSnapshotStart() { return acDatabase->TransactionStart(false, true); }

// A snapshot only reads, so rolling its transaction back ends it without keeping anything.
uint32_t TnxAbstractCursor::BlobReadSnapshotEnd() { return acDatabase->TransactionRollback(); }

// ---- filters ----

uint32_t TnxAbstractCursor::FilterAddExpression(const TnxCANExpr& aExpression, TnxFilterID& aFilterID,
                                                bool aActivated) {
  // The descriptor lives on the stack for this call only. It is given an empty name and the
  // thread's ANSI code page.
  TnxSimpleExpressionFilterDescriptor filter(aExpression, u"", nxThreadAnsiCodePage());
  return FilterAddCustom(&filter, aFilterID, aActivated);
}

uint32_t TnxAbstractCursor::FilterAddCallback(void* aCookie, TnxFilterCallback aCallback, TnxFilterID& aFilterID,
                                              bool aActivated) {
  // Wraps the caller's cookie and callback so that callbacks and expressions share the
  // FilterAddCustom path.
  TnxCallbackFilterDescriptor filter(aCookie, aCallback);
  return FilterAddCustom(&filter, aFilterID, aActivated);
}

uint32_t TnxAbstractCursor::KeyFilterAddExpression(const TnxCANExpr& aExpression, TnxKeyFilterID& aFilterID) {
  TnxSimpleExpressionFilterDescriptor filter(aExpression, u"", nxThreadAnsiCodePage());
  return KeyFilterAddCustom(&filter, aFilterID);
}

uint32_t TnxAbstractCursor::KeyFilterAddCallback(void* aCookie, TnxFilterCallback aCallback,
                                                 TnxKeyFilterID& aFilterID) {
  TnxCallbackFilterDescriptor filter(aCookie, aCallback);
  return KeyFilterAddCustom(&filter, aFilterID);
}

// ---- fields source ----

int32_t TnxAbstractCursor::GetFieldCount() const { return acFieldsDescriptor ? acFieldsDescriptor->FieldCount() : 0; }

// The C-string name is ignored; lookup is by index only. With no layout the answer is false.
bool TnxAbstractCursor::GetFieldForFilter(int32_t aField, const char*, const uint8_t* aData, uint16_t& aType,
                                          uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                          uint16_t& aCodePage) const {
  return acFieldsDescriptor &&
         acFieldsDescriptor->GetFieldForFilter(aField, {}, aData, aType, aSize, aIsNull, aValue, aCodePage);
}

int32_t TnxAbstractCursor::GetFieldFromNameRedirect(std::u16string_view aFieldName) const {
  // Gives -1 when no layout is set.
  return acFieldsDescriptor ? acFieldsDescriptor->GetFieldFromName(aFieldName) : -1;
}

InxFieldDescriptor* TnxAbstractCursor::GetFieldDescriptorRedirect(int32_t aIndex) const {
  // GetFieldCount is 0 without a layout, so this check also covers a missing descriptor before it
  // is dereferenced.
  if (aIndex < 0 || aIndex >= GetFieldCount()) return nullptr;
  return acFieldsDescriptor->FieldDescriptor(aIndex);
}

// ---- path and exception data ----

platform::HRESULT TnxAbstractCursor::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                       platform::IInterface* aOuter,
                                                       const platform::TGUID& aInterfaceID, void** aInterface) {
  // The path's first segment picks the target: a "<Cursor>" segment is dropped and the rest
  // resolved again here, and "<Database>" hands the rest to the database. Anything else, including
  // the unsplit name, goes to the base class.
  auto [first, rest] = nxSplitObjectPath(aName);
  if (platform::AsciiSameText(first, u"<Cursor>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (platform::AsciiSameText(first, u"<Database>"))
    return acDatabase->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxAbstractCursor::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxAbstractTimeoutObject::GetExceptionData(aContainer, aIncludeChildren);
  // The database is added as a related object after the base data.
  aContainer.AddObject(u"Database", static_cast<TnxObject*>(acDatabase), false);
}

// ---- blobs ----

int32_t TnxAbstractCursor::BlobFieldCount() const noexcept {
  // A cursor without layout info reports no blob fields.
  return acSFI ? static_cast<int32_t>(acSFI->sfiBlobFields.size()) : 0;
}

int32_t TnxAbstractCursor::BlobField(int32_t aBlobIdx) const noexcept {
  // No bounds check: aBlobIdx must be in 0..BlobFieldCount()-1.
  return acSFI->sfiBlobFields[static_cast<size_t>(aBlobIdx)];
}

bool TnxAbstractCursor::IsBlobMarked(int32_t aBlobIdx) const noexcept {
  if (!acMarkedBlobs) return false;
  // One bit per blob field in 32-bit words. Index 37 reads bit 5 of word 1, and a word past the
  // vector's end reads as unmarked.
  const size_t word = size_t(aBlobIdx) / 32;
  return word < acMarkedBlobs->size() && ((uint32_t((*acMarkedBlobs)[word]) >> (aBlobIdx % 32)) & 1);
}

bool TnxAbstractCursor::ReadBlobNr(const uint8_t* aData, int32_t aField, TnxBlobNr& aBlobNr) const {
  aBlobNr = 0;
  // A blob field holds its blob number as a little-endian 64-bit value. A null field gives 0 and
  // false.
  if (acFieldsDescriptor->IsRecordFieldNull(aField, aData)) return false;
  aBlobNr = platform::LoadLE<int64_t>(aData + acFieldsDescriptor->FieldDescriptor(aField)->Offset());
  return true;
}

uint32_t TnxAbstractCursor::BlobRead(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                     uint32_t aOffset, uint32_t aLen, platform::TStream& aStream, bool aReadOriginal,
                                     TnxNewBlobNr* aNewBlobNr) {
  // The timeout hook is set before the lock is taken, so waiting for the lock also falls under the
  // cursor's timeout.
  nxSetTimeoutHook(Timeout(), false);
  TEntryLock lock(SessionLock());
  return lock.Release(sbcBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal, aNewBlobNr));
}

uint32_t TnxAbstractCursor::BlobGetLength(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                          uint32_t& aLength, bool aReadOriginal, TnxNewBlobNr* aNewBlobNr) {
  nxSetTimeoutHook(Timeout(), false);
  TEntryLock lock(SessionLock());
  return lock.Release(sbcBlobGetLength(aRecID, aFieldNo, aBlobNr, aLength, aReadOriginal, aNewBlobNr));
}

uint32_t TnxAbstractCursor::BlobReplace(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr, uint32_t aLen,
                                        const void* aBlob) {
  return ConvertingEntry([&]() -> uint32_t {
    // Zero length truncates an existing blob to empty. With no blob, there is nothing to do.
    if (aLen == 0) return aBlobNr != 0 ? BlobTruncate(aRecID, aFieldNo, aBlobNr, 0) : 0;
    // A new blob is created when the number is 0, and its number is written back into aBlobNr. An
    // existing blob is emptied first so the write below is the whole content.
    uint32_t result = aBlobNr == 0 ? BlobCreate(aRecID, aFieldNo, aBlobNr) : BlobTruncate(aRecID, aFieldNo, aBlobNr, 0);
    if (result == 0) result = BlobWrite(aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
    return result;
  });
}

uint32_t TnxAbstractCursor::BlobReadSnapshoted(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                               uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                               bool aReadOriginal, TnxBlobReadSnapshotState& aState,
                                               uint32_t* aBlobLength, TnxNewBlobNr* aNewBlobNr) {
  // Terminal states are refused before any work. A caller must start a new sequence with a fresh
  // state.
  if (aState == brssFailedToStart || aState == brssFailedToClose || aState == brssClosed) return nxeInvalidParameter;
  return ConvertingEntry([&]() -> uint32_t {
    const TnxBlobReadSnapshotState entry = aState;
    if (aState == brssRequestStart) {
      if (!BlobReadNeedsSnapshot(aRecID, aFieldNo, aBlobNr, aReadOriginal)) {
        // No snapshot is needed, so the read goes ahead without a transaction.
        aState = brssUnneccesary;
      } else if (uint32_t started = BlobReadSnapshotStart()) {
        aState = brssFailedToStart;
        return started;
      } else {
        aState = brssStarted;
      }
    }
    const int64_t before = aStream.Position();
    uint32_t length = 0;
    // A target is always passed, so the worker always fetches the blob length, which the end test
    // below needs.
    uint32_t* lengthTarget = aBlobLength ? aBlobLength : &length;
    const uint32_t result = sbcBlobReadSnapshoted(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal,
                                                  lengthTarget, aNewBlobNr);
    // A stream that moved backwards counts as zero bytes read.
    const uint64_t read = uint64_t(std::max<int64_t>(aStream.Position() - before, 0));
    // The end is reached on a short read or when the bytes read reach the blob's length. For
    // example, with length 100, offset 80 and aLen 50, 20 bytes are read; 20 < 50, so the snapshot
    // closes.
    const bool endReached = read < aLen || uint64_t(aOffset) + read == *lengthTarget;
    if (aState == brssRequestClose || (aState == brssStarted && endReached)) {
      if (uint32_t ended = BlobReadSnapshotEnd()) {
        aState = brssFailedToClose;
        return ended;
      }
      // A snapshot opened and closed in the same call reports unnecessary, so the caller sees
      // nothing left to close. One opened earlier reports closed.
      aState = entry == brssRequestStart ? brssUnneccesary : brssClosed;
    }
    return result;
  });
}

namespace {

// One worker call per blob number the engine names after 13058. An engine
// that names a number tried before in the same call would have the loop go
// round for ever: that ends it with 13058.
template <class F>
uint32_t FollowNewBlobNr(TnxBlobNr& aCurrent, std::vector<TnxBlobNr>& aTried, TnxNewBlobNr* aNewBlobNr, F&& aCall) {
  for (;;) {
    // The out-parameter is reset to the current number, unset, before each attempt, so only a
    // number named by this attempt counts.
    if (aNewBlobNr) *aNewBlobNr = {aCurrent, false};
    const uint32_t result = aCall(aCurrent);
    if (!aNewBlobNr || !aNewBlobNr->nbnSet) return result;
    // Any result other than nxeBlobModified, or the same number named again, ends the loop. The
    // named number is still taken as current.
    if (result != nxeBlobModified || aNewBlobNr->nbnBlobNr == aCurrent) {
      aCurrent = aNewBlobNr->nbnBlobNr;
      return result;
    }
    if (std::find(aTried.begin(), aTried.end(), aNewBlobNr->nbnBlobNr) != aTried.end()) return result;
    // The new number is recorded so that a later return to it ends the loop.
    aCurrent = aNewBlobNr->nbnBlobNr;
    aTried.push_back(aCurrent);
  }
}

}  // namespace

uint32_t TnxAbstractCursor::sbcBlobReadSnapshoted(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                  uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                                  bool aReadOriginal, uint32_t* aBlobLength,
                                                  TnxNewBlobNr* aNewBlobNr) {
  TnxBlobNr current = aBlobNr;
  // The original number is in the tried list from the start. The list and current number carry
  // over from the length phase to the read phase, so the read starts at the blob where the length
  // was found.
  std::vector<TnxBlobNr> tried{current};
  uint32_t result = 0;
  if (aBlobLength)
    result = FollowNewBlobNr(current, tried, aNewBlobNr, [&](TnxBlobNr aNr) {
      return sbcBlobGetLength(aRecID, aFieldNo, aNr, *aBlobLength, aReadOriginal, aNewBlobNr);
    });
  if (result == 0)
    result = FollowNewBlobNr(current, tried, aNewBlobNr, [&](TnxBlobNr aNr) {
      return sbcBlobRead(aRecID, aFieldNo, aNr, aOffset, aLen, aStream, aReadOriginal, aNewBlobNr);
    });
  // Reports the final number and whether it differs from the one the caller gave.
  if (aNewBlobNr) *aNewBlobNr = {current, current != aBlobNr};
  return result;
}

uint32_t TnxAbstractCursor::BlobBatchApply(PnxRecordBuffer aData, const TnxBlobBatchRequest& aRequest,
                                           TnxBlobBatchReplyBytes aReply) {
  // The reply holds a 16-bit count followed by 8-byte blob numbers. For a reply of 18 bytes with
  // count 3, two numbers are present; with a 3-entry request, common is 2, and the result is
  // nxeMessageUnrecognized after applying those two.
  const uint32_t count = aReply.size() >= 2 ? platform::LoadU16(aReply.data()) : 0;
  const size_t inReply = aReply.size() >= 2 ? (aReply.size() - 2) / 8 : 0;
  const size_t common = std::min({size_t(count), inReply, aRequest.bbrqEntries.size()});
  uint32_t result = 0;
  for (size_t i = 0; i < common; ++i) {
    const TnxBlobBatchReplyEntry entry{platform::LoadLE<int64_t>(aReply.data() + 2 + 8 * i)};
    // Every entry is applied even after a failure. The last non-zero result is the one returned.
    if (uint32_t r = BlobBatchEntryApply(aData, aRequest.bbrqRecID, aRequest.bbrqEntries[i], entry)) result = r;
  }
  // The reply names entries that the request never held (or that it does
  // not carry itself): nothing to pair them with.
  return count > common ? nxeMessageUnrecognized : result;
}

uint32_t TnxAbstractCursor::BlobBatchEntryApply(PnxRecordBuffer aData, const TnxRecID&,
                                                const TnxBlobBatchRequestEntry& aRequestEntry,
                                                const TnxBlobBatchReplyEntry& aReplyEntry) {
  // Without a record buffer there is nothing to update, and the entry counts as done.
  if (!aData) return 0;
  const int32_t field = aRequestEntry.bbrqeFieldNo;
  // A returned blob number of 0 makes the field null; any other number is stored in it.
  if (aReplyEntry.bbrpeBlobNr == 0) {
    acFieldsDescriptor->SetRecordFieldNull(field, aData, true);
  } else {
    const TnxBlobNr value = aReplyEntry.bbrpeBlobNr;
    acFieldsDescriptor->SetRecordField(field, aData, &value);
  }
  return 0;
}

uint32_t TnxAbstractCursor::BlobsSetMarked(TnxMarkedBlobsRef aMarkedBlobs) {
  const int32_t count = BlobFieldCount();
  // One 32-bit word per 32 blob fields, rounded up. For example, 33 fields need 2 words.
  const size_t needed = count == 0 ? 0 : size_t(count - 1) / 32 + 1;
  if ((aMarkedBlobs ? aMarkedBlobs->size() : 0) < needed) return nxeInvalidParameter;
  // An all-zero mask is stored as no mask, so marked-only GetBlobs returns nothing without
  // scanning.
  const bool any = aMarkedBlobs && std::any_of(aMarkedBlobs->begin(), aMarkedBlobs->end(), [](int32_t w) { return w; });
  acMarkedBlobs = any ? std::move(aMarkedBlobs) : nullptr;
  return 0;
}

uint32_t TnxAbstractCursor::GetBlobs(PnxRecordBuffer aData, bool aMarkedOnly, uint16_t& aCount,
                                     TnxBlobNr* aBlobNrs) {
  // aCount is both input and output: on entry it is the capacity of aBlobNrs, on return the count
  // written. With nothing marked or no blob fields it returns 0 before checking aData.
  const uint16_t capacity = aCount;
  aCount = 0;
  const int32_t count = BlobFieldCount();
  if ((aMarkedOnly && !acMarkedBlobs) || count == 0) return 0;
  if (!aData) return nxeInvalidParameter;
  for (int32_t i = 0; i < count; ++i) {
    if (aMarkedOnly && !IsBlobMarked(i)) continue;
    TnxBlobNr blobNr = 0;
    // Null fields and blob number 0 are skipped and take no slot.
    if (!ReadBlobNr(aData, BlobField(i), blobNr) || blobNr == 0) continue;
    // When full, aCount keeps the entries written so far and the call returns nxeOutOfRange.
    if (aCount == capacity || !aBlobNrs) return nxeOutOfRange;
    aBlobNrs[aCount++] = blobNr;
  }
  return 0;
}

uint32_t TnxAbstractCursor::GetBlobs(PnxRecordBuffer aData, bool aMarkedOnly, TnxBlobNrs& aBlobNrs) {
  aBlobNrs.clear();
  const int32_t count = BlobFieldCount();
  if ((aMarkedOnly && !acMarkedBlobs) || count == 0) return 0;
  // Capacity is capped at 65535 because the count passed to the worker is 16 bits.
  aBlobNrs.resize(size_t(std::min(count, 0xFFFF)));
  uint16_t written = static_cast<uint16_t>(aBlobNrs.size());
  const uint32_t result = GetBlobs(aData, aMarkedOnly, written, aBlobNrs.data());
  // On failure the vector is emptied instead of keeping a partial list.
  aBlobNrs.resize(result == 0 ? written : 0);
  return result;
}

platform::TnxVariant TnxAbstractCursor::GetFieldAsVariantSelf(const uint8_t* aData, int32_t aField) {
  TnxFieldDescriptor* field = acFieldsDescriptor->FieldDescriptor(aField);
  // A non-blob field converts straight from the record buffer.
  if (!field->IsBlob())
    return field->fdGetBufferAsVariant(acFieldsDescriptor->GetRecordFieldForFilter(aField, aData));
  TnxBlobNr blobNr = 0;
  // A null blob field and, below, a zero-length blob both read as Null.
  if (!ReadBlobNr(aData, aField, blobNr)) return platform::TnxVariant::Null();
  const TnxRecID recID = acGetRecID(aData);
  uint32_t length = 0;
  nxCheckError(BlobGetLength(recID, aField, blobNr, length, false, nullptr));
  if (length == 0) return platform::TnxVariant::Null();
  TnxMemoryStream stream;
  nxCheckError(BlobRead(recID, aField, blobNr, 0, length, stream, false, nullptr));
  const auto* bytes = stream.ByteArray();
  const auto size = static_cast<int32_t>(stream.GetSize());
  switch (field->FieldType()) {
    case nxtBlobWideMemo: {
      // The bytes are read as UTF-16 code units. An odd final byte is dropped by the halving.
      std::u16string text(size_t(size) / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
      return platform::TnxVariant::FromOleStr(std::move(text));
    }
    case nxtBlobMemo:
      // Memo text is decoded from the field's storage code page.
      return platform::TnxVariant::FromOleStr(nxBytesToWideString(bytes, size, field->GetUsedStorageCodePage()));
    default:
      return nxBytesToVariant(bytes, size);
  }
}

void TnxAbstractCursor::SetFieldAsVariantSelf(PnxRecordBuffer aData, int32_t aField,
                                              const platform::TnxVariant& aValue) {
  TnxFieldDescriptor* field = acFieldsDescriptor->FieldDescriptor(aField);
  // A non-blob field is written straight into the record buffer.
  if (!field->IsBlob()) {
    acFieldsDescriptor->fsdSetFieldByIndexAsVariant(aData, aField, aValue);
    return;
  }
  std::vector<uint8_t> bytes;
  if (!nxVarIsEmptyOrNull(aValue)) {
    // Wide memo stores 2 bytes per character. A memo with empty text yields no bytes, which the
    // code below treats like null and deletes the blob.
    if (field->FieldType() == nxtBlobWideMemo || field->FieldType() == nxtBlobMemo) {
      const std::u16string text = aValue.AsString();
      if (field->FieldType() == nxtBlobWideMemo)
        bytes.assign(reinterpret_cast<const uint8_t*>(text.data()),
                     reinterpret_cast<const uint8_t*>(text.data() + text.size()));
      else if (!text.empty())
        bytes = nxWideStringToBytes(text, field->GetUsedStorageCodePage());
    } else if (!nxBytesOfVariant(aValue, bytes)) {
      throw EnxBaseException(nxeInvalidParameter);
    }
  }
  const TnxRecID recID = acGetRecID(aData);
  // The blob number lives at the field's offset in the record.
  uint8_t* value = aData + field->Offset();
  TnxBlobNr blobNr = 0;
  const bool present = ReadBlobNr(aData, aField, blobNr);
  if (!bytes.empty()) {
    if (!present) {
      // Stale bytes are cleared before creation, since with no number present the create starts
      // from blob number 0.
      std::memset(value, 0, sizeof(TnxBlobNr));
      nxCheckError(BlobCreate(recID, aField, blobNr));
      platform::StoreLE<int64_t>(value, blobNr);
      acFieldsDescriptor->SetRecordFieldNull(aField, aData, false);
    }
    const auto length = static_cast<uint32_t>(bytes.size());
    nxCheckError(BlobWrite(recID, aField, blobNr, 0, length, bytes.data()));
    // Truncating after the write drops any old tail. For example, with old content of 100 bytes
    // and 40 new bytes, the write covers 0..39 and the truncate cuts at 40.
    nxCheckError(BlobTruncate(recID, aField, blobNr, length));
  } else if (present) {
    // Empty or null input deletes an existing blob, zeroes its number and marks the field null.
    nxCheckError(BlobDelete(recID, aField, blobNr));
    std::memset(value, 0, sizeof(TnxBlobNr));
    acFieldsDescriptor->SetRecordFieldNull(aField, aData, true);
  }
}

uint32_t TnxAbstractServerCursor::ascBlobRequestCache(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  // Without a remote cursor, blob caching is not supported.
  return ascRemoteCursor ? ascRemoteCursor->rcCacheBlob(aRecID, aFieldNo, aBlobNr, nullptr)
                         : nxeCapabilityNotSupported;
}

}  // namespace revurov
