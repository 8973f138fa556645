// The table half of fulltext maintenance: one engine per item of the
// table's fulltext descriptor, built when the table opens and shared by
// its cursors. The fulltext table engine owns the fulltext indices and the
// BLOB storage kept in the table's own files; every fulltext index owns
// its extractor, filter and token index hubs; extractors and token indices
// with filters of their own own a filter hub; a bit-array token index owns
// its storage handler.
//
// Contract:
// - Every engine class is found from its descriptor's class name with
//   "Descriptor" replaced by "TableEngine"; a class that is not registered
//   raises 15503 "Unknown <kind> engine: "<class>"" with the family's kind
//   word ("FulltextIndex", "TokenExtractor", "TokenFilter", "TokenIndex")
//   in the family's exception class.
// - Hub items are built in descriptor order. Every engine knows its
//   fulltext index; an engine built inside a hub also knows the hub.
// - Freeing runs in reverse of ownership: the fulltext indices last first,
//   then the indices engine, then the BLOB engine; a fulltext index its
//   token index, filter and extractor hubs; a hub its items first first,
//   then its own filter hub; a bit-array token index its storage handler
//   before its filter hub. The same holds for a build that raises half way.
// - The index numbers a token index names come from disk: a number without
//   an index engine raises 9997.
// - Item accessors take -1 for the hub itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/engines/fulltext_engine_base.h"

namespace revurov {

// These classes are only declared here. Every class below that holds one of them in a unique_ptr
// declares its destructor without a body, so that the unique_ptr members are destroyed where the
// held type is complete. An inline or defaulted destructor here would not compile against an
// incomplete type.
class TnxBaseBitArrayStorageHandlerTableEngine;
class TnxBaseBlobEngine;
class TnxBaseIndexEngine;
class TnxBaseTokenExtractorDescriptor;
class TnxBaseTokenExtractorTableEngine;
class TnxBaseTokenFilterDescriptor;
class TnxBaseTokenFilterTableEngine;
class TnxBaseTokenIndexDescriptor;
class TnxBaseTokenIndexTableEngine;
class TnxBitArrayTokenIndexDescriptor;
class TnxBitArrayWriteBuffer;
class TnxFieldTokenExtractorDescriptor;
class TnxFulltextIndexDescriptor;
class TnxFulltextIndexTableEngine;
class TnxMainIndexTokenIndexDescriptor;
class TnxTokenExtractorHubDescriptor;
class TnxTokenExtractorHubTableEngine;
class TnxTokenFilterHubDescriptor;
class TnxTokenFilterHubTableEngine;
class TnxTokenIndexHubDescriptor;
class TnxTokenIndexHubTableEngine;

// Each family has its own exception class, which carries the 15503 for an unknown class name. The
// table engine's class derives from the base fulltext engine's exception, and the other four
// derive directly from the server exception. A handler for one family's class therefore does not
// catch a sibling family's error.
REVUROV_EXCEPTION_CLASS(EnxFulltextTableEngineException, EnxBaseFulltextTableEngineException);
REVUROV_EXCEPTION_CLASS(EnxFulltextIndexTableEngineException, EnxServerException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenExtractorTableEngineException, EnxServerException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenFilterTableEngineException, EnxServerException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenIndexTableEngineException, EnxServerException);

// There is one registry per lookup kind named in the 15503 message. The fulltext table engine is
// not in any of these four: it registers as a record of the base fulltext engine family.
extern TnxClassRegistry nxFulltextIndexTableEngines;
extern TnxClassRegistry nxTokenExtractorTableEngines;
extern TnxClassRegistry nxTokenFilterTableEngines;
extern TnxClassRegistry nxTokenIndexTableEngines;

// ---- the fulltext table engine ----

class TnxFulltextTableEngine : public TnxBaseFulltextTableEngine {
public:
  // Takes the constructor's arguments plus the transaction, because the constructor never receives
  // a transaction. Build is the step that uses it.
  static std::unique_ptr<TnxBaseFulltextTableEngine> New(TnxFulltextDescriptor& aDescriptor,
                                                         const TnxBlockAccessList& aFiles,
                                                         TnxBaseIndicesEngine* aMainIndicesEngine,
                                                         TnxBaseTransaction* aTrans);
  // Registered under its own class name, so by the renaming rule a descriptor of class
  // TnxFulltextDescriptor resolves to this class.
  REVUROV_REGISTERABLE_RECORD(TnxFulltextTableEngine, TnxBaseFulltextTableEngine, TnxFulltextTableEngineClass,
                              &TnxFulltextTableEngine::New)

