// TnxRemoteCursor: the local record cache, a table of the cache database
// holding the records read with their RefNr and ModifyLSN.
#include <cstring>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {

// Sets up the local cache only when the table descriptor reports the table as cacheable and the
// cache database opens its table. The cache then has two cursors: rcCacheCursorSAI on the
// sequential access index, which takes the inserts, key lookups and deletes, and its duplicate
// rcCacheCursor on this cursor's own index, which reads in the server's order. Any failed step, or
// any exception, ends in rcDisableCache.
void TnxRemoteCursor::rcSetUpCache() noexcept {
  try {
    if (!rcTableDescriptor) return;
    TnxCacheableInfo* info = nullptr;
    const bool cacheable = rcTableDescriptor->IsCacheable(info, tcsCacheable, true);
    TnxCacheableInfoRef held = TnxCacheableInfoRef::Adopt(info);
    if (!cacheable) return;
    SetCacheableInfo(std::move(held));
    rcCacheCursorSAI = rcDatabase->rdOpenCacheTable(rc_Dictionary, rcTableName);
    if (!rcCacheCursorSAI) return;
    // HasCache polls this monitor to notice that the cache database has gone away.
    rcCacheMonitor = rcCacheCursorSAI->Database()->GetLifetimeMonitor();
    TnxAbstractCursor* duplicate = nullptr;
    int32_t index = -2;
    if (rcCacheCursorSAI->SwitchToIndex(nxSequentialAccessIndexName, -1, porFalse) != 0 ||
        rcCacheCursorSAI->Duplicate(omReadWrite, duplicate) != 0 || !duplicate) {
      rcDisableCache();
      return;
    }
    rcCacheCursor = duplicate;
    // The duplicate must really sit on rcIndexID, so that its next and prior records match what
    // the server reads.
    if (rcCacheCursor->SwitchToIndex(u"", rcIndexID, porFalse) != 0 || rcCacheCursor->GetIndexID(index) != 0 ||
        index != rcIndexID) {
      rcDisableCache();
      return;
    }
    // A record read again replaces its older version as it came.
    for (const char16_t* option : {u"INSERT_OPTIONS_SETDEFAULT", u"INSERT_OPTIONS_SETAUTOINC",
                                   u"INSERT_OPTIONS_VALIDATE"})
      rcCacheCursorSAI->OptionSet(option, u"False");
    rcCacheCursorSAI->OptionSet(u"INSERT_OPTIONS_MODIFYIFFOUND", u"True");
    // Two record-sized buffers with 4 spare bytes. rcRecordBuffer takes reads of the cache and
    // cached versions. rcRecordBuffer2 takes copies for inserting and the diff output in
    // RecordModify.
    rcRecordBuffer.assign(size_t(RecordLength()) + 4, 0);
    rcRecordBuffer2.assign(size_t(RecordLength()) + 4, 0);
    // Caching is advertised only once both cursors and buffers are ready; rcDisableCache clears
    // the bit again.
    SetCapabilities(Capabilities() | TnxAbstractCursorCapabilities(1u << accCaching));
  } catch (...) {
    rcDisableCache();
  }
}

// True only while both cache cursors exist and the monitor reports their database alive. A missing
// monitor counts as gone.
bool TnxRemoteCursor::HasCache() noexcept {
  if (!rcCacheCursor || !rcCacheCursorSAI) return false;
  if (rcCacheMonitor && rcCacheMonitor->IsAlive()) return true;
  // The cache database went, and its cursors with it.
  rcCacheCursor = nullptr;
  rcCacheCursorSAI = nullptr;
  rcDisableCache();
  return false;
}

// Clears the caching capability and drops the batch stream, then takes both cursor pointers. It
// frees them only while the cache database lives, and swallows any exception Free raises.
void TnxRemoteCursor::rcDisableCache() noexcept {
  SetCapabilities(Capabilities() & ~TnxAbstractCursorCapabilities(1u << accCaching));
  const bool alive = rcCacheMonitor && rcCacheMonitor->IsAlive();
  // Its stream is ours; only the cursor it names goes.
  rcCacheBatchAccess.reset();
  for (TnxAbstractCursor** cursor : {&rcCacheCursor, &rcCacheCursorSAI}) {
    TnxAbstractCursor* own = std::exchange(*cursor, nullptr);
    if (own && alive) {
      try {
        own->Free();
      } catch (...) {
      }
    }
  }
  rcCacheMonitor = nullptr;
}

