/*
 * Builds and runs fulltext maintenance for one table cursor. TnxFulltextCursorEngine creates one
 * index cursor engine per fulltext index of its table engine and passes each record change to
 * them. Each TnxFulltextIndexCursorEngine links, for its index, two extractor hubs (old record and
 * new record), a filter hub over each of them, and a token index hub over both filter hubs. A
 * change flows from UpdateIndex to ficeUpdateIndex, which primes both extractor hubs before the
 * index hub pulls tokens through the filters. Named update helpers last only for one UpdateIndex
 * call, and start-up and shut-down register and unregister the listed classes.
 */
#include "server/engines/fulltext_cursor_engine.h"

#include <iterator>
#include <utility>

#include "engine/abstract_cursor.h"
#include "platform/rtl/text.h"
#include "server/engines/fulltext_extractors.h"
#include "server/engines/fulltext_filters.h"
#include "server/engines/fulltext_table_engine.h"
#include "server/engines/fulltext_token_index_base.h"

namespace revurov {

constinit TnxClassRegistry nxFulltextIndexCursorEngines;

// ---- TnxFulltextCursorEngine ----

std::unique_ptr<TnxBaseFulltextCursorEngine> TnxFulltextCursorEngine::New(TnxBaseFulltextTableEngine& aTableEngine,
                                                                          TnxAbstractCursor* aCursor) {
  // Only a TnxFulltextTableEngine is served; any other table engine is refused with the runtime's
  // invalid cast before anything is built.
  auto* tableEngine = dynamic_cast<TnxFulltextTableEngine*>(&aTableEngine);
  if (!tableEngine) throw platform::EInvalidCast(platform::SInvalidCast);
  auto engine = std::make_unique<TnxFulltextCursorEngine>(*tableEngine, aCursor);
  // Build runs after construction, so if it raises, the unique_ptr frees the partly built engine
  // before the exception leaves.
  engine->Build();
  return engine;
}

TnxFulltextCursorEngine::TnxFulltextCursorEngine(TnxFulltextTableEngine& aTableEngine, TnxAbstractCursor* aCursor)
    : ftceFulltextTableEngine(aTableEngine), ftceFulltextCursor(aCursor) {}

// Helpers go first, then the index engines are popped from the back, so the last index built is
// destroyed first.
TnxFulltextCursorEngine::~TnxFulltextCursorEngine() {
  FreeUpdateHelpers();
  while (!ftceFulltextIndices.empty()) ftceFulltextIndices.pop_back();
}

void TnxFulltextCursorEngine::Build() { CreateFulltextIndices(); }

void TnxFulltextCursorEngine::CreateFulltextIndices() {
  const int32_t count = ftceFulltextTableEngine.FulltextIndexCount();
  // Filled in table engine order, so index i here serves FulltextIndex(i) of the table engine.
  ftceFulltextIndices.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    ftceFulltextIndices.push_back(
        TnxFulltextIndexCursorEngine::CreateFor(*this, ftceFulltextTableEngine.FulltextIndex(i)));
}

// ASCII case is ignored, so names that differ only in ASCII case share one helper entry.
bool TnxFulltextCursorEngine::NameLess::operator()(const std::u16string& a, const std::u16string& b) const noexcept {
  return platform::AsciiCompareText(a, b) < 0;
}

TnxObject* TnxFulltextCursorEngine::ftceGetTempUpdateHelper(const std::u16string& aName) const {
  // The map is created on the first set, so before that every lookup answers null.
  if (!ftceUpdateHelpers) return nullptr;
  auto it = ftceUpdateHelpers->find(aName);
  return it == ftceUpdateHelpers->end() ? nullptr : it->second.get();
}

void TnxFulltextCursorEngine::ftceSetTempUpdateHelper(const std::u16string& aName, std::unique_ptr<TnxObject> aObject) {
  // A null object removes the entry under aName instead of storing null; removing from a map that
  // does not exist yet does nothing.
  if (!aObject) {
    if (ftceUpdateHelpers) ftceUpdateHelpers->erase(aName);
    return;
  }
  if (!ftceUpdateHelpers)
    ftceUpdateHelpers = std::make_unique<std::map<std::u16string, std::unique_ptr<TnxObject>, NameLess>>();
  (*ftceUpdateHelpers)[aName] = std::move(aObject);
}

void TnxFulltextCursorEngine::FreeUpdateHelpers() noexcept {
  // Taken out first, so a helper's destructor never finds a half-freed list.
  auto helpers = std::move(ftceUpdateHelpers);
  if (helpers) helpers->clear();
}

uint32_t TnxFulltextCursorEngine::UpdateIndex(TnxBaseTransaction& aTrans, const uint8_t* aOldRecord,
                                              TnxRefNr aOldRefNr, const uint8_t* aNewRecord, TnxRefNr aNewRefNr) {
  // The guard frees every helper on each way out, normal return or exception, so helpers set
  // during one update never reach the next.
  struct THelperRelease {
    TnxFulltextCursorEngine& Engine;
    ~THelperRelease() { Engine.FreeUpdateHelpers(); }
  } release{*this};
  // Without a record or a cursor the RecID starts from the null RecID; the RefNr passed in is
  // always written over it.
  TnxRecID oldRecID = aOldRecord && ftceFulltextCursor ? ftceFulltextCursor->acGetRecID(aOldRecord) : nxNullRecID;
  oldRecID.ridRefNr = aOldRefNr;
  TnxRecID newRecID = aNewRecord && ftceFulltextCursor ? ftceFulltextCursor->acGetRecID(aNewRecord) : nxNullRecID;
  newRecID.ridRefNr = aNewRefNr;
  // Indices are updated from last to first; the first nonzero result is returned at once, and the
  // earlier indices are not updated for this change.
  for (size_t i = ftceFulltextIndices.size(); i > 0; --i)
    if (const uint32_t result =
            ftceFulltextIndices[i - 1]->ficeUpdateIndex(aTrans, aOldRecord, oldRecID, aNewRecord, newRecID))
      return result;
  return 0;
}

// ---- TnxFulltextIndexCursorEngine ----

std::unique_ptr<TnxFulltextIndexCursorEngine> TnxFulltextIndexCursorEngine::New(
    TnxFulltextCursorEngine& aParent, TnxFulltextIndexTableEngine& aTableEngine) {
  // Build runs after construction so a failure frees the engine through the unique_ptr.
  auto engine = std::make_unique<TnxFulltextIndexCursorEngine>(aParent, aTableEngine);
  engine->Build();
  return engine;
}

TnxFulltextIndexCursorEngine::TnxFulltextIndexCursorEngine(TnxFulltextCursorEngine& aParent,
                                                           TnxFulltextIndexTableEngine& aTableEngine)
    : ficeParentFulltextCursorEngine(aParent), ficeFulltextIndexTableEngine(aTableEngine) {}

TnxFulltextIndexCursorEngine::~TnxFulltextIndexCursorEngine() {
  // Each reads from the one built before it.
  ficeTokenIndexHub.reset();
  // The order is the reverse of Build: the index hub is reset first, then the filter hubs, and the
  // extractor hubs last.
  ficeTokenFilterHubNew.reset();
  ficeTokenFilterHubOld.reset();
  ficeTokenExtractorHubNew.reset();
  ficeTokenExtractorHubOld.reset();
}

std::unique_ptr<TnxFulltextIndexCursorEngine> TnxFulltextIndexCursorEngine::CreateFor(
    TnxFulltextCursorEngine& aParent, TnxFulltextIndexTableEngine& aTableEngine) {
  // For example, a table engine class TnxFooTableEngine is looked up as TnxFooCursorEngine within
  // this family.
  const std::u16string name = nxReplaceEngineWord(aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
  const auto* engineClass = nxFindClassAs<TnxFulltextIndexCursorEngineClass>(ClassInfo(), name);
  // A class that is not registered, or one without a Create function, raises the unknown-engine
  // error, and no engine is made.
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxFulltextIndexCursorEngineException>(u"FulltextIndex", name);
  return engineClass->Create(aParent, aTableEngine);
}

void TnxFulltextIndexCursorEngine::Build() {
  TnxAbstractCursor* cursor = ficeParentFulltextCursorEngine.FulltextCursor();
  TnxTokenExtractorHubTableEngine* extractors = ficeFulltextIndexTableEngine.TokenExtractorHub();
  TnxTokenFilterHubTableEngine* filters = ficeFulltextIndexTableEngine.TokenFilterHub();
  TnxTokenIndexHubTableEngine* indices = ficeFulltextIndexTableEngine.TokenIndexHub();
  // All three hubs are required; a missing one makes the cursor fail here rather than later during
  // an update.
  if (!extractors || !filters || !indices)
    throw EnxFulltextIndexCursorEngineException(nxeInvalidDescriptor, u"Fulltext index %s is incomplete",
                                                {ClassName()});
  // Old and new records each get their own extractor hub, so the tokens of both versions can be
  // pulled side by side.
  ficeTokenExtractorHubOld = TnxTokenExtractorHubCursorEngine::CreateFor(this, *extractors, cursor);
  ficeTokenExtractorHubNew = TnxTokenExtractorHubCursorEngine::CreateFor(this, *extractors, cursor);
  // Each CreateFor takes a reference to an engine built on an earlier line, so these steps must
  // keep this order.
  ficeTokenFilterHubOld = TnxTokenFilterHubCursorEngine::CreateFor(this, *filters, *ficeTokenExtractorHubOld);
  ficeTokenFilterHubNew = TnxTokenFilterHubCursorEngine::CreateFor(this, *filters, *ficeTokenExtractorHubNew);
  ficeTokenIndexHub =
      TnxTokenIndexHubCursorEngine::CreateFor(this, *indices, *ficeTokenFilterHubOld, *ficeTokenFilterHubNew);
}

uint32_t TnxFulltextIndexCursorEngine::ficeUpdateIndex(TnxBaseTransaction& aTrans, const uint8_t* aOldRecord,
                                                       const TnxRecID& aOldRecID, const uint8_t* aNewRecord,
                                                       const TnxRecID& aNewRecID) {
  // Both hubs must be primed before the index hub runs, because it pulls their tokens through the
  // filter hubs; the old record is read with aReadOrg true.
  ficeTokenExtractorHubOld->Initialize(aOldRecord, aOldRecID, true);
  ficeTokenExtractorHubNew->Initialize(aNewRecord, aNewRecID, false);
  return ficeTokenIndexHub->bticeUpdateIndex(aTrans, aOldRecord, aOldRecID, aNewRecord, aNewRecID);
}

TnxBaseTokenExtractorCursorEngine* TnxFulltextIndexCursorEngine::ficeGetTokenExtractorOld(int32_t aInx) const {
  // An index of -1 answers the hub itself; any other index is passed to the hub's own lookup.
  if (aInx == -1) return ficeTokenExtractorHubOld.get();
  return ficeTokenExtractorHubOld->tehceGetTokenExtractor(aInx);
}
TnxBaseTokenExtractorCursorEngine* TnxFulltextIndexCursorEngine::ficeGetTokenExtractorNew(int32_t aInx) const {
  if (aInx == -1) return ficeTokenExtractorHubNew.get();
  return ficeTokenExtractorHubNew->tehceGetTokenExtractor(aInx);
}
TnxBaseTokenFilterCursorEngine* TnxFulltextIndexCursorEngine::ficeGetTokenFilterOld(int32_t aInx) const {
  if (aInx == -1) return ficeTokenFilterHubOld.get();
  return ficeTokenFilterHubOld->tfhceGetTokenFilter(aInx);
}
TnxBaseTokenFilterCursorEngine* TnxFulltextIndexCursorEngine::ficeGetTokenFilterNew(int32_t aInx) const {
  if (aInx == -1) return ficeTokenFilterHubNew.get();
  return ficeTokenFilterHubNew->tfhceGetTokenFilter(aInx);
}
TnxBaseTokenIndexCursorEngine* TnxFulltextIndexCursorEngine::ficeGetTokenIndex(int32_t aInx) const {
  if (aInx == -1) return ficeTokenIndexHub.get();
  return ficeTokenIndexHub->tihceGetTokenIndex(aInx);
}

// ---- start-up ----

namespace {

// The token indices that store tokens register themselves with their own
// unit.
const TnxRegisterableClass* const kCursorEngineClasses[] = {
    &TnxFulltextCursorEngine::ClassInfo(),
    &TnxFulltextIndexCursorEngine::ClassInfo(),
    &TnxTokenExtractorHubCursorEngine::ClassInfo(),
    &TnxFieldTokenExtractorCursorEngine::ClassInfo(),
    &TnxTokenFilterHubCursorEngine::ClassInfo(),
    &TnxWideCharSeparatorTokenFilterCursorEngine::ClassInfo(),
    &TnxCategorySeparatorTokenFilterCursorEngine::ClassInfo(),
    &TnxLowercaseLocaleMappingTokenFilterCursorEngine::ClassInfo(),
    &TnxUppercaseLocaleMappingTokenFilterCursorEngine::ClassInfo(),
    &TnxCustomLocaleMappingTokenFilterCursorEngine::ClassInfo(),
    &TnxPreComposeFoldStringTokenFilterCursorEngine::ClassInfo(),
    &TnxDecomposeFoldStringTokenFilterCursorEngine::ClassInfo(),
    &TnxCustomFoldStringTokenFilterCursorEngine::ClassInfo(),
    &TnxStringReplaceTokenFilterCursorEngine::ClassInfo(),
    &TnxTokenIndexHubCursorEngine::ClassInfo(),
};

}  // namespace

// Classes are registered in list order. If one fails, the ones already registered are unregistered
// in reverse before the exception is rethrown, so a failed start-up leaves nothing registered.
void nxFulltextCursorEnginesStartup() {
  size_t done = 0;
  try {
    for (const TnxRegisterableClass* c : kCursorEngineClasses) {
      c->Register();
      ++done;
    }
  } catch (...) {
    while (done > 0) kCursorEngineClasses[--done]->Unregister();
    throw;
  }
}

void nxFulltextCursorEnginesShutdown() noexcept {
  // Unregisters every listed class in reverse of registration order.
  for (size_t i = std::size(kCursorEngineClasses); i > 0; --i) kCursorEngineClasses[i - 1]->Unregister();
}

}  // namespace revurov
