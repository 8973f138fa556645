// The table cursor's bulk work: copying the view into another table (its
// refusals, blob modes, commits in steps, auto-increment), deleting the
// view (range, graveyard, deadline, locks, failures) and sorting the
// table's records in place through the sort engine, with runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/sort_engine.h"
#include "server/server_table.h"
#include "server/server_trans_context.h"
#include "server/server_transaction.h"
#include "server/table_lock_container.h"
#include "storage/deadline.h"
#include "storage/engines/blob_engines.h"
#include "storage/engines/sub_engines.h"
#include "support/fake_deadline_clock.h"
#include "support/string_stream.h"
#include "support/table_ops_fixture.h"

namespace revurov::testing {
namespace {

// Field numbers in the layout BulkDictionary builds, in the order it adds them: 0 ID, 1 Grp, 2
// Seq, 3 Data.
constexpr int32_t kServerTableCursorBulkID = 0, kGrp = 1, kServerTableCursorBulkSeq = 2,
                  kServerTableCursorBulkData = 3;
// The same code the veto in NotifyExtenders returns; the recovery test sets it as the context's
// result to stop later calls.
constexpr uint32_t kVetoForStop = 15001;

// Logs record notifications ("insert before 5" with the ID, "delete after
// 7"), runs onNote on each and vetoes the one numbered vetoAt (1-based).
class BulkCursor : public TnxServerTableCursor {
  REVUROV_SERVER_OBJECT_CLASS(BulkCursor, TnxServerTableCursor)
  using TnxServerTableCursor::TnxServerTableCursor;

  // Only record inserts and deletes are logged and counted; every other action goes straight to
  // the base class. The last Pointer argument is taken as the record and the last Integer as the
  // RefNr.
  uint32_t NotifyExtenders(TnxEngineAction aAction, bool aBefore, TnxEngineArgs aArgs) override {
    if (aAction != eaRecordInsert && aAction != eaRecordDelete)
      return TnxServerTableCursor::NotifyExtenders(aAction, aBefore, aArgs);
    const void* record = nullptr;
    int64_t refNr = -1;
    for (const TnxEngineArg& arg : aArgs) {
      if (arg.eaKind == TnxEngineArg::Pointer) record = arg.eaPointer;
      if (arg.eaKind == TnxEngineArg::Integer) refNr = arg.eaInteger;
    }
    // With no record argument the ID stays 0, so the line ends in " 0".
    int32_t id = 0;
    bool isNull = true;
    if (record) TableDescriptor()->FieldsDescriptor().GetRecordField(kServerTableCursorBulkID, record, isNull, &id);
    std::string line = aAction == eaRecordInsert ? "insert" : "delete";
    line += aBefore ? " before " : " after ";
    line += std::to_string(id);
    // An insert notice with RefNr 0 has no stored record yet and reads "new"; any other RefNr
    // reads "stored", e.g. "insert before 5 new" then "insert after 5 stored".
    if (aAction == eaRecordInsert) line += refNr == 0 ? " new" : " stored";
    // The note is logged and onNote runs before the veto check, so the vetoed notification still
    // appears in notes.
    notes.push_back(line);
    if (onNote) onNote(line);
    // calls counts before and after notices together, so with vetoAt 7 the seventh notice is
    // vetoed: record 1 gives 1 and 2, record 2 gives 3 and 4, record 3 gives 5 and 6, record 4's
    // before is 7. vetoAt 0 never matches, because calls is at least 1 after the increment.
    if (++calls == vetoAt) return EnxBaseException::nxSetMessage(15001, u"Vetoed by the test");
    return TnxServerTableCursor::NotifyExtenders(aAction, aBefore, aArgs);
  }
  // The sort inside the frame a public operation has.
  uint32_t Sort(TnxIndexDescriptor* aIndex) {
    // Returns the code of stcSortRecords as the frame hands it back.
    return sbcOwnFrame([&] { return stcSortRecords(aIndex); });
  }
  // The answer starts as rirStop, so it is what the caller gets if the frame never runs the
  // lambda. The lambda always reports 0 to the frame; the recovery outcome is read from aContext.
  TnxRecordIteratorResult Recover(TnxRecoverContext& aContext, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
    TnxRecordIteratorResult answer = rirStop;
    sbcOwnFrame([&] {
      answer = stcRecoverRecord(aContext, aRefNr, aRecord);
      return 0u;
    });
    return answer;
  }
  // Stands for a cursor of a cache table.
  BulkCursor* AsCache() {
    // Copying into a cursor marked this way is refused with nxeCapabilityNotSupported. It returns
    // this so a case's lambda can build and mark the destination in one expression.
    SetIsCache(true);
    return this;
  }
  int Count(const std::string& aPrefix) const {
    // rfind with position 0 only matches at the start, so this counts the notes that begin with
    // aPrefix.
    return int(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.rfind(aPrefix, 0) == 0; }));
  }

  // Every logged notice, in the order the notifications arrived.
  std::vector<std::string> notes;
  // Optional; called with each note before the veto check, so tests can act mid-run (advance the
  // clock, sample the transaction level).
  std::function<void(const std::string&)> onNote;
  // Number of insert and delete notices seen so far, both before and after.
  int calls = 0;
  // 1-based number of the notice to veto; 0 vetoes none.
  int vetoAt = 0;

protected:
  // The destructor is protected, so these cursors are not deleted directly; the fixture's
  // destructor calls Free on each one.
  ~BulkCursor() override = default;
};

// A row as the tests describe it. Record turns Seq 0 and an empty Data into null fields.
struct Row {
  int32_t ID = 0;
  int32_t Grp = 0;
  uint32_t Seq = 0;  // 0: null
  std::string Data;  // empty: null
};

