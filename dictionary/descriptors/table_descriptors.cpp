/*
 * Builds and streams a table's descriptor tree. A table owns its fields, custom descriptors and
 * nested tables from construction on. It may also own a record, blob, autoinc, main-indices and
 * internal-indices descriptor, each made through its class record and replaced whole by the Add
 * methods. Nested tables and custom descriptors share NamedList for case-insensitive lookup,
 * duplicate checks, ordered equality and a count-prefixed stream format. SaveToWriter writes the
 * children as named sections in a fixed order that LoadFromReader must read back in the same
 * order, with internal indices only in layout 2. The caching methods test for, and can add, the
 * fields and indices a table needs to be cacheable or a cache, and store the result in
 * tdCachingState, which travels as the custom string $CachingState.
 */
#include "dictionary/descriptors/table_descriptors.h"

#include <algorithm>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/shared_infos.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

// constinit forces these registries to be initialised statically. They therefore exist before any
// dynamic initializer in another file registers a class into them.
constinit TnxClassRegistry nxTableDescriptorClasses;
constinit TnxClassRegistry nxTablesDescriptorClasses;
constinit TnxClassRegistry nxCustomDescriptorClasses;
constinit TnxClassRegistry nxCustomDescsDescriptorClasses;

namespace {

// This is the message for a bad position; %d receives the index that was asked for.
constexpr std::u16string_view kTableDescriptorsIndexOutOfBounds = u"Index out of bounds: %d";
constexpr std::u16string_view kTableDescriptorsCachingState = u"$CachingState";
// Clients at or above this version receive layout 2, which adds the internal-indices section.
constexpr uint32_t kTableDescriptorsClientVersionInternalIndices = 47005;
// Both nxTableCachingStateIdent and LoadFromReader index this array by the enum value, so its
// order must follow the TnxTableCachingState enumerators from tcsNone to tcsIsCache.
constexpr std::u16string_view kCachingStateIdents[] = {u"tcsNone", u"tcsCacheable", u"tcsIsCache"};

// Any identifier other than the expected one ends the read with nxeIncompatibleStream, raised as
// the exception type chosen by the caller.
template <class E>
void ExpectIdent(TnxReader& aReader, std::u16string_view aIdent) {
  if (aReader.ReadIdent() != aIdent) throw E(nxeIncompatibleStream);
}

// An optional child: Boolean, then class name and contents.
void WriteSection(TnxWriter& aWriter, std::u16string_view aIdent, const TnxDictionaryItem* aItem,
                  uint32_t aClientVersion) {
  // The identifier comes first so the reader's ExpectIdent can confirm that sections arrive in the
  // written order.
  aWriter.WriteIdent(aIdent);
  // This flag lets ReadSectionClass return null for an absent child without reading anything more.
  aWriter.WriteBoolean(aItem != nullptr);
  if (!aItem) return;
  // The class name precedes the contents so the reader can create the right class before loading
  // into it.
  aWriter.WriteString(aItem->ClassName());
  aItem->SaveToWriter(aWriter, aClientVersion);
}

// The section of a child that always exists: it must be there and name the
// child's own class.
void ReadFixedSection(TnxReader& aReader, std::u16string_view aIdent, TnxDictionaryItem& aChild) {
  ExpectIdent<EnxBaseTableDescriptorException>(aReader, aIdent);
  // A fixed child that was written as absent cannot be matched to the child that already exists,
  // so the read is refused.
  if (!aReader.ReadBoolean()) throw EnxBaseTableDescriptorException(nxeIncompatibleStream);
  const std::u16string className = aReader.ReadString();
  // The name is looked up through the existing child's class type. An unknown name raises "class
  // not supported" for this section.
  const TnxRegisterableClass* cls = aChild.ClassType().FindClass(className);
  if (!cls) nxRaiseClassNotSupported<EnxBaseTableDescriptorException>(aIdent, className);
  // A registered but different class, even a subclass, is refused, because the fixed child has
  // already been created and is loaded in place rather than replaced.
  if (cls != &aChild.ClassType()) throw EnxBaseTableDescriptorException(nxeIncompatibleStream);
  aChild.LoadFromReader(aReader);
}

// The class named by an optional section, or null when it says none.
template <class Record>
const Record* ReadSectionClass(TnxReader& aReader, std::u16string_view aIdent, const TnxRegisterableClass& aFamily) {
  ExpectIdent<EnxBaseTableDescriptorException>(aReader, aIdent);
  // False means the section holds no child, and the caller leaves the descriptor it has just
  // removed absent.
  if (!aReader.ReadBoolean()) return nullptr;
  const std::u16string className = aReader.ReadString();
  // The class is searched only in aFamily. A name that is not found there stops the load with
  // nxRaiseClassNotSupported instead of returning null.
  const auto* cls = nxFindClassAs<Record>(aFamily, className);
  if (!cls) nxRaiseClassNotSupported<EnxBaseTableDescriptorException>(aIdent, className);
  return cls;
}

// The name comparisons for list entries, constraint names and caching-state idents go through this
// one function, so they all match in the same way.
bool IsName(std::u16string_view a, std::u16string_view b) noexcept { return platform::AsciiSameText(a, b); }

}  // namespace

std::u16string_view nxTableCachingStateIdent(TnxTableCachingState aValue) noexcept {
  // A value past tcsIsCache gives an empty view instead of an index beyond the three idents.
  return aValue <= tcsIsCache ? kCachingStateIdents[aValue] : std::u16string_view();
}

// ---- TnxBaseCustomDescriptor ----

TnxBaseCustomDescriptor::TnxBaseCustomDescriptor(TnxPersistent* aParent, std::u16string_view aName)
    : TnxDictionaryItem(aParent) {
  // The name is checked before it is stored, so no custom descriptor is ever built with an invalid
  // name.
  if (nxCheckIdentifier(aName, nxeInvalidName, false, true) != 0) throw EnxBaseCustomDescriptorException(nxeInvalidName);
  bcdName = aName;
}

void TnxBaseCustomDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  if (nxCheckIdentifier(bcdName, nxeInvalidName, false, true) != 0) throw EnxBaseCustomDescriptorException(nxeInvalidName);
}

bool TnxBaseCustomDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseCustomDescriptor*>(aItem);
  // The names are compared exactly here, so two custom descriptors whose names differ only in case
  // are unequal, even though IsName treats such names as duplicates.
  return other && bcdName == other->bcdName;
}

// ---- named child lists ----

namespace {

// What the nested tables and the custom descriptors share: a list of owned,
// named children written as class name, name and contents.
template <class Child, class Record, class E>
struct NamedList {
  // This is a reference to the owner's own vector, so each short-lived NamedList built inside an
  // owner's method reads and edits that owner's children directly. The const methods const_cast to
  // build one.
  std::vector<std::unique_ptr<Child>>& items;

