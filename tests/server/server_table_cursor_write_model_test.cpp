// The table cursor's record insert, modify and delete against SQLite: one
// random sequence of plain inserts, inserts that modify the record with the
// same unique key (INSERT ... ON CONFLICT DO UPDATE), modifies that may move
// a record onto a taken key, and deletes, some inside caller transactions
// that commit or roll back. After every step both hold the same rows, every
// index of ours holds exactly one entry per record with the record's key,
// and the outcomes agree: 0, or 9729 where SQLite says
// SQLITE_CONSTRAINT_UNIQUE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "support/position_table.h"
#include "support/table_check.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

using TRow = std::tuple<int32_t, std::optional<std::string>, int32_t, int32_t>;

// IDs few enough that inserts and moves collide often.
constexpr int32_t kIDs = 48;

// An in-memory SQLite database that mirrors the position table: a unique id, an index on name, and
// an index on grp with stamp descending. Each step runs against it and its rows and result are
// compared with ours.
class Sqlite {
public:
  Sqlite() {
    sqlite3_open(":memory:", &db_);
    // Extended result codes make a duplicate id come back as SQLITE_CONSTRAINT_UNIQUE rather than
    // plain SQLITE_CONSTRAINT. ServerTableCursorWriteModelExpected depends on this to map it to
    // the key violation.
    sqlite3_extended_result_codes(db_, 1);
    Exec("CREATE TABLE t(id INTEGER NOT NULL UNIQUE, name TEXT, grp INTEGER, stamp INTEGER);"
         "CREATE INDEX tn ON t(name); CREATE INDEX tg ON t(grp, stamp DESC)");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  int Exec(const char* aSql) { return sqlite3_exec(db_, aSql, nullptr, nullptr, nullptr); }
  // The step's result: SQLITE_DONE or the extended error code.
  int Run(const char* aSql, const std::vector<int32_t>& aInts, const std::optional<std::string>* aName) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, aSql, -1, &statement, nullptr);
    // Parameters are numbered from 1, and when aName is given it is bound at position 2, between
    // the first and second integer. For example, the UPDATE passes {newID, grp, stamp, oldID},
    // which binds ?1=newID, ?2=name, ?3=grp, ?4=stamp and ?5=oldID. The DELETE passes no name, so
    // its only id goes to ?1.
    int at = 1;
    for (int32_t value : aInts) {
      if (aName && at == 2) BindName(statement, at++, *aName);
      sqlite3_bind_int(statement, at++, value);
    }
    // A single step is enough for the INSERT, UPDATE and DELETE statements used here. It gives
    // SQLITE_DONE on success or the extended error code.
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return result;
  }
  // This is the row count of the last completed statement. A modify or delete that our cursor
  // could not locate is checked with it, to show that SQLite touched no row either.
  int Changes() { return sqlite3_changes(db_); }
  // Rows are keyed by id so that the map compares directly with OurRows. A NULL name stays an
  // empty optional, so it differs from an empty string.
  std::map<int32_t, TRow> Rows() {
    std::map<int32_t, TRow> rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT id, name, grp, stamp FROM t", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::optional<std::string> name;
      if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
        name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      const int32_t id = sqlite3_column_int(statement, 0);
      rows[id] = {id, name, sqlite3_column_int(statement, 2), sqlite3_column_int(statement, 3)};
    }
    sqlite3_finalize(statement);
    return rows;
  }

private:
  // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so the optional's buffer does not
  // have to outlive the step.
  static void BindName(sqlite3_stmt* aStatement, int aAt, const std::optional<std::string>& aName) {
    if (aName)
      sqlite3_bind_text(aStatement, aAt, aName->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(aStatement, aAt);
  }
  sqlite3* db_ = nullptr;
};

// Our outcome for SQLite's.
uint32_t ServerTableCursorWriteModelExpected(int aSqlite) {
  // Only these two SQLite results have a counterpart among the cursor's outcomes.
  if (aSqlite == SQLITE_DONE) return 0;
  if (aSqlite == SQLITE_CONSTRAINT_UNIQUE) return nxeKeyViolation;
  // Any other SQLite result maps to all ones instead of 0 or the key-violation code, so it cannot
  // pass as agreement with a successful or violating write of ours.
  return 0xFFFFFFFF;
}

