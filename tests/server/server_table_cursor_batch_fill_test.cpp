// The batch read's fill: entries written straight over an access's earlier
// bytes, and a walk that keeps the data block of its last record for the
// next one. Each case compares with what a fresh access and a plain read give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/filters/filter_engines.h"
#include "engine/batch_stream.h"
#include "engine/engine_extender.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/engines/sub_engines.h"
#include "support/concat.h"
#include "support/fake_deadline_clock.h"
#include "support/fake_engine_clock.h"
#include "support/position_table.h"

namespace revurov::testing {
namespace {

uint32_t gStampOffset = 0;
bool EvenStamps(void*, const uint8_t* aRecord) {
  int32_t stamp = 0;
  std::memcpy(&stamp, aRecord + gStampOffset, 4);
  return stamp % 2 == 0;
}

// Takes every record until the gFailAt-th it is asked about, which fails
// as a damaged block read in the middle of a walk would.
int gFilterCalls = 0;
int gFailAt = 0;
bool FailsAtTheNth(void*, const uint8_t*) {
  if (++gFilterCalls == gFailAt) throw EnxBaseException(nxeCorruptFile);
  return true;
}

class BatchFillTest : public PositionTableFixture {
protected:
  void SetUp() override {
    BuildTable();
    std::vector<PositionRow> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({10 * (i + 1), Concat({"n", std::to_string(i % 7)}), i % 3, i});
    Load(rows);
  }
  LockCountingCursor* NewBatchCursor(int32_t aIndex) {
    auto cursor = nxCreateServerObject<LockCountingCursor>(db, table_, 0u, omReadWrite, smShared,
                                                           std::u16string_view(), aIndex, false, false);
    cursors_.push_back(cursor.get());
    return cursor.release();
  }
  // An access that held a batch with bookmarks, then stale bytes over it
  // all; nil when the batch failed.
  std::unique_ptr<TnxBatchStreamAccess> KeptAccess(LockCountingCursor& aCursor) {
    TnxBatchStreamAccess* access = nullptr;
    const uint32_t result = aCursor.sbcRecordGetBatch(-1, 1u << gboBookmarks, access, 0, true);
    std::unique_ptr<TnxBatchStreamAccess> owned(access);
    if (result != 0) return nullptr;
    owned->Stream().SetSize(0);
    const std::vector<uint8_t> stale(0x10000, 0xEE);
    owned->Stream().Write(stale.data(), int64_t(stale.size()));
    return owned;
  }
  std::vector<uint8_t> Bytes(TnxBatchStreamAccess& aAccess) {
    const uint8_t* memory = aAccess.Memory();
    return std::vector<uint8_t>(memory, memory + aAccess.Stream().GetSize());
  }
  int32_t FieldOf(const uint8_t* aRecord, int32_t aField) {
    int32_t value = 0;
    std::memcpy(&value, aRecord + Fields().FieldDescriptor(aField)->Offset(), 4);
    return value;
  }
  // The records of a batch stream without bookmarks, by ID: their Stamp.
  std::vector<std::pair<int32_t, int32_t>> IdsAndStamps(TnxBatchStreamAccess& aAccess) {
    std::vector<std::pair<int32_t, int32_t>> out;
    const uint8_t* p = aAccess.Memory() + 8;
    for (int32_t i = 0; i < aAccess.Count(); ++i) {
      const uint32_t size = platform::LoadLE<uint32_t>(p);
      out.emplace_back(FieldOf(p + 4, 0), FieldOf(p + 4, 3));
      p += 4 + size;
    }
    return out;
  }
  TnxRefNr RefOf(int32_t aId) {
    for (const auto& [row, refNr] : rows_)
      if (row.ID == aId) return refNr;
    return 0;
  }
};

// A kept access holds longer entries and bytes of its own from before; every
// batch must come out byte for byte as into a fresh access, with the same
// answer and the cursor left on the same record.
TEST_F(BatchFillTest, AKeptAccessFillsAsAFreshOne) {
  struct Case {
    const char* Name;
    const char* Index;  // empty: the sequential walk of the record engine
    bool Bookmarks;
    bool Forward;
    int32_t MaxRecords;
    int32_t Cutoff;
    bool Filter;
  };
  const Case cases[] = {
      {"whole, by key", "ByID", false, true, 0, -1, false},
      {"bookmarks, by key", "ByID", true, true, 0, -1, false},
      {"ends inside a block, goes on", "ByID", false, true, 7, -1, false},
      {"cut off by size", "ByID", true, true, 0, 300, false},
      {"backwards", "ByID", false, false, 9, -1, false},
      {"by a key of duplicates", "ByGrpStamp", true, true, 11, -1, false},
      {"filtered", "ByID", false, true, 6, -1, true},
      {"sequential walk", "", true, true, 8, -1, false},
  };
  gStampOffset = Fields().FieldDescriptor(3)->Offset();
  TnxCallbackFilterDescriptor descriptor(nullptr, &EvenStamps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t index = *c.Index ? IndexNo(std::u16string(c.Index, c.Index + std::strlen(c.Index))) : -1;
    LockCountingCursor* kept = NewBatchCursor(index);
    LockCountingCursor* fresh = NewBatchCursor(index);
    if (index < 0) {
      ASSERT_EQ(kept->sbcSwitchToIndex(u"", -1, porFalse), 0u);
      ASSERT_EQ(fresh->sbcSwitchToIndex(u"", -1, porFalse), 0u);
    }
    if (c.Filter) {
      TnxFilterID id = 0;
      ASSERT_EQ(kept->FilterAddCustom(&descriptor, id, true), 0u);
      ASSERT_EQ(fresh->FilterAddCustom(&descriptor, id, true), 0u);
    }
    const std::unique_ptr<TnxBatchStreamAccess> owned = KeptAccess(*kept);
    ASSERT_NE(owned, nullptr);
    TnxBatchStreamAccess* access = owned.get();
    for (LockCountingCursor* cursor : {kept, fresh}) c.Forward ? cursor->sbcSetToBegin() : cursor->sbcSetToEnd();
    const TnxRecordGetBatchExOptions options = c.Bookmarks ? 1u << gboBookmarks : 0u;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      TnxBatchStreamAccess* once = nullptr;
      const uint32_t expected = fresh->sbcRecordGetBatch(c.Cutoff, options, once, c.MaxRecords, c.Forward);
      std::unique_ptr<TnxBatchStreamAccess> ownedOnce(once);
      ASSERT_EQ(kept->sbcRecordGetBatch(c.Cutoff, options, access, c.MaxRecords, c.Forward), expected);
      EXPECT_EQ(Bytes(*access), Bytes(*once));
      EXPECT_EQ(kept->IndexPath()->RefNr, fresh->IndexPath()->RefNr);
      EXPECT_EQ(kept->IndexPath()->Position, fresh->IndexPath()->Position);
      EXPECT_EQ(kept->lockDepth, 0);
    }
  }
}

// A walk that fails part of the way through answers the failure and leaves
// the kept access as a fresh one: none of its earlier bytes, nor of the
// room the fill took ahead for the entries to come, stays in the stream.
TEST_F(BatchFillTest, AFailureInTheWalkLeavesNoStaleBytes) {
  struct Case {
    const char* Name;
    int FailAt;
    bool Bookmarks;
    int32_t MaxRecords;
    int32_t Cutoff;
  };
  const Case cases[] = {
      {"at the first record", 1, false, 0, -1},
      {"after some records", 13, false, 0, -1},
      {"after some records, bookmarks", 13, true, 0, -1},
      {"at the last record", 40, false, 0, -1},
      {"inside a limit", 5, false, 9, -1},
      {"inside a cut-off", 5, false, 0, 4000},
  };
  TnxCallbackFilterDescriptor descriptor(nullptr, &FailsAtTheNth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LockCountingCursor* kept = NewBatchCursor(IndexNo(u"ByID"));
    LockCountingCursor* fresh = NewBatchCursor(IndexNo(u"ByID"));
    TnxFilterID id = 0;
    ASSERT_EQ(kept->FilterAddCustom(&descriptor, id, true), 0u);
    ASSERT_EQ(fresh->FilterAddCustom(&descriptor, id, true), 0u);
    gFailAt = 0;
    const std::unique_ptr<TnxBatchStreamAccess> owned = KeptAccess(*kept);
    ASSERT_NE(owned, nullptr);
    TnxBatchStreamAccess* access = owned.get();
    const TnxRecordGetBatchExOptions options = 1u << gboSetToBeginOrEnd | (c.Bookmarks ? 1u << gboBookmarks : 0u);
    gFilterCalls = 0;
    gFailAt = c.FailAt;
    TnxBatchStreamAccess* once = nullptr;
    EXPECT_EQ(fresh->sbcRecordGetBatch(c.Cutoff, options, once, c.MaxRecords, true), nxeCorruptFile);
    std::unique_ptr<TnxBatchStreamAccess> ownedOnce(once);
    ASSERT_NE(once, nullptr);
    gFilterCalls = 0;
    EXPECT_EQ(kept->sbcRecordGetBatch(c.Cutoff, options, access, c.MaxRecords, true), nxeCorruptFile);
    // The header and the records before the failure, as far as both go.
    EXPECT_EQ(Bytes(*access), Bytes(*once));
    const size_t failedSize = Bytes(*access).size();
    EXPECT_EQ(kept->lockDepth, 0);
    // The next batch is whole again.
    gFailAt = 0;
    TnxBatchStreamAccess* after = nullptr;
    ASSERT_EQ(fresh->sbcRecordGetBatch(-1, options, after, 0, true), 0u);
    std::unique_ptr<TnxBatchStreamAccess> ownedAfter(after);
    ASSERT_EQ(kept->sbcRecordGetBatch(-1, options, access, 0, true), 0u);
    EXPECT_EQ(access->Count(), 40);
    EXPECT_EQ(Bytes(*access), Bytes(*after));
    const size_t entry = (Bytes(*after).size() - 8) / 40;
    EXPECT_EQ(failedSize, 8 + size_t(c.FailAt - 1) * entry);
  }
}

// An extender that changes the record after the one just read, in the
// reading cursor's own transaction: the next entry must carry the change,
// although it lies in the data block the walk read the last record from.
class ChangingExtender : public TnxBaseEngineExtender {
public:
  ChangingExtender(TnxBaseEngineMonitor* aMonitor, TnxServerTableCursor* aCursor, TnxRefNr aAfter, TnxRefNr aTarget,
                   int32_t aNewStamp)
      : TnxBaseEngineExtender(aMonitor, aCursor, TnxEngineActions{eaRecordGet}),
        ceCursor(aCursor),
        ceAfter(aAfter),
        ceTarget(aTarget),
        ceNewStamp(aNewStamp) {}
  uint32_t Notify(TnxEngineAction, bool aBefore, TnxEngineArgs aArgs) override {
    if (aBefore || aArgs[2].eaInteger != ceAfter) return 0;
    TnxBaseRecordEngine& records = *ceCursor->Table()->RecordEngine();
    TnxFieldsDescriptor& fields = ceCursor->TableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> old(size_t(fields.RecordLength()) + 8);
    records.ReadRecord(ceCursor->ActiveTrans(), ceTarget, old.data());
    std::vector<uint8_t> changed = old;
    fields.SetRecordField(3, changed.data(), &ceNewStamp);
    records.UpdateRecord(*ceCursor->ActiveTrans(), ceTarget, changed.data(), old.data());
    ++ceChanges;
    return 0;
  }
  int ceChanges = 0;

private:
  TnxServerTableCursor* ceCursor;
  TnxRefNr ceAfter;
  TnxRefNr ceTarget;
  int32_t ceNewStamp;
};

TEST_F(BatchFillTest, ARecordChangedDuringTheWalkIsReadAsChanged) {
  // Stamp is no key of ByID: the walk's order stays.
  ASSERT_EQ(RefOf(40) >> 32, RefOf(50) >> 32) << "the two records should share a data block";
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    ASSERT_EQ(db->TransactionStart(false, false), 0u) << LastMessage();
    LockCountingCursor* cursor = NewBatchCursor(IndexNo(u"ByID"));
    const TnxRefNr after = forward ? RefOf(40) : RefOf(50);
    const TnxRefNr target = forward ? RefOf(50) : RefOf(40);
    auto* extender = nxCreateEngineExtender<ChangingExtender>(nullptr, cursor, after, target, 777);
    forward ? cursor->sbcSetToBegin() : cursor->sbcSetToEnd();
    TnxBatchStreamAccess* access = nullptr;
    ASSERT_EQ(cursor->sbcRecordGetBatch(-1, 0, access, 0, forward), 0u) << LastMessage();
    std::unique_ptr<TnxBatchStreamAccess> owned(access);
    EXPECT_EQ(extender->ceChanges, 1);
    const auto records = IdsAndStamps(*access);
    ASSERT_EQ(records.size(), 40u);
    for (const auto& [id, stamp] : records) EXPECT_EQ(stamp, id == (forward ? 50 : 40) ? 777 : id / 10 - 1) << id;
    EXPECT_EQ(db->TransactionRollback(), 0u);
  }
}

