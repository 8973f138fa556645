/*
 * Tests a handler that stores a set of bit numbers in one BLOB: a four-byte count of set bits,
 * least significant byte first, then a bitmap in which bit n is bit n % 8 of byte 4 + n / 8.
 * Bytes, CountBytes and Layout build that expected form, and the fixture reaches the handler, the
 * transaction and the raw BLOB bytes through one TFulltextTable. The tests check creation and
 * growth, deletion when the last bit is cleared, and refusals with nxeKeyViolation that leave
 * inconsistent stored bytes as they were. They also run random operations against a std::set
 * model, feed in mutated bytes, check cleanup when a write raises inside CreateNew, and check the
 * two streams that collect bytes across several writes.
 */
#include "server/engines/bit_array_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "server/engines/startup.h"
#include "storage/engines/segmented_blob_engine.h"
#include "support/fulltext_table.h"
#include "support/storage_fixture.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ErrorCodeOf;
using testing::TestSize;
using testing::TFulltextShape;
using testing::TFulltextTable;

// Each value is cast to char, so only its low eight bits reach the string; 0xFF is one byte, as
// the stored BLOB has it.
std::string Bytes(std::initializer_list<int> aBytes) {
  std::string s;
  for (int b : aBytes) s += static_cast<char>(b);
  return s;
}

// The count as four bytes, least significant first: 2 gives {2, 0, 0, 0} and 0x12345678 gives
// {0x78, 0x56, 0x34, 0x12}.
std::string CountBytes(uint32_t aCount) {
  return Bytes({static_cast<int>(aCount & 0xFF), static_cast<int>((aCount >> 8) & 0xFF),
                static_cast<int>((aCount >> 16) & 0xFF), static_cast<int>(aCount >> 24)});
}

// The stored form of a set of bits in a BLOB of aLength bytes.
void LayoutInto(std::string& aOut, const std::set<uint32_t>& aBits, uint32_t aLength) {
  // The count is written first and resize pads with zeros up to aLength. Every bit then ORs its
  // mask into byte 4 + bit / 8: bit 100 sets mask 1 << 4 = 16 in byte 16. Callers must pass an
  // aLength of at least 4 + largest bit / 8 + 1.
  aOut = CountBytes(static_cast<uint32_t>(aBits.size()));
  aOut.resize(aLength, '\0');
  for (uint32_t bit : aBits) aOut[4 + bit / 8] = static_cast<char>(aOut[4 + bit / 8] | (1 << (bit % 8)));
}
// A copying wrapper; the random test calls LayoutInto directly so that it can reuse one buffer.
std::string Layout(const std::set<uint32_t>& aBits, uint32_t aLength) {
  std::string s;
  LayoutInto(s, aBits, aLength);
  return s;
}

// Each test gets a fresh table. table is declared before handler, so it is already built when the
// reference is bound from it.
class BitArrayStorageTest : public ::testing::Test {
protected:
  TFulltextTable table;
  TnxBaseBitArrayStorageHandlerTableEngine& handler = table.Handler();
  TnxBaseTransaction& Trans() { return table.Trans(); }
  // Any nonzero answer from GetBlobLength, or any EnxBaseException it raises, counts as the BLOB
  // being gone.
  bool Exists(TnxBitArrayRef aRef) {
    uint32_t length = 0;
    try {
      return table.Blobs().GetBlobLength(&Trans(), aRef, {}, length) == 0;
    } catch (const EnxBaseException&) {
      return false;
    }
  }
};

// Length is 4 + bit / 8 + 1. Bit 0 gives 5 bytes, with count 1 and byte 0x01. Bit 9 gives 6 bytes:
// byte 4 is zero and byte 5 holds 1 << 1 = 2. Two creations give two different refs.
TEST_F(BitArrayStorageTest, CreateNewStoresTheCountAndOneBit) {
  const TnxBitArrayRef zero = handler.CreateNew(Trans(), 0);
  EXPECT_EQ(table.RawBytes(zero), Bytes({1, 0, 0, 0, 1}));
  const TnxBitArrayRef nine = handler.CreateNew(Trans(), 9);
  EXPECT_EQ(table.RawBytes(nine), Bytes({1, 0, 0, 0, 0, 2}));
  EXPECT_NE(zero, nine);
}

