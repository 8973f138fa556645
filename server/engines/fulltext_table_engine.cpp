/*
 * Builds the table-engine half of a fulltext index from its descriptors and keeps the write
 * buffers of its bit-array token indices in step with transactions. A fulltext table engine first
 * builds an indices engine and a blob engine, then one fulltext index engine per descriptor entry.
 * Each fulltext index builds an extractor hub, a filter hub and a token index hub, and each hub
 * builds its children in descriptor order. Every engine class is looked up in its family's
 * registry from the descriptor's class name, and building always runs in two steps: construct,
 * then Build. Batch and transaction calls on the table engine reach each bit-array token index
 * that has a write buffer, and start-up and shut-down register and unregister the engine classes.
 */
#include "server/engines/fulltext_table_engine.h"

#include <iterator>
#include <utility>

#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/rtl_exception.h"
#include "server/engines/bit_array_storage.h"
#include "server/engines/bit_array_write_buffer.h"
#include "storage/engines/blob_engines.h"

namespace revurov {

// Constant-initialized (constinit), so these registries exist before any dynamic initializer runs,
// and registering a class at start-up can never reach one that is not yet set up.
constinit TnxClassRegistry nxFulltextIndexTableEngines;
constinit TnxClassRegistry nxTokenExtractorTableEngines;
constinit TnxClassRegistry nxTokenFilterTableEngines;
constinit TnxClassRegistry nxTokenIndexTableEngines;

namespace {

// The registered class of a family that serves aDescriptor, or 15503.
template <class Record, class E>
const Record& TableEngineClassFor(const TnxRegisterableClass& aFamily, const TnxDictionaryItem& aDescriptor,
                                  std::u16string_view aKindWord) {
  // Derives the engine class name from the descriptor's class name. For example, a
  // TnxStringReplaceTokenFilterDescriptor would be served by a class registered as
  // TnxStringReplaceTokenFilterTableEngine.
  const std::u16string name = nxReplaceEngineWord(aDescriptor.ClassName(), u"Descriptor", u"TableEngine");
  const auto* engineClass = nxFindClassAs<Record>(aFamily, name);
  // A class that is found but has no Create factory counts as unknown, just like a missing one, so
  // a record registered without a factory can never be built from a descriptor.
  if (!engineClass || !engineClass->Create) nxRaiseUnknownEngine<E>(aKindWord, name);
  return *engineClass;
}

// A hub's typed CreateFor: the engine built for a hub descriptor must be a
// hub itself.
template <class Hub, class Base>
std::unique_ptr<Hub> AsHub(std::unique_ptr<Base> aEngine) {
  // Both the C++ cast and the registry's own class check must agree that the engine is a Hub; if
  // either fails, the throw leaves aEngine owning the object, so it is freed.
  auto* hub = dynamic_cast<Hub*>(aEngine.get());
  if (!hub || !aEngine->ClassType().InheritsFrom(Hub::ClassInfo()))
    throw platform::EInvalidCast(platform::SInvalidCast);
  // Ownership is released only after both checks pass, so the raw pointer moves into the typed
  // unique_ptr and nothing is freed twice or leaked.
  aEngine.release();
  return std::unique_ptr<Hub>(hub);
}

// Items first first, as they were built.
template <class T>
void FreeFirstFirst(std::vector<std::unique_ptr<T>>& aItems) noexcept {
  // Resets each element explicitly from first to last, because the order in which vector
  // destruction or clear destroys elements is not specified; this frees children in the order they
  // were built.
  for (auto& item : aItems) item.reset();
  aItems.clear();
}

// An index engine by the number a descriptor gives; 9997 when there is none.
template <class E>
TnxBaseIndexEngine* IndexEngineNumbered(TnxBaseIndicesEngine* aIndices, int32_t aNumber) {
  // Rejects a null indices engine and any out-of-range number. For example, with IndexCount() of
  // 3, the numbers 0, 1 and 2 are accepted, while -1 or 3 throw E with nxeIndexDoesNotExist.
  if (!aIndices || aNumber < 0 || aNumber >= aIndices->IndexCount()) throw E(nxeIndexDoesNotExist);
  return &aIndices->Indices(aNumber);
}

}  // namespace

// ---- TnxFulltextTableEngine ----

std::unique_ptr<TnxBaseFulltextTableEngine> TnxFulltextTableEngine::New(TnxFulltextDescriptor& aDescriptor,
                                                                        const TnxBlockAccessList& aFiles,
                                                                        TnxBaseIndicesEngine* aMainIndicesEngine,
                                                                        TnxBaseTransaction* aTrans) {
  // Construct first, then Build, so that Build runs on a fully constructed object. If Build
  // throws, the unique_ptr frees the partly built engine and its destructor runs.
  auto engine = std::make_unique<TnxFulltextTableEngine>(aDescriptor, aFiles, aMainIndicesEngine);
  engine->Build(aTrans);
  return engine;
}

TnxFulltextTableEngine::TnxFulltextTableEngine(TnxFulltextDescriptor& aDescriptor, const TnxBlockAccessList& aFiles,
                                               TnxBaseIndicesEngine* aMainIndicesEngine)
    : ftteFulltextDescriptor(aDescriptor), ftteFiles(aFiles), ftteMainIndicesEngine(aMainIndicesEngine) {}

// The fulltext indices are freed last-built first, and before the indices and blob engines,
// because bit-array token indices keep pointers into the indices engine.
TnxFulltextTableEngine::~TnxFulltextTableEngine() {
  while (!ftteFulltextIndices.empty()) ftteFulltextIndices.pop_back();
  ftteIndicesEngine.reset();
  ftteBlobEngine.reset();
}

void TnxFulltextTableEngine::Build(TnxBaseTransaction* aTrans) {
  // The indices and blob engines must exist before CreateFulltextIndices, because bit-array and
  // main-index token indices look up their index engines through this table engine while they
  // build.
  ftteIndicesEngine =
      TnxBaseIndicesEngine::CreateEngine(ftteFulltextDescriptor.IndicesDescriptor(), ftteFiles, nullptr, aTrans, false);
  ftteBlobEngine = TnxBaseBlobEngine::CreateEngine(ftteFulltextDescriptor.BlobDescriptor(), ftteFiles, aTrans);
  CreateFulltextIndices(aTrans);
}

namespace {

// Visits the direct children of each fulltext index's token index hub, but not the hub itself,
// since j starts at 0. Only bit-array token indices that actually have a write buffer are passed
// to aStep, in index order and then child order.
template <class F>
void EachWriteBuffer(const TnxFulltextTableEngine& aEngine, F aStep) {
  for (int32_t i = 0; i < aEngine.FulltextIndexCount(); ++i) {
    TnxFulltextIndexTableEngine& index = aEngine.FulltextIndex(i);
    for (int32_t j = 0, n = index.TokenIndexCount(); j < n; ++j)
      if (auto* bits = dynamic_cast<TnxBitArrayTokenIndexTableEngine*>(index.fiteGetTokenIndex(j)))
        if (TnxBitArrayWriteBuffer* buffer = bits->WriteBuffer()) aStep(*buffer);
  }
}

}  // namespace

void TnxFulltextTableEngine::Rollback(TnxBaseTransaction& aTrans) {
  // Rolls the blob engine back, then spoils every write buffer so that no array cached during the
  // rolled-back transaction is used again.
  if (ftteBlobEngine) ftteBlobEngine->Rollback(aTrans);
  EachWriteBuffer(*this, [](TnxBitArrayWriteBuffer& aBuffer) { aBuffer.Spoil(); });
}

// Arrays kept from the transaction's flushes show storage as it saw it;
// the next writer may change them.
void TnxFulltextTableEngine::EndTransaction(TnxBaseTransaction& /*aTrans*/) {
  // Unlike Rollback, this leaves the blob engine alone and only spoils the buffers.
  EachWriteBuffer(*this, [](TnxBitArrayWriteBuffer& aBuffer) { aBuffer.Spoil(); });
}

void TnxFulltextTableEngine::BeginWriteBatch(TnxBaseTransaction& aTrans) {
  // Records which buffers have begun, so that a failure part-way through can end exactly those.
  std::vector<TnxBitArrayWriteBuffer*> begun;
  try {
    EachWriteBuffer(*this, [&](TnxBitArrayWriteBuffer& aBuffer) {
      aBuffer.Begin(aTrans);
      begun.push_back(&aBuffer);
    });
  } catch (...) {
    // Ends only the buffers whose Begin returned; the buffer whose Begin threw is not ended. The
    // exception is then rethrown unchanged.
    for (TnxBitArrayWriteBuffer* buffer : begun) buffer->End();
    throw;
  }
}

void TnxFulltextTableEngine::FlushWriteBatch(TnxBaseTransaction& aTrans) {
  // Flushes the buffers in the same order Begin used. A throw stops the walk, so later buffers
  // stay unflushed, and nothing here undoes the earlier flushes.
  EachWriteBuffer(*this, [&](TnxBitArrayWriteBuffer& aBuffer) { aBuffer.Flush(aTrans); });
}

void TnxFulltextTableEngine::EndWriteBatch() noexcept {
  // Because this method is noexcept, any exception escaping a buffer's End terminates the program
  // instead of propagating.
  EachWriteBuffer(*this, [](TnxBitArrayWriteBuffer& aBuffer) { aBuffer.End(); });
}

void TnxFulltextTableEngine::CreateFulltextIndices(TnxBaseTransaction* aTrans) {
  // One engine per descriptor entry, in order, so FulltextIndex(i) matches the descriptor's
  // FulltextIndex(i). Reserving first avoids reallocation while the engines are pushed.
  const int32_t count = ftteFulltextDescriptor.FulltextIndexCount();
  ftteFulltextIndices.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    ftteFulltextIndices.push_back(
        TnxFulltextIndexTableEngine::CreateFor(*this, *ftteFulltextDescriptor.FulltextIndex(i), aTrans));
}

// ---- TnxFulltextIndexTableEngine ----

std::unique_ptr<TnxFulltextIndexTableEngine> TnxFulltextIndexTableEngine::New(TnxFulltextTableEngine& aParent,
                                                                              TnxFulltextIndexDescriptor& aDescriptor,
                                                                              TnxBaseTransaction* aTrans) {
  // Uses the same two-step build as the table engine, so Build's virtual calls reach the final
  // class.
  auto engine = std::make_unique<TnxFulltextIndexTableEngine>(aParent, aDescriptor);
  engine->Build(aTrans);
  return engine;
}

TnxFulltextIndexTableEngine::TnxFulltextIndexTableEngine(TnxFulltextTableEngine& aParent,
                                                         TnxFulltextIndexDescriptor& aDescriptor)
    : fiteParentFulltextTableEngine(aParent), fiteFulltextIndexDescriptor(aDescriptor) {}

TnxFulltextIndexTableEngine::~TnxFulltextIndexTableEngine() {
  // Frees the hubs in the reverse of the order Build creates them: index hub, then filter hub,
  // then extractor hub.
  fiteTokenIndexHub.reset();
  fiteTokenFilterHub.reset();
  fiteTokenExtractorHub.reset();
}

std::unique_ptr<TnxFulltextIndexTableEngine> TnxFulltextIndexTableEngine::CreateFor(
    TnxFulltextTableEngine& aParent, TnxFulltextIndexDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  // The kind word, here "FulltextIndex", names the engine family in the unknown-engine error.
  const auto& engineClass = TableEngineClassFor<TnxFulltextIndexTableEngineClass, EnxFulltextIndexTableEngineException>(
      ClassInfo(), aDescriptor, u"FulltextIndex");
  return engineClass.Create(aParent, aDescriptor, aTrans);
}

// Each hub is built from the matching hub descriptor; if one throws, the hubs already built are
// freed by this engine's destructor through New's unique_ptr.
void TnxFulltextIndexTableEngine::Build(TnxBaseTransaction* aTrans) {
  fiteTokenExtractorHub =
      TnxTokenExtractorHubTableEngine::CreateFor(*this, fiteFulltextIndexDescriptor.TokenExtractorHub(), aTrans);
  fiteTokenFilterHub =
      TnxTokenFilterHubTableEngine::CreateFor(*this, fiteFulltextIndexDescriptor.TokenFilterHub(), aTrans);
  fiteTokenIndexHub =
      TnxTokenIndexHubTableEngine::CreateFor(*this, fiteFulltextIndexDescriptor.TokenIndexHub(), aTrans);
}

int32_t TnxFulltextIndexTableEngine::TokenExtractorCount() const {
  // A hub that was never built counts as zero children, rather than being dereferenced.
  return fiteTokenExtractorHub ? fiteTokenExtractorHub->TokenExtractorCount() : 0;
}
int32_t TnxFulltextIndexTableEngine::TokenFilterCount() const {
  return fiteTokenFilterHub ? fiteTokenFilterHub->TokenFilterCount() : 0;
}
int32_t TnxFulltextIndexTableEngine::TokenIndexCount() const {
  return fiteTokenIndexHub ? fiteTokenIndexHub->TokenIndexCount() : 0;
}

TnxBaseTokenExtractorTableEngine* TnxFulltextIndexTableEngine::fiteGetTokenExtractor(int32_t aInx) const {
  // An index of -1 stands for the hub itself; any other value is passed to the hub's own getter.
  // The same convention holds for the filter and token index getters below.
  if (aInx == -1) return fiteTokenExtractorHub.get();
  return fiteTokenExtractorHub->tehteGetTokenExtractor(aInx);
}
TnxBaseTokenFilterTableEngine* TnxFulltextIndexTableEngine::fiteGetTokenFilter(int32_t aInx) const {
  if (aInx == -1) return fiteTokenFilterHub.get();
  return fiteTokenFilterHub->tfhteGetTokenFilter(aInx);
}
TnxBaseTokenIndexTableEngine* TnxFulltextIndexTableEngine::fiteGetTokenIndex(int32_t aInx) const {
  if (aInx == -1) return fiteTokenIndexHub.get();
  return fiteTokenIndexHub->tihteGetTokenIndex(aInx);
}

// ---- token extractors ----

TnxBaseTokenExtractorTableEngine::TnxBaseTokenExtractorTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                   TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                                   TnxTokenExtractorHubTableEngine* aHub)
    : TnxBaseTokenSourceTableEngine(aParent),
      bteteParentTokenExtractorHubTableEngine(aHub),
      bteteTokenExtractorDescriptor(aDescriptor) {}

