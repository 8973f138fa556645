// Navigation of the library's dataset over the remote engine to the
// in-process server behind the test command handler, with client message
// reduction off and on: the rows it shows and the requests the handler
// records for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_base/data_source.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_task_info.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "support/dataset_server.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::Fixed;
using testing::TTableDataSet;

constexpr TnxMsgID kDatasetNavigationGetNext = nxnmCursorRecordGet + 1;
constexpr TnxMsgID kGetPrior = nxnmCursorRecordGet + 2;

bool IsBatch(TnxMsgID aID) {
  return aID == nxnmCursorRecordGetBatch || aID == nxnmCursorRecordGetBatchLimited ||
         aID == nxnmCursorRecordGetBatchCached;
}

class DatasetNavigationTest : public testing::DatasetServerFixture {
protected:
  // The record limits of the batch requests among aRequests.
  static std::vector<uint32_t> BatchLimits(const std::vector<testing::TReceivedRequest>& aRequests) {
    std::vector<uint32_t> limits;
    for (const auto& r : aRequests) {
      if (!IsBatch(r.msgID)) continue;
      if (r.msgID == nxnmCursorRecordGetBatch || r.data.size() < 12)
        limits.push_back(0);
      else
        limits.push_back(platform::LoadU32(r.data.data() + 8));
    }
    return limits;
  }
  static int32_t Id(TTableDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->AsInteger(); }
  // A control showing aCount records of a dataset, as a grid would.
  struct TWindow {
    TWindow(TDataSet& aDataSet, int32_t aCount) {
      source->SetDataSet(&aDataSet);
      link.SetBufferCount(aCount);
      link.SetDataSource(source.get());
    }
    ~TWindow() { link.SetDataSource(nullptr); }
    ComponentPtr<TDataSource> source{new TDataSource(nullptr)};
    TDataLink link;
  };
};

TEST_F(DatasetNavigationTest, OpeningReadsTheFirstRecordWithoutPositioning) {
  UseRows(5);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    const size_t mark = Mark();
    ds->Open();
    const auto opened = Since(mark);
    EXPECT_EQ(Count(opened, nxnmCursorSetToBegin) + Count(opened, nxnmCursorSetToBeginGetNext), 0u);
    EXPECT_EQ(Count(opened, kDatasetNavigationGetNext), 1u);
    EXPECT_EQ(Id(*ds), 1);
    // Later a first record is positioned on, and the read rides along.
    ds->Next();
    const size_t again = Mark();
    ds->First();
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_TRUE(ds->Bof());
    const auto first = Since(again);
    if (reduction) {
      EXPECT_EQ(Count(first, nxnmCursorSetToBeginGetNext), 1u);
      EXPECT_EQ(Count(first, nxnmCursorSetToBegin) + Count(first, kDatasetNavigationGetNext), 0u);
    } else {
      EXPECT_EQ(Count(first, nxnmCursorSetToBegin), 1u);
      EXPECT_EQ(Count(first, kDatasetNavigationGetNext), 1u);
    }
    EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & nxCursorOption(acoSetToBeginFollowedByRecordGetNext), 0u);
  }
}

