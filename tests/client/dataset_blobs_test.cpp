// The dataset's blob access over the remote engine to the test command
// handler's blobs: whole-blob reads, file-linked blobs, marked blobs, blob
// streams around edits, batch append and the blob cancel when an edit ends.
#include <gtest/gtest.h>

#include <cstring>

#include "blob_dataset_fixture.h"
#include "client/dataset_base/field_classes.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_cursor_wire.h"

namespace revurov {
namespace {

using testing::TBlobDataSet;

// Keeps the capacities the stream's memory grows to.
class TGrowthCountingStream : public TnxMemoryStream {
public:
  // Each capacity that Realloc is asked for, in call order; the big-blob test reads only the first
  // entry, to see whether the stream grew straight to the whole blob.
  std::vector<int64_t> growths;

protected:
  // Records the capacity asked for, then hands the call to the base class, so the stream grows
  // exactly as a plain memory stream would and the only change is the record kept.
  void* Realloc(int64_t& aNewCapacity) override {
    growths.push_back(aNewCapacity);
    return TnxMemoryStream::Realloc(aNewCapacity);
  }
};

class DatasetBlobsTest : public testing::BlobDatasetFixture {
protected:
  // Counts the requests since aMark whose ID is a blob read or a snapshot blob read, each in its
  // plain form and with 0x200 added, so the count holds whichever form of the ID reaches the
  // handler.
  size_t BlobReadsSince(size_t aMark) const {
    return Requests(aMark, {nxnmCursorBlobRead, nxnmCursorBlobRead + 0x200, nxnmCursorBlobReadSnapshot,
                            nxnmCursorBlobReadSnapshot + 0x200});
  }
  // Tests bit aBlobIndex of the first word of the cursor's marked-blob set; a null or empty set
  // counts as unmarked. For example, a first word of 2 marks index 1 only: (2 >> 1) & 1 is 1 and
  // (2 >> 0) & 1 is 0. Only the first word is read, so only indexes 0 to 31 can show as marked.
  static bool CursorMarked(TnxDataset& aDataSet, int32_t aBlobIndex) {
    const TnxMarkedBlobsRef& marked = aDataSet.AbstractCursor()->MarkedBlobs();
    return marked && !marked->empty() && ((static_cast<uint32_t>((*marked)[0]) >> aBlobIndex) & 1u) != 0;
  }
};

TEST_F(DatasetBlobsTest, ABigBlobIsReadInChunksIntoAStreamGrownOnce) {
  // 1,200,000 bytes of i * 7 mod 251 take several chunks, and the pattern makes a chunk that lands
  // in the wrong place or twice fail the memcmp below.
  std::string bytes(1200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  UseDocs({{1, 100}});
  SetBlob(100, bytes);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction ? "message reduction" : "no reduction");
    SetReduction(reduction);
    auto ds = Docs();
    ds->Open();
    const size_t mark = Mark();
    TGrowthCountingStream stream;
    ds->ReadBlobIntoStream(ds->FieldByName(u"Data"), &stream, false, false);
    // Three requests, and the same count with and without message reduction, since the loop runs
    // both settings.
    EXPECT_EQ(BlobReadsSince(mark), 3u);
    ASSERT_EQ(stream.GetSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::memcmp(stream.Memory(), bytes.data(), bytes.size()), 0);
    // The first request tells the length before its chunk lands: the
    // stream's first growth is to the whole blob, never to the chunk
    // first (the last chunk's receive may still ask room for a whole
    // chunk).
    ASSERT_FALSE(stream.growths.empty());
    EXPECT_EQ(stream.growths.front(), static_cast<int64_t>(bytes.size()));
    // The copy is a stream of its own holding the whole blob, and it stands at its start, so it
    // can be read without seeking first.
    auto copy = ds->ReadBlobAsStream(ds->FieldByName(u"Data"), true, false);
    EXPECT_EQ(copy->GetSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(copy->Position(), 0);
    ds->Close();
  }
}

TEST_F(DatasetBlobsTest, ReadBlobIntoStreamExAnswersItsCodes) {
  UseDocs({{1, 0, 300}});
  SetBlob(300, "memo");
  auto ds = Docs();
  TnxMemoryStream stream;
  ds->Open();
  TField* data = ds->FieldByName(u"Data");
  struct Case {
    const char* what;
    TField* field;
    platform::TStream* stream;
    uint32_t code;
  };
  // Record 1 has Data number 0, a null blob, which answers 0 yet writes nothing; every case,
  // failing or not, must leave the shared stream empty.
  const Case cases[] = {
      {"nil field", nullptr, &stream, nxeInvalidParameter},
      {"nil stream", data, nullptr, nxeInvalidParameter},
      {"not a blob", ds->FieldByName(u"ID"), &stream, nxeNotABlob},
      {"null blob", data, &stream, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ds->ReadBlobIntoStreamEx(c.field, c.stream, false, false), c.code);
    EXPECT_EQ(stream.GetSize(), 0);
  }
  // The form without Ex raises the same code instead of returning it, and CodeOf turns the raise
  // back into the code.
  EXPECT_EQ(CodeOf([&] { ds->ReadBlobIntoStream(ds->FieldByName(u"ID"), &stream, false, false); }), nxeNotABlob);
  EXPECT_EQ(ds->ReadBlobIntoStreamEx(ds->FieldByName(u"Memo"), &stream, false, false), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), 4), "memo");
  ds->Close();
  // Once the dataset is closed, the Ex form answers nxeInvalidHandle rather than raising.
  EXPECT_EQ(ds->ReadBlobIntoStreamEx(data, &stream, false, false), nxeInvalidHandle);
}

