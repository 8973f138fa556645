/*
 * Implements a client dataset that joins a framework TDataSet to an engine cursor, reached through
 * a TnxCursor component, a database and a session. Opening resolves the alias database, activates
 * the cursor, loads the table dictionary and builds per-field mappers that convert between engine
 * record bytes and framework field buffers. Each record buffer holds the engine record, then the
 * bookmark, the calculated fields and a five-byte info area. Records are fetched one at a time or,
 * with client message reduction on a remote cursor, in batches whose entries are bounds-checked
 * before copying. Before and after hooks record the running operation so that positioning calls
 * can chain cursor options.
 */
#include "client/dataset.h"

#include "client/blob_stream.h"
#include "client/dataset_blob_fields.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>

#include "client/blob_stream.h"
#include "client/cursor.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_fields.h"
#include "client/dataset_scopes.h"
#include "client/session.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/default_value_engines.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "dictionary/shared_infos.h"
#include "dictionary/validation_engines.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_session.h"
#include "lowlevel/components/component.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {
constexpr char16_t SDatasetNoActiveBuffer[] = u"Could not retrieve the active buffer";
constexpr char16_t SDataSetEditing[] = u"DataSet in editing mode";
constexpr char16_t SCannotOpenDatabase[] = u"DataSet cannot open its database";
constexpr char16_t SCursorSuffix[] = u"_Cursor";
constexpr char16_t SKeyInBlockRead[] =
    u"KeyAsVariant is not supported in BlockRead mode without specifying gboBookmarks in BlockReadOptions";
// Bytes 0 to 3 of the area at dsOffsetRecInfos are cleared on each fetch and init; byte 4 holds
// the bookmark flag.
constexpr int32_t kRecInfoSize = 5;  // zero word, bookmark flag

// Codes 10240 through 10495 inclusive count as lock errors; GetRecord raises them even when the
// caller asked for no check.
bool IsLockError(uint32_t aCode) noexcept { return aCode >= 10240 && aCode <= 10495; }
}  // namespace

// The cursor component exists before the body runs. While the owner is loading, session and
// database are resolved later, in Loaded.
TnxDataset::TnxDataset(platform::TComponent* aOwner) : TDataSet(aOwner), dsCursor(new TnxCursor(this)) {
  if (IsLoading()) return;
  try {
    CheckSessionAndDatabase();
  } catch (...) {
    // The cursor component goes with the failed construction; it must not
    // call back into a dataset that never was.
    dsCursor->DetachDataSet();
    throw;
  }
}

TnxDataset::~TnxDataset() {
  // A dataset deleted without Free skipped its closing step; the cursor
  // component must not call back into it while it goes.
  dsCursor->DetachDataSet();
  dsCursor.reset();
  nxReleaseSpecialFieldsInfo(dsSFI);
}

// Blob streams are detached while the record buffers they read still exist. The cursor is detached
// after the framework's step.
void TnxDataset::BeforeDestruction() {
  DetachBlobStreams();
  TDataSet::BeforeDestruction();
  dsCursor->DetachDataSet();
}

// ---- wiring ----

void TnxDataset::ForgetSession() noexcept {
  // The free-notification registration is dropped before the session is forgotten, so a later free
  // of that session is not reported here.
  if (dsSession) RemoveFreeNotification(dsSession);
  dsSession = nullptr;
}

// Setting the same session again does nothing; null only forgets the current one. The free
// notification moves with the session.
void TnxDataset::UseSession(TnxBaseSession* aValue) {
  if (aValue == dsSession) return;
  ForgetSession();
  dsSession = aValue;
  if (dsSession) FreeNotification(dsSession);
}

// A database's session wins and is adopted into dsSession on the way, so the two stay in step.
// Without a database session, the dataset's own session, possibly null, is returned.
TnxBaseSession* TnxDataset::GetSession() {
  if (TnxDatabase* database = dsCursor->Database()) {
    if (database->Session() && database->Session() != dsSession) UseSession(database->Session());
    if (database->Session()) return database->Session();
  }
  return dsSession;
}

// When the current database already belongs to aValue, only the tracking changes, even while
// active. Otherwise the dataset must be inactive and its database is replaced.
void TnxDataset::SetSession(TnxBaseSession* aValue) {
  TnxDatabase* database = dsCursor->Database();
  if (database && database->Session() == aValue) {
    UseSession(aValue);
    return;
  }
  CheckInactive();
  if (database && database->Session() != aValue) {
    // These two lines must stay in this order: next reads the alias as it was, before it is
    // replaced by the old implicit database's alias. With no alias and a session, that session's
    // default database takes over.
    TnxDatabase* next = dsAliasName.empty() && aValue ? aValue->DefaultDatabase() : nullptr;
    dsAliasName = database->Implicit() ? database->AliasName() : std::u16string();
    dsCursor->SetDatabase(next);
  }
  UseSession(aValue);
  DataEvent(dePropertyChange, 0);
}

TnxDatabase* TnxDataset::GetDatabase() {
  AttachAliasDatabase();
  return dsCursor->Database();
}

// The cursor's database is cleared before the alias and new database are set, so the cursor never
// holds the old database with the new alias. An implicit database keeps its alias; an explicit one
// clears it, which DatabaseStored reads. Setting null keeps the old database's session as the
// dataset's own.
void TnxDataset::SetDatabase(TnxDatabase* aValue) {
  TnxDatabase* old = dsCursor->Database();
  if (aValue == old) return;
  CheckInactive();
  if (aValue) {
    UseSession(aValue->Session());
    dsCursor->SetDatabase(nullptr);
    dsAliasName = aValue->Implicit() ? aValue->AliasName() : std::u16string();
    dsCursor->SetDatabase(aValue);
  } else {
    if (old && old->Session()) UseSession(old->Session());
    dsCursor->SetDatabase(nullptr);
    dsAliasName.clear();
  }
  DataEvent(dePropertyChange, 0);
}

// The input is trimmed. A change of ASCII case only takes the new spelling, with no inactive check
// and no event. SetDatabase(nullptr) also clears dsAliasName, so the assignment must come after
// it. AttachAliasDatabase resolves the alias later.
void TnxDataset::SetAliasName(std::u16string_view aValue) {
  const std::u16string_view v = platform::Trim(aValue);
  if (platform::AsciiSameText(v, dsAliasName)) {
    dsAliasName = v;
    return;
  }
  CheckInactive();
  if (!v.empty()) SetDatabase(nullptr);
  dsAliasName = v;
  DataEvent(dePropertyChange, 0);
}

// The alias is resolved lazily. Nothing happens without an alias or a session, or when the current
// database already has that alias (ASCII case-insensitive). Otherwise the session supplies an
// implicit database for it.
void TnxDataset::AttachAliasDatabase() {
  if (dsAliasName.empty()) return;
  TnxBaseSession* session = GetSession();
  if (!session) return;
  TnxDatabase* database = dsCursor->Database();
  if (database && platform::AsciiSameText(database->AliasName(), dsAliasName)) return;
  dsCursor->SetDatabase(session->GetImplicitDatabase(dsAliasName, true));
}

void TnxDataset::RaiseCannotOpenDatabase() const { throw EnxDatabaseError(this, SCannotOpenDatabase); }

// Falls back to the default session and then, when no alias names a database, to that session's
// default database. An existing database is kept.
void TnxDataset::CheckSessionAndDatabase() {
  if (!dsSession) UseSession(TnxBaseSession::DefaultSession());
  if (dsAliasName.empty() && dsSession && !dsCursor->Database() && dsSession->DefaultDatabase())
    dsCursor->SetDatabase(dsSession->DefaultDatabase());
}

// The database reference is stored only when it was set directly: no alias and a non-implicit
// database.
bool TnxDataset::DatabaseStored() const {
  const TnxDatabase* database = dsCursor->Database();
  return dsAliasName.empty() && database && !database->Implicit();
}

// The session is stored only when no explicit database carries it.
bool TnxDataset::SessionStored() const {
  const TnxDatabase* database = dsCursor->Database();
  return dsSession && !(database && !database->Implicit());
}

// The cursor component is renamed in step, e.g. Orders gives Orders_Cursor.
void TnxDataset::SetName(std::u16string aName) {
  TDataSet::SetName(aName);
  dsCursor->SetName(aName + SCursorSuffix);
}

// Reacts only to the removal of the tracked session. A close that raises is handled in place at
// design time. At run time the error is held and rethrown after the session is dropped, and the
// database too if the close went through.
void TnxDataset::Notification(platform::TComponent* aComponent, platform::TOperation aOperation) {
  TDataSet::Notification(aComponent, aOperation);
  if (aOperation != platform::opRemove || !aComponent || aComponent != dsSession) return;
  std::exception_ptr failure;
  try {
    SetActive(false);
  } catch (...) {
    if (IsDesigning())
      InternalHandleException();
    else
      failure = std::current_exception();
  }
  // The session goes whatever closing raised: nothing may point at it.
  dsSession = nullptr;
  if (!Active()) dsCursor->SetDatabase(nullptr);
  if (failure) std::rethrow_exception(failure);
}