// Between two batches another cursor changes and deletes records of the
// block the first batch ended in; the next batch shows both.
TEST_F(BatchFillTest, ChangesBetweenBatchesAreSeen) {
  LockCountingCursor* cursor = NewBatchCursor(IndexNo(u"ByID"));
  cursor->sbcSetToBegin();
  TnxBatchStreamAccess* access = nullptr;
  ASSERT_EQ(cursor->sbcRecordGetBatch(-1, 0, access, 5, true), 0u);
  std::unique_ptr<TnxBatchStreamAccess> owned(access);
  ASSERT_EQ(access->Count(), 5);
  std::vector<uint8_t> record = Record({60, "x", 0, 0});
  std::vector<uint8_t> data(size_t(Fields().RecordLength()) + 8);
  ASSERT_EQ(holder_->SetToKey(skaGreaterEqual, 1, 0, false, record.data()), 0u) << LastMessage();
  ASSERT_EQ(holder_->RecordGetNext(nxltWriteLock, data.data()), 0u) << LastMessage();
  ASSERT_EQ(FieldOf(data.data(), 0), 60);
  const int32_t stamp = 555;
  Fields().SetRecordField(3, data.data(), &stamp);
  ASSERT_EQ(holder_->RecordModify(data.data(), true, nullptr), 0u) << LastMessage();
  record = Record({70, "x", 0, 0});
  ASSERT_EQ(holder_->SetToKey(skaGreaterEqual, 1, 0, false, record.data()), 0u) << LastMessage();
  ASSERT_EQ(holder_->RecordGetNext(nxltWriteLock, data.data()), 0u) << LastMessage();
  ASSERT_EQ(FieldOf(data.data(), 0), 70);
  ASSERT_EQ(holder_->RecordDelete(nullptr, 0), 0u) << LastMessage();
  ASSERT_EQ(cursor->sbcRecordGetBatch(-1, 0, access, 3, true), 0u) << LastMessage();
  const auto records = IdsAndStamps(*access);
  const std::vector<std::pair<int32_t, int32_t>> expected{{60, 555}, {80, 7}, {90, 8}};
  EXPECT_EQ(records, expected);
}

