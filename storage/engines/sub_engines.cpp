/*
 * Turns an engine name into a live sub-engine, through one global list of family base classes and
 * one class registry per family. Each family's CreateEngine gets the name from the data file
 * header (streams) or the descriptor (autoinc, record), looks the class up in the family registry
 * and builds the engine through the class record's Create pointer. The engine is handed back typed
 * as the family base. CheckValidAll runs every registered family's table check, and each family
 * check runs the check of the named engine class. Families must be registered at start-up before
 * either path is used.
 */
#include "storage/engines/sub_engines.h"

#include <algorithm>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "storage/cache/block_access.h"
#include "storage/engines/heap_engines.h"
#include "storage/files.h"

namespace revurov {

// The registries the family class records point at; constinit makes them statically initialised,
// so engine classes can register into them whatever order start-up units run in.
constinit TnxClassRegistry nxStreamEngines;
constinit TnxClassRegistry nxAutoIncEngines;
constinit TnxClassRegistry nxRecordEngines;

namespace {

// Written only by start-up and shut-down, read without a lock afterwards.
std::unique_ptr<std::vector<const TnxSubEngineClass*>> gFamilies;

// Sub-engine records stop at TnxBaseSubEngine; above it the records are
// plain ones.
const TnxSubEngineClass* SubEngineParent(const TnxSubEngineClass* aClass) {
  // The walk has to stop here: the parent of TnxBaseSubEngine is a plain class record, and casting
  // it to TnxSubEngineClass would read members it does not have.
  if (aClass == &TnxBaseSubEngine::ClassInfo()) return nullptr;
  return static_cast<const TnxSubEngineClass*>(aClass->Parent);
}

// Looks aName up in the registry of aFamily; an unregistered name goes to nxRaiseUnknownEngine
// with the family's exception class E and aWord naming the family, and the dereference below
// relies on that call not returning.
template <class E>
const TnxSubEngineClass& FindOrRaise(const TnxSubEngineClass& aFamily, std::u16string_view aWord,
                                     std::u16string_view aName) {
  const TnxSubEngineClass* c = aFamily.FindEngineClass(aName);
  if (!c) nxRaiseUnknownEngine<E>(aWord, aName);
  return *c;
}

// The family's virtual constructor, the result as the family's base.
template <class Base, class E>
std::unique_ptr<Base> CreateAs(const TnxSubEngineClass& aClass, const TnxSubEngineArgs& aArgs,
                               std::u16string_view aWord, std::u16string_view aName) {
  // A registered but abstract class has no Create, so DoCreate answers null and the caller gets
  // nxeSubEngineNotSupported rather than a null engine.
  std::unique_ptr<TnxBaseSubEngine> engine = aClass.DoCreate(aArgs);
  if (!engine) throw E(nxeSubEngineNotSupported, nxsUnknownEngine, {aWord, aName});
  // The class was found in the registry of the Base family, so the object it built derives from
  // Base.
  return std::unique_ptr<Base>(static_cast<Base*>(engine.release()));
}

}  // namespace

// Runs the nearest check up the class chain: an engine class without a CheckValidDescriptor of its
// own uses its parent's, and if no class up to TnxBaseSubEngine has one, nothing is checked.
void TnxSubEngineClass::DoCheckValidDescriptor(TnxDictionaryItem& aDescriptor) const {
  for (const TnxSubEngineClass* c = this; c; c = SubEngineParent(c))
    if (c->CheckValidDescriptor) return c->CheckValidDescriptor(aDescriptor);
}

// Null Create marks an abstract class; the null result is turned into an exception by CreateAs.
std::unique_ptr<TnxBaseSubEngine> TnxSubEngineClass::DoCreate(const TnxSubEngineArgs& aArgs) const {
  return Create ? Create(aArgs) : nullptr;
}

// The list is created on the first registration, and the order of the calls here is the order
// Families() and CheckValidAll see.
void TnxSubEngineClass::RegisterFamily() const {
  if (!gFamilies) gFamilies = std::make_unique<std::vector<const TnxSubEngineClass*>>();
  gFamilies->push_back(this);
}

// Removing the last family frees the list, so that Families() answers empty and CheckValidAll does
// nothing until a family registers again.
void TnxSubEngineClass::UnregisterFamily() const noexcept {
  if (!gFamilies) return;
  std::erase(*gFamilies, this);
  if (gFamilies->empty()) gFamilies.reset();
}

// A copy, so callers can iterate while the list changes at shut-down.
std::vector<const TnxSubEngineClass*> TnxBaseSubEngine::Families() {
  return gFamilies ? *gFamilies : std::vector<const TnxSubEngineClass*>{};
}

// With no family registered this returns before the nested tables too. Otherwise each family runs
// in registration order on this table, and the recursion then repeats the whole pass for each
// nested table and its own nested ones.
void TnxBaseSubEngine::CheckValidAll(TnxBaseTableDescriptor& aDictionary) {
  if (!gFamilies) return;
  for (const TnxSubEngineClass* family : *gFamilies)
    if (family->CheckValid) family->CheckValid(aDictionary);
  TnxTablesDescriptor& tables = aDictionary.TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) CheckValidAll(*tables.TableDescriptor(i));
}

