/*
 * Base indices and index engines: an indices engine owns one index engine per index descriptor and
 * keeps each record's keys consistent across them. InsertKeys and UpdateKeys build every key from
 * the record first, then apply changes index by index, undoing earlier ones when a later index
 * refuses and marking the transaction corrupted when the undo fails; DeleteKeys stops at the first
 * failure. While an index works, scoped guards publish the transaction, RefNr, cache RefNr and
 * key, clearing them however the call ends. Engine classes are found by the descriptor's engine
 * name, and the base index engine raises not-supported for navigation.
 */
#include "index/index_engines.h"

#include <cstring>
#include <string>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "index/bulk_build.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/cache/block_scopes.h"
#include "storage/cache/buffer_manager.h"
#include "storage/files.h"
#include "storage/header_access.h"
#include "storage/transactions.h"

namespace revurov {

// Constant-initialised, so both registries exist before any dynamic initialiser can register into
// them.
constinit TnxClassRegistry nxIndicesEngines;
constinit TnxClassRegistry nxIndexEngines;

namespace {

// AppendIndex compares index names with this, ignoring ASCII case, to find the sequential access
// index.
constexpr std::u16string_view kIndexEnginesSeqAccessIndex = u"Sequential Access Index";

// Downcasts the args; valid only for args built as TnxIndicesEngineArgs, as CreateEngine builds
// them.
const TnxIndicesEngineArgs& IndicesArgs(const TnxSubEngineArgs& aArgs) {
  return static_cast<const TnxIndicesEngineArgs&>(aArgs);
}
const TnxIndexEngineArgs& IndexArgs(const TnxSubEngineArgs& aArgs) {
  return static_cast<const TnxIndexEngineArgs&>(aArgs);
}

TnxBaseTableDescriptor* IndexEnginesTableOf(TnxBaseIndicesDescriptor& aDescriptor) {
  for (TnxDictionaryItem* item = aDescriptor.ParentItem(); item; item = item->ParentItem())
    if (auto* table = dynamic_cast<TnxBaseTableDescriptor*>(item)) return table;
  return nullptr;
}

int32_t VersionOf(const TnxBlockAccessList& aFiles) {
  // The table version comes from the first file; with no files, or a null first entry, it is 0.
  return aFiles.empty() || !aFiles[0] ? 0 : aFiles[0]->File().fiZirezVersion;
}

}  // namespace

// ---- the current key guard ----

// Names the key of one index operation for the engines that read it, and
// takes the name away when the operation ends, however it ends.
class TnxBaseIndicesEngine::TCurrentKey {
public:
  TCurrentKey(TnxBaseIndicesEngine& aEngine, TnxRefNr aRefNr, TnxRefNr aCacheRefNr, const uint8_t* aKey) noexcept
      : ckEngine(aEngine) {
    ckEngine.biseCurrentRefNr = aRefNr;
    ckEngine.biseCurrentCacheRefNr = aCacheRefNr;
    ckEngine.biseCurrentKey = aKey;
  }
  ~TCurrentKey() {
    ckEngine.biseCurrentRefNr = nxNoCurrentRefNr;
    ckEngine.biseCurrentCacheRefNr = nxNoCurrentRefNr;
    ckEngine.biseCurrentKey = nullptr;
  }
  TCurrentKey(const TCurrentKey&) = delete;
  TCurrentKey& operator=(const TCurrentKey&) = delete;

private:
  TnxBaseIndicesEngine& ckEngine;
};

namespace {
// The transaction of a key operation, also cleared by an exception.
class TCurrentTrans {
public:
  TCurrentTrans(TnxBaseTransaction*& aSlot, TnxBaseTransaction& aTrans) noexcept : ctSlot(aSlot) {
    ctSlot = &aTrans;
  }
  ~TCurrentTrans() { ctSlot = nullptr; }
  TCurrentTrans(const TCurrentTrans&) = delete;
  TCurrentTrans& operator=(const TCurrentTrans&) = delete;

private:
  TnxBaseTransaction*& ctSlot;
};
}  // namespace

// ---- indices engine ----

TnxBaseIndicesEngine::TnxBaseIndicesEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor->ID(), VersionOf(*aArgs.Files)),
      biseDescriptor(*static_cast<TnxBaseIndicesDescriptor*>(aArgs.Descriptor)),
      biseFiles(*aArgs.Files),
      biseRecordEngine(IndicesArgs(aArgs).RecordEngine) {
  // A descriptor with more indices than nxMaxIndices stops construction with
  // index-number-out-of-range.
  if (biseDescriptor.IndexCount() > nxMaxIndices) RaiseIndexNumber(nxMaxIndices);
  if (TnxBaseTableDescriptor* table = IndexEnginesTableOf(biseDescriptor)) {
    // Only a cache's record indices follow the remote table; its internal
    // indices (the cached blobs) are keyed directly, as in any table.
    biseIsCache = table->CachingState() == tcsIsCache &&
                  static_cast<const TnxBaseIndicesDescriptor*>(table->InternalIndicesDescriptor()) != &biseDescriptor;
    // Otherwise biseRefNrOffset keeps its initial value, and CacheRefNrOf answers 0 while it is
    // negative.
    int32_t field = -1;
    if (biseIsCache && table->FieldsDescriptor().HasRefNrField(field))
      biseRefNrOffset = table->FieldsDescriptor().FieldDescriptor(field)->Offset();
  }
}