TEST_F(DatasetBlobsTest, AWholeBlobReadFollowsANewNumberButNotInCircles) {
  UseDocs({{1, 100}});
  SetBlob(100, "old");
  SetBlob(200, "new");
  SetBlob(300, "other");
  auto ds = Docs();
  ds->Open();
  // The handler now reports blob 100 as renumbered to 200: the read follows to 200, returns "new",
  // and the record's field takes the new number.
  handler->Configure([](testing::TTestCommandHandler& h) { h.BlobRenumbered = {{100, 200}}; });
  TnxMemoryStream stream;
  EXPECT_EQ(ds->ReadBlobIntoStreamEx(ds->FieldByName(u"Data"), &stream, false, false), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize())), "new");
  EXPECT_EQ(NrOf(*ds, u"Data"), 200);

  // 200 leads to 300 and 300 back to 200, a circle: the read must stop and answer nxeBlobModified
  // instead of following numbers forever.
  handler->Configure([](testing::TTestCommandHandler& h) { h.BlobRenumbered = {{200, 300}, {300, 200}}; });
  const size_t mark = Mark();
  TnxMemoryStream circle;
  EXPECT_EQ(ds->ReadBlobIntoStreamEx(ds->FieldByName(u"Data"), &circle, false, false), nxeBlobModified);
  // Each number asked once (the length comes first), then it stops.
  const size_t asked = BlobReadsSince(mark) + Requests(mark, {nxnmCursorBlobGetLength, nxnmCursorBlobGetLength + 0x200});
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, 3u);
  ds->Close();
}

TEST_F(DatasetBlobsTest, MarksByNameSurviveAReopen) {
  UseDocs({{1}});
  auto ds = Docs();
  ds->Open();
  TField* memo = ds->FieldByName(u"Memo");
  EXPECT_FALSE(ds->BlobMarked(*memo));
  ds->SetBlobMarked(*memo, true);
  EXPECT_TRUE(ds->BlobMarked(*memo));
  // In the cursor's set, Memo is blob index 1, Data 0 and Wide 2, the order MarkAllBlobs is
  // checked in below.
  EXPECT_TRUE(CursorMarked(*ds, 1));
  ds->Close();
  ds->Open();
  // New field objects, the same mark, and the cursor has it again.
  EXPECT_TRUE(ds->BlobMarked(*ds->FieldByName(u"Memo")));
  EXPECT_FALSE(ds->BlobMarked(*ds->FieldByName(u"Data")));
  EXPECT_TRUE(CursorMarked(*ds, 1));
  EXPECT_FALSE(CursorMarked(*ds, 0));
  // ID is no blob field, so marking it is ignored and it still reads as unmarked.
  ds->SetBlobMarked(*ds->FieldByName(u"ID"), true);
  EXPECT_FALSE(ds->BlobMarked(*ds->FieldByName(u"ID")));

  ds->MarkAllBlobs();
  for (const char16_t* name : {u"Data", u"Memo", u"Wide"}) EXPECT_TRUE(ds->BlobMarked(*ds->FieldByName(name)));
  for (int32_t index : {0, 1, 2}) EXPECT_TRUE(CursorMarked(*ds, index));
  ds->SetBlobMarked(*ds->FieldByName(u"Data"), false);
  EXPECT_FALSE(CursorMarked(*ds, 0));
  ds->ClearMarkedBlobs();
  EXPECT_FALSE(ds->BlobMarked(*ds->FieldByName(u"Memo")));
  // Clearing leaves the cursor with no set at all, a null reference, not an empty set.
  EXPECT_EQ(ds->AbstractCursor()->MarkedBlobs(), nullptr);
  ds->Close();
}

