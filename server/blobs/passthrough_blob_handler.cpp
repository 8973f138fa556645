/*
 * Forwards each blob operation of a table cursor to one call of the table's blob engine, run
 * inside bbhGuarded. The constructor asks the fields descriptor which fields hold blobs and binds
 * two link callbacks, to the link handler or to a refusal, that reads and length queries hand to
 * the engine. Operations that change a blob need a transaction and obtain it through
 * PassthroughBlobHandlerNeedTrans. Reads, length queries and BlobIsLink pass aTrans on as given.
 * BlobReplace is built from BlobCreate, BlobWrite and BlobTruncate, and AfterDelete walks the blob
 * fields of a deleted record to delete their blobs.
 */
#include "server/blobs/passthrough_blob_handler.h"

#include <string>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "storage/engines/blob_engines.h"
#include "storage/transactions.h"

namespace revurov {

namespace {

// The blob engine changes blobs only inside a transaction.
TnxBaseTransaction& PassthroughBlobHandlerNeedTrans(TnxBaseTransaction* aTrans) {
  // Throws rather than returning a code; every caller runs it inside a bbhGuarded lambda or a try
  // block, so the throw is met there.
  if (!aTrans) throw EnxBaseException(nxeNoTransaction);
  return *aTrans;
}

}  // namespace

TnxPassthroughBlobHandler::TnxPassthroughBlobHandler(TnxAbstractCursor* aParent, TnxBaseBlobEngine* aBlobEngine,
                                                     TnxBaseBlobLinkHandler* aBlobLinkHandler,
                                                     TnxFieldsDescriptor* aFieldsDescriptor)
    : TnxBaseBlobHandler(aParent),
      ptbhBlobEngine(aBlobEngine),
      ptbhBlobLinkHandler(aBlobLinkHandler),
      ptbhFieldsDescriptor(aFieldsDescriptor) {
  // Without a descriptor ptbhBlobFields stays empty, so AfterDelete's loop never runs and never
  // reaches the nil descriptor.
  if (ptbhFieldsDescriptor) ptbhFieldsDescriptor->HasBlobFields(ptbhBlobFields);
  if (ptbhBlobLinkHandler) {
    // The callbacks capture the link handler's raw pointer, not this; that handler has to stay
    // valid while the engine may call them.
    TnxBaseBlobLinkHandler* link = ptbhBlobLinkHandler;
    ptbhLinkRead = [link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                          platform::TStream& aStream) {
      return link->BlobLinkRead(aTableName, aBlobNr, aOffset, aLen, aStream);
    };
    ptbhLinkGetLength = [link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t& aLength) {
      return link->BlobLinkGetLength(aTableName, aBlobNr, aLength);
    };
  } else {
    // Without a link handler the callbacks refuse under the link operation's name, so reading a
    // linked blob fails with a code instead of reaching a nil handler.
    ptbhLinkRead = [this](const std::u16string&, TnxBlobNr, uint32_t, uint32_t, platform::TStream&) {
      return NotSupported(u"BlobLinkRead");
    };
    ptbhLinkGetLength = [this](const std::u16string&, TnxBlobNr, uint32_t&) {
      return NotSupported(u"BlobLinkGetLength");
    };
  }
}

// The two %s are filled in order, e.g. operation "BlobRead" and this object's ClassName() give
// "BlobRead with aReadOld = True is not supported by " followed by that name.
uint32_t TnxPassthroughBlobHandler::ReadOldRefused(std::u16string_view aOperation) {
  return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"%s with aReadOld = True is not supported by %s",
                                        {aOperation, ClassName()});
}

// The number is not checked against the engine: a bad number shows up only when an operation uses
// it.
bool TnxPassthroughBlobHandler::BlobVerifyNr(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr) {
  return true;
}

