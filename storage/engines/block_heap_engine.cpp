#include "storage/engines/block_heap_engine.h"

#include <algorithm>
#include <cstring>

#include "dictionary/descriptors/storage_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "platform/rtl/endian.h"

namespace revurov {

using platform::LoadU16;
using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;

namespace {

constexpr int kScratchPool = 4;  // the 64 KB committed pool

inline uint32_t Unit(uint32_t aSize) noexcept { return (aSize + 2 + 3) & ~3u; }

}  // namespace

void TnxNonfragmentingBlockHeapEngine::TScratchRelease::operator()(uint8_t* aBlock) const noexcept {
  void* p = aBlock;
  nxBlockPoolCommittedDispose(nxBlockPoolsCommitted[kScratchPool], p);
}

TnxNonfragmentingBlockHeapEngine::TnxNonfragmentingBlockHeapEngine(int32_t aID, int32_t aTableVersion,
                                                                   uint16_t aHeaderSize, uint32_t aBlockSize)
    : TnxBaseBlockHeapEngine(aID, aTableVersion, aHeaderSize, aBlockSize),
      bheHeaderSize(static_cast<uint16_t>((aHeaderSize + 7u) / 4u * 4u)) {
  if (aBlockSize > static_cast<uint32_t>(nxMaxBlockSize) || aBlockSize < bheHeaderSize + 12u || aBlockSize % 4 != 0)
    throw EnxNonfragmentingBlockHeapEngineException(nxeInvalidParameter, u"Invalid heap block size (%d)",
                                                    {static_cast<int64_t>(aBlockSize)});
  bbheMaxSegmentSize = static_cast<uint16_t>(bbheBlockSize - (bheHeaderSize + 12u));
  if (nxHeapRefsCounted(aTableVersion)) bbheSegmentRefMask = 0x0000FFFFu;
}

TnxNonfragmentingBlockHeapEngine::~TnxNonfragmentingBlockHeapEngine() = default;

std::unique_ptr<TnxBaseBlockHeapEngine> TnxNonfragmentingBlockHeapEngine::CreateFromDescriptor(
    TnxBaseBlockHeapDescriptor& aDescriptor, int32_t aTableVersion, uint16_t aHeaderSize, uint32_t aBlockSize) {
  return std::make_unique<TnxNonfragmentingBlockHeapEngine>(aDescriptor.ID(), aTableVersion, aHeaderSize, aBlockSize);
}

void nxBlockHeapEngineStartup() { TnxNonfragmentingBlockHeapEngine::ClassInfo().Register(nxDefaultStorageEngine); }
void nxBlockHeapEngineShutdown() noexcept { TnxNonfragmentingBlockHeapEngine::ClassInfo().Unregister(); }

void TnxNonfragmentingBlockHeapEngine::RaiseDamaged(const uint8_t* aBlock) const {
  const int64_t number = bbheHeaderSize >= 8 ? LoadU32(aBlock + 4) : 0;
  throw EnxNonfragmentingBlockHeapEngineException(nxeCorruptFile, u"Damaged heap block [%s, block %d]",
                                                  {bbheFileName, number});
}

inline uint32_t TnxNonfragmentingBlockHeapEngine::CheckBlock(const uint8_t* aBlock) const {
  const uint32_t bs = bbheBlockSize;
  const uint32_t h = bheHeaderSize;
  const uint32_t c = LoadU16(aBlock + bs - 2);
  if (h + 8 + 2 * c > bs) RaiseDamaged(aBlock);
  const uint32_t d = bs - 8 - 2 * c;
  if (LoadU16(aBlock + h - 4) > c || LoadU16(aBlock + bs - 4) > c || LoadU16(aBlock + bs - 6) > d - h)
    RaiseDamaged(aBlock);
  const uint32_t tp = LoadU16(aBlock + d);
  if (tp != 0) {
    if (tp % 4 != 0 || tp < h || tp + 4 > d || tp + 4 + LoadU16(aBlock + tp) > d) RaiseDamaged(aBlock);
  }
  return c;
}

uint32_t TnxNonfragmentingBlockHeapEngine::LiveSegment(const uint8_t* aBlock, uint32_t aCount,
                                                       TnxSegmentRef aSegment, bool aFreeing) const {
  if (aSegment == 0 || aSegment > aCount)
    throw EnxNonfragmentingBlockHeapEngineException(nxeInvalidSegmentNumber, u"invalid segment number (%d)",
                                                    {static_cast<int64_t>(aSegment)});
  const uint32_t entry = LoadU16(aBlock + bbheBlockSize - 6 - 2 * aSegment);
  if (entry & 2)
    throw EnxNonfragmentingBlockHeapEngineException(nxeInvalidSegmentNumber, u"invalid segment number (%d)",
                                                    {static_cast<int64_t>(aSegment)});
  if (entry & 1)
    throw EnxNonfragmentingBlockHeapEngineException(
        nxeSegmentHasBeenDeleted, aFreeing ? u"segment already deleted (%d)" : u"segment deleted (%d)",
        {static_cast<int64_t>(aSegment)});
  // The bytes must end before the directory; the rounded unit of a segment
  // that took the whole tail may reach 2 bytes past it.
  const uint32_t d = bbheBlockSize - 8 - 2 * aCount;
  if (entry < bheHeaderSize || entry + 2 > d || entry + 2 + LoadU16(aBlock + entry) > d) RaiseDamaged(aBlock);
  return entry;
}

uint16_t TnxNonfragmentingBlockHeapEngine::TailSize(const uint8_t* aBlock) const {
  const uint32_t d = bbheBlockSize - 8 - 2 * LoadU16(aBlock + bbheBlockSize - 2);
  const uint32_t tp = LoadU16(aBlock + d);
  return tp == 0 ? 0 : LoadU16(aBlock + tp);
}

void TnxNonfragmentingBlockHeapEngine::DoChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                                 uint16_t aRecoverableSpace) {
  TnxBaseBlockHeapEngine::DoChanged(aBlock, aSegmentCount, aFreeSpaceSize, ReportedRecoverable(aRecoverableSpace));
}

