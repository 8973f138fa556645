/*
 * Starts and stops the server layer as a table of paired start and stop units placed above the
 * engine and index layers. BelowStartup starts the engine, then the index, and shuts the engine
 * back down if the index fails, so the caller never sees a half-started lower layer. Each server
 * unit installs a registration or hook into a lower layer at start-up and clears it at shut-down:
 * the server engine class, the sort-run creator and the referential-integrity hooks. The hooks
 * reach server databases and cursors through dynamic casts. nxServerStartup, nxServerShutdown and
 * nxServerStartupCount all forward to the one unit table.
 */
#include "server/startup.h"

#include "engine/remote/startup.h"
#include "index/startup.h"
#include "lowlevel/components/component.h"
#include "lowlevel/sync/unit_table.h"
#include "server/blobs/cached_blob_handler.h"
#include "server/blobs/caching_blob_handler.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/referential_integrity.h"
#include "server/engines/sort_engine.h"
#include "server/engines/startup.h"
#include "server/server_database.h"
#include "server/server_engine.h"

namespace revurov {

namespace {

void BelowStartup() {
  nxEngineStartup();
  try {
    nxIndexStartup();
  } catch (...) {
    // Without this the engine would stay started while the caller sees start-up fail.
    nxEngineShutdown();
    throw;
  }
}

// The index goes down before the engine, the reverse of BelowStartup.
void BelowShutdown() {
  nxIndexShutdown();
  nxEngineShutdown();
}

void ServerEngineStartup() { TnxRegisterableComponent::Register(TnxServerEngine::ClassInfo()); }
void ServerEngineShutdown() { TnxRegisterableComponent::Unregister(TnxServerEngine::ClassInfo()); }

// The sort engines sit below the server and reach its result-set tables
// through this.
TnxServerObjectPtr<TnxAbstractCursor> CreateSortRun(TnxAbstractDatabase* aDB, TnxDataDictionary& aDict,
                                                    uint32_t aTimeout) {
  // A null aDB also casts to null, so it raises the same invalid-parameter error.
  auto* database = dynamic_cast<TnxServerDatabase*>(aDB);
  if (!database) throw EnxServerException(nxeInvalidParameter, u"No server database for the sort's runs", {});
  return TnxServerTableCursor::CreateResultSet(database, &aDict, aTimeout);
}
void SortRunsStartup() { nxSetSortRunCreator(&CreateSortRun); }
void SortRunsShutdown() { nxSetSortRunCreator(nullptr); }

// The references below the server reach what only its cursors know.
std::u16string ExtractPassword(TnxAbstractCursor& aCursor) {
  auto* cursor = dynamic_cast<TnxServerBaseCursor*>(&aCursor);
  // A cursor from outside the server yields an empty password, not an error.
  return cursor ? cursor->sbcExtractPassword() : std::u16string();
}
bool SetDefaultValue(TnxAbstractCursor& aCursor, PnxRecordBuffer aRecord, int32_t aField) {
  auto* cursor = dynamic_cast<TnxServerBaseCursor*>(&aCursor);
  TnxDefaultValueHandler* handler = cursor ? cursor->DefaultValueHandler() : nullptr;
  // False tells the caller no default was set, either because the cursor is not a server cursor or
  // because it has no handler.
  if (!handler) return false;
  handler->SetDefaultValue(aRecord, aField);
  return true;
}
constexpr TnxRefIntegrityServerHooks kRefIntegrityHooks{&ExtractPassword, &SetDefaultValue};
void RefIntegrityStartup() { nxSetRefIntegrityServerHooks(&kRefIntegrityHooks); }
void RefIntegrityShutdown() { nxSetRefIntegrityServerHooks(nullptr); }

void BlobHandlersStartup() {}
// There is nothing to start, but shut-down frees both blob dictionaries.
void BlobHandlersShutdown() {
  TnxCachedBlobHandler::FreeCachedBlobDictionary();
  TnxCachingBlobHandler::FreeCachingBlobDictionary();
}

// The units in start-up order; shut-down runs backwards.
constexpr TnxUnitPair kUnits[] = {
    {&nxServerEnginesStartup, &nxServerEnginesShutdown},
    {&ServerEngineStartup, &ServerEngineShutdown},
    {&SortRunsStartup, &SortRunsShutdown},
    {&RefIntegrityStartup, &RefIntegrityShutdown},
    {&BlobHandlersStartup, &BlobHandlersShutdown},
};

TnxUnitTable gServerUnits(kUnits, TnxUnitPair{&BelowStartup, &BelowShutdown});

}  // namespace

void nxServerStartup() { gServerUnits.Startup(); }
void nxServerShutdown() { gServerUnits.Shutdown(); }
int nxServerStartupCount() noexcept { return gServerUnits.Count(); }

}  // namespace revurov