  TnxFulltextTableEngine(TnxFulltextDescriptor& aDescriptor, const TnxBlockAccessList& aFiles,
                         TnxBaseIndicesEngine* aMainIndicesEngine);
  // Per the contract, this frees the fulltext indices from last to first, then the indices engine,
  // then the BLOB engine. This is not the order that implicit member destruction would give.
  ~TnxFulltextTableEngine() override;

  // The indices engine and BLOB engine on the table's files, then the
  // fulltext indices.
  virtual void Build(TnxBaseTransaction* aTrans);
  // Virtual, so a subclass can change how the list is filled. It runs after the indices and BLOB
  // engines exist, because Build calls it last. It yields one engine per item of the fulltext
  // descriptor, in descriptor order.
  virtual void CreateFulltextIndices(TnxBaseTransaction* aTrans);
  // The BLOB engine's heap mirror goes with the rolled-back level.
  void Rollback(TnxBaseTransaction& aTrans) override;
  // Part of the base engine's transaction interface. Unlike Rollback, no heap-mirror work is
  // stated for it.
  void EndTransaction(TnxBaseTransaction& aTrans) override;
  // Over the write buffers of the bit-array token indices.
  void BeginWriteBatch(TnxBaseTransaction& aTrans) override;
  // Takes the transaction like BeginWriteBatch, so it can raise while writing the buffered arrays
  // out.
  void FlushWriteBatch(TnxBaseTransaction& aTrans) override;
  // Takes no transaction and cannot raise, so it is the call to close a batch after
  // BeginWriteBatch or FlushWriteBatch has failed.
  void EndWriteBatch() noexcept override;

  TnxFulltextDescriptor& FulltextDescriptor() const noexcept { return ftteFulltextDescriptor; }
  const TnxBlockAccessList& Files() const noexcept { return ftteFiles; }
  TnxBaseIndicesEngine* MainIndicesEngine() const noexcept { return ftteMainIndicesEngine; }
  // Owned by this engine; callers get a borrowed pointer that is valid only while this engine
  // lives.
  TnxBaseIndicesEngine* IndicesEngine() const noexcept { return ftteIndicesEngine.get(); }
  TnxBaseBlobEngine* BlobEngine() const noexcept { return ftteBlobEngine.get(); }
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftteFulltextIndices.size()); }
  // Goes straight to vector::at. For example, -1 becomes the largest size_t and throws
  // std::out_of_range, so this accessor does not take -1 for a hub.
  TnxFulltextIndexTableEngine& FulltextIndex(int32_t aInx) const {
    return *ftteFulltextIndices.at(static_cast<size_t>(aInx));
  }

private:
  // A reference, so the descriptor must outlive the engine. Its items decide how many fulltext
  // index engines exist.
  TnxFulltextDescriptor& ftteFulltextDescriptor;
  // Held by value, so the engine keeps its own list of the table's files rather than pointing at
  // the caller's.
  TnxBlockAccessList ftteFiles;
  // Supplied by the caller and never freed here. It must outlive this engine.
  TnxBaseIndicesEngine* ftteMainIndicesEngine;  // not owned
  // Implicit destruction would run in reverse of declaration: BLOB engine, then indices engine,
  // then this vector. That is the opposite of the contract's freeing order, so reordering these
  // members does not by itself give the contract's order.
  std::vector<std::unique_ptr<TnxFulltextIndexTableEngine>> ftteFulltextIndices;
  std::unique_ptr<TnxBaseIndicesEngine> ftteIndicesEngine;
  std::unique_ptr<TnxBaseBlobEngine> ftteBlobEngine;
};

// ---- fulltext indices ----

struct TnxFulltextIndexTableEngineClass : TnxRegisterableClass {
  // Null until a record sets it. There is no hub argument, unlike the other three families,
  // because fulltext indices are never items of a hub.
  std::unique_ptr<TnxFulltextIndexTableEngine> (*Create)(TnxFulltextTableEngine& aParent,
                                                         TnxFulltextIndexDescriptor& aDescriptor,
                                                         TnxBaseTransaction* aTrans) = nullptr;
};

class TnxFulltextIndexTableEngine : public TnxBaseRegisterableEngine {
public:
  static std::unique_ptr<TnxFulltextIndexTableEngine> New(TnxFulltextTableEngine& aParent,
                                                          TnxFulltextIndexDescriptor& aDescriptor,
                                                          TnxBaseTransaction* aTrans);
  // Unlike the extractor, filter and token index families, this family macro also names a factory.
  REVUROV_REGISTERABLE_FAMILY(TnxFulltextIndexTableEngine, TnxBaseRegisterableEngine,
                              TnxFulltextIndexTableEngineClass, &nxFulltextIndexTableEngines,
                              &TnxFulltextIndexTableEngine::New)

