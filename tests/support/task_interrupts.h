// Interrupting a server task at a known point of its work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/abstract_task_info.h"
#include "server/maintenance/server_task_info.h"
#include "support/fault_file_ops.h"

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
    for (int i = 0; i < 20000 && !sReached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sReached.load();
  }
  void Release() { sRelease.store(true); }

private:
  static void Hook(uint32_t aRecordsRead) {
    if (aRecordsRead != sAt.load()) return;
    sReached.store(true);
    for (int i = 0; i < 20000 && !sRelease.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static inline std::atomic<uint32_t> sAt{0};
  static inline std::atomic<bool> sReached{false};
  static inline std::atomic<bool> sRelease{false};
};

// Cancels a task at the k-th change to the disk (write, size change, sync,
// create, rename, unlink) that a thread other than the caller's makes
// through a fault seam: a cut at each step of a task's own work in turn.
// The caller's opening and closing make changes of their own and do not
// count.

class TCancelAtChange {
public:
  TCancelAtChange(TFaultFileOps& aSeam, int aK) : k_(aK), caller_(std::this_thread::get_id()) {
    aSeam.OnChange([this](TFileOp) {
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
    for (int i = 0; i < 60000 && !completed; ++i) {
      task_->GetStatus(completed, aStatus);
      if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!completed) return false;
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
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (task_) {
          task_->Cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const int k_;
  const std::thread::id caller_;
  std::atomic<int> changes_{0};
  std::mutex mu_;
  TnxAbstractTaskInfo* task_ = nullptr;
};

}  // namespace revurov::testing
