/*
 * Exercises the access object a cursor builds over a batch stream. The stream starts with an
 * 8-byte header holding an inner error and an entry count. Each entry then starts with a size
 * word, where bit nxBatchHasResult puts a result code first, and holds either a record with its
 * bookmark and blob areas or a cache-valid identity with blob offsets. An invalid list may follow
 * the last entry. The fixture sets up an in-memory engine and builds streams byte by byte with
 * BatchStreamBytes, AddRecord and Finish, then hands copies to CreateBatchStreamAccess. Tests walk
 * entries, read blob areas, feed broken bytes, run the server-side cache checks that rewrite
 * entries in place, and replay the result on the client.
 */
#include "engine/batch_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "support/engine_fixture.h"
#include "support/memory_engine.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

// Field numbers of the "Orders" layout; Bin is blob index 0, Memo 1.
enum : int32_t { bsRefNr, bsInsertLSN, bsModifyLSN, bsCount, bsBin, bsMemo };

// Each option sets bit 1 << option. The cast to uint8_t keeps only the low eight bits, so only
// enumerators 0 through 7 can be represented in the mask.
constexpr TnxRecordGetBatchExOptions StreamOpt(std::initializer_list<TnxRecordGetBatchExOption> aOptions) {
  TnxRecordGetBatchExOptions result = 0;
  for (TnxRecordGetBatchExOption option : aOptions) result |= uint8_t(1u << option);
  return result;
}
// Embedded blob data plus the blob number after each area; the option set most blob tests pass.
constexpr TnxRecordGetBatchExOptions kBlobs = StreamOpt({gboBlobs, gboBlobNrs});

// Little-endian bytes written field by field, as the layout tables say.
struct BatchStreamBytes {
  // Public so that tests can truncate the stream or flip single bytes directly when breaking a
  // layout.
  std::vector<uint8_t> b;
  size_t Size() const { return b.size(); }
  BatchStreamBytes& U16(uint16_t aValue) { return Put(&aValue, 2); }
  BatchStreamBytes& U32(uint32_t aValue) { return Put(&aValue, 4); }
  BatchStreamBytes& I32(int32_t aValue) { return Put(&aValue, 4); }
  BatchStreamBytes& I64(int64_t aValue) { return Put(&aValue, 8); }
  BatchStreamBytes& Raw(const std::vector<uint8_t>& aBytes) {
    b.insert(b.end(), aBytes.begin(), aBytes.end());
    return *this;
  }
  BatchStreamBytes& Text(const std::string& aText) {
    b.insert(b.end(), aText.begin(), aText.end());
    return *this;
  }
  // resize value-initialises the new bytes, so this appends aCount zero bytes; it is used for
  // padding and for empty offset slots.
  BatchStreamBytes& Zero(size_t aCount) {
    b.resize(b.size() + aCount);
    return *this;
  }
  // Overwrites four bytes in place and does no bounds check, so aAt + 4 must not exceed Size().
  // Finish uses it for the count at offset 4, and tests use it for size words and blob field
  // offsets.
  void SetU32(size_t aAt, uint32_t aValue) { platform::StoreU32(b.data() + aAt, aValue); }
  uint32_t U32At(size_t aAt) const { return platform::LoadU32(b.data() + aAt); }

private:
  // Appends the value's in-memory bytes, aSize of them, in host order.
  BatchStreamBytes& Put(const void* aValue, size_t aSize) {
    const auto* p = static_cast<const uint8_t*>(aValue);
    b.insert(b.end(), p, p + aSize);
    return *this;
  }
};

// One blob area of a record entry.
struct Area {
  // Field number of the blob field whose value AddRecord replaces with the area's stream offset.
  int32_t field;
  std::string data;
  // Written as eight bytes after the data only when AddRecord is called with aBlobNrs set.
  int64_t blobNr;
};

