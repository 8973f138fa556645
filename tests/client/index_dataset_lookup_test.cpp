// Locate and Lookup of the index dataset over its indices, the key queue
// and its block read, and the provider's index definitions: a table of the
// in-process server behind the test command handler, reached over TCP on
// 127.0.0.1; what the dataset lands on and which requests it sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/index_dataset.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "support/dataset_server.h"
#include "support/index_dataset.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTestIndexDataSet;
using V = platform::TnxVariant;

struct Num {
  int32_t id;
  const char* name;
  int32_t num;
};
// Num, Code (auto-increment) and Big (64-bit) hold the same value.
const Num kNums[] = {{1, "Anna", 5}, {2, "bert", 130}, {3, "Carl", 1205}};
const Num kFlip[] = {{11, "Ina", 121}, {12, "Jan", 129}};

class IndexLookupTest : public testing::DatasetServerFixture {
protected:
  IndexLookupTest() {
    auto& fields = nums.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtNullString, 10, 0, false);
    fields.AddField(u"Num", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Code", u"", nxtAutoInc, 0, 0, false);
    fields.AddField(u"Big", u"", nxtInt64, 0, 0, false);
    nums.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* indices = nums.EnsureIndicesDescriptor();
    auto comp = [&](std::u16string_view aName, TnxIndexDups aDups) {
      return static_cast<TnxCompKeyDescriptor*>(
          indices->AddIndex(aName, 1, aDups, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor());
    };
    comp(u"ByID", idNone)->Add(0);
    static_cast<TnxTextKeyFieldDescriptor*>(comp(u"ByName", idAll)->Add(1, &TnxTextKeyFieldDescriptor::ClassInfo()))
        ->SetIgnoreCase(true);
    comp(u"ByNum", idAll)->Add(2);
    comp(u"ByCode", idAll)->Add(3);
    comp(u"ByBig", idAll)->Add(4);
    indices->SetDefaultIndex(indices->GetIndexFromName(u"ByID"));
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorTables[u"Nums"] = TableOf(nums);
      h.CursorTables[u"Flip"] = TableOf(nums);
      testing::TTestCommandHandler::TCursorRows rows;
      for (const Num& n : kNums) rows.records.push_back(NumRow(n));
      h.CursorRows[u"Nums"] = std::move(rows);
      testing::TTestCommandHandler::TCursorRows flipRows;
      for (const Num& n : kFlip) flipRows.records.push_back(NumRow(n));
      h.CursorRows[u"Flip"] = std::move(flipRows);
    });
  }

  static testing::TTestCommandHandler::TCursorTable TableOf(TnxDataDictionary& aDict) {
    TnxMemoryStream bytes(-1);
    aDict.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    return {std::vector<uint8_t>(data, data + bytes.GetSize()), aDict.Guid(), aDict.CurrentID(), -1, -1};
  }

  std::vector<uint8_t> NumRow(const Num& aNum) {
    auto& fields = nums.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aNum.id);
    char text[11] = {};
    std::strncpy(text, aNum.name, 10);
    fields.SetRecordField(1, record.data(), text);
    fields.SetRecordField(2, record.data(), &aNum.num);
    const auto code = static_cast<uint32_t>(aNum.num);
    fields.SetRecordField(3, record.data(), &code);
    const int64_t big = aNum.num;
    fields.SetRecordField(4, record.data(), &big);
    return record;
  }

  ComponentPtr<TTestIndexDataSet> Open(std::u16string aTable, std::u16string_view aIndex) {
    ComponentPtr<TTestIndexDataSet> ds(new TTestIndexDataSet(nullptr));
    ds->SetName(u"Nums1");
    ds->TableName = std::move(aTable);
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    ds->SetIndexName(std::u16string(aIndex));
    ds->Open();
    return ds;
  }

  static int32_t Id(TDataSet& aDs) { return aDs.FieldByName(u"ID")->AsInteger(); }
  size_t Duplicates(size_t aMark) const { return Count(Since(aMark), nxnmCursorDuplicate); }
  size_t Filters(size_t aMark) const { return Count(Since(aMark), nxnmCursorSetToFilter); }

  TnxDataDictionary nums;
};

