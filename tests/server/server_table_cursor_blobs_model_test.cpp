// Random blob steps through the table cursor on records with three blob
// fields, against a map of what each field should hold: create, write,
// truncate, replace, delete, free, read, length, copy from another cursor,
// steps rolled back by the caller, and the checks' answers for numbers and
// record versions that no longer hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blob_cursor_table.h"
#include "lowlevel/errors/error_codes.h"
#include "support/concat.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

struct FieldModel {
  TnxBlobNr Nr = 0;  // 0: the field is null
  std::string Bytes;
};

struct RecordModel {
  TnxRecID RecID;
  FieldModel Fields[kBlobFields];
  std::vector<TnxBlobNr> Stale;  // numbers this record held once
};

class BlobCursorModelTest : public BlobCursorFixture {
protected:
  // Builds the number list from all three fields, with 0 for a null field, and writes it into the
  // stored record; aNewLSN is passed on to Store unchanged. Afterwards each of those numbers, 0
  // included, is erased from cursor->strict->pending.
  void StoreAll(RecordModel& aRecord, bool aNewLSN = false) {
    std::vector<TnxBlobNr> nrs;
    for (const FieldModel& field : aRecord.Fields) nrs.push_back(field.Nr);
    Store(cursor, aRecord.RecID, nrs, aNewLSN);
    for (const FieldModel& field : aRecord.Fields) cursor->strict->pending.erase(field.Nr);
  }
  // The field's number goes into Stale before the field is reset, so step 11 can probe it later.
  // The record is then stored again without that number.
  void Forget(RecordModel& aRecord, int aField) {
    FieldModel& field = aRecord.Fields[aField];
    aRecord.Stale.push_back(field.Nr);
    field = FieldModel{};
    StoreAll(aRecord);
  }
  // One draw in four picks a length from 0 to aMax inclusive; the other three pick 0 to 599. With
  // aMax 20000, most blobs stay short and a long one comes now and then. The bytes are seeded from
  // the same generator, so the whole run stays reproducible.
  std::string Data(std::mt19937& aRandom, uint32_t aMax) {
    const uint32_t length = aRandom() % 4 == 0 ? aRandom() % (aMax + 1) : aRandom() % 600;
    return Bytes(length, aRandom());
  }

  // Both are strict cursors over the one table; source only serves as the other cursor in the copy
  // step.
  StrictCursor* cursor = nullptr;
  StrictCursor* source = nullptr;
};

