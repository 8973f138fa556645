// Batch append of the library dataset over the remote engine to the
// in-process server behind the test command handler: the streams the
// server receives, byte for byte, for nested levels, cancels, flushes at
// the cut-off and blob parts, and the records they leave in the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/dataset_server.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTableDataSet;

// Lets a test write a record's blob content as the batch-append blob
// stream does.
class TBatchDataSet : public TTableDataSet {
public:
  using TTableDataSet::TTableDataSet;
  using TnxDataset::BatchAppendBlob;
};

class DatasetBatchAppendTest : public testing::DatasetServerFixture, public ::testing::WithParamInterface<bool> {
protected:
  DatasetBatchAppendTest() {
    // "Docs": ID and a blob field, with the table's blob engine.
    docs.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    docs.FieldsDescriptor().AddField(u"Data", u"", nxtBlob, 0, 0, false);
    docs.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    docs.FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
    docs.AddBlobDescriptor()->SetFileNumber(2);
    TnxMemoryStream bytes(-1);
    docs.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    std::vector<uint8_t> dictionary(data, data + bytes.GetSize());
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorTables[u"Docs"] = {dictionary, docs.Guid(), docs.CurrentID(), -1, -1};
    });
    nxSetClientFeatures(GetParam() ? nxAllClientFeatures
                                   : nxAllClientFeatures & static_cast<TnxClientFeatures>(~cfMessageReduction));
  }

  ComponentPtr<TBatchDataSet> Table(std::u16string aTable) {
    ComponentPtr<TBatchDataSet> ds(new TBatchDataSet(nullptr));
    ds->SetName(u"Batch1");
    ds->TableName = std::move(aTable);
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    return ds;
  }
  static void Add(TDataSet& aDataSet, int32_t aID) {
    aDataSet.Append();
    aDataSet.FieldByName(u"ID")->SetAsInteger(aID);
    if (TField* name = aDataSet.FindField(u"Name"))
      name->SetAsString(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + aID % 10)));
    aDataSet.Post();
  }
  // The batches the server received since aMark, each less the cursor ID
  // the remote engine puts in place of the inner error.
  std::vector<std::vector<uint8_t>> Batches(size_t aMark) const {
    std::vector<std::vector<uint8_t>> batches;
    const auto all = handler->Received();
    for (size_t i = aMark; i < all.size(); ++i)
      if (all[i].msgID == nxnmCursorRecordInsertBatch && all[i].data.size() >= 4)
        batches.emplace_back(all[i].data.begin() + 4, all[i].data.end());
    return batches;
  }
  // An Orders stream as the table gives it: count, then per record its
  // entry size and the record.
  std::vector<uint8_t> OrdersStream(const std::vector<int32_t>& aIDs) {
    std::vector<uint8_t> out(4);
    platform::StoreLE<int32_t>(out.data(), static_cast<int32_t>(aIDs.size()));
    for (int32_t id : aIDs) {
      const std::vector<uint8_t> record = Row(id, "n" + std::to_string(id % 10));
      uint8_t size[4];
      platform::StoreLE<int32_t>(size, static_cast<int32_t>(record.size()));
      out.insert(out.end(), size, size + 4);
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  }
  static std::vector<int32_t> Ids(TDataSet& aDataSet) {
    std::vector<int32_t> ids;
    aDataSet.First();
    for (int i = 0; i < 100 && !aDataSet.Eof(); ++i, aDataSet.Next())
      ids.push_back(aDataSet.FieldByName(u"ID")->AsInteger());
    return ids;
  }
  size_t Mark() const { return handler->Received().size(); }

  TnxDataDictionary docs;
};

TEST_P(DatasetBatchAppendTest, ThreePostsTravelAsOneStream) {
  auto ds = Table(u"Orders");
  ds->Open();
  const size_t mark = Mark();
  ds->BeginBatchAppend(1000000);
  EXPECT_TRUE(ds->InBatchAppend());
  for (int32_t id : {41, 42, 43}) Add(*ds, id);
  // Nothing went yet, and the new records stay out of the window.
  EXPECT_TRUE(Batches(mark).empty());
  EXPECT_EQ(ds->State(), dsBrowse);
  ds->EndBatchAppend();
  EXPECT_FALSE(ds->InBatchAppend());
  EXPECT_EQ(Batches(mark), std::vector<std::vector<uint8_t>>{OrdersStream({41, 42, 43})});
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{10, 20, 30, 41, 42, 43}));
}

