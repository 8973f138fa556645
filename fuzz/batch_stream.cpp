// A batch stream as a batch read's reply brings it: any bytes walked by the
// client's access, with its blob areas, the invalid list and the blob
// fix-up. Every position handed out must lie inside the stream, a walk
// that ends before its count must say 15522, and a second walk over the
// same bytes must meet the same entries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/startup.h"
#include "engine/batch_stream.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_seeds.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/rtl_exception.h"
#include "support/memory_engine.h"

namespace revurov::fuzz {

namespace {

using namespace revurov::testing;

struct ComponentFree {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};

// A table with two blob fields, as the tests' "Orders".
struct World {
  World() {
    TnxFieldsDescriptor& fields = orders.FieldsDescriptor();
    fields.AddField(u"RefNr", u"", nxtRefNr, 0, 0, false);
    fields.AddField(u"ModifyLSN", u"", nxtInt64, 0, 0, false);
    fields.AddField(u"Count", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Bin", u"", nxtBlob, 0, 0, false);
    fields.AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
    engine->Tables.insert(u"Orders");
    engine->Layouts = {{u"Orders", &orders}};
    MemorySession* session = engine->OpenMemory();
    TnxAbstractDatabase* database = nullptr;
    session->DatabaseOpen(database, u"Name", u"Data", nullptr, omReadWrite, smShared, 0);
    cursor = static_cast<MemoryDatabase*>(database)->OpenCursor(u"Orders");
  }
  TnxDictionaryStartupGuard library;
  TnxDataDictionary orders;
  std::unique_ptr<MemoryEngine, ComponentFree> engine{new MemoryEngine(nullptr)};
  MemoryCursor* cursor = nullptr;
};

World& TheWorld() {
  static World world;
  return world;
}

// The two leading bytes: the read options and the bookmark size.
std::string Input(uint8_t aOptions, uint8_t aBookmark, const std::vector<uint8_t>& aStream) {
  std::string input{char(aOptions), char(aBookmark)};
  input.append(aStream.begin(), aStream.end());
  return input;
}

void Put32(std::vector<uint8_t>& aBytes, uint32_t aValue) {
  const size_t at = aBytes.size();
  aBytes.resize(at + 4);
  platform::StoreU32(aBytes.data() + at, aValue);
}

// What one step handed out, to compare two walks.
struct Seen {
  uint64_t base, record, bookmark, cacheInfo, blobOffsets;
  uint32_t slots, size, result;
  size_t areas;
  bool operator==(const Seen&) const = default;
};

[[noreturn]] void Fail() { __builtin_trap(); }

void Require(bool aCondition) {
  if (!aCondition) Fail();
}

bool Inside(uint64_t aAt, uint64_t aLen, uint64_t aLow, uint64_t aHigh) {
  return aAt >= aLow && aAt <= aHigh && aLen <= aHigh - aAt;
}

// Walks the stream once, checking every position against the stream.
std::vector<Seen> Walk(TnxBatchStreamAccess& aAccess) {
  std::vector<Seen> seen;
  aAccess.Reset(false);
  const int32_t count = aAccess.Count();
  const uint64_t size = aAccess.Size();
  const uint64_t span = uint64_t(aAccess.RecordLength()) + aAccess.BookmarkSize();
  TnxBatchStreamEntry entry;
  TnxBatchBlobAccesses areas;
  // Every entry takes 4 bytes at least: the walk ends by itself.
  while (aAccess.Next(entry)) {
    Require(seen.size() <= size / 4);
    Require(entry.bseBatchAccess == &aAccess && Inside(entry.bseEntryBase, 4 + uint64_t(entry.bseSize), 8, size));
    const uint64_t data = entry.bseEntryBase + 4, end = entry.End();
    if (entry.bseRecord) Require(Inside(entry.bseRecord, span, data, end));
    if (entry.bseBookmark) Require(entry.bseRecord && entry.bseBookmark == entry.bseRecord + aAccess.RecordLength());
    if (entry.bseCacheInfo) Require(Inside(entry.bseCacheInfo, nxIndexedRecordCacheInfoSize, data, end));
    if (entry.bseBlobOffsets)
      Require(Inside(entry.bseBlobOffsets, uint64_t(entry.bseBlobOffsetSlots) * nxBatchBlobOffsetSize, data, end));
    aAccess.GetBlobAccesses(entry, areas, false);
    for (const TnxBatchBlobAccess& area : areas) {
      if (area.bbaOffset) Require(Inside(area.bbaOffset, 4, data, end));
      if (area.bbaBlobData) Require(Inside(area.bbaBlobData, area.bbaSize, data, end));
    }
    TnxIndexedRecordCacheInfo info;
    entry.CacheInfo(info);
    seen.push_back({entry.bseEntryBase, entry.bseRecord, entry.bseBookmark, entry.bseCacheInfo,
                    entry.bseBlobOffsets, entry.bseBlobOffsetSlots, entry.bseSize, entry.bseResult, areas.size()});
  }
  // A count the entries do not meet is a malformed stream.
  if (count < 0 || seen.size() < size_t(count)) Require(aAccess.Error() == nxeMessageUnrecognized);
  Require(aAccess.InvalidInfos().size() <= size / nxRecordCacheInfoSize);
  return seen;
}

}  // namespace

void SetUp() { TheWorld(); }

std::vector<std::string> Seeds() {
  World& world = TheWorld();
  const uint32_t rl = world.cursor->RecordLength();
  const uint8_t blobs = uint8_t((1u << gboBlobs) | (1u << gboBlobNrs));
  // Two records, the first with a blob area, a cache-valid entry and an
  // invalid list.
  std::vector<uint8_t> s;
  Put32(s, 0);
  Put32(s, 3);
  const uint64_t binField = world.orders.FieldsDescriptor().FieldDescriptor(3)->Offset();
  const size_t first = s.size();
  Put32(s, rl + 4 + 5 + 8);
  s.resize(s.size() + rl);
  platform::StoreLE<int64_t>(s.data() + first + 4 + binField, int64_t(first + 4 + rl));
  Put32(s, 5);
  for (char c : std::string("bytes")) s.push_back(uint8_t(c));
  s.resize(s.size() + 8, 7);
  Put32(s, rl);
  s.resize(s.size() + rl, 1);
  Put32(s, (4 + 20 + 12) | nxBatchHasResult);
  Put32(s, nxBatchCacheIsValid);
  s.resize(s.size() + 20, 2);
  Put32(s, uint32_t(first + 4 + rl));
  s.push_back(3);
  s.push_back(0);
  s.resize(s.size() + 6, 0);
  Put32(s, 1);
  s.resize(s.size() + 16, 9);
  std::vector<uint8_t> lowest{0, 0, 0, 0, 0, 0, 0, 0x80};
  return {Input(blobs, 0, s), Input(0, 0, s), Input(uint8_t(1u << gboBookmarks), 4, s), Input(0, 0, lowest)};
}

}  // namespace revurov::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace revurov;
  std::string_view input = fuzz::Bytes(aData, aSize);
  const uint8_t options = fuzz::TakeByte(input);
  const uint8_t bookmark = fuzz::TakeByte(input);
  auto* cursor = fuzz::TheWorld().cursor;
  cursor->Calls.clear();
  cursor->BookmarkSize = bookmark % 32;
  auto stream = std::make_unique<TnxMemoryStream>(-1);
  if (!input.empty()) stream->Write(input.data(), int64_t(input.size()));
  try {
    auto access = cursor->CreateBatchStreamAccess(std::move(stream), TnxRecordGetBatchExOptions(options & 0x7F));
    const std::vector<fuzz::Seen> first = fuzz::Walk(*access);
    const uint32_t error = access->Error();
    fuzz::Require(fuzz::Walk(*access) == first && access->Error() == error);
    // The client's fix-up writes blob numbers into the records it walks;
    // afterwards the stream still walks inside itself.
    access->FixupBlobs(0);
    fuzz::Walk(*access);
  } catch (const platform::Exception&) {
  }
  return 0;
}
