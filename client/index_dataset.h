// The dataset that reads its engine cursor through one of the table's
// indices: the index chosen by name or by field names, the index
// definitions, key buffers filled through the dataset's own fields, key
// searches, ranges and the master link that turns the master's record into
// a range.
//
// Key buffers: seven blocks from the library heap, each a 12-byte header
// (field count, partial length, modified, exclusive, direct key, filler;
// little-endian) and a record in the engine layout, or, for an index whose
// key is a reference number or a token, the engine key itself.
//
// Contract:
// - A record-form key is written through the dataset's fields while in
//   dsSetKey, so each key field passes the same field mapper as a stored
//   record; only the current index's fields may be written there.
// - A reference-number key takes a 64-bit integer, a text or a variant,
//   never the 32-bit integer kind; the value 0 (or null) means no key.
// - A token key is cut to the key length, never inside a surrogate pair.
// - A failing index switch still leaves key buffers allocated; when the
//   record window cannot be allocated again the dataset closes.
// - A range reaches the cursor only when it differs from the one in force.
// Not thread-safe: one thread at a time per dataset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset.h"
#include "client/dataset_base/data_source.h"
#include "client/dataset_base/index_defs.h"
#include "client/dataset_base/typed_value.h"
#include "platform/rtl/endian.h"

namespace revurov {

class TnxIndexDef : public TIndexDef {
public:
  std::u16string FilterExpression;
  TnxFilterType FilterType = ftSimple;
  void AssignFrom(const TIndexDef& aSource) override;
};

class TnxIndexDefs : public TIndexDefs {
public:
  using TIndexDefs::TIndexDefs;
  // Every item of this list is a TnxIndexDef.
  TnxIndexDef& Items(int32_t aIndex) { return static_cast<TnxIndexDef&>(TIndexDefs::Items(aIndex)); }

protected:
  std::unique_ptr<TIndexDef> NewItem() const override { return std::make_unique<TnxIndexDef>(); }
};

enum TnxSetKeyOption : uint8_t { skoExclusive, skoPartialMatch };
// Bit n stands for option n.
using TnxSetKeyOptions = uint8_t;
constexpr TnxSetKeyOptions nxSetKeyOption(TnxSetKeyOption aOption) noexcept {
  return static_cast<TnxSetKeyOptions>(1u << aOption);
}

// The partial length that matches a text prefix of any length.
inline constexpr int32_t nxAnyPrefixLength = 2147483646;

// The key buffer header, read and written in its stored layout.
namespace keybuf {
inline constexpr size_t kHeader = 12;
inline int32_t FieldCount(const uint8_t* aBuffer) noexcept { return platform::LoadLE<int32_t>(aBuffer); }
inline void SetFieldCount(uint8_t* aBuffer, int32_t aValue) noexcept { platform::StoreLE(aBuffer, aValue); }
inline int32_t PartialLen(const uint8_t* aBuffer) noexcept { return platform::LoadLE<int32_t>(aBuffer + 4); }
inline void SetPartialLen(uint8_t* aBuffer, int32_t aValue) noexcept { platform::StoreLE(aBuffer + 4, aValue); }
inline bool Modified(const uint8_t* aBuffer) noexcept { return aBuffer[8] != 0; }
inline void SetModified(uint8_t* aBuffer, bool aValue) noexcept { aBuffer[8] = aValue ? 1 : 0; }
inline bool Exclusive(const uint8_t* aBuffer) noexcept { return aBuffer[9] != 0; }
inline void SetExclusive(uint8_t* aBuffer, bool aValue) noexcept { aBuffer[9] = aValue ? 1 : 0; }
inline bool DirectKey(const uint8_t* aBuffer) noexcept { return aBuffer[10] != 0; }
inline void SetDirectKey(uint8_t* aBuffer, bool aValue) noexcept { aBuffer[10] = aValue ? 1 : 0; }
inline uint8_t* Data(uint8_t* aBuffer) noexcept { return aBuffer + kHeader; }
inline const uint8_t* Data(const uint8_t* aBuffer) noexcept { return aBuffer + kHeader; }
}  // namespace keybuf

class TnxIndexDataSet;
using TnxDirectKeySetFieldsMethod = void (TnxIndexDataSet::*)(const TVarRecArray&, const TVarRecArray&,
                                                              TnxSetKeyOptions);

class TnxIndexDataSet : public TnxDataset {
  REVUROV_COMPONENT_CLASS(TnxIndexDataSet, TnxDataset)

