// A dataset over rows of bytes kept in memory: the dataset framework's test
// double. Each row is one record image (per field definition a flag byte,
// 1 = has a value, then the field's DataSize bytes) with a row identity
// that never repeats; the identity is the bookmark. The cursor stands on a
// row index or on one of the two cracks (-1 before the first row, the row
// count after the last).
//
// Record buffer: record image, 8-byte bookmark, calculated-fields area
// (per field a flag byte and DataSize bytes at its Offset), bookmark flag.
//
// Tests plant rows with AddRow, watch every hook through OnHook (which may
// throw to make that hook fail) and count live record buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "support/dataset_position.h"

namespace revurov::testing {

// Rows hold record images only; each record buffer adds the 8-byte row id, the calculated-fields
// area and a bookmark-flag byte. pos_ is the cursor: a row index, -1 before the first row, or the
// row count after the last.
class TArrayDataSet : public TDataSet {
public:
  struct Column {
    std::u16string name;
    TFieldType type = ftInteger;
    int32_t size = 0;
    bool required = false;
    bool internalCalc = false;  // the engine computes it
  };
  // The id comes from nextId and is never reused after a delete, so a stale bookmark can never
  // name another row. bytes is exactly recordSize_ long.
  struct Row {
    int64_t id = 0;
    std::vector<uint8_t> bytes;
  };

  explicit TArrayDataSet(platform::TComponent* aOwner = nullptr, std::u16string aName = u"Array1")
      : TDataSet(aOwner) {
    SetName(std::move(aName));
  }

  // ---- schema and rows (while closed) ----
  void AddColumn(std::u16string aName, TFieldType aType, int32_t aSize = 0, bool aRequired = false,
                 bool aInternalCalc = false) {
    columns.push_back({std::move(aName), aType, aSize, aRequired, aInternalCalc});
    // Clearing layout_ makes the next EnsureLayout rebuild every offset. Rows added before this
    // call keep images built for the old layout.
    layout_.clear();
  }
  // A row of integers, one per column (the columns must be ftInteger); a
  // value of kNull leaves that column null.
  static constexpr int64_t kNull = INT64_MIN;
  int64_t AddRow(const std::vector<int64_t>& aValues) {
    EnsureLayout();
    // The image starts all zero, so every flag byte is 0: a column with no value given, or given
    // kNull, reads as null. For example, AddRow({7}) on two columns leaves the second column null.
    Row row{nextId++, std::vector<uint8_t>(static_cast<size_t>(recordSize_), 0)};
    for (size_t i = 0; i < aValues.size() && i < columns.size(); ++i) {
      if (aValues[i] == kNull) continue;
      // Only the low 32 bits of the value are stored; IntAt widens them back to int64.
      const int32_t v = static_cast<int32_t>(aValues[i]);
      row.bytes[static_cast<size_t>(layout_[i].offset)] = 1;
      std::memcpy(row.bytes.data() + layout_[i].offset + 1, &v, sizeof v);
    }
    rows.push_back(std::move(row));
    return rows.back().id;
  }
  // The integer of column aColumn of a row; kNull when null.
  int64_t IntAt(const Row& aRow, size_t aColumn) const {
    // at() throws std::out_of_range for a column past the layout.
    const auto& slot = layout_.at(aColumn);
    if (aRow.bytes[static_cast<size_t>(slot.offset)] == 0) return kNull;
    int32_t v = 0;
    std::memcpy(&v, aRow.bytes.data() + slot.offset + 1, sizeof v);
    return v;
  }
  int64_t IdOf(TRecordBuffer aBuffer) const {
    int64_t id = 0;
    // The id sits right after the record image, in the bookmark area that Load and SetBookmarkData
    // fill.
    std::memcpy(&id, aBuffer + recordSize_, sizeof id);
    return id;
  }

