// Remote transports and sessions: their handles, lock counts, Free and the
// failure cascade, without a medium.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "support/named_component.h"
#include "transport/remote_objects.h"
#include "transport/support/stub_pooled_transport.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

// Records what the engine hears of its sessions.
class TRecordingTransport : public testing::TStubPooledTransport {
  REVUROV_COMPONENT_CLASS(TRecordingTransport, testing::TStubPooledTransport)
  using TStubPooledTransport::TStubPooledTransport;

  std::u16string GetName() const override { return u"Recording"; }
  // Records every session the engine is told to drop and answers 0. The lock is needed because the
  // race test reaches this from eight threads at once.
  uint32_t btRemoveSession(TnxSessionID aSessionID) override {
    std::lock_guard guard(rtLock);
    Removed.insert(aSessionID);
    return 0;
  }
  // Records each session reported failed, under the same lock as Removed.
  void btSessionFailed(TnxSessionID aSessionID) override {
    std::lock_guard guard(rtLock);
    Failed.insert(aSessionID);
  }
  // These sets are read only from the test thread, after any worker threads are joined, so the
  // checks take no lock.
  std::set<TnxSessionID> Removed;
  std::set<TnxSessionID> Failed;

private:
  std::mutex rtLock;
};

// Ends a component through TComponent::Free instead of delete, so the unique_ptr owners below
// release it by the library's own path.
struct RemoteObjectsFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};

class RemoteObjects : public testing::LibraryStarted {
protected:
  void SetUp() override {
    LibraryStarted::SetUp();
    transport.reset(testing::Make<TRecordingTransport>(u"T"));
    transport->SetMode(nxtmListen);
  }
  // The transport goes first. Then the count of live remote objects must be back to zero before
  // the library stops.
  void TearDown() override {
    transport.reset();
    EXPECT_EQ(nxLiveRemoteObjectCount(), 0);
    LibraryStarted::TearDown();
  }
  // Returns a new remote transport attached to the fixture's listening transport. Callers end it
  // with Free.
  TnxBaseRemoteTransport* NewRemote() { return TnxBaseRemoteTransport::Create(transport.get(), nullptr, 2, 0); }

  std::unique_ptr<TRecordingTransport, RemoteObjectsFreed> transport;
};

TEST_F(RemoteObjects, HandlesThatNameNoLiveObjectOfTheClassAreRefused) {
  TnxBaseRemoteTransport* remote = NewRemote();
  // Create hands the session back locked, so the caller must Unlock it.
  TnxBaseRemoteSession* session = TnxBaseRemoteSession::Create(transport.get(), remote, 41, 1, 1);
  session->Unlock();  // the transport's list keeps it
  const TnxTransportID remoteHandle = remote->Handle();
  const TnxSessionID sessionHandle = session->Handle();
  EXPECT_NE(remoteHandle, sessionHandle);

  TnxBaseRemoteTransport* otherRemote = NewRemote();
  // Engine ID 42 on the first remote. It is freed and unlocked at once, so its handle names
  // nothing live.
  TnxBaseRemoteSession* freedSession = TnxBaseRemoteSession::Create(transport.get(), remote, 42, 1, 1);
  const TnxSessionID freedHandle = freedSession->Handle();
  freedSession->Free();
  freedSession->Unlock();  // destroyed: ASan sees any touch of it

  // owner is the remote a session lookup is scoped to. transportClass picks which of the two
  // lookups a row goes through.
  struct Row {
    const char* name;
    TnxBaseRemoteTransport* owner;
    uint32_t handle;
    bool transportClass;
  } rows[] = {
      {"transport 0", nullptr, 0, true},
      {"transport FFFFFFFF", nullptr, 0xFFFFFFFF, true},
      {"a session's handle as transport", nullptr, sessionHandle, true},
      {"a garbage transport handle", nullptr, remoteHandle + 1, true},
      {"session 0", remote, 0, false},
      {"session FFFFFFFF", remote, 0xFFFFFFFF, false},
      {"a transport's handle as session", remote, remoteHandle, false},
      {"a freed session", remote, freedHandle, false},
      {"a session of another transport", otherRemote, sessionHandle, false},
      {"a session looked up without its transport", nullptr, sessionHandle, false},
  };
  // Each lookup starts with a non-null out pointer, so a refusal must also clear it to nullptr.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.transportClass) {
      TnxBaseRemoteTransport* found = remote;
      EXPECT_EQ(TnxBaseRemoteTransport::LookupByID(row.handle, found), nxeInvalidHandle);
      EXPECT_EQ(found, nullptr);
    } else {
      TnxBaseRemoteSession* found = session;
      EXPECT_EQ(TnxBaseRemoteSession::LookupByID(row.owner, row.handle, found), nxeInvalidHandle);
      EXPECT_EQ(found, nullptr);
    }
  }
  TnxBaseRemoteSession* found = nullptr;
  // The real session handle, scoped to its own remote, is still found. The lookup locks it, hence
  // the Unlock after.
  ASSERT_EQ(TnxBaseRemoteSession::LookupByID(remote, sessionHandle, found), 0u);
  EXPECT_EQ(found, session);
  found->Unlock();

  // A freed remote transport's handle stays refused after its slot is reused.
  const TnxTransportID freedRemote = otherRemote->Handle();
  otherRemote->Free();
  // Made right after the Free, so it may take the freed remote's slot; the old handle must still
  // fail.
  TnxBaseRemoteTransport* reused = NewRemote();
  TnxBaseRemoteTransport* stale = nullptr;
  EXPECT_EQ(TnxBaseRemoteTransport::LookupByID(freedRemote, stale), nxeInvalidHandle);
  reused->Free();
  session->Free();
  remote->Free();
}

