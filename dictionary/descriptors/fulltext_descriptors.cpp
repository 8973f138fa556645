/*
 * Describes the fulltext part of a table's dictionary and stores it in tagged streams. A
 * TnxFulltextDescriptor owns the named fulltext indices, plus an optional blob descriptor and an
 * optional token-indices descriptor. Each fulltext index refers to a location index of the table
 * and owns three hubs: one for token extractors, one for token filters and one for token indices.
 * Extractors and token indices each own a further filter hub. A hub stores entries as name plus
 * item, with the item's Number equal to its position, and is itself an item of its own kind, so
 * hubs can nest. References to fields and indices stay in step by listening to the fields and
 * main-indices descriptors. Every class layer writes a version integer 1 and its own data after
 * its base's data, and reads them back in the same order.
 */
#include "dictionary/descriptors/fulltext_descriptors.h"

#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

// Registries of the four fulltext class families. constinit makes them constant-initialized, so
// they exist before any dynamic initialization that registers classes into them.
constinit TnxClassRegistry nxFulltextIndexDescriptorClasses;
constinit TnxClassRegistry nxTokenExtractorDescriptorClasses;
constinit TnxClassRegistry nxTokenFilterDescriptorClasses;
constinit TnxClassRegistry nxTokenIndexDescriptorClasses;

