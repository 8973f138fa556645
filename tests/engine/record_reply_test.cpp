// Record replies of the remote cursor checked against their code: the blob
// trailer's layout and a mutation sweep that must only ever give codes.
#include "engine/remote/record_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov::testing {
namespace {

// The only field numbers whose entries a trailer may carry; any other field makes the trailer
// invalid.
constexpr int32_t kBlobFields[] = {2, 5};

struct Entry {
  int32_t field;
  std::vector<uint8_t> data;
};

// Lays out a 24-byte header ("BLBS", u32 entry count at 4, u64 record ID at 8, u64 LSN at 16) and
// then, per entry, a 20-byte header ("BLOB", u32 field at +4, u64 99 at +8, u32 length at +16)
// followed by the data. Entries {2,{1,2,3}} and {5,{}} give 24 + 23 + 20 = 67 bytes.
std::vector<uint8_t> Trailer(const std::vector<Entry>& aEntries, uint64_t aRefNr = 10, uint64_t aLSN = 7) {
  std::vector<uint8_t> out(24, 0);
  std::memcpy(out.data(), "BLBS", 4);
  platform::StoreU32(out.data() + 4, static_cast<uint32_t>(aEntries.size()));
  platform::StoreU64(out.data() + 8, aRefNr);
  platform::StoreU64(out.data() + 16, aLSN);
  for (const Entry& e : aEntries) {
    const size_t at = out.size();
    out.resize(at + 20 + e.data.size());
    std::memcpy(out.data() + at, "BLOB", 4);
    platform::StoreU32(out.data() + at + 4, static_cast<uint32_t>(e.field));
    platform::StoreU64(out.data() + at + 8, 99);
    platform::StoreU32(out.data() + at + 16, static_cast<uint32_t>(e.data.size()));
    std::copy(e.data.begin(), e.data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 20));
  }
  return out;
}

// A copy in a block of exactly its size, so a read past it is caught.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& aBytes) {
  // An empty input still gets a one-byte block, while the length passed beside it stays 0.
  auto block = std::make_unique<uint8_t[]>(aBytes.size() ? aBytes.size() : 1);
  if (!aBytes.empty()) std::memcpy(block.get(), aBytes.data(), aBytes.size());
  return block;
}

bool Check(const std::vector<uint8_t>& aTrailer) {
  const auto block = Exact(aTrailer);
  return nxCheckBlobTrailer(block.get(), static_cast<uint32_t>(aTrailer.size()), kBlobFields);
}

TEST(BlobTrailerTest, ChecksItsLayoutBeforeReadingAnyEntry) {
  // In this 67-byte trailer the first entry starts at 24, its field is at 28 and its length at 40,
  // which are the offsets the rows below patch.
  const std::vector<uint8_t> two = Trailer({{2, {1, 2, 3}}, {5, {}}});
  auto with = [&](size_t aAt, std::vector<uint8_t> aBytes) {
    std::vector<uint8_t> t = two;
    std::copy(aBytes.begin(), aBytes.end(), t.begin() + static_cast<std::ptrdiff_t>(aAt));
    return t;
  };
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    platform::StoreU32(b.data(), v);
    return b;
  };
  // One entry on the wire, but its count is raised to 2.
  std::vector<uint8_t> one = Trailer({{2, {1}}});
  platform::StoreU32(one.data() + 4, 2);
  std::vector<uint8_t> longer = two;
  longer.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> trailer;
    bool valid;
  } rows[] = {
      {"two blobs", two, true},
      {"no blob", Trailer({}), true},
      {"wrong mark", with(0, {'B', 'L', 'B', 'X'}), false},
      {"a count above the blob fields", with(4, u32(3)), false},
      {"a count no reply could hold", with(4, u32(0xFFFFFFFF)), false},
      {"a count above the entries there", one, false},
      {"an unassigned record ID", Trailer({{2, {1}}}, 0, 0), false},
      {"an all-ones record ID", Trailer({{2, {1}}}, ~uint64_t(0), ~uint64_t(0)), false},
      {"an entry's wrong mark", with(24, {'B', 'L', 'O', 'C'}), false},
      {"a field that holds no blob", with(28, u32(3)), false},
      {"a length past the end", with(40, u32(4)), false},
      {"a huge length", with(40, u32(0x80000000)), false},
      {"a byte after the last entry", longer, false},
      {"cut inside an entry", std::vector<uint8_t>(two.begin(), two.end() - 1), false},
      {"cut inside the header", std::vector<uint8_t>(two.begin(), two.begin() + 20), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Check(row.trailer), row.valid);
  }
}

