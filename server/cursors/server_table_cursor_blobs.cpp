// The table cursor's blob workers: they check that the record version and
// blob number a caller names still hold, then hand the work to the
// cursor's blob handler inside the right frame; and the copies of blob
// contents from another cursor, straight between the blob engines.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/shared_infos.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/heap/memory_manager.h"
#include "platform/rtl/endian.h"
#include "server/blob_link_handler.h"
#include "server/blobs/blob_chunk_copy.h"
#include "server/blobs/blob_handler.h"
#include "server/blobs/null_blob_handler.h"
#include "server/cursors/server_table_cursor.h"
#include "server/cursors/table_cursor_frames.h"
#include "server/server_database.h"
#include "server/server_table.h"
#include "storage/deadline.h"
#include "storage/engines/blob_engines.h"
#include "storage/engines/sub_engines.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// The all-ones maximum length: when a file blob is copied as a new blob, this value alone makes
// the copy point at the same file, 0 makes an empty blob, and any other length is refused as a
// read-only change.
constexpr uint32_t kServerTableCursorBlobsCopyAll = 0xFFFFFFFFu;

// Only the RefNr decides nullness; the insert LSN of a null record ID is never looked at.
bool IsNullRecID(const TnxRecID& aRecID) noexcept { return aRecID.ridRefNr == 0; }

// A stored record: neither the null nor the all-ones record ID.
bool IsRealRecID(const TnxRecID& aRecID) noexcept { return !IsNullRecID(aRecID) && !nxRecIDIsAllOnes(aRecID); }

// The answer when a blob number is 0 although a field is named, and the record is not the null
// record.
uint32_t InvalidBlobHandle() {
  return EnxBaseException::nxSetMessage(nxeInvalidBlobHandle, u"Invalid BLOB handle in record buffer.");
}

uint32_t BlobModifiedAnswer() { return EnxBaseException::nxSetMessage(nxeBlobModified, u"BLOB has been modified."); }

uint32_t RecordDeleted() { return EnxBaseException::nxSetMessage(nxeRecordDeleted, u"Record/Key deleted."); }

// Throws instead of returning a code; stcBlobCopy lets it escape, and the catch in sbcBlobCopyPrim
// or sbcBlobCopyContentPrim turns it into a result.
TnxBaseTransaction& ServerTableCursorBlobsNeedTrans(TnxBaseTransaction* aTrans) {
  if (!aTrans)
    throw EnxBaseException(nxeNoTransaction, u"No user transaction is currently in progress.", {});
  return *aTrans;
}

// How a blob engine reads and measures blobs linked from another table of
// the cursor's database.
struct TLinkMethods {
  // Both members are always set: with no link handler each one is a refusal, so only reads that
  // actually follow a link fail.
  TnxBlobLinkRead Read;
  TnxBlobLinkGetLength GetLength;
};

TLinkMethods LinkMethodsOf(TnxServerTableCursor& aCursor) {
  // Null when the cursor's database is not a server database, which is treated like a database
  // without a link handler.
  auto* database = dynamic_cast<TnxServerDatabase*>(aCursor.Database());
  TnxBaseBlobLinkHandler* link = database ? database->BlobLinkHandler() : nullptr;
  if (!link) {
    auto refused = [] {
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Linked BLOBs are not supported here");
    };
    return {[refused](const std::u16string&, TnxBlobNr, uint32_t, uint32_t, platform::TStream&) { return refused(); },
            [refused](const std::u16string&, TnxBlobNr, uint32_t&) { return refused(); }};
  }
  // The lambdas keep the handler pointer, not the cursor, so they stay valid only as long as the
  // database's handler does.
  return {[link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                 platform::TStream& aStream) { return link->BlobLinkRead(aTableName, aBlobNr, aOffset, aLen, aStream); },
          [link](const std::u16string& aTableName, TnxBlobNr aBlobNr, uint32_t& aLength) {
            // Forwards to the link handler, which fills aLength with the linked blob's length.
            return link->BlobLinkGetLength(aTableName, aBlobNr, aLength);
          }};
}

}  // namespace

