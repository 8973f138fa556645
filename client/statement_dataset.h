// Datasets over the result of a statement the engine runs: an SQL query
// (TnxQuery) or a stored procedure (TnxStoredProc).
//
// Contract:
// - Prepare allocates and prepares an engine statement that later opens
//   reuse; without it every open or ExecSQL/ExecProc runs the statement in
//   one direct engine call and keeps no statement.
// - A failing phase raises "Query preparation failed: %s%s", "Query set
//   parameters failed: %s%s", "Query execution failed: %s%s" or "Query get
//   parameters failed: %s%s" with CR LF and the engine's detail text, or
//   the plain code when the phase sent none. A failed prepare keeps no
//   statement.
// - The result block that follows an execution is untrusted: every count
//   and length in it is checked against the bytes left before anything is
//   sized by it or read (15522 else); so is a failure's detail block.
// - Output values come back only when the engine's list matches Params in
//   count and kinds (9986 else).
// - A failure that carries the engine's log ("SqlLog") leaves it in Log.
// - A master data source fills unbound parameters from its fields of the
//   same names and re-runs an open statement when the master moves.
// Not thread-safe: one thread at a time per dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/dataset.h"
#include "client/dataset_base/data_source.h"
#include "client/dataset_base/params.h"
#include "client/statement_params.h"
#include "engine/abstract_statement.h"
#include "platform/rtl/string_list.h"

namespace revurov {

class TnxStatementDataSet;

class TnxStatementDataSetDataLink : public TDetailDataLink {
public:
  explicit TnxStatementDataSetDataLink(TnxStatementDataSet* aStatementDataSet)
      : sddlStatementDataSet(aStatementDataSet) {}
  TDataSet* DetailDataSet() const noexcept override;

protected:
  void ActiveChanged() override;
  void RecordChanged(TField* aField) override;
  void CheckBrowseMode() override;

private:
  void RefreshStatement();
  TnxStatementDataSet* sddlStatementDataSet = nullptr;
};

class TnxStatementDataSet : public TnxDataset {
  REVUROV_COMPONENT_CLASS(TnxStatementDataSet, TnxDataset)

  explicit TnxStatementDataSet(platform::TComponent* aOwner);
  ~TnxStatementDataSet() override;
  void BeforeDestruction() override;

  // The master whose fields fill unbound parameters; a source that leads
  // back to this dataset raises "Circular data link with data source [%s]".
  TDataSource* DataSource() const noexcept { return sdDataLink->DataSource(); }
  void SetDataSource(TDataSource* aValue);
  TDataSource* GetDataSource() const override { return DataSource(); }
  TParams& Params() noexcept { return sdParams; }
  // Takes the values of the given parameters by name.
  void SetParams(const TParams& aValue) { sdParams.AssignValues(aValue); }
  uint16_t ParamCount() const noexcept { return static_cast<uint16_t>(sdParams.Count()); }
  TParam& ParamByName(std::u16string_view aName) { return sdParams.ParamByName(aName); }
  bool RequestLive() const noexcept { return sdRequestLive; }
  // Needs a closed dataset.
  void SetRequestLive(bool aValue);
  bool ReadOnly() const noexcept { return sdReadOnly; }
  void SetReadOnly(bool aValue) { sdReadOnly = aValue; }
  const platform::TStringList& Log() const noexcept { return sdLog; }
  // -1 when the last execution had a result set or reported none.
  int32_t RowsAffected() const noexcept { return sdRowsAffected; }
  int32_t RecordsRead() const noexcept { return sdRecordsRead; }
  bool Prepared() const noexcept { return sdAbstractStatement != nullptr; }
  void SetPrepared(bool aValue);

  virtual void Prepare();
  void Unprepare();

  // Live, updatable, not read-only, and a database that is not read-only.
  bool CanModify() override;
  // The inactive check, then Unprepare.
  void CheckPropertyChange() override;
  // An open that began unprepared leaves no statement behind.
  void CursorShutdown() override;
  void ApplyTimeout() override;

