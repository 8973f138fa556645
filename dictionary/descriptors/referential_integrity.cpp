/*
 * Describes referential-integrity rules stored as a custom descriptor of a table. A
 * TnxRefIntegrityDescriptor owns a list of references, and each reference owns one target cursor
 * naming the referenced table, plus a target index name, the source fields that refer to it, and
 * the actions to take. Each level writes its own version number after its base class's data and
 * reads back in the same order. Listed items are preceded by their class name, so ReadClass can
 * find the class record before the item is created and loaded. Sources, actions and table targets
 * write layout 2 (SkipOnNull flag, password) only for clients at nxClientVersionIDs or later.
 * Field sources listen to their fields descriptor, so renumbering updates them and removing a
 * referenced field is refused.
 */
#include "dictionary/descriptors/referential_integrity.h"

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

constinit TnxClassRegistry nxReferenceDescriptorClasses;
constinit TnxClassRegistry nxTargetCursorDescriptorClasses;
constinit TnxClassRegistry nxSourceDescriptorClasses;
constinit TnxClassRegistry nxActionDescriptorClasses;

namespace {

constexpr char16_t kPathSeparator = u':';

// The path rules of the engines' names: a table name (an identifier, or
// one inside "<" ">"), then ":"-parts that are ".", ".." or identifiers.
// 0 or 10039 (10024 for an empty path).
uint32_t CheckRelativeParts(std::u16string_view aParts) {
  // Each ':'-separated part is checked in turn, and "." and ".." pass without an identifier check.
  // For example, "..:Child" checks only "Child".
  for (;;) {
    const size_t at = aParts.find(kPathSeparator);
    const std::u16string_view part = aParts.substr(0, at);
    if (part != u"." && part != u"..") {
      const uint32_t result = nxCheckIdentifier(part, nxeInvalidTableName, false, true);
      if (result != 0) return result;
    }
    // npos means the part just checked was the last one.
    if (at == std::u16string_view::npos) return 0;
    aParts.remove_prefix(at + 1);
  }
}

uint32_t CheckTablePath(std::u16string_view aPath) {
  // An empty path is reported as a missing table, not as a bad identifier.
  if (aPath.empty()) return nxeTableDoesNotExist;
  const size_t at = aPath.find(kPathSeparator);
  std::u16string_view table = aPath.substr(0, at);
  // One pair of angle brackets is stripped only when something lies between them. So "<T>" checks
  // "T", while "<>" is checked as written.
  if (table.size() >= 3 && table.front() == u'<' && table.back() == u'>') table = table.substr(1, table.size() - 2);
  const uint32_t result = nxCheckIdentifier(table, nxeInvalidTableName, false, false);
  // A name with no ':' ends here. Otherwise the rest is checked part by part; for example,
  // "<Main>:..:Sub" checks "Main", then skips "..", then checks "Sub".
  if (result != 0 || at == std::u16string_view::npos) return result;
  return CheckRelativeParts(aPath.substr(at + 1));
}

std::u16string TargetNameProblem(std::u16string_view aName) {
  // Supplies the tail of the validity messages: "must be set" for an empty name, otherwise the
  // name in brackets.
  return aName.empty() ? std::u16string(u"must be set") : platform::Format(u"Invalid [%s]", {aName});
}

// Builds an item of a family class read from a stream; 15499 when the
// family does not know the name.
template <class Record, class E>
const Record& ReadClass(TnxReader& aReader, const TnxRegisterableClass& aFamily, std::u16string_view aKindWord) {
  // The class name is read as a plain string, matching the WriteString of ClassType().Name in the
  // savers. Only the record is returned, and the caller creates the item.
  const std::u16string name = aReader.ReadString();
  const auto* cls = nxFindClassAs<Record>(aFamily, name);
  if (!cls) nxRaiseClassNotSupported<E>(aKindWord, name);
  return *cls;
}

template <class T>
void EraseAt(std::vector<std::unique_ptr<T>>& aList, int32_t aIndex) {
  // Out-of-range indexes are ignored. Erasing frees the item.
  if (aIndex >= 0 && aIndex < static_cast<int32_t>(aList.size())) aList.erase(aList.begin() + aIndex);
}

template <class T>
void EraseItem(std::vector<std::unique_ptr<T>>& aList, const T* aItem) {
  // Removes the first entry that owns aItem. A pointer not in the list changes nothing.
  for (size_t i = 0; i < aList.size(); ++i)
    if (aList[i].get() == aItem) {
      aList.erase(aList.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

template <class T>
T* ItemAt(const std::vector<std::unique_ptr<T>>& aList, int32_t aIndex) {
  // Unlike EraseAt, an out-of-range index raises nxeInvalidDescriptorNumber here.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size()))
    throw EnxDictionaryItemException(nxeInvalidDescriptorNumber);
  return aList[static_cast<size_t>(aIndex)].get();
}

template <class T>
bool PairwiseEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  // Items are compared position by position, so the same items in another order compare unequal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(b[i].get())) return false;
  return true;
}

// Items are freed from the last to the first.
template <class T>
void ClearBackwards(std::vector<std::unique_ptr<T>>& aList) noexcept {
  while (!aList.empty()) aList.pop_back();
}

// Old readers know neither SkipOnNull nor passwords.
int32_t FlagLayoutVersion(uint32_t aClientVersion) noexcept { return aClientVersion < nxClientVersionIDs ? 1 : 2; }

}  // namespace

int32_t& TnxDictStorageStream::Depth() noexcept {
  // The counter is per thread and starts at 0 in each thread; callers change it through the
  // returned reference.
  thread_local int32_t depth = 0;
  return depth;
}

// ---- TnxRefIntegrityDescriptor ----

TnxRefIntegrityDescriptor::~TnxRefIntegrityDescriptor() { ClearReferences(); }

// Called by the destructor and by LoadFromReader before a new list is read.
void TnxRefIntegrityDescriptor::ClearReferences() noexcept { ClearBackwards(ridReferences); }

TnxReferenceDescriptor* TnxRefIntegrityDescriptor::Reference(int32_t aIndex) const {
  return ItemAt(ridReferences, aIndex);
}

TnxReferenceDescriptor* TnxRefIntegrityDescriptor::AddReference(
    const TnxReferenceDescriptorClass* aReferenceClass, const TnxTargetCursorDescriptorClass* aTargetCursorClass) {
  // A null reference class means the base TnxReferenceDescriptor. The target cursor class is
  // passed on unchanged, and the reference constructor maps null to a table target.
  const auto& cls = aReferenceClass ? *aReferenceClass : TnxReferenceDescriptor::ClassInfo();
  ridReferences.push_back(cls.Create(this, aTargetCursorClass));
  return ridReferences.back().get();
}

void TnxRefIntegrityDescriptor::RemoveReference(TnxReferenceDescriptor* aDescriptor) {
  EraseItem(ridReferences, aDescriptor);
}
void TnxRefIntegrityDescriptor::RemoveReference(int32_t aIndex) { EraseAt(ridReferences, aIndex); }

void TnxRefIntegrityDescriptor::CheckValid(bool aForBuild) {
  TnxBaseCustomDescriptor::CheckValid(aForBuild);
  // The base check runs first, and the first failing reference stops the loop by throwing.
  for (const auto& reference : ridReferences) reference->CheckValid(aForBuild);
}

bool TnxRefIntegrityDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseCustomDescriptor::IsEqual(aItem)) return false;
  // A null item or one of another type yields false; the base IsEqual has already been consulted.
  const auto* other = dynamic_cast<const TnxRefIntegrityDescriptor*>(aItem);
  return other && PairwiseEqual(ridReferences, other->ridReferences);
}

void TnxRefIntegrityDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteListBegin();
  for (const auto& reference : ridReferences) {
    aWriter.WriteString(reference->ClassType().Name);
    // The cursor's class name is written ahead of the reference data because the cursor is created
    // in the reference's constructor, so its class must be known before the reference exists.
    aWriter.WriteString(reference->TargetCursor().ClassType().Name);
    reference->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

void TnxRefIntegrityDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseCustomDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxRefIntegrityDescriptorException(nxeIncompatibleStream);
  // The existing references are dropped only after the version check succeeds.
  ClearReferences();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const auto& referenceClass = ReadClass<TnxReferenceDescriptorClass, EnxRefIntegrityDescriptorException>(
        aReader, TnxReferenceDescriptor::ClassInfo(), u"ReferenceDescriptor");
    const auto& cursorClass = ReadClass<TnxTargetCursorDescriptorClass, EnxRefIntegrityDescriptorException>(
        aReader, TnxBaseTargetCursorDescriptor::ClassInfo(), u"TargetCursorDescriptor");
    // The reference joins the list before it loads, so one whose LoadFromReader throws remains in
    // ridReferences as read so far.
    AddReference(&referenceClass, &cursorClass)->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
}

TnxRefIntegrityDescriptor* nxGetRefIntegrityDescriptor(TnxBaseTableDescriptor& aTable) {
  TnxCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
  // Looks the descriptor up by nxRefIntegrityName. The function returns null when it is absent and
  // raises EInvalidCast when that name belongs to a descriptor of another type.
  const int32_t at = customs.GetCustomDescriptorFromName(nxRefIntegrityName);
  if (at < 0) return nullptr;
  auto* descriptor = dynamic_cast<TnxRefIntegrityDescriptor*>(customs.CustomDescriptor(at));
  if (!descriptor) throw platform::EInvalidCast(platform::SInvalidCast);
  return descriptor;
}