// Defaulted, so members are freed in reverse declaration order, including any filter hub built by
// Build.
TnxBaseTokenExtractorTableEngine::~TnxBaseTokenExtractorTableEngine() = default;

std::unique_ptr<TnxBaseTokenExtractorTableEngine> TnxBaseTokenExtractorTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  const auto& engineClass =
      TableEngineClassFor<TnxTokenExtractorTableEngineClass, EnxBaseTokenExtractorTableEngineException>(
          ClassInfo(), aDescriptor, u"TokenExtractor");
  // Top-level extractor: the hub pointer is null.
  return engineClass.Create(aParent, aDescriptor, aTrans, nullptr);
}

std::unique_ptr<TnxBaseTokenExtractorTableEngine> TnxBaseTokenExtractorTableEngine::CreateFor(
    TnxTokenExtractorHubTableEngine& aParentHub, TnxBaseTokenExtractorDescriptor& aDescriptor,
    TnxBaseTransaction* aTrans) {
  const auto& engineClass =
      TableEngineClassFor<TnxTokenExtractorTableEngineClass, EnxBaseTokenExtractorTableEngineException>(
          ClassInfo(), aDescriptor, u"TokenExtractor");
  // Inside a hub, the engine's parent is the hub's fulltext index, and the hub is passed along so
  // the child knows its enclosing hub.
  return engineClass.Create(aParentHub.ParentFulltextIndexTableEngine(), aDescriptor, aTrans, &aParentHub);
}

