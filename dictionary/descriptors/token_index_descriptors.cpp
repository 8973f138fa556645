/*
 * Implements the fulltext token index descriptors: bit-array storage handlers, a bit-array token
 * index that keeps a forward and a reverse index in the fulltext descriptor's index list, and a
 * token index that points by number at one of the table's main indices. Each class writes its base
 * state first, then its own version integer 1 and its fields; loading reads in the same order and
 * checks that version. Setters call CheckReadOnly before any change. CheckValid brings the key
 * descriptors of the related indices in line with the descriptor's settings and used locale. The
 * main-index descriptor listens to index changes from its construction until its destruction, so
 * it can refuse the removal of its index and follow renumbering.
 */
#include "dictionary/descriptors/token_index_descriptors.h"

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

// constinit makes this registry's initialization static, so it is ready before any dynamic
// initialization runs.
constinit TnxClassRegistry nxBitArrayStorageHandlerClasses;

namespace {

// Suffix of the reverse index's name; GetIndexName puts it after a second '$'.
constexpr std::u16string_view kReverse = u"Reverse";
// The ignore-case flag of the platform's locale compare.
constexpr uint32_t kIgnoreCaseFlag = 1;

// Every class here writes int32 1 after its base's state; reading any other value, say 2, raises E
// with nxeIncompatibleStream.
template <class E>
void CheckVersion(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw E(nxeIncompatibleStream);
}

// Locale and compare flags of an item's used locale; 0 and 0 without one.
void UsedLocale(TnxLocalizedDictionaryItem& aItem, uint32_t& aLocale, uint32_t& aFlags) {
  // The used locale may be absent; then both outputs are 0, which key descriptors compare against
  // like any other value.
  const TnxLocaleDescriptor* locale = aItem.GetUsedLocaleDescriptor();
  aLocale = locale ? locale->Locale() : 0;
  aFlags = locale ? locale->GetFlags() : 0;
}

}  // namespace

// ---- storage handlers ----

void TnxBaseBitArrayStorageHandlerDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // This version integer comes after the base item's data, so a derived class's own integer
  // follows it in the stream.
  aWriter.WriteInteger(int32_t{1});
}
void TnxBaseBitArrayStorageHandlerDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
  CheckVersion<EnxBaseBitArrayStorageHandlerDescriptorException>(aReader);
}

// Only when nested under a fulltext descriptor: that descriptor gets a default blob descriptor if
// it has none. Without such a parent nothing happens.
void TnxSimpleBitArrayStorageHandlerDescriptor::CheckValid(bool) {
  TnxPersistent* fulltext = nullptr;
  if (FindParentOfType(TnxFulltextDescriptor::ClassInfo(), fulltext)) {
    auto* descriptor = static_cast<TnxFulltextDescriptor*>(fulltext);
    if (!descriptor->BlobDescriptor()) descriptor->AddBlobDescriptor();
  }
}
void TnxSimpleBitArrayStorageHandlerDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseBitArrayStorageHandlerDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Written after the base handler's own 1, so this class's stream part holds two version integers
  // in a row.
  aWriter.WriteInteger(int32_t{1});
}
void TnxSimpleBitArrayStorageHandlerDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseBitArrayStorageHandlerDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxSimpleBitArrayStorageHandlerDescriptorException>(aReader);
}

// ---- TnxBitArrayTokenIndexDescriptor ----

void TnxBitArrayTokenIndexDescriptor::BeforeRemoval() noexcept {
  // A read-only dictionary refuses the removal; its index list goes with it.
  try {
    RemoveIndex();
    // Both removals share one try block, so if the forward removal throws, the reverse one is not
    // tried either.
    RemoveReverseIndex();
  } catch (...) {
  }
}

void TnxBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t aValue) {
  CheckReadOnly();
  // The same clamp is applied when loading, so both ways of setting the size keep it in the range
  // nxClampTokenSize allows.
  batidMaxTokenSize = nxClampTokenSize(aValue);
}
void TnxBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue) {
  CheckReadOnly();
  batidPerFieldIndex = aValue;
}
void TnxBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool aValue) {
  CheckReadOnly();
  batidPerLocationIndex = aValue;
}
void TnxBitArrayTokenIndexDescriptor::SetSegmentIndex(bool aValue) {
  CheckReadOnly();
  batidSegmentIndex = aValue;
}