// Fixture owning two dictionaries, a memory engine, a session, a database and a default cursor on
// "Orders". rl is that cursor's record length, which every helper uses to size records.
class BatchStreamTest : public ::testing::Test {
protected:
  // Fields are added in the order of the bs... enum, because tests address them by those numbers.
  // "Plain" gets only RefNr and Count, so it has no blob fields at all.
  BatchStreamTest() {
    TnxFieldsDescriptor& fields = orders.FieldsDescriptor();
    fields.AddField(u"RefNr", u"", nxtRefNr, 0, 0, false);
    // Both LSN fields get the next-LSN default. The first-letter test turns on apply-on-modify for
    // ModifyLSN only.
    for (const char16_t* name : {u"InsertLSN", u"ModifyLSN"})
      fields.AddField(name, u"", nxtInt64, 0, 0, false)
          ->AddDefaultValue(&TnxNextLSNDefaultValueDescriptor::ClassInfo())
          ->SetApplyOnModify(name[0] == u'M');
    fields.AddField(u"Count", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Bin", u"", nxtBlob, 0, 0, false);
    fields.AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
    plain.FieldsDescriptor().AddField(u"RefNr", u"", nxtRefNr, 0, 0, false);
    plain.FieldsDescriptor().AddField(u"Count", u"", nxtInt32, 0, 0, false);
    // Layouts stores pointers to the member dictionaries. Members are destroyed in reverse order,
    // so engine goes before plain and orders and never outlives them.
    engine->Tables.insert({u"Orders", u"Plain"});
    engine->Layouts = {{u"Orders", &orders}, {u"Plain", &plain}};
    session = engine->OpenMemory();
    TnxAbstractDatabase* opened = nullptr;
    // DatabaseOpen answers 0 on success and returns the database through the reference, which the
    // memory engine's type is then cast back to.
    EXPECT_EQ(session->DatabaseOpen(opened, u"Name", u"Data", nullptr, omReadWrite, smShared, 0), 0u);
    database = static_cast<MemoryDatabase*>(opened);
    cursor = Cursor();
    rl = cursor->RecordLength();
  }

  // Opens a cursor on a table of the shared database and marks it cacheable before use. Tests call
  // it again when they need a second cursor, as a blob cache or for the "Plain" layout.
  MemoryCursor* Cursor(std::u16string_view aTable = u"Orders") {
    MemoryCursor* result = database->OpenCursor(aTable);
    EXPECT_NE(result, nullptr);
    result->MakeCacheable();
    return result;
  }

  // A record of the layout; blob fields null unless set.
  std::vector<uint8_t> Rec(int64_t aRefNr, int64_t aModifyLSN, int32_t aCount = 0) {
    // Fields are written into a buffer four bytes longer than a record; only the first rl bytes
    // are kept afterwards. InsertLSN stays as RecordBufferClear left it.
    std::vector<uint8_t> record(rl + 4);
    cursor->RecordBufferClear(record.data());
    cursor->FieldsDescriptor()->SetRecordField(bsRefNr, record.data(), &aRefNr);
    cursor->FieldsDescriptor()->SetRecordField(bsModifyLSN, record.data(), &aModifyLSN);
    cursor->FieldsDescriptor()->SetRecordField(bsCount, record.data(), &aCount);
    record.resize(rl);
    return record;
  }
  // Same widening as Rec: the record is copied into an rl + 4 buffer, the 64-bit value is written
  // there, and rl bytes are copied back so aRecord keeps its size. A value of 0 gives a blob field
  // that is zero but not null.
  void SetField(std::vector<uint8_t>& aRecord, int32_t aField, int64_t aValue) {
    std::vector<uint8_t> buffer(aRecord);
    buffer.resize(rl + 4);
    cursor->FieldsDescriptor()->SetRecordField(aField, buffer.data(), &aValue);
    std::memcpy(aRecord.data(), buffer.data(), rl);
  }
  // Loads eight little-endian bytes at the field's offset whatever the field's type. For the
  // 32-bit Count field the upper half comes from the bytes after it, which is why the Count check
  // masks the result to 32 bits.
  int64_t Field(const uint8_t* aRecord, int32_t aField) {
    return platform::LoadLE<int64_t>(aRecord + cursor->FieldsDescriptor()->FieldDescriptor(aField)->Offset());
  }

  // A header; the count is patched by Finish.
  static BatchStreamBytes Header(uint32_t aInnerError = 0) {
    // Inner error at offset 0, entry count 0 at offset 4. Finish later overwrites the count with
    // the number of entries appended.
    return std::move(BatchStreamBytes().U32(aInnerError).I32(0));
  }
  // A record entry: record, bookmark, then its blob areas, whose offsets
  // go into the record's blob fields. Returns the entry's offset.
  size_t AddRecord(BatchStreamBytes& aStream, std::vector<uint8_t> aRecord, const std::vector<Area>& aAreas = {},
                   const std::vector<uint8_t>& aBookmark = {}, bool aBlobNrs = true) {
    // Area offsets are absolute positions in the stream. Example with base 8, no bookmark and one
    // "blob" area with a number: the first area starts at 12 + rl, which is stored in the Bin
    // field, and at advances by 4 + 4 + 8 to 28 + rl.
    const size_t base = aStream.Size();
    size_t at = base + 4 + aRecord.size() + aBookmark.size();
    for (const Area& area : aAreas) {
      SetField(aRecord, area.field, int64_t(at));
      at += 4 + area.data.size() + (aBlobNrs ? 8 : 0);
    }
    // The size word excludes its own four bytes and carries no nxBatchHasResult bit, so this is a
    // plain record entry; with the example above it is rl + 16. The bookmark sits between the
    // record and the first area.
    aStream.U32(uint32_t(at - base - 4)).Raw(aRecord).Raw(aBookmark);
    for (const Area& area : aAreas) {
      aStream.U32(uint32_t(area.data.size())).Text(area.data);
      if (aBlobNrs) aStream.I64(area.blobNr);
    }
    // Counts entries for Finish. Tests that write entries by hand must bump entries themselves, as
    // several do right after each hand-written entry.
    ++entries;
    return base;
  }
  // Patches the count at offset 4 and resets the counter, so the next stream starts from zero.
  // Bytes appended after this call, such as an invalid list, are not counted.
  void Finish(BatchStreamBytes& aStream) {
    aStream.SetU32(4, entries);
    entries = 0;
  }

  // Each call copies the bytes into a new memory stream and gives the cursor ownership of it.
  // Mutating the access never touches the BatchStreamBytes it came from, and two accesses over the
  // same bytes are independent. Empty input leaves the stream empty.
  std::unique_ptr<TnxBatchStreamAccess> Access(const BatchStreamBytes& aStream, TnxRecordGetBatchExOptions aOptions,
                                               MemoryCursor* aCursor = nullptr) {
    auto stream = std::make_unique<TnxMemoryStream>(-1);
    if (aStream.Size()) stream->Write(aStream.b.data(), int64_t(aStream.Size()));
    return (aCursor ? aCursor : cursor)->CreateBatchStreamAccess(std::move(stream), aOptions);
  }
  // Snapshot of the access's current bytes. It is used to carry a server's rewritten stream to a
  // client access, and to check that a refused edit changed nothing.
  static std::vector<uint8_t> Contents(TnxBatchStreamAccess& aAccess) {
    return {aAccess.Memory(), aAccess.Memory() + aAccess.Size()};
  }

  // Declared first, so it is destroyed after the dictionaries and the engine.
  TnxDictionaryStartupGuard library;
  TnxDataDictionary orders, plain;
  ComponentPtr<MemoryEngine> engine{new MemoryEngine(nullptr)};
  MemorySession* session = nullptr;
  MemoryDatabase* database = nullptr;
  MemoryCursor* cursor = nullptr;
  uint32_t rl = 0;
  // Entries appended to the stream under construction since the last Finish.
  uint32_t entries = 0;
};

// ---- creation ----

TEST_F(BatchStreamTest, CreationTrimsOptionsAndTakesTheStreamOnlyWhenMade) {
  // No blob fields: no embedded blobs, so no blob numbers either.
  MemoryCursor* plainCursor = Cursor(u"Plain");
  // The "Plain" layout has no blob fields, so the access drops both blob options and Options()
  // reads 0.
  auto access = Access(Header(), kBlobs, plainCursor);
  EXPECT_EQ(access->Options(), 0);
  // gboBlobNrs without gboBlobs is dropped as well, while gboBackwards is kept.
  access = Access(Header(), StreamOpt({gboBlobNrs, gboBackwards}));
  EXPECT_EQ(access->Options(), StreamOpt({gboBackwards}));
  EXPECT_EQ(access->RecordLength(), rl);
  EXPECT_EQ(access->BookmarkSize(), 0u);

  // A nil stream gets one of its own.
  access = cursor->CreateBatchStreamAccess(nullptr, 0);
  EXPECT_EQ(access->Size(), 0u);
  EXPECT_FALSE(access->Reset(false));

  // The bookmark size the cursor cannot give fails the creation; the
  // caller keeps its stream.
  auto stream = std::make_unique<TnxMemoryStream>(-1);
  TnxMemoryStream* kept = stream.get();
  // The cursor's bookmark size is not usable here, so creation throws. std::move alone only casts,
  // and the unique_ptr still holds the stream because the throwing call never took it.
  EXPECT_THROW(cursor->CreateBatchStreamAccess(std::move(stream), StreamOpt({gboBookmarks})), EnxBaseException);
  EXPECT_EQ(stream.get(), kept);
  cursor->BookmarkSize = 6;
  // With a bookmark size of 6, creation succeeds: the access takes ownership of the very same
  // stream object and reports that size.
  access = cursor->CreateBatchStreamAccess(std::move(stream), StreamOpt({gboBookmarks}));
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(&access->Stream(), kept);
  EXPECT_EQ(access->BookmarkSize(), 6u);
}

// ---- headers and the invalid list of an empty batch ----

TEST_F(BatchStreamTest, ResetOfHeadersWithoutEntries) {
  struct Case {
    const char* name;
    BatchStreamBytes stream;
    uint32_t innerError;
    std::vector<TnxRecordCacheInfo> invalid;
    bool hasList;
  };
  // The header is 8 bytes, so the 7-byte case has no header and reports inner error 0 although its
  // first word is 77. An invalid list after a zero count needs a 4-byte count and 16 bytes per
  // identity. Exactly 12 bytes is not read as a list, while 13 bytes with count 0 is. Lists that
  // are cut off, or that have a negative count, are ignored.
  const Case cases[] = {
      {"7 bytes", std::move(BatchStreamBytes().U32(77).U16(1).Zero(1)), 0, {}, false},
      {"empty stream", BatchStreamBytes(), 0, {}, false},
      {"header only", std::move(BatchStreamBytes().U32(9986).I32(0)), 9986, {}, false},
      {"count 0, two invalid identities",
       std::move(BatchStreamBytes().U32(0).I32(0).I32(2).I64(5).I64(50).I64(-6).I64(60)), 0, {{5, 50}, {-6, 60}}, true},
      {"count 0, an empty invalid list", std::move(BatchStreamBytes().U32(0).I32(0).I32(0).Zero(1)), 0, {}, true},
      {"exactly 12 bytes: no list", std::move(BatchStreamBytes().U32(0).I32(0).I32(0)), 0, {}, false},
      {"a list that does not fit is ignored",
       std::move(BatchStreamBytes().U32(0).I32(0).I32(2).I64(5).I64(50).I64(6)), 0, {}, false},
      {"a negative list count is ignored", std::move(BatchStreamBytes().U32(0).I32(0).I32(-1).Zero(16)), 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = Access(c.stream, 0);
    // With no entries, Reset answers false in every case, and none of them counts as an error.
    EXPECT_FALSE(access->Reset(false));
    EXPECT_EQ(access->InnerError(), c.innerError);
    EXPECT_EQ(access->HasInvalidList(), c.hasList);
    const TnxRecordCacheInfos invalid = access->InvalidInfos();
    ASSERT_EQ(invalid.size(), c.invalid.size());
    for (size_t i = 0; i < invalid.size(); ++i) {
      EXPECT_EQ(invalid[i].rciRefNr, c.invalid[i].rciRefNr);
      EXPECT_EQ(invalid[i].rciModifyLSN, c.invalid[i].rciModifyLSN);
    }
    TnxBatchStreamEntry entry;
    EXPECT_FALSE(access->Next(entry));
    // A failed Next leaves the entry tied to no access.
    EXPECT_EQ(entry.bseBatchAccess, nullptr);
    EXPECT_EQ(access->Error(), 0u);
  }
  auto shortStream = Access(BatchStreamBytes().U32(77).U16(1).Zero(1), 0);
  EXPECT_EQ(shortStream->Count(), 0);
  // A stream shorter than a header has nowhere to store the inner error, so its first word stays
  // 77.
  shortStream->SetInnerError(5);  // not stored: no header
  EXPECT_EQ(platform::LoadU32(shortStream->Memory()), 77u);
}

// A count the bytes cannot back is refused before the walk computes
// anything from it (INT_MIN once overflowed the index of the last entry).
TEST_F(BatchStreamTest, ResetRefusesCountsTheBytesCannotHold) {
  BatchStreamBytes twoEntries = Header();
  AddRecord(twoEntries, Rec(1, 10));
  AddRecord(twoEntries, Rec(2, 20));
  Finish(twoEntries);
  // Each entry needs at least its 4-byte size word, so the bytes after the header can back at most
  // (size − 8) / 4 entries. Counts above that, and negative ones, are refused.
  const int32_t room = int32_t((twoEntries.Size() - 8) / 4);
  struct Case {
    const char* name;
    BatchStreamBytes stream;
    int32_t count;
    bool refused;
  };
  const Case cases[] = {
      {"lowest count", twoEntries, INT32_MIN, true},
      {"count -1", twoEntries, -1, true},
      {"negative count with an invalid list after it",
       std::move(BatchStreamBytes().U32(0).I32(0).I32(1).I64(1).I64(2)), -3, true},
      {"highest count", twoEntries, INT32_MAX, true},
      {"one entry more than size words fit", twoEntries, room + 1, true},
      {"header only with a count", Header(), 1, true},
      {"as many entries as size words fit", twoEntries, room, false},
      {"the entries there are", twoEntries, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchStreamBytes bytes = c.stream;
    // The count word is overwritten, so one stream serves every case.
    bytes.SetU32(4, uint32_t(c.count));
    auto access = Access(bytes, 0);
    EXPECT_EQ(access->Reset(false), !c.refused);
    // Count reports the stored value even when Reset refused it.
    EXPECT_EQ(access->Count(), c.count);
    TnxBatchStreamEntry entry;
    // read stops at 5 so that a walk which never ends cannot hang the test.
    int read = 0;
    while (access->Next(entry) && read < 5) ++read;
    // On a refused count, nothing is read and the error is set. Any invalid list after the header
    // is dropped, even one that would fit.
    if (c.refused) {
      EXPECT_EQ(read, 0);
      EXPECT_EQ(access->Error(), nxeMessageUnrecognized);
      EXPECT_FALSE(access->HasInvalidList());
      EXPECT_TRUE(access->InvalidInfos().empty());
    } else {
      EXPECT_EQ(read, 2);
      // A count up to room passes Reset but claims more entries than exist. The walk reads the two
      // real ones and then fails on the bytes after them.
      EXPECT_EQ(access->Error(), c.count == 2 ? 0u : nxeMessageUnrecognized);
    }
    // Clear and Reset start afresh.
    access->Clear(false);
    EXPECT_EQ(access->Error(), 0u);
  }
}

TEST_F(BatchStreamTest, ClearKeepsOnlyAHeaderWithItsError) {
  struct Case {
    const char* name;
    BatchStreamBytes stream;
    bool keep;
    uint64_t size;
    uint32_t innerError;
  };
  BatchStreamBytes withEntry = Header(9986);
  AddRecord(withEntry, Rec(1, 10));
  Finish(withEntry);
  // Clear(true) keeps an 8-byte header with count 0 only when there is a nonzero inner error to
  // keep. A 4-byte stream holding just an error grows to a full header. A zero error, or fewer
  // than 4 bytes, leaves an empty stream.
  const Case cases[] = {
      {"keeps inner error 9986", withEntry, true, 8, 9986},
      {"no error to keep", std::move(Header().I32(0)), true, 0, 0},
      {"not asked to keep", withEntry, false, 0, 0},
      {"4 bytes of error grow to a header", std::move(BatchStreamBytes().U32(12)), true, 8, 12},
      {"3 bytes", std::move(BatchStreamBytes().U16(1).Zero(1)), true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = Access(c.stream, 0);
    access->Clear(c.keep);
    EXPECT_EQ(access->Size(), c.size);
    EXPECT_EQ(access->InnerError(), c.innerError);
    EXPECT_EQ(access->Count(), 0);
    EXPECT_FALSE(access->Reset(false));
  }
}

TEST_F(BatchStreamTest, EntriesOfAnotherAccessOrKeptPastAClearReadNothing) {
  BatchStreamBytes stream = Header();
  AddRecord(stream, Rec(1, 10), {{bsBin, "blob", 5}});
  // A hand-written cache-valid entry: size word with the flag, then the result code, then a
  // 20-byte identity of RefNr 2, ModifyLSN 20 and index 0.
  stream.U32((4 + 20) | nxBatchHasResult).U32(nxBatchCacheIsValid).I64(2).I64(20).I32(0);
  ++entries;
  Finish(stream);
  auto access = Access(stream, kBlobs);
  ASSERT_TRUE(access->Reset(false));
  TnxBatchStreamEntry record, cacheValid;
  ASSERT_TRUE(access->Next(record));
  ASSERT_TRUE(access->Next(cacheValid));
  // A second access over the same bytes, so that its entries can be offered to the first one.
  auto source = Access(stream, kBlobs);
  ASSERT_TRUE(source->Reset(false));
  TnxBatchStreamEntry from;
  ASSERT_TRUE(source->Next(from));
  // Another access's entry is not read with this one's layout.
  TnxBatchBlobAccess foreign;
  // Entries remember the access that read them. Another access refuses them with
  // nxeMessageUnrecognized even where the layout would match, while their own access reads them.
  EXPECT_FALSE(access->GetBlobAccess(from, bsBin, foreign));
  EXPECT_EQ(foreign.bbaResult, nxeMessageUnrecognized);
  EXPECT_TRUE(source->GetBlobAccess(from, bsBin, foreign));
  // After Clear, entries read before it point at nothing. Every call below refuses them or returns
  // nothing.
  access->Clear(false);
  EXPECT_EQ(record.Record(), nullptr);
  TnxIndexedRecordCacheInfo info;
  EXPECT_FALSE(cacheValid.CacheInfo(info));
  TnxBatchBlobAccess blob;
  EXPECT_FALSE(access->GetBlobAccess(record, bsBin, blob));
  EXPECT_EQ(blob.bbaResult, nxeMessageUnrecognized);
  TnxBatchBlobAccesses accesses;
  EXPECT_FALSE(access->GetBlobAccesses(record, accesses, false));
  EXPECT_EQ(access->OverwriteEntry(cacheValid, from, accesses, false), nxeMessageUnrecognized);
  access->CheckEntryForCachedBlobs(record, *cursor, accesses);
  EXPECT_TRUE(accesses.empty());
}

// ---- walking entries ----

TEST_F(BatchStreamTest, WalksRecordEntriesWithBookmarksAndTheInvalidListAfterThem) {
  // From here on, each record entry must be followed by four bookmark bytes.
  cursor->BookmarkSize = 4;
  BatchStreamBytes stream = Header();
  const size_t first = AddRecord(stream, Rec(1, 10, 111), {}, {1, 2, 3, 4});
  // A record entry may carry result code 0 before its record.
  const size_t second = stream.Size();
  // Result word 0 with the flag set: the record starts eight bytes into the entry instead of four,
  // which is what the check on bseRecord expects.
  stream.U32((4 + rl + 4) | nxBatchHasResult).U32(0).Raw(Rec(2, 20, 222)).Raw({5, 6, 7, 8});
  ++entries;
  // An entry without record: the error of one record.
  const size_t third = stream.Size();
  // Only a result code: the entry has neither record nor bookmark.
  stream.U32(4 | nxBatchHasResult).U32(nxeRecordNotFound);
  ++entries;
  Finish(stream);
  // An invalid list after the entries, with one identity (7, 70). Finish has already run, so it is
  // not counted as an entry.
  stream.I32(1).I64(7).I64(70);

  auto access = Access(stream, StreamOpt({gboBookmarks}));
  ASSERT_TRUE(access->Reset(false));
  EXPECT_EQ(access->Count(), 3);
  EXPECT_EQ(access->CurrentIndex(), -1);
  TnxBatchStreamEntry entry;
  // Next advances position once per entry read, from 10 to 13 after three entries, and sets total
  // to the header count.
  int32_t position = 10, total = 0;

  ASSERT_TRUE(access->Next(entry, &position, &total));
  EXPECT_EQ(entry.bseEntryBase, first);
  EXPECT_EQ(entry.bseSize, rl + 4);
  EXPECT_EQ(entry.bseResult, 0u);
  EXPECT_EQ(entry.bseRecord, first + 4);
  // The mask keeps only the 32 bits of Count; see Field.
  EXPECT_EQ(Field(entry.Record(), bsCount) & 0xFFFFFFFF, 111);
  ASSERT_NE(entry.Bookmark(), nullptr);
  EXPECT_EQ(entry.Bookmark()[3], 4);
  // The invalid list is read only once the last entry has been walked, so it is still absent after
  // the first Next.
  EXPECT_FALSE(access->HasInvalidList());

  ASSERT_TRUE(access->Next(entry, &position, &total));
  EXPECT_EQ(entry.bseEntryBase, second);
  EXPECT_EQ(entry.bseRecord, second + 8);
  EXPECT_EQ(Field(entry.Record(), bsRefNr), 2);
  EXPECT_EQ(entry.Bookmark()[0], 5);

  ASSERT_TRUE(access->Next(entry, &position, &total));
  EXPECT_EQ(entry.bseEntryBase, third);
  EXPECT_EQ(entry.bseResult, nxeRecordNotFound);
  EXPECT_EQ(entry.Record(), nullptr);
  EXPECT_EQ(entry.Bookmark(), nullptr);
  EXPECT_EQ(access->CurrentIndex(), 2);
  EXPECT_EQ(position, 13);
  EXPECT_EQ(total, 3);
  ASSERT_TRUE(access->HasInvalidList());
  ASSERT_EQ(access->InvalidInfos().size(), 1u);
  EXPECT_EQ(access->InvalidInfos()[0].rciModifyLSN, 70);

  EXPECT_FALSE(access->Next(entry));
  EXPECT_EQ(access->Error(), 0u);
  // Reset starts over.
  ASSERT_TRUE(access->Reset(false));
  EXPECT_FALSE(access->HasInvalidList());
  ASSERT_TRUE(access->Next(entry));
  EXPECT_EQ(entry.bseEntryBase, first);
}

// A record entry must hold the bookmark too, with or without a result code
// before the record; one that is a byte short ends the walk.
TEST_F(BatchStreamTest, RecordEntriesWithoutRoomForTheBookmarkEndTheWalk) {
  cursor->BookmarkSize = 4;
  struct Case {
    const char* name;
    bool resultCode;
    uint32_t bookmarkBytes;
    int entriesRead;
  };
  const Case cases[] = {
      {"record and bookmark", false, 4, 2},
      {"bookmark a byte short", false, 3, 1},
      {"result 0, record and bookmark", true, 4, 2},
      {"result 0, bookmark a byte short", true, 3, 1},
  };
  // Record and bookmark must both fit in the size word. A bookmark one byte short fails the second
  // entry and ends the walk with an error, whether or not a result code comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchStreamBytes stream = Header();
    AddRecord(stream, Rec(1, 10), {}, {1, 2, 3, 4});
    const std::vector<uint8_t> bookmark(c.bookmarkBytes, 9);
    if (c.resultCode)
      stream.U32((4 + rl + c.bookmarkBytes) | nxBatchHasResult).U32(0).Raw(Rec(2, 20)).Raw(bookmark);
    else
      stream.U32(rl + c.bookmarkBytes).Raw(Rec(2, 20)).Raw(bookmark);
    ++entries;
    Finish(stream);
    auto access = Access(stream, StreamOpt({gboBookmarks}));
    ASSERT_TRUE(access->Reset(false));
    TnxBatchStreamEntry entry;
    int read = 0;
    while (access->Next(entry) && read < 5) {
      ++read;
      ASSERT_NE(entry.Bookmark(), nullptr);
    }
    EXPECT_EQ(read, c.entriesRead);
    // A failed Next also clears the record of the entry passed in.
    EXPECT_EQ(entry.Record(), nullptr);
    EXPECT_EQ(access->Error(), c.entriesRead == 2 ? 0u : nxeMessageUnrecognized);
  }
}

TEST_F(BatchStreamTest, CacheValidEntriesCarryTheIdentityAndBlobOffsets) {
  BatchStreamBytes stream = Header();
  // 4 data bytes only: a result code without identity.
  stream.U32(4 | nxBatchHasResult).U32(nxBatchCacheIsValid);
  // Identity with two blob offsets ending at the field count; the first
  // area is a bare error word (15520), the second a held blob.
  const size_t withOffsets = stream.Size();
  stream.U32((4 + 20 + 12 + 4 + 8) | nxBatchHasResult).U32(nxBatchCacheIsValid).I64(3).I64(30).I32(7);
  const size_t area1 = withOffsets + 4 + 4 + 20 + 12;
  stream.U32(uint32_t(area1)).U16(bsBin).U32(uint32_t(area1 + 4)).U16(bsMemo);
  // The first area is a bare size word 0 with the flag and no room for a result. The second is
  // size 4 with the flag and result nxBatchCacheIsValid, which marks a blob the client holds.
  stream.U32(0 | nxBatchHasResult).U32(4 | nxBatchHasResult).U32(nxBatchCacheIsValid);
  // Identity followed by a zero first offset: no array.
  stream.U32((4 + 20 + 6) | nxBatchHasResult).U32(nxBatchCacheIsValid).I64(4).I64(40).I32(0).Zero(6);
  // Set directly, because no entry in this stream came from AddRecord.
  entries = 3;
  Finish(stream);
  // Without blob numbers: areas end right after their data, with no trailing number.
  auto access = Access(stream, kBlobs & ~StreamOpt({gboBlobNrs}));
  ASSERT_TRUE(access->Reset(false));
  TnxBatchStreamEntry entry;
  TnxIndexedRecordCacheInfo info;
  TnxBatchBlobAccesses accesses;

  ASSERT_TRUE(access->Next(entry));
  EXPECT_EQ(entry.bseResult, nxBatchCacheIsValid);
  // An entry of just a result code has no identity, so CacheInfo fails.
  EXPECT_FALSE(entry.CacheInfo(info));
  EXPECT_FALSE(access->GetBlobAccesses(entry, accesses, false));

  ASSERT_TRUE(access->Next(entry));
  ASSERT_TRUE(entry.CacheInfo(info));
  EXPECT_EQ(info.irciRefNr, 3);
  EXPECT_EQ(info.irciModifyLSN, 30);
  EXPECT_EQ(info.irciIndex, 7);
  // Two slots, matching the 12 bytes between the end of the identity and area1, the first offset.
  EXPECT_EQ(entry.bseBlobOffsetSlots, 2u);
  ASSERT_TRUE(access->GetBlobAccesses(entry, accesses, false));
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].bbaFieldNo, bsBin);
  EXPECT_EQ(accesses[0].bbaResult, nxeExceptionWithoutCode);  // bit 31 and size below 4
  EXPECT_EQ(accesses[1].bbaFieldNo, bsMemo);
  EXPECT_EQ(accesses[1].bbaResult, nxBatchCacheIsValid);
  EXPECT_EQ(accesses[1].bbaBlobData, 0u);
  // An entry without record answers its result for a field.
  TnxBatchBlobAccess one;
  // With no record, the entry's own result is reported for any field, but the call still answers
  // false.
  EXPECT_FALSE(access->GetBlobAccess(entry, bsBin, one));
  EXPECT_EQ(one.bbaResult, nxBatchCacheIsValid);
  EXPECT_FALSE(access->GetBlobAccess(entry, static_cast<const TnxBatchBlobOffset*>(nullptr), one));

  ASSERT_TRUE(access->Next(entry));
  EXPECT_TRUE(entry.CacheInfo(info));
  // Six zero bytes after the identity: a first offset of zero means there is no offset array.
  EXPECT_EQ(entry.bseBlobOffsets, 0u);
  EXPECT_FALSE(access->GetBlobAccesses(entry, accesses, false));
  EXPECT_EQ(access->Error(), 0u);
}

TEST_F(BatchStreamTest, BlobAccessesOfARecord) {
  struct Case {
    const char* name;
    TnxRecordGetBatchExOptions options;
    bool markMemo;
    bool held;  // the Bin area carries result 2 instead of data
    // Expected for Bin, then Memo.
    bool found[2];
    uint32_t offset[2];  // 0: not embedded
    TnxBlobNr blobNr[2];
    uint32_t result[2];
  };
  BatchStreamBytes stream = Header();
  std::vector<uint8_t> record = Rec(1, 10);
  const size_t base = AddRecord(stream, record, {{bsBin, "0123456789", 501}, {bsMemo, "memo", 502}});
  Finish(stream);
  // Both areas carry blob numbers. Bin's area starts right after the record, as there is no
  // bookmark, and Memo's starts after Bin's 4-byte size word, 10 data bytes and 8-byte number.
  const uint32_t bin = uint32_t(base + 4 + rl), memo = bin + 4 + 10 + 8;
  const uint32_t binNoNr = uint32_t(base + 4 + rl);
  const Case cases[] = {
      {"embedded with numbers", kBlobs, false, false, {true, true}, {bin, memo}, {501, 502}, {0, 0}},
      {"a held blob", kBlobs, false, true, {true, true}, {bin, memo}, {501, 502}, {nxBatchCacheIsValid, 0}},
      {"only marked: the unmarked field holds a blob number", StreamOpt({gboBlobs, gboBlobNrs, gboBlobsOnlyMarked}),
       true, false, {true, true}, {0, memo}, {int64_t(bin), 502}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchStreamBytes bytes = stream;
    if (c.held) {
      // The held variant keeps Bin's size of 10 but sets the flag and puts result
      // nxBatchCacheIsValid in its first data word.
      bytes.SetU32(bin, 10 | nxBatchHasResult);
      bytes.SetU32(bin + 4, nxBatchCacheIsValid);
    }
    // Bit 1 marks blob index 1, which is Memo; the other cases mark nothing. With
    // gboBlobsOnlyMarked the unmarked Bin field is read as a blob number, and here that number is
    // the area offset AddRecord wrote into it.
    ASSERT_EQ(cursor->BlobsSetMarked(std::make_shared<const TnxMarkedBlobsByBlobIdx>(
                  TnxMarkedBlobsByBlobIdx{c.markMemo ? 0b10 : 0})),
              0u);
    auto access = Access(bytes, c.options);
    ASSERT_TRUE(access->Reset(false));
    TnxBatchStreamEntry entry;
    ASSERT_TRUE(access->Next(entry));
    for (int k = 0; k < 2; ++k) {
      TnxBatchBlobAccess blob;
      EXPECT_EQ(access->GetBlobAccess(entry, k ? bsMemo : bsBin, blob), c.found[k]);
      EXPECT_EQ(blob.bbaOffset, c.offset[k]);
      EXPECT_EQ(blob.bbaBlobNr, c.blobNr[k]);
      EXPECT_EQ(blob.bbaResult, c.result[k]);
      // The size comes from the area's size word: 10 for Bin, 4 for Memo, and 0 when the field has
      // no embedded area.
      EXPECT_EQ(blob.bbaSize, c.offset[k] ? (k ? 4u : 10u) : 0u);
      if (c.offset[k] && !c.result[k]) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(access->Memory() + blob.bbaBlobData), blob.bbaSize),
                  k ? "memo" : "0123456789");
      }
    }
    TnxBatchBlobAccesses all;
    EXPECT_TRUE(access->GetBlobAccesses(entry, all, false));
    EXPECT_EQ(all.size(), 2u);
    // With true, fields without an embedded area are left out, so only Memo remains in the
    // only-marked case.
    EXPECT_TRUE(access->GetBlobAccesses(entry, all, true));
    EXPECT_EQ(all.size(), c.offset[0] ? 2u : 1u);
    EXPECT_EQ(access->Error(), 0u);
  }
  // Without blob numbers the area ends with its data.
  BatchStreamBytes noNrs = Header();
  AddRecord(noNrs, record, {{bsBin, "abc", 0}}, {}, false);
  Finish(noNrs);
  auto access = Access(noNrs, StreamOpt({gboBlobs}));
  ASSERT_TRUE(access->Reset(false));
  TnxBatchStreamEntry entry;
  ASSERT_TRUE(access->Next(entry));
  TnxBatchBlobAccess blob;
  ASSERT_TRUE(access->GetBlobAccess(entry, bsBin, blob));
  // binNoNr equals the start of the first area, which is also where bin points; only the area's
  // tail differs.
  EXPECT_EQ(blob.bbaOffset, binNoNr);
  EXPECT_EQ(blob.bbaSize, 3u);
  EXPECT_EQ(blob.bbaBlobNr, 0);
  // A null field, a zero value and a field that is no blob.
  EXPECT_FALSE(access->GetBlobAccess(entry, bsMemo, blob));
  EXPECT_EQ(blob.bbaResult, 0u);
  EXPECT_FALSE(access->GetBlobAccess(entry, bsCount, blob));
  EXPECT_EQ(blob.bbaResult, nxeNotABlob);
  EXPECT_FALSE(access->GetBlobAccess(entry, 99, blob));
  EXPECT_EQ(blob.bbaResult, nxeNotABlob);
  // A zero that is not null, in a fresh stream, must be told apart from an offset.
  SetField(record, bsMemo, 0);
  BatchStreamBytes zero = Header();
  AddRecord(zero, record);
  Finish(zero);
  access = Access(zero, StreamOpt({gboBlobs}));
  ASSERT_TRUE(access->Reset(false));
  ASSERT_TRUE(access->Next(entry));
  EXPECT_FALSE(access->GetBlobAccess(entry, bsMemo, blob));
  EXPECT_EQ(blob.bbaResult, 0u);
}

