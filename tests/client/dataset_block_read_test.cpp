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
constexpr TnxMsgID kGetNext = nxnmCursorRecordGet + 1;

class DatasetBlockReadTest : public testing::DatasetServerFixture {
protected:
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
  // The IDs a block read gives from where it stands to its end.
  static std::vector<int32_t> ReadToTheEnd(TDataSet& aDataSet) {
    std::vector<int32_t> ids;
    // Bounded: no table here has 1000 rows.
    for (int i = 0; i < 1000 && !aDataSet.Eof(); ++i) {
      ids.push_back(Id(aDataSet));
      aDataSet.Next();
    }
    return ids;
  }
  static std::vector<int32_t> Range(int32_t aFrom, int32_t aTo) {
    std::vector<int32_t> ids;
    for (int32_t id = aFrom; id <= aTo; ++id) ids.push_back(id);
    return ids;
  }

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

// Its filter-timeout handler ends the read at the giveUpAt-th timeout.
class TGivingUpDataSet : public testing::TTableDataSet {
public:
  int timeouts = 0;
  int giveUpAt = 1;

protected:
  bool DoServerFilterTimeout() override { return ++timeouts >= giveUpAt; }
};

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

constexpr int32_t kBlock = 2048;

TEST_F(DatasetBlockReadTest, ABlockReadSizeSetBeforeOpeningStartsAfterTheOpen) {
  UseRows(100);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetBlockReadSize(kBlock);
    EXPECT_EQ(ds->BlockReadSize(), kBlock);
    EXPECT_TRUE(ds->IsUniDirectional());
    // The open itself reads nothing: the first record comes in the block.
    std::vector<TDataSetState> seen;
    ds->AfterOpen = [&](TDataSet& aDataSet) { seen.push_back(aDataSet.State()); };
    size_t mark = Mark();
    ds->Open();
    EXPECT_EQ(seen, std::vector<TDataSetState>{dsBlockRead});
    EXPECT_EQ(Count(Since(mark), kGetNext), 0u);
    const auto first = BatchesSince(mark);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].cutoff, kBlock);
    EXPECT_EQ(first[0].limit, 0);
    // With reduction the batch asks to start at the beginning itself.
    EXPECT_EQ((first[0].options & kToBeginOrEnd) != 0, reduction);
    EXPECT_EQ(Count(Since(mark), nxnmCursorSetToBegin) == 1, !reduction);
    EXPECT_TRUE(ds->Bof());
    mark = Mark();
    EXPECT_EQ(ReadToTheEnd(*ds), Range(1, 100));
    EXPECT_GE(BatchesSince(mark).size(), 1u);
    EXPECT_EQ(Count(Since(mark), kGetNext), 0u);
    // First reads the blocks again from the start.
    ds->First();
    EXPECT_EQ(ReadToTheEnd(*ds), Range(1, 100));
    // The size survives a close.
    ds->Close();
    EXPECT_EQ(ds->BlockReadSize(), kBlock);
    ds->Open();
    EXPECT_EQ(ds->State(), dsBlockRead);
    EXPECT_EQ(Id(*ds), 1);
    ds->Next();
    // Back to 0: bidirectional again, and with reduction on the first record.
    ds->SetBlockReadSize(0);
    EXPECT_EQ(ds->BlockReadSize(), 0);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_FALSE(ds->IsUniDirectional());
    if (reduction) {
      EXPECT_EQ(Id(*ds), 1);
      EXPECT_TRUE(ds->Bof());
    }
    ds->Last();
    EXPECT_EQ(Id(*ds), 100);
    ds->Prior();
    EXPECT_EQ(Id(*ds), 99);
    ds->Close();
  }
}

TEST_F(DatasetBlockReadTest, ABlockReadCutShortByFilterTimeoutsReadsOn) {
  UseRows(25);
  handler->Configure([](testing::TTestCommandHandler& h) { h.FilterTimeoutAfter = 4; });
  SetReduction(true);
  auto ds = Orders();
  ds->SetBlockReadSize(kBlock);
  const size_t mark = Mark();
  ds->Open();
  EXPECT_EQ(ReadToTheEnd(*ds), Range(1, 25));
  // Only the first batch starts at the beginning; the others go on.
  const auto batches = BatchesSince(mark);
  ASSERT_EQ(batches.size(), 7u);
  for (size_t i = 0; i < batches.size(); ++i) EXPECT_EQ((batches[i].options & kToBeginOrEnd) != 0, i == 0) << i;
  ds->Close();
}