void TnxBaseTokenExtractorTableEngine::Build(TnxBaseTransaction* aTrans) {
  TnxTokenFilterHubDescriptor& filters = bteteTokenExtractorDescriptor.TokenFilterHub();
  // A filter hub is built only when the descriptor lists at least one filter; otherwise it stays
  // null. Its parent is the fulltext index, not this extractor.
  if (filters.TokenFilterCount() > 0)
    bteteTokenFilterHub = TnxTokenFilterHubTableEngine::CreateFor(ParentFulltextIndexTableEngine(), filters, aTrans);
}

TnxBaseTokenFilterTableEngine* TnxBaseTokenExtractorTableEngine::bteteGetTokenFilter(int32_t aInx) const {
  // Without a filter hub this returns null for every index, including -1.
  if (!bteteTokenFilterHub) return nullptr;
  if (aInx == -1) return bteteTokenFilterHub.get();
  return bteteTokenFilterHub->tfhteGetTokenFilter(aInx);
}

std::unique_ptr<TnxBaseTokenExtractorTableEngine> TnxTokenExtractorHubTableEngine::New(
    TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor, TnxBaseTransaction* aTrans,
    TnxTokenExtractorHubTableEngine* aHub) {
  // Same two-step construction: construct first, then Build.
  auto engine = std::make_unique<TnxTokenExtractorHubTableEngine>(aParent, aDescriptor, aHub);
  engine->Build(aTrans);
  return engine;
}