namespace {

// Name given to a fulltext index, token filter or token index that is added with an empty name.
// Token extractors get no such default.
constexpr std::u16string_view kDefaultName = u"Default";
// Format for the field-number errors raised by the field extractor code; the single argument is
// the rejected number.
constexpr std::u16string_view kFulltextDescriptorsInvalidFieldNumber = u"Invalid field number: %d";

// Every class layer writes the integer 1 before its own data. Reading any other value raises E
// with nxeIncompatibleStream, so a mismatched stream stops at the first layer whose version
// differs.
template <class E>
void CheckVersion(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw E(nxeIncompatibleStream);
}

// Any nonzero result from nxCheckIdentifier rejects the name. The error is raised as the caller's
// exception type E with nxeInvalidName.
template <class E>
void CheckName(std::u16string_view aName) {
  if (nxCheckIdentifier(aName, nxeInvalidName, false, true) != 0) throw E(nxeInvalidName);
}

// The hub operations shared by the three hubs: names unique without case,
// Number equal to the position.
template <class T, class E>
T* HubAdd(TnxPersistent* aHub, std::vector<TnxHubEntry<T>>& aList, std::u16string_view aName,
          const TnxFulltextItemClass& aClass) {
  // The name is checked before anything is created, so a refused name leaves the hub unchanged.
  // Uniqueness uses an ASCII case-insensitive compare: with "Words" present, adding "WORDS" raises
  // nxeNameNotUnique.
  CheckName<E>(aName);
  for (const auto& entry : aList)
    if (platform::AsciiSameText(entry.Name, aName)) throw E(nxeNameNotUnique);
  // The class record builds the item with the hub as its parent. If the item is not a T,
  // EInvalidCast is raised and the object is freed by made when it goes out of scope.
  std::unique_ptr<TnxBaseFulltextIndexDictionaryItem> made = aClass.Create(aHub);
  auto* item = dynamic_cast<T*>(made.get());
  if (!item) throw platform::EInvalidCast(platform::SInvalidCast);
  // Ownership moves from the base-typed pointer to a T-typed one only after the cast has
  // succeeded, so the object always has a single owner.
  made.release();
  aList.push_back({std::u16string(aName), std::unique_ptr<T>(item)});
  // Number is set after the push, to the new last position: the third entry gets 2. HubLoad
  // depends on this when it compares against the stored number.
  item->SetNumber(static_cast<int32_t>(aList.size()) - 1);
  return item;
}

template <class T>
void HubRemoveAt(std::vector<TnxHubEntry<T>>& aList, int32_t aIndex) {
  // A position outside the list does nothing. This includes the -1 from a failed HubIndexOf, so
  // removing an absent pointer or name is silent.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size())) return;
  // BeforeRemoval runs while the item is still in the list and alive; erase then destroys it
  // through its unique_ptr.
  aList[static_cast<size_t>(aIndex)].Item->BeforeRemoval();
  aList.erase(aList.begin() + aIndex);
  // The entries after the removed one shift down and are renumbered. Removing position 1 of four
  // entries turns the old positions 2 and 3 into 1 and 2.
  for (size_t i = static_cast<size_t>(aIndex); i < aList.size(); ++i) aList[i].Item->SetNumber(static_cast<int32_t>(i));
}

template <class T>
int32_t HubIndexOf(const std::vector<TnxHubEntry<T>>& aList, const TnxDictionaryItem* aItem) {
  // Matches by identity, not by equality: only the entry holding this exact object is found.
  for (size_t i = 0; i < aList.size(); ++i)
    if (aList[i].Item.get() == aItem) return static_cast<int32_t>(i);
  return -1;
}

template <class T>
int32_t HubIndexOf(const std::vector<TnxHubEntry<T>>& aList, std::u16string_view aName) {
  // Uses the same ASCII case-insensitive match as the uniqueness check in HubAdd, so the first
  // match is the only one while names stay unique.
  for (size_t i = 0; i < aList.size(); ++i)
    if (platform::AsciiSameText(aList[i].Name, aName)) return static_cast<int32_t>(i);
  return -1;
}

template <class T>
void HubClear(std::vector<TnxHubEntry<T>>& aList) noexcept {
  // Entries go from last to first, each getting BeforeRemoval before it is destroyed. Because only
  // the tail is ever removed, no remaining entry needs renumbering.
  while (!aList.empty()) {
    aList.back().Item->BeforeRemoval();
    aList.pop_back();
  }
}

template <class T>
const TnxHubEntry<T>& HubEntry(const std::vector<TnxHubEntry<T>>& aList, int32_t aIndex) {
  // A position outside the list raises nxeInvalidDescriptorNumber with the base fulltext item
  // exception, whichever hub is asking.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size()))
    throw EnxBaseFulltextDictionaryItemException(nxeInvalidDescriptorNumber);
  return aList[static_cast<size_t>(aIndex)];
}

template <class T>
std::u16string HubNameOf(const std::vector<TnxHubEntry<T>>& aList, const TnxDictionaryItem* aItem) {
  const int32_t at = HubIndexOf(aList, aItem);
  // Returns an empty name when the item is not an entry of this list.
  return at < 0 ? std::u16string() : aList[static_cast<size_t>(at)].Name;
}

template <class T>
void HubCheckValid(const std::vector<TnxHubEntry<T>>& aList, bool aForBuild) {
  // In list order, each stored name is checked as an identifier and then the item validates
  // itself. The first failure raises and stops the walk.
  for (const auto& entry : aList) {
    CheckName<EnxBaseFulltextDictionaryItemException>(entry.Name);
    entry.Item->CheckValid(aForBuild);
  }
}

template <class T>
bool HubEqual(const std::vector<TnxHubEntry<T>>& a, const std::vector<TnxHubEntry<T>>& b) {
  if (a.size() != b.size()) return false;
  // Order and exact, case-sensitive names both count. Two hubs with "a" and "A" at the same
  // position compare unequal, even though HubAdd would treat the two names as the same.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Name != b[i].Name || !a[i].Item->IsEqual(b[i].Item.get())) return false;
  return true;
}

template <class T>
void HubSave(const std::vector<TnxHubEntry<T>>& aList, TnxWriter& aWriter, uint32_t aClientVersion) {
  // Layout: version 1, then a list whose entries are name, class name and the item's own data.
  // HubLoad reads them back in exactly this order.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteListBegin();
  for (const auto& entry : aList) {
    aWriter.WriteString(entry.Name);
    // The class name is stored so that loading can look the class record up in the family's
    // registry and create the right kind of item.
    aWriter.WriteString(entry.Item->ClassType().Name);
    entry.Item->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

// Reads the entries through aAdd (name, class); an item's stored Number
// must be the position it was given.
template <class T, class E, class Add>
void HubLoad(std::vector<TnxHubEntry<T>>& aList, TnxReader& aReader, const TnxRegisterableClass& aFamily,
             std::u16string_view aKindWord, Add&& aAdd) {
  // The existing entries are cleared only after the version has passed, so a stream with a wrong
  // version leaves the hub untouched.
  CheckVersion<E>(aReader);
  HubClear(aList);
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const std::u16string name = aReader.ReadString();
    const std::u16string className = aReader.ReadString();
    // The class is searched by name within aFamily. An unknown name goes to
    // nxRaiseClassNotSupported, with aKindWord naming the family in the report.
    const auto* cls = nxFindClassAs<TnxFulltextItemClass>(aFamily, className);
    if (!cls) nxRaiseClassNotSupported<E>(aKindWord, className);
    // aAdd goes through the hub's own Add method, so each name is checked and de-duplicated just
    // as for a caller, and the item receives its position as Number.
    T* item = aAdd(name, *cls);
    // The item's own data carries its saved Number, which must equal the position it was just
    // given. For example, an entry saved with Number 1 that lands at position 0 raises
    // nxeIncompatibleStream.
    const int32_t number = item->Number();
    item->LoadFromReader(aReader);
    if (item->Number() != number) throw E(nxeIncompatibleStream);
  }
  aReader.ReadListEnd();
}

// Looks up the fields descriptor related to aItem. Every caller treats null as "no fields known"
// and then skips its field-range checks.
TnxFieldsDescriptor* RelatedFields(TnxDictionaryItem& aItem) { return aItem.FindRelated<TnxFieldsDescriptor>(); }

}  // namespace

// ---- TnxFulltextDescriptor ----

TnxFulltextDescriptor::~TnxFulltextDescriptor() { ClearFulltextIndices(); }

// Destroys the fulltext indices from last to first. Each index's destructor unregisters it from
// the main indices it was listening to.
void TnxFulltextDescriptor::ClearFulltextIndices() noexcept {
  while (!ftdFulltextIndices.empty()) ftdFulltextIndices.pop_back();
}

TnxFulltextIndexDescriptor* TnxFulltextDescriptor::FulltextIndex(int32_t aIndex) const {
  // Positions outside 0 to FulltextIndexCount()-1 raise nxeInvalidDescriptorNumber.
  if (aIndex < 0 || aIndex >= FulltextIndexCount()) throw EnxFulltextDescriptorException(nxeInvalidDescriptorNumber);
  return ftdFulltextIndices[static_cast<size_t>(aIndex)].get();
}

TnxFulltextIndexDescriptor* TnxFulltextDescriptor::AddFulltextIndex(std::u16string_view aName,
                                                                    const TnxFulltextIndexDescriptorClass* aClass,
                                                                    int32_t aLocationIndexNumber) {
  // An empty name becomes "Default", so a second unnamed index collides with the first and raises
  // nxeNameNotUnique.
  if (aName.empty()) aName = kDefaultName;
  for (const auto& index : ftdFulltextIndices)
    if (platform::AsciiSameText(index->Name(), aName)) throw EnxFulltextDescriptorException(nxeNameNotUnique);
  // A null class means plain TnxFulltextIndexDescriptor. For the constructor shown below, a
  // negative location number picks the default location index and an invalid one raises. Create
  // runs before push_back, so a failure leaves the list unchanged.
  const auto& cls = aClass ? *aClass : TnxFulltextIndexDescriptor::ClassInfo();
  ftdFulltextIndices.push_back(cls.Create(this, aLocationIndexNumber, aName));
  return ftdFulltextIndices.back().get();
}

void TnxFulltextDescriptor::RemoveFulltextIndex(TnxFulltextIndexDescriptor* aDescriptor) {
  // A pointer that is not in the list is ignored; the position overload does the actual erase.
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (ftdFulltextIndices[i].get() == aDescriptor) return RemoveFulltextIndex(static_cast<int32_t>(i));
}

void TnxFulltextDescriptor::RemoveFulltextIndex(int32_t aIndex) {
  // Out-of-range positions are ignored. Erasing destroys the index, and its destructor unregisters
  // it as an index-change listener.
  if (aIndex >= 0 && aIndex < FulltextIndexCount()) ftdFulltextIndices.erase(ftdFulltextIndices.begin() + aIndex);
}

void TnxFulltextDescriptor::RemoveFulltextIndex(std::u16string_view aName) {
  // The name matches ASCII case-insensitively, as when it was added. An unknown name does nothing.
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (platform::AsciiSameText(ftdFulltextIndices[i]->Name(), aName)) return RemoveFulltextIndex(static_cast<int32_t>(i));
}

TnxBaseBlobDescriptor* TnxFulltextDescriptor::AddBlobDescriptor(const TnxBlobDescriptorClass* aClass) {
  // Any existing blob descriptor is destroyed before the new one is made, so there is at most one.
  // If Create raises, the fulltext descriptor is left without a blob descriptor.
  CheckReadOnly();
  ftdBlobDescriptor.reset();
  // A null class means TnxHeapBlobDescriptor. The descriptor is created for the
  // nxFulltextBlobSection section.
  const auto& cls = aClass ? *aClass : TnxHeapBlobDescriptor::ClassInfo();
  ftdBlobDescriptor = cls.Create(this, nxFulltextBlobSection);
  return ftdBlobDescriptor.get();
}

void TnxFulltextDescriptor::RemoveBlobDescriptor() {
  CheckReadOnly();
  ftdBlobDescriptor.reset();
}

TnxTokenIndicesDescriptor* TnxFulltextDescriptor::AddIndicesDescriptor(const TnxIndicesDescriptorClass* aClass) {
  CheckReadOnly();
  // As with the blob descriptor, the old indices descriptor is gone before the new one is created.
  ftdIndicesDescriptor.reset();
  const auto& cls = aClass ? *aClass : TnxTokenIndicesDescriptor::ClassInfo();
  std::unique_ptr<TnxBaseIndicesDescriptor> made = cls.Create(this, nxFulltextIndicesSection);
  // A class whose object is not a TnxTokenIndicesDescriptor raises EInvalidCast. made then frees
  // that object, and the member stays empty because it was already reset.
  auto* indices = dynamic_cast<TnxTokenIndicesDescriptor*>(made.get());
  if (!indices) throw platform::EInvalidCast(platform::SInvalidCast);
  // Ownership passes to the member only after the cast has succeeded, so the object always has a
  // single owner.
  made.release();
  ftdIndicesDescriptor.reset(indices);
  return indices;
}

void TnxFulltextDescriptor::RemoveIndicesDescriptor() {
  CheckReadOnly();
  ftdIndicesDescriptor.reset();
}

TnxTokenIndicesDescriptor* TnxFulltextDescriptor::ForceIndicesDescriptor() {
  // Returns the existing descriptor. Otherwise it creates one of the default class through
  // AddIndicesDescriptor, including that method's read-only check.
  return ftdIndicesDescriptor ? ftdIndicesDescriptor.get() : AddIndicesDescriptor();
}

bool TnxFulltextDescriptor::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType,
                                                        TnxDictionaryItem*& aDescriptor, TnxDictionaryItem* aFrom) {
  // Requests for token-indices or blob types are answered by the members, even when they are null.
  // In that case the method returns true with a null result instead of passing the request on to
  // the base class.
  if (aType.InheritsFrom(TnxTokenIndicesDescriptor::ClassInfo())) {
    aDescriptor = ftdIndicesDescriptor.get();
    return true;
  }
  if (aType.InheritsFrom(TnxBaseBlobDescriptor::ClassInfo())) {
    aDescriptor = ftdBlobDescriptor.get();
    return true;
  }
  return TnxBaseCustomDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TnxFulltextDescriptor::CheckValid(bool aForBuild) {
  // Validation order: the base layer first, then each fulltext index in list order, then the blob
  // descriptor and the indices descriptor if present.
  TnxBaseCustomDescriptor::CheckValid(aForBuild);
  for (const auto& index : ftdFulltextIndices) index->CheckValid(aForBuild);
  if (ftdBlobDescriptor) ftdBlobDescriptor->CheckValid(aForBuild);
  if (ftdIndicesDescriptor) ftdIndicesDescriptor->CheckValid(aForBuild);
}

bool TnxFulltextDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseCustomDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFulltextDescriptor*>(aItem);
  // The counts must match, then the indices are compared pairwise by position, so the same indices
  // in a different order compare unequal.
  if (!other || FulltextIndexCount() != other->FulltextIndexCount()) return false;
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (!ftdFulltextIndices[i]->IsEqual(other->ftdFulltextIndices[i].get())) return false;
  return nxBothAbsentOrEqual(ftdBlobDescriptor.get(), other->ftdBlobDescriptor.get()) &&
         nxBothAbsentOrEqual(ftdIndicesDescriptor.get(), other->ftdIndicesDescriptor.get());
}

