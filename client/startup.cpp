/*
 * Forwards the client's start-up, shut-down and count calls to one unit table that registers and
 * unregisters the field mapper classes.
 */
#include "client/startup.h"

#include "client/vcl_field_mappers.h"
#include "engine/remote/startup.h"
#include "lowlevel/sync/unit_table.h"

namespace revurov {

namespace {

void FieldMappersStartup() { TnxBaseVclFieldMapper::RegisterClasses(); }
void FieldMappersShutdown() { TnxBaseVclFieldMapper::UnregisterClasses(); }

constexpr TnxUnitPair kUnits[] = {
    {&FieldMappersStartup, &FieldMappersShutdown},
};

// The engine library's own start-up and shut-down pair is handed to the table beside the client's
// units.
TnxUnitTable gClientUnits(kUnits, TnxUnitPair{&nxEngineStartup, &nxEngineShutdown});

}  // namespace

void nxClientStartup() { gClientUnits.Startup(); }
void nxClientShutdown() { gClientUnits.Shutdown(); }
int nxClientStartupCount() noexcept { return gClientUnits.Count(); }

}  // namespace revurov