TEST_F(BlobCursorModelTest, RandomStepsMatchTheModel) {
  TnxServerTableCursor* plain = BuildTable();
  ASSERT_NE(plain, nullptr);
  cursor = NewStrict(plain);
  source = NewStrict(plain);
  const int steps = TestSize(5000, 100000);
  const uint32_t maxBlob = TestSize(20000u, 70000u);
  // A fixed seed means the step number shown by SCOPED_TRACE replays the same sequence of draws.
  std::mt19937 random(4711);
  std::vector<RecordModel> records(5);
  // Five records are inserted with values 1 to 5, and all their blob fields start null.
  for (size_t i = 0; i < records.size(); ++i) records[i].RecID = Insert(cursor, int32_t(i + 1));
  // Counts how often each kind is drawn; the end of the test requires every one of the 14 kinds to
  // have run at least once.
  std::map<uint32_t, int> seen;

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    RecordModel& record = records[random() % records.size()];
    const int f = int(random() % kBlobFields);
    const int32_t fieldNo = kFieldA + f;
    FieldModel& field = record.Fields[f];
    const TnxRecID& recID = record.RecID;
    const int kind = int(random() % 14);
    ++seen[uint32_t(kind)];
    switch (kind) {
      case 0: {  // create, or replace from number 0, on an empty field
        // Only a null field can take a new blob. Either way the call starts from number 0, which
        // asks for a new blob.
        if (field.Nr != 0) break;
        TnxBlobNr nr = 0;
        if (random() % 2) {
          ASSERT_EQ(cursor->BlobCreate(recID, fieldNo, nr), 0u) << LastMessage();
        } else {
          const std::string data = Data(random, maxBlob);
          ASSERT_EQ(cursor->BlobReplace(recID, fieldNo, nr, uint32_t(data.size()), data.data()), 0u)
              << LastMessage();
          field.Bytes = data;
          // Replacing with zero bytes leaves no blob, so the field stays null with empty model
          // bytes.
          if (data.empty()) {
            EXPECT_EQ(nr, 0);  // nothing to hold
            break;
          }
        }
        ASSERT_NE(nr, 0);
        field.Nr = nr;
        // The record must hold the new number; later steps call with recID, and a number the
        // record does not hold is treated as stale.
        StoreAll(record);
        break;
      }
      case 1:
      case 2: {  // write inside or at the end
        if (field.Nr == 0) break;
        // The offset runs from 0 to the current size inclusive, so a write at the size appends.
        // For example, with size 10, offset 8 and 5 bytes, the model grows to 13 and bytes 8 to 12
        // are overwritten.
        const uint32_t offset = uint32_t(random() % (field.Bytes.size() + 1));
        const std::string data = Data(random, maxBlob / 2);
        ASSERT_EQ(cursor->BlobWrite(recID, fieldNo, field.Nr, offset, uint32_t(data.size()), data.data()), 0u)
            << LastMessage();
        if (field.Bytes.size() < offset + data.size()) field.Bytes.resize(offset + data.size());
        field.Bytes.replace(offset, data.size(), data);
        break;
      }
      case 3: {  // truncate
        if (field.Nr == 0) break;
        // The length lies between 0 and the current size, so this step only ever shortens the blob
        // or keeps it as it is.
        const uint32_t length = uint32_t(random() % (field.Bytes.size() + 1));
        ASSERT_EQ(cursor->BlobTruncate(recID, fieldNo, field.Nr, length), 0u) << LastMessage();
        field.Bytes.resize(length);
        break;
      }
      case 4: {  // replace the contents
        if (field.Nr == 0) break;
        const std::string data = Data(random, maxBlob);
        TnxBlobNr nr = field.Nr;
        ASSERT_EQ(cursor->BlobReplace(recID, fieldNo, nr, uint32_t(data.size()), data.data()), 0u)
            << LastMessage();
        // Replacing an existing blob keeps its number; only a null field gets a new one.
        EXPECT_EQ(nr, field.Nr);
        field.Bytes = data;
        break;
      }
      case 5: {  // delete
        if (field.Nr == 0) break;
        ASSERT_EQ(cursor->BlobDelete(recID, fieldNo, field.Nr), 0u) << LastMessage();
        Forget(record, f);
        break;
      }
      case 6: {  // free: only an empty blob goes, and the caller hears so
        if (field.Nr == 0) break;
        const uint32_t result = cursor->BlobFree(recID, fieldNo, field.Nr);
        if (field.Bytes.empty()) {
          ASSERT_EQ(result, nxeBlobModified) << LastMessage();
          Forget(record, f);
        } else {
          ASSERT_EQ(result, 0u) << LastMessage();
        }
        break;
      }
      case 7: {  // read a range
        if (field.Nr == 0) break;
        // Offset and length each range up to size + 1, so reads that start at the end, start past
        // it or run past it are all covered. The guard is there because substr would throw at size
        // + 1. For example, with size 4, offset 3 and length 5, the expected result is the last
        // byte.
        const uint32_t offset = uint32_t(random() % (field.Bytes.size() + 2));
        const uint32_t length = uint32_t(random() % (field.Bytes.size() + 2));
        const std::string expected = offset < field.Bytes.size() ? field.Bytes.substr(offset, length) : "";
        ASSERT_TRUE(SameBytes(Read(cursor, recID, fieldNo, field.Nr, offset, length), expected));
        break;
      }
      case 8: {  // length
        if (field.Nr == 0) break;
        uint32_t length = 0;
        ASSERT_EQ(cursor->BlobGetLength(recID, fieldNo, field.Nr, length, false, nullptr), 0u) << LastMessage();
        ASSERT_EQ(length, field.Bytes.size());
        break;
      }
      case 9: {  // copy another record's blob through another cursor
        RecordModel& from = records[random() % records.size()];
        const int fromField = int(random() % kBlobFields);
        const FieldModel& src = from.Fields[fromField];
        // Only a null target field in another record is filled from a record that has a blob. The
        // copy needs the caller's transaction.
        if (field.Nr != 0 || src.Nr == 0 || &from == &record) break;
        // One draw in three copies a prefix of 0 to size bytes. Otherwise it copies everything,
        // and substr then takes the whole string.
        const uint32_t max = random() % 3 == 0 ? uint32_t(random() % (src.Bytes.size() + 1)) : 0xFFFFFFFFu;
        ASSERT_EQ(db->TransactionStart(false, false), 0u);
        TnxBlobNr nr = 0;
        ASSERT_EQ(cursor->sbcBlobCopyPrim(source, kFieldA + fromField, src.Nr, fieldNo, nr, max), 0u)
            << LastMessage();
        ASSERT_EQ(db->TransactionCommit(), 0u);
        // A number is expected even when max is 0: an empty copy still yields a blob.
        ASSERT_NE(nr, 0);
        field.Nr = nr;
        field.Bytes = src.Bytes.substr(0, max);
        StoreAll(record);
        break;
      }
      case 10: {  // a write the caller rolls back
        // The replace inside the transaction is visible to reads until the rollback, which
        // restores the bytes the model kept unchanged.
        if (field.Nr == 0) break;
        ASSERT_EQ(db->TransactionStart(false, false), 0u);
        const std::string data = Data(random, 3000);
        ASSERT_EQ(cursor->BlobReplace(recID, fieldNo, field.Nr, uint32_t(data.size()), data.data()), 0u)
            << LastMessage();
        ASSERT_TRUE(SameBytes(ReadAll(cursor, recID, fieldNo, field.Nr), data));
        ASSERT_EQ(db->TransactionRollback(), 0u);
        ASSERT_TRUE(SameBytes(ReadAll(cursor, recID, fieldNo, field.Nr), field.Bytes));
        break;
      }
      case 11: {  // a number the record no longer holds
        // Stale holds numbers from every field of this record, so one that is current again in
        // this field is skipped.
        if (record.Stale.empty()) break;
        const TnxBlobNr stale = record.Stale[random() % record.Stale.size()];
        if (stale == field.Nr) break;
        TnxNewBlobNr newNr;
        // Four probes of the stale number: a plain read fails with nxeBlobModified, and Read
        // returns "!" plus the code. A read with a TnxNewBlobNr is served from the current blob
        // and reports that blob's number. A write is refused, and a free reports the segment
        // deleted.
        switch (random() % 4) {
          case 0:
            ASSERT_EQ(Read(cursor, recID, fieldNo, stale, 0, 100), "!" + std::to_string(nxeBlobModified));
            break;
          case 1:
            if (field.Nr == 0) break;
            // The read serves the blob the record holds now.
            ASSERT_TRUE(SameBytes(Read(cursor, recID, fieldNo, stale, 0, 0x7FFFFFFF, &newNr), field.Bytes));
            EXPECT_TRUE(newNr.nbnSet);
            EXPECT_EQ(newNr.nbnBlobNr, field.Nr);
            break;
          case 2:
            ASSERT_EQ(cursor->BlobWrite(recID, fieldNo, stale, 0, 1, "x"), nxeBlobModified);
            break;
          case 3:
            ASSERT_EQ(cursor->BlobFree(recID, fieldNo, stale), nxeSegmentHasBeenDeleted);
            break;
        }
        break;
      }
      case 12: {  // blob number 0 of a stored record
        // Number 0 on a stored record is refused as an invalid handle on both the read path and
        // the truncate path.
        ASSERT_EQ(Read(cursor, recID, fieldNo, 0, 0, 10), Concat({"!", std::to_string(nxeInvalidBlobHandle)}));
        ASSERT_EQ(cursor->BlobTruncate(recID, fieldNo, 0, 0), nxeInvalidBlobHandle);
        break;
      }
      case 13: {  // the record deleted and inserted again under its RefNr
        if (random() % 4 != 0) break;
        // The record is stored under a new insert version. Later steps keep calling with
        // record.RecID and expect success, so Store must update it. Under the old ID, every held
        // number is then refused with nxeRecordDeleted.
        const TnxRecID old = record.RecID;
        StoreAll(record, true);
        for (int i = 0; i < kBlobFields; ++i) {
          const TnxBlobNr nr = record.Fields[i].Nr;
          if (nr == 0) continue;
          uint32_t length = 0;
          ASSERT_EQ(cursor->BlobGetLength(old, kFieldA + i, nr, length, false, nullptr), nxeRecordDeleted);
          ASSERT_EQ(cursor->BlobWrite(old, kFieldA + i, nr, 0, 1, "x"), nxeRecordDeleted);
        }
        break;
      }
    }
  }
  // Every field ends as the model says.
  for (const RecordModel& record : records) {
    for (int i = 0; i < kBlobFields; ++i) {
      if (record.Fields[i].Nr == 0) continue;
      // The final check reads through the plain cursor, so it does not go through the strict
      // wrapper.
      EXPECT_TRUE(SameBytes(ReadAll(plain, record.RecID, kFieldA + i, record.Fields[i].Nr), record.Fields[i].Bytes));
    }
  }
  // Every step that opened a transaction committed it or rolled it back.
  EXPECT_FALSE(InTransaction());
  for (int kind = 0; kind < 14; ++kind) EXPECT_GT(seen[uint32_t(kind)], 0) << kind;
}

}  // namespace
}  // namespace revurov::testing
