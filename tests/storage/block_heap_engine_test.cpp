/*
 * Exercises the non-fragmenting block heap engine against byte-level expectations: heap references
 * and their wrapping counters, fresh block geometry, and the allocation, freeing, resizing,
 * walking and packing of segments. It also covers the refusal of bad references and damaged
 * blocks. BlockView reads the block's trailer: the slot count, the free-slot head, the recoverable
 * bytes, the directory entries growing down from the end, and the tail pointer below them.
 * PlainPack and ReferenceCompact compute, apart from the engine, the bytes a packing must produce.
 * BlockHeapFixture owns one block and records each change event, and the random walks check every
 * packing against one of the two references.
 */
#include "storage/engines/block_heap_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using platform::LoadU16;

// Heap references and their counters.

TEST(HeapRefTest, CounterIsMaskedAndWrapsWithinItsBits) {
  // A reference packs a block number and a segment word that both read back whole. At version
  // 47005 the mask keeps only the low 16 bits of the segment word, so 0xBEEF0007 becomes slot 7.
  // At 47004 the mask keeps every bit.
  const TnxHeapRef ref = nxMakeHeapRef(0x12345678u, 0xBEEF0007u);
  EXPECT_EQ(nxHeapRefBlock(ref), 0x12345678u);
  EXPECT_EQ(nxHeapRefSegment(ref), 0xBEEF0007u);
  EXPECT_EQ(ref & nxHeapRefMask(47005), nxMakeHeapRef(0x12345678u, 7));
  EXPECT_EQ(ref & nxHeapRefMask(47004), ref);
  EXPECT_EQ(nxHeapRefSegment(ref) & nxSegmentRefMask(47005), 7u);
  EXPECT_EQ(nxSegmentRefMask(47004), 0xFFFFFFFFu);

  struct Case {
    TnxSegmentRef in;
    int32_t version;
    TnxSegmentRef out;
  };
  // At 47005 an increment adds 0x10000 to the counter in the upper 16 bits and wraps 0xFFFF0003
  // back to 0x00000003, keeping the slot. At 47004 and 30000 the reference comes back unchanged.
  for (const Case& c : {Case{0x00000003u, 47005, 0x00010003u}, Case{0xFFFF0003u, 47005, 0x00000003u},
                        Case{0x00010003u, 47004, 0x00010003u}, Case{0x00000003u, 30000, 0x00000003u}}) {
    EXPECT_EQ(nxIncSegmentRef(c.in, c.version), c.out) << c.in << " v" << c.version;
  }
  // The wrap never carries into the block number.
  const TnxHeapRef top = nxMakeHeapRef(9, 0xFFFF0001u);
  EXPECT_EQ(nxIncHeapRef(top, 47005), nxMakeHeapRef(9, 1));
  // At version 47000 the increment leaves the reference as it was.
  EXPECT_EQ(nxIncHeapRef(top, 47000), top);
}

// Raw fields of a heap block, for checks against the layout.
struct BlockView {
  // The block bytes are borrowed by reference, so the view must not outlive the vector it was made
  // from.
  const std::vector<uint8_t>& b;
  // Block size in bytes; every trailer field is addressed back from this end.
  uint32_t bs;
  // Number of directory slots, stored in the last two bytes.
  uint32_t Count() const { return LoadU16(b.data() + bs - 2); }
  // First slot of the free-slot chain, 0 when the chain is empty.
  uint32_t FreeHead() const { return LoadU16(b.data() + bs - 4); }
  // Bytes inside the data area that a packing could win back, as the raw stored value.
  uint32_t Recoverable() const { return LoadU16(b.data() + bs - 6); }
  // Entry of slot s, counted from 1, one 16-bit word per slot going down from bs-8. A live entry
  // is the 4-aligned offset of the segment's size word, and nonzero low two bits mark a slot that
  // is not live.
  uint32_t Entry(uint32_t s) const { return LoadU16(b.data() + bs - 6 - 2 * s); }
  // The word just below the directory holds the offset of the free tail, or 0 when the block has
  // no tail.
  uint32_t TailPointer() const { return LoadU16(b.data() + bs - 8 - 2 * Count()); }
  // The tail carries its own size word at its start, like a segment.
  uint32_t TailSize() const { return TailPointer() == 0 ? 0 : LoadU16(b.data() + TailPointer()); }
};

// Bytes a segment takes in the data area: a 2-byte size word plus its data, rounded up to a
// multiple of 4. For example 100 and 101 both give 104, 30 gives 32 and 0 gives 4.
uint32_t Unit(uint32_t aSize) { return (aSize + 5) & ~3u; }

// The packed block built the plain way, in a zeroed copy in slot order;
// the engine packs in place and must give the same bytes. A growing
// aResize only (the grown bytes read as zero).
std::vector<uint8_t> PlainPack(const std::vector<uint8_t>& aBlock, uint32_t aHeader, uint32_t aResize,
                               uint16_t aNewSize) {
  const uint32_t bs = static_cast<uint32_t>(aBlock.size());
  const BlockView v{aBlock, bs};
  // The packed directory ends at the highest live slot, so trailing slots that are free or deleted
  // are dropped.
  uint32_t c = v.Count();
  while (c > 0 && (v.Entry(c) & 3) != 0) --c;
  // Starting from zeros makes the padding, the gap before the directory, the recoverable count and
  // any grown bytes read as zero.
  std::vector<uint8_t> t(bs, 0);
  auto store = [&](uint32_t aAt, uint32_t aValue) { platform::StoreU16(t.data() + aAt, static_cast<uint16_t>(aValue)); };
  // With no live slot the block becomes the empty heap. The trailer is cleared, the tail pointer
  // at bs-8 names aHeader, the tail holds bs-aHeader-12 bytes, and the live count at aHeader-4 is
  // 0. All other bytes keep their old values.
  if (c == 0) {
    t = aBlock;
    for (uint32_t at : {bs - 2, bs - 4, bs - 6}) store(at, 0);
    store(bs - 8, aHeader);
    store(aHeader, bs - aHeader - 12);
    store(aHeader - 4, 0);
    return t;
  }
  std::memcpy(t.data(), aBlock.data(), aHeader);
  store(bs - 2, c);
  uint32_t w = aHeader;
  // Live segments are laid out from aHeader in slot order with no gaps between their units, and
  // each entry is pointed at the new place.
  for (uint32_t s = 1; s <= c; ++s) {
    const uint32_t e = v.Entry(s);
    if ((e & 3) != 0) continue;
    const uint32_t size = LoadU16(aBlock.data() + e);
    // Copying the old size's bytes keeps the contents; the resized slot then gets its new size
    // word.
    std::memcpy(t.data() + w, aBlock.data() + e, 2 + size);
    const uint32_t newSize = s == aResize ? aNewSize : size;
    store(w, newSize);
    store(bs - 6 - 2 * s, w);
    w += Unit(newSize);
  }
  // The directory now has c slots, so its lowest word, the tail pointer, sits at d.
  const uint32_t d = bs - 8 - 2 * c;
  // Only a gap of more than 6 bytes becomes a tail, with a size of d - w - 4; with d - w = 8 the
  // tail holds 4 bytes. A smaller gap leaves the tail pointer at 0 from the zeroed copy.
  if (w + 6 < d && d - w - 2 > 4) {
    store(w, d - w - 4);
    store(d, w);
  }
  uint32_t head = 0;
  // Walking the slots downward links every non-live slot into a chain that rises from the lowest
  // one. Each entry is the next slot shifted left by 2 with the value-2 bit set, and the last link
  // holds 2. With slots 2 and 4 free, slot 2 holds 18 and slot 4 holds 2.
  for (uint32_t s = c; s >= 1; --s) {
    if ((v.Entry(s) & 3) != 0) {
      store(bs - 6 - 2 * s, (head << 2) | 2);
      head = s;
    }
  }
  store(bs - 4, head);
  return t;
}

