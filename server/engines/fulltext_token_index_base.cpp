/*
 * Creates token-index cursor engines and gives them their token sources. CreateFor finds the
 * cursor engine class whose name matches the table engine's class and calls its Create, passing a
 * hub when the new engine is the child of one. Build wraps the old and new token sources in filter
 * hubs when the table engine has filters, then points the engine's sources at those hubs, so every
 * token read later passes the filters. The hub engine runs that Build first and then creates one
 * child per token index of its table engine on the filtered sources. Its update forwards to each
 * child in turn until one fails.
 */
#include "server/engines/fulltext_token_index_base.h"

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/rtl_exception.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/engines/fulltext_filters.h"
#include "server/engines/fulltext_table_engine.h"

namespace revurov {

// Declared constinit, so the registry is constant-initialized before any dynamic initialization
// runs.
constinit TnxClassRegistry nxTokenIndexCursorEngines;

namespace {

// The class looked up is named after the table engine's class, with the word TableEngine replaced
// by CursorEngine. A missing class, or one without Create, raises an unknown-engine error instead
// of returning.
const TnxTokenIndexCursorEngineClass& TokenIndexClassFor(const TnxBaseTokenIndexTableEngine& aTableEngine) {
  const std::u16string name = nxReplaceEngineWord(aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
  const auto* engineClass =
      nxFindClassAs<TnxTokenIndexCursorEngineClass>(TnxBaseTokenIndexCursorEngine::ClassInfo(), name);
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseTokenIndexCursorEngineException>(u"TokenIndex", name);
  return *engineClass;
}

// Index -1 stands for the hub itself. A null hub, which is what Build leaves when the table engine
// has no filters, gives null for every index.
TnxBaseTokenFilterCursorEngine* FilterOf(TnxTokenFilterHubCursorEngine* aHub, int32_t aInx) {
  if (!aHub) return nullptr;
  if (aInx == -1) return aHub;
  return aHub->tfhceGetTokenFilter(aInx);
}

}  // namespace

// The sources are kept as pointers rather than references because Build may redirect them to
// filter hubs.
TnxBaseTokenIndexCursorEngine::TnxBaseTokenIndexCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                             TnxBaseTokenIndexTableEngine& aTableEngine,
                                                             TnxBaseTokenSourceCursorEngine& aTokenSourceOld,
                                                             TnxBaseTokenSourceCursorEngine& aTokenSourceNew,
                                                             TnxTokenIndexHubCursorEngine* aHub)
    : bticeParentFulltextIndexCursorEngine(aParent),
      bticeParentTokenIndexHubCursorEngine(aHub),
      bticeTokenIndexTableEngine(aTableEngine),
      bticeTokenSourceOld(&aTokenSourceOld),
      bticeTokenSourceNew(&aTokenSourceNew) {}

// Drops the filter hubs in the reverse of the order in which Build creates them.
TnxBaseTokenIndexCursorEngine::~TnxBaseTokenIndexCursorEngine() {
  bticeTokenFilterHubNew.reset();
  bticeTokenFilterHubOld.reset();
}

std::unique_ptr<TnxBaseTokenIndexCursorEngine> TnxBaseTokenIndexCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenIndexTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSourceOld, TnxBaseTokenSourceCursorEngine& aTokenSourceNew) {
  // A top-level engine has no hub parent, so null is passed.
  return TokenIndexClassFor(aTableEngine).Create(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew, nullptr);
}

std::unique_ptr<TnxBaseTokenIndexCursorEngine> TnxBaseTokenIndexCursorEngine::CreateFor(
    TnxTokenIndexHubCursorEngine& aParentHub, TnxBaseTokenIndexTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSourceOld, TnxBaseTokenSourceCursorEngine& aTokenSourceNew) {
  // A hub's child shares the hub's parent fulltext index engine and records the hub as its parent.
  return TokenIndexClassFor(aTableEngine)
      .Create(aParentHub.ParentFulltextIndexCursorEngine(), aTableEngine, aTokenSourceOld, aTokenSourceNew,
              &aParentHub);
}

// Both hubs are created from the sources as they stand, before the pointers are switched to them.
void TnxBaseTokenIndexCursorEngine::Build() {
  TnxTokenFilterHubTableEngine* filters = bticeTokenIndexTableEngine.TokenFilterHub();
  if (!filters) return;
  bticeTokenFilterHubOld =
      TnxTokenFilterHubCursorEngine::CreateFor(bticeParentFulltextIndexCursorEngine, *filters, *bticeTokenSourceOld);
  bticeTokenFilterHubNew =
      TnxTokenFilterHubCursorEngine::CreateFor(bticeParentFulltextIndexCursorEngine, *filters, *bticeTokenSourceNew);
  // From here on, TokenSourceOld and TokenSourceNew hand out the filter hubs, so this engine and
  // any children built from it read filtered tokens.
  bticeTokenSourceOld = bticeTokenFilterHubOld.get();
  bticeTokenSourceNew = bticeTokenFilterHubNew.get();
}