// ---- TnxReferenceDescriptor ----

TnxReferenceDescriptor::TnxReferenceDescriptor(TnxPersistent* aParent,
                                               const TnxTargetCursorDescriptorClass* aTargetCursorClass)
    : TnxDictionaryItem(aParent) {
  // With no class given, the reference targets a table by name.
  const auto& cls = aTargetCursorClass ? *aTargetCursorClass : TnxTableTargetCursorDescriptor::ClassInfo();
  rdTargetCursor = cls.Create(this);
}

TnxReferenceDescriptor::~TnxReferenceDescriptor() {
  // Sources and actions are freed last to first. The target cursor goes with the member's own
  // destructor.
  ClearBackwards(rdSources);
  ClearBackwards(rdActions);
}

TnxBaseSourceDescriptor* TnxReferenceDescriptor::Source(int32_t aIndex) const { return ItemAt(rdSources, aIndex); }

TnxBaseSourceDescriptor* TnxReferenceDescriptor::AddSource(const TnxSourceDescriptorClass* aClass) {
  // With no class given, a field source is created; the default action below is a block-delete.
  const auto& cls = aClass ? *aClass : TnxFieldSourceDescriptor::ClassInfo();
  rdSources.push_back(cls.Create(this));
  return rdSources.back().get();
}
void TnxReferenceDescriptor::RemoveSource(TnxBaseSourceDescriptor* aDescriptor) {
  EraseItem(rdSources, aDescriptor);
}
void TnxReferenceDescriptor::RemoveSource(int32_t aIndex) { EraseAt(rdSources, aIndex); }

TnxBaseActionDescriptor* TnxReferenceDescriptor::Action(int32_t aIndex) const { return ItemAt(rdActions, aIndex); }

TnxBaseActionDescriptor* TnxReferenceDescriptor::AddAction(const TnxActionDescriptorClass* aClass) {
  const auto& cls = aClass ? *aClass : TnxBlockDeleteActionDescriptor::ClassInfo();
  rdActions.push_back(cls.Create(this));
  return rdActions.back().get();
}
void TnxReferenceDescriptor::RemoveAction(TnxBaseActionDescriptor* aDescriptor) {
  EraseItem(rdActions, aDescriptor);
}
void TnxReferenceDescriptor::RemoveAction(int32_t aIndex) { EraseAt(rdActions, aIndex); }

