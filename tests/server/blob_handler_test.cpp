// The blob handlers of table cursors: the numbers GetBlobs reports, the
// null handler of tables without blobs, and the passthrough handler over a
// real blob engine, with linked blobs read through the link handler.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blob_link_source.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/field_types.h"
#include "lowlevel/errors/error_codes.h"
#include "server/blob_link_handler.h"
#include "server/blobs/null_blob_handler.h"
#include "server/blobs/passthrough_blob_handler.h"
#include "storage/transactions.h"
#include "support/blob_table.h"
#include "support/scripted_worker_cursor.h"
#include "support/server_fixture.h"

namespace revurov::testing {
namespace {

// Constructor argument of the TBlobTable behind every passthrough test's engine and transaction;
// the string is used as given.
constexpr std::u16string_view kSegmented = u"nx1xDefault";

// A cursor over a layout of three blob fields around an integer: A (0),
// N (1), B (2), C (3).
class BlobHandlerTest : public ServerFixture {
protected:
  // Opens the database under a fresh session, then lays out all four fields in the dictionary
  // before the cursor takes &dict. The record buffer is sized and initialised only after the last
  // field is added, and each test fills it.
  BlobHandlerTest() {
    Start();
    session = Open();
    TnxAbstractDatabase* opened = nullptr;
    // A failed open is recorded but does not stop the fixture; database can then stay null, which
    // the destructor checks before freeing.
    EXPECT_EQ(session->DatabaseOpen(opened, u"Path", u"#blobs", nullptr, omReadWrite, smShared, 1000), 0u);
    // The static_cast assumes the opened object is a TnxServerDatabase; nothing checks it.
    database = static_cast<TnxServerDatabase*>(opened);
    // Field numbers follow the order of adding: A is 0, N 1, B 2, C 3. The tests address fields by
    // these numbers, and the handler's blob fields are expected as {0, 2, 3}, which skips the
    // integer.
    fields().AddField(u"A", u"", nxtBlob, 0, 0, false);
    fields().AddField(u"N", u"", nxtInt32, 0, 0, false);
    fields().AddField(u"B", u"", nxtBlobMemo, 0, 0, false);
    fields().AddField(u"C", u"", nxtBlobGraphic, 0, 0, false);
    cursor.reset(nxCreateServerObject<ScriptedWorkerCursor>(database, 1000, omReadWrite, &dict).release());
    // Sized here because RecordLength covers the whole layout only once every field is added.
    record.assign(size_t(fields().RecordLength()), 0);
    fields().InitRecord(record.data());
  }
  // The cursor, made on database, is released first; the database is freed only if the open
  // produced one.
  ~BlobHandlerTest() override {
    cursor.reset();
    if (database) database->Free();
  }

  TnxFieldsDescriptor& fields() { return dict.FieldsDescriptor(); }
  // nullopt: the field is null; a number otherwise (0 included).
  void SetBlob(int32_t aField, std::optional<TnxBlobNr> aBlobNr) {
    if (aBlobNr) {
      fields().SetRecordField(aField, record.data(), &*aBlobNr);
    } else {
      fields().SetRecordField(aField, record.data(), nullptr);
    }
  }
  // A null field whose bytes still hold aBlobNr.
  void SetNullHolding(int32_t aField, TnxBlobNr aBlobNr) {
    // First marks the field null, then writes aBlobNr over its bytes at the field's offset. The
    // assert shows that the null flag survives the write. The resulting record has a null field
    // that still carries a live blob number, so AfterDelete can be shown to go by nullness and not
    // by the bytes.
    fields().SetRecordField(aField, record.data(), nullptr);
    std::memcpy(record.data() + fields().FieldDescriptor(aField)->Offset(), &aBlobNr, sizeof aBlobNr);
    ASSERT_TRUE(fields().IsRecordFieldNull(aField, record.data()));
  }
  // Builds the handler on the fixture's cursor and field layout. The GetBlobs tests pass no
  // engine. With no link handler, a linked blob's length is refused, as the link test expects.
  TnxServerObjectPtr<TnxPassthroughBlobHandler> Passthrough(TnxBaseBlobEngine* aEngine,
                                                            TnxBaseBlobLinkHandler* aLink = nullptr) {
    return nxCreateServerObject<TnxPassthroughBlobHandler>(cursor.get(), aEngine, aLink, &fields());
  }

