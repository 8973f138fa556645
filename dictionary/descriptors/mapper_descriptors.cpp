/*
 * Stores and rebuilds record-mapper and table-mapper descriptors through tagged streams.
 * WriteToWriter writes a descriptor's class identifier and then its contents through the virtual
 * SaveToWriter. CreateFromReader reads that identifier back, looks it up in a class family,
 * creates the object and lets its LoadFromReader consume the rest. A table mapper owns an optional
 * record mapper and an ordered list of named child table mappers, each of which points back to it
 * through btmdParent. The whole tree is written and read recursively, and Duplicate copies a
 * descriptor by writing it to a memory stream and reading it back into a fresh object of the same
 * class.
 */
#include "dictionary/descriptors/mapper_descriptors.h"

#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/text.h"

namespace revurov {

constinit TnxClassRegistry nxRecordMapperDescriptorClasses;
constinit TnxClassRegistry nxTableMapperDescriptorClasses;

namespace {

// Reads the class identifier and builds an object of that class of
// aFamily's family; a failed read frees it again.
template <class Base, class Record, class E>
std::unique_ptr<Base> CreateNamed(TnxReader& aReader, const Record& aFamily, std::u16string_view aKindWord) {
  const std::u16string className = aReader.ReadIdent();
  // The identifier written by WriteToWriter comes first. An unknown name, or a class record
  // without a Create function, raises before anything is built.
  const auto* cls = nxFindClassAs<Record>(aFamily, className);
  if (!cls || !cls->Create) nxRaiseClassNotSupported<E>(aKindWord, className);
  // The new item is owned by a unique_ptr, so if LoadFromReader throws, the half-read object is
  // freed as the exception leaves.
  std::unique_ptr<Base> item = cls->Create();
  item->LoadFromReader(aReader);
  return item;
}

// A copy through a stream at the library's own version.
template <class Base, class Record>
std::unique_ptr<Base> Copied(const Base& aSource) {
  TnxMemoryStream stream;
  {
    // The writer is scoped so its destructor has run before the stream is rewound and read back.
    TnxWriter writer(stream);
    // Writing at nxLibraryVersion, rather than at some older client's version, produces the layout
    // this code itself reads back.
    aSource.SaveToWriter(writer, nxLibraryVersion);
  }
  stream.SetPosition(0);
  // The copy is built from the source's own class record, since SaveToWriter writes only contents
  // and no class identifier. The static_cast relies on ClassType() returning this family's record
  // type.
  std::unique_ptr<Base> copy = static_cast<const Record&>(aSource.ClassType()).Create();
  TnxReader reader(stream);
  copy->LoadFromReader(reader);
  return copy;
}

}  // namespace

// ---- TnxBaseRecordMapperDescriptor ----

void TnxBaseRecordMapperDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t) const {
  // This version marker is the whole content of a base record mapper, and LoadFromReader rejects
  // any other value.
  aWriter.WriteInteger(int32_t{1});
}

void TnxBaseRecordMapperDescriptor::LoadFromReader(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EnxBaseRecordMapperDescriptorException(nxeIncompatibleStream);
}

// The class identifier comes first so CreateFromReader can pick the class before the actual type's
// SaveToWriter writes the contents.
void TnxBaseRecordMapperDescriptor::WriteToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  aWriter.WriteIdent(ClassName());
  SaveToWriter(aWriter, aClientVersion);
}

std::unique_ptr<TnxBaseRecordMapperDescriptor> TnxBaseRecordMapperDescriptor::CreateFromReader(
    TnxReader& aReader, const TnxRecordMapperDescriptorClass& aFamily) {
  // The kind word appears only in the error raised for an unsupported class name.
  return CreateNamed<TnxBaseRecordMapperDescriptor, TnxRecordMapperDescriptorClass,
                     EnxBaseRecordMapperDescriptorException>(aReader, aFamily, u"RecordMapperDescriptor");
}

std::unique_ptr<TnxBaseRecordMapperDescriptor> TnxBaseRecordMapperDescriptor::Duplicate() const {
  return Copied<TnxBaseRecordMapperDescriptor, TnxRecordMapperDescriptorClass>(*this);
}

// ---- TnxBaseTableMapperDescriptor ----

TnxBaseTableMapperDescriptor::~TnxBaseTableMapperDescriptor() { Clear(); }