TnxBaseIndicesEngine::~TnxBaseIndicesEngine() {
  // Keys go first, since freeing each one needs its index's key engine; the indices are then
  // destroyed last to first.
  FreeKeys();
  while (!biseIndices.empty()) biseIndices.pop_back();
}

void TnxBaseIndicesEngine::RaiseIndexNumber(int32_t aIndex) {
  throw EnxBaseIndicesEngineException(nxeIndexNumberOutOfRange,
                                      u"Index number passed to routine is out of range [%d]", {aIndex});
}

std::unique_ptr<TnxBaseIndicesEngine> TnxBaseIndicesEngine::CreateEngine(TnxBaseIndicesDescriptor* aDescriptor,
                                                                         const TnxBlockAccessList& aFiles,
                                                                         TnxBaseRecordEngine* aRecordEngine,
                                                                         TnxBaseTransaction* aTrans,
                                                                         bool aAddToExisting) {
  // A null descriptor yields no engine rather than an error.
  if (!aDescriptor) return nullptr;
  const TnxSubEngineClass& c = EngineClassFor(*aDescriptor);
  TnxIndicesEngineArgs args;
  args.Descriptor = aDescriptor;
  args.Trans = aTrans;
  args.Files = &aFiles;
  args.RecordEngine = aRecordEngine;
  args.AddToExisting = aAddToExisting;
  std::unique_ptr<TnxBaseSubEngine> engine = c.DoCreate(args);
  // A null from DoCreate is reported as an unknown indices engine under the descriptor's engine
  // name.
  if (!engine) nxRaiseUnknownEngine<EnxBaseIndicesEngineException>(u"indices", aDescriptor->IndicesEngine());
  return std::unique_ptr<TnxBaseIndicesEngine>(static_cast<TnxBaseIndicesEngine*>(engine.release()));
}

std::unique_ptr<TnxBaseIndicesEngine> TnxBaseIndicesEngine::CreateEngine(TnxBaseTableDescriptor& aDictionary,
                                                                         const TnxBlockAccessList& aFiles,
                                                                         TnxBaseRecordEngine* aRecordEngine,
                                                                         TnxBaseTransaction* aTrans,
                                                                         bool aAddToExisting) {
  return CreateEngine(aDictionary.IndicesDescriptor(), aFiles, aRecordEngine, aTrans, aAddToExisting);
}

void TnxBaseIndicesEngine::CheckValid(TnxBaseTableDescriptor& aDictionary) {
  if (TnxBaseIndicesDescriptor* indices = aDictionary.IndicesDescriptor()) CheckValidBaseFromDescriptor(*indices);
}

const TnxSubEngineClass& TnxBaseIndicesEngine::EngineClassFor(const TnxBaseIndicesDescriptor& aDescriptor) {
  // An unknown engine name raises instead of answering null.
  const TnxSubEngineClass* c = ClassInfo().FindEngineClass(aDescriptor.IndicesEngine());
  if (!c) nxRaiseUnknownEngine<EnxBaseIndicesEngineException>(u"indices", aDescriptor.IndicesEngine());
  return *c;
}

void TnxBaseIndicesEngine::CheckValidBaseFromDescriptor(TnxBaseIndicesDescriptor& aDescriptor) {
  // Checks the indices descriptor against its own class, then each index descriptor against its
  // index engine class.
  EngineClassFor(aDescriptor).DoCheckValidDescriptor(aDescriptor);
  for (int32_t i = 0; i < aDescriptor.IndexCount(); ++i)
    TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*aDescriptor.IndexDescriptor(i));
}

