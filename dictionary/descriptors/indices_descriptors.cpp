/*
 * Implements the ordered index lists of a table and their main and internal kinds. The base list
 * owns its descriptors in a vector whose positions are their numbers, and Renumber restores that
 * after every shift. Structural changes are bracketed by before and after calls of
 * bidIndexChangeNotification, which the main list overrides so its default index keeps naming the
 * same descriptor. Streaming writes the base part, a layout version, the engine and, for each
 * index, its class names, name and file number ahead of its body; the main and internal lists then
 * append their own version, and the main list also appends the default index.
 */
#include "dictionary/descriptors/indices_descriptors.h"

#include <algorithm>

#include "dictionary/descriptors/file_descriptors.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/rtl/text.h"

namespace revurov {

// constinit forces constant initialization, so list classes that register during static startup
// find the registry ready.
constinit TnxClassRegistry nxIndicesDescriptorClasses;

namespace {

// Message formats whose %d or %s is filled from the argument list passed with the exception.
constexpr std::u16string_view kIndicesDescriptorsIndexOutOfBounds = u"Index out of bounds: %d";
constexpr std::u16string_view kDuplicatedIndexName = u"Duplicated index name: %s";
constexpr std::u16string_view kInvalidDefaultIndex = u"Invalid default index number: %d";
constexpr uint32_t kIndicesDescriptorsClientVersionInternalIndices = 47005;

}  // namespace

TnxBaseIndicesDescriptor::TnxBaseIndicesDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection)
    : TnxDictionaryItem(aParent), bidHeaderSection(aHeaderSection) {}

// Pops from the back, so descriptors are destroyed last first, and no listener is notified.
TnxBaseIndicesDescriptor::~TnxBaseIndicesDescriptor() {
  // Not Clear(false): a read-only dictionary is destroyed too.
  while (!bidIndices.empty()) bidIndices.pop_back();
}

TnxIndexDescriptor* TnxBaseIndicesDescriptor::IndexDescriptor(int32_t aIndex) const {
  // Any position outside 0 to IndexCount minus 1, e.g. 3 in a list of 3, raises
  // nxeInvalidDescriptorNumber.
  if (aIndex < 0 || aIndex >= IndexCount())
    throw EnxBaseIndicesDescriptorException(nxeInvalidDescriptorNumber, kIndicesDescriptorsIndexOutOfBounds, {aIndex});
  return bidIndices[static_cast<size_t>(aIndex)].get();
}

void TnxBaseIndicesDescriptor::SetIndicesEngine(std::u16string_view aValue) {
  if (aValue == bidIndicesEngine) return;
  CheckReadOnly();
  bidIndicesEngine = aValue;
}

// Virtual defaults that AppendIndex uses when a caller passes null classes.
const TnxKeyDescriptorClass& TnxBaseIndicesDescriptor::DefaultKeyClass() const noexcept {
  return TnxCompKeyDescriptor::ClassInfo();
}

const TnxIndexDescriptorClass& TnxBaseIndicesDescriptor::DefaultIndexClass() const noexcept {
  return TnxIndexDescriptor::ClassInfo();
}

// Checks, in order, name syntax, uniqueness ignoring ASCII case, then the file range; the range
// check is skipped when no files descriptor is related.
void TnxBaseIndicesDescriptor::CheckNewIndex(std::u16string_view aName, int32_t aFileNumber) const {
  if (nxCheckIdentifier(aName, nxeInvalidIndexName, false, true) != 0)
    throw EnxBaseIndicesDescriptorException(nxeInvalidIndexName);
  if (GetIndexFromName(aName) >= 0)
    throw EnxBaseIndicesDescriptorException(nxeIndexAlreadyExists, kDuplicatedIndexName, {aName});
  auto* self = const_cast<TnxBaseIndicesDescriptor*>(this);
  if (auto* files = self->FindRelated<TnxFilesDescriptor>())
    if (aFileNumber < 0 || aFileNumber >= files->FileCount())
      throw EnxBaseIndicesDescriptorException(nxeInvalidDescriptorNumber, u"Invalid file number: %d", {aFileNumber});
}

