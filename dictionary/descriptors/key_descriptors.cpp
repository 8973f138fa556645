/*
 * Describes what a key is made of and keeps that description consistent. It computes key lengths,
 * validates keys, compares them and streams them for fixed-length keys, composite keys and their
 * key fields. A composite key owns an ordered vector of key fields and caches their summed length.
 * Each key field clears that cache whenever something that changes its length changes. Key fields
 * also register with the related fields descriptor, so they follow field renumbering and can
 * refuse the removal of their field. In every SaveToWriter/LoadFromReader pair, the base class
 * part goes first, then the class's own version integer and data, so reads must mirror writes
 * exactly.
 */
#include "dictionary/descriptors/key_descriptors.h"

#include <algorithm>
#include <limits>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

// These are the registries the header's family declarations point at. Being constinit, they are
// constant-initialized before any dynamic initializer could register a class.
constinit TnxClassRegistry nxKeyDescriptorClasses;
constinit TnxClassRegistry nxKeyFieldDescriptorClasses;

namespace {

// The position of each ident equals its TnxNullBehaviour value. nxNullBehaviourIdent indexes by
// value and LoadFromReader maps a found position back to the enum, so the order must stay in step
// with the enum.
constexpr std::u16string_view kNullBehaviourIdents[] = {u"nbTop", u"nbBottom", u"nbAsAscend", u"nbFilterNull",
                                                        u"nbFilterNonNull"};
constexpr std::u16string_view kKeyDescriptorsIndexOutOfBounds = u"Index out of bounds: %d";
constexpr std::u16string_view kKeyDescriptorsInvalidFieldNumber = u"Invalid field number: %d";

// These are the only types for which KeyLength and KeyChars apply the character override.
bool KeyDescriptorsIsTextType(TnxFieldType aType) noexcept {
  return aType == nxtShortString || aType == nxtNullString || aType == nxtWideString;
}

// The qualified call skips virtual dispatch. An unqualified call would reach the derived override,
// which calls back here and recurses without end. The trailing 1 is the fixed key's own layout
// version.
void SaveFixedPart(const TnxBaseKeyDescriptor& aKey, TnxWriter& aWriter, uint32_t aClientVersion) {
  aKey.TnxBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
}

// E is the calling class's exception type, so a version mismatch raises that class's own
// exception.
template <class E>
void LoadFixedPart(TnxBaseKeyDescriptor& aKey, TnxReader& aReader) {
  aKey.TnxBaseKeyDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw E(nxeIncompatibleStream);
}

}  // namespace

// Values past nbFilterNonNull give an empty view instead of indexing past the table.
std::u16string_view nxNullBehaviourIdent(TnxNullBehaviour aValue) noexcept {
  return aValue <= nbFilterNonNull ? kNullBehaviourIdents[aValue] : std::u16string_view();
}

// ---- TnxBaseKeyDescriptor ----

namespace {

// The filter's stream for aVersion; the code it answered raises.
std::vector<uint8_t> FilterBytes(const TnxBaseFilterDescriptor& aFilter, int32_t aVersion) {
  // The filter writes into a local memory stream, and a nonzero return code is thrown as the key
  // exception. The bytes are copied out because the stream dies on return.
  TnxMemoryStream stream;
  if (const uint32_t code = aFilter.WriteToStream(stream, aVersion)) throw EnxBaseKeyDescriptorException(code);
  const uint8_t* bytes = stream.ByteArray();
  return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
}

}  // namespace

TnxBaseKeyDescriptor::TnxBaseKeyDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

TnxBaseKeyDescriptor::~TnxBaseKeyDescriptor() = default;

void TnxBaseKeyDescriptor::SetFilter(std::unique_ptr<TnxBaseFilterDescriptor> aFilter) {
  CheckReadOnly();
  bkdFilter = std::move(aFilter);
}

bool TnxBaseKeyDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBaseKeyDescriptor*>(aItem);
  // Presence must match: exactly one filter is a mismatch.
  if (!other || !bkdFilter != !other->bkdFilter) return false;
  // Both absent, or both the same object, counts as equal without writing anything.
  if (!bkdFilter || bkdFilter == other->bkdFilter) return true;
  // A filter that cannot be written (a callback) equals only itself.
  try {
    // Both filters are written at the same, highest version, so their bytes are in one layout and
    // can be compared directly.
    constexpr int32_t kNewest = std::numeric_limits<int32_t>::max();
    return FilterBytes(*bkdFilter, kNewest) == FilterBytes(*other->bkdFilter, kNewest);
  } catch (const EnxBaseException&) {
    return false;
  }
}

void TnxBaseKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Older readers know no filters: refused before anything is written.
  if (aClientVersion < nxClientVersionIDs && bkdFilter) throw EnxBaseKeyDescriptorException(nxeIncompatibleVersion);
  std::vector<uint8_t> filter;
  // The filter is serialized before the base item writes anything, so a filter that fails to write
  // throws while the writer still holds nothing of this key.
  if (bkdFilter) filter = FilterBytes(*bkdFilter, static_cast<int32_t>(aClientVersion));
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // Older clients get only the dictionary item part, with no BKD block.
  if (aClientVersion < nxClientVersionIDs) return;
  // The block is: ident BKD, block version 1, a presence flag, then the byte size and the filter
  // bytes when present.
  aWriter.WriteIdent(u"BKD");
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(bkdFilter != nullptr);
  if (!bkdFilter) return;
  aWriter.WriteInteger(static_cast<int32_t>(filter.size()));
  aWriter.Write(filter.data(), static_cast<int64_t>(filter.size()));
}

void TnxBaseKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  // Cleared first, so a stream without the block, or without a filter, leaves no filter from
  // before.
  bkdFilter.reset();
  // Streams from older writers end before the block; that is detected by the next value not being
  // an ident.
  if (aReader.NextValue() != vaIdent) return;
  if (aReader.ReadIdent() != u"BKD" || aReader.ReadInteger() != 1)
    throw EnxBaseKeyDescriptorException(nxeIncompatibleStream);
  if (!aReader.ReadBoolean()) return;
  const int32_t size = aReader.ReadInteger();
  // Never more room than the stream holds.
  if (size < 0 || size > aReader.BytesLeft()) throw EnxBaseKeyDescriptorException(nxeIncompatibleStream);
  // The bytes are copied out of the reader and parsed through a static memory stream over that
  // buffer, so the filter reads only its own size.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  aReader.Read(bytes.data(), size);
  TnxStaticMemoryStream stream(bytes.data(), size);
  std::unique_ptr<TnxBaseFilterDescriptor> filter;
  if (const uint32_t code = TnxBaseFilterDescriptor::CreateFromStream(stream, filter))
    throw EnxBaseKeyDescriptorException(code);
  // The filter is assigned only after it parsed; on failure the key stays without a filter,
  // because of the reset above.
  bkdFilter = std::move(filter);
}

// Each of the three fixed-length keys streams only the base part plus its version, through
// SaveFixedPart/LoadFixedPart.
void TnxRefKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  SaveFixedPart(*this, aWriter, aClientVersion);
}
void TnxRefKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  LoadFixedPart<EnxRefKeyDescriptorException>(*this, aReader);
}
void TnxInt64KeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  SaveFixedPart(*this, aWriter, aClientVersion);
}
void TnxInt64KeyDescriptor::LoadFromReader(TnxReader& aReader) {
  LoadFixedPart<EnxInt64KeyDescriptorException>(*this, aReader);
}
void TnxBlobCacheKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  SaveFixedPart(*this, aWriter, aClientVersion);
}
void TnxBlobCacheKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  LoadFixedPart<EnxBlobCacheKeyDescriptorException>(*this, aReader);
}

// ---- TnxCompKeyDescriptor ----

TnxCompKeyDescriptor::TnxCompKeyDescriptor(TnxPersistent* aParent) : TnxBaseKeyDescriptor(aParent) {}

// Destroys the key fields one at a time from last to first, a fixed order that vector::clear does
// not promise. Each key field's destructor unregisters it from the fields descriptor.
TnxCompKeyDescriptor::~TnxCompKeyDescriptor() {
  while (!ckdKeyFields.empty()) ckdKeyFields.pop_back();
}

const TnxKeyFieldDescriptorClass& TnxCompKeyDescriptor::DefaultKeyFieldClass() noexcept {
  return TnxKeyFieldDescriptor::ClassInfo();
}

// Throws for any index outside 0 to KeyFieldCount()-1. Delete calls it only for this check.
TnxKeyFieldDescriptor* TnxCompKeyDescriptor::ckdGetKeyField(int32_t aInx) const {
  if (aInx < 0 || aInx >= KeyFieldCount())
    throw EnxCompKeyDescriptorException(nxeInvalidDescriptorNumber, kKeyDescriptorsIndexOutOfBounds, {aInx});
  return ckdKeyFields[static_cast<size_t>(aInx)].get();
}