// ---- stream engines ----

namespace {
// Family words for the unknown-engine and not-supported messages.
constexpr std::u16string_view kStreamWord = u"stream";
constexpr std::u16string_view kAutoIncWord = u"autoinc";
constexpr std::u16string_view kRecordWord = u"Record";
}  // namespace

// A stream engine may have no descriptor; its ID is then 0 until Initialize sees one. The table
// version comes from the data file's header.
TnxBaseStreamEngine::TnxBaseStreamEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor ? aArgs.Descriptor->ID() : 0, aArgs.DataFile->File().fiZirezVersion),
      bseDataFile(*aArgs.DataFile) {}

// The class name is read from the data file header, not from the descriptor, so aDescriptor may be
// null and the engine is still found.
std::unique_ptr<TnxBaseStreamEngine> TnxBaseStreamEngine::CreateEngine(TnxBaseStreamDescriptor* aDescriptor,
                                                                       TnxBlockAccess& aDataFile,
                                                                       TnxBaseTransaction* aTrans) {
  const std::u16string& name = aDataFile.File().fiStreamEngineName;
  const TnxSubEngineClass& c = FindOrRaise<EnxStreamEngineException>(ClassInfo(), kStreamWord, name);
  return CreateAs<TnxBaseStreamEngine, EnxStreamEngineException>(c, {aDescriptor, aTrans, &aDataFile, nullptr},
                                                                 kStreamWord, name);
}

// Only a TnxDataDictionary carries a stream descriptor; any other table descriptor creates the
// engine with a null one.
std::unique_ptr<TnxBaseStreamEngine> TnxBaseStreamEngine::CreateEngine(TnxBaseTableDescriptor& aDictionary,
                                                                       TnxBlockAccess& aDataFile,
                                                                       TnxBaseTransaction* aTrans) {
  auto* dict = dynamic_cast<TnxDataDictionary*>(&aDictionary);
  return CreateEngine(dict ? dict->StreamDescriptor() : nullptr, aDataFile, aTrans);
}

// A table without a stream descriptor has nothing to check; otherwise the descriptor's
// StreamEngine name must be registered before its class check runs.
void TnxBaseStreamEngine::CheckValidFromDescriptor(TnxBaseStreamDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  FindOrRaise<EnxStreamEngineException>(ClassInfo(), kStreamWord, aDescriptor->StreamEngine())
      .DoCheckValidDescriptor(*aDescriptor);
}

// Tables that are not data dictionaries have no streams and pass without a check.
void TnxBaseStreamEngine::CheckValid(TnxBaseTableDescriptor& aDictionary) {
  if (auto* dict = dynamic_cast<TnxDataDictionary*>(&aDictionary))
    CheckValidFromDescriptor(dict->StreamDescriptor());
}

// Forwards to the virtual overload, with null when the table is not a data dictionary.
void TnxBaseStreamEngine::Initialize(TnxBaseTableDescriptor& aDictionary) {
  auto* dict = dynamic_cast<TnxDataDictionary*>(&aDictionary);
  Initialize(dict ? dict->StreamDescriptor() : nullptr);
}

