/*
 * Describes a table record as an ordered list of field descriptors packed back to back, each at
 * the sum of the earlier lengths, with a null bitmap after the rounded-up data where a set bit
 * marks its field null. Record methods read and write raw buffers by index or name. The add,
 * insert, move and remove methods re-lay offsets and tell listeners before and after a change.
 * While the cache is active, record length, pool, name buckets, special-field info and
 * diff-compressor info come from values built by ActivateCache and dropped by DeactivateCache.
 * Streams carry the layout, and loading rechecks it.
 */
#include "dictionary/descriptors/fields_descriptor.h"

#include <algorithm>
#include <cstring>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/validation_descriptors.h"
#include "dictionary/diff_compressor.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/strings/utils_compare.h"
#include "lowlevel/strings/utils_text.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/locale_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "platform/rtl/variant.h"

namespace revurov {

// constinit makes the registry constant-initialised, so it exists before any dynamic initialiser
// in another translation unit can touch it.
constinit TnxClassRegistry nxFieldsDescriptorClasses;

namespace {

// The placeholders in these templates are filled from the argument lists passed to the exception
// constructors below.
constexpr std::u16string_view kFieldsDescriptorIndexOutOfBounds = u"Index out of bounds: %d";
constexpr std::u16string_view kDuplicatedFieldName = u"Duplicated field name: %s";
constexpr std::u16string_view kRecordTooLong = u"Record length %d exceeds the maximum of %d";
// Key in the custom strings under which OriginalFieldCount is kept as decimal text.
constexpr std::u16string_view kOriginalFieldCount = u"OriginalFieldCount";
constexpr uint32_t kFieldsDescriptorClientVersionRefNr = 47005;

// Takes int64 so a sum of int32 lengths cannot overflow before rounding; for example 13 gives
// 16/4*4 = 16 and 12 gives 15/4*4 = 12.
constexpr int32_t RoundUp4(int64_t aValue) noexcept { return static_cast<int32_t>((aValue + 3) / 4 * 4); }

// Decimal with an optional sign; false for anything else or out of range.
bool ParseInt32(std::u16string_view aText, int32_t& aValue) noexcept {
  // Skips one leading sign; empty text and a lone sign both leave i equal to the size and are
  // refused.
  size_t i = !aText.empty() && (aText[0] == u'-' || aText[0] == u'+') ? 1 : 0;
  if (i == aText.size()) return false;
  int64_t v = 0;
  for (; i < aText.size(); ++i) {
    if (aText[i] < u'0' || aText[i] > u'9') return false;
    v = v * 10 + (aText[i] - u'0');
    // The bound is INT32_MAX + 1 so that "-2147483648" still parses; checking after each digit
    // stops long inputs before the int64 accumulator could overflow.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (aText[0] == u'-') v = -v;
  // Catches the one value the loop lets through on the positive side: "+2147483648" reaches here
  // as 2147483648 and is refused.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  aValue = static_cast<int32_t>(v);
  return true;
}

}  // namespace

TnxFieldsDescriptor::TnxFieldsDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

TnxFieldsDescriptor::~TnxFieldsDescriptor() {
  // The cached infos are reference-counted; the destructor gives back only this object's own
  // references.
  nxReleaseSpecialFieldsInfo(fsdCachedSpecialFieldsInfo);
  // exchange empties the atomic slot and hands its reference to the release in one step.
  TnxDiffCompressorInfo* dci = fsdCachedDiffCompressorInfo.exchange(nullptr);
  nxReleaseDiffCompressorInfo(dci);
  fsdValidations.reset();
  // Not Clear(false): a read-only dictionary is destroyed too.
  while (!fsdFields.empty()) fsdFields.pop_back();
}

// Returns a non-owning pointer; fsdFields owns the descriptor, and an invalid index throws before
// any access.
TnxFieldDescriptor* TnxFieldsDescriptor::FieldDescriptor(int32_t aIndex) const {
  CheckRange(aIndex);
  return fsdFields[static_cast<size_t>(aIndex)].get();
}

void TnxFieldsDescriptor::CheckRange(int32_t aField) const {
  // Valid indexes are 0 to FieldCount() - 1, so an empty descriptor rejects every index.
  if (aField < 0 || aField >= FieldCount())
    throw EnxFieldsDescriptorException(nxeInvalidDescriptorNumber, kFieldsDescriptorIndexOutOfBounds, {aField});
}

bool TnxFieldsDescriptor::Version1() const noexcept {
  // Without a dictionary root, the layout is treated as not version 1.
  InxDictionaryRoot* root = FindDictionaryRoot();
  return root && root->DictionaryVersion() == 1;
}

// ---- layout ----

int32_t TnxFieldsDescriptor::RecordLength() const noexcept {
  // The cached value is frozen at ActivateCache. Otherwise the length is the logical length
  // rounded to 4, not fsdLogRecLenAlign, plus the bitmap; for example 13 data bytes give 16 plus
  // NullBitmapSize().
  if (CacheActive()) return fsdCachedGetRecordLength;
  return RoundUp4(fsdLogRecLen) + NullBitmapSize();
}

TnxPoolHandle TnxFieldsDescriptor::RecordAllocator() const {
  if (CacheActive()) return fsdRecordAllocator;
  // Asks for a pool whose blocks are 4 bytes longer than a record.
  return nxGetMemoryPool(static_cast<uint32_t>(RecordLength()) + 4);
}

int32_t TnxFieldsDescriptor::OriginalFieldCount() {
  if (HasCustomStrings()) {
    const std::u16string text = CustomStrings().Values(kOriginalFieldCount);
    int32_t value = 0;
    // Falls back to FieldCount() when there are no custom strings or the stored text is refused by
    // ParseInt32, for example "12a" or an empty value.
    if (ParseInt32(text, value)) return value;
  }
  return FieldCount();
}

void TnxFieldsDescriptor::SetOriginalFieldCount(int32_t aValue) {
  CheckReadOnly();
  // Zero is stored as empty text, so a later OriginalFieldCount() falls back to FieldCount().
  CustomStrings().SetValues(kOriginalFieldCount, aValue == 0 ? std::u16string() : platform::Format(u"%d", {aValue}));
}

// Renumbers and re-offsets fields from aFrom onward, starting at the end of field aFrom - 1, so
// earlier fields must already be laid out. Example: lengths 4, 8 and 2 from 0 give offsets 0, 4
// and 12, a logical length of 14, and an aligned length of 16, or 14 in a version-1 dictionary.
void TnxFieldsDescriptor::Relayout(int32_t aFrom) noexcept {
  int64_t sum = 0;
  if (aFrom > 0) {
    const TnxFieldDescriptor& prev = *fsdFields[static_cast<size_t>(aFrom - 1)];
    sum = int64_t{prev.fdOffset} + prev.fdLength;
  }
  // A negative aFrom is clamped to 0, and the running sum is int64 so a long layout cannot wrap
  // before the casts.
  for (int32_t i = std::max(aFrom, 0); i < FieldCount(); ++i) {
    TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(i)];
    field.fdNumber = i;
    field.fdOffset = static_cast<int32_t>(sum);
    sum += field.fdLength;
  }
  fsdLogRecLen = static_cast<int32_t>(sum);
  // One rule for every change: a version-1 dictionary keeps the bitmap right
  // after the fields, or the records it stored would read wrong flags.
  fsdLogRecLenAlign = Version1() ? fsdLogRecLen : RoundUp4(fsdLogRecLen);
}

void TnxFieldsDescriptor::CheckRecordFits(int64_t aLogRecLen, int32_t aFieldCount) const {
  // The same size formula as a stored record, in int64: 13 data bytes and 40 fields give 16 + 2*4
  // = 24, which must not exceed nxMax16BitLength.
  const int64_t length = (aLogRecLen + 3) / 4 * 4 + int64_t{(aFieldCount + 31) / 32} * 4;
  if (length > nxMax16BitLength)
    throw EnxFieldsDescriptorException(nxeInvalidRecordStructure, kRecordTooLong, {length, nxMax16BitLength});
}

void TnxFieldsDescriptor::CheckNewFieldFits(TnxFieldType aType, int32_t aUnits, int32_t aDecPl,
                                           bool aRequired) const {
  // A field can only be measured inside a dictionary, so a descriptor with no root refuses new
  // fields.
  if (!FindDictionaryRoot()) throw EnxFieldsDescriptorException(nxeObjectNotFound);
  int32_t length = 0;
  // SetupField computes the byte length for the type, units and decimals without creating a
  // descriptor, so a field that is too big is refused before anything changes.
  TnxFieldDescriptor::SetupField(aType, aUnits, aDecPl, aRequired, length);
  if (length < 0) throw EnxFieldsDescriptorException(nxeInvalidFieldDescriptor, u"Units must be > 0");
  CheckRecordFits(int64_t{fsdLogRecLen} + length, FieldCount() + 1);
}

// Recomputes each field's setup, then every offset from 0. The last step then sets the aligned
// length to the rounded value, whatever Relayout chose for a version-1 dictionary.
void TnxFieldsDescriptor::UpdateSetupAndOffsets() noexcept {
  for (auto& field : fsdFields) field->UpdateSetup();
  Relayout(0);
  UpdateLogRecLenAlign();
}

void TnxFieldsDescriptor::UpdateLogRecLenAlign() noexcept { fsdLogRecLenAlign = RoundUp4(fsdLogRecLen); }

// ---- record access ----

void TnxFieldsDescriptor::InitRecord(void* aData) const noexcept {
  // A null buffer or an empty layout is left alone. Otherwise the data is zeroed and the bitmap
  // bytes are set to all ones, so every field starts null; 10 fields fill (10+7)/8 = 2 bitmap
  // bytes.
  if (!aData || fsdFields.empty()) return;
  std::memset(aData, 0, static_cast<size_t>(RecordLength()));
  std::memset(Bitmap(aData), 0xFF, static_cast<size_t>((FieldCount() + 7) / 8));
}

bool TnxFieldsDescriptor::IsRecordFieldNull(int32_t aField, const void* aData) const {
  CheckRange(aField);
  // The index is checked before the buffer, so a bad index throws even for a null buffer; a null
  // buffer reports every valid field as null.
  return !aData || IsRecordFieldNullFast(aField, aData);
}

void TnxFieldsDescriptor::GetRecordField(int32_t aField, const void* aData, bool& aIsNull, void* aValue) const {
  CheckRange(aField);
  aIsNull = !aData || IsRecordFieldNullFast(aField, aData);
  // aValue may be null so a caller can ask only about null-ness; otherwise fdLength raw bytes are
  // copied, and the caller's buffer must hold that many.
  if (aIsNull || !aValue) return;
  const TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aField)];
  std::memcpy(aValue, static_cast<const uint8_t*>(aData) + field.fdOffset, static_cast<size_t>(field.fdLength));
}