// Gives -1 when no related fields descriptor is found; otherwise it gives whatever
// GetFieldFromName answers.
int32_t TnxCompKeyDescriptor::RelatedFieldNumber(std::u16string_view aFieldName) {
  auto* fields = FindRelated<TnxFieldsDescriptor>();
  return fields ? fields->GetFieldFromName(aFieldName) : -1;
}

// Appending is inserting at KeyFieldCount(), the one index Insert accepts beyond the last field.
TnxKeyFieldDescriptor* TnxCompKeyDescriptor::Add(int32_t aFieldNumber, const TnxKeyFieldDescriptorClass* aClass) {
  return Insert(KeyFieldCount(), aFieldNumber, aClass);
}

TnxKeyFieldDescriptor* TnxCompKeyDescriptor::Add(std::u16string_view aFieldName,
                                                 const TnxKeyFieldDescriptorClass* aClass) {
  return Add(RelatedFieldNumber(aFieldName), aClass);
}

TnxKeyFieldDescriptor* TnxCompKeyDescriptor::Insert(int32_t aInx, int32_t aFieldNumber,
                                                    const TnxKeyFieldDescriptorClass* aClass) {
  CheckReadOnly();
  // Unlike ckdGetKeyField, aInx may equal the count. For example, with 3 fields, 3 appends and 4
  // throws.
  if (aInx < 0 || aInx > KeyFieldCount())
    throw EnxCompKeyDescriptorException(nxeInvalidDescriptorNumber, kKeyDescriptorsIndexOutOfBounds, {aInx});
  if (!aClass) aClass = &DefaultKeyFieldClass();
  // The new field is created with this key as parent, so its constructor can already find the
  // related fields descriptor and start listening.
  std::unique_ptr<TnxKeyFieldDescriptor> field = aClass->Create(this, aFieldNumber);
  TnxKeyFieldDescriptor* result = field.get();
  ckdKeyFields.insert(ckdKeyFields.begin() + aInx, std::move(field));
  // A new field changes both the sum and, past each multiple of 8 fields, the null flag bytes.
  ResetKeyLen();
  return result;
}

TnxKeyFieldDescriptor* TnxCompKeyDescriptor::Insert(int32_t aInx, std::u16string_view aFieldName,
                                                    const TnxKeyFieldDescriptorClass* aClass) {
  return Insert(aInx, RelatedFieldNumber(aFieldName), aClass);
}

void TnxCompKeyDescriptor::Move(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  for (int32_t inx : {aFrom, aTo})
    if (inx < 0 || inx >= KeyFieldCount())
      throw EnxCompKeyDescriptorException(nxeInvalidDescriptorNumber, kKeyDescriptorsIndexOutOfBounds, {inx});
  // With [A,B,C,D], Move(1,3) rotates [1,4) to give [A,C,D,B], and Move(3,1) rotates [1,4) to give
  // [A,D,B,C]. Equal indexes change nothing. The key length is not reset, because reordering keeps
  // both the sum and the count.
  auto first = ckdKeyFields.begin();
  if (aFrom < aTo)
    std::rotate(first + aFrom, first + aFrom + 1, first + aTo + 1);
  else if (aFrom > aTo)
    std::rotate(first + aTo, first + aFrom, first + aFrom + 1);
}

void TnxCompKeyDescriptor::Delete(int32_t aInx) {
  CheckReadOnly();
  ckdGetKeyField(aInx);
  ckdKeyFields.erase(ckdKeyFields.begin() + aInx);
  ResetKeyLen();
}

void TnxCompKeyDescriptor::Clear(bool aNotify) {
  // The base part is cleared first, then the fields are destroyed in the same last-to-first order
  // as the destructor.
  TnxBaseKeyDescriptor::Clear(aNotify);
  while (!ckdKeyFields.empty()) ckdKeyFields.pop_back();
  ResetKeyLen();
}