TEST_F(DatasetNavigationTest, MoveByReadsWhatItNeedsInOneBatch) {
  struct Case {
    const char* what;
    int32_t rows;
    int32_t expectedMove;
    bool eof;
  };
  for (const Case& c : {Case{"enough rows", 80, 50, false}, Case{"only 30 remain", 31, 30, true}}) {
    for (bool reduction : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reduction ? " with reduction" : " without"));
      UseRows(c.rows);
      SetReduction(reduction);
      auto ds = Orders();
      ds->Open();
      const size_t mark = Mark();
      EXPECT_EQ(ds->MoveBy(50), c.expectedMove);
      EXPECT_EQ(ds->Eof(), c.eof);
      EXPECT_EQ(Id(*ds), 1 + c.expectedMove);
      const auto moved = Since(mark);
      if (reduction) {
        EXPECT_EQ(BatchLimits(moved), (std::vector<uint32_t>{50}));
        EXPECT_EQ(Count(moved, kDatasetNavigationGetNext), 0u);
      } else {
        EXPECT_EQ(BatchLimits(moved), std::vector<uint32_t>{});
        EXPECT_EQ(Count(moved, kDatasetNavigationGetNext), static_cast<size_t>(c.eof ? c.expectedMove + 1 : 50));
      }
      // The engine cursor follows: the next records come in order.
      if (!c.eof) {
        ds->Next();
        EXPECT_EQ(Id(*ds), 52);
        ds->Prior();
        ds->Prior();
        EXPECT_EQ(Id(*ds), 50);
      } else {
        ds->Prior();
        EXPECT_EQ(Id(*ds), 30);
      }
      ds->Close();
    }
  }
}

TEST_F(DatasetNavigationTest, MovesByTheWidestDistancesStopAtTheEnds) {
  UseRows(12);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    EXPECT_EQ(ds->MoveBy(INT32_MAX), 11);
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(Id(*ds), 12);
    EXPECT_EQ(ds->MoveBy(INT32_MIN), -11);
    EXPECT_TRUE(ds->Bof());
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_EQ(ds->MoveBy(INT32_MIN), 0);
    ds->Close();
  }
}

TEST_F(DatasetNavigationTest, AWindowIsFilledByOneBatch) {
  UseRows(25);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    const size_t mark = Mark();
    TWindow window(*ds, 10);
    TDataLink& link = window.link;
    ASSERT_EQ(link.RecordCount(), 10);
    const auto filled = Since(mark);
    if (reduction) {
      EXPECT_EQ(BatchLimits(filled), (std::vector<uint32_t>{9}));
      EXPECT_EQ(Count(filled, kDatasetNavigationGetNext), 0u);
    } else {
      EXPECT_EQ(BatchLimits(filled), std::vector<uint32_t>{});
      EXPECT_EQ(Count(filled, kDatasetNavigationGetNext), 9u);
    }
    for (int32_t i = 0; i < 10; ++i) {
      link.SetActiveRecord(i);
      EXPECT_EQ(Id(*ds), i + 1);
    }
    link.SetActiveRecord(0);
    std::vector<int32_t> ids;
    for (int guard = 0; guard < 40 && !ds->Eof(); ++guard) {
      ids.push_back(Id(*ds));
      ds->Next();
    }
    std::vector<int32_t> expected(25);
    for (int32_t i = 0; i < 25; ++i) expected[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(ids, expected);
    ds->Last();
    link.SetActiveRecord(0);
    EXPECT_EQ(Id(*ds), 16);
  }
}

TEST_F(DatasetNavigationTest, FlipOrderReadsFromTheEnginesEnd) {
  UseRows(6);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->SetFlipOrder(true);
    ds->Open();
    std::vector<int32_t> ids;
    for (int guard = 0; guard < 10 && !ds->Eof(); ++guard) {
      ids.push_back(Id(*ds));
      ds->Next();
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    ds->First();
    EXPECT_EQ(Id(*ds), 6);
    // The engine's end is the dataset's beginning.
    EXPECT_EQ(ds->MoveBy(-1), 0);
    EXPECT_TRUE(ds->Bof());
    ds->Last();
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_TRUE(ds->Eof());
    ds->First();
    const TBookmark six = ds->GetBookmark();
    ds->Next();
    const TBookmark five = ds->GetBookmark();
    EXPECT_EQ(ds->CompareBookmarks(six, five), -1);
    // Switched on an open dataset the current record stays.
    ds->MoveBy(2);
    ASSERT_EQ(Id(*ds), 3);
    ds->SetFlipOrder(false);
    EXPECT_EQ(Id(*ds), 3);
    EXPECT_EQ(ds->CompareBookmarks(six, five), 1);
    ds->Next();
    EXPECT_EQ(Id(*ds), 4);
    ds->SetFlipOrder(true);
    ds->Next();
    EXPECT_EQ(Id(*ds), 3);
    ds->Close();
  }
}

