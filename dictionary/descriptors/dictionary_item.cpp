/*
 * Gives every dictionary descriptor its place in a tree of items, together with an ID, custom
 * strings, a constraint name and a versioned stream header. Each item is built with its parent and
 * at once joins the parent's child list. From there it walks up through the parents to reach the
 * data dictionary root, which supplies IDs and the read-only check made before every change.
 * Constraint names climb the same path to whichever ancestor keeps them. Assign copies between
 * items of one class by writing the source to a memory stream and reading it back. Thread-local
 * counters mark copies in progress and streams that drop information.
 */
#include "dictionary/descriptors/dictionary_item.h"

#include "dictionary/descriptors/file_descriptors.h"
#include "lowlevel/objects/lists.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/strings/utils_compare.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

// Raised by TnxDictAssignDepthGuard while Assign reads its copy back; LoadFromReader keeps the
// item's own ID while this is above zero.
thread_local int32_t nxDictAssignDepth = 0;
// Read by StreamCustomStrings to decide whether a dictionary root marks its stream as incomplete.
thread_local bool nxDictInfoStripped = false;

// A function-local thread_local, so each thread counts its own open copy scopes.
int32_t& TnxDictCopyScope::Depth() noexcept {
  thread_local int32_t depth = 0;
  return depth;
}

namespace {

// Custom-string name that StreamCustomStrings writes as "$MissingInformation=True" on a stripped
// root.
constexpr std::u16string_view kDictionaryItemMissingInformation = u"$MissingInformation";

// Counts one Assign read-back for its scope, and undoes the count even when loading raises.
class TnxDictAssignDepthGuard {
public:
  TnxDictAssignDepthGuard() noexcept { ++nxDictAssignDepth; }
  ~TnxDictAssignDepthGuard() { --nxDictAssignDepth; }
  TnxDictAssignDepthGuard(const TnxDictAssignDepthGuard&) = delete;
  TnxDictAssignDepthGuard& operator=(const TnxDictAssignDepthGuard&) = delete;
};

// Used for the last owner up the tree, which need not be a dictionary item; any object that is not
// a registerable descriptor never matches.
bool IsOfType(const TnxPersistent* aObject, const TnxRegisterableClass& aType) noexcept {
  const auto* d = dynamic_cast<const TnxBaseRegisterableDescriptor*>(aObject);
  return d && d->ClassType().InheritsFrom(aType);
}

// Strips every character at or below a space from both ends, so a line made only of control
// characters counts as blank.
std::u16string TrimmedBlanks(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return std::u16string(s.substr(b, e - b));
}

}  // namespace

// Null with null gives true, null with non-null gives false, and two items are compared with
// IsEqual.
bool nxBothAbsentOrEqual(const TnxDictionaryItem* a, const TnxDictionaryItem* b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(b);
}

// Only the first line whose text before its first '=' matches is changed, and lines with no '='
// are skipped. From {"a=1","B=2"}, setting "b" to "3" gives {"a=1","b=3"}, with the name written
// as passed. An empty value erases the match, or does nothing if there is none.
void nxSetLineValue(std::vector<std::u16string>& aLines, std::u16string_view aName, std::u16string_view aValue) {
  for (auto it = aLines.begin(); it != aLines.end(); ++it) {
    const size_t eq = it->find(u'=');
    if (eq == std::u16string::npos || !platform::AsciiSameText(std::u16string_view(*it).substr(0, eq), aName))
      continue;
    if (aValue.empty())
      aLines.erase(it);
    else
      *it = std::u16string(aName) + u"=" + std::u16string(aValue);
    return;
  }
  if (!aValue.empty()) aLines.push_back(std::u16string(aName) + u"=" + std::u16string(aValue));
}

// With m=3: the removal (1,-1) gives 2, the insertion (-1,2) gives 4, the move (1,5) gives 2, the
// move (5,1) gives 4, and the removal (3,-1) gives -1, because the member itself is the one moved.
int32_t nxRenumberReference(int32_t m, int32_t aOld, int32_t aNew) noexcept {
  if (aOld == m) return aNew;
  if (aOld >= 0 && aOld < m && (aNew < 0 || aNew >= m)) return m - 1;
  if ((aOld < 0 || aOld > m) && aNew >= 0 && aNew <= m) return m + 1;
  return m;
}

// ---- TnxDictionaryItem ----

TnxDictionaryItem::TnxDictionaryItem(TnxPersistent* aParent)
    : diParent(aParent), diParentItem(dynamic_cast<TnxDictionaryItem*>(aParent)) {
  // The root is looked for from the parent upwards, so an item with no root above it keeps ID 0.
  // Joining the parent only stores a pointer to this not-yet-finished object.
  if (InxDictionaryRoot* root = FindDictionaryRoot()) diID = root->NextID();
  if (TnxDictionaryItem* parent = ParentItem()) parent->AddChild(this);
}