void TnxNonfragmentingBlockHeapEngine::InitBlock(uint8_t* aBlock) {
  const uint32_t bs = bbheBlockSize;
  const uint32_t h = bheHeaderSize;
  StoreU16(aBlock + bs - 2, 0);
  StoreU16(aBlock + bs - 4, 0);
  StoreU16(aBlock + bs - 6, 0);
  StoreU16(aBlock + bs - 8, static_cast<uint16_t>(h));
  StoreU16(aBlock + h, static_cast<uint16_t>(bs - h - 12));
  StoreU16(aBlock + h - 4, 0);
}

uint16_t TnxNonfragmentingBlockHeapEngine::GetFreespace(const uint8_t* aBlock) {
  CheckBlock(aBlock);
  const uint16_t rec = LoadU16(aBlock + bbheBlockSize - 6);
  return static_cast<uint16_t>(TailSize(aBlock) + rec - std::min<uint16_t>(8, rec));
}

uint8_t* TnxNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* aBlock, uint16_t aSegmentSize,
                                                        TnxSegmentRef& aSegment) {
  TChange change;
  uint8_t* const p = AllocSegmentUnreported(aBlock, aSegmentSize, aSegment, change);
  if (p) DoChanged(aBlock, change.SegmentCount, change.FreeSpaceSize, change.RecoverableSpace);
  return p;
}