  // ---- provider ----
  TParams* PSGetParams() override { return &sdParams; }
  // A non-empty list's values, then closed and reset.
  void PSSetParams(const TParams& aParams) override;
  void PSExecute() override { ExecNoResultSet(); }

protected:
  using TnxDataset::OpenCursor;
  // The statement's text and kind.
  virtual TnxStatementType GetStatementText(std::u16string& aText) = 0;
  // The execution behind every open and ExecSQL/ExecProc.
  void OpenCursor() override;
  // Runs the statement without a result set; the dataset stays closed.
  void ExecNoResultSet();

  TnxServerObjectPtr<TnxAbstractStatement> sdAbstractStatement;
  std::unique_ptr<TnxStatementDataSetDataLink> sdDataLink;
  int32_t sdRowsAffected = -1;
  int32_t sdRecordsRead = 0;
  TParams sdParams;
  bool sdRequestLive = false;
  bool sdReadOnly = false;
  bool sdCanModify = false;
  bool sdExecuted = false;
  bool sdWasPrepared = false;
  platform::TStringList sdLog;
  bool sdNoResultSetNeeded = false;

private:
  friend class TnxStatementDataSetDataLink;
  void Execute();
  void ParamsFromMaster();
  // The statement text, or "No SQL statement specified".
  TnxStatementType RequireStatementText(std::u16string& aText);
  void ResetExecutionState() noexcept;
  // Raises a failed phase's result with its detail block.
  void CheckPhase(uint32_t aResult, std::u16string_view aPattern, platform::TStream* aStream) const;
  void ReadResultBlock(platform::TStream& aStream, bool aHasCursor);
  void TakeLogFrom(const std::exception& aError);
};

class TnxQuery : public TnxStatementDataSet {
  REVUROV_COMPONENT_CLASS(TnxQuery, TnxStatementDataSet)

  explicit TnxQuery(platform::TComponent* aOwner);

  bool ParamCheck() const noexcept { return quParamCheck; }
  void SetParamCheck(bool aValue) noexcept { quParamCheck = aValue; }
  platform::TStringList& SQL() noexcept { return *quSql; }
  // A text equal to the current one changes nothing; another unprepares
  // and is taken with one change notification.
  void SetSQL(const platform::TStringList& aValue);
  void SetSQL(std::u16string_view aText);
  // The text as sent: markers replaced, cut at the first NUL.
  const std::u16string& Text() const noexcept { return quText; }

  void ExecSQL() { ExecNoResultSet(); }

  // ---- provider ----
  void PSSetCommandText(std::u16string_view aText);
  // The table after the text's first FROM.
  std::u16string PSGetTableName() override;
  // The inherited order, else the fields of the text's ORDER BY; none
  // where it orders by an expression or a column number past the fields.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;

protected:
  TnxStatementType GetStatementText(std::u16string& aText) override;
  // An information-only open gives null non-text parameters the value 0
  // while it runs.
  void OpenCursor(bool aInfoQuery) override;
  using TnxStatementDataSet::OpenCursor;

private:
  void SqlChanged();

  std::u16string quText;
  bool quParamCheck = true;
  std::unique_ptr<platform::TStringList> quSql;
};

class TnxStoredProc : public TnxStatementDataSet {
  REVUROV_COMPONENT_CLASS(TnxStoredProc, TnxStatementDataSet)

  explicit TnxStoredProc(platform::TComponent* aOwner);

  const std::u16string& StoredProcName() const noexcept { return spStoredProcName; }
  // A new name unprepares and clears Params.
  void SetStoredProcName(std::u16string_view aValue);
  // Then, with no parameters, they come from the catalogue.
  void Prepare() override;
  // Params from the procedure catalogue, else the function catalogue.
  virtual void RefreshParam();
  void ExecProc() { ExecNoResultSet(); }

  void PSSetCommandText(std::u16string_view aText);

protected:
  TnxStatementType GetStatementText(std::u16string& aText) override;

private:
  void FillParamsFromCatalogue();
  std::u16string spStoredProcName;
};

}  // namespace revurov
