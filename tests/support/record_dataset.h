// A library dataset over engine records kept in memory: the rows are
// record images of a real fields descriptor, each with a RefNr, and each
// buffer's bookmark is an engine bookmark image (hash, position on key,
// RefNr, no key bytes) padded to the bookmark size the test chose. With a
// bookmark handler, bookmarks carry each row's key as an index would write
// them, and the handler shows the key of a bookmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/dataset.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "dictionary/keys/key_engine.h"
#include "lowlevel/strings/utils_text.h"
#include "support/dataset_position.h"

namespace revurov::testing {

class TRecordDataSet : public TnxDataset {
public:
  struct Row {
    int64_t refNr = 0;
    std::vector<uint8_t> record;
  };

  TRecordDataSet(TnxFieldsDescriptor& aFields, int32_t aBookmarkSize, platform::TComponent* aOwner = nullptr)
      : TnxDataset(aOwner), fields_(aFields), bookmarkSize_(aBookmarkSize) {
    SetName(u"Records1");
  }
  ~TRecordDataSet() override {
    if (Active()) Close();
  }

  // A null record (every null flag set) to fill with the fields descriptor.
  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> record(static_cast<size_t>(fields_.RecordLength()));
    fields_.InitRecord(record.data());
    return record;
  }
  void AddRow(std::vector<uint8_t> aRecord) { rows.push_back({nextRefNr++, std::move(aRecord)}); }

  // ---- reach into the dataset ----
  TRecordBuffer Active() const { return ActiveBuffer(); }
  uint8_t* Bookmark(TRecordBuffer aBuffer) const { return aBuffer + OffsetBookmark(); }
  TBookmarkFlag Flag(TRecordBuffer aBuffer) { return GetBookmarkFlag(aBuffer); }
  void PutFlag(TRecordBuffer aBuffer, TBookmarkFlag aFlag) { SetBookmarkFlag(aBuffer, aFlag); }
  void PutBookmark(TRecordBuffer aBuffer, const TBookmark& aBookmark) { SetBookmarkBytes(aBuffer, aBookmark); }
  TnxRecID IdOf(TRecordBuffer aBuffer) { return RecIDOfBuffer(aBuffer); }
  int32_t CalcSize() const noexcept { return FCalcFieldsSize; }
  int32_t BookmarkSize() const noexcept { return FBookmarkSize; }
  void EnterState(TDataSetState aState) { SetState(aState); }
  void SetInsertSuccessful(bool aValue) noexcept { dsInsertSuccessful = aValue; }
  void FilterRecord(TRecordBuffer aBuffer) noexcept { dsRecordToFilter = aBuffer; }
  void BlockReadWithoutBookmarks() noexcept {
    dsBlockReadOptions = static_cast<TnxRecordGetBatchExOptions>(dsBlockReadOptions & ~(1u << gboBookmarks));
  }
  TnxBaseVclFieldMapper* MapperOf(int32_t aFieldNo) const { return dsMappers.at(static_cast<size_t>(aFieldNo)); }

  // An engine bookmark image of a row, as the engine would hand it over.
  std::vector<uint8_t> BookmarkOf(int64_t aRefNr) const {
    using L = TnxBookmarkLayout;
    std::vector<uint8_t> bm(static_cast<size_t>(bookmarkSize_), 0);
    bm[L::bmPos] = ippOnKey;
    std::memcpy(&bm[L::bmRefNr], &aRefNr, 8);
    const uint32_t hash = nxHashElf(&bm[L::bmIndexID], L::bmKey - L::bmIndexID);
    std::memcpy(&bm[L::bmHash], &hash, 4);
    return bm;
  }

  std::vector<Row> rows;
  int64_t nextRefNr = 1;
  int opens = 0;
  // Not owned; its bookmark size is the dataset's.
  const TnxBookmarkHandler* keys = nullptr;
  const TnxBaseKeyEngine* keyEngine = nullptr;

protected:
  // No database and no engine cursor: the records are laid out at once.
  using TnxDataset::OpenCursor;
  void OpenCursor(bool aInfoQuery) override {
    OpenCursor();
    CreateFieldMappers();
    TDataSet::OpenCursor(aInfoQuery);
  }
  void CloseEngineCursor() override { ClearDictionary(); }
  void OpenCursor() override {
    ++opens;
    SetFieldsDescriptor(&fields_);
  }
  int32_t CalcBookmarkSize() override { return bookmarkSize_; }
  uint32_t CursorBookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize, platform::TnxVariant& aKey) override {
    return keys ? keys->BookmarkAsVariant(aBookmark, aSize, aKey) : 0;
  }

  TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool) override {
    if (const TGetResult moved = StepPosition(pos_, static_cast<int32_t>(rows.size()), aGetMode); moved != grOK)
      return moved;
    const Row& row = rows[static_cast<size_t>(pos_)];
    std::memcpy(aBuffer, row.record.data(), row.record.size());
    if (keys) {
      TnxScratchKey key(*keyEngine);
      keyEngine->ClearKey(key.Get());
      keyEngine->BuildKey(row.record.data(), key.Get(), row.refNr, true);
      keys->WriteBookmark(aBuffer + OffsetBookmark(), ippOnKey, row.refNr, key.Get());
    } else {
      const std::vector<uint8_t> bm = BookmarkOf(row.refNr);
      std::memcpy(aBuffer + OffsetBookmark(), bm.data(), bm.size());
    }
    std::memset(aBuffer + OffsetRecInfos(), 0, 4);
    aBuffer[OffsetRecInfos() + 4] = bfCurrent;
    GetCalcFields(aBuffer);
    return grOK;
  }
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int32_t>(rows.size()); }
  void InternalGotoBookmark(const void* aBookmark) override {
    int64_t refNr = 0;
    std::memcpy(&refNr, static_cast<const uint8_t*>(aBookmark) + TnxBookmarkLayout::bmRefNr, 8);
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].refNr == refNr) pos_ = static_cast<int32_t>(i);
  }
  void InternalSetToRecord(TRecordBuffer aBuffer) override { InternalGotoBookmark(aBuffer + OffsetBookmark()); }

private:
  TnxFieldsDescriptor& fields_;
  int32_t bookmarkSize_;
  int32_t pos_ = -1;
};

}  // namespace revurov::testing
