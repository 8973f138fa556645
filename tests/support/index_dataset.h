// A library index dataset over one table of its database, opened by name
// through OpenIndexedCursor (the place of the table component, which comes
// later). Editing goes through the library's own hooks.
#pragma once

#include <string>

#include "client/index_dataset.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov::testing {

class TTestIndexDataSet : public TnxIndexDataSet {
public:
  explicit TTestIndexDataSet(platform::TComponent* aOwner = nullptr) : TnxIndexDataSet(aOwner) {}

  std::u16string TableName;
  // Called before and after each key search.
  int beforeSearches = 0;
  int afterSearches = 0;

  // While set, every new record buffer fails as an exhausted heap does.
  bool failBufferAlloc = false;

  bool CanModify() override { return true; }
  // The key buffer being edited; nil outside dsSetKey.
  const uint8_t* EditedKeyBuffer() const noexcept { return idKeyBuffer; }
  uint32_t OpenIndexed(std::u16string_view aTableName) {
    return OpenIndexedCursor(aTableName, u"", false, false, true);
  }
  void FillKey(int32_t aIndex, const TVarRecArray& aValues1, const TVarRecArray& aValues2 = {},
               TnxSetKeyOptions aOptions = 0) {
    FillKeyBuffer(aIndex, aValues1, aValues2, aOptions);
  }

protected:
  void OpenCursor() override { Check(OpenIndexedCursor(TableName, u"", false, false, true)); }
  TRecordBuffer AllocRecordBuffer() override {
    if (failBufferAlloc) throw platform::EOutOfMemory();
    return TnxIndexDataSet::AllocRecordBuffer();
  }
  void BeforeKeySearch() override { ++beforeSearches; }
  void AfterKeySearch() override { ++afterSearches; }
};

}  // namespace revurov::testing