TEST_F(DatasetBlockReadTest, AServerFilterTimeoutRepeatsUntilTheHandlerEndsTheRead) {
  UseRows(5);
  SetReduction(true);
  for (const int giveUpAt : {1, 3}) {
    SCOPED_TRACE(giveUpAt);
    ComponentPtr<TGivingUpDataSet> ds(new TGivingUpDataSet);
    ds->TableName = u"Orders";
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    ds->giveUpAt = giveUpAt;
    ds->Open();
    // One record at a time: each timeout is asked again until the handler
    // ends the read, which then fails with the timeout.
    handler->Script(kGetNext, testing::Fixed(nxeFilterTimeout));
    std::vector<uint8_t> buffer(static_cast<size_t>(ds->RecordBufferSize()));
    size_t mark = Mark();
    EXPECT_EQ(ds->Fetch(buffer.data(), gmNext, false), grError);
    EXPECT_EQ(Count(Since(mark), kGetNext), static_cast<size_t>(giveUpAt));
    handler->Script(kGetNext, testing::TScriptedReply{});
    // Block reading: the batch request likewise, then the timeout is raised
    // and block reading ends.
    ds->timeouts = 0;
    handler->Script(nxnmCursorRecordGetBatch, testing::Fixed(nxeFilterTimeout));
    mark = Mark();
    try {
      ds->SetBlockReadSize(kBlock);
      ADD_FAILURE() << "nothing raised";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeFilterTimeout);
    }
    const auto batches = BatchesSince(mark);
    ASSERT_EQ(batches.size(), static_cast<size_t>(giveUpAt));
    // A repeated request goes on where the server stopped.
    for (size_t i = 0; i < batches.size(); ++i) EXPECT_EQ((batches[i].options & kToBeginOrEnd) != 0, i == 0) << i;
    EXPECT_EQ(ds->BlockReadSize(), 0);
    handler->Script(nxnmCursorRecordGetBatch, testing::TScriptedReply{});
    ds->Close();
  }
}

TEST_F(DatasetBlockReadTest, BlobsOnlyMarkedReadsNoBlobsWithoutMarks) {
  // "Notes" (ID, Memo): blobs are asked for only with a blob field.
  TnxDataDictionary notes;
  notes.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  notes.FieldsDescriptor().AddField(u"Memo", u"", nxtBlob, 0, 0, false);
  TnxMemoryStream bytes(-1);
  notes.WriteToStream(bytes, nxRemoteClientVersion);
  const auto* data = static_cast<const uint8_t*>(bytes.Memory());
  testing::TTestCommandHandler::TCursorRows rows;
  for (int32_t id = 1; id <= 5; ++id) {
    std::vector<uint8_t> record(static_cast<size_t>(notes.FieldsDescriptor().RecordLength()));
    notes.FieldsDescriptor().InitRecord(record.data());
    notes.FieldsDescriptor().SetRecordField(0, record.data(), &id);
    rows.records.push_back(std::move(record));
  }
  handler->Configure([&](testing::TTestCommandHandler& h) {
    h.CursorTables[u"Notes"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), notes.Guid(), notes.CurrentID(),
                                -1, -1};
    h.CursorRows[u"Notes"] = std::move(rows);
  });
  SetReduction(true);
  const auto blobsBookmarks = static_cast<TnxRecordGetBatchExOptions>((1u << gboBlobs) | (1u << gboBookmarks));
  const auto onlyMarked = static_cast<TnxRecordGetBatchExOptions>(1u << gboBlobsOnlyMarked);
  struct Case {
    const char* what;
    TnxRecordGetBatchExOptions options;
    bool marks;
    bool blobs;
  };
  const Case cases[] = {
      {"blobs", blobsBookmarks, false, true},
      {"only marked, none marked", TnxRecordGetBatchExOptions(blobsBookmarks | onlyMarked), false, false},
      {"only marked, one marked", TnxRecordGetBatchExOptions(blobsBookmarks | onlyMarked), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = Orders();
    ds->TableName = u"Notes";
    ds->RemoveBlockReadOptions(ds->BlockReadOptions());
    EXPECT_TRUE(ds->AddBlockReadOptions(c.options));
    EXPECT_FALSE(ds->AddBlockReadOptions(c.options));
    EXPECT_TRUE(ds->HasAllBlockReadOptions(c.options));
    ds->Open();
    if (c.marks) {
      ASSERT_EQ(ds->AbstractCursor()->BlobsSetMarked(std::make_shared<const TnxMarkedBlobsByBlobIdx>(1, 1)), 0u);
    }
    const size_t mark = Mark();
    ds->SetBlockReadSize(kBlock);
    EXPECT_EQ(ReadToTheEnd(*ds), Range(1, 5));
    const auto batches = BatchesSince(mark);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ((batches[0].options & kBlobs) != 0, c.blobs);
    // The dataset's own options stay as they were set.
    EXPECT_TRUE(ds->HasAllBlockReadOptions(c.options));
    ds->Close();
  }
}

