/*
 * Shared steps for blob handlers that keep their changes in a private table. One step routes a
 * blob engine's linked-blob reads and length queries either to a link handler or to "not
 * supported" answers. The other two open and free the private result-set cursor together with its
 * record and key buffers, and work as a pair over the same cursor pointer, gone flag and buffers.
 */
#include "server/blobs/blob_handler_steps.h"

#include <utility>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "server/blobs/blob_handler.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace revurov {

void nxBlobHandlerLinkMethods(const TnxBaseBlobHandler& aHandler, TnxBaseBlobLinkHandler* aLinkHandler,
                              TnxBlobLinkRead& aRead, TnxBlobLinkGetLength& aGetLength) {
  // The lambdas keep the raw pointer, so the link handler must outlive the stored functions.
  if (TnxBaseBlobLinkHandler* link = aLinkHandler) {
    aRead = [link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                   platform::TStream& aStream) {
      return link->BlobLinkRead(aTableName, aBlobNr, aOffset, aLen, aStream);
    };
    aGetLength = [link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t& aLength) {
      return link->BlobLinkGetLength(aTableName, aBlobNr, aLength);
    };
    return;
  }
  // With no link handler, each linked read or length query answers 12289 and names its operation;
  // aHandler must also outlive the functions.
  const TnxBaseBlobHandler* handler = &aHandler;
  aRead = [handler](const std::u16string&, TnxBlobNr, uint32_t, uint32_t, platform::TStream&) {
    return handler->NotSupported(u"BlobLinkRead");
  };
  aGetLength = [handler](const std::u16string&, TnxBlobNr, uint32_t&) {
    return handler->NotSupported(u"BlobLinkGetLength");
  };
}

TnxServerTableCursor* nxOpenPrivateBlobTable(TnxServerTableCursor& aOwner, TnxDataDictionary& aLayout, bool& aGone,
                                             std::vector<uint8_t>& aRecord, std::vector<uint8_t>& aKey) {
  auto* database = dynamic_cast<TnxServerDatabase*>(aOwner.Database());
  // The shared layout stays untouched: the result set adjusts the one it
  // is given.
  TnxDataDictionary dict;
  dict.Assign(&aLayout);
  auto cache = TnxServerTableCursor::CreateResultSet(database, &dict, aOwner.Timeout());
  nxBlobHandlerCheck(cache->sbcSwitchToIndex(u"", 0, porFalse));
  const size_t length = size_t(cache->TableDescriptor()->FieldsDescriptor().RecordLength()) + 4;
  aRecord.assign(length, 0);
  aKey.assign(length, 0);
  aGone = false;
  cache->SetDestroyFlag(&aGone);
  return cache.release();
}

void nxFreePrivateBlobTable(TnxServerTableCursor*& aCursor, bool aGone, std::vector<uint8_t>& aRecord,
                            std::vector<uint8_t>& aKey) noexcept {
  // exchange nulls the caller's pointer first, so a second call finds nothing to free, and a
  // cursor the database already freed is left alone.
  if (TnxServerTableCursor* cursor = std::exchange(aCursor, nullptr)) {
    if (!aGone) {
      cursor->SetDestroyFlag(nullptr);
      cursor->Free();
    }
  }
  aRecord.clear();
  aRecord.shrink_to_fit();
  aKey.clear();
  aKey.shrink_to_fit();
}

}  // namespace revurov