TnxTokenExtractorHubTableEngine::TnxTokenExtractorHubTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                 TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                                 TnxTokenExtractorHubTableEngine* aHub)
    : TnxBaseTokenExtractorTableEngine(aParent, aDescriptor, aHub),
      tehteTokenExtractorHubDescriptor(dynamic_cast<TnxTokenExtractorHubDescriptor&>(aDescriptor)) {}

// Children are freed first-built first.
TnxTokenExtractorHubTableEngine::~TnxTokenExtractorHubTableEngine() { FreeFirstFirst(tehteTokenExtractors); }

std::unique_ptr<TnxTokenExtractorHubTableEngine> TnxTokenExtractorHubTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxTokenExtractorHubDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  // If the class registered for a hub descriptor does not build a hub, AsHub throws an invalid
  // cast and the built engine is freed.
  return AsHub<TnxTokenExtractorHubTableEngine>(
      TnxBaseTokenExtractorTableEngine::CreateFor(aParent, aDescriptor, aTrans));
}

void TnxTokenExtractorHubTableEngine::Build(TnxBaseTransaction* aTrans) {
  // The base Build runs first, giving the hub its own filter hub when its descriptor has filters,
  // and then the children are built.
  TnxBaseTokenExtractorTableEngine::Build(aTrans);
  CreateTokenExtractors(aTrans);
}

