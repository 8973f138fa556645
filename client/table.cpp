/*
 * Implements the table component: setters that need a closed dataset, opening with one read-only
 * retry, a data dictionary built from FieldDefs and IndexDefs for creation, and operations on the
 * whole table that go to the database component. Each whole-table call runs inside a
 * TCursorBracket, which switches the cursor component on for the call and switches it off again
 * only if it had been off. Adding an index goes through the engine database in three steps: add
 * the descriptor, start a rebuild task, then poll that task until it completes, dropping the new
 * index if the build fails. EmptyTable and AddIndexWhileOpen close an open dataset first. They
 * keep the first failure, reopen anyway, and rethrow that first failure in preference to a reopen
 * failure.
 */
#include "client/table.h"

#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "client/cursor.h"
#include "client/database_error.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_type.h"
#include "client/dataset_base/fields.h"
#include "client/vcl_field_mappers.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/abstract_task_info.h"
#include "engine/engine_clock.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Filled by nxActiveTableCursors with the entry's position in aTables, counted from 0, and its
// table name, which is empty for a null entry.
constexpr char16_t STableNotActive[] = u"Table %d (%s) must be active";
constexpr char16_t SFieldTypeNotSupported[] = u"Field type \"%s\" specified for field \"%s\" is not supported";
// Compared without regard to case in BuildDictionary; an index definition of this name gets no
// index descriptor.
constexpr char16_t kTableSequentialAccessIndex[] = u"Sequential Access Index";
// Between two status queries of an index build.
constexpr uint32_t kIndexBuildPollPause = 250;

// The names of a ';'-separated list, trimmed; empty names are left out.
std::vector<std::u16string> SplitNames(std::u16string_view aList) {
  std::vector<std::u16string> names;
  size_t pos = 0;
  // The test is pos <= size so that the piece after the last ';' is still visited. Example: "A;
  // B;;" gives "A" and "B". The two empty pieces trim to nothing and are dropped, and pos then
  // reaches 7, which ends the loop.
  while (pos <= aList.size()) {
    size_t end = aList.find(u';', pos);
    if (end == std::u16string_view::npos) end = aList.size();
    const std::u16string_view name = platform::Trim(aList.substr(pos, end - pos));
    if (!name.empty()) names.emplace_back(name);
    pos = end + 1;
  }
  return names;
}

// Names matched without regard to letter case.
class TNameSet {
public:
  explicit TNameSet(std::u16string_view aList) : nsNames(SplitNames(aList)) {}
  // Linear search; a set built from an empty list contains no name.
  bool Contains(std::u16string_view aName) const {
    for (const std::u16string& name : nsNames)
      if (platform::AsciiSameText(name, aName)) return true;
    return false;
  }

private:
  std::vector<std::u16string> nsNames;
};

// Engine field types whose key fields get a text key descriptor, with its case switch, in
// BuildDictionary.
bool IsTextEngineType(TnxFieldType aType) noexcept {
  return aType == nxtChar || aType == nxtWideChar || aType == nxtShortString || aType == nxtNullString ||
         aType == nxtWideString;
}

// The same test on client field types, for AddIndex, which works from FieldDefs rather than from a
// dictionary.
bool IsTextFieldType(TFieldType aType) noexcept {
  return aType == ftString || aType == ftFixedChar || aType == ftWideString;
}

// A key field of a composite key, text fields with their case switch.
void AddKeyField(TnxCompKeyDescriptor& aKey, int32_t aFieldNumber, bool aText, bool aIgnoreCase, bool aAscend) {
  // Text fields are added with the extended text key descriptor class, so the static_cast below
  // acts on a text descriptor; other fields pass nullptr as their class.
  TnxKeyFieldDescriptor* field =
      aKey.Add(aFieldNumber, aText ? &TnxExtTextKeyFieldDescriptor::ClassInfo() : nullptr);
  if (aText) static_cast<TnxTextKeyFieldDescriptor*>(field)->SetIgnoreCase(aIgnoreCase);
  field->SetAscend(aAscend);
}

}  // namespace

