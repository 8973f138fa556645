/*
 * Tests TnxCacheKeylessBstarTreeIndexEngine on a cache table, where entries are ordered by key and
 * then by a cache RefNr held in the record's RefNr field, not by the record's own RefNr.
 * MakeCacheTable sets up the dictionary, spoilt in at most one way. CacheWorld builds a table and
 * indices engine over that dictionary and adds records whose RefNr field holds a chosen cache
 * RefNr; its Insert and Delete then change tree entries directly. The tests cover the construction
 * checks and their order, entry order and duplicates, and how paths and bookmarks carry the cache
 * RefNr. They also check the record-count estimate and run a random comparison against a std::set
 * model, verified through TTreeChecker and NextKey walks.
 */
#include "index/cache_keyless_bstar_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "index/cache_keyless_bstar_tree_path.h"
#include "index/index_path.h"
#include "index/keyless_key_cache.h"
#include "index/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/bstar_tree_checker.h"
#include "support/exception_message.h"
#include "support/table_fixture.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::TTableFixture;
using testing::TTableShape;
using testing::TTestDataDictionary;
using testing::TTreeChecker;
using testing::TTreeEntry;
using testing::TTreeReport;

// How a cache table's dictionary is spoilt for a construction check.
enum class TSpoil { None, NotACache, NoRefNrField, NoSeqIndex, KeylessEngine };

// Every spoil except NotACache marks the table cacheable, adds the "Tree" index over "Data" and
// then makes the table a cache; NotACache instead names the cache-keyless engine on an ordinary
// table and stops.
void MakeCacheTable(TTestDataDictionary& aDict, TSpoil aSpoil) {
  if (aSpoil != TSpoil::NotACache) aDict.MakeCacheable(true);
  auto* indices = aDict.EnsureIndicesDescriptor();
  TnxIndexDescriptor* d = indices->AddIndex(u"Tree", 0, idAll, u"", &TnxCompKeyDescriptor::ClassInfo());
  static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(aDict.FieldsDescriptor().GetFieldFromName(u"Data"));
  if (aSpoil == TSpoil::NotACache) {
    d->SetIndexEngine(u"CacheKeylessBStarTree");
    return;
  }
  aDict.MakeCache(true);
  // The heap a cache table's records live in, as a reader's check adds it.
  if (auto* record = dynamic_cast<TnxHeapRecordDescriptor*>(aDict.RecordDescriptor()); record && !record->HeapDescriptor())
    record->AddHeapDescriptor()->AddBlockHeapDescriptor();
  // NoRefNrField also drops the sequential access index, so its construction case shows that the
  // RefNr-field check comes before the sequential-index check.
  if (aSpoil == TSpoil::NoSeqIndex || aSpoil == TSpoil::NoRefNrField)
    indices->RemoveIndex(nxSequentialAccessIndexName);
  if (aSpoil == TSpoil::NoRefNrField) {
    int32_t field = -1;
    // HasRefNrField writes the field's number into its argument, and that field is the one
    // removed.
    aDict.FieldsDescriptor().HasRefNrField(field);
    aDict.FieldsDescriptor().RemoveField(field);
  }
  // After MakeCache the tree carries the cache-keyless engine name, and this spoil renames each
  // such index to the plain keyless engine.
  if (aSpoil == TSpoil::KeylessEngine) {
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
      if (indices->IndexDescriptor(i)->IndexEngine() == u"CacheKeylessBStarTree")
        indices->IndexDescriptor(i)->SetIndexEngine(u"KeylessBStarTree");
  }
}

// One tree entry as the tests use it: the key built from the record, the own RefNr from AddRecord,
// and the cache RefNr written into the record's RefNr field.
struct TEntry {
  std::vector<uint8_t> Key;
  TnxRefNr RefNr;
  TnxRefNr Cache;
};

