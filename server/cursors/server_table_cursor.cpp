/*
 * Builds, links, duplicates and tears down the in-process cursor over one server table.
 * Construction runs stcCreate, which sets up the record buffer, cacheable info, blob handler,
 * fulltext and referential-integrity engines and the starting index, and links the cursor into its
 * table's list. If construction raises, stcRelease gives back whatever was taken. The destructor
 * calls the same stcRelease, which frees keys, paths, buffers and engines before unlinking,
 * because the unlink may free an unnamed result-set table. CreateResultSet makes such a table and
 * its cursor; sbcDuplicate opens a second cursor that copies index, path, range and filter. The
 * catalogue members forward to the table and answer empty when the cursor holds no table.
 */
#include "server/cursors/server_table_cursor.h"

#include <utility>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "engine/abstract_task_info.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/blob_link_handler.h"
#include "server/blobs/cached_blob_handler.h"
#include "server/blobs/caching_blob_handler.h"
#include "server/blobs/null_blob_handler.h"
#include "server/blobs/passthrough_blob_handler.h"
#include "server/blobs/table_cursor_blob_handler.h"
#include "server/cursors/key_fields_source.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/engines/referential_integrity.h"
#include "server/server_data_dict.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "server/table_lock_container.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Indexed by the share mode's value; GetExceptionData uses the first entry for any value above
// smShareRead.
constexpr std::u16string_view kTableCursorShareModeNames[] = {u"smExclusive", u"smShared", u"smShareRead"};
// Handed to sbcSetReadOnly when either indices engine reports a changed NLS version; creation
// still succeeds.
constexpr std::u16string_view kNLSChangedText =
    u"Table contains one or more indices where NLS version of stored keys differs from current NLS version. "
    u"Table must be packed to enable write access";

// Adds one named side of a range; the key is written only when both a key pointer and an index
// engine exist, since the engine's key engine knows the key's layout.
void AddRangeData(InxExceptionDataContainer& aContainer, std::u16string_view aName, const TnxRangeInfo& aRange,
                  TnxBaseIndexEngine* aEngine) {
  TnxExceptionDataRef side = aContainer.AddContainer(std::u16string(aName));
  side->AddBoolean(u"Valid", aRange.riValid);
  side->AddInteger(u"FieldCount", aRange.riFieldCount);
  side->AddInteger(u"Partitial", aRange.riPartitial);
  side->AddBoolean(u"Exclusive", aRange.riExclusive);
  if (aRange.riKey && aEngine) {
    TnxExceptionDataRef key = side->AddContainer(u"Key");
    aEngine->KeyEngine().KeyAsExceptionData(aRange.riKey, *key);
  }
}

}  // namespace

// ---- construction ----

TnxServerTableCursor::TnxServerTableCursor(TnxServerDatabase* aDatabase, TnxServerBaseTable* aTable,
                                           uint32_t aTimeout, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                                           std::u16string_view aIndexName, int32_t aIndexID, bool aBlobCache,
                                           bool aInternal)
    : TnxServerBaseCursor(aDatabase, aTimeout,
                          aTable->Root()->OpenMode() == omReadOnly ? omReadOnly : aOpenMode) {
  // No destructor runs for a constructor that raises: what was taken is
  // given back here, and the table's list must not keep the cursor.
  try {
    // All real work happens in stcCreate so that the catch can run stcRelease on a half-built
    // cursor.
    stcCreate(aTable, aOpenMode, aShareMode, aIndexName, aIndexID, aBlobCache, aInternal);
  } catch (...) {
    stcRelease();
    throw;
  }
}