// The child list is dropped first, then the item leaves its parent's list, and last its constraint
// name leaves the register kept up the tree.
TnxDictionaryItem::~TnxDictionaryItem() {
  diChilds.reset();
  if (TnxDictionaryItem* parent = ParentItem()) parent->RemoveChild(this);
  if (!diConstraintName.empty()) {
    // A destructor cannot report a refusal; the name leaves the register
    // either way.
    try {
      RemoveConstraintName(this, diConstraintName);
    } catch (...) {
    }
    diConstraintName.clear();
  }
}

int32_t TnxDictionaryItem::ChildCount() const noexcept { return diChilds ? diChilds->Count() : 0; }

// With no list, every index is reported as a list-bounds error.
TnxDictionaryItem* TnxDictionaryItem::Child(int32_t aIndex) const {
  if (!diChilds) TnxBaseList::Error(u"List index out of bounds (%d)", aIndex);
  return static_cast<TnxDictionaryItem*>(diChilds->blGet(aIndex));
}

InxDictionaryRoot* TnxDictionaryItem::FindDictionaryRoot() const noexcept {
  for (TnxDictionaryItem* p = ParentItem(); p; p = p->ParentItem())
    if (InxDictionaryRoot* root = p->AsDictionaryRoot()) return root;
  return nullptr;
}

// The name is validated first, and an unchanged name returns before the read-only check. The new
// name is registered before the old one is dropped. A refused new name therefore changes nothing,
// and if dropping the old name fails, the new one is taken back out before the error goes on.
void TnxDictionaryItem::SetConstraintName(std::u16string_view aName) {
  if (nxCheckIdentifier(aName, nxeInvalidName, true, true) != 0)
    throw EnxDictionaryItemException(nxeInvalidName);
  if (aName == diConstraintName) return;
  CheckReadOnly();
  const std::u16string old = diConstraintName;
  if (!aName.empty()) AddConstraintName(this, aName);
  if (!old.empty()) {
    try {
      RemoveConstraintName(this, old);
    } catch (...) {
      if (!aName.empty()) RemoveConstraintName(this, aName);
      throw;
    }
  }
  diConstraintName = aName;
}

bool TnxDictionaryItem::HasCustomStrings() const noexcept {
  return diCustomStrings && diCustomStrings->Count() > 0;
}

platform::TStringList& TnxDictionaryItem::CustomStrings() {
  if (!diCustomStrings) diCustomStrings = std::make_unique<platform::TStringList>();
  return *diCustomStrings;
}

void TnxDictionaryItem::SetCustomStrings(const platform::TStringList* aLines) {
  CheckReadOnly();
  if (!aLines || aLines->Count() == 0) {
    diCustomStrings.reset();
    return;
  }
  // Passing the item's own list would otherwise reset the very list that is about to be copied.
  if (aLines == diCustomStrings.get()) return;
  auto lines = std::make_unique<platform::TStringList>();
  for (int i = 0; i < aLines->Count(); ++i) lines->Add((*aLines)[i]);
  diCustomStrings = std::move(lines);
}

void TnxDictionaryItem::CheckReadOnly() {
  // A root asks itself, any other item asks the nearest root above it, and an item with no root is
  // never read-only.
  if (InxDictionaryRoot* root = AsDictionaryRoot() ? AsDictionaryRoot() : FindDictionaryRoot())
    root->CheckReadOnly();
}

void TnxDictionaryItem::ActivateCache() {
  // The flag is set before the recursion, and an item already active returns at once, so its
  // subtree is taken as already active.
  if (diCacheActive) return;
  diCacheActive = true;
  for (int32_t i = 0; i < ChildCount(); ++i) Child(i)->ActivateCache();
}

void TnxDictionaryItem::DeactivateCache() {
  if (!diCacheActive) return;
  diCacheActive = false;
  for (int32_t i = 0; i < ChildCount(); ++i) Child(i)->DeactivateCache();
}

// The list is created on the first child and freed with the last, which is why ChildCount and
// Child accept a null list.
void TnxDictionaryItem::AddChild(TnxDictionaryItem* aItem) {
  if (!diChilds) diChilds = std::make_unique<TnxSortedList>();
  diChilds->Add(aItem);
}

void TnxDictionaryItem::RemoveChild(TnxDictionaryItem* aItem) {
  if (!diChilds) return;
  diChilds->Remove(aItem);
  if (diChilds->Count() == 0) diChilds.reset();
}

// Forwarded up parent by parent; at the top of the items it does nothing unless an ancestor
// overrides it.
void TnxDictionaryItem::AddConstraintName(TnxDictionaryItem* aItem, std::u16string_view aName) {
  if (TnxDictionaryItem* parent = ParentItem()) parent->AddConstraintName(aItem, aName);
}