// Bit 100 lies past the 5-byte array, so the BLOB grows to 4 + 12 + 1 = 17 bytes. The count rises
// to 2, bytes 5..15 are zero, and byte 16 holds 1 << 4 = 16.
TEST_F(BitArrayStorageTest, SetBitPastTheEndGrowsWithZeros) {
  const TnxBitArrayRef ref = handler.CreateNew(Trans(), 0);
  handler.SetBit(Trans(), ref, 100);
  const std::string bytes = table.RawBytes(ref);
  ASSERT_EQ(bytes.size(), 17u);
  EXPECT_EQ(bytes.substr(0, 5), Bytes({2, 0, 0, 0, 1}));
  EXPECT_EQ(bytes.substr(5, 11), std::string(11, '\0'));
  EXPECT_EQ(bytes[16], 16);
  // Inside the array nothing grows.
  handler.SetBit(Trans(), ref, 3);
  // Bit 3 sits in byte 4, which becomes 0x09. The length stays 17 and the count becomes 3.
  EXPECT_EQ(table.RawBytes(ref), Layout({0, 3, 100}, 17));
}

// Bit 40 made the BLOB 4 + 5 + 1 = 10 bytes long. Clearing it keeps those 10 bytes and returns
// false. Clearing bit 12, the last one, returns true and removes the BLOB.
TEST_F(BitArrayStorageTest, ClearingTheLastSetBitDeletesTheArray) {
  const TnxBitArrayRef ref = handler.CreateNew(Trans(), 12);
  handler.SetBit(Trans(), ref, 40);
  EXPECT_FALSE(handler.ClearBit(Trans(), ref, 40));
  EXPECT_EQ(table.RawBytes(ref), Layout({12}, 10));
  EXPECT_TRUE(handler.ClearBit(Trans(), ref, 12));
  EXPECT_FALSE(Exists(ref));
}

// Every refusal comes before the first write: the array stays as it was.
TEST_F(BitArrayStorageTest, InconsistenciesAnswer9729AndChangeNothing) {
  // Each stored form disagrees with the call or with itself. A set bit is set again, a clear bit
  // is cleared, a bit at or past the end is cleared, the count is 0, or the count exceeds the 8
  // bits one byte can hold. The count can also already equal 8 while the call tries to set another
  // bit, or the BLOB can be shorter than the four count bytes.
  struct Case {
    const char* name;
    std::string stored;  // written over a fresh array of bit 0 (5 bytes), then cut to its size
    bool set;            // SetBit, else ClearBit
    uint32_t bit;
  } cases[] = {
      {"set a set bit", Layout({0, 3}, 5), true, 3},
      {"clear a clear bit, count 1", Layout({0}, 5), false, 1},
      {"clear a clear bit, count 2", Layout({0, 3}, 6), false, 9},
      {"clear at the end", Layout({0}, 5), false, 8},
      {"clear past the end", Layout({0}, 5), false, 1000},
      {"count 0", CountBytes(0) + Bytes({1}), true, 4},
      {"count 0 on clear", CountBytes(0) + Bytes({1}), false, 0},
      {"count beyond the bits", CountBytes(9) + Bytes({0xFF}), false, 0},
      {"count at the bits, set inside", CountBytes(8) + Bytes({0x7F}), true, 7},
      {"count of a huge array", CountBytes(0xFFFFFFFF) + Bytes({1}), true, 1000},
      {"three bytes", Bytes({1, 0, 0}), true, 0},
      {"three bytes on clear", Bytes({1, 0, 0}), false, 0},
      {"empty", std::string(), true, 5},
  };
  // Every case starts from a fresh array that is truncated to zero bytes and then rewritten.
  // c.stored is therefore the whole BLOB, and the empty case really is a zero-length BLOB. The
  // ASSERT confirms that the raw write took before the call is judged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TnxBitArrayRef ref = handler.CreateNew(Trans(), 0);
    table.Blobs().Truncate(Trans(), ref, 0);
    if (!c.stored.empty()) table.WriteRaw(ref, 0, c.stored);
    const std::string before = table.RawBytes(ref);
    ASSERT_EQ(before, c.stored);
    // ErrorCodeOf yields the code of what the call raised. The bytes must then match the snapshot
    // taken before the call.
    const uint32_t code = ErrorCodeOf([&] {
      if (c.set)
        handler.SetBit(Trans(), ref, c.bit);
      else
        handler.ClearBit(Trans(), ref, c.bit);
    });
    EXPECT_EQ(code, nxeKeyViolation);
    EXPECT_EQ(table.RawBytes(ref), before);
  }
}

