// Ownership of a component made without an owner: freed through its
// before-destruction step, as TComponent::Free does.
#pragma once

#include <memory>

#include "platform/rtl/rtl_component.h"

namespace revurov {

struct TnxComponentFree {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
template <class T>
using TnxComponentPtr = std::unique_ptr<T, TnxComponentFree>;

}  // namespace revurov
