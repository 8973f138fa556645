/*
 * Runs SQL text or a stored procedure on the engine database and presents the result as a dataset.
 * Prepare allocates and prepares an engine statement that Execute then reuses; without one,
 * Execute sends the text, parameters and execution in one direct call, and the phase that failed
 * picks the message. Each phase writes its error detail or result block into its own memory
 * stream, which TResultReader parses with every length checked. A master data link reopens the
 * dataset when the master changes, filling unbound parameters from the master's fields. TnxQuery
 * derives its text and parameters from its SQL list, TnxStoredProc from a procedure name and the
 * catalogue.
 */
#include "client/statement_dataset.h"

#include <exception>
#include <string>
#include <vector>

#include "client/cursor.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/dataset_base/fields.h"
#include "client/vcl_field_mappers.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/remote/remote_statement.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/strings/utils_locale.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"

namespace revurov {

using platform::TnxVariant;

namespace {

constexpr char16_t SNoSqlStatement[] = u"No SQL statement specified";
constexpr char16_t SPrepareFailed[] = u"Query preparation failed: %s%s";
constexpr char16_t SSetParamsFailed[] = u"Query set parameters failed: %s%s";
constexpr char16_t SExecFailed[] = u"Query execution failed: %s%s";
constexpr char16_t SGetParamsFailed[] = u"Query get parameters failed: %s%s";
constexpr char16_t SCircularDataSourceLink[] = u"Circular data link with data source [%s]";

// The runtime's comma text: items split at commas and, outside double
// quotes, at blanks; "" inside quotes is one quote.
std::vector<std::u16string> SplitCommaText(std::u16string_view aText) {
  // Example: a, "b ""c""", gives three items: a, then b "c", then an empty item for the trailing
  // comma. An unquoted a b gives two items, since a blank ends an unquoted item.
  std::vector<std::u16string> items;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < aText.size() && aText[i] <= u' ') ++i;
  };
  skipBlanks();
  while (i < aText.size()) {
    std::u16string item;
    if (aText[i] == u'"') {
      ++i;
      while (i < aText.size()) {
        if (aText[i] == u'"') {
          if (i + 1 < aText.size() && aText[i + 1] == u'"') {
            item += u'"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += aText[i++];
      }
    } else {
      while (i < aText.size() && aText[i] > u' ' && aText[i] != u',') item += aText[i++];
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (i < aText.size() && aText[i] == u',') {
      ++i;
      skipBlanks();
      // A comma with nothing after it still yields one empty final item.
      if (i == aText.size()) items.emplace_back();
    }
  }
  return items;
}

// Reads an engine stream whose counts and lengths are untrusted: each is
// checked against the bytes left before it sizes anything.
class TResultReader {
public:
  TResultReader(const TnxDataset& aDataSet, platform::TStream& aStream) : rrDataSet(aDataSet), rrStream(aStream) {}
  // The bytes between the read position and the end of the stream.
  int64_t Left() const { return rrStream.GetSize() - rrStream.Position(); }
  void Bytes(void* aBuffer, int64_t aCount) {
    // A negative count, a count past the end, or a short read all raise nxeMessageUnrecognized for
    // the dataset.
    if (aCount < 0 || aCount > Left() || rrStream.Read(aBuffer, aCount) != aCount) Corrupt();
  }
  uint8_t U8() {
    uint8_t b = 0;
    Bytes(&b, 1);
    return b;
  }
  int32_t I32() {
    uint8_t b[4];
    Bytes(b, 4);
    return static_cast<int32_t>(platform::LoadU32(b));
  }
  // Length-prefixed 8-bit text in the system code page; a length of 0 or
  // less has no bytes.
  std::u16string Text(int32_t aLength) {
    if (aLength <= 0) return {};
    // The length is checked before the buffer is allocated, so a huge declared length cannot size
    // an allocation.
    if (aLength > Left()) Corrupt();
    std::string bytes(static_cast<size_t>(aLength), '\0');
    Bytes(bytes.data(), aLength);
    // The text is decoded with the calling thread's ANSI code page.
    return platform::CodePageToUnicode(bytes, static_cast<uint32_t>(nxThreadAnsiCodePage()));
  }
  [[noreturn]] void Corrupt() const { throw EnxDatabaseError(&rrDataSet, nxeMessageUnrecognized); }

private:
  const TnxDataset& rrDataSet;
  platform::TStream& rrStream;
};

}  // namespace

// ---- master link ----

TDataSet* TnxStatementDataSetDataLink::DetailDataSet() const noexcept { return sddlStatementDataSet; }

// The statement is rerun only when this dataset is open; a closed one picks up the master when it
// is opened.
void TnxStatementDataSetDataLink::ActiveChanged() {
  if (sddlStatementDataSet->Active()) RefreshStatement();
}

void TnxStatementDataSetDataLink::RecordChanged(TField* aField) {
  // Only a change with no field given reruns the statement; an edit to a single master field does
  // not.
  if (aField == nullptr && sddlStatementDataSet->Active()) RefreshStatement();
}

void TnxStatementDataSetDataLink::CheckBrowseMode() {
  if (sddlStatementDataSet->Active()) sddlStatementDataSet->CheckBrowseMode();
}

void TnxStatementDataSetDataLink::RefreshStatement() {
  TnxStatementDataSet& ds = *sddlStatementDataSet;
  // The destructor of Enable re-enables controls even when Close or Open throws, so the disable
  // count stays balanced.
  ds.DisableControls();
  struct Enable {
    TnxStatementDataSet& ds;
    ~Enable() { ds.EnableControls(); }
  } enable{ds};
  // The statement is not rerun while the master is in dsSetKey state.
  if (Active() && DataSet()->State() != dsSetKey) {
    ds.Close();
    ds.Open();
  }
}

// ---- TnxStatementDataSet ----

TnxStatementDataSet::TnxStatementDataSet(platform::TComponent* aOwner)
    : TnxDataset(aOwner), sdDataLink(std::make_unique<TnxStatementDataSetDataLink>(this)) {}

TnxStatementDataSet::~TnxStatementDataSet() = default;

// The engine statement is released first; the data source is unlinked only after the base
// teardown.
void TnxStatementDataSet::BeforeDestruction() {
  Unprepare();
  TnxDataset::BeforeDestruction();
  sdDataLink->SetDataSource(nullptr);
}

void TnxStatementDataSet::SetDataSource(TDataSource* aValue) {
  // A source whose dataset is this one or follows it, however many links
  // away; bounded, since a chain may already be circular.
  const TDataSet* follower = aValue ? aValue->DataSet() : nullptr;
  // Walks from the new source's dataset through each master in turn. Example: the source's dataset
  // is B, B's master is A, and A's master is this dataset: the third step meets this dataset and
  // raises. The bound of 1000 ends the walk on a chain that is already circular.
  for (int32_t guard = 0; follower && guard < 1000; ++guard) {
    if (follower == this) throw EnxDatabaseError(this, SCircularDataSourceLink, {aValue->Name()});
    const TDataSource* master = follower->GetDataSource();
    follower = master ? master->DataSet() : nullptr;
  }
  sdDataLink->SetDataSource(aValue);
}

void TnxStatementDataSet::SetRequestLive(bool aValue) {
  // Setting the current value returns before CheckInactive, so doing so on an open dataset does
  // not raise.
  if (aValue == sdRequestLive) return;
  CheckInactive();
  sdRequestLive = aValue;
}

void TnxStatementDataSet::SetPrepared(bool aValue) {
  if (aValue) Prepare();
  else Unprepare();
}

void TnxStatementDataSet::ResetExecutionState() noexcept {
  // A value of -1 means no rows-affected count has been read yet.
  sdRowsAffected = -1;
  sdRecordsRead = 0;
  sdCanModify = false;
  sdExecuted = false;
}

TnxStatementType TnxStatementDataSet::RequireStatementText(std::u16string& aText) {
  const TnxStatementType kind = GetStatementText(aText);
  if (aText.empty()) throw EnxDatabaseError(this, SNoSqlStatement);
  return kind;
}

// Returns at once when a statement is already held. Otherwise it attaches the alias database,
// activates the cursor and clears the last execution's counters, all before the text is checked.
void TnxStatementDataSet::Prepare() {
  if (sdAbstractStatement) return;
  AttachAliasDatabase();
  dsCursor->SetActive(true);
  ResetExecutionState();
  std::u16string text;
  const TnxStatementType kind = RequireStatementText(text);
  TnxAbstractDatabase* database = dsCursor->Database() ? dsCursor->Database()->AbstractDatabase() : nullptr;
  if (!database) RaiseCannotOpenDatabase();
  TnxAbstractStatement* statement = nullptr;
  const uint32_t result = database->StatementAlloc(statement, GetEffectiveTimeout());
  // Held here until the prepare succeeded: a failed one keeps no statement.
  TnxServerObjectPtr<TnxAbstractStatement> owned(statement);
  Check(result);
  // A call that reports success but gives no statement is treated as an invalid handle.
  if (!owned) Check(nxeInvalidHandle);
  TnxMemoryStream stream(-1);
  CheckPhase(owned->Prepare(kind, text, &stream), SPrepareFailed, &stream);
  sdAbstractStatement = std::move(owned);
}

void TnxStatementDataSet::Unprepare() {
  sdAbstractStatement.reset();
  // The cursor is deactivated only when the dataset is closed and the cursor is not in the middle
  // of a state change.
  if (!Active() && dsCursor && dsCursor->StateTransition() == nxstNone) dsCursor->SetActive(false);
}

bool TnxStatementDataSet::CanModify() {
  TnxDatabase* database = dsCursor ? dsCursor->Database() : nullptr;
  // The dataset is modifiable only when the last result was reported live, this dataset is not
  // ReadOnly, and its database is not read-only.
  return Active() && sdCanModify && !sdReadOnly && !(database && database->ReadOnly());
}

void TnxStatementDataSet::CheckPropertyChange() {
  CheckInactive();
  Unprepare();
}

void TnxStatementDataSet::CursorShutdown() {
  TnxDataset::CursorShutdown();
  // sdWasPrepared records whether a statement existed before the last Execute. Such a statement
  // stays prepared after a close; otherwise the cursor activation made by the direct path is
  // dropped.
  if (!sdWasPrepared) Unprepare();
}

void TnxStatementDataSet::ApplyTimeout() {
  if (sdAbstractStatement) sdAbstractStatement->SetTimeout(GetEffectiveTimeout());
  TnxDataset::ApplyTimeout();
}

void TnxStatementDataSet::PSSetParams(const TParams& aParams) {
  // Values are copied only when some are given; the dataset is closed and reset either way.
  if (aParams.Count() > 0) sdParams.AssignValues(aParams);
  Close();
  PSReset();
}

// The stream holds a 32-bit length, then that many bytes of 8-bit text. A missing or empty stream,
// or a length of 0 or less, goes to plain Check of the code. Otherwise the pattern's two %s
// receive a line break and the detail text.
void TnxStatementDataSet::CheckPhase(uint32_t aResult, std::u16string_view aPattern,
                                     platform::TStream* aStream) const {
  if (aResult == 0) return;
  if (!aStream || aStream->GetSize() == 0) Check(aResult);
  aStream->SetPosition(0);
  TResultReader reader(*this, *aStream);
  const int32_t length = reader.I32();
  if (length <= 0) Check(aResult);
  const std::u16string detail = reader.Text(length);
  throw EnxDatabaseError(this, aResult, aPattern, {std::u16string(u"\r\n"), detail});
}

// Only parameters not bound by the caller take the value of the master field of the same name.
void TnxStatementDataSet::ParamsFromMaster() {
  TDataSet* master = sdDataLink->DataSet();
  if (!master) return;
  for (int32_t i = 0; i < sdParams.Count(); ++i) {
    TParam& param = sdParams.Items(i);
    if (param.Bound()) continue;
    param.AssignField(*master->FieldByName(param.Name()));
    // The parameter is marked unbound again, so the next master change overwrites it.
    param.SetBound(false);
  }
}

// Layout with a cursor: a live byte, then an index number. Without one: the rows-affected count.
// Both then carry the records-read count, a line count, and the lines, each a length followed by
// its text.
void TnxStatementDataSet::ReadResultBlock(platform::TStream& aStream, bool aHasCursor) {
  TResultReader reader(*this, aStream);
  if (aHasCursor) {
    const bool live = reader.U8() != 0;
    // The live flag counts only when a live result was requested.
    if (sdRequestLive) sdCanModify = live;
    reader.I32();  // the index number, not used here
  } else {
    sdRowsAffected = reader.I32();
  }
  sdRecordsRead = reader.I32();
  // Example: with 12 bytes left, any count above 3 is rejected before the loop runs.
  const int32_t lines = reader.I32();
  // Each line takes at least its length word.
  if (lines > 0 && lines > reader.Left() / 4) reader.Corrupt();
  for (int32_t i = 0; i < lines; ++i) {
    const int32_t length = reader.I32();
    if (length <= 0) continue;
    sdLog.Add(reader.Text(length));
  }
}

void TnxStatementDataSet::Execute() {
  // Recorded before anything can fail, for CursorShutdown to read.
  sdWasPrepared = sdAbstractStatement != nullptr;
  if (sdDataLink->Active()) ParamsFromMaster();
  TnxSqlParamList list;
  bool hasOutput = false;
  TnxMemoryStream prepareStream(-1), setParamsStream(-1), execStream(-1);
  if (sdParams.Count() > 0) {
    list = nxBuildSqlParamList(sdParams, hasOutput);
    // Parameters are sent here only to a prepared statement; the direct call takes the list as its
    // own argument.
    if (sdAbstractStatement)
      CheckPhase(sdAbstractStatement->SetParams(list, &setParamsStream), SSetParamsFailed, &setParamsStream);
  }
  // No result set needed gives omNone; otherwise RequestLive gives read-write, and read-only in
  // every other case.
  const TnxOpenMode openMode = sdNoResultSetNeeded ? omNone : sdRequestLive ? omReadWrite : omReadOnly;
  std::unique_ptr<TnxMemoryStream> getParamsStream;
  if (hasOutput) getParamsStream = std::make_unique<TnxMemoryStream>(-1);
  sdLog.Clear();

  TnxAbstractCursor* cursor = nullptr;
  TnxServerObjectPtr<TnxAbstractCursor> owned;
  if (sdAbstractStatement) {
    const uint32_t result = sdAbstractStatement->Exec(cursor, openMode, &execStream);
    // The cursor is owned before its result is checked, so one handed back with an error is still
    // released.
    owned.reset(cursor);
    CheckPhase(result, SExecFailed, &execStream);
  } else {
    std::u16string text;
    const TnxStatementType kind = RequireStatementText(text);
    AttachAliasDatabase();
    dsCursor->SetActive(true);
    ResetExecutionState();
    TnxAbstractDatabase* database = dsCursor->Database() ? dsCursor->Database()->AbstractDatabase() : nullptr;
    if (!database) RaiseCannotOpenDatabase();
    // The engine reports the phase it reached. A failure in allocation, or in a phase not listed,
    // falls to plain Check of the code.
    TnxStatementExecDirectPhase phase = sedAlloc;
    const uint32_t result =
        database->StatementExecDirect(GetEffectiveTimeout(), kind, text, &prepareStream, list, &setParamsStream,
                                      cursor, openMode, &execStream, getParamsStream.get(), phase);
    owned.reset(cursor);
    if (result != 0) {
      switch (phase) {
        case sedPrepare: CheckPhase(result, SPrepareFailed, &prepareStream); break;
        case sedSetParams: CheckPhase(result, SSetParamsFailed, &setParamsStream); break;
        case sedGetParams: CheckPhase(result, SGetParamsFailed, getParamsStream.get()); break;
        case sedExec: CheckPhase(result, SExecFailed, &execStream); break;
        default: Check(result); break;
      }
    }
  }

  // Cleared here so that only the result block just read can make the dataset modifiable.
  sdCanModify = false;
  const bool hasCursor = owned != nullptr;
  if (hasCursor) {
    if (ClientMessageReduction()) IncludeState(disJustOpenedCursor);
    SetAbstractCursor(std::move(owned));
    LoadDictionary();
  } else {
    ClearDictionary();
  }
  // Both paths leave the result block in execStream.
  ReadResultBlock(execStream, hasCursor);

  if (hasOutput) {
    if (sdAbstractStatement) {
      CheckPhase(sdAbstractStatement->GetParams(list, getParamsStream.get()), SGetParamsFailed,
                 getParamsStream.get());
    } else {
      // The direct call leaves the values in their stream.
      getParamsStream->SetPosition(0);
      Check(nxReadSqlParams(*getParamsStream, list));
    }
    // Output values from the engine's list are copied back into the dataset's own parameters.
    Check(nxCopyOutputParams(list, sdParams));
  }
  sdExecuted = true;
}

// Only coded exceptions carry a SqlLog value. Its comma text is split into separate log lines.
void TnxStatementDataSet::TakeLogFrom(const std::exception& aError) {
  const auto* coded = dynamic_cast<const InxException*>(&aError);
  if (!coded) return;
  const std::u16string log = const_cast<InxException*>(coded)->CustomInfos().Values(u"SqlLog");
  for (std::u16string& line : SplitCommaText(log)) sdLog.Add(std::move(line));
}

void TnxStatementDataSet::OpenCursor() {
  try {
    Execute();
  } catch (const std::exception& e) {
    // Log lines already read from a result block are not overwritten by the exception's copy.
    if (sdLog.Count() == 0) TakeLogFrom(e);
    throw;
  }
}

// Requires a closed dataset. The Restore destructor runs on success and on a throw alike, so the
// flag is always put back and no cursor is left attached.
void TnxStatementDataSet::ExecNoResultSet() {
  CheckInactive();
  struct Restore {
    TnxStatementDataSet& ds;
    bool saved;
    ~Restore() {
      ds.sdNoResultSetNeeded = saved;
      // A result set nobody asked for is not kept.
      if (ds.dsAbstractCursor) {
        ds.ClearDictionary();
        ds.SetAbstractCursor({});
      }
      ds.ExcludeState(disJustOpenedCursor);
    }
  } restore{*this, sdNoResultSetNeeded};
  sdNoResultSetNeeded = true;
  OpenCursor();
}

// ---- TnxQuery ----

TnxQuery::TnxQuery(platform::TComponent* aOwner)
    : TnxStatementDataSet(aOwner), quSql(std::make_unique<platform::TStringList>()) {
  // Every change to the SQL list reaches SqlChanged, which reparses the text.
  quSql->OnChange = [this](platform::TStringList&) { SqlChanged(); };
}

TnxStatementType TnxQuery::GetStatementText(std::u16string& aText) {
  aText = quText;
  return stQuery;
}

void TnxQuery::SetSQL(const platform::TStringList& aValue) {
  // Identical text returns early, so the cursor and any prepared statement are kept.
  if (aValue.Text() == quSql->Text()) return;
  dsCursor->SetActive(false);
  Unprepare();
  platform::TStringListUpdate update(*quSql);
  quSql->Clear();
  quSql->AddStrings(aValue);
}

void TnxQuery::SetSQL(std::u16string_view aText) {
  platform::TStringList lines;
  lines.SetText(aText);
  SetSQL(lines);
}

// While loading, the parameters are parsed straight into sdParams. Otherwise, with ParamCheck on
// or at design time, a fresh list is parsed and the old values are assigned into it before it
// replaces sdParams. Without either, the text is taken as it is.
void TnxQuery::SqlChanged() {
  const std::u16string text = quSql->Text();
  if (IsLoading()) {
    quText = ParseSqlParams(text, &sdParams, false);
  } else {
    dsCursor->SetActive(false);
    Unprepare();
    if (quParamCheck || IsDesigning()) {
      TParams fresh;
      quText = ParseSqlParams(text, &fresh, true);
      fresh.AssignValues(sdParams);
      sdParams.Assign(fresh);
    } else {
      quText = text;
    }
    DataEvent(dePropertyChange, 0);
  }
  // The text is cut at the first NUL character; for example, select 1, a NUL, then junk becomes
  // select 1.
  if (const size_t nul = quText.find(u'\0'); nul != std::u16string::npos) quText.resize(nul);
}

void TnxQuery::OpenCursor(bool aInfoQuery) {
  // Field information needs a statement the engine accepts: null
  // parameters of other than text types stand in as 0 while it runs.
  struct Stand {
    TParam* param;
    bool bound;
  };
  std::vector<Stand> stood;
  struct Restore {
    std::vector<Stand>& stood;
    ~Restore() {
      for (const Stand& s : stood) {
        s.param->Clear();
        s.param->SetBound(s.bound);
      }
    }
  } restore{stood};
  if (aInfoQuery) {
    for (int32_t i = 0; i < sdParams.Count(); ++i) {
      TParam& param = sdParams.Items(i);
      const TFieldType type = param.DataType();
      if (!param.IsNull() || type == ftString || type == ftMemo || type == ftWideString || type == ftWideMemo)
        continue;
      stood.push_back({&param, param.Bound()});
      param.SetValue(TnxVariant::FromInteger(0));
    }
  }
  TnxStatementDataSet::OpenCursor(aInfoQuery);
}

void TnxQuery::PSSetCommandText(std::u16string_view aText) {
  if (!aText.empty()) SetSQL(aText);
}

std::u16string TnxQuery::PSGetTableName() { return nxSqlTableName(quText); }

// The inherited order wins. Otherwise the ORDER BY of the text gives the fields. Example: #2;Name,
// over fields ID, Code and so on, becomes Code;Name. A column number outside 1 to the field count
// gives no order at all.
std::unique_ptr<TIndexDef> TnxQuery::PSGetDefaultOrder() {
  if (std::unique_ptr<TIndexDef> inherited = TnxStatementDataSet::PSGetDefaultOrder()) return inherited;
  std::u16string fields;
  std::u16string descFields;
  if (!nxSqlOrderBy(quText, fields, descFields)) return nullptr;
  // A column number names the field at that place.
  auto resolve = [this](std::u16string& aList) {
    std::u16string out;
    size_t start = 0;
    while (start <= aList.size()) {
      size_t end = aList.find(u';', start);
      if (end == std::u16string::npos) end = aList.size();
      std::u16string name = aList.substr(start, end - start);
      if (!name.empty() && name[0] == u'#') {
        int32_t number = 0;
        // Accumulation stops once the number exceeds 100000, so a long digit run cannot overflow.
        for (size_t i = 1; i < name.size() && number <= 100000; ++i) number = number * 10 + (name[i] - u'0');
        if (number < 1 || number > GetFields().Count()) return false;
        name = GetFields().Fields(number - 1)->FieldName();
      }
      if (!out.empty()) out += u';';
      out += name;
      start = end + 1;
    }
    aList = std::move(out);
    return true;
  };
  if (!resolve(fields) || (!descFields.empty() && !resolve(descFields))) return nullptr;
  auto order = std::make_unique<TIndexDef>();
  order->Fields = std::move(fields);
  order->DescFields = std::move(descFields);
  return order;
}

// ---- TnxStoredProc ----

TnxStoredProc::TnxStoredProc(platform::TComponent* aOwner) : TnxStatementDataSet(aOwner) {}

TnxStatementType TnxStoredProc::GetStatementText(std::u16string& aText) {
  aText = spStoredProcName;
  return stStoredProcedure;
}

// While loading, the name is only stored. Otherwise the dataset must be inactive, and a new name
// unprepares and empties the parameters. They are refilled from the catalogue only at design time,
// where a failure is swallowed and the name is kept.
void TnxStoredProc::SetStoredProcName(std::u16string_view aValue) {
  if (IsLoading()) {
    spStoredProcName = aValue;
    return;
  }
  CheckInactive();
  if (aValue == spStoredProcName) return;
  spStoredProcName = aValue;
  Unprepare();
  sdParams.Clear();
  if (!IsDesigning()) return;
  try {
    FillParamsFromCatalogue();
  } catch (const std::exception&) {
    // a designer sees the list empty; the name stays
  }
}

void TnxStoredProc::Prepare() {
  TnxStatementDataSet::Prepare();
  // Parameters already set by the caller are not replaced by the catalogue's.
  if (sdParams.Count() == 0) FillParamsFromCatalogue();
}

void TnxStoredProc::RefreshParam() {
  sdParams.Clear();
  FillParamsFromCatalogue();
}

void TnxStoredProc::FillParamsFromCatalogue() {
  TnxDatabase* database = GetDatabase();
  if (!database) RaiseCannotOpenDatabase();
  TnxStoredProcParamList list;
  database->GetStoredProcParams(spStoredProcName, list);
  // Procedure parameters are tried first; function parameters are looked up only when that list is
  // empty.
  if (list.empty()) database->GetStoredFuncParams(spStoredProcName, list);
  for (const TnxStoredProcParamDesc& entry : list) {
    TParam& param = sdParams.CreateParam(TnxBaseVclFieldMapper::MapZirezToParamType(entry.piDataType),
                                         entry.piParamName, static_cast<TParamType>(entry.piParamType));
    param.SetSize(entry.piSize);
  }
}

void TnxStoredProc::PSSetCommandText(std::u16string_view aText) {
  if (!aText.empty()) SetStoredProcName(aText);
}

// ---- the dataset's provider statement ----

int32_t TnxDataset::PSExecuteStatement(std::u16string_view aSQL, const TParams& aParams) {
  return PSExecuteStatement(aSQL, aParams, nullptr);
}

// Runs the SQL in a temporary query on this dataset's database and returns its rows-affected
// count. The query is handed back through aResultSet when one is given.
int32_t TnxDataset::PSExecuteStatement(std::u16string_view aSQL, const TParams& aParams,
                                       TnxComponentPtr<TnxQuery>* aResultSet) {
  // Reset first, so a failure leaves the caller's pointer empty rather than pointing at an earlier
  // query.
  if (aResultSet) aResultSet->reset();
  TnxComponentPtr<TnxQuery> query(new TnxQuery(nullptr));
  query->SetDatabase(GetDatabase());
  // A "?" inside a quoted text is part of the value, not a marker.
  query->SetSQL(nxNumberParamMarkers(aSQL));
  query->Params().Assign(aParams);
  query->Open();
  const int32_t rowsAffected = query->RowsAffected();
  if (aResultSet) *aResultSet = std::move(query);
  return rowsAffected;
}

}  // namespace revurov