// The open mode is not used here: the base constructor already received it, forced to omReadOnly
// when the root is read-only.
void TnxServerTableCursor::stcCreate(TnxServerBaseTable* aTable, TnxOpenMode, TnxShareMode aShareMode,
                                     std::u16string_view aIndexName, int32_t aIndexID, bool aBlobCache,
                                     bool aInternal) {
  if (aInternal) BeginIgnoreSecurity();
  stcTable = aTable;
  TnxBaseTableDescriptor* descriptor = aTable->TableDescriptor();
  const bool isCache = descriptor->CachingState() == tcsIsCache;
  SetIsCache(isCache);
  TnxCacheableInfo* info = nullptr;
  // IsCacheable may fill info; Adopt takes ownership, so info is released whether or not it is
  // kept. The LSN and graveyard index numbers are copied even when the table is not cacheable.
  const bool cacheable = descriptor->IsCacheable(info, isCache ? tcsIsCache : tcsCacheable, false);
  TnxCacheableInfoRef infoRef = TnxCacheableInfoRef::Adopt(info);
  if (info) {
    stcModifyLSNIndex = info->ciModifyLSNIndex;
    stcGraveyardLSNIndex = info->ciGraveyardLSNIndex;
    stcGraveyardRefNrIndex = info->ciGraveyardRefNrIndex;
  }
  if (cacheable) SetCacheableInfo(std::move(infoRef));
  // This raise reaches the constructor's catch, which runs stcRelease on what exists so far.
  if (isCache && !cacheable) throw EnxServerException(nxeOperationNotApplicable, u"Cache Table is not Cacheable", {});
  stcShareMode = aShareMode;
  // Taken from the table's record allocator; stcRelease returns it to that same pool, which is why
  // buffers are freed only while stcTable is set.
  sbcRecordBuffer = static_cast<PnxRecordBuffer>(TnxMemoryPool::Alloc(aTable->RecordAllocator()));
  InitRecordLayout();

  TnxBaseIndicesEngine* indices = aTable->IndicesEngine();
  TnxBaseIndicesEngine* internal = aTable->InternalIndicesEngine();
  if ((indices && indices->NLSVersionChanged()) || (internal && internal->NLSVersionChanged()))
    sbcSetReadOnly(nxeHigherTableLevelRequired, kNLSChangedText);

  TnxBlobFields blobs;
  const bool hasBlobFields = descriptor->FieldsDescriptor().HasBlobFields(blobs);
  // The handler kind follows from four facts: a blob engine exists, the table has blob fields, the
  // cursor is a cache cursor, and aBlobCache. The switch has no default, so any other kind leaves
  // stcBlobHandler empty.
  switch (nxChooseBlobHandlerKind(aTable->BlobEngine() != nullptr, hasBlobFields, isCache, aBlobCache)) {
    case bhkNull:
      stcBlobHandler = nxCreateServerObject<TnxNullBlobHandler>(this);
      break;
    case bhkPassthrough:
      stcBlobHandler = nxCreateServerObject<TnxPassthroughBlobHandler>(
          this, aTable->BlobEngine(), static_cast<TnxServerDatabase*>(Database())->BlobLinkHandler(),
          &descriptor->FieldsDescriptor());
      break;
    case bhkCaching:
      stcBlobHandler = nxCreateServerObject<TnxCachingBlobHandler>(
          this, aTable->BlobEngine(), static_cast<TnxServerDatabase*>(Database())->BlobLinkHandler(),
          &descriptor->FieldsDescriptor());
      break;
    case bhkCached:
      stcBlobHandler = nxCreateServerObject<TnxCachedBlobHandler>(
          this, aTable->BlobEngine(), static_cast<TnxServerDatabase*>(Database())->BlobLinkHandler(),
          &descriptor->FieldsDescriptor());
      break;
  }
  // Cache cursors get neither a fulltext nor a referential-integrity engine, so FulltextEngine()
  // and RefIntEngine() stay null for them.
  if (!isCache) stcFulltextEngine = TnxBaseFulltextCursorEngine::CreateFor(aTable->FulltextEngine(), this);
  if (!isCache) stcRefIntEngine = TnxBaseRefIntegrityEngine::CreateFor(*descriptor, this);

  // The default index is known only with both an indices engine and an indices descriptor;
  // otherwise it stays -1. A negative aIndexID asks for the default.
  if (indices && descriptor->IndicesDescriptor()) stcDefaultIndex = descriptor->IndicesDescriptor()->DefaultIndex();
  if (aIndexID < 0) aIndexID = stcDefaultIndex;
  // The cursor is linked before the index switch; from here on any failure leaves it listed, and
  // stcRelease unlinks it.
  stcAddToTable();
  // Fallback order: the requested index, then the default when the first answer is non-zero, then
  // -1 (record order). The last answer is not checked.
  if (sbcSwitchToIndex(aIndexName, aIndexID, porFalse) != 0 &&
      sbcSwitchToIndex(u"", stcDefaultIndex, porFalse) != 0)
    sbcSwitchToIndex(u"", -1, porFalse);
  // Guarantees a non-null path even when no switch produced one; sbcDuplicate and GetExceptionData
  // rely on it.
  if (!stcIndexPath) stcIndexPath = TnxBaseIndexPath::CreateStandalone();

  stcTakeIndexEngines();
  // Graveyard engines exist only for non-cache cursors on tables with an internal indices engine.
  // Each needs its number inside the engine's count; -1 (no cacheable info) fails the test and
  // leaves them null.
  if (internal && !isCache) {
    if (stcGraveyardLSNIndex >= 0 && stcGraveyardLSNIndex < internal->IndexCount()) {
      stcGraveyardLSNIndexEngine = &internal->Indices(stcGraveyardLSNIndex);
      stcGraveyardLSNIndexPath = stcGraveyardLSNIndexEngine->CreateIndexPath();
    }
    if (stcGraveyardRefNrIndex >= 0 && stcGraveyardRefNrIndex < internal->IndexCount()) {
      stcGraveyardRefNrIndexEngine = &internal->Indices(stcGraveyardRefNrIndex);
      stcGraveyardRefNrIndexPath = stcGraveyardRefNrIndexEngine->CreateIndexPath();
    }
  }
}