  TnxFulltextIndexTableEngine(TnxFulltextTableEngine& aParent, TnxFulltextIndexDescriptor& aDescriptor);
  // Per the contract, it frees the token index hub, then the filter hub, then the extractor hub,
  // which is the reverse of the order Build makes them in.
  ~TnxFulltextIndexTableEngine() override;

  // Looks up the engine class from the descriptor's class name in nxFulltextIndexTableEngines. For
  // example, TnxFulltextIndexDescriptor yields TnxFulltextIndexTableEngine. An unregistered name
  // raises 15503 in EnxFulltextIndexTableEngineException.
  static std::unique_ptr<TnxFulltextIndexTableEngine> CreateFor(TnxFulltextTableEngine& aParent,
                                                                TnxFulltextIndexDescriptor& aDescriptor,
                                                                TnxBaseTransaction* aTrans);
  // The extractor hub, the filter hub and the token index hub, in order.
  virtual void Build(TnxBaseTransaction* aTrans);

  TnxFulltextTableEngine& ParentFulltextTableEngine() const noexcept { return fiteParentFulltextTableEngine; }
  TnxFulltextIndexDescriptor& FulltextIndexDescriptor() const noexcept { return fiteFulltextIndexDescriptor; }
  TnxTokenExtractorHubTableEngine* TokenExtractorHub() const noexcept { return fiteTokenExtractorHub.get(); }
  TnxTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return fiteTokenFilterHub.get(); }
  TnxTokenIndexHubTableEngine* TokenIndexHub() const noexcept { return fiteTokenIndexHub.get(); }
  int32_t TokenExtractorCount() const;
  int32_t TokenFilterCount() const;
  int32_t TokenIndexCount() const;
  // Per the contract, -1 returns the hub itself, typed as its base family, which works because
  // each hub class derives from that base. Other values are positions in descriptor order.
  TnxBaseTokenExtractorTableEngine* fiteGetTokenExtractor(int32_t aInx) const;
  TnxBaseTokenFilterTableEngine* fiteGetTokenFilter(int32_t aInx) const;
  TnxBaseTokenIndexTableEngine* fiteGetTokenIndex(int32_t aInx) const;

private:
  // Fixed at construction: the owning table engine, which gives access to the indices and BLOB
  // engines.
  TnxFulltextTableEngine& fiteParentFulltextTableEngine;
  TnxFulltextIndexDescriptor& fiteFulltextIndexDescriptor;
  // Declared in build order, so implicit destruction frees them token index hub, filter hub, then
  // extractor hub, which matches the contract's order.
  std::unique_ptr<TnxTokenExtractorHubTableEngine> fiteTokenExtractorHub;
  std::unique_ptr<TnxTokenFilterHubTableEngine> fiteTokenFilterHub;
  std::unique_ptr<TnxTokenIndexHubTableEngine> fiteTokenIndexHub;
};

// ---- token sources ----

class TnxBaseTokenSourceTableEngine : public TnxBaseRegisterableEngine {
  // The common base of extractors and filters only. Token indices derive straight from the
  // registerable engine and keep their own parent reference instead.
  REVUROV_REGISTERABLE_CLASS(TnxBaseTokenSourceTableEngine, TnxBaseRegisterableEngine)
  explicit TnxBaseTokenSourceTableEngine(TnxFulltextIndexTableEngine& aParent)
      : btsteParentFulltextIndexTableEngine(aParent) {}

  TnxFulltextIndexTableEngine& ParentFulltextIndexTableEngine() const noexcept {
    return btsteParentFulltextIndexTableEngine;
  }

private:
  // A reference, so every extractor or filter has a fulltext index from construction on and can
  // never be re-parented.
  TnxFulltextIndexTableEngine& btsteParentFulltextIndexTableEngine;
};

// ---- token extractors ----

struct TnxTokenExtractorTableEngineClass : TnxRegisterableClass {
  // aHub: the hub the engine is built in, or null.
  std::unique_ptr<TnxBaseTokenExtractorTableEngine> (*Create)(TnxFulltextIndexTableEngine& aParent,
                                                              TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                              TnxBaseTransaction* aTrans,
                                                              TnxTokenExtractorHubTableEngine* aHub) = nullptr;
};