// aData must point to a full record, because it is used without a null check.
void TnxFieldsDescriptor::SetRecordField(int32_t aField, void* aData, const void* aValue) const {
  CheckRange(aField);
  const TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aField)];
  uint8_t* bytes = static_cast<uint8_t*>(aData) + field.fdOffset;
  // Field n uses bit n mod 8 of bitmap byte n / 8; for example field 10 uses byte 1, mask 0x04. A
  // clear bit means the field has a value.
  uint8_t& flags = Bitmap(aData)[aField >> 3];
  const auto bit = static_cast<uint8_t>(1u << (aField & 7));
  if (aValue) {
    flags &= static_cast<uint8_t>(~bit);
    std::memcpy(bytes, aValue, static_cast<size_t>(field.fdLength));
  } else {
    flags |= bit;
    // A null field keeps zero bytes, so comparing or diffing records never sees stale data behind
    // a null flag.
    std::memset(bytes, 0, static_cast<size_t>(field.fdLength));
  }
}

void TnxFieldsDescriptor::SetRecordFieldNull(int32_t aField, void* aData, bool aIsNull) const {
  CheckRange(aField);
  uint8_t& flags = Bitmap(aData)[aField >> 3];
  const auto bit = static_cast<uint8_t>(1u << (aField & 7));
  // Clearing the flag keeps whatever bytes the field holds; only setting it zeroes them.
  if (!aIsNull) {
    flags &= static_cast<uint8_t>(~bit);
    return;
  }
  flags |= bit;
  const TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aField)];
  std::memset(static_cast<uint8_t*>(aData) + field.fdOffset, 0, static_cast<size_t>(field.fdLength));
}

