// The client library's start-up: its own unit table, which starts the
// engine library (and through it everything below) first
// (lowlevel/sync/unit_table.h has the rules).
//
// Contract: nxClientStartup and nxClientShutdown pair up around a counter;
// the first start-up fills the field mappers' registries, the last
// shut-down empties them.
#pragma once

namespace revurov {

void nxClientStartup();
void nxClientShutdown();
// How many start-ups are not yet matched by a shut-down.
int nxClientStartupCount() noexcept;

class TnxClientStartupGuard {
public:
  TnxClientStartupGuard() { nxClientStartup(); }
  ~TnxClientStartupGuard() { nxClientShutdown(); }
  TnxClientStartupGuard(const TnxClientStartupGuard&) = delete;
  TnxClientStartupGuard& operator=(const TnxClientStartupGuard&) = delete;
};

}  // namespace revurov