// After streaming, session and database are resolved. The dataset is then opened if the stored
// flag for the current mode (design or run time) asks for it. An open failure at design time is
// handled, not thrown.
void TnxDataset::Loaded() {
  TDataSet::Loaded();
  CheckSessionAndDatabase();
  const bool wanted = IsDesigning() ? dsActiveDesigntime : dsActiveRuntime;
  if (Active() || !wanted) return;
  try {
    SetActive(true);
  } catch (...) {
    if (!IsDesigning()) throw;
    InternalHandleException();
  }
}

// ---- Active ----

void TnxDataset::StoreActive() noexcept {
  // During loading the streamed flags are left as read.
  if (IsLoading()) return;
  if (IsDesigning())
    dsActiveDesigntime = Active();
  else
    dsActiveRuntime = Active();
}

// The Reset guard runs on every exit, including the early return and a thrown open, so the
// deactivating and in-scroll flags never stay set and the stored flag follows the outcome. A
// pending edit or insert is cancelled before closing. A failed activation runs
// CloseAfterFailedFill before the error goes on.
void TnxDataset::SetActive(bool aValue) {
  if (IsLoading()) {
    TDataSet::SetActive(aValue);
    return;
  }
  struct Reset {
    TnxDataset& ds;
    ~Reset() {
      ds.dsDeactivating = false;
      ds.dsInsideScroll = false;
      ds.StoreActive();
    }
  } reset{*this};
  if (!aValue && Active()) {
    dsDeactivating = true;
    // Closing from inside a forward-only scroll would pull the window from
    // under the scroll still running: the records go, the dataset stays.
    if (dsInsideScroll && IsUniDirectional()) {
      ClearBuffers();
      return;
    }
    if (State() == dsEdit || State() == dsInsert) Cancel();
  }
  dsFillFailedOnOpen = false;
  try {
    TDataSet::SetActive(aValue);
  } catch (...) {
    CloseAfterFailedFill();
    throw;
  }
}

// The run-time flag is always stored but applied only at run time outside loading; Loaded applies
// it after streaming. SetActiveDesigntime does the same for design time.
void TnxDataset::SetActiveRuntime(bool aValue) {
  dsActiveRuntime = aValue;
  if (!IsDesigning() && !IsLoading()) SetActive(aValue);
}

void TnxDataset::SetActiveDesigntime(bool aValue) {
  dsActiveDesigntime = aValue;
  if (IsDesigning() && !IsLoading()) SetActive(aValue);
}

// On a state change the active flag is stored first, the framework acts, and then a delayed open
// fill runs. Entering edit copies the active record into dsOldValuesBuffer, which
// GetActiveRecordBuffer hands out in dsOldValue state; any other state frees it. Batch-append
// blobs are kept only while inserting.
void TnxDataset::DataEvent(TDataEvent aEvent, intptr_t aInfo) {
  if (aEvent == deUpdateState) StoreActive();
  TDataSet::DataEvent(aEvent, aInfo);
  if (aEvent != deUpdateState) return;
  FillDelayedOnOpen();
  if (State() == dsEdit && ActiveBuffer()) {
    // The record as it was when editing began.
    if (!dsOldValuesBuffer) dsOldValuesBuffer = AllocRecordBuffer();
    // The whole buffer is copied, bookmark and calculated fields included, not just the engine
    // record.
    std::memcpy(dsOldValuesBuffer, ActiveBuffer(), static_cast<size_t>(dsRecordBufferSize));
  } else if (dsOldValuesBuffer) {
    FreeRecordBuffer(dsOldValuesBuffer);
  }
  if (State() != dsInsert) FreeBatchAppendBlobs();
}

namespace {

// A read-ahead batch never asks for more than this many bytes.
constexpr int32_t kReadAheadCutoffSize = 0xA00000;

}  // namespace

void TnxDataset::BeforeOperation(TnxDataSetInOperation aOperation) noexcept { dsInOperation = aOperation; }

// Ends what BeforeOperation began: the operation and the insert-success flag are cleared and,
// unless told not to, the chained options left on the cursor are removed. DoAfterClose passes
// false.
void TnxDataset::AfterOperation(bool aRemoveChainedOptions) noexcept {
  ExcludeState(dsiInsertSuccessful);
  dsInOperation = dioNone;
  if (aRemoveChainedOptions && dsAbstractCursor) dsAbstractCursor->RemoveCursorOptions(kChainedOptions);
}

void TnxDataset::RemoveChainedCursorOptions() noexcept {
  if (dsAbstractCursor) dsAbstractCursor->RemoveCursorOptions(kChainedOptions);
}

// Each before hook records its operation in dsInOperation. Cancel, close and delete detach open
// blob streams; edit, insert, post, refresh and scroll instead require none to be open.
void TnxDataset::DoBeforeCancel() {
  DetachBlobStreams();
  ExcludeState(dsiInsertSuccessful);
  TDataSet::DoBeforeCancel();
  BeforeOperation(dioCancel);
}

void TnxDataset::DoBeforeClose() {
  DetachBlobStreams();
  ExcludeState(dsiInsertSuccessful);
  TDataSet::DoBeforeClose();
  BeforeOperation(dioClose);
}

void TnxDataset::DoBeforeDelete() {
  DetachBlobStreams();
  ExcludeState(dsiInsertSuccessful);
  TDataSet::DoBeforeDelete();
  BeforeOperation(dioDelete);
}

void TnxDataset::DoBeforeEdit() {
  CheckNoBlobStreams();
  ExcludeState(dsiInsertSuccessful);
  TDataSet::DoBeforeEdit();
  BeforeOperation(dioEdit);
}

void TnxDataset::DoBeforeInsert() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
  ExcludeState(dsiInsertSuccessful);
  BeforeOperation(dioInsert);
}

void TnxDataset::DoBeforePost() {
  CheckNoBlobStreams();
  ExcludeState(dsiInsertSuccessful);
  TDataSet::DoBeforePost();
  BeforeOperation(dioPost);
}

void TnxDataset::DoBeforeRefresh() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
  BeforeOperation(dioRefresh);
  // With message reduction the refresh's set-to-bookmark is flagged to be followed by a sync on
  // the cursor.
  if (ClientMessageReduction() && dsAbstractCursor)
    dsAbstractCursor->AddCursorOption(acoSetToBookmarkFollowedBySync);
}

void TnxDataset::DoBeforeScroll() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeScroll();
  // A scroll caused by a cancel keeps dioCancel as the operation. dsInsideScroll stays set until
  // DoAfterScroll or SetActive's guard clears it; SetActive reads it for forward-only datasets.
  if (dsInOperation != dioCancel) BeforeOperation(dioScroll);
  dsInsideScroll = true;
}

void TnxDataset::DoAfterOpen() {
  // Write-only mode is copied only now, replacing the flag InternalOpen set for block reading;
  // re-applying a positive block-read size starts block reading once the open is complete.
  dsInternalWriteOnly = dsWriteOnly;
  AfterOperation(true);
  if (dsBlockReadSize > 0) SetBlockReadSize(dsBlockReadSize);
  TDataSet::DoAfterOpen();
}

void TnxDataset::DoAfterCancel() {
  AfterOperation(true);
  TDataSet::DoAfterCancel();
}

void TnxDataset::DoAfterClose() {
  AfterOperation(false);
  TDataSet::DoAfterClose();
}

void TnxDataset::DoAfterDelete() {
  AfterOperation(true);
  TDataSet::DoAfterDelete();
}

void TnxDataset::DoAfterEdit() {
  AfterOperation(true);
  TDataSet::DoAfterEdit();
}

void TnxDataset::DoAfterInsert() {
  AfterOperation(true);
  TDataSet::DoAfterInsert();
}

void TnxDataset::DoAfterPost() {
  AfterOperation(true);
  TDataSet::DoAfterPost();
}

void TnxDataset::DoAfterRefresh() {
  AfterOperation(true);
  TDataSet::DoAfterRefresh();
}

void TnxDataset::DoAfterScroll() {
  AfterOperation(true);
  dsInsideScroll = false;
  TDataSet::DoAfterScroll();
}

// ---- timeouts ----

void TnxDataset::SetTimeout(int32_t aValue) {
  // Only a change reaches the open cursor.
  if (aValue == dsTimeout) return;
  dsTimeout = aValue;
  ApplyTimeout();
}

// A negative timeout means inherit: from the database, else the session, else the component
// default. E.g. -1 with a database giving 5000 yields 5000.
uint32_t TnxDataset::GetEffectiveTimeout() {
  if (dsTimeout >= 0) return static_cast<uint32_t>(dsTimeout);
  if (TnxDatabase* database = dsCursor->Database()) return database->GetEffectiveTimeout();
  if (TnxBaseSession* session = GetSession()) return session->GetEffectiveTimeout();
  return nxDefaultComponentTimeout;
}

