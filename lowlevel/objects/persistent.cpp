/*
 * Implements the base persistent object and the lazily made lifetime monitor that tracked objects
 * share with their watchers. QueryInterface answers a private self IID with the raw object
 * pointer, which lets FromInterface turn any interface back into its TnxPersistent. Assign and
 * AssignTo form a two-way hand-off: Assign asks the source to write itself into the target, and
 * the base AssignTo falls back to the target's AssignError, so a pair that neither side handles
 * raises EConvertError. A monitor slot holds one reference from its first use until
 * nxLifetimeMonitorDead empties it.
 */
#include "lowlevel/objects/persistent.h"

#include <string>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

using platform::HRESULT;
using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;

HRESULT TnxPersistent::QueryInterface(const TGUID& iid, void** obj) noexcept {
  // A null out-pointer is refused without writing anything.
  if (!obj) return platform::E_NOINTERFACE;
  if (iid == nxPersistentSelfIID) {
    *obj = this;
    return platform::S_OK;
  }
  // Any other IID goes to GetInterface, which offers only IInterface here; on a miss *obj is
  // cleared.
  if (GetInterface(iid, obj)) return platform::S_OK;
  *obj = nullptr;
  return platform::E_NOINTERFACE;
}

bool TnxPersistent::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<IInterface>(this, iid, obj);
}

TnxPersistent* TnxPersistent::FromInterface(IInterface* aInterface) noexcept {
  void* self = nullptr;
  // The self IID is what tells an object of this hierarchy apart from a foreign interface, which
  // yields null.
  if (!aInterface || aInterface->QueryInterface(nxPersistentSelfIID, &self) != platform::S_OK)
    return nullptr;
  return static_cast<TnxPersistent*>(self);
}

void TnxPersistent::GetExceptionData(InxExceptionDataContainer& aContainer, bool) {
  aContainer.AddPointer(u"SelfPtr", this);
  aContainer.AddString(u"ClassName", std::u16string(ClassName()));
}

namespace {

[[noreturn]] void RaiseAssignError(std::u16string_view aSourceName, std::u16string_view aTargetName) {
  throw platform::EConvertError(platform::Format(platform::SAssignError, {aSourceName, aTargetName}));
}

}  // namespace

void TnxPersistent::Assign(const TnxPersistent* aSource) {
  // A null source raises with "nil" as the source name.
  if (!aSource) AssignError(nullptr);
  aSource->AssignTo(this);
}

void TnxPersistent::AssignTo(TnxPersistent* aDest) const {
  // A null target is refused with the same error instead of being touched.
  if (!aDest) RaiseAssignError(ClassName(), u"nil");
  aDest->AssignError(this);
}

void TnxPersistent::AssignError(const TnxPersistent* aSource) const {
  RaiseAssignError(aSource ? aSource->ClassName() : std::u16string_view(u"nil"), ClassName());
}

uint32_t TnxPersistent::NotSupported(std::u16string_view aOperation) const {
  // Returns the code that nxSetMessage gives for the message; NotSupported(u"Seek") gives "Seek
  // not supported by " plus ClassName(), and an empty operation reads "Method".
  return EnxBaseException::nxSetMessage(
      nxeCapabilityNotSupported,
      platform::Format(u"%s not supported by %s",
                       {aOperation.empty() ? std::u16string_view(u"Method") : aOperation, ClassName()}));
}

TInterfacePtr<InxLifetimeMonitorRef> nxLifetimeMonitorOf(std::atomic<InxLifetimeMonitorObject*>& aSlot) {
  InxLifetimeMonitorObject* monitor = aSlot.load(std::memory_order_acquire);
  if (!monitor) {
    InxLifetimeMonitorObject* made = nxCreateLifetimeMonitor().Detach();
    // Racing first callers may each create a monitor; only the one whose compare-exchange
    // publishes it keeps it, and the slot then owns that reference.
    if (aSlot.compare_exchange_strong(monitor, made, std::memory_order_acq_rel))
      monitor = made;
    else
      made->Release();  // another thread published first; monitor holds its
  }
  return platform::Supports<InxLifetimeMonitorRef>(static_cast<IInterface*>(monitor));
}

void nxLifetimeMonitorDead(std::atomic<InxLifetimeMonitorObject*>& aSlot) noexcept {
  // The exchange hands the slot's reference to exactly one caller, so Dead and Release run once
  // even if several callers race here.
  if (InxLifetimeMonitorObject* monitor = aSlot.exchange(nullptr, std::memory_order_acq_rel)) {
    monitor->Dead();
    monitor->Release();
  }
}

TnxLifetimeTrackedPersistent::~TnxLifetimeTrackedPersistent() { nxLifetimeMonitorDead(ltpLifetimeMonitor); }

TInterfacePtr<InxLifetimeMonitorRef> TnxLifetimeTrackedPersistent::GetLifetimeMonitor() {
  return nxLifetimeMonitorOf(ltpLifetimeMonitor);
}

}  // namespace revurov