// ---- the search cursor ----

TEST_F(IndexLookupTest, FieldsLeadingTheCurrentIndexWithItsCaseSearchItWithoutADuplicate) {
  struct Case {
    const char16_t* index;
    TLocateOptions options;
    const char16_t* name;
    int32_t id;  // 0: not found
    bool filter;
  };
  const Case cases[] = {
      // ByName ignores case: a search that does too uses it.
      {u"ByName", loCaseInsensitive, u"BERT", 2, false},
      {u"ByName", loCaseInsensitive, u"Bob", 0, false},
      // A case-sensitive search cannot use it, and no index fits: the filter.
      {u"ByName", 0, u"bert", 2, true},
      {u"ByName", 0, u"BERT", 0, true},
  };
  for (bool reduction : {false, true}) {
    SetReduction(reduction);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(reduction) + " " + std::to_string(c.id) + " " + std::to_string(c.options));
      auto ds = Open(u"Nums", c.index);
      const size_t mark = Mark();
      EXPECT_EQ(ds->Locate(u"Name", {V::FromString(c.name)}, c.options), c.id != 0);
      if (c.id != 0) {
        EXPECT_EQ(Id(*ds), c.id);
      }
      EXPECT_EQ(Duplicates(mark), 0u);
      EXPECT_EQ(Filters(mark) > 0, c.filter);
    }
  }
}

TEST_F(IndexLookupTest, FieldsLeadingAnotherIndexSearchADuplicateOnItThatLocateFollows) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Open(u"Nums", u"ByID");
    const size_t mark = Mark();
    ASSERT_TRUE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
    EXPECT_EQ(Id(*ds), 3);
    // The same fields again: the same duplicate.
    ASSERT_TRUE(ds->Locate(u"Num", {V::FromInteger(130)}, 0));
    EXPECT_EQ(Id(*ds), 2);
    EXPECT_FALSE(ds->Locate(u"Num", {V::FromInteger(7)}, 0));
    EXPECT_EQ(Duplicates(mark), 1u);
    EXPECT_EQ(Filters(mark), 0u);
    // Lookup reads through it without moving the dataset.
    EXPECT_EQ(ds->Lookup(u"Num", {V::FromInteger(5)}, u"Name").AsString(), u"Anna");
    EXPECT_EQ(Id(*ds), 2);
    EXPECT_TRUE(ds->Lookup(u"Num", {V::FromInteger(6)}, u"Name").IsNull());
    // Other fields drop it for a duplicate on their index.
    ASSERT_TRUE(ds->Locate(u"Code", {V::FromInteger(5)}, 0));
    EXPECT_EQ(Id(*ds), 1);
    EXPECT_EQ(Duplicates(mark), 2u);
    EXPECT_EQ(Count(Since(mark), nxnmCursorClose), 1u);
    // The dataset reads on in its own order from there.
    ds->Next();
    EXPECT_EQ(Id(*ds), 2);
    ds->Close();
  }
}

TEST_F(IndexLookupTest, ARangeSendsLocateToTheFilterAndTheIndexIsSearchedAgainOnceItIsGone) {
  auto ds = Open(u"Nums", u"ByID");
  ds->SetRange({1}, {2});
  size_t mark = Mark();
  EXPECT_TRUE(ds->Locate(u"Num", {V::FromInteger(130)}, 0));
  EXPECT_EQ(Id(*ds), 2);
  // Outside the range: the filter sees only the range's records.
  EXPECT_FALSE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
  EXPECT_EQ(Duplicates(mark), 0u);
  EXPECT_EQ(Filters(mark), 2u);
  ds->CancelRange();
  mark = Mark();
  EXPECT_TRUE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
  EXPECT_EQ(Id(*ds), 3);
  EXPECT_EQ(Duplicates(mark), 1u);
  EXPECT_EQ(Filters(mark), 0u);
  // A new range drops the duplicate: the filter again.
  ds->SetRange({2}, {3});
  mark = Mark();
  EXPECT_TRUE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
  EXPECT_EQ(Duplicates(mark), 0u);
  EXPECT_EQ(Filters(mark), 1u);
}

