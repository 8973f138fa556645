#include "client/dataset.h"

#include <cstring>

#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_fields.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "lowlevel/components/component.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/rtl/format.h"

namespace revurov {

namespace {
constexpr char16_t SNoActiveBuffer[] = u"Could not retrieve the active buffer";
constexpr char16_t SDataSetEditing[] = u"DataSet in editing mode";
constexpr char16_t SKeyInBlockRead[] =
    u"KeyAsVariant is not supported in BlockRead mode without specifying gboBookmarks in BlockReadOptions";
constexpr int32_t kRecInfoSize = 5;  // zero word, bookmark flag
}  // namespace

TnxDataset::TnxDataset(platform::TComponent* aOwner) : TDataSet(aOwner) {}

TnxDataset::~TnxDataset() = default;

// ---- options ----

void TnxDataset::SetOptions(TnxDataSetOptions aValue) {
  const TnxDataSetOptions changed = dsOptions ^ aValue;
  if (!changed) return;
  if (changed & nxDataSetOption(dsoOptimisticLocks)) {
    const TDataSetState state = State();
    if (state == dsEdit || state == dsInsert || state == dsSetKey) throw EnxDatabaseError(this, SDataSetEditing);
  }
  if (changed & nxDataSetOption(dsoAddKeyAsVariantField)) CheckInactive();
  dsOptions = aValue;
}

bool TnxDataset::AddDataSetOptions(TnxDataSetOptions aOptions) {
  const TnxDataSetOptions old = dsOptions;
  SetOptions(old | aOptions);
  return dsOptions != old;
}

bool TnxDataset::RemoveDataSetOptions(TnxDataSetOptions aOptions) {
  const TnxDataSetOptions old = dsOptions;
  SetOptions(old & static_cast<TnxDataSetOptions>(~aOptions));
  return dsOptions != old;
}

bool TnxDataset::AddDataSetOption(TnxDataSetOption aOption) { return AddDataSetOptions(nxDataSetOption(aOption)); }

bool TnxDataset::RemoveDataSetOption(TnxDataSetOption aOption) {
  return RemoveDataSetOptions(nxDataSetOption(aOption));
}

std::u16string TnxDataset::Version() const {
  return platform::Format(u"%5.4f %s", {4.7501, nxBuildDescription});
}

// ---- layout ----

void TnxDataset::CreateFieldMappers() {
  FreeFieldMappers();
  const int32_t count = dsFieldsDescriptor->FieldCount();
  const size_t n = static_cast<size_t>(count) + 1;
  dsMapperZirezToVcl.assign(n, {});
  dsMapperVclToZirez.assign(n, {});
  dsMapperFieldOffset.assign(n, 0);
  dsMapperFieldLength.assign(n, 0);
  dsMappers.assign(n, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    TnxFieldDescriptor& fd = *dsFieldsDescriptor->FieldDescriptor(i);
    const size_t no = static_cast<size_t>(i) + 1;
    std::unique_ptr<TnxBaseVclFieldMapper> mapper =
        TnxBaseVclFieldMapper::GetMapperForDescriptor(fd, dsMapperZirezToVcl[no], dsMapperVclToZirez[no]);
    dsMappers[no] = mapper.get();
    if (mapper) dsMapperList.push_back(std::move(mapper));
    dsMapperFieldOffset[no] = fd.Offset();
    dsMapperFieldLength[no] = fd.Length();
  }
}

void TnxDataset::FreeFieldMappers() noexcept {
  dsMapperZirezToVcl.clear();
  dsMapperVclToZirez.clear();
  dsMapperFieldOffset.clear();
  dsMapperFieldLength.clear();
  dsMappers.clear();
  dsMapperList.clear();
}

void TnxDataset::CalcRecordLayout() {
  dsOffsetBookmark = dsRecordLength;
  dsOffsetCalcFlds = dsOffsetBookmark + FBookmarkSize;
  dsOffsetRecInfos = dsOffsetCalcFlds + FCalcFieldsSize;
  dsRecordBufferSize = dsOffsetRecInfos + kRecInfoSize;
  dsRecordBufferPool = nxGetMemoryPool(static_cast<uint32_t>(dsRecordBufferSize));
}

void TnxDataset::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  struct EndUpdate {
    TFieldDefs& d;
    ~EndUpdate() { d.EndUpdate(); }
  } endUpdate{defs};
  defs.Clear();
  for (int32_t i = 0; i < dsFieldsDescriptor->FieldCount(); ++i) {
    TnxFieldDescriptor& fd = *dsFieldsDescriptor->FieldDescriptor(i);
    TFieldType type = ftUnknown;
    uint16_t size = 0;
    TFieldAttributes attributes = 0;
    TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(fd, type, size, attributes);
    if (type == ftUnknown) continue;
    TFieldDef* def = defs.Add(fd.Name(), type, size, fd.Required());
    def->SetAttributes(attributes | (fd.Required() ? faRequired : 0));
    def->SetFieldNo(i + 1);
    if (fd.FieldType() == nxtRecRev || fd.FieldType() == nxtRefNr) def->SetInternalCalcField(true);
    if (fd.FieldType() == nxtBCD || fd.FieldType() == nxtFmtBCD) {
      def->SetPrecision(fd.Units());
      def->SetSize(fd.DecPl());
    }
  }
}