std::unique_ptr<TnxBaseIndexEngine> TnxBaseIndicesEngine::NewIndexEngine(TnxIndexDescriptor& aDescriptor) {
  const TnxSubEngineClass& c = TnxBaseIndexEngine::EngineClassFor(aDescriptor);
  std::unique_ptr<TnxBaseKeyEngine> keyEngine = TnxBaseKeyEngine::CreateFor(*aDescriptor.KeyDescriptor());
  TnxIndexEngineArgs args;
  args.Descriptor = &aDescriptor;
  args.Files = &biseFiles;
  args.IndicesEngine = this;
  // args carries the address of keyEngine; the index engine's constructor moves the key engine out
  // of it.
  args.KeyEngine = &keyEngine;
  std::unique_ptr<TnxBaseSubEngine> engine = c.DoCreate(args);
  if (!engine) nxRaiseUnknownEngine<EnxBaseIndexEngineException>(u"index", aDescriptor.IndexEngine());
  return std::unique_ptr<TnxBaseIndexEngine>(static_cast<TnxBaseIndexEngine*>(engine.release()));
}

void TnxBaseIndicesEngine::AppendIndex(std::unique_ptr<TnxBaseIndexEngine> aIndex) {
  // Each appended index can only set these flags; nothing here clears them.
  biseNLSVersionChanged = biseNLSVersionChanged || aIndex->KeyEngine().NLSVersionChanged();
  biseContainsExtended = biseContainsExtended || aIndex->KeyEngine().ContainsExtended();
  // An index named Sequential Access Index in any ASCII case becomes the sequential index; a later
  // one of that name replaces it.
  if (platform::AsciiSameText(aIndex->IndexName(), kIndexEnginesSeqAccessIndex)) biseSeqIndexEngine = aIndex.get();
  biseIndices.push_back(std::move(aIndex));
}

void TnxBaseIndicesEngine::biseCreateIndices() {
  for (int32_t i = 0; i < biseDescriptor.IndexCount(); ++i)
    AppendIndex(NewIndexEngine(*biseDescriptor.IndexDescriptor(i)));
  // Key buffers are sized once the whole index list is appended.
  AllocKeys();
}

void TnxBaseIndicesEngine::AllocKeys() {
  // Earlier buffers go first; the five vectors then hold one slot per index.
  FreeKeys();
  const size_t n = biseIndices.size();
  biseNewKeys.assign(n, nullptr);
  biseOldKeys.assign(n, nullptr);
  biseNewKeysValid.assign(n, false);
  biseOldKeysValid.assign(n, false);
  biseComp.assign(n, 0);
  // Set before the allocations, so FreeKeys after a failed allocation frees the keys already made.
  biseKeysAllocated = true;
  for (size_t i = 0; i < n; ++i) {
    biseNewKeys[i] = biseIndices[i]->KeyEngine().AllocKey();
    biseOldKeys[i] = biseIndices[i]->KeyEngine().AllocKey();
  }
}

void TnxBaseIndicesEngine::FreeKeys() noexcept {
  // Freeing twice does nothing the second time.
  if (!biseKeysAllocated) return;
  for (size_t i = 0; i < biseNewKeys.size(); ++i) {
    // A failed allocation leaves later entries null; FreeKey takes those too.
    if (biseNewKeys[i]) biseIndices[i]->KeyEngine().FreeKey(biseNewKeys[i]);
    if (biseOldKeys[i]) biseIndices[i]->KeyEngine().FreeKey(biseOldKeys[i]);
  }
  biseNewKeys.clear();
  biseOldKeys.clear();
  biseNewKeysValid.clear();
  biseOldKeysValid.clear();
  biseComp.clear();
  biseKeysAllocated = false;
}

TnxRefNr TnxBaseIndicesEngine::CacheRefNrOf(const uint8_t* aRecord) const noexcept {
  // 0 for indices without a RefNr field offset or for a null record; otherwise 8 bytes at that
  // offset.
  if (biseRefNrOffset < 0 || !aRecord) return 0;
  return static_cast<TnxRefNr>(platform::LoadU64(aRecord + biseRefNrOffset));
}

uint32_t TnxBaseIndicesEngine::InsertKeys(TnxBaseTransaction& aTrans, TnxRefNr aRefNr, const uint8_t* aRecord,
                                          TnxBaseIndexPath* aPath) {
  // The transaction is published for the call and cleared on every exit, exceptions included.
  TCurrentTrans trans(biseCurrentTrans, aTrans);
  const TnxRefNr cacheRefNr = CacheRefNrOf(aRecord);
  const int32_t n = IndexCount();
  // Every key first: a record whose key cannot be built changes nothing.
  for (int32_t i = 0; i < n; ++i) {
    // BuildKey 0 gives a key, 1 leaves this index out for the record, and a higher value is
    // answered before any index is touched.
    const uint32_t r = Indices(i).KeyEngine().BuildKey(aRecord, biseNewKeys[i], aRefNr, false);
    if (r > 1) return r;
    biseNewKeysValid[i] = r == 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!biseNewKeysValid[i]) continue;
    bool inserted;
    {
      TCurrentKey current(*this, aRefNr, cacheRefNr, biseNewKeys[i]);
      // The key is named only for the span of this index's insert.
      inserted = Indices(i).InsertKey(aTrans, biseNewKeys[i], aRefNr, cacheRefNr, aPath);
    }
    if (inserted) continue;
    // GetKeyError composes the key-violation message and answers its code.
    const uint32_t r = Indices(i).GetKeyError(etInsert, biseNewKeys[i], aRefNr);
    // Indices already changed are undone last to first: failing at index 2 deletes the key from 1,
    // then 0. A failed undo marks the transaction corrupted and leaves the rest.
    for (int32_t j = i - 1; j >= 0; --j) {
      if (!biseNewKeysValid[j]) continue;
      TCurrentKey current(*this, aRefNr, cacheRefNr, biseNewKeys[j]);
      if (!Indices(j).DeleteKey(aTrans, biseNewKeys[j], aRefNr, cacheRefNr, aPath)) {
        aTrans.MarkCorrupted();
        break;
      }
    }
    // The insert's error is answered whether or not the undo succeeded.
    return r;
  }
  return 0;
}