void TnxDataset::ApplyTimeout() {
  // Only an active dataset with a cursor gets the value.
  if (Active() && dsAbstractCursor) dsAbstractCursor->SetTimeout(GetEffectiveTimeout());
}

bool TnxDataset::ClientMessageReduction() const noexcept {
  // Needs the client feature switched on and the dataset not opting out.
  return nxClientFeatureOn(cfMessageReduction) && !(dsOptions & nxDataSetOption(dsoDisableClientMessageReduction));
}

void TnxDataset::Check(uint32_t aResult) const {
  // Any nonzero engine result becomes an EnxDatabaseError naming this dataset; zero passes.
  if (aResult != 0) throw EnxDatabaseError(this, aResult);
}

// ---- options ----

void TnxDataset::SetOptions(TnxDataSetOptions aValue) {
  // Works on the changed bits. Toggling optimistic locks is refused while a record is edited,
  // inserted or keyed. The key-as-variant option needs an inactive dataset because CreateFields
  // adds that field. The precache option is mirrored to an open cursor; LoadDictionary applies it
  // on the next open.
  const TnxDataSetOptions changed = dsOptions ^ aValue;
  if (!changed) return;
  if (changed & nxDataSetOption(dsoOptimisticLocks)) {
    const TDataSetState state = State();
    if (state == dsEdit || state == dsInsert || state == dsSetKey) throw EnxDatabaseError(this, SDataSetEditing);
  }
  if (changed & nxDataSetOption(dsoAddKeyAsVariantField)) CheckInactive();
  dsOptions = aValue;
  if (dsAbstractCursor && (changed & nxDataSetOption(dsoPreCacheMarkedBlobs))) {
    if (dsOptions & nxDataSetOption(dsoPreCacheMarkedBlobs))
      dsAbstractCursor->AddCursorOption(acoPreCacheMarkedBlobs);
    else
      dsAbstractCursor->RemoveCursorOption(acoPreCacheMarkedBlobs);
  }
}

// Reports whether the option set actually changed, e.g. adding an option that is already set
// returns false.
bool TnxDataset::AddDataSetOptions(TnxDataSetOptions aOptions) {
  const TnxDataSetOptions old = dsOptions;
  SetOptions(old | aOptions);
  return dsOptions != old;
}

bool TnxDataset::RemoveDataSetOptions(TnxDataSetOptions aOptions) {
  const TnxDataSetOptions old = dsOptions;
  SetOptions(old & static_cast<TnxDataSetOptions>(~aOptions));
  return dsOptions != old;
}

bool TnxDataset::AddDataSetOption(TnxDataSetOption aOption) { return AddDataSetOptions(nxDataSetOption(aOption)); }

bool TnxDataset::RemoveDataSetOption(TnxDataSetOption aOption) {
  return RemoveDataSetOptions(nxDataSetOption(aOption));
}

std::u16string TnxDataset::Version() const {
  return platform::Format(u"%5.4f %s", {4.7501, nxBuildDescription});
}

// ---- layout ----

void TnxDataset::CreateFieldMappers() {
  // All five tables are indexed by 1-based field number, so slot 0 is unused and each has
  // FieldCount()+1 entries; three fields use indexes 1..3. GetMapperForDescriptor fills the two
  // conversion entries by reference. dsMappers holds raw pointers while dsMapperList owns the
  // mappers. A descriptor without a mapper leaves a null entry, which BindDataFields skips.
  FreeFieldMappers();
  const int32_t count = dsFieldsDescriptor->FieldCount();
  const size_t n = static_cast<size_t>(count) + 1;
  dsMapperZirezToVcl.assign(n, {});
  dsMapperVclToZirez.assign(n, {});
  dsMapperFieldOffset.assign(n, 0);
  dsMapperFieldLength.assign(n, 0);
  dsMappers.assign(n, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    TnxFieldDescriptor& fd = *dsFieldsDescriptor->FieldDescriptor(i);
    const size_t no = static_cast<size_t>(i) + 1;
    std::unique_ptr<TnxBaseVclFieldMapper> mapper =
        TnxBaseVclFieldMapper::GetMapperForDescriptor(fd, dsMapperZirezToVcl[no], dsMapperVclToZirez[no]);
    dsMappers[no] = mapper.get();
    if (mapper) dsMapperList.push_back(std::move(mapper));
    dsMapperFieldOffset[no] = fd.Offset();
    dsMapperFieldLength[no] = fd.Length();
  }
}

// The pointer table is cleared together with the owning list, so no pointer outlives its mapper.
void TnxDataset::FreeFieldMappers() noexcept {
  dsMapperZirezToVcl.clear();
  dsMapperVclToZirez.clear();
  dsMapperFieldOffset.clear();
  dsMapperFieldLength.clear();
  dsMappers.clear();
  dsMapperList.clear();
}

void TnxDataset::CalcRecordLayout() {
  // Layout: engine record, bookmark, calculated fields, info bytes. E.g. a record of 100, a
  // bookmark of 20 and calc 16 give the bookmark at 100, calc at 120, infos at 136 and a 141-byte
  // buffer from a pool of that size. This needs the bookmark size and field binding done first.
  dsOffsetBookmark = dsRecordLength;
  dsOffsetCalcFlds = dsOffsetBookmark + FBookmarkSize;
  dsOffsetRecInfos = dsOffsetCalcFlds + FCalcFieldsSize;
  dsRecordBufferSize = dsOffsetRecInfos + kRecInfoSize;
  dsRecordBufferPool = nxGetMemoryPool(static_cast<uint32_t>(dsRecordBufferSize));
}

// The EndUpdate guard closes the update even if a mapping throws. Fields with no framework type
// are skipped, but FieldNo stays descriptor index plus one, so numbers can have gaps and still
// index the mapper tables. Record-revision and reference-number fields become internal calculated.
// BCD takes its precision from units and its size from decimal places.
void TnxDataset::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  struct EndUpdate {
    TFieldDefs& d;
    ~EndUpdate() { d.EndUpdate(); }
  } endUpdate{defs};
  defs.Clear();
  for (int32_t i = 0; i < dsFieldsDescriptor->FieldCount(); ++i) {
    TnxFieldDescriptor& fd = *dsFieldsDescriptor->FieldDescriptor(i);
    TFieldType type = ftUnknown;
    uint16_t size = 0;
    TFieldAttributes attributes = 0;
    TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(fd, type, size, attributes);
    if (type == ftUnknown) continue;
    TFieldDef* def = defs.Add(fd.Name(), type, size, fd.Required());
    def->SetAttributes(attributes | (fd.Required() ? faRequired : 0));
    def->SetFieldNo(i + 1);
    if (fd.FieldType() == nxtRecRev || fd.FieldType() == nxtRefNr) def->SetInternalCalcField(true);
    if (fd.FieldType() == nxtBCD || fd.FieldType() == nxtFmtBCD) {
      def->SetPrecision(fd.Units());
      def->SetSize(fd.DecPl());
    }
  }
}

const platform::TComponentClass* TnxDataset::GetFieldClass(TFieldType aFieldType) {
  // String and large-integer fields get the dataset's own classes, blob kinds are swapped for
  // subclasses, and every other type keeps the framework's class.
  switch (aFieldType) {
    case ftString:
      return &TnxStringField::ClassInfo();
    case ftLargeint:
      return &TnxLargeintField::ClassInfo();
    default:
      break;
  }
  // The blob classes that can be marked for fetching with their records.
  const platform::TComponentClass* framework = TDataSet::GetFieldClass(aFieldType);
  if (framework == &TBlobField::ClassInfo()) return &TnxBlobField::ClassInfo();
  if (framework == &TMemoField::ClassInfo()) return &TnxMemoField::ClassInfo();
  if (framework == &TWideMemoField::ClassInfo()) return &TnxWideMemoField::ClassInfo();
  if (framework == &TGraphicField::ClassInfo()) return &TnxGraphicField::ClassInfo();
  return framework;
}

void TnxDataset::CreateFields() {
  TDataSet::CreateFields();
  if (!HasAnyDataSetOptions(nxDataSetOption(dsoAddKeyAsVariantField))) return;
  // The extra field is created with the dataset as its owner, after the default fields.
  auto* key = new TnxKeyAsVariantField(this);
  key->SetDataSet(this);
}

uint16_t TnxDataset::FieldStorageCodePage(int32_t aFieldNo) const {
  // Field numbers are 1-based. A number outside 1..FieldCount, or no descriptor while inactive,
  // gives 0.
  if (!dsFieldsDescriptor || aFieldNo < 1 || aFieldNo > dsFieldsDescriptor->FieldCount()) return 0;
  return dsFieldsDescriptor->FieldDescriptor(aFieldNo - 1)->GetUsedStorageCodePage();
}

// Blob fields are collected only after all fields are bound and are released before unbinding, so
// the blob list never refers to unbound fields.
void TnxDataset::BindFields(bool aBinding) {
  if (!aBinding) CollectBlobFields(false);
  TDataSet::BindFields(aBinding);
  BindDataFields(aBinding);
  if (aBinding) CollectBlobFields(true);
}