// Layout after the base data: version 1, then the list of fulltext indices, then for the blob and
// indices descriptors a presence flag, followed by class name and data when the flag is set.
void TnxFulltextDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteListBegin();
  for (const auto& index : ftdFulltextIndices) {
    // Here the class name comes before the name, unlike hub entries, which store the name first.
    // LoadFromReader reads the fields in this order.
    aWriter.WriteString(index->ClassType().Name);
    aWriter.WriteString(index->Name());
    aWriter.WriteInteger(index->LocationIndexNumber());
    index->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
  aWriter.WriteBoolean(ftdBlobDescriptor != nullptr);
  if (ftdBlobDescriptor) {
    aWriter.WriteString(ftdBlobDescriptor->ClassType().Name);
    ftdBlobDescriptor->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteBoolean(ftdIndicesDescriptor != nullptr);
  if (ftdIndicesDescriptor) {
    aWriter.WriteString(ftdIndicesDescriptor->ClassType().Name);
    ftdIndicesDescriptor->SaveToWriter(aWriter, aClientVersion);
  }
}

void TnxFulltextDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseCustomDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxFulltextDescriptorException>(aReader);
  // The indices and both optional descriptors are all dropped before reading, so the result is
  // built from the stream alone.
  ClearFulltextIndices();
  ftdBlobDescriptor.reset();
  ftdIndicesDescriptor.reset();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const std::u16string className = aReader.ReadString();
    const auto* cls =
        nxFindClassAs<TnxFulltextIndexDescriptorClass>(TnxFulltextIndexDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxFulltextDescriptorException>(u"FulltextIndexDescriptor", className);
    const std::u16string name = aReader.ReadString();
    const int32_t location = aReader.ReadInteger();
    // Going through AddFulltextIndex applies the same name, duplicate and location checks as a
    // caller adding an index, against the current main indices. The index then reads its own data.
    AddFulltextIndex(name, cls, location)->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
  if (aReader.ReadBoolean()) {
    const std::u16string className = aReader.ReadString();
    const auto* cls = nxFindClassAs<TnxBlobDescriptorClass>(TnxBaseBlobDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxFulltextDescriptorException>(u"BlobDescriptor", className);
    // The blob descriptor is created through AddBlobDescriptor, including its read-only check, and
    // then reads its own data.
    AddBlobDescriptor(cls)->LoadFromReader(aReader);
  }
  if (aReader.ReadBoolean()) {
    const std::u16string className = aReader.ReadString();
    const auto* cls = nxFindClassAs<TnxIndicesDescriptorClass>(TnxBaseIndicesDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxFulltextDescriptorException>(u"IndicesDescriptor", className);
    // The indices descriptor is created through AddIndicesDescriptor, so a class that is not a
    // token-indices descriptor raises EInvalidCast here.
    AddIndicesDescriptor(cls)->LoadFromReader(aReader);
  }
}

TnxFulltextDescriptor* nxGetFulltextDescriptor(TnxBaseTableDescriptor& aTable, const TnxCustomDescriptorClass* aClass) {
  TnxCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
  // The fulltext descriptor is the custom descriptor named nxFulltextName. A table without one
  // gives null.
  const int32_t at = customs.GetCustomDescriptorFromName(nxFulltextName);
  if (at < 0) return nullptr;
  TnxBaseCustomDescriptor* custom = customs.CustomDescriptor(at);
  // A null class means TnxFulltextDescriptor itself, so any fulltext descriptor is accepted.
  const auto& cls = aClass ? static_cast<const TnxRegisterableClass&>(*aClass) : TnxFulltextDescriptor::ClassInfo();
  auto* fulltext = dynamic_cast<TnxFulltextDescriptor*>(custom);
  // An entry with that name that is not a TnxFulltextDescriptor, or not of the requested class,
  // raises EInvalidCast instead of returning null.
  if (!fulltext || !custom->ClassType().InheritsFrom(cls)) throw platform::EInvalidCast(platform::SInvalidCast);
  return fulltext;
}

// ---- TnxBaseFulltextDictionaryItem ----

// The item's own locale travels only in the private stream of a copy.
void TnxBaseFulltextDictionaryItem::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // The version goes after the localized base layer's data.
  aWriter.WriteInteger(int32_t{1});
  // The locale is present only inside a copy scope. Loading must therefore run under the same
  // scope state as saving; otherwise the locale data is misread as the next layer's.
  if (TnxDictCopyScope::Active()) SaveLocaleToWriter(aWriter, aClientVersion);
}

void TnxBaseFulltextDictionaryItem::LoadFromReader(TnxReader& aReader) {
  TnxLocalizedDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxBaseFulltextDictionaryItemException>(aReader);
  if (TnxDictCopyScope::Active()) {
    // Inside a copy scope, the current locale descriptor is dropped before the copied one is read,
    // so the result carries only the copied locale.
    RemoveLocaleDescriptor();
    LoadLocaleFromReader(aReader);
  }
}

// ---- TnxFulltextIndexDescriptor ----

TnxFulltextIndexDescriptor::TnxFulltextIndexDescriptor(TnxPersistent* aParent, int32_t aLocationIndexNumber,
                                                       std::u16string_view aName)
    : TnxBaseFulltextDictionaryItem(aParent), fidName(aName) {
  // The name is checked before anything else, so a bad name raises before any hub or listener
  // exists.
  CheckName<EnxFulltextIndexDescriptorException>(aName);
  // A negative number asks for the default location index. If no index qualifies,
  // FindDefaultLocationIndex returns -1 and CheckLocationIndex raises nxeInvalidDescriptor.
  if (aLocationIndexNumber < 0) aLocationIndexNumber = FindDefaultLocationIndex();
  CheckLocationIndex(aLocationIndexNumber);
  fidLocationIndexNumber = aLocationIndexNumber;
  // The hubs are created only after the location has been accepted, each with this index as its
  // parent.
  fidTokenExtractorHub = std::make_unique<TnxTokenExtractorHubDescriptor>(this);
  fidTokenFilterHub = std::make_unique<TnxTokenFilterHubDescriptor>(this);
  fidTokenIndexHub = std::make_unique<TnxTokenIndexHubDescriptor>(this);
  // Registers for index-change notices only when a main-indices descriptor is found, and remembers
  // it so the destructor unregisters from that same object.
  if (auto* indices = FindRelated<TnxMainIndicesDescriptor>()) {
    indices->AddIndexChangeListener(this);
    fidListeningTo = indices;
  }
}

TnxFulltextIndexDescriptor::~TnxFulltextIndexDescriptor() {
  // Unregistering comes first, so no notice reaches this object while its hubs are being
  // destroyed.
  if (fidListeningTo) fidListeningTo->RemoveIndexChangeListener(this);
  // Token indices take their B*-tree indices along; they go first.
  fidTokenIndexHub.reset();
  fidTokenFilterHub.reset();
  fidTokenExtractorHub.reset();
}

bool TnxFulltextIndexDescriptor::IsValidLocationIndex(int32_t aNumber) {
  // A location index must exist in the main indices and must not have Dups equal to idAll.
  if (aNumber < 0) return false;
  auto* indices = FindRelated<TnxMainIndicesDescriptor>();
  if (!indices || aNumber >= indices->IndexCount()) return false;
  const TnxIndexDescriptor* index = indices->IndexDescriptor(aNumber);
  if (index->Dups() == idAll) return false;
  // The key must be a composite key with exactly one field, and that field must be of type Word32
  // or AutoInc. An index on one AutoInc field passes; a two-field key or a text field fails.
  const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(index->KeyDescriptor());
  if (!key || key->KeyFieldCount() != 1) return false;
  const TnxFieldDescriptor* field = key->ckdGetKeyField(0)->Field();
  return field && (field->FieldType() == nxtWord32 || field->FieldType() == nxtAutoInc);
}

int32_t TnxFulltextIndexDescriptor::FindDefaultLocationIndex() {
  // Without main indices there is no candidate, and the result is -1.
  auto* indices = FindRelated<TnxMainIndicesDescriptor>();
  if (!indices) return -1;
  // The table's default index is preferred; otherwise the first valid index by position is used,
  // and -1 if there is none.
  if (IsValidLocationIndex(indices->DefaultIndex())) return indices->DefaultIndex();
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (IsValidLocationIndex(i)) return i;
  return -1;
}

void TnxFulltextIndexDescriptor::CheckLocationIndex(int32_t aNumber) {
  if (!IsValidLocationIndex(aNumber))
    throw EnxFulltextIndexDescriptorException(nxeInvalidDescriptor, u"Invalid location index (%d)", {aNumber});
}

void TnxFulltextIndexDescriptor::SetLocationIndexNumber(int32_t aValue) {
  CheckReadOnly();
  // A negative value picks the default location index. A value equal to the current one returns
  // without any check.
  if (aValue < 0) aValue = FindDefaultLocationIndex();
  if (aValue == fidLocationIndexNumber) return;
  // The value is checked before it is stored, so an invalid number raises and leaves the current
  // location in place.
  CheckLocationIndex(aValue);
  fidLocationIndexNumber = aValue;
}

// ---- the hubs' operations, behind the writability check ----

void TnxFulltextIndexDescriptor::ClearTokenExtractor() {
  CheckReadOnly();
  // The extractor hub's Clear also runs its own read-only check, after this one.
  fidTokenExtractorHub->Clear(true);
}
TnxBaseTokenExtractorDescriptor* TnxFulltextIndexDescriptor::AddTokenExtractor(std::u16string_view aName,
                                                                               const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  return fidTokenExtractorHub->AddTokenExtractor(aName, aClass);
}
TnxFieldTokenExtractorDescriptor* TnxFulltextIndexDescriptor::AddFieldTokenExtractor(
    int32_t aFieldNumber, std::u16string_view aName, const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  return fidTokenExtractorHub->AddFieldTokenExtractor(aFieldNumber, aName, aClass);
}
TnxTokenExtractorHubDescriptor* TnxFulltextIndexDescriptor::AddTokenExtractorHub(std::u16string_view aName,
                                                                                 const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  return fidTokenExtractorHub->AddTokenExtractorHub(aName, aClass);
}
void TnxFulltextIndexDescriptor::RemoveTokenExtractor(const TnxBaseTokenExtractorDescriptor* aDescriptor) {
  CheckReadOnly();
  fidTokenExtractorHub->RemoveTokenExtractor(aDescriptor);
}
void TnxFulltextIndexDescriptor::RemoveTokenExtractor(std::u16string_view aName) {
  CheckReadOnly();
  fidTokenExtractorHub->RemoveTokenExtractor(aName);
}
void TnxFulltextIndexDescriptor::RemoveTokenExtractor(int32_t aIndex) {
  CheckReadOnly();
  fidTokenExtractorHub->RemoveTokenExtractor(aIndex);
}

// The filter hub's own Add, Remove and Clear run no read-only check, so this check is the one that
// guards them.
void TnxFulltextIndexDescriptor::ClearTokenFilter() {
  CheckReadOnly();
  fidTokenFilterHub->Clear(true);
}
TnxBaseTokenFilterDescriptor* TnxFulltextIndexDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                         const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  return fidTokenFilterHub->AddTokenFilter(aName, aClass);
}
void TnxFulltextIndexDescriptor::RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor) {
  CheckReadOnly();
  fidTokenFilterHub->RemoveTokenFilter(aDescriptor);
}
void TnxFulltextIndexDescriptor::RemoveTokenFilter(std::u16string_view aName) {
  CheckReadOnly();
  fidTokenFilterHub->RemoveTokenFilter(aName);
}
void TnxFulltextIndexDescriptor::RemoveTokenFilter(int32_t aIndex) {
  CheckReadOnly();
  fidTokenFilterHub->RemoveTokenFilter(aIndex);
}