uint32_t TnxBaseIndicesEngine::DeleteKeys(TnxBaseTransaction& aTrans, TnxRefNr aRefNr, const uint8_t* aRecord,
                                          TnxBaseIndexPath* aPath) {
  TCurrentTrans trans(biseCurrentTrans, aTrans);
  const TnxRefNr cacheRefNr = CacheRefNrOf(aRecord);
  for (int32_t i = 0; i < IndexCount(); ++i) {
    uint32_t r = Indices(i).KeyEngine().BuildKey(aRecord, biseOldKeys[i], aRefNr, false);
    // No key in this index for the record: nothing to delete.
    if (r == 1) continue;
    if (r == 0) {
      TCurrentKey current(*this, aRefNr, cacheRefNr, biseOldKeys[i]);
      if (!Indices(i).DeleteKey(aTrans, biseOldKeys[i], aRefNr, cacheRefNr, aPath))
        r = Indices(i).GetKeyError(etDelete, biseOldKeys[i], aRefNr);
    }
    if (r != 0) {
      aTrans.MarkCorrupted();
      return r;
    }
  }
  return 0;
}

uint32_t TnxBaseIndicesEngine::UpdateKeys(TnxBaseTransaction& aTrans, TnxRefNr aOldRefNr, const uint8_t* aOldRecord,
                                          TnxRefNr aNewRefNr, const uint8_t* aNewRecord, TnxBaseIndexPath* aPath) {
  TCurrentTrans trans(biseCurrentTrans, aTrans);
  const TnxRefNr oldCache = CacheRefNrOf(aOldRecord);
  const TnxRefNr newCache = CacheRefNrOf(aNewRecord);
  const int32_t n = IndexCount();
  // Every old and new key first, so that a key that cannot be built leaves
  // all indices as they were.
  for (int32_t i = 0; i < n; ++i) {
    TnxBaseKeyEngine& keys = Indices(i).KeyEngine();
    uint32_t r = keys.BuildKey(aOldRecord, biseOldKeys[i], aOldRefNr, false);
    if (r > 1) return r;
    biseOldKeysValid[i] = r == 0;
    r = keys.BuildKey(aNewRecord, biseNewKeys[i], aNewRefNr, false);
    if (r > 1) return r;
    biseNewKeysValid[i] = r == 0;
    // comp tells whether index i must change: differing validity gives 1, else the key comparison,
    // and equal keys fall back to RefNr order. Same key with RefNr 5 both times gives 0 and the
    // index is left alone; new RefNr 8 gives 1.
    int32_t comp = 0;
    if (biseOldKeysValid[i] != biseNewKeysValid[i])
      comp = 1;
    else if (biseOldKeysValid[i])
      comp = keys.CompareKey(biseOldKeys[i], biseNewKeys[i], 0, 0);
    if (comp == 0) comp = aNewRefNr < aOldRefNr ? -1 : (aNewRefNr > aOldRefNr ? 1 : 0);
    biseComp[i] = comp;
  }
  // Puts the old key back into index j; an index without an old key counts as restored.
  const auto reinsertOld = [&](int32_t j) {
    if (!biseOldKeysValid[j]) return true;
    TCurrentKey current(*this, aOldRefNr, oldCache, biseOldKeys[j]);
    return Indices(j).InsertKey(aTrans, biseOldKeys[j], aOldRefNr, oldCache, aPath);
  };
  for (int32_t i = 0; i < n; ++i) {
    if (biseComp[i] == 0) continue;
    // A failed delete marks the transaction corrupted at once, with no undo of earlier indices.
    if (biseOldKeysValid[i]) {
      TCurrentKey current(*this, aOldRefNr, oldCache, biseOldKeys[i]);
      if (!Indices(i).DeleteKey(aTrans, biseOldKeys[i], aOldRefNr, oldCache, aPath)) {
        const uint32_t r = Indices(i).GetKeyError(etModifyDelete, biseOldKeys[i], aOldRefNr);
        aTrans.MarkCorrupted();
        return r;
      }
    }
    if (!biseNewKeysValid[i]) continue;
    bool inserted;
    {
      TCurrentKey current(*this, aNewRefNr, newCache, biseNewKeys[i]);
      inserted = Indices(i).InsertKey(aTrans, biseNewKeys[i], aNewRefNr, newCache, aPath);
    }
    if (inserted) continue;
    const uint32_t r = Indices(i).GetKeyError(etModifyInsert, biseNewKeys[i], aNewRefNr);
    // Undoing a failed insert: the old key goes back into index i, then each earlier changed index
    // loses its new key and regains the old one, last to first. The first failing step stops the
    // undo and marks the transaction corrupted.
    bool undone = reinsertOld(i);
    for (int32_t j = i - 1; undone && j >= 0; --j) {
      if (biseComp[j] == 0) continue;
      if (biseNewKeysValid[j]) {
        TCurrentKey current(*this, aNewRefNr, newCache, biseNewKeys[j]);
        undone = Indices(j).DeleteKey(aTrans, biseNewKeys[j], aNewRefNr, newCache, aPath);
      }
      undone = undone && reinsertOld(j);
    }
    if (!undone) aTrans.MarkCorrupted();
    return r;
  }
  return 0;
}