TEST_F(IndexLookupTest, AFilteredDatasetLocatesThroughItsFilterAndNeverOntoAHiddenRecord) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Open(u"Nums", u"ByID");
    ds->SetFilterText(u"ID <> 3");
    ds->SetFiltered(true);
    size_t mark = Mark();
    EXPECT_FALSE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
    EXPECT_TRUE(ds->Locate(u"Num", {V::FromInteger(130)}, 0));
    EXPECT_EQ(Id(*ds), 2);
    EXPECT_EQ(Duplicates(mark), 0u);
    // The current index's search obeys the filter on the server.
    EXPECT_FALSE(ds->Locate(u"ID", {V::FromInteger(3)}, 0));
    ds->SetFiltered(false);
    mark = Mark();
    EXPECT_TRUE(ds->Locate(u"Num", {V::FromInteger(1205)}, 0));
    EXPECT_EQ(Id(*ds), 3);
    EXPECT_EQ(Duplicates(mark), 1u);
  }
}

TEST_F(IndexLookupTest, FieldsNoIndexStartsWithGoToTheFilterEveryTime) {
  auto ds = Open(u"Nums", u"ByID");
  const size_t mark = Mark();
  for (int i = 0; i < 2; ++i) {
    // ByNum has one key field only.
    EXPECT_TRUE(ds->Locate(u"Num;ID", {V::FromInteger(130), V::FromInteger(2)}, 0));
    EXPECT_EQ(Id(*ds), 2);
    // ByName ignores case: a case-sensitive search has no index.
    EXPECT_TRUE(ds->Locate(u"Name", {V::FromString(u"Carl")}, 0));
    EXPECT_EQ(Id(*ds), 3);
  }
  EXPECT_EQ(Duplicates(mark), 0u);
  EXPECT_EQ(Filters(mark), 4u);
}

TEST_F(IndexLookupTest, SeveralFieldsTakeTheValuesInOrderOrTheElementsOfOneArray) {
  auto ds = Open(u"Nums", u"ByID");
  EXPECT_TRUE(ds->Locate(u"ID;Name", {V::FromInteger(2), V::FromString(u"bert")}, 0));
  EXPECT_EQ(Id(*ds), 2);
  V array = V::VarArrayCreate({{0, 1}}, platform::varVariant);
  array.PutElement({0}, V::FromInteger(3));
  array.PutElement({1}, V::FromString(u"Carl"));
  EXPECT_TRUE(ds->Locate(u"ID;Name", {array}, 0));
  EXPECT_EQ(Id(*ds), 3);
  EXPECT_FALSE(ds->Locate(u"ID;Name", {V::FromInteger(3), V::FromString(u"bert")}, 0));
  // One field takes an array's first element.
  EXPECT_TRUE(ds->Locate(u"ID", {array}, 0));
  EXPECT_EQ(Id(*ds), 3);
}

// ---- the partial integer search ----