uint8_t* TnxNonfragmentingBlockHeapEngine::AllocSegmentUnreported(uint8_t* aBlock, uint16_t aSegmentSize,
                                                                  TnxSegmentRef& aSegment, TChange& aChange) {
  const uint32_t bs = bbheBlockSize;
  const uint32_t need = Unit(aSegmentSize);
  aSegment = 0;
  uint32_t c = CheckBlock(aBlock);
  auto tailPointer = [&] { return static_cast<uint32_t>(LoadU16(aBlock + bs - 8 - 2 * c)); };
  auto recoverable = [&] { return static_cast<uint32_t>(LoadU16(aBlock + bs - 6)); };
  if (tailPointer() == 0) {
    if (recoverable() < need) return nullptr;
    CompactBlock(aBlock, 0, 0);
    c = LoadU16(aBlock + bs - 2);
    // A packed block can still have no tail area left.
    if (tailPointer() == 0) return nullptr;
  }
  if (LoadU16(aBlock + tailPointer()) < aSegmentSize) {
    if (LoadU16(aBlock + tailPointer()) + recoverable() < aSegmentSize) return nullptr;
    CompactBlock(aBlock, 0, 0);
    c = LoadU16(aBlock + bs - 2);
    if (tailPointer() == 0 || LoadU16(aBlock + tailPointer()) < aSegmentSize) return nullptr;
  }
  const uint32_t f = tailPointer();
  const uint32_t fSize = LoadU16(aBlock + f);
  uint32_t r = 0, rSize = 0;
  if (fSize > need) {
    r = f + need;
    rSize = fSize - need;
  }
  uint32_t s;
  const uint32_t head = LoadU16(aBlock + bs - 4);
  if (head != 0) {
    const uint32_t entry = LoadU16(aBlock + bs - 6 - 2 * head);
    if ((entry & 2) == 0 || (entry >> 2) > c) RaiseDamaged(aBlock);
    StoreU16(aBlock + f, aSegmentSize);
    if (r != 0) StoreU16(aBlock + r, static_cast<uint16_t>(rSize));
    s = head;
    StoreU16(aBlock + bs - 4, static_cast<uint16_t>(entry >> 2));
    StoreU16(aBlock + bs - 6 - 2 * s, static_cast<uint16_t>(f));
    StoreU16(aBlock + bs - 8 - 2 * c, static_cast<uint16_t>(r));
  } else {
    // The new entry takes the tail pointer's place, which holds f already.
    StoreU16(aBlock + f, aSegmentSize);
    c += 1;
    s = c;
    StoreU16(aBlock + bs - 2, static_cast<uint16_t>(c));
    if (r != 0 && rSize > 2) {
      rSize -= 2;
      StoreU16(aBlock + r, static_cast<uint16_t>(rSize));
      StoreU16(aBlock + bs - 8 - 2 * c, static_cast<uint16_t>(r));
    } else {
      if (r != 0) StoreU16(aBlock + r, 0);
      rSize = 0;
      StoreU16(aBlock + bs - 8 - 2 * c, 0);
    }
  }
  aSegment = s;
  const uint16_t live = static_cast<uint16_t>(LoadU16(aBlock + bheHeaderSize - 4) + 1);
  StoreU16(aBlock + bheHeaderSize - 4, live);
  aChange = {live, static_cast<uint16_t>(rSize), LoadU16(aBlock + bs - 6)};
  return aBlock + f + 2;
}

uint8_t* TnxNonfragmentingBlockHeapEngine::ReAllocSegment(uint8_t* aBlock, uint16_t aNewSegmentSize,
                                                          TnxSegmentRef aSegment) {
  const uint32_t bs = bbheBlockSize;
  const uint32_t c = CheckBlock(aBlock);
  uint32_t p = LiveSegment(aBlock, c, aSegment, false);
  const uint32_t d = bs - 8 - 2 * c;
  const uint32_t oldSize = LoadU16(aBlock + p);
  const uint32_t n = aNewSegmentSize;
  const uint32_t newUnit = Unit(n);
  uint32_t cur = Unit(oldSize);
  const bool atEnd = p + cur > d;
  if (atEnd) cur = d - p;
  uint32_t rec = LoadU16(aBlock + bs - 6);
  const uint32_t tp = LoadU16(aBlock + d);
  if (n < oldSize) {
    cur &= ~3u;
    if (cur > newUnit) StoreU16(aBlock + bs - 6, static_cast<uint16_t>(rec + cur - newUnit));
    StoreU16(aBlock + p, aNewSegmentSize);
  } else if (n > oldSize) {
    const uint32_t tSize = tp == 0 ? 0 : LoadU16(aBlock + tp);
    if (newUnit == cur || (atEnd && p + 2 + n <= d)) {
      StoreU16(aBlock + p, aNewSegmentSize);
    } else if (tp == 0 ? rec + cur < newUnit : rec + tSize + 2 + cur < newUnit) {
      return nullptr;
    } else if (tp != 0 && p + cur == tp && tSize + 2 + cur >= newUnit) {
      StoreU16(aBlock + p, aNewSegmentSize);
      const uint32_t delta = newUnit - cur;
      if (delta >= tSize) {
        StoreU16(aBlock + d, 0);
      } else {
        StoreU16(aBlock + tp + delta, static_cast<uint16_t>(tSize - delta));
        StoreU16(aBlock + d, static_cast<uint16_t>(tp + delta));
      }
    } else if (tp != 0 && tSize >= newUnit) {
      StoreU16(aBlock + bs - 6, static_cast<uint16_t>(rec + cur));
      // Move first: the new tail's size word may lie where the copy lands.
      std::memmove(aBlock + tp, aBlock + p, 2 + oldSize);
      StoreU16(aBlock + tp + newUnit, static_cast<uint16_t>(tSize - newUnit));
      StoreU16(aBlock + d, static_cast<uint16_t>(tp + newUnit));
      StoreU16(aBlock + bs - 6 - 2 * aSegment, static_cast<uint16_t>(tp));
      StoreU16(aBlock + tp, aNewSegmentSize);
      p = tp;
    } else {
      CompactBlock(aBlock, aSegment, aNewSegmentSize);
      p = LoadU16(aBlock + bs - 6 - 2 * aSegment);
    }
  }
  DoChanged(aBlock, LoadU16(aBlock + bheHeaderSize - 4), TailSize(aBlock), LoadU16(aBlock + bs - 6));
  return aBlock + p + 2;
}

void TnxNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* aBlock, TnxSegmentRef aSegment) {
  const uint32_t bs = bbheBlockSize;
  const uint32_t c = CheckBlock(aBlock);
  const uint32_t p = LiveSegment(aBlock, c, aSegment, true);
  const uint32_t live = LoadU16(aBlock + bheHeaderSize - 4);
  if (live == 0) RaiseDamaged(aBlock);
  uint32_t unit = Unit(LoadU16(aBlock + p));
  if (p + unit > bs - 8 - 2 * c) unit -= 4;
  StoreU16(aBlock + bs - 6, static_cast<uint16_t>(LoadU16(aBlock + bs - 6) + unit));
  StoreU16(aBlock + bs - 6 - 2 * aSegment, static_cast<uint16_t>(p | 1));
  StoreU16(aBlock + bheHeaderSize - 4, static_cast<uint16_t>(live - 1));
  DoChanged(aBlock, static_cast<uint16_t>(live - 1), TailSize(aBlock), LoadU16(aBlock + bs - 6));
}

uint8_t* TnxNonfragmentingBlockHeapEngine::GetSegment(uint8_t* aBlock, TnxSegmentRef aSegment,
                                                      uint16_t& aSegmentSize) {
  const uint32_t p = LiveSegment(aBlock, CheckBlock(aBlock), aSegment, false);
  aSegmentSize = LoadU16(aBlock + p);
  return aBlock + p + 2;
}

uint8_t* TnxNonfragmentingBlockHeapEngine::GetNextSegment(uint8_t* aBlock, TnxSegmentRef& aSegment,
                                                          uint16_t& aSegmentSize) {
  const uint32_t c = CheckBlock(aBlock);
  while (true) {
    ++aSegment;
    if (aSegment == 0 || aSegment > c) return nullptr;
    if ((LoadU16(aBlock + bbheBlockSize - 6 - 2 * aSegment) & 3) == 0) {
      const uint32_t p = LiveSegment(aBlock, c, aSegment, false);
      aSegmentSize = LoadU16(aBlock + p);
      return aBlock + p + 2;
    }
  }
}

uint8_t* TnxNonfragmentingBlockHeapEngine::GetPrevSegment(uint8_t* aBlock, TnxSegmentRef& aSegment,
                                                          uint16_t& aSegmentSize) {
  const uint32_t c = CheckBlock(aBlock);
  if (aSegment > c) aSegment = c + 1;
  while (true) {
    --aSegment;
    if (aSegment == 0 || aSegment > c) return nullptr;
    if ((LoadU16(aBlock + bbheBlockSize - 6 - 2 * aSegment) & 3) == 0) {
      const uint32_t p = LiveSegment(aBlock, c, aSegment, false);
      aSegmentSize = LoadU16(aBlock + p);
      return aBlock + p + 2;
    }
  }
}