  // Searches linearly for the first match, or returns -1. For example, with children "A" and "b",
  // looking up "B" gives 1.
  int32_t IndexOf(std::u16string_view aName) const noexcept {
    for (size_t i = 0; i < items.size(); ++i)
      if (IsName(items[i]->Name(), aName)) return static_cast<int32_t>(i);
    return -1;
  }
  // For example, At(2) on two children raises nxeInvalidDescriptorNumber with "Index out of
  // bounds: 2".
  Child* At(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= static_cast<int32_t>(items.size()))
      throw E(nxeInvalidDescriptorNumber, kTableDescriptorsIndexOutOfBounds, {aIndex});
    return items[static_cast<size_t>(aIndex)].get();
  }
  void Remove(int32_t aInx) {
    // An index out of range, including the -1 from a failed IndexOf, is ignored silently, so
    // removing an unknown name does nothing.
    if (aInx < 0 || aInx >= static_cast<int32_t>(items.size())) return;
    items.erase(items.begin() + aInx);
  }
  // Compares every pair, O(n²), and reports the later name of the first clashing pair it finds.
  // For example, with "x" at position 0 and "X" at position 3, the error names "X".
  void CheckDuplicates(std::u16string_view aMsg) const {
    for (size_t i = 1; i < items.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (IsName(items[i]->Name(), items[j]->Name())) throw E(nxeNameNotUnique, aMsg, {items[i]->Name()});
  }
  // The comparison goes by position, so the same children in a different order compare unequal.
  bool Equal(const std::vector<std::unique_ptr<Child>>& aOther) const {
    if (items.size() != aOther.size()) return false;
    for (size_t i = 0; i < items.size(); ++i)
      if (!items[i]->IsEqual(aOther[i].get())) return false;
    return true;
  }
  void Save(const TnxDictionaryItem& aOwner, TnxWriter& aWriter, uint32_t aClientVersion) const {
    if (aClientVersion < nxClientVersionIDs) throw E(nxeIncompatibleVersion);
    // The base-class save is called by qualified name so that it writes the owner's own item data
    // without recursing into the owner's override, which is what called Save.
    aOwner.TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // This writes the format marker that Load insists on.
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteInteger(static_cast<int32_t>(items.size()));
    for (const auto& item : items) {
      // Each child is written as class name, name, then contents. The name has to precede the
      // contents because the reader passes it to Create.
      aWriter.WriteString(item->ClassName());
      aWriter.WriteString(item->Name());
      item->SaveToWriter(aWriter, aClientVersion);
    }
  }
  void Load(TnxDictionaryItem& aOwner, TnxReader& aReader, const TnxRegisterableClass& aFamily,
            std::u16string_view aKindWord) {
    aOwner.TnxDictionaryItem::LoadFromReader(aReader);
    // Any marker other than 1, or a negative count, is rejected as an incompatible stream before
    // the children are touched.
    if (aReader.ReadInteger() != 1) throw E(nxeIncompatibleStream);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw E(nxeIncompatibleStream);
    // The existing children are discarded before reading. If the read fails part-way, only the
    // children read so far remain.
    items.clear();
    for (int32_t i = 0; i < count; ++i) {
      const std::u16string className = aReader.ReadString();
      const auto* cls = nxFindClassAs<Record>(aFamily, className);
      if (!cls) nxRaiseClassNotSupported<E>(aKindWord, className);
      const std::u16string name = aReader.ReadString();
      // Each child is created with the owner as its parent and then loads its own contents.
      // Duplicate names are not checked here; CheckDuplicates in CheckValid does that.
      items.push_back(cls->Create(&aOwner, name));
      items.back()->LoadFromReader(aReader);
    }
  }
};

using CustomList = NamedList<TnxBaseCustomDescriptor, TnxCustomDescriptorClass, EnxCustomDescsDescriptorException>;
using TableList = NamedList<TnxNestedTableDescriptor, TnxTableDescriptorClass, EnxTablesDescriptorException>;

}  // namespace

// ---- TnxCustomDescsDescriptor ----

TnxCustomDescsDescriptor::~TnxCustomDescsDescriptor() {
  while (!cdsCustoms.empty()) cdsCustoms.pop_back();
}

TnxBaseCustomDescriptor* TnxCustomDescsDescriptor::CustomDescriptor(int32_t aIndex) const {
  return CustomList{const_cast<std::vector<std::unique_ptr<TnxBaseCustomDescriptor>>&>(cdsCustoms)}.At(aIndex);
}

TnxBaseCustomDescriptor* TnxCustomDescsDescriptor::AddCustom(std::u16string_view aName,
                                                            const TnxCustomDescriptorClass* aClass) {
  // The read-only check comes before any validation or change, so a read-only descriptor refuses
  // even an invalid name with its own error.
  CheckReadOnly();
  if (nxCheckIdentifier(aName, nxeInvalidName, false, true) != 0)
    throw EnxCustomDescsDescriptorException(nxeInvalidName);
  // The duplicate test goes through IsName, so "Notes" blocks "NOTES".
  if (GetCustomDescriptorFromName(aName) >= 0)
    throw EnxCustomDescsDescriptorException(nxeNameNotUnique, u"Duplicated custom descriptor name: %s", {aName});
  // With no class given, the plain TnxBaseCustomDescriptor is created.
  if (!aClass) aClass = &TnxBaseCustomDescriptor::ClassInfo();
  cdsCustoms.push_back(aClass->Create(this, aName));
  return cdsCustoms.back().get();
}

void TnxCustomDescsDescriptor::RemoveCustom(int32_t aInx) {
  CheckReadOnly();
  // An out-of-range index is ignored by NamedList::Remove.
  CustomList{cdsCustoms}.Remove(aInx);
}

void TnxCustomDescsDescriptor::RemoveCustom(std::u16string_view aName) {
  CheckReadOnly();
  // An unknown name maps to -1, which RemoveCustom(int32_t) treats as nothing to remove.
  RemoveCustom(GetCustomDescriptorFromName(aName));
}

int32_t TnxCustomDescsDescriptor::GetCustomDescriptorFromName(std::u16string_view aName) const noexcept {
  return CustomList{const_cast<std::vector<std::unique_ptr<TnxBaseCustomDescriptor>>&>(cdsCustoms)}.IndexOf(aName);
}

void TnxCustomDescsDescriptor::Clear(bool aNotify) {
  TnxDictionaryItem::Clear(aNotify);
  // The children are cleared with the caller's notify flag and destroyed from last to first.
  while (!cdsCustoms.empty()) {
    cdsCustoms.back()->Clear(aNotify);
    cdsCustoms.pop_back();
  }
}

void TnxCustomDescsDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Duplicates are reported before any child validates itself.
  CustomList{cdsCustoms}.CheckDuplicates(u"Duplicated custom descriptor name: %s");
  for (auto& custom : cdsCustoms) custom->CheckValid(aForBuild);
}

bool TnxCustomDescsDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxCustomDescsDescriptor*>(aItem);
  return other &&
         CustomList{const_cast<std::vector<std::unique_ptr<TnxBaseCustomDescriptor>>&>(cdsCustoms)}.Equal(
             other->cdsCustoms);
}

void TnxCustomDescsDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  CustomList{const_cast<std::vector<std::unique_ptr<TnxBaseCustomDescriptor>>&>(cdsCustoms)}.Save(*this, aWriter,
                                                                                                   aClientVersion);
}

void TnxCustomDescsDescriptor::LoadFromReader(TnxReader& aReader) {
  // "CustomDescriptor" is the word that an unsupported-class error uses for these children.
  CustomList{cdsCustoms}.Load(*this, aReader, TnxBaseCustomDescriptor::ClassInfo(), u"CustomDescriptor");
}

// ---- TnxTablesDescriptor ----