// RemoteID is read only after the base's AfterConstruction. Example: handle 0x12 gives
// 0x7FFFFFFF00000012.
void TnxServerTableCursor::AfterConstruction() {
  TnxServerBaseCursor::AfterConstruction();
  // The handle, not the address: unique among live cursors, and a slot
  // taken again comes with a new generation.
  stcSelfRefNr = nxSelfRefNrHigh | TnxRefNr(RemoteID());
}

// Both arguments must be non-null. The folder's tables padlock is held across table creation and
// cursor construction, so no other table operation in the folder interleaves.
TnxServerObjectPtr<TnxServerTableCursor> TnxServerTableCursor::CreateResultSet(TnxServerDatabase* aDatabase,
                                                                               TnxDataDictionary* aDictionary,
                                                                               uint32_t aTimeout) {
  if (!aDatabase || !aDictionary)
    throw EnxServerException(nxeInvalidParameter, u"No database or dictionary for the result set", {});
  TnxServerFolder& folder = *aDatabase->Folder();
  TnxPadlockGuard tables(folder.TablesPadlock());
  TnxFilesDescriptor& files = aDictionary->FilesDescriptor();
  // Changes the caller's dictionary: every file descriptor in it gets the 4k block size.
  for (int32_t i = 0; i < files.FileCount(); ++i) files.FileDescriptor(i)->SetBlockSize(nxbs4k);
  TnxServerRootTable* table = nullptr;
  const uint32_t result = folder.sfTableCreate(u"", u"", false, *aDictionary, tsTempUnnamed, table);
  if (result != 0) throw EnxServerException(result, u"The result set table could not be made", {});
  // Copied before construction so the catch can look the table up by name without trusting a
  // pointer the failed cursor may already have freed.
  const std::u16string name = table->TableName();
  try {
    return nxCreateServerObject<TnxServerTableCursor>(ResultSetTag{}, aDatabase, table, aTimeout);
  } catch (...) {
    // A cursor that was linked already took the table with it.
    if (folder.FindTable(name) == table) folder.sfCloseIfClosable(table, true, false, 1);
    throw;
  }
}

// Delegates with read-write, exclusive, the default index, no blob cache and aInternal true, so
// security checks are ignored for this cursor.
TnxServerTableCursor::TnxServerTableCursor(ResultSetTag, TnxServerDatabase* aDatabase, TnxServerBaseTable* aTable,
                                           uint32_t aTimeout)
    : TnxServerTableCursor(aDatabase, aTable, aTimeout, omReadWrite, smExclusive, u"", -1, false, true) {
  IsUnnamed = true;
}

// The engines go right after the base's PrepareDestroy, ahead of the destructor.
void TnxServerTableCursor::PrepareDestroy() {
  TnxServerBaseCursor::PrepareDestroy();
  stcFreeEngines();
}

// Runs from both PrepareDestroy and stcRelease; resetting an empty pointer does nothing, so the
// second call is harmless.
void TnxServerTableCursor::stcFreeEngines() noexcept {
  stcBlobHandler.reset();
  stcFulltextEngine.reset();
  stcRefIntEngine.reset();
}

TnxServerTableCursor::~TnxServerTableCursor() {
  // The task info goes before stcRelease.
  sbcTaskInfo.reset();
  stcRelease();
}