  // ---- what tests look at ----
  // The row identities of the window's records, in window order.
  std::vector<int64_t> WindowIds() const {
    std::vector<int64_t> ids;
    // FBuffers[0] up to FRecordCount-1 are the window's records.
    for (int32_t i = 0; i < FRecordCount; ++i) ids.push_back(IdOf(FBuffers[static_cast<size_t>(i)]));
    return ids;
  }
  int32_t WindowRecordCount() const noexcept { return FRecordCount; }
  int32_t WindowActiveRecord() const noexcept { return FActiveRecord; }
  int32_t WindowCurrentRecord() const noexcept { return FCurrentRecord; }
  int32_t CalcFieldsSize() const noexcept { return FCalcFieldsSize; }
  int32_t CursorIndex() const noexcept { return pos_; }
  int64_t ActiveId() const { return IdOf(ActiveBuffer()); }
  // Opens the dataset through the loading bracket, as streaming would.
  void LoadActive(bool aActive) {
    BeginLoading();
    SetActive(aActive);
    EndLoading();
  }

  std::vector<Column> columns;
  std::vector<Row> rows;
  int64_t nextId = 1;
  int liveBuffers = 0;
  int internalCalcRefreshes = 0;
  // Called on entry to every hook with its name; may throw.
  std::function<void(std::string_view)> OnHook;

  // ---- navigation the framework leaves to datasets ----
  int32_t RecNo() override {
    CheckActive();
    // The result is -1 while inserting or when there are no rows. Otherwise UpdateCursorPos first
    // moves pos_ onto the active record, so the 1-based result follows the active record, not the
    // last fetch.
    if (State() == dsInsert || IsEmpty()) return -1;
    UpdateCursorPos();
    return pos_ + 1;
  }
  void SetRecNo(int32_t aValue) override {
    CheckBrowseMode();
    // An out-of-range number is ignored and fires no scroll events. Resync(rmCenter) refills the
    // window around the new pos_.
    if (aValue < 1 || aValue > static_cast<int32_t>(rows.size())) return;
    DoBeforeScroll();
    pos_ = aValue - 1;
    Resync(rmCenter);
    DoAfterScroll();
  }
  int32_t RecordCount() override {
    CheckActive();
    return static_cast<int32_t>(rows.size());
  }
  bool IsSequenced() override { return true; }
  bool BookmarkValid(const TBookmark& aBookmark) override {
    // A valid bookmark is exactly 8 bytes and names a row still in rows.
    return Active() && aBookmark.size() == sizeof(int64_t) && IndexOfId(ReadId(aBookmark.data())) >= 0;
  }
  int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b) override {
    // An empty bookmark sorts after any non-empty one, and two empty ones are equal. Non-empty
    // bookmarks compare by the rows' current indexes, so an id that is no longer present (index
    // -1) sorts first.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    const int64_t ia = IndexOfId(ReadId(a.data())), ib = IndexOfId(ReadId(b.data()));
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  }

  bool Locate(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
              TLocateOptions) override {
    CheckBrowseMode();
    // Find matches under a temporary dsCalcFields state. That state ends when Find returns, before
    // the scroll events fire.
    const int32_t index = Find(aKeyFields, aKeyValues);
    if (index < 0) return false;
    DoBeforeScroll();
    pos_ = index;
    Resync(rmExact | rmCenter);
    DoAfterScroll();
    return true;
  }
  platform::TnxVariant Lookup(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                              std::u16string_view aResultField) override {
    const int32_t index = Find(aKeyFields, aKeyValues);
    if (index < 0) return platform::TnxVariant::Null();
    // The buffer after the window's last record serves as scratch, so no record in the window is
    // overwritten.
    TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
    Load(spare, rows[static_cast<size_t>(index)]);
    // Under dsCalcFields, ActiveRecordBuffer returns FCalcBuffer, so FieldByName reads the loaded
    // row. The returned value is computed before calc restores the old state.
    TDataSetTempState calc(*this, dsCalcFields);
    FCalcBuffer = spare;
    return FieldByName(aResultField)->AsVariant();
  }