TEST_F(BatchStreamTest, ClientFilterSkipsEntriesOnlyOfARemoteCursorWithALocalFilter) {
  BatchStreamBytes stream = Header();
  AddRecord(stream, Rec(1, 10, 1));
  // A cache-valid entry between the records; it has no record for the filter to look at.
  stream.U32((4 + 20) | nxBatchHasResult).U32(nxBatchCacheIsValid).I64(2).I64(20).I32(0);
  ++entries;
  AddRecord(stream, Rec(3, 30, 3));
  AddRecord(stream, Rec(4, 40, 4));
  Finish(stream);
  struct Case {
    const char* name;
    bool remote, filter, apply;
    std::vector<int64_t> refNrs;  // 0: the cache-valid entry
    int32_t total;
  };
  // Entries are skipped only when all three hold: the cursor is remote, it has a local filter, and
  // Reset(true) is called. Skipping drops RefNr 3 and also the cache-valid entry. total still
  // reports the header's count of 4.
  const Case cases[] = {
      {"remote with a filter", true, true, true, {1, 4}, 4},
      {"flag not given", true, true, false, {1, 0, 3, 4}, 4},
      {"not remote", false, true, true, {1, 0, 3, 4}, 4},
      {"no local filter", true, false, true, {1, 0, 3, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cursor->Remote = c.remote;
    // The filter is cleared for every case and again after the loop, because the cursor outlives
    // each case.
    cursor->LocalFilter = nullptr;
    if (c.filter)
      cursor->LocalFilter = [this](PnxRecordBuffer aData) { return Field(aData, bsRefNr) != 3; };
    auto access = Access(stream, 0);
    ASSERT_TRUE(access->Reset(c.apply));
    TnxBatchStreamEntry entry;
    std::vector<int64_t> seen;
    int32_t total = 0;
    while (access->Next(entry, nullptr, &total) && seen.size() < 10)
      seen.push_back(entry.bseRecord ? Field(entry.Record(), bsRefNr) : 0);
    EXPECT_EQ(seen, c.refNrs);
    EXPECT_EQ(total, c.total);
  }
  cursor->LocalFilter = nullptr;
}

// Streams from the other side that break their own layout: the walk ends
// with 15522 and reads nothing beyond the block.
TEST_F(BatchStreamTest, MalformedEntriesAndAreasEndTheWalk) {
  BatchStreamBytes good = Header();
  const size_t base = AddRecord(good, Rec(1, 10), {{bsBin, "blob-data", 77}});
  AddRecord(good, Rec(2, 20));
  Finish(good);
  // The second entry starts after the first one's size word and its masked size.
  const size_t second = base + 4 + (good.U32At(base) & nxBatchSizeMask);
  const size_t area = base + 4 + rl;
  // Absolute stream position of the Bin field in the first record, whose value is the area offset.
  const size_t binField = base + 4 + cursor->FieldsDescriptor()->FieldDescriptor(bsBin)->Offset();
  struct Case {
    const char* name;
    std::function<void(BatchStreamBytes&)> mutate;
    int entriesRead;
    bool areaBad;
  };
  // Damage to the second entry's size word, or to its bytes, ends the walk after one entry. A
  // count of 3 ends it after two. Damage to the first entry's blob area still lets both entries be
  // read, but that area is refused. In "blob number past the entry" the size 13 covers the 9 data
  // bytes and 4 more, so the 8-byte number would reach past the 21-byte area.
  const Case cases[] = {
      {"size word beyond the stream", [&](BatchStreamBytes& b) { b.SetU32(second, 0x7FFFFFF0); }, 1, false},
      {"size word cut off", [&](BatchStreamBytes& b) { b.b.resize(second + 2); }, 1, false},
      {"entry cut off", [&](BatchStreamBytes& b) { b.b.resize(b.Size() - 1); }, 1, false},
      {"result code flag with 2 bytes", [&](BatchStreamBytes& b) { b.SetU32(second, 2 | nxBatchHasResult); }, 1, false},
      {"record entry shorter than a record", [&](BatchStreamBytes& b) { b.SetU32(second, rl - 1); }, 1, false},
      {"count promises more entries", [&](BatchStreamBytes& b) { b.SetU32(4, 3); }, 2, false},
      {"area offset past the entry", [&](BatchStreamBytes& b) { b.SetU32(binField, uint32_t(second + 4)); }, 2, true},
      {"area offset inside the record", [&](BatchStreamBytes& b) { b.SetU32(binField, uint32_t(base + 8)); }, 2, true},
      {"area offset into the header", [&](BatchStreamBytes& b) { b.SetU32(binField, 2); }, 2, true},
      {"area offset near 4 GiB", [&](BatchStreamBytes& b) { b.SetU32(binField, 0xFFFFFFFE); }, 2, true},
      {"area size past the entry", [&](BatchStreamBytes& b) { b.SetU32(area, 0x100); }, 2, true},
      {"blob number past the entry", [&](BatchStreamBytes& b) { b.SetU32(area, 9 + 4); }, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchStreamBytes bytes = good;
    c.mutate(bytes);
    auto access = Access(bytes, kBlobs);
    ASSERT_TRUE(access->Reset(false));
    TnxBatchStreamEntry entry;
    int read = 0;
    bool areaBad = false;
    while (access->Next(entry) && read < 5) {
      ++read;
      TnxBatchBlobAccess blob;
      // Only a refusal with nxeMessageUnrecognized counts; a missing or null blob would report
      // something else.
      if (entry.bseRecord && !access->GetBlobAccess(entry, bsBin, blob) && blob.bbaResult == nxeMessageUnrecognized)
        areaBad = true;
    }
    EXPECT_EQ(read, c.entriesRead);
    EXPECT_EQ(areaBad, c.areaBad);
    // A refused area also leaves the access in error, so every case ends with the same error.
    EXPECT_EQ(access->Error(), nxeMessageUnrecognized);
  }
}

// ---- server side ----

class BatchEditTest : public BatchStreamTest {
protected:
  // Records 1..3 with one blob each; record 2's entry is the one whose
  // space the tests look at.
  BatchStreamBytes Batch() {
    // Record 1 has one blob, record 2 has two, and record 3 has none. bases is a member that keeps
    // growing, so tests that call Batch more than once clear it first.
    BatchStreamBytes stream = Header();
    std::vector<uint8_t> r1 = Rec(1, 10), r2 = Rec(2, 20), r3 = Rec(3, 30);
    bases.push_back(AddRecord(stream, r1, {{bsBin, "first blob", 101}}));
    bases.push_back(AddRecord(stream, r2, {{bsBin, "second", 201}, {bsMemo, "memo two", 202}}));
    bases.push_back(AddRecord(stream, r3));
    Finish(stream);
    return stream;
  }
  // Raw blob lists: per identity a count and its numbers.
  static std::vector<uint8_t> BlobLists(const std::vector<std::vector<int64_t>>& aLists) {
    // Lists are concatenated in identity order with no separators: a u16 count, then that many
    // 8-byte numbers.
    BatchStreamBytes bytes;
    for (const auto& list : aLists) {
      bytes.U16(uint16_t(list.size()));
      for (int64_t nr : list) bytes.I64(nr);
    }
    return bytes.b;
  }
  std::vector<size_t> bases;
};

TEST_F(BatchEditTest, SequentialCheckOfMatchingIdentitiesReplacesEveryRecord) {
  const BatchStreamBytes stream = Batch();
  auto access = Access(stream, kBlobs);
  const auto lists = BlobLists({{101}, {201, 202}, {}});
  // Every identity matches its entry in order, and every blob is held. The check answers true and
  // appends no invalid list, so the size stays the same.
  EXPECT_TRUE(access->CheckCacheValidSeq({{1, 10}, {2, 20}, {3, 30}}, lists));
  EXPECT_EQ(access->Size(), stream.Size());  // no invalid list
  // Every entry is size word (same size, bit 31), result 2, identity,
  // index 0 and zeros, byte for byte.
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const uint32_t size = stream.U32At(bases[k]);
    BatchStreamBytes expected;
    // The rewritten entry keeps its size with the flag set, then result 2, RefNr, ModifyLSN and
    // index 0. Zeros fill the remaining size − 24 bytes, so the first blob offset reads as zero.
    expected.U32(size | nxBatchHasResult).U32(2).I64(int64_t(k + 1)).I64(int64_t(k + 1) * 10).I32(0);
    expected.Zero(size - 24);
    const std::vector<uint8_t> got(access->Memory() + bases[k], access->Memory() + bases[k] + 4 + size);
    EXPECT_EQ(got, expected.b);
  }
  ASSERT_TRUE(access->Reset(false));
  TnxBatchStreamEntry entry;
  int n = 0;
  while (access->Next(entry) && n < 5) {
    ++n;
    EXPECT_EQ(entry.bseResult, nxBatchCacheIsValid);
    EXPECT_EQ(entry.bseBlobOffsets, 0u);
  }
  EXPECT_EQ(n, 3);
}

TEST_F(BatchEditTest, SequentialCheckCases) {
  struct Case {
    const char* name;
    TnxRecordCacheInfos infos;
    std::vector<std::vector<int64_t>> blobs;
    std::set<int64_t> deleted;  // ContainsLSNRefNr answers 8708
    bool result;
    std::vector<uint32_t> results;  // per entry
    std::vector<int64_t> invalid;   // RefNrs appended
  };
  // Matched entries get result 2; unmatched ones stay records with result 0. An identity is
  // appended to the invalid list only when it matched no entry and Contains reports it gone,
  // including identities beyond the batch. The unassigned identity {0, 0} is the only mismatch
  // that still lets the check answer true.
  const Case cases[] = {
      {"a deleted record is appended", {{1, 10}, {9, 90}, {3, 30}}, {{101}, {}, {}}, {9}, false, {2, 0, 2}, {9}},
      {"an identity the server still has is not", {{1, 10}, {9, 90}, {3, 30}}, {{101}, {}, {}}, {}, false,
       {2, 0, 2}, {}},
      {"identities beyond the batch", {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}, {{101}, {201, 202}, {}, {}, {}},
       {4, 5}, false, {2, 2, 2}, {4, 5}},
      {"fewer identities than entries", {{1, 10}}, {{101}}, {}, false, {2, 0, 0}, {}},
      {"another version stays a record", {{1, 11}, {2, 20}, {3, 30}}, {{101}, {201, 202}, {}}, {}, false, {0, 2, 2},
       {}},
      {"an unassigned identity beside a record passes", {{1, 10}, {0, 0}, {3, 30}}, {{101}, {}, {}}, {}, true,
       {2, 0, 2}, {}},
      {"blob lists cut short read as empty", {{1, 10}, {2, 20}, {3, 30}}, {{101}}, {}, false, {2, 2, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bases.clear();
    const BatchStreamBytes stream = Batch();
    // Stands in for the server's lookup. It answers nxeRecordDeleted for the case's deleted RefNrs
    // and 0 otherwise.
    cursor->Contains = [&c](TnxLSN, TnxRefNr aRefNr) {
      return c.deleted.count(aRefNr) ? nxeRecordDeleted : 0u;
    };
    auto access = Access(stream, kBlobs);
    auto lists = BlobLists(c.blobs);
    // Dropping the final byte leaves the last blob number incomplete, so the lists are read as
    // empty and the held blob is no longer known.
    if (std::string(c.name).find("cut short") != std::string::npos) lists.resize(lists.size() - 1);
    EXPECT_EQ(access->CheckCacheValidSeq(c.infos, lists), c.result);
    // Each appended identity costs 16 bytes, plus one 4-byte count word for the list.
    EXPECT_EQ(access->Size(), stream.Size() + (c.invalid.empty() ? 0 : 4 + 16 * c.invalid.size()));
    ASSERT_TRUE(access->Reset(false));
    TnxBatchStreamEntry entry;
    std::vector<uint32_t> results;
    while (access->Next(entry) && results.size() < 5) results.push_back(entry.bseResult);
    EXPECT_EQ(results, c.results);
    std::vector<int64_t> invalid;
    for (const TnxRecordCacheInfo& info : access->InvalidInfos()) invalid.push_back(info.rciRefNr);
    EXPECT_EQ(invalid, c.invalid);
  }
  cursor->Contains = nullptr;
}

TEST_F(BatchEditTest, BlobsTheClientHoldsAreMarkedAndListedAfterTheIdentity) {
  const BatchStreamBytes stream = Batch();
  auto access = Access(stream, kBlobs);
  // Record 2 in the same version, the client holds only 202; record 1 in
  // another version, the client holds 101.
  EXPECT_FALSE(access->CheckCacheValidSeq({{1, 9}, {2, 20}, {3, 30}}, BlobLists({{101}, {202}, {}})));
  ASSERT_TRUE(access->Reset(false));
  TnxBatchStreamEntry entry;
  TnxBatchBlobAccesses accesses;

  ASSERT_TRUE(access->Next(entry));
  EXPECT_EQ(entry.bseResult, 0u);  // sent whole, its blob held
  ASSERT_TRUE(access->GetBlobAccesses(entry, accesses, false));
  EXPECT_EQ(accesses[0].bbaResult, nxBatchCacheIsValid);
  EXPECT_EQ(accesses[0].bbaBlobNr, 101);
  // A held area keeps its size and number; only its data is not sent.
  EXPECT_EQ(accesses[0].bbaSize, 10u);

  ASSERT_TRUE(access->Next(entry));
  EXPECT_EQ(entry.bseResult, nxBatchCacheIsValid);
  // The rewritten entry keeps the record entry's size, so the areas after the identity stay where
  // they were.
  EXPECT_EQ(entry.bseSize, stream.U32At(bases[1]));
  TnxIndexedRecordCacheInfo info;
  ASSERT_TRUE(entry.CacheInfo(info));
  EXPECT_EQ(info.irciRefNr, 2);
  ASSERT_EQ(entry.bseBlobOffsetSlots, 2u);
  ASSERT_TRUE(access->GetBlobAccesses(entry, accesses, false));
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].bbaFieldNo, bsBin);
  EXPECT_EQ(accesses[0].bbaResult, 0u);  // not held: sent
  EXPECT_EQ(std::string(reinterpret_cast<char*>(access->Memory() + accesses[0].bbaBlobData), 6), "second");
  EXPECT_EQ(accesses[1].bbaFieldNo, bsMemo);
  EXPECT_EQ(accesses[1].bbaResult, nxBatchCacheIsValid);
  EXPECT_EQ(accesses[1].bbaBlobNr, 202);
  EXPECT_EQ(accesses[1].bbaSize, 8u);
}

TEST_F(BatchEditTest, CheckOfIdentitiesInAnyOrder) {
  struct Case {
    const char* name;
    TnxRecordCacheInfos infos;
    std::set<int64_t> deleted;
    bool result;
    std::vector<int32_t> indexes;  // per entry: irciIndex, -1 for a record
    std::vector<int64_t> invalid;
  };
  const Case cases[] = {
      {"in batch order", {{1, 10}, {2, 20}, {3, 30}}, {}, true, {0, 1, 2}, {}},
      {"reversed", {{3, 30}, {2, 20}, {1, 10}}, {}, false, {2, 1, 0}, {}},
      {"a match, then out of order with a deleted one", {{1, 10}, {7, 70}, {3, 30}}, {7}, false, {0, -1, 2}, {7}},
      {"another version and a missing one", {{3, 31}, {8, 80}}, {8}, false, {-1, -1, -1}, {8}},
      {"all matched before the stream ends", {{1, 10}}, {}, false, {0, -1, -1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bases.clear();
    const BatchStreamBytes stream = Batch();
    // Here a missing record answers nxeRecordNotFound, which also puts its identity on the invalid
    // list.
    cursor->Contains = [&c](TnxLSN, TnxRefNr aRefNr) {
      return c.deleted.count(aRefNr) ? nxeRecordNotFound : 0u;
    };
    // Calls is emptied so this case starts with no recorded cursor calls.
    cursor->Calls.clear();
    auto access = Access(stream, kBlobs);
    std::vector<std::vector<int64_t>> blobs;
    // Each identity is given the blob numbers its record has, so every match is complete.
    for (const TnxRecordCacheInfo& info : c.infos)
      blobs.push_back(info.rciRefNr == 1 ? std::vector<int64_t>{101}
                      : info.rciRefNr == 2 ? std::vector<int64_t>{201, 202}
                                           : std::vector<int64_t>{});
    const auto lists = BlobLists(blobs);
    // irciIndex is the identity's position in infos, and -1 below marks an entry left as a record.
    // Only the case with identities in batch order answers true; the reversed one rewrites all
    // three entries but answers false.
    EXPECT_EQ(access->CheckCacheValid(c.infos, lists), c.result);
    ASSERT_TRUE(access->Reset(false));
    TnxBatchStreamEntry entry;
    std::vector<int32_t> indexes;
    while (access->Next(entry) && indexes.size() < 5) {
      TnxIndexedRecordCacheInfo info;
      indexes.push_back(entry.CacheInfo(info) ? info.irciIndex : -1);
    }
    EXPECT_EQ(indexes, c.indexes);
    std::vector<int64_t> invalid;
    for (const TnxRecordCacheInfo& info : access->InvalidInfos()) invalid.push_back(info.rciRefNr);
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(access->Size(), stream.Size() + (c.invalid.empty() ? 0 : 4 + 16 * c.invalid.size()));
  }
  cursor->Contains = nullptr;
}

TEST_F(BatchEditTest, SortedListsOrderBySignedFirstValue) {
  // Holds pointers and orders them by the signed 64-bit values they point to, so INT64_MIN comes
  // first and -1 sorts before 0. The vector is not resized afterwards, so the pointers stay valid.
  TnxBlobNrSortedList list;
  std::vector<TnxBlobNr> nrs{5, -1, INT64_MIN, 0x7FFFFFFFFFFFFFFF, 0};
  for (TnxBlobNr& nr : nrs) list.Add(&nr);
  std::vector<TnxBlobNr> order;
  for (int32_t i = 0; i < list.Count(); ++i) order.push_back(*static_cast<TnxBlobNr*>(list[i]));
  EXPECT_EQ(order, (std::vector<TnxBlobNr>{INT64_MIN, -1, 0, 5, 0x7FFFFFFFFFFFFFFF}));
  TnxBlobNr wanted = -1;
  int32_t index = 0;
  // Find gives the sorted position of an equal value and fails for a value not in the list.
  EXPECT_TRUE(list.Find(&wanted, index));
  EXPECT_EQ(index, 1);
  wanted = 4;
  EXPECT_FALSE(list.Find(&wanted, index));

  // Items are ordered by RefNr as a signed value, so -7 comes before 7.
  TnxCacheInfoSortedList infos;
  std::vector<TnxIndexedRecordCacheInfoAndBlobInfo> items{{{7, 1, 0}, nullptr}, {{-7, 2, 1}, nullptr}};
  for (auto& item : items) infos.Add(&item);
  EXPECT_EQ(static_cast<TnxIndexedRecordCacheInfoAndBlobInfo*>(infos[0])->irciabiIndexedRecordCacheInfo.irciRefNr,
            -7);
}

// ---- client side ----

TEST_F(BatchEditTest, RoundTripRestoresTheUneditedBatch) {
  // The server's batch: record 1 with two blobs, record 2 with one, record
  // 3 with one.
  BatchStreamBytes original = Header();
  const std::vector<std::vector<Area>> areas{
      {{bsBin, "one-bin", 101}, {bsMemo, "one-memo", 102}}, {{bsBin, "two-bin", 201}}, {{bsMemo, "three", 302}}};
  for (int64_t r = 1; r <= 3; ++r) AddRecord(original, Rec(r, r * 10, int32_t(r)), areas[size_t(r - 1)]);
  Finish(original);

  // The client holds record 1 and blob 102, record 2 and its blob, and an
  // older record 3 with blob 302; record 4 it holds was deleted.
  cursor->Contains = [](TnxLSN, TnxRefNr aRefNr) { return aRefNr == 4 ? nxeRecordDeleted : 0u; };
  auto server = Access(original, kBlobs);
  // Record 1 matches, with only blob 102 held. Record 2 matches with its blob held. Record 3 is a
  // newer version, sent whole with blob 302 held. Record 4 is gone and goes on the invalid list.
  // The check answers false.
  EXPECT_FALSE(server->CheckCacheValidSeq({{1, 10}, {2, 20}, {3, 29}, {4, 40}},
                                          BlobLists({{102}, {201}, {302}, {}})));
  cursor->Contains = nullptr;

  // The wire carries the stream unchanged to the client.
  auto client = Access(BatchStreamBytes{Contents(*server)}, kBlobs);
  // The client's cache: its records in a stream of its own, and its blobs.
  auto cache = Access(original, kBlobs);
  // The client's blob store. It lists only the blobs that remain to be filled in after
  // overwriting: 102 for record 1 and 302 for record 3.
  MemoryCursor* cacheCursor = Cursor();
  cacheCursor->Blobs = {{302, "three"}, {102, "one-memo"}};

  ASSERT_TRUE(client->Reset(false));
  ASSERT_TRUE(cache->Reset(false));
  TnxBatchStreamEntry target, source;
  TnxBatchBlobAccesses accesses;
  int walked = 0;
  // Client and cache have their entries in the same order, so they are walked in lockstep. Only
  // cache-valid entries are overwritten from the cache. Every entry is then checked for held
  // blobs, which must all be found.
  while (client->Next(target) && walked < 5) {
    ++walked;
    ASSERT_TRUE(cache->Next(source));
    if (target.bseResult == nxBatchCacheIsValid) {
      EXPECT_EQ(client->OverwriteEntry(target, source, accesses, false), 0u);
      EXPECT_NE(target.Record(), nullptr);
    }
    client->CheckEntryForCachedBlobs(target, *cacheCursor, accesses);
    for (const TnxBatchBlobAccess& access : accesses) EXPECT_EQ(access.bbaResult, 0u);
  }
  EXPECT_EQ(walked, 3);
  ASSERT_EQ(client->InvalidInfos().size(), 1u);
  EXPECT_EQ(client->InvalidInfos()[0].rciRefNr, 4);
  const std::vector<uint8_t> restored = Contents(*client);
  // The restored entries equal the server's original stream byte for byte; only the invalid list
  // follows them.
  EXPECT_EQ(std::vector<uint8_t>(restored.begin(), restored.begin() + long(original.Size())), original.b);

  // And the caller, who asked for no embedded blobs, sees blob numbers.
  client->FixupBlobs(0);
  EXPECT_EQ(client->Options(), 0);
  ASSERT_TRUE(client->Reset(false));
  std::vector<std::vector<int64_t>> numbers;
  while (client->Next(target) && numbers.size() < 5) {
    TnxFieldsDescriptor* fields = cursor->FieldsDescriptor();
    numbers.push_back({Field(target.Record(), bsRefNr),
                       fields->IsRecordFieldNull(bsBin, target.Record()) ? -1 : Field(target.Record(), bsBin),
                       fields->IsRecordFieldNull(bsMemo, target.Record()) ? -1 : Field(target.Record(), bsMemo)});
  }
  EXPECT_EQ(numbers, (std::vector<std::vector<int64_t>>{{1, 101, 102}, {2, 201, -1}, {3, -1, 302}}));
}

TEST_F(BatchEditTest, OverwriteEntryRefusesWhatDoesNotFit) {
  BatchStreamBytes small = Header();
  // A 24-byte cache-valid entry with no room for a record.
  small.U32((4 + 20) | nxBatchHasResult).U32(nxBatchCacheIsValid).I64(1).I64(10).I32(0);
  ++entries;
  small.U32(4 | nxBatchHasResult).U32(nxeRecordNotFound);
  ++entries;
  Finish(small);
  BatchStreamBytes big = Header();
  AddRecord(big, Rec(1, 10), {{bsBin, "a blob that is too long", 5}});
  big.U32(4 | nxBatchHasResult).U32(nxeRecordNotFound);
  ++entries;
  Finish(big);
  auto target = Access(small, kBlobs);
  auto source = Access(big, kBlobs);
  ASSERT_TRUE(target->Reset(false));
  ASSERT_TRUE(source->Reset(false));
  TnxBatchStreamEntry to, from, error;
  ASSERT_TRUE(target->Next(to));
  ASSERT_TRUE(source->Next(from));
  ASSERT_TRUE(source->Next(error));
  TnxBatchBlobAccesses accesses;
  const std::vector<uint8_t> before = Contents(*target);
  // The source record with its long blob does not fit the target entry, with or without blob data.
  // A source that is only an error answers nxeNoCurrentRecord, and an entry from no access is
  // refused. The target's bytes and entry stay unchanged.
  EXPECT_EQ(target->OverwriteEntry(to, from, accesses, false), nxeMessageUnrecognized);
  EXPECT_EQ(target->OverwriteEntry(to, from, accesses, true), nxeMessageUnrecognized);
  EXPECT_EQ(target->OverwriteEntry(to, error, accesses, false), nxeNoCurrentRecord);
  TnxBatchStreamEntry stale;
  EXPECT_EQ(target->OverwriteEntry(stale, from, accesses, false), nxeMessageUnrecognized);
  EXPECT_EQ(Contents(*target), before);
  EXPECT_EQ(to.bseRecord, 0u);
}

TEST_F(BatchEditTest, OverwriteWithoutBlobDataPutsBlobNumbersInTheRecord) {
  const BatchStreamBytes stream = Batch();
  auto server = Access(stream, kBlobs);
  // Every identity matches with all blobs held, so every entry becomes cache-valid.
  EXPECT_TRUE(server->CheckCacheValidSeq({{1, 10}, {2, 20}, {3, 30}}, BlobLists({{101}, {201, 202}, {}})));
  auto client = Access(BatchStreamBytes{Contents(*server)}, kBlobs);
  auto cache = Access(stream, kBlobs);
  ASSERT_TRUE(client->Reset(false));
  ASSERT_TRUE(cache->Reset(false));
  TnxBatchStreamEntry target, source;
  TnxBatchBlobAccesses accesses;
  ASSERT_TRUE(client->Next(target));
  ASSERT_TRUE(client->Next(target));
  ASSERT_TRUE(cache->Next(source));
  ASSERT_TRUE(cache->Next(source));
  // With true no blob data is copied, and the record's blob fields get the blob numbers 201 and
  // 202 instead of area offsets.
  EXPECT_EQ(client->OverwriteEntry(target, source, accesses, true), 0u);
  EXPECT_EQ(Field(target.Record(), bsRefNr), 2);
  EXPECT_EQ(Field(target.Record(), bsBin), 201);
  EXPECT_EQ(Field(target.Record(), bsMemo), 202);
}

TEST_F(BatchEditTest, CachedBlobsThatDoNotFitTheirAreaAreReported) {
  struct Case {
    const char* name;
    std::map<TnxBlobNr, std::string> blobs;
    uint32_t result;
  };
  const Case cases[] = {
      {"held in the cache", {{101, "first blob"}}, 0},
      {"missing from the cache", {}, nxeBlobError},
      {"another length", {{101, "first"}}, nxeBlobError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bases.clear();
    const BatchStreamBytes stream = Batch();
    auto server = Access(stream, kBlobs);
    // Only record 1 is named, in another version, so it is sent whole with blob 101 held. The
    // other records stay records.
    server->CheckCacheValidSeq({{1, 9}}, BlobLists({{101}}));
    auto client = Access(BatchStreamBytes{Contents(*server)}, kBlobs);
    MemoryCursor* cacheCursor = Cursor();
    cacheCursor->Blobs = c.blobs;
    ASSERT_TRUE(client->Reset(false));
    TnxBatchStreamEntry entry;
    ASSERT_TRUE(client->Next(entry));
    TnxBatchBlobAccesses accesses;
    // Looks blob 101 up in the cache cursor. It is filled in only when present with the area's
    // length of 10; otherwise the area reports nxeBlobError and is not in the cache.
    client->CheckEntryForCachedBlobs(entry, *cacheCursor, accesses);
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].bbaResult, c.result);
    EXPECT_EQ(accesses[0].bbaInCache, c.result == 0);
    TnxBatchBlobAccess again;
    // The result of the cache check stays on the area, so a later GetBlobAccess reports the same
    // code.
    ASSERT_TRUE(client->GetBlobAccess(entry, bsBin, again));
    EXPECT_EQ(again.bbaResult, c.result ? c.result : 0u);
    if (!c.result) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(client->Memory() + again.bbaBlobData), 10), "first blob");
    }
  }
}

