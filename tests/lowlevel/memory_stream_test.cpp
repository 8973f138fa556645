/*
 * Checks the memory-backed streams. TnxMemoryStream reserves address space only on its first
 * growth, sized from its constructor argument, commits pages within it, doubles the reservation
 * when a write passes its end, and places large streams on large-page boundaries. The tests pin
 * its rule that bytes between the old end and any growth read as zero, its 64-bit positions, and
 * its recovery when vmFailNext makes the system refuse memory. Smaller checks cover the
 * fixed-block, string and byte-vector streams, whose end-relative seeks subtract the offset where
 * TnxMemoryStream adds it.
 */
#include "lowlevel/streams/memory_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"
#include "platform/virtual_memory.h"

#include <unistd.h>

namespace revurov {

using platform::TSeekOrigin;
namespace {

TEST(MemoryStream, FirstReservationFollowsTheInitialArgument) {
  struct Case { int32_t initial; int64_t reserved; };
  // Nothing is reserved until the first growth; then -1 asks for 64 KB, an argument of 65536 or
  // more is rounded up (100000 gives 128 KB), and the other values below 64 KB, 0 and 65535
  // included, get 512 KB.
  for (Case c : {Case{0, 512 * 1024}, Case{100000, 128 * 1024}, Case{-1, 64 * 1024},
                 Case{65535, 512 * 1024}, Case{65536, 64 * 1024}}) {
    TnxMemoryStream s(c.initial);
    EXPECT_EQ(s.Reserved(), 0);
    s.SetSize(1);
    EXPECT_EQ(s.Reserved(), c.reserved) << c.initial;
    // Only one 4096-byte page is committed for a size of 1.
    EXPECT_EQ(s.Capacity(), 4096);
  }
}

TEST(MemoryStream, GrowsPastItsReservationAndKeepsTheBytes) {
  TnxMemoryStream s(-1);
  std::vector<uint8_t> data(300000);
  std::iota(data.begin(), data.end(), 0);
  for (size_t i = 0; i < data.size(); i += 1000)
    ASSERT_EQ(s.Write(data.data() + i, 1000), 1000);
  EXPECT_EQ(s.GetSize(), 300000);
  // Starting from 64 KB, the reservation doubles to 128, 256 and 512 KB, the first that holds
  // 300000 bytes.
  EXPECT_EQ(s.Reserved(), 512 * 1024);  // 64K doubled until it covers
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);
}

// A large stream is reserved on a large page, so that it may be backed by
// large pages; growing across that size keeps every byte and the zero rule.
TEST(MemoryStream, ALargeStreamStartsOnALargePageAndKeepsItsBytesWhileGrowing) {
  const auto large = static_cast<int64_t>(platform::vmLargePagesFrom);
  TnxMemoryStream fresh;
  fresh.SetSize(large + 1);
  // A size past vmLargePagesFrom puts the memory on a vmLargePageSize boundary, and its pages read
  // as zero.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh.Memory()) % platform::vmLargePageSize, 0u);
  for (int64_t i = 0; i < fresh.GetSize(); i += 4096) ASSERT_EQ(fresh.ByteArray()[i], 0) << i;

  TnxMemoryStream s(-1);
  std::vector<uint8_t> chunk(700000);
  std::iota(chunk.begin(), chunk.end(), 0);
  while (s.GetSize() < 3 * large) ASSERT_EQ(s.Write(chunk.data(), int64_t(chunk.size())), int64_t(chunk.size()));
  EXPECT_GE(s.Reserved(), 3 * large);
  for (int64_t at = 0; at + int64_t(chunk.size()) <= s.GetSize(); at += int64_t(chunk.size()))
    ASSERT_EQ(std::memcmp(s.ByteArray() + at, chunk.data(), chunk.size()), 0) << at;
  const int64_t size = s.GetSize();
  s.SetSize(10);
  s.SetSize(size);
  // Shrinking to 10 and growing back to the full size zeroes everything past byte 10, sampled
  // every 997 bytes.
  for (int64_t i = 10; i < size; i += 997) ASSERT_EQ(s.ByteArray()[i], 0) << i;
}

TEST(MemoryStream, CommittedMemoryNeverShrinksExceptToNothing) {
  TnxMemoryStream s;
  s.SetSize(10000);
  // 10000 bytes commit three 4096-byte pages, 12288; asking for less leaves both the commitment
  // and the size alone.
  EXPECT_EQ(s.Capacity(), 12288);
  s.SetCapacity(100);
  EXPECT_EQ(s.Capacity(), 12288);
  EXPECT_EQ(s.GetSize(), 10000);
  s.Clear();
  // Clear gives everything back: no commitment, no reservation and a nil memory pointer.
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(MemoryStream, BytesBetweenOldEndAndAWritePastItAreZero) {
  TnxMemoryStream s;
  std::vector<uint8_t> ones(1000, 0xAB);
  s.Write(ones.data(), 1000);
  // Shrinking keeps the 0xAB bytes in committed memory; the write at 500 must zero bytes 10 to 499
  // instead of showing them.
  s.SetSize(10);           // shrink: old bytes stay in committed memory
  s.SetPosition(500);
  uint8_t x = 7;
  s.Write(&x, 1);
  ASSERT_EQ(s.GetSize(), 501);
  for (int i = 10; i < 500; ++i) ASSERT_EQ(s.ByteArray()[i], 0) << i;
  EXPECT_EQ(s.ByteArray()[500], 7);
  s.SetSize(5);
  s.SetSize(900);          // growth by size alone is zeroed too
  for (int i = 5; i < 900; ++i) ASSERT_EQ(s.ByteArray()[i], 0) << i;
}

TEST(MemoryStream, BytesFilledInPlaceAfterAGrowthBySizeStayOutOfALaterOne) {
  TnxMemoryStream s;
  s.SetSize(100);
  // Bytes written through ByteArray bypass the stream, yet growth after a shrink to 0 still clears
  // them.
  std::memset(s.ByteArray(), 7, 100);
  s.SetSize(0);
  s.SetSize(100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.ByteArray()[i], 0) << i;
}

// Space taken for filling in place is the stream's at once, its gap before
// it zero as for a write, and later growth never shows stale bytes past it.
TEST(MemoryStream, WriteSpaceTakesTheBytesAWriteWouldWithoutCopying) {
  TnxMemoryStream s;
  std::vector<uint8_t> ones(1000, 0xAB);
  s.Write(ones.data(), 1000);
  s.SetSize(10);
  s.SetPosition(20);
  // WriteSpace returns the address at the position and moves both size and position past the 100
  // bytes it grants.
  uint8_t* into = s.WriteSpace(100);
  ASSERT_EQ(into, s.ByteArray() + 20);
  std::memset(into, 0x5A, 100);
  EXPECT_EQ(s.GetSize(), 120);
  EXPECT_EQ(s.Position(), 120);
  for (int i = 10; i < 20; ++i) ASSERT_EQ(s.ByteArray()[i], 0) << i;
  s.SetSize(0);
  // The 0x5A bytes filled in place are cleared by a later growth, just as written bytes would be.
  s.SetSize(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(s.ByteArray()[i], 0) << i;

  // Growing past the memory keeps what was there before the position.
  TnxMemoryStream grown(-1);
  grown.Write("head", 4);
  // 3 MB is far past the 64 KB first reservation, so the memory may move; the returned address
  // lies in the current memory and the four head bytes come along.
  into = grown.WriteSpace(3 << 20);
  ASSERT_NE(into, nullptr);
  EXPECT_EQ(into, grown.ByteArray() + 4);
  EXPECT_EQ(std::memcmp(grown.Memory(), "head", 4), 0);
  EXPECT_EQ(grown.GetSize(), 4 + (3 << 20));

  for (int64_t count : {int64_t{-1}, int64_t{0}}) {
    TnxMemoryStream empty;
    // A count of 0 or less takes nothing and returns nil.
    EXPECT_EQ(empty.WriteSpace(count), nullptr) << count;
    EXPECT_EQ(empty.GetSize(), 0);
  }
  TnxMemoryStream before;
  before.Seek(-1, TSeekOrigin::soBeginning);
  // A negative position also returns nil and leaves the size at 0.
  EXPECT_EQ(before.WriteSpace(5), nullptr);
  EXPECT_EQ(before.GetSize(), 0);
}

TEST(MemoryStream, SixtyFourBitSeekIsNotCutToThirtyTwoBits) {
  TnxMemoryStream s;
  s.Write("abcdef", 6);
  int64_t far = (int64_t{1} << 32) + 2;
  EXPECT_EQ(s.Seek(far, TSeekOrigin::soBeginning), far);
  char c = 0;
  // Position 2^32 + 2 stays past the 6-byte end, so the read yields nothing instead of the byte at
  // 2.
  EXPECT_EQ(s.Read(&c, 1), 0);  // not position 2
  // Growing to that position raises EOutOfMemory and leaves the six bytes as they were.
  EXPECT_THROW(s.Write("x", 1), platform::EOutOfMemory);
  EXPECT_EQ(s.GetSize(), 6);
  EXPECT_EQ(std::memcmp(s.Memory(), "abcdef", 6), 0);
}

TEST(MemoryStream, ReadAndWriteIgnoreNegativePositionsAndCounts) {
  TnxMemoryStream s;
  s.Write("abc", 3);
  char buf[4] = {};
  s.Seek(-1, TSeekOrigin::soBeginning);
  // At position -1 both Read and Write do nothing and return 0.
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Write("z", 1), 0);
  s.SetPosition(0);
  EXPECT_EQ(s.Read(buf, -1), 0);
  EXPECT_EQ(s.Write(buf, -5), 0);
  EXPECT_EQ(s.Read(buf, 10), 3);
  // On this stream soEnd adds the offset to the size: 3 + (-1) = 2.
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soEnd), 2);
}