// Setting bit 5 twice is the simplest refusal. The catch names the handler's own exception class,
// so an exception of any other class escapes and fails the test.
TEST_F(BitArrayStorageTest, RefusalsComeInTheHandlersOwnClass) {
  const TnxBitArrayRef ref = handler.CreateNew(Trans(), 5);
  try {
    handler.SetBit(Trans(), ref, 5);
    FAIL() << "no exception";
  } catch (const EnxSimpleBitArrayStorageHandlerTableEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeKeyViolation);
  }
}

// Random CreateNew, SetBit and ClearBit over 100 arrays against a set of
// bits per array; after every step the touched array's bytes are exactly
// the reference layout (count, zero gaps, growth only past the end). Clears
// slightly outweigh sets, so arrays keep emptying, going and coming back.
TEST_F(BitArrayStorageTest, RandomOperationsKeepTheReferenceLayout) {
  // The model of one array: its ref, whether its BLOB exists, its set bits, and its expected byte
  // length, which only ever grows.
  struct Model {
    TnxBitArrayRef ref = 0;
    bool exists = false;
    std::set<uint32_t> bits;
    uint32_t length = 0;
  };
  std::vector<Model> arrays(100);
  // A fixed seed makes a failing step number reproducible.
  std::mt19937 rng(20261210);
  const int steps = TestSize(20000, 1000000);
  // 90% of bits fall below 512, 9.8% below 8192, and 0.2% below 524288. The rare large bits grow
  // an array to as much as 4 + 65535 + 1 = 65540 bytes.
  auto randomBit = [&] {
    const uint32_t r = rng() % 1000;
    if (r < 900) return static_cast<uint32_t>(rng() % 512);
    if (r < 998) return static_cast<uint32_t>(rng() % 8192);
    return static_cast<uint32_t>(rng() % 524288);
  };
  // Picks a uniformly random member of m.bits. It is only called on existing arrays, whose sets
  // are never empty because clearing the last bit deletes the array.
  auto anyBit = [&](const Model& m) { return *std::next(m.bits.begin(), static_cast<long>(rng() % m.bits.size())); };
  // Reused, so that large arrays cost no allocation per step.
  testing::TStringStream stored;
  std::string expected;
  // Reads the whole BLOB into the reused stream and compares it to the reference layout. A nonzero
  // answer from either read call counts as a mismatch.
  auto check = [&](const Model& m) {
    LayoutInto(expected, m.bits, m.length);
    uint32_t length = 0;
    stored.Bytes.clear();
    if (table.Blobs().GetBlobLength(&Trans(), m.ref, {}, length) != 0 ||
        table.Blobs().Read(&Trans(), m.ref, 0, length, {}, stored) != 0)
      return false;
    return stored.Bytes == expected;
  };
  int refused = 0, deleted = 0;
  for (int step = 0; step < steps; ++step) {
    // A missing array is always recreated. Otherwise op 0..44 sets a bit (0..4 an already set one,
    // which is refused), op 45..94 clears an existing bit, and op 95..99 clears a random bit,
    // which is refused unless it happens to be set.
    Model& m = arrays[rng() % arrays.size()];
    const uint32_t op = rng() % 100;
    if (!m.exists) {
      const uint32_t bit = randomBit();
      m.ref = handler.CreateNew(Trans(), bit);
      m.exists = true;
      m.bits = {bit};
      // For example, bit 9 gives 4 + 1 + 1 = 6 bytes.
      m.length = 4 + bit / 8 + 1;
    } else if (op < 45) {
      // A set bit now and then, refused.
      const uint32_t bit = op < 5 ? anyBit(m) : randomBit();
      if (m.bits.count(bit)) {
        ASSERT_EQ(ErrorCodeOf([&] { handler.SetBit(Trans(), m.ref, bit); }), nxeKeyViolation);
        ++refused;
      } else {
        handler.SetBit(Trans(), m.ref, bit);
        m.bits.insert(bit);
        // The length never shrinks, because clears keep the BLOB's size.
        m.length = std::max(m.length, 4 + bit / 8 + 1);
      }
    } else {
      // Mostly a set bit; a random one now and then, refused when clear.
      const uint32_t bit = op < 95 ? anyBit(m) : randomBit();
      if (!m.bits.count(bit)) {
        ASSERT_EQ(ErrorCodeOf([&] { handler.ClearBit(Trans(), m.ref, bit); }), nxeKeyViolation);
        ++refused;
      } else {
        const bool gone = handler.ClearBit(Trans(), m.ref, bit);
        m.bits.erase(bit);
        // ClearBit must report deletion exactly when the model's set has just become empty.
        ASSERT_EQ(gone, m.bits.empty());
        if (gone) {
          m.exists = false;
          ++deleted;
          ASSERT_FALSE(Exists(m.ref));
          // The BLOB is gone, so there is nothing to check, and the skip also bypasses the commit
          // test below.
          continue;
        }
      }
    }
    ASSERT_TRUE(check(m)) << "step " << step;
    // Commits at steps 499, 999 and so on; the arrays and their refs carry over each commit.
    if (step % 500 == 499) table.Commit();
  }
  for (Model& m : arrays) {
    if (m.exists) {
      EXPECT_TRUE(check(m));
    }
  }
  // Both counters must have moved, so the mix really reached refusals and deletions.
  EXPECT_GT(refused, 0);
  EXPECT_GT(deleted, 0);
}