// Code 0 expects exactly the asked record bytes plus an optional trailer; code 3 adds 16 info
// bytes after the record; code 2 sends only the info; 0x22F5 and 0x22F2 with exactly the info
// become errors; other codes pass through. For the wrapping row, 0xFFFFFFF0 plus the 16 info bytes
// wraps to 0 in 32 bits.
TEST(RecordReplyTest, EachCodeHasItsLengths) {
  constexpr uint32_t kLength = 12;
  const std::vector<uint8_t> record(kLength, 0x5A);
  const std::vector<uint8_t> info(16, 1);
  const std::vector<uint8_t> trailer = Trailer({{2, {7}}});
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> reply;
    uint32_t asked;
    uint32_t result;
    uint32_t recordLen;
  } rows[] = {
      {"the record", 0, record, kLength, 0, kLength},
      {"the record and a trailer", 0, join(record, trailer), kLength, 0, kLength},
      {"nothing asked, nothing sent", 0, {}, 0, 0, 0},
      {"nothing asked, the whole record sent ahead", 0, record, 0, 0, kLength},
      {"a record asked, nothing sent", 0, {}, kLength, nxeMessageUnrecognized, 0},
      {"a record with a broken trailer", 0, join(record, {1, 2, 3}), kLength, nxeMessageUnrecognized, 0},
      {"cache invalid", 3, join(record, info), kLength, 0, kLength},
      {"cache invalid with a trailer", 3, join(join(record, info), trailer), kLength, 0, kLength},
      {"cache invalid without the version", 3, record, kLength, nxeMessageUnrecognized, 0},
      {"cache invalid, a length asked that wraps with the version", 3, {}, 0xFFFFFFF0u, nxeMessageUnrecognized, 0},
      {"cache valid", 2, info, kLength, nxRecordReplyCacheValid, 0},
      {"cache valid with a trailer", 2, join(info, trailer), kLength, nxRecordReplyCacheValid, 0},
      {"cache valid, short", 2, std::vector<uint8_t>(15, 1), kLength, nxeMessageUnrecognized, 0},
      {"a stale record", 0x22F5, info, kLength, nxeNoCurrentRecord, 0},
      {"a stale record at the table's end", 0x22F2, info, kLength, 0x2202, 0},
      {"a stale record with more", 0x22F5, join(info, {0}), kLength, nxeMessageUnrecognized, 0},
      {"an error passes", nxeAtEndOfTable, {9, 9}, kLength, nxeAtEndOfTable, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto block = Exact(row.reply);
    // Preset to 99 so the rows expecting 0 show that recordLen is written on failure too.
    uint32_t recordLen = 99;
    EXPECT_EQ(nxDecodeRecordReply(row.code, block.get(), static_cast<int32_t>(row.reply.size()), row.asked, kLength,
                                  kBlobFields, recordLen),
              row.result);
    EXPECT_EQ(recordLen, row.recordLen);
  }
}

// Flipped bytes, cuts and insertions anywhere in replies with trailers:
// never more than a code (ASan and UBSan watch the reads).
TEST(RecordReplyTest, MutatedRepliesGiveOnlyCodes) {
  // A valid reply is 20 record bytes followed by a two-entry trailer.
  constexpr uint32_t kLength = 20;
  std::vector<uint8_t> valid(kLength, 0x33);
  const std::vector<uint8_t> trailer = Trailer({{2, {1, 2, 3, 4, 5}}, {5, {6}}});
  valid.insert(valid.end(), trailer.begin(), trailer.end());
  std::mt19937 random(54);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    std::vector<uint8_t> reply = valid;
    // One to three mutations per reply: overwrite a byte, truncate, insert a byte, or overwrite
    // four bytes starting no later than four bytes before the end.
    for (int n = 1 + static_cast<int>(random() % 3); n > 0 && !reply.empty(); --n) {
      const size_t at = random() % reply.size();
      switch (random() % 4) {
        case 0: reply[at] = static_cast<uint8_t>(random()); break;
        case 1: reply.resize(at); break;
        case 2: reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
        default: platform::StoreU32(reply.data() + std::min(at, reply.size() - std::min<size_t>(4, reply.size())),
                                    static_cast<uint32_t>(random()));
      }
    }
    // About one reply in five goes through the cache-invalid path.
    const uint32_t code = (random() % 5 == 0) ? 3 : 0;
    const auto block = Exact(reply);
    uint32_t recordLen = 0;
    const uint32_t result = nxDecodeRecordReply(code, block.get(), static_cast<int32_t>(reply.size()), kLength,
                                                kLength, kBlobFields, recordLen);
    // Any other result, or an accepted length beyond the reply, fails at once.
    ASSERT_TRUE(result == 0 || result == nxeMessageUnrecognized) << result;
    if (result == 0) {
      ++accepted;
      ASSERT_LE(recordLen, reply.size());
    }
  }
  // Mutations of the record bytes alone stay valid.
  EXPECT_GT(accepted, 0);
}