// Does no range check, so the caller must pass a valid index; returns null for a null buffer or a
// null field, otherwise a pointer into the record.
const void* TnxFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const void* aData) const noexcept {
  if (!aData || IsRecordFieldNullFast(aField, aData)) return nullptr;
  return static_cast<const uint8_t*>(aData) + fsdFields[static_cast<size_t>(aField)]->fdOffset;
}

bool TnxFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const void* aData, TnxFieldType& aType,
                                                  uint16_t& aSize, const void*& aValue) const noexcept {
  // Checked form: returns false both for a bad index and for a null value, but in the second case
  // aType and aSize are still set.
  if (aField < 0 || aField >= FieldCount()) return false;
  const TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aField)];
  aType = field.fdType;
  aSize = static_cast<uint16_t>(field.fdLength);
  aValue = GetRecordFieldForFilter(aField, aData);
  return aValue != nullptr;
}

// The unnamed name parameter is not used. Here aSize is the field's units, not its byte length,
// and a null field with a buffer still returns its bytes with aIsNull set.
bool TnxFieldsDescriptor::GetFieldForFilter(int32_t aField, std::u16string_view, const void* aData, uint16_t& aType,
                                            uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                            uint16_t& aCodePage) const {
  if (aField < 0 || aField >= FieldCount()) return false;
  TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aField)];
  aIsNull = !aData || IsRecordFieldNullFast(aField, aData);
  aType = field.fdType;
  aSize = static_cast<uint16_t>(field.fdUnits);
  aCodePage = field.GetUsedStorageCodePage();
  if (!aData) {
    aValue = nullptr;
    return true;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(aData) + field.fdOffset;
  aValue = bytes;
  // A short string stores its current length in its first byte. For bytes 3,'a','b','c' this gives
  // aSize 3 and aValue pointing at 'a'.
  if (field.fdType == nxtShortString) {
    aSize = bytes[0];
    aValue = bytes + 1;
  }
  return true;
}

platform::TnxVariant TnxFieldsDescriptor::fsdGetFieldByIndexAsVariant(const void* aRecordBuffer,
                                                                      int32_t aIndex) const {
  CheckRange(aIndex);
  TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aIndex)];
  // A null buffer or a set null bit gives a Null variant; otherwise the field descriptor converts
  // its own bytes.
  if (!aRecordBuffer || IsRecordFieldNullFast(aIndex, aRecordBuffer)) return platform::TnxVariant::Null();
  return field.fdGetBufferAsVariant(static_cast<const uint8_t*>(aRecordBuffer) + field.fdOffset);
}

platform::TnxVariant TnxFieldsDescriptor::fsdGetFieldByNameAsVariant(const void* aRecordBuffer,
                                                                     std::u16string_view aName) const {
  // An unknown name gives -1, which CheckRange turns into the index-out-of-bounds exception.
  return fsdGetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName));
}

void TnxFieldsDescriptor::fsdSetFieldByIndexAsVariant(void* aRecordBuffer, int32_t aIndex,
                                                      const platform::TnxVariant& aValue) const {
  CheckRange(aIndex);
  // Empty and Null variants both mark the field null, which also zeroes it.
  if (nxVarIsEmptyOrNull(aValue)) {
    SetRecordFieldNull(aIndex, aRecordBuffer, true);
    return;
  }
  // The null bit is cleared before the descriptor writes, so a value that converts cleanly leaves
  // the field non-null.
  SetRecordFieldNull(aIndex, aRecordBuffer, false);
  TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(aIndex)];
  field.fdSetBufferAsVariant(static_cast<uint8_t*>(aRecordBuffer) + field.fdOffset, aValue);
}

void TnxFieldsDescriptor::fsdSetFieldByNameAsVariant(void* aRecordBuffer, std::u16string_view aName,
                                                     const platform::TnxVariant& aValue) const {
  fsdSetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName), aValue);
}

// Builds one "name: value" line per field, each ending in CR LF, with <?> for null or empty
// values.
std::u16string TnxFieldsDescriptor::RecordBufferToString(const void* aRecordBuffer) const {
  std::u16string s;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    s += fsdFields[static_cast<size_t>(i)]->fdName;
    s += u": ";
    const platform::TnxVariant value = fsdGetFieldByIndexAsVariant(aRecordBuffer, i);
    s += value.IsNull() || value.IsEmpty() ? std::u16string(u"<?>") : value.AsString();
    s += u"\r\n";
  }
  return s;
}

// ---- field list ----