// Keeps the cursor component active for one operation on the table and
// puts it back as it was, also when the operation fails.
class TnxTable::TCursorBracket {
public:
  // cbCursor is declared first, so it is initialised first. cbWasActive is read before
  // SetActive(true), which lets the destructor tell whether this bracket switched the component
  // on.
  explicit TCursorBracket(TnxTable& aTable) : cbCursor(*aTable.Cursor()), cbWasActive(cbCursor.Active()) {
    cbCursor.SetActive(true);
  }
  ~TCursorBracket() {
    // Only a component that this bracket switched on is switched off; one that is already inactive
    // again is left alone.
    if (cbWasActive || !cbCursor.Active()) return;
    try {
      cbCursor.SetActive(false);
    } catch (...) {
      // the operation's own outcome is the one to report
    }
  }
  // Not copyable: a copy would switch the component off a second time.
  TCursorBracket(const TCursorBracket&) = delete;
  TCursorBracket& operator=(const TCursorBracket&) = delete;

private:
  TnxCursor& cbCursor;
  bool cbWasActive;
};

// Each entry is checked before its cursor is taken. A null table, a closed table or one without an
// engine cursor is reported through aRaiser with the entry's index i.
std::vector<TnxAbstractCursor*> nxActiveTableCursors(const TnxComponent& aRaiser, std::span<TnxTable* const> aTables) {
  std::vector<TnxAbstractCursor*> cursors;
  cursors.reserve(aTables.size());
  for (size_t i = 0; i < aTables.size(); ++i) {
    TnxTable* table = aTables[i];
    if (!table || !table->Active() || !table->AbstractCursor())
      aRaiser.RaiseError(STableNotActive,
                         {static_cast<int32_t>(i), table ? table->TableName() : std::u16string()});
    cursors.push_back(table->AbstractCursor());
  }
  return cursors;
}

// Deleter for owning table pointers; it frees the table through the component framework instead of
// using delete.
void TnxTableFree::operator()(TnxTable* aTable) const { platform::TComponent::Free(aTable); }

TnxTable::TnxTable(platform::TComponent* aOwner) : TnxIndexDataSet(aOwner) {}

TnxTable::~TnxTable() = default;

// ---- properties ----

void TnxTable::SetTableName(std::u16string aValue) {
  // A name equal apart from letter case is stored without CheckInactive and without a
  // property-change event. So "orders" becomes "Orders" even on an open dataset.
  if (platform::AsciiSameText(aValue, tbTableName)) {
    tbTableName = std::move(aValue);
    return;
  }
  CheckInactive();
  tbTableName = std::move(aValue);
  DataEvent(dePropertyChange, 0);
}

void TnxTable::SetPassword(std::u16string aValue) {
  // This setter has no early return for an equal value, so even the same password needs a closed
  // dataset.
  CheckInactive();
  tbPassword = std::move(aValue);
  DataEvent(dePropertyChange, 0);
}

void TnxTable::SetReadOnly(bool aValue) {
  // An unchanged value returns before CheckInactive, so setting the same value on an open table
  // does not raise.
  if (aValue == tbReadOnly) return;
  CheckInactive();
  tbReadOnly = aValue;
}

void TnxTable::SetExclusive(bool aValue) {
  if (aValue == tbExclusive) return;
  CheckInactive();
  tbExclusive = aValue;
}

void TnxTable::SetWriteOnly(bool aValue) {
  if (aValue == dsWriteOnly) return;
  CheckInactive();
  dsWriteOnly = aValue;
  dsInternalWriteOnly = aValue;
}

bool TnxTable::CanModify() {
  // A closed or read-only table gives false before the database is consulted. Without a database
  // component, only the table's own switch decides.
  if (!Active() || tbReadOnly) return false;
  TnxDatabase* database = Cursor()->Database();
  return !(database && database->ReadOnly());
}

bool TnxTable::IsFieldDefsPersisted() { return tbStoreDefs && FieldDefs().Count() > 0; }

bool TnxTable::IsIndexDefsPersisted() { return tbStoreDefs && idIndexDefs.Count() > 0; }

void TnxTable::PSSetCommandText(std::u16string_view aCommandText) {
  // An empty text leaves the table name as it is instead of clearing it.
  if (!aCommandText.empty()) SetTableName(std::u16string(aCommandText));
}

// ---- opening ----