TnxTablesDescriptor::~TnxTablesDescriptor() {
  while (!tsTables.empty()) tsTables.pop_back();
}

TnxNestedTableDescriptor* TnxTablesDescriptor::TableDescriptor(int32_t aIndex) const {
  return TableList{const_cast<std::vector<std::unique_ptr<TnxNestedTableDescriptor>>&>(tsTables)}.At(aIndex);
}

TnxNestedTableDescriptor* TnxTablesDescriptor::AddTable(std::u16string_view aName,
                                                       const TnxTableDescriptorClass* aClass) {
  CheckReadOnly();
  // The new table's name must be a valid identifier and must not match an existing table by
  // IsName.
  if (nxCheckIdentifier(aName, nxeInvalidTableName, false, true) != 0)
    throw EnxTablesDescriptorException(nxeInvalidTableName);
  if (GetTableIndexFromName(aName) >= 0)
    throw EnxTablesDescriptorException(nxeNameNotUnique, u"Duplicated table name: %s", {aName});
  // With no class given, a TnxNestedTableDescriptor is created.
  if (!aClass) aClass = &TnxNestedTableDescriptor::ClassInfo();
  tsTables.push_back(aClass->Create(this, aName));
  return tsTables.back().get();
}

void TnxTablesDescriptor::RemoveTable(int32_t aInx) {
  CheckReadOnly();
  TableList{tsTables}.Remove(aInx);
}

void TnxTablesDescriptor::RemoveTable(std::u16string_view aName) {
  CheckReadOnly();
  RemoveTable(GetTableIndexFromName(aName));
}

void TnxTablesDescriptor::RenameTable(std::u16string_view aOldName, std::u16string_view aNewName) {
  CheckReadOnly();
  // Only an exactly equal name returns early. For example, RenameTable("Orders", "ORDERS") goes
  // on, finds "Orders" itself as a match for "ORDERS", and raises nxeNameNotUnique.
  if (aOldName == aNewName) return;
  if (nxCheckIdentifier(aNewName, nxeInvalidTableName, false, true) != 0)
    throw EnxTablesDescriptorException(nxeInvalidTableName);
  if (GetTableIndexFromName(aNewName) >= 0)
    throw EnxTablesDescriptorException(nxeNameNotUnique, u"Duplicated table name: %s", {aNewName});
  // The new name is validated before the old name is looked up, so an unknown old name raises
  // nxeTableDoesNotExist only after the new name has passed.
  GetTableDescriptorFromName(aOldName)->ntdName = aNewName;
}

int32_t TnxTablesDescriptor::GetTableIndexFromName(std::u16string_view aName) const noexcept {
  return TableList{const_cast<std::vector<std::unique_ptr<TnxNestedTableDescriptor>>&>(tsTables)}.IndexOf(aName);
}

// Unlike GetTableIndexFromName, this raises nxeTableDoesNotExist instead of returning a sentinel.
TnxNestedTableDescriptor* TnxTablesDescriptor::GetTableDescriptorFromName(std::u16string_view aName) const {
  const int32_t i = GetTableIndexFromName(aName);
  if (i < 0) throw EnxTablesDescriptorException(nxeTableDoesNotExist);
  return tsTables[static_cast<size_t>(i)].get();
}

void TnxTablesDescriptor::GetTables(platform::TStringList& aStrings) const {
  aStrings.Clear();
  // The list receives each name with a pointer to the nested table, which stays owned by this
  // descriptor.
  for (const auto& table : tsTables) aStrings.AddObject(table->Name(), table.get());
}

bool TnxTablesDescriptor::HasAnyRefNrField() const {
  // This recurses, because each nested table checks its own fields and then its own nested tables.
  return std::any_of(tsTables.begin(), tsTables.end(), [](const auto& t) { return t->HasAnyRefNrField(); });
}

bool TnxTablesDescriptor::HasCachingSupport(TnxTableCachingState aState) const {
  return std::any_of(tsTables.begin(), tsTables.end(), [&](const auto& t) { return t->HasCachingSupport(aState); });
}

void TnxTablesDescriptor::Clear(bool aNotify) {
  TnxDictionaryItem::Clear(aNotify);
  while (!tsTables.empty()) tsTables.pop_back();
}

void TnxTablesDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Duplicate names are reported before each nested table validates its own subtree.
  TableList{tsTables}.CheckDuplicates(u"Duplicated table descriptor name: %s");
  for (auto& table : tsTables) table->CheckValid(aForBuild);
}

bool TnxTablesDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxTablesDescriptor*>(aItem);
  return other &&
         TableList{const_cast<std::vector<std::unique_ptr<TnxNestedTableDescriptor>>&>(tsTables)}.Equal(other->tsTables);
}

void TnxTablesDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TableList{const_cast<std::vector<std::unique_ptr<TnxNestedTableDescriptor>>&>(tsTables)}.Save(*this, aWriter,
                                                                                                aClientVersion);
}

void TnxTablesDescriptor::LoadFromReader(TnxReader& aReader) {
  TableList{tsTables}.Load(*this, aReader, TnxNestedTableDescriptor::ClassInfo(), u"TableDescriptor");
}

// ---- TnxBaseTableDescriptor ----

TnxBaseTableDescriptor::TnxBaseTableDescriptor(TnxPersistent* aParent) : TnxLocalizedDictionaryItem(aParent) {
  // This creates the three children every table keeps from construction on: fields, custom
  // descriptors and nested tables.
  btdCreateChildren();
}

// The TDeferChildren overload leaves those three null until btdCreateChildren runs. Most methods
// here dereference them unchecked, so they must be created before use.
TnxBaseTableDescriptor::TnxBaseTableDescriptor(TnxPersistent* aParent, TDeferChildren)
    : TnxLocalizedDictionaryItem(aParent) {}

void TnxBaseTableDescriptor::btdCreateChildren() {
  tdFieldsDescriptor = std::make_unique<TnxFieldsDescriptor>(this);
  tdCustomDescsDescriptor = std::make_unique<TnxCustomDescsDescriptor>(this);
  tdTablesDescriptor = std::make_unique<TnxTablesDescriptor>(this);
}

TnxBaseTableDescriptor::~TnxBaseTableDescriptor() { btdDestroyContents(); }

void TnxBaseTableDescriptor::btdDestroyContents() noexcept {
  // The constraint list holds raw pointers to fields and indices, so it is dropped before those
  // items are destroyed.
  tdConstraints.reset();
  // Listeners go before what they listen to: indices before the fields,
  // storage before the files at the root.
  tdCustomDescsDescriptor.reset();
  tdIndicesDescriptor.reset();
  tdInternalIndicesDescriptor.reset();
  tdTablesDescriptor.reset();
  tdRecordDescriptor.reset();
  tdBlobDescriptor.reset();
  tdAutoIncDescriptor.reset();
  tdFieldsDescriptor.reset();
}

TnxBaseRecordDescriptor* TnxBaseTableDescriptor::AddRecordDescriptor(const TnxRecordDescriptorClass* aClass) {
  CheckReadOnly();
  // The old descriptor is destroyed before the replacement is created, so both never exist at
  // once.
  tdRecordDescriptor.reset();
  if (!aClass) aClass = &TnxBaseRecordDescriptor::ClassInfo();
  // With no class given this is the plain record base, which has neither a heap nor compression.
  tdRecordDescriptor = aClass->Create(this, "Record");
  return tdRecordDescriptor.get();
}