TnxFieldDescriptor* TnxFieldsDescriptor::AddField(std::u16string_view aName, std::u16string_view aDesc,
                                                  TnxFieldType aType, int32_t aUnits, int32_t aDecPl,
                                                  bool aRequired, const TnxFieldDescriptorClass* aClass) {
  CheckReadOnly();
  // The checks run in a fixed order: read-only, identifier syntax, unique name, then size. All of
  // them throw before any descriptor is created.
  if (nxCheckIdentifier(aName, nxeInvalidFieldName, false, true) != 0)
    throw EnxFieldsDescriptorException(nxeInvalidFieldName);
  if (GetFieldFromName(aName) >= 0)
    throw EnxFieldsDescriptorException(nxeNameNotUnique, kDuplicatedFieldName, {aName});
  CheckNewFieldFits(aType, aUnits, aDecPl, aRequired);
  // A null class means the plain TnxFieldDescriptor.
  if (!aClass) aClass = &TnxFieldDescriptor::ClassInfo();
  std::unique_ptr<TnxFieldDescriptor> field = aClass->Create(this, aName, aDesc, aType, aUnits, aDecPl, aRequired);
  // Checked again with the created field's own fdLength, because the class builds the field and
  // sets its length.
  CheckRecordFits(int64_t{fsdLogRecLen} + field->fdLength, FieldCount() + 1);
  fsdFields.push_back(std::move(field));
  // Only the new last field needs an offset, so layout restarts at it. AddField sends no listener
  // notifications itself.
  Relayout(FieldCount() - 1);
  return fsdFields.back().get();
}

// Copies a descriptor by adding a field with the same basic attributes and class, then
// round-tripping the source through a memory stream to copy everything else.
TnxFieldDescriptor* TnxFieldsDescriptor::AddField(const TnxFieldDescriptor& aFieldDescriptor) {
  CheckReadOnly();
  TnxFieldDescriptor* field =
      AddField(aFieldDescriptor.fdName, aFieldDescriptor.fdDesc, aFieldDescriptor.fdType, aFieldDescriptor.fdUnits,
               aFieldDescriptor.fdDecPl, aFieldDescriptor.fdRequired, &aFieldDescriptor.ClassType());
  // If copying fails, the half-made field is removed and the exception passes on.
  try {
    // The stream holds the source's ID, offset and length, so the values this layout gave the new
    // field are saved here and put back afterwards.
    const int32_t id = field->ID(), offset = field->fdOffset, length = field->fdLength;
    TnxMemoryStream stream;
    {
      // The writer's scope ends before the stream is rewound, so it has finished with the stream
      // before the reader starts.
      TnxWriter writer(stream);
      aFieldDescriptor.SaveToWriter(writer, nxLibraryVersion);
    }
    stream.SetPosition(0);
    {
      TnxReader reader(stream);
      field->LoadFromReader(reader);
    }
    field->SetID(id);
    field->fdOffset = offset;
    field->fdLength = length;
  } catch (...) {
    RemoveField(field->fdNumber);
    throw;
  }
  return field;
}

TnxFieldDescriptor* TnxFieldsDescriptor::InsertFieldAt(int32_t aInx, std::u16string_view aName,
                                                       std::u16string_view aDesc, TnxFieldType aType, int32_t aUnits,
                                                       int32_t aDecPl, bool aRequired,
                                                       const TnxFieldDescriptorClass* aClass) {
  CheckReadOnly();
  if (nxCheckIdentifier(aName, nxeInvalidFieldName, false, true) != 0)
    throw EnxFieldsDescriptorException(nxeInvalidFieldName);
  // aInx may equal FieldCount(), which appends.
  if (aInx < 0 || aInx > FieldCount())
    throw EnxFieldsDescriptorException(nxeInvalidDescriptorNumber, kFieldsDescriptorIndexOutOfBounds, {aInx});
  // Refused before the listeners hear of it, so that every "before" is
  // followed by its "after".
  if (GetFieldFromName(aName) >= 0)
    throw EnxFieldsDescriptorException(nxeNameNotUnique, kDuplicatedFieldName, {aName});
  CheckNewFieldFits(aType, aUnits, aDecPl, aRequired);
  // A missing old index (-1) tells listeners this is an insertion at aInx.
  fsdFieldChangeNotification(true, -1, aInx);
  // The field is appended first. Rotating the last element to aInx then shifts the others up:
  // A,B,C plus X at 1 becomes A,B,C,X and then A,X,B,C, with layout redone from 1.
  TnxFieldDescriptor* field = AddField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
  // At the end position, AddField has already laid the field out, so no rotation is needed.
  if (aInx == FieldCount() - 1) return field;
  std::rotate(fsdFields.begin() + aInx, fsdFields.end() - 1, fsdFields.end());
  Relayout(aInx);
  fsdFieldChangeNotification(false, -1, aInx);
  return field;
}

void TnxFieldsDescriptor::MoveField(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  CheckRange(aFrom);
  CheckRange(aTo);
  // Both indexes must be valid; a move onto itself does nothing and sends no notification.
  if (aFrom == aTo) return;
  fsdFieldChangeNotification(true, aFrom, aTo);
  auto first = fsdFields.begin();
  // A forward move rotates left and a backward move rotates right. From A,B,C,D, moving 1 to 3
  // gives A,C,D,B and moving 3 to 1 gives A,D,B,C; layout is redone from the lower index.
  if (aFrom < aTo)
    std::rotate(first + aFrom, first + aFrom + 1, first + aTo + 1);
  else
    std::rotate(first + aTo, first + aFrom, first + aFrom + 1);
  Relayout(std::min(aFrom, aTo));
  fsdFieldChangeNotification(false, aFrom, aTo);
}

