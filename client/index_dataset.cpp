/*
 * An indexed dataset. It opens an engine cursor on one index of a table, keeps a set of key
 * buffers in which lookups, ranges and master-detail keys are built, and hands those buffers to
 * the cursor's key calls. OpenIndexedCursor opens the cursor and resolves the index name.
 * CalcBookmarkSize then works out whether the key is written field by field (through
 * idIndexFieldMap) or as a direct token or reference-number key. AllocKeyBuffers sizes and
 * initialises every buffer for that layout, and switches the index if the open left it on another
 * one. FillKeyBuffer and BeginKeyEdit write a buffer while in the set-key state; GotoKey,
 * GotoNearest and SetCursorRange read it and call the cursor. Range buffers come in pending and
 * in-force pairs, so a range equal to the one already set costs no request. With client message
 * reduction, cursor options are set only for the duration of one call, to announce the request
 * that follows.
 */
#include "client/index_dataset.h"

#include <algorithm>
#include <cstring>

#include "client/database.h"
#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_scopes.h"
#include "dictionary/default_value_engines.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/strings/fast_string_list.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/rtl/string_list.h"

namespace revurov {

namespace {

// Format for the circular-link error; the %s takes the name of the data source being assigned, as
// filled in by SetMasterSource.
constexpr char16_t SCircularMasterLink[] = u"Circular data link with data source [%s]";
constexpr char16_t kRefNrField[] = u"<RefNr>";
constexpr char16_t kTokenField[] = u"<Token>";

// Joins names with ';' and adds a separator only once the result holds text, so {"A","B"} gives
// "A;B" and an empty list gives an empty string.
std::u16string JoinNames(const std::vector<std::u16string>& aNames) {
  std::u16string result;
  for (const std::u16string& name : aNames) {
    if (!result.empty()) result += u';';
    result += name;
  }
  return result;
}

// The framework field's Assign: the other field's value, null included.
void AssignField(TField& aTo, TField& aFrom) {
  // Null is tested first, so a null source field makes the target null instead of carrying a
  // variant over.
  if (aFrom.IsNull())
    aTo.Clear();
  else
    aTo.SetValue(aFrom.AsVariant());
}

}  // namespace

// The base part is copied first. The filter expression and filter type follow only when the source
// is also a TnxIndexDef; a plain TIndexDef leaves them as they were.
void TnxIndexDef::AssignFrom(const TIndexDef& aSource) {
  TIndexDef::AssignFrom(aSource);
  if (const auto* source = dynamic_cast<const TnxIndexDef*>(&aSource)) {
    FilterExpression = source->FilterExpression;
    FilterType = source->FilterType;
  }
}

// Frees with nxFreeMem, which pairs with the nxGetMem allocation in AllocKeyBuffers.
void TnxIndexDataSet::KeyBufferFree::operator()(uint8_t* aBuffer) const noexcept { nxFreeMem(aBuffer); }

// The master link is owned by this dataset, so the lambdas that capture this never run after the
// dataset is gone.
TnxIndexDataSet::TnxIndexDataSet(platform::TComponent* aOwner)
    : TnxDataset(aOwner), idMasterLink(std::make_unique<TMasterDataLink>(this)) {
  idMasterLink->OnMasterChange = [this](TMasterDataLink&) { MasterChanged(); };
  idMasterLink->OnMasterDisable = [this](TMasterDataLink&) { MasterDisabled(); };
}

TnxIndexDataSet::~TnxIndexDataSet() = default;

// The master source is dropped before the key buffers are freed, because the link's callbacks
// build ranges inside those buffers.
void TnxIndexDataSet::BeforeDestruction() {
  TnxDataset::BeforeDestruction();
  idMasterLink->SetDataSource(nullptr);
  FreeKeyBuffers();
}

// ---------------------------------------------------------------- opening

uint32_t TnxIndexDataSet::OpenIndexedCursor(std::u16string_view aTableName, std::u16string_view aPassword,
                                            bool aReadOnly, bool aExclusive, bool aRequestFirst) {
  // A missing database or engine database is returned as nxeUnknownDatabase rather than thrown,
  // like the cursor open's own result.
  TnxDatabase* database = GetDatabase();
  TnxAbstractDatabase* abstractDatabase = database ? database->AbstractDatabase() : nullptr;
  if (!abstractDatabase) return nxeUnknownDatabase;
  const bool reduction = ClientMessageReduction();
  // The index name travels with the open only under reduction and only for an index chosen by
  // name. Otherwise the cursor opens on no named index, and ResolveIndex plus the disIndexInvalid
  // switch set it afterwards.
  const std::u16string indexName = reduction && !idDefaultIndex && !idFieldsIndex ? idIndexName : std::u16string();
  TnxCursorOpenOptions openOptions = 0;
  const platform::TStringList* markedBlobs = nullptr;
  const bool masterFields = idMasterLink->Active() && !idMasterLink->Fields().empty();
  // The first record is fetched together with the open only when nothing can change which record
  // comes first or how records are read: the caller asks for it, and there is no write-only mode,
  // no filter, no block read and no master fields.
  if (reduction && aRequestFirst && !dsWriteOnly && Filter().empty() && dsBlockReadSize <= 0 && !masterFields) {
    openOptions = static_cast<TnxCursorOpenOptions>((1u << cooRequestMultipartRecordGet) |
                                                    (1u << cooRecordGetFollowedByGetBookmark));
    // With the order flipped, the open is told too, so the record it sends is the first in the
    // flipped order.
    if (dsFlipOrder) openOptions |= static_cast<TnxCursorOpenOptions>(1u << cooFlipOrder);
    // Marked blobs are sent only with the option set and a non-empty list; otherwise the open gets
    // nullptr.
    if ((dsOptions & nxDataSetOption(dsoPreCacheMarkedBlobs)) && dsMarkedBlobsByFieldName &&
        dsMarkedBlobsByFieldName->Count() > 0)
      markedBlobs = dsMarkedBlobsByFieldName.get();
  }
  // Without reduction the open always gets a filter time-out of 500, whatever dsFilterTimeout
  // holds.
  const uint32_t filterTimeout = reduction ? dsFilterTimeout : 500;
  SetAbstractCursor(nullptr);
  TnxAbstractCursor* cursor = nullptr;
  const uint32_t result = abstractDatabase->CursorOpen(
      cursor, aTableName, aPassword, aReadOnly ? omReadOnly : omReadWrite, aExclusive ? smExclusive : smShared,
      GetEffectiveTimeout(), indexName, -1, abstractDatabase->ExplicitAllowSystem(), openOptions, filterTimeout,
      markedBlobs);
  // The cursor is owned right away, so one handed back together with a failure is still freed when
  // the error return leaves this scope.
  TnxServerObjectPtr<TnxAbstractCursor> owned(cursor);
  if (result != 0) {
    ClearDictionary();
    return result;
  }
  SetAbstractCursor(std::move(owned));
  // These flags tell later switches and range sets that the cursor is fresh and that the open
  // already asked for the first record.
  if (reduction) IncludeState(disJustOpenedCursor);
  if (openOptions & (1u << cooRequestMultipartRecordGet)) IncludeState(disFirstRecordGetNextPriorAfterOpen);
  LoadDictionary();
  // The default index resolves from an empty name, an index by fields from the field names, and
  // any other choice from its name, which must exist or the call throws.
  idIndexName = ResolveIndex(idDefaultIndex ? std::u16string_view() : (idFieldsIndex ? idIndexFieldNames : idIndexName),
                             !idDefaultIndex && idFieldsIndex);
  // The index counts as wrong whenever reduction is off, since the open then named no index. Under
  // reduction it is wrong when the cursor cannot report its index ID, or when that ID differs from
  // the resolved name's number; with no indices descriptor only the ID query counts.
  // AllocKeyBuffers acts on the flag.
  bool invalid = !reduction;
  if (!invalid) {
    int32_t indexID = -1;
    const TnxMainIndicesDescriptor* indices = dsTableDescriptor->IndicesDescriptor();
    invalid = dsAbstractCursor->GetIndexID(indexID) != 0 ||
              (indices ? indexID != indices->GetIndexFromName(idIndexName) : false);
  }
  if (invalid) IncludeState(disIndexInvalid);
  return 0;
}

// The definitions are refreshed first so IndexOf and FindIndexForFields see the current table.
std::u16string TnxIndexDataSet::ResolveIndex(std::u16string_view aName, bool aByFields) {
  idIndexDefs.Update();
  if (aName.empty()) {
    const TnxMainIndicesDescriptor* indices = dsTableDescriptor ? dsTableDescriptor->IndicesDescriptor() : nullptr;
    // An empty name means the default index. With no descriptor, or a default below 0, the result
    // is an empty name.
    if (!indices || indices->DefaultIndex() < 0) return {};
    return indices->IndexDescriptor(indices->DefaultIndex())->Name();
  }
  if (aByFields) return idIndexDefs.FindIndexForFields(aName).Name;
  // An unknown index name throws nxeIndexDoesNotExist instead of being returned.
  if (idIndexDefs.IndexOf(aName) < 0) throw EnxDatabaseError(this, nxeIndexDoesNotExist);
  return std::u16string(aName);
}

// The field map, the case flags and the direct-key setter are rebuilt from nothing for the index
// now named. When the name has no index, the bookmark size of index 0 is returned, the maps stay
// empty and idIndexKeySize keeps its earlier value.
int32_t TnxIndexDataSet::CalcBookmarkSize() {
  idIndexFieldMap.clear();
  idIndexFieldMapNC.clear();
  idIndexDirectKey = false;
  idDirectKeySetFields = nullptr;
  const TnxMainIndicesDescriptor* indices = dsTableDescriptor->IndicesDescriptor();
  const int32_t index = indices ? indices->GetIndexFromName(idIndexName) : -1;
  if (index < 0) return static_cast<int32_t>(dsTableDescriptor->tdGetBookmarkSize(0));
  const int32_t size = static_cast<int32_t>(dsTableDescriptor->tdGetBookmarkSize(index));
  TnxBaseKeyDescriptor* key = indices->IndexDescriptor(index)->KeyDescriptor();
  idIndexKeySize = static_cast<int32_t>(key->KeyLen());
  if (auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->KeyFieldCount(); ++i) {
      const TnxKeyFieldDescriptor* field = comp->ckdGetKeyField(i);
      // Field numbers are stored one-based to match TField::FieldNo, so descriptor field 0 becomes
      // 1. This map is what IndexFields and SetFieldData look up.
      idIndexFieldMap.push_back(field->FieldNumber() + 1);
      const auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(field);
      // Runs parallel to idIndexFieldMap: true where a text key field ignores case.
      idIndexFieldMapNC.push_back(text && text->IgnoreCase());
    }
  } else if (dynamic_cast<TnxMainIndexTokenKeyDescriptor*>(key)) {
    idIndexDirectKey = true;
    idDirectKeySetFields = &TnxIndexDataSet::SetTokenKey;
  } else if (dynamic_cast<TnxRefKeyDescriptor*>(key)) {
    idIndexDirectKey = true;
    idDirectKeySetFields = &TnxIndexDataSet::SetRefNrKey;
  }
  return size;
}