void TnxTokenExtractorHubTableEngine::CreateTokenExtractors(TnxBaseTransaction* aTrans) {
  const int32_t count = tehteTokenExtractorHubDescriptor.TokenExtractorCount();
  tehteTokenExtractors.reserve(static_cast<size_t>(count));
  // Children are built in descriptor order and each is created with this hub as its parent hub, so
  // tehteGetTokenExtractor(i) matches descriptor entry i.
  for (int32_t i = 0; i < count; ++i)
    tehteTokenExtractors.push_back(TnxBaseTokenExtractorTableEngine::CreateFor(
        *this, *tehteTokenExtractorHubDescriptor.tehdGetTokenExtractor(i), aTrans));
}

std::unique_ptr<TnxBaseTokenExtractorTableEngine> TnxFieldTokenExtractorTableEngine::New(
    TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor, TnxBaseTransaction* aTrans,
    TnxTokenExtractorHubTableEngine* aHub) {
  // Same two-step construction as the other factories.
  auto engine = std::make_unique<TnxFieldTokenExtractorTableEngine>(aParent, aDescriptor, aHub);
  engine->Build(aTrans);
  return engine;
}

TnxFieldTokenExtractorTableEngine::TnxFieldTokenExtractorTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                     TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                                     TnxTokenExtractorHubTableEngine* aHub)
    : TnxBaseTokenExtractorTableEngine(aParent, aDescriptor, aHub),
      fteteFieldTokenExtractorDescriptor(dynamic_cast<TnxFieldTokenExtractorDescriptor&>(aDescriptor)) {}

// ---- token filters ----

std::unique_ptr<TnxBaseTokenFilterTableEngine> TnxBaseTokenFilterTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxBaseTokenFilterDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  const auto& engineClass = TableEngineClassFor<TnxTokenFilterTableEngineClass, EnxBaseTokenFilterTableEngineException>(
      ClassInfo(), aDescriptor, u"TokenFilter");
  // Top-level filter: the hub pointer is null; inside a hub, the overload below passes the hub.
  return engineClass.Create(aParent, aDescriptor, aTrans, nullptr);
}

std::unique_ptr<TnxBaseTokenFilterTableEngine> TnxBaseTokenFilterTableEngine::CreateFor(
    TnxTokenFilterHubTableEngine& aParentHub, TnxBaseTokenFilterDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  const auto& engineClass = TableEngineClassFor<TnxTokenFilterTableEngineClass, EnxBaseTokenFilterTableEngineException>(
      ClassInfo(), aDescriptor, u"TokenFilter");
  // The fulltext index comes from the hub, so every filter in a hub shares the hub's fulltext
  // index.
  return engineClass.Create(aParentHub.ParentFulltextIndexTableEngine(), aDescriptor, aTrans, &aParentHub);
}

