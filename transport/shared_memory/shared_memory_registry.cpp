/*
 * Keeps the machine-wide list of listening servers for one port and name prefix in a shared
 * section, guarded by a robust mutex that lives in a second shared object, and runs the polling
 * scan over that list. The constructor opens both objects, sets the mutex up and sizes the section
 * when they are new. Every public operation holds the mutex through TLockGuard, and Lock is
 * re-entrant per thread, so Add can call Remove and Verify under the same hold. Listings verify
 * first by probing each server's listening channel. The active broadcast owns its own registry and
 * calls CallBroadcastHandler from a worker thread until it is stopped.
 */
#include "transport/shared_memory/shared_memory_registry.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lowlevel/objects/interfaced_object.h"
#include "platform/code_page.h"
#include "platform/os_error.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "transport/base_transport.h"
#include "transport/shared_memory/shared_memory_transport.h"

namespace revurov {

namespace {

constexpr uint32_t kRegistryMutexTimeoutMs = 5000;
// The mutex object's layout: the set-up marker at byte 0 and the robust mutex at byte 64, within
// 128 bytes.
constexpr size_t kMutexObjectSize = 128;
constexpr size_t kMemoryRegistryMutexOffset = 64;
constexpr size_t kUsedOffset = 0;
// Entry layout: the name's length byte at +4 and up to 255 bytes after it reach +260 (4 + 1 +
// 255), the 16-byte GUID ends at +276, and the 4-byte version makes the 280 bytes of an entry.
constexpr size_t kNameOffset = 4;
constexpr size_t kIDOffset = 260;
constexpr size_t kVersionOffset = 276;
constexpr uint32_t kMaxNameBytes = 255;

// Stores aError as the last OS error so that nxRaiseLastOSError reports it under the registry's
// class name.
[[noreturn]] void MemoryRegistryRaiseOSError(int aError) {
  platform::SetLastOSError(static_cast<uint32_t>(aError));
  nxRaiseLastOSError(u"TnxSharedMemoryDictionary", 0);
}

std::string SharedMemoryRegistryDecimal(uint16_t aPort) { return std::to_string(aPort); }

// The mutex sits inside the mapped view, so the reference is valid only while smdMutexView stays
// mapped.
platform::TSharedMutex& RegistryMutex(uint8_t* aView) noexcept {
  return *reinterpret_cast<platform::TSharedMutex*>(aView + kMemoryRegistryMutexOffset);
}

// Writes the 16 bytes field by field (4, 2, 2 and 8 bytes) through the little-endian store
// helpers, so the section reads the same in every process; LoadGuid reads them back in the same
// order.
void StoreGuid(uint8_t* aInto, const platform::TGUID& aID) noexcept {
  platform::StoreU32(aInto, aID.D1);
  platform::StoreU16(aInto + 4, aID.D2);
  platform::StoreU16(aInto + 6, aID.D3);
  std::memcpy(aInto + 8, aID.D4, 8);
}

platform::TGUID LoadGuid(const uint8_t* aFrom) noexcept {
  platform::TGUID id{};
  id.D1 = platform::LoadU32(aFrom);
  id.D2 = platform::LoadU16(aFrom + 4);
  id.D3 = platform::LoadU16(aFrom + 6);
  std::memcpy(id.D4, aFrom + 8, 8);
  return id;
}

}  // namespace

// Holds the registry for one scope. Its destructor swallows the errors of Unlock so that an
// exception already under way is not replaced.
class TnxSharedMemoryDictionary::TLockGuard {
public:
  explicit TLockGuard(TnxSharedMemoryDictionary& aDictionary) : gDictionary(aDictionary) { aDictionary.Lock(); }
  ~TLockGuard() {
    try {
      gDictionary.Unlock();
    } catch (...) {
    }
  }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  TnxSharedMemoryDictionary& gDictionary;
};

TnxSharedMemoryDictionary::TnxSharedMemoryDictionary(TnxBaseTransport* aTransport, TnxGetNamePrefix aGetNamePrefix,
                                                     uint16_t aPort)
    : smdTransport(aTransport), smdGetNamePrefix(std::move(aGetNamePrefix)), smdPort(aPort) {
  // With port 16000 the base name is the prefix followed by "TnxSharedMemoryDictionary_16000"; the
  // mutex and section names add their suffixes to it.
  const std::u16string base = smdGetNamePrefix() + u"TnxSharedMemoryDictionary_" + platform::Utf8ToUtf16(SharedMemoryRegistryDecimal(aPort));
  if (!smdMutexObject.Open(nxSharedObjectName(base, u"_Mutex"), true)) MemoryRegistryRaiseOSError(errno);
  {
    // The first user sets the mutex up; the object's own lock keeps a
    // second from doing it again meanwhile.
    platform::TSharedMemoryLock setUp(smdMutexObject, kRegistryMutexTimeoutMs);
    if (!setUp.Locked()) MemoryRegistryRaiseOSError(errno);
    platform::TSharedMemoryState state;
    if (!smdMutexObject.State(state)) MemoryRegistryRaiseOSError(errno);
    // The object is grown only when it is smaller than 128 bytes, so a later process never resizes
    // an object that others already use.
    if (state.Size < kMutexObjectSize && !smdMutexObject.Resize(kMutexObjectSize)) MemoryRegistryRaiseOSError(errno);
    if (!smdMutexView.Map(smdMutexObject, kMutexObjectSize, true)) MemoryRegistryRaiseOSError(errno);
    auto& ready = *reinterpret_cast<std::atomic<uint32_t>*>(smdMutexView.Data());
    // Only the first process finds no marker. It initialises the mutex and then stores the marker
    // last, so later openers never initialise a mutex that is in use.
    if (ready.load() != nxSharedObjectReady) {
      if (!RegistryMutex(smdMutexView.Data()).Init()) MemoryRegistryRaiseOSError(errno);
      ready.store(nxSharedObjectReady);
    }
  }
  // The section is opened and sized under the registry mutex, so two processes opening it together
  // do not both size a fresh object.
  TLockGuard guard(*this);
  if (!smdSharedMemory.Open(nxSharedObjectName(base, u"_SharedMemory"), true)) MemoryRegistryRaiseOSError(errno);
  platform::TSharedMemoryState state;
  if (!smdSharedMemory.State(state)) MemoryRegistryRaiseOSError(errno);
  // A fresh object is grown to 71,680 bytes (256 × 280); an existing one keeps its size and its
  // entries.
  if (state.Size < nxSharedMemoryDictionarySize && !smdSharedMemory.Resize(nxSharedMemoryDictionarySize))
    MemoryRegistryRaiseOSError(errno);
  if (!smdList.Map(smdSharedMemory, nxSharedMemoryDictionarySize, true)) MemoryRegistryRaiseOSError(errno);
}

TnxSharedMemoryDictionary::~TnxSharedMemoryDictionary() {
  // A held robust mutex is listed through its own memory: given back
  // before the view goes.
  if (smdHolder.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    smdDepth = 0;
    RegistryMutex(smdMutexView.Data()).Unlock();
  }
}

void TnxSharedMemoryDictionary::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  // Re-entry by the holder only counts. For example, Add holds depth 1, its call to Remove raises
  // it to 2 and lowers it to 1 again, Verify does the same, and the final release at depth 0
  // unlocks the mutex.
  if (smdHolder.load(std::memory_order_acquire) == self) {
    ++smdDepth;
    return;
  }
  platform::TSharedMutex& mutex = RegistryMutex(smdMutexView.Data());
  // Waits at most 5,000 ms: a busy mutex raises ETIMEDOUT, and any other failure raises errno, or
  // EINVAL when errno is zero.
  switch (mutex.LockFor(kRegistryMutexTimeoutMs)) {
    case platform::TSharedMutex::TLockResult::Locked: break;
    case platform::TSharedMutex::TLockResult::OwnerDied:
      // Its holder died; Verify mends whatever it left.
      mutex.MarkConsistent();
      break;
    case platform::TSharedMutex::TLockResult::Busy: MemoryRegistryRaiseOSError(ETIMEDOUT);
    default: MemoryRegistryRaiseOSError(errno ? errno : EINVAL);
  }
  smdHolder.store(self, std::memory_order_release);
  smdDepth = 1;
}