// Takes ownership by move; the previous handler, if any, is released by the assignment.
void TnxServerTableCursor::stcSetBlobHandler(TnxServerObjectPtr<TnxBaseBlobHandler> aHandler) noexcept {
  stcBlobHandler = std::move(aHandler);
}

// Builds the "no BLOB handler" answer; a cursor without a table names an empty table.
uint32_t TnxServerTableCursor::stcNoBlobHandler() const {
  return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"%s has no BLOB handler for table %s",
                                        {std::u16string(ClassName()), stcTable ? stcTable->FullName() : u""});
}

// ---- checks ----

uint32_t TnxServerTableCursor::stcBlobVerifyRecID(const TnxRecID& aRecID) {
  // Cleared first so every early return, failure included, leaves stcBlobVerifyNrInner unable to
  // trust sbcRecordBuffer2.
  stcRecord2Held = false;
  // The null and the all-ones record IDs name no stored record, so nothing is read and the check
  // passes.
  if (!IsRealRecID(aRecID)) return 0;
  try {
    // The second record buffer is allocated lazily from the table's record allocator and then
    // reused by later checks.
    if (!sbcRecordBuffer2)
      sbcRecordBuffer2 = static_cast<PnxRecordBuffer>(TnxMemoryPool::Alloc(stcTable->RecordAllocator()));
    TnxRefNr refNr = aRecID.ridRefNr;
    // A cache's records are named by the remote RefNr; its sequential
    // index knows where each one is stored.
    if (IsCache()) {
      // With no sequential index a cache cannot find the record, and the lookup result of 0
      // reports it as deleted.
      refNr = stcSeqAccessIndexEngine ? stcSeqAccessIndexEngine->SeqAccessLookup(ActiveTrans(), refNr, nullptr) : 0;
      // A RefNr of 0 from the lookup means the remote record has no local copy.
      if (refNr == 0) return RecordDeleted();
    }
    // A missing record makes ReadRecord throw; the catch below turns that into the result.
    stcTable->RecordEngine()->ReadRecord(ActiveTrans(), refNr, sbcRecordBuffer2);
    const TnxSpecialFieldsInfo* sfi = SFI();
    // A different insert LSN means the RefNr now holds another record than the one the ID named,
    // so the named one counts as deleted; a table without an insert LSN field skips this check.
    if (sfi && sfi->sfiOffsets[sftInsertLSN] >= 0 &&
        platform::LoadLE<int64_t>(sbcRecordBuffer2 + sfi->sfiOffsets[sftInsertLSN]) != aRecID.ridInsertLSN)
      return RecordDeleted();
    // Set only after a full, matching read; stcBlobVerifyNrInner compares blob numbers against
    // this buffer only when the flag is true.
    stcRecord2Held = true;
    return 0;
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// Works on the record held by stcBlobVerifyRecID and does not read it again, so
// stcBlobBatchProcess can check many fields after one record check.
uint32_t TnxServerTableCursor::stcBlobVerifyNrInner(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                    TnxNewBlobNr* aNewBlobNr) {
  // A negative field number names no field, so there is nothing to verify.
  if (aFieldNo < 0) return 0;
  // A field is named but no blob number is given; stcBlobBatchProcess accepts this answer for
  // entries that create a blob.
  if (aBlobNr == 0) return InvalidBlobHandle();
  // Stays 0 when the record is not held or the field is null; that 0 is what a refusal reports
  // back as the new number.
  TnxBlobNr stored = 0;
  // Without a held record the decision goes straight to the blob handler.
  if (IsRealRecID(aRecID) && stcRecord2Held) {
    // The field number comes from the client: it must name a blob field
    // before the record is read at its offset.
    TnxFieldsDescriptor& fields = TableDescriptor()->FieldsDescriptor();
    // Rejects a field number past the field count before FieldDescriptor is indexed with it or the
    // record is read at its offset.
    if (aFieldNo >= fields.FieldCount() || !fields.FieldDescriptor(aFieldNo)->IsBlob())
      return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"Field %d is not a BLOB field",
                                            {int64_t{aFieldNo}});
    // Only a non-null blob field holds a blob number; a null field keeps stored at 0.
    if (!fields.IsRecordFieldNull(aFieldNo, sbcRecordBuffer2))
      stored = platform::LoadLE<int64_t>(sbcRecordBuffer2 + fields.FieldDescriptor(aFieldNo)->Offset());
    // The record still holds exactly this blob, so the handler is not asked.
    if (stored == aBlobNr) return 0;
  }
  if (!stcBlobHandler) return stcNoBlobHandler();
  // The handler decides every case the record buffer could not confirm.
  if (stcBlobHandler->BlobVerifyNr(ActiveTrans(), aRecID, aFieldNo, aBlobNr)) return 0;
  // On refusal the caller learns which blob the record now holds, for example 0 when the field was
  // made null.
  if (aNewBlobNr) {
    aNewBlobNr->nbnBlobNr = stored;
    aNewBlobNr->nbnSet = true;
  }
  return BlobModifiedAnswer();
}

// The record-level entry point: reads and checks the record, then the field's blob number.
uint32_t TnxServerTableCursor::stcBlobVerifyNr(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                               TnxNewBlobNr* aNewBlobNr) {
  // Reset here as well, because the early returns below skip stcBlobVerifyRecID.
  stcRecord2Held = false;
  // A null record ID passes without a check, while the all-ones ID goes on and is judged by the
  // blob handler alone.
  if (IsNullRecID(aRecID) || aFieldNo < 0) return 0;
  if (aBlobNr == 0) return InvalidBlobHandle();
  if (const uint32_t result = stcBlobVerifyRecID(aRecID)) return result;
  return stcBlobVerifyNrInner(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
}

// ---- frames ----

uint32_t TnxServerTableCursor::stcBlobWriter(const TnxRecID& aRecID, int32_t aFieldNo, const TnxBlobNr* aVerifyNr,
                                             const TnxBlobWork& aWork) {
  // Any exception thrown by the frame or the work becomes the returned error code.
  try {
    // Checked before the write frame starts, so a cursor without a handler opens no transaction.
    if (!stcBlobHandler) return stcNoBlobHandler();
    // Verification runs inside the same write frame as the work, so the blob number is checked
    // under the transaction that changes it.
    return nxTableCursorOwnWrite(*this, false, [&](TnxServerTransaction& aTrans) -> uint32_t {
      if (aVerifyNr) {
        // A caller that passes no blob number to verify, as the create paths do, skips the check.
        if (const uint32_t result = stcBlobVerifyNr(aRecID, aFieldNo, *aVerifyNr, nullptr)) return result;
      }
      return aWork(aTrans);
    });
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// aBlobNr is passed by reference so a replacement number becomes visible to the work lambda, which
// captures the caller's variable.
uint32_t TnxServerTableCursor::stcBlobReader(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr,
                                             TnxNewBlobNr* aNewBlobNr, const std::function<uint32_t()>& aWork) {
  try {
    if (!stcBlobHandler) return stcNoBlobHandler();
    // Seeded with the requested number and nbnSet false, so the caller sees "no change" unless the
    // check below reports one.
    if (aNewBlobNr) *aNewBlobNr = TnxNewBlobNr{aBlobNr, false};
    // The shared content lock covers both the check and the read, and is released when the
    // function returns.
    TnxSharedContentLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    uint32_t result = stcBlobVerifyNr(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
    // The record holds another blob now: serve that one and say so.
    if (result == nxeBlobModified && aNewBlobNr && aNewBlobNr->nbnSet && aNewBlobNr->nbnBlobNr != aBlobNr) {
      // The read then runs against the record's current blob instead of failing; the caller still
      // sees nbnSet to tell the difference.
      aBlobNr = aNewBlobNr->nbnBlobNr;
      result = 0;
    }
    // The work runs only after the lock is held and the check has passed.
    return result != 0 ? result : aWork();
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// ---- creating ----

uint32_t TnxServerTableCursor::sbcBlobCreate(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr) {
  // Stays 0 unless the handler fills it in.
  TnxBlobNr created = 0;
  const uint32_t result = stcBlobWriter(aRecID, aFieldNo, nullptr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobCreate(&aTrans, aRecID, aFieldNo, created);
  });
  // On failure the caller always gets 0, never a number the handler may have written before the
  // frame failed.
  aBlobNr = result == 0 ? created : 0;
  return result;
}

// Same frame as sbcBlobCreate; the new blob is backed by the named file.
uint32_t TnxServerTableCursor::sbcBlobCreateFile(const TnxRecID& aRecID, int32_t aFieldNo,
                                                 std::u16string_view aFileName, TnxBlobNr& aBlobNr) {
  TnxBlobNr created = 0;
  const uint32_t result = stcBlobWriter(aRecID, aFieldNo, nullptr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobCreateFile(&aTrans, aRecID, aFieldNo, aFileName, created);
  });
  // As in sbcBlobCreate, the number is reported only on success.
  aBlobNr = result == 0 ? created : 0;
  return result;
}

// Unlike the other writers this one does not go through stcBlobWriter; it uses the caller's active
// transaction directly, after doing its own read-only and transaction checks.
uint32_t TnxServerTableCursor::sbcBlobCreateLink(const TnxRecID& aRecID, int32_t aFieldNo,
                                                 std::u16string_view aTableName, TnxBlobNr aTableBlobNr,
                                                 TnxBlobNr& aBlobNr) {
  try {
    // Read-only cursors are refused before anything else.
    if (sbcIsReadOnly) return sbcGetReadOnlyResult();
    if (const uint32_t result = sbcCheckTransactionState()) return result;
    if (!stcBlobHandler) return stcNoBlobHandler();
    // Makes sure the caller's transaction holds this table before the link is created.
    if (const uint32_t result = sbcBeginContentLock(true, false, false)) return result;
    // Under a transaction the link lasts to the level's end.
    sbcEndContentLock();
    // Any exception from the handler is caught below and turned into the result.
    return stcBlobHandler->BlobCreateLink(ActiveTrans(), aRecID, aFieldNo, aTableName, aTableBlobNr, aBlobNr);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// ---- changing ----

uint32_t TnxServerTableCursor::sbcBlobWrite(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                            uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  // aBlobNr is verified against the record first, then the bytes are written at aOffset.
  return stcBlobWriter(aRecID, aFieldNo, &aBlobNr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobWrite(&aTrans, aRecID, aFieldNo, aBlobNr, aOffset, aLen, aBlob);
  });
}

// A zero blob number skips verification, so a replace can start without an existing blob.
uint32_t TnxServerTableCursor::sbcBlobReplace(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr,
                                              uint32_t aLen, const void* aBlob) {
  // The handler may change this copy to a new blob number; the caller's variable is updated only
  // on success.
  TnxBlobNr used = aBlobNr;
  const uint32_t result =
      stcBlobWriter(aRecID, aFieldNo, aBlobNr != 0 ? &aBlobNr : nullptr, [&](TnxServerTransaction& aTrans) {
        return stcBlobHandler->BlobReplace(&aTrans, aRecID, aFieldNo, used, aLen, aBlob);
      });
  // A blob made by a write that was rolled back does not exist.
  if (result == 0) aBlobNr = used;
  return result;
}

// Verifies the blob number, then lets the handler cut the blob to aBlobLength.
uint32_t TnxServerTableCursor::sbcBlobTruncate(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                               uint32_t aBlobLength) {
  return stcBlobWriter(aRecID, aFieldNo, &aBlobNr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobTruncate(&aTrans, aRecID, aFieldNo, aBlobNr, aBlobLength);
  });
}

// Verifies the blob number, then removes the blob through the handler.
uint32_t TnxServerTableCursor::sbcBlobDelete(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  return stcBlobWriter(aRecID, aFieldNo, &aBlobNr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobDelete(&aTrans, aRecID, aFieldNo, aBlobNr);
  });
}

// The handler reports through deleted whether the free also removed the blob.
uint32_t TnxServerTableCursor::sbcBlobFree(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  bool deleted = false;
  uint32_t result = stcBlobWriter(aRecID, aFieldNo, &aBlobNr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobFree(&aTrans, aRecID, aFieldNo, aBlobNr, deleted);
  });
  // A number that no longer matches the record is reported as a deleted segment, not as a modified
  // blob.
  if (result == nxeBlobModified)
    return EnxBaseException::nxSetMessage(nxeSegmentHasBeenDeleted, u"Segment has been deleted");
  // Told after the commit: the free stands, the caller learns the blob
  // went with it.
  if (result == 0 && deleted) result = BlobModifiedAnswer();
  return result;
}

// No blob-number check: the blob is being brought into a cache, so the record may not hold it yet.
uint32_t TnxServerTableCursor::sbcBlobAddToCache(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                 uint32_t aLen, const void* aBlob) {
  return stcBlobWriter(aRecID, aFieldNo, nullptr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobAddToCache(&aTrans, aRecID, aFieldNo, aBlobNr, aLen, aBlob);
  });
}

// A RefNr of 0 is what sbcRecordLockRelease passes when all locks go, and the handler gets it
// unchanged.
uint32_t TnxServerTableCursor::sbcBlobsCancel(TnxRefNr aRefNr) {
  // The null record ID and field -1 tie the cancel to no single field, and no blob number is
  // verified.
  return stcBlobWriter(nxNullRecID, -1, nullptr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobsCancel(&aTrans, aRefNr);
  });
}

// Verifies aBlobNr, then tells the handler the cached blob was flushed, passing 0 when no new
// number is given.
uint32_t TnxServerTableCursor::ascSetBlobCacheFlushed(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                      TnxBlobNr* aNewBlobNr) {
  return stcBlobWriter(aRecID, aFieldNo, &aBlobNr, [&](TnxServerTransaction& aTrans) {
    return stcBlobHandler->BlobCacheFlushed(&aTrans, aRecID, aFieldNo, aBlobNr, aNewBlobNr ? *aNewBlobNr : 0);
  });
}

// ---- reading ----

uint32_t TnxServerTableCursor::sbcBlobRead(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                           uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                           bool aReadOrg, TnxNewBlobNr* aNewBlobNr) {
  // Reads through stcBlobReader, so a record that now holds another blob is served with that
  // blob's contents.
  return stcBlobReader(aRecID, aFieldNo, aBlobNr, aNewBlobNr, [&] {
    // The original contents are read when the caller asks for them or while the cursor's override
    // counter is positive.
    return stcBlobHandler->BlobRead(ActiveTrans(), aRecID, aFieldNo, aReadOrg || sbcReadOrgOverride > 0, aBlobNr,
                                    aOffset, aLen, aStream, nullptr);
  });
}

// Same path as sbcBlobRead, and the handler may also report the blob's full length through
// aBlobLength.
uint32_t TnxServerTableCursor::sbcBlobReadSnapshoted(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                     uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                                     bool aReadOriginal, uint32_t* aBlobLength,
                                                     TnxNewBlobNr* aNewBlobNr) {
  return stcBlobReader(aRecID, aFieldNo, aBlobNr, aNewBlobNr, [&] {
    return stcBlobHandler->BlobRead(ActiveTrans(), aRecID, aFieldNo, aReadOriginal || sbcReadOrgOverride > 0,
                                    aBlobNr, aOffset, aLen, aStream, aBlobLength);
  });
}

// Follows the same check and blob swap as the reads, so the length is that of the blob actually
// served.
uint32_t TnxServerTableCursor::sbcBlobGetLength(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                uint32_t& aLength, bool aReadOrg, TnxNewBlobNr* aNewBlobNr) {
  return stcBlobReader(aRecID, aFieldNo, aBlobNr, aNewBlobNr, [&] {
    return stcBlobHandler->BlobGetLength(ActiveTrans(), aRecID, aFieldNo, aReadOrg || sbcReadOrgOverride > 0,
                                         aBlobNr, aLength);
  });
}

// Passes no aNewBlobNr, so a blob that changed in the record is reported as an error instead of
// being swapped.
uint32_t TnxServerTableCursor::sbcBlobModified(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                               bool& aModified) {
  // Preset so every failing path leaves the answer false.
  aModified = false;
  return stcBlobReader(aRecID, aFieldNo, aBlobNr, nullptr, [&] {
    return stcBlobHandler->BlobModified(ActiveTrans(), aRecID, aFieldNo, aBlobNr, aModified);
  });
}

// Reads the cache infos for a record under a shared content lock; it checks neither the record nor
// any blob number.
uint32_t TnxServerTableCursor::ascGetBlobCacheInfos(const TnxRecID& aRecID, TnxBlobCacheInfos& aBCIs) {
  // Cleared first, so any failure returns an empty list.
  aBCIs.clear();
  try {
    if (!stcBlobHandler) return stcNoBlobHandler();
    TnxSharedContentLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    return stcBlobHandler->GetBlobCacheInfos(ActiveTrans(), aRecID, aBCIs);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

// Returns a plain bool, so a missing handler reads as "not a link" rather than as an error.
bool TnxServerTableCursor::sbcBlobIsLink(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                         std::u16string& aSrcTableName, TnxBlobNr& aSrcTableBlobNr) {
  // Outputs are cleared before any early return.
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  if (!stcBlobHandler) return false;
  return stcBlobHandler->BlobIsLink(ActiveTrans(), aRecID, aFieldNo, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

uint32_t TnxServerTableCursor::GetBlobs(PnxRecordBuffer aData, bool aMarkedOnly, uint16_t& aCount,
                                        TnxBlobNr* aBlobNrs) {
  // Only cache cursors ask the blob handler; every other cursor uses the base cursor's lookup.
  if (!IsCache()) return TnxServerBaseCursor::GetBlobs(aData, aMarkedOnly, aCount, aBlobNrs);
  const TnxMarkedBlobsRef marked = MarkedBlobs();
  // Nothing to report in three cases: marked blobs are wanted but none exist, there is no handler,
  // or the handler is a null handler; each gives a count of 0 and success.
  if ((aMarkedOnly && !marked) || !stcBlobHandler || dynamic_cast<TnxNullBlobHandler*>(stcBlobHandler.get())) {
    aCount = 0;
    return 0;
  }
  try {
    TnxSharedContentLock lock(*this);
    // The count is zeroed on each failing path, so callers never see a stale count.
    if (lock.Result() != 0) {
      aCount = 0;
      return lock.Result();
    }
    // Marked blobs filter the result only when aMarkedOnly is set.
    return stcBlobHandler->GetBlobs(ActiveTrans(), aData, aMarkedOnly ? marked.get() : nullptr, aCount, aBlobNrs);
  } catch (...) {
    aCount = 0;
    return asoConvertCurrentException();
  }
}

// ---- batches ----

uint32_t TnxServerTableCursor::BlobBatchProcess(const TnxBlobBatchRequest& aRequest, std::vector<uint8_t>& aReply) {
  // The reply is sized and zeroed first, so every return, early ones included, leaves at least a
  // 2-byte count of 0.
  aReply.assign(size_t(std::max(2, nxBlobBatchReplySizeForRequest(aRequest))), 0);
  // An unassigned request does nothing and succeeds.
  if (!nxBlobBatchRequestIsAssigned(aRequest)) return 0;
  if (sbcIsReadOnly) return sbcGetReadOnlyResult();
  nxSetTimeout(Timeout(), false);
  InxSimpleLock* lock = SessionLock();
  try {
    // If taking the session lock throws, the function returns before Unlock, because the lock was
    // never held.
    lock->Lock();
  } catch (...) {
    return asoConvertCurrentException();
  }
  uint32_t result = 0;
  try {
    result = stcBlobBatchProcess(aRequest, aReply);
  } catch (...) {
    result = asoConvertCurrentException();
  }
  // Unlock gets the result, so it learns whether the batch failed.
  lock->Unlock(result);
  return result;
}

uint32_t TnxServerTableCursor::stcBlobBatchProcess(const TnxBlobBatchRequest& aRequest,
                                                   std::vector<uint8_t>& aReply) {
  // Entries run in request order, and the first failure ends the batch.
  const size_t count = aRequest.bbrqEntries.size();
  // The reply counts in 16 bits.
  if (count > std::numeric_limits<uint16_t>::max())
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"A BLOB batch holds more than 65535 entries");
  // The whole batch refers to one record ID.
  const TnxRecID& recID = aRequest.bbrqRecID;
  // Field -1 and no verify number skip stcBlobWriter's own check; the record is read once below
  // and each entry checks only its field.
  return stcBlobWriter(recID, -1, nullptr, [&](TnxServerTransaction& aTrans) -> uint32_t {
    // This read sets stcRecord2Held, which every stcBlobVerifyNrInner call in the loop relies on.
    if (const uint32_t result = stcBlobVerifyRecID(recID)) return result;
    for (size_t i = 0; i < count; ++i) {
      const TnxBlobBatchRequestEntry& entry = aRequest.bbrqEntries[i];
      TnxBlobNr blobNr = entry.bbrqeBlobNr;
      const int32_t fieldNo = entry.bbrqeFieldNo;
      const bool creates = entry.bbrqeStateInfo == cbsiCreated || entry.bbrqeStateInfo == cbsiCreatedFile;
      uint32_t result = stcBlobVerifyNrInner(recID, fieldNo, blobNr, nullptr);
      // A create entry may come without a blob number, so the invalid-handle answer is forgiven
      // for it alone.
      if (result == nxeInvalidBlobHandle && creates) result = 0;
      if (result == 0) {
        switch (entry.bbrqeStateInfo) {
          case cbsiCreatedFile:
            result = stcBlobHandler->BlobCreateFile(&aTrans, recID, fieldNo, entry.bbrqeFileName, blobNr);
            break;
          case cbsiDeleted:
            result = stcBlobHandler->BlobDelete(&aTrans, recID, fieldNo, blobNr);
            break;
          case cbsiCreated:
          case cbsiModified:
            // Created and modified entries both replace the blob's contents with the entry's data;
            // empty data is passed as a null pointer.
            result = stcBlobHandler->BlobReplace(&aTrans, recID, fieldNo, blobNr,
                                                 static_cast<uint32_t>(entry.bbrqeData.size()),
                                                 entry.bbrqeData.empty() ? nullptr : entry.bbrqeData.data());
            break;
        }
      }
      // Returning an error from inside the frame ends the frame with that error.
      if (result != 0) return result;
      // Reply layout: a 16-bit count at offset 0, then one 64-bit blob number per entry from
      // offset 2; entry i is at 2 + 8*i, so entry 3 sits at byte 26.
      platform::StoreLE<int64_t>(aReply.data() + 2 + 8 * i, blobNr);
      // The count is raised after each stored entry, so a failed batch still tells how many
      // entries were done.
      platform::StoreLE<uint16_t>(aReply.data(), static_cast<uint16_t>(i + 1));
    }
    return 0;
  });
}

// ---- copying from another cursor ----

uint32_t TnxServerTableCursor::stcBlobCopy(TnxServerBaseCursor* aSrcCursor, TnxBlobNr aBlobNr, bool aNewBlob,
                                           TnxBlobNr& aDestBlobNr, uint32_t aMaxLength) {
  // Copies only between table cursors, because it needs the source's blob engine directly.
  auto* source = dynamic_cast<TnxServerTableCursor*>(aSrcCursor);
  if (!source || !source->stcTable)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"BLOBs are copied only from a table cursor");
  TnxBaseBlobEngine* from = source->stcTable->BlobEngine();
  TnxBaseBlobEngine* to = stcTable->BlobEngine();
  // A missing engine on either side is reported with the "no BLOB handler" message for this table.
  if (!from || !to) return stcNoBlobHandler();
  TnxBaseTransaction* fromTrans = source->ActiveTrans();
  // Throws when this cursor has no active transaction; the source's transaction may be null and is
  // passed on as it is.
  TnxBaseTransaction& toTrans = ServerTableCursorBlobsNeedTrans(ActiveTrans());
  // The caller's transaction must hold this table: only then does its
  // rollback reach the blob engine, whose cached heap would otherwise keep
  // blocks that went back. Joining a link already held costs nothing.
  if (const uint32_t result = sbcBeginContentLock(true, false, false)) return result;
  sbcEndContentLock();
  // The source is read under its own shared content lock for the rest of the copy.
  TnxSharedContentLock sourceLock(*source);
  if (sourceLock.Result() != 0) return sourceLock.Result();
  if (aNewBlob) {
    std::u16string fileName;
    // File blobs are not copied byte by byte: the new blob is either empty or points at the same
    // file.
    if (from->IsFileBlob(fromTrans, aBlobNr, fileName)) {
      if (aMaxLength == 0) {
        to->AddBlob(toTrans, aDestBlobNr);
      } else if (aMaxLength == kServerTableCursorBlobsCopyAll) {
        to->AddFileBlob(toTrans, fileName, aDestBlobNr);
      } else {
        throw EnxServerException(nxeReadOnlyField, u"Trying to modify read-only field.", {});
      }
      return 0;
    }
  }
  // Needed so reading a source blob that links into another table can go through the database's
  // link handler.
  const TLinkMethods links = LinkMethodsOf(*source);
  uint32_t length = 0;
  if (const uint32_t result = from->GetBlobLength(fromTrans, aBlobNr, links.GetLength, length)) return result;
  // When content is copied into an existing blob, the destination is the caller's blob number.
  TnxBlobNr dest = aNewBlob ? 0 : aDestBlobNr;
  if (aNewBlob) to->AddBlob(toTrans, dest);
  uint32_t copied = 0;
  uint32_t result = 0;
  try {
    // Copies at most aMaxLength bytes of length in chunks, with copied telling how many arrived.
    result = nxBlobCopyChunks(
        [&](uint32_t aOffset, uint32_t aLen, platform::TStream& aStream) {
          return from->Read(fromTrans, aBlobNr, aOffset, aLen, links.Read, aStream);
        },
        [&](uint32_t aOffset, uint32_t aLen, const void* aData) { to->Write(toTrans, dest, aOffset, aLen, aData); },
        length, aMaxLength, copied);
    // An existing destination is truncated to the copied length, so none of its older, longer
    // contents is left past the new end.
    if (result == 0 && !aNewBlob) to->Truncate(toTrans, dest, copied);
  } catch (...) {
    result = asoConvertCurrentException();
  }
  if (result != 0) {
    // A half-filled new blob goes, also when the caller commits anyway.
    if (aNewBlob) {
      try {
        // A delete that fails is ignored; the copy's error stays the result.
        to->DeleteBlob(toTrans, dest);
      } catch (...) {
        // The copy's own failure is the answer; a rollback takes the blob.
      }
    }
    return result;
  }
  // Set only on success, so a failed copy never reports a destination it deleted.
  aDestBlobNr = dest;
  return 0;
}

uint32_t TnxServerTableCursor::sbcBlobCopyPrim(TnxServerBaseCursor* aSrcCursor, int32_t, TnxBlobNr aBlobNr, int32_t,
                                               TnxBlobNr& aDestBlobNr, uint32_t aMaxLength) {
  // Cleared before the copy, and again in the catch, so a failure always leaves 0.
  aDestBlobNr = 0;
  try {
    return stcBlobCopy(aSrcCursor, aBlobNr, true, aDestBlobNr, aMaxLength);
  } catch (...) {
    aDestBlobNr = 0;
    return asoConvertCurrentException();
  }
}

// Copies content into the existing aDestBlobNr; the field numbers are not used.
uint32_t TnxServerTableCursor::sbcBlobCopyContentPrim(TnxServerBaseCursor* aSrcCursor, int32_t, TnxBlobNr aBlobNr,
                                                      int32_t, TnxBlobNr aDestBlobNr, uint32_t aMaxLength) {
  try {
    return stcBlobCopy(aSrcCursor, aBlobNr, false, aDestBlobNr, aMaxLength);
  } catch (...) {
    return asoConvertCurrentException();
  }
}

}  // namespace revurov