  // The roles of the seven key buffers.
  enum : int32_t {
    kbLookup = 0, kbRangeStart = 1, kbRangeEnd = 2, kbRangeStartInForce = 3, kbRangeEndInForce = 4,
    kbSaved = 5, kbQueuedEdit = 6, kbCount = 7,
  };

  explicit TnxIndexDataSet(platform::TComponent* aOwner);
  ~TnxIndexDataSet() override;
  void BeforeDestruction() override;

  // ---- the index ----
  // '' when chosen by field names or the default index.
  std::u16string IndexName() const;
  void SetIndexName(std::u16string aValue);
  // '' unless chosen by field names.
  std::u16string IndexFieldNames() const;
  // '' chooses the table's default index.
  void SetIndexFieldNames(std::u16string aValue);
  const std::u16string& ActiveIndexName() const noexcept { return idIndexName; }
  // Brought up to date first (closed: through an information-mode open).
  TnxIndexDefs& IndexDefs();
  void SetIndexDefs(const TIndexDefs& aValue) { idIndexDefs.Assign(aValue); }
  void GetIndexNames(platform::TStringList& aList);
  int32_t IndexFieldCount() const noexcept { return static_cast<int32_t>(idIndexFieldMap.size()); }
  TField* IndexFields(int32_t aInx) const;
  void SetIndexFields(int32_t aInx, TField& aValue);
  // The buffer being edited (dsSetKey only).
  bool KeyExclusive() const;
  void SetKeyExclusive(bool aValue);
  int32_t KeyFieldCount() const;
  void SetKeyFieldCount(int32_t aValue);
  int32_t KeyPartialLen() const;
  void SetKeyPartialLen(int32_t aValue);

  // ---- keys and searches ----
  void SetKey() { BeginKeyEdit(kbLookup, true); }
  void EditKey() { BeginKeyEdit(kbLookup, false); }
  void SetRangeStart() { BeginKeyEdit(kbRangeStart, true); }
  void EditRangeStart() { BeginKeyEdit(kbRangeStart, false); }
  void SetRangeEnd() { BeginKeyEdit(kbRangeEnd, true); }
  void EditRangeEnd() { BeginKeyEdit(kbRangeEnd, false); }
  // An exact search for the lookup key; false when there is none.
  bool GotoKey();
  // The nearest record at or after the lookup key (after it with
  // KeyExclusive); before it when flipped.
  void GotoNearest();
  void GotoNearestBackward();
  bool FindKey(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions = 0);
  void FindNearest(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions = 0);

  // ---- ranges ----
  void SetRange(const TVarRecArray& aStartValues, const TVarRecArray& aEndValues, TnxSetKeyOptions aOptions = 0) {
    SetRange(aStartValues, aEndValues, aOptions, aOptions);
  }
  void SetRange(const TVarRecArray& aStartValues, const TVarRecArray& aEndValues, TnxSetKeyOptions aStartOptions,
                TnxSetKeyOptions aEndOptions);
  void SetRangeSimple(const TVarRecArray& aValue, TnxSetKeyOptions aOptions = 0) {
    SetRange(aValue, aValue, aOptions, aOptions);
  }
  // Each bound is the shared leading values followed by its own.
  void SetRangeShared(const TVarRecArray& aSharedValue, const TVarRecArray& aStartValues,
                      const TVarRecArray& aEndValues, TnxSetKeyOptions aOptions = 0) {
    SetRangeShared(aSharedValue, aStartValues, aEndValues, aOptions, aOptions);
  }
  void SetRangeShared(const TVarRecArray& aSharedValue, const TVarRecArray& aStartValues,
                      const TVarRecArray& aEndValues, TnxSetKeyOptions aStartOptions, TnxSetKeyOptions aEndOptions);
  // Sends the edited range; First when it changed.
  void ApplyRange();
  void CancelRange();
  bool HasActiveRangeStart() const noexcept;
  bool HasActiveRangeEnd() const noexcept;
  bool HasActiveRange() const noexcept { return HasActiveRangeStart() || HasActiveRangeEnd(); }

  // In dsSetKey they end the key edit: keep it, or restore the key; a
  // queued key built into an engine key is built again from the edit.
  void Post() override;
  void Cancel() override;

