/*
 * Implements the mapper's locking, its lookup by ASCII-uppercased name and its destructor, which
 * frees the held tables from the highest key down; Lock returns the map with the padlock held
 * until Unlock.
 */
#include "server/table_mapper.h"

#include <exception>
#include <iterator>

#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/text.h"
#include "server/server_table.h"

namespace revurov {

TnxTableMapper::~TnxTableMapper() {
  TnxPadlockGuard guard(tmPadlock);
  while (!tmMappings.empty()) {
    // Each entry is erased before its table is freed, so the map never points at a freed table,
    // even when Free raises.
    auto last = std::prev(tmMappings.end());
    TnxServerRootTable* table = last->second;
    tmMappings.erase(last);
    try {
      table->Free();
    } catch (const std::exception&) {
      // The mapper goes whatever one table answers.
    }
  }
}

// Only ASCII letters change, so "orders" and "ORDERS" share one key.
std::u16string TnxTableMapper::Key(std::u16string_view aName) { return platform::AsciiUpperCase(aName); }

TnxTableMappings& TnxTableMapper::Lock() {
  tmPadlock.Lock();
  return tmMappings;
}

void TnxTableMapper::Unlock() { tmPadlock.Unlock(); }

bool TnxTableMapper::Contains(std::u16string_view aName) {
  TnxPadlockGuard guard(tmPadlock);
  return tmMappings.count(Key(aName)) != 0;
}

bool TnxTableMapper::GetInterface(const platform::TGUID& iid, void** obj) noexcept {
  // Offers InxTableMapper first, then the base class's interfaces.
  return nxOfferInterface<InxTableMapper>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
}

}  // namespace revurov