const platform::TComponentClass* TnxDataset::GetFieldClass(TFieldType aFieldType) {
  switch (aFieldType) {
    case ftString:
      return &TnxStringField::ClassInfo();
    case ftLargeint:
      return &TnxLargeintField::ClassInfo();
    default:
      return TDataSet::GetFieldClass(aFieldType);
  }
}

void TnxDataset::CreateFields() {
  TDataSet::CreateFields();
  if (!HasAnyDataSetOptions(nxDataSetOption(dsoAddKeyAsVariantField))) return;
  auto* key = new TnxKeyAsVariantField(this);
  key->SetDataSet(this);
}

uint16_t TnxDataset::FieldStorageCodePage(int32_t aFieldNo) const {
  if (!dsFieldsDescriptor || aFieldNo < 1 || aFieldNo > dsFieldsDescriptor->FieldCount()) return 0;
  return dsFieldsDescriptor->FieldDescriptor(aFieldNo - 1)->GetUsedStorageCodePage();
}

void TnxDataset::BindFields(bool aBinding) {
  TDataSet::BindFields(aBinding);
  BindDataFields(aBinding);
}

void TnxDataset::BindDataFields(bool aBinding) {
  if (!aBinding) return;
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = *Fields().Fields(i);
    const int32_t no = field.FieldNo();
    if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup) continue;
    if (no >= 1 && no < static_cast<int32_t>(dsMappers.size()) && dsMappers[static_cast<size_t>(no)])
      dsMappers[static_cast<size_t>(no)]->Bind(&field);
  }
}

// ---- opening and closing ----

void TnxDataset::OpenCursor(bool aInfoQuery) {
  OpenCursor();
  if (!dsFieldsDescriptor) return;
  CreateFieldMappers();
  TDataSet::OpenCursor(aInfoQuery);
}

void TnxDataset::InternalOpen() {
  dsRecordLength = dsFieldsDescriptor->RecordLength();
  FBookmarkSize = CalcBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  CalcRecordLayout();
}

void TnxDataset::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

void TnxDataset::CloseCursor() {
  TDataSet::CloseCursor();
  if (dsOldValuesBuffer) FreeRecordBuffer(dsOldValuesBuffer);
  dsFieldsDescriptor = nullptr;
  CloseEngineCursor();
  FreeFieldMappers();
}

// ---- buffers ----

TRecordBuffer TnxDataset::AllocRecordBuffer() {
  return static_cast<TRecordBuffer>(TnxMemoryPool::Alloc(dsRecordBufferPool));
}

void TnxDataset::FreeRecordBuffer(TRecordBuffer& aBuffer) {
  if (!aBuffer) return;
  void* p = aBuffer;
  TnxMemoryPool::Dispose(dsRecordBufferPool, p);
  aBuffer = nullptr;
}