TnxTokenFilterHubTableEngine::TnxTokenFilterHubTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                           TnxBaseTokenFilterDescriptor& aDescriptor,
                                                           TnxTokenFilterHubTableEngine* aHub)
    : TnxBaseTokenFilterTableEngine(aParent, aDescriptor, aHub),
      tfhteTokenFilterHubDescriptor(dynamic_cast<TnxTokenFilterHubDescriptor&>(aDescriptor)) {}

// Children are freed first-built first.
TnxTokenFilterHubTableEngine::~TnxTokenFilterHubTableEngine() { FreeFirstFirst(tfhteTokenFilters); }

std::unique_ptr<TnxTokenFilterHubTableEngine> TnxTokenFilterHubTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxTokenFilterHubDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  // Same typed check as the extractor hub: the built engine must be a filter hub, or an invalid
  // cast is thrown.
  return AsHub<TnxTokenFilterHubTableEngine>(TnxBaseTokenFilterTableEngine::CreateFor(aParent, aDescriptor, aTrans));
}

void TnxTokenFilterHubTableEngine::Build(TnxBaseTransaction* aTrans) {
  // Base Build first, then the children in descriptor order.
  TnxBaseTokenFilterTableEngine::Build(aTrans);
  CreateTokenFilters(aTrans);
}

void TnxTokenFilterHubTableEngine::CreateTokenFilters(TnxBaseTransaction* aTrans) {
  const int32_t count = tfhteTokenFilterHubDescriptor.TokenFilterCount();
  tfhteTokenFilters.reserve(static_cast<size_t>(count));
  // tfhteGetTokenFilter(i) matches the descriptor's entry i, and each child is created with this
  // hub as its parent hub.
  for (int32_t i = 0; i < count; ++i)
    tfhteTokenFilters.push_back(TnxBaseTokenFilterTableEngine::CreateFor(
        *this, *tfhteTokenFilterHubDescriptor.tfhdGetTokenFilter(i), aTrans));
}

// ---- token indices ----

TnxBaseTokenIndexTableEngine::TnxBaseTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                           TnxBaseTokenIndexDescriptor& aDescriptor,
                                                           TnxTokenIndexHubTableEngine* aHub)
    : btiteParentFulltextIndexTableEngine(aParent),
      btiteParentTokenIndexHubTableEngine(aHub),
      btiteTokenIndexDescriptor(aDescriptor) {}

TnxBaseTokenIndexTableEngine::~TnxBaseTokenIndexTableEngine() = default;

std::unique_ptr<TnxBaseTokenIndexTableEngine> TnxBaseTokenIndexTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxBaseTokenIndexDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  const auto& engineClass = TableEngineClassFor<TnxTokenIndexTableEngineClass, EnxBaseTokenIndexTableEngineException>(
      ClassInfo(), aDescriptor, u"TokenIndex");
  // Top-level token index: null hub pointer.
  return engineClass.Create(aParent, aDescriptor, aTrans, nullptr);
}

std::unique_ptr<TnxBaseTokenIndexTableEngine> TnxBaseTokenIndexTableEngine::CreateFor(
    TnxTokenIndexHubTableEngine& aParentHub, TnxBaseTokenIndexDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  const auto& engineClass = TableEngineClassFor<TnxTokenIndexTableEngineClass, EnxBaseTokenIndexTableEngineException>(
      ClassInfo(), aDescriptor, u"TokenIndex");
  // A child of a hub takes the hub's fulltext index as its parent.
  return engineClass.Create(aParentHub.ParentFulltextIndexTableEngine(), aDescriptor, aTrans, &aParentHub);
}

void TnxBaseTokenIndexTableEngine::Build(TnxBaseTransaction* aTrans) {
  TnxTokenFilterHubDescriptor& filters = btiteTokenIndexDescriptor.TokenFilterHub();
  // As with extractors, a filter hub is built only when at least one filter is listed.
  if (filters.TokenFilterCount() > 0)
    btiteTokenFilterHub = TnxTokenFilterHubTableEngine::CreateFor(btiteParentFulltextIndexTableEngine, filters, aTrans);
}