// Must cope with a cursor built only in part: each step either checks its state or is harmless on
// null and empty members.
void TnxServerTableCursor::stcRelease() noexcept {
  // Locks first: while they are listed, the transaction link may still
  // reach the cursor.
  if (stcTable) {
    try {
      // A failure here is swallowed so the rest of the release still runs.
      stcTable->Locks().ClearCursorLocks(this);
    } catch (...) {
      // Clearing takes only the container's gate.
    }
  }
  stcLeaveTransLink();
  // Uses stcIndexEngine's key engine, so it must run while that engine pointer is still valid.
  stcFreeKeys();
  stcIndexPath.reset();
  stcSavePath.reset();
  stcTempPath.reset();
  if (stcTable) {
    TnxPoolHandle pool = stcTable->RecordAllocator();
    // std::exchange nulls the member before disposal, so a repeated release frees nothing twice.
    if (sbcRecordBuffer) TnxMemoryPool::DisposeDirect(pool, std::exchange(sbcRecordBuffer, nullptr));
    if (sbcRecordBuffer2) TnxMemoryPool::DisposeDirect(pool, std::exchange(sbcRecordBuffer2, nullptr));
  }
  // Everything that reaches into the table's engines goes before the
  // unlink: the last cursor of a result set frees the table with it.
  stcFreeEngines();
  stcSeqAccessIndexPath.reset();
  stcLSNIndexPath.reset();
  stcRefNrIndexPath.reset();
  stcGraveyardLSNIndexPath.reset();
  stcGraveyardRefNrIndexPath.reset();
  // Last step, because unlinking can free the table every earlier step reached into.
  stcRemoveFromTable();
}

// ---- the table's cursor list ----

void TnxServerTableCursor::stcAddToTable() {
  // Appends at the tail under the table's cursors padlock. When the table is its own root, the
  // padlock already held covers the root's count, avoiding taking the same padlock a second time.
  TnxServerRootTable* root = stcTable->Root();
  TnxPadlockGuard guard(stcTable->CursorsPadlock());
  stcTablePrev = stcTable->sbtCursorsTail;
  stcTableNext = nullptr;
  if (stcTablePrev)
    stcTablePrev->stcTableNext = this;
  else
    stcTable->sbtCursorsHead = this;
  stcTable->sbtCursorsTail = this;
  stcTable->sbtCursorAttached();
  // Marks the link so stcRemoveFromTable unlinks only a cursor that was really added.
  stcInTable = true;
  if (root != stcTable) {
    TnxPadlockGuard rootGuard(root->CursorsPadlock());
    root->srtCursorAdded();
  } else {
    root->srtCursorAdded();
  }
}

void TnxServerTableCursor::stcRemoveFromTable() noexcept {
  // A cursor never listed only drops its table pointer.
  if (!stcTable || !stcInTable) {
    stcTable = nullptr;
    return;
  }
  TnxServerBaseTable* table = std::exchange(stcTable, nullptr);
  TnxServerRootTable* root = table->Root();
  // The inactive guard is raised before the unlink and lowered on the no-free path or under the
  // tables padlock.
  root->LockIsInactive().fetch_add(1);
  {
    TnxPadlockGuard guard(table->CursorsPadlock());
    (stcTablePrev ? stcTablePrev->stcTableNext : table->sbtCursorsHead) = stcTableNext;
    (stcTableNext ? stcTableNext->stcTablePrev : table->sbtCursorsTail) = stcTablePrev;
    stcTablePrev = stcTableNext = nullptr;
    stcInTable = false;
    table->sbtCursorDetached();
    if (root != table) {
      TnxPadlockGuard rootGuard(root->CursorsPadlock());
      root->srtCursorRemoved();
    } else {
      root->srtCursorRemoved();
    }
  }
  bool freeTable = false;
  try {
    // Only an unnamed temporary root not already being destroyed is a free candidate; an exception
    // in the check counts as "keep".
    freeTable = root->TableScope() == tsTempUnnamed && !root->Destroying() && root->srtCanClose(false, false, 1);
  } catch (...) {
    freeTable = false;
  }
  if (!freeTable) {
    root->LockIsInactive().fetch_sub(1);
    return;
  }
  try {
    TnxPadlockGuard tables(root->Folder().TablesPadlock());
    // Whoever else looks at the table raises the guard first and then
    // leaves it alone.
    if (root->LockIsInactive().fetch_sub(1) - 1 == 0 && root->srtCanClose(false, false, 0)) root->Free();
  } catch (...) {
    // Freeing a temporary table deletes nothing a caller could keep.
  }
}