TnxBaseBitArrayStorageHandlerDescriptor* TnxBitArrayTokenIndexDescriptor::AddBitArrayStorageHandler(
    const TnxFulltextItemClass* aClass) {
  CheckReadOnly();
  // The old handler is freed before the new one is made; if creation or the cast fails, the
  // descriptor is left with no handler.
  batidBitArrayStorageHandler.reset();
  const auto& cls = aClass ? *aClass : TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo();
  std::unique_ptr<TnxBaseFulltextIndexDictionaryItem> made = cls.Create(this);
  // Create returns a general fulltext item; the cast confirms it is a storage handler. Ownership
  // is released from made only after this check, so a wrong class is still freed when EInvalidCast
  // is thrown.
  auto* handler = dynamic_cast<TnxBaseBitArrayStorageHandlerDescriptor*>(made.get());
  if (!handler) throw platform::EInvalidCast(platform::SInvalidCast);
  made.release();
  batidBitArrayStorageHandler.reset(handler);
  return handler;
}

void TnxBitArrayTokenIndexDescriptor::RemoveBitArrayStorageHandler() {
  CheckReadOnly();
  batidBitArrayStorageHandler.reset();
}

std::u16string TnxBitArrayTokenIndexDescriptor::GetIndexName(std::u16string_view aSuffix) const {
  TnxPersistent* index = nullptr;
  std::u16string name;
  // Name is the fulltext index name, '$', this descriptor's name, then '$' and the suffix if any:
  // fulltext index "Ft" and descriptor "Tok" give "Ft$Tok" and "Ft$Tok$Reverse". Without a
  // fulltext index ancestor the name starts with '$'.
  if (FindParentOfType(TnxFulltextIndexDescriptor::ClassInfo(), index))
    name = static_cast<TnxFulltextIndexDescriptor*>(index)->Name();
  name += u'$';
  name += Name();
  if (!aSuffix.empty()) {
    name += u'$';
    name += aSuffix;
  }
  return name;
}

TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::InternalAddIndex(std::u16string_view aSuffix,
                                                                      int32_t aFileNumber,
                                                                      const TnxKeyDescriptorClass* aKeyClass,
                                                                      const TnxIndexDescriptorClass* aIndexClass) {
  uint32_t locale = 0, flags = 0;
  UsedLocale(*this, locale, flags);
  // A TnxFulltextDescriptor ancestor is required here; the result is used without a null check.
  auto* fulltext = static_cast<TnxFulltextDescriptor*>(GetParentOfType(TnxFulltextDescriptor::ClassInfo()));
  // The default key class is TnxBitArrayTokenKeyDescriptor; a caller-given index class is passed
  // on as is.
  TnxIndexDescriptor* index = fulltext->ForceIndicesDescriptor()->AddIndex(
      GetIndexName(aSuffix), aFileNumber, idNone, u"",
      aKeyClass ? aKeyClass : &TnxBitArrayTokenKeyDescriptor::ClassInfo(), aIndexClass);
  // Only a bit-array key gets the per-field flag, token size and locale here; keys of other
  // classes are left as made, and CheckValid later rejects them.
  if (auto* key = dynamic_cast<TnxBitArrayTokenKeyDescriptor*>(index->KeyDescriptor())) {
    key->SetPerFieldIndex(batidPerFieldIndex);
    key->SetMaxTokenSize(batidMaxTokenSize);
    key->SetLocale(locale);
    key->SetFlags(flags);
  }
  return index;
}

TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::AddIndex(int32_t aFileNumber,
                                                              const TnxKeyDescriptorClass* aKeyClass,
                                                              const TnxIndexDescriptorClass* aIndexClass) {
  CheckReadOnly();
  // The earlier index of the same name is removed first, so at most one forward index exists per
  // descriptor.
  RemoveIndex();
  return InternalAddIndex({}, aFileNumber, aKeyClass, aIndexClass);
}

TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::AddReverseIndex(int32_t aFileNumber,
                                                                     const TnxKeyDescriptorClass* aKeyClass,
                                                                     const TnxIndexDescriptorClass* aIndexClass) {
  CheckReadOnly();
  RemoveReverseIndex();
  TnxIndexDescriptor* index = InternalAddIndex(kReverse, aFileNumber, aKeyClass, aIndexClass);
  // The reverse index needs a bit-array key to be flagged reverse; on any failure the index just
  // added is removed again before the exception is passed on, so no unflagged reverse index
  // remains.
  try {
    auto* key = dynamic_cast<TnxBitArrayTokenKeyDescriptor*>(index->KeyDescriptor());
    if (!key) throw EnxBitArrayTokenIndexDescriptorException(nxeInvalidDescriptor);
    key->SetReverse(true);
  } catch (...) {
    RemoveReverseIndex();
    throw;
  }
  return index;
}

TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::FindIndex(std::u16string_view aSuffix) {
  // Indices are looked up by the name GetIndexName builds; without a token indices list the result
  // is null.
  TnxTokenIndicesDescriptor* indices = FindRelated<TnxTokenIndicesDescriptor>();
  return indices ? indices->GetDescriptorFromName(GetIndexName(aSuffix)) : nullptr;
}