void TnxTable::OpenCursor() {
  // A read-only table or database is opened again read-only, once: the
  // second refusal, with tbReadOnly set, is raised.
  for (;;) {
    TnxDatabase* database = GetDatabase();
    // The database's read-only switch is read again on each pass.
    const bool readOnly = tbReadOnly || (database && database->ReadOnly());
    const uint32_t result = OpenIndexedCursor(tbTableName, tbPassword, readOnly, tbExclusive, true);
    if (result == 0) return;
    // Example: the first try, with readOnly false, answers nxeTableReadOnly. tbReadOnly becomes
    // true and the loop tries read-only. If that try fails too, this test is false and the result
    // goes to Check.
    if ((result == nxeDatabaseReadOnly || result == nxeTableReadOnly) && !tbReadOnly) {
      tbReadOnly = true;
      continue;
    }
    Check(result);
  }
}

TnxDatabase& TnxTable::RequireDatabase() {
  TnxDatabase* database = GetDatabase();
  if (!database) RaiseCannotOpenDatabase();
  return *database;
}

// ---- creating ----

std::unique_ptr<TnxDataDictionary> TnxTable::BuildDictionary(TnxBlockSize aBlockSize, bool aNoIndices) {
  auto dictionary = std::make_unique<TnxDataDictionary>();
  // The block size goes on the dictionary's file descriptor 0.
  dictionary->FilesDescriptor().FileDescriptor(0)->SetBlockSize(aBlockSize);
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  TFieldDefs& fieldDefs = FieldDefs();
  for (int i = 0; i < fieldDefs.Count(); ++i) {
    const TFieldDef& def = *fieldDefs.Items(i);
    // Field definitions become field descriptors in FieldDefs order. An unsupported type raises
    // with the type's name and the field's name.
    if (!TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, def))
      throw EnxDatabaseError(this, nxeInvalidFieldType, SFieldTypeNotSupported,
                             {FieldTypeName(def.DataType()), def.Name()});
  }
  // aNoIndices removes the indices descriptor before IndexDefs are looked at.
  if (aNoIndices) {
    dictionary->RemoveIndicesDescriptor();
    return dictionary;
  }
  // Without IndexDefs the dictionary is returned without calling EnsureIndicesDescriptor.
  if (idIndexDefs.Count() == 0) return dictionary;
  TnxMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  for (int32_t i = 0; i < idIndexDefs.Count(); ++i) {
    const TIndexDef& def = idIndexDefs.Items(i);
    if (platform::AsciiSameText(def.Name, kTableSequentialAccessIndex) || def.Fields.empty()) continue;
    std::vector<int32_t> numbers;
    for (const std::u16string& name : SplitNames(def.Fields)) {
      // Names are resolved against the field descriptors just built. An unmatched name raises
      // nxeInvalidFieldName before AddIndex, so no partial index descriptor is added.
      const int32_t number = fields.GetFieldFromName(name);
      if (number < 0) throw EnxDatabaseError(this, nxeInvalidFieldName);
      numbers.push_back(number);
    }
    const TNameSet caseIns(def.CaseInsFields);
    const TNameSet desc(def.DescFields);
    TnxIndexDescriptor* index =
        indices->AddIndex(def.Name, 0, (def.Options & ixUnique) == 0, u"", &TnxCompKeyDescriptor::ClassInfo());
    auto& key = static_cast<TnxCompKeyDescriptor&>(*index->KeyDescriptor());
    for (int32_t number : numbers) {
      const TnxFieldDescriptor& field = *fields.FieldDescriptor(number);
      // A field is case-insensitive if the whole index is, or if it is listed in CaseInsFields. It
      // is ascending unless the index is descending or it is listed in DescFields. Example:
      // ixDescending with empty DescFields makes every field descending.
      AddKeyField(key, number, IsTextEngineType(field.FieldType()),
                  (def.Options & ixCaseInsensitive) != 0 || caseIns.Contains(field.Name()),
                  !((def.Options & ixDescending) != 0 || desc.Contains(field.Name())));
    }
    // ixPrimary makes this index the default, looked up again by name after it was added.
    if (def.Options & ixPrimary) indices->SetDefaultIndex(indices->GetIndexFromName(def.Name));
  }
  return dictionary;
}

void TnxTable::CreateTable(TnxTableScope aTableScope, bool aNoIndices) {
  CreateTableEx(nxbs4k, aTableScope, aNoIndices);
}