TEST_F(DatasetNavigationTest, GotoCurrentTakesAnotherDatasetsRecord) {
  UseRows(8);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    auto other = Orders(u"Data", u"Orders2");
    ds->Open();
    other->Open();
    other->MoveBy(4);
    ds->GotoCurrent(*other);
    EXPECT_EQ(Id(*ds), 5);
    ds->Next();
    EXPECT_EQ(Id(*ds), 6);
    EXPECT_EQ(Id(*other), 5);
    // Itself: the window is read afresh and the record stays.
    ds->GotoCurrent(*ds);
    EXPECT_EQ(Id(*ds), 6);
    EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & nxCursorOption(acoSetToCursorFollowedBySyncExact), 0u);

    // Refused: another session's dataset, one without a current record.
    ComponentPtr<TnxSession> session2(new TnxSession(nullptr));
    session2->SetName(u"Session2");
    session2->SetServerEngine(engine.get());
    session2->SetUserName(u"admin");
    session2->SetPassword(u"secret");
    auto foreign = Orders(u"Data", u"Orders3");
    foreign->SetSession(session2.get());
    foreign->Open();
    auto closed = Orders(u"Data", u"Orders4");
    struct Case {
      const char* what;
      TnxDataset& target;
      uint32_t code;
    };
    for (const Case& c : {Case{"another session", *foreign, nxeDifferentTable}, Case{"closed", *closed, nxeNoCurrentRecord}}) {
      SCOPED_TRACE(c.what);
      try {
        ds->GotoCurrent(c.target);
        ADD_FAILURE() << "moved to " << Id(*ds);
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
      }
      EXPECT_EQ(Id(*ds), 6);
    }
    foreign->Close();
    other->Close();
    ds->Close();
  }
}

TEST_F(DatasetNavigationTest, BookmarkValidOnlyForAWholeBookmarkOfARecord) {
  UseRows(6);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    EXPECT_FALSE(ds->BookmarkValid(TBookmark(4, 0)));
    ds->Open();
    ds->MoveBy(3);
    const TBookmark fourth = ds->GetBookmark();
    const TBookmark shorter(fourth.begin(), fourth.end() - 1);
    TBookmark unknown = fourth;
    unknown[TnxBookmarkLayout::bmPos] = 0xEE;
    struct Case {
      const char* what;
      const TBookmark& bookmark;
      bool valid;
    };
    const TBookmark none;
    for (const Case& c : {Case{"whole", fourth, true}, Case{"empty", none, false},
                          Case{"one byte short", shorter, false}, Case{"unknown position", unknown, false}}) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(ds->BookmarkValid(c.bookmark), c.valid);
    }
    // The engine cursor moved: the next read positions it again.
    ds->First();
    ds->Next();
    EXPECT_EQ(Id(*ds), 2);
    ds->Close();
  }
}

TEST_F(DatasetNavigationTest, RecordNumbersAndCount) {
  UseRows(9);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    EXPECT_FALSE(ds->IsSequenced());
    EXPECT_EQ(ds->RecNo(), -1);
    ds->Close();
    ds->AddDataSetOption(dsoRecNoSupport);
    ds->Open();
    if (!ds->IsSequenced()) GTEST_SKIP() << "the server numbers no records";
    EXPECT_EQ(ds->RecNo(), 1);
    ds->MoveBy(4);
    EXPECT_EQ(ds->RecNo(), 5);
    ds->SetRecNo(8);
    EXPECT_EQ(Id(*ds), 8);
    EXPECT_EQ(ds->RecNo(), 8);
    ds->Next();
    EXPECT_EQ(Id(*ds), 9);
    EXPECT_EQ(ds->RecordCount(), 9);
    EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & nxCursorOption(acoRecNoSetFollowedBySync), 0u);
    ds->Close();
    EXPECT_THROW(ds->RecordCount(), EDatabaseError);
  }
}