TnxBaseTokenFilterTableEngine* TnxBaseTokenIndexTableEngine::btiteGetTokenFilter(int32_t aInx) const {
  // Null for every index when this token index has no filters.
  if (!btiteTokenFilterHub) return nullptr;
  if (aInx == -1) return btiteTokenFilterHub.get();
  return btiteTokenFilterHub->tfhteGetTokenFilter(aInx);
}

TnxTokenIndexHubTableEngine::TnxTokenIndexHubTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                         TnxBaseTokenIndexDescriptor& aDescriptor,
                                                         TnxTokenIndexHubTableEngine* aHub)
    : TnxBaseTokenIndexTableEngine(aParent, aDescriptor, aHub),
      tihteTokenIndexHubDescriptor(dynamic_cast<TnxTokenIndexHubDescriptor&>(aDescriptor)) {}

// Children are freed first-built first.
TnxTokenIndexHubTableEngine::~TnxTokenIndexHubTableEngine() { FreeFirstFirst(tihteTokenIndexs); }

std::unique_ptr<TnxTokenIndexHubTableEngine> TnxTokenIndexHubTableEngine::CreateFor(
    TnxFulltextIndexTableEngine& aParent, TnxTokenIndexHubDescriptor& aDescriptor, TnxBaseTransaction* aTrans) {
  // The built engine must be a token index hub, or an invalid cast is thrown and the engine is
  // freed.
  return AsHub<TnxTokenIndexHubTableEngine>(TnxBaseTokenIndexTableEngine::CreateFor(aParent, aDescriptor, aTrans));
}

void TnxTokenIndexHubTableEngine::Build(TnxBaseTransaction* aTrans) {
  TnxBaseTokenIndexTableEngine::Build(aTrans);
  // Base Build first (the filter hub), then the child token indices in descriptor order.
  CreateTokenIndexs(aTrans);
}

void TnxTokenIndexHubTableEngine::CreateTokenIndexs(TnxBaseTransaction* aTrans) {
  const int32_t count = tihteTokenIndexHubDescriptor.TokenIndexCount();
  tihteTokenIndexs.reserve(static_cast<size_t>(count));
  // tihteGetTokenIndex(i) matches the descriptor's entry i.
  for (int32_t i = 0; i < count; ++i)
    tihteTokenIndexs.push_back(
        TnxBaseTokenIndexTableEngine::CreateFor(*this, *tihteTokenIndexHubDescriptor.tihdGetTokenIndex(i), aTrans));
}

TnxBitArrayTokenIndexTableEngine::TnxBitArrayTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                   TnxBaseTokenIndexDescriptor& aDescriptor,
                                                                   TnxTokenIndexHubTableEngine* aHub)
    : TnxBaseTokenIndexTableEngine(aParent, aDescriptor, aHub),
      batiteBitArrayTokenIndexDescriptor(dynamic_cast<TnxBitArrayTokenIndexDescriptor&>(aDescriptor)) {}

TnxBitArrayTokenIndexTableEngine::~TnxBitArrayTokenIndexTableEngine() {
  batiteBitArrayStorageHandlerTableEngine.reset();
}

void TnxBitArrayTokenIndexTableEngine::Build(TnxBaseTransaction* aTrans) {
  // The filter hub and the storage handler come first, then the index engines, which are looked up
  // by number in the fulltext table engine's own indices engine.
  TnxBaseTokenIndexTableEngine::Build(aTrans);
  batiteBitArrayStorageHandlerTableEngine = TnxBaseBitArrayStorageHandlerTableEngine::CreateFor(
      *this, batiteBitArrayTokenIndexDescriptor.BitArrayStorageHandler(), aTrans);
  TnxBaseIndicesEngine* indices = ParentFulltextIndexTableEngine().ParentFulltextTableEngine().IndicesEngine();
  if (TnxIndexDescriptor* index = batiteBitArrayTokenIndexDescriptor.IndexDescriptor())
    batiteIndexEngine = IndexEngineNumbered<EnxBaseTokenIndexTableEngineException>(indices, index->Number());
  if (TnxIndexDescriptor* reverse = batiteBitArrayTokenIndexDescriptor.ReverseIndexDescriptor())
    batiteReverseIndexEngine = IndexEngineNumbered<EnxBaseTokenIndexTableEngineException>(indices, reverse->Number());
  // Buffered writes know the simple storage's layout only.
  auto* simple = dynamic_cast<TnxSimpleBitArrayStorageHandlerTableEngine*>(batiteBitArrayStorageHandlerTableEngine.get());
  // The forward index is the primary when present. With both indices, the buffer gets the forward
  // one as primary and the reverse one as second. With only the reverse one, that becomes the
  // primary and the second is null. With only the forward one, the second is the null reverse
  // pointer.
  TnxBaseIndexEngine* primary = batiteIndexEngine ? batiteIndexEngine : batiteReverseIndexEngine;
  // No write buffer is made without simple storage or without any index, and EachWriteBuffer then
  // skips this token index.
  if (simple && primary)
    batiteWriteBuffer = std::make_unique<TnxBitArrayWriteBuffer>(
        *primary, batiteIndexEngine ? batiteReverseIndexEngine : nullptr, *simple);
}