void TnxBaseTableDescriptor::RemoveRecordDescriptor() {
  CheckReadOnly();
  tdRecordDescriptor.reset();
}

TnxBaseBlobDescriptor* TnxBaseTableDescriptor::AddBlobDescriptor(const TnxBlobDescriptorClass* aClass) {
  CheckReadOnly();
  tdBlobDescriptor.reset();
  // Blobs default to the heap variant, not the family base.
  if (!aClass) aClass = &TnxHeapBlobDescriptor::ClassInfo();
  tdBlobDescriptor = aClass->Create(this, "Blob");
  return tdBlobDescriptor.get();
}

void TnxBaseTableDescriptor::RemoveBlobDescriptor() {
  CheckReadOnly();
  tdBlobDescriptor.reset();
}

namespace {

template <class T>
std::unique_ptr<T> CreateIndices(const TnxIndicesDescriptorClass& aClass, TnxPersistent* aParent,
                                 std::string_view aHeaderSection) {
  // The class must inherit from T for the static_cast below to be valid. Otherwise
  // nxeInvalidDescriptor is raised, naming both classes.
  if (!aClass.InheritsFrom(T::ClassInfo()))
    throw EnxBaseTableDescriptorException(nxeInvalidDescriptor, u"%s is not a %s", {aClass.Name, T::ClassInfo().Name});
  // The family creator returns the base type, so ownership is released and re-wrapped as
  // unique_ptr<T>.
  return std::unique_ptr<T>(static_cast<T*>(aClass.Create(aParent, aHeaderSection).release()));
}

}  // namespace

TnxMainIndicesDescriptor* TnxBaseTableDescriptor::AddIndicesDescriptor(const TnxIndicesDescriptorClass* aClass) {
  CheckReadOnly();
  tdIndicesDescriptor.reset();
  tdIndicesDescriptor = CreateIndices<TnxMainIndicesDescriptor>(
      aClass ? *aClass : TnxMainIndicesDescriptor::ClassInfo(), this, "Indices");
  return tdIndicesDescriptor.get();
}

void TnxBaseTableDescriptor::RemoveIndicesDescriptor() {
  CheckReadOnly();
  if (!tdIndicesDescriptor) return;
  // The indices are cleared with notification before they are destroyed, which is a step
  // RemoveRecordDescriptor and the other removals do not take.
  tdIndicesDescriptor->Clear(true);
  tdIndicesDescriptor.reset();
}

TnxInternalIndicesDescriptor* TnxBaseTableDescriptor::AddInternalIndicesDescriptor(
    const TnxIndicesDescriptorClass* aClass) {
  CheckReadOnly();
  tdInternalIndicesDescriptor.reset();
  tdInternalIndicesDescriptor = CreateIndices<TnxInternalIndicesDescriptor>(
      aClass ? *aClass : TnxInternalIndicesDescriptor::ClassInfo(), this, "InternalIndices");
  return tdInternalIndicesDescriptor.get();
}

void TnxBaseTableDescriptor::RemoveInternalIndicesDescriptor() {
  CheckReadOnly();
  if (!tdInternalIndicesDescriptor) return;
  tdInternalIndicesDescriptor->Clear(true);
  tdInternalIndicesDescriptor.reset();
}

TnxBaseAutoIncDescriptor* TnxBaseTableDescriptor::AddAutoIncDescriptor(const TnxAutoIncDescriptorClass* aClass) {
  CheckReadOnly();
  tdAutoIncDescriptor.reset();
  if (!aClass) aClass = &TnxBaseAutoIncDescriptor::ClassInfo();
  tdAutoIncDescriptor = aClass->Create(this, "AutoInc");
  return tdAutoIncDescriptor.get();
}

void TnxBaseTableDescriptor::RemoveAutoIncDescriptor() {
  CheckReadOnly();
  tdAutoIncDescriptor.reset();
}

TnxMainIndicesDescriptor* TnxBaseTableDescriptor::EnsureIndicesDescriptor() {
  // A default main-indices descriptor is created only when none exists, and it goes through
  // AddIndicesDescriptor's read-only check.
  return tdIndicesDescriptor ? tdIndicesDescriptor.get() : AddIndicesDescriptor();
}

TnxInternalIndicesDescriptor* TnxBaseTableDescriptor::EnsureInternalIndicesDescriptor() {
  return tdInternalIndicesDescriptor ? tdInternalIndicesDescriptor.get() : AddInternalIndicesDescriptor();
}

void TnxBaseTableDescriptor::ClearContents(bool, bool aNotify) {
  // This runs in the same order as btdDestroyContents, with indices before fields. The first
  // argument is ignored, and neither the internal indices nor the caching state is touched.
  tdCustomDescsDescriptor->Clear(aNotify);
  RemoveIndicesDescriptor();
  tdFieldsDescriptor->Clear(aNotify);
  RemoveRecordDescriptor();
  RemoveBlobDescriptor();
  RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
  tdTablesDescriptor->Clear(aNotify);
}

void TnxBaseTableDescriptor::Clear(bool aNotify) {
  TnxLocalizedDictionaryItem::Clear(aNotify);
  ClearContents(false, aNotify);
}

int32_t TnxBaseTableDescriptor::GetFieldFromName(std::u16string_view aFieldName) const {
  return tdFieldsDescriptor->GetFieldFromName(aFieldName);
}

int32_t TnxBaseTableDescriptor::GetIndexFromName(std::u16string_view aIndexName) const {
  // Returns -1 when there are no indices at all, the same result as an unknown name.
  return tdIndicesDescriptor ? tdIndicesDescriptor->GetIndexFromName(aIndexName) : -1;
}

TnxBaseTableDescriptor* TnxBaseTableDescriptor::GetChild(std::u16string_view aChildName) {
  // Walks a path of colon-separated parts: "." stays put, ".." climbs to the enclosing table, and
  // any other part is a nested table's name. For example, from table T with nested A, which in
  // turn holds B, "A:B" returns B and "A:B:..:.." returns T. An empty path returns this table.
  TnxBaseTableDescriptor* table = this;
  // Bounded by the path: every step consumes one part of it.
  while (!aChildName.empty()) {
    const size_t colon = aChildName.find(u':');
    const std::u16string_view head = aChildName.substr(0, colon);
    aChildName = colon == std::u16string_view::npos ? std::u16string_view() : aChildName.substr(colon + 1);
    if (head == u".") continue;
    if (head == u"..") {
      TnxPersistent* parent = nullptr;
      // ".." at a table with no enclosing table raises nxeTableDoesNotExist.
      if (!table->FindParentOfType(TnxBaseTableDescriptor::ClassInfo(), parent))
        throw EnxBaseTableDescriptorException(nxeTableDoesNotExist);
      table = dynamic_cast<TnxBaseTableDescriptor*>(parent);
      continue;
    }
    // An unknown name, including the empty part that a doubled colon produces, raises
    // nxeTableDoesNotExist through GetTableDescriptorFromName.
    table = table->tdTablesDescriptor->GetTableDescriptorFromName(head);
  }
  return table;
}