// The family registry is nxTokenExtractorTableEngines. No factory is named here, so only
// registered records such as the hub and the field extractor can be created.
class TnxBaseTokenExtractorTableEngine : public TnxBaseTokenSourceTableEngine {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenExtractorTableEngine, TnxBaseTokenSourceTableEngine,
                              TnxTokenExtractorTableEngineClass, &nxTokenExtractorTableEngines)
  TnxBaseTokenExtractorTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor,
                                   TnxTokenExtractorHubTableEngine* aHub);
  // Frees the extractor's own filter hub, if Build made one.
  ~TnxBaseTokenExtractorTableEngine() override;

  // For an extractor outside any hub. Per the contract, only an engine built inside a hub knows a
  // hub, so the hub passed on is null. An unregistered class name raises 15503 in
  // EnxBaseTokenExtractorTableEngineException.
  static std::unique_ptr<TnxBaseTokenExtractorTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                     TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                                     TnxBaseTransaction* aTrans);
  // Inside a hub: the hub's fulltext index is the parent.
  static std::unique_ptr<TnxBaseTokenExtractorTableEngine> CreateFor(TnxTokenExtractorHubTableEngine& aParentHub,
                                                                     TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                                     TnxBaseTransaction* aTrans);
  // The extractor's own filter hub when its descriptor has filters.
  virtual void Build(TnxBaseTransaction* aTrans);

  // Null for an extractor that was not built as an item of a hub. The extractor hub owned directly
  // by the fulltext index is one such case.
  TnxTokenExtractorHubTableEngine* ParentTokenExtractorHubTableEngine() const noexcept {
    return bteteParentTokenExtractorHubTableEngine;
  }
  TnxBaseTokenExtractorDescriptor& TokenExtractorDescriptor() const noexcept { return bteteTokenExtractorDescriptor; }
  TnxTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return bteteTokenFilterHub.get(); }
  // Null without filters of its own.
  TnxBaseTokenFilterTableEngine* bteteGetTokenFilter(int32_t aInx) const;

private:
  // Only observed here; the hub owns this extractor, not the other way round.
  TnxTokenExtractorHubTableEngine* bteteParentTokenExtractorHubTableEngine;  // not owned
  TnxBaseTokenExtractorDescriptor& bteteTokenExtractorDescriptor;
  // Declared after the descriptor reference and freed with the base part. In a hub, that is after
  // the derived class's items are gone.
  std::unique_ptr<TnxTokenFilterHubTableEngine> bteteTokenFilterHub;
};

// Itself an extractor of the family, so a hub's item list can, by its types, hold another hub as
// well as leaf extractors.
class TnxTokenExtractorHubTableEngine : public TnxBaseTokenExtractorTableEngine {
public:
  // The hub's registered creator. It has the same signature as the family's Create pointer,
  // including the enclosing hub.
  static std::unique_ptr<TnxBaseTokenExtractorTableEngine> New(TnxFulltextIndexTableEngine& aParent,
                                                               TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                               TnxBaseTransaction* aTrans,
                                                               TnxTokenExtractorHubTableEngine* aHub);
  REVUROV_REGISTERABLE_RECORD(TnxTokenExtractorHubTableEngine, TnxBaseTokenExtractorTableEngine,
                              TnxTokenExtractorTableEngineClass, &TnxTokenExtractorHubTableEngine::New)
  TnxTokenExtractorHubTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor,
                                  TnxTokenExtractorHubTableEngine* aHub);
  // Per the contract, it frees the items from first to last, then its own filter hub. The filter
  // hub lives in the base part, so implicit destruction already runs it after the items.
  ~TnxTokenExtractorHubTableEngine() override;

  // CreateFor whose result must be a hub (the runtime's invalid cast
  // otherwise).
  static std::unique_ptr<TnxTokenExtractorHubTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                    TnxTokenExtractorHubDescriptor& aDescriptor,
                                                                    TnxBaseTransaction* aTrans);
  // Builds the items in descriptor order through CreateTokenExtractors. Per Build's comment in the
  // base, the hub also gets a filter hub of its own when its descriptor lists filters.
  void Build(TnxBaseTransaction* aTrans) override;
  // Virtual, so a subclass can change how items are made. Each item is made with this hub as its
  // enclosing hub.
  virtual void CreateTokenExtractors(TnxBaseTransaction* aTrans);

  TnxTokenExtractorHubDescriptor& TokenExtractorHubDescriptor() const noexcept {
    return tehteTokenExtractorHubDescriptor;
  }
  // Counts only the direct items. Extractors inside a nested hub are counted by that hub.
  int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehteTokenExtractors.size()); }
  // Goes straight to vector::at. For example, -1 converts to the largest size_t and throws
  // std::out_of_range, so -1 for the hub is handled only by the fulltext index's accessors.
  TnxBaseTokenExtractorTableEngine* tehteGetTokenExtractor(int32_t aInx) const {
    return tehteTokenExtractors.at(static_cast<size_t>(aInx)).get();
  }

private:
  TnxTokenExtractorHubDescriptor& tehteTokenExtractorHubDescriptor;
  // Filled in descriptor order. A std::vector's destructor does not promise an element order, so
  // the contract's first-to-last freeing has to be done explicitly.
  std::vector<std::unique_ptr<TnxBaseTokenExtractorTableEngine>> tehteTokenExtractors;
};