void TnxFieldsDescriptor::RemoveField(int32_t aInx) {
  CheckReadOnly();
  // An index outside the list is ignored rather than reported.
  if (aInx < 0 || aInx >= FieldCount()) return;
  fsdFieldChangeNotification(true, aInx, -1);
  // The descriptor is moved out before erase, so it stays alive until the method returns, after
  // the notifications.
  std::unique_ptr<TnxFieldDescriptor> removed = std::move(fsdFields[static_cast<size_t>(aInx)]);
  fsdFields.erase(fsdFields.begin() + aInx);
  // The after-notification is sent only when fields followed the removed one, so it is decided
  // before the relayout.
  const bool anyFollowed = aInx < FieldCount();
  Relayout(aInx);
  if (anyFollowed) fsdFieldChangeNotification(false, aInx, -1);
}

void TnxFieldsDescriptor::Clear(bool aNotify) {
  TnxDictionaryItem::Clear(aNotify);
  const int32_t count = FieldCount();
  // Listeners hear of each field from last to first, both before and after, with old indexes still
  // matching their removal order.
  if (aNotify)
    for (int32_t n = count - 1; n >= 0; --n) fsdFieldChangeNotification(true, n, -1);
  while (!fsdFields.empty()) fsdFields.pop_back();
  // On an empty list this sets both record lengths to 0.
  Relayout(0);
  if (aNotify)
    for (int32_t n = count - 1; n >= 0; --n) fsdFieldChangeNotification(false, n, -1);
}

void TnxFieldsDescriptor::fsdFieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  // Passes the same before/after flag and index pair to every registered listener.
  fsdFieldChangeNotifies.Notify(
      [&](TnxDictionaryItem& listener) { listener.FieldChangeNotification(aBefore, aOldField, aNewField); });
}

int32_t TnxFieldsDescriptor::GetFieldFromName(std::u16string_view aFieldName) const {
  // Folds only ASCII letters, then uses the lower-case lookup; names that differ outside ASCII
  // case stay distinct here.
  return GetFieldFromNameFast(platform::AsciiLowerCase(aFieldName));
}

// aLowerName must already be lower case. With the cache there is one bucket per field and a chain
// through fdSameHashNext; without it the list is scanned in order. Both return -1 when no name
// matches.
int32_t TnxFieldsDescriptor::GetFieldFromNameFast(std::u16string_view aLowerName) const {
  if (CacheActive()) {
    // An empty layout has no buckets.
    if (fsdFieldHashList.empty()) return -1;
    const uint32_t bucket = nxHashElfString(aLowerName) % static_cast<uint32_t>(fsdFieldHashList.size());
    for (const TnxFieldDescriptor* f = fsdFieldHashList[bucket]; f; f = f->fdSameHashNext)
      if (f->fdNameLowerCase == aLowerName) return f->fdNumber;
    return -1;
  }
  for (const auto& field : fsdFields)
    if (field->fdNameLowerCase == aLowerName) return field->fdNumber;
  return -1;
}

void TnxFieldsDescriptor::GetFields(platform::TStringList& aStrings) const {
  // BeginUpdate is matched by EndUpdate on both the normal and the exception path; the attached
  // objects are non-owning descriptor pointers.
  aStrings.BeginUpdate();
  try {
    aStrings.Clear();
    for (const auto& field : fsdFields) aStrings.AddObject(field->fdName, field.get());
  } catch (...) {
    aStrings.EndUpdate();
    throw;
  }
  aStrings.EndUpdate();
}

void TnxFieldsDescriptor::PrepareForCache() {
  for (auto& field : fsdFields) field->PrepareForCache();
}

// ---- special fields ----

int32_t TnxFieldsDescriptor::SpecialKindOf(const TnxFieldDescriptor& aField) noexcept {
  // Returns the special kind of a field, or -1. A field with no default value gets a null pointer
  // from dynamic_cast, so its GUID or Int64 type stays ordinary.
  const TnxBaseDefaultValueDescriptor* value = aField.fdDefaultValue.get();
  switch (aField.fdType) {
    case nxtAutoInc: return sftAutoInc;
    case nxtRecRev: return sftRecRev;
    case nxtRefNr: return sftRefNr;
    case nxtGuid:
      // A GUID field is special only if its auto-GUID default applies on insert, never on modify,
      // and never overwrites a value already set.
      if (dynamic_cast<const TnxAutoGuidDefaultValueDescriptor*>(value) && value->ApplyOnInsert() &&
          !value->ApplyOnModify() && !value->OverwriteNonNull())
        return sftAutoGuid;
      return -1;
    case nxtInt64:
      if (dynamic_cast<const TnxNextLSNDefaultValueDescriptor*>(value))
        return value->ApplyOnModify() ? sftModifyLSN : sftInsertLSN;
      return -1;
    default: return -1;
  }
}

bool TnxFieldsDescriptor::HasSpecialField(TnxSpecialFieldType aKind, int32_t& aField) const {
  // The cached table gives the answer directly. Without it, the first field of that kind wins,
  // matching how fsdBuildSpecialFieldsInfo fills the table.
  if (CacheActive() && fsdCachedSpecialFieldsInfo) {
    aField = fsdCachedSpecialFieldsInfo->sfiFields[aKind];
    return aField >= 0;
  }
  for (const auto& field : fsdFields)
    if (SpecialKindOf(*field) == aKind) {
      aField = field->fdNumber;
      return true;
    }
  aField = -1;
  return false;
}

bool TnxFieldsDescriptor::HasBlobFields(TnxBlobFields& aBlobFields) const {
  if (CacheActive() && fsdCachedSpecialFieldsInfo) {
    // Either path gives blob field numbers in field order.
    aBlobFields = fsdCachedSpecialFieldsInfo->sfiBlobFields;
  } else {
    aBlobFields.clear();
    for (const auto& field : fsdFields)
      if (field->IsBlob()) aBlobFields.push_back(field->fdNumber);
  }
  return !aBlobFields.empty();
}