void TnxBaseIndicesEngine::AddIndex(TnxBaseTransaction& aTrans, int32_t aIndex) {
  // Only the next index can be added: below nxMaxIndices, already the descriptor's last entry, and
  // the engine must hold exactly aIndex indices.
  if (aIndex >= nxMaxIndices || aIndex != biseDescriptor.IndexCount() - 1 || IndexCount() != aIndex)
    RaiseIndexNumber(aIndex);
  std::unique_ptr<TnxBaseIndexEngine> index = NewIndexEngine(*biseDescriptor.IndexDescriptor(aIndex));
  // Keys are freed before appending, their vectors being sized by index count; they are allocated
  // again only after the new index is built.
  FreeKeys();
  AppendIndex(std::move(index));
  try {
    IndexAdded(aTrans, aIndex);
    BuildIndexKeys(aTrans, aIndex);
  } catch (...) {
    // On failure the new index is dropped again and keys are reallocated for the remaining ones.
    ForgetLastIndex();
    throw;
  }
  AllocKeys();
}

void TnxBaseIndicesEngine::ForgetLastIndex() noexcept {
  if (biseIndices.empty()) return;
  FreeKeys();
  // The sequential index pointer is cleared if it named the dropped index, so it is not left
  // pointing at a destroyed engine.
  if (biseSeqIndexEngine == biseIndices.back().get()) biseSeqIndexEngine = nullptr;
  biseIndices.pop_back();
  try {
    AllocKeys();
  } catch (...) {
    // The next key operation allocates them again.
  }
}

void TnxBaseIndicesEngine::BuildIndexKeys(TnxBaseTransaction& aTrans, int32_t aIndex) {
  if (aIndex < 0 || aIndex >= IndexCount()) RaiseIndexNumber(aIndex);
  // Without a record engine there are no records to build from, and the index stays empty.
  if (!biseRecordEngine) return;
  std::unique_ptr<TnxBaseBulkBuilder> builder = Indices(aIndex).CreateBulkBuilder(aTrans);
  // The walk reads every record of a block in a row, and the builder fills
  // the same few nodes again and again.
  TnxBlockReuseScope reuse(aTrans.TransBufferManager());
  uint32_t result = 0;
  TnxRefNr refNr = 0;
  PnxRecordBuffer record = nullptr;
  biseRecordEngine->Iterate(
      &aTrans, refNr, &record,
      [&](void*, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
        // The first non-zero InsertKey result stops the walk.
        result = builder->InsertKey(aRefNr, aRecord, aTrans);
        return result == 0 ? rirContinue : rirStop;
      },
      nullptr, nullptr, false, false);
  // Finalize runs only when every record went in; nxCheckError gets the first failure, from insert
  // or finalize.
  if (result == 0) result = builder->Finalize(aTrans);
  nxCheckError(result);
}