// The token-index hub's own methods run no read-only check either; this check guards them.
void TnxFulltextIndexDescriptor::ClearTokenIndex() {
  CheckReadOnly();
  fidTokenIndexHub->Clear(true);
}
TnxBaseTokenIndexDescriptor* TnxFulltextIndexDescriptor::AddTokenIndex(std::u16string_view aName,
                                                                       const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  return fidTokenIndexHub->AddTokenIndex(aName, aClass);
}
void TnxFulltextIndexDescriptor::RemoveTokenIndex(const TnxBaseTokenIndexDescriptor* aDescriptor) {
  CheckReadOnly();
  fidTokenIndexHub->RemoveTokenIndex(aDescriptor);
}
void TnxFulltextIndexDescriptor::RemoveTokenIndex(std::u16string_view aName) {
  CheckReadOnly();
  fidTokenIndexHub->RemoveTokenIndex(aName);
}
void TnxFulltextIndexDescriptor::RemoveTokenIndex(int32_t aIndex) {
  CheckReadOnly();
  fidTokenIndexHub->RemoveTokenIndex(aIndex);
}

TnxBaseTokenExtractorDescriptor* TnxFulltextIndexDescriptor::fidGetTokenExtractor(int32_t aInx) const {
  // -1 returns the hub itself, which is the root extractor. Any other position returns that entry,
  // and an out-of-range position raises through HubEntry.
  return aInx == -1 ? fidTokenExtractorHub.get() : fidTokenExtractorHub->tehdGetTokenExtractor(aInx);
}
TnxBaseTokenFilterDescriptor* TnxFulltextIndexDescriptor::fidGetTokenFilter(int32_t aInx) const {
  // As for extractors: -1 gives the filter hub itself, other positions give its entries.
  return aInx == -1 ? fidTokenFilterHub.get() : fidTokenFilterHub->tfhdGetTokenFilter(aInx);
}
TnxBaseTokenIndexDescriptor* TnxFulltextIndexDescriptor::fidGetTokenIndex(int32_t aInx) const {
  // -1 gives the token-index hub itself, other positions give its entries.
  return aInx == -1 ? fidTokenIndexHub.get() : fidTokenIndexHub->tihdGetTokenIndex(aInx);
}
const std::u16string& TnxFulltextIndexDescriptor::fidGetTokenExtractorName(int32_t aInx) const {
  // Names exist only for entries, so there is no -1 case here: -1 raises
  // nxeInvalidDescriptorNumber through HubEntry.
  return fidTokenExtractorHub->tehdGetTokenExtractorName(aInx);
}
const std::u16string& TnxFulltextIndexDescriptor::fidGetTokenFilterName(int32_t aInx) const {
  return fidTokenFilterHub->tfhdGetTokenFilterName(aInx);
}
const std::u16string& TnxFulltextIndexDescriptor::fidGetTokenIndexName(int32_t aInx) const {
  return fidTokenIndexHub->tihdGetTokenIndexName(aInx);
}

TnxIndexDescriptor* TnxFulltextIndexDescriptor::LocationIndex() {
  // Raises when the stored number is no longer a valid location index. If that check passes, the
  // lookup below is within range.
  CheckLocationIndex(fidLocationIndexNumber);
  auto* indices = FindRelated<TnxMainIndicesDescriptor>();
  return indices ? indices->IndexDescriptor(fidLocationIndexNumber) : nullptr;
}

void TnxFulltextIndexDescriptor::IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  // With no location index stored there is no reference to guard or renumber.
  if (fidLocationIndexNumber < 0) return;
  if (aBefore) {
    // In the before phase, a negative new number marks a removal. Removing the location index is
    // refused by raising nxeObjectInUse before anything changes.
    if (aOldIndex == fidLocationIndexNumber && aNewIndex < 0) {
      auto* indices = FindRelated<TnxMainIndicesDescriptor>();
      // The index name is shown when it can still be looked up; otherwise the number is formatted
      // instead.
      const std::u16string name = indices && fidLocationIndexNumber < indices->IndexCount()
                                      ? indices->IndexDescriptor(fidLocationIndexNumber)->Name()
                                      : platform::Format(u"%d", {fidLocationIndexNumber});
      throw EnxFulltextIndexDescriptorException(
          nxeObjectInUse, u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
    }
    // Other before-notices, such as moves and insertions, need no action until the after phase.
    return;
  }
  // In the after phase, nxRenumberReference maps the stored number through the change described by
  // the old and new positions.
  fidLocationIndexNumber = nxRenumberReference(fidLocationIndexNumber, aOldIndex, aNewIndex);
}

void TnxFulltextIndexDescriptor::CheckValid(bool aForBuild) {
  // Validation order: the base layer, the name, the location index, then the extractor, filter and
  // token-index hubs.
  TnxBaseFulltextDictionaryItem::CheckValid(aForBuild);
  CheckName<EnxFulltextIndexDescriptorException>(fidName);
  CheckLocationIndex(fidLocationIndexNumber);
  fidTokenExtractorHub->CheckValid(aForBuild);
  fidTokenFilterHub->CheckValid(aForBuild);
  fidTokenIndexHub->CheckValid(aForBuild);
}

