/*
 * Checks the bound heap from outside: plain allocation calls and their nil and zero-size rules,
 * the per-thread minimum version with its cap, the function table of the standard manager without
 * a hook module, names derived from a process id, the hook module's file name, errors for pointers
 * that are no live block, size-class pools, block pools and mapable blocks, heap statistics with
 * maintenance cleanup, and the manager's reference count. Builds with REVUROV_SYSTEM_HEAP skip the
 * checks that need this heap's own bookkeeping.
 */
#include "lowlevel/heap/memory_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lowlevel/heap/memory_manager_impl.h"
#include "platform/process.h"
#include "platform/rtl/rtl_exception.h"

#include <cstring>
#include <thread>

namespace revurov {
namespace {

TEST(Allocation, ZeroSizesGiveNil) {
  EXPECT_EQ(nxGetMem(0), nullptr);
  // p starts non-nil so the check below proves nxGetZeroMem wrote nil rather than leaving the
  // variable alone.
  void* p = reinterpret_cast<void*>(1);
  nxGetZeroMem(p, 0);
  EXPECT_EQ(p, nullptr);
  nxReallocMem(p, 0);
  EXPECT_EQ(p, nullptr);
}

TEST(Allocation, ReallocKeepsContentsAndZeroSizeFrees) {
  void* p = nullptr;
  nxReallocMem(p, 8);
  std::memcpy(p, "abcdefg", 8);
  // Growing from 8 to 4096 bytes may move the block; the string must come along intact, terminator
  // included.
  nxReallocMem(p, 4096);
  EXPECT_STREQ(static_cast<char*>(p), "abcdefg");
  nxReallocMem(p, 0);
  EXPECT_EQ(p, nullptr);
}

TEST(Allocation, FreeMemAndNilClearsTheVariable) {
  void* p = nxAllocMem(16);
  // nxAllocMem hands back zeroed memory; the last of the 16 bytes is sampled.
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0);
  nxFreeMemAndNil(p);
  EXPECT_EQ(p, nullptr);
  nxFreeMemAndNil(p);  // nil is ignored
}

TEST(ThreadMinVersion, DefaultsAndCap) {
  // The checks run on a thread of their own, so the first read sees the default for a thread that
  // never set a value.
  std::thread([] {
    EXPECT_EQ(nxGetThreadMinVersion(), 47501u);
    nxSetThreadMinVersion(50000);
    EXPECT_EQ(nxGetThreadMinVersion(), 50000u);
    // The capped read limits a higher setting to the default, so 50000 reads back as 47501, while
    // 41100, below it, comes through unchanged.
    EXPECT_EQ(nxGetThreadMinVersionCapped(), 47501u);
    nxSetThreadMinVersion(41100);
    EXPECT_EQ(nxGetThreadMinVersionCapped(), 41100u);
    // Setting 0 restores the default instead of storing zero.
    nxSetThreadMinVersion(0);
    EXPECT_EQ(nxGetThreadMinVersion(), 47501u);
  }).join();
}

}  // namespace
}  // namespace revurov

// ---- the bound manager ----