// A cache table with a "Data" key index on the cache-keyless engine. A key
// of value v holds v big-endian; each record's RefNr field holds the cache
// RefNr it was given, whatever its own RefNr.
class CacheWorld {
public:
  CacheWorld()
      : fx_(TTableShape{.DataBytes = 7, .Configure = [](TTestDataDictionary& d) { MakeCacheTable(d, TSpoil::None); }}) {
    // The dictionary also holds other indices, such as the sequential access one, so the "Tree"
    // index is found by name.
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), &fx_.Records(), &fx_.Trans(), false);
    for (int32_t i = 0; i < engine_->IndexCount(); ++i)
      if (engine_->Indices(i).IndexName() == u"Tree") tree_ = i;
    int32_t field = -1;
    fx_.Dict().FieldsDescriptor().HasRefNrField(field);
    // cacheOffset_ is the RefNr field's offset, which is where Record stores the cache RefNr.
    cacheOffset_ = fx_.Dict().FieldsDescriptor().FieldDescriptor(field)->Offset();
    dataOffset_ = fx_.Dict().FieldsDescriptor().FieldDescriptor(fx_.Dict().FieldsDescriptor().GetFieldFromName(u"Data"))
                      ->Offset();
    fx_.Commit();
  }

  TnxCacheKeylessBstarTreeIndexEngine& Tree() {
    return dynamic_cast<TnxCacheKeylessBstarTreeIndexEngine&>(engine_->Indices(tree_));
  }
  TTableFixture& Fx() { return fx_; }
  TnxBaseTransaction& Trans() { return fx_.Trans(); }
  TnxBaseIndicesEngine& Engine() { return *engine_; }

  std::vector<uint8_t> Record(int64_t aValue, TnxRefNr aCache) {
    std::vector<uint8_t> record(fx_.RecordLength(), 0);
    // The 7-byte "Data" field gets the value's low 7 bytes, most significant first; e.g. 5 becomes
    // six zero bytes and then 05.
    for (int32_t i = 0; i < 7; ++i) record[dataOffset_ + i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * (6 - i)));
    platform::StoreU64(record.data() + cacheOffset_, static_cast<uint64_t>(aCache));
    return record;
  }
  std::vector<uint8_t> KeyOfRecord(const std::vector<uint8_t>& aRecord) {
    std::vector<uint8_t> key(Tree().KeyEngine().KeyLength(), 0);
    // EXPECT_EQ is non-fatal, so a failing BuildKey marks the calling test failed but still
    // returns the key.
    EXPECT_EQ(Tree().KeyEngine().BuildKey(aRecord.data(), key.data(), 1, true), 0u);
    return key;
  }
  // The key depends only on "Data", so it equals the key of any record with the same value,
  // whatever that record's cache RefNr.
  std::vector<uint8_t> Key(int64_t aValue) { return KeyOfRecord(Record(aValue, 0)); }
  // A new record; aAllIndices files it in every index as a table would.
  TEntry Add(int64_t aValue, TnxRefNr aCache, bool aAllIndices = false) {
    std::vector<uint8_t> record = Record(aValue, aCache);
    TnxRefNr ref = 0;
    // AddRecord hands back the own RefNr in ref; without aAllIndices the record is in no index,
    // and the test must call Insert to put it into the tree.
    fx_.Records().AddRecord(Trans(), ref, record.data());
    if (aAllIndices) {
      EXPECT_EQ(engine_->InsertKeys(Trans(), ref, record.data(), nullptr), 0u);
    }
    return {KeyOfRecord(record), ref, aCache};
  }
  std::vector<uint8_t> ReadRecord(TnxRefNr aRefNr) {
    std::vector<uint8_t> record(fx_.RecordLength(), 0);
    fx_.Records().ReadRecord(&Trans(), aRefNr, record.data());
    return record;
  }
  TnxRefNr CacheOf(TnxRefNr aRefNr) {
    // Reads the record back, so the cache RefNr is the one stored, not the one requested.
    return static_cast<TnxRefNr>(platform::LoadU64(ReadRecord(aRefNr).data() + cacheOffset_));
  }
  // The tree gets the key, the own RefNr and the cache RefNr; a non-null path is passed on for the
  // call to place.
  bool Insert(const TEntry& e, TnxBaseIndexPath* aPath = nullptr) {
    return Tree().InsertKey(Trans(), e.Key.data(), e.RefNr, e.Cache, aPath);
  }
  bool Delete(const TEntry& e, TnxBaseIndexPath* aPath = nullptr) {
    return Tree().DeleteKey(Trans(), e.Key.data(), e.RefNr, e.Cache, aPath);
  }
  // The checker gets two callbacks that rebuild an entry's key and cache RefNr from its stored
  // record, so it can compare every entry against its record.
  TTreeReport Check() {
    return TTreeChecker(
               Tree(), &Trans(), [this](TnxRefNr r) { return KeyOfRecord(ReadRecord(r)); },
               [this](TnxRefNr r) { return CacheOf(r); })
        .Check();
  }
  // (RefNr, CacheRefNr) of every entry by NextKey.
  std::vector<std::pair<TnxRefNr, TnxRefNr>> Steps() {
    std::vector<std::pair<TnxRefNr, TnxRefNr>> out;
    auto path = Tree().CreateIndexPath();
    uint32_t count = 0;
    Tree().GetKeyCount(&Trans(), count);
    // At most count + 1 steps: a walk that never ends is cut off, yet one surplus entry beyond the
    // key count still shows up in the result.
    for (uint32_t i = 0; i <= count && Tree().NextKey(&Trans(), *path, nullptr); ++i)
      out.push_back({path->RefNr, path->CacheRefNr});
    return out;
  }