// Opening with message reduction fills the window once the dataset
// browses, so a linked window of several records comes in one batch; until
// then the window is empty and the record number 0.
TEST_F(DatasetNavigationTest, OpeningFillsALinkedWindowInOneBatch) {
  // A window left short asks for the records before its first too, as it
  // does without reduction.
  struct Case {
    int32_t rows;
    int32_t shown;
    std::vector<uint32_t> batches;
  };
  for (const Case& c : {Case{25, 10, {10}}, Case{4, 4, {10, 6}}, Case{0, 0, {10, 10}}}) {
    for (bool reduction : {false, true}) {
      SCOPED_TRACE(std::to_string(c.rows) + (reduction ? " rows with reduction" : " rows without"));
      UseRows(c.rows);
      SetReduction(reduction);
      auto ds = Orders();
      ds->AddDataSetOption(dsoRecNoSupport);
      TWindow window(*ds, 10);
      // What a control sees when it learns that the dataset browses.
      int32_t recNoSeen = -2;
      bool emptySeen = false;
      window.source->OnStateChange = [&](TDataSource&) {
        if (ds->State() != dsBrowse) return;
        recNoSeen = ds->RecNo();
        emptySeen = ds->IsEmpty();
      };
      const size_t mark = Mark();
      ds->Open();
      const auto opened = Since(mark);
      if (reduction) {
        EXPECT_EQ(BatchLimits(opened), c.batches);
        EXPECT_EQ(Count(opened, kDatasetNavigationGetNext) + Count(opened, kGetPrior), 0u);
        EXPECT_EQ(recNoSeen, 0);
        EXPECT_TRUE(emptySeen);
      } else {
        EXPECT_EQ(BatchLimits(opened), std::vector<uint32_t>{});
        EXPECT_EQ(Count(opened, kDatasetNavigationGetNext), static_cast<size_t>(std::min(c.rows + 1, 10)));
        EXPECT_EQ(recNoSeen, c.rows > 0 ? 1 : -1);
        EXPECT_EQ(emptySeen, c.rows == 0);
      }
      EXPECT_EQ(ds->InternalState() & nxInternalState(disDelayedBufferFillingOnOpen), 0);
      EXPECT_TRUE(ds->Bof());
      EXPECT_EQ(ds->Eof(), c.rows == 0);
      ASSERT_EQ(window.link.RecordCount(), c.shown);
      for (int32_t i = 0; i < c.shown; ++i) {
        window.link.SetActiveRecord(i);
        EXPECT_EQ(Id(*ds), i + 1);
      }
      if (c.rows > 0) {
        window.link.SetActiveRecord(0);
        EXPECT_EQ(ds->RecNo(), 1);
        EXPECT_EQ(ds->MoveBy(c.rows + 5), c.rows - 1);
        EXPECT_EQ(Id(*ds), c.rows);
      }
      ds->Close();
    }
  }
}

// A fill that fails fails the open, also when it was delayed until the
// dataset browses: the dataset is closed again and opens later.
TEST_F(DatasetNavigationTest, AFailingFillFailsTheOpen) {
  UseRows(25);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    const std::vector<TnxMsgID> reads =
        reduction ? std::vector<TnxMsgID>{nxnmCursorRecordGetBatchLimited, nxnmCursorRecordGetBatchCached}
                  : std::vector<TnxMsgID>{kDatasetNavigationGetNext};
    auto ds = Orders();
    TWindow window(*ds, 10);
    for (TnxMsgID id : reads) handler->Script(id, Fixed(nxeRecordLocked));
    try {
      ds->Open();
      ADD_FAILURE() << "opened on a locked record";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeRecordLocked);
    }
    for (TnxMsgID id : reads) handler->Script(id, testing::TScriptedReply{});
    EXPECT_FALSE(ds->Active());
    EXPECT_EQ(ds->State(), dsInactive);
    EXPECT_EQ(window.source->State(), dsInactive);
    ds->Open();
    EXPECT_EQ(window.link.RecordCount(), 10);
    EXPECT_EQ(Id(*ds), 1);
    ds->Close();
  }
}

