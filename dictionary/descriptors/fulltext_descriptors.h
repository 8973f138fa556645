// Fulltext search over a table: one custom descriptor "Fulltext" with any
// number of fulltext indices. A fulltext index names a location index (a
// main index over one Word32 or AutoInc field that numbers the records) and
// holds three hubs: token extractors (a record to tokens), token filters
// (split and rewrite tokens) and token indices (store them). Extractors and
// token indices carry filter hubs of their own. The fulltext descriptor
// owns the storage its token indices use: a blob descriptor
// ("Fulltext$Blob") and an indices descriptor ("Fulltext$Indices").
//
// Contract:
// - A hub keeps its items in insertion order under unique names (A to Z
//   without case); an item's Number is its position and follows removals.
// - IsEqual compares every setting the streams carry, entry and index
//   names included; an item's own locale is compared and survives Assign
//   (it travels only in the private stream of a copy).
// - Readers store settings as read; CheckValid checks them. Hubs add what
//   they read through their add operations, so name rules apply.
// - Each class raises its own exception class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "lowlevel/wide_strings/wide_string_categories.h"

namespace revurov {

// Declares the dictionary classes that describe a table's fulltext search, plus the class records
// and factory templates that create them by registered class. TnxFulltextDescriptor owns its
// fulltext indices in a vector and its two storage descriptors through unique_ptr. Each
// TnxFulltextIndexDescriptor owns three hubs, and each hub class derives from the family it holds,
// so a hub is itself an extractor, filter or token index, and extractor hubs can hold further
// extractor hubs. Hubs keep TnxHubEntry pairs of a name and an owned item and answer their items'
// questions through InxFulltextHub, while a numbered item stores only the position its hub sets.
// The owners' fid, bted and btid accessors read index -1 as the hub itself, so one loop from -1 to
// count minus one visits the hub and then its items.
class TnxFieldDescriptor;
class TnxFulltextIndexDescriptor;
class TnxBaseFulltextIndexDictionaryItem;
class TnxTokenExtractorHubDescriptor;
class TnxTokenFilterHubDescriptor;
class TnxTokenIndexHubDescriptor;
class TnxFieldTokenExtractorDescriptor;
class TnxBaseTokenExtractorDescriptor;
class TnxBaseTokenFilterDescriptor;
class TnxBaseTokenIndexDescriptor;

// The exception tree mirrors the class tree: each class's exception derives from the exception of
// that class's base, so catching EnxBaseTokenSourceDescriptorException also catches the filter and
// extractor exceptions, and catching EnxNumberedFulltextIndexDictionaryItemException also catches
// the token index ones.
REVUROV_EXCEPTION_CLASS(EnxFulltextDescriptorException, EnxBaseCustomDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseFulltextDictionaryItemException, EnxDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxFulltextIndexDescriptorException, EnxBaseFulltextDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxBaseFulltextIndexDictionaryItemException, EnxBaseFulltextDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxNumberedFulltextIndexDictionaryItemException, EnxBaseFulltextIndexDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenSourceDescriptorException, EnxNumberedFulltextIndexDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenExtractorDescriptorException, EnxBaseTokenSourceDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxTokenExtractorHubDescriptorException, EnxBaseTokenExtractorDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxFieldTokenExtractorDescriptorException, EnxBaseTokenExtractorDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenFilterDescriptorException, EnxBaseTokenSourceDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxTokenFilterHubDescriptorException, EnxBaseTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseSeparatorTokenFilterDescriptorException, EnxBaseTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxWideCharSeparatorTokenFilterDescriptorException,
                        EnxBaseSeparatorTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxCategorySeparatorTokenFilterDescriptorException,
                        EnxBaseSeparatorTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseLocaleMappingTokenFilterDescriptorException, EnxBaseTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxCustomLocaleMappingTokenFilterDescriptorException,
                        EnxBaseLocaleMappingTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseFoldStringTokenFilterDescriptorException, EnxBaseTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxCustomFoldStringTokenFilterDescriptorException,
                        EnxBaseFoldStringTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxStringReplaceTokenFilterDescriptorException, EnxBaseTokenFilterDescriptorException);
REVUROV_EXCEPTION_CLASS(EnxBaseTokenIndexDescriptorException, EnxNumberedFulltextIndexDictionaryItemException);
REVUROV_EXCEPTION_CLASS(EnxTokenIndexHubDescriptorException, EnxBaseTokenIndexDescriptorException);

// One registry per family declared below with REVUROV_REGISTERABLE_FAMILY; each family root passes
// its registry to that macro, and the records of classes in that family are the ones the Add
// methods accept.
extern TnxClassRegistry nxFulltextIndexDescriptorClasses;
extern TnxClassRegistry nxTokenExtractorDescriptorClasses;
extern TnxClassRegistry nxTokenFilterDescriptorClasses;
extern TnxClassRegistry nxTokenIndexDescriptorClasses;

// The custom descriptor name is a UTF-16 view, while the two section names are narrow strings.
inline constexpr std::u16string_view nxFulltextName = u"Fulltext";
inline constexpr std::string_view nxFulltextBlobSection = "Fulltext$Blob";
inline constexpr std::string_view nxFulltextIndicesSection = "Fulltext$Indices";

// Class record for fulltext index descriptors; Create stays nullptr until a record sets it, and
// nxNewFulltextIndex<T> has exactly this signature.
struct TnxFulltextIndexDescriptorClass : TnxRegisterableClass {
  std::unique_ptr<TnxFulltextIndexDescriptor> (*Create)(TnxPersistent* aParent, int32_t aLocationIndexNumber,
                                                        std::u16string_view aName) = nullptr;
};
// Class record shared by every item under a fulltext index (hubs, extractors, filters, token
// indices); Create takes only the parent, so a new item starts with its defaults and gets its
// settings afterwards.
struct TnxFulltextItemClass : TnxRegisterableClass {
  std::unique_ptr<TnxBaseFulltextIndexDictionaryItem> (*Create)(TnxPersistent* aParent) = nullptr;
};
// Fits TnxFulltextItemClass::Create; T must be constructible from a TnxPersistent* and derive from
// TnxBaseFulltextIndexDictionaryItem for the unique_ptr conversion to compile.
template <class T>
std::unique_ptr<TnxBaseFulltextIndexDictionaryItem> nxNewFulltextItem(TnxPersistent* aParent) {
  return std::make_unique<T>(aParent);
}
// Fits TnxFulltextIndexDescriptorClass::Create; T needs a constructor taking parent, location
// index number and name in that order.
template <class T>
std::unique_ptr<TnxFulltextIndexDescriptor> nxNewFulltextIndex(TnxPersistent* aParent, int32_t aLocationIndexNumber,
                                                               std::u16string_view aName) {
  return std::make_unique<T>(aParent, aLocationIndexNumber, aName);
}

// The B*-tree indices of the token indices.
class TnxTokenIndicesDescriptor : public TnxBaseIndicesDescriptor {
  // Adds no members and inherits the base constructors; its own registered class is the type
  // FindRelatedDescriptorOfType can match for the token indices.
  REVUROV_REGISTERABLE_RECORD(TnxTokenIndicesDescriptor, TnxBaseIndicesDescriptor, TnxIndicesDescriptorClass,
                              &nxNewIndicesDescriptor<TnxTokenIndicesDescriptor>)
  using TnxBaseIndicesDescriptor::TnxBaseIndicesDescriptor;
};

// Registered as a custom descriptor and created by name through nxNewNamedDescriptor. It holds
// every owned object through unique_ptr, so removing or clearing one frees it.
class TnxFulltextDescriptor : public TnxBaseCustomDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxFulltextDescriptor, TnxBaseCustomDescriptor, TnxCustomDescriptorClass,
                              (&nxNewNamedDescriptor<TnxBaseCustomDescriptor, TnxFulltextDescriptor>))
  using TnxBaseCustomDescriptor::TnxBaseCustomDescriptor;
  // Declared out of line because TnxFulltextIndexDescriptor is still incomplete here, and the
  // unique_ptr deleter needs the complete type where the destructor is defined.
  ~TnxFulltextDescriptor() override;

  // Narrowed to int32_t, so counts above INT32_MAX would not fit.
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftdFulltextIndices.size()); }
  // 9999 outside the list.
  TnxFulltextIndexDescriptor* FulltextIndex(int32_t aIndex) const;
  // An empty name is "Default"; 10009 for a taken name; a negative number
  // picks the default location index.
  TnxFulltextIndexDescriptor* AddFulltextIndex(std::u16string_view aName,
                                               const TnxFulltextIndexDescriptorClass* aClass = nullptr,
                                               int32_t aLocationIndexNumber = -1);
  // What is not there is left alone.
  void RemoveFulltextIndex(TnxFulltextIndexDescriptor* aDescriptor);
  // Where int32_t is int, a literal 0 picks this overload rather than the pointer one, since int
  // is an exact match and the null pointer conversion is not.
  void RemoveFulltextIndex(int32_t aIndex);
  void RemoveFulltextIndex(std::u16string_view aName);

  // Ownership stays here; null while no blob descriptor is held.
  TnxBaseBlobDescriptor* BlobDescriptor() const noexcept { return ftdBlobDescriptor.get(); }
  // Null: a heap blob descriptor.
  TnxBaseBlobDescriptor* AddBlobDescriptor(const TnxBlobDescriptorClass* aClass = nullptr);
  void RemoveBlobDescriptor();
  // Ownership stays here; null while no indices descriptor is held.
  TnxTokenIndicesDescriptor* IndicesDescriptor() const noexcept { return ftdIndicesDescriptor.get(); }
  // Null: TnxTokenIndicesDescriptor.
  TnxTokenIndicesDescriptor* AddIndicesDescriptor(const TnxIndicesDescriptorClass* aClass = nullptr);
  void RemoveIndicesDescriptor();
  TnxTokenIndicesDescriptor* ForceIndicesDescriptor();

  // The blob and token indices descriptors answer for their types, even
  // while absent.
  bool FindRelatedDescriptorOfType(const TnxRegisterableClass& aType, TnxDictionaryItem*& aDescriptor,
                                   TnxDictionaryItem* aFrom = nullptr) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  void ClearFulltextIndices() noexcept;
  // The vector holds unique_ptrs, so growing it moves only the pointers and a returned
  // TnxFulltextIndexDescriptor* stays valid until its own entry is freed.
  std::vector<std::unique_ptr<TnxFulltextIndexDescriptor>> ftdFulltextIndices;
  // Held as the base type so any registered blob class can fill it.
  std::unique_ptr<TnxBaseBlobDescriptor> ftdBlobDescriptor;
  // Typed as TnxTokenIndicesDescriptor, so AddIndicesDescriptor can only store classes derived
  // from it.
  std::unique_ptr<TnxTokenIndicesDescriptor> ftdIndicesDescriptor;
};