private:
  TnxStorageStartupGuard storage_;
  TnxIndexStartupGuard startup_;
  TTableFixture fx_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
  int32_t tree_ = -1;
  int32_t cacheOffset_ = 0;
  int32_t dataOffset_ = 0;
};

// ---- construction ----

TEST(CacheKeylessBstarTreeTest, ConstructionRefusesWhatTheEngineNeedsInOrder) {
  struct TCase {
    const char* Name;
    TSpoil Spoil;
    bool RecordEngine;
    std::u16string Text;  // %s: the table descriptor's class, %e: the engine's
  };
  // The cases follow the engine's check order: NotACache fails first even without a record engine,
  // NoRefNrField lacks the sequential index too yet gets the RefNr message, and only an unspoilt
  // dictionary reaches the record-engine check.
  const TCase cases[] = {
      {"not a cache table", TSpoil::NotACache, true, u"%s is only supported for cache tables"},
      {"not a cache table, no record engine either", TSpoil::NotACache, false, u"%s is only supported for cache tables"},
      {"no RefNr field", TSpoil::NoRefNrField, false, u"%s requires a RefNr field"},
      {"no sequential access index", TSpoil::NoSeqIndex, false, u"%e requires a Sequential Access Index Engine"},
      {"no record engine", TSpoil::None, false, u"%e requires a RecordEngine"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case builds its own startup guards and fixture inside the loop body, and they are torn
    // down at its end.
    TnxStorageStartupGuard storage;
    TnxIndexStartupGuard startup;
    const TSpoil spoil = c.Spoil;
    TTableFixture fx(TTableShape{.DataBytes = 7, .Configure = [spoil](TTestDataDictionary& d) { MakeCacheTable(d, spoil); }});
    std::u16string expected = c.Text;
    // E.g. "%e requires a RecordEngine" becomes "TnxCacheKeylessBstarTreeIndexEngine requires a
    // RecordEngine".
    if (const size_t at = expected.find(u"%s"); at != std::u16string::npos)
      expected.replace(at, 2, fx.Dict().ClassName());
    if (const size_t at = expected.find(u"%e"); at != std::u16string::npos)
      expected.replace(at, 2, u"TnxCacheKeylessBstarTreeIndexEngine");
    try {
      // Exceptions of any other type are not caught and leave the test.
      TnxBaseIndicesEngine::CreateEngine(fx.Dict(), fx.Files(), c.RecordEngine ? &fx.Records() : nullptr, &fx.Trans(),
                                         false);
      ADD_FAILURE() << "created";
    } catch (const EnxCacheKeylessBstarTreeIndexEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeCapabilityNotSupported);
      EXPECT_HAS_TEXT(std::u16string(e.Message()), expected);
    }
  }
}

TEST(CacheKeylessBstarTreeTest, TheKeylessEngineRefusesACacheTable) {
  TnxStorageStartupGuard storage;
  TnxIndexStartupGuard startup;
  TTableFixture fx(TTableShape{.DataBytes = 7, .Configure = [](TTestDataDictionary& d) {
                                 MakeCacheTable(d, TSpoil::KeylessEngine);
                               }});
  try {
    // The dictionary is a complete cache table except that the index names the plain keyless
    // engine, so the refusal comes from that engine.
    TnxBaseIndicesEngine::CreateEngine(fx.Dict(), fx.Files(), &fx.Records(), &fx.Trans(), false);
    ADD_FAILURE() << "created";
  } catch (const EnxKeylessBstarTreeIndexEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeCapabilityNotSupported);
    EXPECT_HAS_TEXT(std::u16string(e.Message()), std::u16string(fx.Dict().ClassName()) + u" is not supported for cache tables");
  }
}