TnxMainIndexTokenIndexTableEngine::TnxMainIndexTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                     TnxBaseTokenIndexDescriptor& aDescriptor,
                                                                     TnxTokenIndexHubTableEngine* aHub)
    : TnxBaseTokenIndexTableEngine(aParent, aDescriptor, aHub),
      mititeMainIndexTokenIndexDescriptor(dynamic_cast<TnxMainIndexTokenIndexDescriptor&>(aDescriptor)) {}

void TnxMainIndexTokenIndexTableEngine::Build(TnxBaseTransaction* aTrans) {
  TnxBaseTokenIndexTableEngine::Build(aTrans);
  // Unlike the bit-array index, the index engine is looked up in the main indices engine given to
  // TnxFulltextTableEngine::New. A null main indices engine, or a number out of range, throws
  // nxeIndexDoesNotExist.
  mititeMainIndexEngine = IndexEngineNumbered<EnxBaseTokenIndexTableEngineException>(
      ParentFulltextIndexTableEngine().ParentFulltextTableEngine().MainIndicesEngine(),
      mititeMainIndexTokenIndexDescriptor.MainIndexNumber());
}

// ---- start-up ----

namespace {

// Start-up registers these classes in this order, and shut-down unregisters them in the reverse
// order.
const TnxRegisterableClass* const kTableEngineClasses[] = {
    &TnxFulltextTableEngine::ClassInfo(),
    &TnxFulltextIndexTableEngine::ClassInfo(),
    &TnxTokenExtractorHubTableEngine::ClassInfo(),
    &TnxFieldTokenExtractorTableEngine::ClassInfo(),
    &TnxTokenFilterHubTableEngine::ClassInfo(),
    &TnxWideCharSeparatorTokenFilterTableEngine::ClassInfo(),
    &TnxCategorySeparatorTokenFilterTableEngine::ClassInfo(),
    &TnxLowercaseLocaleMappingTokenFilterTableEngine::ClassInfo(),
    &TnxUppercaseLocaleMappingTokenFilterTableEngine::ClassInfo(),
    &TnxCustomLocaleMappingTokenFilterTableEngine::ClassInfo(),
    &TnxPreComposeFoldStringTokenFilterTableEngine::ClassInfo(),
    &TnxDecomposeFoldStringTokenFilterTableEngine::ClassInfo(),
    &TnxCustomFoldStringTokenFilterTableEngine::ClassInfo(),
    &TnxStringReplaceTokenFilterTableEngine::ClassInfo(),
    &TnxTokenIndexHubTableEngine::ClassInfo(),
    &TnxSimpleBitArrayStorageHandlerTableEngine::ClassInfo(),
    &TnxBitArrayTokenIndexTableEngine::ClassInfo(),
    &TnxMainIndexTokenIndexTableEngine::ClassInfo(),
};

}  // namespace

void nxFulltextTableEnginesStartup() {
  // Counts only the classes whose Register returned, so a failure unwinds exactly those.
  size_t done = 0;
  try {
    for (const TnxRegisterableClass* c : kTableEngineClasses) {
      c->Register();
      ++done;
    }
  } catch (...) {
    while (done > 0) kTableEngineClasses[--done]->Unregister();
    throw;
  }
}

void nxFulltextTableEnginesShutdown() noexcept {
  // Walks the table from its end, unregistering every class in the reverse of the start-up order.
  for (size_t i = std::size(kTableEngineClasses); i > 0; --i) kTableEngineClasses[i - 1]->Unregister();
}

}  // namespace revurov