// Moves the runs aFirst.. of a packing (the ones out of place) to their
// targets, each byte once where it can: runs whose sources come in offset
// order slide in place, and only those that break the order go through the
// scratch buffer. Every source is read before anything is written over it,
// so the bytes are those of a packing built from a copy.
//
// Why sliding is safe: with sources and targets both rising, a run's target
// can cover another's source only within a stretch of runs that all move
// the same way: down (the later one overwrites: slot order) or up (the
// earlier one overwrites, and so does the run just before the stretch:
// reverse order, and the stretch goes before that run).
void TnxNonfragmentingBlockHeapEngine::MoveRuns(uint8_t* aBlock, size_t aFirst, size_t aCount) {
  TRun* const runs = bheRuns.data();
  uint32_t* const kept = bheInPlace.data();
  uint32_t* const parked = bheParked.data();
  auto end = [&](uint32_t i) { return runs[i].Source + runs[i].Bytes; };
  size_t m = 0, p = 0;
  for (size_t i = aFirst; i < aCount; ++i) {
    const TRun& r = runs[i];
    if (m > 0 && end(kept[m - 1]) > r.Source) {
      // Out of order: park the lighter side, the runs kept before this one
      // that lie above it (a reused slot or a grown segment cut from the
      // tail) or this one.
      size_t j = m;
      uint32_t weight = 0;
      while (j > 0 && end(kept[j - 1]) > r.Source) weight += runs[kept[--j]].Bytes;
      if (weight > r.Bytes) {
        parked[p++] = static_cast<uint32_t>(i);
        continue;
      }
      while (m > j) parked[p++] = kept[--m];
    }
    kept[m++] = static_cast<uint32_t>(i);
  }
  auto move = [&](const TRun& r, uint8_t* aTo) {
    if (r.Size != r.NewSize) {
      std::memmove(aTo + r.Target, aBlock + r.Source, r.Bytes);
      StoreU16(aTo + r.Target, static_cast<uint16_t>(r.NewSize));
      if (r.NewSize > r.Size) std::memset(aTo + r.Target + r.Bytes, 0, r.NewSize - r.Size);
    } else if (r.Source != r.Target || aTo != aBlock) {
      std::memmove(aTo + r.Target, aBlock + r.Source, r.Bytes);
    }
  };
  uint8_t* t = nullptr;
  if (p != 0) {
    if (!bheTempBlock)
      bheTempBlock.reset(static_cast<uint8_t*>(nxBlockPoolCommittedAlloc(nxBlockPoolsCommitted[kScratchPool])));
    t = bheTempBlock.get();
    for (size_t i = 0; i < p; ++i) move(runs[parked[i]], t);
  }
  auto up = [&](size_t q) { return runs[kept[q]].Target > runs[kept[q]].Source; };
  for (size_t q = 0; q < m;) {
    // A run that does not move up waits for the stretch moving up after it.
    const size_t from = up(q) ? q : q + 1;
    size_t to = from;
    while (to < m && up(to)) ++to;
    for (size_t u = to; u > from;) move(runs[kept[--u]], aBlock);
    if (from > q) move(runs[kept[q]], aBlock);
    q = to;
  }
  for (size_t i = 0; i < p; ++i) {
    const TRun& r = runs[parked[i]];
    std::memcpy(aBlock + r.Target, t + r.Target, r.Size != r.NewSize ? 2 + r.NewSize : r.Bytes);
  }
}