// With no descriptor the ID set by the constructor stays.
void TnxBaseStreamEngine::Initialize(TnxBaseStreamDescriptor* aDescriptor) {
  if (aDescriptor) bseID = aDescriptor->ID();
}

// ---- autoinc engines ----

namespace {
// A negative number, one past the list or a null entry raises nxeInvalidParameter with the number;
// for a list of two files, number 2 raises.
TnxBlockAccess& FileOf(const TnxBlockAccessList& aFiles, int32_t aNumber) {
  if (aNumber < 0 || static_cast<size_t>(aNumber) >= aFiles.size() || !aFiles[static_cast<size_t>(aNumber)])
    throw EnxBaseSubEngineException(nxeInvalidParameter, u"Invalid file number: %d", {aNumber});
  return *aFiles[static_cast<size_t>(aNumber)];
}
}  // namespace

// aArgs.Descriptor must not be null here, which CreateEngine ensures. The table version comes from
// file 0, while the engine works on the file the descriptor's FileNumber selects.
TnxBaseAutoIncEngine::TnxBaseAutoIncEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor->ID(), FileOf(*aArgs.Files, 0).File().fiZirezVersion),
      baieDataFile(FileOf(*aArgs.Files, static_cast<TnxBaseAutoIncDescriptor*>(aArgs.Descriptor)->FileNumber())) {}

std::unique_ptr<TnxBaseAutoIncEngine> TnxBaseAutoIncEngine::CreateEngine(TnxBaseAutoIncDescriptor* aDescriptor,
                                                                         const TnxBlockAccessList& aFiles,
                                                                         TnxBaseTransaction* aTrans) {
  // Null means the table has no autoinc counter; callers test for it.
  if (!aDescriptor) return nullptr;
  const std::u16string& name = aDescriptor->AutoIncEngine();
  const TnxSubEngineClass& c = FindOrRaise<EnxBaseAutoIncEngineException>(ClassInfo(), kAutoIncWord, name);
  return CreateAs<TnxBaseAutoIncEngine, EnxBaseAutoIncEngineException>(c, {aDescriptor, aTrans, nullptr, &aFiles},
                                                                       kAutoIncWord, name);
}

std::unique_ptr<TnxBaseAutoIncEngine> TnxBaseAutoIncEngine::CreateEngine(TnxBaseTableDescriptor& aDataDict,
                                                                         const TnxBlockAccessList& aFiles,
                                                                         TnxBaseTransaction* aTrans) {
  return CreateEngine(aDataDict.AutoIncDescriptor(), aFiles, aTrans);
}

void TnxBaseAutoIncEngine::CheckValidFromDescriptor(TnxBaseAutoIncDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  FindOrRaise<EnxBaseAutoIncEngineException>(ClassInfo(), kAutoIncWord, aDescriptor->AutoIncEngine())
      .DoCheckValidDescriptor(*aDescriptor);
}

void TnxBaseAutoIncEngine::CheckValid(TnxBaseTableDescriptor& aDictionary) {
  CheckValidFromDescriptor(aDictionary.AutoIncDescriptor());
}

// ---- record engines ----

namespace {
// The record family's constructor arguments always carry a record descriptor.
TnxBaseRecordDescriptor& RecordDescriptorOf(const TnxSubEngineArgs& aArgs) {
  return *static_cast<TnxBaseRecordDescriptor*>(aArgs.Descriptor);
}
TnxBaseTableDescriptor* TableOf(TnxBaseRecordDescriptor& aDescriptor) {
  return dynamic_cast<TnxBaseTableDescriptor*>(aDescriptor.DirectParent());
}
// The record length, allocator and fields come from the table owning the record descriptor; a
// descriptor whose parent is not a table raises.
TnxFieldsDescriptor& SubEnginesFieldsOf(TnxBaseRecordDescriptor& aDescriptor) {
  TnxBaseTableDescriptor* table = TableOf(aDescriptor);
  if (!table) throw EnxBaseRecordEngineException(nxeInvalidParameter, u"Record descriptor without a table");
  return table->FieldsDescriptor();
}
}  // namespace