uint32_t TnxCompKeyDescriptor::GetKeyLen() const {
  // -1 marks the cache as stale. The cache is mutable, so a const call can fill it.
  if (ckdKeyLen < 0) {
    // One null flag byte per started group of 8 fields. For example, 10 fields give (10+7)/8 = 2
    // bytes, and keys without null flags add 0. The sum is kept in 64 bits so many long fields
    // cannot overflow before the clamp below.
    int64_t sum = HasNullFlags() ? (KeyFieldCount() + 7) / 8 : 0;
    for (const auto& field : ckdKeyFields) sum += field->KeyLength();
    ckdKeyLen = sum;
  }
  return static_cast<uint32_t>(std::min<int64_t>(ckdKeyLen, std::numeric_limits<uint32_t>::max()));
}

bool TnxCompKeyDescriptor::CanContainNulls() const {
  // Gives false for a key with no fields.
  return std::any_of(ckdKeyFields.begin(), ckdKeyFields.end(),
                     [](const auto& field) { return field->CanContainNulls(); });
}

void TnxCompKeyDescriptor::CheckValid(bool aForBuild) {
  // Reset first so the length check below works on current field lengths rather than on a cached
  // value.
  ResetKeyLen();
  TnxBaseKeyDescriptor::CheckValid(aForBuild);
  if (ckdKeyFields.empty())
    throw EnxCompKeyDescriptorException(nxeInvalidDescriptor, u"Composite key requires a minimum of one field");
  // Each field is checked before the length, so a field with an invalid number is reported as such
  // rather than showing up as a zero-length field.
  for (auto& field : ckdKeyFields) field->CheckValid(aForBuild);
  // Index engines carry the key length in 16 bits.
  if (GetKeyLen() > static_cast<uint32_t>(nxMax16BitLength))
    throw EnxCompKeyDescriptorException(nxeInvalidDescriptor, u"Key length %d exceeds the maximum of %d",
                                        {int64_t{GetKeyLen()}, nxMax16BitLength});
}

bool TnxCompKeyDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxCompKeyDescriptor*>(aItem);
  if (!other || other->KeyFieldCount() != KeyFieldCount()) return false;
  // Fields are compared position by position, so the same fields in another order are unequal.
  for (size_t i = 0; i < ckdKeyFields.size(); ++i)
    if (!ckdKeyFields[i]->IsEqual(other->ckdKeyFields[i].get())) return false;
  return true;
}

void TnxCompKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  // After the base part come the composite part's version 1 and the field count.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(KeyFieldCount());
  for (const auto& field : ckdKeyFields) {
    // The class name and field number come before each field's own data, because the reader needs
    // both to create the field before loading into it.
    aWriter.WriteString(field->ClassName());
    aWriter.WriteInteger(field->FieldNumber());
    field->SaveToWriter(aWriter, aClientVersion);
  }
}

void TnxCompKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseKeyDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxCompKeyDescriptorException(nxeIncompatibleStream);
  const int32_t count = aReader.ReadInteger();
  if (count < 0) throw EnxCompKeyDescriptorException(nxeIncompatibleStream);
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string className = aReader.ReadString();
    // Only classes registered in the key field family are accepted; an unknown name raises instead
    // of yielding null.
    const auto* cls = nxFindClassAs<TnxKeyFieldDescriptorClass>(TnxKeyFieldDescriptor::ClassInfo(), className);
    if (!cls) nxRaiseClassNotSupported<EnxCompKeyDescriptorException>(u"KeyFieldDescriptor", className);
    const int32_t fieldNumber = aReader.ReadInteger();
    // Add creates the field through its class, then the field loads its own data from the stream
    // that follows.
    Add(fieldNumber, cls)->LoadFromReader(aReader);
  }
  // Fields loaded after being added may have changed their lengths, so the length is recomputed
  // before the limit check.
  ResetKeyLen();
  if (GetKeyLen() > static_cast<uint32_t>(nxMax16BitLength))
    throw EnxCompKeyDescriptorException(nxeInvalidDescriptor, u"Key length %d exceeds the maximum of %d",
                                        {int64_t{GetKeyLen()}, nxMax16BitLength});
}