// Only binding needs work. Calculated and lookup fields are skipped, and so are numbers without a
// mapper or beyond the current tables.
void TnxDataset::BindDataFields(bool aBinding) {
  if (!aBinding) return;
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = *Fields().Fields(i);
    const int32_t no = field.FieldNo();
    if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup) continue;
    if (no >= 1 && no < static_cast<int32_t>(dsMappers.size()) && dsMappers[static_cast<size_t>(no)])
      dsMappers[static_cast<size_t>(no)]->Bind(&field);
  }
}

// ---- opening and closing ----

void TnxDataset::OpenCursor(bool aInfoQuery) {
  // The parameterless OpenCursor runs next; if it yields no fields descriptor, the framework open
  // is skipped. The just-opened state lets InternalFirst skip repositioning a cursor that already
  // stands before its first record.
  AttachAliasDatabase();
  dsCursor->SetActive(true);
  OpenCursor();
  if (!dsFieldsDescriptor) return;
  IncludeState(disJustOpenedCursor);
  CreateFieldMappers();
  TDataSet::OpenCursor(aInfoQuery);
}

void TnxDataset::SetAbstractCursor(TnxServerObjectPtr<TnxAbstractCursor> aCursor) {
  // A batch access reads through its cursor.
  EndBatch();
  dsSpareBatchAccess.reset();
  dsAbstractCursor = std::move(aCursor);
}

void TnxDataset::LoadDictionary() {
  // Requires dsAbstractCursor to be set. Client-side default-value and validation handlers are
  // built over the new descriptors, and each record read is set to be followed by its bookmark.
  ds_Dictionary = dsAbstractCursor->_Dictionary();
  dsTableDescriptor = dsAbstractCursor->TableDescriptor();
  dsFieldsDescriptor = &dsTableDescriptor->FieldsDescriptor();
  dsFieldsDescriptor->GetSpecialFieldsInfo(dsSFI);
  dsDefaultValueHandler = TnxDefaultValueHandler::CreateFor(*dsFieldsDescriptor, aaClient, nullptr);
  dsValidationsHandler = TnxValidationsHandler::CreateFor(*dsFieldsDescriptor, aaClient);
  dsAbstractCursor->AddCursorOption(acoRecordGetFollowedByGetBookmark);
  if (dsOptions & nxDataSetOption(dsoPreCacheMarkedBlobs))
    dsAbstractCursor->AddCursorOption(acoPreCacheMarkedBlobs);
  else
    dsAbstractCursor->RemoveCursorOption(acoPreCacheMarkedBlobs);
}

void TnxDataset::ClearDictionary() noexcept {
  // CloseEngineCursor calls this before releasing the cursor the descriptors came from.
  ds_Dictionary = nullptr;
  dsTableDescriptor = nullptr;
  dsFieldsDescriptor = nullptr;
  dsDefaultValueHandler.reset();
  dsValidationsHandler.reset();
  nxReleaseSpecialFieldsInfo(dsSFI);
}

int32_t TnxDataset::CalcBookmarkSize() {
  // A table without indices uses index ID -1; otherwise the cursor's current index sets the
  // bookmark size.
  int32_t indexID = -1;
  if (dsTableDescriptor->IndicesDescriptor()) Check(dsAbstractCursor->GetIndexID(indexID));
  return static_cast<int32_t>(dsTableDescriptor->tdGetBookmarkSize(indexID));
}

TnxRecID TnxDataset::CursorRecID(TRecordBuffer aBuffer) {
  // Without a cursor the record ID is value-initialised.
  return dsAbstractCursor ? dsAbstractCursor->acGetRecID(aBuffer) : TnxRecID{};
}

// The order matters: the bookmark size comes before binding and layout, the layout before the key
// buffers, and filters and master range before the first positioning.
void TnxDataset::InternalOpen() {
  if (dsAbstractCursor) {
    if (dsFlipOrder)
      dsAbstractCursor->AddCursorOption(acoFlipOrder);
    else
      dsAbstractCursor->RemoveCursorOption(acoFlipOrder);
  }
  dsRecordLength = dsFieldsDescriptor->RecordLength();
  FBookmarkSize = CalcBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  CalcRecordLayout();
  AllocKeyBuffers();
  InstallFiltersOnOpen();
  ApplyMasterRange(true);
  // Block reading starts after the open: until then nothing is read.
  if (dsBlockReadSize > 0) dsInternalWriteOnly = true;
  InternalFirst();
  ExcludeState(disJustOpenedCursor);
}

void TnxDataset::InternalClose() {
  // Only default fields are destroyed; persistent fields stay, unbound.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FreeKeyBuffers();
}

void TnxDataset::CloseCursor() {
  // Unless the close came from the cursor component itself (CursorShutdown), the component is
  // deactivated under disClosing, so the callback that may follow is ignored.
  TDataSet::CloseCursor();
  // The block-read size outlives the close.
  KeepBlockReadSize(std::max(dsBlockReadSize, 0));
  if (dsOldValuesBuffer) FreeRecordBuffer(dsOldValuesBuffer);
  CloseEngineCursor();
  FreeFieldMappers();
  if (HasInternalState(disShutdownFromCursor)) return;
  IncludeState(disClosing);
  struct Clear {
    TnxDataset& ds;
    ~Clear() { ds.ExcludeState(disClosing); }
  } clear{*this};
  dsCursor->SetActive(false);
}

void TnxDataset::CloseEngineCursor() {
  ClearDictionary();
  // The per-open internal states are cleared so the next open starts fresh.
  for (TnxDataSetInternalState s : {disJustOpenedCursor, disFirstRecordGetNextPriorAfterOpen, disGetBookmarkAfterFirst,
                                    disInGetRecords, disInMoveBy, disInFilterClientBlockRead,
                                    disDelayedBufferFillingOnOpen})
    ExcludeState(s);
  // A batch reads through its cursor: it goes first.
  EndBatch();
  dsSpareBatchAccess.reset();
  dsMoveByDistance = 0;
  // The filters lived on the cursor.
  dsExprFilter = 0;
  dsFuncFilter = 0;
  dsAbstractCursor.reset();
  AfterCloseCursor();
}

void TnxDataset::CursorShutdown() {
  // Ignored during the dataset's own close. Otherwise the dataset closes with
  // disShutdownFromCursor set, so CloseCursor does not deactivate the component again.
  if (HasInternalState(disClosing)) return;
  IncludeState(disShutdownFromCursor);
  struct Clear {
    TnxDataset& ds;
    ~Clear() { ds.ExcludeState(disShutdownFromCursor); }
  } clear{*this};
  SetActive(false);
}

// ---- fetching ----

uint32_t TnxDataset::CursorRecordGet(TnxLockType aLockType, TRecordBuffer aBuffer) {
  // In internal write-only mode no read reaches the engine: a get reports the beginning, and a
  // directional read reports the end in its direction.
  if (dsInternalWriteOnly) return nxeAtBeginningOfTable;
  return dsAbstractCursor->RecordGet(aLockType, aBuffer);
}

uint32_t TnxDataset::CursorGetRecord(bool aFlipOrder, TnxLockType aLockType, TRecordBuffer aBuffer) {
  if (dsInternalWriteOnly) return aFlipOrder ? nxeAtBeginningOfTable : nxeAtEndOfTable;
  // Batches are tried only for a real buffer, during a multi-record read, and not on the first
  // next or prior after open; a batch that declines falls back to one read.
  if (aBuffer && InMultiRecordRead() && !HasInternalState(disFirstRecordGetNextPriorAfterOpen)) {
    uint32_t result = 0;
    if (CursorGetBatchRecord(aFlipOrder, aBuffer, result)) return result;
  }
  return CursorGetSingleRecord(aFlipOrder, aLockType, aBuffer);
}