TEST(MemoryStream, SetSizePullsThePositionBack) {
  TnxMemoryStream s;
  s.Write("abcdef", 6);
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  // A negative size raises EStreamError rather than clearing the stream.
  EXPECT_THROW(s.SetSize(-1), platform::EStreamError);
}

TEST(MemoryStream, SavesAndLoadsThroughStreamsAndFiles) {
  TnxMemoryStream a;
  a.Write("hello world", 11);
  TnxBytesStream bytes;
  a.SaveToStream(bytes);
  TnxMemoryStream b;
  b.SetPosition(4);
  // Loading replaces the contents but keeps b's position at 4.
  b.LoadFromStream(bytes);
  EXPECT_EQ(b.GetSize(), 11);
  EXPECT_EQ(b.Position(), 4);
  EXPECT_EQ(std::memcmp(b.Memory(), "hello world", 11), 0);

  // The process id in the name keeps concurrent runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("memstream_" + std::to_string(::getpid()));
  std::u16string name = platform::Utf8ToUtf16(path.string());
  a.SaveToFile(name);
  TnxMemoryStream c;
  c.LoadFromFile(name);
  std::filesystem::remove(path);
  EXPECT_EQ(c.GetSize(), 11);
  EXPECT_EQ(std::memcmp(c.Memory(), "hello world", 11), 0);
}