TEST(CacheKeylessBstarTreeTest, TheDictionaryNameFindsTheEngine) {
  CacheWorld w;
  EXPECT_EQ(w.Tree().ClassName(), u"TnxCacheKeylessBstarTreeIndexEngine");
  EXPECT_TRUE(w.Tree().IsKeyless());
  EXPECT_EQ(w.Tree().CreateIndexPath()->ClassName(), u"TnxCacheKeylessBstarTreeIndexPath");
}

// ---- order ----

TEST(CacheKeylessBstarTreeTest, EqualKeysGoByCacheRefNrWhateverTheOwnRefNrs) {
  CacheWorld w;
  const TEntry twenty = w.Add(5, 20);
  const TEntry ten = w.Add(5, 10);
  // twenty has the smaller own RefNr, so ordering by own RefNr would put it first; the walk must
  // show ten first.
  ASSERT_LT(twenty.RefNr, ten.RefNr);
  ASSERT_TRUE(w.Insert(twenty));
  ASSERT_TRUE(w.Insert(ten));
  using TSteps = std::vector<std::pair<TnxRefNr, TnxRefNr>>;
  EXPECT_EQ(w.Steps(), (TSteps{{ten.RefNr, 10}, {twenty.RefNr, 20}}));
  // Another own RefNr under an equal key and cache RefNr is a duplicate;
  // another cache RefNr is not.
  const TEntry again = w.Add(5, 10);
  // The own RefNr differs, but key 5 and cache RefNr 10 match ten's, so the insert is refused.
  EXPECT_FALSE(w.Insert(again));
  const TEntry fifteen = w.Add(5, 15);
  // Cache RefNr 15 sorts between 10 and 20.
  EXPECT_TRUE(w.Insert(fifteen));
  EXPECT_EQ(w.Steps(), (TSteps{{ten.RefNr, 10}, {fifteen.RefNr, 15}, {twenty.RefNr, 20}}));
  const TTreeReport r = w.Check();
  EXPECT_EQ(r.Error, "");
}