// Bit arrays come from disk: whatever their bytes and length, every call
// either succeeds or answers 9729.
TEST_F(BitArrayStorageTest, MutatedArraysAnswerOnly9729) {
  std::mt19937 rng(7);
  const int rounds = TestSize(3000, 100000);
  int refused = 0, done = 0;
  for (int round = 0; round < rounds; ++round) {
    // A fresh array of one bit below 200, then up to three more SetBit calls; a repeated bit
    // raises and is ignored here.
    const TnxBitArrayRef ref = handler.CreateNew(Trans(), rng() % 200);
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
      try {
        handler.SetBit(Trans(), ref, rng() % 200);
      } catch (const EnxBaseException&) {
      }
    }
    std::string bytes = table.RawBytes(ref);
    switch (rng() % 4) {
      // bytes is never empty here, since CreateNew stores at least 5 bytes, so the modulo is
      // defined.
      case 0:  // flip bytes
        for (int i = static_cast<int>(rng() % 4) + 1; i > 0; --i)
          bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 1:  // cut
        // Keeps between 0 and size bytes, so an empty BLOB can result.
        bytes.resize(rng() % (bytes.size() + 1));
        break;
      case 2:  // extend with noise
        for (int i = static_cast<int>(rng() % 8) + 1; i > 0; --i) bytes += static_cast<char>(rng());
        break;
      default:  // a count of any size
        // One time in three the count is any 32-bit value; otherwise it is below 300.
        bytes.replace(0, 4, CountBytes(rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : rng() % 300));
        break;
    }
    table.Blobs().Truncate(Trans(), ref, 0);
    if (!bytes.empty()) table.WriteRaw(ref, 0, bytes);
    bool gone = false;
    // Up to six calls on bits below 256, stopping once ClearBit reports that the BLOB was deleted.
    // Every raise must carry nxeKeyViolation.
    for (int op = 0; op < 6 && !gone; ++op) {
      const uint32_t bit = rng() % 256;
      try {
        if (rng() % 2)
          handler.SetBit(Trans(), ref, bit);
        else
          gone = handler.ClearBit(Trans(), ref, bit);
        ++done;
      } catch (const EnxBaseException& e) {
        ASSERT_EQ(e.ErrorCode(), nxeKeyViolation) << e.what();
        ++refused;
      }
    }
    // Deletes what is left so that BLOBs do not pile up across rounds.
    if (!gone) {
      table.Blobs().DeleteBlob(Trans(), ref);
    }
    if (round % 200 == 199) table.Commit();
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
}

// ---- CreateNew when a write raises ----

// The segmented engine whose n-th write from now raises; it notes what
// it deleted.
class TFaultyBlobEngine : public TnxSegmentedBlobEngine {
  REVUROV_REGISTERABLE_RECORD(TFaultyBlobEngine, TnxSegmentedBlobEngine, TnxSubEngineClass, nullptr,
                              &TnxSegmentedBlobEngine::CheckValidDescriptor, &nxNewSubEngine<TFaultyBlobEngine>)
  using TnxSegmentedBlobEngine::TnxSegmentedBlobEngine;