void TnxNoNullCompKeyDescriptor::CheckValid(bool aForBuild) {
  TnxCompKeyDescriptor::CheckValid(aForBuild);
  for (int32_t i = 0; i < KeyFieldCount(); ++i) {
    const TnxFieldDescriptor* field = ckdGetKeyField(i)->Field();
    // A field that does not resolve is skipped here; the base CheckValid has already refused
    // invalid numbers.
    if (!field) continue;
    // The engine or a default value fills these.
    const TnxFieldType type = field->FieldType();
    if (field->Required() || type == nxtAutoInc || type == nxtRecRev || type == nxtRefNr) continue;
    const TnxBaseDefaultValueDescriptor* value = field->DefaultValue();
    // An Int64 field with a next-LSN default, a Guid field with an auto-GUID default, or any field
    // with a constant default always receives a value, so it also counts as never null.
    if ((type == nxtInt64 && dynamic_cast<const TnxNextLSNDefaultValueDescriptor*>(value)) ||
        (type == nxtGuid && dynamic_cast<const TnxAutoGuidDefaultValueDescriptor*>(value)) ||
        dynamic_cast<const TnxConstDefaultValueDescriptor*>(value))
      continue;
    throw EnxNoNullCompKeyDescriptorException(nxeInvalidDescriptor, u"Field \"%s\" is not marked as required",
                                              {field->Name()});
  }
}

void TnxNoNullCompKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxCompKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  // This class's own version follows the whole composite part.
  aWriter.WriteInteger(int32_t{1});
}

void TnxNoNullCompKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxCompKeyDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxNoNullCompKeyDescriptorException(nxeIncompatibleStream);
}

// ---- TnxKeyFieldDescriptor ----

TnxKeyFieldDescriptor::TnxKeyFieldDescriptor(TnxPersistent* aParent, int32_t aFieldNumber)
    : TnxLocalizedDictionaryItem(aParent), kfdFieldNumber(aFieldNumber) {
  // Registration happens in the constructor, so the parent must already lead to the related fields
  // descriptor. If none is found, SetFieldNumber can retry later.
  Listen();
}

TnxKeyFieldDescriptor::~TnxKeyFieldDescriptor() { StopListening(); }

void TnxKeyFieldDescriptor::Listen() {
  // Parent-field key fields never listen. The check on kfdListeningTo keeps one key field from
  // registering twice.
  if (kfdFieldNumber == nxKeyFieldOfParentField || kfdListeningTo) return;
  if (auto* fields = FindRelated<TnxFieldsDescriptor>()) {
    fields->AddFieldChangeListener(this);
    kfdListeningTo = fields;
  }
}

void TnxKeyFieldDescriptor::StopListening() noexcept {
  // Safe to call when not registered; it is noexcept because the destructor uses it.
  if (kfdListeningTo) kfdListeningTo->RemoveFieldChangeListener(this);
  kfdListeningTo = nullptr;
}

void TnxKeyFieldDescriptor::ResetParentKeyLen() const noexcept {
  // A parent that is not a composite key, such as a field descriptor above, has no cache to reset.
  if (const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(ParentItem())) key->ResetKeyLen();
}

void TnxKeyFieldDescriptor::SetFieldNumber(int32_t aValue) {
  CheckReadOnly();
  kfdFieldNumber = aValue;
  // The registration follows the number: a key field given a field later
  // must still hear of that field's moves and removal.
  if (aValue == nxKeyFieldOfParentField)
    StopListening();
  else
    Listen();
  ResetParentKeyLen();
}