void TnxSharedMemoryDictionary::Unlock() {
  // Unlock from a thread that does not hold the registry raises EPERM.
  if (smdHolder.load(std::memory_order_acquire) != std::this_thread::get_id()) MemoryRegistryRaiseOSError(EPERM);
  if (--smdDepth > 0) return;
  smdHolder.store(std::thread::id(), std::memory_order_release);
  RegistryMutex(smdMutexView.Data()).Unlock();
}

std::u16string TnxSharedMemoryDictionary::EntryName(uint32_t aIndex) const {
  const uint8_t* entry = Entry(aIndex);
  // The name is a length byte followed by that many bytes in the system ANSI code page, so a
  // length of 0 gives an empty name.
  const uint8_t length = entry[kNameOffset];
  return platform::CodePageToUnicode(
      std::string_view(reinterpret_cast<const char*>(entry + kNameOffset + 1), length),
      platform::SystemAnsiCodePage());
}

// Clears every used entry whose server cannot be shown to be listening. An empty name, a failure
// to open the channel (for instance ENOENT), any exception, or a channel that reports that it has
// ended all count as not live.
void TnxSharedMemoryDictionary::Verify() {
  TLockGuard guard(*this);
  const std::u16string prefix = smdGetNamePrefix();
  for (uint32_t i = 0; i < nxSharedMemoryDictionaryEntries; ++i) {
    uint8_t* entry = Entry(i);
    if (platform::LoadU32(entry + kUsedOffset) == 0) continue;
    bool live = false;
    try {
      // Any exception during the probe leaves live false, so a faulty entry is cleared rather than
      // stopping the scan.
      const std::u16string name = EntryName(i);
      if (!name.empty()) {
        // Opened without disturbing the server: no disconnect when freed.
        TnxSharedMemoryClient writer(prefix + nxSharedMemoryServerObjectName(smdPort, name) + u"_SharedMemory", false);
        // IsDisconnected also looks at the channel's disconnect mutex, so the entry of a killed
        // server, whose mutex was abandoned, is cleared here as well.
        live = !writer.IsDisconnected();
      }
    } catch (...) {
    }
    if (!live) std::memset(entry, 0, nxSharedMemoryDictionaryEntrySize);
  }
}

