// The database's statement side: its query datasets, the one-call query
// and stored-procedure operations and the procedure catalogues.
#include <string>
#include <vector>

#include "client/cursor.h"
#include "client/database.h"
#include "client/dataset_base/fields.h"
#include "client/statement_dataset.h"
#include "dictionary/field_types.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/strings/utils_locale.h"
#include "platform/code_page.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/string_list.h"

namespace revurov {

namespace {

// The catalogues come in one block read.
constexpr int32_t kCatalogueBlockReadSize = 524288;

// As the database's other list operations: no stale server text shows.
uint32_t DatabaseStatementsOwn(uint32_t aCode) {
  // The code passes through unchanged; clearing the thread's last converted exception first means
  // the error raised from it carries no server message left from an earlier call.
  EnxBaseException::SetLastConvertedException(0, u"");
  return aCode;
}

// Converts raw script bytes to UTF-16. A leading UTF-8 byte-order mark selects code page 65001 and
// is dropped; without it the bytes are read in the thread's ANSI code page. Empty input gives an
// empty string.
std::u16string TextOfBytes(const std::string& aBytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (aBytes.starts_with(kBom)) return platform::CodePageToUnicode(aBytes.substr(kBom.size()), 65001);
  return platform::CodePageToUnicode(aBytes, static_cast<uint32_t>(nxThreadAnsiCodePage()));
}

}  // namespace

// The list of statement datasets is rebuilt on each call and indexed with bounds checking, so an
// index outside 0..count-1 throws std::out_of_range. The index counts statement datasets only, not
// every attached cursor.
TnxStatementDataSet* TnxDatabase::Queries(int aIndex) const { return dbQueries().at(static_cast<size_t>(aIndex)); }

// Keeps, in cursor order, only the attached cursors whose dataset is a TnxStatementDataSet.
std::vector<TnxStatementDataSet*> TnxDatabase::dbQueries() const {
  std::vector<TnxStatementDataSet*> queries;
  for (TnxCursor* cursor : dbDataSets)
    if (auto* query = dynamic_cast<TnxStatementDataSet*>(cursor->DataSet())) queries.push_back(query);
  return queries;
}

// Each statement dataset is unprepared before the base class stops the database.
void TnxDatabase::DoStop() {
  for (TnxStatementDataSet* query : dbQueries()) query->Unprepare();
  TnxBaseDatabase::DoStop();
}

// Builds an ownerless query on this database, fills its parameters from aParams in order and opens
// it; the caller gets the open query.
TnxComponentPtr<TnxQuery> TnxDatabase::OpenQuery(std::u16string_view aQuery, const TVarRecArray& aParams,
                                                  int32_t aBlockReadSize, bool aRequestLive) {
  TnxComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
  query->SetDatabase(this);
  query->SetSQL(aQuery);
  nxParamsFromValues(query->Params(), aParams);
  query->SetBlockReadSize(aBlockReadSize);
  query->SetRequestLive(aRequestLive);
  query->Open();
  return query;
}

// Like OpenQuery for a stored procedure, without a live-request option. The values are applied
// without first asking the server for the procedure's parameters (ExecStoredProc does ask).
TnxComponentPtr<TnxStoredProc> TnxDatabase::OpenStoredProc(std::u16string_view aStoredProcName,
                                                           const TVarRecArray& aParams, int32_t aBlockReadSize) {
  TnxComponentPtr<TnxStoredProc> proc(new TnxStoredProc(nullptr));
  proc->SetDatabase(this);
  proc->SetStoredProcName(aStoredProcName);
  nxParamsFromValues(proc->Params(), aParams);
  proc->SetBlockReadSize(aBlockReadSize);
  proc->Open();
  return proc;
}

// Runs a statement without a result set and returns the output parameter values that
// nxOutputParamValues collects; the query lives only for this call.
TnxDynVariantArray TnxDatabase::ExecQuery(std::u16string_view aQuery, const TVarRecArray& aParams) {
  TnxComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
  query->SetDatabase(this);
  query->SetSQL(aQuery);
  nxParamsFromValues(query->Params(), aParams);
  query->ExecSQL();
  return nxOutputParamValues(query->Params());
}

// The file's lines are joined into one text and run as a single statement.
TnxDynVariantArray TnxDatabase::ExecQueryFromFile(const std::string& aFileName, const TVarRecArray& aParams) {
  platform::TStringList lines;
  lines.LoadFromFile(aFileName);
  return ExecQuery(lines.Text(), aParams);
}

// Reads from the stream's current position to its end; a position at or past the end gives an
// empty statement text.
TnxDynVariantArray TnxDatabase::ExecQueryFromStream(platform::TStream& aStream, const TVarRecArray& aParams) {
  const int64_t left = aStream.GetSize() - aStream.Position();
  std::string bytes(static_cast<size_t>(left > 0 ? left : 0), '\0');
  if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return ExecQuery(TextOfBytes(bytes), aParams);
}

// RefreshParam loads the procedure's declared parameters before aParams are applied, so the values
// go into that list; the order of these two calls matters.
TnxDynVariantArray TnxDatabase::ExecStoredProc(std::u16string_view aStoredProcName, const TVarRecArray& aParams) {
  TnxComponentPtr<TnxStoredProc> proc(new TnxStoredProc(nullptr));
  proc->SetDatabase(this);
  proc->SetStoredProcName(aStoredProcName);
  proc->RefreshParam();
  nxParamsFromValues(proc->Params(), aParams);
  proc->ExecProc();
  return nxOutputParamValues(proc->Params());
}

// Runs a parameterless catalogue query and copies one named column of every row into aList,
// replacing its contents. A null list raises nxeInvalidParameter, and the database must be
// started. The update guard brackets the clear and refill.
void TnxDatabase::GetCatalogueNames(std::u16string_view aQuery, std::u16string_view aColumn,
                                    platform::TStringList* aList) {
  if (!aList) RaiseError(DatabaseStatementsOwn(nxeInvalidParameter));
  CheckStarted();
  platform::TStringListUpdate update(*aList);
  aList->Clear();
  TnxComponentPtr<TnxQuery> query = OpenQuery(aQuery, {}, kCatalogueBlockReadSize, false);
  for (; !query->Eof(); query->Next()) aList->Add(query->FieldByName(aColumn)->AsString());
}

void TnxDatabase::GetStoredProcNames(platform::TStringList* aList) {
  GetCatalogueNames(u"SELECT * from #PROCEDURES", u"PROCEDURE_NAME", aList);
}

void TnxDatabase::GetStoredFuncNames(platform::TStringList* aList) {
  GetCatalogueNames(u"SELECT * from #FUNCTIONS", u"FUNCTION_NAME", aList);
}

// aName binds to the query's single parameter, and aPrefix builds the column names, e.g. PROCEDURE
// gives PROCEDURE_ARGUMENT_NAME. Each row becomes one descriptor: the SQL type name and kind text
// are converted, and the units column is the size. aParams is cleared first, so a failure leaves
// it partly filled.
void TnxDatabase::GetCatalogueParams(std::u16string_view aQuery, std::u16string_view aPrefix,
                                     std::u16string_view aName, TnxStoredProcParamList& aParams) {
  aParams.clear();
  TnxComponentPtr<TnxQuery> query = OpenQuery(aQuery, {aName}, kCatalogueBlockReadSize, false);
  const std::u16string prefix(aPrefix);
  // The fields are looked up once; their values follow the current row as the query moves.
  TField* name = query->FieldByName(prefix + u"_ARGUMENT_NAME");
  TField* type = query->FieldByName(prefix + u"_ARGUMENT_TYPE");
  TField* kind = query->FieldByName(prefix + u"_ARGUMENT_KIND");
  TField* units = query->FieldByName(prefix + u"_ARGUMENT_UNITS");
  for (; !query->Eof(); query->Next()) {
    TnxStoredProcParamDesc entry;
    entry.piParamName = name->AsString();
    entry.piDataType = nxFieldTypeFromSqlName(type->AsString());
    entry.piParamType = nxParamTypeFromString(kind->AsString());
    entry.piSize = units->AsInteger();
    aParams.push_back(std::move(entry));
  }
}

void TnxDatabase::GetStoredProcParams(std::u16string_view aStoredProcName, TnxStoredProcParamList& aParams) {
  GetCatalogueParams(u"SELECT * FROM #PROCEDURE_ARGUMENTS WHERE PROCEDURE_NAME = :name", u"PROCEDURE",
                     aStoredProcName, aParams);
}

void TnxDatabase::GetStoredFuncParams(std::u16string_view aStoredFuncName, TnxStoredProcParamList& aParams) {
  GetCatalogueParams(u"SELECT * FROM #FUNCTION_ARGUMENTS WHERE FUNCTION_NAME = :name", u"FUNCTION",
                     aStoredFuncName, aParams);
}

}  // namespace revurov
