// Blob streams over the remote engine to the in-process server behind the
// test command handler: reading and writing the engine blob directly and
// through the cache, retries after a changed blob, the engine's 32-bit
// range, block-mode streams over a batch, memo conversion and freeing.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "blob_dataset_fixture.h"
#include "client/dataset_base/field_classes.h"
#include "engine/batch_stream.h"
#include "platform/rtl/endian.h"

namespace revurov {
namespace {

using testing::TBlobDataSet;

// The two request IDs counted as blob reads; the fixture's Requests sums each of them, since a
// blob request can also arrive in its record form.
constexpr TnxMsgID kBlobReads[] = {0x895, 0xA95};
// 2^32, the first position past the engine's 32-bit blob range; its low 32 bits are all zero.
constexpr int64_t k4G = int64_t{1} << 32;

class BlobStreamTest : public testing::BlobDatasetFixture {
protected:
  // Counts both blob-read IDs sent after aMark, so a test can prove a stream answered without
  // asking the server.
  size_t BlobReadsSince(size_t aMark) const { return Requests(aMark, {kBlobReads[0], kBlobReads[1]}); }
};

TEST_F(BlobStreamTest, NullBlobsReadNothingAndGetABlobOnFirstWrite) {
  struct Case {
    const char* what;
    bool zeroNotNull;
    bool cached;
  };
  // Three cases: a null Data field, a stored 0 whose null flag is clear, and a null field read
  // through a cached stream. All three must read as empty.
  for (const Case& c : {Case{"null", false, false}, Case{"stored 0, null flag clear", true, false},
                        Case{"null, cached", false, true}}) {
    SCOPED_TRACE(c.what);
    // ID 1 with all three blob numbers 0; DocRow applies zeroNotNull only to Data, writing the 0
    // so that the null flag is clear.
    UseDocs({{1, 0, 0, 0, c.zeroNotNull}});
    auto ds = Docs(c.cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    {
      auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
      EXPECT_EQ(stream->GetSize(), 0);
      char byte = 0;
      EXPECT_EQ(stream->Read(&byte, 1), 0);
      nxFreeBlobStream(stream);
    }
    ds->Edit();
    // bmReadWrite on a field with no blob must create one. NrOf then sees a nonzero number whose
    // server copy is "abc".
    auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmReadWrite);
    stream->WriteBuffer("abc", 3);
    nxFreeBlobStream(stream);
    const TnxBlobNr nr = NrOf(*ds, u"Data");
    EXPECT_NE(nr, 0);
    EXPECT_EQ(Blob(nr), "abc");
    // The field stays Modified after the stream is freed and only clears when Post writes the
    // record.
    EXPECT_TRUE(static_cast<TBlobField*>(ds->FieldByName(u"Data"))->Modified());
    ds->Post();
    EXPECT_FALSE(static_cast<TBlobField*>(ds->FieldByName(u"Data"))->Modified());
    ds->Close();
  }
}

TEST_F(BlobStreamTest, WriteStreamsReplaceTheWholeBlob) {
  struct Case {
    const char* what;
    bool cached;
    std::string written;
  };
  const Case cases[] = {
      {"uncached, shorter", false, "xy"},
      {"cached, shorter", true, "xy"},
      {"uncached, nothing written", false, ""},
      {"cached, nothing written", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Row 1's Data names blob 100, which holds ten bytes. Writing "xy" must leave "xy", not
    // "xy23456789".
    UseDocs({{1, 100}});
    SetBlob(100, "0123456789");
    auto ds = Docs(c.cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    ds->Edit();
    auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmWrite);
    // With nothing to write the stream is only opened in bmWrite and freed, which alone must empty
    // the blob.
    if (!c.written.empty()) stream->WriteBuffer(c.written.data(), static_cast<int64_t>(c.written.size()));
    nxFreeBlobStream(stream);
    // Checks the server's copy and then the dataset's own read, so the cached and uncached paths
    // both show the replacement.
    EXPECT_EQ(Blob(NrOf(*ds, u"Data")), c.written);
    EXPECT_EQ(Read(*ds, u"Data"), c.written);
    // Cancel discards the edit, so the next case starts from the unedited row that UseDocs
    // rebuilds.
    ds->Cancel();
    ds->Close();
  }
}

TEST_F(BlobStreamTest, SeekFromTheEndCountsBackFromTheLength) {
  std::string bytes(100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    UseDocs({{1, 100}});
    SetBlob(100, bytes);
    auto ds = Docs(cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
    // The blob is 100 bytes, so -10 from the end lands on 90. ReadAll then returns the ten bytes
    // 'm' through 'v' (i % 26 = 12..21).
    EXPECT_EQ(stream->Seek(-10, platform::TSeekOrigin::soEnd), 90);
    EXPECT_EQ(ReadAll(*stream), bytes.substr(90));
    EXPECT_EQ(stream->GetSize(), 100);
    nxFreeBlobStream(stream);
    ds->Close();
  }
}

TEST_F(BlobStreamTest, AReadFollowsAChangedBlobToItsNewNumber) {
  struct Case {
    const char* what;
    bool cached;
    // The renumbering is set after Open, so the dataset's buffer still names 100 when the read
    // starts.
    bool named;  // the engine names the new number; else the record read afresh holds it
  };
  const Case cases[] = {
      {"named, uncached", false, true},
      {"named, cached", true, true},
      {"record read again, uncached", false, false},
      {"record read again, cached", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseDocs({{1, 100}});
    SetBlob(100, "old");
    SetBlob(200, "new content");
    auto ds = Docs(c.cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.BlobRenumbered = {{100, c.named ? 200 : 0}};
      // With no successor named, only the row rewritten to hold 200 can lead the read to the new
      // blob.
      if (!c.named) h.CursorRows[u"Docs"].records[0] = DocRow({1, 200});
    });
    std::string read;
    EXPECT_EQ(CodeOf([&] { read = Read(*ds, u"Data"); }), 0u);
    EXPECT_EQ(read, "new content");
    // The dataset's current record is updated to the new number, not just the bytes that were
    // returned.
    EXPECT_EQ(NrOf(*ds, u"Data"), 200);
    ds->Close();
  }
}

TEST_F(BlobStreamTest, TwoAlternatingNumbersEndTheReadWith13058) {
  UseDocs({{1, 100}});
  SetBlob(100, "a");
  SetBlob(200, "b");
  // Set once for both loop passes: 100 names 200 and 200 names 100 back.
  handler->Configure([](testing::TTestCommandHandler& h) { h.BlobRenumbered = {{100, 200}, {200, 100}}; });
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    auto ds = Docs(cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    const size_t mark = Mark();
    std::u16string message;
    // The read ends with nxeBlobModified and the engine's text rather than cycling between the two
    // numbers.
    EXPECT_EQ(CodeOf([&] { Read(*ds, u"Data"); }, &message), nxeBlobModified);
    EXPECT_NE(message.find(u"BLOB has been modified."), std::u16string::npos);
    // Each number once: the second names the first again.
    EXPECT_EQ(BlobReadsSince(mark), 2u);
    ds->Close();
  }
}

TEST_F(BlobStreamTest, ARecordDeletedMeanwhileReadsEmpty) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    UseDocs({{1, 100}});
    SetBlob(100, "gone soon");
    auto ds = Docs(cached ? nxDataSetOption(dsoCachedBlobStreams) : 0);
    ds->Open();
    // The blob changed without naming a successor, and the record went
    // (its bookmark still finds the place where it stood).
    handler->Configure([](testing::TTestCommandHandler& h) {
      // 100 is marked changed with no successor, and the only row is removed from the cursor.
      h.BlobRenumbered = {{100, 0}};
      h.CursorRows[u"Docs"].records.erase(h.CursorRows[u"Docs"].records.begin());
    });
    auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
    EXPECT_EQ(ReadAll(*stream), "");
    EXPECT_EQ(stream->GetSize(), 0);
    nxFreeBlobStream(stream);
    // UseDocs rebuilds the rows but not BlobRenumbered, so this clear is what lets the next pass
    // read blob 100 unchanged.
    handler->Configure([](testing::TTestCommandHandler& h) { h.BlobRenumbered.clear(); });
    ds->Close();
  }
}

TEST_F(BlobStreamTest, PositionsOutsideTheEnginesRangeReadNothingAndRefuseWrites) {
  UseDocs({{1, 100}});
  SetBlob(100, "0123456789");
  auto ds = Docs();
  ds->Open();
  auto reader = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
  const size_t mark = Mark();
  char bytes[16] = {};
  // k4G wraps to 0 and k4G - 4 would cross 2^32 with an 8-byte read; -1 and the minimum are
  // negative. None of them may read.
  for (int64_t position : {k4G, k4G - 4, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(position);
    reader->SetPosition(position);
    // The low 32 bits of 2^32 are 0: without the check this read the start.
    EXPECT_EQ(reader->Read(bytes, 8), 0);
  }
  // The refusals happen in the client: no read request reaches the server.
  EXPECT_EQ(BlobReadsSince(mark), 0u);
  nxFreeBlobStream(reader);

  ds->Edit();
  auto writer = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmReadWrite);
  writer->SetPosition(k4G - 4);
  // 8 bytes from 2^32 - 4 would end past the range, so the write throws instead of writing its
  // first 4 bytes.
  EXPECT_EQ(CodeOf([&] { writer->Write("12345678", 8); }), nxeInvalidBlobOffset);
  EXPECT_EQ(CodeOf([&] { writer->SetSize(k4G); }), nxeInvalidBlobOffset);
  writer->SetPosition(k4G + 2);
  // Truncate at a position past 2^32 is refused like SetSize, and blob 100 keeps all ten bytes.
  EXPECT_EQ(CodeOf([&] { static_cast<TnxBaseBlobStream&>(*writer).Truncate(); }), nxeInvalidBlobOffset);
  nxFreeBlobStream(writer);
  EXPECT_EQ(Blob(100), "0123456789");
  ds->Cancel();
}

TEST_F(BlobStreamTest, CreationRefusesWithItsFourTexts) {
  UseDocs({{1, 100}});
  SetBlob(100, "x");
  struct Case {
    const char* what;
    std::u16string text;
  };
  // Five cases share four texts: a read-only field and the original-value request both use the
  // read-only message.
  const Case cases[] = {
      {"filtering", u"No access to field whilst DataSet is being filtered"},
      {"read-only", u"The field is readonly but BLOB stream is being opened for read/write access"},
      {"original value", u"The field is readonly but BLOB stream is being opened for read/write access"},
      {"not editing", u"The BLOB stream is being opened for read/write access but the DataSet is not being edited"},
      {"no buffer", u"No access to field buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = Docs();
    ds->Open();
    TField& field = *ds->FieldByName(u"Data");
    const std::string what = c.what;
    // Every case except "not editing" enters edit, so that only the condition it names causes the
    // refusal.
    if (what != "not editing") ds->Edit();
    if (what == "read-only") field.SetReadOnly(true);
    if (what == "no buffer") ds->noBuffer = true;
    std::u16string message;
    // These refusals carry error code 0, so each case is identified by its message text, which
    // CodeOf captures.
    EXPECT_EQ(CodeOf(
                  [&] {
                    if (what == "filtering") {
                      // The temporary dsFilter state lasts only for this block, so even a
                      // read-only stream is refused.
                      TDataSetTempState filter(*ds, dsFilter);
                      TnxBlobStream stream(field, bmRead);
                    } else {
                      // The third argument asks for the field's original value, which cannot be
                      // written.
                      TnxBlobStream stream(field, bmWrite, what == "original value");
                    }
                  },
                  &message),
              0u);
    EXPECT_NE(message.find(c.text), std::u16string::npos) << std::string(message.begin(), message.end());
    // Reset before Cancel and Close so that they see the real record buffer.
    ds->noBuffer = false;
    // A refused stream leaves no trace in the dataset.
    if (ds->State() == dsEdit) ds->Cancel();
    ds->Close();
  }
}

TEST_F(BlobStreamTest, AReadStreamRefusesChanges) {
  UseDocs({{1, 100}});
  SetBlob(100, "keep");
  auto ds = Docs();
  ds->Open();
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
  // Write on a read stream returns 0 without throwing, while SetSize and Truncate throw
  // nxeReadOnlyField.
  EXPECT_EQ(stream->Write("x", 1), 0);
  EXPECT_EQ(CodeOf([&] { stream->SetSize(0); }), nxeReadOnlyField);
  EXPECT_EQ(CodeOf([&] { static_cast<TnxBaseBlobStream&>(*stream).Truncate(); }), nxeReadOnlyField);
  nxFreeBlobStream(stream);
  EXPECT_EQ(Blob(100), "keep");
}

TEST_F(BlobStreamTest, FreeingRaisesAFlushErrorAfterTheStreamIsGone) {
  // The record names a blob the server does not have: emptying it fails.
  UseDocs({{1, 555}});
  // The stream is cached, so nothing reaches the engine until it is freed; freeing is therefore
  // where the missing blob 555 surfaces.
  auto ds = Docs(nxDataSetOption(dsoCachedBlobStreams));
  ds->Open();
  ds->Edit();
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmWrite);
  EXPECT_EQ(CodeOf([&] { nxFreeBlobStream(stream); }), nxeInvalidBlobHandle);
  // Even though freeing threw, the caller's pointer was reset, so the stream cannot be freed
  // twice.
  EXPECT_EQ(stream, nullptr);
  // No stream is left open to refuse the post.
  EXPECT_EQ(CodeOf([&] { ds->Cancel(); }), 0u);
}

TEST_F(BlobStreamTest, MemoStreamsShowTheDefaultCodePage) {
  // 0x88 is the euro sign in code page 1251, 0x80 in the default 1252.
  UseDocs({{1, 0, 300, 400}});
  // Memo is stored in code page 1251, so the server holds the 1251 byte for the euro sign.
  SetBlob(300, "A\x88" "B");
  // UTF-16LE "abc" followed by a lone byte of "d".
  SetBlob(400, std::string("a\0b\0c\0d", 7));
  auto ds = Docs();
  ds->Open();
  {
    TField& memo = *ds->FieldByName(u"Memo");
    // The memo stream owns the raw blob stream it wraps and converts what that stream reads.
    TnxMemoBlobStream stream(memo, std::make_unique<TnxBlobStream>(memo, bmRead), bmRead);
    EXPECT_EQ(ReadAll(stream), "A\x80" "B");
  }
  {
    // Seven bytes hold three whole characters.
    TField& wide = *ds->FieldByName(u"Wide");
    TnxMemoBlobStream stream(wide, std::make_unique<TnxBlobStream>(wide, bmRead), bmRead);
    EXPECT_EQ(ReadAll(stream), "abc");
  }
  ds->Edit();
  struct Case {
    const char* what;
    std::u16string field;
    std::string written;
    std::string stored;
  };
  const Case cases[] = {
      {"code page", u"Memo", "x\x80", "x\x88"},
      {"wide", u"Wide", "hi", std::string("h\0i\0", 4)},
      {"empty text", u"Memo", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TField& field = *ds->FieldByName(c.field);
    // Held as a platform::TStream so that nxFreeBlobStream, which takes that type, can free it.
    std::unique_ptr<platform::TStream> stream =
        std::make_unique<TnxMemoBlobStream>(field, std::make_unique<TnxBlobStream>(field, bmReadWrite), bmWrite);
    stream->Write(c.written.data(), static_cast<int64_t>(c.written.size()));
    nxFreeBlobStream(stream);
    // "x\x80" is stored as "x\x88" in 1251; "hi" becomes four UTF-16LE bytes; an empty write
    // leaves an empty blob.
    EXPECT_EQ(Blob(NrOf(*ds, c.field)), c.stored);
  }
  ds->Cancel();
}

// Block reading over a batch that carries the blobs.
class BlockModeBlobTest : public BlobStreamTest {
protected:
  void SetUp() override {
    // Row 1 names blob 1 and row 2 is null; the batch below carries "hello" for the first row and
    // nothing for the second.
    UseDocs({{1, 1}, {2, 0}});
    // The Data field's byte offset in a record; the handler is told it so that it can fill that
    // field in each batch row.
    const size_t at = static_cast<size_t>(docs.FieldsDescriptor().FieldDescriptor(kData)->Offset());
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorRows[u"Docs"].blobs = {{'h', 'e', 'l', 'l', 'o'}, {}};
      h.CursorRows[u"Docs"].blobFieldOffset = at;
    });
    SetReduction(true);
    ds = Docs();
    ds->Open();
    // A large block read size switches the open dataset into dsBlockRead, which the tests below
    // depend on.
    ds->SetBlockReadSize(100000);
    ASSERT_EQ(ds->State(), dsBlockRead);
  }
  void TearDown() override {
    ds->Close();
    SetReduction(false);
  }
  // The current entry's blob field, as the batch holds it.
  uint8_t* BlobField() const {
    return ds->BlockReadEntry().Record() + docs.FieldsDescriptor().FieldDescriptor(kData)->Offset();
  }

