// The indices engine's own cost over its index engines: InsertKeys then
// DeleteKeys of every record, over three multiset indices, against the
// same key building and multiset work done directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/index_engines.h"
#include "index/startup.h"
#include "platform/rtl/endian.h"
#include "storage/startup.h"
#include "support/multiset_index_engine.h"
#include "support/table_fixture.h"

namespace {

using namespace revurov;
using testing::TMultisetEntry;
using testing::TMultisetIndexEngine;

// One million records, each inserted into and then deleted from three indices in every iteration.
constexpr int64_t kRecords = 1'000'000;

struct World {
  World() : fx(testing::TTableShape{8}) {
    // The fixture's indices are removed first, so only the three added here are maintained.
    auto* d = fx.Dict().EnsureIndicesDescriptor();
    while (d->IndexCount() > 0) d->RemoveIndex(d->IndexCount() - 1);
    // The first two indices use idNone and get the duplicate test in Peer; the third, ByValueDups,
    // uses idAll and does not.
    d->AddIndex(u"ByValue", 0, idNone, u"", &TnxInt64KeyDescriptor::ClassInfo())
        ->SetIndexEngine(testing::kMultisetIndexEngine);
    d->AddIndex(u"ByRef", 0, idNone, u"", &TnxRefKeyDescriptor::ClassInfo())
        ->SetIndexEngine(testing::kMultisetIndexEngine);
    d->AddIndex(u"ByValueDups", 0, idAll, u"", &TnxInt64KeyDescriptor::ClassInfo())
        ->SetIndexEngine(testing::kMultisetIndexEngine);
    engine = TnxBaseIndicesEngine::CreateEngine(fx.Dict(), fx.Files(), nullptr, &fx.Trans(), false);
    // One zero-filled buffer holds all records back to back; Record(i) gives the start of record
    // i.
    records.assign(static_cast<size_t>(kRecords) * fx.RecordLength(), 0);
    // The first 8 bytes of record i get (i × 7919) mod 1,000,000; 7919 shares no factor with
    // 1,000,000, so the values are a permutation of 0..999,999 and no two are equal. For example,
    // record 1 gets 7,919 and record 200 gets 583,800.
    for (int64_t i = 0; i < kRecords; ++i)
      platform::StoreU64(Record(i), static_cast<uint64_t>((i * 7919) % kRecords));
  }
  uint8_t* Record(int64_t i) { return records.data() + static_cast<size_t>(i) * fx.RecordLength(); }

  // The storage guard is built before the fixture that uses it, and the index startup and multiset
  // registration are in place before the constructor body creates the indices engine.
  TnxStorageStartupGuard storage;
  testing::TTableFixture fx;
  TnxIndexStartupGuard startup;
  testing::TMultisetIndexRegistration registration;
  std::unique_ptr<TnxBaseIndicesEngine> engine;
  std::vector<uint8_t> records;
};

void Ours(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    for (int64_t i = 0; i < kRecords; ++i)
      if (w.engine->InsertKeys(w.fx.Trans(), i + 1, w.Record(i), nullptr) != 0) state.SkipWithError("insert");
    for (int64_t i = 0; i < kRecords; ++i)
      if (w.engine->DeleteKeys(w.fx.Trans(), i + 1, w.Record(i), nullptr) != 0) state.SkipWithError("delete");
  }
}

void Peer(benchmark::State& state) {
  World w;
  std::vector<TnxBaseKeyEngine*> keys;
  std::vector<std::multiset<TMultisetEntry, TMultisetIndexEngine::Less>> sets;
  for (int32_t n = 0; n < 3; ++n) {
    // Uses the engine's own key engines, so key building and comparison match what the indices
    // engine does.
    keys.push_back(&w.engine->Indices(n).KeyEngine());
    sets.emplace_back(TMultisetIndexEngine::Less{keys.back()});
  }
  std::vector<uint8_t> key(8);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRecords; ++i)
      for (int32_t n = 0; n < 3; ++n) {
        keys[n]->BuildKey(w.Record(i), key.data(), i + 1, false);
        // The same duplicate test the unique indices make.
        if (n < 2) {
          // Searching with the smallest int64 ref puts any entry with an equal key at or after the
          // bound; CompareKey then tests the key alone.
          auto it = sets[n].lower_bound(TMultisetEntry{key, INT64_MIN});
          if (it != sets[n].end() && keys[n]->CompareKey(it->Key.data(), key.data(), 0, 0) == 0)
            state.SkipWithError("duplicate");
        }
        sets[n].insert(TMultisetEntry{key, i + 1});
      }
    for (int64_t i = 0; i < kRecords; ++i)
      for (int32_t n = 0; n < 3; ++n) {
        keys[n]->BuildKey(w.Record(i), key.data(), i + 1, false);
        // The entry is found by key and ref together, so only the one inserted for this record is
        // removed.
        sets[n].erase(sets[n].find(TMultisetEntry{key, i + 1}));
      }
  }
}

// Iterations(3) fixes each side at three passes of one million inserts and one million deletes.
BENCHMARK(Ours)->Name("insert_delete_1e6x3/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Peer)->Name("insert_delete_1e6x3/peer:multiset")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