TEST_F(DatasetBlobsTest, ATransliteratingMemoStreamsTextInTheDefaultCodePage) {
  // 0x88 is the euro sign in code page 1251, 0x80 in the default 1252.
  UseDocs({{1, 0, 300, 400}});
  SetBlob(300, "A\x88" "B");
  SetBlob(400, std::string("a\0b\0", 4));
  auto ds = Docs();
  ds->Open();
  struct Case {
    const char* what;
    std::u16string field;
    bool transliterate;
    std::string shown;
  };
  const Case reads[] = {
      {"converted", u"Memo", true, "A\x80" "B"},
      {"raw without transliteration", u"Memo", false, "A\x88" "B"},
      // A wide memo field is not a memo field: its bytes pass as they are.
      {"wide memo field", u"Wide", true, std::string("a\0b\0", 4)},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.what);
    TField& field = *ds->FieldByName(c.field);
    // Each case sets the flag on its own field, so no case leans on the setting an earlier one
    // left behind.
    field.SetTransliterate(c.transliterate);
    EXPECT_EQ(Read(*ds, c.field), c.shown);
  }
  TField& memo = *ds->FieldByName(u"Memo");
  memo.SetTransliterate(true);
  // The framework's 8-bit text reads through the same stream.
  EXPECT_EQ(static_cast<TMemoField&>(memo).TMemoField::AsAnsiString(), "A\x80" "B");

  ds->Edit();
  // The same two bytes "x\x80" are written in both cases: with transliteration 0x80 in 1252
  // becomes 0x88 in 1251, and without it the bytes are stored unchanged.
  const Case writes[] = {
      {"converted back", u"Memo", true, "x\x88"},
      {"stored as written", u"Memo", false, "x\x80"},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.what);
    memo.SetTransliterate(c.transliterate);
    auto stream = ds->CreateBlobStream(memo, bmWrite);
    stream->WriteBuffer("x\x80", 2);
    nxFreeBlobStream(stream);
    EXPECT_EQ(Blob(NrOf(*ds, u"Memo")), c.shown);
  }
  memo.SetTransliterate(true);
  // A write stream freed with nothing written empties the memo's blob.
  auto empty = ds->CreateBlobStream(memo, bmWrite);
  nxFreeBlobStream(empty);
  EXPECT_EQ(Blob(NrOf(*ds, u"Memo")), "");
  ds->Cancel();
  ds->Close();
}

// A dataset that counts the streams its stream classes make.
class TOwnStreamsDataSet : public TBlobDataSet {
public:
  using TBlobDataSet::TBlobDataSet;
  // Static, so every instance shares the counters; the test zeroes them after Open so that only
  // the streams of its own reads and writes count.
  static inline int blobStreams = 0, batchAppendStreams = 0, memoStreams = 0;

protected:
  TnxBlobStreamClass GetBlobStreamClass() override {
    // Each factory counts, then builds the library's stock class, so this dataset behaves like the
    // base one and differs only in the counts.
    return [](TField& aField, TBlobStreamMode aMode, bool aReadOrg, bool aCached) -> std::unique_ptr<TnxBaseBlobStream> {
      ++blobStreams;
      return std::make_unique<TnxBlobStream>(aField, aMode, aReadOrg, aCached);
    };
  }
  TnxBatchAppendBlobStreamClass GetBatchAppendBlobStreamClass() override {
    return [](TField& aField, TBlobStreamMode aMode) -> std::unique_ptr<TnxBaseBlobStream> {
      ++batchAppendStreams;
      return std::make_unique<TnxBatchAppendBlobStream>(aField, aMode);
    };
  }
  TnxMemoBlobStreamClass GetMemoBlobStreamClass() override {
    return [](TField& aField, std::unique_ptr<TnxBaseBlobStream> aStream,
              TBlobStreamMode aMode) -> std::unique_ptr<TnxBaseBlobStream> {
      ++memoStreams;
      return std::make_unique<TnxMemoBlobStream>(aField, std::move(aStream), aMode);
    };
  }
};