class TnxFieldTokenExtractorTableEngine : public TnxBaseTokenExtractorTableEngine {
public:
  // The registered creator of the field extractor, with the family's Create signature.
  static std::unique_ptr<TnxBaseTokenExtractorTableEngine> New(TnxFulltextIndexTableEngine& aParent,
                                                               TnxBaseTokenExtractorDescriptor& aDescriptor,
                                                               TnxBaseTransaction* aTrans,
                                                               TnxTokenExtractorHubTableEngine* aHub);
  REVUROV_REGISTERABLE_RECORD(TnxFieldTokenExtractorTableEngine, TnxBaseTokenExtractorTableEngine,
                              TnxTokenExtractorTableEngineClass, &TnxFieldTokenExtractorTableEngine::New)
  TnxFieldTokenExtractorTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenExtractorDescriptor& aDescriptor,
                                    TnxTokenExtractorHubTableEngine* aHub);

  // The same descriptor the base part holds, typed as the field extractor's descriptor class.
  TnxFieldTokenExtractorDescriptor& FieldTokenExtractorDescriptor() const noexcept {
    return fteteFieldTokenExtractorDescriptor;
  }

private:
  TnxFieldTokenExtractorDescriptor& fteteFieldTokenExtractorDescriptor;
};

// ---- token filters ----

struct TnxTokenFilterTableEngineClass : TnxRegisterableClass {
  // Null until a record sets it. aHub is the enclosing filter hub, or null for a filter hub owned
  // directly by an extractor, token index or fulltext index.
  std::unique_ptr<TnxBaseTokenFilterTableEngine> (*Create)(TnxFulltextIndexTableEngine& aParent,
                                                           TnxBaseTokenFilterDescriptor& aDescriptor,
                                                           TnxBaseTransaction* aTrans,
                                                           TnxTokenFilterHubTableEngine* aHub) = nullptr;
};

// The factory of a filter class without parts of its own.
template <class T>
std::unique_ptr<TnxBaseTokenFilterTableEngine> nxNewTokenFilterTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                          TnxBaseTokenFilterDescriptor& aDescriptor,
                                                                          TnxBaseTransaction* aTrans,
                                                                          TnxTokenFilterHubTableEngine* aHub) {
  // The constructor gets only the parent, descriptor and hub; the transaction reaches the engine
  // through Build alone. If Build raises, the unique_ptr frees the half-built engine while
  // unwinding, so no partial engine escapes.
  auto engine = std::make_unique<T>(aParent, aDescriptor, aHub);
  engine->Build(aTrans);
  // The unique_ptr to T converts implicitly to the return type's base pointer; the destructors are
  // virtual, since they are marked override.
  return engine;
}

// The family registry is nxTokenFilterTableEngines. Unlike extractors and token indices, a filter
// has no filter hub of its own, and no declared destructor, since it owns nothing.
class TnxBaseTokenFilterTableEngine : public TnxBaseTokenSourceTableEngine {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenFilterTableEngine, TnxBaseTokenSourceTableEngine,
                              TnxTokenFilterTableEngineClass, &nxTokenFilterTableEngines)
  TnxBaseTokenFilterTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenFilterDescriptor& aDescriptor,
                                TnxTokenFilterHubTableEngine* aHub)
      : TnxBaseTokenSourceTableEngine(aParent),
        btfteParentTokenFilterHubTableEngine(aHub),
        btfteTokenFilterDescriptor(aDescriptor) {}

  // Outside a hub the enclosing hub is null. An unregistered class name raises 15503 in
  // EnxBaseTokenFilterTableEngineException.
  static std::unique_ptr<TnxBaseTokenFilterTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                  TnxBaseTokenFilterDescriptor& aDescriptor,
                                                                  TnxBaseTransaction* aTrans);
  static std::unique_ptr<TnxBaseTokenFilterTableEngine> CreateFor(TnxTokenFilterHubTableEngine& aParentHub,
                                                                  TnxBaseTokenFilterDescriptor& aDescriptor,
                                                                  TnxBaseTransaction* aTrans);
  // Does nothing by default, so a filter made through nxNewTokenFilterTableEngine without a Build
  // override holds only its parent, hub and descriptor.
  virtual void Build(TnxBaseTransaction* /*aTrans*/) {}

  TnxTokenFilterHubTableEngine* ParentTokenFilterHubTableEngine() const noexcept {
    return btfteParentTokenFilterHubTableEngine;
  }
  TnxBaseTokenFilterDescriptor& TokenFilterDescriptor() const noexcept { return btfteTokenFilterDescriptor; }

private:
  // Observed only; the hub owns this filter.
  TnxTokenFilterHubTableEngine* btfteParentTokenFilterHubTableEngine;  // not owned
  TnxBaseTokenFilterDescriptor& btfteTokenFilterDescriptor;
};