void TnxDictionaryItem::RemoveConstraintName(TnxDictionaryItem* aItem, std::u16string_view aName) {
  if (TnxDictionaryItem* parent = ParentItem()) parent->RemoveConstraintName(aItem, aName);
}

void TnxDictionaryItem::FieldChangeNotification(bool, int32_t, int32_t) {}
void TnxDictionaryItem::FileChangeNotification(bool, int32_t, int32_t) {}
void TnxDictionaryItem::IndexChangeNotification(bool, int32_t, int32_t) {}

bool TnxDictionaryItem::IsCompatibleWith(const TnxDictionaryItem* aItem) const {
  // Compares the class-info objects by address, so a subclass is not compatible with its base.
  return aItem && &aItem->ClassType() == &ClassType();
}

void TnxDictionaryItem::Clear(bool) {
  CheckReadOnly();
  diCustomStrings.reset();
}

bool TnxDictionaryItem::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType,
                                                    TnxDictionaryItem*& aDescriptor, TnxDictionaryItem* aFrom) {
  // The start of the search is passed up unchanged, so ancestor overrides can see where it began.
  if (!aFrom) aFrom = this;
  if (ClassType().InheritsFrom(aType)) {
    aDescriptor = this;
    return true;
  }
  if (TnxDictionaryItem* parent = ParentItem())
    return parent->FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
  aDescriptor = nullptr;
  return false;
}

std::vector<std::u16string> TnxDictionaryItem::StreamCustomStrings() const {
  std::vector<std::u16string> lines;
  const int count = diCustomStrings ? diCustomStrings->Count() : 0;
  for (int i = 0; i < count; ++i) lines.push_back((*diCustomStrings)[i]);
  // A reader of a stripped dictionary must learn that it is not whole.
  if (nxDictInfoStripped && const_cast<TnxDictionaryItem*>(this)->AsDictionaryRoot() &&
      (!diCustomStrings || diCustomStrings->Values(kDictionaryItemMissingInformation).empty()))
    lines.push_back(std::u16string(kDictionaryItemMissingInformation) + u"=True");
  return lines;
}

void TnxDictionaryItem::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // A client below nxClientVersionIDs, such as 19999, gets layout 1 (the lines only); newer
  // clients get layout 3 with the ID and constraint name. Layout 2 is only ever read.
  aWriter.WriteInteger(int32_t{aClientVersion < nxClientVersionIDs ? 1 : 3});
  aWriter.WriteListBegin();
  for (const auto& line : StreamCustomStrings()) aWriter.WriteString(line);
  aWriter.WriteListEnd();
  if (aClientVersion >= nxClientVersionIDs) {
    aWriter.WriteInteger(diID);
    aWriter.WriteString(diConstraintName);
  }
}

void TnxDictionaryItem::LoadFromReader(TnxReader& aReader) {
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 3) throw EnxDictionaryItemException(nxeIncompatibleStream);
  aReader.ReadListBegin();
  // The old lines go before reading. CustomStrings recreates the list for the first line, so an
  // empty stored list leaves none.
  diCustomStrings.reset();
  while (!aReader.EndOfList()) CustomStrings().Add(aReader.ReadString());
  aReader.ReadListEnd();
  if (version >= 2) {
    const int32_t id = aReader.ReadInteger();
    // Layout 2 and later carry the ID; layout 3 adds the constraint name.
    if (nxDictAssignDepth <= 0) diID = id;
  }
  // Goes through validation, the read-only check and the name register, like any other rename.
  if (version >= 3) SetConstraintName(aReader.ReadString());
}

void TnxDictionaryItem::CheckValid(bool aForBuild) {
  if (!aForBuild || !diCustomStrings || diCustomStrings->Count() < 2) return;
  platform::TStringList& lines = *diCustomStrings;
  std::vector<std::u16string> seen;
  // Walks backwards so the last line of each name is the one met first and kept. From
  // {"A=1","A=2",""}, the blank line goes, then "A=2" is kept and "A=1" is deleted.
  for (int i = lines.Count() - 1; i >= 0; --i) {
    const std::u16string name = lines.Names(i);
    if (name.empty()) {
      if (TrimmedBlanks(lines[i]).empty()) lines.Delete(i);
      continue;
    }
    bool later = false;
    for (const auto& s : seen)
      if (nxCompareTextLocale(s, name) == 0) {
        later = true;
        break;
      }
    if (later)
      lines.Delete(i);
    else
      seen.push_back(name);
  }
}

bool TnxDictionaryItem::IsEqual(const TnxDictionaryItem* aItem) const {
  return aItem && (IsCompatibleWith(aItem) || aItem->IsCompatibleWith(this));
}

bool TnxDictionaryItem::References(const TnxDictionaryItem*) const { return false; }