void TnxSharedMemoryDictionary::Add(const std::u16string& aServerName, const platform::TGUID& aServerID,
                                    int32_t aServerVersion) {
  // The order matters: Remove drops an older entry of the same server, and Verify frees the
  // entries of dead servers before the first free slot is searched.
  TLockGuard guard(*this);
  Remove(aServerName, aServerID);
  Verify();
  for (uint32_t i = 0; i < nxSharedMemoryDictionaryEntries; ++i) {
    uint8_t* entry = Entry(i);
    if (platform::LoadU32(entry + kUsedOffset) != 0) continue;
    // Characters that the code page cannot show are replaced, and the byte string is cut to 255 so
    // that its length fits the ShortString length byte.
    std::string name = platform::UnicodeToCodePageLossy(aServerName, platform::SystemAnsiCodePage());
    if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
    std::memset(entry, 0, nxSharedMemoryDictionaryEntrySize);
    entry[kNameOffset] = static_cast<uint8_t>(name.size());
    std::memcpy(entry + kNameOffset + 1, name.data(), name.size());
    StoreGuid(entry + kIDOffset, aServerID);
    platform::StoreU32(entry + kVersionOffset, static_cast<uint32_t>(aServerVersion));
    // The used word is stored last, after the name, GUID and version have been written into the
    // zeroed entry.
    platform::StoreU32(entry + kUsedOffset, 0xFFFFFFFFu);
    return;
  }
  // This is reached only when all 256 entries are still in use after Verify.
  throw EnxSharedMemoryDictionaryException(u"SharedMemoryDictionary is full");
}

// Only the first entry whose GUID matches and whose name matches ignoring ASCII case is cleared;
// when none matches, nothing changes.
void TnxSharedMemoryDictionary::Remove(const std::u16string& aServerName, const platform::TGUID& aServerID) {
  TLockGuard guard(*this);
  for (uint32_t i = 0; i < nxSharedMemoryDictionaryEntries; ++i) {
    uint8_t* entry = Entry(i);
    if (platform::LoadU32(entry + kUsedOffset) == 0) continue;
    if (LoadGuid(entry + kIDOffset) == aServerID && platform::AsciiSameText(EntryName(i), aServerName)) {
      std::memset(entry, 0, nxSharedMemoryDictionaryEntrySize);
      return;
    }
  }
}

// The names are appended in slot order after the entries that Verify cleared are gone; the list is
// not emptied first.
void TnxSharedMemoryDictionary::GetServerNames(platform::TStringList& aList) {
  TLockGuard guard(*this);
  Verify();
  for (uint32_t i = 0; i < nxSharedMemoryDictionaryEntries; ++i)
    if (platform::LoadU32(Entry(i) + kUsedOffset) != 0) aList.Add(EntryName(i));
}