// A table several times the cache, its rows added in ID order (its data
// blocks follow each other in the file): a walk by ID misses block after
// block and reads ahead. Every batch gives the rows in order, also a row
// changed by another cursor meanwhile, ahead of the walk.
class LargeTableWalkTest : public BatchFillTest {
protected:
  static constexpr int kRows = 40000;
  void SetUp() override {
    // The budget is set while the engine is inactive.
    CloseAll();
    engine->SetMaxRAM(1);
    engine->SetActive(true);
    session = Open();
    TnxAbstractDatabase* database = nullptr;
    ASSERT_EQ(session->DatabaseOpen(database, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u);
    db = static_cast<TnxServerDatabase*>(database);
    BuildTable();
    std::vector<PositionRow> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({i, Concat({"n", std::to_string(i % 5)}), i % 10, i % 1000});
    Load(rows);
    // The load's copies could not be evicted: passes wait their back-off.
    testing::TFakeEngineClock::Advance(2000);
  }
  testing::TFakeEngineClock clock_{uint64_t{1} << 40};
  // The walk calls the cursor below its entry points, so it runs under the
  // deadline the last entry (the cursor's open) left on this thread: on the
  // real clock a slow machine passes it midway. Time stands still from
  // now, so a deadline already set stays ahead.
  testing::TFakeDeadlineClock deadlineClock_{nxDeadlineTickCount()};
};

TEST_F(LargeTableWalkTest, BatchesGiveEveryRowInOrder) {
  for (const int32_t changed : {-1, kRows / 2}) {
    SCOPED_TRACE(changed);
    LockCountingCursor* cursor = NewBatchCursor(IndexNo(u"ByID"));
    cursor->sbcSetToBegin();
    std::vector<std::pair<int32_t, int32_t>> seen;
    for (int batch = 0; batch <= kRows; ++batch) {
      TnxBatchStreamAccess* access = nullptr;
      const uint32_t result = cursor->sbcRecordGetBatch(0x4000, 0, access, 0, true);
      std::unique_ptr<TnxBatchStreamAccess> owned(access);
      ASSERT_TRUE(result == 0 || result == nxeAtEndOfTable) << result;
      const auto records = IdsAndStamps(*access);
      seen.insert(seen.end(), records.begin(), records.end());
      if (records.empty()) break;
      if (batch == 1 && changed >= 0) {
        // Ahead of the walk, its block evicted by now.
        std::vector<uint8_t> record = Record({changed, "x", 0, 0});
        std::vector<uint8_t> data(size_t(Fields().RecordLength()) + 8);
        ASSERT_EQ(holder_->SetToKey(skaGreaterEqual, 1, 0, false, record.data()), 0u) << LastMessage();
        ASSERT_EQ(holder_->RecordGetNext(nxltWriteLock, data.data()), 0u) << LastMessage();
        const int32_t stamp = 4242;
        Fields().SetRecordField(3, data.data(), &stamp);
        ASSERT_EQ(holder_->RecordModify(data.data(), true, nullptr), 0u) << LastMessage();
      }
    }
    ASSERT_EQ(seen.size(), size_t(kRows));
    for (int i = 0; i < kRows; ++i)
      ASSERT_EQ(seen[size_t(i)], std::make_pair(i, i == changed ? 4242 : i % 1000)) << i;
  }
}

bool TakesAll(void*, const uint8_t*) { return true; }

// Batches without filters, bookmarks or BLOBs are copied by the index walk
// straight into the stream. A filter that takes every record sends the same
// batches through the general walk, which every case is compared with.
class CopyingWalkTest : public BatchFillTest {
public:
  static constexpr int kRows = 1500;

protected:
  void SetUp() override {
    BuildTable();
    // IDs shuffled: the key order jumps between data blocks, and the index
    // has several leaves.
    std::mt19937 random(7);
    Load(RandomRows(kRows, random));
  }