TEST(CacheKeylessBstarTreeTest, APathLearnsItsCacheRefNrWhenPlacedByASearchOrAStep) {
  CacheWorld w;
  const TEntry a = w.Add(3, 30), b = w.Add(4, 40);
  auto path = w.Tree().CreateIndexPath();
  ASSERT_TRUE(w.Insert(a, path.get()));
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, a.RefNr);
  // A path placed by an insert carries the own RefNr but keeps CacheRefNr 0; only NextKey and
  // FindKey fill it in.
  EXPECT_EQ(path->CacheRefNr, 0);
  ASSERT_TRUE(w.Insert(b));
  ASSERT_TRUE(w.Tree().NextKey(&w.Trans(), *path, nullptr));
  EXPECT_EQ(path->RefNr, b.RefNr);
  EXPECT_EQ(path->CacheRefNr, 40);
  ASSERT_TRUE(w.Tree().FindKey(&w.Trans(), a.Key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
  EXPECT_EQ(path->RefNr, a.RefNr);
  EXPECT_EQ(path->CacheRefNr, 30);
}

TEST(CacheKeylessBstarTreeTest, DeleteWithAPathOnAnotherCacheRefNrDeletesTheEntryAsked) {
  CacheWorld w;
  const TEntry low = w.Add(7, 10), high = w.Add(7, 20);
  ASSERT_TRUE(w.Insert(low));
  ASSERT_TRUE(w.Insert(high));
  auto path = w.Tree().CreateIndexPath();
  ASSERT_TRUE(w.Tree().FindKey(&w.Trans(), low.Key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
  ASSERT_EQ(path->CacheRefNr, 10);
  // The path sits on low with cache RefNr 10, yet the entry removed is high, named by key, own
  // RefNr and cache RefNr 20.
  ASSERT_TRUE(w.Delete(high, path.get()));
  using TSteps = std::vector<std::pair<TnxRefNr, TnxRefNr>>;
  EXPECT_EQ(w.Steps(), (TSteps{{low.RefNr, 10}}));
  // The deleted entry's crack: after the one that stays.
  EXPECT_FALSE(w.Tree().NextKey(&w.Trans(), *path, nullptr));
  EXPECT_TRUE(path->IsEof());
  EXPECT_FALSE(w.Delete(high));
  EXPECT_EQ(w.Check().Error, "");
}

// ---- paths by cache RefNr ----

TEST(CacheKeylessBstarTreeTest, APathHoldingOnlyACacheRefNrFindsItsEntry) {
  CacheWorld w;
  std::vector<TEntry> entries;
  // Values 0 to 49 give keys v % 5, ten records per key, and cache RefNrs 1000 down to 951, all
  // filed in every index; entries[17] has key 2 and cache RefNr 983.
  for (int64_t v = 0; v < 50; ++v) entries.push_back(w.Add(v % 5, 1000 - v, true));
  const TEntry& e = entries[17];
  auto at = w.Tree().CreateIndexPath();
  // The first key-2 entry in cache order has cache RefNr 953 (v = 47); NextKey then passes 958,
  // 963, 968, 973 and 978, reaching 983 after six steps.
  ASSERT_TRUE(w.Tree().FindKey(&w.Trans(), e.Key.data(), 0, 0, 0, *at, skaEqualFirst, nullptr));
  // Walk to the entry, then keep its bookmark by cache RefNr.
  for (int i = 0; i < 50 && at->RefNr != e.RefNr; ++i) ASSERT_TRUE(w.Tree().NextKey(&w.Trans(), *at, nullptr));
  ASSERT_EQ(at->CacheRefNr, e.Cache);
  std::vector<uint8_t> bookmark(at->BookmarkSize());
  ASSERT_EQ(at->GetBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()), true), 0u);
  auto path = w.Tree().CreateIndexPath();
  ASSERT_EQ(path->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()), true), 0u);
  // Clearing the own RefNr and KeyValid leaves only the cache RefNr from the bookmark to find the
  // entry.
  path->RefNr = 0;
  path->KeyValid = false;
  ASSERT_EQ(path->CacheRefNr, e.Cache);
  // Validation finds the entry by cache RefNr alone and restores its own RefNr and key buffer.
  w.Tree().ValidateIndexPath(&w.Trans(), *path);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, e.RefNr);
  EXPECT_EQ(path->CacheRefNr, e.Cache);
  ASSERT_TRUE(path->KeyValid);
  EXPECT_EQ(std::vector<uint8_t>(path->KeyBuffer(), path->KeyBuffer() + e.Key.size()), e.Key);
  // It stays on its entry: the next step goes to the one after it.
  ASSERT_TRUE(w.Tree().NextKey(&w.Trans(), *at, nullptr));
  ASSERT_TRUE(w.Tree().NextKey(&w.Trans(), *path, nullptr));
  EXPECT_EQ(path->RefNr, at->RefNr);

  // A cache RefNr no record holds: the path is cleared, not left on RefNr 0.
  auto lost = w.Tree().CreateIndexPath();
  lost->Assign(path.get());
  lost->RefNr = 0;
  // No record holds 424242, since the stored cache RefNrs run from 951 to 1000.
  lost->CacheRefNr = 424242;
  lost->KeyValid = false;
  lost->Position = ippOnKey;
  w.Tree().ValidateIndexPath(&w.Trans(), *lost);
  // Validation then resets the path completely: position unknown and both RefNrs 0.
  EXPECT_EQ(lost->Position, ippUnknown);
  EXPECT_EQ(lost->RefNr, 0);
  EXPECT_EQ(lost->CacheRefNr, 0);
}

// A run of equal keys over several leaves, own RefNrs falling while cache
// RefNrs rise: the estimate compares the bounds as the tree orders them.
TEST(CacheKeylessBstarTreeTest, TheEstimateOfAnEqualRunAcrossLeavesGoesByCacheRefNr) {
  CacheWorld w;
  const int n = 1200;
  // Own RefNrs rise with i while cache RefNrs fall from 5000 to 3801, so in tree order the own
  // RefNrs fall.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.Insert(w.Add(9, 5000 - i)));
  const TTreeReport r = w.Check();
  ASSERT_EQ(r.Error, "");
  // At least two leaves, so the run of equal keys crosses a leaf boundary.
  ASSERT_GE(r.Leaves.size(), 2u);
  const std::vector<uint8_t> key = w.Key(9);
  TnxRangeInfo bound;
  bound.riValid = true;
  // Both range ends are the same bound, given by key 9 alone.
  bound.riKey = key.data();
  uint32_t count = 0;
  ASSERT_EQ(w.Tree().EstimateRecordCount(&w.Trans(), bound, bound, count, false), 0u);
  // The count is an estimate: it must exceed half of the 1200 entries and not exceed all of them.
  EXPECT_GT(count, uint32_t{n / 2});
  EXPECT_LE(count, uint32_t{n});
}

// ---- the model ----