TEST_F(IndexLookupTest, APartialIntegerLocateFindsTheFirstValueWhoseDecimalTextStartsWithThePrefix) {
  struct Case {
    const char16_t* table;
    const char16_t* field;
    V value;
    bool flip;
    int32_t id;  // 0: not found
  };
  const Case cases[] = {
      // 120 finds 130, which does not start with "12"; 1200 finds 1205.
      {u"Nums", u"Num", V::FromString(u"12"), false, 3},
      {u"Nums", u"Num", V::FromInteger(12), false, 3},
      {u"Nums", u"Num", V::FromString(u"13"), false, 2},
      // Backwards the search starts below 130.
      {u"Flip", u"Num", V::FromString(u"12"), true, 12},
      {u"Flip", u"Num", V::FromString(u"12"), false, 11},
      // Unsigned 32-bit and 64-bit keys.
      {u"Nums", u"Code", V::FromString(u"12"), false, 3},
      {u"Nums", u"Code", V::FromInteger(1), false, 2},
      {u"Nums", u"Big", V::FromString(u"12"), false, 3},
      {u"Flip", u"Big", V::FromString(u"12"), true, 12},
      // A working value of 0 never grows: not found.
      {u"Nums", u"Num", V::FromString(u"0"), false, 0},
      {u"Flip", u"Num", V::FromString(u"-1"), true, 0},
      // Past the 64-bit range either way.
      {u"Flip", u"Big", V::FromString(u"9223372036854775807"), true, 0},
      {u"Nums", u"Big", V::FromString(u"-9223372036854775808"), false, 0},
      // Nothing to search for.
      {u"Nums", u"Num", V::Null(), false, 0},
  };
  // The current index, then a duplicate on ByNum/ByCode/ByBig.
  for (const char16_t* index : {u"", u"ByID"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::u16string(index).size() * 1000 + static_cast<size_t>(&c - cases));
      std::u16string own = index;
      if (own.empty()) own = std::u16string(u"By") + c.field;
      auto ds = Open(c.table, own);
      ds->AddDataSetOption(dsoAllowPartialMatchIndexedLocateForIntegers);
      if (c.flip) ds->SetFlipOrder(true);
      const bool found = ds->Locate(c.field, {c.value}, loPartialKey);
      EXPECT_EQ(found, c.id != 0);
      if (found) {
        EXPECT_EQ(Id(*ds), c.id);
      }
    }
  }
}

TEST_F(IndexLookupTest, ThePartialIntegerSearchNeedsTheOptionThePartialKeyAndAnIntegerField) {
  auto ds = Open(u"Nums", u"ByNum");
  EXPECT_FALSE(ds->Locate(u"Num", {V::FromString(u"12")}, loPartialKey));
  ds->AddDataSetOption(dsoAllowPartialMatchIndexedLocateForIntegers);
  EXPECT_FALSE(ds->Locate(u"Num", {V::FromString(u"12")}, 0));
  EXPECT_TRUE(ds->Locate(u"Num", {V::FromString(u"12")}, loPartialKey));
  // Lookup takes its options from LookupOptions and stays where it is.
  ds->First();
  ds->SetLookupOptions(loPartialKey);
  EXPECT_EQ(ds->Lookup(u"Num", {V::FromString(u"12")}, u"ID").AsInt64(), 3);
  EXPECT_EQ(Id(*ds), 1);
  // A field bound narrows the range walked.
  auto* num = static_cast<TIntegerField*>(ds->FieldByName(u"Num"));
  num->SetMaxValue(999);
  EXPECT_FALSE(ds->Locate(u"Num", {V::FromString(u"12")}, loPartialKey));
  num->SetMaxValue(0);
  // A value the field cannot take fails the exact search before any prefix.
  for (const char16_t* text : {u"1x", u"99999999999", u"99999999999999999999"}) {
    SCOPED_TRACE(std::u16string_view(text).size());
    EXPECT_THROW(ds->Locate(u"Num", {V::FromString(text)}, loPartialKey), platform::Exception);
  }
}

// ---- provider support ----