  // ---- field access ----
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  // Data fields (FieldNo 1 and up) are read from their layout slot. Calculated fields are read
  // from the calc area at the field's Offset, and only in the listed states. A flag byte of 0
  // means null and returns false. A null aBuffer only tests for null.
  bool GetFieldData(TField& aField, void* aBuffer) override {
    TRecordBuffer buffer = ActiveRecordBuffer();
    if (!buffer) return false;
    const uint8_t* slot = nullptr;
    if (aField.FieldNo() >= 1) {
      slot = buffer + SlotOf(aField).offset;
    } else {
      const TDataSetState s = State();
      if (s != dsBrowse && s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsBlockRead) return false;
      slot = buffer + CalcOffset() + aField.Offset();
    }
    if (slot[0] == 0) return false;
    if (aBuffer) std::memcpy(aBuffer, slot + 1, static_cast<size_t>(aField.DataSize()));
    return true;
  }
  void SetFieldData(TField& aField, const void* aBuffer) override {
    const TDataSetState s = State();
    if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
        s != dsInternalCalc)
      DatabaseError(SNotEditing, this);
    // A null buffer raises an error here, where GetFieldData would return false.
    TRecordBuffer buffer = ActiveRecordBuffer();
    if (!buffer) DatabaseError(u"Could not retrieve the active buffer", this);
    uint8_t* slot = nullptr;
    if (aField.FieldNo() < 1) {
      slot = buffer + CalcOffset() + aField.Offset();
    } else {
      // Data fields are not writable while fields are being calculated. Validate runs before the
      // slot changes, so a failing Validate leaves the old value.
      if (s == dsCalcFields || aField.ReadOnly()) DatabaseErrorFmt(SFieldReadOnly, {aField.DisplayName()}, this);
      aField.Validate(aBuffer);
      slot = buffer + SlotOf(aField).offset;
    }
    // A null aBuffer clears the flag and leaves the old data bytes behind it.
    slot[0] = aBuffer ? 1 : 0;
    if (aBuffer) std::memcpy(slot + 1, aBuffer, static_cast<size_t>(aField.DataSize()));
    // No field-change event fires in the calc, filter or new-value states.
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue)
      DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&aField));
  }