  // A cursor of aIndex that walks as the copying walk does (aGeneral
  // false) or through the general walk.
  LockCountingCursor* WalkCursor(int32_t aIndex, bool aGeneral) {
    LockCountingCursor* cursor = NewBatchCursor(aIndex);
    if (aGeneral) {
      TnxFilterID id = 0;
      EXPECT_EQ(cursor->FilterAddCustom(&takesAll_, id, true), 0u);
    }
    return cursor;
  }
  struct TBatch {
    uint32_t Result = 0;
    uint32_t Inner = 0;
    int32_t Count = 0;
    int64_t Size = 0;  // of the stream
  };
  // One batch of each cursor: the same answer, bytes and position.
  TBatch SameBatch(LockCountingCursor& aCopying, LockCountingCursor& aGeneral, int32_t aCutoff,
                   TnxRecordGetBatchExOptions aOptions, int32_t aMaxRecords, bool aForward) {
    TBatch batch;
    TnxBatchStreamAccess* general = nullptr;
    batch.Result = aGeneral.sbcRecordGetBatch(aCutoff, aOptions, general, aMaxRecords, aForward);
    std::unique_ptr<TnxBatchStreamAccess> ownedGeneral(general);
    TnxBatchStreamAccess* copying = nullptr;
    EXPECT_EQ(aCopying.sbcRecordGetBatch(aCutoff, aOptions, copying, aMaxRecords, aForward), batch.Result);
    std::unique_ptr<TnxBatchStreamAccess> ownedCopying(copying);
    if (!copying || !general) {
      ADD_FAILURE() << "no access";
      return batch;
    }
    EXPECT_EQ(Bytes(*copying), Bytes(*general));
    EXPECT_EQ(aCopying.IndexPath()->Position, aGeneral.IndexPath()->Position);
    EXPECT_EQ(aCopying.IndexPath()->RefNr, aGeneral.IndexPath()->RefNr);
    EXPECT_EQ(aCopying.lockDepth, 0);
    batch.Count = copying->Count();
    batch.Inner = copying->InnerError();
    batch.Size = copying->Stream().GetSize();
    return batch;
  }
  // The bytes of one entry: a size word and the record.
  int32_t EntrySize() {
    LockCountingCursor* cursor = NewBatchCursor(IndexNo(u"ByID"));
    TnxBatchStreamAccess* access = nullptr;
    EXPECT_EQ(cursor->sbcRecordGetBatch(-1, 1u << gboSetToBeginOrEnd, access, 1, true), 0u);
    std::unique_ptr<TnxBatchStreamAccess> owned(access);
    return int32_t(owned->Stream().GetSize()) - 8;
  }