// Every client and server operation over randomly broken streams answers
// with codes and stays inside the block (ASan and UBSan watch).
TEST_F(BatchEditTest, RandomlyMutatedStreamsGiveOnlyResultCodes) {
  cursor->BookmarkSize = 4;
  BatchStreamBytes good = Header();
  AddRecord(good, Rec(1, 10), {{bsBin, "first blob", 101}, {bsMemo, "m1", 102}}, {1, 2, 3, 4});
  AddRecord(good, Rec(2, 20), {{bsMemo, "memo two", 202}}, {5, 6, 7, 8});
  // A hand-written cache-valid entry: identity (3, 30, 1), then two offset slots, the first
  // pointing at 40 for Bin and the second zero.
  good.U32((4 + 20 + 12) | nxBatchHasResult).U32(2).I64(3).I64(30).I32(1).U32(40).U16(bsBin).U32(0).U16(0);
  ++entries;
  AddRecord(good, Rec(4, 40), {}, {9, 9, 9, 9});
  Finish(good);
  // Invalid list with one identity, (5, 50).
  good.I32(1).I64(5).I64(50);
  const TnxRecordGetBatchExOptions options = StreamOpt({gboBlobs, gboBlobNrs, gboBookmarks});
  // Word-aligned places worth breaking: size words, offsets, counts.
  std::vector<size_t> words;
  // Every even position that still has four bytes after it.
  for (size_t at = 0; at + 4 <= good.Size(); at += 2) words.push_back(at);
  MemoryCursor* cacheCursor = Cursor();
  cacheCursor->Blobs = {{101, "first blob"}, {202, "memo two"}};
  // Odd RefNrs are reported deleted, so both server checks also append invalid identities.
  cursor->Contains = [](TnxLSN, TnxRefNr aRefNr) { return aRefNr % 2 ? nxeRecordDeleted : 0u; };
  auto cache = Access(good, options);
  const auto lists = BlobLists({{101}, {202}, {}, {}});
  const TnxRecordCacheInfos infos{{1, 10}, {2, 20}, {3, 30}, {5, 50}};

  // A fixed seed keeps every round reproducible.
  std::mt19937 random(37);
  const int kRounds = TestSize(10000, 100000);
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    BatchStreamBytes bytes = good;
    const int edits = 1 + int(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = words[random() % words.size()];
      // An earlier truncation can leave a chosen position past the end, so that edit is skipped.
      if (at + 4 > bytes.Size()) continue;
      // Write a random word, flip one bit, nudge a word by −4 to +4, truncate the stream, or xor
      // one byte.
      switch (random() % 5) {
        case 0: bytes.SetU32(at, uint32_t(random())); break;
        case 1: bytes.SetU32(at, bytes.U32At(at) ^ (1u << (random() % 32))); break;
        case 2: bytes.SetU32(at, bytes.U32At(at) + uint32_t(int(random() % 9) - 4)); break;
        case 3: bytes.b.resize(random() % bytes.Size()); break;
        default: bytes.b[random() % bytes.Size()] ^= uint8_t(random()); break;
      }
      if (bytes.Size() == 0) break;
    }
    auto access = Access(bytes, options);
    TnxBatchStreamEntry entry, source;
    TnxBatchBlobAccesses accesses;
    access->Reset(false);
    cache->Reset(false);
    // The mutated stream is driven through the client calls against the unmutated cache, capped at
    // 8 entries per walk. Results are ignored, because only returning codes is tested.
    for (int n = 0; n < 8 && access->Next(entry); ++n) {
      access->GetBlobAccesses(entry, accesses, false);
      if (cache->Next(source) && entry.bseResult == nxBatchCacheIsValid)
        access->OverwriteEntry(entry, source, accesses, round % 2 == 0);
      access->CheckEntryForCachedBlobs(entry, *cacheCursor, accesses);
    }
    access->InvalidInfos();
    access->FixupBlobs(0);
    // A fresh access over the same mutated bytes for the server side, alternating between the
    // in-order check and the any-order check.
    auto server = Access(bytes, options);
    if (round % 2)
      server->CheckCacheValidSeq(infos, lists);
    else
      server->CheckCacheValid(infos, lists);
    server->Reset(false);
    for (int n = 0; n < 8 && server->Next(entry); ++n) server->GetBlobAccesses(entry, accesses, true);
    server->Clear(true);
    ++answered;
  }
  // Reached only if no round threw or stopped.
  EXPECT_EQ(answered, kRounds);
  cursor->Contains = nullptr;
}

}  // namespace
}  // namespace revurov::testing