// Creates and appends with no checks and no notification; the number is the count before the push,
// i.e. the final position, e.g. 4 in a list that held 4.
TnxIndexDescriptor* TnxBaseIndicesDescriptor::AppendIndex(std::u16string_view aName, int32_t aFileNumber,
                                                          TnxIndexDups aDups, std::u16string_view aDesc,
                                                          const TnxKeyDescriptorClass* aKeyClass,
                                                          const TnxIndexDescriptorClass* aIndexClass) {
  if (!aIndexClass) aIndexClass = &DefaultIndexClass();
  if (!aKeyClass) aKeyClass = &DefaultKeyClass();
  std::unique_ptr<TnxIndexDescriptor> index = aIndexClass->Create(this, aName, aFileNumber, aKeyClass);
  index->idDups = aDups;
  index->idDesc = aDesc;
  index->idNumber = IndexCount();
  bidIndices.push_back(std::move(index));
  return bidIndices.back().get();
}

TnxIndexDescriptor* TnxBaseIndicesDescriptor::AddIndex(std::u16string_view aName, int32_t aFileNumber,
                                                       TnxIndexDups aDups, std::u16string_view aDesc,
                                                       const TnxKeyDescriptorClass* aKeyClass,
                                                       const TnxIndexDescriptorClass* aIndexClass) {
  CheckReadOnly();
  CheckNewIndex(aName, aFileNumber);
  TnxIndexDescriptor* index = AppendIndex(aName, aFileNumber, aDups, aDesc, aKeyClass, aIndexClass);
  // A plain append sends only an after notification, with -1 as the old position and the new
  // position.
  bidIndexChangeNotification(false, -1, index->idNumber);
  return index;
}

// Adds an empty index of the same index and key classes, hands its ID to the source, then streams
// the source's body into it at the library version.
TnxIndexDescriptor* TnxBaseIndicesDescriptor::AddIndex(TnxIndexDescriptor& aIndexDescriptor) {
  CheckReadOnly();
  TnxIndexDescriptor* index =
      AddIndex(aIndexDescriptor.idName, aIndexDescriptor.idFileNumber, aIndexDescriptor.idDups,
               aIndexDescriptor.idDesc, &aIndexDescriptor.idKeyDescriptor->ClassType(), &aIndexDescriptor.ClassType());
  try {
    aIndexDescriptor.SetID(index->ID());
    // On the heap, not in mapped pages of a memory stream (see
    // TnxDataDictionary::Assign).
    TnxBytesStream stream;
    {
      // Scoped so the writer is gone before the stream is rewound and read.
      TnxWriter writer(stream);
      aIndexDescriptor.SaveToWriter(writer, nxLibraryVersion);
    }
    stream.SetPosition(0);
    TnxReader reader(stream);
    index->LoadFromReader(reader);
  } catch (...) {
    RemoveIndex(index->idNumber);
    throw;
  }
  return index;
}

TnxIndexDescriptor* TnxBaseIndicesDescriptor::InsertIndexAt(int32_t aInx, std::u16string_view aName,
                                                            int32_t aFileNumber, TnxIndexDups aDups,
                                                            std::u16string_view aDesc,
                                                            const TnxKeyDescriptorClass* aKeyClass,
                                                            const TnxIndexDescriptorClass* aIndexClass) {
  CheckReadOnly();
  // Validation runs before the before notification, so the list never announces an insertion it
  // then refuses.
  if (nxCheckIdentifier(aName, nxeInvalidIndexName, false, true) != 0)
    throw EnxBaseIndicesDescriptorException(nxeInvalidIndexName);
  if (aInx < 0 || aInx > IndexCount())
    throw EnxBaseIndicesDescriptorException(nxeInvalidDescriptorNumber, kIndicesDescriptorsIndexOutOfBounds, {aInx});
  // Checked before the listeners hear of the insertion, so that every
  // "before" is followed by its "after".
  CheckNewIndex(aName, aFileNumber);
  // The before notification names the target position, not the end of the list.
  bidIndexChangeNotification(true, -1, aInx);
  // AddIndex runs its checks again, which pass, appends at the end and sends an after notification
  // for that end position.
  TnxIndexDescriptor* index = AddIndex(aName, aFileNumber, aDups, aDesc, aKeyClass, aIndexClass);
  // When aInx is the end, the append already sits there. Otherwise the last entry is rotated into
  // aInx and a second after notification reports it; e.g. 3 indices and aInx 1: append at 3,
  // rotate to [0,new,1,2], renumber from 1, notify (false,-1,1).
  if (aInx < index->idNumber) {
    std::rotate(bidIndices.begin() + aInx, bidIndices.end() - 1, bidIndices.end());
    Renumber(aInx);
    bidIndexChangeNotification(false, -1, aInx);
  }
  return index;
}

