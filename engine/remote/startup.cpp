#include "engine/remote/startup.h"

#include "dictionary/startup.h"
#include "engine/remote/dictionary_cache_table.h"
#include "engine/remote/remotable_interfaces.h"
#include "engine/remote/remote_session.h"
#include "lowlevel/sync/unit_table.h"
#include "platform/rtl/rtl_component.h"
#include "transport/remoting/startup.h"

namespace revurov {

namespace {

void RemoteEngineClassStartup() { platform::RegisterClass(TnxRemoteServerEngine::ClassInfo()); }
void RemoteEngineClassShutdown() { platform::UnRegisterClass(TnxRemoteServerEngine::ClassInfo()); }
void DictionaryCacheLayoutStartup() {}

// The units in start-up order; shut-down runs backwards.
constexpr TnxUnitPair kUnits[] = {
    // Remote objects travel over the remoting library's channels.
    {&nxRemotingStartup, &nxRemotingShutdown},
    {&nxRemotableInterfacesStartup, &nxRemotableInterfacesShutdown},
    {&nxEquivalentRepliesStartup, &nxEquivalentRepliesShutdown},
    {&RemoteEngineClassStartup, &RemoteEngineClassShutdown},
    // The layout is built on first use and freed last.
    {&DictionaryCacheLayoutStartup, &nxFreeDictionaryCacheLayout},
};

TnxUnitTable gEngineUnits(kUnits, TnxUnitPair{&nxDictionaryStartup, &nxDictionaryShutdown});

}  // namespace

void nxEngineStartup() { gEngineUnits.Startup(); }
void nxEngineShutdown() { gEngineUnits.Shutdown(); }
int nxEngineStartupCount() noexcept { return gEngineUnits.Count(); }

}  // namespace revurov