void TnxBaseIndicesEngine::RemoveIndex(TnxBaseTransaction& aTrans, int32_t aIndex) {
  // Removal is allowed only once the descriptor has dropped the index: the engine must hold one
  // index more than the descriptor.
  if (aIndex < 0 || aIndex >= IndexCount() || IndexCount() != biseDescriptor.IndexCount() + 1)
    RaiseIndexNumber(aIndex);
  // Keys are deleted and the removal announced while the index engine still exists.
  Indices(aIndex).DeleteAllKeys(aTrans);
  IndexRemoved(aTrans, aIndex);
  FreeKeys();
  if (biseSeqIndexEngine == &Indices(aIndex)) biseSeqIndexEngine = nullptr;
  biseIndices.erase(biseIndices.begin() + aIndex);
  // Indices after the removed one shift down and are renumbered, each getting a bookmark handler
  // for its new number.
  for (int32_t i = aIndex; i < IndexCount(); ++i) Indices(i).Renumber(i);
  AllocKeys();
}

// ---- delete runs ----

TnxIndexDeleteRun::TnxIndexDeleteRun(TnxBaseIndicesEngine* aIndices, const TnxBaseTransaction& aTrans) noexcept
    : drIndices(aIndices) {
  // A null indices engine makes the run inert.
  if (!drIndices) return;
  // The outermost run takes the transaction and a new serial; a nested run joins only for the same
  // transaction, else it is inert and does not count.
  if (drIndices->biseRunDepth == 0) {
    drIndices->biseRunTrans = &aTrans;
    ++drIndices->biseRunSerial;
  } else if (drIndices->biseRunTrans != &aTrans) {
    drIndices = nullptr;
    return;
  }
  ++drIndices->biseRunDepth;
}

TnxIndexDeleteRun::~TnxIndexDeleteRun() {
  // Only the end of the outermost run notifies the indices and releases the transaction.
  if (!drIndices || --drIndices->biseRunDepth > 0) return;
  // Blocks kept for the run are released before its transaction goes on
  // to commit or roll back.
  for (int32_t i = 0; i < drIndices->IndexCount(); ++i) drIndices->Indices(i).DeleteRunEnded();
  drIndices->biseRunTrans = nullptr;
}

// ---- index engine ----

TnxBaseIndexEngine::TnxBaseIndexEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor->ID(), IndexArgs(aArgs).IndicesEngine->bseTableVersion),
      bieIndicesEngine(*IndexArgs(aArgs).IndicesEngine),
      bieKeyEngine(std::move(*IndexArgs(aArgs).KeyEngine)),
      bieIndexFile(bieIndicesEngine.Files(static_cast<TnxIndexDescriptor*>(aArgs.Descriptor)->FileNumber())) {
  auto& descriptor = *static_cast<TnxIndexDescriptor*>(aArgs.Descriptor);
  // The number is the count before this index is appended, so an engine must be appended before
  // the next one is built.
  bieIndexNumber = bieIndicesEngine.IndexCount();
  bieIndexName = descriptor.Name();
  bieDups = descriptor.Dups() != idNone;
  bieDupsNullOnly = descriptor.Dups() == idNull;
  // Null-only duplicates on a key that cannot hold NULLs means no duplicates at all.
  if (bieDupsNullOnly && !descriptor.KeyDescriptor()->CanContainNulls()) bieDups = bieDupsNullOnly = false;
  bieKeysAreRefs = dynamic_cast<TnxRefKeyDescriptor*>(descriptor.KeyDescriptor()) != nullptr;
  bieBookmarkHandler = std::make_unique<TnxBookmarkHandler>(bieIndexNumber, bieKeyEngine.get());
  bieMaxFieldCount = bieKeyEngine->GetMaxFieldCount();
  // Shares the indices engine's RefNr field offset for cache RefNrs.
  bieRefNrOffset = bieIndicesEngine.RefNrOffset();
}

TnxBaseIndexEngine::~TnxBaseIndexEngine() = default;

void TnxBaseIndexEngine::Renumber(int32_t aIndexNumber) {
  // The bookmark handler is built for an index number, so a renumbered index gets a fresh one.
  bieBookmarkHandler = std::make_unique<TnxBookmarkHandler>(aIndexNumber, bieKeyEngine.get());
  bieIndexNumber = aIndexNumber;
}

const TnxSubEngineClass& TnxBaseIndexEngine::EngineClassFor(const TnxIndexDescriptor& aDescriptor) {
  const TnxSubEngineClass* c = ClassInfo().FindEngineClass(aDescriptor.IndexEngine());
  if (!c) nxRaiseUnknownEngine<EnxBaseIndexEngineException>(u"index", aDescriptor.IndexEngine());
  return *c;
}

void TnxBaseIndexEngine::CheckValidBaseFromDescriptor(TnxIndexDescriptor& aDescriptor) {
  EngineClassFor(aDescriptor).DoCheckValidDescriptor(aDescriptor);
}