TEST_F(RemoteObjects, AnObjectFreedWhileLookedUpDiesAtTheLastUnlock) {
  TnxBaseRemoteTransport* remote = NewRemote();
  TnxBaseRemoteSession* session = TnxBaseRemoteSession::Create(transport.get(), remote, 7, 1, 1);
  session->Unlock();
  TnxBaseRemoteSession* held = nullptr;
  // The lookup's lock keeps the session alive past the Free below.
  ASSERT_EQ(TnxBaseRemoteSession::LookupByID(remote, session->Handle(), held), 0u);
  session->Free();
  session->Free();  // once only
  // Free only took it out of reach. The engine is told to remove it when the last lock goes.
  EXPECT_TRUE(transport->Removed.empty());
  TnxBaseRemoteSession* again = nullptr;
  // A freed session is refused by lookup even though held still points at a live object.
  EXPECT_EQ(TnxBaseRemoteSession::LookupByID(remote, held->Handle(), again), nxeInvalidHandle);
  // This was the last lock, so the session dies, btRemoveSession reports engine ID 7 and the
  // remote's list is empty.
  held->Unlock();
  EXPECT_EQ(transport->Removed, (std::set<TnxSessionID>{7}));
  EXPECT_EQ(remote->SessionCount(), 0);
  remote->Free();
}

TEST_F(RemoteObjects, FailingARemoteTransportFailsAndFreesItsSessionsAndThenItself) {
  TnxBaseRemoteTransport* remote = NewRemote();
  // Each session is unlocked at once, so the remote's list is its only holder.
  for (TnxSessionID id : {1u, 2u}) TnxBaseRemoteSession::Create(transport.get(), remote, id, 1, 1)->Unlock();
  // One remote transport counts as one connection, whatever its sessions.
  EXPECT_EQ(transport->ConnectionCount(), 1);
  TnxBaseRemoteTransport* held = nullptr;
  ASSERT_EQ(TnxBaseRemoteTransport::LookupByID(remote->Handle(), held), 0u);
  // Fail reports every session failed and removes each one. It leaves the remote refused by lookup
  // while held keeps it alive.
  held->Fail();
  held->Fail();  // once only
  EXPECT_EQ(transport->Failed, (std::set<TnxSessionID>{1, 2}));
  EXPECT_EQ(transport->Removed, (std::set<TnxSessionID>{1, 2}));
  TnxBaseRemoteTransport* again = nullptr;
  EXPECT_EQ(TnxBaseRemoteTransport::LookupByID(held->Handle(), again), nxeInvalidHandle);
  // A failed remote transport takes no new session.
  EXPECT_ANY_THROW(TnxBaseRemoteSession::Create(transport.get(), held, 3, 1, 1));
  // The last lock goes, the failed remote dies and the connection count drops to zero.
  held->Unlock();
  EXPECT_EQ(transport->ConnectionCount(), 0);
}