void TnxTable::CreateTableEx(TnxBlockSize aBlockSize, TnxTableScope aTableScope, bool aNoIndices) {
  CheckInactive();
  if (tbTableName.empty()) throw EnxDatabaseError(this, nxeInvalidTableName);
  TFieldDefs& fieldDefs = FieldDefs();
  // Only when FieldDefs is empty; the fkData test skips calculated and lookup fields.
  if (fieldDefs.Count() == 0) {
    // The persistent data fields stand for the definitions.
    for (int i = 0; i < Fields().Count(); ++i) {
      const TField& field = *Fields().Fields(i);
      if (field.FieldKind() == fkData) fieldDefs.Add(field.FieldName(), field.DataType(), field.Size(), field.Required());
    }
  }
  // The bracket is taken before BuildDictionary and the event, so the handler runs with the
  // database up. It is released after the create call returns or throws.
  TCursorBracket bracket(*this);
  std::unique_ptr<TnxDataDictionary> dictionary = BuildDictionary(aBlockSize, aNoIndices);
  if (OnCreateTable) OnCreateTable(*this, *dictionary);
  Check(RequireDatabase().CreateTableEx(true, tbTableName, tbPassword, dictionary.get(), aTableScope));
}

// ---- whole-table operations ----

void TnxTable::DeleteTable() {
  CheckInactive();
  TCursorBracket bracket(*this);
  RequireDatabase().DeleteTable(tbTableName, tbPassword);
}