TEST_P(DatasetBatchAppendTest, CancelledLevelsLeaveWhatTheyFound) {
  struct Case {
    const char* name;
    bool postsBefore;  // three posts before the inner level begins
    bool flushInside;  // a flush right after the inner level began
    std::vector<std::vector<int32_t>> sent;
  };
  const Case cases[] = {
      {"nested level cancelled back to three", true, false, {{1, 2, 3, 6}}},
      {"level began with no stream", false, false, {{6}}},
      {"level began then flushed", true, true, {{1, 2, 3}, {6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = Table(u"Orders");
    ds->Open();
    const size_t mark = Mark();
    ds->BeginBatchAppend(1000000);
    if (c.postsBefore)
      for (int32_t id : {1, 2, 3}) Add(*ds, id);
    ds->BeginBatchAppend(1000000);
    if (c.flushInside) ds->FlushBatchAppend();
    Add(*ds, 4);
    Add(*ds, 5);
    ds->CancelBatchAppend();
    EXPECT_TRUE(ds->InBatchAppend());
    if (!c.postsBefore || c.flushInside) {
      EXPECT_EQ(ds->BatchAppendData(), nullptr);
    }
    // The next post after the cancel starts from a sound stream.
    Add(*ds, 6);
    ds->EndBatchAppend();
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& ids : c.sent) expected.push_back(OrdersStream(ids));
    EXPECT_EQ(Batches(mark), expected);
    ds->DeleteRecords();
    ds->Close();
  }
}

TEST_P(DatasetBatchAppendTest, TheStreamGoesOnceItPassesTheCutoff) {
  auto ds = Table(u"Orders");
  ds->Open();
  const int32_t entry = 4 + ds->RecordLength();
  const size_t mark = Mark();
  ds->BeginBatchAppend(8 + 2 * entry);
  for (int32_t id : {1, 2}) Add(*ds, id);
  EXPECT_TRUE(Batches(mark).empty());
  Add(*ds, 3);
  EXPECT_EQ(Batches(mark), std::vector<std::vector<uint8_t>>{OrdersStream({1, 2, 3})});
  Add(*ds, 4);
  // A nested level with a smaller cut-off sends what is already past it.
  ds->BeginBatchAppend(8);
  EXPECT_EQ(Batches(mark), (std::vector<std::vector<uint8_t>>{OrdersStream({1, 2, 3}), OrdersStream({4})}));
  ds->CancelBatchAppend();
  ds->CancelBatchAppend();
  EXPECT_FALSE(ds->InBatchAppend());
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{10, 20, 30, 1, 2, 3, 4}));
}

TEST_P(DatasetBatchAppendTest, BlobPartsFollowTheirRecord) {
  auto ds = Table(u"Docs");
  ds->Open();
  const size_t mark = Mark();
  ds->BeginBatchAppend(1000000);
  ds->Append();
  ds->FieldByName(u"ID")->SetAsInteger(1);
  ds->BatchAppendBlob(1).Write("hello", 5);
  ds->Post();
  // The blob content belonged to that record only.
  Add(*ds, 2);
  ds->EndBatchAppend();

  TnxFieldsDescriptor& fields = docs.FieldsDescriptor();
  const size_t length = static_cast<size_t>(fields.RecordLength());
  auto record = [&](int32_t aID) {
    std::vector<uint8_t> r(length);
    fields.InitRecord(r.data());
    fields.SetRecordField(0, r.data(), &aID);
    return r;
  };
  std::vector<uint8_t> expected(4);
  platform::StoreLE<int32_t>(expected.data(), 2);
  uint8_t word[4];
  // Entry 1: the record with its blob field naming the part's offset in
  // the whole stream (header included), then the part.
  std::vector<uint8_t> first = record(1);
  fields.SetRecordFieldNull(1, first.data(), false);
  platform::StoreLE<uint64_t>(first.data() + fields.FieldDescriptor(1)->Offset(), 8 + 4 + length);
  platform::StoreLE<int32_t>(word, static_cast<int32_t>(length + 4 + 5));
  expected.insert(expected.end(), word, word + 4);
  expected.insert(expected.end(), first.begin(), first.end());
  platform::StoreLE<int32_t>(word, 5);
  expected.insert(expected.end(), word, word + 4);
  expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o'});
  const std::vector<uint8_t> second = record(2);
  platform::StoreLE<int32_t>(word, static_cast<int32_t>(length));
  expected.insert(expected.end(), word, word + 4);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Batches(mark), std::vector<std::vector<uint8_t>>{expected});
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{1, 2}));
}

TEST_P(DatasetBatchAppendTest, PostingOutsideABatchIsRefused) {
  auto ds = Table(u"Orders");
  ds->Open();
  ds->Append();
  ds->FieldByName(u"ID")->SetAsInteger(1);
  try {
    ds->BatchPost();
    ADD_FAILURE() << "posted without BeginBatchAppend";
  } catch (const EnxDatabaseError& e) {
    EXPECT_NE(e.Message().find(u"BeginBatchAppend was not called"), std::u16string::npos);
  }
  EXPECT_EQ(ds->State(), dsInsert);
  ds->Cancel();
  // A cancel or end without a level changes nothing and sends nothing.
  const size_t mark = Mark();
  ds->CancelBatchAppend();
  ds->EndBatchAppend();
  EXPECT_FALSE(ds->InBatchAppend());
  EXPECT_TRUE(Batches(mark).empty());
}

TEST_P(DatasetBatchAppendTest, AnEditDuringBatchAppendPostsAtOnce) {
  auto ds = Table(u"Orders");
  ds->Open();
  ds->BeginBatchAppend(1000000);
  ds->Edit();
  ds->FieldByName(u"Name")->SetAsString(u"edited");
  ds->Post();
  // PostAndEdit does nothing while a batch is collected.
  ds->Edit();
  ds->PostAndEdit();
  EXPECT_EQ(ds->State(), dsEdit);
  ds->Cancel();
  const size_t mark = Mark();
  ds->EndBatchAppend();
  EXPECT_TRUE(Batches(mark).empty());
  auto other = Orders(u"Data", u"Other1");
  other->Open();
  EXPECT_EQ(other->FieldByName(u"Name")->AsString(), u"edited");
}

TEST_P(DatasetBatchAppendTest, ARefusedBatchIsRaisedAndDropped) {
  auto ds = Table(u"Orders");
  ds->Open();
  ds->BeginBatchAppend(1000000);
  Add(*ds, 1);
  handler->Script(nxnmCursorRecordInsertBatch, testing::Fixed(nxeInvalidParameter));
  EXPECT_THROW(ds->EndBatchAppend(), EnxDatabaseError);
  EXPECT_EQ(ds->BatchAppendData(), nullptr);
  EXPECT_FALSE(ds->InBatchAppend());
}

INSTANTIATE_TEST_SUITE_P(Reduction, DatasetBatchAppendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return aInfo.param ? "Reduced" : "Plain";
                         });

}  // namespace
}  // namespace revurov