TnxFieldDescriptor* TnxKeyFieldDescriptor::Field() {
  if (kfdFieldNumber == nxKeyFieldOfParentField) {
    // The parent-field marker resolves to the nearest ancestor that is a field descriptor, not to
    // a number.
    TnxPersistent* parent = nullptr;
    return FindParentOfType(TnxFieldDescriptor::ClassInfo(), parent) ? static_cast<TnxFieldDescriptor*>(parent)
                                                                      : nullptr;
  }
  auto* fields = FindRelated<TnxFieldsDescriptor>();
  // A negative or too-large number gives null instead of an out-of-range lookup.
  if (!fields || kfdFieldNumber < 0 || kfdFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(kfdFieldNumber);
}

void TnxKeyFieldDescriptor::SetDesc(std::u16string_view aValue) {
  // An unchanged value returns before CheckReadOnly, so setting the same value on a read-only item
  // does not throw. The other setters follow the same rule.
  if (aValue == kfdDesc) return;
  CheckReadOnly();
  kfdDesc = aValue;
}

void TnxKeyFieldDescriptor::SetKeyFieldEngine(std::u16string_view aValue) {
  if (aValue == kfdKeyFieldEngine) return;
  CheckReadOnly();
  kfdKeyFieldEngine = aValue;
}

void TnxKeyFieldDescriptor::SetAscend(bool aValue) {
  if (aValue == kfdAscend) return;
  CheckReadOnly();
  kfdAscend = aValue;
}

void TnxKeyFieldDescriptor::SetNullBehaviour(TnxNullBehaviour aValue) {
  if (aValue == kfdNullBehaviour) return;
  CheckReadOnly();
  kfdNullBehaviour = aValue;
}

void TnxKeyFieldDescriptor::SetOverrideLengthBytes(int32_t aValue) {
  if (aValue == kfdOverrideLengthBytes) return;
  CheckReadOnly();
  // The override changes KeyLength, so the parent's cached sum must be recomputed.
  ResetParentKeyLen();
  kfdOverrideLengthBytes = aValue;
}

void TnxKeyFieldDescriptor::SetOverrideLengthChars(int32_t aValue) {
  if (aValue == kfdOverrideLengthChars) return;
  CheckReadOnly();
  ResetParentKeyLen();
  kfdOverrideLengthChars = aValue;
}

int64_t TnxKeyFieldDescriptor::KeyLength() const {
  const TnxFieldDescriptor* field = Field();
  if (!field) return 0;
  const int64_t length = field->Length();
  const TnxFieldType type = field->FieldType();
  // Byte arrays take the byte override only when it is 1 or more and below the field length. For
  // example, a 100-byte field gives 20 with an override of 20, and 100 with an override of 0 or
  // 150.
  if (type == nxtByteArray)
    return kfdOverrideLengthBytes >= 1 && kfdOverrideLengthBytes < length ? kfdOverrideLengthBytes : length;
  // Types other than text and byte arrays always use the full field length.
  if (!KeyDescriptorsIsTextType(type)) return length;
  int64_t result = length;
  if (kfdOverrideLengthChars >= 1 && kfdOverrideLengthChars < field->Units())
    result = (int64_t{kfdOverrideLengthChars} + 1) * (type == nxtWideString ? 2 : 1);
  // For non-wide text, a larger byte override raises the result. For example, 11 with an override
  // of 16 gives 16. Wide strings ignore the byte override.
  return type == nxtWideString ? result : std::max<int64_t>(result, kfdOverrideLengthBytes);
}

int32_t TnxKeyFieldDescriptor::KeyChars() const {
  const TnxFieldDescriptor* field = Field();
  // Gives 0 for any field that does not resolve or is not text; otherwise the in-range char
  // override or the field's full Units().
  if (!field || !KeyDescriptorsIsTextType(field->FieldType())) return 0;
  return kfdOverrideLengthChars >= 1 && kfdOverrideLengthChars < field->Units() ? kfdOverrideLengthChars
                                                                                : field->Units();
}

bool TnxKeyFieldDescriptor::CanContainNulls() const {
  // nbFilterNull rules nulls out whatever the field says. A field that does not resolve counts as
  // nullable.
  if (kfdNullBehaviour == nbFilterNull) return false;
  const TnxFieldDescriptor* field = Field();
  return !field || !field->Required();
}

TnxLocaleDescriptor* TnxKeyFieldDescriptor::GetDefaultLocaleDescriptor() {
  // Key field comparisons follow the locale the field itself uses, when there is a field.
  if (TnxFieldDescriptor* field = Field()) return field->GetUsedLocaleDescriptor();
  return TnxLocalizedDictionaryItem::GetDefaultLocaleDescriptor();
}

void TnxKeyFieldDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  if (kfdFieldNumber == nxKeyFieldOfParentField) return;
  // Before a change, only the removal of this key's own field (a negative new number) is refused.
  // Throwing here stops the removal before it happens. The message names the field or, failing
  // that, its number.
  if (aBefore) {
    if (aOldField == kfdFieldNumber && aNewField < 0) {
      const TnxFieldDescriptor* field = Field();
      throw EnxKeyFieldDescriptorException(nxeObjectInUse,
                                           u"Cannot remove field %s because it is still referenced by an index",
                                           {field ? field->Name() : platform::Format(u"%d", {kfdFieldNumber})});
    }
    return;
  }
  // After the change, the number follows the moved field, and the cached key length is dropped
  // because the field may now be different.
  kfdFieldNumber = nxRenumberReference(kfdFieldNumber, aOldField, aNewField);
  ResetParentKeyLen();
}

