// The table cursor's reads: the current record, next and prior within the
// range and filters, key lookups one by one or in a batch, batch reads over
// the cursor's walk, record counts, and the queries of clients that cache
// records (the graveyard and record versions).
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "engine/batch_stream.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/heap/memory_manager.h"
#include "platform/rtl/endian.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_table.h"
#include "server/table_lock_container.h"
#include "storage/cache/block_scopes.h"
#include "storage/cache/buffer_manager.h"
#include "storage/deadline.h"
#include "storage/engines/sub_engines.h"
#include "storage/server_exceptions.h"

namespace revurov {

namespace {

// Implements the table cursor's reads: the current record, stepping next and prior within the
// range bounds and filters, key lookups one at a time or as a batch of keys, batch reads over a
// walk of the cursor's index or of the record engine, record counts, and the graveyard and LSN
// queries of caching clients. Each read runs under the shared content lock held by TReadLock or
// TWalkScope, and turns exceptions into error codes with asoConvertException. When a filter is
// active, TFilterTime arms its time limit for the read. Batch results go into a stream that starts
// with a status word and a count, followed by entries that each carry a size prefix. TBatchState,
// TBatchRun and stcRecordGetBatchIterator fill those entries during a walk.
constexpr int32_t kTableCursorReadNoLimit = std::numeric_limits<int32_t>::max();
// Upper bound on the room first reserved for a deleted-records list; the list then grows by
// doubling, capped at the caller's maximum, so a large aMaxCount does not reserve its whole size
// up front.
constexpr size_t kDeletedRecordsFirst = 0x100000;

// Each helper records the message for its error code and returns what nxSetMessage returns, so
// callers can write "return AtEnd();".
uint32_t AtEnd() { return EnxBaseException::nxSetMessage(nxeAtEndOfTable, u"At end of table."); }
uint32_t AtBeginning() { return EnxBaseException::nxSetMessage(nxeAtBeginningOfTable, u"At beginning of table."); }
uint32_t NoCurrent() { return EnxBaseException::nxSetMessage(nxeNoCurrentRecord, u"No current record."); }
uint32_t NotFound() { return EnxBaseException::nxSetMessage(nxeRecordNotFound, u"Could not find record."); }
uint32_t CursorReadNoIndex() { return EnxBaseException::nxSetMessage(nxeNoAssociatedIndex, u"No associated index."); }

// aOption is a bit position within aOptions. For example, option 3 tested against options 0b1000
// shifts that bit down to 1 and gives true.
bool TableCursorReadHas(TnxRecordGetBatchExOptions aOptions, TnxRecordGetBatchExOption aOption) noexcept {
  return (aOptions >> aOption) & 1;
}

// Yields the filter only when it exists and is active, so callers test a single pointer for
// "filter in force".
TnxBaseFilterEngine* CursorReadActive(const std::unique_ptr<TnxBaseFilterEngine>& aFilter) noexcept {
  return aFilter && aFilter->GetActive() ? aFilter.get() : nullptr;
}

// Appends the four bytes that platform::StoreU32 lays out at the stream's current position, which
// also advances that position.
void TableCursorReadWriteU32(TnxMemoryStream& aStream, uint32_t aValue) {
  uint8_t bytes[4];
  platform::StoreU32(bytes, aValue);
  aStream.Write(bytes, 4);
}

// The shared content lock of one read, ended on every way out.
class TReadLock {
public:
  // The content lock is begun here. A nonzero Result() means it was not taken, and the destructor
  // then leaves it alone.
  explicit TReadLock(TnxServerBaseCursor& aCursor)
      : rlCursor(aCursor), rlResult(aCursor.sbcBeginContentLock(false, false, false)) {}
  ~TReadLock() {
    if (rlResult == 0) rlCursor.sbcEndContentLock();
  }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;
  uint32_t Result() const noexcept { return rlResult; }

private:
  TnxServerBaseCursor& rlCursor;
  uint32_t rlResult;
};

// A walk's shared content lock and the cursor's count of walks under way,
// both ended on every way out; its misses read ahead.
class TWalkScope {
public:
  // Members are built in declaration order: the lock first, then the read-ahead scope. A failed
  // lock throws before the in-use count is raised, and because the destructor body does not run in
  // that case, the count stays balanced.
  TWalkScope(TnxServerBaseCursor& aCursor, int32_t& aInUse) : wsLock(aCursor), wsInUse(aInUse) {
    if (wsLock.Result() != 0) throw EnxBaseException(wsLock.Result());
    ++wsInUse;
  }
  // Lowers the count before the read-ahead scope and the lock are released, since members are
  // destroyed after the body runs and in reverse order.
  ~TWalkScope() { --wsInUse; }
  TWalkScope(const TWalkScope&) = delete;
  TWalkScope& operator=(const TWalkScope&) = delete;

private:
  TReadLock wsLock;
  int32_t& wsInUse;
  TnxReadAheadScope wsReadAhead;
};

// The filter time limit of one read, when a filter is active.
class TFilterTime {
public:
  // The cursor is kept only when a filter is active, so the destructor ends only a limit that was
  // begun. aResult names the caller's variable that the walk reports through; stop() and
  // stcLookUpKey return it ahead of an end-of-table code.
  TFilterTime(TnxServerBaseCursor& aCursor, bool aActive, uint32_t* aResult) : ftCursor(aActive ? &aCursor : nullptr) {
    if (ftCursor) ftCursor->sbcFilterBeginTimeout(aResult);
  }
  ~TFilterTime() {
    if (ftCursor) ftCursor->sbcFilterEndTimeout();
  }
  TFilterTime(const TFilterTime&) = delete;
  TFilterTime& operator=(const TFilterTime&) = delete;

private:
  TnxServerBaseCursor* ftCursor;
};

// A record filter tested on the record as stored, not as changed in this
// transaction.
bool Accepts(TnxServerBaseCursor& aCursor, TnxBaseFilterEngine* aFilter, const uint8_t* aRecord) {
  // No filter accepts every record. Callers may pass a null aRecord only when no filter is active,
  // because only the filter reads it.
  if (!aFilter) return true;
  aCursor.sbcBeginReadOrgOverride();
  // The override is ended by this guard's destructor, so it is also ended when MatchesBuffer
  // throws.
  struct End {
    TnxServerBaseCursor& Cursor;
    ~End() { Cursor.sbcEndReadOrgOverride(); }
  } end{aCursor};
  return aFilter->MatchesBuffer(aRecord);
}

// Reads aRefNr into aBuffer; false when the record was deleted.
bool nxReadIfThere(TnxBaseRecordEngine& aRecords, TnxBaseTransaction* aTrans, TnxRefNr aRefNr,
                   PnxRecordBuffer aBuffer) {
  // Only nxeRecordDeleted is turned into false; every other exception reaches the caller.
  try {
    aRecords.ReadRecord(aTrans, aRefNr, aBuffer);
    return true;
  } catch (const EnxBaseException& e) {
    if (e.ErrorCode() != nxeRecordDeleted) throw;
    return false;
  }
}

}  // namespace

// ---- record locks of reads ----

uint32_t TnxServerTableCursor::stcLockForRead(TnxRefNr aRefNr, bool& aTaken) {
  // aTaken becomes true only for a lock this call newly granted. A lock the transaction already
  // held is therefore never released by a caller that fails later.
  aTaken = false;
  const TnxLockResult granted =
      stcTable->Locks().GetRecordLock(ActiveTrans(), this, aRefNr, false, &LockFailureReason());
  // Any result other than the two grants, such as a conflict or a wait that ran out, is reported
  // through sbcLockFailureResult as nxeRecordLocked.
  if (granted != lrGrantedNew && granted != lrGrantedExisting) return sbcLockFailureResult(nxeRecordLocked);
  aTaken = granted == lrGrantedNew;
  return 0;
}

void TnxServerTableCursor::stcNotifyRecordGet(TnxLockType aLockType, PnxRecordBuffer aData, TnxRefNr aRefNr) {
  // Asked once per record of a batch: nobody listening costs no call.
  if (!stcRefIntEngine && !ExtendersActions().Contains(eaRecordGet)) return;
  // The extenders receive the lock type, the record buffer and the record number, in that order.
  const TnxEngineArg args[] = {int32_t(aLockType), static_cast<void*>(aData), int64_t(aRefNr)};
  NotifyExtenders(eaRecordGet, false, args);
}

// ---- the current record ----

uint32_t TnxServerTableCursor::sbcRecordGet(TnxLockType aLockType, PnxRecordBuffer aData) {
  TnxBaseIndexPath& path = *stcIndexPath;
  TnxRefNr lockedRefNr = 0;
  bool taken = false;
  uint32_t result = 0;
  // When the path already sits on a record, the record lock is taken before the content lock, so a
  // wait for the record lock does not hold the content lock.
  if (aLockType != nxltNoLock && path.RefNr != 0) {
    if ((result = path.CheckCurrentState())) return result;
    if ((result = stcLockForRead(path.RefNr, taken))) return result;
    lockedRefNr = path.RefNr;
  }
  try {
    TReadLock lock(*this);
    result = lock.Result();
    if (result == 0) result = stcValidatePath();
    if (result == 0 && aLockType != nxltNoLock) {
      if (lockedRefNr != 0) {
        // The path moved to another record while the lock was being taken, so the locked record is
        // no longer current.
        if (path.RefNr != lockedRefNr) result = NoCurrent();
      } else if (path.RefNr == 0) {
        result = NoCurrent();
      } else {
        // The path had no record before the content lock, so the lock is taken now, inside it.
        result = stcLockForRead(path.RefNr, taken);
        if (result == 0) lockedRefNr = path.RefNr;
      }
    }
    TnxBaseFilterEngine* keyFilter = CursorReadActive(sbcKeyFilter);
    // A current key that is not valid, or that the active key filter rejects, counts as no current
    // record.
    if (result == 0 && keyFilter && (!path.KeyValid || !keyFilter->MatchesKey(path.KeyBuffer())))
      result = NoCurrent();
    TnxBaseFilterEngine* filter = CursorReadActive(sbcFilter);
    if (result == 0) {
      // The record filter needs the record, so a caller that asked for no data still has it read
      // into the cursor's scratch buffer.
      if (!aData && filter) aData = sbcRecordBuffer;
      if (aData) {
        stcTable->RecordEngine()->ReadRecord(ActiveTrans(), path.RefNr, aData);
        if (!Accepts(*this, filter, aData))
          result = NoCurrent();
        else
          stcNotifyRecordGet(aLockType, aData, path.RefNr);
      }
    }
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  // On any failure, including one converted from an exception, only a lock this call newly took is
  // released, so the caller holds no lock for a record it did not get.
  if (result != 0 && taken) stcTable->Locks().ReleaseRecordLock(this, lockedRefNr, ActiveTrans());
  return result;
}

// ---- next and prior ----

uint32_t TnxServerTableCursor::stcRecordStep(TnxLockType aLockType, PnxRecordBuffer aData, bool aBack) {
  TnxBaseIndexPath& path = *stcIndexPath;
  // Already parked on the edge the step moves toward, for example Eof when stepping forward, so no
  // lock or read is needed.
  if (path.Position == (aBack ? ippBof : ippEof)) return aBack ? AtBeginning() : AtEnd();
  try {
    TReadLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    TnxBaseFilterEngine* filter = CursorReadActive(sbcFilter);
    TnxBaseFilterEngine* keyFilter = CursorReadActive(sbcKeyFilter);
    // The near side is the bound the walk enters from an edge (the range end when stepping back);
    // the far side is the bound that ends the walk.
    const TnxRangeInfo& nearSide = aBack ? stcRangeEnd : stcRangeStart;
    const TnxRangeInfo& farSide = aBack ? stcRangeStart : stcRangeEnd;
    // A step with an active filter or a valid far bound reads each record into the scratch buffer
    // even when the caller wants no data.
    if (!aData && (filter || farSide.riValid)) aData = sbcRecordBuffer;
    uint32_t filterResult = 0;
    TFilterTime time(*this, filter || keyFilter, &filterResult);
    TnxServerTransaction* trans = ActiveTrans();
    // A filter time-out takes precedence over reaching the edge. Otherwise the path is parked on
    // the edge, so the next call in the same direction returns at once through the first check.
    const auto stop = [&]() -> uint32_t {
      if (filterResult != 0) return filterResult;
      if (aBack) {
        path.SetToBof();
        return AtBeginning();
      }
      path.SetToEof();
      return AtEnd();
    };
    // Starting from the opposite edge with a valid near bound jumps straight into the range. For
    // example, stepping forward with an exclusive start bound uses skaGreater, which skips keys
    // equal to the bound.
    if (stcIndexEngine && path.Position == (aBack ? ippEof : ippBof) && nearSide.riValid) {
      const TnxSearchKeyAction action = aBack ? (nearSide.riExclusive ? skaSmaller : skaSmallerEqual)
                                              : (nearSide.riExclusive ? skaGreater : skaGreaterEqual);
      // The prior read passes the key filter whether it is active or not.
      TnxBaseFilterEngine* findFilter = aBack ? sbcKeyFilter.get() : keyFilter;
      if (!stcIndexEngine->FindKey(trans, nearSide.riKey, nearSide.riFieldCount, nearSide.riPartitial, 0, path,
                                   action, findFilter) ||
          path.Position == (aBack ? ippBof : ippEof))
        return stop();
      // Puts the path on the crack beside the found key, so that the loop's first NextKey or
      // PrevKey moves onto that key rather than past it.
      aBack ? path.SetToCrackAfter() : path.SetToCrackBefore();
    }
    TnxBaseRecordEngine* records = stcTable->RecordEngine();
    PnxRecordBuffer buffer = aData ? aData : sbcRecordBuffer;
    for (;;) {
      if (stcIndexEngine) {
        if (!(aBack ? stcIndexEngine->PrevKey(trans, path, keyFilter) : stcIndexEngine->NextKey(trans, path, keyFilter)))
          return stop();
        if (farSide.riValid) {
          // c compares the far bound with the current key. Forward, c < 0 means the key lies
          // beyond the end bound; back, c > 0 means it lies before the start bound. An equal key
          // also stops when the bound is exclusive.
          const int c = stcIndexEngine->KeyEngine().CompareKey(farSide.riKey, path.KeyBuffer(), farSide.riFieldCount,
                                                               farSide.riPartitial);
          if ((aBack ? c > 0 : c < 0) || (c == 0 && farSide.riExclusive)) return stop();
        }
        if (aData) records->ReadRecord(trans, path.RefNr, aData);
      } else {
        TnxRefNr refNr = 0;
        // From the starting edge the record engine is given 0, which makes it begin at the first
        // or last record.
        const TnxRefNr from = path.Position == (aBack ? ippEof : ippBof) ? 0 : path.RefNr;
        // Back on the crack of a record another call could not lock: that
        // record again, unless it has gone meanwhile.
        if (path.Position == (aBack ? ippOnCrackAfter : ippOnCrackBefore) && from != 0 &&
            nxReadIfThere(*records, trans, from, buffer))
          refNr = from;
        else
          aBack ? records->ReadPrevRecord(trans, from, refNr, buffer)
                : records->ReadNextRecord(trans, from, refNr, buffer);
        // A record number of 0 means the record engine found no further record in that direction.
        if (refNr == 0) return stop();
        path.SetToRecord(nullptr, refNr);
      }
      // Accepts reads aData only when a filter is active, and aData was set to the scratch buffer
      // in that case.
      if (Accepts(*this, filter, aData)) break;
      uint32_t expired = 0;
      // Every rejected record checks the filter time limit. When it has run out, that code is
      // returned and the path stays on the last rejected record.
      if (sbcFilterCheckTimeout(expired)) return expired;
    }
    const TnxRefNr refNr = path.RefNr;
    if (aLockType != nxltNoLock) {
      bool taken = false;
      if (const uint32_t result = stcLockForRead(refNr, taken)) {
        // On a failed record lock the path goes to the crack beside the record, so the next step
        // in the same direction reaches that record again instead of skipping it.
        aBack ? path.SetToCrackAfter() : path.SetToCrackBefore();
        return result;
      }
    }
    if (aData) stcNotifyRecordGet(aLockType, aData, refNr);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerTableCursor::sbcRecordGetNext(TnxLockType aLockType, PnxRecordBuffer aData) {
  return stcRecordStep(aLockType, aData, false);
}

uint32_t TnxServerTableCursor::sbcRecordGetPrior(TnxLockType aLockType, PnxRecordBuffer aData) {
  return stcRecordStep(aLockType, aData, true);
}

// ---- key lookups ----

uint32_t TnxServerTableCursor::stcLookUpKey(int32_t aFieldCount, int32_t aPartialLen, PnxRecordBuffer aData,
                                            bool aMatchFirst, bool aFirstCall, uint32_t& aFilterResult) {
  // The first call searches for the key; later calls step from the previous match and stop at the
  // first key that no longer compares equal on aFieldCount fields and aPartialLen bytes. Keys
  // outside the range, and records the filter rejects, are passed over.
  TnxBaseIndexPath& path = *stcIndexPath;
  TnxServerTransaction* trans = ActiveTrans();
  TnxBaseFilterEngine* filter = CursorReadActive(sbcFilter);
  TnxBaseFilterEngine* keyFilter = CursorReadActive(sbcKeyFilter);
  const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
  bool first = aFirstCall;
  for (;;) {
    bool found;
    if (first) {
      // skaEqualFirst or skaEqualLast picks the first or last equal key. The result counts as
      // found only if the path actually lands on a valid key.
      found = stcIndexEngine->FindKey(trans, stcKeyBuffer, aFieldCount, aPartialLen, 0, path,
                                      aMatchFirst ? skaEqualFirst : skaEqualLast, keyFilter) &&
              path.KeyValid && path.IsOnKey();
      first = false;
    } else {
      found = (aMatchFirst ? stcIndexEngine->NextKey(trans, path, keyFilter)
                           : stcIndexEngine->PrevKey(trans, path, keyFilter)) &&
              path.KeyValid && keys.CompareKey(stcKeyBuffer, path.KeyBuffer(), aFieldCount, aPartialLen) == 0;
    }
    // An equal key outside the cursor's range counts as not found, exactly like a missing key.
    if (found && stcCheckRange(path.KeyBuffer()) != 0) found = false;
    if (!found) {
      // A filter time-out reported through aFilterResult outranks "not found". Otherwise the path
      // is parked past the matches in the search direction.
      if (aFilterResult != 0) return aFilterResult;
      aMatchFirst ? path.SetToEof() : path.SetToBof();
      return NotFound();
    }
    if (aData) stcTable->RecordEngine()->ReadRecord(trans, path.RefNr, aData);
    if (Accepts(*this, filter, aData)) {
      if (aData) stcNotifyRecordGet(nxltNoLock, aData, path.RefNr);
      return 0;
    }
    uint32_t expired = 0;
    if (sbcFilterCheckTimeout(expired)) return expired;
  }
}

uint32_t TnxServerTableCursor::sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                                  PnxKeyOrRecordBuffer aKeyData, PnxRecordBuffer aData,
                                                  bool aMatchFirst, bool aFirstCall) {
  if (!stcIndexEngine) return CursorReadNoIndex();
  try {
    if (uint32_t result = stcCheckKeyArgs(aFieldCount, aPartialLen)) return result;
    if (uint32_t result = stcKeyFromClient(aDirectKey, aKeyData, stcKeyBuffer)) return result;
    TnxBaseFilterEngine* filter = CursorReadActive(sbcFilter);
    // The record filter needs the record, so it is read into the scratch buffer even when the
    // caller wants no data.
    if (!aData && filter) aData = sbcRecordBuffer;
    TReadLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    uint32_t filterResult = 0;
    TFilterTime time(*this, filter || CursorReadActive(sbcKeyFilter), &filterResult);
    return stcLookUpKey(aFieldCount, aPartialLen, aData, aMatchFirst, aFirstCall, filterResult);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxServerTableCursor::sbcRecordGetForKeyBatch(int32_t aCutoffSize, TnxRecordGetBatchExOptions aOptions,
                                                       TnxBatchStreamAccess*& aAccess, TnxDataSetKeyBufferArray& aKeys,
                                                       bool aMatchFirst, bool aFirstCall) {
  if (!stcIndexEngine) return CursorReadNoIndex();
  // A negative cut-off means no size limit.
  if (aCutoffSize < 0) aCutoffSize = kTableCursorReadNoLimit;
  uint32_t result = 0;
  try {
    TReadLock lock(*this);
    if ((result = lock.Result()) == 0) {
      uint32_t filterResult = 0;
      TFilterTime time(*this, CursorReadActive(sbcFilter) || CursorReadActive(sbcKeyFilter), &filterResult);
      TnxBlobFields blobFields;
      TnxFieldsDescriptor& fields = stcTable->TableDescriptor()->FieldsDescriptor();
      // Without blob fields, the blob option is dropped, so no blob copy is tried for any entry.
      if (!fields.HasBlobFields(blobFields)) aOptions &= ~(1u << gboBlobs);
      // The caller's earlier access object is deleted and a new one is built for this batch.
      delete std::exchange(aAccess, nullptr);
      aAccess = CreateBatchStreamAccess(nullptr, aOptions).release();
      TnxMemoryStream& stream = aAccess->Stream();
      stream.SetCapacity(nxBatchCapacity(aCutoffSize));
      // The status and count words are written as placeholders and filled in once the loop ends.
      TableCursorReadWriteU32(stream, 0);
      TableCursorReadWriteU32(stream, 0);
      const uint32_t recordLength = uint32_t(fields.RecordLength());
      uint32_t bookmarkSize = 0;
      if (TableCursorReadHas(aOptions, gboBookmarks)) sbcGetBookmarkSize(bookmarkSize);
      // Each found key yields an entry made of a four-byte size prefix, the record, and the
      // bookmark when one was asked for.
      const int32_t entrySize = int32_t(recordLength + bookmarkSize);
      const TnxBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
      uint32_t status = 0;
      int32_t count = 0;
      bool firstCall = aFirstCall;
      for (PnxKeyBuffer keyBuffer : aKeys) {
        TableCursorReadWriteU32(stream, uint32_t(entrySize));
        const int64_t at = stream.Position();
        // The entry's room is taken up front so that stcLookUpKey reads the record directly into
        // the stream at offset at.
        stream.SetSize(at + entrySize);
        uint32_t code = 0;
        int32_t fieldCount = 0;
        int32_t partialLen = 0;
        if (!keyBuffer) {
          code = EnxBaseException::nxSetMessage(nxeInvalidParameter, u"No key given");
        } else {
          const auto* header = static_cast<const TnxDataSetKeyBuffer*>(static_cast<const void*>(keyBuffer));
          // A field count of 0 means all the index's fields. A positive partial length makes the
          // last counted field the partial one, so it is removed from the count: 3 fields with a
          // partial length of 2 become 2 whole fields plus 2 bytes.
          fieldCount = header->kbFieldCount != 0 ? header->kbFieldCount : keys.GetMaxFieldCount();
          partialLen = header->kbPartialLen;
          if (partialLen > 0) --fieldCount;
          code = stcCheckKeyArgs(fieldCount, partialLen);
          if (code == 0)
            code = stcKeyFromClient(header->kbDirectKey, reinterpret_cast<uint8_t*>(keyBuffer) + nxDataSetKeyBufferHeader,
                                    stcKeyBuffer);
        }
        if (code == 0)
          code = stcLookUpKey(fieldCount, partialLen, stream.ByteArray() + at, aMatchFirst, firstCall, filterResult);
        // Only the first key may continue from the position left by an earlier call; every later
        // key starts a fresh search.
        firstCall = true;
        if (code == 0) {
          if (bookmarkSize > 0) {
            uint8_t* bookmark = stream.ByteArray() + at + recordLength;
            IsCache() ? sbcGetBookmarkCache(bookmark, bookmarkSize) : sbcGetBookmark(bookmark, bookmarkSize);
          }
          if (TableCursorReadHas(aOptions, gboBlobs)) {
            int32_t size = entrySize;
            sbcCopyBlobsToBatchStream(size, uint32_t(at), stream, TableCursorReadHas(aOptions, gboBlobNrs),
                                      TableCursorReadHas(aOptions, gboBlobsOnlyMarked));
            // Copying blobs can lengthen the entry, so its size prefix at at - 4 is rewritten with
            // the new length.
            if (size != entrySize) platform::StoreU32(stream.ByteArray() + at - 4, uint32_t(size));
          }
          // Moves the position to the stream's end, so the next entry's size prefix is appended
          // after this entry.
          stream.Seek(0, platform::TSeekOrigin::soEnd);
        } else if (code == nxeLockTimeOut || code == nxeFilterTimeout || code == nxeTimeout) {
          stream.SetSize(at - 4);
          status = code;
          break;
        } else {
          // Any other failure replaces the entry with a four-byte result entry that holds the
          // code, so the client can match results to keys in order.
          stream.SetSize(at - 4);
          TableCursorReadWriteU32(stream, nxBatchHasResult | 4);
          TableCursorReadWriteU32(stream, code);
        }
        ++count;
        // The cut-off is checked after each entry, so the entry that crosses it stays in the
        // batch.
        if (stream.GetSize() > aCutoffSize) break;
      }
      // When every key was answered, the status is the end code for the direction. With an empty
      // key list, count is 0 and the call returns that end code.
      if (status == 0 && size_t(count) == aKeys.size()) status = aMatchFirst ? nxeAtEndOfTable : nxeAtBeginningOfTable;
      platform::StoreU32(stream.ByteArray(), status);
      platform::StoreLE<int32_t>(stream.ByteArray() + 4, count);
      result = count > 0 ? 0 : status;
    }
  } catch (const std::exception& e) {
    result = asoConvertException(e);
  }
  // The access is reset on every way out, the error paths included.
  if (aAccess) aAccess->Reset(false);
  return result;
}

// ---- iteration ----

void TnxServerTableCursor::stcIterate(PnxRecordBuffer* aData, const TnxIndexKeyIterator& aKeyIterator,
                                      const TnxStorageRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                                      bool aKeepPosition, TnxBaseFilterEngine* aFilter,
                                      TnxBaseFilterEngine* aKeyFilter) {
  // Walks with the index engine when there is one. Otherwise it walks the record engine from a
  // start point that depends on where the path stands, and keeps the path on the record being
  // visited. The path ends on the last record returned, or on the edge the walk reached.
  const TWalkScope walk(*this, stcInUseCount);
  TnxBaseIndexPath& path = *stcIndexPath;
  TnxServerTransaction* trans = ActiveTrans();
  if (stcIndexEngine) {
    aBackward ? stcIndexEngine->IterateBackward(trans, &path, aData, aKeyIterator, aRecIterator, aCookie,
                                                stcRangeStart, stcRangeEnd, aFilter, aKeyFilter, aKeepPosition)
              : stcIndexEngine->Iterate(trans, &path, aData, aKeyIterator, aRecIterator, aCookie, stcRangeStart,
                                        stcRangeEnd, aFilter, aKeyFilter, aKeepPosition);
    return;
  }
  // Start points: kFromEdge starts from the first or last record, kFromCurrent visits the path's
  // record first, kSkipCurrent starts after it, and kNothing has nothing left in this direction.
  enum { kFromEdge, kFromCurrent, kSkipCurrent, kNothing } start = kFromEdge;
  if (aKeepPosition) {
    switch (path.Position) {
      case ippBof: start = aBackward ? kNothing : kFromEdge; break;
      case ippOnCrackBefore: start = aBackward ? kSkipCurrent : kFromCurrent; break;
      case ippOnCrackAfter: start = aBackward ? kFromCurrent : kSkipCurrent; break;
      // As the index walk does: a batch that stopped on a record goes on
      // after it.
      case ippOnKey: start = kSkipCurrent; break;
      case ippEof: start = aBackward ? kFromEdge : kNothing; break;
      default: start = kFromEdge; break;
    }
  }
  if (start == kNothing) return;
  // Starting from the edge, or having no record, puts record number 0 on the path, and the record
  // engine treats 0 as its edge.
  if (start == kFromEdge || path.RefNr == 0) path.SetToRecord(nullptr, 0);
  TnxRefNr refNr = path.RefNr;
  // The path follows the walk, so that bookmarks taken inside it are the
  // record's.
  const TnxStorageRecordIterator follow = [&](void* aCookie2, TnxRefNr aRefNr, PnxRecordBuffer aRecord) {
    path.SetToRecord(nullptr, aRefNr);
    return aRecIterator ? aRecIterator(aCookie2, aRefNr, aRecord) : rirContinue;
  };
  TnxBaseRecordEngine* records = stcTable->RecordEngine();
  // The record engine's walk starts after the record it is given: a walk
  // that starts on the current record visits that one first.
  if (start == kFromCurrent && refNr != 0) {
    TnxRecordIteratorResult first = rirContinue;
    if (aData && *aData) {
      if (nxReadIfThere(*records, trans, refNr, *aData) &&
          (!aFilter || !aFilter->GetActive() || aFilter->MatchesBuffer(*aData)))
        first = follow(aCookie, refNr, *aData);
    } else {
      try {
        first = records->ReadRecordForIterate(trans, refNr, aData, follow, aCookie, aFilter);
      } catch (const EnxBaseException& e) {
        if (e.ErrorCode() != nxeRecordDeleted) throw;
      }
    }
    // Stopping on the first record ends the walk before the record engine is asked for more.
    if (first == rirStop) return;
  }
  const bool keep = refNr != 0;
  aBackward ? records->IterateBackward(trans, refNr, aData, follow, aCookie, aFilter, keep, false)
            : records->Iterate(trans, refNr, aData, follow, aCookie, aFilter, keep, false);
  // refNr holds the last record returned; when it is 0, the walk ran off the edge it moved toward.
  if (refNr != 0)
    path.SetToRecord(nullptr, refNr);
  else
    aBackward ? path.SetToBof() : path.SetToEof();
}

bool TnxServerTableCursor::stcIterateCopying(TnxRecordCopySink& aSink, bool aBackward, bool aKeepPosition) {
  if (!stcIndexEngine) return false;
  const TWalkScope walk(*this, stcInUseCount);
  return stcIndexEngine->IterateCopying(ActiveTrans(), stcIndexPath.get(), aSink, aBackward, stcRangeStart,
                                        stcRangeEnd, aKeepPosition);
}

void TnxServerTableCursor::sbcIterate(PnxRecordBuffer* aData, const TnxKeyIterator& aKeyIterator,
                                      const TnxRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                                      bool aKeepPosition) {
  // The adapters drop the record number and swap the argument order for the client callbacks. They
  // capture by reference, which holds because stcIterate finishes before this method returns.
  TnxIndexKeyIterator keys;
  if (aKeyIterator)
    keys = [&](void* aCookie2, TnxRefNr, const uint8_t* aKey) {
      return aKeyIterator(reinterpret_cast<PnxKeyBuffer>(const_cast<uint8_t*>(aKey)), aCookie2);
    };
  TnxStorageRecordIterator records;
  if (aRecIterator)
    records = [&](void* aCookie2, TnxRefNr, PnxRecordBuffer aRecord) { return aRecIterator(aRecord, aCookie2); };
  stcIterate(aData, keys, records, aBackward, aCookie, aKeepPosition, sbcFilter.get(), sbcKeyFilter.get());
}

// ---- batch reads ----

namespace {

// Shared between sbcRecordGetBatch, the batch iterator and the key callback while one batch is
// filled. At is the byte offset of the prepared entry's record part, and At - 4 is its size
// prefix.
struct TBatchState {
  TnxServerTableCursor* Cursor;
  TnxMemoryStream* Stream;
  PnxRecordBuffer* Data;
  TnxBaseFilterEngine* Filter;
  TnxBaseFilterEngine* KeyFilter;
  TnxRecordGetBatchExOptions Options;
  int64_t At = 0;  // the prepared entry's record, 0 when none
  int32_t EntrySize = 0;
  uint32_t RecordLength = 0;
  uint32_t BookmarkSize = 0;
  int32_t Count = 0;
  int32_t MaxRecords = 0;
  int32_t CutoffSize = 0;
  uint32_t Status = 0;
  // The status an entry left unfilled stands for: the end code of the walk's direction.
  uint32_t EndStatus = 0;

  // The stream's position is its end here and stays there. The entry's
  // space is not cleared: the record read writes every byte of its part, and
  // an entry that gets no record is cut off again.
  void Prepare() {
    uint8_t* entry = Stream->WriteSpace(4 + int64_t(EntrySize));
    if (!entry) throw EnxBaseException(nxeOutOfMemory);
    platform::StoreU32(entry, uint32_t(EntrySize));
    if (BookmarkSize > 0) std::memset(entry + 4 + RecordLength, 0, BookmarkSize);
    *Data = entry + 4;
    At = *Data - Stream->ByteArray();
    // Resetting Status to the end code means that, if the walk ends before filling this entry, the
    // batch reports that it reached the edge.
    Status = EndStatus;
  }
};

// The entries of a batch with nothing but the record, copied by the walk
// into runs of stream room. The stream's size is the end of the last run
// taken until Trim cuts it back to the last whole entry.
class TBatchRun final : public TnxRecordCopySink {
public:
  // The copy sink starts at the stream's current end. rcsAt and rcsEnd mark the free room of the
  // current run.
  TBatchRun(TnxMemoryStream& aStream, uint32_t aRecordLength, int32_t aWanted)
      : TnxRecordCopySink(aRecordLength, aWanted), brStream(aStream), brWanted(aWanted) {
    rcsAt = rcsEnd = aStream.ByteArray() + aStream.GetSize();
  }
  ~TBatchRun() = default;
  TBatchRun(const TBatchRun&) = delete;
  TBatchRun& operator=(const TBatchRun&) = delete;

  // The number of records copied so far: the target minus what is still wanted.
  int32_t Count() const noexcept { return brWanted - rcsWanted; }
  void Trim() { brStream.SetSize(rcsAt - brStream.ByteArray()); }

private:
  // About this much room is taken at a time: one call per run, not per record.
  static constexpr int64_t kRunBytes = 0x10000;

  // Cuts the stream back to the records copied so far, then takes room for as many entries as fit
  // in kRunBytes. It takes at least one and never more than are still wanted; with rcsEntry of 100
  // bytes, that is 655 entries.
  void Grow() override {
    Trim();
    const int64_t entries = std::clamp<int64_t>(kRunBytes / rcsEntry, 1, rcsWanted);
    uint8_t* run = brStream.WriteSpace(entries * rcsEntry);
    if (!run) throw EnxBaseException(nxeOutOfMemory);
    rcsAt = run;
    rcsEnd = run + entries * rcsEntry;
  }

  TnxMemoryStream& brStream;
  const int32_t brWanted;
};

// How many records a batch of entries of aEntrySize bytes holds before the
// record limit or the cut-off ends it; the one that crosses the cut-off
// still goes in.
int32_t BatchRecords(int32_t aMaxRecords, int32_t aCutoffSize, uint32_t aEntrySize) {
  // Each entry costs its size prefix plus aEntrySize. The result is rounded up, so the entry that
  // crosses the cut-off counts: with 1000 bytes of room and 104-byte entries, nine entries come to
  // 936 bytes and the tenth, at 1040, still goes in.
  const int64_t entry = 4 + int64_t{aEntrySize};
  const int64_t room = int64_t{aCutoffSize} - int64_t(nxBatchStreamHeaderSize);
  // A cut-off no larger than the header still lets one record through.
  const int64_t upToCutoff = room <= 0 ? 1 : std::max<int64_t>(1, (room + entry - 1) / entry);
  return int32_t(std::min<int64_t>(aMaxRecords, upToCutoff));
}

}  // namespace

TnxRecordIteratorResult TnxServerTableCursor::stcRecordGetBatchIterator(void* aCookie, TnxRefNr,
                                                                        PnxRecordBuffer aRecord) {
  TBatchState& state = *static_cast<TBatchState*>(aCookie);
  TnxServerTableCursor& cursor = *state.Cursor;
  TnxMemoryStream& stream = *state.Stream;
  // A rejected record is skipped, unless the filter time limit has run out. In that case the
  // prepared entry is cut off and the time-out becomes the status.
  if (!Accepts(cursor, state.Filter, aRecord)) {
    uint32_t expired = 0;
    if (!cursor.sbcFilterCheckTimeout(expired)) return rirContinue;
    state.Status = expired;
    stream.SetSize(state.At - 4);
    state.At = 0;
    return rirStop;
  }
  // An accepted record clears the end status, so a batch that stops on its limits reports 0.
  state.Status = 0;
  if (state.BookmarkSize > 0) {
    uint8_t* bookmark = stream.ByteArray() + state.At + state.RecordLength;
    state.Status = cursor.IsCache() ? cursor.sbcGetBookmarkCache(bookmark, state.BookmarkSize)
                                    : cursor.sbcGetBookmark(bookmark, state.BookmarkSize);
  }
  if (state.Status == 0 && TableCursorReadHas(state.Options, gboBlobs)) {
    int32_t size = state.EntrySize;
    cursor.sbcCopyBlobsToBatchStream(size, uint32_t(state.At), stream, TableCursorReadHas(state.Options, gboBlobNrs),
                                     TableCursorReadHas(state.Options, gboBlobsOnlyMarked));
    if (size != state.EntrySize) platform::StoreU32(stream.ByteArray() + state.At - 4, uint32_t(size));
    stream.Seek(0, platform::TSeekOrigin::soEnd);
  }
  // A failed bookmark or blob copy removes this entry and stops the batch with that status.
  if (state.Status != 0) {
    stream.SetSize(state.At - 4);
    state.At = 0;
    return rirStop;
  }
  cursor.stcNotifyRecordGet(nxltNoLock, stream.ByteArray() + state.At, cursor.stcIndexPath->RefNr);
  state.At = 0;
  ++state.Count;
  // The batch ends once the stream reaches the cut-off or the record limit is met. Otherwise room
  // for the next record is prepared.
  if (stream.GetSize() >= state.CutoffSize || state.Count >= state.MaxRecords) return rirStop;
  state.Prepare();
  return rirContinue;
}

uint32_t TnxServerTableCursor::sbcRecordGetBatch(int32_t aCutoffSize, TnxRecordGetBatchExOptions aOptions,
                                                 TnxBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) {
  if (aCutoffSize < 0) aCutoffSize = kTableCursorReadNoLimit;
  // A record limit below 1 means no limit.
  if (aMaxRecords < 1) aMaxRecords = kTableCursorReadNoLimit;
  uint32_t result = 0;
  PnxRecordBuffer data = nullptr;
  TBatchState state{this, nullptr, &data, CursorReadActive(sbcFilter), CursorReadActive(sbcKeyFilter), aOptions};
  try {
    if (!aAccess)
      aAccess = CreateBatchStreamAccess(nullptr, aOptions).release();
    else
      aAccess->Clear(false);
    TnxMemoryStream& stream = aAccess->Stream();
    state.Stream = &stream;
    // A reused stream is emptied before the placeholder status and count words go in.
    stream.SetSize(0);
    stream.SetCapacity(nxBatchCapacity(aCutoffSize));
    TableCursorReadWriteU32(stream, 0);
    TableCursorReadWriteU32(stream, 0);
    TnxFieldsDescriptor& fields = stcTable->TableDescriptor()->FieldsDescriptor();
    TnxBlobFields blobFields;
    if (!fields.HasBlobFields(blobFields)) aOptions &= ~(1u << gboBlobs);
    state.Options = aOptions;
    state.RecordLength = uint32_t(fields.RecordLength());
    if (TableCursorReadHas(aOptions, gboBookmarks)) sbcGetBookmarkSize(state.BookmarkSize);
    state.EntrySize = int32_t(state.RecordLength + state.BookmarkSize);
    state.MaxRecords = aMaxRecords;
    state.CutoffSize = aCutoffSize;
    state.EndStatus = aForward ? nxeAtEndOfTable : nxeAtBeginningOfTable;
    // The filters are tested here rather than in the walk, so that their
    // time limit holds for batches too.
    uint32_t keyResult = 0;
    // keyResult exists only to give the filter time limit somewhere to report to; the batch status
    // comes from state.Status.
    TFilterTime time(*this, state.Filter || state.KeyFilter, &keyResult);
    TnxIndexKeyIterator keys;
    if (state.KeyFilter)
      keys = [&state](void*, TnxRefNr, const uint8_t* aKey) {
        // A rejected key is skipped without reading its record, until the filter time limit runs
        // out.
        if (state.KeyFilter->MatchesKey(aKey)) return kirContinue;
        uint32_t expired = 0;
        if (!state.Cursor->sbcFilterCheckTimeout(expired)) return kirSkipKey;
        state.Status = expired;
        state.Stream->SetSize(state.At - 4);
        state.At = 0;
        return kirStop;
      };
    // With nothing to test or add per record, the walk copies the records
    // straight into the stream.
    bool copied = false;
    // The direct copy is used only when no filter, bookmark, blob, referential-integrity engine or
    // record-get extender needs to see each record.
    if (!state.Filter && !state.KeyFilter && state.BookmarkSize == 0 && !TableCursorReadHas(aOptions, gboBlobs) &&
        !stcRefIntEngine && !ExtendersActions().Contains(eaRecordGet)) {
      TBatchRun run(stream, state.RecordLength, BatchRecords(aMaxRecords, aCutoffSize, state.RecordLength));
      try {
        // stcIterateCopying returns false without an index engine, and the walk below is used
        // instead.
        copied = stcIterateCopying(run, !aForward, !TableCursorReadHas(aOptions, gboSetToBeginOrEnd));
      } catch (...) {
        // On an exception, the stream is cut back to the records already copied before the error
        // goes on.
        run.Trim();
        throw;
      }
      if (copied) {
        run.Trim();
        state.Count = run.Count();
        // A full run means the record limit stopped the walk; otherwise the walk reached the edge.
        state.Status = run.Full() ? 0 : state.EndStatus;
      }
    }
    if (!copied) {
      state.Prepare();
      // The filters are passed as null here, because they are tested in the key callback and in
      // stcRecordGetBatchIterator.
      stcIterate(&data, keys, &stcRecordGetBatchIterator, !aForward, &state, !TableCursorReadHas(aOptions, gboSetToBeginOrEnd),
                 nullptr, nullptr);
    }
    // An entry that was prepared but never filled is removed.
    if (state.At != 0) stream.SetSize(state.At - 4);
    // Only a filter time-out that produced no records becomes the call's result. Every other
    // status travels in the stream header, and the call returns 0.
    if (state.Status == nxeFilterTimeout && state.Count == 0) result = nxeFilterTimeout;
    platform::StoreU32(stream.ByteArray(), state.Status);
    platform::StoreLE<int32_t>(stream.ByteArray() + 4, state.Count);
  } catch (const std::exception& e) {
    result = asoConvertException(e);
    // The entry being filled holds bytes of an earlier batch.
    if (state.At != 0) state.Stream->SetSize(state.At - 4);
  }
  if (aAccess) aAccess->Reset(false);
  return result;
}

// ---- counts ----

TnxServerTableCursor::TCountScope::TCountScope(TnxServerTableCursor& aCursor, bool aUnfiltered,
                                               bool aNoFilterTimeout)
    : csCursor(aCursor),
      csSaved(aCursor.stcIndexPath->Duplicate()),
      csUnfiltered(aUnfiltered),
      csNoFilterTimeout(aNoFilterTimeout) {
  // Moving the filters out makes the reads inside the scope see none; the destructor moves them
  // back.
  if (csUnfiltered) {
    csFilter = std::move(aCursor.sbcFilter);
    csKeyFilter = std::move(aCursor.sbcKeyFilter);
  }
  if (csNoFilterTimeout) aCursor.sbcDisableFilterTimeout();
}

TnxServerTableCursor::TCountScope::~TCountScope() {
  // The path is put back where it stood before the count, whatever the count's reads moved it to.
  csCursor.stcIndexPath->Assign(csSaved.get());
  if (csUnfiltered) {
    csCursor.sbcFilter = std::move(csFilter);
    csCursor.sbcKeyFilter = std::move(csKeyFilter);
  }
  if (csNoFilterTimeout) csCursor.sbcEnableFilterTimeout();
}

uint32_t TnxServerTableCursor::stcCountedScan(TnxRecordCountOption aOption, uint32_t& aRecCount) {
  aRecCount = 0;
  // Filters are removed for options up to rcoRangedKeyCount and kept for the others. The filter
  // time limit is off for the whole scan.
  TCountScope scope(*this, aOption <= rcoRangedKeyCount, true);
  stcIndexPath->SetToEof();
  uint32_t result = sbcRecordGetPrior(nxltNoLock, nullptr);
  // Finding no record from Eof means an empty view, so the count is 0.
  if (result == nxeAtBeginningOfTable) return 0;
  if (result != 0) return result;
  // On the last record, a record number, if sbcRecNoGet gives one, is the count. Otherwise every
  // record is stepped over from Bof.
  if (sbcRecNoGet(aRecCount, false) == 0) return 0;
  aRecCount = 0;
  stcIndexPath->SetToBof();
  while ((result = sbcRecordGetNext(nxltNoLock, nullptr)) == 0) ++aRecCount;
  return result == nxeAtEndOfTable ? 0 : result;
}

uint32_t TnxServerTableCursor::sbcGetRecordCount(TnxRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) {
  aRecCount = 0;
  try {
    TReadLock lock(*this);
    if (lock.Result() != 0) return lock.Result();
    TnxServerTransaction* trans = ActiveTrans();
    const bool filtered = CursorReadActive(sbcFilter) || CursorReadActive(sbcKeyFilter);
    // Without an index, or for a total count, the record engine's count is used. The exception is
    // a filtered-key option with an active filter, which has to scan.
    if (aOption == rcoTotalRecordCount || !stcIndexEngine) {
      if ((aOption == rcoServerFilteredKeyCount || aOption == rcoClientFilteredKeyCount) && filtered)
        return stcCountedScan(aOption, aRecCount);
      stcTable->RecordEngine()->GetRecordCount(trans, aRecCount);
      return 0;
    }
    // With a range or an active filter, a ranged count is estimated by the index when aEstimate is
    // set; otherwise it is counted by scanning.
    if (aOption >= rcoRangedKeyCount && (stcRangeStart.riValid || stcRangeEnd.riValid || filtered)) {
      if (aEstimate)
        return stcIndexEngine->EstimateRecordCount(trans, stcRangeStart, stcRangeEnd, aRecCount, false);
      return stcCountedScan(aOption, aRecCount);
    }
    // With no range and no filter in force, the index's key count is the answer.
    stcIndexEngine->GetKeyCount(trans, aRecCount);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- the queries of caching clients ----

TnxLSN TnxServerTableCursor::stcGetCurrentLSN() { return stcTable->Root()->sbtCurrentLSN(ActiveTrans()); }

uint32_t TnxServerTableCursor::GetDeletedRecords(TnxLSN aFromLSN, TnxRecordCacheInfos& aCacheInfos, int32_t aMaxCount,
                                                 TnxLSN* aCurrentLSN) {
  // Runs stcGetDeletedRecords inside sbcOwnFrame.
  return sbcOwnFrame([&] { return stcGetDeletedRecords(aFromLSN, aCacheInfos, aMaxCount, aCurrentLSN); });
}

uint32_t TnxServerTableCursor::stcGetDeletedRecords(TnxLSN aFromLSN, TnxRecordCacheInfos& aCacheInfos,
                                                    int32_t aMaxCount, TnxLSN* aCurrentLSN) {
  // The outputs are cleared first, so they are empty on every failure.
  aCacheInfos.clear();
  if (aCurrentLSN) *aCurrentLSN = 0;
  if (aMaxCount < 1)
    return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"The most deleted records to list is %d",
                                          {aMaxCount});
  if (!stcGraveyardLSNIndexEngine) return CursorReadNoIndex();
  TReadLock lock(*this);
  if (lock.Result() != 0) return lock.Result();
  TnxRangeInfo start;
  uint8_t fromKey[sizeof(TnxLSN)];
  // The walk starts just after aFromLSN, which is exclusive. An aFromLSN of 0 leaves the start
  // bound off and walks from the first key.
  platform::StoreLE<int64_t>(fromKey, aFromLSN);
  start.riKey = fromKey;
  start.riFieldCount = 1;
  start.riExclusive = true;
  start.riValid = aFromLSN != 0;
  aCacheInfos.reserve(std::min(size_t(aMaxCount), kDeletedRecordsFirst));
  bool more = false;
  // Collects at most aMaxCount entries. Meeting one more key sets more and stops, so "more" means
  // at least one entry was left out.
  const TnxIndexKeyIterator collect = [&](void*, TnxRefNr aRefNr, const uint8_t* aKey) {
    if (aCacheInfos.size() >= size_t(aMaxCount)) {
      more = true;
      return kirStop;
    }
    // The capacity is at least 1 here, because aMaxCount is at least 1. Doubling is capped at
    // aMaxCount.
    if (aCacheInfos.size() == aCacheInfos.capacity())
      aCacheInfos.reserve(std::min(aCacheInfos.capacity() * 2, size_t(aMaxCount)));
    aCacheInfos.push_back({aRefNr, platform::LoadLE<int64_t>(aKey)});
    // kirSkipKey moves on to the next key without reading a record.
    return kirSkipKey;
  };
  stcGraveyardLSNIndexEngine->Iterate(ActiveTrans(), stcGraveyardLSNIndexPath.get(), nullptr, collect, nullptr,
                                      nullptr, start, TnxRangeInfo{}, nullptr, nullptr, false);
  aCacheInfos.shrink_to_fit();
  // With more left, the client resumes from the last LSN listed; otherwise it resumes from the
  // table's current LSN. back() is safe when more is set, because the list then holds aMaxCount
  // entries.
  if (aCurrentLSN) *aCurrentLSN = more ? aCacheInfos.back().rciModifyLSN : stcGetCurrentLSN();
  // An empty list with nothing more means there were no deletions after aFromLSN.
  return aCacheInfos.empty() && !more ? AtEnd() : 0;
}

uint32_t TnxServerTableCursor::ContainsLSNRefNr(TnxLSN& aLSN, TnxRefNr& aRefNr) {
  return sbcOwnFrame([&]() -> uint32_t {
    if (aLSN == 0 && aRefNr == 0) return NoCurrent();
    // Fails unless at least one of the two lookups has both a nonzero value and its index.
    if ((aLSN == 0 || !stcLSNIndexEngine) && (aRefNr == 0 || !stcRefNrIndexEngine)) return CursorReadNoIndex();
    return stcContainsLSNRefNr(aLSN, aRefNr);
  });
}

// Looks the record up by LSN when an LSN and its index are given; otherwise by record number. With
// a zero partner value, the found value is filled in. With both given, a mismatch is reported as
// deleted.
uint32_t TnxServerTableCursor::stcContainsLSNRefNr(TnxLSN& aLSN, TnxRefNr& aRefNr) {
  TReadLock lock(*this);
  if (lock.Result() != 0) return lock.Result();
  TnxServerTransaction* trans = ActiveTrans();
  const auto deleted = [] { return EnxBaseException::nxSetMessage(nxeRecordDeleted, u"Record/Key deleted."); };
  if (aLSN != 0 && stcLSNIndexEngine) {
    // The index's key is built from a record holding the LSN.
    TnxFieldsDescriptor& fields = stcTable->TableDescriptor()->FieldsDescriptor();
    int32_t field = -1;
    if (!fields.HasModifyLSNField(field)) return CursorReadNoIndex();
    std::vector<uint8_t> record(size_t(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(field, record.data(), &aLSN);
    const TnxBaseKeyEngine& keys = stcLSNIndexEngine->KeyEngine();
    std::vector<uint8_t> key(size_t(keys.KeyLength()));
    // Building the key from a record that holds only the LSN can fail, and that failure is
    // reported as not found.
    if (keys.BuildKey(record.data(), key.data(), 0, true) != 0) return NotFound();
    TnxBaseIndexPath& path = *stcLSNIndexPath;
    stcLSNIndexEngine->FindKey(trans, key.data(), 0, 0, 0, path, skaAnyEqual, nullptr);
    if (!path.IsOnKey()) return NotFound();
    // A cache cursor reports the cache's record number, and other cursors the path's record
    // number.
    const TnxRefNr refNr = IsCache() ? path.CacheRefNr : path.RefNr;
    if (aRefNr == 0) {
      aRefNr = refNr;
      return 0;
    }
    return refNr == aRefNr ? 0 : deleted();
  }
  // Reached only with a nonzero aRefNr and a record-number index, because ContainsLSNRefNr ruled
  // out the other cases.
  uint8_t key[sizeof(TnxRefNr)];
  platform::StoreLE<int64_t>(key, aRefNr);
  TnxBaseIndexPath& path = *stcRefNrIndexPath;
  stcRefNrIndexEngine->FindKey(trans, key, 0, 0, 0, path, skaAnyEqual, nullptr);
  if (!path.IsOnKey()) return NotFound();
  // The second record buffer is allocated on first use and kept for the cursor's later calls.
  if (!sbcRecordBuffer2) sbcRecordBuffer2 = static_cast<PnxRecordBuffer>(TnxMemoryPool::Alloc(stcTable->RecordAllocator()));
  stcTable->RecordEngine()->ReadRecord(trans, path.RefNr, sbcRecordBuffer2);
  TnxRecordCacheInfo info;
  ExtractCacheInfo(sbcRecordBuffer2, info);
  // A record whose LSN is 0 counts as a match, and aLSN is left unchanged.
  if (info.rciModifyLSN == 0) return 0;
  if (aLSN == 0) {
    aLSN = info.rciModifyLSN;
    return 0;
  }
  return info.rciModifyLSN == aLSN ? 0 : deleted();
}

}  // namespace revurov
