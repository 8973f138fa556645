#include "platform/os_mutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace revurov::platform {

namespace {

static_assert(sizeof(pthread_rwlock_t) == 56 && alignof(pthread_rwlock_t) <= 8);

inline pthread_rwlock_t* NativeRw(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}

}  // namespace

void TOsMutex::LockContended() noexcept {
  // Marked as having waiters before sleeping, so that the holder's Unlock
  // wakes one; a thread woken takes it marked so again, since others may
  // still sleep.
  uint32_t state = mState.exchange(kWaiters, std::memory_order_acquire);
  while (state != kFree) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mState), FUTEX_WAIT_PRIVATE, kWaiters, nullptr, nullptr, 0);
    state = mState.exchange(kWaiters, std::memory_order_acquire);
  }
  mOwner.store(Self(), std::memory_order_relaxed);
  mCount = 1;
}

void TOsMutex::WakeOne() noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// glibc's PTHREAD_RWLOCK_INITIALIZER is all zero bytes (tested), which the
// constexpr constructor stands in for.
void TOsReadWriteLock::BeginRead() noexcept { pthread_rwlock_rdlock(NativeRw(rwStorage)); }

void TOsReadWriteLock::EndRead() noexcept { pthread_rwlock_unlock(NativeRw(rwStorage)); }

void TOsReadWriteLock::BeginWrite() noexcept { pthread_rwlock_wrlock(NativeRw(rwStorage)); }

void TOsReadWriteLock::EndWrite() noexcept { pthread_rwlock_unlock(NativeRw(rwStorage)); }

}  // namespace revurov::platform