// The packing as the engine did it before it slid segments in place: the
// block checked whole, then the packed bytes built in a scratch block from
// the first segment out of place on and copied back. Every packing must
// give its bytes; false where it finds the block damaged (and leaves it).
bool ReferenceCompact(std::vector<uint8_t>& aBlock, uint32_t h, uint32_t aResize, uint16_t aNewSize) {
  using platform::StoreU16;
  uint8_t* const b = aBlock.data();
  const uint32_t bs = static_cast<uint32_t>(aBlock.size());
  // Old slot count; the directory and its tail-pointer word must fit between the header and the
  // block end.
  const uint32_t oldCount = LoadU16(b + bs - 2);
  if (h + 8 + 2 * oldCount > bs) return false;
  const uint32_t oldD = bs - 8 - 2 * oldCount;
  // The live count at h-4 and the free head may not exceed the slot count, and the recoverable
  // bytes may not exceed the data area.
  if (LoadU16(b + h - 4) > oldCount || LoadU16(b + bs - 4) > oldCount || LoadU16(b + bs - 6) > oldD - h) return false;
  const uint32_t tp = LoadU16(b + oldD);
  // A tail must be 4-aligned, start at or after h, and end below the directory including its size
  // word.
  if (tp != 0 && (tp % 4 != 0 || tp < h || tp + 4 > oldD || tp + 4 + LoadU16(b + tp) > oldD)) return false;
  auto entryAt = [&](uint32_t s) { return static_cast<uint32_t>(LoadU16(b + bs - 6 - 2 * s)); };
  // One planned move: the slot, its old offset, its new offset, its old size and its new size.
  struct Move {
    uint32_t slot, source, target, size, newSize;
  };
  std::vector<Move> moves;
  uint32_t c = 0, w = h;
  // Targets are assigned in slot order from h, each one unit after the last, and c ends as the
  // highest live slot.
  for (uint32_t s = 1; s <= oldCount; ++s) {
    const uint32_t entry = entryAt(s);
    if ((entry & 3) != 0) continue;
    // Each live entry and its whole segment must lie between the header and the directory.
    if (entry < h || entry + 2 > oldD) return false;
    const uint32_t size = LoadU16(b + entry);
    if (entry + 2 + size > oldD) return false;
    const uint32_t newSize = s == aResize ? aNewSize : size;
    moves.push_back({s, entry, w, size, newSize});
    w += Unit(newSize);
    c = s;
  }
  const size_t n = moves.size();
  // The live count kept at h-4 must match the live entries found.
  if (n != LoadU16(b + h - 4)) return false;
  uint32_t steps = 0;
  // The free chain is followed from the head, and each link must be a slot within the directory
  // with the value-2 bit set. A walk longer than the slot count means a loop.
  for (uint32_t s = LoadU16(b + bs - 4); s != 0; s = entryAt(s) >> 2) {
    if (s > oldCount || (entryAt(s) & 2) == 0 || ++steps > oldCount) return false;
  }
  // With no live segment the result is the empty heap, as in PlainPack, and the other bytes stay
  // as they were.
  if (c == 0) {
    for (uint32_t at : {bs - 2, bs - 4, bs - 6}) StoreU16(b + at, 0);
    StoreU16(b + bs - 8, static_cast<uint16_t>(h));
    StoreU16(b + h, static_cast<uint16_t>(bs - h - 12));
    StoreU16(b + h - 4, 0);
    return true;
  }
  const uint32_t d = bs - 8 - 2 * c;
  // A packing whose last segment, after any resize, would run into the shrunk directory is refused
  // before anything is written.
  if (moves[n - 1].target + 2 + moves[n - 1].newSize > d) return false;
  // Leading segments that already sit at their target with an unchanged size are neither copied
  // nor re-pointed; k is the first one that changes.
  size_t k = 0;
  while (k < n && moves[k].source == moves[k].target && moves[k].size == moves[k].newSize) ++k;
  if (k < n) {
    // 65536 bytes cover the largest block size, so every target offset fits in the scratch block.
    std::vector<uint8_t> scratch(65536);
    uint8_t* const t = scratch.data();
    for (size_t i = k; i < n;) {
      const Move& m = moves[i];
      // A resized segment is copied alone: first the bytes both sizes share, then the new size
      // word, with any grown part zeroed.
      if (m.size != m.newSize) {
        const uint32_t kept = 2 + std::min(m.size, m.newSize);
        std::memcpy(t + m.target, b + m.source, kept);
        StoreU16(t + m.target, static_cast<uint16_t>(m.newSize));
        if (m.newSize > m.size) std::memset(t + m.target + kept, 0, m.newSize - m.size);
        ++i;
        continue;
      }
      size_t j = i;
      // Unchanged segments are grouped while each next one starts exactly one unit after the
      // previous one's source, so one copy carries the whole run with its padding.
      while (j + 1 < n && moves[j + 1].size == moves[j + 1].newSize &&
             moves[j + 1].source == moves[j].source + Unit(moves[j].size))
        ++j;
      std::memcpy(t + m.target, b + m.source, moves[j].source + 2 + moves[j].size - m.source);
      i = j + 1;
    }
    // Only the span from the first changed target to the end of the last segment's data is written
    // back into the block.
    const uint32_t from = moves[k].target;
    std::memcpy(b + from, t + from, moves[n - 1].target + 2 + moves[n - 1].newSize - from);
  }
  for (size_t i = 0; i < n; ++i) {
    const Move& m = moves[i];
    // Padding after each segment's data is zeroed up to its unit end, but never at or past the new
    // directory.
    for (uint32_t at = m.target + 2 + m.newSize; at < std::min(m.target + Unit(m.newSize), d); ++at) b[at] = 0;
    // Entries are rewritten only for segments from k on; the ones before k already hold their
    // offsets.
    if (i >= k) StoreU16(b + bs - 6 - 2 * m.slot, static_cast<uint16_t>(m.target));
  }
  StoreU16(b + bs - 2, static_cast<uint16_t>(c));
  // Everything between the last unit and the directory is zeroed before the tail is written.
  if (w < d) std::memset(b + w, 0, d - w);
  // A gap of 6 bytes or less gets no tail, and the pointer word at d is set to 0.
  if (w + 6 >= d || d - w - 2 <= 4) {
    StoreU16(b + d, 0);
  } else {
    StoreU16(b + w, static_cast<uint16_t>(d - w - 4));
    StoreU16(b + d, static_cast<uint16_t>(w));
  }
  uint32_t head = 0;
  // The free chain is rebuilt in the same ascending order PlainPack uses.
  for (uint32_t s = c; s >= 1; --s) {
    if ((entryAt(s) & 3) != 0) {
      StoreU16(b + bs - 6 - 2 * s, static_cast<uint16_t>((head << 2) | 2));
      head = s;
    }
  }
  StoreU16(b + bs - 4, static_cast<uint16_t>(head));
  // A packed block has nothing left to recover.
  StoreU16(b + bs - 6, 0);
  return true;
}