void TnxBitArrayTokenIndexDescriptor::InternalRemoveIndex(std::u16string_view aSuffix) {
  // Without a token indices list there is nothing to remove, and no error is raised.
  if (TnxTokenIndicesDescriptor* indices = FindRelated<TnxTokenIndicesDescriptor>())
    indices->RemoveIndex(GetIndexName(aSuffix));
}

void TnxBitArrayTokenIndexDescriptor::RemoveIndex() { InternalRemoveIndex({}); }
void TnxBitArrayTokenIndexDescriptor::RemoveReverseIndex() { InternalRemoveIndex(kReverse); }
TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::IndexDescriptor() { return FindIndex({}); }
TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::ReverseIndexDescriptor() { return FindIndex(kReverse); }

// Only what differs goes through the setters: a read-only dictionary
// refuses (15500) only a change it would need.
void TnxBitArrayTokenIndexDescriptor::SyncKeyDescriptor(TnxIndexDescriptor& aIndex, bool aReverse, uint32_t aLocale,
                                                        uint32_t aFlags) {
  // A key that is not a bit-array token key raises nxeInvalidDescriptor.
  auto* key = dynamic_cast<TnxBitArrayTokenKeyDescriptor*>(aIndex.KeyDescriptor());
  if (!key) throw EnxBitArrayTokenIndexDescriptorException(nxeInvalidDescriptor);
  if (key->PerFieldIndex() != batidPerFieldIndex) key->SetPerFieldIndex(batidPerFieldIndex);
  if (key->MaxTokenSize() != batidMaxTokenSize) key->SetMaxTokenSize(batidMaxTokenSize);
  if (key->Reverse() != aReverse) key->SetReverse(aReverse);
  if (key->Locale() != aLocale) key->SetLocale(aLocale);
  if (key->Flags() != aFlags) key->SetFlags(aFlags);
}

void TnxBitArrayTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenIndexDescriptor::CheckValid(aForBuild);
  uint32_t locale = 0, flags = 0;
  UsedLocale(*this, locale, flags);
  TnxIndexDescriptor* index = IndexDescriptor();
  TnxIndexDescriptor* reverse = ReverseIndexDescriptor();
  // The forward key is synced with reverse false and the reverse key with true, both to the
  // current used locale.
  if (index) SyncKeyDescriptor(*index, false, locale, flags);
  if (reverse) SyncKeyDescriptor(*reverse, true, locale, flags);
  // An index without a handler gets the default simple handler, whose own CheckValid may in turn
  // add a blob descriptor to the fulltext descriptor.
  if ((index || reverse) && !batidBitArrayStorageHandler) AddBitArrayStorageHandler();
  if (batidBitArrayStorageHandler) batidBitArrayStorageHandler->CheckValid(aForBuild);
}

bool TnxBitArrayTokenIndexDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
  // The base comparison runs first; the cast then rejects a null item or one of another class, and
  // the handler pair counts as equal when both are absent.
  const auto* other = dynamic_cast<const TnxBitArrayTokenIndexDescriptor*>(aItem);
  return other && batidMaxTokenSize == other->batidMaxTokenSize && batidPerFieldIndex == other->batidPerFieldIndex &&
         batidPerLocationIndex == other->batidPerLocationIndex && batidSegmentIndex == other->batidSegmentIndex &&
         nxBothAbsentOrEqual(batidBitArrayStorageHandler.get(), other->batidBitArrayStorageHandler.get());
}

// The storage handler is not written: validation makes the default again.
void TnxBitArrayTokenIndexDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(batidMaxTokenSize);
  aWriter.WriteBoolean(batidPerFieldIndex);
  aWriter.WriteBoolean(batidPerLocationIndex);
  aWriter.WriteBoolean(batidSegmentIndex);
}

void TnxBitArrayTokenIndexDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenIndexDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxBitArrayTokenIndexDescriptorException>(aReader);
  // A stored size outside the allowed range is clamped on load instead of rejected.
  batidMaxTokenSize = nxClampTokenSize(aReader.ReadInteger());
  batidPerFieldIndex = aReader.ReadBoolean();
  batidPerLocationIndex = aReader.ReadBoolean();
  batidSegmentIndex = aReader.ReadBoolean();
}

// ---- TnxMainIndexTokenIndexDescriptor ----

TnxMainIndexTokenIndexDescriptor::TnxMainIndexTokenIndexDescriptor(TnxPersistent* aParent)
    : TnxBaseTokenIndexDescriptor(aParent) {
  // Registration happens only if a main indices list is found at construction; mitidListeningTo
  // remembers that list so the destructor detaches from the same one.
  if (auto* indices = FindRelated<TnxMainIndicesDescriptor>()) {
    indices->AddIndexChangeListener(this);
    mitidListeningTo = indices;
  }
}

TnxMainIndexTokenIndexDescriptor::~TnxMainIndexTokenIndexDescriptor() {
  if (mitidListeningTo) mitidListeningTo->RemoveIndexChangeListener(this);
}