// It drives two cursors on the position table. byID_ carries most writes and is the one Locate
// positions. byName_ takes one insert in eight, to show that an insert through an index with
// duplicates never turns into a modify.
class WriteModelTest : public PositionTableFixture {
protected:
  void SetUp() override {
    BuildTable();
    byID_ = NewCursor(IndexNo(u"ByID"));
    byName_ = NewCursor(IndexNo(u"ByName"));
    // Dropped on an index with duplicates: the insert stays plain.
    ASSERT_EQ(byName_->OptionSet(u"INSERT_OPTIONS_MODIFYIFFOUND", u"True"), 0u);
  }

  TRow RowOf(const PositionRow& aRow) { return {aRow.ID, aRow.Name, aRow.Grp, aRow.Stamp}; }
  // The name field comes back as a length-prefixed string: a count byte, then the characters.
  // isNull is read only after the name; the other three fields are taken as they stand.
  TRow Decode(const uint8_t* aRecord) {
    TRow row;
    bool isNull = false;
    Fields().GetRecordField(0, aRecord, isNull, &std::get<0>(row));
    uint8_t text[64] = {};
    Fields().GetRecordField(1, aRecord, isNull, text);
    if (!isNull) std::get<1>(row) = std::string(reinterpret_cast<const char*>(text + 1), text[0]);
    Fields().GetRecordField(2, aRecord, isNull, &std::get<2>(row));
    Fields().GetRecordField(3, aRecord, isNull, &std::get<3>(row));
    return row;
  }

  // Our rows by ID, read in the cursor's transaction; every index checked
  // against them on the way.
  std::map<int32_t, TRow> OurRows() {
    // Reading in byID_'s active transaction means that, inside a caller transaction, the
    // uncommitted writes are compared with SQLite's uncommitted state after its BEGIN.
    TnxBaseTransaction* trans = byID_->ActiveTrans();
    const TRecords records = ReadRecords(*table_, trans, size_t(Fields().RecordLength()));
    std::map<int32_t, TRow> rows;
    for (const auto& [refNr, record] : records) {
      const TRow row = Decode(record.data());
      // Two stored records with one ID would mean the unique ByID index let a duplicate through.
      // The emplace keeps the first and reports the second.
      EXPECT_TRUE(rows.emplace(std::get<0>(row), row).second) << "two records with ID " << std::get<0>(row);
    }
    // Each of the three indices must list exactly the records read, each under its own key, as
    // checked by ExpectIndexComplete.
    for (const char16_t* name : {u"ByID", u"ByName", u"ByGrpStamp"})
      ExpectIndexComplete(Index(IndexNo(name)), trans, records, platform::Utf16ToUtf8(name));
    return rows;
  }

  // The ByID cursor on aID's record: 0 or the search's code. The search
  // leaves the path before the key; the step onto it stands for the
  // record read a client makes there.
  uint32_t Locate(int32_t aID) {
    // A record with only ID set is enough to build a ByID key, since that index holds only the ID.
    PositionRow row;
    row.ID = aID;
    std::vector<uint8_t> key = KeyOf(IndexNo(u"ByID"), row);
    // A nonzero search result is returned as is. The caller then expects SQLite to have changed no
    // row.
    if (const uint32_t result = byID_->SetToKey(skaEqualFirst, 0, 0, true, key.data())) return result;
    TnxBaseIndexPath& path = *byID_->IndexPath();
    EXPECT_TRUE(byID_->IndexEngine()->NextKey(byID_->ActiveTrans(), path, nullptr));
    // The key under the path after the step must equal the searched key, so the cursor stands on
    // aID's record and not a neighbour.
    EXPECT_EQ(byID_->IndexEngine()->KeyEngine().CompareKey(path.KeyBuffer(), key.data(), 1, 0), 0);
    // This gives 0 when the path is on a key, which is what lets the modify or delete branch use
    // the cursor's current record.
    return path.CheckCurrentState();
  }

  PositionRow RandomRow(std::mt19937& aRandom) {
    PositionRow row;
    // IDs 1 to kIDs, with a NULL name one time in six. Grp ranges over 0 to 4 and stamp over 0 to
    // 99, so the ByName and ByGrpStamp indices get many duplicate keys.
    row.ID = 1 + int32_t(aRandom() % kIDs);
    if (aRandom() % 6 != 0) row.Name = RandomName(aRandom);
    row.Grp = int32_t(aRandom() % 5);
    row.Stamp = int32_t(aRandom() % 100);
    return row;
  }