class BlockHeapFixture {
public:
  // The block is filled with 0xA5 before InitBlock, so bytes that no operation writes stay
  // visible. The version picks the segment-reference mask.
  BlockHeapFixture(uint32_t aBlockSize, uint16_t aHeaderSize, int32_t aVersion = 47005)
      : engine(1, aVersion, aHeaderSize, aBlockSize), block(aBlockSize, 0xA5) {
    engine.bbheFileName = u"heap.nx1";
    // Block number 77 at offset 4 is the number the damage message names.
    platform::StoreU32(block.data() + 4, 77);
    // Each change event stores the count, free and recoverable values it reports and bumps the
    // change counter. Tests reset that counter before a call they watch.
    engine.bbheOnChanged = [this](uint8_t*, uint16_t aCount, uint16_t aFree, uint16_t aRec) {
      lastCount = aCount;
      lastFree = aFree;
      lastRecoverable = aRec;
      ++changes;
    };
    engine.InitBlock(block.data());
  }
  BlockView View() const { return BlockView{block, engine.bbheBlockSize}; }
  // Allocates aSize bytes and fills them with aFill. Returns the new reference, or 0 when the
  // engine gives no pointer.
  TnxSegmentRef Alloc(uint16_t aSize, uint8_t aFill) {
    TnxSegmentRef s = 0;
    uint8_t* p = engine.AllocSegment(block.data(), aSize, s);
    if (p != nullptr) std::memset(p, aFill, aSize);
    return s;
  }

  TnxNonfragmentingBlockHeapEngine engine;
  std::vector<uint8_t> block;
  int changes = 0;
  uint16_t lastCount = 0, lastFree = 0, lastRecoverable = 0;
};

// Runs aCall and returns the code of an EnxBaseException it throws, with the message when aMessage
// is given, or 0 when the call returns normally. Other exceptions pass through.
uint32_t BlockHeapCodeOf(const std::function<void()>& aCall, std::u16string* aMessage = nullptr) {
  try {
    aCall();
  } catch (const EnxBaseException& e) {
    if (aMessage) *aMessage = e.ErrorString();
    return e.ErrorCode();
  }
  return 0;
}

TEST(BlockHeapTest, FreshBlockGeometry) {
  struct Case {
    uint32_t bs;
    uint16_t header;
    uint16_t h;
  };
  // The data area starts at h, the header size plus 4 rounded up to a multiple of 4, so 16 gives
  // 20 and 24 gives 28. A fresh block is one tail of bs - h - 12 bytes at h, for example 4096 - 20
  // - 12 = 4064.
  for (const Case& c : {Case{4096, 16, 20}, Case{4096, 24, 28}, Case{8188, 16, 20}, Case{65536, 24, 28}}) {
    BlockHeapFixture f(c.bs, c.header);
    EXPECT_EQ(f.engine.bheHeaderSize, c.h);
    EXPECT_EQ(f.engine.bbheMaxSegmentSize, c.bs - c.h - 12);
    EXPECT_EQ(f.View().TailPointer(), c.h);
    EXPECT_EQ(f.engine.GetFreespace(f.block.data()), c.bs - c.h - 12);
  }
  EXPECT_EQ(BlockHeapFixture(4096, 16, 47005).engine.bbheSegmentRefMask, 0x0000FFFFu);
  // A block that cannot hold an empty heap, or a size the 16-bit layout
  // cannot address, is refused.
  for (uint32_t bs : {28u, 30u, 65540u}) {
    // 28 and 30 are below the 32 bytes an empty heap needs with a 16-byte header, and 65540 is
    // beyond what 16-bit offsets reach.
    EXPECT_EQ(BlockHeapCodeOf([&] { TnxNonfragmentingBlockHeapEngine(1, 47005, 16, bs); }), nxeInvalidParameter) << bs;
  }
  EXPECT_EQ(BlockHeapFixture(4096, 16, 47004).engine.bbheSegmentRefMask, 0xFFFFFFFFu);
}

TEST(BlockHeapTest, LargestSegmentTakesTheWholeBlock) {
  BlockHeapFixture f(4096, 16);
  EXPECT_EQ(f.engine.bbheMaxSegmentSize, 4064);
  TnxSegmentRef s = 0;
  // One byte more than the largest segment is refused, and the reference stays 0.
  EXPECT_EQ(f.engine.AllocSegment(f.block.data(), 4065, s), nullptr);
  EXPECT_EQ(s, 0u);
  ASSERT_EQ(f.Alloc(4064, 0x11), 1u);
  // A segment of the full size uses up the tail, so the tail pointer is 0 and nothing is free.
  EXPECT_EQ(f.View().TailPointer(), 0u);
  EXPECT_EQ(f.engine.GetFreespace(f.block.data()), 0);
  // With no tail left, even a zero-size segment cannot be placed.
  EXPECT_EQ(f.Alloc(0, 0), 0u);
  // Freed and packed, it is the empty block again; a full one fits once more.
  f.engine.FreeSegment(f.block.data(), 1);
  f.engine.CompactBlock(f.block.data(), 0, 0);
  EXPECT_EQ(f.View().Count(), 0u);
  EXPECT_EQ(f.View().TailSize(), 4064u);
  EXPECT_EQ(f.Alloc(4064, 0x22), 1u);
  // Compacting a full block keeps the segment whole.
  f.engine.CompactBlock(f.block.data(), 0, 0);
  uint16_t size = 0;
  // The contents come through the packing unchanged.
  const uint8_t* p = f.engine.GetSegment(f.block.data(), 1, size);
  ASSERT_EQ(size, 4064);
  EXPECT_TRUE(std::all_of(p, p + size, [](uint8_t v) { return v == 0x22; }));
}

TEST(BlockHeapTest, FreedSlotsReturnLowestFirstOnlyAfterCompaction) {
  BlockHeapFixture f(4096, 16);
  // Six 10-byte segments take slots 1 to 6.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(f.Alloc(10, static_cast<uint8_t>(i)), static_cast<uint32_t>(i));
  f.engine.FreeSegment(f.block.data(), 4);
  f.engine.FreeSegment(f.block.data(), 2);
  EXPECT_EQ(f.Alloc(10, 7), 7u);  // deleted slots wait for a compaction
  f.engine.CompactBlock(f.block.data(), 0, 0);
  // The packing turns deleted slots 2 and 4 into the free chain headed by 2.
  EXPECT_EQ(f.View().FreeHead(), 2u);
  // Free slots are handed out lowest first, and once the chain is used up the directory grows to
  // slot 8.
  EXPECT_EQ(f.Alloc(10, 8), 2u);
  EXPECT_EQ(f.Alloc(10, 9), 4u);
  EXPECT_EQ(f.Alloc(10, 10), 8u);
  uint16_t size = 0;
  // Each slot keeps its size and its fill byte, checked at its last data byte.
  for (auto [slot, fill] : std::map<uint32_t, uint8_t>{{1, 1}, {2, 8}, {3, 3}, {4, 9}, {5, 5}, {6, 6}, {7, 7}}) {
    const uint8_t* p = f.engine.GetSegment(f.block.data(), slot, size);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(p[9], fill) << slot;
  }
}

