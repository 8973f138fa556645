// Deletes inside a TnxIndexDeleteRun start where the run's last one left
// off. Each case runs the same steps twice from the same committed tree,
// once inside a run and once without, and the two must answer alike and
// leave every block of the file byte for byte the same (change counters
// included), the tree sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "index/startup.h"
#include "index/static_key_bstar_tree.h"
#include "storage/cache/block_access.h"
#include "storage/cache/buffer_manager.h"
#include "storage/header_access.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/bstar_tree_checker.h"
#include "support/table_fixture.h"

namespace revurov {
namespace {

using testing::TTableFixture;
using testing::TTableShape;
using testing::TTreeChecker;

// One index over a byte-array field; a key of value v holds v big-endian in
// its first 8 bytes, so keys order as their values. Wide keys keep leaves
// small (a few dozen keys), so short runs cross leaves, borrow and merge.
// With aSecond, a second index "Twin" over the same field in the same file
// (duplicates allowed), which shares the file's indices block with "Tree".
class RunWorld {
public:
  RunWorld(TnxIndexDups aDups, int32_t aDataBytes, bool aSecond = false)
      : fx_(TTableShape{.DataBytes = aDataBytes}) {
    auto* indices = fx_.Dict().EnsureIndicesDescriptor();
    while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
    TnxIndexDescriptor* d = indices->AddIndex(u"Tree", 0, aDups, u"", &TnxCompKeyDescriptor::ClassInfo());
    static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(0);
    TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
    if (aSecond) {
      TnxIndexDescriptor* twin = indices->AddIndex(u"Twin", 0, idAll, u"", &TnxCompKeyDescriptor::ClassInfo());
      static_cast<TnxCompKeyDescriptor*>(twin->KeyDescriptor())->Add(0);
      TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*twin);
    }
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), &fx_.Records(), &fx_.Trans(), false);
    fx_.Commit();
  }

  TnxStaticKeyBstarTreeIndexEngine& Tree(int32_t aIndex = 0) {
    return static_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine_->Indices(aIndex));
  }
  bool HasTwin() { return engine_->IndexCount() > 1; }
  TnxBaseIndicesEngine& Engine() { return *engine_; }
  TTableFixture& Fx() { return fx_; }
  TnxBaseTransaction& T() { return fx_.Trans(); }

  std::vector<uint8_t> Key(int64_t aValue) {
    std::vector<uint8_t> record(fx_.RecordLength(), 0);
    const auto& fields = fx_.Dict().FieldsDescriptor();
    uint8_t* data = record.data() + fields.FieldDescriptor(0)->Offset();
    for (int32_t i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * (7 - i)));
    fields.SetRecordFieldNull(0, record.data(), false);
    std::vector<uint8_t> key(Tree().KeyEngine().KeyLength(), 0);
    EXPECT_EQ(Tree().KeyEngine().BuildKey(record.data(), key.data(), 1, false), 0u);
    return key;
  }
  bool Insert(int64_t aValue, TnxRefNr aRefNr, TnxBaseIndexPath* aPath = nullptr, int32_t aIndex = 0) {
    return Tree(aIndex).InsertKey(T(), Key(aValue).data(), aRefNr, 0, aPath);
  }
  bool Delete(int64_t aValue, TnxRefNr aRefNr, TnxBaseIndexPath* aPath = nullptr, int32_t aIndex = 0) {
    return Tree(aIndex).DeleteKey(T(), Key(aValue).data(), aRefNr, 0, aPath);
  }
  // Every block of the file as the transaction sees it, but for the LSN
  // each copy is stamped with (bytes 8 to 15): that is the transaction's;
  // and for the high half of a node's change counter, which a node made
  // by an insert draws at random.
  std::vector<std::vector<uint8_t>> Blocks() {
    TnxBlockAccess& access = fx_.Access();
    const uint32_t used = access.HeaderAccess(&T(), false)->UsedBlocks();
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t n = 0; n < used; ++n) {
      TnxBlockGuard guard;
      guard.Hold(access.GetBlock(&T(), n, 0, false, guard.ReleaseMethod()));
      blocks.emplace_back(guard.Block(), guard.Block() + access.fiBlockSizeBytes());
      std::memset(blocks.back().data() + 8, 0, 8);
      if (std::memcmp(guard.Block(), "NXIH", 4) == 0) std::memset(blocks.back().data() + 20, 0, 4);
    }
    return blocks;
  }
  std::string CheckError() {
    std::string error = TTreeChecker(Tree(), &T()).Check().Error;
    if (error.empty() && HasTwin()) error = TTreeChecker(Tree(1), &T()).Check().Error;
    return error;
  }