// Registered through the plain factory, so it is constructed, then Build fills its items. Because
// it is itself a filter, its items may be filter hubs too.
class TnxTokenFilterHubTableEngine : public TnxBaseTokenFilterTableEngine {
  REVUROV_REGISTERABLE_RECORD(TnxTokenFilterHubTableEngine, TnxBaseTokenFilterTableEngine,
                              TnxTokenFilterTableEngineClass,
                              &nxNewTokenFilterTableEngine<TnxTokenFilterHubTableEngine>)
  TnxTokenFilterHubTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenFilterDescriptor& aDescriptor,
                               TnxTokenFilterHubTableEngine* aHub);
  // Frees the items from first to last, per the contract. A filter hub has no filter hub of its
  // own, so nothing comes after the items.
  ~TnxTokenFilterHubTableEngine() override;

  // The result must be a filter hub; the hub descriptor's class name has to resolve to this class
  // or a subclass.
  static std::unique_ptr<TnxTokenFilterHubTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                 TnxTokenFilterHubDescriptor& aDescriptor,
                                                                 TnxBaseTransaction* aTrans);
  // Fills the item list in descriptor order through CreateTokenFilters.
  void Build(TnxBaseTransaction* aTrans) override;
  virtual void CreateTokenFilters(TnxBaseTransaction* aTrans);

  TnxTokenFilterHubDescriptor& TokenFilterHubDescriptor() const noexcept { return tfhteTokenFilterHubDescriptor; }
  // Counts direct items only; nested hubs count their own.
  int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhteTokenFilters.size()); }
  // At rejects -1 and any value at or past the count with std::out_of_range.
  TnxBaseTokenFilterTableEngine* tfhteGetTokenFilter(int32_t aInx) const {
    return tfhteTokenFilters.at(static_cast<size_t>(aInx)).get();
  }

private:
  TnxTokenFilterHubDescriptor& tfhteTokenFilterHubDescriptor;
  // The owned items, in descriptor order.
  std::vector<std::unique_ptr<TnxBaseTokenFilterTableEngine>> tfhteTokenFilters;
};

// Filters whose work is all on the cursor side: the table side exists so
// that both lookups find a class.
#define REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(Name, ParentClass)                                        \
  class Name : public ParentClass {                                                                       \
    REVUROV_REGISTERABLE_RECORD(Name, ParentClass, TnxTokenFilterTableEngineClass,                       \
                                &nxNewTokenFilterTableEngine<Name>)                                        \
    using ParentClass::ParentClass;                                                                       \
  }

// Each expansion declares a class that inherits its parent's three-argument constructor, which
// nxNewTokenFilterTableEngine's make_unique call needs. The class registers under its own name.
// The base separator, locale mapping and fold-string classes are registered too, so a descriptor
// naming a base class resolves as well.
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxBaseSeparatorTokenFilterTableEngine, TnxBaseTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxWideCharSeparatorTokenFilterTableEngine,
                                        TnxBaseSeparatorTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxCategorySeparatorTokenFilterTableEngine,
                                        TnxBaseSeparatorTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxBaseLocaleMappingTokenFilterTableEngine, TnxBaseTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxLowercaseLocaleMappingTokenFilterTableEngine,
                                        TnxBaseLocaleMappingTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxUppercaseLocaleMappingTokenFilterTableEngine,
                                        TnxBaseLocaleMappingTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxCustomLocaleMappingTokenFilterTableEngine,
                                        TnxBaseLocaleMappingTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxBaseFoldStringTokenFilterTableEngine, TnxBaseTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxPreComposeFoldStringTokenFilterTableEngine,
                                        TnxBaseFoldStringTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxDecomposeFoldStringTokenFilterTableEngine,
                                        TnxBaseFoldStringTokenFilterTableEngine);
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxCustomFoldStringTokenFilterTableEngine,
                                        TnxBaseFoldStringTokenFilterTableEngine);
// String replace derives directly from the base filter, without an intermediate group class like
// the three groups above.
REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE(TnxStringReplaceTokenFilterTableEngine, TnxBaseTokenFilterTableEngine);

#undef REVUROV_PLAIN_TOKEN_FILTER_TABLE_ENGINE

// ---- token indices ----

struct TnxTokenIndexTableEngineClass : TnxRegisterableClass {
  // Null until a record sets it. aHub is the enclosing token index hub, or null for the hub owned
  // by the fulltext index.
  std::unique_ptr<TnxBaseTokenIndexTableEngine> (*Create)(TnxFulltextIndexTableEngine& aParent,
                                                          TnxBaseTokenIndexDescriptor& aDescriptor,
                                                          TnxBaseTransaction* aTrans,
                                                          TnxTokenIndexHubTableEngine* aHub) = nullptr;
};