// The table's "Fulltext" custom descriptor, or null; the runtime's invalid
// cast when that name holds another class than aClass (null: the base).
TnxFulltextDescriptor* nxGetFulltextDescriptor(TnxBaseTableDescriptor& aTable,
                                               const TnxCustomDescriptorClass* aClass = nullptr);

// Root of every fulltext class, the index descriptor included, so each one is a
// TnxLocalizedDictionaryItem and reads and writes its base part through these overrides.
class TnxBaseFulltextDictionaryItem : public TnxLocalizedDictionaryItem {
  REVUROV_REGISTERABLE_CLASS(TnxBaseFulltextDictionaryItem, TnxLocalizedDictionaryItem)
  using TnxLocalizedDictionaryItem::TnxLocalizedDictionaryItem;

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

// Root of the fulltext index family, registered in nxFulltextIndexDescriptorClasses. It pairs a
// fixed name with a location index number and owns the three hubs, and its Add, Remove and Clear
// methods forward to those hubs.
class TnxFulltextIndexDescriptor : public TnxBaseFulltextDictionaryItem {
  REVUROV_REGISTERABLE_FAMILY(TnxFulltextIndexDescriptor, TnxBaseFulltextDictionaryItem,
                              TnxFulltextIndexDescriptorClass, &nxFulltextIndexDescriptorClasses,
                              &nxNewFulltextIndex<TnxFulltextIndexDescriptor>)
  // 10068 for a bad name, 10004 without a valid location index.
  TnxFulltextIndexDescriptor(TnxPersistent* aParent, int32_t aLocationIndexNumber, std::u16string_view aName);
  // Out of line because the three hub types are only forward-declared at this point.
  ~TnxFulltextIndexDescriptor() override;