// A source of another class, or one that is not an item, is handed to the base Assign.
void TnxDictionaryItem::Assign(const TnxPersistent* aSource) {
  const auto* source = dynamic_cast<const TnxDictionaryItem*>(aSource);
  if (!source || &source->ClassType() != &ClassType()) {
    TnxBaseRegisterableDescriptor::Assign(aSource);
    return;
  }
  const TnxDictCopyScope copy;
  TnxMemoryStream stream;
  {
    // The writer is scoped so that its buffer is flushed and finished before the stream is rewound
    // and read.
    TnxWriter writer(stream);
    source->SaveToWriter(writer, nxLibraryVersion);
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  // Opened after writing, so only the read-back keeps this item's ID; Clear then drops the old
  // custom strings before loading.
  TnxDictAssignDepthGuard depth;
  Clear(true);
  TnxReader reader(stream);
  LoadFromReader(reader);
}

bool TnxDictionaryItem::FindParentOfType(const TnxRegisterableClass& aType, TnxPersistent*& aParent) const {
  // Each step tests an item's owner: an item owner by its class, and a non-item owner, which ends
  // the walk, by IsOfType.
  for (const TnxDictionaryItem* item = this; item && item->diParent; item = item->diParentItem) {
    const TnxDictionaryItem* parent = item->diParentItem;
    if (parent ? parent->ClassType().InheritsFrom(aType) : IsOfType(item->diParent, aType)) {
      aParent = item->diParent;
      return true;
    }
  }
  aParent = nullptr;
  return false;
}

TnxPersistent* TnxDictionaryItem::GetParentOfType(const TnxRegisterableClass& aType) const {
  TnxPersistent* parent = nullptr;
  if (!FindParentOfType(aType, parent))
    throw EnxDictionaryItemException(nxeObjectNotFound, u"No Parent of type %s could be found", {aType.Name});
  return parent;
}

TnxDictionaryItem* TnxDictionaryItem::GetRelatedDescriptorOfType(const TnxRegisterableClass& aType) {
  TnxDictionaryItem* d = nullptr;
  if (!FindRelatedDescriptorOfType(aType, d, nullptr) || !d)
    throw EnxDictionaryItemException(nxeObjectNotFound, u"No related Descriptor of type %s could be found",
                                     {aType.Name});
  return d;
}

TnxIteratorResult TnxDictionaryItem::IterateReferencing(const TnxDictionaryItemIterator& aIterator, void* aCookie,
                                                        const TnxDictionaryItem* aItem, bool aRecursive) {
  // Every child is descended into with aRecursive, whether or not it references aItem; the value
  // returned is the last result seen.
  TnxIteratorResult result = irContinue;
  for (int32_t i = 0; i < ChildCount(); ++i) {
    TnxDictionaryItem* child = Child(i);
    if (child->References(aItem)) {
      result = aIterator(child, aCookie);
      if (result == irStop) return result;
    }
    if (aRecursive) {
      result = child->IterateReferencing(aIterator, aCookie, aItem, true);
      if (result == irStop) return result;
    }
  }
  return result;
}

bool TnxDictionaryItem::RequiresPack() const {
  // Depth first: the first item, this one included, that asks for a pack ends the search.
  if (DoRequiresPack()) return true;
  for (int32_t i = 0; i < ChildCount(); ++i)
    if (Child(i)->RequiresPack()) return true;
  return false;
}

void TnxDictionaryItem::RegisterFileChangeNotification() {
  if (auto* files = FindRelated<TnxFilesDescriptor>()) files->AddFileChangeListener(this);
}

void TnxDictionaryItem::UnregisterFileChangeNotification() {
  if (auto* files = FindRelated<TnxFilesDescriptor>()) files->RemoveFileChangeListener(this);
}

// ---- TnxChangeListeners ----

TnxChangeListeners::TnxChangeListeners() = default;
TnxChangeListeners::~TnxChangeListeners() = default;

void TnxChangeListeners::Add(TnxDictionaryItem* aItem) {
  if (!clList) clList = std::make_unique<TnxSortedList>();
  clList->Add(aItem);  // a listener already there stays once
}

// The list is freed once the last listener leaves, so Count answers 0 without it.
void TnxChangeListeners::Remove(TnxDictionaryItem* aItem) {
  if (!clList) return;
  clList->Remove(aItem);
  if (clList->Count() == 0) clList.reset();
}

int32_t TnxChangeListeners::Count() const noexcept { return clList ? clList->Count() : 0; }

void TnxChangeListeners::Notify(const std::function<void(TnxDictionaryItem&)>& aNotify) {
  // Count is read again before each call.
  for (int32_t i = 0; i < Count(); ++i) aNotify(*static_cast<TnxDictionaryItem*>(clList->blGet(i)));
}

}  // namespace revurov