bool TnxBaseTableDescriptor::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType,
                                                         TnxDictionaryItem*& aDescriptor, TnxDictionaryItem* aFrom) {
  const std::pair<const TnxRegisterableClass*, TnxDictionaryItem*> children[] = {
      {&TnxTablesDescriptor::ClassInfo(), tdTablesDescriptor.get()},
      {&TnxCustomDescsDescriptor::ClassInfo(), tdCustomDescsDescriptor.get()},
      {&TnxFieldsDescriptor::ClassInfo(), tdFieldsDescriptor.get()},
      {&TnxMainIndicesDescriptor::ClassInfo(), tdIndicesDescriptor.get()},
      {&TnxInternalIndicesDescriptor::ClassInfo(), tdInternalIndicesDescriptor.get()},
      {&TnxBaseBlobDescriptor::ClassInfo(), tdBlobDescriptor.get()},
      {&TnxBaseRecordDescriptor::ClassInfo(), tdRecordDescriptor.get()},
      {&TnxBaseAutoIncDescriptor::ClassInfo(), tdAutoIncDescriptor.get()},
  };
  // The first entry whose class aType inherits from wins, and it answers true even when that child
  // is null. For example, asking for TnxHeapRecordDescriptor matches the TnxBaseRecordDescriptor
  // entry and returns tdRecordDescriptor, whatever its actual class.
  for (const auto& [cls, child] : children)
    if (aType.InheritsFrom(*cls)) {
      aDescriptor = child;
      return true;
    }
  return TnxLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TnxBaseTableDescriptor::AddConstraintName(TnxDictionaryItem* aItem, std::u16string_view aName) {
  // The list is allocated on first use, and a null tdConstraints means there are no constraint
  // names.
  if (!tdConstraints) tdConstraints = std::make_unique<std::vector<std::pair<std::u16string, TnxDictionaryItem*>>>();
  auto& list = *tdConstraints;
  // The list is kept sorted by AsciiCompareText. For example, with "a" and "c" present, "B" is
  // inserted between them.
  auto at = std::lower_bound(list.begin(), list.end(), aName, [](const auto& entry, std::u16string_view name) {
    return platform::AsciiCompareText(entry.first, name) < 0;
  });
  // The entry at the insertion point is the only possible clash, so comparing it alone rejects a
  // name that is already used in any case.
  if (at != list.end() && IsName(at->first, aName))
    throw EnxBaseTableDescriptorException(nxeNameNotUnique, u"Constraint name already in use: \"%s\"", {aName});
  list.insert(at, {std::u16string(aName), aItem});
}

void TnxBaseTableDescriptor::RemoveConstraintName(TnxDictionaryItem*, std::u16string_view aName) {
  if (!tdConstraints) return;
  // Entries are matched by name only; the item argument is not used.
  std::erase_if(*tdConstraints, [&](const auto& entry) { return IsName(entry.first, aName); });
  if (tdConstraints->empty()) tdConstraints.reset();
}

TnxDictionaryItem* TnxBaseTableDescriptor::GetConstraintByName(std::u16string_view aName) const {
  // This searches linearly even though the list is sorted.
  if (tdConstraints)
    for (const auto& [name, item] : *tdConstraints)
      if (IsName(name, aName)) return item;
  return nullptr;
}

void TnxBaseTableDescriptor::GetConstraints(platform::TStringList& aStrings) const {
  // The list is cleared and filled between BeginUpdate and EndUpdate.
  aStrings.BeginUpdate();
  aStrings.Clear();
  if (tdConstraints)
    for (const auto& entry : *tdConstraints) aStrings.Add(entry.first);
  aStrings.EndUpdate();
}

bool TnxBaseTableDescriptor::IsFieldDescValid(const TnxFieldDescriptor& aFieldDesc) const {
  const TnxDictionaryItem* owner = GetConstraintByName(aFieldDesc.ConstraintName());
  // The field is valid when it has no constraint name, when the name is unclaimed, or when the
  // field itself is the item that claimed it.
  return aFieldDesc.ConstraintName().empty() || !owner || owner == &aFieldDesc;
}

bool TnxBaseTableDescriptor::IsIndexDescValid(const TnxIndexDescriptor& aIndexDesc) const {
  const TnxDictionaryItem* owner = GetConstraintByName(aIndexDesc.ConstraintName());
  return aIndexDesc.ConstraintName().empty() || !owner || owner == &aIndexDesc;
}

bool TnxBaseTableDescriptor::HasAnyRefNrField() const {
  int32_t field = -1;
  // The field number that HasRefNrField returns is not used here; only whether the field exists
  // matters, here or in any nested table.
  return tdFieldsDescriptor->HasRefNrField(field) || tdTablesDescriptor->HasAnyRefNrField();
}

bool TnxBaseTableDescriptor::HasCachingSupport(TnxTableCachingState aState) const {
  // tcsNone asks for any caching at all. For example, a tcsCacheable table answers true for
  // tcsNone and tcsCacheable but, for tcsIsCache, answers only as its nested tables do.
  if (tdCachingState != tcsNone && (aState == tcsNone || aState == tdCachingState)) return true;
  return tdTablesDescriptor->HasCachingSupport(aState);
}

uint32_t TnxBaseTableDescriptor::tdGetKeyLen(int32_t aInx) const {
  // A missing indices descriptor and a bad index both raise the same out-of-bounds error, carrying
  // aInx.
  if (!tdIndicesDescriptor || aInx < 0 || aInx >= tdIndicesDescriptor->IndexCount())
    throw EnxBaseTableDescriptorException(nxeInvalidDescriptorNumber, kTableDescriptorsIndexOutOfBounds, {aInx});
  return tdIndicesDescriptor->IndexDescriptor(aInx)->KeyDescriptor()->KeyLen();
}

uint32_t TnxBaseTableDescriptor::tdGetBookmarkSize(int32_t aInx) const {
  // Without indices, the size is the bare overhead whatever aInx is. With indices, a bad aInx
  // raises an error from tdGetKeyLen.
  if (!tdIndicesDescriptor) return nxBookmarkOverhead;
  return tdGetKeyLen(aInx) + nxBookmarkOverhead;
}

uint32_t TnxBaseTableDescriptor::GetMaxKeyLen() const {
  // While the cache is active, this returns the length stored by ActivateCache. Otherwise it is
  // the largest key length over all indices, or 0 with none.
  if (CacheActive()) return tdMaxKeyLen;
  uint32_t result = 0;
  if (tdIndicesDescriptor)
    for (int32_t i = 0; i < tdIndicesDescriptor->IndexCount(); ++i) result = std::max(result, tdGetKeyLen(i));
  return result;
}

void TnxBaseTableDescriptor::ActivateCache() {
  if (CacheActive()) return;
  // This has to run before the base activation. Once CacheActive is true, GetMaxKeyLen would
  // return the old tdMaxKeyLen instead of computing a new one.
  tdMaxKeyLen = GetMaxKeyLen();
  TnxLocalizedDictionaryItem::ActivateCache();
}

bool TnxBaseTableDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseTableDescriptor*>(aItem);
  // Each child must be absent on both sides or equal, and the caching states must match.
  return other && tdCachingState == other->tdCachingState &&
         nxBothAbsentOrEqual(tdFieldsDescriptor.get(), other->tdFieldsDescriptor.get()) &&
         nxBothAbsentOrEqual(tdRecordDescriptor.get(), other->tdRecordDescriptor.get()) &&
         nxBothAbsentOrEqual(tdBlobDescriptor.get(), other->tdBlobDescriptor.get()) &&
         nxBothAbsentOrEqual(tdAutoIncDescriptor.get(), other->tdAutoIncDescriptor.get()) &&
         nxBothAbsentOrEqual(tdIndicesDescriptor.get(), other->tdIndicesDescriptor.get()) &&
         nxBothAbsentOrEqual(tdInternalIndicesDescriptor.get(),
                                              other->tdInternalIndicesDescriptor.get()) &&
         nxBothAbsentOrEqual(tdCustomDescsDescriptor.get(), other->tdCustomDescsDescriptor.get()) &&
         nxBothAbsentOrEqual(tdTablesDescriptor.get(), other->tdTablesDescriptor.get());
}