  // Set only by the constructor; no setter is declared, so a rename means a new descriptor.
  const std::u16string& Name() const noexcept { return fidName; }
  // -1 when no location index is chosen, the value before the constructor stores one.
  int32_t LocationIndexNumber() const noexcept { return fidLocationIndexNumber; }
  void SetLocationIndexNumber(int32_t aValue);
  // 10004 when the number is not a valid location index.
  TnxIndexDescriptor* LocationIndex();

  // A main index with duplicates other than idAll and a composite key of
  // one Word32 or AutoInc field.
  bool IsValidLocationIndex(int32_t aNumber);
  // The default main index when valid, else the first valid one, else -1.
  int32_t FindDefaultLocationIndex();
  void CheckLocationIndex(int32_t aNumber);

  // Each accessor dereferences its unique_ptr without a check, so it assumes the hub exists for
  // the descriptor's whole lifetime.
  TnxTokenExtractorHubDescriptor& TokenExtractorHub() const noexcept { return *fidTokenExtractorHub; }
  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *fidTokenFilterHub; }
  TnxTokenIndexHubDescriptor& TokenIndexHub() const noexcept { return *fidTokenIndexHub; }

  // The hubs' operations, each after the writability check.
  void ClearTokenExtractor();
  // At the hub, a null class creates TnxFieldTokenExtractorDescriptor and an empty name is refused
  // rather than becoming "Default".
  TnxBaseTokenExtractorDescriptor* AddTokenExtractor(std::u16string_view aName,
                                                     const TnxFulltextItemClass* aClass = nullptr);
  TnxFieldTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, std::u16string_view aName,
                                                           const TnxFulltextItemClass* aClass = nullptr);
  // The new hub is an extractor held in this hub's list, so extractor hubs nest.
  TnxTokenExtractorHubDescriptor* AddTokenExtractorHub(std::u16string_view aName,
                                                       const TnxFulltextItemClass* aClass = nullptr);
  // By pointer, by name, or by position; the int32_t overload is the one a literal 0 selects.
  void RemoveTokenExtractor(const TnxBaseTokenExtractorDescriptor* aDescriptor);
  void RemoveTokenExtractor(std::u16string_view aName);
  void RemoveTokenExtractor(int32_t aIndex);
  // The filter operations act on the index-level filter hub, not on the filter hubs inside
  // extractors or token indices.
  void ClearTokenFilter();
  TnxBaseTokenFilterDescriptor* AddTokenFilter(std::u16string_view aName, const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor);
  void RemoveTokenFilter(std::u16string_view aName);
  void RemoveTokenFilter(int32_t aIndex);
  // The token index operations act on fidTokenIndexHub; each token index keeps its own filter hub.
  void ClearTokenIndex();
  TnxBaseTokenIndexDescriptor* AddTokenIndex(std::u16string_view aName, const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenIndex(const TnxBaseTokenIndexDescriptor* aDescriptor);
  void RemoveTokenIndex(std::u16string_view aName);
  void RemoveTokenIndex(int32_t aIndex);
  // Index -1 is the hub itself, any other the hub's item (9999 outside).
  TnxBaseTokenExtractorDescriptor* fidGetTokenExtractor(int32_t aInx) const;
  // Same convention as fidGetTokenExtractor: -1 returns fidTokenFilterHub as a filter.
  TnxBaseTokenFilterDescriptor* fidGetTokenFilter(int32_t aInx) const;
  // Same convention: -1 returns fidTokenIndexHub as a token index.
  TnxBaseTokenIndexDescriptor* fidGetTokenIndex(int32_t aInx) const;
  // The hubs' entry names (9999 outside).
  const std::u16string& fidGetTokenExtractorName(int32_t aInx) const;
  // Returned by reference, so copy the name before adding to or removing from the hub.
  const std::u16string& fidGetTokenFilterName(int32_t aInx) const;
  const std::u16string& fidGetTokenIndexName(int32_t aInx) const;

  void IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Fixed after construction; the fulltext descriptor's AddFulltextIndex turns an empty name into
  // "Default" before it gets here.
  std::u16string fidName;
  int32_t fidLocationIndexNumber = -1;
  // Not owned: the indices descriptor lives elsewhere and this only keeps a pointer to it beside
  // fidLocationIndexNumber.
  TnxBaseIndicesDescriptor* fidListeningTo = nullptr;  // not owned
  // The three hubs are owned here, and the hub accessors above rely on them never being null.
  std::unique_ptr<TnxTokenExtractorHubDescriptor> fidTokenExtractorHub;
  std::unique_ptr<TnxTokenFilterHubDescriptor> fidTokenFilterHub;
  std::unique_ptr<TnxTokenIndexHubDescriptor> fidTokenIndexHub;
};