TEST_F(DatasetBlobsTest, ADescendantsStreamClassesMakeItsStreams) {
  UseDocs({{1, 100, 300}});
  SetBlob(100, "abc");
  SetBlob(300, "A\x88");
  testing::ComponentPtr<TOwnStreamsDataSet> ds(new TOwnStreamsDataSet(nullptr));
  ds->TableName = u"Docs";
  ds->SetSession(session.get());
  ds->SetAliasName(u"Data");
  ds->Open();
  TOwnStreamsDataSet::blobStreams = TOwnStreamsDataSet::batchAppendStreams = TOwnStreamsDataSet::memoStreams = 0;
  EXPECT_EQ(Read(*ds, u"Data"), "abc");
  EXPECT_EQ(Read(*ds, u"Memo"), "A\x80");
  // Two plain blob streams for two reads: the memo read makes a plain stream too, which the memo
  // factory receives as aStream and wraps.
  EXPECT_EQ(TOwnStreamsDataSet::blobStreams, 2);
  EXPECT_EQ(TOwnStreamsDataSet::memoStreams, 1);
  ds->BeginBatchAppend(1000000);
  ds->Append();
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmWrite);
  nxFreeBlobStream(stream);
  ds->Cancel();
  ds->EndBatchAppend();
  // The write stream made during the batch append came from the batch-append factory.
  EXPECT_EQ(TOwnStreamsDataSet::batchAppendStreams, 1);
  ds->Close();
}

TEST_F(DatasetBlobsTest, ReadAccessMarksTheFieldWhenAskedTo) {
  UseDocs({{1, 100}});
  SetBlob(100, "x");
  // With dsoAutoMarkBlobsOnReadAccess a read marks the field, a write stream does not, and a
  // dataset opened without the option marks nothing on a read.
  auto ds = Docs(nxDataSetOption(dsoAutoMarkBlobsOnReadAccess));
  ds->Open();
  Read(*ds, u"Data");
  EXPECT_TRUE(ds->BlobMarked(*ds->FieldByName(u"Data")));
  ds->Edit();
  auto writer = ds->CreateBlobStream(*ds->FieldByName(u"Memo"), bmWrite);
  nxFreeBlobStream(writer);
  EXPECT_FALSE(ds->BlobMarked(*ds->FieldByName(u"Memo")));
  ds->Cancel();
  ds->Close();

  auto plain = Docs();
  plain->Open();
  Read(*plain, u"Data");
  EXPECT_FALSE(plain->BlobMarked(*plain->FieldByName(u"Data")));
}

TEST_F(DatasetBlobsTest, OpenStreamsAreRefusedOrDetached) {
  UseDocs({{1, 100}, {2, 0}});
  SetBlob(100, "abc");
  // Checked as a substring of the raised message.
  const std::u16string refusal = u"All BLOB streams must be freed before executing this operation";
  auto ds = Docs();
  ds->Open();
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
  // Each operation is refused while the stream is open; afterwards the dataset is still in browse
  // on record 1, so a refused scroll or refresh has not moved it.
  for (const char* what : {"edit", "insert", "scroll", "refresh"}) {
    SCOPED_TRACE(what);
    std::u16string message;
    CodeOf(
        [&] {
          const std::string op = what;
          if (op == "edit") ds->Edit();
          if (op == "insert") ds->Insert();
          if (op == "scroll") ds->Next();
          if (op == "refresh") ds->Refresh();
        },
        &message);
    EXPECT_NE(message.find(refusal), std::u16string::npos);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 1);
  }
  // Close does not refuse while the stream is open; it detaches the stream, which the lines below
  // check.
  ds->Close();
  // Detached: the stream still exists but reaches nothing.
  auto* blob = dynamic_cast<TnxBaseBlobStream*>(stream.get());
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->Dataset(), nullptr);
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0);
  nxFreeBlobStream(stream);
}

TEST_F(DatasetBlobsTest, AnEditThatEndsDropsItsBlobChanges) {
  UseDocs({{1, 100}});
  SetBlob(100, "abc");
  struct Case {
    const char* what;
    bool written;
  };
  for (const Case& c : {Case{"written", true}, Case{"untouched", false}}) {
    SCOPED_TRACE(c.what);
    auto ds = Docs();
    ds->Open();
    // Asserted first, since the rest of the test observes the blob cancel that this capability
    // offers.
    ASSERT_TRUE(ds->AbstractCursor()->Capabilities() & (1u << accCancelBlobs));
    ds->Edit();
    if (c.written) {
      auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmWrite);
      stream->WriteBuffer("xyz", 3);
      nxFreeBlobStream(stream);
    }
    const size_t mark = Mark();
    ds->Cancel();
    bool cancelled = false;
    // Byte 10 of each lock-release request long enough to carry it is read as the cancel flag, and
    // the last such request wins; the flag must be set only when a blob was written during the
    // edit.
    for (const testing::TReceivedRequest& r : Since(mark))
      if (r.msgID == nxnmCursorRecordLockReleaseSync && r.data.size() > 10) cancelled = r.data[10] != 0;
    EXPECT_EQ(cancelled, c.written);
    // Either way the field no longer counts as modified once the edit is cancelled.
    EXPECT_FALSE(static_cast<TBlobField*>(ds->FieldByName(u"Data"))->Modified());
    ds->Close();
  }
}