// Gives the packed block of the slot-order layout; the leading segments
// already in place are left as they are but for their padding.
void TnxNonfragmentingBlockHeapEngine::CompactBlock(uint8_t* aBlock, TnxSegmentRef aResizeSegment,
                                                    uint16_t aNewSegmentSize) {
  const uint32_t bs = bbheBlockSize;
  const uint32_t h = bheHeaderSize;
  const uint32_t oldCount = CheckBlock(aBlock);
  auto entryAt = [&](uint32_t s) { return static_cast<uint32_t>(LoadU16(aBlock + bs - 6 - 2 * s)); };
  // The whole block is checked before anything is written: every live
  // segment inside the data area, the live count, the free-slot chain and
  // that the packed segments fit.
  const uint32_t oldD = bs - 8 - 2 * oldCount;
  if (bheSegments.size() < oldCount) {
    bheSegments.resize(oldCount);
    bheRuns.resize(oldCount);
    bheInPlace.resize(oldCount);
    bheParked.resize(oldCount);
    bheDeadSlots.resize(oldCount);
  }
  TSegment* const segments = bheSegments.data();
  TRun* const runs = bheRuns.data();
  uint16_t* const deadSlots = bheDeadSlots.data();
  size_t n = 0, runCount = 0, dead = 0;
  // The open run is kept here and stored when the next one opens. next:
  // where its source goes on (0: it cannot, after a resized segment).
  TRun open{};
  uint32_t c = 0, w = h, next = 0, openEnd = 0, lastTarget = 0;
  for (uint32_t s = 1; s <= oldCount; ++s) {
    const uint32_t entry = entryAt(s);
    if ((entry & 3) != 0) {
      deadSlots[dead++] = static_cast<uint16_t>(s);
      continue;
    }
    if (entry < h || entry + 2 > oldD) RaiseDamaged(aBlock);
    const uint32_t size = LoadU16(aBlock + entry);
    if (entry + 2 + size > oldD) RaiseDamaged(aBlock);
    const uint32_t newSize = s == aResizeSegment ? aNewSegmentSize : size;
    if (entry != next || newSize != size) {
      if (n != 0) {
        open.Bytes = openEnd - open.Source;
        runs[runCount++] = open;
      }
      open = {entry, w, 0, size, newSize, static_cast<uint32_t>(n)};
    }
    openEnd = entry + 2 + std::min(size, newSize);
    next = newSize == size ? entry + Unit(size) : 0;
    segments[n++] = {static_cast<uint16_t>(s), static_cast<uint16_t>(newSize)};
    lastTarget = w;
    w += Unit(newSize);
    c = s;  // trailing dead and free slots leave the directory
  }
  if (n != LoadU16(aBlock + h - 4)) RaiseDamaged(aBlock);
  uint32_t steps = 0;
  for (uint32_t s = LoadU16(aBlock + bs - 4); s != 0; s = entryAt(s) >> 2) {
    if (s > oldCount || (entryAt(s) & 2) == 0 || ++steps > oldCount) RaiseDamaged(aBlock);
  }
  if (c == 0) {
    InitBlock(aBlock);
    return;
  }
  const uint32_t d = bs - 8 - 2 * c;
  // Targets rise with the slots, so the last segment ends last; its unit
  // may reach into the directory by its padding only.
  const uint32_t lastSize = segments[n - 1].NewSize;
  if (lastTarget + 2 + lastSize > d) RaiseDamaged(aBlock);
  open.Bytes = openEnd - open.Source;
  runs[runCount++] = open;
  // A first run already in place stays.
  size_t first = 0, k = 0;
  if (runs[0].Source == runs[0].Target && runs[0].Size == runs[0].NewSize) {
    first = 1;
    k = runCount > 1 ? runs[1].First : n;
  }
  if (first < runCount) MoveRuns(aBlock, first, runCount);
  // Padding (at most 3 bytes) reads as zero; a segment left in place may
  // hold old bytes there after a shrink. Every unit but the last ends at
  // the next target, so its last 4 bytes are masked in one store. The
  // moved segments get their new offsets.
  uint32_t at = h;
  auto pad = [&](uint32_t aSize) {
    const uint32_t end = at + Unit(aSize);
    StoreU32(aBlock + end - 4, LoadU32(aBlock + end - 4) & (0xFFFFFFFFu >> (8 * ((2 - aSize) & 3))));
    at = end;
  };
  const size_t inPlace = std::min(k, n - 1);
  for (size_t i = 0; i < inPlace; ++i) pad(segments[i].NewSize);
  for (size_t i = inPlace; i + 1 < n; ++i) {
    const TSegment e = segments[i];
    StoreU16(aBlock + bs - 6 - 2 * e.Slot, static_cast<uint16_t>(at));
    pad(e.NewSize);
  }
  for (uint32_t b = lastTarget + 2 + lastSize; b < std::min(w, d); ++b) aBlock[b] = 0;
  if (k < n) StoreU16(aBlock + bs - 6 - 2 * segments[n - 1].Slot, static_cast<uint16_t>(lastTarget));
  StoreU16(aBlock + bs - 2, static_cast<uint16_t>(c));
  if (w < d) std::memset(aBlock + w, 0, d - w);
  if (w + 6 >= d) {
    StoreU16(aBlock + d, 0);
  } else {
    const uint32_t size = d - w - 2;
    if (size <= 4) {
      StoreU16(aBlock + d, 0);
    } else {
      StoreU16(aBlock + w, static_cast<uint16_t>(size - 2));
      StoreU16(aBlock + d, static_cast<uint16_t>(w));
    }
  }
  // The dead slots below the last live one chain lowest first.
  while (dead > 0 && deadSlots[dead - 1] > c) --dead;
  for (size_t i = 0; i < dead; ++i) {
    const uint32_t link = i + 1 < dead ? deadSlots[i + 1] : 0;
    StoreU16(aBlock + bs - 6 - 2 * deadSlots[i], static_cast<uint16_t>((link << 2) | 2));
  }
  StoreU16(aBlock + bs - 4, static_cast<uint16_t>(dead > 0 ? deadSlots[0] : 0));
  StoreU16(aBlock + bs - 6, 0);
}

}  // namespace revurov