void TnxMainIndexTokenIndexDescriptor::CheckMainIndex(int32_t aNumber) {
  TnxDictionaryItem* found = nullptr;
  // Without a main indices list nothing is checked, even for a negative number.
  if (!FindRelatedDescriptorOfType(TnxMainIndicesDescriptor::ClassInfo(), found)) return;
  auto* indices = static_cast<TnxMainIndicesDescriptor*>(found);
  // A list that exists rejects numbers outside 0..IndexCount-1, so -1 raises nxeIndexDoesNotExist
  // here.
  if (!indices || aNumber < 0 || aNumber >= indices->IndexCount())
    throw EnxMainIndexTokenIndexDescriptorException(nxeIndexDoesNotExist);
  if (!dynamic_cast<const TnxMainIndexTokenKeyDescriptor*>(indices->IndexDescriptor(aNumber)->KeyDescriptor()))
    throw EnxMainIndexTokenIndexDescriptorException(nxeInvalidDescriptor,
                                                     u"Index must use a TnxMainIndexTokenIndexKeyDescriptor");
}

void TnxMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t aValue) {
  CheckReadOnly();
  // A negative value means no main index: it skips the check and is stored as given.
  if (aValue >= 0) CheckMainIndex(aValue);
  mitidMainIndexNumber = aValue;
}

void TnxMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue) {
  CheckReadOnly();
  mitidIgnoreCase = aValue;
}

TnxIndexDescriptor* TnxMainIndexTokenIndexDescriptor::MainIndex() {
  CheckMainIndex(mitidMainIndexNumber);
  auto* indices = FindRelated<TnxMainIndicesDescriptor>();
  return indices ? indices->IndexDescriptor(mitidMainIndexNumber) : nullptr;
}

void TnxMainIndexTokenIndexDescriptor::IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  // With no index referenced, notifications are ignored.
  if (mitidMainIndexNumber < 0) return;
  if (aBefore) {
    // In the before phase the removal of the referenced index (new index below 0) is vetoed with
    // nxeObjectInUse. The message names the index, or gives its number when it lies outside the
    // list.
    if (aOldIndex == mitidMainIndexNumber && aNewIndex < 0) {
      auto* indices = FindRelated<TnxMainIndicesDescriptor>();
      const std::u16string name = indices && mitidMainIndexNumber < indices->IndexCount()
                                      ? indices->IndexDescriptor(mitidMainIndexNumber)->Name()
                                      : platform::Format(u"%d", {mitidMainIndexNumber});
      throw EnxMainIndexTokenIndexDescriptorException(
          nxeObjectInUse, u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
    }
    return;
  }
  // In the after phase the stored number follows the index to its new position through
  // nxRenumberReference.
  mitidMainIndexNumber = nxRenumberReference(mitidMainIndexNumber, aOldIndex, aNewIndex);
}

void TnxMainIndexTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TnxBaseTokenIndexDescriptor::CheckValid(aForBuild);
  // When a main indices list exists, CheckMainIndex makes a valid number and a main-index token
  // key a requirement of CheckValid.
  CheckMainIndex(mitidMainIndexNumber);
  uint32_t locale = 0, flags = 0;
  UsedLocale(*this, locale, flags);
  // Ignore-case adds bit 1 to the locale flags: used-locale flags 0 become 1, and flags already
  // holding that bit stay unchanged.
  if (mitidIgnoreCase) flags |= kIgnoreCaseFlag;
  auto* indices = FindRelated<TnxMainIndicesDescriptor>();
  if (!indices) return;
  // The static cast relies on CheckMainIndex having confirmed the key class.
  auto* key = static_cast<TnxMainIndexTokenKeyDescriptor*>(indices->IndexDescriptor(mitidMainIndexNumber)->KeyDescriptor());
  if (key->Locale() != locale) key->SetLocale(locale);
  if (key->Flags() != flags) key->SetFlags(flags);
}

bool TnxMainIndexTokenIndexDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxMainIndexTokenIndexDescriptor*>(aItem);
  return other && mitidMainIndexNumber == other->mitidMainIndexNumber && mitidIgnoreCase == other->mitidIgnoreCase;
}

void TnxMainIndexTokenIndexDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  // A negative number is written as is and read back unchanged, with no check on load.
  aWriter.WriteInteger(mitidMainIndexNumber);
  aWriter.WriteBoolean(mitidIgnoreCase);
}

void TnxMainIndexTokenIndexDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTokenIndexDescriptor::LoadFromReader(aReader);
  CheckVersion<EnxMainIndexTokenIndexDescriptorException>(aReader);
  mitidMainIndexNumber = aReader.ReadInteger();
  mitidIgnoreCase = aReader.ReadBoolean();
}

}  // namespace revurov
