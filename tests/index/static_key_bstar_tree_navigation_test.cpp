/*
 * Tests how a static-key B* tree index engine navigates: FindKey under every search action and
 * comparison depth, NextKey and PrevKey while other paths change the tree, path validation after a
 * leaf changed, forward and backward walks, record numbers, count estimates and the root kept
 * between lookups. NavWorld builds one table indexed on (A, B), adds and removes records through
 * the record engine and the indices engine, and keeps a list of the entries it added. Sorted gives
 * that list in (A, B, RefNr) order, and every tree answer is checked against it. Expected and
 * Compare turn that list into the answer FindKey must give for a key, a depth and an action.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "index/index_path.h"
#include "index/startup.h"
#include "index/static_key_bstar_tree.h"
#include "index/static_key_bstar_tree_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/deadline.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/bstar_tree_checker.h"
#include "support/exception_message.h"
#include "support/table_fixture.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ErrorCodeOf;
using testing::TTableFixture;
using testing::TTableShape;

// A key filter or record filter answering a test's predicate.
class TPredicateFilter : public TnxBaseFilterEngine {
public:
  // Both base-engine arguments are null and the filter is made active at once, so a test can hand
  // it straight to FindKey, the steps or the walks.
  explicit TPredicateFilter(std::function<bool(const uint8_t*)> aMatches)
      : TnxBaseFilterEngine(nullptr, nullptr), pfMatches(std::move(aMatches)) {
    SetActive(true);
  }
  // The filter has no descriptor form; the tests reach it only through MatchesBuffer.
  std::unique_ptr<TnxBaseFilterDescriptor> CreateDescriptor() const override { return nullptr; }
  // The buffer is a key when the filter is passed as a key filter and a record when passed as a
  // record filter; the predicate must read it accordingly.
  bool MatchesBuffer(const uint8_t* aBuffer) override { return pfMatches(aBuffer); }

private:
  // Predicate given at construction; called once for each buffer the engine asks about.
  std::function<bool(const uint8_t*)> pfMatches;
};

// What a test knows of an entry: its two key values and RefNr.
struct TNavigationEntry {
  uint32_t A = 0;
  uint64_t B = 0;
  // RefNr is the number the record engine gave the record in Add. It tells equal (A, B) entries
  // apart and orders them within a run.
  TnxRefNr RefNr = 0;
};

// A table whose records carry a 4-byte field A and a field B of aBBytes
// (its first 8 bytes big-endian B), indexed on (A, B). Records go in
// through the record engine and the indices engine, so walks can read them.
class NavWorld {
public:
  // Removes every index the fixture's dictionary already has, then adds the single index "Nav"
  // over fields 0 and 1 with the requested duplicate setting. Tree() relies on it being index 0.
  // The indices engine is built from the finished dictionary, and the commit leaves the empty
  // index committed before any test adds keys.
  NavWorld(TnxIndexDups aDups, int32_t aBBytes = 400)
      : fx_(TTableShape{.DataBytes = aBBytes, .KeyBytes = 4}) {
    auto* indices = fx_.Dict().EnsureIndicesDescriptor();
    while (indices->IndexCount() > 0) indices->RemoveIndex(indices->IndexCount() - 1);
    TnxIndexDescriptor* d = indices->AddIndex(u"Nav", 0, aDups, u"", &TnxCompKeyDescriptor::ClassInfo());
    auto* key = static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor());
    key->Add(0);
    key->Add(1);
    // The descriptor is checked before the engine is built from it, so a malformed index fails
    // here rather than inside CreateEngine.
    TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), &fx_.Records(), &fx_.Trans(), false);
    fx_.Commit();
  }

  // The cast holds because the constructor left exactly one index, "Nav", at position 0.
  TnxStaticKeyBstarTreeIndexEngine& Tree() {
    return static_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine_->Indices(0));
  }
  TTableFixture& Fx() { return fx_; }
  TnxBaseTransaction* T() { return &fx_.Trans(); }
  // The engine creates the path through the base interface. It is taken over as the tree's own
  // path type so tests can read and set its bpip fields.
  std::unique_ptr<TnxStaticKeyBstarTreeIndexPath> Path() {
    return std::unique_ptr<TnxStaticKeyBstarTreeIndexPath>(
        static_cast<TnxStaticKeyBstarTreeIndexPath*>(Tree().CreateIndexPath().release()));
  }

  // Builds a zero-filled record of the fixture's length. A takes 4 bytes and B's first 8 bytes,
  // both big-endian, so the bytes of each field sort as the numbers do. For example, aA = 0x0102
  // is stored as 00 00 01 02. Any B bytes past the first 8 stay zero, and both fields are marked
  // not null so the key engine sees their values.
  std::vector<uint8_t> Record(uint32_t aA, uint64_t aB) {
    std::vector<uint8_t> record(fx_.RecordLength(), 0);
    const auto& fields = fx_.Dict().FieldsDescriptor();
    uint8_t* a = record.data() + fields.FieldDescriptor(0)->Offset();
    uint8_t* b = record.data() + fields.FieldDescriptor(1)->Offset();
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(aA >> (8 * (3 - i)));
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(aB >> (8 * (7 - i)));
    fields.SetRecordFieldNull(0, record.data(), false);
    fields.SetRecordFieldNull(1, record.data(), false);
    return record;
  }
  // The key is built by the tree's own key engine from a record, so it has the exact layout the
  // tree stores. BuildKey must return 0, or the test fails here.
  std::vector<uint8_t> Key(uint32_t aA, uint64_t aB) {
    std::vector<uint8_t> key(Tree().KeyEngine().KeyLength(), 0);
    EXPECT_EQ(Tree().KeyEngine().BuildKey(Record(aA, aB).data(), key.data(), 1, false), 0u);
    return key;
  }
  // B of a record buffer.
  uint64_t BOf(const uint8_t* aRecord) {
    const auto& fields = fx_.Dict().FieldsDescriptor();
    const uint8_t* b = aRecord + fields.FieldDescriptor(1)->Offset();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
  }
  // Adds the record and its key; its RefNr.
  TnxRefNr Add(uint32_t aA, uint64_t aB) {
    std::vector<uint8_t> record = Record(aA, aB);
    TnxRefNr refNr = 0;
    fx_.Records().AddRecord(fx_.Trans(), refNr, record.data());
    EXPECT_EQ(engine_->InsertKeys(fx_.Trans(), refNr, record.data(), nullptr), 0u);
    entries_.push_back({aA, aB, refNr});
    return refNr;
  }
  // Takes every key out at once, the records stay.
  void DropAllKeys() {
    Tree().DeleteAllKeys(fx_.Trans());
    entries_.clear();
  }
  // The record is rebuilt from the entry's A and B, so aEntry must match what Add stored under
  // that RefNr. The keys go before the record. Every list entry with that RefNr is dropped.
  void Remove(const TNavigationEntry& aEntry) {
    std::vector<uint8_t> record = Record(aEntry.A, aEntry.B);
    EXPECT_EQ(engine_->DeleteKeys(fx_.Trans(), aEntry.RefNr, record.data(), nullptr), 0u);
    fx_.Records().DeleteRecord(fx_.Trans(), aEntry.RefNr);
    std::erase_if(entries_, [&](const TNavigationEntry& e) { return e.RefNr == aEntry.RefNr; });
  }
  // Every entry in index order.
  std::vector<TNavigationEntry> Sorted() const {
    std::vector<TNavigationEntry> out = entries_;
    std::sort(out.begin(), out.end(),
              [](const TNavigationEntry& x, const TNavigationEntry& y) { return std::tie(x.A, x.B, x.RefNr) < std::tie(y.A, y.B, y.RefNr); });
    return out;
  }

private:
  TnxStorageStartupGuard storage_;
  TnxIndexStartupGuard startup_;
  // storage_ and startup_ are declared first, so they are built before the fixture and torn down
  // after it.
  TTableFixture fx_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
  // Entries in the order they were added; Sorted orders a copy.
  std::vector<TNavigationEntry> entries_;
};

// The first 2 bytes of B: a partial length of 2 after the field A.
uint64_t Hi(uint64_t aB) { return aB >> 48; }
// B puts aHi in the top 16 bits of the 64-bit value: B(2, 5) is 0x0002000000000005, and Hi of it
// gives 2 again. Runs that share A and Hi can therefore be probed with a partial length of 2.
uint64_t B(uint64_t aHi, uint64_t aLo) { return (aHi << 48) | aLo; }

// How an entry compares with a search key over a depth.
struct TDepth {
  const char* Name;
  int32_t FieldCount;
  // 0 means no partial length. Compare only tells 2 apart from the rest.
  int32_t PartialLen;
};
// A decides first. Field count 1 with no partial length stops there. A partial length of 2
// compares only Hi of B; otherwise the whole B is compared, so field counts 0, 2 and 5 act alike.
// For example, entry (20, B(2, 5)) against probe (20, B(2, 0)) at partial length 2 gives 0, since
// both Hi values are 2.
int Compare(const TNavigationEntry& aEntry, uint32_t aA, uint64_t aB, const TDepth& aDepth) {
  if (aEntry.A != aA) return aEntry.A < aA ? -1 : 1;
  if (aDepth.FieldCount == 1 && aDepth.PartialLen == 0) return 0;
  const uint64_t x = aDepth.PartialLen == 2 ? Hi(aEntry.B) : aEntry.B;
  const uint64_t y = aDepth.PartialLen == 2 ? Hi(aB) : aB;
  return x == y ? 0 : (x < y ? -1 : 1);
}

// What FindKey is to give: the answer, and the entry (index into the
// sorted entries), -1 for Bof, -2 for Eof, -3 for a crack; Any: any
// equal entry will do.
struct TExpect {
  bool Answer;
  int Index;
  bool Any = false;
};

// One pass finds the first and last equal entries, the first greater and the last smaller, then
// the action chooses among them. With the search table unique, probe (20, B(2, 6)) on the whole
// key has no equal entry. skaEqualFirst then expects false on a crack (-3). skaGreaterEqual
// expects the entry (20, B(3, 1)), and skaSmaller expects (20, B(2, 5)).
TExpect Expected(const std::vector<TNavigationEntry>& aSorted, uint32_t aA, uint64_t aB, const TDepth& aDepth,
                 TnxSearchKeyAction aAction) {
  const int n = static_cast<int>(aSorted.size());
  // The start values are the fallbacks: firstG stays -2 (Eof) when nothing is greater, and lastL
  // stays -1 (Bof) when nothing is smaller.
  int firstEq = -1, lastEq = -1, firstG = -2, lastL = -1;
  for (int i = 0; i < n; ++i) {
    const int c = Compare(aSorted[static_cast<size_t>(i)], aA, aB, aDepth);
    if (c == 0 && firstEq < 0) firstEq = i;
    if (c == 0) lastEq = i;
    if (c > 0 && firstG == -2) firstG = i;
    if (c < 0) lastL = i;
  }
  // The Any variants mark Any only when an equal entry exists. Otherwise they expect the same
  // neighbour as the exact variants.
  const bool eq = firstEq >= 0;
  switch (aAction) {
    case skaEqualFirst:
      return eq ? TExpect{true, firstEq} : TExpect{false, -3};
    case skaEqualLast:
      return eq ? TExpect{true, lastEq} : TExpect{false, -3};
    case skaAnyEqual:
      return eq ? TExpect{true, firstEq, true} : TExpect{false, -3};
    case skaGreaterEqual:
      return {true, eq ? firstEq : firstG};
    case skaAnyGreaterEqual:
      return eq ? TExpect{true, firstEq, true} : TExpect{true, firstG};
    case skaGreater:
    case skaAnyGreater:  // never the equal key
      return {true, firstG};
    case skaSmallerEqual:
      return {true, eq ? lastEq : lastL};
    case skaAnySmallerEqual:
      return eq ? TExpect{true, lastEq, true} : TExpect{true, lastL};
    case skaSmaller:
    case skaAnySmaller:
      return {true, lastL};
  }
  // Reached only by an action value outside the listed cases.
  return {false, -3};
}

// The eleven actions Expected knows. Every probe runs through each of them.
constexpr TnxSearchKeyAction kActions[] = {skaEqualFirst, skaGreaterEqual,    skaGreater,    skaEqualLast,
                                           skaSmallerEqual, skaSmaller,       skaAnyEqual,   skaAnyGreaterEqual,
                                           skaAnyGreater, skaAnySmallerEqual, skaAnySmaller};

// Runs of equal keys span several leaves (MaxLeaf 9): a with 12 and with
// 15 equal keys, 20 equal in A and the first 2 bytes of B, keys alone.
void FillSearchTable(NavWorld& aWorld, bool aUnique) {
  // A single entry with A = 10 comes first, so "present once" and "first key" probes have an entry
  // to land on.
  aWorld.Add(10, B(1, 1));
  for (uint64_t lo = 1; lo <= 20; ++lo) aWorld.Add(20, B(1, lo));
  // A unique index gets a single copy of each repeated key; the duplicate index gets 12 and 15
  // copies. That gives 53 entries unique and 78 with duplicates.
  for (int i = 0; i < (aUnique ? 1 : 12); ++i) aWorld.Add(20, B(2, 5));
  for (uint64_t lo = 1; lo <= 20; ++lo) aWorld.Add(20, B(3, lo));
  for (int i = 0; i < (aUnique ? 1 : 15); ++i) aWorld.Add(40, B(1, 1));
  // A = 60 with Hi 5 closes the table; (60, B(5, 10)) is the last entry in order.
  for (uint64_t lo = 1; lo <= 10; ++lo) aWorld.Add(60, B(5, lo));
}

TEST(StaticKeyBstarTreeNavigationTest, FindKeyAnswersEveryActionAsTheModel) {
  struct TProbe {
    const char* Name;
    uint32_t A;
    uint64_t B;
  };
  struct TDepthCase {
    TDepth Depth;
    std::vector<TProbe> Probes;
  } depths[] = {
      {{"whole key", 0, 0},
       {{"present once", 20, B(1, 3)},
        {"duplicates", 20, B(2, 5)},
        {"absent between", 20, B(2, 6)},
        {"before all", 5, 0},
        {"after all", 99, 0}}},
      {{"field count 1", 1, 0},
       {{"present once", 10, 0},
        {"duplicates", 40, 0},
        {"absent between", 30, 0},
        {"before all", 5, 0},
        {"after all", 99, 0}}},
      {{"partial length 2", 1, 2},
       {{"present once", 10, B(1, 0)},
        {"duplicates", 20, B(2, 0)},
        {"absent between", 20, B(4, 0)},
        {"before all", 5, 0},
        {"after all", 99, 0}}},
      // Counts that name every field: the search may compare whole keys
      // only where no partial length cuts the last one.
      {{"every field", 2, 0},
       {{"present once", 20, B(1, 3)},
        {"duplicates", 20, B(2, 5)},
        {"absent between", 20, B(2, 6)},
        {"first key", 10, B(1, 1)},
        {"last key", 60, B(5, 10)}}},
      {{"field count past the key", 5, 0},
       {{"present once", 20, B(1, 3)},
        {"duplicates", 20, B(2, 5)},
        {"absent between", 20, B(2, 6)}}},
      {{"every field, partial length 2", 2, 2},
       {{"present once", 10, B(1, 0)},
        {"duplicates", 20, B(2, 0)},
        {"absent between", 20, B(4, 0)}}},
  };
  // Each mix of duplicate setting and empty or filled table gets a fresh world. The empty world
  // runs the same probes and takes the no-equal answers, with Bof and Eof ends.
  for (const bool unique : {false, true}) {
    for (const bool empty : {false, true}) {
      // idNone builds the unique index and idAll allows duplicates.
      NavWorld w(unique ? idNone : idAll);
      if (!empty) FillSearchTable(w, unique);
      const std::vector<TNavigationEntry> sorted = w.Sorted();
      for (const TDepthCase& d : depths) {
        for (const TProbe& probe : d.Probes) {
          for (const TnxSearchKeyAction action : kActions) {
            SCOPED_TRACE(std::string(unique ? "unique, " : "duplicates, ") + (empty ? "empty, " : "") + d.Depth.Name +
                         ", " + probe.Name + ", action " + std::to_string(action));
            // A new path for each call, so no earlier position can affect the search.
            auto path = w.Path();
            const std::vector<uint8_t> key = w.Key(probe.A, probe.B);
            // The arguments are the key, the field count, the partial length, RefNr 0 (no
            // particular entry), the path, the action and no key filter.
            const bool answer = w.Tree().FindKey(w.T(), key.data(), d.Depth.FieldCount, d.Depth.PartialLen, 0, *path,
                                                 action, nullptr);
            const TExpect e = Expected(sorted, probe.A, probe.B, d.Depth, action);
            ASSERT_EQ(answer, e.Answer);
            if (e.Index == -1) {
              EXPECT_TRUE(path->IsBof());
            } else if (e.Index == -2) {
              EXPECT_TRUE(path->IsEof());
            } else if (e.Index == -3) {
              // An empty tree has no key to place a crack beside, so only a filled tree must
              // report the crack.
              EXPECT_TRUE(empty || path->IsOnCrack());
            } else {
              ASSERT_TRUE(path->IsOnKey());
              // The landed entry is found by its RefNr. The Any actions only need it to compare
              // equal at this depth, while the others need the exact entry Expected named.
              const TNavigationEntry* found = nullptr;
              for (const TNavigationEntry& x : sorted)
                if (x.RefNr == path->RefNr) found = &x;
              ASSERT_NE(found, nullptr);
              if (e.Any)
                EXPECT_EQ(Compare(*found, probe.A, probe.B, d.Depth), 0);
              else
                EXPECT_EQ(path->RefNr, sorted[static_cast<size_t>(e.Index)].RefNr);
            }
          }
        }
      }
    }
  }
}

// With duplicates a RefNr names the very entry; the one after it with
// skaGreaterEqual when it is not there.
TEST(StaticKeyBstarTreeNavigationTest, FindKeyWithARefNrLandsOnTheEntry) {
  // 78 entries, including the run of 12 equal (20, B(2, 5)) keys.
  NavWorld w(idAll);
  FillSearchTable(w, false);
  const std::vector<TNavigationEntry> sorted = w.Sorted();
  auto path = w.Path();
  const std::vector<uint8_t> key = w.Key(20, B(2, 5));
  std::vector<TnxRefNr> run;
  // Sorted lists equal keys by RefNr, so run holds the run's RefNrs in tree order.
  for (const TNavigationEntry& e : sorted)
    if (e.A == 20 && e.B == B(2, 5)) run.push_back(e.RefNr);
  ASSERT_EQ(run.size(), 12u);
  for (size_t i = 0; i < run.size(); ++i) {
    // With a nonzero RefNr, a search for the run's key must land on that very entry, not on the
    // run's first entry.
    EXPECT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, run[i], *path, skaEqualFirst, nullptr));
    EXPECT_EQ(path->RefNr, run[i]);
  }
  // Between two RefNrs of the run (they are not consecutive numbers in the
  // table when others were added between; here they are, so ask past the last).
  EXPECT_FALSE(w.Tree().FindKey(w.T(), key.data(), 0, 0, run.back() + 1000, *path, skaEqualFirst, nullptr));
  // No entry of the run has so large a RefNr, so skaGreaterEqual moves past the whole run to the
  // next key, (20, B(3, 1)).
  EXPECT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, run.back() + 1000, *path, skaGreaterEqual, nullptr));
  // Only the first key.size() bytes of the path's key buffer are compared with the built key.
  EXPECT_EQ(w.Key(20, B(3, 1)), std::vector<uint8_t>(path->KeyBuffer(), path->KeyBuffer() + key.size()));
}

// A path of a class derived from the tree's own.
class TDerivedPath : public TnxStaticKeyBstarTreeIndexPath {
public:
  using TnxStaticKeyBstarTreeIndexPath::TnxStaticKeyBstarTreeIndexPath;
};

// A search takes the tree's own paths and those of derived classes on the
// same tree; a path of another tree or of the base class is refused.
TEST(StaticKeyBstarTreeNavigationTest, FindKeyTakesOnlyPathsOfItsOwnTree) {
  // A second world of the same shape gives a tree whose paths must be refused.
  NavWorld w(idNone);
  NavWorld other(idNone);
  FillSearchTable(w, true);
  const std::vector<uint8_t> key = w.Key(20, B(2, 5));
  struct TCase {
    const char* Name;
    std::unique_ptr<TnxBaseIndexPath> Path;
    uint32_t Error;
  };
  // Each case holds the code ErrorCodeOf must report, 0 when FindKey raises nothing.
  TCase cases[] = {
      {"own class", w.Tree().CreateIndexPath(), 0},
      {"derived class", std::make_unique<TDerivedPath>(&w.Tree()), 0},
      {"another tree", other.Tree().CreateIndexPath(), nxeInvalidParameter},
      {"stand-alone base path", TnxBaseIndexPath::CreateStandalone(), nxeInvalidParameter},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    bool found = false;
    EXPECT_EQ(ErrorCodeOf([&] {
                found = w.Tree().FindKey(w.T(), key.data(), 0, 0, 0, *c.Path, skaEqualFirst, nullptr);
              }),
              c.Error);
    // A refused path is not looked at further; only accepted paths must stand on the found key.
    if (c.Error != 0) continue;
    EXPECT_TRUE(found);
    EXPECT_TRUE(c.Path->IsOnKey());
    EXPECT_EQ(w.Key(20, B(2, 5)), std::vector<uint8_t>(c.Path->KeyBuffer(), c.Path->KeyBuffer() + key.size()));
  }
}

// A key filter is applied to the key FindKey settles on: the next key in
// the action's direction that passes.
TEST(StaticKeyBstarTreeNavigationTest, FindKeySkipsKeysTheKeyFilterRefuses) {
  // B is 16 bytes here, and the keys hold B from 1 to 200 under A = 1, all distinct.
  NavWorld w(idNone, 16);
  for (uint64_t v = 1; v <= 200; ++v) w.Add(1, v);
  const std::vector<uint8_t> probe = w.Key(1, 0);
  // B's first 8 bytes carry the value big-endian, so byte bAt + 7 is its lowest byte; the filter
  // passes odd B.
  const size_t bAt = probe.size() - 16;  // B is the key's last field
  TPredicateFilter odd([&](const uint8_t* aKey) { return (aKey[bAt + 7] & 1) != 0; });
  auto path = w.Path();
  // Reads the value of B back from the key the path now holds.
  const auto bOf = [&] {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | path->KeyBuffer()[bAt + static_cast<size_t>(i)];
    return v;
  };
  // Worked through with the odd filter: skaGreater from 51 refuses 52 and lands on 53, and
  // skaSmaller from 49 refuses 48 and lands on 47. skaEqualFirst on 50 answers false and does not
  // move on to 51. skaGreaterEqual on 200 refuses 200, finds nothing after it, answers true and
  // leaves the path off any key.
  struct TCase {
    TnxSearchKeyAction Action;
    uint64_t Search;
    bool Answer;
    uint64_t On;  // 0: not on a key
  } cases[] = {
      {skaGreaterEqual, 50, true, 51}, {skaGreater, 51, true, 53},    {skaSmallerEqual, 50, true, 49},
      {skaSmaller, 49, true, 47},      {skaEqualFirst, 50, false, 0}, {skaEqualFirst, 51, true, 51},
      {skaGreaterEqual, 200, true, 0},
  };
  // Both fields named compares as the whole key.
  for (const int32_t fields : {0, 2}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(fields) + " fields, " + std::to_string(c.Action) + " " + std::to_string(c.Search));
      const std::vector<uint8_t> key = w.Key(1, c.Search);
      EXPECT_EQ(w.Tree().FindKey(w.T(), key.data(), fields, 0, 0, *path, c.Action, &odd), c.Answer);
      if (c.On != 0) {
        ASSERT_TRUE(path->IsOnKey());
        EXPECT_EQ(bOf(), c.On);
      } else {
        EXPECT_FALSE(path->IsOnKey());
      }
    }
  }
  // NextKey and PrevKey with the filter.
  const std::vector<uint8_t> key = w.Key(1, 51);
  // The search itself runs with no filter. The filter then acts on the steps: NextKey from 51
  // skips 52, and two PrevKey steps pass 51 and then skip 50 to reach 49.
  ASSERT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
  ASSERT_TRUE(w.Tree().NextKey(w.T(), *path, &odd));
  EXPECT_EQ(bOf(), 53u);
  ASSERT_TRUE(w.Tree().PrevKey(w.T(), *path, &odd));
  ASSERT_TRUE(w.Tree().PrevKey(w.T(), *path, &odd));
  EXPECT_EQ(bOf(), 49u);
}

// The path remembers its key; between its steps other paths insert and
// delete, its own key among them. Each step answers the model's neighbour
// of the remembered key, in (key, RefNr) order.
TEST(StaticKeyBstarTreeNavigationTest, StepsFollowTheModelWhileOthersChangeTheTree) {
  // Both duplicate settings run the same random mix of adds, removals, commits, cursor moves and
  // steps.
  for (const TnxIndexDups dups : {idAll, idNone}) {
    SCOPED_TRACE(dups == idAll ? "duplicates" : "unique");
    NavWorld w(dups, 120);
    // A fixed seed for each setting makes every run repeat the same sequence.
    std::mt19937_64 rnd(dups == idAll ? 11 : 12);
    const auto pick = [&](uint64_t aBound) { return rnd() % aBound; };
    // With duplicates B comes from only five values under forty values of A, so runs of equal keys
    // are common. The unique index draws B from a wide range.
    for (int i = 0; i < 300; ++i) w.Add(static_cast<uint32_t>(pick(40)), dups == idAll ? pick(5) : pick(1u << 30));
    auto path = w.Path();
    auto other = w.Path();
    // state and remembered follow where the path should be: at Bof, at Eof, or on the remembered
    // entry, which may since have been deleted.
    enum { kBof, kEof, kOn } state = kBof;
    TNavigationEntry remembered;
    const auto less = [](const TNavigationEntry& x, const TNavigationEntry& y) {
      return std::tie(x.A, x.B, x.RefNr) < std::tie(y.A, y.B, y.RefNr);
    };
    path->SetToBof();
    const int64_t steps = testing::TestSize(3000, 10000);
    for (int64_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      // Values 0 to 2 add an entry, 3 and 4 remove one, and 5 commits one time in four. Every
      // other value steps the path: 6 and 8 forward, the rest backward.
      const uint64_t what = pick(10);
      if (what < 3) {
        w.Add(static_cast<uint32_t>(pick(40)), dups == idAll ? pick(5) : pick(1u << 30));
        // Another cursor moves about meanwhile.
        if (what == 0) w.Tree().FindKey(w.T(), w.Key(static_cast<uint32_t>(pick(40)), 0).data(), 1, 0, 0, *other,
                                        skaGreaterEqual, nullptr);
      } else if (what < 5) {
        const std::vector<TNavigationEntry> sorted = w.Sorted();
        // Removals start only once more than five entries remain.
        if (sorted.size() > 5) {
          // Often the path's own key.
          TNavigationEntry victim = sorted[pick(sorted.size())];
          if (state == kOn && pick(3) == 0) victim = remembered;
          // The record engine hands freed RefNrs out again: the entry must be the same.
          if (std::any_of(sorted.begin(), sorted.end(), [&](const TNavigationEntry& e) {
                return e.RefNr == victim.RefNr && e.A == victim.A && e.B == victim.B;
              }))
            w.Remove(victim);
        }
      } else if (what == 5 && pick(4) == 0) {
        // Commits between steps; the path must keep its place across them.
        w.Fx().Commit();
      } else {
        const bool forward = what % 2 == 0;
        const std::vector<TNavigationEntry> sorted = w.Sorted();
        const TNavigationEntry* expected = nullptr;
        // upper_bound finds the first entry strictly after remembered. This holds whether or not
        // remembered is still in the tree, so a deleted key still has its neighbour.
        if (forward && state != kEof) {
          auto it = state == kBof ? sorted.begin() : std::upper_bound(sorted.begin(), sorted.end(), remembered, less);
          if (it != sorted.end()) expected = &*it;
        }
        // lower_bound then one step back gives the last entry strictly before remembered. From Eof
        // that is the last entry.
        if (!forward && state != kBof) {
          auto it = state == kEof ? sorted.end() : std::lower_bound(sorted.begin(), sorted.end(), remembered, less);
          if (it != sorted.begin()) expected = &*std::prev(it);
        }
        const bool answer = forward ? w.Tree().NextKey(w.T(), *path, nullptr) : w.Tree().PrevKey(w.T(), *path, nullptr);
        // The step must answer true exactly when the list has such a neighbour, and then stand on
        // that entry's RefNr.
        ASSERT_EQ(answer, expected != nullptr);
        if (expected) {
          ASSERT_TRUE(path->IsOnKey());
          ASSERT_EQ(path->RefNr, expected->RefNr);
          remembered = *expected;
          state = kOn;
        } else {
          ASSERT_TRUE(forward ? path->IsEof() : path->IsBof());
          state = forward ? kEof : kBof;
        }
      }
    }
    // After all the churn, the checker must find the tree's structure sound, which it reports as
    // an empty error.
    EXPECT_EQ(testing::TTreeChecker(w.Tree(), w.T()).Check().Error, "");
  }
}

// A path whose key another path deleted sits on its crack: CheckCurrentState
// says deleted, NextKey gives the key after it and PrevKey the one before.
TEST(StaticKeyBstarTreeNavigationTest, APathOnADeletedKeyStaysOnItsCrack) {
  for (const bool commitBetween : {false, true}) {
    SCOPED_TRACE(commitBetween);
    NavWorld w(idNone, 400);
    // 40 keys, B = 10 to 400 in steps of 10, so 190 and 210 sit next to 200.
    for (uint64_t v = 1; v <= 40; ++v) w.Add(1, v * 10);
    const std::vector<TNavigationEntry> sorted = w.Sorted();
    for (const bool next : {true, false}) {
      auto path = w.Path();
      const std::vector<uint8_t> key = w.Key(1, 200);
      // The path stands on 200 when the record and its key are removed, and commitBetween
      // optionally commits the removal before validation.
      ASSERT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
      const TNavigationEntry victim = *std::find_if(sorted.begin(), sorted.end(), [](const TNavigationEntry& e) { return e.B == 200; });
      w.Remove(victim);
      if (commitBetween) w.Fx().Commit();
      // Validation runs on the path first, and only then is its state checked.
      w.Tree().ValidateIndexPath(w.T(), *path);
      EXPECT_EQ(path->CheckCurrentState(), nxeRecordDeleted);
      ASSERT_EQ(next ? w.Tree().NextKey(w.T(), *path, nullptr) : w.Tree().PrevKey(w.T(), *path, nullptr), true);
      EXPECT_EQ(w.Key(1, next ? 210 : 190), std::vector<uint8_t>(path->KeyBuffer(), path->KeyBuffer() + key.size()));
      // B = 200 goes back in, so the other direction starts again from a present key.
      w.Add(1, 200);
    }
  }
}

// Paths are validated before use: the leaf may have split, merged, been
// freed and reused by another index's node, or hold garbage; the path
// finds its key again and keeps its crack or on-key position.
TEST(StaticKeyBstarTreeNavigationTest, APathFindsItsKeyAfterItsLeafChanged) {
  struct TCase {
    const char* Name;
    TnxIndexPathPosition Position;
    std::function<void(NavWorld&)> Change;
  } cases[] = {
      {"leaf split by inserts", ippOnKey,
       [](NavWorld& w) {
         // Adds 29 keys, 511 to 791, which fall between the existing keys after 500.
         for (uint64_t v = 1; v < 30; ++v) w.Add(1, 501 + v * 10);
       }},
      {"crack before after inserts", ippOnCrackBefore,
       [](NavWorld& w) {
         for (uint64_t v = 1; v < 30; ++v) w.Add(1, 501 + v * 10);
       }},
      {"crack after after deletes", ippOnCrackAfter,
       [](NavWorld& w) {
         // Removes every key below 700 except 500, which leaves 500 the first key.
         for (const TNavigationEntry& e : w.Sorted())
           if (e.B != 500 && e.B < 700) w.Remove(e);
       }},
      {"everything else deleted and added again", ippOnKey,
       [](NavWorld& w) {
         // Only 500 survives, then 79 new keys from 1001 to 1079 fill the tree again after it.
         for (const TNavigationEntry& e : w.Sorted())
           if (e.B != 500) w.Remove(e);
         for (uint64_t v = 1; v < 80; ++v) w.Add(1, 1000 + v);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NavWorld w(idNone, 400);
    // 60 keys, B = 200 to 790 in steps of 10, committed, so B = 500 is the 31st.
    for (uint64_t v = 0; v < 60; ++v) w.Add(1, 200 + v * 10);
    w.Fx().Commit();
    auto path = w.Path();
    const std::vector<uint8_t> key = w.Key(1, 500);
    ASSERT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
    const TnxRefNr refNr = path->RefNr;
    // The position is overwritten before the change, so validation has to keep a crack position as
    // well as an on-key one.
    path->Position = c.Position;
    c.Change(w);
    w.Tree().ValidateIndexPath(w.T(), *path);
    EXPECT_EQ(path->Position, c.Position);
    EXPECT_EQ(path->RefNr, refNr);
    EXPECT_FALSE(path->IsDeleted());
    // The path's leaf and slot hold its key again.
    path->Position = ippOnKey;
    const std::vector<uint8_t> before(path->KeyBuffer(), path->KeyBuffer() + key.size());
    ASSERT_TRUE(w.Tree().NextKey(w.T(), *path, nullptr));
    ASSERT_TRUE(w.Tree().PrevKey(w.T(), *path, nullptr));
    EXPECT_EQ(path->RefNr, refNr);
    EXPECT_EQ(before, key);
  }
}

TEST(StaticKeyBstarTreeNavigationTest, AStalePathsLeafReusedOrDamagedIsNotTrusted) {
  NavWorld w(idNone, 400);
  // 60 keys B = 0 to 59 committed; the path stands on B = 30.
  for (uint64_t v = 0; v < 60; ++v) w.Add(1, v);
  w.Fx().Commit();
  auto path = w.Path();
  const std::vector<uint8_t> key = w.Key(1, 30);
  ASSERT_TRUE(w.Tree().FindKey(w.T(), key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
  const TnxRefNr refNr = path->RefNr;
  struct TCase {
    const char* Name;
    std::function<void(uint8_t*)> Bend;
  } cases[] = {
      {"window past the node", [](uint8_t* b) { platform::StoreU16(b + nxihFirstSlot, 0xFFF0); }},
      {"counter bumped, count zero",
       [](uint8_t* b) {
         platform::StoreU64(b + nxihChangeCounter, platform::LoadU64(b + nxihChangeCounter) + 1);
         platform::StoreU16(b + nxihKeyCount, 0);
       }},
      {"not a leaf", [](uint8_t* b) { b[nxihNodeKind] = nxnkInternal; }},
      {"freed", [](uint8_t* b) { std::memcpy(b, "DEAD", 4); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A copy of the leaf as it is, bent, put at the path's page of a
    // second path that believes it is exact.
    auto stale = w.Path();
    // Each case starts from a copy of the intact path, taken after the previous case was rolled
    // back.
    stale->Assign(path.get());
    {
      // The guard holds the path's leaf for the length of this block. The bend is written into the
      // held block, and the guard releases it before validation runs.
      TnxBlockGuard g;
      g.Hold(w.Fx().Access().GetBlock(w.T(), stale->bpipPage, 0, true, g.ReleaseMethod()));
      c.Bend(g.Block());
      // The stale path takes the change counter and LSN now in the bent block, so it looks
      // current. Slot 5000 lies beyond any key count of the leaf.
      stale->bpipIdentCounter = platform::LoadU64(g.Block() + nxihChangeCounter);
      stale->bpipLSN = static_cast<TnxLSN>(platform::LoadU64(g.Block() + 8));
      stale->bpipItem = 5000;
    }
    // Only the stale path's check runs; the tree itself may refuse the
    // bent node with its damage error, never read outside it.
    const uint32_t code = ErrorCodeOf([&] { w.Tree().ValidateIndexPath(w.T(), *stale); });
    // Validation may find the key again, or raise one of the two block errors. Any other code
    // fails the case.
    EXPECT_TRUE(code == 0 || code == nxeNotAnIndexBlock || code == nxeInvalidBlockNumber) << code;
    if (code == 0) {
      EXPECT_EQ(stale->RefNr, refNr);
    }
    // The rollback throws away the bent block, so the next case bends an intact leaf.
    w.Fx().Rollback();
  }
}

// A path that has only its record's RefNr gets its key from the record.
TEST(StaticKeyBstarTreeNavigationTest, APathWithoutAKeyTakesItFromItsRecord) {
  NavWorld w(idAll, 120);
  // B = v % 20 gives three copies of each of 0 to 19. sorted[33] is the first copy of B = 11, and
  // sorted[34] the second.
  for (uint64_t v = 0; v < 60; ++v) w.Add(1, v % 20);
  const TNavigationEntry target = w.Sorted()[33];
  auto path = w.Path();
  // The path holds only a RefNr and an on-key position, with nxNoNode as its page, so validation
  // has no leaf to start from.
  path->RefNr = target.RefNr;
  path->Position = ippOnKey;
  path->bpipPage = nxNoNode;
  w.Tree().ValidateIndexPath(w.T(), *path);
  ASSERT_TRUE(path->KeyValid);
  EXPECT_EQ(path->RefNr, target.RefNr);
  const std::vector<uint8_t> key = w.Key(target.A, target.B);
  EXPECT_EQ(key, std::vector<uint8_t>(path->KeyBuffer(), path->KeyBuffer() + key.size()));
  // The step must reach the next copy of the same key by RefNr order, so the key built from the
  // record must have placed the path on the right duplicate.
  ASSERT_TRUE(w.Tree().NextKey(w.T(), *path, nullptr));
  EXPECT_EQ(path->RefNr, w.Sorted()[34].RefNr);
}

// A key filter's time-out check ends a step on the key it was asked at and
// leaves its code; walks run without it and give it back.
TEST(StaticKeyBstarTreeNavigationTest, TheKeyFiltersTimeOutCheckEndsStepsButNotWalks) {
  NavWorld w(idNone, 120);
  // 100 keys with B = 0 to 99, and a key filter that refuses every key.
  for (uint64_t v = 0; v < 100; ++v) w.Add(1, v);
  TPredicateFilter none([](const uint8_t*) { return false; });
  uint32_t result = 0;
  int asked = 0;
  none.kfResult = &result;
  // The first four checks let the step go on. The fifth stores nxeTimeout through aResult and asks
  // the step to end.
  none.kfCheckTimeOut = [&](uint32_t& aResult) {
    if (++asked < 5) return false;
    aResult = nxeTimeout;
    return true;
  };
  auto path = w.Path();
  path->SetToBof();
  // From Bof the step is refused at sorted[0] to sorted[3] and ends at the fifth check on
  // sorted[4]. It still answers true there.
  ASSERT_TRUE(w.Tree().NextKey(w.T(), *path, &none));
  EXPECT_EQ(path->RefNr, w.Sorted()[4].RefNr);
  EXPECT_EQ(result, nxeTimeout);
  // The counters are reset so the walk's own calls can be counted.
  asked = 0;
  int visited = 0;
  // The comma expression counts the key and still returns kirContinue.
  const TnxIndexKeyIterator count = [&](void*, TnxRefNr, const uint8_t*) { return ++visited, kirContinue; };
  w.Tree().Iterate(w.T(), path.get(), nullptr, count, nullptr, nullptr, {}, {}, nullptr, &none, false);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(visited, 0);
  // The time-out check is still set after the walk, so a later step can use it again.
  EXPECT_TRUE(static_cast<bool>(none.kfCheckTimeOut));
}

// ---- iteration ----

struct TBound {
  // Valid false means no bound on that side; B is the bound's value under A = 1.
  bool Valid = false;
  uint64_t B = 0;
  bool Exclusive = false;
};

// The ranges, filters and positions of walks, against the sorted entries.
TEST(StaticKeyBstarTreeNavigationTest, IterateVisitsTheRangeThroughFiltersBothWays) {
  NavWorld w(idAll, 120);
  for (uint64_t v = 0; v < 150; ++v) {
    // B = v / 2 gives two entries for each B from 0 to 74, 150 in all.
    w.Add(1, v / 2);  // two of each B
  }
  const std::vector<TNavigationEntry> sorted = w.Sorted();
  const std::vector<uint8_t> probe = w.Key(1, 0);
  // B is 120 bytes here, so it starts 120 bytes before the end of the key.
  const size_t bAt = probe.size() - 120;
  // B is never above 74, so the lowest byte of B is B itself: the key filter refuses multiples of
  // 3, and the record filter passes even B.
  TPredicateFilter keyFilter([&](const uint8_t* aKey) { return aKey[bAt + 7] % 3 != 0; });
  TPredicateFilter recordFilter([&](const uint8_t* aRecord) { return w.BOf(aRecord) % 2 == 0; });
  struct TCase {
    const char* Name;
    TBound Start, End;
    bool KeyFilter, RecordFilter, Buffer;
  } cases[] = {
      {"everything", {}, {}, false, false, false},
      {"closed range", {true, 10}, {true, 40}, false, false, false},
      {"exclusive bounds", {true, 10, true}, {true, 40, true}, false, false, false},
      {"open end", {true, 60}, {}, false, false, false},
      {"open start", {}, {true, 5}, false, false, false},
      {"start beyond end", {true, 40}, {true, 10}, false, false, false},
      {"bounds between keys", {true, 200}, {true, 300}, false, false, false},
      {"key filter", {true, 10}, {true, 40}, true, false, false},
      {"record filter", {true, 10}, {true, 40}, false, true, false},
      {"record filter into a buffer", {}, {}, true, true, true},
  };
  for (const TCase& c : cases) {
    for (const bool back : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (back ? ", backward" : ""));
      std::vector<uint8_t> startKey = w.Key(1, c.Start.B), endKey = w.Key(1, c.End.B);
      const TnxRangeInfo start{startKey.data(), 0, 0, c.Start.Exclusive, c.Start.Valid};
      const TnxRangeInfo end{endKey.data(), 0, 0, c.End.Exclusive, c.End.Valid};
      std::vector<TnxRefNr> expected;
      // The expected RefNrs come from the sorted list with the same bounds and filters. For the
      // closed range 10 to 40 under the key filter, 21 of its 31 values pass, so 42 entries are
      // expected.
      for (const TNavigationEntry& e : sorted) {
        if (c.Start.Valid && (e.B < c.Start.B || (c.Start.Exclusive && e.B == c.Start.B))) continue;
        if (c.End.Valid && (e.B > c.End.B || (c.End.Exclusive && e.B == c.End.B))) continue;
        if (c.KeyFilter && e.B % 3 == 0) continue;
        if (c.RecordFilter && e.B % 2 != 0) continue;
        expected.push_back(e.RefNr);
      }
      if (back) std::reverse(expected.begin(), expected.end());
      std::vector<TnxRefNr> seen;
      std::vector<uint8_t> buffer(w.Fx().RecordLength(), 0);
      // The record buffer is passed only in the buffer case. The record iterator must still get a
      // record every time.
      PnxRecordBuffer data = c.Buffer ? buffer.data() : nullptr;
      const TnxStorageRecordIterator collect = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
        EXPECT_NE(aRecord, nullptr);
        seen.push_back(aRefNr);
        return rirContinue;
      };
      auto path = w.Path();
      TnxBaseIndexEngine& tree = w.Tree();
      (tree.*(back ? &TnxBaseIndexEngine::IterateBackward : &TnxBaseIndexEngine::Iterate))(
          w.T(), path.get(), c.Buffer ? &data : nullptr, nullptr, collect, nullptr, start, end,
          c.RecordFilter ? &recordFilter : nullptr, c.KeyFilter ? &keyFilter : nullptr, false);
      EXPECT_EQ(seen, expected);
      // A walk that runs to its end leaves the path past the last key in its direction.
      EXPECT_TRUE(back ? path->IsBof() : path->IsEof());
    }
  }
}

TEST(StaticKeyBstarTreeNavigationTest, IteratorsStopAndSkipAndKeptPositionsGoOn) {
  NavWorld w(idNone, 120);
  for (uint64_t v = 0; v < 100; ++v) w.Add(1, v);
  const std::vector<TNavigationEntry> sorted = w.Sorted();
  auto path = w.Path();
  // kirStop leaves the path on that key; kirSkipKey keeps the record away.
  std::vector<TnxRefNr> records;
  // The key iterator stops the walk on sorted[30] and skips sorted[10]. Entries 0 to 29 reach the
  // record iterator, except 10, which gives 29 records.
  const TnxIndexKeyIterator keys = [&](void*, TnxRefNr aRefNr, const uint8_t*) {
    if (aRefNr == sorted[30].RefNr) return kirStop;
    return aRefNr == sorted[10].RefNr ? kirSkipKey : kirContinue;
  };
  const TnxStorageRecordIterator recs = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer) {
    records.push_back(aRefNr);
    return rirContinue;
  };
  w.Tree().Iterate(w.T(), path.get(), nullptr, keys, recs, nullptr, {}, {}, nullptr, nullptr, false);
  ASSERT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, sorted[30].RefNr);
  EXPECT_EQ(records.size(), 29u);
  EXPECT_EQ(std::count(records.begin(), records.end(), sorted[10].RefNr), 0);
  // Kept, the walk goes on after the key; rirStop leaves the path there.
  records.clear();
  const TnxStorageRecordIterator stopAt40 = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer) {
    records.push_back(aRefNr);
    return aRefNr == sorted[40].RefNr ? rirStop : rirContinue;
  };
  // With the position kept, the walk starts after sorted[30]. It hands out sorted[31] to
  // sorted[40], 10 records, and rirStop leaves the path on sorted[40].
  w.Tree().Iterate(w.T(), path.get(), nullptr, nullptr, stopAt40, nullptr, {}, {}, nullptr, nullptr, true);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records.front(), sorted[31].RefNr);
  EXPECT_EQ(path->RefNr, sorted[40].RefNr);
  // A kept position past the range end visits nothing.
  records.clear();
  std::vector<uint8_t> endKey = w.Key(1, 20);
  // The path stands on B = 40, past the end bound of 20, so the kept walk visits nothing and ends
  // at Eof.
  w.Tree().Iterate(w.T(), path.get(), nullptr, nullptr, recs, nullptr, {}, {endKey.data(), 0, 0, false, true},
                   nullptr, nullptr, true);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(path->IsEof());
  // Backward, kept, from the key before a crack.
  ASSERT_TRUE(w.Tree().FindKey(w.T(), w.Key(1, 50).data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
  // The path is found on B = 50 and then moved to the crack after it.
  path->SetToCrackAfter();
  records.clear();
  w.Tree().IterateBackward(w.T(), path.get(), nullptr, nullptr, recs, nullptr, {}, {}, nullptr, nullptr, true);
  // The crack after 50 is left to 50 itself first.
  ASSERT_EQ(records.size(), 51u);
  // The backward walk takes 50 down to 0, 51 records, with 50 first.
  EXPECT_EQ(records.front(), sorted[50].RefNr);
  // Records need the record engine; keys alone do not.
  EXPECT_EQ(ErrorCodeOf([&] {
              // A fresh path with the position not kept, and a record iterator; the walk must end
              // with code 0.
              auto p = w.Path();
              w.Tree().Iterate(w.T(), p.get(), nullptr, nullptr, recs, nullptr, {}, {}, nullptr, nullptr, false);
            }),
            0u);
}

// A walk stopped on any entry, inside a leaf or at either end of one, leaves
// its path exactly as a search for that entry does, and a kept walk goes on
// right after it; every key handed out is the entry's own.
TEST(StaticKeyBstarTreeNavigationTest, AWalkStoppedOnAnyEntryLeavesThePathAsASearchDoes) {
  NavWorld w(idNone, 120);
  for (uint64_t v = 0; v < 200; ++v) w.Add(1, v);
  const std::vector<TNavigationEntry> sorted = w.Sorted();
  const size_t n = sorted.size();
  // keyOf holds each entry's built key by position in the sorted list, and indexOf finds that
  // position from a RefNr.
  std::vector<std::vector<uint8_t>> keyOf;
  std::map<TnxRefNr, size_t> indexOf;
  for (size_t i = 0; i < n; ++i) {
    keyOf.push_back(w.Key(sorted[i].A, sorted[i].B));
    indexOf[sorted[i].RefNr] = i;
  }
  auto expect = w.Path();
  std::set<uint32_t> leaves;
  for (const bool back : {false, true}) {
    std::vector<TnxRefNr> order;
    for (const TNavigationEntry& e : sorted) order.push_back(e.RefNr);
    if (back) std::reverse(order.begin(), order.end());
    // Each of the 200 entries is in turn the entry a walk stops on, in both directions.
    for (size_t stop = 0; stop < n; ++stop) {
      SCOPED_TRACE(std::string(back ? "backward" : "forward") + ", stopped on the " + std::to_string(stop) + "th");
      std::vector<TnxRefNr> seen;
      size_t wrongKeys = 0;
      // Each key handed out is compared with the key built for that RefNr; mismatches are counted,
      // not thrown.
      const TnxIndexKeyIterator keys = [&](void*, TnxRefNr aRefNr, const uint8_t* aKey) {
        const std::vector<uint8_t>& own = keyOf[indexOf.at(aRefNr)];
        if (std::memcmp(aKey, own.data(), own.size()) != 0) ++wrongKeys;
        return kirContinue;
      };
      const TnxStorageRecordIterator recs = [&](void*, TnxRefNr aRefNr, PnxRecordBuffer) {
        seen.push_back(aRefNr);
        // rirStop on the (stop + 1)th record ends the walk on that entry.
        return seen.size() == stop + 1 ? rirStop : rirContinue;
      };
      auto path = w.Path();
      TnxBaseIndexEngine& tree = w.Tree();
      const auto walk = back ? &TnxBaseIndexEngine::IterateBackward : &TnxBaseIndexEngine::Iterate;
      (tree.*walk)(w.T(), path.get(), nullptr, keys, recs, nullptr, {}, {}, nullptr, nullptr, false);
      ASSERT_EQ(seen.size(), stop + 1);
      const size_t at = indexOf.at(seen.back());
      // A search by key and RefNr for the stopped entry sets the expect path. Every field of the
      // walked path must then match it, page, slot, counter and LSN included.
      ASSERT_TRUE(w.Tree().FindKey(w.T(), keyOf[at].data(), 0, 0, sorted[at].RefNr, *expect, skaEqualFirst, nullptr));
      EXPECT_EQ(path->RefNr, expect->RefNr);
      EXPECT_EQ(path->CacheRefNr, expect->CacheRefNr);
      EXPECT_EQ(path->KeyValid, expect->KeyValid);
      EXPECT_EQ(path->Position, expect->Position);
      EXPECT_EQ(path->Deleted, expect->Deleted);
      leaves.insert(expect->bpipPage);
      EXPECT_EQ(path->bpipPage, expect->bpipPage);
      EXPECT_EQ(path->bpipItem, expect->bpipItem);
      EXPECT_EQ(path->bpipIdentCounter, expect->bpipIdentCounter);
      EXPECT_EQ(path->bpipLSN, expect->bpipLSN);
      EXPECT_EQ(std::memcmp(path->KeyBuffer(), keyOf[at].data(), keyOf[at].size()), 0);
      (tree.*walk)(w.T(), path.get(), nullptr, keys, recs, nullptr, {}, {}, nullptr, nullptr, true);
      EXPECT_EQ(seen, order);
      EXPECT_EQ(wrongKeys, 0u);
      EXPECT_TRUE(back ? path->IsBof() : path->IsEof());
    }
  }
  // The stops must have landed in at least three leaves, so leaf ends and leaf middles were both
  // covered.
  EXPECT_GE(leaves.size(), 3u);
}

// The walk holds the transaction's lock while it runs and gives it back on
// every way out; a cancelled walk stops at the next leaf with 15461.
TEST(StaticKeyBstarTreeNavigationTest, ALongIterationHoldsTheLockAndStopsWhenCancelled) {
  NavWorld w(idNone, 120);  // MaxLeaf 31
  // 1000 keys B = 0 to 999.
  for (uint64_t v = 0; v < 1000; ++v) w.Add(1, v);
  TnxBaseTransaction& trans = *w.T();
  ASSERT_FALSE(trans.IsLocked());
  int64_t seen = 0;
  bool lockedAll = true;
  // Checks the lock at every key. At the 100th key it raises the thread's cancel flag and returns
  // kirContinue.
  const TnxIndexKeyIterator count = [&](void*, TnxRefNr, const uint8_t*) {
    lockedAll = lockedAll && trans.IsLocked();
    if (++seen == 100) nxThreadCancelFlag()->store(true);
    return kirContinue;
  };
  auto path = w.Path();
  EXPECT_EQ(ErrorCodeOf([&] {
              w.Tree().Iterate(&trans, path.get(), nullptr, count, nullptr, nullptr, {}, {}, nullptr, nullptr, false);
            }),
            nxeTimeout);
  // The flag is lowered at once, so it cannot cancel anything that runs later.
  nxThreadCancelFlag()->store(false);
  EXPECT_TRUE(lockedAll);
  EXPECT_FALSE(trans.IsLocked());
  // It stopped at the next leaf, not at the end.
  EXPECT_GE(seen, 100);
  // The walk may finish the leaf it is in, at most MaxLeaf more keys after the 100th.
  EXPECT_LT(seen, 100 + w.Tree().MaxLeaf() + 1);
  // An iterator that raises also gives the lock back.
  const TnxIndexKeyIterator raise = [&](void*, TnxRefNr, const uint8_t*) -> TnxKeyIteratorResult {
    throw EnxBaseIndexEngineException(nxeInvalidParameter, u"test");
  };
  EXPECT_EQ(ErrorCodeOf([&] {
              w.Tree().IterateBackward(&trans, path.get(), nullptr, raise, nullptr, nullptr, {}, {}, nullptr, nullptr,
                                       false);
            }),
            nxeInvalidParameter);
  EXPECT_FALSE(trans.IsLocked());
}

// ---- record numbers ----

// RecNoSet(RecNoGet(p)) is p, both ways, with and without filters and
// ranges; each number is the model's count.
TEST(StaticKeyBstarTreeNavigationTest, RecordNumbersRoundTripBothWays) {
  NavWorld w(idAll, 120);
  std::mt19937_64 rnd(7);
  // 400 entries under A = 1 with B random in 0 to 149, so many keys repeat.
  for (int i = 0; i < 400; ++i) w.Add(1, rnd() % 150);
  const std::vector<TNavigationEntry> sorted = w.Sorted();
  const size_t bAt = w.Key(1, 0).size() - 120;
  TPredicateFilter keyFilter([&](const uint8_t* aKey) { return aKey[bAt + 7] % 3 != 0; });
  TPredicateFilter recordFilter([&](const uint8_t* aRecord) { return w.BOf(aRecord) % 2 == 0; });
  struct TCase {
    const char* Name;
    TBound Start, End;
    bool KeyFilter, RecordFilter;
  } cases[] = {
      {"whole index", {}, {}, false, false},
      {"range", {true, 20}, {true, 90}, false, false},
      {"exclusive range", {true, 20, true}, {true, 90, true}, false, false},
      {"key filter", {}, {true, 100}, true, false},
      {"record filter", {true, 30}, {}, false, true},
      {"both filters and a range", {true, 10}, {true, 120}, true, true},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> startKey = w.Key(1, c.Start.B), endKey = w.Key(1, c.End.B);
    const TnxRangeInfo start{startKey.data(), 0, 0, c.Start.Exclusive, c.Start.Valid};
    const TnxRangeInfo end{endKey.data(), 0, 0, c.End.Exclusive, c.End.Valid};
    // counted is the list of entries the range and filters let through, in tree order. Entry i of
    // it has record number i + 1, or counted.size() - i flipped.
    std::vector<TNavigationEntry> counted;
    for (const TNavigationEntry& e : sorted) {
      if (c.Start.Valid && (e.B < c.Start.B || (c.Start.Exclusive && e.B == c.Start.B))) continue;
      if (c.End.Valid && (e.B > c.End.B || (c.End.Exclusive && e.B == c.End.B))) continue;
      if ((c.KeyFilter && e.B % 3 == 0) || (c.RecordFilter && e.B % 2 != 0)) continue;
      counted.push_back(e);
    }
    TnxBaseFilterEngine* kf = c.KeyFilter ? &keyFilter : nullptr;
    TnxBaseFilterEngine* rf = c.RecordFilter ? &recordFilter : nullptr;
    for (const bool flip : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (flip ? ", flipped" : ""));
      for (size_t i = 0; i < counted.size(); ++i) {
        auto path = w.Path();
        // The path is placed on the exact duplicate by its RefNr before its number is asked for.
        ASSERT_TRUE(w.Tree().FindKey(w.T(), w.Key(1, counted[i].B).data(), 0, 0, counted[i].RefNr, *path,
                                     skaEqualFirst, nullptr));
        uint32_t recNo = 0;
        // For example, with 10 counted entries the first has number 1 forward and 10 flipped.
        ASSERT_EQ(w.Tree().RecNoGet(w.T(), *path, start, end, rf, kf, recNo, flip), 0u);
        ASSERT_EQ(recNo, flip ? counted.size() - i : i + 1);
        auto back = w.Path();
        // Setting a fresh path to that number must land on the same RefNr, duplicates included.
        ASSERT_EQ(w.Tree().RecNoSet(w.T(), recNo, *back, start, end, rf, kf, flip), 0u);
        ASSERT_EQ(back->RefNr, counted[i].RefNr);
      }
      auto path = w.Path();
      // One past the count leaves the range at its far end in the counting direction. Number 0
      // always gives the beginning and leaves the path at Bof.
      EXPECT_EQ(w.Tree().RecNoSet(w.T(), static_cast<uint32_t>(counted.size() + 1), *path, start, end, rf, kf, flip),
                flip ? nxeAtBeginningOfTable : nxeAtEndOfTable);
      EXPECT_EQ(w.Tree().RecNoSet(w.T(), 0, *path, start, end, rf, kf, flip), nxeAtBeginningOfTable);
      EXPECT_TRUE(path->IsBof());
    }
  }
}

TEST(StaticKeyBstarTreeNavigationTest, RecordNumbersRefuseWhatTheyCannotCount) {
  NavWorld w(idNone, 120);
  for (uint64_t v = 0; v < 50; ++v) w.Add(1, v);
  // A range from 20 to 30, both inclusive, over keys B = 0 to 49.
  std::vector<uint8_t> startKey = w.Key(1, 20), endKey = w.Key(1, 30);
  const TnxRangeInfo start{startKey.data(), 0, 0, false, true};
  const TnxRangeInfo end{endKey.data(), 0, 0, false, true};
  auto path = w.Path();
  // recNo starts at 99, so each refused call must reset it to 0.
  uint32_t recNo = 99;
  struct TCase {
    const char* Name;
    std::function<void()> Place;
    uint32_t Code;
  } cases[] = {
      {"at Bof", [&] { path->SetToBof(); }, nxeAtBeginningOfTable},
      {"unknown", [&] { path->Clear(); }, nxeNoCurrentRecord},
      {"before the range",
       [&] { w.Tree().FindKey(w.T(), w.Key(1, 5).data(), 0, 0, 0, *path, skaEqualFirst, nullptr); },
       nxeAtBeginningOfTable},
      {"after the range",
       [&] { w.Tree().FindKey(w.T(), w.Key(1, 35).data(), 0, 0, 0, *path, skaEqualFirst, nullptr); },
       nxeAtEndOfTable},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Place();
    EXPECT_EQ(w.Tree().RecNoGet(w.T(), *path, start, end, nullptr, nullptr, recNo, false), c.Code);
    EXPECT_EQ(recNo, 0u);
  }
  // An empty index has no numbers.
  NavWorld empty(idNone, 120);
  auto p = empty.Path();
  // An empty index has no first record, so number 1 lies past the end and the path goes to Eof.
  EXPECT_EQ(empty.Tree().RecNoSet(empty.T(), 1, *p, {}, {}, nullptr, nullptr, false), nxeAtEndOfTable);
  EXPECT_TRUE(p->IsEof());
}

// ---- estimates ----

TEST(StaticKeyBstarTreeNavigationTest, EstimatesAreExactInOneLeafAndSafeOnOddCounts) {
  NavWorld w(idNone, 120);  // MaxLeaf 31
  // 20 keys 0, 2, … 38.
  for (uint64_t v = 0; v < 20; ++v) w.Add(1, v * 2);
  struct TCase {
    TBound Start, End;
    uint32_t Count;
  } cases[] = {
      {{}, {}, 20},
      {{true, 10}, {true, 20}, 6},
      {{true, 10, true}, {true, 20, true}, 4},
      {{true, 11}, {true, 11}, 0},
      {{true, 12}, {true, 12}, 1},
      {{true, 30}, {true, 10}, 0},
      {{true, 100}, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Start.B) + ".." + std::to_string(c.End.B));
    std::vector<uint8_t> startKey = w.Key(1, c.Start.B), endKey = w.Key(1, c.End.B);
    const TnxRangeInfo start{startKey.data(), 0, 0, c.Start.Exclusive, c.Start.Valid};
    const TnxRangeInfo end{endKey.data(), 0, 0, c.End.Exclusive, c.End.Valid};
    uint32_t count = 99;
    EXPECT_EQ(w.Tree().EstimateRecordCount(w.T(), start, end, count, false), 0u);
    EXPECT_EQ(count, c.Count);
    // With the flag set, the bounds are passed in the other order and must give the same count.
    EXPECT_EQ(w.Tree().EstimateRecordCount(w.T(), end, start, count, true), 0u);
    EXPECT_EQ(count, c.Count);
  }
  // Deep trees with page counts that give no usable leaf fill: no division
  // by zero, no endless iteration, never more than the key count.
  for (const uint32_t pages : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(pages);
    NavWorld deep(idNone, 400);  // MaxLeaf 9, MaxInternal 9
    // 2000 keys go straight into the tree with RefNr v + 1 and no records, enough for a depth of
    // at least 3.
    for (uint64_t v = 0; v < 2000; ++v) deep.Tree().InsertKey(*deep.T(), deep.Key(1, v).data(), v + 1, 0, nullptr);
    ASSERT_GE(testing::TTreeChecker(deep.Tree(), deep.T()).Check().Depth, 3);
    // The header's page count is overwritten with each value in turn before estimating.
    deep.Tree().CreateHeaderAccess(deep.T(), true, true, 0, 0)->SetIndexPageCount(pages);
    std::vector<uint8_t> startKey = deep.Key(1, 100), endKey = deep.Key(1, 1900);
    uint32_t count = 0;
    EXPECT_EQ(deep.Tree().EstimateRecordCount(deep.T(), {startKey.data(), 0, 0, false, true},
                                              {endKey.data(), 0, 0, false, true}, count, false),
              0u);
    EXPECT_LE(count, 2000u);
  }
}

// Random ranges of at least 1000 keys in a large tree: within a factor of 2.
TEST(StaticKeyBstarTreeNavigationTest, EstimatesOfLargeRangesAreWithinAFactorOfTwo) {
  // B is 8 bytes here, so keys are small and a leaf holds many.
  NavWorld w(idNone, 8);
  const uint64_t keys = testing::TestSize<uint64_t>(200000, 1000000);
  std::vector<uint64_t> values(keys);
  for (uint64_t i = 0; i < keys; ++i) values[i] = i;
  std::mt19937_64 rnd(3);
  std::shuffle(values.begin(), values.end(), rnd);
  // Keys go in shuffled, with a commit every 50000 inserts and another at the end.
  for (uint64_t i = 0; i < keys; ++i) {
    ASSERT_TRUE(w.Tree().InsertKey(*w.T(), w.Key(1, values[i]).data(), static_cast<TnxRefNr>(values[i] + 1), 0,
                                   nullptr));
    if (i % 50000 == 49999) w.Fx().Commit();
  }
  w.Fx().Commit();
  for (int i = 0; i < 200; ++i) {
    // Each range holds at least 1000 keys, fits inside 0 to keys - 1, and counts each key once. A
    // range of 1000 must estimate between 500 and 2000.
    const uint64_t length = 1000 + rnd() % (keys / 4);
    const uint64_t from = rnd() % (keys - length);
    std::vector<uint8_t> startKey = w.Key(1, from), endKey = w.Key(1, from + length - 1);
    uint32_t count = 0;
    w.Tree().EstimateRecordCount(w.T(), {startKey.data(), 0, 0, false, true}, {endKey.data(), 0, 0, false, true},
                                 count, false);
    EXPECT_GE(count * 2.0, static_cast<double>(length)) << from << " +" << length;
    EXPECT_LE(count, length * 2.0) << from << " +" << length;
  }
}

// Lookups keep the root and the file's size between calls while nothing
// changed. Every way another transaction changes the root shows at the
// next lookup of a path that kept them, and a change not yet committed
// does not show.
TEST(StaticKeyBstarTreeNavigationTest, KeptRootFollowsEveryCommittedChangeOfTheTree) {
  // Keys A = 0 to 259 are looked up, each with B = A, a range wide enough for every case.
  constexpr uint32_t kRange = 260;
  struct TCase {
    const char* Name;
    uint32_t Before;  // keys 0 .. Before-1 committed first
    std::function<void(NavWorld&)> Change;
    bool Commit;
  };
  // keepFirst returns a change that removes every entry with A at or above aCount.
  const auto keepFirst = [](uint32_t aCount) {
    return [aCount](NavWorld& aWorld) {
      for (const TNavigationEntry& e : aWorld.Sorted())
        if (e.A >= aCount) aWorld.Remove(e);
    };
  };
  // addUpTo returns a change that adds (a, a) for a from aFrom to aEnd - 1.
  const auto addUpTo = [](uint32_t aFrom, uint32_t aEnd) {
    return [aFrom, aEnd](NavWorld& aWorld) {
      for (uint32_t a = aFrom; a < aEnd; ++a) aWorld.Add(a, a);
    };
  };
  const TCase cases[] = {
      {"a leaf root splits", 3, addUpTo(3, 200), true},
      {"a deep root splits again", 60, addUpTo(60, 250), true},
      {"the root merges into its only child", 200, keepFirst(3), true},
      {"the tree is emptied", 200, keepFirst(0), true},
      {"every key dropped, new ones filled in", 200,
       [](NavWorld& aWorld) {
         aWorld.DropAllKeys();
         for (uint32_t a = 100; a < kRange; a += 2) aWorld.Add(a, a);
       },
       true},
      {"a split rolled back", 3, addUpTo(3, 200), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NavWorld w(idNone);
    for (uint32_t a = 0; a < c.Before; ++a) w.Add(a, a);
    w.Fx().Commit();
    auto reader = w.Path();
    auto other = w.Path();
    // What a lookup outside any transaction finds of every key in range.
    const auto expectFinds = [&](TnxStaticKeyBstarTreeIndexPath& aPath, const std::vector<TNavigationEntry>& aCommitted,
                                 const char* aWhen) {
      SCOPED_TRACE(aWhen);
      for (uint32_t a = 0; a < kRange; ++a) {
        // A is unique among entries here, so an entry is found by A alone.
        const auto it = std::find_if(aCommitted.begin(), aCommitted.end(), [&](const TNavigationEntry& e) { return e.A == a; });
        // The lookup passes no transaction, so it must see only what is committed.
        const bool found = w.Tree().FindKey(nullptr, w.Key(a, a).data(), 0, 0, 0, aPath, skaEqualFirst, nullptr) &&
                           aPath.IsOnKey();
        ASSERT_EQ(found, it != aCommitted.end()) << a;
        if (found) {
          ASSERT_EQ(aPath.RefNr, it->RefNr) << a;
        }
      }
    };
    const std::vector<TNavigationEntry> before = w.Sorted();
    expectFinds(*reader, before, "before");
    c.Change(w);
    // The change is not yet committed, so the lookup must still find the state from before.
    expectFinds(*reader, before, "changed, not committed");
    const std::vector<TNavigationEntry> changed = w.Sorted();
    if (c.Commit) {
      w.Fx().Commit();
    } else {
      w.Fx().Rollback();
    }
    // A committed change shows afterwards; a rolled-back one leaves the state as it was before.
    const std::vector<TNavigationEntry>& after = c.Commit ? changed : before;
    expectFinds(*reader, after, "after");
    // The reader path is checked again after the other path, so one path's lookup cannot hide a
    // stale root kept by another.
    expectFinds(*other, after, "another path");
    expectFinds(*reader, after, "again");
  }
}

// A transaction's own view changes without the buffer manager's knowing
// when it writes a block it already holds for change: a lookup of its own
// reads the root afresh then, every time.
TEST(StaticKeyBstarTreeNavigationTest, KeptRootFollowsTheRootItsOwnTransactionChanges) {
  NavWorld w(idNone);
  // Three keys are committed, then the same transaction adds 197 more and must see them.
  for (uint32_t a = 0; a < 3; ++a) w.Add(a, a);
  w.Fx().Commit();
  auto path = w.Path();
  const auto finds = [&](uint32_t aA) {
    return w.Tree().FindKey(w.T(), w.Key(aA, aA).data(), 0, 0, 0, *path, skaEqualFirst, nullptr) && path->IsOnKey();
  };
  // Kept while the transaction has no copies; its first change ends that.
  ASSERT_TRUE(finds(1));
  // These keys stay uncommitted, but lookups in this transaction must find them, 150 among them.
  for (uint32_t a = 3; a < 200; ++a) w.Add(a, a);
  ASSERT_TRUE(finds(150));
  ASSERT_TRUE(finds(1));

  // The header is held for change, and its root is written directly in the block the transaction
  // holds.
  auto header = w.Tree().CreateHeaderAccess(w.T(), true, true, 0, 0);
  const uint32_t root = header->GetIndexRoot();
  ASSERT_TRUE(finds(150));
  // With the root cleared, the next lookup must miss 150, showing the root was read again.
  header->SetIndexRoot(nxNoNode);
  EXPECT_FALSE(finds(150)) << "the root cleared in the held block";
  header->SetIndexRoot(root);
  EXPECT_TRUE(finds(150));
  // The header is released before the commit. After it, 150 is still found, and 250 was never
  // added.
  header.reset();
  w.Fx().Commit();
  EXPECT_TRUE(finds(150));
  EXPECT_FALSE(finds(250));
}

}  // namespace
}  // namespace revurov