// Base of every item held under a fulltext index. The hub calls BeforeRemoval while the item still
// has its entry, so an override can still read its own name there.
class TnxBaseFulltextIndexDictionaryItem : public TnxBaseFulltextDictionaryItem {
  // Registered with TnxFulltextItemClass, the class record every item below uses.
  REVUROV_REGISTERABLE_RECORD(TnxBaseFulltextIndexDictionaryItem, TnxBaseFulltextDictionaryItem,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxBaseFulltextIndexDictionaryItem>)
  using TnxBaseFulltextDictionaryItem::TnxBaseFulltextDictionaryItem;

  // Called by the owning hub while the item still holds its entry (and so
  // its name), just before it is freed.
  virtual void BeforeRemoval() noexcept {}

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

// Adds the position its hub assigns. The item stores no name of its own; Name() returns a copy
// because the name lives in the hub's TnxHubEntry.
class TnxNumberedFulltextIndexDictionaryItem : public TnxBaseFulltextIndexDictionaryItem {
  REVUROV_REGISTERABLE_RECORD(TnxNumberedFulltextIndexDictionaryItem, TnxBaseFulltextIndexDictionaryItem,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxNumberedFulltextIndexDictionaryItem>)
  using TnxBaseFulltextIndexDictionaryItem::TnxBaseFulltextIndexDictionaryItem;

  // The position in the owning hub; 0 outside a hub.
  int32_t Number() const noexcept { return nfidiNumber; }
  // Set by the owning hub.
  void SetNumber(int32_t aValue) noexcept { nfidiNumber = aValue; }
  // The entry name in the owning hub; empty outside a hub.
  std::u16string Name() const;

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Starts at 0 and changes only through SetNumber.
  int32_t nfidiNumber = 0;
};

// Shared base of filters and extractors; token indices derive from the numbered item directly, so
// they are not token sources.
class TnxBaseTokenSourceDescriptor : public TnxNumberedFulltextIndexDictionaryItem {
  REVUROV_REGISTERABLE_RECORD(TnxBaseTokenSourceDescriptor, TnxNumberedFulltextIndexDictionaryItem,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxBaseTokenSourceDescriptor>)
  using TnxNumberedFulltextIndexDictionaryItem::TnxNumberedFulltextIndexDictionaryItem;

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

// ---- hubs ----

// The entries of a hub: names and owned items in insertion order.
template <class T>
struct TnxHubEntry {
  // The item has no name field of its own, so this string is its name inside the hub.
  std::u16string Name;
  // Owned by the entry; erasing the entry frees the item.
  std::unique_ptr<T> Item;
};

// What items ask of the hub that holds them.
class InxFulltextHub {
public:
  // The entry name under which aItem is held; empty when it is not.
  virtual std::u16string EntryNameOf(const TnxDictionaryItem* aItem) const = 0;

protected:
  // Protected and non-virtual, so no one can delete a hub through an InxFulltextHub pointer; the
  // interface only answers lookups, and ownership stays with the descriptor classes.
  ~InxFulltextHub() = default;
};

// ---- token filters ----

class TnxBaseTokenFilterDescriptor : public TnxBaseTokenSourceDescriptor {
  // Family root registered in nxTokenFilterDescriptorClasses; its own Create builds the base class
  // itself.
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenFilterDescriptor, TnxBaseTokenSourceDescriptor, TnxFulltextItemClass,
                              &nxTokenFilterDescriptorClasses, &nxNewFulltextItem<TnxBaseTokenFilterDescriptor>)
  using TnxBaseTokenSourceDescriptor::TnxBaseTokenSourceDescriptor;

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

// The hub is itself a filter, so fidGetTokenFilter(-1) and the like can return it as a
// TnxBaseTokenFilterDescriptor*. It also answers its filters' name lookups through InxFulltextHub.
class TnxTokenFilterHubDescriptor : public TnxBaseTokenFilterDescriptor, public InxFulltextHub {
  REVUROV_REGISTERABLE_RECORD(TnxTokenFilterHubDescriptor, TnxBaseTokenFilterDescriptor, TnxFulltextItemClass,
                              &nxNewFulltextItem<TnxTokenFilterHubDescriptor>)
  using TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor;
  // Out of line, with the entries' unique_ptrs freeing every filter it holds.
  ~TnxTokenFilterHubDescriptor() override;