// Lookup, lock, fail and free at random from 8 threads (run under TSan).
TEST_F(RemoteObjects, LookupLockFailAndFreeRaceSafely) {
  constexpr int kSlots = 32;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  // Slots hold handles, not pointers, so every use goes through a lookup. Handle 0 is refused,
  // which makes empty slots skip.
  std::atomic<uint32_t> remotes[kSlots] = {};
  std::atomic<uint32_t> sessions[kSlots] = {};
  // Starts at 1, so the number of IDs handed out is nextSession - 1, which the last check compares
  // with Removed.
  std::atomic<uint32_t> nextSession{1};

  auto work = [&](int aSeed) {
    std::mt19937 random(static_cast<uint32_t>(aSeed));
    for (int round = 0; round < kRounds; ++round) {
      const int slot = static_cast<int>(random() % kSlots);
      // Six choices: 0 replaces the slot's remote, 1 to 4 act on the looked-up remote, and 5 looks
      // up a session.
      const int op = static_cast<int>(random() % 6);
      if (op == 0) {
        TnxBaseRemoteTransport* remote = NewRemote();
        // The exchange publishes the new handle and takes the old one in one step, so exactly one
        // thread takes each old handle out of the slot.
        const uint32_t old = remotes[slot].exchange(remote->Handle());
        TnxBaseRemoteTransport* previous = nullptr;
        // The old remote is freed under a lookup's lock. If another thread already ended it, the
        // lookup fails and nothing is done.
        if (TnxBaseRemoteTransport::LookupByID(old, previous) == 0) {
          previous->Free();
          previous->Unlock();
        }
        continue;
      }
      TnxBaseRemoteTransport* remote = nullptr;
      // From here the remote is locked by the lookup, and every branch falls through to the Unlock
      // at the end of the round.
      if (TnxBaseRemoteTransport::LookupByID(remotes[slot].load(), remote) != 0) continue;
      switch (op) {
        case 1:
          try {
            auto* session = TnxBaseRemoteSession::Create(transport.get(), remote, nextSession.fetch_add(1), 1, 1);
            // Overwrites the previous handle in the slot. Older sessions remain in their remote's
            // list.
            sessions[slot].store(session->Handle());
            session->Unlock();
          } catch (...) {
            // failed meanwhile
          }
          break;
        case 2:
          remote->Lock();
          remote->Unlock();
          break;
        case 3:
          remote->Fail();
          break;
        case 4:
          remote->Free();
          break;
        default: {
          TnxBaseRemoteSession* session = nullptr;
          // Scoped to this remote, so a handle left from a remote the slot no longer holds is
          // refused.
          if (TnxBaseRemoteSession::LookupByID(remote, sessions[slot].load(), session) == 0) {
            if (random() % 2) session->Free();
            session->Unlock();
          }
        }
      }
      remote->Unlock();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i + 1);
  for (auto& thread : threads) thread.join();

  // Any remote still reachable is failed to end its sessions, then freed and unlocked so it dies
  // here.
  for (auto& handle : remotes) {
    TnxBaseRemoteTransport* remote = nullptr;
    if (TnxBaseRemoteTransport::LookupByID(handle.load(), remote) != 0) continue;
    remote->Fail();
    remote->Free();
    remote->Unlock();
  }
  EXPECT_EQ(transport->ConnectionCount(), 0);
  EXPECT_EQ(nxLiveRemoteObjectCount(), 0);
  // Every session the engine opened was reported closed once.
  EXPECT_EQ(static_cast<uint32_t>(transport->Removed.size()), nextSession.load() - 1);
}

}  // namespace
}  // namespace revurov