TEST_F(IndexLookupTest, TheProvidersIndexDefinitionsLeaveOutTheSequentialAccessIndex) {
  auto ds = Open(u"Nums", u"ByID");
  // The dataset itself lists the server's own index.
  EXPECT_GE(ds->IndexDefs().IndexOf(u"Sequential Access Index"), 0);
  struct Case {
    TIndexOptions types;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {0, {u"ByID", u"ByName", u"ByNum", u"ByCode", u"ByBig"}},
      {ixUnique, {u"ByID"}},
      {ixPrimary, {u"ByID"}},
      {ixCaseInsensitive, {u"ByName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    std::vector<std::u16string> names;
    for (const TIndexDef& def : ds->PSGetIndexDefs(c.types)) names.push_back(def.Name);
    EXPECT_EQ(names, c.names);
  }
  // Closed, the definitions come through an information open.
  ds->Close();
  EXPECT_EQ(ds->PSGetIndexDefs(0).size(), 5u);
}

// ---- queued keys ----

class QueuedKeysTest : public IndexLookupTest {
protected:
  // The IDs a block read over the queue lands on (0: the key found nothing)
  // and the Num each entry shows.
  struct Read {
    std::vector<int32_t> ids;
    std::vector<int32_t> nums;
  };
  static Read ReadQueue(TTestIndexDataSet& aDs) {
    Read read;
    for (int guard = 0; !aDs.Eof() && guard < 100; ++guard, aDs.Next()) {
      const bool found = aDs.QueuedKeyFound();
      read.ids.push_back(found ? Id(aDs) : 0);
      TField* num = aDs.FieldByName(u"Num");
      read.nums.push_back(num->IsNull() ? -1 : num->AsInteger());
    }
    return read;
  }
};

TEST_F(QueuedKeysTest, QueueKeyWithoutALookupKeyAnswersFalseAndQueuesNothing) {
  auto ds = Open(u"Nums", u"ByNum");
  EXPECT_FALSE(ds->QueueKey());
  // A key edit that set nothing leaves no key either.
  ds->SetKey();
  ds->Post();
  EXPECT_FALSE(ds->QueueKey());
  EXPECT_EQ(ds->QueuedKeyCount(), 0);
  ds->SetKey();
  ds->FieldByName(u"Num")->SetAsInteger(5);
  ds->Post();
  EXPECT_TRUE(ds->QueueKey());
  EXPECT_EQ(ds->QueuedKeyCount(), 1);
  // The lookup key went with the queue: buffer 0 is empty again.
  EXPECT_FALSE(ds->QueueKey());
  EXPECT_EQ(ds->QueuedKeyCount(), 1);
}

TEST_F(QueuedKeysTest, GotoQueuedKeysReadsEveryKeysRecordInOneRequestInQueueOrder) {
  for (bool build : {false, true}) {
    for (bool reduction : {false, true}) {
      SCOPED_TRACE(std::to_string(build) + std::to_string(reduction));
      SetReduction(reduction);
      auto ds = Open(u"Nums", u"ByNum");
      if (build) ds->AddDataSetOption(dsoBuildKeyOnQueue);
      for (int32_t num : {1205, 7, 5}) ASSERT_TRUE(ds->QueueKey({num}));
      ASSERT_EQ(ds->QueuedKeyCount(), 3);
      EXPECT_EQ(keybuf::DirectKey(ds->QueuedKeyBytes(0)), build);
      const size_t mark = Mark();
      ASSERT_TRUE(ds->GotoQueuedKeys(1 << 20));
      EXPECT_EQ(ds->State(), dsBlockRead);
      const Read read = ReadQueue(*ds);
      // A key that found nothing shows the key itself.
      EXPECT_EQ(read.ids, (std::vector<int32_t>{3, 0, 1}));
      EXPECT_EQ(read.nums, (std::vector<int32_t>{1205, 7, 5}));
      EXPECT_EQ(Count(Since(mark), nxnmCursorRecordGetForKeyBatch), 1u);
      EXPECT_EQ(Count(Since(mark), nxnmCursorRecordGetBatch), 0u);
      // Back to browsing: the queue stays, the key replay ends.
      ds->SetBlockReadSize(0);
      EXPECT_FALSE(ds->InternalState() & nxInternalState(dsiInGotoQueuedKeys));
      EXPECT_EQ(ds->QueuedKeyCount(), 3);
      EXPECT_FALSE(ds->QueuedKeyFound());
      ds->ClearQueuedKeys();
      EXPECT_EQ(ds->QueuedKeyCount(), 0);
    }
  }
}

TEST_F(QueuedKeysTest, ASizeOfZeroReadsOneKeyPerBatchAndAnEmptyQueueChangesNothing) {
  auto ds = Open(u"Nums", u"ByNum");
  EXPECT_FALSE(ds->GotoQueuedKeys(0));
  EXPECT_EQ(ds->BlockReadSize(), 0);
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_FALSE(ds->InternalState() & nxInternalState(dsiInGotoQueuedKeys));
  for (int32_t num : {130, 8, 1205, 5}) ASSERT_TRUE(ds->QueueKey({num}));
  const size_t mark = Mark();
  ASSERT_TRUE(ds->GotoQueuedKeys(0));
  EXPECT_EQ(ds->BlockReadSize(), 1);
  // Each batch goes on with the keys after the last one answered.
  const Read read = ReadQueue(*ds);
  EXPECT_EQ(read.ids, (std::vector<int32_t>{2, 0, 3, 1}));
  EXPECT_EQ(read.nums, (std::vector<int32_t>{130, 8, 1205, 5}));
  EXPECT_EQ(Count(Since(mark), nxnmCursorRecordGetForKeyBatch), 4u);
  // First replays the queue from its start.
  ds->First();
  EXPECT_EQ(ReadQueue(*ds).ids, (std::vector<int32_t>{2, 0, 3, 1}));
}

TEST_F(QueuedKeysTest, AQueueLargerThanOneRequestGoesOnInTheNextRequest) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    auto ds = Open(u"Nums", u"ByNum");
    ds->SetFlipOrder(flip);
    // About 44 bytes a key: more than one request's worth.
    const int32_t nums[] = {5, 130, 1205, 7};
    const int32_t ids[] = {1, 2, 3, 0};
    constexpr int32_t kKeys = 8000;
    for (int32_t i = 0; i < kKeys; ++i) ASSERT_TRUE(ds->QueueKey({nums[i % 4]}));
    const size_t mark = Mark();
    ASSERT_TRUE(ds->GotoQueuedKeys(1 << 24));
    int32_t read = 0;
    int32_t wrong = 0;
    for (; !ds->Eof() && read < kKeys + 10; ds->Next(), ++read) {
      const int32_t id = ds->QueuedKeyFound() ? Id(*ds) : 0;
      if (id != ids[read % 4] || ds->FieldByName(u"Num")->AsInteger() != nums[read % 4]) ++wrong;
    }
    EXPECT_EQ(read, kKeys);
    EXPECT_EQ(wrong, 0);
    const size_t requests = Count(Since(mark), nxnmCursorRecordGetForKeyBatch);
    EXPECT_GE(requests, 2u);
    EXPECT_LE(requests, 4u);
  }
}

