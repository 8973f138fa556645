/*
 * Exercises a one-block shared-memory channel between a reader (TnxSharedMemoryServer) and a
 * writer (TnxSharedMemoryClient) opened under the same name. The writer's Write returns the block
 * locked, the writer fills it, and Unlock hands it over. The reader's Read returns that block and
 * gives it back on its next Read, which is what lets the next Write proceed. A disconnect on
 * either end, a writer freed with disconnect-on-destroy, a linked peer channel whose reader goes,
 * and a killed peer process registered with TnxSharedMemoryWatch each end a blocked Read with
 * EnxSharedMemoryDisconnected. Each test gets a unique channel name and a
 * TnxSharedMemoryMutexOwner thread that every reader is built with.
 */
#include "transport/shared_memory/shared_memory_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/rtl/text.h"
#include "support/exception_message.h"
#include "support/within.h"
#include "transport/support/shm_medium.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using namespace std::chrono_literals;
using testing::Within;

class SharedMemoryChannel : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    // The counter is shared by all tests in the process and appended to the ShmUnique name, so no
    // two tests use the same channel.
    static int serial = 0;
    name = u"Local\\" + testing::ShmUnique(u"Channel") + u"_" + platform::Utf8ToUtf16(std::to_string(++serial));
    // The mutex-owner thread that readers are built on. Locals of the test body are destroyed
    // before TearDown runs, so this thread outlives every reader and writer.
    owner = platform::NewThread<TnxSharedMemoryMutexOwner>(u"owner");
  }
  void TearDown() override {
    owner.reset();
    LibraryStarted::TearDown();
  }
  std::unique_ptr<TnxSharedMemoryServer> Reader(const std::u16string& aName) {
    return std::make_unique<TnxSharedMemoryServer>(Prefix, *owner, aName);
  }
  // Opens the name's "_SharedMemory" object without creating it (false) and returns true only if
  // it still exists.
  static bool Exists(const std::u16string& aBase) {
    platform::TSharedMemory memory;
    return memory.Open(nxSharedObjectName(aBase, u"_SharedMemory"), false);
  }

  static std::u16string Prefix() { return u"Local\\"; }
  std::u16string name;
  platform::TThreadPtr<TnxSharedMemoryMutexOwner> owner;
};

TEST_F(SharedMemoryChannel, ABlockGoesOverOnlyAfterUnlockAndComesBackWithTheNextRead) {
  auto reader = Reader(name);
  TnxSharedMemoryClient writer(name, true);
  uint8_t* block = writer.Write();
  // Copies "first" with its terminating zero, six bytes, into the locked block.
  std::memcpy(block, "first", 6);
  // While the block is still locked, a second Write throws instead of waiting.
  EXPECT_HAS_TEXT(testing::MessageOf<EnxSharedMemoryLocked>([&] { writer.Write(); }), u"SharedMemory is locked");
  // With a timeout of 0, Read returns null at once, because nothing has been handed over before
  // Unlock.
  EXPECT_EQ(reader->Read(false, 0), nullptr) << "nothing handed over yet";
  writer.Unlock();
  const uint8_t* read = reader->Read(false, 5000);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(read), "first");
  // The reader holds the block: the next Write waits for it.
  std::atomic<bool> written{false};
  // On another thread, WriteBuffer must block while the reader still holds "first"; after 50ms it
  // has not finished.
  std::thread second([&] {
    writer.WriteBuffer("second", 7);
    written = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written.load());
  // This Read first releases "first", which lets WriteBuffer fill the block, and then returns
  // "second".
  read = reader->Read(false, 5000);  // gives the first back, then waits
  second.join();
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(read), "second");
}