void TnxBaseIndicesDescriptor::MoveIndex(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  for (int32_t inx : {aFrom, aTo})
    if (inx < 0 || inx >= IndexCount())
      throw EnxBaseIndicesDescriptorException(nxeInvalidDescriptorNumber, kIndicesDescriptorsIndexOutOfBounds, {inx});
  // Equal positions return after validation but before any notification.
  if (aFrom == aTo) return;
  bidIndexChangeNotification(true, aFrom, aTo);
  auto first = bidIndices.begin();
  // The entries between the two positions shift one step toward the vacated place. E.g. over
  // [A,B,C,D], moving 1 to 3 gives [A,C,D,B], and moving 3 to 1 gives [A,D,B,C].
  if (aFrom < aTo)
    std::rotate(first + aFrom, first + aFrom + 1, first + aTo + 1);
  else
    std::rotate(first + aTo, first + aFrom, first + aFrom + 1);
  // Positions below the smaller of the two are unchanged, so renumbering starts there.
  Renumber(std::min(aFrom, aTo));
  bidIndexChangeNotification(false, aFrom, aTo);
}

void TnxBaseIndicesDescriptor::RemoveIndex(int32_t aInx) {
  CheckReadOnly();
  // The read-only check runs even for a position not in the list.
  if (aInx < 0 || aInx >= IndexCount()) return;
  bidIndexChangeNotification(true, aInx, -1);
  // The list is renumbered before the removed descriptor is destroyed, and the after notification
  // is sent only once it is gone.
  std::unique_ptr<TnxIndexDescriptor> removed = std::move(bidIndices[static_cast<size_t>(aInx)]);
  bidIndices.erase(bidIndices.begin() + aInx);
  Renumber(aInx);
  removed.reset();
  bidIndexChangeNotification(false, aInx, -1);
}

// An unknown name yields -1, which RemoveIndex ignores.
void TnxBaseIndicesDescriptor::RemoveIndex(std::u16string_view aName) { RemoveIndex(GetIndexFromName(aName)); }

void TnxBaseIndicesDescriptor::Renumber(int32_t aFrom) noexcept {
  // Only entries from aFrom on are restamped; entries before it must already match their
  // positions.
  for (int32_t i = aFrom; i < IndexCount(); ++i) bidIndices[static_cast<size_t>(i)]->idNumber = i;
}

int32_t TnxBaseIndicesDescriptor::GetIndexFromName(std::u16string_view aIndexName) const noexcept {
  // Linear search ignoring ASCII case; the first match wins, and -1 means none.
  for (size_t i = 0; i < bidIndices.size(); ++i)
    if (platform::AsciiSameText(bidIndices[i]->idName, aIndexName)) return static_cast<int32_t>(i);
  return -1;
}

TnxIndexDescriptor* TnxBaseIndicesDescriptor::GetDescriptorFromName(std::u16string_view aIndexName) const noexcept {
  const int32_t inx = GetIndexFromName(aIndexName);
  return inx < 0 ? nullptr : bidIndices[static_cast<size_t>(inx)].get();
}

// aDups is a bit set; e.g. nxIndexDupsBit(idNone) | nxIndexDupsBit(idNull) is 3 and skips indices
// that allow all duplicates.
bool TnxBaseIndicesDescriptor::HasIndex(const std::vector<int32_t>& aFields, int32_t& aIndex,
                                        TnxIndexDupsSet aDups) const {
  for (const auto& index : bidIndices) {
    if (!(aDups & nxIndexDupsBit(index->idDups))) continue;
    // A filtered index does not hold every record.
    const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(index->idKeyDescriptor.get());
    // Non-composite keys, filtered keys and keys with a different field count are skipped. Order
    // matters, so fields {2,1} do not match a key on {1,2}.
    if (!key || key->Filter() || key->KeyFieldCount() != static_cast<int32_t>(aFields.size())) continue;
    bool same = true;
    for (int32_t i = 0; same && i < key->KeyFieldCount(); ++i)
      same = key->ckdGetKeyField(i)->FieldNumber() == aFields[static_cast<size_t>(i)];
    if (same) {
      aIndex = index->idNumber;
      return true;
    }
  }
  // aIndex is written on both paths, with -1 when nothing matches.
  aIndex = -1;
  return false;
}

// Virtual, so the main list can adjust its default index after the listeners have run.
void TnxBaseIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  bidIndexChangeNotifies.Notify(
      [&](TnxDictionaryItem& listener) { listener.IndexChangeNotification(aBefore, aOldIndex, aNewIndex); });
}