  // Narrowed to int32_t like the other counts.
  int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhdTokenFilters.size()); }
  // 9999 outside the list.
  TnxBaseTokenFilterDescriptor* tfhdGetTokenFilter(int32_t aInx) const;
  // Returned by reference, so copy the name before adding or removing filters.
  const std::u16string& tfhdGetTokenFilterName(int32_t aInx) const;
  // An empty name is "Default"; 10068 for a bad name, 10009 for a taken one;
  // null: TnxWideCharSeparatorTokenFilterDescriptor.
  TnxBaseTokenFilterDescriptor* AddTokenFilter(std::u16string_view aName,
                                               const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor);
  void RemoveTokenFilter(std::u16string_view aName);
  void RemoveTokenFilter(int32_t aIndex);
  void Clear(bool aNotify) override;

  // Answers for items held in tfhdTokenFilters.
  std::u16string EntryNameOf(const TnxDictionaryItem* aItem) const override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Insertion order is the filters' order, and an entry's position is the Number its filter
  // reports.
  std::vector<TnxHubEntry<TnxBaseTokenFilterDescriptor>> tfhdTokenFilters;
};

// Base of the two separator filters; it adds a distance setting that starts at 1.
class TnxBaseSeparatorTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxBaseSeparatorTokenFilterDescriptor, TnxBaseTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxBaseSeparatorTokenFilterDescriptor>)
  using TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor;

  int32_t SeparatorDistance() const noexcept { return bstfsSeparatorDistance; }
  void SetSeparatorDistance(int32_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Defaults to 1 for every separator filter.
  int32_t bstfsSeparatorDistance = 1;
};

// Splits on a single character; it is the class a filter hub creates when no class is given.
class TnxWideCharSeparatorTokenFilterDescriptor : public TnxBaseSeparatorTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxWideCharSeparatorTokenFilterDescriptor, TnxBaseSeparatorTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxWideCharSeparatorTokenFilterDescriptor>)
  using TnxBaseSeparatorTokenFilterDescriptor::TnxBaseSeparatorTokenFilterDescriptor;

  // One UTF-16 code unit, so a character outside the Basic Multilingual Plane, which needs a
  // surrogate pair, cannot be the separator.
  char16_t SeparatorChar() const noexcept { return wcstfsSeparatorChar; }
  void SetSeparatorChar(char16_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Defaults to U+0020 SPACE.
  char16_t wcstfsSeparatorChar = u' ';
};

// Spaces, line and paragraph separators, punctuation other than connectors
// and dashes, segment separators and white space.
inline constexpr TnxCharacterCategories nxDefaultSeparatorCategories{
    ccSeparatorSpace,         ccSeparatorLine,         ccSeparatorParagraph, ccPunctuationOpen,
    ccPunctuationClose,       ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther,
    ccSegmentSeparator,       ccWhiteSpace,            ccSpaceOther};

// Splits on any character whose category is in a set.
class TnxCategorySeparatorTokenFilterDescriptor : public TnxBaseSeparatorTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxCategorySeparatorTokenFilterDescriptor, TnxBaseSeparatorTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxCategorySeparatorTokenFilterDescriptor>)
  using TnxBaseSeparatorTokenFilterDescriptor::TnxBaseSeparatorTokenFilterDescriptor;

  // Returns a reference to the member, so it follows later SetSeparatorCategories calls.
  const TnxCharacterCategories& SeparatorCategories() const noexcept { return cstfsSeparatorCategories; }
  void SetSeparatorCategories(const TnxCharacterCategories& aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  // The 7 bytes of the set, raw.
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Starts as nxDefaultSeparatorCategories, which leaves out connector and dash punctuation, so
  // characters such as '_' (connector) and '-' (dash) are not separators by default.
  TnxCharacterCategories cstfsSeparatorCategories = nxDefaultSeparatorCategories;
};

// Flags of the platform's locale mapping (LCMapStringW).
class TnxBaseLocaleMappingTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  // The base class is itself registered and creatable, and as a filter its flags are 0.
  REVUROV_REGISTERABLE_RECORD(TnxBaseLocaleMappingTokenFilterDescriptor, TnxBaseTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxBaseLocaleMappingTokenFilterDescriptor>)
  using TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor;

  // 0 for the base, which maps nothing.
  virtual uint32_t GetFlags() const noexcept { return 0; }
  // A non-virtual front for GetFlags: callers holding a base pointer get the subclass's flags, and
  // subclasses override GetFlags, never Flags.
  uint32_t Flags() const noexcept { return GetFlags(); }

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

