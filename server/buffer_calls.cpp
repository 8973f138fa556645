/*
 * Thin wrappers that hand transactions and files to the buffer manager: commit, rollback,
 * attaching a file with its passwords, and detaching it.
 */
#include "server/buffer_calls.h"

#include "storage/cache/buffer_manager.h"
#include "storage/cache/release_method.h"
#include "storage/files.h"
#include "storage/transactions.h"

namespace revurov {

void nxsrCommit(TnxBufferManager& aBufMgr, TnxBaseTransaction& aTrans) {
  aBufMgr.CommitTransaction(&aTrans, nullptr, false);
}

void nxsrRollback(TnxBufferManager& aBufMgr, TnxBaseTransaction& aTrans) { aBufMgr.RollbackTransaction(&aTrans); }

uint32_t nxsrAttachFile(TnxBufferManager& aBufMgr, TnxBaseFile& aFile, const std::vector<std::u16string>& aPasswords,
                        bool& aReadOnly) {
  // AddFile gets the guard's release method and returns the header block, which the guard holds
  // whatever the result code.
  TnxBlockGuard header;
  PnxBlock block = nullptr;
  const uint32_t result = aBufMgr.AddFile(aFile, aPasswords, header.ReleaseMethod(), block, aReadOnly);
  header.Hold(block);
  return result;
}

void nxsrDetachFile(TnxBufferManager& aBufMgr, TnxBaseFile& aFile, bool aClosing) {
  // A file without a block cache is left alone.
  if (!aFile.fiBlockCache) return;
  // Unwritten queued blocks are rolled back before the file is removed.
  if (aFile.QueuedBlocks() != 0) aBufMgr.RollbackUnwritten(aFile);
  aBufMgr.RemoveFile(aFile, aClosing);
}

}  // namespace revurov
