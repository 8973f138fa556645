// Random navigation and editing against a vector-and-index model: after
// every step the active record, Bof, Eof, every window entry and the view
// of a data link must match what the model says.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/dataset_base/data_source.h"
#include "client/dataset_base/db_errors.h"
#include "support/array_dataset.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::TArrayDataSet;

// The expected state: row ids and values in dataset order, the 0-based active index (-1 when
// empty) and the Bof and Eof flags.
struct Model {
  std::vector<int64_t> ids;
  std::vector<int64_t> values;
  int active = -1;
  bool bof = true;
  bool eof = true;

  int n() const { return static_cast<int>(ids.size()); }
  void Settle() {
    // After a resync: both flags clear unless nothing is left.
    bof = eof = n() == 0;
    if (n() == 0) active = -1;
  }
};

class ModelRun {
public:
  // Creates 0 to 30 rows with values from 0 to 999 and two links with independent buffer counts
  // from 1 to 20. After Open the model stands on the first row with Bof set, and Eof is set only
  // when there are no rows.
  ModelRun(uint32_t aSeed) : rng_(aSeed), source_(nullptr) {
    ds_.AddColumn(u"V", ftInteger);
    const int rows = Pick(0, 30);
    for (int i = 0; i < rows; ++i) {
      const int64_t v = Pick(0, 999);
      m_.ids.push_back(ds_.AddRow({v}));
      m_.values.push_back(v);
    }
    source_.SetDataSet(&ds_);
    link_.SetBufferCount(Pick(1, 20));
    link_.SetDataSource(&source_);
    other_.SetBufferCount(Pick(1, 20));
    other_.SetDataSource(&source_);
    ds_.Open();
    m_.active = m_.n() > 0 ? 0 : -1;
    m_.bof = true;
    m_.eof = m_.n() == 0;
  }
  ~ModelRun() {
    link_.SetDataSource(nullptr);
    other_.SetDataSource(nullptr);
    ds_.Close();
  }

  std::string Step() {
    // Picks one of 19 operations, applies it to both the dataset and the model, and returns its
    // name for the failure trace; the RecNo and UpdateCursorPos cases only assert.
    switch (Pick(0, 18)) {
      case 0: ds_.First(); First(); return "First";
      case 1: ds_.Last(); Last(); return "Last";
      case 2: ds_.Next(); Move(1); return "Next";
      case 3: ds_.Prior(); Move(-1); return "Prior";
      case 4: {
        const int d = Pick(-25, 25);
        // MoveBy returns how many rows it actually moved, which must equal the model's clamped
        // count.
        const int moved = ds_.MoveBy(d);
        EXPECT_EQ(moved, Move(d)) << "MoveBy " << d;
        return "MoveBy " + std::to_string(d);
      }
      case 5:
        // The bookmark is stored with the id of its row, so GotoBookmark can find that row again
        // after inserts and deletes.
        if (m_.n() > 0) marks_.push_back({ds_.GetBookmark(), m_.ids[static_cast<size_t>(m_.active)]});
        return "GetBookmark";
      case 6: return GotoBookmark();
      case 7: {
        // Resyncs either centred or with no mode; the model only settles its flags, since the
        // active row stays the same.
        const TResyncMode mode = Pick(0, 1) ? rmCenter : TResyncMode{0};
        ds_.UpdateCursorPos();
        ds_.Resync(mode);
        m_.Settle();
        return "Resync";
      }
      case 8:
        // RecNo is 1-based and -1 when the dataset is empty.
        EXPECT_EQ(ds_.RecNo(), m_.n() > 0 ? m_.active + 1 : -1);
        return "RecNo";
      case 9: {
        if (m_.n() == 0) return "SetRecNo none";
        const int r = Pick(1, m_.n());
        ds_.SetRecNo(r);
        m_.active = r - 1;
        m_.Settle();
        return "SetRecNo " + std::to_string(r);
      }
      case 10: case 11: return InsertOrAppend(true);
      case 12: return InsertOrAppend(false);
      case 13: case 14: return Edit();
      case 15: return Delete();
      case 16: {
        TDataLink& l = Pick(0, 1) ? link_ : other_;
        l.SetBufferCount(Pick(1, 20));
        return "BufferCount " + std::to_string(l.BufferCount());
      }
      case 18:
        ds_.Refresh();
        m_.Settle();
        return "Refresh";
      case 17:
        ds_.UpdateCursorPos();
        if (m_.n() > 0) {
          EXPECT_EQ(ds_.CursorIndex(), m_.active);
        }
        return "UpdateCursorPos";
    }
    return "";
  }

