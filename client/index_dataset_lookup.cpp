// The index dataset's Locate and Lookup over its indices, the queue of
// keys read together in one block read, and its index definitions for data
// providers.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/dataset_scopes.h"
#include "client/index_dataset.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"

namespace revurov {

namespace {

// PSGetIndexDefs leaves out the definition with exactly this name.
constexpr char16_t kIndexDatasetLookupSequentialAccessIndex[] = u"Sequential Access Index";
// The most key bytes one key-batch request carries.
constexpr size_t kKeyBatchRequestBytes = 128 * 1024;

// The three field types treated as text: only these check the case-insensitive flag of a key field
// and take a partial length in Locate.
bool IsTextField(const TField& aField) {
  const TFieldType type = aField.DataType();
  return type == ftString || type == ftFixedChar || type == ftWideString;
}

// An empty 8-bit or OLE text means "no value" for a field that holds no
// text; every other value, an empty Unicode text included, is assigned.
void AssignSearchValue(TField& aField, const platform::TnxVariant& aValue) {
  // An empty varString set on an integer field clears it, so the key searches for null. An empty
  // varUString is not in the test and is assigned as it stands.
  const platform::TVarType kind = aValue.VarType();
  if ((kind == platform::varString || kind == platform::varOleStr) && !IsTextField(aField) &&
      aValue.AsString().empty())
    aField.Clear();
  else
    aField.SetValue(aValue);
}

// The value for each of aCount fields: one field takes the value or an
// array's first element, several take the values in order or the elements
// of one array. False when there are too few.
bool SearchValues(size_t aCount, const std::vector<platform::TnxVariant>& aKeyValues,
                  std::vector<platform::TnxVariant>& aValues) {
  // Cleared first so that a false return leaves aValues empty; LocateRecord then hands the
  // caller's own values to the filter.
  aValues.clear();
  if (aKeyValues.empty()) return false;
  // A single field: with one key value that is an array such as [5, 7], the field takes 5 and the
  // 7 is ignored.
  if (aCount == 1) {
    const platform::TnxVariant& value = aKeyValues[0];
    if (value.IsArray()) {
      // An empty array gives no value, so the caller takes the filter path.
      if (value.VarArrayElementCount() == 0) return false;
      aValues.push_back(value.ElementAt(0));
    } else {
      aValues.push_back(value);
    }
    return true;
  }
  // Several fields and one array value: with 2 fields and [1, 2, 3], the fields take 1 and 2, and
  // an array shorter than the field count fails.
  if (aKeyValues.size() == 1 && aKeyValues[0].IsArray()) {
    const platform::TnxVariant& array = aKeyValues[0];
    if (array.VarArrayElementCount() < aCount) return false;
    for (size_t i = 0; i < aCount; ++i) aValues.push_back(array.ElementAt(i));
    return true;
  }
  // Several plain values: any beyond aCount are dropped, so 3 values for 2 fields use the first
  // two.
  if (aKeyValues.size() < aCount) return false;
  aValues.assign(aKeyValues.begin(), aKeyValues.begin() + static_cast<std::ptrdiff_t>(aCount));
  return true;
}

// Optional minus sign and decimal digits, in the 64-bit range.
bool ParseInt64(const std::u16string& aText, int64_t& aValue) {
  // Digits are added with the sign of the number, so "-9223372036854775808" parses without
  // overflow. An empty text, a lone "-", a leading "+" and spaces are all rejected.
  size_t at = 0;
  const bool negative = !aText.empty() && aText[0] == u'-';
  if (negative) at = 1;
  if (at >= aText.size()) return false;
  int64_t value = 0;
  for (; at < aText.size(); ++at) {
    const char16_t c = aText[at];
    if (c < u'0' || c > u'9') return false;
    const int digit = c - u'0';
    if (__builtin_mul_overflow(value, 10, &value)) return false;
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return false;
  }
  aValue = value;
  return true;
}

// std::to_string yields only ASCII digits and '-', so widening each char to char16_t is exact.
std::u16string DecimalText(int64_t aValue) {
  const std::string text = std::to_string(aValue);
  return std::u16string(text.begin(), text.end());
}

// The range the prefix search may walk for an integer field; false for a
// field of another kind. A bound of 0 falls back to the type's own.
bool IntegerBounds(const TField& aField, int64_t& aLower, int64_t& aUpper) {
  // The type's bounds are chosen by DataType, and an integer field of any other type is treated as
  // 32-bit. A MinValue or MaxValue of 0 counts as unset, so an ftWord field with MaxValue 0 gets
  // the upper bound 65535.
  int64_t lower = 0;
  int64_t upper = 0;
  int64_t minValue = 0;
  int64_t maxValue = 0;
  if (const auto* field = dynamic_cast<const TIntegerField*>(&aField)) {
    switch (field->DataType()) {
      case ftSmallint: lower = INT16_MIN; upper = INT16_MAX; break;
      case ftInteger: lower = INT32_MIN; upper = INT32_MAX; break;
      case ftWord: lower = 0; upper = UINT16_MAX; break;
      case ftShortint: lower = INT8_MIN; upper = INT8_MAX; break;
      case ftByte: lower = 0; upper = UINT8_MAX; break;
      default: lower = INT32_MIN; upper = INT32_MAX; break;
    }
    minValue = field->MinValue();
    maxValue = field->MaxValue();
  } else if (const auto* field = dynamic_cast<const TLongWordField*>(&aField)) {
    // Unsigned 32-bit, auto-increment fields included.
    lower = 0;
    upper = UINT32_MAX;
    minValue = field->MinValue();
    maxValue = field->MaxValue();
  } else if (const auto* field = dynamic_cast<const TLargeintField*>(&aField)) {
    lower = INT64_MIN;
    upper = INT64_MAX;
    minValue = field->MinValue();
    maxValue = field->MaxValue();
  } else {
    return false;
  }
  aLower = minValue != 0 ? minValue : lower;
  aUpper = maxValue != 0 ? maxValue : upper;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Locate and Lookup

void TnxIndexDataSet::AfterCloseCursor() {
  // Clearing the names makes LookupCursor's cache test fail, so the next Locate chooses its cursor
  // afresh.
  idLookupCursorID.reset();
  idLookupFieldNames.clear();
  TnxDataset::AfterCloseCursor();
}

// The fields must be the first key fields of the current index in order, compared by FieldNo. A
// text field must also match the index's case flag. More fields than the index has fail.
bool TnxIndexDataSet::FieldsLeadCurrentIndex(const std::vector<TField*>& aFields, bool aCaseIns) const {
  if (aFields.empty() || aFields.size() > idIndexFieldMap.size()) return false;
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (aFields[i]->FieldNo() != idIndexFieldMap[i]) return false;
    if (IsTextField(*aFields[i]) && idIndexFieldMapNC[i] != aCaseIns) return false;
  }
  return true;
}

TnxAbstractCursor* TnxIndexDataSet::LookupCursor(std::u16string_view aKeyFields, const std::vector<TField*>& aFields,
                                                 bool aCaseIns) {
  // A cache hit needs the exact same field text and case option. The remembered result may be nil,
  // which sends the search to the filter.
  if (!idLookupFieldNames.empty() && aKeyFields == idLookupFieldNames && aCaseIns == idLookupCaseIns)
    return idLookupCursorID.get();
  // Drops the previous choice through AfterCloseCursor, which also runs the base class's
  // after-close step.
  AfterCloseCursor();
  // A duplicate would not see the range nor the filters in force (the
  // engine copies filters inactive): the filter path does.
  if (HasActiveRange() || Filtered()) return nullptr;
  // Indices are tried in descriptor order, and the first whose composite key starts with the
  // fields wins. A key field's number is one less than the field's FieldNo, hence the +1 below.
  const TnxMainIndicesDescriptor* indices = dsTableDescriptor ? dsTableDescriptor->IndicesDescriptor() : nullptr;
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TnxIndexDescriptor* index = indices->IndexDescriptor(i);
    const auto* comp = dynamic_cast<const TnxCompKeyDescriptor*>(index->KeyDescriptor());
    if (!comp || comp->KeyFieldCount() < static_cast<int32_t>(aFields.size())) continue;
    bool leads = true;
    for (size_t k = 0; leads && k < aFields.size(); ++k) {
      const TnxKeyFieldDescriptor* keyField = comp->ckdGetKeyField(static_cast<int32_t>(k));
      const auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(keyField);
      leads = keyField->FieldNumber() + 1 == aFields[k]->FieldNo() && (!text || text->IgnoreCase() == aCaseIns);
    }
    if (!leads) continue;
    TnxAbstractCursor* duplicate = nullptr;
    // If the switch fails, the duplicate is released before Check throws. The names stay cleared,
    // so the next Locate tries again.
    Check(dsAbstractCursor->Duplicate(omReadOnly, duplicate));
    TnxServerObjectPtr<TnxAbstractCursor> owned(duplicate);
    const uint32_t result = owned->SwitchToIndex(index->Name(), -1, porFalse);
    if (result != 0) {
      owned.reset();
      Check(result);
    }
    idLookupCursorID = std::move(owned);
    break;
  }
  // Remembered also without an index: the next search goes to the filter.
  idLookupFieldNames = std::u16string(aKeyFields);
  idLookupCaseIns = aCaseIns;
  return idLookupCursorID.get();
}

uint32_t TnxIndexDataSet::AssignSearchValues(const std::vector<TField*>& aFields,
                                             const std::vector<platform::TnxVariant>& aValues, TRecordBuffer aRecord,
                                             const platform::TnxVariant* aLast) {
  // The spare record is cleared before writing, so fields not searched on hold no earlier values.
  InternalInitRecord(aRecord);
  // A filter callback during a read may have taken the filtered record.
  dsRecordToFilter = aRecord;
  for (size_t i = 0; i < aFields.size(); ++i)
    AssignSearchValue(*aFields[i], aLast && i + 1 == aFields.size() ? *aLast : aValues[i]);
  return 0;
}

uint32_t TnxIndexDataSet::RecordForKeyOn(TnxAbstractCursor* aCursor, int32_t aFieldCount, int32_t aPartialLen,
                                         TRecordBuffer aRecord) {
  // The record serves both as key and as result, and the direction follows dsFlipOrder. Retries
  // pass false as the last argument.
  uint32_t result = aCursor->RecordGetForKey(aFieldCount, aPartialLen, aRecord, aRecord, !dsFlipOrder, true);
  // The search is repeated as long as the time-out handler answers false. Once it answers true,
  // the time-out result goes back to the caller.
  while (result == nxeFilterTimeout && !DoServerFilterTimeout())
    result = aCursor->RecordGetForKey(aFieldCount, aPartialLen, aRecord, aRecord, !dsFlipOrder, false);
  return result;
}

uint32_t TnxIndexDataSet::PartialIntegerSearch(TnxAbstractCursor* aCursor, const std::vector<TField*>& aFields,
                                               const std::vector<platform::TnxVariant>& aValues,
                                               TRecordBuffer aRecord) {
  TField& last = *aFields.back();
  int64_t lower = 0;
  int64_t upper = 0;
  // Only integer fields are walked. Any other kind counts as not found.
  if (!IntegerBounds(last, lower, upper)) return nxeRecordNotFound;
  const int64_t lowerLimit = lower / 10;
  const int64_t upperLimit = upper / 10;
  const platform::TnxVariant& searched = aValues.back();
  if (searched.IsNull() || searched.IsEmpty()) return nxeRecordNotFound;
  int64_t value = 0;
  std::u16string prefix;
  const platform::TVarType kind = searched.VarType();
  // A text keeps its typed form as the prefix and must parse as a whole decimal integer. Other
  // kinds are converted to 64-bit and use their decimal text.
  if (kind == platform::varString || kind == platform::varUString || kind == platform::varOleStr) {
    prefix = searched.AsString();
    if (!ParseInt64(prefix, value)) return nxeRecordNotFound;
  } else {
    try {
      value = searched.AsInt64();
    } catch (const std::exception&) {
      return nxeRecordNotFound;
    }
    prefix = DecimalText(value);
  }
  const bool backwards = dsFlipOrder;
  // The dataset's own cursor is read through CursorGetRecord, and a duplicate is read directly.
  const bool ownCursor = aCursor == dsAbstractCursor.get();
  int64_t w = value;
  TnxSearchKeyAction action = skaGreaterEqual;
  // Backwards, the walk goes below value+1 scaled. For 12 the first pass seeks the last record
  // under 130, which may be 129.
  if (backwards) {
    if (__builtin_add_overflow(value, 1, &w)) return nxeRecordNotFound;
    action = skaSmaller;
  }
  const auto fieldCount = static_cast<int32_t>(aFields.size());
  // Each pass looks one decimal place further; a working value of 0 never
  // grows, and one past the limits would leave the field's range.
  for (;;) {
    // Worked example: for 12 in an Integer field the limits are ±214748364. The passes seek 120,
    // then 1200, and so on, stopping before w*10 would leave the range. The exact 12 was already
    // tried by the caller.
    if (w == 0 || w < lowerLimit || w > upperLimit) return nxeRecordNotFound;
    if (__builtin_mul_overflow(w, 10, &w)) return nxeRecordNotFound;
    try {
      const platform::TnxVariant working = platform::TnxVariant::FromInt64(w);
      AssignSearchValues(aFields, aValues, aRecord, &working);
    } catch (const std::exception&) {
      return nxeRecordNotFound;
    }
    uint32_t result = aCursor->SetToKey(action, fieldCount, 0, aRecord);
    // A false answer from the handler counts as no current record, so this pass still reads. A
    // true answer returns the time-out.
    if (result == nxeFilterTimeout && !DoServerFilterTimeout()) result = nxeNoCurrentRecord;
    // Any other engine error ends the search with that result.
    if (result != 0 && result != nxeNoCurrentRecord) return result;
    if (ownCursor)
      result = CursorGetRecord(backwards, nxltNoLock, aRecord);
    else
      result = backwards ? aCursor->RecordGetPrior(nxltNoLock, aRecord) : aCursor->RecordGetNext(nxltNoLock, aRecord);
    // No record was read, so the next pass looks one place further.
    if (result != 0) continue;
    dsRecordToFilter = aRecord;
    try {
      if (last.IsNull()) continue;
      const std::u16string found = DecimalText(last.AsVariant().AsInt64());
      // A prefix of "12" matches a found value of 1205; a found 130 fails and the next pass runs.
      if (found.compare(0, prefix.size(), prefix) == 0) return 0;
    } catch (const std::exception&) {
      return nxeRecordNotFound;
    }
  }
}

bool TnxIndexDataSet::LocateRecord(std::u16string_view aKeyFields,
                                   const std::vector<platform::TnxVariant>& aKeyValues, bool aSyncCursor,
                                   TLocateOptions aOptions) {
  // Returns false without searching when the dataset is write-only or has no cursor.
  CheckBrowseMode();
  CursorPosChanged();
  if (dsInternalWriteOnly || !dsAbstractCursor) return false;
  const std::vector<TField*> fields = GetFieldList(aKeyFields);
  std::vector<platform::TnxVariant> values;
  const bool caseIns = (aOptions & loCaseInsensitive) != 0;
  TnxAbstractCursor* search = nullptr;
  // The current cursor is used if the fields lead its index, otherwise a lookup cursor. A nil
  // result, or values that cannot be paired with the fields, sends the search to the filter.
  if (!fields.empty() && SearchValues(fields.size(), aKeyValues, values))
    search = FieldsLeadCurrentIndex(fields, caseIns) ? dsAbstractCursor.get() : LookupCursor(aKeyFields, fields, caseIns);
  // The filter takes one value per field, an array's elements spread.
  if (!search) return TnxDataset::LocateRecord(aKeyFields, values.empty() ? aKeyValues : values, aSyncCursor, aOptions);

  // The buffer after the FRecordCount record buffers serves as the search key and result, so the
  // visible records are not touched.
  TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
  uint32_t result = 0;
  {
    // The state is restored and dsRecordToFilter cleared on leaving this block, even when an
    // exception leaves it.
    TDataSetTempState filtering(*this, dsFilter);
    TOnExit forget{[this] { dsRecordToFilter = nullptr; }};
    AssignSearchValues(fields, values, spare, nullptr);
    const bool partialKey = (aOptions & loPartialKey) != 0;
    // Worked example: with 2 fields, a text last field and loPartialKey, the search sends 1 whole
    // field plus a prefix of any length on the second. An integer last field gets partialLen 0 and
    // an exact search.
    const int32_t partialLen = partialKey && IsTextField(*fields.back()) ? nxAnyPrefixLength : 0;
    // A partial length applies to the field after the whole ones.
    result = RecordForKeyOn(search, static_cast<int32_t>(fields.size()) - (partialLen > 0 ? 1 : 0), partialLen, spare);
    // The integer fallback runs after any failed partial search. For a text last field,
    // IntegerBounds fails, so it yields not found.
    if (result != 0 && partialKey && (dsOptions & nxDataSetOption(dsoAllowPartialMatchIndexedLocateForIntegers)))
      result = PartialIntegerSearch(search, fields, values, spare);
  }
  // The dataset's cursor is moved to the duplicate's record only when one was found and a sync was
  // asked for.
  if (result == 0 && aSyncCursor && search != dsAbstractCursor.get()) result = dsAbstractCursor->SetToCursor(search);
  // Not-found results give false; any other error is raised by Check.
  if (result == nxeNoCurrentRecord || result == nxeRecordNotFound) return false;
  Check(result);
  return true;
}

// ---------------------------------------------------------------- queued keys

bool TnxIndexDataSet::QueueKey(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  // Overwrites whatever lookup key was being kept in buffer 0.
  FillKeyBuffer(kbLookup, aKeyValues, {}, aOptions);
  return QueueKey();
}

bool TnxIndexDataSet::QueueKey() {
  CheckBiDirectional();
  CheckBrowseMode();
  uint8_t* key = KeyBuffer(kbLookup);
  // Returns false for an unallocated buffer (a closed dataset) or a buffer that holds no set key.
  if (!key || !keybuf::Modified(key)) return false;
  // Reserving first means the push_back calls below cannot reallocate or throw, so a moved or
  // built buffer is never lost.
  idKeyBufferQueue.reserve(idKeyBufferQueue.size() + 1);
  // Only a record-form key is built. Zeroing fills the bytes BuildKey leaves unset, the header is
  // copied, and DirectKey marks the data as an engine key. Buffer 0 is then cleared for the next
  // key.
  if (!keybuf::DirectKey(key) && (dsOptions & nxDataSetOption(dsoBuildKeyOnQueue))) {
    TKeyBufferPtr built(static_cast<uint8_t*>(nxGetMem(static_cast<size_t>(idKeyBufferSizeKey))));
    std::memset(built.get(), 0, static_cast<size_t>(idKeyBufferSizeKey));
    if (dsAbstractCursor->BuildKey(keybuf::Data(key), reinterpret_cast<PnxKeyBuffer>(keybuf::Data(built.get())),
                                   true) == 0) {
      std::memcpy(built.get(), key, keybuf::kHeader);
      keybuf::SetDirectKey(built.get(), true);
      idKeyBufferQueue.push_back(std::move(built));
      InitKeyBuffer(key);
      return true;
    }
    // Not buildable: the record form is queued instead.
  }
  // The record-form buffer itself moves into the queue without a copy. The replacement is
  // allocated first, so an allocation failure leaves both intact.
  TKeyBufferPtr fresh(static_cast<uint8_t*>(nxGetMem(static_cast<size_t>(idKeyBufferSize))));
  InitKeyBuffer(fresh.get());
  idKeyBufferQueue.push_back(std::move(idKeyBuffers[kbLookup]));
  idKeyBuffers[kbLookup] = std::move(fresh);
  return true;
}

void TnxIndexDataSet::ClearQueuedKeys() noexcept {
  // An edit touches the queue either through buffer 6 (idKeyBufferEditQueued) or in place, when
  // idKeyBuffer is one of the queued blocks.
  if (idKeyBufferEditQueued || (idKeyBuffer && std::any_of(idKeyBufferQueue.begin(), idKeyBufferQueue.end(),
                                                           [this](const TKeyBufferPtr& aKey) {
                                                             return aKey.get() == idKeyBuffer;
                                                           }))) {
    // The key being edited goes with the queue: the edit ends.
    SetState(dsBrowse);
    // Reset before the queue is freed, so neither pointer is left on a freed block.
    idKeyBuffer = nullptr;
    idKeyBufferEditQueued = nullptr;
    DataEvent(deDataSetChange, 0);
  }
  idKeyBufferQueue.clear();
}

void TnxIndexDataSet::CheckQueuedKeyIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= QueuedKeyCount()) throw EnxDatabaseError(this, nxeOutOfRange);
}