private:
  TnxStorageStartupGuard storage_;
  TnxIndexStartupGuard startup_;
  TTableFixture fx_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
};

// D: delete (Value, Ref), I: insert it, E and J: the same in "Twin", N:
// start a nested level, R: roll it back, C: commit it.
struct TStep {
  char Kind;
  int64_t Value = 0;
  TnxRefNr Ref = 1;
};

struct TOutcome {
  std::vector<bool> Answers;
  std::vector<std::vector<uint8_t>> Blocks;
  std::string CheckError;
};

TOutcome Play(RunWorld& aWorld, const std::vector<TStep>& aSteps, bool aInRun) {
  TnxBaseTransaction& trans = aWorld.T();
  std::unique_ptr<TnxIndexDeleteRun> run;
  if (aInRun) run = std::make_unique<TnxIndexDeleteRun>(&aWorld.Engine(), trans);
  TOutcome out;
  for (const TStep& s : aSteps) {
    switch (s.Kind) {
      case 'D':
        out.Answers.push_back(aWorld.Delete(s.Value, s.Ref));
        break;
      case 'I':
        out.Answers.push_back(aWorld.Insert(s.Value, s.Ref));
        break;
      case 'E':
        out.Answers.push_back(aWorld.Delete(s.Value, s.Ref, nullptr, 1));
        break;
      case 'J':
        out.Answers.push_back(aWorld.Insert(s.Value, s.Ref, nullptr, 1));
        break;
      case 'N':
        trans.StartNested(true);
        break;
      case 'R':
      case 'C':
        if (s.Kind == 'C')
          aWorld.Fx().Storage().BufMgr().CommitTransaction(&trans, nullptr, false);
        else
          aWorld.Fx().Storage().BufMgr().RollbackTransaction(&trans);
        if (trans.TransLevel()->Level() > 0) trans.EndLevel();
        break;
    }
  }
  out.Blocks = aWorld.Blocks();
  out.CheckError = aWorld.CheckError();
  run.reset();
  aWorld.Fx().Rollback();
  return out;
}

std::vector<TStep> Deletes(int64_t aFrom, int64_t aTo, int64_t aStep, TnxRefNr aRef = 1) {
  std::vector<TStep> steps;
  for (int64_t v = aFrom; aStep > 0 ? v <= aTo : v >= aTo; v += aStep) steps.push_back({'D', v, aRef});
  return steps;
}

std::vector<TStep> Steps(char aKind, int64_t aFrom, int64_t aTo, int64_t aStep, TnxRefNr aRef = 1) {
  std::vector<TStep> steps = Deletes(aFrom, aTo, aStep, aRef);
  for (TStep& s : steps) s.Kind = aKind;
  return steps;
}

// Alternates the steps of two lists.
std::vector<TStep> Zip(const std::vector<TStep>& aLeft, const std::vector<TStep>& aRight) {
  std::vector<TStep> steps;
  for (size_t i = 0; i < std::max(aLeft.size(), aRight.size()); ++i) {
    if (i < aLeft.size()) steps.push_back(aLeft[i]);
    if (i < aRight.size()) steps.push_back(aRight[i]);
  }
  return steps;
}

std::vector<TStep> operator+(std::vector<TStep> aLeft, const std::vector<TStep>& aRight) {
  aLeft.insert(aLeft.end(), aRight.begin(), aRight.end());
  return aLeft;
}

