// Cursors of three sessions of one memory engine and transactions owned by
// those sessions: what the server's lock tests request locks with.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/text.h"
#include "storage/cache/buffer_manager.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/engine_fixture.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"

namespace revurov::testing {

// Every session opens the "Data" alias and cursors on "Customers", both in the memory engine's
// defaults, so nothing needs setting up first. Members are built in declaration order: start-up
// guard, directory, the buffer manager on its path, then the engine.
class LockWorld {
public:
  static constexpr int kSessions = 3;

  explicit LockWorld(int aCursorsPerSession = 2) {
    for (int s = 0; s < kSessions; ++s) {
      // Session s gets a letter and a digit: s = 1 gives "userB" connected from "host2".
      std::u16string name = u"user" + std::u16string(1, char16_t(u'A' + s));
      Sessions[s] = engine->OpenMemory(name, u"host" + std::u16string(1, char16_t(u'1' + s)));
      TnxAbstractDatabase* database = nullptr;
      Sessions[s]->DatabaseOpen(database, u"Name", u"Data", nullptr, omReadWrite, smShared, 0);
      Databases[s] = static_cast<MemoryDatabase*>(database);
      for (int c = 0; c < aCursorsPerSession; ++c) Cursors[s].push_back(Databases[s]->OpenCursor(u"Customers"));
    }
  }
  // Transactions go first, then the engine, both before the buffer manager, directory and guard
  // built earlier.
  ~LockWorld() {
    Transactions.clear();
    engine.reset();
  }
  LockWorld(const LockWorld&) = delete;
  LockWorld& operator=(const LockWorld&) = delete;

  // aSession must be below kSessions and aIndex below the cursors per session; neither is checked.
  TnxAbstractCursor* Cursor(int aSession, int aIndex = 0) const { return Cursors[aSession][size_t(aIndex)]; }
  // A transaction owned by the session (nil: by none).
  TnxBaseTransaction* NewTransaction(TnxAbstractSession* aSession) {
    // The transaction is owned by Transactions, so the pointer lasts until the world is destroyed.
    Transactions.push_back(std::make_unique<TnxBaseTransaction>(*bufferManager, aSession, false, false));
    return Transactions.back().get();
  }

private:
  TnxStorageStartupGuard library;
  TempDir dir;
  std::unique_ptr<TnxBufferManager> bufferManager{
      std::make_unique<TnxBufferManager>(platform::Utf8ToUtf16(dir.Dir()))};

public:
  ComponentPtr<MemoryEngine> engine{new MemoryEngine(nullptr)};
  std::array<MemorySession*, kSessions> Sessions{};
  std::array<MemoryDatabase*, kSessions> Databases{};
  std::array<std::vector<TnxAbstractCursor*>, kSessions> Cursors;
  std::vector<std::unique_ptr<TnxBaseTransaction>> Transactions;
};

}  // namespace revurov::testing