const uint8_t* TnxIndexDataSet::QueuedKeyBytes(int32_t aIndex) const noexcept {
  if (aIndex < 0 || aIndex >= QueuedKeyCount()) return nullptr;
  return idKeyBufferQueue[static_cast<size_t>(aIndex)].get();
}

void TnxIndexDataSet::DeleteQueuedKey(int32_t aIndex) {
  CheckQueuedKeyIndex(aIndex);
  const auto at = idKeyBufferQueue.begin() + aIndex;
  // The same end of edit as in ClearQueuedKeys. After the erase, later keys shift down one place:
  // deleting 1 of 3 makes the old key 2 become key 1.
  if (at->get() == idKeyBuffer || at->get() == idKeyBufferEditQueued) {
    SetState(dsBrowse);
    idKeyBuffer = nullptr;
    idKeyBufferEditQueued = nullptr;
    DataEvent(deDataSetChange, 0);
  }
  idKeyBufferQueue.erase(at);
}

void TnxIndexDataSet::BeginQueuedKeyEdit(int32_t aIndex, bool aClear) {
  CheckQueuedKeyIndex(aIndex);
  CheckBrowseMode();
  // Posting a pending edit may not have changed the queue, but check again.
  CheckQueuedKeyIndex(aIndex);
  uint8_t* entry = idKeyBufferQueue[static_cast<size_t>(aIndex)].get();
  // A key of a reference-number or token index has no record form: it is
  // edited where it lies, as a record-form key is.
  if (keybuf::DirectKey(entry) && !idIndexDirectKey) {
    uint8_t* working = KeyBuffer(kbQueuedEdit);
    if (aClear) {
      InitKeyBuffer(working);
    } else {
      InitKeyBuffer(working);
      Check(dsAbstractCursor->KeyToRecord(reinterpret_cast<PnxKeyBuffer>(keybuf::Data(entry)),
                                          keybuf::Data(working)));
      std::memcpy(working, entry, keybuf::kHeader);
      keybuf::SetDirectKey(working, false);
    }
    idKeyBuffer = working;
    idKeyBufferEditQueued = entry;
  } else {
    // The whole block is saved in buffer 5, so Cancel can restore it.
    std::memcpy(KeyBuffer(kbSaved), entry, static_cast<size_t>(idKeyBufferSize));
    if (aClear) InitKeyBuffer(entry);
    idKeyBuffer = entry;
    idKeyBufferEditQueued = nullptr;
  }
  SetState(dsSetKey);
  // The modified flag comes from the key's header, and the change event lets bound controls show
  // the key.
  SetModified(keybuf::Modified(idKeyBuffer));
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::EndQueuedKeyEdit(bool aPost) {
  // On cancel nothing is needed, since edits went only to buffer 6 and the queued key was never
  // touched.
  if (!aPost) return;
  uint8_t* working = KeyBuffer(kbQueuedEdit);
  keybuf::SetModified(working, Modified());
  TKeyBufferPtr built(static_cast<uint8_t*>(nxGetMem(static_cast<size_t>(idKeyBufferSizeKey))));
  std::memset(built.get(), 0, static_cast<size_t>(idKeyBufferSizeKey));
  // If the build fails, Check throws, the queued key stays as it was, and the new block is freed.
  Check(dsAbstractCursor->BuildKey(keybuf::Data(working), reinterpret_cast<PnxKeyBuffer>(keybuf::Data(built.get())),
                                   true));
  std::memcpy(built.get(), working, keybuf::kHeader);
  keybuf::SetDirectKey(built.get(), true);
  // Written in place over the queued block, which is idKeyBufferSizeKey long because it was built
  // on queueing.
  std::memcpy(idKeyBufferEditQueued, built.get(), static_cast<size_t>(idKeyBufferSizeKey));
}

bool TnxIndexDataSet::GotoQueuedKeys(int32_t aBlockReadSize) {
  if (idKeyBufferQueue.empty()) return false;
  // Set before the block read starts so that BlockReadQueuedKey sees it. On failure it is dropped
  // unless block reading went on anyway.
  IncludeState(dsiInGotoQueuedKeys);
  try {
    SetBlockReadSize(std::max(aBlockReadSize, 1));
  } catch (...) {
    if (BlockReadSize() <= 0 || State() != dsBlockRead) ExcludeState(dsiInGotoQueuedKeys);
    throw;
  }
  return true;
}

uint8_t* TnxIndexDataSet::BlockReadQueuedKey() const noexcept {
  if (!HasInternalState(dsiInGotoQueuedKeys) || State() != dsBlockRead) return nullptr;
  // The block-read position gives the index of the queued key whose record is current.
  const int32_t index = BlockReadQueuedKeyIndex();
  if (index < 0 || index >= QueuedKeyCount()) return nullptr;
  return idKeyBufferQueue[static_cast<size_t>(index)].get();
}

bool TnxIndexDataSet::QueuedKeyFound() {
  if (!BlockReadQueuedKey()) return false;
  TRecordBuffer buffer = nullptr;
  // True only with an active record buffer and no error for that record.
  return GetActiveRecordBuffer(buffer) && dsBlockReadCurrentError == 0;
}

bool TnxIndexDataSet::GetBlockReadBuffer(TRecordBuffer& aBuffer) {
  uint8_t* key = BlockReadQueuedKey();
  if (!key) return TnxDataset::GetBlockReadBuffer(aBuffer);
  aBuffer = nullptr;
  // A record-form key is handed over as the record itself.
  if (!keybuf::DirectKey(key)) {
    aBuffer = keybuf::Data(key);
    return true;
  }
  // An engine key is decoded into the spare record only when the index takes record-form keys and
  // keys were built on queueing. Otherwise there is no buffer.
  if (idIndexDirectKey || !(dsOptions & nxDataSetOption(dsoBuildKeyOnQueue))) return false;
  TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
  InternalInitRecord(spare);
  if (dsAbstractCursor->KeyToRecord(reinterpret_cast<PnxKeyBuffer>(keybuf::Data(key)), spare) != 0) return false;
  aBuffer = spare;
  return true;
}

bool TnxIndexDataSet::QueuedKeysForBatch(int32_t aFrom, std::vector<TnxKeyByte*>& aKeys) {
  aKeys.clear();
  size_t bytes = 0;
  for (size_t i = static_cast<size_t>(std::max(aFrom, 0)); i < idKeyBufferQueue.size(); ++i) {
    const uint8_t* key = idKeyBufferQueue[i].get();
    // The size sent is the header plus the engine key length or the record length, not the
    // allocated block size.
    const size_t size = keybuf::kHeader + static_cast<size_t>(keybuf::DirectKey(key) ? idIndexKeySize : dsRecordLength);
    // The next request takes the rest: one this large is answered no faster
    // than two, and the transport is measurably slower with it.
    if (!aKeys.empty() && bytes + size > kKeyBatchRequestBytes) break;
    bytes += size;
    aKeys.push_back(reinterpret_cast<TnxKeyByte*>(const_cast<uint8_t*>(key)));
  }
  // A negative aFrom counts as 0, and an aFrom past the end gives an empty list; the result is
  // still true.
  return true;
}

// ---------------------------------------------------------------- provider support

std::vector<TIndexDef> TnxIndexDataSet::PSGetIndexDefs(TIndexOptions aIndexTypes) {
  // Called to bring idIndexDefs up to date before reading it.
  IndexDefs();
  std::vector<TIndexDef> selected;
  for (int32_t i = 0; i < idIndexDefs.Count(); ++i) {
    const TIndexDef& def = idIndexDefs.Items(i);
    if (def.Name == kIndexDatasetLookupSequentialAccessIndex) continue;
    // aIndexTypes 0 takes all definitions; otherwise a definition must share at least one option
    // with it.
    if (aIndexTypes != 0 && (def.Options & aIndexTypes) == 0) continue;
    selected.emplace_back(def);
  }
  return selected;
}

}  // namespace revurov