// ---------------------------------------------------------------- key buffers

void TnxIndexDataSet::InitKeyBuffer(uint8_t* aBuffer) {
  // The header is zeroed before the direct flag is recorded. A direct key's bytes are zeroed over
  // idIndexKeySize. A record-form key gets an empty record plus the insert defaults, so fields the
  // caller leaves alone hold those defaults.
  std::memset(aBuffer, 0, keybuf::kHeader);
  keybuf::SetDirectKey(aBuffer, idIndexDirectKey);
  if (idIndexDirectKey) {
    std::memset(keybuf::Data(aBuffer), 0, static_cast<size_t>(idIndexKeySize));
    return;
  }
  dsFieldsDescriptor->InitRecord(keybuf::Data(aBuffer));
  if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(keybuf::Data(aBuffer));
}

void TnxIndexDataSet::AllocKeyBuffers() {
  // Both sizes are kept, and idKeyBufferSize picks the one that fits the current key form.
  idKeyBufferSizeRec = dsRecordLength + static_cast<int32_t>(keybuf::kHeader);
  idKeyBufferSizeKey = idIndexKeySize + static_cast<int32_t>(keybuf::kHeader);
  idKeyBufferSize = idIndexDirectKey ? idKeyBufferSizeKey : idKeyBufferSizeRec;
  // A failed allocation frees every buffer before rethrowing, so no mix of old and new layouts
  // remains.
  try {
    for (TKeyBufferPtr& buffer : idKeyBuffers) {
      // A direct buffer may be edited in record form (buffer 6): both fit.
      buffer.reset(static_cast<uint8_t*>(nxGetMem(static_cast<size_t>(idKeyBufferSize))));
      InitKeyBuffer(buffer.get());
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
  // The flag is cleared before switching because SwitchToActiveIndex calls AllocKeyBuffers again;
  // with the flag still set that call would switch once more.
  if (HasInternalState(disIndexInvalid)) {
    ExcludeState(disIndexInvalid);
    SwitchToActiveIndex(idIndexName);
  }
}

// The edit pointers and the queue point into the buffers, so they are cleared with them.
void TnxIndexDataSet::FreeKeyBuffers() noexcept {
  for (TKeyBufferPtr& buffer : idKeyBuffers) buffer.reset();
  idKeyBuffer = nullptr;
  idKeyBufferEditQueued = nullptr;
  idKeyBufferQueue.clear();
}

// Bounds-checked and null before allocation, which lets the const range queries call it at any
// time.
const uint8_t* TnxIndexDataSet::KeyBufferBytes(int32_t aIndex) const noexcept {
  if (aIndex < 0 || aIndex >= kbCount) return nullptr;
  return idKeyBuffers[static_cast<size_t>(aIndex)].get();
}

// A buffer is handed out only for a record-form key under edit. A direct key or no edit gives
// false and null.
bool TnxIndexDataSet::GetSetKeyBuffer(TRecordBuffer& aBuffer) {
  aBuffer = nullptr;
  if (!idKeyBuffer || keybuf::DirectKey(idKeyBuffer)) return false;
  aBuffer = keybuf::Data(idKeyBuffer);
  return true;
}

// A field count of 0 means all index fields. A partial length then takes one off: on a three-field
// index, count 0 with a partial length sends 2.
int32_t TnxIndexDataSet::SentFieldCount(const uint8_t* aKeyBuffer) const noexcept {
  int32_t count = keybuf::FieldCount(aKeyBuffer);
  if (count == 0) count = IndexFieldCount();
  if (keybuf::PartialLen(aKeyBuffer) > 0) --count;
  return count;
}

// ---------------------------------------------------------------- the index

std::u16string TnxIndexDataSet::IndexName() const {
  // Empty whenever the index was chosen by fields or is the default, even though idIndexName holds
  // the resolved name.
  return idFieldsIndex || idDefaultIndex ? std::u16string() : idIndexName;
}

std::u16string TnxIndexDataSet::IndexFieldNames() const {
  return idFieldsIndex && !idDefaultIndex ? idIndexFieldNames : std::u16string();
}

void TnxIndexDataSet::SetIndexName(std::u16string aValue) { ChooseIndex(std::move(aValue), false); }

// An empty field list does not select by fields; it goes down the name path with an empty name,
// which is the default index.
void TnxIndexDataSet::SetIndexFieldNames(std::u16string aValue) {
  const bool byFields = !aValue.empty();
  ChooseIndex(std::move(aValue), byFields);
}

void TnxIndexDataSet::ChooseIndex(std::u16string aValue, bool aByFields) {
  // Nothing happens when both the mode and the value match what is already chosen.
  if (aByFields == idFieldsIndex && aValue == (aByFields ? idIndexFieldNames : idIndexName)) return;
  const bool isDefault = aValue.empty();
  bool first = false;
  // With a master range to apply, the implicit first is taken off for the switch and done once at
  // the end instead, after the range is in place. The TOnExit puts the option back however the
  // method ends.
  const bool takeOut = ClientMessageReduction() && idMasterLink->Active() && !idMasterLink->Fields().empty() &&
                       (dsOptions & nxDataSetOption(dsoSwitchToIndexImplicitFirst));
  if (takeOut) {
    dsOptions &= static_cast<TnxDataSetOptions>(~nxDataSetOption(dsoSwitchToIndexImplicitFirst));
    first = true;
  }
  TOnExit putBack{[&] {
    if (takeOut) dsOptions |= nxDataSetOption(dsoSwitchToIndexImplicitFirst);
  }};
  if (Active()) {
    CheckBrowseMode();
    // The name is resolved before anything changes, so an unknown index throws with the old index
    // still active.
    const std::u16string name = ResolveIndex(aValue, aByFields);
    SwitchToActiveIndex(name);
    idDefaultIndex = isDefault;
    // When the master range set a new range, the dataset goes to its first record instead of
    // resyncing.
    if (ApplyMasterRange(true)) first = true;
  } else {
    idDefaultIndex = isDefault;
    // While inactive only the choice is stored; the open resolves it.
    idIndexName = aByFields ? std::u16string() : aValue;
  }
  idFieldsIndex = aByFields;
  idIndexFieldNames = aByFields ? std::move(aValue) : std::u16string();
  if (!Active()) return;
  // First when a range was set or the implicit first was held back, otherwise a resync of the
  // window around the current record.
  if (first)
    First();
  else
    Resync(0);
}

// The steps run in this order: reset the range without a sync, save the cursor position, and free
// the key buffers, whose layout depends on the index, before the switch itself.
void TnxIndexDataSet::SwitchToActiveIndex(const std::u16string& aIndexName) {
  uint32_t result = 0;
  try {
    ResetCursorRange(false);
    UpdateCursorPos();
    FreeKeyBuffers();
    const bool implicitFirst = (dsOptions & nxDataSetOption(dsoSwitchToIndexImplicitFirst)) != 0;
    if (!ClientMessageReduction()) {
      // The first try keeps the current record. If there is none to keep (at either end, deleted,
      // or no current record), the switch is repeated without positioning.
      result = dsAbstractCursor->SwitchToIndex(aIndexName, -1, porTrue);
      if (result == nxeAtBeginningOfTable || result == nxeAtEndOfTable || result == nxeRecordDeleted ||
          result == nxeNoCurrentRecord)
        result = dsAbstractCursor->SwitchToIndex(aIndexName, -1, porFalse);
      if (result == 0 && implicitFirst) InternalFirst();
    } else {
      // Under reduction, positioning is skipped when the first record follows anyway or the cursor
      // was just opened; otherwise it is tried. An unpositioned cursor stands at the beginning,
      // hence FBOF.
      const TnxPosnOnRec posn = implicitFirst || HasInternalState(disJustOpenedCursor) ? porFalse : porTry;
      result = dsAbstractCursor->SwitchToIndex(aIndexName, -1, posn);
      if (result == 0 && posn == porFalse) FBOF = true;
    }
    Check(result);
    idIndexName = aIndexName;
    ExcludeState(disIndexInvalid);
    // The bookmark size and record layout are recomputed for the new index before AllocKeyBuffers
    // reads idIndexKeySize and idIndexDirectKey.
    ClearBuffers();
    SetBufListSize(0);
    FBookmarkSize = CalcBookmarkSize();
    CalcRecordLayout();
  } catch (...) {
    // The key buffers exist whenever the cursor is open.
    AllocKeyBuffers();
    throw;
  }
  AllocKeyBuffers();
  try {
    // When the buffer list cannot be grown back, the dataset is left inactive with its cursor
    // closed before the error goes on.
    SetBufListSize(FBufferCount + 1);
  } catch (...) {
    SetState(dsInactive);
    CloseCursor();
    throw;
  }
}

// Refreshes on every call before handing out the definitions.
TnxIndexDefs& TnxIndexDataSet::IndexDefs() {
  idIndexDefs.Update();
  return idIndexDefs;
}

void TnxIndexDataSet::GetIndexNames(platform::TStringList& aList) {
  IndexDefs();
  for (int32_t i = 0; i < idIndexDefs.Count(); ++i) aList.Add(idIndexDefs.Items(i).Name);
}

void TnxIndexDataSet::UpdateIndexDefs() {
  if (idIndexDefs.Updated()) return;
  // The definitions are marked updated however the fill ends, so a failed fill is not repeated
  // until a property change or a close clears the mark.
  TOnExit updated{[this] { idIndexDefs.SetUpdated(true); }};
  if (!dsTableDescriptor) {
    // The open resolves the index, which fills the definitions.
    try {
      OpenCursor(true);
    } catch (...) {
      try {
        TnxDataset::CloseCursor();
      } catch (...) {
        // the open's failure is the one to report
      }
      throw;
    }
    TnxDataset::CloseCursor();
    return;
  }
  // One definition per engine index, rebuilt from the table descriptor.
  idIndexDefs.Clear();
  const TnxMainIndicesDescriptor* indices = dsTableDescriptor->IndicesDescriptor();
  if (!indices) return;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    const TnxIndexDescriptor* index = indices->IndexDescriptor(i);
    std::vector<std::u16string> caseIns, desc, all;
    // Only composite keys list fields; token and reference indexes get empty field lists.
    if (auto* comp = dynamic_cast<const TnxCompKeyDescriptor*>(index->KeyDescriptor())) {
      for (int32_t k = 0; k < comp->KeyFieldCount(); ++k) {
        const TnxKeyFieldDescriptor* keyField = comp->ckdGetKeyField(k);
        const TnxFieldDescriptor* field = keyField->Field();
        // A key field without a field descriptor contributes an empty name.
        const std::u16string name = field ? field->Name() : std::u16string();
        const auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(keyField);
        if (text && text->IgnoreCase()) caseIns.push_back(name);
        if (!keyField->Ascend()) desc.push_back(name);
        all.push_back(name);
      }
    }
    auto& def = static_cast<TnxIndexDef&>(idIndexDefs.AddIndexDef());
    def.Name = index->Name();
    def.CaseInsFields = JoinNames(caseIns);
    def.DescFields = JoinNames(desc);
    def.Fields = JoinNames(all);
    TIndexOptions options = 0;
    // Unique unless the index accepts every duplicate.
    if (index->Dups() != idAll) options |= ixUnique;
    if (i == indices->DefaultIndex()) options |= ixPrimary;
    // An index with no key fields has equal empty lists, so it gets both the case-insensitive and
    // the descending option.
    if (caseIns == all) options |= ixCaseInsensitive;
    if (desc == all) options |= ixDescending;
    def.Options = options;
    // Only simple-expression and SQL filters are recorded; other filter kinds leave the
    // definition's filter fields untouched.
    const TnxBaseFilterDescriptor* filter = index->KeyDescriptor()->Filter();
    if (const auto* simple = dynamic_cast<const TnxBaseSimpleExpressionFilterDescriptor*>(filter)) {
      def.FilterType = ftSimple;
      def.FilterExpression = simple->FilterText();
    } else if (const auto* sql = dynamic_cast<const TnxBaseSqlFilterDescriptor*>(filter)) {
      def.FilterType = ftSqlWhere;
      def.FilterExpression = sql->Expression();
    }
  }
}

void TnxIndexDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  // A property change can change the table, so the definitions are read again on next use.
  if (aEvent == dePropertyChange) idIndexDefs.SetUpdated(false);
  TnxDataset::DataEvent(aEvent, aInfo);
}