protected:
  TRecordBuffer AllocRecordBuffer() override {
    ++liveBuffers;
    // The buffer is zero-filled and sized by BufferSize, which includes FCalcFieldsSize. Tests use
    // liveBuffers to see that every buffer made was freed.
    return new uint8_t[static_cast<size_t>(BufferSize())]();
  }
  void FreeRecordBuffer(TRecordBuffer& aBuffer) override {
    // A null pointer is neither counted nor deleted. The pointer is reset so a second call returns
    // here.
    if (!aBuffer) return;
    --liveBuffers;
    delete[] aBuffer;
    aBuffer = nullptr;
  }
  int32_t GetRecordSize() override { return recordSize_; }

  TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) override {
    try {
      // Only an EDatabaseError from the hook is turned into grError, and only when aDoCheck is
      // false. Any other exception propagates.
      Hook("GetRecord");
    } catch (EDatabaseError&) {
      if (aDoCheck) throw;
      return grError;
    }
    // Any result other than grOK is returned before the buffer is touched.
    if (const TGetResult moved = StepPosition(pos_, static_cast<int32_t>(rows.size()), aGetMode); moved != grOK)
      return moved;
    Load(aBuffer, rows[static_cast<size_t>(pos_)]);
    // Calculated fields are filled after the row is loaded, so they can read its data fields.
    GetCalcFields(aBuffer);
    return grOK;
  }
  void InternalInitRecord(TRecordBuffer aBuffer) override {
    Hook("InitRecord");
    std::memset(aBuffer, 0, static_cast<size_t>(BufferSize()));
  }
  void ClearCalcFields(TRecordBuffer aBuffer) override {
    std::memset(aBuffer + CalcOffset(), 0, static_cast<size_t>(FCalcFieldsSize));
  }
  void GetBookmarkData(TRecordBuffer aBuffer, void* aData) override {
    std::memcpy(aData, aBuffer + recordSize_, sizeof(int64_t));
  }
  void SetBookmarkData(TRecordBuffer aBuffer, const void* aData) override {
    std::memcpy(aBuffer + recordSize_, aData, sizeof(int64_t));
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override {
    // The bookmark flag is the buffer's last byte.
    return static_cast<TBookmarkFlag>(aBuffer[BufferSize() - 1]);
  }
  void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aFlag) override { aBuffer[BufferSize() - 1] = aFlag; }

  // These two calls set the cracks; the next GetRecord steps from them onto the first or last row.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int32_t>(rows.size()); }
  void InternalGotoBookmark(const void* aBookmark) override {
    const int32_t index = IndexOfId(ReadId(aBookmark));
    if (index < 0) DatabaseError(SRecordNotFound, this);
    pos_ = index;
  }
  // The buffer's bookmark area holds the row id, so this goes to the same row as a bookmark would.
  void InternalSetToRecord(TRecordBuffer aBuffer) override { InternalGotoBookmark(aBuffer + recordSize_); }

  bool IsCursorOpen() override { return open_; }
  void InternalInitFieldDefs() override {
    Hook("InitFieldDefs");
    FieldDefs().Clear();
    for (size_t i = 0; i < columns.size(); ++i) {
      TFieldDef* def = FieldDefs().Add(columns[i].name, columns[i].type, columns[i].size, columns[i].required);
      def->SetFieldNo(static_cast<int32_t>(i) + 1);
      def->SetInternalCalcField(columns[i].internalCalc);
    }
  }
  void InternalOpen() override {
    Hook("Open");
    EnsureLayout();
    InternalInitFieldDefs();
    // Fields are created here only for default fields, and InternalClose destroys only those.
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // A bookmark is the 8-byte row id.
    FBookmarkSize = sizeof(int64_t);
    pos_ = -1;
    open_ = true;
  }
  void InternalClose() override {
    // open_ is cleared first and the hook runs last, so a throwing Close hook still leaves
    // IsCursorOpen false.
    open_ = false;
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    Hook("Close");
  }
  void RefreshInternalCalcFields(TRecordBuffer) override { ++internalCalcRefreshes; }
  void InternalEdit() override { Hook("Edit"); }
  void InternalInsert() override { Hook("Insert"); }
  void InternalCancel() override { Hook("Cancel"); }
  void InternalRefresh() override { Hook("Refresh"); }
  void InternalDelete() override {
    Hook("Delete");
    // The row is found by the active buffer's id, not by pos_. Afterwards pos_ holds the deleted
    // row's old index: the following row, or the after-last crack when the last row went.
    const int32_t index = IndexOfId(IdOf(ActiveBuffer()));
    if (index < 0) DatabaseError(SRecordNotFound, this);
    rows.erase(rows.begin() + index);
    pos_ = index;
  }
  void InternalPost() override {
    Hook("Post");
    // Only the record image is stored; the id, calc area and flag are left out.
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    std::vector<uint8_t> bytes(buffer, buffer + recordSize_);
    if (State() == dsEdit) {
      const int32_t index = IndexOfId(IdOf(buffer));
      if (index < 0) DatabaseError(SRecordNotFound, this);
      rows[static_cast<size_t>(index)].bytes = std::move(bytes);
      pos_ = index;
      return;
    }
    int32_t index = 0;
    // The bookmark flag picks the insert position. bfEOF appends and bfBOF inserts at the front.
    // Otherwise the row goes before the row whose id the buffer holds, or at the end when that id
    // is gone. For example, with ids 1, 2, 3 and buffer id 2, the new row lands at index 1 and
    // takes id 4.
    switch (GetBookmarkFlag(buffer)) {
      case bfEOF: index = static_cast<int32_t>(rows.size()); break;
      case bfBOF: index = 0; break;
      default:
        index = IndexOfId(IdOf(buffer));
        if (index < 0) index = static_cast<int32_t>(rows.size());
        break;
    }
    rows.insert(rows.begin() + index, Row{nextId++, std::move(bytes)});
    pos_ = index;
  }