bool TnxKeyFieldDescriptor::DoRequiresPack() const {
  if (TnxLocalizedDictionaryItem::DoRequiresPack()) return true;
  auto* self = const_cast<TnxKeyFieldDescriptor*>(this);
  TnxLocaleDescriptor* locale = self->GetUsedLocaleDescriptor();
  const TnxFieldDescriptor* field = Field();
  // Without a locale or a field, collation cannot have changed, so no pack is needed.
  if (!locale || !field) return false;
  switch (field->FieldType()) {
    case nxtChar:
    case nxtWideChar:
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBlobWideMemo:
      // Character-based types need a pack when the current locale version differs from the one the
      // index was built with.
      return !locale->GetCurrentLocaleVersionEqualToBuildVersion();
    default:
      return false;
  }
}

void TnxKeyFieldDescriptor::CheckValid(bool aForBuild) {
  TnxLocalizedDictionaryItem::CheckValid(aForBuild);
  bool valid;
  // Resolution mirrors Field(), but a failure throws here where Field() would give null.
  if (kfdFieldNumber == nxKeyFieldOfParentField) {
    TnxPersistent* parent = nullptr;
    valid = FindParentOfType(TnxFieldDescriptor::ClassInfo(), parent);
  } else {
    auto* fields = FindRelated<TnxFieldsDescriptor>();
    valid = fields && kfdFieldNumber >= 0 && kfdFieldNumber < fields->FieldCount();
  }
  if (!valid)
    throw EnxKeyFieldDescriptorException(nxeInvalidDescriptorNumber, kKeyDescriptorsInvalidFieldNumber, {kfdFieldNumber});
}

bool TnxKeyFieldDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxLocalizedDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxKeyFieldDescriptor*>(aItem);
  // The engine name compares case-insensitively in ASCII; all other members compare exactly.
  return other && kfdFieldNumber == other->kfdFieldNumber && kfdDesc == other->kfdDesc &&
         platform::AsciiSameText(kfdKeyFieldEngine, other->kfdKeyFieldEngine) && kfdAscend == other->kfdAscend &&
         kfdOverrideLengthBytes == other->kfdOverrideLengthBytes &&
         kfdOverrideLengthChars == other->kfdOverrideLengthChars && kfdNullBehaviour == other->kfdNullBehaviour;
}

void TnxKeyFieldDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Older clients get layout 1, which has no locale block, length overrides or null behaviour.
  const int32_t version = aClientVersion < nxClientVersionIDs ? 1 : 2;
  // Refused before anything is written.
  if (version == 1) {
    // A locale may go to layout 1 only for classes that write it inline themselves
    // (WritesLocaleInOldLayout). Length overrides cannot be carried in layout 1 at all.
    if (LocaleDescriptor() && !WritesLocaleInOldLayout())
      throw EnxKeyFieldDescriptorException(nxeIncompatibleVersion);
    if (kfdOverrideLengthBytes > 0 || kfdOverrideLengthChars > 0)
      throw EnxKeyFieldDescriptorException(nxeIncompatibleVersion);
  }
  TnxLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteString(kfdDesc);
  aWriter.WriteString(kfdKeyFieldEngine);
  aWriter.WriteBoolean(kfdAscend);
  // Layout 1 ends after the direction flag.
  if (version < 2) return;
  SaveLocaleToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(kfdOverrideLengthBytes);
  aWriter.WriteInteger(kfdOverrideLengthChars);
  // The null behaviour is stored as its ident, not its number.
  aWriter.WriteString(nxNullBehaviourIdent(kfdNullBehaviour));
}

void TnxKeyFieldDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxLocalizedDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxKeyFieldDescriptorException(nxeIncompatibleStream);
  kfdDesc = aReader.ReadString();
  kfdKeyFieldEngine = aReader.ReadString();
  kfdAscend = aReader.ReadBoolean();
  if (version < 2) return;
  // The current locale is dropped first, so a stream without one leaves none behind.
  RemoveLocaleDescriptor();
  LoadLocaleFromReader(aReader);
  kfdOverrideLengthBytes = aReader.ReadInteger();
  kfdOverrideLengthChars = aReader.ReadInteger();
  const std::u16string ident = aReader.ReadString();
  // The position found in the table becomes the enum value. An ident not in the table is refused.
  const auto* found = std::find(std::begin(kNullBehaviourIdents), std::end(kNullBehaviourIdents), ident);
  if (found == std::end(kNullBehaviourIdents))
    throw EnxKeyFieldDescriptorException(nxeIncompatibleStream, u"Unknown null behaviour: %s", {ident});
  kfdNullBehaviour = static_cast<TnxNullBehaviour>(found - std::begin(kNullBehaviourIdents));
  // The loaded overrides may have changed this field's length.
  ResetParentKeyLen();
}