// ID, Grp, Seq (AutoInc), Data (Blob) and the cacheable layout's special
// fields and graveyard; ByID unique, ByGrp duplicates. aTag renames Grp,
// aWide makes it Int64 (another layout).
std::unique_ptr<TnxDataDictionary> BulkDictionary(bool aWide = false) {
  // Without aWide, the ID and Grp fields are both Int32.
  auto dict = std::make_unique<TnxDataDictionary>();
  auto& fields = dict->FieldsDescriptor();
  fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
  fields.AddField(u"Grp", u"", aWide ? nxtInt64 : nxtInt32, 0, 0, false);
  fields.AddField(u"Seq", u"", nxtAutoInc, 0, 0, false);
  fields.AddField(u"Data", u"", nxtBlob, 0, 0, false);
  dict->FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
  dict->FilesDescriptor().AddFile(u"bl", nxbs4k, u"Blobs");
  // The blob descriptor is set to file number 2.
  dict->AddBlobDescriptor()->SetFileNumber(2);
  // The AutoInc descriptor is added only when the dictionary has none, so Seq gets exactly one.
  if (!dict->AutoIncDescriptor()) dict->AddAutoIncDescriptor();
  auto* indices = dict->EnsureIndicesDescriptor();
  // Adds a one-field index with a composite key on aField. The cast is needed to reach Add on the
  // key descriptor.
  auto key = [&](std::u16string_view aName, TnxIndexDups aDups, int32_t aField) {
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(aName, 1, aDups, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(aField);
  };
  // idNone makes ByID unique, so a second record with the same ID fails to insert. idAll lets
  // ByGrp hold many records with one Grp value.
  key(u"ByID", idNone, kServerTableCursorBulkID);
  key(u"ByGrp", idAll, kGrp);
  indices->SetDefaultIndex(indices->GetIndexFromName(u"ByID"));
  // Per the comment above, this adds the cacheable layout's special fields and graveyard; the
  // delete tests read that graveyard through GraveyardLSNIndexEngine.
  dict->MakeCacheable(true);
  return dict;
}

class BulkTest : public TableOpsFixture {
protected:
  ~BulkTest() override {
    // Every cursor opened, including those on the second database, is freed before that database
    // itself.
    for (TnxAbstractCursor* cursor : cursors_) cursor->Free();
    if (db2_) db2_->Free();
  }

  // Builds a persistent table and opens a plain cursor on it, only to reach the server table
  // object. That cursor stays in cursors_ until teardown.
  TnxServerBaseTable* Build(std::u16string_view aName, bool aWide = false) {
    auto dict = BulkDictionary(aWide);
    EXPECT_EQ(db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr), 0u)
        << LastMessage();
    cursors_.push_back(cursor);
    return static_cast<TnxServerTableCursor*>(cursor)->Table();
  }
  // Creates the BulkCursor directly through the server-object factory rather than CursorOpen, so
  // its notification hooks are in place. An empty aIndex (as in the record-order delete) opens it
  // on no index.
  BulkCursor* NewCursor(TnxServerBaseTable* aTable, std::u16string_view aIndex = u"ByID",
                        TnxServerDatabase* aDatabase = nullptr) {
    auto cursor = nxCreateServerObject<BulkCursor>(aDatabase ? aDatabase : db, aTable, 10000u, omReadWrite, smShared,
                                                   aIndex, -1, false, false);
    cursors_.push_back(cursor.get());
    // cursors_ keeps the raw pointer, and the fixture's destructor frees it; release only gives up
    // the unique pointer's hold.
    return cursor.release();
  }
  // A database of a second session on the same folder.
  TnxServerDatabase* SecondDatabase() {
    // Opened once per test and cached. Its cursors belong to another session, which is how tests
    // get nxeDifferentSessions and cross-session lock conflicts.
    if (!db2_) {
      TnxServerSession* other = Open();
      TnxAbstractDatabase* database = nullptr;
      EXPECT_EQ(other->DatabaseOpen(database, u"Path", Path(), nullptr, omReadWrite, smShared, 10000), 0u);
      db2_ = static_cast<TnxServerDatabase*>(database);
    }
    return db2_;
  }

  static TnxFieldsDescriptor& Fields(TnxServerBaseTable* aTable) { return *aTable->FieldsDescriptor(); }

  std::vector<uint8_t> Record(TnxServerBaseTable* aTable, const Row& aRow, TnxBlobNr aBlob) {
    TnxFieldsDescriptor& fields = Fields(aTable);
    // Sized at RecordLength plus 16 bytes, all zero before InitRecord.
    std::vector<uint8_t> record(size_t(fields.RecordLength()) + 16, 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(kServerTableCursorBulkID, record.data(), &aRow.ID);
    fields.SetRecordField(kGrp, record.data(), &aRow.Grp);
    // Seq 0 and a blob number of 0 are both written as null fields.
    if (aRow.Seq != 0) fields.SetRecordField(kServerTableCursorBulkSeq, record.data(), &aRow.Seq);
    else fields.SetRecordFieldNull(kServerTableCursorBulkSeq, record.data(), true);
    if (aBlob != 0) fields.SetRecordField(kServerTableCursorBulkData, record.data(), &aBlob);
    else fields.SetRecordFieldNull(kServerTableCursorBulkData, record.data(), true);
    return record;
  }

  // The rows added with their keys and blobs in one committed transaction.
  std::vector<TnxRefNr> Load(TnxServerBaseTable* aTable, const std::vector<Row>& aRows) {
    TnxBufferManager& bm = *engine->BufferManager();
    TnxBaseTransaction trans(bm, nullptr, false, false);
    std::vector<TnxRefNr> refNrs;
    for (const Row& row : aRows) {
      TnxBlobNr blob = 0;
      // A row with empty Data gets no blob, and blob 0 makes the field null.
      if (!row.Data.empty()) {
        aTable->BlobEngine()->AddBlob(trans, blob);
        aTable->BlobEngine()->Write(trans, blob, 0, uint32_t(row.Data.size()), row.Data.data());
      }
      std::vector<uint8_t> record = Record(aTable, row, blob);
      aTable->sbtInitRecRev(record.data());
      aTable->sbtInitLSNFields(++lsn_, record.data());
      TnxRefNr refNr = 0;
      aTable->RecordEngine()->AddRecord(trans, refNr, record.data());
      EXPECT_EQ(aTable->IndicesEngine()->InsertKeys(trans, refNr, record.data(), nullptr), 0u) << LastMessage();
      refNrs.push_back(refNr);
    }
    nxsrCommit(bm, trans);
    return refNrs;
  }

  // IDs run from 1 to aCount, and Grp is (i * 5) % aGroups. With 7 groups the first four rows get
  // Grp 0, 5, 3 and 1. Seq and Data are null.
  static std::vector<Row> Rows(int aCount, int aGroups = 7) {
    std::vector<Row> rows;
    for (int i = 0; i < aCount; ++i) rows.push_back({i + 1, (i * 5) % aGroups, 0, ""});
    return rows;
  }

  // The stored records in record order: RefNr and record.
  std::vector<std::pair<TnxRefNr, std::vector<uint8_t>>> Stored(TnxServerBaseTable* aTable,
                                                                TnxBaseTransaction* aTrans = nullptr) {
    std::vector<std::pair<TnxRefNr, std::vector<uint8_t>>> result;
    std::vector<uint8_t> buffer(size_t(Fields(aTable).RecordLength()) + 16);
    TnxRefNr refNr = 0;
    for (;;) {
      TnxRefNr next = 0;
      aTable->RecordEngine()->ReadNextRecord(aTrans, refNr, next, buffer.data());
      if (next == 0) return result;
      refNr = next;
      result.emplace_back(refNr, buffer);
    }
  }
  int32_t Int32Of(TnxServerBaseTable* aTable, const std::vector<uint8_t>& aRecord, int32_t aField) {
    bool isNull = true;
    int32_t value = 0;
    Fields(aTable).GetRecordField(aField, aRecord.data(), isNull, &value);
    // A null field reads as -1.
    return isNull ? -1 : value;
  }
  TnxBlobNr BlobOf(TnxServerBaseTable* aTable, const std::vector<uint8_t>& aRecord) {
    bool isNull = true;
    TnxBlobNr value = 0;
    Fields(aTable).GetRecordField(kServerTableCursorBulkData, aRecord.data(), isNull, &value);
    // A null blob field reads as 0, the same convention Record uses when it writes one.
    return isNull ? 0 : value;
  }
  std::vector<int32_t> IDs(TnxServerBaseTable* aTable, TnxBaseTransaction* aTrans = nullptr) {
    std::vector<int32_t> ids;
    for (const auto& [refNr, record] : Stored(aTable, aTrans)) ids.push_back(Int32Of(aTable, record, kServerTableCursorBulkID));
    // Sorted, so comparisons do not depend on record order, which a sort or a delete may change.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string BlobText(TnxServerBaseTable* aTable, TnxBlobNr aBlob) {
    TStringStream stream;
    uint32_t length = 0;
    // Reads the whole blob, from offset 0 for its full length, into the stream.
    EXPECT_EQ(aTable->BlobEngine()->GetBlobLength(nullptr, aBlob, {}, length), 0u);
    EXPECT_EQ(aTable->BlobEngine()->Read(nullptr, aBlob, 0, length, {}, stream), 0u);
    return stream.Bytes;
  }

  // SaveAll writes one line per index entry; the first 16 characters of each line are parsed as a
  // hexadecimal RefNr. A multiset keeps duplicates, so an entry listed twice makes the comparison
  // fail.
  static std::multiset<TnxRefNr> IndexRefNrs(TnxBaseIndexEngine& aIndex, TnxBaseTransaction* aTrans = nullptr) {
    platform::TStringList lines;
    aIndex.SaveAll(aTrans, lines);
    std::multiset<TnxRefNr> refNrs;
    for (int i = 0; i < lines.Count(); ++i)
      refNrs.insert(TnxRefNr(std::stoull(platform::Utf16ToUtf8(lines[i]).substr(0, 16), nullptr, 16)));
    return refNrs;
  }
  // Every index of the table lists exactly its records, and each record's
  // ID key finds it.
  void ExpectIndicesWhole(TnxServerBaseTable* aTable) {
    const auto records = Stored(aTable);
    std::multiset<TnxRefNr> refNrs;
    for (const auto& entry : records) refNrs.insert(entry.first);
    TnxBaseIndicesEngine& indices = *aTable->IndicesEngine();
    for (int32_t i = 0; i < indices.IndexCount(); ++i) EXPECT_EQ(IndexRefNrs(indices.Indices(i)), refNrs) << i;
    TnxBaseIndexEngine& byID = indices.Indices(0);
    auto path = byID.CreateIndexPath();
    std::vector<uint8_t> key(byID.KeyEngine().KeyLength());
    for (const auto& [refNr, record] : records) {
      // An ASSERT here ends only this helper, not the calling test.
      ASSERT_EQ(byID.KeyEngine().BuildKey(record.data(), key.data(), refNr, true), 0u);
      ASSERT_TRUE(byID.FindKey(nullptr, key.data(), 0, 0, 0, *path, skaAnyEqual, nullptr));
      EXPECT_EQ(path->RefNr, refNr);
    }
  }
  // The cursor's range on ByID from aLow to aHigh (included as aInclHigh).
  uint32_t RangeOnID(TnxAbstractCursor* aCursor, TnxServerBaseTable* aTable, int32_t aLow, int32_t aHigh,
                     bool aInclHigh = true) {
    std::vector<uint8_t> low = Record(aTable, {aLow, 0, 0, ""}, 0), high = Record(aTable, {aHigh, 0, 0, ""}, 0);
    return aCursor->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), aInclHigh);
  }

  // stcTransaction on this context is null once no transaction is left open, which the tests check
  // after each bulk call.
  TnxServerTransContext& Context() { return *static_cast<TnxServerTransContext*>(db->TransContext()); }

  std::vector<TnxAbstractCursor*> cursors_;
  // Opened lazily by SecondDatabase.
  TnxServerDatabase* db2_ = nullptr;
  // Last LSN given to a loaded record; it rises across every Load in a test.
  TnxLSN lsn_ = 0;
};