void TnxBaseIndicesDescriptor::PrepareForCache() {
  // Each index converts itself; the list's own engine is left unchanged.
  for (auto& index : bidIndices) index->PrepareForCache();
}

// With aNotify, each index gets a before removal notification from last to first; then all are
// dropped and the engine is reset; then the after notifications follow in the same order, e.g.
// (true,2,-1) to (true,0,-1), then (false,2,-1) to (false,0,-1).
void TnxBaseIndicesDescriptor::Clear(bool aNotify) {
  TnxDictionaryItem::Clear(aNotify);
  const int32_t count = IndexCount();
  if (aNotify)
    for (int32_t n = count - 1; n >= 0; --n) bidIndexChangeNotification(true, n, -1);
  while (!bidIndices.empty()) bidIndices.pop_back();
  bidIndicesEngine = nxDefaultIndexEngine;
  if (aNotify)
    for (int32_t n = count - 1; n >= 0; --n) bidIndexChangeNotification(false, n, -1);
}

// Requires 1 to nxMaxIndexCount indices with names unique ignoring ASCII case, and stamps each
// number with its position before validating that index.
void TnxBaseIndicesDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  if (bidIndices.empty())
    throw EnxBaseIndicesDescriptorException(nxeInvalidIndexDescriptors,
                                            u"IndicesDescriptor requires a minimum of one index");
  if (IndexCount() > nxMaxIndexCount) throw EnxBaseIndicesDescriptorException(nxeTooManyIndexes);
  for (int32_t i = 0; i < IndexCount(); ++i) {
    TnxIndexDescriptor& index = *bidIndices[static_cast<size_t>(i)];
    // Each name is compared with every earlier one, so the later of a clashing pair is the one
    // reported.
    for (int32_t j = 0; j < i; ++j)
      if (platform::AsciiSameText(bidIndices[static_cast<size_t>(j)]->idName, index.idName))
        throw EnxBaseIndicesDescriptorException(nxeNameNotUnique, kDuplicatedIndexName, {index.idName});
    index.idNumber = i;
    index.CheckValid(aForBuild);
  }
}

bool TnxBaseIndicesDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseIndicesDescriptor*>(aItem);
  // Indices compare pairwise by position, so the same indices in another order are unequal; the
  // engine name ignores ASCII case.
  if (!other || other->IndexCount() != IndexCount() ||
      !platform::AsciiSameText(bidIndicesEngine, other->bidIndicesEngine))
    return false;
  for (size_t i = 0; i < bidIndices.size(); ++i)
    if (!bidIndices[i]->IsEqual(other->bidIndices[i].get())) return false;
  return true;
}

void TnxBaseIndicesDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Refused before anything is written.
  if (aClientVersion < nxClientVersionIDs) throw EnxBaseIndicesDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Layout version of the base list; LoadFromReader accepts only 1.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteString(bidIndicesEngine);
  aWriter.WriteInteger(IndexCount());
  // The four leading fields let the reader pick the classes and construct each descriptor before
  // its body loads.
  for (const auto& index : bidIndices) {
    aWriter.WriteString(index->ClassName());
    aWriter.WriteString(index->idKeyDescriptor->ClassName());
    aWriter.WriteString(index->idName);
    aWriter.WriteInteger(index->idFileNumber);
    index->SaveToWriter(aWriter, aClientVersion);
  }
}

void TnxBaseIndicesDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxBaseIndicesDescriptorException(nxeIncompatibleStream);
  while (!bidIndices.empty()) bidIndices.pop_back();
  bidIndicesEngine = aReader.ReadString();
  const int32_t count = aReader.ReadInteger();
  // A negative count is refused; zero is accepted here, although CheckValid requires at least one
  // index.
  if (count < 0) throw EnxBaseIndicesDescriptorException(nxeIncompatibleStream);
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string className = aReader.ReadString();
    const auto* cls = nxFindClassAs<TnxIndexDescriptorClass>(TnxIndexDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxBaseIndicesDescriptorException>(u"IndexDescriptor", className);
    const std::u16string keyClassName = aReader.ReadString();
    const auto* keyClass = nxFindClassAs<TnxKeyDescriptorClass>(TnxBaseKeyDescriptor::ClassInfo(), keyClassName);
    if (!keyClass) nxRaiseClassNotSupported<EnxBaseIndicesDescriptorException>(u"KeyDescriptor", keyClassName);
    const std::u16string name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    // Each index is created with this list as parent and numbered by its position before its body
    // loads.
    bidIndices.push_back(cls->Create(this, name, fileNumber, keyClass));
    bidIndices.back()->idNumber = i;
    bidIndices.back()->LoadFromReader(aReader);
  }
}