// ---- text key fields ----

void TnxTextKeyFieldDescriptor::SetIgnoreCase(bool aValue) {
  if (aValue == tkfIgnoreCase) return;
  CheckReadOnly();
  tkfIgnoreCase = aValue;
}

bool TnxTextKeyFieldDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  // The type check comes first, so a plain key field never equals a text one.
  const auto* other = dynamic_cast<const TnxTextKeyFieldDescriptor*>(aItem);
  return other && TnxKeyFieldDescriptor::IsEqual(aItem) && tkfIgnoreCase == other->tkfIgnoreCase;
}

void TnxTextKeyFieldDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
  // The text part's version 1 and the case flag follow the base key field part.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(tkfIgnoreCase);
}

void TnxTextKeyFieldDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxKeyFieldDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxTextKeyFieldDescriptorException(nxeIncompatibleStream);
  tkfIgnoreCase = aReader.ReadBoolean();
}

void TnxExtTextKeyFieldDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  const TnxLocaleDescriptor* locale = LocaleDescriptor();
  const bool old = aClientVersion < nxClientVersionIDs;
  // The inline old layout has no place for an override storage codepage, so such a locale is
  // refused before anything is written.
  if (old && locale && locale->OverrideStorageCodepage() != 0)
    throw EnxExtTextKeyFieldDescriptorException(nxeIncompatibleVersion);
  TnxTextKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
  if (!old) {
    // Newer clients get version 2, which carries the whole locale block.
    aWriter.WriteInteger(int32_t{2});
    SaveLocaleToWriter(aWriter, aClientVersion);
    return;
  }
  // The oldest readers take the locale inline.
  aWriter.WriteInteger(int32_t{1});
  // Without a locale, 0 is written and every flag is false. The reader treats locale 0 as having
  // no locale.
  aWriter.WriteInteger(static_cast<int64_t>(locale ? locale->Locale() : 0));
  // The flag order must match the indexes 0 to 4 that LoadFromReader uses.
  for (bool flag : {locale && locale->IgnoreKanaType(), locale && locale->IgnoreNonSpace(),
                    locale && locale->IgnoreSymbols(), locale && locale->IgnoreWidth(), locale && locale->UseStringSort()})
    aWriter.WriteBoolean(flag);
}

void TnxExtTextKeyFieldDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxTextKeyFieldDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxExtTextKeyFieldDescriptorException(nxeIncompatibleStream);
  // The locale is dropped first, so version 1 with locale 0 leaves none.
  RemoveLocaleDescriptor();
  if (version == 2) {
    LoadLocaleFromReader(aReader);
    return;
  }
  const int64_t lcid = aReader.ReadInt64();
  bool flags[5];
  // All five flags are read even for locale 0, so the reader always moves past them.
  for (bool& flag : flags) flag = aReader.ReadBoolean();
  if (lcid == 0) return;
  // The locale must fit the unsigned 32 bits that SetLocale takes; anything else is refused.
  if (lcid < 0 || lcid > UINT32_MAX) throw EnxExtTextKeyFieldDescriptorException(nxeIncompatibleStream);
  TnxLocaleDescriptor* locale = AddLocaleDescriptor();
  locale->SetLocale(static_cast<uint32_t>(lcid));
  locale->SetIgnoreKanaType(flags[0]);
  locale->SetIgnoreNonSpace(flags[1]);
  locale->SetIgnoreSymbols(flags[2]);
  locale->SetIgnoreWidth(flags[3]);
  locale->SetUseStringSort(flags[4]);
}

bool TnxCompKeyDescriptor::IsValidForTable(TnxBaseTableDescriptor& aTableDescriptor) {
  // A key without fields fits no table.
  if (ckdKeyFields.empty()) return false;
  for (const auto& keyField : ckdKeyFields)
    if (!keyField->IsValidForTable(aTableDescriptor)) return false;
  return true;
}

bool TnxKeyFieldDescriptor::IsValidForTable(TnxBaseTableDescriptor& aTableDescriptor) {
  // This checks only against the table's field count. The parent-field marker is negative, so it
  // gives false.
  return kfdFieldNumber >= 0 && kfdFieldNumber < aTableDescriptor.FieldsDescriptor().FieldCount();
}

}  // namespace revurov
