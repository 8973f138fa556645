/*
 * Answers information queries about one component through an interface object that holds a pointer
 * to it. Every getter passes a default value and a lambda to WithComponent instead of touching the
 * pointer directly. Disconnect clears that pointer under ciLock.
 */
#include "lowlevel/components/component_info.h"

#include "lowlevel/components/component.h"
#include "platform/rtl/string_list.h"

namespace revurov {

using platform::TGUID;

// The two component information interfaces are tried first, and anything else falls through to the
// interfaced object's own lookup.
bool TnxComponentInfo::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxComponentInfo31000>(this, iid, obj) ||
         nxOfferInterface<InxComponentInfoDisconnect>(this, iid, obj) ||
         TnxInterfacedObject::GetInterface(iid, obj);
}

std::u16string TnxComponentInfo::GetClassName() {
  return WithComponent(std::u16string(),
                       [](TnxComponent* c) { return std::u16string(c->ClassName()); });
}

std::u16string TnxComponentInfo::GetName() {
  return WithComponent(std::u16string(), [](TnxComponent* c) { return c->Name(); });
}

std::u16string TnxComponentInfo::GetDisplayName() {
  return WithComponent(std::u16string(), [](TnxComponent* c) { return c->DisplayName(); });
}

std::u16string TnxComponentInfo::GetDisplayCategory() {
  return WithComponent(std::u16string(), [](TnxComponent* c) { return c->DisplayCategory(); });
}

namespace {
// Copies the entries in list order, so captions and values collected the same way keep matching
// indexes; an empty list gives an empty vector.
std::vector<std::u16string> ToArray(const platform::TStringList& aList) {
  std::vector<std::u16string> r;
  for (int i = 0; i < aList.Count(); ++i) r.push_back(aList[i]);
  return r;
}
}  // namespace

// A fresh list on each call, filled by the component's virtual GetStatsCaptions, so subclass
// captions come in the order their overrides append them.
std::vector<std::u16string> TnxComponentInfo::GetStatsCaptions() {
  return WithComponent(std::vector<std::u16string>(), [](TnxComponent* c) {
    platform::TStringList list;
    c->GetStatsCaptions(list);
    return ToArray(list);
  });
}

std::vector<std::u16string> TnxComponentInfo::GetStatsValues() {
  return WithComponent(std::vector<std::u16string>(), [](TnxComponent* c) {
    platform::TStringList list;
    c->GetStatsValues(list);
    return ToArray(list);
  });
}

// Taken under ciLock so the pointer is not cleared while another thread holds it through the same
// lock.
void TnxComponentInfo::Disconnect() {
  TnxPadlockGuard guard(ciLock);
  ciComponent = nullptr;
}

}  // namespace revurov