TnxBaseTableMapperDescriptor* TnxBaseTableMapperDescriptor::TableDescriptor(int32_t aIndex) const {
  // Valid indexes are 0 to TableCount()-1. For example, with 3 tables both 3 and -1 raise
  // nxeInvalidDescriptorNumber.
  if (aIndex < 0 || aIndex >= TableCount())
    throw EnxBaseTableMapperDescriptorException(nxeInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
  return btmdTables[static_cast<size_t>(aIndex)].get();
}

TnxBaseRecordMapperDescriptor* TnxBaseTableMapperDescriptor::AddRecordMapper(
    const TnxRecordMapperDescriptorClass* aClass) {
  // The old record mapper is freed before the new one is created, so a failing Create leaves the
  // table with none.
  btmdRecordMapper.reset();
  if (!aClass) aClass = &TnxBaseRecordMapperDescriptor::ClassInfo();
  btmdRecordMapper = aClass->Create();
  return btmdRecordMapper.get();
}

TnxBaseTableMapperDescriptor* TnxBaseTableMapperDescriptor::AddTable(std::u16string_view aName,
                                                                     const TnxTableMapperDescriptorClass* aClass) {
  // Child names must be unique under one parent and are compared without ASCII case, so "Orders"
  // and "ORDERS" clash.
  if (GetTableIndexFromName(aName) >= 0)
    throw EnxBaseTableMapperDescriptorException(nxeNameNotUnique, u"Duplicated table name: %s", {aName});
  if (!aClass) aClass = &TnxBaseTableMapperDescriptor::ClassInfo();
  std::unique_ptr<TnxBaseTableMapperDescriptor> table = aClass->Create();
  // The parent link is what LoadFromReader later walks to measure nesting depth.
  table->btmdParent = this;
  table->btmdName = aName;
  btmdTables.push_back(std::move(table));
  return btmdTables.back().get();
}

int32_t TnxBaseTableMapperDescriptor::GetTableIndexFromName(std::u16string_view aName) const noexcept {
  // This is a linear search in list order. The -1 it returns for an unknown name is what
  // RemoveTable(name) passes on and then ignores.
  for (size_t i = 0; i < btmdTables.size(); ++i)
    if (platform::AsciiSameText(btmdTables[i]->btmdName, aName)) return static_cast<int32_t>(i);
  return -1;
}

TnxBaseTableMapperDescriptor* TnxBaseTableMapperDescriptor::GetTableDescriptorFromName(std::u16string_view aName) const {
  const int32_t i = GetTableIndexFromName(aName);
  if (i < 0) throw EnxBaseTableMapperDescriptorException(nxeTableDoesNotExist);
  return btmdTables[static_cast<size_t>(i)].get();
}

void TnxBaseTableMapperDescriptor::RemoveTable(int32_t aInx) {
  // Out-of-range indexes, including -1 from an unknown name, do nothing. Erasing frees the child
  // and its whole subtree.
  if (aInx < 0 || aInx >= TableCount()) return;
  btmdTables.erase(btmdTables.begin() + aInx);
}

void TnxBaseTableMapperDescriptor::RemoveTable(std::u16string_view aName) { RemoveTable(GetTableIndexFromName(aName)); }

void TnxBaseTableMapperDescriptor::Clear() noexcept {
  btmdRecordMapper.reset();
  btmdTables.clear();
}

void TnxBaseTableMapperDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The layout is: version 1, name, map-to target, a record-mapper flag followed by that mapper
  // (with its identifier) when set, then the child count and each child with its identifier.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(btmdName);
  aWriter.WriteString(btmdMapTo);
  aWriter.WriteBoolean(btmdRecordMapper != nullptr);
  if (btmdRecordMapper) btmdRecordMapper->WriteToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(TableCount());
  for (const auto& table : btmdTables) table->WriteToWriter(aWriter, aClientVersion);
}

void TnxBaseTableMapperDescriptor::LoadFromReader(TnxReader& aReader) {
  // The stream is untrusted and nesting recurses: refuse it before the
  // stack suffers.
  int32_t depth = 0;
  // This counts ancestors, so a root has depth 0. With a limit of 64, a table with 65 ancestors
  // raises before anything is read.
  for (const TnxBaseTableMapperDescriptor* p = btmdParent; p; p = p->btmdParent)
    if (++depth > nxMaxTableMapperNesting) throw EnxBaseTableMapperDescriptorException(nxeIncompatibleStream);
  if (aReader.ReadInteger() != 1) throw EnxBaseTableMapperDescriptorException(nxeIncompatibleStream);
  btmdName = aReader.ReadString();
  btmdMapTo = aReader.ReadString();
  // The old record mapper is dropped first, so a stream whose flag is false leaves none.
  btmdRecordMapper.reset();
  if (aReader.ReadBoolean()) btmdRecordMapper = TnxBaseRecordMapperDescriptor::CreateFromReader(aReader);
  const int32_t count = aReader.ReadInteger();
  // A negative count is malformed, and the existing children are cleared only after this check
  // passes.
  if (count < 0) throw EnxBaseTableMapperDescriptorException(nxeIncompatibleStream);
  btmdTables.clear();
  // Grown as the tables arrive: the count is the stream's word, not a size.
  for (int32_t i = 0; i < count; ++i) {
    // This repeats CreateNamed's lookup inline because the child's parent must be set before its
    // LoadFromReader runs. Otherwise the nesting check would see depth 0 at every level.
    const std::u16string className = aReader.ReadIdent();
    const auto* cls = nxFindClassAs<TnxTableMapperDescriptorClass>(ClassInfo(), className);
    if (!cls || !cls->Create)
      nxRaiseClassNotSupported<EnxBaseTableMapperDescriptorException>(u"TableMapperDescriptor", className);
    std::unique_ptr<TnxBaseTableMapperDescriptor> table = cls->Create();
    table->btmdParent = this;
    table->LoadFromReader(aReader);
    // A child is stored only after it has loaded. If it throws, its unique_ptr frees it, and the
    // children read before it stay in the list.
    btmdTables.push_back(std::move(table));
  }
}

void TnxBaseTableMapperDescriptor::WriteToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  aWriter.WriteIdent(ClassName());
  SaveToWriter(aWriter, aClientVersion);
}

std::unique_ptr<TnxBaseTableMapperDescriptor> TnxBaseTableMapperDescriptor::CreateFromReader(
    TnxReader& aReader, const TnxTableMapperDescriptorClass& aFamily) {
  return CreateNamed<TnxBaseTableMapperDescriptor, TnxTableMapperDescriptorClass,
                     EnxBaseTableMapperDescriptorException>(aReader, aFamily, u"TableMapperDescriptor");
}

std::unique_ptr<TnxBaseTableMapperDescriptor> TnxBaseTableMapperDescriptor::Duplicate() const {
  // The copy is a fresh root whose btmdParent stays null. Its nested tables get their new parents
  // while it loads.
  return Copied<TnxBaseTableMapperDescriptor, TnxTableMapperDescriptorClass>(*this);
}

}  // namespace revurov