class TnxLowercaseLocaleMappingTokenFilterDescriptor : public TnxBaseLocaleMappingTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxLowercaseLocaleMappingTokenFilterDescriptor,
                              TnxBaseLocaleMappingTokenFilterDescriptor, TnxFulltextItemClass,
                              &nxNewFulltextItem<TnxLowercaseLocaleMappingTokenFilterDescriptor>)
  using TnxBaseLocaleMappingTokenFilterDescriptor::TnxBaseLocaleMappingTokenFilterDescriptor;
  // 0x100 is LCMAP_LOWERCASE. The value is fixed, so the class declares no setter, fields or
  // stream overrides of its own.
  uint32_t GetFlags() const noexcept override { return 0x100; }
};

class TnxUppercaseLocaleMappingTokenFilterDescriptor : public TnxBaseLocaleMappingTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxUppercaseLocaleMappingTokenFilterDescriptor,
                              TnxBaseLocaleMappingTokenFilterDescriptor, TnxFulltextItemClass,
                              &nxNewFulltextItem<TnxUppercaseLocaleMappingTokenFilterDescriptor>)
  using TnxBaseLocaleMappingTokenFilterDescriptor::TnxBaseLocaleMappingTokenFilterDescriptor;
  // 0x200 is LCMAP_UPPERCASE, fixed like the lowercase class.
  uint32_t GetFlags() const noexcept override { return 0x200; }
};

// The only locale mapping class whose flags can be set; it keeps them in clmtfdFlags and so
// overrides IsEqual and the streams.
class TnxCustomLocaleMappingTokenFilterDescriptor : public TnxBaseLocaleMappingTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxCustomLocaleMappingTokenFilterDescriptor, TnxBaseLocaleMappingTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxCustomLocaleMappingTokenFilterDescriptor>)
  using TnxBaseLocaleMappingTokenFilterDescriptor::TnxBaseLocaleMappingTokenFilterDescriptor;

  // Returns whatever SetFlags or the reader stored.
  uint32_t GetFlags() const noexcept override { return clmtfdFlags; }
  void SetFlags(uint32_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Starts at 0, the same as the base, until flags are set.
  uint32_t clmtfdFlags = 0;
};

// Flags of the platform's string folding (FoldStringW).
class TnxBaseFoldStringTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  // The base class is itself registered and creatable, and as a filter its flags are 0.
  REVUROV_REGISTERABLE_RECORD(TnxBaseFoldStringTokenFilterDescriptor, TnxBaseTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxBaseFoldStringTokenFilterDescriptor>)
  using TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor;

  // 0 for the base, which folds nothing.
  virtual uint32_t GetFlags() const noexcept { return 0; }
  // Same non-virtual front over GetFlags as in the locale mapping base.
  uint32_t Flags() const noexcept { return GetFlags(); }

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;
};

class TnxPreComposeFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxPreComposeFoldStringTokenFilterDescriptor, TnxBaseFoldStringTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxPreComposeFoldStringTokenFilterDescriptor>)
  using TnxBaseFoldStringTokenFilterDescriptor::TnxBaseFoldStringTokenFilterDescriptor;
  // 0x20 is MAP_PRECOMPOSED. It is fixed, so no setter or stream overrides are declared.
  uint32_t GetFlags() const noexcept override { return 0x20; }
};

class TnxDecomposeFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxDecomposeFoldStringTokenFilterDescriptor, TnxBaseFoldStringTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxDecomposeFoldStringTokenFilterDescriptor>)
  using TnxBaseFoldStringTokenFilterDescriptor::TnxBaseFoldStringTokenFilterDescriptor;
  // 0x40 is MAP_COMPOSITE, fixed like the precompose class.
  uint32_t GetFlags() const noexcept override { return 0x40; }
};

// The only fold class whose flags can be set; they live in cfstfdFlags, which IsEqual and the
// streams cover.
class TnxCustomFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxCustomFoldStringTokenFilterDescriptor, TnxBaseFoldStringTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxCustomFoldStringTokenFilterDescriptor>)
  using TnxBaseFoldStringTokenFilterDescriptor::TnxBaseFoldStringTokenFilterDescriptor;

  uint32_t GetFlags() const noexcept override { return cfstfdFlags; }
  void SetFlags(uint32_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Starts at 0, the same as the base, until flags are set.
  uint32_t cfstfdFlags = 0;
};

// Stored in one byte; srkWhole is the default a new item gets.
enum TnxStringReplaceKind : uint8_t { srkWhole, srkOne, srkAll };

// One replacement rule. A default-constructed item has empty patterns, srkWhole and a
// case-sensitive match.
struct TnxStringReplaceTokenFilterItem {
  std::u16string srtfiOldPattern;
  std::u16string srtfiNewPattern;
  TnxStringReplaceKind srtfiReplaceKind = srkWhole;
  bool srtfiIgnoreCase = false;
  // Defaulted, so it compares the four members in declaration order; two items are equal only when
  // both patterns, the kind and the case flag all match.
  bool operator==(const TnxStringReplaceTokenFilterItem&) const = default;
};