std::unique_ptr<TnxBaseIndexHeaderAccess> TnxBaseIndexEngine::CreateHeaderAccess(TnxBaseTransaction* aTrans,
                                                                                 bool aMarkFileDirty,
                                                                                 bool aMarkIndexDirty,
                                                                                 int32_t aFieldCount,
                                                                                 int32_t aPartialLen) {
  return bieIndicesEngine.CreateHeaderAccess(aTrans, aMarkFileDirty, aMarkIndexDirty, aFieldCount, aPartialLen,
                                             *this);
}

std::unique_ptr<TnxBaseIndexPath> TnxBaseIndexEngine::CreateIndexPath() {
  return std::make_unique<TnxBaseIndexPath>(this);
}

uint32_t TnxBaseIndexEngine::bieGetKeyCount(TnxBaseTransaction* aTrans) {
  // Reads the key count from the index header without marking file or index dirty.
  return CreateHeaderAccess(aTrans, false, false, 0, 0)->GetIndexKeyCount();
}

uint32_t TnxBaseIndexEngine::GetKeyError(TnxKeyErrorType aErrorType, const uint8_t* aKey, TnxRefNr aRefNr) {
  // Indexed by aErrorType in declaration order; BulkCreate is the bulk builder's key violation.
  static constexpr std::u16string_view kOperations[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert",
                                                        u"BulkCreate"};
  const std::u16string_view operation = kOperations[aErrorType];
  const std::u16string& file = bieIndexFile.fiName();
  const std::u16string key = bieKeyEngine->KeyAsString(aKey);
  const std::string refNrText = std::to_string(aRefNr);
  const std::u16string refNr(refNrText.begin(), refNrText.end());
  // The message is the original-message tag, then one line per field, each starting with CRLF and
  // showing the value followed by a tagged copy of it.
  std::u16string msg = nxOriginalMessageTag();
  const auto line = [&msg](std::u16string_view aLabel, std::u16string_view aShown, std::u16string_view aTag,
                           std::u16string_view aValue) {
    msg += u"\r\n";
    msg += aLabel;
    msg += aShown;
    msg += nxMessageTag(aTag, aValue);
  };
  line(u"Operation: ", operation, u"Operation", operation);
  line(u"File: ", u"\"" + file + u"\"", u"File", file);
  line(u"Index: ", u"\"" + bieIndexName + u"\"", u"Index", bieIndexName);
  line(u"Key: ", key, u"Key", key);
  line(u"RefNr: ", refNr, u"RefNr", refNr);
  // nxSetMessage stores the message under key-violation and answers the code for the caller to
  // return.
  return EnxBaseException::nxSetMessage(nxeKeyViolation, msg);
}

void TnxBaseIndexEngine::RaiseNotSupported(std::u16string_view aOperation) const {
  throw EnxBaseIndexEngineException(nxeCapabilityNotSupported, u"%s is not supported by %s",
                                    {std::u16string(aOperation), std::u16string(ClassName())});
}

void TnxBaseIndexEngine::ValidateIndexPath(TnxBaseTransaction*, TnxBaseIndexPath&) {
  // Navigation defaults raise not-supported naming the operation and the engine class.
  RaiseNotSupported(u"ValidateIndexPath");
}

bool TnxBaseIndexEngine::FindKey(TnxBaseTransaction*, const uint8_t*, int32_t, int32_t, TnxRefNr, TnxBaseIndexPath&,
                                 TnxSearchKeyAction, TnxBaseFilterEngine*) {
  RaiseNotSupported(u"FindKey");
}

bool TnxBaseIndexEngine::NextKey(TnxBaseTransaction*, TnxBaseIndexPath&, TnxBaseFilterEngine*) {
  RaiseNotSupported(u"NextKey");
}

bool TnxBaseIndexEngine::PrevKey(TnxBaseTransaction*, TnxBaseIndexPath&, TnxBaseFilterEngine*) {
  RaiseNotSupported(u"PrevKey");
}

void TnxBaseIndexEngine::Iterate(TnxBaseTransaction*, TnxBaseIndexPath*, PnxRecordBuffer*, const TnxIndexKeyIterator&,
                                 const TnxStorageRecordIterator&, void*, const TnxRangeInfo&, const TnxRangeInfo&,
                                 TnxBaseFilterEngine*, TnxBaseFilterEngine*, bool) {
  RaiseNotSupported(u"Iterate");
}

void TnxBaseIndexEngine::IterateBackward(TnxBaseTransaction*, TnxBaseIndexPath*, PnxRecordBuffer*,
                                         const TnxIndexKeyIterator&, const TnxStorageRecordIterator&, void*,
                                         const TnxRangeInfo&, const TnxRangeInfo&, TnxBaseFilterEngine*,
                                         TnxBaseFilterEngine*, bool) {
  RaiseNotSupported(u"IterateBackward");
}