TEST_F(DatasetBlockReadTest, AnEntryTooShortForItsRecordIsRefused) {
  UseRows(3);
  SetReduction(false);
  const std::vector<uint8_t> record = Row(7, "seven");
  const auto bookmarks = static_cast<TnxRecordGetBatchExOptions>(1u << gboBookmarks);
  struct Case {
    const char* what;
    TnxRecordGetBatchExOptions options;
    int32_t missing;  // bytes short of record and bookmark
    uint32_t error;
  };
  const Case cases[] = {
      {"record alone, no bookmarks asked", 0, 0, 0},
      {"record short, no bookmarks asked", 0, 1, nxeMessageUnrecognized},
      {"bookmark short", bookmarks, 1, nxeMessageUnrecognized},
      {"bookmark missing", bookmarks, -1, nxeMessageUnrecognized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = Orders();
    ds->RemoveBlockReadOptions(ds->BlockReadOptions());
    ds->AddBlockReadOptions(c.options);
    ds->Open();
    const size_t bookmarkSize = c.options ? static_cast<size_t>(ds->BookmarkSize()) : 0;
    // The entry: the record, then bookmark bytes, as many as the case has.
    std::vector<uint8_t> entry = record;
    if (c.missing >= 0) {
      entry.resize(record.size() + bookmarkSize - static_cast<size_t>(c.missing), 0x5A);
    }
    std::vector<uint8_t> stream(12, 0);
    platform::StoreU32(stream.data(), nxeAtEndOfTable);
    platform::StoreU32(stream.data() + 4, 1);
    platform::StoreU32(stream.data() + 8, static_cast<uint32_t>(entry.size()));
    stream.insert(stream.end(), entry.begin(), entry.end());
    handler->Script(nxnmCursorRecordGetBatch, testing::Fixed(0, stream));
    if (c.error == 0) {
      ds->SetBlockReadSize(kBlock);
      EXPECT_EQ(ReadToTheEnd(*ds), std::vector<int32_t>{7});
    } else {
      try {
        ds->SetBlockReadSize(kBlock);
        ADD_FAILURE() << "nothing raised";
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), c.error);
      }
      // Block reading ended; the dataset reads as before.
      EXPECT_EQ(ds->BlockReadSize(), 0);
      EXPECT_EQ(ds->State(), dsBrowse);
      handler->Script(nxnmCursorRecordGetBatch, testing::TScriptedReply{});
      ds->First();
      EXPECT_EQ(Id(*ds), 1);
    }
    handler->Script(nxnmCursorRecordGetBatch, testing::TScriptedReply{});
    ds->Close();
  }
}

TEST_F(DatasetBlockReadTest, AMalformedEntryIsRaisedNotTakenForTheEnd) {
  UseRows(3);
  SetReduction(false);
  auto ds = Orders();
  ds->RemoveBlockReadOptions(ds->BlockReadOptions());
  ds->Open();
  // Two entries: a whole record, then a size word running past the batch.
  const std::vector<uint8_t> record = Row(7, "seven");
  std::vector<uint8_t> stream(12, 0);
  platform::StoreU32(stream.data(), nxeAtEndOfTable);
  platform::StoreU32(stream.data() + 4, 2);
  platform::StoreU32(stream.data() + 8, static_cast<uint32_t>(record.size()));
  stream.insert(stream.end(), record.begin(), record.end());
  const uint8_t overrun[8] = {0xFF, 0xFF, 0, 0, 1, 2, 3, 4};
  stream.insert(stream.end(), overrun, overrun + 8);
  handler->Script(nxnmCursorRecordGetBatch, testing::Fixed(0, stream));
  try {
    ds->SetBlockReadSize(kBlock);
    EXPECT_EQ(Id(*ds), 7);
    ds->Next();
    ADD_FAILURE() << "the end of a malformed batch was taken for the end of the table";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeMessageUnrecognized);
  }
  handler->Script(nxnmCursorRecordGetBatch, testing::TScriptedReply{});
  ds->Close();
}

TEST_F(DatasetBlockReadTest, ClosingInAScrollEventOfABlockReadIsSafe) {
  UseRows(10);
  for (bool reduction : {false, true}) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(reduction ? "with reduction" : "without") + (before ? ", before" : ", after"));
      SetReduction(reduction);
      auto ds = Orders();
      ds->SetBlockReadSize(kBlock);
      ds->Open();
      ds->Next();
      bool closing = true;
      TDataSet::TNotifyEvent close = [&](TDataSet& aDataSet) {
        if (closing) aDataSet.Close();
      };
      (before ? ds->BeforeScroll : ds->AfterScroll) = close;
      ds->First();
      EXPECT_FALSE(ds->Active());
      EXPECT_EQ(ds->BlockReadSize(), kBlock);
      // Open again, the block read starts over.
      closing = false;
      ds->Open();
      EXPECT_EQ(ReadToTheEnd(*ds), Range(1, 10));
      ds->Close();
    }
  }
}

}  // namespace
}  // namespace revurov