// ---- copy ----

TEST_F(BulkTest, CopyRefusalsComeBeforeAnyLock) {
  TnxServerBaseTable* source = Build(u"Src");
  TnxServerBaseTable* dest = Build(u"Dst");
  // Differs from the other tables only in Grp's type, so it stands for a destination with another
  // layout.
  TnxServerBaseTable* wide = Build(u"Wide", true);
  Load(source, Rows(3));
  BulkCursor* from = NewCursor(source);
  struct Case {
    const char* Name;
    std::function<TnxAbstractCursor*()> Dest;
    uint32_t Code;
  };
  // Each case builds its destination on demand, and the copy must fail with Code.
  const Case cases[] = {
      {"no cursor", [] { return nullptr; }, nxeInvalidHandle},
      {"another session", [&] { return NewCursor(dest, u"ByID", SecondDatabase()); }, nxeDifferentSessions},
      {"same table", [&] { return NewCursor(source); }, nxeSameTable},
      {"cache destination", [&] { return NewCursor(dest)->AsCache(); }, nxeCapabilityNotSupported},
      {"other layout", [&] { return NewCursor(wide); }, nxeIncompatibleDictionaries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // In the "no cursor" case this is null, the cast below fails, and no lock is taken.
    TnxAbstractCursor* to = c.Dest();
    // The destination's writer lock held by another cursor of this session
    // refuses the copy's request at once: a refusal must come first.
    TnxServerTableCursor* holder = nullptr;
    if (auto* table = dynamic_cast<TnxServerTableCursor*>(to)) {
      // A second cursor of this session takes the destination table's writer lock on its
      // SelfRefNr. The ASSERT proves the lock is really held before the copy runs.
      holder = NewCursor(table->Table());
      ASSERT_EQ(table->Table()->Locks().GetRecordLock(nullptr, holder, table->SelfRefNr(), true, nullptr),
                lrGrantedNew);
    }
    EXPECT_EQ(from->CopyRecordsEx(to, nxbcmCopyFull, 0, true), c.Code) << LastMessage();
    // A refused copy leaves no transaction open.
    EXPECT_EQ(Context().stcTransaction(), nullptr);
    // Frees the lock so the next case starts from an unlocked destination.
    if (holder) holder->Table()->Locks().ClearAllLocks(holder);
  }
  // No refusal copied anything or changed the source.
  EXPECT_TRUE(Stored(dest).empty());
  EXPECT_TRUE(Stored(wide).empty());
  EXPECT_EQ(IDs(source), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(BulkTest, CopiesInEachBlobMode) {
  TnxServerBaseTable* source = Build(u"Src");
  // A short blob, a null one, and one 9000 bytes long, larger than a 4k block.
  const std::vector<Row> rows = {{1, 0, 0, "first"}, {2, 1, 0, ""}, {3, 1, 0, std::string(9000, 'x')}};
  const std::vector<TnxRefNr> loaded = Load(source, rows);
  std::map<int32_t, TnxBlobNr> sourceBlobs;
  // Source blob numbers by ID, so a link can be checked against the blob it points to.
  for (const auto& [refNr, record] : Stored(source)) sourceBlobs[Int32Of(source, record, kServerTableCursorBulkID)] = BlobOf(source, record);

  struct Case {
    const char* Name;
    TnxBlobCopyMode Mode;
  };
  const Case cases[] = {{"null", nxbcmNoCopy}, {"full", nxbcmCopyFull}, {"link", nxbcmCreateLink}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each mode copies into a fresh, empty table: Dst0, Dst1, Dst2.
    TnxServerBaseTable* dest = Build(u"Dst" + platform::Utf8ToUtf16(std::to_string(n++)));
    BulkCursor* from = NewCursor(source);
    BulkCursor* to = NewCursor(dest);
    // A size of 0 copies everything in one transaction.
    ASSERT_EQ(from->CopyRecordsEx(to, c.Mode, 0, true), 0u) << LastMessage();
    const auto copied = Stored(dest);
    ASSERT_EQ(copied.size(), rows.size());
    for (const auto& [refNr, record] : copied) {
      const int32_t id = Int32Of(dest, record, kServerTableCursorBulkID);
      // IDs are 1 to 3, so ID - 1 indexes rows.
      const Row& row = rows[size_t(id - 1)];
      EXPECT_EQ(Int32Of(dest, record, kGrp), row.Grp);
      const TnxBlobNr blob = BlobOf(dest, record);
      // nxbcmNoCopy leaves every blob null, and a null source blob stays null in any mode.
      if (c.Mode == nxbcmNoCopy || row.Data.empty()) {
        EXPECT_EQ(blob, 0u) << id;
        continue;
      }
      ASSERT_NE(blob, 0u) << id;
      std::u16string linkedTable;
      TnxBlobNr linkedNr = 0;
      // Fills in the linked table's name and blob number when the blob is a link.
      const bool isLink = dest->BlobEngine()->IsBlobLink(nullptr, blob, linkedTable, linkedNr);
      if (c.Mode == nxbcmCreateLink) {
        EXPECT_TRUE(isLink) << id;
        EXPECT_EQ(linkedTable, source->FullName());
        EXPECT_EQ(linkedNr, sourceBlobs[id]);
      } else {
        EXPECT_FALSE(isLink) << id;
        EXPECT_TRUE(BlobText(dest, blob) == row.Data) << id;
      }
    }
    ExpectIndicesWhole(dest);
    // Inserts are announced like single ones: before without, after with
    // the new RefNr.
    EXPECT_EQ(to->notes, (std::vector<std::string>{"insert before 1 new", "insert after 1 stored",
                                                   "insert before 2 new", "insert after 2 stored",
                                                   "insert before 3 new", "insert after 3 stored"}));
  }
  EXPECT_EQ(Stored(source).size(), loaded.size());
}

TEST_F(BulkTest, CopyCopiesOnlyTheViewAndPutsBothPathsBack) {
  TnxServerBaseTable* source = Build(u"Src");
  TnxServerBaseTable* dest = Build(u"Dst");
  Load(source, Rows(20));
  BulkCursor* from = NewCursor(source);
  ASSERT_EQ(RangeOnID(from, source, 5, 9, false), 0u) << LastMessage();
  std::vector<uint8_t> buffer(size_t(Fields(source).RecordLength()) + 16);
  ASSERT_EQ(from->RecordGetNext(nxltNoLock, buffer.data()), 0u);
  ASSERT_EQ(from->RecordGetNext(nxltNoLock, buffer.data()), 0u);
  const TnxRefNr before = from->IndexPath()->RefNr;
  // The destination cursor is made inline. Cursor-side calls are what fire notifications and
  // honour the range, unlike Load.
  ASSERT_EQ(from->CopyRecordsEx(NewCursor(dest), nxbcmCopyFull, 0, true), 0u) << LastMessage();
  // The range excludes 9, so only IDs 5 to 8 are copied.
  EXPECT_EQ(IDs(dest), (std::vector<int32_t>{5, 6, 7, 8}));
  // After the copy the source cursor is back on record 6, so the next read gives 7.
  EXPECT_EQ(from->IndexPath()->RefNr, before);
  ASSERT_EQ(from->RecordGetNext(nxltNoLock, buffer.data()), 0u);
  EXPECT_EQ(Int32Of(source, buffer, kServerTableCursorBulkID), 7);
}

// A veto at the fourth insert: with one transaction nothing is kept, with
// aMaxTransSize 1 every record before it was committed on its own, with
// the auto-increment value at the largest copied so far.
TEST_F(BulkTest, CopyCommitsInSteps) {
  struct Case {
    int32_t MaxTransSize;
    uint32_t DestAutoInc;
    std::vector<int32_t> Kept;
    uint32_t AutoIncAfter;
  };
  // The cases check three things. With one transaction, the veto undoes everything and the counter
  // stays at 20. With per-record commits, IDs 1 to 3 stay and the counter rises to their largest
  // Seq, 70 (Seq values are 30, 70, 50). A counter of 100, already above every copied Seq, stays
  // at 100.
  const Case cases[] = {
      {0, 20, {}, 20},
      {1, 20, {1, 2, 3}, 70},
      {1, 100, {1, 2, 3}, 100},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::u16string tag = platform::Utf8ToUtf16(std::to_string(n++));
    TnxServerBaseTable* source = Build(u"Src" + tag);
    TnxServerBaseTable* dest = Build(u"Dst" + tag);
    // The fourth record carries the largest Seq, 90; the veto keeps it from being copied.
    Load(source, {{1, 0, 30, ""}, {2, 0, 70, ""}, {3, 0, 50, ""}, {4, 0, 90, ""}, {5, 0, 10, ""}});
    BulkCursor* to = NewCursor(dest);
    ASSERT_EQ(to->AutoIncSet(c.DestAutoInc), 0u) << LastMessage();
    std::vector<int32_t> levelBlocks;
    to->onNote = [&](const std::string& aNote) {
      // At each insert-before notice, records how many blocks the destination's active transaction
      // level holds.
      if (aNote.rfind("insert before", 0) == 0) levelBlocks.push_back(to->ActiveTrans()->TransLevel()->BlockCount());
    };
    to->vetoAt = 7;  // the fourth record's "before"
    // Returns the veto's code and leaves no transaction open.
    EXPECT_EQ(NewCursor(source)->CopyRecordsEx(to, nxbcmCopyFull, c.MaxTransSize, true), 15001u);
    EXPECT_EQ(Context().stcTransaction(), nullptr);
    EXPECT_EQ(IDs(dest), c.Kept);
    ExpectIndicesWhole(dest);
    uint32_t autoInc = 0;
    ASSERT_EQ(to->AutoIncGet(autoInc, false), 0u);
    EXPECT_EQ(autoInc, c.AutoIncAfter);
    // Each step starts on an empty level when the copy commits per record.
    if (c.MaxTransSize == 1) {
      EXPECT_EQ(levelBlocks, (std::vector<int32_t>{0, 0, 0, 0}));
    }
  }
}

TEST_F(BulkTest, CopyLeavesTheLargestAutoIncCopied) {
  TnxServerBaseTable* source = Build(u"Src");
  TnxServerBaseTable* dest = Build(u"Dst");
  // Record 3's Seq is null. The counter ends at 70, so that null value draws no new number in the
  // copy.
  Load(source, {{1, 0, 30, ""}, {2, 0, 70, ""}, {3, 0, 0, ""}});
  BulkCursor* to = NewCursor(dest);
  ASSERT_EQ(to->AutoIncSet(40), 0u);
  ASSERT_EQ(NewCursor(source)->CopyRecordsEx(to, nxbcmCopyFull, 1, true), 0u) << LastMessage();
  uint32_t autoInc = 0;
  ASSERT_EQ(to->AutoIncGet(autoInc, false), 0u);
  EXPECT_EQ(autoInc, 70u);
  // The next insert of the destination continues above it.
  std::vector<uint8_t> record = Record(dest, {4, 0, 0, ""}, 0);
  int64_t assigned = 0;
  ASSERT_EQ(to->RecordInsert(nxltNoLock, record.data(), &assigned), 0u) << LastMessage();
  // The counter was 70, so the next insert gets 71.
  EXPECT_EQ(assigned, 71);
}

TEST_F(BulkTest, CopyInsideTheCallersTransactionGoesWithItsRollback) {
  TnxServerBaseTable* source = Build(u"Src");
  TnxServerBaseTable* dest = Build(u"Dst");
  Load(source, Rows(4));
  ASSERT_EQ(db->TransactionStart(false, false), 0u) << LastMessage();
  // The copy runs inside the transaction the database already has open.
  ASSERT_EQ(NewCursor(source)->CopyRecordsEx(NewCursor(dest), nxbcmCopyFull, 0, true), 0u) << LastMessage();
  // Read through that open transaction, the four copied records are visible before any commit.
  EXPECT_EQ(IDs(dest, Context().stcTransaction()).size(), 4u);
  ASSERT_EQ(db->TransactionRollback(), 0u);
  // Rolling back the caller's transaction takes the copied records with it.
  EXPECT_TRUE(Stored(dest).empty());
}

TEST_F(BulkTest, CopyStopsAtADuplicateKeyAndKeepsNothing) {
  TnxServerBaseTable* source = Build(u"Src");
  TnxServerBaseTable* dest = Build(u"Dst");
  Load(source, Rows(5));
  // The destination already holds ID 3, and ByID is unique, so the copy's third insert fails.
  Load(dest, {{3, 0, 0, ""}});
  // 9729 is the code this test expects for that failure. With size 0 the whole copy is one
  // transaction, so records 1 and 2 are undone as well.
  EXPECT_EQ(NewCursor(source)->CopyRecordsEx(NewCursor(dest), nxbcmCopyFull, 0, true), 9729u);
  EXPECT_EQ(IDs(dest), (std::vector<int32_t>{3}));
  ExpectIndicesWhole(dest);
}

// ---- bulk delete ----

TEST_F(BulkTest, DeleteInsideARangeBuriesExactlyThoseRecords) {
  // The first pass deletes IDs 11 to 30 through a ByID range. The second opens the cursor on no
  // index with no range, so every record goes.
  for (const bool onIndex : {true, false}) {
    SCOPED_TRACE(onIndex ? "by ID" : "record order");
    const std::u16string name = onIndex ? u"Range" : u"Plain";
    TnxServerBaseTable* table = Build(name);
    const std::vector<TnxRefNr> refNrs = Load(table, Rows(40));
    BulkCursor* cursor = NewCursor(table, onIndex ? u"ByID" : u"");
    // The RefNrs that should end up in the graveyard's LSN index, which are exactly the deleted
    // ones.
    std::multiset<TnxRefNr> expected;
    std::vector<int32_t> kept;
    if (onIndex) {
      ASSERT_EQ(RangeOnID(cursor, table, 11, 30, true), 0u) << LastMessage();
      for (int32_t id = 1; id <= 40; ++id)
        if (id >= 11 && id <= 30) expected.insert(refNrs[size_t(id - 1)]);
        else kept.push_back(id);
    } else {
      expected.insert(refNrs.begin(), refNrs.end());
    }
    ASSERT_EQ(cursor->DeleteRecords(), 0u) << LastMessage();
    EXPECT_EQ(IDs(table), kept);
    ExpectIndicesWhole(table);
    // The graveyard lists exactly the deleted records, no more and no fewer.
    EXPECT_EQ(IndexRefNrs(*cursor->GraveyardLSNIndexEngine()), expected);
    // Each deleted record produced one delete-after notice.
    EXPECT_EQ(cursor->Count("delete after"), int(expected.size()));
    EXPECT_EQ(Context().stcTransaction(), nullptr);
  }
}

// Deleting one group after another through the index with duplicates, as
// a cascade does: enough records for the indices' leaves to empty, borrow
// and merge on the way, in the run's own transactions or in the caller's,
// committed or rolled back.
TEST_F(BulkTest, DeletingGroupByGroupLeavesTheOtherGroupsAndWholeIndices) {
  struct Case {
    const char* Name;
    bool CallersTransaction;
    bool Commit;
  };
  const Case cases[] = {{"own transactions", false, true}, {"caller's committed", true, true},
                        {"caller's rolled back", true, false}};
  // Three thousand rows are loaded in one go for each case.
  constexpr int kRows = 3000, kGroups = 5;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxServerBaseTable* table = Build(u"Groups" + platform::Utf8ToUtf16(std::to_string(n++)));
    const std::vector<Row> rows = Rows(kRows, kGroups);
    Load(table, rows);
    // The cursor runs on ByGrp, the index with duplicates, so each range may cover many records.
    BulkCursor* cursor = NewCursor(table, u"ByGrp");
    if (c.CallersTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u);
    }
    std::set<int32_t> gone;
    std::vector<int32_t> kept;
    for (const int32_t group : {3, 0, 4}) {
      std::vector<uint8_t> key = Record(table, {0, group, 0, ""}, 0);
      // Low and high are the same Grp key with both ends included, so the range is exactly one Grp
      // value.
      ASSERT_EQ(cursor->RangeSet(1, 0, false, key.data(), true, 1, 0, false, key.data(), true), 0u) << LastMessage();
      ASSERT_EQ(cursor->DeleteRecords(), 0u) << LastMessage();
      gone.insert(group);
      kept.clear();
      for (const Row& row : rows)
        if (!gone.contains(row.Grp)) kept.push_back(row.ID);
      // While the caller's transaction is open, the read goes through it to see the deletes not
      // yet committed.
      EXPECT_EQ(IDs(table, c.CallersTransaction ? cursor->ActiveTrans() : nullptr), kept) << group;
    }
    if (c.CallersTransaction) {
      if (c.Commit) {
        ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
      } else {
        ASSERT_EQ(db->TransactionRollback(), 0u) << LastMessage();
        kept.clear();
        // The rollback brings back every loaded row.
        for (const Row& row : rows) kept.push_back(row.ID);
      }
    }
    EXPECT_EQ(IDs(table), kept);
    ExpectIndicesWhole(table);
    EXPECT_EQ(cursor->RangeReset(), 0u);
  }
}

// The deadline is tested after records 1, 501, 1001, ...: a deadline that
// passes in between stops the run at the next of them, and nothing is
// deleted.
TEST_F(BulkTest, DeleteTestsTheDeadlineEvery500Records) {
  TFakeDeadlineClock clock;
  // The meaning of this call is not shown; it also runs after each case, where the comment below
  // explains why.
  nxSetTimeout(0, true);
  TnxServerBaseTable* table = Build(u"Many");
  Load(table, Rows(1100));
  struct Case {
    int PassAt;
    int Deleted;
  };
  // Advancing the clock at the 2nd delete means the run stops at the check after record 501, so
  // 501 delete-after notices are logged. Advancing at the 600th stops it at the check after record
  // 1001.
  for (const Case c : {Case{2, 501}, Case{600, 1001}}) {
    SCOPED_TRACE(c.PassAt);
    BulkCursor* cursor = NewCursor(table);
    // The counter seen is captured in the lambda, so each case counts from zero.
    cursor->onNote = [&, seen = 0](const std::string& aNote) mutable {
      // Moves the fake clock one minute ahead, past the deadline.
      if (aNote.rfind("delete before", 0) == 0 && ++seen == c.PassAt) TFakeDeadlineClock::Advance(60'000);
    };
    EXPECT_EQ(cursor->DeleteRecords(), nxeTimeout) << LastMessage();
    // The frame leaves its passed deadline on the thread.
    nxSetTimeout(0, true);
    EXPECT_EQ(cursor->Count("delete after"), c.Deleted);
    // All 1100 records are still there: the records deleted before the stop were taken back.
    EXPECT_EQ(IDs(table).size(), 1100u);
    // The stopped run leaves nothing in the graveyard either.
    EXPECT_TRUE(IndexRefNrs(*cursor->GraveyardLSNIndexEngine()).empty());
  }
  ExpectIndicesWhole(table);
}

TEST_F(BulkTest, DeleteFailuresUndoTheRun) {
  struct Case {
    const char* Name;
    bool CallersTransaction;
    int VetoAt;         // a notification vetoed (0: none)
    bool LockedRecord;  // record 4 locked by another cursor of the session
    uint32_t Code;
  };
  // vetoAt 5 is record 3's before notice and 6 is its after notice (each record gives two). A
  // locked record 4 fails the run with 10254, the code these cases expect.
  const Case cases[] = {
      {"veto before, own", false, 5, false, 15001},
      {"veto after, own", false, 6, false, 15001},
      {"locked record, own", false, 0, true, 10254},
      {"veto before, caller's", true, 5, false, 15001},
      {"locked record, caller's", true, 0, true, 10254},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxServerBaseTable* table = Build(u"Fail" + platform::Utf8ToUtf16(std::to_string(n++)));
    const std::vector<TnxRefNr> refNrs = Load(table, Rows(6));
    BulkCursor* cursor = NewCursor(table);
    BulkCursor* other = NewCursor(table);
    if (c.LockedRecord) {
      // refNrs[3] is ID 4. The other cursor holds its lock, so the deleting cursor cannot get it.
      ASSERT_EQ(table->Locks().GetRecordLock(nullptr, other, refNrs[3], true, nullptr), lrGrantedNew);
    }
    cursor->vetoAt = c.VetoAt;
    if (c.CallersTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u);
    }
    EXPECT_EQ(cursor->DeleteRecords(), c.Code) << LastMessage();
    if (c.CallersTransaction) {
      // A run that failed inside the caller's transaction leaves that transaction unable to
      // commit. Rolling back afterwards, if it is still open, clears it for the checks below.
      EXPECT_EQ(db->TransactionCommit(), nxeTransactionCorrupt);
      if (Context().stcTransaction()) db->TransactionRollback();
    }
    EXPECT_EQ(Context().stcTransaction(), nullptr);
    EXPECT_EQ(IDs(table).size(), 6u);
    ExpectIndicesWhole(table);
    EXPECT_TRUE(IndexRefNrs(*cursor->GraveyardLSNIndexEngine()).empty());
    // No record lock of the run is left behind.
    for (TnxRefNr refNr : refNrs) {
      const TnxLockResult granted = table->Locks().GetRecordLock(nullptr, other, refNr, true, nullptr);
      EXPECT_TRUE(granted == lrGrantedNew || granted == lrGrantedExisting) << refNr;
    }
  }
}

// Inside the caller's transaction each record lock goes back with that
// transaction: the lock container keeps the table for it, so another
// session gets no record lock until it ends.
TEST_F(BulkTest, DeleteHandsTheRecordLocksBackWithTheTransaction) {
  TnxServerBaseTable* table = Build(u"Locks");
  const std::vector<TnxRefNr> refNrs = Load(table, Rows(6));
  BulkCursor* cursor = NewCursor(table);
  ASSERT_EQ(RangeOnID(cursor, table, 1, 3, true), 0u);
  // This cursor belongs to the second session, so its locks conflict with those of the first.
  BulkCursor* foreign = NewCursor(table, u"ByID", SecondDatabase());
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  ASSERT_EQ(cursor->DeleteRecords(), 0u) << LastMessage();
  // refNrs[4] is ID 5, outside the deleted range 1 to 3, and is still refused while the
  // transaction is open.
  EXPECT_EQ(table->Locks().GetRecordLock(foreign->ActiveTrans(), foreign, refNrs[4], true, nullptr),
            lrConflictTransaction);
  ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  EXPECT_EQ(table->Locks().GetRecordLock(foreign->ActiveTrans(), foreign, refNrs[4], true, nullptr), lrGrantedNew);
  // After the commit, only the records outside the range remain.
  EXPECT_EQ(IDs(table), (std::vector<int32_t>{4, 5, 6}));
}

TEST_F(BulkTest, DeleteOnAReadOnlyCursorIsRefused) {
  TnxServerBaseTable* table = Build(u"RO");
  Load(table, Rows(3));
  // A plain cursor opened read-only. Any nonzero code counts as the refusal, and no record may be
  // deleted.
  auto cursor = nxCreateServerObject<TnxServerTableCursor>(db, table, 10000u, omReadOnly, smShared, u"ByID", -1, false,
                                                           false);
  cursors_.push_back(cursor.get());
  EXPECT_NE(cursor.release()->DeleteRecords(), 0u);
  EXPECT_EQ(IDs(table).size(), 3u);
}

// ---- sort ----

// A sort engine class whose buffer holds a few records, so that sorts of
// hundreds write runs.
struct SmallSort {
  static std::unique_ptr<TnxBaseSortEngine> Create(TnxAbstractDatabase* aDB, TnxDataDictionary& aDict,
                                                   TnxIndexDescriptor& aIndexDesc) {
    // A merge sort engine given a buffer of 4096, so a sort of hundreds of records cannot fit in
    // memory and writes runs.
    return std::make_unique<TnxMergeSortEngine>(aDB, aDict, aIndexDesc, 4096);
  }
  // Registers the creator under a name, so tests can make it the default sort engine class.
  static inline const TnxSortEngineClass Class{u"SmallSort", &Create};

  // Counts the runs made through the real creator.
  static inline TnxSortRunCreator Real = nullptr;
  static inline int Runs = 0;
  static TnxServerObjectPtr<TnxAbstractCursor> CountRun(TnxAbstractDatabase* aDB, TnxDataDictionary& aDict,
                                                        uint32_t aTimeout) {
    ++Runs;
    return Real(aDB, aDict, aTimeout);
  }
};

// A merge engine whose Get fails at call FailAt with 15001.
class FailingSort : public TnxMergeSortEngine {
public:
  using TnxMergeSortEngine::TnxMergeSortEngine;
  uint32_t Get(PnxRecordBuffer aRecord) override {
    // gets counts per engine, while FailAt is shared by every instance. A FailAt of 0 is never
    // reached.
    if (++gets == FailAt) return 15001;
    return TnxMergeSortEngine::Get(aRecord);
  }
  static std::unique_ptr<TnxBaseSortEngine> Create(TnxAbstractDatabase* aDB, TnxDataDictionary& aDict,
                                                   TnxIndexDescriptor& aIndexDesc) {
    // Unlike SmallSort, this uses the engine's default buffer size.
    return std::make_unique<FailingSort>(aDB, aDict, aIndexDesc);
  }
  static inline const TnxSortEngineClass Class{u"FailingSort", &Create};
  static inline int FailAt = 0;
  int gets = 0;
};

class SortTest : public BulkTest {
protected:
  // Saves the default sort engine class here and restores it in the destructor, so one test's
  // choice of engine does not carry over to the next.
  SortTest() : previous_(nxDefaultSortEngineClass()) {}
  ~SortTest() override { nxSetDefaultSortEngineClass(previous_); }

  TnxIndexDescriptor* ByGrp(TnxServerBaseTable* aTable) {
    TnxBaseIndicesDescriptor* indices = aTable->TableDescriptor()->IndicesDescriptor();
    return indices->IndexDescriptor(indices->GetIndexFromName(u"ByGrp"));
  }
  // Record order follows Grp; the IDs are all there.
  void ExpectSortedByGrp(TnxServerBaseTable* aTable, size_t aCount) {
    std::vector<int32_t> groups;
    for (const auto& [refNr, record] : Stored(aTable)) groups.push_back(Int32Of(aTable, record, kGrp));
    EXPECT_EQ(groups.size(), aCount);
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
    std::vector<int32_t> want(aCount);
    for (size_t i = 0; i < aCount; ++i) want[i] = int32_t(i + 1);
    EXPECT_EQ(IDs(aTable), want);
    ExpectIndicesWhole(aTable);
  }

  const TnxSortEngineClass* previous_;
};

// The cursor's range does not narrow the sort: every record stays, in
// Grp order.
TEST_F(SortTest, ASortUnderARangeKeepsTheRecordsOutsideIt) {
  TnxServerBaseTable* table = Build(u"Sort");
  Load(table, Rows(60, 9));
  BulkCursor* cursor = NewCursor(table);
  // The range covers IDs 10 to 20 inclusive, which is 11 records.
  ASSERT_EQ(RangeOnID(cursor, table, 10, 20, true), 0u);
  ASSERT_EQ(cursor->Sort(ByGrp(table)), 0u) << LastMessage();
  ExpectSortedByGrp(table, 60);
  EXPECT_EQ(Context().stcTransaction(), nullptr);
  // The range still holds and reads the records through the rebuilt keys.
  std::vector<uint8_t> buffer(size_t(Fields(table).RecordLength()) + 16);
  int inRange = 0;
  while (cursor->RecordGetNext(nxltNoLock, buffer.data()) == 0) ++inRange;
  // After the sort, the range still yields exactly its 11 records.
  EXPECT_EQ(inRange, 11);
}

// Runs are result-set tables written from inside the sort's own frame and
// transaction; their cursors' frames take the session lock again.
TEST_F(SortTest, ASortThatNeedsRunsWorksFromInsideTheCursorFrame) {
  nxSetDefaultSortEngineClass(&SmallSort::Class);
  SmallSort::Real = nxSortRunCreator();
  SmallSort::Runs = 0;
  // Every run made during the sort now goes through CountRun.
  nxSetSortRunCreator(&SmallSort::CountRun);
  TnxServerBaseTable* table = Build(u"Runs");
  // A fixed seed keeps the shuffled load order the same on every run.
  std::vector<Row> rows = Rows(800, 37);
  std::mt19937 random(99);
  std::shuffle(rows.begin(), rows.end(), random);
  Load(table, rows);
  // The table count is taken before sorting. If it matches afterwards, no run table was left
  // behind.
  const int32_t tables = Folder().TableCount();
  BulkCursor* cursor = NewCursor(table);
  const uint32_t sorted = cursor->Sort(ByGrp(table));
  // The real creator is restored before the ASSERT, so a failure does not leave CountRun
  // installed.
  nxSetSortRunCreator(SmallSort::Real);
  ASSERT_EQ(sorted, 0u) << LastMessage();
  // More than five runs: an intermediate merge writes one more.
  EXPECT_GT(SmallSort::Runs, 6);
  ExpectSortedByGrp(table, 800);
  EXPECT_EQ(Folder().TableCount(), tables);
  // The sort leaves the cursor's path before the first record.
  EXPECT_EQ(cursor->IndexPath()->Position, ippBof);
}

TEST_F(SortTest, WithoutASortEngineNothingChanges) {
  // With no default engine, the sort is refused with nxeCapabilityNotSupported.
  nxSetDefaultSortEngineClass(nullptr);
  TnxServerBaseTable* table = Build(u"None");
  Load(table, Rows(5));
  const auto before = Stored(table);
  EXPECT_EQ(NewCursor(table)->Sort(ByGrp(table)), nxeCapabilityNotSupported);
  // Stored compares RefNrs and record bytes, so even the record order must be unchanged.
  EXPECT_EQ(Stored(table), before);
}

// A failure while the records are replaced takes the whole sort back:
// records, keys and their order as before.
TEST_F(SortTest, AFailedReplaceLeavesTheTableAsItWas) {
  nxSetDefaultSortEngineClass(&FailingSort::Class);
  // The tenth Get fails, partway through the replacement of the 30 records.
  FailingSort::FailAt = 10;
  TnxServerBaseTable* table = Build(u"Fails");
  Load(table, Rows(30, 4));
  const auto before = Stored(table);
  BulkCursor* cursor = NewCursor(table);
  EXPECT_EQ(cursor->Sort(ByGrp(table)), 15001u);
  EXPECT_EQ(Stored(table), before);
  ExpectIndicesWhole(table);
  EXPECT_EQ(Context().stcTransaction(), nullptr);
}

// ---- recovering one record ----

// The recover task's callback on records of a damaged table: each goes to
// the target, or with its failure to the failed-records table; one that
// fails on both is rolled back alone and counted, and the walk goes on.
TEST_F(BulkTest, RecoveredRecordsGoToTheTargetOrTheFailedTable) {
  TnxServerBaseTable* source = Build(u"Dmg");
  TnxServerBaseTable* target = Build(u"Dmg_Recovered");
  TnxServerBaseTable* failed = Build(u"Dmg_Failed");
  Load(source, {{1, 0, 0, "one"}, {2, 0, 0, "two"}, {3, 0, 0, "three"}, {4, 0, 0, "four"}});
  // Records preloaded with Grp 9 read as "loaded" in the final check. IDs 2 and 4 already exist in
  // the target, and ID 4 exists in the failed table as well.
  Load(target, {{2, 9, 0, ""}, {4, 9, 0, ""}});
  Load(failed, {{4, 9, 0, ""}});
  BulkCursor* from = NewCursor(source);
  // Tells the recovery which fields hold blobs to carry over.
  const std::vector<int32_t> blobFields = {kServerTableCursorBulkData};
  TnxRecoverContext context;
  context.rcTarget = NewCursor(target);
  context.rcFailed = NewCursor(failed);
  context.rcBlobFields = &blobFields;
  // Starts the outer transaction; rcTransLevels counts it as the single level.
  ASSERT_EQ(Context().stcTransactionStart(false, false, false, false, false, false), 0u);
  context.rcTransLevels = 1;

  std::map<int32_t, std::pair<TnxRefNr, std::vector<uint8_t>>> records;
  for (const auto& [refNr, record] : Stored(source)) records[Int32Of(source, record, kServerTableCursorBulkID)] = {refNr, record};
  // Record 3's blob cannot be read.
  const TnxBlobNr unreadable = 0x7FFF0000;
  // Only the in-memory copy of record 3 gets this blob number; the stored record keeps its own
  // blob.
  Fields(source).SetRecordField(kServerTableCursorBulkData, records[3].second.data(), &unreadable);

  struct Case {
    int32_t ID;
    TnxRecordIteratorResult Answer;
    uint32_t Result;
    int32_t Levels;
  };
  // Every record leaves the same state behind: rirContinue, no result, and one transaction level.
  // Record 1 goes to the target. Records 2 and 3 go to the failed table. Record 4 fails in both
  // tables and is the one loss.
  for (const Case& c : {Case{1, rirContinue, 0, 1}, Case{2, rirContinue, 0, 1}, Case{3, rirContinue, 0, 1},
                        Case{4, rirContinue, 0, 1}}) {
    SCOPED_TRACE(c.ID);
    auto& [refNr, record] = records[c.ID];
    EXPECT_EQ(from->Recover(context, refNr, record.data()), c.Answer);
    EXPECT_EQ(context.rcResult, c.Result);
    EXPECT_EQ(context.rcTransLevels, c.Levels);
  }
  EXPECT_EQ(context.rcLostRecords, 1u);
  // The first loss is record 4's duplicate key in both tables, with 9729, the code these tests
  // expect for a duplicate key.
  EXPECT_EQ(context.rcFirstLoss, 9729u);
  // A set result stops every later call at once.
  context.rcResult = kVetoForStop;
  // Once rcResult is set, Recover returns rirStop without touching the transaction levels.
  EXPECT_EQ(from->Recover(context, records[1].first, records[1].second.data()), rirStop);
  EXPECT_EQ(context.rcTransLevels, 1);
  // Only the outer transaction is left; the task commits it.
  ASSERT_EQ(Context().stcTransactionCommit(), 0u) << LastMessage();
  EXPECT_EQ(Context().stcTransaction(), nullptr);

  const auto blobsByID = [&](TnxServerBaseTable* aTable) {
    std::map<int32_t, std::string> byID;
    for (const auto& [refNr, record] : Stored(aTable)) {
      const TnxBlobNr blob = BlobOf(aTable, record);
      // A Grp of 9 marks a preloaded row; otherwise a row shows "null" when it has no blob, or
      // else its blob's text.
      byID[Int32Of(aTable, record, kServerTableCursorBulkID)] = Int32Of(aTable, record, kGrp) == 9 ? "loaded"
                                           : blob == 0                        ? "null"
                                                                              : BlobText(aTable, blob);
    }
    return byID;
  };
  // Record 1 arrives with its blob text, and the preloaded rows 2 and 4 are left as they were.
  EXPECT_EQ(blobsByID(target), (std::map<int32_t, std::string>{{1, "one"}, {2, "loaded"}, {4, "loaded"}}));
  // Record 2 keeps its blob in the failed table. Record 3 arrives with its blob field null.
  EXPECT_EQ(blobsByID(failed), (std::map<int32_t, std::string>{{2, "two"}, {3, "null"}, {4, "loaded"}}));
  ExpectIndicesWhole(target);
  ExpectIndicesWhole(failed);
}

}  // namespace
}  // namespace revurov::testing