// Same shape as nxNewTokenFilterTableEngine: construct without the transaction, then Build with
// it, and the unique_ptr frees the engine if Build raises.
template <class T>
std::unique_ptr<TnxBaseTokenIndexTableEngine> nxNewTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent,
                                                                        TnxBaseTokenIndexDescriptor& aDescriptor,
                                                                        TnxBaseTransaction* aTrans,
                                                                        TnxTokenIndexHubTableEngine* aHub) {
  auto engine = std::make_unique<T>(aParent, aDescriptor, aHub);
  engine->Build(aTrans);
  return engine;
}

// Not a token source: this base keeps its own fulltext index reference, so token indices are
// reached only through this family's accessors.
class TnxBaseTokenIndexTableEngine : public TnxBaseRegisterableEngine {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenIndexTableEngine, TnxBaseRegisterableEngine, TnxTokenIndexTableEngineClass,
                              &nxTokenIndexTableEngines)
  TnxBaseTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenIndexDescriptor& aDescriptor,
                               TnxTokenIndexHubTableEngine* aHub);
  // Frees the index's own filter hub, if one was built.
  ~TnxBaseTokenIndexTableEngine() override;

  // For an index outside any hub, so the hub passed on is null. An unregistered class name raises
  // 15503 in EnxBaseTokenIndexTableEngineException.
  static std::unique_ptr<TnxBaseTokenIndexTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                 TnxBaseTokenIndexDescriptor& aDescriptor,
                                                                 TnxBaseTransaction* aTrans);
  static std::unique_ptr<TnxBaseTokenIndexTableEngine> CreateFor(TnxTokenIndexHubTableEngine& aParentHub,
                                                                 TnxBaseTokenIndexDescriptor& aDescriptor,
                                                                 TnxBaseTransaction* aTrans);
  // The index's own filter hub when its descriptor has filters.
  virtual void Build(TnxBaseTransaction* aTrans);

  // Fixed at construction; it is the same fulltext index whose hub owns or holds this engine.
  TnxFulltextIndexTableEngine& ParentFulltextIndexTableEngine() const noexcept {
    return btiteParentFulltextIndexTableEngine;
  }
  TnxTokenIndexHubTableEngine* ParentTokenIndexHubTableEngine() const noexcept {
    return btiteParentTokenIndexHubTableEngine;
  }
  TnxBaseTokenIndexDescriptor& TokenIndexDescriptor() const noexcept { return btiteTokenIndexDescriptor; }
  TnxTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return btiteTokenFilterHub.get(); }
  TnxBaseTokenFilterTableEngine* btiteGetTokenFilter(int32_t aInx) const;

private:
  TnxFulltextIndexTableEngine& btiteParentFulltextIndexTableEngine;
  // Observed only; a hub owns its items.
  TnxTokenIndexHubTableEngine* btiteParentTokenIndexHubTableEngine;  // not owned
  TnxBaseTokenIndexDescriptor& btiteTokenIndexDescriptor;
  // Lives in the base part, so derived members such as the bit-array storage handler are freed
  // before it.
  std::unique_ptr<TnxTokenFilterHubTableEngine> btiteTokenFilterHub;
};

// Registered through the plain factory: constructed, then Build creates the items. Being a token
// index itself, it can hold other hubs.
class TnxTokenIndexHubTableEngine : public TnxBaseTokenIndexTableEngine {
  REVUROV_REGISTERABLE_RECORD(TnxTokenIndexHubTableEngine, TnxBaseTokenIndexTableEngine,
                              TnxTokenIndexTableEngineClass, &nxNewTokenIndexTableEngine<TnxTokenIndexHubTableEngine>)
  TnxTokenIndexHubTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenIndexDescriptor& aDescriptor,
                              TnxTokenIndexHubTableEngine* aHub);
  // Frees the items from first to last, then the base part's filter hub, per the contract.
  ~TnxTokenIndexHubTableEngine() override;

  static std::unique_ptr<TnxTokenIndexHubTableEngine> CreateFor(TnxFulltextIndexTableEngine& aParent,
                                                                TnxTokenIndexHubDescriptor& aDescriptor,
                                                                TnxBaseTransaction* aTrans);
  void Build(TnxBaseTransaction* aTrans) override;
  // Virtual, so a subclass can change how items are made. Each item gets this hub as its enclosing
  // hub.
  virtual void CreateTokenIndexs(TnxBaseTransaction* aTrans);

  TnxTokenIndexHubDescriptor& TokenIndexHubDescriptor() const noexcept { return tihteTokenIndexHubDescriptor; }
  // Counts direct items only.
  int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihteTokenIndexs.size()); }
  // At throws std::out_of_range for -1 or any value at or past the count.
  TnxBaseTokenIndexTableEngine* tihteGetTokenIndex(int32_t aInx) const {
    return tihteTokenIndexs.at(static_cast<size_t>(aInx)).get();
  }