  TnxServerSession* session = nullptr;
  TnxServerDatabase* database = nullptr;
  TnxDataDictionary dict;
  TnxServerObjectPtr<ScriptedWorkerCursor> cursor;
  std::vector<uint8_t> record;
};

// ---- GetBlobs ----

struct GetBlobsRow {
  const char* Name;
  std::optional<TnxBlobNr> A, B, C;
  // nullopt passes no mark array, so every blob field counts. Otherwise bit i of the first element
  // picks the i-th blob field in the order A, B, C: 0b101 gives {11, 13} and 0b010 gives {12}. An
  // empty vector marks nothing.
  std::optional<std::vector<int32_t>> Marked;
  // The room in the numbers array and the count passed in; on return, count must equal the number
  // of entries in Numbers.
  uint16_t Capacity;
  // False passes a null array, so Capacity only sets the count.
  bool WithRoom;
  uint32_t Result;
  std::vector<TnxBlobNr> Numbers;
};

TEST_F(BlobHandlerTest, GetBlobsReportsNonEmptyBlobsWithinTheRoomGiven) {
  // Traced rows: with three blobs and room for two, 11 and 12 are written, count comes back 2 and
  // the result is nxeOutOfRange. A single blob with a null array gives nxeOutOfRange and count 0.
  // A record with nothing to report succeeds even with no array and no room.
  const std::vector<GetBlobsRow> rows = {
      {"all three fit", 11, 12, 13, std::nullopt, 3, true, 0, {11, 12, 13}},
      {"more room than blobs", 11, 12, 13, std::nullopt, 9, true, 0, {11, 12, 13}},
      {"room for two fills two, then 9985", 11, 12, 13, std::nullopt, 2, true, nxeOutOfRange, {11, 12}},
      {"no room at all", 11, 12, 13, std::nullopt, 0, true, nxeOutOfRange, {}},
      {"null and zero are skipped", std::nullopt, 0, 13, std::nullopt, 1, true, 0, {13}},
      {"nothing to report needs no room", std::nullopt, 0, std::nullopt, std::nullopt, 0, false, 0, {}},
      {"a blob but no array", 11, std::nullopt, std::nullopt, std::nullopt, 5, false, nxeOutOfRange, {}},
      {"marked first and third", 11, 12, 13, std::vector<int32_t>{0b101}, 3, true, 0, {11, 13}},
      {"marked second only, room for one", 11, 12, 13, std::vector<int32_t>{0b010}, 1, true, 0, {12}},
      {"marked nothing", 11, 12, 13, std::vector<int32_t>{}, 3, true, 0, {}},
      {"a marked null is still skipped", std::nullopt, 12, 0, std::vector<int32_t>{0b111}, 1, true, 0, {12}},
  };
  // GetBlobs is exercised with no engine at all.
  auto handler = Passthrough(nullptr);
  for (const GetBlobsRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // Reinitialised for each row so no blob set by an earlier row carries over.
    fields().InitRecord(record.data());
    SetBlob(0, row.A);
    SetBlob(2, row.B);
    SetBlob(3, row.C);
    const int32_t n = 77;
    // N holds 77 so that a handler which took the integer field for a blob would report an extra
    // number.
    fields().SetRecordField(1, record.data(), &n);
    // One slot more than the room, every slot -1, so the slot at index Capacity catches a write
    // past the room.
    std::vector<TnxBlobNr> numbers(row.Capacity + 1, -1);
    // Goes in as the room and comes back as the number of blobs written.
    uint16_t count = row.Capacity;
    const uint32_t result = handler->GetBlobs(nullptr, record.data(), row.Marked ? &*row.Marked : nullptr, count,
                                              row.WithRoom ? numbers.data() : nullptr);
    EXPECT_EQ(result, row.Result);
    // ASSERT stops the row before numbers are compared against a wrong count.
    ASSERT_EQ(count, row.Numbers.size());
    for (size_t i = 0; i < row.Numbers.size(); ++i) EXPECT_EQ(numbers[i], row.Numbers[i]);
    if (row.WithRoom) {
      EXPECT_EQ(numbers[row.Capacity], -1) << "wrote beyond the room";
    }
  }
}

TEST_F(BlobHandlerTest, GetBlobsWithoutARecordIsAnInvalidParameter) {
  auto handler = Passthrough(nullptr);
  TnxBlobNr numbers[3] = {};
  uint16_t count = 3;
  EXPECT_EQ(handler->GetBlobs(nullptr, nullptr, nullptr, count, numbers), nxeInvalidParameter);
  // count is reset to 0 even though 3 went in.
  EXPECT_EQ(count, 0);
}

// ---- the null handler ----

TEST_F(BlobHandlerTest, NullHandlerReportsNoBlobsAndRefusesEveryBlobOperationByName) {
  auto handler = nxCreateServerObject<TnxNullBlobHandler>(cursor.get());
  TnxBaseBlobHandler& h = *handler;
  const TnxRecID rec{1, 1};
  TnxBlobNr nr = 5;
  bool flag = true;
  uint32_t length = 0;
  TStringStream stream;
  // Each row pairs an operation's name with a call of it, and the name must also appear in the
  // refusal message checked below.
  struct Row {
    const char* Operation;
    std::function<uint32_t()> Call;
  };
  const std::vector<Row> rows = {
      {"BlobCreate", [&] { return h.BlobCreate(nullptr, rec, 0, nr); }},
      {"BlobCreateFile", [&] { return h.BlobCreateFile(nullptr, rec, 0, u"f.bin", nr); }},
      {"BlobCreateLink", [&] { return h.BlobCreateLink(nullptr, rec, 0, u"Src", 3, nr); }},
      {"BlobDelete", [&] { return h.BlobDelete(nullptr, rec, 0, nr); }},
      {"BlobFree", [&] { return h.BlobFree(nullptr, rec, 0, nr, flag); }},
      {"BlobGetLength", [&] { return h.BlobGetLength(nullptr, rec, 0, false, nr, length); }},
      {"BlobModified", [&] { return h.BlobModified(nullptr, rec, 0, nr, flag); }},
      {"BlobRead", [&] { return h.BlobRead(nullptr, rec, 0, false, nr, 0, 4, stream, nullptr); }},
      {"BlobReplace", [&] { return h.BlobReplace(nullptr, rec, 0, nr, 0, nullptr); }},
      {"BlobTruncate", [&] { return h.BlobTruncate(nullptr, rec, 0, nr, 0); }},
      {"BlobWrite", [&] { return h.BlobWrite(nullptr, rec, 0, nr, 0, 1, "x"); }},
      {"GetBlobCacheInfos",
       [&] {
         // Starts with two entries so the check shows that the handler empties the list rather
         // than leaving it as given.
         TnxBlobCacheInfos infos(2);
         const uint32_t result = h.GetBlobCacheInfos(nullptr, rec, infos);
         EXPECT_TRUE(infos.empty());
         return result;
       }},
      {"BlobCacheFlushed", [&] { return h.BlobCacheFlushed(nullptr, rec, 0, nr, 6); }},
      {"BlobAddToCache", [&] { return h.BlobAddToCache(nullptr, rec, 0, nr, 1, "x"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Operation);
    EXPECT_EQ(row.Call(), nxeCapabilityNotSupported);
    // The message is checked after each call, so each refusal must set its own text naming the
    // operation and the handler.
    EXPECT_EQ(LastMessage(), std::string(row.Operation) + " not supported by TnxNullBlobHandler");
  }
  // None of the refused reads wrote a byte.
  EXPECT_EQ(stream.Bytes, "");

  // A non-null blob in field A: the null handler still reports none and sets count to 0.
  SetBlob(0, 11);
  TnxBlobNr numbers[2] = {};
  uint16_t count = 2;
  EXPECT_EQ(h.GetBlobs(nullptr, record.data(), nullptr, count, numbers), 0u);
  EXPECT_EQ(count, 0);
  // source starts non-empty so the test sees BlobIsLink clear it when answering false.
  std::u16string source = u"stale";
  TnxBlobNr sourceNr = 0;
  EXPECT_FALSE(h.BlobIsLink(nullptr, rec, 0, 11, source, sourceNr));
  EXPECT_EQ(source, u"");
  EXPECT_FALSE(h.BlobVerifyNr(nullptr, rec, 0, 11));
  EXPECT_FALSE(h.NeedNested());
  // Every record hook and the cancel answer 0.
  EXPECT_EQ(h.BeforeInsert(nullptr, record.data()), 0u);
  EXPECT_EQ(h.BeforeModify(nullptr, rec, record.data(), record.data()), 0u);
  EXPECT_EQ(h.AfterModify(nullptr, rec, record.data(), record.data()), 0u);
  EXPECT_EQ(h.AfterDelete(nullptr, rec, record.data()), 0u);
  EXPECT_EQ(h.BlobsCancel(nullptr, 1), 0u);
}

// ---- the passthrough handler ----

class PassthroughTest : public BlobHandlerTest {
protected:
  // Reads a whole blob in two steps: the length first, then a read of exactly that many bytes from
  // offset 0. A failed length returns an empty string and hands its code back through aResult. A
  // caller that passes no aResult has any failure counted against the test.
  std::string Read(TnxBaseBlobHandler& aHandler, TnxBlobNr aBlobNr, uint32_t* aResult = nullptr) {
    uint32_t length = 0;
    if (const uint32_t failed = aHandler.BlobGetLength(&blobs.Trans(), {}, 0, false, aBlobNr, length)) {
      EXPECT_NE(aResult, nullptr) << "length failed with " << failed;
      if (aResult) *aResult = failed;
      return {};
    }
    TStringStream stream;
    // aReadOld stays false because the passthrough handler refuses reads of old contents.
    const uint32_t result = aHandler.BlobRead(&blobs.Trans(), {}, 0, false, aBlobNr, 0, length, stream, nullptr);
    if (aResult) *aResult = result;
    return stream.Bytes;
  }
  // Adds the blob straight through the table, not the handler. No bytes are written for an empty
  // string, so Make("") leaves a created but empty blob.
  TnxBlobNr Make(const std::string& aBytes) {
    TnxBlobNr nr = blobs.Add();
    if (!aBytes.empty()) blobs.Write(nr, 0, aBytes);
    return nr;
  }

  // Each test gets its own blob table, whose engine and transaction every handler call shares.
  TBlobTable blobs{kSegmented};
};

TEST_F(PassthroughTest, CreatesWritesReadsTruncatesAndDeletesThroughTheEngine) {
  auto handler = Passthrough(&blobs.Engine());
  TnxBaseTransaction* trans = &blobs.Trans();
  TnxBlobNr nr = 0;
  ASSERT_EQ(handler->BlobCreate(trans, {1, 1}, 0, nr), 0u);
  // BlobCreate writes a fresh, nonzero number into nr.
  EXPECT_NE(nr, 0);
  ASSERT_EQ(handler->BlobWrite(trans, {1, 1}, 0, nr, 0, 11, "hello world"), 0u);
  EXPECT_EQ(Read(*handler, nr), "hello world");

  uint32_t length = 0;
  TStringStream part;
  // Three bytes from offset 6 of "hello world" are "wor"; length reports the full 11 bytes, not
  // the 3 read.
  EXPECT_EQ(handler->BlobRead(trans, {1, 1}, 0, false, nr, 6, 3, part, &length), 0u);
  EXPECT_EQ(part.Bytes, "wor");
  EXPECT_EQ(length, 11u);

  ASSERT_EQ(handler->BlobTruncate(trans, {1, 1}, 0, nr, 5), 0u);
  EXPECT_EQ(Read(*handler, nr), "hello");
  // The test expects true even for nr + 1, a number not created here.
  EXPECT_TRUE(handler->BlobVerifyNr(trans, {1, 1}, 0, nr + 1));
  std::u16string source = u"stale";
  TnxBlobNr sourceNr = 0;
  EXPECT_FALSE(handler->BlobIsLink(trans, {1, 1}, 0, nr, source, sourceNr));
  EXPECT_EQ(source, u"");

  // deleted starts true so a false answer is seen to be written.
  bool deleted = true;
  EXPECT_EQ(handler->BlobFree(trans, {1, 1}, 0, nr, deleted), 0u);
  EXPECT_FALSE(deleted) << "a blob holding bytes is not free";
  ASSERT_EQ(handler->BlobDelete(trans, {1, 1}, 0, nr), 0u);
  uint32_t result = 0;
  // After the delete, the length call fails and Read hands its code back through result instead of
  // failing the test.
  Read(*handler, nr, &result);
  EXPECT_NE(result, 0u) << "a deleted blob reads";

  TnxBlobNr empty = 0;
  // A created blob that was never written is reported free.
  ASSERT_EQ(handler->BlobCreate(trans, {1, 1}, 0, empty), 0u);
  EXPECT_EQ(handler->BlobFree(trans, {1, 1}, 0, empty, deleted), 0u);
  EXPECT_TRUE(deleted);
}

TEST_F(PassthroughTest, OriginalReadsModifiedAndChangesWithoutATransactionAreRefused) {
  auto handler = Passthrough(&blobs.Engine());
  const TnxBlobNr nr = Make("abc");
  uint32_t length = 0;
  TStringStream stream;
  // aReadOld true is refused for both read and length, each with its own message, and the stream
  // stays empty.
  EXPECT_EQ(handler->BlobRead(&blobs.Trans(), {}, 0, true, nr, 0, 3, stream, nullptr), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "BlobRead with aReadOld = True is not supported by TnxPassthroughBlobHandler");
  EXPECT_EQ(handler->BlobGetLength(&blobs.Trans(), {}, 0, true, nr, length), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "BlobGetLength with aReadOld = True is not supported by TnxPassthroughBlobHandler");
  EXPECT_EQ(stream.Bytes, "");
  bool changed = false;
  EXPECT_EQ(handler->BlobModified(&blobs.Trans(), {}, 0, nr, changed), nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "BlobModified not supported by TnxPassthroughBlobHandler");

  TnxBlobNr fresh = 0;
  bool deleted = false;
  // With a null transaction, every changing call answers nxeNoTransaction, and the read after
  // shows the blob still holds "abc".
  EXPECT_EQ(handler->BlobCreate(nullptr, {}, 0, fresh), nxeNoTransaction);
  EXPECT_EQ(handler->BlobWrite(nullptr, {}, 0, nr, 0, 1, "x"), nxeNoTransaction);
  EXPECT_EQ(handler->BlobTruncate(nullptr, {}, 0, nr, 0), nxeNoTransaction);
  EXPECT_EQ(handler->BlobDelete(nullptr, {}, 0, nr), nxeNoTransaction);
  EXPECT_EQ(handler->BlobFree(nullptr, {}, 0, nr, deleted), nxeNoTransaction);
  EXPECT_EQ(handler->BlobCreateLink(nullptr, {}, 0, u"Src", 1, fresh), nxeNoTransaction);
  EXPECT_EQ(Read(*handler, nr), "abc");
  // A 3-byte write from a null buffer is refused with nxeInvalidParameter and leaves the bytes as
  // they were.
  EXPECT_EQ(handler->BlobWrite(&blobs.Trans(), {}, 0, nr, 0, 3, nullptr), nxeInvalidParameter);
  EXPECT_EQ(Read(*handler, nr), "abc");
}

TEST_F(PassthroughTest, AnEngineFailureIsTheOperationsCode) {
  auto handler = Passthrough(&blobs.Engine());
  const TnxBlobNr missing = 0x7FFF0;
  uint32_t length = 0;
  // The engine's failure comes back as the operation's result and leaves a message.
  const uint32_t result = handler->BlobGetLength(&blobs.Trans(), {}, 0, false, missing, length);
  EXPECT_NE(result, 0u);
  EXPECT_NE(LastMessage(), "");
  EXPECT_NE(handler->BlobWrite(&blobs.Trans(), {}, 0, missing, 0, 1, "x"), 0u);
}

struct ReplaceRow {
  const char* Name;
  std::optional<std::string> Before;  // nullopt: blob number 0
  std::string With;
  // True when BlobReplace must turn nr 0 into a new number; otherwise nr must come back unchanged.
  bool MakesABlob;
};

TEST_F(PassthroughTest, BlobReplaceLeavesExactlyTheNewBytes) {
  // The shorter row checks that the old tail goes: "abc" over "hello world" must read back exactly
  // "abc", not "abclo world". Empty on number 0 leaves nr 0, so there is nothing to read back.
  const std::vector<ReplaceRow> rows = {
      {"new blob for number 0", std::nullopt, "abc", true},
      {"shorter replaces longer", std::string("hello world"), "abc", false},
      {"longer replaces shorter", std::string("hi"), "longer text", false},
      {"empty empties an existing blob", std::string("hello"), "", false},
      {"empty on number 0 does nothing", std::nullopt, "", false},
  };
  auto handler = Passthrough(&blobs.Engine());
  for (const ReplaceRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TnxBlobNr before = row.Before ? Make(*row.Before) : 0;
    TnxBlobNr nr = before;
    // nr is in and out: BlobReplace may set it when it was 0.
    ASSERT_EQ(handler->BlobReplace(&blobs.Trans(), {}, 0, nr, uint32_t(row.With.size()), row.With.data()), 0u);
    if (row.MakesABlob) {
      EXPECT_NE(nr, 0);
    } else {
      EXPECT_EQ(nr, before);
    }
    // Skipped only when nr stayed 0, the one case with no blob behind it.
    if (nr != 0) {
      EXPECT_EQ(Read(*handler, nr), row.With);
    }
  }
}

TEST_F(PassthroughTest, AfterDeleteDeletesOnlyTheRecordsNonEmptyBlobs) {
  auto handler = Passthrough(&blobs.Engine());
  const TnxBlobNr owned = Make("owned");
  const TnxBlobNr heldByNull = Make("kept");
  SetBlob(0, owned);
  // Field B is null but its bytes hold heldByNull; field C is non-null and holds 0.
  SetNullHolding(2, heldByNull);
  SetBlob(3, 0);
  // The blob fields listed by number, with N at 1 left out.
  ASSERT_EQ(handler->BlobFields(), (TnxBlobFields{0, 2, 3}));
  // Only A's blob may go: the null field is skipped despite the live number in its bytes, and 0
  // names no blob.
  EXPECT_EQ(handler->AfterDelete(&blobs.Trans(), {1, 1}, record.data()), 0u);
  uint32_t result = 0;
  Read(*handler, owned, &result);
  EXPECT_NE(result, 0u) << "the record's blob survived";
  EXPECT_EQ(Read(*handler, heldByNull), "kept");
  // A walk without failure leaves the transaction state at 0.
  EXPECT_EQ(blobs.Trans().CheckState(), 0u);
  EXPECT_EQ(handler->AfterDelete(&blobs.Trans(), {1, 1}, nullptr), nxeInvalidParameter);
}

TEST_F(PassthroughTest, AfterDeleteStopsAtTheFirstFailureAndMarksTheTransactionCorrupted) {
  auto handler = Passthrough(&blobs.Engine());
  const TnxBlobNr later = Make("later");
  SetBlob(0, 0x7FFF0);  // no such blob
  SetBlob(2, later);
  // A's missing blob fails first. The handler must return that failure, mark the transaction
  // nxeTransactionCorrupt and leave B's blob untouched, still readable as "later".
  const uint32_t result = handler->AfterDelete(&blobs.Trans(), {1, 1}, record.data());
  EXPECT_NE(result, 0u);
  EXPECT_EQ(blobs.Trans().CheckState(), nxeTransactionCorrupt);
  EXPECT_EQ(Read(*handler, later), "later") << "the walk went on after the failure";
}

TEST_F(PassthroughTest, LinkedBlobsAreReadThroughTheLinkHandler) {
  SourceTables sources(database);
  // Table Src holds blob 5 with 12 bytes; the link handler reaches it through the sources' opener.
  sources.Add(u"Src", {{5, "linked bytes"}});
  auto link = nxCreateServerObject<TnxBlobLinkHandler>(database, sources.Opener());
  auto handler = Passthrough(&blobs.Engine(), link.get());
  TnxBlobNr nr = 0;
  // Creates a blob in this engine that links to blob 5 of Src.
  ASSERT_EQ(handler->BlobCreateLink(&blobs.Trans(), {}, 0, u"Src", 5, nr), 0u);
  std::u16string source;
  TnxBlobNr sourceNr = 0;
  EXPECT_TRUE(handler->BlobIsLink(&blobs.Trans(), {}, 0, nr, source, sourceNr));
  EXPECT_EQ(source, u"Src");
  EXPECT_EQ(sourceNr, 5);
  EXPECT_EQ(Read(*handler, nr), "linked bytes");
  uint32_t length = 0;
  TStringStream part;
  // Five bytes from offset 7 of "linked bytes" are "bytes"; length reports the source's full 12.
  EXPECT_EQ(handler->BlobRead(&blobs.Trans(), {}, 0, false, nr, 7, 5, part, &length), 0u);
  EXPECT_EQ(part.Bytes, "bytes");
  EXPECT_EQ(length, 12u);

  auto unlinked = Passthrough(&blobs.Engine());
  // Over the same engine but with no link handler, the linked blob's length is refused with
  // nxeCapabilityNotSupported.
  EXPECT_EQ(unlinked->BlobGetLength(&blobs.Trans(), {}, 0, false, nr, length), nxeCapabilityNotSupported);
  link.reset();
}

}  // namespace
}  // namespace revurov::testing