// Returns true when aResult holds the answer and false when the caller should read a single
// record. A new batch is sized from the move distance (INT32_MIN maps to INT32_MAX, since its
// absolute value overflows) or the free window slots. With a local filter the size grows, doubling
// up to the maximum, e.g. current 8 with maximum 100 gives 16, 32, 64, then 100.
bool TnxDataset::CursorGetBatchRecord(bool aFlipOrder, TRecordBuffer aBuffer, uint32_t& aResult) {
  const uint32_t endCode = aFlipOrder ? nxeAtBeginningOfTable : nxeAtEndOfTable;
  for (;;) {
    if (!dsBlockReadAccess) {
      int32_t count = 1;
      if (HasInternalState(disInMoveBy))
        count = dsMoveByDistance == INT32_MIN ? INT32_MAX : std::abs(dsMoveByDistance);
      else if (HasInternalState(disInGetRecords))
        count = FBufferCount - FRecordCount;
      if (dsFilterClientBlockReadCountCr > 0 && dsAbstractCursor->HasActiveLocalFilter()) {
        count = std::max(count, dsFilterClientBlockReadCountCr);
        dsFilterClientBlockReadCountCr =
            dsFilterClientBlockReadCountCr > dsFilterClientBlockReadCountMx / 2 ? dsFilterClientBlockReadCountMx
                                                                                 : 2 * dsFilterClientBlockReadCountCr;
      }
      // A batch of fewer than two records saves nothing, so the multi-record states end and one
      // read follows.
      if (count < 2) {
        ExcludeState(disInGetRecords);
        ExcludeState(disInMoveBy);
        ExcludeState(disInFilterClientBlockRead);
        return false;
      }
      const auto options =
          static_cast<TnxRecordGetBatchExOptions>((1u << gboBookmarks) | (1u << gboAllowClientFilter));
      std::unique_ptr<TnxBatchStreamAccess> batch = TakeSpareBatch(options);
      uint32_t result = 0;
      // Ownership is lent to the cursor for the call and taken back from access afterwards. A
      // server filter timeout retries until DoServerFilterTimeout says to stop.
      do {
        TnxBatchStreamAccess* access = batch.release();
        result = dsAbstractCursor->RecordGetBatch(kReadAheadCutoffSize, options, access, count, !aFlipOrder);
        batch.reset(access);
      } while (result == nxeFilterTimeout && !DoServerFilterTimeout());
      // Without batch support the multi-record states end, so later reads go one by one.
      if (result == nxeCapabilityNotSupported) {
        ExcludeState(disInGetRecords);
        ExcludeState(disInMoveBy);
        ExcludeState(disInFilterClientBlockRead);
        return false;
      }
      if (result != 0 || !batch) {
        aResult = result != 0 ? result : nxeMessageUnrecognized;
        return true;
      }
      dsBlockReadAccess = std::move(batch);
      dsBlockReadAccess->Reset(false);
      uint32_t inner = dsBlockReadAccess->InnerError();
      dsBlockReadCount = dsBlockReadAccess->Count();
      dsBlockReadPos = 0;
      dsBlockReadTotalPos = 0;
      const bool got = dsBlockReadAccess->Next(dsBlockReadEntry);
      // A filter timeout still counts as success when an entry arrived. Reaching the end only
      // marks this batch as the last one, unless no entry came at all.
      if (inner == nxeFilterTimeout && got) inner = 0;
      if (inner == endCode) {
        dsBlockReadEof = true;
        inner = 0;
        if (!got) {
          EndBatch();
          aResult = endCode;
          return true;
        }
      }
      if (inner != 0) {
        aResult = inner;
        return true;
      }
      if (!got) {
        // Neither an entry nor the end: a malformed batch ends the read.
        aResult = dsBlockReadAccess->Error() != 0 ? dsBlockReadAccess->Error() : endCode;
        return true;
      }
    } else if (dsBlockReadAccess->Next(dsBlockReadEntry)) {
      ++dsBlockReadPos;
      ++dsBlockReadTotalPos;
    } else {
      if (dsBlockReadAccess->Error() != 0) {
        aResult = dsBlockReadAccess->Error();
        return true;
      }
      const bool atEnd = dsBlockReadEof;
      EndBatch();
      if (atEnd) {
        aResult = endCode;
        return true;
      }
      continue;
    }
    aResult = CopyBatchEntry(aBuffer);
    if (aResult != 0) return true;
    // A remote cursor's entries are checked against the local filter here; a rejected record sends
    // the loop on to the next entry.
    if (!dsAbstractCursor->IsRemote() || dsAbstractCursor->FilterMatchesBuffer(aBuffer)) return true;
  }
}

uint32_t TnxDataset::CopyBatchEntry(TRecordBuffer aBuffer) const noexcept {
  const TnxBatchStreamEntry& entry = dsBlockReadEntry;
  // An entry whose result is nxBatchCacheIsValid still carries a usable record.
  if (entry.bseResult != 0 && entry.bseResult != nxBatchCacheIsValid) return entry.bseResult;
  // The entry comes from the server: only what lies inside it is read.
  const uint64_t end = entry.End();
  const uint8_t* record = entry.Record();
  const uint8_t* bookmark = entry.Bookmark();
  const uint64_t recordLength = static_cast<uint64_t>(dsRecordLength);
  const uint64_t bookmarkSize = static_cast<uint64_t>(FBookmarkSize);
  if (!record || entry.bseRecord + recordLength > end) return nxeMessageUnrecognized;
  // The bookmark must start after the record, e.g. a record at 0 of length 100 with a bookmark at
  // 90 is refused.
  if (!bookmark || entry.bseBookmark + bookmarkSize > end || entry.bseBookmark < entry.bseRecord + recordLength)
    return nxeMessageUnrecognized;
  std::memcpy(aBuffer, record, static_cast<size_t>(recordLength));
  std::memcpy(aBuffer + dsOffsetBookmark, bookmark, static_cast<size_t>(bookmarkSize));
  return 0;
}

// Both bookmark flags are cleared so only the read below can set them. With flip order the
// engine's beginning and end swap, e.g. nxeAtEndOfTable then gives grBOF.
TGetResult TnxDataset::GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) {
  ExcludeState(disGetBookmarkAfterFirst);
  ExcludeState(disGetBookmarkNotNeeded);
  uint32_t result = 0;
  switch (aGetMode) {
    case gmNext: result = CursorGetRecord(dsFlipOrder, nxltNoLock, aBuffer); break;
    case gmPrior: result = CursorGetRecord(!dsFlipOrder, nxltNoLock, aBuffer); break;
    case gmCurrent: result = CursorRecordGet(nxltNoLock, aBuffer); break;
  }
  if (result == nxeAtBeginningOfTable) return dsFlipOrder ? grEOF : grBOF;
  if (result == nxeAtEndOfTable) return dsFlipOrder ? grBOF : grEOF;
  if (result != 0) {
    // Errors become grError unless checking was asked for, or the code is a lock error, a timeout,
    // or a deleted record met while locating; those raise.
    if (aDoCheck || IsLockError(result) || result == nxeTimeout || (result == nxeRecordDeleted && dsLocating))
      Check(result);
    return grError;
  }
  // The four leading info bytes are cleared and the flag set to current on each good read.
  std::memset(aBuffer + dsOffsetRecInfos, 0, 4);
  aBuffer[dsOffsetRecInfos + 4] = bfCurrent;
  const bool batched = HasInternalState(disInGetRecords) || HasInternalState(disInMoveBy);
  // Inside a batch the bookmark was already copied with the entry, so the engine is asked only
  // outside one or when a flag requests it.
  if (!HasInternalState(disGetBookmarkNotNeeded) && (!batched || HasInternalState(disGetBookmarkAfterFirst)))
    Check(dsAbstractCursor->GetBookmark(aBuffer + dsOffsetBookmark, static_cast<uint32_t>(FBookmarkSize)));
  GetCalcFields(aBuffer);
  return grOK;
}

bool TnxDataset::InMultiRecordRead() const noexcept {
  return HasInternalState(disInGetRecords) || HasInternalState(disInMoveBy) ||
         HasInternalState(disInFilterClientBlockRead);
}

bool TnxDataset::MayHint(TnxAbstractCursorOption aAccepted, bool aBrowseOnly) const noexcept {
  // A chaining hint is allowed only with message reduction, outside a fresh open, a multi-record
  // read and block read, and for browse-only calls in browse state. It is allowed only when no
  // chained option is pending or the pending one is the one this call accepts.
  if (!ClientMessageReduction() || HasInternalState(disJustOpenedCursor) || InMultiRecordRead()) return false;
  if (State() == dsBlockRead || (aBrowseOnly && State() != dsBrowse)) return false;
  const TnxAbstractCursorOptions chained = dsAbstractCursor->CursorOptions() & kChainedOptions;
  return chained == 0 || chained == nxCursorOption(aAccepted);
}

void TnxDataset::InternalFirst() {
  // A filter change just read the first record with its request.
  if (dsFilterChainPositioned) return;
  // In write-only mode the cursor is not moved at all. With flip order the visible first record is
  // the engine's last.
  if (!dsInternalWriteOnly) {
    if (!dsFlipOrder) {
      // A cursor just opened stands before its first record already.
      if (!HasInternalState(disJustOpenedCursor)) {
        if (MayHint(acoSetToBookmarkFollowedByRecordGetNext, false))
          dsAbstractCursor->AddCursorOption(acoSetToBeginFollowedByRecordGetNext);
        ExcludeState(disDelayedBufferFillingOnOpen);
        Check(dsAbstractCursor->SetToBegin());
      }
    } else {
      if (MayHint(acoSetToBookmarkFollowedByRecordGetPrior, false))
        dsAbstractCursor->AddCursorOption(acoSetToEndFollowedByRecordGetPrior);
      ExcludeState(disDelayedBufferFillingOnOpen);
      Check(dsAbstractCursor->SetToEnd());
    }
  }
  BlockReadRestart();
}