// Holds an ordered list of replacement rules, edited through the item methods below.
class TnxStringReplaceTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxStringReplaceTokenFilterDescriptor, TnxBaseTokenFilterDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxStringReplaceTokenFilterDescriptor>)
  using TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor;

  // Narrowed to int32_t like the other counts.
  int32_t ItemCount() const noexcept { return static_cast<int32_t>(srtfdItems.size()); }
  int32_t AddItem(std::u16string_view aOldPattern, std::u16string_view aNewPattern,
                  TnxStringReplaceKind aReplaceKind, bool aIgnoreCase);
  // Item indices outside the list raise "Index out of bounds: %d".
  void RemoveItem(int32_t aIndex);
  // The two items change places.
  void MoveItem(int32_t aFrom, int32_t aTo);
  // Returns a reference into the list, so copy it before adding or removing items.
  const TnxStringReplaceTokenFilterItem& Item(int32_t aIndex) const;
  // Replaces all four members of the item at once.
  void SetItem(int32_t aIndex, const TnxStringReplaceTokenFilterItem& aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  void CheckItemIndex(int32_t aIndex) const;
  // Order matters: AddItem appends, and MoveItem exchanges the two items it names.
  std::vector<TnxStringReplaceTokenFilterItem> srtfdItems;
};

// ---- token extractors ----

class TnxBaseTokenExtractorDescriptor : public TnxBaseTokenSourceDescriptor {
  // Family root registered in nxTokenExtractorDescriptorClasses. It declares its own constructor
  // rather than inheriting one, and each extractor owns a filter hub reached through
  // TokenFilterHub and the forwarding methods below.
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenExtractorDescriptor, TnxBaseTokenSourceDescriptor, TnxFulltextItemClass,
                              &nxTokenExtractorDescriptorClasses,
                              &nxNewFulltextItem<TnxBaseTokenExtractorDescriptor>)
  explicit TnxBaseTokenExtractorDescriptor(TnxPersistent* aParent);
  // Out of line because TnxTokenFilterHubDescriptor is complete only earlier in this file, and the
  // filter hub is freed along with the extractor.
  ~TnxBaseTokenExtractorDescriptor() override;

  // Dereferences without a check, so it assumes the hub exists for the extractor's lifetime.
  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *btedTokenFilterHub; }
  // Writability checked, then the hub's operation.
  TnxBaseTokenFilterDescriptor* AddTokenFilter(std::u16string_view aName, const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor);
  void RemoveTokenFilter(std::u16string_view aName);
  void RemoveTokenFilter(int32_t aIndex);
  // Acts only on this extractor's own filter hub.
  void ClearTokenFilter();
  // Index -1 is the hub itself, any other the hub's filter (9999 outside).
  TnxBaseTokenFilterDescriptor* btedGetTokenFilter(int32_t aInx) const;
  // Returned by reference, so copy it before changing the hub.
  const std::u16string& btedGetTokenFilterName(int32_t aInx) const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Owned; the accessors above rely on it never being null.
  std::unique_ptr<TnxTokenFilterHubDescriptor> btedTokenFilterHub;
};

// The hub is itself an extractor, so it can be held inside another extractor hub. Through its base
// it also owns a filter hub of its own, apart from the filter hubs of the extractors it holds.
class TnxTokenExtractorHubDescriptor : public TnxBaseTokenExtractorDescriptor, public InxFulltextHub {
  REVUROV_REGISTERABLE_RECORD(TnxTokenExtractorHubDescriptor, TnxBaseTokenExtractorDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxTokenExtractorHubDescriptor>)
  using TnxBaseTokenExtractorDescriptor::TnxBaseTokenExtractorDescriptor;
  // Out of line, with the entries' unique_ptrs freeing every extractor it holds.
  ~TnxTokenExtractorHubDescriptor() override;

  int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehdTokenExtractors.size()); }
  // Unlike fidGetTokenExtractor, this takes positions in the hub's own list only.
  TnxBaseTokenExtractorDescriptor* tehdGetTokenExtractor(int32_t aInx) const;
  const std::u16string& tehdGetTokenExtractorName(int32_t aInx) const;
  // 10068 for an empty or bad name, 10009 for a taken one; null:
  // TnxFieldTokenExtractorDescriptor.
  TnxBaseTokenExtractorDescriptor* AddTokenExtractor(std::u16string_view aName,
                                                     const TnxFulltextItemClass* aClass = nullptr);
  // An empty name takes the field's; 9999 for a field outside the table.
  TnxFieldTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, std::u16string_view aName,
                                                           const TnxFulltextItemClass* aClass = nullptr);
  // Creates a nested hub held as one entry of this hub.
  TnxTokenExtractorHubDescriptor* AddTokenExtractorHub(std::u16string_view aName,
                                                       const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenExtractor(const TnxBaseTokenExtractorDescriptor* aDescriptor);
  void RemoveTokenExtractor(std::u16string_view aName);
  void RemoveTokenExtractor(int32_t aIndex);
  void Clear(bool aNotify) override;

  // Answers for items held in tehdTokenExtractors.
  std::u16string EntryNameOf(const TnxDictionaryItem* aItem) const override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Insertion order is the extractors' order, and an entry's position is the Number its extractor
  // reports.
  std::vector<TnxHubEntry<TnxBaseTokenExtractorDescriptor>> tehdTokenExtractors;
};