// ---- stored records that come back as a diff ----

struct DiffInfo {
  // Adopt takes ownership of the newly made info, and operator* hands out a const reference for
  // the library calls.
  explicit DiffInfo(uint32_t aLength) : ref(TnxDiffCompressorInfoRef::Adopt(nxNewDiffCompressorInfo(aLength))) {}
  const TnxDiffCompressorInfo& operator*() const { return *ref.get(); }
  TnxDiffCompressorInfoRef ref;
};

// Produces what a reply would carry: the diff, or the whole new record when nxDiffCompress reports
// nxDiffNotSmaller.
std::vector<uint8_t> Compress(const TnxDiffCompressorInfo& aInfo, const std::vector<uint8_t>& aOld,
                              const std::vector<uint8_t>& aNew) {
  std::vector<uint8_t> out(aInfo.dciRecordLength);
  const uint32_t len = nxDiffCompress(aInfo, aOld.data(), aNew.data(), out.data());
  if (len == nxDiffNotSmaller) return aNew;
  out.resize(len);
  return out;
}

// Whatever the reply, aOut is either the record rebuilt or left alone.
uint32_t RecordReplyRead(const TnxDiffCompressorInfo& aInfo, const std::vector<uint8_t>& aReply,
              const std::vector<uint8_t>& aKnown, std::vector<uint8_t>& aOut) {
  const auto block = Exact(aReply);
  // Filled with 0xEE so a refusal that wrote any byte shows up.
  aOut.assign(aInfo.dciRecordLength, 0xEE);
  return nxReadStoredRecord(aInfo, block.get(), static_cast<uint32_t>(aReply.size()), aKnown.data(), aOut.data());
}

TEST(StoredRecordTest, WholeRecordsAndFittingDiffsRebuildTheRecord) {
  std::mt19937 random(7);
  // Lengths such as 5, 131 and 4099 are not multiples of 4, so the changed last byte sits in a
  // partial last word.
  for (uint32_t length : {5u, 12u, 131u, 1024u, 4099u}) {
    SCOPED_TRACE(length);
    const DiffInfo info(length);
    std::vector<uint8_t> known(length), stored;
    for (auto& b : known) b = static_cast<uint8_t>(random());
    stored = known;
    stored[length - 1] ^= 0x40;  // the last, possibly partial, word
    const std::vector<uint8_t> diff = Compress(*info, known, stored);
    std::vector<uint8_t> out;
    EXPECT_EQ(RecordReplyRead(*info, stored, known, out), 0u);
    EXPECT_EQ(out, stored);
    // The diff path is checked only when compression came out shorter than the record.
    if (diff.size() < length) {
      EXPECT_EQ(RecordReplyRead(*info, diff, known, out), 0u);
      EXPECT_EQ(out, stored);
    }
  }
}