void TnxReferenceDescriptor::RaiseIncomplete(std::u16string_view aWhat) const {
  std::u16string message = u"Referential Integrity Descriptor - ";
  message += aWhat;
  TnxPersistent* dictionary = nullptr;
  // When a data dictionary is found up the parent chain, its base name is prefixed to the message.
  // For example, "TableName: Orders - Referential Integrity Descriptor - No Actions Selected".
  if (FindParentOfType(TnxDataDictionary::ClassInfo(), dictionary))
    message = u"TableName: " + static_cast<TnxDataDictionary*>(dictionary)->BaseName() + u" - " + message;
  throw EnxReferenceDescriptorException(std::u16string_view(message));
}

void TnxReferenceDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // The cursor, sources and actions are always checked. Missing sources, target index or actions
  // fail only when aForBuild is set, and the order here decides which problem is reported first.
  rdTargetCursor->CheckValid(aForBuild);
  if (aForBuild && rdSources.empty()) RaiseIncomplete(u"No Referencing Fields");
  for (const auto& source : rdSources) source->CheckValid(aForBuild);
  if (aForBuild && rdTargetIndex.empty()) RaiseIncomplete(u"Target Index Missing");
  if (aForBuild && rdActions.empty()) RaiseIncomplete(u"No Actions Selected");
  for (const auto& action : rdActions) action->CheckValid(aForBuild);
}

bool TnxReferenceDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxReferenceDescriptor*>(aItem);
  return other && rdTargetCursor->IsEqual(other->rdTargetCursor.get()) &&
         platform::AsciiSameText(rdTargetIndex, other->rdTargetIndex) && PairwiseEqual(rdSources, other->rdSources) &&
         PairwiseEqual(rdActions, other->rdActions);
}

bool TnxReferenceDescriptor::References(const TnxDictionaryItem* aItem) const {
  if (TnxDictionaryItem::References(aItem)) return true;
  const auto* index = dynamic_cast<const TnxIndexDescriptor*>(aItem);
  // An index counts as referenced when its name matches rdTargetIndex without ASCII case and the
  // table owning it is the one the target cursor points to.
  if (!index || !platform::AsciiSameText(index->Name(), rdTargetIndex)) return false;
  TnxPersistent* table = nullptr;
  return index->FindParentOfType(TnxBaseTableDescriptor::ClassInfo(), table) &&
         rdTargetCursor->References(static_cast<TnxBaseTableDescriptor*>(table));
}

void TnxReferenceDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The cursor's data is written inline without a class name, because its class name was already
  // written by the integrity descriptor's list.
  rdTargetCursor->SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteString(rdTargetIndex);
  aWriter.WriteListBegin();
  for (const auto& source : rdSources) {
    aWriter.WriteString(source->ClassType().Name);
    source->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
  aWriter.WriteListBegin();
  for (const auto& action : rdActions) {
    aWriter.WriteString(action->ClassType().Name);
    action->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

void TnxReferenceDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxReferenceDescriptorException(nxeIncompatibleStream);
  rdTargetCursor->LoadFromReader(aReader);
  rdTargetIndex = aReader.ReadString();
  // Both lists are emptied before reading, so the stream fully replaces them.
  ClearBackwards(rdSources);
  ClearBackwards(rdActions);
  aReader.ReadListBegin();
  while (!aReader.EndOfList())
    AddSource(&ReadClass<TnxSourceDescriptorClass, EnxReferenceDescriptorException>(
                   aReader, TnxBaseSourceDescriptor::ClassInfo(), u"SourceDescriptor"))
        ->LoadFromReader(aReader);
  aReader.ReadListEnd();
  aReader.ReadListBegin();
  while (!aReader.EndOfList())
    AddAction(&ReadClass<TnxActionDescriptorClass, EnxReferenceDescriptorException>(
                   aReader, TnxBaseActionDescriptor::ClassInfo(), u"ActionDescriptor"))
        ->LoadFromReader(aReader);
  aReader.ReadListEnd();
}

// ---- target cursors ----

bool TnxBaseTargetCursorDescriptor::References(const TnxDictionaryItem* aItem) const {
  if (TnxDictionaryItem::References(aItem)) return true;
  // Only table descriptors can match here. If resolving the target name throws, the target is
  // treated as referencing nothing rather than passing the exception on.
  const auto* table = dynamic_cast<const TnxBaseTableDescriptor*>(aItem);
  if (!table) return false;
  std::u16string name;
  try {
    name = ReferencedTableName();
  } catch (const EnxBaseException&) {
    return false;  // a target that leads nowhere references nothing
  }
  // An empty resolved name never matches, even against a table with an empty full name.
  return !name.empty() && platform::AsciiSameText(table->btdFullName(), name);
}

void TnxBaseTargetCursorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}

void TnxBaseTargetCursorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxBaseTargetCursorDescriptorException(nxeIncompatibleStream);
}

std::u16string TnxCloneTargetCursorDescriptor::ReferencedTableName() const {
  // A clone target always refers to the table that owns it, found up the parent chain.
  return static_cast<TnxBaseTableDescriptor*>(GetParentOfType(TnxBaseTableDescriptor::ClassInfo()))->btdFullName();
}

void TnxCloneTargetCursorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}

void TnxCloneTargetCursorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTargetCursorDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxCloneTargetCursorDescriptorException(nxeIncompatibleStream);
}

void TnxTableTargetCursorDescriptor::SetTableName(std::u16string_view aValue) {
  CheckReadOnly();
  // The path is rejected with the code CheckTablePath returns, before the stored name changes.
  if (const uint32_t result = CheckTablePath(aValue)) throw EnxTableTargetCursorDescriptorException(result);
  ttcTableName = aValue;
}

void TnxTableTargetCursorDescriptor::SetPassword(std::u16string_view aValue) {
  CheckReadOnly();
  ttcPassword = aValue;
}

void TnxTableTargetCursorDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTargetCursorDescriptor::CheckValid(aForBuild);
  // Uses the same rules as SetTableName but with a message. For example, an empty name raises
  // nxeTableDoesNotExist with "... Target Table Name must be set".
  if (const uint32_t result = CheckTablePath(ttcTableName))
    throw EnxTableTargetCursorDescriptorException(
        result, u"Referential Integrity Target Table Name " + TargetNameProblem(ttcTableName));
}

bool TnxTableTargetCursorDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTargetCursorDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxTableTargetCursorDescriptor*>(aItem);
  // Table names compare without ASCII case, but passwords must match exactly.
  return other && platform::AsciiSameText(ttcTableName, other->ttcTableName) && ttcPassword == other->ttcPassword;
}

void TnxTableTargetCursorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  const int32_t version = FlagLayoutVersion(aClientVersion);
  // Clients older than nxClientVersionIDs get layout 1, which has no password field. Rather than
  // losing a set password, the save raises nxeIncompatibleVersion before writing anything.
  if (version == 1 && !ttcPassword.empty()) throw EnxTableTargetCursorDescriptorException(nxeIncompatibleVersion);
  TnxBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteString(ttcTableName);
  if (version == 2)
    aWriter.WriteWideString_(TnxDictStorageStream::Active() || TnxDictCopyScope::Active() ? std::u16string_view(ttcPassword)
                                                                                      : std::u16string_view());
}

void TnxTableTargetCursorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTargetCursorDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxTableTargetCursorDescriptorException(nxeIncompatibleStream);
  ttcTableName = aReader.ReadString();
  // Layout 1 streams leave the password empty.
  ttcPassword = version == 2 ? aReader.ReadWideString_() : std::u16string();
}

void TnxRelativeTargetCursorDescriptor::SetTableName(std::u16string_view aValue) {
  CheckReadOnly();
  // Relative names follow only the ':'-part rules, with no bracketed table name in front, and
  // every failure is reported as nxeInvalidTableName.
  if (CheckRelativeParts(aValue) != 0) throw EnxRelativeTargetCursorDescriptorException(nxeInvalidTableName);
  rtcTableName = aValue;
}