  testing::ComponentPtr<TBlobDataSet> ds;
};

TEST_F(BlockModeBlobTest, ReadsTheBlobFromTheBatch) {
  const size_t mark = Mark();
  auto stream = ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead);
  // In block-read state the dataset hands out a block-mode stream over the batch memory.
  ASSERT_NE(dynamic_cast<TnxBlockModeBlobStream*>(stream.get()), nullptr);
  char bytes[16] = {};
  EXPECT_EQ(stream->Read(bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes, 5), "hello");
  EXPECT_EQ(stream->Read(bytes, sizeof bytes), 0);
  // A position before the start reads nothing instead of the bytes before.
  EXPECT_EQ(stream->Seek(-3, platform::TSeekOrigin::soBeginning), -3);
  EXPECT_EQ(stream->Read(bytes, sizeof bytes), 0);
  // 5 - 2 gives 3, so the next Read returns the last two bytes, "lo".
  EXPECT_EQ(stream->Seek(-2, platform::TSeekOrigin::soEnd), 3);
  EXPECT_EQ(stream->Read(bytes, sizeof bytes), 2);
  EXPECT_EQ(stream->Write("x", 1), 0);
  EXPECT_EQ(CodeOf([&] { static_cast<TnxBaseBlobStream&>(*stream).Truncate(); }), nxeReadOnlyField);
  nxFreeBlobStream(stream);
  EXPECT_EQ(BlobReadsSince(mark), 0u);
  // A block-mode stream cannot be made writable, even when it is constructed directly.
  EXPECT_EQ(CodeOf([&] { TnxBlockModeBlobStream(*ds->FieldByName(u"Data"), bmReadWrite); }), nxeReadOnlyField);
}

