// Reads of several records per request by the library's dataset, over the
// remote engine to the in-process server behind the test command handler:
// client-filter reads and block reading, checked by the rows shown and the
// batch requests the handler records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/data_source.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "support/dataset_server.h"

namespace revurov {
namespace {

using testing::ComponentPtr;

// What a batch request asked for.
struct TBatchAsked {
  int32_t limit = 0;  // 0: none
  int32_t cutoff = 0;
  uint8_t options = 0;
  bool operator==(const TBatchAsked&) const = default;
};

constexpr uint8_t kBlobs = 1, kBookmarks = 2, kToBeginOrEnd = 16;

class DatasetBlockReadTest : public testing::DatasetServerFixture {
protected:
  // "Orders" with IDs 1 to aCount.
  void UseRows(int32_t aCount) {
    testing::TTestCommandHandler::TCursorRows rows;
    for (int32_t id = 1; id <= aCount; ++id) rows.records.push_back(Row(id, "n" + std::to_string(id)));
    handler->Configure([&](testing::TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  static void SetReduction(bool aOn) {
    nxSetClientFeatures(aOn ? nxAllClientFeatures
                            : nxAllClientFeatures & static_cast<TnxClientFeatures>(~cfMessageReduction));
  }
  size_t Mark() const { return handler->Received().size(); }
  // The batch requests since aMark.
  std::vector<TBatchAsked> BatchesSince(size_t aMark) const {
    const std::vector<testing::TReceivedRequest> all = handler->Received();
    std::vector<TBatchAsked> batches;
    for (size_t i = aMark; i < all.size(); ++i) {
      const std::vector<uint8_t>& d = all[i].data;
      const TnxMsgID id = all[i].msgID;
      if (id == nxnmCursorRecordGetBatch && d.size() >= 9)
        batches.push_back({0, static_cast<int32_t>(platform::LoadU32(d.data() + 4)), d[8]});
      else if ((id == nxnmCursorRecordGetBatchLimited || id == nxnmCursorRecordGetBatchCached) && d.size() >= 13)
        batches.push_back({static_cast<int32_t>(platform::LoadU32(d.data() + 8)),
                           static_cast<int32_t>(platform::LoadU32(d.data() + 4)), d[12]});
    }
    return batches;
  }
  static std::vector<int32_t> Limits(const std::vector<TBatchAsked>& aBatches) {
    std::vector<int32_t> limits;
    for (const TBatchAsked& b : aBatches) limits.push_back(b.limit);
    return limits;
  }
  static int32_t Id(TDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->AsInteger(); }

  // A filter evaluated on the client: it takes the IDs that are multiples
  // of every.
  struct TMultiples {
    int32_t offset = 0;
    int32_t every = 1;
    static bool Takes(void* aSelf, const uint8_t* aRecord) {
      const auto& self = *static_cast<TMultiples*>(aSelf);
      int32_t id = 0;
      std::memcpy(&id, aRecord + self.offset, 4);
      return id % self.every == 0;
    }
  };
  TMultiples Multiples(int32_t aEvery) { return {orders.FieldsDescriptor().FieldDescriptor(0)->Offset(), aEvery}; }
  // The IDs a control showing aCount records sees.
  struct TWindow {
    TWindow(TDataSet& aDataSet, int32_t aCount) {
      source->SetDataSet(&aDataSet);
      link.SetBufferCount(aCount);
      link.SetDataSource(source.get());
    }
    ~TWindow() { link.SetDataSource(nullptr); }
    std::vector<int32_t> Ids() {
      std::vector<int32_t> ids;
      TDataSet& ds = *source->DataSet();
      const int32_t active = link.ActiveRecord();
      for (int32_t i = 0; i < link.RecordCount(); ++i) {
        link.SetActiveRecord(i);
        ids.push_back(Id(ds));
      }
      link.SetActiveRecord(active);
      return ids;
    }
    ComponentPtr<TDataSource> source{new TDataSource(nullptr)};
    TDataLink link;
  };
};

constexpr int32_t kCap = 10485760;

TEST_F(DatasetBlockReadTest, ClientFilterBatchesGrowUpToTheCount) {
  struct Case {
    int32_t count;
    std::vector<int32_t> toSixty;  // the batches that find ID 60 after ID 1
    std::vector<int32_t> past;     // the batches that find none after ID 61
  };
  const Case cases[] = {
      {20, {8, 16, 20, 20}, {8, 16, 20}},
      {5, std::vector<int32_t>(12, 5), std::vector<int32_t>(8, 5)},
      // One record per request: the engine's own scan.
      {0, {}, {}},
  };
  UseRows(100);
  for (const Case& c : cases) {
    for (bool reduction : {false, true}) {
      SCOPED_TRACE("count " + std::to_string(c.count) + (reduction ? " with reduction" : " without"));
      SetReduction(reduction);
      auto ds = Orders();
      ds->SetFilterClientBlockReadCount(c.count);
      EXPECT_EQ(ds->FilterClientBlockReadCount(), c.count);
      ds->Open();
      TMultiples sixties = Multiples(60);
      TnxFilterID filter = 0;
      ASSERT_EQ(ds->AbstractCursor()->FilterAddCallback(&sixties, &TMultiples::Takes, filter, true), 0u);
      size_t mark = Mark();
      ds->Next();
      EXPECT_EQ(Id(*ds), 60);
      EXPECT_FALSE(ds->Eof());
      const auto found = BatchesSince(mark);
      EXPECT_EQ(Limits(found), c.toSixty);
      for (const TBatchAsked& b : found) {
        EXPECT_EQ(b.cutoff, kCap);
        EXPECT_EQ(b.options & kBookmarks, kBookmarks);
      }
      EXPECT_FALSE(ds->AbstractCursor()->HasAnyCursorOptions(nxCursorOption(acoFailClientFilterFast)));
      // The engine cursor stands on the record found, not after the batch.
      ASSERT_EQ(ds->AbstractCursor()->FilterDeactivate(filter), 0u);
      ds->Next();
      EXPECT_EQ(Id(*ds), 61);
      ASSERT_EQ(ds->AbstractCursor()->FilterActivate(filter), 0u);
      mark = Mark();
      ds->Next();
      EXPECT_TRUE(ds->Eof());
      EXPECT_EQ(Id(*ds), 61);
      EXPECT_EQ(Limits(BatchesSince(mark)), c.past);
      ds->Close();
    }
  }
}

TEST_F(DatasetBlockReadTest, AWindowFillWithAClientFilterReadsGrowingBatches) {
  UseRows(100);
  SetReduction(true);
  auto ds = Orders();
  ds->SetFilterClientBlockReadCount(20);
  ds->Open();
  TMultiples threes = Multiples(3);
  TnxFilterID filter = 0;
  ASSERT_EQ(ds->AbstractCursor()->FilterAddCallback(&threes, &TMultiples::Takes, filter, true), 0u);
  TWindow window(*ds, 10);
  const size_t mark = Mark();
  ds->First();
  // The first record by a client-filter read, the rest of the window by
  // the fill; its last free place still costs a batch, of 20.
  EXPECT_EQ(Limits(BatchesSince(mark)), (std::vector<int32_t>{8, 9, 16, 20}));
  EXPECT_EQ(window.Ids(), (std::vector<int32_t>{3, 6, 9, 12, 15, 18, 21, 24, 27, 30}));
  // The engine cursor stood past the window: moving on repositions it.
  ds->MoveBy(9);
  ds->Next();
  EXPECT_EQ(Id(*ds), 33);
  ds->Close();
}

TEST_F(DatasetBlockReadTest, ABatchCutShortByAFilterTimeoutKeepsItsRecords) {
  UseRows(25);
  handler->Configure([](testing::TTestCommandHandler& h) { h.FilterTimeoutAfter = 3; });
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    const size_t mark = Mark();
    TWindow window(*ds, 10);
    EXPECT_EQ(window.Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Each cut batch counts as read; the next asks for what is still free.
    if (reduction) {
      EXPECT_EQ(Limits(BatchesSince(mark)), (std::vector<int32_t>{9, 6, 3}));
    } else {
      EXPECT_TRUE(BatchesSince(mark).empty());
    }
    ds->MoveBy(9);
    ds->Next();
    EXPECT_EQ(Id(*ds), 11);
    ds->Close();
  }
}

}  // namespace
}  // namespace revurov
