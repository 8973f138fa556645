/*
 * Manages server-side tables: a root table that owns one table's files in a folder, and nested
 * child tables built from the root's dictionary, each with its own block accesses and storage
 * engines. A root registers under its upper-cased name in the folder's table map during
 * construction and is removed on destruction. Creating or opening a root sets up pieces in order:
 * main file, dictionary through a stream engine on that file, extra files, block accesses,
 * engines, then children; closing undoes them in reverse. Base tables stamp and check special
 * record fields to detect concurrent edits, track open cursors, and resolve colon-separated child
 * paths. The root also queues transaction-level table locks, deciding whether each pending request
 * is granted, waits or fails, and serializes commits through a padlock and a content portal.
 */
#include "server/server_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/shared_infos.h"
#include "engine/abstract_session.h"
#include "engine/name_rules.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/paths.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "server/buffer_calls.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/server_data_dict.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "server/server_transaction.h"
#include "server/table_lock_container.h"
#include "storage/cache/block_access.h"
#include "storage/cache/release_method.h"
#include "storage/encryption_engine.h"
#include "storage/engines/blob_engines.h"
#include "storage/engines/stream_engines.h"
#include "storage/engines/sub_engines.h"
#include "storage/file_management.h"
#include "storage/files.h"
#include "storage/header_access.h"
#include "storage/transactions.h"