void TnxDataset::InternalInitRecord(TRecordBuffer aBuffer) {
  dsFieldsDescriptor->InitRecord(aBuffer);
  std::memset(aBuffer + dsOffsetRecInfos, 0, 4);
}

void TnxDataset::ClearCalcFields(TRecordBuffer aBuffer) {
  std::memset(aBuffer + dsOffsetCalcFlds, 0, static_cast<size_t>(FCalcFieldsSize));
}

void TnxDataset::GetBookmarkData(TRecordBuffer aBuffer, void* aData) {
  std::memcpy(aData, aBuffer + dsOffsetBookmark, static_cast<size_t>(FBookmarkSize));
}

void TnxDataset::SetBookmarkData(TRecordBuffer aBuffer, const void* aData) {
  if (aData) {
    std::memcpy(aBuffer + dsOffsetBookmark, aData, static_cast<size_t>(FBookmarkSize));
  } else {
    std::memset(aBuffer + dsOffsetBookmark, 0, static_cast<size_t>(FBookmarkSize));
    aBuffer[dsOffsetRecInfos + 4] = bfEOF;
  }
}

void TnxDataset::SetBookmarkBytes(TRecordBuffer aBuffer, const TBookmark& aBookmark) {
  SetBookmarkData(aBuffer, static_cast<int32_t>(aBookmark.size()) == FBookmarkSize ? aBookmark.data() : nullptr);
}

TBookmarkFlag TnxDataset::GetBookmarkFlag(TRecordBuffer aBuffer) {
  if (State() == dsBlockRead) return bfCurrent;
  return static_cast<TBookmarkFlag>(aBuffer[dsOffsetRecInfos + 4]);
}

void TnxDataset::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) {
  if (State() == dsInactive || State() == dsBlockRead) return;
  aBuffer[dsOffsetRecInfos + 4] = aValue;
}

bool TnxDataset::GetActiveRecordBuffer(TRecordBuffer& aBuffer) {
  aBuffer = nullptr;
  switch (State()) {
    case dsBrowse:
      if (FActiveRecord < FRecordCount) aBuffer = ActiveBuffer();
      break;
    case dsEdit:
    case dsInsert:
      aBuffer = ActiveBuffer();
      break;
    case dsCalcFields:
      aBuffer = FCalcBuffer;
      break;
    case dsOldValue:
      aBuffer = dsOldValuesBuffer;
      break;
    default:
      break;
  }
  return aBuffer != nullptr;
}

// ---- record IDs ----

TnxRecID TnxDataset::RecID() {
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) return {};
  return RecIDOfBuffer(buffer);
}

TnxRecID TnxDataset::RecIDOfBuffer(TRecordBuffer aBuffer) {
  TnxRecID id = CursorRecID(aBuffer);
  if (id.ridRefNr != 0 || State() == dsBlockRead) return id;
  if (GetBookmarkFlag(aBuffer) != bfCurrent) {
    if (!dsInsertSuccessful) id = nxAllOnesRecID;
    return id;
  }
  using L = TnxBookmarkLayout;
  if (FBookmarkSize < L::bmKey) return id;
  const uint8_t* bm = aBuffer + dsOffsetBookmark;
  uint32_t hash, keyLen;
  std::memcpy(&hash, bm + L::bmHash, 4);
  std::memcpy(&keyLen, bm + L::bmKeyLen, 4);
  // The key length comes from the server: it must not take the hash past
  // the bookmark area.
  if (keyLen > static_cast<uint32_t>(FBookmarkSize - L::bmKey)) return id;
  if (nxHashElf(bm + L::bmIndexID, keyLen + (L::bmKey - L::bmIndexID)) != hash) return id;
  if (bm[L::bmPos] != ippOnKey) return id;
  std::memcpy(&id.ridRefNr, bm + L::bmRefNr, 8);
  return id;
}

