// The library's dataset: record buffers laid out over an engine record
// layout, field definitions and fields derived from it, and field values
// moved between a dataset field and the engine record through the field
// mappers.
//
// Buffer layout: engine record (RecordLength bytes, field bytes and null
// bitmap), bookmark (FBookmarkSize), calculated fields (FCalcFieldsSize: a
// flag byte and DataSize bytes per field), record info (a zero word and the
// bookmark-flag byte).
//
// Contract:
// - A descendant's OpenCursor sets the fields descriptor (SetFieldsDescriptor)
//   and answers the bookmark size through CalcBookmarkSize.
// - A conversion into the engine record runs on a copy of the field's
//   bytes: a failing one leaves null flag and bytes as they were.
// - A data field without a converter (no client access) reads as null and
//   refuses writes with 10502.
// - A bookmark's RefNr counts for the record ID only when its key length
//   keeps the hashed bytes inside the bookmark area.
// Not thread-safe: one thread at a time per dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/dataset_base/dataset.h"
#include "client/vcl_field_mappers.h"
#include "dictionary/engine_records.h"

namespace revurov {

class TnxFieldsDescriptor;

enum TnxDataSetOption : uint8_t {
  dsoOptimisticLocks, dsoAddKeyAsVariantField, dsoRecNoSupport, dsoSetKeyFieldCountForPSSetParams,
  dsoKeepExistingRangeForPSSetParams, dsoAllowPartialMatchIndexedLocateForIntegers,
  dsoDisableClientMessageReduction, dsoSwitchToIndexImplicitFirst, dsoBuildKeyOnQueue, dsoCachedBlobStreams,
  dsoPreCacheMarkedBlobs, dsoAutoMarkBlobsOnReadAccess,
};
// Bit n stands for option n.
using TnxDataSetOptions = uint16_t;
constexpr TnxDataSetOptions nxDataSetOption(TnxDataSetOption aOption) noexcept {
  return static_cast<TnxDataSetOptions>(1u << aOption);
}

class TnxDataset : public TDataSet {
  REVUROV_COMPONENT_CLASS(TnxDataset, TDataSet)

  explicit TnxDataset(platform::TComponent* aOwner);
  ~TnxDataset() override;

  // Byte array forms from the framework, pointer forms here.
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(TField& aField, void* aBuffer) override;
  void SetFieldData(TField& aField, const void* aBuffer) override;

  // ---- options ----
  TnxDataSetOptions Options() const noexcept { return dsOptions; }
  // Changing dsoOptimisticLocks while editing is refused ("DataSet in
  // editing mode"); changing dsoAddKeyAsVariantField needs an inactive dataset.
  void SetOptions(TnxDataSetOptions aValue);
  // True when the set changed.
  bool AddDataSetOption(TnxDataSetOption aOption);
  bool RemoveDataSetOption(TnxDataSetOption aOption);
  bool AddDataSetOptions(TnxDataSetOptions aOptions);
  bool RemoveDataSetOptions(TnxDataSetOptions aOptions);
  bool HasAnyDataSetOptions(TnxDataSetOptions aOptions) const noexcept { return (dsOptions & aOptions) != 0; }
  bool HasAllDataSetOptions(TnxDataSetOptions aOptions) const noexcept { return (dsOptions & aOptions) == aOptions; }

  bool Exists() const noexcept { return Active(); }
  // The library version and build, e.g. "4.7501 RevurOV (Linux x86-64)".
  std::u16string Version() const;

  // The null ID without an active buffer.
  TnxRecID RecID();
  // The current record's key in the active index; empty without a current
  // record. In block reading only with bookmarks in the block (12289).
  virtual platform::TnxVariant KeyAsVariant();
  // The storage code page of engine field aFieldNo (1-based); 0 without one.
  uint16_t FieldStorageCodePage(int32_t aFieldNo) const;

  int32_t RecordLength() const noexcept { return dsRecordLength; }
  int32_t OffsetBookmark() const noexcept { return dsOffsetBookmark; }
  int32_t OffsetCalcFlds() const noexcept { return dsOffsetCalcFlds; }
  int32_t OffsetRecInfos() const noexcept { return dsOffsetRecInfos; }
  int32_t RecordBufferSize() const noexcept { return dsRecordBufferSize; }
  bool CanModify() override { return false; }

