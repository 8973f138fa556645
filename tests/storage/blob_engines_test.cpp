/*
 * Tests the BLOB engine family through the TBlobTable helper, which supplies the engine, a
 * transaction and Add/Write/Read/Commit/Rollback/Reopen calls. It checks that the engine is chosen
 * from the descriptor's engine name. It checks that file BLOBs read only names that resolve inside
 * the table's folder. A random model compares engine contents with std::string copies across
 * commits, rollbacks and reopening. A damage test flips bytes in stored blocks and requires that
 * any error raised is one of a listed set of codes. Most suites run once for each of the two
 * engine names.
 */
#include "storage/engines/blob_engines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/descriptors/storage_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/files.h"
#include "storage/header_access.h"
#include "support/blob_table.h"
#include "support/temp_dir.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ErrorCodeOf;
using testing::TBlobTable;
using testing::TestSize;

// Descriptor engine names; the first test expects this one to create TnxSegmentedBlobEngine and
// the next one TnxSimpleBlobEngine.
constexpr std::u16string_view kSegmented = u"nx1xDefault";
constexpr std::u16string_view kSimple = u"nx1xSimple";

// ---- the family ----

TEST(BlobEngineFamily, CreatesTheEngineTheDescriptorNamesAndNothingWithoutOne) {
  for (std::u16string_view name : {kSegmented, kSimple}) {
    TBlobTable b(name);
    EXPECT_EQ(b.Engine().ClassType().Name,
              name == kSegmented ? u"TnxSegmentedBlobEngine" : u"TnxSimpleBlobEngine");
  }
  testing::TTableFixture t;
  // With no BLOB descriptor in the dictionary, no engine is made, and CheckValid must return
  // without raising.
  EXPECT_EQ(TnxBaseBlobEngine::CreateEngine(t.Dict(), t.Files(), nullptr), nullptr);
  TnxBaseBlobEngine::CheckValid(t.Dict());
}

TEST(BlobEngineFamily, UnknownNamesAndMissingHeapsAreRefused) {
  testing::TTableFixture t;
  // The cast relies on AddBlobDescriptor without a class argument giving a heap descriptor; the
  // base descriptor is added explicitly further down.
  auto* blob = static_cast<TnxHeapBlobDescriptor*>(t.Dict().AddBlobDescriptor());
  blob->SetBlobEngine(u"NoSuchEngine");
  EXPECT_EQ(ErrorCodeOf([&] { TnxBaseBlobEngine::CheckValid(t.Dict()); }), nxeSubEngineNotSupported);
  EXPECT_EQ(ErrorCodeOf([&] { TnxBaseBlobEngine::CreateEngine(t.Dict(), t.Files(), nullptr); }),
            nxeSubEngineNotSupported);
  // The segmented engine needs a heap; the simple one takes any descriptor.
  blob->SetBlobEngine(kSegmented);
  EXPECT_EQ(ErrorCodeOf([&] { TnxBaseBlobEngine::CheckValid(t.Dict()); }), nxeInvalidDescriptor);
  blob->SetBlobEngine(kSimple);
  // ErrorCodeOf yields 0 when the call raises nothing, so this line asserts that the simple engine
  // accepts the heap descriptor.
  EXPECT_EQ(ErrorCodeOf([&] { TnxBaseBlobEngine::CheckValid(t.Dict()); }), 0u);
  // A second descriptor of the base, non-heap class naming the segmented engine makes the
  // dictionary invalid again.
  t.Dict().AddBlobDescriptor(&TnxBaseBlobDescriptor::ClassInfo())->SetBlobEngine(kSegmented);
  EXPECT_EQ(ErrorCodeOf([&] { TnxBaseBlobEngine::CheckValid(t.Dict()); }), nxeInvalidDescriptor);
}

// ---- file BLOBs ----

class FileBlobTest : public ::testing::TestWithParam<std::u16string_view> {
protected:
  TBlobTable b_{GetParam()};
  // Put and the test cases append names straight onto this string, so it is used as a folder path
  // that already ends in a separator.
  std::string Folder() { return platform::Utf16ToUtf8(b_.Table().File().fiPath); }
  void Put(const std::string& aName, const std::string& aBytes) {
    // Creates intermediate directories so that names such as "sub/deep.bin" can be written.
    std::filesystem::create_directories(std::filesystem::path(Folder() + aName).parent_path());
    std::ofstream(Folder() + aName, std::ios::binary) << aBytes;
  }
  // Registers a file BLOB by name and returns its new number; nothing checks the file at this
  // point, so missing and empty names are also added.
  TnxBlobNr AddFile(const std::u16string& aName) {
    TnxBlobNr nr = 0;
    b_.Engine().AddFileBlob(b_.Trans(), aName, nr);
    return nr;
  }
  // Returns the engine's result code instead of raising, and sets aLength.
  uint32_t LengthResult(TnxBlobNr aNr, uint32_t& aLength) {
    return b_.Engine().GetBlobLength(&b_.Trans(), aNr, {}, aLength);
  }
};