  // ---- queued keys ----
  // Appends the lookup key (buffer 0) to the queue; false, queueing
  // nothing, when it holds no key. With dsoBuildKeyOnQueue a record-form
  // key is queued as the engine key built from it.
  bool QueueKey();
  bool QueueKey(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions = 0);
  void ClearQueuedKeys() noexcept;
  // 9985 "Number is out of range." outside 0 .. QueuedKeyCount - 1.
  void DeleteQueuedKey(int32_t aIndex);
  // Edits a queued key in dsSetKey, cleared or kept; Post and Cancel end it.
  void SetQueuedKey(int32_t aIndex) { BeginQueuedKeyEdit(aIndex, true); }
  void EditQueuedKey(int32_t aIndex) { BeginQueuedKeyEdit(aIndex, false); }
  // Reads the records of all queued keys in block reading, in batches of
  // about aBlockReadSize bytes (at least 1); false, changing nothing, with
  // an empty queue.
  bool GotoQueuedKeys(int32_t aBlockReadSize);
  int32_t QueuedKeyCount() const noexcept { return static_cast<int32_t>(idKeyBufferQueue.size()); }
  // Whether the queued key at the block-read position found its record.
  bool QueuedKeyFound();
  // A queued key's bytes (header and data); nil outside the queue.
  const uint8_t* QueuedKeyBytes(int32_t aIndex) const noexcept;

  // ---- provider support ----
  // Every definition but the server's sequential access index.
  std::vector<TIndexDef> PSGetIndexDefs(TIndexOptions aIndexTypes) override;

  // ---- master link ----
  TDataSource* MasterSource() const noexcept { return idMasterLink->DataSource(); }
  // "Circular data link with data source [%s]" for a source that follows
  // this dataset.
  void SetMasterSource(TDataSource* aValue);
  const std::u16string& MasterFields() const noexcept { return idMasterLink->FieldNames(); }
  void SetMasterFields(std::u16string aValue) { idMasterLink->SetFieldNames(std::move(aValue)); }
  TDataSource* GetDataSource() const override { return MasterSource(); }

  // Field writes in dsSetKey reach only the index's fields.
  using TnxDataset::SetFieldData;
  void SetFieldData(TField& aField, const void* aBuffer) override;

  // A key buffer's bytes (header and data), KeyBufferSize long; nil while
  // none is allocated.
  const uint8_t* KeyBufferBytes(int32_t aIndex) const noexcept;
  int32_t KeyBufferSize() const noexcept { return idKeyBufferSize; }
  bool IndexDirectKey() const noexcept { return idIndexDirectKey; }

protected:
  // Opens the cursor on aTableName; an engine result (10014 without a
  // database).
  uint32_t OpenIndexedCursor(std::u16string_view aTableName, std::u16string_view aPassword, bool aReadOnly,
                             bool aExclusive, bool aRequestFirst);

  virtual bool IsFieldDefsPersisted() { return false; }
  virtual bool IsIndexDefsPersisted() { return false; }
  virtual void FillKeyBuffer(int32_t aIndex, const TVarRecArray& aValues1, const TVarRecArray& aValues2,
                             TnxSetKeyOptions aOptions);
  virtual bool ResetCursorRange(bool aSync);
  virtual bool SetCursorRange(bool aFirst);
  virtual void BeforeKeySearch() {}
  virtual void AfterKeySearch() {}

  // Locate and Lookup: the current index when the fields lead it, else a
  // duplicate cursor on an index they lead, else the filter.
  bool LocateRecord(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                    bool aSyncCursor, TLocateOptions aOptions) override;
  // Drops the lookup cursor and the fields it was chosen for.
  void AfterCloseCursor() override;
  bool GetBlockReadBuffer(TRecordBuffer& aBuffer) override;
  bool QueuedKeysForBatch(int32_t aFrom, std::vector<TnxKeyByte*>& aKeys) override;

  int32_t CalcBookmarkSize() override;
  void AllocKeyBuffers() override;
  void FreeKeyBuffers() noexcept override;
  bool GetSetKeyBuffer(TRecordBuffer& aBuffer) override;
  bool ApplyMasterRange(bool aFirst) override;
  void UpdateIndexDefs() override;
  void DoOnNewRecord() override;
  void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;
  void CloseCursor() override;