TEST_F(DatasetBlobsTest, BlobsOfABatchAppendTravelWithTheirRecord) {
  UseDocs({});
  auto ds = Docs();
  ds->Open();
  const size_t mark = Mark();
  ds->BeginBatchAppend(1000000);
  ds->Append();
  ds->FieldByName(u"ID")->SetAsInteger(7);
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmWrite);
  EXPECT_NE(dynamic_cast<TnxBatchAppendBlobStream*>(stream.get()), nullptr);
  stream->WriteBuffer("batched", 7);
  nxFreeBlobStream(stream);
  // Read back before the post: the content waits with the dataset.
  EXPECT_EQ(Read(*ds, u"Data"), "batched");
  ds->Post();
  ds->EndBatchAppend();
  std::string sent;
  // The last insert-batch request carries the record, and the blob's bytes must be found inside
  // its data.
  for (const testing::TReceivedRequest& r : Since(mark))
    if (r.msgID == nxnmCursorRecordInsertBatch) sent.assign(r.data.begin(), r.data.end());
  EXPECT_NE(sent.find("batched"), std::string::npos);
  ds->Close();
}

TEST_F(DatasetBlobsTest, AFileBlobReplacesTheFieldsBlob) {
  UseDocs({{1, 100}});
  SetBlob(100, "abc");
  auto ds = Docs();
  ds->Open();
  TField* data = ds->FieldByName(u"Data");
  std::u16string message;
  // Outside edit mode AddFileBlob raises the editing-mode message; in edit mode an empty file name
  // raises nxeInvalidParameter and a non-blob field answers nxeNotABlob.
  CodeOf([&] { ds->AddFileBlob(data, u"/srv/file.bin"); }, &message);
  EXPECT_NE(message.find(u"DataSet not in editing mode"), std::u16string::npos);
  ds->Edit();
  EXPECT_EQ(CodeOf([&] { ds->AddFileBlob(data, u""); }), nxeInvalidParameter);
  EXPECT_EQ(ds->AddFileBlobEx(ds->FieldByName(u"ID"), u"/srv/file.bin"), nxeNotABlob);
  const size_t mark = Mark();
  ds->AddFileBlob(data, u"/srv/file.bin");
  // The field now names a new blob number and counts as modified.
  EXPECT_NE(NrOf(*ds, u"Data"), 100);
  EXPECT_TRUE(static_cast<TBlobField*>(data)->Modified());
  // The old blob was emptied and freed first.
  EXPECT_EQ(Requests(mark, {nxnmCursorBlobTruncate, nxnmCursorBlobTruncate + 0x200}), 1u);
  EXPECT_EQ(Requests(mark, {nxnmCursorBlobFree, nxnmCursorBlobFree + 0x200}), 1u);
  ds->Cancel();
  ds->Close();
}

TEST_F(DatasetBlobsTest, BlockReadingReadsWholeBlobsFromTheBatch) {
  UseDocs({{1, 1}, {2, 0}});
  // The byte offset of the Data field in the record, so that the handler places each batched blob
  // at that field.
  const size_t at = static_cast<size_t>(docs.FieldsDescriptor().FieldDescriptor(kData)->Offset());
  handler->Configure([&](testing::TTestCommandHandler& h) {
    // Record 1 carries "hello" in the batch and record 2 an empty blob.
    h.CursorRows[u"Docs"].blobs = {{'h', 'e', 'l', 'l', 'o'}, {}};
    h.CursorRows[u"Docs"].blobFieldOffset = at;
  });
  SetReduction(true);
  auto ds = Docs();
  ds->Open();
  // With block reading on and reduction set, the blob comes from the batch itself, so no blob-read
  // request goes out.
  ds->SetBlockReadSize(100000);
  const size_t mark = Mark();
  TnxMemoryStream stream;
  EXPECT_EQ(ds->ReadBlobIntoStreamEx(ds->FieldByName(u"Data"), &stream, false, false), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize())), "hello");
  EXPECT_EQ(BlobReadsSince(mark), 0u);
  ds->Next();
  // Record 2's empty batch blob reads back as empty.
  EXPECT_EQ(Read(*ds, u"Data"), "");
  ds->Close();
}

}  // namespace
}  // namespace revurov