TEST_P(FileBlobTest, NamesBelowTheFolderAreRead) {
  const std::string bytes = "external file contents";
  Put("pic.bin", bytes);
  Put("sub/deep.bin", bytes + "!");
  // The link target is relative, so it resolves against the folder and stays inside it.
  std::filesystem::create_symlink("pic.bin", Folder() + "inside-link");
  struct Case {
    std::u16string Name;
    std::string Expected;
  } cases[] = {
      {u"pic.bin", bytes},
      {u"sub/deep.bin", bytes + "!"},
      {u"sub/../pic.bin", bytes},
      {u"inside-link", bytes},
      {platform::Utf8ToUtf16(Folder()) + u"pic.bin", bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Name));
    const TnxBlobNr nr = AddFile(c.Name);
    std::u16string name;
    EXPECT_TRUE(b_.Engine().IsFileBlob(&b_.Trans(), nr, name));
    // The stored name comes back exactly as given, e.g. "sub/../pic.bin" is not normalised.
    EXPECT_EQ(name, c.Name);
    uint32_t length = 0;
    EXPECT_EQ(LengthResult(nr, length), 0u);
    EXPECT_EQ(length, c.Expected.size());
    // The result starts at 1, so the following check proves that ReadRange writes 0 on success.
    uint32_t result = 1;
    // Asking for 1000 bytes returns only the file's bytes, with no padding.
    EXPECT_EQ(b_.ReadRange(nr, 0, 1000, &result), c.Expected);
    EXPECT_EQ(result, 0u);
    // For "external file contents", offset 9 and length 4 give "file".
    EXPECT_EQ(b_.ReadRange(nr, 9, 4), c.Expected.substr(9, 4));
  }
}

TEST_P(FileBlobTest, NamesLeadingOutOfTheFolderAnswerAsUnopenable) {
  testing::TempDir outside;
  outside.Write("secret.bin", "not for clients");
  Put("pic.bin", "x");
  std::filesystem::create_symlink(outside.Path("secret.bin"), Folder() + "out-link");
  std::filesystem::create_directory_symlink(outside.Dir(), Folder() + "out-dir");
  // Covers an absolute path outside the folder, a ".." climb toward the other temporary folder, a
  // file link and a directory link pointing out, a /proc/self/root prefix, a missing file and an
  // empty name.
  const std::u16string cases[] = {
      platform::Utf8ToUtf16(outside.Path("secret.bin")),
      u"../" + platform::Utf8ToUtf16(std::filesystem::path(outside.Dir()).parent_path().filename().string()) +
          u"/secret.bin",
      u"out-link",
      u"out-dir/secret.bin",
      u"/proc/self/root" + platform::Utf8ToUtf16(outside.Path("secret.bin")),
      u"missing.bin",
      u"",
  };
  for (const std::u16string& name : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    const TnxBlobNr nr = AddFile(name);
    // The length starts at 7, so the next check proves that failure resets it to 0.
    uint32_t length = 7;
    EXPECT_EQ(LengthResult(nr, length), nxeFileBlobOpenFailed);
    EXPECT_EQ(length, 0u);
    // The result starts at 0 so that the failure code must actually be written.
    uint32_t result = 0;
    EXPECT_EQ(b_.ReadRange(nr, 0, 100, &result), "");
    EXPECT_EQ(result, nxeFileBlobOpenFailed);
  }
}

TEST_P(FileBlobTest, AFileOthersHoldOpenForWritingIsStillRead) {
  Put("busy.bin", "shared bytes");
  TnxBaseFile other(b_.Table().File().fiPath + u"busy.bin");
  // A second handle is opened read-write in shared mode; the BLOB read must still succeed while
  // that handle stays open.
  other.OpenFile(omReadWrite, smShared, false, false);
  EXPECT_EQ(b_.ReadAll(AddFile(u"busy.bin")), "shared bytes");
  other.CloseFile();
}

TEST_P(FileBlobTest, WritingAndTruncatingAreRefused) {
  Put("pic.bin", "abc");
  const TnxBlobNr nr = AddFile(u"pic.bin");
  EXPECT_EQ(ErrorCodeOf([&] { b_.Write(nr, 0, "zz"); }), nxeReadOnlyField);
  EXPECT_EQ(ErrorCodeOf([&] { b_.Engine().Truncate(b_.Trans(), nr, 1); }), nxeReadOnlyField);
  // The refused write and truncate leave the file's bytes unchanged.
  EXPECT_EQ(b_.ReadAll(nr), "abc");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FileBlobTest, ::testing::Values(kSegmented, kSimple));

// ---- model: random writes, truncations and reads against strings ----