TEST_F(SharedMemoryChannel, AnEndThatDisconnectsEndsBothSides) {
  const struct {
    const char* what;
    bool readerGoes;
  } rows[] = {{"the reader disconnects", true}, {"the writer disconnects", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reader = Reader(name);
    TnxSharedMemoryClient writer(name, false);
    // The test picks the end that disconnects through the common base class, so one body covers
    // both directions.
    TnxSharedMemoryBase& going = row.readerGoes ? static_cast<TnxSharedMemoryBase&>(*reader) : writer;
    TnxSharedMemoryBase& other = row.readerGoes ? static_cast<TnxSharedMemoryBase&>(writer) : *reader;
    going.Disconnect();
    // A second Disconnect on the same end must be harmless.
    going.Disconnect();
    EXPECT_TRUE(going.IsDisconnected());
    EXPECT_EQ(testing::MessageOf<EnxSharedMemoryDisconnected>([&] { going.Unlock(); }),
              u"SharedMemory has been disconnected");
    // The other end also reports the disconnect, and its next Write or Read throws.
    EXPECT_TRUE(other.IsDisconnected());
    if (row.readerGoes) {
      EXPECT_THROW(writer.Write(), EnxSharedMemoryDisconnected);
    } else {
      EXPECT_THROW(reader->Read(false, 5000), EnxSharedMemoryDisconnected);
    }
  }
}

TEST_F(SharedMemoryChannel, AWriterDisturbsItsReaderWhenFreedOnlyIfAskedTo) {
  for (const bool disconnectOnDestroy : {false, true}) {
    SCOPED_TRACE(disconnectOnDestroy);
    auto reader = Reader(name);
    // The writer is created and freed at once; only with true does freeing it disconnect the
    // reader.
    std::make_unique<TnxSharedMemoryClient>(name, disconnectOnDestroy).reset();
    EXPECT_EQ(reader->IsDisconnected(), disconnectOnDestroy);
  }
}

// Read without a timeout blocks. Freeing a writer built with true must wake it with the exception,
// or the join below would hang.
TEST_F(SharedMemoryChannel, AReaderBlockedInReadLearnsAtOnceThatItsWriterWent) {
  auto reader = Reader(name);
  auto writer = std::make_unique<TnxSharedMemoryClient>(name, true);
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    try {
      reader->Read(false);
    } catch (const EnxSharedMemoryDisconnected&) {
      ended = true;
    }
  });
  // Gives the thread time to enter Read before the writer goes; this is a delay, not a guarantee.
  std::this_thread::sleep_for(20ms);
  writer.reset();
  waiting.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(SharedMemoryChannel, ALinkedEndEndsWhenTheOtherChannelsReaderGoes) {
  // As one side of a connection: reads its own channel, writes the peer's.
  auto own = Reader(name);
  auto peer = Reader(name + u"_peer");
  auto toPeer = std::make_unique<TnxSharedMemoryClient>(name + u"_peer", true);
  // Linking the same pair twice is allowed, and afterwards both ends report Linked.
  own->LinkWith(*toPeer, nullptr);
  own->LinkWith(*toPeer, nullptr);
  toPeer->LinkWith(*own, nullptr);
  EXPECT_TRUE(own->Linked());
  EXPECT_TRUE(toPeer->Linked());
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    try {
      own->Read(false);
    } catch (const EnxSharedMemoryDisconnected&) {
      ended = true;
    }
  });
  // Gives its disconnect mutex back: the linked wait sees it within its
  // re-check, though nothing signalled the own channel.
  peer.reset();
  // Within polls for up to five seconds, which covers the linked wait's periodic re-check.
  EXPECT_TRUE(Within(5s, [&] { return ended.load(); }));
  waiting.join();
}

