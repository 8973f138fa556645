#include "lowlevel/objects/utils_system.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "lowlevel/errors/exceptions.h"
#include "platform/file_identity.h"
#include "platform/os_error.h"
#include "platform/rtl/endian.h"
#include "platform/system_info.h"

namespace revurov {

using platform::THandle;

void (*nxOSCallFailedHook)() = [] { nxRaiseLastOSError(); };

void nxCloseHandleAndNil(THandle& H) {
  // Taking the handle with an atomic exchange lets only one caller see the old value; both 0 and
  // INVALID_HANDLE_VALUE count as nothing to close.
  THandle h = std::atomic_ref<THandle>(H).exchange(0);
  if (h != 0 && h != platform::INVALID_HANDLE_VALUE && !platform::CloseHandle(h)) nxOSCallFailedHook();
}

void nxCloseHandleAndInvalidate(THandle& H) {
  // Same as nxCloseHandleAndNil, but the variable is left holding INVALID_HANDLE_VALUE instead of
  // 0.
  THandle h = std::atomic_ref<THandle>(H).exchange(platform::INVALID_HANDLE_VALUE);
  if (h != 0 && h != platform::INVALID_HANDLE_VALUE && !platform::CloseHandle(h)) nxOSCallFailedHook();
}

void nxSetEventCloseAndNil(THandle& H) {
  THandle h = std::atomic_ref<THandle>(H).exchange(0);
  if (h == 0 || h == platform::INVALID_HANDLE_VALUE) return;
  // If signalling fails the hook runs and the close is skipped.
  if (!platform::SignalEventHandle(h)) {
    nxOSCallFailedHook();
    return;
  }
  if (!platform::CloseHandle(h)) nxOSCallFailedHook();
}

void nxUnmapViewAndNil(void*& P) {
  void* p = std::atomic_ref<void*>(P).exchange(nullptr);
  if (p && !platform::UnmapView(p)) nxOSCallFailedHook();
}

namespace {
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
}  // namespace

bool nxGetFileIdentity(THandle aHandle, TnxFileIdentity& aIdentity) {
  platform::TFileIdentity id;
  if (!platform::GetFileIdentity(aHandle, id)) return false;
  std::memset(aIdentity.bytes, 0, sizeof aIdentity.bytes);
  uint64_t created = 0;
  // Without a usable birth time the first 8 bytes stay 0; birthSeconds 1 with 500 ns gives the
  // epoch constant plus 10000005.
  if (id.hasBirthTime && id.birthSeconds >= 0)
    created = kFileTimeUnixEpoch + static_cast<uint64_t>(id.birthSeconds) * 10000000ull +
              id.birthNanoseconds / 100;
  // Layout: creation time at 0, device at 8, inode at 16, bytes 24 and up zero.
  platform::StoreU64(aIdentity.bytes, created);
  platform::StoreU64(aIdentity.bytes + 8, id.device);
  platform::StoreU64(aIdentity.bytes + 16, id.inode);
  return true;
}

bool nxGetFileObjectID(THandle aHandle, uint8_t (&aBuffer)[64]) {
  if (aHandle == platform::INVALID_HANDLE_VALUE) return false;
  platform::TFileIdentity id;
  if (!platform::GetFileIdentity(aHandle, id)) return false;
  // Layout: inode at 0, device at 8 and 16, inode at 32, device at 40; every other byte is zero.
  std::memset(aBuffer, 0, sizeof aBuffer);
  platform::StoreU64(aBuffer, id.inode);
  platform::StoreU64(aBuffer + 8, id.device);
  platform::StoreU64(aBuffer + 16, id.device);
  platform::StoreU64(aBuffer + 32, id.inode);
  platform::StoreU64(aBuffer + 40, id.device);
  return true;
}

// Only SeCreateGlobalPrivilege reports success, whatever aEnable is; any other name fails with
// EPERM as the last OS error.
bool nxEnablePrivilege(std::u16string_view aName, bool /*aEnable*/) {
  platform::SetLastOSError(ENOTSUP);
  if (aName == u"SeCreateGlobalPrivilege") {
    platform::SetLastOSError(0);
    return true;
  }
  platform::SetLastOSError(EPERM);
  return false;
}

namespace {
bool StringSDToSD(std::string_view aText, uint32_t aRevision, TnxSecurityDescriptor& aDescriptor) {
  // Only revision 1 is accepted; the descriptor simply keeps the text, so a round trip through
  // SDToStringSD returns it unchanged.
  if (aRevision != 1) {
    platform::SetLastOSError(EINVAL);
    return false;
  }
  aDescriptor.sdText.assign(aText);
  return true;
}
bool SDToStringSD(const TnxSecurityDescriptor& aDescriptor, uint32_t aRevision, std::string& aText) {
  if (aRevision != 1) {
    platform::SetLastOSError(EINVAL);
    return false;
  }
  aText = aDescriptor.sdText;
  return true;
}
}  // namespace

TnxConvertStringSDToSD nxConvertStringSDToSD = StringSDToSD;
TnxConvertSDToStringSD nxConvertSDToStringSD = SDToStringSD;

bool nxGetMemoryStatus(TnxMemoryStatusEx& aStatus) {
  // Reset first, so a failed query leaves every field zero.
  aStatus = TnxMemoryStatusEx{};
  platform::TSystemMemory memory;
  if (!platform::GetSystemMemory(memory)) return false;
  aStatus.ullTotalPhys = memory.Total;
  aStatus.ullAvailPhys = memory.Available;
  // The page-file figures add swap to physical memory.
  aStatus.ullTotalPageFile = memory.Total + memory.SwapTotal;
  aStatus.ullAvailPageFile = memory.Available + memory.SwapFree;
  // Skipped when the total is 0, leaving the load at 0; total 16 GiB with 4 GiB available gives
  // 100 - 25 = 75.
  if (aStatus.ullTotalPhys)
    aStatus.dwMemoryLoad =
        static_cast<uint32_t>(100 - (aStatus.ullAvailPhys * 100) / aStatus.ullTotalPhys);
  // x86-64 user address space (47 bits).
  aStatus.ullTotalVirtual = uint64_t{1} << 47;
  aStatus.ullAvailVirtual = aStatus.ullTotalVirtual;
  return true;
}

bool (*nxGlobalMemoryStatusEx)(TnxMemoryStatusEx& aStatus) = nxGetMemoryStatus;

namespace {
std::mutex gLiveLock;
// A function-local static, so the set is built on first use.
std::unordered_set<const void*>& LiveObjects() {
  static std::unordered_set<const void*> set;
  return set;
}
}  // namespace

void nxRegisterLiveObject(TnxObject* aObject) {
  if (!aObject) return;
  std::lock_guard<std::mutex> g(gLiveLock);
  LiveObjects().insert(aObject);
}

void nxUnregisterLiveObject(TnxObject* aObject) noexcept {
  std::lock_guard<std::mutex> g(gLiveLock);
  LiveObjects().erase(aObject);
}

// Checks only whether the address is currently registered; the object itself is never touched.
bool nxIsValidObject(const void* aPointer, TnxObject*& aObject) {
  aObject = nullptr;
  if (!aPointer) return false;
  std::lock_guard<std::mutex> g(gLiveLock);
  if (!LiveObjects().count(aPointer)) return false;
  aObject = static_cast<TnxObject*>(const_cast<void*>(aPointer));
  return true;
}

int32_t (*nxObjectDisconnectHook)(TnxObject* aObject) = nullptr;

int32_t nxDisconnectObject(TnxObject* aObject) {
  // The hook is read once, so the test and the call see the same value; without a hook the answer
  // is E_NOTIMPL.
  auto hook = nxObjectDisconnectHook;
  return hook ? hook(aObject) : platform::E_NOTIMPL;
}

platform::TInterfacePtr<InxClassActivator> (*nxClassActivatorHook)() = nullptr;

void (*nxStateChangeHook)(void* aContext, TnxObject* aObject, int32_t aState) = nullptr;

void nxCallStateChangeHook(TnxObject* aObject, int32_t aState) {
  // The hook always gets a null context from this path.
  if (auto hook = nxStateChangeHook) hook(nullptr, aObject, aState);
}

}  // namespace revurov