  // The engine's answer to a search for aKeyBuffer's key; a filter time-out
  // goes to the time-out handler.
  uint32_t RecordForKeySearch(const uint8_t* aKeyBuffer, TRecordBuffer aData);
  // The field count a search or range sends for aKeyBuffer.
  int32_t SentFieldCount(const uint8_t* aKeyBuffer) const noexcept;
  uint8_t* KeyBuffer(int32_t aIndex) noexcept { return idKeyBuffers[static_cast<size_t>(aIndex)].get(); }
  void InitKeyBuffer(uint8_t* aBuffer);
  // The buffer being edited; outside dsSetKey the framework's "not editing".
  uint8_t* KeyBeingEdited() const;
  void BeginKeyEdit(int32_t aIndex, bool aClear);
  // The name of the index for a request: '' the default, by fields or by
  // name.
  std::u16string ResolveIndex(std::u16string_view aName, bool aByFields);
  void SwitchToActiveIndex(const std::u16string& aIndexName);
  void ChooseIndex(std::u16string aValue, bool aByFields);
  void MasterRangeKeys();
  void MasterChanged();
  void MasterDisabled();

  // The direct-key fillers.
  void SetRefNrKey(const TVarRecArray& aValues1, const TVarRecArray& aValues2, TnxSetKeyOptions aOptions);
  void SetTokenKey(const TVarRecArray& aValues1, const TVarRecArray& aValues2, TnxSetKeyOptions aOptions);

  struct KeyBufferFree {
    void operator()(uint8_t* aBuffer) const noexcept;
  };
  using TKeyBufferPtr = std::unique_ptr<uint8_t, KeyBufferFree>;

  TnxIndexDefs idIndexDefs{this};
  bool idFieldsIndex = false;
  bool idDefaultIndex = true;
  std::u16string idIndexName;
  std::u16string idIndexFieldNames;
  std::vector<int32_t> idIndexFieldMap;
  std::vector<bool> idIndexFieldMapNC;
  bool idIndexDirectKey = false;
  int32_t idIndexKeySize = 0;
  TnxDirectKeySetFieldsMethod idDirectKeySetFields = nullptr;
  int32_t idKeyBufferSize = 0;
  int32_t idKeyBufferSizeRec = 0;
  int32_t idKeyBufferSizeKey = 0;
  std::array<TKeyBufferPtr, kbCount> idKeyBuffers;
  uint8_t* idKeyBuffer = nullptr;  // one of idKeyBuffers while in dsSetKey
  // The queued keys, each a block of its own (idKeyBufferSize bytes, or
  // idKeyBufferSizeKey for a key built on queueing).
  std::vector<TKeyBufferPtr> idKeyBufferQueue;
  // The queued engine key edited in record form through buffer 6; nil
  // when none.
  uint8_t* idKeyBufferEditQueued = nullptr;
  // The duplicate cursor Locate searches on another index, and what it was
  // chosen for (also when no index fitted: then the filter is used).
  TnxServerObjectPtr<TnxAbstractCursor> idLookupCursorID;
  std::u16string idLookupFieldNames;
  bool idLookupCaseIns = false;
  std::unique_ptr<TMasterDataLink> idMasterLink;

private:
  void BeginQueuedKeyEdit(int32_t aIndex, bool aClear);
  // Post builds the edited record back into the queued engine key.
  void EndQueuedKeyEdit(bool aPost);
  void CheckQueuedKeyIndex(int32_t aIndex) const;
  // The queued key at the block-read position; nil outside a queued-key
  // block read.
  uint8_t* BlockReadQueuedKey() const noexcept;
  bool FieldsLeadCurrentIndex(const std::vector<TField*>& aFields, bool aCaseIns) const;
  // The lookup cursor for the fields (nil: the filter path).
  TnxAbstractCursor* LookupCursor(std::u16string_view aKeyFields, const std::vector<TField*>& aFields, bool aCaseIns);
  // The key search on aCursor with the spare buffer as key and result.
  uint32_t RecordForKeyOn(TnxAbstractCursor* aCursor, int32_t aFieldCount, int32_t aPartialLen, TRecordBuffer aRecord);
  // Sets the spare buffer's fields from the values: 0, or 8710 when one
  // cannot be assigned. aLast replaces the last field's value.
  uint32_t AssignSearchValues(const std::vector<TField*>& aFields, const std::vector<platform::TnxVariant>& aValues,
                              TRecordBuffer aRecord, const platform::TnxVariant* aLast);
  // The prefix search on the decimal text of an integer key: 0 with the
  // record in aRecord, 8709/8710 when there is none, or an engine result.
  uint32_t PartialIntegerSearch(TnxAbstractCursor* aCursor, const std::vector<TField*>& aFields,
                                const std::vector<platform::TnxVariant>& aValues, TRecordBuffer aRecord);

  // A direct key takes one value at most: "Ungültiger Wert für Feld" with
  // aField otherwise.
  void CheckOneDirectValue(const TVarRecArray& aValues1, const TVarRecArray& aValues2, std::u16string_view aField);
};

}  // namespace revurov