private:
  TnxTokenIndexHubDescriptor& tihteTokenIndexHubDescriptor;
  // The owned items, in descriptor order.
  std::vector<std::unique_ptr<TnxBaseTokenIndexTableEngine>> tihteTokenIndexs;
};

// Uses the plain factory, so all of its setup happens in Build after construction.
class TnxBitArrayTokenIndexTableEngine : public TnxBaseTokenIndexTableEngine {
  REVUROV_REGISTERABLE_RECORD(TnxBitArrayTokenIndexTableEngine, TnxBaseTokenIndexTableEngine,
                              TnxTokenIndexTableEngineClass,
                              &nxNewTokenIndexTableEngine<TnxBitArrayTokenIndexTableEngine>)
  TnxBitArrayTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenIndexDescriptor& aDescriptor,
                                   TnxTokenIndexHubTableEngine* aHub);
  // Per the contract, it frees the storage handler before the filter hub. The handler is a derived
  // member, so implicit destruction already frees it before the base part.
  ~TnxBitArrayTokenIndexTableEngine() override;

  // The base part, the storage handler, then the index engines.
  void Build(TnxBaseTransaction* aTrans) override;

  TnxBitArrayTokenIndexDescriptor& BitArrayTokenIndexDescriptor() const noexcept {
    return batiteBitArrayTokenIndexDescriptor;
  }
  // Null when the descriptor names no storage handler.
  TnxBaseBitArrayStorageHandlerTableEngine* BitArrayStorageHandler() const noexcept {
    return batiteBitArrayStorageHandlerTableEngine.get();
  }
  // Null by default and set by Build's last step. An index number read from disk that has no
  // engine in the fulltext indices engine raises 9997 there.
  TnxBaseIndexEngine* IndexEngine() const noexcept { return batiteIndexEngine; }
  TnxBaseIndexEngine* ReverseIndexEngine() const noexcept { return batiteReverseIndexEngine; }
  // Null unless the arrays are in the simple storage and an index exists.
  TnxBitArrayWriteBuffer* WriteBuffer() const noexcept { return batiteWriteBuffer.get(); }

private:
  TnxBitArrayTokenIndexDescriptor& batiteBitArrayTokenIndexDescriptor;
  // Owned. It stays null when the descriptor names no handler.
  std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine> batiteBitArrayStorageHandlerTableEngine;
  TnxBaseIndexEngine* batiteIndexEngine = nullptr;         // of the fulltext indices engine
  TnxBaseIndexEngine* batiteReverseIndexEngine = nullptr;  // of the fulltext indices engine
  // Declared after the handler, so implicit destruction frees the buffer first. The table engine's
  // write-batch calls work over these buffers.
  std::unique_ptr<TnxBitArrayWriteBuffer> batiteWriteBuffer;
};

// Uses the plain factory; Build resolves the main index engine after construction.
class TnxMainIndexTokenIndexTableEngine : public TnxBaseTokenIndexTableEngine {
  REVUROV_REGISTERABLE_RECORD(TnxMainIndexTokenIndexTableEngine, TnxBaseTokenIndexTableEngine,
                              TnxTokenIndexTableEngineClass,
                              &nxNewTokenIndexTableEngine<TnxMainIndexTokenIndexTableEngine>)
  TnxMainIndexTokenIndexTableEngine(TnxFulltextIndexTableEngine& aParent, TnxBaseTokenIndexDescriptor& aDescriptor,
                                    TnxTokenIndexHubTableEngine* aHub);

  // Looks up the index number named by the descriptor in the table's own indices engine. Per the
  // contract, a number without an engine raises 9997.
  void Build(TnxBaseTransaction* aTrans) override;

  TnxMainIndexTokenIndexDescriptor& MainIndexTokenIndexDescriptor() const noexcept {
    return mititeMainIndexTokenIndexDescriptor;
  }
  // Not owned; null until Build has resolved it.
  TnxBaseIndexEngine* MainIndexEngine() const noexcept { return mititeMainIndexEngine; }

private:
  TnxMainIndexTokenIndexDescriptor& mititeMainIndexTokenIndexDescriptor;
  // There is no owned member, which is why no destructor is declared.
  TnxBaseIndexEngine* mititeMainIndexEngine = nullptr;  // of the table's own indices engine
};

// Start-up units: the table-side families and their classes.
void nxFulltextTableEnginesStartup();
// Pairs with the startup call. Because it is noexcept, an exception inside it ends the program
// through std::terminate instead of propagating.
void nxFulltextTableEnginesShutdown() noexcept;

}  // namespace revurov