void TnxBaseTableDescriptor::CheckValid(bool aForBuild) {
  TnxLocalizedDictionaryItem::CheckValid(aForBuild);
  // The fields and record descriptors are required. Blob, indices, internal indices and autoinc
  // are validated only when present.
  if (!tdFieldsDescriptor)
    throw EnxBaseTableDescriptorException(nxeInvalidRecordStructure, u"FieldsDescriptor requires a minimum of one field");
  if (!tdRecordDescriptor)
    throw EnxBaseTableDescriptorException(nxeInvalidDescriptor, u"A record descriptor is required");
  tdFieldsDescriptor->CheckValid(aForBuild);
  tdRecordDescriptor->CheckValid(aForBuild);
  if (tdBlobDescriptor) tdBlobDescriptor->CheckValid(aForBuild);
  if (tdIndicesDescriptor) tdIndicesDescriptor->CheckValid(aForBuild);
  if (tdInternalIndicesDescriptor) tdInternalIndicesDescriptor->CheckValid(aForBuild);
  if (tdAutoIncDescriptor) tdAutoIncDescriptor->CheckValid(aForBuild);
  tdCustomDescsDescriptor->CheckValid(aForBuild);
  tdTablesDescriptor->CheckValid(aForBuild);
}

void TnxBaseTableDescriptor::AssignOnlyFields(const TnxBaseTableDescriptor& aSource) {
  CheckReadOnly();
  // The current contents are cleared without notification. Then only the locale, fields and nested
  // tables are copied, each with its source's class.
  ClearContents(false, false);
  if (const TnxLocaleDescriptor* locale = aSource.LocaleDescriptor())
    AddLocaleDescriptor(&static_cast<const TnxLocaleDescriptorClass&>(locale->ClassType()))->Assign(locale);
  const TnxFieldsDescriptor& fields = aSource.FieldsDescriptor();
  for (int32_t i = 0; i < fields.FieldCount(); ++i) {
    const TnxFieldDescriptor& source = *fields.FieldDescriptor(i);
    TnxFieldDescriptor* field = tdFieldsDescriptor->AddField(
        source.Name(), source.Desc(), source.FieldType(), source.Units(), source.DecPl(), false,
        &static_cast<const TnxFieldDescriptorClass&>(source.ClassType()));
    if (const TnxLocaleDescriptor* locale = source.LocaleDescriptor())
      field->AddLocaleDescriptor(&static_cast<const TnxLocaleDescriptorClass&>(locale->ClassType()))->Assign(locale);
  }
  const TnxTablesDescriptor& tables = aSource.TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    const TnxNestedTableDescriptor& source = *tables.TableDescriptor(i);
    // Each nested table copies its own fields and nested tables recursively in the same way.
    tdTablesDescriptor->AddTable(source.Name(), &static_cast<const TnxTableDescriptorClass&>(source.ClassType()))
        ->AssignOnlyFields(source);
  }
  // The cast relies on the class record of TnxHeapRecordDescriptor creating that type. Every copy
  // ends up with a "Variable" heap record compressed with "Smart", whatever record storage the
  // source had.
  auto* record = static_cast<TnxHeapRecordDescriptor*>(AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(u"Smart");
}

bool TnxBaseTableDescriptor::HasInternalIndex() const noexcept {
  // An internal-indices descriptor with no indices counts as having none.
  return tdInternalIndicesDescriptor && tdInternalIndicesDescriptor->IndexCount() > 0;
}

bool TnxBaseTableDescriptor::TreeHasInternalIndices() const {
  if (HasInternalIndex()) return true;
  for (int32_t i = 0; i < tdTablesDescriptor->TableCount(); ++i)
    if (tdTablesDescriptor->TableDescriptor(i)->TreeHasInternalIndices()) return true;
  return false;
}

std::vector<std::u16string> TnxBaseTableDescriptor::StreamCustomStrings() const {
  // The caching state is added to the lines being streamed under $CachingState; for example,
  // tcsCacheable is written as "tcsCacheable".
  std::vector<std::u16string> lines = TnxLocalizedDictionaryItem::StreamCustomStrings();
  nxSetLineValue(lines, kTableDescriptorsCachingState, nxTableCachingStateIdent(tdCachingState));
  return lines;
}

void TnxBaseTableDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Clients older than nxClientVersionIDs are refused before anything is written.
  if (aClientVersion < nxClientVersionIDs) throw EnxBaseTableDescriptorException(nxeIncompatibleVersion);
  TnxLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  const bool internal = HasInternalIndex();
  // Layout 2 is used only when internal indices exist and the client is at least version 47005.
  // For example, a table with an internal index saved for client 47004 gets layout 1, loses that
  // section, and sets nxDictInfoStripped.
  const int32_t layout = internal && aClientVersion >= kTableDescriptorsClientVersionInternalIndices ? 2 : 1;
  // The flag is only ever set here, never cleared.
  if (internal && layout == 1) nxDictInfoStripped = true;
  aWriter.WriteInteger(layout);
  aWriter.WriteIdent(u"LocaleDescriptor");
  SaveLocaleToWriter(aWriter, aClientVersion);
  // This section order is fixed, and LoadFromReader expects exactly this sequence.
  WriteSection(aWriter, u"RecordDescriptor", tdRecordDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"BlobDescriptor", tdBlobDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"FieldsDescriptor", tdFieldsDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"IndicesDescriptor", tdIndicesDescriptor.get(), aClientVersion);
  if (layout == 2)
    WriteSection(aWriter, u"InternalIndicesDescriptor", tdInternalIndicesDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"AutoIncDescriptor", tdAutoIncDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"CustomDescsDescriptor", tdCustomDescsDescriptor.get(), aClientVersion);
  WriteSection(aWriter, u"TablesDescriptor", tdTablesDescriptor.get(), aClientVersion);
}

void TnxBaseTableDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t layout = aReader.ReadInteger();
  // Only layouts 1 and 2 are accepted.
  if (layout < 1 || layout > 2) throw EnxBaseTableDescriptorException(nxeIncompatibleStream);
  ExpectIdent<EnxBaseTableDescriptorException>(aReader, u"LocaleDescriptor");
  // Each optional child is removed first, then re-created from its section only if the section
  // holds one. A table therefore never keeps an old child that the stream says is absent.
  RemoveLocaleDescriptor();
  LoadLocaleFromReader(aReader);

  RemoveRecordDescriptor();
  if (const auto* cls =
          ReadSectionClass<TnxRecordDescriptorClass>(aReader, u"RecordDescriptor", TnxBaseRecordDescriptor::ClassInfo()))
    AddRecordDescriptor(cls)->LoadFromReader(aReader);
  RemoveBlobDescriptor();
  if (const auto* cls =
          ReadSectionClass<TnxBlobDescriptorClass>(aReader, u"BlobDescriptor", TnxBaseBlobDescriptor::ClassInfo()))
    AddBlobDescriptor(cls)->LoadFromReader(aReader);
  // Fields, custom descriptors and nested tables are always present, so they are loaded into the
  // children that already exist.
  ReadFixedSection(aReader, u"FieldsDescriptor", *tdFieldsDescriptor);
  RemoveIndicesDescriptor();
  if (const auto* cls = ReadSectionClass<TnxIndicesDescriptorClass>(aReader, u"IndicesDescriptor",
                                                                    TnxMainIndicesDescriptor::ClassInfo()))
    AddIndicesDescriptor(cls)->LoadFromReader(aReader);
  // With layout 1, the current internal-indices descriptor is neither removed nor replaced.
  if (layout == 2) {
    RemoveInternalIndicesDescriptor();
    if (const auto* cls = ReadSectionClass<TnxIndicesDescriptorClass>(aReader, u"InternalIndicesDescriptor",
                                                                      TnxInternalIndicesDescriptor::ClassInfo()))
      AddInternalIndicesDescriptor(cls)->LoadFromReader(aReader);
  }
  RemoveAutoIncDescriptor();
  if (const auto* cls = ReadSectionClass<TnxAutoIncDescriptorClass>(aReader, u"AutoIncDescriptor",
                                                                    TnxBaseAutoIncDescriptor::ClassInfo()))
    AddAutoIncDescriptor(cls)->LoadFromReader(aReader);
  ReadFixedSection(aReader, u"CustomDescsDescriptor", *tdCustomDescsDescriptor);
  ReadFixedSection(aReader, u"TablesDescriptor", *tdTablesDescriptor);

  // A missing or unrecognised $CachingState leaves the table at tcsNone. The text is matched
  // without regard to case.
  tdCachingState = tcsNone;
  if (HasCustomStrings()) {
    const std::u16string state = CustomStrings().Values(kTableDescriptorsCachingState);
    for (int s = tcsNone; s <= tcsIsCache; ++s)
      if (IsName(state, kCachingStateIdents[s])) tdCachingState = static_cast<TnxTableCachingState>(s);
  }
}

// ---- caching ----

namespace {

// These are names of internal indices: IsCacheable looks them up, and MakeCacheable and
// MarkInCache create them.
constexpr std::u16string_view kGraveyardLSN = u"$GraveyardLSN";
constexpr std::u16string_view kGraveyardRefNr = u"$GraveyardRefNr";
constexpr std::u16string_view kCachedBlobs = u"$CachedBlobs";
constexpr std::u16string_view kBlobNrCounter = u"$BlobNrCounter";

// What a table gains to become cacheable says so.
void MarkImplicit(TnxDictionaryItem& aItem) { aItem.CustomStrings().SetValues(u"$Implicit", u"$Cacheable"); }

// Releases the info on every exit from the caller, including an exception. IsCacheable releases
// any earlier value itself before it allocates.
class CacheableInfoHolder {
public:
  CacheableInfoHolder() = default;
  ~CacheableInfoHolder() { nxReleaseCacheableInfo(p); }
  CacheableInfoHolder(const CacheableInfoHolder&) = delete;
  CacheableInfoHolder& operator=(const CacheableInfoHolder&) = delete;
  TnxCacheableInfo* p = nullptr;
};

}  // namespace

bool TnxBaseTableDescriptor::IsCacheable(TnxCacheableInfo*& aCachableInfo, TnxTableCachingState aState,
                                         bool aAcceptCachable) {
  // A fresh info object is allocated on every call, even when the answer is false, and the caller
  // owns it.
  nxReleaseCacheableInfo(aCachableInfo);
  aCachableInfo = nxNewCacheableInfo();
  TnxCacheableInfo& info = *aCachableInfo;
  tdFieldsDescriptor->GetSpecialFieldsInfo(info.ciSFI);
  const TnxIndexDupsSet dups =
      aState == tcsIsCache ? nxIndexDupsBit(idAll) : TnxIndexDupsSet(nxIndexDupsBit(idNone) | nxIndexDupsBit(idNull));
  int32_t modifyLSN = -1, insertLSN = -1, refNr = -1;
  const bool hasModifyLSN = tdFieldsDescriptor->HasModifyLSNField(modifyLSN);
  if (hasModifyLSN && tdIndicesDescriptor) tdIndicesDescriptor->HasIndex({modifyLSN}, info.ciModifyLSNIndex, dups);
  if (tdInternalIndicesDescriptor) {
    info.ciGraveyardLSNIndex = tdInternalIndicesDescriptor->GetIndexFromName(kGraveyardLSN);
    info.ciGraveyardRefNrIndex = tdInternalIndicesDescriptor->GetIndexFromName(kGraveyardRefNr);
    info.ciCachedBlobsIndex = tdInternalIndicesDescriptor->GetIndexFromName(kCachedBlobs);
    info.ciBlobNrCounterIndex = tdInternalIndicesDescriptor->GetIndexFromName(kBlobNrCounter);
  }
  // Every state needs a ModifyLSN field with a matching index, an InsertLSN field and a RefNr
  // field.
  if (!hasModifyLSN || info.ciModifyLSNIndex < 0 || !tdFieldsDescriptor->HasInsertLSNField(insertLSN) ||
      !tdFieldsDescriptor->HasRefNrField(refNr))
    return false;
  // Apart from the cache state, the graveyard LSN, graveyard RefNr and blob-counter internal
  // indices are also required.
  if (aState != tcsIsCache &&
      (info.ciGraveyardLSNIndex < 0 || info.ciGraveyardRefNrIndex < 0 || info.ciBlobNrCounterIndex < 0))
    return false;
  switch (aState) {
    // tcsNone asks whether the table could be cacheable, which is true for any table that is not
    // already a cache.
    case tcsNone:
      return tdCachingState != tcsIsCache;
    case tcsCacheable:
      return tdCachingState == tcsCacheable;
    case tcsIsCache: {
      TnxBlobFields blobs;
      // A cache with blob fields also needs the $CachedBlobs index. aAcceptCachable lets a table
      // that is still only cacheable pass, as MarkInCache requires before it changes the state.
      if (info.ciCachedBlobsIndex < 0 && tdFieldsDescriptor->HasBlobFields(blobs)) return false;
      return aAcceptCachable ? tdCachingState == tcsCacheable || tdCachingState == tcsIsCache
                             : tdCachingState == tcsIsCache;
    }
  }
  // This is reached only for values outside the three enumerators.
  return false;
}