// Compares by position only: same count, same byte length and equivalent types per field. Blob
// indexes are collected from this side and may be partly filled when false is returned; two empty
// descriptors return false.
bool TnxFieldsDescriptor::HasSameFields(const TnxFieldsDescriptor& aSource, std::vector<int32_t>* aBlobFields) const {
  if (FieldCount() != aSource.FieldCount()) return false;
  if (aBlobFields) aBlobFields->clear();
  for (size_t i = 0; i < fsdFields.size(); ++i) {
    const TnxFieldDescriptor& mine = *fsdFields[i];
    const TnxFieldDescriptor& theirs = *aSource.fsdFields[i];
    if (mine.fdLength != theirs.fdLength || !nxFieldTypeEquivalence[mine.fdType][theirs.fdType]) return false;
    if (aBlobFields && mine.IsBlob()) aBlobFields->push_back(static_cast<int32_t>(i));
  }
  return !fsdFields.empty();
}

void TnxFieldsDescriptor::fsdBuildSpecialFieldsInfo(TnxSpecialFieldsInfo& aInfo, bool aRebuildHash) {
  const auto count = static_cast<size_t>(FieldCount());
  // One bucket per field. Each field is pushed onto the front of its chain, so a chain lists later
  // fields first. With no fields the loop never runs, so there is no modulo by zero.
  if (aRebuildHash) {
    fsdFieldHashList.assign(count, nullptr);
    for (auto& field : fsdFields) {
      const uint32_t bucket = nxHashElfString(field->fdNameLowerCase) % static_cast<uint32_t>(count);
      field->fdSameHashNext = fsdFieldHashList[bucket];
      fsdFieldHashList[bucket] = field.get();
    }
  }
  nxInitSpecialFieldsInfo(aInfo);
  // Both blob arrays start at full size and -1, then are trimmed. Fields 0 to 3 with blobs at 1
  // and 3 give sfiBlobFields [1,3] and sfiFieldsToBlobFields [-1,0,-1,1].
  aInfo.sfiBlobFields.assign(count, -1);
  aInfo.sfiFieldsToBlobFields.assign(count, -1);
  int32_t blobs = 0;
  for (auto& field : fsdFields) {
    // Every fdBlobIndex is reset first, so a field that stopped being a blob loses its old index.
    field->fdBlobIndex = -1;
    const int32_t kind = SpecialKindOf(*field);
    // Only the first field of each kind is recorded, together with its offset.
    if (kind >= 0 && aInfo.sfiFields[kind] < 0) {
      aInfo.sfiFields[kind] = field->fdNumber;
      aInfo.sfiOffsets[kind] = field->fdOffset;
    }
    if (field->IsBlob()) {
      aInfo.sfiBlobFields[static_cast<size_t>(blobs)] = field->fdNumber;
      aInfo.sfiFieldsToBlobFields[static_cast<size_t>(field->fdNumber)] = blobs;
      field->fdBlobIndex = blobs++;
    }
  }
  aInfo.sfiBlobFields.resize(static_cast<size_t>(blobs));
  // With no blobs the field-to-blob map is emptied instead of keeping all -1 entries.
  if (blobs == 0) aInfo.sfiFieldsToBlobFields.clear();
}

void TnxFieldsDescriptor::GetSpecialFieldsInfo(TnxSpecialFieldsInfo*& aInfo) {
  // The caller's old reference is dropped first. It then gets either another reference to the
  // cached info or a fresh build that leaves the name buckets untouched.
  nxReleaseSpecialFieldsInfo(aInfo);
  if (fsdCachedSpecialFieldsInfo) {
    aInfo = nxSpecialFieldsInfoAddRef(fsdCachedSpecialFieldsInfo);
    return;
  }
  // Adopt takes the new info's first reference; the caller gets its own added reference, and the
  // Ref drops its own at scope end.
  TnxSpecialFieldsInfoRef info = TnxSpecialFieldsInfoRef::Adopt(nxNewSpecialFieldsInfo());
  fsdBuildSpecialFieldsInfo(*info, false);
  aInfo = nxSpecialFieldsInfoAddRef(info.get());
}

void TnxFieldsDescriptor::GetDiffCompressionInfo(TnxDiffCompressorInfo*& aDCI) {
  TnxDiffCompressorInfo* cached = fsdCachedDiffCompressorInfo.load(std::memory_order_acquire);
  // A caller already holding the cached info keeps it with no reference traffic.
  if (cached && aDCI == cached) return;
  nxReleaseDiffCompressorInfo(aDCI);
  if (cached) {
    aDCI = nxDiffCompressorInfoAddRef(cached);
    return;
  }
  TnxDiffCompressorInfoRef info =
      TnxDiffCompressorInfoRef::Adopt(nxNewDiffCompressorInfo(static_cast<uint32_t>(RecordLength())));
  const TnxPoolHandle pool = RecordAllocator();
  // If the second allocation throws, the first block is given back before the exception passes on.
  void* plain = TnxMemoryPool::Alloc(pool);
  void* marked = nullptr;
  try {
    marked = TnxMemoryPool::Alloc(pool);
  } catch (...) {
    TnxMemoryPool::DisposeDirect(pool, plain);
    throw;
  }
  InitRecord(plain);
  InitRecord(marked);
  static constexpr uint8_t kAllOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The marked record differs from the plain one only in the record-revision, reference-number and
  // LSN fields, which are filled from the all-ones bytes; both are then passed to
  // nxDiffSetRequiredWords.
  for (TnxSpecialFieldType kind : {sftRecRev, sftRefNr, sftModifyLSN, sftInsertLSN}) {
    int32_t field = -1;
    if (HasSpecialField(kind, field)) SetRecordField(field, marked, kAllOnes);
  }
  nxDiffSetRequiredWords(*info, plain, marked);
  TnxMemoryPool::DisposeDirect(pool, plain);
  TnxMemoryPool::DisposeDirect(pool, marked);
  // The cache slot keeps its own reference ("mine") and the caller gets another. compare_exchange
  // lets only one thread's info be stored, and a losing thread's expected is loaded with the
  // winner's pointer.
  if (CacheActive()) {
    TnxDiffCompressorInfo* expected = nullptr;
    TnxDiffCompressorInfo* mine = nxDiffCompressorInfoAddRef(info.get());
    if (fsdCachedDiffCompressorInfo.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      aDCI = nxDiffCompressorInfoAddRef(mine);
      return;
    }
    // Another thread published first: share its info.
    nxReleaseDiffCompressorInfo(mine);
    aDCI = nxDiffCompressorInfoAddRef(expected);
    return;
  }
  // With no cache, the caller's reference is the only one left once the Ref drops its own.
  aDCI = nxDiffCompressorInfoAddRef(info.get());
}

