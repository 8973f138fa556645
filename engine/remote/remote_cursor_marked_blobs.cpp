// TnxRemoteCursor: marked blobs read ahead into the local record cache.
// A read, or a positioning that chains one, names the marked blob fields
// and the marked blobs the cache table holds for the record it names; the
// server sends the others after the record (a blob trailer), and they go
// into the cache table, where a later read of the blob finds them.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/engine_records.h"
#include "engine/remote/record_reply.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"

namespace revurov {

TnxMarkedBlobsByBlobIdx nxMarkedBlobsByName(const TnxFieldsDescriptor& aFields, const platform::TStringList& aNames) {
  // Blob fields are counted in field order: the bit of the n-th is n.
  std::vector<int32_t> blobIndex(size_t(std::max(aFields.FieldCount(), 0)), -1);
  int32_t blobs = 0;
  for (int32_t f = 0; f < aFields.FieldCount(); ++f)
    if (aFields.FieldDescriptor(f)->IsBlob()) blobIndex[size_t(f)] = blobs++;
  TnxMarkedBlobsByBlobIdx marked;
  if (blobs == 0) return marked;
  marked.assign(size_t(blobs - 1) / 32 + 1, 0);
  bool any = false;
  for (int i = 0; i < aNames.Count(); ++i) {
    const int32_t field = aFields.GetFieldFromName(aNames[i]);
    if (field < 0 || field >= aFields.FieldCount() || blobIndex[size_t(field)] < 0) continue;
    const auto b = static_cast<uint32_t>(blobIndex[size_t(field)]);
    marked[b / 32] = static_cast<int32_t>(uint32_t(marked[b / 32]) | (1u << (b % 32)));
    any = true;
  }
  if (!any) marked.clear();
  return marked;
}

void TnxRemoteCursor::MarkBlobsForCache(const platform::TStringList& aNames) noexcept {
  if (!HasCache() || !rcTableDescriptor) return;
  try {
    TnxMarkedBlobsByBlobIdx marked = nxMarkedBlobsByName(rcTableDescriptor->FieldsDescriptor(), aNames);
    // Names of no blob field mark nothing.
    if (!marked.empty()) BlobsSetMarked(std::make_shared<TnxMarkedBlobsByBlobIdx>(std::move(marked)));
  } catch (...) {
  }
}

bool TnxRemoteCursor::rcPreCachesMarkedBlobs() noexcept {
  return HasAnyCursorOptions(nxCursorOption(acoPreCacheMarkedBlobs)) && MarkedBlobs() && !MarkedBlobs()->empty() &&
         HasCache();
}

TnxBlobNrs TnxRemoteCursor::rcHeldMarkedBlobs(const uint8_t* aCached) noexcept {
  TnxBlobNrs held;
  if (!aCached || !rcPreCachesMarkedBlobs() || !SFI() || !rcTableDescriptor) return held;
  try {
    const TnxRecID recID = acGetRecID(aCached);
    if (!nxRecIDIsAssigned(recID)) return held;
    const TnxMarkedBlobsByBlobIdx& marked = *MarkedBlobs();
    const std::vector<int32_t>& fields = SFI()->sfiBlobFields;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i / 32 >= marked.size() || !((uint32_t(marked[i / 32]) >> (i % 32)) & 1u)) continue;
      TnxBlobNr blobNr = 0;
      bool isNull = true;
      rcTableDescriptor->FieldsDescriptor().GetRecordField(fields[i], aCached, isNull, &blobNr);
      if (isNull || blobNr == 0) continue;
      // Only a blob the cache table holds is spared: the server sends the
      // others, so that a record cached without its blobs gets them now.
      uint32_t length = 0;
      if (rcCacheCursorSAI->BlobGetLength(recID, fields[i], blobNr, length, false, nullptr) == 0)
        held.push_back(blobNr);
    }
  } catch (...) {
    held.clear();
  }
  return held;
}

void TnxRemoteCursor::rcAppendMarkedBlobs(std::vector<uint8_t>& aPayload, size_t aCountsAt,
                                          const TnxBlobNrs& aHeld) {
  const TnxMarkedBlobsByBlobIdx& marked = *MarkedBlobs();
  aPayload[aCountsAt] = static_cast<uint8_t>(marked.size());
  platform::StoreU16(aPayload.data() + aCountsAt + 1, static_cast<uint16_t>(aHeld.size()));
  size_t at = aPayload.size();
  aPayload.resize(at + 4 * marked.size() + 8 * aHeld.size());
  for (const int32_t word : marked) {
    platform::StoreU32(aPayload.data() + at, static_cast<uint32_t>(word));
    at += 4;
  }
  for (const TnxBlobNr blobNr : aHeld) {
    platform::StoreLE<int64_t>(aPayload.data() + at, blobNr);
    at += 8;
  }
}

void TnxRemoteCursor::rcWriteMarkedBlobs(TnxWriter& aWriter, bool aPreCache, const TnxBlobNrs& aHeld) {
  nxWriteMarkedBlobs(aPreCache ? *MarkedBlobs() : TnxMarkedBlobsByBlobIdx(), aWriter);
  nxWriteBlobNrs(aPreCache ? aHeld : TnxBlobNrs(), aWriter);
}

void TnxRemoteCursor::rcApplyReplyBlobs(const uint8_t* aReply, uint32_t aLen, uint64_t aOffset) noexcept {
  if (!aReply || aLen <= aOffset || !HasCache() || !SFI()) return;
  const uint8_t* trailer = aReply + aOffset;
  const auto len = static_cast<uint32_t>(aLen - aOffset);
  // Checked as the reply was; nothing is stored from one that does not fit.
  if (!nxCheckBlobTrailer(trailer, len, SFI()->sfiBlobFields)) return;
  const uint32_t count = platform::LoadU32(trailer + 4);
  const TnxRecID recID{platform::LoadLE<int64_t>(trailer + 8), platform::LoadLE<int64_t>(trailer + 16)};
  if (!nxRecIDIsAssigned(recID)) return;
  uint32_t at = 24;
  for (uint32_t i = 0; i < count; ++i) {
    const auto field = static_cast<int32_t>(platform::LoadU32(trailer + at + 4));
    const TnxBlobNr blobNr = platform::LoadLE<int64_t>(trailer + at + 8);
    const uint32_t length = platform::LoadU32(trailer + at + 16);
    at += 20;
    try {
      // An empty blob has nothing to keep; a failure leaves the blob to a
      // later read from the server.
      if (blobNr != 0 && length != 0) rcCacheCursorSAI->BlobAddToCache(recID, field, blobNr, length, trailer + at);
    } catch (...) {
    }
    at += length;
  }
}

}  // namespace revurov
