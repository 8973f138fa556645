/*
 * Starts and stops the storage layer through one unit table. A fixed list of start-up and
 * shut-down function pairs, from the deadline hooks and temporary storage through the file, engine
 * and journal units, is handed to that table together with the dictionary's pair. The exported
 * functions only forward to the table.
 */
#include "storage/startup.h"

#include "dictionary/startup.h"
#include "engine/deadline_hooks.h"
#include "lowlevel/sync/unit_table.h"
#include "storage/deadline.h"
#include "storage/encryption_engine.h"
#include "storage/engines/blob_engines.h"
#include "storage/engines/block_heap_engine.h"
#include "storage/engines/cached_heap_engine.h"
#include "storage/engines/record_compression.h"
#include "storage/engines/segmented_blob_engine.h"
#include "storage/engines/simple_blob_engine.h"
#include "storage/engines/static_record_engine.h"
#include "storage/engines/stream_engines.h"
#include "storage/engines/sub_engines.h"
#include "storage/engines/variable_record_engine.h"
#include "storage/file_header.h"
#include "storage/files.h"
#include "storage/journal/journal_classes.h"
#include "storage/temp_storage.h"

namespace revurov {

namespace {

// The hook calls are wrapped so they fit the plain function pointers of a unit pair. Being first
// in kUnits, the hooks go in before every other storage unit and, with shut-down running
// backwards, come out after all of them.
void DeadlineStartup() { nxInstallDeadlineHooks(); }
void DeadlineShutdown() { nxResetDeadlineHooks(); }

// The units in start-up order; shut-down runs backwards.
constexpr TnxUnitPair kUnits[] = {
    {&DeadlineStartup, &DeadlineShutdown},
    {&nxTempStorageStartup, &nxTempStorageShutdown},
    {&nxEncryptionEngineStartup, &nxEncryptionEngineShutdown},
    {&nxFileHeaderStartup, &nxFileHeaderShutdown},
    {&nxFilesStartup, &nxFilesShutdown},
    {&nxSubEngineFamiliesStartup, &nxSubEngineFamiliesShutdown},
    {&nxBlockHeapEngineStartup, &nxBlockHeapEngineShutdown},
    {&nxCachedHeapEngineStartup, &nxCachedHeapEngineShutdown},
    {&nxStreamEnginesStartup, &nxStreamEnginesShutdown},
    {&nxStaticRecordEngineStartup, &nxStaticRecordEngineShutdown},
    {&nxRecordCompressionStartup, &nxRecordCompressionShutdown},
    {&nxJournalEnginesStartup, &nxJournalEnginesShutdown},
    {&nxVariableRecordEngineStartup, &nxVariableRecordEngineShutdown},
    {&nxBlobEnginesStartup, &nxBlobEnginesShutdown},
    {&nxSegmentedBlobEngineStartup, &nxSegmentedBlobEngineShutdown},
    {&nxSimpleBlobEngineStartup, &nxSimpleBlobEngineShutdown},
};

// The dictionary's pair is passed to the table apart from kUnits; what the table does with it, and
// how Count moves, is decided by TnxUnitTable.
TnxUnitTable gStorageUnits(kUnits, TnxUnitPair{&nxDictionaryStartup, &nxDictionaryShutdown});

}  // namespace

void nxStorageStartup() { gStorageUnits.Startup(); }
void nxStorageShutdown() { gStorageUnits.Shutdown(); }
int nxStorageStartupCount() noexcept { return gStorageUnits.Count(); }

}  // namespace revurov