void TnxFieldsDescriptor::ActivateCache() {
  if (CacheActive()) return;
  // These are computed while CacheActive() is still false, since it returned early otherwise, so
  // the getters compute the values instead of returning the fields being filled.
  fsdCachedGetRecordLength = RecordLength();
  fsdRecordAllocator = RecordAllocator();
  TnxDictionaryItem::ActivateCache();
  // A private info: whoever shares the old one keeps it.
  nxReleaseSpecialFieldsInfo(fsdCachedSpecialFieldsInfo);
  fsdCachedSpecialFieldsInfo = nxNewSpecialFieldsInfo();
  // Passing true also rebuilds the name buckets that GetFieldFromNameFast uses.
  fsdBuildSpecialFieldsInfo(*fsdCachedSpecialFieldsInfo, true);
}

void TnxFieldsDescriptor::DeactivateCache() {
  // Chains are cut in every field as well as in the bucket list, so no field keeps a link into a
  // list that no longer exists.
  fsdFieldHashList.clear();
  for (auto& field : fsdFields) field->fdSameHashNext = nullptr;
  fsdRecordAllocator = 0;
  nxReleaseSpecialFieldsInfo(fsdCachedSpecialFieldsInfo);
  TnxDiffCompressorInfo* dci = fsdCachedDiffCompressorInfo.exchange(nullptr);
  nxReleaseDiffCompressorInfo(dci);
  TnxDictionaryItem::DeactivateCache();
}

// ---- validation, equality, streams ----

TnxFieldsValidationsDescriptor* TnxFieldsDescriptor::Validations() const noexcept {
  // static_cast is used because AddValidations admits only classes that inherit from
  // TnxFieldsValidationsDescriptor.
  return static_cast<TnxFieldsValidationsDescriptor*>(fsdValidations.get());
}

TnxFieldsValidationsDescriptor* TnxFieldsDescriptor::AddValidations(const TnxValidationsDescriptorClass* aClass) {
  CheckReadOnly();
  if (!aClass) aClass = &TnxFieldsValidationsDescriptor::ClassInfo();
  // A class with no factory, or one outside that hierarchy, is refused before the current
  // validations are touched.
  if (!aClass->Create || !aClass->InheritsFrom(TnxFieldsValidationsDescriptor::ClassInfo()))
    throw EnxFieldsDescriptorException(nxeInvalidParameter);
  // The old validations are destroyed before the new ones are created.
  fsdValidations.reset();
  fsdValidations = aClass->Create(this);
  return Validations();
}

TnxFieldsValidationsDescriptor* TnxFieldsDescriptor::EnsureValidations() {
  // Creates default validations only when none exist.
  return fsdValidations ? Validations() : AddValidations();
}

void TnxFieldsDescriptor::RemoveValidations() {
  CheckReadOnly();
  fsdValidations.reset();
}

// Needs at least one field and offsets that are contiguous from 0. Names must be unique ignoring
// case, checked pairwise. Fields are renumbered in order, and each special kind may appear only
// once unless its code below is 0. The total must fit a record, and then the validations check
// themselves.
void TnxFieldsDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  if (fsdFields.empty())
    throw EnxFieldsDescriptorException(nxeInvalidRecordStructure, u"FieldsDescriptor requires a minimum of one field");
  int64_t sum = 0;
  bool seen[nxSpecialFieldTypeCount] = {};
  static constexpr uint32_t kDuplicateCodes[nxSpecialFieldTypeCount] = {
      nxeDuplicateAutoIncField, 0, nxeDuplicateRecRevField, nxeDuplicateRefNrField, nxeDuplicateLsnField,
      nxeDuplicateLsnField};
  // Names of printable ASCII compare by their folded keys, sparing the
  // collator on every table open; other names still go through it.
  std::vector<std::string> keys(fsdFields.size());
  std::vector<bool> keyed(fsdFields.size());
  // Each name's key is built once. A pair compares by key only when both names have one, and
  // otherwise goes through the locale comparison.
  for (size_t i = 0; i < fsdFields.size(); ++i) keyed[i] = platform::AnsiTextAsciiKey(fsdFields[i]->fdName, keys[i]);
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TnxFieldDescriptor& field = *fsdFields[static_cast<size_t>(i)];
    if (field.fdOffset != sum)
      throw EnxFieldsDescriptorException(nxeInvalidRecordStructure,
                                         u"fdOffset is wrong for field %d (%s). Expected %d found %d.",
                                         {i, field.fdName, sum, field.fdOffset});
    for (int32_t j = 0; j < i; ++j) {
      const auto a = static_cast<size_t>(j), b = static_cast<size_t>(i);
      const bool same = keyed[a] && keyed[b] ? keys[a] == keys[b]
                                             : nxCompareTextLocale(fsdFields[a]->fdName, field.fdName) == 0;
      if (same) throw EnxFieldsDescriptorException(nxeNameNotUnique, kDuplicatedFieldName, {field.fdName});
    }
    field.fdNumber = i;
    field.CheckValid(aForBuild);
    const int32_t kind = SpecialKindOf(field);
    if (kind >= 0) {
      // A zero code in kDuplicateCodes lets that kind repeat; any other code becomes the
      // exception.
      if (seen[kind] && kDuplicateCodes[kind] != 0) throw EnxFieldsDescriptorException(kDuplicateCodes[kind]);
      seen[kind] = true;
    }
    sum += field.fdLength;
  }
  CheckRecordFits(sum, FieldCount());
  if (fsdValidations) fsdValidations->CheckValid(aForBuild);
}