struct ModelSize {
  // Number of random actions per run.
  int Steps;
  // Upper bound on any BLOB's length; writes are sized to stay under it.
  uint32_t MaxLength;
};

// Parameters are the engine name and the data byte count handed to TBlobTable.
class BlobModelTest : public ::testing::TestWithParam<std::tuple<std::u16string_view, int32_t>> {};

TEST_P(BlobModelTest, AgreesWithStringsAcrossCommitsRollbacksAndReopening) {
  const auto [engine, dataBytes] = GetParam();
  // TestSize chooses between the short and the long configuration.
  const ModelSize size = TestSize(ModelSize{1500, 300000}, ModelSize{40000, 10u << 20});
  TBlobTable b(engine, dataBytes);
  const uint32_t u = b.UsableBlockSize();
  // The sizes where the layouts change: inline roots, a segment, a block's
  // data area.
  const std::vector<uint32_t> marks = {0, 1, 11, 12, 13, u - 27, 2 * (u - 27), u - 32, u - 33, u - 20, 3 * u};
  // The seed is derived from both parameters, so each combination is repeatable yet takes a
  // different path.
  std::mt19937 rng(static_cast<uint32_t>(dataBytes) * 7 + (engine == kSimple ? 1 : 0));
  auto pick = [&](uint32_t aMax) -> uint32_t {
    if (aMax == 0) return 0;
    // Mostly sizes around the layouts' edges; now and then anything up to
    // the largest BLOB.
    const uint32_t kind = rng() % 16;
    uint32_t v = 0;
    if (kind < 5) {
      // The jitter is -2..+2 in unsigned arithmetic: mark 0 minus 2 wraps to 4294967294, which
      // std::min below clamps to aMax.
      v = marks[rng() % marks.size()] + rng() % 5 - 2;
    } else if (kind < 9) {
      v = rng() % 64;
    } else if (kind < 15) {
      v = rng() % (4 * u);
    } else {
      v = rng() % (aMax + 1);
    }
    return std::min(v, aMax);
  };

  const int kBlobs = 4;
  std::vector<TnxBlobNr> nrs(kBlobs);
  std::vector<std::string> model(kBlobs);
  // The BLOBs are created and committed first so that a rollback always has a committed baseline
  // to return to.
  for (auto& nr : nrs) nr = b.Add();
  b.Commit();
  std::vector<TnxBlobNr> committedNrs = nrs;
  std::vector<std::string> committed = model;
  auto check = [&](int aBlob) {
    ASSERT_EQ(b.Length(nrs[aBlob]), model[aBlob].size());
    ASSERT_TRUE(b.ReadAll(nrs[aBlob]) == model[aBlob]) << "blob " << aBlob;
  };

  for (int step = 0; step < size.Steps; ++step) {
    SCOPED_TRACE(step);
    const int i = static_cast<int>(rng() % kBlobs);
    std::string& m = model[i];
    const uint32_t action = rng() % 100;
    if (action < 45) {
      // One write in three appends at the current end; the rest start inside the BLOB. The offset
      // therefore never exceeds the size, and no gap appears.
      const uint32_t offset = rng() % 3 == 0 ? static_cast<uint32_t>(m.size()) : pick(static_cast<uint32_t>(m.size()));
      // Bounding len by MaxLength minus offset keeps offset plus len within MaxLength.
      const uint32_t len = pick(size.MaxLength - offset);
      std::string bytes(len, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng());
      b.Write(nrs[i], offset, bytes);
      if (offset + len > m.size()) m.resize(offset + len);
      m.replace(offset, len, bytes);
    } else if (action < 60) {
      const uint32_t len = pick(static_cast<uint32_t>(m.size()));
      b.Engine().Truncate(b.Trans(), nrs[i], len);
      m.resize(len);
    } else if (action < 85) {
      // The offset may reach up to 3 bytes past the end; such reads must return nothing.
      const uint32_t offset = pick(static_cast<uint32_t>(m.size()) + 3);
      const uint32_t len = pick(size.MaxLength);
      const std::string expected = offset < m.size() ? m.substr(offset, len) : std::string();
      ASSERT_TRUE(b.ReadRange(nrs[i], offset, len) == expected);
    } else if (action < 88) {
      // A deleted BLOB is replaced by a fresh empty one, whose number may differ; the commit and
      // rollback snapshots therefore also save the numbers.
      b.Engine().DeleteBlob(b.Trans(), nrs[i]);
      nrs[i] = b.Add();
      m.clear();
    } else if (action < 90) {
      // A raised number reaches the same BLOB.
      b.Engine().IncBlobNr(nrs[i]);
      check(i);
    } else if (action < 96) {
      b.Commit();
      committed = model;
      committedNrs = nrs;
    } else if (action < 99) {
      b.Rollback();
      // Rollback returns both contents and numbers to the last commit, including BLOBs deleted and
      // re-added since.
      model = committed;
      nrs = committedNrs;
      for (int k = 0; k < kBlobs; ++k) check(k);
    } else {
      b.Commit();
      committed = model;
      committedNrs = nrs;
      // Reopening after a commit checks that every BLOB's committed contents are read back from
      // storage.
      b.Reopen();
      for (int k = 0; k < kBlobs; ++k) check(k);
    }
    if (step % 100 == 0) check(i);
  }
  for (int k = 0; k < kBlobs; ++k) check(k);
  // Every BLOB is deleted at the end and the deletion is committed, so deletes are exercised on
  // each final layout.
  for (int k = 0; k < kBlobs; ++k) b.Engine().DeleteBlob(b.Trans(), nrs[k]);
  b.Commit();
}