// Tokens of one field; follows renumbering and refuses (15502) the removal
// of its field.
class TnxFieldTokenExtractorDescriptor : public TnxBaseTokenExtractorDescriptor {
  // Declares its own constructor, and starts with no field and no fields descriptor to listen to.
  REVUROV_REGISTERABLE_RECORD(TnxFieldTokenExtractorDescriptor, TnxBaseTokenExtractorDescriptor,
                              TnxFulltextItemClass, &nxNewFulltextItem<TnxFieldTokenExtractorDescriptor>)
  explicit TnxFieldTokenExtractorDescriptor(TnxPersistent* aParent);
  ~TnxFieldTokenExtractorDescriptor() override;

  // -1 when no field is chosen, which is also the starting value.
  int32_t FieldNumber() const noexcept { return ftedFieldNumber; }
  // 9999 for a number outside the related fields (-1 means none).
  void SetFieldNumber(int32_t aValue);
  TnxFieldDescriptor* Field();

  // The hook through which the extractor follows its field's renumbering and refuses that field's
  // removal.
  void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Starts at -1, meaning no field.
  int32_t ftedFieldNumber = -1;
  // Not owned: the fields descriptor lives elsewhere and this only keeps a pointer to it.
  TnxFieldsDescriptor* ftedListeningTo = nullptr;  // not owned
};

// ---- token indices ----

class TnxBaseTokenIndexDescriptor : public TnxNumberedFulltextIndexDictionaryItem {
  // Family root registered in nxTokenIndexDescriptorClasses. It derives from the numbered item
  // directly, not from the token source, and each token index owns a filter hub of its own.
  REVUROV_REGISTERABLE_FAMILY(TnxBaseTokenIndexDescriptor, TnxNumberedFulltextIndexDictionaryItem,
                              TnxFulltextItemClass, &nxTokenIndexDescriptorClasses,
                              &nxNewFulltextItem<TnxBaseTokenIndexDescriptor>)
  explicit TnxBaseTokenIndexDescriptor(TnxPersistent* aParent);
  // Out of line, and the filter hub is freed with the token index.
  ~TnxBaseTokenIndexDescriptor() override;

  // Dereferences without a check, so it assumes the hub exists for the token index's lifetime.
  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *btidTokenFilterHub; }
  // Writability checked, then the hub's operation.
  TnxBaseTokenFilterDescriptor* AddTokenFilter(std::u16string_view aName, const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor);
  void RemoveTokenFilter(std::u16string_view aName);
  void RemoveTokenFilter(int32_t aIndex);
  // Acts only on this token index's own filter hub.
  void ClearTokenFilter();
  // Index -1 is the hub itself, any other the hub's filter (9999 outside).
  TnxBaseTokenFilterDescriptor* btidGetTokenFilter(int32_t aInx) const;
  // Returned by reference, so copy it before changing the hub.
  const std::u16string& btidGetTokenFilterName(int32_t aInx) const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Owned; the accessors above rely on it never being null.
  std::unique_ptr<TnxTokenFilterHubDescriptor> btidTokenFilterHub;
};

// The hub is itself a token index, so fidGetTokenIndex(-1) can return it, and through its base it
// carries a filter hub of its own.
class TnxTokenIndexHubDescriptor : public TnxBaseTokenIndexDescriptor, public InxFulltextHub {
  REVUROV_REGISTERABLE_RECORD(TnxTokenIndexHubDescriptor, TnxBaseTokenIndexDescriptor, TnxFulltextItemClass,
                              &nxNewFulltextItem<TnxTokenIndexHubDescriptor>)
  using TnxBaseTokenIndexDescriptor::TnxBaseTokenIndexDescriptor;
  // Out of line, with the entries' unique_ptrs freeing every token index it holds.
  ~TnxTokenIndexHubDescriptor() override;

  int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihdTokenIndexes.size()); }
  // Unlike fidGetTokenIndex, this takes positions in the hub's own list only.
  TnxBaseTokenIndexDescriptor* tihdGetTokenIndex(int32_t aInx) const;
  const std::u16string& tihdGetTokenIndexName(int32_t aInx) const;
  // An empty name is "Default"; 10068, 10009; null:
  // TnxBitArrayTokenIndexDescriptor.
  TnxBaseTokenIndexDescriptor* AddTokenIndex(std::u16string_view aName, const TnxFulltextItemClass* aClass = nullptr);
  void RemoveTokenIndex(const TnxBaseTokenIndexDescriptor* aDescriptor);
  void RemoveTokenIndex(std::u16string_view aName);
  void RemoveTokenIndex(int32_t aIndex);
  void Clear(bool aNotify) override;

  // Answers for items held in tihdTokenIndexes.
  std::u16string EntryNameOf(const TnxDictionaryItem* aItem) const override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // Insertion order is the token indices' order, and an entry's position is the Number its token
  // index reports.
  std::vector<TnxHubEntry<TnxBaseTokenIndexDescriptor>> tihdTokenIndexes;
};

}  // namespace revurov