// The handler is called once for each live entry while the registry lock is still held, with a
// reply that carries this registry's transport and port.
void TnxSharedMemoryDictionary::CallBroadcastHandler(InxBroadcastReplyHandler& aHandler) {
  TLockGuard guard(*this);
  Verify();
  for (uint32_t i = 0; i < nxSharedMemoryDictionaryEntries; ++i) {
    const uint8_t* entry = Entry(i);
    if (platform::LoadU32(entry + kUsedOffset) == 0) continue;
    platform::TInterfacePtr<InxBroadcastReply> reply(
        nxCreate<TnxBroadcastReply>(smdTransport, EntryName(i), smdPort, LoadGuid(entry + kIDOffset),
                                    static_cast<int32_t>(platform::LoadU32(entry + kVersionOffset))));
    aHandler.ReplyReceived(*reply);
  }
}

// ---- polling scan ----

namespace {

// The polling scan. It owns a registry and a worker thread that hands every registered server to
// the handler, then sleeps for the interval; suspension and termination are signalled through
// smabChanged.
class TnxSharedMemoryActiveBroadcast : public TnxInterfacedObject, public InxActiveBroadcast {
public:
  TnxSharedMemoryActiveBroadcast(TnxSharedMemoryTransport& aTransport, InxBroadcastReplyHandler* aHandler,
                                 int32_t aInterval)
      : smabHandler(aHandler), smabInterval(aInterval > 0 ? aInterval : 1) {
    // Without a handler, neither the registry nor the thread is made, and Stop then finds nothing
    // to join.
    if (!aHandler) return;
    smabDictionary = std::make_unique<TnxSharedMemoryDictionary>(&aTransport, aTransport.NamePrefixGetter(),
                                                                 aTransport.Port());
    // The thread starts last, after every member it reads has been set up.
    smabThread = std::thread([this] { Run(); });
  }
  ~TnxSharedMemoryActiveBroadcast() override { Stop(); }

  void SuspendSending() override {
    std::lock_guard guard(smabLock);
    // The calls nest: each SuspendSending needs a ResumeSending before scans go on, because the
    // worker waits while the count is above zero.
    ++smabSuspendCount;
  }
  void ResumeSending() override {
    {
      std::lock_guard guard(smabLock);
      --smabSuspendCount;
    }
    smabChanged.notify_all();
  }
  // Stop can be called more than once: the flag stays set and the thread is joined only while it
  // is joinable. The destructor calls it too.
  void Stop() override {
    {
      std::lock_guard guard(smabLock);
      smabTerminated = true;
    }
    smabChanged.notify_all();
    if (smabThread.joinable()) smabThread.join();
  }

protected:
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxActiveBroadcast>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  void Run() {
    std::unique_lock lock(smabLock);
    while (!smabTerminated) {
      lock.unlock();
      // The lock is released during the scan, so SuspendSending and Stop never wait for the
      // registry. A failed scan is skipped until the next round.
      try {
        smabDictionary->CallBroadcastHandler(*smabHandler);
      } catch (...) {
      }
      lock.lock();
      // First waits while sending is suspended; then the interval wait ends early only on
      // termination, so a ResumeSending does not shorten the interval.
      smabChanged.wait(lock, [this] { return smabTerminated || smabSuspendCount <= 0; });
      smabChanged.wait_for(lock, std::chrono::milliseconds(smabInterval), [this] { return smabTerminated; });
    }
  }

  InxBroadcastReplyHandler* smabHandler;
  int32_t smabInterval;
  std::unique_ptr<TnxSharedMemoryDictionary> smabDictionary;
  std::mutex smabLock;
  std::condition_variable smabChanged;
  int32_t smabSuspendCount = 0;  // under smabLock
  bool smabTerminated = false;   // under smabLock
  std::thread smabThread;
};

}  // namespace

platform::TInterfacePtr<InxActiveBroadcast> nxBeginSharedMemoryBroadcast(TnxSharedMemoryTransport& aTransport,
                                                                         InxBroadcastReplyHandler* aHandler,
                                                                         int32_t aInterval) {
  // When the medium cannot make shared objects, the caller gets the null broadcast, and no
  // registry or thread is made.
  if (!aTransport.Supported()) return platform::TInterfacePtr<InxActiveBroadcast>(nxCreate<TnxNullActiveBroadcast>());
  return platform::TInterfacePtr<InxActiveBroadcast>(
      nxCreate<TnxSharedMemoryActiveBroadcast>(aTransport, aHandler, aInterval));
}

}  // namespace revurov