void TnxBaseTableDescriptor::MakeCacheable(bool aCanChange) {
  // A cache cannot be turned back into a cacheable table.
  if (tdCachingState == tcsIsCache)
    throw EnxBaseTableDescriptorException(nxeCapabilityNotSupported, u"Can't make a InCache table Cachable");
  CacheableInfoHolder info;
  bool cacheable = IsCacheable(info.p, tcsNone, false);
  // Only a key that never holds a null serves as the ModifyLSN index.
  if (cacheable &&
      !dynamic_cast<TnxNoNullCompKeyDescriptor*>(
          tdIndicesDescriptor->IndexDescriptor(info.p->ciModifyLSNIndex)->KeyDescriptor()))
    cacheable = false;
  // Nothing is added unless the caller allows changes. Without them, an unfit table fails the
  // re-check below.
  if (!cacheable && aCanChange) {
    TnxFieldsDescriptor& fields = *tdFieldsDescriptor;
    // Each added field is marked $Implicit so it can be recognised as added for caching.
    auto addField = [&](std::u16string_view aName, TnxFieldType aType) {
      TnxFieldDescriptor* field = fields.AddField(aName, u"", aType, 20, 0, false);
      MarkImplicit(*field);
      return field;
    };
    int32_t field = -1;
    // With no usable ModifyLSN index, the field is added when missing, with a next-LSN default,
    // and a no-null composite key index "$ModifyLSN" is built over it.
    if (info.p->ciModifyLSNIndex < 0) {
      if (!fields.HasModifyLSNField(field)) {
        TnxFieldDescriptor* lsn = addField(u"$ModifyLSN", nxtInt64);
        lsn->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo());
        field = lsn->Number();
      }
      TnxIndexDescriptor* index =
          EnsureIndicesDescriptor()->AddIndex(u"$ModifyLSN", 0, idNone, u"", &TnxNoNullCompKeyDescriptor::ClassInfo());
      static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
      MarkImplicit(*index);
    } else {
      // This fills the field number for the rebuilt key; the index exists, so the field does too.
      fields.HasModifyLSNField(field);
      const int32_t at = info.p->ciModifyLSNIndex;
      TnxIndexDescriptor* old = tdIndicesDescriptor->IndexDescriptor(at);
      if (!dynamic_cast<TnxNoNullCompKeyDescriptor*>(old->KeyDescriptor())) {
        const std::u16string name = old->Name(), desc = old->Desc();
        const int32_t file = old->FileNumber();
        const TnxIndexDups dupsSetting = old->Dups();
        // The index is removed and re-inserted at the same position with the same name,
        // description, file and duplicates setting, so no other index changes its number.
        tdIndicesDescriptor->RemoveIndex(at);
        TnxIndexDescriptor* index = tdIndicesDescriptor->InsertIndexAt(at, name, file, dupsSetting, desc,
                                                                       &TnxNoNullCompKeyDescriptor::ClassInfo());
        static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
      }
    }
    // $InsertLSN also takes the next LSN, but with SetApplyOnModify(false), unlike $ModifyLSN.
    if (!fields.HasInsertLSNField(field))
      addField(u"$InsertLSN", nxtInt64)
          ->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo())
          ->SetApplyOnModify(false);
    // Only the internal indices that are missing are added, and EnsureInternalIndicesDescriptor
    // creates their container on first need.
    for (std::u16string_view name : {kGraveyardLSN, kGraveyardRefNr, kBlobNrCounter})
      if (EnsureInternalIndicesDescriptor()->GetIndexFromName(name) < 0)
        MarkImplicit(*tdInternalIndicesDescriptor->AddIndex(name, 0, idNone, u"", &TnxInt64KeyDescriptor::ClassInfo()));
    if (!fields.HasRefNrField(field)) addField(u"$RefNr", nxtRefNr);
  }
  // The re-check also raises when aCanChange was false and the table was not already cacheable.
  if (!IsCacheable(info.p, tcsNone, false))
    throw EnxBaseTableDescriptorException(nxeCapabilityNotSupported, u"Failed to make table cachable");
  CheckReadOnly();
  // The state changes only after the re-check and the read-only check have both passed.
  tdCachingState = tcsCacheable;
}

void TnxBaseTableDescriptor::MarkInCache(bool aSilent) {
  // A table that is already a cache is left untouched, so repeated calls do nothing.
  if (tdCachingState == tcsIsCache) return;
  CheckReadOnly();
  // The loop runs from the back so that RemoveTable(i) never shifts a nested table that is still
  // to be visited. A nested table that fails to become a cache is dropped; with aSilent false, it
  // raises first.
  for (int32_t i = tdTablesDescriptor->TableCount() - 1; i >= 0; --i) {
    TnxNestedTableDescriptor* table = tdTablesDescriptor->TableDescriptor(i);
    table->MarkInCache(aSilent);
    if (table->CachingState() != tcsIsCache) tdTablesDescriptor->RemoveTable(i);
  }
  if (tdIndicesDescriptor) tdIndicesDescriptor->PrepareForCache();
  tdFieldsDescriptor->PrepareForCache();
  // Custom descriptors are discarded, and the record storage is replaced with a "Variable" heap
  // record using "Compressor" compression with type 11.
  tdCustomDescsDescriptor->Clear(false);
  auto* record = static_cast<TnxHeapRecordDescriptor*>(AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record->SetRecordEngine(u"Variable");
  TnxBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(11);
  // The internal indices are rebuilt from nothing, and only $CachedBlobs is added, and only when
  // blob fields exist. The graveyard and blob-counter indices of a cacheable table do not survive.
  RemoveInternalIndicesDescriptor();
  TnxBlobFields blobs;
  if (tdFieldsDescriptor->HasBlobFields(blobs))
    AddInternalIndicesDescriptor()->AddIndex(kCachedBlobs, 0, idNone, u"", &TnxBlobCacheKeyDescriptor::ClassInfo());
  CacheableInfoHolder info;
  // The check accepts a cacheable table, because tdCachingState is still tcsCacheable at this
  // point.
  if (IsCacheable(info.p, tcsIsCache, true)) {
    tdCachingState = tcsIsCache;
    return;
  }
  // The table has already been reshaped by now. On failure it either raises or quietly drops to
  // tcsNone.
  if (!aSilent)
    throw EnxBaseTableDescriptorException(nxeCapabilityNotSupported, u"Only Cachable tables can be marked as InCache");
  tdCachingState = tcsNone;
}

// ---- TnxNestedTableDescriptor ----

TnxNestedTableDescriptor::TnxNestedTableDescriptor(TnxPersistent* aParent, std::u16string_view aName)
    : TnxBaseTableDescriptor(aParent) {
  // The base constructor has already created the three children by the time the name is checked.
  // An invalid name raises nxeInvalidTableName.
  if (nxCheckIdentifier(aName, nxeInvalidTableName, false, true) != 0)
    throw EnxNestedTableDescriptorException(nxeInvalidTableName);
  ntdName = aName;
}

std::u16string TnxNestedTableDescriptor::btdFullName() const {
  TnxPersistent* parent = nullptr;
  // A table with no enclosing table returns just its own name. Otherwise the name is the parent's
  // btdFullName, a colon, and this name; for example, a parent whose full name is P and a child B
  // give "P:B".
  if (!FindParentOfType(TnxBaseTableDescriptor::ClassInfo(), parent)) return ntdName;
  return dynamic_cast<TnxBaseTableDescriptor*>(parent)->btdFullName() + u":" +
         ntdName;
}

bool TnxNestedTableDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTableDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxNestedTableDescriptor*>(aItem);
  // The names compare through IsName here, so nested tables whose names differ only in case can be
  // equal, unlike custom descriptors.
  return other && IsName(ntdName, other->ntdName);
}

}  // namespace revurov
