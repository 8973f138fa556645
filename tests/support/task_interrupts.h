// Interrupting a server task at a known point of its work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/abstract_task_info.h"
#include "server/maintenance/server_task_info.h"
#include "platform/file_ops.h"
#include "support/fault_file_ops.h"
#include "support/within.h"

namespace revurov::testing {

// Holds the walk of a rebuild or restructure task before its record number
// aAt (counted from 0) until released; one at a time.
class TWalkHold {
public:
  explicit TWalkHold(uint32_t aAt = 5) {
    sAt.store(aAt);
    sReached.store(false);
    sRelease.store(false);
    nxSetTaskRecordHook(&Hook);
  }
  ~TWalkHold() {
    Release();
    nxSetTaskRecordHook(nullptr);
  }
  TWalkHold(const TWalkHold&) = delete;
  TWalkHold& operator=(const TWalkHold&) = delete;

  bool WaitReached() {
    return Within(std::chrono::seconds(20), [] { return sReached.load(); });
  }
  void Release() { sRelease.store(true); }

private:
  static void Hook(uint32_t aRecordsRead) {
    if (aRecordsRead != sAt.load()) return;
    sReached.store(true);
    Within(std::chrono::seconds(20), [] { return sRelease.load(); });
  }
  static inline std::atomic<uint32_t> sAt{0};
  static inline std::atomic<bool> sReached{false};
  static inline std::atomic<bool> sRelease{false};
};

// Cancels a task at the k-th change to the disk (write, size change, sync,
// create, rename, unlink) that a thread other than the caller's makes
// through its file seam, installed for its life: a cut at each step of a
// task's own work in turn. The caller's opening and closing make changes of
// their own and do not count; files opened meanwhile keep the seam, so the
// caller closes them before the cut goes.
class TCancelAtChange {
public:
  explicit TCancelAtChange(int aK) : k_(aK), caller_(std::this_thread::get_id()) {
    seam_.OnChange([this](TFileOp) {
      if (std::this_thread::get_id() != caller_ && ++changes_ == k_) CancelOnceKnown();
      return 0;
    });
  }

  // The task started; its cut may already be waiting for it.
  void Started(TnxAbstractTaskInfo* aTask) {
    std::lock_guard<std::mutex> lock(mu_);
    task_ = aTask;
  }

  // Waits for the task to end (bounded), then frees it.
  bool Finish(TnxTaskStatus& aStatus) {
    bool completed = false;
    const bool ended = Within(std::chrono::seconds(60), [&] {
      task_->GetStatus(completed, aStatus);
      return completed;
    });
    if (!ended) return false;
    TnxAbstractTaskInfo* task = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::swap(task, task_);
    }
    task->Free();
    return true;
  }

  // The cut came after the task's last change: it was never cancelled.
  bool PastTheEnd() const { return changes_.load() < k_; }

private:
  void CancelOnceKnown() {
    Within(std::chrono::seconds(20), [this] {
      std::lock_guard<std::mutex> lock(mu_);
      if (!task_) return false;
      task_->Cancel();
      return true;
    });
  }

  const int k_;
  const std::thread::id caller_;
  std::atomic<int> changes_{0};
  std::mutex mu_;
  TnxAbstractTaskInfo* task_ = nullptr;
  // Last, so the seam goes first, before what its hook uses.
  TFaultFileOps seam_;
  platform::ScopedFileOps scoped_{seam_};
};

}  // namespace revurov::testing
