// A library dataset over one table of its database, opened by name through
// the database's engine database (the place of the table component, which
// comes later). Editing goes through the library dataset's own hooks, so
// that a test can write fields and read them back from the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/dataset.h"
#include "dictionary/engine_types.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"

namespace revurov::testing {

class TTableDataSet : public TnxDataset {
public:
  explicit TTableDataSet(platform::TComponent* aOwner = nullptr) : TnxDataset(aOwner) {}

  std::u16string TableName;
  int32_t IndexID = -1;
  int opens = 0;
  // The operation in progress as each editing step saw it.
  std::vector<TnxDataSetInOperation> seen;
  // The engine cursor's options when the last refresh reached the cursor.
  TnxAbstractCursorOptions refreshOptions = 0;

  bool CanModify() override { return true; }
  // Reaches the engine cursor's fetch for tests of the read.
  TGetResult Fetch(TRecordBuffer aBuffer, TGetMode aMode, bool aCheck) { return GetRecord(aBuffer, aMode, aCheck); }
  TRecordBuffer ActiveRecord() const { return ActiveBuffer(); }
  int32_t BookmarkSize() const noexcept { return FBookmarkSize; }
  TnxRecID IdOf(TRecordBuffer aBuffer) { return RecIDOfBuffer(aBuffer); }
  // Holds a batch as block reading does, on its first entry.
  void HoldBatch(TnxBatchStreamAccess* aAccess) {
    dsBlockReadAccess.reset(aAccess);
    dsBlockReadAccess->Reset(false);
    dsBlockReadAccess->Next(dsBlockReadEntry);
  }
  void SetBlockReadOptions(TnxRecordGetBatchExOptions aOptions) { dsBlockReadOptions = aOptions; }
  uint32_t BlockReadCurrentError() const noexcept { return dsBlockReadCurrentError; }
  // A field as it was when editing began; null when no edit runs.
  platform::TnxVariant OldValue(std::u16string_view aName) {
    TDataSetTempState old(*this, dsOldValue);
    return FieldByName(aName)->AsVariant();
  }

protected:
  void OpenCursor() override {
    ++opens;
    TnxAbstractCursor* cursor = nullptr;
    const uint32_t result = GetDatabase()->AbstractDatabase()->CursorOpen(
        cursor, TableName, u"", omReadWrite, smShared, GetEffectiveTimeout(), u"", IndexID, false, 0, 500, nullptr);
    TnxServerObjectPtr<TnxAbstractCursor> owned(cursor);
    Check(result);
    SetAbstractCursor(std::move(owned));
    LoadDictionary();
  }
  void InternalPost() override {
    seen.push_back(InOperation());
    TnxDataset::InternalPost();
  }
  void InternalEdit() override {
    seen.push_back(InOperation());
    TnxDataset::InternalEdit();
  }
  void InternalRefresh() override { refreshOptions = AbstractCursor()->CursorOptions(); }
  void InternalCancel() override {
    seen.push_back(InOperation());
    TnxDataset::InternalCancel();
  }
};

}  // namespace revurov::testing