bool TnxFulltextIndexDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseFulltextDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFulltextIndexDescriptor*>(aItem);
  // Name comparison is case-sensitive, and the location number and all three hubs must match as
  // well.
  return other && fidName == other->fidName && fidLocationIndexNumber == other->fidLocationIndexNumber &&
         fidTokenExtractorHub->IsEqual(other->fidTokenExtractorHub.get()) &&
         fidTokenFilterHub->IsEqual(other->fidTokenFilterHub.get()) &&
         fidTokenIndexHub->IsEqual(other->fidTokenIndexHub.get());
}

void TnxFulltextIndexDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // After version 1, the hubs are written as extractors, filters, token indices; LoadFromReader
  // reads them back in that order.
  aWriter.WriteInteger(int32_t{1});
  fidTokenExtractorHub->SaveToWriter(aWriter, aClientVersion);
  fidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
  fidTokenIndexHub->SaveToWriter(aWriter, aClientVersion);
}

void TnxFulltextIndexDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseFulltextDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxFulltextIndexDescriptorException>(aReader);
  // Each hub clears and rebuilds its own entries from the stream.
  fidTokenExtractorHub->LoadFromReader(aReader);
  fidTokenFilterHub->LoadFromReader(aReader);
  fidTokenIndexHub->LoadFromReader(aReader);
}

// ---- plain layers ----

void TnxBaseFulltextIndexDictionaryItem::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Every layer writes a version 1 even when it has no data, so loading checks one integer per
  // layer, from base to most derived.
  TnxBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseFulltextIndexDictionaryItem::LoadFromReader(TnxReader& aReader) {
  TnxBaseFulltextDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxBaseFulltextIndexDictionaryItemException>(aReader);
}

std::u16string TnxNumberedFulltextIndexDictionaryItem::Name() const {
  // Names are held by the parent hub's entries, not by the item. An item whose direct parent is
  // not a fulltext hub has an empty name.
  const auto* hub = dynamic_cast<const InxFulltextHub*>(DirectParent());
  return hub ? hub->EntryNameOf(this) : std::u16string();
}

void TnxNumberedFulltextIndexDictionaryItem::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The number is saved so that HubLoad can compare it with the position the item is given on
  // load.
  aWriter.WriteInteger(nfidiNumber);
}
void TnxNumberedFulltextIndexDictionaryItem::LoadFromReader(TnxReader& aReader) {
  TnxBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxNumberedFulltextIndexDictionaryItemException>(aReader);
  // The number is read as stored; HubLoad raises if it differs from the position assigned just
  // before.
  nfidiNumber = aReader.ReadInteger();
}

void TnxBaseTokenSourceDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseTokenSourceDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxBaseTokenSourceDescriptorException>(aReader);
}

void TnxBaseTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenSourceDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBaseTokenFilterDescriptorException>(aReader);
}

// ---- TnxTokenFilterHubDescriptor ----

TnxTokenFilterHubDescriptor::~TnxTokenFilterHubDescriptor() { HubClear(tfhdTokenFilters); }

// Out-of-range positions raise through HubEntry.
TnxBaseTokenFilterDescriptor* TnxTokenFilterHubDescriptor::tfhdGetTokenFilter(int32_t aInx) const {
  return HubEntry(tfhdTokenFilters, aInx).Item.get();
}
const std::u16string& TnxTokenFilterHubDescriptor::tfhdGetTokenFilterName(int32_t aInx) const {
  return HubEntry(tfhdTokenFilters, aInx).Name;
}

TnxBaseTokenFilterDescriptor* TnxTokenFilterHubDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                          const TnxFulltextItemClass* aClass) {
  // An empty name becomes "Default" and a null class means
  // TnxWideCharSeparatorTokenFilterDescriptor. A hub class is also accepted here, since a hub is
  // itself a token filter.
  return HubAdd<TnxBaseTokenFilterDescriptor, EnxTokenFilterHubDescriptorException>(
      this, tfhdTokenFilters, aName.empty() ? kDefaultName : aName,
      aClass ? *aClass : TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo());
}

void TnxTokenFilterHubDescriptor::RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor) {
  // An absent filter is ignored, as HubIndexOf then yields -1.
  HubRemoveAt(tfhdTokenFilters, HubIndexOf(tfhdTokenFilters, aDescriptor));
}
void TnxTokenFilterHubDescriptor::RemoveTokenFilter(std::u16string_view aName) {
  HubRemoveAt(tfhdTokenFilters, HubIndexOf(tfhdTokenFilters, aName));
}
void TnxTokenFilterHubDescriptor::RemoveTokenFilter(int32_t aIndex) { HubRemoveAt(tfhdTokenFilters, aIndex); }

void TnxTokenFilterHubDescriptor::Clear(bool aNotify) {
  // The entries go first, each getting BeforeRemoval, then the base layer's Clear runs.
  HubClear(tfhdTokenFilters);
  TnxBaseTokenFilterDescriptor::Clear(aNotify);
}

std::u16string TnxTokenFilterHubDescriptor::EntryNameOf(const TnxDictionaryItem* aItem) const {
  // Used by the entries' Name(): an item that is not an entry here gets an empty name.
  return HubNameOf(tfhdTokenFilters, aItem);
}

void TnxTokenFilterHubDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenFilterDescriptor::CheckValid(aForBuild);
  // The hub's own base data is validated before its entries.
  HubCheckValid(tfhdTokenFilters, aForBuild);
}

bool TnxTokenFilterHubDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxTokenFilterHubDescriptor*>(aItem);
  return other && HubEqual(tfhdTokenFilters, other->tfhdTokenFilters);
}

void TnxTokenFilterHubDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  // The entries follow the hub's base-layer data, which includes the hub's own Number.
  HubSave(tfhdTokenFilters, aWriter, aClientVersion);
}

void TnxTokenFilterHubDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenFilterDescriptor::LoadFromReader(aReader);
  // The entries are re-added through AddTokenFilter, so names are checked again and each item gets
  // its position as Number before reading its data.
  HubLoad<TnxBaseTokenFilterDescriptor, EnxTokenFilterHubDescriptorException>(
      tfhdTokenFilters, aReader, TnxBaseTokenFilterDescriptor::ClassInfo(), u"TokenFilterDescriptor",
      [this](const std::u16string& aName, const TnxFulltextItemClass& aClass) {
        return AddTokenFilter(aName, &aClass);
      });
}

// ---- filters ----

void TnxBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t aValue) {
  // The value is stored without a range check.
  CheckReadOnly();
  bstfsSeparatorDistance = aValue;
}
bool TnxBaseSeparatorTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseSeparatorTokenFilterDescriptor*>(aItem);
  return other && bstfsSeparatorDistance == other->bstfsSeparatorDistance;
}
void TnxBaseSeparatorTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(bstfsSeparatorDistance);
}
void TnxBaseSeparatorTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBaseSeparatorTokenFilterDescriptorException>(aReader);
  bstfsSeparatorDistance = aReader.ReadInteger();
}

void TnxWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t aValue) {
  CheckReadOnly();
  wcstfsSeparatorChar = aValue;
}
bool TnxWideCharSeparatorTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseSeparatorTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxWideCharSeparatorTokenFilterDescriptor*>(aItem);
  return other && wcstfsSeparatorChar == other->wcstfsSeparatorChar;
}
void TnxWideCharSeparatorTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The character is widened to an integer for the stream.
  aWriter.WriteInteger(int32_t{wcstfsSeparatorChar});
}
void TnxWideCharSeparatorTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxWideCharSeparatorTokenFilterDescriptorException>(aReader);
  // The integer read back is truncated to 16 bits.
  wcstfsSeparatorChar = static_cast<char16_t>(aReader.ReadInteger());
}

void TnxCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(const TnxCharacterCategories& aValue) {
  CheckReadOnly();
  cstfsSeparatorCategories = aValue;
}
bool TnxCategorySeparatorTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseSeparatorTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxCategorySeparatorTokenFilterDescriptor*>(aItem);
  // The category sets are compared by their raw bits.
  return other && cstfsSeparatorCategories.Bits() == other->cstfsSeparatorCategories.Bits();
}
void TnxCategorySeparatorTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // Seven bytes hold 56 category bits, which LoadFromReader decodes.
  aWriter.Write(cstfsSeparatorCategories.Bits().data(), 7);
}
void TnxCategorySeparatorTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxCategorySeparatorTokenFilterDescriptorException>(aReader);
  std::array<uint8_t, 7> bits{};
  aReader.Read(bits.data(), 7);
  TnxCharacterCategories categories;
  // Bit c is read from byte c>>3 at position c&7; for example, category 10 is bit 2 of byte 1. The
  // set is rebuilt with Include, one set bit at a time.
  for (int c = 0; c < 56; ++c)
    if ((bits[static_cast<size_t>(c >> 3)] >> (c & 7)) & 1) categories.Include(static_cast<TnxCharacterCategory>(c));
  cstfsSeparatorCategories = categories;
}

void TnxBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBaseLocaleMappingTokenFilterDescriptorException>(aReader);
}

void TnxCustomLocaleMappingTokenFilterDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  // The flags are stored as given, without checks.
  clmtfdFlags = aValue;
}
bool TnxCustomLocaleMappingTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseLocaleMappingTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxCustomLocaleMappingTokenFilterDescriptor*>(aItem);
  return other && clmtfdFlags == other->clmtfdFlags;
}
void TnxCustomLocaleMappingTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // Casting to int32 and back on load keeps the bit pattern.
  aWriter.WriteInteger(static_cast<int32_t>(clmtfdFlags));
}
void TnxCustomLocaleMappingTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxCustomLocaleMappingTokenFilterDescriptorException>(aReader);
  // Reinterprets the stored int32 as the original flag bits.
  clmtfdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

void TnxBaseFoldStringTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseFoldStringTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBaseFoldStringTokenFilterDescriptorException>(aReader);
}

void TnxCustomFoldStringTokenFilterDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  // The flags are stored as given, without checks.
  cfstfdFlags = aValue;
}
bool TnxCustomFoldStringTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseFoldStringTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxCustomFoldStringTokenFilterDescriptor*>(aItem);
  return other && cfstfdFlags == other->cfstfdFlags;
}
void TnxCustomFoldStringTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseFoldStringTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // Casting to int32 and back on load keeps the bit pattern.
  aWriter.WriteInteger(static_cast<int32_t>(cfstfdFlags));
}
void TnxCustomFoldStringTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseFoldStringTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxCustomFoldStringTokenFilterDescriptorException>(aReader);
  cfstfdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

void TnxStringReplaceTokenFilterDescriptor::CheckItemIndex(int32_t aIndex) const {
  // Positions outside 0 to ItemCount()-1 raise with the bad position in the message.
  if (aIndex < 0 || aIndex >= ItemCount())
    throw EnxStringReplaceTokenFilterDescriptorException(u"Index out of bounds: %d", {aIndex});
}

int32_t TnxStringReplaceTokenFilterDescriptor::AddItem(std::u16string_view aOldPattern,
                                                       std::u16string_view aNewPattern,
                                                       TnxStringReplaceKind aReplaceKind, bool aIgnoreCase) {
  // Appended without checks on the patterns; the return value is the new item's position.
  srtfdItems.push_back({std::u16string(aOldPattern), std::u16string(aNewPattern), aReplaceKind, aIgnoreCase});
  return ItemCount() - 1;
}

void TnxStringReplaceTokenFilterDescriptor::RemoveItem(int32_t aIndex) {
  CheckItemIndex(aIndex);
  srtfdItems.erase(srtfdItems.begin() + aIndex);
}

void TnxStringReplaceTokenFilterDescriptor::MoveItem(int32_t aFrom, int32_t aTo) {
  CheckItemIndex(aFrom);
  CheckItemIndex(aTo);
  // The two items swap places, so moving 0 to 2 in [A,B,C] gives [C,B,A].
  std::swap(srtfdItems[static_cast<size_t>(aFrom)], srtfdItems[static_cast<size_t>(aTo)]);
}

const TnxStringReplaceTokenFilterItem& TnxStringReplaceTokenFilterDescriptor::Item(int32_t aIndex) const {
  CheckItemIndex(aIndex);
  return srtfdItems[static_cast<size_t>(aIndex)];
}

void TnxStringReplaceTokenFilterDescriptor::SetItem(int32_t aIndex, const TnxStringReplaceTokenFilterItem& aValue) {
  CheckItemIndex(aIndex);
  srtfdItems[static_cast<size_t>(aIndex)] = aValue;
}

bool TnxStringReplaceTokenFilterDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenFilterDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxStringReplaceTokenFilterDescriptor*>(aItem);
  // Items are compared pairwise in order with the item type's ==.
  return other && srtfdItems == other->srtfdItems;
}

void TnxStringReplaceTokenFilterDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The count precedes the list, and LoadFromReader reads exactly that many items.
  aWriter.WriteInteger(ItemCount());
  aWriter.WriteListBegin();
  for (const auto& item : srtfdItems) {
    aWriter.WriteString(item.srtfiOldPattern);
    aWriter.WriteString(item.srtfiNewPattern);
    aWriter.WriteInteger(int32_t{item.srtfiReplaceKind});
    aWriter.WriteBoolean(item.srtfiIgnoreCase);
  }
  aWriter.WriteListEnd();
}

void TnxStringReplaceTokenFilterDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenFilterDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxStringReplaceTokenFilterDescriptorException>(aReader);
  const int32_t count = aReader.ReadInteger();
  // A negative count is rejected before the current items are cleared.
  if (count < 0) throw EnxStringReplaceTokenFilterDescriptorException(nxeIncompatibleStream);
  srtfdItems.clear();
  aReader.ReadListBegin();
  // The count is untrusted: items are added as they are read.
  for (int32_t i = 0; i < count; ++i) {
    TnxStringReplaceTokenFilterItem item;
    item.srtfiOldPattern = aReader.ReadString();
    item.srtfiNewPattern = aReader.ReadString();
    const int32_t kind = aReader.ReadInteger();
    // A replace kind outside srkWhole to srkAll raises nxeIncompatibleStream.
    if (kind < srkWhole || kind > srkAll) throw EnxStringReplaceTokenFilterDescriptorException(nxeIncompatibleStream);
    item.srtfiReplaceKind = static_cast<TnxStringReplaceKind>(kind);
    item.srtfiIgnoreCase = aReader.ReadBoolean();
    srtfdItems.push_back(std::move(item));
  }
  aReader.ReadListEnd();
}

// ---- token extractors ----

TnxBaseTokenExtractorDescriptor::TnxBaseTokenExtractorDescriptor(TnxPersistent* aParent)
    : TnxBaseTokenSourceDescriptor(aParent), btedTokenFilterHub(std::make_unique<TnxTokenFilterHubDescriptor>(this)) {}

TnxBaseTokenExtractorDescriptor::~TnxBaseTokenExtractorDescriptor() = default;

TnxBaseTokenFilterDescriptor* TnxBaseTokenExtractorDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                              const TnxFulltextItemClass* aClass) {
  // The filter hub runs no read-only check of its own, so this one guards it.
  CheckReadOnly();
  return btedTokenFilterHub->AddTokenFilter(aName, aClass);
}
void TnxBaseTokenExtractorDescriptor::RemoveTokenFilter(int32_t aIndex) {
  CheckReadOnly();
  btedTokenFilterHub->RemoveTokenFilter(aIndex);
}
void TnxBaseTokenExtractorDescriptor::ClearTokenFilter() {
  CheckReadOnly();
  btedTokenFilterHub->Clear(true);
}
void TnxBaseTokenExtractorDescriptor::RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor) {
  CheckReadOnly();
  btedTokenFilterHub->RemoveTokenFilter(aDescriptor);
}
void TnxBaseTokenExtractorDescriptor::RemoveTokenFilter(std::u16string_view aName) {
  CheckReadOnly();
  btedTokenFilterHub->RemoveTokenFilter(aName);
}
TnxBaseTokenFilterDescriptor* TnxBaseTokenExtractorDescriptor::btedGetTokenFilter(int32_t aInx) const {
  // -1 returns the extractor's filter hub itself; other positions return its entries.
  return aInx == -1 ? btedTokenFilterHub.get() : btedTokenFilterHub->tfhdGetTokenFilter(aInx);
}
const std::u16string& TnxBaseTokenExtractorDescriptor::btedGetTokenFilterName(int32_t aInx) const {
  // There is no -1 case, since the hub itself has no entry name.
  return btedTokenFilterHub->tfhdGetTokenFilterName(aInx);
}

void TnxBaseTokenExtractorDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenSourceDescriptor::CheckValid(aForBuild);
  // The extractor's own layers are validated before its filters.
  btedTokenFilterHub->CheckValid(aForBuild);
}
bool TnxBaseTokenExtractorDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenSourceDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseTokenExtractorDescriptor*>(aItem);
  return other && btedTokenFilterHub->IsEqual(other->btedTokenFilterHub.get());
}
void TnxBaseTokenExtractorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The filter hub follows this layer's version integer.
  btedTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}
void TnxBaseTokenExtractorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenSourceDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBaseTokenExtractorDescriptorException>(aReader);
  btedTokenFilterHub->LoadFromReader(aReader);
}

// Each extractor gets BeforeRemoval before it is destroyed, last first.
TnxTokenExtractorHubDescriptor::~TnxTokenExtractorHubDescriptor() { HubClear(tehdTokenExtractors); }

TnxBaseTokenExtractorDescriptor* TnxTokenExtractorHubDescriptor::tehdGetTokenExtractor(int32_t aInx) const {
  return HubEntry(tehdTokenExtractors, aInx).Item.get();
}
const std::u16string& TnxTokenExtractorHubDescriptor::tehdGetTokenExtractorName(int32_t aInx) const {
  return HubEntry(tehdTokenExtractors, aInx).Name;
}

TnxBaseTokenExtractorDescriptor* TnxTokenExtractorHubDescriptor::AddTokenExtractor(
    std::u16string_view aName, const TnxFulltextItemClass* aClass) {
  // Unlike filters and token indices, an empty name is not replaced by "Default"; it goes to
  // HubAdd's identifier check as given. A null class means TnxFieldTokenExtractorDescriptor.
  CheckReadOnly();
  return HubAdd<TnxBaseTokenExtractorDescriptor, EnxTokenExtractorHubDescriptorException>(
      this, tehdTokenExtractors, aName, aClass ? *aClass : TnxFieldTokenExtractorDescriptor::ClassInfo());
}

TnxFieldTokenExtractorDescriptor* TnxTokenExtractorHubDescriptor::AddFieldTokenExtractor(
    int32_t aFieldNumber, std::u16string_view aName, const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  // Surrounding blanks are trimmed before the name is used or checked.
  std::u16string name(platform::Trim(aName));
  // An empty name takes the field's name when fields are known: field 2 named "Title" gives an
  // extractor "Title". Without fields the name stays empty. A given name leaves the field check to
  // SetFieldNumber.
  if (name.empty())
    if (TnxFieldsDescriptor* fields = RelatedFields(*this)) {
      // The range is checked before anything is created, so a bad field number adds nothing.
      if (aFieldNumber < 0 || aFieldNumber >= fields->FieldCount())
        throw EnxTokenExtractorHubDescriptorException(nxeInvalidDescriptorNumber, kFulltextDescriptorsInvalidFieldNumber, {aFieldNumber});
      name = fields->FieldDescriptor(aFieldNumber)->Name();
    }
  TnxBaseTokenExtractorDescriptor* added =
      AddTokenExtractor(name, aClass ? aClass : &TnxFieldTokenExtractorDescriptor::ClassInfo());
  auto* extractor = dynamic_cast<TnxFieldTokenExtractorDescriptor*>(added);
  // If the created item is not a field extractor, or SetFieldNumber raises, the entry is removed
  // before the error is re-raised. The hub therefore never keeps a half-configured extractor.
  try {
    if (!extractor) throw platform::EInvalidCast(platform::SInvalidCast);
    extractor->SetFieldNumber(aFieldNumber);
  } catch (...) {
    RemoveTokenExtractor(added);
    throw;
  }
  return extractor;
}

TnxTokenExtractorHubDescriptor* TnxTokenExtractorHubDescriptor::AddTokenExtractorHub(
    std::u16string_view aName, const TnxFulltextItemClass* aClass) {
  // AddTokenExtractor performs the read-only check. A null class means
  // TnxTokenExtractorHubDescriptor, so the new hub nests inside this one.
  TnxBaseTokenExtractorDescriptor* added =
      AddTokenExtractor(aName, aClass ? aClass : &TnxTokenExtractorHubDescriptor::ClassInfo());
  auto* hub = dynamic_cast<TnxTokenExtractorHubDescriptor*>(added);
  // A class that does not produce a hub is removed again before EInvalidCast is raised.
  if (!hub) {
    RemoveTokenExtractor(added);
    throw platform::EInvalidCast(platform::SInvalidCast);
  }
  return hub;
}

void TnxTokenExtractorHubDescriptor::RemoveTokenExtractor(const TnxBaseTokenExtractorDescriptor* aDescriptor) {
  CheckReadOnly();
  // An absent extractor is ignored after the read-only check.
  HubRemoveAt(tehdTokenExtractors, HubIndexOf(tehdTokenExtractors, aDescriptor));
}
void TnxTokenExtractorHubDescriptor::RemoveTokenExtractor(std::u16string_view aName) {
  CheckReadOnly();
  HubRemoveAt(tehdTokenExtractors, HubIndexOf(tehdTokenExtractors, aName));
}
void TnxTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t aIndex) {
  CheckReadOnly();
  HubRemoveAt(tehdTokenExtractors, aIndex);
}

void TnxTokenExtractorHubDescriptor::Clear(bool aNotify) {
  // The read-only check runs before any entry is removed.
  CheckReadOnly();
  HubClear(tehdTokenExtractors);
  TnxBaseTokenExtractorDescriptor::Clear(aNotify);
}

std::u16string TnxTokenExtractorHubDescriptor::EntryNameOf(const TnxDictionaryItem* aItem) const {
  // Used by the entries' Name(): an item that is not an entry here gets an empty name.
  return HubNameOf(tehdTokenExtractors, aItem);
}

void TnxTokenExtractorHubDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenExtractorDescriptor::CheckValid(aForBuild);
  // The hub's own layers, including its filter hub, are validated before its extractors.
  HubCheckValid(tehdTokenExtractors, aForBuild);
}

bool TnxTokenExtractorHubDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenExtractorDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxTokenExtractorHubDescriptor*>(aItem);
  return other && HubEqual(tehdTokenExtractors, other->tehdTokenExtractors);
}

void TnxTokenExtractorHubDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
  // The entries follow this hub's own data, including its filter hub.
  HubSave(tehdTokenExtractors, aWriter, aClientVersion);
}

void TnxTokenExtractorHubDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenExtractorDescriptor::LoadFromReader(aReader);
  // The entries are re-added through AddTokenExtractor, so read-only, name and numbering rules
  // apply to the stream too.
  HubLoad<TnxBaseTokenExtractorDescriptor, EnxTokenExtractorHubDescriptorException>(
      tehdTokenExtractors, aReader, TnxBaseTokenExtractorDescriptor::ClassInfo(), u"TokenExtractorDescriptor",
      [this](const std::u16string& aName, const TnxFulltextItemClass& aClass) {
        return AddTokenExtractor(aName, &aClass);
      });
}

TnxFieldTokenExtractorDescriptor::TnxFieldTokenExtractorDescriptor(TnxPersistent* aParent)
    : TnxBaseTokenExtractorDescriptor(aParent) {
  // Listens for field changes only when a fields descriptor is found, and remembers it so the
  // destructor unregisters from the same object.
  if (TnxFieldsDescriptor* fields = RelatedFields(*this)) {
    fields->AddFieldChangeListener(this);
    ftedListeningTo = fields;
  }
}

TnxFieldTokenExtractorDescriptor::~TnxFieldTokenExtractorDescriptor() {
  // Unregisters from the fields descriptor remembered in the constructor, if any.
  if (ftedListeningTo) ftedListeningTo->RemoveFieldChangeListener(this);
}

void TnxFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aValue) {
  CheckReadOnly();
  // The same value returns early, before any range check.
  if (aValue == ftedFieldNumber) return;
  // -1 clears the field and is always accepted. Other values are checked against the field count
  // only when fields are known; without fields any value is stored.
  if (aValue != -1)
    if (TnxFieldsDescriptor* fields = RelatedFields(*this))
      if (aValue < 0 || aValue >= fields->FieldCount())
        throw EnxFieldTokenExtractorDescriptorException(nxeInvalidDescriptorNumber, kFulltextDescriptorsInvalidFieldNumber, {aValue});
  ftedFieldNumber = aValue;
}

