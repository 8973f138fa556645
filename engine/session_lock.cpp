/*
 * Implements the session lock. An owner word is taken by compare-exchange and backed by a re-entry
 * count, and other threads can report failures. The owner's path uses plain stores and a light
 * fence. A reporter in Failed takes a small spin guard, raises slReport, issues a heavy fence and
 * then inspects the owner. Either the owner's entry or exit sees the report and goes through
 * LockReported or UnlockReported, or the reporter sees the owner inside and sets its cancel flag.
 * Clean-up after a permanent failure is claimed under the guard and run outside it.
 */
#include "engine/session_lock.h"

#include "engine/deadline_hooks.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/os_thread.h"
#include "platform/process_barrier.h"

namespace revurov {

namespace {

constexpr std::u16string_view kFatalErrorText =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. "
    u"Check exception log at server for further information";
constexpr std::u16string_view kPermanentlyFailedText = u"This session has been marked as permanently failed";
constexpr std::u16string_view kCancelledText = u"Processing cancelled";
constexpr std::u16string_view kCancelledAfterText =
    u"Processing cancelled. Operation may have partially or fully succeeded";
constexpr std::u16string_view kReentryText = u"System has been illegally re-entered.";

// Publishes the session to the exception hook while a refusal leaves.
class THookInfoScope {
public:
  // Sets the thread's hook info for the scope's life, so the exception thrown inside is raised
  // with this session's info; unwinding clears it again.
  explicit THookInfoScope(TnxExceptionHookInfo* aInfo) noexcept { nxSetThreadExceptionHookInfo(aInfo); }
  ~THookInfoScope() { nxSetThreadExceptionHookInfo(nullptr); }
  THookInfoScope(const THookInfoScope&) = delete;
  THookInfoScope& operator=(const THookInfoScope&) = delete;
};

[[noreturn]] void RaiseReentry(TnxExceptionHookInfo* aInfo) {
  THookInfoScope scope(aInfo);
  throw EnxBaseException(nxeIllegalReentry, kReentryText);
}

}  // namespace

namespace {

void Backoff(uint32_t& aSpins) noexcept {
  // Pauses the CPU for the first 63 calls, then yields the thread on every later call; the caller
  // keeps the counter, so one wait escalates across calls.
  if (++aSpins < 64) {
    platform::CpuRelax();
  } else {
    platform::YieldThread();
  }
}

bool ProcessBarrierReady() noexcept {
  // Prepared once per process; the result fixes for every lock whether the process barrier is
  // used.
  static const bool ready = platform::PrepareProcessBarrier();
  return ready;
}

}  // namespace

// Held for a few instructions only: the clean-up never runs under it.
void TnxSimpleLock::AcquireGuard() noexcept {
  for (uint32_t spins = 0;;) {
    uint32_t expected = 0;
    // Reads first, so a contended guard is only loaded while spinning; a spurious failure of the
    // weak compare-exchange just loops.
    if (slGuard.load(std::memory_order_relaxed) == 0 &&
        slGuard.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    Backoff(spins);
  }
}

namespace {

// Without the process barrier both sides read-modify-write this one word
// between their store and their load, which orders them as a fence would.
std::atomic<uint32_t> gFenceWord{0};

}  // namespace

void TnxSimpleLock::LightFence() const noexcept {
  // With the barrier, the owner needs only a compiler fence, since the reporter's ProcessBarrier
  // orders it; without the barrier, the owner pays a locked read-modify-write on the shared word.
  if (slBarrier) [[likely]]
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    gFenceWord.fetch_add(0, std::memory_order_seq_cst);
}

void TnxSimpleLock::HeavyFence() const noexcept {
  gFenceWord.fetch_add(0, std::memory_order_seq_cst);
  if (!slBarrier) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  platform::ProcessBarrier();
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

TnxSimpleLock::TnxSimpleLock(TFailedCleanup aFailedCleanup, TnxSessionStatsRef aStats)
    : slStats(std::move(aStats)), slBarrier(ProcessBarrierReady()), slFailedCleanup(std::move(aFailedCleanup)) {}

TnxSimpleLock::~TnxSimpleLock() {
  if (slStats) {
    slStats->Close();
    slStats = TnxSessionStatsRef();
  }
  slFailedCleanupDone.Set();
}

void TnxSimpleLock::Lock() {
  // Both checks come before the owner word is touched, so a refused Lock changes nothing.
  if (nxFatalErrorFlag.load(std::memory_order_acquire)) throw EnxBaseException(nxeTransactionCorrupt, kFatalErrorText);
  if (slFailedPermanent.load(std::memory_order_acquire)) throw EnxBaseException(nxeInvalidHandle, kPermanentlyFailedText);

  const uint64_t self = platform::CurrentThreadId();
  uint64_t owner = 0;
  if (!slOwner.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_relaxed)) {
    // A failed compare-exchange leaves the current token in owner; masking off kLeaving compares
    // only the thread ID. Any other thread is refused at once, without waiting.
    if ((owner & kOwnerMask) != self) RaiseReentry(&slExceptionHookInfo);
    // Re-entry consumes no failure: the first entry or the last exit does.
    slLockCount.store(slLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    nxSetThreadExceptionHookInfo(&slExceptionHookInfo);
    return;
  }

  slLockCount.store(1, std::memory_order_relaxed);
  std::atomic<bool>* flag = nxThreadCancelFlagHook();
  // Cleared before it is published, so that a reporter's mark on it stays.
  if (flag) {
    // Keeps the flag's prior value for the last exit to put back.
    slFailedOrg = flag->load(std::memory_order_relaxed);
    flag->store(false, std::memory_order_relaxed);
  }
  // Released so that a reporter storing through it sees the flag's thread's
  // own setup of it.
  slFailedFlag.store(flag, std::memory_order_release);
  // A reporter that missed the flag finds the report seen here.
  LightFence();
  // This load pairs with the reporter's HeavyFence; a report seen here sends the entry through
  // LockReported, which may refuse it.
  if (slReport.load(std::memory_order_seq_cst) != 0) [[unlikely]]
    LockReported();
  if (slStats) slStats->Enter();
  nxSetThreadExceptionHookInfo(&slExceptionHookInfo);
}

void TnxSimpleLock::LockReported() {
  // A permanent failure refuses with nxeInvalidHandle and leaves slReport set, so every later
  // entry comes here. A pending transient failure is consumed and refuses with nxeTimeout. With
  // neither, the report is cleared and the entry proceeds.
  AcquireGuard();
  uint32_t refusal = 0;
  const bool permanent = slFailedPermanent.load(std::memory_order_relaxed);
  if (permanent) {
    refusal = nxeInvalidHandle;
  } else if (slFailed.load(std::memory_order_relaxed)) {
    slFailed.store(false, std::memory_order_relaxed);
    refusal = nxeTimeout;
  }
  if (!permanent) slReport.store(0, std::memory_order_relaxed);
  if (!refusal) {
    ReleaseGuard();
    return;
  }
  const bool cleanup = LeaveLocked();
  // The owner word is freed while the guard is still held, so the next reporter to take the guard
  // sees no owner; the clean-up runs only after both are released.
  slOwner.store(0, std::memory_order_release);
  ReleaseGuard();
  if (cleanup) RunCleanup();
  if (refusal == nxeInvalidHandle) throw EnxBaseException(nxeInvalidHandle, kPermanentlyFailedText);
  throw EnxBaseException(nxeTimeout, kCancelledText);
}

void TnxSimpleLock::Unlock(uint32_t& aResult) {
  const uint64_t self = platform::CurrentThreadId();
  // Also refuses an Unlock from a thread that never locked.
  if ((slOwner.load(std::memory_order_relaxed) & kOwnerMask) != self) RaiseReentry(&slExceptionHookInfo);
  const int32_t depth = slLockCount.load(std::memory_order_relaxed);
  if (depth > 1) {
    slLockCount.store(depth - 1, std::memory_order_relaxed);
    return;
  }

  if (slStats) slStats->Leave();
  // Either this exit sees the report, or the reporter sees it leaving.
  slOwner.store(self | kLeaving, std::memory_order_relaxed);
  LightFence();
  if (slReport.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
    UnlockReported(aResult);
    return;
  }
  // Restores the cancel flag and records the time, then frees the owner word last with release
  // ordering, so the next owner sees these stores.
  if (std::atomic<bool>* flag = slFailedFlag.load(std::memory_order_relaxed))
    flag->store(slFailedOrg, std::memory_order_relaxed);
  slFailedFlag.store(nullptr, std::memory_order_relaxed);
  slLastLocked.store(nxEngineTickCount(), std::memory_order_relaxed);
  slLockCount.store(0, std::memory_order_relaxed);
  slOwner.store(0, std::memory_order_release);
  nxSetThreadExceptionHookInfo(nullptr);
}

void TnxSimpleLock::UnlockReported(uint32_t& aResult) {
  // A pending transient failure is consumed here. If the operation otherwise succeeded (aResult
  // 0), the result becomes a timeout code saying the work may have partly succeeded; a failure
  // code already set is kept.
  AcquireGuard();
  bool cancelled = false;
  const bool permanent = slFailedPermanent.load(std::memory_order_relaxed);
  if (!permanent && slFailed.load(std::memory_order_relaxed)) {
    slFailed.store(false, std::memory_order_relaxed);
    cancelled = true;
  }
  if (!permanent) slReport.store(0, std::memory_order_relaxed);
  slLastLocked.store(nxEngineTickCount(), std::memory_order_relaxed);
  const bool cleanup = LeaveLocked();
  slOwner.store(0, std::memory_order_release);
  ReleaseGuard();
  nxSetThreadExceptionHookInfo(nullptr);
  if (cancelled && aResult == 0) aResult = EnxBaseException::nxSetMessage(nxeTimeout, kCancelledAfterText);
  if (cleanup) RunCleanup();
}

bool TnxSimpleLock::LeaveLocked() noexcept {
  if (std::atomic<bool>* flag = slFailedFlag.load(std::memory_order_relaxed))
    flag->store(slFailedOrg, std::memory_order_relaxed);
  slFailedFlag.store(nullptr, std::memory_order_relaxed);
  slLockCount.store(0, std::memory_order_relaxed);
  // True only for the first exit after a permanent failure; slFailedCleanedup, written only under
  // the guard, keeps the clean-up from being claimed twice.
  if (!slFailedPermanent.load(std::memory_order_relaxed) || slFailedCleanedup) return false;
  slFailedCleanedup = true;
  return true;
}

void TnxSimpleLock::RunCleanup() noexcept {
  // An empty clean-up function does nothing.
  if (!slFailedCleanup) return;
  try {
    slFailedCleanup(*this);
  } catch (...) {
    // A clean-up's failure is the session's own; the lock goes on.
  }
}

void TnxSimpleLock::Failed(bool aPermanent, bool aWait) {
  // Stored before the guard is taken, so Lock's early check can refuse new entries before the
  // report is handled.
  if (aPermanent) slFailedPermanent.store(true, std::memory_order_release);
  uint64_t owner = 0;
  for (uint32_t spins = 0;;) {
    AcquireGuard();
    slReport.store(1, std::memory_order_relaxed);
    HeavyFence();
    owner = slOwner.load(std::memory_order_seq_cst);
    // With kLeaving set, the owner is between its last-exit store and its report check. The
    // reporter drops the guard, waits until the owner word changes, then places the report again
    // against a settled state.
    if (!(owner & kLeaving)) break;
    // A leaving owner may or may not have seen the report, and its exit may
    // need the guard: once it is out, the report is for whoever comes next.
    ReleaseGuard();
    while (slOwner.load(std::memory_order_relaxed) == owner) Backoff(spins);
  }
  bool cleanup = false;
  const bool permanent = slFailedPermanent.load(std::memory_order_relaxed);
  // A failure is recorded when none is pending, or when a permanent one still needs its clean-up.
  // With an owner inside, only its cancel flag is set and the clean-up is left to its last exit;
  // with no owner, the reporter claims the clean-up itself.
  if (!slFailed.load(std::memory_order_relaxed) || (permanent && !slFailedCleanedup)) {
    slFailed.store(true, std::memory_order_relaxed);
    if (owner != 0) {
      if (std::atomic<bool>* flag = slFailedFlag.load(std::memory_order_acquire)) flag->store(true, std::memory_order_relaxed);
    } else if (permanent && !slFailedCleanedup) {
      slFailedCleanedup = true;
      cleanup = true;
    }
  }
  ReleaseGuard();
  if (cleanup) RunCleanup();
  // Waits up to kFailedCleanupWait of engine time for SetFailedCleanupDone, which the destructor
  // also signals.
  if (aPermanent && aWait) nxEngineWait(slFailedCleanupDone, kFailedCleanupWait);
}

uint64_t TnxSimpleLock::LastLocked() {
  // While the lock is held, this reports the current tick, so a held session always looks active;
  // otherwise it gives the time of the last full exit.
  if (slLockCount.load(std::memory_order_relaxed) > 0) return nxEngineTickCount();
  return slLastLocked.load(std::memory_order_relaxed);
}

}  // namespace revurov