// ---- keys and paths ----

void TnxServerTableCursor::stcFreeKeys() noexcept {
  // Without an index engine the keys cannot be freed and are only dropped; the range sides are
  // reset so riKey never points at a freed key.
  if (stcIndexEngine) {
    const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
    keys.FreeKey(stcKeyBuffer);
    keys.FreeKey(stcRangeStartKey);
    keys.FreeKey(stcRangeEndKey);
  }
  stcKeyBuffer = stcRangeStartKey = stcRangeEndKey = nullptr;
  stcRangeStart = TnxRangeInfo{};
  stcRangeEnd = TnxRangeInfo{};
}

// Each range side's riKey points at its own key buffer, keeping range info and keys paired. With
// no index engine all three keys stay unset and the ranges stay cleared.
void TnxServerTableCursor::stcAllocKeys() {
  stcRangeStart = TnxRangeInfo{};
  stcRangeEnd = TnxRangeInfo{};
  if (!stcIndexEngine) return;
  const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
  stcKeyBuffer = keys.AllocKey();
  stcRangeStartKey = keys.AllocKey();
  stcRangeEndKey = keys.AllocKey();
  stcRangeStart.riKey = stcRangeStartKey;
  stcRangeEnd.riKey = stcRangeEndKey;
}

// ---- duplicate ----

uint32_t TnxServerTableCursor::sbcDuplicate(TnxOpenMode aOpenMode, TnxAbstractCursor*& aNewCursor,
                                            bool aForceWrite) {
  // Answers 0 with aNewCursor set; on any non-zero answer the partly opened copy is freed and
  // aNewCursor stays null.
  aNewCursor = nullptr;
  TnxServerTableCursor* copy = nullptr;
  uint32_t result = 0;
  try {
    auto* database = static_cast<TnxServerDatabase*>(Database());
    if (!stcTable || !database) return EnxBaseException::nxSetMessage(nxeInvalidHandle, u"The cursor has no table");
    // Example: this cursor read-only, aOpenMode omReadWrite, aForceWrite false gives omReadOnly.
    const TnxOpenMode mode = OpenMode() == omReadOnly && !aForceWrite ? omReadOnly : aOpenMode;
    int32_t indexID = -1;
    sbcGetIndexID(indexID);
    TnxServerRootTable* root = stcTable->Root();
    TnxAbstractCursor* opened = nullptr;
    // Opens shared by full name with the root's password, carrying over the cache flag; the index
    // is chosen by ID, not by name.
    result = database->sdCursorOpen(opened, stcTable->FullName(), root->ExtractPassword(), root->ForServer(), mode,
                                    smShared, true, Timeout(), u"", indexID, false, IsCache());
    // Kept even when the open failed, so the failure path can free whatever was opened.
    copy = static_cast<TnxServerTableCursor*>(opened);
    if (result == 0) {
      int32_t copyIndex = -1;
      copy->sbcGetIndexID(copyIndex);
      if (copyIndex != indexID) result = copy->sbcSwitchToIndex(u"", indexID, porFalse);
    }
    if (result == 0) {
      // Assigned only after the index switch, so the copied path belongs to the copy's index.
      copy->stcIndexPath->Assign(stcIndexPath.get());
      // Copies the range flags. The key is copied with this cursor's key engine, which matches
      // because both cursors now stand on the same index; an invalid side or missing key clears
      // the copy's key instead.
      auto takeSide = [&](const TnxRangeInfo& aFrom, TnxRangeInfo& aTo, uint8_t* aToKey) {
        aTo.riValid = aFrom.riValid;
        aTo.riFieldCount = aFrom.riFieldCount;
        aTo.riPartitial = aFrom.riPartitial;
        aTo.riExclusive = aFrom.riExclusive;
        if (!aToKey || !stcIndexEngine) return;
        const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
        if (aFrom.riValid && aFrom.riKey)
          keys.CopyKey(aFrom.riKey, aToKey);
        else
          keys.ClearKey(aToKey);
      };
      takeSide(stcRangeStart, copy->stcRangeStart, copy->stcRangeStartKey);
      takeSide(stcRangeEnd, copy->stcRangeEnd, copy->stcRangeEndKey);
      // The filter is duplicated for the copy and added inactive.
      if (Filter()) {
        TnxFilterID id = 0;
        std::unique_ptr<TnxBaseFilterEngine> filter = Filter()->Duplicate(copy);
        filter->SetActive(false);
        copy->sbcFilterAddCustom(std::move(filter), id, false);
      }
    }
  } catch (const std::exception& e) {
    // Only std::exception-derived failures become a result code here.
    result = asoConvertException(e);
  }
  if (result != 0) {
    if (copy) {
      try {
        copy->Free();
      } catch (...) {
        // The open's own failure is the answer.
      }
    }
    return result;
  }
  aNewCursor = copy;
  return 0;
}