TEST_F(QueuedKeysTest, AQueuedKeyIsEditedClearedOrKeptAndCancelLeavesIt) {
  for (bool build : {false, true}) {
    SCOPED_TRACE(build);
    auto ds = Open(u"Nums", u"ByNum");
    if (build) ds->AddDataSetOption(dsoBuildKeyOnQueue);
    ASSERT_TRUE(ds->QueueKey({130}));
    ASSERT_TRUE(ds->QueueKey({5}));
    const std::vector<uint8_t> before(ds->QueuedKeyBytes(0), ds->QueuedKeyBytes(0) + keybuf::kHeader + 4);
    // Kept: the fields show the key, also when it was built into an engine key.
    ds->EditQueuedKey(0);
    EXPECT_EQ(ds->State(), dsSetKey);
    EXPECT_EQ(ds->FieldByName(u"Num")->AsInteger(), 130);
    ds->FieldByName(u"Num")->SetAsInteger(1205);
    ds->Cancel();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(std::vector<uint8_t>(ds->QueuedKeyBytes(0), ds->QueuedKeyBytes(0) + keybuf::kHeader + 4), before);
    // Cleared: nothing shows; Post keeps what was set, built again.
    ds->SetQueuedKey(0);
    EXPECT_TRUE(ds->FieldByName(u"Num")->IsNull());
    ds->FieldByName(u"Num")->SetAsInteger(1205);
    ds->Post();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(keybuf::DirectKey(ds->QueuedKeyBytes(0)), build);
    EXPECT_TRUE(keybuf::Modified(ds->QueuedKeyBytes(0)));
    ASSERT_TRUE(ds->GotoQueuedKeys(1 << 16));
    EXPECT_EQ(ReadQueue(*ds).ids, (std::vector<int32_t>{3, 1}));
    ds->SetBlockReadSize(0);
    // A key edit of the lookup key no longer touches a queued key.
    ds->SetKey();
    ds->FieldByName(u"Num")->SetAsInteger(130);
    ds->Post();
    ASSERT_TRUE(ds->GotoQueuedKeys(1 << 16));
    EXPECT_EQ(ReadQueue(*ds).ids, (std::vector<int32_t>{3, 1}));
  }
}

