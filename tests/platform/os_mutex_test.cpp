#include "platform/os_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace revurov::platform {
namespace {

TEST(OsMutex, OwnerReentersAndOthersWaitForTheLastUnlock) {
  TOsMutex m;
  m.Lock();
  ASSERT_TRUE(m.TryLock());  // re-entered by the owner
  auto otherGets = [&] {
    bool got = false;
    std::thread([&] {
      got = m.TryLock();
      if (got) m.Unlock();
    }).join();
    return got;
  };
  m.Unlock();
  EXPECT_FALSE(otherGets());  // still held once
  m.Unlock();
  EXPECT_TRUE(otherGets());
}

TEST(OsMutex, AnUnlockByAnotherThreadChangesNothing) {
  TOsMutex m;
  m.Lock();
  std::thread([&] { m.Unlock(); }).join();
  bool got = true;
  std::thread([&] { got = m.TryLock(); }).join();
  EXPECT_FALSE(got);  // still the owner's
  m.Unlock();
  std::thread([&] {
    got = m.TryLock();
    if (got) m.Unlock();
  }).join();
  EXPECT_TRUE(got);
}

// Threads that find it held sleep in the kernel; each Unlock but the
// owner's last must leave them asleep, and the last must start a chain of
// wake-ups that lets every one of them in.
TEST(OsMutex, SleepersEnterOneAtATimeAfterTheOwnersLastUnlock) {
  TOsMutex m;
  m.Lock();
  m.Lock();
  constexpr int kThreads = 6;
  int inside = 0;  // plain: a lapse in exclusion shows as a race or a lost count
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      ++started;
      m.Lock();
      ++inside;
      m.Unlock();
    });
  while (started.load() < kThreads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them go to sleep
  m.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.Lock();  // the owner still holds it once: this only re-enters
  EXPECT_EQ(inside, 0);
  m.Unlock();
  m.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(inside, kThreads);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

TEST(OsMutex, ExcludesReenteringThreadsUnderContention) {
  TOsMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        m.Lock();
        if (i % 3 == 0) m.Lock();
        ++counter;
        if (i % 3 == 0) m.Unlock();
        m.Unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  // Nobody is left holding it, nor marked as its owner.
  bool otherGets = false;
  std::thread([&] {
    otherGets = m.TryLock();
    if (otherGets) m.Unlock();
  }).join();
  EXPECT_TRUE(otherGets);
}

// The constexpr constructor zero-fills in place of the system's static
// initialiser; that only holds while the two are the same bytes.
TEST(OsReadWriteLock, ZeroFilledIsTheSystemsStaticInitialiser) {
  const pthread_rwlock_t initial = PTHREAD_RWLOCK_INITIALIZER;
  const unsigned char zero[sizeof initial] = {};
  EXPECT_EQ(std::memcmp(&initial, zero, sizeof initial), 0);
  EXPECT_EQ(sizeof(TOsReadWriteLock), sizeof initial);
}

TEST(OsReadWriteLock, ReadersNeverSeeAWriteHalfDone) {
  static TOsReadWriteLock lock;  // constant-initialised, as registries use it
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          lock.BeginWrite();
          ++a;
          ++b;
          lock.EndWrite();
        } else {
          lock.BeginRead();
          if (a != b) torn = true;
          lock.EndRead();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, 4000);
}

}  // namespace
}  // namespace revurov::platform