TnxFieldDescriptor* TnxFieldTokenExtractorDescriptor::Field() {
  TnxFieldsDescriptor* fields = RelatedFields(*this);
  // Null when fields are unknown or the stored number is out of range, for example -1.
  if (!fields || ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(ftedFieldNumber);
}

void TnxFieldTokenExtractorDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  // Without a field reference there is nothing to guard.
  if (ftedFieldNumber < 0) return;
  if (aBefore) {
    // A before-notice removing the referenced field is refused by raising nxeObjectInUse, naming
    // the field or, failing that, its number.
    if (aOldField == ftedFieldNumber && aNewField < 0) {
      const TnxFieldDescriptor* field = Field();
      throw EnxFieldTokenExtractorDescriptorException(
          nxeObjectInUse, u"Cannot remove field %s because it is still referenced by an index",
          {field ? field->Name() : platform::Format(u"%d", {ftedFieldNumber})});
    }
    return;
  }
  // In the after phase the stored number follows the field's move or the shift caused by other
  // insertions and removals.
  ftedFieldNumber = nxRenumberReference(ftedFieldNumber, aOldField, aNewField);
}

void TnxFieldTokenExtractorDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenExtractorDescriptor::CheckValid(aForBuild);
  // When fields are known, validation rejects any number out of range, -1 included, even though
  // SetFieldNumber accepts -1.
  if (TnxFieldsDescriptor* fields = RelatedFields(*this))
    if (ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount())
      throw EnxFieldTokenExtractorDescriptorException(nxeInvalidDescriptorNumber, kFulltextDescriptorsInvalidFieldNumber,
                                                      {ftedFieldNumber});
}

bool TnxFieldTokenExtractorDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenExtractorDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFieldTokenExtractorDescriptor*>(aItem);
  return other && ftedFieldNumber == other->ftedFieldNumber;
}

void TnxFieldTokenExtractorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(ftedFieldNumber);
}

void TnxFieldTokenExtractorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenExtractorDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxFieldTokenExtractorDescriptorException>(aReader);
  // Read without a range check; CheckValid catches a bad number later.
  ftedFieldNumber = aReader.ReadInteger();
}

// ---- token indices ----

TnxBaseTokenIndexDescriptor::TnxBaseTokenIndexDescriptor(TnxPersistent* aParent)
    : TnxNumberedFulltextIndexDictionaryItem(aParent),
      btidTokenFilterHub(std::make_unique<TnxTokenFilterHubDescriptor>(this)) {}

TnxBaseTokenIndexDescriptor::~TnxBaseTokenIndexDescriptor() = default;

TnxBaseTokenFilterDescriptor* TnxBaseTokenIndexDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                          const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  // The filter hub runs no read-only check of its own, so this one guards it.
  return btidTokenFilterHub->AddTokenFilter(aName, aClass);
}
void TnxBaseTokenIndexDescriptor::RemoveTokenFilter(int32_t aIndex) {
  CheckReadOnly();
  btidTokenFilterHub->RemoveTokenFilter(aIndex);
}
void TnxBaseTokenIndexDescriptor::ClearTokenFilter() {
  CheckReadOnly();
  btidTokenFilterHub->Clear(true);
}
void TnxBaseTokenIndexDescriptor::RemoveTokenFilter(const TnxBaseTokenFilterDescriptor* aDescriptor) {
  CheckReadOnly();
  btidTokenFilterHub->RemoveTokenFilter(aDescriptor);
}
void TnxBaseTokenIndexDescriptor::RemoveTokenFilter(std::u16string_view aName) {
  CheckReadOnly();
  btidTokenFilterHub->RemoveTokenFilter(aName);
}
TnxBaseTokenFilterDescriptor* TnxBaseTokenIndexDescriptor::btidGetTokenFilter(int32_t aInx) const {
  // -1 returns the token index's filter hub itself; other positions return its entries.
  return aInx == -1 ? btidTokenFilterHub.get() : btidTokenFilterHub->tfhdGetTokenFilter(aInx);
}
const std::u16string& TnxBaseTokenIndexDescriptor::btidGetTokenFilterName(int32_t aInx) const {
  // There is no -1 case, since the hub itself has no entry name.
  return btidTokenFilterHub->tfhdGetTokenFilterName(aInx);
}

void TnxBaseTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TnxNumberedFulltextIndexDictionaryItem::CheckValid(aForBuild);
  // The token index's own layers are validated before its filters.
  btidTokenFilterHub->CheckValid(aForBuild);
}
bool TnxBaseTokenIndexDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxNumberedFulltextIndexDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseTokenIndexDescriptor*>(aItem);
  return other && btidTokenFilterHub->IsEqual(other->btidTokenFilterHub.get());
}
void TnxBaseTokenIndexDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The filter hub follows this layer's version integer.
  btidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}
void TnxBaseTokenIndexDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxBaseTokenIndexDescriptorException>(aReader);
  btidTokenFilterHub->LoadFromReader(aReader);
}

// Each token index gets BeforeRemoval before it is destroyed, last first.
TnxTokenIndexHubDescriptor::~TnxTokenIndexHubDescriptor() { HubClear(tihdTokenIndexes); }

TnxBaseTokenIndexDescriptor* TnxTokenIndexHubDescriptor::tihdGetTokenIndex(int32_t aInx) const {
  return HubEntry(tihdTokenIndexes, aInx).Item.get();
}
const std::u16string& TnxTokenIndexHubDescriptor::tihdGetTokenIndexName(int32_t aInx) const {
  return HubEntry(tihdTokenIndexes, aInx).Name;
}

TnxBaseTokenIndexDescriptor* TnxTokenIndexHubDescriptor::AddTokenIndex(std::u16string_view aName,
                                                                       const TnxFulltextItemClass* aClass) {
  // An empty name becomes "Default" and a null class means TnxBitArrayTokenIndexDescriptor; a hub
  // class nests a further hub.
  return HubAdd<TnxBaseTokenIndexDescriptor, EnxTokenIndexHubDescriptorException>(
      this, tihdTokenIndexes, aName.empty() ? kDefaultName : aName,
      aClass ? *aClass : TnxBitArrayTokenIndexDescriptor::ClassInfo());
}

void TnxTokenIndexHubDescriptor::RemoveTokenIndex(const TnxBaseTokenIndexDescriptor* aDescriptor) {
  // An absent token index is ignored, as HubIndexOf then yields -1.
  HubRemoveAt(tihdTokenIndexes, HubIndexOf(tihdTokenIndexes, aDescriptor));
}
void TnxTokenIndexHubDescriptor::RemoveTokenIndex(std::u16string_view aName) {
  HubRemoveAt(tihdTokenIndexes, HubIndexOf(tihdTokenIndexes, aName));
}
void TnxTokenIndexHubDescriptor::RemoveTokenIndex(int32_t aIndex) { HubRemoveAt(tihdTokenIndexes, aIndex); }

void TnxTokenIndexHubDescriptor::Clear(bool aNotify) {
  // The entries go first, then the base layer's Clear runs.
  HubClear(tihdTokenIndexes);
  TnxBaseTokenIndexDescriptor::Clear(aNotify);
}

std::u16string TnxTokenIndexHubDescriptor::EntryNameOf(const TnxDictionaryItem* aItem) const {
  // Used by the entries' Name(): an item that is not an entry here gets an empty name.
  return HubNameOf(tihdTokenIndexes, aItem);
}

void TnxTokenIndexHubDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenIndexDescriptor::CheckValid(aForBuild);
  // The hub's own layers are validated before its entries.
  HubCheckValid(tihdTokenIndexes, aForBuild);
}

bool TnxTokenIndexHubDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxTokenIndexHubDescriptor*>(aItem);
  return other && HubEqual(tihdTokenIndexes, other->tihdTokenIndexes);
}

void TnxTokenIndexHubDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  // The entries follow the hub's own data, including its Number and filter hub.
  HubSave(tihdTokenIndexes, aWriter, aClientVersion);
}

void TnxTokenIndexHubDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenIndexDescriptor::LoadFromReader(aReader);
  // The entries are re-added through AddTokenIndex, so names are checked again and numbers
  // reassigned before each item reads its data.
  HubLoad<TnxBaseTokenIndexDescriptor, EnxTokenIndexHubDescriptorException>(
      tihdTokenIndexes, aReader, TnxBaseTokenIndexDescriptor::ClassInfo(), u"TokenIndexDescriptor",
      [this](const std::u16string& aName, const TnxFulltextItemClass& aClass) {
        return AddTokenIndex(aName, &aClass);
      });
}

}  // namespace revurov
