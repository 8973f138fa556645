/*
 * Runs server maintenance tasks on threads of their own and reports their progress through a
 * status guarded by the task's padlock. StartThread creates a TnxServerTaskThread whose
 * InnerExecute marks the task in thread-local state, runs Execute, then calls EndRun to mark it
 * finished. Cancel sets the cancelled flag, after which MakeSnapshot and ReportResult leave the
 * cancel's status alone. A task info freed on its own running thread parks that thread as an
 * orphan, which nxReapServerTaskThreads releases later. The checksum task re-sums each file's
 * blocks with its encryption engine and compares the result with the stored checksum.
 */
#include "server/maintenance/server_task_info.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

#include "engine/abstract_session.h"
#include "engine/engine_clock.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/rtl_exception.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_table.h"
#include "storage/deadline.h"
#include "storage/encryption_engine.h"
#include "storage/files.h"

namespace revurov {

namespace {

// StartThread waits at most this long for the new thread's BeginRun signal, then goes on either
// way.
constexpr uint32_t kStartWait = 2000;
constexpr uint32_t kNoThreadLeft = 11;  // EAGAIN
// The timeout the checksum task sets on its own thread before walking the files.
constexpr uint32_t kChecksumDeadline = 86400000;

// Tick counts are cut to 32 bits, so these status times wrap around.
uint32_t Now() noexcept { return static_cast<uint32_t>(nxEngineTickCount()); }

// The task whose Execute runs on this thread; cleared when that task info
// is freed here, so the thread touches it no more.
thread_local TnxServerTaskInfo* tlsRunningTask = nullptr;
// Set on every task thread before Execute; AliveOnTaskThread uses it to tell task threads from any
// other thread.
thread_local bool tlsOnTaskThread = false;

// Threads of task infos freed on their own thread: nobody else can join
// them at that moment.
std::mutex gOrphansLock;
std::vector<platform::TThreadPtr<TnxServerTaskThread>> gOrphans;

// The number of coming StartThread calls that are made to fail; nxFailServerTaskThreadStarts sets
// it.
std::atomic<uint32_t> gFailThreadStarts{0};
std::atomic<TnxTaskRecordHook> gRecordHook{nullptr};

// Takes one failure only while the count is above zero. A failed compare_exchange_weak reloads
// left and retries, so two racing callers cannot both take the last one. With a count of 2, two
// calls return true and the third returns false.
bool TakeThreadStartFailure() noexcept {
  uint32_t left = gFailThreadStarts.load(std::memory_order_relaxed);
  while (left > 0 && !gFailThreadStarts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

// Keeps the thread object alive instead of dropping it on the thread it belongs to.
void Orphan(platform::TThreadPtr<TnxServerTaskThread> aThread) {
  std::lock_guard guard(gOrphansLock);
  gOrphans.push_back(std::move(aThread));
}

}  // namespace

// Takes out every finished thread, or all of them when aWait is set; stable_partition keeps the
// unfinished ones at the front. The taken handles are released when done goes out of scope, after
// the lock is let go. Returns how many were taken.
size_t nxReapServerTaskThreads(bool aWait) {
  std::vector<platform::TThreadPtr<TnxServerTaskThread>> done;
  {
    std::lock_guard guard(gOrphansLock);
    auto keep = std::stable_partition(gOrphans.begin(), gOrphans.end(),
                                      [aWait](const auto& aThread) { return !aWait && !aThread->Finished(); });
    std::move(keep, gOrphans.end(), std::back_inserter(done));
    gOrphans.erase(keep, gOrphans.end());
  }
  // Joined outside the lock, as they go: a thread still ending may be on
  // its way out.
  return done.size();
}

// ---- task info ----

TnxServerTaskInfo::TnxServerTaskInfo(TnxAbstractSession* aSession, uint32_t aTotalRecords,
                                     platform::TThreadPriority aThreadPriority)
    : TnxSqlAbstractTaskInfo(aSession), stiThreadPriority(aThreadPriority) {
  // The denominator PercentDone uses for every later snapshot.
  stiStatus.tsTotalRecs = aTotalRecords;
  stiStatus.tsStartTime = Now();
}

TnxServerTaskInfo::~TnxServerTaskInfo() { StopThread(); }

void TnxServerTaskInfo::PrepareDestroy() {
  TnxSqlAbstractTaskInfo::PrepareDestroy();
  // What the task uses belongs to the derived classes, which free it only
  // after this: the thread must be gone first.
  StopThread();
}

// Cancelled is set first, so a running task sees it at its next check. The thread handle is moved
// out under the padlock, so only one caller gets it. Called on the task's own thread, it orphans
// the thread and clears tlsRunningTask, so InnerExecute skips EndRun on the freed object.
void TnxServerTaskInfo::StopThread() noexcept {
  stiCancelled.store(true, std::memory_order_release);
  platform::TThreadPtr<TnxServerTaskThread> thread;
  {
    TnxPadlockGuard guard(stiPadlock);
    thread = std::move(stiThread);
  }
  if (!thread) return;
  if (tlsRunningTask == this) {
    tlsRunningTask = nullptr;
    Orphan(std::move(thread));
    return;
  }
  thread.reset();
}

// Also publishes the stored error as the last converted exception, so the caller can read its
// message; a failure here comes back as a code.
uint32_t TnxServerTaskInfo::GetStatus(bool& aCompleted, TnxTaskStatus& aStatus) {
  try {
    {
      TnxPadlockGuard guard(stiPadlock);
      aCompleted = stiStatus.tsFinished;
      aStatus = stiStatus;
    }
    if (aStatus.tsErrorCode != 0) EnxBaseException::SetLastConvertedException(aStatus.tsErrorCode, aStatus.tsErrorMessage);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Only the first cancel acts, because the exchange makes later calls return at once. A task whose
// thread never started is finished on the spot; a running one is finished by EndRun.
uint32_t TnxServerTaskInfo::Cancel() {
  try {
    TnxPadlockGuard guard(stiPadlock);
    if (stiCancelled.exchange(true, std::memory_order_acq_rel)) return 0;
    // A task that has ended keeps its result: its work is done or undone.
    if (stiStatus.tsFinished) return 0;
    stiStatus.tsErrorCode = nxeUpdateAborted;
    stiStatus.tsErrorMessage.clear();
    stiStatus.tsSnapshotTime = Now();
    // A running task still holds its tables: finished only once it ends.
    if (!stiThreadStarted) stiStatus.tsFinished = true;
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Counts at or above 2^24 are shifted down by 7 so that aRead * 100 stays within 32 bits. For
// example, 20,000,000 of 40,000,000 becomes 156250 of 312500, which gives 50. The result is capped
// at 100, and a zero total gives 0.
uint8_t TnxServerTaskInfo::PercentDone(uint32_t aRead, uint32_t aTotal) noexcept {
  if (aRead >= 16777216u) {
    aRead >>= 7;
    aTotal >>= 7;
  }
  if (aTotal == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(100, aRead * 100u / aTotal));
}

// Callers hold the padlock. The message is kept only when the last converted exception carries
// this same code.
void TnxServerTaskInfo::stiWriteSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  stiStatus.tsRecsRead = aRecordsRead;
  stiStatus.tsRecsWritten = aRecordsWritten;
  stiStatus.tsErrorCode = aErrorCode;
  uint32_t code = 0;
  EnxBaseException::GetLastConvertedException(code, stiStatus.tsErrorMessage);
  if (code != aErrorCode) stiStatus.tsErrorMessage.clear();
  stiStatus.tsSnapshotTime = Now();
  stiStatus.tsPercentDone = PercentDone(aRecordsRead, stiStatus.tsTotalRecs);
}

// Returns true when cancelled and writes nothing, so the cancel's status stays.
bool TnxServerTaskInfo::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  TnxPadlockGuard guard(stiPadlock);
  if (stiCancelled.load(std::memory_order_acquire)) return true;
  stiWriteSnapshot(aRecordsRead, aRecordsWritten, aErrorCode);
  return false;
}

// After a cancel, an error is dropped so that the cancel's status stays, while a success is still
// recorded.
void TnxServerTaskInfo::ReportResult(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  TnxPadlockGuard guard(stiPadlock);
  if (aErrorCode != 0 && stiCancelled.load(std::memory_order_acquire)) return;
  stiWriteSnapshot(aRecordsRead, aRecordsWritten, aErrorCode);
}

void TnxServerTaskInfo::MarkFinished() {
  TnxPadlockGuard guard(stiPadlock);
  stiStatus.tsFinished = true;
}

// Executing is stored before the event is signalled, so StartThread's wait ends with the flag
// already set.
void TnxServerTaskInfo::BeginRun() noexcept {
  stiExecuting.store(true, std::memory_order_release);
  stiStartEvt.SignalEvent();
}

// Off a task thread this is always true. On a task thread it is true only while aTask is still the
// task running there, since StopThread clears that entry when the task is freed there.
bool TnxServerTaskInfo::AliveOnTaskThread(const TnxServerTaskInfo* aTask) noexcept {
  return !tlsOnTaskThread || tlsRunningTask == aTask;
}

uint32_t TnxServerTaskInfo::TotalRecords() {
  TnxPadlockGuard guard(stiPadlock);
  return stiStatus.tsTotalRecs;
}

void TnxServerTaskInfo::EndRun() noexcept {
  MarkFinished();
  stiExecuting.store(false, std::memory_order_release);
}

void nxSetTaskRecordHook(TnxTaskRecordHook aHook) noexcept { gRecordHook.store(aHook, std::memory_order_release); }

void nxCallTaskRecordHook(uint32_t aRecordsRead) {
  if (const TnxTaskRecordHook hook = gRecordHook.load(std::memory_order_acquire)) hook(aRecordsRead);
}

void nxFailServerTaskThreadStarts(uint32_t aCount) noexcept {
  gFailThreadStarts.store(aCount, std::memory_order_relaxed);
}

// Finished orphans are reaped first, and a task cancelled before the start gets no thread at all.
// stiThreadStarted is set before the thread exists, so a Cancel in between leaves the finishing to
// EndRun. If the start fails, the flag is reset and the error is raised again.
void TnxServerTaskInfo::StartThread() {
  nxReapServerTaskThreads(false);
  {
    TnxPadlockGuard guard(stiPadlock);
    if (stiCancelled.load(std::memory_order_acquire)) return;
    stiThreadStarted = true;
  }
  platform::TThreadPtr<TnxServerTaskThread> thread;
  try {
    // A start failure forced through the counter looks like an operating system failure to create
    // the thread.
    if (TakeThreadStartFailure()) throw platform::EOSError(u"pthread_create", kNoThreadLeft);
    thread = platform::NewThread<TnxServerTaskThread>(this);
  } catch (...) {
    TnxPadlockGuard guard(stiPadlock);
    stiThreadStarted = false;
    throw;
  }
  {
    TnxPadlockGuard guard(stiPadlock);
    stiThread = std::move(thread);
  }
  stiStartEvt.WaitForQuietly(kStartWait);
}

void TnxServerTaskInfo::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxSqlAbstractTaskInfo::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddBoolean(u"Cancelled", Cancelled());
  aContainer.AddBoolean(u"Executing", Executing());
}

// ---- task thread ----

TnxServerTaskThread::TnxServerTaskThread(TnxServerTaskInfo* aTaskInfo)
    : TnxInitThread(aTaskInfo->ThreadPriority()), sttTaskInfo(aTaskInfo) {}

// Runs on the new thread before InnerExecute.
void TnxServerTaskThread::DoBeforeExecute() { sttTaskInfo->Init(); }

void TnxServerTaskThread::InnerExecute() {
  // The task thread starts with its timeout cleared; a task may set its own, as the checksum task
  // does.
  nxSetTimeout(0, false);
  nxEnterTimeoutNesting();
  tlsOnTaskThread = true;
  tlsRunningTask = sttTaskInfo;
  try {
    sttTaskInfo->Execute();
  } catch (...) {
    // The tasks turn their failures into their status; nothing is left
    // to tell here.
  }
  // Whatever the task did, it is finished now, unless it was freed here.
  if (TnxServerTaskInfo* task = std::exchange(tlsRunningTask, nullptr)) task->EndRun();
  nxLeaveTimeoutNesting();
}

// ---- checksum verification ----

namespace {

// Null files are skipped; the sum becomes the checksum task's total records.
uint32_t UsedBlocksOf(const std::vector<TnxBaseFile*>& aFiles) {
  uint32_t total = 0;
  for (TnxBaseFile* file : aFiles)
    if (file) total += file->fiUsedBlocks;
  return total;
}

std::vector<TnxBaseFile*> FilesOf(TnxServerRootTable* aTable) {
  std::vector<TnxBaseFile*> files;
  if (aTable)
    for (int32_t i = 0; i < aTable->FileCount(); ++i) files.push_back(aTable->File(i));
  return files;
}

// A null cursor raises an error. A cursor without a table yields a null root, and FilesOf then
// gives an empty list.
TnxServerRootTable* RootOf(TnxServerTableCursor* aCursor) {
  if (!aCursor) throw EnxBaseException(nxeInvalidParameter, u"No cursor for the checksum task");
  return aCursor->Table() ? aCursor->Table()->Root() : nullptr;
}

}  // namespace

// The base class is built before the members, so the total is worked out from the cursor argument
// by a separate RootOf call.
TnxServerVerifyChecksumTaskInfo::TnxServerVerifyChecksumTaskInfo(TnxServerObjectPtr<TnxServerTableCursor> aCursor,
                                                                 bool aRaw, bool aForceRecheck,
                                                                 TnxServerObjectPtr<TnxAbstractServerObject> aDatabase)
    : TnxServerTaskInfo(static_cast<TnxAbstractSession*>(aCursor ? aCursor->Session() : nullptr),
                        UsedBlocksOf(FilesOf(RootOf(aCursor.get()))), platform::TThreadPriority::tpNormal),
      vctiRaw(aRaw),
      vctiForceRecheck(aForceRecheck),
      vctiDatabase(std::move(aDatabase)),
      vctiCursor(std::move(aCursor)) {
  vctiTable = RootOf(vctiCursor.get());
  vctiFiles = FilesOf(vctiTable);
}

TnxServerVerifyChecksumTaskInfo::~TnxServerVerifyChecksumTaskInfo() { StopThread(); }

// A file is checked only when it has a checksum and an encryption engine and is either unverified
// or a recheck is forced. Block 0 is left out of the sum. A match marks the file verified, and a
// mismatch yields nxeCorruptHeader. The count grows by the file's used blocks whether the file was
// checked or not.
void TnxServerVerifyChecksumTaskInfo::VerifyFile(TnxBaseFile& aFile) {
  vctiChecksum.assign(aFile.fiCheckSumSize, 0);
  if (aFile.fiCheckSumSize >= 1 && (!aFile.fiCheckSumVerified || vctiForceRecheck) && aFile.fiEncryptionEngine) {
    const TnxBaseEncryptionEngineClass& engine = aFile.fiEncryptionEngine->ClassType();
    const uint32_t used = aFile.fiUsedBlocks;
    const uint32_t bytes = aFile.BlockBytes();
    // With 5 used blocks, the walk stops after block 4.
    auto next = [used](TnxBlockNumber aBlock) { return aBlock + 1 >= used ? birStop : birContinue; };
    // A block that cannot be read whole was never written by a flush, so
    // it is in no sum either.
    if (vctiRaw) {
      aFile.IterateBlocksRaw(nullptr, [&](void*, TnxBlockNumber aBlock, PnxBlock aData) {
        try {
          if (aBlock != 0 && aData) engine.beeAddChecksumForBlock(aData, bytes, aBlock, vctiChecksum);
        } catch (const std::exception& e) {
          vctiError = asoConvertException(e);
          return birStop;
        }
        return next(aBlock);
      });
    } else {
      aFile.IterateBlockCookies(nullptr, [&](void*, TnxBlockNumber aBlock, PnxBlock aData,
                                             const std::vector<uint8_t>& aCookie) {
        try {
          if (aBlock != 0 && aData) engine.beeAddChecksumForCookie(aCookie, aBlock, vctiChecksum);
        } catch (const std::exception& e) {
          vctiError = asoConvertException(e);
          return birStop;
        }
        return next(aBlock);
      });
    }
    if (vctiError == 0) {
      if (vctiChecksum == aFile.fiChecksum)
        aFile.fiCheckSumVerified = true;
      else
        vctiError = EnxBaseException::nxSetMessage(nxeCorruptHeader, u"Corrupt table/index header.");
    }
  }
  vctiCount += aFile.fiUsedBlocks;
}

// Files are verified in order and the loop stops on a cancel or an error. A snapshot follows each
// file, with read and written both set to the block count, and a final snapshot comes before
// EndRun.
void TnxServerVerifyChecksumTaskInfo::Execute() {
  BeginRun();
  vctiCount = 0;
  vctiError = 0;
  nxSetTimeout(kChecksumDeadline, true);
  nxEnterTimeoutNesting();
  for (TnxBaseFile* file : vctiFiles) {
    if (!file) continue;
    vctiFile = file;
    try {
      VerifyFile(*file);
    } catch (const std::exception& e) {
      vctiError = asoConvertException(e);
      break;
    }
    if (Cancelled() || vctiError != 0) break;
    MakeSnapshot(vctiCount, vctiCount, vctiError);
  }
  vctiFile = nullptr;
  nxLeaveTimeoutNesting();
  MakeSnapshot(vctiCount, vctiCount, vctiError);
  EndRun();
}

}  // namespace revurov
