// The process's own locks: a recursive mutex and a reader/writer lock.
//
// Contract:
// - TOsMutex is re-entrant for the owning thread: every Lock, and every
//   TryLock that answered true, needs one Unlock by the same thread. Lock
//   blocks without limit; TryLock answers at once. REQUIRES: Unlock only by
//   the owner (another thread's Unlock is ignored), and no thread holds the
//   mutex when it is destroyed. Its calls are inline: an uncontended Lock
//   is one compare-exchange and an Unlock one exchange; only a thread that must wait, or wake a waiter,
//   leaves for the system. A thread is known by its thread pointer, which
//   is unique among the living threads.
// - TOsReadWriteLock lets any number of readers in together, or one writer
//   alone; it is not re-entrant. A zero-filled one is ready and unlocked, so
//   one with static storage works before any constructor runs and still
//   while the process exits: it is constant-initialised and never destroyed
//   (an unlocked lock holds nothing of the system's).
// - TOsReadWriteLock keeps the system's lock in opaque storage of its exact
//   size and alignment, so no header above the platform sees an OS header.
#pragma once

#include <atomic>
#include <cstdint>

namespace revurov::platform {

class TOsMutex {
public:
  TOsMutex() noexcept = default;
  ~TOsMutex() = default;
  TOsMutex(const TOsMutex&) = delete;
  TOsMutex& operator=(const TOsMutex&) = delete;

  void Lock() noexcept {
    if (!TryLock()) LockContended();
  }

  void Unlock() noexcept {
    // A thread that does not hold it changes nothing, as the system's
    // recursive mutex refuses such an unlock.
    if (mOwner.load(std::memory_order_relaxed) != Self()) return;
    if (--mCount != 0) return;
    mOwner.store(0, std::memory_order_relaxed);
    if (mState.exchange(kFree, std::memory_order_release) == kWaiters) WakeOne();
  }

  bool TryLock() noexcept {
    const uintptr_t self = Self();
    // Only this thread ever stores its own identity, and it clears it
    // before letting go, so reading it here means this thread holds it.
    if (mOwner.load(std::memory_order_relaxed) == self) {
      ++mCount;
      return true;
    }
    uint32_t expected = kFree;
    if (mState.load(std::memory_order_relaxed) != kFree ||
        !mState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    mOwner.store(self, std::memory_order_relaxed);
    mCount = 1;
    return true;
  }

private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaiters = 2;  // held, and a thread may sleep on it

  static uintptr_t Self() noexcept { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }
  void LockContended() noexcept;
  void WakeOne() noexcept;

  std::atomic<uint32_t> mState{kFree};
  uint32_t mCount = 0;  // the owner's entries
  std::atomic<uintptr_t> mOwner{0};
};

class TOsReadWriteLock {
public:
  constexpr TOsReadWriteLock() noexcept = default;
  ~TOsReadWriteLock() = default;
  TOsReadWriteLock(const TOsReadWriteLock&) = delete;
  TOsReadWriteLock& operator=(const TOsReadWriteLock&) = delete;

  void BeginRead() noexcept;
  void EndRead() noexcept;
  void BeginWrite() noexcept;
  void EndWrite() noexcept;

private:
  alignas(8) unsigned char rwStorage[56] = {};
};

}  // namespace revurov::platform