  TnxCallbackFilterDescriptor takesAll_{nullptr, &TakesAll};
};

// Batch after batch to the end of the walk, every limit and cut-off ending
// the batch where the general walk ends it, and the next batch going on
// from there.
TEST_F(CopyingWalkTest, BatchesAsTheGeneralWalkGivesThem) {
  const int32_t entry = EntrySize();
  ASSERT_GT(entry, 4);
  struct Case {
    const char* Name;
    const char* Index;
    bool Forward;
    int32_t MaxRecords;
    int32_t Cutoff;
    bool FromTheEdge;  // each batch from the start (backward: the end)
  };
  const Case cases[] = {
      {"whole", "ByID", true, 0, -1, false},
      {"whole, backward", "ByID", false, 0, -1, false},
      {"one by one", "ByID", true, 1, -1, false},
      {"limit ends inside leaves", "ByID", true, 97, -1, false},
      {"limit ends inside leaves, backward", "ByID", false, 97, -1, false},
      {"limit of all records", "ByID", true, kRows, -1, false},
      {"limit above all records", "ByID", true, kRows + 1, -1, false},
      {"cut-off 0", "ByID", true, 0, 0, false},
      {"cut-off inside the header", "ByID", true, 0, 7, false},
      {"cut-off at the header's end", "ByID", true, 0, 8, false},
      {"cut-off one past the header", "ByID", true, 0, 9, false},
      {"cut-off at an entry's end", "ByID", true, 0, 8 + 40 * entry, false},
      {"cut-off one before an entry's end", "ByID", true, 0, 8 + 40 * entry - 1, false},
      {"cut-off one past an entry's end", "ByID", true, 0, 8 + 40 * entry + 1, false},
      {"cut-off and a smaller limit", "ByID", true, 30, 8 + 40 * entry, false},
      {"cut-off and a larger limit", "ByID", false, 50, 8 + 40 * entry, false},
      {"duplicates, descending part", "ByGrpStamp", true, 113, -1, false},
      {"duplicates, backward", "ByGrpStamp", false, 113, -1, false},
      {"names with nulls", "ByName", true, 211, -1, false},
      {"from the start each time", "ByID", true, 64, -1, true},
      {"from the end each time", "ByID", false, 64, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t index = IndexNo(std::u16string(c.Index, c.Index + std::strlen(c.Index)));
    LockCountingCursor* copying = WalkCursor(index, false);
    LockCountingCursor* general = WalkCursor(index, true);
    for (LockCountingCursor* cursor : {copying, general}) c.Forward ? cursor->sbcSetToBegin() : cursor->sbcSetToEnd();
    const TnxRecordGetBatchExOptions options = c.FromTheEdge ? 1u << gboSetToBeginOrEnd : 0u;
    int32_t total = 0;
    for (int round = 0; round <= kRows + 1; ++round) {
      SCOPED_TRACE(round);
      const TBatch batch = SameBatch(*copying, *general, c.Cutoff, options, c.MaxRecords, c.Forward);
      if (::testing::Test::HasFailure()) return;
      total += batch.Count;
      if (batch.Result != 0 || batch.Inner != 0 || c.FromTheEdge) break;
    }
    if (!c.FromTheEdge) {
      EXPECT_EQ(total, kRows);
    }
  }
}

// A range's far end stops the walk on its last key, wherever that lies in
// a leaf, also when a batch's limit ends on it; the next batch then has
// nothing left.
TEST_F(CopyingWalkTest, RangesEndWhereTheGeneralWalkEnds) {
  const int32_t index = IndexNo(u"ByID");
  // IDs are 3i + 1: bounds between them hold no key.
  struct Case {
    const char* Name;
    int32_t Low, High;
    bool LowIncluded, HighIncluded;
    int32_t MaxRecords;
  };
  std::vector<Case> cases{
      {"inside", 100, 2000, true, true, 0},
      {"bounds excluded", 100, 2002, false, false, 0},
      {"one key", 2002, 2002, true, true, 0},
      {"no key", 2001, 2001, true, true, 0},
      {"all", 1, 3 * kRows - 2, true, true, 0},
      {"limit ends on the last key", 1, 3 * 60 + 1, true, true, 61},
      {"limit one short of the last key", 1, 3 * 60 + 1, true, true, 60},
  };
  // Ends at every place in the leaves: a sweep of random ranges and limits.
  std::mt19937 random(11);
  for (int i = 0; i < 40; ++i) {
    const int32_t low = int32_t(random() % (3 * kRows));
    const int32_t high = low + int32_t(random() % 1200);
    cases.push_back({"random", low, high, random() % 2 == 0, random() % 2 == 0, int32_t(random() % 150)});
  }
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.Name << " " << c.Low << ".." << c.High << " limit " << c.MaxRecords
                                        << (forward ? " forward" : " backward"));
      LockCountingCursor* copying = WalkCursor(index, false);
      LockCountingCursor* general = WalkCursor(index, true);
      std::vector<uint8_t> low = Record({c.Low, "x", 0, 0});
      std::vector<uint8_t> high = Record({c.High, "x", 0, 0});
      for (LockCountingCursor* cursor : {copying, general}) {
        ASSERT_EQ(cursor->sbcRangeSet(1, 0, false, low.data(), c.LowIncluded, 1, 0, false, high.data(),
                                      c.HighIncluded),
                  0u)
            << LastMessage();
        forward ? cursor->sbcSetToBegin() : cursor->sbcSetToEnd();
      }
      for (int round = 0; round <= kRows + 1; ++round) {
        const TBatch batch = SameBatch(*copying, *general, -1, 0, c.MaxRecords, forward);
        if (::testing::Test::HasFailure()) return;
        if (batch.Result != 0 || batch.Inner != 0) break;
      }
    }
  }
}