uint32_t TnxPassthroughBlobHandler::BlobCreate(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t,
                                               TnxBlobNr& aBlobNr) {
  return bbhGuarded([&] {
    // The transaction check runs inside the guarded lambda, like the engine call, and aBlobNr
    // receives the number the engine assigns.
    ptbhBlobEngine->AddBlob(PassthroughBlobHandlerNeedTrans(aTrans), aBlobNr);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobCreateFile(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t,
                                                   std::u16string_view aFileName, TnxBlobNr& aBlobNr) {
  return bbhGuarded([&] {
    ptbhBlobEngine->AddFileBlob(PassthroughBlobHandlerNeedTrans(aTrans), aFileName, aBlobNr);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobCreateLink(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t,
                                                   std::u16string_view aTableName, TnxBlobNr aTableBlobNr,
                                                   TnxBlobNr& aBlobNr) {
  return bbhGuarded([&] {
    ptbhBlobEngine->AddBlobLink(PassthroughBlobHandlerNeedTrans(aTrans), aTableName, aTableBlobNr, aBlobNr);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobDelete(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t,
                                               TnxBlobNr aBlobNr) {
  return bbhGuarded([&] {
    ptbhBlobEngine->DeleteBlob(PassthroughBlobHandlerNeedTrans(aTrans), aBlobNr);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobFree(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t, TnxBlobNr aBlobNr,
                                             bool& aBlobDeleted) {
  // Set before the guarded call so it reads false whenever the engine call does not complete.
  aBlobDeleted = false;
  return bbhGuarded([&] {
    aBlobDeleted = ptbhBlobEngine->FreeBlob(&PassthroughBlobHandlerNeedTrans(aTrans), aBlobNr);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobTruncate(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t,
                                                 TnxBlobNr aBlobNr, uint32_t aBlobLength) {
  return bbhGuarded([&] {
    ptbhBlobEngine->Truncate(PassthroughBlobHandlerNeedTrans(aTrans), aBlobNr, aBlobLength);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobWrite(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t, TnxBlobNr aBlobNr,
                                              uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  return bbhGuarded([&] {
    // A nil buffer is refused only when bytes are to be written; aLen 0 with a nil buffer still
    // goes to the engine.
    if (aLen > 0 && !aBlob) return uint32_t(nxeInvalidParameter);
    ptbhBlobEngine->Write(PassthroughBlobHandlerNeedTrans(aTrans), aBlobNr, aOffset, aLen, aBlob);
    return 0u;
  });
}

uint32_t TnxPassthroughBlobHandler::BlobReplace(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                                                TnxBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) {
  // Worked cases: length 0 and number 0 gives 0 with no engine call; length 0 and number 7
  // truncates blob 7 to 0; length 10 and number 0 creates a blob, stores its number in aBlobNr,
  // then writes 10 bytes at offset 0.
  if (aLen == 0) return aBlobNr == 0 ? 0 : BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, 0);
  if (aBlobNr == 0) {
    // If the write after a successful create fails, aBlobNr already holds the new number when the
    // code is returned.
    if (const uint32_t result = BlobCreate(aTrans, aRecID, aFieldNo, aBlobNr)) return result;
    return BlobWrite(aTrans, aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
  }
  // For an existing blob of 25 bytes and length 10: 10 bytes are written at offset 0, then the
  // truncate drops the remaining 15.
  if (const uint32_t result = BlobWrite(aTrans, aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob)) return result;
  return BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, aLen);
}

uint32_t TnxPassthroughBlobHandler::BlobGetLength(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t, bool aReadOld,
                                                  TnxBlobNr aBlobNr, uint32_t& aLength) {
  if (aReadOld) return ReadOldRefused(u"BlobGetLength");
  // The engine gets ptbhLinkGetLength, so the length of a linked blob comes from the link handler
  // or from the refusal bound in the constructor.
  return bbhGuarded([&] { return ptbhBlobEngine->GetBlobLength(aTrans, aBlobNr, ptbhLinkGetLength, aLength); });
}

bool TnxPassthroughBlobHandler::BlobIsLink(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t, TnxBlobNr aBlobNr,
                                           std::u16string& aSrcTableName, TnxBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  // Called without bbhGuarded; aSrcTableBlobNr is left for the engine to set.
  return ptbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

uint32_t TnxPassthroughBlobHandler::BlobRead(TnxBaseTransaction* aTrans, const TnxRecID&, int32_t, bool aReadOld,
                                             TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                             platform::TStream& aStream, uint32_t* aBlobLen) {
  if (aReadOld) return ReadOldRefused(u"BlobRead");
  return bbhGuarded([&] {
    // The length is fetched first when asked for, so if it fails nothing is written to aStream; a
    // nil aBlobLen skips it.
    if (aBlobLen) {
      if (const uint32_t result = ptbhBlobEngine->GetBlobLength(aTrans, aBlobNr, ptbhLinkGetLength, *aBlobLen))
        return result;
    }
    return ptbhBlobEngine->Read(aTrans, aBlobNr, aOffset, aLen, ptbhLinkRead, aStream);
  });
}

uint32_t TnxPassthroughBlobHandler::BlobModified(TnxBaseTransaction*, const TnxRecID&, int32_t, TnxBlobNr, bool&) {
  // Refused here without asking the engine.
  return NotSupported(u"BlobModified");
}

uint32_t TnxPassthroughBlobHandler::AfterDelete(TnxBaseTransaction* aTrans, const TnxRecID&, const uint8_t* aRecord) {
  // A nil record is refused before any blob is touched.
  if (!aRecord) return nxeInvalidParameter;
  for (const int32_t field : ptbhBlobFields) {
    uint32_t result = 0;
    try {
      // A null field and a stored number of 0 both mean the field has no blob.
      if (ptbhFieldsDescriptor->IsRecordFieldNull(field, aRecord)) continue;
      // The number is read as 8 little-endian bytes at the field's offset, whatever the host byte
      // order.
      const TnxBlobNr blobNr =
          platform::LoadLE<int64_t>(aRecord + ptbhFieldsDescriptor->FieldDescriptor(field)->Offset());
      if (blobNr == 0) continue;
      ptbhBlobEngine->DeleteBlob(PassthroughBlobHandlerNeedTrans(aTrans), blobNr);
    } catch (...) {
      // Any exception, from the descriptor, the transaction check or the engine, becomes this
      // field's code.
      result = asoConvertCurrentException();
    }
    if (result != 0) {
      // The record is gone but some of its blobs are not: the transaction
      // must not commit.
      if (aTrans) {
        // With a nil transaction nothing is marked and the code is still returned.
        try {
          aTrans->MarkCorrupted();
        } catch (...) {
          // The code already reports the failure.
        }
      }
      // The walk stops at the first failure: with blob fields 3, 5 and 8 and a failure at 5, the
      // blob of field 8 is not deleted.
      return result;
    }
  }
  return 0;
}

}  // namespace revurov