// The base version does no indexing. It records a not-supported message naming the concrete class
// and returns the code from nxSetMessage; the hub stops on any non-zero result.
uint32_t TnxBaseTokenIndexCursorEngine::bticeUpdateIndex(TnxBaseTransaction&, const uint8_t*, const TnxRecID&,
                                                         const uint8_t*, const TnxRecID&) {
  return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"bticeUpdateIndex is not supported by %s",
                                        {ClassName()});
}

TnxBaseTokenFilterCursorEngine* TnxBaseTokenIndexCursorEngine::bticeGetTokenFilterOld(int32_t aInx) const {
  return FilterOf(bticeTokenFilterHubOld.get(), aInx);
}

TnxBaseTokenFilterCursorEngine* TnxBaseTokenIndexCursorEngine::bticeGetTokenFilterNew(int32_t aInx) const {
  return FilterOf(bticeTokenFilterHubNew.get(), aInx);
}

// ---- TnxTokenIndexHubCursorEngine ----

TnxTokenIndexHubCursorEngine::TnxTokenIndexHubCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                           TnxBaseTokenIndexTableEngine& aTableEngine,
                                                           TnxBaseTokenSourceCursorEngine& aTokenSourceOld,
                                                           TnxBaseTokenSourceCursorEngine& aTokenSourceNew,
                                                           TnxTokenIndexHubCursorEngine* aHub)
    : TnxBaseTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew, aHub),
      tihceTokenIndexHubTableEngine(dynamic_cast<TnxTokenIndexHubTableEngine&>(aTableEngine)) {}

// Releases the children front to back while the hub, and the filter hubs they read from, still
// exist.
TnxTokenIndexHubCursorEngine::~TnxTokenIndexHubCursorEngine() {
  for (auto& index : tihceTokenIndexs) index.reset();
}

std::unique_ptr<TnxTokenIndexHubCursorEngine> TnxTokenIndexHubCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxTokenIndexHubTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSourceOld, TnxBaseTokenSourceCursorEngine& aTokenSourceNew) {
  std::unique_ptr<TnxBaseTokenIndexCursorEngine> engine =
      TnxBaseTokenIndexCursorEngine::CreateFor(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew);
  // Create chooses the class by the table engine's name, so the result is checked here. If it is
  // not a hub, EInvalidCast is thrown and the unique_ptr destroys the engine on the way out.
  auto* hub = dynamic_cast<TnxTokenIndexHubCursorEngine*>(engine.get());
  if (!hub) throw platform::EInvalidCast(platform::SInvalidCast);
  // Ownership moves to the typed pointer only after the check has passed.
  engine.release();
  return std::unique_ptr<TnxTokenIndexHubCursorEngine>(hub);
}

// The base Build must run first, because it installs the filter hubs that CreateTokenIndexs hands
// to every child as its sources.
void TnxTokenIndexHubCursorEngine::Build() {
  TnxBaseTokenIndexCursorEngine::Build();
  CreateTokenIndexs();
}

void TnxTokenIndexHubCursorEngine::CreateTokenIndexs() {
  const int32_t count = tihceTokenIndexHubTableEngine.TokenIndexCount();
  tihceTokenIndexs.reserve(static_cast<size_t>(count));
  // Each child gets this hub as its parent, along with the hub's current sources, which are
  // filtered if Build installed filters.
  for (int32_t i = 0; i < count; ++i)
    tihceTokenIndexs.push_back(TnxBaseTokenIndexCursorEngine::CreateFor(
        *this, *tihceTokenIndexHubTableEngine.tihteGetTokenIndex(i), TokenSourceOld(), TokenSourceNew()));
}

uint32_t TnxTokenIndexHubCursorEngine::bticeUpdateIndex(TnxBaseTransaction& aTrans, const uint8_t* aOldRecord,
                                                        const TnxRecID& aOldRecID, const uint8_t* aNewRecord,
                                                        const TnxRecID& aNewRecID) {
  // Children are updated in order. The first non-zero result stops the loop and is returned, so
  // later children are not updated; with no children the result is 0.
  for (auto& index : tihceTokenIndexs)
    if (const uint32_t result = index->bticeUpdateIndex(aTrans, aOldRecord, aOldRecID, aNewRecord, aNewRecID))
      return result;
  return 0;
}

}  // namespace revurov