// Records changed, deleted and added by another cursor between two batches:
// the next batch shows them as the general walk does, also in the data
// block and the leaf the last batch ended in; committed each, or inside a
// transaction that holds them all as its own copies of the blocks.
TEST_F(CopyingWalkTest, ChangesBetweenBatchesAreSeen) {
  const int32_t index = IndexNo(u"ByID");
  std::vector<uint8_t> data(size_t(Fields().RecordLength()) + 8);
  int32_t nextId = 3 * kRows + 10;
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "committed each");
    if (inTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u) << LastMessage();
    }
    LockCountingCursor* copying = WalkCursor(index, false);
    LockCountingCursor* general = WalkCursor(index, true);
    for (LockCountingCursor* cursor : {copying, general}) cursor->sbcSetToBegin();
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(round);
      const TBatch batch = SameBatch(*copying, *general, -1, 0, 23, true);
      if (::testing::Test::HasFailure()) return;
      if (batch.Result != 0 || batch.Inner != 0) break;
      // Some records change, some go, some come, also ahead of the cursors.
      for (int change = 0; change < 3; ++change) {
        const uint32_t kind = random() % 3;
        if (kind == 2) {
          std::vector<uint8_t> added = Record({nextId, "new", 1, round});
          nextId += 3;
          ASSERT_EQ(holder_->RecordInsert(nxltNoLock, added.data(), nullptr), 0u) << LastMessage();
          continue;
        }
        std::vector<uint8_t> probe = Record({int32_t(3 * (random() % kRows) + 1), "x", 0, 0});
        if (holder_->SetToKey(skaGreaterEqual, 1, 0, false, probe.data()) != 0) continue;
        if (holder_->RecordGetNext(nxltWriteLock, data.data()) != 0) continue;
        if (kind == 0) {
          const int32_t stamp = 100000 + round;
          Fields().SetRecordField(3, data.data(), &stamp);
          ASSERT_EQ(holder_->RecordModify(data.data(), true, nullptr), 0u) << LastMessage();
        } else {
          ASSERT_EQ(holder_->RecordDelete(nullptr, 0), 0u) << LastMessage();
        }
      }
    }
    if (inTransaction) {
      EXPECT_EQ(db->TransactionCommit(), 0u) << LastMessage();
    }
  }
}