// Resynchronising around a record (here after going to a bookmark) reads
// the records before it in one batch and those after it in another.
TEST_F(DatasetNavigationTest, ResyncReadsEachSideOfTheRecordInOneBatch) {
  UseRows(60);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    TWindow window(*ds, 10);
    ds->MoveBy(40);
    ASSERT_EQ(Id(*ds), 41);
    const TBookmark bookmark = ds->GetBookmark();
    ds->First();
    const size_t mark = Mark();
    ds->GotoBookmark(bookmark);
    const auto moved = Since(mark);
    if (reduction) {
      EXPECT_EQ(BatchLimits(moved), (std::vector<uint32_t>{4, 5}));
      EXPECT_EQ(Count(moved, kGetPrior) + Count(moved, kDatasetNavigationGetNext), 0u);
    } else {
      EXPECT_EQ(BatchLimits(moved), std::vector<uint32_t>{});
      EXPECT_EQ(Count(moved, kGetPrior), 4u);
      EXPECT_EQ(Count(moved, kDatasetNavigationGetNext), 5u);
    }
    // Centred: four records before it, five after.
    EXPECT_EQ(Id(*ds), 41);
    EXPECT_EQ(window.link.ActiveRecord(), 4);
    for (int32_t i = 0; i < 10; ++i) {
      window.link.SetActiveRecord(i);
      EXPECT_EQ(Id(*ds), 37 + i);
    }
    // The engine cursor is where the window says.
    window.link.SetActiveRecord(9);
    ds->Next();
    EXPECT_EQ(Id(*ds), 47);
    window.link.SetActiveRecord(0);
    ds->Prior();
    EXPECT_EQ(Id(*ds), 37);
    ds->Prior();
    EXPECT_EQ(Id(*ds), 36);
    ds->Close();
  }
}

// A refresh announces its sync on the cursor; when the resync then fails
// (a lock error raises even unchecked), the announcement goes with it and
// does not steer the next positioning.
TEST_F(DatasetNavigationTest, AFailedRefreshLeavesNoChainedOption) {
  UseRows(20);
  SetReduction(true);
  auto ds = Orders();
  ds->Open();
  ds->MoveBy(2);
  ASSERT_EQ(Id(*ds), 3);
  handler->Script(nxnmCursorRecordGet, Fixed(nxeRecordLocked));
  try {
    ds->Refresh();
    ADD_FAILURE() << "the locked record was read";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeRecordLocked);
  }
  handler->Script(nxnmCursorRecordGet, testing::TScriptedReply{});
  constexpr TnxAbstractCursorOptions chained =
      nxCursorOption(acoChainedRecordGetUsesWriteLock) | nxCursorOption(acoSetToBookmarkFollowedByNothing) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGet) | nxCursorOption(acoSetToBookmarkFollowedByRecordGetNext) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGetPrior) | nxCursorOption(acoSetToBookmarkFollowedBySync);
  EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & chained, 0u);
  ds->First();
  EXPECT_EQ(ds->MoveBy(4), 4);
  EXPECT_EQ(Id(*ds), 5);
  ds->Refresh();
  EXPECT_EQ(Id(*ds), 5);
  ds->Next();
  EXPECT_EQ(Id(*ds), 6);
}

