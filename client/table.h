// The table component: an index dataset for one table of a database,
// chosen by name, with its password, the read-only, exclusive and
// write-only switches, and the operations on the whole table: create,
// delete, empty, rename, pack, re-index, restructure, add and drop an
// index, existence and the password.
//
// Contract:
// - Every operation on a closed table runs with the dataset's cursor
//   component active (so its database and session are up) and leaves that
//   component as it found it, also when the operation fails.
// - Opening retries once read-only when the engine answers that the table
//   or database is read only; ReadOnly then stays set.
// - AddIndex waits for the build, pausing 250 ms of the engine clock
//   before each status query; a failing query or a failed build ends the
//   wait with that error. An open dataset is reopened on its range and its
//   record on every path, a failed build dropping the new index first.
// - Exists answers false only when it knows: no table name, no database
//   or one that does not exist, or the engine's "no". Any other failure
//   (a lost connection, a timeout) is raised, so that "create when it does
//   not exist" never replaces a table that is there.
// Not thread-safe: one thread at a time per table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/database.h"
#include "client/index_dataset.h"

namespace revurov {

class TnxAbstractCursor;
class TnxAbstractDatabase;
class TnxIndexDescriptor;
class TnxTable;

// Called with the dictionary just before the table is created; the handler
// may change it.
using TnxCreateTableEvent = std::function<void(TnxTable& aSender, TnxDataDictionary& aDictionary)>;

class TnxTable : public TnxIndexDataSet {
  REVUROV_COMPONENT_CLASS(TnxTable, TnxIndexDataSet)
  explicit TnxTable(platform::TComponent* aOwner);
  ~TnxTable() override;

  const std::u16string& TableName() const noexcept { return tbTableName; }
  // The same name in other letter case only changes the spelling; another
  // needs a closed dataset.
  virtual void SetTableName(std::u16string aValue);
  const std::u16string& Password() const noexcept { return tbPassword; }
  virtual void SetPassword(std::u16string aValue);
  bool ReadOnly() const noexcept { return tbReadOnly; }
  void SetReadOnly(bool aValue);
  bool Exclusive() const noexcept { return tbExclusive; }
  void SetExclusive(bool aValue);
  bool WriteOnly() const noexcept { return dsWriteOnly; }
  void SetWriteOnly(bool aValue);
  bool StoreDefs() const noexcept { return tbStoreDefs; }
  void SetStoreDefs(bool aValue) noexcept { tbStoreDefs = aValue; }
  TnxCreateTableEvent OnCreateTable;

  // Active, not read-only, and the database not read-only.
  bool CanModify() override;

  // ---- operations on the whole table (closed unless said otherwise) ----
  // Creates the table, replacing one of that name, from FieldDefs (taken
  // from the persistent fields when empty) and IndexDefs; "Sequential
  // Access Index" and definitions without fields are left out.
  void CreateTable(TnxTableScope aTableScope, bool aNoIndices);
  void CreateTableEx(TnxBlockSize aBlockSize, TnxTableScope aTableScope, bool aNoIndices);
  void DeleteTable();
  // Also on an open table, which is closed and opened again.
  void EmptyTable();
  // TableName follows the new name.
  void RenameTable(std::u16string_view aNewTableName);
  uint32_t PackTableEx(TnxTaskInfoPtr& aTaskInfo);
  TnxTaskInfoPtr PackTable();
  uint32_t ReIndexTableEx(int32_t aIndexNum, TnxTaskInfoPtr& aTaskInfo);
  uint32_t ReIndexTableEx(std::u16string_view aIndexName, TnxTaskInfoPtr& aTaskInfo);
  TnxTaskInfoPtr ReIndexTable(int32_t aIndexNum);
  TnxTaskInfoPtr ReIndexTable(std::u16string_view aIndexName);
  uint32_t RestructureTableEx(TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc,
                              TnxTaskInfoPtr& aTaskInfo);
  TnxTaskInfoPtr RestructureTable(TnxDataDictionary* aDictionary, TnxBaseTableMapperDescriptor* aMapperDesc);
  // Adds a composite-key index and waits until it is built; also on an open
  // table.
  void AddIndex(std::u16string_view aName, std::u16string_view aFields, TIndexOptions aOptions,
                std::u16string_view aCaseInsFields = {}, std::u16string_view aDescFields = {},
                bool aNewPrimary = false);
  // Adds the index and starts its build without waiting; aTaskInfo is nil
  // unless the build started. An index whose build cannot start is dropped.
  uint32_t AddIndexEx(TnxIndexDescriptor* aIndexDesc, bool aNewPrimary, TnxTaskInfoPtr& aTaskInfo);
  // 9997 for a name IndexDefs do not hold.
  void DeleteIndex(std::u16string_view aIndexName);
  bool Exists();
  // Of the open table.
  void ChangePassword(std::u16string_view aNewPassword);

  // ---- provider ----
  std::u16string PSGetTableName() override { return tbTableName; }
  // A non-empty text names the table.
  void PSSetCommandText(std::u16string_view aCommandText);

protected:
  void OpenCursor() override;
  bool IsFieldDefsPersisted() override;
  bool IsIndexDefsPersisted() override;

private:
  class TCursorBracket;

  // The database component, which must be there for an operation, and
  // its engine database, which must be open.
  TnxDatabase& RequireDatabase();
  TnxAbstractDatabase& RequireAbstractDatabase();
  // Until the task reports completion; nil is a finished build.
  void WaitForTask(TnxAbstractTaskInfo* aTask);
  // Builds an added index and waits for it.
  void BuildIndex(TnxAbstractDatabase& aDatabase, std::u16string_view aIndexName);
  void AddIndexWhileOpen(TnxIndexDescriptor& aDesc, bool aNewPrimary);
  std::unique_ptr<TnxDataDictionary> BuildDictionary(TnxBlockSize aBlockSize, bool aNoIndices);

  std::u16string tbTableName;
  std::u16string tbPassword;
  bool tbStoreDefs = false;
  bool tbReadOnly = false;
  bool tbExclusive = false;
};

// The engine cursors of aTables, in order, for a transaction over them;
// a table that is not open raises "Table %d (%s) must be active" for
// aRaiser.
std::vector<TnxAbstractCursor*> nxActiveTableCursors(const TnxComponent& aRaiser,
                                                     std::span<TnxTable* const> aTables);

}  // namespace revurov