// With flip order the visible last record is the engine's first, so the cursor goes to its
// beginning. The matching hint is added only in browse state.
void TnxDataset::InternalLast() {
  if (dsInternalWriteOnly) return;
  if (!dsFlipOrder) {
    if (MayHint(acoSetToBookmarkFollowedByRecordGetPrior, true))
      dsAbstractCursor->AddCursorOption(acoSetToEndFollowedByRecordGetPrior);
  } else if (MayHint(acoSetToBookmarkFollowedByRecordGetNext, true)) {
    dsAbstractCursor->AddCursorOption(acoSetToBeginFollowedByRecordGetNext);
  }
  ExcludeState(disDelayedBufferFillingOnOpen);
  Check(dsFlipOrder ? dsAbstractCursor->SetToBegin() : dsAbstractCursor->SetToEnd());
}

// ---- the window with message reduction ----

void TnxDataset::SetCurrentRecord(int32_t aIndex) {
  if (!ClientMessageReduction() || !dsAbstractCursor) {
    TDataSet::SetCurrentRecord(aIndex);
    return;
  }
  // Options announced for a later positioning of the same operation stay.
  if (FCurrentRecord == aIndex) return;
  TChainedCursorOptions chained(dsAbstractCursor.get(), 0);
  if (!IsUniDirectional()) {
    if (dsInOperation == dioEdit) {
      // The positioning and the locking read of the edit travel together.
      dsAbstractCursor->RemoveCursorOptions(kChainedOptions);
      dsAbstractCursor->AddCursorOptions(nxCursorOption(acoChainedRecordGetUsesWriteLock) |
                                         nxCursorOption(acoSetToBookmarkFollowedByRecordGet));
    } else if (dsInOperation == dioPost && State() == dsInsert) {
      return;
    }
    TRecordBuffer buffer = FBuffers[static_cast<size_t>(aIndex)];
    switch (GetBookmarkFlag(buffer)) {
      case bfBOF:
      case bfEOF:
        if (!dsAbstractCursor->HasAnyCursorOptions(kChainedOptions))
          dsAbstractCursor->AddCursorOption(acoSetToBookmarkFollowedByNothing);
        if (GetBookmarkFlag(buffer) == bfBOF)
          InternalFirst();
        else
          InternalLast();
        break;
      case bfCurrent:
      case bfInserted:
        InternalSetToRecord(buffer);
        break;
    }
  }
  FCurrentRecord = aIndex;
}

// Tells the cursor which read follows the positioning, so both can be sent together. A prior read
// on a local cursor, an unchanged slot or no reduction positions without a hint.
void TnxDataset::PositionForFetch(int32_t aIndex, TGetMode aMode) {
  if (!ClientMessageReduction() || !dsAbstractCursor || FCurrentRecord == aIndex ||
      (aMode == gmPrior && !dsAbstractCursor->IsRemote())) {
    SetCurrentRecord(aIndex);
    return;
  }
  // A batch reads for itself: then the positioning announces nothing.
  TnxAbstractCursorOptions announce = 0;
  if (!InMultiRecordRead())
    announce = nxCursorOption(aMode == gmNext    ? acoSetToBookmarkFollowedByRecordGetNext
                              : aMode == gmPrior ? acoSetToBookmarkFollowedByRecordGetPrior
                                                 : acoSetToBookmarkFollowedByRecordGet);
  TChainedCursorOptions chained(dsAbstractCursor.get(), announce);
  SetCurrentRecord(aIndex);
}

// A window refill becomes one batched read when reduction runs on a remote cursor in browse or
// edit state, no block-read batch is held, and more than one slot is free or a client filter
// applies. TOnExit ends the multi-record read however the fill exits.
int32_t TnxDataset::GetNextRecords() {
  if (DelayFillOnOpen()) return 0;
  const TDataSetState state = State();
  if (ClientMessageReduction() && dsAbstractCursor && dsAbstractCursor->IsRemote()) ResetClientFilterBatchSize();
  if (!ClientMessageReduction() || !dsAbstractCursor || !dsAbstractCursor->IsRemote() ||
      (state != dsBrowse && state != dsEdit) || dsBlockReadAccess ||
      (FBufferCount - FRecordCount <= 1 && !ClientFilterApplies()))
    return TDataSet::GetNextRecords();
  IncludeState(disInGetRecords);
  TOnExit end{[this] { EndMultiRecordRead(); }};
  return TDataSet::GetNextRecords();
}

int32_t TnxDataset::GetPriorRecords() {
  if (DelayFillOnOpen()) return 0;
  const TDataSetState state = State();
  const bool reduced = ClientMessageReduction() && dsAbstractCursor && dsAbstractCursor->IsRemote();
  if (reduced) ResetClientFilterBatchSize();
  // Like GetNextRecords, but a forward-only dataset always reads prior records singly.
  if (!reduced || IsUniDirectional() ||
      (state != dsBrowse && state != dsEdit) || dsBlockReadAccess ||
      (FBufferCount - FRecordCount <= 1 && !ClientFilterApplies()))
    return TDataSet::GetPriorRecords();
  IncludeState(disInGetRecords);
  TOnExit end{[this] { EndMultiRecordRead(); }};
  return TDataSet::GetPriorRecords();
}

// Moves this cursor onto aDataSet's current record. Both must share a session, and the source must
// be bidirectional, browsing or editing, non-empty and open. The source's cursor position is
// synced first, and the exact-sync hint is removed on every exit. With itself as source, only the
// window is resynced.
void TnxDataset::GotoCurrent(TnxDataset& aDataSet) {
  CheckBiDirectional();
  CheckBrowseMode();
  if (dsInternalWriteOnly) return;
  if (&aDataSet != this) {
    if (aDataSet.GetSession() != GetSession())
      throw EnxDatabaseError(this, nxeDifferentTable, u"Cannot set cursor of one table to another.");
    const TDataSetState state = aDataSet.State();
    if (aDataSet.IsUniDirectional() || (state != dsBrowse && state != dsEdit) || aDataSet.IsEmpty() ||
        !aDataSet.dsAbstractCursor)
      throw EnxDatabaseError(&aDataSet, nxeNoCurrentRecord);
    aDataSet.UpdateCursorPos();
    const bool announce = ClientMessageReduction();
    if (announce) dsAbstractCursor->AddCursorOption(acoSetToCursorFollowedBySyncExact);
    TOnExit end{[this, announce] {
      if (announce) dsAbstractCursor->RemoveCursorOption(acoSetToCursorFollowedBySyncExact);
    }};
    Check(dsAbstractCursor->SetToCursor(aDataSet.dsAbstractCursor.get()));
  }
  DoBeforeScroll();
  TOnExit end{[this] { dsInsideScroll = false; }};
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// Checking moves the engine cursor, so the position is marked changed first. A bookmark is valid
// when positioning and a lock-free read both succeed; an empty or wrong-size bookmark fails
// without a call.
bool TnxDataset::BookmarkValid(const TBookmark& aBookmark) {
  CheckBiDirectional();
  if (!Active() || !dsAbstractCursor || aBookmark.empty() || dsInternalWriteOnly) return false;
  // The engine reads FBookmarkSize bytes.
  if (aBookmark.size() != static_cast<size_t>(FBookmarkSize)) return false;
  CursorPosChanged();
  return dsAbstractCursor->SetToBookmark(const_cast<uint8_t*>(aBookmark.data()), static_cast<uint32_t>(FBookmarkSize)) ==
             0 &&
         dsAbstractCursor->RecordGet(nxltNoLock, nullptr) == 0;
}

bool TnxDataset::IsSequenced() {
  // RecNoSupported returns an engine code; zero means supported.
  return !IsUniDirectional() && (dsOptions & nxDataSetOption(dsoRecNoSupport)) && dsAbstractCursor &&
         dsAbstractCursor->RecNoSupported() == 0;
}

// Gives -1 when not sequenced, when the engine fails, or when the number exceeds INT32_MAX. Gives
// 0 while the first fill is still delayed.
int32_t TnxDataset::RecNo() {
  if (!IsSequenced()) return -1;
  CheckActive();
  if (HasInternalState(disDelayedBufferFillingOnOpen)) return 0;
  UpdateCursorPos();
  uint32_t recNo = 0;
  if (dsAbstractCursor->RecNoGet(recNo, dsFlipOrder) != 0 || recNo > static_cast<uint32_t>(INT32_MAX)) return -1;
  return static_cast<int32_t>(recNo);
}

void TnxDataset::SetRecNo(int32_t aValue) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  CheckActive();
  CheckBiDirectional();
  DoBeforeScroll();
  TOnExit inside{[this] { dsInsideScroll = false; }};
  const bool announce = ClientMessageReduction();
  if (announce) dsAbstractCursor->AddCursorOption(acoRecNoSetFollowedBySync);
  TOnExit end{[this, announce] {
    if (announce) dsAbstractCursor->RemoveCursorOption(acoRecNoSetFollowedBySync);
  }};
  // A failing RecNoSet returns without resync or after-scroll; the exit guards still clear the
  // in-scroll flag and the hint.
  if (dsAbstractCursor->RecNoSet(static_cast<uint32_t>(aValue), dsFlipOrder) != 0) return;
  Resync(rmCenter);
  DoAfterScroll();
}