// Each engine is run with data byte counts of 96 and 4100.
INSTANTIATE_TEST_SUITE_P(BothEngines, BlobModelTest,
                         ::testing::Combine(::testing::Values(kSegmented, kSimple), ::testing::Values(96, 4100)));

// ---- damage: mutated blocks give only the tabled codes ----

class BlobDamageTest : public ::testing::TestWithParam<std::u16string_view> {};

TEST_P(BlobDamageTest, MutatedBlocksGiveOnlyTabledCodes) {
  TBlobTable b(GetParam());
  const uint32_t u = b.UsableBlockSize();
  std::vector<TnxBlobNr> nrs;
  std::mt19937 rng(5);
  // The lengths cover empty, short, about half a block, several blocks and a multi-block BLOB; a
  // link BLOB is added afterwards.
  for (uint32_t len : {0u, 5u, 12u, u / 2, 3 * u, 400 * u}) {
    nrs.push_back(b.Add());
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    b.Write(nrs.back(), 0, bytes);
  }
  TnxBlobNr link = 0;
  b.Engine().AddBlobLink(b.Trans(), u"Other", 77, link);
  nrs.push_back(link);
  b.Commit();
  uint32_t blocks = 0;
  {
    auto header = b.Table().Access().HeaderAccess(&b.Trans(), false);
    // The used block count bounds which blocks the rounds may mutate.
    blocks = header->UsedBlocks();
  }
  b.Rollback();
  const std::set<uint32_t> tabled = {nxeCorruptFile,         nxeCorruptHeader,   nxeBlobError,
                                     nxeInvalidBlockNumber,  nxeNotAHeapBlock,   nxeInvalidSegmentNumber,
                                     nxeSegmentHasBeenDeleted, nxeInvalidBlobOffset, nxeInvalidBlobLength,
                                     nxeInvalidBlobHandle,   nxeReadOnlyField,   nxeBlobTooLarge};
  const int rounds = TestSize(300, 5000);
  std::map<uint32_t, int> seen;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Picks a block from 1 to blocks-1, so block 0 is never mutated.
    const TnxBlockNumber block = 1 + rng() % (blocks - 1);
    {
      // The guard's scope ends before the BLOB calls, so the mutated block is released before it
      // is read again.
      TnxBlockGuard guard;
      guard.Hold(b.Table().Access().GetBlock(&b.Trans(), block, 0, true, guard.ReleaseMethod()));
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        // One flip in three lands in the first 64 bytes of the block; the others land anywhere in
        // the usable size.
        const uint32_t at = rng() % 3 == 0 ? rng() % 64 : rng() % u;
        // A flip either stores a random byte or toggles the lowest bit.
        guard.Block()[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(guard.Block()[at] ^ 1);
      }
    }
    for (TnxBlobNr nr : nrs) {
      auto code = [&](const std::function<void()>& aCall) {
        const uint32_t c = ErrorCodeOf(aCall);
        if (c != 0) {
          EXPECT_TRUE(tabled.count(c)) << "code " << c;
          ++seen[c];
        }
      };
      uint32_t length = 0;
      // If Length raises, length stays 0 and the calls below use offsets derived from 0.
      code([&] { length = b.Length(nr); });
      code([&] { b.ReadRange(nr, 0, length + 10); });
      code([&] { b.ReadRange(nr, length / 3, u); });
      code([&] { b.Write(nr, length / 2, std::string(u + 5, 'w')); });
      code([&] { b.Engine().Truncate(b.Trans(), nr, length / 4); });
      code([&] { b.ReadAll(nr); });
      code([&] { b.Engine().DeleteBlob(b.Trans(), nr); });
    }
    // The round's changes are rolled back before the next round mutates another block.
    b.Rollback();
  }
  // At least one listed code must have occurred, showing that the mutations reached data the
  // engines read.
  EXPECT_FALSE(seen.empty());
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BlobDamageTest, ::testing::Values(kSegmented, kSimple));

}  // namespace
}  // namespace revurov