  // FailAt counts down on each write. The write that brings it to zero raises nxeCorruptFile
  // before anything is stored, and 0 means never. With FailAt = 2, the first write passes and
  // leaves 1, and the second raises and leaves 0.
  void Write(TnxBaseTransaction& aTrans, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
             const void* aBlob) override {
    if (FailAt > 0 && --FailAt == 0) throw EnxBaseBlobEngineException(nxeCorruptFile);
    TnxSegmentedBlobEngine::Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
  }
  // Notes every deleted BLOB number before the base class deletes it.
  void DeleteBlob(TnxBaseTransaction& aTrans, TnxBlobNr aBlobNr) override {
    Deleted.push_back(aBlobNr);
    TnxSegmentedBlobEngine::DeleteBlob(aTrans, aBlobNr);
  }

  // Both fields are set and read directly by the test.
  int FailAt = 0;
  std::vector<TnxBlobNr> Deleted;
};

TEST(BitArrayCreateNew, DeletesItsBlobWhenAWriteRaises) {
  TnxServerEnginesStartupGuard startup;
  // Registered before the table is built so that the descriptor can name the engine. The inner
  // block destroys the table before the class is unregistered.
  TFaultyBlobEngine::ClassInfo().Register();
  {
    TFulltextShape shape;
    // Swaps the table's BLOB engine, by name, for the faulty one.
    shape.AfterCheck = [](TnxFulltextDescriptor& aFulltext) {
      static_cast<TnxHeapBlobDescriptor*>(aFulltext.BlobDescriptor())->SetBlobEngine(u"TFaultyBlobEngine");
    };
    TFulltextTable table(shape);
    // The reference form of dynamic_cast throws std::bad_cast if the swap did not take.
    auto& blobs = dynamic_cast<TFaultyBlobEngine&>(table.Blobs());
    // The count, the zero gap, the bit's byte.
    for (int failAt = 1; failAt <= 3; ++failAt) {
      SCOPED_TRACE(failAt);
      blobs.Deleted.clear();
      blobs.FailAt = failAt;
      // Whichever of the three writes raises, CreateNew must pass on nxeCorruptFile and delete
      // exactly one BLOB, and that BLOB must no longer answer GetBlobLength.
      EXPECT_EQ(ErrorCodeOf([&] { table.Handler().CreateNew(table.Trans(), 9); }), nxeCorruptFile);
      ASSERT_EQ(blobs.Deleted.size(), 1u);
      uint32_t length = 0;
      EXPECT_NE(ErrorCodeOf([&] {
                  if (const uint32_t r = blobs.GetBlobLength(&table.Trans(), blobs.Deleted[0], {}, length))
                    throw EnxBaseException(r);
                }),
                0u);
    }
    blobs.FailAt = 0;
    blobs.Deleted.clear();
    // With no fault, bit 9 is stored as in the first test and nothing is deleted.
    const TnxBitArrayRef ref = table.Handler().CreateNew(table.Trans(), 9);
    EXPECT_EQ(table.RawBytes(ref), Bytes({1, 0, 0, 0, 0, 2}));
    EXPECT_TRUE(blobs.Deleted.empty());
  }
  TFaultyBlobEngine::ClassInfo().Unregister();
}

// ---- the byte streams ----

TEST(BitArrayStreams, TakeTheirBytesInPiecesAndTellShortReads) {
  // The first four bytes are 0x12345678 stored least significant first. TnxCountStream assembles
  // csCount from them whether they come in one call or in pieces of 1, 2 and 1, and Received
  // counts every byte given: 5 for the whole buffer.
  const uint8_t data[] = {0x78, 0x56, 0x34, 0x12, 0x99};
  TnxCountStream whole;
  whole.WriteBuffer(data, 5);
  EXPECT_EQ(whole.csCount, 0x12345678u);
  EXPECT_EQ(whole.Received, 5u);
  TnxCountStream pieces;
  pieces.WriteBuffer(data, 1);
  pieces.WriteBuffer(data + 1, 2);
  pieces.WriteBuffer(data + 3, 1);
  EXPECT_EQ(pieces.csCount, 0x12345678u);
  EXPECT_EQ(pieces.Received, 4u);
  TnxCountStream shortRead;
  shortRead.WriteBuffer(data, 2);
  // Only two of the four count bytes arrive, and Received shows the short read.
  EXPECT_EQ(shortRead.Received, 2u);

  // The current-byte stream keeps the first byte it was given, 0x99; a second write counts in
  // Received but does not replace that byte.
  TnxCurrentByteStream byte;
  byte.WriteBuffer(data + 4, 1);
  byte.WriteBuffer(data, 1);
  EXPECT_EQ(byte.cbsCurrentByte, 0x99);
  EXPECT_EQ(byte.Received, 2u);
}

}  // namespace
}  // namespace revurov