  // Checks that the window is a run of consecutive model rows around the active one. With the
  // model on index 7, window slot 2 and four entries, the entries must be the ids at indexes 5 to
  // 8.
  void Check(const std::string& aOp) {
    SCOPED_TRACE(aOp);
    ASSERT_EQ(ds_.State(), dsBrowse);
    ASSERT_EQ(ds_.Bof(), m_.bof);
    ASSERT_EQ(ds_.Eof(), m_.eof);
    std::vector<int64_t> stored;
    for (const auto& r : ds_.rows) stored.push_back(r.id);
    ASSERT_EQ(stored, m_.ids);
    const int32_t count = ds_.WindowRecordCount();
    if (m_.n() == 0) {
      ASSERT_EQ(count, 0);
      ASSERT_TRUE(ds_.IsEmpty());
      return;
    }
    ASSERT_EQ(count, std::min(ds_.BufferCount(), m_.n()));
    const int32_t active = ds_.WindowActiveRecord();
    ASSERT_GE(active, 0);
    ASSERT_LT(active, count);
    const std::vector<int64_t> window = ds_.WindowIds();
    const int first = m_.active - active;
    ASSERT_GE(first, 0);
    ASSERT_LE(first + count, m_.n());
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(window[static_cast<size_t>(i)], m_.ids[static_cast<size_t>(first + i)]) << "entry " << i;
    ASSERT_EQ(ds_.FieldByName(u"V")->AsInteger(), m_.values[static_cast<size_t>(m_.active)]);
    // The window is as large as the wider of the two links.
    ASSERT_EQ(ds_.BufferCount(), std::max(link_.BufferCount(), other_.BufferCount()));
    for (const TDataLink* l : {&link_, &other_}) {
      ASSERT_GE(l->ActiveRecord(), 0);
      ASSERT_LT(l->ActiveRecord(), l->BufferCount());
      ASSERT_LE(l->RecordCount(), l->BufferCount());
      ASSERT_LT(l->ActiveRecord(), l->RecordCount());
      // the link's view lies inside the window
      ASSERT_LE(active - l->ActiveRecord() + l->BufferCount(), ds_.BufferCount());
    }
  }

private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void First() {
    m_.active = m_.n() > 0 ? 0 : -1;
    m_.bof = true;
    m_.eof = m_.n() == 0;
  }
  void Last() {
    m_.active = m_.n() - 1;
    m_.eof = true;
    m_.bof = m_.n() == 0;
  }
  // Does nothing when moving forward at Eof, backward at Bof, or by 0. Otherwise both flags clear
  // and the move is clamped: with 5 rows, active 3 and d = 4, the model moves 1 step to index 4
  // and sets Eof.
  int Move(int d) {
    if ((d > 0 && m_.eof) || (d < 0 && m_.bof) || d == 0) return 0;
    m_.bof = m_.eof = false;
    if (d > 0) {
      const int steps = std::min(d, m_.n() - 1 - m_.active);
      m_.active += steps;
      if (steps < d) m_.eof = true;
      return steps;
    }
    const int steps = std::min(-d, m_.active);
    m_.active -= steps;
    if (steps < -d) m_.bof = true;
    return -steps;
  }

  std::string GotoBookmark() {
    if (marks_.empty()) return "GotoBookmark none";
    const auto& [bookmark, id] = marks_[static_cast<size_t>(Pick(0, static_cast<int>(marks_.size()) - 1))];
    const auto it = std::find(m_.ids.begin(), m_.ids.end(), id);
    if (it == m_.ids.end()) {
      // A bookmark whose row has since been deleted must raise.
      EXPECT_THROW(ds_.GotoBookmark(bookmark), EDatabaseError);
      return "GotoBookmark deleted";
    }
    ds_.GotoBookmark(bookmark);
    m_.active = static_cast<int>(it - m_.ids.begin());
    m_.Settle();
    return "GotoBookmark";
  }