TEST_F(DatasetNavigationTest, RecordCountAsyncHandsOutTheEnginesTask) {
  UseRows(9);
  auto ds = Orders();
  TnxServerObjectPtr<TnxAbstractTaskInfo> task;
  EXPECT_THROW(ds->RecordCountAsync(task), EDatabaseError);
  EXPECT_FALSE(task);
  ds->Open();
  const size_t mark = Mark();
  ds->RecordCountAsync(task);
  ASSERT_TRUE(task);
  EXPECT_EQ(Count(Since(mark), nxnmCursorGetRecordCountAsync), 1u);
  bool completed = false;
  TnxTaskStatus status;
  ASSERT_EQ(task->GetStatus(completed, status), 0u);
  EXPECT_TRUE(completed);
  task.reset();
  // Refused by the engine: raised with its code, no task.
  handler->Script(nxnmCursorGetRecordCountAsync, Fixed(nxeTableDoesNotExist));
  try {
    ds->RecordCountAsync(task);
    ADD_FAILURE() << "no failure";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeTableDoesNotExist);
  }
  EXPECT_FALSE(task);
  handler->Script(nxnmCursorGetRecordCountAsync, testing::TScriptedReply{});
  ds->Close();
}

// A positioning announces its follow-up read only for that call: no
// chained option is left on the cursor, also when the positioning fails.
TEST_F(DatasetNavigationTest, ChainedOptionsEndWithTheirCall) {
  UseRows(30);
  SetReduction(true);
  auto ds = Orders();
  ds->Open();
  TWindow window(*ds, 5);
  constexpr TnxAbstractCursorOptions chained =
      nxCursorOption(acoChainedRecordGetUsesWriteLock) | nxCursorOption(acoSetToBookmarkFollowedByNothing) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGet) | nxCursorOption(acoSetToBookmarkFollowedByRecordGetNext) |
      nxCursorOption(acoSetToBookmarkFollowedByRecordGetPrior) | nxCursorOption(acoSetToBookmarkFollowedBySync);
  ds->MoveBy(7);
  const TBookmark bookmark = ds->GetBookmark();
  EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & chained, 0u);
  ds->Last();
  ds->GotoBookmark(bookmark);
  EXPECT_EQ(Id(*ds), 8);
  EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & chained, 0u);
  // The positioning fails: the announced read goes with it.
  ds->Last();
  for (TnxMsgID id : {nxnmCursorSetToBookmarkChained, nxnmCursorRecordGetBatchCached, nxnmCursorRecordGetBatchLimited})
    handler->Script(id, Fixed(nxeBookmarkMismatch));
  EXPECT_THROW(ds->GotoBookmark(bookmark), EnxDatabaseError);
  EXPECT_EQ(ds->AbstractCursor()->CursorOptions() & chained, 0u);
  for (TnxMsgID id : {nxnmCursorSetToBookmarkChained, nxnmCursorRecordGetBatchCached, nxnmCursorRecordGetBatchLimited})
    handler->Script(id, testing::TScriptedReply{});
}

// Editing a record of the window the engine cursor is not on: the edit's
// positioning and locking read travel together and the post lands on it.
TEST_F(DatasetNavigationTest, EditingInsideTheWindowChangesThatRecord) {
  UseRows(12);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Orders();
    ds->Open();
    TWindow window(*ds, 5);
    ds->MoveBy(2);
    ASSERT_EQ(Id(*ds), 3);
    const size_t mark = Mark();
    ds->Edit();
    if (reduction) {
      const auto edit = Since(mark);
      EXPECT_EQ(Count(edit, nxnmCursorSetToBookmarkChained), 1u);
      EXPECT_EQ(Count(edit, nxnmCursorRecordGet), 0u);
    }
    ds->FieldByName(u"Name")->SetAsString(reduction ? u"on" : u"off");
    ds->Post();
    ds->Close();
    ds->Open();
    ds->MoveBy(2);
    EXPECT_EQ(Id(*ds), 3);
    EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), reduction ? u"on" : u"off");
    ds->Next();
    EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"n4");
  }
}