TEST(StoredRecordTest, DiffsThatDoNotFitTheBytesReceivedAreRefused) {
  // 130 bytes make 33 words, one bitmap bit each, padded to an 8-byte bitmap; bytes 0 and 129
  // change words 0 and 32, so the diff is 8 + 2 * 4 = 16 bytes.
  constexpr uint32_t kLength = 130;  // 33 words: the bitmap's second word has one valid bit
  const DiffInfo info(kLength);
  ASSERT_EQ((*info).dciBitsLengthByte8s, 8);
  std::vector<uint8_t> known(kLength, 0x11), stored = known;
  stored[0] = 0x22;
  stored[129] = 0x33;
  const std::vector<uint8_t> diff = Compress(*info, known, stored);
  ASSERT_EQ(diff.size(), 8u + 2 * 4);
  // Byte 0 bit 1 names word 1, byte 4 bit 1 names word 33 past the end, and byte 7 bit 7 is bit
  // 63, in the padding.
  auto with = [&](size_t aAt, uint8_t aOr) {
    std::vector<uint8_t> d = diff;
    d[aAt] |= aOr;
    return d;
  };
  auto plus = [&](std::vector<uint8_t> d, size_t aWords) {
    d.resize(d.size() + 4 * aWords, 0x44);
    return d;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> reply;
  } rows[] = {
      {"a word named but not sent", with(0, 0x02)},
      {"a bit past the record's last word", plus(with(4, 0x02), 1)},
      {"a bit in the bitmap's padding", plus(with(7, 0x80), 1)},
      {"a word sent but not named", plus(diff, 1)},
      {"a byte too many", [&] { auto d = diff; d.push_back(0); return d; }()},
      {"a byte too few", std::vector<uint8_t>(diff.begin(), diff.end() - 1)},
      {"shorter than the bitmap", std::vector<uint8_t>(diff.begin(), diff.begin() + 7)},
      {"nothing at all", {}},
      {"longer than the record", std::vector<uint8_t>(kLength + 1, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(RecordReplyRead(*info, row.reply, known, out), nxeMessageUnrecognized);
    EXPECT_EQ(out, std::vector<uint8_t>(kLength, 0xEE));
  }
  // Without the known record a valid diff cannot be applied and is refused.
  std::vector<uint8_t> out(kLength);
  EXPECT_EQ(nxReadStoredRecord(*info, diff.data(), uint32_t(diff.size()), nullptr, out.data()), nxeMessageUnrecognized)
      << "a diff needs the version it was made against";
}

// Mutated diffs of records of many lengths: each is refused or rebuilds
// exactly the words it names, never touching a byte outside (ASan).
TEST(StoredRecordTest, MutatedDiffsGiveOnlyCodes) {
  std::mt19937 random(150);
  int rebuilt = 0, refused = 0;
  for (int i = 0; i < 100000; ++i) {
    // Record lengths from 1 to 300 bytes cover every partial last word.
    const uint32_t length = 1 + random() % 300;
    const DiffInfo info(length);
    std::vector<uint8_t> known(length), stored;
    for (auto& b : known) b = static_cast<uint8_t>(random());
    stored = known;
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) stored[random() % length] ^= 0x5A;
    std::vector<uint8_t> reply = Compress(*info, known, stored);
    for (int n = 1 + static_cast<int>(random() % 2); n > 0; --n) {
      const size_t at = reply.empty() ? 0 : random() % reply.size();
      switch (random() % 4) {
        // Flip one bit, truncate, insert four equal bytes, or append one byte.
        case 0: if (!reply.empty()) reply[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 1: reply.resize(at); break;
        case 2: reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(at), 4, static_cast<uint8_t>(random())); break;
        default: reply.push_back(static_cast<uint8_t>(random()));
      }
    }
    std::vector<uint8_t> out;
    const uint32_t result = RecordReplyRead(*info, reply, known, out);
    // A refusal must leave every output byte at 0xEE.
    if (result != 0) {
      ASSERT_EQ(result, nxeMessageUnrecognized);
      ASSERT_EQ(out, std::vector<uint8_t>(length, 0xEE));
      ++refused;
      continue;
    }
    ++rebuilt;
    // A reply the size of the record is read as the whole record, not as a diff.
    if (reply.size() == length) {
      ASSERT_EQ(out, reply);
      continue;
    }
    // The oracle: the known record with each named word taken in order.
    std::vector<uint8_t> expected = known;
    // Padding to whole words lets the oracle copy a partial last word; bit w is bit w % 8 of
    // bitmap byte w / 8, and named words follow the bitmap in order, using up every reply byte.
    expected.resize((length + 3) / 4 * 4, 0);
    size_t next = (*info).dciBitsLengthByte8s;
    for (uint32_t w = 0; w * 4 < length; ++w)
      if (reply[w / 8] >> (w % 8) & 1) {
        std::memcpy(expected.data() + 4 * w, reply.data() + next, 4);
        next += 4;
      }
    ASSERT_EQ(next, reply.size());
    expected.resize(length);
    ASSERT_EQ(out, expected);
  }
  // Both outcomes must occur, so the sweep exercises the rebuilding and the refusing paths.
  EXPECT_GT(rebuilt, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace revurov::testing