int32_t TnxDataset::RecordCount() {
  CheckActive();
  uint32_t count = 0;
  Check(dsAbstractCursor->GetRecordCount(count, false));
  // Counts above INT32_MAX are clamped to INT32_MAX.
  return count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

void TnxDataset::EndBatch() noexcept {
  // The finished batch is kept as the spare rather than freed. All read positions reset, and
  // nxeOperationNotApplicable marks that no entry is current.
  if (dsBlockReadAccess) dsSpareBatchAccess = std::move(dsBlockReadAccess);
  dsBlockReadEntry = {};
  dsBlockReadCount = 0;
  dsBlockReadPos = 0;
  dsBlockReadTotalPos = 0;
  dsBlockReadEof = false;
  dsBlockReadQueuedKeyBase = -1;
  dsBlockReadCurrentError = nxeOperationNotApplicable;
}

void TnxDataset::EndMultiRecordRead() noexcept {
  // The engine cursor stands after the batch's last record, not on the
  // window's last one.
  if (dsBlockReadAccess && dsBlockReadPos + 1 < dsBlockReadCount) CursorPosChanged();
  EndBatch();
  dsMoveByDistance = 0;
  ExcludeState(disInGetRecords);
  ExcludeState(disInMoveBy);
  ExcludeState(disInFilterClientBlockRead);
}

void TnxDataset::MoveByFetching(int32_t aRemaining) {
  // With message reduction the records the move still needs come in one
  // batch.
  if (ClientMessageReduction() && dsAbstractCursor && (aRemaining > 1 || aRemaining < -1) && !InMultiRecordRead() &&
      dsAbstractCursor->IsRemote() && State() == dsBrowse && !dsBlockReadAccess)
    IncludeState(disInMoveBy);
  // The distance is stored either way, e.g. -5 sets disInMoveBy and later asks for a batch of 5
  // records; 1 or -1 stays with single reads.
  dsMoveByDistance = aRemaining;
}

void TnxDataset::MoveByDirectionEnded() noexcept {
  // A block read's batch is not the move's.
  if (HasInternalState(disInMoveBy)) EndMultiRecordRead();
  dsMoveByDistance = 0;
}

void TnxDataset::InternalGotoBookmark(const TBookmark& aBookmark) {
  if (dsInternalWriteOnly) return;
  // The engine reads exactly FBookmarkSize bytes, so a bookmark of another length is refused
  // before it gets there.
  if (aBookmark.size() != static_cast<size_t>(FBookmarkSize)) throw EnxDatabaseError(this, nxeBookmarkMismatch);
  InternalGotoBookmark(static_cast<const void*>(aBookmark.data()));
}

void TnxDataset::InternalGotoBookmark(const void* aBookmark) {
  if (dsInternalWriteOnly) return;
  if (!aBookmark) throw EnxDatabaseError(this, nxeBookmarkMismatch);
  // With reduction the positioning announces that a record read follows.
  TChainedCursorOptions chained(dsAbstractCursor.get(), ClientMessageReduction()
                                                          ? nxCursorOption(acoSetToBookmarkFollowedByRecordGet)
                                                          : 0);
  Check(dsAbstractCursor->SetToBookmark(const_cast<void*>(aBookmark), static_cast<uint32_t>(FBookmarkSize)));
}

void TnxDataset::InternalSetToRecord(TRecordBuffer aBuffer) {
  Check(dsAbstractCursor->SetToBookmark(aBuffer + dsOffsetBookmark, static_cast<uint32_t>(FBookmarkSize)));
}

// On a closed dataset only the flag changes. On an open one the cursor position is synced before
// the order flips, and then the window is resynced.
void TnxDataset::SetFlipOrder(bool aValue) {
  if (aValue == dsFlipOrder) return;
  if (!Active() || !dsAbstractCursor) {
    // The open applies it.
    dsFlipOrder = aValue;
    return;
  }
  CheckBrowseMode();
  UpdateCursorPos();
  dsFlipOrder = aValue;
  if (aValue)
    dsAbstractCursor->AddCursorOption(acoFlipOrder);
  else
    dsAbstractCursor->RemoveCursorOption(acoFlipOrder);
  Resync(0);
}

int32_t TnxDataset::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2) {
  // An empty bookmark sorts after any other, and two empty ones are equal. The engine's relation
  // is reduced to -1, 0 or 1, e.g. -7 gives -1. Flip order negates every result, the empty cases
  // included.
  int32_t result = 0;
  if (aBookmark1.empty() && aBookmark2.empty())
    result = 0;
  else if (aBookmark1.empty())
    result = 1;
  else if (aBookmark2.empty())
    result = -1;
  else {
    CheckActive();
    // The engine reads FBookmarkSize bytes of each.
    const size_t size = static_cast<size_t>(FBookmarkSize);
    if (aBookmark1.size() != size || aBookmark2.size() != size) throw EnxDatabaseError(this, nxeBookmarkMismatch);
    TValueRelationship relation = 0;
    Check(dsAbstractCursor->CompareBookmarks(const_cast<uint8_t*>(aBookmark1.data()),
                                             const_cast<uint8_t*>(aBookmark2.data()), static_cast<uint32_t>(size),
                                             relation));
    result = relation < 0 ? -1 : relation > 0 ? 1 : 0;
  }
  return dsFlipOrder ? -result : result;
}

bool TnxDataset::GetCurrentRecord(TRecordBuffer aBuffer) {
  // The record is read fresh from the engine. The result is false without a cursor, in write-only
  // mode, on an empty dataset, or when the active slot is not a fetched record.
  if (!dsAbstractCursor || dsInternalWriteOnly || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  return dsAbstractCursor->RecordGet(nxltNoLock, aBuffer) == 0;
}

// ---- buffers ----

TRecordBuffer TnxDataset::AllocRecordBuffer() {
  // Buffers come from the pool sized in CalcRecordLayout.
  return static_cast<TRecordBuffer>(TnxMemoryPool::Alloc(dsRecordBufferPool));
}

// Null is ignored and the caller's pointer is nulled, so a second free does nothing.
void TnxDataset::FreeRecordBuffer(TRecordBuffer& aBuffer) {
  if (!aBuffer) return;
  void* p = aBuffer;
  TnxMemoryPool::Dispose(dsRecordBufferPool, p);
  aBuffer = nullptr;
}

// A new record starts from the descriptor's empty record plus client-side defaults. The four
// leading info bytes are cleared; the flag byte is left alone.
void TnxDataset::InternalInitRecord(TRecordBuffer aBuffer) {
  dsFieldsDescriptor->InitRecord(aBuffer);
  if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(aBuffer);
  std::memset(aBuffer + dsOffsetRecInfos, 0, 4);
}

void TnxDataset::ClearCalcFields(TRecordBuffer aBuffer) {
  std::memset(aBuffer + dsOffsetCalcFlds, 0, static_cast<size_t>(FCalcFieldsSize));
}

void TnxDataset::GetBookmarkData(TRecordBuffer aBuffer, void* aData) {
  std::memcpy(aData, aBuffer + dsOffsetBookmark, static_cast<size_t>(FBookmarkSize));
}

// A null bookmark zeroes the area and flags the buffer EOF.
void TnxDataset::SetBookmarkData(TRecordBuffer aBuffer, const void* aData) {
  if (aData) {
    std::memcpy(aBuffer + dsOffsetBookmark, aData, static_cast<size_t>(FBookmarkSize));
  } else {
    std::memset(aBuffer + dsOffsetBookmark, 0, static_cast<size_t>(FBookmarkSize));
    aBuffer[dsOffsetRecInfos + 4] = bfEOF;
  }
}

void TnxDataset::SetBookmarkBytes(TRecordBuffer aBuffer, const TBookmark& aBookmark) {
  // A bookmark whose length is not FBookmarkSize counts as none, so the buffer becomes an EOF
  // slot.
  SetBookmarkData(aBuffer, static_cast<int32_t>(aBookmark.size()) == FBookmarkSize ? aBookmark.data() : nullptr);
}

TBookmarkFlag TnxDataset::GetBookmarkFlag(TRecordBuffer aBuffer) {
  // During block read every entry counts as current; otherwise the flag is read from the fifth
  // info byte.
  if (State() == dsBlockRead) return bfCurrent;
  return static_cast<TBookmarkFlag>(aBuffer[dsOffsetRecInfos + 4]);
}

void TnxDataset::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) {
  if (State() == dsInactive || State() == dsBlockRead) return;
  aBuffer[dsOffsetRecInfos + 4] = aValue;
}

