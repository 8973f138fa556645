/*
 * Implements the counting, lookup and destruction of the interfaced bases. QueryInterface answers
 * through the virtual GetInterface, which descendants extend. Release and Destroy both delete
 * through a compare-exchange of ioReleased from 0 to 1, so the object is deleted at most once. An
 * aggregatable object routes its outer operations to the host when one is set. The lifetime
 * monitor's object side adds its references to ltmObjectRefCount as well as to the monitor's own
 * count.
 */
#include "lowlevel/objects/interfaced_object.h"

#include "platform/rtl/rtl_exception.h"

namespace revurov {

using platform::HRESULT;
using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;

using platform::E_NOINTERFACE;
using platform::EInvalidPointer;
using platform::S_OK;

bool TnxInterfacedObject::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<IInterface>(this, iid, obj);
}

HRESULT TnxInterfacedObject::QueryInterface(const TGUID& iid, void** obj) noexcept {
  if (GetInterface(iid, obj)) return S_OK;
  *obj = nullptr;
  // A failed lookup leaves *obj null.
  return E_NOINTERFACE;
}

int32_t TnxInterfacedObject::AddRef() noexcept { return ioRefCount.fetch_add(1) + 1; }

int32_t TnxInterfacedObject::Release() noexcept {
  const int32_t count = ioRefCount.fetch_sub(1) - 1;
  // A keep-alive object survives reaching 0 until Free clears the flag.
  if (count == 0 && !ioKeepAlive.load()) {
    int32_t expected = 0;
    if (ioReleased.compare_exchange_strong(expected, 1)) delete this;
  }
  return count;
}

// This drops the construction reference without the zero check, so a new object starts at count 0
// and is not deleted here.
void TnxInterfacedObject::AfterConstruction() noexcept { ioRefCount.fetch_sub(1); }

// Example: with no holders the count goes 0, 1, 0 and the final Release deletes. With two holders
// it goes 2, 3, 2 and the last holder's Release deletes.
void TnxInterfacedObject::Free() {
  // The object's own entry, also for an aggregated object: the temporary
  // reference must count this object, not its host.
  TnxInterfacedObject::AddRef();
  if (ioKeepAlive.load()) {
    try {
      DoFree();
    } catch (...) {
      // A throwing DoFree still ends the keep-alive and drops the temporary reference before
      // rethrowing.
      ioKeepAlive.store(false);
      TnxInterfacedObject::Release();
      throw;
    }
    ioKeepAlive.store(false);
  }
  TnxInterfacedObject::Release();
}

void TnxInterfacedObject::Destroy() {
  if (ioRefCount.load() != 0) throw EInvalidPointer();
  int32_t expected = 0;
  if (ioReleased.compare_exchange_strong(expected, 1)) delete this;
}

HRESULT TnxAggregatableObject::InnerQueryInterface(const TGUID& iid, void** obj) noexcept {
  // IInterface itself always yields the inner entry, even with a host, and counts this object.
  if (iid == IInterface::IID) {
    InnerAddRef();
    *obj = &aoInner;
    return S_OK;
  }
  return TnxInterfacedObject::QueryInterface(iid, obj);
}

HRESULT TnxAggregatableObject::OuterQueryInterface(const TGUID& iid, void** obj) noexcept {
  return aoHost ? aoHost->QueryInterface(iid, obj) : InnerQueryInterface(iid, obj);
}

bool TnxLifetimeMonitor::GetInterface(const TGUID& iid, void** obj) noexcept {
  if (iid == InxLifetimeMonitorObject::IID) {
    // A reference to the object side raises both ltmObjectRefCount and the monitor's count.
    ltmObjectSide.AddRef();
    *obj = static_cast<InxLifetimeMonitorObject*>(&ltmObjectSide);
    return true;
  }
  return nxOfferInterface<InxLifetimeMonitorRef>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
}

TInterfacePtr<InxLifetimeMonitorObject> nxCreateLifetimeMonitor() {
  TnxLifetimeMonitor* monitor = nxCreate<TnxLifetimeMonitor>();
  return TInterfacePtr<InxLifetimeMonitorObject>(&monitor->ltmObjectSide);
}

}  // namespace revurov
