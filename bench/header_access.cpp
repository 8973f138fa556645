// 10^5 block operations in one transaction:
// - alloc/ours: alternating allocations and releases, each through a header
//   accessor of its own as an engine takes one;
// - alloc/peer:addblock: AddBlock of 10^5 new blocks on the buffer manager
//   alone, the floor of any allocation.
#include "storage/header_access.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "storage/cache/block_access.h"
#include "storage/cache/buffer_manager.h"
#include "storage/files.h"
#include "storage/transactions.h"
#include "support/storage_fixture.h"

namespace {

using namespace revurov;

constexpr int kOperations = 100000;

// Reads the 4 bytes at offset 4 of a block, just after the 4 bytes the run overwrites with "TEST".
TnxBlockNumber LoadBlockNumber(const uint8_t* aBlock) {
  TnxBlockNumber n;
  std::memcpy(&n, aBlock + 4, 4);
  return n;
}

// fx is declared before file and access, and members are built in declaration order, so the
// fixture exists when file's initializer calls into it.
struct TTable {
  TTable() : file(fx.Open(fx.MakeTable("bench.nx2", nxbs4k, 1))), access(file, nullptr, u"bench", 0) {}
  testing::TStorageFixture fx{256};
  TnxBaseFile& file;
  TnxBlockAccess access;
};

void AllocOurs(benchmark::State& state) {
  TTable table;
  TnxBufferManager& bm = table.fx.BufMgr();
  for (auto _ : state) {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    TnxBlockNumber last = 0;
    for (int i = 0; i < kOperations; ++i) {
      auto header = table.access.HeaderAccess(&trans, true);
      TnxBlockGuard block;
      // Even steps allocate a block through the header; odd steps fetch a block through the block
      // access and hand it to DeleteBlock, so 50,000 allocations and 50,000 releases alternate.
      if (i % 2 == 0) {
        block.Hold(header->GetNewBlock(trans, 1, block.ReleaseMethod()));
        std::memcpy(block.Block(), "TEST", 4);
        last = LoadBlockNumber(block.Block());
      } else {
        block.Hold(table.access.GetBlock(&trans, 1, 1, true, block.ReleaseMethod()));
        header->DeleteBlock(trans, block.Block());
      }
    }
    // Keeps the block-number reads from being optimized away.
    benchmark::DoNotOptimize(last);
    // The transaction is rolled back, not committed, so each iteration works on the file as the
    // fixture built it.
    bm.RollbackTransaction(&trans);
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

void AllocAddBlock(benchmark::State& state) {
  TTable table;
  TnxBufferManager& bm = table.fx.BufMgr();
  for (auto _ : state) {
    TnxBaseTransaction trans(bm, nullptr, false, false);
    for (int i = 0; i < kOperations; ++i) {
      TnxBlockGuard block;
      // Block numbers run from 1 to 100,000, one new block per step.
      block.Hold(bm.AddBlock(table.file, &trans, static_cast<TnxBlockNumber>(i + 1), block.ReleaseMethod()));
      std::memcpy(block.Block(), "TEST", 4);
    }
    bm.RollbackTransaction(&trans);
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

BENCHMARK(AllocOurs)->Name("alloc/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(AllocAddBlock)->Name("alloc/peer:addblock")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