// The allocation whose change the caller takes over must leave the block
// exactly as the reported one and hand back what the event is told:
// through fresh blocks, reused free slots, packing and a full block.
TEST(BlockHeapTest, UnreportedAllocationHandsBackWhatTheEventIsTold) {
  // Two identical heaps get the same random frees and allocations, one through the reported
  // allocation and one through the unreported one.
  for (uint16_t header : {uint16_t{16}, uint16_t{24}}) {
    BlockHeapFixture told(4096, header);
    BlockHeapFixture quiet(4096, header);
    std::mt19937 rng(header);
    std::vector<TnxSegmentRef> live;
    int made = 0, refused = 0;
    for (int step = 0; step < 3000; ++step) {
      if (!live.empty() && rng() % 3 == 0) {
        const size_t i = rng() % live.size();
        told.engine.FreeSegment(told.block.data(), live[i]);
        quiet.engine.FreeSegment(quiet.block.data(), live[i]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Sizes mix small segments with ones up to 699 bytes, so the block fills up and refusals
      // occur.
      const uint16_t size = static_cast<uint16_t>(rng() % 2 == 0 ? rng() % 60 : rng() % 700);
      told.changes = 0;
      TnxSegmentRef toldRef = 0, quietRef = 0;
      uint8_t* toldAt = told.engine.AllocSegment(told.block.data(), size, toldRef);
      const int events = told.changes;
      quiet.changes = 0;
      // The change record starts with values the call must overwrite.
      TnxNonfragmentingBlockHeapEngine::TChange change{1, 2, 3};
      uint8_t* quietAt = quiet.engine.AllocSegmentUnreported(quiet.block.data(), size, quietRef, change);
      ASSERT_EQ(quiet.changes, 0) << step;
      ASSERT_EQ(quietRef, toldRef) << step;
      ASSERT_EQ(quietAt == nullptr, toldAt == nullptr) << step;
      if (!toldAt) {
        ++refused;
        // A refused allocation fires no event, gives reference 0 and leaves both blocks identical.
        ASSERT_EQ(events, 0) << step;
        ASSERT_EQ(quietRef, 0u) << step;
        ASSERT_EQ(quiet.block, told.block) << step;
        continue;
      }
      ++made;
      ASSERT_EQ(events, 1) << step;
      ASSERT_EQ(quietAt - quiet.block.data(), toldAt - told.block.data()) << step;
      // Both new segments get the same contents, so the blocks can be compared byte for byte.
      std::memset(toldAt, static_cast<uint8_t>(step), size);
      std::memset(quietAt, static_cast<uint8_t>(step), size);
      ASSERT_EQ(quiet.block, told.block) << step;
      EXPECT_EQ(change.SegmentCount, told.lastCount) << step;
      EXPECT_EQ(change.FreeSpaceSize, told.lastFree) << step;
      // ReportedRecoverable derives the reported value from the raw one, and the record's raw
      // value must equal the block's stored count.
      EXPECT_EQ(TnxNonfragmentingBlockHeapEngine::ReportedRecoverable(change.RecoverableSpace), told.lastRecoverable)
          << step;
      EXPECT_EQ(change.RecoverableSpace, quiet.View().Recoverable()) << step;
      live.push_back(toldRef);
    }
    // Both outcomes came up often enough to mean something.
    EXPECT_GT(made, 500);
    EXPECT_GT(refused, 50);
  }
}

TEST(BlockHeapTest, CompactionShrinksTheDirectory) {
  BlockHeapFixture f(4096, 24);
  // Five 30-byte segments, each a 32-byte unit, starting at H = 28.
  for (int i = 1; i <= 5; ++i) f.Alloc(30, 1);
  f.engine.FreeSegment(f.block.data(), 5);
  f.engine.FreeSegment(f.block.data(), 4);
  f.engine.FreeSegment(f.block.data(), 2);
  // Slots 4 and 5 trail the last live slot and are dropped; slot 2 stays as a free slot.
  f.engine.CompactBlock(f.block.data(), 0, 0);
  EXPECT_EQ(f.View().Count(), 3u);
  EXPECT_EQ(f.View().FreeHead(), 2u);
  EXPECT_EQ(f.View().Entry(2), 2u);  // chain end, free
  // Tail: two 32-byte units after H = 28, directory of three slots.
  EXPECT_EQ(f.engine.GetFreespace(f.block.data()), 4096 - 8 - 6 - (28 + 64) - 4);
  f.engine.FreeSegment(f.block.data(), 1);
  f.engine.FreeSegment(f.block.data(), 3);
  // With every slot gone, the block packs to the empty heap.
  f.engine.CompactBlock(f.block.data(), 0, 0);
  const BlockView v = f.View();
  EXPECT_EQ(v.Count(), 0u);
  EXPECT_EQ(v.FreeHead(), 0u);
  EXPECT_EQ(v.Recoverable(), 0u);
  EXPECT_EQ(v.TailPointer(), 28u);
  EXPECT_EQ(v.TailSize(), 4096u - 28u - 12u);
  // The live count sits at h - 4, here 24.
  EXPECT_EQ(LoadU16(f.block.data() + 24), 0);
}

// Packing copies only from the first segment out of place on, by runs of
// neighbours. Reused low slots cut from the tail, segments that must move
// up, shrinks in place (old bytes in the padding) and a grown segment must
// all come out as the plain packing's bytes.
TEST(BlockHeapTest, PackingGivesThePlainPackingOnEveryLayout) {
  std::mt19937 rng(141);
  const int steps = testing::TestSize(20000, 200000);
  for (const uint32_t bs : {4096u, 8192u}) {
    for (const uint16_t header : {uint16_t{16}, uint16_t{24}}) {
      SCOPED_TRACE("block " + std::to_string(bs) + " header " + std::to_string(header));
      BlockHeapFixture f(bs, header);
      const uint32_t h = f.engine.bheHeaderSize;
      std::map<uint32_t, uint16_t> live;  // slot -> size
      auto any = [&] { return std::next(live.begin(), static_cast<long>(rng() % live.size())); };
      int packings = 0, moved = 0;
      for (int step = 0; step < steps; ++step) {
        const uint32_t op = rng() % 20;
        // Allocation happens in 9 of 20 steps, or whenever nothing is live. A refusal frees a
        // random segment so the walk keeps moving.
        if (op < 9 || live.empty()) {
          const uint16_t size = static_cast<uint16_t>(rng() % 400);
          const TnxSegmentRef s = f.Alloc(size, static_cast<uint8_t>(rng()));
          if (s != 0) {
            live[s] = size;
          } else {
            const auto it = any();
            f.engine.FreeSegment(f.block.data(), it->first);
            live.erase(it);
          }
        } else if (op < 14) {
          const auto it = any();
          f.engine.FreeSegment(f.block.data(), it->first);
          live.erase(it);
        } else if (op < 18) {
          const auto it = any();
          // Half the resizes shrink to at most the old size, and the rest grow by up to 199 bytes;
          // grown bytes get a random fill.
          const uint16_t n = static_cast<uint16_t>(rng() % 2 ? rng() % (it->second + 1u) : it->second + rng() % 200);
          uint8_t* p = f.engine.ReAllocSegment(f.block.data(), n, it->first);
          if (p == nullptr) continue;
          if (n > it->second) std::memset(p + it->second, static_cast<int>(rng() & 0xFF), n - it->second);
          it->second = n;
        } else {
          // The forced packing sometimes grows one segment, by no more than the room a packing
          // leaves.
          uint32_t resize = 0;
          uint16_t n = 0;
          if (!live.empty() && rng() % 3 == 0) {
            const auto it = any();
            const uint32_t c = live.rbegin()->first;
            uint32_t used = 0;
            for (auto& [s, size] : live) used += Unit(size);
            // Room after packing is the block size less the 8 trailer bytes, a directory up to the
            // highest live slot c, the header and the live units. A further 3 bytes are kept back
            // for rounding the grown unit up.
            const int64_t room = int64_t{bs} - 8 - 2 * c - h - used - 3;
            if (room > 0) {
              resize = it->first;
              n = static_cast<uint16_t>(it->second + rng() % (std::min<int64_t>(room, 300) + 1));
              it->second = n;
            }
          }
          const std::vector<uint8_t> before = f.block;
          const std::vector<uint8_t> expected = PlainPack(f.block, h, resize, n);
          f.engine.CompactBlock(f.block.data(), resize, n);
          ASSERT_EQ(f.block, expected) << "step " << step;
          ++packings;
          // A packing counts as moved when any byte past the header changed.
          if (std::memcmp(before.data() + h, expected.data() + h, bs - h) != 0) ++moved;
        }
      }
      // The walk must have packed many layouts that changed something.
      EXPECT_GT(moved, steps / 40);
      EXPECT_GE(packings, moved);
    }
  }
}

// Every packing an operation asks for gives the reference's bytes: before
// each allocation and growth the block is packed as that operation would
// pack it, by the engine and by the reference, on copies; forced packings
// grow or shrink a segment. The walk covers every usable block size (small
// ones fill up, lose their tail and drop directory slots often), reused
// slots and grown segments cut from the tail (sources out of slot order),
// shrinks that leave old bytes in the padding and growth of the segment
// that ends the data. Now and then a copy is damaged first (entries moved
// onto other segments, sizes changed): the engine must refuse exactly
// what the reference refuses and pack what it accepts to the same bytes.
TEST(BlockHeapTest, EveryPackingGivesTheReferenceBytes) {
  const int steps = testing::TestSize(1500, 15000);
  std::mt19937 rng(2718);
  for (const uint32_t bs : {64u, 256u, 1024u, 4092u, 4096u, 8188u, 8192u, 16380u, 16384u, 32764u, 32768u,
                            65532u, 65536u}) {
    for (const uint16_t header : {uint16_t{16}, uint16_t{24}}) {
      // Skips block sizes below the h + 12 bytes an empty heap needs.
      if (bs < (header + 7u) / 4u * 4u + 12u) continue;
      SCOPED_TRACE("block " + std::to_string(bs) + " header " + std::to_string(header));
      BlockHeapFixture f(bs, header);
      const uint32_t h = f.engine.bheHeaderSize;
      const uint32_t largest = f.engine.bbheMaxSegmentSize;
      std::map<uint32_t, uint16_t> live;  // slot -> size
      int packed = 0, moved = 0, refused = 0;
      // Packs two copies, one by the engine and one by the reference. The engine must fail with
      // nxeCorruptFile exactly where the reference refuses, and both copies must end
      // byte-identical, so a refusal leaves the engine's copy untouched.
      auto compare = [&](const std::vector<uint8_t>& aBlock, uint32_t aResize, uint16_t aNewSize) {
        std::vector<uint8_t> ours = aBlock, theirs = aBlock;
        const uint32_t code = BlockHeapCodeOf([&] { f.engine.CompactBlock(ours.data(), aResize, aNewSize); });
        const bool accepted = ReferenceCompact(theirs, h, aResize, aNewSize);
        ASSERT_EQ(code, accepted ? 0u : nxeCorruptFile);
        ASSERT_EQ(ours, theirs) << "resize " << aResize << " to " << aNewSize;
        ++packed;
        moved += accepted && ours != aBlock;
        refused += !accepted;
      };
      auto randomSize = [&]() -> uint16_t {
        // Most sizes stay at or below bs/16 + 8 so many segments fit; one in 16 may reach the
        // largest segment.
        const uint32_t cap = rng() % 16 == 0 ? largest : std::min(largest, bs / 16 + 8);
        return static_cast<uint16_t>(rng() % (cap + 1));
      };
      auto randomBytes = [&](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
      };
      auto any = [&] { return std::next(live.begin(), static_cast<long>(rng() % live.size())); };
      // The live segment that sits highest, where the data ends.
      auto highest = [&] {
        // Picks the slot whose entry is the highest offset.
        auto best = live.begin();
        for (auto it = live.begin(); it != live.end(); ++it)
          if (f.View().Entry(it->first) > f.View().Entry(best->first)) best = it;
        return best;
      };
      auto freeOne = [&](std::map<uint32_t, uint16_t>::iterator it) {
        f.engine.FreeSegment(f.block.data(), it->first);
        live.erase(it);
      };
      for (int step = 0; step < steps; ++step) {
        const uint32_t op = rng() % 20;
        if (op < 8 || live.empty()) {
          const uint16_t size = randomSize();
          // The block is first packed on copies, as an allocation might pack it.
          ASSERT_NO_FATAL_FAILURE(compare(f.block, 0, 0)) << "step " << step;
          TnxSegmentRef s = 0;
          uint8_t* p = f.engine.AllocSegment(f.block.data(), size, s);
          if (p != nullptr) {
            randomBytes(p, size);
            live[s] = size;
          } else if (!live.empty()) {
            freeOne(any());
          }
        } else if (op < 12) {
          freeOne(any());
        } else if (op < 17) {
          // One growth in three picks the segment that ends the data, which can grow in place into
          // the tail.
          const auto it = rng() % 3 == 0 ? highest() : any();
          const uint16_t old = it->second;
          // A third of the resizes shrink; the rest grow by 1 to 64 bytes, capped at the largest
          // segment.
          const uint16_t n = rng() % 3 == 0 ? static_cast<uint16_t>(rng() % (old + 1u))
                                            : static_cast<uint16_t>(std::min<uint32_t>(largest, old + 1 + rng() % 64));
          // Only growth may need a packing with the segment resized, so only growth is compared.
          if (n > old) {
            ASSERT_NO_FATAL_FAILURE(compare(f.block, it->first, n)) << "step " << step;
          }
          uint8_t* p = f.engine.ReAllocSegment(f.block.data(), n, it->first);
          if (p == nullptr) continue;
          if (n > old) randomBytes(p + old, n - old);
          it->second = n;
        } else if (op < 19 || live.empty()) {
          // A forced packing, now and then with a segment grown or shrunk.
          uint32_t resize = 0;
          uint16_t n = 0;
          if (!live.empty() && rng() % 2 == 0) {
            const auto it = rng() % 3 == 0 ? highest() : any();
            resize = it->first;
            n = rng() % 2 ? static_cast<uint16_t>(rng() % (it->second + 1u))
                          : static_cast<uint16_t>(std::min<uint32_t>(largest, it->second + rng() % 128));
          }
          ASSERT_NO_FATAL_FAILURE(compare(f.block, resize, n)) << "step " << step;
          // The real block is packed through the engine only. A refused forced packing, such as
          // growth beyond the room, leaves both the block and the recorded size as they were.
          if (BlockHeapCodeOf([&] { f.engine.CompactBlock(f.block.data(), resize, n); }) == 0 && resize != 0)
            live[resize] = n;
        } else {
          // A damaged copy: an entry moved onto another segment or into a
          // gap, or a size word changed.
          std::vector<uint8_t> damaged = f.block;
          // This branch runs only with live segments, so the slot count is at least 1.
          const uint32_t c = f.View().Count();
          for (int hits = 1 + static_cast<int>(rng() % 2); hits > 0; --hits) {
            const uint32_t s = 1 + static_cast<uint32_t>(rng() % c);
            const uint32_t entry = f.View().Entry(s);
            const uint32_t other = f.View().Entry(1 + static_cast<uint32_t>(rng() % c));
            switch (rng() % 3) {
              // Case 0 points the slot at another slot's offset, and case 1 shifts it by up to 32
              // bytes while keeping 4-alignment. The default rewrites a live segment's size word.
              case 0: platform::StoreU16(damaged.data() + bs - 6 - 2 * s, static_cast<uint16_t>(other & ~3u)); break;
              case 1: platform::StoreU16(damaged.data() + bs - 6 - 2 * s, static_cast<uint16_t>((entry + 4 * (rng() % 9)) & ~3u)); break;
              default:
                if ((entry & 3) == 0) platform::StoreU16(damaged.data() + entry, static_cast<uint16_t>(rng() % (bs / 8 + 1)));
                break;
            }
          }
          // The damaged copy is packed either plainly or with a random slot resized to under 64
          // bytes; the real block is not touched.
          ASSERT_NO_FATAL_FAILURE(compare(damaged, rng() % 2 ? any()->first : 0, static_cast<uint16_t>(rng() % 64)))
              << "step " << step;
        }
      }
      // The walk packed many layouts that moved something, and met refusals.
      EXPECT_GT(moved, packed / 8) << packed;
      EXPECT_GT(refused, 0) << packed;
    }
  }
}

TEST(BlockHeapTest, WalksVisitLiveSlotsInOrder) {
  BlockHeapFixture f(4096, 16);
  // Slot i holds i bytes, 1 to 6.
  for (int i = 1; i <= 6; ++i) f.Alloc(static_cast<uint16_t>(i), 0);
  f.engine.FreeSegment(f.block.data(), 2);
  f.engine.FreeSegment(f.block.data(), 6);
  f.engine.FreeSegment(f.block.data(), 4);
  f.engine.CompactBlock(f.block.data(), 0, 0);  // 2 and 4 free, 6 gone
  f.engine.FreeSegment(f.block.data(), 3);      // deleted, not yet free
  std::vector<uint32_t> forward, backward;
  uint16_t size = 0;
  // The forward walk starts from 0 and the backward one from 0xFFFFFFFF, with the reference
  // updated to each slot visited; free and deleted slots are skipped.
  TnxSegmentRef s = 0;
  while (f.engine.GetNextSegment(f.block.data(), s, size) != nullptr) forward.push_back(s);
  s = 0xFFFFFFFFu;
  while (f.engine.GetPrevSegment(f.block.data(), s, size) != nullptr) backward.push_back(s);
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(backward, (std::vector<uint32_t>{5, 1}));
}

TEST(BlockHeapTest, ResizeInPlaceAndRecoverableCount) {
  BlockHeapFixture f(4096, 16);
  f.Alloc(100, 1);  // unit 104
  f.Alloc(101, 2);  // unit 104: 3 bytes of padding
  const std::vector<uint8_t> before = f.block;
  // 102 bytes still fit the 104-byte unit, so the resize stays in place.
  uint8_t* p = f.engine.ReAllocSegment(f.block.data(), 102, 2);
  ASSERT_NE(p, nullptr);
  // Only the size word changed.
  std::vector<uint8_t> expect = before;
  // Slot 2's size word is at 20 + 104.
  platform::StoreU16(expect.data() + 20 + 104, 102);
  EXPECT_EQ(f.block, expect);
  // Shrinking counts whole units only and moves nothing.
  ASSERT_EQ(f.engine.ReAllocSegment(f.block.data(), 40, 1), f.block.data() + 22);
  EXPECT_EQ(f.View().Recoverable(), 104u - 44u);
  // The event reports 8 bytes less than the stored recoverable count, and the free space is the
  // tail plus that reported amount.
  EXPECT_EQ(f.lastRecoverable, 60 - 8);
  EXPECT_EQ(f.engine.GetFreespace(f.block.data()), f.View().TailSize() + 60 - 8);
  f.engine.ReAllocSegment(f.block.data(), 39, 1);  // same unit
  EXPECT_EQ(f.View().Recoverable(), 60u);
  // Growing the last segment into the tail keeps it where it is.
  const uint32_t tail = f.View().TailSize();
  // Slot 2 ends the data, so its unit grows from 104 to 304 bytes into the tail, and its data
  // stays at 126.
  uint8_t* q = f.engine.ReAllocSegment(f.block.data(), 300, 2);
  EXPECT_EQ(q, f.block.data() + 20 + 104 + 2);
  EXPECT_EQ(f.View().TailSize(), tail - (304 - 104));
  EXPECT_EQ(q[0], 2);
  // Growing a segment in the middle moves it into the tail.
  uint8_t* m = f.engine.ReAllocSegment(f.block.data(), 200, 1);
  EXPECT_EQ(m, f.block.data() + 20 + 104 + 304 + 2);
  EXPECT_EQ(m[38], 1);
  EXPECT_EQ(f.View().Recoverable(), 60u + 44u);  // the shrunk unit is left behind
}

TEST(BlockHeapTest, BadReferencesAreRefusedAndChangeNothing) {
  BlockHeapFixture f(4096, 16);
  f.Alloc(8, 1);
  f.Alloc(8, 2);
  f.Alloc(8, 3);
  f.engine.FreeSegment(f.block.data(), 3);
  f.engine.CompactBlock(f.block.data(), 0, 0);  // 3 leaves the directory
  f.Alloc(8, 3);                                // slot 3 again
  f.engine.FreeSegment(f.block.data(), 1);
  f.engine.FreeSegment(f.block.data(), 3);
  f.engine.CompactBlock(f.block.data(), 0, 0);  // 1 free, 3 gone
  f.Alloc(8, 4);                                // takes 1
  f.Alloc(8, 5);                                // 3
  f.engine.FreeSegment(f.block.data(), 3);      // 3 deleted
  f.Alloc(8, 6);                                // 4
  f.engine.FreeSegment(f.block.data(), 4);
  f.engine.CompactBlock(f.block.data(), 0, 0);  // 3 free, 4 gone
  // The directory holds two slots here, so the next allocation extends it with slot 3, which is
  // then deleted.
  ASSERT_EQ(f.View().Count(), 2u);
  f.Alloc(8, 7);  // 3
  f.engine.FreeSegment(f.block.data(), 3);
  const std::vector<uint8_t> before = f.block;
  struct Case {
    TnxSegmentRef ref;
    uint32_t code;
    std::u16string getText;
  };
  uint16_t size = 0;
  // Slot 0 and slot 4, past the directory, are invalid. 0x00010002 has bits above the 16-bit mask
  // set, and the message prints the whole number.
  for (const Case& c : {Case{0, nxeInvalidSegmentNumber, u"invalid segment number (0)"},
                        Case{4, nxeInvalidSegmentNumber, u"invalid segment number (4)"},
                        Case{0x00010002u, nxeInvalidSegmentNumber, u"invalid segment number (65538)"},
                        Case{3, nxeSegmentHasBeenDeleted, u"segment deleted (3)"}}) {
    std::u16string text;
    EXPECT_EQ(BlockHeapCodeOf([&] { f.engine.GetSegment(f.block.data(), c.ref, size); }, &text), c.code);
    EXPECT_EQ(text, c.getText);
    EXPECT_EQ(BlockHeapCodeOf([&] { f.engine.ReAllocSegment(f.block.data(), 9, c.ref); }), c.code);
    EXPECT_EQ(BlockHeapCodeOf([&] { f.engine.FreeSegment(f.block.data(), c.ref); }, &text), c.code);
    // Freeing a deleted slot words its message differently from reading it.
    if (c.code == nxeSegmentHasBeenDeleted) {
      EXPECT_EQ(text, u"segment already deleted (3)");
    }
    // No refused call changes a byte of the block.
    EXPECT_EQ(f.block, before);
  }
}

// Damage to the block layout: each gives 8962 and leaves the block alone.
TEST(BlockHeapTest, DamagedBlocksGive8962) {
  struct Case {
    const char* what;
    uint32_t offset;  // from the block end when fromEnd
    bool fromEnd;
    uint16_t value;
  };
  const uint32_t bs = 4096;
  for (const Case& c : {Case{"slot count over the data area", 2, true, 2040},
                        Case{"live count above C", 16, false, 9},
                        Case{"free head above C", 4, true, 5},
                        Case{"recoverable beyond the area", 6, true, 4070},
                        Case{"entry inside the header", 8, true, 8},
                        Case{"entry in the directory", 8, true, 4084},
                        Case{"size word past the directory", 20, false, 4070},
                        Case{"tail pointer unaligned", 12, true, 102},
                        Case{"tail size past the directory", 12, true, 40}}) {
    BlockHeapFixture f(bs, 16);
    f.Alloc(30, 1);  // slot 1 at 20
    f.Alloc(30, 2);  // slot 2 at 52; tail at 84
    // For this case the tail's own size word at 84 is made too large, and the tail pointer is left
    // alone.
    if (std::string(c.what) == "tail size past the directory") {
      platform::StoreU16(f.block.data() + 84, 4000);
    } else {
      // Offsets marked fromEnd count back from the block end: 2 is the slot count, 4 the free
      // head, 6 the recoverable count, 8 slot 1's entry and 12 the tail pointer below a two-slot
      // directory. Offset 16 is the live count at h - 4, and 20 is slot 1's size word.
      platform::StoreU16(f.block.data() + (c.fromEnd ? bs - c.offset : c.offset), c.value);
    }
    const std::vector<uint8_t> before = f.block;
    std::u16string text;
    uint16_t size = 0;
    TnxSegmentRef s = 0;
    // The first call that throws decides the code and message, and the block must still match its
    // damaged copy.
    const uint32_t code = BlockHeapCodeOf(
        [&] {
          f.engine.GetSegment(f.block.data(), 1, size);
          f.engine.GetSegment(f.block.data(), 2, size);
          f.engine.AllocSegment(f.block.data(), 10, s);
          f.engine.CompactBlock(f.block.data(), 0, 0);
        },
        &text);
    EXPECT_EQ(code, nxeCorruptFile) << c.what;
    EXPECT_EQ(text, u"Damaged heap block [heap.nx1, block 77]") << c.what;
    EXPECT_EQ(f.block, before) << c.what;
  }
  // A free-slot chain that loops is found by the compaction.
  BlockHeapFixture f(bs, 16);
  for (int i = 0; i < 4; ++i) f.Alloc(8, 1);
  f.engine.FreeSegment(f.block.data(), 1);
  f.engine.FreeSegment(f.block.data(), 2);
  f.engine.CompactBlock(f.block.data(), 0, 0);
  // Slot 2's entry is made to point back to slot 1, which already links to 2.
  platform::StoreU16(f.block.data() + bs - 6 - 2 * 2, (1 << 2) | 2);  // 2 -> 1 -> 2
  const std::vector<uint8_t> before = f.block;
  EXPECT_EQ(BlockHeapCodeOf([&] { f.engine.CompactBlock(f.block.data(), 0, 0); }), nxeCorruptFile);
  EXPECT_EQ(f.block, before);
}

// The model: slot -> bytes, against random operations on every usable size.
TEST(BlockHeapModelTest, ContentsAndSlotsSurviveEveryOperation) {
  // Every block size from 4092 up, each with both header sizes.
  const std::vector<uint32_t> sizes{4092, 4096, 8188, 8192, 16380, 16384, 32764, 32768, 65532, 65536};
  const int stepsPerConfig = testing::TestSize(3000, 50000);
  std::mt19937 rng(69);
  for (uint32_t bs : sizes) {
    for (uint16_t header : {uint16_t{16}, uint16_t{24}}) {
      SCOPED_TRACE("block " + std::to_string(bs) + " header " + std::to_string(header));
      BlockHeapFixture f(bs, header);
      const uint32_t h = f.engine.bheHeaderSize;
      // The model maps each live slot to its expected bytes.
      std::map<uint32_t, std::vector<uint8_t>> model;
      auto randomSize = [&]() -> uint16_t {
        const uint32_t r = rng() % 100;
        // 85 in 100 sizes are at most 400 bytes, 12 reach up to 4064 or the largest segment, and 3
        // lie within 8 bytes below the largest.
        if (r < 85) return static_cast<uint16_t>(rng() % 401);
        if (r < 97) return static_cast<uint16_t>(rng() % (std::min<uint32_t>(f.engine.bbheMaxSegmentSize, 4064) + 1));
        return static_cast<uint16_t>(f.engine.bbheMaxSegmentSize - rng() % 8);
      };
      // Fills the model bytes from index from on with random values and copies them into the
      // segment, leaving earlier bytes as they are.
      auto fill = [&](uint8_t* p, std::vector<uint8_t>& bytes, size_t from) {
        for (size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(rng());
        if (bytes.size() > from) std::memcpy(p + from, bytes.data() + from, bytes.size() - from);
      };
      auto check = [&](uint32_t s) {
        uint16_t size = 0;
        const uint8_t* p = f.engine.GetSegment(f.block.data(), s, size);
        ASSERT_EQ(size, model[s].size()) << "slot " << s;
        if (size > 0) {
          ASSERT_EQ(std::memcmp(p, model[s].data(), size), 0) << "slot " << s;
        }
      };
      auto checkAll = [&] {
        for (auto& [s, bytes] : model) check(s);
        // The live count at h - 4 must equal the number of live slots.
        ASSERT_EQ(LoadU16(f.block.data() + h - 4), model.size());
      };
      // After a packing, the layout follows from the model alone.
      auto compactAndCheck = [&] {
        const std::vector<uint8_t> expected = PlainPack(f.block, h, 0, 0);
        f.engine.CompactBlock(f.block.data(), 0, 0);
        ASSERT_EQ(f.block, expected);
        const BlockView v = f.View();
        // After packing, the directory ends at the highest live slot, and the tail, computed as in
        // PlainPack, is the whole free space; an empty block has bs - h - 12.
        const uint32_t c = model.empty() ? 0 : model.rbegin()->first;
        ASSERT_EQ(v.Count(), c);
        ASSERT_EQ(v.Recoverable(), 0u);
        uint32_t w = h;
        for (auto& [s, bytes] : model) w += Unit(static_cast<uint32_t>(bytes.size()));
        const uint32_t d = bs - 8 - 2 * c;
        const uint32_t tail = (w + 6 >= d || d - w - 2 <= 4) ? 0 : d - w - 4;
        ASSERT_EQ(f.engine.GetFreespace(f.block.data()), c == 0 ? bs - h - 12 : tail);
        std::vector<uint32_t> chain, holes;
        // The free chain, walked with at most c + 1 steps, must list exactly the slots up to c
        // that hold no segment, in ascending order.
        for (uint32_t s = v.FreeHead(), n = 0; s != 0 && n <= c; s = v.Entry(s) >> 2, ++n) chain.push_back(s);
        for (uint32_t s = 1; s <= c; ++s)
          if (!model.count(s)) holes.push_back(s);
        ASSERT_EQ(chain, holes);
        checkAll();
      };
      for (int step = 0; step < stepsPerConfig; ++step) {
        const uint32_t op = rng() % 100;
        if (op < 45 || model.empty()) {
          const uint16_t size = randomSize();
          const BlockView v = f.View();
          // Head, slot count and lowest hole are taken before the call, to check where the new
          // segment lands.
          const uint32_t head = v.FreeHead(), count = v.Count();
          uint32_t lowestHole = 0;
          for (uint32_t s = 1; s <= count && lowestHole == 0; ++s)
            if (!model.count(s)) lowestHole = s;
          TnxSegmentRef s = 0;
          uint8_t* p = f.engine.AllocSegment(f.block.data(), size, s);
          if (p == nullptr) {
            ASSERT_EQ(s, 0u);
            // One packing must decide: room after it means success.
            compactAndCheck();
            // fits is read after the packing: an allocation succeeds exactly when a tail exists
            // and holds at least size bytes.
            const bool fits = f.View().TailPointer() != 0 && f.View().TailSize() >= size;
            p = f.engine.AllocSegment(f.block.data(), size, s);
            ASSERT_EQ(p != nullptr, fits);
            if (p == nullptr) continue;
          } else {
            const uint32_t maxLive = model.empty() ? 0 : model.rbegin()->first;
            // A new slot is the free head, one past the directory, the lowest hole, or one past
            // the highest live slot.
            ASSERT_TRUE(s == head || s == count + 1 || s == lowestHole || s == maxLive + 1) << s;
          }
          ASSERT_EQ(model.count(s), 0u);
          auto& bytes = model[s];
          bytes.resize(size);
          fill(p, bytes, 0);
          // The last event reports the live count.
          ASSERT_EQ(f.lastCount, model.size());
        } else if (op < 70) {
          auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
          const uint32_t s = it->first;
          const uint32_t before = f.View().Recoverable();
          uint32_t unit = Unit(static_cast<uint32_t>(it->second.size()));
          const uint32_t p = f.View().Entry(s);
          // A segment whose unit would reach past the directory counts 4 bytes less when freed.
          if (p + unit > bs - 8 - 2 * f.View().Count()) unit -= 4;
          f.engine.FreeSegment(f.block.data(), s);
          model.erase(it);
          const uint32_t rec = f.View().Recoverable();
          ASSERT_EQ(rec, before + unit);
          // The reported recoverable value is the stored one less at most 8, and the free space
          // adds it to the tail.
          ASSERT_EQ(f.lastRecoverable, rec - std::min(8u, rec));
          ASSERT_EQ(f.engine.GetFreespace(f.block.data()), f.View().TailSize() + rec - std::min(8u, rec));
        } else if (op < 96) {
          auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
          const uint32_t s = it->first;
          const size_t old = it->second.size();
          uint16_t n;
          switch (rng() % 3) {
            // Each resize either shrinks, grows by under 8 bytes, or takes any size from
            // randomSize.
            case 0: n = static_cast<uint16_t>(rng() % (old + 1)); break;
            case 1: n = static_cast<uint16_t>(old + rng() % 8); break;
            default: n = randomSize(); break;
          }
          const std::vector<uint8_t> before = f.block;
          uint8_t* p = f.engine.ReAllocSegment(f.block.data(), n, s);
          if (p == nullptr) {
            // A refused resize leaves every byte of the block as it was.
            ASSERT_EQ(f.block, before);
            continue;
          }
          // The bytes both sizes share must survive the resize, wherever the segment ends up.
          if (std::min<size_t>(old, n) > 0) {
            ASSERT_EQ(std::memcmp(p, it->second.data(), std::min<size_t>(old, n)), 0);
          }
          it->second.resize(n);
          fill(p, it->second, std::min<size_t>(old, n));
          check(s);
        } else if (op < 98) {
          compactAndCheck();
        } else {
          // Packing with a segment grown, as a growth without room does.
          auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
          const uint32_t c = model.rbegin()->first;
          uint32_t used = 0;
          for (auto& [s, bytes] : model) used += Unit(static_cast<uint32_t>(bytes.size()));
          // Rounding the grown unit up may take 3 bytes more.
          const uint32_t room = std::max<int64_t>(int64_t{bs} - 8 - 2 * c - h - used - 3, 0);
          const uint32_t old = static_cast<uint32_t>(it->second.size());
          // Growth is up to 600 bytes within the room; the grown bytes read as zero, as PlainPack
          // leaves them.
          const uint16_t n = static_cast<uint16_t>(old + rng() % (std::min<uint32_t>(room, 600) + 1));
          const std::vector<uint8_t> expected = PlainPack(f.block, h, it->first, n);
          f.engine.CompactBlock(f.block.data(), it->first, n);
          ASSERT_EQ(f.block, expected);
          it->second.resize(n, 0);
          checkAll();
        }
        // Every 64 steps all slots are checked, besides the check at the end.
        if (step % 64 == 0) checkAll();
      }
      checkAll();
    }
  }
}

// Damaged blocks under every operation: only the three codes, never a
// read or write outside the block (run under the sanitizers).
TEST(BlockHeapDamageTest, MutatedBlocksGiveOnlyTheirCodes) {
  const int rounds = testing::TestSize(3000, 30000);
  std::mt19937 rng(4242);
  std::map<uint32_t, int> seen;
  for (int round = 0; round < rounds; ++round) {
    // Alternates a 4096-byte and an 8188-byte block, and uses the 24-byte header every third
    // round.
    const uint32_t bs = round % 2 ? 4096 : 8188;
    BlockHeapFixture f(bs, round % 3 ? 16 : 24);
    // Up to 39 allocations of under 300 bytes, with random frees and occasional packings, build a
    // varied layout first.
    const int fills = static_cast<int>(rng() % 40);
    std::vector<TnxSegmentRef> slots;
    for (int i = 0; i < fills; ++i) {
      const TnxSegmentRef s = f.Alloc(static_cast<uint16_t>(rng() % 300), 0x5A);
      if (s) slots.push_back(s);
      if (!slots.empty() && rng() % 3 == 0) {
        TnxSegmentRef victim = slots[rng() % slots.size()];
        // A free that throws leaves the slot in the list.
        if (BlockHeapCodeOf([&] { f.engine.FreeSegment(f.block.data(), victim); }) == 0)
          slots.erase(std::find(slots.begin(), slots.end(), victim));
      }
      if (rng() % 10 == 0) f.engine.CompactBlock(f.block.data(), 0, 0);
    }
    const int hits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < hits; ++i) {
      // Mostly the directory end and the header, where the layout lives.
      const uint32_t r = rng() % 3;
      // One hit in three lands in the last 96 bytes, one in the first 64, and one anywhere.
      const uint32_t at = r == 0 ? bs - 1 - rng() % 96 : r == 1 ? rng() % 64 : rng() % bs;
      f.block[at] = static_cast<uint8_t>(rng());
    }
    for (int op = 0; op < 12; ++op) {
      uint16_t size = 0;
      // Most references are slot numbers under 48; one in eight is a random 32-bit value.
      TnxSegmentRef s = rng() % 8 == 0 ? rng() : rng() % 48;
      const uint32_t code = BlockHeapCodeOf([&] {
        switch (rng() % 8) {
          case 0: f.engine.GetSegment(f.block.data(), s, size); break;
          case 1: f.engine.AllocSegment(f.block.data(), static_cast<uint16_t>(rng() % 600), s); break;
          case 2: f.engine.ReAllocSegment(f.block.data(), static_cast<uint16_t>(rng() % 1200), s); break;
          case 3: f.engine.FreeSegment(f.block.data(), s); break;
          case 4: f.engine.CompactBlock(f.block.data(), rng() % 2 ? s : 0, static_cast<uint16_t>(rng() % 64)); break;
          case 5: while (f.engine.GetNextSegment(f.block.data(), s, size) != nullptr) {} break;
          case 6: s = 0xFFFFFFFFu; while (f.engine.GetPrevSegment(f.block.data(), s, size) != nullptr) {} break;
          default: f.engine.GetFreespace(f.block.data()); break;
        }
      });
      // Whatever the damage, each call returns normally or throws one of these three error codes.
      ASSERT_TRUE(code == 0 || code == nxeInvalidSegmentNumber || code == nxeSegmentHasBeenDeleted ||
                  code == nxeCorruptFile)
          << code;
      ++seen[code];
    }
  }
  // The run reaches every outcome, so it is not passing by doing nothing.
  for (uint32_t code : {0u, nxeInvalidSegmentNumber, nxeSegmentHasBeenDeleted, nxeCorruptFile})
    EXPECT_GT(seen[code], 0) << code;
}

}  // namespace
}  // namespace revurov
