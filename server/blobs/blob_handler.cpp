/*
 * Base blob handler tied to a cursor. It collects the blob numbers in a record buffer, using the
 * cursor's special-fields info and field layout, and answers the blob-cache operations as not
 * supported.
 */
#include "server/blobs/blob_handler.h"

#include <exception>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/shared_infos.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "platform/rtl/endian.h"

namespace revurov {

TnxBaseBlobHandler::TnxBaseBlobHandler(TnxAbstractCursor* aOwner)
    : TnxExtendableServerObject(aOwner), bbhOwner(aOwner) {}

uint32_t TnxBaseBlobHandler::GetBlobs(TnxBaseTransaction*, const uint8_t* aData,
                                      const TnxMarkedBlobsByBlobIdx* aMarkedBlobs, uint16_t& aBlobCount,
                                      TnxBlobNr* aBlobNrs) {
  // aBlobCount is both input and output: the capacity of aBlobNrs on entry and the number found on
  // exit. It is reset to 0 so that every early return reports none.
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if (!aData) return nxeInvalidParameter;
  const TnxSpecialFieldsInfo* info = bbhOwner ? bbhOwner->SFI() : nullptr;
  const TnxFieldsDescriptor* fields = bbhOwner ? bbhOwner->FieldsDescriptor() : nullptr;
  // A handler with no owner cursor, or one without field info, reports no blobs and succeeds.
  if (!info || !fields) return 0;
  return bbhGuarded([&]() -> uint32_t {
    for (size_t i = 0; i < info->sfiBlobFields.size(); ++i) {
      if (aMarkedBlobs) {
        const size_t word = i / 32;
        // aMarkedBlobs is a bitmask over blob field indexes, 32 per word. Index 35 is bit 3 of
        // word 1, and indexes past the end of the mask are skipped.
        if (word >= aMarkedBlobs->size() || !((uint32_t((*aMarkedBlobs)[word]) >> (i % 32)) & 1)) continue;
      }
      const int32_t field = info->sfiBlobFields[i];
      if (fields->IsRecordFieldNull(field, aData)) continue;
      // The blob number is a little-endian 64-bit value at the field's offset; a null field or a
      // number of 0 has no blob.
      const TnxBlobNr blobNr = platform::LoadLE<int64_t>(aData + fields->FieldDescriptor(field)->Offset());
      if (blobNr == 0) continue;
      // With more blobs than capacity this answers nxeOutOfRange, and aBlobCount still counts the
      // numbers already stored.
      if (aBlobCount == capacity || !aBlobNrs) return nxeOutOfRange;
      aBlobNrs[aBlobCount++] = blobNr;
    }
    return 0;
  });
}

uint32_t TnxBaseBlobHandler::BlobsCancel(TnxBaseTransaction*, TnxRefNr) { return 0; }

uint32_t TnxBaseBlobHandler::GetBlobCacheInfos(TnxBaseTransaction*, const TnxRecID&, TnxBlobCacheInfos& aBCIs) {
  // The output is cleared before the operation is reported as not supported.
  aBCIs.clear();
  return NotSupported(u"GetBlobCacheInfos");
}

uint32_t TnxBaseBlobHandler::BlobCacheFlushed(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr, TnxBlobNr) {
  return NotSupported(u"BlobCacheFlushed");
}

uint32_t TnxBaseBlobHandler::BlobAddToCache(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr, uint32_t,
                                            const void*) {
  return NotSupported(u"BlobAddToCache");
}

}  // namespace revurov