// A record whose key stays in the index while the record itself is gone:
// the walk fails at it. Both walks answer the same failure with the records
// before it, and the batches after go on from the same place.
struct FailedReadCase {
  const char* Name;
  int32_t Gone;  // the ID whose record goes
  int32_t MaxRecords;
  bool Forward;
};

class CopyingWalkFailureTest : public CopyingWalkTest, public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(CopyingWalkFailureTest, AFailedReadEndsTheBatchAsInTheGeneralWalk) {
  const FailedReadCase& c = GetParam();
  const int32_t entry = EntrySize();
  const TnxRefNr gone = RefOf(c.Gone);
  ASSERT_NE(gone, 0);
  TnxBufferManager& bm = *engine->BufferManager();
  {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    table_->RecordEngine()->DeleteRecord(trans, gone);
    nxsrCommit(bm, trans);
  }
  const int32_t index = IndexNo(u"ByID");
  LockCountingCursor* copying = WalkCursor(index, false);
  LockCountingCursor* general = WalkCursor(index, true);
  for (LockCountingCursor* cursor : {copying, general}) c.Forward ? cursor->sbcSetToBegin() : cursor->sbcSetToEnd();
  int failures = 0;
  int32_t total = 0;
  for (int round = 0; round <= kRows + 1; ++round) {
    SCOPED_TRACE(round);
    const TBatch batch = SameBatch(*copying, *general, -1, 0, c.MaxRecords, c.Forward);
    if (::testing::Test::HasFailure()) return;
    if (batch.Result != 0) {
      EXPECT_EQ(batch.Result, nxeRecordDeleted);
      // The records before the failure stay in the stream, uncounted.
      total += int32_t((batch.Size - 8) / entry);
      ++failures;
      continue;
    }
    total += batch.Count;
    if (batch.Inner != 0) break;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(total, kRows - 1);
}

INSTANTIATE_TEST_SUITE_P(Places, CopyingWalkFailureTest,
                         ::testing::Values(FailedReadCase{"first", 1, 0, true},
                                           FailedReadCase{"inside", 3 * 700 + 1, 0, true},
                                           FailedReadCase{"inside_backward", 3 * 700 + 1, 0, false},
                                           FailedReadCase{"last", 3 * (CopyingWalkTest::kRows - 1) + 1, 0, true},
                                           FailedReadCase{"first_of_a_later_batch", 3 * 100 + 1, 100, true}),
                         [](const ::testing::TestParamInfo<FailedReadCase>& aInfo) {
                           return std::string(aInfo.param.Name);
                         });

}  // namespace
}  // namespace revurov::testing