TEST_F(QueuedKeysTest, DeletingTheKeyBeingEditedEndsTheEdit) {
  for (bool build : {false, true}) {
    SCOPED_TRACE(build);
    auto ds = Open(u"Nums", u"ByNum");
    if (build) ds->AddDataSetOption(dsoBuildKeyOnQueue);
    for (int32_t num : {5, 130, 1205}) ASSERT_TRUE(ds->QueueKey({num}));
    // Another entry goes while the edit goes on.
    ds->EditQueuedKey(2);
    ds->DeleteQueuedKey(0);
    EXPECT_EQ(ds->State(), dsSetKey);
    EXPECT_EQ(ds->FieldByName(u"Num")->AsInteger(), 1205);
    ds->Cancel();
    ds->EditQueuedKey(1);
    ds->DeleteQueuedKey(1);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->EditedKeyBuffer(), nullptr);
    ASSERT_EQ(ds->QueuedKeyCount(), 1);
    // Post and Cancel find no edit to end.
    ds->Cancel();
    ASSERT_TRUE(ds->GotoQueuedKeys(1 << 16));
    EXPECT_EQ(ReadQueue(*ds).ids, (std::vector<int32_t>{2}));
  }
}

TEST_F(QueuedKeysTest, AQueuePositionOutsideTheQueueIsOutOfRange) {
  auto ds = Open(u"Nums", u"ByNum");
  ASSERT_TRUE(ds->QueueKey({5}));
  const std::function<void()> calls[] = {
      [&] { ds->DeleteQueuedKey(-1); }, [&] { ds->DeleteQueuedKey(1); }, [&] { ds->EditQueuedKey(1); },
      [&] { ds->SetQueuedKey(-1); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeOutOfRange);
      EXPECT_NE(e.Message().find(u"Number is out of range."), std::u16string::npos);
    }
  }
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->QueuedKeyCount(), 1);
}

TEST_F(QueuedKeysTest, TheQueueGoesWithTheKeyBuffers) {
  auto ds = Open(u"Nums", u"ByNum");
  ASSERT_TRUE(ds->QueueKey({5}));
  ds->SetIndexName(u"ByCode");
  EXPECT_EQ(ds->QueuedKeyCount(), 0);
  ASSERT_TRUE(ds->QueueKey({5}));
  ds->Close();
  EXPECT_EQ(ds->QueuedKeyCount(), 0);
}

}  // namespace
}  // namespace revurov