// Growth whose memory the system refuses raises the OS error and leaves the
// stream as it was; the same write succeeds once memory is there again.
TEST(MemoryStream, RefusedGrowthRaisesTheOSErrorAndKeepsTheStream) {
  using platform::TVmOp;
  struct Case {
    const char* name;
    TVmOp op;
    int64_t count;
    int64_t writeAt;
  };
  // The first two cases write at 10000, inside the 64 KB reservation, and at 100000, which needs a
  // larger one; the last two make the reservation itself fail, once for an ordinary size and once
  // at the large-page threshold.
  const Case cases[] = {
      {"commit inside the reservation", TVmOp::Commit, 1, 10000},
      {"commit of a larger reservation", TVmOp::Commit, 1, 100000},
      {"no address space for a larger reservation", TVmOp::Reserve, 2, 100000},
      {"no address space for a large one", TVmOp::Reserve, 2, int64_t(platform::vmLargePagesFrom)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnxMemoryStream s(-1);
    std::vector<uint8_t> head(100);
    std::iota(head.begin(), head.end(), 1);
    ASSERT_EQ(s.Write(head.data(), 100), 100);
    s.SetPosition(c.writeAt);
    platform::vmFailNext(c.op, 1, c.count);
    uint32_t osError = 0;
    try {
      s.Write("x", 1);
    } catch (const EnxBaseException& e) {
      osError = e.OSError();
    }
    // Clearing the injection before the checks lets the retry below meet real memory.
    platform::vmFailNext(TVmOp::Any, 0, 0);
    // The failure surfaces as ENOMEM through OSError.
    EXPECT_EQ(osError, uint32_t(ENOMEM));
    EXPECT_EQ(s.GetSize(), 100);
    EXPECT_EQ(s.Position(), c.writeAt);
    EXPECT_EQ(std::memcmp(s.Memory(), head.data(), 100), 0);
    // The same write then succeeds and the size becomes writeAt + 1.
    ASSERT_EQ(s.Write("x", 1), 1);
    EXPECT_EQ(s.GetSize(), c.writeAt + 1);
    EXPECT_EQ(std::memcmp(s.Memory(), head.data(), 100), 0);
  }
}

TEST(StaticMemoryStream, WritesAreCutAtTheEndOfTheBlock) {
  std::vector<char> block(100, 0);
  TnxStaticMemoryStream s(block.data(), 100);
  s.SetPosition(95);
  // Only the 5 bytes up to the block's end are written.
  EXPECT_EQ(s.Write("0123456789", 10), 5);
  EXPECT_EQ(s.Position(), 100);
  EXPECT_EQ(std::string(block.data() + 95, 5), "01234");
  s.SetPosition(120);
  EXPECT_EQ(s.Write("x", 1), 0);
  // A write from past the end stores nothing and pulls the position back to 100; the block's size
  // never changes.
  EXPECT_EQ(s.Position(), 100);
  EXPECT_EQ(s.GetSize(), 100);
}

TEST(AnsiStringStream, SeeksFromTheEndSubtractAndClamp) {
  TnxAnsiStringStream s("0123456789");
  // soEnd here subtracts the offset from the length and clamps to 0..10: 10 - 3 = 7, while 10 + 3
  // clamps to 10.
  EXPECT_EQ(s.Seek(3, TSeekOrigin::soEnd), 7);
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soEnd), 10);
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(s.Seek(50, TSeekOrigin::soCurrent), 10);
  s.SetPosition(8);
  // Reading 5 bytes from 8 returns the 2 left; at the end a read returns an empty string.
  EXPECT_EQ(s.ReadString(5), "89");
  EXPECT_EQ(s.ReadString(5), "");
  s.WriteString("ab");
  // Writing at the end appends to the data string.
  EXPECT_EQ(s.DataString(), "0123456789ab");
  s.SetSize(4);
  EXPECT_EQ(s.Position(), 4);
}

TEST(BytesStream, CopiesItsInputAndGrowsOnWrite) {
  uint8_t raw[3] = {1, 2, 3};
  TnxBytesStream s(raw, 3);
  // Changing raw after construction leaves the stream's copy alone.
  raw[0] = 9;
  EXPECT_EQ(s.ReadBytes(2), (std::vector<uint8_t>{1, 2}));
  s.WriteBytes({7, 8});
  // The write at position 2 overwrites the 3 and extends the stream to four bytes.
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{1, 2, 7, 8}));
  // soEnd subtracts here too: 4 - 1 = 3.
  EXPECT_EQ(s.Seek(1, TSeekOrigin::soEnd), 3);
  EXPECT_TRUE(s.ReadBytes(0).empty());
}

}  // namespace
}  // namespace revurov