TEST_F(BlockModeBlobTest, OffsetsAndLengthsOutsideTheBatchAreRefused) {
  const uint64_t size = ds->BlockReadAccess()->Size();
  int64_t original = 0;
  // The Data field in the batch holds an 8-byte offset into the batch memory; a 4-byte
  // little-endian length is stored at that offset.
  std::memcpy(&original, BlobField(), 8);
  struct Case {
    const char* what;
    int64_t offset;
    uint32_t length;  // written at the offset when it lies inside
  };
  // The first three cases fall outside the 4-byte length word, so only the field changes. The last
  // two keep the real offset and overwrite its length.
  const Case cases[] = {
      {"negative offset", -4, 0},
      {"offset past the batch", static_cast<int64_t>(size) + 16, 0},
      {"length word across the end", static_cast<int64_t>(size) - 2, 0},
      {"length past the end", original, 0x7FFFFFF0},
      {"length of 2^32 - 1", original, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(BlobField(), &c.offset, 8);
    uint8_t saved[4] = {};
    // Inside only when the whole 4-byte length word lies within the batch. For size - 2 this is
    // false, since size - 2 + 4 > size.
    const bool inside = c.offset >= 0 && static_cast<uint64_t>(c.offset) + 4 <= size;
    if (inside) {
      std::memcpy(saved, ds->BlockReadAccess()->Memory() + c.offset, 4);
      platform::StoreLE<uint32_t>(ds->BlockReadAccess()->Memory() + c.offset, c.length);
    }
    // Both CreateBlobStream and ReadBlobIntoStreamEx refuse with nxeMessageUnrecognized, and the
    // second writes nothing to out.
    EXPECT_EQ(CodeOf([&] { ds->CreateBlobStream(*ds->FieldByName(u"Data"), bmRead); }), nxeMessageUnrecognized);
    TnxMemoryStream out;
    EXPECT_EQ(ds->ReadBlobIntoStreamEx(ds->FieldByName(u"Data"), &out, false, false), nxeMessageUnrecognized);
    EXPECT_EQ(out.GetSize(), 0);
    if (inside) std::memcpy(ds->BlockReadAccess()->Memory() + c.offset, saved, 4);
  }
  std::memcpy(BlobField(), &original, 8);
  // With the offset and length restored, the blob reads "hello" again, so the refused attempts
  // left the batch intact.
  EXPECT_EQ(Read(*ds, u"Data"), "hello");
}

}  // namespace
}  // namespace revurov