// The framework's navigation against a model of positions, both modes
// and both orders, over windows of 1 to 20 records: the rows after every
// step and the requests it cost. Without reduction nothing is batched or
// chained; with it a move costs at most two requests however far it goes.
// Every move is bounded. Under the long switch the table has 10^4 rows.
TEST_F(DatasetNavigationTest, RandomNavigationMatchesTheModel) {
  const int32_t rows = testing::TestSize(300, 10000);
  const int32_t span = testing::TestSize(40, 400);
  const int steps = testing::TestSize(60, 200);
  std::vector<int32_t> sizes = {1, 2, 3, 7, 10, 20};
  if (testing::LongTests()) {
    sizes.clear();
    for (int32_t size = 1; size <= 20; ++size) sizes.push_back(size);
  }
  UseRows(rows);
  std::mt19937 random(144);
  for (bool reduction : {false, true}) {
    for (int32_t size : sizes) {
      const bool flip = size % 2 != 0;
      SCOPED_TRACE(std::string(reduction ? "reduction" : "single") + " window " + std::to_string(size) +
                   (flip ? " flipped" : ""));
      SetReduction(reduction);
      auto ds = Orders();
      ds->SetFlipOrder(flip);
      ds->Open();
      // The row at a model position.
      auto idAt = [&](int32_t aAt) { return flip ? rows - aAt : aAt + 1; };
      TWindow window(*ds, size);
      TDataLink& link = window.link;
      int32_t at = 0;
      bool bof = true, eof = false;
      // Bookmarks of rows visited, with their positions.
      std::vector<std::pair<int32_t, TBookmark>> visited;
      for (int step = 0; step < steps; ++step) {
        const int kind = static_cast<int>(random() % 12);
        SCOPED_TRACE(step);
        handler->ForgetReceived();
        const size_t mark = Mark();
        size_t mostRequests = 4;
        uint32_t largestBatch = static_cast<uint32_t>(size);
        if (kind == 0) {
          ds->First();
          at = 0, bof = true, eof = false;
          EXPECT_TRUE(ds->Bof());
        } else if (kind == 1) {
          ds->Last();
          at = rows - 1, bof = false, eof = true;
          EXPECT_TRUE(ds->Eof());
        } else if (kind == 2) {
          // The window is read afresh around the active record.
          ds->Refresh();
          bof = eof = false;
          mostRequests = 8;
        } else if (kind == 3 && !visited.empty()) {
          const auto& [where, bookmark] = visited[random() % visited.size()];
          ds->GotoBookmark(bookmark);
          at = where, bof = eof = false;
          mostRequests = 8;
        } else {
          const int32_t distance = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * span + 1)) - span;
          int32_t expected = 0;
          if ((distance > 0 && !eof) || (distance < 0 && !bof)) {
            bof = eof = false;
            if (distance > 0) {
              expected = std::min(distance, rows - 1 - at);
              eof = expected < distance;
            } else {
              expected = -std::min(-distance, at);
              bof = expected > distance;
            }
            at += expected;
          }
          EXPECT_EQ(ds->MoveBy(distance), expected) << "distance " << distance;
          EXPECT_EQ(ds->Eof(), eof);
          EXPECT_EQ(ds->Bof(), bof);
          mostRequests = 2;
          largestBatch = static_cast<uint32_t>(std::abs(distance));
        }
        const auto sent = Since(mark);
        const std::vector<uint32_t> batches = BatchLimits(sent);
        const size_t chained =
            Count(sent, nxnmCursorSetToBeginGetNext) + Count(sent, nxnmCursorSetToEndGetPrior) +
            Count(sent, nxnmCursorSetToBookmarkChained);
        auto sentIDs = [&sent] {
          std::string ids;
          for (const auto& r : sent) ids += " " + std::to_string(r.msgID);
          return ids;
        };
        if (reduction) {
          EXPECT_LE(sent.size(), mostRequests) << "kind " << kind << ":" << sentIDs();
          for (uint32_t limit : batches) EXPECT_LE(limit, largestBatch) << "kind " << kind;
        } else {
          EXPECT_TRUE(batches.empty()) << "kind " << kind;
          EXPECT_EQ(chained, 0u) << "kind " << kind;
        }
        ASSERT_EQ(Id(*ds), idAt(at));
        if (visited.size() < 50) visited.emplace_back(at, ds->GetBookmark());
        // The window holds consecutive rows around the active one.
        const int32_t active = link.ActiveRecord();
        for (int32_t i = 0; i < link.RecordCount(); ++i) {
          link.SetActiveRecord(i);
          ASSERT_EQ(Id(*ds), idAt(at + i - active)) << "window entry " << i;
        }
        link.SetActiveRecord(active);
      }
    }
  }
}