void TnxTable::EmptyTable() {
  // A closed table is emptied in place. An open one must be in browse mode; it is closed, emptied
  // and opened again.
  if (!Active()) {
    TCursorBracket bracket(*this);
    RequireDatabase().EmptyTable(tbTableName, tbPassword);
    return;
  }
  CheckBrowseMode();
  Close();
  // failure holds the emptying error so that the reopen still runs. If both fail, the emptying
  // error is raised and the reopen error is dropped.
  std::exception_ptr failure;
  try {
    TCursorBracket bracket(*this);
    RequireDatabase().EmptyTable(tbTableName, tbPassword);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    Open();
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

void TnxTable::RenameTable(std::u16string_view aNewTableName) {
  CheckInactive();
  {
    // The bracket ends with this block, before SetTableName.
    TCursorBracket bracket(*this);
    RequireDatabase().RenameTable(tbTableName, aNewTableName, tbPassword);
  }
  // Reached only when the rename did not throw, so TableName changes only together with the table.
  SetTableName(std::u16string(aNewTableName));
}

uint32_t TnxTable::PackTableEx(TnxTaskInfoPtr& aTaskInfo) {
  // The task pointer is cleared first, so the caller holds no old task when CheckInactive raises
  // or the engine fails.
  aTaskInfo.reset();
  CheckInactive();
  TCursorBracket bracket(*this);
  return RequireDatabase().PackTableEx(tbTableName, tbPassword, aTaskInfo);
}

TnxTaskInfoPtr TnxTable::PackTable() {
  TnxTaskInfoPtr task;
  // A non-zero result goes through Check; otherwise the running task is handed to the caller.
  Check(PackTableEx(task));
  return task;
}

uint32_t TnxTable::ReIndexTableEx(int32_t aIndexNum, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckInactive();
  TCursorBracket bracket(*this);
  return RequireDatabase().ReIndexTableEx(tbTableName, tbPassword, aIndexNum, aTaskInfo);
}

uint32_t TnxTable::ReIndexTableEx(std::u16string_view aIndexName, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckInactive();
  TCursorBracket bracket(*this);
  return RequireDatabase().ReIndexTableEx(tbTableName, tbPassword, aIndexName, aTaskInfo);
}

TnxTaskInfoPtr TnxTable::ReIndexTable(int32_t aIndexNum) {
  TnxTaskInfoPtr task;
  Check(ReIndexTableEx(aIndexNum, task));
  return task;
}

TnxTaskInfoPtr TnxTable::ReIndexTable(std::u16string_view aIndexName) {
  TnxTaskInfoPtr task;
  Check(ReIndexTableEx(aIndexName, task));
  return task;
}

uint32_t TnxTable::RestructureTableEx(TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc,
                                      TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckInactive();
  TCursorBracket bracket(*this);
  return RequireDatabase().RestructureTableEx(tbTableName, tbPassword, aDictionary, aMapperDesc, aTaskInfo);
}

TnxTaskInfoPtr TnxTable::RestructureTable(TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc) {
  TnxTaskInfoPtr task;
  Check(RestructureTableEx(aDictionary, aMapperDesc, task));
  return task;
}

// ---- indices ----

void TnxTable::WaitForTask(TnxAbstractTaskInfo* aTask) {
  if (!aTask) return;
  for (;;) {
    // The pause also comes before the first query, so even a build that has already finished costs
    // one pause.
    nxEngineSleep(kIndexBuildPollPause);
    bool completed = false;
    TnxTaskStatus status;
    // A failing status query ends the wait through Check before the build's own error code is
    // looked at.
    Check(aTask->GetStatus(completed, status));
    // A build that failed made no index: its error ends the wait.
    Check(status.tsErrorCode);
    if (completed) return;
  }
}

TnxAbstractDatabase& TnxTable::RequireAbstractDatabase() {
  TnxAbstractDatabase* database = RequireDatabase().AbstractDatabase();
  // A database component without an engine database is reported as nxeUnknownDatabase.
  if (!database) Check(nxeUnknownDatabase);
  return *database;
}

void TnxTable::BuildIndex(TnxAbstractDatabase& aDatabase, std::u16string_view aIndexName) {
  TnxAbstractTaskInfo* started = nullptr;
  const uint32_t result = aDatabase.TableRebuildIndex(tbTableName, tbPassword, aIndexName, 0, started);
  // The returned task is owned before Check runs, so a failing rebuild still frees whatever task
  // came back.
  TnxTaskInfoPtr task(started);
  Check(result);
  WaitForTask(task.get());
}

void TnxTable::AddIndexWhileOpen(TnxIndexDescriptor& aDesc, bool aNewPrimary) {
  // The bookmark and range keys are captured before Close, because they are needed to get back to
  // the same place.
  const TBookmark bookmark = GetBookmark();
  const auto keyCopy = [this](int32_t aIndex) {
    const uint8_t* buffer = KeyBufferBytes(aIndex);
    std::vector<uint8_t> copy;
    // Only key buffers marked modified are copied. An unset range gives an empty copy, which
    // restore skips.
    if (buffer && keybuf::Modified(buffer)) copy.assign(buffer, buffer + KeyBufferSize());
    return copy;
  };
  const std::vector<uint8_t> start = keyCopy(kbRangeStartInForce);
  const std::vector<uint8_t> end = keyCopy(kbRangeEndInForce);
  Close();
  std::exception_ptr failure;
  try {
    TCursorBracket bracket(*this);
    TnxAbstractDatabase& database = RequireAbstractDatabase();
    Check(database.TableAddIndex(tbTableName, tbPassword, &aDesc, aNewPrimary));
    try {
      BuildIndex(database, aDesc.Name());
    } catch (...) {
      // An index whose build did not finish is no use; only the one just
      // added goes, never one of that name that was there before.
      database.TableDropIndex(tbTableName, tbPassword, aDesc.Name(), 0);
      throw;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Open again on the same range and record, whatever happened above.
  try {
    Open();
    const auto restore = [this](int32_t aIndex, const std::vector<uint8_t>& aCopy) {
      // A copy whose size no longer equals the reopened key buffer size is skipped, so memcpy
      // never writes past that buffer.
      if (!aCopy.empty() && static_cast<int32_t>(aCopy.size()) == KeyBufferSize())
        std::memcpy(KeyBuffer(aIndex), aCopy.data(), aCopy.size());
    };
    // The in-force copies go into the kbRangeStart and kbRangeEnd buffers, and
    // SetCursorRange(false) is then called with them in place.
    restore(kbRangeStart, start);
    restore(kbRangeEnd, end);
    SetCursorRange(false);
    // An empty bookmark means there was no current record to return to.
    if (!bookmark.empty()) GotoBookmark(bookmark);
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

void TnxTable::AddIndex(std::u16string_view aName, std::u16string_view aFields, TIndexOptions aOptions,
                        std::u16string_view aCaseInsFields, std::u16string_view aDescFields, bool aNewPrimary) {
  // FieldDefs and IndexDefs are brought up to date first, so that idIndexDefs.Count() below gives
  // the new index's number.
  FieldDefs().Update();
  IndexDefs();
  std::unique_ptr<TnxIndexDescriptor> desc = TnxIndexDescriptor::CreateStandalone(
      idIndexDefs.Count(), aName, 0, &TnxCompKeyDescriptor::ClassInfo());
  desc->SetDups((aOptions & ixUnique) ? idNone : idAll);
  auto& key = static_cast<TnxCompKeyDescriptor&>(*desc->KeyDescriptor());
  const TNameSet caseIns(aCaseInsFields);
  const TNameSet descending(aDescFields);
  for (const std::u16string& name : SplitNames(aFields)) {
    // FieldNo counts from 1 and key field numbers count from 0; the third field definition goes in
    // as 2.
    const TFieldDef& def = *FieldDefs().Find(name);
    AddKeyField(key, def.FieldNo() - 1, IsTextFieldType(def.DataType()),
                (aOptions & ixCaseInsensitive) != 0 || caseIns.Contains(name),
                !((aOptions & ixDescending) != 0 || descending.Contains(name)));
  }
  if (Active()) {
    AddIndexWhileOpen(*desc, aNewPrimary);
  } else {
    TCursorBracket bracket(*this);
    TnxAbstractDatabase& database = RequireAbstractDatabase();
    Check(database.TableAddIndex(tbTableName, tbPassword, desc.get(), aNewPrimary));
    BuildIndex(database, desc->Name());
  }
  // Reached only after a successful add; IndexDefs are marked not updated, as in DeleteIndex.
  idIndexDefs.SetUpdated(false);
}

uint32_t TnxTable::AddIndexEx(TnxIndexDescriptor* aIndexDesc, bool aNewPrimary, TnxTaskInfoPtr& aTaskInfo) {
  aTaskInfo.reset();
  CheckInactive();
  // A null descriptor returns a code instead of raising, like every other outcome of this method.
  if (!aIndexDesc) return nxeInvalidParameter;
  TCursorBracket bracket(*this);
  TnxAbstractDatabase& database = RequireAbstractDatabase();
  uint32_t result = database.TableAddIndex(tbTableName, tbPassword, aIndexDesc, aNewPrimary);
  if (result != 0) return result;
  TnxAbstractTaskInfo* started = nullptr;
  result = database.TableRebuildIndex(tbTableName, tbPassword, aIndexDesc->Name(), 0, started);
  TnxTaskInfoPtr task(started);
  // When the build cannot start, the index just added is dropped and the rebuild's code is
  // returned; the drop's own result is not used.
  if (result != 0) {
    database.TableDropIndex(tbTableName, tbPassword, aIndexDesc->Name(), 0);
    return result;
  }
  // Only a build that started hands its task to the caller.
  aTaskInfo = std::move(task);
  return 0;
}

void TnxTable::DeleteIndex(std::u16string_view aIndexName) {
  // The name is resolved before CheckInactive, so an unknown name reports its own error even on an
  // open table.
  const std::u16string name = ResolveIndex(aIndexName, false);
  CheckInactive();
  {
    TCursorBracket bracket(*this);
    Check(RequireAbstractDatabase().TableDropIndex(tbTableName, tbPassword, name, 0));
  }
  idIndexDefs.SetUpdated(false);
}

// ---- existence and password ----

bool TnxTable::Exists() {
  // An open table exists; no database call is made.
  if (Active()) return true;
  if (tbTableName.empty()) return false;
  TnxDatabase* database = GetDatabase();
  if (!database || !database->Session()) return false;
  // Only a definite answer may say no: an unknown database, or the
  // engine's own "no". Any other failure on the way (a lost connection, a
  // time-out, a session that would not start) is no answer, and taking it
  // for one would let "create it when it does not exist" replace the table
  // that is there. So the database is opened here rather than asked
  // whether it exists, which answers false for every failure.
  std::optional<TCursorBracket> bracket;
  // The bracket is held in an optional so that only a failure to open is caught here. The bracket
  // stays active through TableExists.
  try {
    bracket.emplace(*this);
  } catch (const EnxDatabaseError& e) {
    if (e.ErrorCode() == nxeUnknownDatabase || e.ErrorCode() == nxeAliasDirectoryMissing) return false;
    throw;
  }
  return database->TableExists(tbTableName, tbPassword);
}

void TnxTable::ChangePassword(std::u16string_view aNewPassword) {
  CheckActive();
  // The engine changes the password first. tbPassword is updated only after Check passes, so the
  // stored password matches the one the table now has.
  Check(dsAbstractCursor->ChangePassword(aNewPassword));
  tbPassword = aNewPassword;
}

}  // namespace revurov