TnxBaseRecordEngine::TnxBaseRecordEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor->ID(), FileOf(*aArgs.Files, 0).File().fiZirezVersion),
      breDataFile(FileOf(*aArgs.Files, RecordDescriptorOf(aArgs).FileNumber())),
      breRecordLength(static_cast<uint16_t>(SubEnginesFieldsOf(RecordDescriptorOf(aArgs)).RecordLength())),
      breRecordAllocator(SubEnginesFieldsOf(RecordDescriptorOf(aArgs)).RecordAllocator()),
      breFieldsDescriptor(SubEnginesFieldsOf(RecordDescriptorOf(aArgs))) {
  // table is not null here: SubEnginesFieldsOf in the initialisers would already have raised.
  TnxBaseTableDescriptor* table = TableOf(RecordDescriptorOf(aArgs));
  int32_t field = -1;
  // Cached tables keep breRefNrField at -1, and so does a table without a reference-number field;
  // in both cases breSetRefNr does nothing.
  if (table->CachingState() != tcsIsCache && breFieldsDescriptor.HasRefNrField(field)) breRefNrField = field;
  // Released in the destructor with the same allocator.
  TempRecBuf = static_cast<PnxRecordBuffer>(TnxMemoryPool::Alloc(breRecordAllocator));
}

TnxBaseRecordEngine::~TnxBaseRecordEngine() {
  void* buf = TempRecBuf;
  if (buf) TnxMemoryPool::Dispose(breRecordAllocator, buf);
}

std::unique_ptr<TnxBaseRecordEngine> TnxBaseRecordEngine::CreateEngine(TnxBaseRecordDescriptor* aDescriptor,
                                                                       const TnxBlockAccessList& aFiles,
                                                                       TnxBaseTransaction* aTrans) {
  // Null means the table has no record descriptor; no engine is made.
  if (!aDescriptor) return nullptr;
  const std::u16string& name = aDescriptor->RecordEngine();
  const TnxSubEngineClass& c = FindOrRaise<EnxBaseRecordEngineException>(ClassInfo(), kRecordWord, name);
  return CreateAs<TnxBaseRecordEngine, EnxBaseRecordEngineException>(c, {aDescriptor, aTrans, nullptr, &aFiles},
                                                                     kRecordWord, name);
}

std::unique_ptr<TnxBaseRecordEngine> TnxBaseRecordEngine::CreateEngine(TnxBaseTableDescriptor& aDataDict,
                                                                       const TnxBlockAccessList& aFiles,
                                                                       TnxBaseTransaction* aTrans) {
  return CreateEngine(aDataDict.RecordDescriptor(), aFiles, aTrans);
}

// Unlike the other families, the record family hands its class check the whole table descriptor,
// since engine checks need the fields and files around the record descriptor.
void TnxBaseRecordEngine::CheckValid(TnxBaseTableDescriptor& aDictionary) {
  TnxBaseRecordDescriptor* record = aDictionary.RecordDescriptor();
  if (!record) return;
  FindOrRaise<EnxBaseRecordEngineException>(ClassInfo(), kRecordWord, record->RecordEngine())
      .DoCheckValidDescriptor(aDictionary);
}

void TnxBaseRecordEngine::breSetRefNr(PnxRecordBuffer aRecData, TnxRefNr aRefNr) const {
  // Does nothing for a null buffer, or when the table has no tracked reference-number field.
  if (breRefNrField >= 0 && aRecData) breFieldsDescriptor.SetRecordField(breRefNrField, aRecData, &aRefNr);
}

// ---- start-up ----

void nxSubEngineFamiliesStartup() {
  // The family list follows this order: stream, autoinc, the heap families, then record.
  TnxBaseStreamEngine::ClassInfo().RegisterFamily();
  TnxBaseAutoIncEngine::ClassInfo().RegisterFamily();
  nxHeapFamiliesStartup();
  TnxBaseRecordEngine::ClassInfo().RegisterFamily();
}

void nxSubEngineFamiliesShutdown() noexcept {
  // The reverse of start-up order.
  TnxBaseRecordEngine::ClassInfo().UnregisterFamily();
  nxHeapFamiliesShutdown();
  TnxBaseAutoIncEngine::ClassInfo().UnregisterFamily();
  TnxBaseStreamEngine::ClassInfo().UnregisterFamily();
}

}  // namespace revurov