// A batch entry comes from the server: an entry too short for its record
// and bookmark is refused with 15522 and never read past (ASan watches).
TEST_F(DatasetNavigationTest, ShortBatchEntriesAreRefused) {
  UseRows(20);
  SetReduction(true);
  auto ds = Orders();
  ds->Open();
  // A genuine batch of the next three records, as the server sends it.
  TnxBatchStreamAccess* raw = nullptr;
  ASSERT_EQ(ds->AbstractCursor()->RecordGetBatch(
                1 << 20, static_cast<TnxRecordGetBatchExOptions>((1u << gboBookmarks) | (1u << gboAllowClientFilter)),
                raw, 3, true),
            0u);
  std::unique_ptr<TnxBatchStreamAccess> batch(raw);
  ASSERT_EQ(batch->Count(), 3);
  const std::vector<uint8_t> genuine(batch->Memory(), batch->Memory() + batch->Size());
  batch.reset();
  ASSERT_EQ(ds->AbstractCursor()->SetToBegin(), 0u);
  ds->First();
  const uint32_t size = platform::LoadU32(genuine.data() + nxBatchStreamHeaderSize) & nxBatchSizeMask;
  const uint32_t bookmarkSize = static_cast<uint32_t>(ds->BookmarkSize());
  struct Case {
    const char* what;
    uint32_t firstEntrySize;  // the first entry's size word
    size_t streamSize;        // the stream cut to this many bytes
  };
  const size_t whole = genuine.size();
  const size_t firstEnd = nxBatchStreamHeaderSize + 4 + size;
  for (const Case& c : {Case{"one byte short", size - 1, whole}, Case{"no bookmark", size - bookmarkSize, whole},
                        Case{"record cut", 4, whole}, Case{"empty", 0, whole},
                        Case{"stream ends inside", size, firstEnd - 1}, Case{"size past the stream", size + 1000, whole}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> mutated(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(c.streamSize));
    platform::StoreU32(mutated.data() + nxBatchStreamHeaderSize,
                       (platform::LoadU32(genuine.data() + nxBatchStreamHeaderSize) & ~nxBatchSizeMask) |
                           c.firstEntrySize);
    for (TnxMsgID id : {nxnmCursorRecordGetBatchLimited, nxnmCursorRecordGetBatchCached})
      handler->Script(id, Fixed(0, mutated));
    try {
      ds->MoveBy(3);
      ADD_FAILURE() << "a short entry was read, at " << Id(*ds);
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeMessageUnrecognized);
    }
    for (TnxMsgID id : {nxnmCursorRecordGetBatchLimited, nxnmCursorRecordGetBatchCached})
      handler->Script(id, testing::TScriptedReply{});
    ds->First();
    EXPECT_EQ(Id(*ds), 1);
  }
  // Whole again, the same move reads.
  EXPECT_EQ(ds->MoveBy(3), 3);
  EXPECT_EQ(Id(*ds), 4);
}

}  // namespace
}  // namespace revurov