// After a close the next IndexDefs call reads the definitions again, opening the cursor for it if
// needed.
void TnxIndexDataSet::CloseCursor() {
  TnxDataset::CloseCursor();
  idIndexDefs.SetUpdated(false);
}

TField* TnxIndexDataSet::IndexFields(int32_t aInx) const {
  // aInx is checked against IndexFieldCount before the map is indexed.
  if (aInx < 0 || aInx >= IndexFieldCount()) DatabaseError(SFieldIndexError, this);
  const int32_t no = idIndexFieldMap[static_cast<size_t>(aInx)];
  TField* field = const_cast<TnxIndexDataSet*>(this)->Fields().FieldByNumber(no);
  // When the index field has no TField, for example under persistent fields that leave it out, the
  // error names the field definition with that number, or an empty name if none matches.
  if (!field) {
    std::u16string name;
    auto& defs = const_cast<TnxIndexDataSet*>(this)->FieldDefs();
    for (int i = 0; i < defs.Count(); ++i)
      if (defs.Items(i)->FieldNo() == no) name = defs.Items(i)->Name();
    DatabaseErrorFmt(SIndexFieldMissing, {name}, this);
  }
  return field;
}

void TnxIndexDataSet::SetIndexFields(int32_t aInx, TField& aValue) { AssignField(*IndexFields(aInx), aValue); }