// ---- catalogue ----

TnxDataDictionary* TnxServerTableCursor::_Dictionary() {
  // This and the following catalogue members answer null or empty once stcTable is gone.
  return stcTable ? &stcTable->Root()->Dictionary() : nullptr;
}

TnxBaseTableDescriptor* TnxServerTableCursor::TableDescriptor() {
  return stcTable ? stcTable->TableDescriptor() : nullptr;
}

std::u16string TnxServerTableCursor::FullName() { return stcTable ? stcTable->FullName() : std::u16string(); }

std::u16string TnxServerTableCursor::AliasName() {
  // A dynamic_cast, so a database that is not a server database yields an empty alias.
  auto* database = dynamic_cast<TnxServerDatabase*>(Database());
  return database ? database->Alias() : std::u16string();
}

std::u16string TnxServerTableCursor::sbcGetRootName() {
  return stcTable ? stcTable->Root()->Name() : std::u16string();
}

TnxServerTableStats TnxServerTableCursor::sbcGetStats() {
  TnxServerTableStats stats;
  if (stcTable) stcTable->sbtGetStats(stats);
  return stats;
}

void TnxServerTableCursor::sbcSetOnRequestClose(platform::TInterfacePtr<InxRequestCloseHandler> aHandler) {
  if (!stcTable) {
    TnxServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
    return;
  }
  // The handler is set under the same padlock that guards the table's cursor list.
  TnxPadlockGuard guard(stcTable->CursorsPadlock());
  TnxServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
}

std::u16string TnxServerTableCursor::sbcExtractPassword() {
  return stcTable ? stcTable->Root()->ExtractPassword() : std::u16string();
}

uint32_t TnxServerTableCursor::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
  if (stcTable) {
    // The table's effective value wins; only nxeObjectNotFound falls through to the base.
    const uint32_t result = stcTable->esoOptionGetEffective(aName, aValue);
    if (result != nxeObjectNotFound) return result;
  }
  return TnxServerBaseCursor::esoOptionGetParent(aName, aValue);
}

uint32_t TnxServerTableCursor::esoOptionListParent(platform::TStringList& aList) {
  if (!stcTable) return TnxServerBaseCursor::esoOptionListParent(aList);
  // The table's list and the inherited list are gathered separately and merged; an error from
  // either is the answer.
  uint32_t result = stcTable->esoOptionList(aList);
  if (result != 0) return result;
  platform::TStringList inherited;
  result = TnxServerBaseCursor::esoOptionListParent(inherited);
  return result == 0 ? esoOptionMerge(aList, inherited) : result;
}

platform::HRESULT TnxServerTableCursor::CreateInstanceFor(std::u16string_view aName,
                                                          const platform::TGUID& aClassID,
                                                          platform::IInterface* aOuter,
                                                          const platform::TGUID& aInterfaceID, void** aInterface) {
  const auto [head, rest] = nxSplitObjectPath(aName);
  // A leading "<Table>" segment (ASCII, case-insensitive) sends the rest of the path to the table.
  if (stcTable && platform::AsciiSameText(head, u"<Table>"))
    return stcTable->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxServerBaseCursor::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxServerTableCursor::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxServerBaseCursor::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"Table", static_cast<TnxObject*>(stcTable), false);
  aContainer.AddString(u"ShareMode", std::u16string(kTableCursorShareModeNames[stcShareMode <= smShareRead ? stcShareMode : 0]));
  // Reports the path when there is one, otherwise the index engine.
  if (stcIndexPath)
    aContainer.AddObject(u"IndexPath", static_cast<TnxObject*>(stcIndexPath.get()), false);
  else
    aContainer.AddObject(u"IndexEngine", static_cast<TnxObject*>(stcIndexEngine), false);
  TnxExceptionDataRef range = aContainer.AddContainer(u"Range");
  AddRangeData(*range, u"Start", stcRangeStart, stcIndexEngine);
  AddRangeData(*range, u"End", stcRangeEnd, stcIndexEngine);
}

}  // namespace revurov