// Stores a record in the cache. A record already there is updated thanks to
// INSERT_OPTIONS_MODIFYIFFOUND. After a successful insert, rcCacheCursor is moved onto it.
void TnxRemoteCursor::rcCacheRecord(const uint8_t* aRecord) noexcept {
  if (!aRecord || !HasCache()) return;
  try {
    // The cache table may change what it is given (its own fields).
    std::memcpy(rcRecordBuffer2.data(), aRecord, RecordLength());
    if (rcCacheCursorSAI->RecordInsert(nxltNoLock, rcRecordBuffer2.data(), nullptr) == 0)
      rcCacheCursor->SetToCursor(rcCacheCursorSAI);
  } catch (...) {
  }
}

// aInfo holds the RefNr and then the ModifyLSN, each as a little-endian 64-bit value. The same 16
// bytes serve as the key on the sequential access index. An all-empty info is ignored.
void TnxRemoteCursor::rcUncacheRecord(const uint8_t* aInfo) noexcept {
  if (!aInfo || !HasCache()) return;
  try {
    TnxRecordCacheInfo info{platform::LoadLE<int64_t>(aInfo), platform::LoadLE<int64_t>(aInfo + 8)};
    if (nxRecordCacheInfoIsEmpty(info)) return;
    uint8_t key[16];
    std::memcpy(key, aInfo, 16);
    if (rcCacheCursorSAI->RecordGetForKey(0, 0, true, key, nullptr, true, true) == 0)
      rcCacheCursorSAI->RecordDelete(nullptr, info.rciModifyLSN);
  } catch (...) {
  }
}

// Fills aInto from the cache. The result is true only when a record was found under the key and
// its own cache info carries both the same RefNr and the same ModifyLSN. A found but differing
// version still leaves its bytes in aInto.
bool TnxRemoteCursor::rcLoadCacheRecord(const uint8_t* aInfo, PnxRecordBuffer aInto) noexcept {
  if (!aInfo || !aInto || !HasCache()) return false;
  try {
    uint8_t key[16];
    std::memcpy(key, aInfo, 16);
    if (rcCacheCursorSAI->RecordGetForKey(0, 0, true, key, aInto, true, true) != 0) return false;
    TnxRecordCacheInfo info;
    return ExtractCacheInfo(aInto, info) == 0 && info.rciRefNr == platform::LoadLE<int64_t>(aInfo) &&
           info.rciModifyLSN == platform::LoadLE<int64_t>(aInfo + 8);
  } catch (...) {
    return false;
  }
}

// Puts the ordered cache cursor on the record the last key lookup found.
void TnxRemoteCursor::rcCacheCursorToLoaded() noexcept {
  if (!HasCache()) return;
  try {
    rcCacheCursor->SetToCursor(rcCacheCursorSAI);
  } catch (...) {
  }
}

// Reads, on the cache cursor, the record the server would read for aMsgID. nxnmCursorRecordGet
// reads the current record, Get+1 the next (prior when aFlip is set), and Get+2 the prior (next
// when flipped). A sync tries these three in turn until one succeeds. For example, a sync with no
// current record falls through to the next one. Any other message yields false.
bool TnxRemoteCursor::rcReadCacheRecordInfo(TnxMsgID aMsgID, bool aFlip, TnxRecordCacheInfo& aInfo) noexcept {
  if (!HasCache()) return false;
  const bool sync = aMsgID == nxnmCursorRecordSync;
  if (!sync && (aMsgID < nxnmCursorRecordGet || aMsgID > nxnmCursorRecordGet + 2)) return false;
  bool found = false;
  try {
    // If the position cannot be saved, nothing is read, since it could not be put back.
    if (rcCacheCursor->SavePath() != 0) return false;
    uint8_t* into = rcRecordBuffer.data();
    uint32_t read = nxeNoCurrentRecord;
    if (sync || aMsgID == nxnmCursorRecordGet) read = rcCacheCursor->RecordGet(nxltNoLock, into);
    if (read != 0 && (sync || aMsgID == nxnmCursorRecordGet + 1))
      read = aFlip ? rcCacheCursor->RecordGetPrior(nxltNoLock, into) : rcCacheCursor->RecordGetNext(nxltNoLock, into);
    if (read != 0 && (sync || aMsgID == nxnmCursorRecordGet + 2))
      read = aFlip ? rcCacheCursor->RecordGetNext(nxltNoLock, into) : rcCacheCursor->RecordGetPrior(nxltNoLock, into);
    found = read == 0 && ExtractCacheInfo(into, aInfo) == 0 && !nxRecordCacheInfoIsEmpty(aInfo);
  } catch (...) {
    found = false;
  }
  // The server reads from where the cache cursor stood; so must the next
  // read of the cache.
  try {
    rcCacheCursor->RestorePath();
  } catch (...) {
  }
  return found;
}

}  // namespace revurov