TnxBaseTableDescriptor* TnxRelativeTargetCursorDescriptor::ResolveTable() const {
  if (rtcTableName.empty()) return nullptr;
  // A name starting with '.' is resolved from the nearest enclosing table, and any other name from
  // the enclosing data dictionary. For example, "..:Items" starts at the owning table and "Items"
  // at the dictionary.
  const TnxRegisterableClass& from =
      rtcTableName.front() == u'.' ? TnxBaseTableDescriptor::ClassInfo() : TnxDataDictionary::ClassInfo();
  return static_cast<TnxBaseTableDescriptor*>(GetParentOfType(from))->GetChild(rtcTableName);
}

std::u16string TnxRelativeTargetCursorDescriptor::ReferencedTableName() const {
  const TnxBaseTableDescriptor* table = ResolveTable();
  // An unresolvable name yields an empty string, which References treats as no match.
  return table ? table->btdFullName() : std::u16string();
}

void TnxRelativeTargetCursorDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTargetCursorDescriptor::CheckValid(aForBuild);
  if (rtcTableName.empty() || CheckRelativeParts(rtcTableName) != 0)
    throw EnxRelativeTargetCursorDescriptorException(
        nxeInvalidTableName, u"Referential Integrity Target Table " + TargetNameProblem(rtcTableName));
  // The resolved table is discarded. The call is here only so that any exception raised while
  // resolving propagates from CheckValid.
  ResolveTable();
}

bool TnxRelativeTargetCursorDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTargetCursorDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxRelativeTargetCursorDescriptor*>(aItem);
  return other && platform::AsciiSameText(rtcTableName, other->rtcTableName);
}

void TnxRelativeTargetCursorDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(rtcTableName);
}

void TnxRelativeTargetCursorDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTargetCursorDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxRelativeTargetCursorDescriptorException(nxeIncompatibleStream);
  rtcTableName = aReader.ReadString();
}

// ---- sources ----

void TnxBaseSourceDescriptor::SetSkipOnNull(bool aValue) {
  CheckReadOnly();
  bsdSkipOnNull = aValue;
}

bool TnxBaseSourceDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseSourceDescriptor*>(aItem);
  return other && bsdSkipOnNull == other->bsdSkipOnNull;
}

void TnxBaseSourceDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  const int32_t version = FlagLayoutVersion(aClientVersion);
  // Layout 1 cannot carry SkipOnNull, so a set flag raises for old clients before anything is
  // written.
  if (version == 1 && bsdSkipOnNull) throw EnxBaseSourceDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  if (version == 2) aWriter.WriteBoolean(bsdSkipOnNull);
}

void TnxBaseSourceDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxBaseSourceDescriptorException(nxeIncompatibleStream);
  // Layout 1 reads as false. Because && short-circuits, the boolean is read from the stream only
  // for layout 2.
  bsdSkipOnNull = version == 2 && aReader.ReadBoolean();
}

TnxFieldSourceDescriptor::TnxFieldSourceDescriptor(TnxPersistent* aParent) : TnxBaseSourceDescriptor(aParent) {
  // The descriptor listens only if a fields descriptor is found at construction, and remembers it
  // so the destructor unregisters from that same object.
  if (auto* fields = FindRelated<TnxFieldsDescriptor>()) {
    fields->AddFieldChangeListener(this);
    fsdListeningTo = fields;
  }
}

TnxFieldSourceDescriptor::~TnxFieldSourceDescriptor() {
  if (fsdListeningTo) fsdListeningTo->RemoveFieldChangeListener(this);
}