bool TnxFieldsDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxFieldsDescriptor*>(aItem);
  // Both record lengths are compared as well, so layouts that differ only in version-1 alignment
  // count as different.
  if (!other || other->FieldCount() != FieldCount() || other->fsdLogRecLen != fsdLogRecLen ||
      other->fsdLogRecLenAlign != fsdLogRecLenAlign)
    return false;
  for (size_t i = 0; i < fsdFields.size(); ++i)
    if (!other->fsdFields[i]->IsEqual(fsdFields[i].get())) return false;
  // Validations match when both are absent or when this side's IsEqual accepts the other's.
  return fsdValidations ? fsdValidations->IsEqual(other->fsdValidations.get()) : !other->fsdValidations;
}

void TnxFieldsDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Clients below nxClientVersionIDs cannot read this format. Otherwise the stream version written
  // is always 2.
  if (aClientVersion < nxClientVersionIDs) throw EnxFieldsDescriptorException(nxeIncompatibleVersion);
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{2});
  aWriter.WriteInteger(FieldCount());
  for (const auto& field : fsdFields) {
    TnxFieldType type = field->fdType;
    // Clients older than the RefNr version get such fields as Int64, and the global
    // nxDictInfoStripped flag records that something was dropped.
    if (type == nxtRefNr && aClientVersion < kFieldsDescriptorClientVersionRefNr) {
      type = nxtInt64;
      nxDictInfoStripped = true;
    }
    // The per-field header holds class name, name, description, type, units, decimals and required
    // flag; the field's own data follows it.
    aWriter.WriteString(field->ClassName());
    aWriter.WriteString(field->fdName);
    aWriter.WriteString(field->fdDesc);
    aWriter.WriteString(nxFieldTypeIdent(type));
    aWriter.WriteInteger(field->fdUnits);
    aWriter.WriteInteger(field->fdDecPl);
    aWriter.WriteBoolean(field->fdRequired);
    field->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteInteger(fsdLogRecLen);
  aWriter.WriteInteger(fsdLogRecLenAlign);
  // The flag tells LoadFromReader whether a validations block follows.
  aWriter.WriteBoolean(fsdValidations != nullptr);
  if (fsdValidations) {
    aWriter.WriteString(fsdValidations->ClassName());
    fsdValidations->SaveToWriter(aWriter, aClientVersion);
  }
}

void TnxFieldsDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  // Version 1 streams have no validations flag; any version other than 1 or 2 is refused.
  if (version != 1 && version != 2) throw EnxFieldsDescriptorException(nxeIncompatibleStream);
  while (!fsdFields.empty()) fsdFields.pop_back();
  // Resets both record lengths while the list is empty, before any field is read.
  Relayout(0);
  const int32_t count = aReader.ReadInteger();
  // A negative count is refused; zero loads an empty layout.
  if (count < 0) throw EnxFieldsDescriptorException(nxeIncompatibleStream);
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    // nxReadFieldHeader creates the field from its header, and the field's own LoadFromReader then
    // reads the rest, including the offset and length checked below.
    fsdFields.push_back(nxReadFieldHeader(aReader, this));
    TnxFieldDescriptor& field = *fsdFields.back();
    field.fdNumber = i;
    field.LoadFromReader(aReader);
    // Record access trusts offsets and lengths: a stream that packs the
    // fields otherwise, or outgrows a record, is refused here.
    if (field.fdOffset != sum)
      throw EnxFieldsDescriptorException(nxeInvalidRecordStructure,
                                         u"fdOffset is wrong for field %d (%s). Expected %d found %d.",
                                         {i, field.fdName, sum, field.fdOffset});
    sum += field.fdLength;
    // The size is checked after every field, so an oversized stream stops at the first field that
    // makes the record too big.
    CheckRecordFits(sum, i + 1);
  }
  const int32_t logRecLen = aReader.ReadInteger();
  const int32_t logRecLenAlign = aReader.ReadInteger();
  // The aligned length must be one of the two forms Relayout can produce: 14 data bytes allow 14
  // or 16.
  if (logRecLen != sum || (logRecLenAlign != logRecLen && logRecLenAlign != RoundUp4(logRecLen)))
    throw EnxFieldsDescriptorException(nxeInvalidRecordStructure,
                                       u"Record length %d (aligned %d) does not match its fields (%d)",
                                       {logRecLen, logRecLenAlign, sum});
  fsdLogRecLen = logRecLen;
  fsdLogRecLenAlign = logRecLenAlign;
  // Old validations are dropped whatever happens, so a version-1 stream always ends with none.
  fsdValidations.reset();
  if (version >= 2 && aReader.ReadBoolean()) fsdValidations = nxReadValidations(aReader, this, true);
}

}  // namespace revurov