// In browse state a slot past the fetched records has no buffer. Block read hands out the entry's
// record in place when it fits, and an entry with an error result goes to GetBlockReadBuffer.
// dsBlockReadCurrentError records why no buffer came.
bool TnxDataset::GetActiveRecordBuffer(TRecordBuffer& aBuffer) {
  aBuffer = nullptr;
  dsBlockReadCurrentError = nxeOperationNotApplicable;
  switch (State()) {
    case dsBrowse:
      if (FActiveRecord < FRecordCount) aBuffer = ActiveBuffer();
      break;
    case dsEdit:
    case dsInsert:
      aBuffer = ActiveBuffer();
      break;
    case dsSetKey:
      return GetSetKeyBuffer(aBuffer);
    case dsCalcFields:
      aBuffer = FCalcBuffer;
      break;
    case dsFilter:
      aBuffer = dsRecordToFilter;
      break;
    case dsOldValue:
      aBuffer = dsOldValuesBuffer;
      break;
    case dsBlockRead:
      // An entry that no longer lies inside its batch has no record to give.
      if (FActiveRecord >= FRecordCount || !dsBlockReadAccess || !dsBlockReadEntry.IsCurrent()) break;
      dsBlockReadCurrentError = dsBlockReadEntry.bseResult;
      if (dsBlockReadCurrentError != 0) return GetBlockReadBuffer(aBuffer);
      dsBlockReadCurrentError = BlockReadEntryFits();
      if (dsBlockReadCurrentError != 0) break;
      aBuffer = dsBlockReadEntry.Record();
      break;
    default:
      break;
  }
  return aBuffer != nullptr;
}

// ---- record IDs ----

TnxRecID TnxDataset::RecID() {
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) return {};
  return RecIDOfBuffer(buffer);
}

// The cursor's ID is used when it has a reference number. A buffer not holding a fetched record
// gives all ones unless an insert just succeeded. Otherwise the reference number comes from the
// bookmark, trusted only when the ELF hash over index ID through key matches and the position is
// on the key; e.g. key length 10 hashes 10 + (bmKey - bmIndexID) bytes.
TnxRecID TnxDataset::RecIDOfBuffer(TRecordBuffer aBuffer) {
  TnxRecID id = CursorRecID(aBuffer);
  if (id.ridRefNr != 0) return id;
  if (State() != dsBlockRead && GetBookmarkFlag(aBuffer) != bfCurrent) {
    if (!dsInsertSuccessful && !HasInternalState(dsiInsertSuccessful)) id = nxAllOnesRecID;
    return id;
  }
  using L = TnxBookmarkLayout;
  const uint8_t* bm = BookmarkOfBuffer(aBuffer);
  if (!bm || FBookmarkSize < L::bmKey) return id;
  uint32_t hash, keyLen;
  std::memcpy(&hash, bm + L::bmHash, 4);
  std::memcpy(&keyLen, bm + L::bmKeyLen, 4);
  // The key length comes from the server: it must not take the hash past
  // the bookmark area.
  if (keyLen > static_cast<uint32_t>(FBookmarkSize - L::bmKey)) return id;
  if (nxHashElf(bm + L::bmIndexID, keyLen + (L::bmKey - L::bmIndexID)) != hash) return id;
  if (bm[L::bmPos] != ippOnKey) return id;
  std::memcpy(&id.ridRefNr, bm + L::bmRefNr, 8);
  return id;
}

const uint8_t* TnxDataset::BookmarkOfBuffer(TRecordBuffer aBuffer) const noexcept {
  if (State() != dsBlockRead) return aBuffer + dsOffsetBookmark;
  // A block-read entry has its bookmark only when the batch asked for
  // them, and only as many bytes as the server sent.
  if (!dsBlockReadAccess || !(dsBlockReadAccess->Options() & (1u << gboBookmarks))) return nullptr;
  const uint8_t* bm = dsBlockReadEntry.Bookmark();
  if (!bm || dsBlockReadEntry.bseBookmark + static_cast<uint64_t>(FBookmarkSize) > dsBlockReadEntry.End())
    return nullptr;
  return bm;
}

// Block read without bookmarks in its options raises. Otherwise the variant stays empty when there
// is no active buffer, the slot is not a fetched record, or no bookmark is available.
platform::TnxVariant TnxDataset::KeyAsVariant() {
  platform::TnxVariant value;
  if (State() == dsBlockRead && !(dsBlockReadOptions & (1u << gboBookmarks)))
    throw EnxDatabaseError(this, nxeCapabilityNotSupported, SKeyInBlockRead);
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer)) return value;
  if (State() != dsBlockRead && GetBookmarkFlag(buffer) != bfCurrent) return value;
  const uint8_t* bm = BookmarkOfBuffer(buffer);
  if (!bm) return value;
  Check(CursorBookmarkAsVariant(bm, static_cast<uint32_t>(FBookmarkSize), value));
  return value;
}

uint32_t TnxDataset::CursorBookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize, platform::TnxVariant& aKey) {
  // Without a cursor this returns 0 and leaves aKey unchanged.
  if (!dsAbstractCursor) return 0;
  return dsAbstractCursor->BookmarkAsVariant(const_cast<uint8_t*>(aBookmark), aSize, aKey);
}

// ---- field access ----

bool TnxDataset::GetFieldData(TField& aField, void* aBuffer) {
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) return false;
  const int32_t no = aField.FieldNo();
  if (no >= 1) {
    // A field the dataset cannot convert (no client access) reads as null
    // rather than handing out raw engine bytes.
    if (!HasMapper(no) || no > dsFieldsDescriptor->FieldCount()) return false;
    if (dsFieldsDescriptor->IsRecordFieldNull(no - 1, record)) return false;
    if (aBuffer) dsMapperZirezToVcl[static_cast<size_t>(no)](record + dsMapperFieldOffset[static_cast<size_t>(no)], aBuffer);
    return true;
  }
  switch (State()) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsCalcFields:
      break;
    case dsBlockRead:
      if (FRecordCount < 0 || static_cast<size_t>(FRecordCount) >= FBuffers.size() || !FBuffers[FRecordCount])
        return false;
      record = FBuffers[static_cast<size_t>(FRecordCount)];
      break;
    default:
      return false;
  }
  const uint8_t* calc = record + dsOffsetCalcFlds + aField.Offset();
  if (!(calc[0] & 1)) return false;
  if (aBuffer) std::memcpy(aBuffer, calc + 1, static_cast<size_t>(aField.DataSize()));
  return true;
}

// Allowed only in the listed states. Calculated fields set or clear their flag bit. A data field
// is refused in calc-fields state, when unmapped, when read-only (except in key or filter state,
// or while dsIgnoreReadOnly is positive), and when internal calc outside key state. No change
// event fires while computing, filtering or in new-value state.
void TnxDataset::SetFieldData(TField& aField, const void* aBuffer) {
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      throw EnxDatabaseError(this, SNotEditing);
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) throw EnxDatabaseError(this, SDatasetNoActiveBuffer);
  const int32_t no = aField.FieldNo();
  if (no < 1) {
    uint8_t* calc = record + dsOffsetCalcFlds + aField.Offset();
    if (aBuffer) {
      calc[0] |= 1;
      std::memcpy(calc + 1, aBuffer, static_cast<size_t>(aField.DataSize()));
    } else {
      calc[0] &= uint8_t(~1u);
    }
  } else {
    if (state == dsCalcFields || !HasMapper(no) || no > dsFieldsDescriptor->FieldCount() ||
        (aField.ReadOnly() && state != dsSetKey && state != dsFilter && dsIgnoreReadOnly <= 0) ||
        (aField.FieldKind() == fkInternalCalc && state != dsSetKey))
      throw EnxDatabaseError(this, nxeReadOnlyField);
    aField.Validate(aBuffer);
    const size_t at = static_cast<size_t>(no);
    if (aBuffer) {
      // Converted on a copy: a failing conversion leaves the record as it
      // was. A small field's copy stays on the stack: a batch append sets
      // fields millions of times.
      uint8_t* const field = record + dsMapperFieldOffset[at];
      const auto length = static_cast<size_t>(dsMapperFieldLength[at]);
      // E.g. a 200-byte field is longer than the 64-byte stack copy and uses the vector.
      uint8_t small[64];
      std::vector<uint8_t> large;
      uint8_t* bytes = small;
      if (length > sizeof small) {
        large.resize(length);
        bytes = large.data();
      }
      std::memcpy(bytes, field, length);
      dsMapperVclToZirez[at](aBuffer, bytes);
      std::memcpy(field, bytes, length);
      dsFieldsDescriptor->SetRecordFieldNull(no - 1, record, false);
    } else {
      dsFieldsDescriptor->SetRecordFieldNull(no - 1, record, true);
    }
  }
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&aField));
}

// An empty string clears a non-text field instead of being converted, e.g. '' for an integer key
// field sets it to null. Text fields and all other values are assigned as given.
void SetFieldValueForKey(TField& aField, const platform::TnxVariant& aValue) {
  const platform::TVarType kind = aValue.VarType();
  const bool text = kind == platform::varString || kind == platform::varUString || kind == platform::varOleStr;
  const TFieldType type = aField.DataType();
  const bool textField = type == ftString || type == ftFixedChar || type == ftWideString;
  if (text && !textField && aValue.AsString().empty())
    aField.Clear();
  else
    aField.SetValue(aValue);
}

}  // namespace revurov