  // While positive, read-only fields may be written.
  int32_t dsIgnoreReadOnly = 0;

protected:
  using TDataSet::OpenCursor;
  // The descendant opens its engine cursor and sets the fields descriptor.
  virtual void OpenCursor() = 0;
  virtual void CloseEngineCursor() {}
  virtual int32_t CalcBookmarkSize() = 0;
  // The engine's record ID for a buffer; null when it has none.
  virtual TnxRecID CursorRecID(TRecordBuffer) { return {}; }
  // The engine cursor's key of a bookmark; an engine result.
  virtual uint32_t CursorBookmarkAsVariant(const uint8_t* /*aBookmark*/, uint32_t /*aSize*/,
                                           platform::TnxVariant& /*aKey*/) {
    return 0;
  }
  virtual bool BlockReadHasBookmarks() const { return false; }

  void SetFieldsDescriptor(TnxFieldsDescriptor* aFieldsDescriptor) noexcept { dsFieldsDescriptor = aFieldsDescriptor; }
  TnxFieldsDescriptor* FieldsDescriptor() const noexcept { return dsFieldsDescriptor; }

  virtual void CreateFieldMappers();
  virtual void FreeFieldMappers() noexcept;
  virtual void CalcRecordLayout();
  virtual void BindDataFields(bool aBinding);
  virtual bool GetActiveRecordBuffer(TRecordBuffer& aBuffer);
  TnxRecID RecIDOfBuffer(TRecordBuffer aBuffer);

  // ---- framework hooks ----
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& aBuffer) override;
  int32_t GetRecordSize() override { return dsRecordLength; }
  void InternalInitRecord(TRecordBuffer aBuffer) override;
  void ClearCalcFields(TRecordBuffer aBuffer) override;
  void GetBookmarkData(TRecordBuffer aBuffer, void* aData) override;
  void SetBookmarkData(TRecordBuffer aBuffer, const void* aData) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override;
  void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) override;
  bool IsCursorOpen() override { return dsFieldsDescriptor != nullptr; }
  void OpenCursor(bool aInfoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  const platform::TComponentClass* GetFieldClass(TFieldType aFieldType) override;
  // With dsoAddKeyAsVariantField, "_Key" joins the default fields.
  void CreateFields() override;
  void BindFields(bool aBinding) override;
  // A bookmark of the wrong length zero-fills the area and marks the
  // buffer as at end.
  void SetBookmarkBytes(TRecordBuffer aBuffer, const TBookmark& aBookmark);

  TnxDataSetOptions dsOptions = 0;
  TnxFieldsDescriptor* dsFieldsDescriptor = nullptr;  // not owned
  std::vector<TnxVclMapperMethod> dsMapperZirezToVcl, dsMapperVclToZirez;
  std::vector<int32_t> dsMapperFieldOffset, dsMapperFieldLength;
  std::vector<TnxBaseVclFieldMapper*> dsMappers;  // owned by dsMapperList
  std::vector<std::unique_ptr<TnxBaseVclFieldMapper>> dsMapperList;
  int32_t dsRecordLength = 0;
  int32_t dsOffsetBookmark = 0;
  int32_t dsOffsetCalcFlds = 0;
  int32_t dsOffsetRecInfos = 0;
  int32_t dsRecordBufferSize = 0;
  TnxPoolHandle dsRecordBufferPool{};
  TRecordBuffer dsOldValuesBuffer = nullptr;
  bool dsInsertSuccessful = false;

private:
  bool HasMapper(int32_t aFieldNo) const noexcept {
    return aFieldNo >= 1 && aFieldNo < static_cast<int32_t>(dsMapperZirezToVcl.size()) &&
           dsMapperZirezToVcl[static_cast<size_t>(aFieldNo)] && dsMapperVclToZirez[static_cast<size_t>(aFieldNo)];
  }
};

// A key value: an empty text clears a field that holds no text (so an
// empty key part means "no value" rather than a conversion error); every
// other value is assigned as it is.
void SetFieldValueForKey(TField& aField, const platform::TnxVariant& aValue);

}  // namespace revurov
