/*
 * Maps four flags to a blob handler kind, testing them in a fixed order.
 */
#include "server/blobs/table_cursor_blob_handler.h"

namespace revurov {

TnxBlobHandlerKind nxChooseBlobHandlerKind(bool aHasBlobEngine, bool aHasBlobFields, bool aIsCache,
                                           bool aBlobCache) noexcept {
  if (!aHasBlobEngine || !aHasBlobFields) return bhkNull;
  // With every flag true the result is bhkCached: the cache cursor test comes before aBlobCache.
  if (aIsCache) return bhkCached;
  return aBlobCache ? bhkCaching : bhkPassthrough;
}

}  // namespace revurov
