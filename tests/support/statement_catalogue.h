// Result sets for scripted statements: a cursor table of text and integer
// columns with its rows, as the test command handler serves it, and the
// procedure catalogues ("#PROCEDURES", "#FUNCTIONS", "#PROCEDURE_ARGUMENTS",
// "#FUNCTION_ARGUMENTS") built from it. Statement texts are keyed as a
// query sends them: its lines, each ended by CR LF.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/remote/remote_session.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/test_command_handler.h"

namespace revurov::testing {

// Rows of a cursor table that a dataset can position on: the table reads in
// its default index, and each row has a bookmark of aSize bytes of its own.
inline void GiveBookmarks(TTestCommandHandler& aHandler, const std::u16string& aTable, uint32_t aSize) {
  aHandler.CursorTables[aTable].indexID = 0;
  auto& rows = aHandler.CursorRows[aTable];
  rows.bookmarks.clear();
  for (size_t i = 0; i < rows.records.size(); ++i)
    rows.bookmarks.push_back(std::vector<uint8_t>(aSize, static_cast<uint8_t>(i + 1)));
}

// A text column holds up to 30 characters.
struct TResultColumn {
  std::u16string name;
  bool integer = false;
};
using TResultValue = std::variant<std::string, int32_t>;

inline void AddResultTable(TTestCommandHandler& aHandler, const std::u16string& aName,
                           const std::vector<TResultColumn>& aColumns,
                           const std::vector<std::vector<TResultValue>>& aRows) {
  TnxDataDictionary dictionary;
  TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
  for (const TResultColumn& column : aColumns)
    fields.AddField(column.name, u"", column.integer ? nxtInt32 : nxtNullString, column.integer ? 0 : 30, 0, false);
  TnxMemoryStream bytes(-1);
  dictionary.WriteToStream(bytes, nxRemoteClientVersion);
  const auto* data = static_cast<const uint8_t*>(bytes.Memory());
  TTestCommandHandler::TCursorRows rows;
  for (const std::vector<TResultValue>& values : aRows) {
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    for (size_t i = 0; i < values.size() && i < aColumns.size(); ++i) {
      if (const auto* number = std::get_if<int32_t>(&values[i])) {
        fields.SetRecordField(static_cast<int32_t>(i), record.data(), number);
      } else {
        char text[31] = {};
        std::get<std::string>(values[i]).copy(text, 30);
        fields.SetRecordField(static_cast<int32_t>(i), record.data(), text);
      }
    }
    rows.records.push_back(std::move(record));
  }
  aHandler.CursorTables[aName] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary.Guid(),
                                  dictionary.CurrentID(), -1, -1};
  aHandler.CursorRows[aName] = std::move(rows);
  GiveBookmarks(aHandler, aName, dictionary.tdGetBookmarkSize(0));
}

// The text of a wide-string parameter's data.
inline std::u16string WideParamText(const std::vector<uint8_t>& aData) {
  std::u16string text(aData.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), aData.data(), text.size() * 2);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

// One argument row: name, SQL type name, kind name ("IN", "OUT", ...), units.
struct TCatalogueArgument {
  std::string name, type, kind;
  int32_t units = 0;
};

// The catalogues of procedures and functions by name; a name missing from
// one catalogue has no rows there.
inline void AddProcedureCatalogues(TTestCommandHandler& aHandler,
                                   const std::map<std::u16string, std::vector<TCatalogueArgument>>& aProcedures,
                                   const std::map<std::u16string, std::vector<TCatalogueArgument>>& aFunctions) {
  auto catalogue = [&aHandler](const std::u16string& aPrefix, const std::u16string& aTable,
                               const std::u16string& aQuery,
                               const std::map<std::u16string, std::vector<TCatalogueArgument>>& aEntries) {
    std::vector<std::vector<TResultValue>> names;
    for (const auto& [name, arguments] : aEntries) names.push_back({std::string(name.begin(), name.end())});
    AddResultTable(aHandler, u"#" + aTable + u"S", {{aPrefix + u"_NAME"}}, names);
    const std::vector<TResultColumn> columns = {{aPrefix + u"_ARGUMENT_NAME"},
                                                {aPrefix + u"_ARGUMENT_TYPE"},
                                                {aPrefix + u"_ARGUMENT_KIND"},
                                                {aPrefix + u"_ARGUMENT_UNITS", true}};
    AddResultTable(aHandler, u"#" + aTable + u"_NONE", columns, {});
    for (const auto& [name, arguments] : aEntries) {
      std::vector<std::vector<TResultValue>> rows;
      for (const TCatalogueArgument& a : arguments) rows.push_back({a.name, a.type, a.kind, a.units});
      AddResultTable(aHandler, u"#" + aTable + u"_" + name, columns, rows);
    }
    aHandler.Statements[u"SELECT * from #" + aTable + u"S\r\n"].resultTable = u"#" + aTable + u"S";
    TTestCommandHandler::TStatementScript& arguments = aHandler.Statements[aQuery];
    arguments.resultFor = [aTable, aEntries](const std::vector<std::vector<uint8_t>>& aParams) {
      const std::u16string name = aParams.empty() ? std::u16string() : WideParamText(aParams[0]);
      return u"#" + aTable + u"_" + (aEntries.count(name) ? name : std::u16string(u"NONE"));
    };
  };
  catalogue(u"PROCEDURE", u"PROCEDURE",
            u"SELECT * FROM #PROCEDURE_ARGUMENTS WHERE PROCEDURE_NAME = ?\r\n", aProcedures);
  catalogue(u"FUNCTION", u"FUNCTION", u"SELECT * FROM #FUNCTION_ARGUMENTS WHERE FUNCTION_NAME = ?\r\n",
            aFunctions);
}

}  // namespace revurov::testing
