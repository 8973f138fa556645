// TnxNullBlobHandler: the blob handler of a cursor whose table keeps no
// blobs. It reports none and tells every record change 0; every blob
// operation answers 12289 with its own name.
#pragma once

#include "server/blobs/blob_handler.h"

namespace revurov {

// Declares the handler a table cursor gets when its table has no blob storage or no blob fields.
// The owning cursor is handed to TnxBaseBlobHandler, and the class adds no fields. It overrides
// every blob operation, query and record hook of the base, so none of the base's own behaviour is
// reached through this type. Its operations ignore the transaction, record ID and field number
// they are given, and nothing in it depends on the order of calls. NeedNested is defined inline
// and the rest in null_blob_handler.cpp.
class TnxNullBlobHandler : public TnxBaseBlobHandler {
  REVUROV_SERVER_OBJECT_CLASS(TnxNullBlobHandler, TnxBaseBlobHandler)
  explicit TnxNullBlobHandler(TnxAbstractCursor* aOwner) : TnxBaseBlobHandler(aOwner) {}

  // aBlobNrs may be nil here: the implementation only sets aBlobCount to 0.
  uint32_t GetBlobs(TnxBaseTransaction* aTrans, const uint8_t* aData, const TnxMarkedBlobsByBlobIdx* aMarkedBlobs,
                    uint16_t& aBlobCount, TnxBlobNr* aBlobNrs) override;
  bool BlobVerifyNr(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                    TnxBlobNr aBlobNr) override;
  uint32_t BlobCreate(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                      TnxBlobNr& aBlobNr) override;
  uint32_t BlobCreateFile(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                          std::u16string_view aFileName, TnxBlobNr& aBlobNr) override;
  uint32_t BlobCreateLink(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                          std::u16string_view aTableName, TnxBlobNr aTableBlobNr, TnxBlobNr& aBlobNr) override;
  uint32_t BlobDelete(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo,
                      TnxBlobNr aBlobNr) override;
  uint32_t BlobFree(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                    bool& aBlobDeleted) override;
  uint32_t BlobTruncate(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                        uint32_t aBlobLength) override;
  uint32_t BlobWrite(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                     uint32_t aOffset, uint32_t aLen, const void* aBlob) override;
  uint32_t BlobReplace(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr,
                       uint32_t aLen, const void* aBlob) override;
  uint32_t BlobGetLength(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                         TnxBlobNr aBlobNr, uint32_t& aLength) override;
  // Returns false and empties aSrcTableName; aSrcTableBlobNr is not written.
  bool BlobIsLink(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                  std::u16string& aSrcTableName, TnxBlobNr& aSrcTableBlobNr) override;
  uint32_t BlobRead(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                    TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                    uint32_t* aBlobLen) override;
  uint32_t BlobModified(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                        bool& aChanged) override;
  // All four hooks return 0 without reading the records they are given.
  uint32_t AfterDelete(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, const uint8_t* aRecord) override;
  uint32_t BeforeInsert(TnxBaseTransaction* aTrans, uint8_t* aRecord) override;
  uint32_t BeforeModify(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, const uint8_t* aOldRecord,
                        uint8_t* aNewRecord) override;
  uint32_t AfterModify(TnxBaseTransaction* aTrans, const TnxRecID& aRecID, const uint8_t* aOldRecord,
                       const uint8_t* aNewRecord) override;
  // Constant false for every instance, whatever the cursor or table.
  bool NeedNested() override { return false; }
};

}  // namespace revurov