namespace revurov {
namespace {

using platform::EInvalidPointer;
using platform::EOutOfMemory;

TEST(MemoryManager, StandardTableWithoutHookModule) {
  const TnxMemoryManagerFunctions& t = nxMemoryManagerFunctions();
  ASSERT_TRUE(nxMemoryManagerBound());
  EXPECT_FALSE(mm::nxHookModuleActive());
  EXPECT_EQ(nxMemoryManagerName(), u"Standard Server (non AWE)");
  void* p = nxGetMem(24);
  // The standard table reports 0 as the size of a live block.
  EXPECT_EQ(t.mmfGetAllocSize(p), 0u);
  nxFreeMem(p);
  const struct {
    uint32_t size;
    TnxPoolHandle handle;
  } pools[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {100, 104}, {32736, 32736}};
  for (const auto& row : pools) EXPECT_EQ(nxGetMemoryPool(row.size), row.handle) << row.size;
  EXPECT_FALSE(nxPhysicalMemorySupported());
  EXPECT_FALSE(nxPhysicalMemoryActive());
  EXPECT_EQ(t.mmfMapableMapArray, nullptr);
  EXPECT_EQ(t.mmfMapableUnmapArray, nullptr);
  EXPECT_EQ(t.mmfIsLowOnMemory, nullptr);
  EXPECT_FALSE(nxMemoryManagerIsLowOnMemory());
  EXPECT_NE(t.mmfClearOnFree, nullptr);
  // Every reserved slot of the table stays zero.
  for (uintptr_t r : t.mmfReserved) EXPECT_EQ(r, 0u);
  ASSERT_NE(nxCommittedReserveInUse(), nullptr);
  // No committed reserve is in use on this manager.
  EXPECT_EQ(__atomic_load_n(nxCommittedReserveInUse(), __ATOMIC_ACQUIRE), nullptr);
  const auto* zero = static_cast<const uint8_t*>(nxZeroBlock());
  ASSERT_NE(zero, nullptr);
  // The shared zero block is sampled every 4093 bytes across its first 64 KB.
  for (int i = 0; i < 65536; i += 4093) EXPECT_EQ(zero[i], 0);
}

TEST(MemoryManager, MappingNameFromTheProcessIdBytes) {
  // The name ends with the id's bytes in hex, lowest byte first: 0x00001A2B gives 2B1A0000.
  EXPECT_EQ(nxMemoryManagerMappingName(0x00001A2B), u"__ZirezMM6__2B1A0000");
  EXPECT_EQ(nxMemoryManagerMappingName(0xFEDCBA98), u"__ZirezMM6__98BADCFE");
  EXPECT_EQ(nxMemoryManagerMappingName(0x00001A2B, platform::kInitialPidNamespace), u"__ZirezMM6__2B1A0000");
  // A namespace of 0 or the initial one leaves the name plain; another namespace, as 4026532173,
  // is appended after _pid.
  EXPECT_EQ(nxMemoryManagerMappingName(0x00001A2B, 0), u"__ZirezMM6__2B1A0000");  // unknown
  EXPECT_EQ(nxMemoryManagerMappingName(1, 4026532173), u"__ZirezMM6__01000000_pid4026532173");
  EXPECT_NE(nxProcessStartTime(uint32_t(getpid())), 0u);
  // An id with no process gives start time 0.
  EXPECT_EQ(nxProcessStartTime(0x7FFFFFF0), 0u);  // no such process
}

TEST(MemoryManager, HookModuleFileNameCutsTheExtensionOfTheFileNameOnly) {
  const struct {
    const char* program;
    const char* hook;
  } rows[] = {
      {"/opt/tesmira/tesmira.exe", "/opt/tesmira/tesmira_ZirezMM5Hook.so"},
      {"/opt/tesmira/tesmira", "/opt/tesmira/tesmira_ZirezMM5Hook.so"},
      {"/opt/v1.2/tesmira", "/opt/v1.2/tesmira_ZirezMM5Hook.so"},  // the dot is a folder's
      {"/opt/a.b/prog.x.y", "/opt/a.b/prog.x_ZirezMM5Hook.so"},
      {"/opt/.hidden", "/opt/.hidden_ZirezMM5Hook.so"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(mm::nxHookModuleFileName(row.program), row.hook) << row.program;
  // A 5001-character path gives an empty name, as an empty program path does.
  EXPECT_EQ(mm::nxHookModuleFileName("/" + std::string(5000, 'a')), "");
}

TEST(MemoryManager, FreeingWhatIsNoLiveBlockRaisesInvalidPointer) {
#ifdef REVUROV_SYSTEM_HEAP
  GTEST_SKIP() << "the system allocator does not check; the sanitizer does";
#else
  void* p = nxGetMem(40);
  nxFreeMem(p);
  // A second free of the same block, a stack address and a pointer 8 bytes into a live block all
  // raise EInvalidPointer.
  EXPECT_THROW(nxFreeMem(p), EInvalidPointer);
  int local = 0;
  EXPECT_THROW(nxFreeMem(&local), EInvalidPointer);
  void* q = nxGetMem(100);
  void* inside = static_cast<char*>(q) + 8;
  EXPECT_THROW(nxFreeMem(inside), EInvalidPointer);
  EXPECT_THROW(nxReallocMem(inside, 0), EInvalidPointer);
  // nxReallocMem clears the variable before attempting the free, so the caller's pointer is nil
  // even though the call threw.
  EXPECT_EQ(inside, nullptr);  // set to nil before the free is tried
  nxFreeMem(q);
  // A block of the 4 KB pool handed back to the 8 KB pool.
  void* block = nxBlockPoolCommittedAlloc(nxBlockPoolsCommitted[0]);
  void* var = block;
  // Disposing with the wrong block size raises, yet still sets the variable to nil; the block is
  // then returned through its own pool.
  EXPECT_THROW(nxBlockPoolCommittedDispose(nxBlockPoolsCommitted[1], var), EInvalidPointer);
  EXPECT_EQ(var, nullptr);
  nxBlockPoolCommittedDispose(nxBlockPoolsCommitted[0], block);
  EXPECT_EQ(block, nullptr);
  // An arbitrary handle value raises EInvalidPointer on free.
  EXPECT_THROW(nxMapableBlockFree(0x1001), EInvalidPointer);
#endif
}

TEST(MemoryManager, PoolsBlocksAndMapableBlocks) {
  const TnxPoolHandle pool = nxGetMemoryPool(24);
  void* item = TnxMemoryPool::Alloc(pool);
  std::memset(item, 7, 24);
  TnxMemoryPool::Dispose(pool, item);
  // Dispose sets the variable to nil, so disposing it again does nothing.
  EXPECT_EQ(item, nullptr);
  TnxMemoryPool::Dispose(pool, item);  // nil: nothing
  TnxMemoryPool::DisposeDirect(pool, nullptr);
  // A size that is not one of the committed block pools raises EOutOfMemory rather than
  // EInvalidPointer.
  EXPECT_THROW(nxBlockPoolCommittedAlloc(12345), EOutOfMemory);  // no such pool

  for (int size = 0; size < 6; ++size) {
    void* b = nxBlockPoolCommittedAlloc(nxBlockPoolsCommitted[size]);
    // Each block is aligned to its own size, and its last byte is written to show the whole size
    // is usable.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % nxBlockPoolsCommitted[size], 0u);
    static_cast<char*>(b)[nxBlockPoolsCommitted[size] - 1] = 1;
    nxBlockPoolCommittedDispose(nxBlockPoolsCommitted[size], b);
  }

  TnxMapableBlockHandle handles[256];
  // Index 0 fills all 256 handles; each maps to a 4096-aligned page, unmapping needs the exact
  // address the map returned, and each handle is freed after its unmap.
  nxMapableBlockAllocArray(0, handles);
  for (TnxMapableBlockHandle h : handles) {
    void* p = nxMapableBlockMap(h);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    static_cast<char*>(p)[4095] = 1;
    EXPECT_THROW(nxMapableBlockUnmap(h, static_cast<char*>(p) + 1), EInvalidPointer);
    nxMapableBlockUnmap(h, p);
    nxMapableBlockFree(h);
  }
  // Index 6 is past the last size, and the array calls on handles already freed fail: mapping with
  // EOutOfMemory, unmapping with a nil address with EInvalidPointer.
  EXPECT_THROW(nxMapableBlockAlloc(6), EOutOfMemory);
  EXPECT_THROW(nxMapableBlockMapArray(handles), EOutOfMemory);
  EXPECT_THROW(nxMapableBlockUnmapArray(handles, nullptr), EInvalidPointer);
}

TEST(MemoryManager, HeapStatusCountsPoolBlocksAndCleanupGivesThemBack) {
#ifdef REVUROV_SYSTEM_HEAP
  GTEST_SKIP() << "the system allocator keeps no statistics";
#else
  // Cleanup first, so the baseline holds no empty block left over from earlier tests.
  nxMemoryManagerCleanupNow();
  TnxHeapStatus before;
  nxMemoryManagerFunctions().mmfGetHeapStatus(before);
  // Two items fill one block of the 32736-byte pool (header 48 bytes).
  void* a = nxGetMem(32000);
  void* b = nxGetMem(32000);
  TnxHeapStatus s;
  nxMemoryManagerFunctions().mmfGetHeapStatus(s);
  // One 64 KB block is taken; allocation counts the 32736-byte slot size, not the 32000 requested,
  // so 2 × 32736 plus the 48-byte header comes to 65520 of its 65536 bytes.
  EXPECT_EQ(s.hsTotalAddrSpace - before.hsTotalAddrSpace, 65536u);
  EXPECT_EQ(s.hsTotalCommitted - before.hsTotalCommitted, 65536u);
  EXPECT_EQ(s.hsTotalAllocated - before.hsTotalAllocated, 2u * 32736u);
  EXPECT_EQ(s.hsOverhead - before.hsOverhead, 48u);
  EXPECT_EQ(s.hsTotalUncommitted, s.hsTotalAddrSpace - s.hsTotalCommitted);
  // The free and error counters stay zero in this heap's statistics.
  EXPECT_EQ(s.hsTotalFree + s.hsFreeSmall + s.hsFreeBig + s.hsUnused + s.hsHeapErrorCode, 0u);
  nxFreeMem(a);
  nxFreeMem(b);
  // The maintenance thread gives the empty block back when asked.
  nxMemoryManagerCleanupNow();
  nxMemoryManagerFunctions().mmfGetHeapStatus(s);
  // After the frees and a second cleanup the address space is back to the baseline, and the
  // maintenance thread is still alive.
  EXPECT_EQ(s.hsTotalAddrSpace, before.hsTotalAddrSpace);
  EXPECT_TRUE(mm::nxMaintenanceThreadRunning());
#endif
}

TEST(MemoryManager, ReferencesOnTheManagerKeepItRunning) {
  const TnxMemoryManagerFunctions& t = nxMemoryManagerFunctions();
  const int before = mm::nxImplRefCount();
  // The binding this process holds gives at least one reference.
  ASSERT_GE(before, 1);
  nxMemoryManagerAddRef();
  EXPECT_EQ(mm::nxImplRefCount(), before + 1);
  nxMemoryManagerRelease();
  EXPECT_EQ(mm::nxImplRefCount(), before);
  EXPECT_TRUE(mm::nxMaintenanceThreadRunning());
  void* p = t.mmfGetMem(10);
  // mmfFreeMem returns 0 for a successful free.
  EXPECT_EQ(t.mmfFreeMem(p), 0u);
}

}  // namespace
}  // namespace revurov