TnxFieldDescriptor* TnxFieldSourceDescriptor::Field() {
  auto* fields = static_cast<TnxFieldsDescriptor*>(GetRelatedDescriptorOfType(TnxFieldsDescriptor::ClassInfo()));
  // An unset or out-of-range number yields null instead of raising.
  if (fsdFieldNumber < 0 || fsdFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(fsdFieldNumber);
}

void TnxFieldSourceDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  // A negative number means no field is tracked, so notifications are ignored.
  if (fsdFieldNumber < 0) return;
  if (aBefore) {
    // Before a change, removing the watched field (a negative new number) is vetoed by throwing.
    // The message names the field, or its number when no descriptor is found.
    if (aOldField == fsdFieldNumber && aNewField < 0) {
      auto* fields = FindRelated<TnxFieldsDescriptor>();
      const TnxFieldDescriptor* field =
          fields && fsdFieldNumber < fields->FieldCount() ? fields->FieldDescriptor(fsdFieldNumber) : nullptr;
      throw EnxFieldSourceDescriptorException(nxeObjectInUse,
                                              u"Cannot remove field %s because it is still referenced by an index",
                                              {field ? field->Name() : platform::Format(u"%d", {fsdFieldNumber})});
    }
    return;
  }
  // After the change, the number is remapped to follow the field's new position.
  fsdFieldNumber = nxRenumberReference(fsdFieldNumber, aOldField, aNewField);
}

void TnxFieldSourceDescriptor::CheckValid(bool aForBuild) {
  TnxBaseSourceDescriptor::CheckValid(aForBuild);
  // The range check runs only when a fields descriptor can be found.
  if (auto* fields = FindRelated<TnxFieldsDescriptor>())
    if (fsdFieldNumber < 0 || fsdFieldNumber >= fields->FieldCount())
      throw EnxFieldSourceDescriptorException(nxeInvalidDescriptor, u"Invalid field number: %d", {fsdFieldNumber});
}

bool TnxFieldSourceDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseSourceDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFieldSourceDescriptor*>(aItem);
  return other && fsdFieldNumber == other->fsdFieldNumber;
}

void TnxFieldSourceDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // The field number follows the source's version marker and the base source data.
  aWriter.WriteInteger(fsdFieldNumber);
}

void TnxFieldSourceDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseSourceDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxFieldSourceDescriptorException(nxeIncompatibleStream);
  fsdFieldNumber = aReader.ReadInteger();
}

// ---- actions ----

void TnxBaseActionDescriptor::SetSkipOnNull(bool aValue) {
  CheckReadOnly();
  badSkipOnNull = aValue;
}

bool TnxBaseActionDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseActionDescriptor*>(aItem);
  return other && badSkipOnNull == other->badSkipOnNull;
}

void TnxBaseActionDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  const int32_t version = FlagLayoutVersion(aClientVersion);
  // Same layout rule as sources: layout 1 has no SkipOnNull, so a set flag cannot be saved for old
  // clients.
  if (version == 1 && badSkipOnNull) throw EnxBaseActionDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  if (version == 2) aWriter.WriteBoolean(badSkipOnNull);
}

void TnxBaseActionDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxBaseActionDescriptorException(nxeIncompatibleStream);
  badSkipOnNull = version == 2 && aReader.ReadBoolean();
}

void TnxBaseActionDescriptor::SaveActionPart(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The qualified call skips virtual dispatch, so a derived SaveToWriter that calls this helper
  // does not re-enter itself. The 1 is the concrete action's own version marker.
  TnxBaseActionDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}

template <class E>
void TnxBaseActionDescriptor::LoadActionPart(TnxReader& aReader) {
  TnxBaseActionDescriptor::LoadFromReader(aReader);
  // E lets each concrete action raise its own exception type on a bad version marker.
  if (aReader.ReadInteger() != 1) throw E(nxeIncompatibleStream);
}

// Explicit instantiations are needed because the template is defined only in this file. Any other
// exception type would fail to link.
template void TnxBaseActionDescriptor::LoadActionPart<EnxCascadeDeleteActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxClearDeleteActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxSetDefaultDeleteActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxBlockDeleteActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxCascadeModifyActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxClearModifyActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxSetDefaultModifyActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxBlockModifyActionDescriptorException>(TnxReader&);
template void TnxBaseActionDescriptor::LoadActionPart<EnxTargetRequiredActionDescriptorException>(TnxReader&);

}  // namespace revurov