namespace revurov {

namespace {

// Name of the named stream that srtCreateTable writes the table name into, when a name is given.
constexpr std::u16string_view kTableNameStream = u"$TableName";
// Tried in this order when a table gets passwords but names no engine.
constexpr std::u16string_view kPasswordEngines[] = {u"nxsAesCcm256", u"nxsAesCcm128", u"nx1xDefault"};
// Indexed by srtOpenMode in GetExceptionData, so the order has to follow that enumeration's
// values.
constexpr std::u16string_view kServerTableOpenModeNames[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite", u"omNone"};
// Indexed by srtShareMode in GetExceptionData, in the enumeration's value order.
constexpr std::u16string_view kServerTableShareModeNames[] = {u"smExclusive", u"smShared", u"smShareRead"};
// Indexed by srtTableScope in GetExceptionData, in the enumeration's value order.
constexpr std::u16string_view kScopeNames[] = {u"tsPersistent", u"tsTempGlobal", u"tsTempDatabase",
                                               u"tsTempUnnamed"};

// Shared by every root in the process; fetch_add returns the old value, so the first unnamed table
// gets number 1.
std::atomic<int32_t> gUnnamedTableCount{0};

// Keys of the child and folder table maps are ASCII upper case, so "Orders" and "ORDERS" land on
// the same entry.
std::u16string NameKey(std::u16string_view aName) { return platform::AsciiUpperCase(aName); }

// memcpy reads the 8 bytes without needing the buffer to be aligned; the value is taken in host
// byte order.
int64_t LoadInt64(const uint8_t* aAt) {
  int64_t value = 0;
  std::memcpy(&value, aAt, sizeof value);
  return value;
}

// The Int64 value of a special field; null reads 0.
int64_t FieldInt64(const TnxFieldsDescriptor& aFields, int32_t aField, const uint8_t* aRecord) {
  bool isNull = true;
  // Large enough for the Int64 field value that GetRecordField copies out.
  uint8_t value[8] = {};
  aFields.GetRecordField(aField, aRecord, isNull, value);
  return isNull ? 0 : LoadInt64(value);
}

// The 32-bit counterpart of FieldInt64; a null field reads 0.
uint32_t FieldWord32(const TnxFieldsDescriptor& aFields, int32_t aField, const uint8_t* aRecord) {
  bool isNull = true;
  uint32_t value = 0;
  aFields.GetRecordField(aField, aRecord, isNull, &value);
  return isNull ? 0 : value;
}

// Returns the code that nxSetMessage gives back, so callers can hand it straight back as their own
// error result.
uint32_t RecordChanged() {
  return EnxBaseException::nxSetMessage(nxeRecordChanged,
                                        u"Couldn't perform the edit because another user changed the record.", {});
}

// The file name without folder and extension.
std::u16string BaseNameOf(std::u16string_view aFileName) {
  std::u16string name = platform::ExtractFileName(aFileName);
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  return name;
}

// "<Head>.rest" as head and rest; a name without rest names "<Self>".
std::pair<std::u16string_view, std::u16string_view> SplitInstanceName(std::u16string_view aName) {
  // Example: "<Table>.<Root>" splits into "<Table>" and "<Root>"; "<Root>" alone or "<Root>."
  // gives rest "<Self>". Without a dot, substr(0, npos) makes the head the whole name.
  const size_t dot = aName.find(u'.');
  std::u16string_view rest = dot == std::u16string_view::npos ? std::u16string_view() : aName.substr(dot + 1);
  if (rest.empty()) rest = u"<Self>";
  return {aName.substr(0, dot), rest};
}

}  // namespace

// Per-thread flag returned by reference so callers can set it; while true, sbtCreateEngines builds
// only the blob, record and auto-inc engines.
bool& nxRecoverOpening() noexcept {
  thread_local bool tlsRecoverOpening = false;
  return tlsRecoverOpening;
}

// ---- base table ----

TnxServerBaseTable::TnxServerBaseTable(TnxExtendableServerObject* aParent, std::u16string_view aName,
                                       TnxBaseTableDescriptor* aTableDescriptor)
    : TnxLockedOptionsExtendableServerObject(aParent),
      sbtNameInScope(aName),
      sbtLocks(std::make_unique<TnxTableLockContainer>()) {
  // Only a nested table has a base table as parent; a root's parent is its folder, so its
  // sbtParent stays null and the root constructor points sbtRoot at itself. A child copies the
  // parent's root, so the parent's sbtRoot must already be set.
  if (auto* parent = dynamic_cast<TnxServerBaseTable*>(aParent)) {
    sbtParent = parent;
    sbtRoot = parent->sbtRoot;
  }
  // Roots pass null here and take their descriptor from their own dictionary in the root
  // constructor.
  if (aTableDescriptor) sbtFieldsDescriptor = &aTableDescriptor->FieldsDescriptor();
  sbtTableDescriptor = aTableDescriptor;
}

// Children go first, then engines, then block accesses, which the engines are built on.
TnxServerBaseTable::~TnxServerBaseTable() {
  sbtFreeChildren();
  sbtFreeEngines();
  sbtFreeBlockAccess();
}

TnxBaseServerEngine* TnxServerBaseTable::OwningServerEngine() const {
  return sbtRoot ? sbtRoot->OwningServerEngine() : nullptr;
}

void TnxServerBaseTable::AfterConstruction() {
  TnxLockedOptionsExtendableServerObject::AfterConstruction();
  // The stsLockedIncDone bit records that this table was counted, so BeforeDestruction decrements
  // the engine's table count once and only when it was incremented.
  if (auto* engine = static_cast<TnxServerEngine*>(OwningServerEngine())) {
    engine->seTableCount.fetch_add(1);
    sbtStates |= 1u << stsLockedIncDone;
  }
}

// Children are emptied first. The loop keeps taking the current tail until the list is empty, so
// it ends only once each Free has taken its cursor off the list.
void TnxServerBaseTable::sbtFreeCursors() noexcept {
  for (auto& child : sbtChildren) child->sbtFreeCursors();
  for (;;) {
    TnxServerTableCursor* cursor = nullptr;
    {
      // The padlock covers only the read of the tail, not the call to Free.
      TnxPadlockGuard guard(sbtCursorsPadlock);
      cursor = sbtCursorsTail;
    }
    if (!cursor) break;
    cursor->Free();
  }
}

void TnxServerBaseTable::BeforeDestruction() {
  // The cursors still use the files, which the root closes next.
  sbtFreeCursors();
  // Clearing the bit before decrementing keeps a second call from decrementing again.
  if (sbtStates & (1u << stsLockedIncDone)) {
    sbtStates &= ~(1u << stsLockedIncDone);
    static_cast<TnxServerEngine*>(OwningServerEngine())->seTableCount.fetch_sub(1);
  }
  TnxLockedOptionsExtendableServerObject::BeforeDestruction();
}

// Cache tables skip every special-field step below.
bool TnxServerBaseTable::IsCache() const {
  return sbtTableDescriptor && sbtTableDescriptor->CachingState() == tcsIsCache;
}

// Example: child "Lines" of child "Items" of root "Orders" gives "Orders:Items:Lines"; the root
// overrides this to return its bare name.
std::u16string TnxServerBaseTable::FullName() const {
  if (!sbtParent) return sbtNameInScope;
  return sbtParent->FullName() + u":" + sbtNameInScope;
}

// Walks the path one segment at a time. "." stays on the current table, ".." moves to the parent,
// and any other segment is looked up case-insensitively among the current table's children.
// Example: from root, "Items:..:Notes" visits Items, the root again, then Notes. An empty path
// returns this table. On failure aTable is null and the error code is returned.
uint32_t TnxServerBaseTable::GetChild(std::u16string_view aChildName, TnxServerBaseTable*& aTable) {
  TnxServerBaseTable* table = this;
  std::u16string_view rest = aChildName;
  while (!rest.empty()) {
    const size_t colon = rest.find(nxChildNameSeparator);
    const std::u16string_view head = rest.substr(0, colon);
    rest = colon == std::u16string_view::npos ? std::u16string_view() : rest.substr(colon + 1);
    if (head == u".") continue;
    if (head == u"..") {
      if (!table->sbtParent) {
        aTable = nullptr;
        return EnxBaseException::nxSetMessage(nxeTableDoesNotExist,
                                              nxOriginalMessageTag() + u" No parent for table \"%s\"",
                                              {table->FullName()});
      }
      table = table->sbtParent;
      continue;
    }
    const auto it = table->sbtChildNames.find(NameKey(head));
    if (it == table->sbtChildNames.end()) {
      aTable = nullptr;
      return EnxBaseException::nxSetMessage(
          nxeTableDoesNotExist, nxOriginalMessageTag() + u" No child table called \"%s\" in table \"%s\"",
          {std::u16string(head), table->FullName()});
    }
    table = it->second;
  }
  aTable = table;
  return 0;
}

// Read through the first block access, the one on the main file; a table with no block accesses,
// such as a closed one, reports 0.
TnxLSN TnxServerBaseTable::sbtCurrentLSN(TnxBaseTransaction* aTrans) {
  return sbtBlockAccess.empty() ? 0 : sbtBlockAccess.front()->CurrentLSN(aTrans);
}

uint32_t TnxServerBaseTable::sbtGetStats(TnxServerTableStats& aStats) {
  // Reset first, so whatever an exception skips stays at its default.
  aStats = TnxServerTableStats{};
  try {
    if (!sbtBlockAccess.empty()) {
      // Block counts come from the first block access's header; a closed table leaves them 0.
      auto header = sbtBlockAccess.front()->HeaderAccess(nullptr, false);
      aStats.stsUsedBlocks = header->UsedBlocks();
      aStats.stsAvailableBlocks = header->AvailableBlocks();
    }
    if (TnxBaseFile* main = sbtRoot->MainFile()) {
      aStats.stsHeaderSignature = main->fiHeaderSignature;
      aStats.stsMainFileName = main->fiName;
      aStats.stsMainFileSize = main->FileSize();
      aStats.stsFileVersion = main->fiZirezVersion;
    }
    // Cursor count read without the padlock, so it is a snapshot.
    aStats.stsOpenCursors = sbtCursorCount.load();
    if (TnxBaseStreamEngine* streams = sbtRoot->StreamEngine())
      streams->GetNamedStreamCount(nullptr, aStats.stsNamedStreamCount);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

platform::HRESULT TnxServerBaseTable::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                        platform::IInterface* aOuter,
                                                        const platform::TGUID& aInterfaceID, void** aInterface) {
  // "<Table>.rest" goes back into this table with the rest, "<Root>.rest" goes to the root, and
  // any other name reaches the base class unchanged. A bare "<Table>" arrives here again as
  // "<Self>".
  const auto [head, rest] = SplitInstanceName(aName);
  if (platform::AsciiSameText(head, u"<Table>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (platform::AsciiSameText(head, u"<Root>") && sbtRoot)
    return sbtRoot->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxLockedOptionsExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID,
                                                                   aInterface);
}

// Adds the full name, the root for nested tables, the cursor count reduced to None/One/Multiple,
// the lock state, and, when asked, each child under its index such as "[0]".
void TnxServerBaseTable::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxLockedOptionsExtendableServerObject::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddString(u"FullName", FullName());
  if (sbtParent) aContainer.AddObject(u"Root", static_cast<TnxObject*>(sbtRoot), false);
  {
    TnxPadlockGuard guard(sbtCursorsPadlock);
    const int32_t cursors = sbtCursorCount.load();
    aContainer.AddString(u"OpenCursors", cursors == 0 ? u"None" : cursors == 1 ? u"One" : u"Multiple");
  }
  TnxExceptionDataRef locks = aContainer.AddContainer(u"Locks");
  sbtLocks->GetExceptionData(*locks);
  if (!aIncludeChildren) return;
  TnxExceptionDataRef children = aContainer.AddContainer(u"Children");
  for (size_t i = 0; i < sbtChildren.size(); ++i)
    children->AddObject(platform::Format(u"[%d]", {static_cast<int32_t>(i)}),
                        static_cast<TnxObject*>(sbtChildren[i].get()), false);
}

// True only when this table and every child, checked depth first, have no cursors after the
// optional close requests. The first child that still has cursors stops the walk.
bool TnxServerBaseTable::sbtCursorsCanClose(bool aRequestClose) {
  {
    TnxPadlockGuard guard(sbtCursorsPadlock);
    if (aRequestClose) {
      // A handler may free its cursor (on this thread, the padlock is
      // re-entrant), so the next one is taken first.
      for (TnxServerTableCursor* cursor = sbtCursorsHead; cursor;) {
        TnxServerTableCursor* next = cursor->TableNext();
        try {
          cursor->sbcRequestClose();
        } catch (...) {
          // A handler that fails keeps its cursor open.
        }
        cursor = next;
      }
    }
    // Checked after the requests and under the padlock, so cursors freed by their handlers no
    // longer count.
    if (sbtCursorCount.load() != 0) return false;
  }
  // Children are checked after this table's padlock is released.
  for (auto& child : sbtChildren)
    if (!child->sbtCursorsCanClose(aRequestClose)) return false;
  return true;
}

// ---- special fields ----

void TnxServerBaseTable::sbtInitLSNFields(TnxLSN aNextLSN, uint8_t* aRecord) {
  // A new record gets the same value in both LSN fields: the next LSN, or 1 when aNextLSN is 0.
  if (IsCache() || !sbtFieldsDescriptor) return;
  const int64_t lsn = aNextLSN != 0 ? static_cast<int64_t>(aNextLSN) : 1;
  int32_t field = -1;
  if (sbtFieldsDescriptor->HasModifyLSNField(field)) sbtFieldsDescriptor->SetRecordField(field, aRecord, &lsn);
  if (sbtFieldsDescriptor->HasInsertLSNField(field)) sbtFieldsDescriptor->SetRecordField(field, aRecord, &lsn);
}

// Optimistic check on modify: the new record must still carry the stored LSN values, otherwise
// another writer got in first. Example: stored modify LSN 41, new record carries 41, aNextLSN 0,
// so the new record gets 42. If it carries 40, the edit fails as record changed. aSkipCompare
// skips both comparisons but still stamps the modify LSN.
uint32_t TnxServerBaseTable::sbtCheckLSNFields(TnxLSN aNextLSN, const uint8_t* aStored, bool aSkipCompare,
                                               uint8_t* aNew) {
  if (IsCache() || !sbtFieldsDescriptor) return 0;
  int32_t field = -1;
  if (sbtFieldsDescriptor->HasModifyLSNField(field)) {
    const int64_t stored = FieldInt64(*sbtFieldsDescriptor, field, aStored);
    if (!aSkipCompare && FieldInt64(*sbtFieldsDescriptor, field, aNew) != stored) return RecordChanged();
    const int64_t next = aNextLSN != 0 ? static_cast<int64_t>(aNextLSN) : stored + 1;
    sbtFieldsDescriptor->SetRecordField(field, aNew, &next);
  }
  // HasInsertLSNField overwrites field, so this step works on the insert field; that field is only
  // compared, never rewritten.
  if (sbtFieldsDescriptor->HasInsertLSNField(field)) {
    const int64_t stored = FieldInt64(*sbtFieldsDescriptor, field, aStored);
    if (!aSkipCompare && FieldInt64(*sbtFieldsDescriptor, field, aNew) != stored) return RecordChanged();
  }
  return 0;
}

// Only a null RecRev becomes 0; a revision the caller supplied stays.
void TnxServerBaseTable::sbtInitRecRev(uint8_t* aRecord) {
  if (IsCache() || !sbtFieldsDescriptor) return;
  int32_t field = -1;
  if (!sbtFieldsDescriptor->HasRecRevField(field) || !sbtFieldsDescriptor->IsRecordFieldNull(field, aRecord)) return;
  const uint32_t zero = 0;
  sbtFieldsDescriptor->SetRecordField(field, aRecord, &zero);
}

// Example: stored revision 7, new record carries 7, so it becomes 8; if it carries 6, the edit
// fails as record changed. At the 32-bit maximum the unsigned increment wraps to 0.
uint32_t TnxServerBaseTable::sbtCheckRecRev(const uint8_t* aStored, uint8_t* aNew, bool aSkipCompare) {
  if (IsCache() || !sbtFieldsDescriptor) return 0;
  int32_t field = -1;
  if (!sbtFieldsDescriptor->HasRecRevField(field)) return 0;
  const uint32_t stored = FieldWord32(*sbtFieldsDescriptor, field, aStored);
  if (!aSkipCompare && FieldWord32(*sbtFieldsDescriptor, field, aNew) != stored) return RecordChanged();
  const uint32_t next = stored + 1;
  sbtFieldsDescriptor->SetRecordField(field, aNew, &next);
  return 0;
}

// A null RefNr lets sbtCheckRefNr fill in the given number later.
void TnxServerBaseTable::sbtClearRefNr(uint8_t* aRecord) {
  if (IsCache() || !sbtFieldsDescriptor) return;
  int32_t field = -1;
  if (sbtFieldsDescriptor->HasRefNrField(field)) sbtFieldsDescriptor->SetRecordFieldNull(field, aRecord, true);
}

// A null stored RefNr counts as the given number; a null new RefNr, or aForce, takes the given
// number. Example: given 5, stored null, new null gives 5 on both sides, so 5 is written. Given 5,
// stored 3, new null compares 3 with 5 and fails. With aForce there is no comparison and the given
// number is always written.
uint32_t TnxServerBaseTable::sbtCheckRefNr(const uint8_t* aStored, uint8_t* aNew, bool aForce, TnxRefNr aRefNr) {
  if (IsCache() || !sbtFieldsDescriptor) return 0;
  int32_t field = -1;
  if (!sbtFieldsDescriptor->HasRefNrField(field)) return 0;
  const int64_t given = static_cast<int64_t>(aRefNr);
  const int64_t stored =
      sbtFieldsDescriptor->IsRecordFieldNull(field, aStored) ? given : FieldInt64(*sbtFieldsDescriptor, field, aStored);
  const bool takeGiven = aForce || sbtFieldsDescriptor->IsRecordFieldNull(field, aNew);
  const int64_t newValue = takeGiven ? given : FieldInt64(*sbtFieldsDescriptor, field, aNew);
  if (!aForce && stored != newValue)
    return EnxBaseException::nxSetMessage(nxeInvalidModifyRequest,
                                          u"Invalid modify request. RefNr has changed.\r\nExpected: [%d]\r\nFound: [%d]",
                                          {stored, newValue});
  // When the new record's own value was used, it already holds that value.
  if (takeGiven) sbtFieldsDescriptor->SetRecordField(field, aNew, &newValue);
  return 0;
}

// ---- engines, block accesses, children ----

void TnxServerBaseTable::sbtSetDescriptor(TnxBaseTableDescriptor* aDescriptor) {
  sbtTableDescriptor = aDescriptor;
  sbtFieldsDescriptor = &aDescriptor->FieldsDescriptor();
  sbtRecordAllocator = sbtFieldsDescriptor->RecordAllocator();
  sbtFieldsDescriptor->GetSpecialFieldsInfo(sbtSFI);
}

// The root's dictionary gets id 0 and nested tables their descriptor ID. One block access is made
// per root file, starting at the current count, so a later call adds only files opened since the
// last one. A nested table's access takes the root's access with the same index as its main, so
// the root's accesses must exist first; at() throws if they do not.
void TnxServerBaseTable::sbtCreateBlockAccess() {
  const int32_t id =
      dynamic_cast<TnxDataDictionary*>(sbtTableDescriptor) ? 0 : (sbtTableDescriptor ? sbtTableDescriptor->ID() : 0);
  const std::u16string name = FullName();
  const bool isRoot = sbtRoot == this;
  for (int32_t i = static_cast<int32_t>(sbtBlockAccess.size()); i < sbtRoot->FileCount(); ++i) {
    TnxBlockAccess* main = isRoot ? nullptr : sbtRoot->sbtBlockAccess.at(static_cast<size_t>(i)).get();
    sbtBlockAccess.push_back(std::make_unique<TnxBlockAccess>(*sbtRoot->File(i), main, name, id));
    sbtBlockAccessList.push_back(sbtBlockAccess.back().get());
  }
}

// Needs sbtSetDescriptor and sbtCreateBlockAccess first. The order matters: the indices engine
// takes the record engine, and the fulltext engine takes the indices engine. While
// nxRecoverOpening is set, no index or fulltext engine is built.
void TnxServerBaseTable::sbtCreateEngines(TnxBaseTransaction* aTrans) {
  TnxBaseTableDescriptor& descriptor = *sbtTableDescriptor;
  sbtBlobEngine = TnxBaseBlobEngine::CreateEngine(descriptor, sbtBlockAccessList, aTrans);
  sbtRecordEngine = TnxBaseRecordEngine::CreateEngine(descriptor, sbtBlockAccessList, aTrans);
  sbtAutoIncEngine = TnxBaseAutoIncEngine::CreateEngine(descriptor, sbtBlockAccessList, aTrans);
  if (nxRecoverOpening()) return;
  sbtIndicesEngine = TnxBaseIndicesEngine::CreateEngine(descriptor.IndicesDescriptor(), sbtBlockAccessList,
                                                        sbtRecordEngine.get(), aTrans, false);
  sbtInternalIndicesEngine = TnxBaseIndicesEngine::CreateEngine(
      descriptor.InternalIndicesDescriptor(), sbtBlockAccessList,
      nullptr, aTrans, false);
  sbtFulltextEngine = TnxBaseFulltextTableEngine::CreateFor(descriptor, sbtBlockAccessList, sbtIndicesEngine.get(),
                                                            aTrans);
}

// Each nested descriptor becomes a child that is listed and named before its own descriptor, block
// accesses, engines and grandchildren are built, depth first. If two descriptors share a name,
// emplace keeps the first in the name map, but both stay in sbtChildren.
void TnxServerBaseTable::sbtCreateChildren(TnxBaseTransaction* aTrans) {
  TnxTablesDescriptor& tables = sbtTableDescriptor->TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    TnxNestedTableDescriptor* descriptor = tables.TableDescriptor(i);
    const std::u16string scopeName = descriptor->Name();
    auto child = nxCreateServerObject<TnxServerBaseTable>(this, scopeName,
                                                          static_cast<TnxBaseTableDescriptor*>(descriptor));
    TnxServerBaseTable* raw = child.get();
    sbtChildren.push_back(std::move(child));
    sbtChildNames.emplace(NameKey(scopeName), raw);
    raw->sbtSetDescriptor(static_cast<TnxBaseTableDescriptor*>(descriptor));
    raw->sbtCreateBlockAccess();
    raw->sbtCreateEngines(aTrans);
    raw->sbtCreateChildren(aTrans);
  }
}

// The name map is cleared first, so no lookup can reach a child being torn down. Children go from
// the back, and each child's subtree is freed before the child object itself is released at the
// end of its iteration.
void TnxServerBaseTable::sbtFreeChildren() noexcept {
  sbtChildNames.clear();
  while (!sbtChildren.empty()) {
    TnxServerObjectPtr<TnxServerBaseTable> child = std::move(sbtChildren.back());
    sbtChildren.pop_back();
    child->sbtFreeChildren();
    child->sbtFreeEngines();
    child->sbtFreeBlockAccess();
  }
}

void TnxServerBaseTable::sbtFreeEngines() noexcept {
  // The fulltext engines use the indices and files below.
  sbtFulltextEngine.reset();
  sbtBlobEngine.reset();
  sbtRecordEngine.reset();
  sbtAutoIncEngine.reset();
  sbtInternalIndicesEngine.reset();
  sbtIndicesEngine.reset();
  // Block accesses are kept here; sbtFreeBlockAccess releases them separately, after the engines.
  if (sbtSFI) nxReleaseSpecialFieldsInfo(sbtSFI);
}

void TnxServerBaseTable::sbtFreeBlockAccess() noexcept {
  // The raw-pointer list is cleared before the owning list.
  sbtBlockAccessList.clear();
  sbtBlockAccess.clear();
}

// ---- root table ----

TnxServerRootTable::TnxServerRootTable(TnxServerFolder& aFolder, std::u16string_view aName, TnxOpenMode aOpenMode,
                                       TnxShareMode aShareMode, TnxTableScope aTableScope)
    : TnxServerBaseTable(&aFolder, aName, nullptr),
      srtFolder(aFolder),
      srtTableScope(aTableScope),
      srtName(aName),
      srtOpenMode(aOpenMode),
      srtShareMode(aShareMode),
      srtDictionary(std::make_unique<TnxServerDataDict>()) {
  // The root is its own root, and its descriptor is its own dictionary, owned by srtDictionary, so
  // these pointers stay valid across close and reopen.
  sbtRoot = this;
  sbtTableDescriptor = srtDictionary.get();
  sbtFieldsDescriptor = &srtDictionary->FieldsDescriptor();
}

// Registration runs after base construction; a name already open makes it throw nxeTableIsOpen
// from here.
void TnxServerRootTable::AfterConstruction() {
  TnxServerBaseTable::AfterConstruction();
  srtRegister();
}

// Taken off the folder map, then the inactive list, then the files close.
TnxServerRootTable::~TnxServerRootTable() {
  srtUnregister();
  srtRemoveFromInactiveTables();
  srtCloseFiles();
}

TnxServerEngine& TnxServerRootTable::Engine() const noexcept { return srtFolder.Engine(); }

TnxBaseServerEngine* TnxServerRootTable::OwningServerEngine() const { return &srtFolder.Engine(); }

// Children build their full names on top of this bare scope name.
std::u16string TnxServerRootTable::FullName() const { return sbtNameInScope; }

// Runs under the folder's table padlock. An empty name gets a generated one beginning with a
// space, built from RemoteID and the shared counter, for example " UnnamedTable_17_3". Tables in
// any scope other than persistent also add to the folder's in-memory count.
void TnxServerRootTable::srtRegister() {
  TnxPadlockGuard guard(srtFolder.sfTablesPadlock);
  if (srtName.empty()) {
    // The handle, not the address: it names this table only while it lives.
    srtName = platform::Format(u" UnnamedTable_%u_%d",
                               {static_cast<uint32_t>(RemoteID()), gUnnamedTableCount.fetch_add(1) + 1});
    sbtNameInScope = srtName;
  }
  // try_emplace keeps an existing entry, so a second table with the same name (ASCII case ignored)
  // fails here and srtRegistered stays false.
  auto [it, added] = srtFolder.sfTables.try_emplace(NameKey(srtName), this);
  if (!added) throw EnxServerException(nxeTableIsOpen, u"Table \"%s\" is open", {srtName});
  srtRegistered = true;
  if (srtTableScope != tsPersistent) srtFolder.sfInMemoryCount.fetch_add(1);
}

// Does nothing unless srtRegister succeeded. The entry is erased only if it still points at this
// table, and the in-memory count is decremented to match srtRegister.
void TnxServerRootTable::srtUnregister() noexcept {
  TnxPadlockGuard guard(srtFolder.sfTablesPadlock);
  if (!srtRegistered) return;
  srtRegistered = false;
  const auto it = srtFolder.sfTables.find(NameKey(srtName));
  if (it != srtFolder.sfTables.end() && it->second == this) srtFolder.sfTables.erase(it);
  if (srtTableScope != tsPersistent) srtFolder.sfInMemoryCount.fetch_sub(1);
}

// Empty when the table has no main file or no encryption engine.
std::u16string TnxServerRootTable::ExtractPassword() const {
  if (!srtMainFile || !srtMainFile->fiEncryptionEngine) return {};
  return srtMainFile->fiEncryptionEngine->ExtractPassword();
}

std::u16string TnxServerRootTable::srtFilePath(std::u16string_view aExtension) const {
  return nxCombinePath(srtFolder.Path(), nxAddExtension(srtName, aExtension));
}

void TnxServerRootTable::srtSetupFile(TnxBaseFile& aFile, uint8_t aAttributes) const {
  aFile.fiAttributes = aAttributes;
  aFile.fiForServer = srtForServer;
}

// Index 0 is the main file that srtCreateTable already allocated; each other index is allocated
// here and copies the main file's attributes, engine names and max ID. Then comes the descriptor's
// sizes, a create-mode open, block size, version and a header written with the passwords. A file
// that opens read-only turns the whole table read-only.
void TnxServerRootTable::srtCreateFile(TnxBaseTransaction& aTrans, const std::vector<std::u16string>& aPasswords,
                                       int32_t aIndex) {
  TnxFilesDescriptor& files = srtDictionary->FilesDescriptor();
  TnxFileDescriptor& descriptor = *files.FileDescriptor(aIndex);
  std::unique_ptr<TnxBaseFile>& slot = srtFiles[static_cast<size_t>(aIndex)];
  if (aIndex > 0) {
    slot = TnxBaseFile::Alloc(true, srtFilePath(descriptor.Extension()), Engine().BufferManager());
    slot->fiAttributes = srtMainFile->fiAttributes;
    slot->fiForServer = srtMainFile->fiForServer;
    slot->fiEncryptionEngineName = srtMainFile->fiEncryptionEngineName;
    slot->fiStreamEngineName = srtMainFile->fiStreamEngineName;
    slot->fiMaxID = srtMainFile->fiMaxID;
  }
  TnxBaseFile& file = *slot;
  file.fiInitialSize = static_cast<int32_t>(descriptor.InitialSize());
  file.fiGrowSize = static_cast<int32_t>(descriptor.GrowSize());
  try {
    file.OpenFile(srtOpenMode, srtShareMode, true, true);
    if (file.fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
    file.fiBlockSize = descriptor.BlockSize();
    // The file version follows the dictionary version: 5 and above picks one value, anything lower
    // the other.
    file.fiZirezVersion = srtDictionary->Version() >= 5 ? 47005 : 30000;
    if (const uint32_t result = file.AddHeader(aTrans, aPasswords, srtDictionary->HeaderSignature()))
      nxCheckError(result);
  } catch (...) {
    // The caller's rollback frees the blocks; only the file goes here.
    if (aIndex > 0) {
      if (file.FileIsOpen()) file.CloseFile();
    }
    throw;
  }
}

// Closes any open files, then runs the whole create inside one nested transaction level. When
// passwords come without a named encryption engine, the first engine in kPasswordEngines that
// HasEngine accepts is used. After that come the dictionary checks and its ID increment, then the
// files, recording each file ID, block accesses, a stream engine to write the dictionary, engines,
// children and the optional name stream. Returns 0 after the commit, or the error code.
uint32_t TnxServerRootTable::srtCreateTable(TnxBaseTransaction& aTrans, const std::vector<std::u16string>& aPasswords,
                                            std::u16string_view aTableName, uint8_t aAttributes,
                                            const TnxDataDictionary& aDictionary, bool aForServer) {
  if (const uint32_t result = srtCloseFiles()) return result;
  // A nested level of its own, so that a failure takes back every block of
  // the new files before they are closed; the caller's rollback would
  // otherwise reach blocks of files already gone.
  aTrans.StartNested(true);
  try {
    srtForServer = aForServer;
    TnxServerDataDict& dict = *srtDictionary;
    dict.ForceOffReadOnly();
    dict.Assign(&aDictionary);
    if (!aPasswords.empty() && dict.EncryptionEngine().empty())
      for (std::u16string_view name : kPasswordEngines)
        if (TnxBaseEncryptionEngine::HasEngine(name, aForServer)) {
          dict.SetEncryptionEngine(name);
          break;
        }
    dict.CheckValid(true);
    dict.IncID();
    // Records the current field count as the original field count.
    dict.FieldsDescriptor().SetOriginalFieldCount(dict.FieldsDescriptor().FieldCount());

    srtFiles.resize(static_cast<size_t>(dict.FilesDescriptor().FileCount()));
    srtFiles[0] = TnxBaseFile::Alloc(true, srtFilePath(Engine().TableExtension()), Engine().BufferManager());
    srtMainFile = srtFiles[0].get();
    srtSetupFile(*srtMainFile, aAttributes);
    srtMainFile->fiEncryptionEngineName = dict.EncryptionEngine();
    if (TnxBaseStreamDescriptor* streams = dict.StreamDescriptor())
      srtMainFile->fiStreamEngineName = streams->StreamEngine();
    srtMainFile->fiMaxID = dict.CurrentID();
    for (int32_t i = 0; i < FileCount(); ++i) srtCreateFile(aTrans, aPasswords, i);
    // File IDs are copied into the dictionary only after every file has been created.
    for (int32_t i = 0; i < FileCount(); ++i)
      dict.FilesDescriptor().FileDescriptor(i)->SetFileID(srtFiles[static_cast<size_t>(i)]->GetFileID());

    sbtCreateBlockAccess();
    srtStreamEngine = TnxBaseStreamEngine::CreateEngine(dict, *sbtBlockAccess.front(), &aTrans);
    dict.WriteToFile(*srtStreamEngine, aTrans);
    sbtSetDescriptor(&dict);
    sbtCreateEngines(&aTrans);
    sbtCreateChildren(&aTrans);
    if (!aTableName.empty()) {
      TnxBytesStream stream;
      {
        TnxWriter writer(stream);
        writer.WriteString(aTableName);
        writer.FlushBuffer();
      }
      stream.SetPosition(0);
      if (const uint32_t result = srtStreamEngine->WriteNamedStream(aTrans, kTableNameStream, stream))
        nxCheckError(result);
    }
    nxsrCommit(*Engine().BufferManager(), aTrans);
    aTrans.EndLevel();
    return 0;
  } catch (const std::exception& e) {
    const uint32_t result = asoConvertException(e);
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    try {
      nxsrRollback(*Engine().BufferManager(), aTrans);
      aTrans.EndLevel();
    } catch (...) {
      aTrans.MarkCorrupted();
    }
    srtCloseFiles();
    if (srtTableScope == tsPersistent) srtDeleteFiles();
    // The clean-up may have reported on its own.
    EnxBaseException::SetLastConvertedException(result, code == result ? message : std::u16string());
    return result;
  }
}

// Used when no file has the name as given. Example: asked for "orders" while the disk holds
// "Orders.nx1", the table re-registers as "Orders". It returns unchanged if the folder lookup
// fails, the names match exactly, or they differ by more than ASCII case.
void TnxServerRootTable::srtTakeFileNameCase() {
  std::u16string fileName;
  if (srtFolder.FindMainFile(srtName, fileName) != 0) return;
  const std::u16string onDisk = BaseNameOf(fileName);
  if (onDisk == srtName || !platform::AsciiSameText(onDisk, srtName)) return;
  // Held across unregister and register, which take this padlock themselves, so no other table can
  // take the name in between.
  TnxPadlockGuard guard(srtFolder.sfTablesPadlock);
  srtUnregister();
  // The scope name follows the disk spelling only if it matched the old name apart from case.
  if (platform::AsciiSameText(sbtNameInScope, onDisk)) sbtNameInScope = onDisk;
  srtName = onDisk;
  srtRegister();
}

// Opens the main file, reads the dictionary through it, then opens and attaches each extra file
// the dictionary lists before building block accesses, engines and children. Any file attached
// read-only, or an open mode that fell back to read-only, sets aReadOnly. Returns 0 or an error
// code, with files closed on error.
uint32_t TnxServerRootTable::srtOpenTable(TnxBaseTransaction* aTrans, const std::vector<std::u16string>& aPasswords,
                                          bool aForServer, uint8_t aAttributes, bool& aReadOnly) {
  aReadOnly = false;
  srtFileIsLink = false;
  if (const uint32_t result = srtCloseFiles()) return result;
  srtForServer = aForServer;
  try {
    TnxBufferManager& bufMgr = *Engine().BufferManager();
    // Each call allocates a fresh main file object, so the retry below replaces the one whose open
    // failed.
    const auto openMain = [&] {
      srtFiles.resize(1);
      srtFiles[0] = TnxBaseFile::Alloc(true, srtFilePath(Engine().TableExtension()), &bufMgr);
      srtMainFile = srtFiles[0].get();
      srtSetupFile(*srtMainFile, aAttributes);
      srtMainFile->fiLogTable = srtName;
      srtMainFile->OpenFile(srtOpenMode, srtShareMode, aForServer, false);
    };
    // Non-persistent tables and in-memory folders get no retry with another spelling.
    if (srtTableScope != tsPersistent || srtFolder.InMemOnly()) {
      openMain();
    } else {
      // The name as given is the usual case; the folder is searched for
      // another spelling only when no file has it.
      try {
        openMain();
      } catch (const EnxLinuxFileException&) {
        // Only "not found" starts the case search; srtMainFile was set before OpenFile threw, so
        // its error can be read. Any other error propagates.
        if (srtMainFile->OpenError() != ENOENT) throw;
        srtTakeFileNameCase();
        openMain();
      }
    }
    if (srtMainFile->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
    if (srtMainFile->fiIsLink) srtFileIsLink = true;
    {
      const TnxEngineArg args[] = {TnxEngineArg(static_cast<void*>(srtMainFile))};
      // An extender can veto the open with a non-zero code, which nxCheckError turns into an
      // exception.
      if (const uint32_t veto = NotifyExtenders(eaOpenFile, true, args))
        nxCheckError(veto);
    }
    // Attaching to the buffer manager uses the passwords and may report the file as read-only.
    nxCheckError(nxsrAttachFile(bufMgr, *srtMainFile, aPasswords, aReadOnly));
    if (srtMainFile->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;

    // srtFiles holds only the main file at this point, so the stream engine reads the dictionary
    // through the main file's block access.
    sbtCreateBlockAccess();
    // The stream engine starts without a dictionary and is initialized only once the dictionary
    // has been read through it.
    srtStreamEngine = TnxBaseStreamEngine::CreateEngine(nullptr, *sbtBlockAccess.front(), nullptr);
    srtDictionary->ReadFromFile(*srtStreamEngine, nullptr);
    srtStreamEngine->Initialize(*srtDictionary);

    TnxServerDataDict& dict = *srtDictionary;
    TnxFilesDescriptor& files = dict.FilesDescriptor();
    srtFiles.resize(static_cast<size_t>(files.FileCount()));
    srtMainFile->fiInitialSize = static_cast<int32_t>(files.FileDescriptor(0)->InitialSize());
    srtMainFile->fiGrowSize = static_cast<int32_t>(files.FileDescriptor(0)->GrowSize());
    srtMainFile->fiMaxID = dict.CurrentID();
    // File IDs the files carry now, taken over once the files are all open.
    std::vector<std::pair<int32_t, std::u16string>> reconciled;
    if (files.FileDescriptor(0)->FileID() != srtMainFile->GetFileID())
      reconciled.emplace_back(0, srtMainFile->GetFileID());
    for (int32_t i = 1; i < files.FileCount(); ++i) {
      TnxFileDescriptor& descriptor = *files.FileDescriptor(i);
      std::unique_ptr<TnxBaseFile>& slot = srtFiles[static_cast<size_t>(i)];
      // Extra files are allocated with the main file as their last argument.
      slot = TnxBaseFile::Alloc(true, srtFilePath(descriptor.Extension()), &bufMgr, srtMainFile);
      slot->fiAttributes = srtMainFile->fiAttributes;
      slot->fiForServer = srtMainFile->fiForServer;
      slot->fiLogTable = srtName;
      slot->fiLogFile = descriptor.Extension();
      slot->fiInitialSize = static_cast<int32_t>(descriptor.InitialSize());
      slot->fiGrowSize = static_cast<int32_t>(descriptor.GrowSize());
      slot->fiMaxID = dict.CurrentID();
      slot->OpenFile(srtOpenMode, srtShareMode, srtMainFile->fiWriteThru, false);
      if (slot->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
      const TnxEngineArg args[] = {TnxEngineArg(static_cast<void*>(slot.get()))};
      if (const uint32_t veto = NotifyExtenders(eaOpenFile, true, args))
        nxCheckError(veto);
      bool readOnly = false;
      nxCheckError(nxsrAttachFile(bufMgr, *slot, aPasswords, readOnly));
      // One read-only extra file makes the whole table read-only.
      if (readOnly) aReadOnly = true;
      if (descriptor.FileID() != slot->GetFileID()) reconciled.emplace_back(i, slot->GetFileID());
    }

    if (srtOpenMode == omReadOnly) aReadOnly = true;
    // The second call adds block accesses only for the extra files opened since the first.
    sbtCreateBlockAccess();
    sbtSetDescriptor(&dict);
    sbtCreateEngines(nullptr);
    sbtCreateChildren(nullptr);
    // The dictionary takes the new file IDs and a fresh GUID while writable, then goes back to
    // read-only. It is written back only when the table is writable; with aTrans null,
    // srtWriteDictionary commits its own transaction.
    if (!reconciled.empty()) {
      dict.ForceOffReadOnly();
      for (const auto& [index, id] : reconciled) files.FileDescriptor(index)->SetFileID(id);
      dict.RecreateGuid();
      dict.ForceOnReadOnly();
      if (!aReadOnly) {
        nxCheckError(srtWriteDictionary(aTrans));
      }
    }
    const TnxEngineArg args[] = {TnxEngineArg(static_cast<TnxAbstractServerObject*>(this))};
    // The result is ignored, so extenders cannot veto at this stage, unlike eaOpenFile.
    NotifyExtenders(eaOpenFiles, false, args);
    return 0;
  } catch (const std::exception& e) {
    uint32_t result = asoConvertException(e);
    // A file that cannot be accessed is reported as a table that does not exist.
    if (result == nxeCannotAccessFile)
      result = EnxBaseException::nxSetMessage(
          nxeTableDoesNotExist, nxOriginalMessageTag() + u" Error opening files for root table \"%s\"", {FullName()});
    srtCloseFiles();
    return result;
  }
}

// With the caller's transaction, the dictionary is written into it and left for the caller to
// commit. Otherwise a local transaction is committed here. On failure the dictionary goes back to
// read-only and that transaction is rolled back before rethrowing. The only return value is 0.
uint32_t TnxServerRootTable::srtWriteDictionary(TnxBaseTransaction* aTrans) {
  TnxServerDataDict& dict = *srtDictionary;
  if (aTrans) {
    dict.ForceOffReadOnly();
    dict.WriteToFile(*srtStreamEngine, *aTrans);
    return 0;
  }
  // Without the caller's transaction: one of our own, committed here.
  TnxBufferManager& bufMgr = *Engine().BufferManager();
  TnxBaseTransaction trans(bufMgr, nullptr, false, false);
  try {
    dict.ForceOffReadOnly();
    dict.WriteToFile(*srtStreamEngine, trans);
    nxsrCommit(bufMgr, trans);
  } catch (...) {
    dict.ForceOnReadOnly();
    nxsrRollback(bufMgr, trans);
    throw;
  }
  return 0;
}

// Tears down in the reverse order of opening: stream engine, children, engines and block accesses,
// then the files from the last to the main file. A failure while detaching or closing one file is
// converted and recorded but does not stop the others. With nothing open, only the empty
// containers are cleared.
uint32_t TnxServerRootTable::srtCloseFiles() {
  try {
    srtStreamEngine.reset();
    sbtFreeChildren();
    sbtFreeEngines();
    sbtFreeBlockAccess();
    TnxBufferManager* bufMgr = Engine().BufferManager();
    for (size_t i = srtFiles.size(); i-- > 0;) {
      std::unique_ptr<TnxBaseFile>& file = srtFiles[i];
      if (!file) continue;
      try {
        if (bufMgr) nxsrDetachFile(*bufMgr, *file, true);
        if (file->FileIsOpen()) file->CloseFile();
      } catch (const std::exception& e) {
        asoConvertException(e);
      }
      file.reset();
    }
    srtFiles.clear();
    srtMainFile = nullptr;
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Follows the dictionary's file list; the main file uses the engine's table extension, the others
// their own extensions.
void TnxServerRootTable::srtDeleteFiles() {
  TnxFilesDescriptor& files = srtDictionary->FilesDescriptor();
  for (int32_t i = 0; i < files.FileCount(); ++i) {
    const std::u16string extension = i == 0 ? Engine().TableExtension() : files.FileDescriptor(i)->Extension();
    try {
      DeleteFileChecked(srtFilePath(extension));
    } catch (const std::exception&) {
      // A file that cannot go stays; the create has failed already.
    }
  }
}

// Rolls back blob, record and fulltext engines, then each child's the same way.
void TnxServerBaseTable::sbtRollbackEngines(TnxBaseTransaction& aTrans) {
  if (sbtBlobEngine) sbtBlobEngine->Rollback(aTrans);
  if (sbtRecordEngine) sbtRecordEngine->Rollback(aTrans);
  if (sbtFulltextEngine) sbtFulltextEngine->Rollback(aTrans);
  for (auto& child : sbtChildren) child->sbtRollbackEngines(aTrans);
}

// Locks are ended even with a null transaction; the fulltext engine only with one. Children follow
// recursively.
void TnxServerBaseTable::sbtEndTransaction(TnxBaseTransaction* aTrans) {
  sbtLocks->EndTransaction(aTrans);
  if (sbtFulltextEngine && aTrans) sbtFulltextEngine->EndTransaction(*aTrans);
  for (auto& child : sbtChildren) child->sbtEndTransaction(aTrans);
}

// ---- table transaction links ----

bool TnxServerRootTable::srtHasTransLinks() const noexcept {
  return srtTransLinksPendingUpgrade || srtTransLinksPendingHead || srtTransLinksGrantedHead ||
         srtTransLinksSnapshotGrantedHead;
}

// Returns 0 to grant, 1 to wait and 2 to fail. A shared request conflicts only when the granted
// head is exclusive. An exclusive request is granted when the only granted link is the one it
// upgrades from. A granted link of the requester's own session means waiting would never end, so
// it fails. Otherwise it waits, and the reason names the last conflicting link.
int32_t TnxServerRootTable::srtCheckTransLink(TnxServerTransactionLevelTableLink& aLink) {
  if (aLink.ttlReason) aLink.ttlReason->Clear();
  TnxServerTransactionLevelTableLink* granted = srtTransLinksGrantedHead;
  if (!granted) return 0;
  if (!aLink.ttlExclusive) {
    if (!granted->ttlExclusive) return 0;
    srtFillTransLockReason(aLink, granted);
    return 1;
  }
  TnxServerTransactionLevelTableLink* from = aLink.ttlConvertFrom;
  if (granted == from && !granted->ttlTableNext) return 0;
  TnxAbstractSession* own = aLink.Transaction().Session();
  // Without a session no same-session check is possible, so the request waits.
  if (!own) return 1;
  TnxServerTransactionLevelTableLink* last = nullptr;
  for (TnxServerTransactionLevelTableLink* other = granted; other; other = other->ttlTableNext) {
    if (other == from) continue;
    if (other->Transaction().Session() == own) {
      srtFillTransLockReason(aLink, other);
      return 2;
    }
    last = other;
  }
  srtFillTransLockReason(aLink, last);
  return 1;
}

// The link leaves whichever list holds it. An upgrade completes in place, while a new request
// joins the granted list; then the waiter is signalled.
void TnxServerRootTable::srtGrantTransLink(TnxServerTransactionLevelTableLink& aLink) {
  aLink.ttlRemoveFromTable();
  aLink.ttlReason = nullptr;
  aLink.ttlState = ttlsGranted;
  if (aLink.ttlConvertFrom)
    aLink.ttlCompleteUpgrade();
  else
    aLink.ttlAddToTable();
  aLink.ttlSignal();
}

void TnxServerRootTable::srtFailTransLink(TnxServerTransactionLevelTableLink& aLink) {
  aLink.ttlRemoveFromTable();
  aLink.ttlState = ttlsFailed;
  aLink.ttlSignal();
}

// A pending upgrade goes first, and while it must wait nothing in the queue moves. The queue is
// then served in order until a head must wait, so no later request overtakes a waiting one. Grant
// and fail both take the head out of the pending list, which lets the loop advance.
void TnxServerRootTable::srtProcessPendingTransLinks() {
  if (TnxServerTransactionLevelTableLink* upgrade = srtTransLinksPendingUpgrade) {
    switch (srtCheckTransLink(*upgrade)) {
      case 0:
        srtGrantTransLink(*upgrade);
        break;
      case 2:
        srtFailTransLink(*upgrade);
        break;
      default:
        return;
    }
  }
  while (TnxServerTransactionLevelTableLink* head = srtTransLinksPendingHead) {
    const int32_t decision = srtCheckTransLink(*head);
    if (decision == 1) return;
    if (decision == 0)
      srtGrantTransLink(*head);
    else
      srtFailTransLink(*head);
  }
}

// Only links carrying a reason get one, and the pointer is cleared so it is filled once.
// "Multiple" means the conflicting link has a granted neighbour besides the upgrade source.
void TnxServerRootTable::srtFillTransLockReason(TnxServerTransactionLevelTableLink& aLink,
                                                TnxServerTransactionLevelTableLink* aConflict) {
  TnxLockFailureReason* reason = aLink.ttlReason;
  if (!reason) return;
  aLink.ttlReason = nullptr;
  reason->Clear();
  auto kind = [](bool aExclusive) { return aExclusive ? u"exclusive" : u"shared"; };
  const char16_t* marker = aLink.ttlConvertFrom ? u" upgrade " : u" ";
  const std::u16string name = FullName();
  bool multiple = false;
  std::u16string line;
  if (aConflict) {
    TnxServerTransactionLevelTableLink* from = aLink.ttlConvertFrom;
    multiple = (aConflict->ttlTablePrev && aConflict->ttlTablePrev != from) ||
               (aConflict->ttlTableNext && aConflict->ttlTableNext != from);
    line = platform::Format(std::u16string(u"The requested %s transaction lock%sfor table \"%s\" could not be "
                                           u"granted due to ") +
                                (multiple ? u"multiple conflicting %s locks." : u"a conflicting %s transaction lock."),
                            {kind(aLink.ttlExclusive), marker, name, kind(aConflict->ttlExclusive)});
    line += nxMessageTag(u"LockError.Type", u"transaction");
    line += nxMessageTag(u"LockError.RequestExclusive", aLink.ttlExclusive ? u"1" : u"0");
    line += nxMessageTag(u"LockError.ConflictExclusive", aConflict->ttlExclusive ? u"1" : u"0");
    line += nxMessageTag(u"LockError.ConflictMultiple", multiple ? u"1" : u"0");
  } else {
    line = platform::Format(u"The requested %s transaction lock%sfor table \"%s\" could not be granted.",
                            {kind(aLink.ttlExclusive), marker, name});
    line += nxMessageTag(u"LockError.Type", u"transaction");
    line += nxMessageTag(u"LockError.RequestExclusive", aLink.ttlExclusive ? u"1" : u"0");
  }
  reason->Add(std::move(line));
  reason->Add(u"");
  // The session part is one of three: unknown session, same session with the SameSession flag set,
  // or the other session's user info.
  TnxAbstractSession* session = aConflict ? aConflict->Transaction().Session() : nullptr;
  if (!session) {
    reason->Add(u"The conflict occurred with an unknown session." + nxMessageTag(u"LockError.UnknownSession", u"1"));
  } else if (session == aLink.Transaction().Session()) {
    reason->Add(nxMessageTag(u"LockError.SameSession", u"1"));
    reason->SameSession = true;
  } else {
    reason->Add(multiple ? u"One of the conflicting Sessions is:" : u"The conflict occurred with the following session:");
    session->GetUserInfo(*reason);
  }
}

// Takes the commit padlock and opens a write on the content portal. srtCommitEnd closes the write,
// and the padlock is held until srtCommitUnlock. If BeginWrite throws, the padlock is released
// before rethrowing.
void TnxServerRootTable::srtCommitBegin() {
  srtCommitPadlock.Lock();
  try {
    srtContentPortal.BeginWrite();
  } catch (...) {
    srtCommitPadlock.Unlock();
    throw;
  }
}

// The portal write is ended whether sbtEndTransaction throws or not.
void TnxServerRootTable::srtCommitEnd(TnxBaseTransaction& aTrans) {
  try {
    sbtEndTransaction(&aTrans);
  } catch (...) {
    srtContentPortal.EndWrite();
    throw;
  }
  srtContentPortal.EndWrite();
}

void TnxServerRootTable::srtCommitUnlock() { srtCommitPadlock.Unlock(); }

// Checks run in order: pending or granted lock links, snapshot blocks, whether sbtLockIsInactive
// still equals aExpected, scope, cursors, then a TryLock/Unlock on the commit padlock. Temporary
// global and database tables close only with aAnyScope.
bool TnxServerRootTable::srtCanClose(bool aAnyScope, bool aRequestClose, int32_t aExpected) {
  // Read before the other checks, so a change during them makes the comparison with aExpected
  // fail.
  const int32_t guard = sbtLockIsInactive.load();
  {
    TnxPadlockGuard links(srtTransLinksPadlock);
    if (srtTransLinksPendingUpgrade || srtTransLinksPendingHead || srtTransLinksGrantedHead ||
        srtTransLinksSnapshotGrantedHead)
      return false;
  }
  if (srtSnapshotBlockCount.load() > 0 || guard != aExpected) return false;
  if (!aAnyScope && srtTableScope != tsPersistent && srtTableScope != tsTempUnnamed) return false;
  // The cursors are asked first: asked to close, they may all go.
  if (!sbtCursorsCanClose(aRequestClose) || srtCursorCount.load() != 0) return false;
  if (!srtCommitPadlock.TryLock()) return false;
  srtCommitPadlock.Unlock();
  return true;
}

// The first cursor takes the table off the engine's inactive list.
void TnxServerRootTable::srtCursorAdded() {
  if (srtCursorCount.fetch_add(1) == 0) srtRemoveFromInactiveTables();
}

void TnxServerRootTable::srtCursorRemoved() {
  // When the count drops from 1 to 0, a persistent table goes back on the inactive list.
  if (srtCursorCount.fetch_sub(1) == 1 && srtTableScope == tsPersistent) srtAddToInactiveTables();
}

void TnxServerRootTable::srtAddToInactiveTables() { Engine().InactiveTableAdd(this); }

void TnxServerRootTable::srtRemoveFromInactiveTables() { Engine().InactiveTableRemove(this); }

// Each block access changes the password within the given transaction; an exception becomes an
// error code.
uint32_t TnxServerRootTable::srtChangePassword(TnxBaseTransaction& aTrans, std::u16string_view aNewPassword) {
  try {
    for (TnxBlockAccess* access : sbtBlockAccessList) access->ChangePassword(aTrans, aNewPassword);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// A table without encryption accepts any passwords and returns 0.
uint32_t TnxServerRootTable::srtAuthenticatePasswords(const std::vector<std::u16string>& aPasswords) {
  if (!srtMainFile || !srtMainFile->fiEncryptionEngine) return 0;
  return srtMainFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
}

// Copies the dictionary's current ID into each open file.
void TnxServerRootTable::srtUpdateFilesMaxID() {
  for (auto& file : srtFiles)
    if (file) file->fiMaxID = srtDictionary->CurrentID();
}

platform::HRESULT TnxServerRootTable::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                        platform::IInterface* aOuter,
                                                        const platform::TGUID& aInterfaceID, void** aInterface) {
  // "<Folder>.rest" goes to the folder with the rest; other names take the base routing for
  // "<Table>" and "<Root>".
  const auto [head, rest] = SplitInstanceName(aName);
  if (platform::AsciiSameText(head, u"<Folder>"))
    return srtFolder.CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxServerBaseTable::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxServerRootTable::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxServerBaseTable::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"Folder", static_cast<TnxObject*>(&srtFolder), false);
  aContainer.AddBoolean(u"ForServer", srtForServer);
  // The three name arrays are indexed directly by the enum values.
  aContainer.AddString(u"TableScope", std::u16string(kScopeNames[srtTableScope]));
  aContainer.AddString(u"OpenMode", std::u16string(kServerTableOpenModeNames[srtOpenMode]));
  aContainer.AddString(u"ShareMode", std::u16string(kServerTableShareModeNames[srtShareMode]));
}

}  // namespace revurov