// ---- TnxMainIndicesDescriptor ----

TnxMainIndicesDescriptor::TnxMainIndicesDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection)
    : TnxBaseIndicesDescriptor(aParent, aHeaderSection) {}

void TnxMainIndicesDescriptor::SetDefaultIndex(int32_t aValue) {
  CheckReadOnly();
  // With no indices the value becomes -1, negatives become 0, and values past the last index
  // raise; e.g. with 4 indices, -5 becomes 0, 3 stays, and 4 raises.
  if (IndexCount() == 0)
    aValue = -1;
  else if (aValue < 0)
    aValue = 0;
  else if (aValue > IndexCount() - 1)
    throw EnxMainIndicesDescriptorException(nxeInvalidDescriptorNumber, kInvalidDefaultIndex, {aValue});
  midDefaultIndex = aValue;
}

void TnxMainIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  TnxBaseIndicesDescriptor::bidIndexChangeNotification(aBefore, aOldIndex, aNewIndex);
  // Before notifications leave the default untouched, since a listener may still refuse the
  // change.
  if (aBefore) return;
  // Shifts the default so it keeps naming the same descriptor. E.g. with default 2: removing 0
  // lowers it to 1; inserting at 1 raises it to 3; moving 0 to 3 lowers it to 1; moving 2 to 0
  // makes it 0; removing it makes it -1, then 0 if indices remain.
  int32_t& d = midDefaultIndex;
  if (aOldIndex == d)
    d = aNewIndex;
  else if (aOldIndex >= 0 && aOldIndex < d && (aNewIndex < 0 || aNewIndex >= d))
    --d;
  else if ((aOldIndex < 0 || aOldIndex > d) && aNewIndex >= 0 && aNewIndex <= d)
    ++d;
  if (IndexCount() > 0 && d < 0) d = 0;
}

void TnxMainIndicesDescriptor::Clear(bool aNotify) {
  TnxBaseIndicesDescriptor::Clear(aNotify);
  // The list is empty after the base clear, so SetDefaultIndex stores -1.
  SetDefaultIndex(-1);
}

void TnxMainIndicesDescriptor::CheckValid(bool aForBuild) {
  TnxBaseIndicesDescriptor::CheckValid(aForBuild);
  // The base check guarantees at least one index, so a negative default is repaired to 0 and only
  // a default past the end raises.
  if (midDefaultIndex < 0) midDefaultIndex = 0;
  if (midDefaultIndex > IndexCount() - 1)
    throw EnxMainIndicesDescriptorException(nxeInvalidDescriptorNumber, kInvalidDefaultIndex, {midDefaultIndex});
}

bool TnxMainIndicesDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  // The other item must also be a main list, so a base list with equal indices compares unequal.
  const auto* other = dynamic_cast<const TnxMainIndicesDescriptor*>(aItem);
  return other && TnxBaseIndicesDescriptor::IsEqual(aItem) && midDefaultIndex == other->midDefaultIndex;
}

void TnxMainIndicesDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Repeats the base threshold so the refusal raises this class's exception type; the version and
  // default follow the whole base part.
  if (aClientVersion < nxClientVersionIDs) throw EnxMainIndicesDescriptorException(nxeIncompatibleVersion);
  TnxBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(midDefaultIndex);
}

void TnxMainIndicesDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseIndicesDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxMainIndicesDescriptorException(nxeIncompatibleStream);
  // The stored default passes through SetDefaultIndex, so it is clamped or refused against the
  // indices just loaded.
  SetDefaultIndex(aReader.ReadInteger());
}

// ---- TnxInternalIndicesDescriptor ----

void TnxInternalIndicesDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Checked before the base version check, so this class's exception type is raised.
  if (aClientVersion < kIndicesDescriptorsClientVersionInternalIndices)
    throw EnxInternalIndicesDescriptorException(nxeIncompatibleVersion);
  TnxBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Trailing layout version that LoadFromReader requires to be 1.
  aWriter.WriteInteger(int32_t{1});
}

void TnxInternalIndicesDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseIndicesDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxInternalIndicesDescriptorException(nxeIncompatibleStream);
}

}  // namespace revurov
