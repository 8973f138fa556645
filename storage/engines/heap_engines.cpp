/*
 * Registers and builds two engine families: block heaps, which lay segments out inside one block
 * buffer, and heaps, which own the data blocks of one file. A heap descriptor names its heap
 * engine and carries a block heap descriptor. CreateEngine resolves the heap class in the registry
 * and calls its factory; the TnxBaseHeapEngine constructor then builds the block heap for the
 * file's block size and the handler's block header size, and routes the block heap's change events
 * back into the heap. Header handlers keep the first map block, and for variable record heaps a
 * doubly linked chain of data blocks, inside the owner's header section.
 */
#include "storage/engines/heap_engines.h"

#include "dictionary/descriptors/storage_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "storage/cache/block_access.h"
#include "storage/files.h"
#include "storage/header_access.h"

namespace revurov {

constinit TnxClassRegistry nxBlockHeapEngines;
constinit TnxClassRegistry nxHeapEngines;

namespace {
constexpr std::u16string_view kBlockHeapWord = u"BlockHeap";
constexpr std::u16string_view kHeapWord = u"Heap";

// Resolves a block heap class by engine name in the family registry; a name that is not registered
// raises the unknown-engine error instead of returning.
const TnxBlockHeapEngineClass& FindBlockHeapClass(std::u16string_view aName) {
  const TnxSubEngineClass* c = TnxBaseBlockHeapEngine::ClassInfo().FindEngineClass(aName);
  if (!c) nxRaiseUnknownEngine<EnxBaseBlockHeapEngineException>(kBlockHeapWord, aName);
  // Every class of the family carries the family's record type.
  return static_cast<const TnxBlockHeapEngineClass&>(*c);
}
}  // namespace

// A found class with no CreateBlockHeap factory is refused the same way as an unknown name. The
// factory takes its arguments in the reverse order: (version, header size, block size).
std::unique_ptr<TnxBaseBlockHeapEngine> TnxBaseBlockHeapEngine::CreateEngine(TnxBaseBlockHeapDescriptor* aDescriptor,
                                                                             uint32_t aBlockSize, uint16_t aHeaderSize,
                                                                             int32_t aTableVersion) {
  if (!aDescriptor) return nullptr;
  const TnxBlockHeapEngineClass& c = FindBlockHeapClass(aDescriptor->BlockHeapEngine());
  if (!c.CreateBlockHeap)
    nxRaiseUnknownEngine<EnxBaseBlockHeapEngineException>(kBlockHeapWord, aDescriptor->BlockHeapEngine());
  return c.CreateBlockHeap(*aDescriptor, aTableVersion, aHeaderSize, aBlockSize);
}

// A null descriptor is skipped. Otherwise the named class must exist and runs its own descriptor
// check.
void TnxBaseBlockHeapEngine::CheckValidBaseFromDescriptor(TnxBaseBlockHeapDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  FindBlockHeapClass(aDescriptor->BlockHeapEngine()).DoCheckValidDescriptor(*aDescriptor);
}

// The record names the family's registry and passes CheckValidItem to the sub-engine class part.
// CreateHeap keeps its null default, so CreateEngine refuses to build the abstract base by name.
const TnxHeapEngineClass& TnxBaseHeapEngine::ClassInfo() noexcept {
  static const TnxHeapEngineClass info{
      {{u"TnxBaseHeapEngine", &TnxBaseSubEngine::ClassInfo(), &nxHeapEngines}, nullptr, &CheckValidItem}};
  return info;
}

std::unique_ptr<TnxBaseHeapEngine> TnxBaseHeapEngine::CreateEngine(
    TnxBaseHeapDescriptor* aDescriptor, TnxBlockAccess& aDataFile,
    std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler) {
  if (!aDescriptor) return nullptr;
  const TnxSubEngineClass* c = ClassInfo().FindEngineClass(aDescriptor->HeapEngine());
  // Every class of the family carries the family's record type.
  const auto* heapClass = static_cast<const TnxHeapEngineClass*>(c);
  // The static_cast of a null class pointer stays null, so an unknown name and a class without a
  // factory both reach the same error.
  if (!heapClass || !heapClass->CreateHeap)
    nxRaiseUnknownEngine<EnxBaseHeapEngineException>(kHeapWord, aDescriptor->HeapEngine());
  return heapClass->CreateHeap(*aDescriptor, std::move(aHeaderHandler), aDataFile);
}

// Only the block heap part is checked here. Its own null check never fires, because a missing
// block heap descriptor has already raised.
void TnxBaseHeapEngine::CheckValidDescriptor(TnxBaseHeapDescriptor& aDescriptor) {
  if (!aDescriptor.BlockHeapDescriptor())
    throw EnxBaseHeapEngineException(nxeInvalidDescriptor, u"A block heap descriptor is required");
  TnxBaseBlockHeapEngine::CheckValidBaseFromDescriptor(aDescriptor.BlockHeapDescriptor());
}

void TnxBaseHeapEngine::CheckValidBaseFromDescriptor(TnxBaseHeapDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  const TnxSubEngineClass* c = ClassInfo().FindEngineClass(aDescriptor->HeapEngine());
  if (!c) nxRaiseUnknownEngine<EnxBaseHeapEngineException>(kHeapWord, aDescriptor->HeapEngine());
  c->DoCheckValidDescriptor(*aDescriptor);
}

// Dictionary-item hook from the class record; the item is assumed to be a heap descriptor.
void TnxBaseHeapEngine::CheckValidItem(TnxDictionaryItem& aDescriptor) {
  CheckValidDescriptor(static_cast<TnxBaseHeapDescriptor&>(aDescriptor));
}

// The block heap family is registered first, and shutdown unregisters the two families in the
// opposite order.
void nxHeapFamiliesStartup() {
  TnxBaseBlockHeapEngine::ClassInfo().RegisterFamily();
  TnxBaseHeapEngine::ClassInfo().RegisterFamily();
}

void nxHeapFamiliesShutdown() noexcept {
  TnxBaseHeapEngine::ClassInfo().UnregisterFamily();
  TnxBaseBlockHeapEngine::ClassInfo().UnregisterFamily();
}

using platform::LoadU32;
using platform::StoreU32;

TnxBaseHeapEngine::TnxBaseHeapEngine(TnxBaseHeapDescriptor& aDescriptor,
                                     std::unique_ptr<TnxHeapHeaderHandler> aHeaderHandler, TnxBlockAccess& aDataFile)
    : TnxBaseSubEngine(aDescriptor.ID(), aDataFile.File().fiZirezVersion),
      bheHeaderHandler(std::move(aHeaderHandler)),
      bheDataFile(&aDataFile) {
  // The back pointer is set before anything else, because the variable record handler's SetLink
  // reads blocks through hhhEngine.
  bheHeaderHandler->hhhEngine = this;
  if (!aDescriptor.BlockHeapDescriptor())
    throw EnxBaseHeapEngineException(nxeInvalidDescriptor, u"A block heap descriptor is required");
  // The header size comes from the handler: 24 for variable record heaps, the common block header
  // size otherwise. The table version is the one the base took from the data file.
  bheBlockHeapEngine = TnxBaseBlockHeapEngine::CreateEngine(aDescriptor.BlockHeapDescriptor(),
                                                            aDataFile.fiBlockSizeBytes(),
                                                            bheHeaderHandler->GetBlockHeaderSize(), bseTableVersion);
  bheBlockHeapEngine->bbheFileName = aDataFile.fiName();
  // Through the virtual call, so that a subclass's tracking is the one told.
  bheBlockHeapEngine->bbheOnChanged = [this](PnxBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                             uint16_t aRecoverableSpace) {
    BlockHeapChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
  };
}

TnxBaseHeapEngine::~TnxBaseHeapEngine() = default;

TnxBlockNumber TnxSegmentedBlobHeapHeaderHandler::GetFirstMapBlock(TnxBaseFileHeaderAccess& aHeaderAccess) {
  // The first map block is a 32-bit value at the very start of the section.
  return LoadU32(aHeaderAccess.Header() + bhhhHeaderSection);
}

void TnxSegmentedBlobHeapHeaderHandler::SetFirstMapBlock(TnxBaseFileHeaderAccess& aHeaderAccess,
                                                         TnxBlockNumber aBlockNumber) {
  StoreU32(aHeaderAccess.Header() + bhhhHeaderSection, aBlockNumber);
}

TnxBlockNumber TnxVariableRecordHeapHeaderHandler::GetFirstMapBlock(TnxBaseFileHeaderAccess& aHeaderAccess) {
  // For record heaps it sits 12 bytes into the section, after the chain's first and last fields.
  return LoadU32(aHeaderAccess.Header() + rhhhHeaderSection + nxrhSectionFirstMap);
}

void TnxVariableRecordHeapHeaderHandler::SetFirstMapBlock(TnxBaseFileHeaderAccess& aHeaderAccess,
                                                          TnxBlockNumber aBlockNumber) {
  StoreU32(aHeaderAccess.Header() + rhhhHeaderSection + nxrhSectionFirstMap, aBlockNumber);
}

void TnxVariableRecordHeapHeaderHandler::SetLink(TnxBaseTransaction& aTrans, TnxBlockNumber aNumber,
                                                 uint32_t aOffset, TnxBlockNumber aValue) {
  TnxBlockGuard guard;
  // The guard releases the block when it goes out of scope. The block is read for change in
  // aTrans, so the link write becomes part of the transaction.
  guard.Hold(hhhEngine->ReadBlockHeap(&aTrans, aNumber, true, guard.ReleaseMethod()));
  StoreU32(guard.Block() + aOffset, aValue);
}

// Appends aBlock at the tail of the chain, with block number 0 meaning "none". For example, on an
// empty chain block 7 gets prev 0 and next 0, and first and last both become 7; linking block 9
// next gives it prev 7, makes last 9 and sets block 7's next to 9.
void TnxVariableRecordHeapHeaderHandler::LinkDataBlock(TnxBaseTransaction& aTrans,
                                                       TnxBaseFileHeaderAccess& aHeaderAccess, PnxBlock aBlock) {
  uint8_t* section = aHeaderAccess.Header() + rhhhHeaderSection;
  const TnxBlockNumber self = nxLoadBlockCommonHeader(aBlock).bchThisBlock;
  const TnxBlockNumber last = LoadU32(section + nxrhSectionLast);
  // aBlock is written directly, so the caller must already hold it for change.
  StoreU32(aBlock + nxrhBlockNext, 0);
  StoreU32(aBlock + nxrhBlockPrev, last);
  StoreU32(section + nxrhSectionLast, self);
  if (last != 0) {
    SetLink(aTrans, last, nxrhBlockNext, self);
  } else {
    StoreU32(section + nxrhSectionFirst, self);
  }
}

// Patches the neighbours, or the section's first and last fields where there is no neighbour. The
// block's own links are left as they are. Removing 9 from 7⇄9⇄12 sets 7's next to 12 and 12's prev
// to 7; removing the only block sets both first and last to 0.
void TnxVariableRecordHeapHeaderHandler::UnlinkDataBlock(TnxBaseTransaction& aTrans,
                                                         TnxBaseFileHeaderAccess& aHeaderAccess, PnxBlock aBlock) {
  uint8_t* section = aHeaderAccess.Header() + rhhhHeaderSection;
  const TnxBlockNumber prev = LoadU32(aBlock + nxrhBlockPrev);
  const TnxBlockNumber next = LoadU32(aBlock + nxrhBlockNext);
  if (prev != 0) {
    SetLink(aTrans, prev, nxrhBlockNext, next);
  } else {
    StoreU32(section + nxrhSectionFirst, next);
  }
  if (next != 0) {
    SetLink(aTrans, next, nxrhBlockPrev, prev);
  } else {
    StoreU32(section + nxrhSectionLast, prev);
  }
}

}  // namespace revurov