  // Each step draws dice in 0 to 99. Outside a transaction, below 4 starts one. Inside, below 8
  // commits (three in four) or rolls back. Otherwise: below 40 is a plain insert, below 60 an
  // insert-or-modify, below 85 a modify, and the rest a delete. For example, dice 5 outside a
  // transaction falls through to the plain insert.
  void Run(int aSteps, uint32_t aSeed) {
    std::mt19937 random(aSeed);
    Sqlite peer;
    // These are the IDs SQLite held after the previous step. They are rebuilt from its rows at the
    // end of every step and used to aim writes at records that exist.
    std::vector<int32_t> present;
    // This tracks whether both sides are inside a caller transaction. It is the third part of each
    // outcome key, so its value after the step is what gets counted.
    bool inTransaction = false;
    // (kind of step, outcome, inside a caller transaction) seen.
    std::map<std::tuple<std::string, uint32_t, bool>, int> outcomes;
    for (int step = 0; step < aSteps; ++step) {
      std::string what;
      const uint32_t dice = random() % 100;
      uint32_t ours = 0;
      uint32_t theirs = 0;
      if (!inTransaction && dice < 4) {
        what = "start";
        ours = db->TransactionStart(false, false);
        // BEGIN's SQLITE_OK is turned into SQLITE_DONE so that the same mapping applies. Any
        // failure becomes -1 and maps to all ones.
        theirs = ServerTableCursorWriteModelExpected(peer.Exec("BEGIN") == SQLITE_OK ? SQLITE_DONE : -1);
        inTransaction = true;
      } else if (inTransaction && dice < 8) {
        const bool commit = random() % 4 != 0;
        what = commit ? "commit" : "rollback";
        ours = commit ? db->TransactionCommit() : db->TransactionRollback();
        theirs = ServerTableCursorWriteModelExpected(peer.Exec(commit ? "COMMIT" : "ROLLBACK") == SQLITE_OK ? SQLITE_DONE : -1);
        inTransaction = false;
      } else if (dice < 40) {
        PositionRow row = RandomRow(random);
        what = "insert " + std::to_string(row.ID);
        std::vector<uint8_t> record = Record(row);
        // One insert in eight goes through byName_. Its MODIFYIFFOUND option was accepted but must
        // not apply, so SQLite's plain INSERT is the peer for it too.
        TnxServerTableCursor* cursor = random() % 8 == 0 ? byName_ : byID_;
        if (cursor == byName_) what += " through ByName";
        ours = cursor->RecordInsert(nxltNoLock, record.data(), nullptr);
        theirs = ServerTableCursorWriteModelExpected(peer.Run("INSERT INTO t VALUES(?, ?, ?, ?)", {row.ID, row.Grp, row.Stamp}, &row.Name));
      } else if (dice < 60) {
        PositionRow row = RandomRow(random);
        // Two times in three the ID is drawn from present, so the modify-if-found path often finds
        // a record to replace.
        if (!present.empty() && random() % 3 != 0) row.ID = present[random() % present.size()];
        what = "insert or modify " + std::to_string(row.ID);
        std::vector<uint8_t> record = Record(row);
        // The option is on only around this one insert, so plain inserts through byID_ on later
        // steps stay plain.
        ASSERT_EQ(byID_->OptionSet(u"INSERT_OPTIONS_MODIFYIFFOUND", u"True"), 0u);
        ours = byID_->RecordInsert(nxltNoLock, record.data(), nullptr);
        ASSERT_EQ(byID_->OptionSet(u"INSERT_OPTIONS_MODIFYIFFOUND", u"False"), 0u);
        // ON CONFLICT(id) DO UPDATE replaces the other columns of the row holding that id. Since
        // id is the only unique column, SQLite can report no other constraint here.
        theirs = ServerTableCursorWriteModelExpected(peer.Run("INSERT INTO t VALUES(?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                                   "name = excluded.name, grp = excluded.grp, stamp = excluded.stamp",
                                   {row.ID, row.Grp, row.Stamp}, &row.Name));
      } else if (dice < 85) {
        // When nothing is present, or one time in ten, a random ID is used that may not exist.
        // This exercises the path where Locate finds nothing.
        const int32_t id =
            present.empty() || random() % 10 == 0 ? 1 + int32_t(random() % kIDs) : present[random() % present.size()];
        PositionRow row = RandomRow(random);
        // Two times in three the record keeps its ID. Otherwise it moves to the random row's ID,
        // which collides with another record whenever that ID is taken, and both sides must then
        // report the key violation.
        if (random() % 3 != 0) row.ID = id;
        what = "modify " + std::to_string(id) + " to " + std::to_string(row.ID);
        // SQLite runs first, and its result is kept until Locate shows whether our side has a
        // record to modify.
        const int sqlite = peer.Run("UPDATE t SET id = ?, name = ?, grp = ?, stamp = ? WHERE id = ?",
                                    {row.ID, row.Grp, row.Stamp, id}, &row.Name);
        // When our cursor finds no record, SQLite must have succeeded with zero changed rows. ours
        // and theirs then stay 0, and the step counts as outcome 0 for its kind.
        if (Locate(id) != 0) {
          ASSERT_TRUE(sqlite == SQLITE_DONE && peer.Changes() == 0) << step << ": " << what << " found by SQLite";
        } else {
          std::vector<uint8_t> record = Record(row);
          // RecordModify writes the new row over the record the cursor was positioned on by
          // Locate.
          ours = byID_->RecordModify(record.data(), true, nullptr);
          theirs = ServerTableCursorWriteModelExpected(sqlite);
        }
      } else {
        const int32_t id =
            present.empty() || random() % 10 == 0 ? 1 + int32_t(random() % kIDs) : present[random() % present.size()];
        what = "delete " + std::to_string(id);
        const int sqlite = peer.Run("DELETE FROM t WHERE id = ?", {id}, nullptr);
        // The same agreement as for modify: no record found here means that SQLite deleted none.
        if (Locate(id) != 0) {
          ASSERT_TRUE(sqlite == SQLITE_DONE && peer.Changes() == 0) << step << ": " << what << " found by SQLite";
        } else {
          // The delete acts on the record Locate left the cursor on.
          ours = byID_->RecordDelete(nullptr, 0);
          theirs = ServerTableCursorWriteModelExpected(sqlite);
        }
      }
      // LastMessage gives the text of our side's last error to go with a mismatch.
      ASSERT_EQ(ours, theirs) << step << ": " << what << ": " << LastMessage();
      // The kind is the text up to the first space or digit. "insert 12", "insert or modify 5" and
      // "insert 3 through ByName" all count as "insert", and "modify 3 to 7" counts as "modify".
      // inTransaction is read after the step, so a start counts as inside and a commit or rollback
      // as outside.
      ++outcomes[{what.substr(0, what.find_first_of(" 0123456789")), ours, inTransaction}];
      const std::map<int32_t, TRow> expected = peer.Rows();
      ASSERT_EQ(OurRows(), expected) << step << ": " << what;
      // present is refilled in ascending ID order from SQLite's rows, which equal ours after the
      // assertion above.
      present.clear();
      for (const auto& entry : expected) present.push_back(entry.first);
    }
    // A transaction still open after the last step is committed, so that the fixture closes
    // nothing mid-transaction.
    if (inTransaction) {
      ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
    }
    // The sequence reached each write's violation inside and outside a
    // caller transaction, and rollbacks.
    for (const bool inside : {false, true}) {
      // Plain inserts and inserts-or-modifies share the "insert" key, so the violation here can
      // come from either kind.
      EXPECT_GT((outcomes[{"insert", nxeKeyViolation, inside}]), 0) << inside;
      EXPECT_GT((outcomes[{"modify", nxeKeyViolation, inside}]), 0) << inside;
      EXPECT_GT((outcomes[{"delete", 0, inside}]), 0) << inside;
      EXPECT_GT((outcomes[{"insert", 0, inside}]), 0) << inside;
    }
    // Only the outside key is checked, because a rollback always leaves inTransaction false before
    // it is counted.
    EXPECT_GT((outcomes[{"rollback", 0, false}]), 0);
  }

  TnxServerTableCursor* byID_ = nullptr;
  TnxServerTableCursor* byName_ = nullptr;
};

// The step count comes from TestSize with the two given sizes. The fixed seed makes every run draw
// the same sequence.
TEST_F(WriteModelTest, RandomWritesMatchSqliteStepByStep) { Run(TestSize(3000, 100000), 9729); }

}  // namespace
}  // namespace revurov::testing