// Random inserts and deletes with cache RefNrs drawn apart from the own
// RefNrs, over few keys so ties are common: every answer equals the
// model's, the checked tree holds exactly its entries in (key, cache RefNr)
// order, and steps deliver each entry's cache RefNr.
TEST(CacheKeylessBstarTreeTest, EveryAnswerAndTheWholeTreeEqualTheModel) {
  CacheWorld w;
  const auto& keys = w.Tree().KeyEngine();
  // Orders as the tree does, by key and then by signed cache RefNr, ignoring the own RefNr; so any
  // entry with another's key and cache RefNr counts as already present.
  struct Less {
    const TnxBaseKeyEngine* Keys;
    bool operator()(const TEntry& a, const TEntry& b) const {
      const int c = Keys->CompareKey(a.Key.data(), b.Key.data(), 0, 0);
      return c != 0 ? c < 0 : a.Cache < b.Cache;
    }
  };
  std::set<TEntry, Less> model(Less{&keys});
  const int64_t steps = testing::TestSize(6000, 60000);
  // Only 40 keys make equal keys frequent, while cache RefNrs spread over steps / 2 values; e.g.
  // 6000 steps give 3000 values, from -750 to 2249.
  const int64_t keyDomain = 40, cacheDomain = steps / 2;
  // A fixed seed repeats the same operations on every run.
  std::mt19937_64 rnd(0x78);
  const auto pick = [&](int64_t aBound) { return static_cast<int64_t>(rnd() % static_cast<uint64_t>(aBound)); };
  const auto check = [&](int64_t aStep) {
    const TTreeReport r = w.Check();
    ASSERT_EQ(r.Error, "") << "at step " << aStep;
    std::vector<TTreeEntry> expected;
    std::vector<std::pair<TnxRefNr, TnxRefNr>> steps;
    for (const TEntry& e : model) {
      expected.push_back({e.Key, e.RefNr});
      steps.push_back({e.RefNr, e.Cache});
    }
    // The checker's entries carry (key, own RefNr) and the walk carries (own RefNr, cache RefNr),
    // both compared in the model's order.
    ASSERT_EQ(r.Entries, expected) << "at step " << aStep;
    ASSERT_EQ(w.Steps(), steps) << "at step " << aStep;
  };
  auto path = w.Tree().CreateIndexPath();
  for (int64_t step = 0; step < steps; ++step) {
    // Every third step passes the shared path, so path placement is exercised alongside plain
    // calls.
    TnxBaseIndexPath* p = step % 3 == 0 ? path.get() : nullptr;
    // Two steps in three insert, and an empty model always inserts, so a delete always has an
    // entry to start from.
    if (pick(3) != 0 || model.empty()) {
      // Negative cache RefNrs too: the order is signed.
      const TEntry e = w.Add(pick(keyDomain), pick(cacheDomain) - cacheDomain / 4);
      // insert's second is false for an equal key and cache RefNr, exactly when the tree must
      // refuse the entry.
      const bool expected = model.insert(e).second;
      ASSERT_EQ(w.Insert(e, p), expected) << "insert at step " << step;
      if (expected && p) {
        ASSERT_EQ(p->RefNr, e.RefNr);
        ASSERT_EQ(p->CacheRefNr, 0);
      }
    } else {
      // INT64_MIN sorts before any real cache RefNr, so this finds the first entry with the picked
      // key or the next larger one, wrapping to the first entry past the end.
      auto it = model.lower_bound(TEntry{w.Key(pick(keyDomain)), 0, INT64_MIN});
      if (it == model.end()) it = model.begin();
      const TEntry e = *it;
      if (pick(4) == 0) {
        // Another cache RefNr under the same key: nothing to delete unless
        // the model holds it.
        const TEntry other{e.Key, e.RefNr, e.Cache + 1};
        // Because the model ignores own RefNrs, count(other) is 1 exactly when some entry has the
        // same key with a cache RefNr one higher.
        ASSERT_EQ(w.Delete(other, p), model.count(other) == 1) << "delete at step " << step;
        if (model.count(other) == 1) model.erase(other);
        continue;
      }
      // e is a copy, so erasing the model's entry first still leaves it usable for the tree
      // delete.
      model.erase(it);
      ASSERT_TRUE(w.Delete(e, p)) << "delete at step " << step;
    }
    // Changes are committed every 500 steps, so the run spans many transactions.
    if ((step + 1) % 500 == 0) w.Fx().Commit();
    if ((step + 1) % testing::TestSize(2000, 20000) == 0) check(step);
  }
  // A final check after the last step, however the period falls.
  check(steps);
}

}  // namespace
}  // namespace revurov