private:
  struct Slot {
    int32_t offset = 0;
    int32_t size = 0;
  };

  void Hook(std::string_view aName) {
    if (OnHook) OnHook(aName);
  }
  static int64_t ReadId(const void* aData) {
    int64_t id = 0;
    std::memcpy(&id, aData, sizeof id);
    return id;
  }
  int32_t IndexOfId(int64_t aId) const {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == aId) return static_cast<int32_t>(i);
    return -1;
  }
  void EnsureLayout() {
    // The layout is rebuilt only when its size differs from the column count or there are no
    // columns.
    if (layout_.size() == columns.size() && !columns.empty()) return;
    layout_.clear();
    recordSize_ = 0;
    TFieldDefs defs;
    for (const Column& c : columns) {
      TFieldDef* def = defs.Add(c.name, c.type, c.size);
      // A probe field is made only to learn its DataSize, then freed. Each slot is a flag byte
      // plus that size: two columns of DataSize 4 get offsets 0 and 5 and a recordSize_ of 10.
      TField* probe = def->CreateField(nullptr);
      const int32_t size = probe->DataSize();
      platform::TComponent::Free(probe);
      layout_.push_back({recordSize_, size});
      recordSize_ += 1 + size;
    }
  }
  const Slot& SlotOf(const TField& aField) const { return layout_.at(static_cast<size_t>(aField.FieldNo() - 1)); }
  // With recordSize_ 10 and FCalcFieldsSize 6, the calc area starts at 18. BufferSize is 25, and
  // the bookmark flag sits at byte 24.
  int32_t CalcOffset() const noexcept { return recordSize_ + static_cast<int32_t>(sizeof(int64_t)); }
  int32_t BufferSize() const noexcept { return CalcOffset() + FCalcFieldsSize + 1; }
  void Load(TRecordBuffer aBuffer, const Row& aRow) {
    std::memcpy(aBuffer, aRow.bytes.data(), static_cast<size_t>(recordSize_));
    std::memcpy(aBuffer + recordSize_, &aRow.id, sizeof aRow.id);
    SetBookmarkFlag(aBuffer, bfCurrent);
  }
  TRecordBuffer ActiveRecordBuffer() const {
    switch (State()) {
      case dsBrowse:
      // In browse, an empty window (FActiveRecord not below FRecordCount) gives no buffer, and
      // field reads report null.
      case dsBlockRead: return FActiveRecord < FRecordCount ? ActiveBuffer() : nullptr;
      case dsEdit:
      case dsInsert: return ActiveBuffer();
      case dsCalcFields:
      case dsInternalCalc: return FCalcBuffer;
      default: return nullptr;
    }
  }
  int32_t Find(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues) {
    CheckActive();
    const std::vector<TField*> keys = GetFieldList(aKeyFields);
    // Each key field needs exactly one value.
    if (keys.size() != aKeyValues.size()) DatabaseError(SFieldValueError, this);
    TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
    TDataSetTempState calc(*this, dsCalcFields);
    FCalcBuffer = spare;
    for (size_t r = 0; r < rows.size(); ++r) {
      Load(spare, rows[r]);
      bool match = true;
      for (size_t k = 0; k < keys.size() && match; ++k) {
        const platform::TnxVariant v = keys[k]->AsVariant();
        // Values compare through AsString, and null matches only null. Rows are scanned in order,
        // so the first match wins.
        match = v.IsNull() ? aKeyValues[k].IsNull()
                           : (!aKeyValues[k].IsNull() && v.AsString() == aKeyValues[k].AsString());
      }
      if (match) return static_cast<int32_t>(r);
    }
    return -1;
  }

  std::vector<Slot> layout_;
  int32_t recordSize_ = 0;
  int32_t pos_ = -1;
  bool open_ = false;
};

}  // namespace revurov::testing