uint32_t TnxBaseIndexEngine::RecNoGet(TnxBaseTransaction*, TnxBaseIndexPath&, const TnxRangeInfo&,
                                      const TnxRangeInfo&, TnxBaseFilterEngine*, TnxBaseFilterEngine*, uint32_t&,
                                      bool) {
  RaiseNotSupported(u"RecNoGet");
}

uint32_t TnxBaseIndexEngine::RecNoSet(TnxBaseTransaction*, uint32_t, TnxBaseIndexPath&, const TnxRangeInfo&,
                                      const TnxRangeInfo&, TnxBaseFilterEngine*, TnxBaseFilterEngine*, bool) {
  RaiseNotSupported(u"RecNoSet");
}

uint32_t TnxBaseIndexEngine::EstimateRecordCount(TnxBaseTransaction*, const TnxRangeInfo&, const TnxRangeInfo&,
                                                 uint32_t&, bool) {
  RaiseNotSupported(u"EstimateRecordCount");
}

void TnxBaseIndexEngine::SaveAll(TnxBaseTransaction* aTrans, platform::TStringList& aLines) {
  // Each line is the RefNr as 16 upper-case hex digits, zero padded, then the key as text: RefNr
  // 255 gives 00000000000000FF.
  static constexpr char kHex[] = "0123456789ABCDEF";
  const TnxIndexKeyIterator line = [&](void*, TnxRefNr aRefNr, const uint8_t* aKey) {
    std::u16string text(16, u'0');
    auto bits = static_cast<uint64_t>(aRefNr);
    for (int i = 15; i >= 0; --i, bits >>= 4) text[static_cast<size_t>(i)] = static_cast<char16_t>(kHex[bits & 15]);
    text += u": ";
    text += bieKeyEngine->KeyAsString(aKey);
    aLines.Add(std::move(text));
    return kirContinue;
  };
  std::unique_ptr<TnxBaseIndexPath> path = CreateIndexPath();
  // Iterates the whole index with empty ranges and no filters, in key order forward.
  Iterate(aTrans, path.get(), nullptr, line, nullptr, nullptr, TnxRangeInfo{}, TnxRangeInfo{}, nullptr, nullptr,
          false);
}

void TnxBaseIndexEngine::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  // Adds the index's settings after the base sub-engine's data.
  TnxBaseSubEngine::GetExceptionData(aContainer, aFlag);
  aContainer.AddInteger(u"IndexNumber", bieIndexNumber);
  aContainer.AddString(u"IndexName", bieIndexName);
  aContainer.AddBoolean(u"Dups", bieDups);
  aContainer.AddBoolean(u"DupsNullOnly", bieDupsNullOnly);
  aContainer.AddBoolean(u"KeysAreRefs", bieKeysAreRefs);
  aContainer.AddObject(u"KeyEngine", bieKeyEngine.get(), aFlag);
}

void TnxBaseIndicesEngine::SaveAll(TnxBaseTransaction* aTrans, platform::TStringList& aLines) {
  for (int32_t i = 0; i < IndexCount(); ++i) {
    // Each index's lines follow a heading line with its name.
    aLines.Add(u"Index: " + Indices(i).IndexName());
    Indices(i).SaveAll(aTrans, aLines);
  }
}

// ---- header access ----

TnxBaseIndexHeaderAccess::TnxBaseIndexHeaderAccess(TnxBaseTransaction* aTrans, bool aMarkFileDirty,
                                                   bool aMarkIndexDirty, int32_t aFieldCount, int32_t aPartialLen,
                                                   TnxBaseIndexEngine& aIndex)
    : bhaTrans(aTrans),
      bhaFileMarkDirty(aMarkFileDirty),
      bhaIndexMarkDirty(aMarkIndexDirty),
      bhaID(aIndex.IndicesEngine().bseID),
      bhaIndex(aIndex),
      bhaFieldCount(aFieldCount),
      bhaPartialLen(aPartialLen) {}

TnxBaseIndexHeaderAccess::~TnxBaseIndexHeaderAccess() = default;

TnxBaseFileHeaderAccess& TnxBaseIndexHeaderAccess::FileHeader() {
  // The file header access is made on first use and kept, with the dirty flag given at
  // construction.
  if (!bhaFileHeader) bhaFileHeader = bhaIndex.IndexFile().HeaderAccess(bhaTrans, bhaFileMarkDirty);
  return *bhaFileHeader;
}

void nxIndexEngineFamiliesStartup() { TnxBaseIndicesEngine::ClassInfo().RegisterFamily(); }

void nxIndexEngineFamiliesShutdown() noexcept { TnxBaseIndicesEngine::ClassInfo().UnregisterFamily(); }

}  // namespace revurov