TEST(StaticKeyBstarTreeDeleteRunTest, ARunLeavesTheTreeAsSingleDeletesDo) {
  struct TCase {
    const char* Name;
    TnxIndexDups Dups;
    int32_t Values;  // 1 .. Values, each with Refs RefNrs, committed before the steps
    TnxRefNr Refs;
    std::vector<TStep> Steps;
    bool Twin = false;  // and a second index of the same file holding the same keys
  } cases[] = {
      {"ascending through every leaf, borrowing and merging", idNone, 400, 1, Deletes(1, 400, 1)},
      {"descending: each key the last of its leaf", idNone, 400, 1, Deletes(400, 1, -1)},
      {"every third key, then the rest", idNone, 300, 1,
       Deletes(1, 300, 3) + Deletes(2, 300, 3) + Deletes(3, 300, 3)},
      {"a tree of one leaf emptied", idNone, 5, 1, Deletes(1, 5, 1)},
      {"keys not there answer false between ones that are", idNone, 200, 1,
       Deletes(1, 50, 1) + Deletes(1, 10, 1) + Deletes(500, 510, 1) + Deletes(51, 200, 1)},
      {"duplicates in RefNr order", idAll, 40, 8,
       Deletes(1, 20, 1, 1) + Deletes(1, 20, 1, 2) + Deletes(1, 40, 1, 3)},
      {"a duplicate's key with another RefNr is not it", idAll, 60, 1, Deletes(1, 60, 1, 2) + Deletes(1, 60, 1, 1)},
      {"inserts into the run's leaf between deletes", idNone, 200, 1,
       std::vector<TStep>{{'D', 1}, {'I', 1000}, {'D', 2}, {'I', 1}, {'D', 3}, {'D', 1}, {'I', 2}, {'D', 4}} +
           Deletes(5, 200, 1) + std::vector<TStep>{{'D', 2}, {'D', 1000}}},
      {"a nested level rolled back brings its keys back", idNone, 200, 1,
       Deletes(1, 10, 1) + std::vector<TStep>{{'N'}} + Deletes(11, 120, 1) + std::vector<TStep>{{'R'}} +
           Deletes(11, 200, 1)},
      {"a nested level that merged leaves rolled back mid-leaf", idNone, 200, 1,
       Deletes(1, 3, 1) + std::vector<TStep>{{'N'}, {'D', 4}, {'I', 4}} + Deletes(5, 60, 1) +
           std::vector<TStep>{{'R'}, {'D', 4}} + Deletes(5, 200, 1)},
      {"a nested level committed", idNone, 200, 1,
       Deletes(1, 30, 1) + std::vector<TStep>{{'N'}} + Deletes(31, 90, 1) + std::vector<TStep>{{'C'}} +
           Deletes(91, 200, 1)},
      // The root, page and key counts change under the run's deletes.
      {"inserts split a one-leaf root mid-run, deletes shrink it again", idNone, 5, 1,
       Deletes(1, 2, 1) + Steps('I', 100, 400, 1) + Deletes(3, 5, 1) + Deletes(100, 400, 1)},
      {"a nested level that split the root rolled back", idNone, 5, 1,
       Deletes(1, 1, 1) + std::vector<TStep>{{'N'}} + Steps('I', 100, 300, 1) + Deletes(100, 150, 1) +
           std::vector<TStep>{{'R'}} + Deletes(2, 5, 1)},
      {"two indices of one file deleting in turn", idNone, 200, 1,
       Zip(Deletes(1, 200, 1), Steps('E', 1, 200, 1)), true},
      {"two indices, one inserting while the other deletes", idNone, 200, 1,
       Zip(Deletes(1, 200, 1), Steps('J', 300, 499, 1)) + Steps('E', 1, 100, 1), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunWorld w(c.Dups, 200, c.Twin);
    for (int64_t v = 1; v <= c.Values; ++v)
      for (TnxRefNr r = 1; r <= c.Refs; ++r) {
        ASSERT_TRUE(w.Insert(v, r));
        if (c.Twin) {
          ASSERT_TRUE(w.Insert(v, r, nullptr, 1));
        }
      }
    w.Fx().Commit();
    const TOutcome plain = Play(w, c.Steps, false);
    const TOutcome run = Play(w, c.Steps, true);
    EXPECT_EQ(plain.CheckError, "");
    EXPECT_EQ(run.CheckError, "");
    EXPECT_EQ(run.Answers, plain.Answers);
    ASSERT_EQ(run.Blocks.size(), plain.Blocks.size());
    for (size_t b = 0; b < plain.Blocks.size(); ++b) {
      std::string at;
      for (size_t i = 0; i < plain.Blocks[b].size(); ++i)
        if (plain.Blocks[b][i] != run.Blocks[b][i]) at += std::to_string(i) + " ";
      EXPECT_TRUE(run.Blocks[b] == plain.Blocks[b]) << "block " << b << " at " << at;
    }
    // A second run over the same committed tree: what the first left
    // behind must not be taken for this one's.
    const TOutcome again = Play(w, c.Steps, true);
    EXPECT_EQ(again.Answers, plain.Answers);
    EXPECT_TRUE(again.Blocks == plain.Blocks);
  }
}

// The bulk delete's walk: step the path to the next key and delete it
// through the path (or, skipping some, keys inside a leaf). Every key is met
// once, in order, in a run or not, and both leave the same blocks.
TEST(StaticKeyBstarTreeDeleteRunTest, AWalkDeletingWhatItStepsOnMeetsEveryKeyOnce) {
  for (const auto& [dups, keepEvery] : {std::pair{idNone, 0}, std::pair{idAll, 0}, std::pair{idNone, 3},
                                        std::pair{idAll, 4}}) {
    SCOPED_TRACE(::testing::Message() << dups << " keeping every " << keepEvery);
    RunWorld w(dups, 200);
    std::vector<std::pair<int64_t, TnxRefNr>> all;
    for (int64_t v = 1; v <= 150; ++v)
      for (TnxRefNr r = 1; r <= (dups == idAll ? 3 : 1); ++r) {
        ASSERT_TRUE(w.Insert(v, r));
        all.emplace_back(v, r);
      }
    w.Fx().Commit();
    std::vector<std::vector<uint8_t>> blocks[2];
    for (const bool inRun : {false, true}) {
      SCOPED_TRACE(inRun);
      std::unique_ptr<TnxIndexDeleteRun> run;
      if (inRun) run = std::make_unique<TnxIndexDeleteRun>(&w.Engine(), w.T());
      std::unique_ptr<TnxBaseIndexPath> path = w.Tree().CreateIndexPath();
      path->SetToBof();
      std::vector<std::pair<int64_t, TnxRefNr>> met;
      for (size_t i = 0; i <= all.size() && w.Tree().NextKey(&w.T(), *path, nullptr); ++i) {
        const std::vector<uint8_t> key(path->KeyBuffer(), path->KeyBuffer() + w.Tree().KeyEngine().KeyLength());
        int64_t value = 0;
        for (int32_t b = 0; b < 8; ++b) value = (value << 8) | key[1 + static_cast<size_t>(b)];
        met.emplace_back(value, path->RefNr);
        if (keepEvery == 0 || met.size() % size_t(keepEvery) != 0) {
          ASSERT_TRUE(w.Tree().DeleteKey(w.T(), key.data(), path->RefNr, 0, path.get()));
        }
      }
      EXPECT_EQ(met, all);
      EXPECT_EQ(w.CheckError(), "");
      blocks[inRun ? 1 : 0] = w.Blocks();
      run.reset();
      w.Fx().Rollback();
    }
    EXPECT_TRUE(blocks[0] == blocks[1]);
  }
}

// What a run keeps between its deletes (the header's blocks) goes when the
// outermost run ends, before the transaction commits or rolls back; an
// inner run's end keeps it.
TEST(StaticKeyBstarTreeDeleteRunTest, BlocksKeptForARunAreLetGoWhenItEnds) {
  RunWorld w(idNone, 200, true);
  for (int64_t v = 1; v <= 100; ++v) {
    ASSERT_TRUE(w.Insert(v, 1));
    ASSERT_TRUE(w.Insert(v, 1, nullptr, 1));
  }
  w.Fx().Commit();
  TnxBufferManager& bm = w.Fx().Storage().BufMgr();
  {
    TnxIndexDeleteRun outer(&w.Engine(), w.T());
    {
      TnxIndexDeleteRun inner(&w.Engine(), w.T());
      for (int64_t v = 1; v <= 10; ++v) {
        ASSERT_TRUE(w.Delete(v, 1));
        ASSERT_TRUE(w.Delete(v, 1, nullptr, 1));
      }
    }
    EXPECT_GT(bm.HandedOut(w.Fx().File()), 0) << "kept across the inner run's end";
    ASSERT_TRUE(w.Delete(11, 1));
  }
  EXPECT_EQ(bm.HandedOut(w.Fx().File()), 0);
  w.Fx().Commit();
  EXPECT_EQ(w.CheckError(), "");
}

// A run belongs to its transaction: one of another transaction opened
// meanwhile takes no part and does not end it; nested runs of the same
// transaction are one run until the outermost ends.
TEST(StaticKeyBstarTreeDeleteRunTest, RunsNestPerTransaction) {
  RunWorld w(idNone, 200);
  TnxBaseTransaction other(w.Fx().Storage().BufMgr(), nullptr, false, false);
  auto outer = std::make_unique<TnxIndexDeleteRun>(&w.Engine(), w.T());
  const uint64_t serial = w.Engine().DeleteRun(w.T());
  EXPECT_NE(serial, 0u);
  {
    TnxIndexDeleteRun foreign(&w.Engine(), other);
    TnxIndexDeleteRun inner(&w.Engine(), w.T());
    EXPECT_EQ(w.Engine().DeleteRun(other), 0u);
    EXPECT_EQ(w.Engine().DeleteRun(w.T()), serial);
  }
  EXPECT_EQ(w.Engine().DeleteRun(w.T()), serial);
  outer.reset();
  EXPECT_EQ(w.Engine().DeleteRun(w.T()), 0u);
  TnxIndexDeleteRun next(&w.Engine(), w.T());
  EXPECT_NE(w.Engine().DeleteRun(w.T()), serial) << "a new run is told from the last";
  TnxIndexDeleteRun none(nullptr, w.T());
}

}  // namespace
}  // namespace revurov