platform::TnxVariant TnxDataset::KeyAsVariant() {
  platform::TnxVariant key;
  TRecordBuffer buffer = nullptr;
  if (State() == dsBlockRead) {
    if (!BlockReadHasBookmarks()) throw EnxDatabaseError(this, nxeCapabilityNotSupported, SKeyInBlockRead);
    if (!GetActiveRecordBuffer(buffer)) return key;
  } else if (!GetActiveRecordBuffer(buffer) || GetBookmarkFlag(buffer) != bfCurrent) {
    return key;
  }
  if (const uint32_t result =
          CursorBookmarkAsVariant(buffer + dsOffsetBookmark, static_cast<uint32_t>(FBookmarkSize), key))
    throw EnxDatabaseError(this, result);
  return key;
}

// ---- field access ----

bool TnxDataset::GetFieldData(TField& aField, void* aBuffer) {
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) return false;
  const int32_t no = aField.FieldNo();
  if (no >= 1) {
    // A field the dataset cannot convert (no client access) reads as null
    // rather than handing out raw engine bytes.
    if (!HasMapper(no) || no > dsFieldsDescriptor->FieldCount()) return false;
    if (dsFieldsDescriptor->IsRecordFieldNull(no - 1, record)) return false;
    if (aBuffer) dsMapperZirezToVcl[static_cast<size_t>(no)](record + dsMapperFieldOffset[static_cast<size_t>(no)], aBuffer);
    return true;
  }
  switch (State()) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsCalcFields:
      break;
    case dsBlockRead:
      if (FRecordCount < 0 || static_cast<size_t>(FRecordCount) >= FBuffers.size() || !FBuffers[FRecordCount])
        return false;
      record = FBuffers[static_cast<size_t>(FRecordCount)];
      break;
    default:
      return false;
  }
  const uint8_t* calc = record + dsOffsetCalcFlds + aField.Offset();
  if (!(calc[0] & 1)) return false;
  if (aBuffer) std::memcpy(aBuffer, calc + 1, static_cast<size_t>(aField.DataSize()));
  return true;
}

void TnxDataset::SetFieldData(TField& aField, const void* aBuffer) {
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      throw EnxDatabaseError(this, SNotEditing);
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) throw EnxDatabaseError(this, SNoActiveBuffer);
  const int32_t no = aField.FieldNo();
  if (no < 1) {
    uint8_t* calc = record + dsOffsetCalcFlds + aField.Offset();
    if (aBuffer) {
      calc[0] |= 1;
      std::memcpy(calc + 1, aBuffer, static_cast<size_t>(aField.DataSize()));
    } else {
      calc[0] &= uint8_t(~1u);
    }
  } else {
    if (state == dsCalcFields || !HasMapper(no) || no > dsFieldsDescriptor->FieldCount() ||
        (aField.ReadOnly() && state != dsSetKey && state != dsFilter && dsIgnoreReadOnly <= 0) ||
        (aField.FieldKind() == fkInternalCalc && state != dsSetKey))
      throw EnxDatabaseError(this, nxeReadOnlyField);
    aField.Validate(aBuffer);
    const size_t at = static_cast<size_t>(no);
    if (aBuffer) {
      // Converted on a copy: a failing conversion leaves the record as it was.
      std::vector<uint8_t> bytes(record + dsMapperFieldOffset[at],
                                 record + dsMapperFieldOffset[at] + dsMapperFieldLength[at]);
      dsMapperVclToZirez[at](aBuffer, bytes.data());
      std::memcpy(record + dsMapperFieldOffset[at], bytes.data(), bytes.size());
      dsFieldsDescriptor->SetRecordFieldNull(no - 1, record, false);
    } else {
      dsFieldsDescriptor->SetRecordFieldNull(no - 1, record, true);
    }
  }
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&aField));
}

void SetFieldValueForKey(TField& aField, const platform::TnxVariant& aValue) {
  const platform::TVarType kind = aValue.VarType();
  const bool text = kind == platform::varString || kind == platform::varUString || kind == platform::varOleStr;
  const TFieldType type = aField.DataType();
  const bool textField = type == ftString || type == ftFixedChar || type == ftWideString;
  if (text && !textField && aValue.AsString().empty())
    aField.Clear();
  else
    aField.SetValue(aValue);
}

}  // namespace revurov