  // Insert puts the new row at the active index (0 when empty) and Append puts it at the end.
  // After Post, the new id is nextId - 1 and the model moves to it. A cancelled Append returns to
  // the last row; a cancelled Insert keeps the active index.
  std::string InsertOrAppend(bool aInsert) {
    const int64_t v = Pick(0, 999);
    if (aInsert)
      ds_.Insert();
    else
      ds_.Append();
    EXPECT_EQ(ds_.State(), dsInsert);
    ds_.FieldByName(u"V")->SetAsInteger(static_cast<int32_t>(v));
    EXPECT_TRUE(ds_.Modified());
    // A control that widens or narrows the window meanwhile makes the
    // dataset fetch around the new record.
    if (Pick(0, 2) == 0) link_.SetBufferCount(Pick(1, 20));
    CheckInsertWindow(aInsert ? std::max(m_.active, 0) : m_.n());
    const bool post = Pick(0, 3) != 0;
    if (post) {
      ds_.Post();
      const int at = aInsert ? std::max(m_.active, 0) : m_.n();
      m_.ids.insert(m_.ids.begin() + at, ds_.nextId - 1);
      m_.values.insert(m_.values.begin() + at, v);
      m_.active = at;
    } else {
      ds_.Cancel();
      if (!aInsert) m_.active = m_.n() - 1;
    }
    m_.Settle();
    return std::string(aInsert ? "Insert" : "Append") + (post ? "+Post" : "+Cancel");
  }

  // While inserting at aAt, the entries around the new record are the
  // model's rows before and after that place.
  void CheckInsertWindow(int aAt) {
    const std::vector<int64_t> window = ds_.WindowIds();
    const int act = ds_.WindowActiveRecord();
    ASSERT_LT(act, static_cast<int>(window.size()));
    for (int i = 0; i < static_cast<int>(window.size()); ++i) {
      if (i == act) continue;
      // With aAt = 4 and act = 2, entries 0 and 1 are rows 2 and 3, and entry 3 is row 4, the row
      // the new record pushes down.
      const int row = i < act ? aAt - act + i : aAt + i - act - 1;
      ASSERT_GE(row, 0) << i;
      ASSERT_LT(row, m_.n()) << i;
      ASSERT_EQ(window[static_cast<size_t>(i)], m_.ids[static_cast<size_t>(row)]) << "entry " << i << ", new at " << aAt;
    }
  }

  std::string Edit() {
    if (m_.n() == 0) return "Edit empty";
    const int64_t v = Pick(0, 999);
    ds_.Edit();
    EXPECT_EQ(ds_.State(), dsEdit);
    ds_.FieldByName(u"V")->SetAsInteger(static_cast<int32_t>(v));
    // 0 cancels, 1 posts and 2 uses CheckBrowseMode; the model stores the value only when the edit
    // is not cancelled.
    const int how = Pick(0, 2);
    if (how == 0) {
      ds_.Cancel();
    } else {
      // CheckBrowseMode posts a modified record.
      if (how == 1)
        ds_.Post();
      else
        ds_.CheckBrowseMode();
      m_.values[static_cast<size_t>(m_.active)] = v;
    }
    m_.Settle();
    return how == 0 ? "Edit+Cancel" : "Edit+Post";
  }

  // Deleting from an empty dataset raises; otherwise the next row becomes active, or the new last
  // row when the last one was deleted.
  std::string Delete() {
    if (m_.n() == 0) {
      EXPECT_THROW(ds_.Delete(), EDatabaseError);
      return "Delete empty";
    }
    ds_.Delete();
    m_.ids.erase(m_.ids.begin() + m_.active);
    m_.values.erase(m_.values.begin() + m_.active);
    m_.active = std::min(m_.active, m_.n() - 1);
    m_.Settle();
    return "Delete";
  }

  std::mt19937 rng_;
  TArrayDataSet ds_;
  TDataSource source_;
  TDataLink link_;
  TDataLink other_;
  Model m_;
  std::vector<std::pair<TBookmark, int64_t>> marks_;
};

TEST(DataSetModel, RandomOperationsKeepTheWindowTrueToTheModel) {
  // The total number of steps is split into runs of 500, each with its own seed: run 0 uses seed
  // 1, run 1 uses 7920.
  const int total = revurov::testing::TestSize(10000, 100000);
  const int perRun = 500;
  for (int run = 0; run * perRun < total; ++run) {
    const uint32_t seed = 7919u * static_cast<uint32_t>(run) + 1u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun model(seed);
    model.Check("Open");
    // Stops at the first failure, so the trace names the seed and the step that broke the model.
    if (::testing::Test::HasFatalFailure()) return;
    for (int step = 0; step < perRun; ++step) {
      const std::string op = model.Step();
      model.Check("step " + std::to_string(step) + ": " + op);
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace revurov