TEST_F(SharedMemoryChannel, TheWatchEndsAWaitWhenThePeerProcessIsKilled) {
#if defined(__SANITIZE_THREAD__)
  // Skipped under the thread sanitizer.
  GTEST_SKIP() << "forks a child of a threaded process";
#endif
  const int32_t child = platform::ForkProcess();
  ASSERT_GE(child, 0);
  // The child only sleeps and then leaves through ExitProcessNow, so it never returns into the
  // test.
  if (child == 0) {
    std::this_thread::sleep_for(60s);
    platform::ExitProcessNow(0);
  }
  // Kills and waits for the child on every way out of the test, including a failed ASSERT, so no
  // child process is left behind.
  struct Reaped {
    int32_t pid;
    ~Reaped() {
      platform::KillProcess(static_cast<uint32_t>(pid));
      platform::WaitProcess(static_cast<uint32_t>(pid));
    }
  } reaped{child};
  platform::TProcessIdentity peer{static_cast<uint32_t>(child), 0};
  // Retries up to 1000 times until the child's start time reads nonzero, so the identity pairs the
  // pid with a real start time.
  for (int i = 0; i < 1000 && peer.StartTime == 0; ++i) peer.StartTime = platform::ProcessStartTime(peer.Pid);
  TnxSharedMemoryWatch watch;
  auto reader = Reader(name);
  watch.Add(*reader, peer);
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    try {
      reader->Read(false);
    } catch (const EnxSharedMemoryDisconnected&) {
      ended = true;
    }
  });
  std::this_thread::sleep_for(20ms);
  const auto killed = std::chrono::steady_clock::now();
  platform::KillProcess(static_cast<uint32_t>(child));
  waiting.join();
  EXPECT_TRUE(ended.load());
  // Read must end sooner than kSharedMemoryRecheckMs after the kill, which shows that the watch
  // ended it and the periodic re-check did not.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(kSharedMemoryRecheckMs))
      << "told by the watch, not found by the re-check";
  // Unregisters the reader from the watch before the reader is destroyed.
  watch.Remove(*reader);
}

TEST_F(SharedMemoryChannel, ALiveReadersNameIsRefusedAndADeadOnesTakenOver) {
  auto live = Reader(name);
  // A second reader on a name whose reader is alive throws.
  EXPECT_THROW(Reader(name), EnxBaseException);
  live.reset();
  EXPECT_FALSE(Exists(name)) << "an orderly end unlinks the name";

  // What a killed reader leaves: its object with a disconnect mutex whose
  // holder thread ended without giving it back.
  {
    platform::TSharedMemory memory;
    ASSERT_TRUE(memory.Create(nxSharedObjectName(name, u"_SharedMemory")));
    ASSERT_TRUE(memory.Resize(4096 + nxSharedMemoryBlockSize));
    platform::TSharedView view;
    ASSERT_TRUE(view.Map(memory, 4096, true));
    auto* mutex = reinterpret_cast<platform::TSharedMutex*>(view.Data() + 64);
    ASSERT_TRUE(mutex->Init());
    // The thread ends while still holding the lock, so the mutex is left abandoned.
    std::thread([&] { mutex->Lock(); }).join();
    reinterpret_cast<std::atomic<uint32_t>*>(view.Data())->store(nxSharedObjectReady);
  }
  // A new reader under the same name must take over the leftover object, and the channel must then
  // work end to end.
  auto reborn = Reader(name);
  TnxSharedMemoryClient writer(name, true);
  writer.WriteBuffer("x", 1);
  const uint8_t* read = reborn->Read(false, 5000);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read[0], 'x');
}

TEST_F(SharedMemoryChannel, AGeneratedNameGoesOnceTheWriterHasWritten) {
  // With an empty name the reader makes up its own: "Local\TnxSharedMemoryServer_<pid>_" followed
  // by more text, different for every reader.
  auto reader = Reader(u"");
  // rfind starting at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(reader->Name().rfind(u"Local\\TnxSharedMemoryServer_" +
                                     platform::Utf8ToUtf16(std::to_string(platform::CurrentProcessId())) + u"_",
                                 0),
            0u);
  EXPECT_NE(Reader(u"")->Name(), reader->Name());
  TnxSharedMemoryClient writer(reader->Name(), true);
  // The generated name's object exists until the first block has been read, and is gone after
  // that.
  EXPECT_TRUE(Exists(reader->Name()));
  writer.WriteBuffer("x", 1);
  ASSERT_NE(reader->Read(false, 5000), nullptr);
  EXPECT_FALSE(Exists(reader->Name()));
}

TEST_F(SharedMemoryChannel, AWriterFindsNoReaderByAnUnknownName) {
  // With no reader under the name, the writer's constructor throws.
  EXPECT_THROW(TnxSharedMemoryClient(name + u"_none", false), EnxBaseException);
}

}  // namespace
}  // namespace revurov