// ---------------------------------------------------------------- key editing

uint8_t* TnxIndexDataSet::KeyBeingEdited() const {
  // Key properties exist only while a key is being edited; otherwise DatabaseError is raised.
  if (State() != dsSetKey || !idKeyBuffer) DatabaseError(SNotEditingGerman, this);
  return idKeyBuffer;
}

bool TnxIndexDataSet::KeyExclusive() const { return keybuf::Exclusive(KeyBeingEdited()); }
void TnxIndexDataSet::SetKeyExclusive(bool aValue) { keybuf::SetExclusive(KeyBeingEdited(), aValue); }
int32_t TnxIndexDataSet::KeyFieldCount() const { return keybuf::FieldCount(KeyBeingEdited()); }
void TnxIndexDataSet::SetKeyFieldCount(int32_t aValue) { keybuf::SetFieldCount(KeyBeingEdited(), aValue); }
int32_t TnxIndexDataSet::KeyPartialLen() const { return keybuf::PartialLen(KeyBeingEdited()); }
void TnxIndexDataSet::SetKeyPartialLen(int32_t aValue) { keybuf::SetPartialLen(KeyBeingEdited(), aValue); }

void TnxIndexDataSet::BeginKeyEdit(int32_t aIndex, bool aClear) {
  CheckBrowseMode();
  idKeyBuffer = KeyBuffer(aIndex);
  idKeyBufferEditQueued = nullptr;
  // The buffer is saved to kbSaved before any clearing, so Cancel can restore it byte for byte.
  std::memcpy(KeyBuffer(kbSaved), idKeyBuffer, static_cast<size_t>(idKeyBufferSize));
  if (aClear) InitKeyBuffer(idKeyBuffer);
  SetState(dsSetKey);
  // The dataset's Modified flag starts from the buffer's own flag.
  SetModified(keybuf::Modified(idKeyBuffer));
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::Post() {
  TnxDataset::Post();
  // The base Post runs first; only a dataset still in the set-key state finishes the key edit
  // here.
  if (State() != dsSetKey) return;
  DataEvent(deCheckBrowseMode, 0);
  if (idKeyBufferEditQueued)
    EndQueuedKeyEdit(true);
  else if (idKeyBuffer)
    keybuf::SetModified(idKeyBuffer, Modified());
  SetState(dsBrowse);
  idKeyBuffer = nullptr;
  idKeyBufferEditQueued = nullptr;
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::Cancel() {
  TnxDataset::Cancel();
  if (State() != dsSetKey) return;
  DataEvent(deCheckBrowseMode, 0);
  if (idKeyBufferEditQueued)
    EndQueuedKeyEdit(false);
  else if (idKeyBuffer)
    std::memcpy(idKeyBuffer, KeyBuffer(kbSaved), static_cast<size_t>(idKeyBufferSize));
  SetState(dsBrowse);
  idKeyBuffer = nullptr;
  idKeyBufferEditQueued = nullptr;
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::SetFieldData(TField& aField, const void* aBuffer) {
  if (State() == dsSetKey) {
    const int32_t no = aField.FieldNo();
    // In the set-key state only index fields can be written, and never a field with a negative
    // number. With an empty map, as for a direct key, any field with a non-negative number passes.
    if (no < 0 || (!idIndexFieldMap.empty() &&
                   std::find(idIndexFieldMap.begin(), idIndexFieldMap.end(), no) == idIndexFieldMap.end()))
      DatabaseErrorFmt(SNotIndexField, {aField.DisplayName()}, this);
  }
  TnxDataset::SetFieldData(aField, aBuffer);
}

void TnxIndexDataSet::FillKeyBuffer(int32_t aIndex, const TVarRecArray& aValues1, const TVarRecArray& aValues2,
                                    TnxSetKeyOptions aOptions) {
  // A key that has neither a direct setter nor a field map cannot be filled.
  if (!idDirectKeySetFields && idIndexFieldMap.empty()) DatabaseError(SNoIndexActive, this);
  // The key's writes must not leave the browsing state marked as modified.
  const bool wasModified = Modified();
  TOnExit restoreModified{[this, wasModified] { SetModified(wasModified); }};
  // In the temporary set-key state, with idKeyBuffer set, field writes land in the key buffer; the
  // scope objects undo both however the method ends.
  TDataSetTempState temp(*this, dsSetKey);
  SetModified(false);
  uint8_t* buffer = KeyBuffer(aIndex);
  InitKeyBuffer(buffer);
  idKeyBuffer = buffer;
  TOnExit clear{[this] { idKeyBuffer = nullptr; }};
  if (idDirectKeySetFields) {
    (this->*idDirectKeySetFields)(aValues1, aValues2, aOptions);
    return;
  }
  int32_t count = 0;
  // Values fill the index fields in order, first array then second: shared {A} with start {B,C}
  // fills fields 0 to 2, giving count 3. More values than index fields make IndexFields throw.
  for (const TVarRecArray* values : {&aValues1, &aValues2})
    for (const TVarRec& value : *values) IndexFields(count++)->AssignValue(value);
  keybuf::SetFieldCount(buffer, count);
  keybuf::SetExclusive(buffer, (aOptions & nxSetKeyOption(skoExclusive)) != 0);
  // Modified was cleared above, so the buffer is marked only when a field write set it. With no
  // values the buffer stays unmarked, and SetCursorRange then sends no bound for it.
  keybuf::SetModified(buffer, Modified());
  int32_t partial = 0;
  // A partial match applies only when the last value given is for a string-typed field.
  if ((aOptions & nxSetKeyOption(skoPartialMatch)) && count > 0) {
    const TFieldType type = IndexFields(count - 1)->DataType();
    if (type == ftString || type == ftFixedChar || type == ftWideString) partial = nxAnyPrefixLength;
  }
  keybuf::SetPartialLen(buffer, partial);
}

void TnxIndexDataSet::CheckOneDirectValue(const TVarRecArray& aValues1, const TVarRecArray& aValues2,
                                          std::u16string_view aField) {
  // A direct key holds one value, counted across both arrays together.
  if (aValues1.size() + aValues2.size() > 1) DatabaseErrorFmt(SFieldValueError, {aField}, this);
}

void TnxIndexDataSet::SetRefNrKey(const TVarRecArray& aValues1, const TVarRecArray& aValues2, TnxSetKeyOptions) {
  CheckOneDirectValue(aValues1, aValues2, kRefNrField);
  InitKeyBuffer(idKeyBuffer);
  // With no value the buffer stays freshly initialised and unmarked.
  if (aValues1.empty() && aValues2.empty()) return;
  const TVarRec& value = aValues1.empty() ? aValues2.front() : aValues1.front();
  int64_t refNr = 0;
  if (value.VType() == vtInt64) {
    refNr = value.Ordinal();
  } else if (value.IsAnsiText()) {
    // Text and variants are parsed as numbers; an empty or null variant, and a nil pointer, leave
    // 0.
    refNr = platform::TnxVariant::FromString(nxStringToWideString(value.Ansi(), 0)).AsInt64();
  } else if (value.IsWideText()) {
    refNr = platform::TnxVariant::FromString(value.Wide()).AsInt64();
  } else if (value.VType() == vtVariant) {
    const platform::TnxVariant& variant = value.Variant();
    if (!variant.IsEmpty() && !variant.IsNull()) refNr = platform::TnxVariant::FromString(variant.AsString()).AsInt64();
  } else if (!value.IsNilPointer()) {
    // The 32-bit kind included: a reference number never fits it.
    DatabaseErrorFmt(SFieldValueError, {kRefNrField}, this);
  }
  // A reference number of 0 leaves the key unmarked, so it acts as no key. The number is stored
  // little-endian at the start of the key data.
  keybuf::SetModified(idKeyBuffer, refNr != 0);
  platform::StoreLE(keybuf::Data(idKeyBuffer), refNr);
}

void TnxIndexDataSet::SetTokenKey(const TVarRecArray& aValues1, const TVarRecArray& aValues2,
                                  TnxSetKeyOptions aOptions) {
  CheckOneDirectValue(aValues1, aValues2, kTokenField);
  InitKeyBuffer(idKeyBuffer);
  if (aValues1.empty() && aValues2.empty()) return;
  const TVarRec& value = aValues1.empty() ? aValues2.front() : aValues1.front();
  std::u16string token;
  if (value.VType() == vtInteger) {
    // An integer is stored as its text form.
    token = platform::TnxVariant::FromInteger(static_cast<int32_t>(value.Ordinal())).AsString();
  } else if (value.IsAnsiText()) {
    token = nxStringToWideString(value.Ansi(), 0);
  } else if (value.IsWideText()) {
    token = value.Wide();
  } else if (value.VType() == vtVariant) {
    const platform::TnxVariant& variant = value.Variant();
    if (!variant.IsEmpty() && !variant.IsNull()) token = variant.AsString();
  } else if (!value.IsNilPointer()) {
    DatabaseErrorFmt(SFieldValueError, {kTokenField}, this);
  }
  // The length is capped at idIndexKeySize/2 - 1 characters, leaving 2 bytes for the length prefix
  // and 2 per character. A 42-byte key takes 20 characters (2 + 40 = 42); a key under 4 bytes
  // takes none.
  size_t length = std::min<size_t>(token.size(), static_cast<size_t>(std::max(idIndexKeySize / 2 - 1, 0)));
  // Half a surrogate pair is no character: the pair goes whole or not at all.
  if (length > 0 && token[length - 1] >= 0xD800 && token[length - 1] <= 0xDBFF) --length;
  // An empty token leaves the key unmarked, with no field count or options.
  keybuf::SetModified(idKeyBuffer, length > 0);
  if (length == 0) return;
  keybuf::SetFieldCount(idKeyBuffer, 1);
  uint8_t* data = keybuf::Data(idKeyBuffer);
  platform::StoreLE(data, static_cast<uint16_t>(length));
  for (size_t i = 0; i < length; ++i) platform::StoreLE(data + 2 + 2 * i, static_cast<uint16_t>(token[i]));
  keybuf::SetExclusive(idKeyBuffer, (aOptions & nxSetKeyOption(skoExclusive)) != 0);
  if (aOptions & nxSetKeyOption(skoPartialMatch)) keybuf::SetPartialLen(idKeyBuffer, nxAnyPrefixLength);
}

// ---------------------------------------------------------------- searches

uint32_t TnxIndexDataSet::RecordForKeySearch(const uint8_t* aKeyBuffer, TRecordBuffer aData) {
  auto* key = const_cast<uint8_t*>(keybuf::Data(aKeyBuffer));
  // The field count and partial length sent come from the buffer itself; a direct key sends its
  // raw bytes.
  const int32_t count = SentFieldCount(aKeyBuffer);
  const int32_t partial = keybuf::PartialLen(aKeyBuffer);
  uint32_t result =
      dsAbstractCursor->RecordGetForKey(count, partial, idIndexDirectKey, key, aData, !dsFlipOrder, true);
  // Each time-out asks the handler; a test's handler ends the loop.
  while (result == nxeFilterTimeout && !DoServerFilterTimeout())
    result = dsAbstractCursor->RecordGetForKey(count, partial, idIndexDirectKey, key, aData, !dsFlipOrder, false);
  return result;
}

bool TnxIndexDataSet::GotoKey() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  uint32_t result = 0;
  {
    // AfterKeySearch and the clearing of dsInsideScroll run even when the search throws.
    TOnExit after{[this] {
      AfterKeySearch();
      dsInsideScroll = false;
    }};
    BeforeKeySearch();
    // Under reduction, the record fetch that follows a found key is announced, and the option is
    // taken off when the scope ends.
    TCursorOptionsScope options(
        ClientMessageReduction() ? dsAbstractCursor.get() : nullptr,
        nxCursorOption(acoRecordGetForKeyFollowedByRecordGet), nxCursorOption(acoRecordGetForKeyFollowedByRecordGet));
    result = RecordForKeySearch(KeyBuffer(kbLookup), nullptr);
  }
  // Not found is an answer, not an error: it returns false without the after-scroll event. Every
  // other failure throws.
  if (result != 0 && result != nxeRecordNotFound) Check(result);
  if (result != 0) {
    dsInOperation = dioNone;
    return false;
  }
  // The found record is centred in the window.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

void TnxIndexDataSet::GotoNearest() {
  CheckBiDirectional();
  CheckBrowseMode();
  CursorPosChanged();
  // A write-only dataset does not search.
  if (dsInternalWriteOnly) return;
  const uint8_t* buffer = KeyBuffer(kbLookup);
  const bool exclusive = keybuf::Exclusive(buffer);
  // Normally an exclusive key seeks the next greater key and an inclusive one greater or equal;
  // with the order flipped both become smaller.
  const TnxSearchKeyAction action =
      dsFlipOrder ? (exclusive ? skaSmaller : skaSmallerEqual) : (exclusive ? skaGreater : skaGreaterEqual);
  uint32_t result = 0;
  {
    TOnExit after{[this] { AfterKeySearch(); }};
    BeforeKeySearch();
    TCursorOptionsScope options(ClientMessageReduction() ? dsAbstractCursor.get() : nullptr,
                                nxCursorOption(acoSetToKeyFollowedBySync), nxCursorOption(acoSetToKeyFollowedBySync));
    result = dsAbstractCursor->SetToKey(action, SentFieldCount(buffer), keybuf::PartialLen(buffer), idIndexDirectKey,
                                        const_cast<uint8_t*>(keybuf::Data(buffer)));
    // After a declined time-out the search is not repeated; the record at the cursor is read in
    // the dataset's order instead.
    if (result == nxeFilterTimeout && !DoServerFilterTimeout())
      result = CursorGetRecord(dsFlipOrder, nxltNoLock, nullptr);
  }
  Check(result);
  Resync(rmCenter);
}

void TnxIndexDataSet::GotoNearestBackward() {
  // Flipping toggles the flag and keeps the cursor's flip option in step. The TOnExit flips back
  // even when GotoNearest throws.
  auto flip = [this] {
    dsFlipOrder = !dsFlipOrder;
    if (!dsAbstractCursor) return;
    if (dsFlipOrder)
      dsAbstractCursor->AddCursorOption(acoFlipOrder);
    else
      dsAbstractCursor->RemoveCursorOption(acoFlipOrder);
  };
  flip();
  TOnExit back{flip};
  GotoNearest();
}

bool TnxIndexDataSet::FindKey(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  // The lookup buffer is filled from the values before the search reads it.
  FillKeyBuffer(kbLookup, aKeyValues, {}, aOptions);
  return GotoKey();
}

void TnxIndexDataSet::FindNearest(const TVarRecArray& aKeyValues, TnxSetKeyOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  FillKeyBuffer(kbLookup, aKeyValues, {}, aOptions);
  GotoNearest();
}

// ---------------------------------------------------------------- ranges

void TnxIndexDataSet::SetRange(const TVarRecArray& aStartValues, const TVarRecArray& aEndValues,
                               TnxSetKeyOptions aStartOptions, TnxSetKeyOptions aEndOptions) {
  CheckBrowseMode();
  // Both ends are filled before one range call. An empty array leaves its end unmarked, which
  // means no bound on that side.
  FillKeyBuffer(kbRangeStart, aStartValues, {}, aStartOptions);
  FillKeyBuffer(kbRangeEnd, aEndValues, {}, aEndOptions);
  ApplyRange();
}

void TnxIndexDataSet::SetRangeShared(const TVarRecArray& aSharedValue, const TVarRecArray& aStartValues,
                                     const TVarRecArray& aEndValues, TnxSetKeyOptions aStartOptions,
                                     TnxSetKeyOptions aEndOptions) {
  CheckBrowseMode();
  FillKeyBuffer(kbRangeStart, aSharedValue, aStartValues, aStartOptions);
  FillKeyBuffer(kbRangeEnd, aSharedValue, aEndValues, aEndOptions);
  ApplyRange();
}

void TnxIndexDataSet::ApplyRange() {
  CheckBrowseMode();
  // The dataset goes to its first record only when the range actually changed.
  if (SetCursorRange(true)) First();
}

bool TnxIndexDataSet::SetCursorRange(bool aFirst) {
  if (dsInternalWriteOnly) return false;
  const auto size = static_cast<size_t>(idKeyBufferSize);
  // Pending ends identical to the ends in force mean the cursor already has this range, so no
  // request is made.
  if (std::memcmp(KeyBuffer(kbRangeStart), KeyBuffer(kbRangeStartInForce), size) == 0 &&
      std::memcmp(KeyBuffer(kbRangeEnd), KeyBuffer(kbRangeEndInForce), size) == 0)
    return false;
  uint8_t* start = KeyBuffer(kbRangeStart);
  uint8_t* end = KeyBuffer(kbRangeEnd);
  // In flipped order the start and end trade places, since the cursor walks the index backwards.
  if (dsFlipOrder) std::swap(start, end);
  TnxAbstractCursorOptions options = 0;
  // Without reduction the cursor is always told that a move to the beginning follows. Under
  // reduction a following fetch is announced only with no block read and a first to come; then the
  // open's first-fetch flag is set again for a just-opened cursor.
  if (!ClientMessageReduction()) {
    options = nxCursorOption(acoRangeSetFollowedBySetToBegin);
  } else if (dsBlockReadSize <= 0 && aFirst) {
    options = nxCursorOption(acoRangeSetFollowedByRecordGetNext) | nxCursorOption(acoRangeSetFollowedBySetToBegin);
    if (HasInternalState(disJustOpenedCursor)) IncludeState(disFirstRecordGetNextPriorAfterOpen);
  }
  {
    // Both announcing options are taken off when the scope ends, whichever were set.
    TCursorOptionsScope scope(
        dsAbstractCursor.get(), options,
        nxCursorOption(acoRangeSetFollowedByRecordGetNext) | nxCursorOption(acoRangeSetFollowedBySetToBegin));
    Check(dsAbstractCursor->RangeSet(
        SentFieldCount(start), keybuf::PartialLen(start), idIndexDirectKey,
        keybuf::Modified(start) ? keybuf::Data(start) : nullptr, !keybuf::Exclusive(start), SentFieldCount(end),
        keybuf::PartialLen(end), idIndexDirectKey, keybuf::Modified(end) ? keybuf::Data(end) : nullptr,
        !keybuf::Exclusive(end)));
  }
  // Only after success do the pending ends become the ends in force, so a failed set is retried
  // next time.
  std::memcpy(KeyBuffer(kbRangeStartInForce), KeyBuffer(kbRangeStart), size);
  std::memcpy(KeyBuffer(kbRangeEndInForce), KeyBuffer(kbRangeEnd), size);
  AfterCloseCursor();
  return true;
}

bool TnxIndexDataSet::ResetCursorRange(bool aSync) {
  // Nothing is done when write-only, before the buffers exist, or when neither end in force is
  // marked.
  if (dsInternalWriteOnly || !KeyBuffer(kbRangeStartInForce)) return false;
  if (!keybuf::Modified(KeyBuffer(kbRangeStartInForce)) && !keybuf::Modified(KeyBuffer(kbRangeEndInForce)))
    return false;
  {
    const TnxAbstractCursorOptions options =
        aSync && ClientMessageReduction() ? nxCursorOption(acoRangeResetFollowedBySync) : 0;
    TCursorOptionsScope scope(dsAbstractCursor.get(), options, options);
    Check(dsAbstractCursor->RangeReset());
  }
  // Clearing the ends in force makes the next SetCursorRange compare against no range.
  InitKeyBuffer(KeyBuffer(kbRangeStartInForce));
  InitKeyBuffer(KeyBuffer(kbRangeEndInForce));
  AfterCloseCursor();
  return true;
}

void TnxIndexDataSet::CancelRange() {
  CheckBrowseMode();
  if (ClientMessageReduction()) {
    // Under reduction nothing happens without a range, and with block read the range is reset and
    // the block read restarted instead of resyncing.
    if (dsWriteOnly || !HasActiveRange()) return;
    if (dsBlockReadSize > 0) {
      ResetCursorRange(false);
      BlockReadRestart();
      return;
    }
  }
  UpdateCursorPos();
  // The position is saved before the reset, and the window is resynced only if a range was
  // actually removed.
  if (ResetCursorRange(true)) Resync(0);
}

bool TnxIndexDataSet::HasActiveRangeStart() const noexcept {
  // False before the buffers exist, while inactive, or when that end in force is unmarked.
  const uint8_t* buffer = KeyBufferBytes(kbRangeStartInForce);
  return Active() && buffer && keybuf::Modified(buffer);
}

bool TnxIndexDataSet::HasActiveRangeEnd() const noexcept {
  const uint8_t* buffer = KeyBufferBytes(kbRangeEndInForce);
  return Active() && buffer && keybuf::Modified(buffer);
}

// ---------------------------------------------------------------- master link

void TnxIndexDataSet::SetMasterSource(TDataSource* aValue) {
  // A source whose dataset follows this one, however many links away.
  const TDataSet* follower = aValue ? aValue->DataSet() : nullptr;
  // The loop walks from the new source's dataset through each dataset's own source and throws on
  // reaching this one. It stops at a dataset without a source, or after 1000 links.
  for (int32_t guard = 0; follower && guard < 1000; ++guard) {
    if (follower == this) throw EnxDatabaseError(this, SCircularMasterLink, {aValue->Name()});
    const TDataSource* master = follower->GetDataSource();
    follower = master ? master->DataSet() : nullptr;
  }
  idMasterLink->SetDataSource(aValue);
}

void TnxIndexDataSet::MasterRangeKeys() {
  const std::vector<TField*>& masterFields = idMasterLink->Fields();
  {
    const bool wasModified = Modified();
    TOnExit restoreModified{[this, wasModified] { SetModified(wasModified); }};
    // The start buffer is built in the temporary set-key state, always marked, with one field per
    // master field. The Modified flag and idKeyBuffer are restored however this ends.
    TDataSetTempState temp(*this, dsSetKey);
    uint8_t* buffer = KeyBuffer(kbRangeStart);
    idKeyBuffer = buffer;
    TOnExit clear{[this] { idKeyBuffer = nullptr; }};
    InitKeyBuffer(buffer);
    keybuf::SetModified(buffer, true);
    for (size_t i = 0; i < masterFields.size(); ++i)
      AssignField(*IndexFields(static_cast<int32_t>(i)), *masterFields[i]);
    keybuf::SetFieldCount(buffer, static_cast<int32_t>(masterFields.size()));
  }
  // The end is a copy of the start, so the range matches the master values exactly: a master value
  // 7 on one field gives start = end = (7), which keeps only records whose first index field is 7.
  std::memcpy(KeyBuffer(kbRangeEnd), KeyBuffer(kbRangeStart), static_cast<size_t>(idKeyBufferSize));
}

void TnxIndexDataSet::MasterChanged() {
  CheckBrowseMode();
  // The range is rebuilt from the current master values, and the dataset goes to its first record
  // only if the range changed.
  MasterRangeKeys();
  ApplyRange();
}

void TnxIndexDataSet::MasterDisabled() { CancelRange(); }

// Returns whether a range was set and leaves the positioning to the caller.
bool TnxIndexDataSet::ApplyMasterRange(bool aFirst) {
  if (!idMasterLink->Active() || idMasterLink->Fields().empty()) return false;
  MasterRangeKeys();
  return SetCursorRange(aFirst);
}

void TnxIndexDataSet::DoOnNewRecord() {
  // The master values are copied into the leading index fields before the base new-record handling
  // runs, so a new detail record falls inside the master's range.
  if (idMasterLink->Active()) {
    const std::vector<TField*>& masterFields = idMasterLink->Fields();
    for (size_t i = 0; i < masterFields.size(); ++i)
      AssignField(*IndexFields(static_cast<int32_t>(i)), *masterFields[i]);
  }
  TnxDataset::DoOnNewRecord();
}

}  // namespace revurov
